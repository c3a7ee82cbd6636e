#pragma once
// The B-tree: search, insertion with page splits, deletion with merges and root collapse, positioning by
// scan operator, freeing a tree and checking it. Pages have the format drawn in KVRBTreeKeys.h.
//
// A tree is driven from its root page, whose number never changes: a root split moves the root's entries
// into two new pages and keeps the root as their parent; a root left with one child takes the child's
// content. Every page an operation takes is lent for one session and given back before the operation
// returns, also when it fails; every page it changes is marked dirty before the change. A failed operation
// leaves its changes in the session's change set for the caller's rollback (TKVRPageOperation).
//
// Invariants the operations keep:
//   - entries are ordered by key (the key reference's CompareKeys) and among equal keys by value
//     (CompareKeyReferences); a node entry stands for the first (key, value) of its subtree;
//   - the pages of a level are linked both ways, across parents, and the root's links are -1;
//   - no page but the root is ever empty: a page that loses its last entry always merges away. Underfull
//     pages are legal (there is no redistribution), and readers pass over an empty leaf an older tree may
//     hold; an empty node is refused as damaged (20025);
//   - a page holds at least TKVRBTreeKeyRef::MinEntriesPerPage entries: Insert refuses a key reference too
//     large for the page size (37500) before it changes anything.
//
// Paths (TKVRKeyPath): a descent pushes one level per node; a leaf that finds its entry pushes itself too.
// A leaf that splits or merges does not, so CurrentLevel then equals Count and Up reaches its parent.

#include <cstdint>

#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/KVRBTreeKeys.h"
#include "engine/storage/KVRPage.h"

class TKVRBTreePage;

// The tree operations of one kind of page. Stateless: the leaf and node controllers are shared by every
// page view. Key is a stored key (KeySize bytes), RecordID and Value a leaf value (ValueSize bytes).
class TKVRBTreePageController {
public:
    virtual ~TKVRBTreePageController() = default;

    // Orders (Key, RecordID) against entry EntryNo when their keys tie: on a leaf by the values, on a node
    // by the first (key, value) of the entry's subtree.
    virtual int CompareEntry(TKVRBTreePage& Page, bool Resolve, std::int32_t SessionID, std::int32_t EntryNo,
                             const std::uint8_t* RecordID, const std::uint8_t* Key) = 0;
    virtual void Insert(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path,
                        const std::uint8_t* RecordID) = 0;
    virtual bool Delete(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path,
                        const std::uint8_t* RecordID) = 0;
    virtual void FreePages(TKVRBTreePage& Page, std::int32_t SessionID, bool KeepRoot) = 0;
    virtual void CheckIntegrity(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path) = 0;
    virtual bool FindExact(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path,
                           const std::uint8_t* RecordID) = 0;
    virtual bool First(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path) = 0;
    virtual bool Last(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path) = 0;
    virtual bool Find(TKVRBTreePage& Page, std::int32_t SessionID, bool Forward, TKVRKeyPath& Path,
                      TKVRScanOperator ScanOperator, const std::uint8_t* Key) = 0;
    // The key (and value) of the first or last entry of the subtree; False when every leaf in it is empty.
    virtual bool FirstEntry(TKVRBTreePage& Page, std::int32_t SessionID, std::uint8_t* Key, std::uint8_t* Value) = 0;
    virtual bool LastEntry(TKVRBTreePage& Page, std::int32_t SessionID, std::uint8_t* Key, std::uint8_t* Value) = 0;
};

class TKVRBTreeLeafController final : public TKVRBTreePageController {
public:
    static TKVRBTreeLeafController Instance;

    int CompareEntry(TKVRBTreePage& Page, bool Resolve, std::int32_t SessionID, std::int32_t EntryNo,
                     const std::uint8_t* RecordID, const std::uint8_t* Key) override;
    void Insert(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path,
                const std::uint8_t* RecordID) override;
    bool Delete(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path,
                const std::uint8_t* RecordID) override;
    void FreePages(TKVRBTreePage& Page, std::int32_t SessionID, bool KeepRoot) override;
    void CheckIntegrity(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path) override;
    bool FindExact(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path,
                   const std::uint8_t* RecordID) override;
    bool First(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path) override;
    bool Last(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path) override;
    bool Find(TKVRBTreePage& Page, std::int32_t SessionID, bool Forward, TKVRKeyPath& Path,
              TKVRScanOperator ScanOperator, const std::uint8_t* Key) override;
    bool FirstEntry(TKVRBTreePage& Page, std::int32_t SessionID, std::uint8_t* Key, std::uint8_t* Value) override;
    bool LastEntry(TKVRBTreePage& Page, std::int32_t SessionID, std::uint8_t* Key, std::uint8_t* Value) override;

    // The entry holding exactly (Key, RecordID), or -1. A nil Key scans the page for the value.
    static std::int32_t FindEntryWithValue(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key,
                                           const std::uint8_t* RecordID);
};

class TKVRBTreeNodeController final : public TKVRBTreePageController {
public:
    static TKVRBTreeNodeController Instance;

    int CompareEntry(TKVRBTreePage& Page, bool Resolve, std::int32_t SessionID, std::int32_t EntryNo,
                     const std::uint8_t* RecordID, const std::uint8_t* Key) override;
    void Insert(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path,
                const std::uint8_t* RecordID) override;
    bool Delete(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path,
                const std::uint8_t* RecordID) override;
    void FreePages(TKVRBTreePage& Page, std::int32_t SessionID, bool KeepRoot) override;
    void CheckIntegrity(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path) override;
    bool FindExact(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path,
                   const std::uint8_t* RecordID) override;
    bool First(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path) override;
    bool Last(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path) override;
    bool Find(TKVRBTreePage& Page, std::int32_t SessionID, bool Forward, TKVRKeyPath& Path,
              TKVRScanOperator ScanOperator, const std::uint8_t* Key) override;
    bool FirstEntry(TKVRBTreePage& Page, std::int32_t SessionID, std::uint8_t* Key, std::uint8_t* Value) override;
    bool LastEntry(TKVRBTreePage& Page, std::int32_t SessionID, std::uint8_t* Key, std::uint8_t* Value) override;

    // Adds the entry (Key, ChildPageNo) after the entry Path's current level points at (at the end of a
    // node with at most one entry); splits the node when it overflows.
    static void InsertChildEntry(TKVRBTreePage& Page, std::int32_t SessionID, const std::uint8_t* Key,
                                 TKVRKeyPath& Path, std::int32_t ChildPageNo);
    // Removes the entry of a child that merged into a sibling (the one Path's current level points at),
    // first repairing the separator that bounded the merged entries; merges or collapses this node when it
    // becomes underfull.
    static void DeleteChildEntry(TKVRBTreePage& Page, std::int32_t SessionID, TKVRKeyPath& Path,
                                 bool MergedIntoPrevious);
};

// A view of one lent B-tree page: header access, entry addressing, and the tree operations, forwarded to
// the leaf or node controller by the page's IsLeaf byte. Owns its page: the destructor gives it back
// quietly, PutPage gives it back and raises what returning it raises. Move-only.
class TKVRBTreePage : public TKVRPageController {
public:
    // Lent pages of the tree KeyRef lays out, from Manager. Manager and KeyRef outlive the view.
    // NewPage: a new page (AddPage) with InitPage applied. GetPage: page PageNo, whose header is checked
    // against the key reference and the page size (37501 when it cannot be a page of this tree).
    static TKVRBTreePage NewPage(TKVRPageManager& Manager, TKVRBTreeKeyRef& KeyRef, std::int32_t SessionID);
    static TKVRBTreePage GetPage(TKVRPageManager& Manager, TKVRBTreeKeyRef& KeyRef, std::int32_t SessionID,
                                 std::int32_t PageNo);

    TKVRBTreePage(TKVRBTreePage&& Other) noexcept;
    TKVRBTreePage& operator=(TKVRBTreePage&&) = delete;
    ~TKVRBTreePage() override = default;

    // Pages reached from this one. A chain of views reached from one another longer than MaxViewDepth
    // means the pages' links run in a circle (a damaged tree): 37501. So does an operation other than
    // FreePages and CheckIntegrity (which visit every page) that lends more than MaxLendsPerOperation
    // pages: a sound tree needs a few per level, a damaged one whose children are shared could send a
    // search through exponentially many.
    static constexpr std::int32_t MaxViewDepth = 4 * TKVRKeyPath::MaxLevels;
    static constexpr std::int64_t MaxLendsPerOperation = std::int64_t(1) << 20;
    TKVRBTreePage NewPage(std::int32_t SessionID) const;
    TKVRBTreePage GetPage(std::int32_t SessionID, std::int32_t PageNo) const;
    void PutPage() { FLent.Release(); FPage = nullptr; }
    // Schedules PageNo's removal with the session's changes.
    void RemovePage(std::int32_t SessionID, std::int32_t PageNo) const { FManager->RemovePage(SessionID, PageNo); }

    TKVRPageManager& Manager() const { return *FManager; }
    TKVRBTreeKeyRef& KeyRef() const { return *FKeyRef; }
    TKVRBTreePageController& Controller() const {
        return IsLeaf() ? static_cast<TKVRBTreePageController&>(TKVRBTreeLeafController::Instance)
                        : static_cast<TKVRBTreePageController&>(TKVRBTreeNodeController::Instance);
    }

    // ---- header (setters mark the page dirty) ----
    bool IsRoot() const { return TKVRBTreePageHeader::IsRoot(GetData()); }
    void SetIsRoot(bool V) { Touch(); TKVRBTreePageHeader::SetIsRoot(GetData(), V); }
    bool IsLeaf() const { return TKVRBTreePageHeader::IsLeaf(GetData()); }
    void SetIsLeaf(bool V) { Touch(); TKVRBTreePageHeader::SetIsLeaf(GetData(), V); }
    std::int32_t GetPrevPageNo() const { return TKVRBTreePageHeader::PrevPageNo(GetData()); }
    void SetPrevPageNo(std::int32_t V) { Touch(); TKVRBTreePageHeader::SetPrevPageNo(GetData(), V); }
    std::int32_t GetNextPageNo() const { return TKVRBTreePageHeader::NextPageNo(GetData()); }
    void SetNextPageNo(std::int32_t V) { Touch(); TKVRBTreePageHeader::SetNextPageNo(GetData(), V); }
    std::uint8_t GetRootFlag() const { return TKVRBTreePageHeader::RootFlag(GetData()); }
    void SetRootFlag(std::uint8_t V) { Touch(); TKVRBTreePageHeader::SetRootFlag(GetData(), V); }
    bool GetExtendedEntries() const { return TKVRBTreePageHeader::ExtendedEntries(GetData()); }
    void SetExtendedEntries(bool V) { Touch(); TKVRBTreePageHeader::SetExtendedEntries(GetData(), V); }
    std::int32_t GetExtraHeaderSize() const { return TKVRBTreePageHeader::ExtraHeaderSize(GetData()); }
    void SetExtraHeaderSize(std::int32_t V) {
        Touch();
        TKVRBTreePageHeader::SetExtraHeaderSize(GetData(), std::uint16_t(V));
    }
    void SetKeySize(std::int32_t V) { Touch(); TKVRBTreePageHeader::SetKeySize(GetData(), std::uint16_t(V)); }
    std::int32_t GetKeySize() const { return TKVRBTreePageHeader::KeySize(GetData()); }
    std::int32_t GetEntryCount() const { return TKVRBTreePageHeader::EntryCount(GetData()); }
    void SetEntryCount(std::int32_t V) { Touch(); TKVRBTreePageHeader::SetEntryCount(GetData(), std::uint16_t(V)); }
    std::int32_t GetHeaderSize() const {
        return TKVRBTreePageHeader::Size + TKVRBTreePageHeader::ExtraHeaderSize(GetData());
    }
    std::int32_t GetValueSize() const { return IsLeaf() ? FKeyRef->ValueSize : TKVRBTreePageHeader::NodeValueSize; }
    std::int32_t GetEntrySize() const {
        return GetKeySize() + GetValueSize() +
               (TKVRBTreePageHeader::ExtendedEntries(GetData()) ? TKVRBTreePageHeader::ExtendedEntryBytes : 0);
    }
    std::uint8_t* GetEntryPtr(std::int32_t I) const { return GetData() + GetHeaderSize() + I * GetEntrySize(); }
    std::uint8_t* GetValuePtr(std::int32_t I) const { return GetEntryPtr(I) + GetKeySize(); }
    // The child page number of node entry I.
    std::int32_t GetChildPageNo(std::int32_t I) const { return std::int32_t(LoadLE32(GetValuePtr(I))); }
    void SetKey(std::int32_t I, const std::uint8_t* Key);
    void SetValue(std::int32_t I, const std::uint8_t* Value);

    // InitPage: a non-root node without entries or neighbours. InitRoot: an empty root leaf of the key
    // reference's KeySize.
    void InitPage();
    void InitRoot();
    // The whole header of Source and its Count entries from First as this page's entries.
    void CopyHeaderAndEntries(const TKVRBTreePage& Source, std::int32_t First, std::int32_t Count);
    // Source's Count entries from First after or before this page's entries.
    void AppendEntries(const TKVRBTreePage& Source, std::int32_t First, std::int32_t Count);
    void PrependEntries(const TKVRBTreePage& Source, std::int32_t First, std::int32_t Count);

    // Node-only steps (20020 and 20024 on a leaf); see TKVRBTreeNodeController.
    void NodeInsertEntry(std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path, std::int32_t ChildPageNo);
    void NodeDeleteEntry(std::int32_t SessionID, TKVRKeyPath& Path, bool MergedIntoPrevious);

    // ---- tree operations, from this page down ----
    // Adds (Key, RecordID). On the root, first refuses a key reference too large for the pages (37500).
    void Insert(std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path, const std::uint8_t* RecordID);
    // Removes the entry (Key, RecordID); False when there is none.
    bool Delete(std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path, const std::uint8_t* RecordID);
    // Removes every page of the subtree; with KeepRoot the root stays, as an empty tree.
    void FreePages(std::int32_t SessionID, bool KeepRoot) { Controller().FreePages(*this, SessionID, KeepRoot); }
    // Checks order, separators and links of the subtree (20025, 20028-20034, 20194). Path is its position;
    // from an empty path the page must be the root, with no neighbours (37501, 20033, 20034).
    void CheckIntegrity(std::int32_t SessionID, TKVRKeyPath& Path);
    // Extends Path to the entry (Key, RecordID); False (Path as it was) when there is none.
    bool FindExact(std::int32_t SessionID, const std::uint8_t* Key, TKVRKeyPath& Path, const std::uint8_t* RecordID);
    // Where Insert would add Key with the smallest value the tree orders: the leaf, the entry index on it
    // and the leaf's entry count then. Found by Insert's own descent from this page, the root, without
    // changing anything. Every entry before that place has a smaller key and every entry from it on a key
    // at least Key's, so the answer, whether an entry with Key's key follows (on this leaf or, at its end,
    // first on a following one), tells whether Key is in the tree. For keys without prefix columns, whose
    // stored keys order them alone: while no entry with Key's key exists, Insert of (Key, any RecordID)
    // takes the same descent and adds the entry at the same index.
    struct TInsertPoint {
        std::int32_t LeafPageNo = -1;
        std::int32_t EntryNo = 0;
        std::int32_t EntryCount = 0;
    };
    bool FindInsertPoint(std::int32_t SessionID, const std::uint8_t* Key, TInsertPoint& Point);
    // Adds (Key, RecordID) at Point, found on this tree while it had the state it has now, when the leaf
    // takes the entry without a split: False, nothing changed, when it would split, when the leaf is the
    // root (whose insert checks the key reference first) or when the page is no longer that leaf.
    static bool InsertAtPoint(TKVRPageManager& Manager, TKVRBTreeKeyRef& KeyRef, std::int32_t SessionID,
                              const TInsertPoint& Point, const std::uint8_t* Key, const std::uint8_t* RecordID);
    // Extends Path to the first or last entry; False for an empty subtree.
    bool First(std::int32_t SessionID, TKVRKeyPath& Path);
    bool Last(std::int32_t SessionID, TKVRKeyPath& Path);
    // Extends Path to the first (Forward) or last entry whose key satisfies ScanOperator against Key
    // (soNone, or a nil Key: any entry); False when none does. Leaves settle prefix ties by the records
    // (against the record last given to the key reference's MakeKey).
    bool Find(std::int32_t SessionID, bool Forward, TKVRKeyPath& Path, TKVRScanOperator ScanOperator,
              const std::uint8_t* Key);
    // The key (and value) of the subtree's first or last entry; 20025 when the subtree holds none.
    void FirstKey(std::int32_t SessionID, std::uint8_t* Key);
    void LastKey(std::int32_t SessionID, std::uint8_t* Key);
    void FirstEntry(std::int32_t SessionID, std::uint8_t* Key, std::uint8_t* Value);
    void LastEntry(std::int32_t SessionID, std::uint8_t* Key, std::uint8_t* Value);

    // Moves Path, a descent to a leaf entry of the tree whose pages Manager lends, to the next (Forward) or
    // previous leaf entry: the deepest level whose entry has a neighbour on its page moves to it, and every
    // level below moves to the neighbouring page of its level, at its first (last) entry. Path's EntryCounts
    // are those seen when it was built. Leaves without entries, which an older tree may hold, are passed
    // over. False, Path unchanged, at the end of the tree. Raises EmptyPathCode "Index error: invalid
    // position" for a path without levels, MissingLinkCode "Index error: invalid page number" when a page
    // to move from has no neighbour, and 37501 after more than MaxLendsPerOperation empty leaves.
    static bool MovePath(TKVRPageManager& Manager, TKVRBTreeKeyRef& KeyRef, std::int32_t SessionID, TKVRKeyPath& Path,
                         bool Forward, std::int32_t EmptyPathCode, std::int32_t MissingLinkCode);

    // ---- shared steps ----
    // Fill rules, with D the page data size, E the entry size and H the header size.
    bool HasRoom() const;      // (n + 1)E + H <= D
    bool IsOverfull() const;   // nE + H > D
    bool IsUnderfull() const;  // nE < (D - H) div 2
    // (n + m)E + H < the sibling's D, strictly; always True for an empty page, which must leave the tree.
    bool CanMergeWith(const TKVRBTreePage& Sibling) const;
    // Lets the buffer hold one entry more than the page size, so a full page can take an entry before
    // it is split; the page's data size stays the nominal one.
    void GrowForInsert();
    // CompareKeys(Key, key of entry EntryNo), the entry's value as record 2 on a leaf.
    int CompareWithEntry(bool Resolve, std::int32_t SessionID, std::int32_t EntryNo, const std::uint8_t* Key);
    int CompareValue(const std::uint8_t* RecordID, std::int32_t EntryNo) const;
    // Opens a gap at Index for an entry with Key (nil: a zero key) and Value.
    void InsertEntryAt(const std::uint8_t* Key, const std::uint8_t* Value, std::int32_t Index);
    // 20025 on an empty page.
    void DeleteEntryAt(std::int32_t Index);

    enum TSearchOutcome { srFound = 1, srNotFound = 2, srEmpty = 5 };
    struct TSearchResult {
        std::int32_t Index;  // found: the entry (see Mode); not found: the insertion point
        TSearchOutcome Outcome;
    };
    // Binary search over entries StartIndex .. n - 1 for Key (and RecordID, when given, among equal keys).
    // Mode 0 gives the first of a run of equal keys, 1 the last, 2 any.
    TSearchResult BinarySearch(bool Resolve, std::int32_t SessionID, const std::uint8_t* Key,
                               const std::uint8_t* RecordID, std::int32_t StartIndex, int Mode);

    // Split, merge and collapse steps, used by the controllers.
    void Split(std::int32_t SessionID, TKVRKeyPath& Path);
    bool TryMerge(std::int32_t SessionID, TKVRKeyPath& Path);
    void CollapseRoot(std::int32_t SessionID);

private:
    TKVRBTreePage(TKVRPageManager& Manager, TKVRBTreeKeyRef& KeyRef, TKVRLentPage Page);
    void Touch() { FPage->SetDirty(true); }
    // Raises 37501 unless the header fits this tree and the page size.
    void CheckHeader() const;
    // Raises 37501 unless this root has no neighbours, as a root never has.
    void CheckRootLinks() const;
    // Raises 37501 when Path holds no parent of this page (the page is not the root, yet an operation
    // started from it).
    static void CheckHasParent(const TKVRKeyPath& Path, std::int32_t PageNo);
    void SplitPage(std::int32_t SessionID, TKVRKeyPath& Path);
    // FindInsertPoint from this page down, with Least the smallest value.
    bool SeekInsertPoint(std::int32_t SessionID, const std::uint8_t* Key, const std::uint8_t* Least,
                         TInsertPoint& Point);
    void SplitRoot(std::int32_t SessionID, TKVRKeyPath& Path);
    bool MergeWith(std::int32_t SessionID, TKVRKeyPath& Path, TKVRBTreePage& Sibling);
    void MergeIntoPrevious(std::int32_t SessionID, TKVRKeyPath& Path, TKVRBTreePage& Previous);
    void MergeIntoNext(std::int32_t SessionID, TKVRKeyPath& Path, TKVRBTreePage& Next);

    TKVRLentPage FLent;
    TKVRPageManager* FManager;
    TKVRBTreeKeyRef* FKeyRef;
    std::int32_t FDepth = 0;  // views between this one and the one an operation started from
};
