#pragma once
// Helpers of the relational operator tests: operator trees are built by hand over fixture tables, from the
// parsed pieces of a SELECT text (its select list, WHERE, HAVING), and their result tables are dumped in
// the canonical row form of the expected results written from sqlite3.

#include <gtest/gtest.h>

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

// The rows of an operator's result table in its current order, each row's shown fields joined with " | ".
inline std::vector<std::string> ResultRows(TKVRAO& AO) { return sqltest::DumpDataSet(*AO.ResultTable); }

// The names the result table shows, in order.
inline std::vector<std::string> ResultColumns(TKVRAO& AO) {
    std::vector<std::string> Names;
    for (std::int32_t I = 0; I < AO.ResultTable->FieldCount(); ++I)
        Names.push_back(AO.ResultTable->Fields()[I].FieldName());
    return Names;
}

}  // namespace optest
