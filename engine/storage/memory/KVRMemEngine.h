#pragma once
// The process-wide in-memory database "MEMORY": tables whose rows, BLOBs and index pages live only in RAM.
//
//   TKVRMemoryDatabaseData   the database; every session of it works as session 0, object IDs count up
//   TKVRMemoryTableData      one table: its rows (TKVRMemoryRecordManager), its BLOBs (a handle table) and
//                            the B-tree pages of its indexes in its own TKVRMemoryPageManager
//   TKVRMemoryRecordManager  rows in one block of fixed-size slots, in slot order
//   TKVRMemoryPageManager    4096-byte pages without header, lent to the page cache as they are stored
//
// Rows. Slot i holds RecordSize bytes at i x RecordSize; the record ID of slot i is {i, 0}. A delete sets
// the slot's bit in the deleted map (bit i mod 8 of byte i div 8) and leaves a hole that is not filled while
// records remain; an insert takes HighestSlot + 1 (slot 0 in an empty table), and Empty starts again at
// slot 0. Room grows by GrowDelta (1000) slots. While no record was ever deleted, record numbers are slot
// numbers; after that they are counted from the deleted map: the deleted slots of every block of 4096 slots
// are kept counted, and within a block the map is counted a word at a time.
//
// BLOBs. A BLOB field's 10-byte memory slot holds a handle in its first 6 bytes (the part records compare):
//   offset size  field
//      0    4    Index       u32, 1-based entry of the table's BLOB list; 0 for a NULL field
//      4    2    Generation  u16, the entry's generation when the value was stored
//      6    4    0
// Each entry owns one engine block: i32 BlockCount, i64 UncompressedSize (12 bytes, little-endian), then
// the stored bytes of the compressed BLOB stream. Freeing a value empties its entry and moves the entry's
// generation on (every table's list starts its generations elsewhere, and 0 is skipped), so that a handle
// left behind in a copied record, or brought from another table, names no value rather than another one
// (short of an entry reused 65,535 times, or a chance match of the generations of two tables):
// such a handle is refused with the operation's "Nil pointer occured" code, never followed. Records hold no
// addresses. A value written into a record buffer replaces the buffer's former value at once, unless that one
// is the stored record's (the record the cursor stands on): the stored record's values go when its update is
// stored, or with the record, so that an edit given up leaves the record whole.
//
// Transactions. The page store changes in place (see KVRPage.h) and the rows are not paged at all, so every
// change applies at once, inside a transaction too, and a rollback leaves these tables as they are. An
// operation that fails part-way is undone whole: its index pages by the page operation, its row by hand.
//
// Locking: every operation runs under the database's lock, which is every table object's lock too;
// the managers take none of their own.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRPage.h"

class TKVRTemporaryPageManager;

// ---- page store --------------------------------------------------------------------------------------------

class TKVRMemoryPageManager : public TKVRPageManager {
public:
    static constexpr std::uint16_t StorePageSize = 4096;
    static constexpr std::int32_t GrowStep = 50;  // numbers the allocation map grows by

    TKVRMemoryPageManager();
    ~TKVRMemoryPageManager() override;

    // The highest number ever handed out; -1 for a store that never had a page.
    std::int32_t HighestPageNo() const { return FHighestPageNo; }
    bool IsAllocated(std::int32_t PageNo) const;

protected:
    friend class TKVRTemporaryPageManager;

    // The lowest free number (or HighestPageNo + 1); the page shows that number's stored buffer, which keeps
    // the bytes of the number's earlier use.
    void InternalAddPage(TKVRPage* Page) override;
    // The number is free again; its buffer stays for the next use.
    void InternalRemovePage(std::int32_t PageNo) override;
    // 10392 for a number not in use; the page shows the stored buffer.
    bool InternalReadPage(TKVRPage* Page) override;
    // 10393 for a number not in use; a page that grew its own buffer (a split) copies it into the store.
    void InternalWritePage(TKVRPage* Page) override;

private:
    TKVRBitsArray FAllocated;             // bit set = number in use
    std::vector<TKVRMemBlock> FBuffers;   // one zero-filled block of 4096 bytes per number handed out
    std::int32_t FHighestPageNo = -1;
};

// ---- rows --------------------------------------------------------------------------------------------------

class TKVRMemoryRecordManager : public TKVRBaseRecordManager {
public:
    static constexpr std::int32_t DefaultGrowDelta = 1000;

    // 10011 for a record size 0 unless DesignMode.
    TKVRMemoryRecordManager(std::int32_t ARecordSize, std::int32_t GrowDelta, bool DesignMode = false);
    ~TKVRMemoryRecordManager() override;

    void Empty(std::int32_t SessionID) override;
    bool InsertRecord(std::int32_t SessionID, const std::uint8_t* RecordBuffer, TKVRRecordID& RecordID) override;
    // False for a slot outside LowestSlot .. HighestSlot or deleted.
    bool UpdateRecord(std::int32_t SessionID, const std::uint8_t* RecordBuffer, const TKVRRecordID& RecordID) override;
    bool DeleteRecord(std::int32_t SessionID, const TKVRRecordID& RecordID) override;
    void GetRecord(std::int32_t SessionID, TKVRNavigationRequest& Request) override;
    int CompareRecordIDs(const TKVRRecordID& RecordID1, const TKVRRecordID& RecordID2) override;
    // The record's place between LowestSlot and HighestSlot scaled to 1 .. RecordCount; -1 for no record.
    std::int64_t GetApproxRecNo(std::int32_t SessionID, const TKVRRecordID& RecordID) override;

    // The slot of the (N + 1)-th live record in slot order (N 0-based); -1 for N < 0 or N > RecordCount.
    // N = RecordCount names a slot past HighestSlot, where no record is.
    std::int32_t SlotOfRecNo(std::int64_t N) const;
    // The live records from slot 0 up to and including Slot (RecordCount from HighestSlot on); -1 for Slot at
    // or past the capacity.
    std::int64_t RecNoOfSlot(std::int32_t Slot) const;

    // Takes back the insert that gave RecordID, exactly: the slot is free again and every counter but the
    // change counter as before it. For an operation whose later steps failed.
    void UndoInsert(const TKVRRecordID& RecordID);
    // The stored bytes of a live slot; nil otherwise.
    const std::uint8_t* RecordAt(std::int32_t Slot) const;
    bool IsLive(std::int32_t Slot) const;

    std::int32_t Capacity() const { return FCapacity; }
    std::int32_t LowestSlot() const { return FLowestSlot; }
    std::int32_t HighestSlot() const { return FHighestSlot; }
    bool NoDeletions() const { return FNoDeletions; }

private:
    bool IsDeleted(std::int32_t Slot) const { return (FDeletedMap.Data()[Slot >> 3] >> (Slot & 7)) & 1; }
    void SetDeleted(std::int32_t Slot, bool Value);
    std::uint8_t* SlotPtr(std::int32_t Slot) const {
        return FRecords.Data() + static_cast<std::size_t>(Slot) * static_cast<std::size_t>(RecordSize);
    }
    void Grow();
    // The deleted slots among slots 0 .. Slot.
    std::int64_t DeletedUpTo(std::int32_t Slot) const;
    // A slot answered to a request: its bytes copied into the buffer (10019 on failure).
    void Answer(TKVRNavigationRequest& Request, std::int32_t Slot) const;

    TKVRMemBlock FRecords;    // FCapacity x RecordSize bytes
    TKVRMemBlock FDeletedMap;  // ceil(FCapacity / 8) bytes
    // The set bits of the map in every block of CountBlockSlots slots: record numbers are counted a block at
    // a time, then by words.
    static constexpr std::int32_t CountBlockSlots = 4096;
    std::vector<std::int32_t> FDeletedInBlock;
    std::int32_t FCapacity = 0;
    std::int32_t FGrowDelta;
    std::int32_t FLowestSlot = 0;
    std::int32_t FHighestSlot = 0;
    bool FNoDeletions = true;
};

// The number of zero bits of every byte value: the live slots a deleted-map byte stands for.
extern const std::uint8_t KVRZeroBitCounts[256];

// ---- BLOB values ---------------------------------------------------------------------------------------------

// The BLOB values of one memory table, named by handles (see above).
class TKVRMemoryBlobList {
public:
    static constexpr std::int32_t HeaderSize = 12;  // i32 BlockCount, i64 UncompressedSize

    struct THandle {
        std::uint32_t Index = 0;       // 1-based; 0 = none
        std::uint16_t Generation = 0;
    };
    static THandle Load(const std::uint8_t* Slot) { return {LoadLE32(Slot), LoadLE16(Slot + 4)}; }
    static bool Same(THandle A, THandle B) { return A.Index == B.Index && A.Generation == B.Generation; }
    static void Store(std::uint8_t* Slot, THandle Handle);

    // A new value of HeaderSize + StoredSize bytes holding the counts; its stored bytes are the caller's to
    // fill (through Block).
    THandle Add(std::int32_t BlockCount, std::int64_t UncompressedSize, std::int64_t StoredSize);
    // The block of a live handle; nil for one that names no value.
    std::uint8_t* Block(THandle Handle) const;
    // The stored bytes of a live value (its block's size minus the header).
    std::int64_t StoredSize(THandle Handle) const;
    // Frees the value; False for a handle that names none.
    bool Free(THandle Handle);
    void Clear();
    // Values held.
    std::int32_t Count() const { return FLive; }

private:
    struct TEntry {
        TKVRMemBlock Block;
        std::uint16_t Generation = 1;
    };
    // Where this list's generations start: lists of different tables start apart.
    std::uint16_t FFirstGeneration = NextFirstGeneration();
    static std::uint16_t NextFirstGeneration() noexcept;
    std::vector<TEntry> FEntries;
    std::vector<std::uint32_t> FFree;  // entries without a value, reused first
    std::int32_t FLive = 0;
};

// ---- shared by the MEMORY and TEMP tables ----------------------------------------------------------------------

// What an insert or update of a table of either engine does to the cursor's filter bitmap, when it is active:
// the record is in when the cursor's range and filters accept it, out otherwise.
void KVRNoteInsertedRecord(TKVRTableData& Table, TKVRCursor& Cursor);

// The part of a MEMORY or TEMP table object that does not depend on how it keeps its rows: its store
// changes in place, and every operation runs under the database's lock as one write of the cursor's session.
class TKVRInPlaceTableData : public TKVRTableData {
public:
    using TKVRTableData::TKVRTableData;

    // Frees the table object too (the caller no longer touches it), unless OnClose while cursors use it.
    void DeleteTable(TKVRCursor* Cursor, bool OnClose) override;
    // The table takes the cursor's spelling of its name.
    void OpenTable(TKVRCursor& Cursor) override;
    // A new index whose write fails leaves no definition (nor constraint) behind.
    void AddIndex(const TKVRIndexDef& IndexDef, TKVRCursor* Cursor) override;
    void DeleteIndex(std::int32_t IndexID, TKVRCursor* Cursor) override;
    std::int64_t GetLastAutoincValue(std::int32_t FieldNo, TKVRBaseSession* Session) override;
    void FreeBlobData(TKVRCursor& Cursor, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                      const TKVRBlobDataHeader& Header, std::uint8_t*& Data) override;

protected:
    // The cursor's record, then its keys, as one write; when a later step fails the row is taken back
    // (TakeBackInsert) and the index pages go back with the write. NoManagerCode and NoBufferCode are raised
    // without a record manager or a record buffer.
    bool InsertRow(TKVRCursor& Cursor, std::int32_t NoManagerCode, std::int32_t NoBufferCode);
    virtual void TakeBackInsert(const TKVRRecordID& RecordID) = 0;
    // The rows, the indexes (their trees live in the store) and the definitions go; the engines' destructors
    // call it before their store goes.
    void ReleaseManagers() noexcept;
};

// The database part common to "MEMORY" and "TEMP": object IDs count up from a counter of its own.
class TKVRInPlaceDatabaseData : public TKVRDatabaseData {
public:
    using TKVRDatabaseData::TKVRDatabaseData;
    ~TKVRInPlaceDatabaseData() override;

    std::int32_t GetNextObjectID() override;

private:
    std::int32_t FTableCounter = 0;
};

// ---- table --------------------------------------------------------------------------------------------------

class TKVRMemoryTableData : public TKVRInPlaceTableData {
public:
    TKVRMemoryTableData(TKVRDatabaseData& Database, std::string_view TableName,
                        std::int32_t GrowDelta = TKVRMemoryRecordManager::DefaultGrowDelta);
    ~TKVRMemoryTableData() override;

    TKVRMemoryRecordManager& Records() const;
    TKVRMemoryPageManager& Pages() const { return *FPages; }
    const TKVRMemoryBlobList& Blobs() const { return FBlobs; }

    void CreateRecordManager() override;
    void CreateIndexManager(const TKVRIndexDefs& IndexDefs) override;
    // 30040 for a constraint that is not a primary key, unique, not null or check.
    void CreateConstraintManager(const TKVRConstraintDefs& ConstraintDefs) override;
    // 10025 without fields unless the cursor is in DesignMode.
    void CreateTable(TKVRCursor& Cursor, const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                     const TKVRConstraintDefs& ConstraintDefs) override;
    void EmptyTable(TKVRCursor* Cursor) override;

    std::int64_t GetRecordNumberLimit(std::int32_t SessionID) override;
    std::int64_t RecordIDToNumber(const TKVRRecordID& RecordID) override { return RecordID.PageNo; }
    void NumberToRecordID(TKVRRecordID& RecordID, std::int64_t Number) override;
    void InternalSetRecNo(TKVRCursor& Cursor, std::int64_t RecNo) override;
    std::int64_t InternalGetRecNo(TKVRCursor& Cursor) override;
    std::int64_t GetRecordCount(TKVRCursor& Cursor) override;

    bool InsertRecord(TKVRCursor& Cursor) override;
    bool UpdateRecord(TKVRCursor& Cursor) override;
    // The cursor then stands on the record after the deleted one, else the one before, else at BOF.
    bool DeleteRecord(TKVRCursor& Cursor) override;

    void WriteBlob(TKVRCursor& Cursor, std::int32_t FieldNo, TKVRLocalBLOBStream& Stream) override;
    void FreeBlob(std::uint8_t* RecordBuffer, std::int32_t FieldNo) override;
    std::unique_ptr<TKVRLocalBLOBStream> OpenBlobStream(TKVRCursor& Cursor, bool IsNew, std::int32_t FieldNo,
                                                        std::uint16_t OpenMode) override;
    void ReadBlobData(TKVRCursor& Cursor, std::int32_t FieldNo, std::uint8_t* RecordBuffer, TKVRBlobDataHeader& Header,
                      std::uint8_t*& Data) override;
    void WriteBlobData(TKVRCursor& Cursor, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                       const TKVRBlobDataHeader& Header, const std::uint8_t* Data) override;

protected:
    void TakeBackInsert(const TKVRRecordID& RecordID) override;

private:
    // The handle slot of BLOB field FieldNo in a memory record.
    std::uint8_t* BlobSlot(std::uint8_t* RecordBuffer, std::int32_t FieldNo) const;
    // Frees the value of every BLOB field of Record that has one (whatever the field's settings: the values go
    // with their record); the fields become NULL in Clear when it is given.
    void FreeRecordValues(const std::uint8_t* Record, std::uint8_t* Clear);
    // The BLOB values of a record being updated that the new record no longer holds.
    void FreeReplacedValues(const std::uint8_t* Old, const std::uint8_t* New);
    // 10118 when the field of a record buffer holds a handle that names no value.
    void CheckBufferValue(std::uint8_t* Record, std::int32_t FieldNo);
    // The field of a record buffer takes New (NULL for none); the value it held goes unless the stored record
    // the cursor stands on holds it (an edit's values replace the stored ones only when it is posted).
    void ReplaceBufferValue(const TKVRCursor& Cursor, std::uint8_t* Record, std::int32_t FieldNo,
                            const TKVRMemoryBlobList::THandle* New);
    void DropBufferValue(const TKVRCursor& Cursor, const std::uint8_t* Record, std::int32_t FieldNo);
    // Frees the field's value when it has one, and sets the field NULL; Code for a handle that names none.
    void ReleaseBlobValue(std::uint8_t* RecordBuffer, std::int32_t FieldNo, std::int32_t Code);

    std::unique_ptr<TKVRMemoryPageManager> FPages;
    TKVRMemoryBlobList FBlobs;
    std::int32_t FGrowDelta;
    bool FDesignMode = false;  // of the cursor that creates the table, while it does
};

// ---- database -----------------------------------------------------------------------------------------------

class TKVRMemoryDatabaseData : public TKVRInPlaceDatabaseData {
public:
    static constexpr std::string_view DatabaseName = "MEMORY";

    TKVRMemoryDatabaseData() : TKVRInPlaceDatabaseData(DatabaseName) {}

    TKVRTableData& CreateTableData(TKVRCursor& Cursor) override;
};
