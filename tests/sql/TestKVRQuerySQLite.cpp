// SQL run through the query component, compared with what the sqlite3 command line gives for the same
// statements over the same rows (tests/data/sql/query, see the folder's README). Every statement carries
// parameters set through the host parameter setters (integer, float, currency, string, wide string, date,
// date-time, and NULLs of a known kind); sqlite3 got the same values written into its text as literals.
//
// SELECT statements run by Open: the dataset's rows must be sqlite3's, in order where the ORDER BY fixes
// it, else as sorted lists. INSERT, UPDATE and DELETE run by ExecStatement: the rows affected must be
// sqlite3's changes(), and every table afterwards sqlite3's. One query object runs a whole list of
// statements, its SQL set only when the text changes, so a statement run again with other values also shows
// that the values of the run before do not linger.
//
// Dates: sqlite3 keeps them as 'YYYY-MM-DD' and 'YYYY-MM-DD HH:MM:SS' texts; the tables load them here as
// dates and date-times, and a DATE or date-time field of a result shows as that text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/components/KVRQuery.h"
#include "engine/components/KVRTable.h"
#include "engine/sql/KVRSQLCommand.h"
#include "host/HostDateTime.h"
#include "host/HostParams.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

const char* const kTables = "sql/query/tables.sql";
const char* const kExpected = "sql/query/expected.txt";

// ---- dates as sqlite3's texts ----------------------------------------------------------------------------------

// "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" as a host date-time value.
host::TDateTime ParseStamp(const std::string& Text) {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    const int Read = std::sscanf(Text.c_str(), "%d-%d-%d %d:%d:%d", &Year, &Month, &Day, &Hour, &Minute, &Second);
    if (Read != 3 && Read != 6) throw std::runtime_error("not a date: " + Text);
    return host::EncodeDate(Year, Month, Day) + host::EncodeTime(Hour, Minute, Second, 0);
}

std::string StampText(host::TDateTime Value, bool WithTime) {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Ms = 0;
    host::DecodeDate(Value, Year, Month, Day);
    host::DecodeTime(Value, Hour, Minute, Second, Ms);
    char Buffer[40];
    if (WithTime)
        std::snprintf(Buffer, sizeof Buffer, "'%04d-%02d-%02d %02d:%02d:%02d'", Year, Month, Day, Hour, Minute, Second);
    else
        std::snprintf(Buffer, sizeof Buffer, "'%04d-%02d-%02d'", Year, Month, Day);
    return Buffer;
}

bool IsDateKind(host::TFieldType Type) {
    return Type == host::ftDate || Type == host::ftDateTime || Type == host::ftTimeStamp;
}

// A field's value as the expected rows write it: canonical, a date or date-time as sqlite3's text.
std::string FieldText(const host::TField& Field) {
    if (Field.IsNull() || !IsDateKind(Field.DataType())) return CanonicalFieldValue(Field);
    return StampText(Field.GetAsDateTime(), Field.DataType() != host::ftDate);
}

TRows DumpRows(host::TDataSet& DataSet) {
    TRows Rows;
    DataSet.First();
    while (!DataSet.Eof()) {
        std::string Row;
        for (std::int32_t I = 0; I < DataSet.FieldCount(); ++I) {
            if (I) Row += " | ";
            Row += FieldText(DataSet.Fields()[I]);
        }
        Rows.push_back(std::move(Row));
        DataSet.Next();
    }
    return Rows;
}

// ---- the fixture -----------------------------------------------------------------------------------------------

struct TParamValue {
    std::string Name;
    std::string Kind;  // integer, float, currency, string, widestring, date, datetime, nullinteger, nullstring
    std::string Value;
};

struct TStatement {
    std::string SQL;
    std::vector<TParamValue> Params;
    std::int64_t Changes = -1;  // exec: sqlite3's changes() after it
};

struct TCase {
    std::string Name;
    bool Select = false;
    bool Ordered = false;
    std::vector<TStatement> Statements;  // a SELECT case has one
    TRows Rows;                          // the SELECT's rows, or "<table>: <row>" of every table by key
};

// expected.txt: "== select <name> ordered|sorted" or "== exec <name>"; each statement "> <text>", its
// parameters ": <name> <kind> [<value>]", sqlite3's text "-- ..." (not read); then a SELECT's rows "= <row>",
// an exec statement's "= <changes>" and, after the last statement, the tables' rows.
std::vector<TCase> ReadCases() {
    std::vector<TCase> Cases;
    for (const std::string& Line : ReadTestDataLines(kExpected)) {
        if (Line.rfind("== ", 0) == 0) {
            TCase C;
            const std::size_t Blank = Line.find(' ', 3);
            const std::string Kind = Line.substr(3, Blank - 3);
            const std::size_t Blank2 = Line.find(' ', Blank + 1);
            C.Name = Line.substr(Blank + 1, Blank2 == std::string::npos ? Blank2 : Blank2 - Blank - 1);
            C.Select = Kind == "select";
            C.Ordered = C.Select && Line.substr(Blank2 + 1) == "ordered";
            Cases.push_back(std::move(C));
            continue;
        }
        if (Cases.empty()) {
            ADD_FAILURE() << "line before any case: " << Line;
            continue;
        }
        TCase& C = Cases.back();
        const std::string Tag = Line.substr(0, 2);
        if (Tag == "> ") {
            C.Statements.push_back({Line.substr(2), {}, -1});
        } else if (Tag == ": " && !C.Statements.empty()) {
            const std::size_t B1 = Line.find(' ', 2);
            const std::size_t B2 = Line.find(' ', B1 + 1);
            C.Statements.back().Params.push_back(
                {Line.substr(2, B1 - 2), Line.substr(B1 + 1, B2 == std::string::npos ? B2 : B2 - B1 - 1),
                 B2 == std::string::npos ? std::string() : Line.substr(B2 + 1)});
        } else if (Tag == "--") {
        } else if (Tag == "= " && C.Select) {
            C.Rows.push_back(Line.substr(2));
        } else if (Tag == "= " && !C.Statements.empty()) {
            C.Statements.back().Changes = std::stoll(Line.substr(2));
        } else {
            C.Rows.push_back(Line);
        }
    }
    return Cases;
}

// The parameter's value through the setter of its kind; a NULL of a known kind as a kind without value
// (nullinteger) or a NULL value given to a kind (nullstring).
void SetParam(host::TParam& Param, const TParamValue& V) {
    if (V.Kind == "integer") {
        Param.SetAsInteger(std::stoi(V.Value));
    } else if (V.Kind == "float") {
        Param.SetAsFloat(std::stod(V.Value));
    } else if (V.Kind == "currency") {
        Param.SetAsCurrency(std::stod(V.Value));
    } else if (V.Kind == "string") {
        Param.SetAsString(V.Value);
    } else if (V.Kind == "widestring") {
        Param.SetAsWideString(std::u16string(V.Value.begin(), V.Value.end()));
    } else if (V.Kind == "date") {
        Param.SetAsDate(ParseStamp(V.Value));
    } else if (V.Kind == "datetime") {
        Param.SetAsDateTime(ParseStamp(V.Value));
    } else if (V.Kind == "nullinteger") {
        Param.Clear();  // a value of an earlier run of the same text goes
        Param.SetDataType(host::ftInteger);
    } else if (V.Kind == "nullstring") {
        Param.SetDataType(host::ftString);
        Param.SetValue(host::TVarNull{});
    } else {
        FAIL() << "unknown kind " << V.Kind;
    }
}

// ---- where the statements run ----------------------------------------------------------------------------------

// A query component on a disk database or on "MEMORY", and the fixture's tables there.
class TTarget {
public:
    explicit TTarget(TDiskDatabase* Disk) : FDisk(Disk) {
        FQuery->SetSessionName(SessionName());
        FQuery->SetDatabaseName(DatabaseName());
    }
    // "MEMORY" tables live as long as the engine: none is left to the next test.
    ~TTarget() {
        FQuery->Close();
        if (FDisk) return;
        for (const TSQLTable& Def : Tables()) {
            host::TComponentPtr<TKVRTable> T = TableComponent("MEMORY", Def.Name);
            if (T->Exists()) T->DeleteTable();
        }
    }

    TKVRQuery& Query() { return *FQuery; }
    std::string DatabaseName() const { return FDisk ? FDisk->Database().DatabaseName() : "MEMORY"; }
    std::string SessionName() const { return FDisk ? FDisk->Database().SessionName() : std::string(); }

    // The fixture's tables made anew: as the table loader makes them, a date or date-time column taking
    // its text as a date-time value.
    void Load() {
        for (const TSQLTable& Def : Tables()) {
            host::TComponentPtr<TKVRTable> T = TableComponent(DatabaseName(), Def.Name, SessionName());
            for (const TSQLColumn& C : Def.Columns)
                T->FieldDefs().Add(C.Name, DataTypeToFieldType(SQLTypeNameToDataType(C.TypeName)), C.Size,
                                   C.PrimaryKey);
            T->IndexDefs().Add("PK", Def.PrimaryKey(), host::ixPrimary | host::ixUnique);
            T->CreateTable();
            T->Open();
            TKVRDatabase* Transaction = FDisk ? &FDisk->Database() : nullptr;
            if (Transaction) Transaction->StartTransaction();
            for (const std::vector<TSQLValue>& Row : Def.Rows) {
                T->Append();
                for (std::size_t I = 0; I < Row.size(); ++I) {
                    host::TField& Field = T->FieldByName(Def.Columns[I].Name);
                    if (IsDateKind(Field.DataType()) && Row[I].Kind == TSQLValue::Text) {
                        Field.SetAsDateTime(ParseStamp(Row[I].S));
                    } else {
                        const TKVRVariant V = Row[I].ToVariant();
                        AssignVariantToField(&V, Field);
                    }
                }
                T->Post();
            }
            if (Transaction) Transaction->Commit(true);
            T->Close();
        }
    }

    // Every table's rows in key order, each behind its table's name.
    TRows Dump() {
        TRows Rows;
        for (const TSQLTable& Def : Tables()) {
            host::TComponentPtr<TKVRTable> T = TableComponent(DatabaseName(), Def.Name, SessionName());
            T->SetIndexName("PK");
            T->Open();
            for (const std::string& Row : DumpRows(*T)) Rows.push_back(Def.Name + ": " + Row);
            T->Close();
        }
        return Rows;
    }

    // Sets the query's text when it differs from the one it has (an unchanged text keeps its parameters),
    // checks that the query found exactly the fixture's parameters, and gives them their values.
    void Prepare(const TStatement& S) {
        if (FQuery->SQLText() != S.SQL) FQuery->SQL().SetText(S.SQL);
        ASSERT_EQ(FQuery->Params().Count(), static_cast<std::int32_t>(S.Params.size()));
        for (std::size_t I = 0; I < S.Params.size(); ++I) {
            EXPECT_EQ(FQuery->Params()[static_cast<std::int32_t>(I)].Name(), S.Params[I].Name);
            SetParam(FQuery->ParamByName(S.Params[I].Name), S.Params[I]);
        }
    }

    static const std::vector<TSQLTable>& Tables() {
        static const std::vector<TSQLTable> Defs = ReadSQLTables(kTables);
        return Defs;
    }

private:
    TDiskDatabase* FDisk;
    host::TComponentPtr<TKVRQuery> FQuery = host::CreateOwnerless<TKVRQuery>(nullptr);
};

std::string Parameters(const TStatement& S) {
    std::string Text;
    for (const TParamValue& P : S.Params) Text += " :" + P.Name + "=" + P.Kind + " " + P.Value;
    return Text;
}

// Every SELECT case through Open, over the tables loaded once.
void RunSelects(TTarget& Target) {
    Target.Load();
    std::size_t Count = 0;
    for (const TCase& C : ReadCases()) {
        if (!C.Select) continue;
        ++Count;
        ASSERT_EQ(C.Statements.size(), 1u) << C.Name;
        const TStatement& S = C.Statements[0];
        SCOPED_TRACE(C.Name + ": " + S.SQL + Parameters(S));
        TKVRQuery& Q = Target.Query();
        Target.Prepare(S);
        const TRaised Raised = RaisedBy([&] { Q.Open(); });
        ASSERT_EQ(Raised.Kind, "none") << Raised.Code << " " << Raised.Text;
        TRows Rows = DumpRows(Q);
        Q.Close();
        if (!C.Ordered) std::sort(Rows.begin(), Rows.end());
        EXPECT_EQ(Rows, C.Rows);
    }
    EXPECT_GE(Count, 20u);
}

// Every exec case through ExecStatement, each over the tables made anew.
void RunExecs(TTarget& Target) {
    std::size_t Count = 0;
    for (const TCase& C : ReadCases()) {
        if (C.Select) continue;
        ++Count;
        SCOPED_TRACE(C.Name);
        Target.Load();
        TKVRQuery& Q = Target.Query();
        for (const TStatement& S : C.Statements) {
            SCOPED_TRACE(S.SQL + Parameters(S));
            Target.Prepare(S);
            const TRaised Raised = RaisedBy([&] { Q.ExecStatement(); });
            ASSERT_EQ(Raised.Kind, "none") << Raised.Code << " " << Raised.Text;
            EXPECT_FALSE(Q.Active());
            EXPECT_EQ(Q.GetRowsAffected(), S.Changes);
        }
        EXPECT_EQ(Target.Dump(), C.Rows);
    }
    EXPECT_GE(Count, 4u);
}

TEST(KVRQuerySQLite, SelectsOnDiskDatabaseGiveSQLiteRows) {
    TDiskDatabase Db;
    TTarget Target(&Db);
    RunSelects(Target);
}

TEST(KVRQuerySQLite, SelectsOnMemoryGiveSQLiteRows) {
    TTarget Target(nullptr);
    RunSelects(Target);
}

TEST(KVRQuerySQLite, StatementsOnDiskDatabaseChangeAsSQLite) {
    TDiskDatabase Db;
    TTarget Target(&Db);
    RunExecs(Target);
}

TEST(KVRQuerySQLite, StatementsOnMemoryChangeAsSQLite) {
    TTarget Target(nullptr);
    RunExecs(Target);
}

}  // namespace
