// Rows the planner's placement decides: ROWNUM numbers the rows that pass the rest of WHERE and, reading
// the enclosing row, keeps its sub-query correlated; a FROM list joined out of written order names the
// columns of "*" as the written order does; a correlated sub-query in a filter that walks an index range
// runs once per row of that range, not once for every row still ahead at every step.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/sql/KVRSQLProcessor.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRSQLSelect.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

using namespace sqltest;

namespace {

using TRows = std::vector<std::string>;

class KVRPlannerRows : public ::testing::Test {
protected:
    KVRPlannerRows() { LoadTables(Db.Database(), "sql/plannermends/tables.sql"); }

    TRows Rows(const std::string& Sql) { return RunScript(Query, Sql).Rows; }
    // The names of the result's columns, joined with ",".
    std::string ColumnNames(const std::string& Sql, TRows* Rows = nullptr) {
        std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Query);
        P->SetSQLText(Sql);
        TKVRCursor* C = P->Execute();
        std::string S;
        for (std::int32_t I = 0; I < C->ProjectedFieldDefs.GetCount(); ++I)
            S += (I ? "," : "") + C->ProjectedFieldDefs.GetFieldDef(I).GetName();
        if (Rows) *Rows = DumpRows(*C);
        return S;
    }
    // The rows of Sql and how many times a sub-query ran for them.
    std::int64_t Runs(const std::string& Sql, TRows* Got = nullptr) {
        const std::int64_t Before = SubqueryRunCount();
        TRows R = Rows(Sql);
        if (Got) *Got = std::move(R);
        return SubqueryRunCount() - Before;
    }

    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
};

}  // namespace

TEST_F(KVRPlannerRows, RownumCountsTheRowsThatPassTheRestOfWhere) {
    struct TCase {
        const char* Sql;
        TRows Expected;
    };
    for (const TCase& C : {
             TCase{"select x + 1 from a where x + 1 > 2 and rownum <= 2", {"3", "4"}},
             // The part that names the computed column is tested before ROWNUM counts.
             TCase{"select x + 1 as k from a where k > 2 and rownum <= 2", {"3", "4"}},
             TCase{"select x + 1 as k from a where rownum <= 2 and k > 2", {"3", "4"}},
             TCase{"select x from a where y > 1 and rownum <= 2", {"2", "3"}},
         }) {
        SCOPED_TRACE(C.Sql);
        EXPECT_EQ(Rows(C.Sql), C.Expected);
    }
}

TEST_F(KVRPlannerRows, RownumReadingTheEnclosingRowKeepsTheSubqueryCorrelated) {
    TRows Got;
    EXPECT_EQ(Runs("select x from a where exists (select * from b where rownum <= a.x - 1)", &Got), 4);
    EXPECT_EQ(Got, (TRows{"2", "3", "4"}));
    EXPECT_EQ(Runs("select x, (select count(*) from b where rownum <= a.x) n from a", &Got), 4);
    EXPECT_EQ(Got, (TRows{"1 | 1", "2 | 2", "3 | 3", "4 | 3"}));
}

TEST_F(KVRPlannerRows, StarNamesColumnsInWrittenOrderWhateverTheJoinOrder) {
    const std::string Written = ColumnNames("select * from a, c, d");
    EXPECT_EQ(Written, "x,y,s,z,w,x_1,w_1");
    TRows Got;
    // Joined a with d first (their equality), then c: the same names, the same values under them.
    EXPECT_EQ(ColumnNames("select * from a, c, d where a.x = d.x", &Got), Written);
    ASSERT_EQ(Got.size(), 6u);
    EXPECT_EQ(Got.front(), "1 | 1 | 'p' | 10 | 1 | 1 | 100");
    EXPECT_EQ(ColumnNames("select * from a, c, d where a.x = d.x order by w_1, z"),
              Written);  // w_1 is d's w, as in the written order
    EXPECT_EQ(Rows("select w, w_1 from (select * from a, c, d where a.x = d.x) q where q.z = 20 order by w_1"),
              (TRows{"7 | 100", "7 | 200"}));
}

// The outer filter walks k's primary key over a range; the sub-query, which reads the outer row, is a
// filter that keeps no answers. Each step must test the next record of the range, not every record ahead.
TEST_F(KVRPlannerRows, CorrelatedSubqueryUnderAnIndexRangeRunsOncePerRow) {
    TRows Got;
    EXPECT_EQ(Runs("select id from k where id < 11 and exists (select * from b where b.x = k.x and b.z > 10)", &Got),
              10);
    EXPECT_EQ(Got, (TRows{"2", "3", "5", "6", "8", "9"}));
    EXPECT_EQ(Runs("select id from k where id > 2 and id <= 12 and x in (select x from b where b.z > k.id)", &Got),
              10);
    EXPECT_EQ(Got, (TRows{"3", "4", "5", "6", "7", "8", "9", "11", "12"}));
}

// A live table tests its filter at every read; ROWNUM would count on, and a second pass find nothing. A
// query over one table whose WHERE holds ROWNUM or RAND is a read-only copy even when asked live, and
// reads the same rows however often it is read.
TEST_F(KVRPlannerRows, RownumOverOneTableIsACopyEvenWhenAskedLive) {
    std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Query);
    P->SetSQLText("select x from a where rownum <= 2");
    P->SetRequestLive(true);
    TKVRCursor* C = P->Execute();
    ASSERT_NE(C, nullptr);
    EXPECT_TRUE(P->ReadOnly());
    EXPECT_EQ(C->GetRecordCount(), 2);
    C->First();
    EXPECT_EQ(DumpRows(*C), (TRows{"1", "2"}));
    C->First();
    EXPECT_EQ(DumpRows(*C), (TRows{"1", "2"}));
    // Without ROWNUM the same query stays live.
    P->SetSQLText("select x from a where x <= 2");
    P->Execute();
    EXPECT_FALSE(P->ReadOnly());
}

// A base table that cannot be opened when the tables are locked for reading: a lock conflict answers false
// (the statement then reports 20225 "Table is locked"), any other failure raises its own error.
TEST_F(KVRPlannerRows, LockingKeepsTheErrorOfATableThatIsGone) {
    TKVRSQLParams Params;
    TKVRLexer Lexer("select x from a", false, &Params);
    ASSERT_TRUE(Lexer.GetNextCommand());
    std::unique_ptr<TKVRSQLUnion> S = CreateStatement<TKVRSQLUnion>(Lexer, &Query);
    S->Root = S->BuildOperatorTree(&Query, true, nullptr, nullptr, false);
    ASSERT_TRUE(S->Root->IsBaseTable);
    EXPECT_TRUE(S->LockTables());
    S->UnlockTables();
    S->Root->ResultTable->Close();
    S->Root->ResultTable->SetTableName("gone");
    const localtest::TRaised R = localtest::RaisedBy([&] { S->LockTables(); });
    EXPECT_NE(R.Kind, "none");
    EXPECT_NE(R.Code, errQueryTablesLocked);
    EXPECT_FALSE(S->Root->ResultTable->Active());
}
