/*
 * Keeps the BLOB field values of a table's records on disk pages and in a cache of loaded or
 * changed values. A value whose stored size is under the page's data size less SmallPageOverhead
 * becomes an entry packed on a shared blob page, and the blob page index tracks the used space of
 * each such page. A larger value takes pages of its own: its first page holds the header and a
 * locator, and a list of its page numbers follows the value's last byte. A record buffer holds,
 * per field, a slot (page number and ID) and a handle into FCache. Values are loaded into the
 * cache on read, changed there, and written back by SaveFieldBlob, which first deletes the value
 * the slot names.
 */
#include "engine/storage/disk/KVRDiskBlobs.h"

#include <algorithm>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRDecUtil.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRStream.h"
#include "engine/foundation/KVRTypes.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/KVRLocalBLOBStream.h"
#include "engine/storage/disk/KVRDiskPageManager.h"
#include "engine/storage/disk/KVRRecordPages.h"

namespace {

// Load and Store of an entry header touch the bytes from 0 up to 22: ID, block count, stored size
// and uncompressed size.
constexpr std::int32_t HeaderBytes = TKVRDiskBlobHeader::Size;
// The largest page header a value's page is read in place under (see ReadLargeData).
constexpr std::int32_t MaxInPlaceHeader = 64;

// Raised when a slot names no value that can be found, or when a probe of both layouts fails.
[[noreturn]] void RaiseNotFound() { throw EKVRException(errBlobNotFound, "Cannot find blob field"); }

// PageNo is the value's first page in every call, so the message names the value and not the page
// that failed.
[[noreturn]] void RaiseLargeLayout(std::int32_t PageNo, const char* What) {
    throw EKVRException::Fmt(errBlobLargeLayout, "Invalid large blob at page %d: %s", {PageNo, What});
}

// The data pages a large value of StoredSize bytes takes on pages of D data bytes.
std::int64_t LargeDataPages(std::int64_t StoredSize, std::int32_t D) {
    // The first page carries the header and locator, so it holds fewer bytes; the rest is rounded
    // up in whole pages. With D = 4000 and a first-page offset of 40, First = 3960, and 10000
    // bytes take 1 + (6040 + 3999) / 4000 = 1 + 2 = 3 pages.
    const std::int64_t First = D - TKVRDiskBlobManager::FirstPageDataOffset;
    if (StoredSize <= First) return 1;
    return 1 + (StoredSize - First + D - 1) / D;
}

// Count bytes moved in pieces an i32 count can carry.
constexpr std::int64_t StreamPiece = std::int64_t{1} << 30;

// The stream calls take an i32 count, so Count is moved in pieces of at most 2^30 bytes; a Count
// of 0 moves nothing.
void WriteAll(TKVRStream& Stream, const std::uint8_t* Data, std::int64_t Count, std::int32_t ErrorCode) {
    for (std::int64_t Done = 0; Done < Count;) {
        const auto Piece = static_cast<std::int32_t>(std::min(Count - Done, StreamPiece));
        WriteBufferToStream(Data + Done, Piece, Stream, ErrorCode);
        Done += Piece;
    }
}

// The reading twin of WriteAll, with the same piece size.
void ReadAll(TKVRStream& Stream, std::uint8_t* Data, std::int64_t Count, std::int32_t ErrorCode) {
    for (std::int64_t Done = 0; Done < Count;) {
        const auto Piece = static_cast<std::int32_t>(std::min(Count - Done, StreamPiece));
        ReadBufferFromStream(Data + Done, Piece, Stream, ErrorCode);
        Done += Piece;
    }
}

// The memory stream holding Stream's bytes while it keeps them in memory: Stream itself, or a temporary
// stream's inner one before it spills; nil otherwise.
TKVRMemoryStream* HeldInMemory(TKVRStream& Stream) {
    // The temporary stream is checked first, because its memory stream is an inner object and not
    // the stream itself.
    if (auto* Temporary = dynamic_cast<TKVRTemporaryStream*>(&Stream)) return Temporary->MemoryStream();
    return dynamic_cast<TKVRMemoryStream*>(&Stream);
}

// Whether Count bytes may become the content of the empty Stream in memory: a temporary stream keeps
// in memory only up to its spill limit, unless it never spills.
bool MayHoldInMemory(TKVRStream& Stream, std::int64_t Count) {
    // Adopt takes an i32 count and replaces the content, so only a positive count that fits in an
    // i32, going into an empty stream with a memory stream, qualifies.
    if (Count <= 0 || Count > INT32_MAX || Stream.GetSize() != 0 || HeldInMemory(Stream) == nullptr) return false;
    const auto* Temporary = dynamic_cast<const TKVRTemporaryStream*>(&Stream);
    return Temporary == nullptr || Temporary->InMemoryOnly() || Count <= Temporary->SpillLimit;
}

}  // namespace

// ---- formats -----------------------------------------------------------------------------------------------

TKVRDiskBlobHeader TKVRDiskBlobHeader::Load(const std::uint8_t* P) {
    // Fields are little-endian at offsets 0, 2, 6 and 14, and signed values come back through
    // their unsigned bit patterns.
    TKVRDiskBlobHeader H;
    H.BlobID = static_cast<std::int16_t>(LoadLE16(P));
    H.BlockCount = static_cast<std::int32_t>(LoadLE32(P + 2));
    H.StoredSize = static_cast<std::int64_t>(LoadLE64(P + 6));
    H.UncompressedSize = static_cast<std::int64_t>(LoadLE64(P + 14));
    return H;
}

// Mirrors Load byte for byte, so a header stored and then loaded gives the same values.
void TKVRDiskBlobHeader::Store(std::uint8_t* P) const {
    StoreLE16(P, static_cast<std::uint16_t>(BlobID));
    StoreLE32(P + 2, static_cast<std::uint32_t>(BlockCount));
    StoreLE64(P + 6, static_cast<std::uint64_t>(StoredSize));
    StoreLE64(P + 14, static_cast<std::uint64_t>(UncompressedSize));
}

// Page number at 0, list offset (u16) at 4, page count at 6.
TKVRBlobPageListLocator TKVRBlobPageListLocator::Load(const std::uint8_t* P) {
    TKVRBlobPageListLocator L;
    L.ListPageNo = static_cast<std::int32_t>(LoadLE32(P));
    L.ListOffset = LoadLE16(P + 4);
    L.PageCount = static_cast<std::int32_t>(LoadLE32(P + 6));
    return L;
}

void TKVRBlobPageListLocator::Store(std::uint8_t* P) const {
    StoreLE32(P, static_cast<std::uint32_t>(ListPageNo));
    StoreLE16(P + 4, ListOffset);
    StoreLE32(P + 6, static_cast<std::uint32_t>(PageCount));
}

// ---- lifetime ----------------------------------------------------------------------------------------------

TKVRDiskBlobManager::TKVRDiskBlobManager(TKVRDiskPageManager& PageManager, TKVRDiskRecordManager& RecordManager,
                                         const TKVRFieldDefs& FieldDefs)
    : FPageManager(PageManager), FRecordManager(RecordManager), FFieldDefs(FieldDefs), FBlobPageIndex(PageManager) {}

// Every cached value's block goes through DropData, so it is wiped when the page manager wipes
// released pages; the map's owners then free the entries.
TKVRDiskBlobManager::~TKVRDiskBlobManager() {
    for (auto& Entry : FCache) DropData(*Entry.second);
}

// Raised while any handle is still live, because handles in record buffers would outlive their
// values.
void TKVRDiskBlobManager::CheckCacheReleased() const {
    if (!FCache.empty()) throw EKVRException(errBlobCacheNotReleased, "Blob cache not released");
}

// Strictly less: a value whose stored size equals PageDataSize - SmallPageOverhead is stored
// large, and readers use the same test to reject a large header that should have been small.
bool TKVRDiskBlobManager::IsSmall(std::int64_t StoredSize) const {
    return StoredSize < FPageManager.PageDataSize() - SmallPageOverhead;
}

// Tables without BLOB fields skip every record walk and index step below.
bool TKVRDiskBlobManager::HasBlobFields() const {
    for (std::int32_t I = 0; I < FFieldDefs.GetCount(); ++I)
        if (IsBlobStorageType(FFieldDefs.GetFieldDef(I).StorageType)) return true;
    return false;
}

void TKVRDiskBlobManager::CreateStorage() { FBlobPageIndex.CreateRoot(KVRSystemSessionID); }

void TKVRDiskBlobManager::LoadFromStream(TKVRStream& Stream) {
    FBlobPageIndex.LoadRootFromStream(Stream, errBlobMapRootRead);
}

void TKVRDiskBlobManager::SaveToStream(TKVRStream& Stream) const {
    FBlobPageIndex.SaveRootToStream(Stream, errBlobMapRootWrite);
}

// Asks for records in grmNext order with BOF set until the result is not grrOK, deleting each
// record's stored values, and then empties the index if it has a root.
void TKVRDiskBlobManager::FreeAllBlobs(std::int32_t SessionID) {
    if (!HasBlobFields()) return;
    TKVRMemBlock Buffer(FRecordManager.RecordSize, true);
    TKVRNavigationRequest Request;
    Request.Mode = grmNext;
    Request.BOF = 1;
    Request.RecordBuffer = Buffer.Data();
    for (;;) {
        FRecordManager.GetRecord(SessionID, Request);
        if (Request.Result != grrOK) break;
        DeleteRecordBlobs(SessionID, Buffer.Data());
    }
    if (FBlobPageIndex.RootPageNo() != -1) FBlobPageIndex.Empty(SessionID);
}

// Each value must be freed before the index itself is dropped; tables without BLOB fields have
// neither.
void TKVRDiskBlobManager::DropStorage(std::int32_t SessionID) {
    if (!HasBlobFields()) return;
    FreeAllBlobs(SessionID);
    FBlobPageIndex.Drop(SessionID);
}

// ---- writing -------------------------------------------------------------------------------------------------

void TKVRDiskBlobManager::WriteBlob(std::int32_t SessionID, const TKVRCachedBlob& Cached, TKVRDiskBlobSlot& Slot) {
    // A negative size, or a positive size without bytes, is refused before any page is touched. A
    // size of 0 without data passes and is stored as a small entry.
    if (Cached.StoredSize < 0 || (Cached.StoredSize > 0 && !Cached.Data))
        throw EKVRException::Fmt(errBlobTooLarge, "Blob of %d bytes is too large", {Cached.StoredSize});
    if (IsSmall(Cached.StoredSize))
        WriteSmallBlob(SessionID, Cached, Slot);
    else
        WriteLargeBlob(SessionID, Cached, Slot);
}

void TKVRDiskBlobManager::WriteSmallBlob(std::int32_t SessionID, const TKVRCachedBlob& Cached, TKVRDiskBlobSlot& Slot) {
    // Room for the stored bytes plus the entry header.
    const std::int32_t Need = static_cast<std::int32_t>(Cached.StoredSize) + HeaderBytes;
    const std::int32_t D = FPageManager.PageDataSize();
    std::int32_t PageNo = 0;
    TKVRLentPage Page;
    // The index proposes a page with Need bytes free; failing that, a new blob page is added.
    if (FBlobPageIndex.FindPageWithFreeSpace(SessionID, Need, PageNo)) {
        Page = TKVRLentPage(FPageManager.GetPage(SessionID, PageNo, true, ptTableBlob));
        // An entry written into a freed page would be lost with it.
        if (!IsLiveBlobPage(*Page.Get()))
            throw EKVRException::Fmt(errBlobMapForeignPage,
                                     "The blob map names page %d, which is no blob page in use", {PageNo});
    } else {
        // The new page has no entries yet, so the entry goes right behind its count.
        Page = TKVRLentPage(FPageManager.AddPage(SessionID, ptTableBlob));
        PageNo = Page->PageNo();
    }
    // The page's data starts with a u16 entry count.
    std::uint8_t* Data = Page->GetData();
    const std::uint16_t Count = LoadLE16(Data);
    // Where the entries end; each ID in use is noted for the choice of a new one.
    std::bitset<65536> Used;
    // The walk both finds where the entries end (the new entry's place) and checks that the page's
    // entries are sound before one is added.
    const std::int32_t Offset = WalkEntries(Data, PageNo, [&](std::int32_t, const TKVRDiskBlobHeader& H) {
        Used.set(static_cast<std::uint16_t>(H.BlobID));
    });
    // The index and the page disagree on the free room; both figures are reported.
    if (Offset + Need > D)
        throw EKVRException::Fmt(errBlobPageFull,
                                 "Cannot add blob. Page is full: BlobCount=%d, BlobOffset=%d, BlobSize=%d, "
                                 "PageDataSize=%d, SizeInBlobPageIndex=%d",
                                 {Count, Offset, Need, D, FBlobPageIndex.GetUsedSpace(SessionID, PageNo)});
    // 65535 reads as a large value's -1, and 255 as the ambiguous ID of older files: neither is handed out.
    std::int32_t ID = Count;
    // The search starts at the entry count and moves up, wrapping from 65534 to 0, so 65535 is
    // reached only as a starting value. On a page with IDs 0, 1 and 3 it starts at 3, finds it
    // used and takes 4. Tried bounds the loop when every ID is taken.
    std::int32_t Tried = 0;
    while (ID == 255 || ID == 65535 || Used.test(static_cast<std::size_t>(ID))) {
        if (++Tried > 65536) throw EKVRException(errBlobInvalidID, "Invalid blob field ID");
        ID = ID >= 65534 ? 0 : ID + 1;
    }
    // The page is marked dirty before its bytes change.
    Page->SetDirty(true);
    TKVRDiskBlobHeader H;
    H.BlobID = static_cast<std::int16_t>(ID);
    H.BlockCount = Cached.BlockCount;
    H.StoredSize = Cached.StoredSize;
    H.UncompressedSize = Cached.UncompressedSize;
    // The entry goes at the old end, and the count is raised only after the header and bytes are
    // in place.
    H.Store(Data + Offset);
    if (Cached.StoredSize > 0)
        std::memcpy(Data + Offset + HeaderBytes, Cached.Data.Data(), static_cast<std::size_t>(Cached.StoredSize));
    StoreLE16(Data, static_cast<std::uint16_t>(Count + 1));
    // The page is given back before the slot and the index are updated; the index grows by Need,
    // the same amount DeleteSmall frees.
    Page.Release();
    Slot.PageNo = PageNo;
    Slot.BlobID = H.BlobID;
    FBlobPageIndex.AddUsedSpace(SessionID, Need, PageNo);
}

// Data fills the first page from FirstPageDataOffset and each later page from 0. The list of
// 4-byte page numbers then starts right behind the value's last byte and runs on over new pages
// chained by their next-page numbers. The locator on the first page names where the list starts
// and how many pages it lists.
void TKVRDiskBlobManager::WriteLargeBlob(std::int32_t SessionID, const TKVRCachedBlob& Cached, TKVRDiskBlobSlot& Slot) {
    const std::int32_t D = FPageManager.PageDataSize();
    const std::uint8_t* Source = Cached.Data.Data();
    const std::int64_t Total = Cached.StoredSize;
    const std::int64_t PageCount = LargeDataPages(Total, D);
    // Each listed page costs 4 bytes of list, so the count is kept low enough that the list's byte
    // size still fits an i32.
    if (PageCount > INT32_MAX / 4)
        throw EKVRException::Fmt(errBlobTooLarge, "Blob of %d bytes is too large", {Total});

    std::vector<std::int32_t> Pages;
    Pages.reserve(static_cast<std::size_t>(PageCount));
    TKVRLentPage First(FPageManager.AddPage(SessionID, ptTableBlob));
    Pages.push_back(First->PageNo());
    TKVRDiskBlobHeader H;
    H.BlobID = 0;
    H.BlockCount = Cached.BlockCount;
    H.StoredSize = Total;
    H.UncompressedSize = Cached.UncompressedSize;
    H.Store(First->GetData());

    // Done counts the stored bytes written; the first page takes at most D - FirstPageDataOffset
    // of them.
    std::int64_t Done = std::min<std::int64_t>(Total, D - FirstPageDataOffset);
    std::memcpy(First->GetData() + FirstPageDataOffset, Source, static_cast<std::size_t>(Done));
    std::int32_t EndOffset = FirstPageDataOffset + static_cast<std::int32_t>(Done);
    // The last data page stays lent: the list may start behind the value on it.
    TKVRLentPage Last;
    while (Done < Total) {
        Last = TKVRLentPage(FPageManager.AddPage(SessionID, ptTableBlob));
        Pages.push_back(Last->PageNo());
        const std::int64_t Chunk = std::min<std::int64_t>(Total - Done, D);
        std::memcpy(Last->GetData(), Source + Done, static_cast<std::size_t>(Chunk));
        Done += Chunk;
        EndOffset = static_cast<std::int32_t>(Chunk);
        // Every data page but the last is released as soon as it is full.
        if (Done < Total) Last.Release();
    }
    // Tail is the page on which the value ends: the first page when it fits there whole.
    TKVRLentPage& Tail = Last ? Last : First;

    TKVRBlobPageListLocator Locator;
    Locator.PageCount = static_cast<std::int32_t>(Pages.size());
    TKVRLentPage ListPage;
    std::int32_t Offset = EndOffset;
    // A full last page leaves no room, so the list starts at offset 0 of a fresh page.
    if (EndOffset >= D) {
        ListPage = TKVRLentPage(FPageManager.AddPage(SessionID, ptTableBlob));
        Offset = 0;
    }
    // With 1000 free bytes on the tail page, 250 page numbers fit there before the list moves to a
    // new page.
    TKVRPage* Current = ListPage ? ListPage.Get() : Tail.Get();
    Locator.ListPageNo = Current->PageNo();
    Locator.ListOffset = static_cast<std::uint16_t>(Offset);
    for (std::size_t I = 0; I < Pages.size(); ++I) {
        // When 4 more bytes do not fit, a new page is chained from the current one. The previous
        // list page is released, but the tail data page stays with Last or First, which still need
        // writing.
        if (Offset + 4 > D) {
            TKVRLentPage Next(FPageManager.AddPage(SessionID, ptTableBlob));
            Current->SetNextPageNo(Next->PageNo());
            if (ListPage) ListPage.Release();
            ListPage = std::move(Next);
            Current = ListPage.Get();
            Offset = 0;
        }
        StoreLE32(Current->GetData() + Offset, static_cast<std::uint32_t>(Pages[I]));
        Offset += 4;
    }
    // The locator is stored once the list is placed, while the first page is still lent.
    Locator.Store(First->GetData() + LocatorOffset);
    if (ListPage) ListPage.Release();
    if (Last) Last.Release();
    First.Release();
    // A large value's slot names its first page and the large ID, never a single entry.
    Slot.PageNo = Pages.front();
    Slot.BlobID = TKVRDiskBlobSlot::LargeID;
}

// ---- reading -------------------------------------------------------------------------------------------------

std::int32_t TKVRDiskBlobManager::WalkEntries(const std::uint8_t* Data, std::int32_t PageNo,
                                              const std::function<void(std::int32_t, const TKVRDiskBlobHeader&)>& Visit) const {
    // Entries lie back to back from offset 2, each a header and its stored bytes. A header that
    // would pass the page's end, or stored bytes that would, raises instead of being read. The
    // returned offset is just behind the last entry, which is where a new entry goes.
    const std::int32_t D = FPageManager.PageDataSize();
    const std::uint16_t Count = LoadLE16(Data);
    std::int32_t Offset = 2;
    for (std::uint16_t I = 0; I < Count; ++I) {
        if (Offset > D - HeaderBytes)
            throw EKVRException::Fmt(errBlobSmallPageDamaged, "Invalid blob page %d: entries run past the page", {PageNo});
        const TKVRDiskBlobHeader H = TKVRDiskBlobHeader::Load(Data + Offset);
        if (H.StoredSize < 0 || H.StoredSize > D - Offset - HeaderBytes)
            throw EKVRException::Fmt(errBlobSmallPageDamaged, "Invalid blob page %d: entries run past the page", {PageNo});
        if (Visit) Visit(Offset, H);
        Offset += HeaderBytes + static_cast<std::int32_t>(H.StoredSize);
    }
    return Offset;
}

// Only the first entry with the ID counts. The whole page is still walked, so End gets where the
// entries end and damage anywhere on the page is found.
std::int32_t TKVRDiskBlobManager::FindEntry(const std::uint8_t* Data, std::int16_t BlobID, std::int32_t PageNo,
                                            std::int32_t* End) const {
    std::int32_t Found = -1;
    const std::int32_t Walked = WalkEntries(Data, PageNo, [&](std::int32_t Offset, const TKVRDiskBlobHeader& H) {
        if (Found < 0 && H.BlobID == BlobID) Found = Offset;
    });
    if (End != nullptr) *End = Walked;
    return Found;
}

// A stamp above MaxLiveVersionStamp marks a page that is not in use, as the page type alone does
// not show.
bool TKVRDiskBlobManager::IsLiveBlobPage(const TKVRPage& Page) {
    return Page.GetPageType() == ptTableBlob && Page.GetVersionStamp() <= TKVRPageHeader::MaxLiveVersionStamp;
}

// On success the page stays lent through Page, so the caller reads or changes the entry in place.
// With Probe, a missing page, a wrong page or even a damaged walk gives -1 instead of an error.
std::int32_t TKVRDiskBlobManager::LendEntry(std::int32_t SessionID, const TKVRDiskBlobSlot& Slot, bool Probe,
                                            TKVRLentPage& Page, std::int32_t* End) {
    // A slot that names no page of the file, a page of another kind or a freed page names no value.
    if (FPageManager.IsContentPage(Slot.PageNo)) {
        Page = TKVRLentPage(FPageManager.GetPage(SessionID, Slot.PageNo, true, ptAny));
        if (IsLiveBlobPage(*Page.Get())) {
            std::int32_t Offset = -1;
            try {
                Offset = FindEntry(Page->GetData(), Slot.BlobID, Slot.PageNo, End);
            } catch (const EKVRException&) {
                if (!Probe) throw;
            }
            if (Offset >= 0) return Offset;
        }
    }
    if (!Probe) RaiseNotFound();
    return -1;
}

// The bytes are copied out before the page is released, and Cached changes only once the copy
// exists. False comes back only when a probe finds nothing.
bool TKVRDiskBlobManager::ReadSmall(std::int32_t SessionID, TKVRCachedBlob& Cached, const TKVRDiskBlobSlot& Slot,
                                    bool Probe) {
    TKVRLentPage Page;
    const std::int32_t Offset = LendEntry(SessionID, Slot, Probe, Page);
    if (Offset < 0) return false;
    const TKVRDiskBlobHeader H = TKVRDiskBlobHeader::Load(Page->GetData() + Offset);
    TKVRMemBlock Data;
    if (H.StoredSize > 0) {
        Data = TKVRMemBlock(H.StoredSize);
        std::memcpy(Data.Data(), Page->GetData() + Offset + HeaderBytes, static_cast<std::size_t>(H.StoredSize));
    }
    Page.Release();
    DropData(Cached);
    Cached.BlockCount = H.BlockCount;
    Cached.UncompressedSize = H.UncompressedSize;
    Cached.StoredSize = H.StoredSize;
    Cached.Data = std::move(Data);
    Cached.Modified = false;
    return true;
}

// Checks a large value's first page, sizes, list and pages without reading its data, and fills
// Layout. With Probe a failed check answers false instead of raising. CheckDataPages also reads
// every data page after the first, which Lend has already checked.
bool TKVRDiskBlobManager::ReadLargeLayout(std::int32_t SessionID, std::int32_t FirstPageNo, TLargeLayout& Layout,
                                          bool Probe, bool CheckDataPages) {
    const std::int32_t D = FPageManager.PageDataSize();
    // The file's page count bounds every size and count read from disk.
    const std::int32_t PagesInFile = FPageManager.GetHeader().TotalPageCount;
    const auto Fail = [&](const char* What) -> bool {
        if (!Probe) RaiseLargeLayout(FirstPageNo, What);
        return false;
    };
    // The first page and the list pages are lent whatever their type, and told by their header.
    const auto Lend = [&](std::int32_t PageNo, TKVRLentPage& Page) {
        if (!FPageManager.IsContentPage(PageNo)) return false;
        Page = TKVRLentPage(FPageManager.GetPage(SessionID, PageNo, true, ptAny));
        return IsLiveBlobPage(*Page.Get());
    };
    TKVRBlobPageListLocator Locator;
    {
        TKVRLentPage First;
        if (!Lend(FirstPageNo, First)) return Fail("the first page is no blob page in use");
        Layout.Header = TKVRDiskBlobHeader::Load(First->GetData());
        Locator = TKVRBlobPageListLocator::Load(First->GetData() + LocatorOffset);
        First.Release();
    }
    // Sizes are bounded by the file before any arithmetic or allocation trusts them.
    const TKVRDiskBlobHeader& H = Layout.Header;
    // A stored size that IsSmall accepts cannot belong to a large value, since WriteBlob would
    // have stored it small.
    if (H.StoredSize < 0 || H.StoredSize > std::int64_t{PagesInFile} * D || IsSmall(H.StoredSize) ||
        H.UncompressedSize < 0 || H.BlockCount < 0)
        return Fail("its header holds impossible sizes");
    // The listed count must equal the pages the stored size takes, so a size and a list that
    // disagree are caught here and not while copying.
    if (Locator.PageCount <= 0 || Locator.PageCount > PagesInFile || Locator.PageCount != LargeDataPages(H.StoredSize, D))
        return Fail("its page count does not match its size");
    // An offset equal to D is accepted: the loop below then moves on to the next list page before
    // reading.
    if (Locator.ListOffset > D) return Fail("its page list lies outside its page");

    Layout.DataPages.clear();
    Layout.ListPages.clear();
    Layout.DataPages.reserve(static_cast<std::size_t>(Locator.PageCount));
    std::int32_t Offset = Locator.ListOffset;
    TKVRLentPage List;
    if (!Lend(Locator.ListPageNo, List)) return Fail("a list page is no blob page in use");
    Layout.ListPages.push_back(Locator.ListPageNo);
    // The list is followed through the next-page numbers of its pages until PageCount numbers are
    // read, with each list page checked as it is lent.
    while (static_cast<std::int32_t>(Layout.DataPages.size()) < Locator.PageCount) {
        if (Offset + 4 > D) {
            const std::int32_t Next = List->GetNextPageNo();
            List.Release();
            if (!Lend(Next, List)) return Fail("its page list breaks off");
            Layout.ListPages.push_back(Next);
            Offset = 0;
        }
        const std::int32_t PageNo = static_cast<std::int32_t>(LoadLE32(List->GetData() + Offset));
        if (!FPageManager.IsContentPage(PageNo)) return Fail("a data page lies outside the file");
        Layout.DataPages.push_back(PageNo);
        Offset += 4;
    }
    List.Release();
    // The writer lists the first page first, so a list that does not start with it belongs to some
    // other value.
    if (Layout.DataPages.front() != FirstPageNo) return Fail("its list does not start with its first page");
    // A page named twice would be read twice and freed twice.
    std::vector<std::int32_t> Sorted = Layout.DataPages;
    std::sort(Sorted.begin(), Sorted.end());
    if (std::adjacent_find(Sorted.begin(), Sorted.end()) != Sorted.end()) return Fail("its list names a page twice");
    if (CheckDataPages) {
        TKVRPage Scratch(&FPageManager);
        for (std::size_t I = 1; I < Layout.DataPages.size(); ++I)
            if (!FPageManager.ReadPageCopy(SessionID, Layout.DataPages[I], Scratch) || !IsLiveBlobPage(Scratch))
                return Fail("a data page is no blob page in use");
    }
    return true;
}

// Copies the value's bytes into a block from BufferFor; the spare block may be larger than Total,
// and Room is its full size.
void TKVRDiskBlobManager::ReadLargeData(std::int32_t SessionID, const TLargeLayout& Layout, TKVRCachedBlob& Cached) {
    const std::int32_t D = FPageManager.PageDataSize();
    const std::int64_t Total = Layout.Header.StoredSize;
    TKVRMemBlock Data = BufferFor(Total);
    // The value's pages are copied out without entering the Cache: a value streaming through would only
    // push out the pages other work keeps coming back to. A page that lies whole inside the value is read
    // straight to its place, its header over the last bytes of the page before it, which are put back
    // after: one copy instead of two. The first page (whose data starts behind the value's header) and a
    // last page that would run past the block go through a scratch page.
    TKVRPage Scratch(&FPageManager);
    TKVRPage InPlace(&FPageManager);
    // A page is read direct only when its data starts at 0 and its header fits Behind. At least H
    // bytes of the block must already be filled, since the header overwrites them. The whole page
    // must also fit in Room. With H = 16, a page read to Data + Done - 16 lays its header over the
    // 16 bytes just written, which are saved first, and its data lands at Done.
    const std::int32_t H = FPageManager.HeaderSize();
    const std::int64_t Room = Data.Size();
    std::uint8_t Behind[MaxInPlaceHeader];
    std::int64_t Done = 0;
    for (std::size_t I = 0; I < Layout.DataPages.size() && Done < Total; ++I) {
        const std::int32_t From = I == 0 ? FirstPageDataOffset : 0;
        const std::int64_t Chunk = std::min<std::int64_t>(Total - Done, D - From);
        const bool Direct = From == 0 && H <= MaxInPlaceHeader && Done >= H && Done + D <= Room;
        if (Direct) {
            std::uint8_t* const At = Data.Data() + Done - H;
            std::memcpy(Behind, At, static_cast<std::size_t>(H));
            InPlace.SetBorrowedBuffer(At);
            const bool Read = FPageManager.ReadPageCopy(SessionID, Layout.DataPages[I], InPlace) && IsLiveBlobPage(InPlace);
            // The saved bytes are put back before any raise, so a failure never leaves page header
            // bytes inside the value.
            std::memcpy(At, Behind, static_cast<std::size_t>(H));
            if (!Read) RaiseLargeLayout(Layout.DataPages.front(), "a data page is no blob page in use");
        } else {
            if (!FPageManager.ReadPageCopy(SessionID, Layout.DataPages[I], Scratch) || !IsLiveBlobPage(Scratch))
                RaiseLargeLayout(Layout.DataPages.front(), "a data page is no blob page in use");
            std::memcpy(Data.Data() + Done, Scratch.GetData() + From, static_cast<std::size_t>(Chunk));
        }
        Done += Chunk;
    }
    // The page must not keep pointing into the block that moves to Cached.
    InPlace.SetBorrowedBuffer(nullptr);
    DropData(Cached);
    Cached.BlockCount = Layout.Header.BlockCount;
    Cached.UncompressedSize = Layout.Header.UncompressedSize;
    Cached.StoredSize = Total;
    Cached.Data = std::move(Data);
    Cached.Modified = false;
}

// The large ID reads the layout without checking data pages, since ReadLargeData checks each page
// as it copies it. ID 255 may name either layout: it is first tried as a small entry, then as a
// large value with every data page checked. Any other ID is a small entry.
void TKVRDiskBlobManager::ReadBlob(std::int32_t SessionID, TKVRCachedBlob& Cached, const TKVRDiskBlobSlot& Slot) {
    if (!Slot.HasValue()) RaiseNotFound();
    TLargeLayout Layout;
    if (Slot.BlobID == TKVRDiskBlobSlot::LargeID) {
        ReadLargeLayout(SessionID, Slot.PageNo, Layout, false, false);
        ReadLargeData(SessionID, Layout, Cached);
    } else if (Slot.BlobID == 255) {
        if (ReadSmall(SessionID, Cached, Slot, true)) return;
        if (!ReadLargeLayout(SessionID, Slot.PageNo, Layout, true, true)) RaiseNotFound();
        ReadLargeData(SessionID, Layout, Cached);
    } else {
        ReadSmall(SessionID, Cached, Slot, false);
    }
}

// ---- deleting ------------------------------------------------------------------------------------------------

bool TKVRDiskBlobManager::DeleteSmall(std::int32_t SessionID, const TKVRDiskBlobSlot& Slot, bool Probe) {
    // The entries behind the removed one move down over it and the freed tail is zeroed. With
    // entries ending at 500 and a 50-byte entry at 100, bytes 150..500 move to 100..450 and
    // 450..500 are cleared. A page whose last entry goes is removed from the file.
    TKVRLentPage Page;
    std::int32_t End = 0;  // the entries behind the removed one move down
    const std::int32_t Offset = LendEntry(SessionID, Slot, Probe, Page, &End);
    if (Offset < 0) return false;
    std::uint8_t* Data = Page->GetData();
    const std::uint16_t Count = LoadLE16(Data);
    const std::int32_t Size = HeaderBytes + static_cast<std::int32_t>(TKVRDiskBlobHeader::Load(Data + Offset).StoredSize);
    Page->SetDirty(true);
    std::memmove(Data + Offset, Data + Offset + Size, static_cast<std::size_t>(End - Offset - Size));
    std::memset(Data + End - Size, 0, static_cast<std::size_t>(Size));
    StoreLE16(Data, static_cast<std::uint16_t>(Count - 1));
    Page.Release();
    if (Count == 1) FPageManager.RemovePage(SessionID, Slot.PageNo);
    FBlobPageIndex.FreeUsedSpace(SessionID, Size, Slot.PageNo);
    return true;
}

// Data and list pages are merged, sorted and made unique, so a page counted in both lists is
// removed once.
void TKVRDiskBlobManager::RemoveLargePages(std::int32_t SessionID, const TLargeLayout& Layout) {
    // The list's first page may be the last data page: every page is freed once.
    std::vector<std::int32_t> Pages = Layout.DataPages;
    Pages.insert(Pages.end(), Layout.ListPages.begin(), Layout.ListPages.end());
    std::sort(Pages.begin(), Pages.end());
    Pages.erase(std::unique(Pages.begin(), Pages.end()), Pages.end());
    for (const std::int32_t PageNo : Pages) FPageManager.RemovePage(SessionID, PageNo);
}

// Whichever way the value is found, the slot is left empty, and an empty slot is reset without
// touching any page.
void TKVRDiskBlobManager::DeleteBlob(std::int32_t SessionID, TKVRDiskBlobSlot& Slot) {
    if (!Slot.HasValue()) {
        Slot = TKVRDiskBlobSlot();
        return;
    }
    // Every page of a large value is checked before the first is freed.
    TLargeLayout Layout;
    if (Slot.BlobID == TKVRDiskBlobSlot::LargeID) {
        ReadLargeLayout(SessionID, Slot.PageNo, Layout, false, true);
        RemoveLargePages(SessionID, Layout);
    } else if (Slot.BlobID != 255) {
        DeleteSmall(SessionID, Slot, false);
    } else if (!DeleteSmall(SessionID, Slot, true)) {
        if (!ReadLargeLayout(SessionID, Slot.PageNo, Layout, true, true)) RaiseNotFound();
        RemoveLargePages(SessionID, Layout);
    }
    Slot = TKVRDiskBlobSlot();
}

// ---- field values ----------------------------------------------------------------------------------------------

const TKVRFieldDef& TKVRDiskBlobManager::BlobField(std::int32_t FieldNo) const {
    // Every field access goes through this check, so a wrong field number or a non-BLOB field
    // never reaches a record buffer offset.
    if (FieldNo < 0 || FieldNo >= FFieldDefs.GetCount() || !IsBlobStorageType(FFieldDefs.GetFieldDef(FieldNo).StorageType))
        throw EKVRException::Fmt(errBlobFieldNotBlob, "Field %d is not a BLOB field", {FieldNo});
    return FFieldDefs.GetFieldDef(FieldNo);
}

// The handle is a u32 stored right behind the slot's DiskSize bytes in the field's memory.
std::uint32_t TKVRDiskBlobManager::HandleAt(const std::uint8_t* RecordBuffer, std::int32_t FieldNo) const {
    return LoadLE32(RecordBuffer + BlobField(FieldNo).MemoryOffset + TKVRDiskBlobSlot::DiskSize);
}

void TKVRDiskBlobManager::SetHandle(std::uint8_t* RecordBuffer, std::int32_t FieldNo, std::uint32_t Handle) const {
    StoreLE32(RecordBuffer + BlobField(FieldNo).MemoryOffset + TKVRDiskBlobSlot::DiskSize, Handle);
}

// Handle 0 means no cached value.
TKVRCachedBlob* TKVRDiskBlobManager::Find(std::uint32_t Handle) const {
    if (Handle == 0) return nullptr;
    const auto It = FCache.find(Handle);
    return It == FCache.end() ? nullptr : It->second.get();
}

// The block is wiped first if needed and then offered as the spare; Cached is left empty with no
// size.
void TKVRDiskBlobManager::DropData(TKVRCachedBlob& Cached) noexcept {
    if (Cached.Data && Cached.StoredSize > 0 && FPageManager.WipeReleasedPages())
        KVRDec::SecureZero(Cached.Data.Data(), static_cast<std::size_t>(Cached.StoredSize));
    KeepSpare(std::move(Cached.Data));
    Cached.Data = TKVRMemBlock();
    Cached.StoredSize = 0;
}

// Holds at most one spare: the largest block up to MaxSpareSize. An equal or smaller block is
// freed, and none is kept while released pages are wiped.
void TKVRDiskBlobManager::KeepSpare(TKVRMemBlock&& Block) noexcept {
    TKVRMemBlock Taken = std::move(Block);
    // A wiped file's values leave no block behind that a later value might not cover whole.
    if (!Taken || FPageManager.WipeReleasedPages()) return;
    const std::int64_t Size = Taken.Size();
    if (Size > MaxSpareSize || (FSpare && FSpare.Size() >= Size)) return;
    FSpare = std::move(Taken);
}

// The block returned may be larger than Size, so callers count bytes by the stored size and not by
// the block's size.
TKVRMemBlock TKVRDiskBlobManager::BufferFor(std::int64_t Size) {
    if (FSpare && FSpare.Size() >= Size) return std::move(FSpare);
    return TKVRMemBlock(Size);
}

// An unknown handle is ignored, so a release may be repeated.
void TKVRDiskBlobManager::Release(std::uint32_t Handle) noexcept {
    const auto It = FCache.find(Handle);
    if (It == FCache.end()) return;
    DropData(*It->second);
    FCache.erase(It);
}

// The slot is the page number (u32) and the ID (u16) at the field's offset; the handle follows
// them.
void TKVRDiskBlobManager::GetBlobRef(const std::uint8_t* RecordBuffer, std::int32_t FieldNo, TKVRCachedBlob*& Cached,
                                     TKVRDiskBlobSlot& Slot) const {
    const std::uint8_t* P = RecordBuffer + BlobField(FieldNo).MemoryOffset;
    Slot.PageNo = static_cast<std::int32_t>(LoadLE32(P));
    Slot.BlobID = static_cast<std::int16_t>(LoadLE16(P + 4));
    Cached = Find(LoadLE32(P + TKVRDiskBlobSlot::DiskSize));
}

// Only the slot is written; the handle bytes behind it are left as they are.
void TKVRDiskBlobManager::SetBlobSlot(std::uint8_t* RecordBuffer, std::int32_t FieldNo, const TKVRDiskBlobSlot& Slot) const {
    std::uint8_t* P = RecordBuffer + BlobField(FieldNo).MemoryOffset;
    StoreLE32(P, static_cast<std::uint32_t>(Slot.PageNo));
    StoreLE16(P + 4, static_cast<std::uint16_t>(Slot.BlobID));
}

// Handles count up through the u32 range and wrap, skipping 0 and any handle still live. The size
// cap keeps a free handle there for the search to find.
TKVRCachedBlob& TKVRDiskBlobManager::NewCachedBlob(std::uint8_t* RecordBuffer, std::int32_t FieldNo) {
    BlobField(FieldNo);
    if (FCache.size() >= 0xFFFFFFF0u) throw EKVRException(errBlobHandlesExhausted, "Too many cached BLOB values");
    // Handles are not reused while live, and 0 means none.
    while (FNextHandle == 0 || FCache.count(FNextHandle) != 0) ++FNextHandle;
    const std::uint32_t Handle = FNextHandle++;
    TKVRCachedBlob& Cached = *FCache.emplace(Handle, std::make_unique<TKVRCachedBlob>()).first->second;
    SetHandle(RecordBuffer, FieldNo, Handle);
    return Cached;
}

// Changed values survive unless IncludeModified is set, because their only copy is the cache. A
// handle that finds nothing is cleared from the buffer.
void TKVRDiskBlobManager::FreeCachedBlob(std::uint8_t* RecordBuffer, std::int32_t FieldNo, bool IncludeModified) {
    const std::uint32_t Handle = HandleAt(RecordBuffer, FieldNo);
    const TKVRCachedBlob* Cached = Find(Handle);
    if (Cached == nullptr) {
        if (Handle != 0) SetHandle(RecordBuffer, FieldNo, 0);  // a stale handle names nothing
        return;
    }
    if (Cached->Modified && !IncludeModified) return;
    Release(Handle);
    SetHandle(RecordBuffer, FieldNo, 0);
}

// Nothing is done when the value is already cached or the slot is empty. If the read fails, the
// new entry is dropped again so the handle does not name an empty value.
void TKVRDiskBlobManager::LoadCachedBlob(std::int32_t SessionID, std::uint8_t* RecordBuffer, std::int32_t FieldNo) {
    TKVRCachedBlob* Cached = nullptr;
    TKVRDiskBlobSlot Slot;
    GetBlobRef(RecordBuffer, FieldNo, Cached, Slot);
    if (Cached != nullptr || !Slot.HasValue()) return;
    TKVRCachedBlob& Loaded = NewCachedBlob(RecordBuffer, FieldNo);
    try {
        ReadBlob(SessionID, Loaded, Slot);
    } catch (...) {
        FreeCachedBlob(RecordBuffer, FieldNo, true);
        throw;
    }
}

// The old stored value is deleted first; the new one is written only when it has plain bytes,
// otherwise the slot stays empty. The cached copy is then freed.
void TKVRDiskBlobManager::SaveFieldBlob(std::int32_t SessionID, std::uint8_t* RecordBuffer, std::int32_t FieldNo) {
    TKVRCachedBlob* Cached = nullptr;
    TKVRDiskBlobSlot Slot;
    GetBlobRef(RecordBuffer, FieldNo, Cached, Slot);
    if (Cached == nullptr || !Cached->Modified) return;
    if (Slot.HasValue()) DeleteBlob(SessionID, Slot);
    TKVRDiskBlobSlot Written;
    if (Cached->UncompressedSize > 0) WriteBlob(SessionID, *Cached, Written);
    SetBlobSlot(RecordBuffer, FieldNo, Written);
    Cached->Modified = false;
    FreeCachedBlob(RecordBuffer, FieldNo, true);
}

// Every BLOB field of the record is saved in field order.
void TKVRDiskBlobManager::SaveRecordBlobs(std::int32_t SessionID, std::uint8_t* RecordBuffer) {
    for (std::int32_t I = 0; I < FFieldDefs.GetCount(); ++I)
        if (IsBlobStorageType(FFieldDefs.GetFieldDef(I).StorageType)) SaveFieldBlob(SessionID, RecordBuffer, I);
}

// The emptied slot goes back into the buffer, and a cached change is marked saved so it will not
// be written for a deleted record.
void TKVRDiskBlobManager::DeleteFieldBlob(std::int32_t SessionID, std::uint8_t* RecordBuffer, std::int32_t FieldNo) {
    TKVRCachedBlob* Cached = nullptr;
    TKVRDiskBlobSlot Slot;
    GetBlobRef(RecordBuffer, FieldNo, Cached, Slot);
    // A field set NULL without a stored change still names its old value: it goes with the record.
    if (Slot.HasValue()) {
        DeleteBlob(SessionID, Slot);
        SetBlobSlot(RecordBuffer, FieldNo, Slot);
    }
    if (Cached != nullptr) Cached->Modified = false;
}

// Each BLOB field's stored value is freed; the record buffer keeps only empty slots.
void TKVRDiskBlobManager::DeleteRecordBlobs(std::int32_t SessionID, std::uint8_t* RecordBuffer) {
    for (std::int32_t I = 0; I < FFieldDefs.GetCount(); ++I)
        if (IsBlobStorageType(FFieldDefs.GetFieldDef(I).StorageType)) DeleteFieldBlob(SessionID, RecordBuffer, I);
}

// A set bit for the field answers nullptr with nothing read. Otherwise the value is loaded if
// needed, and a field that is not NULL but still has nothing cached raises ErrorCode.
const TKVRCachedBlob* TKVRDiskBlobManager::FieldValue(std::int32_t SessionID, std::uint8_t* RecordBuffer,
                                                      std::int32_t FieldNo, std::int32_t ErrorCode) {
    BlobField(FieldNo);
    if (IsBitSet(FieldNo, RecordBuffer)) return nullptr;
    LoadCachedBlob(SessionID, RecordBuffer, FieldNo);
    TKVRCachedBlob* Cached = nullptr;
    TKVRDiskBlobSlot Slot;
    GetBlobRef(RecordBuffer, FieldNo, Cached, Slot);
    if (Cached == nullptr) throw EKVRException(ErrorCode, "Cannot read BLOB field value");
    return Cached;
}

// Both counts are zeroed first, so a NULL field leaves them at 0 and the stream untouched.
void TKVRDiskBlobManager::ReadBlobToStream(std::int32_t SessionID, std::uint8_t* RecordBuffer, TKVRStream& Stream,
                                           std::int64_t& BlockCount, std::int64_t& UncompressedSize,
                                           std::int32_t FieldNo) {
    BlockCount = 0;
    UncompressedSize = 0;
    const TKVRCachedBlob* Cached = FieldValue(SessionID, RecordBuffer, FieldNo, errBlobReadToStream);
    if (Cached == nullptr) return;
    if (MayHoldInMemory(Stream, Cached->StoredSize)) {
        // The copy goes into a block the stream takes as its own (the spare when it is large enough), not
        // through the stream's growth.
        TKVRMemBlock Bytes = BufferFor(Cached->StoredSize);
        std::memcpy(Bytes.Data(), Cached->Data.Data(), static_cast<std::size_t>(Cached->StoredSize));
        // The stream takes ownership of the block, so Detach stops Bytes from freeing it. The
        // block may be larger than the count given.
        HeldInMemory(Stream)->Adopt(Bytes.Data(), static_cast<std::int32_t>(Cached->StoredSize));
        (void)Bytes.Detach();
        Stream.SetPosition(Cached->StoredSize);  // where a write of the bytes would leave it
    } else {
        // Any other stream gets the bytes written in pieces.
        WriteAll(Stream, Cached->Data.Data(), Cached->StoredSize, errBlobReadToStream);
    }
    BlockCount = Cached->BlockCount;
    UncompressedSize = Cached->UncompressedSize;
}

// The stored bytes are those of the base stream from the descriptor's start position on. They are
// copied, or the memory block is taken, before the field's old cached value is freed. The NULL bit
// is set exactly when the value is empty.
void TKVRDiskBlobManager::SetBlobFromStream(std::uint8_t* RecordBuffer, std::int32_t FieldNo, TKVRLocalBLOBStream& Stream) {
    BlobField(FieldNo);
    if (!Stream.Modified) return;
    const TKVRCompressedBLOBDescriptor& Descriptor = Stream.CompressedStream().Descriptor();
    TKVRStream& Base = Stream.BaseStream();
    const std::int64_t Start = Descriptor.StartPosition;
    const std::int64_t Stored = std::max<std::int64_t>(0, Base.GetSize() - Start);
    // Counts without stored bytes, or stored bytes of no plain byte, describe no value: the field becomes
    // empty, as the store would leave it.
    const bool Empty = Stream.GetSize() <= 0 || Stored == 0 || Descriptor.UncompressedSize <= 0;
    // Stored bytes held in memory from its start move to the value with their block.
    TKVRMemoryStream* Memory = HeldInMemory(Base);
    // Memory() must be non-null, since an empty memory stream has no block to move.
    const bool Movable = !Empty && Start == 0 && Memory != nullptr && Memory->Memory() != nullptr;
    TKVRMemBlock Data;
    if (!Empty && !Movable) {
        Data = BufferFor(Stored);
        // The base stream's position is put back after the copy.
        const std::int64_t Saved = Base.GetPosition();
        Base.SetPosition(Start);
        ReadAll(Base, Data.Data(), Stored, errBlobReadToStream);
        Base.SetPosition(Saved);
    }
    FreeCachedBlob(RecordBuffer, FieldNo, true);
    TKVRCachedBlob& Cached = NewCachedBlob(RecordBuffer, FieldNo);
    // The block is taken only after the new cache entry exists, so the stream keeps its bytes if
    // NewCachedBlob raises.
    if (Movable) Data = TKVRMemBlock::Adopt(Memory->Detach());
    if (!Empty) {
        Cached.BlockCount = static_cast<std::int32_t>(Descriptor.BlockCount);
        Cached.UncompressedSize = Descriptor.UncompressedSize;
        Cached.StoredSize = Stored;
        Cached.Data = std::move(Data);
    }
    Cached.Modified = true;
    // An empty value sets the field's bit, matching the NULL test in FieldValue; a value with
    // bytes clears it.
    SetBitInBuffer(Empty, FieldNo, RecordBuffer);
}

void TKVRDiskBlobManager::GetBlobData(std::int32_t SessionID, std::uint8_t* RecordBuffer, const std::uint8_t*& Data,
                                      TKVRBlobDataHeader& Info, std::int32_t FieldNo) {
    Data = nullptr;
    Info = TKVRBlobDataHeader();
    const TKVRCachedBlob* Cached = FieldValue(SessionID, RecordBuffer, FieldNo, errBlobReadData);
    if (Cached == nullptr) return;
    Info.BlockCount = Cached->BlockCount;
    Info.UncompressedSize = Cached->UncompressedSize;
    Info.StoredDataSize = Cached->StoredSize;
    Data = Cached->Data.Data();
}

// The caller's bytes are always copied, so Data need not outlive the call; an empty value leaves
// the new entry without bytes but marked changed.
void TKVRDiskBlobManager::SetBlobData(std::uint8_t* RecordBuffer, const std::uint8_t* Data, const TKVRBlobDataHeader& Info,
                                      std::int32_t FieldNo) {
    BlobField(FieldNo);
    TKVRMemBlock Copy;
    const bool Empty = Info.StoredDataSize <= 0 || Data == nullptr || Info.UncompressedSize <= 0;
    if (!Empty) {
        Copy = TKVRMemBlock(Info.StoredDataSize);
        std::memcpy(Copy.Data(), Data, static_cast<std::size_t>(Info.StoredDataSize));
    }
    FreeCachedBlob(RecordBuffer, FieldNo, true);
    TKVRCachedBlob& Cached = NewCachedBlob(RecordBuffer, FieldNo);
    if (!Empty) {
        Cached.BlockCount = Info.BlockCount;
        Cached.UncompressedSize = Info.UncompressedSize;
        Cached.StoredSize = Info.StoredDataSize;
        Cached.Data = std::move(Copy);
    }
    Cached.Modified = true;
    SetBitInBuffer(Empty, FieldNo, RecordBuffer);
}
