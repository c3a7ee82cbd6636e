#pragma once
// The free-space maps of a database file: which pages are in use, and which extents have room.
//
// Let D be the page data size (PageSize - 40) and E the pages per extent.
//   PFS page k   at page k*8D; one bit per page of k*8D .. (k+1)*8D - 1: page p is bit (p mod 8D) mod 8,
//                least significant first, of data byte (p mod 8D) div 8; set = in use. Page type 3.
//   EAM page j   at page j*4DE, or one higher when that is also a PFS position; two bits per extent of
//                j*4D .. (j+1)*4D - 1: extent x (pages x*E .. (x+1)*E - 1) is pair x mod 4 of data byte
//                (x mod 4D) div 4, lowest pair first: 0 empty, 1 partial, 3 full. Page type 2.
// Map pages are read and written straight to the file outside every session's change set, and are never
// enciphered. With 4096-byte pages and E = 8, pages 0 and 1 are the first PFS and EAM pages.
//
// Invariant: bits at or past the header's TotalPageCount are free, whatever they hold (an allocation cut
// short before its header was written, or a cut tail, leaves bits set there). Every reader takes them as
// free; a growth clears the PFS bits of the pages it adds, sets those of its map pages, and recounts the
// extents it covers. Map pages are written before the header counts their pages, and no growth takes the
// file past 2^31 - 1 pages (37300).
//
// Not thread-safe: callers hold the lock of the owning database object.

#include <cstdint>
#include <memory>
#include <vector>

class TKVRDiskPageManager;
class TKVRPage;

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
    // anywhere in the file is taken before the file grows; 37300, with nothing written, when the growth
    // would pass 2^31 - 1 pages.
    std::int32_t AllocatePage();
    // Up to Count pages marked in use in one pass under the database lock, appended to Pages in the order
    // taken; fewer only when the file cannot grow past the largest page count and at least one was taken.
    // Any other failure raises as AllocatePage does, and the pages of the pass are not handed out.
    void AllocatePages(std::int32_t Count, std::vector<std::int32_t>& Pages);
    // Marks PageNo free, under the database lock (20232), and cuts whole grow steps of free pages off the
    // end of the file. 30427 when it is free already.
    void FreePage(std::int32_t PageNo);
    // FreePage for Count pages in one pass under the database lock.
    void FreePages(const std::int32_t* Pages, std::size_t Count);
    // FreePages for the pages of Pages that are in use, counted and no map page; the others are passed over.
    void FreePagesInUse(const std::vector<std::int32_t>& Pages);
    // The map pages a change of PageNo's state writes (its PFS page and the EAM page of its extent).
    void MapPagesOf(std::int32_t PageNo, std::vector<std::int32_t>& Out) const;
    // While set, a release leaves the free tail of the file for CutTail (a commit cuts nothing before it is
    // durable); TailCutPending says whether one left it.
    bool DeferTailCut = false;
    bool TailCutPending() const { return FTailCutPending; }
    // Cuts the free tail a release left, under the database lock (20232).
    void CutTail();
    // The map pages kept from the last call are read again at the next one: the file was changed around
    // this manager.
    void ForgetMaps();
    bool IsMapPage(std::int64_t PageNo) const;
    // 30434 for a map page.
    void CheckNotMapPage(std::int32_t PageNo) const;
    // False for a page at or past the page count.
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
    void ClearPFSBits(TMapPages& Maps, std::int64_t First, std::int64_t End);  // pages First .. End - 1
    // The states of the extents holding pages First .. End - 1, from the PFS bits of the counted pages.
    void RecountExtents(TMapPages& Maps, std::int64_t First, std::int64_t End);
    std::int32_t FindLastUsedPage(TMapPages& Maps);
    void TruncateTail();
    void SetPageState(TMapPages& Maps, std::int32_t PageNo, bool Used);
    void SetPFSBit(TMapPages& Maps, std::int32_t PageNo, bool Used);
    void UpdateExtentState(TMapPages& Maps, std::int32_t PageNo);
    std::uint8_t ExtentState(const TKVRPage* EAM, std::int64_t Extent) const;
    void SetExtentState(TKVRPage* EAM, std::int64_t Extent, std::uint8_t State);  // marks EAM dirty on a change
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
    bool FTailCutPending = false;
};
