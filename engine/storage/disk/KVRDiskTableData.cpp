#include <algorithm>
#include <cstring>
#include <optional>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRScopeExit.h"
#include "engine/foundation/KVRStream.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/KVRManagers.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "engine/storage/memory/KVRMemEngine.h"
#include "engine/storage/memory/KVRTempEngine.h"
#include "platform/SystemPolicy.h"

namespace {

// The database-tables byte lock for a scope.
class TDatabaseTablesLock {
public:
    explicit TDatabaseTablesLock(TKVRDiskDatabaseData& Database, bool Take = true) : FDatabase(Database) {
        if (!Take) return;
        FDatabase.LockDatabaseTables();
        FHeld = true;
    }
    ~TDatabaseTablesLock() {
        if (!FHeld) return;
        try {
            FDatabase.UnlockDatabaseTables();
        } catch (...) {
        }
    }
    TDatabaseTablesLock(const TDatabaseTablesLock&) = delete;
    TDatabaseTablesLock& operator=(const TDatabaseTablesLock&) = delete;

private:
    TKVRDiskDatabaseData& FDatabase;
    bool FHeld = false;
};


}  // namespace

// ---- read frame ---------------------------------------------------------------------------------------------

// The table's read lock and its place as the session's table in use, for one read of a shared file.
class TKVRDiskTableData::TReadFrame {
public:
    TReadFrame(TKVRDiskTableData& Table, std::int32_t SessionID) : FTable(Table), FSessionID(SessionID) {}
    ~TReadFrame() {
        if (FPushed) FTable.DiskPages().PagesCacheManager().PopTableInUse(FSessionID, FTable.FTableID);
        if (!FLocked) return;
        try {
            FTable.FLocks->UnlockTable(FSessionID, ltRead, true);
        } catch (...) {
        }
    }
    TReadFrame(const TReadFrame&) = delete;
    TReadFrame& operator=(const TReadFrame&) = delete;

    bool Enter() {
        const platform::TRetryBudget& Budget = platform::SystemPolicy().TableReadLock;
        if (!FTable.FLocks->LockTable(FSessionID, ltRead, Budget.Tries, Budget.DelayMs, true)) return false;
        FLocked = true;
        // A commit another process's death cut short may have changed the table's pages: it is rolled back
        // before any of them is read.
        if (!FTable.DiskPages().RollBackCutCommit()) return false;
        // The table is the session's current one before its state is read: inside another table's frame, its
        // state pages would otherwise be judged by that table's token.
        FTable.DiskPages().PagesCacheManager().PushTableInUse(FSessionID, FTable.FTableID);
        FPushed = true;
        FTable.LoadTableState(FSessionID);
        return true;
    }

private:
    TKVRDiskTableData& FTable;
    std::int32_t FSessionID;
    bool FLocked = false;
    bool FPushed = false;
};

// ---- definition changes --------------------------------------------------------------------------------------

// A change of the table's stored definitions in a shared file, made while this handle alone has the table
// open. Every handle keeps the definitions its first open loaded until its last cursor closes, so one that
// has the table open would go on using definitions the change replaces (index keys never written, a
// dropped index's pages written, the change overwritten by its next change). Taken in the order an open
// takes them: the database-tables lock, under which a first open loads the definitions and takes its open
// lock, so that none loads them between the change and its commit; then the table exclusively for the
// changing session, which another handle's open lock refuses (this handle's own cursors share the
// definitions and do not). The committed table state is loaded under them: other handles may have written
// the table before they closed it. Outside a shared file it does nothing.
class TKVRDiskTableData::TDefinitionChange {
public:
    TDefinitionChange(TKVRDiskTableData& Table, std::int32_t SessionID)
        : FTable(Table), FSessionID(SessionID), FTablesLock(Table.FDiskDatabase, Table.Shared()) {
        if (!Table.Shared()) return;
        const platform::TRetryBudget& Budget = platform::SystemPolicy().TableOpenLock;
        if (!Table.FLocks->LockTable(SessionID, ltExclusive, Budget.Tries, Budget.DelayMs, true))
            throw EKVRException::Fmt(errDiskOpenExclusiveLocked,
                                     "Cannot access table '%s' in exclusive mode. Table is open by another user",
                                     {Table.TableName});
        FLocked = true;
        try {
            Table.LoadTableState(SessionID);
        } catch (...) {
            Unlock();
            throw;
        }
    }
    ~TDefinitionChange() { Unlock(); }
    TDefinitionChange(const TDefinitionChange&) = delete;
    TDefinitionChange& operator=(const TDefinitionChange&) = delete;

    // Inside the change's page operation of SessionID: the change counts as a change of the table, so that
    // no handle trusts pages of the table it cached and stamped before (a dropped index's pages may serve a
    // new one).
    void CountChange(std::int32_t SessionID) {
        if (!FLocked) return;
        FCounted = true;
        FCounter = FTable.RecordManager->ChangeCounter;
        FTable.RecordManager->CountChange();
        FTable.SaveTableState(SessionID);
    }
    // After a change that failed: the counter as it was.
    void Uncount() noexcept {
        if (!FCounted) return;
        FCounted = false;
        FTable.RecordManager->ChangeCounter = FCounter;
        FTable.FLastChangeCounter = FCounter;
    }

private:
    void Unlock() noexcept {
        if (!FLocked) return;
        FLocked = false;
        try {
            if (FTable.FLocks) FTable.FLocks->UnlockTable(FSessionID, ltExclusive, true);
        } catch (...) {
        }
    }

    TKVRDiskTableData& FTable;
    std::int32_t FSessionID;
    TDatabaseTablesLock FTablesLock;
    bool FLocked = false;
    bool FCounted = false;
    std::int32_t FCounter = 0;
};

// ---- construction -------------------------------------------------------------------------------------------

TKVRDiskTableData::TKVRDiskTableData(TKVRDiskDatabaseData& Database, std::string_view TableName)
    : TKVRTableData(Database, TableName), FDiskDatabase(Database) {
    PageManager = Database.PageManager.get();
}

TKVRDiskTableData::~TKVRDiskTableData() {
    FreeManagers();
    FreeTableFileObjects();
}

TKVRDiskRecordManager* TKVRDiskTableData::DiskRecords() const {
    return static_cast<TKVRDiskRecordManager*>(RecordManager.get());
}

TKVRDiskPageManager& TKVRDiskTableData::DiskPages() const {
    if (!PageManager) throw EKVRException(errTableNoPageManager, "Nil pointer occured");
    return static_cast<TKVRDiskPageManager&>(*PageManager);
}

bool TKVRDiskTableData::Shared() const { return PageManager && PageManager->MultiUser() && FLocks; }

void TKVRDiskTableData::FreeManagers() noexcept {
    FBlobManager.reset();
    RecordManager.reset();
    ConstraintManager.reset();
    IndexManager.reset();
    FieldManager.reset();
    FTempIndexPages.reset();
}

void TKVRDiskTableData::CheckNotInTransaction(const TKVRCursor* Cursor, const char* Operation) const {
    // The pages a dropped or renamed table gives up may still be in the session's open transaction.
    if (InTransactionOf(Cursor))
        throw EKVRException::Fmt(errDiskTableInTransaction, "Cannot %s table '%s' inside a transaction",
                                 {std::string(Operation), TableName});
}

// ---- table files ----------------------------------------------------------------------------------------------

void TKVRDiskTableData::CreateTableFiles() {
    TKVRDiskPageManager& Pages = DiskPages();
    FLocks = std::make_unique<TKVRDiskTableLocks>(*FDiskDatabase.LockManager(), Pages, FTableID);
    FLocks->LocksFile().CreateFile(FDiskDatabase.MaxConnections);
    FMetadataFile = std::make_unique<TKVRInternalDBTransactedAccessFile>(Pages, ptTableMetaData);
    FMetadataFile->CreateFile(KVRSystemSessionID);
    FStateFile = std::make_unique<TKVRInternalDBTransactedAccessFile>(Pages, ptTableMostUpdated);
    FStateFile->CreateFile(KVRSystemSessionID);
}

void TKVRDiskTableData::DeleteTableFiles() {
    if (FLocks && FLocks->LocksFile().Opened()) FLocks->LocksFile().DeleteFile();
    if (FMetadataFile) FMetadataFile->DeleteFile(KVRSystemSessionID, FMetadataFile->StartPageNo());
    if (FStateFile) FStateFile->DeleteFile(KVRSystemSessionID, FStateFile->StartPageNo());
}

void TKVRDiskTableData::OpenTableFiles(std::int32_t MetadataStartPage, std::int32_t HeaderDataStartPage,
                                       std::int32_t LocksStartPage) {
    TKVRDiskPageManager& Pages = DiskPages();
    FLocks = std::make_unique<TKVRDiskTableLocks>(*FDiskDatabase.LockManager(), Pages, FTableID);
    FLocks->LocksFile().OpenFile(LocksStartPage);
    FMetadataFile = std::make_unique<TKVRInternalDBTransactedAccessFile>(Pages, ptTableMetaData);
    FMetadataFile->OpenFile(MetadataStartPage);
    FStateFile = std::make_unique<TKVRInternalDBTransactedAccessFile>(Pages, ptTableMostUpdated);
    FStateFile->OpenFile(HeaderDataStartPage);
}

void TKVRDiskTableData::FreeTableFileObjects() noexcept {
    FLocks.reset();
    FMetadataFile.reset();
    FStateFile.reset();
}

void TKVRDiskTableData::LoadMetadata(std::int32_t SessionID) {
    std::vector<std::uint8_t> Content;
    FMetadataFile->ReadContent(SessionID, true, Content);
    TKVRMemoryStream Stream;
    if (!Content.empty()) WriteBufferToStream(Content.data(), static_cast<std::int32_t>(Content.size()), Stream, 1);
    Stream.SetPosition(0);
    FieldManager->LoadFromStream(Stream);
    IndexManager->LoadFromStream(Stream);
    ConstraintManager->LoadFromStream(Stream);
    DiskRecords()->LoadFromStream(Stream);
    FBlobManager->LoadFromStream(Stream);
}

void TKVRDiskTableData::SaveMetadata(std::int32_t SessionID) {
    TKVRMemoryStream Stream;
    FieldManager->SaveToStream(Stream);
    IndexManager->SaveToStream(Stream);
    ConstraintManager->SaveToStream(Stream);
    DiskRecords()->SaveToStream(Stream);
    FBlobManager->SaveToStream(Stream);
    FMetadataFile->WriteFile(SessionID, Stream.Memory(), MetadataCompressionLevel, cmpZLIB,
                             static_cast<std::int32_t>(Stream.GetSize()));
}

void TKVRDiskTableData::SaveTableState(std::int32_t SessionID) {
    const std::int32_t Size = FieldManager->AutoincValuesSize() + TKVRDiskRecordManager::HeaderSize;
    TKVRMemBlock Buffer(Size, true);
    std::int32_t Offset = 0;
    FieldManager->SaveAutoincValues(Buffer.Data(), Size, Offset);
    DiskRecords()->SaveHeader(Buffer.Data(), Size, Offset);
    FStateFile->WriteFile(SessionID, Buffer.Data(), 0, cmpNone, Size);
    FLastChangeCounter = RecordManager->ChangeCounter;
}

void TKVRDiskTableData::LoadTableState(std::int32_t SessionID) {
    if (!FStateFile) throw EKVRException(errDiskNoStateFile, "Pointer is nil");
    TKVRDiskTablePagesCacheManager& Cache = DiskPages().PagesCacheManager();
    // Within a lock period whose counter is recorded, the state's pages are as they were validated.
    const bool Recorded = Cache.IsChangeCounterRecorded(SessionID, FTableID);
    std::int32_t StoredSize = 0;
    std::int32_t UncompressedSize = 0;
    std::uint8_t Compression = 0;
    bool JustRead = false;
    FStateFile->GetSize(SessionID, StoredSize, !Recorded, JustRead, Compression, UncompressedSize);
    std::vector<std::uint8_t> Content;
    FStateFile->ReadContent(SessionID, JustRead, Content);
    const std::int32_t Size = static_cast<std::int32_t>(Content.size());
    const std::int32_t FieldCount = GetFieldDefs().GetCount();
    if (Size < 4 || static_cast<std::int32_t>(LoadLE32(Content.data())) != FieldCount ||
        Size < FieldManager->AutoincValuesSize() + TKVRDiskRecordManager::HeaderSize)
        throw EKVRException(errDiskTableStateInvalid, "Invalid table header data");
    std::int32_t Offset = 0;
    FieldManager->LoadAutoincValues(Content.data(), Size, Offset);
    DiskRecords()->LoadHeader(Content.data(), Size, Offset);
    FLastChangeCounter = RecordManager->ChangeCounter;
    // Only a committed counter may vouch for cached pages: one the session's own changes made would be met
    // again by another process's commit after a rollback.
    const TKVRSessionPageSet* Set = PageManager->FindSession(SessionID);
    if (!Set || Set->Empty()) Cache.SetChangeCounter(SessionID, FTableID, RecordManager->ChangeCounter);
}

void TKVRDiskTableData::ResetStateFile(std::int32_t SessionID) { FStateFile->ResetFile(SessionID); }

std::int32_t TKVRDiskTableData::GetDiskRecordSize() const {
    const TKVRFieldDefs& Defs = GetFieldDefs();
    if (Defs.GetCount() == 0)
        throw EKVRException(errDiskRecordSizeNoFields, "Error creating table - no fields were specified");
    return Defs.GetDiskRecordSize();
}

void TKVRDiskTableData::RepairRecordPageIndex(std::int32_t SessionID) {
    if (GetDiskRecordSize() >= PageManager->PageDataSize())
        throw EKVRException::Fmt(errDiskRepairLargeTable, "Cannot repair page index for large table. Table name: \"%s\"",
                                 {TableName});
    DiskRecords()->RebuildRecordPageIndex(SessionID);
}

void TKVRDiskTableData::LoadStateOrRepair(TKVRCursor& Cursor) {
    const std::int32_t SessionID = SessionIDOf(&Cursor);
    try {
        LoadTableState(SessionID);
        DiskRecords()->CheckRecordCount(SessionID);
        return;
    } catch (const EKVRException&) {
    }
    TKVRPageOperation Op(*PageManager, SessionID);
    RepairRecordPageIndex(SessionID);
    SaveMetadata(SessionID);
    ResetStateFile(SessionID);
    SaveTableState(SessionID);
    Op.Commit();
}

bool TKVRDiskTableData::FreeIfNoCursors() {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!GetCursors().empty()) return false;
    GetDatabase().FreeTableData(*this);  // this object is gone from here on
    return true;
}

void TKVRDiskTableData::DiscardRecordBlobs(std::uint8_t* RecordBuffer) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!FBlobManager || !FieldManager || !FieldManager->HasBlobFields()) return;
    const TKVRFieldDefs& Defs = GetFieldDefs();
    for (std::int32_t i = 0; i < Defs.GetCount(); ++i)
        if (IsBlobStorageType(Defs.GetFieldDef(i).StorageType)) FBlobManager->FreeCachedBlob(RecordBuffer, i, true);
}

// ---- locks -----------------------------------------------------------------------------------------------------

bool TKVRDiskTableData::LockTable(std::int32_t SessionID, TKVRTableLockType LockType, std::int32_t Tries,
                                  std::int32_t Delay, bool IgnoreHeldType2) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    return !FLocks || FLocks->LockTable(SessionID, LockType, Tries, Delay, IgnoreHeldType2);
}

bool TKVRDiskTableData::UnlockTable(std::int32_t SessionID, TKVRTableLockType LockType, bool IgnoreMissing) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    return !FLocks || FLocks->UnlockTable(SessionID, LockType, IgnoreMissing);
}

bool TKVRDiskTableData::LockRecord(std::int32_t SessionID, const TKVRRecordID& RecordID, std::int32_t Tries,
                                   std::int32_t Delay) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    return !FLocks || FLocks->LockRecord(SessionID, RecordID, Tries, Delay);
}

bool TKVRDiskTableData::UnlockRecord(std::int32_t SessionID, const TKVRRecordID& RecordID) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    return !FLocks || FLocks->UnlockRecord(SessionID, RecordID);
}

bool TKVRDiskTableData::IsRecordLockedByOther(std::int32_t SessionID, const TKVRRecordID& RecordID) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    return FLocks && FLocks->IsRecordLockedByOther(SessionID, RecordID);
}

// ---- batches ---------------------------------------------------------------------------------------------------

void TKVRDiskTableData::BeginBatch(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (Cursor.InBatch) return;
    TKVRDiskPageManager& Pages = DiskPages();
    // Nobody else writes this file: its byte lock is held across the batch (it nests with every commit's and
    // allocation's). A shared file's other writers must not wait for a whole batch.
    if (!Pages.MultiUser() && !FDiskDatabase.ReadOnly) {
        if (!RetryCall(platform::SystemPolicy().DatabaseLock, [&Pages] { return Pages.LockDatabase(); }))
            throw EKVRException(errCommitDatabaseLocked, "Database is locked");
        FBatches.push_back(&Cursor);
    }
    Cursor.InBatch = 1;
}

void TKVRDiskTableData::LeaveBatch(TKVRCursor& Cursor) noexcept {
    Cursor.InBatch = 0;
    const auto Batch = std::find(FBatches.begin(), FBatches.end(), &Cursor);
    if (Batch == FBatches.end()) return;
    FBatches.erase(Batch);
    if (PageManager) DiskPages().UnlockDatabase();
}

void TKVRDiskTableData::EndBatch(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!Cursor.InBatch) return;
    // The batch ends whether its commit succeeds or not.
    TKVRScopeExit Leave([this, &Cursor] { LeaveBatch(Cursor); });
    const bool InTransaction = InTransactionOf(&Cursor);
    try {
        ApplyChanges(SessionIDOf(&Cursor), InTransaction);
    } catch (...) {
        // A commit that failed part-way leaves the batch's changes in the session, where the next commit
        // would write them: they go as an aborted batch's do. The commit's failure is what is reported.
        if (!InTransaction) {
            try {
                GetDatabase().RollbackSession(SessionIDOf(&Cursor));
            } catch (...) {
            }
        }
        throw;
    }
}

void TKVRDiskTableData::AbortBatch(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!Cursor.InBatch) return;
    TKVRScopeExit Leave([this, &Cursor] { LeaveBatch(Cursor); });
    if (InTransactionOf(&Cursor)) return;
    // The session's changes go as a rollback's do: every open table takes its committed state back and the
    // session's cursors forget what they stamped meanwhile.
    GetDatabase().RollbackSession(SessionIDOf(&Cursor));
}

// ---- managers ----------------------------------------------------------------------------------------------------

void TKVRDiskTableData::CreateRecordManager() {
    RecordManager.reset();
    auto Manager = std::make_unique<TKVRDiskRecordManager>(DiskPages(), FTableID, GetFieldDefs());
    Manager->SetRecordLayout(GetRecordBufferSize(), GetDiskRecordSize(), GetFieldDefs().GetCount());
    RecordManager = std::move(Manager);
}

void TKVRDiskTableData::CreateFieldManager(const TKVRFieldDefs& FieldDefs) {
    FieldManager.reset();
    TKVRTableData::CreateFieldManager(FieldDefs);
}

void TKVRDiskTableData::CreateIndexManager(const TKVRIndexDefs& IndexDefs) {
    IndexManager.reset();
    // Temporary indexes of an encrypted file stay in memory: their keys are the file's plain data.
    FTempIndexPages = std::make_unique<TKVRTemporaryPageManager>(NoTempFiles || DiskPages().IsEncrypted());
    TKVRTableData::CreateIndexManager(IndexDefs);
    IndexManager->TemporaryPageManager = FTempIndexPages.get();
}

void TKVRDiskTableData::CreateConstraintManager(const TKVRConstraintDefs& ConstraintDefs) {
    for (std::int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
        const TKVRConstraintType Type = ConstraintDefs.GetConstraintDef(i).GetConstraintType();
        if (Type != ctPrimaryKey && Type != ctUnique && Type != ctNotNull && Type != ctCheck)
            throw EKVRException(errDiskConstraintType, "Not implemented yet");
    }
    ConstraintManager.reset();
    TKVRTableData::CreateConstraintManager(ConstraintDefs);
}

void TKVRDiskTableData::CreateManagersForOpen() {
    FreeManagers();
    TKVRFieldDefs NoFields;
    TKVRIndexDefs NoIndexes;
    TKVRConstraintDefs NoConstraints;
    FieldManager = std::make_unique<TKVRBaseFieldManager>(*this);
    FTempIndexPages = std::make_unique<TKVRTemporaryPageManager>(NoTempFiles || DiskPages().IsEncrypted());
    IndexManager = std::make_unique<TKVRBaseIndexManager>(*this);
    IndexManager->TemporaryPageManager = FTempIndexPages.get();
    ConstraintManager = std::make_unique<TKVRBaseConstraintManager>(*this);
    RecordManager = std::make_unique<TKVRDiskRecordManager>(DiskPages(), FTableID, FieldManager->FieldDefs);
    FBlobManager = std::make_unique<TKVRDiskBlobManager>(DiskPages(), *DiskRecords(), FieldManager->FieldDefs);
}

void TKVRDiskTableData::ApplyChanges(std::int32_t SessionID, bool InTransaction) {
    TKVRTableData::ApplyChanges(SessionID, InTransaction);
    if (FTempIndexPages) FTempIndexPages->ApplyChanges(SessionID);
}

void TKVRDiskTableData::CancelChanges(std::int32_t SessionID, bool InTransaction) {
    TKVRTableData::CancelChanges(SessionID, InTransaction);
    if (FTempIndexPages) FTempIndexPages->CancelChanges(SessionID);
}

void TKVRDiskTableData::InvalidateTemporaryIndexes() noexcept {
    if (!IndexManager) return;
    const std::int32_t Counter = RecordManager ? RecordManager->ChangeCounter : 0;
    for (std::int32_t i = 0; i < IndexManager->IndexDefs.GetCount(); ++i) {
        TKVRIndexDef& Def = IndexManager->IndexDefs.GetIndexDef(i);
        if (Def.Temporary) Def.ChangeCounter = static_cast<std::int32_t>(~static_cast<std::uint32_t>(Counter));
    }
}

TKVRDiskTableData::TCounters TKVRDiskTableData::SaveCounters(bool WithAutoinc) const {
    TCounters Counters{RecordManager->RecordCount, RecordManager->ChangeCounter, {}};
    if (WithAutoinc) Counters.Autoinc = FieldManager->AutoincCounters;
    return Counters;
}

void TKVRDiskTableData::RestoreCounters(TCounters& Counters) noexcept {
    RecordManager->RecordCount = Counters.RecordCount;
    RecordManager->ChangeCounter = Counters.ChangeCounter;
    if (!Counters.Autoinc.empty()) FieldManager->AutoincCounters.swap(Counters.Autoinc);
    // A temporary index may hold keys of the change; it is rebuilt at its next use.
    InvalidateTemporaryIndexes();
}

TKVRPageOperation TKVRDiskTableData::BeginRecordWrite(TKVRCursor& Cursor) const {
    return TKVRPageOperation(*PageManager, SessionIDOf(&Cursor), InTransactionOf(&Cursor) || Cursor.InBatch);
}

void TKVRDiskTableData::RefreshTemporaryIndexes(TKVRCursor& Cursor) {
    if (!IndexManager || !FTempIndexPages) return;
    // Every read asks: without a stale temporary index it costs no write operation.
    const std::int32_t Counter = RecordManager ? RecordManager->ChangeCounter : 0;
    const TKVRIndexDefs& Defs = IndexManager->IndexDefs;
    bool Stale = false;
    for (std::int32_t i = 0; i < Defs.GetCount() && !Stale; ++i)
        Stale = Defs.GetIndexDef(i).Temporary && Defs.GetIndexDef(i).ChangeCounter != Counter;
    if (!Stale) return;
    TKVRPageOperation Op(*FTempIndexPages, SessionIDOf(&Cursor));
    bool Rebuilt = false;
    IndexManager->RefreshTemporaryIndexes(&Cursor, Rebuilt);
    Op.Commit();
}

// ---- creating, dropping, emptying, renaming ---------------------------------------------------------------------

void TKVRDiskTableData::CreateTable(TKVRCursor& Cursor, const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                                    const TKVRConstraintDefs& ConstraintDefs) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (FieldDefs.GetCount() == 0)
        throw EKVRException(errDiskCreateNoFields, "Error creating table - no fields were specified");
    PageManager = FDiskDatabase.PageManager.get();
    TableName = Cursor.TableName;
    NoTempFiles = Cursor.NoTempFiles;
    FTableID = FDiskDatabase.GetNextObjectID();
    TDatabaseTablesLock TablesLock(FDiskDatabase);
    try {
        TKVRPageOperation Op(*PageManager, KVRSystemSessionID);
        CreateTableFiles();
        CreateFieldManager(FieldDefs);
        CreateIndexManager(IndexDefs);
        CreateConstraintManager(ConstraintDefs);
        AddIndexConstraints(&Cursor);
        CreateRecordManager();
        FBlobManager = std::make_unique<TKVRDiskBlobManager>(DiskPages(), *DiskRecords(), GetFieldDefs());
        SaveTableState(KVRSystemSessionID);
        DiskRecords()->CreateStorage();
        if (FieldManager->HasBlobFields()) FBlobManager->CreateStorage();
        {
            // The trees of the new indexes are built in the engine's session with the rest.
            TKVRPageOperation IndexOp(*FTempIndexPages, KVRSystemSessionID);
            IndexManager->CreateAllIndexes(nullptr);
            IndexOp.Commit();
        }
        SaveMetadata(KVRSystemSessionID);
        FDiskDatabase.AddTableToList(FTableID, TableName, FLocks->LocksFile().GetStartPageNo(),
                                     FStateFile->StartPageNo(), FMetadataFile->StartPageNo());
        Op.Commit();
    } catch (...) {
        // The page operation gave every page back; the objects that named them go too.
        FreeManagers();
        FreeTableFileObjects();
        try {
            if (FDiskDatabase.TableList()) FDiskDatabase.TableList()->LoadTableList();
        } catch (...) {
        }
        throw;
    }
    FreeManagers();
    FreeTableFileObjects();
}

void TKVRDiskTableData::DetachCursor(TKVRCursor& Cursor) noexcept {
    // A batch ends with its cursor: the database byte lock it held goes (its changes wait in the session's set
    // for the session's next commit or rollback).
    LeaveBatch(Cursor);
    TKVRTableData::CloseTable(Cursor);
    const auto& Cursors = GetCursors();
    FOpenedExclusive = std::any_of(Cursors.begin(), Cursors.end(), [](const TKVRCursor* C) { return C->Exclusive != 0; });
    if (!Cursors.empty()) return;
    FreeManagers();
    FreeTableFileObjects();
}

void TKVRDiskTableData::OpenTable(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    PageManager = FDiskDatabase.PageManager.get();
    // While the table is dropped or renamed only the cursor doing it opens it (it holds the database-tables
    // lock already); another thread's cursor would be left in an object about to be freed.
    const bool ByDropper = FDroppingCursor == &Cursor;
    if (FDroppingCursor && !ByDropper)
        throw EKVRException::Fmt(errDiskOpenTableLocked, "Cannot open table '%s'. Table is locked", {TableName});
    TDatabaseTablesLock TablesLock(FDiskDatabase, !ByDropper);
    const bool First = GetCursors().empty();
    if (!First && Cursor.Exclusive && !FOpenedExclusive)
        throw EKVRException::Fmt(errDiskOpenExclusiveCursors,
                                 "Cannot access table '%s' in exclusive mode. Table is open by another cursors", {TableName});
    const std::int32_t SessionID = SessionIDOf(&Cursor);
    if (First) {
        try {
            NoTempFiles = Cursor.NoTempFiles;
            RepairMode = Cursor.RepairMode;
            std::int32_t MetadataStartPage = -1, HeaderDataStartPage = -1, LocksStartPage = -1;
            FDiskDatabase.GetTableFiles(TableName, FTableID, MetadataStartPage, HeaderDataStartPage, LocksStartPage);
            OpenTableFiles(MetadataStartPage, HeaderDataStartPage, LocksStartPage);
            CreateManagersForOpen();
            LoadMetadata(SessionID);
            DiskRecords()->SetRecordLayout(GetRecordBufferSize(), GetDiskRecordSize(), GetFieldDefs().GetCount());
            if (Cursor.RepairMode)
                LoadStateOrRepair(Cursor);
            else
                LoadTableState(SessionID);
            FOpenedExclusive = Cursor.Exclusive != 0;
        } catch (...) {
            FreeManagers();
            FreeTableFileObjects();
            throw;
        }
    }
    TKVRTableData::OpenTable(Cursor);
    const platform::TRetryBudget& Budget = platform::SystemPolicy().TableOpenLock;
    bool Locked = false;
    try {
        Locked = FLocks->LockTable(SessionID, Cursor.Exclusive ? ltExclusive : ltShared, Budget.Tries, Budget.DelayMs, true);
    } catch (...) {
        DetachCursor(Cursor);
        throw;
    }
    if (!Locked) {
        // The cursor never had the table: it leaves the list it was added to.
        DetachCursor(Cursor);
        if (Cursor.Exclusive)
            throw EKVRException::Fmt(errDiskOpenExclusiveLocked,
                                     "Cannot access table '%s' in exclusive mode. Table is open by another user", {TableName});
        throw EKVRException::Fmt(errDiskOpenTableLocked, "Cannot open table '%s'. Table is locked", {TableName});
    }
    Cursor.TableLocked = 1;
}

void TKVRDiskTableData::CloseTable(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    const auto& Cursors = GetCursors();
    if (std::find(Cursors.begin(), Cursors.end(), &Cursor) == Cursors.end()) return;
    // The cursor leaves the table even when its lock cannot be released; the failure is raised after.
    TKVRScopeExit Detach([this, &Cursor] { DetachCursor(Cursor); });
    if (FLocks && Cursor.TableLocked) {
        Cursor.TableLocked = 0;
        if (!FLocks->UnlockTable(SessionIDOf(&Cursor), Cursor.Exclusive ? ltExclusive : ltShared, false))
            throw EKVRException(errTableUnlockByte, "Cannot unlock table");
    }
}

void TKVRDiskTableData::DeleteTable(TKVRCursor* Cursor, bool OnClose) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!Cursor) throw EKVRException(errTableNoPageManager, "Nil pointer occured");
    CheckNotInTransaction(Cursor, "delete");
    if (OnClose) {
        CloseTable(*Cursor);
        if (!GetCursors().empty()) return;  // another cursor still uses the table
    }
    TKVRTableData::DeleteTable(Cursor, OnClose);
    TDatabaseTablesLock TablesLock(FDiskDatabase);
    std::exception_ptr Failure;
    {
        // The cursor's mode and the flag are put back while this object still exists: a drop that
        // succeeds frees it below.
        FDroppingCursor = Cursor;
        const std::uint8_t SavedExclusive = Cursor->Exclusive;
        TKVRScopeExit Restore([this, Cursor, SavedExclusive] {
            FDroppingCursor = nullptr;
            Cursor->Exclusive = SavedExclusive;
        });
        Cursor->Exclusive = 1;
        // Exclusive: another process that has the table open stops the drop (20208).
        OpenTable(*Cursor);
        // The storage goes in one operation: a failure leaves none of it gone, and the table still leaves
        // the list (its pages are left to a repair).
        try {
            TKVRPageOperation Op(*PageManager, KVRSystemSessionID, true);
            DeleteAllIndexes(nullptr);
            FBlobManager->DropStorage(KVRSystemSessionID);
            DiskRecords()->DropStorage(KVRSystemSessionID);
            Op.Commit();
        } catch (...) {
            Failure = std::current_exception();
        }
        try {
            TKVRPageOperation Op(*PageManager, KVRSystemSessionID);
            // The cursor's exclusive lock goes while its locks file is still open; the database-tables lock
            // keeps every other open out until the drop is committed.
            if (Cursor->TableLocked) {
                Cursor->TableLocked = 0;
                FLocks->UnlockTable(SessionIDOf(Cursor), ltExclusive, false);
            }
            if (!Failure) DeleteTableFiles();
            CloseTable(*Cursor);
            FDiskDatabase.DeleteTableFromList(TableName);
            Op.Commit();
        } catch (...) {
            if (!Failure) Failure = std::current_exception();
            // Nothing of the drop is committed: the storage changes kept for the commit go too.
            DetachCursor(*Cursor);
            try {
                PageManager->CancelChanges(KVRSystemSessionID);
            } catch (...) {
            }
            try {
                if (FDiskDatabase.TableList()) FDiskDatabase.TableList()->LoadTableList();
            } catch (...) {
            }
        }
    }
    if (Failure) std::rethrow_exception(Failure);
    GetDatabase().FreeTableData(*this);  // this object is gone from here on
}

void TKVRDiskTableData::EmptyTable(TKVRCursor* Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!Cursor) throw EKVRException(errTableNoPageManager, "Nil pointer occured");
    const std::uint8_t SavedExclusive = Cursor->Exclusive;
    Cursor->Exclusive = 1;
    TKVRScopeExit Restore([Cursor, SavedExclusive] { Cursor->Exclusive = SavedExclusive; });
    OpenTable(*Cursor);
    TKVRScopeExit Close([this, Cursor] {
        try {
            CloseTable(*Cursor);
        } catch (...) {
        }
    });
    const std::int32_t SessionID = SessionIDOf(Cursor);
    const bool InTransaction = InTransactionOf(Cursor);
    // The emptying waits in the transaction; until its commit no other process may write the table, or the
    // commit would free pages that hold their rows.
    if (InTransaction && Shared()) {
        const platform::TRetryBudget& Budget = platform::SystemPolicy().TableOpenLock;
        if (!FLocks->LockTable(SessionID, ltTransactionEdit, Budget.Tries, Budget.DelayMs, false))
            throw EKVRException::Fmt(errDiskEmptyTableLocked, "Cannot empty table '%s' in a transaction. Table is locked",
                                     {TableName});
    }
    TCounters Before = SaveCounters(true);
    try {
        TKVRPageOperation Op(*PageManager, SessionID, InTransaction);
        TKVRPageOperation TempOp(*FTempIndexPages, SessionID);
        TKVRTableData::EmptyTable(Cursor);
        FBlobManager->FreeAllBlobs(SessionID);
        RecordManager->Empty(SessionID);
        SaveTableState(SessionID);
        // The temporary store first: once the file's commit is made, nothing may fail the change any more.
        TempOp.Commit();
        Op.Commit();
    } catch (...) {
        RestoreCounters(Before);
        throw;
    }
}

void TKVRDiskTableData::RenameTable(std::string_view NewName, TKVRCursor* Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    CheckNotInTransaction(Cursor, "rename");
    if (!Cursor) throw EKVRException(errTableNoPageManager, "Nil pointer occured");
    if (!GetCursors().empty())
        throw EKVRException::Fmt(errRenameTableOpen, "Cannot rename table '%s'. Table is open by another dataset",
                                 {TableName});
    TDatabaseTablesLock TablesLock(FDiskDatabase);
    const std::uint8_t SavedExclusive = Cursor->Exclusive;
    FDroppingCursor = Cursor;
    Cursor->Exclusive = 1;
    {
        TKVRScopeExit Restore([this, Cursor, SavedExclusive] {
            FDroppingCursor = nullptr;
            Cursor->Exclusive = SavedExclusive;
        });
        // Opened and closed at once: the name changes only while no other cursor or process has the table.
        OpenTable(*Cursor);
        CloseTable(*Cursor);
        TKVRPageOperation Op(*PageManager, KVRSystemSessionID);
        FDiskDatabase.RenameTableInList(TableName, NewName);
        Op.Commit();
    }
    GetDatabase().FreeTableData(*this);  // this object is gone from here on
}

// ---- definitions ---------------------------------------------------------------------------------------------------

void TKVRDiskTableData::RenameField(std::string_view OldName, std::string_view NewName) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    // The rename names no cursor: the table is held for the session of one of this handle's cursors on it
    // (every cursor of the handle shares the definitions; without one the table is not open here).
    const auto& Cursors = GetCursors();
    TDefinitionChange Change(*this, Cursors.empty() ? KVRSystemSessionID : SessionIDOf(Cursors.front()));
    TKVRFieldDefs Fields;
    Fields.Assign(GetFieldDefs());
    TKVRIndexDefs Indexes;
    Indexes.Assign(IndexManager->IndexDefs);
    TKVRConstraintDefs Constraints;
    Constraints.Assign(ConstraintManager->ConstraintDefs);
    try {
        TKVRPageOperation Op(*PageManager, KVRSystemSessionID);
        TKVRTableData::RenameField(OldName, NewName);
        SaveMetadata(KVRSystemSessionID);
        Change.CountChange(KVRSystemSessionID);
        Op.Commit();
    } catch (...) {
        // The stored definitions are as they were: so are the ones in memory.
        Change.Uncount();
        GetFieldDefs().Assign(Fields);
        GetFieldDefs().RecalculateOffsets();
        IndexManager->IndexDefs.Assign(Indexes);
        ConstraintManager->ConstraintDefs.Assign(Constraints);
        throw;
    }
}

void TKVRDiskTableData::AddIndex(const TKVRIndexDef& IndexDef, TKVRCursor* Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!IndexManager) throw EKVRException(errFetchNoIndexManager, "Nil pointer occured");
    // A rollback brings the stored definitions back, not the ones in memory: stored indexes change outside
    // transactions only.
    if (!IndexDef.Temporary) CheckNotInTransaction(Cursor, "add an index to");
    const std::int32_t SessionID = SessionIDOf(Cursor);
    // A temporary index lives in this process only.
    std::optional<TDefinitionChange> Change;
    if (!IndexDef.Temporary) Change.emplace(*this, SessionID);
    const std::int32_t Position = IndexManager->IndexDefs.GetCount();
    TKVRPageOperation Op(*PageManager, SessionID, InTransactionOf(Cursor));
    TKVRPageOperation TempOp(*FTempIndexPages, SessionID);
    TKVRTableData::AddIndex(IndexDef, Cursor);
    try {
        if (Change) {
            SaveMetadata(SessionID);
            Change->CountChange(SessionID);
        }
        // The temporary store first: once the file's commit is made, nothing may fail the change any more.
        TempOp.Commit();
        Op.Commit();
    } catch (...) {
        if (Change) Change->Uncount();
        ForgetNewIndex(Position);
        throw;
    }
}

void TKVRDiskTableData::DeleteIndex(std::int32_t IndexID, TKVRCursor* Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!IndexManager) throw EKVRException(errFetchNoIndexManager, "Nil pointer occured");
    const auto* Def = static_cast<const TKVRIndexDef*>(IndexManager->IndexDefs.FindByID(IndexID));
    const bool Temporary = Def && Def->Temporary;
    if (!Temporary) CheckNotInTransaction(Cursor, "drop an index of");
    const std::int32_t SessionID = SessionIDOf(Cursor);
    std::unique_ptr<TKVRIndexDef> Kept;
    std::int32_t Position = -1;
    TKVRConstraintDefs Constraints;
    if (Def && !Temporary) {
        Kept = std::make_unique<TKVRIndexDef>();
        Kept->Assign(*Def);
        Position = IndexManager->IndexDefs.IndexOfID(IndexID);
        if (ConstraintManager) Constraints.Assign(ConstraintManager->ConstraintDefs);
    }
    // Without a cursor the table is being dropped, held exclusively already.
    std::optional<TDefinitionChange> Change;
    if (Cursor && Def && !Temporary) Change.emplace(*this, SessionID);
    TKVRPageOperation Op(*PageManager, SessionID, InTransactionOf(Cursor));
    TKVRPageOperation TempOp(*FTempIndexPages, SessionID);
    TKVRTableData::DeleteIndex(IndexID, Cursor);
    try {
        if (Cursor && !Temporary) SaveMetadata(SessionID);
        if (Change) Change->CountChange(SessionID);
        // The temporary store first: once the file's commit is made, nothing may fail the change any more.
        TempOp.Commit();
        Op.Commit();
    } catch (...) {
        if (Change) Change->Uncount();
        // The tree's pages come back with the operation: its definition (and constraint) comes back too.
        if (Kept && IndexManager->IndexDefs.FindByID(IndexID) == nullptr) {
            IndexManager->IndexDefs.Insert(std::min(Position, IndexManager->IndexDefs.GetCount()), std::move(Kept));
            if (ConstraintManager) ConstraintManager->ConstraintDefs.Assign(Constraints);
        }
        throw;
    }
}

// ---- record numbers ------------------------------------------------------------------------------------------------

std::int64_t TKVRDiskTableData::GetRecordNumberLimit(std::int32_t SessionID) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    TKVRDiskRecordManager* Records = DiskRecords();
    if (!Records) return 1;
    TKVRKeyPath Path;
    if (Records->RecordPageIndex().RootPageNo() == -1 || !Records->RecordPageIndex().Last(SessionID, Path)) return 1;
    const std::int64_t Highest = Records->RecordPageIndex().GetKey(SessionID, Path);
    return (Highest + 1) * Records->RecordsPerPage();
}

std::int64_t TKVRDiskTableData::RecordIDToNumber(const TKVRRecordID& RecordID) {
    const std::int64_t R = DiskRecords() ? DiskRecords()->RecordsPerPage() : 0;
    return std::int64_t{RecordID.PageNo} * R + RecordID.SlotNo;
}

void TKVRDiskTableData::NumberToRecordID(TKVRRecordID& RecordID, std::int64_t Number) {
    const std::int64_t R = DiskRecords() ? std::max(DiskRecords()->RecordsPerPage(), 1) : 1;
    RecordID.PageNo = static_cast<std::int32_t>(Number / R);
    RecordID.SlotNo = static_cast<std::uint16_t>(Number % R);
}

// ---- reads ----------------------------------------------------------------------------------------------------------

template <typename F>
bool TKVRDiskTableData::InReadFrame(TKVRCursor& Cursor, bool TemporaryStep, F&& Read) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!Shared()) {
        // The change counters keep the temporary indexes current; only one a failed change left stale is rebuilt.
        if (TemporaryStep) RefreshTemporaryIndexes(Cursor);
        Read();
        return true;
    }
    const std::int32_t SessionID = SessionIDOf(&Cursor);
    TReadFrame Frame(*this, SessionID);
    if (!Frame.Enter()) return false;
    if (TemporaryStep) RefreshTemporaryIndexes(Cursor);
    Read();
    return true;
}

template <typename F>
void TKVRDiskTableData::ReadOrRaise(TKVRCursor& Cursor, bool TemporaryStep, std::int32_t Code, F&& Read) {
    if (!InReadFrame(Cursor, TemporaryStep, static_cast<F&&>(Read))) throw EKVRException(Code, "Table is locked");
}

TKVRGetRecordResult TKVRDiskTableData::GetRecord(TKVRCursor& Cursor, TKVRGetRecordMode Mode) {
    TKVRGetRecordResult Result = grrFailed;
    if (!InReadFrame(Cursor, true, [&] { Result = TKVRTableData::GetRecord(Cursor, Mode); })) return grrFailed;
    return Result;
}

bool TKVRDiskTableData::LocateRecord(TKVRCursor& Cursor, IKVRCursorExpression* SearchExpression) {
    bool Found = false;
    ReadOrRaise(Cursor, true, errDiskLocateLocked,
                [&] { Found = TKVRTableData::LocateRecord(Cursor, SearchExpression); });
    return Found;
}

bool TKVRDiskTableData::FindKey(TKVRCursor& Cursor, TKVRScanOperator ScanOperator) {
    bool Found = false;
    ReadOrRaise(Cursor, true, errDiskFindKeyLocked, [&] { Found = TKVRTableData::FindKey(Cursor, ScanOperator); });
    return Found;
}

void TKVRDiskTableData::SetRecNo(TKVRCursor& Cursor, std::int64_t RecNo) {
    ReadOrRaise(Cursor, true, errDiskSetRecNoLocked, [&] { TKVRTableData::SetRecNo(Cursor, RecNo); });
}

std::int64_t TKVRDiskTableData::GetRecNo(TKVRCursor& Cursor) {
    std::int64_t RecNo = -1;
    ReadOrRaise(Cursor, true, errDiskGetRecNoLocked, [&] { RecNo = TKVRTableData::GetRecNo(Cursor); });
    return RecNo;
}

void TKVRDiskTableData::InternalSetRecNo(TKVRCursor& Cursor, std::int64_t RecNo) {
    ReadOrRaise(Cursor, false, errDiskInternalSetRecNoLocked, [&] {
        if (!RecordManager) throw EKVRException(errFetchNoRecordManager, "Nil pointer occured");
        if (RecNo < 1 || RecNo > RecordManager->RecordCount) return;
        DiskRecords()->RecordIDByRecNo(SessionIDOf(&Cursor), RecNo, Cursor.RecordID);
    });
}

std::int64_t TKVRDiskTableData::InternalGetRecNo(TKVRCursor& Cursor) {
    std::int64_t RecNo = -1;
    ReadOrRaise(Cursor, false, errDiskInternalGetRecNoLocked, [&] {
        if (!RecordManager) throw EKVRException(errFetchNoRecordManager, "Nil pointer occured");
        RecNo = DiskRecords()->RecNoOfRecordID(SessionIDOf(&Cursor), Cursor.RecordID);
    });
    return RecNo;
}

std::int64_t TKVRDiskTableData::GetRecordCount(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errFetchNoRecordManager, "Nil pointer occured");
    if (!Shared()) return RecordManager->RecordCount;
    TReadFrame Frame(*this, SessionIDOf(&Cursor));
    if (!Frame.Enter()) throw EKVRException(errDiskRecordCountLocked, "Table is locked");
    return RecordManager->RecordCount;
}

std::int64_t TKVRDiskTableData::GetLastAutoincValue(std::int32_t FieldNo, TKVRBaseSession* Session) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!FieldManager) throw EKVRException(errTableNoFieldManager, "Nil pointer occured");
    return FieldManager->GetLastAutoincValue(Session, FieldNo);
}

// ---- BLOBs ---------------------------------------------------------------------------------------------------------

void TKVRDiskTableData::ReleaseRecordBuffer(std::uint8_t* RecordBuffer) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (FBlobManager) FreeRecordBlobs(RecordBuffer);
}

void TKVRDiskTableData::WriteBlob(TKVRCursor& Cursor, std::int32_t FieldNo, TKVRLocalBLOBStream& Stream) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!FBlobManager || !Cursor.CurrentRecord) throw EKVRException(errDiskInsertNoBuffer, "Nil pointer occured");
    FBlobManager->SetBlobFromStream(Cursor.CurrentRecord, FieldNo, Stream);
}

void TKVRDiskTableData::FreeBlob(std::uint8_t* RecordBuffer, std::int32_t FieldNo) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (FBlobManager) FBlobManager->FreeCachedBlob(RecordBuffer, FieldNo, false);
}

std::unique_ptr<TKVRLocalBLOBStream> TKVRDiskTableData::OpenBlobStream(TKVRCursor& Cursor, bool, std::int32_t FieldNo,
                                                                       std::uint16_t OpenMode) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    const TKVRFieldDef& Field = GetFieldDefs().GetFieldDef(FieldNo);
    if (Field.BlobBlockSize == 0) throw EKVRException(errDiskBlobBlockSizeZero, "Stream block size = 0 is not allowed");
    // The stored bytes of an encrypted file never go to a temporary file in the clear.
    auto Base = std::make_unique<TKVRTemporaryStream>(NoTempFiles || DiskPages().IsEncrypted());
    TKVRCompressedBLOBDescriptor D;
    D.BlockSize = Field.BlobBlockSize;
    D.CompressionAlgorithm = Field.BlobCompressionAlgorithm;
    D.CompressionMode = Field.BlobCompressionMode;
    const bool New = OpenMode == bomWrite || !Cursor.CurrentRecord || IsBitSet(FieldNo, Cursor.CurrentRecord);
    if (New) {
        // A new value is written into the block a value before it left, not into fresh memory.
        TKVRMemBlock Spare = FBlobManager->TakeSpareBuffer();
        if (Spare && Base->MemoryStream()) {
            Base->MemoryStream()->Adopt(Spare.Data(), 0);
            (void)Spare.Detach();
        }
    } else {
        try {
            std::int64_t BlockCount = 0;
            std::int64_t UncompressedSize = 0;
            FBlobManager->ReadBlobToStream(SessionIDOf(&Cursor), Cursor.CurrentRecord, *Base, BlockCount,
                                           UncompressedSize, FieldNo);
            Base->SetPosition(0);
            if (UncompressedSize < 0 || BlockCount < 0 || BlockCount > INT32_MAX)
                throw EKVRException(errDiskBlobSizeInvalid, "Invalid blob field size");
            D.BlockCount = static_cast<std::int32_t>(BlockCount);
            D.UncompressedSize = UncompressedSize;
        } catch (...) {
            FBlobManager->FreeCachedBlob(Cursor.CurrentRecord, FieldNo, true);
            throw;
        }
    }
    auto Compressed = std::make_unique<TKVRCompressedBLOBStream>(*Base, false, New, D);
    return std::make_unique<TKVRLocalBLOBStream>(std::move(Base), std::move(Compressed), &Cursor, OpenMode, FieldNo);
}

void TKVRDiskTableData::ReadBlobData(TKVRCursor& Cursor, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                                     TKVRBlobDataHeader& Header, std::uint8_t*& Data) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    const std::uint8_t* Stored = nullptr;
    FBlobManager->GetBlobData(SessionIDOf(&Cursor), RecordBuffer, Stored, Header, FieldNo);
    Data = const_cast<std::uint8_t*>(Stored);
}

void TKVRDiskTableData::WriteBlobData(TKVRCursor&, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                                      const TKVRBlobDataHeader& Header, const std::uint8_t* Data) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    FBlobManager->SetBlobData(RecordBuffer, Data, Header, FieldNo);
}

void TKVRDiskTableData::FreeBlobData(TKVRCursor&, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                                     const TKVRBlobDataHeader&, std::uint8_t*& Data) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (FBlobManager) FBlobManager->FreeCachedBlob(RecordBuffer, FieldNo, false);
    Data = nullptr;
}

void TKVRDiskTableData::SaveBlobs(std::int32_t SessionID, std::uint8_t* RecordBuffer, std::vector<TSavedBlob>& Saved) {
    if (!FieldManager->HasBlobFields()) return;
    const TKVRFieldDefs& Defs = GetFieldDefs();
    for (std::int32_t i = 0; i < Defs.GetCount(); ++i) {
        if (!IsBlobStorageType(Defs.GetFieldDef(i).StorageType)) continue;
        TKVRCachedBlob* Cached = nullptr;
        TKVRDiskBlobSlot Slot;
        FBlobManager->GetBlobRef(RecordBuffer, i, Cached, Slot);
        if (Cached == nullptr || !Cached->Modified) continue;
        Saved.push_back({i, Slot, Cached});
        TKVRDiskBlobSlot Old = Slot;
        if (Old.HasValue()) FBlobManager->DeleteBlob(SessionID, Old);
        TKVRDiskBlobSlot Written;
        if (Cached->UncompressedSize > 0) FBlobManager->WriteBlob(SessionID, *Cached, Written);
        FBlobManager->SetBlobSlot(RecordBuffer, i, Written);
        Cached->Modified = false;
    }
}

void TKVRDiskTableData::ForgetSavedBlobs(std::uint8_t* RecordBuffer, const std::vector<TSavedBlob>& Saved) noexcept {
    for (const TSavedBlob& S : Saved) {
        try {
            FBlobManager->FreeCachedBlob(RecordBuffer, S.FieldNo, true);
        } catch (...) {
        }
    }
}

void TKVRDiskTableData::RestoreSavedBlobs(std::uint8_t* RecordBuffer, const std::vector<TSavedBlob>& Saved) noexcept {
    for (const TSavedBlob& S : Saved) {
        try {
            FBlobManager->SetBlobSlot(RecordBuffer, S.FieldNo, S.OldSlot);
        } catch (...) {
        }
        S.Cached->Modified = true;
    }
}

// ---- record writes --------------------------------------------------------------------------------------------------

bool TKVRDiskTableData::InsertRecord(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errDiskInsertNoManager, "Nil pointer occured");
    if (!Cursor.CurrentRecord) throw EKVRException(errDiskInsertNoBuffer, "Nil pointer occured");
    const std::int32_t SessionID = SessionIDOf(&Cursor);
    // The counters a shared file's insert raises are the committed ones, as for an update or a delete.
    if (Shared()) LoadTableState(SessionID);
    RefreshTemporaryIndexes(Cursor);
    TCounters Before = SaveCounters(true);
    const TKVRRecordID OldID = Cursor.RecordID;
    std::vector<TSavedBlob> Saved;
    try {
        // The record's autoincrement values count as handed out: the counters stored with it never fall
        // below them, even when a reload of the state since their assignment brought older counters.
        FieldManager->ApplyAutoincValues(Cursor.Session, Cursor.CurrentRecord);
        TKVRPageOperation Op = BeginRecordWrite(Cursor);
        TKVRPageOperation TempOp(*FTempIndexPages, SessionID);
        SaveBlobs(SessionID, Cursor.CurrentRecord, Saved);
        TKVRRecordID RecordID;
        if (!RecordManager->InsertRecord(SessionID, Cursor.CurrentRecord, RecordID)) {
            // A record page whose header contradicts the table is the file's damage, not this record's
            // refusal: the caller learns why.
            const TKVRDiskRecordManager& Records = *DiskRecords();
            if (Records.LastErrorCode == errPageInvalidType || Records.LastErrorCode == errRecordMapForeignPage)
                throw EKVRException(Records.LastErrorCode, Records.LastError);
            RestoreSavedBlobs(Cursor.CurrentRecord, Saved);
            RestoreCounters(Before);
            return false;
        }
        Cursor.RecordID = RecordID;
        IndexManager->InsertRecordKeys(Cursor);
        SaveTableState(SessionID);
        // The temporary store first: once the file's commit is made, nothing may fail the change any more.
        TempOp.Commit();
        Op.Commit();
    } catch (...) {
        RestoreCounters(Before);
        Cursor.RecordID = OldID;
        RestoreSavedBlobs(Cursor.CurrentRecord, Saved);
        throw;
    }
    ForgetSavedBlobs(Cursor.CurrentRecord, Saved);
    KVRNoteInsertedRecord(*this, Cursor);
    Cursor.BOF = 0;
    Cursor.EOF_ = 0;
    return true;
}

bool TKVRDiskTableData::UpdateRecord(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errDiskUpdateNoManager, "Nil pointer occured");
    if (!Cursor.CurrentRecord) throw EKVRException(errDiskUpdateNoBuffer, "Nil pointer occured");
    const std::int32_t SessionID = SessionIDOf(&Cursor);
    if (Shared()) LoadTableState(SessionID);
    RefreshTemporaryIndexes(Cursor);
    TCounters Before = SaveCounters(false);
    std::vector<TSavedBlob> Saved;
    try {
        TKVRPageOperation Op = BeginRecordWrite(Cursor);
        TKVRPageOperation TempOp(*FTempIndexPages, SessionID);
        IndexManager->UpdateRecordKeys(Cursor, true);
        SaveBlobs(SessionID, Cursor.CurrentRecord, Saved);
        if (!RecordManager->UpdateRecord(SessionID, Cursor.CurrentRecord, Cursor.RecordID)) {
            RestoreSavedBlobs(Cursor.CurrentRecord, Saved);
            RestoreCounters(Before);
            return false;
        }
        IndexManager->UpdateRecordKeys(Cursor, false);
        SaveTableState(SessionID);
        // The temporary store first: once the file's commit is made, nothing may fail the change any more.
        TempOp.Commit();
        Op.Commit();
    } catch (...) {
        RestoreCounters(Before);
        RestoreSavedBlobs(Cursor.CurrentRecord, Saved);
        throw;
    }
    ForgetSavedBlobs(Cursor.CurrentRecord, Saved);
    KVRNoteInsertedRecord(*this, Cursor);
    return true;
}

bool TKVRDiskTableData::DeleteRecord(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errDiskDeleteNoManager, "Nil pointer occured");
    if (!Cursor.CurrentRecord) throw EKVRException(errKeyUpkeepNoRecord, "Nil pointer occured");
    const std::int32_t SessionID = SessionIDOf(&Cursor);
    if (Shared()) LoadTableState(SessionID);
    RefreshTemporaryIndexes(Cursor);
    const TKVRRecordID RecordID = Cursor.RecordID;

    // Where the cursor goes: the record after this one in its order, else the one before. Found with a
    // scratch buffer; the cursor's position and buffer are put back afterwards.
    const std::int32_t BufferSize = Cursor.RecordBufferSize > 0 ? Cursor.RecordBufferSize : RecordManager->RecordSize;
    const std::int32_t ScratchSize = std::max(BufferSize, RecordManager->RecordSize + TKVRCursor::RecordTrailerSize);
    TKVRMemBlock Scratch(ScratchSize, true);
    TKVRMemBlock Found(ScratchSize, true);
    TKVRGetRecordResult Where = grrBOF;
    TKVRSavedPosition Next;
    {
        std::uint8_t* Own = Cursor.CurrentRecord;
        const TKVRSavedPosition Saved = Cursor.SavePosition();
        TKVRScopeExit PutBack([&Cursor, Own, Saved] {
            Cursor.CurrentRecord = Own;
            Cursor.RestorePosition(Saved);
        });
        for (const TKVRGetRecordMode Mode : {grmNext, grmPrior}) {
            std::memset(Scratch.Data(), 0, std::size_t(ScratchSize));
            Cursor.CurrentRecord = Scratch.Data();
            Cursor.RestorePosition(Saved);
            const TKVRGetRecordResult R = GetRecord(Cursor, Mode);
            if (R == grrOK && Cursor.RecordID != RecordID) {
                Where = grrOK;
                Next = Cursor.SavePosition();
                std::memcpy(Found.Data(), Scratch.Data(), std::size_t(BufferSize));
                // The neighbour's BLOB values stay with the copy the cursor takes over.
                break;
            }
            if (FBlobManager) FreeRecordBlobs(Scratch.Data());
        }
    }

    TKVRRecordBitmap* Bitmap = Cursor.RecordBitmap.get();
    const bool BitmapCurrent = Bitmap && Bitmap->Active && !Bitmap->IsStale();
    TCounters Before = SaveCounters(false);
    // The cursor's cached values go first, an edit's modified ones too; the stored values go by the record
    // as stored.
    DiscardRecordBlobs(Cursor.CurrentRecord);
    try {
        TKVRPageOperation Op = BeginRecordWrite(Cursor);
        TKVRPageOperation TempOp(*FTempIndexPages, SessionID);
        TKVRNavigationRequest Current;
        Current.Mode = grmCurrent;
        Current.RecordID = RecordID;
        Current.RecordBuffer = Cursor.CurrentRecord;
        RecordManager->GetRecord(SessionID, Current);
        if (Current.Result != grrOK) {
            if (Where == grrOK) FreeRecordBlobs(Found.Data());
            return false;
        }
        IndexManager->DeleteRecordKeys(Cursor);
        FBlobManager->DeleteRecordBlobs(SessionID, Cursor.CurrentRecord);
        if (!RecordManager->DeleteRecord(SessionID, RecordID)) {
            RestoreCounters(Before);
            if (Where == grrOK) FreeRecordBlobs(Found.Data());
            return false;
        }
        SaveTableState(SessionID);
        // The temporary store first: once the file's commit is made, nothing may fail the change any more.
        TempOp.Commit();
        Op.Commit();
    } catch (...) {
        RestoreCounters(Before);
        if (Where == grrOK) FreeRecordBlobs(Found.Data());
        throw;
    }
    if (Bitmap && Bitmap->Active) {
        Bitmap->ExcludeRecord(RecordID);
        if (BitmapCurrent && Bitmap->ChangeCounter == Before.ChangeCounter && !Cursor.HasDistinctKeyFields())
            Bitmap->ChangeCounter = RecordManager->ChangeCounter;
    }
    if (Where == grrOK) {
        Cursor.RestorePosition(Next);
        std::memcpy(Cursor.CurrentRecord, Found.Data(), std::size_t(BufferSize));
    } else {
        Cursor.BOF = 1;
        Cursor.EOF_ = 0;
    }
    return true;
}

// ---- rollback -------------------------------------------------------------------------------------------------------

void TKVRDiskTableData::AfterSessionRollback(std::int32_t SessionID) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager || !FStateFile) return;
    LoadTableState(SessionID);
    // What the session's cursors stamped with counters of the rolled-back transaction would match the
    // counters the table reaches again.
    for (TKVRCursor* Cursor : GetCursors()) {
        if (SessionIDOf(Cursor) != SessionID) continue;
        Cursor->ResetFilterBitmap();
        Cursor->PositionCache.FirstPosition = -1;
        Cursor->PositionCache.SecondPosition = -1;
    }
    InvalidateTemporaryIndexes();
    if (FTempIndexPages) FTempIndexPages->CancelChanges(SessionID);
    TKVRTableData::AfterSessionRollback(SessionID);
    if (FTempIndexPages) FTempIndexPages->ApplyChanges(SessionID);
}
