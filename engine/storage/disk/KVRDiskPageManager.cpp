#include "engine/storage/disk/KVRDiskPageManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRDecUtil.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRTypes.h"

namespace {

constexpr const char* DatabaseLockedText = "Database is locked";
constexpr const char* NotAddressedText = "Page: %d cannot be addressed. TotalPageCount=%d";
constexpr std::int32_t FreedStamp = TKVRPageHeader::FreedVersionStamp;

// Releases the database lock of a page manager when the scope ends.
class TDatabaseUnlock {
public:
    explicit TDatabaseUnlock(TKVRDiskPageManager& PM) : FPM(PM) {}
    ~TDatabaseUnlock() {
        try {
            FPM.UnlockDatabase();
        } catch (...) {
        }
    }
    TDatabaseUnlock(const TDatabaseUnlock&) = delete;
    TDatabaseUnlock& operator=(const TDatabaseUnlock&) = delete;

private:
    TKVRDiskPageManager& FPM;
};

void WaitDatabase(TKVRDiskPageManager& PM, std::int32_t ErrorCode) {
    if (!RetryCall(platform::SystemPolicy().DatabaseLock, [&PM] { return PM.LockDatabase(); }))
        throw EKVRException(ErrorCode, DatabaseLockedText);
}

void CheckMapPageType(const TKVRPage* Page, std::uint16_t Expected, std::int32_t ErrorCode) {
    const std::uint16_t Found = Page->GetPageType();
    if (Found == Expected) return;
    if (Found >= PageTypeNames.size()) throw EKVRException::Fmt(errUnknownPageType, "Unknown Page Type: (%d)", {Found});
    throw EKVRException::Fmt(ErrorCode, "Wrong page type. Found '%s', but expecting: '%s'",
                             {PageTypeNames[Found], PageTypeNames[Expected]});
}

// Index of the first clear bit of Data[0 .. Size), least significant bit first; -1 when every bit is set.
std::int64_t FirstClearBit(const std::uint8_t* Data, std::int64_t Size) {
    for (std::int64_t I = 0; I < Size; ++I) {
        if (Data[I] != 0xFF) return I * 8 + std::countr_one(static_cast<unsigned>(Data[I]));
    }
    return -1;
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

bool TKVRDatabaseFreeSpaceManager::IsMapPage(std::int32_t PageNo) const {
    if (PageNo < 0) return false;
    if (PageNo % FPagesPerPFS == 0 || PageNo % FPagesPerEAM == 0) return true;
    const std::int64_t Before = std::int64_t{PageNo} - 1;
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
    FPageManager.ReadHeader();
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
    WaitDatabase(FPageManager, LockedCode);
    TDatabaseUnlock Unlock(FPageManager);
    // The header is read every time: it is the file's own record of the counters (and of State, which a
    // failed commit may have left changed in the copy). The map pages are read again only when another
    // handle may have changed them since they were read: the lock was let go in between, and the file is
    // shared, or was reopened, or its byte locks are only emulated.
    TKVRDatabaseFile& File = FPageManager.File();
    const std::uint64_t Epoch = FPageManager.Prefix().DatabaseLockEpoch();
    const bool Alone = File.ShareMode() == 0 && !File.LocksEmulated();
    if (File.OpenGeneration() != FMapsGeneration || (Epoch != FMapsEpoch && !Alone)) FMaps.reset();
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

void TKVRDatabaseFreeSpaceManager::FreePage(std::int32_t PageNo) {
    ChangeMaps(errFreeDatabaseLocked, [&](TMapPages& Maps) {
        SetPageState(Maps, PageNo, false);
        FLastUsedPage = FindLastUsedPage(Maps);
        // The maps reach the file before its tail is cut, so that no map page is written past the end.
        Maps.Flush();
        TruncateTail();
    });
}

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
    for (std::int32_t I = 0; I < Size; ++I) {
        if (Data[I] == 0xFF) continue;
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
        if (Page >= FTotalPageCount) break;  // the bits beyond the file's end are all clear
        const auto Result = static_cast<std::int32_t>(Page);
        SetPageState(Maps, Result, true);
        return Result;
    }
    return -1;
}

std::int32_t TKVRDatabaseFreeSpaceManager::Grow(TMapPages& Maps) {
    const bool WasEmpty = FLastUsedPage == -1;
    const std::int64_t OldLastPFS = WasEmpty ? -1 : LastPFSIndex();
    const std::int64_t OldLastEAM = WasEmpty ? -1 : LastEAMIndex();
    std::int32_t Candidate = FLastUsedPage + 1;
    while (IsMapPage(Candidate)) ++Candidate;
    std::int32_t Step = GetGrowStep();
    if (Candidate >= std::int64_t{FTotalPageCount} + Step) Step = Candidate - FTotalPageCount + 1;
    while (IsMapPage(FTotalPageCount + Step - 1)) ++Step;
    FPageManager.GrowFile(Step);
    FTotalPageCount = FPageManager.GetHeader().TotalPageCount;

    const std::int64_t NewLastPFS = LastPFSIndex();
    const std::int64_t NewLastEAM = LastEAMIndex();
    for (std::int64_t K = OldLastPFS + 1; K <= NewLastPFS; ++K) Maps.Create(K * FPagesPerPFS, ptPFS);
    for (std::int64_t J = OldLastEAM + 1; J <= NewLastEAM; ++J) Maps.Create(EAMPageNo(J), ptEAM);
    FLastUsedPage = Candidate;
    // An EAM page cut off with a free tail kept its bit in a PFS page that stayed.
    for (std::int64_t J = OldLastEAM + 1; J <= NewLastEAM; ++J) {
        const auto EAMPage = static_cast<std::int32_t>(EAMPageNo(J));
        if (!PFSBit(Maps, EAMPage)) SetPFSBit(Maps, EAMPage, true);
    }
    for (std::int64_t K = OldLastPFS + 1; K <= NewLastPFS; ++K)
        UpdateExtentState(Maps, static_cast<std::int32_t>(K * FPagesPerPFS));
    SetPageState(Maps, FLastUsedPage, true);
    return FLastUsedPage;
}

std::int32_t TKVRDatabaseFreeSpaceManager::FindLastUsedPage(TMapPages& Maps) {
    if (FLastUsedPage == -1) return -1;
    for (std::int64_t K = LastPFSIndex(); K >= 0; --K) {
        const TKVRPage* PFS = Maps.Get(K * FPagesPerPFS, ptPFS, errLastUsedPFSPageType);
        const std::uint8_t* Data = PFS->GetData();
        for (std::int64_t I = PFS->GetDataSize() - 1; I >= 0; --I) {
            if (Data[I] == 0) continue;
            for (int Bit = 7; Bit >= 0; --Bit) {
                if (!((Data[I] >> Bit) & 1)) continue;
                const auto Page = static_cast<std::int32_t>(K * FPagesPerPFS + I * 8 + Bit);
                if (!IsMapPage(Page)) return Page;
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
    const std::uint8_t State = SeenFree ? esPartial : SeenUsed ? esFull : esEmpty;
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

// ---- TKVRDiskPageManager ------------------------------------------------------------------------------

TKVRDiskPageManager::~TKVRDiskPageManager() { CloseFile(); }

void TKVRDiskPageManager::CheckOpen(std::int32_t ErrorCode) const {
    if (!FFile.Opened() || !FFreeSpaceManager) throw EKVRException(ErrorCode, "Error - database file is not opened.");
}

void TKVRDiskPageManager::CreateFile(const std::string& FileName, const TKVRPassword& Password,
                                     std::uint16_t PagesPerExtent, std::uint16_t PageSize) {
    if (FFile.Opened())
        throw EKVRException::Fmt(errCreateFileInUse, "Error - database file %s is in use.", {FileName});
    Close();  // pages of a file closed before never reach this one
    FPassword = Password;
    FFile.CreateFile(FileName);
    try {
        FPrefix.CreatePrefix(PageSize, PagesPerExtent, Password);
        SetPageSizes(PageSize, TKVRPageHeader::Size);
        SetWipeReleasedPages(IsEncrypted());
        FFreeSpaceManager = std::make_unique<TKVRDatabaseFreeSpaceManager>(*this);
    } catch (...) {
        CloseFile();
        throw;
    }
}

void TKVRDiskPageManager::OpenFile(const std::string& FileName, TKVRPassword& Password, bool& MultiUser,
                                   bool Exclusive, bool& NeedsRepair, bool& ReadOnly) {
    if (FFile.Opened())
        throw EKVRException::Fmt(errOpenFileInUse, "Error - database file %s is in use.", {FileName});
    Close();  // pages of a file closed before never reach this one
    FPassword = Password;
    if (!ReadOnly && ::access(FileName.c_str(), F_OK) == 0) ReadOnly = IsFileReadOnly(FileName, MultiUser);
    FExclusive = Exclusive;
    std::uint8_t Access = 1, Share = 1;
    if (ReadOnly) {
        Access = 0;
    } else if (Exclusive) {
        Share = 0;
        MultiUser = false;
    }
    SetMultiUser(MultiUser);
    FFile.OpenFile(FileName, Access, Share);
    try {
        NeedsRepair = FPrefix.ReadPrefix(FPassword);
        SetPageSizes(FPrefix.Header.PageSize, TKVRPageHeader::Size);
        SetWipeReleasedPages(IsEncrypted());
        FFreeSpaceManager = std::make_unique<TKVRDatabaseFreeSpaceManager>(*this);
    } catch (...) {
        CloseFile();
        throw;
    }
    Password.CipherID = FPassword.CipherID;
}

void TKVRDiskPageManager::CloseFile() {
    if (FFile.Opened()) {
        try {
            FFile.CloseFile();
        } catch (...) {
        }
    }
    FPrefix.FileClosed();
    FFreeSpaceManager.reset();
    // The keyed ciphers this thread kept for the file's password go with it: no key schedule outlives
    // the database it was made for on this thread.
    ClearCipherCache();
    // Cached pages belong to the file just closed. Uncommitted ones stay for the caller to see (20097).
    try {
        Close();
    } catch (...) {
    }
}

bool TKVRDiskPageManager::IsFileReadOnly(const std::string& FileName, bool& MultiUser) {
    // A file that grants nobody write permission is marked read-only, for the superuser too, whom the
    // permission check alone would let write it.
    struct stat St;
    const bool Unwritable = ::stat(FileName.c_str(), &St) == 0 && (St.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
    if (Unwritable || ::access(FileName.c_str(), W_OK) != 0) {
        MultiUser = false;
        return true;
    }
    // A single user must have the file to itself to write it.
    platform::TFile Probe;
    return !Probe.Open(FileName, platform::TFileAccess::ReadWrite,
                       MultiUser ? platform::TFileShare::ReadWrite : platform::TFileShare::None);
}

void TKVRDiskPageManager::ReadPagePart(void* Buffer, std::int32_t PageNo, std::uint16_t Count, std::uint16_t Offset) {
    if (std::int32_t{Offset} + Count > PageSize())
        throw EKVRException::Fmt(errReadPagePartOffset, "Error - invalid page offset = %d, page size = %d",
                                 {std::int32_t{Offset} + Count, PageSize()});
    FFile.ReadBufferChecked(Buffer, errReadPagePart, GetPageOffset(PageNo) + Offset, Count);
}

void TKVRDiskPageManager::WritePagePart(const void* Buffer, std::int32_t PageNo, std::uint16_t Count,
                                        std::uint16_t Offset) {
    if (std::int32_t{Offset} + Count > PageSize())
        throw EKVRException::Fmt(errWritePagePartOffset, "Error - invalid page offset = %d, page size = %d",
                                 {std::int32_t{Offset} + Count, PageSize()});
    FFile.WriteBuffer(Buffer, errWritePagePart, GetPageOffset(PageNo) + Offset, Count);
}

bool TKVRDiskPageManager::LockPageByte(std::int32_t PageNo, std::int32_t Offset) {
    return FFile.LockByte(1, GetPageOffset(PageNo) + Offset);
}

bool TKVRDiskPageManager::UnlockPageByte(std::int32_t PageNo, std::int32_t Offset) {
    return FFile.UnlockByte(1, GetPageOffset(PageNo) + Offset);
}

bool TKVRDiskPageManager::IsPageByteLocked(std::int32_t PageNo, std::int32_t Offset) {
    return FFile.IsByteLocked(GetPageOffset(PageNo) + Offset);
}

bool TKVRDiskPageManager::IsPageRegionLocked(std::int32_t PageNo, std::int32_t Offset, std::int32_t Count) {
    return FFile.IsRegionLocked(Count, GetPageOffset(PageNo) + Offset);
}

std::int32_t TKVRDiskPageManager::ReadPageStamp(std::int32_t PageNo) {
    std::uint8_t B[4];
    std::int64_t Got = 0;
    try {
        if (!FFile.ReadBuffer(B, GetPageOffset(PageNo) + TKVRPageHeader::VersionStampOffset, 4, &Got) || Got != 4)
            return FreedStamp;
    } catch (...) {
        return FreedStamp;
    }
    return static_cast<std::int32_t>(LoadLE32(B));
}

void TKVRDiskPageManager::WritePageStamp(std::int32_t PageNo, std::int32_t Stamp) {
    std::uint8_t B[4];
    StoreLE32(B, static_cast<std::uint32_t>(Stamp));
    FFile.WriteBuffer(B, errWritePageStamp, GetPageOffset(PageNo) + TKVRPageHeader::VersionStampOffset, 4);
}

std::int32_t TKVRDiskPageManager::InternalReadVersionStamp(std::int32_t PageNo) { return ReadPageStamp(PageNo); }

void TKVRDiskPageManager::TruncateFreeTail() {
    const std::int32_t N = FPrefix.Header.TotalPageCount - 1 - FPrefix.Header.LastUsedPage;
    if (N > 0) {
        TruncatePages(N);
        return;
    }
    // Bytes behind the counted pages (an interrupted growth) go as well.
    const std::int64_t End = GetPageOffset(FPrefix.Header.TotalPageCount);
    if (FFile.GetSize() > End) FFile.SetSize(End);
}

// The file's length follows the header's page count, not its present length: a file left longer than
// the header says by an interrupted growth comes back to the exact size of its pages.
void TKVRDiskPageManager::GrowFile(std::int32_t Count) {
    if (Count < 1) return;
    FFile.SetSize(GetPageOffset(FPrefix.Header.TotalPageCount) + std::int64_t{Count} * PageSize());
    FPrefix.Header.TotalPageCount += Count;
}

void TKVRDiskPageManager::TruncatePages(std::int32_t Count) {
    if (Count < 1 || FPrefix.Header.TotalPageCount - Count < 0) return;
    FPrefix.Header.TotalPageCount -= Count;
    // The header first: a crash between the two leaves spare pages behind the counted ones, never
    // counted pages missing from the file.
    WriteHeader();
    FFile.SetSize(GetPageOffset(FPrefix.Header.TotalPageCount));
}

std::int32_t TKVRDiskPageManager::GetPageCount() {
    CheckOpen(errReadHeaderNotOpen);
    // Another process's commit holds the lock only briefly: wait for it rather than fail at once.
    WaitDatabase(*this, errPageCountDatabaseLocked);
    TDatabaseUnlock Unlock(*this);
    ReadHeader();
    return FPrefix.Header.TotalPageCount;
}

bool TKVRDiskPageManager::IsPageActual(std::int32_t, TKVRPage*) {
    // Another process may have changed any page; without its change counters every cached page is checked.
    return !MultiUser();
}

TKVRPage* TKVRDiskPageManager::GetPage(std::int32_t SessionID, std::int32_t PageNo, bool CheckActual,
                                       std::uint16_t PageType) {
    if (FFreeSpaceManager) FFreeSpaceManager->CheckNotMapPage(PageNo);
    return TKVRPageManager::GetPage(SessionID, PageNo, CheckActual, PageType);
}

void TKVRDiskPageManager::RemovePage(std::int32_t SessionID, std::int32_t PageNo) {
    if (FFreeSpaceManager) FFreeSpaceManager->CheckNotMapPage(PageNo);
    TKVRPageManager::RemovePage(SessionID, PageNo);
}

void TKVRDiskPageManager::ApplyChanges(std::int32_t SessionID, bool Flush) {
    const TKVRSessionPageSet* Set = FindSession(SessionID);
    if (!Set || Set->Empty()) return;
    CheckOpen(errWriteHeaderNotOpen);
    // A commit refused for pages still lent changes nothing, the header's State included: a State 1 left
    // by it would stay as the mark of an interrupted commit.
    CheckCanApply(SessionID);
    WaitDatabase(*this, errCommitDatabaseLocked);
    TDatabaseUnlock Unlock(*this);
    // The header copy is read afresh: every field this process changes (the page counters, the object-ID
    // counter) reached the file when it was changed, so nothing of ours is lost.
    ReadHeader();
    // A file left in State 1 by an interrupted commit stays marked until it is repaired.
    const bool WasConsistent = FPrefix.Header.State == KVRStateConsistent;
    FPrefix.Header.State = KVRStateCommitting;
    WriteHeader();
    if (Flush) FFile.FlushFileBuffers();

    // Removed pages are freed only once the pages that no longer refer to them are written. Removals a
    // failure leaves undone go back to the session's set, for its next commit or its rollback.
    FInCommit = true;
    FPendingFrees.clear();
    try {
        TKVRPageManager::ApplyChanges(SessionID);
    } catch (...) {
        FInCommit = false;
        ReturnPendingFrees(SessionID, 0);
        throw;
    }
    FInCommit = false;
    std::size_t Freed = 0;
    try {
        for (; Freed < FPendingFrees.size(); ++Freed) InternalRemovePage(FPendingFrees[Freed]);
    } catch (...) {
        ReturnPendingFrees(SessionID, Freed);
        throw;
    }
    FPendingFrees.clear();
    if (Flush) FFile.FlushFileBuffers();

    FPrefix.Header.CommitCounter = static_cast<std::int32_t>(static_cast<std::uint32_t>(FPrefix.Header.CommitCounter) + 1u);
    FPrefix.Header.State = WasConsistent ? KVRStateConsistent : KVRStateCommitting;
    WriteHeader();
    if (Flush) FFile.FlushFileBuffers();
}

void TKVRDiskPageManager::ReturnPendingFrees(std::int32_t SessionID, std::size_t From) noexcept {
    std::vector<std::int32_t> Pages;
    Pages.swap(FPendingFrees);
    TKVRSessionPageSet* Set = FindSession(SessionID);
    if (Set == nullptr || From >= Pages.size()) return;
    // In front of the removals the commit never reached, in the order they were asked for.
    TKVRIntegerArray& Removed = Set->RemovedPages;
    const auto N = static_cast<std::int32_t>(Pages.size() - From);
    const std::int32_t Waiting = Removed.Count();
    try {
        Removed.SetCount(Waiting + N);
    } catch (...) {
        return;  // no memory: the pages stay in use (space lost until a repair), never freed too early
    }
    for (std::int32_t I = Waiting - 1; I >= 0; --I) Removed[I + N] = Removed[I];
    for (std::int32_t I = 0; I < N; ++I) Removed[I] = Pages[From + static_cast<std::size_t>(I)];
}

void TKVRDiskPageManager::InternalAddPage(TKVRPage* Page) {
    CheckOpen(errReadHeaderNotOpen);
    Page->SetPageNo(FFreeSpaceManager->AllocatePage());
    Page->AllocBuffer();
}

void TKVRDiskPageManager::InternalRemovePage(std::int32_t PageNo) {
    if (FInCommit) {
        FPendingFrees.push_back(PageNo);
        return;
    }
    CheckOpen(errWriteHeaderNotOpen);
    WritePageStamp(PageNo, FreedStamp);
    FFreeSpaceManager->FreePage(PageNo);
}

bool TKVRDiskPageManager::IsCipheredPage(const TKVRPage* Page) const {
    return IsEncrypted() && !(FFreeSpaceManager && FFreeSpaceManager->IsMapPage(Page->PageNo()));
}

bool TKVRDiskPageManager::InternalReadPage(TKVRPage* Page) {
    if (!Page->GetBuffer()) Page->AllocBuffer();
    std::int64_t Got = 0;
    // A page beyond the end of the file does not exist: a short read is a failed read.
    if (!FFile.ReadBuffer(Page->GetBuffer(), GetPageOffset(Page->PageNo()), PageSize(), &Got) || Got != PageSize()) {
        // Never half old and half new bytes: a cleared page fails every type check.
        std::memset(Page->GetBuffer(), 0, static_cast<std::size_t>(PageSize()));
        Page->SetVersionStamp(FreedStamp);
        return false;
    }
    if (IsCipheredPage(Page)) {
        std::uint8_t* Data = Page->GetData();
        const std::int32_t Size = PageDataSize();
        const std::uint8_t* B = Page->GetBuffer();
        const bool Deciphered = DecryptData(TKVRPageHeader::GetCryptoAlgorithm(B), Data, static_cast<std::size_t>(Size),
                                            FPassword.Password);
        if (!SkipPageTypeCheck() &&
            (!Deciphered || CalcCrc32(0, Data, static_cast<std::uint32_t>(Size)) != TKVRPageHeader::GetDataCrc(B)))
            throw EKVRException::Fmt(errPageCrc, "Decrypt page error. Check CRC failed. PageNo: %d", {Page->PageNo()});
    }
    Page->SetJustRead(true);
    return true;
}

void TKVRDiskPageManager::InternalWritePage(TKVRPage* Page) {
    std::uint8_t* B = Page->GetBuffer();
    // Written stamps run 0 .. 0x7FFFFFFC and wrap; 0x7FFFFFFF stays the mark of a freed page.
    const std::int64_t Next = std::int64_t{Page->GetVersionStamp()} + 1;
    Page->SetVersionStamp(Next >= 0x7FFFFFFD ? 0 : static_cast<std::int32_t>(Next));
    const std::uint8_t* Out = B;
    if (IsCipheredPage(Page) && Page->Encryptable()) {
        const std::int32_t Size = PageDataSize();
        TKVRPageHeader::SetCryptoAlgorithm(B, FPassword.CipherID);
        TKVRPageHeader::SetDataCrc(B, CalcCrc32(0, Page->GetData(), static_cast<std::uint32_t>(Size)));
        // The cached page stays plain whatever happens: the copy is enciphered and written.
        if (!FCipherBuffer || FCipherBuffer.Size() < PageSize()) FCipherBuffer = TKVRMemBlock(PageSize());
        std::uint8_t* C = FCipherBuffer.Data();
        std::memcpy(C, B, PageSize());
        if (!EncryptData(FPassword.CipherID, C + HeaderSize(), static_cast<std::size_t>(Size), FPassword.Password)) {
            KVRDec::SecureZero(C, static_cast<std::size_t>(PageSize()));  // the plain copy does not outlive the failure
            throw EKVRException::Fmt(errEncipherPage, "Cannot encipher page %d with cipher %d",
                                     {Page->PageNo(), FPassword.CipherID});
        }
        Out = C;
    }
    FFile.WriteBuffer(Out, errWritePage, GetPageOffset(Page->PageNo()), PageSize());
}
