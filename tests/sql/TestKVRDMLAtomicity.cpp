// What a failing INSERT, UPDATE or DELETE leaves behind on a disk database. Outside a transaction INSERT ...
// SELECT, UPDATE and DELETE change their table as one batch: a failure at any row (a key met twice, a text too
// long, a write of the file that fails) leaves the table as it was, both in the session and in the file, and
// leaves no batch, lock or work table: the next statement runs, and another connection can lock and write
// the table. A VALUES insert commits row by row, so the rows before the failing one stay. Inside a
// transaction the rows changed before the failure stay until ROLLBACK takes them back or COMMIT keeps them.
// An UPDATE repeats its attempt only after another connection's lock, never after any other error.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "platform/Files.h"
#include "platform/SystemPolicy.h"
#include "tests/sql/LeftoverProbes.h"
#include "tests/sql/LockPeerSupport.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

const TRows OriginalT = {"1 | 10 | 'ab'", "2 | 20 | 'cd'", "3 | 30 | 'efgh'", "13 | 40 | NULL"};

// The key of t met twice: the text of the engine's error.
const std::string Duplicate =
    "Kelvaron Engine Error # -8 Primary Key constraint 'C_PK$id' violated. Duplicate found. - Native error: 30319";

// Statements that fail at a later row than the first: u's rows ordered by a give t's key 3 as the third
// row, and without the fourth a text too long as the fourth; t's third row (id 3) becomes 13, a key already
// there; its third text grows to five characters.
struct TFailingCase {
    const char* Text;
    std::string Error;  // the start of the raised text
};

const std::vector<TFailingCase>& FailingAtRowThree() {
    static const std::vector<TFailingCase> Cases = {
        {"insert into t select id, a, s from u order by a", Duplicate},
        {"insert into t (id, s) select id + 100, s from u where a <> 4 order by a",
         "Value abcde is out of range for field 's' - Native error: 37700"},
        {"update t set id = id + 10", Duplicate},
        {"update t set s = s || 'x'", "Value efghx is out of range for field 's' - Native error: 37700"},
    };
    return Cases;
}

class KVRDMLAtomicity : public ::testing::Test {
protected:
    void SetUp() override { LoadTables(Db.Database(), "sql/dmlerrors/t.sql"); }

    TRows Dump() { return DumpTable(Db.Database(), "t"); }
    void Reopen() {
        Db.Database().Close();
        Db.Database().Open();
    }
    // The next statement runs and finds the table as Expected: every a one higher afterwards.
    void ExpectNextStatementRuns(const TRows& Expected) {
        TScriptResult R;
        const TRaised Run = RaisedBy([&] { R = RunScript(Query, "update t set a = a + 1"); });
        ASSERT_EQ(Run.Kind, "none") << Run.Text;
        EXPECT_EQ(R.RowsAffected, static_cast<std::int64_t>(Expected.size()));
        EXPECT_EQ(RunScript(Query, "update t set a = a - 1").RowsAffected, static_cast<std::int64_t>(Expected.size()));
        EXPECT_EQ(Dump(), Expected);
    }

    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
};

// ---- outside a transaction -------------------------------------------------------------------------------------

TEST_F(KVRDMLAtomicity, FailureAtALaterRowLeavesTheTableAsItWas) {
    for (const TFailingCase& C : FailingAtRowThree()) {
        SCOPED_TRACE(C.Text);
        const TRaised R = RaisedBy([&] { RunScript(Query, C.Text); });
        EXPECT_EQ(R.Text, C.Error);
        EXPECT_EQ(Dump(), OriginalT) << "in the session";
        ExpectNextStatementRuns(OriginalT);
        Reopen();
        EXPECT_EQ(Dump(), OriginalT) << "in the file";
    }
}

// Each row of VALUES commits by itself: the rows before the failing one stay, in the file too; the rows after
// it are not inserted.
TEST_F(KVRDMLAtomicity, ValuesInsertKeepsTheRowsBeforeTheFailingOne) {
    const TFailingCase Cases[] = {
        {"insert into t values (20, 1, 'a'), (21, 2, 'b'), (1, 3, 'c'), (22, 4, 'd')", Duplicate},
        {"insert into t (id, s) values (20, 'a'), (21, 'b'), (23, 'abcde'), (22, 'd')",
         "Value abcde is out of range for field 's' - Native error: 37700"},
    };
    for (const TFailingCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        const TRaised R = RaisedBy([&] { RunScript(Query, C.Text); });
        EXPECT_EQ(R.Text, C.Error);
        TRows Expected = OriginalT;
        const bool Named = std::string(C.Text).find("(id, s)") != std::string::npos;
        Expected.push_back(Named ? "20 | NULL | 'a'" : "20 | 1 | 'a'");
        Expected.push_back(Named ? "21 | NULL | 'b'" : "21 | 2 | 'b'");
        EXPECT_EQ(Dump(), Expected);
        Reopen();
        EXPECT_EQ(Dump(), Expected);
        RunScript(Query, "delete from t where id > 13");
    }
}

// The file's writes fail from the k-th of the statement's on, for every k: the statement raises the write's
// error, and the table is as it was in the session, after the next statement (which commits) and in the file.
TEST_F(KVRDMLAtomicity, FailedWriteAtAnyPointLeavesTheTableAsItWas) {
    const char* Statements[] = {
        "insert into t select id + 100, a, s from u where a < 5",
        "update t set a = a + 5",
        "delete from t where id > 1",
    };
    for (const char* Text : Statements) {
        SCOPED_TRACE(Text);
        // The writes of a run without faults, counted on a copy of the tables.
        std::int64_t Writes = 0;
        {
            TDiskDatabase Counting("COUNTDB");
            LoadTables(Counting.Database(), "sql/dmlerrors/t.sql");
            TTestQuery Q(Counting.Database());
            disktest::FaultPlanGuard Guard;
            platform::SetFaultPlan(platform::TFaultPlan());
            RunScript(Q, Text);
            Writes = platform::FaultWrites();
        }
        ASSERT_GE(Writes, 2) << "the statement writes the file";
        for (std::int64_t K = 1; K <= Writes; ++K) {
            SCOPED_TRACE("writes failing from " + std::to_string(K));
            TRaised R;
            {
                disktest::FaultPlanGuard Guard;
                platform::TFaultPlan Plan;
                Plan.FailWriteAt = K;
                Plan.FailCount = std::int64_t(1) << 40;
                platform::SetFaultPlan(Plan);
                R = RaisedBy([&] { RunScript(Query, Text); });
            }
            EXPECT_EQ(R.Kind, "EKVRException") << R.Text;
            EXPECT_NE(R.Text.find("Input/output error"), std::string::npos) << R.Text;
            EXPECT_EQ(Dump(), OriginalT) << "in the session";
            ExpectNextStatementRuns(OriginalT);
        }
        Reopen();
        EXPECT_EQ(Dump(), OriginalT) << "in the file";
    }
}

// ---- inside a transaction --------------------------------------------------------------------------------------

// Inside a transaction no batch is taken: the rows changed before the failing one stay until the transaction
// ends. ROLLBACK takes them back; COMMIT keeps them across a reopen.
TEST_F(KVRDMLAtomicity, InsideATransactionTheTransactionDecides) {
    const TRows InsertedTwo = {"1 | 10 | 'ab'", "2 | 20 | 'cd'", "3 | 30 | 'efgh'", "5 | 1 | 'p'", "6 | 2 | 'q'",
                               "13 | 40 | NULL"};
    const TRows CopiedThree = {"1 | 10 | 'ab'", "2 | 20 | 'cd'", "3 | 30 | 'efgh'", "13 | 40 | NULL",
                               "103 | NULL | 'r'", "105 | NULL | 'p'", "106 | NULL | 'q'"};
    const TRows UpdatedTwo = {"3 | 30 | 'efgh'", "11 | 10 | 'ab'", "12 | 20 | 'cd'", "13 | 40 | NULL"};
    const TRows GrownTwo = {"1 | 10 | 'abx'", "2 | 20 | 'cdx'", "3 | 30 | 'efgh'", "13 | 40 | NULL"};
    const TRows* Changed[] = {&InsertedTwo, &CopiedThree, &UpdatedTwo, &GrownTwo};
    for (const char* End : {"rollback", "commit"}) {
        for (std::size_t I = 0; I < FailingAtRowThree().size(); ++I) {
            const TFailingCase& C = FailingAtRowThree()[I];
            SCOPED_TRACE(std::string(C.Text) + "; " + End);
            RunScript(Query, "start transaction");
            const TRaised R = RaisedBy([&] { RunScript(Query, C.Text); });
            EXPECT_EQ(R.Text, C.Error);
            EXPECT_TRUE(Db.Database().InTransaction());
            EXPECT_EQ(Dump(), *Changed[I]) << "inside the transaction";
            RunScript(Query, End);
            const TRows& Expected = std::string(End) == "commit" ? *Changed[I] : OriginalT;
            EXPECT_EQ(Dump(), Expected);
            Reopen();
            EXPECT_EQ(Dump(), Expected);
            // Back to the fixture's rows for the next case.
            LoadTables(Db.Database(), "sql/dmlerrors/t.sql");
        }
    }
}

// Statements that succeed inside a transaction: undone by ROLLBACK, kept by COMMIT across a reopen.
TEST_F(KVRDMLAtomicity, InsideATransactionSuccessfulChangesFollowTheTransaction) {
    const char* Script = "insert into t select id + 100, a, s from u where a < 3; update t set a = 0 where id < 3;"
                         " delete from t where id = 13; insert into t values (50, 5, 'v')";
    const TRows Changed = {"1 | 0 | 'ab'", "2 | 0 | 'cd'", "3 | 30 | 'efgh'", "50 | 5 | 'v'", "105 | 1 | 'p'",
                           "106 | 2 | 'q'"};
    for (const char* End : {"rollback", "commit"}) {
        SCOPED_TRACE(End);
        RunScript(Query, "start transaction");
        EXPECT_EQ(RunScript(Query, Script).RowsAffected, 2 + 2 + 1 + 1);
        EXPECT_EQ(Dump(), Changed);
        RunScript(Query, End);
        Reopen();
        EXPECT_EQ(Dump(), std::string(End) == "commit" ? Changed : OriginalT);
    }
}

// ---- locks and repeated attempts -------------------------------------------------------------------------------

// The tables in a multi-user file shared with a forked process, and a second connection of this process.
class KVRDMLAtomicityShared : public ::testing::Test {
protected:
    void SetUp() override {
        File = Dir.File("shared.kvr");
        {
            host::TComponentPtr<TKVRDatabase> Maker = lockpeer::SharedDatabase("DMLSHARED", File);
            LoadTables(*Maker, "sql/dmlerrors/t.sql");
        }
        ASSERT_EQ(leftovers::OpenFilesIn(Dir.Path()), 0) << "the file is closed before the fork";
        Peer = std::make_unique<lockpeer::TLockPeer>("DMLSHARED", File, std::vector<std::string>{"t"}, true);
        ASSERT_TRUE(Peer->Ready());
        Database = lockpeer::SharedDatabase("DMLSHARED", File);
        Query = std::make_unique<TTestQuery>(*Database);
    }
    void TearDown() override {
        Query.reset();
        Database.reset();
        if (Peer) {
            EXPECT_TRUE(Peer->Quit()) << "the child frees its components and ends by itself";
        }
    }

    platform::TScopedSystemPolicy Policy{lockpeer::ShortWaits()};
    TScratchDir Dir;
    std::string File;
    std::unique_ptr<lockpeer::TLockPeer> Peer;
    host::TComponentPtr<TKVRDatabase> Database;
    std::unique_ptr<TTestQuery> Query;
};

// After each failing statement the other process can take the write lock and the edit-in-transaction lock
// of the table at once, and a second connection of this process appends a row that stays.
TEST_F(KVRDMLAtomicityShared, AFailedStatementLeavesNoLock) {
    std::vector<std::string> Failing;
    for (const TFailingCase& C : FailingAtRowThree()) Failing.push_back(C.Text);
    Failing.push_back("delete from t where id > 1");  // failed by its writes below
    std::int32_t Id = 500;
    for (const std::string& Text : Failing) {
        SCOPED_TRACE(Text);
        TRaised R;
        {
            disktest::FaultPlanGuard Guard;
            if (Text.rfind("delete", 0) == 0) {
                platform::TFaultPlan Plan;
                Plan.FailWriteAt = 1;
                Plan.FailCount = std::int64_t(1) << 40;
                platform::SetFaultPlan(Plan);
            }
            R = RaisedBy([&] { RunScript(*Query, Text); });
        }
        EXPECT_NE(R.Kind, "none");
        EXPECT_TRUE(Peer->CanLock(0, ltWrite)) << "the write lock is left";
        EXPECT_TRUE(Peer->CanLock(0, ltTransactionEdit)) << "the edit-in-transaction lock is left";

        host::TComponentPtr<TKVRDatabase> Second = lockpeer::SharedDatabase("DMLSECOND", File);
        host::TComponentPtr<TKVRTable> T = TableComponent(*Second, "t");
        T->Open();
        T->Append();
        T->FieldByName("id").SetAsInteger(++Id);
        T->Post();
        T->Close();
    }
    const TRows Rows = DumpTable(*Database, "t");
    ASSERT_EQ(Rows.size(), OriginalT.size() + Failing.size());
    EXPECT_EQ(TRows(Rows.begin(), Rows.begin() + std::ptrdiff_t(OriginalT.size())), OriginalT);
    EXPECT_EQ(RunScript(*Query, "delete from t where id > 13").RowsAffected, static_cast<std::int64_t>(Failing.size()));
    EXPECT_TRUE(Peer->CanLock(0, ltWrite));
}

// An UPDATE that fails otherwise than by a lock (a key met twice) raises at once: not one sleep, with the
// default attempts in force (a repeat would sleep 100 ms up to 14 times). Against it, a record another
// connection holds in edit makes every attempt fail on a lock: the attempts are repeated, their sleeps apart.
TEST_F(KVRDMLAtomicityShared, OnlyALockConflictRepeatsAnUpdate) {
    std::vector<std::int32_t> Slept;
    platform::TSystemPolicy P = platform::SystemPolicy();
    P.Sleep = [&Slept](std::int32_t Ms) {
        Slept.push_back(Ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
    };
    ASSERT_EQ(P.UpdateAttempts.Tries, 15);
    ASSERT_EQ(P.UpdateAttempts.DelayMs, 100);
    {
        platform::TScopedSystemPolicy Counting(P);
        const auto Start = std::chrono::steady_clock::now();
        const TRaised R = RaisedBy([&] { RunScript(*Query, "update t set id = id + 10"); });
        const auto Elapsed = std::chrono::steady_clock::now() - Start;
        EXPECT_EQ(R.Text, Duplicate);
        EXPECT_TRUE(Slept.empty()) << Slept.size() << " sleeps, the first " << Slept.front() << " ms";
        EXPECT_LT(Elapsed, std::chrono::milliseconds(500));
    }
    EXPECT_EQ(DumpTable(*Database, "t"), OriginalT);

    // The control: attempts 37 ms apart, the record lock's own tries 11 ms apart at most, no real sleeps.
    constexpr std::int32_t Attempts = 4, Between = 37;
    P.UpdateAttempts = {Attempts, Between};
    P.RecordLock = {2, 11};
    P.Sleep = [&Slept](std::int32_t Ms) { Slept.push_back(Ms); };
    platform::TScopedSystemPolicy Control(P);
    host::TComponentPtr<TKVRDatabase> Second = lockpeer::SharedDatabase("DMLSECOND", File);
    host::TComponentPtr<TKVRTable> T = TableComponent(*Second, "t");
    T->Open();
    T->First();
    T->Edit();
    Slept.clear();
    const TRaised R = RaisedBy([&] { RunScript(*Query, "update t set a = a + 1"); });
    EXPECT_EQ(R.Text, "Kelvaron Engine Error # -12 Record is locked");
    EXPECT_EQ(std::count(Slept.begin(), Slept.end(), Between), Attempts - 1);
    T->Cancel();
    T->Close();
    EXPECT_EQ(DumpTable(*Database, "t"), OriginalT);
    EXPECT_EQ(RunScript(*Query, "update t set a = a + 1").RowsAffected, 4);
}

}  // namespace
