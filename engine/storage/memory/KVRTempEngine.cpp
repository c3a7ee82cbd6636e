/*
 * TEMP tables keep their rows and index pages in RAM up to a limit fixed when each store is made
 * (a tenth of the free memory then), and past it in temporary spill files. The page manager hands
 * numbers below its RAM page limit to an inner in-RAM store and later numbers to a file, which
 * only grows. Pages the file refuses outside an undo point are kept in RAM until a later write
 * succeeds. The record manager appends rows in number order: first to a RAM block, then through a
 * pending block of BlockRecords rows that is flushed to its file when full. The table object wires
 * both stores together, and it appends BLOB values to a side stream whose offsets the records
 * hold.
 */
#include "engine/storage/memory/KVRTempEngine.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/KVRManagers.h"

namespace {

// A tenth of the free memory in units of Size bytes, within the i32 range.
std::int32_t TenthOfFreeMemory(std::int64_t Size) {
    const std::int64_t Free = std::max<std::int64_t>(MemoryManager.GetFreeMemorySize(), 0);
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(Free / 10 / std::max<std::int64_t>(Size, 1), 0, INT32_MAX));
}

std::unique_ptr<TKVRFileStream> NewSpillFile() {
    // The file is created under a fresh temporary file name; the pages or rows written to it are
    // its only content.
    return std::make_unique<TKVRFileStream>(GetTemporaryFileName(), true, TKVRFileStream::fmCreate);
}

}  // namespace

// ---- TKVRTemporaryPageManager ------------------------------------------------------------------------------------

TKVRTemporaryPageManager::TKVRTemporaryPageManager(bool InMemoryOnly)
    : FRAMPageLimit(TenthOfFreeMemory(StorePageSize)), FInMemoryOnly(InMemoryOnly) {
    // Pages are 4096 bytes with no header, and the store changes in place, as the memory store
    // does.
    SetPageSizes(StorePageSize, 0);
    SetChangesInPlace(true);
}

TKVRTemporaryPageManager::~TKVRTemporaryPageManager() = default;

void TKVRTemporaryPageManager::MarkAllocated(std::int32_t PageNo) {
    // Growing by at least GrowStep numbers keeps the map from being resized on every new page.
    if (PageNo >= FAllocated.BitCount())
        FAllocated.SetSize(std::max(PageNo + 1, FAllocated.BitCount() + TKVRMemoryPageManager::GrowStep));
    FAllocated.SetBit(PageNo, true);
}

void TKVRTemporaryPageManager::CreateSpillFile() {
    // The file is made only once, when the first file page or write needs it; FFileSize counts its
    // bytes from then on.
    if (!FSpill) {
        FSpill = NewSpillFile();
        FFileSize = 0;
    }
}

void TKVRTemporaryPageManager::InternalAddPage(TKVRPage* Page) {
    // A number below the RAM limit comes from the inner store, which picks the lowest free number.
    // Once FNextPageNo reaches the limit, each new page goes to the file, even when the inner
    // store has freed numbers.
    if (FInMemoryOnly || FNextPageNo < FRAMPageLimit) {
        FInner.InternalAddPage(Page);
        const std::int32_t PageNo = Page->PageNo();
        try {
            MarkAllocated(PageNo);
        } catch (...) {
            FInner.InternalRemovePage(PageNo);
            throw;
        }
        // FNextPageNo stays one past the highest number handed out, so that a file page never
        // takes a number the inner store uses.
        FNextPageNo = std::max(FNextPageNo, PageNo + 1);
        ++FPageCount;
        return;
    }
    if (FNextPageNo == INT32_MAX) throw EKVRException(errPageInvalidNumber, "Invalid page number");
    CreateSpillFile();
    // The first file page fixes where file numbering starts; later file pages follow it one by
    // one. FFirstFilePageNo is set only after the file has room, so a failure leaves it unset.
    const std::int32_t First = FFirstFilePageNo >= 0 ? FFirstFilePageNo : FNextPageNo;
    const std::int32_t PageNo = FNextPageNo;
    // The file keeps room ahead, half again of what it holds, so that it grows seldom.
    const std::int64_t Needed = std::int64_t(PageNo - First + 1) * StorePageSize;
    if (FFileSize < Needed) {
        const std::int64_t Size = Needed * 3 / 2;
        try {
            FSpill->SetSize(Size);
        } catch (...) {
            throw EKVRException::Fmt(errTempSpillPageWrite, "Cannot write page %d of a temporary table's spill file",
                                     {PageNo});
        }
        FFileSize = Size;
    }
    // A file page has no stored buffer to show, so the page needs its own buffer to hold its
    // bytes.
    if (!Page->OwnsBuffer() || Page->GetBuffer() == nullptr) Page->AllocBuffer();
    MarkAllocated(PageNo);
    FFirstFilePageNo = First;
    ++FNextPageNo;
    ++FPageCount;
    Page->SetPageNo(PageNo);
}

void TKVRTemporaryPageManager::InternalRemovePage(std::int32_t PageNo) {
    // A number not in use is ignored, so removing a page twice does nothing.
    if (PageNo < 0 || PageNo >= FAllocated.BitCount() || !FAllocated.GetBit(PageNo)) return;
    FAllocated.SetBit(PageNo, false);
    --FPageCount;
    // A file page's space stays in the file: numbers there are never reused.
    if (!IsFilePage(PageNo))
        FInner.InternalRemovePage(PageNo);
    else if (!FHeld.empty())
        FHeld.erase(PageNo);
}

bool TKVRTemporaryPageManager::InternalReadPage(TKVRPage* Page) {
    const std::int32_t PageNo = Page->PageNo();
    if (PageNo < 0 || PageNo >= FAllocated.BitCount() || !FAllocated.GetBit(PageNo))
        throw EKVRException(errTempPageNotInUseRead, "Page allocation not released");
    // For a file page, a copy held in RAM after a failed write wins over the file, whose bytes at
    // that place are older.
    if (!IsFilePage(PageNo)) return FInner.InternalReadPage(Page);
    if (!FSpill) throw EKVRException(errTempNoSpillFile, "Invalid pointer");
    // The page reads into its own buffer; file pages are never shown a shared one.
    if (!Page->OwnsBuffer() || Page->GetBuffer() == nullptr) Page->AllocBuffer();
    if (!FHeld.empty())
        if (const auto It = FHeld.find(PageNo); It != FHeld.end()) {
            std::memcpy(Page->GetBuffer(), It->second.Data(), StorePageSize);
            return true;
        }
    FSpill->SetPosition(FileOffset(PageNo));
    // A short read returns False rather than raising.
    return FSpill->Read(Page->GetBuffer(), StorePageSize) == StorePageSize;
}

// Failures are caught and returned as False, so that the caller can decide between raising and
// holding the page in RAM.
bool TKVRTemporaryPageManager::WriteToFile(std::int32_t PageNo, const std::uint8_t* Data) noexcept {
    try {
        CreateSpillFile();
        FSpill->SetPosition(FileOffset(PageNo));
        if (FSpill->Write(Data, StorePageSize) != StorePageSize) return false;
    } catch (...) {
        return false;
    }
    // FFileSize only grows, so a write at a lower offset never shrinks the recorded size.
    FFileSize = std::max(FFileSize, FileOffset(PageNo) + StorePageSize);
    return true;
}

void TKVRTemporaryPageManager::WriteHeldPages() noexcept {
    for (auto It = FHeld.begin(); It != FHeld.end();) {
        // Entries are written and removed one at a time, so a failure part-way keeps only the
        // pages not yet written.
        if (!WriteToFile(It->first, It->second.Data())) return;  // the file refuses still: they wait
        It = FHeld.erase(It);
    }
}

void TKVRTemporaryPageManager::InternalWritePage(TKVRPage* Page) {
    const std::int32_t PageNo = Page->PageNo();
    if (PageNo < 0 || PageNo >= FAllocated.BitCount() || !FAllocated.GetBit(PageNo))
        throw EKVRException(errTempPageNotInUseWrite, "Page allocation not released");
    if (!IsFilePage(PageNo)) return FInner.InternalWritePage(Page);
    // After a successful write, any held copy of this page is stale and goes. The file has just
    // taken a write, so the other held pages are tried again.
    if (WriteToFile(PageNo, Page->GetBuffer())) {
        if (!FHeld.empty()) {
            FHeld.erase(PageNo);
            WriteHeldPages();
        }
        return;
    }
    // Under its session's undo point the write belongs to an operation whose rollback writes the page
    // again: the operation fails. Without one nothing would undo it (the write-back of a rollback, a commit
    // outside an operation): the store takes the content in RAM, so that it holds what was written.
    if (HasUndoPoint(Page->SessionID()))
        throw EKVRException::Fmt(errTempSpillPageWrite, "Cannot write page %d of a temporary table's spill file",
                                 {PageNo});
    auto It = FHeld.find(PageNo);
    // A page that fails again replaces its earlier held copy; there is never more than one copy
    // per number.
    if (It == FHeld.end()) It = FHeld.emplace(PageNo, TKVRMemBlock(StorePageSize)).first;
    std::memcpy(It->second.Data(), Page->GetBuffer(), StorePageSize);
}

// ---- TKVRTemporaryRecordManager ----------------------------------------------------------------------------------

TKVRTemporaryRecordManager::TKVRTemporaryRecordManager(std::int32_t ARecordSize, std::int32_t BlockRecords,
                                                       std::int32_t GrowDelta, bool InMemoryOnly)
    : FRAMLimit(0), FGrowDelta(std::max(GrowDelta, 1)), FBlockRecords(std::max(BlockRecords, 1)),
      FInMemoryOnly(InMemoryOnly) {
    // A record size of zero or less is refused before any block is sized from it.
    if (ARecordSize <= 0) throw EKVRException::Fmt(errTempRecordSizeZero, "Invalid record size = %d", {ARecordSize});
    RecordSize = ARecordSize;
    // The RAM row limit is fixed here and is not recomputed by Empty.
    FRAMLimit = TenthOfFreeMemory(RecordSize);
    FBlock = TKVRMemBlock(std::int64_t(FBlockRecords) * RecordSize, true);
}

TKVRTemporaryRecordManager::~TKVRTemporaryRecordManager() = default;

void TKVRTemporaryRecordManager::Empty(std::int32_t) {
    // FRAMLimit stays, so after Empty the RAM part can grow back to the same limit before rows
    // spill again.
    RecordCount = 0;
    FPending = 0;
    FRAM = TKVRMemBlock();
    FRAMCount = 0;
    FRAMCapacity = 0;
    // Dropping the stream ends the file; the next spilled row makes a new one.
    FSpill.reset();
    CountChange();
}

bool TKVRTemporaryRecordManager::InsertRecord(std::int32_t, const std::uint8_t* RecordBuffer, TKVRRecordID& RecordID) {
    // A table is refused a new row once it holds 2^48 - 1 rows.
    if (RecordCount >= (std::int64_t(1) << 48) - 1) return false;
    // RAM grows by FGrowDelta rows, and only while it is full and below the limit; an
    // in-memory-only table has no limit. Example: capacity 900, delta 1000 and limit 1500 give
    // 1500, not 1900.
    if (FRAMCount == FRAMCapacity && (FInMemoryOnly || FRAMCapacity < FRAMLimit)) {
        std::int64_t Capacity = FRAMCapacity + FGrowDelta;
        if (!FInMemoryOnly) Capacity = std::min<std::int64_t>(Capacity, FRAMLimit);
        try {
            FRAM.Realloc(Capacity * RecordSize);
        } catch (...) {
            return false;
        }
        FRAMCapacity = Capacity;
    }
    // Rows go to the file only once RAM has reached its limit; from then on RAM takes no more rows
    // until Empty.
    if (FRAMCount < FRAMCapacity) {
        std::memcpy(RAMSlot(FRAMCount), RecordBuffer, std::size_t(RecordSize));
        ++FRAMCount;
    } else {
        if (!FSpill) FSpill = NewSpillFile();
        if (FPending == FBlockRecords) FlushBlock();  // raises, adding nothing, when the file refuses them
        std::memcpy(FBlock.Data() + std::size_t(FPending) * std::size_t(RecordSize), RecordBuffer,
                    std::size_t(RecordSize));
        ++FPending;
    }
    // Record numbers are given in insert order, counting from 0; the ID is made from the number
    // before it is counted.
    RecordID = IDOf(RecordCount);
    ++RecordCount;
    CountChange();
    return true;
}

void TKVRTemporaryRecordManager::UndoLastInsert() {
    // Only the row added last can be taken back: it is always either pending or in RAM, because a
    // full block is flushed only at the start of the next insert.
    if (RecordCount == 0) return;
    if (FPending > 0)
        --FPending;
    else if (FRAMCount == RecordCount)
        --FRAMCount;
    else
        return;  // the row is in the file already: it cannot be taken back
    --RecordCount;
    CountChange();
}

void TKVRTemporaryRecordManager::FlushBlock() {
    if (FPending == 0) return;
    // A pending count above the block size would overrun the block, so it is refused before
    // anything is written.
    if (FPending > FBlockRecords)
        throw EKVRException::Fmt(errTempPendingCount, "Invalid record count = %d. Limit is %d", {FPending, FBlockRecords});
    if (!FSpill) FSpill = NewSpillFile();
    // Spilled rows are numbered from FRAMLimit on, and the pending rows are the last FPending of
    // RecordCount. Example: FRAMLimit 1000, 1250 rows and 50 pending put the block at file row
    // 200.
    const std::int64_t Position = (RecordCount - FRAMLimit - FPending) * RecordSize;
    SetStreamPositionChecked(*FSpill, errTempSpillPositionWrite, Position);
    const std::int32_t Bytes = FPending * RecordSize;
    if (FSpill->Write(FBlock.Data(), Bytes) != Bytes) throw EKVRException(errTempSpillWrite, "Error writing to stream");
    // The count is cleared only after a full write; a failed write leaves the rows pending, and
    // they are written again on the next try.
    FPending = 0;
}

void TKVRTemporaryRecordManager::ReadRecord(std::uint8_t* Buffer, std::int64_t Number) {
    if (Number < 0 || Number >= RecordCount) throw EKVRException(errTempRecordRetrieve, "Error retrieving record");
    // An in-memory-only table never spills, so every row is in RAM.
    if (FInMemoryOnly || Number < FRAMCount) {
        std::memcpy(Buffer, RAMSlot(Number), std::size_t(RecordSize));
        return;
    }
    // A row still waiting is read where it waits: a read never has to write.
    const std::int64_t FirstPending = RecordCount - FPending;
    if (Number >= FirstPending) {
        std::memcpy(Buffer, FBlock.Data() + std::size_t(Number - FirstPending) * std::size_t(RecordSize),
                    std::size_t(RecordSize));
        return;
    }
    if (!FSpill) throw EKVRException(errTempRecordRetrieve, "Error retrieving record");
    // The file holds rows FRAMLimit and up, in order. Example: row 1200 with FRAMLimit 1000 is at
    // file row 200.
    SetStreamPositionChecked(*FSpill, errTempSpillPositionRead, (Number - FRAMLimit) * RecordSize);
    ReadBufferFromStream(Buffer, RecordSize, *FSpill, errTempSpillRead);
}

void TKVRTemporaryRecordManager::GetRecord(std::int32_t, TKVRNavigationRequest& Request) {
    const auto End = [&Request](TKVRGetRecordResult Result) {
        Request.BOF = Result == grrBOF;
        Request.EOF_ = Result == grrEOF;
        Request.Result = Result;
    };
    // An empty table answers EOF to every request, with both flags set to match.
    if (RecordCount == 0) return End(grrEOF);
    std::int64_t Number;
    if (Request.BOF) {
        // From BOF, only Next moves, to row 0; Prior stays at BOF, and any other mode fails.
        if (Request.Mode == grmPrior) return End(grrBOF);
        if (Request.Mode != grmNext) {
            Request.Result = grrFailed;
            return;
        }
        Number = 0;
    } else if (Request.EOF_) {
        // From EOF, only Prior moves, to the last row.
        if (Request.Mode == grmNext) return End(grrEOF);
        if (Request.Mode != grmPrior) {
            Request.Result = grrFailed;
            return;
        }
        Number = RecordCount - 1;
    } else {
        const std::int64_t At = NumberOf(Request.RecordID);
        switch (Request.Mode) {
            case grmCurrent:
                // The current row must still exist; an ID past the end fails instead of reading.
                if (At >= RecordCount) {
                    Request.Result = grrFailed;
                    return;
                }
                Number = At;
                break;
            case grmNext:
                // Next from the last row, or from beyond it, is EOF.
                if (At >= RecordCount - 1) return End(grrEOF);
                Number = At + 1;
                break;
            case grmPrior:
                if (At == 0) return End(grrBOF);
                // Prior from an ID past the end lands on the last row. Example: 5 rows and an ID
                // of row 9 give row 4.
                Number = std::min(At - 1, RecordCount - 1);
                break;
            default: Request.Result = grrFailed; return;
        }
    }
    // The request must bring a buffer to read into; a move without one fails and leaves the ID
    // unchanged.
    if (!Request.RecordBuffer) {
        Request.Result = grrFailed;
        return;
    }
    ReadRecord(Request.RecordBuffer, Number);
    Request.RecordID = IDOf(Number);
    // A row found clears both flags, whatever they were before.
    Request.BOF = 0;
    Request.EOF_ = 0;
    Request.Result = grrOK;
}

int TKVRTemporaryRecordManager::CompareRecordIDs(const TKVRRecordID& RecordID1, const TKVRRecordID& RecordID2) {
    // IDs order as their record numbers, which is insert order.
    const std::int64_t A = NumberOf(RecordID1), B = NumberOf(RecordID2);
    return A < B ? -1 : A > B ? 1 : 0;
}

std::int64_t TKVRTemporaryRecordManager::GetApproxRecNo(std::int32_t, const TKVRRecordID& RecordID) {
    const std::int64_t Number = NumberOf(RecordID);
    // The number is exact: 0-based row N is record N + 1. An ID past the end gives -1.
    return Number < RecordCount ? Number + 1 : -1;
}

// ---- TKVRTemporaryTableData --------------------------------------------------------------------------------------

TKVRTemporaryTableData::TKVRTemporaryTableData(TKVRDatabaseData& Database, std::string_view TableName,
                                               std::int32_t GrowDelta, std::int32_t BlockRecords)
    : TKVRInPlaceTableData(Database, TableName), FGrowDelta(GrowDelta), FBlockRecords(BlockRecords) {}

// The rows, the indexes and the definitions go before the page store their trees live in.
TKVRTemporaryTableData::~TKVRTemporaryTableData() {
    // The record, index and constraint managers refer to the store, so they are released before
    // FPages.
    ReleaseManagers();
    FPages.reset();
}

TKVRTemporaryRecordManager& TKVRTemporaryTableData::Records() const {
    return static_cast<TKVRTemporaryRecordManager&>(*RecordManager);
}

void TKVRTemporaryTableData::CreateRecordManager() {
    // The record size is the record buffer size, so the fields must exist before this runs.
    RecordManager =
        std::make_unique<TKVRTemporaryRecordManager>(GetRecordBufferSize(), FBlockRecords, FGrowDelta, FInMemoryOnly);
}

void TKVRTemporaryTableData::CreateIndexManager(const TKVRIndexDefs& IndexDefs) {
    TKVRTableData::CreateIndexManager(IndexDefs);
    // The index manager's trees use this table's page store, not the database's.
    IndexManager->TemporaryPageManager = FPages.get();
}

void TKVRTemporaryTableData::CreateBlobStream() {
    // The side stream takes FInMemoryOnly, so BLOB values follow the table's choice between RAM
    // only and spilling.
    FBlobStream = std::make_unique<TKVRTemporaryStream>(FInMemoryOnly);
}

void TKVRTemporaryTableData::CreateTable(TKVRCursor& Cursor, const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                                         const TKVRConstraintDefs& ConstraintDefs) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    // A table without fields is refused before anything is replaced.
    if (FieldDefs.GetCount() == 0) throw EKVRException(errTempNoFields, "Error creating table - no fields were specified");
    TableName = Cursor.TableName;
    // The NoTempFiles setting of the creating cursor is kept for the table's life: the stores made
    // here and later take it.
    FInMemoryOnly = Cursor.NoTempFiles != 0;
    NoTempFiles = Cursor.NoTempFiles;
    // The managers refer to the store: they go before it is replaced.
    RecordManager.reset();
    ConstraintManager.reset();
    IndexManager.reset();
    FBlobStream.reset();
    PageManager = nullptr;
    FPages = std::make_unique<TKVRTemporaryPageManager>(FInMemoryOnly);
    PageManager = FPages.get();
    // The order is needed: fields before the record size, indexes before the constraints taken
    // from them, and the record manager before the cursor's record sizes are set.
    CreateFieldManager(FieldDefs);
    CreateIndexManager(IndexDefs);
    CreateConstraintManager(ConstraintDefs);
    AddIndexConstraints(&Cursor);
    CreateRecordManager();
    InitCursorRecordSizes(Cursor);
    // Only a table with BLOB fields gets a side stream; the BLOB methods raise without one.
    if (FieldManager->HasBlobFields()) CreateBlobStream();
    // The index trees are built as one write of the cursor's session and committed together.
    TKVRPageOperation Op = BeginWrite(&Cursor);
    IndexManager->CreateAllIndexes(&Cursor);
    Op.Commit();
}

void TKVRTemporaryTableData::EmptyTable(TKVRCursor* Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errTempRecordCountNoManager, "Nil pointer occured");
    TKVRPageOperation Op = BeginWrite(Cursor);
    EmptyAllIndexes(SessionIDOf(Cursor));
    Op.Commit();
    // The rows and the counters go once the emptied trees are written: a commit that fails (a spill write)
    // takes the trees back, and the rows their keys name must still be there, with their counters.
    if (FieldManager) FieldManager->ResetAutoincCounters();
    RecordManager->Empty(SessionIDOf(Cursor));
    // A table with BLOB fields keeps a side stream: the next value written needs one.
    FBlobStream.reset();
    if (FieldManager && FieldManager->HasBlobFields()) CreateBlobStream();
}

std::int64_t TKVRTemporaryTableData::GetRecordNumberLimit(std::int32_t) {
    // Record numbers run 0 .. RecordCount - 1, so the count is also the limit; a table without
    // rows manager has 0.
    return RecordManager ? RecordManager->RecordCount : 0;
}

void TKVRTemporaryTableData::InternalSetRecNo(TKVRCursor& Cursor, std::int64_t RecNo) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errTempSetRecNoNoManager, "Nil pointer occured");
    // RecNo is 1-based; any value below 2 names row 0. Example: RecNo 5 names row 4. The count is
    // not checked here; a GetRecord on a number past the end fails.
    Cursor.RecordID = TKVRTemporaryRecordManager::IDOf(RecNo < 2 ? 0 : RecNo - 1);
}

std::int64_t TKVRTemporaryTableData::InternalGetRecNo(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errTempGetRecNoNoManager, "Nil pointer occured");
    // Converts the cursor's 0-based row number back to a 1-based RecNo.
    return TKVRTemporaryRecordManager::NumberOf(Cursor.RecordID) + 1;
}

std::int64_t TKVRTemporaryTableData::GetRecordCount(TKVRCursor&) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errTempRecordCountNoManager, "Nil pointer occured");
    return RecordManager->RecordCount;
}

bool TKVRTemporaryTableData::InsertRecord(TKVRCursor& Cursor) {
    // The two codes are raised when the table has no record manager or the cursor has no record
    // buffer.
    return InsertRow(Cursor, errTempInsertNoManager, errTempInsertNoBuffer);
}

// The ID is not needed: the insert being taken back is always the last one, and UndoLastInsert
// removes exactly that row.
void TKVRTemporaryTableData::TakeBackInsert(const TKVRRecordID&) { Records().UndoLastInsert(); }

std::uint8_t* TKVRTemporaryTableData::BlobSlot(std::uint8_t* RecordBuffer, std::int32_t FieldNo) const {
    const TKVRFieldDef& Field = GetFieldDefs().GetFieldDef(FieldNo);
    // An offset written into another field's slot would overrun it.
    if (!IsBlobDataType(Field.DataType))
        throw EKVRException::Fmt(errTempNotBlobField, "Field %d is not a BLOB field", {FieldNo});
    // The slot of a TEMP BLOB field holds an 8-byte little-endian offset into the side stream,
    // with the field's NULL bit set for no value.
    return RecordBuffer + Field.MemoryOffset;
}

std::int64_t TKVRTemporaryTableData::AppendBlob(const TKVRBlobDataHeader& Header, const std::uint8_t* Bytes,
                                                TKVRStream* Source, std::int32_t PositionCode, std::int32_t WriteCode) {
    TKVRStream& Side = *FBlobStream;
    // Values are only ever appended: the new value starts at the stream's current end, and its
    // offset is returned for the record.
    const std::int64_t Offset = Side.GetSize();
    SetStreamPositionChecked(Side, PositionCode, Offset);
    try {
        std::uint8_t Stored[TKVRBlobDataHeader::StoredSize];
        Header.Store(Stored);
        WriteBufferToStream(Stored, TKVRBlobDataHeader::StoredSize, Side, WriteCode);
        // Stored bytes are copied in chunks of 1 MiB, so a value from a stream needs no buffer
        // larger than that.
        constexpr std::int64_t Chunk = 1 << 20;
        TKVRMemBlock Buffer;
        if (Source) {
            Buffer = TKVRMemBlock(std::min(Chunk, std::max<std::int64_t>(Header.StoredDataSize, 1)));
            // The source is read from its start; callers restore its position themselves.
            Source->SetPosition(0);
        }
        for (std::int64_t Done = 0; Done < Header.StoredDataSize;) {
            const auto N = static_cast<std::int32_t>(std::min(Chunk, Header.StoredDataSize - Done));
            const std::uint8_t* From = Bytes + Done;
            if (Source) {
                ReadBufferFromStream(Buffer.Data(), N, *Source, WriteCode);
                From = Buffer.Data();
            }
            WriteBufferToStream(From, N, Side, WriteCode);
            Done += N;
        }
    } catch (...) {
        try {
            // A failure to truncate is swallowed, so that the first error is the one raised.
            Side.SetSize(Offset);  // the stream ends where it did: nothing half-written stays
        } catch (...) {
        }
        throw;
    }
    return Offset;
}

TKVRBlobDataHeader TKVRTemporaryTableData::LoadBlobHeader(std::int64_t Offset, std::int32_t PositionCode,
                                                           std::int32_t ReadCode) {
    TKVRStream& Side = *FBlobStream;
    SetStreamPositionChecked(Side, PositionCode, Offset);
    std::uint8_t Stored[TKVRBlobDataHeader::StoredSize];
    ReadBufferFromStream(Stored, TKVRBlobDataHeader::StoredSize, Side, ReadCode);
    const TKVRBlobDataHeader Header = TKVRBlobDataHeader::Load(Stored);
    // The stored bytes must lie within the stream before anything is sized from them.
    const std::int64_t Left = Side.GetSize() - Side.GetPosition();
    // A negative or oversized size from a damaged or foreign offset is refused before any buffer
    // is sized from it.
    if (Header.StoredDataSize < 0 || Header.StoredDataSize > Left)
        throw EKVRException::Fmt(ReadCode, StreamReadMessage,
                                 {Side.GetPosition(), Side.GetSize(), Header.StoredDataSize, std::int64_t(0)});
    return Header;
}

void TKVRTemporaryTableData::WriteBlob(TKVRCursor& Cursor, std::int32_t FieldNo, TKVRLocalBLOBStream& Stream) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!FBlobStream) throw EKVRException(errTempWriteBlobNoStream, "Nil pointer occured");
    // An unmodified stream leaves the record's value as it is.
    if (!Stream.Modified) return;
    std::uint8_t* Record = Cursor.CurrentRecord;
    if (!Record) throw EKVRException(errTempInsertNoBuffer, "Nil pointer occured");
    std::uint8_t* Slot = BlobSlot(Record, FieldNo);
    // An empty stream makes the field NULL: the offset is zeroed and the NULL bit set.
    if (Stream.GetSize() == 0) {
        std::memset(Slot, 0, 8);
        SetBitInBuffer(true, FieldNo, Record);
        return;
    }
    TKVRStream& Base = Stream.BaseStream();
    const TKVRCompressedBLOBDescriptor& D = Stream.CompressedStream().Descriptor();
    // The counts come from the compressed stream's descriptor; the stored size is the base
    // stream's whole size.
    const TKVRBlobDataHeader Header{static_cast<std::int32_t>(D.BlockCount), D.UncompressedSize, Base.GetSize()};
    const std::int64_t Position = Base.GetPosition();
    std::int64_t Offset;
    try {
        Offset = AppendBlob(Header, nullptr, &Base, errTempWriteBlobPosition, errTempWriteBlobWrite);
    } catch (...) {
        // The base stream's position is restored on both paths, so the caller's stream stands
        // where it did.
        Base.SetPosition(Position);
        throw;
    }
    Base.SetPosition(Position);
    // The earlier value's bytes are not removed from the side stream here; the record just points
    // at the new ones.
    StoreLE64(Slot, static_cast<std::uint64_t>(Offset));
    SetBitInBuffer(false, FieldNo, Record);
}

std::unique_ptr<TKVRLocalBLOBStream> TKVRTemporaryTableData::OpenBlobStream(TKVRCursor& Cursor, bool IsNew,
                                                                            std::int32_t FieldNo, std::uint16_t OpenMode) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!FBlobStream) throw EKVRException(errTempOpenBlobNoStream, "Nil pointer occured");
    const TKVRFieldDef& Field = GetFieldDefs().GetFieldDef(FieldNo);
    auto Base = std::make_unique<TKVRTemporaryStream>(FInMemoryOnly);
    TKVRCompressedBLOBDescriptor D;
    D.BlockSize = Field.BlobBlockSize;
    D.CompressionAlgorithm = Field.BlobCompressionAlgorithm;
    D.CompressionMode = Field.BlobCompressionMode;
    // A stream starts empty when it is new, opened for writing, without a current record, or for a
    // NULL field; only otherwise are stored bytes loaded.
    const bool New = IsNew || OpenMode == bomWrite || !Cursor.CurrentRecord || IsBitSet(FieldNo, Cursor.CurrentRecord);
    if (!New) {
        const auto Offset = static_cast<std::int64_t>(LoadLE64(BlobSlot(Cursor.CurrentRecord, FieldNo)));
        TKVRStream& Side = *FBlobStream;
        const std::int64_t Position = Side.GetPosition();
        const TKVRBlobDataHeader Header = LoadBlobHeader(Offset, errTempOpenBlobPosition, errTempOpenBlobRead);
        // The value's stored bytes are copied into a fresh stream of its own, so the returned
        // stream does not read the shared side stream.
        Base->LoadFromStreamRange(Side, Offset + TKVRBlobDataHeader::StoredSize, Header.StoredDataSize);
        // The side stream's position is put back after the copy.
        Side.SetPosition(Position);
        Base->SetPosition(0);
        D.BlockCount = Header.BlockCount;
        D.UncompressedSize = Header.UncompressedSize;
    }
    auto Compressed = std::make_unique<TKVRCompressedBLOBStream>(*Base, false, New, D);
    return std::make_unique<TKVRLocalBLOBStream>(std::move(Base), std::move(Compressed), &Cursor, OpenMode, FieldNo);
}

void TKVRTemporaryTableData::ReadBlobData(TKVRCursor&, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                                          TKVRBlobDataHeader& Header, std::uint8_t*& Data) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    // Header and Data are cleared first, so that a NULL field or a failure hands back no value.
    Header = TKVRBlobDataHeader();
    Data = nullptr;
    std::uint8_t* Slot = BlobSlot(RecordBuffer, FieldNo);
    if (IsBitSet(FieldNo, RecordBuffer)) return;
    if (!FBlobStream) throw EKVRException(errTempOpenBlobNoStream, "Nil pointer occured");
    TKVRStream& Side = *FBlobStream;
    const std::int64_t Position = Side.GetPosition();
    struct TPutBack {
        TKVRStream& S;
        std::int64_t P;
        ~TPutBack() { S.SetPosition(P); }
    } PutBack{Side, Position};
    const TKVRBlobDataHeader Stored =
        LoadBlobHeader(static_cast<std::int64_t>(LoadLE64(Slot)), errTempReadBlobDataPosition, errTempReadBlobDataRead);
    TKVRMemBlock Bytes;
    if (Stored.StoredDataSize > 0) {
        Bytes = TKVRMemBlock(Stored.StoredDataSize);
        // Reads go in chunks of 1 GiB, so that each count fits the i32 read size.
        constexpr std::int64_t Chunk = 1 << 30;
        for (std::int64_t Done = 0; Done < Stored.StoredDataSize;) {
            const auto N = static_cast<std::int32_t>(std::min(Chunk, Stored.StoredDataSize - Done));
            ReadBufferFromStream(Bytes.Data() + Done, N, Side, errTempReadBlobDataRead);
            Done += N;
        }
    }
    Header = Stored;
    // The caller owns the detached bytes; a value without stored bytes gives nil.
    Data = Bytes.Detach();
}

void TKVRTemporaryTableData::WriteBlobData(TKVRCursor&, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                                           const TKVRBlobDataHeader& Header, const std::uint8_t* Data) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!FBlobStream) throw EKVRException(errTempWriteBlobDataNoStream, "Nil pointer occured");
    std::uint8_t* Slot = BlobSlot(RecordBuffer, FieldNo);
    // One rule with the memory tables: no stored bytes is a NULL value.
    if (Header.StoredDataSize == 0) {
        std::memset(Slot, 0, 8);
        SetBitInBuffer(true, FieldNo, RecordBuffer);
        return;
    }
    // Stored bytes without data to copy, or a negative size, are refused before anything is
    // appended.
    if (Header.StoredDataSize < 0 || !Data)
        throw EKVRException::Fmt(errTempWriteBlobDataWrite, StreamWriteMessage,
                                 {FBlobStream->GetPosition(), FBlobStream->GetSize(), Header.StoredDataSize, std::int64_t(0)});
    const std::int64_t Offset =
        AppendBlob(Header, Data, nullptr, errTempWriteBlobDataPosition, errTempWriteBlobDataWrite);
    // The record points at the new value only after the append succeeds; a failed append leaves
    // the slot and NULL bit as they were.
    StoreLE64(Slot, static_cast<std::uint64_t>(Offset));
    SetBitInBuffer(false, FieldNo, RecordBuffer);
}

// ---- TKVRTemporaryDatabaseData -----------------------------------------------------------------------------------

TKVRTableData& TKVRTemporaryDatabaseData::CreateTableData(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetLock());
    // The table is made under the database's lock with the constructor's default grow delta and
    // block size; its stores come later, in CreateTable.
    return AddTableData(std::make_unique<TKVRTemporaryTableData>(*this, Cursor.TableName));
}

