#include "engine/storage/disk/KVRFreeSpaceMaps.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRTypes.h"
#include "engine/storage/disk/KVRDiskPageManager.h"

namespace {

constexpr const char* NotAddressedText = "Page: %d cannot be addressed. TotalPageCount=%d";

void CheckMapPageType(const TKVRPage* Page, std::uint16_t Expected, std::int32_t ErrorCode) {
    const std::uint16_t Found = Page->GetPageType();
    if (Found == Expected) return;
    if (Found >= PageTypeNames.size()) throw EKVRException::Fmt(errUnknownPageType, "Unknown Page Type: (%d)", {Found});
    throw EKVRException::Fmt(ErrorCode, "Wrong page type. Found '%s', but expecting: '%s'",
                             {PageTypeNames[Found], PageTypeNames[Expected]});
}

// Index of the first byte of Data[From .. Size) that is not 0xFF; -1 when there is none. Eight bytes a
// step: a growing file's maps are full up to their last bytes.
std::int64_t FirstOpenByte(const std::uint8_t* Data, std::int64_t From, std::int64_t Size) {
    std::int64_t I = From;
    for (; I + 8 <= Size; I += 8) {
        std::uint64_t Word;
        std::memcpy(&Word, Data + I, sizeof Word);
        if (Word != ~std::uint64_t{0}) break;
    }
    for (; I < Size; ++I)
        if (Data[I] != 0xFF) return I;
    return -1;
}

// Index of the first clear bit of Data[0 .. Size), least significant bit first; -1 when every bit is set.
std::int64_t FirstClearBit(const std::uint8_t* Data, std::int64_t Size) {
    const std::int64_t I = FirstOpenByte(Data, 0, Size);
    return I < 0 ? -1 : I * 8 + std::countr_one(static_cast<unsigned>(Data[I]));
}

}  // namespace

// ---- map pages of one allocation or release ----------------------------------------------------------

// The map pages one AllocatePage or FreePage reads, each read once; changed ones are written by Flush in
// ascending order.
class TKVRDatabaseFreeSpaceManager::TMapPages {
public:
    explicit TMapPages(TKVRDiskPageManager& PM) : FPM(PM) {}

    TKVRPage* Get(std::int64_t PageNo, std::uint16_t Type, std::int32_t ErrorCode) {
        TKVRPage* Page = Find(PageNo);
        if (!Page) {
            Page = Add(PageNo);
            FPM.InternalReadPage(Page);  // a failed read leaves a zeroed page, refused by its type
        }
        CheckMapPageType(Page, Type, ErrorCode);
        return Page;
    }

    // A new map page: header initialised, its first data byte 1; written by Flush.
    void Create(std::int64_t PageNo, std::uint16_t Type) {
        TKVRPage* Page = Find(PageNo);
        if (!Page) Page = Add(PageNo);
        Page->AllocBuffer();
        Page->SetPageType(Type);
        Page->GetData()[0] = 1;
        Page->SetDirty(true);
    }

    void Flush() {
        std::sort(FPages.begin(), FPages.end(),
                  [](const auto& A, const auto& B) { return A->PageNo() < B->PageNo(); });
        for (const auto& Page : FPages) {
            if (!Page->Dirty()) continue;
            FPM.InternalWritePage(Page.get());
            Page->SetDirty(false);
        }
    }

private:
    TKVRPage* Find(std::int64_t PageNo) const {
        for (const auto& Page : FPages)
            if (Page->PageNo() == PageNo) return Page.get();
        return nullptr;
    }
    TKVRPage* Add(std::int64_t PageNo) {
        auto Page = std::make_unique<TKVRPage>(&FPM);
        Page->SetPageNo(static_cast<std::int32_t>(PageNo));
        Page->SetEncryptable(false);
        Page->AllocBuffer();
        FPages.push_back(std::move(Page));
        return FPages.back().get();
    }

    TKVRDiskPageManager& FPM;
    std::vector<std::unique_ptr<TKVRPage>> FPages;
};

// ---- TKVRDatabaseFreeSpaceManager -------------------------------------------------------------------

TKVRDatabaseFreeSpaceManager::TKVRDatabaseFreeSpaceManager(TKVRDiskPageManager& PageManager)
    : FPageManager(PageManager),
      FPagesPerExtent(PageManager.GetHeader().PagesPerExtent),
      FPagesPerPFS(8 * std::int64_t{PageManager.PageDataSize()}),
      FExtentsPerEAM(4 * std::int64_t{PageManager.PageDataSize()}),
      FPagesPerEAM(FExtentsPerEAM * FPagesPerExtent),
      FLastUsedPage(PageManager.GetHeader().LastUsedPage),
      FTotalPageCount(PageManager.GetHeader().TotalPageCount) {}

bool TKVRDatabaseFreeSpaceManager::IsMapPage(std::int64_t PageNo) const {
    if (PageNo < 0) return false;
    if (PageNo % FPagesPerPFS == 0 || PageNo % FPagesPerEAM == 0) return true;
    const std::int64_t Before = PageNo - 1;
    return Before >= 0 && Before % FPagesPerPFS == 0 && Before % FPagesPerEAM == 0;
}

void TKVRDatabaseFreeSpaceManager::CheckNotMapPage(std::int32_t PageNo) const {
    if (IsMapPage(PageNo))
        throw EKVRException::Fmt(errDeleteMapPage, "Cannot delete PFS or EAM page. PageNo=%d", {PageNo});
}

std::int32_t TKVRDatabaseFreeSpaceManager::GetGrowStep() const {
    if (FTotalPageCount == 0) return 6;
    return static_cast<std::int32_t>(std::max<std::int64_t>(FTotalPageCount / 10, FPagesPerExtent));
}

std::int64_t TKVRDatabaseFreeSpaceManager::EAMPageNo(std::int64_t EAMIndex) const {
    const std::int64_t P = EAMIndex * FPagesPerEAM;
    return P % FPagesPerPFS == 0 ? P + 1 : P;
}

std::int64_t TKVRDatabaseFreeSpaceManager::LastPFSIndex() const {
    return std::max<std::int64_t>(FTotalPageCount - 1, 0) / FPagesPerPFS;
}

std::int64_t TKVRDatabaseFreeSpaceManager::LastEAMIndex() const {
    // A cut tail can end on a PFS page whose EAM page, one above it, went with the tail.
    const std::int64_t J = std::max<std::int64_t>(FTotalPageCount - 1, 0) / FPagesPerEAM;
    return J > 0 && EAMPageNo(J) >= FTotalPageCount ? J - 1 : J;
}

void TKVRDatabaseFreeSpaceManager::Reload() {
    FPageManager.Prefix().RefreshHeader();
    FLastUsedPage = FPageManager.GetHeader().LastUsedPage;
    FTotalPageCount = FPageManager.GetHeader().TotalPageCount;
}

void TKVRDatabaseFreeSpaceManager::Save() {
    TKVRDatabaseFileHeader& H = FPageManager.Prefix().Header;
    if (H.LastUsedPage == FLastUsedPage && H.TotalPageCount == FTotalPageCount) return;
    H.LastUsedPage = FLastUsedPage;
    H.TotalPageCount = FTotalPageCount;
    FPageManager.WriteHeader();
}

TKVRDatabaseFreeSpaceManager::~TKVRDatabaseFreeSpaceManager() = default;

template <typename F>
void TKVRDatabaseFreeSpaceManager::ChangeMaps(std::int32_t LockedCode, F&& Change) {
    FPageManager.Prefix().WaitDatabase(LockedCode);
    TKVRPrefixUnlock Unlock(FPageManager.Prefix(), &TKVRDatabasePrefix::UnlockDatabase);
    // The header is read every time: it is the file's own record of the counters (and of State, which a
    // failed commit may have left changed in the copy). The map pages are read again only when another
    // handle may have changed them since they were read: the lock was let go in between, and the file is
    // shared, or was reopened, or its byte locks are only emulated.
    TKVRDatabaseFile& File = FPageManager.File();
    const std::uint64_t Epoch = FPageManager.Prefix().DatabaseLockEpoch();
    if (File.OpenGeneration() != FMapsGeneration || (Epoch != FMapsEpoch && !File.HeldAlone())) FMaps.reset();
    const std::int32_t KeptLastUsedPage = FLastUsedPage, KeptTotalPageCount = FTotalPageCount;
    Reload();
    // A cut made around this manager (TruncateFreeTail) shows in the counters.
    if (FLastUsedPage != KeptLastUsedPage || FTotalPageCount != KeptTotalPageCount) FMaps.reset();
    if (!FMaps) FMaps = std::make_unique<TMapPages>(FPageManager);
    FMapsEpoch = Epoch;
    FMapsGeneration = File.OpenGeneration();
    TMapPages& Maps = *FMaps;
    try {
        try {
            Change(Maps);
            Maps.Flush();
        } catch (...) {
            // What was changed before the failure reaches the file, and the counters with it.
            try {
                Maps.Flush();
                Save();
            } catch (...) {
            }
            throw;
        }
        Save();
    } catch (...) {
        // What is kept may now differ from the file: the next call reads it again.
        FMaps.reset();
        FDropMaps = false;
        throw;
    }
    if (FDropMaps) {
        FMaps.reset();
        FDropMaps = false;
    }
}

std::int32_t TKVRDatabaseFreeSpaceManager::AllocatePage() {
    std::int32_t Result = -1;
    ChangeMaps(errAllocateDatabaseLocked, [&](TMapPages& Maps) {
        Result = FindFreePage(Maps);
        if (Result < 0) Result = Grow(Maps);
        if (Result > FLastUsedPage) FLastUsedPage = Result;
    });
    return Result;
}

void TKVRDatabaseFreeSpaceManager::AllocatePages(std::int32_t Count, std::vector<std::int32_t>& Pages) {
    const std::size_t Before = Pages.size();
    Pages.reserve(Before + static_cast<std::size_t>(std::max(Count, 0)));  // no failure once pages are marked
    try {
        ChangeMaps(errAllocateDatabaseLocked, [&](TMapPages& Maps) {
            for (std::int32_t I = 0; I < Count; ++I) {
                std::int32_t Page = FindFreePage(Maps);
                if (Page < 0) {
                    try {
                        Page = Grow(Maps);
                    } catch (const EKVRException& E) {
                        // A growth past the largest page count writes nothing: the pages taken stand.
                        if (E.NativeError() == errGrowPastPageLimit && Pages.size() > Before) break;
                        throw;
                    }
                }
                if (Page > FLastUsedPage) FLastUsedPage = Page;
                Pages.push_back(Page);
            }
        });
    } catch (...) {
        // The pages of the pass may not all have reached the maps: none is handed out. Those that did
        // stay in use until a repair.
        Pages.resize(Before);
        throw;
    }
}

void TKVRDatabaseFreeSpaceManager::FreePages(const std::int32_t* Pages, std::size_t Count) {
    if (Count == 0) return;
    ChangeMaps(errFreeDatabaseLocked, [&](TMapPages& Maps) {
        for (std::size_t I = 0; I < Count; ++I) SetPageState(Maps, Pages[I], false);
        FLastUsedPage = FindLastUsedPage(Maps);
        // The maps reach the file before its tail is cut, so that no map page is written past the end.
        Maps.Flush();
        if (DeferTailCut)
            FTailCutPending = true;
        else
            TruncateTail();
    });
}

void TKVRDatabaseFreeSpaceManager::FreePagesInUse(const std::vector<std::int32_t>& Pages) {
    if (Pages.empty()) return;
    ChangeMaps(errFreeDatabaseLocked, [&](TMapPages& Maps) {
        bool Freed = false;
        for (const std::int32_t PageNo : Pages) {
            if (IsMapPage(PageNo) || !IsPageUsed(Maps, PageNo)) continue;
            SetPageState(Maps, PageNo, false);
            Freed = true;
        }
        if (!Freed) return;
        FLastUsedPage = FindLastUsedPage(Maps);
        Maps.Flush();
        TruncateTail();
    });
}

void TKVRDatabaseFreeSpaceManager::ForgetMaps() { FMaps.reset(); }

void TKVRDatabaseFreeSpaceManager::CutTail() {
    FTailCutPending = false;
    ChangeMaps(errFreeDatabaseLocked, [&](TMapPages&) { TruncateTail(); });
}

void TKVRDatabaseFreeSpaceManager::MapPagesOf(std::int32_t PageNo, std::vector<std::int32_t>& Out) const {
    if (PageNo < 0) return;
    Out.push_back(static_cast<std::int32_t>(PageNo / FPagesPerPFS * FPagesPerPFS));
    Out.push_back(static_cast<std::int32_t>(EAMPageNo(PageNo / FPagesPerExtent / FExtentsPerEAM)));
}

void TKVRDatabaseFreeSpaceManager::FreePage(std::int32_t PageNo) { FreePages(&PageNo, 1); }

std::int32_t TKVRDatabaseFreeSpaceManager::FindFreePage(TMapPages& Maps) {
    if (FLastUsedPage == -1) return -1;
    // The last EAM page first, where a growing file has its free pages; then the others in order.
    const std::int64_t Last = LastEAMIndex();
    std::int32_t Result = SearchEAM(Maps, Last);
    for (std::int64_t J = 0; Result < 0 && J < Last; ++J) Result = SearchEAM(Maps, J);
    // An extent map can point at a part of the file without free pages while other parts have some;
    // the bit maps themselves decide before the file grows.
    if (Result < 0) Result = SearchAllPFS(Maps);
    return Result;
}

std::int32_t TKVRDatabaseFreeSpaceManager::SearchEAM(TMapPages& Maps, std::int64_t EAMIndex) {
    const TKVRPage* EAM = Maps.Get(EAMPageNo(EAMIndex), ptEAM, errSearchMapPageType);
    const std::uint8_t* Data = EAM->GetData();
    const std::int32_t Size = EAM->GetDataSize();
    for (std::int64_t I = FirstOpenByte(Data, 0, Size); I >= 0; I = FirstOpenByte(Data, I + 1, Size)) {
        for (int Pair = 0; Pair < 4; ++Pair) {
            if ((Data[I] >> (2 * Pair)) & 2) continue;
            const std::int64_t Extent = EAMIndex * FExtentsPerEAM + std::int64_t{I} * 4 + Pair;
            // Extents beyond the file have no free page; the next EAM page is tried then.
            if (Extent * FPagesPerExtent >= FTotalPageCount) return -1;
            return SearchExtent(Maps, Extent);
        }
    }
    return -1;
}

std::int32_t TKVRDatabaseFreeSpaceManager::SearchExtent(TMapPages& Maps, std::int64_t Extent) {
    const std::int64_t First = Extent * FPagesPerExtent / FPagesPerPFS;
    std::int64_t Last = ((Extent + 1) * FPagesPerExtent - 1) / FPagesPerPFS;
    while (Last >= First && Last * FPagesPerPFS >= FTotalPageCount) --Last;
    std::int64_t Found = -1;
    for (std::int64_t K = First; K <= Last; ++K) {
        const TKVRPage* PFS = Maps.Get(K * FPagesPerPFS, ptPFS, errSearchMapPageType);
        const std::int64_t Bit = FirstClearBit(PFS->GetData(), PFS->GetDataSize());
        if (Bit >= 0) Found = K * FPagesPerPFS + Bit;
    }
    if (Found < 0 || Found >= FTotalPageCount) return -1;
    const auto Result = static_cast<std::int32_t>(Found);
    SetPageState(Maps, Result, true);
    return Result;
}

std::int32_t TKVRDatabaseFreeSpaceManager::SearchAllPFS(TMapPages& Maps) {
    for (std::int64_t K = 0; K * FPagesPerPFS < FTotalPageCount; ++K) {
        const TKVRPage* PFS = Maps.Get(K * FPagesPerPFS, ptPFS, errSearchMapPageType);
        const std::int64_t Bit = FirstClearBit(PFS->GetData(), PFS->GetDataSize());
        if (Bit < 0) continue;
        const std::int64_t Page = K * FPagesPerPFS + Bit;
        if (Page >= FTotalPageCount) break;  // every counted page of the last PFS page is in use
        const auto Result = static_cast<std::int32_t>(Page);
        SetPageState(Maps, Result, true);
        return Result;
    }
    return -1;
}

std::int32_t TKVRDatabaseFreeSpaceManager::Grow(TMapPages& Maps) {
    const bool WasEmpty = FLastUsedPage == -1;
    const std::int64_t OldTotal = FTotalPageCount;
    const std::int64_t OldLastPFS = WasEmpty ? -1 : LastPFSIndex();
    const std::int64_t OldLastEAM = WasEmpty ? -1 : LastEAMIndex();
    // The search found every counted page in use, so a file with pages in use grows from its end: a page
    // an allocation cut short marked in use behind the header's last used page stays in use.
    std::int64_t Candidate = std::int64_t{FLastUsedPage} + 1;
    if (!WasEmpty) Candidate = std::max(Candidate, OldTotal);
    while (IsMapPage(Candidate)) ++Candidate;
    std::int64_t Step = GetGrowStep();
    if (Candidate >= OldTotal + Step) Step = Candidate - OldTotal + 1;
    while (IsMapPage(OldTotal + Step - 1)) ++Step;
    if (OldTotal + Step > KVRMaxPageCount) {
        // Near the largest page count the step shrinks to the room left, as long as it still holds the page.
        Step = KVRMaxPageCount - OldTotal;
        while (Step > 0 && IsMapPage(OldTotal + Step - 1)) --Step;
        if (Step == 0 || Candidate >= OldTotal + Step)
            throw EKVRException::Fmt(errGrowPastPageLimit, "Database file cannot grow past %d pages", {KVRMaxPageCount});
    }
    FPageManager.GrowFile(static_cast<std::int32_t>(Step));
    FTotalPageCount = FPageManager.GetHeader().TotalPageCount;

    const std::int64_t NewLastPFS = LastPFSIndex();
    const std::int64_t NewLastEAM = LastEAMIndex();
    for (std::int64_t K = OldLastPFS + 1; K <= NewLastPFS; ++K) Maps.Create(K * FPagesPerPFS, ptPFS);
    for (std::int64_t J = OldLastEAM + 1; J <= NewLastEAM; ++J) Maps.Create(EAMPageNo(J), ptEAM);
    FLastUsedPage = static_cast<std::int32_t>(Candidate);
    // The pages now counted are free, whatever bits an allocation cut short or a cut tail left for them
    // in the PFS page that was last; their map pages are in use.
    if (!WasEmpty)
        ClearPFSBits(Maps, OldTotal, std::min<std::int64_t>(FTotalPageCount, (OldLastPFS + 1) * FPagesPerPFS));
    for (std::int64_t J = OldLastEAM + 1; J <= NewLastEAM; ++J)
        SetPFSBit(Maps, static_cast<std::int32_t>(EAMPageNo(J)), true);
    RecountExtents(Maps, WasEmpty ? 0 : OldTotal, FTotalPageCount);
    SetPageState(Maps, FLastUsedPage, true);
    return FLastUsedPage;
}

void TKVRDatabaseFreeSpaceManager::ClearPFSBits(TMapPages& Maps, std::int64_t First, std::int64_t End) {
    for (std::int64_t P = First; P < End;) {
        const std::int64_t PFSPage = P / FPagesPerPFS * FPagesPerPFS;
        const std::int64_t Stop = std::min(End, PFSPage + FPagesPerPFS);
        TKVRPage* PFS = Maps.Get(PFSPage, ptPFS, errSetPFSPageType);
        std::uint8_t* Data = PFS->GetData();
        bool Changed = false;
        for (; P < Stop; ++P) {
            std::uint8_t& Byte = Data[(P - PFSPage) / 8];
            const auto Mask = static_cast<std::uint8_t>(1u << ((P - PFSPage) % 8));
            if (!(Byte & Mask)) continue;
            Byte = static_cast<std::uint8_t>(Byte & ~Mask);
            Changed = true;
        }
        if (Changed) PFS->SetDirty(true);
    }
}

void TKVRDatabaseFreeSpaceManager::RecountExtents(TMapPages& Maps, std::int64_t First, std::int64_t End) {
    if (First >= End) return;
    const TKVRPage* PFS = nullptr;
    TKVRPage* EAM = nullptr;
    std::int64_t PFSPage = -1, EAMIndex = -1;
    for (std::int64_t Extent = First / FPagesPerExtent; Extent <= (End - 1) / FPagesPerExtent; ++Extent) {
        const std::int64_t Start = Extent * FPagesPerExtent;
        const std::int64_t Counted = std::min(Start + FPagesPerExtent, std::int64_t{FTotalPageCount});
        std::int64_t Used = 0;
        for (std::int64_t P = Start; P < Counted; ++P) {
            if (P / FPagesPerPFS * FPagesPerPFS != PFSPage) {
                PFSPage = P / FPagesPerPFS * FPagesPerPFS;
                PFS = Maps.Get(PFSPage, ptPFS, errPFSPageNotAddressed);
            }
            Used += (PFS->GetData()[(P - PFSPage) / 8] >> ((P - PFSPage) % 8)) & 1;
        }
        if (Extent / FExtentsPerEAM != EAMIndex) {
            EAMIndex = Extent / FExtentsPerEAM;
            EAM = Maps.Get(EAMPageNo(EAMIndex), ptEAM, errExtentEAMPageType);
        }
        // An extent without a page in use keeps the state empty where it has it.
        std::uint8_t State = esPartial;
        if (Used == FPagesPerExtent)
            State = esFull;
        else if (Used == 0 && ExtentState(EAM, Extent) == esEmpty)
            State = esEmpty;
        SetExtentState(EAM, Extent, State);
    }
}

std::int32_t TKVRDatabaseFreeSpaceManager::FindLastUsedPage(TMapPages& Maps) {
    if (FLastUsedPage == -1) return -1;
    for (std::int64_t K = LastPFSIndex(); K >= 0; --K) {
        const std::int64_t PFSPage = K * FPagesPerPFS;
        // Only the counted pages: bits at or past the page count are free.
        const std::int64_t Counted = std::min(FPagesPerPFS, std::int64_t{FTotalPageCount} - PFSPage);
        if (Counted <= 0) continue;
        const TKVRPage* PFS = Maps.Get(PFSPage, ptPFS, errLastUsedPFSPageType);
        const std::uint8_t* Data = PFS->GetData();
        const std::int64_t LastByte = (Counted - 1) / 8;
        for (std::int64_t I = LastByte; I >= 0; --I) {
            unsigned Bits = Data[I];
            if (I == LastByte) Bits &= (2u << ((Counted - 1) % 8)) - 1;
            while (Bits != 0) {
                const int Bit = std::bit_width(Bits) - 1;
                const std::int64_t Page = PFSPage + I * 8 + Bit;
                if (!IsMapPage(Page)) return static_cast<std::int32_t>(Page);
                Bits &= ~(1u << Bit);
            }
        }
    }
    return -1;
}

void TKVRDatabaseFreeSpaceManager::TruncateTail() {
    const std::int64_t Free = std::int64_t{FTotalPageCount} - FLastUsedPage - 1;
    const std::int32_t Step = GetGrowStep();
    if (Free < Step) return;
    // The header the cut writes carries the new last used page too: a crash before Save must not leave
    // a last used page beyond the pages counted, which no open accepts.
    FPageManager.Prefix().Header.LastUsedPage = FLastUsedPage;
    FPageManager.TruncatePages(static_cast<std::int32_t>(Free / Step * Step));
    FTotalPageCount = FPageManager.GetHeader().TotalPageCount;
    FDropMaps = true;
}

void TKVRDatabaseFreeSpaceManager::SetPageState(TMapPages& Maps, std::int32_t PageNo, bool Used) {
    SetPFSBit(Maps, PageNo, Used);
    UpdateExtentState(Maps, PageNo);
}

void TKVRDatabaseFreeSpaceManager::SetPFSBit(TMapPages& Maps, std::int32_t PageNo, bool Used) {
    if (PageNo < 0 || PageNo >= FTotalPageCount)
        throw EKVRException::Fmt(errPFSPageNotAddressed, NotAddressedText, {PageNo, FTotalPageCount});
    TKVRPage* PFS = Maps.Get(PageNo / FPagesPerPFS * FPagesPerPFS, ptPFS, errSetPFSPageType);
    const std::int64_t Index = PageNo % FPagesPerPFS;
    std::uint8_t& Byte = PFS->GetData()[Index / 8];
    const auto Mask = static_cast<std::uint8_t>(1u << (Index % 8));
    if (Used && (Byte & Mask)) throw EKVRException::Fmt(errPageAlreadyUsed, "Page: %d already used", {PageNo});
    if (!Used && !(Byte & Mask)) throw EKVRException::Fmt(errPageAlreadyFree, "Page: %d already free", {PageNo});
    Byte = static_cast<std::uint8_t>(Used ? Byte | Mask : Byte & ~Mask);
    PFS->SetDirty(true);
}

void TKVRDatabaseFreeSpaceManager::UpdateExtentState(TMapPages& Maps, std::int32_t PageNo) {
    if (PageNo < 0 || PageNo >= FTotalPageCount)
        throw EKVRException::Fmt(errEAMPageNotAddressed, NotAddressedText, {PageNo, FTotalPageCount});
    const std::int64_t Extent = PageNo / FPagesPerExtent;
    TKVRPage* EAM = Maps.Get(EAMPageNo(Extent / FExtentsPerEAM), ptEAM, errExtentEAMPageType);
    bool SeenUsed = false, SeenFree = false;
    for (std::int64_t P = Extent * FPagesPerExtent; P < (Extent + 1) * FPagesPerExtent && !(SeenUsed && SeenFree); ++P) {
        if (IsPageUsed(Maps, static_cast<std::int32_t>(P)))
            SeenUsed = true;
        else
            SeenFree = true;
    }
    SetExtentState(EAM, Extent, SeenFree ? esPartial : SeenUsed ? esFull : esEmpty);
}

std::uint8_t TKVRDatabaseFreeSpaceManager::ExtentState(const TKVRPage* EAM, std::int64_t Extent) const {
    const std::int64_t Index = Extent % FExtentsPerEAM;
    return static_cast<std::uint8_t>((EAM->GetData()[Index / 4] >> (2 * (Index % 4))) & 3);
}

void TKVRDatabaseFreeSpaceManager::SetExtentState(TKVRPage* EAM, std::int64_t Extent, std::uint8_t State) {
    const std::int64_t Index = Extent % FExtentsPerEAM;
    std::uint8_t& Byte = EAM->GetData()[Index / 4];
    const int Shift = static_cast<int>(2 * (Index % 4));
    const auto NewByte = static_cast<std::uint8_t>((Byte & ~(3u << Shift)) | (unsigned{State} << Shift));
    if (NewByte != Byte) {
        Byte = NewByte;
        EAM->SetDirty(true);
    }
}

bool TKVRDatabaseFreeSpaceManager::IsPageUsed(TMapPages& Maps, std::int32_t PageNo) {
    // Bits at or past the page count are free, whatever they hold.
    if (PageNo < 0 || PageNo >= FTotalPageCount) return false;
    const std::int64_t PFSPage = PageNo / FPagesPerPFS * FPagesPerPFS;
    if (PFSPage > FLastUsedPage) return false;
    return PFSBit(Maps, PageNo);
}

bool TKVRDatabaseFreeSpaceManager::PFSBit(TMapPages& Maps, std::int32_t PageNo) {
    const TKVRPage* PFS = Maps.Get(PageNo / FPagesPerPFS * FPagesPerPFS, ptPFS, errPFSPageNotAddressed);
    const std::int64_t Index = PageNo % FPagesPerPFS;
    return (PFS->GetData()[Index / 8] >> (Index % 8)) & 1;
}

bool TKVRDatabaseFreeSpaceManager::IsPageUsed(std::int32_t PageNo) {
    TMapPages Maps(FPageManager);
    return IsPageUsed(Maps, PageNo);
}
