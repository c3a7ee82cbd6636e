#pragma once
// The page store of one database file, and the free-space maps that decide which page a new page gets.
//
// Free-space maps. Let D be the page data size (PageSize - 40) and E the pages per extent.
//   PFS page k   at page k*8D; one bit per page of k*8D .. (k+1)*8D - 1: page p is bit (p mod 8D) mod 8,
//                least significant first, of data byte (p mod 8D) div 8; set = in use. Page type 3.
//   EAM page j   at page j*4DE, or one higher when that is also a PFS position; two bits per extent of
//                j*4D .. (j+1)*4D - 1: extent x (pages x*E .. (x+1)*E - 1) is pair x mod 4 of data byte
//                (x mod 4D) div 4, lowest pair first: 0 empty, 1 partial, 3 full. Page type 2.
// Map pages are read and written straight to the file outside every session's change set, and are never
// enciphered. With 4096-byte pages and E = 8, pages 0 and 1 are the first PFS and EAM pages.
//
// Pages. Page N lies at the prefix's PagesOffset + N*PageSize; its 40-byte header is the page cache's. In
// an encrypted file the data area of every page but the map pages and the pages of direct-access files is
// stored enciphered with the database's cipher, the header carrying the CRC-32 of the plain data and the
// cipher id used; a page is deciphered with the id in its own header.
//
// Commit. A commit takes the database lock, marks the header State 1, writes the session's pages in
// ascending order, frees the pages it removed, raises CommitCounter and marks State 2 again. A file found
// in State 1 keeps that mark through every later commit until it is repaired, so an interrupted commit is
// never forgotten. A commit with flush makes the pages durable before State 2 is written, and State 2
// durable before it returns.
//
// Not thread-safe: callers hold the lock of the owning database object.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/KVRSecurity.h"
#include "engine/storage/disk/KVRDatabaseFile.h"
#include "engine/storage/disk/KVRDatabasePrefix.h"
#include "engine/storage/KVRPage.h"

class TKVRDiskPageManager;

enum TKVRExtentState : std::uint8_t { esEmpty = 0, esPartial = 1, esFull = 3 };

class TKVRDatabaseFreeSpaceManager {
public:
    // Geometry from the page manager's page data size and the header's PagesPerExtent; the counters from
    // its header copy.
    explicit TKVRDatabaseFreeSpaceManager(TKVRDiskPageManager& PageManager);
    ~TKVRDatabaseFreeSpaceManager();
    TKVRDatabaseFreeSpaceManager(const TKVRDatabaseFreeSpaceManager&) = delete;
    TKVRDatabaseFreeSpaceManager& operator=(const TKVRDatabaseFreeSpaceManager&) = delete;

    // A page number now marked in use, under the database lock (20231 when it cannot be had). A free page
    // anywhere in the file is taken before the file grows.
    std::int32_t AllocatePage();
    // Marks PageNo free, under the database lock (20232), and cuts whole grow steps of free pages off the
    // end of the file. 30427 when it is free already.
    void FreePage(std::int32_t PageNo);
    bool IsMapPage(std::int32_t PageNo) const;
    // 30434 for a map page.
    void CheckNotMapPage(std::int32_t PageNo) const;
    bool IsPageUsed(std::int32_t PageNo);
    std::int32_t GetGrowStep() const;
    void Reload();
    void Save();

    std::int32_t LastUsedPage() const { return FLastUsedPage; }
    std::int32_t TotalPageCount() const { return FTotalPageCount; }
    std::int64_t PagesPerPFS() const { return FPagesPerPFS; }
    std::int64_t PagesPerEAM() const { return FPagesPerEAM; }

    bool SkipRecordPageCheck = false;  // every page passes as a record page (repair)

private:
    class TMapPages;

    // Runs Change on the maps under the database lock (LockedCode when it cannot be had), between Reload
    // and Save; the changed map pages are written in every case. The map pages and counters read are kept
    // for the next call, which takes them without reading when no other handle can have changed the file
    // since: the file is shared with nobody, or the database lock was held without a break. The header is
    // read every time.
    template <typename F>
    void ChangeMaps(std::int32_t LockedCode, F&& Change);
    std::int32_t FindFreePage(TMapPages& Maps);
    std::int32_t SearchEAM(TMapPages& Maps, std::int64_t EAMIndex);
    std::int32_t SearchExtent(TMapPages& Maps, std::int64_t Extent);
    std::int32_t SearchAllPFS(TMapPages& Maps);
    std::int32_t Grow(TMapPages& Maps);
    std::int32_t FindLastUsedPage(TMapPages& Maps);
    void TruncateTail();
    void SetPageState(TMapPages& Maps, std::int32_t PageNo, bool Used);
    void SetPFSBit(TMapPages& Maps, std::int32_t PageNo, bool Used);
    void UpdateExtentState(TMapPages& Maps, std::int32_t PageNo);
    bool IsPageUsed(TMapPages& Maps, std::int32_t PageNo);
    bool PFSBit(TMapPages& Maps, std::int32_t PageNo);  // the page's bit, whatever LastUsedPage says
    std::int64_t EAMPageNo(std::int64_t EAMIndex) const;
    std::int64_t LastPFSIndex() const;
    std::int64_t LastEAMIndex() const;

    TKVRDiskPageManager& FPageManager;
    std::int64_t FPagesPerExtent;  // E
    std::int64_t FPagesPerPFS;     // 8D
    std::int64_t FExtentsPerEAM;   // 4D
    std::int64_t FPagesPerEAM;     // 4DE
    std::int32_t FLastUsedPage;
    std::int32_t FTotalPageCount;
    std::unique_ptr<TMapPages> FMaps;  // as the file holds them, at FMapsEpoch of the database lock
    std::uint64_t FMapsEpoch = 0;
    std::uint64_t FMapsGeneration = 0;  // of the file's descriptor the maps were read through
    bool FDropMaps = false;  // the file's tail was cut: cached map pages may lie beyond it
};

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
    bool IsEncrypted() const { return FPrefix.Header.Encrypted != 0; }
    bool Exclusive() const { return FExclusive; }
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

    // The stored version stamp of PageNo (0x7FFFFFFF when it cannot be read), and its overwrite (20198).
    std::int32_t ReadPageStamp(std::int32_t PageNo);
    void WritePageStamp(std::int32_t PageNo, std::int32_t Stamp);

    // Cuts the free pages behind the last used one, and any bytes behind the counted pages, off the file.
    void TruncateFreeTail();
    // Grows the file by Count pages; the header copy counts them (it is not written here).
    void GrowFile(std::int32_t Count);
    // Cuts Count pages off the end of the file and writes the header.
    void TruncatePages(std::int32_t Count);

    // The header's page count, read under the database lock (20236 when it cannot be had in time).
    std::int32_t GetPageCount() override;
    bool IsPageActual(std::int32_t SessionID, TKVRPage* Page) override;
    TKVRPage* GetPage(std::int32_t SessionID, std::int32_t PageNo, bool CheckActual, std::uint16_t PageType) override;
    void RemovePage(std::int32_t SessionID, std::int32_t PageNo) override;
    // The commit of one session (see the top of this file). 20213 when the database lock cannot be had. A
    // refused commit (20152, 20086, 20085) changes nothing in the file; a failed one leaves State 1, and the
    // session's set keeps the pages and removals not yet done, for a retry or a rollback.
    void ApplyChanges(std::int32_t SessionID) override { ApplyChanges(SessionID, false); }
    void ApplyChanges(std::int32_t SessionID, bool Flush);

protected:
    void InternalAddPage(TKVRPage* Page) override;
    void InternalRemovePage(std::int32_t PageNo) override;
    bool InternalReadPage(TKVRPage* Page) override;
    void InternalWritePage(TKVRPage* Page) override;
    std::int32_t InternalReadVersionStamp(std::int32_t PageNo) override;

private:
    friend class TKVRDatabaseFreeSpaceManager;

    bool IsCipheredPage(const TKVRPage* Page) const;
    // Hands the removals of a failed commit from From on back to the session's RemovedPages.
    void ReturnPendingFrees(std::int32_t SessionID, std::size_t From) noexcept;
    void CheckOpen(std::int32_t ErrorCode) const;

    TKVRDatabaseFile FFile;
    TKVRDatabasePrefix FPrefix;
    std::unique_ptr<TKVRDatabaseFreeSpaceManager> FFreeSpaceManager;
    TKVRPassword FPassword;
    bool FExclusive = false;
    bool FInCommit = false;                    // removals wait until the commit's pages are written
    std::vector<std::int32_t> FPendingFrees;   // pages a running commit removed
    TKVRMemBlock FCipherBuffer;                // a page is enciphered here, never in the cache
};
