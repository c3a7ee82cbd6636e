/*
 * Implements a re-entrant per-database lock, the per-table object that owns the field, index,
 * constraint, record and page managers, and the database object that holds tables and connected
 * sessions. Table writes go through a TKVRPageOperation keyed by the cursor's session ID and
 * transaction flag. Index definitions and constraints are kept in step: an index whose constraint
 * cannot be made is dropped, and a constraint is removed only after its index drop succeeds.
 * Database-wide methods take the database lock through TKVRDatabaseLockGuard, and nested locking
 * by the owning thread only counts depth, so locking methods may call each other. A session
 * rollback forgets cached insert points, cancels page changes, then lets every table rebuild its
 * temporary indexes.
 */
#include "engine/storage/KVRBaseEngine.h"

#include <algorithm>
#include <exception>
#include <optional>

#include "engine/foundation/KVRExcept.h"
#include "engine/storage/KVRCursor.h"

// ---- TKVRDatabaseLock ----------------------------------------------------------------------------------------

bool TKVRDatabaseLock::OwnedHere() const {
    // A thread only ever finds its own ID here if it stored that ID itself, so a relaxed load is
    // enough to tell ownership by the calling thread.
    return FOwner.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

// Re-entrant: the owning thread only deepens the count, so Lock, Lock, Unlock leaves depth 1 with
// the mutex still held; any other thread blocks on the mutex and then records itself as owner at
// depth 1.
void TKVRDatabaseLock::Lock() {
    if (OwnedHere()) {
        ++FDepth;
        return;
    }
    FMutex.lock();
    FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    FDepth = 1;
}

// Same as Lock, except that a mutex held by another thread makes it return false at once instead
// of blocking; the owner always succeeds.
bool TKVRDatabaseLock::TryLock() {
    if (OwnedHere()) {
        ++FDepth;
        return true;
    }
    if (!FMutex.try_lock()) return false;
    FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    FDepth = 1;
    return true;
}

void TKVRDatabaseLock::Unlock() {
    if (!OwnedHere()) return;  // not held: nothing to release
    // The mutex is released only when the last nested Lock is matched: at depth 2 this leaves
    // depth 1 and returns.
    if (--FDepth > 0) return;
    // The owner is cleared before unlocking, so that no thread that takes the mutex next can see a
    // stale owner ID naming a thread that no longer holds it.
    FOwner.store(std::thread::id(), std::memory_order_relaxed);
    FMutex.unlock();
}

// Drops every nested level at once and returns how many there were, for Reacquire to restore:
// depth 3 returns 3 with the mutex free. A thread that does not own the lock gets 0, which
// Reacquire ignores.
std::int32_t TKVRDatabaseLock::ReleaseAll() {
    if (!OwnedHere()) return 0;
    const std::int32_t Depth = FDepth;
    FDepth = 0;
    FOwner.store(std::thread::id(), std::memory_order_relaxed);
    FMutex.unlock();
    return Depth;
}

// If the thread took the lock again in the meantime, the saved depth is added on top: held at
// depth 1, Reacquire(3) leaves depth 4.
void TKVRDatabaseLock::Reacquire(std::int32_t Depth) {
    if (Depth <= 0) return;
    if (OwnedHere()) {
        FDepth += Depth;
        return;
    }
    FMutex.lock();
    FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
    FDepth = Depth;
}

// Reports 0 for a lock owned by another thread or by none.
std::int32_t TKVRDatabaseLock::HeldByCurrentThread() const { return OwnedHere() ? FDepth : 0; }

// ---- TKVRTableData -------------------------------------------------------------------------------------------

TKVRTableData::TKVRTableData(TKVRDatabaseData& Database, std::string_view TableName)
    : TableName(TableName), FDatabase(Database) {}

// The record manager goes first (it may still reach the definitions), then the constraint, index and
// field managers: members are destroyed in reverse order of declaration.
TKVRTableData::~TKVRTableData() = default;

// A cursor with no session, or no cursor at all, acts as the system session.
std::int32_t TKVRTableData::SessionIDOf(const TKVRCursor* Cursor) {
    return Cursor && Cursor->Session ? Cursor->Session->SessionID : KVRSystemSessionID;
}

// Without a session there is no transaction, so such writes are applied at once.
bool TKVRTableData::InTransactionOf(const TKVRCursor* Cursor) {
    return Cursor && Cursor->Session && Cursor->Session->InTransaction;
}

// Every table of a database shares the database's one lock.
void TKVRTableData::Lock() { FDatabase.Lock(); }
void TKVRTableData::Unlock() { FDatabase.Unlock(); }

// Each definition gets a fresh ID from the database counter, overwriting whatever ID the copied
// definition carried.
void TKVRTableData::AssignObjectIDs(TKVRMetaObjectDefs& Defs) {
    for (std::int32_t i = 0; i < Defs.GetCount(); ++i) Defs.GetItem(i).ObjectID = FDatabase.GetNextObjectID();
}

// The manager is built and filled on the side and installed only at the end, so a throw in any
// step leaves the previous FieldManager in place.
void TKVRTableData::CreateFieldManager(const TKVRFieldDefs& FieldDefs) {
    auto Manager = std::make_unique<TKVRBaseFieldManager>(*this);
    Manager->FieldDefs.Assign(FieldDefs);
    AssignObjectIDs(Manager->FieldDefs);
    Manager->FieldDefs.RecalculateOffsets();
    Manager->ResetAutoincCounters();
    FieldManager = std::move(Manager);
}

void TKVRTableData::CreateIndexManager(const TKVRIndexDefs& IndexDefs) {
    auto Manager = std::make_unique<TKVRBaseIndexManager>(*this);
    Manager->AssignIndexDefs(IndexDefs);
    AssignObjectIDs(Manager->IndexDefs);
    IndexManager = std::move(Manager);
}

// Every constraint type is checked before anything is built: one unsupported type rejects the
// whole set and keeps the previous ConstraintManager.
void TKVRTableData::CreateConstraintManager(const TKVRConstraintDefs& ConstraintDefs) {
    for (std::int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
        const TKVRConstraintType Type = ConstraintDefs.GetConstraintDef(i).GetConstraintType();
        if (Type != ctPrimaryKey && Type != ctUnique && Type != ctNotNull && Type != ctCheck)
            throw EKVRException(errConstraintTypeNotImplemented, "Not implemented yet");
    }
    auto Manager = std::make_unique<TKVRBaseConstraintManager>(*this);
    Manager->ConstraintDefs.Assign(ConstraintDefs);
    AssignObjectIDs(Manager->ConstraintDefs);
    // Resolution and name generation run only after every definition carries this table's name.
    for (std::int32_t i = 0; i < Manager->ConstraintDefs.GetCount(); ++i)
        Manager->ConstraintDefs.GetConstraintDef(i).SetTableName(TableName);
    Manager->ResolveAllConstraints();
    Manager->GenerateConstraintNames();
    ConstraintManager = std::move(Manager);
}

// Throws instead of returning null, so callers such as GetRecordBufferSize and RenameField need no
// check of their own.
TKVRFieldDefs& TKVRTableData::GetFieldDefs() const {
    if (!FieldManager) throw EKVRException(errTableNoFieldManager, "Nil pointer occured");
    return FieldManager->FieldDefs;
}

// A null cursor writes as the system session outside any transaction.
TKVRPageOperation TKVRTableData::BeginWrite(TKVRCursor* Cursor) const {
    if (!PageManager) throw EKVRException(errTableNoPageManager, "Nil pointer occured");
    return TKVRPageOperation(*PageManager, SessionIDOf(Cursor), InTransactionOf(Cursor));
}

// Design mode accepts a table with no fields and returns the memory size of the empty definitions.
std::int32_t TKVRTableData::GetRecordBufferSize(bool DesignMode) const {
    const TKVRFieldDefs& Defs = GetFieldDefs();
    if (Defs.GetCount() == 0 && !DesignMode)
        throw EKVRException(errNoFieldsSpecified, "Error creating table - no fields were specified");
    return Defs.GetMemoryRecordSize();
}

// The first field offset is 0 when there are no fields; outside design mode an empty field list
// throws before the cursor is touched.
void TKVRTableData::InitCursorRecordSizes(TKVRCursor& Cursor) {
    const TKVRFieldDefs& Defs = GetFieldDefs();
    const std::int32_t D = GetRecordBufferSize(Cursor.DesignMode);
    Cursor.FirstFieldOffset = Defs.GetCount() > 0 ? Defs.GetFieldDef(0).MemoryOffset : 0;
    Cursor.SetRecordDataSize(D);
}

// Inside a transaction the table's pending changes are left in place for the end of the
// transaction.
void TKVRTableData::ApplyChanges(std::int32_t SessionID, bool InTransaction) {
    if (!InTransaction && PageManager) PageManager->ApplyChanges(SessionID);
}

void TKVRTableData::CancelChanges(std::int32_t SessionID, bool InTransaction) {
    // The tree pages a unique check saw may be among those discarded.
    if (IndexManager) IndexManager->ForgetInsertPoints();
    // As in ApplyChanges, changes made inside a transaction are not cancelled here.
    if (!InTransaction && PageManager) PageManager->CancelChanges(SessionID);
}

void TKVRTableData::DeleteTable(TKVRCursor* Cursor, bool OnClose) {
    (void)Cursor;
    // Any cursor registered by OpenTable blocks deletion unless the call comes from closing; the
    // caller's own cursor counts too.
    if (!OnClose && !FCursors.empty())
        throw EKVRException::Fmt(errDeleteTableOpen, "Cannot delete table '%s'. Table is open by another dataset",
                                 {TableName});
}

void TKVRTableData::EmptyTable(TKVRCursor* Cursor) {
    // The counters restart only once the keys are gone: a failed emptying keeps the records and so must
    // keep the counters too.
    EmptyAllIndexes(SessionIDOf(Cursor));
    if (FieldManager) FieldManager->ResetAutoincCounters();
}

void TKVRTableData::EmptyAllIndexes(std::int32_t SessionID) {
    // Without an index manager there is nothing to empty.
    if (IndexManager) IndexManager->EmptyAllIndexes(SessionID);
}

bool TKVRTableData::IndexExistsForFields(TKVRCursor* Cursor, const std::vector<std::string>& FieldNames,
                                         const std::vector<std::string>& DescList,
                                         const std::vector<std::string>& CaseList) {
    // Answers false when the table has no index manager.
    TKVRDatabaseLockGuard G(FDatabase.GetLock());
    return IndexManager && IndexManager->IndexDefs.HasIndexForFields(FieldNames, DescList, CaseList,
                                                                     SessionIDOf(Cursor), GetFieldDefs());
}

void TKVRTableData::FindOrCreateIndexForFields(TKVRCursor* Cursor, const std::vector<std::string>& FieldNames,
                                               const std::vector<std::string>& DescList,
                                               const std::vector<std::string>& CaseList, bool& Created,
                                               std::string& IndexName) {
    TKVRDatabaseLockGuard G(FDatabase.GetLock());
    if (!IndexManager) throw EKVRException(errFetchNoIndexManager, "Nil pointer occured");
    // A temporary index is built in the temporary store as one write of the cursor's session.
    std::optional<TKVRPageOperation> Op;
    // Without a temporary store no operation is opened and nothing is committed.
    if (IndexManager->TemporaryPageManager)
        Op.emplace(*IndexManager->TemporaryPageManager, SessionIDOf(Cursor), InTransactionOf(Cursor));
    // This runs before the try: if it throws, the exception leaves at once with the operation
    // uncommitted and nothing forgotten.
    const std::int32_t IndexID = IndexManager->FindOrCreateIndex(Cursor, FieldNames, DescList, CaseList, Created);
    try {
        if (Op) Op->Commit();
    } catch (...) {
        // The new tree's pages go back with the write: its definition, which names them, goes too.
        if (Created) ForgetNewIndex(IndexManager->IndexDefs.IndexOfID(IndexID));
        throw;
    }
    // The name is read by ID after the commit, since the definition's position may differ from any
    // seen earlier.
    IndexName = IndexManager->IndexDefs.FindByID(IndexID)->GetName();
}

void TKVRTableData::ForgetNewIndex(std::int32_t Position) noexcept {
    // A negative or out-of-range position, such as IndexOfID gives for an unknown ID, does
    // nothing.
    if (!IndexManager || Position < 0 || Position >= IndexManager->IndexDefs.GetCount()) return;
    const std::int32_t IndexID = IndexManager->IndexDefs.GetIndexDef(Position).ObjectID;
    try {
        // The index is closed before its definition is removed, then any constraint built on it
        // goes; any failure is swallowed, as the function is noexcept.
        IndexManager->CloseIndex(IndexID);
        IndexManager->IndexDefs.Delete(Position);
        if (ConstraintManager) ConstraintManager->RemoveIndexConstraint(IndexID);
    } catch (...) {
    }
}

bool TKVRTableData::IsDuplicateKey(std::int32_t SessionID, std::int32_t IndexID, const std::uint8_t* RecordBuffer,
                                   const std::uint8_t* OldRecordBuffer, bool IsInsert, const TKVRRecordID& RecordID) {
    (void)RecordID;
    // A table with no records can hold no duplicate, so the index is not consulted.
    if (!RecordManager || RecordManager->RecordCount == 0) return false;
    if (!IndexManager) throw EKVRException(errFetchNoIndexManager, "Nil pointer occured");
    TKVRIndex& Index = IndexManager->GetIndexByID(IndexID);
    if (IsInsert) return !Index.IsKeyUnique(SessionID, RecordBuffer);
    // An update compares with the record as it was, so that its own entry never counts as a duplicate.
    if (!OldRecordBuffer) throw EKVRException(errKeyUpkeepNoRecord, "Nil pointer occured");
    return !Index.CheckUniqueOnUpdate(SessionID, OldRecordBuffer, RecordBuffer);
}

const TKVRFieldDefs* TKVRTableData::GetIndexFieldDefs() const { return FieldManager ? &FieldManager->FieldDefs : nullptr; }

// Reads the record by its ID in current mode; false when there is no record manager or the read
// does not report OK.
bool TKVRTableData::ReadIndexRecord(std::int32_t SessionID, const TKVRRecordID& RecordID, std::uint8_t* Record) {
    if (!RecordManager) return false;
    TKVRNavigationRequest Request;
    Request.Mode = grmCurrent;
    Request.RecordID = RecordID;
    Request.RecordBuffer = Record;
    RecordManager->GetRecord(SessionID, Request);
    return Request.Result == grrOK;
}

void TKVRTableData::RenameTable(std::string_view NewName, TKVRCursor* Cursor) {
    (void)Cursor;
    // Any registered cursor blocks a rename; only the stored name changes here.
    if (!FCursors.empty())
        throw EKVRException::Fmt(errRenameTableOpen, "Cannot rename table '%s'. Table is open by another dataset",
                                 {TableName});
    TableName = std::string(NewName);
}

// No duplicate check: opening the same cursor twice registers it twice, and each CloseTable
// removes one entry.
void TKVRTableData::OpenTable(TKVRCursor& Cursor) { FCursors.push_back(&Cursor); }

void TKVRTableData::CloseTable(TKVRCursor& Cursor) {
    const auto It = std::find(FCursors.begin(), FCursors.end(), &Cursor);
    if (It != FCursors.end()) FCursors.erase(It);
}

void TKVRTableData::RenameField(std::string_view OldName, std::string_view NewName) {
    TKVRFieldDefs& Defs = GetFieldDefs();
    TKVRFieldDef* Field = Defs.FindFieldDef(OldName);
    // Both names are checked before anything changes, so a missing field or a taken name leaves
    // the table untouched.
    if (!Field) throw EKVRException::Fmt(errRenameFieldNotFound, "Field '%s' not found", {std::string(OldName)});
    if (Defs.FindFieldDef(NewName))
        throw EKVRException::Fmt(errRenameFieldExists, "Cannot rename field '%s'. Field '%s' already exists",
                                 {std::string(OldName), std::string(NewName)});
    // The old name is copied because SetName replaces the string the field's name refers to, and
    // indexes and constraints still need it.
    const std::string Old(Field->GetName());
    Field->SetName(NewName);  // raises for a name too long, before anything else changes
    if (IndexManager) IndexManager->RenameIndexColumns(Old, NewName);
    if (ConstraintManager) ConstraintManager->RenameFieldReferences(Old, NewName);
}

namespace {

// Puts a cursor back where it stood when the guard was made.
class TKeepPosition {
public:
    explicit TKeepPosition(TKVRCursor* Cursor) : FCursor(Cursor) {
        // A null cursor makes the guard do nothing.
        if (FCursor) FSaved = FCursor->SavePosition();
    }
    ~TKeepPosition() {
        if (FCursor) FCursor->RestorePosition(FSaved);
    }
    TKeepPosition(const TKeepPosition&) = delete;
    TKeepPosition& operator=(const TKeepPosition&) = delete;

private:
    TKVRCursor* FCursor;
    TKVRSavedPosition FSaved;
};

// Work tables in "TEMP" carry no constraints.
bool KeepsConstraints(const TKVRIndexDef& IndexDef, const TKVRCursor* Cursor) {
    // Either an index flagged temporary or a temporary cursor is enough to drop constraints.
    return !IndexDef.Temporary && !(Cursor && Cursor->Temporary);
}

}  // namespace

void TKVRTableData::AddIndex(const TKVRIndexDef& IndexDef, TKVRCursor* Cursor) {
    if (!IndexManager) throw EKVRException(errFetchNoIndexManager, "Nil pointer occured");
    // The cursor's position is put back whether the method returns or throws.
    const TKeepPosition Keep(Cursor);
    const std::int32_t IndexID = IndexManager->AddIndexDef(Cursor, IndexDef);
    // With no constraint manager, or for temporary work, the index is kept without a constraint.
    if (!ConstraintManager || !KeepsConstraints(IndexDef, Cursor)) return;
    try {
        ConstraintManager->AddConstraintFromIndex(*static_cast<TKVRIndexDef*>(IndexManager->IndexDefs.FindByID(IndexID)));
    } catch (...) {
        // An index whose constraint cannot be made is not kept either.
        try {
            // A failing drop is swallowed so that the constraint's own exception is the one
            // raised.
            IndexManager->DropIndex(SessionIDOf(Cursor), IndexID);
        } catch (...) {
        }
        throw;
    }
}

namespace {

// Whether Constraints hold one of Type over the same fields as IndexDef's columns (in any order).
bool HasKeyConstraint(const TKVRConstraintDefs& Constraints, TKVRConstraintType Type, const TKVRIndexDef& IndexDef,
                      const TKVRFieldDefs& Fields) {
    // Compares sorted field object IDs, so order does not matter: an index on (B, A) with IDs 7
    // and 3 gives {3, 7} and matches a constraint over fields 3 and 7. A column naming no field
    // means no match.
    std::vector<std::int32_t> Wanted;
    for (std::int32_t i = 0; i < IndexDef.GetColumnCount(); ++i) {
        const TKVRFieldDef* Field = Fields.FindFieldDef(IndexDef.GetColumn(i).GetFieldName());
        if (!Field) return false;
        Wanted.push_back(Field->ObjectID);
    }
    std::sort(Wanted.begin(), Wanted.end());
    std::vector<std::int32_t> Have;
    for (std::int32_t i = 0; i < Constraints.GetCount(); ++i) {
        const TKVRConstraintDef& C = Constraints.GetConstraintDef(i);
        if (C.GetConstraintType() != Type) continue;
        Have.clear();
        // The cast treats each constraint of the requested type as holding unique-style columns;
        // the only caller asks for primary-key or unique types.
        for (const TKVRConstraintColumn& Column : static_cast<const TKVRConstraintDefUnique&>(C).GetColumns())
            Have.push_back(Column.FieldID);
        std::sort(Have.begin(), Have.end());
        if (Have == Wanted) return true;
    }
    return false;
}

}  // namespace

// Adds a key constraint for each primary or unique index that lacks one; indexes already covered
// are skipped, so calling it again adds nothing.
void TKVRTableData::AddIndexConstraints(const TKVRCursor* Cursor) {
    if (!IndexManager || !ConstraintManager) return;
    const TKVRIndexDefs& Indexes = IndexManager->IndexDefs;
    for (std::int32_t i = 0; i < Indexes.GetCount(); ++i) {
        const TKVRIndexDef& Def = Indexes.GetIndexDef(i);
        // Primary takes precedence: an index flagged both primary and unique is matched against
        // primary-key constraints.
        if ((!Def.Primary && !Def.Unique) || !KeepsConstraints(Def, Cursor)) continue;
        if (HasKeyConstraint(ConstraintManager->ConstraintDefs, Def.Primary ? ctPrimaryKey : ctUnique, Def,
                             GetFieldDefs()))
            continue;
        ConstraintManager->AddConstraintFromIndex(Def);
    }
}

void TKVRTableData::DeleteIndex(std::int32_t IndexID, TKVRCursor* Cursor) {
    if (!IndexManager) throw EKVRException(errFetchNoIndexManager, "Nil pointer occured");
    // Whether a constraint goes is decided before the drop, while the definition can still be
    // found; a null cursor never removes a constraint.
    const auto* Def = static_cast<const TKVRIndexDef*>(IndexManager->IndexDefs.FindByID(IndexID));
    const bool HasConstraint = Cursor && Def && ConstraintManager && KeepsConstraints(*Def, Cursor);
    // The constraint goes only with its index: a drop that fails keeps both.
    IndexManager->DropIndex(SessionIDOf(Cursor), IndexID);
    if (HasConstraint) ConstraintManager->RemoveIndexConstraint(IndexID);
}

void TKVRTableData::DeleteAllIndexes(TKVRCursor* Cursor) {
    // Always deletes the first definition until none remain; a failing drop ends the loop with its
    // exception, leaving later indexes in place.
    while (IndexManager && IndexManager->IndexDefs.GetCount() > 0)
        DeleteIndex(IndexManager->IndexDefs.GetIndexDef(0).ObjectID, Cursor);
}

// Does nothing with the buffer.
void TKVRTableData::ReleaseRecordBuffer(std::uint8_t* RecordBuffer) { (void)RecordBuffer; }

void TKVRTableData::FetchRecord(std::int32_t SessionID, TKVRNavigationRequest& Request, TKVRIndexPositionCache* Cache) {
    if (!RecordManager) throw EKVRException(errFetchNoRecordManager, "Nil pointer occured");
    if (!IndexManager) throw EKVRException(errFetchNoIndexManager, "Nil pointer occured");
    if (!Request.RecordBuffer) throw EKVRException(errFetchNoRecordBuffer, "Nil pointer occured");
    // An empty table answers every move with its end, in index order as in storage order.
    if (Request.IndexID == -1 || Request.Mode == grmCurrent || RecordManager->RecordCount == 0) {
        RecordManager->GetRecord(SessionID, Request);
        return;
    }
    TKVRIndex* Index = &IndexManager->GetIndexByID(Request.IndexID);
    bool Gone = false;
    // At BOF or EOF there is no current record to reread, so the index moves from the end itself.
    if (!Request.BOF && !Request.EOF_) {
        // The index finds the position from the record's key: read it again first.
        TKVRNavigationRequest Current = Request;
        Current.Mode = grmCurrent;
        Current.BOF = 0;
        Current.EOF_ = 0;
        RecordManager->GetRecord(SessionID, Current);
        // A record that can no longer be read, such as one deleted since, makes the index look for
        // the nearest key instead.
        Gone = Current.Result != grrOK;
    }
    if (Gone)
        Index->GetNearestRecord(SessionID, Request, Cache, RecordManager->ChangeCounter);
    else
        Index->GetRecord(SessionID, Request, Cache, RecordManager->ChangeCounter);
}

// Does nothing; FreeRecordBlobs calls it once for each blob field.
void TKVRTableData::FreeBlob(std::uint8_t* RecordBuffer, std::int32_t FieldNo) {
    (void)RecordBuffer;
    (void)FieldNo;
}

void TKVRTableData::FreeRecordBlobs(std::uint8_t* RecordBuffer) {
    // Tables without blob fields skip the field scan.
    if (!FieldManager || !FieldManager->HasBlobFields()) return;
    const TKVRFieldDefs& Defs = GetFieldDefs();
    for (std::int32_t i = 0; i < Defs.GetCount(); ++i)
        if (IsBlobDataType(Defs.GetFieldDef(i).DataType)) FreeBlob(RecordBuffer, i);
}

std::int64_t TKVRTableData::GetLastAutoincValue(std::int32_t FieldNo, TKVRBaseSession* Session) {
    (void)FieldNo;
    (void)Session;
    // Always 0 whatever the field or session.
    return 0;
}

void TKVRTableData::AfterSessionRollback(std::int32_t SessionID) {
    // Temporary indexes are what a rollback can leave stale: the keys the session added to them are gone
    // with its pages.
    if (!IndexManager) return;
    for (TKVRCursor* Cursor : FCursors) {
        if (SessionIDOf(Cursor) != SessionID) continue;
        // A rebuild whose write fails takes its new trees back with its operation: every temporary index then
        // names the tree it named before, as stale as it was, for the next rollback to rebuild.
        struct TKept {
            // Each temporary index's tree root and change counter are saved before the rebuild so
            // that a failure can put them back.
            std::int32_t IndexID, RootPageNo, ChangeCounter;
        };
        std::vector<TKept> Kept;
        TKVRIndexDefs& Defs = IndexManager->IndexDefs;
        for (std::int32_t i = 0; i < Defs.GetCount(); ++i)
            if (const TKVRIndexDef& Def = Defs.GetIndexDef(i); Def.Temporary)
                Kept.push_back({Def.ObjectID, Def.RootPageNo, Def.ChangeCounter});
        try {
            // The rebuild is one write of the session in the temporary store (the rollback ended its
            // transaction).
            std::optional<TKVRPageOperation> Op;
            if (IndexManager->TemporaryPageManager) Op.emplace(*IndexManager->TemporaryPageManager, SessionID);
            bool Rebuilt;
            IndexManager->RefreshTemporaryIndexes(Cursor, Rebuilt);
            if (Op) Op->Commit();
        } catch (...) {
            for (const TKept& K : Kept) {
                // A definition gone since the snapshot is skipped, and one whose root and counter
                // are unchanged needs no reset.
                const std::int32_t Position = Defs.IndexOfID(K.IndexID);
                if (Position < 0) continue;
                TKVRIndexDef& Def = Defs.GetIndexDef(Position);
                if (Def.RootPageNo == K.RootPageNo && Def.ChangeCounter == K.ChangeCounter) continue;
                Def.RootPageNo = K.RootPageNo;
                Def.ChangeCounter = K.ChangeCounter;
                IndexManager->CloseIndex(K.IndexID);  // opened again on the definition at its next use
            }
            throw;
        }
        return;  // one refresh serves every cursor of the session: it rebuilds every stale index
    }
}

// ---- TKVRDatabaseData ----------------------------------------------------------------------------------------

TKVRDatabaseData::TKVRDatabaseData(std::string_view FileName) : FileName(FileName) {}

// Tables are destroyed with the database.
TKVRDatabaseData::~TKVRDatabaseData() { FreeAllTables(); }

void TKVRDatabaseData::FreeAllTables() noexcept {
    while (!FTables.empty()) FTables.pop_back();
}

void TKVRDatabaseData::ConnectSession(TKVRBaseSession& Session) {
    TKVRDatabaseLockGuard G(FLock);
    // A session already connected is not listed twice; its SessionID is reset to 0 on every
    // connect.
    if (std::find(FSessions.begin(), FSessions.end(), &Session) == FSessions.end()) FSessions.push_back(&Session);
    Session.SessionID = 0;
}

void TKVRDatabaseData::DisconnectSession(TKVRBaseSession& Session) {
    TKVRDatabaseLockGuard G(FLock);
    const auto It = std::find(FSessions.begin(), FSessions.end(), &Session);
    if (It != FSessions.end()) FSessions.erase(It);
    // What a unique check of the session kept is not for the next session its number is given to.
    for (const auto& Table : FTables)
        if (Table->IndexManager) Table->IndexManager->ForgetInsertPoints();
}

// Only reports whether the session list is empty; nothing is freed here.
bool TKVRDatabaseData::FreeIfNoSessions() {
    TKVRDatabaseLockGuard G(FLock);
    return FSessions.empty();
}

void TKVRDatabaseData::GetTableNames(std::vector<std::string>& List) {
    TKVRDatabaseLockGuard G(FLock);
    // Appends to List without clearing it first.
    for (const auto& Table : FTables) List.push_back(Table->TableName);
}

void TKVRDatabaseData::CreateDatabase() {}

TKVRTableData* TKVRDatabaseData::FindTableData(const TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(FLock);
    for (const auto& Table : FTables)
        if (SameObjectName(Table->TableName, Cursor.TableName)) return Table.get();
    return nullptr;
}

TKVRTableData& TKVRDatabaseData::GetTableData(TKVRCursor& Cursor) {
    // Finding and creating under one hold keeps two threads from both creating the same table;
    // FindTableData's own guard only nests.
    TKVRDatabaseLockGuard G(FLock);
    if (TKVRTableData* Table = FindTableData(Cursor)) return *Table;
    return CreateTableData(Cursor);
}

void TKVRDatabaseData::CommitSession(std::int32_t SessionID, bool Flush) {
    (void)Flush;
    TKVRDatabaseLockGuard G(FLock);
    if (PageManager) PageManager->ApplyChanges(SessionID);
}

void TKVRDatabaseData::RollbackSession(std::int32_t SessionID) {
    TKVRDatabaseLockGuard G(FLock);
    // No index may insert where a unique check found a place in pages the rollback takes back.
    for (const auto& Table : FTables)
        if (Table->IndexManager) Table->IndexManager->ForgetInsertPoints();
    if (PageManager) PageManager->CancelChanges(SessionID);
    // Every table gets its turn; the first failure is raised after the last.
    std::exception_ptr First;
    for (const auto& Table : FTables) {
        try {
            Table->AfterSessionRollback(SessionID);
        } catch (...) {
            if (!First) First = std::current_exception();
        }
    }
    // Tables after a failing one still run; only the first exception is raised.
    if (First) std::rethrow_exception(First);
}

void TKVRDatabaseData::FlushBuffers() {}

bool TKVRDatabaseData::TableExists(std::string_view TableName) {
    TKVRDatabaseLockGuard G(FLock);
    std::vector<std::string> Names;
    // GetTableNames locks again, which the re-entrant lock allows.
    GetTableNames(Names);
    return std::any_of(Names.begin(), Names.end(), [TableName](const std::string& N) { return SameObjectName(N, TableName); });
}

TKVRTableData& TKVRDatabaseData::AddTableData(std::unique_ptr<TKVRTableData> Table) {
    TKVRDatabaseLockGuard G(FLock);
    FTables.push_back(std::move(Table));
    // The reference stays valid while the table is in the list; FreeTableData ends it.
    return *FTables.back();
}

void TKVRDatabaseData::FreeTableData(TKVRTableData& Table) {
    TKVRDatabaseLockGuard G(FLock);
    const auto It = std::find_if(FTables.begin(), FTables.end(), [&Table](const auto& T) { return T.get() == &Table; });
    if (It == FTables.end()) return;
    // The table is moved out before the erase and destroyed on return, after it has left the list
    // but while the lock is still held.
    std::unique_ptr<TKVRTableData> Gone = std::move(*It);
    FTables.erase(It);
}
