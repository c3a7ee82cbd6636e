// Which cached pages a session may use without asking the file: the per-session lock periods and change
// counters of the pages-cache manager, and the disk page manager that asks it before comparing a cached page
// with the file, over two handles on one shared database file.

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/disk/KVRDiskPageManager.h"
#include "engine/storage/disk/KVRDiskTablePagesCache.h"
#include "tests/storage/TableLocksTestSupport.h"

namespace {

using TInfo = TKVRDiskTablePagesCacheManager::TTableInfo;

// ---- the manager's counter rules ------------------------------------------------------------------------

// The entry of a session and table, or the one a fresh entry would have when none was made yet.
TInfo EntryOf(const TKVRDiskTablePagesCacheManager& M, std::int32_t Session, std::int32_t Table) {
    const TInfo* Found = M.FindTableInfo(Session, Table);
    return Found != nullptr ? *Found : TInfo{Table};
}

constexpr std::int32_t NoToken = INT32_MIN;  // GetCurrentChangeCounter answers False
constexpr std::int32_t Untouched = -555;     // what its outputs hold before the call

// The session's current token: (table, counter), or (NoToken, NoToken) when there is none; the outputs of a
// refused call must be left as they were.
std::pair<std::int32_t, std::int32_t> CurrentOf(TKVRDiskTablePagesCacheManager& M, std::int32_t Session) {
    std::int32_t Table = Untouched, Counter = Untouched;
    if (M.GetCurrentChangeCounter(Session, Table, Counter)) return {Table, Counter};
    EXPECT_EQ(Table, Untouched) << "session " << Session;
    EXPECT_EQ(Counter, Untouched) << "session " << Session;
    return {NoToken, NoToken};
}

enum class TCall { IncRead, DecRead, IncWrite, DecWrite, Set, Push, Pop };

void Apply(TKVRDiskTablePagesCacheManager& M, TCall Call, std::int32_t Session, std::int32_t Table,
           std::int32_t Counter) {
    switch (Call) {
        case TCall::IncRead: M.IncReadLock(Session, Table); break;
        case TCall::DecRead: M.DecReadLock(Session, Table); break;
        case TCall::IncWrite: M.IncWriteLock(Session, Table); break;
        case TCall::DecWrite: M.DecWriteLock(Session, Table); break;
        case TCall::Set: M.SetChangeCounter(Session, Table, Counter); break;
        case TCall::Push: M.PushTableInUse(Session, Table); break;
        case TCall::Pop: M.PopTableInUse(Session, Table); break;
    }
}

TEST(KVRDiskTablePagesCache, LockPeriodsCountersAndTheTablesInUse) {
    using enum TCall;
    struct TStep {
        const char* What;
        TCall Call;
        std::int32_t Session, Table, Counter;  // Counter: the argument of Set
        // (Session, Table)'s entry afterwards
        std::int32_t Reads, Writes;
        bool Recorded;
        std::int32_t ChangeCounter;
        // the session's current token afterwards
        std::int32_t CurTable, CurCounter;
    };
    constexpr std::int32_t N = NoToken;
    const TStep Steps[] = {
        {"a first read lock starts a period", IncRead, 0, 10, 0, 1, 0, false, -1, N, N},
        {"its counter, with no table in use yet", Set, 0, 10, 7, 1, 0, true, 7, N, N},
        {"the table becomes the current one", Push, 0, 10, 0, 1, 0, true, 7, 10, 7},
        {"a nested read lock keeps the first counter", IncRead, 0, 10, 0, 2, 0, true, 7, 10, 7},
        {"a second counter in the period leaves the first", Set, 0, 10, 9, 2, 0, true, 7, 10, 7},
        {"releasing the inner lock keeps it", DecRead, 0, 10, 0, 1, 0, true, 7, 10, 7},
        {"releasing the outer lock ends the period", DecRead, 0, 10, 0, 0, 0, false, -1, N, N},
        {"a release at 0 stays at 0", DecRead, 0, 10, 0, 0, 0, false, -1, N, N},
        {"a counter outside any lock records nothing", Set, 0, 10, 11, 0, 0, false, -1, N, N},
        {"a write lock starts the next period without it", IncWrite, 0, 10, 0, 0, 1, false, -1, N, N},
        {"the write period's counter", Set, 0, 10, 12, 0, 1, true, 12, 10, 12},
        {"a read lock joins the write lock's period", IncRead, 0, 10, 0, 1, 1, true, 12, 10, 12},
        {"the write lock goes, the read lock keeps the period", DecWrite, 0, 10, 0, 1, 0, true, 12, 10, 12},
        {"a write release at 0 ends nothing", DecWrite, 0, 10, 0, 1, 0, true, 12, 10, 12},
        {"the last lock ends the period", DecRead, 0, 10, 0, 0, 0, false, -1, N, N},
        {"a read release at 0 with a write lock held", IncWrite, 0, 10, 0, 0, 1, false, -1, N, N},
        {"  (the write period records 30)", Set, 0, 10, 30, 0, 1, true, 30, 10, 30},
        {"  keeps the write lock's period", DecRead, 0, 10, 0, 0, 1, true, 30, 10, 30},
        {"  which ends with it", DecWrite, 0, 10, 0, 0, 0, false, -1, N, N},

        // The stack of tables in use: the last one pushed is the current one.
        {"a new period of table 10", IncRead, 0, 10, 0, 1, 0, false, -1, N, N},
        {"  with counter 13", Set, 0, 10, 13, 1, 0, true, 13, 10, 13},
        {"an unlocked table pushed last hides table 10", Push, 0, 20, 0, 0, 0, false, -1, N, N},
        {"  until it is locked", IncRead, 0, 20, 0, 1, 0, false, -1, N, N},
        {"  and has its counter", Set, 0, 20, 5, 1, 0, true, 5, 20, 5},
        {"a pop of the table below leaves the last one current", Pop, 0, 10, 0, 1, 0, true, 13, 20, 5},
        {"a table not on the stack pops nothing", Pop, 0, 30, 0, 0, 0, false, -1, 20, 5},
        {"an empty stack has no token", Pop, 0, 20, 0, 1, 0, true, 5, N, N},
        {"table 10 current again", Push, 0, 10, 0, 1, 0, true, 13, 10, 13},

        // Every session keeps its own entries and stack; the engine's own session is -2.
        {"the engine's session locks table 10", IncRead, -2, 10, 0, 1, 0, false, -1, N, N},
        {"  with its own counter", Set, -2, 10, 21, 1, 0, true, 21, N, N},
        {"  and its own stack", Push, -2, 10, 0, 1, 0, true, 21, 10, 21},
        {"session -1 takes a write lock", IncWrite, -1, 10, 0, 0, 1, false, -1, N, N},
        {"  with its own counter", Set, -1, 10, 22, 0, 1, true, 22, N, N},
        {"  and its own stack", Push, -1, 10, 0, 0, 1, true, 22, 10, 22},
        {"a high session", IncRead, 400, 10, 0, 1, 0, false, -1, N, N},
        {"  with its own counter", Set, 400, 10, 23, 1, 0, true, 23, N, N},
        {"  and its own stack", Push, 400, 10, 0, 1, 0, true, 23, 10, 23},
        {"session 400's period ends", DecRead, 400, 10, 0, 0, 0, false, -1, N, N},
    };
    TKVRDiskTablePagesCacheManager M;
    for (std::size_t I = 0; I < std::size(Steps); ++I) {
        const TStep& S = Steps[I];
        SCOPED_TRACE(std::to_string(I) + ": " + S.What);
        Apply(M, S.Call, S.Session, S.Table, S.Counter);
        const TInfo E = EntryOf(M, S.Session, S.Table);
        EXPECT_EQ(E.ReadLocks, S.Reads);
        EXPECT_EQ(E.WriteLocks, S.Writes);
        EXPECT_EQ(E.Recorded, S.Recorded);
        EXPECT_EQ(E.ChangeCounter, S.ChangeCounter);
        EXPECT_EQ(M.IsChangeCounterRecorded(S.Session, S.Table), S.Recorded);
        EXPECT_EQ(CurrentOf(M, S.Session), std::make_pair(S.CurTable, S.CurCounter));
    }

    // What every session holds at the end; sessions below -2 have no entries, and calls naming them change
    // no other session's.
    const auto CheckSessions = [&M] {
        const std::pair<std::int32_t, std::pair<std::int32_t, std::int32_t>> Expected[] = {
            {-2, {10, 21}}, {-1, {10, 22}}, {0, {10, 13}}, {400, {NoToken, NoToken}}};
        for (const auto& [Session, Token] : Expected) EXPECT_EQ(CurrentOf(M, Session), Token) << Session;
        EXPECT_EQ(EntryOf(M, 0, 20).ChangeCounter, 5);
    };
    CheckSessions();
    for (const std::int32_t Session : {-3, -4, -100, INT32_MIN}) {
        SCOPED_TRACE(Session);
        for (const TCall Call : {IncRead, IncWrite, Set, Push, DecRead, IncRead, Set, Push, Pop, Push})
            Apply(M, Call, Session, 10, 99);
        EXPECT_EQ(M.FindTableInfo(Session, 10), nullptr);
        EXPECT_FALSE(M.IsChangeCounterRecorded(Session, 10));
        EXPECT_EQ(CurrentOf(M, Session), std::make_pair(NoToken, NoToken));
    }
    CheckSessions();
}

// Read frames nest, the same table perhaps twice (a lookup from table 20 back into table 10): the end of a
// frame takes its own, the innermost, entry away, so that the frame around it is current again.
// A slot given back takes its lock period with it: the next holder of the slot starts with no lock counted,
// nothing recorded and no table in use, while other sessions keep theirs.
TEST(KVRDiskTablePagesCache, AForgottenSessionLeavesNothingForTheNextHolderOfItsSlot) {
    TKVRDiskTablePagesCacheManager M;
    for (const std::int32_t S : {3, 4}) {
        M.IncReadLock(S, 10);
        M.SetChangeCounter(S, 10, 77);
        M.PushTableInUse(S, 10);
    }
    M.ForgetSession(3);
    std::int32_t Table = 0, Counter = 0;
    EXPECT_EQ(M.FindTableInfo(3, 10), nullptr);
    EXPECT_FALSE(M.IsChangeCounterRecorded(3, 10));
    EXPECT_FALSE(M.GetCurrentChangeCounter(3, Table, Counter));
    M.IncReadLock(3, 10);  // the slot's next holder opens a period of its own
    EXPECT_FALSE(M.IsChangeCounterRecorded(3, 10));
    ASSERT_TRUE(M.GetCurrentChangeCounter(4, Table, Counter));
    EXPECT_EQ(Table, 10);
    EXPECT_EQ(Counter, 77);
    M.ForgetSession(99);  // a session never seen: nothing happens
    EXPECT_TRUE(M.IsChangeCounterRecorded(4, 10));
}

TEST(KVRDiskTablePagesCache, NestedFramesOfOneTableEndInnermostFirst) {
    TKVRDiskTablePagesCacheManager M;
    M.IncReadLock(0, 10);
    M.SetChangeCounter(0, 10, 13);
    M.IncReadLock(0, 20);
    M.SetChangeCounter(0, 20, 5);
    const std::pair<std::int32_t, std::int32_t> Ten{10, 13}, Twenty{20, 5}, None{NoToken, NoToken};
    M.PushTableInUse(0, 10);
    M.PushTableInUse(0, 20);
    M.PushTableInUse(0, 10);
    EXPECT_EQ(CurrentOf(M, 0), Ten);
    M.PopTableInUse(0, 10);
    EXPECT_EQ(CurrentOf(M, 0), Twenty) << "the inner frame of 10 ended inside the frame of 20";
    M.PopTableInUse(0, 20);
    EXPECT_EQ(CurrentOf(M, 0), Ten);
    M.PopTableInUse(0, 10);
    EXPECT_EQ(CurrentOf(M, 0), None);
}

// ---- the disk page manager ------------------------------------------------------------------------------

// A disk page manager that lists the pages it compared with the file (stored version stamps read) and the
// pages it read whole.
class TCountingPageManager : public TKVRDiskPageManager {
public:
    std::vector<std::int32_t> StampReads;
    std::vector<std::int32_t> PageReads;
    void ResetCounts() {
        StampReads.clear();
        PageReads.clear();
    }

protected:
    std::int32_t InternalReadVersionStamp(std::int32_t PageNo) override {
        StampReads.push_back(PageNo);
        return TKVRDiskPageManager::InternalReadVersionStamp(PageNo);
    }
    bool InternalReadPage(TKVRPage* Page) override {
        PageReads.push_back(Page->PageNo());
        return TKVRDiskPageManager::InternalReadPage(Page);
    }
};

void Open(TKVRDiskPageManager& PM, const std::string& Name, bool Shared, TKVRPassword Password) {
    bool MultiUser = Shared, NeedsRepair = false, ReadOnly = false;
    PM.OpenFile(Name, Password, MultiUser, false, NeedsRepair, ReadOnly);
    ASSERT_EQ(PM.MultiUser(), Shared);
    ASSERT_FALSE(ReadOnly);
}

// A page's data: Fill repeated.
std::string Filled(const TKVRPage& Page, char Fill) { return std::string(std::size_t(Page.GetDataSize()), Fill); }

std::string DataOf(const TKVRPage& Page) {
    return std::string(reinterpret_cast<const char*>(Page.GetData()), std::size_t(Page.GetDataSize()));
}

// Lends page No to Session as a table's read does (compared with the file unless the session may trust it),
// answers its data and gives it back.
std::string Fetch(TKVRDiskPageManager& PM, std::int32_t Session, std::int32_t No) {
    TKVRLentPage Page(PM.GetPage(Session, No, true, ptTableRecord));
    std::string Data = DataOf(*Page.Get());
    Page.Release();
    return Data;
}

// The first data byte of each page, fetched in order.
std::string FetchAll(TKVRDiskPageManager& PM, std::int32_t Session, const std::vector<std::int32_t>& Pages) {
    std::string Firsts;
    for (const std::int32_t No : Pages) {
        const std::string Data = Fetch(PM, Session, No);
        EXPECT_EQ(Data, std::string(Data.size(), Data[0])) << "page " << No << " is one byte repeated";
        Firsts += Data[0];
    }
    return Firsts;
}

// The validity stamp page No carries for Session (the page taken without any comparison), nullopt when it
// carries none.
std::optional<std::pair<std::int32_t, std::int32_t>> StampOf(TKVRDiskPageManager& PM, std::int32_t Session,
                                                             std::int32_t No) {
    TKVRLentPage Page(PM.GetPage(Session, No, false, ptTableRecord));
    std::int32_t Table = 0, Counter = 0;
    const bool Valid = Page->GetSessionStamp(Session, Table, Counter);
    Page.Release();
    if (!Valid) return std::nullopt;
    return std::make_pair(Table, Counter);
}

// One read-lock period of Session on Table whose stored change counter was Counter, the table being the
// session's current one throughout, as a disk table's read frame makes it.
class TReadPeriod {
public:
    TReadPeriod(TKVRDiskPageManager& PM, std::int32_t Session, std::int32_t Table, std::int32_t Counter)
        : FManager(PM.PagesCacheManager()), FSession(Session), FTable(Table) {
        FManager.IncReadLock(Session, Table);
        FManager.SetChangeCounter(Session, Table, Counter);
        FManager.PushTableInUse(Session, Table);
    }
    ~TReadPeriod() {
        FManager.PopTableInUse(FSession, FTable);
        FManager.DecReadLock(FSession, FTable);
    }
    TReadPeriod(const TReadPeriod&) = delete;
    TReadPeriod& operator=(const TReadPeriod&) = delete;

private:
    TKVRDiskTablePagesCacheManager& FManager;
    std::int32_t FSession, FTable;
};

// A database file open twice, as two processes have it: A, which counts its reads, and B; four record pages
// 'a'..'d' committed through A, so that A's cache holds them with no session's stamp.
struct TSharedFile {
    disktest::TempDir Dir;
    std::string Name = Dir.File("cache.kvr");
    TCountingPageManager A;
    TKVRDiskPageManager B;
    std::vector<std::int32_t> Pages;

    explicit TSharedFile(const TKVRPassword& Password = TKVRPassword(), bool Shared = true) {
        lockstest::CreateLocksDatabase(Name, 8, Password);
        Open(A, Name, Shared, Password);
        if (Shared) Open(B, Name, true, Password);
        for (const char Fill : {'a', 'b', 'c', 'd'}) {
            TKVRLentPage Page(A.AddPage(KVRSystemSessionID, ptTableRecord));
            std::memset(Page->GetData(), Fill, std::size_t(Page->GetDataSize()));
            Pages.push_back(Page->PageNo());
            Page.Release();
        }
        A.ApplyChanges(KVRSystemSessionID);
        A.ResetCounts();
    }

    // B writes page No as Fill repeated and commits: another process changing the table.
    void ChangeThroughB(std::int32_t No, char Fill) {
        TKVRLentPage Page(B.GetPage(0, No, false, ptTableRecord));
        std::memset(Page->GetData(), Fill, std::size_t(Page->GetDataSize()));
        Page->SetDirty(true);
        Page.Release();
        B.ApplyChanges(0);
    }
};

using TPages = std::vector<std::int32_t>;

// Within a lock period a cached page is compared with the file once; a later period under the same counter
// trusts it without a look at the file; once another handle changed the table, the next counter compares
// every page once and reads again only the one that changed.
TEST(KVRDiskTablePagesCache, APeriodComparesOnceAndAnUnchangedCounterTrustsTheCache) {
    for (const bool Encrypted : {false, true}) {
        SCOPED_TRACE(Encrypted ? "encrypted" : "plain");
        TSharedFile F(Encrypted ? TKVRPassword("secret", TKVRCipherAlgorithm(1)) : TKVRPassword());
        TCountingPageManager& A = F.A;
        constexpr std::int32_t S = 3, T = 20, C = 7;
        {
            TReadPeriod Period(A, S, T, C);
            EXPECT_EQ(FetchAll(A, S, F.Pages), "abcd");
            EXPECT_EQ(A.StampReads, F.Pages) << "each cached page compared once";
            EXPECT_EQ(A.PageReads, TPages{}) << "none changed";
            A.ResetCounts();
            EXPECT_EQ(FetchAll(A, S, F.Pages), "abcd");
            EXPECT_EQ(FetchAll(A, S, F.Pages), "abcd");
            EXPECT_EQ(A.StampReads, TPages{}) << "compared already in this period";
            EXPECT_EQ(A.PageReads, TPages{});
            for (const std::int32_t No : F.Pages) EXPECT_EQ(StampOf(A, S, No), std::make_pair(T, C)) << No;
        }
        A.ResetCounts();
        {
            TReadPeriod Period(A, S, T, C);
            EXPECT_EQ(FetchAll(A, S, F.Pages), "abcd");
            EXPECT_EQ(A.StampReads, TPages{}) << "the counter did not change: the table did not either";
            EXPECT_EQ(A.PageReads, TPages{});
        }

        F.ChangeThroughB(F.Pages[2], 'Z');
        A.ResetCounts();
        {
            TReadPeriod Period(A, S, T, C + 1);
            EXPECT_EQ(FetchAll(A, S, F.Pages), "abZd");
            EXPECT_EQ(A.StampReads, F.Pages) << "a new counter: every page compared once";
            EXPECT_EQ(A.PageReads, TPages{F.Pages[2]}) << "only the changed page read again";
            A.ResetCounts();
            EXPECT_EQ(FetchAll(A, S, F.Pages), "abZd");
            EXPECT_EQ(A.StampReads, TPages{});
            EXPECT_EQ(A.PageReads, TPages{});
            for (const std::int32_t No : F.Pages) EXPECT_EQ(StampOf(A, S, No), std::make_pair(T, C + 1)) << No;
        }
    }
}

// The validity token is the table together with its counter, and it belongs to one session: pages found
// current under (table 30, counter 5) by session 3 are compared again under any other table, counter or
// session, and such a comparison leaves session 3's own stamp alone.
TEST(KVRDiskTablePagesCache, TheTokenNamesTheTableAndBelongsToOneSession) {
    struct TCase {
        const char* What;
        std::int32_t Session, Table, Counter;
        bool Compared;
    };
    const TCase Cases[] = {
        {"the same session, table and counter", 3, 30, 5, false},
        {"another table with the same counter", 3, 20, 5, true},
        {"another counter of the table", 3, 30, 6, true},
        {"another session, the same table and counter", 4, 30, 5, true},
        {"the engine's session", KVRSystemSessionID, 30, 5, true},
        {"a high session", 400, 30, 5, true},
    };
    TSharedFile F;
    TCountingPageManager& A = F.A;
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.What);
        {
            TReadPeriod Validate(A, 3, 30, 5);
            EXPECT_EQ(FetchAll(A, 3, F.Pages), "abcd");
        }
        A.ResetCounts();
        {
            TReadPeriod Period(A, K.Session, K.Table, K.Counter);
            EXPECT_EQ(FetchAll(A, K.Session, F.Pages), "abcd");
            EXPECT_EQ(A.StampReads, K.Compared ? F.Pages : TPages{});
            EXPECT_EQ(A.PageReads, TPages{});
        }
        if (K.Session != 3) {
            // Session 3 still trusts its pages: another session's stamp is its own.
            A.ResetCounts();
            TReadPeriod Period(A, 3, 30, 5);
            EXPECT_EQ(FetchAll(A, 3, F.Pages), "abcd");
            EXPECT_EQ(A.StampReads, TPages{});
        }
    }
}

// Without a trusted token every fetch compares the page with the file, and the page's stamps are left as
// they were: no table in use, a table in use that is not locked, a locked table whose counter was not
// recorded, a period that ended while the table was still in use, another table pushed over a locked one.
TEST(KVRDiskTablePagesCache, WithoutATokenEveryFetchComparesAndStampsNothing) {
    using enum TCall;
    struct TCase {
        const char* What;
        std::vector<std::pair<TCall, std::int32_t>> Calls;  // on table 20 of the case's session; Set records 7
    };
    constexpr std::int32_t T = 20, C = 7;
    const TCase Cases[] = {
        {"no table in use", {{IncRead, T}, {Set, T}}},
        {"a table in use without a lock", {{Set, T}, {Push, T}}},
        {"a locked table without a recorded counter", {{IncRead, T}, {Push, T}}},
        {"the period ended, the table still in use", {{IncWrite, T}, {Set, T}, {Push, T}, {DecWrite, T}}},
        {"an unlocked table pushed over the locked one", {{IncRead, T}, {Set, T}, {Push, T}, {Push, T + 1}}},
    };
    TSharedFile F;
    TCountingPageManager& A = F.A;
    std::int32_t Session = 10;  // one session per case, so that no case sees another's state
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.What);
        const std::int32_t S = Session++;
        {
            TReadPeriod Validate(A, S, T, C);
            EXPECT_EQ(FetchAll(A, S, F.Pages), "abcd");
        }
        // Another session's stamp on the pages, which no fetch of S may touch either.
        {
            TReadPeriod Other(A, 99, 55, 66);
            EXPECT_EQ(FetchAll(A, 99, F.Pages), "abcd");
        }
        for (const auto& [Call, Table] : K.Calls) Apply(A.PagesCacheManager(), Call, S, Table, C);
        A.ResetCounts();
        EXPECT_EQ(FetchAll(A, S, F.Pages), "abcd");
        EXPECT_EQ(FetchAll(A, S, F.Pages), "abcd");
        TPages Twice = F.Pages;
        Twice.insert(Twice.end(), F.Pages.begin(), F.Pages.end());
        EXPECT_EQ(A.StampReads, Twice) << "every fetch compares";
        EXPECT_EQ(A.PageReads, TPages{});
        for (const std::int32_t No : F.Pages) {
            EXPECT_EQ(StampOf(A, S, No), std::make_pair(T, C)) << No;
            EXPECT_EQ(StampOf(A, 99, No), std::make_pair(55, 66)) << No;
        }
    }
    // A page the file changed is read again by such a fetch, and its stamps still stay.
    F.ChangeThroughB(F.Pages[1], 'Y');
    A.ResetCounts();
    EXPECT_EQ(FetchAll(A, 10, F.Pages), "aYcd");
    EXPECT_EQ(A.StampReads, F.Pages);
    EXPECT_EQ(A.PageReads, TPages{F.Pages[1]});
    EXPECT_EQ(StampOf(A, 10, F.Pages[1]), std::make_pair(T, C));
}

// A look at the file that cannot tell whether the cached page is current (the stored stamp marks the page
// freed, or could not be read) proves nothing: the page is compared again at its next fetch of the period,
// and the session's stamp on it stays as it was.
TEST(KVRDiskTablePagesCache, AFreedStampIsNoProofThatThePageIsCurrent) {
    TSharedFile F;
    TCountingPageManager& A = F.A;
    const std::int32_t No = F.Pages[2];
    F.B.RemovePage(0, No);
    F.B.ApplyChanges(0);
    TReadPeriod Period(A, 3, 20, 7);
    EXPECT_EQ(Fetch(A, 3, No)[0], 'c');
    EXPECT_EQ(Fetch(A, 3, No)[0], 'c');
    EXPECT_EQ(A.StampReads, (TPages{No, No}));
    EXPECT_EQ(A.PageReads, TPages{});
    EXPECT_EQ(StampOf(A, 3, No), std::nullopt);

    // The number given to a new page by the other handle: the next fetch sees the new content.
    TKVRLentPage Added(F.B.AddPage(0, ptTableRecord));
    ASSERT_EQ(Added->PageNo(), No);
    std::memset(Added->GetData(), 'N', std::size_t(Added->GetDataSize()));
    Added.Release();
    F.B.ApplyChanges(0);
    A.ResetCounts();
    EXPECT_EQ(Fetch(A, 3, No)[0], 'N');
    EXPECT_EQ(A.PageReads, TPages{No});
}

// A file open to one user changes only through this handle: no cached page is compared with the file, with
// or without a lock period, and no page gets a session's stamp.
TEST(KVRDiskTablePagesCache, ASingleUserOpenNeverComparesAndNeedsNoManager) {
    TSharedFile F(TKVRPassword(), false);
    TCountingPageManager& A = F.A;
    EXPECT_EQ(FetchAll(A, 3, F.Pages), "abcd");
    EXPECT_EQ(FetchAll(A, KVRSystemSessionID, F.Pages), "abcd");
    EXPECT_EQ(A.PagesCacheManager().FindTableInfo(3, 20), nullptr);
    {
        TReadPeriod Period(A, 3, 20, 7);
        EXPECT_EQ(FetchAll(A, 3, F.Pages), "abcd");
    }
    EXPECT_EQ(FetchAll(A, 3, F.Pages), "abcd");
    TKVRPage Into(&A);
    ASSERT_TRUE(A.ReadPageCopy(3, F.Pages[0], Into));
    EXPECT_EQ(DataOf(Into), Filled(Into, 'a'));
    EXPECT_EQ(A.StampReads, TPages{});
    EXPECT_EQ(A.PageReads, TPages{});

    // A page not cached yet is read once, and trusted from then on, also when read inside a period.
    A.SetMaxCachedPages(0);
    A.SetMaxCachedPages(16);
    A.ResetCounts();
    {
        TReadPeriod Period(A, 3, 20, 7);
        EXPECT_EQ(FetchAll(A, 3, F.Pages), "abcd");
    }
    EXPECT_EQ(FetchAll(A, 3, F.Pages), "abcd");
    EXPECT_EQ(A.StampReads, TPages{});
    EXPECT_EQ(A.PageReads, F.Pages);
    for (const std::int32_t No : F.Pages) EXPECT_EQ(StampOf(A, 3, No), std::nullopt) << No;
}

// A copy of a page follows the same rule: a cached page the session may trust is copied without a read, any
// other one is read from the file. B changes a page behind a counter A's session still holds, so that the
// copy shows where it came from.
TEST(KVRDiskTablePagesCache, APageCopyTrustsTheCacheOnlyUnderTheToken) {
    struct TCase {
        const char* What;
        std::int32_t Session, Table, Counter;
        bool InPeriod;
        bool FromCache;
    };
    const TCase Cases[] = {
        {"the token the page was found current under", 3, 20, 7, true, true},
        {"no lock period", 3, 20, 7, false, false},
        {"the next counter", 3, 20, 8, true, false},
        {"another table, the same counter", 3, 21, 7, true, false},
        {"another session", 4, 20, 7, true, false},
    };
    TSharedFile F;
    TCountingPageManager& A = F.A;
    {
        TReadPeriod Validate(A, 3, 20, 7);
        EXPECT_EQ(FetchAll(A, 3, F.Pages), "abcd");
    }
    const std::int32_t No = F.Pages[1];
    F.ChangeThroughB(No, 'X');
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.What);
        std::optional<TReadPeriod> Period;
        if (K.InPeriod) Period.emplace(A, K.Session, K.Table, K.Counter);
        A.ResetCounts();
        TKVRPage Into(&A);
        ASSERT_TRUE(A.ReadPageCopy(K.Session, No, Into));
        EXPECT_EQ(Into.PageNo(), No);
        EXPECT_EQ(DataOf(Into), Filled(Into, K.FromCache ? 'b' : 'X'));
        EXPECT_EQ(A.PageReads, K.FromCache ? TPages{} : TPages{No});
        EXPECT_EQ(A.StampReads, TPages{});
    }
    // The copies left the cached page and its stamp as they were.
    A.ResetCounts();
    EXPECT_EQ(StampOf(A, 3, No), std::make_pair(20, 7));
    TReadPeriod Period(A, 3, 20, 8);
    EXPECT_EQ(Fetch(A, 3, No)[0], 'X');
    EXPECT_EQ(A.StampReads, TPages{No});
    EXPECT_EQ(A.PageReads, TPages{No});
}

}  // namespace
