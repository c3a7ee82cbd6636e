#pragma once
// Page-number maps: the two small B-trees every disk table keeps over its own pages. The record map
// (TKVRBTreeRecordPageIndex) gives each record page the number of records stored in it, the BLOB map
// (TKVRBTreeBlobPageIndex) each shared BLOB page the number of bytes used in it. The table's record and
// BLOB managers use them to find a page with room, to number records in page order and to drop pages that
// became empty; the table's metadata keeps their root page numbers.
//
// A map is a B-tree of ptTableIndex pages in the format drawn in KVRBTreeKeys.h, keyed by TKVRPageKeyRef.
// Its entries, little-endian, after the 18-byte B-tree page header:
//   leaf entry, 6 bytes                    node entry, 8 bytes
//   offset size  field                     offset size  field
//      0    4    PageNo  i32, the key         0    4    PageNo     i32, first key of the child's subtree
//      4    2    Count   u16                  4    4    ChildPage  i32
// Keys are ordered signed and unique in a map: a page is in the map exactly once, with its count (records,
// or bytes used).
//
// What the maps guarantee:
//   - a count never wraps: an addition that would take it past 65535 is refused with 37601, a subtraction
//     that would take it below 0 with 37600, before anything changes. A subtraction that brings a count to
//     0 takes the page out of the map; an addition to a page not yet in the map stores what it is given,
//     even 0 or a count that already fails CanAdd.
//   - FindPageWithRoom looks at the last leaf (from its end) and then at the first leaf (from its start),
//     and nowhere else: a page with room in a middle leaf is not found. This is the known growth
//     behaviour of the tables: once a map spans more than two leaves, room freed in its middle pages is
//     used again only when those pages come to lie in the first or last leaf, and the table grows a new
//     page meanwhile. It keeps the search to two leaf reads whatever the table's size.
//   - the walks (Next, Prior, FindPageByRecNo, GetRecNo, CheckRecordCount) pass over leaves without
//     entries, which an older tree may hold, and never answer with a key from outside a page's entries;
//     counts are summed in 64 bits.
//   - on a map without a tree (RootPageNo -1) an operation raises the code of the step it starts with:
//     First 20115, Last 20116, FindExact 20117, AddValue 20118, SubtractValue 20110.
//
// A map takes no lock: its callers hold the database lock. Every operation lends pages for SessionID and
// gives each back before it returns, also when it fails; a failed operation leaves its changes in the
// session's change set for the caller's rollback (TKVRPageOperation). Refusals come before any change.

#include <cstdint>
#include <functional>

#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/KVRBTree.h"
#include "engine/storage/KVRBTreeKeys.h"
#include "engine/storage/KVRPage.h"

class TKVRStream;

class TKVRBTreePageIndex {
public:
    // The largest count an entry holds.
    static constexpr std::int32_t MaxCount = 65535;

    // A map without a tree over PageManager, which outlives it.
    explicit TKVRBTreePageIndex(TKVRPageManager& PageManager) : FPageManager(PageManager) {}
    virtual ~TKVRBTreePageIndex() = default;
    TKVRBTreePageIndex(const TKVRBTreePageIndex&) = delete;
    TKVRBTreePageIndex& operator=(const TKVRBTreePageIndex&) = delete;

    // The root page of the tree, -1 while there is none.
    std::int32_t RootPageNo() const { return FRootPageNo; }
    TKVRPageManager& PageManager() const { return FPageManager; }
    TKVRPageKeyRef& KeyRef() { return FKeyRef; }

    // Whether a page whose count is Value may take Delta more.
    virtual bool CanAdd(std::int32_t Value, std::int32_t Delta) const = 0;

    // ---- the tree ----
    // A new empty tree: its root, a new page, becomes RootPageNo. 37603 when the map has a tree already
    // (its pages would be lost).
    void CreateRoot(std::int32_t SessionID);
    // Removes every page of the tree, the root included; RootPageNo becomes -1. Nothing without a tree.
    void Drop(std::int32_t SessionID);
    // Removes every page but the root, which becomes an empty root leaf. 37602 without a tree.
    void Empty(std::int32_t SessionID);
    // Attaches the existing tree whose root is PageNo (-1: none).
    void SetRootPageNo(std::int32_t PageNo) { FRootPageNo = PageNo; }
    // The root page number as an i32 (little-endian) in a table's metadata stream; ErrorCode for a short
    // transfer.
    void LoadRootFromStream(TKVRStream& Stream, std::int32_t ErrorCode);
    void SaveRootToStream(TKVRStream& Stream, std::int32_t ErrorCode) const;

    // ---- positions ----
    // Path (cleared first) to the first or last entry; False for an empty map. 20115 / 20116 without a tree.
    bool First(std::int32_t SessionID, TKVRKeyPath& Path);
    bool Last(std::int32_t SessionID, TKVRKeyPath& Path);
    // Path to the next or previous entry; False, Path unchanged, at the end. 20099 / 20101 for a path
    // without levels, 20100 / 20102 when a page Path leaves has no neighbour.
    bool Next(std::int32_t SessionID, TKVRKeyPath& Path);
    bool Prior(std::int32_t SessionID, TKVRKeyPath& Path);
    // Path (cleared first) to the entry of PageNo; False when the page is not in the map. 20117 without a tree.
    bool FindExact(std::int32_t SessionID, std::int32_t PageNo, TKVRKeyPath& Path);
    // The page number and count of the entry at Path's deepest level; SetValue stores a count. 20103,
    // 20107, 20108 "Index error: invalid position" for a path without levels, or whose deepest level is
    // not an entry of a leaf.
    std::int32_t GetKey(std::int32_t SessionID, const TKVRKeyPath& Path);
    std::uint16_t GetValue(std::int32_t SessionID, const TKVRKeyPath& Path);
    void SetValue(std::int32_t SessionID, const TKVRKeyPath& Path, std::uint16_t Value);

    // ---- counts ----
    // A page whose count passes CanAdd(count, Delta), from the last leaf backward, then from the first leaf
    // forward (see above); False when neither has one. 20116 without a tree.
    bool FindPageWithRoom(std::int32_t SessionID, std::int32_t Delta, std::int32_t& PageNo);
    // Adds Delta to PageNo's count; a page not in the map enters it with Delta. 20118 without a tree,
    // 20106 "Cannot add data item to page. Page is full" when the count fails CanAdd, 37601 (37600) when the
    // sum would pass 65535 (fall below 0).
    void AddValue(std::int32_t SessionID, std::int32_t Delta, std::int32_t PageNo);
    // NewValue < 0: lowers PageNo's count by Delta; otherwise sets it to NewValue. A count that becomes 0
    // takes the page out of the map. 20110 without a tree, 20111 when the page is not in the map, 20112
    // when lowering a stored 0, 37600 when Delta exceeds the count, 37601 for a count past 65535, 37604
    // when the tree cannot delete the entry it found (a damaged tree).
    void SubtractValue(std::int32_t SessionID, std::int32_t Delta, std::int32_t NewValue, std::int32_t PageNo);

protected:
    // Calls Visit with every entry in page-number order until it answers True; answers whether it did.
    // 20115 without a tree.
    bool Walk(std::int32_t SessionID, const std::function<bool(std::int32_t PageNo, std::uint16_t Count)>& Visit);
    // The count of PageNo, False when the page is not in the map (Path then leads to its entry).
    bool FindCount(std::int32_t SessionID, std::int32_t PageNo, TKVRKeyPath& Path, std::uint16_t& Count);

private:
    // The root, lent; RootPageNo must not be -1.
    TKVRBTreePage Root(std::int32_t SessionID);
    // Step(root) with Path cleared, answering what Step answers; ErrorCode without a tree.
    template <typename TStep>
    bool FromRoot(std::int32_t SessionID, TKVRKeyPath& Path, std::int32_t ErrorCode, TStep Step);
    // The leaf Path's deepest level lies on, lent; ErrorCode when that level is not one of its entries.
    TKVRBTreePage LeafAt(std::int32_t SessionID, const TKVRKeyPath& Path, std::int32_t ErrorCode);
    void RequireTree(std::int32_t ErrorCode, const char* Text) const;
    // Value + Delta, refused with 37600 / 37601 outside 0 .. MaxCount.
    static std::uint16_t CheckedCount(std::int32_t PageNo, std::int64_t Count);

    TKVRPageManager& FPageManager;
    TKVRPageKeyRef FKeyRef;
    std::int32_t FRootPageNo = -1;
};

// The record map: record page -> records stored in it.
class TKVRBTreeRecordPageIndex final : public TKVRBTreePageIndex {
public:
    using TKVRBTreePageIndex::TKVRBTreePageIndex;

    // The record slots of one record page; the owner sets it after construction.
    std::int32_t RecordsPerPage = 0;

    // A page that is not full yet (Delta is not looked at).
    bool CanAdd(std::int32_t Value, std::int32_t) const override { return Value < RecordsPerPage; }

    // FindPageWithRoom with Delta 1.
    bool FindPageWithFreeSlot(std::int32_t SessionID, std::int32_t& PageNo);
    // AddValue(Count, PageNo).
    void IncRecordCount(std::int32_t SessionID, std::int32_t PageNo, std::int32_t Count);
    // NewCount -1 lowers the count by one; 0 or more sets it (SubtractValue with Delta 1).
    void DecRecordCount(std::int32_t SessionID, std::int32_t PageNo, std::int32_t NewCount);
    // The first or last page of the map; False when it is empty. 20115 / 20116 without a tree.
    bool FirstPage(std::int32_t SessionID, std::int32_t& PageNo);
    bool LastPage(std::int32_t SessionID, std::int32_t& PageNo);
    // The page after (before) PageNo; False when there is none. 20104 / 20105 "Invalid page number" when
    // PageNo is not in the map, 20117 without a tree.
    bool NextPage(std::int32_t SessionID, std::int32_t PageNo, std::int32_t& NeighbourPageNo);
    bool PriorPage(std::int32_t SessionID, std::int32_t PageNo, std::int32_t& NeighbourPageNo);
    // The page after (Forward) or before PageNo; False when there is none. PageNo need not be in the map
    // (a page its table just emptied): then the nearest page on that side.
    bool NeighbourPage(std::int32_t SessionID, std::int32_t PageNo, bool Forward, std::int32_t& NeighbourPageNo);
    // The page of record RecNo (0-based, in page-number order) and its Position among the page's records.
    // 20113 "Cannot set RecNo greater than RecordCount" when RecNo is not below the sum of the counts (or
    // is negative).
    void FindPageByRecNo(std::int32_t SessionID, std::int32_t& PageNo, std::int32_t& Position, std::int64_t RecNo);
    // The 0-based number of record Position of PageNo: the counts of the pages before it plus Position.
    // 20114 "Invalid page number" when PageNo is not in the map.
    void GetRecNo(std::int32_t SessionID, std::int32_t PageNo, std::int64_t& RecNo, std::int32_t Position);
    // Raises 20292 "Invalid table RecordPageIndex or MostUpdated. RecordPageIndex.RecordCount=%d,
    // MostUpdated.RecordCount=%d" (the sum of the counts, Expected) unless they are equal.
    void CheckRecordCount(std::int32_t SessionID, std::int64_t Expected);
};

// The BLOB map: shared BLOB page -> bytes used in it.
class TKVRBTreeBlobPageIndex final : public TKVRBTreePageIndex {
public:
    using TKVRBTreePageIndex::TKVRBTreePageIndex;

    // Room for Delta more bytes: the sum stays below the page's data size less 2.
    bool CanAdd(std::int32_t Value, std::int32_t Delta) const override {
        return std::int64_t(Value) + Delta < std::int64_t(PageManager().PageDataSize()) - 2;
    }

    // FindPageWithRoom with Delta Size.
    bool FindPageWithFreeSpace(std::int32_t SessionID, std::int32_t Size, std::int32_t& PageNo);
    // AddValue(Size, PageNo).
    void AddUsedSpace(std::int32_t SessionID, std::int32_t Size, std::int32_t PageNo);
    // SubtractValue(Size, -1, PageNo): a page whose bytes are all freed leaves the map.
    void FreeUsedSpace(std::int32_t SessionID, std::int32_t Size, std::int32_t PageNo);
    // The bytes used in PageNo, -1 when the page is not in the map. 20117 without a tree.
    std::int32_t GetUsedSpace(std::int32_t SessionID, std::int32_t PageNo);
};
