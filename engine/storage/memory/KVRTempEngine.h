#pragma once
// The process-wide temporary database "TEMP": tables filled once and then read (query results, work
// tables), and the page store of temporary indexes.
//
//   TKVRTemporaryDatabaseData   the database; every session of it works as session 0
//   TKVRTemporaryTableData      one insert-only table: rows, a BLOB side stream, index pages
//   TKVRTemporaryRecordManager  rows in insertion order, in RAM up to a limit and then in a spill file
//   TKVRTemporaryPageManager    4096-byte pages without header: in RAM (an inner memory store) up to a
//                               limit, then in a spill file
//
// Limits. A tenth of the free memory when the table's managers are made bounds the rows in RAM
// (RAMLimit = (free div 10) div RecordSize) and, apart, the index pages in RAM (RAMPageLimit =
// (free div 10) div 4096); the free-memory figure is capped at 2^31 - 1, so both fit an i32. A table whose
// creating cursor forbids temporary files (NoTempFiles) keeps everything in RAM.
//
// Rows. The record ID of a row is its 0-based insertion number as a 48-bit little-endian number (the i32
// part the low 32 bits, the u16 part the next 16); its record number is the ID + 1. Row n < RAMLimit sits
// in RAM at n x RecordSize; row n >= RAMLimit in the spill file at byte (n - RAMLimit) x RecordSize.
// Spilled rows wait in a write buffer of BlockRecords (10) rows and go to the file when it is full; a read
// of a waiting row is served from the buffer, so that reading never writes.
//
// Pages. Numbers below the first spilled one are RAM pages of the inner store (the lowest free number is
// reused); once a page spilled, every new page goes to the file with the next number, page n at byte
// (n - FirstFilePageNo) x 4096, the file grown by half again whenever it is too short. Offsets are 64-bit,
// so the file may pass 2 GB. A file page whose write the file refuses raises 38510 only when an undo can
// follow (its session's operation is open: its rollback writes the page again); a write nothing would undo
// (the write-back of a rollback, a commit outside an operation) keeps the content in RAM instead, where
// reads find it, until the file takes a write of it: a failed change is undone whole at once.
//
// BLOBs. A BLOB field's slot holds, in its first 8 bytes, the offset (i64, little-endian) of the value in
// the table's side stream, which is only ever appended to:
//   offset size  field
//      0    20   TKVRBlobDataHeader (BlockCount i32, UncompressedSize i64, StoredSize i64)
//     20    StoredSize bytes of the compressed BLOB stream
//
// Spill files are temporary files (unlinked at once) of the platform file layer. Like "MEMORY", these
// tables are not transactional: every change applies at once and a failed one is undone whole, a failed
// spill write included.

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include "engine/foundation/KVRStream.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRPage.h"
#include "engine/storage/memory/KVRMemEngine.h"

// ---- page store --------------------------------------------------------------------------------------------

class TKVRTemporaryPageManager : public TKVRPageManager {
public:
    static constexpr std::uint16_t StorePageSize = 4096;

    explicit TKVRTemporaryPageManager(bool InMemoryOnly);
    ~TKVRTemporaryPageManager() override;

    std::int32_t RAMPageLimit() const { return FRAMPageLimit; }
    std::int32_t NextPageNo() const { return FNextPageNo; }
    // The number of the first page that went to the spill file; -1 while none did.
    std::int32_t FirstFilePageNo() const { return FFirstFilePageNo; }
    bool HasSpillFile() const { return FSpill != nullptr; }
    // The spill file, nil while there is none (for reading its bytes through the handle).
    const TKVRFileStream* SpillFile() const { return FSpill.get(); }
    bool InMemoryOnly() const { return FInMemoryOnly; }

protected:
    void InternalAddPage(TKVRPage* Page) override;
    void InternalRemovePage(std::int32_t PageNo) override;
    // 10396 for a number not in use; 30482 for a file page without a spill file.
    bool InternalReadPage(TKVRPage* Page) override;
    // 10397 for a number not in use; 38510 when the spill file refuses the write of an operation that its
    // rollback can undo (see Pages above).
    void InternalWritePage(TKVRPage* Page) override;

private:
    bool IsFilePage(std::int32_t PageNo) const { return FFirstFilePageNo >= 0 && PageNo >= FFirstFilePageNo; }
    std::int64_t FileOffset(std::int32_t PageNo) const {
        return std::int64_t(PageNo - FFirstFilePageNo) * StorePageSize;
    }
    void CreateSpillFile();
    // Page PageNo's 4096 bytes into the file; False when the file refuses them.
    bool WriteToFile(std::int32_t PageNo, const std::uint8_t* Data) noexcept;
    // Offers the held pages to the file again; those it takes leave RAM.
    void WriteHeldPages() noexcept;
    // The bit of PageNo, the map grown to hold it.
    void MarkAllocated(std::int32_t PageNo);

    TKVRBitsArray FAllocated;  // bit set = number in use
    std::int32_t FNextPageNo = 0;
    std::int32_t FRAMPageLimit;
    std::int32_t FFirstFilePageNo = -1;
    std::int64_t FFileSize = 0;
    TKVRMemoryPageManager FInner;
    std::map<std::int32_t, TKVRMemBlock> FHeld;  // file pages whose content the file refused, by number
    std::unique_ptr<TKVRFileStream> FSpill;
    bool FInMemoryOnly;
};

// ---- rows --------------------------------------------------------------------------------------------------

class TKVRTemporaryRecordManager : public TKVRBaseRecordManager {
public:
    static constexpr std::int32_t DefaultBlockRecords = 10;
    static constexpr std::int32_t DefaultGrowDelta = 1000;

    // 10124 for a record size 0.
    TKVRTemporaryRecordManager(std::int32_t ARecordSize, std::int32_t BlockRecords, std::int32_t GrowDelta,
                               bool InMemoryOnly);
    ~TKVRTemporaryRecordManager() override;

    void Empty(std::int32_t SessionID) override;
    // False when RAM cannot grow; a spill write that fails raises (10125, 10128) and adds nothing.
    bool InsertRecord(std::int32_t SessionID, const std::uint8_t* RecordBuffer, TKVRRecordID& RecordID) override;
    bool UpdateRecord(std::int32_t, const std::uint8_t*, const TKVRRecordID&) override { return false; }
    bool DeleteRecord(std::int32_t, const TKVRRecordID&) override { return false; }
    void GetRecord(std::int32_t SessionID, TKVRNavigationRequest& Request) override;
    // As 48-bit unsigned numbers.
    int CompareRecordIDs(const TKVRRecordID& RecordID1, const TKVRRecordID& RecordID2) override;
    std::int64_t GetApproxRecNo(std::int32_t SessionID, const TKVRRecordID& RecordID) override;

    // Row Number into Buffer (RecordSize bytes): 10127 for a row not there, 10129 / 10130 for the file.
    void ReadRecord(std::uint8_t* Buffer, std::int64_t Number);
    // Writes the waiting rows to the file (10126, 10128, 10125); they stay waiting when it fails.
    void FlushBlock();
    // Takes back the last insert (a later step of its operation failed).
    void UndoLastInsert();

    static std::int64_t NumberOf(const TKVRRecordID& RecordID) {
        return std::int64_t(std::uint32_t(RecordID.PageNo)) | (std::int64_t(RecordID.SlotNo) << 32);
    }
    static TKVRRecordID IDOf(std::int64_t Number) {
        return {static_cast<std::int32_t>(std::uint32_t(Number)), static_cast<std::uint16_t>(Number >> 32)};
    }

    std::int32_t RAMLimit() const { return FRAMLimit; }
    std::int64_t RAMCount() const { return FRAMCount; }
    std::int32_t PendingRecords() const { return FPending; }
    bool HasSpillFile() const { return FSpill != nullptr; }
    // The spill file, nil while there is none (for reading its bytes through the handle).
    const TKVRFileStream* SpillFile() const { return FSpill.get(); }

private:
    std::uint8_t* RAMSlot(std::int64_t Number) const {
        return FRAM.Data() + static_cast<std::size_t>(Number) * static_cast<std::size_t>(RecordSize);
    }

    TKVRMemBlock FRAM;             // FRAMCapacity x RecordSize bytes
    std::int64_t FRAMCount = 0;
    std::int64_t FRAMCapacity = 0;
    std::int32_t FRAMLimit;
    std::int32_t FGrowDelta;
    std::int32_t FBlockRecords;
    TKVRMemBlock FBlock;           // the write buffer: FBlockRecords x RecordSize bytes
    std::int32_t FPending = 0;     // rows waiting in it, the last ones inserted
    std::unique_ptr<TKVRFileStream> FSpill;
    bool FInMemoryOnly;
};

// ---- table --------------------------------------------------------------------------------------------------

class TKVRTemporaryTableData : public TKVRInPlaceTableData {
public:
    TKVRTemporaryTableData(TKVRDatabaseData& Database, std::string_view TableName,
                           std::int32_t GrowDelta = TKVRTemporaryRecordManager::DefaultGrowDelta,
                           std::int32_t BlockRecords = TKVRTemporaryRecordManager::DefaultBlockRecords);
    ~TKVRTemporaryTableData() override;

    TKVRTemporaryRecordManager& Records() const;
    TKVRTemporaryPageManager* Pages() const { return FPages.get(); }
    TKVRStream* BlobStream() const { return FBlobStream.get(); }
    bool InMemoryOnly() const { return FInMemoryOnly; }

    void CreateRecordManager() override;
    void CreateIndexManager(const TKVRIndexDefs& IndexDefs) override;
    // 10132 without fields, also in DesignMode.
    void CreateTable(TKVRCursor& Cursor, const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                     const TKVRConstraintDefs& ConstraintDefs) override;
    // The side stream starts afresh (a table with BLOB fields keeps one). A commit of the emptied trees that
    // fails (a spill write) keeps the rows and the trees.
    void EmptyTable(TKVRCursor* Cursor) override;

    std::int64_t GetRecordNumberLimit(std::int32_t SessionID) override;
    std::int64_t RecordIDToNumber(const TKVRRecordID& RecordID) override {
        return TKVRTemporaryRecordManager::NumberOf(RecordID);
    }
    void NumberToRecordID(TKVRRecordID& RecordID, std::int64_t Number) override {
        RecordID = TKVRTemporaryRecordManager::IDOf(Number);
    }
    void InternalSetRecNo(TKVRCursor& Cursor, std::int64_t RecNo) override;
    std::int64_t InternalGetRecNo(TKVRCursor& Cursor) override;
    std::int64_t GetRecordCount(TKVRCursor& Cursor) override;

    bool InsertRecord(TKVRCursor& Cursor) override;
    bool UpdateRecord(TKVRCursor&) override { return false; }
    bool DeleteRecord(TKVRCursor&) override { return false; }

    void WriteBlob(TKVRCursor& Cursor, std::int32_t FieldNo, TKVRLocalBLOBStream& Stream) override;
    std::unique_ptr<TKVRLocalBLOBStream> OpenBlobStream(TKVRCursor& Cursor, bool IsNew, std::int32_t FieldNo,
                                                        std::uint16_t OpenMode) override;
    void ReadBlobData(TKVRCursor& Cursor, std::int32_t FieldNo, std::uint8_t* RecordBuffer, TKVRBlobDataHeader& Header,
                      std::uint8_t*& Data) override;
    // Writes into RecordBuffer's field.
    void WriteBlobData(TKVRCursor& Cursor, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                       const TKVRBlobDataHeader& Header, const std::uint8_t* Data) override;

protected:
    void TakeBackInsert(const TKVRRecordID& RecordID) override;

private:
    std::uint8_t* BlobSlot(std::uint8_t* RecordBuffer, std::int32_t FieldNo) const;
    void CreateBlobStream();
    // Appends a header and Size bytes (from Bytes, else copied from Source at position 0) to the side
    // stream; returns their offset. A failure cuts the stream back to where it was.
    std::int64_t AppendBlob(const TKVRBlobDataHeader& Header, const std::uint8_t* Bytes, TKVRStream* Source,
                            std::int32_t PositionCode, std::int32_t WriteCode);
    // The header stored at Offset (its bytes checked to lie within the stream).
    TKVRBlobDataHeader LoadBlobHeader(std::int64_t Offset, std::int32_t PositionCode, std::int32_t ReadCode);

    std::unique_ptr<TKVRTemporaryPageManager> FPages;
    std::unique_ptr<TKVRStream> FBlobStream;
    std::int32_t FGrowDelta;
    std::int32_t FBlockRecords;
    bool FInMemoryOnly = false;
};

// ---- database -----------------------------------------------------------------------------------------------

class TKVRTemporaryDatabaseData : public TKVRInPlaceDatabaseData {
public:
    static constexpr std::string_view DatabaseName = "TEMP";

    TKVRTemporaryDatabaseData() : TKVRInPlaceDatabaseData(DatabaseName) {}

    TKVRTableData& CreateTableData(TKVRCursor& Cursor) override;
};
