// Parsing and evaluating expressions, per parse and per evaluation, beside SQLite doing the same work on the
// same text in a SELECT without a table: parsing is sqlite3_prepare_v2 of "SELECT <expression>" (which also
// plans and compiles it), evaluating is one sqlite3_step and sqlite3_reset of the prepared statement. The
// filter reads its three columns from a record buffer in the engine and from bound parameters in SQLite
// ("SELECT <filter> FROM (SELECT ?1 AS a, ?2 AS b, ?3 AS c)"), one row of values per evaluation.
// Workloads: an integer expression nested 20 levels deep, a filter of 60 ORs and 20 ANDs, and filters that call
// built-in functions on every row (UPPER, SUBSTRING, ROUND, TRIM, LENGTH, POSITION, COALESCE).

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "bench/BenchSupport.h"
#include "engine/sql/KVRExpressions.h"
#include "tests/storage/CursorTestSupport.h"

namespace {

std::string NestedExpression(int Depth) {
    std::string S = "1";
    for (int I = 0; I < Depth; ++I) {
        const std::string N = std::to_string(I % 7 + 2);
        switch (I % 4) {
        case 0: S = "(" + S + " + " + N + ") * " + N; break;
        case 1: S = "(" + S + " - " + N + ") / " + N; break;
        case 2: S = N + " * (" + S + " + 1)"; break;
        default: S = "(" + S + ") - " + N; break;
        }
    }
    return S;
}

std::string WideFilter(int Ors, int Ands) {
    std::string S = "(";
    for (int I = 0; I < Ors; ++I) S += (I ? " OR a = " : "a = ") + std::to_string(I * 3);
    S += ")";
    for (int I = 0; I < Ands; ++I)
        S += I % 2 ? " AND c > " + std::to_string(-I) : " AND b <> 'x" + std::to_string(I) + "'";
    return S;
}

sqlite3_stmt* Prepare(sqlite3* Db, const std::string& Sql) {
    sqlite3_stmt* S = nullptr;
    if (sqlite3_prepare_v2(Db, Sql.c_str(), -1, &S, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(Db));
        std::exit(1);
    }
    return S;
}


// A column of the filter benchmarks' table and one value of it (an INTEGER, a DOUBLE or a text).
struct TColumnSpec {
    const char* Name;
    TKVRDataType Type;
    std::int32_t Size;
};
struct TCell {
    long long Int = 0;
    double Dbl = 0;
    std::string Text;
};

// Parses Filter (EngineText in the engine, SqliteText in SQLite) over Rows of a table of Columns, then
// evaluates it for every row in turn, EvalRounds times; prints a line for parsing and one for evaluating.
// False when the two engines accept a different number of rows.
bool CompareFilter(const bench::TSideBySide& Table, sqlite3* Db, const std::string& Label,
                   const std::string& EngineText, const std::string& SqliteText,
                   const std::vector<TColumnSpec>& Columns, const std::vector<std::vector<TCell>>& Rows,
                   int ParseRounds, int EvalRounds, volatile long long& Sink) {
    cursortest::TStubCursor C;
    for (const TColumnSpec& Col : Columns) {
        TKVRFieldDef& F = C.FieldDefs.AddFieldDef();
        F.SetName(Col.Name);
        F.SetFieldType(Col.Type, Col.Size);
    }
    C.UseFields();
    std::vector<std::uint8_t*> Records;
    for (const std::vector<TCell>& Row : Rows) {
        Records.push_back(C.AllocRecordBuffer());
        for (std::size_t I = 0; I < Columns.size(); ++I) {
            const TKVRStorageType T = DataTypeToStorageType(Columns[I].Type);
            TKVRVariant V(T);
            if (T == stDouble) V.SetAsDouble(Row[I].Dbl);
            else if (IsStringStorageType(T)) V.SetAsString(Row[I].Text);
            else V.SetAsLargeInt(Row[I].Int);
            C.SetFieldValue(V, static_cast<std::int32_t>(I), true, Records.back());
        }
    }
    C.CurrentRecord = Records[0];
    const double EngineParse = bench::TimeOnce([&] {
        for (int I = 0; I < ParseRounds; ++I) {
            TKVRLexer FL(EngineText, true, nullptr);
            FL.GetNextCommand();
            TKVRExpression F;
            F.Cursor = &C;
            F.ParseSearchCondition(nullptr, FL);
            Sink = Sink + (F.Root != nullptr);
        }
    });
    std::string From;
    for (std::size_t I = 0; I < Columns.size(); ++I)
        From += (I ? ", ?" : "?") + std::to_string(I + 1) + " AS " + Columns[I].Name;
    const std::string SqliteFilter = "SELECT " + SqliteText + " FROM (SELECT " + From + ")";
    const double SqliteParse = bench::TimeOnce([&] {
        for (int I = 0; I < ParseRounds; ++I) sqlite3_finalize(Prepare(Db, SqliteFilter));
    });
    Table.PrintLine("parse " + Label, EngineParse, SqliteParse, ParseRounds);

    TKVRLexer FL(EngineText, true, nullptr);
    FL.GetNextCommand();
    TKVRExpression F;
    F.Cursor = &C;
    F.ParseSearchCondition(nullptr, FL);
    F.BindToCursor(&C, nullptr, nullptr);
    sqlite3_stmt* FS = Prepare(Db, SqliteFilter);
    const std::size_t N = Rows.size();
    long long EngineTrue = 0, SqliteTrue = 0;
    const double EngineEval = bench::TimeOnce([&] {
        for (int I = 0; I < EvalRounds; ++I) {
            F.SetRecordBuffer(Records[static_cast<std::size_t>(I) % N], false);
            EngineTrue += F.GetBooleanValue();
        }
    });
    const double SqliteEval = bench::TimeOnce([&] {
        for (int I = 0; I < EvalRounds; ++I) {
            const std::vector<TCell>& Row = Rows[static_cast<std::size_t>(I) % N];
            for (std::size_t K = 0; K < Columns.size(); ++K) {
                const int P = static_cast<int>(K) + 1;
                const TKVRStorageType T = DataTypeToStorageType(Columns[K].Type);
                if (T == stDouble) sqlite3_bind_double(FS, P, Row[K].Dbl);
                else if (IsStringStorageType(T)) sqlite3_bind_text(FS, P, Row[K].Text.c_str(), -1, SQLITE_STATIC);
                else sqlite3_bind_int64(FS, P, Row[K].Int);
            }
            sqlite3_step(FS);
            SqliteTrue += sqlite3_column_int(FS, 0);
            sqlite3_reset(FS);
        }
    });
    sqlite3_finalize(FS);
    for (std::uint8_t*& R : Records) C.FreeRecordBuffer(R);
    C.CurrentRecord = nullptr;
    if (EngineTrue != SqliteTrue) {
        std::fprintf(stderr, "the engine and SQLite disagree on %s: %lld against %lld rows\n", Label.c_str(),
                     EngineTrue, SqliteTrue);
        return false;
    }
    Table.PrintLine(Label + " per row", EngineEval, SqliteEval, EvalRounds);
    return true;
}

}  // namespace

int main() {
    sqlite3* Db = nullptr;
    sqlite3_open(":memory:", &Db);
    volatile long long Sink = 0;
    bench::TSideBySide Table("engine", "sqlite", "op");
    Table.PrintHeader("parse: lexer and tree; evaluate: tree walk", "parse: prepare (plan, compile); evaluate: step + reset");

    // ---- the nested integer expression ----
    const std::string Nested = NestedExpression(20);
    const int ParseRounds = 20000;
    const double EngineParse = bench::TimeOnce([&] {
        for (int I = 0; I < ParseRounds; ++I) {
            TKVRLexer L(Nested, true, nullptr);
            L.GetNextCommand();
            TKVRExpression E;
            E.ParseValueExpression(nullptr, L);
            Sink = Sink + (E.Root != nullptr);
        }
    });
    const double SqliteParse = bench::TimeOnce([&] {
        for (int I = 0; I < ParseRounds; ++I) sqlite3_finalize(Prepare(Db, "SELECT " + Nested));
    });
    Table.PrintLine("parse nested (depth 20)", EngineParse, SqliteParse, ParseRounds);

    TKVRLexer L(Nested, true, nullptr);
    L.GetNextCommand();
    TKVRExpression E;
    E.ParseValueExpression(nullptr, L);
    sqlite3_stmt* S = Prepare(Db, "SELECT " + Nested);
    sqlite3_step(S);
    if (E.GetValue(true)->GetAsLargeInt() != sqlite3_column_int64(S, 0)) {
        std::fprintf(stderr, "the engine and SQLite disagree on %s\n", Nested.c_str());
        return 1;
    }
    sqlite3_reset(S);
    const int EvalRounds = 1000000;
    const double EngineEval = bench::TimeOnce([&] {
        for (int I = 0; I < EvalRounds; ++I) Sink = Sink + E.GetValue(true)->GetAsLargeInt();
    });
    const double SqliteEval = bench::TimeOnce([&] {
        for (int I = 0; I < EvalRounds; ++I) {
            sqlite3_step(S);
            Sink = Sink + sqlite3_column_int64(S, 0);
            sqlite3_reset(S);
        }
    });
    sqlite3_finalize(S);
    Table.PrintLine("evaluate nested (depth 20)", EngineEval, SqliteEval, EvalRounds);

    // ---- the wide filter over a record ----
    const std::string Filter = WideFilter(60, 20);
    const int Rows = 256;
    std::vector<std::vector<TCell>> Numbers;
    for (int R = 0; R < Rows; ++R) Numbers.push_back({{R, 0, ""}, {0, 0, "row" + std::to_string(R)}, {R % 50, 0, ""}});
    if (!CompareFilter(Table, Db, "filter (60 OR, 20 AND)", Filter, Filter,
                       {{"a", dtInteger, 0}, {"b", dtString, 20}, {"c", dtInteger, 0}}, Numbers, ParseRounds / 4,
                       EvalRounds, Sink))
        return 1;

    // ---- filters that call functions on every row ----
    // Names with blanks around some of them, codes with "abc" at their second character in every third row,
    // amounts two decimals apart and never halfway between two (the engine rounds ties to even, SQLite away
    // from zero).
    std::vector<std::vector<TCell>> People;
    for (int R = 0; R < Rows; ++R) {
        const std::string Name = (R % 4 ? "" : "  ") + std::string(R % 2 ? "Row" : "row") + std::to_string(R);
        const std::string Code = (R % 3 ? "xabd" : "xabc") + std::to_string(R);
        People.push_back({{0, 0, Name}, {0, 0, Code}, {0, R * 0.01 + 0.003, ""}});
    }
    const std::vector<TColumnSpec> PeopleColumns = {{"name", dtString, 20}, {"code", dtString, 10}, {"x", dtDouble, 0}};
    const struct {
        const char* Label;
        const char* Engine;
        const char* Sqlite;
    } Functions[] = {
        {"UPPER, SUBSTRING", "UPPER(name) = 'ROW7' OR SUBSTRING(code FROM 2 FOR 3) = 'abc'",
         "upper(name) = 'ROW7' OR substr(code, 2, 3) = 'abc'"},
        {"ROUND, LENGTH(TRIM)", "ROUND(x, 2) > 1.5 AND LENGTH(TRIM(name)) > 5",
         "round(x, 2) > 1.5 AND length(trim(name)) > 5"},
        {"POSITION, COALESCE", "POSITION('9' IN code) > 0 OR COALESCE(x, 0) * 2 > 4.5",
         "instr(code, '9') > 0 OR coalesce(x, 0) * 2 > 4.5"},
    };
    for (const auto& Fn : Functions)
        if (!CompareFilter(Table, Db, std::string("filter ") + Fn.Label, Fn.Engine, Fn.Sqlite, PeopleColumns, People,
                           ParseRounds / 4, EvalRounds, Sink))
            return 1;
    sqlite3_close(Db);
    return Sink == 42 ? 2 : 0;
}
