// The query component's running life: the rows a run changed (kept after the processor goes), what a change
// of SQL does to an open query, the state a failed run leaves (closed, unprepared, its database released and
// as silent as before), the errors of a run with their classes and full texts, a memo of every non-zero
// byte carried whole through parameters, "MEMORY", and Refresh running a read-only query again.
//
// The disk database holds t (id INTEGER, a INTEGER) with the rows (1, 10), (2, 20), (3, 30).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRQuery.h"
#include "engine/components/KVRQueryInterfaces.h"
#include "engine/components/KVRTable.h"
#include "host/HostErrors.h"
#include "host/HostParams.h"
#include "host/HostStream.h"
#include "host/HostStrings.h"
#include "tests/sql/SQLTableLoader.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

// The count is 64-bit, so it can hold both the -1 that means "no count" and the sum of a script's
// statements.
static_assert(std::is_same_v<decltype(std::declval<const TKVRQuery&>().GetRowsAffected()), std::int64_t>,
              "a count of rows is 64-bit");

// The component has no owner and is bound only by database name. Lines are assigned only when some
// are given, so a query made without lines has no SQL text at all, which the "no lines" error
// cases rely on.
host::TComponentPtr<TKVRQuery> NewQuery(const std::string& DatabaseName, std::vector<std::string> Lines = {}) {
    host::TComponentPtr<TKVRQuery> Q = host::CreateOwnerless<TKVRQuery>(nullptr);
    Q->SetDatabaseName(DatabaseName);
    if (!Lines.empty()) Q->SQL().Assign(std::move(Lines));
    return Q;
}

// SetSQL takes a string list rather than a vector, so the tests build one here to hand it a whole
// new text in one call.
host::TStringList Lines(std::vector<std::string> Text) {
    host::TStringList L;
    L.Assign(std::move(Text));
    return L;
}

// Puts the registered SQL processor factory back when it goes.
class TFactoryRestore {
public:
    // Saves the factory at construction, and the destructor registers it back on any exit from the
    // scope. That includes an ASSERT failure returning early, so one test's factory never stays
    // registered for the next.
    TFactoryRestore() : FSaved(GetSQLProcessorFactory()) {}
    ~TFactoryRestore() { RegisterSQLProcessorFactory(FSaved); }
    TFactoryRestore(const TFactoryRestore&) = delete;
    TFactoryRestore& operator=(const TFactoryRestore&) = delete;

private:
    IKVRSQLProcessorFactory* FSaved;
};

// A processor that notes the bound database's SilentMode at the moment the real one runs.
class TSilenceProbe : public IKVRSQLProcessor {
public:
    // Every call is forwarded to the real processor. Only the two run methods record anything.
    // Seen belongs to the factory, so the factory must outlive each probe it makes.
    TSilenceProbe(std::unique_ptr<IKVRSQLProcessor> Real, TKVRDatabase& Db, std::vector<bool>& Seen)
        : FReal(std::move(Real)), FDb(Db), FSeen(Seen) {}
    void SetSQLText(std::string_view Text) override { FReal->SetSQLText(Text); }
    void ClearParams() override { FReal->ClearParams(); }
    TKVRVariant& AddParam(const std::string& Name) override { return FReal->AddParam(Name); }
    void SetRequestLive(bool Value) override { FReal->SetRequestLive(Value); }
    void SetInMemory(bool Value) override { FReal->SetInMemory(Value); }
    // Records SilentMode before the run, so an exception thrown by the real run still leaves its
    // entry.
    TKVRCursor* Execute() override {
        FSeen.push_back(FDb.SilentMode());
        return FReal->Execute();
    }
    void ExecSQL() override {
        FSeen.push_back(FDb.SilentMode());
        FReal->ExecSQL();
    }
    bool ReadOnly() const override { return FReal->ReadOnly(); }
    std::int64_t RowsAffected() const override { return FReal->RowsAffected(); }
    TKVRDatabase* ResultDatabase() const override { return FReal->ResultDatabase(); }

private:
    std::unique_ptr<IKVRSQLProcessor> FReal;
    TKVRDatabase& FDb;
    std::vector<bool>& FSeen;
};

class TSilenceProbeFactory : public IKVRSQLProcessorFactory {
public:
    TSilenceProbeFactory(IKVRSQLProcessorFactory& Real, TKVRDatabase& Db) : FReal(Real), FDb(Db) {}
    // Each processor the query asks for wraps one from the real factory and shares the single Seen
    // vector. Seen is public so a test can clear it before a run and compare it afterwards.
    std::unique_ptr<IKVRSQLProcessor> CreateProcessor(IKVRQuery& Query) override {
        return std::make_unique<TSilenceProbe>(FReal.CreateProcessor(Query), FDb, Seen);
    }
    // Parameter names are passed through unchanged, so wrapping the factory does not change which
    // parameters a query offers.
    std::vector<std::string> ParamNames(std::string_view Text) override { return FReal.ParamNames(Text); }
    std::vector<bool> Seen;  // SilentMode at each run

private:
    IKVRSQLProcessorFactory& FReal;
    TKVRDatabase& FDb;
};

class QueryRuns : public ::testing::Test {
protected:
    // One insert component is reused for all three rows. ExecStatement releases its processor each
    // time, while the parameter values are simply overwritten before the next run. The result is
    // (1, 10), (2, 20), (3, 30).
    void SetUp() override {
        NewQuery(DbName(), {"create table t (id integer, a integer)"})->ExecStatement();
        auto Q = NewQuery(DbName(), {"insert into t (id, a) values (:id, :a)"});
        for (std::int32_t I = 1; I <= 3; ++I) {
            Q->ParamByName("id").SetAsInteger(I);
            Q->ParamByName("a").SetAsInteger(I * 10);
            Q->ExecStatement();
        }
    }

    // Queries are bound to the disk database through this name, not through a pointer to it.
    std::string DbName() { return Db.Database().DatabaseName(); }
    TRows Rows() { return DumpTable(Db.Database(), "t"); }

    // Closed, unprepared, and holding no database.
    static void ExpectReleased(const TKVRQuery& Q, const std::string& Ctx) {
        EXPECT_FALSE(Q.Active()) << Ctx;
        EXPECT_FALSE(Q.Prepared()) << Ctx;
        EXPECT_EQ(Q.Database(), nullptr) << Ctx;
    }

    TDiskDatabase Db;
};

// ---- rows affected ---------------------------------------------------------------------------------------------

TEST_F(QueryRuns, RowsAffectedIsKeptWhenTheProcessorGoes) {
    auto Q = NewQuery(DbName());
    // -1 means no count. It is also the value after a run that gave a result set.
    EXPECT_EQ(Q->GetRowsAffected(), -1) << "before any run";

    Q->SQL().Assign({"update t set a = a + 1 where id >= 2"});
    // Rows 2 and 3 match id >= 2, so the count is 2 and a becomes 10, 21, 31.
    Q->ExecStatement();
    EXPECT_FALSE(Q->Prepared()) << "ExecStatement frees the processor";
    EXPECT_EQ(Q->Database(), nullptr);
    EXPECT_EQ(Q->GetRowsAffected(), 2);

    // A run counts its own rows, not those of the runs before.
    Q->SQL().Assign({"update t set a = a + 1 where id = 1"});
    Q->ExecStatement();
    EXPECT_EQ(Q->GetRowsAffected(), 1);
    // Running the same text a second time counts 1 again, not a running total of 2.
    Q->ExecStatement();
    EXPECT_EQ(Q->GetRowsAffected(), 1);

    // A script sums its statements: 2 inserted, 5 updated, 0 deleted, 1 deleted.
    Q->SQL().Assign({"insert into t (id, a) values (4, 40);", "insert into t (id, a) values (5, 50);",
                     "update t set a = a * 2;", "delete from t where id = 99;", "delete from t where id = 5"});
    // Trace: after the earlier updates a is 12, 21, 31. The inserts add rows 4 and 5, the doubling
    // touches all 5 rows, and the last delete removes id 5. The count is 2 + 5 + 0 + 1 = 8, and
    // the rows left are 24, 42, 62, 80.
    Q->ExecStatement();
    EXPECT_EQ(Q->GetRowsAffected(), 8);
    EXPECT_EQ(Rows(), (TRows{"1 | 24", "2 | 42", "3 | 62", "4 | 80"}));

    // A query that gave a result set has no count, after it closes too.
    Q->SQL().Assign({"select id from t"});
    // Unlike ExecStatement, Open keeps the processor until Close.
    Q->Open();
    EXPECT_TRUE(Q->Prepared());
    Q->Close();
    EXPECT_FALSE(Q->Prepared());
    EXPECT_EQ(Q->GetRowsAffected(), -1);

    // And the next statement counts again.
    Q->SQL().Assign({"delete from t where id > 2"});
    // After the script the ids are 1 to 4, so id > 2 deletes ids 3 and 4.
    Q->ExecStatement();
    EXPECT_EQ(Q->GetRowsAffected(), 2);
}

// ---- changing SQL ----------------------------------------------------------------------------------------------

TEST_F(QueryRuns, OnlyAnotherTextClosesAnOpenQuery) {
    auto Q = NewQuery(DbName(), {"select id, a", "from t where id = :id"});
    Q->ParamByName("id").SetAsInteger(2);
    Q->Open();
    ASSERT_TRUE(Q->Active());
    ASSERT_EQ(Q->Database(), &Db.Database());

    // The lines are equal one for one, so the text counts as the same and the open query and its
    // processor stay.
    Q->SetSQL(Lines({"select id, a", "from t where id = :id"}));
    EXPECT_TRUE(Q->Active()) << "the same text";
    EXPECT_TRUE(Q->Prepared());
    EXPECT_EQ(DumpDataSet(*Q), (TRows{"2 | 20"}));

    // The same words on other lines are another text.
    Q->SetSQL(Lines({"select id, a from t", "where id = :id"}));
    ExpectReleased(*Q, "SetSQL of another text");
    // The new text still names :id, so the value 2 set before the change is still there.
    EXPECT_EQ(Q->ParamByName("id").AsInteger(), 2) << "a name that stays keeps its value";
    Q->Open();
    EXPECT_EQ(DumpDataSet(*Q), (TRows{"2 | 20"}));

    // Adding a line changes the text just as SetSQL does, and releases the query the same way.
    Q->SQL().Add("or id = 3");
    ExpectReleased(*Q, "SQL().Add");
    Q->Open();
    EXPECT_EQ(DumpDataSet(*Q), (TRows{"2 | 20", "3 | 30"}));
    Q->Close();
    ExpectReleased(*Q, "Close");
}

// ---- failed runs -----------------------------------------------------------------------------------------------

TEST_F(QueryRuns, AFailedRunLeavesTheQueryReleasedAndTheDatabaseAsItWas) {
    // Code is the native error number expected from the failing run.
    struct TCase {
        std::vector<std::string> Sql;
        bool Open;  // Open, else ExecStatement
        std::int32_t Code;
    };
    const std::vector<TCase> Cases = {
        {{"select * from nosuch"}, true, 10303},
        {{"select id", "from t where id = 1 1"}, true, 20260},
        {{"insert into nosuch (a) values (1)"}, false, 30396},
        {{"insert into t (id, a)", "values (7, 70) garbage"}, false, 38808},
        // A script whose second statement fails.
        {{"select id from t;", "select * from nosuch"}, true, 10303},
    };
    // The probe wraps whatever factory is registered now, so the real engine still does the work.
    TSilenceProbeFactory Probe(*GetSQLProcessorFactory(), Db.Database());
    // Restore is declared after Probe, so it is destroyed first. The original factory is therefore
    // back in place before the probe it replaced goes away.
    const TFactoryRestore Restore;
    RegisterSQLProcessorFactory(&Probe);
    // Each case runs under both settings, to show that a failure neither turns silence on nor
    // leaves it off.
    for (const bool Silent : {false, true}) {
        for (const TCase& C : Cases) {
            const std::string Ctx = C.Sql.back() + (Silent ? " (silent)" : " (not silent)");
            Db.Database().SetSilentMode(Silent);
            auto Q = NewQuery(DbName(), C.Sql);
            // Cleared per case, so exactly one entry is expected: even the script whose second
            // statement fails records one run.
            Probe.Seen.clear();
            // RaisedBy catches the exception, so the checks on the released state below still run.
            const TRaised R = RaisedBy([&] { C.Open ? Q->Open() : Q->ExecStatement(); });
            EXPECT_EQ(R.Kind, "EKVRException") << Ctx << ": " << Describe(R);
            EXPECT_EQ(R.Code, C.Code) << Ctx;
            ExpectReleased(*Q, Ctx);
            EXPECT_EQ(Db.Database().SilentMode(), Silent) << Ctx;
            // Open runs silently; ExecStatement leaves the database's own setting.
            EXPECT_EQ(Probe.Seen, std::vector<bool>{C.Open || Silent}) << Ctx;

            // The same component runs a correct text afterwards.
            Q->SQL().Assign({"select a from t where id = 3"});
            Q->Open();
            EXPECT_EQ(DumpDataSet(*Q), (TRows{"30"})) << Ctx;
            Q->Close();
            Q->SQL().Assign({"update t set a = 30 where id = 3"});
            Q->ExecStatement();
            EXPECT_EQ(Q->GetRowsAffected(), 1) << Ctx;
            ExpectReleased(*Q, Ctx + ", after the correct runs");
            EXPECT_EQ(Db.Database().SilentMode(), Silent) << Ctx;
        }
    }
    // The failed inserts added nothing. Each correct update sets a to 30 where it already was 30,
    // so the table is unchanged.
    EXPECT_EQ(Rows(), (TRows{"1 | 10", "2 | 20", "3 | 30"}));
}

// ---- errors ----------------------------------------------------------------------------------------------------

TEST_F(QueryRuns, ErrorsOfARun) {
    // Code is 0 for the EDatabaseError cases; Text is the whole message, including any name prefix
    // and native error suffix.
    struct TCase {
        const char* Name;
        std::function<void(TKVRQuery&)> Run;
        const char* Kind;
        std::int32_t Code;
        std::string Text;
    };
    const std::vector<TCase> Cases = {
        {"no lines", [](TKVRQuery& Q) { Q.Open(); }, "EKVRException", 20034,
         "No SQL statement available - Native error: 20034"},
        {"no lines, ExecStatement", [](TKVRQuery& Q) { Q.ExecStatement(); }, "EKVRException", 20034,
         "No SQL statement available - Native error: 20034"},
        {"one character",
         [](TKVRQuery& Q) {
             Q.SQL().Add("x");
             Q.ExecStatement();
         },
         "EKVRException", 30142, "No SQL statement available - Native error: 30142"},
        {"one empty line",
         [](TKVRQuery& Q) {
             Q.SQL().Add("");
             Q.Open();
         },
         "EKVRException", 30142, "No SQL statement available - Native error: 30142"},
        {"prepare while open",
         [](TKVRQuery& Q) {
             Q.SQL().Add("select id from t");
             Q.Open();
             // The query is already open and prepared, so asking for the prepared state again
             // raises.
             Q.SetPreparedState(true);
         },
         "EKVRException", 30141, "Cannot perform this operation on an open dataset - Native error: 30141"},
        {"unknown parameter",
         [](TKVRQuery& Q) {
             Q.SQL().Add("select id from t where id = :id");
             // The name is looked up among the parameters read from the text, and "nope" is not
             // among them.
             Q.ParamByName("nope");
         },
         "EDatabaseError", 0, "Parameter 'nope' not found"},
        {"ExecStatement while open",
         [](TKVRQuery& Q) {
             Q.SQL().Add("select id from t");
             Q.Open();
             Q.ExecStatement();
         },
         "EDatabaseError", 0, "Cannot perform this operation on an open dataset"},
        {"ExecStatement while open, named",
         [](TKVRQuery& Q) {
             // With a name set, the component name and ": " are put in front of the message.
             Q.SetName("Notes1");
             Q.SQL().Add("select id from t");
             Q.Open();
             Q.ExecStatement();
         },
         "EDatabaseError", 0, "Notes1: Cannot perform this operation on an open dataset"},
        // The lines are joined by CR LF: the second line is line 2, its columns counted from 1.
        {"parse error",
         [](TKVRQuery& Q) {
             // "where id = 1 1": "where" takes columns 1 to 5, "id" 7 to 8, "=" 10, the first "1"
             // 12, so the unexpected "1" is at column 14.
             Q.SQL().Assign({"select id from t", "where id = 1 1"});
             Q.Open();
         },
         "EKVRException", 20260,
         "End of SQL command expected, but '1' found at line 2, column 14 - Native error: 20260"},
    };
    // Each case gets a fresh query, so one case's open state cannot affect the next.
    for (const TCase& C : Cases) {
        auto Q = NewQuery(DbName());
        const TRaised R = RaisedBy([&] { C.Run(*Q); });
        EXPECT_EQ(R.Kind, C.Kind) << C.Name << ": " << Describe(R);
        EXPECT_EQ(R.Code, C.Code) << C.Name;
        EXPECT_EQ(R.Text, C.Text) << C.Name;
    }
}

TEST_F(QueryRuns, WithoutAnSQLEngineARunRaises36400) {
    const std::string Text = "SQL statements need the SQL engine, which is not registered - Native error: 36400";
    auto Q = NewQuery(DbName(), {"select id from t where id = :id"});
    // With the engine registered, the text's :id is found as one parameter.
    ASSERT_EQ(Q->Params().Count(), 1);
    {
        const TFactoryRestore Restore;
        // With no factory there is nothing to run the SQL, so both Open and ExecStatement raise
        // 36400.
        RegisterSQLProcessorFactory(nullptr);
        // The same component is used for both runs, so the second one shows the first failure left
        // it released.
        for (const bool Open : {true, false}) {
            const TRaised R = RaisedBy([&] { Open ? Q->Open() : Q->ExecStatement(); });
            EXPECT_EQ(R.Kind, "EKVRException") << Open;
            EXPECT_EQ(R.Code, 36400) << Open;
            EXPECT_EQ(R.Text, Text) << Open;
            ExpectReleased(*Q, Open ? "Open" : "ExecStatement");
            EXPECT_FALSE(Db.Database().SilentMode());
        }
        // A text read without the engine has no parameters to offer.
        Q->SQL().Assign({"select id from t where id = :other"});
        // Parameter names come from the factory, so with none registered the new text gives 0, not
        // 1.
        EXPECT_EQ(Q->Params().Count(), 0);
    }
    ASSERT_NE(GetSQLProcessorFactory(), nullptr);
    // The text is assigned again so its parameters are read with the engine back in place.
    Q->SQL().Assign({"select id from t where id = :id"});
    Q->ParamByName("id").SetAsInteger(3);
    Q->Open();
    EXPECT_EQ(DumpDataSet(*Q), (TRows{"3"}));
}

// ---- a memo through parameters ---------------------------------------------------------------------------------

// About Size bytes of text: lines of every byte but NUL, CR and LF in a shuffled order, each line ended by
// CR LF, except that the text ends in the last byte of a line. Every byte 0x01..0xFF occurs.
std::string Windows1252Text(std::size_t Size, std::uint32_t Seed) {
    // Seeded, so each seed always gives the same text and a failure can be repeated.
    std::mt19937 Random(Seed);
    std::vector<char> Bytes;
    // 253 bytes: 1 to 255 without CR and LF, so the only line breaks are the CR LF added below.
    for (int B = 1; B <= 255; ++B)
        if (B != '\r' && B != '\n') Bytes.push_back(static_cast<char>(B));
    std::string Text;
    Text.reserve(Size + 300);
    while (Text.size() < Size) {
        std::shuffle(Bytes.begin(), Bytes.end(), Random);
        // Each line takes from 1 to 253 of the shuffled bytes, so it is never empty.
        const std::size_t Length = 1 + Random() % Bytes.size();
        Text.append(Bytes.data(), Length);
        Text += "\r\n";
    }
    // Drops the final CR LF, so the text ends in a line's last byte.
    Text.resize(Text.size() - 2);
    return Text;
}

// Where two texts first differ, for a message that does not print 100 KB.
std::string FirstDifference(const std::string& Got, const std::string& Want) {
    // std::mismatch with both ends stops at the shorter text. When one text is a prefix of the
    // other, the reported position is the shorter size.
    if (Got == Want) return "equal";
    const auto Mismatch = std::mismatch(Got.begin(), Got.end(), Want.begin(), Want.end());
    return "sizes " + std::to_string(Got.size()) + " and " + std::to_string(Want.size()) + ", first difference at " +
           std::to_string(Mismatch.first - Got.begin());
}

std::string ReadAll(host::TStream& S) {
    std::string Bytes;
    char Buffer[8192];
    // Reads until Read returns 0 or less, so a memo of any length is gathered in 8 KB pieces.
    for (std::int32_t N; (N = S.Read(Buffer, sizeof Buffer)) > 0;) Bytes.append(Buffer, static_cast<std::size_t>(N));
    return Bytes;
}

class QueryNotes : public QueryRuns {
protected:
    // The notes table made and filled as a conversion of note files does it, one ExecStatement a file.
    void AddNotes(TKVRQuery& Q, std::size_t From, std::size_t To) {
        // The text is rebuilt for every file, and the parameters are set after the lines are in
        // place, so each run binds the current id and note.
        for (std::size_t I = From; I < To; ++I) {
            Q.SQL().Clear();
            Q.SQL().Add("INSERT INTO QLnot80");
            Q.SQL().Add("(id,note)");
            Q.SQL().Add("values (:id,:note)");
            Q.ParamByName("id").SetAsString(Ids[I]);
            Q.ParamByName("note").SetAsMemo(Notes[I]);
            Q.ExecStatement();
            // One row per file.
            EXPECT_EQ(Q.GetRowsAffected(), 1);
        }
    }

    // The table read through a table component, the memo through a BLOB stream.
    void ExpectNotes(std::size_t Count, const std::string& Ctx) {
        // codnot is an AUTOINC column, so the rows are expected in insert order with codnot 1, 2,
        // 3 and so on.
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "QLnot80");
        T->Open();
        std::size_t Row = 0;
        for (; !T->Eof(); T->Next(), ++Row) {
            ASSERT_LT(Row, Count) << Ctx;
            EXPECT_EQ(T->FieldByName("codnot").GetAsInteger(), static_cast<std::int32_t>(Row + 1)) << Ctx;
            EXPECT_EQ(T->FieldByName("id").GetAsString(), Ids[Row]) << Ctx;
            std::unique_ptr<host::TStream> S = T->CreateBlobStream(T->FieldByName("note"), host::bmRead);
            const std::string Memo = ReadAll(*S);
            // EXPECT_TRUE on == keeps gtest from printing 100 KB on a failure; FirstDifference
            // prints only the sizes and the position.
            EXPECT_TRUE(Memo == Notes[Row]) << Ctx << ", row " << Row << ": " << FirstDifference(Memo, Notes[Row]);
            // The same memo is also read as a string field, not only through the stream.
            EXPECT_TRUE(T->FieldByName("note").GetAsString() == Notes[Row]) << Ctx << ", row " << Row;
        }
        EXPECT_EQ(Row, Count) << Ctx;
        T->Close();

        // And through a query.
        auto Q = NewQuery(DbName(), {"select codnot, note from QLnot80", "order by codnot desc"});
        Q->Open();
        for (std::size_t I = Count; I-- > 0; Q->Next()) {
            ASSERT_FALSE(Q->Eof()) << Ctx;
            EXPECT_EQ(Q->FieldByName("codnot").GetAsInteger(), static_cast<std::int32_t>(I + 1)) << Ctx;
            const std::string Memo = Q->FieldByName("note").GetAsString();
            EXPECT_TRUE(Memo == Notes[I]) << Ctx << ", query row " << I << ": " << FirstDifference(Memo, Notes[I]);
        }
        EXPECT_TRUE(Q->Eof()) << Ctx;
    }

    // Ids with spaces, mixed case and a long name, stored in a CHAR(255) column.
    std::vector<std::string> Ids = {"a.txt", "Read me.txt", "zz_last note.TXT", "again.txt"};
    // Two memos of about 100 KB each, a 3000-byte one that ends in CR LF, and a two-byte one made
    // of the highest and lowest non-zero bytes.
    std::vector<std::string> Notes = {Windows1252Text(100 * 1024, 1), Windows1252Text(100 * 1024, 2),
                                      Windows1252Text(3000, 3) + "\r\n", "\xFF\x01"};
};

TEST_F(QueryNotes, MemoOfEveryNonZeroByteComesBackWhole) {
    auto Q = NewQuery(DbName(), {"CREATE TABLE QLnot80", "(", "codnot      AUTOINC,", "id          CHAR(255),",
                                 "note        MEMO", ")"});
    Q->ExecStatement();
    ASSERT_TRUE(Db.Database().TableExists("QLnot80"));
    AddNotes(*Q, 0, 3);
    ExpectNotes(3, "after the inserts");

    // Closing and reopening shows the memos were stored, not just held in memory.
    Db.Database().Close();
    Db.Database().Open();
    ExpectNotes(3, "after the database reopened");
    // The counter goes on from the stored rows.
    AddNotes(*Q, 3, 4);
    ExpectNotes(4, "after one more insert");
}

// ---- "MEMORY" and Refresh --------------------------------------------------------------------------------------

TEST_F(QueryRuns, MemoryTablesAndRefresh) {
    // The name "MEMORY" selects the in-memory database, which InMemory reports.
    auto Make = NewQuery("MEMORY", {"create table qruns_m (id integer, s varchar(10))"});
    EXPECT_TRUE(Make->InMemory());
    Make->ExecStatement();
    // As on disk, ExecStatement leaves no database bound after the run.
    EXPECT_EQ(Make->Database(), nullptr);
    auto Insert = NewQuery("MEMORY", {"insert into qruns_m (id, s) values (:id, :s)"});
    for (std::int32_t I = 1; I <= 2; ++I) {
        Insert->ParamByName("id").SetAsInteger(I);
        Insert->ParamByName("s").SetAsString("m" + std::to_string(I));
        Insert->ExecStatement();
        EXPECT_EQ(Insert->GetRowsAffected(), 1);
    }
    auto Read = NewQuery("MEMORY", {"select id, s from qruns_m order by id"});
    Read->Open();
    // A plain select over one table reports ReadOnly, which the Refresh below depends on.
    EXPECT_TRUE(Read->ReadOnly());
    EXPECT_EQ(DumpDataSet(*Read), (TRows{"1 | 'm1'", "2 | 'm2'"}));
    Insert->ParamByName("id").SetAsInteger(3);
    Insert->ParamByName("s").SetAsString("m3");
    Insert->ExecStatement();
    // Refresh runs the query again, so the row added by another component after Open now shows.
    Read->Refresh();
    EXPECT_TRUE(Read->Active());
    EXPECT_EQ(DumpDataSet(*Read), (TRows{"1 | 'm1'", "2 | 'm2'", "3 | 'm3'"}));
    Read->Close();
    // Drops the table, so the memory database no longer holds it after the test.
    NewQuery("MEMORY", {"drop table qruns_m"})->ExecStatement();

    // The same on the disk database.
    auto Disk = NewQuery(DbName(), {"select id, a from t order by id"});
    Disk->Open();
    ASSERT_TRUE(Disk->ReadOnly());
    EXPECT_EQ(DumpDataSet(*Disk), (TRows{"1 | 10", "2 | 20", "3 | 30"}));
    // Id 0 sorts first under "order by id", so the refreshed result shows that the run is new and
    // not just extended.
    NewQuery(DbName(), {"insert into t (id, a) values (0, 5)"})->ExecStatement();
    Disk->Refresh();
    EXPECT_TRUE(Disk->Active());
    // After Refresh the query is still bound to the same disk database.
    EXPECT_EQ(Disk->Database(), &Db.Database());
    EXPECT_EQ(DumpDataSet(*Disk), (TRows{"0 | 5", "1 | 10", "2 | 20", "3 | 30"}));
}

}  // namespace
