/*
 * Implements the local cursor that a session opens over one table object (disk, memory or
 * temporary), and routes table maintenance, navigation, record edits and BLOB streams to that
 * object. Most calls hold the database lock through a guard. Record edits on multi-user disk
 * tables add table and record locks, with tries and delays from the system policy, and give each
 * back on its own so that one failure does not keep the others held. Record operations report
 * through LastErrorCode and LastErrorText instead of raising. Edit takes locks that Post, Cancel
 * or CloseTable give back, and FTable ties the cursor to its table until CloseTable clears it.
 */
#include "engine/components/KVRLocalCursor.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "engine/components/KVRLocalSession.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRScopeExit.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "engine/storage/memory/KVRTempEngine.h"
#include "platform/SystemPolicy.h"

namespace {

// A printf-style format that takes the bad field number and the count of the list it was checked
// against; the field copy and the BLOB stream calls share it.
constexpr const char* InvalidFieldNo = "Invalid field number - FieldNo = %d, FieldCount = %d";
constexpr const char* NilPointer = "Nil pointer occured";
// Stream calls move at most an i32 of bytes: BLOB values are copied in pieces of this size.
constexpr std::size_t CopyChunk = std::size_t(1) << 30;

// The field's BLOB values move in their stored form only between fields that store them alike: the stored
// form records neither the algorithm nor the block size.
bool SameBlobSettings(const TKVRFieldDef& A, const TKVRFieldDef& B) {
    // All three settings must match before CopyFieldValue may hand the stored bytes across without
    // decoding them.
    return A.StorageType == B.StorageType && A.BlobCompressionAlgorithm == B.BlobCompressionAlgorithm &&
           A.BlobBlockSize == B.BlobBlockSize;
}

}  // namespace

// The database lock of the cursor's table (or its session's database) for a scope.
class TKVRLocalCursorAccess {
public:
    // The lock is taken in the constructor and given back in the destructor, so every return or
    // throw from the scope releases it. BeginTableAccess raises when no table is open, and then no
    // object exists whose destructor would unlock.
    explicit TKVRLocalCursorAccess(TKVRCursor& Cursor) : FCursor(Cursor) { FCursor.BeginTableAccess(); }
    ~TKVRLocalCursorAccess() {
        // A failed unlock is swallowed because a destructor that raises during stack unwinding
        // ends the program.
        try {
            FCursor.EndTableAccess();
        } catch (...) {
        }
    }
    TKVRLocalCursorAccess(const TKVRLocalCursorAccess&) = delete;
    TKVRLocalCursorAccess& operator=(const TKVRLocalCursorAccess&) = delete;

private:
    TKVRCursor& FCursor;
};

// The cursor stands on the record CurrentRecord's bookmark names for a scope (the record whose BLOB values
// the buffer holds, which may differ from where navigation left the cursor), and goes back after.
class TKVRLocalCursor::TBookmarkPosition {
public:
    // The position is saved before TakeBookmarkRecordID overwrites RecordID, so the destructor
    // returns the cursor to where navigation had left it.
    explicit TBookmarkPosition(TKVRLocalCursor& Cursor) : FCursor(Cursor), FSaved(Cursor.SavePosition()) {
        FCursor.TakeBookmarkRecordID();
    }
    ~TBookmarkPosition() { FCursor.RestorePosition(FSaved); }
    TBookmarkPosition(const TBookmarkPosition&) = delete;
    TBookmarkPosition& operator=(const TBookmarkPosition&) = delete;

private:
    TKVRLocalCursor& FCursor;
    TKVRSavedPosition FSaved;
};

TKVRLocalCursor::~TKVRLocalCursor() {
    try {
        CloseTable();  // detaches and frees the definitions whatever it raises
    } catch (...) {
    }
}

// ---- helpers ---------------------------------------------------------------------------------------------------

TKVRDatabaseData& TKVRLocalCursor::Database() {
    // Only a local session carries database data. Any other session type, or a local one without
    // data, counts as not connected.
    auto* Local = dynamic_cast<TKVRLocalSession*>(Session);
    if (!Local || !Local->DatabaseData()) throw EKVRException(errSessionNotConnected, "Session is not connected");
    return *Local->DatabaseData();
}

TKVRTableData& TKVRLocalCursor::Table(std::int32_t Code) const {
    // The caller's code picks the message: errCursorNotOpen reads "Table is not open", and every
    // other code reads the nil-pointer text.
    if (!FTable) throw EKVRException(Code, Code == errCursorNotOpen ? "Table is not open" : NilPointer);
    return *FTable;
}

// Null when no table is open or the table object is not a disk table. Callers use this to decide
// whether cross-process locks apply.
TKVRDiskTableData* TKVRLocalCursor::DiskTable() const { return dynamic_cast<TKVRDiskTableData*>(FTable); }

// Locking applies only when the session is multi-user and the table is on disk. Edit, Post and
// Delete take no locks otherwise.
bool TKVRLocalCursor::MultiUserDisk() const { return Session && Session->MultiUser && DiskTable(); }

// Unlike MultiUserDisk this asks the disk database and not the session, and it also counts a
// database opened shared read-only. BLOB reads and the unique-key locate depend on it.
bool TKVRLocalCursor::SharedDisk() const {
    const TKVRDiskTableData* Disk = DiskTable();
    return Disk && (Disk->DiskDatabase().MultiUser || Disk->DiskDatabase().SharedReadOnly());
}

// A cursor flagged Temporary and a cursor on a temporary table object both count. Edit refuses
// such tables with -9, DeleteLockedRecord refuses them with -10, and WriteRecord skips constraint
// checks on them.
bool TKVRLocalCursor::IsWorkTable() const {
    return Temporary || dynamic_cast<const TKVRTemporaryTableData*>(FTable) != nullptr;
}

// Raises only for a read-only session. Operation fills the message, so "edit" gives "Cannot edit.
// Database is read-only".
void TKVRLocalCursor::CheckWritable(const char* Operation) const {
    if (Session && Session->ReadOnly)
        throw EKVRException::Fmt(errDatabaseReadOnly, "Cannot %s. Database is read-only", {std::string(Operation)});
}

// Inside a transaction every change takes the transaction edit lock instead. ReleaseEditLocks and
// Post leave that lock held until commit or rollback.
TKVRTableLockType TKVRLocalCursor::ChangeLockType(TKVRTableLockType Plain) const {
    return Session && Session->InTransaction ? ltTransactionEdit : Plain;
}

void TKVRLocalCursor::TakeBookmarkRecordID() {
    // The bookmark is read from the buffer and not taken from navigation, so the record acted on
    // is the one the buffer shows. With no buffer, RecordID keeps its value.
    if (CurrentRecord) RecordID = TKVRRecordID::Load(CurrentRecord + BookmarkOffset);
}

// BOF and EOF are cleared so that the current-record read targets RecordID. The flags come back
// only when the record is missing; a found record leaves them cleared.
bool TKVRLocalCursor::ReReadCurrent() {
    const std::uint8_t WasBOF = BOF, WasEOF = EOF_;
    BOF = 0;
    EOF_ = 0;
    const TKVRRecordID At = RecordID;
    const bool Found = FTable->GetRecord(*this, grmCurrent) == grrOK;
    // RecordID is put back after the read, so the caller's bookmark still names the record that
    // was asked for.
    RecordID = At;
    // A record that is gone leaves the cursor where it stood (at BOF of an emptied table, say).
    if (!Found) {
        BOF = WasBOF;
        EOF_ = WasEOF;
    }
    return Found;
}

// Returns the cursor's definitions to their unopened state, with IndexID at -1. Projected
// definitions are kept while a projection is set, because InitFieldDefs rebuilds them only when
// none is set.
void TKVRLocalCursor::ReleaseDefinitions() noexcept {
    RecordBitmap.reset();
    Filter.reset();
    FieldDefs.Clear();
    if (!ProjectionSet) ProjectedFieldDefs.Clear();
    IndexDefs.Clear();
    ConstraintDefs.Clear();
    IndexName.clear();
    IndexID = -1;
    DistinctKeyFieldCount = 0;
}

// Copies the index and constraint definitions from the table's managers into the cursor's own
// lists, which the index calls consult.
void TKVRLocalCursor::RefreshDefinitions() {
    IndexDefs.Assign(FTable->IndexManager->IndexDefs);
    ConstraintDefs.Assign(FTable->ConstraintManager->ConstraintDefs);
}

// Runs from scope-exit guards that may fire while an exception propagates, so a failed refresh
// must not raise a second exception.
void TKVRLocalCursor::RefreshDefinitionsQuietly() noexcept {
    try {
        RefreshDefinitions();
    } catch (...) {
    }
}

// Rewrites projected names as the table's column names, in place. A name that is already a column
// stays. A projected name whose PhysicalFieldNo is in range becomes that column's name. Any other
// name stays as given, for the table to reject. Example: projected "Total" with PhysicalFieldNo 2
// becomes the name of column 2.
void TKVRLocalCursor::MapProjectedNames(std::vector<std::string>& FieldNames) const {
    const TKVRFieldDefs& Columns = FTable->GetFieldDefs();
    for (std::string& Name : FieldNames) {
        if (Columns.FindFieldDef(Name)) continue;
        const TKVRFieldDef* Projected = ProjectedFieldDefs.FindFieldDef(Name);
        if (Projected && Projected->PhysicalFieldNo >= 0 && Projected->PhysicalFieldNo < Columns.GetCount())
            Name = Columns.GetFieldDef(Projected->PhysicalFieldNo).GetName();
    }
}

// ---- table operations ------------------------------------------------------------------------------------------

void TKVRLocalCursor::CreateTable(const TKVRFieldDefs& AFieldDefs, const TKVRIndexDefs& AIndexDefs,
                                  const TKVRConstraintDefs& AConstraintDefs) {
    // With Replace set, an existing table of the same name is deleted before the new one is made.
    MakeTable(AFieldDefs, AIndexDefs, AConstraintDefs, true);
}

void TKVRLocalCursor::CreateNewTable(const TKVRFieldDefs& AFieldDefs, const TKVRIndexDefs& AIndexDefs,
                                     const TKVRConstraintDefs& AConstraintDefs) {
    // With Replace cleared, an existing table raises errCreateTableExists and nothing is changed.
    MakeTable(AFieldDefs, AIndexDefs, AConstraintDefs, false);
}

void TKVRLocalCursor::MakeTable(const TKVRFieldDefs& AFieldDefs, const TKVRIndexDefs& AIndexDefs,
                                const TKVRConstraintDefs& AConstraintDefs, bool Replace) {
    TKVRDatabaseData& Db = Database();
    CheckWritable("create table");
    TKVRDatabaseLockGuard G(Db.GetLock());
    // The cursor lets go of any table it holds before the name is checked, and the database lock
    // keeps other cursors out between the existence check and the creation.
    CloseTable();
    if (Db.TableExists(TableName)) {
        if (!Replace)
            throw EKVRException::Fmt(errCreateTableExists, "Cannot create table. Table '%s' already exists",
                                     {TableName});
        // DeleteTable repeats the close and the existence check under the same lock, then drops
        // the table and the session's autoincrement values for its fields.
        DeleteTable();
    }
    TKVRTableData& T = Db.GetTableData(*this);
    try {
        T.CreateTable(*this, AFieldDefs, AIndexDefs, AConstraintDefs);
    } catch (...) {
        // A table whose creation failed is not left behind: a disk table object goes, and so does the
        // half-made table of "MEMORY" or "TEMP".
        if (auto* Disk = dynamic_cast<TKVRDiskTableData*>(&T))
            Disk->FreeIfNoCursors();
        else if (T.GetCursors().empty())
            Db.FreeTableData(T);
        throw;
    }
    // The new table stays: the cursor only lets go of the object (a disk table object goes with its last
    // cursor), also in DesignMode.
    if (auto* Disk = dynamic_cast<TKVRDiskTableData*>(&T)) Disk->FreeIfNoCursors();
}

void TKVRLocalCursor::DeleteTable() {
    TKVRDatabaseData& Db = Database();
    CheckWritable("delete table");
    TKVRDatabaseLockGuard G(Db.GetLock());
    CloseTable();
    if (!Db.TableExists(TableName))
        throw EKVRException::Fmt(errCursorDeleteTableNotFound, "Table '%s' not found", {TableName});
    TKVRTableData& T = Db.GetTableData(*this);
    auto* Disk = dynamic_cast<TKVRDiskTableData*>(&T);
    // The session forgets the autoincrement values it remembers for the table's fields once the table is
    // gone; a disk table no cursor has open is opened for a moment to learn its fields.
    std::vector<std::int32_t> FieldIDs;
    try {
        // A table that no cursor has open has no field manager. Only a disk table is opened for a
        // moment, so a non-disk table without one leaves FieldIDs empty.
        const bool Opened = !T.FieldManager && Disk;
        if (Opened) T.OpenTable(*this);
        if (T.FieldManager) {
            const TKVRFieldDefs& Defs = T.GetFieldDefs();
            for (std::int32_t i = 0; i < Defs.GetCount(); ++i) FieldIDs.push_back(Defs.GetFieldDef(i).ObjectID);
        }
        if (Opened) T.CloseTable(*this);
        T.DeleteTable(this, false);  // frees the table object when it succeeds
    } catch (...) {
        // The drop failed: the table object is still there, and goes unless another cursor uses it.
        if (Disk) {
            try {
                // Closing here covers a table this method opened before the failure. Errors from
                // the cleanup are dropped so that the original exception is the one rethrown.
                T.CloseTable(*this);
                Disk->FreeIfNoCursors();
            } catch (...) {
            }
        }
        throw;
    }
    // Reached only after a successful drop; a failed drop rethrows above, and the session keeps
    // its values.
    for (const std::int32_t ID : FieldIDs) Session->RemoveNamedObject(ID);
}

void TKVRLocalCursor::EmptyTable() {
    TKVRDatabaseData& Db = Database();
    CheckWritable("empty table");
    TKVRDatabaseLockGuard G(Db.GetLock());
    CloseTable();
    if (!Db.TableExists(TableName))
        throw EKVRException::Fmt(errCursorEmptyTableNotFound, "Table '%s' not found", {TableName});
    TKVRTableData& T = Db.GetTableData(*this);
    auto* Disk = dynamic_cast<TKVRDiskTableData*>(&T);
    // The guard frees a disk table object that has no cursors, whether EmptyTable succeeds or
    // raises. Non-disk objects are left in place.
    TKVRScopeExit Free([Disk] {
        try {
            if (Disk) Disk->FreeIfNoCursors();
        } catch (...) {
        }
    });
    T.EmptyTable(this);
}

void TKVRLocalCursor::RenameTable(std::string_view NewName) {
    TKVRDatabaseData& Db = Database();
    CheckWritable("rename table");
    TKVRDatabaseLockGuard G(Db.GetLock());
    CloseTable();
    if (!Db.TableExists(TableName))
        throw EKVRException::Fmt(errCursorRenameTableNotFound, "Table '%s' not found", {TableName});
    // Only an exact match is refused. A name that differs only in case passes and renames the
    // table into the other spelling.
    if (NewName == TableName)
        throw EKVRException::Fmt(errCursorRenameIntoItself, "Cannot rename table '%s' into itself", {TableName});
    // A change of case only is a rename of the table into its own name's other spelling.
    if (!SameObjectName(NewName, TableName) && Db.TableExists(NewName))
        throw EKVRException::Fmt(errTableListRenameExists, "Table %s already exists", {std::string(NewName)});
    TKVRTableData& T = Db.GetTableData(*this);
    auto* Disk = dynamic_cast<TKVRDiskTableData*>(&T);
    try {
        T.RenameTable(NewName, this);  // a disk table object is freed when it succeeds
    } catch (...) {
        if (Disk) Disk->FreeIfNoCursors();
        throw;
    }
    // TableName changes only after the rename succeeds, so a failure leaves the cursor naming the
    // old table.
    TableName = std::string(NewName);
}

// Builds the cursor's record layout from the table. Offsets are recalculated, FirstFieldOffset is
// set to the first field, and the data size runs to the end of the last field. Example: a last
// field at offset 40 with 8 data bytes gives a data size of 48; no fields gives 0.
void TKVRLocalCursor::InitFieldDefs() {
    TKVRTableData& T = Table(errCursorNotOpen);
    FieldDefs.Assign(T.GetFieldDefs());
    FieldDefs.RecalculateOffsets();
    const std::int32_t Count = FieldDefs.GetCount();
    FirstFieldOffset = Count > 0 ? FieldDefs.GetFieldDef(0).MemoryOffset : 0;
    std::int32_t D = 0;
    if (Count > 0) {
        const TKVRFieldDef& Last = FieldDefs.GetFieldDef(Count - 1);
        D = Last.MemoryOffset + Last.MemoryDataSize;
    }
    SetRecordDataSize(D);
    // Without a projection, each projected field maps straight to its own column: field i has
    // PhysicalFieldNo i.
    if (!ProjectionSet) {
        ProjectedFieldDefs.Assign(FieldDefs);
        for (std::int32_t i = 0; i < Count; ++i) ProjectedFieldDefs.GetFieldDef(i).PhysicalFieldNo = i;
    }
    ConstraintDefs.Assign(T.ConstraintManager->ConstraintDefs);
}

void TKVRLocalCursor::OpenTable(const TKVRFieldDefs& AFieldDefs, const TKVRIndexDefs& AIndexDefs,
                                const TKVRConstraintDefs& AConstraintDefs) {
    // An open cursor ignores the call and keeps its table; it must be closed first to reopen with
    // other definitions.
    if (FTable) return;
    TKVRDatabaseData& Db = Database();
    TKVRDatabaseLockGuard G(Db.GetLock());
    TKVRTableData* T = Db.FindTableData(*this);
    // On a disk database a missing table object is made without calling CreateTable. Elsewhere a
    // missing table raises errCursorOpenNoTable, unless DesignMode is set, in which case it is
    // created from the given definitions.
    const bool Disk = dynamic_cast<TKVRDiskDatabaseData*>(&Db) != nullptr;
    bool Made = false;
    if (!T) {
        if (!Disk && !DesignMode)
            throw EKVRException::Fmt(errCursorOpenNoTable, "Table not found, table name = %s", {TableName});
        T = &Db.CreateTableData(*this);
        Made = !Disk;
        if (Made) {
            try {
                T->CreateTable(*this, AFieldDefs, AIndexDefs, AConstraintDefs);
            } catch (...) {
                if (T->GetCursors().empty()) Db.FreeTableData(*T);
                throw;
            }
        }
    }
    // A table created by this call keeps its own repair mode; an existing one takes the cursor's.
    if (!Made) T->RepairMode = RepairMode;
    try {
        T->OpenTable(*this);
    } catch (...) {
        // A failed open frees what this call left behind: a disk object with no other cursors, or
        // a just-created non-disk table with none.
        if (auto* DiskT = dynamic_cast<TKVRDiskTableData*>(T))
            DiskT->FreeIfNoCursors();
        else if (Made && T->GetCursors().empty())
            Db.FreeTableData(*T);
        throw;
    }
    // Attach runs only after a successful open, so a failure never leaves FTable set.
    Attach(*T);
}

// Points the cursor at the table, puts it at BOF, copies the index definitions and makes a fresh
// record bitmap. Field definitions come from InitFieldDefs, which OpenOnTableData calls next and
// OpenTable does not call.
void TKVRLocalCursor::Attach(TKVRTableData& TableData) {
    FTable = &TableData;
    BOF = 1;
    EOF_ = 0;
    IndexDefs.Assign(TableData.IndexManager->IndexDefs);
    RecordBitmap = std::make_unique<TKVRRecordBitmap>(&TableData);
    TableOpen = 1;
}

void TKVRLocalCursor::OpenOnTableData(TKVRTableData& TableData) {
    if (FTable) return;
    TKVRDatabaseLockGuard G(TableData.GetDatabase().GetLock());
    // The cursor takes the table's name: opening never renames the table.
    TableName = TableData.TableName;
    TableData.OpenTable(*this);
    Attach(TableData);
    InitFieldDefs();
}

// Frees streams, edit locks and definitions and detaches from the table. It carries on past each
// failure and rethrows the first one at the end. Example: if writing back a stream raises and the
// table's CloseTable raises too, the cursor is still detached and the stream's error is the one
// raised.
void TKVRLocalCursor::CloseTable() {
    TKVRTableData* T = FTable;
    // With no table there is nothing to write back or unlock, so only the cursor's own state is
    // cleared.
    if (!T) {
        ReleaseDefinitions();
        for (std::size_t i = BlobStreams.size(); i-- > 0;) FreeStream(i);
        return;
    }
    TKVRDatabaseLockGuard G(T->GetDatabase().GetLock());
    std::exception_ptr Failure;
    try {
        FreeBlobStreams(false);
    } catch (...) {
        Failure = std::current_exception();
    }
    // An edit left open gives its locks back.
    ReleaseEditLocks(true, Failure);
    // Streams that FreeBlobStreams left behind, because it stopped at a failure, are dropped
    // without being written.
    for (std::size_t i = BlobStreams.size(); i-- > 0;) FreeStream(i);
    // FTable is cleared before the table's CloseTable, so the cursor counts as closed even if that
    // call raises.
    FTable = nullptr;
    TableOpen = 0;
    // A batch left open ends here, its changes waiting for the session's next commit.
    InBatch = 0;
    try {
        T->CloseTable(*this);  // the cursor leaves the table even when this raises
    } catch (...) {
        if (!Failure) Failure = std::current_exception();
    }
    try {
        // A disk object goes once it has no cursors. A non-disk table goes with its cursor only in
        // DesignMode.
        if (auto* Disk = dynamic_cast<TKVRDiskTableData*>(T))
            Disk->FreeIfNoCursors();
        else if (DesignMode)
            T->DeleteTable(this, true);  // frees the table object unless another cursor uses it
    } catch (...) {
        if (!Failure) Failure = std::current_exception();
    }
    ReleaseDefinitions();
    if (Failure) std::rethrow_exception(Failure);
}

// Each of the pair raises with its own code when no table is open. TKVRLocalCursorAccess calls
// them in pairs.
void TKVRLocalCursor::BeginTableAccess() { Table(errCursorBeginAccessNil).Lock(); }

void TKVRLocalCursor::EndTableAccess() { Table(errCursorEndAccessNil).Unlock(); }

bool TKVRLocalCursor::LockTable(TKVRTableLockType LockType, std::int32_t Tries, std::int32_t DelayMs,
                                bool IgnoreHeldType2) {
    // A non-disk table reports success without locking anything.
    if (!FTable) throw EKVRException(errCursorLockTableNil, "Pointer is nil");
    TKVRDiskTableData* Disk = DiskTable();
    return !Disk || Disk->LockTable(Session->SessionID, LockType, Tries, DelayMs, IgnoreHeldType2);
}

bool TKVRLocalCursor::UnlockTable(TKVRTableLockType LockType, bool IgnoreMissing) {
    if (!FTable) throw EKVRException(errCursorUnlockTableNil, "Pointer is nil");
    TKVRDiskTableData* Disk = DiskTable();
    return !Disk || Disk->UnlockTable(Session->SessionID, LockType, IgnoreMissing);
}

void TKVRLocalCursor::RenameField(std::string_view OldName, std::string_view NewName) {
    CheckWritable("rename field");
    TKVRTableData& T = Table(errCursorNotOpen);
    TKVRDatabaseLockGuard G(T.GetDatabase().GetLock());
    T.RenameField(OldName, NewName);
}

// Refreshes from the table on each call, so the list includes indexes other cursors added. With no
// table open, the cursor's last copy is returned.
TKVRIndexDefs& TKVRLocalCursor::GetIndexDefs() {
    if (FTable) {
        TKVRDatabaseLockGuard G(FTable->GetDatabase().GetLock());
        IndexDefs.Assign(FTable->IndexManager->IndexDefs);
    }
    return IndexDefs;
}

void TKVRLocalCursor::AddIndex(const TKVRIndexDef& IndexDef) {
    TKVRTableData& T = Table(errCursorNotOpen);
    TKVRDatabaseLockGuard G(T.GetDatabase().GetLock());
    // The duplicate check runs against the cursor's own copy of the index definitions, not the
    // table's.
    if (IndexDefs.FindIndexDef(IndexDef.GetName()))
        throw EKVRException::Fmt(errCursorAddIndexExists, "Cannot create index '%s'. Index already exists",
                                 {IndexDef.GetName()});
    // A temporary index can be added on a read-only session; writability is checked only for
    // stored indexes.
    if (!IndexDef.Temporary) CheckWritable("create index");
    // The guard refreshes the cursor's copies whether the table's AddIndex succeeds or raises, so
    // the cursor sees whatever changed either way.
    TKVRScopeExit Refresh([this] { RefreshDefinitionsQuietly(); });
    T.AddIndex(IndexDef, this);
}

void TKVRLocalCursor::DeleteIndex(std::string_view IndexName) {
    TKVRTableData& T = Table(errCursorNotOpen);
    TKVRDatabaseLockGuard G(T.GetDatabase().GetLock());
    const TKVRIndexDef* Def = IndexDefs.FindIndexDef(IndexName);
    if (!Def)
        throw EKVRException::Fmt(errCursorDeleteIndexNotFound, "Cannot delete index '%s'. Index not found",
                                 {std::string(IndexName)});
    if (!Def->Temporary) CheckWritable("delete index");
    TKVRScopeExit Refresh([this] { RefreshDefinitionsQuietly(); });
    T.DeleteIndex(Def->ObjectID, this);
}

void TKVRLocalCursor::DeleteAllIndexes() {
    TKVRTableData& T = Table(errCursorNotOpen);
    CheckWritable("delete indexes");
    TKVRDatabaseLockGuard G(T.GetDatabase().GetLock());
    TKVRScopeExit Refresh([this] { RefreshDefinitionsQuietly(); });
    T.DeleteAllIndexes(this);
}

void TKVRLocalCursor::FindOrCreateIndexForFields(const std::vector<std::string>& FieldNames,
                                                 const std::vector<std::string>& DescList,
                                                 const std::vector<std::string>& CaseList, bool& Created,
                                                 std::string& AIndexName) {
    TKVRTableData& T = Table(errCursorNotOpen);
    TKVRDatabaseLockGuard G(T.GetDatabase().GetLock());
    // A copy is mapped so that the caller's list keeps its projected names.
    std::vector<std::string> Names = FieldNames;
    MapProjectedNames(Names);
    T.FindOrCreateIndexForFields(this, Names, DescList, CaseList, Created, AIndexName);
    // The copy is refreshed because the call may have created a new index.
    IndexDefs.Assign(T.IndexManager->IndexDefs);
}

bool TKVRLocalCursor::IndexExistsForFields(const std::vector<std::string>& FieldNames,
                                           const std::vector<std::string>& DescList,
                                           const std::vector<std::string>& CaseList) {
    TKVRTableData& T = Table(errCursorNotOpen);
    TKVRDatabaseLockGuard G(T.GetDatabase().GetLock());
    std::vector<std::string> Names = FieldNames;
    MapProjectedNames(Names);
    return T.IndexExistsForFields(this, Names, DescList, CaseList);
}

// Copies one field of this cursor's current record into Dest's buffer by the cheapest route that
// fits: a NULL, raw bytes for non-BLOB fields of the same type and size, stored BLOB bytes for
// matching settings, plain BLOB bytes, or a conversion through a variant. FieldNo is physical when
// Physical is set and projected otherwise; DestFieldNo is always projected.
void TKVRLocalCursor::CopyFieldValue(std::int32_t FieldNo, bool Physical, std::int32_t DestFieldNo, TKVRCursor& Dest) {
    const TKVRFieldDefs& SourceList = Physical ? FieldDefs : ProjectedFieldDefs;
    if (FieldNo < 0 || FieldNo >= SourceList.GetCount())
        throw EKVRException::Fmt(errCopyFieldSourceNo, InvalidFieldNo, {FieldNo, SourceList.GetCount()});
    if (DestFieldNo < 0 || DestFieldNo >= Dest.ProjectedFieldDefs.GetCount())
        throw EKVRException::Fmt(errCopyFieldDestNo, InvalidFieldNo, {DestFieldNo, Dest.ProjectedFieldDefs.GetCount()});
    // Both numbers become physical columns and are checked again, since a projection can name a
    // column outside the field list.
    const std::int32_t Column = Physical ? FieldNo : ProjectedFieldDefs.GetFieldDef(FieldNo).PhysicalFieldNo;
    const std::int32_t DestColumn = Dest.ProjectedFieldDefs.GetFieldDef(DestFieldNo).PhysicalFieldNo;
    if (Column < 0 || Column >= FieldDefs.GetCount())
        throw EKVRException::Fmt(errCopyFieldSourceNo, InvalidFieldNo, {Column, FieldDefs.GetCount()});
    if (DestColumn < 0 || DestColumn >= Dest.FieldDefs.GetCount())
        throw EKVRException::Fmt(errCopyFieldDestNo, InvalidFieldNo, {DestColumn, Dest.FieldDefs.GetCount()});
    CheckRecordBuffers(false);
    if (!Dest.CurrentRecord) throw EKVRException(errCursorNoRecordBuffer, "The cursor has no record buffer");
    const TKVRFieldDef& S = FieldDefs.GetFieldDef(Column);
    const TKVRFieldDef& D = Dest.FieldDefs.GetFieldDef(DestColumn);
    TKVRTableData& SourceTable = Table(errCursorNotOpen);
    const bool SourceBlob = IsBlobStorageType(S.StorageType);
    const bool DestBlob = IsBlobStorageType(D.StorageType);
    TKVRTableData* DestTable = Dest.GetTableData();
    // Writing a BLOB needs Dest's table object. A non-BLOB destination is written through Dest
    // itself.
    if (DestBlob && !DestTable) throw EKVRException(errCursorNotOpen, "Table is not open");
    // The source is read under its database's lock and the destination written under its own, never both
    // at once: two copies in opposite directions cannot wait for each other.
    if (IsBitSet(Column, CurrentRecord)) {
        // A set null bit means NULL. InitRecord fills the bitmap with 0xFF, so every field of a
        // fresh record starts as NULL.
        if (DestBlob) {
            // A NULL replaces the buffer's value as a written value does: the stored record's value stays
            // with it until the record is posted.
            TKVRDatabaseLockGuard G(DestTable->GetDatabase().GetLock());
            // A default header with no data is what gets written for NULL.
            DestTable->WriteBlobData(Dest, DestColumn, Dest.CurrentRecord, TKVRBlobDataHeader(), nullptr);
        } else {
            Dest.SetFieldValue(TKVRVariant(), DestFieldNo, false);
        }
        return;
    }
    // Same storage type and size means the same in-memory form, so the NULL bit is cleared and the
    // bytes are copied. Example: two fields of one storage type with 8 data bytes each copy 8
    // bytes.
    if (!SourceBlob && S.StorageType == D.StorageType && S.MemoryDataSize == D.MemoryDataSize) {
        SetBitInBuffer(false, DestColumn, Dest.CurrentRecord);
        std::memcpy(Dest.CurrentRecord + D.MemoryOffset, CurrentRecord + S.MemoryOffset, std::size_t(S.MemoryDataSize));
        return;
    }
    if (SourceBlob && DestBlob && SameBlobSettings(S, D)) {
        // The stored (compressed) bytes move as they are.
        TKVRBlobDataHeader Header;
        // The stored bytes are copied out under the source lock, which is released before the
        // destination lock is taken.
        std::vector<std::uint8_t> Stored;
        {
            TKVRDatabaseLockGuard G(SourceTable.GetDatabase().GetLock());
            // On a shared disk table a read lock keeps another process's commit off the pages
            // while they are read. LockForBlobRead raises when the lock cannot be had.
            const bool Locked = LockForBlobRead();
            TKVRScopeExit Unlock([&] { UnlockAfterBlobRead(Locked); });
            std::uint8_t* Data = nullptr;
            SourceTable.ReadBlobData(*this, Column, CurrentRecord, Header, Data);
            TKVRScopeExit Free([&] {
                try {
                    SourceTable.FreeBlobData(*this, Column, CurrentRecord, Header, Data);
                } catch (...) {
                }
            });
            // A NULL or empty stored value leaves Stored empty, and null data is written with the
            // source header.
            if (Data && Header.StoredDataSize > 0) Stored.assign(Data, Data + Header.StoredDataSize);
        }
        TKVRDatabaseLockGuard G(DestTable->GetDatabase().GetLock());
        DestTable->WriteBlobData(Dest, DestColumn, Dest.CurrentRecord, Header, Stored.empty() ? nullptr : Stored.data());
        return;
    }
    // A memo and a wide memo hold text in two encodings; every other pair of BLOB fields moves bytes.
    const bool TextEncodingsDiffer = (S.StorageType == stMemo && D.StorageType == stWideMemo) ||
                                     (S.StorageType == stWideMemo && D.StorageType == stMemo);
    if (SourceBlob && DestBlob && !TextEncodingsDiffer) {
        // Another algorithm or block size: the plain bytes, stored under the destination's settings.
        WriteBlobBytes(Dest, *DestTable, DestColumn, ReadBlobBytes(Column));
        return;
    }
    TKVRVariant Value;
    if (SourceBlob) {
        const std::string Bytes = ReadBlobBytes(Column);
        // A wide memo's bytes are UTF-16 code units. An odd trailing byte is dropped: 7 bytes give
        // 3 characters.
        if (S.StorageType == stWideMemo) {
            std::u16string Text(Bytes.size() / 2, u'\0');
            std::memcpy(Text.data(), Bytes.data(), Text.size() * sizeof(char16_t));
            Value.SetAsWideString(Text);
        } else
            Value.SetAsString(Bytes);
    } else {
        GetFieldValue(Value, Column, true);
    }
    // A BLOB value read into a variant can still land in a non-BLOB field, which SetFieldValue
    // converts.
    if (!DestBlob) {
        Dest.SetFieldValue(Value, DestFieldNo, false);
        return;
    }
    // Text bound for a wide memo is written as raw UTF-16 bytes, two per character; a memo gets
    // the variant's narrow string.
    if (D.StorageType == stWideMemo) {
        const std::u16string Text = Value.GetAsWideString();
        WriteBlobBytes(Dest, *DestTable, DestColumn,
                       std::string(reinterpret_cast<const char*>(Text.data()), Text.size() * sizeof(char16_t)));
    } else {
        WriteBlobBytes(Dest, *DestTable, DestColumn, Value.GetAsString());
    }
}

// Returns whether a lock was taken, for UnlockAfterBlobRead. Only shared disk tables are locked,
// with tries and delay from the system policy and true for IgnoreHeldType2.
bool TKVRLocalCursor::LockForBlobRead() {
    if (!SharedDisk()) return false;
    const platform::TSystemPolicy& P = platform::SystemPolicy();
    if (!LockTable(ltRead, P.OpenBlobReadLock.Tries, P.OpenBlobReadLock.DelayMs, true))
        throw EKVRException(errCopyBlobLocked, "Table is locked");
    return true;
}

// Runs from scope guards, so unlock failures are dropped.
void TKVRLocalCursor::UnlockAfterBlobRead(bool Locked) noexcept {
    if (!Locked) return;
    try {
        UnlockTable(ltRead, false);
    } catch (...) {
    }
}

// Reads the whole BLOB value of the current record into a byte string, in chunks of at most
// CopyChunk so each stream call fits an i32 count. Example: a 2.5 GiB value takes three reads of
// 1, 1 and 0.5 GiB.
std::string TKVRLocalCursor::ReadBlobBytes(std::int32_t Column) {
    TKVRTableData& T = *FTable;
    TKVRDatabaseLockGuard G(T.GetDatabase().GetLock());
    // Another process's commit must not change the value's pages while they are read.
    const bool Locked = LockForBlobRead();
    TKVRScopeExit Unlock([&] { UnlockAfterBlobRead(Locked); });
    // A disk table caches the value in the record buffer while it is read: the cache goes again after.
    TKVRScopeExit Drop([&] {
        if (DiskTable()) {
            try {
                T.FreeBlob(CurrentRecord, Column);
            } catch (...) {
            }
        }
    });
    std::unique_ptr<TKVRLocalBLOBStream> In = T.OpenBlobStream(*this, false, Column, bomRead);
    // The buffer is sized from the stream and filled from position 0. A short read raises
    // errCopyBlobShort.
    std::string Bytes(std::size_t(In->GetSize()), '\0');
    In->SetPosition(0);
    for (std::size_t Done = 0; Done < Bytes.size();) {
        const auto N = std::int32_t(std::min<std::size_t>(Bytes.size() - Done, CopyChunk));
        ReadBufferFromStream(Bytes.data() + Done, N, *In, errCopyBlobShort);
        Done += std::size_t(N);
    }
    return Bytes;
}

// Writes the bytes through a write stream on Dest's column, in the same chunks, marks the stream
// modified and passes it to the table's WriteBlob. An empty string makes no stream writes.
void TKVRLocalCursor::WriteBlobBytes(TKVRCursor& Dest, TKVRTableData& DestTable, std::int32_t DestColumn,
                                     const std::string& Bytes) {
    TKVRDatabaseLockGuard G(DestTable.GetDatabase().GetLock());
    std::unique_ptr<TKVRLocalBLOBStream> Out = DestTable.OpenBlobStream(Dest, true, DestColumn, bomWrite);
    for (std::size_t Done = 0; Done < Bytes.size();) {
        const auto N = std::int32_t(std::min<std::size_t>(Bytes.size() - Done, CopyChunk));
        WriteBufferToStream(Bytes.data() + Done, N, *Out, errCopyBlobShort);
        Done += std::size_t(N);
    }
    Out->Modified = true;
    DestTable.WriteBlob(Dest, DestColumn, *Out);
}

// Lays out a new record. Every null bit is set so all fields start NULL, the bytes between the
// bitmap and the bookmark are zeroed, and defaults are applied only for a non-temporary cursor on
// a table with a field manager. Example: a 2-byte bitmap with the bookmark at 10 sets bytes 0 to 1
// to 0xFF and zeroes bytes 2 to 9.
void TKVRLocalCursor::InitRecord(std::uint8_t* Buffer, bool ApplyDefaults) {
    const std::int32_t Bitmap = FieldDefs.GetNullBitmapSize();
    std::memset(Buffer, 0xFF, std::size_t(Bitmap));
    if (BookmarkOffset > Bitmap) std::memset(Buffer + Bitmap, 0, std::size_t(BookmarkOffset - Bitmap));
    if (!Temporary && ApplyDefaults && FTable && FTable->FieldManager)
        FTable->FieldManager->ApplyDefaultValues(Session, Buffer);
}

void TKVRLocalCursor::FreeRecordBuffer(std::uint8_t*& Buffer) {
    if (!Buffer) return;
    // The table releases the values cached in the buffer before the base class frees the memory.
    if (FTable) FTable->ReleaseRecordBuffer(Buffer);
    TKVRCursor::FreeRecordBuffer(Buffer);
}

// ---- navigation ------------------------------------------------------------------------------------------------

std::int64_t TKVRLocalCursor::GetRecordCount() { return Table(errCursorNotOpen).GetFilteredRecordCount(*this); }

// A successful read writes RecordID into the buffer's bookmark slot, so the buffer names the
// record it holds.
TKVRGetRecordResult TKVRLocalCursor::GetRecord(TKVRGetRecordMode Mode) {
    TKVRTableData& T = Table(errCursorNotOpen);
    TKVRDatabaseLockGuard G(T.GetDatabase().GetLock());
    const TKVRGetRecordResult Result = T.GetRecord(*this, Mode);
    if (Result == grrOK && CurrentRecord) RecordID.Store(CurrentRecord + BookmarkOffset);
    return Result;
}

void TKVRLocalCursor::SetRecNo(std::int64_t RecNo) { Table(errCursorNotOpen).SetRecNo(*this, RecNo); }

std::int64_t TKVRLocalCursor::GetRecNo() { return Table(errCursorNotOpen).GetRecNo(*this); }

// Orders two bookmarks. A null bookmark sorts before any other. With a current index, both records
// are read and compared by key, and a missing first record counts as smaller. Equal keys, no index
// or no index definition fall back to record ID order. Example: keys 5 and 3 give 1 even when the
// first record's ID is lower.
int TKVRLocalCursor::CompareBookmarks(const std::uint8_t* Bookmark1, const std::uint8_t* Bookmark2) {
    if (!Bookmark1 || !Bookmark2) return Bookmark1 ? 1 : (Bookmark2 ? -1 : 0);
    const TKVRRecordID ID1 = TKVRRecordID::Load(Bookmark1);
    const TKVRRecordID ID2 = TKVRRecordID::Load(Bookmark2);
    if (FTable && HasCurrentIndex()) {
        TKVRTableData& T = *FTable;
        TKVRDatabaseLockGuard G(T.GetDatabase().GetLock());
        const TKVRIndexDef* Def = static_cast<const TKVRIndexDef*>(T.IndexManager->IndexDefs.FindByID(IndexID));
        if (Def) {
            const TKVRSavedPosition Saved = SavePosition();
            std::uint8_t* const SavedRecord = CurrentRecord;
            // Two scratch buffers keep the caller's record intact. The guard releases their cached
            // values and restores the buffer and position on every return.
            TKVRMemBlock R1(RecordBufferSize, true), R2(RecordBufferSize, true);
            TKVRScopeExit Restore([&] {
                try {
                    T.ReleaseRecordBuffer(R1.Data());
                    T.ReleaseRecordBuffer(R2.Data());
                } catch (...) {
                }
                CurrentRecord = SavedRecord;
                RestorePosition(Saved);
            });
            CurrentRecord = R1.Data();
            RecordID = ID1;
            if (!ReReadCurrent()) return -1;
            CurrentRecord = R2.Data();
            RecordID = ID2;
            if (!ReReadCurrent()) return 1;
            // All of the index's columns are compared; records with equal keys are then ordered by
            // ID below.
            const int Order =
                T.IndexManager->GetIndexByID(IndexID).CompareRecordKeys(R1.Data(), R2.Data(), Def->GetColumnCount());
            if (Order != 0) return Order < 0 ? -1 : 1;
        }
    }
    if (ID1 == ID2) return 0;
    return ID1 < ID2 ? -1 : 1;
}

// First and Last set the flags only; no record is read.
void TKVRLocalCursor::First() {
    BOF = 1;
    EOF_ = 0;
}

void TKVRLocalCursor::Last() {
    BOF = 0;
    EOF_ = 1;
}

// Finds or creates an index on the fields and makes it current. It then records the field count as
// DistinctKeyFieldCount and resets the filter bitmap.
void TKVRLocalCursor::SetDistinctIndex(const std::vector<std::string>& FieldNames, const std::vector<std::string>& DescList,
                                       const std::vector<std::string>& CaseList) {
    // The table lock is held across the index lookup and the switch.
    TKVRLocalCursorAccess A(*this);
    bool Created = false;
    std::string Name;
    FindOrCreateIndexForFields(FieldNames, DescList, CaseList, Created, Name);
    SetIndexName(Name);
    DistinctKeyFieldCount = static_cast<std::int32_t>(FieldNames.size());
    ResetFilterBitmap();
}

void TKVRLocalCursor::SetFilter(std::string_view FilterText, bool CaseInsensitive, bool PartialCompare) {
    // The new filter is parsed before the old one is replaced, so a parse error leaves the old
    // filter in force.
    std::unique_ptr<IKVRCursorExpression> E =
        GetCursorExpressionFactory().ParseFilter(*this, FilterText, CaseInsensitive, PartialCompare);
    Filter = std::move(E);
    ResetFilterBitmap();
}

void TKVRLocalCursor::ClearFilter() {
    Filter.reset();
    ResetFilterBitmap();
}

bool TKVRLocalCursor::RunLocate(IKVRCursorExpression& Expression) {
    TKVRTableData& T = Table(errCursorNotOpen);
    TKVRDatabaseLockGuard G(T.GetDatabase().GetLock());
    const bool Found = T.LocateRecord(*this, &Expression);
    if (Found && CurrentRecord) RecordID.Store(CurrentRecord + BookmarkOffset);
    return Found;
}

// Tries the unique-key shortcut first for exact keys. If that declines, it builds the expression
// form: names joined by ";" and either one value or an array. Example: fields A and B with values
// 1 and 2 give "A;B" and a two-item array.
bool TKVRLocalCursor::Locate(const std::vector<std::string>& KeyFields, const std::vector<TKVRVariant>& KeyValues,
                             bool CaseInsensitive, bool PartialKey) {
    bool Found = false;
    if (!PartialKey && LocateByUniqueKey(KeyFields, KeyValues, Found)) return Found;
    std::string Names;
    for (std::size_t i = 0; i < KeyFields.size(); ++i) {
        if (i) Names += ';';
        Names += KeyFields[i];
    }
    host::TVariant Values;
    if (KeyValues.size() == 1) {
        Values = KeyValues[0].GetAsVariant();
    } else {
        std::vector<host::TVariant> Items;
        Items.reserve(KeyValues.size());
        for (const TKVRVariant& V : KeyValues) Items.push_back(V.GetAsVariant());
        Values = host::VarArrayOf(std::move(Items));
    }
    std::unique_ptr<IKVRCursorExpression> E =
        GetCursorExpressionFactory().PrepareLocate(*this, Names, Values, CaseInsensitive, PartialKey);
    return RunLocate(*E);
}

namespace {

// Two ranges of storage types count as integers, tested by enum order.
bool IsIntegerStorageType(TKVRStorageType T) { return (T >= stShortInt && T <= stLargeInt) || (T >= stByte && T <= stCardinal); }

}  // namespace

// Returns whether it decided the locate, with Found holding the answer; false leaves the caller to
// run the general search.
bool TKVRLocalCursor::LocateByUniqueKey(const std::vector<std::string>& KeyFields, const std::vector<TKVRVariant>& KeyValues,
                                        bool& Found) {
    // Only where the answer cannot differ from the search expression's: integer keys given exactly on every
    // column of a unique index that either a unique or primary-key constraint keeps to one record per key,
    // or the cursor walks (the first equal key in its order is the first match); a cursor without
    // restrictions or projection; a table no other process changes meanwhile.
    if (!FTable || !CurrentRecord || KeyFields.empty() || KeyFields.size() != KeyValues.size() || IsRestricted() ||
        ProjectionSet || IsWorkTable() || SharedDisk() || !FTable->IndexManager)
        return false;
    const std::size_t N = KeyFields.size();
    std::vector<std::int32_t> Columns(N);
    for (std::size_t k = 0; k < N; ++k) {
        // Key names must be physical columns, which holds because projection is excluded above.
        Columns[k] = FieldDefs.IndexOfName(KeyFields[k]);
        if (Columns[k] < 0 || !IsIntegerStorageType(FieldDefs.GetFieldDef(Columns[k]).StorageType)) return false;
        const TKVRVariant& V = KeyValues[k];
        if (V.IsNull() || !IsIntegerStorageType(V.GetStorageType())) return false;
    }
    const TKVRIndexDef* Unique = nullptr;
    std::vector<std::size_t> KeyOfColumn(N);
    const TKVRIndexDefs& Indexes = FTable->IndexManager->IndexDefs;
    // Takes the first non-temporary index whose columns are exactly the key fields, in any order.
    // KeyOfColumn maps each index column to its key position. Example: index (B, A) with key
    // fields A, B gives KeyOfColumn {1, 0}.
    for (std::int32_t i = 0; i < Indexes.GetCount() && !Unique; ++i) {
        const TKVRIndexDef& I = Indexes.GetIndexDef(i);
        if (I.Temporary || I.GetColumnCount() != std::int32_t(N)) continue;
        bool Matches = true;
        std::vector<bool> Used(N, false);
        for (std::int32_t c = 0; c < I.GetColumnCount() && Matches; ++c) {
            Matches = false;
            for (std::size_t k = 0; k < N && !Matches; ++k) {
                if (Used[k] || !SameObjectName(I.GetColumn(c).GetFieldName(), KeyFields[k])) continue;
                Used[k] = true;
                KeyOfColumn[std::size_t(c)] = k;
                Matches = true;
            }
        }
        if (!Matches) continue;
        // A unique or primary index that is also the cursor's current index is taken as is. Other
        // matches need a unique or primary-key constraint that targets the index.
        if ((I.Unique || I.Primary) && I.ObjectID == IndexID) {
            Unique = &I;
            break;
        }
        const TKVRConstraintDefs& Constraints = FTable->ConstraintManager->ConstraintDefs;
        for (std::int32_t j = 0; j < Constraints.GetCount() && !Unique; ++j) {
            TKVRConstraintDef& C = Constraints.GetConstraintDef(j);
            if ((C.GetConstraintType() == ctUnique || C.GetConstraintType() == ctPrimaryKey) &&
                C.TargetID() == I.ObjectID)
                Unique = &I;
        }
    }
    if (!Unique) return false;
    // The key is built in index column order, and each value is read back so that one the column
    // altered returns the case to the expression search.
    TKVRMemBlock Key(KeyBufferSize, true);
    InitKeyBuffer(Key.Data());
    try {
        for (std::size_t c = 0; c < N; ++c) {
            const std::size_t k = KeyOfColumn[c];
            SetFieldValue(KeyValues[k], Columns[k], true, Key.Data());
            // The key must hold the value itself, not a value the column made of it.
            TKVRVariant Stored;
            LoadFieldValue(FieldDefs.GetFieldDef(Columns[k]), Columns[k], Key.Data(), Stored);
            if (Stored.IsNull() || Stored.GetAsLargeInt() != KeyValues[k].GetAsLargeInt()) return false;
        }
    } catch (const EKVRException&) {
        return false;  // a value the column cannot hold: the search expression decides
    }
    TKVRTableData& T = *FTable;
    TKVRDatabaseLockGuard G(T.GetDatabase().GetLock());
    // Index, key buffer and key count are swapped in for FindKey, which takes the cursor, and the
    // guard puts them back on every exit.
    const std::int32_t SavedIndex = IndexID;
    std::uint8_t* const SavedKey = FindKeyBuffer;
    const std::int32_t SavedCount = FindKeyFieldCount;
    TKVRScopeExit Restore([&] {
        IndexID = SavedIndex;
        FindKeyBuffer = SavedKey;
        FindKeyFieldCount = SavedCount;
    });
    IndexID = Unique->ObjectID;
    FindKeyBuffer = Key.Data();
    FindKeyFieldCount = std::int32_t(N);
    const TKVRSavedPosition Was = SavePosition();
    Found = T.FindKey(*this, soEqual);
    // IndexID is restored before the record is read, so GetRecord works under the cursor's own
    // index.
    IndexID = SavedIndex;
    // A key that is found but a record that cannot be read counts as not found, and the position
    // is restored.
    if (Found && T.GetRecord(*this, grmCurrent) != grrOK) {
        RestorePosition(Was);
        Found = false;
    }
    if (Found) RecordID.Store(CurrentRecord + BookmarkOffset);
    // Returns true even when nothing is found: an exact key absent from a unique index is a
    // definite miss.
    return true;
}

bool TKVRLocalCursor::FindKey(TKVRScanOperator ScanOperator) {
    TKVRTableData& T = Table(errCursorNotOpen);
    return T.FindKey(*this, ScanOperator);
}

bool TKVRLocalCursor::LocateByFieldCondition(std::string_view FieldName, TKVRExprOperator Operator,
                                             const TKVRVariant& Value) {
    std::unique_ptr<IKVRCursorExpression> E =
        GetCursorExpressionFactory().PrepareFieldCondition(*this, FieldName, Value, Operator);
    return RunLocate(*E);
}

// ---- the rest --------------------------------------------------------------------------------------------------

std::int64_t TKVRLocalCursor::GetLastAutoincValue(std::int32_t FieldNo) {
    return Table(errCursorNotOpen).GetLastAutoincValue(FieldNo, Session);
}

// Inside a transaction no batch is started, and InBatch stays as it was.
void TKVRLocalCursor::BeginBatch() {
    if (Session->InTransaction) return;
    if (TKVRDiskTableData* Disk = DiskTable()) Disk->BeginBatch(*this);
    InBatch = 1;
}

void TKVRLocalCursor::EndBatch() {
    // End and abort act only on a batch this cursor started outside a transaction.
    if (Session->InTransaction || !InBatch) return;
    if (TKVRDiskTableData* Disk = DiskTable()) Disk->EndBatch(*this);
    InBatch = 0;
}

void TKVRLocalCursor::AbortBatch() {
    if (Session->InTransaction || !InBatch) return;
    if (TKVRDiskTableData* Disk = DiskTable()) Disk->AbortBatch(*this);
    InBatch = 0;
}

// ---- records -----------------------------------------------------------------------------------------------------

void TKVRLocalCursor::CheckRecordBuffers(bool NeedOld) const {
    if (!CurrentRecord || (NeedOld && !OldRecord))
        throw EKVRException(errCursorNoRecordBuffer, "The cursor has no record buffer");
}

// Tries the table lock once per round with no wait inside the call. After each failed round it
// releases the database lock and sleeps DelayMs. Example: Tries 3 with DelayMs 50 gives three
// attempts and up to 150 ms of sleep.
bool TKVRLocalCursor::LockTableReleasing(TKVRTableLockType LockType, std::int32_t Tries, std::int32_t DelayMs) {
    TKVRDiskTableData& Disk = *DiskTable();
    for (std::int32_t i = 0; i < Tries; ++i) {
        if (Disk.LockTable(Session->SessionID, LockType, 1, 0, true)) return true;
        // Other cursors of the process may hold what blocks this one: they work while this one sleeps.
        TKVRDatabaseLockRelease Release(Disk.GetDatabase().GetLock());
        platform::Sleep(DelayMs);
    }
    return false;
}

// Insert only clears the error state; the record is written by Post(true).
void TKVRLocalCursor::Insert() {
    LastErrorCode = 0;
    LastErrorText.clear();
}

void TKVRLocalCursor::Edit() {
    LastErrorCode = 0;
    LastErrorText.clear();
    TKVRLocalCursorAccess A(*this);
    // Work tables refuse edits with status -9 and no exception.
    if (IsWorkTable()) {
        LastErrorCode = -9;
        return;
    }
    // A read-only session would hold other writers up with locks for a change it cannot post.
    CheckWritable("edit");
    if (!MultiUserDisk()) return;  // single-user editing takes no locks
    CheckRecordBuffers(false);
    // The record locked is the one the caller's record names, and the one read again and later written.
    TakeBookmarkRecordID();
    TKVRDiskTableData& Disk = *DiskTable();
    const std::int32_t SessionID = Session->SessionID;
    const TKVRTableLockType LockType = ChangeLockType(ltEdit);
    const platform::TSystemPolicy& P = platform::SystemPolicy();
    // A refused table lock reports -13, and nothing is held.
    if (!Disk.LockTable(SessionID, LockType, P.EditTableLock.Tries, P.EditTableLock.DelayMs, true)) {
        LastErrorCode = -13;
        return;
    }
    // The held locks are recorded before the record lock is tried, so ReleaseEditLocks gives back
    // the table lock on any failure below.
    FEditLocks = {true, false, LockType, RecordID};
    std::exception_ptr Failure;
    try {
        FEditLocks.Record = Disk.LockRecord(SessionID, RecordID, P.RecordLock.Tries, P.RecordLock.DelayMs);
        if (!FEditLocks.Record) {
            LastErrorCode = -12;
        } else {
            // The stored record must still be the one the user started from; when it is not, the caller's
            // record stays as it was.
            TKVRMemBlock Copy(RecordBufferSize, true);
            std::memcpy(Copy.Data(), CurrentRecord, std::size_t(RecordBufferSize));
            bool Found = false;
            try {
                // ReReadCurrent overwrites the buffer, so a throw restores the caller's copy
                // before it propagates.
                Found = ReReadCurrent();
            } catch (...) {
                std::memcpy(CurrentRecord, Copy.Data(), std::size_t(RecordBufferSize));
                throw;
            }
            // A missing record gives -6 and a changed one -4. Both keep the caller's buffer and
            // release the locks below.
            if (!Found || !FieldDefs.RecordsEqual(Copy.Data(), CurrentRecord)) {
                LastErrorCode = Found ? -4 : -6;
                std::memcpy(CurrentRecord, Copy.Data(), std::size_t(RecordBufferSize));
            } else {
                // The record read again replaces the caller's: the values the caller's had cached go.
                Disk.ReleaseRecordBuffer(Copy.Data());
            }
        }
    } catch (...) {
        Failure = std::current_exception();
    }
    // On success the locks stay held for Post or Cancel.
    if (Failure || LastErrorCode != 0) ReleaseEditLocks(false, Failure);
    if (Failure) std::rethrow_exception(Failure);
}

// Gives back what FEditLocks records, clearing it first so that a second call does nothing. An
// unlock failure is kept in Failure only if it is still empty.
void TKVRLocalCursor::ReleaseEditLocks(bool IgnoreMissing, std::exception_ptr& Failure) noexcept {
    if (!FEditLocks.Table) return;
    const TEditLocks Held = FEditLocks;
    FEditLocks = TEditLocks();
    TKVRDiskTableData* Disk = DiskTable();
    if (!Disk || !Session) return;
    const std::int32_t SessionID = Session->SessionID;
    if (Held.Record) {
        try {
            Disk->UnlockRecord(SessionID, Held.RecordID);
        } catch (...) {
            if (!Failure) Failure = std::current_exception();
        }
    }
    // A transaction's edit lock stays to its commit or rollback.
    if (Held.LockType != ltEdit) return;
    try {
        Disk->UnlockTable(SessionID, ltEdit, IgnoreMissing);
    } catch (...) {
        if (!Failure) Failure = std::current_exception();
    }
}

// Writes the record. On multi-user disk tables the write is wrapped in a write table lock taken
// through LockTableReleasing.
void TKVRLocalCursor::Post(bool IsInsert) {
    LastErrorCode = 0;
    LastErrorText.clear();
    CheckWritable("post");
    TKVRLocalCursorAccess A(*this);
    if (!MultiUserDisk()) {
        WriteRecord(IsInsert);
        return;
    }
    TKVRDiskTableData& Disk = *DiskTable();
    const std::int32_t SessionID = Session->SessionID;
    const bool InTransaction = Session->InTransaction != 0;
    const platform::TSystemPolicy& P = platform::SystemPolicy();
    // When the write lock cannot be had the status is -13, and any edit locks stay held.
    if (!LockTableReleasing(ChangeLockType(ltWrite), P.PostTableLock.Tries, P.PostTableLock.DelayMs)) {
        LastErrorCode = -13;
        return;
    }
    std::exception_ptr Failure;
    try {
        // A status from WriteRecord is not an exception; only thrown failures are collected here.
        WriteRecord(IsInsert);
    } catch (...) {
        Failure = std::current_exception();
    }
    // A record that could not be prepared keeps the edit's locks, so it can be corrected and posted again.
    // Every lock is let go on its own: one that cannot be does not keep the others.
    if (!IsInsert && LastErrorCode != -8) ReleaseEditLocks(InTransaction, Failure);
    // In a transaction the lock stays to the commit or rollback.
    if (!InTransaction) {
        try {
            Disk.UnlockTable(SessionID, ltWrite, false);
        } catch (...) {
            if (!Failure) Failure = std::current_exception();
        }
    }
    if (Failure) std::rethrow_exception(Failure);
}

// Validates the current record and then inserts or updates it, leaving a status. A failed autoinc
// or constraint step gives -8 with the message, a refused insert gives -1, and an update whose
// record vanished, changed or was refused gives -6, -4 or -2.
void TKVRLocalCursor::WriteRecord(bool IsInsert) {
    LastErrorCode = 0;
    LastErrorText.clear();
    TKVRTableData& T = Table(errCursorNotOpen);
    CheckRecordBuffers(!IsInsert);
    TKVRDiskTableData* Disk = DiskTable();
    const std::int32_t SessionID = Session->SessionID;
    if (!IsInsert) TakeBookmarkRecordID();
    try {
        if (IsInsert) {
            // The counters other processes committed come first.
            if (Disk && Disk->DiskDatabase().MultiUser) Disk->LoadTableState(SessionID);
            // Autoinc values go into the buffer before validation, so constraints see them.
            T.FieldManager->ApplyAutoincValues(Session, CurrentRecord);
        }
        if (!IsWorkTable())
            T.ConstraintManager->ValidateRecord(SessionID, CurrentRecord, IsInsert ? nullptr : OldRecord, IsInsert,
                                                RecordID, true, true);
    } catch (const std::exception& E) {
        LastErrorCode = -8;
        LastErrorText = E.what();
        return;
    }
    // Writable streams are written back into the buffer before it is stored, and only after
    // validation has passed.
    FreeBlobStreams(true);
    if (IsInsert) {
        if (!T.InsertRecord(*this)) {
            LastErrorCode = -1;
            return;
        }
        // The new record's ID goes into the buffer's bookmark, so the buffer names the inserted
        // record.
        RecordID.Store(CurrentRecord + BookmarkOffset);
        CurrentRecord[BookmarkOffset + TKVRRecordID::StoredSize] = 3;
        return;
    }
    // The stored record must still be the one the user started from (OldRecord); the user's record, with
    // the values it carries, is written.
    bool Found = false;
    const bool Unchanged = StoredRecordUnchanged(OldRecord, Found);
    if (!Found)
        LastErrorCode = -6;
    else if (!Unchanged)
        LastErrorCode = -4;
    else if (!T.UpdateRecord(*this))
        LastErrorCode = -2;
}

// Reads the stored record into the current buffer, compares it with Baseline, and always restores
// the buffer. When Baseline is the current buffer, the snapshot stands in for it, because the
// re-read overwrites that memory.
bool TKVRLocalCursor::StoredRecordUnchanged(const std::uint8_t* Baseline, bool& Found) {
    TKVRMemBlock Copy(RecordBufferSize, true);
    std::memcpy(Copy.Data(), CurrentRecord, std::size_t(RecordBufferSize));
    if (Baseline == CurrentRecord) Baseline = Copy.Data();
    TKVRScopeExit Restore([&] { std::memcpy(CurrentRecord, Copy.Data(), std::size_t(RecordBufferSize)); });
    Found = ReReadCurrent();
    return Found && FieldDefs.RecordsEqual(Baseline, CurrentRecord);
}

// Deletes the record the buffer names, taking table and record locks on multi-user disk tables.
// Statuses -13, -12, -7, -5 and -3 leave the record in place.
void TKVRLocalCursor::Delete() {
    LastErrorCode = 0;
    LastErrorText.clear();
    CheckWritable("delete");
    TKVRLocalCursorAccess A(*this);
    CheckRecordBuffers(false);
    TakeBookmarkRecordID();
    if (!MultiUserDisk()) {
        DeleteLockedRecord();
        return;
    }
    TKVRDiskTableData& Disk = *DiskTable();
    const std::int32_t SessionID = Session->SessionID;
    const bool InTransaction = Session->InTransaction != 0;
    const TKVRTableLockType LockType = ChangeLockType(ltWrite);
    const platform::TSystemPolicy& P = platform::SystemPolicy();
    if (!LockTableReleasing(LockType, P.DeleteTableLock.Tries, P.DeleteTableLock.DelayMs)) {
        LastErrorCode = -13;
        return;
    }
    // The delete moves the cursor on: the lock to release is the deleted record's.
    const TKVRRecordID Locked = RecordID;
    std::exception_ptr Failure;
    bool RecordLocked = false;
    try {
        // The record lock covers only the delete and is given back right after it.
        RecordLocked = Disk.LockRecord(SessionID, Locked, P.RecordLock.Tries, P.RecordLock.DelayMs);
        if (RecordLocked)
            DeleteLockedRecord();
        else
            LastErrorCode = -12;
    } catch (...) {
        Failure = std::current_exception();
    }
    if (RecordLocked) {
        try {
            Disk.UnlockRecord(SessionID, Locked);
        } catch (...) {
            if (!Failure) Failure = std::current_exception();
        }
    }
    // A refused record lock gives the table lock back in a transaction too; a delete made keeps it there.
    if (!InTransaction || !RecordLocked) {
        // Outside a transaction the plain write lock is given back. Inside one, the transaction
        // lock type is given back only after a refused record lock.
        try {
            Disk.UnlockTable(SessionID, InTransaction ? LockType : ltWrite, false);
        } catch (...) {
            if (!Failure) Failure = std::current_exception();
        }
    }
    if (Failure) std::rethrow_exception(Failure);
}

// Work tables refuse with -10. A missing record gives -7, a changed one -5 and a refused delete
// -3.
void TKVRLocalCursor::DeleteLockedRecord() {
    LastErrorCode = 0;
    LastErrorText.clear();
    TKVRTableData& T = Table(errCursorNotOpen);
    if (IsWorkTable()) {
        LastErrorCode = -10;
        return;
    }
    CheckRecordBuffers(false);
    TakeBookmarkRecordID();
    // Compared as Edit and Post compare: a BLOB field by its stored reference, not by the cached value a
    // loaded memo adds in memory.
    bool Found = false;
    // Baseline is the buffer itself, so the stored record must match what the user sees.
    const bool Unchanged = StoredRecordUnchanged(CurrentRecord, Found);
    if (!Found)
        LastErrorCode = -7;
    else if (!Unchanged)
        LastErrorCode = -5;
    else if (!T.DeleteRecord(*this))
        LastErrorCode = -3;
    else
        // The table object leaves the cursor on the record the buffer now shows (an emptied table: at BOF,
        // the buffer still the deleted record): the bookmark names that record.
        RecordID.Store(CurrentRecord + BookmarkOffset);
}

// Discards an insert's or an edit's BLOB changes and, for an edit, the edit's locks.
// TKVRLocalCursorAccess raises first when no table is open, so FTable is set below.
void TKVRLocalCursor::Cancel(bool IsInsert) {
    LastErrorCode = 0;
    LastErrorText.clear();
    TKVRLocalCursorAccess A(*this);
    TKVRTableData& T = *FTable;
    std::exception_ptr Failure;
    try {
        FreeBlobStreams(true);
        if (CurrentRecord) {
            TKVRDiskTableData* Disk = DiskTable();
            if (Disk) Disk->DiscardRecordBlobs(CurrentRecord);
            // An insert's BLOB values are all its own, so all of them go. An edit on a non-disk
            // table frees only the values that differ from the stored record; a disk table
            // discards its cached values first.
            if (IsInsert)
                T.FreeRecordBlobs(CurrentRecord);
            else if (!Disk)
                FreeEditedBlobValues();
        }
    } catch (...) {
        Failure = std::current_exception();
    }
    if (!IsInsert) ReleaseEditLocks(true, Failure);
    if (Failure) std::rethrow_exception(Failure);
}

// A BLOB value is shared when the stored record holds it non-NULL with the same reference bytes;
// shared values stay and the rest are freed, with failures dropped. Example: an edit that replaced
// one memo of three frees only that memo.
void TKVRLocalCursor::FreeEditedBlobValues() {
    TKVRTableData& T = *FTable;
    if (!T.FieldManager || !T.FieldManager->HasBlobFields() || !T.RecordManager) return;
    // The values an edit wrote into the record buffer are its own; the stored record's stay with it.
    TKVRMemBlock Stored(RecordBufferSize, true);
    TKVRNavigationRequest R;
    R.Mode = grmCurrent;
    R.RecordID = TKVRRecordID::Load(CurrentRecord + BookmarkOffset);
    R.RecordBuffer = Stored.Data();
    T.RecordManager->GetRecord(Session->SessionID, R);
    const bool Have = R.Result == grrOK;
    for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TKVRFieldDef& F = FieldDefs.GetFieldDef(i);
        if (!IsBlobStorageType(F.StorageType) || IsBitSet(i, CurrentRecord)) continue;
        const bool Shared = Have && !IsBitSet(i, Stored.Data()) &&
                            std::memcmp(Stored.Data() + F.MemoryOffset, CurrentRecord + F.MemoryOffset,
                                        std::size_t(F.DiskDataSize)) == 0;
        if (Shared) continue;
        try {
            T.FreeBlob(CurrentRecord, i);
        } catch (...) {
        }
    }
}

// Reports only locks held by other sessions; a non-disk table always reports false.
bool TKVRLocalCursor::IsRecordLocked() {
    TKVRLocalCursorAccess A(*this);
    CheckRecordBuffers(false);
    TakeBookmarkRecordID();
    TKVRDiskTableData* Disk = DiskTable();
    return Disk && Disk->IsRecordLockedByOther(Session->SessionID, RecordID);
}

// Unlike WriteRecord, this runs for work tables too and returns the constraint manager's answer.
bool TKVRLocalCursor::ValidateRecord(bool IsInsert) {
    TKVRTableData& T = Table(errCursorNotOpen);
    TKVRDatabaseLockGuard G(T.GetDatabase().GetLock());
    CheckRecordBuffers(false);
    return T.ConstraintManager->ValidateRecord(Session->SessionID, CurrentRecord, IsInsert ? nullptr : OldRecord,
                                               IsInsert, RecordID, false, true);
}

// ---- BLOB streams ------------------------------------------------------------------------------------------------

TKVRLocalBLOBStream* TKVRLocalCursor::OpenBlob(bool IsInsert, bool IsEdit, std::int32_t FieldNo, std::uint16_t OpenMode,
                                               bool IsBrowse) {
    (void)IsBrowse;
    TKVRLocalCursorAccess A(*this);
    // Non-shared tables open the stream directly. Shared disk tables hold a read lock for the
    // open, released on return, and a nullptr result means the lock or the record could not be
    // had.
    if (!SharedDisk()) return OpenStream(IsInsert, FieldNo, OpenMode);
    const platform::TSystemPolicy& P = platform::SystemPolicy();
    if (!LockTable(ltRead, P.OpenBlobReadLock.Tries, P.OpenBlobReadLock.DelayMs, true)) return nullptr;
    TKVRScopeExit Unlock([this] {
        try {
            UnlockTable(ltRead, false);
        } catch (...) {
        }
    });
    // Done only for the first stream that a browsing cursor opens.
    if (!IsInsert && !IsEdit && BlobStreams.empty() && CurrentRecord) {
        // A browsing cursor reads its record again, so that the BLOB references it follows are the ones
        // another process's commit may have changed.
        const TKVRSavedPosition Saved = SavePosition();
        TKVRTableData& T = *FTable;
        // The cached values are released before the re-read replaces the buffer's references.
        T.ReleaseRecordBuffer(CurrentRecord);
        TakeBookmarkRecordID();
        bool Found = false;
        try {
            Found = ReReadCurrent();
        } catch (...) {
            RestorePosition(Saved);
            throw;
        }
        // The position goes back, but the buffer keeps the freshly read record.
        RestorePosition(Saved);
        if (!Found) return nullptr;
    }
    return OpenStream(IsInsert, FieldNo, OpenMode);
}

// Opens a stream on the physical column behind projected FieldNo. Only one writable stream per
// column is allowed, while read streams may stack. The stream remembers its field's slot in the
// buffer so FreeReadValue can later tell whether the buffer still holds that record.
TKVRLocalBLOBStream* TKVRLocalCursor::OpenStream(bool IsInsert, std::int32_t FieldNo, std::uint16_t OpenMode) {
    TKVRTableData& T = Table(errOpenBlobNoList);
    if (FieldNo < 0 || FieldNo >= ProjectedFieldDefs.GetCount())
        throw EKVRException::Fmt(errOpenBlobFieldNo, InvalidFieldNo, {FieldNo, ProjectedFieldDefs.GetCount()});
    const std::int32_t Column = ProjectedFieldDefs.GetFieldDef(FieldNo).PhysicalFieldNo;
    if (Column < 0 || Column >= FieldDefs.GetCount())
        throw EKVRException::Fmt(errOpenBlobFieldNo, InvalidFieldNo, {Column, FieldDefs.GetCount()});
    if (OpenMode == bomWrite || OpenMode == bomReadWrite) {
        for (const auto& S : BlobStreams) {
            if (!S) throw EKVRException(errOpenBlobEmptySlot, NilPointer);
            if (S->FieldNo() == Column && S->Writable())
                throw EKVRException::Fmt(errBlobFieldAlreadyOpen, "BLOB field already opened. FieldNo = %d, FieldName = %s",
                                         {Column, FieldDefs.GetFieldDef(Column).GetName()});
        }
    }
    std::unique_ptr<TKVRLocalBLOBStream> S = T.OpenBlobStream(*this, IsInsert, Column, OpenMode);
    if (!S) return nullptr;
    if (CurrentRecord) {
        const TKVRFieldDef& F = FieldDefs.GetFieldDef(Column);
        S->RememberRecordSlot(CurrentRecord + F.MemoryOffset, F.MemoryDataSize);
    }
    BlobStreams.push_back(std::move(S));
    return BlobStreams.back().get();
}

// Closes every stream on the field, writing back the writable ones, while the cursor stands on the
// buffer's record. The index moves on only past streams left open, because CloseStream removes the
// slot.
void TKVRLocalCursor::CloseBlob(std::int32_t FieldNo) {
    TKVRLocalCursorAccess A(*this);
    TBookmarkPosition At(*this);
    if (FieldNo < 0 || FieldNo >= ProjectedFieldDefs.GetCount())
        throw EKVRException::Fmt(errCloseBlobFieldNo, InvalidFieldNo, {FieldNo, ProjectedFieldDefs.GetCount()});
    const std::int32_t Column = ProjectedFieldDefs.GetFieldDef(FieldNo).PhysicalFieldNo;
    for (std::size_t i = 0; i < BlobStreams.size();) {
        if (!BlobStreams[i]) throw EKVRException(errCloseBlobEmptySlot, NilPointer);
        if (BlobStreams[i]->FieldNo() == Column)
            CloseStream(i);
        else
            ++i;
    }
}

// With OnlyWritable set, read streams stay open. WriteRecord and Cancel pass true, and CloseTable
// passes false.
void TKVRLocalCursor::FreeBlobStreams(bool OnlyWritable) {
    // Without a table nothing can be written, so the streams are just dropped.
    if (!FTable) {
        for (std::size_t i = BlobStreams.size(); i-- > 0;) FreeStream(i);
        return;
    }
    TKVRLocalCursorAccess A(*this);
    TBookmarkPosition At(*this);
    for (std::size_t i = 0; i < BlobStreams.size();) {
        if (!BlobStreams[i]) throw EKVRException(errFreeBlobsEmptySlot, NilPointer);
        if (OnlyWritable && !BlobStreams[i]->Writable())
            ++i;
        else
            CloseStream(i);
    }
}

// Writes a writable stream into the current buffer, then frees a disk table's unchanged read
// value. The slot is removed whether or not this raises.
void TKVRLocalCursor::CloseStream(std::size_t Index) {
    TKVRLocalBLOBStream& S = *BlobStreams[Index];
    const std::int32_t Column = S.FieldNo();
    try {
        if (CurrentRecord && S.Writable()) FTable->WriteBlob(*this, Column, S);
        // An unchanged value read from a disk table is read from the file again next time.
        if (!S.Modified && DiskTable()) FreeReadValue(S);
    } catch (...) {
        FreeStream(Index);
        throw;
    }
    FreeStream(Index);
}

// Frees the cached value from the buffer when the buffer still holds the stream's record or no
// slot was remembered. Otherwise it frees from a scratch record that carries the remembered
// reference at the field's offset.
void TKVRLocalCursor::FreeReadValue(const TKVRLocalBLOBStream& S) {
    const std::int32_t Column = S.FieldNo();
    const std::int32_t Size = S.RecordSlotSize();
    const bool Remembered = Size > 0 && Column >= 0 && Column < FieldDefs.GetCount();
    const std::int32_t Offset = Remembered ? FieldDefs.GetFieldDef(Column).MemoryOffset : 0;
    if (!Remembered || (CurrentRecord && S.RecordSlotIs(CurrentRecord + Offset))) {
        if (CurrentRecord) FTable->FreeBlob(CurrentRecord, Column);
        return;
    }
    // Another record was read into the buffer since the stream opened: the value goes by the reference the
    // stream remembers, the buffer's own value stays.
    TKVRMemBlock Record(RecordBufferSize, true);
    std::memcpy(Record.Data() + Offset, S.RecordSlot(), std::size_t(Size));
    FTable->FreeBlob(Record.Data(), Column);
}

// Removes the slot first and then tells the owner. Owner is cleared before the callback, so the
// stream no longer points at it.
void TKVRLocalCursor::FreeStream(std::size_t Index) noexcept {
    std::unique_ptr<TKVRLocalBLOBStream> S = std::move(BlobStreams[Index]);
    BlobStreams.erase(BlobStreams.begin() + std::ptrdiff_t(Index));
    if (S && S->Owner) {
        IKVRBlobStreamOwner* Owner = S->Owner;
        S->Owner = nullptr;
        Owner->LocalStreamFreed(*S);
    }
}
