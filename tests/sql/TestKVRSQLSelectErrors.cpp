// The SELECT parser's errors: for each clause the code and the full message with the token, line and
// column where parsing stopped; errors of the expression parser and of nested statements pass through
// unchanged, and the partly built statement is freed on every path.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRSQLCommand.h"
#include "engine/sql/KVRSQLSelect.h"
#include "tests/sql/SQLTestSupport.h"
#include "tests/sql/SelectTestSupport.h"

using namespace sqltest;
using namespace selecttest;

namespace {

// One error case: the statement text, the native error code the parse must raise, and the English
// message that Native combines with that code into the exact text expected from the exception.
struct TErrorCase {
    const char* Text;
    std::int32_t Code;
    // Quoted tokens appear without their quotes or parameter colon, and '' stands for the empty
    // token met at the end of the text.
    const char* Message;
};

// The message for INTO inside a set operation has no token or position, and it is compared word
// for word, so it is kept exactly as the parser raises it.
const std::string SetOperationInto =
    "UNION subselect cannot contain INTO caluse. Use SELECT * INTO table FROM (select ... union select ...) instead";

// Each case is parsed on its own and must fail with EKVRException. An error at the end of the text
// reports the last token read. In "select top" that is 'top' at column 8, and in "select a from
// memory" it is 'memory' at column 15. A parameter is reported at its colon but named without it:
// in "select top :word a from t" the colon is column 12 and the token shown is 'word'.
TEST(KVRSQLSelectErrors, EveryClauseWithItsPosition) {
    // Grouped by clause. A case inside a nested SELECT, a set operation or an expression must
    // raise that inner parser's own code and position, which shows the error reaches the caller
    // unchanged. The parameters :nul, :empty, :big, :huge, :word and :onlyfile come from the test
    // support; the cases only rely on each of them being refused where a name or integer is
    // needed.
    const TErrorCase Cases[] = {
        // FROM
        {"select a\nfrom", errExpectNextTokenEnd, "Unexpected end of SQL command found at line 2, column 1"},
        {"select a\n  from 5", errFromTableExpected, "Table name expected, but '5' found at line 2, column 8"},
        {"select a from ,", errFromTableExpected, "Table name expected, but ',' found at line 1, column 15"},
        {"select a\n  from t,\n 5", errFromNextTableExpected, "Table name expected, but '5' found at line 3, column 2"},
        {"select a from t, memory 5", errFromNextReference, "Table name expected, but '5' found at line 1, column 25"},
        {"select a from t, :open", errFromNextReference, "Table name expected, but 'open' found at line 1, column 18"},
        {"select a from memory 5", errFromFirstReference, "Table name expected, but '5' found at line 1, column 22"},
        {"select a from\n :open", errFromFirstReference, "Table name expected, but 'open' found at line 2, column 2"},
        {"select a from db. 5", errFromFirstReference, "Table name expected, but '5' found at line 1, column 19"},
        {"select a from memory", errExpectNextTokenEnd, "Unexpected end of SQL command found at line 1, column 15"},
        {"select a t", errFromExpected, "Token 'FROM' expected, but '' found at line 1, column 10"},
        {"select a t\n where b", errFromExpected, "Token 'FROM' expected, but 'where' found at line 2, column 2"},
        {"select a from t\n  password x", errFromPasswordExpected,
         "Quoted password expected (for PASSWORD \"passwordData\"), but 'x' found at line 2, column 12"},
        {"select a from t password 5", errFromPasswordExpected,
         "Quoted password expected (for PASSWORD \"passwordData\"), but '5' found at line 1, column 26"},
        {"select a from t password", errExpectNextTokenEnd, "Unexpected end of SQL command found at line 1, column 17"},
        {"select a from (5)", errParenReferenceExpected, "Field name expected, but '5' found at line 1, column 16"},
        {"select a from\n(\n)", errParenReferenceExpected, "Field name expected, but ')' found at line 3, column 1"},
        // Joins
        {"select * from a\n cross x", errJoinAfterCross, "Unexpected token 'x' found at line 2, column 8"},
        {"select * from a natural x", errJoinAfterNatural, "Unexpected token 'x' found at line 1, column 25"},
        {"select * from a inner x", errJoinAfterInner, "Unexpected token 'x' found at line 1, column 23"},
        {"select * from a\n left x", errJoinAfterLeft, "Unexpected token 'x' found at line 2, column 7"},
        {"select * from a right x", errJoinAfterRight, "Unexpected token 'x' found at line 1, column 23"},
        {"select * from a full x", errJoinAfterFull, "Unexpected token 'x' found at line 1, column 22"},
        {"select * from a full outer x", errJoinAfterOuter, "Unexpected token 'x' found at line 1, column 28"},
        {"select * from a left outer\n   x", errJoinAfterOuter, "Unexpected token 'x' found at line 2, column 4"},
        {"select * from a natural outer x", errJoinAfterOuter, "Unexpected token 'x' found at line 1, column 31"},
        {"select * from a cross", errExpectNextTokenEnd, "Unexpected end of SQL command found at line 1, column 17"},
        {"select * from a left where", errJoinExpected, "Token 'JOIN' expected, but 'where' found at line 1, column 22"},
        {"select * from a outer join b", errJoinExpected, "Token 'JOIN' expected, but 'outer' found at line 1, column 17"},
        {"select * from a inner outer join b", errJoinExpected, "Token 'JOIN' expected, but 'outer' found at line 1, column 23"},
        {"select * from a cross outer join b", errJoinExpected, "Token 'JOIN' expected, but 'outer' found at line 1, column 23"},
        {"select * from a join\n 5", errJoinTableExpected, "Table name expected, but '5' found at line 2, column 2"},
        {"select * from a join memory 5", errJoinTableExpected, "Table name expected, but '5' found at line 1, column 29"},
        {"select * from a join b\nusing x", errUsingParenExpected, "Token '(' expected, but 'x' found at line 2, column 7"},
        {"select * from a join b using", errUsingParenExpected, "Token '(' expected, but '' found at line 1, column 24"},
        // TOP
        {"select top x a from t", errTopCountExpected, "Integer expected, but 'x' found at line 1, column 12"},
        {"select top -1 a from t", errTopCountExpected, "Integer expected, but '-' found at line 1, column 12"},
        {"select top 1.5 a from t", errTopCountExpected, "Integer expected, but '1.5' found at line 1, column 12"},
        {"select\ntop 2147483648 a from t", errTopCountExpected, "Integer expected, but '2147483648' found at line 2, column 5"},
        {"select top 99999999999999999999 a from t", errTopCountExpected,
         "Integer expected, but '99999999999999999999' found at line 1, column 12"},
        {"select top :nul a from t", errTopCountExpected, "Integer expected, but 'nul' found at line 1, column 12"},
        {"select top :big a from t", errTopCountExpected, "Integer expected, but 'big' found at line 1, column 12"},
        {"select top 1,\n x a from t", errTopFirstRowExpected, "Integer expected, but 'x' found at line 2, column 2"},
        {"select top 1, 2147483648 a from t", errTopFirstRowExpected,
         "Integer expected, but '2147483648' found at line 1, column 15"},
        {"select top 1, :nul a from t", errTopFirstRowExpected, "Integer expected, but 'nul' found at line 1, column 15"},
        {"select top", errExpectNextTokenEnd, "Unexpected end of SQL command found at line 1, column 8"},
        // A parameter that holds no integer is refused at the parameter, like a word.
        {"select top :word a from t", errTopCountExpected, "Integer expected, but 'word' found at line 1, column 12"},
        {"select top :huge a from t", errTopCountExpected, "Integer expected, but 'huge' found at line 1, column 12"},
        {"select top 1, :word a from t", errTopFirstRowExpected, "Integer expected, but 'word' found at line 1, column 15"},
        // A parameter without a value names nothing: no table, no INTO target, no sort column.
        {"select a into :nul from t", errIntoTableExpected, "Table name expected, but 'nul' found at line 1, column 15"},
        {"select a into :empty from t union select a from u", errIntoTableExpected,
         "Table name expected, but 'empty' found at line 1, column 15"},
        {"select a into db.:nul from t", errIntoTableAfterDatabase, "Table name expected, but 'nul' found at line 1, column 18"},
        {"select a from :nul", errFromFirstReference, "Table name expected, but 'nul' found at line 1, column 15"},
        {"select a from t, :empty", errFromNextReference, "Table name expected, but 'empty' found at line 1, column 18"},
        {"select a from :onlyfile", errFromFirstReference, "Table name expected, but 'onlyfile' found at line 1, column 15"},
        {"select a from db.:nul", errFromFirstReference, "Table name expected, but 'nul' found at line 1, column 18"},
        {"select a from t order by :nul", errOrderByColumnExpected, "Field name expected, but 'nul' found at line 1, column 26"},
        {"select a from t order by a, :empty", errOrderByColumnExpected,
         "Field name expected, but 'empty' found at line 1, column 29"},
        // An operator sign is a word to the lexer, but it never names a column, an alias or a table.
        {"select a > from t", errFromExpected, "Token 'FROM' expected, but '>' found at line 1, column 10"},
        {"select a = 1 from t", errFromExpected, "Token 'FROM' expected, but '=' found at line 1, column 10"},
        {"select a as * from t", errSelectAliasExpected, "Field pseudonym expected, but '*' found at line 1, column 13"},
        {"select a from *", errFromTableExpected, "Table name expected, but '*' found at line 1, column 15"},
        {"select a from t, <>", errFromNextTableExpected, "Table name expected, but '<>' found at line 1, column 18"},
        {"select a into - from t", errIntoTableExpected, "Table name expected, but '-' found at line 1, column 15"},
        {"select * from a join b using (*)", errNameListFirstName,
         "Field name expected, but expression '*...' found at line 1, column 31"},
        {"select * from a join b using (x, /)", errNameListSeparator, "Unexpected token '/' found at line 1, column 34"},
        {"select a from t order by =", errOrderByColumnExpected, "Field name expected, but '=' found at line 1, column 26"},
        {"select a from t order by a, ||", errOrderByNextColumn, "Unexpected token '||' found at line 1, column 29"},
        {"select a from t order by t.*", errOrderByColumnAfterDot, "Unexpected token '*' found at line 1, column 28"},
        {"select a from t order by t.:nul", errOrderByColumnAfterDot, "Unexpected token 'nul' found at line 1, column 28"},
        // Select list
        {"select", errValueExpressionEnd, "Unexpected end of SQL command found at line 1, column 1"},
        {"select distinct\n top 5", errValueExpressionEnd, "Unexpected end of SQL command found at line 2, column 6"},
        {"select , from t", errSelectItemExpected, "Expression expected, but ',' found at line 1, column 8"},
        {"select a,\nfrom t", errSelectItemExpected, "Expression expected, but 'from' found at line 2, column 1"},
        {"select all distinct a from t", errSelectItemExpected, "Expression expected, but 'distinct' found at line 1, column 12"},
        {"select t.*, t.*, * from t", errSelectItemExpected, "Expression expected, but '*' found at line 1, column 18"},
        {"select a as 5 from t", errSelectAliasExpected, "Field pseudonym expected, but '5' found at line 1, column 13"},
        {"select a as\nfrom t", errSelectAliasExpected, "Field pseudonym expected, but 'from' found at line 2, column 1"},
        // INTO
        {"select a into , from t", errIntoTableExpected, "Table name expected, but ',' found at line 1, column 15"},
        {"select a into memory\n 5 from t", errIntoTableExpected, "Table name expected, but '5' found at line 2, column 2"},
        {"select a into memory immediate 5 from t", errIntoTableExpected,
         "Table name expected, but '5' found at line 1, column 32"},
        {"select a into db. from t", errIntoTableAfterDatabase, "Table name expected, but 'from' found at line 1, column 19"},
        {"select a into db.\n  5 from t", errIntoTableAfterDatabase, "Table name expected, but '5' found at line 2, column 3"},
        // A word names the INTO table: FROM here, IMMEDIATE when no MEMORY stands before it.
        {"select a into\nfrom t", errFromExpected, "Token 'FROM' expected, but 't' found at line 2, column 6"},
        {"select a into immediate u from t", errFromExpected, "Token 'FROM' expected, but 'u' found at line 1, column 25"},
        {"select a into x from t union select a from u", errSetOperationInto, SetOperationInto.c_str()},
        {"select a from t union select a into x from u", errSetOperationInto, SetOperationInto.c_str()},
        {"select a from t intersect (select a into x from u) union select a from v", errSetOperationInto,
         SetOperationInto.c_str()},
        // GROUP BY, ORDER BY
        {"select a from t\ngroup x", errGroupByExpected, "Token 'BY' expected, but 'x' found at line 2, column 7"},
        {"select a from t group", errGroupByExpected, "Token 'BY' expected, but '' found at line 1, column 17"},
        {"select a from t\n\norder  x", errOrderByExpected, "Token 'BY' expected, but 'x' found at line 3, column 8"},
        {"select a from t order by ,", errOrderByColumnExpected, "Field name expected, but ',' found at line 1, column 26"},
        {"select a from t order by\n 1.5", errOrderByColumnExpected, "Field name expected, but '1.5' found at line 2, column 2"},
        {"select a from t order by t. 5", errOrderByColumnAfterDot, "Unexpected token '5' found at line 1, column 29"},
        {"select a from t order by t.\n,", errOrderByColumnAfterDot, "Unexpected token ',' found at line 2, column 1"},
        {"select a from t order by t.", errExpectNextTokenEnd, "Unexpected end of SQL command found at line 1, column 27"},
        {"select a from t order by a, ,", errOrderByNextColumn, "Unexpected token ',' found at line 1, column 29"},
        {"select a from t order by a,\n  1.5", errOrderByNextColumn, "Unexpected token '1.5' found at line 2, column 3"},
        {"select a from t order by a,", errExpectNextTokenEnd, "Unexpected end of SQL command found at line 1, column 27"},
        // Set operations
        {"select a from t union 5", errQuerySelectExpected, "Token 'SELECT' expected, but '5' found at line 1, column 23"},
        {"select a from t\nunion\n(5)", errQuerySelectExpected, "Token 'SELECT' expected, but '5' found at line 3, column 2"},
        {"select a from t intersect update", errQuerySelectExpected,
         "Token 'SELECT' expected, but 'update' found at line 1, column 27"},
        {"select a from t union", errQuerySelectExpected, "Token 'SELECT' expected, but '' found at line 1, column 17"},
        {"select a from t union corresponding by\n x select a from u", errCorrespondingParen,
         "Token '(' expected, but 'x' found at line 2, column 2"},
        {"select a from t union corresponding by", errCorrespondingParen,
         "Token '(' expected, but '' found at line 1, column 37"},
        // The expression parser's errors, and a nested statement's, pass through.
        {"select a +\n from t", errUnexpectedToken, "Unexpected token 'from' found at line 2, column 2"},
        {"select a from t where 1 +", errExpectEnd, "Unexpected end of SQL command found at line 1, column 25"},
        {"select a from t where", errConditionEnd, "Unexpected end of SQL command found at line 1, column 17"},
        {"select a from t\n having", errConditionEnd, "Unexpected end of SQL command found at line 2, column 2"},
        {"select * from a join b on", errConditionEnd, "Unexpected end of SQL command found at line 1, column 24"},
        {"select a from t group by 1", errFieldListNotField,
         "Field name expected, but expression '1...' found at line 1, column 26"},
        {"select * from (select a\n from 5) x", errFromTableExpected, "Table name expected, but '5' found at line 2, column 7"},
        {"select a from t where a in\n (select b from 5)", errFromTableExpected,
         "Table name expected, but '5' found at line 2, column 17"},
        {"select a from t where a in (select b from u union 5)", errQuerySelectExpected,
         "Token 'SELECT' expected, but '5' found at line 1, column 51"},
        {"select (select b into x from u union select c from v) from t", errSetOperationInto, SetOperationInto.c_str()},
    };
    // One query object serves every case, while each case gets a fresh TSource, so only the text
    // changes from one iteration to the next.
    TStoredQuery Query;
    for (const TErrorCase& C : Cases) {
        // The loop runs as a single test, so the trace puts the failing statement's text into any
        // failure report; without it a mismatch would not say which case broke.
        SCOPED_TRACE(C.Text);
        TSource Src(C.Text);
        // RaisedBy runs the parse and records what it throws as a kind, a code and a text, which
        // the three checks below read.
        const TRaised R = RaisedBy([&] { Src.Parse(Query); });
        // The exception type is checked only in this test, to show that errors passed through from
        // the expression parser and from nested statements keep the same kind.
        EXPECT_EQ(R.Kind, "EKVRException");
        EXPECT_EQ(R.Code, C.Code);
        // Comparing the whole text also checks the token and the line and column, not just the
        // code.
        EXPECT_EQ(R.Text, Native(C.Message, C.Code));
    }
}

// These errors come from tokens left over after a complete SELECT, so the cases run through
// RunScript instead of Parse. In "select a from t x y" the word x is taken as the alias of t, and
// y at column 19 is the first token no clause accepts. A parenthesised SELECT takes no alias, so
// in "(select a from t) x" it is x itself, at column 19, that is reported.
TEST(KVRSQLSelectErrors, TrailingTokensThroughTheProcessor) {
    const TErrorCase Cases[] = {
        {"select a from t x y", errSelectTrailingToken, "End of SQL command expected, but 'y' found at line 1, column 19"},
        {"select *\n  from t 'a'", errSelectTrailingToken, "End of SQL command expected, but 'a' found at line 2, column 10"},
        {"(select a from t) x", errSelectTrailingToken, "End of SQL command expected, but 'x' found at line 1, column 19"},
        {"select a from t password 'pw' x", errSelectTrailingToken,
         "End of SQL command expected, but 'x' found at line 1, column 31"},
        {"select a from t order by a b", errSelectTrailingToken,
         "End of SQL command expected, but 'b' found at line 1, column 28"},
        // An operator sign after a table is no alias.
        {"select * from t *", errSelectTrailingToken, "End of SQL command expected, but '*' found at line 1, column 17"},
    };
    // A single test query receives every script; each case is expected to fail before any data is
    // read.
    TTestQuery Memory;
    for (const TErrorCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        // Only the code and text are checked here; the exception kind is covered by the first
        // test.
        const TRaised R = RaisedBy([&] { RunScript(Memory, C.Text); });
        EXPECT_EQ(R.Code, C.Code);
        EXPECT_EQ(R.Text, Native(C.Message, C.Code));
    }
}

// Calling the SELECT parser directly, without dispatch on the first word, needs a leading SELECT
// keyword. An empty command fails first with errSelectBlank, whose message has no token or
// position. The cases then show that a parenthesis, another statement's keyword or a quoted string
// reading select are refused with errSelectExpected at the first token.
TEST(KVRSQLSelectErrors, ABlockParsedOnItsOwnMustStartWithSelect) {
    TStoredQuery Query;
    // Empty source text; AddCommand gives the lexer one command with nothing in it for the
    // statement to read.
    TKVRLexer Blank("", false, nullptr);
    Blank.AddCommand();
    // CreateStatement builds the SELECT statement over the blank lexer and the shared query, and
    // its parse fails before any token is read.
    TRaised R = RaisedBy([&] { CreateStatement<TKVRSQLSelect>(Blank, &Query); });
    EXPECT_EQ(R.Code, errSelectBlank);
    EXPECT_EQ(R.Text, Native("Blank SQL command", errSelectBlank));

    const TErrorCase Cases[] = {
        {"(select a from t)", errSelectExpected, "SQL token expected, but '(' found at line 1, column 1"},
        {"\n  update t set a = 1", errSelectExpected, "SQL token expected, but 'update' found at line 2, column 3"},
        {"'select'", errSelectExpected, "SQL token expected, but 'select' found at line 1, column 1"},
    };
    for (const TErrorCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        TSource Src(C.Text);
        // R is reused from the blank case. Parse<TKVRSQLSelect> forces the SELECT parser, so '('
        // and update are refused instead of being handed to the parser they would otherwise
        // select.
        R = RaisedBy([&] { Src.Parse<TKVRSQLSelect>(Query); });
        EXPECT_EQ(R.Code, C.Code);
        EXPECT_EQ(R.Text, Native(C.Message, C.Code));
    }
}

}  // namespace
