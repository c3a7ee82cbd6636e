// Stores that change in place (the memory store): a lent page is the store's own buffer, so a change is in
// the store the moment it is made; an operation applies at its end whatever the session's transaction says;
// an operation that fails part-way, or whose commit fails on a write, is undone page by page. The reference
// is a copy of the store's buffers and allocation map read straight from the store (its InternalReadPage),
// never through the page cache, taken before each operation.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBTree.h"
#include "engine/storage/KVRBTreeKeys.h"
#include "engine/storage/KVRPage.h"
#include "engine/storage/memory/KVRMemEngine.h"
#include "tests/storage/BTreeTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/FakePageStore.h"

namespace {

using btreetest::TBytes;
using disktest::CodeOf;

constexpr std::int32_t S = 0;  // the memory database's one session
constexpr std::int32_t PageBytes = TKVRMemoryPageManager::StorePageSize;
constexpr std::int32_t errInjected = 99001;  // the failures this file plants

// Every number the store ever handed out: whether it is in use, and the stored bytes of those that are.
struct TStoreState {
    std::vector<bool> Allocated;
    std::vector<TBytes> Bytes;  // empty for a free number
};

// Where Now differs from Want, one line per page; empty when they agree.
std::string Diff(const TStoreState& Want, const TStoreState& Now) {
    std::string Out;
    const std::size_t N = std::max(Want.Allocated.size(), Now.Allocated.size());
    for (std::size_t No = 0; No < N; ++No) {
        const bool W = No < Want.Allocated.size() && Want.Allocated[No];
        const bool G = No < Now.Allocated.size() && Now.Allocated[No];
        if (W != G) {
            Out += "page " + std::to_string(No) + (G ? " allocated" : " free") + "\n";
        } else if (W && Want.Bytes[No] != Now.Bytes[No]) {
            std::size_t At = 0;
            while (Want.Bytes[No][At] == Now.Bytes[No][At]) ++At;
            Out += "page " + std::to_string(No) + " differs from byte " + std::to_string(At) + "\n";
        }
    }
    return Out;
}

// The memory store with its stored buffers open to the test and storage calls that fail on request.
class TProbeStore : public TKVRMemoryPageManager {
public:
    // The K-th InternalWritePage (InternalAddPage, InternalReadPage) from now on raises errInjected, before
    // it does anything, and so do the Count - 1 writes after it; K 0 plants nothing.
    void FailWriteAt(std::int64_t K, std::int64_t Count = 1) {
        FWriteFailAt = K;
        FWriteFailCount = Count;
        FWrites = 0;
    }
    void FailAddAt(std::int64_t K) {
        FAddFailAt = K;
        FAdds = 0;
    }
    void FailReadAt(std::int64_t K) {
        FReadFailAt = K;
        FReads = 0;
    }
    std::int64_t WritesSincePlan() const { return FWrites; }
    // Removals asked for since the store was made.
    std::int64_t RemovalsAsked() const { return FRemovals; }

    void RemovePage(std::int32_t SessionID, std::int32_t PageNo) override {
        TKVRMemoryPageManager::RemovePage(SessionID, PageNo);
        ++FRemovals;
    }

    // The store's own buffer of a number in use.
    const std::uint8_t* Stored(std::int32_t PageNo) {
        TKVRPage Probe(this);
        Probe.SetPageNo(PageNo);
        TKVRMemoryPageManager::InternalReadPage(&Probe);
        return Probe.GetBuffer();
    }
    TBytes StoredBytes(std::int32_t PageNo) {
        const std::uint8_t* B = Stored(PageNo);
        return TBytes(B, B + PageBytes);
    }
    TStoreState State() {
        TStoreState St;
        for (std::int32_t No = 0; No <= HighestPageNo(); ++No) {
            St.Allocated.push_back(IsAllocated(No));
            St.Bytes.push_back(IsAllocated(No) ? StoredBytes(No) : TBytes());
        }
        return St;
    }

protected:
    void InternalWritePage(TKVRPage* Page) override {
        ++FWrites;
        if (FWriteFailAt > 0 && FWrites >= FWriteFailAt && FWrites < FWriteFailAt + FWriteFailCount)
            throw EKVRException(errInjected, "planted write failure");
        TKVRMemoryPageManager::InternalWritePage(Page);
    }
    bool InternalReadPage(TKVRPage* Page) override {
        if (++FReads == FReadFailAt) throw EKVRException(errInjected, "planted read failure");
        return TKVRMemoryPageManager::InternalReadPage(Page);
    }
    void InternalAddPage(TKVRPage* Page) override {
        if (++FAdds == FAddFailAt) throw EKVRException(errInjected, "planted add failure");
        TKVRMemoryPageManager::InternalAddPage(Page);
    }

private:
    std::int64_t FWriteFailAt = 0, FWriteFailCount = 1, FWrites = 0;
    std::int64_t FAddFailAt = 0, FAdds = 0;
    std::int64_t FReadFailAt = 0, FReads = 0;
    std::int64_t FRemovals = 0;
};

TBytes Pattern(std::uint32_t Seed, std::size_t Size = PageBytes) {
    std::mt19937 Rng(Seed);
    TBytes B(Size);
    for (auto& V : B) V = std::uint8_t(Rng());
    return B;
}

// Marks the page changed, then fills its first Size bytes with the pattern of Seed.
void Write(TKVRPage* Page, std::uint32_t Seed, std::size_t Size = PageBytes) {
    Page->SetDirty(true);
    const TBytes P = Pattern(Seed, Size);
    std::memcpy(Page->GetBuffer(), P.data(), Size);
}

void Change(TKVRPageManager& Store, std::int32_t PageNo, std::uint32_t Seed) {
    TKVRLentPage Page(Store.GetPage(S, PageNo, true, ptAny));
    Write(Page.Get(), Seed);
}

// Grows the page past the page size, as a B-tree page does while it splits, and fills it. With Extra 0 the
// page gets a copy of its own of the page size, which may spill to the session's spill stream.
void Grow(TKVRPageManager& Store, std::int32_t PageNo, std::uint32_t Seed, std::int32_t Extra = 64) {
    TKVRLentPage Page(Store.GetPage(S, PageNo, true, ptAny));
    Page->SetDirty(true);
    Page->Realloc(PageBytes + Extra);
    Write(Page.Get(), Seed, std::size_t(PageBytes + Extra));
}

std::int32_t Add(TKVRPageManager& Store, std::uint32_t Seed) {
    TKVRLentPage Page(Store.AddPage(S, ptTableIndex));
    Write(Page.Get(), Seed);
    return Page->PageNo();
}

// Runs Steps as one operation of the session and commits it.
void Committed(TKVRPageManager& Store, const std::function<void()>& Steps) {
    TKVRPageOperation Op(Store, S);
    Steps();
    Op.Commit();
}

// Count committed pages holding the patterns Seed, Seed + 1, ...
std::vector<std::int32_t> Fill(TKVRPageManager& Store, int Count, std::uint32_t Seed) {
    std::vector<std::int32_t> Nos;
    Committed(Store, [&] {
        for (int I = 0; I < Count; ++I) Nos.push_back(Add(Store, Seed + std::uint32_t(I)));
    });
    return Nos;
}

void ExpectNoChangesLeft(const TKVRPageManager& Store) {
    const TKVRSessionPageSet* Set = Store.FindSession(S);
    ASSERT_NE(Set, nullptr);
    EXPECT_TRUE(Set->Empty()) << Set->DirtyPages.Count() << " changed, " << Set->AddedPages.Count() << " added, "
                              << Set->RemovedPages.Count() << " removed";
    EXPECT_FALSE(Store.HasUndoPoint(S));
    EXPECT_EQ(Set->FailCode, 0);
    EXPECT_EQ(Store.LentPageCount(), 0);
}

// ---- applying ----------------------------------------------------------------------------------------------

// Inside a transaction or not, the operation's changes are in the store when made (a grown page once it is
// written) and the operation's commit leaves the session nothing to commit or cancel.
TEST(KVRPageInPlace, ChangesReachTheStoreWhenMadeAndTheOperationAppliesWhateverTheTransaction) {
    for (const bool InTransaction : {false, true}) {
        SCOPED_TRACE(InTransaction ? "in a transaction" : "outside a transaction");
        TProbeStore Store;
        const auto Nos = Fill(Store, 4, 100);
        std::int32_t Added = -1;
        {
            TKVRPageOperation Op(Store, S, InTransaction);
            TKVRLentPage Page(Store.GetPage(S, Nos[0], true, ptAny));
            EXPECT_EQ(Page->GetBuffer(), Store.Stored(Nos[0])) << "lent as the store's own buffer";
            Write(Page.Get(), 200);
            EXPECT_EQ(Store.StoredBytes(Nos[0]), Pattern(200)) << "in the store before the page is returned";
            Page.Release();
            TKVRLentPage New(Store.AddPage(S, ptTableIndex));
            Added = New->PageNo();
            EXPECT_EQ(New->GetBuffer(), Store.Stored(Added));
            Write(New.Get(), 201);
            New.Release();
            Grow(Store, Nos[1], 202);
            Store.RemovePage(S, Nos[2]);
            Op.Commit();
        }
        ExpectNoChangesLeft(Store);
        EXPECT_EQ(Store.StoredBytes(Nos[0]), Pattern(200));
        EXPECT_EQ(Store.StoredBytes(Added), Pattern(201));
        EXPECT_EQ(Store.StoredBytes(Nos[1]), Pattern(202)) << "a grown page's copy is written into the store";
        EXPECT_FALSE(Store.IsAllocated(Nos[2]));
        EXPECT_EQ(Store.Cache().Find(Nos[2]), nullptr);
        EXPECT_EQ(CodeOf([&] { Store.PutPage(Store.GetPage(S, Nos[2], true, ptAny)); }), errMemPageNotInUseRead);

        const TStoreState Applied = Store.State();
        Store.CancelChanges(S);
        EXPECT_EQ(Diff(Applied, Store.State()), "") << "the session's cancel finds nothing of the operation";
        {
            TKVRPageOperation Op(Store, S, InTransaction);
            Change(Store, Nos[3], 203);
        }
        EXPECT_EQ(Diff(Applied, Store.State()), "") << "a later failed operation undoes only its own change";
        ExpectNoChangesLeft(Store);
    }
}

// ---- undoing -----------------------------------------------------------------------------------------------

// One operation that fails part-way after changing pages of every kind: clean ones from the Cache (lent
// twice), one grown here, one grown and committed before (its cached copy is its own), one given a copy of
// the page size, one changed and removed, pages added (the first one in a freed number), grown or copied,
// removals of a committed and of an added page. With an empty Cache every lend reads the store; with no
// room for idle changed pages the copies of the page size wait in the session's spill stream.
TEST(KVRPageInPlace, AFailedOperationIsUndonePageByPage) {
    struct TCase {
        std::int32_t MaxCached, MaxResident;
    };
    constexpr std::int32_t Resident = TKVRPageManager::DefaultMaxResidentChanges;
    for (const TCase C : {TCase{1000, Resident}, TCase{0, Resident}, TCase{1000, 0}}) {
        SCOPED_TRACE("MaxCachedPages " + std::to_string(C.MaxCached) + ", MaxResidentChanges " +
                     std::to_string(C.MaxResident));
        TProbeStore Store;
        Store.SetMaxCachedPages(C.MaxCached);
        Store.SetMaxResidentChanges(C.MaxResident);
        const auto Nos = Fill(Store, 8, 100);
        Committed(Store, [&] {
            Grow(Store, Nos[6], 150);
            Store.RemovePage(S, Nos[5]);
        });
        const TStoreState Before = Store.State();
        std::vector<std::int32_t> Added;
        const std::int32_t Code = CodeOf([&] {
            TKVRPageOperation Op(Store, S);
            Change(Store, Nos[0], 300);
            Change(Store, Nos[0], 301);
            Grow(Store, Nos[1], 302);
            Change(Store, Nos[6], 303);
            Change(Store, Nos[2], 304);
            Grow(Store, Nos[4], 305, 0);
            Change(Store, Nos[7], 306);
            Added.push_back(Add(Store, 307));
            Added.push_back(Add(Store, 308));
            Grow(Store, Added.back(), 309);
            Added.push_back(Add(Store, 310));
            Grow(Store, Added.back(), 311, 0);
            Store.RemovePage(S, Nos[3]);
            Store.RemovePage(S, Nos[7]);
            Store.RemovePage(S, Added[2]);
            EXPECT_EQ(Store.StoredBytes(Nos[0]), Pattern(301)) << "changed in the store meanwhile";
            if (C.MaxResident == 0) {
                EXPECT_GT(Store.FindSession(S)->SpilledPages, 0) << "a copy waits in the spill stream";
            }
            Store.PutPage(Store.GetPage(S, 777, true, ptAny));  // a number not in use: fails
            Op.Commit();
        });
        ASSERT_EQ(Code, errMemPageNotInUseRead);
        EXPECT_EQ(Added, (std::vector<std::int32_t>{Nos[5], 8, 9})) << "the lowest free numbers first";
        EXPECT_EQ(Diff(Before, Store.State()), "");
        ExpectNoChangesLeft(Store);
        for (std::int32_t No : Nos) {
            if (No == Nos[5]) continue;
            TKVRLentPage Page(Store.GetPage(S, No, true, ptAny));
            EXPECT_EQ(TBytes(Page->GetBuffer(), Page->GetBuffer() + PageBytes), Before.Bytes[std::size_t(No)])
                << "page " << No << " as lent";
        }
        const auto Again = Fill(Store, 3, 400);
        EXPECT_EQ(Again, Added) << "the added numbers are free again, lowest first";
        EXPECT_TRUE(Store.IsAllocated(Nos[3]) && Store.IsAllocated(Nos[7])) << "the removals did not happen";
    }
}

// An operation nested in another joins it: the outer one's failure undoes the inner one's committed part.
TEST(KVRPageInPlace, ANestedOperationIsUndoneWithItsOuterOne) {
    TProbeStore Store;
    const auto Nos = Fill(Store, 3, 100);
    const TStoreState Before = Store.State();
    const std::int32_t Code = CodeOf([&] {
        TKVRPageOperation Outer(Store, S);
        Change(Store, Nos[0], 200);
        {
            TKVRPageOperation Inner(Store, S);
            Change(Store, Nos[1], 201);
            Add(Store, 202);
            Inner.Commit();
        }
        EXPECT_EQ(Store.StoredBytes(Nos[1]), Pattern(201));
        throw EKVRException(errInjected, "the outer operation fails");
    });
    ASSERT_EQ(Code, errInjected);
    EXPECT_EQ(Diff(Before, Store.State()), "");
    ExpectNoChangesLeft(Store);
}

// The operation of a failed commit: every page is written first, so the K-th write fails with pages before
// it written (a grown page's copy among them) and pages after it not. The operation is left whole: its
// rollback puts every page back, written or not, and gives every added number back, after which the session
// commits again; or its commit, tried again, applies all of it.
TEST(KVRPageInPlace, AFailedWriteLeavesTheWholeOperationToItsRollback) {
    // The pages the commit writes, in ascending numbers: Nos[0] grown here, Nos[1] changed, Nos[2] grown
    // before, then the two added pages, the second one grown. Nos[3] is removed.
    constexpr std::int64_t PagesWritten = 5;
    for (const bool Retry : {false, true}) {
        for (std::int64_t K = 1; K <= PagesWritten; ++K) {
            SCOPED_TRACE("write " + std::to_string(K) + " fails" + (Retry ? ", the commit is tried again" : ""));
            TProbeStore Store;
            const auto Nos = Fill(Store, 5, 100);
            Committed(Store, [&] { Grow(Store, Nos[2], 150); });
            const TStoreState Before = Store.State();
            std::vector<std::int32_t> Added;
            const std::int32_t Code = CodeOf([&] {
                TKVRPageOperation Op(Store, S);
                Grow(Store, Nos[0], 200);
                Change(Store, Nos[1], 201);
                Change(Store, Nos[2], 202);
                Added.push_back(Add(Store, 203));
                Added.push_back(Add(Store, 204));
                Grow(Store, Added.back(), 205);
                Store.RemovePage(S, Nos[3]);
                Store.FailWriteAt(K);
                if (Retry) {
                    EXPECT_EQ(CodeOf([&] { Op.Commit(); }), errInjected);
                    EXPECT_TRUE(Store.IsAllocated(Nos[3])) << "nothing freed before every write succeeded";
                }
                Op.Commit();
            });
            ExpectNoChangesLeft(Store);
            if (Retry) {
                ASSERT_EQ(Code, 0);
                const std::vector<std::pair<std::int32_t, std::uint32_t>> Want = {
                    {Nos[0], 200}, {Nos[1], 201}, {Nos[2], 202}, {Added[0], 203}, {Added[1], 205}};
                for (const auto& [No, Seed] : Want) EXPECT_EQ(Store.StoredBytes(No), Pattern(Seed)) << No;
                EXPECT_FALSE(Store.IsAllocated(Nos[3]));
                continue;
            }
            ASSERT_EQ(Code, errInjected);
            EXPECT_GT(Store.WritesSincePlan(), K) << "the rollback wrote the kept content back";
            EXPECT_EQ(Diff(Before, Store.State()), "");
            for (const std::int32_t No : Added) EXPECT_FALSE(Store.IsAllocated(No)) << No;
            Committed(Store, [&] { Change(Store, Nos[0], 300); });
            EXPECT_EQ(Store.StoredBytes(Nos[0]), Pattern(300));
            EXPECT_EQ(Fill(Store, 2, 400), Added) << "the added numbers are handed out again";
        }
    }
}

// A commit's write fails and so does the first write-back of its rollback: the operation's page written by the
// commit (a grown page's copy) has its content at the undo point only in the session's set. The session is
// not stuck (no FailCode): that content goes into the store with the session's next write, or with its
// rollback of its changes (CancelChanges), and the store ends as it was before the operation.
TEST(KVRPageInPlace, AFailedWriteBackGoesInWithTheNextWriteOrACancel) {
    for (const bool ByCancel : {true, false}) {
        SCOPED_TRACE(ByCancel ? "CancelChanges" : "the next operation");
        TProbeStore Store;
        const auto Nos = Fill(Store, 3, 100);
        Committed(Store, [&] { Grow(Store, Nos[0], 150); });
        const TStoreState Before = Store.State();
        const std::int32_t Code = CodeOf([&] {
            TKVRPageOperation Op(Store, S);
            Change(Store, Nos[0], 200);
            Change(Store, Nos[1], 201);
            Store.FailWriteAt(2, 2);  // the commit's write of Nos[1], then the rollback's of Nos[0]
            Op.Commit();
        });
        ASSERT_EQ(Code, errInjected);
        EXPECT_EQ(Store.FindSession(S)->FailCode, 0);
        if (ByCancel) {
            Store.CancelChanges(S);
            EXPECT_EQ(Diff(Before, Store.State()), "");
        } else {
            Committed(Store, [&] { Change(Store, Nos[2], 300); });
            EXPECT_EQ(Store.StoredBytes(Nos[0]), Before.Bytes.at(std::size_t(Nos[0])));
            EXPECT_EQ(Store.StoredBytes(Nos[1]), Before.Bytes.at(std::size_t(Nos[1])));
            EXPECT_EQ(Store.StoredBytes(Nos[2]), Pattern(300));
        }
        const TKVRSessionPageSet* Set = Store.FindSession(S);
        EXPECT_TRUE(Set == nullptr || Set->Empty());
    }
}

// ---- through a B-tree ----------------------------------------------------------------------------------------

// A tree of page-number keys (4-byte keys, 2-byte values: 679 entries a leaf) on a memory store, walked from
// the store's buffers by the B-tree tests' walker.
class TMemTree {
public:
    explicit TMemTree(TProbeStore& Store) : FStore(Store) {
        Committed(Store, [&] {
            TKVRBTreePage Root = TKVRBTreePage::NewPage(Store, FKeyRef, S);
            Root.InitRoot();
            RootNo = Root.GetPageNo();
            Root.PutPage();
        });
    }

    std::int32_t RootNo = -1;
    std::map<std::int32_t, std::uint16_t> Model;  // the committed entries

    // Inserts (or deletes) every key in one operation; the model follows when it commits.
    void InsertAll(const std::vector<std::int32_t>& Keys) { Run(Keys, true); }
    void DeleteAll(const std::vector<std::int32_t>& Keys) { Run(Keys, false); }

    btreetest::TTreeWalk Walk() {
        TFakePageStore Copy(PageBytes, 0);
        for (std::int32_t No = 0; No <= FStore.HighestPageNo(); ++No)
            if (FStore.IsAllocated(No)) Copy.Images[No] = FStore.StoredBytes(No);
        const auto Compare = [](const std::uint8_t* A, const std::uint8_t* B) {
            const std::int32_t X = TKVRPageKeyRef::PageNoOf(A), Y = TKVRPageKeyRef::PageNoOf(B);
            return X < Y ? -1 : (X > Y ? 1 : 0);
        };
        return btreetest::WalkTree(Copy, RootNo, FKeyRef.KeySize, FKeyRef.ValueSize, Compare);
    }
    std::vector<btreetest::TLeafEntry> Expected() const {
        std::vector<btreetest::TLeafEntry> E;
        for (const auto& [K, V] : Model) {
            btreetest::TBytes Key(4), Value(2);
            TKVRPageKeyRef::MakeKey(K, Key.data());
            StoreLE16(Value.data(), V);
            E.push_back({Key, Value});
        }
        return E;
    }
    std::int32_t IntegrityCode() {
        return CodeOf([&] {
            TKVRBTreePage Root = TKVRBTreePage::GetPage(FStore, FKeyRef, S, RootNo);
            TKVRKeyPath Path;
            Root.CheckIntegrity(S, Path);
            Root.PutPage();
        });
    }

private:
    void Run(const std::vector<std::int32_t>& Keys, bool Insert) {
        TKVRPageOperation Op(FStore, S);
        for (const std::int32_t K : Keys) {
            std::uint8_t Key[4], Value[2];
            TKVRPageKeyRef::MakeKey(K, Key);
            StoreLE16(Value, std::uint16_t(K));
            TKVRBTreePage Root = TKVRBTreePage::GetPage(FStore, FKeyRef, S, RootNo);
            TKVRKeyPath Path;
            if (Insert)
                Root.Insert(S, Key, Path, Value);
            else
                ASSERT_TRUE(Root.Delete(S, Key, Path, Value)) << K;
            Root.PutPage();
        }
        Op.Commit();
        for (const std::int32_t K : Keys) {
            if (Insert)
                Model[K] = std::uint16_t(K);
            else
                Model.erase(K);
        }
    }

    TProbeStore& FStore;
    TKVRPageKeyRef FKeyRef;
};

std::vector<std::int32_t> RandomKeys(std::size_t N, std::uint32_t Seed, std::set<std::int32_t>& Used) {
    std::mt19937 Rng(Seed);
    std::vector<std::int32_t> Keys;
    while (Keys.size() < N) {
        const std::int32_t K = std::int32_t(Rng() % 1000000);
        if (Used.insert(K).second) Keys.push_back(K);
    }
    return Keys;
}

// One operation inserts (or deletes) many keys and fails in the middle: a page split that cannot add its
// page (the root's first or second new page, a later leaf's), a read of a page (an empty Cache reads every
// page it lends; merges have removed pages by then), or a write of the commit. The tree is then as it was,
// page for page and entry for entry, and the same operation succeeds afterwards.
TEST(KVRPageInPlace, AFailedOperationOfManyKeysLeavesTheTreeAsItWas) {
    struct TCase {
        const char* Name;
        std::size_t Before, Changed;  // keys committed first, keys of the failing operation
        bool Delete;
        std::int64_t FailAdd, FailRead, FailWrite;
    };
    const TCase Cases[] = {
        {"insert into an empty root leaf: its split's first new page", 0, 1500, false, 1, 0, 0},
        {"insert into an empty root leaf: its split's second new page", 0, 1500, false, 2, 0, 0},
        {"insert into a tree of leaves: a leaf split in the middle", 2500, 3000, false, 4, 0, 0},
        {"insert into a tree of leaves: the commit's first write", 2500, 3000, false, 0, 0, 1},
        {"insert into a tree of leaves: a later write of the commit", 2500, 3000, false, 0, 0, 5},
        {"delete from a tree of leaves: a read after merges", 5000, 4000, true, 0, 1500, 0},
        {"delete from a tree of leaves: a write of the commit", 5000, 4000, true, 0, 0, 3},
        {"delete every key: the root collapses, then a write fails", 2000, 2000, true, 0, 0, 2},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TProbeStore Store;
        TMemTree Tree(Store);
        std::set<std::int32_t> Used;
        Tree.InsertAll(RandomKeys(C.Before, 1, Used));
        const btreetest::TTreeWalk Was = Tree.Walk();
        ASSERT_EQ(Was.Report(), "");
        ASSERT_EQ(Was.Forward, Tree.Expected());
        const TStoreState Before = Store.State();

        // Deletes take the lowest keys in order, which empties the first leaves early.
        const auto Keys = C.Delete ? std::vector<std::int32_t>(Used.begin(), std::next(Used.begin(), long(C.Changed)))
                                   : RandomKeys(C.Changed, 2, Used);
        if (C.FailRead) Store.SetMaxCachedPages(0);
        Store.FailAddAt(C.FailAdd);
        Store.FailReadAt(C.FailRead);
        Store.FailWriteAt(C.FailWrite);
        const std::int64_t Removals = Store.RemovalsAsked();
        ASSERT_EQ(CodeOf([&] { C.Delete ? Tree.DeleteAll(Keys) : Tree.InsertAll(Keys); }), errInjected);
        if (C.Delete) {
            EXPECT_GT(Store.RemovalsAsked(), Removals) << "merges gave pages up before the failure";
        }
        Store.FailAddAt(0);
        Store.FailReadAt(0);
        Store.FailWriteAt(0);

        EXPECT_EQ(Diff(Before, Store.State()), "");
        ExpectNoChangesLeft(Store);
        const btreetest::TTreeWalk Now = Tree.Walk();
        EXPECT_EQ(Now.Report(), "");
        EXPECT_EQ(Now.Levels, Was.Levels);
        EXPECT_EQ(Now.Forward, Tree.Expected());
        EXPECT_EQ(Tree.IntegrityCode(), 0);

        C.Delete ? Tree.DeleteAll(Keys) : Tree.InsertAll(Keys);
        const btreetest::TTreeWalk After = Tree.Walk();
        EXPECT_EQ(After.Report(), "");
        EXPECT_EQ(After.Forward, Tree.Expected());
        EXPECT_EQ(After.Backward, After.Forward);
        EXPECT_EQ(Tree.IntegrityCode(), 0);
    }
}

// ---- eviction ------------------------------------------------------------------------------------------------

// A page marked changed and unmarked again under an undo point sits idle in the Cache holding its content
// at the point: eviction passes over it, one victim at a time or many at once, while clean pages go as
// ever. Once the point ends the page is evicted like any other.
TEST(KVRPageInPlace, EvictionSparesAnIdlePageHoldingAnUndoImage) {
    TProbeStore Store;
    Store.SetMaxCachedPages(20);
    const auto Nos = Fill(Store, 30, 100);
    EXPECT_LE(Store.Cache().Count(), 20);
    Committed(Store, [&] {
        {
            TKVRLentPage Page(Store.GetPage(S, Nos[0], true, ptAny));
            Page->SetDirty(true);
            Page->SetDirty(false);
        }
        for (const std::int32_t No : Nos) Store.PutPage(Store.GetPage(S, No, true, ptAny));
        EXPECT_NE(Store.Cache().Find(Nos[0]), nullptr) << "passed over by the victims one at a time";
        EXPECT_EQ(Store.Cache().Count(), 20);
        EXPECT_EQ(Store.Cache().Find(Nos[1]), nullptr) << "the least recently used clean page went";
        Store.SetMaxCachedPages(0);
        EXPECT_EQ(Store.Cache().Count(), 1) << "many victims at once";
        EXPECT_NE(Store.Cache().Find(Nos[0]), nullptr);
    });
    EXPECT_EQ(Store.Cache().Count(), 0) << "evicted once the point ended";
    ExpectNoChangesLeft(Store);
    for (std::size_t I = 0; I < Nos.size(); ++I)
        EXPECT_EQ(Store.StoredBytes(Nos[I]), Pattern(100 + std::uint32_t(I))) << Nos[I];
}

// A page grown and committed stays cached with its own copy; once evicted, its next lend shows the store's
// buffer again, holding what the copy held. (A grown page's first PageBytes bytes of pattern Seed are the
// page-size pattern of Seed.)
TEST(KVRPageInPlace, ALendAfterEvictionShowsTheStoredBuffer) {
    TProbeStore Store;
    const auto Nos = Fill(Store, 3, 100);
    Committed(Store, [&] { Grow(Store, Nos[1], 200); });
    {
        TKVRLentPage Page(Store.GetPage(S, Nos[1], true, ptAny));
        EXPECT_NE(Page->GetBuffer(), Store.Stored(Nos[1])) << "cached with the copy it grew";
        EXPECT_EQ(TBytes(Page->GetBuffer(), Page->GetBuffer() + PageBytes), Pattern(200));
    }
    Store.SetMaxCachedPages(0);
    EXPECT_EQ(Store.Cache().Count(), 0);
    TKVRLentPage Page(Store.GetPage(S, Nos[1], true, ptAny));
    EXPECT_EQ(Page->GetBuffer(), Store.Stored(Nos[1]));
    EXPECT_EQ(Store.StoredBytes(Nos[1]), Pattern(200));
}

// ---- stores that do not change in place ----------------------------------------------------------------------

// The value a test keeps at the start of a page's data, on stores of any page layout; the page is marked
// changed first.
void Put(TKVRPageManager& Store, std::int32_t Session, std::int32_t PageNo, std::uint32_t V) {
    TKVRLentPage Page(Store.GetPage(Session, PageNo, true, ptAny));
    Page->SetDirty(true);
    std::memcpy(Page->GetData(), &V, 4);
}
std::uint32_t Get(TKVRPageManager& Store, std::int32_t Session, std::int32_t PageNo) {
    TKVRLentPage Page(Store.GetPage(Session, PageNo, true, ptAny));
    return PageValue(Page.Get());
}

// Two operations of one transaction, on a store that changes in place and on one that does not: the first
// commits, the second fails part-way; then the session commits or rolls back. What the store holds (-1 for a
// number not in use) at each step:
struct TTransactionRun {
    bool SetEmptyAfterFirst;
    std::int64_t AAfterFirst, AAfterSecond, BAfterSecond;
    std::uint32_t ASessionSees;
    std::int64_t AAtEnd, AddedAtEnd, RemovedAtEnd;
    bool operator==(const TTransactionRun&) const = default;
};
void PrintTo(const TTransactionRun& R, std::ostream* Os) {
    *Os << "{empty " << R.SetEmptyAfterFirst << ", A " << R.AAfterFirst << "/" << R.AAfterSecond << ", B "
        << R.BAfterSecond << ", seen " << R.ASessionSees << ", end A " << R.AAtEnd << " added " << R.AddedAtEnd
        << " removed " << R.RemovedAtEnd << "}";
}

TTransactionRun RunTransaction(TKVRPageManager& Store, const std::function<std::int64_t(std::int32_t)>& Stored,
                               bool CommitAtEnd) {
    constexpr std::int32_t Sid = 1;
    std::vector<std::int32_t> Nos;
    {
        TKVRPageOperation Op(Store, Sid);
        for (std::uint32_t I = 0; I < 3; ++I) {
            TKVRLentPage Page(Store.AddPage(Sid, ptTableRecord));
            Nos.push_back(Page->PageNo());
            const std::uint32_t V = 1000 + I;
            std::memcpy(Page->GetData(), &V, 4);
        }
        Op.Commit();
    }
    TTransactionRun R{};
    std::int32_t Added = -1;
    {
        TKVRPageOperation Op(Store, Sid, true);
        Put(Store, Sid, Nos[0], 51);
        TKVRLentPage Page(Store.AddPage(Sid, ptTableRecord));
        Added = Page->PageNo();
        Page->SetDirty(true);
        const std::uint32_t V = 52;
        std::memcpy(Page->GetData(), &V, 4);
        Page.Release();
        Op.Commit();
    }
    R.SetEmptyAfterFirst = Store.FindSession(Sid)->Empty();
    R.AAfterFirst = Stored(Nos[0]);
    EXPECT_EQ(CodeOf([&] {
                  TKVRPageOperation Op(Store, Sid, true);
                  Put(Store, Sid, Nos[0], 53);
                  Put(Store, Sid, Nos[1], 55);
                  Store.RemovePage(Sid, Nos[2]);
                  throw EKVRException(errInjected, "the operation fails part-way");
              }),
              errInjected);
    R.AAfterSecond = Stored(Nos[0]);
    R.BAfterSecond = Stored(Nos[1]);
    R.ASessionSees = Get(Store, Sid, Nos[0]);
    if (CommitAtEnd)
        Store.ApplyChanges(Sid);
    else
        Store.CancelChanges(Sid);
    EXPECT_TRUE(Store.FindSession(Sid)->Empty());
    R.AAtEnd = Stored(Nos[0]);
    R.AddedAtEnd = Stored(Added);
    R.RemovedAtEnd = Stored(Nos[2]);
    return R;
}

TEST(KVRPageInPlace, OnlyAStoreThatChangesInPlaceAppliesAnOperationInsideATransaction) {
    struct TCase {
        const char* Name;
        bool InPlace, CommitAtEnd;
        TTransactionRun Want;
    };
    const TCase Cases[] = {
        {"memory store, session commits", true, true, {true, 51, 51, 1001, 51, 51, 52, 1002}},
        {"memory store, session rolls back", true, false, {true, 51, 51, 1001, 51, 51, 52, 1002}},
        {"fake store, session commits", false, true, {false, 1000, 1000, 1001, 51, 51, 52, 1002}},
        {"fake store, session rolls back", false, false, {false, 1000, 1000, 1001, 51, 1000, -1, 1002}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        if (C.InPlace) {
            TProbeStore Store;
            EXPECT_TRUE(Store.ChangesInPlace());
            const TTransactionRun Got = RunTransaction(
                Store,
                [&](std::int32_t No) -> std::int64_t {
                    if (!Store.IsAllocated(No)) return -1;
                    std::uint32_t V;
                    std::memcpy(&V, Store.Stored(No), 4);
                    return V;
                },
                C.CommitAtEnd);
            EXPECT_EQ(Got, C.Want);
        } else {
            TFakePageStore Store;
            EXPECT_FALSE(Store.ChangesInPlace());
            const TTransactionRun Got = RunTransaction(
                Store,
                [&](std::int32_t No) -> std::int64_t {
                    const auto It = Store.Images.find(No);
                    if (It == Store.Images.end()) return -1;
                    std::uint32_t V;
                    std::memcpy(&V, It->second.data() + Store.HeaderSize(), 4);
                    return V;
                },
                C.CommitAtEnd);
            EXPECT_EQ(Got, C.Want);
        }
    }
}

}  // namespace
