// Splitting SQL text into tokens, the first step of every statement a program prepares. The reference is
// SQLite's sqlite3_complete, which runs its own tokenizer over the same text to find where statements end
// (it classifies tokens but keeps none, so it does less than the lexer: read the ratio as an upper bound of
// the lexer's overhead). Workloads: a script of many short INSERT statements with literals and parameters,
// one long SELECT with keywords, operators and comments, and a statement per call (the prepare path).

#include <cstdio>
#include <string>

#include <sqlite3.h>

#include "bench/BenchSupport.h"
#include "engine/sql/KVRLexer.h"

namespace {

std::string InsertScript(int Rows) {
    std::string S;
    for (int I = 0; I < Rows; ++I)
        S += "INSERT INTO notes (id, title, body, created) VALUES (" + std::to_string(I) + ", 'Note " +
             std::to_string(I) + "', 'It''s the body of note number " + std::to_string(I) + "', :created);\n";
    return S;
}

std::string LongSelect(int Terms) {
    std::string S = "SELECT n.id, n.title, UPPER(c.name) AS cat /* joined */ FROM notes n INNER JOIN cats c ON c.id = n.cat\nWHERE ";
    for (int I = 0; I < Terms; ++I)
        S += (I ? " AND " : "") + std::string("(n.value") + std::to_string(I) + " >= 1.5e+3 OR n.[col " + std::to_string(I) +
             "] <> 'x') -- term\n";
    return S + " ORDER BY n.id DESC;";
}

}  // namespace

int main() {
    TKVRSQLParams Params;
    TKVRSQLParam* P = Params.AddParam();
    P->Name = "created";
    P->SetAsInteger(20261212);

    bench::TSideBySide Table("lexer", "sqlite3_complete", "KB");
    Table.PrintHeader("tokens kept, parameters bound", "tokens scanned, none kept");
    volatile long Sink = 0;

    for (const auto& Case : {std::pair<std::string, std::string>{"10000 INSERT statements", InsertScript(10000)},
                             {"one SELECT of 2000 terms", LongSelect(2000)}}) {
        const std::string& Name = Case.first;
        const std::string& Text = Case.second;
        const double Lexer = bench::BestOf(5, [&] {
            TKVRLexer L(Text, false, &Params);
            Sink = Sink + L.CommandCount();
        });
        const double Reference = bench::BestOf(5, [&] { Sink = Sink + sqlite3_complete(Text.c_str()); });
        Table.PrintLine(Name, Lexer, Reference, static_cast<std::int64_t>(Text.size() / 1024));
    }

    const std::string One = "SELECT id, title FROM notes WHERE cat = :created AND title LIKE 'a%' ORDER BY id";
    const int Rounds = 200000;
    const double Lexer = bench::TimeOnce([&] {
        for (int I = 0; I < Rounds; ++I) {
            TKVRLexer L(One, false, &Params);
            Sink = Sink + L.Command(0).TokenCount();
        }
    });
    const double Reference = bench::TimeOnce([&] {
        for (int I = 0; I < Rounds; ++I) Sink = Sink + sqlite3_complete(One.c_str());
    });
    bench::TSideBySide PerStatement("lexer", "sqlite3_complete", "statement");
    PerStatement.PrintHeader("tokens kept, parameters bound", "tokens scanned, none kept");
    PerStatement.PrintLine("one short SELECT", Lexer, Reference, Rounds);
    return 0;
}
