// The road a data migration takes through the row-changing statements: a disk table made by a table component
// (an autoincrement key, a memo, a VARCHAR and a date whose default is the current moment), then one
// parameterised single-row INSERT per row through one processor, its parameters replaced before every run, the
// memo in every size class (NULL, empty, short, a few KB, around and past 64 KB) and dates given, defaulted or
// NULL; after each row LASTAUTOINC through the same query names the id just drawn. The database component is
// then freed and connected again, and every row reads back with its memo at its exact length, its date and
// consecutive ids; a row inserted after the reconnect goes on from the last id.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/components/KVRAdvancedDefs.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "platform/SystemPolicy.h"
#include "tests/sql/DataSetTestSupport.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using sqltest::RaisedBy;
using sqltest::TTestQuery;
using datasettest::AddField;
using datasettest::FixedClockPolicy;
using TTablePtr = host::TComponentPtr<TKVRTable>;
using TDatabasePtr = host::TComponentPtr<TKVRDatabase>;

const std::string DbName = "MIGRATEDB";
constexpr std::int32_t NameSize = 20;

// The wall clock at 2004-03-10 13:30 (38056 days after 1899-12-30): the date default takes its day.
constexpr double FixedNow = 38056.5625;
constexpr double FixedToday = 38056;


TDatabasePtr Connect(const std::string& File) {
    TDatabasePtr D = databasetest::NewDatabase("MigrateDb", DbName, File);
    if (!D->DatabaseFileExists()) D->CreateDatabase();
    D->Open();
    return D;
}

TTablePtr NewTable() { return datasettest::NewTable(DbName, "T"); }

// T: ID autoincrement (the primary key), MEMO, NAME VARCHAR(20), MADE a date defaulting to now.
void CreateTable() {
    TTablePtr T = NewTable();
    AddField(*T, "ID", dtAutoInc);
    AddField(*T, "MEMO", dtMemo);
    AddField(*T, "NAME", dtString, NameSize);
    AddField(*T, "MADE", dtDate).DefaultValue.SetAsString("NOW");
    T->IndexDefs().Add("PK", "ID", host::ixPrimary | host::ixUnique);
    T->CreateTable();
}

// A memo text of Size characters that no shorter or shifted copy matches: lines of letters and digits.
std::string MemoText(std::size_t Size, std::uint32_t Seed) {
    static constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string S(Size, ' ');
    std::uint32_t X = Seed * 2654435761u + 1;
    for (std::size_t I = 0; I < Size; ++I) {
        X = X * 1103515245u + 12345u;
        S[I] = I % 61 == 60 ? '\n' : Alphabet[(X >> 16) % 36];
    }
    return S;
}

// How a row's date is given: a date value, a date-time whose time of day is dropped, a NULL parameter, or
// the column left out of the INSERT (its default).
enum class TDate { Given, GivenWithTime, Null, Default };

struct TRowCase {
    const char* Line;
    std::optional<std::size_t> MemoSize;  // nothing: a NULL parameter
    bool MemoTyped;                       // the parameter a memo's bytes (else a plain text)
    std::optional<std::string> Name;      // nothing: a NULL parameter
    TDate Date;
    double Day;                           // the day given (Given, GivenWithTime: with a time of day)
};

const TRowCase RowCases[] = {
    {"memo NULL", std::nullopt, false, "alpha", TDate::Given, 36926},
    {"memo '' (stored as NULL)", 0, false, "bravo", TDate::Default, 0},
    {"one character", 1, false, "c", TDate::GivenWithTime, 37000.75},
    {"short", 40, false, std::nullopt, TDate::Default, 0},
    {"a few KB, typed", 3000, true, "twenty characters ok", TDate::Given, 2},
    {"a few KB, plain", 5000, false, "e", TDate::Null, 0},
    {"64 KB - 1", 65535, true, "f", TDate::Given, -36522},
    {"64 KB", 65536, true, "g", TDate::Default, 0},
    {"64 KB + 1, plain", 65537, false, "h", TDate::Given, 45000},
    {"past 64 KB", 200000, true, "i", TDate::GivenWithTime, 38056.999},
    {"short after a long one", 7, true, "j", TDate::Default, 0},
};

std::string MemoOf(const TRowCase& C, std::size_t Row) {
    return C.MemoSize ? MemoText(*C.MemoSize, static_cast<std::uint32_t>(Row)) : std::string();
}

// The day a row must read back; nothing for NULL.
std::optional<double> ExpectedDay(const TRowCase& C) {
    switch (C.Date) {
    case TDate::Given: return C.Day;
    case TDate::GivenWithTime: return static_cast<double>(static_cast<std::int64_t>(C.Day));
    case TDate::Null: return std::nullopt;
    case TDate::Default: return FixedToday;
    }
    return std::nullopt;
}

// A row refused for its name, one character past the VARCHAR, after the row of this case.
const TRowCase Refused = {"refused", 70000, true, std::string(NameSize + 1, 'x'), TDate::Given, 40000};
constexpr std::size_t RefusedAfter = 5;

const char* const InsertWithDate = "insert into t (memo, name, made) values (:memo, :name, :made)";
const char* const InsertWithoutDate = "insert into t (memo, name) values (:memo, :name)";

// Runs row case C (its memo seeded by Row) through Insert, which keeps the text it had when the date form
// does not change.
void InsertRow(IKVRSQLProcessor& Insert, std::string& SQLText, const TRowCase& C, std::size_t Row) {
    const std::string Wanted = C.Date == TDate::Default ? InsertWithoutDate : InsertWithDate;
    if (Wanted != SQLText) {
        SQLText = Wanted;
        Insert.SetSQLText(SQLText);
    }
    Insert.ClearParams();
    TKVRVariant& Memo = Insert.AddParam("memo");
    const std::string Text = MemoOf(C, Row);
    if (C.MemoTyped && !Text.empty())  // a memo's bytes, without terminator
        Memo.SetData(Text.data(), static_cast<std::int32_t>(Text.size()), stMemo, true);
    else if (C.MemoSize)
        Memo.SetAsString(Text);
    TKVRVariant& Name = Insert.AddParam("name");
    if (C.Name) Name.SetAsString(*C.Name);
    if (C.Date != TDate::Default) {
        TKVRVariant& Made = Insert.AddParam("made");
        if (C.Date == TDate::Given) Made.SetAsDate(C.Day);
        if (C.Date == TDate::GivenWithTime) Made.SetAsDateTime(C.Day);
        if (C.Date == TDate::Null) Made.Clear(stDate);
    }
    Insert.ExecSQL();
}

// LASTAUTOINC(t, id) on every row of T through Select: one value, the same on every row.
std::int64_t LastAutoinc(IKVRSQLProcessor& Select, std::size_t Rows) {
    TKVRCursor* C = Select.Execute();
    if (!C) {
        ADD_FAILURE() << "no cursor";
        return -1;
    }
    const std::vector<std::string> Values = sqltest::DumpRows(*C);
    EXPECT_EQ(Values.size(), Rows);
    for (const std::string& V : Values) EXPECT_EQ(V, Values.front());
    return Values.empty() ? -1 : std::stoll(Values.front());
}

// The open table's rows in key order against the cases, from FirstId on.
void ExpectRows(TKVRTable& T, std::int64_t FirstId) {
    ASSERT_EQ(T.RecordCount(), static_cast<std::int32_t>(std::size(RowCases)));
    T.First();
    for (std::size_t Row = 0; Row < std::size(RowCases); ++Row, T.Next()) {
        const TRowCase& C = RowCases[Row];
        SCOPED_TRACE(C.Line);
        ASSERT_FALSE(T.Eof());
        EXPECT_EQ(T.FieldByName("ID").GetAsLargeInt(), FirstId + static_cast<std::int64_t>(Row));
        host::TField& Memo = T.FieldByName("MEMO");
        if (!C.MemoSize || *C.MemoSize == 0) {
            EXPECT_TRUE(Memo.IsNull());
        } else {
            const std::string Read = Memo.GetAsString();
            EXPECT_EQ(Read.size(), *C.MemoSize);
            EXPECT_TRUE(Read == MemoOf(C, Row)) << "the memo's text differs";
        }
        host::TField& Name = T.FieldByName("NAME");
        if (C.Name)
            EXPECT_EQ(Name.GetAsString(), *C.Name);
        else
            EXPECT_TRUE(Name.IsNull());
        host::TField& Made = T.FieldByName("MADE");
        const std::optional<double> Day = ExpectedDay(C);
        if (Day)
            EXPECT_EQ(Made.GetAsDateTime(), *Day);
        else
            EXPECT_TRUE(Made.IsNull());
    }
    EXPECT_TRUE(T.Eof());
}

TEST(KVRDMLRoad, ParameterisedInsertsLastAutoincAndReadBackAfterReconnect) {
    const platform::TScopedSystemPolicy Clock(FixedClockPolicy(FixedNow));
    const localtest::TScratchDir Dir;
    const std::string File = Dir.File("migrate.kvr");
    TDatabasePtr Db = Connect(File);
    CreateTable();

    std::int64_t FirstId = -1;
    {
        TTestQuery Query(*Db);
        std::unique_ptr<IKVRSQLProcessor> Insert = SQLProcessorFactory().CreateProcessor(Query);
        std::unique_ptr<IKVRSQLProcessor> Select = SQLProcessorFactory().CreateProcessor(Query);
        Select->SetSQLText("select lastautoinc(t, id) from t");
        std::string Text;
        for (std::size_t Row = 0; Row < std::size(RowCases); ++Row) {
            const TRowCase& C = RowCases[Row];
            SCOPED_TRACE(C.Line);
            InsertRow(*Insert, Text, C, Row);
            EXPECT_EQ(Insert->RowsAffected(), 1);
            const std::int64_t Id = LastAutoinc(*Select, Row + 1);
            if (Row == 0) {
                FirstId = Id;
                EXPECT_EQ(FirstId, 1) << "the counter starts at its initial value 0";
            } else {
                EXPECT_EQ(Id, FirstId + static_cast<std::int64_t>(Row)) << "ids are drawn one after another";
            }
            if (Row != RefusedAfter) continue;
            // A row refused before its Post (a name past its VARCHAR) draws no id and leaves no row.
            EXPECT_EQ(RaisedBy([&] { InsertRow(*Insert, Text, Refused, Row); }).Code, errFieldValueOutOfRange);
            EXPECT_EQ(LastAutoinc(*Select, Row + 1), Id);
        }
        // Before the reconnect the rows already read as they went in.
        TTablePtr T = NewTable();
        T->Open();
        ExpectRows(*T, FirstId);
    }

    Db.reset();
    Db = Connect(File);
    {
        TTablePtr T = NewTable();
        T->Open();
        ExpectRows(*T, FirstId);
        EXPECT_EQ(T->GetLastAutoincValue("ID"), FirstId + static_cast<std::int64_t>(std::size(RowCases)) - 1);
    }

    // The counter went to the disk with the rows: a new processor on the new component goes on from it.
    TTestQuery Query(*Db);
    std::unique_ptr<IKVRSQLProcessor> Insert = SQLProcessorFactory().CreateProcessor(Query);
    std::string Text;
    InsertRow(*Insert, Text, RowCases[3], 3);
    EXPECT_EQ(Insert->RowsAffected(), 1);
    const sqltest::TScriptResult R =
        sqltest::RunScript(Query, "select id, name, length(memo) from t where id = lastautoinc(t, id)");
    const std::string Id = std::to_string(FirstId + static_cast<std::int64_t>(std::size(RowCases)));
    EXPECT_EQ(R.Rows, std::vector<std::string>{Id + " | NULL | " + std::to_string(*RowCases[3].MemoSize)});
}

}  // namespace
