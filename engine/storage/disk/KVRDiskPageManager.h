#pragma once
// The page store of one database file; the free-space maps (KVRFreeSpaceMaps.h) decide which page a new
// page gets.
//
// Pages. Page N lies at the prefix's PagesOffset + N*PageSize; its 40-byte header is the page cache's. In
// an encrypted file the data area of every page but the map pages and the pages of direct-access files is
// stored enciphered with the database's cipher, the header carrying the CRC-32 of the plain data and the
// cipher id used; a page is deciphered with the id in its own header. A page whose stored type is that of
// a direct-access file (the sessions file, a table locks file) is always read and written plain: the
// cipher id byte cannot tell, since 0 is a cipher's id.
//
// Commit. A commit takes the database lock and first saves in the rollback journal (KVRRollbackJournal.h)
// what it will overwrite: the header, the file's length, and every page already in the file that it
// rewrites or frees (with the map pages the frees change); pages its session added need no image. With
// flush the journal is synced before the database file is touched. The commit then marks the header
// State 1, frees the pages it removed, writes the session's pages in ascending order, raises CommitCounter
// and marks State 2 again; the journal is made invalid once that is done (with flush, once the file is
// synced). A commit that fails part-way writes the images back at once, and the set is kept for a retry or
// a rollback; one whose process dies is rolled back by the next open of the file, the next taker of the
// database lock, or the next read of a table by another process of a shared file (RollBackCutCommit),
// before anything is read. Either way the file is as before the commit, not flagged. A page a commit
// writes that its journal lacks is saved before it is written (and synced with flush).
// A file found in State 1 (a commit cut short before journals, or damage) keeps that mark through every
// later commit until it is repaired, so an interrupted commit is never forgotten. Free pages the commit
// leaves at the end of the file are cut off once it is durable.
//
// Allocation. New page numbers come from a pool this manager holds: one pass of the free-space maps
// under the database lock marks a run of pages in use (1, 2, 4, ... up to MaxReserveRun pages as a
// transaction goes on), and AddPage hands them out without touching the file. A number a rollback gives
// back returns to the pool. Another process sees every pooled page as in use, so no page is ever handed
// out twice. When the file is shared, the numbers left in the pool are marked free again at the end of
// every commit and rollback (an undone operation's too), in one pass, and the next run starts at one
// page; a release that cannot have the database lock keeps them for the next one; a file open to this
// handle alone keeps its pool until it is closed, so that a commit per page does not pay an allocation
// pass each. The pages this handle marked in use that no commit has made part of the file (its pool and
// the pages its sessions added) are listed in its owner record in the journal file: a run taken is
// recorded after it is marked, a release is recorded before the maps free it, and a commit's record goes
// with its journal. A writable open frees the pages of every record whose handle is gone (a crash), so
// they are lost only in the moment between a mark and its record, or past a full record.
//
// Not thread-safe: callers hold the lock of the owning database object.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/KVRSecurity.h"
#include "engine/storage/disk/KVRDatabaseFile.h"
#include "engine/storage/disk/KVRDatabasePrefix.h"
#include "engine/storage/disk/KVRDiskTablePagesCache.h"
#include "engine/storage/disk/KVRFreeSpaceMaps.h"
#include "engine/storage/disk/KVRRollbackJournal.h"
#include "engine/storage/KVRPage.h"

class TKVRDiskPageManager : public TKVRPageManager {
public:
    TKVRDiskPageManager();
    ~TKVRDiskPageManager() override;

    // Creates FileName (replacing a file nobody uses) with its prefix; with a password the file is
    // encrypted under its cipher id. 10461 when this manager has a file open; 20097 / 20152 while pages of
    // a file closed before are still changed or lent (CreateFile and OpenFile start from an empty cache).
    void CreateFile(const std::string& FileName, const TKVRPassword& Password, std::uint16_t PagesPerExtent,
                    std::uint16_t PageSize);
    // Opens an existing file. ReadOnly, when not requested, becomes whether the file can only be read;
    // an exclusive open clears MultiUser. Password's cipher id becomes the file's. A commit another
    // process left cut short is rolled back first (a read-only open refuses such a file with 37205), and a
    // writable open frees the pages of handles that ended without giving them back. NeedsRepair receives
    // whether the file is marked as holding an interrupted commit or the format is old. 10462 when this
    // manager has a file open; 30445 for a wrong password; the prefix's codes for a file that is not a
    // database; the journal's (37201 - 37206).
    void OpenFile(const std::string& FileName, TKVRPassword& Password, bool& MultiUser, bool Exclusive,
                  bool& NeedsRepair, bool& ReadOnly);
    // Closes the file (a failure to close is swallowed) and drops the cached pages; uncommitted or lent
    // pages stay until they are rolled back or returned (they can no longer be written).
    void CloseFile();
    bool IsOpen() const { return FFile.Opened(); }
    // Whether the file can only be read, or could not be opened to be shared as asked.
    static bool IsFileReadOnly(const std::string& FileName, bool& MultiUser);

    TKVRDatabaseFile& File() { return FFile; }
    TKVRDatabasePrefix& Prefix() { return FPrefix; }
    const TKVRDatabaseFileHeader& GetHeader() const { return FPrefix.Header; }
    TKVRPassword& GetPassword() { return FPassword; }
    // The numbers the pool holds, marked in use and not yet handed out.
    std::size_t ReservedPageCount() const { return FReserved.size(); }
    // The pages this handle marked in use that no commit has made part of the file, ascending.
    const std::vector<std::int32_t>& ClaimedPages() const { return FClaimed; }
    // This handle's owner record in the journal file; -1 when it has none (a read-only open, every
    // record taken, or a file system without byte locks on a shared open).
    std::int32_t OwnerSlot() const { return FOwnerSlot; }
    TKVRRollbackJournal& Journal() { return FJournal; }
    static constexpr std::int32_t MaxReserveRun = 512;

    // Fixed when the file is created or opened: a header read later cannot change it.
    bool IsEncrypted() const { return FPrefix.IsEncrypted(); }
    bool Exclusive() const { return FExclusive; }
    // Whether no other handle can open the file beside this one (an exclusive open that could deny others).
    bool HeldAlone() const { return FFile.HeldAlone(); }
    TKVRDatabaseFreeSpaceManager* FreeSpaceManager() const { return FFreeSpaceManager.get(); }

    void ReadHeader() { FPrefix.ReadHeader(); }
    void WriteHeader() { FPrefix.WriteHeader(); }
    std::int64_t GetPageOffset(std::int32_t PageNo) const { return FPrefix.GetPageOffset(PageNo); }
    bool LockDatabaseTables() { return FPrefix.LockDatabaseTables(); }
    bool UnlockDatabaseTables() { return FPrefix.UnlockDatabaseTables(); }
    bool LockDatabase() { return FPrefix.LockDatabase(); }
    bool UnlockDatabase() { return FPrefix.UnlockDatabase(); }
    std::int32_t DatabaseLockCount() const { return FPrefix.DatabaseLockCount(); }
    std::int32_t GetNextObjectID() { return FPrefix.GetNextObjectID(); }

    // Count bytes at Offset of page PageNo, straight to or from the file (direct-access files). 10476 /
    // 10477 when they would leave the page; file errors 10474 / 10475.
    void ReadPagePart(void* Buffer, std::int32_t PageNo, std::uint16_t Count, std::uint16_t Offset);
    void WritePagePart(const void* Buffer, std::int32_t PageNo, std::uint16_t Count, std::uint16_t Offset);
    bool LockPageByte(std::int32_t PageNo, std::int32_t Offset);
    bool UnlockPageByte(std::int32_t PageNo, std::int32_t Offset);
    bool IsPageByteLocked(std::int32_t PageNo, std::int32_t Offset);
    bool IsPageRegionLocked(std::int32_t PageNo, std::int32_t Offset, std::int32_t Count);

    // Whether PageNo lies inside the file and is no free-space map page: a page a stored reference (a record
    // ID, a BLOB slot) may name at all. A shared file's header is read again for a page past the count this
    // handle knows, since another handle may have grown the file.
    bool IsContentPage(std::int32_t PageNo);
    // The stored version stamp of PageNo (0x7FFFFFFF when it cannot be read), and its overwrite (20198).
    std::int32_t ReadPageStamp(std::int32_t PageNo);
    void WritePageStamp(std::int32_t PageNo, std::int32_t Stamp);

    // Cuts the free pages behind the last used one, and any bytes behind the counted pages, off the file.
    void TruncateFreeTail();
    // Grows the file by Count pages; the header copy counts them (it is not written here). 37200, with
    // nothing changed, when the file would hold more than 2^31 - 1 pages.
    void GrowFile(std::int32_t Count);
    // Cuts Count pages off the end of the file and writes the header.
    void TruncatePages(std::int32_t Count);

    // Before a read of a file other processes write: a commit one of them left cut short by its death is
    // rolled back first (see RollBackJournal), under the database lock, which a commit still running holds
    // until it ends. A journal that holds no commit costs one read of its header. False when the lock
    // cannot be had in time; 37205 on a read-only handle, and the journal's codes (37201, 37203, 37206).
    bool RollBackCutCommit();
    // The header's page count, read under the database lock (20236 when it cannot be had in time).
    std::int32_t GetPageCount() override;
    // Single-user: every cached page is current. Shared: a cached page is current for a session only when
    // the session works on a locked table whose counter it recorded, and the page was found current under
    // that same table and counter (KVRDiskTablePagesCache.h); any other page is compared with the file.
    bool IsPageActual(std::int32_t SessionID, TKVRPage* Page) override;
    void MarkPageActual(std::int32_t SessionID, TKVRPage* Page) override;
    TKVRDiskTablePagesCacheManager& PagesCacheManager() { return FPagesCacheManager; }
    TKVRPage* GetPage(std::int32_t SessionID, std::int32_t PageNo, bool CheckActual, std::uint16_t PageType) override;
    void RemovePage(std::int32_t SessionID, std::int32_t PageNo) override;
    // The commit of one session (see the top of this file). 20213 when the database lock cannot be had. A
    // refused commit (20152, 20086, 20085) changes nothing in the file; a failed one is rolled back, and the
    // session's set is kept whole for a retry or a rollback (see TKVRPageManager::ApplyChanges); a failure
    // after every page was written (State 2, a sync) leaves the set marked as having lost its change
    // (37100): only a rollback is left. When the file cannot be written back, the rollback is done before
    // the next page is read or committed.
    void ApplyChanges(std::int32_t SessionID, bool Flush) override;
    using TKVRPageManager::ApplyChanges;

protected:
    void InternalAddPage(TKVRPage* Page) override;
    void InternalRemovePage(std::int32_t PageNo) override;
    void InternalReturnPage(std::int32_t PageNo) override;
    bool InternalSpillInPlace(TKVRPage* Page) noexcept override;
    void InternalChangesEnded() noexcept override;
    bool InternalReadPage(TKVRPage* Page) override;
    void InternalWritePage(TKVRPage* Page) override;
    std::int32_t InternalReadVersionStamp(std::int32_t PageNo) override;

private:
    friend class TKVRDatabaseFreeSpaceManager;

    bool UndoesFailedCommits() const override { return true; }
    bool IsCipheredPage(const TKVRPage* Page) const;
    // Marks the pool's numbers free again (see the top of this file). A failure leaves them in use, lost
    // until a repair: it never fails the commit, rollback or close it ends.
    void ReleaseReserved() noexcept;
    // Whether another handle, in this process or another, can open the file beside this one.
    bool SharedWithOthers() const { return !HeldAlone(); }
    void CheckOpen(std::int32_t ErrorCode) const;

    // Notes what a journal records of this file to know it again (the password check block, the inode).
    void NoteFileIdentity();
    // ---- the journal (see the top of this file) ----
    // Opens the journal when it is not: for writing when the file is, for reading where it cannot be
    // created; False when a read-only handle finds none.
    bool OpenJournal();
    // Under the database lock taken from none held: opens the journal when needed and rolls back a commit
    // left cut short, when one can be there.
    void DatabaseLocked();
    // Rolls back the commit the journal holds, if it belongs to this file; a journal that does not is made
    // invalid, never applied. 37205 on a read-only handle. The caller holds the database lock.
    void RollBackJournal();
    // Whether the journal's header describes this file as it was before, or after, the commit it saved.
    bool JournalBelongs(const TKVRJournalHeader& Header);
    // A failed commit's rollback not yet done: done now, under the database lock.
    void FinishPendingRollback();
    // Starts the commit's journal and writes it (synced with Flush), with the owner record's new runs.
    void WriteJournal(const TKVRSessionPageSet& Set, bool Flush, const std::vector<TKVRPageRun>& NewRuns);
    // Saves the stored bytes of pages from FJournalPageCount down, not saved yet, in the journal.
    void AddPageImages(std::vector<std::int32_t>& Pages);
    // Saves PageNo before a commit writes it, when the journal lacks it (Added: a page its session added).
    void CoverPage(std::int32_t PageNo, bool Added);
    // ---- the owner record ----
    // Takes an owner record and frees the pages of every record whose handle is gone. Never raises.
    void ClaimOwnerRecord() noexcept;
    // Writes the owner record when Runs differ from what it holds; False when that write failed.
    bool WriteOwnerRecord(const std::vector<TKVRPageRun>& Runs) noexcept;
    // The runs of FClaimed without the pages of Without (ascending).
    std::vector<TKVRPageRun> ClaimedRunsWithout(const std::vector<std::int32_t>& Without) const;

    TKVRDatabaseFile FFile;
    TKVRDatabasePrefix FPrefix;
    std::unique_ptr<TKVRDatabaseFreeSpaceManager> FFreeSpaceManager;
    TKVRPassword FPassword;
    TKVRDiskTablePagesCacheManager FPagesCacheManager;
    bool FExclusive = false;
    TKVRRollbackJournal FJournal;
    bool FJournalActive = false;                // a commit's journal is written: every page write is saved first
    bool FJournalFlush = false;
    bool FJournalChecked = false;               // the journal was looked at since the file was opened
    bool FRollbackPending = false;              // a failed commit is not rolled back yet
    std::int32_t FJournalPageCount = 0;         // the file's pages before the commit: later ones need no image
    std::vector<std::int32_t> FJournaled;       // pages saved in the running commit's journal, ascending
    std::vector<std::int32_t> FCommitWritten;   // pages the running commit wrote
    std::uint32_t FCheckCrc = 0;                // of the stored password check block, for the journal
    std::uint64_t FFileID = 0;
    std::int32_t FOwnerSlot = -1;
    std::vector<std::int32_t> FClaimed;         // see ClaimedPages
    std::vector<TKVRPageRun> FOwnerRuns;        // what the owner record holds
    bool FOwnerRunsKnown = false;
    TKVRMemBlock FCipherBuffer;                // a page is enciphered here, never in the cache
    std::vector<std::int32_t> FReserved;       // the pool, handed out from its back
    bool FReservedUnsorted = false;            // numbers came back: sort, highest first, before handing out
    std::int32_t FReserveRun = 1;              // the length of the next run the pool takes
};
