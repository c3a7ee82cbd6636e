// UPDATE, DELETE and INSERT against the table locks of another process on a shared file. A forked process
// holds a change to t inside its transaction (the edit-in-transaction lock, which lets readers in) or
// write-locks t outright; the budgets are shrunk and the sleeps recorded instead of slept.
//
// - A statement whose write lock is refused spends its budget and raises "Table is locked", and leaves
//   nothing open: no lock (the other process can write-lock the table), no batch (the next statement commits
//   where the other process sees it), no work table of INSERT ... SELECT.
// - While UPDATE or DELETE waits for the lock, the database is free to the other threads of this process.
// - Once the other process commits, the waiting statement takes the lock and its changes are seen there.
// - A VALUES insert has no lock of its own: each row's Post waits on its own budget.
// - An UPDATE that meets another connection's record lock while changing rows starts again from its first
//   row, a few times, and its aborted attempts leave nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"
#include "platform/SystemPolicy.h"
#include "tests/sql/LeftoverProbes.h"
#include "tests/sql/LockPeerSupport.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

using namespace sqltest;

namespace {

using lockpeer::SharedDatabase;
using lockpeer::TLockPeer;

const char* const Fixture = R"(
CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER);
INSERT INTO t VALUES (1, 10), (2, 20), (3, 30);
CREATE TABLE u (id INTEGER PRIMARY KEY, x INTEGER);
INSERT INTO u VALUES (1, 1), (2, 2);
)";

// The budgets, each sleep length told apart from every other in force: the statements' own write lock
// sleeps exactly ChangeDelay between single tries (UPDATE, DELETE), or through the lock manager
// ChangeDelay/2 up to ChangeDelay (INSERT ... SELECT); Post's write lock exactly PostDelay; UPDATE's
// attempts exactly AttemptDelay apart.
constexpr std::int32_t ChangeTries = 5;
constexpr std::int32_t ChangeDelay = 60;
constexpr std::int32_t AttemptTries = 3;
constexpr std::int32_t AttemptDelay = 11;
constexpr std::int32_t PostTries = 4;
constexpr std::int32_t PostDelay = 13;

platform::TSystemPolicy Budgets() {
    platform::TSystemPolicy P = lockpeer::ShortWaits();
    P.ChangeWriteLock = {ChangeTries, ChangeDelay};
    P.UpdateAttempts = {AttemptTries, AttemptDelay};
    P.PostTableLock = {PostTries, PostDelay};
    P.EditTableLock = {2, 6};
    P.RecordLock = {2, 6};
    P.CommitWriteLock = {3, 4};
    return P;
}

// The sleeps of this process, recorded instead of slept; OnSleep (when set) runs at each, on the sleeping
// thread. Made after the fork: the child sleeps for real.
class TSleeps {
public:
    TSleeps() {
        platform::TSystemPolicy P = platform::SystemPolicy();
        P.Sleep = [this](std::int32_t Ms) {
            std::int64_t Nth = 0;
            {
                const std::lock_guard<std::mutex> G(FMutex);
                FSlept.push_back(Ms);
                Nth = std::count(FSlept.begin(), FSlept.end(), Ms);
            }
            if (OnSleep) OnSleep(Ms, Nth);
        };
        FScope = std::make_unique<platform::TScopedSystemPolicy>(P);
    }
    std::int64_t Of(std::int32_t Ms) {
        const std::lock_guard<std::mutex> G(FMutex);
        return std::count(FSlept.begin(), FSlept.end(), Ms);
    }
    // Sleeps of From up to (not including) To ms.
    std::int64_t Between(std::int32_t From, std::int32_t To) {
        const std::lock_guard<std::mutex> G(FMutex);
        return std::count_if(FSlept.begin(), FSlept.end(), [&](std::int32_t Ms) { return Ms >= From && Ms < To; });
    }
    // The sleeps of the statement's write lock loop.
    std::int64_t OfWriteLock(bool ThroughManager) {
        return ThroughManager ? Between(ChangeDelay / 2, ChangeDelay) : Of(ChangeDelay);
    }
    void Clear() {
        const std::lock_guard<std::mutex> G(FMutex);
        FSlept.clear();
    }

    // (Ms, how many sleeps of Ms so far, this one included).
    std::function<void(std::int32_t, std::int64_t)> OnSleep;

private:
    std::mutex FMutex;
    std::vector<std::int32_t> FSlept;
    std::unique_ptr<platform::TScopedSystemPolicy> FScope;
};

bool IsWriteLockSleep(std::int32_t Ms, bool ThroughManager) {
    return ThroughManager ? Ms >= ChangeDelay / 2 && Ms < ChangeDelay : Ms == ChangeDelay;
}

// The work tables of "TEMP", INSERT ... SELECT's copies among them.
std::vector<std::string> InsertWorkTables() {
    const std::set<std::string> Found = leftovers::TempTables();
    return {Found.begin(), Found.end()};
}

std::string Joined(const std::vector<std::string>& Rows) {
    std::string J;
    for (const std::string& R : Rows) J += (J.empty() ? "" : "; ") + R;
    return J;
}

std::string Native(const std::string& Message, std::int32_t Code) {
    return Message + " - Native error: " + std::to_string(Code);
}

// A statement that changes t, what it raises while its write lock is refused, and t after it ran alone.
struct TChange {
    const char* Text;
    std::int32_t Code;
    bool ThroughManager;  // its write lock tries through the lock manager's own sleeps
    std::int64_t Rows;
    const char* After;
};

const std::vector<TChange> Changes = {
    {"update t set x = x + 1 where id < 100", errChangeTableLocked, false, 3, "1 | 11; 2 | 21; 3 | 31"},
    {"delete from t where id > 1 and id < 100", errChangeTableLocked, false, 2, "1 | 10"},
    {"insert into t select id + 10, x from u", errInsertTableLocked, true, 2, "1 | 10; 2 | 20; 3 | 30; 11 | 1; 12 | 2"},
};

// The child has t (0) and u (1), open.
class KVRDMLLocks : public ::testing::Test {
protected:
    void SetUp() override {
        File = Dir.File("dml.kvr");
        {
            host::TComponentPtr<TKVRDatabase> Maker = SharedDatabase("DMLLOCK", File);
            for (const TSQLTable& Def : TSQLFileReader(Fixture).ReadTables())
                LoadTable(Maker->DatabaseName(), Maker->SessionName(), Def, Maker.get());
        }
        ASSERT_EQ(leftovers::OpenFilesIn(Dir.Path()), 0) << "the file is closed before the fork";
        Holder = std::make_unique<TLockPeer>("DMLLOCK", File, std::vector<std::string>{"t", "u"}, true);
        ASSERT_TRUE(Holder->Ready());
        Database = SharedDatabase("DMLLOCK", File);
        Query = std::make_unique<TTestQuery>(*Database);
        WorkTablesBefore = Joined(InsertWorkTables());
    }
    void TearDown() override {
        Query.reset();
        Database.reset();
        if (Holder) {
            EXPECT_TRUE(Holder->Quit()) << "the child frees its components and ends by itself";
        }
    }

    // The child's change to t in a transaction it keeps open: it holds the edit-in-transaction lock.
    void HoldInTransaction() { Holder->Run("start transaction; insert into t values (100, 0)"); }
    std::string Here() { return Joined(DumpTable(*Database, "t")); }
    std::string There() { return Holder->Run("select id, x from t order by id"); }
    // t as both processes read it, restored to the fixture's rows afterwards.
    void Restore() {
        Holder->Run("delete from t; insert into t values (1, 10), (2, 20), (3, 30)");
        ASSERT_EQ(Here(), "1 | 10; 2 | 20; 3 | 30");
    }

    platform::TScopedSystemPolicy Policy{Budgets()};
    TScratchDir Dir;
    std::string File;
    std::unique_ptr<TLockPeer> Holder;
    host::TComponentPtr<TKVRDatabase> Database;
    std::unique_ptr<TTestQuery> Query;
    std::string WorkTablesBefore;  // of the tests before
};


// How the child holds t while a statement waits. Its transaction's posted row and the edit-in-transaction
// lock taken on its own both let the statement read t and refuse its write lock; the third swaps that lock
// for the write lock at the statement's first sleep, which refuses the reads too: the statement, between
// its tries, reads nothing.
enum class THold { Transaction, TransactionEditLock, WriteLockMidWait };

struct THolding {
    const char* Name;
    THold Kind;
};

const std::vector<THolding> Holdings = {
    {"a change in the child's transaction", THold::Transaction},
    {"the edit-in-transaction lock", THold::TransactionEditLock},
    {"the write lock, taken while the statement waits", THold::WriteLockMidWait},
};

// Each statement, whatever the child holds, tries its budget and raises "Table is locked" (20223 for
// UPDATE and DELETE, 20224 for INSERT ... SELECT) before it changes anything. Nothing of it stays: once the
// child lets go it can write-lock t, and the same statement runs as one batch the child sees committed.
TEST_F(KVRDMLLocks, RefusedWriteLockRaisesAfterTheBudgetAndLeavesNothingOpen) {
    for (const THolding& H : Holdings) {
        for (const TChange& C : Changes) {
            SCOPED_TRACE(std::string(C.Text) + " against " + H.Name);
            if (H.Kind == THold::Transaction)
                HoldInTransaction();
            else
                ASSERT_EQ(Holder->Ask('L', 0, ltTransactionEdit), 'Y');
            TSleeps Sleeps;
            bool Swapped = false;
            if (H.Kind == THold::WriteLockMidWait) {
                Sleeps.OnSleep = [&](std::int32_t Ms, std::int64_t) {
                    if (Swapped || !IsWriteLockSleep(Ms, C.ThroughManager)) return;
                    Swapped = Holder->Ask('L', 0, ltWrite) == 'Y';
                    EXPECT_TRUE(Swapped);
                    EXPECT_EQ(Holder->Ask('U', 0, ltTransactionEdit), 'Y');
                };
            }
            const TRaised R = RaisedBy([&] { RunScript(*Query, C.Text); });
            EXPECT_EQ(R.Code, C.Code) << R.Text;
            EXPECT_EQ(R.Text, Native("Table is locked", C.Code));
            // UPDATE and DELETE sleep between their tries; the lock manager after every refused try.
            EXPECT_EQ(Sleeps.OfWriteLock(C.ThroughManager), C.ThroughManager ? ChangeTries : ChangeTries - 1);
            EXPECT_EQ(Sleeps.Of(AttemptDelay), 0) << "a refused write lock is not an attempt to repeat";
            EXPECT_EQ(Joined(InsertWorkTables()), WorkTablesBefore);
            Sleeps.OnSleep = nullptr;

            switch (H.Kind) {
            case THold::Transaction: Holder->Run("rollback"); break;
            case THold::TransactionEditLock: EXPECT_EQ(Holder->Ask('U', 0, ltTransactionEdit), 'Y'); break;
            case THold::WriteLockMidWait:
                ASSERT_TRUE(Swapped);
                EXPECT_EQ(Holder->Ask('U', 0, ltWrite), 'Y');
                break;
            }
            EXPECT_EQ(Here(), "1 | 10; 2 | 20; 3 | 30");
            EXPECT_TRUE(Holder->CanLock(0, ltWrite)) << "a lock of the failed statement is still held";
            EXPECT_TRUE(Holder->CanLock(0, ltTransactionEdit));
            Sleeps.Clear();
            TScriptResult Again;
            const TRaised Run = RaisedBy([&] { Again = RunScript(*Query, C.Text); });
            ASSERT_EQ(Run.Kind, "none") << Run.Text;
            EXPECT_EQ(Again.RowsAffected, C.Rows);
            EXPECT_EQ(Sleeps.OfWriteLock(C.ThroughManager), 0);
            EXPECT_EQ(Here(), C.After);
            EXPECT_EQ(There(), C.After) << "the batch of the run is committed";
            EXPECT_TRUE(Holder->CanLock(0, ltWrite));
            Restore();
        }
    }
}

// Held from the start, the write lock refuses the reads that open t: UPDATE and DELETE fail in their
// internal SELECT (10303 over the refused read, 10026), INSERT with the opening of its target (10026), all
// before any write lock budget; nothing is changed or left locked.
TEST_F(KVRDMLLocks, WriteLockHeldFromTheStartRefusesTheReadsFirst) {
    struct TCase {
        const char* Text;
        std::int32_t Code;
        const char* Message;
    };
    const std::string Unread = Native("Cannot retrieve record", errDSCannotRetrieveRecord);
    const std::vector<TCase> Cases = {
        {"update t set x = 1", errAOOpenTable, "Error on opening table \"t\" (InMemory = 0) in SQL query: "},
        {"delete from t", errAOOpenTable, "Error on opening table \"t\" (InMemory = 0) in SQL query: "},
        {"insert into t select id + 10, x from u", errDSCannotRetrieveRecord, ""},
        {"insert into t values (5, 50)", errDSCannotRetrieveRecord, ""},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        ASSERT_EQ(Holder->Ask('L', 0, ltWrite), 'Y');
        TSleeps Sleeps;
        const TRaised R = RaisedBy([&] { RunScript(*Query, C.Text); });
        EXPECT_EQ(R.Code, C.Code);
        EXPECT_EQ(R.Text, C.Code == errAOOpenTable ? Native(C.Message + Unread, C.Code) : Unread);
        EXPECT_EQ(Sleeps.Of(ChangeDelay) + Sleeps.Between(ChangeDelay / 2, ChangeDelay) + Sleeps.Of(PostDelay), 0);
        EXPECT_EQ(Joined(InsertWorkTables()), WorkTablesBefore);
        ASSERT_EQ(Holder->Ask('U', 0, ltWrite), 'Y');
        EXPECT_TRUE(Holder->CanLock(0, ltWrite));
        EXPECT_EQ(Here(), "1 | 10; 2 | 20; 3 | 30");
    }
}

// While a statement sleeps between its tries, another thread of this process enters the database (the
// table access of a cursor on t, then a whole read of u through a table component of its own); the child
// rolls back at the second sleep and the statement runs.
TEST_F(KVRDMLLocks, WaitingStatementLeavesTheDatabaseToOtherThreads) {
    host::TComponentPtr<TKVRTable> OnT = TableComponent(*Database, "t");
    host::TComponentPtr<TKVRTable> OnU = TableComponent(*Database, "u");
    OnT->Open();
    OnU->Open();
    for (const TChange& C : Changes) {
        SCOPED_TRACE(C.Text);
        HoldInTransaction();
        TSleeps Sleeps;
        std::future<std::string> Other;
        bool Finished = false;
        Sleeps.OnSleep = [&](std::int32_t Ms, std::int64_t) {
            if (!IsWriteLockSleep(Ms, C.ThroughManager)) return;
            if (Other.valid()) {
                Holder->Run("rollback");
                return;
            }
            Other = std::async(std::launch::async, [&] {
                OnT->Cursor()->BeginTableAccess();
                OnT->Cursor()->EndTableAccess();
                return Joined(DumpDataSet(*OnU));
            });
            Finished = Other.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
        };
        TScriptResult Run;
        const TRaised R = RaisedBy([&] { Run = RunScript(*Query, C.Text); });
        Sleeps.OnSleep = nullptr;
        ASSERT_TRUE(Other.valid());
        EXPECT_TRUE(Finished) << "the other thread waited for the sleeping statement";
        EXPECT_EQ(Other.get(), "1 | 1; 2 | 2");
        ASSERT_EQ(R.Kind, "none") << R.Text;
        EXPECT_EQ(Run.RowsAffected, C.Rows);
        EXPECT_EQ(Sleeps.OfWriteLock(C.ThroughManager), 2);
        EXPECT_EQ(There(), C.After);
        Restore();
    }
}

// The child commits its row while the statement waits: at the next try the statement takes the lock and
// works on t as committed, the child's row included, as one batch the child then reads.
TEST_F(KVRDMLLocks, WaitingStatementRunsOnceTheHolderCommits) {
    const std::vector<TChange> Cases = {
        {"update t set x = x + 1", errChangeTableLocked, false, 4, "1 | 11; 2 | 21; 3 | 31; 100 | 1"},
        {"delete from t where id > 1", errChangeTableLocked, false, 3, "1 | 10"},
        {"insert into t select id + 10, x from u", errInsertTableLocked, true, 2,
         "1 | 10; 2 | 20; 3 | 30; 11 | 1; 12 | 2; 100 | 0"},
    };
    for (const TChange& C : Cases) {
        SCOPED_TRACE(C.Text);
        HoldInTransaction();
        TSleeps Sleeps;
        Sleeps.OnSleep = [&](std::int32_t Ms, std::int64_t) {
            if (IsWriteLockSleep(Ms, C.ThroughManager) && Sleeps.OfWriteLock(C.ThroughManager) == 2)
                Holder->Run("commit");
        };
        TScriptResult Run;
        const TRaised R = RaisedBy([&] { Run = RunScript(*Query, C.Text); });
        Sleeps.OnSleep = nullptr;
        ASSERT_EQ(R.Kind, "none") << R.Text;
        EXPECT_EQ(Run.RowsAffected, C.Rows);
        EXPECT_EQ(Sleeps.OfWriteLock(C.ThroughManager), 2) << "the try after the commit takes the lock";
        EXPECT_EQ(Here(), C.After);
        EXPECT_EQ(There(), C.After);
        EXPECT_TRUE(Holder->CanLock(0, ltWrite));
        Restore();
    }
}

// A VALUES insert takes no table lock of its own: each row's Post waits for the write lock on Post's own
// budget. Refused throughout, the first row raises the cursor's "Table is locked" (engine code -13) and no
// row is in; let go during the wait, the rows go in, each committed by itself.
TEST_F(KVRDMLLocks, ValuesInsertWaitsOnThePostBudget) {
    const std::string Text = "insert into t values (5, 50), (6, 60)";
    HoldInTransaction();
    {
        TSleeps Sleeps;
        const TRaised R = RaisedBy([&] { RunScript(*Query, Text); });
        EXPECT_EQ(R.Kind, "EDatabaseError");
        EXPECT_EQ(R.Text, "Kelvaron Engine Error # -13 Table is locked");
        EXPECT_EQ(Sleeps.Of(PostDelay), PostTries);
        EXPECT_EQ(Sleeps.OfWriteLock(false) + Sleeps.OfWriteLock(true), 0) << "no lock of the statement's own";
        EXPECT_EQ(Here(), "1 | 10; 2 | 20; 3 | 30");
    }
    Holder->Run("rollback");
    EXPECT_TRUE(Holder->CanLock(0, ltWrite));
    EXPECT_TRUE(Holder->CanLock(0, ltTransactionEdit));

    HoldInTransaction();
    TSleeps Sleeps;
    Sleeps.OnSleep = [&](std::int32_t Ms, std::int64_t Nth) {
        if (Ms == PostDelay && Nth == 2) Holder->Run("commit");
    };
    TScriptResult Run;
    const TRaised R = RaisedBy([&] { Run = RunScript(*Query, Text); });
    Sleeps.OnSleep = nullptr;
    ASSERT_EQ(R.Kind, "none") << R.Text;
    EXPECT_EQ(Run.RowsAffected, 2);
    EXPECT_EQ(Sleeps.Of(PostDelay), 2) << "the second row finds t free";
    EXPECT_EQ(There(), "1 | 10; 2 | 20; 3 | 30; 5 | 50; 6 | 60; 100 | 0");
    EXPECT_TRUE(Holder->CanLock(0, ltWrite));
}

// The child edits the row id 2 and keeps its record lock. UPDATE has its write lock (an edit lock lets it
// in) but cannot edit that row: each attempt aborts its batch, the row before it included, and starts again
// after a sleep; the last raises the cursor's "Record is locked". Let go during the first sleep, the second
// attempt changes every row once. DELETE does not repeat: it raises at once and deletes nothing.
TEST_F(KVRDMLLocks, UpdateRepeatsAfterARecordLockAndDeleteDoesNot) {
    const std::string Locked = "Kelvaron Engine Error # -12 Record is locked";
    ASSERT_EQ(Holder->Ask('E', 0, 1), 'Y');
    {
        TSleeps Sleeps;
        const TRaised R = RaisedBy([&] { RunScript(*Query, "update t set x = x + 1"); });
        EXPECT_EQ(R.Text, Locked);
        EXPECT_EQ(Sleeps.Of(AttemptDelay), AttemptTries - 1);
        EXPECT_EQ(Here(), "1 | 10; 2 | 20; 3 | 30");
    }
    {
        TSleeps Sleeps;
        const TRaised R = RaisedBy([&] { RunScript(*Query, "delete from t"); });
        EXPECT_EQ(R.Text, Locked);
        EXPECT_EQ(Sleeps.Of(AttemptDelay), 0);
        EXPECT_EQ(Here(), "1 | 10; 2 | 20; 3 | 30");
    }
    EXPECT_TRUE(Holder->CanLock(0, ltTransactionEdit)) << "a lock of the failed statements is still held";

    TSleeps Sleeps;
    Sleeps.OnSleep = [&](std::int32_t Ms, std::int64_t) {
        if (Ms == AttemptDelay) {
            EXPECT_EQ(Holder->Ask('R', 0), 'Y');
        }
    };
    TScriptResult Run;
    const TRaised R = RaisedBy([&] { Run = RunScript(*Query, "update t set x = x + 1"); });
    Sleeps.OnSleep = nullptr;
    ASSERT_EQ(R.Kind, "none") << R.Text;
    EXPECT_EQ(Sleeps.Of(AttemptDelay), 1);
    EXPECT_EQ(Run.RowsAffected, 3) << "the rows of the attempt that went through";
    EXPECT_EQ(There(), "1 | 11; 2 | 21; 3 | 31");
    EXPECT_TRUE(Holder->CanLock(0, ltWrite));
}

}  // namespace
