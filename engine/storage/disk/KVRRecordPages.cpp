/*
 * Keeps a table's fixed-size disk records in slots of record pages, each page's data starting with
 * a bitmap of used slots followed by the slots themselves. TKVRSmallRecordPage is a view over one
 * lent page that finds, adds, changes, deletes and walks slots. TKVRDiskRecordManager picks pages
 * through FRecordPageIndex, which names the table's record pages and their record counts, converts
 * records between memory and disk form through FFieldDefs, and keeps RecordCount and
 * ChangeCounter, which it saves and loads as a header. SetRecordLayout must run before the record
 * operations, which check it through CheckLayout.
 */
#include "engine/storage/disk/KVRRecordPages.h"

#include <bit>
#include <cstring>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRStream.h"
#include "engine/storage/disk/KVRDiskPageManager.h"

namespace {

// One bit per slot, rounded up to whole bytes: 20 records need (20 + 7) / 8 = 3 bytes.
std::int32_t BitmapBytes(std::int32_t RecordsPerPage) { return (RecordsPerPage + 7) / 8; }

// Bits 0 .. Bits - 1 of Byte (Bits 1 .. 8).
unsigned LowBits(std::uint8_t Byte, std::int32_t Bits) { return Bits >= 8 ? Byte : Byte & ((1u << Bits) - 1u); }

// The used slots of a bitmap below Limit.
std::int64_t CountBitsBelow(const std::uint8_t* Bitmap, std::int32_t Limit) {
    std::int64_t Count = 0;
    // Whole bytes are counted with popcount and the last partial byte is masked: for Limit 13,
    // byte 0 is counted whole and only the low 5 bits of byte 1.
    const std::int32_t Whole = Limit / 8;
    for (std::int32_t I = 0; I < Whole; ++I) Count += std::popcount(static_cast<unsigned>(Bitmap[I]));
    if (Limit % 8 != 0) Count += std::popcount(LowBits(Bitmap[Whole], Limit % 8));
    return Count;
}

}  // namespace

// ---- TKVRSmallRecordPage -----------------------------------------------------------------------------------

TKVRSmallRecordPage::TKVRSmallRecordPage(TKVRPage* Page, std::int32_t RecordsPerPage, std::int32_t DiskRecordSize)
    : FPage(Page),
      FData(Page->GetData()),
      FRecordsPerPage(RecordsPerPage),
      FDiskRecordSize(DiskRecordSize),
      FBitmapSize(BitmapBytes(RecordsPerPage)) {
    // The product is taken in 64 bits so that large counts cannot wrap. With 20 records of 100
    // bytes the page needs 3 + 2000 data bytes.
    if (RecordsPerPage < 0 || DiskRecordSize < 0 ||
        std::int64_t{FBitmapSize} + std::int64_t{RecordsPerPage} * DiskRecordSize > Page->GetDataSize())
        throw EKVRException(errRecordPageLayout, "Invalid number of records on page");
}

// A slot outside the page's range counts as free, so its bitmap bit is never read.
bool TKVRSmallRecordPage::IsUsed(std::int32_t Slot) const { return InRange(Slot) && IsBitSet(Slot, FData); }

bool TKVRSmallRecordPage::FindFreeSlot(std::int32_t& Slot) const {
    for (std::int32_t I = 0; I < FBitmapSize; ++I) {
        if (FData[I] == 0xFF) continue;
        // countr_one gives the lowest clear bit: a byte of 0x07 yields slot I * 8 + 3.
        const std::int32_t Found = I * 8 + std::countr_one(static_cast<unsigned>(FData[I]));
        // A clear bit past the last real slot is padding in the final bitmap byte, so every real
        // slot is used. With 20 slots and byte 2 at 0x0F, Found is 20 and the page is full.
        if (Found >= FRecordsPerPage) return false;
        Slot = Found;
        return true;
    }
    return false;
}

// Works on raw page data with no view, so a page copy can be counted.
std::int64_t TKVRSmallRecordPage::CountRecordsIn(const std::uint8_t* Data, std::int32_t RecordsPerPage) {
    return CountBitsBelow(Data, RecordsPerPage);
}

std::int64_t TKVRSmallRecordPage::CountRecords() const { return CountBitsBelow(FData, FRecordsPerPage); }

void TKVRSmallRecordPage::AddRecord(const std::uint8_t* DiskRecord, TKVRRecordID& RecordID) {
    std::int32_t Slot = 0;
    if (!FindFreeSlot(Slot)) throw EKVRException(errRecordPageFull, "Cannot add record to page. Page is full");
    // The page is marked dirty before its bytes change so the cache writes it back.
    FPage->SetDirty(true);
    SetBitInBuffer(true, Slot, FData);
    std::memcpy(SlotData(Slot), DiskRecord, static_cast<std::size_t>(FDiskRecordSize));
    RecordID.PageNo = FPage->PageNo();
    RecordID.SlotNo = static_cast<std::uint16_t>(Slot);
}

// A free or out-of-range slot answers false and leaves the page untouched.
bool TKVRSmallRecordPage::UpdateRecord(const std::uint8_t* DiskRecord, const TKVRRecordID& RecordID) {
    if (!IsUsed(RecordID.SlotNo)) return false;
    FPage->SetDirty(true);
    std::memcpy(SlotData(RecordID.SlotNo), DiskRecord, static_cast<std::size_t>(FDiskRecordSize));
    return true;
}

// Only the bitmap bit is cleared; the slot's bytes stay as they were.
bool TKVRSmallRecordPage::DeleteRecord(const TKVRRecordID& RecordID) {
    if (!IsUsed(RecordID.SlotNo)) return false;
    FPage->SetDirty(true);
    SetBitInBuffer(false, RecordID.SlotNo, FData);
    return true;
}

const std::uint8_t* TKVRSmallRecordPage::RecordAt(const TKVRRecordID& RecordID) const {
    return IsUsed(RecordID.SlotNo) ? SlotData(RecordID.SlotNo) : nullptr;
}

bool TKVRSmallRecordPage::ReadRecord(const TKVRRecordID& RecordID, std::uint8_t* DiskRecord) const {
    const std::uint8_t* Slot = RecordAt(RecordID);
    if (Slot == nullptr) return false;
    std::memcpy(DiskRecord, Slot, static_cast<std::size_t>(FDiskRecordSize));
    return true;
}

// NextRecord starts after the given slot, so slot 0 must be tested on its own first. A page with
// no record raises.
void TKVRSmallRecordPage::FirstRecord(TKVRRecordID& RecordID) const {
    RecordID.PageNo = FPage->PageNo();
    RecordID.SlotNo = 0;
    if (IsUsed(0)) return;
    if (!NextRecord(RecordID))
        throw EKVRException::Fmt(errRecordPageFirst, "Record not found. PageNo=%d, PageRecordCount=%d",
                                 {FPage->PageNo(), CountRecords()});
}

void TKVRSmallRecordPage::LastRecord(TKVRRecordID& RecordID) const {
    // Scans downward from the last real slot.
    for (std::int32_t Slot = FRecordsPerPage - 1; Slot >= 0; --Slot) {
        if (!IsUsed(Slot)) continue;
        RecordID.PageNo = FPage->PageNo();
        RecordID.SlotNo = static_cast<std::uint16_t>(Slot);
        return;
    }
    throw EKVRException(errRecordPageLast, "Record not found");
}

bool TKVRSmallRecordPage::NextRecord(TKVRRecordID& RecordID) const {
    // The scan starts after the current slot.
    for (std::int32_t Slot = std::int32_t{RecordID.SlotNo} + 1; Slot < FRecordsPerPage; ++Slot) {
        // Whole free bytes are passed at once.
        if (Slot % 8 == 0 && FData[Slot / 8] == 0) {
            // With the loop's increment this lands on the next byte's first slot: from slot 8 with
            // byte 1 empty, Slot becomes 15, then 16.
            Slot += 7;
            continue;
        }
        if (!IsBitSet(Slot, FData)) continue;
        RecordID.PageNo = FPage->PageNo();
        RecordID.SlotNo = static_cast<std::uint16_t>(Slot);
        return true;
    }
    return false;
}

bool TKVRSmallRecordPage::PriorRecord(TKVRRecordID& RecordID) const {
    // The start is clamped so that an ID past the range begins from the last real slot.
    for (std::int32_t Slot = std::min<std::int32_t>(RecordID.SlotNo, FRecordsPerPage) - 1; Slot >= 0; --Slot) {
        if (!IsBitSet(Slot, FData)) continue;
        RecordID.PageNo = FPage->PageNo();
        RecordID.SlotNo = static_cast<std::uint16_t>(Slot);
        return true;
    }
    return false;
}

// Index is zero-based among the used slots. Whole bytes are skipped by popcount until the wanted
// record lies in the current byte. With bytes 0x05 and 0x03 and Index 3, byte 0 makes Seen 2; in
// byte 1 bit 0 brings Seen to 3 and bit 1 matches, giving slot 9. A negative or too large Index
// raises.
void TKVRSmallRecordPage::RecordByIndex(std::int32_t Index, TKVRRecordID& RecordID) const {
    std::int32_t Seen = 0;
    for (std::int32_t Byte = 0; Index >= 0 && Byte < FBitmapSize; ++Byte) {
        // The last byte holds only the real slots that remain, so padding bits are never counted.
        const std::int32_t Bits = std::min(8, FRecordsPerPage - Byte * 8);
        const unsigned Used = LowBits(FData[Byte], Bits);
        const std::int32_t Here = std::popcount(Used);
        if (Seen + Here <= Index) {
            Seen += Here;
            continue;
        }
        for (std::int32_t Bit = 0; Bit < Bits; ++Bit) {
            if ((Used & (1u << Bit)) == 0) continue;
            if (Seen++ == Index) {
                RecordID.PageNo = FPage->PageNo();
                RecordID.SlotNo = static_cast<std::uint16_t>(Byte * 8 + Bit);
                return;
            }
        }
    }
    throw EKVRException(errRecordNextPageRead, "Record not found");
}

// The zero-based position of the slot among the page's used slots.
std::int32_t TKVRSmallRecordPage::CountBefore(const TKVRRecordID& RecordID) const {
    return static_cast<std::int32_t>(CountBitsBelow(FData, std::min<std::int32_t>(RecordID.SlotNo, FRecordsPerPage)));
}

// ---- TKVRDiskRecordManager ---------------------------------------------------------------------------------

TKVRDiskRecordManager::TKVRDiskRecordManager(TKVRDiskPageManager& PageManager, std::int32_t TableID,
                                             const TKVRFieldDefs& FieldDefs)
    : FPageManager(PageManager), FFieldDefs(FieldDefs), FRecordPageIndex(PageManager), FTableID(TableID) {}

TKVRDiskRecordManager::~TKVRDiskRecordManager() = default;

void TKVRDiskRecordManager::SetRecordLayout(std::int32_t MemoryRecordSize, std::int32_t DiskRecordSize,
                                            std::int32_t FieldCount) {
    (void)FieldCount;
    // RecordsPerPageFor decides how many slots fit a page's data for this record size.
    const std::int32_t R = RecordsPerPageFor(FPageManager.PageDataSize(), DiskRecordSize);
    // Zero means not even one record fits a page.
    if (R == 0)
        throw EKVRException(errRecordPageTooSmall,
                            "Cannot create table. Record is too large to fit in current database page. Please "
                            "increase page size of database file or decrease record size");
    FDiskRecordBuffer = TKVRMemBlock(DiskRecordSize, true);
    RecordSize = MemoryRecordSize;
    FDiskRecordSize = DiskRecordSize;
    FRecordsPerPage = R;
    FRecordPageIndex.RecordsPerPage = R;
    // A new layout starts with no records and a zero change counter.
    RecordCount = 0;
    ChangeCounter = 0;
}

void TKVRDiskRecordManager::CheckLayout() const {
    // Record operations need a layout with a positive records-per-page count.
    if (FRecordsPerPage <= 0)
        throw EKVRException::Fmt(errRecordManagerNoLayout, "The record layout of table %d is not set", {FTableID});
}

bool TKVRDiskRecordManager::IsValidRecordPage(const TKVRPage* Page) const {
    const TKVRDatabaseFreeSpaceManager* Maps = FPageManager.FreeSpaceManager();
    // The owner check is waived when the free-space maps ask for that (repair) and for files older
    // than KVROldFormatVersion.
    if ((Maps != nullptr && Maps->SkipRecordPageCheck) || FPageManager.GetHeader().FormatVersion < KVROldFormatVersion)
        return true;
    // Otherwise the page must carry a live version stamp, the table-record type and this table's
    // ID.
    return Page->GetVersionStamp() <= TKVRPageHeader::MaxLiveVersionStamp && Page->GetPageType() == ptTableRecord &&
           TKVRPageHeader::GetOwnerTableID(Page->GetBuffer()) == FTableID;
}

void TKVRDiskRecordManager::RaiseNotOwnPage(const TKVRPage* Page, std::int32_t PageNo) const {
    // A page of another type is reported as a type error; any other page is reported as foreign to
    // the record map.
    if (Page != nullptr && Page->GetPageType() != ptTableRecord)
        throw EKVRException::Fmt(errPageInvalidType,
                                 "Invalid page type. Possible data corruption. Expecting type %d, but found %d",
                                 {std::int32_t(ptTableRecord), std::int32_t(Page->GetPageType())});
    throw EKVRException::Fmt(errRecordMapForeignPage,
                             "The record map of table %d names page %d, which is not one of its record pages",
                             {FTableID, PageNo});
}

void TKVRDiskRecordManager::RequireMappedPage(const TKVRPage* Page, std::int32_t PageNo) const {
    if (Page == nullptr || !IsValidRecordPage(Page)) RaiseNotOwnPage(Page, PageNo);
}

void TKVRDiskRecordManager::CheckLeftPage(std::int32_t SessionID, const TKVRPage* Page, std::int32_t PageNo) {
    // If the index still names a page that is no longer this table's, the map is damaged and this
    // raises; if it does not, the caller treats the record ID as stale and returns quietly.
    if (FRecordPageIndex.RootPageNo() == -1) return;
    TKVRKeyPath Path;
    if (FRecordPageIndex.FindExact(SessionID, PageNo, Path)) RaiseNotOwnPage(Page, PageNo);
}

void TKVRDiskRecordManager::CreateStorage() { FRecordPageIndex.CreateRoot(KVRSystemSessionID); }

void TKVRDiskRecordManager::DropStorage(std::int32_t SessionID) {
    Empty(SessionID);
    FRecordPageIndex.Drop(SessionID);
}

void TKVRDiskRecordManager::LoadFromStream(TKVRStream& Stream) {
    FRecordPageIndex.LoadRootFromStream(Stream, errRecordMapRootRead);
}

void TKVRDiskRecordManager::SaveToStream(TKVRStream& Stream) const {
    FRecordPageIndex.SaveRootToStream(Stream, errRecordMapRootWrite);
}

void TKVRDiskRecordManager::LoadHeader(const std::uint8_t* Buffer, std::int32_t Size, std::int32_t& Offset) {
    // HeaderSize bytes must remain from Offset on; Offset advances past them.
    if (Offset < 0 || Size - Offset < HeaderSize)
        throw EKVRException::Fmt(errRecordHeaderSpace, "Table state header does not fit. Offset=%d, Size=%d",
                                 {Offset, Size});
    // ChangeCounter comes first, then RecordCount, each as a little-endian 32-bit value.
    ChangeCounter = static_cast<std::int32_t>(LoadLE32(Buffer + Offset));
    RecordCount = static_cast<std::int64_t>(LoadLE32(Buffer + Offset + 4));
    Offset += HeaderSize;
}

void TKVRDiskRecordManager::SaveHeader(std::uint8_t* Buffer, std::int32_t Size, std::int32_t& Offset) const {
    if (Offset < 0 || Size - Offset < HeaderSize)
        throw EKVRException::Fmt(errRecordHeaderSpace, "Table state header does not fit. Offset=%d, Size=%d",
                                 {Offset, Size});
    StoreLE32(Buffer + Offset, static_cast<std::uint32_t>(ChangeCounter));
    // RecordCount is stored in 32 bits, so only its low 32 bits are kept.
    StoreLE32(Buffer + Offset + 4, static_cast<std::uint32_t>(RecordCount));
    Offset += HeaderSize;
}

TKVRLentPage TKVRDiskRecordManager::RecordPage(std::int32_t SessionID, std::int32_t PageNo) {
    // Asks for the table-record page type, while AnyPage accepts any type and checks it
    // afterwards.
    return TKVRLentPage(FPageManager.GetPage(SessionID, PageNo, true, ptTableRecord));
}

TKVRLentPage TKVRDiskRecordManager::AnyPage(std::int32_t SessionID, std::int32_t PageNo) {
    // A page past the file's end was cut off with the free tail after its table let it go; a free-space
    // map page never held records (an unset record ID names page 0, one of them).
    if (!FPageManager.IsContentPage(PageNo)) return {};
    return TKVRLentPage(FPageManager.GetPage(SessionID, PageNo, true, ptAny));
}

TKVRLentPage TKVRDiskRecordManager::OwnPage(std::int32_t SessionID, std::int32_t PageNo) {
    // A stale record ID must never write into a page that now belongs to something else: a change wants a
    // record page even where the owner check is waived (repair, older files).
    TKVRLentPage Page = AnyPage(SessionID, PageNo);
    // A page of another type or owner yields an empty page, after CheckLeftPage raises if the
    // index still maps it.
    if (Page && (Page->GetPageType() != ptTableRecord || !IsValidRecordPage(Page.Get()))) {
        CheckLeftPage(SessionID, Page.Get(), PageNo);
        return {};
    }
    return Page;
}

// ---- changes ----

void TKVRDiskRecordManager::Empty(std::int32_t SessionID) {
    if (FRecordPageIndex.RootPageNo() != -1) {
        std::int32_t PageNo = 0;
        bool More = FRecordPageIndex.FirstPage(SessionID, PageNo);
        while (More) {
            // The next page is found from the current page number before that page is removed.
            const std::int32_t Removed = PageNo;
            More = FRecordPageIndex.NextPage(SessionID, Removed, PageNo);
            FPageManager.RemovePage(SessionID, Removed);
        }
        // The index is emptied once every page it named has been removed.
        FRecordPageIndex.Empty(SessionID);
    }
    RecordCount = 0;
    // Bitmaps and other processes compare the counter for equality: emptying is one more change.
    CountChange();
}

// Errors are caught and reported through LastError and LastErrorCode, and the method answers false
// with RecordCount and ChangeCounter restored to their values on entry.
bool TKVRDiskRecordManager::InsertRecord(std::int32_t SessionID, const std::uint8_t* RecordBuffer,
                                         TKVRRecordID& RecordID) {
    const std::int64_t SavedCount = RecordCount;
    const std::int32_t SavedCounter = ChangeCounter;
    LastError.clear();
    LastErrorCode = 0;
    try {
        CheckLayout();
        std::int32_t PageNo = 0;
        TKVRLentPage Page;
        // An indexed page with a free slot is used first; a page the index names must still be
        // this table's.
        if (FRecordPageIndex.FindPageWithFreeSlot(SessionID, PageNo)) {
            Page = RecordPage(SessionID, PageNo);
            RequireMappedPage(Page.Get(), PageNo);
        } else {
            Page = TKVRLentPage(FPageManager.AddPage(SessionID, ptTableRecord));
            // A new page is stamped with the owner table ID so IsValidRecordPage accepts it later.
            TKVRPageHeader::SetOwnerTableID(Page->GetBuffer(), FTableID);
            PageNo = Page->PageNo();
        }
        FFieldDefs.MemoryRecordToDiskRecord(RecordBuffer, FDiskRecordBuffer.Data());
        View(Page.Get()).AddRecord(FDiskRecordBuffer.Data(), RecordID);
        // The page is released before the counters and the index change.
        Page.Release();
        ++RecordCount;
        CountChange();
        // The index keeps per-page record counts, so the page's count grows by one.
        FRecordPageIndex.IncRecordCount(SessionID, PageNo, 1);
        return true;
    } catch (const EKVRException& E) {
        LastError = E.what();
        LastErrorCode = E.NativeError();
    } catch (const std::exception& E) {
        LastError = E.what();
    } catch (...) {
        LastError = "Cannot insert record";
    }
    RecordCount = SavedCount;
    ChangeCounter = SavedCounter;
    return false;
}

bool TKVRDiskRecordManager::UpdateRecord(std::int32_t SessionID, const std::uint8_t* RecordBuffer,
                                         const TKVRRecordID& RecordID) {
    CheckLayout();
    TKVRLentPage Page = OwnPage(SessionID, RecordID.PageNo);
    // A stale record ID, whose page now belongs elsewhere or is gone, answers false.
    if (!Page) return false;
    FFieldDefs.MemoryRecordToDiskRecord(RecordBuffer, FDiskRecordBuffer.Data());
    // A free slot answers false without counting a change.
    if (!View(Page.Get()).UpdateRecord(FDiskRecordBuffer.Data(), RecordID)) return false;
    Page.Release();
    CountChange();
    return true;
}

bool TKVRDiskRecordManager::DeleteRecord(std::int32_t SessionID, const TKVRRecordID& RecordID) {
    CheckLayout();
    TKVRLentPage Page = OwnPage(SessionID, RecordID.PageNo);
    if (!Page) return false;
    TKVRSmallRecordPage Records = View(Page.Get());
    if (!Records.DeleteRecord(RecordID)) return false;
    // The records left are counted while the page is still held.
    const std::int64_t Left = Records.CountRecords();
    Page.Release();
    const std::int64_t SavedCount = RecordCount;
    const std::int32_t SavedCounter = ChangeCounter;
    --RecordCount;
    CountChange();
    try {
        // A page left empty is removed; the index is told how many records remain on the page.
        if (Left == 0) FPageManager.RemovePage(SessionID, RecordID.PageNo);
        FRecordPageIndex.DecRecordCount(SessionID, RecordID.PageNo, static_cast<std::int32_t>(Left));
    } catch (...) {
        // The counters follow the pages, which the caller's operation brings back.
        RecordCount = SavedCount;
        ChangeCounter = SavedCounter;
        throw;
    }
    return true;
}

// ---- reading ----

bool TKVRDiskRecordManager::ReadInto(const TKVRSmallRecordPage& Records, const TKVRRecordID& RecordID,
                                     TKVRNavigationRequest& Request) const {
    const std::uint8_t* Slot = Records.RecordAt(RecordID);
    if (Slot == nullptr) return false;
    // With no record buffer only the slot's use is checked.
    if (Request.RecordBuffer != nullptr) FFieldDefs.DiskRecordToMemoryRecord(Slot, Request.RecordBuffer);
    return true;
}

void TKVRDiskRecordManager::Found(TKVRNavigationRequest& Request, const TKVRRecordID& RecordID) const {
    Request.RecordID = RecordID;
    Request.Result = grrOK;
    // A found record leaves neither the BOF nor the EOF state.
    Request.BOF = 0;
    Request.EOF_ = 0;
}

void TKVRDiskRecordManager::FirstOfTable(std::int32_t SessionID, TKVRNavigationRequest& Request) {
    Request.Result = grrFailed;
    std::int32_t PageNo = 0;
    // An empty index leaves Result at grrFailed.
    if (!FRecordPageIndex.FirstPage(SessionID, PageNo)) return;
    TKVRLentPage Page = AnyPage(SessionID, PageNo);
    // A page the index names but that is not this table's record page raises.
    RequireMappedPage(Page.Get(), PageNo);
    const TKVRSmallRecordPage Records = View(Page.Get());
    TKVRRecordID ID;
    Records.FirstRecord(ID);
    if (!ReadInto(Records, ID, Request)) throw EKVRException(errRecordNextPageRead, "Record not found");
    Page.Release();
    Found(Request, ID);
}

void TKVRDiskRecordManager::LastOfTable(std::int32_t SessionID, TKVRNavigationRequest& Request) {
    Request.Result = grrFailed;
    std::int32_t PageNo = 0;
    if (!FRecordPageIndex.LastPage(SessionID, PageNo)) return;
    TKVRLentPage Page = AnyPage(SessionID, PageNo);
    RequireMappedPage(Page.Get(), PageNo);
    const TKVRSmallRecordPage Records = View(Page.Get());
    TKVRRecordID ID;
    Records.LastRecord(ID);
    if (!ReadInto(Records, ID, Request)) throw EKVRException(errRecordPriorPageRead, "Record not found");
    Page.Release();
    Found(Request, ID);
}

void TKVRDiskRecordManager::Step(std::int32_t SessionID, TKVRNavigationRequest& Request, bool Forward) {
    // Request.RecordID names the record the cursor stands on.
    TKVRLentPage Page = AnyPage(SessionID, Request.RecordID.PageNo);
    // A page freed or reused since the cursor stood there: a forward step ends at EOF, a backward
    // step goes on from the table's last record.
    if (!Page || !IsValidRecordPage(Page.Get())) {
        // The page was freed or reused: a forward step ends, a backward one goes on from the table's end.
        CheckLeftPage(SessionID, Page.Get(), Request.RecordID.PageNo);
        Page = TKVRLentPage();
        if (Forward)
            Request.Result = grrEOF;
        else
            LastOfTable(SessionID, Request);
        return;
    }
    // Preset so that a page with no neighbour in the step's direction leaves EOF or BOF.
    Request.Result = Forward ? grrEOF : grrBOF;
    TKVRRecordID ID = Request.RecordID;
    const TKVRSmallRecordPage Here = View(Page.Get());
    if (Forward ? Here.NextRecord(ID) : Here.PriorRecord(ID)) {
        if (!ReadInto(Here, ID, Request))
            throw EKVRException(Forward ? errRecordNextRead : errRecordPriorRead, "Record not found");
        Page.Release();
        Found(Request, ID);
        return;
    }
    // The page number is kept before the page is released, for the neighbour lookup.
    const std::int32_t PageNo = Page->PageNo();
    Page.Release();
    std::int32_t Neighbour = 0;
    if (!FRecordPageIndex.NeighbourPage(SessionID, PageNo, Forward, Neighbour)) return;
    Page = RecordPage(SessionID, Neighbour);
    RequireMappedPage(Page.Get(), Neighbour);
    const TKVRSmallRecordPage There = View(Page.Get());
    // On the neighbouring page the step takes its first record going forward, its last going
    // backward.
    if (Forward)
        There.FirstRecord(ID);
    else
        There.LastRecord(ID);
    if (!ReadInto(There, ID, Request))
        throw EKVRException(Forward ? errRecordNextPageRead : errRecordPriorPageRead, "Record not found");
    Page.Release();
    Found(Request, ID);
}

void TKVRDiskRecordManager::ReadCurrent(std::int32_t SessionID, TKVRNavigationRequest& Request) {
    Request.Result = grrFailed;
    TKVRLentPage Page = AnyPage(SessionID, Request.RecordID.PageNo);
    // A page that left the table yields grrFailed unless the index still names it, which raises.
    if (!Page || !IsValidRecordPage(Page.Get())) {
        CheckLeftPage(SessionID, Page.Get(), Request.RecordID.PageNo);
        return;
    }
    // A freed slot leaves Result at grrFailed.
    if (!ReadInto(View(Page.Get()), Request.RecordID, Request)) return;
    Page.Release();
    Found(Request, Request.RecordID);
}

void TKVRDiskRecordManager::GetRecord(std::int32_t SessionID, TKVRNavigationRequest& Request) {
    CheckLayout();
    // An empty table answers EOF for every mode.
    if (RecordCount == 0) {
        Request.Result = grrEOF;
        return;
    }
    // From BOF only a forward step moves, to the first record; Prior answers BOF and other modes
    // fail.
    if (Request.BOF != 0) {
        if (Request.Mode == grmNext)
            FirstOfTable(SessionID, Request);
        else
            Request.Result = Request.Mode == grmPrior ? grrBOF : grrFailed;
        return;
    }
    // From EOF only a backward step moves, to the last record; Next answers EOF and other modes
    // fail.
    if (Request.EOF_ != 0) {
        if (Request.Mode == grmPrior)
            LastOfTable(SessionID, Request);
        else
            Request.Result = Request.Mode == grmNext ? grrEOF : grrFailed;
        return;
    }
    switch (Request.Mode) {
        case grmNext: Step(SessionID, Request, true); break;
        case grmPrior: Step(SessionID, Request, false); break;
        case grmCurrent: ReadCurrent(SessionID, Request); break;
        default: Request.Result = grrFailed; break;
    }
}

int TKVRDiskRecordManager::CompareRecordIDs(const TKVRRecordID& RecordID1, const TKVRRecordID& RecordID2) {
    // IDs are ordered by page number, then by slot number.
    if (RecordID1.PageNo != RecordID2.PageNo) return RecordID1.PageNo < RecordID2.PageNo ? -1 : 1;
    if (RecordID1.SlotNo != RecordID2.SlotNo) return RecordID1.SlotNo < RecordID2.SlotNo ? -1 : 1;
    return 0;
}

// Answers the middle of the table whatever the record ID.
std::int64_t TKVRDiskRecordManager::GetApproxRecNo(std::int32_t, const TKVRRecordID&) { return RecordCount / 2; }

// ---- numbers ----

void TKVRDiskRecordManager::RecordIDByRecNo(std::int32_t SessionID, std::int64_t RecNo, TKVRRecordID& RecordID) {
    CheckLayout();
    std::int32_t PageNo = 0;
    std::int32_t Position = 0;
    // RecNo is 1-based; the index is given RecNo - 1 and answers the page and the record's
    // zero-based position among its used slots.
    FRecordPageIndex.FindPageByRecNo(SessionID, PageNo, Position, RecNo - 1);
    TKVRLentPage Page = RecordPage(SessionID, PageNo);
    RequireMappedPage(Page.Get(), PageNo);
    // RecordByIndex raises when the page holds fewer records than Position requires.
    View(Page.Get()).RecordByIndex(Position, RecordID);
    Page.Release();
}

std::int64_t TKVRDiskRecordManager::RecNoOfRecordID(std::int32_t SessionID, const TKVRRecordID& RecordID) {
    CheckLayout();
    TKVRLentPage Page = RecordPage(SessionID, RecordID.PageNo);
    // The used slots before this one on its page.
    const std::int32_t Before = View(Page.Get()).CountBefore(RecordID);
    Page.Release();
    std::int64_t RecNo = 0;
    FRecordPageIndex.GetRecNo(SessionID, RecordID.PageNo, RecNo, Before);
    // The index adds the records on earlier pages to Before; one is added to give a 1-based
    // number, matching RecNo - 1 in RecordIDByRecNo.
    return RecNo + 1;
}

// ---- repair ----

void TKVRDiskRecordManager::RebuildRecordPageIndex(std::int32_t SessionID) {
    CheckLayout();
    // The old tree's pages are not freed: it may be the damaged part, and the repair's copy drops them.
    FRecordPageIndex.SetRootPageNo(-1);
    FRecordPageIndex.CreateRoot(SessionID);
    const std::int32_t PageCount = FPageManager.GetPageCount();
    TKVRDatabaseFreeSpaceManager* Maps = FPageManager.FreeSpaceManager();
    RecordCount = 0;
    TKVRPage Scratch(&FPageManager);
    // Every page of the file from page 1 on is read as a copy; page 0 is skipped.
    for (std::int32_t PageNo = 1; PageNo < PageCount; ++PageNo) {
        // Free-space map pages never hold records.
        if (Maps != nullptr && Maps->IsMapPage(PageNo)) continue;
        // A page that cannot be read is left out.
        if (!FPageManager.ReadPageCopy(SessionID, PageNo, Scratch)) continue;
        const std::uint8_t* B = Scratch.GetBuffer();
        // Only this table's record pages that pass the validity check are counted.
        if (TKVRPageHeader::GetPageType(B) != ptTableRecord || TKVRPageHeader::GetOwnerTableID(B) != FTableID ||
            !IsValidRecordPage(&Scratch))
            continue;
        bool Used = true;
        try {
            // Without free-space maps every page counts as used.
            Used = Maps == nullptr || Maps->IsPageUsed(PageNo);
        } catch (const EKVRException&) {
            continue;  // a damaged map page: the page cannot be trusted
        }
        if (!Used) continue;
        const std::int64_t Count = TKVRSmallRecordPage::CountRecordsIn(Scratch.GetData(), FRecordsPerPage);
        // Empty pages stay out of the index.
        if (Count == 0) continue;
        // RecordCount is rebuilt as the sum of the counts given to the index.
        FRecordPageIndex.IncRecordCount(SessionID, PageNo, static_cast<std::int32_t>(Count));
        RecordCount += Count;
    }
}

void TKVRDiskRecordManager::CheckRecordCount(std::int32_t SessionID) {
    // The index compares its own counts with RecordCount.
    FRecordPageIndex.CheckRecordCount(SessionID, RecordCount);
}
