// The table and index definition statements refused: every parse error with its code, its message and the
// line and column of the token it names (the last token of the command when the command ended early), a
// refused statement that changes nothing, the execution errors wrapped in the statement's code; and the edge
// cases of the grammar that succeed, read back from what they made.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/KVRAdvancedDefs.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using namespace sqltest;

// The text an error of Code with Message shows: a code of fewer than five digits with its leading zeros.
std::string FullText(const std::string& Message, std::int32_t Code) {
    // Forty bytes hold the seventeen characters of " - Native error: ", the widest int %05d can
    // print ("-2147483648", eleven characters) and the terminating null, so snprintf never cuts
    // the suffix short.
    char Suffix[40];
    // %05d pads only codes of fewer than five digits: 2011 prints as 02011, while 30249 and 38815
    // print unchanged. The cast matches %d, which expects an int whatever type std::int32_t is.
    std::snprintf(Suffix, sizeof Suffix, " - Native error: %05d", static_cast<int>(Code));
    // For example, FullText("Blank SQL command", 30249) gives "Blank SQL command - Native error:
    // 30249", the exact text ExpectRefused compares against.
    return Message + Suffix;
}

// One refused statement with the code it must raise and the message that FullText completes.
// Messages with no position, such as "Blank SQL command" or a default declared twice, appear in
// the tables just as they are.
struct TErrorCase {
    // Run whole through RunScript on the fixture's query, so each case meets the same table t.
    const char* Statement;
    // Checked against the raised code and also formatted into the expected text, so a wrong code
    // fails both checks.
    std::int32_t Code;
    const char* Message;  // with the line and column of the token named
};

// Each statement is refused while it is parsed. Those with a token left over, or a misspelt option, would
// change t (or make p) if they ran: the test finds t, its row and its index as they were.
const TErrorCase ParseErrors[] = {
    // CREATE TABLE: its head
    {"create table", 30249,
     "Blank SQL command"},
    {"create table if t (a integer)", 30486,
     "Token 'NOT' expected, but 't' found at line 1, column 17"},
    {"create table if not t (a integer)", 30487,
     "Token 'EXISTS' expected, but 't' found at line 1, column 21"},
    {"create table t", 30226,
     "Token '(' expected, but '' found at line 1, column 14"},
    {"create table t 5 (a integer)", 30226,
     "Token '(' expected, but '5' found at line 1, column 16"},
    {"create table t (a integer) x", 30246,
     "Unexpected token 'x' found at line 1, column 28"},
    // columns: names, types, sizes, options
    {"create table t (, a integer)", 30227,
     "Field name expected, but ',' found at line 1, column 17"},
    {"create table t (a integer, 5 b)", 30227,
     "Field name expected, but '5' found at line 1, column 28"},
    {"create table t (a 'integer')", 30228,
     "Field type expected, but 'integer' found at line 1, column 19"},
    {"create table t (a 5)", 30228,
     "Field type expected, but '5' found at line 1, column 19"},
    {"create table t (a integer not null 5)", 30229,
     "')' or ',' symbol expected, but '5' found at line 1, column 36"},
    {"create table t (a integer (5))", 30229,
     "')' or ',' symbol expected, but '(' found at line 1, column 27"},
    {"create table t (a integer, primary key (a) x)", 30229,
     "')' or ',' symbol expected, but 'x' found at line 1, column 44"},
    {"create table t (a integer, primary key a )", 30226,
     "Token '(' expected, but ')' found at line 1, column 42"},
    {"create table t (a int)", 30232,
     "Unknown field type 'int' at line 1, column 19"},
    {"create table t (\n  a integer,\n  b text\n)", 30232,
     "Unknown field type 'text' at line 3, column 5"},
    {"create table t (a varchar)", 30233,
     "'(' symbol expected, but ')' found at line 1, column 26"},
    {"create table t (a char 10)", 30233,
     "'(' symbol expected, but '10' found at line 1, column 24"},
    {"create table t (a varchar(x))", 30235,
     "Decimal constant expected, but 'x' found at line 1, column 27"},
    {"create table t (a varchar(99999999999))", 30235,
     "Decimal constant expected, but '99999999999' found at line 1, column 27"},
    {"create table t (a varchar(-1))", 30235,
     "Decimal constant expected, but '-' found at line 1, column 27"},
    {"create table t (a bytes(1.5))", 30235,
     "Decimal constant expected, but '1.5' found at line 1, column 25"},
    {"create table t (a varchar(10 20))", 30236,
     "')' or ',' symbol expected, but '20' found at line 1, column 30"},
    {"create table t (a varchar(10, 20))", 30236,
     "')' or ',' symbol expected, but ',' found at line 1, column 29"},
    {"create table t (a integer not )", 2011,
     "'NULL' expected (for NOT NULL), but ')' found at line 1, column 31"},
    {"create table t (a integer not 5)", 2011,
     "'NULL' expected (for NOT NULL), but '5' found at line 1, column 31"},
    {"create table t (a integer not default 1)", 2011,
     "'NULL' expected (for NOT NULL), but 'default' found at line 1, column 31"},
    {"create table p (a integer primry key)", 38815,
     "')' or ',' symbol expected, but 'primry' found at line 1, column 27"},
    {"create table t (a integer not null defualt 5)", 38815,
     "')' or ',' symbol expected, but 'defualt' found at line 1, column 36"},
    {"create table t (a integer, b integer c)", 38815,
     "')' or ',' symbol expected, but 'c' found at line 1, column 38"},
    {"create table t (if a integer)", 30488,
     "Token 'NOT' expected, but 'a' found at line 1, column 20"},
    {"create table t (if not a integer)", 30489,
     "Token 'EXISTS' expected, but 'a' found at line 1, column 24"},
    // index elements of CREATE TABLE
    {"create table t (a integer, unique (a))", 30267,
     "'INDEX' keyword expected, but '(' found at line 1, column 35"},
    {"create table t (a integer, unique key (a))", 30268,
     "'INDEX' keyword expected, but 'key' found at line 1, column 35"},
    {"create table t (a integer, index 5 (a))", 30269,
     "index name expected, but '5' found at line 1, column 34"},
    {"create table t (a integer, index )", 30269,
     "index name expected, but ')' found at line 1, column 34"},
    {"create table t (a integer, index (5))", 30274,
     "Field name expected, but '5' found at line 1, column 35"},
    {"create table t (a integer, primary key (a, ,))", 30274,
     "Field name expected, but ',' found at line 1, column 44"},
    {"create table t (a integer, index (a 5))", 38818,
     "')' or ',' symbol expected, but '5' found at line 1, column 37"},
    {"create table t (a integer, b integer, unique index (a b))", 38818,
     "')' or ',' symbol expected, but 'b' found at line 1, column 55"},
    // AUTOINC options and the integers of options
    {"create table t (a autoinc(increment ))", 30292,
     "Integer expected, but ')' found at line 1, column 37"},
    {"create table t (a autoinc(increment 99999999999999999999))", 30291,
     "Integer expected, but '99999999999999999999' found at line 1, column 37"},
    {"create table t (a autoinc(minvalue -9223372036854775809))", 30291,
     "Integer expected, but '9223372036854775809' found at line 1, column 37"},
    {"create table t (a blob blobblocksize 3000000000)", 30291,
     "Integer expected, but '3000000000' found at line 1, column 38"},
    {"create table t (a blob blobcompressionmode 256)", 30291,
     "Integer expected, but '256' found at line 1, column 44"},
    {"create table t (a autoinc(increment x))", 30292,
     "Integer expected, but 'x' found at line 1, column 37"},
    {"create table t (a autoinc(increment 1.5))", 30292,
     "Integer expected, but '1.5' found at line 1, column 37"},
    {"create table t (a blob blobblocksize big)", 30292,
     "Integer expected, but 'big' found at line 1, column 38"},
    {"create table t (a blob blobcompressionmode )", 30292,
     "Integer expected, but ')' found at line 1, column 44"},
    {"create table t (a autoinc(foo))", 30293,
     "Unexpected token 'foo' found at line 1, column 27"},
    {"create table t (a autoincinteger(integer))", 30294,
     "Unexpected token 'integer' found at line 1, column 34"},
    {"create table t (a autoincsmallint(increment 2, foo))", 30294,
     "Unexpected token 'foo' found at line 1, column 48"},
    {"create table t (a autoinc(float))", 30295,
     "Unsupported Autoinc DataType (float) found at line 1, column 27"},
    {"create table t (a autoinc(varchar))", 30295,
     "Unsupported Autoinc DataType (varchar) found at line 1, column 27"},
    // DEFAULT and the bounds
    {"create table t (a integer default )", 30297,
     "Error parsing parameter ')' at line 1, column 35"},
    {"create table t (a integer default nosuch)", 30297,
     "Error parsing parameter 'nosuch' at line 1, column 35"},
    {"create table t (a integer default 5 default 6)", 30299,
     "default value for column 'a' declared twice"},
    {"create table t (b integer, a float default 1.5 null default 2.5)", 30299,
     "default value for column 'a' declared twice"},
    {"create table t (a integer minvalue 5 maxvalue )", 30292,
     "Integer expected, but ')' found at line 1, column 47"},
    {"create table t (a integer minvalue x)", 30292,
     "Integer expected, but 'x' found at line 1, column 36"},
    // DROP TABLE, TRUNCATE
    {"drop table", 30251,
     "Blank SQL command"},
    {"drop table if t", 30485,
     "Token 'EXISTS' expected, but 't' found at line 1, column 15"},
    {"drop table t x y", 30246,
     "Unexpected token 'x' found at line 1, column 14"},
    {"truncate", 30490,
     "Blank SQL command"},
    {"truncate table t x y", 30246,
     "Unexpected token 'x' found at line 1, column 18"},
    // ALTER TABLE, RENAME TABLE
    {"alter table", 30261,
     "Blank SQL command"},
    {"alter table t", 30253,
     "ADD, DROP or MODIFY keyword expected, but '' found at line 1, column 13"},
    {"alter table t 5", 30253,
     "ADD, DROP or MODIFY keyword expected, but '5' found at line 1, column 15"},
    {"alter table t select (a integer)", 30252,
     "ADD, DROP or MODIFY keyword expected, but 'select' found at line 1, column 15"},
    {"alter table t rename a b", 30352,
     "Token 'TO' expected, but 'b' found at line 1, column 24"},
    {"alter table t rename column a as b", 30352,
     "Token 'TO' expected, but 'as' found at line 1, column 31"},
    {"alter table t add (c integer) x", 30246,
     "Unexpected token 'x' found at line 1, column 31"},
    {"alter table t drop a b", 30246,
     "Unexpected token 'b' found at line 1, column 22"},
    {"alter table t rename to u v", 30246,
     "Unexpected token 'v' found at line 1, column 27"},
    {"alter table t rename a to c d", 30246,
     "Unexpected token 'd' found at line 1, column 29"},
    {"rename table", 30354,
     "Blank SQL command"},
    {"rename table t 5 u", 30355,
     "Token 'TO' expected, but '5' found at line 1, column 16"},
    {"rename t into u", 30355,
     "Token 'TO' expected, but 'into' found at line 1, column 10"},
    {"rename table t to u v", 30246,
     "Unexpected token 'v' found at line 1, column 21"},
    // CREATE INDEX
    {"create unique", 30267,
     "'INDEX' keyword expected, but '' found at line 1, column 8"},
    {"create unique 5 ix on t (a)", 30267,
     "'INDEX' keyword expected, but '5' found at line 1, column 15"},
    {"create unique table ix on t (a)", 30268,
     "'INDEX' keyword expected, but 'table' found at line 1, column 15"},
    {"create index 5 on t (a)", 30269,
     "index name expected, but '5' found at line 1, column 14"},
    {"create index ix", 30270,
     "'ON' keyword expected, but '' found at line 1, column 14"},
    {"create index ix t (a)", 30270,
     "'ON' keyword expected, but 't' found at line 1, column 17"},
    {"create index ix from t (a)", 30271,
     "'ON' keyword expected, but 'from' found at line 1, column 17"},
    {"create index ix on t a", 30273,
     "'(' symbol expected, but 'a' found at line 1, column 22"},
    {"create index ix on t 5", 30273,
     "'(' symbol expected, but '5' found at line 1, column 22"},
    {"create index ix on t (5)", 30274,
     "Field name expected, but '5' found at line 1, column 23"},
    {"create index ix on t (a, password pw)", 30275,
     "Quoted password expected (for PASSWORD \"passwordData\"), but 'pw' found at line 1, column 35"},
    {"create index ix on t (a, password 'pw' b)", 30276,
     "')' or ',' symbol expected, but 'b' found at line 1, column 40"},
    {"create index ix on t (a b)", 38818,
     "')' or ',' symbol expected, but 'b' found at line 1, column 25"},
    {"create index iq on t (a) x", 38816,
     "End of SQL command expected, but 'x' found at line 1, column 26"},
    // DROP INDEX
    {"drop index", 30278,
     "Unexpected end of SQL command found at line 1, column 6"},
    {"drop index db.t.", 30281,
     "Unexpected end of SQL command found at line 1, column 16"},
    {"drop index db.t.ix password pw", 30282,
     "Quoted password expected (for PASSWORD \"passwordData\"), but 'pw' found at line 1, column 29"},
    {"drop index ix", 30498,
     "Table name expected, but 'ix' found at line 1, column 12"},
    {"drop index db.t.ix x", 38817,
     "End of SQL command expected, but 'x' found at line 1, column 20"},
    {"drop index t.ix password 'pw' x", 38817,
     "End of SQL command expected, but 'x' found at line 1, column 31"},
    {"drop index t.ix x", 38817,
     "End of SQL command expected, but 'x' found at line 1, column 17"},
    {"drop index t.ix as x", 38817,
     "End of SQL command expected, but 'as' found at line 1, column 17"},
    {"drop index memory t.ix x", 38817,
     "End of SQL command expected, but 'x' found at line 1, column 24"},
    {"drop index db.t x.ix", 38817,
     "End of SQL command expected, but 'x' found at line 1, column 17"},
};

// A command that ends inside parentheses is refused by the lexer before any statement reads it, at the
// innermost "(" left open: the end of the command is never met inside a column list, an index element or
// AUTOINC's options.
const TErrorCase UnclosedParentheses[] = {
    {"create table t (a integer", 30059,
     "Missing symbol ')' at line 1, column 16"},
    {"create table t (a varchar", 30059,
     "Missing symbol ')' at line 1, column 16"},
    {"create table t (a integer not", 30059,
     "Missing symbol ')' at line 1, column 16"},
    {"create table t (a integer, index (a", 30059,
     "Missing symbol ')' at line 1, column 34"},
    {"create table t (a integer, index (a desc", 30059,
     "Missing symbol ')' at line 1, column 34"},
    {"create table t (a autoinc(", 30059,
     "Missing symbol ')' at line 1, column 26"},
    {"create table t (a autoinc(increment 2", 30059,
     "Missing symbol ')' at line 1, column 26"},
    {"create table t (a integer default", 30059,
     "Missing symbol ')' at line 1, column 16"},
    {"create table t (a integer minvalue", 30059,
     "Missing symbol ')' at line 1, column 16"},
    {"create index ix on t (a", 30059,
     "Missing symbol ')' at line 1, column 22"},
    {"create index ix on t (a desc", 30059,
     "Missing symbol ')' at line 1, column 22"},
};

// The database with table t (a integer, b varchar(10)), its index ix on a and one row.
struct TTableT {
    // Members are built in declaration order, so Db exists before Query binds to Db.Database().
    // Query is destroyed first.
    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
    // Builds the fixed state that every check after a refused or failed statement compares
    // against: fields a and b, index ix and the one row that DumpTable shows as "1 | 'one'".
    TTableT() {
        // The index is declared as an element of CREATE TABLE with the name ix, so Indexes()
        // expects exactly {"ix"}.
        RunScript(Query, "create table t (a integer, b varchar(10), index ix (a))");
        RunScript(Query, "insert into t (a, b) values (1, 'one')");
    }

    // Reads the field names back from a fresh table component rather than through the query, in
    // AdvFieldDefs order. A refused ADD or DROP would show here as an extra or missing name.
    std::vector<std::string> Fields() {
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "t");
        // Opened before its definitions are read, as every reader in this file does.
        T->Open();
        std::vector<std::string> Names;
        for (std::int32_t I = 0; I < T->AdvFieldDefs().Count(); ++I) Names.push_back(T->AdvFieldDefs()[I].Name);
        return Names;
    }
    // Reads the index names the same way as Fields(). After the refused statements it must still
    // give {"ix"} and nothing more.
    std::vector<std::string> Indexes() {
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "t");
        T->Open();
        std::vector<std::string> Names;
        for (std::int32_t I = 0; I < T->AdvIndexDefs().Count(); ++I) Names.push_back(T->AdvIndexDefs()[I].Name);
        return Names;
    }
};

// Runs one case and checks three things: the kind of exception, its code and its whole text. The
// statement is streamed into each failure, so a failing row of a table is named even though the
// loops share one line.
void ExpectRefused(IKVRQuery& Query, const TErrorCase& C) {
    // RaisedBy catches what the script throws and returns it as a TRaised, so one failing case
    // does not stop the loop over the rest.
    const TRaised R = RaisedBy([&] { RunScript(Query, C.Statement); });
    EXPECT_EQ(R.Kind, "EKVRException") << C.Statement;
    // The actual text is streamed here too: when the code differs, the message usually shows which
    // rule of the grammar fired instead.
    EXPECT_EQ(R.Code, C.Code) << C.Statement << "\n" << R.Text;
    // Exact equality, so the wording, the quoted token, the line, the column and the five-digit
    // suffix must all match to the character.
    EXPECT_EQ(R.Text, FullText(C.Message, C.Code)) << C.Statement;
}

// Every case runs against one fixture, so the checks after the loops show that none of them
// changed anything. This includes statements that would change t if their leftover token were
// ignored, such as "alter table t drop a b" or "truncate table t x y".
TEST(KVRDDLErrors, ParseErrorsNameTheirCodeAndPosition) {
    TTableT T;
    for (const TErrorCase& C : ParseErrors) ExpectRefused(T.Query, C);
    // Run on the same query after the parse errors, so the lexer's refusals are checked against
    // the state those cases left, which must still be the first one.
    for (const TErrorCase& C : UnclosedParentheses) ExpectRefused(T.Query, C);
    // Still a and b: "alter table t add (c integer) x" added no c, and "alter table t drop a b"
    // left a in place.
    EXPECT_EQ(T.Fields(), (std::vector<std::string>{"a", "b"}));
    // The index ix survives, and no index element of a refused CREATE reached t.
    EXPECT_EQ(T.Indexes(), std::vector<std::string>{"ix"});
    // The row survives, which rules out the TRUNCATE and DROP cases with tokens left over.
    EXPECT_EQ(DumpTable(T.Db.Database(), "t"), std::vector<std::string>{"1 | 'one'"});
    // Neither "rename table t to u v" nor "rename t into u" made a table u.
    EXPECT_FALSE(T.Db.Database().TableExists("u"));
    // "create table p (a integer primry key)" is refused at the misspelt option, so p never
    // appears.
    EXPECT_FALSE(T.Db.Database().TableExists("p"));
}

// The four-digit code shows with its leading zero.
TEST(KVRDDLErrors, NotWithoutNullShowsItsCodeWithFiveDigits) {
    // No table is needed: the statement fails while it is parsed, before any table is looked up.
    TTestQuery Memory;
    const TRaised R = RaisedBy([&] { RunScript(Memory, "create table ddlerr (a integer not 5)"); });
    // The named constant is checked here, where the tables use bare numbers for the same NOT NULL
    // error.
    EXPECT_EQ(R.Code, errColumnNullExpected);
    // A search rather than equality: only the padded code in the engine's own text matters here. A
    // four-digit code must show as 02011.
    EXPECT_NE(R.Text.find("Native error: 02011"), std::string::npos) << R.Text;
}

// Statements that parse but fail when they run: CREATE, DROP, TRUNCATE and ALTER wrap the failure in their own
// code with its message inside.
TEST(KVRDDLErrors, ExecutionErrorsComeWrappedInTheStatementsCode) {
    // A fresh fixture, so each failure is checked against the known t, ix and row.
    TTableT T;
    // Unlike TErrorCase, only a piece of the text is checked, because the outer message wraps the
    // inner error's text.
    struct TCase {
        const char* Statement;
        std::int32_t Code;
        const char* Inside;  // the text the wrapped message holds
    };
    // Each statement parses, then fails when it runs. varchar(0) passes the parser's decimal
    // check, and blobcompressionmode 10 fits where 256 was refused while parsing. These two are
    // identified only by the inner native code inside the text, the others by a name or a message.
    const TCase Cases[] = {
        {"create table t (z integer)", errCreateTableExists, "Cannot create table. Table 't' already exists"},
        {"create table u (a varchar(0))", errCreateTableFailed, "Native error: 30453"},
        {"create table u (a integer, index (nosuch))", errCreateTableFailed, "nosuch"},
        {"create table u (a blob blobcompressionalgorithm zlib blobcompressionmode 10)", errCreateTableFailed,
         "Native error: 20257"},
        {"alter table t add (a integer)", errAlterTableFailed, "Field by name 'a' already exists"},
        {"alter table t drop nosuch", errAlterTableFailed, "nosuch"},
    };
    // Each case runs on the same query. A case that wrongly succeeded would change t and could
    // change what the later cases meet.
    for (const TCase& C : Cases) {
        const TRaised R = RaisedBy([&] { RunScript(T.Query, C.Statement); });
        // The code must be the statement's own code (create exists, create failed, alter failed),
        // never the inner one, which shows only in the text.
        EXPECT_EQ(R.Code, C.Code) << C.Statement << "\n" << R.Text;
        EXPECT_NE(R.Text.find(C.Inside), std::string::npos) << C.Statement << "\n" << R.Text;
    }
    // None of the three failed CREATE TABLE u statements left a table u behind.
    EXPECT_FALSE(T.Db.Database().TableExists("u"));
    // The failed ADD of an existing name and the failed DROP of a missing field left the fields as
    // they were.
    EXPECT_EQ(T.Fields(), (std::vector<std::string>{"a", "b"}));
}

// The edge cases of the grammar that succeed, each with what it made.
TEST(KVRDDLErrors, EdgeCasesThatSucceed) {
    // A database of its own, in which the tables k, un, ai and sd are made in turn. None of them
    // is t.
    TDiskDatabase Db;
    TTestQuery Query(Db.Database());
    // Each statement gives a TRaised: an empty Text means it ran, and a Kind other than "none"
    // means something was raised.
    const auto Run = [&](const std::string& Script) { return RaisedBy([&] { RunScript(Query, Script); }); };

    // NOT NULL PRIMARY KEY on a column: a required column and its primary key C_PK$a, which refuses a repeat.
    ASSERT_EQ(Run("create table k (a char(10) not null primary key, b integer)").Text, "");
    {
        // The definitions are read back from the stored table, not from the statement.
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "k");
        T->Open();
        // Fields come back in declaration order: index 0 is a, the only column marked NOT NULL,
        // and index 1 is b.
        EXPECT_TRUE(T->AdvFieldDefs()[0].Required);
        EXPECT_FALSE(T->AdvFieldDefs()[1].Required);
        // Exactly one index: PRIMARY KEY on the column makes its key and no other index.
        ASSERT_EQ(T->AdvIndexDefs().Count(), 1);
        // The name joins C_PK$ with the column name.
        EXPECT_EQ(T->AdvIndexDefs()[0].Name, "C_PK$a");
        // Options is a set of flags, so the primary bit is tested with a mask.
        EXPECT_TRUE(T->AdvIndexDefs()[0].Options & host::ixPrimary);
    }
    // The first 'x' is taken, so the refusal that follows is due to the repeat alone.
    EXPECT_EQ(Run("insert into k (a, b) values ('x', 1)").Text, "");
    // Any exception counts, since the test compares Kind with "none" rather than naming a code.
    EXPECT_NE(Run("insert into k (a, b) values ('x', 2)").Kind, "none") << "a primary key takes no repeat";
    // With a omitted, the row has no key value, which the required column refuses.
    EXPECT_NE(Run("insert into k (b) values (3)").Kind, "none") << "the key column is required";

    // A unique index of two columns, C_Unique$a$b: a pair once, each column alone repeating.
    ASSERT_EQ(Run("create table un (a integer, b integer, unique index (a, b))").Text, "");
    // In (1,1), (1,2), (2,1) the value 1 repeats in a and in b alone, but every pair differs, so
    // all three rows go in.
    EXPECT_EQ(Run("insert into un (a, b) values (1, 1), (1, 2), (2, 1)").Text, "");
    // (1, 2) repeats a pair already stored.
    EXPECT_NE(Run("insert into un (a, b) values (1, 2)").Kind, "none");
    {
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "un");
        T->Open();
        ASSERT_EQ(T->AdvIndexDefs().Count(), 1);
        // The name joins C_Unique with each column, each after a $, in the order listed.
        EXPECT_EQ(T->AdvIndexDefs()[0].Name, "C_Unique$a$b");
        // Fields lists the columns in order, separated by ';'.
        EXPECT_EQ(T->AdvIndexDefs()[0].Fields, "a;b");
        EXPECT_TRUE(T->AdvIndexDefs()[0].Options & host::ixUnique);
    }

    // AUTOINC(INTEGER, INCREMENT 2, INITIALVALUE 10): a 32-bit counter standing at 10; each row draws the next
    // step.
    ASSERT_EQ(Run("create table ai (a autoinc(integer, increment 2, initialvalue 10), b integer)").Text, "");
    // ASSERT stops at the first failed insert, so the dump below never reads a partial table as a
    // wrong sequence.
    for (int I = 1; I <= 3; ++I) ASSERT_EQ(Run("insert into ai (b) values (" + std::to_string(I) + ")").Text, "");
    // The counter stands at 10 and each row draws the next step, so the rows get 10+2=12, then 14
    // and 16. The initial value itself is never given to a row.
    EXPECT_EQ(DumpTable(Db.Database(), "ai"), (std::vector<std::string>{"12 | 1", "14 | 2", "16 | 3"}));
    {
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "ai");
        T->Open();
        // INTEGER inside AUTOINC picks the 32-bit type.
        EXPECT_EQ(T->AdvFieldDefs()[0].DataType, dtAutoIncInteger);
        // Both options are kept in the definition as declared, not just applied to the rows above.
        EXPECT_EQ(T->AdvFieldDefs()[0].AutoincIncrement, 2);
        EXPECT_EQ(T->AdvFieldDefs()[0].AutoincInitialValue, 10);
    }

    // A quoted default stays a text: '007' reads back with its zeros.
    ASSERT_EQ(Run("create table sd (s char(3) default '007', b integer)").Text, "");
    // s is omitted, so its DEFAULT fills it.
    EXPECT_EQ(Run("insert into sd (b) values (1)").Text, "");
    // The dump quotes s as text and keeps both leading zeros of '007'.
    EXPECT_EQ(DumpTable(Db.Database(), "sd"), std::vector<std::string>{"'007' | 1"});

    // DROP TABLE of a table that does not exist passes, with or without IF EXISTS, and drops nothing else.
    EXPECT_EQ(Run("drop table nosuch").Text, "");
    // Both forms pass on a missing table, with an empty Text, so IF EXISTS changes nothing here.
    EXPECT_EQ(Run("drop table if exists nosuch").Text, "");
    // sd is still there, so dropping a missing table removed no other table.
    EXPECT_TRUE(Db.Database().TableExists("sd"));
    // With the table present, IF EXISTS drops it, as the next line confirms.
    EXPECT_EQ(Run("drop table if exists sd").Text, "");
    EXPECT_FALSE(Db.Database().TableExists("sd"));
}

}  // namespace
