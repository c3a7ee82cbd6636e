#pragma once
// Helpers of the SELECT parser tests: a query that is not in memory (so base tables dump without MEMORY),
// a lexer over a text with a fixed set of parameters, and the statement parsed from its first command.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRSQLCommand.h"
#include "engine/sql/KVRSQLSelect.h"
#include "tests/sql/SQLTestSupport.h"

namespace selecttest {

// A query of a database named "DB" that is bound to no component and does not name in-memory tables.
class TStoredQuery : public IKVRQuery {
public:
    std::string QueryDatabaseName() const override { return "DB"; }
    std::string QuerySessionName() const override { return std::string(); }
    bool QueryInMemory() const override { return false; }
    TKVRDatabase* QueryDatabase() const override { return nullptr; }
    host::TComponent* QueryOwner() const override { return nullptr; }
};

// A lexer over Text on its first command, with these parameters:
//   :n 10   :f 5   :neg -3   :zero 0   :nul NULL   :big 99999999999
//   :tab 'u'   :db 'other'   :pw 'secret'   :col 'a'
//   :file '"my file.kvr".t'   :qfile '"a""b.kvr".t'   :open '"nofile.t' (no closing quote)
//   :onlyfile '"f.kvr"' (a file and no table)   :word 'u2' (a text that is no number)   :empty ''
//   :huge 1e20
struct TSource {
    TKVRSQLParams Params;
    std::unique_ptr<TKVRLexer> Lexer;

    explicit TSource(const std::string& Text) {
        auto Add = [&](const char* Name) {
            TKVRSQLParam* P = Params.AddParam();
            P->Name = Name;
            return P;
        };
        Add("n")->SetAsInteger(10);
        Add("f")->SetAsInteger(5);
        Add("neg")->SetAsInteger(-3);
        Add("zero")->SetAsInteger(0);
        Add("nul");
        Add("big")->SetAsLargeInt(99999999999LL);
        Add("tab")->SetAsString("u");
        Add("db")->SetAsString("other");
        Add("pw")->SetAsString("secret");
        Add("col")->SetAsString("a");
        Add("file")->SetAsString("\"my file.kvr\".t");
        Add("qfile")->SetAsString("\"a\"\"b.kvr\".t");
        Add("open")->SetAsString("\"nofile.t");
        Add("onlyfile")->SetAsString("\"f.kvr\"");
        Add("word")->SetAsString("u2");
        Add("empty")->SetAsString("");
        Add("huge")->SetAsDouble(1e20);
        Lexer = std::make_unique<TKVRLexer>(Text, false, &Params);
        EXPECT_TRUE(Lexer->GetNextCommand());
    }

    template <class T = TKVRSQLUnion>
    std::unique_ptr<T> Parse(IKVRQuery& Query) {
        return CreateStatement<T>(*Lexer, &Query);
    }
    // The current token's text, "" at the end of the command.
    std::string Rest() const {
        TToken T;
        return Lexer->GetCurrentToken(T) ? T.Text : std::string();
    }
};

// The sub-query nodes of an expression tree, in the order a depth-first walk meets them.
inline void CollectSubqueries(const TKVRExprNode* Node, std::vector<const TKVRExprNodeSubquery*>& Found) {
    if (!Node) return;
    if (const auto* S = dynamic_cast<const TKVRExprNodeSubquery*>(Node)) Found.push_back(S);
    for (const auto& C : Node->Children) CollectSubqueries(C.get(), Found);
}

inline std::vector<const TKVRExprNodeSubquery*> Subqueries(const TKVRExpression* E) {
    std::vector<const TKVRExprNodeSubquery*> Found;
    if (E) CollectSubqueries(E->Root.get(), Found);
    return Found;
}

inline std::string Native(const std::string& Message, std::int32_t Code) {
    return Message + " - Native error: " + std::to_string(Code);
}

}  // namespace selecttest
