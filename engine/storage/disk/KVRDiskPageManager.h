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
// Commit. A commit takes the database lock, marks the header State 1, writes the session's pages in
// ascending order, frees the pages it removed, raises CommitCounter and marks State 2 again. A file found
// in State 1 keeps that mark through every later commit until it is repaired, so an interrupted commit is
// never forgotten. A commit with flush makes the pages durable before State 2 is written, and State 2
// durable before it returns.
//
// Allocation. New page numbers come from a pool this manager holds: one pass of the free-space maps
// under the database lock marks a run of pages in use (1, 2, 4, ... up to MaxReserveRun pages as a
// transaction goes on), and AddPage hands them out without touching the file. A number a rollback gives
// back returns to the pool. Another process sees every pooled page as in use, so no page is ever handed
// out twice. When the file is shared, the numbers left in the pool are marked free again at the end of
// every commit and rollback (an undone operation's too), in one pass, and the next run starts at one
// page; a release that cannot have the database lock keeps them for the next one; a file open to this
// handle alone keeps its pool until it is closed, so that a commit per page does not pay an allocation
// pass each. A crash leaves the pool's pages in use until a repair, as it does the pages of an
// unfinished transaction.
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
#include "engine/storage/KVRPage.h"

class TKVRDiskPageManager : public TKVRPageManager {
public:
    TKVRDiskPageManager() : FPrefix(FFile) {}
    ~TKVRDiskPageManager() override;

    // Creates FileName (replacing a file nobody uses) with its prefix; with a password the file is
    // encrypted under its cipher id. 10461 when this manager has a file open; 20097 / 20152 while pages of
    // a file closed before are still changed or lent (CreateFile and OpenFile start from an empty cache).
    void CreateFile(const std::string& FileName, const TKVRPassword& Password, std::uint16_t PagesPerExtent,
                    std::uint16_t PageSize);
    // Opens an existing file. ReadOnly, when not requested, becomes whether the file can only be read;
    // an exclusive open clears MultiUser. Password's cipher id becomes the file's. NeedsRepair receives
    // whether a commit was interrupted or the format is old. 10462 when this manager has a file open;
    // 30445 for a wrong password; the prefix's codes for a file that is not a database.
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
    // refused commit (20152, 20086, 20085) changes nothing in the file; a failed one leaves State 1, and the
    // session's set keeps the pages and removals not yet done, for a retry or a rollback.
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

    bool DefersRemovals() const override { return FInCommit; }
    bool IsCipheredPage(const TKVRPage* Page) const;
    // Marks the pool's numbers free again (see the top of this file). A failure leaves them in use, lost
    // until a repair: it never fails the commit, rollback or close it ends.
    void ReleaseReserved() noexcept;
    // Whether another handle, in this process or another, can open the file beside this one.
    bool SharedWithOthers() const { return !HeldAlone(); }
    // Whether the maps, read from the file, hold PageNo in use; false when they cannot be read.
    bool StillInUse(std::int32_t PageNo) noexcept;
    // Hands the removals of a failed commit from From on back to the session's RemovedPages.
    void ReturnPendingFrees(std::int32_t SessionID, std::size_t From) noexcept;
    void CheckOpen(std::int32_t ErrorCode) const;

    TKVRDatabaseFile FFile;
    TKVRDatabasePrefix FPrefix;
    std::unique_ptr<TKVRDatabaseFreeSpaceManager> FFreeSpaceManager;
    TKVRPassword FPassword;
    TKVRDiskTablePagesCacheManager FPagesCacheManager;
    bool FExclusive = false;
    bool FInCommit = false;                    // removals wait until the commit's pages are written
    std::vector<std::int32_t> FPendingFrees;   // pages a running commit removed
    TKVRMemBlock FCipherBuffer;                // a page is enciphered here, never in the cache
    std::vector<std::int32_t> FReserved;       // the pool, handed out from its back
    bool FReservedUnsorted = false;            // numbers came back: sort, highest first, before handing out
    std::int32_t FReserveRun = 1;              // the length of the next run the pool takes
};
