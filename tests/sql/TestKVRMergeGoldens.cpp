// Golden cases of the set-operation and grouping operators where the engine keeps its own semantics, or
// where no other engine gives the answer to compare with: INTERSECT ALL and EXCEPT ALL, the type and size of
// a union column, BLOB and memo columns in set operations, key and column pairs of differently ordering
// types, positional pairing of inputs of different degree, the COUNT(*) shortcut of a grouping without
// GROUP BY, and DISTINCT over the rows of a grouping. Each fixture is small and written inline; the expected
// rows are worked out by hand from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRMergeOperators.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "tests/sql/OperatorTestSupport.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

const char* const kTables = R"(
CREATE TABLE ia (x INTEGER);
INSERT INTO ia VALUES (1), (1), (2), (2), (3), (NULL), (NULL);
CREATE TABLE ib (x INTEGER);
INSERT INTO ib VALUES (2), (3), (3), (NULL), (4);
CREATE TABLE ibs (x VARCHAR(4));
INSERT INTO ibs VALUES ('2'), ('3'), ('3'), (NULL), ('4');
CREATE TABLE ni (n INTEGER, s VARCHAR(2));
INSERT INTO ni VALUES (1, 'ab'), (2, 'cd');
CREATE TABLE nf (n FLOAT, s VARCHAR(12));
INSERT INTO nf VALUES (1.5, 'abcdefghijkl'), (2.0, 'x');
CREATE TABLE ma (id INTEGER, m MEMO);
INSERT INTO ma VALUES (1, 'a memo longer than any text column here'), (2, NULL);
CREATE TABLE mb (id INTEGER, m MEMO);
INSERT INTO mb VALUES (3, 'second');
CREATE TABLE bl (id INTEGER, b BLOB, l BOOLEAN, d DATE);
INSERT INTO bl VALUES (1, 'bytes', 1, '2020-01-02'), (2, NULL, 0, NULL);
CREATE TABLE ka (k INTEGER, v VARCHAR(4));
INSERT INTO ka VALUES (1, 'a1'), (2, 'a2'), (10, 'a10'), (5, 'a5'), (NULL, 'an');
CREATE TABLE kb (k VARCHAR(4), w VARCHAR(4));
INSERT INTO kb VALUES ('1', 'b1'), ('10', 'b10'), ('2', 'b2'), ('7', 'b7'), (NULL, 'bn');
CREATE TABLE c3 (a INTEGER, b INTEGER, c INTEGER);
INSERT INTO c3 VALUES (1, 2, 3), (4, 5, 6);
CREATE TABLE c2 (b INTEGER, a INTEGER);
INSERT INTO c2 VALUES (2, 1), (7, 7);
CREATE TABLE ra (id INTEGER, k INTEGER, v VARCHAR(4));
INSERT INTO ra VALUES (1, 1, 'v1'), (2, 2, 'v2'), (3, 2, 'v3'), (4, NULL, 'v4'), (5, 4, 'v5'), (6, NULL, 'v6');
CREATE TABLE rb (id INTEGER, k INTEGER, w VARCHAR(4));
INSERT INTO rb VALUES (1, 2, 'w1'), (2, 2, 'w2'), (3, 3, 'w3'), (4, NULL, 'w4');
CREATE TABLE ds (s VARCHAR(12));
INSERT INTO ds VALUES ('abc'), ('zzz');
CREATE TABLE t (a INTEGER, b INTEGER);
INSERT INTO t VALUES (1, 1), (2, 1), (-5, 2), (3, 2), (4, 3), (NULL, NULL);
)";

TRows Sorted(TRows Rows) {
    std::sort(Rows.begin(), Rows.end());
    return Rows;
}

class KVRMergeGoldens : public ::testing::Test {
protected:
    void SetUp() override {
        for (const TSQLTable& Def : TSQLFileReader(kTables).ReadTables())
            LoadTable(Db.Database().DatabaseName(), Db.Database().SessionName(), Def, &Db.Database());
    }

    optest::TParsed& Parse(const std::string& Text) {
        Parsed.push_back(std::make_unique<optest::TParsed>(Query, Text));
        return *Parsed.back();
    }

    // The base table Table showing Select's list live.
    std::unique_ptr<TKVRAO> Live(const std::string& Table, const std::string& Select) {
        std::unique_ptr<TKVRAOTable> B = optest::BaseTable(Query, Table);
        B->BindSelectList(Parse(Select).SelectList(), false);
        return B;
    }

    // A projection computing Select's list over the base table Table.
    std::unique_ptr<TKVRAO> Projection(const std::string& Table, const std::string& Select) {
        auto P = std::make_unique<TKVRAOTableExpr>(optest::BaseTable(Query, Table));
        P->BindSelectList(Parse(Select).SelectList(), false);
        return P;
    }

    static std::unique_ptr<TKVRAOUnion> Set(std::unique_ptr<TKVRAO> L, std::unique_ptr<TKVRAO> R, TKVRSetOperation Op,
                                            bool All, bool Corresponding = false) {
        return std::make_unique<TKVRAOUnion>(std::move(L), std::move(R), Op, nullptr, nullptr, Corresponding, !All,
                                             nullptr);
    }

    static TRows Open(TKVRAO& Root) {
        Root.Open(true, nullptr, nullptr);
        return optest::ResultRows(Root);
    }

    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
    std::vector<std::unique_ptr<optest::TParsed>> Parsed;
};

// INTERSECT ALL keeps every copy of a left row that has an equal right row, EXCEPT ALL every copy of a
// left row that has none; without ALL each row once. Over a pair of INTEGER columns the inputs are merged;
// over INTEGER against VARCHAR (types that sort differently) each left row is compared with the right
// rows one by one: both walks give the same rows. NULLs meet as equal.
TEST_F(KVRMergeGoldens, IntersectAllAndExceptAllKeepTheLeftCopies) {
    struct TCase {
        TKVRSetOperation Op;
        bool All;
        const char* Right;  // ib: INTEGER; ibs: the same values as VARCHAR
        TRows Rows;
    };
    const TCase Cases[] = {
        {sopIntersect, true, "ib", {"2", "2", "3", "NULL", "NULL"}},
        {sopExcept, true, "ib", {"1", "1"}},
        {sopIntersect, false, "ib", {"2", "3", "NULL"}},
        {sopExcept, false, "ib", {"1"}},
        {sopIntersect, true, "ibs", {"'2'", "'2'", "'3'", "NULL", "NULL"}},
        {sopExcept, true, "ibs", {"'1'", "'1'"}},
        {sopIntersect, false, "ibs", {"'2'", "'3'", "NULL"}},
        {sopExcept, false, "ibs", {"'1'"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Op == sopIntersect ? "intersect" : "except") + (C.All ? " all " : " ") + C.Right);
        auto U = Set(Live("ia", "select x from ia"), Projection(C.Right, "select x from t"), C.Op, C.All);
        EXPECT_EQ(Sorted(Open(*U)), C.Rows);
    }
}

// A union column holds both sides' values: the common type of INTEGER and FLOAT is FLOAT whichever side
// is left (1.5 is not cut to an integer), and a text column takes the larger size (the 12 letters stay).
TEST_F(KVRMergeGoldens, UnionColumnTakesTheCommonTypeAndTheLargerSize) {
    const TRows Expected = {"1 | 'ab'", "1.5 | 'abcdefghijkl'", "2 | 'cd'", "2 | 'x'"};
    for (bool IntegerLeft : {true, false}) {
        SCOPED_TRACE(IntegerLeft ? "INTEGER, VARCHAR(2) left" : "FLOAT, VARCHAR(12) left");
        std::unique_ptr<TKVRAO> I = Live("ni", "select n, s from ni");
        std::unique_ptr<TKVRAO> F = Live("nf", "select n, s from nf");
        auto U = IntegerLeft ? Set(std::move(I), std::move(F), sopUnion, true)
                             : Set(std::move(F), std::move(I), sopUnion, true);
        EXPECT_EQ(U->GetFieldDataType(0), dtDouble);
        EXPECT_EQ(U->GetFieldSize(1), 12);
        EXPECT_EQ(Sorted(Open(*U)), Expected);
        EXPECT_EQ(optest::ResultColumns(*U), (TRows{"n", "s"}));
    }
}

// UNION ALL compares nothing and keeps every column, memo and BLOB columns included, with their values.
TEST_F(KVRMergeGoldens, UnionAllKeepsMemoAndBlobColumns) {
    auto M = Set(Live("ma", "select id, m from ma"), Projection("mb", "select id, m from t"), sopUnion, true);
    EXPECT_EQ(Sorted(Open(*M)), (TRows{"1 | 'a memo longer than any text column here'", "2 | NULL", "3 | 'second'"}));
    EXPECT_EQ(optest::ResultColumns(*M), (TRows{"id", "m"}));
    auto B = Set(Live("bl", "select id, b from bl"), Live("bl", "select id, b from bl"), sopUnion, true);
    EXPECT_EQ(Sorted(Open(*B)), (TRows{"1 | 'bytes'", "1 | 'bytes'", "2 | NULL", "2 | NULL"}));
}

// Every other set operation sorts and compares its columns: a memo or BLOB column is refused by name
// (38900), with or without ALL. A pair without common type is refused even by UNION ALL (38901).
TEST_F(KVRMergeGoldens, SetOperationsRefuseColumnsTheyCannotCompareOrHold) {
    struct TCase {
        const char* Left;
        const char* Right;
        TKVRSetOperation Op;
        bool All;
        std::int32_t Code;
        const char* Named;  // in the message
    };
    const TCase Cases[] = {
        {"select id, m from ma", "select id, m from mb", sopUnion, false, errSetColumnNotComparable, "'m' (MEMO)"},
        {"select id, m from ma", "select id, m from mb", sopIntersect, false, errSetColumnNotComparable, "'m'"},
        {"select id, m from ma", "select id, m from mb", sopIntersect, true, errSetColumnNotComparable, "'m'"},
        {"select id, m from ma", "select id, m from mb", sopExcept, false, errSetColumnNotComparable, "'m'"},
        {"select id, m from ma", "select id, m from mb", sopExcept, true, errSetColumnNotComparable, "'m'"},
        {"select b, id from bl", "select b, id from bl", sopUnion, false, errSetColumnNotComparable, "'b' (BLOB)"},
        {"select b, id from bl", "select b, id from bl", sopIntersect, true, errSetColumnNotComparable, "'b'"},
        {"select b, id from bl", "select b, id from bl", sopExcept, false, errSetColumnNotComparable, "'b'"},
        {"select b from bl", "select a from t", sopUnion, true, errSetColumnTypes, "'b' (BLOB) and 'a' (INTEGER)"},
        {"select l from bl", "select d from bl", sopUnion, true, errSetColumnTypes, "'l' (LOGICAL) and 'd' (DATE)"},
        {"select l from bl", "select d from bl", sopExcept, false, errSetColumnTypes, "'l' (LOGICAL)"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Left) + " / " + C.Right + " op " + std::to_string(C.Op) + (C.All ? " all" : ""));
        const std::string RightTable = std::string(C.Right).substr(std::string(C.Right).rfind(' ') + 1);
        const std::string LeftTable = std::string(C.Left).substr(std::string(C.Left).rfind(' ') + 1);
        const localtest::TRaised R = localtest::RaisedBy([&] {
            auto U = Set(Live(LeftTable, C.Left), Live(RightTable, C.Right), C.Op, C.All);
            Open(*U);
        });
        EXPECT_EQ(R.Code, C.Code) << R.Text;
        EXPECT_NE(R.Text.find(C.Named), std::string::npos) << R.Text;
    }
}

// Keys of INTEGER against VARCHAR sort differently (10 before 2 as text): they are not merged on but
// compared per row pair in their common type, so 1, 2, 10 meet '1', '2', '10' in every kind of join; a
// NULL key meets nothing.
TEST_F(KVRMergeGoldens, JoinKeysOfDifferentlyOrderingTypesMissNoMatch) {
    const TRows Matches = {"1 | 'a1' | '1' | 'b1'", "10 | 'a10' | '10' | 'b10'", "2 | 'a2' | '2' | 'b2'"};
    const TRows LeftOnly = {"5 | 'a5' | NULL | NULL", "NULL | 'an' | NULL | NULL"};
    const TRows RightOnly = {"NULL | NULL | '7' | 'b7'", "NULL | NULL | NULL | 'bn'"};
    const auto With = [&](std::initializer_list<const TRows*> Parts) {
        TRows All;
        for (const TRows* P : Parts) All.insert(All.end(), P->begin(), P->end());
        return Sorted(All);
    };
    const std::pair<TKVRJoinKind, TRows> Cases[] = {
        {jkInner, Matches},
        {jkLeft, With({&Matches, &LeftOnly})},
        {jkRight, With({&Matches, &RightOnly})},
        {jkFull, With({&Matches, &LeftOnly, &RightOnly})},
    };
    for (const auto& [Kind, Rows] : Cases) {
        SCOPED_TRACE(static_cast<int>(Kind));
        TKVRFields L;
        L.AddField("ka", "k");
        TKVRFields R;
        R.AddField("kb", "k");
        auto J = std::make_unique<TKVRAOJoin>(optest::BaseTable(Query, "ka"), optest::BaseTable(Query, "kb"), Kind,
                                              false, &L, &R, nullptr);
        J->BindSelectList(Parse("select ka.k, ka.v, kb.k, kb.w from ka, kb").SelectList(), false);
        EXPECT_EQ(Sorted(Open(*J)), Rows);
    }
}

// The same for a set operation's column pair: INTEGER against VARCHAR is compared row by row (the column
// is VARCHAR, their common type), and no equal pair is missed.
TEST_F(KVRMergeGoldens, SetColumnsOfDifferentlyOrderingTypesMissNoEqualRow) {
    struct TCase {
        bool IntegerLeft;
        TKVRSetOperation Op;
        bool All;
        TRows Rows;
    };
    const TCase Cases[] = {
        {true, sopIntersect, false, {"'1'", "'10'", "'2'", "NULL"}},
        {true, sopExcept, false, {"'5'"}},
        {false, sopExcept, false, {"'7'"}},
        {true, sopUnion, false, {"'1'", "'10'", "'2'", "'5'", "'7'", "NULL"}},
        {false, sopUnion, false, {"'1'", "'10'", "'2'", "'5'", "'7'", "NULL"}},
        {true, sopUnion, true, {"'1'", "'1'", "'10'", "'10'", "'2'", "'2'", "'5'", "'7'", "NULL", "NULL"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::to_string(C.Op) + (C.All ? " all" : "") + (C.IntegerLeft ? " ka left" : " kb left"));
        std::unique_ptr<TKVRAO> A = Live("ka", "select k from ka");
        std::unique_ptr<TKVRAO> B = Projection("kb", "select k from kb");
        auto U =
            C.IntegerLeft ? Set(std::move(A), std::move(B), C.Op, C.All) : Set(std::move(B), std::move(A), C.Op, C.All);
        EXPECT_EQ(Sorted(Open(*U)), C.Rows);
    }
}

// Inputs of different degree cannot be paired by position (10338), with or without ALL; CORRESPONDING
// pairs the columns they share by name, in the left input's order: c2's (b, a) is read as (a, b).
TEST_F(KVRMergeGoldens, DifferentDegreePairsOnlyByName) {
    for (bool All : {false, true}) {
        SCOPED_TRACE(All ? "UNION ALL" : "UNION");
        EXPECT_EQ(localtest::RaisedBy([&] {
                      Set(Live("c3", "select a, b, c from c3"), Live("c2", "select b, a from c2"), sopUnion, All);
                  }).Code,
                  errUnionListLengths);
        auto U = Set(Live("c3", "select a, b, c from c3"), Live("c2", "select b, a from c2"), sopUnion, All, true);
        const TRows Rows = All ? TRows{"1 | 2", "1 | 2", "4 | 5", "7 | 7"} : TRows{"1 | 2", "4 | 5", "7 | 7"};
        EXPECT_EQ(Sorted(Open(*U)), Rows);
        EXPECT_EQ(optest::ResultColumns(*U), (TRows{"a", "b"}));
    }
}

// What a counting base table saw; kept outside it, since an operator frees its inputs once materialised.
struct TReads {
    std::int64_t Rows = 0;    // First and Next: the table positioned on a row
    std::int64_t Counts = 0;  // RecordCount asked
};

// A base table that counts how often it is read. It stays its own row source (not materialised), so
// whatever reads it goes through these.
class TCountingTable : public TKVRAOTable {
public:
    TCountingTable(std::string Name, host::TComponentPtr<TKVRTable> Table, TReads& Reads)
        : TKVRAOTable(std::move(Name), std::string(), nullptr, std::move(Table)), FReads(Reads) {
        Materialized = false;
    }
    void InternalFirst() override {
        ++FReads.Rows;
        ResultTable->First();
    }
    void InternalNext() override {
        ++FReads.Rows;
        ResultTable->Next();
    }
    bool InternalEof() override { return ResultTable->Eof(); }
    std::int64_t InternalRecordCount() override {
        ++FReads.Counts;
        return ResultTable->RecordCount();
    }

private:
    TReads& FReads;
};

// Without GROUP BY, when every aggregate is COUNT(*), the answer is the input's record count, read
// without visiting a row; over a filtered base table that is the filtered count. An aggregate in HAVING
// is computed from the rows, so there the rows are read: sum(a) is 5 (10 for a > 0), which "> 0" keeps and
// "> 5" drops.
TEST_F(KVRMergeGoldens, CountStarShortcutReadsNoRowUnlessHavingAggregates) {
    struct TCase {
        const char* Select;
        TRows Rows;
        bool ReadsRows;
    };
    const TCase Cases[] = {
        {"select count(*), count(*) from t", {"6 | 6"}, false},
        {"select count(*) from t where a > 0", {"4"}, false},
        {"select count(*) as n, count(*) from t where b is null", {"1 | 1"}, false},
        {"select count(*) from t having sum(a) > 0", {"6"}, true},
        {"select count(*) from t where a > 0 having sum(a) > 9", {"4"}, true},
        {"select count(*) from t having sum(a) > 5", {}, true},
        {"select count(*), sum(a) from t", {"6 | 5"}, true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Select);
        optest::TParsed& P = Parse(C.Select);
        TKVRStatementTable T = TKVRSQLCommand::OpenTable(&Query, std::string(), "t", std::string(), false);
        TReads Reads;
        auto In = std::make_unique<TCountingTable>("t", std::move(T.Table), Reads);
        In->AddCondition(P.TakeWhere());
        auto G = std::make_unique<TKVRAOGroupBy>(std::move(In), nullptr, P.SelectList());
        G->BindSelectList(P.SelectList(), false);
        G->AddCondition(P.TakeHaving());
        EXPECT_EQ(Open(*G), C.Rows);
        if (C.ReadsRows) {
            EXPECT_GT(Reads.Rows, 0);
        } else {
            EXPECT_EQ(Reads.Rows, 0);
            EXPECT_GT(Reads.Counts, 0);
        }
    }
}

// DISTINCT on a grouping operator applies to its group rows. The groups of b (NULL, 1, 2, 3) count 1, 2, 2,
// 1: the repeated 1 is not next to its twin, so it is the result's DISTINCT, not the order, that drops it.
TEST_F(KVRMergeGoldens, DistinctAppliesToTheGroupRows) {
    for (bool Distinct : {false, true}) {
        SCOPED_TRACE(Distinct ? "distinct" : "all groups");
        optest::TParsed& P = Parse("select count(*) from t group by b");
        auto G = std::make_unique<TKVRAOGroupBy>(optest::BaseTable(Query, "t"), &P.Block().GroupBy, P.SelectList());
        G->BindSelectList(P.SelectList(), Distinct);
        EXPECT_EQ(Sorted(Open(*G)), Distinct ? (TRows{"1", "2"}) : (TRows{"1", "1", "2", "2"}));
    }
}

// A shown column whose alias is another column's name is sorted on the column it shows: "k as id" sorts
// on k, not on the table's id, so the merge meets equal rows side by side.
TEST_F(KVRMergeGoldens, SetInputsSortOnTheColumnTheyShow) {
    struct TCase {
        TKVRSetOperation Op;
        TRows Rows;
    };
    const TCase Cases[] = {
        {sopIntersect, {"2", "2", "NULL", "NULL"}},
        {sopExcept, {"1", "4"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Op == sopIntersect ? "INTERSECT ALL" : "EXCEPT ALL");
        auto U = Set(Live("ra", "select k as id from ra"), Live("rb", "select k as id from rb"), C.Op, true);
        EXPECT_EQ(Sorted(Open(*U)), C.Rows);
        auto P = Set(Projection("ra", "select k as id from ra"), Projection("rb", "select k as id from rb"), C.Op,
                     true);
        EXPECT_EQ(Sorted(Open(*P)), C.Rows);
    }
}

// A derived table's columns are those its select list shows: NATURAL pairs ra with the projection of rb
// showing (k, w) on k alone, not also on the id the projection carries unseen.
TEST_F(KVRMergeGoldens, NaturalJoinPairsOnlyShownColumnsOfADerivedTable) {
    auto J = std::make_unique<TKVRAOJoin>(optest::BaseTable(Query, "ra"), Projection("rb", "select k, w from rb"),
                                          jkInner, true, nullptr, nullptr, nullptr);
    EXPECT_EQ(J->LeftKeys.size(), 1u);
    J->BindSelectList(Parse("select ra.id, w from ra, rb").SelectList(), false);
    EXPECT_EQ(Sorted(Open(*J)), (TRows{"2 | 'w1'", "2 | 'w2'", "3 | 'w1'", "3 | 'w2'"}));
}

// A union bound to a select list below another operator copies the fields its inputs show, the ones it
// compares: the texts, not the ids in front of them in the tables.
TEST_F(KVRMergeGoldens, BoundUnionBelowAProjectionCopiesTheShownFields) {
    auto U = Set(Live("ra", "select v from ra"), Live("rb", "select w from rb"), sopUnion, true);
    TKVRFields All;
    U->BindSelectList(All, false);
    auto P = std::make_unique<TKVRAOTableExpr>(std::move(U));
    EXPECT_EQ(Sorted(Open(*P)), (TRows{"'v1'", "'v2'", "'v3'", "'v4'", "'v5'", "'v6'", "'w1'", "'w2'", "'w3'",
                                       "'w4'"}));
}

// The GROUP BY check of a computed column looks at the columns its fields resolved to: rb.k + 1 is grouped
// by rb.k (a join column renamed k_1); ra.k + 1 is not, although ra.k has the name written in GROUP BY.
TEST_F(KVRMergeGoldens, GroupedExpressionChecksTheColumnItReads) {
    const auto Grouped = [&](const std::string& Select) {
        TKVRFields L, R;
        L.AddField("ra", "k");
        R.AddField("rb", "k");
        auto J = std::make_unique<TKVRAOJoin>(optest::BaseTable(Query, "ra"), optest::BaseTable(Query, "rb"),
                                              jkInner, false, &L, &R, nullptr);
        optest::TParsed& P = Parse(Select);
        auto G = std::make_unique<TKVRAOGroupBy>(std::move(J), &P.Block().GroupBy, P.SelectList());
        G->BindSelectList(P.SelectList(), false);
        return Open(*G);
    };
    EXPECT_EQ(Grouped("select rb.k + 1, count(*) from ra, rb group by rb.k"), (TRows{"3 | 4"}));
    EXPECT_EQ(localtest::RaisedBy([&] { Grouped("select rb.k + 1, count(*) from ra, rb group by ra.k"); }).Code,
              errGroupByExpression);
}

// UNION without ALL of a text column and a date column: the result column is a text, and two rows are
// taken for equal by the stored texts; the values as read (a text beside a date) are never compared.
TEST_F(KVRMergeGoldens, UnionOfTextAndDateComparesTheStoredTexts) {
    auto U = Set(Live("ds", "select s from ds"), Live("bl", "select d from bl"), sopUnion, false);
    const TRows Rows = Sorted(Open(*U));
    ASSERT_EQ(Rows.size(), 4u);
    EXPECT_EQ(Rows[0], "'1/2/2020'");
    EXPECT_EQ(Rows[1], "'abc'");
    EXPECT_EQ(Rows[2], "'zzz'");
    EXPECT_EQ(Rows[3], "NULL");
}

// "*" and "t.*" on a grouping show one value per group only for group columns: any other column they
// would show raises 10342, as a named one does.
TEST_F(KVRMergeGoldens, AllFieldsOfAGroupingMustBeGroupColumns) {
    const auto Grouped = [&](const std::string& Select) {
        optest::TParsed& P = Parse(Select);
        auto G = std::make_unique<TKVRAOGroupBy>(optest::BaseTable(Query, "c2"), &P.Block().GroupBy, P.SelectList());
        G->BindSelectList(P.SelectList(), false);
        return Sorted(Open(*G));
    };
    EXPECT_EQ(Grouped("select * from c2 group by a, b"), (TRows{"2 | 1", "7 | 7"}));
    EXPECT_EQ(Grouped("select c2.*, count(*) from c2 group by b, a"), (TRows{"2 | 1 | 1", "7 | 7 | 1"}));
    for (const char* Select : {"select c2.*, count(*) from c2 group by a", "select c2.*, count(*) from c2 group by b",
                               "select * from c2 group by a", "select c2.*, count(*) from c2"}) {
        SCOPED_TRACE(Select);
        EXPECT_EQ(localtest::RaisedBy([&] { Grouped(Select); }).Code, errGroupFieldNotGrouped);
    }
}

}  // namespace
