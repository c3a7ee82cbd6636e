#pragma once
// The three managers every table object owns, the index object they hand out and a cursor's record bitmap:
//   - TKVRBaseFieldManager: the table's columns and their autoincrement counters;
//   - TKVRBaseIndexManager: the index definitions and the open index objects;
//   - TKVRBaseConstraintManager: the constraint definitions;
//   - TKVRIndex: one open index, navigated by key order;
//   - TKVRRecordBitmap: one bit per record number, the records a filtered cursor sees.
// All three engines (disk, MEMORY, TEMP) use these classes as they are. What is here is the state the
// table layer reads and renames; key maintenance, validation and index building come with the index and
// constraint work.
//
// Not thread-safe: every call runs under the owning database's lock.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/KVRBase.h"

class TKVRTableData;
class TKVRBaseIndexManager;
struct TKVRNavigationRequest;

class TKVRBaseFieldManager {
public:
    explicit TKVRBaseFieldManager(TKVRTableData& Table) : FTable(Table) {}
    TKVRBaseFieldManager(const TKVRBaseFieldManager&) = delete;
    TKVRBaseFieldManager& operator=(const TKVRBaseFieldManager&) = delete;

    TKVRTableData& GetTable() const { return FTable; }

    // One counter per field: AutoincInitialValue for the autoincrement data types, else 0.
    void ResetAutoincCounters();
    // True when a field of the BLOB family (BLOB, GRAPHIC, MEMO, FORMATTEDMEMO, WIDEMEMO) exists.
    bool HasBlobFields() const;

    TKVRFieldDefs FieldDefs;
    std::vector<std::int64_t> AutoincCounters;  // the last value handed out, one per field

private:
    TKVRTableData& FTable;
};

// An open index. The B-tree record index is the one implementation; tests use small fakes.
class TKVRIndex {
public:
    // Keeps a private copy of IndexDef.
    TKVRIndex(TKVRBaseIndexManager& Manager, const TKVRIndexDef& IndexDef);
    virtual ~TKVRIndex() = default;
    TKVRIndex(const TKVRIndex&) = delete;
    TKVRIndex& operator=(const TKVRIndex&) = delete;

    const TKVRIndexDef& GetIndexDef() const { return FIndexDef; }
    std::int32_t GetIndexID() const { return FIndexDef.ObjectID; }
    TKVRBaseIndexManager& GetManager() const { return FManager; }

    // The next or prior record in key order from Request's position (or from BOF / EOF), by Request.Mode.
    // Cache, when given, is the cursor's last index position (valid while ChangeCounter matches).
    virtual void GetRecord(std::int32_t SessionID, TKVRNavigationRequest& Request, TKVRIndexPositionCache* Cache,
                           std::int32_t ChangeCounter) = 0;
    // The same when the record at Request's position is gone: moves from where its key stood.
    virtual void GetNearestRecord(std::int32_t SessionID, TKVRNavigationRequest& Request,
                                  TKVRIndexPositionCache* Cache, std::int32_t ChangeCounter) = 0;
    // Removes every key.
    virtual void EmptyIndex(std::int32_t SessionID) = 0;

protected:
    TKVRIndexDef FIndexDef;

private:
    TKVRBaseIndexManager& FManager;
};

class TKVRBaseIndexManager {
public:
    explicit TKVRBaseIndexManager(TKVRTableData& Table) : FTable(Table) {}
    TKVRBaseIndexManager(const TKVRBaseIndexManager&) = delete;
    TKVRBaseIndexManager& operator=(const TKVRBaseIndexManager&) = delete;

    TKVRTableData& GetTable() const { return FTable; }

    // The open index with that ObjectID; nullptr when none is open.
    TKVRIndex* FindIndexByID(std::int32_t IndexID) const;
    // Removes every key of every open index.
    void EmptyAllIndexes(std::int32_t SessionID);
    // Renames every index column on field OldName (compared lower-cased) to NewName, in the definitions
    // and in the open indexes' copies.
    void RenameIndexColumns(std::string_view OldName, std::string_view NewName);

    TKVRIndexDefs IndexDefs;
    std::vector<std::unique_ptr<TKVRIndex>> Indexes;  // the open index objects

private:
    TKVRTableData& FTable;
};

class TKVRBaseConstraintManager {
public:
    explicit TKVRBaseConstraintManager(TKVRTableData& Table) : FTable(Table) {}
    TKVRBaseConstraintManager(const TKVRBaseConstraintManager&) = delete;
    TKVRBaseConstraintManager& operator=(const TKVRBaseConstraintManager&) = delete;

    TKVRTableData& GetTable() const { return FTable; }

    // Renames the targets of not-null and check constraints on field OldName and the columns of unique
    // and primary-key constraints on it (names compared lower-cased), so that constraints resolved again
    // by name later still find their field.
    void RenameFieldReferences(std::string_view OldName, std::string_view NewName);

    TKVRConstraintDefs ConstraintDefs;

private:
    TKVRTableData& FTable;
};

// The set of records a filtered cursor sees: bit N stands for record number N (or, when IndexOrdered,
// for the N-th position in an index's key order). Valid while Active and while the table's change
// counter still equals ChangeCounter.
class TKVRRecordBitmap {
public:
    explicit TKVRRecordBitmap(TKVRTableData* Table) : FTable(Table) {}
    TKVRRecordBitmap(const TKVRRecordBitmap&) = delete;
    TKVRRecordBitmap& operator=(const TKVRRecordBitmap&) = delete;

    TKVRTableData* GetTable() const { return FTable; }
    // Inactive, without bits.
    void Reset();

    TKVRBitsArray Bits;
    std::uint8_t Active = 0;        // the bitmap is complete and may be used
    std::uint8_t IndexOrdered = 0;  // bit numbers are key-order positions
    std::int32_t ChangeCounter = -1;

private:
    TKVRTableData* FTable;
};
