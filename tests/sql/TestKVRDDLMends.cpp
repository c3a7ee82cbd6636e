// The table statements where a careless reading of their text would lose or misplace something: a word left
// after a table name, a key asked for by a column that ALTER ... ADD passes over, a DROP TABLE that cannot look
// into its database file, a CREATE TABLE over a table made meanwhile, defaults computed now that must read back
// as the same value whatever the format settings, and numbers too large for what they set.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/components/KVRAdvancedDefs.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using namespace sqltest;

class KVRDDLMends : public ::testing::Test {
protected:
    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};

    void Run(const std::string& Text) { RunScript(Query, Text); }
    std::int32_t Code(const std::string& Text) { return ScriptCode(Query, Text); }

    std::vector<std::string> IndexNames(const std::string& Table) {
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), Table);
        T->Open();
        std::vector<std::string> Names;
        for (std::int32_t I = 0; I < T->AdvIndexDefs().Count(); ++I) Names.push_back(T->AdvIndexDefs()[I].Name);
        return Names;
    }

    std::string DefaultOf(const std::string& Table, const std::string& Field) {
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), Table);
        T->Open();
        const TKVRAdvFieldDef* F = T->AdvFieldDefs().Find(Field);
        return F && !F->DefaultValue.IsNull() ? F->DefaultValue.GetAsString() : "NULL";
    }
};

// A word after the table name is no alias in a definition statement: it is refused, and nothing is done.
TEST_F(KVRDDLMends, AWordAfterTheTableNameIsRefused) {
    Run("create table t (a integer); insert into t values (1)");
    const struct {
        const char* Text;
        std::int32_t Code;
    } Cases[] = {
        {"drop table t x", errDDLTrailingToken},
        {"truncate table t x", errDDLTrailingToken},
        {"create table u x (a integer)", errTableDefParen},
        {"alter table t x add (b integer)", errAlterActionExpected},
        {"create index ix on t a", errCreateIndexParen},
        {"create index ix on t x (a)", errCreateIndexParen},
        {"rename table t x to u", errRenameTo},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Text);
        EXPECT_EQ(Code(C.Text), C.Code);
    }
    EXPECT_EQ(DumpTable(Db.Database(), "t"), std::vector<std::string>{"1"});
    EXPECT_TRUE(IndexNames("t").empty());
    const TRaised R = RaisedBy([&] { Run("create index ix on t a"); });
    EXPECT_NE(R.Text.find("'(' symbol expected, but 'a' found at line 1, column 22"), std::string::npos) << R.Text;
}

// ALTER ... ADD passes over a column written with IF NOT EXISTS that the table has, and with it the key its
// options ask for: the column there gets no index, and the statement can run again.
TEST_F(KVRDDLMends, AddIfNotExistsLeavesTheKeysOfAPassedColumnOut) {
    Run("create table t (a integer, b varchar(5)); insert into t values (1, 'x')");
    for (int Pass = 0; Pass < 2; ++Pass) {
        SCOPED_TRACE(Pass);
        EXPECT_EQ(Code("alter table t add (if not exists b varchar(5) unique)"), 0);
        EXPECT_EQ(Code("alter table t add (if not exists a integer primary key)"), 0);
        EXPECT_TRUE(IndexNames("t").empty());
    }
    // A new column among passed ones keeps its own key.
    EXPECT_EQ(Code("alter table t add (if not exists b varchar(5) unique, c integer unique)"), 0);
    EXPECT_EQ(IndexNames("t"), std::vector<std::string>{"C_Unique$c"});
    EXPECT_EQ(DumpTable(Db.Database(), "t"), std::vector<std::string>{"1 | 'x' | NULL"});
}

// DROP TABLE passes over a table that is not there, but not a database file it cannot open: that is an
// error, and the table stays.
TEST_F(KVRDDLMends, DropTableOfAFileItCannotOpenIsAnError) {
    const std::string File = Db.File("other.kvr");
    {
        host::TComponentPtr<TKVRDatabase> D = host::CreateOwnerless<TKVRDatabase>(nullptr);
        D->SetDatabaseName("MAKER");
        D->SetDatabaseFileName(File);
        D->SetPassword("right");
        D->SetCipherID(3);
        D->CreateDatabase();
    }
    const std::string Other = "'" + File + "'";
    Run("create table " + Other + ".x password 'right' (a integer); insert into " + Other +
        ".x password 'right' values (7)");
    const TRaised R = RaisedBy([&] { Run("drop table " + Other + ".x password 'wrong'"); });
    EXPECT_EQ(R.Code, errDropTableFailed) << R.Text;
    EXPECT_EQ(Code("drop table " + Other + ".x"), errDropTableFailed);
    EXPECT_EQ(RunScript(Query, "select a from " + Other + ".x password 'right'").Rows, std::vector<std::string>{"7"});
    EXPECT_EQ(Code("drop table " + Other + ".nosuch password 'right'"), 0);
    EXPECT_EQ(Code("drop table " + Other + ".x password 'right'"), 0);
    EXPECT_NE(Code("select a from " + Other + ".x password 'right'"), 0) << "the table is still there";
}

// The component's CreateTable asked not to replace refuses a table that is there (as one made by another
// connection after the statement looked), and the table keeps its rows.
TEST_F(KVRDDLMends, CreateWithoutReplacingRefusesATableThatIsThere) {
    Run("create table t (a integer); insert into t values (1)");
    host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "t");
    T->FieldDefs().Add("b", host::ftInteger);
    const TRaised R = RaisedBy([&] { T->CreateTable(false); });
    EXPECT_EQ(R.Code, errCreateTableExists) << R.Text;
    EXPECT_EQ(DumpTable(Db.Database(), "t"), std::vector<std::string>{"1"});
}

// A default computed when the statement is parsed is stored in a form that gives the same value back, not
// in the text of the format settings: dates and times through TODATE, numbers in their shortest exact form
// (a number whose text is its own is then kept by the table as a number).
TEST_F(KVRDDLMends, ComputedDefaultsKeepTheirValue) {
    Run("create table w (a integer, d date default cast('2020-01-02' as date), "
        "f timestamp default cast('2020-01-02 13:45:10' as timestamp), g time default cast('13:45:10' as time), "
        "e float default 1.0/3, h float default 123456789012345678.0, n integer default -5 * 3)");
    EXPECT_EQ(DefaultOf("w", "d"), "TODATE('2020-01-02', 'YYYY-MM-DD')");
    EXPECT_EQ(DefaultOf("w", "f"), "TODATE('2020-01-02 13:45:10', 'YYYY-MM-DD HH24:NN:SS')");
    EXPECT_EQ(DefaultOf("w", "g"), "TODATE('13:45:10', 'HH24:NN:SS')");
    EXPECT_EQ(DefaultOf("w", "e"), "0.3333333333333333");
    EXPECT_EQ(DefaultOf("w", "n"), "-15");
    Run("insert into w (a) values (1)");
    host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "w");
    T->Open();
    EXPECT_EQ(T->FieldByName("d").GetAsString(), "1/2/2020");
    EXPECT_EQ(T->FieldByName("f").GetAsString(), "1/2/2020 1:45:10 PM");
    EXPECT_EQ(T->FieldByName("g").GetAsString(), "1:45:10 PM");
    EXPECT_EQ(T->FieldByName("e").GetAsFloat(), 1.0 / 3);
    EXPECT_EQ(T->FieldByName("h").GetAsFloat(), 123456789012345678.0);
    EXPECT_EQ(T->FieldByName("n").GetAsInteger(), -15);
}

// Numbers too large for what they set are refused at their place, never taken as something else.
TEST_F(KVRDDLMends, NumbersBeyondTheirRangeAreRefused) {
    const struct {
        const char* Text;
        std::int32_t Code;
    } Cases[] = {
        {"create table x (a varchar(99999999999))", errColumnSizeExpected},
        {"create table x (a varchar(2147483648))", errColumnSizeExpected},
        {"create table x (a autoinc(increment 99999999999999999999))", errIntegerRange},
        {"create table x (a autoinc(initialvalue 9223372036854775808))", errIntegerRange},
        {"create table x (a integer minvalue -9223372036854775809)", errIntegerRange},
        {"create table x (b blob blobcompressionmode 256)", errIntegerRange},
        {"create table x (b blob blobblocksize 2147483648)", errIntegerRange},
        {"create table x (b blob blobcompressionalgorithm gzip)", errCompressionAlgorithmUnknown},
        {"create table x (a integer not foo)", errColumnNullExpected},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Text);
        EXPECT_EQ(Code(C.Text), C.Code);
    }
    EXPECT_EQ(Code("create table x (a integer minvalue -9223372036854775808, "
                   "b autoinc(maxvalue 9223372036854775807), c blob blobcompressionalgorithm none)"),
              0);
}

}  // namespace
