#pragma once
// The disk engine's table and database objects: tables kept in a database file.
//
//   TKVRDiskDatabaseData  one object per database file (and session name, for shared files) of the process:
//                         creates files, opens the file for its first session and closes it after its last,
//                         hands out SessionIDs, owns the page manager, the system files and the table-lock
//                         manager, and commits and rolls back sessions
//   TKVRDiskTableData     one object per table some cursor of the process uses: the table's three internal
//                         files, its record manager, BLOB manager, indexes and a page store of its own for
//                         temporary indexes
//
// A table's internal files (their first pages are in the table's entry of the table list):
//   metadata      transacted, page type 8, stored zlib-compressed at level 1: the field definitions, the
//                 stored index definitions and the constraint definitions (the managers' stream forms, see
//                 KVRBase.h), then the record map's root and the BLOB map's root (i32 each, -1 for none)
//   table state   transacted, page type 9, stored plain, 12 + 8n bytes little-endian for n fields:
//                   offset   size  field
//                      0      4    n, the number of fields
//                      4     8n    the last autoincrement value of each field (i64)
//                   4 + 8n    4    ChangeCounter (i32)
//                   8 + 8n    4    RecordCount, its low 32 bits
//   locks         direct, page type 7: the table and record lock bytes (KVRTableLocks.h)
//
// Writes. Every change of a table runs as one page operation of its session (KVRPage.h): outside a
// transaction and a batch it is committed at its end; inside one it stays in the session's change set. A
// change that fails part-way is undone whole: its pages by the operation, the counters and the BLOB values
// of the cursor's record by the table, so the record can be posted again. Work without a cursor (creating,
// dropping and renaming tables, definition changes) runs in the engine's session -2 and is committed at
// once, inside the database-tables byte lock where other processes could see it half done.
//
// Reads. In a shared file every read runs in a read frame: the table's read lock, its state reloaded (so
// the read sees other processes' commits), the table made the session's table in use of the pages-cache
// manager, so that cached pages validated under the same table and change counter are used without a look
// at the file (KVRDiskTablePagesCache.h). A counter is recorded for a period only when it is committed
// state: a session with uncommitted changes compares every cached page with the file.
//
// Definitions. A handle loads a table's definitions when its first cursor opens the table and keeps them
// until its last cursor closes it. In a shared file the stored definitions therefore change only while no
// other handle has the table open: under the database-tables lock and the table's exclusive lock, refused
// with 20208 as an exclusive open is. Such a change counts as a change of the table.
//
// Change counters only grow: emptying a table counts as one more change. A rollback brings the stored
// counter back, so what a session's cursors stamped during the transaction (filter bitmaps, index positions)
// is dropped by the rollback.
//
// Locking: every operation takes the database object's lock (reentrant), which is every table object's lock
// too; the lock waits between processes release it while they sleep (KVRTableLocks.h).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRSecurity.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/disk/KVRDiskBlobs.h"
#include "engine/storage/disk/KVRDiskPageManager.h"
#include "engine/storage/disk/KVRInternalFiles.h"
#include "engine/storage/disk/KVRRecordPages.h"
#include "engine/storage/disk/KVRSystemFiles.h"
#include "engine/storage/disk/KVRTableLocks.h"

class TKVRDiskDatabaseData;
class TKVRTemporaryPageManager;

// ---- table --------------------------------------------------------------------------------------------------

class TKVRDiskTableData : public TKVRTableData {
public:
    static constexpr std::uint8_t MetadataCompressionLevel = 1;

    TKVRDiskTableData(TKVRDiskDatabaseData& Database, std::string_view TableName);
    // Quiet: the managers go before the page stores they use.
    ~TKVRDiskTableData() override;

    TKVRDiskDatabaseData& DiskDatabase() const { return FDiskDatabase; }
    std::int32_t TableID() const { return FTableID; }
    // Nil while the table is not open.
    TKVRDiskRecordManager* DiskRecords() const;
    TKVRDiskBlobManager* Blobs() const { return FBlobManager.get(); }
    TKVRDiskTableLocks* Locks() const { return FLocks.get(); }
    TKVRInternalDBTransactedAccessFile* MetadataFile() const { return FMetadataFile.get(); }
    TKVRInternalDBTransactedAccessFile* StateFile() const { return FStateFile.get(); }
    TKVRTemporaryPageManager* TempIndexPages() const { return FTempIndexPages.get(); }
    bool OpenedExclusive() const { return FOpenedExclusive; }
    std::int32_t LastChangeCounter() const { return FLastChangeCounter; }

    // ---- table files ----
    // The locks file for the database's connection count, then the metadata and state files, in session -2.
    void CreateTableFiles();
    void DeleteTableFiles();
    void OpenTableFiles(std::int32_t MetadataStartPage, std::int32_t HeaderDataStartPage, std::int32_t LocksStartPage);
    void FreeTableFileObjects() noexcept;
    // The five items of the metadata (see the top of this file), read with the freshness check.
    void LoadMetadata(std::int32_t SessionID);
    void SaveMetadata(std::int32_t SessionID);
    // The table state (see the top of this file). Load raises 20176 without a state file and 20164 when the
    // stored field count is not the table's or the content is short.
    void SaveTableState(std::int32_t SessionID);
    void LoadTableState(std::int32_t SessionID);
    void ResetStateFile(std::int32_t SessionID);
    // 20142 without fields.
    std::int32_t GetDiskRecordSize() const;
    // A new record map from the table's pages; 10512 for records larger than a page.
    void RepairRecordPageIndex(std::int32_t SessionID);
    // LoadTableState and the record count check; on any error the record map is rebuilt and the metadata and
    // a fresh state saved and committed in the cursor's session.
    void LoadStateOrRepair(TKVRCursor& Cursor);
    // Frees this object when no cursor uses it; True when it did (the caller no longer touches it then).
    bool FreeIfNoCursors();
    // The cached BLOB values of a record buffer, modified ones included.
    void DiscardRecordBlobs(std::uint8_t* RecordBuffer);

    // ---- locks (answered at once outside shared files) ----
    bool LockTable(std::int32_t SessionID, TKVRTableLockType LockType, std::int32_t Tries, std::int32_t Delay,
                   bool IgnoreHeldType2);
    bool UnlockTable(std::int32_t SessionID, TKVRTableLockType LockType, bool IgnoreMissing = false);
    bool LockRecord(std::int32_t SessionID, const TKVRRecordID& RecordID, std::int32_t Tries, std::int32_t Delay);
    bool UnlockRecord(std::int32_t SessionID, const TKVRRecordID& RecordID);
    bool IsRecordLockedByOther(std::int32_t SessionID, const TKVRRecordID& RecordID);

    // ---- batches ----
    // The cursor's changes stop being committed one by one. In a file no other handle writes (single-user
    // or exclusive), the database byte lock is held until the batch ends, so that the batch does not take
    // and release it for every page; a shared file's other processes are never held up for a batch.
    void BeginBatch(TKVRCursor& Cursor);
    // Commits the batch's changes (unless a transaction holds them) and ends it.
    void EndBatch(TKVRCursor& Cursor);
    // Discards the batch's changes outside a transaction (inside one they stay with the transaction): the
    // session is rolled back. The batch shares its session's change set, so another cursor's commit in the
    // session commits the batch's changes too. A cursor closed in a batch ends it, its changes left waiting.
    void AbortBatch(TKVRCursor& Cursor);

    // ---- TKVRTableData ----
    void CreateRecordManager() override;
    void CreateFieldManager(const TKVRFieldDefs& FieldDefs) override;
    void CreateIndexManager(const TKVRIndexDefs& IndexDefs) override;
    // 30040 for a constraint that is not a primary key, unique, not null or check.
    void CreateConstraintManager(const TKVRConstraintDefs& ConstraintDefs) override;
    void ApplyChanges(std::int32_t SessionID, bool InTransaction) override;
    void CancelChanges(std::int32_t SessionID, bool InTransaction) override;
    // One commit of session -2 holding every file, tree and the table-list entry; a failure leaves nothing.
    void CreateTable(TKVRCursor& Cursor, const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                     const TKVRConstraintDefs& ConstraintDefs) override;
    // Frees this object too (the caller no longer touches it), unless OnClose while other cursors use it.
    // 38600 inside a transaction.
    void DeleteTable(TKVRCursor* Cursor, bool OnClose) override;
    // Inside a transaction of a shared file the table is held with a transaction edit lock until the
    // transaction ends, so no other process writes it before the commit (38601 when it cannot be had).
    void EmptyTable(TKVRCursor* Cursor) override;
    // Frees this object afterwards (a renamed table is opened again by its new name). 38600 inside a
    // transaction.
    void RenameTable(std::string_view NewName, TKVRCursor* Cursor) override;
    void OpenTable(TKVRCursor& Cursor) override;
    void CloseTable(TKVRCursor& Cursor) override;
    // Changes of the stored definitions (a field renamed, a stored index added or dropped). In a shared file
    // each is made only while no other handle has the table open, and counts as a change of the table:
    // 20208 when another handle holds it beyond the open budget, nothing changed.
    void RenameField(std::string_view OldName, std::string_view NewName) override;
    // A stored index is added or dropped outside transactions only (38600).
    void AddIndex(const TKVRIndexDef& IndexDef, TKVRCursor* Cursor) override;
    void DeleteIndex(std::int32_t IndexID, TKVRCursor* Cursor) override;
    std::int64_t GetRecordNumberLimit(std::int32_t SessionID) override;
    std::int64_t RecordIDToNumber(const TKVRRecordID& RecordID) override;
    void NumberToRecordID(TKVRRecordID& RecordID, std::int64_t Number) override;
    void ReleaseRecordBuffer(std::uint8_t* RecordBuffer) override;
    TKVRGetRecordResult GetRecord(TKVRCursor& Cursor, TKVRGetRecordMode Mode) override;
    bool LocateRecord(TKVRCursor& Cursor, IKVRCursorExpression* SearchExpression) override;
    bool FindKey(TKVRCursor& Cursor, TKVRScanOperator ScanOperator) override;
    void WriteBlob(TKVRCursor& Cursor, std::int32_t FieldNo, TKVRLocalBLOBStream& Stream) override;
    void FreeBlob(std::uint8_t* RecordBuffer, std::int32_t FieldNo) override;
    std::unique_ptr<TKVRLocalBLOBStream> OpenBlobStream(TKVRCursor& Cursor, bool IsNew, std::int32_t FieldNo,
                                                        std::uint16_t OpenMode) override;
    void ReadBlobData(TKVRCursor& Cursor, std::int32_t FieldNo, std::uint8_t* RecordBuffer, TKVRBlobDataHeader& Header,
                      std::uint8_t*& Data) override;
    void WriteBlobData(TKVRCursor& Cursor, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                       const TKVRBlobDataHeader& Header, const std::uint8_t* Data) override;
    void FreeBlobData(TKVRCursor& Cursor, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                      const TKVRBlobDataHeader& Header, std::uint8_t*& Data) override;
    // In a shared file the committed counters are loaded first, as for an update or a delete. A NULL
    // autoincrement field gets the next value, and the counters stored with the record never fall below
    // its values.
    bool InsertRecord(TKVRCursor& Cursor) override;
    // The cursor then stands on the record after the deleted one, else the one before, else at BOF.
    bool DeleteRecord(TKVRCursor& Cursor) override;
    bool UpdateRecord(TKVRCursor& Cursor) override;
    void SetRecNo(TKVRCursor& Cursor, std::int64_t RecNo) override;
    std::int64_t GetRecNo(TKVRCursor& Cursor) override;
    void InternalSetRecNo(TKVRCursor& Cursor, std::int64_t RecNo) override;
    std::int64_t InternalGetRecNo(TKVRCursor& Cursor) override;
    std::int64_t GetRecordCount(TKVRCursor& Cursor) override;
    std::int64_t GetLastAutoincValue(std::int32_t FieldNo, TKVRBaseSession* Session) override;
    // The state as committed, the session's temporary indexes rebuilt, and what its cursors stamped during
    // the transaction dropped.
    void AfterSessionRollback(std::int32_t SessionID) override;

private:
    class TReadFrame;
    class TDefinitionChange;
    // The counters a change raises, as they were before it (the autoincrement counters only when asked).
    struct TCounters {
        std::int64_t RecordCount;
        std::int32_t ChangeCounter;
        std::vector<std::int64_t> Autoinc;
    };
    struct TSavedBlob {
        std::int32_t FieldNo;
        TKVRDiskBlobSlot OldSlot;
        TKVRCachedBlob* Cached;
    };

    TKVRDiskPageManager& DiskPages() const;
    bool Shared() const;
    // Runs Read in the read frame of a shared file (directly otherwise); False when the read lock could not
    // be had. TemporaryStep: the cursor's temporary indexes are brought up to date first.
    template <typename F>
    bool InReadFrame(TKVRCursor& Cursor, bool TemporaryStep, F&& Read);
    // Raises Code ("Table is locked") when the read frame could not be had.
    template <typename F>
    void ReadOrRaise(TKVRCursor& Cursor, bool TemporaryStep, std::int32_t Code, F&& Read);
    // Rebuilds the stale temporary indexes of the cursor's session in the temporary store.
    void RefreshTemporaryIndexes(TKVRCursor& Cursor);
    // Every temporary index is rebuilt at its next use.
    void InvalidateTemporaryIndexes() noexcept;
    TCounters SaveCounters(bool WithAutoinc) const;
    // After a failed change: the counters as they were (taken from Counters), the temporary indexes
    // invalidated.
    void RestoreCounters(TCounters& Counters) noexcept;
    // One record change of the cursor: kept for the commit inside a transaction or a batch.
    TKVRPageOperation BeginRecordWrite(TKVRCursor& Cursor) const;
    // The cursor's batch ends here: the database byte lock it held goes.
    void LeaveBatch(TKVRCursor& Cursor) noexcept;
    // The modified BLOB values of the record stored (old stored values deleted); each stays cached, not
    // modified, until KeepSavedBlobs or RestoreSavedBlobs.
    void SaveBlobs(std::int32_t SessionID, std::uint8_t* RecordBuffer, std::vector<TSavedBlob>& Saved);
    // After the write: the saved values leave the cache.
    void ForgetSavedBlobs(std::uint8_t* RecordBuffer, const std::vector<TSavedBlob>& Saved) noexcept;
    // After a failed write: the record's slots as they were and the values modified again.
    void RestoreSavedBlobs(std::uint8_t* RecordBuffer, const std::vector<TSavedBlob>& Saved) noexcept;
    // The managers of an open table, new (OpenTable and CreateTable).
    void CreateManagersForOpen();
    // Frees every manager and the temporary index store.
    void FreeManagers() noexcept;
    // The cursor leaves the table; when it was the last, the managers and file objects go.
    void DetachCursor(TKVRCursor& Cursor) noexcept;
    void CheckNotInTransaction(const TKVRCursor* Cursor, const char* Operation) const;

    TKVRDiskDatabaseData& FDiskDatabase;
    std::int32_t FTableID = -1;
    std::unique_ptr<TKVRDiskTableLocks> FLocks;
    std::unique_ptr<TKVRInternalDBTransactedAccessFile> FMetadataFile;
    std::unique_ptr<TKVRInternalDBTransactedAccessFile> FStateFile;
    std::unique_ptr<TKVRDiskBlobManager> FBlobManager;
    std::unique_ptr<TKVRTemporaryPageManager> FTempIndexPages;
    bool FOpenedExclusive = false;
    TKVRCursor* FDroppingCursor = nullptr;  // the cursor dropping or renaming the table, while it does
    std::int32_t FLastChangeCounter = -1;
    std::vector<TKVRCursor*> FBatches;  // cursors in a batch that holds the database byte lock
};

// ---- database -----------------------------------------------------------------------------------------------

class TKVRDiskDatabaseData : public TKVRDatabaseData {
public:
    static constexpr std::int32_t DefaultMaxConnections = 500;
    static constexpr std::uint16_t DefaultPageSize = 4096;
    static constexpr std::uint16_t DefaultPagesPerExtent = 8;

    explicit TKVRDiskDatabaseData(std::string_view FileName);
    // Closes the file quietly.
    ~TKVRDiskDatabaseData() override;

    // The database's password (its own copy); an opened encrypted file's cipher id replaces the one asked.
    const TKVRPassword& GetPassword() const { return FPassword; }
    void SetPassword(const TKVRPassword& Password) { FPassword = Password; }
    bool IsEncrypted() const;

    // Opens the file (see ConnectSession); any error closes it again.
    void OpenDatabase(TKVRBaseSession& Session, bool Exclusive, bool& NeedsRepair);
    void CloseDatabase() noexcept;
    bool IsOpen() const { return PageManager != nullptr; }
    // Nil while the file is closed.
    TKVRDiskPageManager* DiskPageManager() const { return static_cast<TKVRDiskPageManager*>(PageManager.get()); }
    TKVRDatabaseTableLockManager* LockManager() const { return FLockManager.get(); }
    TKVRTableListFile* TableList() const { return FTableList.get(); }
    TKVRActiveSessionsFile* SessionsFile() const { return FSessionsFile.get(); }
    TKVRSystemDirectory* SystemDirectory() const { return FSystemDirectory.get(); }

    // The table list, saved in session -2 (the caller commits it). 20129 / 20130 / 20131 while closed.
    void AddTableToList(std::int32_t TableID, std::string_view TableName, std::int32_t LocksStartPage,
                        std::int32_t HeaderDataStartPage, std::int32_t MetadataStartPage);
    void GetTableFiles(std::string_view TableName, std::int32_t& TableID, std::int32_t& MetadataStartPage,
                       std::int32_t& HeaderDataStartPage, std::int32_t& LocksStartPage);
    void DeleteTableFromList(std::string_view TableName);
    void RenameTableInList(std::string_view OldName, std::string_view NewName);
    // The database-tables byte lock within the policy's budget (20210), and its release (20211).
    void LockDatabaseTables();
    void UnlockDatabaseTables();
    void TruncateFreeTail();
    bool GetSkipRecordPageCheck() const;
    void SetSkipRecordPageCheck(bool Value);

    // ---- TKVRDatabaseData ----
    // The first session opens the file. Multi-user sessions get the first free slot of the sessions file as
    // SessionID; single-user ones SessionID 0 and, once per object, every slot. A single-user object that finds
    // another process connected becomes read-only and reads as a shared file does (each session on a slot
    // of its own, every read in a read frame): 20094 when the other process holds the file single-user.
    // 20235 for a session whose mode is not the object's.
    void ConnectSession(TKVRBaseSession& Session) override;
    // A session with a slot of its own that is in a transaction, or has changes not committed, is rolled back
    // first, and whatever locks its slot still holds go before the slot is given back. The sessions of a
    // single-user object share one change set, rolled back with the last of them. The last session closes
    // the file.
    void DisconnectSession(TKVRBaseSession& Session) override;
    void GetTableNames(std::vector<std::string>& List) override;
    // Makes the file FileName with the object's settings (password, connections, page size, extent):
    // the system directory, the sessions file and the table list in one commit; the file is closed again.
    // 20092 while this object has the file open; 30361 when another handle uses the file.
    void CreateDatabase() override;
    TKVRTableData& CreateTableData(TKVRCursor& Cursor) override;
    std::int32_t GetNextObjectID() override;
    // Shared file: every table the session changed in its transaction is locked for writing first (20233),
    // the transaction's locks released after. With Flush the commit is durable before it returns: pages
    // first, then the header's State 2.
    void CommitSession(std::int32_t SessionID, bool Flush) override;
    void RollbackSession(std::int32_t SessionID) override;
    void FlushBuffers() override;

    // Settings for CreateDatabase; after opening, the file's own.
    std::int32_t MaxConnections = DefaultMaxConnections;
    std::uint16_t PageSize = DefaultPageSize;
    std::uint16_t PagesPerExtent = DefaultPagesPerExtent;
    bool AllSessionsLocked = false;
    // A single-user object reading a file another process has open (see ConnectSession).
    bool SharedReadOnly() const { return FSharedReadOnly; }

private:
    TKVRDiskPageManager& Pages() const;
    // Releases whatever locks the session's slot still holds (a session that leaves mid-work).
    void ReleaseSessionLocks(std::int32_t SessionID) noexcept;

    TKVRPassword FPassword;
    std::unique_ptr<TKVRSystemDirectory> FSystemDirectory;
    std::unique_ptr<TKVRActiveSessionsFile> FSessionsFile;
    std::unique_ptr<TKVRTableListFile> FTableList;
    std::unique_ptr<TKVRDatabaseTableLockManager> FLockManager;
    bool FSharedReadOnly = false;
};
