// The SELECT parser: the parsed form of statements as their one-line dump (blocks, select lists with the
// names of repeated fields, joins, derived tables, set operations, INTO, TOP, ORDER BY), sub-queries parsed
// through the registered statement engine and parsed again where they start, the processor's handling of
// a query, the nesting and tree-height limits, and the parsed-form classes on their own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRSQLCommand.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "engine/sql/KVRSQLSelect.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"
#include "tests/sql/SelectTestSupport.h"

using namespace sqltest;
using namespace selecttest;

namespace {

struct TGolden {
    const char* Text;
    const char* Dump;
};

// Parses every case with Query and compares the dump; the whole command must have been read.
void CheckGolden(IKVRQuery& Query, const std::vector<TGolden>& Cases) {
    for (const TGolden& C : Cases) {
        SCOPED_TRACE(C.Text);
        TSource Src(C.Text);
        std::unique_ptr<TKVRSQLUnion> S;
        const TRaised R = RaisedBy([&] { S = Src.Parse(Query); });
        ASSERT_EQ(R.Kind, "none") << R.Text;
        EXPECT_EQ(S->Dump(), C.Dump);
        EXPECT_EQ(Src.Rest(), "");
    }
}

std::string Repeat(const std::string& S, int N) {
    std::string R;
    for (int I = 0; I < N; ++I) R += S;
    return R;
}

// ---- the parsed form ---------------------------------------------------------------------------------------

TEST(KVRSQLSelect, BlocksAndSelectLists) {
    TStoredQuery Query;
    CheckGolden(Query, {
        {"select * from t", "[SELECT * FROM t]"},
        {"select t.*, a from t", "[SELECT t.*, a FROM t]"},
        {"select t.*, t.* from t", "[SELECT t.*, t.* FROM t]"},  // "*" items are never repeats
        // A field selected again is computed and named <field>_<n> with the first free n.
        {"select a, a, a from t", "[SELECT a, {a} AS a_1 DUP, {a} AS a_2 DUP FROM t]"},
        {"select a, a x from t", "[SELECT a, {a} AS x DUP FROM t]"},
        {"select A, a from t", "[SELECT A, {a} AS a_1 DUP FROM t]"},
        {"select a_1, a, a from t", "[SELECT a_1, a, {a} AS a_2 DUP FROM t]"},
        {"select a, A_1, a from t", "[SELECT a, A_1, {a} AS a_2 DUP FROM t]"},
        {"select a a_1, a from t", "[SELECT a AS a_1, {a} AS a_2 DUP FROM t]"},
        {"select a x, a, a from t", "[SELECT a AS x, {a} AS a_1 DUP, {a} AS a_2 DUP FROM t]"},
        {"select t.a, t.a from t", "[SELECT t.a, {t.a} AS a_1 DUP FROM t]"},
        // The qualifier is part of the field: a and t.a are two fields, and a name is taken per qualifier.
        {"select a, t.a from t", "[SELECT a, t.a FROM t]"},
        {"select t.a, a, t.a from t", "[SELECT t.a, a, {t.a} AS a_1 DUP FROM t]"},
        {"select a_1, t.a, t.a from t", "[SELECT a_1, t.a, {t.a} AS a_1 DUP FROM t]"},
        // Computed items are no fields: they neither repeat nor are repeated.
        {"select a + 1, a, a, a + 1 from t", "[SELECT {(+ a 1)}, a, {a} AS a_1 DUP, {(+ a 1)} FROM t]"},
        // Aliases: AS and a name, or a name of any quoting directly; double quotes make a string.
        {"select a as x, b y, c 'q', d [b r], e `w` from t", "[SELECT a AS x, b AS y, c AS q, d AS b r, e AS w FROM t]"},
        {"select \"text\" from t", "[SELECT {'text'} FROM t]"},
        {"select\n  distinct top 10, 5 a\nfrom t", "[SELECT DISTINCT TOP 10,5 a FROM t]"},
        {"select all a from t", "[SELECT a FROM t]"},
        {"select a from t, u, v", "[SELECT a FROM t, u, v]"},
    });
}

TEST(KVRSQLSelect, WideSelectListsNameEveryRepeat) {
    // A field repeated a thousand times takes a_1 .. a_999 in order; a name an earlier repeat took is never
    // taken again, also when the list is long.
    TStoredQuery Query;
    std::string Text = "select a";
    for (int I = 1; I < 1000; ++I) Text += ", a";
    TSource Src(Text + " from t");
    const auto S = Src.Parse(Query);
    const TKVRFields& List = S->RootNode->Select->SelectList;
    ASSERT_EQ(List.Count(), 1000);
    EXPECT_FALSE(List[0].IsExpression);
    for (int I = 1; I < 1000; ++I) {
        ASSERT_TRUE(List[I].Duplicate) << I;
        ASSERT_EQ(List[I].Alias, "a_" + std::to_string(I));
    }
}

TEST(KVRSQLSelect, TopCounts) {
    // A count below 0 is no TOP; a first row below 1 is the first row; from numbers and parameters alike.
    TStoredQuery Query;
    CheckGolden(Query, {
        {"select top 0 a from t", "[SELECT TOP 0 a FROM t]"},
        {"select top 2147483647 a from t", "[SELECT TOP 2147483647 a FROM t]"},
        {"select top 10, 1 a from t", "[SELECT TOP 10,1 a FROM t]"},
        {"select top 5, 0 a from t", "[SELECT TOP 5 a FROM t]"},
        {"select top :n, :f a from t", "[SELECT TOP 10,5 a FROM t]"},
        {"select top :neg a from t", "[SELECT a FROM t]"},
        {"select top :n, :zero a from t", "[SELECT TOP 10 a FROM t]"},
        {"select top :n, :neg a from t", "[SELECT TOP 10 a FROM t]"},
        {"select top :neg, :f a from t", "[SELECT TOP -1,5 a FROM t]"},
    });
    struct TCase {
        const char* Text;
        std::int32_t Count;
        std::int32_t First;
    };
    for (const TCase& C : {TCase{"select a from t", -1, -1}, TCase{"select top :neg, :zero a from t", -1, -1},
                           TCase{"select top 0, 2 a from t", 0, 2}, TCase{"select top :n, 1 a from t", 10, 1}}) {
        SCOPED_TRACE(C.Text);
        TSource Src(C.Text);
        auto S = Src.Parse<TKVRSQLSelect>(Query);
        EXPECT_EQ(S->TopRowCount, C.Count);
        EXPECT_EQ(S->TopFirstRow, C.First);
    }
}

TEST(KVRSQLSelect, Joins) {
    TStoredQuery Query;
    CheckGolden(Query, {
        {"select * from a join b using (x)", "[SELECT * FROM (INNER JOIN a b USING (x))]"},
        {"select * from a join b using (x, y)", "[SELECT * FROM (INNER JOIN a b USING (x,y))]"},
        {"select * from a natural join b", "[SELECT * FROM (NATURAL INNER JOIN a b)]"},
        {"select * from a natural outer join b", "[SELECT * FROM (NATURAL INNER JOIN a b)]"},
        {"select * from a join b on a.x = b.x", "[SELECT * FROM (INNER JOIN a b ON {(= a.x b.x)})]"},
        {"select * from a inner join b on 1 = 1", "[SELECT * FROM (INNER JOIN a b ON {(= 1 1)})]"},
        {"select * from a join b", "[SELECT * FROM (INNER JOIN a b)]"},
        {"select * from a cross join b", "[SELECT * FROM (CROSS JOIN a b)]"},
        {"select * from a natural left outer join b", "[SELECT * FROM (NATURAL LEFT JOIN a b)]"},
        // Joins with conditions chain to the left ...
        {"select * from a left outer join b on a.x = b.x right join c using (y) full outer join d on d.z = 1",
         "[SELECT * FROM (FULL JOIN (RIGHT JOIN (LEFT JOIN a b ON {(= a.x b.x)}) c USING (y)) d ON {(= d.z 1)})]"},
        {"select * from a left join b using (k) natural full outer join c",
         "[SELECT * FROM (NATURAL FULL JOIN (LEFT JOIN a b USING (k)) c)]"},
        {"select * from a join b on a.x = b.x join c on b.x = c.x",
         "[SELECT * FROM (INNER JOIN (INNER JOIN a b ON {(= a.x b.x)}) c ON {(= b.x c.x)})]"},
        // ... while the reference right of JOIN takes its own joins first.
        {"select * from a join b join c on b.x = c.x", "[SELECT * FROM (INNER JOIN a (INNER JOIN b c ON {(= b.x c.x)}))]"},
        {"select * from a natural right join b natural full join c",
         "[SELECT * FROM (NATURAL RIGHT JOIN a (NATURAL FULL JOIN b c))]"},
        {"select * from a natural left outer join b join c using (k) cross join d",
         "[SELECT * FROM (NATURAL LEFT JOIN a (CROSS JOIN (INNER JOIN b c USING (k)) d))]"},
        {"select * from a natural join b, c right outer join d on c.x = d.x",
         "[SELECT * FROM (NATURAL INNER JOIN a b), (RIGHT JOIN c d ON {(= c.x d.x)})]"},
        {"select * from (a join b using (x)) join c using (y)",
         "[SELECT * FROM (INNER JOIN (INNER JOIN a b USING (x)) c USING (y))]"},
        {"select * from (select a from t) x join u using (a)",
         "[SELECT * FROM (INNER JOIN (SUBQUERY [SELECT a FROM t]) AS x u USING (a))]"},
    });
}

TEST(KVRSQLSelect, DerivedTablesAndParentheses) {
    TStoredQuery Query;
    CheckGolden(Query, {
        {"select * from (select a from t) x", "[SELECT * FROM (SUBQUERY [SELECT a FROM t]) AS x]"},
        {"select * from (select a from t) x, (select b from u) as y",
         "[SELECT * FROM (SUBQUERY [SELECT a FROM t]) AS x, (SUBQUERY [SELECT b FROM u]) AS y]"},
        {"select * from ((select a from t)) x", "[SELECT * FROM (SUBQUERY [SELECT a FROM t]) AS x]"},
        {"select * from (select a from t union select a from u) x",
         "[SELECT * FROM (SUBQUERY (UNION [SELECT a FROM t] [SELECT a FROM u])) AS x]"},
        {"select * from (select a from t order by 1) x", "[SELECT * FROM (SUBQUERY [SELECT a FROM t ORDER BY 1]) AS x]"},
        // The alias after a parenthesis replaces the one inside; none clears it.
        {"select * from (t x)", "[SELECT * FROM t]"},
        {"select * from ((t) y)", "[SELECT * FROM t]"},
        {"select * from (t x) y", "[SELECT * FROM t AS y]"},
        {"select * from (t x password 'p')", "[SELECT * FROM t PASSWORD 'p']"},
    });
}

TEST(KVRSQLSelect, SetOperations) {
    TStoredQuery Query;
    CheckGolden(Query, {
        {"(select a from t) union all (select a from u) order by a",
         "(UNION ALL [SELECT a FROM t] [SELECT a FROM u]) ORDER BY a"},
        // The last block's ORDER BY sorts the whole expression when it has none of its own ...
        {"select a from t union select a from u order by 1", "(UNION [SELECT a FROM t] [SELECT a FROM u]) ORDER BY 1"},
        {"select a from t order by a union select a from u order by 1",
         "(UNION [SELECT a FROM t ORDER BY a] [SELECT a FROM u]) ORDER BY 1"},
        // ... and stays with the block when the expression has its own, or its right input is no block.
        {"(select a from t union select a from u order by 1) order by 2",
         "(UNION [SELECT a FROM t] [SELECT a FROM u ORDER BY 1]) ORDER BY 2"},
        {"select a from t union (select a from u union select a from v order by 1)",
         "(UNION [SELECT a FROM t] (UNION [SELECT a FROM u] [SELECT a FROM v ORDER BY 1]))"},
        {"select a from t union select a from u order by a union select a from v",
         "(UNION (UNION [SELECT a FROM t] [SELECT a FROM u ORDER BY a]) [SELECT a FROM v])"},
        {"(select a from t order by 1)", "[SELECT a FROM t ORDER BY 1]"},
        {"(select a from t) order by 1", "[SELECT a FROM t] ORDER BY 1"},
        // INTERSECT binds tighter; everything is left-associative.
        {"select a from t except select a from u intersect select a from v",
         "(EXCEPT [SELECT a FROM t] (INTERSECT [SELECT a FROM u] [SELECT a FROM v]))"},
        {"select a from t except (select a from u intersect select a from v)",
         "(EXCEPT [SELECT a FROM t] (INTERSECT [SELECT a FROM u] [SELECT a FROM v]))"},
        {"(select a from t except select a from u) intersect select a from v",
         "(INTERSECT (EXCEPT [SELECT a FROM t] [SELECT a FROM u]) [SELECT a FROM v])"},
        {"select a from t union select a from u except select a from v union select a from w",
         "(UNION (EXCEPT (UNION [SELECT a FROM t] [SELECT a FROM u]) [SELECT a FROM v]) [SELECT a FROM w])"},
        {"select a from t except select a from u except select a from v",
         "(EXCEPT (EXCEPT [SELECT a FROM t] [SELECT a FROM u]) [SELECT a FROM v])"},
        {"select a from t intersect select a from u intersect select a from v",
         "(INTERSECT (INTERSECT [SELECT a FROM t] [SELECT a FROM u]) [SELECT a FROM v])"},
        {"select a from t minus select a from u", "(EXCEPT [SELECT a FROM t] [SELECT a FROM u])"},
        {"select a from t intersect all select a from u", "(INTERSECT ALL [SELECT a FROM t] [SELECT a FROM u])"},
        {"select a from t except all select a from u", "(EXCEPT ALL [SELECT a FROM t] [SELECT a FROM u])"},
        {"select a from t union corresponding select a from u", "(UNION CORRESPONDING [SELECT a FROM t] [SELECT a FROM u])"},
        {"select a from t union all corresponding by (a, b) select a from u",
         "(UNION ALL CORRESPONDING BY (a,b) [SELECT a FROM t] [SELECT a FROM u])"},
        {"select a from t minus all corresponding select a from u",
         "(EXCEPT ALL CORRESPONDING [SELECT a FROM t] [SELECT a FROM u])"},
        {"select a from t intersect corresponding by (a) select a from u",
         "(INTERSECT CORRESPONDING BY (a) [SELECT a FROM t] [SELECT a FROM u])"},
    });
}

TEST(KVRSQLSelect, IntoAndFromNames) {
    TStoredQuery Query;
    CheckGolden(Query, {
        // A single block's INTO is the statement's too.
        {"select a into x from t", "[SELECT a INTO x FROM t] INTO x"},
        {"select a into memory x from t", "[SELECT a INTO MEMORY x FROM t] INTO MEMORY x"},
        {"select a into memory immediate x from t", "[SELECT a INTO MEMORY IMMEDIATE x FROM t] INTO MEMORY IMMEDIATE x"},
        {"select a into db.x from t", "[SELECT a INTO db.x FROM t] INTO db.x"},
        {"select a into :tab from t", "[SELECT a INTO u FROM t] INTO u"},
        {"select a into memory :tab from t", "[SELECT a INTO MEMORY u FROM t] INTO MEMORY u"},
        {"select a into :db.:tab from t", "[SELECT a INTO other.u FROM t] INTO other.u"},
        {"select a from memory t", "[SELECT a FROM MEMORY t]"},
        {"select a from db.t", "[SELECT a FROM db.t]"},
        {"select a from t x", "[SELECT a FROM t AS x]"},
        {"select a from t as x", "[SELECT a FROM t AS x]"},
        {"select a from t password 'x'", "[SELECT a FROM t PASSWORD 'x']"},
        {"select a from t x password :pw", "[SELECT a FROM t AS x PASSWORD 'secret']"},
        {"select * from t x, u as y password :pw, memory v", "[SELECT * FROM t AS x, u AS y PASSWORD 'secret', MEMORY v]"},
        {"select a from :tab", "[SELECT a FROM u]"},
        {"select a from :db.:tab", "[SELECT a FROM other.u]"},
        {"select a from :file y", "[SELECT a FROM my file.kvr.t AS y]"},
    });
    // A parameter value in double quotes carries the database file ("" inside standing for one quote).
    struct TCase {
        const char* Text;
        const char* Database;
        const char* Table;
    };
    for (const TCase& C : {TCase{"select a from :file", "my file.kvr", "t"}, TCase{"select a from :qfile", "a\"b.kvr", "t"},
                           TCase{"select a from :tab", "", "u"}}) {
        SCOPED_TRACE(C.Text);
        TSource Src(C.Text);
        auto S = Src.Parse<TKVRSQLSelect>(Query);
        ASSERT_EQ(S->FromList.size(), 1u);
        EXPECT_EQ(S->FromList[0]->Kind, rkTable);
        EXPECT_EQ(S->FromList[0]->DatabaseName, C.Database);
        EXPECT_EQ(S->FromList[0]->TableName, C.Table);
        EXPECT_FALSE(S->FromList[0]->InMemory);
    }
}

TEST(KVRSQLSelect, ConditionsGroupingAndOrder) {
    TStoredQuery Query;
    CheckGolden(Query, {
        // WHERE, HAVING and ON read a select-list alias of a field as that field; GROUP BY keeps its names.
        {"select a x from t where x > 1", "[SELECT a AS x FROM t WHERE {(> a 1)}]"},
        {"select a x, b from t where x > 1 and b = 2", "[SELECT a AS x, b FROM t WHERE {(AND (> a 1) (= b 2))}]"},
        {"select a x from t group by x having x > 1", "[SELECT a AS x FROM t GROUP BY x HAVING {(> a 1)}]"},
        {"select a x from t join u on x = u.b", "[SELECT a AS x FROM (INNER JOIN t u ON {(= a u.b)})]"},
        {"select * from t join u on x = u.b", "[SELECT * FROM (INNER JOIN t u ON {(= x u.b)})]"},
        {"select a, b from t group by a, t.b", "[SELECT a, b FROM t GROUP BY a, t.b]"},
        {"select a from t where b = :col", "[SELECT a FROM t WHERE {(= b 'a' nullslow)}]"},
        // ORDER BY: positions, qualified names, directions, parameters (after "," too).
        {"select a x from t order by x", "[SELECT a AS x FROM t ORDER BY x]"},
        {"select a from t order by 1, t.a desc, b asc, :col, 2 desc", "[SELECT a FROM t ORDER BY 1, t.a DESC, b, a, 2 DESC]"},
        {"select a from t order by :col desc, :col", "[SELECT a FROM t ORDER BY a DESC, a]"},
        {"select a from t\norder by\n  'x', [y z]", "[SELECT a FROM t ORDER BY x, y z]"},
    });
    // A single block keeps its ORDER BY; the statement has none of its own.
    TSource Src("select a from t order by t.a desc, 2");
    auto S = Src.Parse(Query);
    EXPECT_TRUE(S->OrderBy.empty());
    const std::vector<TKVRSortSpecification>& O = S->RootNode->Select->OrderBy;
    ASSERT_EQ(O.size(), 2u);
    EXPECT_EQ(O[0].TableName, "t");
    EXPECT_EQ(O[0].ColumnName, "a");
    EXPECT_TRUE(O[0].Descending);
    EXPECT_EQ(O[1].TableName, "");
    EXPECT_EQ(O[1].ColumnName, "2");
    EXPECT_FALSE(O[1].Descending);
}

TEST(KVRSQLSelect, InMemoryQueryNamesEveryBaseTableInMemory) {
    TTestQuery Memory;
    CheckGolden(Memory, {
        {"select * from t", "[SELECT * FROM MEMORY t]"},
        {"select a, a, a from t", "[SELECT a, {a} AS a_1 DUP, {a} AS a_2 DUP FROM MEMORY t]"},
        {"select a from memory t", "[SELECT a FROM MEMORY t]"},
        {"select a from db.t", "[SELECT a FROM MEMORY db.t]"},
        {"select a from t x join u using (k)", "[SELECT a FROM (INNER JOIN MEMORY t AS x MEMORY u USING (k))]"},
        {"select * from (select a from t) x", "[SELECT * FROM (SUBQUERY [SELECT a FROM MEMORY t]) AS x]"},
        // The INTO target is in memory only when MEMORY is written.
        {"select a into x from t", "[SELECT a INTO x FROM MEMORY t] INTO x"},
    });
}

TEST(KVRSQLSelect, OneBlockParsedOnItsOwnStopsAtTheSetOperator) {
    // INSERT ... SELECT reads a single block: the set operator after it is left for the caller.
    TStoredQuery Query;
    TSource Src("select a into x from t where a > 1 union select b from u");
    auto S = Src.Parse<TKVRSQLSelect>(Query);
    EXPECT_EQ(S->Dump(), "[SELECT a INTO x FROM t WHERE {(> a 1)}]");
    EXPECT_EQ(S->IntoTableName, "x");
    EXPECT_FALSE(S->SelectAll);
    EXPECT_EQ(S->SelectList.Count(), 1);
    EXPECT_EQ(S->GroupBy.Count(), 0);
    EXPECT_EQ(Src.Rest(), "union");

    TSource All("select * from t");
    auto A = All.Parse<TKVRSQLSelect>(Query);
    EXPECT_TRUE(A->SelectAll);
    EXPECT_EQ(A->SelectList.Count(), 0);
}

TEST(KVRSQLSelect, StatementTakesTheIntoTargetOfItsSingleBlock) {
    TStoredQuery Query;
    TSource Src("select a into memory immediate db.x from t");
    auto S = Src.Parse(Query);
    EXPECT_EQ(S->IntoDatabaseName, "db");
    EXPECT_EQ(S->IntoTableName, "x");
    EXPECT_TRUE(S->IntoImmediate);
    EXPECT_TRUE(S->InMemoryTarget());
    ASSERT_TRUE(S->RootNode);
    EXPECT_EQ(S->RootNode->Kind, qkSelect);
    EXPECT_TRUE(S->RootNode->HasInto());
    EXPECT_FALSE(S->AreConditionsApplied(nullptr));
}

// ---- sub-queries -------------------------------------------------------------------------------------------

// The tables the sub-queries below name: a sub-query is planned while it is parsed, to learn whether it
// reads its enclosing query's row (correlated), so its tables must exist.
struct TSubqueryTables {
    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
    TSubqueryTables() { LoadTables(Db.Database(), "sql/subqparse/tables.sql"); }
};

TEST(KVRSQLSelect, SubqueriesParseThroughTheStatementEngine) {
    // The sub-query node remembers the token of its SELECT; the expression goes on after its ")". Only a
    // sub-query that reads a column of the enclosing row is correlated.
    TSubqueryTables Tables;
    CheckGolden(Tables.Query, {
        {"select a from t where a in (select b from u) and c = 1",
         "[SELECT a FROM t WHERE {(AND (IN a (SELECT@8)) (= c 1))}]"},
        {"select a from t where exists (select * from u where u.b = t.a)",
         "[SELECT a FROM t WHERE {(EXISTS (SELECT@7 correlated))}]"},
        {"select a from t where exists (select * from u where u.b = c)",
         "[SELECT a FROM t WHERE {(EXISTS (SELECT@7 correlated))}]"},
        {"select a from t where exists (select * from u where u.b = a)",
         "[SELECT a FROM t WHERE {(EXISTS (SELECT@7))}]"},  // u has a column a: its own
        {"select (select b from u) x, a from t", "[SELECT {(SELECT@2)} AS x, a FROM t]"},
        {"select (select max(b) from u where u.a = t.a) x, a from t",
         "[SELECT {(SELECT@2 correlated)} AS x, a FROM t]"},
        {"select a, count(*) from t group by a having count(*) > (select count(*) from u)",
         "[SELECT a, {(COUNT(*))} FROM t GROUP BY a HAVING {(> (COUNT(*)) (SELECT@19))}]"},
        {"select * from a join b on a.x in (select c from v)",
         "[SELECT * FROM (INNER JOIN a b ON {(IN a.x (SELECT@12))})]"},
        {"select a from t where a in (select b from u where b in (select c from v)) or a = 2",
         "[SELECT a FROM t WHERE {(OR (IN a (SELECT@8)) (= a 2))}]"},
        {"select a from t where a in (select b from u where b in (select c from v where v.c = t.z))",
         "[SELECT a FROM t WHERE {(IN a (SELECT@8 correlated))}]"},
    });
}

// Parses the sub-query of Node again where it starts and answers its dump; the lexer must end on the
// token after the sub-select, as the first parse did.
std::string ReparseAt(TKVRLexer& Lexer, IKVRQuery& Query, const TKVRExprNodeSubquery& Node) {
    EXPECT_TRUE(Lexer.SetCurrentCommand(Node.CommandNo));
    EXPECT_TRUE(Lexer.SetCurrentTokenNo(Node.TokenNo));
    auto S = CreateStatement<TKVRSQLUnion>(Lexer, &Query);
    EXPECT_EQ(Lexer.GetCurrentTokenNo(), Node.EndTokenNo());
    return S->Dump();
}

TEST(KVRSQLSelect, SubqueryParsesAgainWhereItStarts) {
    TSubqueryTables Tables;
    IKVRQuery& Query = Tables.Query;
    // In WHERE of a single block.
    {
        TSource Src("select a from t\nwhere a in (select b from u where b > 1 order by b)\n  and c = 1");
        auto S = Src.Parse(Query);
        auto Found = Subqueries(S->RootNode->Select->Where.get());
        ASSERT_EQ(Found.size(), 1u);
        EXPECT_EQ(Found[0]->CommandNo, 0);
        EXPECT_EQ(Found[0]->TokenNo, 8);
        EXPECT_FALSE(Found[0]->Correlated);
        EXPECT_EQ(ReparseAt(*Src.Lexer, Query, *Found[0]), "[SELECT b FROM u WHERE {(> b 1)} ORDER BY b]");
    }
    // In a derived table on the right of a set operation; the derived table's own sub-query is nested.
    {
        TSource Src("select a from t union\nselect * from (select b from u where b in (select c from v where c > 0)) x");
        auto S = Src.Parse(Query);
        ASSERT_EQ(S->RootNode->Kind, qkUnion);
        const TKVRSQLSelect& Outer = *S->RootNode->Right->Select;
        ASSERT_EQ(Outer.FromList.size(), 1u);
        ASSERT_EQ(Outer.FromList[0]->Kind, rkSubquery);
        const TKVRSQLUnion& Derived = *Outer.FromList[0]->Subquery;
        auto Found = Subqueries(Derived.RootNode->Select->Where.get());
        ASSERT_EQ(Found.size(), 1u);
        EXPECT_EQ(Found[0]->TokenNo, 17);
        EXPECT_EQ(ReparseAt(*Src.Lexer, Query, *Found[0]), "[SELECT c FROM v WHERE {(> c 0)}]");
    }
    // In the select list and in HAVING: two nodes, each at its own token.
    {
        TSource Src("select (select max(b) from u) m, a from t group by a having a > (select min(c) from v)");
        auto S = Src.Parse(Query);
        const TKVRSQLSelect& B = *S->RootNode->Select;
        ASSERT_TRUE(B.SelectList[0].IsExpression);
        auto InList = Subqueries(B.SelectList[0].Expression.get());
        auto InHaving = Subqueries(B.Having.get());
        ASSERT_EQ(InList.size(), 1u);
        ASSERT_EQ(InHaving.size(), 1u);
        EXPECT_EQ(ReparseAt(*Src.Lexer, Query, *InHaving[0]), "[SELECT {(MIN c)} FROM v]");
        EXPECT_EQ(ReparseAt(*Src.Lexer, Query, *InList[0]), "[SELECT {(MAX b)} FROM u]");
    }
}

TEST(KVRSQLSelect, SubqueryOfALaterCommandRemembersItsCommand) {
    TSubqueryTables Tables;
    IKVRQuery& Query = Tables.Query;
    TSource Src("select z from t;\nselect a from u\n  where a in (select b from v where b > 2)");
    ASSERT_TRUE(Src.Lexer->GetNextCommand());  // the second command
    auto S = Src.Parse(Query);
    auto Found = Subqueries(S->RootNode->Select->Where.get());
    ASSERT_EQ(Found.size(), 1u);
    EXPECT_EQ(Found[0]->CommandNo, 1);
    EXPECT_EQ(Found[0]->TokenNo, 8);
    // Parsed again from another command, it finds its own.
    ASSERT_TRUE(Src.Lexer->SetCurrentCommand(0));
    EXPECT_EQ(ReparseAt(*Src.Lexer, Query, *Found[0]), "[SELECT b FROM v WHERE {(> b 2)}]");
}

TEST(KVRSQLSelect, ProcessorRunsASubqueryInTheSecondCommand) {
    TDiskDatabase Db;
    LoadTables(Db.Database(), "sql/subqparse/tables.sql");
    TTestQuery Query(Db.Database());
    const TScriptResult R =
        RunScript(Query, "start transaction;\nselect a from u\n  where a in (select b from v where b > 2)");
    EXPECT_TRUE(R.HasCursor);
    EXPECT_TRUE(R.Rows.empty());  // v's b > 2 is 3: no a of u
    EXPECT_TRUE(Db.Database().InTransaction());  // the first command ran
    RunScript(Query, "rollback");
}

// ---- through the processor ---------------------------------------------------------------------------------

TEST(KVRSQLSelect, ProcessorRunsTheLastQueryOfAScript) {
    TDiskDatabase Db;
    LoadTables(Db.Database(), "sql/subqparse/tables.sql");
    TTestQuery Query(Db.Database());
    struct TCase {
        const char* Text;
        std::vector<std::string> Rows;
    };
    for (const TCase& C : {TCase{"select a from t", {"1", "2"}}, TCase{"(select a from t)", {"1", "2"}},
                           TCase{"((select a from t) union select b from u) order by 1", {"1", "2", "5"}},
                           TCase{"select a from t union select a from u order by 1;", {"1", "2"}},
                           TCase{"select a from u; select c from t order by c desc", {"3", "1"}}}) {
        SCOPED_TRACE(C.Text);
        const TScriptResult R = RunScript(Query, C.Text);
        EXPECT_TRUE(R.HasCursor);
        EXPECT_EQ(R.Rows, C.Rows);
    }
    // A table that does not exist stops the script at its statement.
    EXPECT_EQ(ScriptCode(Query, "select a from t; select a from nosuch"), errAOOpenTable);
    // A parse error stops the script before anything runs.
    EXPECT_EQ(ScriptCode(Query, "select a from 5; select a from t"), errFromTableExpected);
    EXPECT_EQ(ScriptCode(Query, "select a\nfrom t x y"), errSelectTrailingToken);
    // A statement refused for what follows it is freed at once, like one that fails to parse.
    {
        TKVRLocalSQLProcessor Trailing(&Query);
        Trailing.SetSQLText("select a from t x y");
        EXPECT_EQ(RaisedBy([&] { Trailing.Execute(); }).Code, errSelectTrailingToken);
        EXPECT_EQ(Trailing.CurrentStatement(), nullptr);
    }

    // A statement that fails to run is gone with the script.
    TKVRLocalSQLProcessor P(&Query);
    P.SetSQLText("select a from t order by 7");
    EXPECT_EQ(RaisedBy([&] { P.Execute(); }).Code, errOrderByPosition);
    EXPECT_EQ(P.CurrentStatement(), nullptr);
}

// ---- limits --------------------------------------------------------------------------------------------------

// The message of 38806 with the token where the tree grew too high ("" at the end: the last token's place).
std::string TooHigh(const std::string& Token, int Column) {
    return "Query too deep: more than 500 levels of joins, set operations and derived tables: '" + Token +
           "' found at line 1, column " + std::to_string(Column);
}

TEST(KVRSQLSelect, NestingPastTheLimitRaises) {
    TStoredQuery Query;
    struct TCase {
        std::string Text;
        std::int32_t Code;  // 0: parses
        std::string Message;
    };
    const std::string From = "select * from ";  // 14 characters
    const std::string ChainHead = "select * from t0";
    const TCase Cases[] = {
        // The statement is one level, each parenthesis of a reference one more, the table inside another.
        {From + Repeat("(", 150) + "t" + Repeat(")", 150), 0, ""},
        {From + Repeat("(", 198) + "t" + Repeat(")", 198), 0, ""},
        {From + Repeat("(", 199) + "t" + Repeat(")", 199), errQueryNestingTooDeep,
         "Query nested too deeply: more than 200 levels at line 1, column 214"},
        {From + Repeat("(", 250) + "t" + Repeat(")", 250), errQueryNestingTooDeep,
         "Query nested too deeply: more than 200 levels at line 1, column 214"},
        // Parentheses of a query expression.
        {Repeat("(", 150) + "select a from t" + Repeat(")", 150), 0, ""},
        {Repeat("(", 200) + "select a from t" + Repeat(")", 200), errQueryNestingTooDeep,
         "Query nested too deeply: more than 200 levels at line 1, column 200"},
        // Derived tables inside derived tables: three levels each.
        {Repeat("select * from (", 66) + "select a from t" + Repeat(") x", 66), 0, ""},
        {Repeat("select * from (", 80) + "select a from t" + Repeat(") x", 80), errQueryNestingTooDeep,
         "Query nested too deeply: more than 200 levels at line 1, column 1006"},
        // A reference right of JOIN is one level deeper than its left neighbour.
        {ChainHead + Repeat(" join t", 198), 0, ""},
        {ChainHead + Repeat(" join t", 199), errQueryNestingTooDeep,
         "Query nested too deeply: more than 200 levels at line 1, column 1409"},
        // Trees: at most 500 high. A chain of joins makes the reference one higher for each join, the
        // block one higher than its highest reference and the statement's leaf one higher again; a chain of
        // set operations makes the node one higher for each. The check stands where the tree grew too high.
        {ChainHead + Repeat(" join t using (x)", 497), 0, ""},
        {ChainHead + Repeat(" join t using (x)", 498), errQueryTooHigh, TooHigh("", 16 + 498 * 17)},
        {ChainHead + Repeat(" join t using (x)", 600), errQueryTooHigh, TooHigh("join", 16 + 500 * 17 + 2)},
        {"select a from t" + Repeat(" union select a from t", 497), 0, ""},
        {"select a from t" + Repeat(" union select a from t", 498), errQueryTooHigh, TooHigh("", 15 + 498 * 22)},
        {"select a from t" + Repeat(" union select a from t", 600), errQueryTooHigh,
         TooHigh("union", 15 + 498 * 22 + 2)},
        {"select a from t" + Repeat(" intersect select a from t", 600), errQueryTooHigh,
         TooHigh("intersect", 15 + 498 * 26 + 2)},
        // Chains in parentheses stack up: the third chain of 200 grows the tree past 500 at its 98th union.
        {"(((select a from t" + Repeat(Repeat(" union select a from t", 200) + ")", 3), errQueryTooHigh,
         TooHigh("union", 18 + 2 * (200 * 22 + 1) + 98 * 22 + 2)},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text.substr(0, 60) + "... (" + std::to_string(C.Text.size()) + " characters)");
        TSource Src(C.Text);
        const TRaised R = RaisedBy([&] { Src.Parse(Query); });
        EXPECT_EQ(R.Code, C.Code);
        EXPECT_EQ(R.Text, C.Code ? Native(C.Message, C.Code) : std::string());
    }
    // The levels of a failed parse are all given back: the deepest accepted nesting still parses.
    TSource Again(From + Repeat("(", 198) + "t" + Repeat(")", 198));
    EXPECT_EQ(Again.Parse(Query)->Dump(), "[SELECT * FROM t]");
}

TEST(KVRSQLSelect, LongChainsDumpAndFree) {
    TStoredQuery Query;
    TSource Unions("select a from t" + Repeat(" union all select a from t", 200));
    auto U = Unions.Parse(Query);
    EXPECT_EQ(U->Dump(), Repeat("(UNION ALL ", 200) + "[SELECT a FROM t]" + Repeat(" [SELECT a FROM t])", 200));
    TSource Joins("select * from t" + Repeat(" join t using (x)", 200));
    auto J = Joins.Parse(Query);
    EXPECT_EQ(J->Dump(), "[SELECT * FROM " + Repeat("(INNER JOIN ", 200) + "t" + Repeat(" t USING (x))", 200) + "]");
}

TEST(KVRSQLSelect, DeepTreesFreeWithoutRecursion) {
    // Trees far deeper than a parse makes (a recursive free of this depth overflows the stack) are freed
    // without recursing along their chains.
    auto R = std::make_unique<TKVRTableReference>();
    R->TableName = "t";
    for (int I = 0; I < 100000; ++I) R->MakeJoin(std::make_unique<TKVRTableReference>(), jkInner, false, {}, nullptr);
    R.reset();
    auto N = std::make_unique<TKVRQueryExprNode>();
    for (int I = 0; I < 100000; ++I) N->MakeSetOperation(qkUnion, std::make_unique<TKVRQueryExprNode>(), false, false, {});
    EXPECT_FALSE(N->HasInto());
    N.reset();
}

// ---- the parsed-form classes -----------------------------------------------------------------------------------

TEST(KVRSQLSelectParts, SelectListItemsCopyOnlyWithoutExpression) {
    TKVRSelectListItem Plain;
    Plain.TableName = "t";
    Plain.FieldName = "a";
    Plain.Alias = "x";
    Plain.AllFields = true;
    const TKVRSelectListItem Copy(Plain);
    EXPECT_EQ(Copy.TableName, "t");
    EXPECT_EQ(Copy.FieldName, "a");
    EXPECT_EQ(Copy.Alias, "x");
    EXPECT_TRUE(Copy.AllFields);

    TKVRSelectListItem Computed;
    Computed.IsExpression = true;
    Computed.Duplicate = true;
    Computed.FieldName = "a";
    Computed.Alias = "a_1";
    Computed.Expression = std::make_unique<TKVRExpression>();
    TKVRExpression* const Held = Computed.Expression.get();
    const std::string CopyRefused =
        Native("A select-list item that holds an expression cannot be copied", errSelectItemCopied);
    EXPECT_EQ(RaisedBy([&] { TKVRSelectListItem C(Computed); }).Text, CopyRefused);
    // A refused assignment leaves the target as it was.
    TKVRSelectListItem Target(Plain);
    EXPECT_EQ(RaisedBy([&] { Target = Computed; }).Code, errSelectItemCopied);
    EXPECT_EQ(Target.FieldName, "a");
    EXPECT_EQ(Target.Alias, "x");
    EXPECT_FALSE(Target.Expression);
    TKVRFields Fields;
    EXPECT_EQ(RaisedBy([&] { Fields.Add(Computed); }).Code, errSelectItemCopied);
    EXPECT_EQ(Fields.Count(), 0);

    // Moves carry the expression.
    Fields.Add(std::move(Computed));
    ASSERT_EQ(Fields.Count(), 1);
    EXPECT_EQ(Fields[0].Expression.get(), Held);
    EXPECT_TRUE(Fields[0].IsExpression);
    EXPECT_TRUE(Fields[0].Duplicate);
    EXPECT_EQ(Fields[0].Alias, "a_1");
    TKVRSelectListItem Moved(std::move(Fields[0]));
    EXPECT_EQ(Moved.Expression.get(), Held);
    Fields.Add(Plain);
    EXPECT_EQ(Fields.Count(), 2);
    EXPECT_EQ(Fields[1].FieldName, "a");
}

TEST(KVRSQLSelectParts, MakeJoinMovesTheReferenceIntoLeft) {
    TKVRTableReference R;
    R.DatabaseName = "db";
    R.TableName = "t";
    R.Alias = "x";
    R.Password = "pw";
    R.InMemory = true;
    auto Right = std::make_unique<TKVRTableReference>();
    Right->TableName = "u";
    TKVRTableReference* const RightHeld = Right.get();
    auto On = std::make_unique<TKVRExpression>();
    TKVRExpression* const OnHeld = On.get();
    R.MakeJoin(std::move(Right), jkLeft, true, {"k"}, std::move(On));

    EXPECT_EQ(R.Kind, rkJoin);
    EXPECT_EQ(R.JoinKind, jkLeft);
    EXPECT_TRUE(R.Natural);
    EXPECT_EQ(R.Right.get(), RightHeld);
    EXPECT_EQ(R.On.get(), OnHeld);
    EXPECT_EQ(R.Using, std::vector<std::string>{"k"});
    // The join keeps its own names: it carries the leftmost table's.
    EXPECT_EQ(R.TableName, "t");
    EXPECT_EQ(R.Alias, "x");
    EXPECT_EQ(R.DatabaseName, "db");
    ASSERT_TRUE(R.Left);
    const TKVRTableReference& L = *R.Left;
    EXPECT_EQ(L.Kind, rkTable);
    EXPECT_EQ(L.DatabaseName, "db");
    EXPECT_EQ(L.TableName, "t");
    EXPECT_EQ(L.Alias, "x");
    EXPECT_EQ(L.Password, "pw");
    EXPECT_TRUE(L.InMemory);
    EXPECT_FALSE(L.Natural);
    EXPECT_FALSE(L.Left);
    EXPECT_FALSE(L.Right);
    EXPECT_TRUE(L.Using.empty());
    EXPECT_FALSE(L.On);

    // A second join moves the first into Left, with its inputs, condition and flags.
    R.MakeJoin(std::make_unique<TKVRTableReference>(), jkCross, false, {}, nullptr);
    EXPECT_EQ(R.JoinKind, jkCross);
    EXPECT_FALSE(R.Natural);
    EXPECT_TRUE(R.Using.empty());
    EXPECT_FALSE(R.On);
    EXPECT_EQ(R.TableName, "t");
    ASSERT_TRUE(R.Left);
    EXPECT_EQ(R.Left->Kind, rkJoin);
    EXPECT_EQ(R.Left->JoinKind, jkLeft);
    EXPECT_TRUE(R.Left->Natural);
    EXPECT_EQ(R.Left->Right.get(), RightHeld);
    EXPECT_EQ(R.Left->On.get(), OnHeld);
    EXPECT_EQ(R.Left->Using, std::vector<std::string>{"k"});
    ASSERT_TRUE(R.Left->Left);
    EXPECT_EQ(R.Left->Left->TableName, "t");

    // A derived table's statement moves with it.
    TStoredQuery Query;
    TSource Src("select * from (select a from t) x");
    auto S = Src.Parse<TKVRSQLSelect>(Query);
    TKVRTableReference& D = *S->FromList[0];
    TKVRSQLUnion* const Derived = D.Subquery.get();
    D.MakeJoin(std::make_unique<TKVRTableReference>(), jkInner, false, {}, nullptr);
    EXPECT_FALSE(D.Subquery);
    EXPECT_EQ(D.Left->Kind, rkSubquery);
    EXPECT_EQ(D.Left->Subquery.get(), Derived);
    EXPECT_EQ(D.Left->Alias, "x");
}

TEST(KVRSQLSelectParts, MakeSetOperationAndTheLeafQuestions) {
    TStoredQuery Query;
    TSource Src("select a from t; select a into x from u; select a from v");
    auto Leaf = [&]() {
        auto N = std::make_unique<TKVRQueryExprNode>();
        N->Select = CreateStatement<TKVRSQLSelect>(*Src.Lexer, &Query);
        Src.Lexer->GetNextCommand();
        return N;
    };
    auto Root = Leaf();
    TKVRSQLSelect* const First = Root->Select.get();
    EXPECT_FALSE(Root->HasInto());
    EXPECT_FALSE(Root->AreConditionsApplied(nullptr));

    auto Second = Leaf();
    TKVRQueryExprNode* const SecondHeld = Second.get();
    Root->MakeSetOperation(qkUnion, std::move(Second), true, true, {"a", "b"});
    EXPECT_EQ(Root->Kind, qkUnion);
    EXPECT_FALSE(Root->Select);
    EXPECT_TRUE(Root->All);
    EXPECT_TRUE(Root->Corresponding);
    EXPECT_EQ(Root->ByColumns, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(Root->Left);
    EXPECT_EQ(Root->Left->Kind, qkSelect);
    EXPECT_EQ(Root->Left->Select.get(), First);
    EXPECT_EQ(Root->Right.get(), SecondHeld);
    EXPECT_TRUE(Root->HasInto());  // the right leaf has INTO x

    Root->MakeSetOperation(qkExcept, Leaf(), false, false, {});
    EXPECT_EQ(Root->Kind, qkExcept);
    EXPECT_FALSE(Root->All);
    EXPECT_FALSE(Root->Corresponding);
    EXPECT_TRUE(Root->ByColumns.empty());
    ASSERT_TRUE(Root->Left);
    EXPECT_EQ(Root->Left->Kind, qkUnion);
    EXPECT_TRUE(Root->Left->All);
    EXPECT_EQ(Root->Left->ByColumns, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Root->Left->Right.get(), SecondHeld);
    EXPECT_TRUE(Root->HasInto());  // found deep on the left
    EXPECT_FALSE(Root->AreConditionsApplied(nullptr));
    SecondHeld->Select->IntoTableName.clear();
    EXPECT_FALSE(Root->HasInto());

    // Until a statement is planned no condition counts as applied.
    TSource One("select a from t where a = 1");
    auto S = One.Parse(Query);
    EXPECT_FALSE(S->AreConditionsApplied(nullptr));
    EXPECT_FALSE(S->RootNode->Select->AreConditionsApplied(nullptr));
    TKVRSQLUnion Empty(*One.Lexer, &Query);
    EXPECT_FALSE(Empty.AreConditionsApplied(nullptr));
}

}  // namespace
