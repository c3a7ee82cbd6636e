// The planner's errors, each with its whole message, raised through the processor: ORDER BY positions and
// names that do not resolve, HAVING, WHERE and ON parts no operator can take, and a grouping that shows an
// ungrouped column. A statement that fails this way leaves no work table or temporary file behind.
//
// Table locks: a forked process write-locks a table of a shared file. Taken after the query opened its
// tables, the lock makes the query spend its lock budget and raise 20225; every read lock the query took is
// given back, and the query runs once the table is free. Taken before, it refuses the opening itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "engine/sql/KVRSQLSelect.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"
#include "platform/SystemPolicy.h"
#include "platform/TempFiles.h"
#include "tests/sql/LeftoverProbes.h"
#include "tests/sql/LockPeerSupport.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

using namespace sqltest;

namespace {

std::string Native(const std::string& Message, std::int32_t Code) {
    return Message + " - Native error: " + std::to_string(Code);
}

struct TErrorCase {
    const char* Text;
    std::int32_t Code;
    const char* Message;
};

class KVRPlannerErrors : public ::testing::Test {
protected:
    void SetUp() override { LoadTables(Db.Database(), "sql/planshape/t.sql"); }

    // Each case raises its code with its whole message, and leaves no work table or open temporary file.
    void CheckErrors(const std::vector<TErrorCase>& Cases) {
        const std::string Folder = platform::GetTempPath();
        for (const TErrorCase& C : Cases) {
            SCOPED_TRACE(C.Text);
            const std::set<std::string> Tables = leftovers::TempTables();
            const std::set<std::string> Files = leftovers::OpenTempFiles(Folder);
            const TRaised R = RaisedBy([&] { RunScript(Query, C.Text); });
            EXPECT_EQ(R.Code, C.Code);
            EXPECT_EQ(R.Text, Native(C.Message, C.Code));
            EXPECT_EQ(leftovers::Joined(leftovers::TempTables()), leftovers::Joined(Tables));
            EXPECT_EQ(leftovers::Joined(leftovers::OpenTempFiles(Folder)), leftovers::Joined(Files));
        }
    }

    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
};

TEST_F(KVRPlannerErrors, OrderBy) {
    CheckErrors({
        {"select id, x from a order by 3", errOrderByPosition, "Invalid field number in ORDER BY clause: 3"},
        {"select id, x from a order by 0", errOrderByPosition, "Invalid field number in ORDER BY clause: 0"},
        {"select a.id, b.id from a, b where a.x = b.x order by 1, 3", errOrderByPosition,
         "Invalid field number in ORDER BY clause: 3"},
        {"select x from a union select x from b order by 2", errOrderByPosition,
         "Invalid field number in ORDER BY clause: 2"},
        {"select x, count(*) from b group by x order by 3", errOrderByPosition,
         "Invalid field number in ORDER BY clause: 3"},
        {"select id from a order by nosuch", errOrderByColumnNotFound,
         "Column 'nosuch' from ORDER BY clause not found"},
        {"select id from a order by b.x", errOrderByColumnNotFound, "Column 'b.x' from ORDER BY clause not found"},
        {"select x from a union select x from b order by id", errOrderByColumnNotFound,
         "Column 'id' from ORDER BY clause not found"},
        // A grouping stores its group and computed columns only: a column it does not show sorts nothing.
        {"select y from b group by y order by x", errOrderByColumnNotFound,
         "Column 'x' from ORDER BY clause not found"},
        // A position beyond 32 bits is named as written.
        {"select id from a order by 99999999999", errOrderByPosition,
         "Invalid field number in ORDER BY clause: 99999999999"},
    });
}

TEST_F(KVRPlannerErrors, ConditionsThatCannotBePlaced) {
    CheckErrors({
        {"select x from a having count(*) > 1", errHavingNotApplicable, "'Having' condition is not applicable"},
        {"select x from a having nosuch > 1", errHavingNotApplicable, "'Having' condition is not applicable"},
        {"select x, count(*) from b group by x having nosuch > 1", errHavingNotApplicable,
         "'Having' condition is not applicable"},
        // Without grouping nothing takes HAVING, not even a plain column.
        {"select x from a having z > 1", errHavingNotApplicable, "'Having' condition is not applicable"},
        {"select id from a where nosuch = 1", errWhereNotApplicable, "Search condition is not applicable"},
        {"select a.id from a, b where a.x = b.x and c.y = 1", errWhereNotApplicable,
         "Search condition is not applicable"},
        {"select * from a, b join c on a.x = c.x", errJoinOnNotApplicable, "ON condition for JOIN is not applicable"},
        {"select * from a join b on a.x = b.x and nosuch = 1", errJoinOnNotApplicable,
         "ON condition for JOIN is not applicable"},
    });
}

TEST_F(KVRPlannerErrors, UngroupedColumn) {
    CheckErrors({
        {"select y from b group by x", errGroupFieldNotGrouped,
         "Field is not included in GROUP BY list. Table name = '', Field name = 'y', FieldNo = 2, "
         "Found field name = 'y'"},
        // HAVING outside an aggregate reads group columns only: y has a value per row, not per group.
        {"select x, count(*) from b group by x having y > 1", errGroupFieldNotGrouped,
         "Field is not included in GROUP BY list. Table name = '', Field name = 'y', FieldNo = 2, "
         "Found field name = 'y'"},
        {"select x, count(*) from b group by x having count(*) > 1 and b.y = 1", errGroupFieldNotGrouped,
         "Field is not included in GROUP BY list. Table name = 'b', Field name = 'y', FieldNo = 2, "
         "Found field name = 'y'"},
    });
}

// ---- a table another process holds ------------------------------------------------------------------------

// The child's tables, by number: 0 "a", 1 "b", 2 "c"; opened before it is ready.
const std::vector<std::string> PeerTables = {"a", "b", "c"};

using lockpeer::SharedDatabase;
using lockpeer::ShortWaits;
using lockpeer::TLockPeer;

// The planshape tables in a multi-user file; the child is forked while this process has nothing open on the
// file, then this process opens its own database component.
class KVRPlannerLocks : public ::testing::Test {
protected:
    void SetUp() override {
        File = Dir.File("locks.kvr");
        {
            host::TComponentPtr<TKVRDatabase> Maker = SharedDatabase("PLANLOCK", File);
            LoadTables(*Maker, "sql/planshape/t.sql");
        }
        ASSERT_EQ(leftovers::OpenFilesIn(Dir.Path()), 0) << "the file is closed before the fork";
        Holder = std::make_unique<TLockPeer>("PLANLOCK", File, PeerTables, true);
        ASSERT_TRUE(Holder->Ready());
        Database = SharedDatabase("PLANLOCK", File);
        Query = std::make_unique<TTestQuery>(*Database);
    }
    void TearDown() override {
        Query.reset();
        Database.reset();
        if (Holder) {
            EXPECT_TRUE(Holder->Quit()) << "the child frees its components and ends by itself";
        }
    }

    platform::TScopedSystemPolicy Policy{ShortWaits()};
    TScratchDir Dir;
    std::string File;
    std::unique_ptr<TLockPeer> Holder;
    host::TComponentPtr<TKVRDatabase> Database;
    std::unique_ptr<TTestQuery> Query;
};

// The query budget shrunk to Tries attempts QueryDelay ms apart, each table's read lock to two tries; the
// sleeps are recorded instead of slept. The lock manager sleeps after each refused try of a table lock, for
// ReadDelay/2 to ReadDelay ms (a random part), a span no other budget in force sleeps.
struct TCountedSleeps {
    static constexpr std::int32_t Tries = 4;
    static constexpr std::int32_t QueryDelay = 13;
    static constexpr std::int32_t ReadDelay = 300;
    std::vector<std::int32_t> Slept;
    std::unique_ptr<platform::TScopedSystemPolicy> Scope;

    TCountedSleeps() {
        platform::TSystemPolicy P = platform::SystemPolicy();
        P.QueryTablesLock = {Tries, QueryDelay};
        P.QueryTableReadLock = {2, ReadDelay};
        P.Sleep = [this](std::int32_t Ms) { Slept.push_back(Ms); };
        Scope = std::make_unique<platform::TScopedSystemPolicy>(P);
    }
    std::int64_t BetweenAttempts() const { return std::count(Slept.begin(), Slept.end(), QueryDelay); }
    std::int64_t BetweenReadTries() const {
        return std::count_if(Slept.begin(), Slept.end(),
                             [](std::int32_t Ms) { return Ms >= ReadDelay / 2 && Ms < ReadDelay; });
    }
};

// A SELECT whose planning ends with a call of AfterPlanning: the moment between planning, which opens the base
// tables, and the read locks Execute takes over them, where the child takes its write lock. (Held from the
// start, the write lock would refuse the opening itself: 10303 from planning, as below.) Planning uses up a
// statement's conditions, so it runs once.
class TSeamSelect final : public TKVRSQLCursorCommand {
public:
    using TKVRSQLCursorCommand::TKVRSQLCursorCommand;
    ~TSeamSelect() override { FreeOperatorTree(); }

    void Parse() override { FSelect = CreateStatement<TKVRSQLUnion>(Lexer, Query); }
    std::unique_ptr<TKVRAO> BuildOperatorTree(IKVRQuery* AQuery, bool RequestLive, TKVRAO* OuterAO,
                                              TKVRCursor* OuterCursor, bool AllowUnapplied) override {
        std::unique_ptr<TKVRAO> Tree =
            FSelect->BuildOperatorTree(AQuery, RequestLive, OuterAO, OuterCursor, AllowUnapplied);
        if (AfterPlanning) AfterPlanning();
        return Tree;
    }

    std::function<void()> AfterPlanning;

private:
    std::unique_ptr<TKVRSQLUnion> FSelect;
};

// The child write-locks b once the tables are open: the query tries the budget's attempts (a sleep between
// each two, b refused both its tries in each) and raises 20225. a, read-locked in every attempt, is given back each
// time: the child can write-lock it while the failed statement still lives. Once the child lets b go it
// can write-lock every table at once, and the same SELECT runs.
TEST_F(KVRPlannerLocks, ALockedTableRaisesAfterTheBudgetAndLeavesNothingLocked) {
    const std::string Text = "select a.id, b.id from a, b where a.x = b.x";
    TCountedSleeps Sleeps;
    TKVRLexer Lexer(Text, true, nullptr);
    ASSERT_TRUE(Lexer.GetNextCommand());
    std::unique_ptr<TSeamSelect> S = CreateStatement<TSeamSelect>(Lexer, Query.get());
    S->AfterPlanning = [&] { ASSERT_EQ(Holder->Ask('L', 1), 'Y'); };
    bool ReadOnly = false;
    const TRaised R = RaisedBy([&] { S->Execute(Query.get(), true, false, ReadOnly, nullptr, nullptr); });
    EXPECT_EQ(R.Code, errQueryTablesLocked);
    EXPECT_EQ(R.Text, Native("Table is locked", errQueryTablesLocked));
    EXPECT_EQ(Sleeps.BetweenAttempts(), TCountedSleeps::Tries - 1);
    // b's lock is refused twice in each attempt, with the manager's sleep after each refused try.
    EXPECT_EQ(Sleeps.BetweenReadTries(), 2 * TCountedSleeps::Tries);
    EXPECT_EQ(Holder->Ask('L', 0), 'Y') << "a was left read-locked by the failed statement";
    EXPECT_EQ(Holder->Ask('U', 0), 'Y');
    ASSERT_EQ(Holder->Ask('U', 1), 'Y');
    EXPECT_EQ(Holder->Ask('A'), 'Y') << "a lock of the failed statement is still held";
    S.reset();

    Sleeps.Slept.clear();
    TScriptResult Again;
    const TRaised Run = RaisedBy([&] { Again = RunScript(*Query, Text); });
    ASSERT_EQ(Run.Kind, "none") << Run.Text;
    EXPECT_EQ(Again.Rows.size(), 3u);
    EXPECT_EQ(Sleeps.BetweenAttempts(), 0);
    EXPECT_EQ(Holder->Ask('A'), 'Y') << "the locks of the run are given back once the tree is open";
}

// A live single-table query read-locks its table too: the same budget, and the table free afterwards.
TEST_F(KVRPlannerLocks, ALiveSingleTableQueryWaitsForItsTable) {
    TCountedSleeps Sleeps;
    TKVRLexer Lexer("select * from c where y = 1", true, nullptr);
    ASSERT_TRUE(Lexer.GetNextCommand());
    std::unique_ptr<TSeamSelect> S = CreateStatement<TSeamSelect>(Lexer, Query.get());
    S->AfterPlanning = [&] { ASSERT_EQ(Holder->Ask('L', 2), 'Y'); };
    bool ReadOnly = false;
    const TRaised R = RaisedBy([&] { S->Execute(Query.get(), true, true, ReadOnly, nullptr, nullptr); });
    EXPECT_EQ(R.Code, errQueryTablesLocked) << R.Text;
    EXPECT_EQ(Sleeps.BetweenAttempts(), TCountedSleeps::Tries - 1);
    ASSERT_EQ(Holder->Ask('U', 2), 'Y');
    EXPECT_EQ(Holder->Ask('A'), 'Y');
}

// Held before the query starts, the write lock refuses the reads that open the table: planning raises
// 10303 (without the query's lock budget), and nothing of the query stays open or locked.
TEST_F(KVRPlannerLocks, ATableWriteLockedBeforePlanningCannotBeOpened) {
    ASSERT_EQ(Holder->Ask('L', 1), 'Y');
    TCountedSleeps Sleeps;
    const TRaised R = RaisedBy([&] { RunScript(*Query, "select a.id, b.id from a, b where a.x = b.x"); });
    EXPECT_EQ(R.Code, errAOOpenTable);
    EXPECT_EQ(R.Text.rfind("Error on opening table \"b\" (InMemory = 0) in SQL query: ", 0), 0u) << R.Text;
    EXPECT_EQ(Sleeps.BetweenAttempts(), 0);
    ASSERT_EQ(Holder->Ask('U', 1), 'Y');
    EXPECT_EQ(Holder->Ask('A'), 'Y');
}

}  // namespace
