/*
 * Keeps a B-tree that maps page numbers to 16-bit counts, and two subclasses that use those counts
 * as records per page or bytes used per page. FRootPageNo is the state all methods share: -1 means
 * no tree, so CreateRoot, SetRootPageNo or LoadRootFromStream must run before any position or
 * count operation. Searches and inserts start at the root through FromRoot or Root, and reads of a
 * single entry go through LeafAt, which checks the path's deepest level. Every lent page is handed
 * back with PutPage on the normal return path. AddValue and SubtractValue search with FindCount,
 * check the new count with CheckedCount, and then either overwrite the entry in place or insert or
 * delete it through the root.
 */
#include "engine/storage/KVRBTreePageIndex.h"

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRStream.h"

namespace {

const char* const InvalidPosition = "Index error: invalid position";
const char* const InvalidIndexPageNo = "Index error: invalid page number";
const char* const InvalidPageNo = "Invalid page number";

// A stored key and a stored count.
struct TEntryBytes {
    // Count defaults to 0 because a key built only for searching never has its value read:
    // FindExact passes just Key to Find.
    explicit TEntryBytes(std::int32_t PageNo, std::uint16_t Count = 0) {
        TKVRPageKeyRef::MakeKey(PageNo, Key);
        StoreLE16(Value, Count);
    }
    std::uint8_t Key[4];
    std::uint8_t Value[2];
};

// PageNo := the page number at Path when a step that led there answered Moved; answers Moved.
bool KeyWhen(TKVRBTreePageIndex& Map, std::int32_t SessionID, bool Moved, const TKVRKeyPath& Path,
             std::int32_t& PageNo) {
    // PageNo is written only on success, so a caller's variable keeps its old value when the move
    // fails.
    if (Moved) PageNo = Map.GetKey(SessionID, Path);
    return Moved;
}

}  // namespace

// ---- TKVRBTreePageIndex: the tree --------------------------------------------------------------------------

void TKVRBTreePageIndex::RequireTree(std::int32_t ErrorCode, const char* Text) const {
    // Every operation that starts at the root calls this first, so Root is never asked for page
    // -1.
    if (FRootPageNo == -1) throw EKVRException(ErrorCode, Text);
}

TKVRBTreePage TKVRBTreePageIndex::Root(std::int32_t SessionID) {
    // The returned page is lent, so the caller must give it back with PutPage.
    return TKVRBTreePage::GetPage(FPageManager, FKeyRef, SessionID, FRootPageNo);
}

void TKVRBTreePageIndex::LoadRootFromStream(TKVRStream& Stream, std::int32_t ErrorCode) {
    std::uint8_t Root[4];
    ReadBufferFromStream(Root, sizeof Root, Stream, ErrorCode);
    // The four bytes are read as an unsigned little-endian value and cast back, so the bytes FF FF
    // FF FF written for -1 load again as -1.
    FRootPageNo = static_cast<std::int32_t>(LoadLE32(Root));
}

void TKVRBTreePageIndex::SaveRootToStream(TKVRStream& Stream, std::int32_t ErrorCode) const {
    std::uint8_t Root[4];
    StoreLE32(Root, static_cast<std::uint32_t>(FRootPageNo));
    WriteBufferToStream(Root, sizeof Root, Stream, ErrorCode);
}

void TKVRBTreePageIndex::CreateRoot(std::int32_t SessionID) {
    // Building a second root would orphan the pages of the existing tree, so the call is refused
    // while FRootPageNo is set.
    if (FRootPageNo != -1)
        throw EKVRException::Fmt(errPageMapTreeExists, "Index error: the page map has a tree already. RootPageNo=%d",
                                 {FRootPageNo});
    TKVRBTreePage Page = TKVRBTreePage::NewPage(FPageManager, FKeyRef, SessionID);
    Page.InitRoot();
    // The number is read before PutPage, and FRootPageNo is set only afterwards, so a failure in
    // NewPage or InitRoot leaves the map without a tree.
    const std::int32_t PageNo = Page.GetPageNo();
    Page.PutPage();
    FRootPageNo = PageNo;
}

void TKVRBTreePageIndex::Drop(std::int32_t SessionID) {
    if (FRootPageNo == -1) return;
    TKVRBTreePage Page = Root(SessionID);
    // False also frees the root, unlike Empty, which passes true; the freed root is still handed
    // back before FRootPageNo is reset.
    Page.FreePages(SessionID, false);
    Page.PutPage();
    FRootPageNo = -1;
}

void TKVRBTreePageIndex::Empty(std::int32_t SessionID) {
    RequireTree(errPageMapEmptyNoTree, "Index error: the page map has no tree to empty");
    TKVRBTreePage Page = Root(SessionID);
    Page.FreePages(SessionID, true);
    Page.PutPage();
}

// ---- TKVRBTreePageIndex: positions -------------------------------------------------------------------------

template <typename TStep>
bool TKVRBTreePageIndex::FromRoot(std::int32_t SessionID, TKVRKeyPath& Path, std::int32_t ErrorCode, TStep Step) {
    RequireTree(ErrorCode, InvalidIndexPageNo);
    // The step builds the path downward from the root, so levels left from an earlier search must
    // not remain.
    Path.Clear();
    TKVRBTreePage Page = Root(SessionID);
    const bool Found = Step(Page);
    Page.PutPage();
    return Found;
}

bool TKVRBTreePageIndex::First(std::int32_t SessionID, TKVRKeyPath& Path) {
    return FromRoot(SessionID, Path, errPageMapFirstNoTree, [&](TKVRBTreePage& Root) { return Root.First(SessionID, Path); });
}

bool TKVRBTreePageIndex::Last(std::int32_t SessionID, TKVRKeyPath& Path) {
    return FromRoot(SessionID, Path, errPageMapLastNoTree, [&](TKVRBTreePage& Root) { return Root.Last(SessionID, Path); });
}

bool TKVRBTreePageIndex::Next(std::int32_t SessionID, TKVRKeyPath& Path) {
    // No tree check is made here: MovePath works only from the pages Path names, so its errors
    // concern the path rather than the root.
    return TKVRBTreePage::MovePath(FPageManager, FKeyRef, SessionID, Path, true, errPageMapNextNoPosition,
                                   errPageMapNextNoLink);
}

bool TKVRBTreePageIndex::Prior(std::int32_t SessionID, TKVRKeyPath& Path) {
    return TKVRBTreePage::MovePath(FPageManager, FKeyRef, SessionID, Path, false, errPageMapPriorNoPosition,
                                   errPageMapPriorNoLink);
}

bool TKVRBTreePageIndex::FindExact(std::int32_t SessionID, std::int32_t PageNo, TKVRKeyPath& Path) {
    // Only Entry.Key takes part in the soEqual search; the count of 0 is never compared.
    const TEntryBytes Entry(PageNo);
    return FromRoot(SessionID, Path, errPageMapFindNoTree,
                    [&](TKVRBTreePage& Root) { return Root.Find(SessionID, true, Path, soEqual, Entry.Key); });
}

TKVRBTreePage TKVRBTreePageIndex::LeafAt(std::int32_t SessionID, const TKVRKeyPath& Path, std::int32_t ErrorCode) {
    // This check must come before Levels[Count - 1], which would index -1 on an empty path.
    if (Path.Count == 0) throw EKVRException(ErrorCode, InvalidPosition);
    const TKVRKeyPathLevel& Level = Path.Levels[Path.Count - 1];
    TKVRBTreePage Page = TKVRBTreePage::GetPage(FPageManager, FKeyRef, SessionID, Level.PageNo);
    // A path from another state of the tree may point past a page's entries, or at a node.
    if (!Page.IsLeaf() || Level.EntryNo < 0 || Level.EntryNo >= Page.GetEntryCount())
        throw EKVRException(ErrorCode, InvalidPosition);
    return Page;
}

std::int32_t TKVRBTreePageIndex::GetKey(std::int32_t SessionID, const TKVRKeyPath& Path) {
    TKVRBTreePage Page = LeafAt(SessionID, Path, errPageMapKeyNoPosition);
    // The page number is decoded while the page is still lent, because the entry pointer points
    // into that page.
    const std::int32_t PageNo = TKVRPageKeyRef::PageNoOf(Page.GetEntryPtr(Path.Levels[Path.Count - 1].EntryNo));
    Page.PutPage();
    return PageNo;
}

std::uint16_t TKVRBTreePageIndex::GetValue(std::int32_t SessionID, const TKVRKeyPath& Path) {
    TKVRBTreePage Page = LeafAt(SessionID, Path, errPageMapValueNoPosition);
    const std::uint16_t Value = LoadLE16(Page.GetValuePtr(Path.Levels[Path.Count - 1].EntryNo));
    Page.PutPage();
    return Value;
}

void TKVRBTreePageIndex::SetValue(std::int32_t SessionID, const TKVRKeyPath& Path, std::uint16_t Value) {
    TKVRBTreePage Page = LeafAt(SessionID, Path, errPageMapSetValueNoPosition);
    std::uint8_t Bytes[2];
    StoreLE16(Bytes, Value);
    Page.SetValue(Path.Levels[Path.Count - 1].EntryNo, Bytes);
    Page.PutPage();
}

bool TKVRBTreePageIndex::Walk(std::int32_t SessionID,
                              const std::function<bool(std::int32_t PageNo, std::uint16_t Count)>& Visit) {
    TKVRKeyPath Path;
    if (!First(SessionID, Path)) return false;
    // Each leaf is read once: the path then jumps to its last entry, from which Next crosses to the next leaf.
    TKVRKeyPathLevel& Leaf = Path.Levels[Path.Count - 1];
    do {
        TKVRBTreePage Page = TKVRBTreePage::GetPage(FPageManager, FKeyRef, SessionID, Leaf.PageNo);
        const std::int32_t N = Page.GetEntryCount();
        bool Stopped = false;
        // The first leaf starts at the entry First chose; each later leaf starts where Next left
        // the path.
        for (std::int32_t I = Leaf.EntryNo; I < N && !Stopped; ++I)
            Stopped = Visit(TKVRPageKeyRef::PageNoOf(Page.GetEntryPtr(I)), LoadLE16(Page.GetValuePtr(I)));
        Page.PutPage();
        if (Stopped) return true;
        // Moving to the last entry makes the following Next leave this leaf instead of stepping
        // through entries already visited. A leaf with no entries gives EntryNo -1 and runs no
        // visits.
        Leaf.EntryNo = N - 1;
        Leaf.EntryCount = N;
    } while (Next(SessionID, Path));
    return false;
}

// ---- TKVRBTreePageIndex: counts ----------------------------------------------------------------------------

bool TKVRBTreePageIndex::FindCount(std::int32_t SessionID, std::int32_t PageNo, TKVRKeyPath& Path,
                                   std::uint16_t& Count) {
    if (!FindExact(SessionID, PageNo, Path)) return false;
    Count = GetValue(SessionID, Path);
    return true;
}

// Counts arrive as 64-bit values so that a sum or difference is range-checked before narrowing.
// For example, 65535 + 1 gives 65536 and is refused with 37601, and 3 - 5 gives -2 and is refused
// with 37600.
std::uint16_t TKVRBTreePageIndex::CheckedCount(std::int32_t PageNo, std::int64_t Count) {
    if (Count < 0)
        throw EKVRException::Fmt(errPageMapCountUnderflow, "Index error: page count underflow. PageNo=%d, Count=%d",
                                 {PageNo, Count});
    if (Count > MaxCount)
        throw EKVRException::Fmt(errPageMapCountOverflow, "Index error: page count overflow. PageNo=%d, Count=%d",
                                 {PageNo, Count});
    return std::uint16_t(Count);
}

bool TKVRBTreePageIndex::FindPageWithRoom(std::int32_t SessionID, std::int32_t Delta, std::int32_t& PageNo) {
    TKVRKeyPath Path;
    if (!Last(SessionID, Path)) return false;
    // The last leaf from its end, then the first leaf from its start; a single leaf is looked at once.
    std::int32_t LastLeafNo = -1;
    for (const bool Forward : {false, true}) {
        // In a tree with one leaf, First reaches the page already scanned backward, so the search
        // ends without reading it again.
        if (Forward && (!First(SessionID, Path) || Path.Levels[Path.Count - 1].PageNo == LastLeafNo)) return false;
        const TKVRKeyPathLevel& Leaf = Path.Levels[Path.Count - 1];
        LastLeafNo = Leaf.PageNo;
        TKVRBTreePage Page = TKVRBTreePage::GetPage(FPageManager, FKeyRef, SessionID, Leaf.PageNo);
        const std::int32_t N = Page.GetEntryCount();
        std::int32_t Found = -1;
        for (std::int32_t Done = 0; Done < N && Found < 0; ++Done) {
            const std::int32_t I = Forward ? Done : N - 1 - Done;
            if (CanAdd(LoadLE16(Page.GetValuePtr(I)), Delta)) Found = I;
        }
        // The key is decoded before PutPage, because the entry pointer is valid only while the
        // page is lent.
        if (Found >= 0) PageNo = TKVRPageKeyRef::PageNoOf(Page.GetEntryPtr(Found));
        Page.PutPage();
        if (Found >= 0) return true;
    }
    return false;
}

void TKVRBTreePageIndex::AddValue(std::int32_t SessionID, std::int32_t Delta, std::int32_t PageNo) {
    RequireTree(errPageMapAddNoTree, InvalidIndexPageNo);
    TKVRKeyPath Path;
    std::uint16_t Count = 0;
    // A page not yet in the map enters it with CheckedCount(Delta), so a negative Delta is refused
    // here, while 0 is stored as given.
    if (!FindCount(SessionID, PageNo, Path, Count)) {
        const TEntryBytes Entry(PageNo, CheckedCount(PageNo, Delta));
        // Insert builds its path from the root, so the path left by the failed search is cleared.
        Path.Clear();
        TKVRBTreePage Page = Root(SessionID);
        Page.Insert(SessionID, Entry.Key, Path, Entry.Value);
        Page.PutPage();
        return;
    }
    // The CanAdd check comes before CheckedCount, so a full page raises 20106 even when the sum
    // would still fit in 16 bits.
    if (!CanAdd(Count, Delta))
        throw EKVRException(errPageMapPageFull, "Cannot add data item to page. Page is full");
    SetValue(SessionID, Path, CheckedCount(PageNo, std::int64_t(Count) + Delta));
}

void TKVRBTreePageIndex::SubtractValue(std::int32_t SessionID, std::int32_t Delta, std::int32_t NewValue,
                                       std::int32_t PageNo) {
    RequireTree(errPageMapSubtractNoTree, InvalidPageNo);
    TKVRKeyPath Path;
    std::uint16_t Count = 0;
    if (!FindCount(SessionID, PageNo, Path, Count)) throw EKVRException(errPageMapSubtractMissing, InvalidPageNo);
    std::uint16_t Value;
    if (NewValue < 0) {
        // Lowering a stored 0 is refused here; for a count above 0, CheckedCount catches a Delta
        // larger than the count.
        if (Count == 0) throw EKVRException(errPageMapSubtractEmpty, "Index error: page is empty");
        Value = CheckedCount(PageNo, std::int64_t(Count) - Delta);
    } else {
        // An explicit NewValue replaces the count without regard to the stored one, so NewValue 0
        // removes the page whatever its count was.
        Value = CheckedCount(PageNo, NewValue);
    }
    if (Value != 0) {
        SetValue(SessionID, Path, Value);
        return;
    }
    // A count that reaches 0 is not stored. Instead, the entry is deleted from the root, passing
    // its key together with the count still stored in it.
    const TEntryBytes Entry(PageNo, Count);
    Path.Clear();
    TKVRBTreePage Page = Root(SessionID);
    const bool Deleted = Page.Delete(SessionID, Entry.Key, Path, Entry.Value);
    Page.PutPage();
    if (!Deleted)
        throw EKVRException::Fmt(errPageMapDeleteFailed, "Index error: cannot delete the entry of page %d", {PageNo});
}

// ---- TKVRBTreeRecordPageIndex ------------------------------------------------------------------------------

bool TKVRBTreeRecordPageIndex::FindPageWithFreeSlot(std::int32_t SessionID, std::int32_t& PageNo) {
    return FindPageWithRoom(SessionID, 1, PageNo);
}

void TKVRBTreeRecordPageIndex::IncRecordCount(std::int32_t SessionID, std::int32_t PageNo, std::int32_t Count) {
    // The argument order differs from AddValue, which takes Delta before PageNo.
    AddValue(SessionID, Count, PageNo);
}

void TKVRBTreeRecordPageIndex::DecRecordCount(std::int32_t SessionID, std::int32_t PageNo, std::int32_t NewCount) {
    // A Delta of 1 matters only when NewCount is negative; NewCount -1 lowers the count by exactly
    // one record.
    SubtractValue(SessionID, 1, NewCount, PageNo);
}

bool TKVRBTreeRecordPageIndex::FirstPage(std::int32_t SessionID, std::int32_t& PageNo) {
    TKVRKeyPath Path;
    return KeyWhen(*this, SessionID, First(SessionID, Path), Path, PageNo);
}

bool TKVRBTreeRecordPageIndex::LastPage(std::int32_t SessionID, std::int32_t& PageNo) {
    TKVRKeyPath Path;
    return KeyWhen(*this, SessionID, Last(SessionID, Path), Path, PageNo);
}

bool TKVRBTreeRecordPageIndex::NextPage(std::int32_t SessionID, std::int32_t PageNo, std::int32_t& NeighbourPageNo) {
    TKVRKeyPath Path;
    // A page that is not in the map has no position to step from, so the call is refused rather
    // than answered with False.
    if (!FindExact(SessionID, PageNo, Path)) throw EKVRException(errPageMapNextPageMissing, InvalidPageNo);
    return KeyWhen(*this, SessionID, Next(SessionID, Path), Path, NeighbourPageNo);
}

bool TKVRBTreeRecordPageIndex::PriorPage(std::int32_t SessionID, std::int32_t PageNo, std::int32_t& NeighbourPageNo) {
    TKVRKeyPath Path;
    if (!FindExact(SessionID, PageNo, Path)) throw EKVRException(errPageMapPriorPageMissing, InvalidPageNo);
    return KeyWhen(*this, SessionID, Prior(SessionID, Path), Path, NeighbourPageNo);
}

bool TKVRBTreeRecordPageIndex::NeighbourPage(std::int32_t SessionID, std::int32_t PageNo, bool Forward,
                                             std::int32_t& NeighbourPageNo) {
    TKVRKeyPath Path;
    if (FindExact(SessionID, PageNo, Path))
        return KeyWhen(*this, SessionID, Forward ? Next(SessionID, Path) : Prior(SessionID, Path), Path, NeighbourPageNo);
    // A page that left the map: the walk finds the nearest page on its side.
    bool Found = false;
    Walk(SessionID, [&](std::int32_t Page, std::uint16_t) {
        if (Forward) {
            if (Page <= PageNo) return false;
            NeighbourPageNo = Page;
            Found = true;
            return true;
        }
        if (Page >= PageNo) return true;
        NeighbourPageNo = Page;
        Found = true;
        return false;
    });
    return Found;
}

void TKVRBTreeRecordPageIndex::FindPageByRecNo(std::int32_t SessionID, std::int32_t& PageNo, std::int32_t& Position,
                                               std::int64_t RecNo) {
    std::int64_t Before = 0;
    // A negative RecNo skips the walk and leads straight to 20113. For example, with counts 3
    // (page 10) and 5 (page 12), RecNo 4 passes page 10 with Before 3, then stops on page 12 at
    // Position 1. RecNo 8 passes both pages and fails.
    const bool Found = RecNo >= 0 && Walk(SessionID, [&](std::int32_t Page, std::uint16_t Count) {
                           if (Before + Count <= RecNo) {
                               Before += Count;
                               return false;
                           }
                           PageNo = Page;
                           Position = std::int32_t(RecNo - Before);
                           return true;
                       });
    if (!Found) throw EKVRException(errPageMapRecNoPastEnd, "Cannot set RecNo greater than RecordCount");
}

void TKVRBTreeRecordPageIndex::GetRecNo(std::int32_t SessionID, std::int32_t PageNo, std::int64_t& RecNo,
                                        std::int32_t Position) {
    std::int64_t Before = 0;
    bool Found = false;
    // The walk stops at the first page not below PageNo, and Found records whether that page is
    // PageNo itself. With pages 10 (3), 12 (5) and Position 2, PageNo 12 gives RecNo 5, while an
    // absent PageNo 11 stops on page 12 with Found false.
    Walk(SessionID, [&](std::int32_t Page, std::uint16_t Count) {
        Found = Page == PageNo;
        if (Page >= PageNo) return true;
        Before += Count;
        return false;
    });
    if (!Found) throw EKVRException(errPageMapRecNoPageMissing, InvalidPageNo);
    RecNo = Before + Position;
}

void TKVRBTreeRecordPageIndex::CheckRecordCount(std::int32_t SessionID, std::int64_t Expected) {
    std::int64_t Sum = 0;
    // The visitor never stops the walk, so every entry is added into the 64-bit Sum.
    Walk(SessionID, [&](std::int32_t, std::uint16_t Count) {
        Sum += Count;
        return false;
    });
    if (Sum != Expected)
        throw EKVRException::Fmt(errPageMapRecordCount,
                                 "Invalid table RecordPageIndex or MostUpdated. RecordPageIndex.RecordCount=%d, "
                                 "MostUpdated.RecordCount=%d",
                                 {Sum, Expected});
}

// ---- TKVRBTreeBlobPageIndex --------------------------------------------------------------------------------

bool TKVRBTreeBlobPageIndex::FindPageWithFreeSpace(std::int32_t SessionID, std::int32_t Size, std::int32_t& PageNo) {
    return FindPageWithRoom(SessionID, Size, PageNo);
}

void TKVRBTreeBlobPageIndex::AddUsedSpace(std::int32_t SessionID, std::int32_t Size, std::int32_t PageNo) {
    AddValue(SessionID, Size, PageNo);
}

void TKVRBTreeBlobPageIndex::FreeUsedSpace(std::int32_t SessionID, std::int32_t Size, std::int32_t PageNo) {
    // NewValue -1 selects lowering by Size, so the page leaves the map only when its count falls
    // to exactly 0.
    SubtractValue(SessionID, Size, -1, PageNo);
}

std::int32_t TKVRBTreeBlobPageIndex::GetUsedSpace(std::int32_t SessionID, std::int32_t PageNo) {
    TKVRKeyPath Path;
    std::uint16_t Count = 0;
    // -1 is returned for an absent page, which a stored count (0 .. 65535) can never be.
    return FindCount(SessionID, PageNo, Path, Count) ? Count : -1;
}
