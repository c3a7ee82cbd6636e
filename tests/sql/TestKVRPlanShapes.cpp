// The planner's decisions, each seen twice: as the shape of the operator tree before it is opened (which
// operator takes which condition, which equalities become join keys, where grouping, ordering, TOP and the
// read-only copy go), and as the rows the same statement gives through the processor, which show that the
// decision keeps the statement's meaning. Sub-queries: whether planning finds a sub-select correlated, and
// how often each kind runs in one statement.
//
// The rows are worked out by hand from tests/data/sql/planshape/t.sql.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/KVRQueryInterfaces.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "engine/sql/KVRSQLSelect.h"
#include "tests/sql/PlanDumpSupport.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

using namespace sqltest;

namespace {

using Rows = std::vector<std::string>;

Rows Sorted(Rows R) {
    std::sort(R.begin(), R.end());
    return R;
}

// One planner decision: the statement, the tree it plans (live or not) and the rows it gives, in the order
// given when Ordered, else as a set.
struct TShapeCase {
    const char* Name;
    const char* Text;
    bool Live;
    const char* Plan;
    Rows Expected;
    bool Ordered = false;
};

class KVRPlanShapes : public ::testing::Test {
protected:
    void SetUp() override { LoadTables(Db.Database(), "sql/planshape/t.sql"); }

    // The rows Text gives through a processor asked for a live result or not.
    Rows RowsOf(const std::string& Text, bool Live) {
        std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Query);
        P->SetSQLText(Text);
        P->SetRequestLive(Live);
        TKVRCursor* C = P->Execute();
        if (!C) {
            ADD_FAILURE() << "no cursor: " << Text;
            return {};
        }
        return DumpRows(*C);
    }

    std::string PlanOf(const std::string& Text, bool Live) {
        plantest::TPlannedStatement P(Query, Text, Live);
        return P.Dump();
    }

    void CheckShapes(const std::vector<TShapeCase>& Cases) {
        for (const TShapeCase& C : Cases) {
            SCOPED_TRACE(std::string(C.Name) + ": " + C.Text);
            std::string Plan;
            TRaised R = RaisedBy([&] { Plan = PlanOf(C.Text, C.Live); });
            ASSERT_EQ(R.Kind, "none") << R.Text;
            EXPECT_EQ(Plan, C.Plan);
            Rows Got;
            R = RaisedBy([&] { Got = RowsOf(C.Text, C.Live); });
            ASSERT_EQ(R.Kind, "none") << R.Text;
            if (C.Ordered) EXPECT_EQ(Got, C.Expected);
            else EXPECT_EQ(Sorted(Got), Sorted(C.Expected));
        }
    }

    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
};

// ---- joins ---------------------------------------------------------------------------------------------------

// A FROM list joins left-deep; WHERE equalities between the tree so far and the next table become the keys
// of an inner join, and the next table is the first written one that has such an equality (so c before b
// below, while "*" still shows a, b, c). A condition on one table goes to that table.
TEST_F(KVRPlanShapes, FromListJoins) {
    CheckShapes({
        {"equality makes an inner join", "select a.id, b.id from a, b where a.x = b.x", false,
         "Join inner keys a.x=b.x\n"
         "  Table a order X\n"
         "  Table b order X\n",
         {"1 | 11", "2 | 12", "2 | 13"}},
        {"no equality: cross join", "select a.id, b.id from a, b where a.id = 1 and b.y = 5", false,
         "Join cross\n"
         "  Table a where (= a.id 1)\n"
         "  Table b where (= b.y 5)\n",
         {"1 | 12"}},
        {"joined in the order of the equalities", "select * from a, b, c where a.x = c.x and b.y = c.y", false,
         "Join inner keys c.y=b.y\n"
         "  Join inner keys a.x=c.x order Y\n"
         "    Table a order X\n"
         "    Table c order X\n"
         "  Table b order Y\n",
         {"1 | 1 | 1 | 11 | 1 | 1 | 21 | 1 | 1", "1 | 1 | 1 | 13 | 2 | 1 | 21 | 1 | 1",
          "2 | 2 | 0 | 11 | 1 | 1 | 22 | 2 | 1", "2 | 2 | 0 | 13 | 2 | 1 | 22 | 2 | 1",
          "2 | 2 | 0 | 14 | 9 | 2 | 24 | 2 | 2", "3 | 3 | 1 | 12 | 2 | 5 | 23 | 3 | 5"}},
        {"a condition on one table goes to it", "select a.id, b.id from a, b where a.x = b.x and a.z = 1", false,
         "Join inner keys a.x=b.x\n"
         "  Table a where (= a.z 1) order X\n"
         "  Table b order X\n",
         {"1 | 11"}},
        {"an inner join's ON equality is its key", "select a.id, c.id from a join c on a.x = c.x and c.y = 1", false,
         "Join inner keys a.x=c.x\n"
         "  Table a order X\n"
         "  Table c where (= c.y 1) order X\n",
         {"1 | 21", "2 | 22"}},
    });
}

// An outer join keeps its ON remainder as a residue (every left row stays), and a WHERE part is never
// pushed into an outer join's inputs, nor taken as a key of an inner join below one: b.x = c.y filters the
// outer join's rows (two rows), where as a key of b join c it would keep a's unmatched rows (five).
TEST_F(KVRPlanShapes, OuterJoins) {
    CheckShapes({
        {"ON remainder is the residue", "select a.id, b.id from a left join b on a.x = b.x and b.y = 1", false,
         "Join left keys a.x=b.x residue (AND (= b.y 1))\n"
         "  Table a order X\n"
         "  Table b order X\n",
         {"1 | 11", "2 | 13", "3 | NULL", "4 | NULL"}},
        {"WHERE above the outer join",
         "select a.id, b.id, c.id from a left join (b join c on b.y = c.y) on a.x = b.x where b.x = c.y", false,
         "Join left keys a.x=b.x where (= b.x c.y)\n"
         "  Table a order X\n"
         "  Join inner keys b.y=c.y order X\n"
         "    Table b order Y\n"
         "    Table c order Y\n",
         {"1 | 11 | 21", "1 | 11 | 22"}},
        {"right join", "select a.id, c.id from a right join c on a.x = c.x where c.y = 5", false,
         "Join right keys a.x=c.x where (= c.y 5)\n"
         "  Table a order X\n"
         "  Table c order X\n",
         {"3 | 23"}},
    });
}

// ---- grouping --------------------------------------------------------------------------------------------------

// HAVING sits at the grouping; a GROUP BY that names a computed column's alias gets the projection that
// computes it under the grouping; DISTINCT over a grouping makes its rows distinct.
TEST_F(KVRPlanShapes, Grouping) {
    CheckShapes({
        {"HAVING at the grouping", "select x, count(*) from b group by x having count(*) > 1", false,
         "Group by x where (> (COUNT(*)) 1)\n"
         "  Table b order X\n",
         {"2 | 2"}},
        {"group by a computed alias", "select x + 1 as k, count(*) from b group by k", false,
         "Group by k\n"
         "  Project order K\n"
         "    Table b\n",
         {"2 | 1", "3 | 2", "10 | 1"}},
        {"DISTINCT over a grouping", "select distinct count(*) from b group by x", false,
         "Group by x distinct\n"
         "  Table b order X\n",
         {"1", "2"}},
    });
}

// ---- conditions whose value changes from row to row ---------------------------------------------------------

// ROWNUM and RAND stay on the top of the FROM tree, so they count or draw for joined rows: ROWNUM <= 2 over
// the three joined rows gives two of them, not two rows of each table.
TEST_F(KVRPlanShapes, RowDependentConditionsStayOnTheFromTree) {
    const Rows Joined = {"1 | 1 | 1 | 11 | 1 | 1", "2 | 2 | 0 | 12 | 2 | 5", "2 | 2 | 0 | 13 | 2 | 1"};
    EXPECT_EQ(PlanOf("select * from a, b where a.x = b.x and rownum <= 2", false),
              "Join inner keys a.x=b.x where (<= (ROWNUM) 2)\n"
              "  Table a order X\n"
              "  Table b order X\n");
    const Rows Two = RowsOf("select * from a, b where a.x = b.x and rownum <= 2", false);
    ASSERT_EQ(Two.size(), 2u);
    for (const std::string& Row : Two) EXPECT_NE(std::find(Joined.begin(), Joined.end(), Row), Joined.end()) << Row;

    CheckShapes({
        {"RAND at the join", "select * from a, b where a.x = b.x and rand(1) = 0", false,
         "Join inner keys a.x=b.x where (= (RAND 1) 0)\n"
         "  Table a order X\n"
         "  Table b order X\n",
         Joined},
    });
}

// ---- single tables, TOP and set operations -----------------------------------------------------------------------

// A live single-table query is the table with its filter; without RequestLive a copy is put on top. TOP
// over a base table needs no copy. A set operation's ORDER BY sorts its root.
TEST_F(KVRPlanShapes, SingleTablesTopAndUnion) {
    CheckShapes({
        {"live: the table itself", "select * from a where z = 1", true, "Table a where (= z 1)\n",
         {"1 | 1 | 1", "3 | 3 | 1", "4 | NULL | 1"}},
        {"not live: a copy on top", "select * from a where z = 1", false,
         "Project\n"
         "  Table a where (= z 1)\n",
         {"1 | 1 | 1", "3 | 3 | 1", "4 | NULL | 1"}},
        {"live, ordered", "select id from a order by x desc", true, "Table a order X desc X\n",
         {"3", "2", "1", "4"}, true},
        {"TOP over a base table", "select top 2 id from a order by x desc", false,
         "Top top 1,2\n"
         "  Table a order X desc X\n",
         {"3", "2"}, true},
        {"union ordered on the root", "select x from a union select x from b order by 1", false,
         "Union order X distinct\n"
         "  Table a order X\n"
         "  Table b order X\n",
         {"NULL", "1", "2", "3", "9"}, true},
    });
}

// ---- sub-queries -------------------------------------------------------------------------------------------------

// Planned on its own (no enclosing statement), a sub-select that names an outer table's column leaves that
// condition unapplied; one that names only its own tables does not.
TEST_F(KVRPlanShapes, SubselectCorrelation) {
    struct TCase {
        const char* Text;
        bool Applied;
    };
    const TCase Cases[] = {
        {"select id from b where b.x = a.x", false},
        {"select id from b where b.x = 2", true},
        {"select id from b", true},
        {"select id from b where b.x = 2 and b.y = a.z", false},
        {"select x, count(*) from b group by x having count(*) > a.z", false},
        {"select x, count(*) from b group by x having count(*) > 1", true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        TKVRLexer Lexer(C.Text, true, nullptr);
        ASSERT_TRUE(Lexer.GetNextCommand());
        bool Applied = !C.Applied;
        const TRaised R = RaisedBy([&] { Applied = ParseSubselect(Lexer, &Query)->AreConditionsApplied(nullptr); });
        ASSERT_EQ(R.Kind, "none") << R.Text;
        EXPECT_EQ(Applied, C.Applied);
    }
}

// An uncorrelated sub-query runs once per statement, a correlated one once per row of the enclosing query.
TEST_F(KVRPlanShapes, SubqueryRuns) {
    struct TCase {
        const char* Text;
        std::int64_t Runs;
        Rows Expected;
    };
    const TCase Cases[] = {
        {"select id from a where x in (select x from b where y = 1)", 1, {"1", "2"}},
        {"select id from a where exists (select * from b where b.x = a.x)", 4, {"1", "2"}},
        {"select id, (select max(y) from b) from a", 1, {"1 | 5", "2 | 5", "3 | 5", "4 | 5"}},
        {"select id from a where not exists (select * from c where c.x = a.x and c.y = 1)", 4, {"3", "4"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        const std::int64_t Before = SubqueryRunCount();
        Rows Got;
        const TRaised R = RaisedBy([&] { Got = RowsOf(C.Text, false); });
        ASSERT_EQ(R.Kind, "none") << R.Text;
        EXPECT_EQ(SubqueryRunCount() - Before, C.Runs);
        EXPECT_EQ(Sorted(Got), Sorted(C.Expected));
    }
}

}  // namespace
