#pragma once
// TKVRLocalCursor: the cursor of the local engine, the one implementation of TKVRCursor. Every table
// component and every SQL operator that reads or writes a table works through one. It turns the cursor
// operations into calls on its session's database object and on the table object, adds the checks and
// codes of the table operations, keeps its copies of the definitions current, keeps the list of its open
// BLOB streams, and drives record editing with the disk engine's table and record locks.
//
// Buffers. CurrentRecord and OldRecord belong to the caller (the dataset), which sizes them by RecordSize /
// RecordBufferSize after InitFieldDefs. A record read by GetRecord carries its record ID in its bookmark
// (at BookmarkOffset); Edit, Post and Delete work on the record the bookmark of CurrentRecord names.
//
// Record operations (Insert, Edit, Post, Cancel, Delete) do not raise for the ordinary failures of shared
// access; they leave a status in LastErrorCode (and the message of -8 in LastErrorText):
//    0 done                                   -7 Delete: the record no longer exists
//   -1 Post: the table refused the insert     -8 Post: preparing the record failed (autoincrement,
//   -2 Post: the table refused the update        constraints); the edit's locks are kept for a retry
//   -3 Delete: the table refused the delete   -9 Edit: a work table of "TEMP" cannot be edited
//   -4 Edit, Post: another session changed   -10 Delete: a work table cannot delete
//      the record since it was read          -12 Edit, Delete: the record lock was not granted
//   -5 Delete: the same                      -13 Edit, Post, Delete: the table lock was not granted
//   -6 Edit, Post: the record no longer exists
// In a multi-user session on a disk table each change is protected by a table lock (edit, transaction edit
// or write) and a record lock of the disk engine, retried within the policy's budgets; the waits of Post and
// Delete release the database lock completely while they sleep. Single-user sessions take no locks.
//
// A read-only session changes nothing: table operations, index definitions, field renames, Post and Delete
// raise 38704 before storage is touched.
//
// A cursor is opened at most once; it is used by one thread at a time.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"

class TKVRDiskTableData;

class TKVRLocalCursor : public TKVRCursor {
public:
    TKVRLocalCursor() = default;
    // Closes the table quietly.
    ~TKVRLocalCursor() override;

    // ---- table and definition operations ----
    // Replaces a table of the same name. The cursor is closed before and after.
    void CreateTable(const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                     const TKVRConstraintDefs& ConstraintDefs) override;
    // As CreateTable, but a table of the same name is refused (30247), under the database's lock, so one
    // made by another connection since the caller looked is never replaced.
    void CreateNewTable(const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                        const TKVRConstraintDefs& ConstraintDefs);
    // 20132 for a table the database does not have.
    void DeleteTable() override;
    // 20133 for a table the database does not have.
    void EmptyTable() override;
    // 20134 for a table the database does not have, 30451 when another table is named NewName (any case),
    // 30452 for the same name; a change of case only is a rename. TableName becomes NewName.
    void RenameTable(std::string_view NewName) override;
    // Copies of the table's definitions and the buffer sizes (see KVRCursor.h); the projection too unless
    // ProjectionSet.
    void InitFieldDefs() override;
    // Nothing when the cursor is open. On "MEMORY" and "TEMP" a missing table is made from the definitions
    // given in DesignMode, else 10028; a DesignMode cursor's table is dropped again when it closes.
    void OpenTable(const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                   const TKVRConstraintDefs& ConstraintDefs) override;
    // Releases the table (errors of the engine raise, the cursor detached all the same), then every
    // definition, the filter and the BLOB streams.
    void CloseTable() override;
    void BeginTableAccess() override;
    void EndTableAccess() override;
    bool LockTable(TKVRTableLockType LockType, std::int32_t Tries, std::int32_t DelayMs, bool IgnoreHeldType2) override;
    bool UnlockTable(TKVRTableLockType LockType, bool IgnoreMissing) override;
    void RenameField(std::string_view OldName, std::string_view NewName) override;
    TKVRIndexDefs& GetIndexDefs() override;
    // 20022 for an index name the table has.
    void AddIndex(const TKVRIndexDef& IndexDef) override;
    // 20021 for an index name the table does not have.
    void DeleteIndex(std::string_view IndexName) override;
    void DeleteAllIndexes() override;
    // A name that is no table column but a projected field's is replaced in FieldNames by the column the
    // projected field shows.
    void FindOrCreateIndexForFields(const std::vector<std::string>& FieldNames, const std::vector<std::string>& DescList,
                                    const std::vector<std::string>& CaseList, bool& Created,
                                    std::string& IndexName) override;
    bool IndexExistsForFields(const std::vector<std::string>& FieldNames, const std::vector<std::string>& DescList,
                              const std::vector<std::string>& CaseList) override;
    // BLOB values move in their stored form when both fields store them alike (same storage type,
    // compression algorithm and block size), else as plain bytes stored under the destination's settings
    // (a wide memo's as UTF-16 text); other values through a TKVRVariant unless both slots are alike. The
    // source is read and the destination written under each one's database lock, never both at once; a
    // BLOB of a shared file is read under its table's read lock (38708 when refused).
    // 10501 / 10502 for a source / destination number out of range (negatives included).
    void CopyFieldValue(std::int32_t FieldNo, bool Physical, std::int32_t DestFieldNo, TKVRCursor& Dest) override;
    void InitRecord(std::uint8_t* Buffer, bool ApplyDefaults) override;
    void FreeRecordBuffer(std::uint8_t*& Buffer) override;

    // ---- navigation ----
    std::int64_t GetRecordCount() override;
    // A record read carries its record ID in CurrentRecord's bookmark.
    TKVRGetRecordResult GetRecord(TKVRGetRecordMode Mode) override;
    void SetRecNo(std::int64_t RecNo) override;
    std::int64_t GetRecNo() override;
    // By the current index's key (records that cannot be read order first), then by record ID.
    int CompareBookmarks(const std::uint8_t* Bookmark1, const std::uint8_t* Bookmark2) override;
    void First() override;
    void Last() override;
    void SetDistinctIndex(const std::vector<std::string>& FieldNames, const std::vector<std::string>& DescList,
                          const std::vector<std::string>& CaseList) override;
    // Through the registered expression engine (38050 without one).
    void SetFilter(std::string_view FilterText, bool CaseInsensitive, bool PartialCompare) override;
    void ClearFilter() override;
    bool Locate(const std::vector<std::string>& KeyFields, const std::vector<TKVRVariant>& KeyValues,
                bool CaseInsensitive, bool PartialKey) override;
    bool FindKey(TKVRScanOperator ScanOperator) override;
    bool LocateByFieldCondition(std::string_view FieldName, TKVRExprOperator Operator, const TKVRVariant& Value) override;

    // ---- records ----
    void Insert() override;
    void Edit() override;
    void Cancel(bool IsInsert) override;
    void Post(bool IsInsert) override;
    void Delete() override;
    bool IsRecordLocked() override;
    bool ValidateRecord(bool IsInsert) override;

    // ---- BLOB streams ----
    // A stream on projected field FieldNo (10110 out of range), joined to the cursor's list; a second writing
    // stream on one column raises 10115. In a multi-user session on a disk table it is opened under the
    // table's read lock (nil when that is refused), and a browsing cursor's record is read again first.
    TKVRLocalBLOBStream* OpenBlob(bool IsInsert, bool IsEdit, std::int32_t FieldNo, std::uint16_t OpenMode,
                                  bool IsBrowse) override;
    // Every stream on the field's column: a writing one stores its content into CurrentRecord; an unchanged
    // one on a disk table drops the record's cached value; each is freed (its owner told first). 10118 out
    // of range.
    void CloseBlob(std::int32_t FieldNo) override;
    // Closes every stream (only the writing ones when OnlyWritable) by the rules of CloseBlob.
    void FreeBlobStreams(bool OnlyWritable) override;

    // ---- the rest ----
    std::int64_t GetLastAutoincValue(std::int32_t FieldNo) override;
    void BeginBatch() override;
    void EndBatch() override;
    void AbortBatch() override;
    TKVRTableData* GetTableData() const override { return FTable; }

    // Attaches the cursor to an open table object without a name lookup, then InitFieldDefs.
    void OpenOnTableData(TKVRTableData& TableData);

    // Writes CurrentRecord as Post does once the locks are held: the status in LastErrorCode.
    void WriteRecord(bool IsInsert);
    // Deletes the record CurrentRecord's bookmark names as Delete does once the locks are held.
    void DeleteLockedRecord();

private:
    // CreateTable and CreateNewTable: an existing table of the name is replaced, or refused.
    void MakeTable(const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                   const TKVRConstraintDefs& ConstraintDefs, bool Replace);
    // The session's database object; 38701 when the session is not connected.
    TKVRDatabaseData& Database();
    // The table object; Code ("Nil pointer occured") while detached.
    TKVRTableData& Table(std::int32_t Code) const;
    // The disk table object, nil for a table of another engine or none.
    TKVRDiskTableData* DiskTable() const;
    // A multi-user session on a disk table: the case of record editing's locks.
    bool MultiUserDisk() const;
    // A disk table of a file other processes may change (multi-user, or read while another process holds
    // it): reads of BLOB values need the table's read lock.
    bool SharedDisk() const;
    bool IsWorkTable() const;
    // 38704 for a read-only session.
    void CheckWritable(const char* Operation) const;
    // The lock type of a change: a transaction edit lock in a transaction, else Plain.
    TKVRTableLockType ChangeLockType(TKVRTableLockType Plain) const;
    // Up to Tries single attempts at the table lock, the database lock released for each sleep.
    bool LockTableReleasing(TKVRTableLockType LockType, std::int32_t Tries, std::int32_t DelayMs);
    // RecordID := the record ID in CurrentRecord's bookmark.
    void TakeBookmarkRecordID();
    // Reads the record at RecordID into CurrentRecord; the position is kept (BOF and EOF clear when it is
    // read, as they were when it is gone).
    bool ReReadCurrent();
    // Reads the stored record at RecordID and compares it with Baseline as records compare (a BLOB field by
    // its stored reference); CurrentRecord is as it was afterwards. Found: the record still exists.
    bool StoredRecordUnchanged(const std::uint8_t* Baseline, bool& Found);
    // The cursor is on TableData, which has it in its list: positioned at BOF, with the table's indexes and
    // a new record bitmap.
    void Attach(TKVRTableData& TableData);
    // Frees every definition, the filter and the bitmap (the detached state).
    void ReleaseDefinitions() noexcept;
    // 38706 without CurrentRecord (and OldRecord when NeedOld).
    void CheckRecordBuffers(bool NeedOld) const;
    // After a cancelled edit of a table that keeps BLOB values per record buffer: the values the edit wrote,
    // which the stored record does not hold, are freed.
    void FreeEditedBlobValues();
    TKVRLocalBLOBStream* OpenStream(bool IsInsert, std::int32_t FieldNo, std::uint16_t OpenMode);
    // In a shared file, the table's read lock around a read of a BLOB value's pages (38708 when refused);
    // whether it was taken.
    bool LockForBlobRead();
    void UnlockAfterBlobRead(bool Locked) noexcept;
    // The plain bytes of BLOB column Column of CurrentRecord, under the source table's lock.
    std::string ReadBlobBytes(std::int32_t Column);
    // Bytes become the value of BLOB column DestColumn of Dest's CurrentRecord, under its table's lock.
    static void WriteBlobBytes(TKVRCursor& Dest, TKVRTableData& DestTable, std::int32_t DestColumn,
                               const std::string& Bytes);
    // Closes the stream at Index by the rules of CloseBlob and removes it from the list.
    void CloseStream(std::size_t Index);
    // Frees the cached value of the record a reading stream was opened on: from CurrentRecord while it still
    // refers to it, else by the reference the stream remembers.
    void FreeReadValue(const TKVRLocalBLOBStream& S);
    void FreeStream(std::size_t Index) noexcept;
    void MapProjectedNames(std::vector<std::string>& FieldNames) const;
    // Refreshes IndexDefs and ConstraintDefs from the table.
    void RefreshDefinitions();
    void RefreshDefinitionsQuietly() noexcept;
    // Gives back the table and record locks a successful Edit took (a transaction's edit lock stays); each
    // on its own, the first failure in Failure.
    void ReleaseEditLocks(bool IgnoreMissing, std::exception_ptr& Failure) noexcept;
    bool RunLocate(IKVRCursorExpression& Expression);
    // Locate of integer values on every column of a unique index, through the index without a search
    // expression: False when the search does not qualify (then Found is untouched).
    bool LocateByUniqueKey(const std::vector<std::string>& KeyFields, const std::vector<TKVRVariant>& KeyValues,
                           bool& Found);

    class TBookmarkPosition;

    // The locks an Edit holds until its Post or Cancel.
    struct TEditLocks {
        bool Table = false;   // LockType is held on the table
        bool Record = false;  // RecordID is locked
        TKVRTableLockType LockType = ltEdit;
        TKVRRecordID RecordID;
    };

    TKVRTableData* FTable = nullptr;
    TEditLocks FEditLocks;
};
