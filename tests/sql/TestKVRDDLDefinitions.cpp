// What the table and index definition statements leave in a database: CREATE TABLE's columns (type, size,
// NOT NULL, autoincrement settings, BLOB settings, defaults, bounds) and index elements read back from the
// table component's advanced definitions, on a disk file before and after a reconnect, on "MEMORY" and on
// another database file under a password; the migrator's tables filled by parameterised inserts; how the
// default texts read back when a row is inserted; ALTER ... DROP's name list; CREATE INDEX and DROP INDEX in
// their forms.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/KVRAdvancedDefs.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRSessions.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRTypes.h"
#include "host/HostFormatSettings.h"
#include "platform/SystemPolicy.h"
#include "tests/sql/DataSetTestSupport.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using namespace sqltest;
using TLines = std::vector<std::string>;

constexpr const char* OtherPassword = "pw";

// One advanced field definition as a line; the autoincrement settings only for an autoincrement type, the
// BLOB settings only for a BLOB type, the rest only when set.
std::string FieldLine(const TKVRAdvFieldDef& F) {
    std::string S = F.Name + " " + std::string(DataTypeName(F.DataType));
    if (F.Size != 0) S += "(" + std::to_string(F.Size) + ")";
    if (F.Required) S += " NOT NULL";
    if (!F.DefaultValue.IsNull()) S += " DEFAULT[" + F.DefaultValue.GetAsString() + "]";
    if (!F.MinValue.IsNull()) S += " MIN " + F.MinValue.GetAsString();
    if (!F.MaxValue.IsNull()) S += " MAX " + F.MaxValue.GetAsString();
    if (IsAutoincDataType(F.DataType)) {
        S += " AI " + std::to_string(F.AutoincIncrement) + "/" + std::to_string(F.AutoincInitialValue) + "/" +
             std::to_string(F.AutoincMinValue) + "/" +
             (F.AutoincMaxValue == INT64_MAX ? std::string("max") : std::to_string(F.AutoincMaxValue));
        if (F.AutoincCycled) S += " CYCLED";
    }
    if (IsBlobDataType(F.DataType))
        S += " BLOB " + std::string(CompressionAlgorithmNames[F.BlobCompressionAlgorithm]) + "/" +
             std::to_string(F.BlobCompressionMode) + "/" + std::to_string(F.BlobBlockSize);
    return S;
}

// One advanced index definition as a line: name, columns, the descending and the case-insensitive columns
// when any, the options.
std::string IndexLine(const TKVRAdvIndexDef& I) {
    std::string S = I.Name + " (" + I.Fields + ")";
    if (!I.DescFields.empty()) S += " DESC(" + I.DescFields + ")";
    if (!I.CaseInsFields.empty()) S += " NOCASE(" + I.CaseInsFields + ")";
    if (I.Options & host::ixPrimary) S += " PRIMARY";
    if (I.Options & host::ixUnique) S += " UNIQUE";
    return S;
}

struct TDefinitions {
    TLines Fields;
    TLines Indexes;
};

// The definitions of table TableName of database DatabaseName (session SessionName) as the table component
// reads them when it opens the table.
TDefinitions ReadDefinitions(const std::string& DatabaseName, const std::string& SessionName,
                             const std::string& TableName) {
    host::TComponentPtr<TKVRTable> T = TableComponent(DatabaseName, TableName, SessionName);
    T->Open();
    TDefinitions D;
    for (std::int32_t I = 0; I < T->AdvFieldDefs().Count(); ++I) D.Fields.push_back(FieldLine(T->AdvFieldDefs()[I]));
    for (std::int32_t I = 0; I < T->AdvIndexDefs().Count(); ++I) D.Indexes.push_back(IndexLine(T->AdvIndexDefs()[I]));
    T->Close();
    return D;
}

TDefinitions ReadDefinitions(TKVRDatabase& Db, const std::string& TableName) {
    return ReadDefinitions(Db.DatabaseName(), Db.SessionName(), TableName);
}

// ---- CREATE TABLE's definitions ------------------------------------------------------------------------------

struct TDefCase {
    const char* Name;
    const char* Elements;  // what follows the table reference
    TLines Fields;
    TLines Indexes;
};

const TDefCase DefCases[] = {
    {"types, sizes and nullability",
     "(a integer, b largeint not null, c float null, d char(10), e varchar(20) not null, f date, g smallint,"
     " h logical, i datetime, j widestring(5), k guid, l memo, m bytes(4), n time not null null)",
     {"a INTEGER", "b LARGEINT NOT NULL", "c FLOAT", "d CHAR(10)", "e STRING(20) NOT NULL", "f DATE", "g SMALLINT",
      "h LOGICAL", "i DATETIME", "j WIDESTRING(5)", "k GUID", "l MEMO BLOB NONE/0/102400", "m BYTES(4)", "n TIME"},
     {}},
    {"autoincrement settings",
     "(a autoinc(integer, increment 2, initialvalue 10), b autoinc(largeint startvalue -5 minvalue -10"
     " maxvalue 1000 cycled), c autoincsmallint(increment 3, nomaxvalue, nocycled), d autoinc,"
     " e autoinc(autoincword, nominvalue, maxvalue 60000))",
     {"a AUTOINCINTEGER AI 2/10/0/max", "b AUTOINCLARGEINT AI 1/-5/-10/1000 CYCLED", "c AUTOINCSMALLINT AI 3/0/0/max",
      "d AUTOINC AI 1/0/0/max", "e AUTOINCWORD AI 1/0/0/60000"},
     {}},
    {"BLOB settings",
     "(b blob blobcompressionalgorithm zlib blobcompressionmode 5 blobblocksize 4096,"
     " m memo blobcompressionalgorithm 'bzip' blobcompressionmode 9, p blob blobblocksize 512"
     " blobcompressionalgorithm ppm blobcompressionmode 1, w widememo)",
     {"b BLOB BLOB ZLIB/5/4096", "m MEMO BLOB BZIP/9/102400", "p BLOB BLOB PPM/1/512", "w WIDEMEMO BLOB NONE/0/102400"},
     {}},
    {"defaults",
     "(a date default 'NOW', b datetime default current_timestamp, c time default 'current_time',"
     " d date default Current_Date, e date default sysdate, f varchar(20) default 'say \"hi\"',"
     " g integer default 5, h float default 1.5, i integer default -2, j integer default 2 * 3,"
     " k logical default true, l varchar(5) default null, m integer default 5 null, n integer not null default 7,"
     " o varchar(5) default upper('ab'), p varchar(5) default \"x'y\")",
     {"a DATE DEFAULT[NOW]", "b DATETIME DEFAULT[CURRENT_TIMESTAMP]", "c TIME DEFAULT[CURRENT_TIME]",
      "d DATE DEFAULT[CURRENT_DATE]", "e DATE DEFAULT[SYSDATE]", "f STRING(20) DEFAULT[\"say \"\"hi\"\"\"]",
      "g INTEGER DEFAULT[5]", "h FLOAT DEFAULT[1.5]", "i INTEGER DEFAULT[-2]", "j INTEGER DEFAULT[6]",
      "k LOGICAL DEFAULT[True]", "l STRING(5)", "m INTEGER DEFAULT[5]", "n INTEGER NOT NULL DEFAULT[7]",
      "o STRING(5) DEFAULT[\"AB\"]", "p STRING(5) DEFAULT[\"x'y\"]"},
     {}},
    {"bounds",
     "(a integer minvalue 1 maxvalue 9, b largeint minvalue -5 maxvalue +7, c integer minvalue 3 nominvalue"
     " maxvalue 4, d integer maxvalue 8 nomaxvalue,"
     " e largeint minvalue -9223372036854775808 maxvalue 9223372036854775807)",
     {"a INTEGER MIN 1 MAX 9", "b LARGEINT MIN -5 MAX 7", "c INTEGER MAX 4", "d INTEGER",
      "e LARGEINT MIN -9223372036854775808 MAX 9223372036854775807"},
     {}},
    {"index elements",
     "(a integer, b varchar(10), c varchar(10), d integer, primary key (a desc, b nocase),"
     " unique index ux (c desc nocase), index (d asc case), index named (b nocase case, d desc asc))",
     {"a INTEGER", "b STRING(10)", "c STRING(10)", "d INTEGER"},
     {"C_PK$a$b (a;b) DESC(a) NOCASE(b) PRIMARY", "ux (c) DESC(c) NOCASE(c) UNIQUE", "i$d (d)",
      "named (b;d)"}},
    {"keys written on columns",
     "(a char(10) not null primary key, b integer unique, c varchar(5), primary pk_c (c))",
     {"a CHAR(10) NOT NULL", "b INTEGER", "c STRING(5)"},
     {"C_PK$a (a) PRIMARY", "C_Unique$b (b) UNIQUE", "pk_c (c) PRIMARY"}},
    {"a unique index of two columns", "(a integer, b integer, unique index (a, b))",
     {"a INTEGER", "b INTEGER"},
     {"C_Unique$a$b (a;b) UNIQUE"}},
};

// The statement of case C on the table reference Reference.
std::string CreateText(const std::string& Reference, const TDefCase& C) {
    return "create table " + Reference + " " + C.Elements;
}

void ExpectDefinitions(const TDefinitions& D, const TDefCase& C, const std::string& Where) {
    EXPECT_EQ(D.Fields, C.Fields) << C.Name << " (" << Where << ")";
    EXPECT_EQ(D.Indexes, C.Indexes) << C.Name << " (" << Where << ")";
}

bool IsWorkDatabaseName(const std::string& Name) {
    return Name.rfind("ExternalDb", 0) == 0 || Name.rfind("TEMP_DB", 0) == 0;
}

// The work databases a statement made on another file ("ExternalDb..." for the table statements, "TEMP_DB..."
// for the index statements) still bound to the default session (the test queries' session), and the engine
// sessions of such a name connected to any file.
std::vector<std::string> WorkDatabases() {
    std::vector<std::string> Found;
    TKVRSession& Default = *DefaultSession();
    for (std::size_t I = 0; I < Default.DatabaseCount(); ++I)
        if (IsWorkDatabaseName(Default.Databases(I)->DatabaseName()))
            Found.push_back(Default.Databases(I)->DatabaseName());
    TKVRDatabaseDataList& List = DatabaseDataList();
    std::lock_guard<std::recursive_mutex> G(List.GetLock());
    for (const auto& Data : List.Items())
        for (const TKVRBaseSession* S : Data->GetSessions())
            if (IsWorkDatabaseName(S->DatabaseName)) Found.push_back("engine session " + S->DatabaseName);
    return Found;
}

// A new database file File under Password (enciphered), closed.
void MakePasswordFile(const std::string& File, const std::string& Password) {
    host::TComponentPtr<TKVRDatabase> Maker = host::CreateOwnerless<TKVRDatabase>(nullptr);
    Maker->SetDatabaseName("DDLMAKER");
    Maker->SetDatabaseFileName(File);
    Maker->SetCipherID(1);
    Maker->SetPassword(Password);
    Maker->CreateDatabase();
}

// A database component connected to File with Password.
host::TComponentPtr<TKVRDatabase> OpenPasswordFile(const std::string& File, const std::string& Password) {
    host::TComponentPtr<TKVRDatabase> D = host::CreateOwnerless<TKVRDatabase>(nullptr);
    D->SetDatabaseName("DDLREADER");
    D->SetDatabaseFileName(File);
    D->SetPassword(Password);
    D->Open();
    return D;
}

// Runs Script; the text of what it raised, empty when nothing.
std::string Failure(IKVRQuery& Query, const std::string& Script) {
    return RaisedBy([&] { RunScript(Query, Script); }).Text;
}

// Drops the named MEMORY tables when the test ends, however it ends.
struct TMemoryTablesAtEnd {
    std::vector<std::string> Tables;
    ~TMemoryTablesAtEnd() {
        TTestQuery Memory;
        for (const std::string& T : Tables) RaisedBy([&] { RunScript(Memory, "drop table " + T); });
    }
};

TEST(KVRDDLDefinitions, CreateTableOnADiskFileReadsBackBeforeAndAfterAReconnect) {
    TDiskDatabase Db;
    TTestQuery Query(Db.Database());
    for (std::size_t I = 0; I < std::size(DefCases); ++I) {
        const TDefCase& C = DefCases[I];
        const std::string T = "t" + std::to_string(I);
        ASSERT_EQ(Failure(Query, CreateText(T, C)), "") << C.Name;
        ExpectDefinitions(ReadDefinitions(Db.Database(), T), C, "created");
    }
    Db.Database().Close();
    Db.Database().Open();
    for (std::size_t I = 0; I < std::size(DefCases); ++I)
        ExpectDefinitions(ReadDefinitions(Db.Database(), "t" + std::to_string(I)), DefCases[I], "reconnected");
}

TEST(KVRDDLDefinitions, CreateTableOnMemoryByTheQueryOrByTheKeyword) {
    TDiskDatabase Db;
    TTestQuery OnDisk(Db.Database());
    TTestQuery Memory;
    TMemoryTablesAtEnd AtEnd;
    for (std::size_t I = 0; I < std::size(DefCases); ++I) {
        const TDefCase& C = DefCases[I];
        const std::string ByQuery = "ddldefq" + std::to_string(I);
        const std::string ByWord = "ddldefw" + std::to_string(I);
        AtEnd.Tables.push_back(ByQuery);
        AtEnd.Tables.push_back(ByWord);
        ASSERT_EQ(Failure(Memory, CreateText(ByQuery, C)), "") << C.Name;
        ASSERT_EQ(Failure(OnDisk, CreateText("memory " + ByWord, C)), "") << C.Name;
        ExpectDefinitions(ReadDefinitions("MEMORY", "", ByQuery), C, "MEMORY query");
        ExpectDefinitions(ReadDefinitions("MEMORY", "", ByWord), C, "MEMORY keyword");
        EXPECT_FALSE(Db.Database().TableExists(ByWord)) << "the keyword puts the table in MEMORY, not in the file";
    }
}

TEST(KVRDDLDefinitions, CreateTableOnAnotherFileUnderAPassword) {
    TDiskDatabase Db;
    TTestQuery Query(Db.Database());
    const std::string Other = Db.File("other.kvr");
    MakePasswordFile(Other, OtherPassword);
    const std::string Reference = "'" + Other + "'.";
    for (std::size_t I = 0; I < std::size(DefCases); ++I) {
        const std::string T = "t" + std::to_string(I);
        const std::string Target = Reference + T + " password '" + OtherPassword + "'";
        ASSERT_EQ(Failure(Query, CreateText(Target, DefCases[I])), "") << DefCases[I].Name;
        EXPECT_EQ(WorkDatabases(), TLines{});
    }
    // A wrong password and none: refused, nothing made.
    for (const std::string& Password : {std::string(" password 'wrong'"), std::string()}) {
        const TRaised R = RaisedBy([&] { RunScript(Query, "create table " + Reference + "x" + Password + " (a integer)"); });
        EXPECT_EQ(R.Code, errCreateTableFailed) << R.Text;
        EXPECT_NE(R.Text.find("incorrect password - Native error: 30445"), std::string::npos) << R.Text;
        EXPECT_EQ(WorkDatabases(), TLines{}) << Password;
    }
    EXPECT_FALSE(Db.Database().TableExists("t0")) << "the tables went to the other file";

    host::TComponentPtr<TKVRDatabase> Reader = OpenPasswordFile(Other, OtherPassword);
    for (std::size_t I = 0; I < std::size(DefCases); ++I)
        ExpectDefinitions(ReadDefinitions(*Reader, "t" + std::to_string(I)), DefCases[I], "other file");
    EXPECT_FALSE(Reader->TableExists("x"));
}

// ---- the defaults when a row is inserted ------------------------------------------------------------------------

// The wall clock at 2004-03-10 13:30 (38056 days after 1899-12-30).
constexpr double FixedNow = 38056.5625;
constexpr double FixedToday = 38056;

// Each kind of default text read back by the table component when a row leaves the column out: the moments
// at the fixed clock, a quoted text with double quotes inside as written, numbers, a logical word, an
// expression's text, and a NULL given after a default (the column stays nullable with its default).
TEST(KVRDDLDefinitions, DefaultsReadBackWhenARowLeavesTheColumnOut) {
    const platform::TScopedSystemPolicy Clock(datasettest::FixedClockPolicy(FixedNow));
    TDiskDatabase Db;
    TTestQuery Query(Db.Database());
    ASSERT_EQ(Failure(Query, "create table d (id integer, a date default 'NOW', b datetime default current_timestamp,"
                             " c time default 'current_time', f varchar(20) default 'say \"hi\"', g integer default 5,"
                             " h float default 1.5, i integer default -2, j integer default 2 * 3, k logical default"
                             " false, o varchar(5) default upper('ab'), p varchar(5) default \"x'y\","
                             " m integer default 5 null, n integer default 5 not null, s char(3) default '007')"),
              "");
    ASSERT_EQ(Failure(Query, "insert into d (id) values (1)"), "");
    ASSERT_EQ(Failure(Query, "insert into d (id, m) values (2, null)"), "") << "default 5 null: the column is nullable";
    EXPECT_NE(RaisedBy([&] { RunScript(Query, "insert into d (id, n) values (3, null)"); }).Kind, "none")
        << "default 5 not null: the column is required";

    host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "d");
    T->Open();
    ASSERT_EQ(T->RecordCount(), 2);
    T->First();
    EXPECT_EQ(T->FieldByName("a").GetAsDateTime(), FixedToday);
    EXPECT_EQ(T->FieldByName("b").GetAsDateTime(), FixedNow);
    EXPECT_EQ(T->FieldByName("c").GetAsDateTime(), FixedNow - FixedToday);
    EXPECT_EQ(T->FieldByName("f").GetAsString(), "say \"hi\"");
    EXPECT_EQ(T->FieldByName("g").GetAsLargeInt(), 5);
    EXPECT_EQ(T->FieldByName("h").GetAsFloat(), 1.5);
    EXPECT_EQ(T->FieldByName("i").GetAsLargeInt(), -2);
    EXPECT_EQ(T->FieldByName("j").GetAsLargeInt(), 6);
    EXPECT_FALSE(T->FieldByName("k").IsNull());
    EXPECT_FALSE(T->FieldByName("k").GetAsBoolean());
    EXPECT_EQ(T->FieldByName("o").GetAsString(), "AB");
    EXPECT_EQ(T->FieldByName("p").GetAsString(), "x'y");
    EXPECT_EQ(T->FieldByName("m").GetAsLargeInt(), 5);
    EXPECT_EQ(T->FieldByName("n").GetAsLargeInt(), 5);
    EXPECT_EQ(T->FieldByName("s").GetAsString(), "007") << "a quoted default stays a text, never the number 7";
    T->Next();
    EXPECT_EQ(T->FieldByName("id").GetAsLargeInt(), 2);
    EXPECT_TRUE(T->FieldByName("m").IsNull());
    T->Close();

    const TDefinitions D = ReadDefinitions(Db.Database(), "d");
    ASSERT_EQ(D.Fields.size(), 15u);
    EXPECT_EQ(D.Fields[12], "m INTEGER DEFAULT[5]");
    EXPECT_EQ(D.Fields[13], "n INTEGER NOT NULL DEFAULT[5]");
}

// A number computed for a default is written with a point whatever the process's decimal separator, so it
// reads back as the same number. The separator is fixed at the first read of the settings, so the comma is
// set in a fresh process.
TEST(KVRDDLDefinitionsDeathTest, NumericDefaultIsWrittenWithAPointUnderADecimalComma) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            host::TFormatSettings Comma;
            Comma.DecimalSeparator = ',';
            Comma.ThousandSeparator = '.';
            try {
                host::SetFormatSettings(Comma);
            } catch (...) {
                ::_exit(3);
            }
            int Failed = 0;
            try {
                TTestQuery Memory;
                RunScript(Memory, "create table ddlcomma (a float default 1.5, b float default 2.5 * 2, c integer)");
                {
                    host::TComponentPtr<TKVRTable> T = TableComponent("MEMORY", "ddlcomma");
                    T->Open();
                    if (T->AdvFieldDefs()[0].DefaultValue.GetAsString() != "1.5") Failed |= 4;
                    if (T->AdvFieldDefs()[1].DefaultValue.GetAsString() != "5") Failed |= 8;
                    T->Close();
                }
                RunScript(Memory, "insert into ddlcomma (c) values (1)");
                {
                    host::TComponentPtr<TKVRTable> T = TableComponent("MEMORY", "ddlcomma");
                    T->Open();
                    if (T->FieldByName("a").GetAsFloat() != 1.5) Failed |= 16;
                    if (T->FieldByName("b").GetAsFloat() != 5) Failed |= 16;
                    T->Close();
                }
                RunScript(Memory, "drop table ddlcomma");
            } catch (...) {
                Failed |= 32;
            }
            // Without exit handlers: the test program's environment is still set up in this process.
            ::_exit(Failed);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- the migrator's road ---------------------------------------------------------------------------------------

// The notes and groups tables as the archive migrator makes them, filled one row per run of a parameterised
// INSERT through one processor; written again they are refused, and with IF NOT EXISTS nothing happens.
TEST(KVRDDLDefinitions, MigratorTablesTakeParameterisedInsertsAndAreNotMadeTwice) {
    const platform::TScopedSystemPolicy Clock(datasettest::FixedClockPolicy(FixedNow));
    TDiskDatabase Db;
    TTestQuery Query(Db.Database());
    const std::string Notes = "create table n (id autoinc, txt memo, d date default 'NOW')";
    const std::string Groups = "create table groups (id autoinc, name char(255), flag char(1))";
    ASSERT_EQ(Failure(Query, Notes), "");
    ASSERT_EQ(Failure(Query, Groups), "");
    EXPECT_EQ(ReadDefinitions(Db.Database(), "n").Fields,
              (TLines{"id AUTOINC AI 1/0/0/max", "txt MEMO BLOB NONE/0/102400", "d DATE DEFAULT[NOW]"}));
    EXPECT_EQ(ReadDefinitions(Db.Database(), "groups").Fields,
              (TLines{"id AUTOINC AI 1/0/0/max", "name CHAR(255)", "flag CHAR(1)"}));

    const std::vector<std::string> Texts = {"first note", std::string(5000, 'm'), "x"};
    {
        std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Query);
        P->SetSQLText("insert into n (txt) values (:t)");
        for (const std::string& Text : Texts) {
            P->ClearParams();
            P->AddParam("t").SetAsString(Text);
            P->ExecSQL();
            EXPECT_EQ(P->RowsAffected(), 1);
        }
        P->SetSQLText("insert into groups (name, flag) values (:name, :flag)");
        for (const auto& [Name, Flag] : std::vector<std::pair<std::string, std::string>>{
                 {"alpha", "y"}, {std::string(255, 'g'), "n"}, {"c", ""}}) {
            P->ClearParams();
            P->AddParam("name").SetAsString(Name);
            TKVRVariant& F = P->AddParam("flag");
            if (!Flag.empty()) F.SetAsString(Flag);
            P->ExecSQL();
            EXPECT_EQ(P->RowsAffected(), 1);
        }
    }
    const auto ExpectRows = [&] {
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "n");
        T->Open();
        ASSERT_EQ(T->RecordCount(), 3);
        T->First();
        for (std::size_t I = 0; I < Texts.size(); ++I, T->Next()) {
            EXPECT_EQ(T->FieldByName("id").GetAsLargeInt(), static_cast<std::int64_t>(I) + 1);
            EXPECT_EQ(T->FieldByName("txt").GetAsString(), Texts[I]);
            EXPECT_EQ(T->FieldByName("d").GetAsDateTime(), FixedToday);
        }
        T->Close();
        EXPECT_EQ(DumpTable(Db.Database(), "groups"),
                  (TLines{"1 | 'alpha' | 'y'", "2 | '" + std::string(255, 'g') + "' | 'n'", "3 | 'c' | NULL"}));
    };
    ExpectRows();

    const TRaised Again = RaisedBy([&] { RunScript(Query, Notes); });
    EXPECT_EQ(Again.Code, errCreateTableExists);
    EXPECT_EQ(Again.Text, "Cannot create table. Table 'n' already exists - Native error: 30247");
    EXPECT_EQ(RaisedBy([&] { RunScript(Query, Groups); }).Code, errCreateTableExists);
    EXPECT_EQ(Failure(Query, "create table if not exists n (other integer)"), "");
    EXPECT_EQ(Failure(Query, "create table if not exists groups (id autoinc, name char(255), flag char(1))"), "");
    ExpectRows();
    EXPECT_EQ(ReadDefinitions(Db.Database(), "n").Fields.size(), 3u) << "IF NOT EXISTS changed the table";
}

// ---- ALTER ... DROP's names ------------------------------------------------------------------------------------

// Only COLUMN or "(" may stand before the names: the first token after DROP is a name otherwise, and a name
// the list does not take is a trailing token that refuses the statement before anything is dropped.
TEST(KVRDDLDefinitions, AlterDropTakesItsFirstNameAndRefusesALeftOverOne) {
    TDiskDatabase Db;
    TTestQuery Query(Db.Database());
    ASSERT_EQ(Failure(Query, "create table ad (a integer, b integer, c integer, d integer, e integer)"), "");
    const auto Names = [&] {
        std::string S;
        for (const std::string& F : ReadDefinitions(Db.Database(), "ad").Fields) S += F.substr(0, F.find(' '));
        return S;
    };
    const TRaised R = RaisedBy([&] { RunScript(Query, "alter table ad drop a b"); });
    EXPECT_EQ(R.Text, "Unexpected token 'b' found at line 1, column 23 - Native error: 30246");
    EXPECT_EQ(Names(), "abcde");
    EXPECT_EQ(Failure(Query, "alter table ad drop a"), "");
    EXPECT_EQ(Names(), "bcde");
    EXPECT_EQ(Failure(Query, "alter table ad drop column b, c"), "");
    EXPECT_EQ(Names(), "de");
    EXPECT_EQ(Failure(Query, "alter table ad drop (d)"), "");
    EXPECT_EQ(Names(), "e");
}

// ---- CREATE INDEX and DROP INDEX -------------------------------------------------------------------------------

TEST(KVRDDLDefinitions, CreateIndexColumnsAndDropIndexForms) {
    TDiskDatabase Db;
    TTestQuery Query(Db.Database());
    ASSERT_EQ(Failure(Query, "create table ci (a integer, b varchar(10), c varchar(10), d integer)"), "");
    struct TCase {
        const char* Statement;
        const char* Index;
    };
    const TCase Cases[] = {
        {"create unique index ux on ci (a desc, b nocase)", "ux (a;b) DESC(a) NOCASE(b) UNIQUE"},
        {"create index ix on ci (c nocase desc, d asc case)", "ix (c;d) DESC(c) NOCASE(c)"},
        {"create index iy on ci (d desc asc, b nocase case)", "iy (d;b)"},
        {"create index iz on ci (b asc nocase)", "iz (b) NOCASE(b)"},
    };
    TLines Expected;
    for (const TCase& C : Cases) {
        EXPECT_EQ(Failure(Query, C.Statement), "") << C.Statement;
        Expected.push_back(C.Index);
        EXPECT_EQ(ReadDefinitions(Db.Database(), "ci").Indexes, Expected) << C.Statement;
    }
    EXPECT_EQ(Failure(Query, "drop index ci.ix"), "");
    EXPECT_EQ(Failure(Query, "drop index ci.iz password 'ignored here'"), "");
    EXPECT_EQ(ReadDefinitions(Db.Database(), "ci").Indexes, (TLines{Cases[0].Index, Cases[2].Index}));
}

TEST(KVRDDLDefinitions, IndexStatementsOnAnotherFileUnderAPassword) {
    TDiskDatabase Db;
    TTestQuery Query(Db.Database());
    const std::string Other = Db.File("other.kvr");
    MakePasswordFile(Other, OtherPassword);
    const std::string File = "'" + Other + "'";
    ASSERT_EQ(Failure(Query, "create table " + File + ".oi password 'pw' (a integer, b varchar(5), c integer)"), "");
    EXPECT_EQ(Failure(Query, "create index ox on " + File + ".oi password 'pw' (a desc)"), "");
    EXPECT_EQ(Failure(Query, "create unique index oy on " + File + ".oi (b nocase, password 'pw')"), "");
    EXPECT_EQ(Failure(Query, "create index oz on " + File + ".oi password 'pw' (c)"), "");
    // The index statements let the component's error through unchanged.
    const auto Code = [&](const std::string& Script) { return RaisedBy([&] { RunScript(Query, Script); }).Code; };
    EXPECT_EQ(Code("create index ow on " + File + ".oi password 'wrong' (c)"), errIncorrectPassword);
    EXPECT_EQ(WorkDatabases(), TLines{});
    {
        host::TComponentPtr<TKVRDatabase> Reader = OpenPasswordFile(Other, OtherPassword);
        EXPECT_EQ(ReadDefinitions(*Reader, "oi").Indexes,
                  (TLines{"ox (a) DESC(a)", "oy (b) NOCASE(b) UNIQUE", "oz (c)"}));
    }
    EXPECT_EQ(Failure(Query, "drop index " + File + ".oi.ox password 'pw'"), "");
    EXPECT_EQ(Code("drop index " + File + ".oi.oy password 'wrong'"), errIncorrectPassword);
    EXPECT_EQ(Code("drop index " + File + ".oi.oy"), errIncorrectPassword) << "no password";
    EXPECT_EQ(WorkDatabases(), TLines{});
    host::TComponentPtr<TKVRDatabase> Reader = OpenPasswordFile(Other, OtherPassword);
    EXPECT_EQ(ReadDefinitions(*Reader, "oi").Indexes, (TLines{"oy (b) NOCASE(b) UNIQUE", "oz (c)"}));
    EXPECT_FALSE(Db.Database().TableExists("oi"));
}

}  // namespace
