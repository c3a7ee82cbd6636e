#include "engine/storage/disk/KVRDiskPageManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <iterator>

#include <zlib.h>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRDecUtil.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRTypes.h"

namespace {

constexpr std::int32_t FreedStamp = TKVRPageHeader::FreedVersionStamp;

}  // namespace

// ---- TKVRDiskPageManager ------------------------------------------------------------------------------

TKVRDiskPageManager::TKVRDiskPageManager() : FPrefix(FFile) {
    FPrefix.OnDatabaseLocked = [this] { DatabaseLocked(); };
}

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
        NoteFileIdentity();
        // A new file has no commit to roll back and no pages of other handles: a journal an earlier file of
        // that name left (nobody has that file open any more, or it could not have been replaced) goes.
        ::unlink(TKVRRollbackJournal::NameOf(FileName).c_str());
        FJournal.Open(FileName, true);
        FJournalChecked = true;
    } catch (...) {
        CloseFile();
        throw;
    }
    ClaimOwnerRecord();
}

void TKVRDiskPageManager::NoteFileIdentity() {
    std::uint8_t Block[TKVRPasswordCheckBlock::Size];
    FFile.ReadBufferChecked(Block, errReadPasswordBlock, FPrefix.PasswordBlockOffset(), sizeof Block);
    FCheckCrc = static_cast<std::uint32_t>(::crc32(0, Block, sizeof Block));
    FFileID = TKVRRollbackJournal::FileIDOf(FFile.Handle());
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
        // The first lock the prefix takes looks at the journal before the header is read.
        NeedsRepair = FPrefix.ReadPrefix(FPassword);
        SetPageSizes(FPrefix.Header.PageSize, TKVRPageHeader::Size);
        SetWipeReleasedPages(IsEncrypted());
        FFreeSpaceManager = std::make_unique<TKVRDatabaseFreeSpaceManager>(*this);
        NoteFileIdentity();
    } catch (...) {
        CloseFile();
        throw;
    }
    Password.CipherID = FPassword.CipherID;
    if (!ReadOnly) ClaimOwnerRecord();
}

void TKVRDiskPageManager::CloseFile() {
    ReleaseReserved();
    FReserved.clear();  // the lock could not be had: the numbers stay in use until a repair
    FReservedUnsorted = false;
    if (FJournal.IsOpen()) {
        // Pages still claimed (a session's changes left uncommitted) stay in the record: the next writable
        // open frees them. The journal goes with the last handle, when it holds no commit and no pages.
        bool Remove = false;
        if (FFile.Opened() && FFile.AccessMode() == 1 && !FRollbackPending && FClaimed.empty()) {
            try {
                // Under the database lock: an open that comes after the test takes the lock before it
                // opens the journal, and finds none.
                FPrefix.WaitDatabase(errFreeDatabaseLocked);
                TKVRPrefixUnlock Unlock(FPrefix, &TKVRDatabasePrefix::UnlockDatabase);
                bool Others = !FFile.HeldAlone();
                if (Others && !FFile.OpenedElsewhere(Others)) Others = true;
                TKVRJournalHeader Header;
                Remove = !Others && !FJournal.ReadHeader(Header);
                for (std::int32_t K = 0; Remove && K < TKVRRollbackJournal::MaxOwners; ++K)
                    Remove = K == FOwnerSlot || FJournal.ReadOwner(K).empty();
                if (Remove) FJournal.Remove();
            } catch (...) {
            }
        }
        if (!Remove && FOwnerSlot >= 0) {
            WriteOwnerRecord(ClaimedRunsWithout({}));
            FJournal.UnlockOwner(FOwnerSlot);
        }
        FJournal.Close();
    }
    FOwnerSlot = -1;
    FOwnerRuns.clear();
    FOwnerRunsKnown = false;
    FClaimed.clear();
    FJournalChecked = false;
    FRollbackPending = false;
    FJournalActive = false;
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
    if (FJournalActive) CoverPage(PageNo, false);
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
    // A failed commit whose pages could not be written back: nothing is read before they are.
    if (FRollbackPending) FinishPendingRollback();
    return TKVRPageManager::GetPage(SessionID, PageNo, CheckActual, PageType);
}

void TKVRDiskPageManager::RemovePage(std::int32_t SessionID, std::int32_t PageNo) {
    if (FFreeSpaceManager) FFreeSpaceManager->CheckNotMapPage(PageNo);
    TKVRPageManager::RemovePage(SessionID, PageNo);
}

void TKVRDiskPageManager::ApplyChanges(std::int32_t SessionID, bool Flush) {
    TKVRSessionPageSet* Set = FindSession(SessionID);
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
    if (FRollbackPending) RollBackJournal();
    // The header copy is made current (read again unless the handle holds the file alone and the copy
    // is what it last wrote): every field this process changes (the page counters, the object-ID
    // counter) reached the file when it was changed, so nothing of ours is lost.
    FPrefix.RefreshHeader();
    // A file left in State 1 by an interrupted commit stays marked until it is repaired.
    const bool WasConsistent = FPrefix.Header.State == KVRStateConsistent;

    // What a failure gives back to the set and the pool: the file goes back to where it is now.
    const bool Releases = SharedWithOthers() && !FReserved.empty();
    std::vector<std::int32_t> Added(static_cast<std::size_t>(Set->AddedPages.Count()));
    for (std::int32_t I = 0; I < Set->AddedPages.Count(); ++I) Added[std::size_t(I)] = Set->AddedPages[I];
    std::vector<std::int32_t> Removed(static_cast<std::size_t>(Set->RemovedPages.Count()));
    for (std::int32_t I = 0; I < Set->RemovedPages.Count(); ++I) Removed[std::size_t(I)] = Set->RemovedPages[I];
    const std::vector<std::int32_t> Reserved = FReserved;
    // Once the commit is durable, the pages its session added are the file's, and a shared file's pool
    // is free again.
    std::vector<std::int32_t> Settled = Added;
    if (Releases) Settled.insert(Settled.end(), FReserved.begin(), FReserved.end());
    std::sort(Settled.begin(), Settled.end());
    const std::vector<TKVRPageRun> NewRuns = ClaimedRunsWithout(Settled);

    bool BaseDone = false;
    try {
        WriteJournal(*Set, Flush, NewRuns);
        FPrefix.Header.State = KVRStateCommitting;
        WriteHeader();
        FFreeSpaceManager->DeferTailCut = true;
        TKVRPageManager::ApplyChanges(SessionID, false);
        BaseDone = true;
        // Inside the commit's lock, before the header that ends it is written.
        if (Releases) ReleaseReserved();
        FPrefix.Header.CommitCounter =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(FPrefix.Header.CommitCounter) + 1u);
        FPrefix.Header.State = WasConsistent ? KVRStateConsistent : KVRStateCommitting;
        WriteHeader();
        if (Flush) FFile.FlushFileBuffers();
        FJournal.Invalidate(false);
        if (Flush) {
            try {
                FJournal.Sync();
            } catch (...) {
                // The end of the journal may not be durable: the commit is undone rather than reported
                // done and taken back by a power loss.
                FJournal.Restore();
                throw;
            }
        }
    } catch (...) {
        FJournalActive = false;
        FFreeSpaceManager->DeferTailCut = false;
        FJournal.Abandon();
        FRollbackPending = true;
        try {
            RollBackJournal();
        } catch (...) {
            // Done before the next page is read or committed.
        }
        // The set, the pool and the cache as they were before the commit.
        Set = FindSession(SessionID);
        if (Set != nullptr) {
            Set->AddedPages.SetCount(static_cast<std::int32_t>(Added.size()));
            for (std::size_t I = 0; I < Added.size(); ++I) Set->AddedPages[static_cast<std::int32_t>(I)] = Added[I];
            Set->RemovedPages.SetCount(static_cast<std::int32_t>(Removed.size()));
            for (std::size_t I = 0; I < Removed.size(); ++I)
                Set->RemovedPages[static_cast<std::int32_t>(I)] = Removed[I];
        }
        FReserved = Reserved;
        FReservedUnsorted = true;
        for (const std::int32_t PageNo : FCommitWritten) DropCachedPage(PageNo);
        for (const std::int32_t PageNo : Removed) DropCachedPage(PageNo);
        // The pages written were filed as committed, and their changes are gone from the set.
        if (BaseDone) MarkSessionFailed(SessionID, errPageChangeLost, -1);
        FFreeSpaceManager->ForgetMaps();
        FPrefix.ForgetSyncedHeader();
        FCommitWritten.clear();
        throw;
    }
    FJournalActive = false;
    FFreeSpaceManager->DeferTailCut = false;
    FCommitWritten.clear();
    FJournaled.clear();
    // The commit is durable: the record the journal carried is the handle's now.
    std::vector<std::int32_t> Kept;
    Kept.reserve(FClaimed.size());
    std::set_difference(FClaimed.begin(), FClaimed.end(), Settled.begin(), Settled.end(), std::back_inserter(Kept));
    FClaimed.swap(Kept);
    if (FOwnerSlot >= 0) {
        FOwnerRuns = NewRuns;
        FOwnerRunsKnown = true;
    }
    if (FFreeSpaceManager->TailCutPending()) {
        try {
            FFreeSpaceManager->CutTail();
        } catch (...) {
            // The free pages stay at the end of the file until a later release cuts them.
        }
    }
}

// ---- the journal --------------------------------------------------------------------------------------------

bool TKVRDiskPageManager::OpenJournal() {
    if (FJournal.IsOpen()) return true;
    const bool Writable = FFile.AccessMode() == 1;
    try {
        return FJournal.Open(FFile.FileName(), Writable);
    } catch (const EKVRException&) {
        // A folder this user cannot create the journal in: the file can be read, and a journal left there
        // is still looked at; a commit raises when it needs the journal.
        if (!Writable) throw;
        return FJournal.Open(FFile.FileName(), false);
    }
}

void TKVRDiskPageManager::DatabaseLocked() {
    if (!FFile.Opened()) return;
    const bool Writable = FFile.AccessMode() == 1;
    if (!OpenJournal()) return;
    // Only another process's commit can be cut short under this handle's feet, and only in a file others
    // may write: a writer of a single-user file looks when it opens it, and after a failure of its own.
    const bool OthersWrite = MultiUser() || !Writable;
    if (FJournalChecked && !OthersWrite && !FRollbackPending) return;
    FJournalChecked = true;
    RollBackJournal();
}

bool TKVRDiskPageManager::RollBackCutCommit() {
    // This handle's own commit (the lock held) or a file nobody else writes needs no look.
    if (!FFile.Opened() || FPrefix.DatabaseLockCount() > 0) return true;
    const bool Writable = FFile.AccessMode() == 1;
    if (!MultiUser() && Writable) return true;
    if (!OpenJournal()) return true;
    TKVRJournalHeader Header;
    if (!FJournal.ReadHeader(Header)) return true;
    // A commit running or cut short: taking the lock waits for the one, and rolls the other back.
    try {
        FPrefix.WaitDatabase(errPageCountDatabaseLocked);
    } catch (const EKVRException& E) {
        if (E.NativeError() == errPageCountDatabaseLocked) return false;
        throw;
    }
    FPrefix.UnlockDatabase();
    return true;
}

void TKVRDiskPageManager::FinishPendingRollback() {
    FPrefix.WaitDatabase(errCommitDatabaseLocked);
    TKVRPrefixUnlock Unlock(FPrefix, &TKVRDatabasePrefix::UnlockDatabase);
    if (FRollbackPending) RollBackJournal();
}

bool TKVRDiskPageManager::JournalBelongs(const TKVRJournalHeader& Header) {
    // The header's place is fixed while the file exists: a journal that saved a header elsewhere is that
    // of another database (one stored as data in this file's pages reads as a valid header there).
    if (Header.HeaderOffset != FPrefix.HeaderOffset()) return false;
    std::uint8_t B[TKVRDatabaseFileHeader::Size + TKVRPasswordCheckBlock::Size];
    std::int64_t Got = 0;
    if (!FFile.ReadBuffer(B, Header.HeaderOffset, sizeof B, &Got) || Got != sizeof B) return false;
    TKVRDatabaseFileHeader Now, Before;
    Now.Load(B);
    Before.Load(Header.Header.data());
    if (!Now.HasSignature() || !Before.HasSignature() || Now.PageSize != Before.PageSize ||
        Now.PagesPerExtent != Before.PagesPerExtent ||
        Now.PageSize != Header.PageSize || (Now.Encrypted != 0) != (Before.Encrypted != 0) ||
        Now.HeaderSize != KVRDatabaseHeaderSize)
        return false;
    if (static_cast<std::uint32_t>(::crc32(0, B + TKVRDatabaseFileHeader::Size, TKVRPasswordCheckBlock::Size)) !=
        Header.CheckCrc)
        return false;
    const std::uint64_t ID = TKVRRollbackJournal::FileIDOf(FFile.Handle());
    if (ID != 0 && Header.FileID != 0 && ID != Header.FileID) return false;
    // Before the commit's end the counter is the saved one (State 1 or as saved); after it, one higher
    // with the saved State back. Anything else is a later file: the journal is stale.
    const auto Saved = static_cast<std::uint32_t>(Before.CommitCounter);
    const auto Found = static_cast<std::uint32_t>(Now.CommitCounter);
    if (Found != Saved && !(Found == Saved + 1u && Now.State == Before.State)) return false;
    // A commit never shortens the file before its journal is made invalid (its free tail is cut after), and
    // the old length holds at least the prefix.
    return Header.OldSize >= Header.HeaderOffset + std::int64_t{sizeof B} && Header.OldSize <= FFile.GetSize();
}

void TKVRDiskPageManager::RollBackJournal() {
    if (!FJournal.IsOpen()) {
        FRollbackPending = false;
        return;
    }
    TKVRJournalHeader Header;
    if (!FJournal.ReadHeader(Header)) {
        FRollbackPending = false;
        return;
    }
    const bool Writable = FFile.AccessMode() == 1;
    if (!JournalBelongs(Header)) {
        // Never applied; a writer clears it so that nobody looks at it again.
        if (Writable) FJournal.Invalidate(true);
        FRollbackPending = false;
        return;
    }
    if (!Writable)
        throw EKVRException::Fmt(errJournalHotReadOnly,
                                 "Database %s holds a commit that was cut short; open it for writing to roll the "
                                 "commit back",
                                 {FFile.FileName()});
    FRollbackPending = true;
    try {
        bool OwnersChanged = false;
        FJournal.ForEachRecord(Header, [&](std::uint8_t Target, std::int64_t Offset, const std::uint8_t* Image,
                                           std::int32_t Count) {
            // Only images of the file as it was before the commit, and of owner records, are written back.
            if (Target == TKVRRollbackJournal::TargetDatabase) {
                if (Offset < Header.HeaderOffset + TKVRDatabaseFileHeader::Size || Offset + Count > Header.OldSize) return;
                FFile.WriteBuffer(Image, errJournalRollback, Offset, Count);
            } else {
                if (Offset + Count > TKVRRollbackJournal::HeaderOffset) return;
                FJournal.WriteAt(Image, Offset, Count);
                OwnersChanged = true;
            }
        });
        FFile.WriteBuffer(Header.Header.data(), errJournalRollback, Header.HeaderOffset, TKVRDatabaseFileHeader::Size);
        if (FFile.GetSize() != Header.OldSize) FFile.SetSize(Header.OldSize);
        FFile.FlushFileBuffers();
        if (OwnersChanged) FJournal.Sync();
        FJournal.Invalidate(true);
    } catch (const EKVRException& E) {
        throw EKVRException::Fmt(errJournalRollback, "Cannot roll back the commit that was cut short in %s: %s",
                                 {FFile.FileName(), E.Message()});
    }
    FRollbackPending = false;
    // Everything this handle kept of the file may be older than what came back.
    FOwnerRunsKnown = false;
    FPrefix.ForgetSyncedHeader();
    if (FFreeSpaceManager) FFreeSpaceManager->ForgetMaps();
    if (FPrefix.FixedValuesKnown()) FPrefix.ReadHeader();
}

void TKVRDiskPageManager::WriteJournal(const TKVRSessionPageSet& Set, bool Flush,
                                       const std::vector<TKVRPageRun>& NewRuns) {
    if (!FJournal.Writable()) FJournal.Open(FFile.FileName(), true);
    TKVRJournalHeader Header;
    Header.PageSize = PageSize();
    Header.HeaderOffset = FPrefix.HeaderOffset();
    Header.OldSize = FFile.GetSize();
    FPrefix.Header.Store(Header.Header.data());
    Header.CheckCrc = FCheckCrc;
    Header.FileID = FFileID;
    FJournal.Begin(Header);
    FJournalFlush = Flush;
    FJournalPageCount = FPrefix.Header.TotalPageCount;
    FJournaled.clear();
    FCommitWritten.clear();

    // Every page already in the file that the commit writes, frees, or whose map bits it changes.
    std::vector<std::int32_t> Pages;
    const TKVRSortedPageList& Dirty = Set.DirtyPages;
    Pages.reserve(static_cast<std::size_t>(Dirty.Count()));
    for (std::int32_t I = 0; I < Dirty.Count(); ++I) {
        const TKVRPage* Page = Dirty.Items(I);
        if (!Page->AddedHere() && !Page->SpilledInPlace()) Pages.push_back(Page->PageNo());
    }
    for (std::int32_t I = 0; I < Set.RemovedPages.Count(); ++I) {
        Pages.push_back(Set.RemovedPages[I]);
        FFreeSpaceManager->MapPagesOf(Set.RemovedPages[I], Pages);
    }
    if (SharedWithOthers())
        for (const std::int32_t PageNo : FReserved) FFreeSpaceManager->MapPagesOf(PageNo, Pages);
    AddPageImages(Pages);

    const bool RecordChanges = FOwnerSlot >= 0 && (!FOwnerRunsKnown || NewRuns != FOwnerRuns);
    try {
        if (RecordChanges) {
            FJournal.ReadOwnerBytes(FOwnerSlot,
                                    FJournal.AddRecord(TKVRRollbackJournal::TargetJournal,
                                                       std::int64_t{FOwnerSlot} * TKVRRollbackJournal::OwnerRecordSize,
                                                       TKVRRollbackJournal::OwnerRecordSize));
        }
        FJournal.Write(false);
        // The new record may go before the sync: until the journal is made invalid, a rollback brings the
        // old one back.
        if (RecordChanges) {
            FOwnerRunsKnown = false;
            FJournal.WriteOwner(FOwnerSlot, NewRuns);
        }
        if (Flush) FJournal.Sync();
    } catch (...) {
        // Nothing of the commit reached the database file. A header that did reach the journal saves only
        // what the file holds now, but is not left looking like a commit.
        FJournal.Abandon();
        try {
            FJournal.Invalidate(false);
        } catch (...) {
        }
        throw;
    }
    FJournalActive = true;
}

void TKVRDiskPageManager::AddPageImages(std::vector<std::int32_t>& Pages) {
    std::sort(Pages.begin(), Pages.end());
    Pages.erase(std::unique(Pages.begin(), Pages.end()), Pages.end());
    const std::int32_t Size = PageSize();
    std::vector<std::int32_t> Saved;
    Saved.reserve(Pages.size());
    for (const std::int32_t PageNo : Pages) {
        if (PageNo < 0 || PageNo >= FJournalPageCount) continue;
        if (std::binary_search(FJournaled.begin(), FJournaled.end(), PageNo)) continue;
        std::uint8_t* Image = FJournal.AddRecord(TKVRRollbackJournal::TargetDatabase, GetPageOffset(PageNo), Size);
        FFile.ReadBufferChecked(Image, errJournalRead, GetPageOffset(PageNo), Size);
        Saved.push_back(PageNo);
    }
    if (Saved.empty()) return;
    const std::size_t Middle = FJournaled.size();
    FJournaled.insert(FJournaled.end(), Saved.begin(), Saved.end());
    std::inplace_merge(FJournaled.begin(), FJournaled.begin() + static_cast<std::ptrdiff_t>(Middle), FJournaled.end());
}

void TKVRDiskPageManager::CoverPage(std::int32_t PageNo, bool Added) {
    FCommitWritten.push_back(PageNo);
    if (Added || PageNo >= FJournalPageCount || std::binary_search(FJournaled.begin(), FJournaled.end(), PageNo))
        return;
    // A page the journal did not foresee: saved, and in the journal (synced with flush), before it changes.
    std::vector<std::int32_t> One{PageNo};
    AddPageImages(One);
    FJournal.Write(FJournalFlush);
}

// ---- the owner record ----------------------------------------------------------------------------------------

std::vector<TKVRPageRun> TKVRDiskPageManager::ClaimedRunsWithout(const std::vector<std::int32_t>& Without) const {
    std::vector<TKVRPageRun> Runs;
    std::size_t W = 0;
    for (const std::int32_t PageNo : FClaimed) {
        while (W < Without.size() && Without[W] < PageNo) ++W;
        if (W < Without.size() && Without[W] == PageNo) continue;
        if (!Runs.empty() && Runs.back().First + Runs.back().Count == PageNo)
            ++Runs.back().Count;
        else
            Runs.push_back({PageNo, 1});
    }
    return Runs;
}

bool TKVRDiskPageManager::WriteOwnerRecord(const std::vector<TKVRPageRun>& Runs) noexcept {
    if (FOwnerSlot < 0) return true;
    if (FOwnerRunsKnown && Runs == FOwnerRuns) return true;
    try {
        FOwnerRunsKnown = false;
        FJournal.WriteOwner(FOwnerSlot, Runs);
        FOwnerRuns = Runs;
        FOwnerRunsKnown = true;
        return true;
    } catch (...) {
        return false;
    }
}

void TKVRDiskPageManager::ClaimOwnerRecord() noexcept {
    try {
        FPrefix.WaitDatabase(errOpenDatabaseLocked);
        TKVRPrefixUnlock Unlock(FPrefix, &TKVRDatabasePrefix::UnlockDatabase);
        FPrefix.RefreshHeader();
        if (!FJournal.Writable()) return;
        for (std::int32_t K = 0; K < TKVRRollbackJournal::MaxOwners && FOwnerSlot < 0; ++K)
            if (FJournal.LockOwner(K)) FOwnerSlot = K;
        // The records nobody holds belong to handles that ended without giving their pages back: the
        // record is emptied first, so that a crash in between loses the pages rather than free them twice.
        for (std::int32_t K = 0; K < TKVRRollbackJournal::MaxOwners; ++K) {
            if (K != FOwnerSlot && FJournal.OwnerAlive(K)) continue;
            const std::vector<TKVRPageRun> Runs = FJournal.ReadOwner(K);
            if (Runs.empty()) continue;
            FJournal.WriteOwner(K, {});
            std::vector<std::int32_t> Pages;
            // Only pages the file counts: a damaged run names no more than that.
            const std::int64_t Counted = FPrefix.Header.TotalPageCount;
            for (const TKVRPageRun& Run : Runs)
                for (std::int64_t P = std::max(Run.First, 0); P < std::min(std::int64_t{Run.First} + Run.Count, Counted); ++P)
                    Pages.push_back(static_cast<std::int32_t>(P));
            FFreeSpaceManager->FreePagesInUse(Pages);
        }
        if (FOwnerSlot >= 0) {
            FOwnerRuns.clear();
            FOwnerRunsKnown = true;
        }
    } catch (...) {
        // The pages of the records not yet freed stay in use; this handle goes on without freeing them.
    }
}

void TKVRDiskPageManager::InternalAddPage(TKVRPage* Page) {
    CheckOpen(errReadHeaderNotOpen);
    if (FRollbackPending) FinishPendingRollback();
    if (FReserved.empty()) {
        FFreeSpaceManager->AllocatePages(FReserveRun, FReserved);
        FReserveRun = std::min(FReserveRun * 2, MaxReserveRun);
        std::reverse(FReserved.begin(), FReserved.end());  // handed out from the back: the lowest first
        // Recorded once marked: a crash in between loses the run rather than free it twice.
        try {
            const std::size_t Middle = FClaimed.size();
            FClaimed.insert(FClaimed.end(), FReserved.begin(), FReserved.end());
            std::sort(FClaimed.begin() + static_cast<std::ptrdiff_t>(Middle), FClaimed.end());
            std::inplace_merge(FClaimed.begin(), FClaimed.begin() + static_cast<std::ptrdiff_t>(Middle), FClaimed.end());
            WriteOwnerRecord(ClaimedRunsWithout({}));
        } catch (...) {
        }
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
    std::vector<std::int32_t> Released = FReserved;
    std::sort(Released.begin(), Released.end());
    // Outside a commit the record goes first: pages it names are never free in the maps. A commit's record
    // went with its journal.
    if (!FJournalActive && !WriteOwnerRecord(ClaimedRunsWithout(Released))) return;
    try {
        FFreeSpaceManager->FreePages(FReserved.data(), FReserved.size());
        if (!FJournalActive) {
            std::vector<std::int32_t> Kept;
            std::set_difference(FClaimed.begin(), FClaimed.end(), Released.begin(), Released.end(),
                                std::back_inserter(Kept));
            FClaimed.swap(Kept);
        }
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
    if (!Page->GetBuffer() && !GiveSpareBuffer(Page)) Page->AllocBuffer();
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
    if (FJournalActive) CoverPage(Page->PageNo(), Page->AddedHere());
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
