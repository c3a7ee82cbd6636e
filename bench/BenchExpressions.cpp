// Parsing and evaluating expressions, per parse and per evaluation, beside SQLite doing the same work on the
// same text in a SELECT without a table: parsing is sqlite3_prepare_v2 of "SELECT <expression>" (which also
// plans and compiles it), evaluating is one sqlite3_step and sqlite3_reset of the prepared statement. The
// filter reads its three columns from a record buffer in the engine and from bound parameters in SQLite
// ("SELECT <filter> FROM (SELECT ?1 AS a, ?2 AS b, ?3 AS c)"), one row of values per evaluation.
// Workloads: an integer expression nested 20 levels deep, and a filter of 60 ORs and 20 ANDs.

#include <cstdio>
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
    cursortest::TStubCursor C;
    const struct {
        const char* Name;
        TKVRDataType Type;
        std::int32_t Size;
    } Columns[] = {{"a", dtInteger, 0}, {"b", dtString, 20}, {"c", dtInteger, 0}};
    for (const auto& Col : Columns) {
        TKVRFieldDef& F = C.FieldDefs.AddFieldDef();
        F.SetName(Col.Name);
        F.SetFieldType(Col.Type, Col.Size);
    }
    C.UseFields();
    const int Rows = 256;
    std::vector<std::uint8_t*> Records;
    TKVRVariant V(stInteger);
    TKVRVariant T(stString);
    for (int R = 0; R < Rows; ++R) {
        Records.push_back(C.AllocRecordBuffer());
        V.SetAsInteger(R);
        C.SetFieldValue(V, 0, true, Records.back());
        T.SetAsString("row" + std::to_string(R));
        C.SetFieldValue(T, 1, true, Records.back());
        V.SetAsInteger(R % 50);
        C.SetFieldValue(V, 2, true, Records.back());
    }
    C.CurrentRecord = Records[0];
    const double EngineFilterParse = bench::TimeOnce([&] {
        for (int I = 0; I < ParseRounds / 4; ++I) {
            TKVRLexer FL(Filter, true, nullptr);
            FL.GetNextCommand();
            TKVRExpression F;
            F.Cursor = &C;
            F.ParseSearchCondition(nullptr, FL);
            Sink = Sink + (F.Root != nullptr);
        }
    });
    const std::string SqliteFilter = "SELECT " + Filter + " FROM (SELECT ?1 AS a, ?2 AS b, ?3 AS c)";
    const double SqliteFilterParse = bench::TimeOnce([&] {
        for (int I = 0; I < ParseRounds / 4; ++I) sqlite3_finalize(Prepare(Db, SqliteFilter));
    });
    Table.PrintLine("parse filter (60 OR, 20 AND)", EngineFilterParse, SqliteFilterParse, ParseRounds / 4);

    TKVRLexer FL(Filter, true, nullptr);
    FL.GetNextCommand();
    TKVRExpression F;
    F.Cursor = &C;
    F.ParseSearchCondition(nullptr, FL);
    F.BindToCursor(&C, nullptr, nullptr);
    sqlite3_stmt* FS = Prepare(Db, SqliteFilter);
    std::vector<std::string> Texts;
    for (int R = 0; R < Rows; ++R) Texts.push_back("row" + std::to_string(R));
    long long EngineTrue = 0, SqliteTrue = 0;
    const double EngineFilter = bench::TimeOnce([&] {
        for (int I = 0; I < EvalRounds; ++I) {
            F.SetRecordBuffer(Records[static_cast<std::size_t>(I % Rows)], false);
            EngineTrue += F.GetBooleanValue();
        }
    });
    const double SqliteFilterEval = bench::TimeOnce([&] {
        for (int I = 0; I < EvalRounds; ++I) {
            const int R = I % Rows;
            sqlite3_bind_int(FS, 1, R);
            sqlite3_bind_text(FS, 2, Texts[static_cast<std::size_t>(R)].c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int(FS, 3, R % 50);
            sqlite3_step(FS);
            SqliteTrue += sqlite3_column_int(FS, 0);
            sqlite3_reset(FS);
        }
    });
    sqlite3_finalize(FS);
    if (EngineTrue != SqliteTrue) {
        std::fprintf(stderr, "the engine and SQLite disagree on the filter: %lld against %lld rows\n", EngineTrue,
                     SqliteTrue);
        return 1;
    }
    Table.PrintLine("filter (60 OR, 20 AND) per row", EngineFilter, SqliteFilterEval, EvalRounds);
    for (std::uint8_t*& R : Records) C.FreeRecordBuffer(R);
    C.CurrentRecord = nullptr;
    sqlite3_close(Db);
    return Sink == 42 ? 2 : 0;
}
