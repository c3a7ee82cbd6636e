#pragma once
// The three managers every table object owns, the index object they hand out and a cursor's record bitmap:
//   - TKVRBaseFieldManager: the table's columns, their autoincrement counters and default values;
//   - TKVRBaseIndexManager: the index definitions, the open index objects, temporary indexes and the upkeep
//     of every index's keys on each record change;
//   - TKVRBaseConstraintManager: the constraint definitions, their resolution and naming, and record
//     validation;
//   - TKVRIndex: one open index, navigated by key order (TKVRBTreeRecordIndex is the one implementation);
//   - TKVRRecordBitmap: one bit per record number, the records a filtered cursor sees.
// All three engines (disk, MEMORY, TEMP) use these classes as they are.
//
// Autoincrement counters in the table-state buffer (written and read at a moving offset), little-endian:
//   offset size  field
//      0    4    n         i32, counters that follow: the table's field count
//      4    8*n  counters  i64 each, in field order: the last value handed out (0 for other fields)
//
// Key upkeep. The engines call InsertRecordKeys after the record manager stored a new record,
// UpdateRecordKeys(True) before it rewrites one and UpdateRecordKeys(False) after, and DeleteRecordKeys
// before it removes one (the key is read from the stored record). All of it runs inside the engine's page
// operation, so a failure at any index undoes the keys already changed at the others.
//
// Not thread-safe: every call runs under the owning database's lock.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/KVRBase.h"

class TKVRTableData;
class TKVRBaseIndexManager;
class TKVRBaseSession;
class TKVRCursor;
class TKVRPageManager;
class TKVRRecordBitmap;
class TKVRStream;
struct TKVRNavigationRequest;

// ---- field manager --------------------------------------------------------------------------------------

class TKVRBaseFieldManager {
public:
    explicit TKVRBaseFieldManager(TKVRTableData& Table) : FTable(Table) {}
    virtual ~TKVRBaseFieldManager() = default;
    TKVRBaseFieldManager(const TKVRBaseFieldManager&) = delete;
    TKVRBaseFieldManager& operator=(const TKVRBaseFieldManager&) = delete;

    TKVRTableData& GetTable() const { return FTable; }

    // The next value of field FieldNo's counter: counter + AutoincIncrement (0 counts as 1). Past the
    // field's limit (AutoincMaxValue when not 0, and always the largest value its storage type holds) a
    // cycled field restarts at AutoincMinValue; any other raises 20160, the counter keeping the value
    // past the limit. 30402 for a field number beyond the fields, 30403 beyond the counters.
    virtual std::int64_t GetNextAutoincValue(std::int32_t FieldNo);
    // Writes every non-BLOB field's default into RecordBuffer (a memory record): an expression default is
    // evaluated, a literal one taken as it is; both are converted to the field's storage type and a text
    // cut to the field's size. Fields without a default stay as they are.
    virtual void ApplyDefaultValues(TKVRBaseSession* Session, std::uint8_t* RecordBuffer);
    // Before an insert: a NULL autoincrement field receives the next value; an explicit value (read as
    // the field's storage type) above the counter becomes the counter. Both are remembered in Session.
    virtual void ApplyAutoincValues(TKVRBaseSession* Session, std::uint8_t* RecordBuffer);
    // GetNextAutoincValue, remembered in Session as the field's last value.
    virtual std::int64_t NextSessionAutoincValue(TKVRBaseSession* Session, std::int32_t FieldNo);
    // The value Session last obtained or stored for the field; without one, 30012 in multi-user mode,
    // else the table's counter (0 for a field that is no autoincrement field).
    virtual std::int64_t GetLastAutoincValue(TKVRBaseSession* Session, std::int32_t FieldNo);

    // The definitions (stream form of KVRBase.h), then the offsets and the counters anew.
    void LoadFromStream(TKVRStream& Stream);
    void SaveToStream(TKVRStream& Stream) const;
    // The counters in the layout above, at Offset of a buffer of Size bytes; Offset advances by 4 + 8n.
    // Load raises 38101 for a count that is not the field count or runs past the buffer, and changes
    // nothing then; Save raises 38101 when the counters do not fit.
    void LoadAutoincValues(const std::uint8_t* Buffer, std::int32_t Size, std::int32_t& Offset);
    void SaveAutoincValues(std::uint8_t* Buffer, std::int32_t Size, std::int32_t& Offset) const;
    // Bytes SaveAutoincValues writes.
    std::int32_t AutoincValuesSize() const;
    // One counter per field: AutoincInitialValue for the autoincrement data types, else 0.
    void ResetAutoincCounters();
    // True when a field of the BLOB family exists; the first one must have a BlobBlockSize above 0 (10421).
    bool HasBlobFields() const;

    TKVRFieldDefs FieldDefs;
    std::vector<std::int64_t> AutoincCounters;  // the last value handed out, one per field

private:
    // Stores Value into the session's remembered values for field FieldNo.
    void RememberInSession(TKVRBaseSession* Session, std::int32_t FieldNo, std::int64_t Value);

    TKVRTableData& FTable;
};

// ---- index objects ---------------------------------------------------------------------------------------

// Where a range scan of an index stands between two ScanNext calls.
struct TKVRScanPosition {
    std::uint8_t Direction = 0;  // 1 forward; set when the scan starts
    std::uint8_t Started = 0;
    std::optional<TKVRKeyPath> EndPath;  // the last entry of the range; none without a start condition
    std::uint8_t EndDue = 0;             // EndPath is still to be sought, before the first step on
    TKVRKeyPath CurrentPath;
};

// An open index: a private copy of its definition and the key order of the table's records. Operations
// that take a cursor work for its session, on its CurrentRecord, its RecordID and (for updates) its
// OldRecord; KVRSystemSessionID without one.
class TKVRIndex {
public:
    explicit TKVRIndex(TKVRBaseIndexManager& Manager) : FManager(Manager) {}
    virtual ~TKVRIndex() = default;
    TKVRIndex(const TKVRIndex&) = delete;
    TKVRIndex& operator=(const TKVRIndex&) = delete;

    const TKVRIndexDef& GetIndexDef() const { return FIndexDef; }
    std::int32_t GetIndexID() const { return FIndexDef.ObjectID; }
    TKVRBaseIndexManager& GetManager() const { return FManager; }

    // Creates the storage of IndexDef (which receives its RootPageNo) and fills it with the key of every
    // record of the table. The base keeps the private copy.
    virtual void CreateIndex(TKVRCursor* Cursor, TKVRIndexDef& IndexDef) {
        (void)Cursor;
        FIndexDef.Assign(IndexDef);
    }
    // Frees all storage.
    virtual void DropIndex(std::int32_t SessionID) = 0;
    // Removes every key.
    virtual void EmptyIndex(std::int32_t SessionID) = 0;
    // Attaches to the existing storage of IndexDef. The base keeps the private copy.
    virtual void OpenIndex(const TKVRIndexDef& IndexDef) { FIndexDef.Assign(IndexDef); }
    // Drops the storage and creates it again from the table's records (a new RootPageNo).
    virtual void RebuildIndex(TKVRCursor* Cursor) = 0;
    // The next or prior record in key order from Request's position (or from BOF / EOF), by Request.Mode.
    // Cache, when given, is the cursor's last index position (valid while ChangeCounter matches).
    virtual void GetRecord(std::int32_t SessionID, TKVRNavigationRequest& Request, TKVRIndexPositionCache* Cache,
                           std::int32_t ChangeCounter) = 0;
    // The same when the record at Request's position is gone: moves from where the key in Request's
    // RecordBuffer stands.
    virtual void GetNearestRecord(std::int32_t SessionID, TKVRNavigationRequest& Request,
                                  TKVRIndexPositionCache* Cache, std::int32_t ChangeCounter) = 0;
    virtual std::unique_ptr<TKVRKeyPath> CreatePosition() = 0;
    virtual void FreePosition(std::unique_ptr<TKVRKeyPath>& Position) = 0;
    // Path := the position of (the key of RecordBuffer, RecordID); False when the index has no such entry.
    virtual bool FindRecordPosition(std::int32_t SessionID, const TKVRRecordID& RecordID,
                                    const std::uint8_t* RecordBuffer, TKVRKeyPath& Path) = 0;
    // -1, 0 or 1 in key order; a nil path raises.
    virtual int ComparePositions(const TKVRKeyPath* Path1, const TKVRKeyPath* Path2) = 0;
    // The 1-based place of the record in key order; -1 when the index does not hold it.
    virtual std::int64_t GetRecNo(std::int32_t SessionID, const TKVRRecordID& RecordID,
                                  const std::uint8_t* RecordBuffer) = 0;
    // The record at 1-based place RecNo in key order.
    virtual void GetRecordIDByRecNo(std::int32_t SessionID, TKVRRecordID& RecordID, std::int64_t RecNo) = 0;
    // DISTINCT over the first ColumnCount columns: of every run of records in Bitmap with equal keys, only
    // the first stays in it. Bitmap is ordered by this index's key paths.
    virtual void RemoveDuplicates(std::int32_t SessionID, TKVRRecordBitmap* Bitmap, std::int32_t ColumnCount) = 0;
    virtual std::unique_ptr<TKVRScanPosition> CreateScanPosition() = 0;
    virtual void FreeScanPosition(std::unique_ptr<TKVRScanPosition>& Position) = 0;
    // One step of a range scan: the next record (RecordID) in the scan direction within the range the
    // conditions give. Without Restart the scan continues from the caller's record (RecordID and the
    // record in RecordBuffer). False at the end of the range.
    virtual bool ScanNext(std::int32_t SessionID, bool Restart, bool Forward, const TKVRScanSearchCondition* StartCondition,
                          const TKVRScanSearchCondition* EndCondition, const std::uint8_t* RecordBuffer,
                          TKVRRecordID& RecordID, TKVRScanPosition* Position) = 0;
    // The order of two memory records' keys over the first ColumnCount columns: <0, 0, >0.
    virtual int CompareRecordKeys(const std::uint8_t* RecordA, const std::uint8_t* RecordB,
                                  std::int32_t ColumnCount) = 0;
    // Which of two conditions bounding one range is its lower end: -1 when Condition1 is (a lower bound, or
    // an equality paired with an upper bound), 1 when Condition2 is, 0 when the two do not bound a range.
    virtual int CompareConditionKinds(const TKVRScanSearchCondition& Condition1,
                                      const TKVRScanSearchCondition& Condition2) = 0;
    // Records between the two conditions, estimated from their positions: 0 .. RecordCount.
    virtual std::int64_t EstimateRangeCount(std::int32_t SessionID, const TKVRScanSearchCondition& Condition1,
                                            const TKVRScanSearchCondition& Condition2, std::int64_t RecordCount) = 0;
    // On a unique or primary index: whether no entry has Record's key (two NULL keys are equal). Other
    // indexes: True.
    virtual bool IsKeyUnique(std::int32_t SessionID, const std::uint8_t* Record) = 0;
    // IsKeyUnique of NewRecord when its key differs from OldRecord's; else True.
    virtual bool CheckUniqueOnUpdate(std::int32_t SessionID, const std::uint8_t* OldRecord,
                                     const std::uint8_t* NewRecord) = 0;
    virtual void InsertRecordKey(TKVRCursor& Cursor) = 0;
    virtual void DeleteRecordKey(TKVRCursor& Cursor) = 0;
    // BeforeWrite: removes the key of the cursor's OldRecord; after it: adds the key of its
    // CurrentRecord; both only when the keys differ.
    virtual void UpdateRecordKey(TKVRCursor& Cursor, bool BeforeWrite) = 0;
    // Forgets what the index kept from its last unique check for the insert that follows it: the tree's
    // pages may have changed under it (a rollback or cancel of a session's changes).
    virtual void ForgetInsertPoint() noexcept {}
    // The most entries a page of this index holds: the radix of key-path position numbers.
    virtual std::int32_t GetMaxEntriesPerPage() = 0;
    // Bytes of one leaf entry: the stored key and the record reference (what a range costs per record).
    virtual std::int32_t GetEntrySize() = 0;
    // The record at Path, descending by entry numbers only.
    virtual void GetRecordIDAtPath(std::int32_t SessionID, const TKVRKeyPath& Path, TKVRRecordID& RecordID) = 0;

protected:
    TKVRIndexDef FIndexDef;

private:
    TKVRBaseIndexManager& FManager;
};

// ---- index manager ---------------------------------------------------------------------------------------

// Makes the index object of an open or new index; the B-tree record index unless a test puts in another.
using TKVRIndexFactory = std::unique_ptr<TKVRIndex> (*)(TKVRBaseIndexManager& Manager);

class TKVRBaseIndexManager {
public:
    // Temporary indexes are named this prefix and a new GUID.
    static constexpr std::string_view TemporaryIndexPrefix = "TEMPORARY_INDEX_";

    explicit TKVRBaseIndexManager(TKVRTableData& Table);
    virtual ~TKVRBaseIndexManager();
    TKVRBaseIndexManager(const TKVRBaseIndexManager&) = delete;
    TKVRBaseIndexManager& operator=(const TKVRBaseIndexManager&) = delete;

    TKVRTableData& GetTable() const { return FTable; }

    // The definitions; only stored indexes are written.
    virtual void LoadFromStream(TKVRStream& Stream);
    virtual void SaveToStream(TKVRStream& Stream) const;
    virtual void AssignIndexDefs(const TKVRIndexDefs& Defs);

    // The store of an index: TemporaryPageManager for a temporary one (38102 when the engine gave none),
    // else the table's.
    TKVRPageManager& GetPageManagerForIndex(const TKVRIndexDef& IndexDef) const;
    std::int32_t IndexOfFields(const std::vector<std::string>& FieldNames, const std::vector<std::string>& DescList,
                               const std::vector<std::string>& CaseList, std::int32_t SessionID) const;
    bool HasIndexForFields(const std::vector<std::string>& FieldNames, const std::vector<std::string>& DescList,
                           const std::vector<std::string>& CaseList, std::int32_t SessionID) const {
        return IndexOfFields(FieldNames, DescList, CaseList, SessionID) != -1;
    }
    // A temporary index of the cursor's session over the fields, built now; returns its ObjectID.
    std::int32_t CreateTemporaryIndex(TKVRCursor* Cursor, const std::vector<std::string>& FieldNames,
                                      const std::vector<std::string>& DescList,
                                      const std::vector<std::string>& CaseList);
    // The ObjectID of an index the cursor's session may use for the fields; a temporary one is made
    // (Created) when there is none.
    std::int32_t FindOrCreateIndex(TKVRCursor* Cursor, const std::vector<std::string>& FieldNames,
                                   const std::vector<std::string>& DescList, const std::vector<std::string>& CaseList,
                                   bool& Created);
    // Builds the storage of every definition, in list order (a new table).
    void CreateAllIndexes(TKVRCursor* Cursor);
    // Appends a copy of IndexDef with the next database object ID and builds its storage over the table's
    // records; returns the ObjectID. When the storage cannot be built the definition is gone again.
    std::int32_t AddIndexDef(TKVRCursor* Cursor, const TKVRIndexDef& IndexDef);
    // The open index with that ObjectID, opened now when it is not; 20018 when no definition has it.
    TKVRIndex& GetIndexByID(std::int32_t IndexID);
    // The open index with that ObjectID; nullptr when none is open.
    TKVRIndex* FindIndexByID(std::int32_t IndexID) const;
    void CloseIndex(std::int32_t IndexID);
    // Frees the index's storage, closes it and deletes its definition.
    void DropIndex(std::int32_t SessionID, std::int32_t IndexID);
    // Removes every key of one index, or of all, and closes them.
    void EmptyIndex(std::int32_t SessionID, std::int32_t IndexID);
    void EmptyAllIndexes(std::int32_t SessionID);
    // Key upkeep (see above).
    void InsertRecordKeys(TKVRCursor& Cursor);
    void UpdateRecordKeys(TKVRCursor& Cursor, bool BeforeWrite);
    void DeleteRecordKeys(TKVRCursor& Cursor);
    // ForgetInsertPoint of every open index.
    void ForgetInsertPoints() noexcept;
    // The table's change counter (0 before the record manager exists).
    std::int32_t TableChangeCounter() const;
    // Rebuilds every temporary index whose ChangeCounter is not the table's (Rebuilt tells whether one
    // was); does nothing while a rebuild runs.
    void RefreshTemporaryIndexes(TKVRCursor* Cursor, bool& Rebuilt);
    // Renames every index column on field OldName (compared lower-cased) to NewName, in the definitions
    // and in the open indexes' copies.
    void RenameIndexColumns(std::string_view OldName, std::string_view NewName);

    TKVRIndexDefs IndexDefs;
    std::vector<std::unique_ptr<TKVRIndex>> Indexes;  // the open index objects
    // The store of temporary indexes; given by the engine (not owned).
    TKVRPageManager* TemporaryPageManager = nullptr;
    TKVRIndexFactory IndexFactory;
    bool Rebuilding = false;

private:
    // Builds the storage of the definition at Position; on failure the definition is deleted.
    void CreateIndexStorage(TKVRCursor* Cursor, std::int32_t Position);
    // Change(Index) for every index in definition order, each definition's counter counting one change
    // when CountsAsChange.
    template <typename F>
    void ChangeEveryIndex(bool CountsAsChange, F&& Change);

    TKVRTableData& FTable;
};

// ---- constraint manager ----------------------------------------------------------------------------------

// Generated names keep within this length, so that every constraint stream form holds them.
constexpr std::int32_t KVRMaxGeneratedConstraintName = 254;

// The unique or primary-key constraint a unique or primary index implies: "C_PK" (or "C_Unique") and
// "$" + column for each column, targeting the index by name; nullptr for another index.
std::unique_ptr<TKVRConstraintDef> MakeConstraintFromIndex(const TKVRIndexDef& IndexDef);

class TKVRBaseConstraintManager {
public:
    explicit TKVRBaseConstraintManager(TKVRTableData& Table) : FTable(Table) {}
    virtual ~TKVRBaseConstraintManager() = default;
    TKVRBaseConstraintManager(const TKVRBaseConstraintManager&) = delete;
    TKVRBaseConstraintManager& operator=(const TKVRBaseConstraintManager&) = delete;

    TKVRTableData& GetTable() const { return FTable; }

    void LoadFromStream(TKVRStream& Stream);
    void SaveToStream(TKVRStream& Stream) const;

    // Walks the constraints in list order and stops at the first violation: False, or its exception
    // when RaiseOnError. Unique and primary-key constraints are tested only with CheckUnique.
    bool ValidateRecord(std::int32_t SessionID, const std::uint8_t* RecordBuffer, const std::uint8_t* OldRecordBuffer,
                        bool IsInsert, const TKVRRecordID& RecordID, bool RaiseOnError, bool CheckUnique);
    // Binds a constraint's target and columns to the ObjectIDs of the index and fields they name.
    void ResolveConstraint(TKVRConstraintDef& Def);
    void ResolveAllConstraints();
    // Names every unnamed not-null and check constraint "$C_NotNull$table$field" or "$C_Check$table$field",
    // with a random number appended while the name is taken; at most KVRMaxGeneratedConstraintName
    // characters.
    void GenerateConstraintNames();
    // After a stored index was added: the constraint it implies, with a new ObjectID, resolved.
    void AddConstraintFromIndex(const TKVRIndexDef& IndexDef);
    // Deletes the first unique or primary-key constraint on the index.
    void RemoveIndexConstraint(std::int32_t IndexID);
    // Renames the targets of not-null and check constraints on field OldName and the columns of unique
    // and primary-key constraints on it (names compared lower-cased), so that constraints resolved again
    // by name later still find their field.
    void RenameFieldReferences(std::string_view OldName, std::string_view NewName);

    TKVRConstraintDefs ConstraintDefs;

private:
    TKVRTableData& FTable;
};

// ---- record bitmap ----------------------------------------------------------------------------------------

// The set of records a filtered cursor sees: bit N stands for record number N (or, when IndexOrdered,
// for the key path whose position number in an index is N). Valid while Active and while the table's
// change counter still equals ChangeCounter. Numbers past the bit array's range raise 38103.
class TKVRRecordBitmap {
public:
    explicit TKVRRecordBitmap(TKVRTableData* Table) : FTable(Table) {}
    TKVRRecordBitmap(const TKVRRecordBitmap&) = delete;
    TKVRRecordBitmap& operator=(const TKVRRecordBitmap&) = delete;

    TKVRTableData* GetTable() const { return FTable; }

    void SetBitCount(std::int64_t N);
    // Inactive, without bits.
    void Reset();
    // The table's change counter moved since the bitmap was built.
    bool IsStale() const;
    std::int64_t GetSetBitCount() const { return Bits.SetBitCount(); }
    // On an IndexOrdered bitmap these Reset it instead (it is rebuilt on next use).
    void IncludeRecord(const TKVRRecordID& RecordID);
    void ExcludeRecord(const TKVRRecordID& RecordID);
    void IncludeKeyPath(std::int32_t IndexID, const TKVRKeyPath& KeyPath);
    void ExcludeKeyPath(std::int32_t IndexID, const TKVRKeyPath& KeyPath);
    bool ContainsKeyPath(std::int32_t IndexID, const TKVRKeyPath& KeyPath);
    void SetAll() { Bits.SetAll(); }
    // The 1-based number of the record among the set bits; -1 beyond the bits.
    std::int64_t GetRecNoOfRecord(const TKVRRecordID& RecordID);
    std::int64_t GetRecNoOfKeyPath(std::int32_t IndexID, const TKVRKeyPath& KeyPath);
    // The record (key path) of the RecNo-th set bit; 10428 when there is none.
    void GetRecordIDOfRecNo(TKVRRecordID& RecordID, std::int64_t RecNo);
    void GetKeyPathOfRecNo(std::int32_t IndexID, TKVRKeyPath& KeyPath, std::int64_t RecNo);
    // The next set bit in the direction (the first or last when Restart) from From's bit.
    bool FindNextRecord(bool Restart, bool Forward, const TKVRRecordID& From, TKVRRecordID& RecordID);
    bool FindNextKeyPath(bool Restart, bool Forward, const TKVRKeyPath* FromKeyPath, TKVRKeyPath& KeyPath,
                         std::int32_t IndexID);

    TKVRBitsArray Bits;
    std::uint8_t Active = 0;        // the bitmap is complete and may be used
    std::uint8_t IndexOrdered = 0;  // bit numbers are key-order positions
    std::int32_t ChangeCounter = -1;
    // The cursor restrictions the bits were made under, as the scan planner keys them: bits made under
    // others answer for nothing.
    std::array<std::uintptr_t, 11> Restrictions{};
    // Those restrictions answer for a record from the record alone, so the bits stay true while the table
    // stands still (worked out when the bits are made anew).
    std::uint8_t KeepsAnswers = 0;

private:
    std::int32_t RecordBit(const TKVRRecordID& RecordID) const;
    std::int32_t KeyPathBit(std::int32_t IndexID, const TKVRKeyPath& KeyPath) const;
    // Grows the bits to hold bit N.
    void Cover(std::int32_t N);

    TKVRTableData* FTable;
};
