#pragma once
// Helpers of the relational operator tests: operator trees are built by hand over fixture tables, from the
// parsed pieces of a SELECT text (its select list, WHERE, HAVING), and their result tables are dumped in
// the canonical row form of the expected results written from sqlite3.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/KVRTable.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRRelationalAlgebra.h"
#include "engine/sql/KVRSQLCommand.h"
#include "engine/sql/KVRSQLSelect.h"
#include "engine/sql/KVRTableOperators.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

namespace optest {

// A base-table operator over Name of the query's database (opened at creation), answering to Alias when
// one is given.
inline std::unique_ptr<TKVRAOTable> BaseTable(IKVRQuery& Query, const std::string& Name,
                                              const std::string& Alias = std::string()) {
    TKVRStatementTable T = TKVRSQLCommand::OpenTable(&Query, std::string(), Name, std::string(), false);
    return std::make_unique<TKVRAOTable>(Name, Alias, nullptr, std::move(T.Table));
}

// A SELECT text parsed into its first block, whose pieces (select list, WHERE, HAVING, GROUP BY) a test hands
// to the operators it builds. The lexer lives as long as this object, and so must the operators that took
// its expressions.
class TParsed {
public:
    TParsed(IKVRQuery& Query, const std::string& Text) {
        FLexer = std::make_unique<TKVRLexer>(Text, false, &FParams);
        EXPECT_TRUE(FLexer->GetNextCommand());
        FStatement = CreateStatement<TKVRSQLUnion>(*FLexer, &Query);
    }
    TKVRSQLSelect& Block() { return *FStatement->RootNode->Select; }
    TKVRFields& SelectList() { return Block().SelectList; }
    // The WHERE condition, taken (nil when the block has none).
    std::unique_ptr<TKVRExpression> TakeWhere() { return std::move(Block().Where); }
    std::unique_ptr<TKVRExpression> TakeHaving() { return std::move(Block().Having); }

private:
    TKVRSQLParams FParams;
    std::unique_ptr<TKVRLexer> FLexer;
    std::unique_ptr<TKVRSQLUnion> FStatement;
};

// What a test needs to build trees: the query, and a place for the parsed SELECT texts, which must outlive
// the operators that took their expressions.
class TTreeBuilder {
public:
    explicit TTreeBuilder(IKVRQuery& Query) : FQuery(Query) {}

    TParsed& Parse(const std::string& Text) {
        FParsed.push_back(std::make_unique<TParsed>(FQuery, Text));
        return *FParsed.back();
    }

    // The base-table operator over Name, answering to Alias when one is given.
    std::unique_ptr<TKVRAOTable> Base(const std::string& Name, const std::string& Alias = std::string()) {
        return BaseTable(FQuery, Name, Alias);
    }

private:
    IKVRQuery& FQuery;
    std::vector<std::unique_ptr<TParsed>> FParsed;
};

// One case of an expected results file written from sqlite3: "== <name> [mode]", then "-- <the SELECT given
// to sqlite3>", then the rows it answered, one a line.
struct TExpectedCase {
    std::string Name;
    std::string Mode;  // the word after the name; empty when there is none
    std::string SQL;
    std::vector<std::string> Rows;
};

// The cases of the expected results file Relative (a path below tests/data), by name. A name given twice, a
// row before any case, or a case whose next line is not "-- <SELECT>" fails the test.
inline std::map<std::string, TExpectedCase> ReadExpectedCases(const std::string& Relative) {
    std::map<std::string, TExpectedCase> Cases;
    TExpectedCase* Current = nullptr;
    bool WantSQL = false;
    for (const std::string& Line : sqltest::ReadTestDataLines(Relative)) {
        if (Line.rfind("== ", 0) == 0) {
            const std::size_t Blank = Line.find(' ', 3);
            const std::string Name = Line.substr(3, Blank == std::string::npos ? std::string::npos : Blank - 3);
            EXPECT_EQ(Cases.count(Name), 0u) << "repeated case " << Name;
            Current = &Cases[Name];
            Current->Name = Name;
            Current->Mode = Blank == std::string::npos ? std::string() : Line.substr(Blank + 1);
            WantSQL = true;
        } else if (WantSQL) {
            EXPECT_EQ(Line.rfind("-- ", 0), 0u) << Line;
            Current->SQL = Line.substr(3);
            WantSQL = false;
        } else if (Current) {
            Current->Rows.push_back(Line);
        } else {
            ADD_FAILURE() << "row before any case: " << Line;
        }
    }
    return Cases;
}

// The case Name of Expected, after checking that its recorded SELECT is SQLite, the text the test holds beside
// its tree (so that tree and expectation cannot drift apart); nil, a failure, when there is no such case.
inline const TExpectedCase* FindCase(const std::map<std::string, TExpectedCase>& Expected, const std::string& Name,
                                     const std::string& SQLite) {
    const auto It = Expected.find(Name);
    if (It == Expected.end()) {
        ADD_FAILURE() << "no expected case " << Name;
        return nullptr;
    }
    EXPECT_EQ(It->second.SQL, SQLite);
    return &It->second;
}

// Every case of Expected has a tree among the case lists (each a range of objects with a Name), and no name
// is given twice nor lacks a case.
template <class... TCaseLists>
void ExpectOneTreePerCase(const std::map<std::string, TExpectedCase>& Expected, const TCaseLists&... Lists) {
    std::map<std::string, int> Seen;
    const auto Count = [&Seen](const auto& List) {
        for (const auto& C : List) EXPECT_EQ(++Seen[C.Name], 1) << C.Name;
    };
    (Count(Lists), ...);
    for (const auto& [Name, Case] : Expected) EXPECT_EQ(Seen.count(Name), 1u) << Name;
    EXPECT_EQ(Seen.size(), Expected.size());
}

// The rows of an operator's result table in its current order, each row's shown fields joined with " | ".
inline std::vector<std::string> ResultRows(TKVRAO& AO) { return sqltest::DumpDataSet(*AO.ResultTable); }

// Root opened as the root of a statement, and the rows of its result table.
inline std::vector<std::string> OpenedRows(TKVRAO& Root) {
    Root.Open(true, nullptr, nullptr);
    return ResultRows(Root);
}

// The names the result table shows, in order.
inline std::vector<std::string> ResultColumns(TKVRAO& AO) {
    std::vector<std::string> Names;
    for (std::int32_t I = 0; I < AO.ResultTable->FieldCount(); ++I)
        Names.push_back(AO.ResultTable->Fields()[I].FieldName());
    return Names;
}

}  // namespace optest
