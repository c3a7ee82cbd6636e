// Table and index definition scripts run through the SQL processor, compared with what the sqlite3 command
// line gives after its own form of the same scripts (tests/data/sql/ddlsqlite, see the folder's README): which
// statements fail, the rows of the SELECTs in the scripts and, after each script, for every table the case
// names, whether it exists, its columns in order and its rows.
//
// The scripts create tables with the type names both dialects share, insert relying on defaults and NOT
// NULL, break primary keys, unique columns, unique indexes and bounds, add, drop and rename columns, rename,
// truncate and drop tables; every failure must be the one sqlite3 reports, so a statement that fails for
// another reason (a word the parser refuses, a column lost in a restructure) does not pass as the expected
// failure. Each case runs on a new disk database and again in "MEMORY" (its tables dropped before and after).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/KVRTable.h"
#include "host/HostDateTime.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

const char* const kExpected = "sql/ddlsqlite/expected.txt";

struct TStatement {
    std::string SQL;
    bool Fails = false;
    std::string Failure;  // sqlite3's message for a statement that fails
    TRows Rows;           // a SELECT's rows, sorted
};

struct TCase {
    std::string Name;
    std::vector<TStatement> Statements;
    TRows Tables;  // "table <name>: <columns>" or "table <name>: absent", each followed by its rows, sorted
};

// expected.txt: "== name tables...", then "> statement" (with "= row" lines after a SELECT) or "! statement"
// followed by "? sqlite3's message", then the "table" lines and rows of every table the case names.
std::vector<TCase> ReadCases() {
    std::vector<TCase> Cases;
    for (const std::string& Line : ReadTestDataLines(kExpected)) {
        if (Line.rfind("== ", 0) == 0) {
            Cases.push_back({Line.substr(3, Line.find(' ', 3) - 3), {}, {}});
            continue;
        }
        if (Cases.empty()) {
            ADD_FAILURE() << "line before any case: " << Line;
            continue;
        }
        TCase& C = Cases.back();
        const std::string Tag = Line.substr(0, 2);
        if (Tag == "> " || Tag == "! ") {
            C.Statements.push_back({Line.substr(2), Tag == "! ", {}, {}});
        } else if (Tag == "? " || Tag == "= ") {
            if (C.Statements.empty() || (Tag == "? ") != C.Statements.back().Fails ||
                !C.Statements.back().Failure.empty()) {
                ADD_FAILURE() << C.Name << ": stray " << Line;
            } else if (Tag == "? ") {
                C.Statements.back().Failure = Line.substr(2);
            } else {
                C.Statements.back().Rows.push_back(Line.substr(2));
            }
        } else {
            C.Tables.push_back(Line);
        }
    }
    return Cases;
}

// What the engine's message must hold for a statement sqlite3 refuses with a message holding SQLite: one
// of the texts of Engine, separated by "|" (a missing table reads otherwise on a disk database than in
// "MEMORY"). The first match counts: sqlite3's message for an index left without its column also says
// "no such column".
struct TFailureKind {
    const char* SQLite;
    const char* Engine;
};

const TFailureKind kFailureKinds[] = {
    {"NOT NULL constraint failed", "must have a value"},
    {"Cannot add a NOT NULL column", "must have a value"},
    {"UNIQUE constraint failed", "Duplicate"},
    {"CHECK constraint failed", "cannot be"},
    {"already exists", "already exists"},
    {"already another table", "already exists"},
    {"duplicate column name", "already exists"},
    {"cannot drop", "Cannot find index field"},
    {"after drop column", "Cannot find index field"},
    {"no such table", "Table '%' not exists|Table not found, table name = %"},
    {"no such column", "not found"},
    {"no such index", "Index not found"},
};

// The engine's texts for a failure sqlite3 reports as SQLiteMessage, each with "%" replaced by the table
// sqlite3 names ("no such table: t"); none when the list has no entry.
std::vector<std::string> EngineFailureTexts(const std::string& SQLiteMessage) {
    std::vector<std::string> Texts;
    for (const TFailureKind& K : kFailureKinds) {
        if (SQLiteMessage.find(K.SQLite) == std::string::npos) continue;
        const std::string Table = SQLiteMessage.substr(SQLiteMessage.rfind(' ') + 1);
        const std::string All = K.Engine;
        for (std::size_t Start = 0; Start <= All.size();) {
            const std::size_t End = std::min(All.find('|', Start), All.size());
            std::string Text = All.substr(Start, End - Start);
            if (const std::size_t At = Text.find('%'); At != std::string::npos) Text.replace(At, 1, Table);
            Texts.push_back(Text);
            Start = End + 1;
        }
        break;
    }
    return Texts;
}

bool HoldsOneOf(const std::string& Message, const std::vector<std::string>& Texts) {
    return std::any_of(Texts.begin(), Texts.end(),
                       [&](const std::string& T) { return Message.find(T) != std::string::npos; });
}

// A field's value in the dump: canonical, a date as 'YYYY-MM-DD' (sqlite3 keeps dates as texts).
std::string FieldText(const host::TField& Field) {
    if (Field.DataType() != host::ftDate || Field.IsNull()) return CanonicalFieldValue(Field);
    int Year = 0, Month = 0, Day = 0;
    host::DecodeDate(Field.GetAsDateTime(), Year, Month, Day);
    char Buffer[16];
    std::snprintf(Buffer, sizeof Buffer, "'%04d-%02d-%02d'", Year, Month, Day);
    return Buffer;
}

// Table's lines as expected.txt writes them, the columns taken from Expected ("table <name>: <columns>"): a
// column written "?name" is checked by name and its values are left out.
TRows DumpLike(const std::string& DatabaseName, const std::string& SessionName, const std::string& Expected) {
    const std::size_t Colon = Expected.find(": ");
    const std::string Name = Expected.substr(6, Colon - 6);
    host::TComponentPtr<TKVRTable> T = TableComponent(DatabaseName, Name, SessionName);
    if (!T->Exists()) return {"table " + Name + ": absent"};
    std::vector<bool> Left;  // per column: its values are left out
    for (std::size_t Start = Colon + 2; Start < Expected.size();) {
        const std::size_t End = std::min(Expected.find(", ", Start), Expected.size());
        Left.push_back(Expected[Start] == '?');
        Start = End + 2;
    }
    T->Open();
    std::string Header = "table " + Name + ": ";
    for (std::int32_t I = 0; I < T->FieldCount(); ++I) {
        const bool Out = static_cast<std::size_t>(I) < Left.size() && Left[static_cast<std::size_t>(I)];
        Header += (I ? ", " : "") + std::string(Out ? "?" : "") + T->Fields()[I].FieldName();
    }
    TRows Rows;
    for (T->First(); !T->Eof(); T->Next()) {
        std::string Row;
        for (std::int32_t I = 0; I < T->FieldCount(); ++I) {
            if (static_cast<std::size_t>(I) < Left.size() && Left[static_cast<std::size_t>(I)]) continue;
            Row += (Row.empty() ? "" : " | ") + FieldText(T->Fields()[I]);
        }
        Rows.push_back(Name + ": " + Row);
    }
    T->Close();
    std::sort(Rows.begin(), Rows.end());
    Rows.insert(Rows.begin(), Header);
    return Rows;
}

// Every table the case names, as expected.txt lists them.
TRows Dump(const std::string& DatabaseName, const std::string& SessionName, const TRows& Expected) {
    TRows Lines;
    for (const std::string& Line : Expected) {
        if (Line.rfind("table ", 0) != 0) continue;
        const TRows Table = DumpLike(DatabaseName, SessionName, Line);
        Lines.insert(Lines.end(), Table.begin(), Table.end());
    }
    return Lines;
}

// The names of the tables a case names, from its "table" lines.
std::vector<std::string> TableNames(const TRows& Expected) {
    std::vector<std::string> Names;
    for (const std::string& Line : Expected)
        if (Line.rfind("table ", 0) == 0) Names.push_back(Line.substr(6, Line.find(": ") - 6));
    return Names;
}

// Every case on the target Fresh(case) gives: an empty database with its query.
template <typename TFresh>
void RunCases(TFresh Fresh) {
    const std::vector<TCase> Cases = ReadCases();
    ASSERT_FALSE(Cases.empty());
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        ASSERT_FALSE(C.Statements.empty());
        auto Target = Fresh(C);
        for (const TStatement& S : C.Statements) {
            SCOPED_TRACE(S.SQL);
            TScriptResult R;
            const TRaised Raised = RaisedBy([&] { R = RunScript(Target->Query(), S.SQL); });
            if (S.Fails) {
                const std::vector<std::string> Texts = EngineFailureTexts(S.Failure);
                ASSERT_FALSE(Texts.empty()) << "no engine text for sqlite3's " << S.Failure;
                EXPECT_NE(Raised.Kind, "none");
                EXPECT_TRUE(HoldsOneOf(Raised.Text, Texts))
                    << "sqlite3: " << S.Failure << "\nengine: " << Raised.Code << " " << Raised.Text;
                continue;
            }
            EXPECT_EQ(Raised.Kind, "none") << Raised.Code << " " << Raised.Text;
            TRows Rows = R.Rows;
            std::sort(Rows.begin(), Rows.end());
            EXPECT_EQ(Rows, S.Rows);
        }
        EXPECT_EQ(Dump(Target->DatabaseName(), Target->SessionName(), C.Tables), C.Tables);
    }
}

// A new disk database.
class TDiskTarget {
public:
    IKVRQuery& Query() { return FQuery; }
    std::string DatabaseName() { return FDb.Database().DatabaseName(); }
    std::string SessionName() { return FDb.Database().SessionName(); }

private:
    TDiskDatabase FDb;
    TTestQuery FQuery{FDb.Database()};
};

// "MEMORY" tables live as long as the engine: the case's tables are dropped before and after it.
class TMemoryTarget {
public:
    explicit TMemoryTarget(std::vector<std::string> Names) : FNames(std::move(Names)) { DropAll(); }
    ~TMemoryTarget() { DropAll(); }
    IKVRQuery& Query() { return FQuery; }
    std::string DatabaseName() { return "MEMORY"; }
    std::string SessionName() { return std::string(); }

private:
    void DropAll() {
        for (const std::string& Name : FNames) {
            host::TComponentPtr<TKVRTable> T = TableComponent("MEMORY", Name);
            if (T->Exists()) T->DeleteTable();
        }
    }
    std::vector<std::string> FNames;
    TTestQuery FQuery;
};

TEST(KVRDDLSQLite, DiskDatabaseAsSQLite) {
    RunCases([](const TCase&) { return std::make_unique<TDiskTarget>(); });
}

TEST(KVRDDLSQLite, MemoryTablesAsSQLite) {
    RunCases([](const TCase& C) { return std::make_unique<TMemoryTarget>(TableNames(C.Tables)); });
}

}  // namespace
