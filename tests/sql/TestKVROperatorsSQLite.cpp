// Operator trees built by hand over table t of tests/data/sql/ops (projections with computed columns and
// conditions, DISTINCT, ORDER BY on shown and hidden columns, TOP windows over each kind of input), each
// compared with what the sqlite3 command line answers to the equivalent SELECT over the same rows (see the
// folder's README). Each case holds the SELECT given to sqlite3 beside the tree; the test checks that the
// text agrees with the one recorded in expected.txt, so tree and expectation cannot drift apart.
//
// Dialect: the engine's TOP n, f is sqlite3's LIMIT n OFFSET f - 1. Where the engine's order is what the case
// pins (a result table keeps its input's order; a sort keeps equal keys in input order), sqlite3's SELECT
// names that order explicitly: rowid is the insertion position in the fixture, the order in which the engine
// reads a table without index. Cases whose order SQL leaves open are compared as sorted multisets.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/sql/OperatorTestSupport.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

const char* const kFixture = "sql/ops/t.sql";
const char* const kExpected = "sql/ops/expected.txt";

// expected.txt's cases, each "ordered" (rows in the engine's order) or "sorted" (compared as sorted
// multisets).
std::map<std::string, optest::TExpectedCase> ReadExpected() {
    std::map<std::string, optest::TExpectedCase> Cases = optest::ReadExpectedCases(kExpected);
    for (const auto& [Name, Case] : Cases) EXPECT_TRUE(Case.Mode == "ordered" || Case.Mode == "sorted") << Name;
    return Cases;
}

// The trees of this file are all over t.
class TBuild : public optest::TTreeBuilder {
public:
    using TTreeBuilder::TTreeBuilder;

    // The base-table operator over t.
    std::unique_ptr<TKVRAOTable> Base() { return TTreeBuilder::Base("t"); }

    // t with ORDER BY Fields (";"-separated, Desc those descending) set on the base table, the columns made
    // visible first as the planner does for an ORDER BY on columns the select list does not show.
    std::unique_ptr<TKVRAOTable> OrderedBase(const std::string& Fields, const std::string& Desc) {
        std::unique_ptr<TKVRAOTable> B = Base();
        for (const std::string& F : SplitNameList(Fields))
            EXPECT_EQ(B->FindField(F, "", true, nullptr, false, false), 1) << F;
        B->SetOrderBy(Fields, Desc, "");
        return B;
    }

    // t showing the select list of Select (a list of its fields, or "*").
    std::unique_ptr<TKVRAO> BoundBase(const std::string& Select) {
        std::unique_ptr<TKVRAOTable> B = Base();
        B->BindSelectList(Parse(Select).SelectList(), false);
        return B;
    }

    // A projection over Input computing the select list of Select, with its WHERE as the projection's
    // condition.
    std::unique_ptr<TKVRAOTableExpr> Projection(std::unique_ptr<TKVRAO> Input, const std::string& Select,
                                                bool Distinct = false) {
        optest::TParsed& P = Parse(Select);
        auto Proj = std::make_unique<TKVRAOTableExpr>(std::move(Input));
        Proj->BindSelectList(P.SelectList(), Distinct);
        if (std::unique_ptr<TKVRExpression> Where = P.TakeWhere()) Proj->AddCondition(std::move(Where));
        return Proj;
    }

    std::unique_ptr<TKVRAOTableExpr> Projection(const std::string& Select, bool Distinct = false) {
        return Projection(Base(), Select, Distinct);
    }

    // Projection ordered by Fields (Desc those descending).
    std::unique_ptr<TKVRAOTableExpr> Sorted(std::unique_ptr<TKVRAOTableExpr> Proj, const std::string& Fields,
                                            const std::string& Desc = std::string()) {
        Proj->SetOrderBy(Fields, Desc, "");
        return Proj;
    }

    // TOP Count, FirstRow over Input.
    static std::unique_ptr<TKVRAO> Top(std::unique_ptr<TKVRAO> Input, std::int64_t FirstRow, std::int64_t Count) {
        auto T = std::make_unique<TKVRAOSQLTopRowCount>(std::move(Input));
        T->SetTopRowCount(FirstRow, Count);
        return T;
    }
};

struct TCase {
    const char* Name;
    const char* SQLite;  // the SELECT given to sqlite3, as recorded in expected.txt
    std::unique_ptr<TKVRAO> (*Build)(TBuild&);
};

const TCase kCases[] = {
    // Every column as stored, through a projection and live through the base table: the canonical text the
    // engine's rows dump to is the one the generator writes from sqlite3's values.
    {"base_all", "select id, a, b, d, s from t order by rowid",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> { return B.Projection("select id, a, b, d, s from t"); }},
    {"base_live", "select * from t order by rowid",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> { return B.BoundBase("select * from t"); }},

    // Projections in the base table's stored order.
    {"proj_arith",
     "select id, a + 1 as x, a * b as y, d * 2 as z, a - d as w, -b as nb, b / 2 as h, (a + b) * 3 - 1 as e "
     "from t order by rowid",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Projection(
             "select id, a + 1 as x, a * b as y, d * 2 as z, a - d as w, -b as nb, b / 2 as h, (a + b) * 3 - 1 as e "
             "from t");
     }},
    // The engine's || takes NULL as the empty text, where sqlite3's gives NULL: hence coalesce there.
    {"proj_text",
     "select id, upper(s) as u, lower(upper(s)) as l, coalesce(s, '') || 'x' as c, "
     "'p' || coalesce(s, '') || 'q' as c2 from t order by rowid",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Projection(
             "select id, UPPER(s) as u, LOWER(UPPER(s)) as l, s || 'x' as c, 'p' || s || 'q' as c2 from t");
     }},
    {"proj_case",
     "select id, case when a > 0 then 'pos' when a < 0 then 'neg' else 'none' end as sg, "
     "case a when 1 then 'one' when 2 then 'two' end as nm, "
     "case when b is null then -1 else b * 10 end as bb from t order by rowid",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Projection(
             "select id, case when a > 0 then 'pos' when a < 0 then 'neg' else 'none' end as sg, "
             "case a when 1 then 'one' when 2 then 'two' end as nm, "
             "case when b is null then -1 else b * 10 end as bb from t");
     }},
    // Plain fields under aliases, in another order than the table's.
    {"proj_fields_reordered", "select s as word, d, id as ident, a from t order by rowid",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> { return B.Projection("select s as word, d, id as ident, a from t"); }},
    // A projection over a projection: the outer one reads the inner result table in its stored order.
    {"proj_over_proj", "select x * 2 as y, s from (select a + 1 as x, s from t) order by rowid",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Projection(B.Projection("select a + 1 as x, s from t"), "select x * 2 as y, s from t");
     }},
    // An unsorted projection keeps the order of a sorted one below it.
    {"proj_over_sorted_proj", "select x + 1 as y, id from (select a as x, id, d from t) order by d, id",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Projection(B.Sorted(B.Projection("select a as x, id, d from t"), "d;id"),
                             "select x + 1 as y, id from t");
     }},

    // A condition on the projection: on base columns, on its own computed column, on NULL tests.
    {"where_base_columns", "select id, a + b as x from t where a > 0 or s = 'k' order by rowid",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Projection("select id, a + b as x from t where a > 0 or s = 'k'");
     }},
    {"where_computed", "select id, a * 2 + b as x from t where a * 2 + b > 5 order by rowid",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> { return B.Projection("select id, a * 2 + b as x from t where x > 5"); }},
    {"where_null_test", "select id, s from t where d is null and s is not null order by rowid",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Projection("select id, s from t where d is null and s is not null");
     }},

    // DISTINCT: NULLs fold into exactly one row. The order is left open (sorted multisets) but for
    // distinct_first_seen, which pins that the first row of each value is kept in input order.
    {"distinct_text", "select distinct s from t",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> { return B.Projection("select s from t", true); }},
    {"distinct_two_columns", "select distinct a, s from t where b < 4 or b is null",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Projection("select a, s from t where b < 4 or b is null", true);
     }},
    {"distinct_computed", "select distinct case when a > 0 then s end as cs from t",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Projection("select case when a > 0 then s end as cs from t", true);
     }},
    {"distinct_first_seen", "select s from t group by s order by min(rowid)",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> { return B.Projection("select s from t", true); }},
    // DISTINCT ordered by part of its columns: still distinct over both, equal keys in first-seen order.
    {"distinct_order_part", "select a, s from t group by a, s order by s desc, min(rowid)",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Sorted(B.Projection("select a, s from t", true), "s", "s");
     }},

    // ORDER BY with NULLs (first ascending, last descending), always ending in a unique key.
    {"order_asc_shown", "select id, a from t order by a, id",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> { return B.Sorted(B.Projection("select id, a from t"), "a;id"); }},
    {"order_desc_shown", "select id, d from t order by d desc, id desc",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Sorted(B.Projection("select id, d from t"), "d;id", "d;id");
     }},
    {"order_several", "select s, a, id from t order by s desc, a, id",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Sorted(B.Projection("select s, a, id from t"), "s;a;id", "s");
     }},
    {"order_computed", "select id, a * b as x from t order by x desc, id",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Sorted(B.Projection("select id, a * b as x from t"), "x;id", "x");
     }},
    // ORDER BY written against a column's alias.
    {"order_alias", "select id as k, a from t order by k desc",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Sorted(B.Projection("select id as k, a from t"), "k", "k");
     }},
    // ORDER BY on columns not shown: set on the base table, which has no index for it and hands it to the
    // projection, which carries the columns and hides them.
    {"order_hidden", "select a from t order by b desc, id",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Projection(B.OrderedBase("b;id", "b"), "select a from t");
     }},
    {"order_hidden_computed", "select a + 1 as x from t order by s, id",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Projection(B.OrderedBase("s;id", ""), "select a + 1 as x from t");
     }},
    {"order_hidden_with_where", "select a from t where b > 3 order by s desc, id",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Projection(B.OrderedBase("s;id", "s"), "select a from t where b > 3");
     }},
    // ORDER BY on a column not shown that an index of t serves (its primary key): the base table reads
    // through the index and the projection keeps that order; descending, no index serves it and the
    // projection sorts.
    {"order_hidden_by_index", "select a, s from t order by id",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> { return B.Projection(B.OrderedBase("id", ""), "select a, s from t"); }},
    {"order_hidden_desc_by_key", "select a, s from t order by id desc",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Projection(B.OrderedBase("id", "id"), "select a, s from t");
     }},

    // TOP n, f (as LIMIT n OFFSET f - 1) over a base table, a projection, a DISTINCT projection and an
    // ordered projection. A first row of -1 is "TOP n" alone.
    {"top_base", "select * from t order by rowid limit 5 offset 2",
     [](TBuild& B) { return TBuild::Top(B.BoundBase("select * from t"), 3, 5); }},
    {"top_base_count_only", "select * from t order by rowid limit 4",
     [](TBuild& B) { return TBuild::Top(B.BoundBase("select * from t"), -1, 4); }},
    {"top_base_zero", "select * from t order by rowid limit 0",
     [](TBuild& B) { return TBuild::Top(B.BoundBase("select * from t"), 2, 0); }},
    {"top_base_negative_first", "select * from t order by rowid limit 3 offset 0",
     [](TBuild& B) { return TBuild::Top(B.BoundBase("select * from t"), -7, 3); }},
    {"top_base_past_end", "select * from t order by rowid limit 10 offset 44",
     [](TBuild& B) { return TBuild::Top(B.BoundBase("select * from t"), 45, 10); }},
    {"top_proj", "select id, a + 1 as x, upper(s) as u from t order by rowid limit 4 offset 6",
     [](TBuild& B) { return TBuild::Top(B.Projection("select id, a + 1 as x, UPPER(s) as u from t"), 7, 4); }},
    {"top_proj_zero", "select id, a + 1 as x from t order by rowid limit 0",
     [](TBuild& B) { return TBuild::Top(B.Projection("select id, a + 1 as x from t"), 1, 0); }},
    {"top_proj_negative_first", "select id, a + 1 as x from t order by rowid limit 2 offset 0",
     [](TBuild& B) { return TBuild::Top(B.Projection("select id, a + 1 as x from t"), -2, 2); }},
    {"top_distinct_ordered", "select distinct a from t order by a limit 3 offset 1",
     [](TBuild& B) { return TBuild::Top(B.Sorted(B.Projection("select a from t", true), "a"), 2, 3); }},
    {"top_distinct_first_seen", "select s from t group by s order by min(rowid) limit 3 offset 2",
     [](TBuild& B) { return TBuild::Top(B.Projection("select s from t", true), 3, 3); }},
    {"top_order_proj", "select id, d from t order by d desc, id limit 5 offset 3",
     [](TBuild& B) { return TBuild::Top(B.Sorted(B.Projection("select id, d from t"), "d;id", "d"), 4, 5); }},
    {"top_order_proj_zero", "select id, d from t order by d desc, id limit 0",
     [](TBuild& B) { return TBuild::Top(B.Sorted(B.Projection("select id, d from t"), "d;id", "d"), 1, 0); }},
    {"top_distinct_count_only", "select distinct a from t order by a desc limit 4",
     [](TBuild& B) { return TBuild::Top(B.Sorted(B.Projection("select a from t", true), "a", "a"), -1, 4); }},
    {"top_distinct_zero", "select distinct a from t order by a limit 0",
     [](TBuild& B) { return TBuild::Top(B.Sorted(B.Projection("select a from t", true), "a"), 1, 0); }},
    {"top_distinct_negative_first", "select s from t group by s order by min(rowid) limit 2 offset 0",
     [](TBuild& B) { return TBuild::Top(B.Projection("select s from t", true), -3, 2); }},
    {"top_order_proj_count_only", "select id, a * b as x from t order by x, id limit 6",
     [](TBuild& B) { return TBuild::Top(B.Sorted(B.Projection("select id, a * b as x from t"), "x;id"), -1, 6); }},
    {"top_order_proj_negative_first", "select id, d from t order by d, id limit 2 offset 0",
     [](TBuild& B) { return TBuild::Top(B.Sorted(B.Projection("select id, d from t"), "d;id"), -4, 2); }},
    {"top_order_proj_past_end", "select id, d from t order by d, id limit 5 offset 46",
     [](TBuild& B) { return TBuild::Top(B.Sorted(B.Projection("select id, d from t"), "d;id"), 47, 5); }},
    {"top_order_by_index", "select a, s from t order by id limit 3 offset 4",
     [](TBuild& B) { return TBuild::Top(B.Projection(B.OrderedBase("id", ""), "select a, s from t"), 5, 3); }},
    {"top_order_hidden", "select a from t order by b desc, id limit 3",
     [](TBuild& B) { return TBuild::Top(B.Projection(B.OrderedBase("b;id", "b"), "select a from t"), -1, 3); }},
    // The window counts only the rows that passed the projection's condition on its computed column.
    {"top_where_computed", "select id, a + b as x from t where a + b > 2 order by rowid limit 4 offset 2",
     [](TBuild& B) { return TBuild::Top(B.Projection("select id, a + b as x from t where x > 2"), 3, 4); }},
    // TOP 5, 3 over a projection: the window is applied once, not again to the projection's five rows.
    {"top_window_once", "select a + 1 from t order by rowid limit 5 offset 2",
     [](TBuild& B) { return TBuild::Top(B.Projection("select a + 1 from t"), 3, 5); }},

    // A sort keeps equal keys in input order: the stored order of t, or the order of its primary index when
    // the base table reads through it.
    {"stable_sort_stored_input", "select id, b from t order by b, rowid",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> { return B.Sorted(B.Projection("select id, b from t"), "b"); }},
    {"stable_sort_indexed_input", "select id, b, s from t order by b, id",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> {
         return B.Sorted(B.Projection(B.OrderedBase("id", ""), "select id, b, s from t"), "b");
     }},
    {"stable_sort_desc", "select id, s from t order by s desc, rowid",
     [](TBuild& B) -> std::unique_ptr<TKVRAO> { return B.Sorted(B.Projection("select id, s from t"), "s", "s"); }},
};

class KVROperatorsSQLite : public ::testing::Test {
protected:
    void SetUp() override { LoadTables(Db.Database(), kFixture); }

    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
};

// Each tree, opened as the root of a statement, gives the rows sqlite3 gives to its SELECT.
TEST_F(KVROperatorsSQLite, TreesGiveTheRowsSQLiteGives) {
    const std::map<std::string, optest::TExpectedCase> Expected = ReadExpected();
    for (const TCase& C : kCases) {
        SCOPED_TRACE(C.Name);
        const optest::TExpectedCase* Case = optest::FindCase(Expected, C.Name, C.SQLite);
        ASSERT_NE(Case, nullptr);
        TBuild B(Query);
        TRows Rows = optest::OpenedRows(*C.Build(B));
        if (Case->Mode == "sorted") std::sort(Rows.begin(), Rows.end());
        EXPECT_EQ(Rows, Case->Rows);
    }
}

// Every case sqlite3 answered has a tree, and names are not repeated.
TEST(KVROperatorsSQLiteFixture, EveryExpectedCaseHasATree) {
    optest::ExpectOneTreePerCase(ReadExpected(), kCases);
}

}  // namespace
