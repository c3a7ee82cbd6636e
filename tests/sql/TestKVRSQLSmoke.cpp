// The SQL processor's first steps: the transaction statements on a disk database and the dispatch errors.
#include <gtest/gtest.h>

#include "engine/foundation/KVRNativeErrors.h"
#include "tests/sql/SQLTestSupport.h"

using namespace sqltest;

TEST(KVRSQLSmoke, TransactionStatementsDriveTheDatabaseComponent) {
    TDiskDatabase Db;
    TTestQuery Query(Db.Database());
    TScriptResult R = RunScript(Query, "start transaction");
    EXPECT_FALSE(R.HasCursor);
    EXPECT_TRUE(Db.Database().InTransaction());
    RunScript(Query, "commit work flush");
    EXPECT_FALSE(Db.Database().InTransaction());
    RunScript(Query, "start transaction; rollback work");
    EXPECT_FALSE(Db.Database().InTransaction());
    EXPECT_EQ(ScriptCode(Query, "  ;  "), errBlankScript);
    EXPECT_EQ(ScriptCode(Query, "start"), errStartEnd);
    EXPECT_EQ(ScriptCode(Query, "start transaction; rollback to savepoint s"), errRollbackTrailingToken);
    EXPECT_TRUE(Db.Database().InTransaction());
    RunScript(Query, "rollback");
    TTestQuery Memory;
    EXPECT_EQ(ScriptCode(Memory, "commit"), errTransactionNoDatabase);
    EXPECT_EQ(ScriptCode(Memory, "grant all"), errUnknownStatement);
    EXPECT_EQ(ScriptCode(Memory, "frobnicate"), errStatementWordExpected);
    EXPECT_EQ(ScriptCode(Memory, "12"), errStatementWordExpected);
}

// The script is a zero-terminated text: what follows a zero byte is not part of it.
TEST(KVRSQLSmoke, TheScriptEndsAtAZeroByte) {
    TDiskDatabase Db;
    TTestQuery Query(Db.Database());
    std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Query);
    P->SetSQLText(std::string_view("start transaction\0garbage", 26));
    EXPECT_EQ(P->Execute(), nullptr);
    EXPECT_TRUE(Db.Database().InTransaction());
    Db.Database().Rollback();
}
