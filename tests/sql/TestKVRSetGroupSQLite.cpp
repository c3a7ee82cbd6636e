// Set operations and grouping built by hand over the tables of tests/data/sql/setgroup, each compared with
// what the sqlite3 command line answers to the equivalent SELECT over the same rows (see the folder's
// README). Each case holds the SELECT given to sqlite3 beside the tree; the test checks that the text agrees
// with the one recorded in expected.txt, so tree and expectation cannot drift apart.
//
// Set operations and groups leave their order open: rows are compared as sorted multisets. sqlite3 has no
// CORRESPONDING: its SELECT names the paired columns in the left input's order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/KVRMergeOperators.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "tests/sql/OperatorTestSupport.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

const char* const kFixture = "sql/setgroup/tables.sql";
const char* const kExpected = "sql/setgroup/expected.txt";

// expected.txt's cases; their rows are sorted, and no mode word follows a name.
std::map<std::string, optest::TExpectedCase> ReadExpected() {
    std::map<std::string, optest::TExpectedCase> Cases = optest::ReadExpectedCases(kExpected);
    for (const auto& [Name, Case] : Cases) EXPECT_EQ(Case.Mode, "") << Name;
    return Cases;
}

// What a set and grouping builder adds: the key lists, which must outlive the operators that took them.
class TBuild : public optest::TTreeBuilder {
public:
    using TTreeBuilder::TTreeBuilder;

    // The base table Table showing Select's list live (the table component's own projection).
    std::unique_ptr<TKVRAO> Live(const std::string& Table, const std::string& Select) {
        std::unique_ptr<TKVRAOTable> B = Base(Table);
        B->BindSelectList(Parse(Select).SelectList(), false);
        return B;
    }

    // A projection computing Select's list over the base table Table.
    std::unique_ptr<TKVRAO> Projection(const std::string& Table, const std::string& Select) {
        auto P = std::make_unique<TKVRAOTableExpr>(Base(Table));
        P->BindSelectList(Parse(Select).SelectList(), false);
        return P;
    }

    static std::unique_ptr<TKVRAO> Set(std::unique_ptr<TKVRAO> L, std::unique_ptr<TKVRAO> R, TKVRSetOperation Op,
                                       bool All, bool Corresponding = false,
                                       const std::vector<std::string>* By = nullptr) {
        return std::make_unique<TKVRAOUnion>(std::move(L), std::move(R), Op, nullptr, nullptr, Corresponding, !All, By);
    }

    // Grouping of In by Select's GROUP BY (none: the whole input is one group), showing its select list,
    // with its HAVING as the operator's condition.
    std::unique_ptr<TKVRAO> GroupOver(std::unique_ptr<TKVRAO> In, optest::TParsed& P) {
        const TKVRFields* By = P.Block().GroupBy.Count() ? &P.Block().GroupBy : nullptr;
        auto G = std::make_unique<TKVRAOGroupBy>(std::move(In), By, P.SelectList());
        std::unique_ptr<TKVRExpression> Having = P.TakeHaving();
        // As a planner places an expression: resolved in the operator with the columns it reads made
        // visible down the tree (a join copies only its visible columns into its result table).
        for (std::int32_t K = 0; K < P.SelectList().Count(); ++K) {
            if (TKVRExpression* E = P.SelectList()[K].Expression.get()) {
                EXPECT_TRUE(E->Root->CanBeResolvedIn(G.get(), nullptr, true, nullptr)) << K;
            }
        }
        if (Having) {
            EXPECT_TRUE(Having->Root->CanBeResolvedIn(G.get(), nullptr, true, nullptr));
        }
        G->BindSelectList(P.SelectList(), false);
        G->AddCondition(std::move(Having));
        return G;
    }

    // Grouping over the base table Table, whose condition is Select's WHERE.
    std::unique_ptr<TKVRAO> Group(const std::string& Table, const std::string& Select) {
        optest::TParsed& P = Parse(Select);
        std::unique_ptr<TKVRAOTable> B = Base(Table);
        B->AddCondition(P.TakeWhere());
        return GroupOver(std::move(B), P);
    }

    // Grouping over a projection of the base table Table that computes Select's list first: its computed
    // items become columns the grouping refers to by name (a GROUP BY on an alias among them), its WHERE the
    // projection's condition; the aggregates are left to the grouping.
    std::unique_ptr<TKVRAO> GroupOverProjection(const std::string& Table, const std::string& Select) {
        optest::TParsed& P = Parse(Select);
        auto Proj = std::make_unique<TKVRAOTableExpr>(Base(Table));
        Proj->BindSelectList(P.SelectList(), false);
        Proj->AddCondition(P.TakeWhere());
        return GroupOver(std::move(Proj), P);
    }

    // An inner join of the base tables Left and Right on Left.Key = Right.Key.
    std::unique_ptr<TKVRAO> Join(const std::string& Left, const std::string& Right, const std::string& Key) {
        FLists.push_back(std::make_unique<TKVRFields>());
        TKVRFields& L = *FLists.back();
        L.AddField(Left, Key);
        FLists.push_back(std::make_unique<TKVRFields>());
        TKVRFields& R = *FLists.back();
        R.AddField(Right, Key);
        return std::make_unique<TKVRAOJoin>(Base(Left), Base(Right), jkInner, false, &L, &R, nullptr);
    }

private:
    std::vector<std::unique_ptr<TKVRFields>> FLists;
};

struct TCase {
    const char* Name;
    const char* SQLite;  // the SELECT given to sqlite3, as recorded in expected.txt
    std::unique_ptr<TKVRAO> (*Build)(TBuild&);
};

// Op between the two inputs In makes (the left one when its flag is set).
template <class TIn>
std::unique_ptr<TKVRAO> Between(TBuild& B, TIn In, TKVRSetOperation Op, bool All) {
    std::unique_ptr<TKVRAO> L = In(B, true);
    return TBuild::Set(std::move(L), In(B, false), Op, All);
}

std::unique_ptr<TKVRAO> Small1(TBuild& B, TKVRSetOperation Op, bool All) {
    return Between(
        B, [](TBuild& X, bool Left) { return X.Live(Left ? "l1" : "r1", "select x from t"); }, Op, All);
}
std::unique_ptr<TKVRAO> Small2(TBuild& B, TKVRSetOperation Op, bool All) {
    return Between(
        B, [](TBuild& X, bool Left) { return X.Projection(Left ? "l2" : "r2", "select x from t"); }, Op, All);
}
std::unique_ptr<TKVRAO> PairLive(TBuild& B, TKVRSetOperation Op, bool All) {
    return Between(
        B, [](TBuild& X, bool Left) { return X.Live(Left ? "p" : "q", "select i, f, s from t"); }, Op, All);
}
std::unique_ptr<TKVRAO> PairProj(TBuild& B, TKVRSetOperation Op) {
    return Between(
        B, [](TBuild& X, bool Left) { return X.Projection(Left ? "p" : "q", "select s, i from t"); }, Op, false);
}
// CORRESPONDING: p shows (i, s), q (s, i); a projection on one side, a live table on the other.
std::unique_ptr<TKVRAO> Corr(TBuild& B, TKVRSetOperation Op, bool All) {
    return TBuild::Set(B.Projection("p", "select i, s from p"), B.Live("q", "select s, i from q"), Op, All, true);
}
// CORRESPONDING BY (s): p shows (i, f, s), q (f, s, i).
std::unique_ptr<TKVRAO> CorrBy(TBuild& B, const char* Left, const char* Right, TKVRSetOperation Op) {
    static const std::vector<std::string> By{"s"};
    const auto Shown = [](const std::string& T) {
        return T == "p" ? "select i, f, s from t" : "select f, s, i from t";
    };
    return TBuild::Set(B.Live(Left, Shown(Left)), B.Projection(Right, Shown(Right)), Op, false, true, &By);
}

const TCase kCases[] = {
    // (1, 1, 2) against (2, 3): live base tables showing their column.
    {"small1_union", "select x from l1 union select x from r1", [](TBuild& B) { return Small1(B, sopUnion, false); }},
    {"small1_union_all", "select x from l1 union all select x from r1",
     [](TBuild& B) { return Small1(B, sopUnion, true); }},
    {"small1_intersect", "select x from l1 intersect select x from r1",
     [](TBuild& B) { return Small1(B, sopIntersect, false); }},
    {"small1_except", "select x from l1 except select x from r1",
     [](TBuild& B) { return Small1(B, sopExcept, false); }},
    // (1, 2, 2, 3) against (2): projections.
    {"small2_union", "select x from l2 union select x from r2", [](TBuild& B) { return Small2(B, sopUnion, false); }},
    {"small2_union_all", "select x from l2 union all select x from r2",
     [](TBuild& B) { return Small2(B, sopUnion, true); }},
    {"small2_intersect", "select x from l2 intersect select x from r2",
     [](TBuild& B) { return Small2(B, sopIntersect, false); }},
    {"small2_except", "select x from l2 except select x from r2",
     [](TBuild& B) { return Small2(B, sopExcept, false); }},

    // Three columns with NULLs and duplicates on both sides; a row of NULLs meets its equal.
    {"pair_union", "select i, f, s from p union select i, f, s from q",
     [](TBuild& B) { return PairLive(B, sopUnion, false); }},
    {"pair_union_all", "select i, f, s from p union all select i, f, s from q",
     [](TBuild& B) { return PairLive(B, sopUnion, true); }},
    {"pair_intersect", "select i, f, s from p intersect select i, f, s from q",
     [](TBuild& B) { return PairLive(B, sopIntersect, false); }},
    {"pair_except", "select i, f, s from p except select i, f, s from q",
     [](TBuild& B) { return PairLive(B, sopExcept, false); }},
    {"pair_except_reversed", "select i, f, s from q except select i, f, s from p",
     [](TBuild& B) {
         return TBuild::Set(B.Live("q", "select i, f, s from q"), B.Live("p", "select i, f, s from p"), sopExcept,
                            false);
     }},
    {"pair_proj_union", "select s, i from p union select s, i from q", [](TBuild& B) { return PairProj(B, sopUnion); }},
    {"pair_proj_intersect", "select s, i from p intersect select s, i from q",
     [](TBuild& B) { return PairProj(B, sopIntersect); }},
    {"pair_proj_except", "select s, i from p except select s, i from q",
     [](TBuild& B) { return PairProj(B, sopExcept); }},
    // A computed column is compared like a stored one.
    {"pair_proj_computed_except", "select i + 1 as j, s from p except select i + 1 as j, s from q",
     [](TBuild& B) {
         return TBuild::Set(B.Projection("p", "select i + 1 as j, s from p"),
                            B.Projection("q", "select i + 1 as j, s from q"), sopExcept, false);
     }},
    // One column: VARCHAR(6) against VARCHAR(4), FLOAT against FLOAT.
    {"pair_text_union", "select s from p union select s from q",
     [](TBuild& B) {
         return TBuild::Set(B.Live("p", "select s from p"), B.Live("q", "select s from q"), sopUnion, false);
     }},
    {"pair_text_intersect", "select s from p intersect select s from q",
     [](TBuild& B) {
         return TBuild::Set(B.Projection("p", "select s from p"), B.Live("q", "select s from q"), sopIntersect, false);
     }},
    {"pair_float_except", "select f from q except select f from p",
     [](TBuild& B) {
         return TBuild::Set(B.Live("q", "select f from q"), B.Projection("p", "select f from p"), sopExcept, false);
     }},

    // CORRESPONDING pairs by name, in the left input's column order.
    {"corr_union", "select i, s from p union select i, s from q", [](TBuild& B) { return Corr(B, sopUnion, false); }},
    {"corr_union_all", "select i, s from p union all select i, s from q",
     [](TBuild& B) { return Corr(B, sopUnion, true); }},
    {"corr_intersect", "select i, s from p intersect select i, s from q",
     [](TBuild& B) { return Corr(B, sopIntersect, false); }},
    {"corr_except", "select i, s from p except select i, s from q",
     [](TBuild& B) { return Corr(B, sopExcept, false); }},
    // CORRESPONDING BY (s) takes that column alone.
    {"corr_by_union", "select s from p union select s from q", [](TBuild& B) { return CorrBy(B, "p", "q", sopUnion); }},
    {"corr_by_intersect", "select s from p intersect select s from q",
     [](TBuild& B) { return CorrBy(B, "p", "q", sopIntersect); }},
    {"corr_by_except", "select s from q except select s from p",
     [](TBuild& B) { return CorrBy(B, "q", "p", sopExcept); }},

    // Grouping: every aggregate per group, the NULL key one group, a group of one row (k 5), a group whose
    // values are all NULL (k 4).
    {"grp_aggregates", "select k, count(v), count(*), sum(v), avg(v), min(v), max(v) from g group by k",
     [](TBuild& B) {
         return B.Group("g", "select k, count(v), count(*), sum(v), avg(v), min(v), max(v) from g group by k");
     }},
    {"grp_float_text", "select k, sum(f), avg(f), min(f), max(f), min(s), max(s), count(s) from g group by k",
     [](TBuild& B) {
         return B.Group("g", "select k, sum(f), avg(f), min(f), max(f), min(s), max(s), count(s) from g group by k");
     }},
    {"grp_distinct", "select k, count(distinct b), sum(distinct v), count(b) from g group by k",
     [](TBuild& B) {
         return B.Group("g", "select k, count(distinct b), sum(distinct v), count(b) from g group by k");
     }},
    {"grp_two_columns", "select k, b, count(*), sum(v), max(s) from g group by k, b",
     [](TBuild& B) { return B.Group("g", "select k, b, count(*), sum(v), max(s) from g group by k, b"); }},
    // HAVING over an aggregate; a NULL sum fails it.
    {"grp_having", "select k, count(*), sum(v) from g group by k having sum(v) > 6",
     [](TBuild& B) { return B.Group("g", "select k, count(*), sum(v) from g group by k having sum(v) > 6"); }},
    {"grp_having_count", "select b, count(*) from g group by b having count(*) >= 4",
     [](TBuild& B) { return B.Group("g", "select b, count(*) from g group by b having count(*) >= 4"); }},
    {"grp_key_not_shown", "select sum(v), count(*) from g group by s",
     [](TBuild& B) { return B.Group("g", "select sum(v), count(*) from g group by s"); }},
    // GROUP BY the alias of a plain column of the select list.
    {"grp_alias_of_field", "select k as kk, count(*), min(v) from g group by kk",
     [](TBuild& B) { return B.Group("g", "select k as kk, count(*), min(v) from g group by kk"); }},
    // Without GROUP BY: exactly one row, also over an empty table; none for an empty table grouped.
    {"grp_whole", "select count(*), count(v), sum(v), avg(f), min(s), max(f) from g",
     [](TBuild& B) { return B.Group("g", "select count(*), count(v), sum(v), avg(f), min(s), max(f) from g"); }},
    {"grp_count_only", "select count(*), count(*) from g",
     [](TBuild& B) { return B.Group("g", "select count(*), count(*) from g"); }},
    {"grp_empty_whole", "select count(*), count(v), sum(v), avg(v), min(s) from e",
     [](TBuild& B) { return B.Group("e", "select count(*), count(v), sum(v), avg(v), min(s) from e"); }},
    {"grp_empty_count_only", "select count(*) from e",
     [](TBuild& B) { return B.Group("e", "select count(*) from e"); }},
    {"grp_empty_grouped", "select k, count(*), sum(v) from e group by k",
     [](TBuild& B) { return B.Group("e", "select k, count(*), sum(v) from e group by k"); }},
    // The input a base table filtered by its condition: the group reader must see the same rows.
    {"grp_filtered", "select k, count(*), sum(v), min(s) from g where b > 2 group by k",
     [](TBuild& B) { return B.Group("g", "select k, count(*), sum(v), min(s) from g where b > 2 group by k"); }},
    {"grp_filtered_two_columns", "select k, s, count(*) from g where v is not null group by k, s",
     [](TBuild& B) { return B.Group("g", "select k, s, count(*) from g where v is not null group by k, s"); }},
    {"grp_filtered_whole", "select count(*), sum(v) from g where b > 2",
     [](TBuild& B) { return B.Group("g", "select count(*), sum(v) from g where b > 2"); }},
    {"grp_filtered_count_only", "select count(*) from g where b > 2",
     [](TBuild& B) { return B.Group("g", "select count(*) from g where b > 2"); }},
    {"grp_filtered_having", "select count(*) from g where b > 2 having sum(v) > 0",
     [](TBuild& B) { return B.Group("g", "select count(*) from g where b > 2 having sum(v) > 0"); }},
    // GROUP BY the alias of a column a projection below computes.
    {"grp_proj_alias", "select k + 1 as kk, count(*), sum(v) from g group by kk",
     [](TBuild& B) { return B.GroupOverProjection("g", "select k + 1 as kk, count(*), sum(v) from g group by kk"); }},
    {"grp_proj_alias_filtered", "select b * 2 as bb, count(*), max(v) from g where k is not null group by bb",
     [](TBuild& B) {
         return B.GroupOverProjection("g",
                                      "select b * 2 as bb, count(*), max(v) from g where k is not null group by bb");
     }},
    // Grouping over a join: its materialised rows are the group table.
    {"grp_join", "select h.w, count(*), sum(g.v), min(g.id) from g join h on g.k = h.k group by h.w",
     [](TBuild& B) {
         return B.GroupOver(B.Join("g", "h", "k"),
                            B.Parse("select h.w, count(*), sum(g.v), min(g.id) from g, h group by h.w"));
     }},
    {"grp_join_two_columns", "select h.w, g.b, count(*) from g join h on g.k = h.k group by h.w, g.b",
     [](TBuild& B) {
         return B.GroupOver(B.Join("g", "h", "k"), B.Parse("select h.w, g.b, count(*) from g, h group by h.w, g.b"));
     }},
};

class KVRSetGroupSQLite : public ::testing::Test {
protected:
    void SetUp() override { LoadTables(Db.Database(), kFixture); }

    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
};

// Each tree, opened as the root of a statement, gives the rows sqlite3 gives to its SELECT.
TEST_F(KVRSetGroupSQLite, TreesGiveTheRowsSQLiteGives) {
    const std::map<std::string, optest::TExpectedCase> Expected = ReadExpected();
    for (const TCase& C : kCases) {
        SCOPED_TRACE(C.Name);
        const optest::TExpectedCase* Case = optest::FindCase(Expected, C.Name, C.SQLite);
        ASSERT_NE(Case, nullptr);
        TRows Rows;
        try {
            TBuild B(Query);
            Rows = optest::OpenedRows(*C.Build(B));
        } catch (const std::exception& E) {
            ADD_FAILURE() << "raised: " << E.what();
            continue;
        }
        std::sort(Rows.begin(), Rows.end());
        EXPECT_EQ(Rows, Case->Rows);
    }
}

// Every case sqlite3 answered has a tree, and names are not repeated.
TEST(KVRSetGroupSQLiteFixture, EveryExpectedCaseHasATree) {
    optest::ExpectOneTreePerCase(ReadExpected(), kCases);
}

}  // namespace
