// Edges of the operators found in review: links that outlive the inputs they read, a sort handed from a
// base table to the projection above it, a text computed from a memo only in a condition, qualifiers after
// "t.*", and the TOP window with a sort taken over at open.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "tests/sql/OperatorTestSupport.h"

namespace {

using localtest::CodeOf;
using optest::BaseTable;
using optest::ResultColumns;
using optest::ResultRows;
using sqltest::TDiskDatabase;
using sqltest::TTestQuery;

// t (id, a, b, m): b orders the rows 2, 3, 1, 5, 4 (a 4, 3, 5, 1, 2); n (id, x) holds two NULLs and two 1s.
class OperatorEdges : public ::testing::Test {
protected:
    void SetUp() override { sqltest::LoadTables(Db.Database(), "sql/opedges/t.sql"); }
    TDiskDatabase Db;
    TTestQuery Q{Db.Database()};
};

// A hidden link of a materialised operator read nothing the result table holds and its input is gone: it
// no longer reads anything, and asking for its value is an error, not a read of freed memory.
TEST_F(OperatorEdges, HiddenLinksLoseTheirSourceWithTheInputs) {
    optest::TParsed P(Q, "select a from t");
    auto Proj = std::make_unique<TKVRAOTableExpr>(BaseTable(Q, "t"));
    Proj->BindSelectList(P.SelectList(), false);
    Proj->Open(true, nullptr, nullptr);
    ASSERT_EQ(Proj->FieldLinkCount(), 4);
    for (const TKVRFieldLink& L : Proj->FieldLinks) {
        SCOPED_TRACE(L.Name);
        if (L.Hidden) {
            EXPECT_EQ(L.SourceAO, nullptr);
            EXPECT_EQ(L.SourceDataSet, nullptr);
        } else {
            EXPECT_EQ(L.SourceDataSet, Proj->ResultTable.get());
        }
    }
    Proj->MakeUniqueFieldNames();
    TKVRVariant V;
    Proj->First();
    EXPECT_EQ(CodeOf([&] { Proj->GetFieldValue(V, 2, true); }), errAOLinkWithoutSource);
    Proj->GetFieldValue(V, 1, false);
    EXPECT_EQ(V.GetAsInteger(), 5);
}

// A sort on a column of the base table that no index serves is taken over by the projection above, which
// carries the column into its result table without showing it; it also works when the projection already
// had a hidden link for that column, and when the projection shows everything it has.
TEST_F(OperatorEdges, ProjectionTakesOverTheBaseTablesSort) {
    {
        SCOPED_TRACE("projection made before the sort column was named");
        optest::TParsed P(Q, "select a from t");
        auto B = BaseTable(Q, "t");
        TKVRAOTable* Base = B.get();
        auto Proj = std::make_unique<TKVRAOTableExpr>(std::move(B));
        Proj->BindSelectList(P.SelectList(), false);
        Base->FindField("b", "", true, nullptr, false, false);
        Base->SetOrderBy("b", "", "");
        Proj->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultColumns(*Proj), (std::vector<std::string>{"a"}));
        EXPECT_EQ(ResultRows(*Proj), (std::vector<std::string>{"4", "3", "5", "1", "2"}));
    }
    {
        SCOPED_TRACE("projection without a select list of its own");
        optest::TParsed P(Q, "select a from t");
        auto B = BaseTable(Q, "t");
        B->BindSelectList(P.SelectList(), false);
        B->FindField("b", "", true, nullptr, false, false);
        B->SetOrderBy("b", "b", "");
        auto Proj = std::make_unique<TKVRAOTableExpr>(std::move(B));
        Proj->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultColumns(*Proj), (std::vector<std::string>{"a"}));
        EXPECT_EQ(ResultRows(*Proj), (std::vector<std::string>{"2", "1", "5", "3", "4"}));
    }
    {
        SCOPED_TRACE("TOP 2, 2 over it: the base table is read in the sort's order");
        optest::TParsed P(Q, "select a from t");
        auto B = BaseTable(Q, "t");
        B->FindField("b", "", true, nullptr, false, false);
        B->SetOrderBy("b", "", "");
        auto Proj = std::make_unique<TKVRAOTableExpr>(std::move(B));
        Proj->BindSelectList(P.SelectList(), false);
        auto Top = std::make_unique<TKVRAOSQLTopRowCount>(std::move(Proj));
        Top->SetTopRowCount(2, 2);
        Top->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultColumns(*Top), (std::vector<std::string>{"a"}));
        EXPECT_EQ(ResultRows(*Top), (std::vector<std::string>{"3", "5"}));
    }
}

// Only a memo whose text reaches the value makes a computed column a memo: one read in a condition leaves
// a short text, which can be sorted and made DISTINCT.
TEST_F(OperatorEdges, MemoReadOnlyInAConditionLeavesAText) {
    const struct {
        const char* Text;
        bool Distinct;
        TKVRDataType Type;
        std::vector<std::string> Rows;
    } Cases[] = {
        {"select case when m is null then 'n' else 'y' end as k from t", false, dtString,
         {"'n'", "'n'", "'y'", "'y'", "'y'"}},
        {"select case when m is null then 'n' else 'y' end as k from t", true, dtString, {"'n'", "'y'"}},
        {"select case when m = 'x' then 1 else 0 end as k from t", false, dtInteger, {"0", "0", "0", "1", "1"}},
        {"select case when a > 3 then m else 'z' end as k from t", false, dtMemo, {"'x'", "'z'", "'z'", "'z'", "NULL"}},
    };
    for (const auto& K : Cases) {
        SCOPED_TRACE(K.Text);
        optest::TParsed P(Q, K.Text);
        auto Proj = std::make_unique<TKVRAOTableExpr>(BaseTable(Q, "t"));
        Proj->BindSelectList(P.SelectList(), K.Distinct);
        EXPECT_EQ(Proj->FieldLinks.back().DataType, K.Type);
        if (K.Type != dtMemo) Proj->SetOrderBy("k", "", "");
        Proj->Open(true, nullptr, nullptr);
        std::vector<std::string> Rows = ResultRows(*Proj);
        if (K.Type == dtMemo) std::sort(Rows.begin(), Rows.end());
        EXPECT_EQ(Rows, K.Rows);
    }
}

// Every qualifier of a base table's select list is checked, also those after "t.*".
TEST_F(OperatorEdges, QualifiersAfterAllFieldsAreChecked) {
    optest::TParsed P(Q, "select a, t.*, u.b from t");
    auto B = BaseTable(Q, "t");
    EXPECT_EQ(CodeOf([&] { B->BindSelectList(P.SelectList(), false); }), errSelectTableReference);
    optest::TParsed All(Q, "select t.* from t");
    auto Star = BaseTable(Q, "t");
    Star->BindSelectList(All.SelectList(), false);
    auto Top = std::make_unique<TKVRAOSQLTopRowCount>(std::move(Star));
    Top->SetTopRowCount(1, 1);
    Top->Open(true, nullptr, nullptr);
    // "t.*" binds every field, so an operator above sees them all.
    EXPECT_EQ(ResultColumns(*Top), (std::vector<std::string>{"id", "a", "b", "m"}));
    EXPECT_EQ(ResultRows(*Top), (std::vector<std::string>{"1 | 5 | 30 | 'x'"}));
}

// DISTINCT keeps one row per value, NULLs folded into one, whether or not equal values are adjacent.
TEST_F(OperatorEdges, DistinctFoldsNullsAndDistantDuplicates) {
    optest::TParsed P(Q, "select x from n");
    auto Proj = std::make_unique<TKVRAOTableExpr>(BaseTable(Q, "n"));
    Proj->BindSelectList(P.SelectList(), true);
    Proj->Open(true, nullptr, nullptr);
    EXPECT_EQ(ResultRows(*Proj), (std::vector<std::string>{"NULL", "1"}));
}

// A memo column cannot be a key: DISTINCT or a sort over one is refused when the result table is made, and
// the operator leaves no work table behind (the leftover listener checks).
TEST_F(OperatorEdges, MemoColumnsCannotBeDistinctOrSorted) {
    for (bool Distinct : {true, false}) {
        SCOPED_TRACE(Distinct ? "distinct" : "order by");
        optest::TParsed P(Q, "select m from t");
        auto Proj = std::make_unique<TKVRAOTableExpr>(BaseTable(Q, "t"));
        Proj->BindSelectList(P.SelectList(), Distinct);
        if (!Distinct) Proj->SetOrderBy("m", "", "");
        EXPECT_EQ(CodeOf([&] { Proj->Open(true, nullptr, nullptr); }), errIndexBlobField);
    }
}

// A root filled straight into its INTO table (IMMEDIATE) leaves that table with the rows; a failure while
// filling leaves no table of that name, not a half-filled one. Without IMMEDIATE the root fills a work
// table, which the statement copies.
TEST_F(OperatorEdges, ImmediateIntoTableIsFilledWholeOrNotAtAll) {
    const std::string DbName = Db.Database().DatabaseName();
    const auto Exists = [&](const std::string& Name) { return sqltest::TableComponent(Db.Database(), Name)->Exists(); };
    {
        optest::TParsed P(Q, "select id, a * 2 as d from t");
        auto Proj = std::make_unique<TKVRAOTableExpr>(BaseTable(Q, "t"));
        Proj->BindSelectList(P.SelectList(), false);
        Proj->SetIntoTable(false, true, "dest", DbName);
        Proj->Open(true, nullptr, nullptr);
        EXPECT_FALSE(Proj->ResultTable->Temporary());
        EXPECT_EQ(Proj->ResultTable->TableName(), "dest");
    }
    EXPECT_EQ(sqltest::DumpTable(Db.Database(), "dest"),
              (std::vector<std::string>{"1 | 10", "2 | 8", "3 | 6", "4 | 4", "5 | 2"}));
    {
        optest::TParsed P(Q, "select id, 10 / (a - 3) as d from t");
        auto Proj = std::make_unique<TKVRAOTableExpr>(BaseTable(Q, "t"));
        Proj->BindSelectList(P.SelectList(), false);
        Proj->SetIntoTable(false, true, "broken", DbName);
        EXPECT_NE(CodeOf([&] { Proj->Open(true, nullptr, nullptr); }), 0);
    }
    EXPECT_FALSE(Exists("broken"));
    {
        optest::TParsed P(Q, "select id from t");
        auto Proj = std::make_unique<TKVRAOTableExpr>(BaseTable(Q, "t"));
        Proj->BindSelectList(P.SelectList(), false);
        Proj->SetIntoTable(false, false, "later", DbName);
        Proj->Open(true, nullptr, nullptr);
        EXPECT_TRUE(Proj->ResultTable->Temporary());
        EXPECT_TRUE(Proj->IntoTableName.empty());
    }
    EXPECT_FALSE(Exists("later"));
}

// A base table that cannot be opened raises 10303 with the table's name, its in-memory flag and the
// component's own message.
TEST_F(OperatorEdges, ABaseTableThatCannotBeOpenedRaises10303) {
    for (const bool InMemory : {false, true}) {
        SCOPED_TRACE(InMemory ? "memory" : "disk");
        TKVRStatementTable T = TKVRSQLCommand::OpenTable(&Q, std::string(), "nosuch", std::string(), InMemory);
        const std::string Inner = [&] {
            host::TComponentPtr<TKVRTable> Probe = sqltest::TableComponent(T.Table->DatabaseName(), "nosuch",
                                                                           T.Table->SessionName());
            try {
                Probe->Open();
            } catch (const std::exception& E) {
                return std::string(E.what());
            }
            return std::string("opened");
        }();
        const localtest::TRaised R =
            localtest::RaisedBy([&] { TKVRAOTable Op("nosuch", "", nullptr, std::move(T.Table)); });
        EXPECT_EQ(R.Code, errAOOpenTable);
        EXPECT_EQ(R.Text, "Error on opening table \"nosuch\" (InMemory = " + std::string(InMemory ? "1" : "0") +
                              ") in SQL query: " + Inner + " - Native error: 10303");
    }
}

}  // namespace
