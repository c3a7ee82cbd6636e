// The errors of INSERT, UPDATE and DELETE raised through the SQL processor, each with its code and its whole
// message (line and column where the statement's text fixes them): the parsing of the three statements, value
// counts that do not match, texts too long for their field, sources that are not a single base table, columns
// the table lacks, tokens left after a statement, and a table of another database file changed while the
// query's database is in a transaction. A statement refused this way changes nothing.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

// The full text of an engine error: its message and its native code in five digits.
std::string Native(const std::string& Message, std::int32_t Code) {
    char Digits[8];
    std::snprintf(Digits, sizeof Digits, "%05d", Code);
    return Message + " - Native error: " + Digits;
}

struct TErrorCase {
    std::string Text;
    std::int32_t Code;
    std::string Message;
};

// t (id 1, 2, 3, 13; s VARCHAR(4)) and u (ids 5, 6, 3, 8, 9 without a key; s VARCHAR(5)).
class KVRDMLErrors : public ::testing::Test {
protected:
    void SetUp() override { LoadTables(Db.Database(), "sql/dmlerrors/t.sql"); }

    TRows Tables() {
        TRows Rows = DumpTable(Db.Database(), "t");
        Rows.push_back("--");
        for (const std::string& R : DumpTable(Db.Database(), "u")) Rows.push_back(R);
        return Rows;
    }

    // Each case raises its code with its whole message, and leaves both tables as they were.
    void CheckErrors(const std::vector<TErrorCase>& Cases) {
        const TRows Before = Tables();
        for (const TErrorCase& C : Cases) {
            SCOPED_TRACE(C.Text);
            const TRaised R = RaisedBy([&] { RunScript(Query, C.Text); });
            EXPECT_EQ(R.Code, C.Code) << R.Kind << ": " << R.Text;
            EXPECT_EQ(R.Text, Native(C.Message, C.Code));
            EXPECT_EQ(Tables(), Before) << "the refused statement changed a table";
        }
    }

    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
};

const TRows OriginalT = {"1 | 10 | 'ab'", "2 | 20 | 'cd'", "3 | 30 | 'efgh'", "13 | 40 | NULL"};

// ---- parsing ---------------------------------------------------------------------------------------------------

// An end of the command names the position of its last token; a wrong token names itself and its position.
// The end right after INTO, MEMORY, a "." or PASSWORD is the general "next token expected" error of the
// statements' common parsing. The end inside a VALUES row and a SELECT in parentheses left open are refused
// by the lexer (unbalanced parentheses) before INSERT parses them.
TEST_F(KVRDMLErrors, InsertParsing) {
    const std::string End = "Unexpected end of SQL command found at line 1, column ";
    CheckErrors({
        {"insert", errInsertEnd, End + "1"},
        {"insert into", errExpectNextTokenEnd, End + "8"},
        {"insert t", errInsertIntoExpected, "Token 'INTO' expected, but 't' found at line 1, column 8"},
        {"insert into 5", errInsertTableName, "Table name expected, but '5' found at line 1, column 13"},
        {"insert into memory 5", errInsertTableAfterMemory, "Table name expected, but '5' found at line 1, column 20"},
        {"insert into t", errInsertEndAfterTable, End + "13"},
        {"insert into \"x\". 5", errInsertTableAfterDatabase,
         "Table name expected, but '5' found at line 1, column 18"},
        {"insert into \"x\".t", errInsertEndAfterTable, End + "17"},
        {"insert into t password 5", errInsertPassword,
         "Quoted password expected (for PASSWORD \"passwordData\"), but '5' found at line 1, column 24"},
        {"insert into t password 'p'", errInsertEndAfterPassword, End + "24"},
        {"insert into t (5)", errInsertFieldName, "Field name expected, but '5' found at line 1, column 16"},
        {"insert into t (a, 7)", errInsertFieldName, "Field name expected, but '7' found at line 1, column 19"},
        {"insert into t (a b)", errInsertColumnSeparator, "')' or ',' symbol expected, but 'b' found at line 1, column 18"},
        {"insert into t (a)", errInsertEndAfterColumns, End + "17"},
        // A stray token after the target or the column list: the same code and text.
        {"insert into t (a) b", errInsertEndAfterColumns, End + "19"},
        {"insert into t b", errInsertEndAfterColumns, End + "15"},
        {"insert into t values", errInsertValuesParen, "'(' symbol expected, but '' found at line 1, column 15"},
        {"insert into t values 1", errInsertValuesParen, "'(' symbol expected, but '1' found at line 1, column 22"},
        {"insert into t values (1), x", errInsertValuesParen, "'(' symbol expected, but 'x' found at line 1, column 27"},
        {"insert into t values (1, , 2)", errInsertEmptyValue, "Error parsing parameter ',' at line 1, column 26"},
        {"insert into t values ()", errInsertEmptyValue, "Error parsing parameter ')' at line 1, column 23"},
        {"insert into t values (1 2)", errInsertValueSeparator,
         "')' or ',' symbol expected, but '2' found at line 1, column 25"},
        {"insert into t (select id from u x y)", errInsertSelectParen, "Missing symbol ')' at line 1, column 35"},
        {"insert into t values (1) x", errInsertTrailingToken,
         "End of SQL command expected, but 'x' found at line 1, column 26"},
        {"insert into t (select id from u) x", errInsertTrailingToken,
         "End of SQL command expected, but 'x' found at line 1, column 34"},
        {"insert into t\n  values (1,\n 2 3)", errInsertValueSeparator,
         "')' or ',' symbol expected, but '3' found at line 3, column 4"},
        {"insert into t values (1", errLexMissingRightParen, "Missing symbol ')' at line 1, column 22"},
    });
}

TEST_F(KVRDMLErrors, UpdateParsing) {
    const std::string End = "Unexpected end of SQL command found at line 1, column ";
    CheckErrors({
        {"update", errExpectNextTokenEnd, End + "1"},
        {"update 5", errUpdateTableName, "Table name expected, but '5' found at line 1, column 8"},
        {"update t", errUpdateSetExpected, "Token 'SET' expected, but '' found at line 1, column 8"},
        {"update t a = 1", errUpdateSetExpected, "Token 'SET' expected, but '=' found at line 1, column 12"},
        {"update t set", errUpdateEndAfterComma, End + "10"},
        {"update t set a", errUpdateEqualsExpected, "Token '=' expected, but '' found at line 1, column 14"},
        {"update t set a 1", errUpdateEqualsExpected, "Token '=' expected, but '1' found at line 1, column 16"},
        // The alias never qualifies a SET column: "x" is taken as the column, and "." is not "=".
        {"update t x set x.a = 1", errUpdateEqualsExpected, "Token '=' expected, but '.' found at line 1, column 17"},
        {"update t set a = 1 b = 2", errUpdateCommaExpected, "Token ',' expected, but 'b' found at line 1, column 20"},
        {"update t set a = 1 wehre a = 1", errUpdateCommaExpected,
         "Token ',' expected, but 'wehre' found at line 1, column 20"},
        {"update t set a = 1,", errUpdateEndAfterComma, End + "19"},
        {"update t set a = where a = 1", errUpdateValueExpected, "Value expected, but 'where' found at line 1, column 18"},
        {"update t set a = , s = 'x'", errUpdateValueExpected, "Value expected, but ',' found at line 1, column 18"},
        {"update t set (a) = 1", errUpdateValueExpected, "Value expected, but '1' found at line 1, column 20"},
        {"update t set (a s) = (select a, s from u where id = 5)", errUpdateRowParen,
         "Token ')' expected, but 's' found at line 1, column 17"},
        {"update t set (a) (select a from u where id = 5)", errUpdateRowEquals,
         "Token '=' expected, but '(' found at line 1, column 18"},
        {"update t set a = 1 where a = 1 x", errUpdateTrailingToken,
         "End of SQL command expected, but 'x' found at line 1, column 32"},
        {"update t set a = 1 where id = 1 union select * from u", errUpdateTrailingToken,
         "End of SQL command expected, but 'union' found at line 1, column 33"},
        {"update t\nset a = 1\nwhere a = 1 2", errUpdateTrailingToken,
         "End of SQL command expected, but '2' found at line 3, column 13"},
    });
}

TEST_F(KVRDMLErrors, DeleteParsing) {
    CheckErrors({
        {"delete", errDeleteEnd, "Unexpected end of SQL command found at line 1, column 1"},
        {"delete t", errFromExpected, "Token 'FROM' expected, but 't' found at line 1, column 8"},
        {"delete from t x y", errDeleteTrailingToken, "End of SQL command expected, but 'y' found at line 1, column 17"},
        // "wehre" is taken as the alias: the condition's first token is left over, and no row goes.
        {"delete from t wehre a = 1", errDeleteTrailingToken,
         "End of SQL command expected, but 'a' found at line 1, column 21"},
        {"delete from t where a = 10 x", errDeleteTrailingToken,
         "End of SQL command expected, but 'x' found at line 1, column 28"},
        {"delete from t where id = 99 union select * from u", errDeleteTrailingToken,
         "End of SQL command expected, but 'union' found at line 1, column 29"},
    });
}

// ---- values against columns ------------------------------------------------------------------------------------

// Every VALUES row has as many values as the named columns (named at its "("), a later row as well as the
// first; without a column list no row may have more values than the table has fields, and a SELECT gives as
// many columns (named at SELECT). Each is refused before any row is inserted.
TEST_F(KVRDMLErrors, ValueCounts) {
    const std::string Text = "Number of field names does not equal the number of field values: ";
    CheckErrors({
        {"insert into t (a, s) values (1)", errInsertValueCount, Text + "2 <> 1. Found at line 1, column 29"},
        {"insert into t (id) values (100), (101, 3)", errInsertValueCount, Text + "1 <> 2. Found at line 1, column 34"},
        {"insert into t (a)\nvalues (1), (2, 3)", errInsertValueCount, Text + "1 <> 2. Found at line 2, column 13"},
        // The first row fits the table; the second, one value too long, keeps it out as well.
        {"insert into t values (100, 1, 'a'), (101, 1, 'b', 5)", errInsertValueCount,
         Text + "3 <> 4. Found at line 1, column 37"},
        {"insert into t (id, a) select id from u", errInsertValueCount, Text + "2 <> 1. Found at line 1, column 23"},
        {"insert into t (id) select id + 100, a from u", errInsertValueCount,
         Text + "1 <> 2. Found at line 1, column 20"},
        {"insert into t select id + 100, a, s, id from u", errInsertValueCount,
         Text + "3 <> 4. Found at line 1, column 15"},
        {"insert into t (select id + 100, a, s, id from u)", errInsertValueCount,
         Text + "3 <> 4. Found at line 1, column 16"},
        {"update t set (a, s) = (select a from u where id = 5)", errInsertValueCount,
         Text + "2 <> 1. Found at line 1, column 23"},
    });
}

// "insert into t (a) values (1), (2, 3)" inserts nothing: neither the first row nor the second.
TEST_F(KVRDMLErrors, ALaterRowOfAnotherLengthInsertsNothing) {
    const TRaised R = RaisedBy([&] { RunScript(Query, "insert into t (id) values (100), (101, 3)"); });
    EXPECT_EQ(R.Code, errInsertValueCount);
    EXPECT_EQ(DumpTable(Db.Database(), "t"), OriginalT);
    Db.Database().Close();
    Db.Database().Open();
    EXPECT_EQ(DumpTable(Db.Database(), "t"), OriginalT);
}

// ---- texts longer than their field ----------------------------------------------------------------------------

// A text one character longer than its VARCHAR(4) is refused, naming the field; four characters fit.
TEST_F(KVRDMLErrors, TextOneCharacterTooLong) {
    CheckErrors({
        {"insert into t values (100, 1, 'abcde')", errFieldValueOutOfRange, "Value abcde is out of range for field 's'"},
        {"insert into t (s, id) values ('vwxyz', 100)", errFieldValueOutOfRange,
         "Value vwxyz is out of range for field 's'"},
        // u's fifth row (by a) holds five characters: the four rows before it are taken back.
        {"insert into t (id, s) select id + 100, s from u order by a", errFieldValueOutOfRange,
         "Value abcde is out of range for field 's'"},
        {"insert into t select id + 100, a, s from u where id = 9", errFieldValueOutOfRange,
         "Value abcde is out of range for field 's'"},
        // The third row's text grows to five characters: the two before it are changed back.
        {"update t set s = s || 'x'", errFieldValueOutOfRange, "Value efghx is out of range for field 's'"},
        {"update t set s = 'abcde' where id = 2", errFieldValueOutOfRange, "Value abcde is out of range for field 's'"},
        {"update t set (a, s) = (select a, s from u where id = 9)", errFieldValueOutOfRange,
         "Value abcde is out of range for field 's'"},
    });
    const TScriptResult R = RunScript(Query, "update t set s = 'wxyz' where id = 2");
    EXPECT_EQ(R.RowsAffected, 1);
    EXPECT_EQ(DumpTable(Db.Database(), "t")[1], "2 | 20 | 'wxyz'");
}

// ---- the source of UPDATE and DELETE ---------------------------------------------------------------------------

// A list of tables, a join, a derived table, a grouping, INTO or a ROWNUM condition gives no rows of a single
// base table: 38811 before anything changes.
TEST_F(KVRDMLErrors, SourceThatIsNotASingleTable) {
    const std::string Only = " changes the rows of one base table as they are: not those of a list of tables, a join, "
                             "a grouping, an INTO table or a condition on row numbers";
    CheckErrors({
        {"delete from t, u", errChangeSourceNotTable, "DELETE" + Only},
        {"delete from t, t x", errChangeSourceNotTable, "DELETE" + Only},
        {"delete from t join u on t.id = u.id", errChangeSourceNotTable, "DELETE" + Only},
        {"delete from (select * from t)", errChangeSourceNotTable, "DELETE" + Only},
        {"delete from t group by id, a, s", errChangeSourceNotTable, "DELETE" + Only},
        {"delete from t group by a", errChangeSourceNotTable, "DELETE" + Only},
        {"delete into x from t", errChangeSourceNotTable, "DELETE" + Only},
        {"delete from t where rownum < 3", errChangeSourceNotTable, "DELETE" + Only},
        {"update t set a = 1 where a > 0 group by id, a, s", errChangeSourceNotTable, "UPDATE" + Only},
        {"update t set a = 1 where a > 0 group by id", errChangeSourceNotTable, "UPDATE" + Only},
        {"update t set a = 1 where a > 0 having count(*) > 1", errChangeSourceNotTable, "UPDATE" + Only},
        {"update t set a = 1 where rownum = 1", errChangeSourceNotTable, "UPDATE" + Only},
    });
}

// ---- columns ---------------------------------------------------------------------------------------------------

TEST_F(KVRDMLErrors, ColumnTheTableLacks) {
    const std::string Text = "Column 'nosuch' not found in table 't'";
    CheckErrors({
        {"insert into t (nosuch) values (1)", errChangeColumnNotFound, Text},
        {"insert into t (id, nosuch) values (100, 1)", errChangeColumnNotFound, Text},
        {"insert into t (id, nosuch) select id + 100, a from u", errChangeColumnNotFound, Text},
        {"update t set nosuch = 1", errChangeColumnNotFound, Text},
        {"update t set t.nosuch = 1", errChangeColumnNotFound, Text},
        {"update t set a = 1, nosuch = 2", errChangeColumnNotFound, Text},
        {"update t set (a, nosuch) = (select a, id from u where id = 5)", errChangeColumnNotFound, Text},
        {"update t set a = zz.a + 1", errChangeColumnNotFound, "Column 'zz.a' not found in table 't'"},
        {"update t x set a = u.a where id = 1", errChangeColumnNotFound, "Column 'u.a' not found in table 't'"},
    });
}

// A SET column may be qualified by the table's name (in any letter case), also when an alias is given.
TEST_F(KVRDMLErrors, SetColumnQualifiedByTheTableName) {
    EXPECT_EQ(RunScript(Query, "update t set t.a = 1").RowsAffected, 4);
    EXPECT_EQ(RunScript(Query, "update t set T.a = 2, t.s = 'q' where id = 3").RowsAffected, 1);
    EXPECT_EQ(RunScript(Query, "update t x set t.a = 3 where x.id = 13").RowsAffected, 1);
    // A value may read the row by the table's name or by the alias.
    EXPECT_EQ(RunScript(Query, "update t x set a = x.a + t.a - a where x.id = 13").RowsAffected, 1);
    EXPECT_EQ(DumpTable(Db.Database(), "t"), (TRows{"1 | 1 | 'ab'", "2 | 1 | 'cd'", "3 | 2 | 'q'", "13 | 3 | NULL"}));
}

// ---- a table of another database file --------------------------------------------------------------------------

// While the query's database is in a transaction, none of the three statements may change a table of another
// file (its changes would not follow the transaction): refused before anything runs, the other file's table
// unchanged; once the transaction is over, the same statements run.
TEST_F(KVRDMLErrors, TableOfAnotherFileRefusedInATransaction) {
    TDiskDatabase Other("OTHERDB", "other.kvr");
    LoadTables(Other.Database(), "sql/dmlerrors/t.sql");
    const std::string File = Other.File("other.kvr");
    const std::string Target = "\"" + File + "\".t";
    const std::string Text = "Cannot change table 't' of database file '" + File +
                             "' while database 'SQLDB' is in a transaction";
    const std::vector<std::string> Statements = {
        "insert into " + Target + " values (100, 1, 'x')",
        "insert into " + Target + " select id + 100, a, s from u where a < 5",
        "update " + Target + " set a = 0",
        "delete from " + Target + " where id > 1",
    };
    RunScript(Query, "start transaction");
    std::vector<TErrorCase> Cases;
    for (const std::string& S : Statements) Cases.push_back({S, errForeignChangeInTransaction, Text});
    CheckErrors(Cases);
    EXPECT_EQ(DumpTable(Other.Database(), "t"), OriginalT);
    EXPECT_TRUE(Db.Database().InTransaction());
    RunScript(Query, "rollback");

    const std::vector<std::int64_t> Affected = {1, 4, 9, 8};
    for (std::size_t I = 0; I < Statements.size(); ++I) {
        SCOPED_TRACE(Statements[I]);
        EXPECT_EQ(RunScript(Query, Statements[I]).RowsAffected, Affected[I]);
    }
    EXPECT_EQ(DumpTable(Other.Database(), "t"), (TRows{"1 | 0 | 'ab'"}));
    EXPECT_EQ(DumpTable(Db.Database(), "t"), OriginalT);
}

}  // namespace
