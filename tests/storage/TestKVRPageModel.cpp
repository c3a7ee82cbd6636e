// Model-based test of the page manager: sessions lend, change, add, remove, commit and roll back pages at
// random, another process writes pages behind the cache and reads fail now and then; a plain map of page
// values says what every lend must see. Small bounds on the changed pages kept in memory make sessions
// spill and read back their changes all the time: a transaction larger than the bound must behave exactly
// as a small one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "engine/storage/KVRPage.h"
#include "tests/storage/FakePageStore.h"

namespace {

// Each lend is classified here. It is Own when the session has a pending value for the number and
// Shared otherwise. A nested lend takes the kind of the earlier live lend. A Shared lend becomes
// Stale once another session commits a newer content for the number, or commits its removal.
enum class TLendKind {
    Shared,  // the cache's copy (possibly changed in place while lent)
    Own,     // the session's changed copy
    Stale,   // a copy whose number got a newer content meanwhile; read-only for the model
};

// One page the session holds and still owes a PutPage for. Value is kept so that a nested lend can
// expect the content the first lend showed.
struct TLend {
    TKVRPage* Page;
    std::int32_t PageNo;
    TLendKind Kind;
    std::uint32_t Value;  // what the page showed when lent
};

// What one session has changed and holds. Pending maps a number to the last value the session
// wrote, Added is compared in order with the store's remove log on rollback, and Lent lists every
// page the session must still return.
struct TSessionModel {
    std::map<std::int32_t, std::uint32_t> Pending;  // uncommitted values, added pages included
    std::vector<std::int32_t> Added;                // in order
    std::set<std::int32_t> Removed;
    std::vector<TLend> Lent;
};

class TPageModel {
public:
    // How often the run met each situation, so that a run that never reaches one is noticed.
    struct TSeen {
        // The test requires every counter except MostSpilled to be above zero in each case.
        // MostSpilled is the highest spilled count any one session reached, and it is checked
        // against the resident bound.
        int Conflicts = 0, ReadFailures = 0, RefusedCommits = 0, RefusedRollbacks = 0, WrittenPages = 0,
            RolledBackPages = 0, Orphans = 0, WritesBehind = 0, MostSpilled = 0;
    } Seen;

    // Session 0 seeds and commits the starting pages before any random session runs, so the
    // committed map starts with 14 numbers and every session starts with nothing pending.
    TPageModel(std::uint32_t Seed, std::int32_t MaxCached, std::int32_t MaxResident)
        : FRandom(Seed), FStore(128, 40, MaxCached) {
        // Turned on before any page exists, so every step runs with other sessions sharing the
        // store.
        FStore.SetMultiUser(true);
        FStore.SetMaxResidentChanges(MaxResident);
        for (int I = 0; I < 14; ++I) {
            TKVRPage* Page = FStore.AddPage(0, ptTableRecord);
            SetPageValue(Page, NewValue());
            FCommitted[Page->PageNo()] = PageValue(Page);
            FStore.PutPage(Page);
        }
        FStore.ApplyChanges(0);
    }

    // Stops at the first failed expectation so that later steps do not pile up follow-on failures.
    // Finish runs only when all steps pass.
    void Run(int Steps) {
        for (int Step = 0; Step < Steps; ++Step) {
            SCOPED_TRACE(Step);
            const int S = 1 + Pick(SessionCount);
            // Operations are chosen by weight: 30 lend, 15 modify, 23 return, 6 add, 4 remove, 9
            // commit, 5 rollback, 5 write-behind, and 3 that mark a committed page's next read to
            // fail.
            const int Op = Pick(100);
            if (Op < 30)
                Lend(S);
            else if (Op < 45)
                Modify(S);
            else if (Op < 68)
                Return(S);
            else if (Op < 74)
                Add(S);
            else if (Op < 78)
                Remove(S);
            else if (Op < 87)
                Commit(S);
            else if (Op < 92)
                Rollback(S);
            else if (Op < 97)
                WriteBehind();
            else
                FStore.FailReads.insert(PickCommitted());
            CheckInvariants();
            // Runs after steps 249, 499 and so on. It lends and returns pages itself, so it also
            // uses up any read failures still marked.
            if (Step % 250 == 249) CheckEverySessionsView();
            if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
        }
        Finish();
    }

private:
    static constexpr int SessionCount = 3;

    // Gives a value in [0, N); every caller passes the size of a container it draws from.
    int Pick(int N) { return int(FRandom() % std::uint32_t(N)); }
    // Values rise from 1 and are never reused, so a page showing an older or foreign value is
    // always told apart from the expected one.
    std::uint32_t NewValue() { return ++FLastValue; }
    // Sessions are numbered 1 to SessionCount, and index 0 of FSessions stays unused.
    TSessionModel& Session(int S) { return FSessions[std::size_t(S)]; }

    // Draws evenly from the committed numbers; the map's order makes a run repeat for a given
    // seed.
    std::int32_t PickCommitted() {
        auto It = FCommitted.begin();
        std::advance(It, Pick(int(FCommitted.size())));
        return It->first;
    }
    // A number one session has changed or removed is left alone by the others' Modify and Remove
    // until Forget drops the claim.
    bool ClaimedByOther(int S, std::int32_t PageNo) const {
        const auto It = FClaims.find(PageNo);
        return It != FClaims.end() && It->second != S;
    }
    // Predicts the errPageUsedByOtherSession refusal: only another session's Shared lend of the
    // number conflicts.
    bool SharedLentByOther(int S, std::int32_t PageNo) {
        for (int O = 1; O <= SessionCount; ++O)
            if (O != S)
                for (const TLend& L : Session(O).Lent)
                    if (L.PageNo == PageNo && L.Kind == TLendKind::Shared) return true;
        return false;
    }
    // Copies another session holds of a number that just got a newer content (or was removed) are now
    // orphans: their holders keep them until they return them.
    void Supersede(int S, std::int32_t PageNo) {
        // The committing session cannot hold a Shared lend here, because ExpectedRefusal makes a
        // commit with Shared lends fail before any Supersede.
        for (int O = 1; O <= SessionCount; ++O)
            for (TLend& L : Session(O).Lent)
                if (L.PageNo == PageNo && L.Kind == TLendKind::Shared) {
                    ASSERT_NE(O, S);
                    L.Kind = TLendKind::Stale;
                    ++Seen.Orphans;
                }
    }

    // Lends PageNo to S and checks what it sees; false when the lend was refused as expected.
    bool LendPage(int S, std::int32_t PageNo) {
        TSessionModel& M = Session(S);
        // A session's own pending value hides the committed one, even when another process wrote
        // the page behind it.
        TLendKind Kind = M.Pending.count(PageNo) ? TLendKind::Own : TLendKind::Shared;
        std::uint32_t Expected = M.Pending.count(PageNo) ? M.Pending.at(PageNo) : FCommitted.at(PageNo);
        for (const TLend& L : M.Lent)
            if (L.PageNo == PageNo && L.Kind != TLendKind::Stale) {
                // Nested: the same object, never reloaded while lent, whatever was written behind it.
                Kind = L.Kind;
                // Without a pending value, the nested lend must show what the first lend showed,
                // not FCommitted, which a write-behind may have moved on.
                if (!M.Pending.count(PageNo)) Expected = L.Value;
            }
        const bool Conflict = Kind == TLendKind::Shared && SharedLentByOther(S, PageNo);
        const bool MayFail = FStore.FailReads.count(PageNo) > 0;
        TKVRPage* Page = nullptr;
        try {
            Page = FStore.GetPage(S, PageNo, true, ptTableRecord);
        } catch (const EKVRException& E) {
            if (Conflict) {
                EXPECT_EQ(E.NativeError(), errPageUsedByOtherSession);
                ++Seen.Conflicts;
            } else {
                ++Seen.ReadFailures;
                EXPECT_EQ(E.NativeError(), errPageReadFailed);
                EXPECT_TRUE(MayFail);
                EXPECT_EQ(FStore.FailReads.count(PageNo), 0u);
            }
            return false;
        }
        // Reaching here on a predicted conflict means two sessions got the same cache copy.
        EXPECT_FALSE(Conflict) << "page " << PageNo << " lent to two sessions";
        EXPECT_EQ(PageValue(Page), Expected) << "session " << S << " page " << PageNo;
        M.Lent.push_back({Page, PageNo, Kind, PageValue(Page)});
        return true;
    }

    void Lend(int S) {
        TSessionModel& M = Session(S);
        // Each session holds at most four lends; past that, the step returns one instead.
        if (M.Lent.size() >= 4) return Return(S);
        // Only committed numbers and the session's own uncommitted additions are visible. Other
        // sessions' added pages are never lent here.
        std::vector<std::int32_t> Visible;
        for (const auto& [No, V] : FCommitted) Visible.push_back(No);
        for (const auto& [No, V] : M.Pending)
            if (!FCommitted.count(No)) Visible.push_back(No);
        LendPage(S, Visible[std::size_t(Pick(int(Visible.size())))]);
    }

    void Modify(int S) {
        TSessionModel& M = Session(S);
        // With nothing lent, the step becomes a lend.
        if (M.Lent.empty()) return Lend(S);
        TLend& L = M.Lent[std::size_t(Pick(int(M.Lent.size())))];
        // Stale copies are never written. Claims keep at most one session changing or removing a
        // number before it commits.
        if (L.Kind == TLendKind::Stale || ClaimedByOther(S, L.PageNo)) return;
        FClaims[L.PageNo] = S;
        // Changes the lent object in place; for a Shared lend, that object is the cache's copy.
        SetPageValue(L.Page, NewValue());
        M.Pending[L.PageNo] = PageValue(L.Page);
    }

    void Return(int S) {
        TSessionModel& M = Session(S);
        if (M.Lent.empty()) return;
        const std::size_t I = std::size_t(Pick(int(M.Lent.size())));
        TKVRPage* Page = M.Lent[I].Page;
        M.Lent.erase(M.Lent.begin() + std::ptrdiff_t(I));
        FStore.PutPage(Page);
    }

    // The page is lent from the moment it is added, so it stays an Own lend until returned.
    void Add(int S) {
        TSessionModel& M = Session(S);
        TKVRPage* Page = FStore.AddPage(S, ptTableRecord);
        SetPageValue(Page, NewValue());
        const std::int32_t No = Page->PageNo();
        // A fresh number must not collide with a committed page or with a page another session has
        // claimed.
        EXPECT_FALSE(FCommitted.count(No));
        EXPECT_FALSE(FClaims.count(No));
        FClaims[No] = S;
        M.Pending[No] = PageValue(Page);
        M.Added.push_back(No);
        M.Lent.push_back({Page, No, TLendKind::Own, PageValue(Page)});
    }

    void Remove(int S) {
        TSessionModel& M = Session(S);
        // Removal is skipped while fewer than four pages are committed.
        if (FCommitted.size() < 4) return;
        const std::int32_t No = PickCommitted();
        if (ClaimedByOther(S, No) || M.Removed.count(No)) return;
        FClaims[No] = S;
        M.Removed.insert(No);
        FStore.RemovePage(S, No);
    }

    // The code ApplyChanges or CancelChanges must raise for what S still holds, 0 for none.
    std::int32_t ExpectedRefusal(int S, std::int32_t LentChangedCode) {
        std::int32_t Code = 0;
        for (const TLend& L : Session(S).Lent) {
            // A copy lent from the cache, or one a newer copy superseded, must come back first.
            if (L.Kind == TLendKind::Shared || L.Kind == TLendKind::Stale) return errPageSessionPagesLent;
            if (L.Kind == TLendKind::Own) Code = LentChangedCode;
        }
        return Code;
    }

    void Commit(int S) {
        TSessionModel& M = Session(S);
        const std::int32_t Expected = ExpectedRefusal(S, errPageWriteUsed);
        // Cleared so that both logs hold only what this commit does. A refused commit must leave
        // them empty.
        FStore.WriteLog.clear();
        FStore.RemoveLog.clear();
        try {
            FStore.ApplyChanges(S);
        } catch (const EKVRException& E) {
            EXPECT_EQ(E.NativeError(), Expected);
            EXPECT_TRUE(FStore.WriteLog.empty() && FStore.RemoveLog.empty());
            ++Seen.RefusedCommits;
            return;
        }
        Seen.WrittenPages += int(FStore.WriteLog.size());
        ASSERT_EQ(Expected, 0);
        // Writes come out ascending because Pending is an ordered map. Numbers removed in the same
        // transaction are not written even if pending.
        std::vector<std::int32_t> Writes;
        for (const auto& [No, V] : M.Pending)
            if (!M.Removed.count(No)) Writes.push_back(No);
        EXPECT_EQ(FStore.WriteLog, Writes);  // ascending, each once
        EXPECT_EQ(FStore.RemoveLog.size(), M.Removed.size());
        // Removals are applied first and erased from Pending, so the loop below does not bring
        // them back into FCommitted.
        for (std::int32_t No : M.Removed) {
            FCommitted.erase(No);
            M.Pending.erase(No);
            Supersede(S, No);
        }
        for (const auto& [No, V] : M.Pending) {
            FCommitted[No] = V;
            Supersede(S, No);
        }
        // Clearing the session's model and claims only after the model is updated keeps claims in
        // force through Supersede.
        Forget(S);
    }

    void Rollback(int S) {
        TSessionModel& M = Session(S);
        const std::int32_t Expected = ExpectedRefusal(S, errPageRemoveUsed);
        FStore.RemoveLog.clear();
        try {
            FStore.CancelChanges(S);
        } catch (const EKVRException& E) {
            EXPECT_EQ(E.NativeError(), Expected);
            EXPECT_TRUE(FStore.RemoveLog.empty());
            ++Seen.RefusedRollbacks;
            return;
        }
        // Counted before Forget clears Pending; the count covers both changed and added pages.
        Seen.RolledBackPages += int(M.Pending.size());
        ASSERT_EQ(Expected, 0);
        // A rollback gives back exactly the added numbers, in the order they were added; pending
        // removals leave no entry.
        EXPECT_EQ(FStore.RemoveLog, M.Added);  // the added numbers go back
        Forget(S);
    }

    void Forget(int S) {
        TSessionModel& M = Session(S);
        M.Pending.clear();
        M.Added.clear();
        M.Removed.clear();
        // Drops every claim S holds, so other sessions may change or remove those numbers again.
        for (auto It = FClaims.begin(); It != FClaims.end();) It = It->second == S ? FClaims.erase(It) : std::next(It);
        const TKVRSessionPageSet* Set = FStore.FindSession(S);
        // After a commit or rollback, the store keeps no pending pages for the session.
        ASSERT_TRUE(Set == nullptr || Set->Empty());
    }

    // Another process writes a committed page behind the cache. Earlier lends keep their recorded
    // Value, while later lends without a pending value must see V.
    void WriteBehind() {
        const std::int32_t No = PickCommitted();
        if (FClaims.count(No)) return;  // the writer would have needed the page's lock
        const std::uint32_t V = NewValue();
        FStore.WriteBehind(No, V);
        ++Seen.WritesBehind;
        FCommitted[No] = V;
    }

    // An idle page in the cache is never dirty, and idle pages never exceed the cache bound. With
    // a bound of 0, no idle page may stay.
    void CheckInvariants() {
        std::int32_t Idle = 0;
        for (std::int32_t I = 0; I < FStore.Cache().Count(); ++I) {
            const TKVRPage* Page = FStore.Cache().Items(I);
            Idle += Page->UseCount() == 0;
            ASSERT_FALSE(Page->UseCount() == 0 && Page->Dirty()) << "idle changed page in the cache";
        }
        ASSERT_LE(Idle, FStore.MaxCachedPages());
        for (int S = 1; S <= SessionCount; ++S) {
            const TKVRSessionPageSet* Set = FStore.FindSession(S);
            if (Set == nullptr) continue;
            std::int32_t Resident = 0, Spilled = 0;
            // Every dirty page is either spilled with no buffer or in memory with one. Only unlent
            // in-memory changes count against the resident bound.
            for (std::int32_t I = 0; I < Set->DirtyPages.Count(); ++I) {
                const TKVRPage* Page = Set->DirtyPages.Items(I);
                ASSERT_TRUE(Page->Dirty());
                ASSERT_NE(Page->Spilled(), Page->GetBuffer() != nullptr) << "a page is in memory or spilled";
                Spilled += Page->Spilled();
                Resident += !Page->Spilled() && Page->UseCount() == 0;
            }
            ASSERT_EQ(Spilled, Set->SpilledPages);
            ASSERT_LE(Resident, FStore.MaxResidentChanges()) << "session " << S;
            Seen.MostSpilled = std::max(Seen.MostSpilled, Spilled);
        }
        // Sets count a page once even when it is lent nested, matching the store's count of
        // distinct lent and orphaned objects.
        std::set<const TKVRPage*> Lent, Stale;
        for (int S = 1; S <= SessionCount; ++S)
            for (const TLend& L : Session(S).Lent) {
                Lent.insert(L.Page);
                if (L.Kind == TLendKind::Stale) Stale.insert(L.Page);
            }
        ASSERT_EQ(FStore.LentPageCount(), std::int32_t(Lent.size()));
        ASSERT_EQ(FStore.OrphanCount(), std::int32_t(Stale.size()));
    }

    // Every session sees its own changes over the committed state, page by page.
    void CheckEverySessionsView() {
        for (int S = 1; S <= SessionCount; ++S) {
            std::vector<std::int32_t> Visible;
            for (const auto& [No, V] : FCommitted) Visible.push_back(No);
            // A pending number that is also committed appears twice, so it is lent and checked
            // twice; refused lends are checked inside LendPage and skipped.
            for (const auto& [No, V] : Session(S).Pending) Visible.push_back(No);
            for (std::int32_t No : Visible)
                if (LendPage(S, No)) {
                    // LendPage appends on success, so the last entry is the lend just made.
                    FStore.PutPage(Session(S).Lent.back().Page);
                    Session(S).Lent.pop_back();
                }
        }
    }

    // Returns every lend so each session's commit must succeed. It then checks that the stored
    // images match the committed map one for one, so a removed page keeps no image.
    void Finish() {
        for (int S = 1; S <= SessionCount; ++S) {
            while (!Session(S).Lent.empty()) {
                FStore.PutPage(Session(S).Lent.back().Page);
                Session(S).Lent.pop_back();
            }
        }
        for (int S = 1; S <= SessionCount; ++S) Commit(S);
        ASSERT_EQ(FStore.Images.size(), FCommitted.size());
        for (const auto& [No, V] : FCommitted) {
            std::uint32_t Stored;
            // The value is read from the same four bytes of each stored image for every page.
            std::memcpy(&Stored, FStore.Images.at(No).data() + 40, 4);
            EXPECT_EQ(Stored, V) << "page " << No;
        }
        EXPECT_EQ(FStore.LentPageCount(), 0);
        EXPECT_EQ(FStore.OrphanCount(), 0);
        FStore.Close();
    }

    std::mt19937 FRandom;
    TFakePageStore FStore;
    std::map<std::int32_t, std::uint32_t> FCommitted;
    std::map<std::int32_t, int> FClaims;  // page -> the session that changed or removed it, until it commits
    std::vector<TSessionModel> FSessions = std::vector<TSessionModel>(SessionCount + 1);
    std::uint32_t FLastValue = 0;
};

TEST(KVRPageManagerModel, RandomSessionsAgainstAMapOfPages) {
    struct Case {
        std::uint32_t Seed;
        std::int32_t MaxCached;
        std::int32_t MaxResident;
    };
    // A resident bound of 1000 must never spill, and bounds of 0 to 3 must spill at some point.
    // Case 3 also keeps no idle page in the cache.
    const Case Cases[] = {{1, 4, 1000}, {2, 2, 1}, {3, 0, 0}, {4, 1000, 2}, {5, 3, 1000}, {6, 4, 3}};
    for (const Case C : Cases) {
        SCOPED_TRACE(testing::Message() << "seed " << C.Seed << " bound " << C.MaxCached << " resident "
                                        << C.MaxResident);
        TPageModel Model(C.Seed, C.MaxCached, C.MaxResident);
        Model.Run(4000);
        const TPageModel::TSeen& Seen = Model.Seen;
        for (int N : {Seen.Conflicts, Seen.ReadFailures, Seen.RefusedCommits, Seen.RefusedRollbacks,
                      Seen.WrittenPages, Seen.RolledBackPages, Seen.Orphans, Seen.WritesBehind})
            EXPECT_GT(N, 0);
        EXPECT_EQ(Seen.MostSpilled > 0, C.MaxResident < 10) << "changes spill exactly past the bound";
    }
}

}  // namespace
