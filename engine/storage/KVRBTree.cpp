/*
 * Implements a paged B+-tree index. TKVRBTreePage is a view over one lent page; each operation
 * dispatches through Controller() to a leaf or node controller, which recurses into children
 * through GetPage and returns them with PutPage. Leaves hold a key and a record-id value. Nodes
 * hold a key and a 4-byte child page number, and entry 0's key serves as no bound. Pages of one
 * level are linked prev/next across parents, with -1 at the ends. A TKVRKeyPath records page,
 * entry and count per level on the way down; splits and merges climb it with Up/Down to fix
 * parents, and TLendBudget bounds the page lends of each public operation.
 */
#include "engine/storage/KVRBTree.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "engine/foundation/KVRExcept.h"

TKVRBTreeLeafController TKVRBTreeLeafController::Instance;
TKVRBTreeNodeController TKVRBTreeNodeController::Instance;

namespace {

// A key or value buffer: on the stack for the usual sizes, from the engine allocator for large keys.
class TKeyBuffer {
public:
    // Sizes up to 256 bytes use the zeroed inline array; larger ones get a TKVRMemBlock of exactly
    // that size. For example, size 64 stays inline, and size 300 goes to the heap.
    explicit TKeyBuffer(std::int32_t Size) {
        if (Size > std::int32_t(sizeof(FInline))) {
            FHeap = TKVRMemBlock(Size, true);
            FData = FHeap.Data();
        } else {
            std::memset(FInline, 0, sizeof(FInline));
        }
    }
    // A copy would leave its FData pointing into the source's inline array, so copying is refused.
    TKeyBuffer(const TKeyBuffer&) = delete;
    TKeyBuffer& operator=(const TKeyBuffer&) = delete;
    std::uint8_t* Data() { return FData; }

private:
    alignas(8) std::uint8_t FInline[256];
    TKVRMemBlock FHeap;
    // FData points at the inline array by default; the constructor points it at the heap block for
    // large sizes.
    std::uint8_t* FData = FInline;
};

// The message is chosen by code, and every path throws, hence noreturn.
[[noreturn]] void RaiseIntegrity(std::int32_t Code, std::int32_t PageNo, std::int32_t EntryNo) {
    const char* Text = Code == errIndexCircularLinks ? "Index integrity error. Circular links. PageNo=%d EntryNo=%d"
                       : (Code == errIndexPrevLink || Code == errIndexNextLink)
                           ? "Index integrity error. Invlaid leaf link. PageNo=%d EntryNo=%d"
                           : "Index integrity error. PageNo=%d EntryNo=%d";
    throw EKVRException::Fmt(Code, Text, {PageNo, EntryNo});
}

[[noreturn]] void RaisePageEmpty() { throw EKVRException(errIndexPageEmpty, "Index error: page is empty"); }

[[noreturn]] void RaiseDamaged(std::int32_t PageNo, const char* Fault) {
    throw EKVRException::Fmt(errIndexPageMalformed, "Index page %d is damaged: %s", {PageNo, Fault});
}

// Pages the running operation of this thread may still lend; -1 while no bounded operation runs.
thread_local std::int64_t LendsLeft = -1;

// Bounds the page lends of one operation; an operation nested in another shares the outer bound.
class TLendBudget {
public:
    // The first budget on a thread sees -1, becomes the owner and sets the limit. A nested budget
    // sees a value of 0 or more and leaves the running count alone.
    TLendBudget() : FOwner(LendsLeft < 0) {
        if (FOwner) LendsLeft = TKVRBTreePage::MaxLendsPerOperation;
    }
    // Only the owner resets to -1, so leaving a nested operation does not lift the outer bound. An
    // exception unwinding past the owner resets it as well.
    ~TLendBudget() {
        if (FOwner) LendsLeft = -1;
    }
    TLendBudget(const TLendBudget&) = delete;
    TLendBudget& operator=(const TLendBudget&) = delete;

private:
    bool FOwner;
};

// A node without entries leads nowhere: no tree this engine writes holds one.
void CheckNodeNotEmpty(const TKVRBTreePage& Page) {
    // Callers raise this before a descent, which would otherwise read child 0 or index -1 of an
    // empty node.
    if (Page.GetEntryCount() == 0) RaisePageEmpty();
}

}  // namespace

// ---- TKVRBTreePage: views ----------------------------------------------------------------------------------

TKVRBTreePage::TKVRBTreePage(TKVRPageManager& Manager, TKVRBTreeKeyRef& KeyRef, TKVRLentPage Page)
    : TKVRPageController(Page.Get()), FLent(std::move(Page)), FManager(&Manager), FKeyRef(&KeyRef) {}

// The lend moves with FLent and the other view's page pointer is cleared, so the moved-from view
// no longer refers to the page.
TKVRBTreePage::TKVRBTreePage(TKVRBTreePage&& Other) noexcept
    : TKVRPageController(Other.FPage),
      FLent(std::move(Other.FLent)),
      FManager(Other.FManager),
      FKeyRef(Other.FKeyRef),
      FDepth(Other.FDepth) {
    Other.FPage = nullptr;
}

// The new page gets a zeroed header and links of -1; callers either copy a header over it or set
// the flags they need.
TKVRBTreePage TKVRBTreePage::NewPage(TKVRPageManager& Manager, TKVRBTreeKeyRef& KeyRef, std::int32_t SessionID) {
    TKVRBTreePage View(Manager, KeyRef, TKVRLentPage(Manager.AddPage(SessionID, ptTableIndex)));
    View.InitPage();
    return View;
}

TKVRBTreePage TKVRBTreePage::GetPage(TKVRPageManager& Manager, TKVRBTreeKeyRef& KeyRef, std::int32_t SessionID,
                                     std::int32_t PageNo) {
    // Every page read is checked before use, and its buffer is marked as upper-level from the
    // header's leaf flag.
    TKVRBTreePage View(Manager, KeyRef, TKVRLentPage(Manager.GetPage(SessionID, PageNo, true, ptTableIndex)));
    View.CheckHeader();
    View.Page()->SetUpperLevel(!View.IsLeaf());
    return View;
}

// Views reached from another view are one level deeper, which lets GetPage cap the depth of a
// descent.
TKVRBTreePage TKVRBTreePage::NewPage(std::int32_t SessionID) const {
    TKVRBTreePage View = NewPage(*FManager, *FKeyRef, SessionID);
    View.FDepth = FDepth + 1;
    return View;
}

TKVRBTreePage TKVRBTreePage::GetPage(std::int32_t SessionID, std::int32_t PageNo) const {
    // Either bound turns a cycle in the links into RaiseDamaged instead of endless recursion.
    // Outside any budget LendsLeft is -1: it never reaches 0 and is never decremented, so only the
    // depth cap applies.
    if (FDepth >= MaxViewDepth || LendsLeft == 0) RaiseDamaged(PageNo, "the tree's links run in a circle");
    if (LendsLeft > 0) --LendsLeft;
    TKVRBTreePage View = GetPage(*FManager, *FKeyRef, SessionID, PageNo);
    View.FDepth = FDepth + 1;
    return View;
}

void TKVRBTreePage::CheckHeader() const {
    // Every entry offset the operations compute must lie inside the page: a damaged header is refused
    // before it is used. The extra header and extended entries must also leave the room every page of a
    // tree needs; a key reference that is itself too large is refused where entries are added (37500).
    const std::int32_t DataSize = GetDataSize();
    const std::int32_t Extended = GetExtendedEntries() ? TKVRBTreePageHeader::ExtendedEntryBytes : 0;
    // LargestEntry is the key plus the larger of the node value and the index value, plus any
    // extended bytes. For example, key 20 with values of 4 and 8 and no extension gives 28.
    const std::int32_t LargestEntry =
        GetKeySize() + std::max<std::int32_t>(TKVRBTreePageHeader::NodeValueSize, FKeyRef->ValueSize) + Extended;
    const char* Fault = nullptr;
    if (GetKeySize() != FKeyRef->KeySize)
        Fault = "key size differs from the index's";
    else if (GetHeaderSize() + std::int64_t(GetEntryCount()) * GetEntrySize() > DataSize)
        Fault = "entries run past the page";
    // Without an extra header or extended entries the room is the key reference's own, which FitsPage
    // answers where entries are added: only a page that asks for more is measured here.
    else if ((Extended != 0 || GetExtraHeaderSize() != 0) && FKeyRef->FitsPage(DataSize) &&
             (DataSize - GetHeaderSize()) / LargestEntry < TKVRBTreeKeyRef::MinEntriesPerPage)
        Fault = "its header leaves no room for entries";
    if (Fault) RaiseDamaged(GetPageNo(), Fault);
}

void TKVRBTreePage::CheckRootLinks() const {
    // A root has no neighbours; links on it mean the tree is damaged.
    if (GetPrevPageNo() != -1 || GetNextPageNo() != -1) RaiseDamaged(GetPageNo(), "the root has neighbours");
}

void TKVRBTreePage::CheckHasParent(const TKVRKeyPath& Path, std::int32_t PageNo) {
    // Level 0 is the root's level, so a non-root page there has no parent level to update.
    if (Path.CurrentLevel <= 0) RaiseDamaged(PageNo, "a page that is not the root has no parent");
}

// ---- TKVRBTreePage: entries --------------------------------------------------------------------------------

void TKVRBTreePage::SetKey(std::int32_t I, const std::uint8_t* Key) {
    Touch();
    std::memcpy(GetEntryPtr(I), Key, static_cast<std::size_t>(GetKeySize()));
}

void TKVRBTreePage::SetValue(std::int32_t I, const std::uint8_t* Value) {
    Touch();
    std::memcpy(GetValuePtr(I), Value, static_cast<std::size_t>(GetValueSize()));
}

// Only the fixed header is zeroed; both links are set to -1, meaning no neighbour.
void TKVRBTreePage::InitPage() {
    Touch();
    std::uint8_t* D = GetData();
    std::memset(D, 0, TKVRBTreePageHeader::Size);
    TKVRBTreePageHeader::SetPrevPageNo(D, -1);
    TKVRBTreePageHeader::SetNextPageNo(D, -1);
}

// Makes the page an empty single-leaf tree whose key size comes from the key reference.
void TKVRBTreePage::InitRoot() {
    InitPage();
    std::uint8_t* D = GetData();
    TKVRBTreePageHeader::SetIsRoot(D, true);
    TKVRBTreePageHeader::SetIsLeaf(D, true);
    TKVRBTreePageHeader::SetRootFlag(D, 1);
    TKVRBTreePageHeader::SetKeySize(D, std::uint16_t(FKeyRef->KeySize));
}

// The source's whole header is copied, including its flags and links, and callers fix the links
// afterwards. The entry count is reset before entries are appended.
void TKVRBTreePage::CopyHeaderAndEntries(const TKVRBTreePage& Source, std::int32_t First, std::int32_t Count) {
    Touch();
    std::memmove(GetData(), Source.GetData(), static_cast<std::size_t>(Source.GetHeaderSize()));
    SetEntryCount(0);
    AppendEntries(Source, First, Count);
}

// A count of 0 or less is a no-op. There is no room check here: merges call this only after
// CanMergeWith.
void TKVRBTreePage::AppendEntries(const TKVRBTreePage& Source, std::int32_t First, std::int32_t Count) {
    if (Count <= 0) return;
    Touch();
    const std::int32_t N = GetEntryCount();
    std::memmove(GetEntryPtr(N), Source.GetEntryPtr(First), static_cast<std::size_t>(Count * Source.GetEntrySize()));
    SetEntryCount(N + Count);
}

// Existing entries first move up by Count, then the source fills the gap. For example, with N=3
// and Count=2, old entries 0 to 2 move to 2 to 4.
void TKVRBTreePage::PrependEntries(const TKVRBTreePage& Source, std::int32_t First, std::int32_t Count) {
    if (Count <= 0) return;
    Touch();
    const std::int32_t N = GetEntryCount();
    const std::size_t E = static_cast<std::size_t>(GetEntrySize());
    std::memmove(GetEntryPtr(Count), GetEntryPtr(0), N * E);
    std::memmove(GetEntryPtr(0), Source.GetEntryPtr(First), static_cast<std::size_t>(Count) * E);
    SetEntryCount(N + Count);
}

// Room for one more entry. For example, data 4096, header 64 and entry 28 report room at 143
// entries (144×28+64=4096) but not at 144.
bool TKVRBTreePage::HasRoom() const {
    return (GetEntryCount() + 1) * GetEntrySize() + GetHeaderSize() <= GetDataSize();
}

bool TKVRBTreePage::IsOverfull() const { return GetEntryCount() * GetEntrySize() + GetHeaderSize() > GetDataSize(); }

// True when entries fill less than half the space after the header. Leaf deletes and node entry
// deletes then try a merge.
bool TKVRBTreePage::IsUnderfull() const {
    return GetEntryCount() * GetEntrySize() < (GetDataSize() - GetHeaderSize()) / 2;
}

// An empty page always merges. Otherwise the combined entries plus this header must fit strictly
// inside the sibling's data size, measured with this page's entry size.
bool TKVRBTreePage::CanMergeWith(const TKVRBTreePage& Sibling) const {
    if (GetEntryCount() == 0) return true;
    return (GetEntryCount() + Sibling.GetEntryCount()) * GetEntrySize() + GetHeaderSize() < Sibling.GetDataSize();
}

// The buffer grows by one entry, so InsertEntryAt can proceed on a full page; IsOverfull then asks
// the caller to split.
void TKVRBTreePage::GrowForInsert() {
    Touch();
    Realloc(GetPageSize() + GetEntrySize());
}

int TKVRBTreePage::CompareWithEntry(bool Resolve, std::int32_t SessionID, std::int32_t EntryNo, const std::uint8_t* Key) {
    // A node's values are page numbers, never records to settle a tie with.
    return FKeyRef->CompareKeys(Key, GetEntryPtr(EntryNo), Resolve, SessionID, nullptr,
                                IsLeaf() ? GetValuePtr(EntryNo) : nullptr);
}

int TKVRBTreePage::CompareValue(const std::uint8_t* RecordID, std::int32_t EntryNo) const {
    return CompareKeyReferences(RecordID, GetValuePtr(EntryNo), FKeyRef->ValueSize);
}

// The tail from Index moves up by one entry, and the slot is zeroed, so a null key (a new node's
// entry 0) is stored as zeros. Index may range from 0 to N.
void TKVRBTreePage::InsertEntryAt(const std::uint8_t* Key, const std::uint8_t* Value, std::int32_t Index) {
    if (!HasRoom()) GrowForInsert();
    Touch();
    const std::int32_t N = GetEntryCount();
    const std::size_t E = static_cast<std::size_t>(GetEntrySize());
    std::uint8_t* At = GetEntryPtr(Index);
    std::memmove(At + E, At, static_cast<std::size_t>(N - Index) * E);
    std::memset(At, 0, E);
    if (Key) std::memcpy(At, Key, static_cast<std::size_t>(GetKeySize()));
    std::memcpy(At + GetKeySize(), Value, static_cast<std::size_t>(GetValueSize()));
    SetEntryCount(N + 1);
}

// The tail after Index moves down by one entry; an empty page raises errIndexPageEmpty.
void TKVRBTreePage::DeleteEntryAt(std::int32_t Index) {
    const std::int32_t N = GetEntryCount();
    if (N < 1) RaisePageEmpty();
    Touch();
    const std::size_t E = static_cast<std::size_t>(GetEntrySize());
    std::uint8_t* At = GetEntryPtr(Index);
    std::memmove(At, At + E, static_cast<std::size_t>(N - Index - 1) * E);
    SetEntryCount(N - 1);
}

// Mode 0 widens a hit to the first equal key at or after StartIndex, mode 1 to the last equal key,
// and any other mode keeps the hit. A miss returns the insertion point: keys [10,20,30] with 25
// give index 2.
TKVRBTreePage::TSearchResult TKVRBTreePage::BinarySearch(bool Resolve, std::int32_t SessionID, const std::uint8_t* Key,
                                                         const std::uint8_t* RecordID, std::int32_t StartIndex, int Mode) {
    const std::int32_t N = GetEntryCount();
    // An empty page answers index 0 with srEmpty, not srNotFound.
    if (N == 0) return {0, srEmpty};
    // The halving reads the layout once: nothing in it moves the page's buffer.
    const std::uint8_t* Entries = GetEntryPtr(0);
    const std::int32_t EntrySize = GetEntrySize();
    const std::int32_t KeySize = GetKeySize();
    const bool Leaf = IsLeaf();
    TKVRBTreeKeyRef& KeyRef = *FKeyRef;
    // Nodes start at 1 because entry 0's key bounds nothing.
    std::int32_t Lo = StartIndex, Hi = N - 1;
    while (Lo <= Hi) {
        const std::int32_t Mid = (Lo + Hi) / 2;
        const std::uint8_t* Entry = Entries + std::ptrdiff_t(Mid) * EntrySize;
        int C = KeyRef.CompareKeys(Key, Entry, Resolve, SessionID, nullptr, Leaf ? Entry + KeySize : nullptr);
        // A tie on the key with a record id given is settled by the controller: a leaf compares
        // its stored value, a node compares against the first entry of the child's subtree.
        if (C == 0 && RecordID) C = Controller().CompareEntry(*this, Resolve, SessionID, Mid, RecordID, Key);
        if (C < 0) {
            Hi = Mid - 1;
        } else if (C > 0) {
            Lo = Mid + 1;
        } else {
            std::int32_t I = Mid;
            if (Mode == 0) {
                while (I - 1 >= StartIndex && CompareWithEntry(Resolve, SessionID, I - 1, Key) == 0) --I;
            } else if (Mode == 1) {
                while (I + 1 < N && CompareWithEntry(Resolve, SessionID, I + 1, Key) == 0) ++I;
            }
            return {I, srFound};
        }
    }
    return {Lo, srNotFound};
}

// ---- TKVRBTreePage: tree operations ------------------------------------------------------------------------

void TKVRBTreePage::NodeInsertEntry(std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path,
                                    std::int32_t ChildPageNo) {
    if (IsLeaf()) throw EKVRException(errIndexNodeInsertOnLeaf, "Internal index error");
    TKVRBTreeNodeController::InsertChildEntry(*this, SessionID, Key, Path, ChildPageNo);
}

void TKVRBTreePage::NodeDeleteEntry(std::int32_t SessionID, TKVRKeyPath& Path, bool MergedIntoPrevious) {
    if (IsLeaf()) throw EKVRException(errIndexNodeDeleteOnLeaf, "Internal index error");
    TKVRBTreeNodeController::DeleteChildEntry(*this, SessionID, Path, MergedIntoPrevious);
}

void TKVRBTreePage::Insert(std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path, const std::uint8_t* RecordID) {
    TLendBudget Budget;
    // Checks run only at the root, once per insert: the key must fit a page, and the root must
    // have no neighbours.
    if (IsRoot()) {
        FKeyRef->CheckFitsPage(GetDataSize());
        CheckRootLinks();
    }
    Controller().Insert(*this, SessionID, Key, Path, RecordID);
}

bool TKVRBTreePage::Delete(std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path, const std::uint8_t* RecordID) {
    TLendBudget Budget;
    if (IsRoot()) CheckRootLinks();
    return Controller().Delete(*this, SessionID, Key, Path, RecordID);
}

void TKVRBTreePage::CheckIntegrity(std::int32_t SessionID, TKVRKeyPath& Path) {
    if (Path.Count == 0) {
        if (!IsRoot()) RaiseDamaged(GetPageNo(), "the tree's first page is not its root");
        if (GetPrevPageNo() != -1) RaiseIntegrity(errIndexPrevLink, GetPageNo(), 0);
        if (GetNextPageNo() != -1) RaiseIntegrity(errIndexNextLink, GetPageNo(), 0);
    }
    Controller().CheckIntegrity(*this, SessionID, Path);
}

bool TKVRBTreePage::FindExact(std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path,
                              const std::uint8_t* RecordID) {
    TLendBudget Budget;
    return Controller().FindExact(*this, SessionID, Key, Path, RecordID);
}

bool TKVRBTreePage::FindInsertPoint(std::int32_t SessionID, const std::uint8_t* Key, TInsertPoint& Point) {
    TLendBudget Budget;
    // Values are ordered as record ids (signed page number first) when they have a record id's size, else
    // bytewise: the least is the smallest page number, or all zeros.
    TKeyBuffer Least(FKeyRef->ValueSize);
    // With a record id's size, the least value is page number INT32_MIN, slot 0; otherwise the
    // buffer stays zeroed. Among equal keys, the search then lands before all of them.
    if (FKeyRef->ValueSize == TKVRRecordID::StoredSize) TKVRRecordID{INT32_MIN, 0}.Store(Least.Data());
    return SeekInsertPoint(SessionID, Key, Least.Data(), Point);
}

bool TKVRBTreePage::SeekInsertPoint(std::int32_t SessionID, const std::uint8_t* Key, const std::uint8_t* Least,
                                    TInsertPoint& Point) {
    // A node descends like ChildFor: a hit takes that entry, a miss takes the entry before the
    // insertion point.
    if (!IsLeaf()) {
        // The child TKVRBTreeNodeController::Insert descends to.
        CheckNodeNotEmpty(*this);
        const TSearchResult R = BinarySearch(false, SessionID, Key, Least, 1, 2);
        TKVRBTreePage Child = GetPage(SessionID, GetChildPageNo(R.Outcome == srFound ? R.Index : R.Index - 1));
        const bool Found = Child.SeekInsertPoint(SessionID, Key, Least, Point);
        Child.PutPage();
        return Found;
    }
    const std::int32_t N = GetEntryCount();
    const TSearchResult R = BinarySearch(true, SessionID, Key, Least, 0, 2);
    // The point records page, index and entry count, so InsertAtPoint can tell whether the leaf
    // changed in between.
    Point = {GetPageNo(), R.Index, N};
    // True means an entry with this key already exists at the point.
    if (R.Index < N) return CompareWithEntry(true, SessionID, R.Index, Key) == 0;
    // At the end of a leaf the entry that follows is the first of the next leaf that holds any (an older
    // tree may hold empty ones). A root has no neighbours.
    std::int32_t NextNo = IsRoot() ? -1 : GetNextPageNo();
    while (NextNo != -1) {
        TKVRBTreePage Next = GetPage(SessionID, NextNo);
        // A next page must be a non-root leaf; anything else means the links are damaged.
        if (!Next.IsLeaf() || Next.IsRoot()) RaiseDamaged(NextNo, "its links do not match its neighbour's");
        if (Next.GetEntryCount() > 0) {
            const bool Found = Next.CompareWithEntry(true, SessionID, 0, Key) == 0;
            Next.PutPage();
            return Found;
        }
        NextNo = Next.GetNextPageNo();
        Next.PutPage();
    }
    return false;
}

bool TKVRBTreePage::InsertAtPoint(TKVRPageManager& Manager, TKVRBTreeKeyRef& KeyRef, std::int32_t SessionID,
                                  const TInsertPoint& Point, const std::uint8_t* Key, const std::uint8_t* RecordID) {
    // False in every refused case, so the caller falls back to the full Insert, which also splits.
    if (!KeyRef.FitsPage(Manager.PageDataSize())) return false;
    TKVRBTreePage Leaf = GetPage(Manager, KeyRef, SessionID, Point.LeafPageNo);
    // What TKVRBTreeLeafController::Insert does on a leaf with room, at the index its search finds.
    if (!Leaf.IsLeaf() || Leaf.IsRoot() || Leaf.GetEntryCount() != Point.EntryCount || Point.EntryNo < 0 ||
        Point.EntryNo > Point.EntryCount || !Leaf.HasRoom())
        return false;
    Leaf.InsertEntryAt(Key, RecordID, Point.EntryNo);
    Leaf.PutPage();
    return true;
}

bool TKVRBTreePage::First(std::int32_t SessionID, TKVRKeyPath& Path) {
    TLendBudget Budget;
    return Controller().First(*this, SessionID, Path);
}

bool TKVRBTreePage::Last(std::int32_t SessionID, TKVRKeyPath& Path) {
    TLendBudget Budget;
    return Controller().Last(*this, SessionID, Path);
}

bool TKVRBTreePage::Find(std::int32_t SessionID, bool Forward, TKVRKeyPath& Path, TKVRScanOperator ScanOperator,
                         const std::uint8_t* Key) {
    if (GetEntryCount() == 0) return false;
    TLendBudget Budget;
    return Controller().Find(*this, SessionID, Forward, Path, ScanOperator, Key);
}

void TKVRBTreePage::FirstKey(std::int32_t SessionID, std::uint8_t* Key) {
    // The buffer covers both sizes: a node's value is a page number, but the leaf reached below
    // writes the index's value size.
    TKeyBuffer Value(GetValueSize() > FKeyRef->ValueSize ? GetValueSize() : FKeyRef->ValueSize);
    FirstEntry(SessionID, Key, Value.Data());
}

void TKVRBTreePage::LastKey(std::int32_t SessionID, std::uint8_t* Key) {
    TKeyBuffer Value(GetValueSize() > FKeyRef->ValueSize ? GetValueSize() : FKeyRef->ValueSize);
    LastEntry(SessionID, Key, Value.Data());
}

void TKVRBTreePage::FirstEntry(std::int32_t SessionID, std::uint8_t* Key, std::uint8_t* Value) {
    TLendBudget Budget;
    if (!Controller().FirstEntry(*this, SessionID, Key, Value)) RaisePageEmpty();
}

void TKVRBTreePage::LastEntry(std::int32_t SessionID, std::uint8_t* Key, std::uint8_t* Value) {
    TLendBudget Budget;
    if (!Controller().LastEntry(*this, SessionID, Key, Value)) RaisePageEmpty();
}

bool TKVRBTreePage::MovePath(TKVRPageManager& Manager, TKVRBTreeKeyRef& KeyRef, std::int32_t SessionID,
                             TKVRKeyPath& Path, bool Forward, std::int32_t EmptyPathCode,
                             std::int32_t MissingLinkCode) {
    // A path with no levels has no position to move from.
    if (Path.Count == 0) throw EKVRException(EmptyPathCode, "Index error: invalid position");
    // The neighbour on the same leaf needs no page: the common step of every scan.
    TKVRKeyPathLevel& Last = Path.Levels[Path.Count - 1];
    if (Last.EntryCount > 0 && (Forward ? Last.EntryNo < Last.EntryCount - 1 : Last.EntryNo >= 1)) {
        Last.EntryNo += Forward ? 1 : -1;
        return true;
    }
    // The steps run on a copy, and Path is replaced only on success, so a false return leaves the
    // caller's position unchanged.
    TKVRKeyPath Moved;
    Moved.Assign(Path);
    const TKVRKeyPathLevel& Leaf = Moved.Levels[Moved.Count - 1];
    std::int64_t EmptyLeaves = 0;
    do {
        // Each pass over an empty leaf counts here, so a circle of empty leaves ends in
        // RaiseDamaged.
        if (EmptyLeaves++ > MaxLendsPerOperation) RaiseDamaged(Leaf.PageNo, "the tree's links run in a circle");
        std::int32_t L = Moved.Count - 1;
        auto CanMove = [&](const TKVRKeyPathLevel& V) { return Forward ? V.EntryNo < V.EntryCount - 1 : V.EntryNo >= 1; };
        while (L >= 0 && !CanMove(Moved.Levels[L])) --L;
        // No level can move: the scan is at the end of the index.
        if (L < 0) return false;
        Moved.Levels[L].EntryNo += Forward ? 1 : -1;
        // Below the moved level, each page is replaced by its neighbour through the links, which
        // run across parents. Each new page is entered at its first entry going forward or its
        // last going back.
        for (++L; L < Moved.Count; ++L) {
            TKVRKeyPathLevel& V = Moved.Levels[L];
            TKVRBTreePage Page = GetPage(Manager, KeyRef, SessionID, V.PageNo);
            const std::int32_t NeighbourNo = Forward ? Page.GetNextPageNo() : Page.GetPrevPageNo();
            Page.PutPage();
            // A missing link where a parent still has a further child is damage; it is reported
            // with the caller's code.
            if (NeighbourNo == -1) throw EKVRException(MissingLinkCode, "Index error: invalid page number");
            TKVRBTreePage Neighbour = GetPage(Manager, KeyRef, SessionID, NeighbourNo);
            const std::int32_t N = Neighbour.GetEntryCount();
            Neighbour.PutPage();
            V = {NeighbourNo, Forward ? 0 : N - 1, N};
        }
    } while (Leaf.EntryCount == 0);
    Path.Assign(Moved);
    return true;
}

// ---- splits ------------------------------------------------------------------------------------------------

void TKVRBTreePage::Split(std::int32_t SessionID, TKVRKeyPath& Path) {
    if (IsRoot()) {
        SplitRoot(SessionID, Path);
    } else {
        SplitPage(SessionID, Path);
    }
}

// The left page keeps the first half and a new right page takes the rest: N=7 leaves 3 and moves
// 4. The right page is linked between this page and its old next page.
void TKVRBTreePage::SplitPage(std::int32_t SessionID, TKVRKeyPath& Path) {
    CheckHasParent(Path, GetPageNo());
    const std::int32_t N = GetEntryCount();
    const std::int32_t Half = N / 2;
    TKVRBTreePage Right = NewPage(SessionID);
    Right.CopyHeaderAndEntries(*this, Half, N - Half);
    const std::int32_t After = GetNextPageNo();
    Right.SetNextPageNo(After);
    Right.SetPrevPageNo(GetPageNo());
    if (After != -1) {
        TKVRBTreePage Next = GetPage(SessionID, After);
        Next.SetPrevPageNo(Right.GetPageNo());
        Next.PutPage();
    }
    SetEntryCount(Half);
    SetNextPageNo(Right.GetPageNo());

    // The separator is the right page's first key. It is copied before Right is put back, because
    // its buffer is then released.
    TKeyBuffer Separator(FKeyRef->KeySize);
    std::memcpy(Separator.Data(), Right.GetEntryPtr(0), static_cast<std::size_t>(FKeyRef->KeySize));
    const std::int32_t RightNo = Right.GetPageNo();
    Right.PutPage();
    // Up moves to the parent's level for the insert, which may split the parent in turn; Down
    // restores the level.
    Path.Up();
    TKVRBTreePage Parent = GetPage(SessionID, Path.GetCurrentPageNo());
    Parent.NodeInsertEntry(SessionID, Separator.Data(), Path, RightNo);
    Parent.PutPage();
    Path.Down();
}

// The root keeps its page number. Its entries move into two new children, and it becomes a node
// with one entry for each.
void TKVRBTreePage::SplitRoot(std::int32_t SessionID, TKVRKeyPath& Path) {
    const std::int32_t N = GetEntryCount();
    const std::int32_t Half = N / 2;
    TKVRBTreePage Left = NewPage(SessionID);
    TKVRBTreePage Right = NewPage(SessionID);
    Left.CopyHeaderAndEntries(*this, 0, Half);
    Right.CopyHeaderAndEntries(*this, Half, N - Half);
    Left.SetIsRoot(false);
    Right.SetIsRoot(false);
    // The copied header gave both children the root's -1 links; only the links between them are
    // set.
    Left.SetNextPageNo(Right.GetPageNo());
    Right.SetPrevPageNo(Left.GetPageNo());

    TKeyBuffer Separator(FKeyRef->KeySize);
    std::memcpy(Separator.Data(), Right.GetEntryPtr(0), static_cast<std::size_t>(FKeyRef->KeySize));
    const std::int32_t LeftNo = Left.GetPageNo(), RightNo = Right.GetPageNo();
    Left.PutPage();
    Right.PutPage();

    SetIsLeaf(false);
    // With 0 and then 1 entry, InsertChildEntry appends without reading Path: the left child goes
    // under a zeroed key at 0, the right child under the separator at 1.
    SetEntryCount(0);
    TKVRBTreeNodeController::InsertChildEntry(*this, SessionID, nullptr, Path, LeftNo);
    TKVRBTreeNodeController::InsertChildEntry(*this, SessionID, Separator.Data(), Path, RightNo);
}

// ---- merges ------------------------------------------------------------------------------------------------

bool TKVRBTreePage::TryMerge(std::int32_t SessionID, TKVRKeyPath& Path) {
    // A root never merges; the previous neighbour is tried before the next.
    if (IsRoot()) return false;
    bool Merged = false;
    if (GetPrevPageNo() != -1) {
        TKVRBTreePage Previous = GetPage(SessionID, GetPrevPageNo());
        Merged = MergeWith(SessionID, Path, Previous);
        Previous.PutPage();
    }
    if (!Merged && GetNextPageNo() != -1) {
        TKVRBTreePage Next = GetPage(SessionID, GetNextPageNo());
        Merged = MergeWith(SessionID, Path, Next);
        Next.PutPage();
    }
    return Merged;
}

bool TKVRBTreePage::MergeWith(std::int32_t SessionID, TKVRKeyPath& Path, TKVRBTreePage& Sibling) {
    CheckHasParent(Path, GetPageNo());
    // A neighbour is a page of the same level that links back: anything else is damage, and merging into
    // it would write entries of one size into a page of another.
    const bool IsPrevious = Sibling.GetPageNo() == GetPrevPageNo();
    if (Sibling.IsRoot() || Sibling.IsLeaf() != IsLeaf() ||
        (IsPrevious ? Sibling.GetNextPageNo() : Sibling.GetPrevPageNo()) != GetPageNo())
        RaiseDamaged(Sibling.GetPageNo(), "its links do not match its neighbour's");
    if (!CanMergeWith(Sibling)) return false;
    if (IsPrevious) {
        MergeIntoPrevious(SessionID, Path, Sibling);
    } else {
        MergeIntoNext(SessionID, Path, Sibling);
    }
    // This page is always the one emptied and freed; the sibling keeps the entries.
    RemovePage(SessionID, GetPageNo());
    return true;
}

void TKVRBTreePage::MergeIntoPrevious(std::int32_t SessionID, TKVRKeyPath& Path, TKVRBTreePage& Previous) {
    // This page's next neighbour is relinked past it before anything else changes.
    const std::int32_t After = GetNextPageNo();
    if (After != -1) {
        TKVRBTreePage Next = GetPage(SessionID, After);
        Next.SetPrevPageNo(GetPrevPageNo());
        Next.PutPage();
    }
    Path.Up();
    // A node's entry 0 may hold a stale separator; once it is no longer first it must hold the true first
    // key of its subtree.
    if (!IsLeaf() && GetEntryCount() > 0) {
        TKeyBuffer First(FKeyRef->KeySize);
        FirstKey(SessionID, First.Data());
        SetKey(0, First.Data());
    }
    Previous.AppendEntries(*this, 0, GetEntryCount());
    Previous.SetNextPageNo(After);
    TKVRBTreePage Parent = GetPage(SessionID, Path.GetCurrentPageNo());
    // True tells the parent that this page was merged into its previous neighbour.
    Parent.NodeDeleteEntry(SessionID, Path, true);
    Parent.PutPage();
    Path.Down();
}

void TKVRBTreePage::MergeIntoNext(std::int32_t SessionID, TKVRKeyPath& Path, TKVRBTreePage& Next) {
    const std::int32_t Before = GetPrevPageNo();
    if (Before != -1) {
        TKVRBTreePage Previous = GetPage(SessionID, Before);
        Previous.SetNextPageNo(GetNextPageNo());
        Previous.PutPage();
    }
    Path.Up();
    // Next's entry 0 stops being first once entries are prepended, so it gets the true first key
    // of its subtree. An empty page prepends nothing and leaves it as it is.
    if (!Next.IsLeaf() && GetEntryCount() > 0) {
        TKeyBuffer First(FKeyRef->KeySize);
        Next.FirstKey(SessionID, First.Data());
        Next.SetKey(0, First.Data());
    }
    Next.PrependEntries(*this, 0, GetEntryCount());
    Next.SetPrevPageNo(Before);
    TKVRBTreePage Parent = GetPage(SessionID, Path.GetCurrentPageNo());
    Parent.NodeDeleteEntry(SessionID, Path, false);
    Parent.PutPage();
    Path.Down();
}

void TKVRBTreePage::CollapseRoot(std::int32_t SessionID) {
    // A root node with a single child takes the child's place, level by level, until it has two children
    // or is a leaf.
    while (!IsLeaf() && GetEntryCount() == 1) {
        // The child's header replaces the root's, so the flags and links are reset; the root's
        // page number never changes, and the child page is freed.
        TKVRBTreePage Child = GetPage(SessionID, GetChildPageNo(0));
        CopyHeaderAndEntries(Child, 0, Child.GetEntryCount());
        SetIsRoot(true);
        SetPrevPageNo(-1);
        SetNextPageNo(-1);
        const std::int32_t ChildNo = Child.GetPageNo();
        Child.PutPage();
        RemovePage(SessionID, ChildNo);
    }
}

// ---- TKVRBTreeLeafController -----------------------------------------------------------------------------

int TKVRBTreeLeafController::CompareEntry(TKVRBTreePage& Page, bool, std::int32_t, std::int32_t EntryNo,
                                          const std::uint8_t* RecordID, const std::uint8_t*) {
    return Page.CompareValue(RecordID, EntryNo);
}

void TKVRBTreeLeafController::Insert(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key,
                                     TKVRKeyPath& Path, const std::uint8_t* RecordID) {
    // Mode 2 with the record id gives the unique position among equal keys.
    const std::int32_t I = Page.BinarySearch(true, SessionID, Key, RecordID, 0, 2).Index;
    Page.InsertEntryAt(Key, RecordID, I);
    // After a split the leaf's level is not pushed, so Path does not point at the new entry.
    if (Page.IsOverfull()) {
        Page.Split(SessionID, Path);
    } else {
        Path.Push(Page.GetPageNo(), I, Page.GetEntryCount());
    }
}

std::int32_t TKVRBTreeLeafController::FindEntryWithValue(TKVRBTreePage& Page, std::int32_t SessionID,
                                                         const std::uint8_t* Key, const std::uint8_t* RecordID) {
    const std::int32_t N = Page.GetEntryCount();
    // Without a key, the leaf is scanned in full for the record id.
    if (!Key) {
        for (std::int32_t I = 0; I < N; ++I)
            if (Page.CompareValue(RecordID, I) == 0) return I;
        return -1;
    }
    const TKVRBTreePage::TSearchResult R = Page.BinarySearch(true, SessionID, Key, RecordID, 0, 0);
    if (R.Outcome != TKVRBTreePage::srFound) return -1;
    // The search may stop on any entry equal by key. The walk goes forward through equal keys and
    // compares record ids directly.
    for (std::int32_t I = R.Index; I < N && Page.CompareWithEntry(false, -1, I, Key) == 0; ++I)
        if (Page.CompareValue(RecordID, I) == 0) return I;
    return -1;
}

bool TKVRBTreeLeafController::Delete(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key,
                                     TKVRKeyPath& Path, const std::uint8_t* RecordID) {
    const std::int32_t I = FindEntryWithValue(Page, SessionID, Key, RecordID);
    if (I < 0) return false;
    Page.DeleteEntryAt(I);
    // Whether the merge happens is ignored, so an underfull leaf may remain.
    if (Page.IsUnderfull()) Page.TryMerge(SessionID, Path);
    return true;
}

void TKVRBTreeLeafController::FreePages(TKVRBTreePage& Page, std::int32_t SessionID, bool KeepRoot) {
    if (KeepRoot && Page.IsRoot()) {
        Page.InitRoot();  // the kept root is an empty tree, never a page pointing at freed ones
    } else {
        Page.RemovePage(SessionID, Page.GetPageNo());
    }
}

void TKVRBTreeLeafController::CheckIntegrity(TKVRBTreePage& Page, std::int32_t, TKVRKeyPath&) {
    // An empty leaf is legal: an older tree may hold one, and readers pass over it.
    const std::int32_t N = Page.GetEntryCount();
    TKVRBTreeKeyRef& KeyRef = Page.KeyRef();
    const bool Prefixes = KeyRef.HasPrefixColumns();
    for (std::int32_t I = 0; I + 1 < N; ++I) {
        const int C = KeyRef.CompareKeys(Page.GetEntryPtr(I), Page.GetEntryPtr(I + 1), false, -1, nullptr, nullptr);
        // With prefix columns, equal keys may come in either record order, so only a
        // non-decreasing order is required. Otherwise, equal keys need strictly increasing record
        // ids.
        const bool Ordered = Prefixes ? C <= 0
                                      : (C < 0 || (C == 0 && CompareKeyReferences(Page.GetValuePtr(I), Page.GetValuePtr(I + 1),
                                                                                  KeyRef.ValueSize) < 0));
        if (!Ordered) RaiseIntegrity(errIndexLeafOrder, Page.GetPageNo(), I);
    }
}

bool TKVRBTreeLeafController::FindExact(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key,
                                        TKVRKeyPath& Path, const std::uint8_t* RecordID) {
    const std::int32_t I = FindEntryWithValue(Page, SessionID, Key, RecordID);
    if (I < 0) return false;
    Path.Push(Page.GetPageNo(), I, Page.GetEntryCount());
    return true;
}

bool TKVRBTreeLeafController::First(TKVRBTreePage& Page, std::int32_t, TKVRKeyPath& Path) {
    if (Page.GetEntryCount() == 0) return false;
    Path.Push(Page.GetPageNo(), 0, Page.GetEntryCount());
    return true;
}

bool TKVRBTreeLeafController::Last(TKVRBTreePage& Page, std::int32_t, TKVRKeyPath& Path) {
    if (Page.GetEntryCount() == 0) return false;
    Path.Push(Page.GetPageNo(), Page.GetEntryCount() - 1, Page.GetEntryCount());
    return true;
}

bool TKVRBTreeLeafController::Find(TKVRBTreePage& Page, std::int32_t SessionID, bool Forward, TKVRKeyPath& Path,
                                   TKVRScanOperator ScanOperator, const std::uint8_t* Key) {
    const std::int32_t N = Page.GetEntryCount();
    if (N == 0) return false;
    // Without a key, every operator acts as soNone and starts at the leaf's first or last entry.
    const TKVRScanOperator Op = Key ? ScanOperator : soNone;
    std::int32_t I = -1;
    // The search modes: 0 the first of equal keys, 1 the last.
    auto Search = [&](int Mode) { return Page.BinarySearch(true, SessionID, Key, nullptr, 0, Mode); };
    if (Forward) {
        switch (Op) {
            case soEqual: {
                // Forward searches find the first qualifying entry. For example, in [10,20,20,30],
                // soAfter 20 takes the last 20 at index 2 and answers index 3; soAfter 25 misses
                // with index 3.
                const auto R = Search(0);
                if (R.Outcome == TKVRBTreePage::srFound) I = R.Index;
                break;
            }
            // The entry at index 0 lies before the key only if the key compares above it.
            // Otherwise no entry on this leaf lies before the key.
            case soBefore: if (Page.CompareWithEntry(true, SessionID, 0, Key) > 0) I = 0; break;
            case soAfter: {
                const auto R = Search(1);
                I = R.Outcome == TKVRBTreePage::srFound ? R.Index + 1 : R.Index;
                break;
            }
            case soBeforeOrEqual: if (Page.CompareWithEntry(true, SessionID, 0, Key) >= 0) I = 0; break;
            case soAfterOrEqual: I = Search(0).Index; break;
            default: I = 0; break;
        }
        // An index past the last entry means no match here, so the node tries its next child.
        if (I >= N) I = -1;
    } else {
        switch (Op) {
            case soEqual: {
                const auto R = Search(1);
                if (R.Outcome == TKVRBTreePage::srFound) I = R.Index;
                break;
            }
            case soBefore: {
                const auto R = Search(0);
                // Backward searches find the last qualifying entry: soBefore 20 in [10,20,20,30]
                // finds the first 20 at index 1 and answers index 0.
                I = R.Index - 1;
                break;
            }
            case soAfter: if (Page.CompareWithEntry(true, SessionID, N - 1, Key) < 0) I = N - 1; break;
            case soBeforeOrEqual: {
                const auto R = Search(1);
                // A miss gives the insertion point, so the entry before it is the last one below
                // the key. For example, 25 gives insertion point 3, so the answer is index 2.
                I = R.Outcome == TKVRBTreePage::srFound ? R.Index : R.Index - 1;
                break;
            }
            // Only the last entry is tested: if it is not at or after the key, none is.
            case soAfterOrEqual: if (Page.CompareWithEntry(true, SessionID, N - 1, Key) <= 0) I = N - 1; break;
            default: I = N - 1; break;
        }
    }
    if (I < 0) return false;
    Path.Push(Page.GetPageNo(), I, N);
    return true;
}

bool TKVRBTreeLeafController::FirstEntry(TKVRBTreePage& Page, std::int32_t, std::uint8_t* Key, std::uint8_t* Value) {
    if (Page.GetEntryCount() == 0) return false;
    std::memcpy(Key, Page.GetEntryPtr(0), static_cast<std::size_t>(Page.GetKeySize()));
    std::memcpy(Value, Page.GetValuePtr(0), static_cast<std::size_t>(Page.GetValueSize()));
    return true;
}

bool TKVRBTreeLeafController::LastEntry(TKVRBTreePage& Page, std::int32_t, std::uint8_t* Key, std::uint8_t* Value) {
    const std::int32_t N = Page.GetEntryCount();
    if (N == 0) return false;
    std::memcpy(Key, Page.GetEntryPtr(N - 1), static_cast<std::size_t>(Page.GetKeySize()));
    std::memcpy(Value, Page.GetValuePtr(N - 1), static_cast<std::size_t>(Page.GetValueSize()));
    return true;
}

// ---- TKVRBTreeNodeController -----------------------------------------------------------------------------

namespace {

// The child of a node entry a key (and record id) lies under: the last entry not above it.
std::int32_t ChildFor(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key, const std::uint8_t* RecordID) {
    CheckNodeNotEmpty(Page);
    const TKVRBTreePage::TSearchResult R = Page.BinarySearch(false, SessionID, Key, RecordID, 1, 2);
    // For example, separators [_,20,40] send 5 to child 0, 30 to child 1 and 40 to child 2.
    return R.Outcome == TKVRBTreePage::srFound ? R.Index : R.Index - 1;
}

// The children a search with Op against Key may find its entries under (First .. Last, possibly empty).
void ChildRange(TKVRBTreePage& Page, std::int32_t SessionID, TKVRScanOperator Op, const std::uint8_t* Key,
                std::int32_t& First, std::int32_t& Last) {
    const std::int32_t N = Page.GetEntryCount();
    First = 0;
    Last = N - 1;
    // No key or soNone leaves the full range of children.
    if (!Key || Op == soNone) return;
    const TKVRBTreePage::TSearchResult R = Page.BinarySearch(false, SessionID, Key, nullptr, 1, 0);
    const bool Found = R.Outcome == TKVRBTreePage::srFound;
    const std::int32_t FirstEqual = R.Index;  // or the insertion point
    std::int32_t LastEqual = FirstEqual;
    if (Found)
        while (LastEqual + 1 < N && Page.CompareWithEntry(false, SessionID, LastEqual + 1, Key) == 0) ++LastEqual;
    // With prefix columns a tie at a node may hide either order of the whole values (the leaves, which
    // read the records, settle it): entries before or after the key may then lie under any tied entry.
    const bool TiesUnknown = Found && Page.KeyRef().HasPrefixColumns();
    switch (Op) {
        case soEqual:
            // The child before the first equal separator may end with equal keys too. Separators
            // [_,20,20,40] with 20 give children 0 to 2; 30 gives only child 2.
            First = FirstEqual - 1;
            Last = Found ? LastEqual : First;
            break;
        case soBefore: Last = TiesUnknown ? LastEqual : FirstEqual - 1; break;
        // Without a tie only the child holding the key and those after it count. With an exact tie
        // the search starts at the last equal separator, unless prefix columns make ties unknown.
        case soAfter: First = Found && !TiesUnknown ? LastEqual : FirstEqual - 1; break;
        case soBeforeOrEqual: Last = Found ? LastEqual : FirstEqual - 1; break;
        case soAfterOrEqual: First = FirstEqual - 1; break;
        default: break;
    }
}

// Tries the children First .. Last of a node in turn (from Last down when not Forward): each gets its
// level on Path and Step, the first that answers True ends the search, and a child that answers False
// leaves Path as it was.
template <typename TStep>
bool SearchChildren(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path, std::int32_t First,
                    std::int32_t Last, bool Forward, TStep Step) {
    const std::int32_t N = Page.GetEntryCount();
    for (std::int32_t Done = 0; Done <= Last - First; ++Done) {
        const std::int32_t I = Forward ? First + Done : Last - Done;
        // The child's level is pushed before the descent and popped on failure, so the path always
        // ends at the child that answered.
        Path.Push(Page.GetPageNo(), I, N);
        TKVRBTreePage Child = Page.GetPage(SessionID, Page.GetChildPageNo(I));
        const bool Found = Step(Child);
        Child.PutPage();
        if (Found) return true;
        Path.Pop();
    }
    return false;
}

}  // namespace

int TKVRBTreeNodeController::CompareEntry(TKVRBTreePage& Page, bool, std::int32_t SessionID, std::int32_t EntryNo,
                                          const std::uint8_t* RecordID, const std::uint8_t* Key) {
    TKVRBTreeKeyRef& KeyRef = Page.KeyRef();
    // Reads the child's first entry on every tie. A separator equals its subtree's first key, so
    // the record id compared below orders the tie.
    TKeyBuffer FirstKey(KeyRef.KeySize);
    TKeyBuffer FirstValue(KeyRef.ValueSize);
    {
        TKVRBTreePage Child = Page.GetPage(SessionID, Page.GetChildPageNo(EntryNo));
        Child.FirstEntry(SessionID, FirstKey.Data(), FirstValue.Data());
        Child.PutPage();
    }
    const int C = KeyRef.CompareKeys(Key, FirstKey.Data(), true, SessionID, RecordID, FirstValue.Data());
    return C != 0 ? C : CompareKeyReferences(RecordID, FirstValue.Data(), KeyRef.ValueSize);
}

void TKVRBTreeNodeController::Insert(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key,
                                     TKVRKeyPath& Path, const std::uint8_t* RecordID) {
    const std::int32_t I = ChildFor(Page, SessionID, Key, RecordID);
    // Records the chosen child so a split or merge below can find its parent entry.
    Path.Push(Page.GetPageNo(), I, Page.GetEntryCount());
    TKVRBTreePage Child = Page.GetPage(SessionID, Page.GetChildPageNo(I));
    Child.Insert(SessionID, Key, Path, RecordID);
    Child.PutPage();
}

bool TKVRBTreeNodeController::Delete(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key,
                                     TKVRKeyPath& Path, const std::uint8_t* RecordID) {
    const std::int32_t I = ChildFor(Page, SessionID, Key, RecordID);
    Path.Push(Page.GetPageNo(), I, Page.GetEntryCount());
    TKVRBTreePage Child = Page.GetPage(SessionID, Page.GetChildPageNo(I));
    const bool Deleted = Child.Delete(SessionID, Key, Path, RecordID);
    Child.PutPage();
    return Deleted;
}

void TKVRBTreeNodeController::FreePages(TKVRBTreePage& Page, std::int32_t SessionID, bool KeepRoot) {
    // Frees recursively after visiting each child; children never keep their pages.
    for (std::int32_t I = 0; I < Page.GetEntryCount(); ++I) {
        TKVRBTreePage Child = Page.GetPage(SessionID, Page.GetChildPageNo(I));
        Child.FreePages(SessionID, false);
        Child.PutPage();
    }
    if (KeepRoot && Page.IsRoot()) {
        Page.InitRoot();
    } else {
        Page.RemovePage(SessionID, Page.GetPageNo());
    }
}

void TKVRBTreeNodeController::CheckIntegrity(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path) {
    const std::int32_t N = Page.GetEntryCount();
    const std::int32_t PageNo = Page.GetPageNo();
    if (N == 0) RaisePageEmpty();
    // The outer neighbours of the first and last child are the nearest children of this node's own
    // neighbours: links run across parents.
    auto NeighbourChild = [&](std::int32_t NeighbourNo, bool Last) {
        if (NeighbourNo == -1) return -1;
        TKVRBTreePage Neighbour = Page.GetPage(SessionID, NeighbourNo);
        // -2 differs from -1, so an edge child with a leaf or empty outer neighbour fails the link
        // check.
        if (Neighbour.IsLeaf() || Neighbour.GetEntryCount() == 0) return -2;  // never a child's neighbour
        return Neighbour.GetChildPageNo(Last ? Neighbour.GetEntryCount() - 1 : 0);
    };
    const std::int32_t OuterPrev = NeighbourChild(Page.GetPrevPageNo(), true);
    const std::int32_t OuterNext = NeighbourChild(Page.GetNextPageNo(), false);
    for (std::int32_t I = 0; I < N; ++I) {
        const std::int32_t ChildNo = Page.GetChildPageNo(I);
        // A child that is the page itself or already on the path closes a loop.
        if (ChildNo == PageNo || Path.ContainsPage(ChildNo)) RaiseIntegrity(errIndexCircularLinks, PageNo, I);
        Path.Push(PageNo, I, N);
        TKVRBTreePage Child = Page.GetPage(SessionID, ChildNo);
        // A root found as a child also means the links run in a circle.
        if (Child.IsRoot()) RaiseIntegrity(errIndexCircularLinks, PageNo, I);
        if (Child.GetPrevPageNo() != (I > 0 ? Page.GetChildPageNo(I - 1) : OuterPrev))
            RaiseIntegrity(errIndexPrevLink, PageNo, I);
        if (Child.GetNextPageNo() != (I + 1 < N ? Page.GetChildPageNo(I + 1) : OuterNext))
            RaiseIntegrity(errIndexNextLink, PageNo, I);
        Child.CheckIntegrity(SessionID, Path);
        Child.PutPage();
        Path.Pop();
    }
    TKVRBTreeKeyRef& KeyRef = Page.KeyRef();
    const bool Prefixes = KeyRef.HasPrefixColumns();
    TKeyBuffer LastKey(KeyRef.KeySize), LastValue(KeyRef.ValueSize), FirstKey(KeyRef.KeySize),
        FirstValue(KeyRef.ValueSize);
    auto Compare = [&](const std::uint8_t* A, const std::uint8_t* B) {
        return KeyRef.CompareKeys(A, B, false, -1, nullptr, nullptr);
    };
    for (std::int32_t I = 1; I < N; ++I) {
        if (I + 1 < N && Compare(Page.GetEntryPtr(I), Page.GetEntryPtr(I + 1)) > 0)
            RaiseIntegrity(errIndexNodeOrder, PageNo, I);
        // A child whose leaves are all empty (an older tree's) bounds nothing.
        bool HasLast, HasFirst;
        {
            TKVRBTreePage Before = Page.GetPage(SessionID, Page.GetChildPageNo(I - 1));
            HasLast = Before.Controller().LastEntry(Before, SessionID, LastKey.Data(), LastValue.Data());
        }
        if (HasLast && Compare(LastKey.Data(), Page.GetEntryPtr(I)) > 0) RaiseIntegrity(errIndexChildLastAbove, PageNo, I);
        {
            TKVRBTreePage AtI = Page.GetPage(SessionID, Page.GetChildPageNo(I));
            HasFirst = AtI.Controller().FirstEntry(AtI, SessionID, FirstKey.Data(), FirstValue.Data());
        }
        if (HasFirst && Compare(FirstKey.Data(), Page.GetEntryPtr(I)) < 0) RaiseIntegrity(errIndexChildFirstBelow, PageNo, I);
        // Without prefix columns, equal keys across a boundary need the left record id below the
        // right one.
        if (HasLast && HasFirst && !Prefixes && Compare(LastKey.Data(), FirstKey.Data()) == 0 &&
            CompareKeyReferences(LastValue.Data(), FirstValue.Data(), KeyRef.ValueSize) >= 0)
            RaiseIntegrity(errIndexDuplicateOrder, PageNo, I);
    }
}

bool TKVRBTreeNodeController::FindExact(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key,
                                        TKVRKeyPath& Path, const std::uint8_t* RecordID) {
    CheckNodeNotEmpty(Page);
    std::int32_t First, Last;
    // Equal keys may span several children, so each child in the soEqual range is tried in turn.
    ChildRange(Page, SessionID, soEqual, Key, First, Last);
    return SearchChildren(Page, SessionID, Path, First, Last, true,
                          [&](TKVRBTreePage& Child) { return Child.FindExact(SessionID, Key, Path, RecordID); });
}

// First and Last pass over an empty leaf an older tree may hold.
bool TKVRBTreeNodeController::First(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path) {
    CheckNodeNotEmpty(Page);
    return SearchChildren(Page, SessionID, Path, 0, Page.GetEntryCount() - 1, true,
                          [&](TKVRBTreePage& Child) { return Child.First(SessionID, Path); });
}

bool TKVRBTreeNodeController::Last(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path) {
    CheckNodeNotEmpty(Page);
    return SearchChildren(Page, SessionID, Path, 0, Page.GetEntryCount() - 1, false,
                          [&](TKVRBTreePage& Child) { return Child.Last(SessionID, Path); });
}

bool TKVRBTreeNodeController::Find(TKVRBTreePage& Page, std::int32_t SessionID, bool Forward, TKVRKeyPath& Path,
                                   TKVRScanOperator ScanOperator, const std::uint8_t* Key) {
    std::int32_t First, Last;
    ChildRange(Page, SessionID, ScanOperator, Key, First, Last);
    // The clamps keep the range inside the node; an empty node gives an empty range and answers
    // false.
    return SearchChildren(Page, SessionID, Path, std::max(First, 0), std::min(Last, Page.GetEntryCount() - 1), Forward,
                          [&](TKVRBTreePage& Child) { return Child.Find(SessionID, Forward, Path, ScanOperator, Key); });
}

bool TKVRBTreeNodeController::FirstEntry(TKVRBTreePage& Page, std::int32_t SessionID, std::uint8_t* Key,
                                         std::uint8_t* Value) {
    CheckNodeNotEmpty(Page);
    // Children are tried in order, so subtrees holding only empty leaves are passed over.
    for (std::int32_t I = 0; I < Page.GetEntryCount(); ++I) {
        TKVRBTreePage Child = Page.GetPage(SessionID, Page.GetChildPageNo(I));
        if (Child.Controller().FirstEntry(Child, SessionID, Key, Value)) return true;
    }
    return false;
}

bool TKVRBTreeNodeController::LastEntry(TKVRBTreePage& Page, std::int32_t SessionID, std::uint8_t* Key,
                                        std::uint8_t* Value) {
    CheckNodeNotEmpty(Page);
    for (std::int32_t I = Page.GetEntryCount() - 1; I >= 0; --I) {
        TKVRBTreePage Child = Page.GetPage(SessionID, Page.GetChildPageNo(I));
        if (Child.Controller().LastEntry(Child, SessionID, Key, Value)) return true;
    }
    return false;
}

void TKVRBTreeNodeController::InsertChildEntry(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key,
                                               TKVRKeyPath& Path, std::int32_t ChildPageNo) {
    const std::int32_t N = Page.GetEntryCount();
    // The new child goes right after the entry the path followed down, the one that split: entry 2
    // of 5 puts it at 3. With 0 or 1 entries it is appended, as in a root split.
    const std::int32_t At = N > 1 ? Path.Current().EntryNo + 1 : N;
    std::uint8_t Value[4];
    // The child's page number is stored as the node's 4-byte little-endian value.
    StoreLE32(Value, std::uint32_t(ChildPageNo));
    Page.InsertEntryAt(Key, Value, At);
    // An overfull node splits in turn, and the split may climb to the root.
    if (Page.IsOverfull()) Page.Split(SessionID, Path);
}

void TKVRBTreeNodeController::DeleteChildEntry(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path,
                                               bool MergedIntoPrevious) {
    const std::int32_t E = Path.Current().EntryNo;
    const std::int32_t N = Page.GetEntryCount();
    TKVRBTreeKeyRef& KeyRef = Page.KeyRef();
    // The separator that bounded the merged entries from above moves, so searches still find them.
    if (MergedIntoPrevious) {
        // The subtree under this node loses its first child: it now starts with entry 1's subtree.
        if (E == 0 && N > 1) {
            // Finds the nearest ancestor level not at entry 0; that level's separator bounds this
            // subtree from below and now takes entry 1's key.
            std::int32_t L = Path.CurrentLevel - 1;
            while (L >= 0 && Path.Levels[L].EntryNo == 0) --L;
            if (L >= 0) {
                TKVRBTreePage Ancestor = Page.GetPage(SessionID, Path.Levels[L].PageNo);
                Ancestor.SetKey(Path.Levels[L].EntryNo, Page.GetEntryPtr(1));
                Ancestor.PutPage();
            }
        }
    } else {
        // The next subtree now starts with the merged entries, bounded below by entry E's key.
        std::int32_t L = Path.CurrentLevel;
        auto IsLastOfItsPage = [&](std::int32_t Level) {
            // At this page's own level, the live count N is used; the other levels use the counts
            // recorded on the way down.
            const std::int32_t Count = Level == Path.CurrentLevel ? N : Path.Levels[Level].EntryCount;
            return Path.Levels[Level].EntryNo >= Count - 1;
        };
        while (L >= 0 && IsLastOfItsPage(L)) --L;
        if (L >= 0) {
            TKeyBuffer Separator(KeyRef.KeySize);
            if (E > 0) {
                std::memcpy(Separator.Data(), Page.GetEntryPtr(E), static_cast<std::size_t>(KeyRef.KeySize));
            } else {
                // Entry 0's key is never compared, so it is no bound: a merge into the previous page may have
                // raised the bound of this node's subtree above it. The bound is the separator of the nearest
                // level above that is not its page's first entry; on the leftmost spine there is none, and
                // the key written lands in an entry 0 once the single-entry nodes above have merged away.
                std::int32_t A = Path.CurrentLevel - 1;
                while (A >= 0 && Path.Levels[A].EntryNo == 0) --A;
                if (A >= 0) {
                    TKVRBTreePage Ancestor = Page.GetPage(SessionID, Path.Levels[A].PageNo);
                    std::memcpy(Separator.Data(), Ancestor.GetEntryPtr(Path.Levels[A].EntryNo),
                                static_cast<std::size_t>(KeyRef.KeySize));
                }
            }
            // The separator of the next subtree is either entry E+1 on this page or the entry
            // after the path at ancestor level L.
            if (L == Path.CurrentLevel) {
                Page.SetKey(E + 1, Separator.Data());
            } else {
                TKVRBTreePage Ancestor = Page.GetPage(SessionID, Path.Levels[L].PageNo);
                Ancestor.SetKey(Path.Levels[L].EntryNo + 1, Separator.Data());
                Ancestor.PutPage();
            }
        }
    }
    // The entry is deleted only after the separator moves, because they read entries E and 1
    // first.
    Page.DeleteEntryAt(E);
    if (Page.IsUnderfull()) {
        const bool Merged = Page.TryMerge(SessionID, Path);
        // A root cannot merge, so a root left with one child collapses instead.
        if (!Merged && Page.IsRoot()) Page.CollapseRoot(SessionID);
    }
}
