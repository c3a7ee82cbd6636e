// The query component's parameters: the names Params holds after the SQL text is set are the names the SQL
// processor binds when the text runs; what each kind of parameter reaches the processor as; parameters that
// follow a master dataset; and the silence of the database while an opened query runs its text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRQuery.h"
#include "engine/components/KVRQueryInterfaces.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRVariant.h"
#include "host/HostDataSource.h"
#include "host/HostForms.h"
#include "host/HostHeadless.h"
#include "host/HostParams.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using sqltest::RaisedBy;
using sqltest::RunScript;
using sqltest::TDiskDatabase;
using sqltest::TRaised;
using sqltest::TTestQuery;

host::TComponentPtr<TKVRQuery> NewQuery(TKVRDatabase& Db, const std::string& Text) {
    host::TComponentPtr<TKVRQuery> Q = host::CreateOwnerless<TKVRQuery>(nullptr);
    Q->SetDatabaseName(Db.DatabaseName());
    Q->SQL().SetText(Text);
    return Q;
}

std::vector<std::string> NamesOf(const host::TParams& Params) {
    std::vector<std::string> Names;
    for (std::int32_t I = 0; I < Params.Count(); ++I) Names.push_back(Params[I].Name());
    return Names;
}

// Opens and closes Q: what the run raised.
TRaised OpenAndClose(TKVRQuery& Q) {
    return RaisedBy([&] {
        Q.Open();
        Q.Close();
    });
}

// The integer column Name of every row of the open query, from the first.
std::vector<int> Column(TKVRQuery& Q, const char* Name = "v") {
    std::vector<int> Values;
    Q.First();
    while (!Q.Eof()) {
        Values.push_back(Q.FieldByName(Name).GetAsInteger());
        Q.Next();
    }
    return Values;
}

// The single count(*) "n" of an opened query.
int CountOf(TKVRQuery& Q) {
    Q.Open();
    const int N = Q.FieldByName("n").GetAsInteger();
    Q.Close();
    return N;
}

// ---- a processor factory that records what reaches the processor -------------------------------------------

// One parameter as the processor had it when a run began.
struct TSeenParam {
    std::string Name;
    TKVRStorageType Type = stUnknown;
    bool Null = true;
    std::shared_ptr<TKVRVariant> Value;  // a copy
};

struct TSeenRun {
    std::vector<TSeenParam> Params;
    bool Silent = false;  // the query's database was silent
    bool WantedCursor = false;
};

class TRecordingProcessor final : public IKVRSQLProcessor {
public:
    TRecordingProcessor(std::unique_ptr<IKVRSQLProcessor> Real, IKVRQuery& Query, std::vector<TSeenRun>& Runs)
        : FReal(std::move(Real)), FQuery(Query), FRuns(Runs) {}

    void SetSQLText(std::string_view Text) override { FReal->SetSQLText(Text); }
    void ClearParams() override {
        FParams.clear();
        FReal->ClearParams();
    }
    TKVRVariant& AddParam(const std::string& Name) override {
        TKVRVariant& V = FReal->AddParam(Name);
        FParams.emplace_back(Name, &V);
        return V;
    }
    void SetRequestLive(bool Value) override { FReal->SetRequestLive(Value); }
    void SetInMemory(bool Value) override { FReal->SetInMemory(Value); }
    TKVRCursor* Execute() override {
        Record(true);
        return FReal->Execute();
    }
    void ExecSQL() override {
        Record(false);
        FReal->ExecSQL();
    }
    bool ReadOnly() const override { return FReal->ReadOnly(); }
    std::int64_t RowsAffected() const override { return FReal->RowsAffected(); }
    TKVRDatabase* ResultDatabase() const override { return FReal->ResultDatabase(); }

private:
    void Record(bool WantCursor) {
        TSeenRun Run;
        Run.WantedCursor = WantCursor;
        TKVRDatabase* Db = FQuery.QueryDatabase();
        Run.Silent = Db && Db->SilentMode();
        for (const auto& [Name, V] : FParams) {
            auto Copy = std::make_shared<TKVRVariant>();
            Copy->Assign(*V, true);
            Run.Params.push_back({Name, V->GetStorageType(), V->IsNull(), std::move(Copy)});
        }
        FRuns.push_back(std::move(Run));
    }

    std::unique_ptr<IKVRSQLProcessor> FReal;
    IKVRQuery& FQuery;
    std::vector<TSeenRun>& FRuns;
    std::vector<std::pair<std::string, TKVRVariant*>> FParams;
};

// Registered for its life in place of the factory in force, which it wraps and puts back at its end.
class TRecordingFactory final : public IKVRSQLProcessorFactory {
public:
    TRecordingFactory() : FReal(GetSQLProcessorFactory()) { RegisterSQLProcessorFactory(this); }
    ~TRecordingFactory() override { RegisterSQLProcessorFactory(FReal); }
    TRecordingFactory(const TRecordingFactory&) = delete;
    TRecordingFactory& operator=(const TRecordingFactory&) = delete;

    std::unique_ptr<IKVRSQLProcessor> CreateProcessor(IKVRQuery& Query) override {
        return std::make_unique<TRecordingProcessor>(FReal->CreateProcessor(Query), Query, Runs);
    }
    std::vector<std::string> ParamNames(std::string_view Text) override { return FReal->ParamNames(Text); }

    std::vector<TSeenRun> Runs;

private:
    IKVRSQLProcessorFactory* FReal;
};

// ---- fixture ---------------------------------------------------------------------------------------------------

class KVRQueryParams : public ::testing::Test {
protected:
    void SetUp() override {
        TTestQuery Query(D());
        RunScript(Query, "create table t (a integer, b varchar(10))");
        RunScript(Query,
                  "insert into t (a, b) values (1, 'x'); insert into t (a, b) values (2, 'y'); "
                  "insert into t (a, b) values (3, null)");
    }
    TKVRDatabase& D() { return Db.Database(); }

    TDiskDatabase Db;
};

// ---- names -----------------------------------------------------------------------------------------------------

// For each text: Params holds the expected names; with every one of them given a value the text runs; with
// any ":name" one taken away the run stops on that very name, so the processor binds exactly these names. A
// "?" is bound by its name, else by its position, so only the last one's absence shows.
TEST_F(KVRQueryParams, ParamsHoldTheNamesTheProcessorBinds) {
    struct TCase {
        const char* Label;
        std::string Text;
        std::vector<std::string> Names;
    };
    const TCase Cases[] = {
        {"a colon in a quoted text", "select count(*) as n from t where b <> ':x' and a = :p", {"p"}},
        {"a doubled quote in a quoted text", "select count(*) as n from t where b <> 'it'':s :x' and a = :p", {"p"}},
        {"a double-quoted name", "select a as \"a:b\" from t where a = :p", {"p"}},
        {"a double-quoted text", "select count(*) as n from t where b <> \"a:b\" and a = :p", {"p"}},
        {"a bracketed name", "select a as [a:b] from t where a = :p", {"p"}},
        {"a backquoted name", "select a as `a:b` from t where a = :p", {"p"}},
        {"a line comment", "select count(*) as n from t -- where a = :c ?\nwhere a = :p", {"p"}},
        {"a block comment", "select count(*) as n /* :c ? */ from t where a = :p", {"p"}},
        {"a comment over lines", "select count(*) as n from t /* :c\n:d */ where a = :p", {"p"}},
        {"no blanks round the colon", "select count(*) as n from t where a=:p", {"p"}},
        {"question marks", "select count(*) as n from t where a = ? or a = ?", {"Param1", "Param2"}},
        {"a word after a question mark", "select count(*) as n from t where a = ?x or a = ?", {"Param1", "Param2"}},
        {"question marks counted across statements",
         "update t set a = a where a = ?; select count(*) as n from t where a = ?",
         {"Param1", "Param2"}},
        {"a repeated name, in any case", "select count(*) as n from t where a = :p or a + 1 = :P or a = :q",
         {"p", "q"}},
        {"digits and underscores", "select count(*) as n from t where a = :p_1 or a = :_2x", {"p_1", "_2x"}},
        {"a double-quoted parameter name", "select count(*) as n from t where a = :\"my name\"", {"my name"}},
        {"a single-quoted parameter name", "select count(*) as n from t where a = :'my:name'", {"my:name"}},
        {"a bracketed parameter name", "select count(*) as n from t where a = :[my name]", {"my name"}},
        {"a doubled quote in a quoted name", "select count(*) as n from t where a = :\"a\"\"b\"", {"a\"b"}},
        {"names before a question mark", "select count(*) as n from t where a = :p or a = ? or a = :q",
         {"p", "Param1", "q"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        host::TComponentPtr<TKVRQuery> Q = NewQuery(D(), C.Text);
        ASSERT_EQ(NamesOf(Q->Params()), C.Names);
        for (std::int32_t I = 0; I < Q->Params().Count(); ++I) Q->Params()[I].SetAsInteger(1);
        const TRaised Full = OpenAndClose(*Q);
        ASSERT_EQ(Full.Kind, "none") << Full.Text;
        const host::TParams All = Q->Params();
        for (std::size_t Gone = 0; Gone < C.Names.size(); ++Gone) {
            const std::string& Name = C.Names[Gone];
            const bool Question = Name.rfind("Param", 0) == 0;
            if (Question && Gone + 1 != C.Names.size()) continue;
            SCOPED_TRACE("without " + Name);
            host::TParams Fewer;
            for (std::int32_t I = 0; I < All.Count(); ++I)
                if (static_cast<std::size_t>(I) != Gone) Fewer.CreateParam(host::ftUnknown, "").Assign(All[I]);
            Q->Params() = Fewer;
            const TRaised R = OpenAndClose(*Q);
            EXPECT_EQ(R.Code, errParamValueNotFound) << R.Text;
            EXPECT_EQ(R.Text, "Value for parameter '" + Name + "' not found - Native error: 30358");
            EXPECT_FALSE(Q->Active());
            EXPECT_FALSE(Q->Prepared());
        }
        Q->Params() = All;
        EXPECT_EQ(OpenAndClose(*Q).Kind, "none");
    }
}

// A lone ":" is a parameter of the empty name to the lexer, so "::p" is that one and "p". Params holds both
// and the processor binds both: with both there the run gets past binding (and stops on the syntax), with
// either taken away it stops on that name.
TEST_F(KVRQueryParams, ADoubleColonIsAnEmptyNameAndTheNameAfterIt) {
    host::TComponentPtr<TKVRQuery> Q = NewQuery(D(), "select count(*) as n from t where a = ::p");
    ASSERT_EQ(NamesOf(Q->Params()), (std::vector<std::string>{"", "p"}));
    const TRaised Both = OpenAndClose(*Q);
    EXPECT_EQ(Both.Code, errSelectTrailingToken) << Both.Text;
    EXPECT_EQ(Both.Text, "End of SQL command expected, but 'p' found at line 1, column 40 - Native error: 20260");
    const host::TParams All = Q->Params();
    for (const char* Kept : {"", "p"}) {
        Q->Params().Clear();
        Q->Params().CreateParam(host::ftUnknown, Kept);
        const std::string Gone = *Kept ? "" : "p";
        EXPECT_EQ(OpenAndClose(*Q).Text, "Value for parameter '" + Gone + "' not found - Native error: 30358");
    }
    // Inside a quoted text it is two colons of the text (and a NULL b is below every text, so unequal).
    Q->SQL().SetText("select count(*) as n from t where b <> '::p'");
    EXPECT_TRUE(Q->Params().Empty());
    EXPECT_EQ(CountOf(*Q), 3);
}

// A value given before the text changes stays with its name; a name that leaves takes its value along.
TEST_F(KVRQueryParams, ValuesOfNamesThatStayAreCarriedOver) {
    host::TComponentPtr<TKVRQuery> Q = NewQuery(D(), "select count(*) as n from t where a = :p or a = :q");
    Q->ParamByName("p").SetAsInteger(2);
    Q->ParamByName("q").SetAsInteger(3);
    Q->SQL().SetText("select count(*) as n from t where a >= :P and a <> :r");
    ASSERT_EQ(NamesOf(Q->Params()), (std::vector<std::string>{"P", "r"}));
    EXPECT_EQ(Q->ParamByName("p").AsInteger(), 2);
    EXPECT_TRUE(Q->ParamByName("p").Bound());
    EXPECT_TRUE(Q->ParamByName("r").IsNull());
    EXPECT_EQ(Q->ParamByName("r").DataType(), host::ftUnknown);
    Q->ParamByName("r").SetAsInteger(3);
    EXPECT_EQ(CountOf(*Q), 1);
}

// ---- what reaches the processor ---------------------------------------------------------------------------------

// Each kind of parameter, as the processor holds it when the run begins: storage type, NULL and value. The
// text tests the value for NULL, so the run also shows what the statement made of it.
TEST_F(KVRQueryParams, EachKindReachesTheProcessorInItsStorageType) {
    const std::string Bytes("a\0b\xff", 4);
    struct TCase {
        const char* Label;
        std::function<void(host::TParam&)> Set;
        TKVRStorageType Type;
        bool Null;
        std::function<void(const TKVRVariant&)> Check;
    };
    const auto None = [](const TKVRVariant&) {};
    const TCase Cases[] = {
        {"neither type nor value", [](host::TParam&) {}, stUnknown, true, None},
        {"a NULL string",
         [](host::TParam& P) {
             P.SetAsString("x");
             P.Clear();
         },
         stString, true, None},
        {"a NULL integer", [](host::TParam& P) { P.SetDataType(host::ftInteger); }, stInteger, true, None},
        {"a NULL memo",
         [](host::TParam& P) {
             P.SetAsMemo("m");
             P.Clear();
         },
         stMemo, true, None},
        {"a NULL BLOB", [](host::TParam& P) { P.SetDataType(host::ftBlob); }, stBlob, true, None},
        {"a string", [](host::TParam& P) { P.SetAsString("abc"); }, stString, false,
         [](const TKVRVariant& V) { EXPECT_EQ(V.GetAsString(), "abc"); }},
        {"an integer", [](host::TParam& P) { P.SetAsInteger(-42); }, stInteger, false,
         [](const TKVRVariant& V) { EXPECT_EQ(V.GetAsInteger(), -42); }},
        {"a float", [](host::TParam& P) { P.SetAsFloat(2.5); }, stDouble, false,
         [](const TKVRVariant& V) { EXPECT_EQ(V.GetAsDouble(), 2.5); }},
        {"a currency", [](host::TParam& P) { P.SetAsCurrency(12.34); }, stCurrency, false,
         [](const TKVRVariant& V) { EXPECT_EQ(V.GetAsCurrency(), 12.34); }},
        {"a date", [](host::TParam& P) { P.SetAsDate(45000); }, stDate, false,
         [](const TKVRVariant& V) { EXPECT_EQ(V.GetAsDate(), 45000); }},
        {"a time, from a date-time", [](host::TParam& P) { P.SetAsTime(45000.25); }, stTime, false,
         [](const TKVRVariant& V) {
             EXPECT_NEAR(V.GetAsTime(), 0.25, 1e-9);
             EXPECT_EQ(V.GetAsTimeNumber(), 6 * 3600 * 1000);
         }},
        {"a date-time", [](host::TParam& P) { P.SetAsDateTime(45000.75); }, stDateTime, false,
         [](const TKVRVariant& V) { EXPECT_NEAR(V.GetAsDateTime(), 45000.75, 1e-9); }},
        {"a Boolean", [](host::TParam& P) { P.SetValue(host::TVariant(true)); }, stLogical, false,
         [](const TKVRVariant& V) { EXPECT_TRUE(V.GetAsBoolean()); }},
        {"a memo", [](host::TParam& P) { P.SetAsMemo("memo text"); }, stString, false,
         [](const TKVRVariant& V) { EXPECT_EQ(V.GetAsString(), "memo text"); }},
        {"a BLOB", [&](host::TParam& P) { P.SetAsBlob(Bytes); }, stBlob, false,
         [&](const TKVRVariant& V) {
             ASSERT_EQ(V.GetDataSize(), 4);
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(V.GetData()), 4), Bytes);
         }},
        {"a graphic",
         [&](host::TParam& P) {
             P.SetAsBlob(Bytes);
             P.SetDataType(host::ftGraphic);
         },
         stBlob, false,
         [&](const TKVRVariant& V) {
             ASSERT_EQ(V.GetDataSize(), 4);
             EXPECT_EQ(std::string(reinterpret_cast<const char*>(V.GetData()), 4), Bytes);
         }},
        {"a wide string", [](host::TParam& P) { P.SetAsWideString(u"w\u00e9\u20ac"); }, stWideChar, false,
         [](const TKVRVariant& V) { EXPECT_EQ(V.GetAsWideString(), u"w\u00e9\u20ac"); }},
        {"an untyped value", [](host::TParam& P) {
             P.SetValue(host::TVariant(std::int64_t(1) << 40));
             P.SetDataType(host::ftUnknown);
         },
         stLargeInt, false, [](const TKVRVariant& V) { EXPECT_EQ(V.GetAsLargeInt(), std::int64_t(1) << 40); }},
    };
    TRecordingFactory Recorder;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        host::TComponentPtr<TKVRQuery> Q = NewQuery(D(), "select count(*) as n from t where :p is null");
        C.Set(Q->ParamByName("p"));
        Recorder.Runs.clear();
        const TRaised R = RaisedBy([&] { EXPECT_EQ(CountOf(*Q), C.Null ? 3 : 0); });
        EXPECT_EQ(R.Kind, "none") << R.Text;
        ASSERT_EQ(Recorder.Runs.size(), 1u);
        const TSeenRun& Run = Recorder.Runs[0];
        EXPECT_TRUE(Run.WantedCursor);
        ASSERT_EQ(Run.Params.size(), 1u);
        const TSeenParam& P = Run.Params[0];
        EXPECT_EQ(P.Name, "p");
        EXPECT_EQ(StorageTypeName(P.Type), StorageTypeName(C.Type));
        EXPECT_EQ(P.Null, C.Null);
        if (!P.Null) C.Check(*P.Value);
    }
}

// ExecStatement hands the processor the same parameters, in the order of Params.
TEST_F(KVRQueryParams, ExecStatementPassesTheParamsInOrder) {
    TRecordingFactory Recorder;
    host::TComponentPtr<TKVRQuery> Q = NewQuery(D(), "insert into t (b, a) values (:b, :a)");
    Q->ParamByName("a").SetAsInteger(7);
    Q->ParamByName("b").SetAsString("z");
    Q->ExecStatement();
    EXPECT_EQ(Q->GetRowsAffected(), 1);
    ASSERT_EQ(Recorder.Runs.size(), 1u);
    EXPECT_FALSE(Recorder.Runs[0].WantedCursor);
    ASSERT_EQ(Recorder.Runs[0].Params.size(), 2u);
    EXPECT_EQ(Recorder.Runs[0].Params[0].Name, "b");
    EXPECT_EQ(Recorder.Runs[0].Params[1].Name, "a");
    Q->SQL().SetText("select count(*) as n from t where a = 7 and b = 'z'");
    EXPECT_EQ(CountOf(*Q), 1);
}

// A NULL string parameter is a NULL string constant to the statement: compared with a field it tests the
// field for NULL (the dialect's rule for a NULL text), and it IS NULL itself.
TEST_F(KVRQueryParams, ANullStringParameterIsANullOfTheStatement) {
    struct TCase {
        const char* Text;
        std::vector<int> Null;  // the rows with p a NULL string
        std::vector<int> X;     // with p = 'x'
    };
    const TCase Cases[] = {
        {"select a from t where b = :p order by a", {3}, {1}},
        {"select a from t where b <> :p order by a", {1, 2}, {2, 3}},
        {"select a from t where :p is null order by a", {1, 2, 3}, {}},
        {"select a from t where :p is not null order by a", {}, {1, 2, 3}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        host::TComponentPtr<TKVRQuery> Q = NewQuery(D(), C.Text);
        host::TParam& P = Q->ParamByName("p");
        P.SetAsString("x");
        Q->Open();
        EXPECT_EQ(Column(*Q, "a"), C.X);
        Q->Close();
        P.Clear();
        ASSERT_EQ(P.DataType(), host::ftString);
        Q->Open();
        EXPECT_EQ(Column(*Q, "a"), C.Null);
        Q->Close();
    }
}

// ---- the master -------------------------------------------------------------------------------------------------

class KVRQueryMaster : public KVRQueryParams {
protected:
    void SetUp() override {
        KVRQueryParams::SetUp();
        TTestQuery Query(D());
        RunScript(Query, "create table m (id integer primary key, name varchar(10))");
        RunScript(Query,
                  "insert into m (id, name) values (1, 'one'); insert into m (id, name) values (2, null); "
                  "insert into m (id, name) values (3, 'three')");
        RunScript(Query, "create table d (mid integer, v integer)");
        RunScript(Query,
                  "insert into d (mid, v) values (1, 10); insert into d (mid, v) values (1, 11); "
                  "insert into d (mid, v) values (2, 20); insert into d (mid, v) values (3, 30); "
                  "insert into d (mid, v) values (3, 31); insert into d (mid, v) values (3, 32)");
        Master = sqltest::TableComponent(D(), "m");
        Source = host::CreateOwnerless<host::TDataSource>(nullptr);
        Source->SetDataSet(Master.get());
    }
    void TearDown() override {
        Source.reset();
        Master.reset();
    }
    host::TComponentPtr<TKVRQuery> Detail(const std::string& Text) {
        host::TComponentPtr<TKVRQuery> Q = NewQuery(D(), Text);
        Q->SetDataSource(Source.get());
        return Q;
    }

    host::TComponentPtr<TKVRTable> Master;
    host::TComponentPtr<host::TDataSource> Source;
};

// The parameter named like a master field follows the master: the query opened before the master shows
// nothing, runs again when the master opens and whenever it moves, and the parameter stays unbound.
TEST_F(KVRQueryMaster, AParameterNamedLikeAMasterFieldFollowsTheMaster) {
    host::TComponentPtr<TKVRQuery> Q = Detail("select v from d where mid = :ID order by v");
    Q->Open();
    EXPECT_EQ(Column(*Q), std::vector<int>{});
    Master->Open();
    EXPECT_EQ(Column(*Q), (std::vector<int>{10, 11}));
    Master->Next();
    EXPECT_EQ(Column(*Q), (std::vector<int>{20}));
    Master->Next();
    EXPECT_EQ(Column(*Q), (std::vector<int>{30, 31, 32}));
    Master->First();
    EXPECT_EQ(Column(*Q), (std::vector<int>{10, 11}));
    EXPECT_FALSE(Q->ParamByName("id").Bound());
    EXPECT_EQ(Q->ParamByName("id").Name(), "ID") << "the name as the text writes it";
    EXPECT_EQ(Q->ParamByName("id").DataType(), host::ftInteger);
    // A closed query stays closed as the master moves; opened again it reads the master's record.
    Q->Close();
    Master->Last();
    EXPECT_FALSE(Q->Active());
    Q->Open();
    EXPECT_EQ(Column(*Q), (std::vector<int>{30, 31, 32}));
}

// A value the user gave is not overridden by the master.
TEST_F(KVRQueryMaster, ABoundParameterKeepsItsValue) {
    host::TComponentPtr<TKVRQuery> Q = Detail("select v from d where mid = :id order by v");
    Q->ParamByName("id").SetAsInteger(3);
    Master->Open();
    Q->Open();
    EXPECT_EQ(Column(*Q), (std::vector<int>{30, 31, 32}));
    Master->Next();
    EXPECT_EQ(Column(*Q), (std::vector<int>{30, 31, 32}));
    EXPECT_TRUE(Q->ParamByName("id").Bound());
    EXPECT_EQ(Q->ParamByName("id").AsInteger(), 3);
}

// A NULL master field makes its parameter an integer; a value gives it the field's kind again.
TEST_F(KVRQueryMaster, ANullMasterFieldGivesAnIntegerParameter) {
    host::TComponentPtr<TKVRQuery> Q = Detail("select count(*) as n from d where :name is null");
    Master->Open();
    Q->Open();
    EXPECT_EQ(Q->FieldByName("n").GetAsInteger(), 0);
    EXPECT_EQ(Q->ParamByName("name").DataType(), host::ftString);
    EXPECT_EQ(Q->ParamByName("name").AsString(), "one");
    Master->Next();
    EXPECT_EQ(Q->FieldByName("n").GetAsInteger(), 6);
    EXPECT_EQ(Q->ParamByName("name").DataType(), host::ftInteger);
    EXPECT_TRUE(Q->ParamByName("name").IsNull());
    EXPECT_FALSE(Q->ParamByName("name").Bound());
    Master->Next();
    EXPECT_EQ(Q->FieldByName("n").GetAsInteger(), 0);
    EXPECT_EQ(Q->ParamByName("name").DataType(), host::ftString);
}

TEST_F(KVRQueryMaster, DetailLinkFieldsPairTheParametersWithMasterAndQueryFields) {
    host::TComponentPtr<TKVRQuery> Q =
        Detail("select mid as id, v from d where mid = :zz or mid = :id or :name = 'x' order by v");
    Q->ParamByName("zz").SetAsInteger(0);
    Master->Open();
    Q->Open();
    ASSERT_EQ(Column(*Q), (std::vector<int>{10, 11}));
    std::vector<host::TField*> M{&Q->FieldByName("v")}, Dt{&Q->FieldByName("v")};
    Q->GetDetailLinkFields(M, Dt);
    EXPECT_EQ(M, (std::vector<host::TField*>{&Master->FieldByName("id"), &Master->FieldByName("name")}));
    EXPECT_EQ(Dt, std::vector<host::TField*>{&Q->FieldByName("id")});
    // Without a master both lists are emptied.
    Q->Close();
    Q->SetDataSource(nullptr);
    Q->GetDetailLinkFields(M, Dt);
    EXPECT_TRUE(M.empty());
    EXPECT_TRUE(Dt.empty());
}

// While the master edits a key the query stays as it is; the master back in browse state runs it again.
TEST_F(KVRQueryMaster, AMasterInSetKeyStateDoesNotReopenTheQuery) {
    host::TComponentPtr<TKVRQuery> Q = Detail("select v from d where mid = :id order by v");
    Master->Open();
    Q->Open();
    int Opens = 0;
    Q->AfterOpen = [&](host::TDataSet&) { ++Opens; };
    Master->BeginKeyEdit(kbSearch, true);
    ASSERT_EQ(Master->State(), host::dsSetKey);
    Master->FieldByName("id").SetAsInteger(3);
    EXPECT_EQ(Opens, 0);
    EXPECT_TRUE(Q->Active());
    EXPECT_EQ(Column(*Q), (std::vector<int>{10, 11}));
    Master->EndKeyEdit(false);
    EXPECT_EQ(Opens, 1);
    EXPECT_EQ(Column(*Q), (std::vector<int>{10, 11}));
    // A move is heard again.
    Master->Next();
    EXPECT_EQ(Column(*Q), (std::vector<int>{20}));
}

TEST_F(KVRQueryMaster, CircularLinksAreRefused) {
    host::TComponentPtr<TKVRQuery> Q = NewQuery(D(), "select v from d where mid = :id");
    Q->SetName("Lines");
    auto OnQ = host::CreateOwnerless<host::TDataSource>(nullptr);
    OnQ->SetDataSet(Q.get());
    const TRaised Self = RaisedBy([&] { Q->SetDataSource(OnQ.get()); });
    EXPECT_EQ(Self.Kind, "EDatabaseError");
    EXPECT_EQ(Self.Text, "Lines: Circular datalinks are not allowed");
    EXPECT_EQ(Q->DataSource(), nullptr);

    // A second query follows Lines; Lines may not follow it.
    host::TComponentPtr<TKVRQuery> Q2 = NewQuery(D(), "select id from m where id = :mid");
    Q2->SetDataSource(OnQ.get());
    auto OnQ2 = host::CreateOwnerless<host::TDataSource>(nullptr);
    OnQ2->SetDataSet(Q2.get());
    EXPECT_EQ(RaisedBy([&] { Q->SetDataSource(OnQ2.get()); }).Text, "Lines: Circular datalinks are not allowed");
    EXPECT_EQ(Q->DataSource(), nullptr);

    // Longer, through a table following the second query.
    Master->SetMasterSource(OnQ2.get());
    EXPECT_EQ(RaisedBy([&] { Q->SetDataSource(Source.get()); }).Text, "Lines: Circular datalinks are not allowed");
    EXPECT_EQ(Q->DataSource(), nullptr);
    // Off the circle it is allowed.
    Master->SetMasterSource(nullptr);
    EXPECT_EQ(RaisedBy([&] { Q->SetDataSource(Source.get()); }).Kind, "none");
    EXPECT_EQ(Q->DataSource(), Source.get());
    Q->SetDataSource(nullptr);
}

// ---- silence ----------------------------------------------------------------------------------------------------

// What the wait window showed at each message pump.
struct TWaitWatch {
    explicit TWaitWatch(const host::TScopedHeadless& UI) {
        Timer.Interval = 0;
        Timer.OnTimer = [this, &UI] {
            if (const host::THeadlessWaitWindow* W = UI->WaitWindow()) Messages.insert(W->Message());
        };
        Timer.SetEnabled(true);
    }
    host::TTimer Timer;
    std::set<std::string> Messages;
};

// A script run by Open that restructures a table shows no wait window: the database is silent during the
// run, and as it was afterwards, also when the script fails. The same restructure through ExecStatement
// shows the window.
TEST_F(KVRQueryParams, AnOpenedQueryRunsWithTheDatabaseSilent) {
    {
        host::TComponentPtr<TKVRTable> T = sqltest::TableComponent(D(), "t");
        T->Open();
        D().StartTransaction();
        for (int I = 0; I < 200; ++I) {
            T->Append();
            T->FieldByName("a").SetAsInteger(100 + I);
            T->Post();
        }
        D().Commit(true);
    }
    D().SetSilentMode(false);
    TRecordingFactory Recorder;
    {
        host::TScopedHeadless UI;
        TWaitWatch Watch(UI);
        host::TComponentPtr<TKVRQuery> Q = NewQuery(D(), "alter table t add (w integer); select * from t");
        const TRaised R = RaisedBy([&] { Q->Open(); });
        ASSERT_EQ(R.Kind, "none") << R.Text;
        EXPECT_NE(Q->FindField("w"), nullptr);
        EXPECT_EQ(Column(*Q, "a").size(), 203u);
        EXPECT_FALSE(D().SilentMode());
        Q->Close();
        EXPECT_FALSE(D().SilentMode());
        EXPECT_TRUE(Watch.Messages.empty());
        EXPECT_EQ(UI->Pumps(), 0u);
        EXPECT_EQ(UI->WaitWindow(), nullptr);
        ASSERT_EQ(Recorder.Runs.size(), 1u);
        EXPECT_TRUE(Recorder.Runs[0].Silent);
    }
    {
        // A failing script leaves the database as it was.
        host::TScopedHeadless UI;
        host::TComponentPtr<TKVRQuery> Q = NewQuery(D(), "alter table t add (w2 integer); select * from nosuch");
        EXPECT_EQ(RaisedBy([&] { Q->Open(); }).Kind, "EKVRException");
        EXPECT_FALSE(Q->Active());
        EXPECT_FALSE(D().SilentMode());
        EXPECT_EQ(UI->Pumps(), 0u);
    }
    {
        // The contrast: ExecStatement leaves the database as it is, and the restructure shows its window.
        host::TScopedHeadless UI;
        TWaitWatch Watch(UI);
        Recorder.Runs.clear();
        host::TComponentPtr<TKVRQuery> Q = NewQuery(D(), "alter table t add (w3 integer)");
        const TRaised R = RaisedBy([&] { Q->ExecStatement(); });
        ASSERT_EQ(R.Kind, "none") << R.Text;
        EXPECT_EQ(Watch.Messages, (std::set<std::string>{"Restructure Table..."}));
        EXPECT_GT(UI->Pumps(), 0u);
        EXPECT_EQ(UI->WaitWindow(), nullptr);
        ASSERT_EQ(Recorder.Runs.size(), 1u);
        EXPECT_FALSE(Recorder.Runs[0].Silent);
    }
    // A silent database stays silent after Open.
    D().SetSilentMode(true);
    host::TComponentPtr<TKVRQuery> Q = NewQuery(D(), "select count(*) as n from t");
    EXPECT_EQ(CountOf(*Q), 203);
    EXPECT_TRUE(D().SilentMode());
    D().SetSilentMode(false);
}

}  // namespace
