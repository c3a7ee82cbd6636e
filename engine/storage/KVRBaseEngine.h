#pragma once
// The contract between the engine-neutral layer and the storage engines (disk, MEMORY, TEMP):
//   - TKVRDatabaseData: one object per open database, shared by every session of the process;
//   - TKVRTableData: one object per open table, shared by every cursor on it;
//   - TKVRBaseRecordManager: the record store of one table;
//   - TKVRNavigationRequest: the request of every record fetch;
//   - TKVRDatabaseLock: the database object's reentrant lock.
// Each engine derives its own classes and overrides the virtual operations; the bases keep the managers,
// the cursor list, the lock and the definition bookkeeping common to all three.
//
// Locking. One lock per database object serialises every operation on it and on its tables
// (TKVRDatabaseData::Lock = TKVRTableData::Lock = a cursor's BeginTableAccess). It is reentrant, so an
// operation may call others that lock. Retry loops that sleep while another process holds a byte lock
// release it completely for the sleep (TKVRDatabaseLockRelease) and take it back at the same depth. The
// page managers, B-trees and record managers take no lock of their own: their callers hold this one. In
// the process-wide order it comes after the component lock and the registry of open databases and before
// the table-lock manager.
//
// Write atomicity. Every insert, update and delete of an engine runs as one TKVRPageOperation of its
// session (BeginWrite): outside a transaction it commits at the end; inside one it stays in the session's
// change set. An operation that fails part-way undoes its own page changes at once, so a later commit
// never writes half of it.
//
// Change counters only grow (wrapping at 2^32): cached bitmaps and other processes compare them for
// equality, so emptying a table counts as one more change, never as a return to 0.
//
// BLOB data header: the 20 bytes, little-endian, with which a BLOB's stored (compressed) bytes move between
// tables without being decompressed:
//   offset size  field
//      0    4    BlockCount        i32, compressed blocks of the stored stream
//      4    8    UncompressedSize  i64, plain bytes
//     12    8    StoredSize        i64, bytes that follow as the BLOB's data
// All zero stands for a NULL field. It is not the block header inside a compressed BLOB stream (also 20
// bytes: TKVRCompressedStreamBlockHeader of KVRTypesRoutines.h), which precedes each compressed block.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRStream.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/KVRBTreeKeys.h"
#include "engine/storage/KVRBase.h"
#include "engine/storage/KVRLocalBLOBStream.h"
#include "engine/storage/KVRManagers.h"
#include "engine/storage/KVRPage.h"

class TKVRCursor;
class TKVRBaseSession;
class TKVRDatabaseData;
class IKVRCursorExpression;

// ---- navigation ---------------------------------------------------------------------------------------------

enum TKVRGetRecordMode : std::uint8_t {
    grmCurrent = 0,  // re-read the record at RecordID
    grmNext = 1,     // the following record (from RecordID, or from BOF)
    grmPrior = 2,    // the preceding record (from RecordID, or from EOF)
};

enum TKVRGetRecordResult : std::uint8_t {
    grrOK = 0,
    grrBOF = 1,
    grrEOF = 2,
    grrFailed = 3,  // the record is gone, the mode was invalid or the table was locked
};

// The request of every record fetch, shared by the table layer, the record managers and the indexes.
// Moves go in index order when IndexID is not -1, else in storage order; a re-read always goes by RecordID.
struct TKVRNavigationRequest {
    TKVRGetRecordMode Mode = grmCurrent;
    std::int32_t IndexID = -1;              // ObjectID of the index to navigate; -1 = storage order
    TKVRRecordID RecordID;                  // in: the position to start from; out: the record found
    std::uint8_t* RecordBuffer = nullptr;   // receives the record in memory layout
    std::uint8_t BOF = 0;                   // in/out: positioned before the first record
    std::uint8_t EOF_ = 0;                  // in/out: positioned after the last record (EOF is a C macro)
    TKVRGetRecordResult Result = grrOK;
};

// ---- BLOB data header -----------------------------------------------------------------------------------------

struct TKVRBlobDataHeader {
    static constexpr std::int32_t StoredSize = 20;

    std::int32_t BlockCount = 0;
    std::int64_t UncompressedSize = 0;
    std::int64_t StoredDataSize = 0;  // "StoredSize" of the layout above

    bool IsNull() const { return BlockCount == 0 && UncompressedSize == 0 && StoredDataSize == 0; }
    static TKVRBlobDataHeader Load(const std::uint8_t* P) {
        return {static_cast<std::int32_t>(LoadLE32(P)), static_cast<std::int64_t>(LoadLE64(P + 4)),
                static_cast<std::int64_t>(LoadLE64(P + 12))};
    }
    void Store(std::uint8_t* P) const {
        StoreLE32(P, static_cast<std::uint32_t>(BlockCount));
        StoreLE64(P + 4, static_cast<std::uint64_t>(UncompressedSize));
        StoreLE64(P + 12, static_cast<std::uint64_t>(StoredDataSize));
    }
};

// ---- table locks ---------------------------------------------------------------------------------------------

// The kinds of table lock a cursor asks for; passed unchanged to the disk engine's lock manager.
enum TKVRTableLockType : std::uint8_t {
    ltShared = 0,  // the table is open
    ltRead = 1,
    ltEdit = 2,
    ltTransactionEdit = 3,
    ltWrite = 4,
    ltRecord = 5,
    ltExclusive = 6,
};

// ---- the database lock -----------------------------------------------------------------------------------------

// A reentrant lock that can be released completely and taken back at the same depth by the thread that
// holds it. Lock and Unlock pair as with any recursive mutex.
class TKVRDatabaseLock {
public:
    TKVRDatabaseLock() = default;
    TKVRDatabaseLock(const TKVRDatabaseLock&) = delete;
    TKVRDatabaseLock& operator=(const TKVRDatabaseLock&) = delete;

    void Lock();
    bool TryLock();
    // The caller holds the lock.
    void Unlock();
    // Releases every level the calling thread holds; returns their number (0 when it held none).
    std::int32_t ReleaseAll();
    // Takes the lock Depth times over (nothing for 0).
    void Reacquire(std::int32_t Depth);
    // Levels the calling thread holds.
    std::int32_t HeldByCurrentThread() const;

private:
    bool OwnedHere() const;

    // FMutex is held for as long as FOwner owns the lock. Only the owner reads FOwner as its own id and
    // touches FDepth, so a relaxed load is enough: another thread never sees its own id there.
    std::mutex FMutex;
    std::atomic<std::thread::id> FOwner{};
    std::int32_t FDepth = 0;
};

// Holds the lock for a scope.
class TKVRDatabaseLockGuard {
public:
    explicit TKVRDatabaseLockGuard(TKVRDatabaseLock& Lock) : FLock(Lock) { FLock.Lock(); }
    ~TKVRDatabaseLockGuard() { FLock.Unlock(); }
    TKVRDatabaseLockGuard(const TKVRDatabaseLockGuard&) = delete;
    TKVRDatabaseLockGuard& operator=(const TKVRDatabaseLockGuard&) = delete;

private:
    TKVRDatabaseLock& FLock;
};

// Releases every level the thread holds for a scope (a sleep between two attempts) and takes them back.
class TKVRDatabaseLockRelease {
public:
    explicit TKVRDatabaseLockRelease(TKVRDatabaseLock& Lock) : FLock(Lock), FDepth(Lock.ReleaseAll()) {}
    ~TKVRDatabaseLockRelease() { FLock.Reacquire(FDepth); }
    TKVRDatabaseLockRelease(const TKVRDatabaseLockRelease&) = delete;
    TKVRDatabaseLockRelease& operator=(const TKVRDatabaseLockRelease&) = delete;

private:
    TKVRDatabaseLock& FLock;
    std::int32_t FDepth;
};

// ---- record managers -------------------------------------------------------------------------------------------

// The record store of one table. Engines implement it; the counters are kept by the implementations.
class TKVRBaseRecordManager {
public:
    TKVRBaseRecordManager() = default;
    virtual ~TKVRBaseRecordManager() = default;
    TKVRBaseRecordManager(const TKVRBaseRecordManager&) = delete;
    TKVRBaseRecordManager& operator=(const TKVRBaseRecordManager&) = delete;

    // Removes every record.
    virtual void Empty(std::int32_t SessionID) = 0;
    // Stores a memory record; RecordID receives its new place.
    virtual bool InsertRecord(std::int32_t SessionID, const std::uint8_t* RecordBuffer, TKVRRecordID& RecordID) = 0;
    virtual bool UpdateRecord(std::int32_t SessionID, const std::uint8_t* RecordBuffer, const TKVRRecordID& RecordID) = 0;
    virtual bool DeleteRecord(std::int32_t SessionID, const TKVRRecordID& RecordID) = 0;
    // Serves Request in storage order (or re-reads its record).
    virtual void GetRecord(std::int32_t SessionID, TKVRNavigationRequest& Request) = 0;
    // -1, 0 or 1 in storage order.
    virtual int CompareRecordIDs(const TKVRRecordID& RecordID1, const TKVRRecordID& RecordID2) = 0;
    // An approximate 1-based position of the record, for cost estimates.
    virtual std::int64_t GetApproxRecNo(std::int32_t SessionID, const TKVRRecordID& RecordID) = 0;

    // One more change; never decreases (wraps at 2^32).
    void CountChange() noexcept {
        ChangeCounter = static_cast<std::int32_t>(static_cast<std::uint32_t>(ChangeCounter) + 1u);
    }

    std::int64_t RecordCount = 0;    // live records
    std::int32_t ChangeCounter = 0;  // grows with every insert, update, delete and emptying
    std::int32_t RecordSize = 0;     // the memory record size
};

// ---- table data ---------------------------------------------------------------------------------------------------

// The table object is also the key source of its indexes: their key layouts are built from its fields and
// their prefix ties settled by reading its records.
class TKVRTableData : public IKVRIndexKeySource {
public:
    TKVRTableData(TKVRDatabaseData& Database, std::string_view TableName);
    virtual ~TKVRTableData();
    TKVRTableData(const TKVRTableData&) = delete;
    TKVRTableData& operator=(const TKVRTableData&) = delete;

    // ---- engine operations ----
    virtual void CreateRecordManager() = 0;
    // Gives every definition a new ObjectID, takes the list into the field manager, lays the record out
    // and resets the autoincrement counters.
    virtual void CreateFieldManager(const TKVRFieldDefs& FieldDefs);
    // New ObjectIDs, then the index manager takes the definitions.
    virtual void CreateIndexManager(const TKVRIndexDefs& IndexDefs);
    // New ObjectIDs; every constraint must be a primary key, unique, not null or check (else 30058); each
    // is stamped with the table's name, resolved, and named when it has no name.
    virtual void CreateConstraintManager(const TKVRConstraintDefs& ConstraintDefs);
    // The cursor's first-field offset and record data size.
    virtual void InitCursorRecordSizes(TKVRCursor& Cursor);
    // Unless InTransaction: commit (or discard) the session's page changes.
    virtual void ApplyChanges(std::int32_t SessionID, bool InTransaction);
    virtual void CancelChanges(std::int32_t SessionID, bool InTransaction);
    virtual void CreateTable(TKVRCursor& Cursor, const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                             const TKVRConstraintDefs& ConstraintDefs) = 0;
    // Unless OnClose, raises 20017 while any cursor has the table open; engines then drop the storage.
    virtual void DeleteTable(TKVRCursor* Cursor, bool OnClose);
    // Empties every index for the cursor's session, then resets the autoincrement counters. (The engines
    // empty the record store.)
    virtual void EmptyTable(TKVRCursor* Cursor);
    // Raises 10150 while any cursor has the table open; else renames.
    virtual void RenameTable(std::string_view NewName, TKVRCursor* Cursor);
    virtual void OpenTable(TKVRCursor& Cursor);
    virtual void CloseTable(TKVRCursor& Cursor);
    // 30343 when OldName is no field, 30344 when NewName is one; renames the field, the index columns
    // and the constraint references on it.
    virtual void RenameField(std::string_view OldName, std::string_view NewName);
    // The index manager adds and builds the index; a stored index on a table that is not a work table in
    // "TEMP" also gets the unique or primary-key constraint it implies. The cursor's position is kept.
    virtual void AddIndex(const TKVRIndexDef& IndexDef, TKVRCursor* Cursor);
    // With a cursor on a table that is not a work table, the constraint of a stored index goes first;
    // then the index is dropped.
    virtual void DeleteIndex(std::int32_t IndexID, TKVRCursor* Cursor);
    // The upper bound of record numbers (the size of a filter bitmap).
    virtual std::int64_t GetRecordNumberLimit(std::int32_t SessionID) = 0;
    virtual std::int64_t RecordIDToNumber(const TKVRRecordID& RecordID) = 0;
    virtual void NumberToRecordID(TKVRRecordID& RecordID, std::int64_t Number) = 0;
    // Called before a cursor frees a record buffer.
    virtual void ReleaseRecordBuffer(std::uint8_t* RecordBuffer);
    // Moves the cursor by Mode and reads its record into the cursor's CurrentRecord. A restricted cursor
    // moves through the records its restrictions let through (see KVRScanPlanner.cpp); at EOF a Next, and at
    // BOF a Prior, stays there.
    virtual TKVRGetRecordResult GetRecord(TKVRCursor& Cursor, TKVRGetRecordMode Mode);
    // The first record (through the cursor's order and restrictions) SearchExpression accepts becomes
    // current and is read; when there is none the cursor stays where it was. 10272 without an expression.
    virtual bool LocateRecord(TKVRCursor& Cursor, IKVRCursorExpression* SearchExpression);
    // The first record whose key in the cursor's index compares with the cursor's FindKeyBuffer (over
    // FindKeyFieldCount columns) as ScanOperator says becomes current, unread; when there is none the cursor
    // stays where it was. 20258 without a current index, 38201 without a key buffer.
    virtual bool FindKey(TKVRCursor& Cursor, TKVRScanOperator ScanOperator);
    // Stores a written BLOB stream into the cursor record's field.
    virtual void WriteBlob(TKVRCursor& Cursor, std::int32_t FieldNo, TKVRLocalBLOBStream& Stream) = 0;
    // Frees the stored or cached value of a BLOB field of a record buffer; the base has nothing to free.
    virtual void FreeBlob(std::uint8_t* RecordBuffer, std::int32_t FieldNo);
    // FreeBlob of every BLOB-family field.
    virtual void FreeRecordBlobs(std::uint8_t* RecordBuffer);
    virtual std::unique_ptr<TKVRLocalBLOBStream> OpenBlobStream(TKVRCursor& Cursor, bool IsNew, std::int32_t FieldNo,
                                                                std::uint16_t OpenMode) = 0;
    // The stored bytes of a BLOB field and their header (zero for a NULL field). Data is an engine
    // buffer that FreeBlobData releases.
    virtual void ReadBlobData(TKVRCursor& Cursor, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                              TKVRBlobDataHeader& Header, std::uint8_t*& Data) = 0;
    // Stores raw bytes and their header into a record's field; a zero header sets the field NULL.
    virtual void WriteBlobData(TKVRCursor& Cursor, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                               const TKVRBlobDataHeader& Header, const std::uint8_t* Data) = 0;
    virtual void FreeBlobData(TKVRCursor& Cursor, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                              const TKVRBlobDataHeader& Header, std::uint8_t*& Data) = 0;
    // Record writes from the cursor's CurrentRecord; InsertRecord sets the cursor's RecordID.
    virtual bool InsertRecord(TKVRCursor& Cursor) = 0;
    virtual bool DeleteRecord(TKVRCursor& Cursor) = 0;
    virtual bool UpdateRecord(TKVRCursor& Cursor) = 0;
    // 1-based positions through the cursor's order and restrictions. SetRecNo clamps RecNo to 1 .. the
    // visible count (nothing for none); GetRecNo is -1 at BOF, at EOF and when nothing is visible.
    virtual void SetRecNo(TKVRCursor& Cursor, std::int64_t RecNo);
    virtual std::int64_t GetRecNo(TKVRCursor& Cursor);
    // 1-based positions in storage order.
    virtual void InternalSetRecNo(TKVRCursor& Cursor, std::int64_t RecNo) = 0;
    virtual std::int64_t InternalGetRecNo(TKVRCursor& Cursor) = 0;
    virtual std::int64_t GetRecordCount(TKVRCursor& Cursor) = 0;
    // The base knows of no counters: 0.
    virtual std::int64_t GetLastAutoincValue(std::int32_t FieldNo, TKVRBaseSession* Session);
    // After a session's rollback: the temporary indexes its cursors built from changes now undone.
    virtual void AfterSessionRollback(std::int32_t SessionID);

    // ---- index key source ----
    const TKVRFieldDefs* GetIndexFieldDefs() const override;
    bool ReadIndexRecord(std::int32_t SessionID, const TKVRRecordID& RecordID, std::uint8_t* Record) override;

    // ---- common operations ----
    void Lock();
    void Unlock();
    // The memory record size; a table without fields raises 10131 unless DesignMode.
    std::int32_t GetRecordBufferSize(bool DesignMode = false) const;
    // Every definition of Defs gets the next database object ID.
    void AssignObjectIDs(TKVRMetaObjectDefs& Defs);
    void DeleteAllIndexes(TKVRCursor* Cursor);
    // At creation, after the constraint manager: every primary or unique index that AddIndex would give a
    // constraint gets the one it implies, unless the list already holds one of that kind over the same
    // fields. A table made with such an index refuses duplicate keys as one that gained it later.
    void AddIndexConstraints(const TKVRCursor* Cursor);
    // Every index of the table loses all its keys.
    void EmptyAllIndexes(std::int32_t SessionID);
    // Under the lock: whether a stored index, or a temporary one of the cursor's session, serves the fields.
    bool IndexExistsForFields(TKVRCursor* Cursor, const std::vector<std::string>& FieldNames,
                              const std::vector<std::string>& DescList, const std::vector<std::string>& CaseList);
    void FindOrCreateIndexForFields(TKVRCursor* Cursor, const std::vector<std::string>& FieldNames,
                                    const std::vector<std::string>& DescList, const std::vector<std::string>& CaseList,
                                    bool& Created, std::string& IndexName);
    // Whether the index holds another record with RecordBuffer's key (on update: only when the key
    // changed from OldRecordBuffer's); False for an empty table and for indexes that are not unique.
    bool IsDuplicateKey(std::int32_t SessionID, std::int32_t IndexID, const std::uint8_t* RecordBuffer,
                        const std::uint8_t* OldRecordBuffer, bool IsInsert, const TKVRRecordID& RecordID);
    // Records the cursor sees through its restrictions.
    std::int64_t GetFilteredRecordCount(TKVRCursor& Cursor);

    // ---- filtered scans (KVRScanPlanner.cpp) ----
    // Plans and runs one scan for the cursor: its restrictions, SearchExpression (a Locate condition) and
    // Condition (a FindKey key) become scan conditions; the cheapest index range or a walk in the cursor's
    // order finds the next record (from the first or last when Restart) that passes them all. With Bitmap,
    // every passing record met is marked in it; with BuildBitmap the scan marks all and reports none.
    // CurrentGone, when given, tells a walk that could not start because the cursor's record is gone (the
    // answer is then "not found").
    bool ScanRun(TKVRCursor& Cursor, IKVRCursorExpression* SearchExpression, const TKVRScanSearchCondition* Condition,
                 bool Restart, bool Forward, TKVRRecordID& FoundID, TKVRRecordBitmap* Bitmap, bool BuildBitmap,
                 bool* CurrentGone = nullptr);
    // Makes the cursor's bitmap complete and current: rebuilt when it is stale, or missing on a restricted
    // cursor.
    void RefreshFilterBitmap(TKVRCursor& Cursor);
    void RebuildFilterBitmap(TKVRCursor& Cursor);
    // Tests of the cursor's CurrentRecord: within its key range; and that, its filters and its callback.
    bool IsInRange(TKVRCursor& Cursor);
    // Where CurrentRecord lies against the key range: -1 before its start, 0 within, 1 past its end.
    int RangeSide(TKVRCursor& Cursor);
    bool IsRecordAccepted(TKVRCursor& Cursor);
    // KeyPath := the record's place in index IndexID (its record read again into a scratch buffer); False
    // when the record or its entry is gone.
    bool FindRecordPositionInIndex(std::int32_t SessionID, std::int32_t IndexID, const TKVRRecordID& RecordID,
                                   TKVRKeyPath& KeyPath);
    void GetRecordIDAtPath(std::int32_t SessionID, std::int32_t IndexID, const TKVRKeyPath& KeyPath,
                           TKVRRecordID& RecordID);

    // Serves a fetch request: by the record manager, or through the index Request.IndexID names. Cache is
    // the cursor's last index position (nil when it has none).
    void FetchRecord(std::int32_t SessionID, TKVRNavigationRequest& Request, TKVRIndexPositionCache* Cache);
    // One write operation of Cursor's session (the engine's own without a cursor) on this table's store;
    // see Write atomicity above.
    // 37704 before the engine set the store.
    TKVRPageOperation BeginWrite(TKVRCursor* Cursor) const;

    // The session ID a cursor works for: its session's, or -2 (engine work) without a cursor.
    static std::int32_t SessionIDOf(const TKVRCursor* Cursor);
    static bool InTransactionOf(const TKVRCursor* Cursor);

    TKVRDatabaseData& GetDatabase() const { return FDatabase; }
    const std::vector<TKVRCursor*>& GetCursors() const { return FCursors; }
    // The field manager's definitions; 37705 before the field manager exists.
    TKVRFieldDefs& GetFieldDefs() const;

    std::string TableName;
    // Every filtered scan walks the cursor's order and tests each record, whatever indexes could serve it:
    // the reference the planner's choices are checked against.
    std::uint8_t ForceFullScan = 0;
    std::uint8_t RepairMode = 0;   // copied from the opening cursor
    std::uint8_t NoTempFiles = 0;  // copied from the creating cursor
    // The store this table's records and indexes live in: the database file's for the disk engine, the
    // table's own for MEMORY and TEMP; none until the engine sets it.
    TKVRPageManager* PageManager = nullptr;
    std::unique_ptr<TKVRBaseFieldManager> FieldManager;
    std::unique_ptr<TKVRBaseIndexManager> IndexManager;
    std::unique_ptr<TKVRBaseConstraintManager> ConstraintManager;
    std::unique_ptr<TKVRBaseRecordManager> RecordManager;

protected:
    // The index added at Position, whose pages went back with a failed write: its definition, which names
    // them, goes, and the constraint made from it; its pages are not touched.
    void ForgetNewIndex(std::int32_t Position) noexcept;

private:
    // RecordID := the first record in the cursor's index order, through its restrictions, whose key over the
    // distinct columns equals RecordID's record's (RecordID itself when that is the first).
    void FirstOfDistinctKey(TKVRCursor& Cursor, TKVRRecordID& RecordID);
    // One step of a cursor restricted by its key range alone, from a current record, in index order with the
    // cursor's position cache: True with Result when the next record lies in the range (the cursor moves to
    // it) or past its far end (grrEOF / grrBOF; the cursor stays); False, the cursor's record read back, when
    // only a scan can answer (the record is gone, or the step landed before the range's near end).
    bool StepWithinRange(TKVRCursor& Cursor, TKVRGetRecordMode Mode, TKVRGetRecordResult& Result);

    TKVRDatabaseData& FDatabase;
    std::vector<TKVRCursor*> FCursors;  // not owned
};

// ---- database data ------------------------------------------------------------------------------------------

class TKVRDatabaseData {
public:
    explicit TKVRDatabaseData(std::string_view FileName);
    virtual ~TKVRDatabaseData();
    TKVRDatabaseData(const TKVRDatabaseData&) = delete;
    TKVRDatabaseData& operator=(const TKVRDatabaseData&) = delete;

    // Adds the session; its SessionID becomes 0.
    virtual void ConnectSession(TKVRBaseSession& Session);
    virtual void DisconnectSession(TKVRBaseSession& Session);
    // True when no session is left: the owner (the registry of open databases) frees the object then.
    // Never frees itself, so that a caller may still touch it while the call returns.
    virtual bool FreeIfNoSessions();
    // Appends the name of every table this database has open (MEMORY and TEMP: every table it has).
    virtual void GetTableNames(std::vector<std::string>& List);
    virtual void CreateDatabase();
    // Creates the table object for the cursor's table and adds it to the list.
    virtual TKVRTableData& CreateTableData(TKVRCursor& Cursor) = 0;
    // The open table object of the cursor's TableName (names compared upper-cased); nullptr when none.
    virtual TKVRTableData* FindTableData(const TKVRCursor& Cursor);
    // FindTableData, else CreateTableData.
    virtual TKVRTableData& GetTableData(TKVRCursor& Cursor);
    virtual std::int32_t GetNextObjectID() = 0;
    // Commits the session's page changes; Flush is for the engines.
    virtual void CommitSession(std::int32_t SessionID, bool Flush);
    // Discards them, then lets every open table rebuild what rested on them.
    virtual void RollbackSession(std::int32_t SessionID);
    virtual void FlushBuffers();

    void Lock() { FLock.Lock(); }
    void Unlock() { FLock.Unlock(); }
    TKVRDatabaseLock& GetLock() { return FLock; }
    // Whether GetTableNames lists the name, without regard to case.
    bool TableExists(std::string_view TableName);

    // Takes a new table object into the list; returns it.
    TKVRTableData& AddTableData(std::unique_ptr<TKVRTableData> Table);
    // Frees a table object of the list (a dropped table, or the last cursor closed it); the caller no
    // longer touches it.
    void FreeTableData(TKVRTableData& Table);
    const std::vector<std::unique_ptr<TKVRTableData>>& GetTables() const { return FTables; }
    const std::vector<TKVRBaseSession*>& GetSessions() const { return FSessions; }

    std::string FileName;           // the file's name; "MEMORY" and "TEMP" for those databases
    std::unique_ptr<TKVRPageManager> PageManager;  // none until an engine creates it
    std::uint8_t ReadOnly = 0;
    std::uint8_t MultiUser = 0;     // set by the disk engine for a file open in multi-user mode
    std::string SessionName;        // multi-user disk databases: the session name it was opened for

protected:
    // The tables are freed before the page manager they use.
    void FreeAllTables() noexcept;

private:
    TKVRDatabaseLock FLock;
    std::vector<TKVRBaseSession*> FSessions;              // not owned
    std::vector<std::unique_ptr<TKVRTableData>> FTables;  // owned
};
