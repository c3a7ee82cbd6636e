#include "engine/storage/KVRPage.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRDecUtil.h"
#include "engine/foundation/KVRExcept.h"

namespace {

// A page whose buffer went in a failed Realloc has no content to lend.
void CheckHasBuffer(const TKVRPage* Page) {
    if (Page->GetBuffer() == nullptr) throw EKVRException(errPageBufferNil, "Invalid page buffer. Buffer is Nil");
}

[[noreturn]] void RaiseReadFailed(std::int32_t PageNo, std::int32_t PageType) {
    throw EKVRException::Fmt(errPageReadFailed, "Error reading database file page. Page No: %d, type %d",
                             {PageNo, PageType});
}

}  // namespace

// ---- TKVRPageHeader -------------------------------------------------------------------------------------

void TKVRPageHeader::Init(std::uint8_t* Buffer) {
    static constexpr std::uint8_t Fresh[InitializedSize] = {
        'K',  'V',  'R',  'P',                       // Signature
        0,    0,    0,    0,                         // VersionStamp 0
        0,    0,                                     // PageType ptUnknown
        0xFF, 0xFF, 0xFF, 0xFF,                      // NextPageNo -1
        0,    0,    0,    0,                         // DataCrc 0
        0,    0,    0,    0,                         // bytes 18..21
        0xFF, 0xFF, 0xFF, 0xFF,                      // OwnerTableID -1
        0xFF, 0xFF, 0xFF, 0xFF,                      // bytes 26..29: -1
        0,    0,                                     // bytes 30..31
    };
    std::memcpy(Buffer, Fresh, InitializedSize);
}

// ---- TKVRPage ------------------------------------------------------------------------------------------

TKVRPage::TKVRPage(TKVRPageManager* Manager) : FManager(Manager) {}

TKVRPage::~TKVRPage() {
    WipeOwnedBuffer();  // FOwnedBuffer then releases quietly
    if (FUndoImage && FManager != nullptr && FManager->WipeReleasedPages())
        KVRDec::SecureZero(FUndoImage.Data(), static_cast<std::size_t>(FManager->PageSize()));
}

void TKVRPage::WipeOwnedBuffer() noexcept {
    if (!FOwnsBuffer || !FOwnedBuffer || FManager == nullptr || !FManager->WipeReleasedPages()) return;
    try {
        KVRDec::SecureZero(FOwnedBuffer.Data(), static_cast<std::size_t>(FOwnedBuffer.Size()));
    } catch (...) {
        // A damaged block head: the release that follows reports it.
    }
}

void TKVRPage::SetPageNo(std::int32_t Value) {
    if (FOwnerList != nullptr)
        throw EKVRException::Fmt(errPageRenumberListed, "Page %d sits in a page list and cannot be renumbered",
                                 {FPageNo});
    FPageNo = Value;
}


void TKVRPage::InitHeader() {
    if (FBuffer == nullptr) throw EKVRException(errPageBufferNil, "Invalid page buffer. Buffer is Nil");
    TKVRPageHeader::Init(FBuffer);
}

void TKVRPage::AllocBuffer() {
    TKVRMemBlock Block(FManager->PageSize(), true);
    TKVRPageHeader::Init(Block.Data());
    WipeOwnedBuffer();
    FOwnedBuffer = std::move(Block);
    FBuffer = FOwnedBuffer.Data();
    FOwnsBuffer = true;
}

void TKVRPage::FreeBuffer() {
    WipeOwnedBuffer();
    FBuffer = nullptr;
    FOwnsBuffer = true;
    FOwnedBuffer.Free();
}

void TKVRPage::SetBorrowedBuffer(std::uint8_t* Buffer) {
    WipeOwnedBuffer();
    FOwnedBuffer = TKVRMemBlock();
    FBuffer = Buffer;
    FOwnsBuffer = false;
}

void TKVRPage::Realloc(std::int32_t NewSize) {
    if (FBuffer == nullptr) throw EKVRException(errPageBufferNil, "Invalid page buffer. Buffer is Nil");
    const std::int32_t Size = FManager->PageSize();
    if (NewSize < Size) throw EKVRException(errPageInvalidModification, "Invalid page modification");
    if (FOwnsBuffer) {
        try {
            FOwnedBuffer.Realloc(NewSize, false, FManager->WipeReleasedPages());
        } catch (...) {
            FBuffer = FOwnedBuffer.Data();  // the allocator may have released the old block
            throw;
        }
    } else {
        TKVRMemBlock Block(NewSize, true);
        std::memcpy(Block.Data(), FBuffer, std::size_t(Size));
        FOwnedBuffer = std::move(Block);
        FOwnsBuffer = true;
    }
    FBuffer = FOwnedBuffer.Data();
}

bool TKVRPage::ReloadIfChanged() {
    if (!FManager->MultiUser() || FManager->HeaderSize() == 0 || FBuffer == nullptr) return true;
    if (FDirty || FUseCount > 0) return true;  // a change or a lender's view would be overwritten
    const std::int32_t Stored = FManager->InternalReadVersionStamp(FPageNo);
    if (Stored == TKVRPageHeader::FreedVersionStamp) {
        SetVersionStamp(Stored);
        return false;
    }
    if (Stored == GetVersionStamp()) return true;
    const std::int32_t Type = GetPageType();
    if (!FManager->InternalReadPage(this)) RaiseReadFailed(FPageNo, Type);
    return true;
}

bool TKVRPage::GetSessionStamp(std::int32_t SessionID, std::int32_t& TableID, std::int32_t& Stamp) const {
    for (const TSessionStamp& Entry : FSessionStamps)
        if (Entry.SessionID == SessionID) {
            TableID = Entry.TableID;
            Stamp = Entry.Stamp;
            return true;
        }
    return false;
}

void TKVRPage::SetSessionStamp(std::int32_t SessionID, std::int32_t TableID, std::int32_t Stamp) {
    if (SessionID < -2) return;  // sessions start at -2
    for (TSessionStamp& Entry : FSessionStamps)
        if (Entry.SessionID == SessionID) {
            Entry.TableID = TableID;
            Entry.Stamp = Stamp;
            return;
        }
    FSessionStamps.push_back({SessionID, TableID, Stamp});
}

// ---- TKVRSortedPageList ---------------------------------------------------------------------------------

void TKVRSortedPageList::Reserve(std::int32_t Capacity) {
    FPageNos.reserve(std::size_t(std::max(Capacity, 0)));
    FPages.reserve(std::size_t(std::max(Capacity, 0)));
    const std::size_t Slots = std::bit_ceil(std::size_t(std::max(Capacity, 8)) * 2);
    if (Slots > FIndex.size()) IndexResize(Slots);
}

std::int32_t TKVRSortedPageList::FindInsertPosition(std::int32_t PageNo) const {
    // Branch-free binary search: the cache is searched on every lend, with numbers no predictor guesses.
    std::size_t Len = FPageNos.size();
    if (Len == 0) return 0;
    const std::int32_t* Base = FPageNos.data();
    while (Len > 1) {
        const std::size_t Half = Len / 2;
        Base += Base[Half - 1] < PageNo ? Half : 0;
        Len -= Half;
    }
    return std::int32_t(Base - FPageNos.data()) + (*Base < PageNo);
}

std::int32_t TKVRSortedPageList::IndexOf(std::int32_t PageNo) const {
    const std::int32_t Index = FindInsertPosition(PageNo);
    return Index < Count() && FPageNos[std::size_t(Index)] == PageNo ? Index : -1;
}

TKVRPage* TKVRSortedPageList::Find(std::int32_t PageNo) const {
    if (FIndex.empty()) return nullptr;
    const std::size_t Mask = FIndex.size() - 1;
    for (std::size_t I = SlotOf(PageNo);; I = (I + 1) & Mask) {
        const TSlot& Slot = FIndex[I];
        if (Slot.Page == nullptr) return nullptr;
        if (Slot.PageNo == PageNo) return Slot.Page;
    }
}

void TKVRSortedPageList::IndexResize(std::size_t Slots) {
    std::vector<TSlot> Old(Slots, TSlot{0, nullptr});
    Old.swap(FIndex);
    FIndexShift = 32 - std::countr_zero(Slots);
    for (const TSlot& Slot : Old)
        if (Slot.Page != nullptr) IndexInsert(Slot.Page);
}

void TKVRSortedPageList::IndexInsert(TKVRPage* Page) {
    const std::size_t Mask = FIndex.size() - 1;
    std::size_t I = SlotOf(Page->FPageNo);
    while (FIndex[I].Page != nullptr) I = (I + 1) & Mask;
    FIndex[I] = {Page->FPageNo, Page};
}

void TKVRSortedPageList::IndexErase(std::int32_t PageNo) noexcept {
    const std::size_t Mask = FIndex.size() - 1;
    std::size_t I = SlotOf(PageNo);
    while (FIndex[I].PageNo != PageNo || FIndex[I].Page == nullptr) I = (I + 1) & Mask;
    // Backward-shift deletion: move up every later entry of the run whose home slot the gap lies between.
    for (std::size_t J = (I + 1) & Mask; FIndex[J].Page != nullptr; J = (J + 1) & Mask) {
        const std::size_t Home = SlotOf(FIndex[J].PageNo);
        if (((J - Home) & Mask) >= ((J - I) & Mask)) {
            FIndex[I] = FIndex[J];
            I = J;
        }
    }
    FIndex[I].Page = nullptr;
}

void TKVRSortedPageList::Add(TKVRPage* Page) {
    const std::int32_t Index = FindInsertPosition(Page->FPageNo);
    if (Index < Count() && FPageNos[std::size_t(Index)] == Page->FPageNo)
        throw EKVRException::Fmt(errPageListDuplicate, "Page %d is already in the list", {Page->FPageNo});
    if ((FPageNos.size() + 1) * 2 > FIndex.size()) IndexResize(std::max<std::size_t>(16, FIndex.size() * 2));
    FPageNos.insert(FPageNos.begin() + Index, Page->FPageNo);
    try {
        FPages.insert(FPages.begin() + Index, Page);
    } catch (...) {
        FPageNos.erase(FPageNos.begin() + Index);
        throw;
    }
    IndexInsert(Page);
    Page->FOwnerList = this;
    LinkLast(Page);
}

void TKVRSortedPageList::Delete(std::int32_t PageNo) {
    if (FPageNos.empty())
        throw EKVRException(errPageListDeleteEmpty, "TSortedPageList.Delete - no elements in array!");
    const std::int32_t Index = IndexOf(PageNo);
    if (Index < 0)
        throw EKVRException::Fmt(errPageListDeleteNotFound,
                                 "TSortedPageList.Delete - element not found, key = %d, itemCount = %d",
                                 {PageNo, Count()});
    DeleteAt(Index);
}

void TKVRSortedPageList::DeleteAt(std::int32_t Index) {
    TKVRPage* Page = FPages[std::size_t(Index)];
    Unlink(Page);
    IndexErase(FPageNos[std::size_t(Index)]);
    Page->FOwnerList = nullptr;
    FPageNos.erase(FPageNos.begin() + Index);
    FPages.erase(FPages.begin() + Index);
}

void TKVRSortedPageList::Touch(TKVRPage* Page) {
    if (Page->FOwnerList != this) throw EKVRException(errPageListPageNotFound, "Page not found");
    Unlink(Page);
    LinkLast(Page);
}

void TKVRSortedPageList::Unchain(TKVRPage* Page) {
    if (Page->FOwnerList != this) throw EKVRException(errPageListPageNotFound, "Page not found");
    if (Page->FUnchained) return;
    Unlink(Page);
    Page->FUnchained = true;
    ++FUnchainedCount;
}

void TKVRSortedPageList::Clear() {
    for (TKVRPage* Page : FPages) {
        Page->FOwnerList = nullptr;
        Page->FLruPrev = Page->FLruNext = nullptr;
        Page->FUnchained = false;
    }
    FPageNos.clear();
    FPages.clear();
    std::fill(FIndex.begin(), FIndex.end(), TSlot{0, nullptr});
    FLruHead = FLruTail = nullptr;
    FUnchainedCount = 0;
}

void TKVRSortedPageList::LinkLast(TKVRPage* Page) {
    Page->FLruStamp = ++FClock;
    Page->FLruNext = nullptr;
    Page->FLruPrev = FLruTail;
    if (FLruTail != nullptr)
        FLruTail->FLruNext = Page;
    else
        FLruHead = Page;
    FLruTail = Page;
}

void TKVRSortedPageList::Unlink(TKVRPage* Page) {
    if (Page->FUnchained) {
        Page->FUnchained = false;
        --FUnchainedCount;
        return;
    }
    (Page->FLruPrev != nullptr ? Page->FLruPrev->FLruNext : FLruHead) = Page->FLruNext;
    (Page->FLruNext != nullptr ? Page->FLruNext->FLruPrev : FLruTail) = Page->FLruPrev;
    Page->FLruPrev = Page->FLruNext = nullptr;
}

void TKVRSortedPageList::EraseFirst(std::int32_t N) noexcept {
    for (std::int32_t I = 0; I < N; ++I) IndexErase(FPageNos[std::size_t(I)]);
    FPageNos.erase(FPageNos.begin(), FPageNos.begin() + N);
    FPages.erase(FPages.begin(), FPages.begin() + N);
}

// ---- TKVRPageManager ------------------------------------------------------------------------------------

namespace {

// The Cache's bound when nothing else decides it: one page per 64 KiB of free memory, at most 1000.
constexpr std::int32_t DefaultCacheBound = 1000;
std::int32_t DefaultMaxCachedPages() {
    return std::int32_t(std::clamp<std::int64_t>(MemoryManager.GetFreeMemorySize() / 65536, 0, DefaultCacheBound));
}

// Storage the Cache sets aside up front, so that lends within a usual bound never allocate; a larger bound
// grows it as pages come.
void ReserveCache(TKVRSortedPageList& Cache, std::int32_t Bound) { Cache.Reserve(std::min(Bound, DefaultCacheBound) + 1); }

// The codes and texts with which a commit or a rollback refuses its set of changed pages.
struct TChangeCheck {
    std::int32_t InvalidCode;
    const char* InvalidText;
    std::int32_t UsedCode;
    const char* UsedText;
    bool NeedsBuffer;  // the page's content is to be written
};
constexpr TChangeCheck CommitCheck{errPageInvalid, "Invalid page", errPageWriteUsed, "Cannot write used page", true};
constexpr TChangeCheck RollbackCheck{errPageInvalidIndexPage, "Invalid index page", errPageRemoveUsed,
                                     "Cannot remove used page", false};

// Raises, before anything changes, for a listed page that holds no change (or no content to write) and for
// one still lent.
void CheckChangedPagesIdle(const TKVRSortedPageList& Dirty, const TChangeCheck& Check) {
    for (std::int32_t I = 0; I < Dirty.Count(); ++I) {
        const TKVRPage* Page = Dirty.Items(I);
        if (!Page->Dirty() || (Check.NeedsBuffer && Page->GetBuffer() == nullptr && !Page->Spilled()))
            throw EKVRException(Check.InvalidCode, Check.InvalidText);
        if (Page->UseCount() > 0) throw EKVRException(Check.UsedCode, Check.UsedText);
    }
}

}  // namespace

namespace {

// A different start for every manager of the process without asking the kernel each time (a query opens
// tables, and with them page managers, by the thousand): one seed from the kernel, then a counter mixed in.
std::uint64_t NextRandomSeed() {
    static const std::uint64_t ProcessSeed = (std::uint64_t(std::random_device{}()) << 32) ^ std::random_device{}();
    static std::atomic<std::uint64_t> Counter{0};
    return ProcessSeed ^ (Counter.fetch_add(1, std::memory_order_relaxed) * 0xD1B54A32D192ED03ull);
}

}  // namespace

TKVRPageManager::TKVRPageManager() : FMaxCachedPages(DefaultMaxCachedPages()), FRandomState(NextRandomSeed()) {
    ReserveCache(FCache, FMaxCachedPages);
    FSpareImages.reserve(MaxSpareImages);
}

TKVRPageManager::~TKVRPageManager() { DiscardAll(); }

void TKVRPageManager::SetPageSizes(std::uint16_t APageSize, std::uint16_t AHeaderSize) {
    if (APageSize < TKVRPageHeader::Size || (AHeaderSize != 0 && AHeaderSize != TKVRPageHeader::Size))
        throw EKVRException::Fmt(errPageInvalidSizes, "Invalid page size %d, header size %d",
                                 {std::int32_t(APageSize), std::int32_t(AHeaderSize)});
    if (APageSize != FPageSize) FSpareImages.clear();  // kept images are a page long
    FPageSize = APageSize;
    FHeaderSize = AHeaderSize;
    FPageDataSize = std::uint16_t(APageSize - AHeaderSize);
}

void TKVRPageManager::SetMaxCachedPages(std::int32_t Value) {
    if (Value < 0) throw EKVRException::Fmt(errPageInvalidMaxCached, "Invalid number of cached pages: %d", {Value});
    FMaxCachedPages = Value;
    ReserveCache(FCache, Value);
    if (FCache.Count() > FMaxCachedPages) EvictIdlePages();  // a lowered bound holds at once
}

void TKVRPageManager::SetMaxResidentChanges(std::int32_t Value) {
    if (Value < 0)
        throw EKVRException::Fmt(errPageInvalidMaxResident, "Invalid number of resident changed pages: %d", {Value});
    FMaxResidentChanges = Value;
}

std::unique_ptr<TKVRStream> TKVRPageManager::CreateSpillStream() { return std::make_unique<TKVRTemporaryStream>(); }

std::int32_t TKVRPageManager::GetPageCount() { return FPageCount; }
bool TKVRPageManager::IsPageActual(std::int32_t, TKVRPage*) { return false; }
void TKVRPageManager::MarkPageActual(std::int32_t, TKVRPage*) {}
void TKVRPageManager::LoadFromStream(TKVRStream&) {}
void TKVRPageManager::SaveToStream(TKVRStream&) {}
std::int32_t TKVRPageManager::InternalReadVersionStamp(std::int32_t) { return TKVRPageHeader::FreedVersionStamp; }

TKVRSessionPageSet* TKVRPageManager::FindSession(std::int32_t SessionID) const {
    for (const auto& Set : FSessionPageSets)
        if (Set->SessionID == SessionID) return Set.get();
    return nullptr;
}

TKVRSessionPageSet& TKVRPageManager::SessionSet(std::int32_t SessionID) {
    if (TKVRSessionPageSet* Set = FindSession(SessionID)) return *Set;
    FSessionPageSets.push_back(std::make_unique<TKVRSessionPageSet>(SessionID));
    return *FSessionPageSets.back();
}

std::uint32_t TKVRPageManager::NextRandom() {
    // splitmix64
    std::uint64_t Z = (FRandomState += 0x9E3779B97F4A7C15ull);
    Z = (Z ^ (Z >> 30)) * 0xBF58476D1CE4E5B9ull;
    Z = (Z ^ (Z >> 27)) * 0x94D049BB133111EBull;
    return std::uint32_t((Z ^ (Z >> 31)) >> 32);
}

void TKVRPageManager::Lend(TKVRPage* Page, std::int32_t SessionID) {
#if KVR_CHECK_PAGE_WRITES
    if (Page->FUseCount == 0 && !Page->FDirty && Page->FBuffer != nullptr)
        Page->FCleanCrc = CalcCrc32(0, Page->FBuffer, std::uint32_t(FPageSize));
#endif
    if (Page->FUseCount++ == 0) {
        ++FLentPages;
        Page->FLentPrev = nullptr;
        Page->FLentNext = FLentHead;
        if (FLentHead != nullptr) FLentHead->FLentPrev = Page;
        FLentHead = Page;
    }
    Page->FSessionID = SessionID;
    Page->FSecondChance = false;
}

void TKVRPageManager::Unlend(TKVRPage* Page) noexcept {
    (Page->FLentPrev != nullptr ? Page->FLentPrev->FLentNext : FLentHead) = Page->FLentNext;
    if (Page->FLentNext != nullptr) Page->FLentNext->FLentPrev = Page->FLentPrev;
    Page->FLentPrev = Page->FLentNext = nullptr;
    --FLentPages;
}

void TKVRPageManager::ReleasePage(TKVRPage* Page) noexcept {
    if (Page->FUseCount == 0) {
        delete Page;
        return;
    }
    Page->FLruPrev = nullptr;
    Page->FLruNext = FOrphans;
    if (FOrphans != nullptr) FOrphans->FLruPrev = Page;
    FOrphans = Page;
    ++FOrphanCount;
}

void TKVRPageManager::DropFromCache(TKVRPage* Page) noexcept {
    FCache.DeleteAt(FCache.IndexOf(Page->FPageNo));
    ReleasePage(Page);
}

void TKVRPageManager::CheckPageType(const TKVRPage* Page, std::uint16_t PageType) const {
    if (FSkipPageTypeCheck || FHeaderSize == 0 || PageType == ptAny) return;
    const std::uint16_t Found = Page->GetPageType();
    if (Found != PageType)
        throw EKVRException::Fmt(errPageInvalidType,
                                 "Invalid page type. Possible data corruption. Expecting type %d, but found %d",
                                 {std::int32_t(PageType), std::int32_t(Found)});
}

TKVRPage* TKVRPageManager::AddPage(std::int32_t SessionID, std::uint16_t PageType) {
    TKVRSessionPageSet& Set = SessionSet(SessionID);
    auto Owned = std::make_unique<TKVRPage>(this);
    TKVRPage* Page = Owned.get();
    InternalAddPage(Page);
    if (Page->FPageNo < 0) throw EKVRException(errPageInvalidNumber, "Invalid page number");
    try {
        if (Page->FBuffer == nullptr) throw EKVRException(errPageBufferNil, "Invalid page buffer. Buffer is Nil");
        Page->FDirty = true;
        Page->FJustRead = false;
        if (FHeaderSize > 0) {
            Page->SetPageType(PageType);
            Page->SetVersionStamp(std::int32_t(NextRandom() % std::uint32_t(TKVRPageHeader::MaxNewVersionStamp + 1)));
        }
        Set.AddedPages.Append(Page->FPageNo);
        Page->FAddedHere = true;
        Page->FUndoPoint = Set.UndoPoint;  // dropped when the point is rolled back
        try {
            Set.DirtyPages.Add(Page);
        } catch (...) {
            Set.AddedPages.SetCount(Set.AddedPages.Count() - 1);
            throw;
        }
    } catch (...) {
        try {
            InternalReturnPage(Page->FPageNo);  // the number goes back to the store
        } catch (...) {
        }
        throw;
    }
    Owned.release();
    // A cached page of the same number holds the content of the number's former use.
    if (TKVRPage* Stale = FCache.Find(Page->FPageNo)) DropFromCache(Stale);
    Lend(Page, SessionID);
    return Page;
}

TKVRPage* TKVRPageManager::GetPage(std::int32_t SessionID, std::int32_t PageNo, bool CheckActual,
                                   std::uint16_t PageType) {
    if (SessionID == -1) throw EKVRException(errPageInvalidSession, "Invalid Session ID");
    TKVRSessionPageSet& Set = SessionSet(SessionID);
    TKVRPage* Page = Set.DirtyPages.Find(PageNo);
    if (Page == nullptr) {
        Page = FCache.Find(PageNo);
        if (Page != nullptr) {
            if (Page->FUseCount > 0) {
                // Lent: its content is in use, so it is never reloaded.
                if (Page->FSessionID != SessionID)
                    throw EKVRException(errPageUsedByOtherSession, "Page is used by other session");
            } else if (CheckActual && !IsPageActual(SessionID, Page)) {
                bool Decided = false;
                try {
                    Decided = Page->ReloadIfChanged();
                } catch (...) {
                    DropFromCache(Page);  // its content may be half read
                    throw;
                }
                if (Decided) MarkPageActual(SessionID, Page);
            }
            CheckHasBuffer(Page);
            CheckPageType(Page, PageType);
        } else {
            auto Owned = std::make_unique<TKVRPage>(this);
            Owned->FPageNo = PageNo;
            Owned->FSessionID = SessionID;
            if (!InternalReadPage(Owned.get()) || Owned->FBuffer == nullptr) RaiseReadFailed(PageNo, PageType);
            CheckPageType(Owned.get(), PageType);
            FCache.Add(Owned.get());
            Page = Owned.release();
            MarkPageActual(SessionID, Page);
        }
    } else {
        if (Page->FUseCount > 0 && Page->FSessionID != SessionID)
            throw EKVRException(errPageUsedByOtherSession, "Page is used by other session");
        if (Page->Spilled())
            ReadBack(Set, Page);
        else if (!Page->FUnchained)
            Set.DirtyPages.Touch(Page);  // the pages a transaction uses most stay resident: spills take the coldest
        CheckHasBuffer(Page);
        if (Set.UndoPoint != 0 && Page->FUndoPoint != Set.UndoPoint) {
            // Tree pages change only through mutators that mark them first, and most lends of them under
            // an operation only read (a descent passes through nodes it leaves as they are).
            if (PageType == ptTableIndex && !FChangesInPlace) {
#if KVR_CHECK_PAGE_WRITES
                if (!Page->FImageDue) Page->FCleanCrc = CalcCrc32(0, Page->FBuffer, std::uint32_t(FPageSize));
#endif
                Page->FImageDue = true;
            } else {
                KeepUndoImage(Set, Page);
            }
        }
    }
    Lend(Page, SessionID);
    return Page;
}

bool TKVRPageManager::ReadPageCopy(std::int32_t SessionID, std::int32_t PageNo, TKVRPage& Into) noexcept {
    if (SessionID == -1 || Into.FOwnerList != nullptr || Into.FManager != this) return false;
    try {
        if (!Into.FBuffer) Into.AllocBuffer();
        const TKVRSessionPageSet* Set = FindSession(SessionID);
        if (Set != nullptr && Set->DirtyPages.Find(PageNo) != nullptr) {
            // The session's own change, possibly spilled: lent the usual way, which reads it back.
            TKVRLentPage Page(GetPage(SessionID, PageNo, false, ptAny));
            std::memcpy(Into.FBuffer, Page->FBuffer, std::size_t(FPageSize));
            Page.Release();
        } else if (TKVRPage* Cached = FCache.Find(PageNo);
                   Cached != nullptr && Cached->FBuffer != nullptr &&
                   (Cached->FUseCount == 0 ? IsPageActual(SessionID, Cached) : Cached->FSessionID == SessionID)) {
            std::memcpy(Into.FBuffer, Cached->FBuffer, std::size_t(FPageSize));
        } else {
            Into.FPageNo = PageNo;
            if (!InternalReadPage(&Into)) return false;
        }
        Into.FPageNo = PageNo;
        return true;
    } catch (...) {
        return false;
    }
}

void TKVRPageManager::KeepUndoImage(TKVRSessionPageSet& Set, TKVRPage* Page) {
    // The page was changed before the point: its content now is what a rollback brings back.
    TKVRMemBlock Image;
    if (!FSpareImages.empty()) {
        Image = std::move(FSpareImages.back());
        FSpareImages.pop_back();
    } else {
        Image = TKVRMemBlock(FPageSize, false);
    }
    std::memcpy(Image.Data(), Page->FBuffer, std::size_t(FPageSize));
    Set.UndoImages.push_back(Page);
    if (Page->FUndoImage && FWipeReleasedPages) KVRDec::SecureZero(Page->FUndoImage.Data(), std::size_t(FPageSize));
    Page->FUndoImage = std::move(Image);
    Page->FUndoPoint = Set.UndoPoint;
    Page->FImageDue = false;
}

#if KVR_CHECK_PAGE_WRITES
namespace {
void CheckUnchangedSinceLend(const TKVRPage* Page, std::uint32_t Crc, std::uint32_t Size, const char* What) {
    if (CalcCrc32(0, Page->GetBuffer(), Size) == Crc) return;
    std::fprintf(stderr, "Page %d was changed by session %d %s\n", Page->PageNo(), Page->SessionID(), What);
    std::abort();
}
}  // namespace
#endif

void TKVRPageManager::KeepDueImage(TKVRPage* Page) {
#if KVR_CHECK_PAGE_WRITES
    CheckUnchangedSinceLend(Page, Page->FCleanCrc, FPageSize, "before it was marked changed");
#endif
    TKVRSessionPageSet* Set = FindSession(Page->FSessionID);
    if (Set != nullptr && Set->UndoPoint != 0 && Page->FUndoPoint != Set->UndoPoint)
        KeepUndoImage(*Set, Page);  // may raise: the page is then unchanged, its image still due
    Page->FImageDue = false;
}

void TKVRPageManager::DropDueImage(TKVRPage* Page) const noexcept {
#if KVR_CHECK_PAGE_WRITES
    CheckUnchangedSinceLend(Page, Page->FCleanCrc, FPageSize, "without being marked changed");
#endif
    Page->FImageDue = false;
}

void TKVRPageManager::KeepInPlaceImage(TKVRPage* Page) {
    TKVRSessionPageSet* Set = FindSession(Page->FSessionID);
    if (Set == nullptr || Set->UndoPoint == 0 || Page->FBuffer == nullptr) return;
    if (Page->FUndoPoint == Set->UndoPoint && Page->FUndoImage) return;
    KeepUndoImage(*Set, Page);
}

void TKVRPageManager::SpillIdleChanges(TKVRSessionPageSet& Set) noexcept {
    TKVRSortedPageList& Dirty = Set.DirtyPages;
    TKVRPage* Page = Dirty.FindLeastRecentlyUsed();
    while (Page != nullptr && Dirty.ChainedCount() > FMaxResidentChanges) {
        TKVRPage* Next = TKVRSortedPageList::FindNextLeastRecentlyUsed(Page);
        if (Page->FUseCount == 0 && PassOver(Dirty, Page)) {
            if (Next == nullptr) Next = Page;  // it went to the end of the order: the walk meets it again
        } else if (Page->FUseCount == 0) {
            const TSpill Result = SpillPage(Set, Page);
            if (Result == TSpill::Failed) return;  // no room: the rest stay in memory
            // A page that can never spill (a borrowed or grown buffer) leaves the order, so that no walk
            // passes over it again.
            if (Result == TSpill::NotEligible) Dirty.Unchain(Page);
        }
        Page = Next;
    }
}

TKVRPageManager::TSpill TKVRPageManager::SpillPage(TKVRSessionPageSet& Set, TKVRPage* Page) noexcept {
    // A buffer grown for a split holds nothing past the page size once the page is idle (a commit writes
    // the page size too), so the spill keeps the same bytes a commit would.
    if (!Page->FOwnsBuffer || Page->FBuffer == nullptr || Page->FOwnedBuffer.Data() != Page->FBuffer)
        return TSpill::NotEligible;
    try {
        if (MemoryManager.GetMemSize(Page->FBuffer) < FPageSize) return TSpill::NotEligible;
    } catch (...) {
        return TSpill::NotEligible;  // a damaged block head: its release reports it
    }
    // The page's content is stored: it gives its buffer up and leaves the least-recently-used order.
    const auto Stored = [&](std::int64_t Slot) noexcept {
        Page->WipeOwnedBuffer();
        Page->FBuffer = nullptr;
        Page->FOwnedBuffer = TKVRMemBlock();  // released quietly: a spill must not raise
        Page->FSpillSlot = Slot;
        ++Set.SpilledPages;
        Set.DirtyPages.Unchain(Page);
        return TSpill::Done;
    };
    if (Page->FAddedHere && InternalSpillInPlace(Page)) return Stored(TKVRPage::InPlaceSlot);
    // The plain content of an encrypted store's pages never reaches the stream.
    if (FWipeReleasedPages) return TSpill::NotEligible;
    const bool NewSlot = Set.FreeSpillSlots.empty();
    std::int64_t Slot = -1;
    try {
        if (NewSlot) {
            Set.FreeSpillSlots.reserve(std::size_t(Set.SpillSlots) + 1);
            Slot = Set.SpillSlots;
        } else {
            Slot = Set.FreeSpillSlots.back();
        }
        if (!Set.SpillStream) Set.SpillStream = CreateSpillStream();
        Set.SpillStream->SetPosition(Slot * FPageSize);
        WriteBufferToStream(Page->FBuffer, FPageSize, *Set.SpillStream, errPageSpillWrite);
    } catch (...) {
        return TSpill::Failed;
    }
    if (NewSlot)
        ++Set.SpillSlots;
    else
        Set.FreeSpillSlots.pop_back();
    return Stored(Slot);
}

void TKVRPageManager::ReadBack(TKVRSessionPageSet& Set, TKVRPage* Page) {
    if (Page->SpilledInPlace()) {
        bool Read = false;
        try {
            Read = InternalReadPage(Page) && Page->FBuffer != nullptr;
        } catch (...) {
        }
        if (!Read) {
            // Still waiting in the store, with no buffer, as before.
            if (Page->FOwnsBuffer) Page->FreeBuffer();
            Page->FBuffer = nullptr;
            throw EKVRException::Fmt(errPageSpillRead, "Cannot read back changed page %d", {Page->FPageNo});
        }
        Page->FJustRead = false;  // the session's own change, not a fresh copy of the store
    } else {
        TKVRMemBlock Block(FPageSize, false);
        Set.SpillStream->SetPosition(Page->FSpillSlot * FPageSize);
        ReadBufferFromStream(Block.Data(), FPageSize, *Set.SpillStream, errPageSpillRead);
        Page->FOwnedBuffer = std::move(Block);
        Page->FBuffer = Page->FOwnedBuffer.Data();
    }
    ForgetSpill(Set, Page);
    Set.DirtyPages.Touch(Page);
    ++FReadBacks;
}

void TKVRPageManager::ForgetSpill(TKVRSessionPageSet& Set, TKVRPage* Page) noexcept {
    if (!Page->Spilled()) return;
    if (!Page->SpilledInPlace()) Set.FreeSpillSlots.push_back(Page->FSpillSlot);  // room was reserved with the slot
    Page->FSpillSlot = TKVRPage::NotSpilled;
    --Set.SpilledPages;
}

void TKVRPageManager::ResetSpill(TKVRSessionPageSet& Set) noexcept {
    Set.SpillStream.reset();
    Set.FreeSpillSlots.clear();
    Set.SpillSlots = 0;
    Set.SpilledPages = 0;
}

void TKVRPageManager::PutPage(TKVRPage* Page) {
    if (Page == nullptr || Page->FManager != this || Page->FUseCount <= 0)
        throw EKVRException::Fmt(errPageNotLent, "Page %d is not lent", {Page == nullptr ? -1 : Page->FPageNo});
    if (Page->FUseCount == 1) {
        if (Page->FOwnerList == nullptr) {
            // Orphaned: a newer copy of its number took its place. A change made to it is lost with it,
            // which its session must learn before it commits anything else.
            if (Page->FDirty) MarkSessionFailed(Page->FSessionID, errPageChangeLost, Page->FPageNo);
            if (TKVRSessionPageSet* Set = FindSession(Page->FSessionID))
                std::erase(Set->UndoImages, Page);  // it held its content at the mark
            (Page->FLruPrev != nullptr ? Page->FLruPrev->FLruNext : FOrphans) = Page->FLruNext;
            if (Page->FLruNext != nullptr) Page->FLruNext->FLruPrev = Page->FLruPrev;
            --FOrphanCount;
            Unlend(Page);
            delete Page;
            return;
        }
        if (Page->FOwnerList == &FCache) {
            if (Page->FDirty) {
                // Filed in its session's changes while still counted as lent, so that a failure here
                // leaves the page lent rather than idle and changed in the Cache.
                TKVRSessionPageSet& Set = SessionSet(Page->FSessionID);
                FCache.DeleteAt(FCache.IndexOf(Page->FPageNo));
                try {
                    Set.DirtyPages.Add(Page);
                } catch (...) {
                    FCache.Add(Page);
                    throw;
                }
                Page->FUndoPoint = Set.UndoPoint;  // first changed under the point: dropped by its rollback
            } else if (Page->FBuffer == nullptr) {
                // Its content went in a failed Realloc: the next lend reads the page again.
                FCache.DeleteAt(FCache.IndexOf(Page->FPageNo));
                Unlend(Page);
                delete Page;
                return;
            } else {
#if KVR_CHECK_PAGE_WRITES
                if (CalcCrc32(0, Page->FBuffer, std::uint32_t(FPageSize)) != Page->FCleanCrc) {
                    std::fprintf(stderr, "Page %d was changed by session %d without being marked changed\n",
                                 Page->FPageNo, Page->FSessionID);
                    std::abort();
                }
#endif
                FCache.Touch(Page);
            }
        } else if (Page->FImageDue) {
            DropDueImage(Page);
        }
        Page->FUseCount = 0;
        Page->FJustRead = false;
        Unlend(Page);
        if (Page->FOwnerList != &FCache) {
            TKVRSessionPageSet* Set = FindSession(Page->FSessionID);
            if (Set != nullptr && Set->DirtyPages.ChainedCount() > FMaxResidentChanges)
                SpillIdleChanges(*Set);
        }
    } else {
        --Page->FUseCount;
    }
    if (Page->FOwnerList == &FCache && FCache.Count() > FMaxCachedPages) EvictIdlePages();
}

bool TKVRPageManager::PassOver(TKVRSortedPageList& List, TKVRPage* Page) noexcept {
    if (!Page->FUpperLevel || Page->FSecondChance) return false;
    Page->FSecondChance = true;
    List.Touch(Page);  // listed and chained: it came from the order's walk
    return true;
}

void TKVRPageManager::EvictIdlePages() noexcept {
    // The victims are marked walking the least-recently-used order, then leave the list in one pass: a
    // commit of many pages evicts as many, and one move of the arrays per victim would cost their square.
    std::int32_t Excess = FCache.Count() - FMaxCachedPages;
    if (Excess <= 0) return;
    if (Excess <= DirectEvictionLimit) {
        // A page or two over the bound (a page returned while pages stream through a full cache): each
        // victim leaves the list on its own, which moves the arrays' tails but touches no other page, where
        // the pass below reads every cached page.
        TKVRPage* Page = FCache.FindLeastRecentlyUsed();
        while (Page != nullptr && Excess > 0) {
            TKVRPage* Next = TKVRSortedPageList::FindNextLeastRecentlyUsed(Page);
            if (Page->FUseCount == 0 && PassOver(FCache, Page)) {
                if (Next == nullptr) Next = Page;
            } else if (Page->FUseCount == 0 && !Page->FDirty && !Page->FUndoImage) {
                FCache.DeleteAt(FCache.IndexOf(Page->FPageNo));
                DeleteEvicted(Page);
                --Excess;
            }
            Page = Next;
        }
        return;
    }
    bool Marked = false;
    TKVRPage* Next = nullptr;
    for (TKVRPage* Page = FCache.FindLeastRecentlyUsed(); Page != nullptr && Excess > 0; Page = Next) {
        Next = TKVRSortedPageList::FindNextLeastRecentlyUsed(Page);
        if (Page->FUseCount == 0 && PassOver(FCache, Page)) {
            if (Next == nullptr) Next = Page;
        } else if (Page->FUseCount == 0 && !Page->FDirty && !Page->FUndoImage && !Page->FMarked) {
            Page->FMarked = true;
            Marked = true;
            --Excess;
        }
    }
    if (Marked) FCache.DetachMarked([this](TKVRPage* Page) { DeleteEvicted(Page); });
}

void TKVRPageManager::DeleteEvicted(TKVRPage* Page) noexcept {
    if (Page->FOwnsBuffer && Page->FOwnedBuffer && Page->FOwnedBuffer.Size() == FPageSize &&
        FSpareImages.size() < FSpareImages.capacity()) {
        if (FWipeReleasedPages) KVRDec::SecureZero(Page->FOwnedBuffer.Data(), std::size_t(FPageSize));
        FSpareImages.push_back(std::move(Page->FOwnedBuffer));  // within the capacity: never allocates
        Page->FBuffer = nullptr;
    }
    delete Page;
}

bool TKVRPageManager::GiveSpareBuffer(TKVRPage* Page) noexcept {
    if (Page->FBuffer != nullptr || FSpareImages.empty()) return false;
    Page->WipeOwnedBuffer();
    Page->FOwnedBuffer = std::move(FSpareImages.back());
    FSpareImages.pop_back();
    Page->FBuffer = Page->FOwnedBuffer.Data();
    Page->FOwnsBuffer = true;
    return true;
}

void TKVRPageManager::RemovePage(std::int32_t SessionID, std::int32_t PageNo) {
    SessionSet(SessionID).RemovedPages.Append(PageNo);
}

void TKVRPageManager::CheckNoneLentFromCache(std::int32_t SessionID) const {
    // A page lent from the Cache may be changed in place; an orphan still lent may hold a change that is
    // lost when it comes back. (A lent page of the session's own changes is the caller's to refuse.)
    for (const TKVRPage* Page = FLentHead; Page != nullptr; Page = Page->FLentNext)
        if (Page->FSessionID == SessionID && (Page->FOwnerList == &FCache || Page->FOwnerList == nullptr))
            throw EKVRException(errPageSessionPagesLent, "Some session pages not released");
}

void TKVRPageManager::CheckSessionSound(const TKVRSessionPageSet& Set) const {
    if (Set.FailCode == errPageChangeLost)
        throw EKVRException::Fmt(errPageChangeLost,
                                 "Session %d lost its change of page %d: its changes must be rolled back",
                                 {Set.SessionID, Set.FailPageNo});
    if (Set.FailCode != 0)
        throw EKVRException::Fmt(Set.FailCode,
                                 "Session %d could not roll back an operation: its changes must be rolled back",
                                 {Set.SessionID});
}

void TKVRPageManager::CheckCanApply(std::int32_t SessionID) const {
    const TKVRSessionPageSet* Set = FindSession(SessionID);
    if (Set != nullptr) CheckSessionSound(*Set);
    CheckNoneLentFromCache(SessionID);
    if (Set != nullptr) CheckChangedPagesIdle(Set->DirtyPages, CommitCheck);
}

void TKVRPageManager::MarkSessionFailed(std::int32_t SessionID, std::int32_t Code, std::int32_t PageNo) noexcept {
    // A store that changes in place is never stuck: what a failed rollback left in the set (content at its
    // undo point) goes into the store with the session's next write.
    if (FChangesInPlace) return;
    TKVRSessionPageSet* Set = FindSession(SessionID);
    if (Set == nullptr || Set->FailCode != 0) return;  // the first loss is the one reported
    Set->FailCode = Code;
    Set->FailPageNo = PageNo;
}

bool TKVRPageManager::SetUndoPoint(std::int32_t SessionID) {
    TKVRSessionPageSet& Set = SessionSet(SessionID);
    if (Set.UndoPoint != 0) return false;
    Set.UndoPoint = ++FUndoClock;
    Set.UndoAddedCount = Set.AddedPages.Count();
    Set.UndoRemovedCount = Set.RemovedPages.Count();
    // A page the session holds lent and changed already may change on under the point: its content now
    // is what a rollback brings back. (A clean one changed later is dropped by the rollback, as it
    // should: its content at the mark is the committed one.)
    try {
        for (TKVRPage* Page = FLentHead; Page != nullptr; Page = Page->FLentNext)
            if (Page->FSessionID == SessionID && Page->FDirty && Page->FOwnerList != nullptr)
                KeepUndoImage(Set, Page);
    } catch (...) {
        DropUndoImages(Set);
        throw;
    }
    return true;
}

bool TKVRPageManager::HasUndoPoint(std::int32_t SessionID) const {
    const TKVRSessionPageSet* Set = FindSession(SessionID);
    return Set != nullptr && Set->UndoPoint != 0;
}

void TKVRPageManager::DropUndoImages(TKVRSessionPageSet& Set) noexcept {
    for (TKVRPage* Page : Set.UndoImages) {
        if (Page->FUndoPoint != Set.UndoPoint || !Page->FUndoImage) continue;
        if (FWipeReleasedPages) KVRDec::SecureZero(Page->FUndoImage.Data(), std::size_t(FPageSize));
        // A few images are kept for the next points: an operation of a store that changes in place takes one
        // for every page it changes.
        if (FSpareImages.size() < FSpareImages.capacity())
            FSpareImages.push_back(std::move(Page->FUndoImage));  // within the capacity: never allocates
        Page->FUndoImage = TKVRMemBlock();
    }
    Set.UndoImages.clear();
    Set.UndoPoint = 0;
}

void TKVRPageManager::ReleaseUndoPoint(std::int32_t SessionID) noexcept {
    if (TKVRSessionPageSet* Set = FindSession(SessionID)) DropUndoImages(*Set);
}

void TKVRPageManager::RollbackToUndoPoint(std::int32_t SessionID) {
    TKVRSessionPageSet* Set = FindSession(SessionID);
    if (Set == nullptr || Set->UndoPoint == 0) return;
    CheckNoneLentFromCache(SessionID);
    TKVRSortedPageList& Dirty = Set->DirtyPages;
    CheckChangedPagesIdle(Dirty, RollbackCheck);

    // Pages changed before the point get their content back (which may fail for memory); then the pages
    // first changed or added after it go, in one pass over the list.
    for (std::int32_t I = 0; I < Dirty.Count(); ++I) {
        TKVRPage* Page = Dirty.Items(I);
        if (Page->FUndoPoint != Set->UndoPoint || !Page->FUndoImage) continue;
        if (Page->FBuffer == nullptr) Page->AllocBuffer();
        std::memcpy(Page->FBuffer, Page->FUndoImage.Data(), std::size_t(FPageSize));
        if (Page->Spilled()) {
            ForgetSpill(*Set, Page);
            Dirty.Touch(Page);
        }
    }
    bool Marked = false;
    for (std::int32_t I = 0; I < Dirty.Count(); ++I) {
        TKVRPage* Page = Dirty.Items(I);
        if (Page->FUndoPoint == Set->UndoPoint && !Page->FUndoImage) Page->FMarked = Marked = true;
    }
    if (Marked)
        Dirty.DetachMarked([this, Set](TKVRPage* Page) {
            ForgetSpill(*Set, Page);
            delete Page;
        });
    // Numbers added after the point go back to the store, the last first; a failure keeps the ones left.
    const bool Returns = Set->AddedPages.Count() > Set->UndoAddedCount;
    while (Set->AddedPages.Count() > Set->UndoAddedCount) {
        const std::int32_t Last = Set->AddedPages.Count() - 1;
        InternalReturnPage(Set->AddedPages[Last]);
        Set->AddedPages.SetCount(Last);
    }
    if (Returns) InternalChangesEnded();
    Set->RemovedPages.SetCount(std::min(Set->RemovedPages.Count(), Set->UndoRemovedCount));
    DropUndoImages(*Set);
    // The restored content goes back into the store, whose buffers (or file) took the changes.
    if (FChangesInPlace) ApplyInPlace(SessionID);
}

void TKVRPageManager::DropFreedFromAdded(TKVRSessionPageSet& Set, std::int32_t Done) noexcept {
    // The store freed the first Done removals: a number the set added and removed again must not be
    // given back a second time by a rollback of a commit that fails before its first write.
    if (Done == 0 || Set.AddedPages.Count() == 0 || DefersRemovals()) return;
    TKVRIntegerArray& Added = Set.AddedPages;
    try {
        std::vector<std::int32_t> Freed(static_cast<std::size_t>(Done));
        for (std::int32_t I = 0; I < Done; ++I) Freed[std::size_t(I)] = Set.RemovedPages[I];
        std::sort(Freed.begin(), Freed.end());
        std::int32_t Kept = 0;
        for (std::int32_t I = 0; I < Added.Count(); ++I)
            if (!std::binary_search(Freed.begin(), Freed.end(), Added[I])) Added[Kept++] = Added[I];
        Added.SetCount(Kept);
    } catch (...) {
        Added.SetCount(0);  // no memory to sort them out: they stay in use rather than be freed twice
    }
}

void TKVRPageManager::DropCachedPage(std::int32_t PageNo) noexcept {
    if (TKVRPage* Cached = FCache.Find(PageNo)) DropFromCache(Cached);
}

void TKVRPageManager::ForgetRemovedPage(TKVRSessionPageSet& Set, std::int32_t PageNo) noexcept {
    const std::int32_t Index = Set.DirtyPages.IndexOf(PageNo);
    if (Index >= 0) {
        TKVRPage* Page = Set.DirtyPages.Items(Index);
        ForgetSpill(Set, Page);
        Set.DirtyPages.DeleteAt(Index);
        delete Page;
    }
    if (TKVRPage* Cached = FCache.Find(PageNo)) DropFromCache(Cached);  // freed on its last PutPage
}

void TKVRPageManager::ApplyInPlace(std::int32_t SessionID) {
    CheckCanApply(SessionID);
    TKVRSessionPageSet* Set = FindSession(SessionID);
    if (Set == nullptr) return;
    TKVRSortedPageList& Dirty = Set->DirtyPages;
    // Every write first, the set and its undo point untouched: a failure leaves the whole operation to
    // its rollback, which writes the kept content back over what did reach the store.
    for (std::int32_t I = 0; I < Dirty.Count(); ++I) {
        TKVRPage* Page = Dirty.Items(I);
        if (Page->Spilled()) ReadBack(*Set, Page);
        InternalWritePage(Page);
    }
    for (std::int32_t I = 0; I < Dirty.Count(); ++I) Dirty.Items(I)->FDirty = false;
    DropUndoImages(*Set);
    // Freeing a number only clears its mark in these stores; one that fails keeps the rest for another try.
    TKVRIntegerArray& Removed = Set->RemovedPages;
    std::int32_t Done = 0;
    try {
        for (; Done < Removed.Count(); ++Done) {
            InternalRemovePage(Removed[Done]);
            ForgetRemovedPage(*Set, Removed[Done]);
        }
    } catch (...) {
        for (std::int32_t I = Done; I < Removed.Count(); ++I) Removed[I - Done] = Removed[I];
        Removed.SetCount(Removed.Count() - Done);
        throw;
    }
    Removed.SetCount(0);
    Set->AddedPages.SetCount(0);
    FileWrittenPages(Dirty, Dirty.Count());
    ResetSpill(*Set);
}

void TKVRPageManager::ApplyChanges(std::int32_t SessionID, bool) {
    if (FChangesInPlace) {
        ApplyInPlace(SessionID);
        return;
    }
    CheckCanApply(SessionID);
    TKVRSessionPageSet* Set = FindSession(SessionID);
    if (Set == nullptr) return;
    DropUndoImages(*Set);
    TKVRSortedPageList& Dirty = Set->DirtyPages;

    // Removals first, in the order asked. A failure leaves exactly the removals not yet done.
    std::int32_t Removed = 0;
    try {
        for (; Removed < Set->RemovedPages.Count(); ++Removed) {
            const std::int32_t PageNo = Set->RemovedPages[Removed];
            InternalRemovePage(PageNo);
            ForgetRemovedPage(*Set, PageNo);
        }
    } catch (...) {
        DropFreedFromAdded(*Set, Removed);
        for (std::int32_t I = 0; I < Removed; ++I) Set->RemovedPages.Delete(0);
        throw;
    }
    DropFreedFromAdded(*Set, Removed);
    Set->RemovedPages.SetCount(0);

    // Changed pages in ascending page-number order. A failure leaves the set holding exactly the pages
    // not yet written. The added numbers are kept until the first write: a commit that fails before it
    // lets its rollback give them back, while once a page is written it may refer to them.
    // A page that will not stay in the Cache gives its buffer up once written, so a commit of spilled
    // pages holds one of them in memory at a time.
    const std::int32_t CachedFrom = Dirty.Count() - FMaxCachedPages;
    // A page stored in place before the commit is in the store already: it leaves the set as written.
    // A store that undoes a failed commit gets the set back whole: nothing is filed or forgotten until
    // every page is written.
    const bool Whole = UndoesFailedCommits();
    std::int32_t Written = 0;
    bool AnyWritten = false;
    std::int32_t BufferLost = -1;  // a written page whose buffer went: it cannot come back to the set
    try {
        for (; Written < Dirty.Count(); ++Written) {
            TKVRPage* Page = Dirty.Items(Written);
            if (Page->SpilledInPlace()) {
                if (!Whole) {
                    ForgetSpill(*Set, Page);
                    Page->FDirty = false;
                }
                continue;
            }
            if (Page->Spilled()) ReadBack(*Set, Page);
            InternalWritePage(Page);
            Page->FDirty = false;
            if (!AnyWritten) {
                if (!Whole) Set->AddedPages.SetCount(0);
                AnyWritten = true;
            }
            if (Written < CachedFrom && Page->FOwnsBuffer) {
                Page->FreeBuffer();
                if (BufferLost < 0) BufferLost = Page->FPageNo;
            }
        }
        Set->AddedPages.SetCount(0);
    } catch (...) {
        if (!Whole) {
            FileWrittenPages(Dirty, Written);
            throw;
        }
        for (std::int32_t I = 0; I < Written; ++I)
            if (!Dirty.Items(I)->SpilledInPlace()) Dirty.Items(I)->FDirty = true;
        if (BufferLost >= 0) MarkSessionFailed(SessionID, errPageChangeLost, BufferLost);
        throw;
    }
    if (Whole) {
        for (std::int32_t I = 0; I < Written; ++I) {
            TKVRPage* Page = Dirty.Items(I);
            if (!Page->SpilledInPlace()) continue;
            ForgetSpill(*Set, Page);
            Page->FDirty = false;
        }
    }
    FileWrittenPages(Dirty, Written);
    ResetSpill(*Set);  // every page was read back to be written
}

void TKVRPageManager::FileWrittenPages(TKVRSortedPageList& Dirty, std::int32_t Written) {
    // The pages written last are the most recently used: when more were written than the Cache holds,
    // the first ones would be evicted at once, so they are released without entering it.
    std::int32_t Released = std::max(Written - FMaxCachedPages, 0);
    Dirty.DetachFirst(Written, [this, &Released](TKVRPage* Page) {
        Page->FAddedHere = false;  // its number is the store's now
        // The Cache keeps only the newest content of a number; an older copy another session holds is
        // released when it comes back.
        if (TKVRPage* Older = FCache.Find(Page->FPageNo)) DropFromCache(Older);
        if (Released > 0 || Page->FBuffer == nullptr) {
            Released -= Released > 0;
            delete Page;
            return;
        }
        try {
            FCache.Add(Page);
        } catch (...) {
            delete Page;  // written: nothing is lost with it, and the set stays consistent
        }
    });
    // The pages just written are the most recently used: the least recently returned idle pages make room.
    if (FCache.Count() > FMaxCachedPages) EvictIdlePages();
}

void TKVRPageManager::CancelChanges(std::int32_t SessionID) {
    TKVRSessionPageSet* Set = FindSession(SessionID);
    if (Set == nullptr) return;
    if (FChangesInPlace) {
        // What such a store took cannot be cancelled. Its set holds content the store has yet to take: an
        // operation still open is rolled back, and what a failed write or write-back left (a page's content
        // at its undo point) goes into the store now, so that the store ends as consistent as its pages.
        Set->FailCode = 0;
        Set->FailPageNo = -1;
        if (Set->UndoPoint != 0)
            RollbackToUndoPoint(SessionID);
        else
            ApplyInPlace(SessionID);
        return;
    }
    CheckNoneLentFromCache(SessionID);
    TKVRSortedPageList& Dirty = Set->DirtyPages;
    CheckChangedPagesIdle(Dirty, RollbackCheck);
    DropUndoImages(*Set);
    Dirty.DetachFirst(Dirty.Count(), [](TKVRPage* Page) { delete Page; });
    ResetSpill(*Set);

    std::int32_t Returned = 0;
    try {
        for (; Returned < Set->AddedPages.Count(); ++Returned) InternalReturnPage(Set->AddedPages[Returned]);
    } catch (...) {
        for (std::int32_t I = 0; I < Returned; ++I) Set->AddedPages.Delete(0);
        InternalChangesEnded();
        throw;
    }
    InternalChangesEnded();
    Set->AddedPages.SetCount(0);
    Set->RemovedPages.SetCount(0);
    Set->FailCode = 0;
    Set->FailPageNo = -1;
}

void TKVRPageManager::Close() {
    for (const auto& Set : FSessionPageSets)
        if (Set->DirtyPages.Count() > 0) throw EKVRException(errPageNonCommitted, "Cannot free non-commited pages");
    if (FLentPages > 0) throw EKVRException(errPageSessionPagesLent, "Some session pages not released");
    DiscardAll();
}

void TKVRPageManager::DiscardAll() noexcept {
    for (const auto& Set : FSessionPageSets)
        Set->DirtyPages.DetachFirst(Set->DirtyPages.Count(), [](TKVRPage* Page) { delete Page; });
    FSessionPageSets.clear();
    FCache.DetachFirst(FCache.Count(), [](TKVRPage* Page) { delete Page; });
    while (FOrphans != nullptr) {
        TKVRPage* Next = FOrphans->FLruNext;
        delete FOrphans;
        FOrphans = Next;
    }
    FOrphanCount = 0;
    FLentPages = 0;
    FLentHead = nullptr;
}

// ---- guards ---------------------------------------------------------------------------------------------

TKVRLentPage::~TKVRLentPage() {
    if (FPage == nullptr) return;
    try {
        FPage->Manager()->PutPage(FPage);
    } catch (...) {
    }
}

TKVRLentPage& TKVRLentPage::operator=(TKVRLentPage&& Other) noexcept {
    if (this != &Other) {
        TKVRLentPage Old(std::move(*this));
        FPage = Other.FPage;
        Other.FPage = nullptr;
    }
    return *this;
}

void TKVRLentPage::Release() {
    TKVRPage* Page = FPage;
    FPage = nullptr;
    if (Page != nullptr) Page->Manager()->PutPage(Page);
}

TKVRPageOperation::TKVRPageOperation(TKVRPageManager& Manager, std::int32_t SessionID, bool InTransaction)
    : FManager(Manager), FSessionID(SessionID), FInTransaction(InTransaction && !Manager.ChangesInPlace()) {
    // What a failed rollback left in an in-place store's set goes in before anything else changes.
    if (Manager.ChangesInPlace() && !Manager.HasUndoPoint(SessionID))
        if (const TKVRSessionPageSet* Set = Manager.FindSession(SessionID); Set && !Set->Empty())
            Manager.ApplyChanges(SessionID);
    FOwnsPoint = FManager.SetUndoPoint(SessionID);
}

TKVRPageOperation::~TKVRPageOperation() {
    if (FDone || !FOwnsPoint) return;
    try {
        Undo();
    } catch (...) {
        // The half-done change must never reach the file with a later commit.
        FManager.MarkSessionFailed(FSessionID, errPageRollbackFailed, -1);
    }
}

void TKVRPageOperation::Undo() {
    if (FManager.HasUndoPoint(FSessionID))
        FManager.RollbackToUndoPoint(FSessionID);
    else if (!FInTransaction)
        FManager.CancelChanges(FSessionID);  // a commit that failed part-way ended the point
}

void TKVRPageOperation::Commit(bool Flush) {
    if (!FOwnsPoint) return;  // the outer operation decides
    if (FInTransaction)
        FManager.ReleaseUndoPoint(FSessionID);
    else
        FManager.ApplyChanges(FSessionID, Flush);
    FDone = true;
}

void TKVRPageOperation::Cancel() {
    FDone = true;
    if (!FOwnsPoint) return;
    try {
        Undo();
    } catch (...) {
        FManager.MarkSessionFailed(FSessionID, errPageRollbackFailed, -1);
        throw;
    }
}
