#pragma once
// Pages and the page cache every storage engine builds on.
//
// Page header, 40 bytes at the start of every page of the database file (integers little-endian, fields at
// unaligned offsets; read and written only through TKVRPageHeader, never by overlaying a struct):
//   offset size  field
//      0    4    Signature        "KVRP" (4B 56 52 50); written on new pages, not checked on read
//      4    4    VersionStamp     i32; 0 in a fresh header, random 0..0x3FFFFFFE on a page a session adds,
//                                 advanced by the disk store on every write; 0x7FFFFFFF marks a page
//                                 that was freed or cannot be read
//      8    2    PageType         u16 TKVRPageType
//     10    4    NextPageNo       i32; next page of a page chain, -1 for none
//     14    4    DataCrc          u32 CRC-32 of the plain data area (encrypted files only)
//     18    1    reserved         0
//     19    1    reserved         0
//     20    1    CryptoAlgorithm  cipher id the data area was enciphered with; 0 otherwise
//     21    1    reserved         0
//     22    4    OwnerTableID     i32; owning table's ID on record pages, else -1
//     26    4    reserved         i32 -1
//     30    2    reserved         u16 0
//     32    8    reserved         zero (left as the zero-filled allocation made it)
//     40    PageSize - 40         the page's data
// Memory and temporary stores have no header (HeaderSize 0): their data starts at byte 0. Every buffer the
// page allocates nevertheless starts with the 32 initialised header bytes until its user overwrites them.
//
// Where a page lives (exactly one place at a time):
//   - in the manager's Cache: clean, or lent and possibly changed in place by the session that holds it;
//   - in one session's DirtyPages: changed and not yet written (lent or idle). Past MaxResidentChanges
//     idle changed pages in memory, a session's least recently used ones give their buffer up until they
//     are lent again or committed; they stay listed, with their flags, and the session gets back its own
//     copy. A page whose number the session added waits at its own place in the store when the store
//     keeps one (InternalSpillInPlace: enciphered there in an encrypted file, and the commit has nothing
//     left to write for it); any other waits in the session's spill stream (a temporary stream), except
//     in a store that wipes released pages (an encrypted file), whose plain content must not reach a
//     temporary file. Only pages that own a buffer of PageSize bytes spill. A failed spill leaves the page
//     in memory; a failed read-back raises (a commit fails as on a failed write);
//   - orphaned: a lent page whose number was given a newer copy (the number was reused, or a session
//     committed a newer content); it is freed when its last lender returns it and is never filed again.
// Invariants the manager keeps:
//   - a lent page (UseCount > 0) is never freed, evicted or reloaded;
//   - a page with uncommitted changes is never evicted or reloaded (idle changed pages sit in DirtyPages,
//     which eviction never looks at);
//   - a page whose read failed or whose type did not match never enters the Cache;
//   - after every PutPage and ApplyChanges the Cache holds at most MaxCachedPages idle pages. The bound is
//     soft: lent pages may take the Cache above it until they are returned;
//   - a change is never dropped silently: a changed page that comes back orphaned (another session
//     committed or reused its number meanwhile) marks its session, whose next ApplyChanges then raises
//     37100 until a CancelChanges succeeds; a guarded operation whose rollback fails marks it with 37101;
//   - a lent clean page changes only after its lender marked it changed (SetDirty). Builds with
//     KVR_CHECK_PAGE_WRITES (debug and test builds) check this on its return and stop the process at once
//     when a change was made without the mark, since such a change would stay in the shared Cache as
//     committed content and survive every rollback.
//
// Undo points. An operation inside a transaction marks its session's change set (SetUndoPoint); when it
// fails, RollbackToUndoPoint brings the set back to the mark: pages the session changed before the mark
// get back the content they had then (a copy is taken when such a page is first lent after the mark),
// pages first changed or added after it are dropped, and numbers added after it go back to the store.
//
// Stores that change in place (ChangesInPlace: the memory and temporary stores) lend their own buffers,
// so a change reaches the store the moment it is made, and there is nothing to cancel later. For them:
//   - an operation is never kept for a transaction: TKVRPageOperation applies it at its end whatever the
//     session's transaction says, so their tables are not transactional, and a session's rollback finds
//     nothing of theirs to undo;
//   - the first change of a page under an undo point keeps the page's content (SetDirty takes the copy),
//     whether the page came from the Cache or the session's changes, so that a failed operation is undone
//     page by page: RollbackToUndoPoint puts every kept content back into the store (InternalWritePage)
//     and gives the numbers the operation added back;
//   - ApplyChanges writes first and frees the removed numbers only once every write succeeded, keeping the
//     undo point until then: a write that fails (a temporary store's spill file) leaves the operation
//     whole for its rollback, written pages included.
//
// The page manager takes no lock: its callers hold the lock of the database that owns the store for the
// whole of a page's lend and for ApplyChanges and CancelChanges.

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRStream.h"
#include "engine/foundation/KVRTypesRoutines.h"

class TKVRPageManager;
class TKVRStream;

// The engine's own session: work done without a cursor (creating, dropping and renaming tables, the
// system files) runs in it. Session -1 means "not connected" and is refused by the page manager.
constexpr std::int32_t KVRSystemSessionID = -2;

// Page type codes as stored in the header; the display names are PageTypeNames.
enum TKVRPageType : std::uint16_t {
    ptUnknown = 0,
    ptEmpty = 1,  // named only, never written
    ptEAM = 2,
    ptPFS = 3,
    ptFileSystemDirectory = 4,
    ptActiveSessionList = 5,
    ptTableList = 6,
    ptTableLocks = 7,
    ptTableMetaData = 8,
    ptTableMostUpdated = 9,
    ptTableRecord = 10,
    ptTableBlob = 11,
    ptTableIndex = 12,
    ptAny = 255,  // argument of GetPage only: accept any type
};

// Field access to the page header drawn above, on a buffer of at least Size bytes.
struct TKVRPageHeader {
    static constexpr std::uint16_t Size = 40;
    static constexpr std::uint16_t InitializedSize = 32;  // bytes InitHeader writes
    static constexpr std::int32_t FreedVersionStamp = 0x7FFFFFFF;
    // The highest stamp of a page in use; above it a page was freed or could not be read.
    static constexpr std::int32_t MaxLiveVersionStamp = 0x7FFFFFFD;
    static constexpr std::int32_t MaxNewVersionStamp = 0x3FFFFFFE;

    static constexpr int SignatureOffset = 0;
    static constexpr int VersionStampOffset = 4;
    static constexpr int PageTypeOffset = 8;
    static constexpr int NextPageNoOffset = 10;
    static constexpr int DataCrcOffset = 14;
    static constexpr int CryptoAlgorithmOffset = 20;
    static constexpr int OwnerTableIDOffset = 22;
    static constexpr int Reserved26Offset = 26;
    static constexpr int Reserved30Offset = 30;

    // Writes bytes 0..31: "KVRP", stamp 0, type 0, next -1, CRC 0, bytes 18..21 zero, owner -1, bytes
    // 26..29 -1, bytes 30..31 zero. Bytes 32..39 are left alone.
    static void Init(std::uint8_t* Buffer);

    static std::int32_t GetVersionStamp(const std::uint8_t* B) { return std::int32_t(LoadLE32(B + VersionStampOffset)); }
    static void SetVersionStamp(std::uint8_t* B, std::int32_t V) { StoreLE32(B + VersionStampOffset, std::uint32_t(V)); }
    static std::uint16_t GetPageType(const std::uint8_t* B) { return LoadLE16(B + PageTypeOffset); }
    static void SetPageType(std::uint8_t* B, std::uint16_t V) { StoreLE16(B + PageTypeOffset, V); }
    static std::int32_t GetNextPageNo(const std::uint8_t* B) { return std::int32_t(LoadLE32(B + NextPageNoOffset)); }
    static void SetNextPageNo(std::uint8_t* B, std::int32_t V) { StoreLE32(B + NextPageNoOffset, std::uint32_t(V)); }
    static std::uint32_t GetDataCrc(const std::uint8_t* B) { return LoadLE32(B + DataCrcOffset); }
    static void SetDataCrc(std::uint8_t* B, std::uint32_t V) { StoreLE32(B + DataCrcOffset, V); }
    static std::uint8_t GetCryptoAlgorithm(const std::uint8_t* B) { return B[CryptoAlgorithmOffset]; }
    static void SetCryptoAlgorithm(std::uint8_t* B, std::uint8_t V) { B[CryptoAlgorithmOffset] = V; }
    static std::int32_t GetOwnerTableID(const std::uint8_t* B) { return std::int32_t(LoadLE32(B + OwnerTableIDOffset)); }
    static void SetOwnerTableID(std::uint8_t* B, std::int32_t V) { StoreLE32(B + OwnerTableIDOffset, std::uint32_t(V)); }
};

// ---- TKVRPage ----------------------------------------------------------------------------------------

// One page of a store: its number, its buffer (header included) and its lending state. Pages are created
// and freed only by their manager; callers borrow them through GetPage/AddPage and give them back with
// PutPage (or hold them in a TKVRLentPage).
class TKVRPage {
public:
    explicit TKVRPage(TKVRPageManager* Manager);
    ~TKVRPage();  // frees an owned buffer quietly
    TKVRPage(const TKVRPage&) = delete;
    TKVRPage& operator=(const TKVRPage&) = delete;

    TKVRPageManager* Manager() const { return FManager; }
    std::int32_t PageNo() const { return FPageNo; }
    // Numbers a page that sits in no list (the stores number their new pages); a page filed in the Cache or
    // a session's DirtyPages is found by its number, so renumbering it raises 39604.
    void SetPageNo(std::int32_t Value);

    // The buffer, header included; nil until allocated.
    std::uint8_t* GetBuffer() const { return FBuffer; }
    // Buffer + HeaderSize, and PageSize - HeaderSize bytes.
    std::uint8_t* GetData() const;
    std::int32_t GetDataSize() const;
    std::int32_t GetPageSize() const;
    std::int32_t GetHeaderSize() const;

    bool OwnsBuffer() const { return FOwnsBuffer; }
    bool Dirty() const { return FDirty; }
    // Mark a lent page changed before changing it: a store that changes in place keeps the content it
    // had for the undo point then (which may raise, the page unchanged).
    void SetDirty(bool Value);
    std::int32_t UseCount() const { return FUseCount; }
    std::int32_t SessionID() const { return FSessionID; }
    // Set by the disk store after it read the page from the file; cleared by AddPage and when the last
    // lender returns the page.
    bool JustRead() const { return FJustRead; }
    void SetJustRead(bool Value) { FJustRead = Value; }
    // False for pages that are never enciphered.
    bool Encryptable() const { return FEncryptable; }
    void SetEncryptable(bool Value) { FEncryptable = Value; }
    // The list the page sits in (the manager's Cache or one session's DirtyPages); nil when orphaned.
    const class TKVRSortedPageList* OwnerList() const { return FOwnerList; }
    // Whether the page's changed content waits outside memory (it has no buffer then): in its session's
    // spill stream, or at the page's own place in the store (SpilledInPlace).
    bool Spilled() const { return FSpillSlot != NotSpilled; }
    bool SpilledInPlace() const { return FSpillSlot == InPlaceSlot; }
    // Added by its session's AddPage and not yet committed: nothing committed refers to its number.
    bool AddedHere() const { return FAddedHere; }
    // A page above the leaves of a tree (a B-tree node): every search passes through it, so it outlives
    // one round of the least-recently-used order before it is evicted or spilled. Set by the tree each
    // time it lends the page.
    bool UpperLevel() const { return FUpperLevel; }
    void SetUpperLevel(bool Value) { FUpperLevel = Value; }

    // Writes the header's first 32 bytes (see TKVRPageHeader::Init). The buffer must exist.
    void InitHeader();
    // A zero-filled block of PageSize bytes from MemoryManager, then InitHeader. An owned buffer held
    // before is released.
    void AllocBuffer();
    // Releases an owned buffer (raises 30137 on a detected overrun); forgets a borrowed one. Every owned
    // buffer this page lets go of is wiped first when its manager says so (pages of an encrypted file).
    void FreeBuffer();
    // Shows Buffer, which stays owned by the caller (the memory store) and must outlive the page's use.
    void SetBorrowedBuffer(std::uint8_t* Buffer);
    // Makes the buffer NewSize bytes (a B-tree page grows past the page size while it is split). Raises
    // 20038 without a buffer and 20039 for NewSize below PageSize. An owned buffer is reallocated and
    // keeps its content (the grown part is not cleared); a borrowed one is replaced by an owned zero-filled
    // block holding a copy of its first PageSize bytes. When the allocator fails (30014, e.g. on an overrun
    // it detects while releasing the old block) the buffer may be gone: GetBuffer is then nil, never stale.
    void Realloc(std::int32_t NewSize);
    // For a multi-user disk store: compares the stored version stamp with the cached one and reads the
    // page again when they differ. Raises 20299 when that read fails (the manager then drops the page).
    // A lent or changed page is left as it is: its content is in use. Answers whether the content is known
    // to be the stored one: False when the stored stamp could not tell (a freed page, or a stamp that could
    // not be read), so that the page is not trusted later on the strength of this look.
    bool ReloadIfChanged();

    // Header fields (only meaningful when the manager's HeaderSize is 40).
    std::int32_t GetVersionStamp() const { return TKVRPageHeader::GetVersionStamp(FBuffer); }
    void SetVersionStamp(std::int32_t V) { TKVRPageHeader::SetVersionStamp(FBuffer, V); }
    std::uint16_t GetPageType() const { return TKVRPageHeader::GetPageType(FBuffer); }
    void SetPageType(std::uint16_t V) { TKVRPageHeader::SetPageType(FBuffer, V); }
    std::int32_t GetNextPageNo() const { return TKVRPageHeader::GetNextPageNo(FBuffer); }
    void SetNextPageNo(std::int32_t V) { TKVRPageHeader::SetNextPageNo(FBuffer, V); }

    // Per-session stamps of the cross-process page validity (sessions from -2 up): the table and its change
    // counter under which the session last found the page current. GetSessionStamp is False when the
    // session has stamped nothing.
    bool GetSessionStamp(std::int32_t SessionID, std::int32_t& TableID, std::int32_t& Stamp) const;
    void SetSessionStamp(std::int32_t SessionID, std::int32_t TableID, std::int32_t Stamp);

private:
    friend class TKVRPageManager;
    friend class TKVRSortedPageList;

    // One entry per session that stamped the page: a process has a few sessions, but their numbers run
    // up to the file's connection count, so the entries are not indexed by session.
    struct TSessionStamp {
        std::int32_t SessionID = 0;
        std::int32_t TableID = 0;
        std::int32_t Stamp = 0;
    };

    TKVRPageManager* FManager;
    std::int32_t FPageNo = -1;
    std::uint8_t* FBuffer = nullptr;
    TKVRMemBlock FOwnedBuffer;  // holds FBuffer when the page owns it
    // Clears the owned buffer before it is released, when the manager asks for it.
    void WipeOwnedBuffer() noexcept;
    bool FOwnsBuffer = true;
    bool FDirty = false;
    bool FJustRead = false;
    bool FEncryptable = true;
    std::int32_t FUseCount = 0;
    std::int32_t FSessionID = -1;
    std::vector<TSessionStamp> FSessionStamps;

    // Membership of one TKVRSortedPageList, with the list's least-recently-used order as a chain.
    TKVRSortedPageList* FOwnerList = nullptr;
    TKVRPage* FLruPrev = nullptr;
    TKVRPage* FLruNext = nullptr;
    std::uint64_t FLruStamp = 0;
    // Membership of the manager's chain of lent pages (UseCount > 0).
    TKVRPage* FLentPrev = nullptr;
    TKVRPage* FLentNext = nullptr;
    bool FMarked = false;     // chosen to leave its list by the next DetachMarked
    bool FUnchained = false;  // listed, but out of the least-recently-used chain (spilled)
    static constexpr std::int64_t NotSpilled = -1, InPlaceSlot = -2;
    std::int64_t FSpillSlot = NotSpilled;  // the page's slot in its session's spill stream, or one of the two
    bool FAddedHere = false;  // added by its session's AddPage, and not yet committed
    bool FUpperLevel = false;
    bool FSecondChance = false;  // an upper-level page passed over once since it was last lent
    // A tree page lent under an undo point it has no image for: its image is taken when it is first marked
    // changed, so that a page the operation only reads is never copied.
    bool FImageDue = false;

    // The undo point this page's change belongs to (0: none), and the page's content at that point when
    // it was changed before it (empty: the page is dropped when the point is rolled back).
    std::uint64_t FUndoPoint = 0;
    TKVRMemBlock FUndoImage;
    // CRC-32 of the content of a clean page when it was lent (KVR_CHECK_PAGE_WRITES builds only).
    [[maybe_unused]] std::uint32_t FCleanCrc = 0;
};

// ---- TKVRPageController ---------------------------------------------------------------------------------

// A view of one page that forwards to it; the base of the B-tree page view.
class TKVRPageController {
public:
    explicit TKVRPageController(TKVRPage* Page = nullptr) : FPage(Page) {}
    virtual ~TKVRPageController() = default;

    TKVRPage* Page() const { return FPage; }
    void SetPage(TKVRPage* Page) { FPage = Page; }

    void SetPageNo(std::int32_t Value) { FPage->SetPageNo(Value); }
    std::int32_t GetPageNo() const { return FPage->PageNo(); }
    std::int32_t GetPageSize() const { return FPage->GetPageSize(); }
    void SetDirty(bool Value) { FPage->SetDirty(Value); }
    std::uint8_t* GetData() const { return FPage->GetData(); }
    std::int32_t GetDataSize() const { return FPage->GetDataSize(); }
    void Realloc(std::int32_t NewSize) { FPage->Realloc(NewSize); }

protected:
    TKVRPage* FPage;
};

// ---- TKVRSortedPageList ---------------------------------------------------------------------------------

// Pages sorted by page number (each number at most once), with a least-recently-used order: Add and Touch
// give a page the next stamp of the list's Clock, which only ever grows (Clear keeps it). Find goes through
// a hash index of the numbers (a lookup on every lend); positions come from a binary search. The list does
// not own its pages.
class TKVRSortedPageList {
public:
    TKVRSortedPageList() = default;
    TKVRSortedPageList(const TKVRSortedPageList&) = delete;
    TKVRSortedPageList& operator=(const TKVRSortedPageList&) = delete;

    std::int32_t Count() const { return std::int32_t(FPageNos.size()); }
    // Pages in the least-recently-used order: listed pages less those taken out of it (Unchain).
    std::int32_t ChainedCount() const { return Count() - FUnchainedCount; }
    std::uint64_t Clock() const { return FClock; }
    void Reserve(std::int32_t Capacity);

    // The page at Index in page-number order (0 <= Index < Count).
    TKVRPage* Items(std::int32_t Index) const { return FPages[std::size_t(Index)]; }
    TKVRPage* Find(std::int32_t PageNo) const;
    std::int32_t IndexOf(std::int32_t PageNo) const;
    // Index of PageNo when present, else the index before which it would be inserted.
    std::int32_t FindInsertPosition(std::int32_t PageNo) const;
    bool Contains(const TKVRPage* Page) const { return Page->FOwnerList == this; }

    // Files Page (which must be in no list) as the most recently used. A number already present raises
    // 39601.
    void Add(TKVRPage* Page);
    // Raise 20165 on an empty list, 20166 when PageNo is not present.
    void Delete(std::int32_t PageNo);
    void DeleteAt(std::int32_t Index);
    // Makes Page the most recently used; 20167 "Page not found" when it is not in the list.
    void Touch(TKVRPage* Page);
    // Takes a listed page out of the least-recently-used order (it stays listed and found); Touch puts it
    // back as the most recently used.
    void Unchain(TKVRPage* Page);
    // The least recently used page (nil when empty), and the next one after Page in that order.
    TKVRPage* FindLeastRecentlyUsed() const { return FLruHead; }
    static TKVRPage* FindNextLeastRecentlyUsed(const TKVRPage* Page) { return Page->FLruNext; }
    // Takes every page out of the list; the Clock goes on.
    void Clear();
    // Takes the first N pages (in page-number order) out of the list and hands each to OnPage once it is
    // out. The list stays consistent even when OnPage raises.
    template <typename F>
    void DetachFirst(std::int32_t N, F&& OnPage) {
        struct EraseGuard {
            TKVRSortedPageList& List;
            std::int32_t Done = 0;
            ~EraseGuard() { List.EraseFirst(Done); }
        } Guard{*this};
        while (Guard.Done < N) {
            TKVRPage* Page = FPages[std::size_t(Guard.Done)];
            Unlink(Page);
            Page->FOwnerList = nullptr;
            ++Guard.Done;
            OnPage(Page);
        }
    }

    // Takes every page marked for it (FMarked, set by the manager) out of the list in one pass over the
    // arrays, clears the mark and hands each page to OnPage once it is out. OnPage must not raise, and
    // nothing else may raise while pages are marked.
    template <typename F>
    void DetachMarked(F&& OnPage) noexcept {
        std::size_t Kept = 0;
        for (std::size_t I = 0; I < FPages.size(); ++I) {
            TKVRPage* Page = FPages[I];
            if (!Page->FMarked) {
                FPageNos[Kept] = FPageNos[I];
                FPages[Kept++] = Page;
                continue;
            }
            Unlink(Page);
            IndexErase(Page->FPageNo);
            Page->FOwnerList = nullptr;
            Page->FMarked = false;
            OnPage(Page);
        }
        FPageNos.resize(Kept);
        FPages.resize(Kept);
    }

private:
    void LinkLast(TKVRPage* Page);
    void Unlink(TKVRPage* Page);
    void EraseFirst(std::int32_t N) noexcept;

    // Open-addressing hash index (linear probing, no tombstones) of the numbers; at most half full.
    struct TSlot {
        std::int32_t PageNo;
        TKVRPage* Page;  // nil: free slot
    };
    std::size_t SlotOf(std::int32_t PageNo) const {
        return std::size_t((std::uint32_t(PageNo) * 0x9E3779B1u) >> FIndexShift);
    }
    void IndexInsert(TKVRPage* Page);
    void IndexErase(std::int32_t PageNo) noexcept;
    void IndexResize(std::size_t Slots);
    std::vector<TSlot> FIndex;
    int FIndexShift = 32;

    std::vector<std::int32_t> FPageNos;  // ascending; searched
    std::vector<TKVRPage*> FPages;       // parallel to FPageNos
    TKVRPage* FLruHead = nullptr;        // least recently used
    TKVRPage* FLruTail = nullptr;        // most recently used
    std::int32_t FUnchainedCount = 0;
    std::uint64_t FClock = 0;
};

// ---- TKVRSessionPageSet ---------------------------------------------------------------------------------

// The uncommitted changes of one session: the pages it changed, the numbers it added and the numbers it
// asked to remove. ApplyChanges writes them, CancelChanges discards them; both leave the set empty.
struct TKVRSessionPageSet {
    explicit TKVRSessionPageSet(std::int32_t ASessionID) : SessionID(ASessionID) {}
    bool Empty() const { return DirtyPages.Count() == 0 && AddedPages.Count() == 0 && RemovedPages.Count() == 0; }

    std::int32_t SessionID;
    TKVRSortedPageList DirtyPages;
    TKVRIntegerArray AddedPages{0, 10, 100};
    TKVRIntegerArray RemovedPages{0, 10, 100};

    // The set's undo point (0: none), the counts of AddedPages and RemovedPages at the mark, and the pages
    // whose content at the mark is kept.
    std::uint64_t UndoPoint = 0;
    std::int32_t UndoAddedCount = 0;
    std::int32_t UndoRemovedCount = 0;
    std::vector<TKVRPage*> UndoImages;
    // Where spilled pages wait: slot k holds PageSize bytes at k * PageSize. Slots given back are reused;
    // FreeSpillSlots always has room for every slot, so giving one back never allocates.
    std::unique_ptr<TKVRStream> SpillStream;
    std::vector<std::int64_t> FreeSpillSlots;
    std::int64_t SpillSlots = 0;
    std::int32_t SpilledPages = 0;
    // Why the set can no longer be committed (0: it can): 37100 a change was lost, 37101 a rollback
    // failed; FailPageNo is the page whose change was lost. Cleared by a successful CancelChanges.
    std::int32_t FailCode = 0;
    std::int32_t FailPageNo = -1;
};

// ---- TKVRPageManager ------------------------------------------------------------------------------------

// The page store every engine builds on: a shared cache of clean (or lent) pages bounded by
// MaxCachedPages, and per-session change sets. A concrete store implements the four Internal* storage
// operations, sets the page sizes, and may override the validity hooks and wrap GetPage, RemovePage and
// ApplyChanges (leaving the cache and change-set work to the base).
//
// Every AddPage and GetPage is paired with exactly one PutPage, also when the caller fails (TKVRLentPage
// does this).
class TKVRPageManager {
public:
    static constexpr std::int32_t DefaultMaxResidentChanges = 2048;

    TKVRPageManager();
    // Releases every page quietly, committed or not. Call Close first to learn of uncommitted pages.
    virtual ~TKVRPageManager();
    TKVRPageManager(const TKVRPageManager&) = delete;
    TKVRPageManager& operator=(const TKVRPageManager&) = delete;

    // Raises 20097 "Cannot free non-commited pages" when a session still has changed pages, and 20152 when
    // a page is still lent (nothing is released then); otherwise releases the cache and every session's set.
    void Close();

    virtual std::int32_t GetPageCount();
    // May a cached page be used by this session without checking it? Base: False.
    virtual bool IsPageActual(std::int32_t SessionID, TKVRPage* Page);
    // Remember that the cached page is current for the session. Base: nothing.
    virtual void MarkPageActual(std::int32_t SessionID, TKVRPage* Page);
    virtual void LoadFromStream(TKVRStream& Stream);
    virtual void SaveToStream(TKVRStream& Stream);

    // A new page for the session's commit: lent (UseCount 1), Dirty, its number appended to AddedPages; on
    // a store with a header, PageType and a random VersionStamp 0..0x3FFFFFFE are set. 20064 when the
    // store gives no number.
    TKVRPage* AddPage(std::int32_t SessionID, std::uint16_t PageType);
    // Lends page PageNo: the session's own changed copy when it has one, else the cached or stored
    // content. CheckActual asks the validity hooks whether a cached idle page must be compared with the
    // file. Raises 20186 for session -1, 20090 when another session holds the page, 20299 when it cannot
    // be read, 20153 when its header type is not PageType (unless PageType is ptAny, the store has no
    // header or SkipPageTypeCheck is set), 20038 for a page that lost its buffer in a failed Realloc.
    virtual TKVRPage* GetPage(std::int32_t SessionID, std::int32_t PageNo, bool CheckActual, std::uint16_t PageType);
    // Gives a lent page back. When its last lender returns a changed page it joins its session's
    // DirtyPages; a clean one becomes the most recently used and idle pages beyond MaxCachedPages are
    // evicted, least recently returned first. An orphaned page is freed, and so is a clean one that lost
    // its buffer. Raises 39600 for a page not lent by this manager.
    void PutPage(TKVRPage* Page);
    // Copies page PageNo as the session sees it into Into (a page of this manager that no list holds; its
    // buffer is made when it has none), without lending it and without filing anything in the Cache: the
    // session's own changed copy, an idle cached copy that is current, else the stored content. Never
    // raises: False when the page cannot be read (Into's content is then undefined). For scans of pages of
    // unknown kind (repair), where a page that fails its read or type must leave no trace in the Cache.
    bool ReadPageCopy(std::int32_t SessionID, std::int32_t PageNo, TKVRPage& Into) noexcept;
    // Schedules the removal of PageNo for the session's commit.
    virtual void RemovePage(std::int32_t SessionID, std::int32_t PageNo);
    // Makes the session's changes permanent: removals first, then every changed page written in ascending
    // page-number order; written pages join the Cache as the most recently used. With Flush a store that
    // has a file makes them durable before it returns (the base store ignores it). Raises, before anything
    // changes, the set's FailCode (37100, 37101) when it lost a change, 20152 when a page of the session is
    // still lent from the cache (or orphaned), 20086 when a changed page is lent and 20085 for a listed
    // page that is not changed or has no buffer. When a removal or a write fails, the set holds exactly
    // the removals and pages not yet done; the numbers it added are kept for a rollback until the first
    // page is written, since from then on written pages may refer to them. Ends the undo point.
    virtual void ApplyChanges(std::int32_t SessionID, bool Flush);
    void ApplyChanges(std::int32_t SessionID) { ApplyChanges(SessionID, false); }
    // Discards the session's changes and gives its added numbers back to the store (a store that changes in
    // place has nothing to discard: an operation still open is rolled back, and what the set holds goes into
    // the store, FailCode cleared). Raises, before
    // anything changes, 20152 when a page of the session is still lent from the cache or orphaned (it
    // might have been changed), 20088 when a changed page is lent, 20087 for a listed page that is not
    // changed. Success ends the undo point and clears the set's FailCode.
    void CancelChanges(std::int32_t SessionID);

    // Marks the session's set (see Undo points above). Answers False, changing nothing, when the set has
    // an undo point already: an operation nested in another one joins it. The changed pages the session
    // holds lent at the mark keep their content at the mark for a rollback.
    bool SetUndoPoint(std::int32_t SessionID);
    bool HasUndoPoint(std::int32_t SessionID) const;
    // Brings the set back to its undo point and ends it; nothing to do without one. Raises what
    // CancelChanges raises before anything changes (20152, 20088, 20087); when giving an added number back
    // fails, the numbers not yet given back stay listed and the point stays, for another try.
    void RollbackToUndoPoint(std::int32_t SessionID);
    // Ends the undo point, keeping the changes.
    void ReleaseUndoPoint(std::int32_t SessionID) noexcept;
    // Marks a set that lost a change (Code 37100 or 37101, see TKVRSessionPageSet::FailCode).
    void MarkSessionFailed(std::int32_t SessionID, std::int32_t Code, std::int32_t PageNo) noexcept;

    // The session's set, nil when it has none yet.
    TKVRSessionPageSet* FindSession(std::int32_t SessionID) const;

    // The bound on idle cached pages; any value from 0 up (the Cache's storage grows as pages come). A
    // lowered bound evicts the least recently returned idle pages at once; a negative one raises 39602.
    std::int32_t MaxCachedPages() const { return FMaxCachedPages; }
    void SetMaxCachedPages(std::int32_t Value);
    const TKVRSortedPageList& Cache() const { return FCache; }
    // The bound on a session's changed pages kept in memory before the least recently used spill; any
    // value from 0 up (37102 for a negative one). Pages that cannot spill (a borrowed buffer, or content
    // that never goes to the spill stream) stay besides, and do not count towards it: counted, they would
    // push every other page out on every return.
    std::int32_t MaxResidentChanges() const { return FMaxResidentChanges; }
    void SetMaxResidentChanges(std::int32_t Value);
    // Spilled changed pages read back into memory since the manager was made: what a transaction larger
    // than the bound pays for it.
    std::int64_t ReadBackCount() const { return FReadBacks; }
    // Pages lent out now, and lent pages whose number got a newer copy (freed when returned).
    std::int32_t LentPageCount() const { return FLentPages; }
    std::int32_t OrphanCount() const { return FOrphanCount; }
    std::uint16_t PageSize() const { return FPageSize; }
    std::uint16_t HeaderSize() const { return FHeaderSize; }
    std::uint16_t PageDataSize() const { return FPageDataSize; }
    bool MultiUser() const { return FMultiUser; }
    void SetMultiUser(bool Value) { FMultiUser = Value; }
    // Whether page buffers are cleared before they are released: a store whose pages are enciphered on
    // disk sets it, so no plain copy of their content is left in freed memory.
    bool WipeReleasedPages() const { return FWipeReleasedPages; }
    // Whether the store lends its own buffers, so that changes reach it at once (see above).
    bool ChangesInPlace() const { return FChangesInPlace; }
    bool SkipPageTypeCheck() const { return FSkipPageTypeCheck; }
    void SetSkipPageTypeCheck(bool Value) { FSkipPageTypeCheck = Value; }
    // Seeds the generator of new pages' version stamps.
    void SetRandomSeed(std::uint64_t Seed) { FRandomState = Seed; }

protected:
    friend class TKVRPage;

    // Gives Page a new number (SetPageNo) and a buffer of PageSize bytes with the default header
    // (AllocBuffer, or SetBorrowedBuffer for a store that lends its own memory).
    virtual void InternalAddPage(TKVRPage* Page) = 0;
    // Frees the number in the store.
    virtual void InternalRemovePage(std::int32_t PageNo) = 0;
    // Gives back a number InternalAddPage handed out whose page was never committed: a rollback, or an
    // AddPage that failed. Base: InternalRemovePage.
    virtual void InternalReturnPage(std::int32_t PageNo) { InternalRemovePage(PageNo); }
    // Called at the end of every CancelChanges, whether it succeeded or not, and of every RollbackToUndoPoint
    // that gave numbers back: the store may release what it holds for them. Base: nothing.
    virtual void InternalChangesEnded() noexcept {}
    // Stores the changed page of a number its session added, at the number's own place, before the commit,
    // so that its buffer can go: nothing committed refers to the number yet, so no reader looks there. The
    // commit then has nothing left to write for it; a rollback gives the number back as ever. False when
    // the store has no such place (base) or the write failed: the page spills to the stream instead, or
    // stays in memory.
    virtual bool InternalSpillInPlace(TKVRPage*) noexcept { return false; }
    // Fills Page's buffer (allocating it when nil) with the stored content of Page->PageNo(); False when
    // the page cannot be read.
    virtual bool InternalReadPage(TKVRPage* Page) = 0;
    // Gives Page, which has no buffer, a kept page-sized block (from a page the Cache let go, or a dropped
    // undo image) whose bytes are stale: for a read that fills the whole page. False when none is kept.
    bool GiveSpareBuffer(TKVRPage* Page) noexcept;
    // Stores Page's content.
    virtual void InternalWritePage(TKVRPage* Page) = 0;
    // The version stamp stored for PageNo, read straight from the store, or 0x7FFFFFFF when it cannot be
    // read. Used by ReloadIfChanged, only when MultiUser is set. Base: 0x7FFFFFFF.
    virtual std::int32_t InternalReadVersionStamp(std::int32_t PageNo);

    void SetPageSizes(std::uint16_t APageSize, std::uint16_t AHeaderSize);
    // The stream a session's spilled pages go to, made on its first spill. Base: a temporary stream.
    virtual std::unique_ptr<TKVRStream> CreateSpillStream();
    void SetWipeReleasedPages(bool Value) { FWipeReleasedPages = Value; }
    void SetChangesInPlace(bool Value) { FChangesInPlace = Value; }
    // Raises what ApplyChanges raises before it changes anything (20152, 20086, 20085), so that a store
    // can refuse a commit before it marks its own state for one.
    void CheckCanApply(std::int32_t SessionID) const;
    // Drops the cached copy of PageNo, if any (freed on its last PutPage): the store's content changed
    // around the cache.
    void DropCachedPage(std::int32_t PageNo) noexcept;
    std::int32_t FPageCount = 0;

private:
    TKVRSessionPageSet& SessionSet(std::int32_t SessionID);
    std::uint32_t NextRandom();
    void Lend(TKVRPage* Page, std::int32_t SessionID);
    // Releases a page that no list holds: at once when idle, else it becomes an orphan, freed when its last
    // lender returns it. Orphans are chained through their (unused) LRU links, so this never allocates.
    void ReleasePage(TKVRPage* Page) noexcept;
    // The last lender gave Page back: it leaves the chain of lent pages.
    void Unlend(TKVRPage* Page) noexcept;
    // A removal the store does only once the commit's pages are written (the disk store) is handed back
    // on a failure: the number then stays among the set's added numbers. Base: removals are done at once.
    virtual bool DefersRemovals() const { return false; }
    // Whether a failed commit leaves the store as before the commit (the disk store rolls its file back),
    // so that the set is kept whole for a retry or a rollback. Base: False.
    virtual bool UndoesFailedCommits() const { return false; }
    void DropFromCache(TKVRPage* Page) noexcept;
    void CheckPageType(const TKVRPage* Page, std::uint16_t PageType) const;
    void CheckNoneLentFromCache(std::int32_t SessionID) const;
    void CheckSessionSound(const TKVRSessionPageSet& Set) const;
    void KeepUndoImage(TKVRSessionPageSet& Set, TKVRPage* Page);
    // SetDirty of a clean page of an in-place store: its content now is what a rollback brings back.
    void KeepInPlaceImage(TKVRPage* Page);
    // SetDirty of a page whose image was left for its first change (FImageDue).
    void KeepDueImage(TKVRPage* Page);
    // Stops a lent page's due image at its last return: it was not changed.
    void DropDueImage(TKVRPage* Page) const noexcept;
    // ApplyChanges of an in-place store, and the end of its rollback: the set's pages into the store.
    void ApplyInPlace(std::int32_t SessionID);
    void SpillIdleChanges(TKVRSessionPageSet& Set) noexcept;
    enum class TSpill { Done, NotEligible, Failed };
    TSpill SpillPage(TKVRSessionPageSet& Set, TKVRPage* Page) noexcept;
    void ReadBack(TKVRSessionPageSet& Set, TKVRPage* Page);
    void ForgetSpill(TKVRSessionPageSet& Set, TKVRPage* Page) noexcept;
    void ResetSpill(TKVRSessionPageSet& Set) noexcept;
    void DropFreedFromAdded(TKVRSessionPageSet& Set, std::int32_t Done) noexcept;
    void DropUndoImages(TKVRSessionPageSet& Set) noexcept;
    // A number the store freed leaves the session's changes and the Cache.
    void ForgetRemovedPage(TKVRSessionPageSet& Set, std::int32_t PageNo) noexcept;
    void EvictIdlePages() noexcept;
    // Deletes an idle page the Cache let go; its block is kept for the next page read from the store.
    void DeleteEvicted(TKVRPage* Page) noexcept;
    // An idle upper-level page met by an eviction or spill walk for the first time since it was lent goes
    // to the most recently used end instead, once: True then.
    static bool PassOver(TKVRSortedPageList& List, TKVRPage* Page) noexcept;
    // Up to this many victims leave the Cache one by one; more leave it in one pass.
    static constexpr std::int32_t DirectEvictionLimit = 8;
    void FileWrittenPages(TKVRSortedPageList& Dirty, std::int32_t Written);
    void DiscardAll() noexcept;

    std::int32_t FMaxCachedPages;
    std::int32_t FMaxResidentChanges = DefaultMaxResidentChanges;
    std::int64_t FReadBacks = 0;
    bool FWipeReleasedPages = false;
    bool FChangesInPlace = false;
    static constexpr std::size_t MaxSpareImages = 64;
    // Blocks of PageSize bytes ready for the next undo images and the next pages read from the store.
    std::vector<TKVRMemBlock> FSpareImages;
    TKVRSortedPageList FCache;
    std::vector<std::unique_ptr<TKVRSessionPageSet>> FSessionPageSets;
    TKVRPage* FOrphans = nullptr;
    TKVRPage* FLentHead = nullptr;  // the chain of lent pages
    std::int32_t FOrphanCount = 0;
    std::int32_t FLentPages = 0;
    std::uint16_t FPageSize = 0;
    std::uint16_t FHeaderSize = 0;
    std::uint16_t FPageDataSize = 0;
    bool FMultiUser = false;
    bool FSkipPageTypeCheck = false;
    std::uint64_t FRandomState;
    std::uint64_t FUndoClock = 0;  // the last undo point handed out; points are never reused
};

// The page accessors read their manager's sizes; inline, since every B-tree step reads them.
inline std::uint8_t* TKVRPage::GetData() const { return FBuffer + FManager->HeaderSize(); }
inline std::int32_t TKVRPage::GetDataSize() const { return FManager->PageDataSize(); }
inline std::int32_t TKVRPage::GetPageSize() const { return FManager->PageSize(); }
inline std::int32_t TKVRPage::GetHeaderSize() const { return FManager->HeaderSize(); }
inline void TKVRPage::SetDirty(bool Value) {
    if (Value && FImageDue) FManager->KeepDueImage(this);
    if (Value && !FDirty && FManager->ChangesInPlace()) FManager->KeepInPlaceImage(this);
    FDirty = Value;
}

// ---- guards ---------------------------------------------------------------------------------------------

// Holds one lent page and returns it on destruction (quietly) or on Release (which raises).
class TKVRLentPage {
public:
    TKVRLentPage() = default;
    explicit TKVRLentPage(TKVRPage* Page) : FPage(Page) {}
    ~TKVRLentPage();
    TKVRLentPage(TKVRLentPage&& Other) noexcept : FPage(Other.FPage) { Other.FPage = nullptr; }
    TKVRLentPage& operator=(TKVRLentPage&& Other) noexcept;
    TKVRLentPage(const TKVRLentPage&) = delete;
    TKVRLentPage& operator=(const TKVRLentPage&) = delete;

    TKVRPage* Get() const { return FPage; }
    TKVRPage* operator->() const { return FPage; }
    explicit operator bool() const { return FPage != nullptr; }
    void Release();

private:
    TKVRPage* FPage = nullptr;
};

// One write operation of a session, under an undo point of its change set. Outside a transaction Commit
// applies the session's changes; inside one it keeps them in the set for the transaction's commit (a store
// that changes in place applies them all the same).
// Leaving the scope without Commit (the operation failed part-way) undoes the operation's own changes, so
// a later commit cannot write a half-done change; when that undo fails, the session is marked (37101) and
// cannot commit until its changes are cancelled. An operation nested in another one of the same session
// joins it: the outer one commits or undoes both. Declare it before the operation's TKVRLentPage guards
// so that their pages are back first.
class TKVRPageOperation {
public:
    TKVRPageOperation(TKVRPageManager& Manager, std::int32_t SessionID, bool InTransaction = false);
    ~TKVRPageOperation();
    TKVRPageOperation(const TKVRPageOperation&) = delete;
    TKVRPageOperation& operator=(const TKVRPageOperation&) = delete;

    // With Flush, a commit outside a transaction is made durable before it returns.
    void Commit(bool Flush = false);
    // Undoes the operation's changes now and raises what the undo raises.
    void Cancel();

private:
    void Undo();

    TKVRPageManager& FManager;
    std::int32_t FSessionID;
    bool FInTransaction;
    bool FOwnsPoint = false;
    bool FDone = false;
};
