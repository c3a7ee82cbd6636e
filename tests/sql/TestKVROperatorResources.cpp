// What an operator tree holds while it lives, and that it all goes with the tree: the result tables it made
// in "TEMP" (and their spill files), the temporary indexes it had its base tables build, and the table locks
// it took. Trees are freed after a normal run, after a spill write that failed while a result table was
// filled, and after an expression that raised on one row. A result larger than the rows the "TEMP" engine
// keeps in memory (a tenth of the free memory, shrunk here) is read back whole from its spill file.
//
// The lock tests share a multi-user database file with a forked process that takes table locks and
// exclusive opens on request; LockBaseTables takes read locks of two tries 20 ms apart, so a refusal is
// decided within a few tens of milliseconds.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "engine/storage/disk/KVRTableLocks.h"
#include "platform/Collation.h"
#include "platform/SystemPolicy.h"
#include "platform/TempFiles.h"
#include "tests/sql/LeftoverProbes.h"
#include "tests/sql/LockPeerSupport.h"
#include "tests/sql/OperatorTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/MemTempTestSupport.h"

namespace {

using sqltest::RaisedBy;
using sqltest::TRaised;
using sqltest::TScratchDir;
using sqltest::TTestQuery;
using lockpeer::SharedDatabase;

// ---- fixture rows --------------------------------------------------------------------------------------

constexpr int RowCount = 300;

// Row Id of a fixture table: A = Id mod 7 (seven distinct values), B = "b" + (1000 + Id * 37 mod RowCount)
// (unique, in another order than Id), M a memo of lowercase letters whose length and content follow Id.
struct TRow {
    std::int64_t Id = 0;
    std::int64_t A = 0;
    std::string B;
    std::string M;
};

std::string MemoOf(int Id, int Length) {
    std::string S;
    std::uint32_t X = 2654435761u * std::uint32_t(Id);
    for (int K = 0; K < Length; ++K) {
        X = X * 1103515245u + 12345u;
        S += char('a' + (X >> 16) % 26);
    }
    return S;
}

std::vector<TRow> FixtureRows(int MemoLength) {
    std::vector<TRow> Rows;
    for (int Id = 1; Id <= RowCount; ++Id)
        Rows.push_back(
            {Id, Id % 7, "b" + std::to_string(1000 + (Id * 37) % RowCount), MemoOf(Id, MemoLength + Id % 17)});
    return Rows;
}

sqltest::TSQLTable FixtureTable(const std::string& Name, const std::vector<TRow>& Rows) {
    sqltest::TSQLTable T;
    T.Name = Name;
    T.Columns = {{"id", "INTEGER", 0, true}, {"a", "INTEGER", 0, false}, {"b", "VARCHAR", 12, false},
                 {"m", "MEMO", 0, false}};
    for (const TRow& R : Rows) {
        std::vector<sqltest::TSQLValue> V(4);
        V[0].Kind = V[1].Kind = sqltest::TSQLValue::Integer;
        V[0].I = R.Id;
        V[1].I = R.A;
        V[2].Kind = V[3].Kind = sqltest::TSQLValue::Text;
        V[2].S = R.B;
        V[3].S = R.M;
        T.Rows.push_back(std::move(V));
    }
    return T;
}

// ---- what a tree may leave behind ------------------------------------------------------------------------

// The engine temporary files this process holds open in the temporary folder in use.
std::set<std::string> OpenTempFiles() { return leftovers::OpenTempFiles(platform::GetTempPath()); }

using leftovers::Joined;
using leftovers::OpenFilesIn;
using leftovers::TempTables;
using leftovers::TPrivateTempFolder;

// The index names of a table, read through a table component of its own.
std::vector<std::string> IndexNames(TKVRDatabase& Database, const std::string& Table) {
    host::TComponentPtr<TKVRTable> T = sqltest::TableComponent(Database, Table);
    T->IndexDefs().Update();
    std::vector<std::string> Names;
    for (std::int32_t I = 0; I < T->IndexDefs().Count(); ++I) Names.push_back(T->IndexDefs()[I].Name);
    std::sort(Names.begin(), Names.end());
    return Names;
}

// The table locks the database component's session holds on its file, as the file's lock manager lists
// them: "type <t> on table <key> x<count>".
std::vector<std::string> HeldLocks(TKVRDatabase& Database) {
    std::vector<std::string> Found;
    TKVRLocalSession* S = Database.Handle();
    auto* Disk = S ? dynamic_cast<TKVRDiskDatabaseData*>(S->DatabaseData()) : nullptr;
    if (!Disk || !Disk->LockManager()) {
        ADD_FAILURE() << "no lock manager for " << Database.DatabaseName();
        return Found;
    }
    for (const TKVRTableLockList::TEntry& E : Disk->LockManager()->List(S->SessionID).Entries())
        Found.push_back("type " + std::to_string(int(E.LockType)) + " on table " + std::to_string(E.TableKey) + " x" +
                        std::to_string(E.Count));
    return Found;
}

// What a tree can leave in the process: temporary tables and files, indexes of the base table, and table
// locks.
struct TLeftovers {
    std::set<std::string> Tables;
    std::set<std::string> Files;
    std::vector<std::string> Indexes;
    std::vector<std::string> Locks;
};

TLeftovers Look(TKVRDatabase& Database, const std::string& Table) {
    return {TempTables(), OpenTempFiles(), IndexNames(Database, Table), HeldLocks(Database)};
}

void ExpectNothingLeft(const TLeftovers& Before, const TLeftovers& After) {
    EXPECT_EQ(Joined(After.Tables), Joined(Before.Tables)) << "temporary tables in TEMP";
    EXPECT_EQ(Joined(After.Files), Joined(Before.Files)) << "open engine temporary files";
    EXPECT_EQ(Joined(After.Indexes), Joined(Before.Indexes)) << "indexes of the base table";
    EXPECT_EQ(Joined(After.Locks), Joined(Before.Locks)) << "table locks of the session";
}

// The rows in RAM of a "TEMP" table are a tenth of the free memory: 1024 bytes here, a few dozen result
// rows; its index pages all go to a spill file.
constexpr std::int64_t ShrunkFreeMemory = 10240;

using memtemptest::TFreeMemoryScope;

// A tree built from one SELECT text; the parsed text lives as long as the tree.
struct TTree {
    std::unique_ptr<optest::TParsed> Parsed;
    std::unique_ptr<TKVRAO> Root;
};

using TBuild = std::function<TTree(IKVRQuery&)>;

// A projection of Text's select list over t1 (DISTINCT when asked).
TTree Projection(IKVRQuery& Q, const std::string& Text, bool Distinct = false) {
    TTree T;
    T.Parsed = std::make_unique<optest::TParsed>(Q, Text);
    auto Proj = std::make_unique<TKVRAOTableExpr>(optest::BaseTable(Q, "t1"));
    Proj->BindSelectList(T.Parsed->SelectList(), Distinct);
    T.Root = std::move(Proj);
    return T;
}

// The canonical row texts of the fixture rows From (a row each, in that order) through Row.
std::vector<std::string> Expected(const std::vector<TRow>& From, const std::function<std::string(const TRow&)>& Row) {
    std::vector<std::string> Out;
    for (const TRow& R : From) Out.push_back(Row(R));
    return Out;
}

class KVROperatorResources : public ::testing::Test {
protected:
    void SetUp() override {
        Database = SharedDatabase("OPSRES", Dir.File("res.kvr"));
        sqltest::LoadTable(Database->DatabaseName(), Database->SessionName(), FixtureTable("t1", Rows), Database.get());
        Query = std::make_unique<TTestQuery>(*Database);
    }
    void TearDown() override {
        Query.reset();
        Database.reset();
    }

    TScratchDir Dir;
    TPrivateTempFolder TempFolder;
    const std::vector<TRow> Rows = FixtureRows(60);
    host::TComponentPtr<TKVRDatabase> Database;
    std::unique_ptr<TTestQuery> Query;
};

// Each tree is opened (its rows checked) and freed; what it made for its own use goes with it: result
// tables, spill files, the temporary indexes on the base table (seen while a live base holds them), and
// the table locks of the open base table.
TEST_F(KVROperatorResources, AFreedTreeLeavesNothingBehind) {
    struct TCase {
        const char* Name;
        TBuild Build;
        std::vector<std::string> Rows;
        bool Materialized;  // the root has a result table of its own in TEMP
    };
    std::vector<TRow> ByBDesc = Rows;
    std::sort(ByBDesc.begin(), ByBDesc.end(), [](const TRow& X, const TRow& Y) { return X.B > Y.B; });
    const TCase Cases[] = {
        {"TOP 3 over a DISTINCT projection ordered by a computed column",
         [](IKVRQuery& Q) {
             TTree T = Projection(Q, "select a, a * 10 as x from t1", true);
             T.Root->SetOrderBy("x", "x", "");
             auto Top = std::make_unique<TKVRAOSQLTopRowCount>(std::move(T.Root));
             Top->SetTopRowCount(1, 3);
             T.Root = std::move(Top);
             return T;
         },
         {"6 | 60", "5 | 50", "4 | 40"}, true},
        {"a projection with a TOP window sorted through an index it has the base table make",
         [](IKVRQuery& Q) {
             TTree T = Projection(Q, "select id, b from t1");
             T.Root->SetTopRowCount(2, 3);
             T.Root->SetOrderBy("b", "b", "");
             return T;
         },
         Expected({ByBDesc.begin() + 1, ByBDesc.begin() + 4},
                  [](const TRow& R) { return std::to_string(R.Id) + " | '" + R.B + "'"; }),
         true},
        {"TOP 4 over a live DISTINCT base table sorted descending",
         [](IKVRQuery& Q) {
             TTree T;
             T.Parsed = std::make_unique<optest::TParsed>(Q, "select a from t1");
             auto B = optest::BaseTable(Q, "t1");
             B->BindSelectList(T.Parsed->SelectList(), true);
             B->SetOrderBy("a", "a", "");
             auto Top = std::make_unique<TKVRAOSQLTopRowCount>(std::move(B));
             Top->SetTopRowCount(1, 4);
             T.Root = std::move(Top);
             return T;
         },
         {"6", "5", "4", "3"}, true},
        {"a live DISTINCT base table, never materialised",
         [](IKVRQuery& Q) {
             TTree T;
             T.Parsed = std::make_unique<optest::TParsed>(Q, "select a from t1");
             auto B = optest::BaseTable(Q, "t1");
             B->BindSelectList(T.Parsed->SelectList(), true);
             B->SetOrderBy("a", "", "");
             T.Root = std::move(B);
             return T;
         },
         {"0", "1", "2", "3", "4", "5", "6"}, false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TLeftovers Before = Look(*Database, "t1");
        {
            TFreeMemoryScope Free(ShrunkFreeMemory);
            TTree T = C.Build(*Query);
            T.Root->Open(true, nullptr, nullptr);
            EXPECT_EQ(optest::ResultRows(*T.Root), C.Rows);
            const TLeftovers During = Look(*Database, "t1");
            // The inputs' result tables went when the root was filled: only the root's is left.
            EXPECT_EQ(During.Tables.size(), Before.Tables.size() + (C.Materialized ? 1 : 0));
            if (!C.Materialized) {
                EXPECT_GT(During.Indexes.size(), Before.Indexes.size()) << "the live table's distinct index is seen";
                EXPECT_GT(During.Locks.size(), Before.Locks.size()) << "the open table's lock is seen";
            }
        }
        ExpectNothingLeft(Before, Look(*Database, "t1"));
    }
}

// Open raises when a spill write of the result table fails (from the middle write of the filling on, every
// write fails); the result table is still there until the tree is freed, and then nothing is left.
TEST_F(KVROperatorResources, ATreeWhoseSpillWriteFailedLeavesNothingOnceFreed) {
    struct TCase {
        const char* Name;
        TBuild Build;
    };
    const TCase Cases[] = {
        {"a projection with a memo column",
         [](IKVRQuery& Q) { return Projection(Q, "select id, b, m, a + 1 as x from t1"); }},
        {"TOP over a sorted projection with a memo column",
         [](IKVRQuery& Q) {
             TTree T = Projection(Q, "select id, m, b from t1");
             T.Root->SetOrderBy("b", "", "");
             T.Root = std::make_unique<TKVRAOSQLTopRowCount>(std::move(T.Root));
             T.Root->SetTopRowCount(1, 250);
             return T;
         }},
        {"a DISTINCT projection", [](IKVRQuery& Q) { return Projection(Q, "select b, a from t1", true); }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TLeftovers Before = Look(*Database, "t1");
        TFreeMemoryScope Free(ShrunkFreeMemory);
        ASSERT_NO_FATAL_FAILURE(
            leftovers::ExpectSpillWriteFailureRaises([&] { return C.Build(*Query); }, Before.Tables.size()));
        ExpectNothingLeft(Before, Look(*Database, "t1"));
    }
}

// A computed column that raises on row 150 ends the filling with that error, a spill file open by then;
// the tree frees cleanly and nothing is left.
TEST_F(KVROperatorResources, AnExpressionErrorWhileFillingLeavesNothingOnceFreed) {
    struct TCase {
        const char* Text;
        bool Distinct;
        std::int32_t Code;
    };
    const TCase Cases[] = {
        {"select id, m, 100 / (id - 150) as x from t1", false, errDivisionError},
        {"select id, m, cast(case when id = 150 then b else '7' end as integer) as x from t1", false, errCastFailed},
        {"select b, 100 / (id - 150) as x from t1", true, errDivisionError},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Text);
        const TLeftovers Before = Look(*Database, "t1");
        {
            TFreeMemoryScope Free(ShrunkFreeMemory);
            TTree T = Projection(*Query, C.Text, C.Distinct);
            const TRaised R = RaisedBy([&] { T.Root->Open(true, nullptr, nullptr); });
            EXPECT_EQ(R.Code, C.Code) << R.Text;
            EXPECT_GT(OpenTempFiles().size(), Before.Files.size()) << "149 rows spilled before the error";
        }
        ExpectNothingLeft(Before, Look(*Database, "t1"));
    }
}

// Rows past the RAM limit go to a spill file, and memos past the side stream's 1 MiB (300 memos of about
// 3.6 KB) to another: every row reads back whole (every memo character) and in order.
TEST_F(KVROperatorResources, AResultAboveTheSpillLimitReadsBackWholeAndInOrder) {
    const std::vector<TRow> Big = FixtureRows(3600);
    sqltest::LoadTable(Database->DatabaseName(), Database->SessionName(), FixtureTable("big", Big), Database.get());
    struct TCase {
        const char* Name;
        const char* OrderBy;  // "" for none
        bool Descending;
    };
    const TCase Cases[] = {{"in the base table's order", "", false}, {"sorted by b descending", "b", true}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::vector<TRow> Order = Big;
        if (C.OrderBy[0]) std::sort(Order.begin(), Order.end(), [](const TRow& X, const TRow& Y) { return X.B > Y.B; });
        const std::vector<std::string> Want = Expected(Order, [](const TRow& R) {
            return std::to_string(R.Id) + " | '" + R.M + "' | '" + R.B + "' | " + std::to_string(R.A * 3);
        });
        const std::set<std::string> FilesBefore = OpenTempFiles();
        {
            TFreeMemoryScope Free(ShrunkFreeMemory);
            optest::TParsed P(*Query, "select id, m, b, a * 3 as x from big");
            auto Proj = std::make_unique<TKVRAOTableExpr>(optest::BaseTable(*Query, "big"));
            Proj->BindSelectList(P.SelectList(), false);
            if (C.OrderBy[0]) Proj->SetOrderBy(C.OrderBy, C.Descending ? C.OrderBy : "", "");
            Proj->Open(true, nullptr, nullptr);
            EXPECT_GE(OpenTempFiles().size(), FilesBefore.size() + 2)
                << "a spill file for the rows and one for the memos";
            EXPECT_EQ(Proj->RecordCount(), RowCount);
            const std::vector<std::string> Got = optest::ResultRows(*Proj);
            ASSERT_EQ(Got.size(), Want.size());
            for (std::size_t I = 0; I < Want.size(); ++I) ASSERT_EQ(Got[I], Want[I]) << "row " << I;
        }
        EXPECT_EQ(Joined(OpenTempFiles()), Joined(FilesBefore));
    }
}

// ---- base-table locks against another process --------------------------------------------------------

// The child's tables, by number: T1 "t1", T2 "t2"; opened when a step first needs them.
constexpr std::int32_t T1 = 0;
constexpr std::int32_t T2 = 1;

using lockpeer::ShortWaits;
using lockpeer::TLockPeer;

// Tables t1 and t2 in a new shared file; the child is forked while this process has nothing open on the
// file, then this process opens its own database component and a tree whose two inputs are base-table
// operators over t1 and t2 (a plain operator with two inputs: the walks go over any tree).
class KVROperatorLocks : public ::testing::Test {
protected:
    void SetUp() override {
        File = Dir.File("locks.kvr");
        {
            host::TComponentPtr<TKVRDatabase> Maker = SharedDatabase("OPSLOCK", File);
            const std::vector<TRow> Rows = FixtureRows(10);
            for (const char* Name : {"t1", "t2"})
                sqltest::LoadTable(Maker->DatabaseName(), Maker->SessionName(), FixtureTable(Name, Rows), Maker.get());
        }
        ASSERT_EQ(OpenFilesIn(Dir.Path()), 0) << "the file is closed before the fork";
        Peer = std::make_unique<TLockPeer>("OPSLOCK", File, std::vector<std::string>{"t1", "t2"}, false);
        ASSERT_TRUE(Peer->Ready());
        Database = SharedDatabase("OPSLOCK", File);
        Query = std::make_unique<TTestQuery>(*Database);
        auto Root = std::make_unique<TKVRAO>();
        auto B1 = optest::BaseTable(*Query, "t1");
        auto B2 = optest::BaseTable(*Query, "t2");
        First = B1.get();
        Second = B2.get();
        Root->Init(std::move(B1), std::move(B2), std::string(), std::string());
        Tree = std::move(Root);
    }
    void TearDown() override {
        Tree.reset();
        Query.reset();
        Database.reset();
        if (Peer) {
            EXPECT_TRUE(Peer->Quit()) << "the child frees its components and ends by itself";
        }
    }

    platform::TScopedSystemPolicy Policy{ShortWaits()};
    TScratchDir Dir;
    std::string File;
    std::unique_ptr<TLockPeer> Peer;
    host::TComponentPtr<TKVRDatabase> Database;
    std::unique_ptr<TTestQuery> Query;
    std::unique_ptr<TKVRAO> Tree;
    TKVRAO* First = nullptr;
    TKVRAO* Second = nullptr;
};

// The child write-locks t2. LockBaseTables read-locks t1, is refused t2 within its two short tries, and gives
// t1 back: the child can write-lock t1 at once. Once t2 is free the walk locks both (the child is refused
// either), and UnlockBaseTables releases both.
TEST_F(KVROperatorLocks, AFailedLockWalkReleasesWhatItTookAndUnlockReleasesAll) {
    ASSERT_EQ(Peer->Ask('L', T2, ltWrite), 'Y');
    const auto Started = std::chrono::steady_clock::now();
    EXPECT_FALSE(LockBaseTables(Tree.get()));
    EXPECT_LT(std::chrono::steady_clock::now() - Started, std::chrono::milliseconds(500));
    EXPECT_FALSE(First->BaseTableLocked);
    EXPECT_FALSE(Second->BaseTableLocked);
    EXPECT_TRUE(Peer->CanLock(T1, ltWrite)) << "t1 was left read-locked by the failed walk";
    ASSERT_EQ(Peer->Ask('U', T2, ltWrite), 'Y');

    ASSERT_TRUE(LockBaseTables(Tree.get()));
    EXPECT_TRUE(First->BaseTableLocked);
    EXPECT_TRUE(Second->BaseTableLocked);
    EXPECT_FALSE(Peer->CanLock(T1, ltWrite));
    EXPECT_FALSE(Peer->CanLock(T2, ltWrite));
    EXPECT_TRUE(Peer->CanLock(T2, ltEdit)) << "a read lock admits an edit lock";

    EXPECT_TRUE(UnlockBaseTables(Tree.get()));
    EXPECT_FALSE(First->BaseTableLocked);
    EXPECT_FALSE(Second->BaseTableLocked);
    EXPECT_TRUE(Peer->CanLock(T1, ltWrite));
    EXPECT_TRUE(Peer->CanLock(T2, ltWrite));
    EXPECT_TRUE(UnlockBaseTables(Tree.get())) << "nothing recorded: nothing to release";
}

// A tree freed with its base tables locked releases the locks and closes the tables: the child can then
// take each table exclusively.
TEST_F(KVROperatorLocks, FreeingALockedTreeReleasesItsLocks) {
    ASSERT_TRUE(LockBaseTables(Tree.get()));
    EXPECT_FALSE(Peer->CanLock(T1, ltWrite));
    EXPECT_FALSE(Peer->CanLock(T1, ltExclusive)) << "open here";
    Tree.reset();
    EXPECT_TRUE(Peer->CanLock(T1, ltWrite));
    EXPECT_TRUE(Peer->CanLock(T2, ltWrite));
    EXPECT_TRUE(Peer->CanLock(T1, ltExclusive));
    EXPECT_TRUE(Peer->CanLock(T2, ltExclusive));
}

// OpenBaseTables opens the closed base tables, left before right; a table that cannot be opened (held
// exclusively by the child, or gone) makes it answer false and stays closed.
TEST_F(KVROperatorLocks, OpenBaseTablesLeavesATableThatCannotBeOpenedClosed) {
    First->ResultTable->Close();
    Second->ResultTable->Close();
    ASSERT_EQ(Peer->Ask('X', T2), 'Y');
    EXPECT_FALSE(OpenBaseTables(Tree.get()));
    EXPECT_TRUE(First->ResultTable->Active());
    EXPECT_FALSE(Second->ResultTable->Active());
    ASSERT_EQ(Peer->Ask('C', T2), 'Y');
    EXPECT_TRUE(OpenBaseTables(Tree.get()));
    EXPECT_TRUE(Second->ResultTable->Active());
    EXPECT_TRUE(LockBaseTables(Tree.get())) << "opened again, the tables can be locked";
    EXPECT_TRUE(UnlockBaseTables(Tree.get()));

    // A table that is gone.
    First->ResultTable->Close();
    First->ResultTable->SetTableName("gone");
    EXPECT_FALSE(OpenBaseTables(Tree.get()));
    EXPECT_FALSE(First->ResultTable->Active());
    // Only open tables are locked.
    EXPECT_TRUE(LockBaseTables(Tree.get()));
    EXPECT_FALSE(First->BaseTableLocked);
    EXPECT_TRUE(UnlockBaseTables(Tree.get()));
}

}  // namespace
