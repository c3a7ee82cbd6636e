#include "engine/storage/disk/KVRDiskPageManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRDecUtil.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRTypes.h"

namespace {

constexpr std::int32_t FreedStamp = TKVRPageHeader::FreedVersionStamp;

}  // namespace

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
    ReleaseReserved();
    FReserved.clear();  // the lock could not be had: the numbers stay in use until a repair
    FReservedUnsorted = false;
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
    const std::int64_t NewCount = std::int64_t{FPrefix.Header.TotalPageCount} + Count;
    if (NewCount > KVRMaxPageCount)
        throw EKVRException::Fmt(errDatabaseGrowthLimit, "Database file cannot grow past %d pages", {KVRMaxPageCount});
    FFile.SetSize(GetPageOffset(FPrefix.Header.TotalPageCount) + std::int64_t{Count} * PageSize());
    FPrefix.Header.TotalPageCount = static_cast<std::int32_t>(NewCount);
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
    FPrefix.WaitDatabase(errPageCountDatabaseLocked);
    TKVRPrefixUnlock Unlock(FPrefix, &TKVRDatabasePrefix::UnlockDatabase);
    FPrefix.RefreshHeader();
    return FPrefix.Header.TotalPageCount;
}

bool TKVRDiskPageManager::IsContentPage(std::int32_t PageNo) {
    if (PageNo <= 0) return false;
    if (PageNo >= FPrefix.Header.TotalPageCount && MultiUser() && FFile.Opened()) {
        try {
            GetPageCount();
        } catch (const EKVRException&) {
            return false;
        }
    }
    return PageNo < FPrefix.Header.TotalPageCount && (!FFreeSpaceManager || !FFreeSpaceManager->IsMapPage(PageNo));
}

bool TKVRDiskPageManager::IsPageActual(std::int32_t SessionID, TKVRPage* Page) {
    if (!MultiUser()) return true;
    std::int32_t TableID = 0;
    std::int32_t Counter = 0;
    std::int32_t PageTableID = 0;
    std::int32_t PageCounter = 0;
    return FPagesCacheManager.GetCurrentChangeCounter(SessionID, TableID, Counter) &&
           Page->GetSessionStamp(SessionID, PageTableID, PageCounter) && PageTableID == TableID &&
           PageCounter == Counter;
}

void TKVRDiskPageManager::MarkPageActual(std::int32_t SessionID, TKVRPage* Page) {
    std::int32_t TableID = 0;
    std::int32_t Counter = 0;
    if (MultiUser() && FPagesCacheManager.GetCurrentChangeCounter(SessionID, TableID, Counter))
        Page->SetSessionStamp(SessionID, TableID, Counter);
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
    if (!Set) return;
    // A refused commit changes nothing, the header's State included: a State 1 left by it would stay as
    // the mark of an interrupted commit. A set that lost a change is refused even when it is empty.
    CheckCanApply(SessionID);
    if (Set->Empty()) {
        ReleaseUndoPoint(SessionID);
        // An operation undone before this commit may have given numbers back.
        if (SharedWithOthers()) ReleaseReserved();
        return;
    }
    CheckOpen(errWriteHeaderNotOpen);
    FPrefix.WaitDatabase(errCommitDatabaseLocked);
    TKVRPrefixUnlock Unlock(FPrefix, &TKVRDatabasePrefix::UnlockDatabase);
    // The header copy is made current (read again unless the handle holds the file alone and the copy
    // is what it last wrote): every field this process changes (the page counters, the object-ID
    // counter) reached the file when it was changed, so nothing of ours is lost.
    FPrefix.RefreshHeader();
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
        TKVRPageManager::ApplyChanges(SessionID, false);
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
        // The release that failed may have reached the maps before it failed (its bit map page written,
        // its extent map page not). The lock is still held, so the maps tell: a page they show free, or
        // that cannot be read, is not handed back, for a retry would free it a second time, perhaps
        // after another handle took it. At worst it stays in use until a repair.
        if (Freed < FPendingFrees.size() && !StillInUse(FPendingFrees[Freed])) ++Freed;
        ReturnPendingFrees(SessionID, Freed);
        throw;
    }
    FPendingFrees.clear();
    // Inside the commit's lock, before the header that ends it is written.
    if (SharedWithOthers()) ReleaseReserved();
    if (Flush) FFile.FlushFileBuffers();

    FPrefix.Header.CommitCounter = static_cast<std::int32_t>(static_cast<std::uint32_t>(FPrefix.Header.CommitCounter) + 1u);
    FPrefix.Header.State = WasConsistent ? KVRStateConsistent : KVRStateCommitting;
    WriteHeader();
    if (Flush) FFile.FlushFileBuffers();
}

bool TKVRDiskPageManager::StillInUse(std::int32_t PageNo) noexcept {
    try {
        return FFreeSpaceManager->IsPageUsed(PageNo);
    } catch (...) {
        return false;
    }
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
    if (FReserved.empty()) {
        FFreeSpaceManager->AllocatePages(FReserveRun, FReserved);
        FReserveRun = std::min(FReserveRun * 2, MaxReserveRun);
        std::reverse(FReserved.begin(), FReserved.end());  // handed out from the back: the lowest first
    }
    if (FReservedUnsorted) {
        std::sort(FReserved.begin(), FReserved.end(), std::greater<>());
        FReservedUnsorted = false;
    }
    const std::int32_t PageNo = FReserved.back();
    FReserved.pop_back();
    Page->SetPageNo(PageNo);
    try {
        Page->AllocBuffer();
    } catch (...) {
        InternalReturnPage(PageNo);
        throw;
    }
}

void TKVRDiskPageManager::InternalReturnPage(std::int32_t PageNo) {
    if (!FFreeSpaceManager) {
        InternalRemovePage(PageNo);  // raises: the file is closed
        return;
    }
    // The number goes back without a write: the stored bytes of a page nothing refers to are never read
    // (a page stored in place before a rollback keeps its stamp, as any free page keeps a stale one).
    try {
        FReserved.push_back(PageNo);
        FReservedUnsorted = true;
    } catch (...) {
        FFreeSpaceManager->FreePage(PageNo);
    }
}

bool TKVRDiskPageManager::InternalSpillInPlace(TKVRPage* Page) noexcept {
    // Written as a commit writes it, enciphered in an encrypted file; no lock is needed for a page only
    // this handle's session can reach.
    if (!FFile.Opened() || FFile.AccessMode() != 1) return false;
    try {
        InternalWritePage(Page);
    } catch (...) {
        return false;
    }
    return true;
}

void TKVRDiskPageManager::InternalChangesEnded() noexcept {
    if (SharedWithOthers()) ReleaseReserved();
}

void TKVRDiskPageManager::ReleaseReserved() noexcept {
    FReserveRun = 1;
    if (FReserved.empty()) return;
    if (!FFreeSpaceManager || !FFile.Opened()) {
        FReserved.clear();
        return;
    }
    try {
        FFreeSpaceManager->FreePages(FReserved.data(), FReserved.size());
    } catch (const EKVRException& E) {
        // The lock was not had: nothing changed, and the next end of a commit or rollback tries again.
        if (E.NativeError() == errFreeDatabaseLocked) return;
    } catch (...) {
    }
    // Released, or left in whatever state a failure left the maps in: a number freed there may be
    // another handle's already, so none is freed twice.
    FReserved.clear();
    FReservedUnsorted = false;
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
    if (!IsEncrypted() || (FFreeSpaceManager && FFreeSpaceManager->IsMapPage(Page->PageNo()))) return false;
    // Direct-access files write parts of their pages in place: those pages are never enciphered.
    const std::uint16_t Type = Page->GetPageType();
    return Type != ptActiveSessionList && Type != ptTableLocks;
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
