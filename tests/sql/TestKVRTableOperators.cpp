// The base-table operator (the live leaf: its result is the base table component, filtered, projected,
// sorted by an index of the table, navigated by distinct keys, editable), how qualified names bind to
// aliased tables and derived tables, unique link names, computed memo columns, autoincrement columns in
// result tables, the errors of link numbers and hidden links, opening twice, and the sort lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRTypes.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/sql/KVRRelationalAlgebra.h"
#include "engine/sql/KVRSQLCommand.h"
#include "engine/sql/KVRTableOperators.h"
#include "host/HostDefs.h"
#include "tests/sql/OperatorTestSupport.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

using namespace sqltest;
using optest::ResultColumns;
using optest::ResultRows;
using optest::TParsed;
using Rows = std::vector<std::string>;
using Names = std::vector<std::string>;

namespace {

// Path of the SQL script that SetUp loads into each fixture test's disk database. The rows the
// tests expect come from it; for instance, t holds (id, a, b, c) = (1, 3, 'x', 10), (2, 1, 'y',
// 20), (3, 3, 'z', 30), (4, 2, 'w', 40) and (5, 1, NULL, 50).
constexpr const char* Fixture = "sql/opslive/tables.sql";

// The whole text an operator error carries.
std::string Native(const std::string& Text, std::int32_t Code) {
    // The tests compare this whole text exactly. For example, Native("Cannot find field zz",
    // 10305) gives "Cannot find field zz - Native error: 10305", so the separator must match what
    // the operators append character for character.
    return Text + " - Native error: " + std::to_string(Code);
}

// "Expr" followed by a GUID in registry form.
bool IsExprName(const std::string& Name) {
    // The pattern is built once, since it is static. It accepts only uppercase hexadecimal digits,
    // and regex_match needs the whole name to fit, so any prefix or suffix around "Expr{...}"
    // makes the check fail.
    static const std::regex Form("Expr\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
    return std::regex_match(Name, Form);
}

// The definition of result field Name (every field of a result table has one).
const TKVRAdvFieldDef* AdvField(TKVRTable& T, const std::string& Name) {
    // Walks the definitions in order and returns the first whose name matches by host::SameName.
    // It returns nullptr when none matches, which each caller turns into an ASSERT_TRUE failure.
    TKVRAdvFieldDefs& Defs = T.AdvFieldDefs();
    for (std::int32_t I = 0; I < Defs.Count(); ++I)
        if (host::SameName(Defs[I].Name, Name)) return &Defs[I];
    return nullptr;
}

// The index names of TableName that a fresh component of Database lists, the temporary ones (made by a
// session, never written to the file) apart.
struct TIndexList {
    // Sorted by IndexList, so it can be compared with a fixed list such as {"PK"}.
    Names Stored;
    // Left in the order the table lists them; the tests only compare it with an empty list or a
    // list of one name.
    Names Temporary;
};

TIndexList IndexList(TKVRDatabase& Database, const std::string& TableName) {
    // A new table component rather than an operator's table, so the list is what this database
    // reports to any of its components.
    host::TComponentPtr<TKVRTable> T = TableComponent(Database, TableName);
    // Update is called before the advanced definitions are read, so the listing reflects the
    // table's indexes at this moment.
    T->IndexDefs().Update();
    TIndexList Out;
    // Each index goes into exactly one of the two lists, chosen by its Temporary flag.
    for (std::int32_t I = 0; I < T->AdvIndexDefs().Count(); ++I) {
        const TKVRAdvIndexDef& D = T->AdvIndexDefs()[I];
        (D.Temporary ? Out.Temporary : Out.Stored).push_back(D.Name);
    }
    // Only the stored names are sorted; the temporary list keeps its listing order.
    std::sort(Out.Stored.begin(), Out.Stored.end());
    return Out;
}

// A select list and condition that name a column the operator does not answer to, and the error they
// raise: when the select list is bound, or (AtOpen) when the condition is bound as the operator opens.
struct TBindCase {
    // The statement text whose select list and WHERE are bound.
    const char* Text;
    std::int32_t Code;
    const char* Message;
    // False: the error comes from BindSelectList or AddCondition. True: binding must pass and Open
    // must raise.
    bool AtOpen;
};

// Binds the select list and attaches the WHERE in one guarded call. If the select list raises, the
// condition is never attached. The raised code and full text are then checked against the case.
void ExpectBindingRaises(const TBindCase& C, TKVRAO& Op, TParsed& P) {
    TRaised R = RaisedBy([&] {
        Op.BindSelectList(P.SelectList(), false);
        Op.AddCondition(P.TakeWhere());
    });
    if (C.AtOpen) {
        // Printing the text shows which error came too early when binding was expected to pass.
        EXPECT_EQ(R.Kind, "none") << R.Text;
        // The first argument true is what the fixture tests pass for a normal open; the condition
        // is only resolved here.
        R = RaisedBy([&] { Op.Open(true, nullptr, nullptr); });
    }
    EXPECT_EQ(R.Code, C.Code);
    EXPECT_EQ(R.Text, Native(C.Message, C.Code));
}

class KVRTableOperators : public ::testing::Test {
protected:
    // Each test gets a fresh TDiskDatabase, so edits made by one test (such as the row changed in
    // EditThroughTheLiveResult) never reach another.
    void SetUp() override { LoadTables(Db.Database(), Fixture); }

    // A projection over a base table, its select list bound (and the WHERE attached) from Text.
    std::unique_ptr<TKVRAOTableExpr> Projection(TParsed& P, const std::string& Table, const std::string& Alias = "") {
        // The alias is passed to the base table, so qualified names in P bind to it rather than to
        // the table's name.
        auto Proj = std::make_unique<TKVRAOTableExpr>(optest::BaseTable(Q, Table, Alias));
        // The select list is bound before the condition is attached. TakeWhere moves the WHERE out
        // of P, so a second call on the same P has nothing left to attach.
        Proj->BindSelectList(P.SelectList(), false);
        Proj->AddCondition(P.TakeWhere());
        return Proj;
    }

    // Declared before Q because Q is built from Db.Database(). Members are destroyed in reverse
    // order, so the query goes before the database it uses.
    TDiskDatabase Db;
    TTestQuery Q{Db.Database()};
};

// ---- the live leaf -----------------------------------------------------------------------------------------

TEST_F(KVRTableOperators, LiveLeafResultIsTheBaseTableComponentFilteredByItsCondition) {
    TParsed P(Q, "select id, a from t where a > 1");
    // An empty file name and no MEMORY flag give a table of the query's own database, with no work
    // database.
    TKVRStatementTable S = TKVRSQLCommand::OpenTable(&Q, std::string(), "t", std::string(), false);
    // A raw pointer is kept so the test can check that the operator keeps this same component
    // after taking ownership of it.
    TKVRTable* Table = S.Table.get();
    {
        // The operator takes ownership of the table component moved out of S.
        auto B = std::make_unique<TKVRAOTable>("t", "", nullptr, std::move(S.Table));
        EXPECT_EQ(B->ResultTable.get(), Table);
        EXPECT_TRUE(B->IsBaseTable);
        EXPECT_TRUE(B->Materialized);
        EXPECT_TRUE(Table->Active()) << "opened at creation";
        // Four links for t's four columns id, a, b and c. All stay hidden until a select list
        // shows some of them, and each reads the table component itself.
        ASSERT_EQ(B->FieldLinkCount(), 4);
        for (const TKVRFieldLink& L : B->FieldLinks) {
            EXPECT_TRUE(L.Hidden) << L.Name;
            EXPECT_EQ(L.SourceDataSet, Table) << L.Name;
        }
        // Bind, then condition, then open: the same order the planner-style helpers in this file
        // follow.
        B->BindSelectList(P.SelectList(), false);
        B->AddCondition(P.TakeWhere());
        B->Open(true, nullptr, nullptr);
        // A live leaf never swaps in a filled temporary table; its result remains the base
        // component.
        EXPECT_EQ(B->ResultTable.get(), Table) << "never materialised";
        EXPECT_FALSE(Table->Temporary());
        EXPECT_EQ(ResultColumns(*B), (Names{"id", "a"}));
        // a > 1 keeps ids 1 and 3 (a = 3) and id 4 (a = 2); ids 2 and 5 have a = 1.
        EXPECT_EQ(ResultRows(*B), (Rows{"1 | 3", "3 | 3", "4 | 2"}));
        // The operator's own navigation is the table's.
        std::vector<std::int64_t> Ids;
        TKVRVariant V;
        for (B->First(); !B->Eof(); B->Next()) {
            // Link 0 is id, which is visible after binding. The false argument refuses hidden
            // links, as the "hidden value" error case shows.
            B->GetFieldValue(V, 0, false);
            Ids.push_back(V.GetAsLargeInt());
        }
        EXPECT_EQ(Ids, (std::vector<std::int64_t>{1, 3, 4}));
    }
    // The operator was destroyed at the end of the block, yet a fresh component still reads all
    // five rows.
    EXPECT_EQ(DumpTable(Db.Database(), "t").size(), 5u) << "the base table outlives its operator";
}

TEST_F(KVRTableOperators, LiveSelectListShowsAliasesInSelectListOrder) {
    struct TCase {
        const char* Text;
        Names Columns;
        Rows Shown;
    };
    // Columns follow the select list's order, not the table's, and each shows its alias. "a x"
    // aliases without AS. The third case shows b before id, with row 5's NULL b.
    const std::vector<TCase> Cases = {
        {"select a as x, b from t where id < 3", {"x", "b"}, {"3 | 'x'", "1 | 'y'"}},
        {"select c, a x, b from t where id < 3", {"c", "x", "b"}, {"10 | 3 | 'x'", "20 | 1 | 'y'"}},
        {"select b, id from t where id > 3", {"b", "id"}, {"'w' | 4", "NULL | 5"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        TParsed P(Q, C.Text);
        // A new operator for each case, so no binding carries over from the previous case.
        auto B = optest::BaseTable(Q, "t");
        B->BindSelectList(P.SelectList(), false);
        B->AddCondition(P.TakeWhere());
        B->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultColumns(*B), C.Columns);
        EXPECT_EQ(ResultRows(*B), C.Shown);
    }
}

TEST_F(KVRTableOperators, EditThroughTheLiveResultReachesTheBaseTable) {
    // id = 2 leaves a single row: (a, b) = (1, 'y') before the edit.
    TParsed P(Q, "select a as x, b from t where id = 2");
    {
        auto B = optest::BaseTable(Q, "t");
        B->BindSelectList(P.SelectList(), false);
        B->AddCondition(P.TakeWhere());
        B->Open(true, nullptr, nullptr);
        TKVRTable& T = *B->ResultTable;
        T.First();
        ASSERT_FALSE(T.Eof());
        T.Edit();
        // The field is reached by its alias x, yet the value lands in the base table's column a,
        // as the dump below shows.
        T.FieldByName("x").SetAsInteger(77);
        T.FieldByName("b").SetAsString("q");
        T.Post();
        // The operator's result reflects the posted change at once, because it is the edited
        // component.
        EXPECT_EQ(ResultRows(*B), (Rows{"77 | 'q'"}));
        // Read back through another component while the operator still has the table open.
        EXPECT_EQ(DumpTable(Db.Database(), "t"),
                  (Rows{"1 | 3 | 'x' | 10", "2 | 77 | 'q' | 20", "3 | 3 | 'z' | 30", "4 | 2 | 'w' | 40",
                        "5 | 1 | NULL | 50"}));
    }
}

TEST_F(KVRTableOperators, AllFieldsItemShowsEveryFieldAndAForeignQualifierIsRefused) {
    {
        TParsed P(Q, "select t.* from t");
        auto B = optest::BaseTable(Q, "t");
        B->BindSelectList(P.SelectList(), false);
        // VisibleFields holds link indexes; t.* makes all four links visible in table order.
        EXPECT_EQ(B->VisibleFields, (std::vector<std::int32_t>{0, 1, 2, 3}));
        // A TOP over it has every column.
        auto Top = std::make_unique<TKVRAOSQLTopRowCount>(std::move(B));
        EXPECT_EQ(Top->FieldLinkCount(), 4);
        // The window starts at row 2 and takes 2 rows, so ids 2 and 3 are shown; row numbers start
        // at 1.
        Top->SetTopRowCount(2, 2);
        Top->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultColumns(*Top), (Names{"id", "a", "b", "c"}));
        EXPECT_EQ(ResultRows(*Top), (Rows{"2 | 1 | 'y' | 20", "3 | 3 | 'z' | 30"}));
    }
    {
        TParsed P(Q, "select t.* from t");
        auto B = optest::BaseTable(Q, "t");
        B->BindSelectList(P.SelectList(), false);
        B->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultColumns(*B), (Names{"id", "a", "b", "c"}));
        // Without a TOP the live result keeps all five rows of t.
        EXPECT_EQ(ResultRows(*B).size(), 5u);
    }
    struct TCase {
        const char* Text;
        const char* Alias;
        const char* Message;
    };
    // The message shows the table name and alias in upper case and the qualifier as "tname". The
    // text carries 30327 while the code is compared with errSelectTableReference, so both checks
    // hold only if that constant is 30327.
    const std::vector<TCase> Cases = {
        {"select u.a from t", "", "Invalid table name in reference. Table name = T, table alias = , tname = U"},
        {"select a, u.* from t", "", "Invalid table name in reference. Table name = T, table alias = , tname = U"},
        // An aliased table answers only to its alias.
        {"select t.a from t x", "x", "Invalid table name in reference. Table name = T, table alias = X, tname = T"},
        {"select t.* from t x", "x", "Invalid table name in reference. Table name = T, table alias = X, tname = T"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        TParsed P(Q, C.Text);
        auto B = optest::BaseTable(Q, "t", C.Alias);
        // A wrong qualifier is refused while the select list is bound, before any open.
        const TRaised R = RaisedBy([&] { B->BindSelectList(P.SelectList(), false); });
        EXPECT_EQ(R.Code, errSelectTableReference);
        EXPECT_EQ(R.Text, Native(C.Message, 30327));
    }
}

TEST_F(KVRTableOperators, LiveDistinctNavigatesDistinctValues) {
    struct TCase {
        const char* Text;
        const char* OrderBy;
        const char* Desc;
        Rows Shown;
    };
    // The second argument of SetOrderBy lists the descending fields. The values of a are 3, 1, 3,
    // 2, 1, so distinct navigation gives 1, 2, 3, or 3, 2, 1 with a descending. c > 15 drops id 1
    // but no value of a. a = 3 keeps the pairs (3, 'x') and (3, 'z').
    const std::vector<TCase> Cases = {
        {"select a from t", "", "", {"1", "2", "3"}},
        {"select a from t", "a", "a", {"3", "2", "1"}},
        {"select a from t where c > 15", "", "", {"1", "2", "3"}},
        {"select a, b from t where a = 3", "", "", {"3 | 'x'", "3 | 'z'"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Text) + " order by " + C.OrderBy);
        TParsed P(Q, C.Text);
        auto B = optest::BaseTable(Q, "t");
        // True asks for DISTINCT; on a live leaf this sets Distinct and keeps the base table as
        // the result.
        B->BindSelectList(P.SelectList(), true);
        B->AddCondition(P.TakeWhere());
        EXPECT_TRUE(B->Distinct);
        if (*C.OrderBy) B->SetOrderBy(C.OrderBy, C.Desc, "");
        TKVRTable* Table = B->ResultTable.get();
        B->Open(true, nullptr, nullptr);
        // Distinct navigation does not replace the result with a filled table.
        EXPECT_EQ(B->ResultTable.get(), Table);
        EXPECT_EQ(ResultRows(*B), C.Shown);
    }
}

// A live ORDER BY on a table that another connection has open sorts by an index of this session only: the
// other connection keeps reading its table, and the stored indexes stay as they were.
TEST(KVRTableOperatorsShared, LiveOrderByUsesASessionIndexBesideAnotherConnection) {
    TDiskDatabase Db;
    // The database is closed and reopened in multi-user mode before the tables are loaded, so a
    // second component can open the same file alongside it.
    Db.Database().Close();
    Db.Database().SetMultiUser(true);
    Db.Database().Open();
    LoadTables(Db.Database(), Fixture);
    // A second database component on sql.kvr under its own name stands for the other connection.
    host::TComponentPtr<TKVRDatabase> Other = host::CreateOwnerless<TKVRDatabase>(nullptr);
    Other->SetDatabaseName("SQLDB_OTHER");
    Other->SetDatabaseFileName(Db.File("sql.kvr"));
    Other->SetMultiUser(true);
    Other->Open();
    host::TComponentPtr<TKVRTable> OtherTable = TableComponent(*Other, "t");
    OtherTable->Open();
    // Snapshot of all five rows as the other connection sees them, used to check that the sort
    // does not disturb its reading.
    const Rows All = DumpDataSet(*OtherTable);
    ASSERT_EQ(All.size(), 5u);
    EXPECT_EQ(IndexList(*Other, "t").Stored, (Names{"PK"}));
    EXPECT_TRUE(IndexList(*Other, "t").Temporary.empty());
    std::string SortIndex;
    {
        TTestQuery Q(Db.Database());
        TParsed P(Q, "select id, b from t");
        auto B = optest::BaseTable(Q, "t");
        B->BindSelectList(P.SelectList(), false);
        // b descending: 'z', 'y', 'x', 'w', with row 5's NULL last.
        B->SetOrderBy("b", "b", "");
        B->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultRows(*B), (Rows{"3 | 'z'", "2 | 'y'", "1 | 'x'", "4 | 'w'", "5 | NULL"}));
        SortIndex = B->ResultTable->IndexName();
        // rfind from position 0 returns 0 only when the name starts with the prefix.
        EXPECT_EQ(SortIndex.rfind("TEMPORARY_INDEX_", 0), 0u) << SortIndex;
        EXPECT_TRUE(B->OrderBy.Empty()) << "the lists are freed once the index is set";
        EXPECT_TRUE(OtherTable->Active());
        EXPECT_EQ(DumpDataSet(*OtherTable), All);
        // The other connection can still change the table.
        OtherTable->Append();
        OtherTable->FieldByName("id").SetAsInteger(6);
        OtherTable->FieldByName("b").SetAsString("a");
        OtherTable->Post();
        EXPECT_EQ(ResultRows(*B), (Rows{"3 | 'z'", "2 | 'y'", "1 | 'x'", "4 | 'w'", "6 | 'a'", "5 | NULL"}));
        // Both connections list PK as the only stored index and the single session sort index as
        // temporary.
        for (TKVRDatabase* D : {Other.get(), &Db.Database()}) {
            const TIndexList L = IndexList(*D, "t");
            EXPECT_EQ(L.Stored, (Names{"PK"}));
            EXPECT_EQ(L.Temporary, (Names{SortIndex})) << "the sort index is a temporary one";
        }
    }
    // Q and the operator are gone by now, and the stored list is unchanged.
    EXPECT_EQ(IndexList(*Other, "t").Stored, (Names{"PK"}));
    // The table component is released before its database component.
    OtherTable.reset();
    Other.reset();
    // The file holds the stored indexes only.
    Db.Database().Close();
    Db.Database().Open();
    EXPECT_EQ(IndexList(Db.Database(), "t").Stored, (Names{"PK"}));
    EXPECT_TRUE(IndexList(Db.Database(), "t").Temporary.empty());
}

// ---- binding by alias --------------------------------------------------------------------------------------

TEST_F(KVRTableOperators, AnAliasedTableAnswersOnlyToItsAlias) {
    auto X = optest::BaseTable(Q, "t", "x");
    auto T = optest::BaseTable(Q, "t");
    struct TCase {
        TKVRAO* Op;
        const char* Name;
        const char* Table;
        std::int32_t Found;
    };
    // The aliased x answers to x and X and to an unqualified name, never to t. The plain t answers
    // to t and T, not x. "*" matches all four columns.
    const std::vector<TCase> Cases = {
        {X.get(), "a", "x", 1}, {X.get(), "a", "X", 1}, {X.get(), "a", "t", 0}, {X.get(), "a", "", 1},
        {X.get(), "*", "x", 4}, {X.get(), "*", "t", 0}, {T.get(), "a", "t", 1}, {T.get(), "a", "T", 1},
        {T.get(), "a", "x", 0}, {T.get(), "a", "", 1},  {T.get(), "*", "t", 4}, {T.get(), "*", "u", 0},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Op == X.get() ? "t x" : "t") + ": " + C.Table + "." + C.Name);
        std::vector<std::int32_t> Found;
        // FindField returns the number of matches and fills Found with one entry per match. The
        // third argument false leaves each link's Hidden flag as it is.
        EXPECT_EQ(C.Op->FindField(C.Name, C.Table, false, &Found, false, false), C.Found);
        EXPECT_EQ(static_cast<std::int32_t>(Found.size()), C.Found);
    }
}

TEST_F(KVRTableOperators, SelectListsAndConditionsBindToTheAliasOfATable) {
    // Over the live table.
    {
        // c > 25 keeps ids 3, 4 and 5, whose (a, b) are (3, 'z'), (2, 'w') and (1, NULL).
        TParsed P(Q, "select x.a, x.b from t x where x.c > 25");
        auto B = optest::BaseTable(Q, "t", "x");
        B->BindSelectList(P.SelectList(), false);
        B->AddCondition(P.TakeWhere());
        B->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultColumns(*B), (Names{"a", "b"}));
        EXPECT_EQ(ResultRows(*B), (Rows{"3 | 'z'", "2 | 'w'", "1 | NULL"}));
    }
    // Through a projection: the select list and the condition.
    {
        // x.a > 1 keeps ids 1, 3 and 4, so s = a + 1 gives 4, 4 and 3.
        TParsed P(Q, "select x.a + 1 as s, x.b from t x where x.a > 1");
        auto Proj = Projection(P, "t", "x");
        Proj->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultColumns(*Proj), (Names{"s", "b"}));
        EXPECT_EQ(ResultRows(*Proj), (Rows{"4 | 'x'", "4 | 'z'", "3 | 'w'"}));
    }
    // The table's name does not reach an aliased table: a field item is not found by the projection, an
    // expression or condition field not by the expression engine.
    const std::vector<TBindCase> Cases = {
        {"select t.a from t x", errAOFieldNotFound, "Cannot find field t.a", false},
        {"select t.a + 1 from t x", errExprAOFieldNotFound, "Field 't.a' not found", false},
        {"select x.a from t x where t.a > 1", errExprAOFieldNotFound, "Field 't.a' not found", true},
        {"select x.a from t x where x.zz > 1", errExprAOFieldNotFound, "Field 'x.zz' not found", true},
    };
    for (const TBindCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        TParsed P(Q, C.Text);
        // A new projection over a new aliased base table for each case.
        auto Proj = std::make_unique<TKVRAOTableExpr>(optest::BaseTable(Q, "t", "x"));
        ExpectBindingRaises(C, *Proj, P);
    }
}

TEST_F(KVRTableOperators, OrderByColumnsBindToTheAliasOfATable) {
    TParsed P(Q, "select x.id from t x");
    auto B = optest::BaseTable(Q, "t", "x");
    // The reference is taken before B is moved into the projection; it stays valid because the
    // projection now owns the same object.
    TKVRAOTable& Base = *B;
    // The planner makes the ORDER BY column visible in the base table under the alias, before it builds
    // the projection over it.
    EXPECT_EQ(Base.FindField("c", "t", true, nullptr, false, false), 0);
    EXPECT_TRUE(Base.FieldLinks[3].Hidden);
    EXPECT_EQ(Base.FindField("c", "x", true, nullptr, false, false), 1);
    EXPECT_FALSE(Base.FieldLinks[3].Hidden);
    auto Proj = std::make_unique<TKVRAOTableExpr>(std::move(B));
    Proj->BindSelectList(P.SelectList(), false);
    // The sort is set on the base operator below the projection. With c descending, ids come out
    // 5, 4, 3, 2, 1 through the projection.
    Base.SetOrderBy("c", "c", "");
    Proj->Open(true, nullptr, nullptr);
    EXPECT_EQ(ResultColumns(*Proj), (Names{"id"}));
    EXPECT_EQ(ResultRows(*Proj), (Rows{"5", "4", "3", "2", "1"}));
}

// A derived table (a projection with an alias) answers to its alias in the select list, the condition and
// the ORDER BY of the operator above it.
TEST_F(KVRTableOperators, ADerivedTableAnswersToItsAlias) {
    const auto Derived = [&](TParsed& Inner) {
        // The alias is set before binding, so the outer operator can reach the derived columns as
        // d.y and d.b.
        auto D = std::make_unique<TKVRAOTableExpr>(optest::BaseTable(Q, "t"));
        D->Alias = "d";
        D->BindSelectList(Inner.SelectList(), false);
        return D;
    };
    {
        TParsed Inner(Q, "select a as y, b from t");
        // The outer text's FROM only serves parsing; the operator below Top is the derived table.
        TParsed Outer(Q, "select d.y, d.b from t where d.y > 1");
        auto Top = std::make_unique<TKVRAOTableExpr>(Derived(Inner));
        Top->BindSelectList(Outer.SelectList(), false);
        Top->AddCondition(Outer.TakeWhere());
        // Qualifier d or D, or none, finds y; the name of the table under the derived table does
        // not.
        EXPECT_EQ(Top->FindField("y", "d", false, nullptr, false, false), 1);
        EXPECT_EQ(Top->FindField("y", "D", false, nullptr, false, false), 1);
        EXPECT_EQ(Top->FindField("y", "t", false, nullptr, false, false), 0);
        EXPECT_EQ(Top->FindField("y", "", false, nullptr, false, false), 1);
        // Both y and b are descending. The rows with y > 1 are (3, 'x'), (3, 'z') and (2, 'w'),
        // giving (3, 'z'), (3, 'x'), (2, 'w').
        Top->SetOrderBy("y;b", "y;b", "");
        Top->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultColumns(*Top), (Names{"y", "b"}));
        EXPECT_EQ(ResultRows(*Top), (Rows{"3 | 'z'", "3 | 'x'", "2 | 'w'"}));
    }
    const std::vector<TBindCase> Cases = {
        {"select t.y from t", errAOFieldNotFound, "Cannot find field t.y", false},
        {"select e.y from t", errAOFieldNotFound, "Cannot find field e.y", false},
        {"select d.y from t where t.y > 1", errExprAOFieldNotFound, "Field 't.y' not found", true},
        {"select d.y + 1 as z from t where d.y > t.y", errExprAOFieldNotFound, "Field 't.y' not found", true},
    };
    for (const TBindCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        // Fresh inner and outer statements per case, because TakeWhere empties a statement once it
        // is bound.
        TParsed Inner(Q, "select a as y, b from t");
        TParsed Outer(Q, C.Text);
        auto Top = std::make_unique<TKVRAOTableExpr>(Derived(Inner));
        ExpectBindingRaises(C, *Top, Outer);
    }
}

// ---- unique names ------------------------------------------------------------------------------------------

// Links made by hand on an operator of no class: each reads field a of a table, a link of a base-table
// operator, or carries its own name.
TEST_F(KVRTableOperators, ClashingLinkNamesGrowASuffix) {
    // In both t (id, a, b, c) and e (id, a, b), link number 1 is column a, so each sourced link
    // below is named a.
    auto T = optest::BaseTable(Q, "t");
    auto E = optest::BaseTable(Q, "e");
    // Where a hand-made link reads from: a table's column, another operator's link, H itself
    // (visible or hidden), or an expression with no name.
    enum TSource { FromT, FromE, FromOperator, Own, OwnHidden, Unnamed };
    struct TCase {
        std::vector<std::pair<TSource, std::string>> Links;
        Names Expected;  // "" for an "Expr" and GUID name
    };
    // A clash appends "_" and a count to the name already made: a, a_1, a_12, then A_123, so
    // clashes ignore case. b against B gives B_1. Unnamed expression links get Expr GUID names; a
    // link reading t's column is named a.
    const std::vector<TCase> Cases = {
        {{{FromT, ""}, {FromE, ""}, {FromOperator, ""}}, {"a", "a_1", "a_12"}},
        {{{FromT, ""}, {FromE, ""}, {FromOperator, ""}, {Own, "A"}}, {"a", "a_1", "a_12", "A_123"}},
        {{{Own, "a"}, {Own, "a_1"}, {FromT, ""}}, {"a", "a_1", "a_12"}},
        {{{Own, "b"}, {Own, "B"}, {Own, "c"}}, {"b", "B_1", "c"}},
        // Hidden links are made unique first, then every link in order.
        {{{Own, "a"}, {Own, "a"}, {OwnHidden, "a"}}, {"a", "a_1", "a_1_1"}},
        {{{Unnamed, ""}, {FromT, ""}, {Unnamed, ""}}, {"", "a", ""}},
    };
    for (std::size_t K = 0; K < Cases.size(); ++K) {
        SCOPED_TRACE("case " + std::to_string(K));
        const TCase& C = Cases[K];
        // A bare operator named h, with no inputs and no result table of its own.
        TKVRAO H;
        H.Init(nullptr, nullptr, "h", "");
        for (const auto& [Source, Name] : C.Links) {
            TKVRFieldLink L;
            // Every link is typed integer so that only names differ between cases.
            L.DataType = dtInteger;
            L.Name = Name;
            switch (Source) {
            case FromT: L.SourceDataSet = T->ResultTable.get(); L.SourceFieldNo = 1; break;
            // An empty Name on a sourced link leaves the name to be taken from the source column.
            case FromE: L.SourceDataSet = E->ResultTable.get(); L.SourceFieldNo = 1; break;
            case FromOperator: L.SourceAO = T.get(); L.SourceFieldNo = 1; break;
            case Own: L.SourceAO = &H; break;
            case OwnHidden: L.SourceAO = &H; L.Hidden = true; break;
            case Unnamed: L.SourceAO = &H; L.IsExpression = true; break;
            }
            H.FieldLinks.push_back(std::move(L));
        }
        // Gives every link a unique name in place, in the link order of FieldLinks.
        H.MakeUniqueFieldNames();
        ASSERT_EQ(H.FieldLinkCount(), static_cast<std::int32_t>(C.Expected.size()));
        for (std::int32_t I = 0; I < H.FieldLinkCount(); ++I) {
            const std::string& Got = H.FieldLinks[static_cast<std::size_t>(I)].Name;
            if (C.Expected[static_cast<std::size_t>(I)].empty()) {
                EXPECT_TRUE(IsExprName(Got)) << Got;
            } else {
                EXPECT_EQ(Got, C.Expected[static_cast<std::size_t>(I)]);
            }
        }
        // Only the last case has two unnamed links; each must draw its own GUID.
        if (K + 1 == Cases.size()) {
            EXPECT_NE(H.FieldLinks[0].Name, H.FieldLinks[2].Name) << "each unnamed link draws its own GUID";
        }
    }
}

// Aliases are display names; the result shows the select list's order, and each visible link reads the
// value of its own column of the result table.
TEST_F(KVRTableOperators, AliasesAreDisplayNamesAndLinksReadTheirOwnColumns) {
    TParsed P(Q, "select b, a, a * 10 as z, c as k, id + 1 from t where id < 4");
    auto Proj = Projection(P, "t");
    // Names are made unique explicitly before the links are inspected, since the projection has
    // not been opened yet.
    Proj->MakeUniqueFieldNames();
    ASSERT_EQ(Proj->VisibleFields.size(), 5u);
    // Maps a position in the select list to the index of its link in FieldLinks.
    const auto Link = [&](std::int32_t Position) -> const TKVRFieldLink& {
        return Proj->FieldLinks[static_cast<std::size_t>(Proj->GetVisibleFieldIndex(Position))];
    };
    EXPECT_EQ(Link(0).Name, "b");
    EXPECT_EQ(Link(1).Name, "a");
    EXPECT_EQ(Link(2).Name, "z");
    // A plain column with an alias keeps its field name as Name and takes the alias as
    // DisplayName, whereas the computed a * 10 takes its alias z as Name.
    EXPECT_EQ(Link(3).Name, "c");
    EXPECT_EQ(Link(3).DisplayName, "k");
    EXPECT_TRUE(IsExprName(Link(4).Name)) << Link(4).Name;
    const std::string ExprName = Link(4).Name;
    const Names Display{"b", "a", "z", "k", ExprName};
    // GetOrderByColumnName gives the display name at each position: k for c, and the GUID name for
    // the unnamed id + 1.
    for (std::int32_t I = 0; I < 5; ++I) EXPECT_EQ(Proj->GetOrderByColumnName(I), Display[static_cast<std::size_t>(I)]);

    Proj->Open(true, nullptr, nullptr);
    EXPECT_EQ(ResultColumns(*Proj), Display);
    // Rows for ids 1 to 3 as b, a, a * 10, c, id + 1, for example 'x', 3, 30, 10, 2 for id 1.
    const Rows Expected{"'x' | 3 | 30 | 10 | 2", "'y' | 1 | 10 | 20 | 3", "'z' | 3 | 30 | 30 | 4"};
    EXPECT_EQ(ResultRows(*Proj), Expected);
    Rows ThroughLinks;
    TKVRVariant V;
    for (Proj->First(); !Proj->Eof(); Proj->Next()) {
        std::string Row;
        for (std::int32_t I = 0; I < 5; ++I) {
            // Each visible link is read by its own index; the false argument refuses hidden links,
            // and none of these is hidden.
            Proj->GetFieldValue(V, Proj->GetVisibleFieldIndex(I), false);
            Row += (I ? " | " : "") + CanonicalValue(V);
        }
        ThroughLinks.push_back(Row);
    }
    EXPECT_EQ(ThroughLinks, Expected);
}

// ---- result columns ----------------------------------------------------------------------------------------

TEST_F(KVRTableOperators, TextsComputedFromAMemoKeepTheirWholeText) {
    std::string Long;
    // 40 copies of a 10-character string plus "tail" give a 404-character text.
    for (int I = 0; I < 40; ++I) Long += "abcdefghij";
    Long += "tail";
    {
        // The component sits in its own block, so it is released once row 1 is posted and before
        // the query reads m.
        host::TComponentPtr<TKVRTable> M = TableComponent(Db.Database(), "m");
        M->Open();
        M->Append();
        M->FieldByName("id").SetAsInteger(1);
        M->FieldByName("note").SetAsString(Long);
        M->FieldByName("tag").SetAsString("gh");
        M->Post();
    }
    std::string Upper = Long;
    // Subtracting 'a' and adding 'A' upper-cases each character here because every character of
    // Long is a lowercase ASCII letter.
    std::transform(Upper.begin(), Upper.end(), Upper.begin(), [](char Ch) { return static_cast<char>(Ch - 'a' + 'A'); });

    TParsed P(Q,
              "select id, upper(note) as u, substring(note from 2) as s, case when id = 1 then note else tag end "
              "as k, note || 'zz' as j, tag from m");
    auto Proj = Projection(P, "m");
    Proj->Open(true, nullptr, nullptr);
    // The inserted id 1 comes last. substring from 2 drops the first character. For id 3, whose
    // note is NULL, upper and substring give NULL, the CASE falls to tag 'ef', and note || 'zz'
    // gives 'zz'.
    EXPECT_EQ(ResultRows(*Proj),
              (Rows{"2 | 'SHORT' | 'hort' | 'cd' | 'shortzz' | 'cd'", "3 | NULL | NULL | 'ef' | 'zz' | 'ef'",
                    "1 | '" + Upper + "' | '" + Long.substr(1) + "' | '" + Long + "' | '" + Long + "zz' | 'gh'"}));
    TKVRTable& R = *Proj->ResultTable;
    // Each of the four columns computed from the memo is typed memo, which is why the
    // 404-character results above come back uncut.
    for (const char* Name : {"u", "s", "k", "j"}) {
        SCOPED_TRACE(Name);
        const TKVRAdvFieldDef* F = AdvField(R, Name);
        ASSERT_TRUE(F);
        EXPECT_EQ(F->DataType, dtMemo);
    }
    // A plain text column is copied with its declared type and size.
    const TKVRAdvFieldDef* Tag = AdvField(R, "tag");
    ASSERT_TRUE(Tag);
    // Copied as a string of size 4, the same size reported by the result table's field itself.
    EXPECT_EQ(Tag->DataType, dtString);
    EXPECT_EQ(Tag->Size, 4);
    EXPECT_EQ(R.FieldByName("tag").Size(), 4);
}

TEST_F(KVRTableOperators, AnEmptyInputGivesAnEmptyResultWithEveryShownColumn) {
    {
        // 1 = 0 keeps no row, yet all three columns are shown, the computed z included.
        TParsed P(Q, "select a, b, a + 1 as z from t where 1 = 0");
        auto Proj = Projection(P, "t");
        Proj->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultColumns(*Proj), (Names{"a", "b", "z"}));
        EXPECT_TRUE(ResultRows(*Proj).empty());
        EXPECT_EQ(Proj->RecordCount(), 0);
    }
    {
        TParsed P(Q, "select * from e");
        // Over the empty table e, * still shows e's three columns.
        auto Proj = Projection(P, "e");
        Proj->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultColumns(*Proj), (Names{"id", "a", "b"}));
        EXPECT_TRUE(ResultRows(*Proj).empty());
    }
    {
        // A TOP over a live table without rows, and an ORDER BY: still the shown columns only.
        TParsed P(Q, "select b, id from e");
        auto B = optest::BaseTable(Q, "e");
        B->BindSelectList(P.SelectList(), false);
        auto Top = std::make_unique<TKVRAOSQLTopRowCount>(std::move(B));
        // A window from row 1 for 3 rows over no rows: empty, and only the two shown columns, not
        // e's hidden ones.
        Top->SetTopRowCount(1, 3);
        Top->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultColumns(*Top), (Names{"b", "id"}));
        EXPECT_TRUE(ResultRows(*Top).empty());
    }
}

// An autoincrement column copied into a result table keeps its values: the result column has the plain
// type of its storage, whether the operator has visible columns (a projection) or not (a TOP).
TEST_F(KVRTableOperators, AutoincrementColumnsBecomePlainInResultTables) {
    {
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "ai");
        // Each added column starts its counter at 100; the plain column n is given the same value,
        // which it does not use.
        const auto Add = [&](const char* Name, TKVRDataType Type) {
            TKVRAdvFieldDef& F = T->AdvFieldDefs().Add();
            F.Name = Name;
            F.DataType = Type;
            F.AutoincInitialValue = 100;
        };
        Add("id", dtAutoInc);
        Add("big", dtAutoIncLargeInt);
        Add("small", dtAutoIncSmallInt);
        Add("n", dtInteger);
        T->CreateTable();
        T->Open();
        // Only n is set on each append; the three autoincrement columns fill themselves.
        for (int N = 1; N <= 5; ++N) {
            T->Append();
            T->FieldByName("n").SetAsInteger(N);
            T->Post();
        }
    }
    const Rows Stored = DumpTable(Db.Database(), "ai");
    ASSERT_EQ(Stored.size(), 5u);
    // The stored row begins with "10", consistent with counters starting from 100.
    EXPECT_EQ(Stored[0].rfind("10", 0), 0u) << Stored[0] << ": counters from the initial value";
    // The filter n <> 2 and n <> 4 keeps n = 1, 3 and 5, which are stored rows 0, 2 and 4.
    const Rows Kept{Stored[0], Stored[2], Stored[4]};
    // Each autoincrement type paired with the plain type its result column must have.
    const std::vector<std::pair<const char*, TKVRDataType>> Plain{
        {"id", dtInteger}, {"big", dtLargeInt}, {"small", dtSmallInt}, {"n", dtInteger}};
    const auto CheckTypes = [&](TKVRAO& AO) {
        for (const auto& [Name, Type] : Plain) {
            SCOPED_TRACE(Name);
            const TKVRAdvFieldDef* F = AdvField(*AO.ResultTable, Name);
            ASSERT_TRUE(F);
            EXPECT_EQ(F->DataType, Type);
        }
    };
    // With visible columns.
    {
        TParsed P(Q, "select id, big, small, n from ai where n <> 2 and n <> 4");
        auto Proj = Projection(P, "ai");
        // Before Open the links still report the autoincrement types; only the result table's
        // columns turn plain.
        EXPECT_EQ(Proj->GetFieldDataType(Proj->GetVisibleFieldIndex(0)), dtAutoInc);
        EXPECT_EQ(Proj->GetFieldDataType(Proj->GetVisibleFieldIndex(1)), dtAutoIncLargeInt);
        Proj->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultRows(*Proj), Kept);
        CheckTypes(*Proj);
    }
    // Without: a TOP has no select list of its own.
    {
        TParsed P(Q, "select id, big, small, n from ai where n <> 2 and n <> 4");
        auto B = optest::BaseTable(Q, "ai");
        B->BindSelectList(P.SelectList(), false);
        B->AddCondition(P.TakeWhere());
        auto Top = std::make_unique<TKVRAOSQLTopRowCount>(std::move(B));
        // A TOP shows every link of its input, so column small is reached by link number 2.
        EXPECT_TRUE(Top->VisibleFields.empty());
        EXPECT_EQ(Top->GetFieldDataType(2), dtAutoIncSmallInt);
        // The window from row 1 for up to 10 rows covers all three filtered rows.
        Top->SetTopRowCount(1, 10);
        Top->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultRows(*Top), Kept);
        CheckTypes(*Top);
    }
    // The base table still counts on from where it was.
    EXPECT_EQ(DumpTable(Db.Database(), "ai"), Stored);
}

// ---- opening ----------------------------------------------------------------------------------------------

TEST_F(KVRTableOperators, OpeningTwiceFillsOnce) {
    struct TCase {
        const char* Text;
        const char* OrderBy;
        std::int64_t First, Count;  // a TOP window over the projection, or Count -1
        Rows Shown;
    };
    // An empty third argument to SetOrderBy means b ascending: 'w', 'x', 'z'. The window from row
    // 2 for 2 rows shows ids 2 and 3.
    const std::vector<TCase> Cases = {
        {"select a, b from t where a > 1", "", 0, -1, {"3 | 'x'", "3 | 'z'", "2 | 'w'"}},
        {"select a, b from t where a > 1", "b", 0, -1, {"2 | 'w'", "3 | 'x'", "3 | 'z'"}},
        {"select id, c from t", "", 2, 2, {"2 | 20", "3 | 30"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        TParsed P(Q, C.Text);
        std::unique_ptr<TKVRAO> AO = Projection(P, "t");
        if (*C.OrderBy) AO->SetOrderBy(C.OrderBy, "", "");
        if (C.Count >= 0) {
            // The TOP takes ownership of the projection and replaces it as the operator opened.
            AO = std::make_unique<TKVRAOSQLTopRowCount>(std::move(AO));
            AO->SetTopRowCount(C.First, C.Count);
        }
        AO->Open(true, nullptr, nullptr);
        TKVRTable* Table = AO->ResultTable.get();
        const std::string Name = Table->TableName();
        EXPECT_EQ(ResultRows(*AO), C.Shown);
        // The second Open keeps the same result table under the same name and does not refill it:
        // RecordCount equals the rows shown, not twice that.
        AO->Open(true, nullptr, nullptr);
        EXPECT_EQ(AO->ResultTable.get(), Table);
        EXPECT_EQ(AO->ResultTable->TableName(), Name);
        EXPECT_EQ(AO->RecordCount(), static_cast<std::int64_t>(C.Shown.size()));
        EXPECT_EQ(ResultRows(*AO), C.Shown);
    }
    // A live table opened again keeps its condition, its sort and its distinct navigation.
    struct TLive {
        const char* Text;
        bool Distinct;
        const char* OrderBy;
        Rows Shown;
    };
    // c >= 30 keeps ids 3, 4 and 5; with c descending they come out 5, 4, 3. With c >= 20, a takes
    // 1, 3, 2, 1, so distinct and descending gives 3, 2, 1.
    const std::vector<TLive> Live = {
        {"select id from t where c >= 30", false, "", {"3", "4", "5"}},
        {"select id, c from t where c >= 30", false, "c", {"5 | 50", "4 | 40", "3 | 30"}},
        {"select a from t where c >= 20", true, "a", {"3", "2", "1"}},
    };
    for (const TLive& C : Live) {
        SCOPED_TRACE(C.Text);
        TParsed P(Q, C.Text);
        auto B = optest::BaseTable(Q, "t");
        B->BindSelectList(P.SelectList(), C.Distinct);
        B->AddCondition(P.TakeWhere());
        if (*C.OrderBy) B->SetOrderBy(C.OrderBy, C.OrderBy, "");
        B->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultRows(*B), C.Shown);
        B->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultRows(*B), C.Shown);
    }
    // Opened, given a sort, opened again (what a union does with its inputs): the rows it filled once come in
    // the sort's order, a live table's too.
    for (const bool IsLive : {false, true}) {
        SCOPED_TRACE(IsLive ? "live" : "projection");
        TParsed P(Q, "select id, c from t where c >= 30");
        std::unique_ptr<TKVRAO> AO;
        if (IsLive) {
            auto B = optest::BaseTable(Q, "t");
            B->BindSelectList(P.SelectList(), false);
            B->AddCondition(P.TakeWhere());
            AO = std::move(B);
        } else {
            AO = Projection(P, "t");
        }
        // Opened with the first argument false, as for a union's input, then opened again the same
        // way after a sort is given.
        AO->Open(false, nullptr, nullptr);
        TKVRTable* Table = AO->ResultTable.get();
        // Before the sort, the rows come in the order the table gives them.
        EXPECT_EQ(ResultRows(*AO), (Rows{"3 | 30", "4 | 40", "5 | 50"}));
        AO->SetOrderBy("c", "c", "");
        AO->Open(false, nullptr, nullptr);
        // The second open keeps the result table it filled the first time, yet the rows now come c
        // descending.
        EXPECT_EQ(AO->ResultTable.get(), Table);
        EXPECT_EQ(ResultRows(*AO), (Rows{"5 | 50", "4 | 40", "3 | 30"}));
    }
}

// ---- errors ------------------------------------------------------------------------------------------------

TEST_F(KVRTableOperators, LinkNumberAndHiddenLinkErrors) {
    const auto Number = [](std::int32_t No) {
        // FieldCount is 4 because the base table t has four links, and the out-of-range numbers
        // below are checked against it.
        return "Invalid field number - FieldNo = " + std::to_string(No) + ", FieldCount = 4";
    };
    // Every link of B is hidden, so reading link 1 without permission raises the hidden-field
    // error.
    auto B = optest::BaseTable(Q, "t");  // four hidden links
    TParsed P(Q, "select b, a from t");
    auto Proj = Projection(P, "t");
    // A bare operator with one link named "loose" that has no source, for the link-without-source
    // case.
    TKVRAO H;
    H.Init(nullptr, nullptr, "h", "");
    H.FieldLinks.emplace_back();
    H.FieldLinks.back().Name = "loose";
    TKVRVariant V;

    struct TCase {
        const char* What;
        std::function<void()> Run;
        std::int32_t Code;
        std::string Message;
    };
    const std::vector<TCase> Cases = {
        {"field not found", [&] {
             // The projection raises while it binds the select list, before the lambda's X is ever
             // used.
             TParsed Bad(Q, "select zz from t");
             auto X = Projection(Bad, "t");
         }, 10305, "Cannot find field zz"},
        {"qualified field not found", [&] {
             TParsed Bad(Q, "select q.a from t");
             auto X = Projection(Bad, "t");
         }, 10305, "Cannot find field q.a"},
        {"linked name", [&] { B->GetLinkedFieldName(4, false); }, 10306, Number(4)},
        {"field name", [&] { B->GetFieldName(-1); }, 10306, Number(-1)},
        {"value", [&] { B->GetFieldValue(V, 4, true); }, 10307, Number(4)},
        {"value below", [&] { B->GetFieldValue(V, -1, true); }, 10307, Number(-1)},
        {"link without source", [&] { H.GetFieldValue(V, 0, true); }, 10309,
         "Invalid field link: table name = h, FieldNo = 0"},
        {"hidden value", [&] { B->GetFieldValue(V, 1, false); }, 10310,
         "Cannot access hidden field: table name = t, field name = a, display name = , FieldNo = 1"},
        {"hidden result column", [&] {
             TParsed Q2(Q, "select id, a as x from t");
             auto X = Projection(Q2, "t");
             // Link a (shown as x) is hidden after binding, so Open raises with code 10312.
             X->FieldLinks[static_cast<std::size_t>(X->VisibleFields[1])].Hidden = true;
             X->Open(true, nullptr, nullptr);
         }, 10312, "Cannot access hidden field: table name = , field name = a, display name = x, FieldNo = 1"},
        {"hidden column re-pointed", [&] {
             TParsed Q2(Q, "select id, a as x from t");
             auto X = Projection(Q2, "t");
             // Runs the open steps by hand: create, fill, hide the link, then finish. Hiding it
             // between fill and finish raises code 10314 instead of 10312.
             X->OpenResult = true;
             std::vector<std::string> N, D;
             X->CreateResultTable(N, D);
             X->FillResultTable();
             X->FieldLinks[static_cast<std::size_t>(X->VisibleFields[1])].Hidden = true;
             X->FinishResultTable(N, D);
         }, 10314, "Cannot access hidden field: table name = , field name = a, display name = x, FieldNo = 1"},
        {"data type", [&] { B->GetFieldDataType(4); }, 10376, Number(4)},
        {"size", [&] { B->GetFieldSize(-1); }, 10377, Number(-1)},
        {"precision", [&] { B->GetFieldPrecision(100); }, 10378, Number(100)},
        {"ORDER BY position", [&] { Proj->GetOrderByColumnName(2); }, 20243,
         "Invalid field number in ORDER BY clause: 3"},
        {"ORDER BY position below", [&] { Proj->GetOrderByColumnName(-1); }, 20243,
         "Invalid field number in ORDER BY clause: 0"},
        {"ORDER BY hand-over without a table", [&] {
             auto X = optest::BaseTable(Q, "t");
             // Without a result table, handing over the ORDER BY index raises a nil-pointer error.
             X->ResultTable.reset();
             TKVRSortLists L;
             X->TakeOrderByIndex(L);
         }, 10513, "Nil pointer occured"},
        {"sort index without a table", [&] {
             TKVRAO X;
             X.Init(nullptr, nullptr, "x", "");
             X.ResultTable.reset();
             X.SetSortIndex(true);
         }, 10308, "Nil pointer occured"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        // V is set to 5 before each case, so a value left by one case cannot pass for the next.
        V.SetAsLargeInt(5);
        // RaisedBy catches the error and returns its kind, code and text; a case that raises
        // nothing fails the code check.
        const TRaised R = RaisedBy(C.Run);
        EXPECT_EQ(R.Code, C.Code);
        EXPECT_EQ(R.Text, Native(C.Message, C.Code));
    }
    // A bad link number leaves the value NULL.
    V.SetAsLargeInt(5);
    // Link 9 is out of range: the call raises, and V has been set to NULL rather than keeping 5.
    RaisedBy([&] { B->GetFieldValue(V, 9, true); });
    EXPECT_TRUE(V.IsNull());
    // Positions inside the visible columns give their display names.
    EXPECT_EQ(Proj->GetOrderByColumnName(0), "b");
    EXPECT_EQ(Proj->GetOrderByColumnName(1), "a");
}

// ---- sort lists and TOP windows ----------------------------------------------------------------------------

TEST(KVRSortSpecification, SplitAndJoin) {
    struct TCase {
        const char* Fields;
        const char* Desc;
        const char* CaseIns;
        TKVRSortLists Lists;
        const char* JoinedFields;
        const char* JoinedDesc;
        const char* JoinedCaseIns;
    };
    // Field names are trimmed, upper-cased, and emptied entries dropped. Descending and
    // case-insensitive names count only if they appear among the fields, in any case: " a ; b;c "
    // with "b" and " C " gives ASC, DESC, ASC and CASE, CASE, NO_CASE. Names such as "other" or
    // "zz" are dropped, and no fields give empty lists.
    const std::vector<TCase> Cases = {
        {" a ; b;c ", "b", " C ", {{"A", "B", "C"}, {"ASC", "DESC", "ASC"}, {"CASE", "CASE", "NO_CASE"}}, "A;B;C", "B", "C"},
        {"x;;y;", "", "", {{"X", "Y"}, {"ASC", "ASC"}, {"CASE", "CASE"}}, "X;Y", "", ""},
        {"", "a", "a", {}, "", "", ""},
        {"Name", "NAME;other", "name", {{"NAME"}, {"DESC"}, {"NO_CASE"}}, "NAME", "NAME", "NAME"},
        {"p;q", "zz", "", {{"P", "Q"}, {"ASC", "ASC"}, {"CASE", "CASE"}}, "P;Q", "", ""},
        {"\tk\t;  l", "l", "k;l", {{"K", "L"}, {"ASC", "DESC"}, {"NO_CASE", "NO_CASE"}}, "K;L", "L", "K;L"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Fields);
        const TKVRSortLists L = SplitSortSpecification(C.Fields, C.Desc, C.CaseIns);
        EXPECT_EQ(L.Fields, C.Lists.Fields);
        EXPECT_EQ(L.Directions, C.Lists.Directions);
        EXPECT_EQ(L.CaseOptions, C.Lists.CaseOptions);
        std::string F, D, I;
        // Joining lists every field, but only the descending fields in D and only the NO_CASE
        // fields in I, each separated by ";".
        JoinSortSpecification(L, F, D, I);
        EXPECT_EQ(F, C.JoinedFields);
        EXPECT_EQ(D, C.JoinedDesc);
        EXPECT_EQ(I, C.JoinedCaseIns);
        // Splitting the joined texts again must give the same lists, so split and join round-trip.
        const TKVRSortLists Again = SplitSortSpecification(F, D, I);
        EXPECT_EQ(Again.Fields, L.Fields);
        EXPECT_EQ(Again.Directions, L.Directions);
        EXPECT_EQ(Again.CaseOptions, L.CaseOptions);
    }
}

TEST_F(KVRTableOperators, TopWindowIsIgnoredByDistinctAndSortingOperators) {
    {
        TParsed P(Q, "select a from t");
        auto Proj = std::make_unique<TKVRAOTableExpr>(optest::BaseTable(Q, "t"));
        Proj->BindSelectList(P.SelectList(), true);
        // A distinct projection refuses the window: SetTopRowCount returns false and both values
        // stay -1.
        EXPECT_FALSE(Proj->SetTopRowCount(1, 2));
        EXPECT_EQ(Proj->TopRowCount, -1);
        EXPECT_EQ(Proj->TopFirstRow, -1);
        Proj->Open(true, nullptr, nullptr);
        Rows Got = ResultRows(*Proj);
        // Sorted before comparing, so only the distinct values are checked, not their order.
        std::sort(Got.begin(), Got.end());
        EXPECT_EQ(Got, (Rows{"1", "2", "3"}));
    }
    {
        TParsed P(Q, "select id from t");
        auto Proj = Projection(P, "t");
        Proj->SetOrderBy("id", "id", "");
        // A projection with an ORDER BY also refuses; all five ids come back, sorted descending.
        EXPECT_FALSE(Proj->SetTopRowCount(1, 2));
        EXPECT_EQ(Proj->TopRowCount, -1);
        EXPECT_EQ(Proj->TopFirstRow, -1);
        Proj->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultRows(*Proj), (Rows{"5", "4", "3", "2", "1"}));
    }
    {
        // A plain projection takes it; a negative first row counts as 1.
        TParsed P(Q, "select id from t");
        auto Proj = Projection(P, "t");
        // A first row of -3 is stored as 1, so the window takes ids 1 and 2.
        EXPECT_TRUE(Proj->SetTopRowCount(-3, 2));
        EXPECT_EQ(Proj->TopRowCount, 2);
        EXPECT_EQ(Proj->TopFirstRow, 1);
        Proj->Open(true, nullptr, nullptr);
        EXPECT_EQ(ResultRows(*Proj), (Rows{"1", "2"}));
    }
    {
        // A live table never fills a result, so it does not apply a window.
        auto B = optest::BaseTable(Q, "t");
        // The base-table leaf returns false too, since its result is the live table.
        EXPECT_FALSE(B->SetTopRowCount(1, 2));
    }
}

}  // namespace
