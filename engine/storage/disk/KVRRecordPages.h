#pragma once
// Record pages and the disk record manager: where the rows of a disk table live.
//
// A record page is a page of type ptTableRecord whose header's OwnerTableID is the table's ID. It holds R
// fixed-size slots of one disk record each (the memory record with every BLOB field's 10 bytes cut to
// its 6-byte stored reference), behind a presence bitmap:
//   data offset      size                content
//      0             B = ceil(R / 8)     presence bitmap: slot i is bit (i mod 8) of byte (i div 8); set = used
//      B + i * S     S = DiskRecordSize  slot i, for i = 0 .. R - 1
// R = floor((D - 1) / (S + 1/8)) = floor(8 (D - 1) / (8 S + 1)) for the page data size D: each record takes
// its bytes and one bit, and the 1 covers the rounding of the bitmap. A record of D - 1 bytes or more
// (R = 0) cannot be stored.
//
// A record's TKVRRecordID is (page number, slot); its number in the table's dense numbering is
// PageNo * R + Slot. A page exists while it holds a record: the first insert that finds every page full
// adds one, the delete of its last record removes it. The record map (TKVRBTreeRecordPageIndex) gives
// every record page of the table its record count, and the table's metadata keeps the map's root.
//
// The table-state header the manager owns, 8 bytes little-endian at its place in the table-state file:
//   offset size  field
//      0    4    ChangeCounter  i32
//      4    4    RecordCount    the low 32 bits; loading sets the high half to 0
//
// Navigation tolerates pages another session or process freed or reused: a page that is no longer a
// record page of this table (or lies past the file's end, or is a free-space map page) ends a forward step
// (EOF), sends a backward step to the table's last record, and fails a re-read. A step from a page the
// session emptied itself (no longer in the map, not yet freed) goes on at its neighbour in the map.
// A page the map names is the table's by definition: when its header says another type, owner or a freed
// page, the header (or the map) is damaged, and every read, step or change that reaches it raises (20153
// for the type, 38304 otherwise) rather than reading the table short. An enciphered page's CRC covers its
// data area only, so these header checks are the ones that guard its header.
//
// Not thread-safe and without a lock of its own: the table object calls it under the database lock.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/foundation/KVRMemory.h"
#include "engine/storage/KVRBTreePageIndex.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRPage.h"

class TKVRDiskPageManager;
class TKVRStream;

// Records per page for a page data size and a disk record size; 0 when not even one fits.
constexpr std::int32_t RecordsPerPageFor(std::int32_t PageDataSize, std::int32_t DiskRecordSize) {
    if (PageDataSize < 1 || DiskRecordSize < 1) return 0;
    return static_cast<std::int32_t>((8 * std::int64_t{PageDataSize - 1}) / (8 * std::int64_t{DiskRecordSize} + 1));
}

// The view of one lent record page: its bitmap and slots. It neither lends nor returns the page.
class TKVRSmallRecordPage {
public:
    // 20140 "Invalid number of records on page" when the bitmap and R slots do not fit in the data area.
    TKVRSmallRecordPage(TKVRPage* Page, std::int32_t RecordsPerPage, std::int32_t DiskRecordSize);

    TKVRPage* Page() const { return FPage; }
    std::int32_t RecordsPerPage() const { return FRecordsPerPage; }
    std::int32_t BitmapSize() const { return FBitmapSize; }

    // The lowest free slot; False when the page is full.
    bool FindFreeSlot(std::int32_t& Slot) const;
    std::int64_t CountRecords() const;
    // Stores DiskRecord in the lowest free slot and marks the page changed; 20141 when it is full.
    void AddRecord(const std::uint8_t* DiskRecord, TKVRRecordID& RecordID);
    // Overwrite or free a used slot (the page marked changed); False for a free slot.
    bool UpdateRecord(const std::uint8_t* DiskRecord, const TKVRRecordID& RecordID);
    bool DeleteRecord(const TKVRRecordID& RecordID);
    // Copies a used slot out; False for a free one.
    bool ReadRecord(const TKVRRecordID& RecordID, std::uint8_t* DiskRecord) const;
    // The slot's bytes when it is used, else nil.
    const std::uint8_t* RecordAt(const TKVRRecordID& RecordID) const;
    // The lowest (highest) used slot: 20143 (20144) on a page without records.
    void FirstRecord(TKVRRecordID& RecordID) const;
    void LastRecord(TKVRRecordID& RecordID) const;
    // The next higher (lower) used slot of this page after RecordID's; False when there is none. PageNo
    // becomes this page's number.
    bool NextRecord(TKVRRecordID& RecordID) const;
    bool PriorRecord(TKVRRecordID& RecordID) const;
    // The Index-th used slot (from 0); 20146 when the page holds fewer records.
    void RecordByIndex(std::int32_t Index, TKVRRecordID& RecordID) const;
    // Used slots below RecordID's.
    std::int32_t CountBefore(const TKVRRecordID& RecordID) const;

    // Used slots of a record page's data area (a page read without lending it).
    static std::int64_t CountRecordsIn(const std::uint8_t* Data, std::int32_t RecordsPerPage);

private:
    bool IsUsed(std::int32_t Slot) const;
    std::uint8_t* SlotData(std::int32_t Slot) const { return FData + FBitmapSize + Slot * FDiskRecordSize; }
    // Slot numbers outside 0 .. R - 1 count as free.
    bool InRange(std::int32_t Slot) const { return Slot >= 0 && Slot < FRecordsPerPage; }

    TKVRPage* FPage;
    std::uint8_t* FData;
    std::int32_t FRecordsPerPage;
    std::int32_t FDiskRecordSize;
    std::int32_t FBitmapSize;
};

// The record store of one disk table.
class TKVRDiskRecordManager final : public TKVRBaseRecordManager {
public:
    // The table-state header's size.
    static constexpr std::int32_t HeaderSize = 8;

    // A manager without layout for the table TableID, whose fields FieldDefs describes (both outlive it).
    TKVRDiskRecordManager(TKVRDiskPageManager& PageManager, std::int32_t TableID, const TKVRFieldDefs& FieldDefs);
    ~TKVRDiskRecordManager() override;

    // Sets the record sizes and R, and zeroes the counters. 20174 when a disk record does not fit a page.
    void SetRecordLayout(std::int32_t MemoryRecordSize, std::int32_t DiskRecordSize, std::int32_t FieldCount);
    std::int32_t RecordsPerPage() const { return FRecordsPerPage; }
    std::int32_t DiskRecordSize() const { return FDiskRecordSize; }
    std::int32_t TableID() const { return FTableID; }
    TKVRBTreeRecordPageIndex& RecordPageIndex() { return FRecordPageIndex; }

    // Whether a lent page is a record page of this table (always, in repair or in a file of a format
    // before 2.99): a stamp of a page in use, type ptTableRecord and this table's ID.
    bool IsValidRecordPage(const TKVRPage* Page) const;

    // The record map's tree: created for the engine's session; emptied and dropped with the records.
    void CreateStorage();
    void DropStorage(std::int32_t SessionID);
    // The map's root page number as an i32, in the table's metadata.
    void LoadFromStream(TKVRStream& Stream);
    void SaveToStream(TKVRStream& Stream) const;
    // The table-state header (see the top of this file) at Offset of a Size-byte buffer; Offset advances
    // by 8. 38301 when it does not fit, with nothing changed.
    void LoadHeader(const std::uint8_t* Buffer, std::int32_t Size, std::int32_t& Offset);
    void SaveHeader(std::uint8_t* Buffer, std::int32_t Size, std::int32_t& Offset) const;

    // The record with 1-based number RecNo in storage order. The map's codes for a number past the end.
    void RecordIDByRecNo(std::int32_t SessionID, std::int64_t RecNo, TKVRRecordID& RecordID);
    // The 1-based number of a stored record in storage order.
    std::int64_t RecNoOfRecordID(std::int32_t SessionID, const TKVRRecordID& RecordID);
    // Repair: a new map of every page of the file that is a used record page of this table, and the record
    // count they hold. Pages are read without entering the cache; a page that cannot be read, or is of
    // another kind, is passed over. The old map's pages are left to the repair's copy.
    void RebuildRecordPageIndex(std::int32_t SessionID);
    // 20292 unless the map's counts add up to RecordCount.
    void CheckRecordCount(std::int32_t SessionID);

    // ---- the record store ----
    // Removes every record page and empties the map; RecordCount becomes 0, the change counter counts on.
    void Empty(std::int32_t SessionID) override;
    // Never raises: False when the record could not be stored, with the counters as they were and the
    // reason in LastError / LastErrorCode. Page changes made before the failure stay in the session's set
    // for the caller's operation to undo.
    bool InsertRecord(std::int32_t SessionID, const std::uint8_t* RecordBuffer, TKVRRecordID& RecordID) override;
    // False when the slot is free or its page is no record page of this table (a page of another type
    // always counts as foreign, also in repair).
    bool UpdateRecord(std::int32_t SessionID, const std::uint8_t* RecordBuffer, const TKVRRecordID& RecordID) override;
    bool DeleteRecord(std::int32_t SessionID, const TKVRRecordID& RecordID) override;
    void GetRecord(std::int32_t SessionID, TKVRNavigationRequest& Request) override;
    int CompareRecordIDs(const TKVRRecordID& RecordID1, const TKVRRecordID& RecordID2) override;
    // RecordCount div 2, whatever the record: only costs use it.
    std::int64_t GetApproxRecNo(std::int32_t SessionID, const TKVRRecordID& RecordID) override;

    // Why the last InsertRecord answered False.
    std::string LastError;
    std::int32_t LastErrorCode = 0;

private:
    void CheckLayout() const;
    // Lends PageNo as a record page (type ptTableRecord).
    TKVRLentPage RecordPage(std::int32_t SessionID, std::int32_t PageNo);
    // Lends PageNo whatever its type, for navigation; empty when it lies outside the file.
    TKVRLentPage AnyPage(std::int32_t SessionID, std::int32_t PageNo);
    // Lends PageNo for a change; empty when it is no record page of this table (and the map no longer
    // names it, see CheckLeftPage).
    TKVRLentPage OwnPage(std::int32_t SessionID, std::int32_t PageNo);
    // A page the header of which contradicts the table: 20153 when it is of another type, else 38304 (another
    // owner, freed, or outside the file; Page nil).
    [[noreturn]] void RaiseNotOwnPage(const TKVRPage* Page, std::int32_t PageNo) const;
    // A page the record map names must be a record page of this table (RaiseNotOwnPage otherwise).
    void RequireMappedPage(const TKVRPage* Page, std::int32_t PageNo) const;
    // A record ID's page that is no record page of this table was freed or reused since, unless the map
    // still names it: then its header is damaged (RaiseNotOwnPage).
    void CheckLeftPage(std::int32_t SessionID, const TKVRPage* Page, std::int32_t PageNo);
    // Reads RecordID's slot into Request (the record buffer when given); False for a free slot.
    bool ReadInto(const TKVRSmallRecordPage& View, const TKVRRecordID& RecordID, TKVRNavigationRequest& Request) const;
    void Found(TKVRNavigationRequest& Request, const TKVRRecordID& RecordID) const;
    void FirstOfTable(std::int32_t SessionID, TKVRNavigationRequest& Request);
    void LastOfTable(std::int32_t SessionID, TKVRNavigationRequest& Request);
    // The next (Forward) or prior record from Request.RecordID.
    void Step(std::int32_t SessionID, TKVRNavigationRequest& Request, bool Forward);
    void ReadCurrent(std::int32_t SessionID, TKVRNavigationRequest& Request);
    TKVRSmallRecordPage View(TKVRPage* Page) const { return TKVRSmallRecordPage(Page, FRecordsPerPage, FDiskRecordSize); }

    TKVRDiskPageManager& FPageManager;
    const TKVRFieldDefs& FFieldDefs;
    TKVRBTreeRecordPageIndex FRecordPageIndex;
    std::int32_t FTableID;
    std::int32_t FRecordsPerPage = 0;
    std::int32_t FDiskRecordSize = 0;
    TKVRMemBlock FDiskRecordBuffer;
};
