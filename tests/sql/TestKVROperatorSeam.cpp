// The expression engine on real operators: conditions pushed down a tree of base-table, projection and TOP
// operators land where their columns are, field references bind through the operators' links (a table
// answering to its alias only), and a condition that refers to an outer operator's row reads that row.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "tests/sql/ExpressionTestSupport.h"
#include "tests/sql/OperatorTestSupport.h"

namespace {

using namespace exprtest;
using localtest::CodeOf;
using optest::BaseTable;
using optest::ResultRows;
using sqltest::TDiskDatabase;
using sqltest::TTestQuery;

class OperatorSeam : public ::testing::Test {
protected:
    void SetUp() override { sqltest::LoadTables(Db.Database(), "sql/opseam/t.sql"); }
    TDiskDatabase Db;
    TTestQuery Q{Db.Database()};
};

std::string WhereOf(const TKVRAO& AO) { return AO.Where ? AO.Where->DumpTree() : std::string(); }

// A TOP over a projection computing x = a + 1 over t (aliased when Alias is given): each conjunct of the
// condition sinks to the lowest operator that has all its columns; what none has stays behind. The tree
// then runs with the conditions where they landed.
TEST_F(OperatorSeam, PushDownThroughRealOperators) {
    struct TCase {
        const char* Alias;
        const char* Condition;
        const char* Base;       // the condition the base table took
        const char* Projection; // the projection's
        const char* Remaining;  // what no operator could take
        std::vector<std::string> Rows;  // x, c of the result (TOP 10)
    };
    const TCase Cases[] = {
        {"", "a > 3", "(> a 3)", "", "", {"5 | 'q'", "6 | 'q'", "8 | 'r'", "9 | NULL"}},
        {"", "x < 4", "", "(< x 4)", "", {"2 | 'p'", "3 | 'p'"}},
        {"", "a > 1 AND x < 5 AND c = 'p'", "(AND (> a 1) (= c 'p' nullslow))", "(< x 5)", "", {"3 | 'p'", "4 | 'p'"}},
        {"", "t.a = 2", "(= t.a 2)", "", "", {"3 | 'p'"}},
        {"", "z.a = 2", "", "", "(= z.a 2)", {}},
        // An aliased table answers to its alias only: its name qualifies nothing.
        {"z", "z.a = 2", "(= z.a 2)", "", "", {"3 | 'p'"}},
        {"z", "t.a = 2", "", "", "(= t.a 2)", {}},
        {"", "a = 1 OR x = 9", "", "(OR (= a 1) (= x 9))", "", {"2 | 'p'", "9 | NULL"}},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Condition);
        optest::TParsed P(Q, std::string("select a + 1 as x, c from t where ") + K.Condition);
        auto Base = BaseTable(Q, "t", K.Alias);
        TKVRAOTable* BaseOp = Base.get();
        auto Proj = std::make_unique<TKVRAOTableExpr>(std::move(Base));
        TKVRAOTableExpr* ProjOp = Proj.get();
        Proj->BindSelectList(P.SelectList(), false);
        auto Top = std::make_unique<TKVRAOSQLTopRowCount>(std::move(Proj));
        std::unique_ptr<TKVRExpression> Where = P.TakeWhere();
        Where->PushDownConditions(Top.get(), nullptr, false, true, nullptr);
        EXPECT_EQ(WhereOf(*BaseOp), K.Base);
        EXPECT_EQ(WhereOf(*ProjOp), K.Projection);
        EXPECT_EQ(WhereOf(*Top), "");
        EXPECT_EQ(Where->DumpTree(), K.Remaining);
        if (!std::string(K.Remaining).empty()) continue;
        Top->SetTopRowCount(1, 10);
        Top->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultRows(*Top), K.Rows);
    }
}

// Field references bind to the links of the operator they are resolved in, and read its current row; a
// link of the projection reads through to the base table's current record.
TEST_F(OperatorSeam, FieldsBoundToOperatorsReadTheirRows) {
    optest::TParsed P(Q, "select a + 1 as x, b from t");
    auto Proj = std::make_unique<TKVRAOTableExpr>(BaseTable(Q, "t"));
    Proj->BindSelectList(P.SelectList(), false);
    TParsed E("x * 10 + b", TParsed::Value);
    E.E.BindToAO(Proj.get(), nullptr, nullptr);
    EXPECT_EQ(E.E.GetDataType(), dtDouble);
    TKVRAO& Base = *Proj->Left;
    Base.First();
    EXPECT_EQ(Show(E.E.GetValue(true)), "FLOAT 30");  // (1 + 1) * 10 + 10
    Base.Next();
    Base.Next();
    EXPECT_EQ(Show(E.E.GetValue(true)), "FLOAT 70");  // 4 * 10 + 30
    for (int I = 0; I < 3; ++I) Base.Next();
    EXPECT_EQ(Show(E.E.GetValue(true)), "NULL");       // a is NULL in row 6
    // Once materialised, the projection's links read its result table.
    Proj->Open(true, nullptr, nullptr);
    Proj->First();
    E.E.BindToAO(Proj.get(), nullptr, nullptr);
    EXPECT_EQ(Show(E.E.GetValue(true)), "FLOAT 30");

    TParsed Unknown("q = 1", TParsed::Condition);
    EXPECT_EQ(CodeOf([&] { Unknown.E.BindToAO(Proj.get(), nullptr, nullptr); }), errExprAOFieldNotFound);
}

// Aggregates resolve only in a grouping operator; plain columns in any operator that has them.
TEST_F(OperatorSeam, CanBeResolvedInRealOperators) {
    auto Base = BaseTable(Q, "t", "z");
    const struct {
        const char* Text;
        bool Resolves;
    } Cases[] = {{"a > 1", true}, {"z.a > 1", true}, {"t.a > 1", false}, {"SUM(a) > 1", false}, {"q > 1", false},
                 {"1 = 1", true}};
    for (const auto& K : Cases) {
        TParsed P(K.Text, TParsed::Condition);
        EXPECT_EQ(P.E.Root->CanBeResolvedIn(Base.get(), nullptr, false, nullptr), K.Resolves) << K.Text;
    }
}

// The inner query of "select ... from t where ... (select ... from t as x where x.c = t.c)": the inner base
// table answers to x, so t.c is the outer row's column. The inner table, filtered by the condition bound
// with the outer operator, shows the rows of the outer row's group; were t.c taken for the inner table's
// own column, the condition would compare each row with itself and show every row with a c.
TEST_F(OperatorSeam, CorrelatedConditionReadsTheOuterRow) {
    auto Outer = BaseTable(Q, "t");
    Outer->ResultTable->First();
    optest::TParsed P(Q, "select x.id from t as x where x.c = t.c");
    auto Inner = BaseTable(Q, "t", "x");
    Inner->BindSelectList(P.SelectList(), false);
    // As a sub-query's WHERE is placed: pushed down with the outer operator, which settles t.c as the
    // outer row's column.
    std::unique_ptr<TKVRExpression> Where = P.TakeWhere();
    Where->PushDownConditions(Inner.get(), Outer.get(), false, true, nullptr);
    EXPECT_EQ(Where->DumpTree(), "");
    EXPECT_EQ(WhereOf(*Inner), "(= x.c t.c)");
    Inner->Open(true, Outer.get(), nullptr);
    const std::vector<std::string> Expected[] = {{"1", "2", "3"}, {"1", "2", "3"}, {"1", "2", "3"}, {"4", "5"},
                                                 {"4", "5"},      {"6", "7"},      {"6", "7"},      {}};
    for (const std::vector<std::string>& Rows : Expected) {
        SCOPED_TRACE(Outer->ResultTable->RecNo());
        Inner->ResultTable->Refresh();
        EXPECT_EQ(ResultRows(*Inner), Rows);
        Outer->ResultTable->Next();
    }
}

}  // namespace
