// The table component on a shared disk file against a forked process: AddIndex refused while the other
// process has the table open, a key range applied while the other process holds the table's write lock
// (the one table lock an open peer can hold that refuses a read lock), and a master-detail pair that sees
// the other process's new detail rows. The child has a database component and a table component of its
// own, made after the fork, and does one step at a time when the test asks. Steps alternate in a fixed
// order, so every refusal is decided by the locks held at that moment; the lock budgets are a few tries of
// a few milliseconds, and their sleeps are counted through the system policy.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/KVRTable.h"
#include "host/HostDataSource.h"
#include "tests/components/DataSetProcessSupport.h"
#include "tests/storage/ProcessTestSupport.h"

namespace {

using namespace datasetproctest;
using namespace localtest;
using TIds = std::vector<std::int64_t>;

constexpr const char* DatabaseName = "SHAREDTBL";
constexpr const char* Detail = "T";  // ID (index PK), MASTER (index BYMASTER), NAME
constexpr const char* Master = "M";  // ID (index PK), NAME
constexpr int AnswerTimeoutSeconds = 10;  // a child that says nothing this long is stuck

// The budgets under test, with delays whose sleeps (Delay/2 .. Delay - 1 ms) no other budget of the test
// produces: every other wait sleeps 1 .. 7 ms.
constexpr platform::TRetryBudget AddIndexBudget{4, 16};   // sleeps of 8 .. 15 ms
constexpr platform::TRetryBudget RangeReadBudget{3, 32};  // sleeps of 16 .. 31 ms

bool SleepOf(const platform::TRetryBudget& B, std::int32_t Ms) { return Ms >= B.DelayMs / 2 && Ms < B.DelayMs; }

// The fixture's policy: the record-editing budgets of the dataset tests, reads that wait up to about a
// second, the two component budgets above, and every sleep passed to Slept before it is slept for real.
struct TCountingPolicy {
    std::vector<std::int32_t> Sleeps;
    std::function<void(std::int32_t)> Slept;  // runs in this process only (the child's copy is never set)
    platform::TScopedSystemPolicy Scope{Make(this)};

    static platform::TSystemPolicy Make(TCountingPolicy* Self) {
        platform::TSystemPolicy P = FastLocks();
        P.TableReadLock = {250, 8};
        P.TableLocksFileLock = {2000, 1};
        P.AddIndexLock = AddIndexBudget;
        P.RangeReadLock = RangeReadBudget;
        P.Sleep = [Self](std::int32_t Ms) {
            Self->Sleeps.push_back(Ms);
            if (Self->Slept) Self->Slept(Ms);
            if (Ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
        };
        return P;
    }
    // The sleeps budget B has made since the last Reset.
    std::int32_t SleepsOf(const platform::TRetryBudget& B) const {
        return std::int32_t(std::count_if(Sleeps.begin(), Sleeps.end(), [&](std::int32_t Ms) { return SleepOf(B, Ms); }));
    }
    void Reset() { Sleeps.clear(); }
};

// Seed rows of T: ID 1 .. 9, MASTER 1 .. 3 (three rows each), NAME "n" + (10 - ID), so that an index on NAME
// reads the IDs backwards.
std::string SeedName(std::int64_t Id) { return "n" + std::to_string(10 - Id); }

std::string Joined(const TIds& Ids) {
    std::string S;
    for (std::int64_t Id : Ids) S += (S.empty() ? "" : ",") + std::to_string(Id);
    return S;
}

// The IDs of a table from its first record, the table left on its first record.
TIds Walk(TKVRTable& T) {
    TIds Out;
    for (T.First(); !T.Eof(); T.Next()) Out.push_back(T.FieldByName("ID").GetAsLargeInt());
    T.First();
    return Out;
}

// The IDs of a table from the record it shows to its end (no First): what a detail shows as it stands.
TIds Shown(TKVRTable& T) {
    TIds Out;
    for (; !T.Eof(); T.Next()) Out.push_back(T.FieldByName("ID").GetAsLargeInt());
    return Out;
}

TIds Sorted(TIds Ids) {
    std::sort(Ids.begin(), Ids.end());
    return Ids;
}

// A multi-user database component on File and table components on its tables, made on demand (closed).
struct TWorld {
    explicit TWorld(const std::string& File) {
        Database = databasetest::NewDatabase("Db", DatabaseName, File);
        Database->SetMultiUser(true);
    }
    ~TWorld() {
        Tables.clear();
        Database.reset();
    }
    TKVRTable& Table(const std::string& Name) {
        host::TComponentPtr<TKVRTable> T = host::CreateOwnerless<TKVRTable>(nullptr);
        T->SetDatabaseName(DatabaseName);
        T->SetTableName(Name);
        Tables.push_back(std::move(T));
        return *Tables.back();
    }

    host::TComponentPtr<TKVRDatabase> Database;
    std::vector<host::TComponentPtr<TKVRTable>> Tables;
};

// ---- the child's steps, as plain bytes ------------------------------------------------------------------

enum TOp : char {
    opOpen = 'O',
    opClose = 'C',
    opLock = 'L',     // the table lock of type A through the cursor, one attempt
    opUnlock = 'U',   // gives that lock back
    opInsert = 'I',   // appends ID A, MASTER B, NAME Text
    opIndexes = 'X',  // the index names, ";" between them
    opWalk = 'W',     // the IDs in the order of index Text, "," between them
    opQuit = 'Q',
};

struct TStep {
    TOp Op = opOpen;
    std::int32_t A = 0;
    std::int32_t B = 0;
    char Text[32] = {};
};

struct TAnswer {
    std::int32_t Kind = -1;  // 0 done, 1 refused (a lock not granted), 2 raised; -1 when no answer came
    char Text[240] = {};     // what was asked for, or the error's message
};

TAnswer Perform(TKVRTable& T, const TStep& S) {
    TAnswer A;
    std::string Text;
    const TOutcome O = OutcomeOf([&] {
        switch (S.Op) {
        case opOpen: T.Open(); break;
        case opClose: T.Close(); break;
        case opLock:
            if (!T.Cursor()->LockTable(TKVRTableLockType(S.A), 1, 0, true)) Text = "refused";
            break;
        case opUnlock:
            if (!T.Cursor()->UnlockTable(TKVRTableLockType(S.A), false)) Text = "refused";
            break;
        case opInsert:
            T.Append();
            T.FieldByName("ID").SetAsLargeInt(S.A);
            T.FieldByName("MASTER").SetAsLargeInt(S.B);
            T.FieldByName("NAME").SetAsString(S.Text);
            T.Post();
            break;
        case opIndexes:
            T.IndexDefs().SetUpdated(false);
            T.IndexDefs().Update();
            for (std::int32_t I = 0; I < T.IndexDefs().Count(); ++I)
                Text += (I ? ";" : "") + T.IndexDefs()[I].Name;
            break;
        case opWalk:
            T.SetIndexName(S.Text);
            Text = Joined(Walk(T));
            break;
        case opQuit: break;
        }
    });
    A.Kind = O.Kind != "none" ? 2 : Text == "refused" ? 1 : 0;
    std::strncpy(A.Text, (O.Kind != "none" ? Describe(O) : Text).c_str(), sizeof A.Text - 1);
    return A;
}

// The forked process with its world on the file. Killed and reaped when the object goes.
class TPeer {
public:
    explicit TPeer(const std::string& File) {
        TAnswer Ready;
        FReady = FPeer.Start(AnswerTimeoutSeconds, [&](int Socket) { Serve(File, Socket); }) &&
                 FPeer.Receive(Ready) && Ready.Kind == 0;
    }
    bool Ready() const { return FReady; }

    TAnswer Ask(TOp Op, std::int32_t A = 0, std::int32_t B = 0, const std::string& Text = std::string()) {
        TStep S;
        S.Op = Op;
        S.A = A;
        S.B = B;
        std::strncpy(S.Text, Text.c_str(), sizeof S.Text - 1);
        TAnswer Answer;
        return FPeer.Ask(S, Answer) ? Answer : TAnswer();
    }
    // A step that must succeed; its text.
    std::string Must(TOp Op, std::int32_t A = 0, std::int32_t B = 0, const std::string& Text = std::string()) {
        const TAnswer R = Ask(Op, A, B, Text);
        EXPECT_EQ(R.Kind, 0) << "peer step " << char(Op) << ": " << R.Text;
        return R.Text;
    }
    // Frees its components and ends by itself.
    bool Quit() {
        const TAnswer R = Ask(opQuit);
        const int Status = FPeer.Reap(R.Kind != 0);
        return R.Kind == 0 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
    }

private:
    [[noreturn]] static void Serve(const std::string& File, int Socket) {
        std::unique_ptr<TWorld> W;
        TKVRTable* T = nullptr;
        TAnswer Ready;
        const TOutcome Made = OutcomeOf([&] {
            W = std::make_unique<TWorld>(File);
            T = &W->Table(Detail);
        });
        Ready.Kind = Made.Kind == "none" ? 0 : 2;
        if (!Send(Socket, &Ready, sizeof Ready) || !T) ::_exit(1);
        TStep S;
        while (Receive(Socket, &S, sizeof S)) {
            TAnswer A = Perform(*T, S);
            if (S.Op == opQuit) {
                const TOutcome Freed = OutcomeOf([&] { W.reset(); });
                A.Kind = Freed.Kind == "none" ? 0 : 2;
                Send(Socket, &A, sizeof A);
                ::_exit(A.Kind == 0 ? 0 : 3);
            }
            if (!Send(Socket, &A, sizeof A)) ::_exit(2);
        }
        ::_exit(0);
    }

    TForkedPeer FPeer;
    bool FReady = false;
};

// M with IDs 1 .. 3 and T with the seed rows in a new file. Start forks the child while this process has
// no object on the file, then makes this process's world.
class KVRTableProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        CreateDatabaseFile(File);
        auto S = Connect("DB", File);
        TTableDefs D;
        AddField(D.Fields, "ID", dtInteger);
        AddField(D.Fields, "MASTER", dtInteger);
        AddField(D.Fields, "NAME", dtString, 20);
        AddIndex(D.Indexes, "PK", {"ID"}, true, true);
        AddIndex(D.Indexes, "BYMASTER", {"MASTER"});
        CreateTable(*S, Detail, D);
        TTestCursor C(*S, Detail);
        C.Open();
        for (std::int64_t Id = 1; Id <= 9; ++Id)
            ASSERT_EQ(C.InsertRow([&](TTestCursor& X) {
                X.SetInt("ID", Id);
                X.SetInt("MASTER", (Id - 1) / 3 + 1);
                X.SetText("NAME", SeedName(Id));
            }), 0) << C.LastErrorText;
        C.Close();
        MakeKeyedRows(*S, Master, {1, 2, 3});
    }

    void Start() {
        Peer = std::make_unique<TPeer>(File);
        ASSERT_TRUE(Peer->Ready());
        Local = std::make_unique<TWorld>(File);
    }

    void TearDown() override {
        Local.reset();
        if (Peer) {
            EXPECT_TRUE(Peer->Quit()) << "the child frees its components and ends by itself";
        }
        Peer.reset();
    }

    struct TWaited {
        TOutcome Raised;
        std::int32_t Sleeps = 0;  // of the range read lock's budget
    };
    // No table lock of the child.
    static constexpr int NoLock = -1;
    // Fn while the child holds table lock Lock on T (none for NoLock). A lock that Refuses this process's
    // read lock is held until the range read lock's budget is spent: the child gives it up from that
    // budget's last sleep. Any other is given up after Fn.
    TWaited AgainstPeerLock(TKVRTable& T, int Lock, bool Refuses, const std::function<void()>& Fn) {
        TWaited W;
        bool Held = Lock != NoLock;
        std::string Unlocked;
        std::int32_t RangeSleeps = 0;
        if (Held) {
            EXPECT_EQ(Peer->Must(opLock, Lock), "");
            const bool Granted = T.Cursor()->LockTable(ltRead, 1, 0, true);
            EXPECT_EQ(Granted, !Refuses) << "a read lock against the child's lock " << Lock;
            if (Granted) T.Cursor()->UnlockTable(ltRead, false);
        }
        const auto Release = [&] {
            const TAnswer A = Peer->Ask(opUnlock, Lock);
            Unlocked = A.Text;
            Held = A.Kind != 0;
        };
        if (Refuses)
            Policy.Slept = [&](std::int32_t Ms) {
                if (SleepOf(RangeReadBudget, Ms) && ++RangeSleeps == RangeReadBudget.Tries) Release();
            };
        Policy.Reset();
        const auto Started = std::chrono::steady_clock::now();
        W.Raised = OutcomeOf(Fn);
        const auto Spent = std::chrono::steady_clock::now() - Started;
        Policy.Slept = nullptr;
        W.Sleeps = Policy.SleepsOf(RangeReadBudget);
        if (Held && !Refuses) Release();
        EXPECT_FALSE(Held) << "the child gave its lock up: " << Unlocked;
        EXPECT_LT(Spent, std::chrono::milliseconds(1500)) << "a wait of the shrunk budget";
        return W;
    }

    TCountingPolicy Policy;
    databasetest::TDefaultQuietAtEnd Quiet;
    TempDir Dir;
    const std::string File = Dir.File("shared.kvr");
    std::unique_ptr<TPeer> Peer;
    std::unique_ptr<TWorld> Local;
};

// While the child has T open, AddIndex spends its whole budget on the exclusive lock and raises 20228 with
// nothing added, whether this process's table is closed (a cursor is opened for the operation) or open.
// Once the child has closed T, the same call builds the index, and the child sees it when it opens T again.
TEST_F(KVRTableProcesses, AddIndexWaitsForTheOtherProcessToCloseTheTable) {
    Start();
    struct TCase {
        const char* Name;
        bool LocalOpen;
        const char* Index;
        const char* Fields;
        const char* Order;    // the IDs in the new index's order
        const char* Indexes;  // the table's indexes before
    };
    const TCase Cases[] = {
        {"table closed here", false, "BYNAME", "NAME", "9,8,7,6,5,4,3,2,1", "PK;BYMASTER"},
        {"table open here", true, "BYMASTERNAME", "MASTER;NAME", "3,2,1,6,5,4,9,8,7", "PK;BYMASTER;BYNAME"},
    };
    const std::string Refused =
        "Cannot access table 'T' in exclusive mode. Table is open by another user - Native error: 20228";
    TKVRTable& T = Local->Table(Detail);
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        Peer->Must(opOpen);
        if (K.LocalOpen) T.Open();
        Policy.Reset();
        const TOutcome O = OutcomeOf([&] { T.AddIndex(K.Index, K.Fields, 0); });
        EXPECT_EQ(O.Kind, "native") << Describe(O);
        EXPECT_EQ(O.Code, 20228);
        EXPECT_EQ(O.Message, Refused);
        EXPECT_EQ(Policy.SleepsOf(AddIndexBudget), AddIndexBudget.Tries) << "every try of the budget was refused";
        EXPECT_EQ(T.Active(), K.LocalOpen);
        if (K.LocalOpen) {
            EXPECT_EQ(T.State(), host::dsBrowse);
            EXPECT_EQ(Walk(T), (TIds{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        }
        T.IndexDefs().SetUpdated(false);
        T.IndexDefs().Update();
        EXPECT_LT(T.IndexDefs().IndexOf(K.Index), 0);
        // The child's handle keeps the definitions it loaded until it closes the table: opened again, it
        // reads them from the file.
        Peer->Must(opClose);
        Peer->Must(opOpen);
        EXPECT_EQ(Peer->Must(opIndexes), K.Indexes) << "nothing added";
        Peer->Must(opClose);
        Policy.Reset();
        const TOutcome Added = OutcomeOf([&] { T.AddIndex(K.Index, K.Fields, 0); });
        EXPECT_EQ(Added.Kind, "none") << Describe(Added);
        EXPECT_EQ(Policy.SleepsOf(AddIndexBudget), 0);
        EXPECT_EQ(T.Active(), K.LocalOpen);
        T.IndexDefs().Update();
        EXPECT_GE(T.IndexDefs().IndexOf(K.Index), 0);

        Peer->Must(opOpen);
        EXPECT_EQ(Peer->Must(opIndexes), K.Indexes + std::string(";") + K.Index);
        EXPECT_EQ(Peer->Must(opWalk, 0, 0, K.Index), K.Order);
        Peer->Must(opWalk, 0, 0, "PK");
        Peer->Must(opClose);
        if (K.LocalOpen) T.Close();
    }
}

// A range applied while the child holds T's write lock: the read lock of the repositioning is refused
// through its whole budget, and the range is applied all the same and the table shows its first record
// (the reads of the repositioning are served once the child has given its lock up, which it does from the
// budget's last sleep). Without the child's lock the same range lands on the same record with no wait.
// Removing a range waits alike and keeps the record shown.
TEST_F(KVRTableProcesses, ARangeAppliedAgainstAWriteLockStillShowsItsFirstRecord) {
    Start();
    TKVRTable& T = Local->Table(Detail);
    T.SetIndexName("PK");
    T.Open();
    Peer->Must(opOpen);
    // Of the locks a peer with the table open can hold, only the write lock refuses a read lock: the
    // exclusive lock cannot be had while this process has the table open, and the edit locks (also a
    // transaction's) admit reads.
    struct TCase {
        const char* Name;
        int Lock;
        bool Refuses;  // the lock refuses this process's read lock
        std::int64_t From, To;
    };
    const TCase Cases[] = {
        {"the child holds the write lock", ltWrite, true, 4, 6},
        {"no lock held", NoLock, false, 4, 6},
        {"the child holds a transaction's edit lock", ltTransactionEdit, false, 2, 3},
        {"the child holds an edit lock", ltEdit, false, 5, 5},
        {"the child holds the write lock, another range", ltWrite, true, 7, 8},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        T.CancelKeyRange();
        EXPECT_EQ(Walk(T), (TIds{1, 2, 3, 4, 5, 6, 7, 8, 9}));
        EXPECT_EQ(T.FieldByName("ID").GetAsLargeInt(), 1);
        T.SetKeyRangeStart();
        T.FieldByName("ID").SetAsLargeInt(K.From);
        T.Post();
        T.SetKeyRangeEnd();
        T.FieldByName("ID").SetAsLargeInt(K.To);
        T.Post();

        const TWaited W = AgainstPeerLock(T, K.Lock, K.Refuses, [&] { T.ApplyKeyRange(); });
        EXPECT_EQ(W.Raised.Kind, "none") << Describe(W.Raised);
        EXPECT_EQ(W.Sleeps, K.Refuses ? RangeReadBudget.Tries : 0);
        EXPECT_EQ(T.State(), host::dsBrowse);
        EXPECT_FALSE(T.Eof());
        EXPECT_EQ(T.FieldByName("ID").GetAsLargeInt(), K.From) << "the first record of the range";
        TIds Range;
        for (std::int64_t Id = K.From; Id <= K.To; ++Id) Range.push_back(Id);
        EXPECT_EQ(Walk(T), Range);
    }

    // Removing the range waits alike, and the record shown stays.
    for (const int Lock : {int(ltWrite), NoLock}) {
        SCOPED_TRACE(Lock == ltWrite ? "cancel: the child holds the write lock" : "cancel: no lock held");
        T.SetKeyRangeStart();
        T.FieldByName("ID").SetAsLargeInt(7);
        T.Post();
        T.SetKeyRangeEnd();
        T.FieldByName("ID").SetAsLargeInt(8);
        T.Post();
        T.ApplyKeyRange();
        T.Last();
        ASSERT_EQ(T.FieldByName("ID").GetAsLargeInt(), 8);
        const TWaited W = AgainstPeerLock(T, Lock, Lock == ltWrite, [&] { T.CancelKeyRange(); });
        EXPECT_EQ(W.Raised.Kind, "none") << Describe(W.Raised);
        EXPECT_EQ(W.Sleeps, Lock == ltWrite ? RangeReadBudget.Tries : 0);
        EXPECT_EQ(T.FieldByName("ID").GetAsLargeInt(), 8) << "the record shown stays";
        EXPECT_EQ(T.RecordCount(), 9);
        EXPECT_EQ(Walk(T), (TIds{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    }
}

// A master-detail pair of this process on the shared file while the child appends detail rows: on its
// way back to a master record the detail reads its range again and shows the child's new rows with it.
TEST_F(KVRTableProcesses, ADetailShowsTheOtherProcessRowsWhenTheMasterComesBack) {
    Start();
    TKVRTable& M = Local->Table(Master);
    TKVRTable& D = Local->Table(Detail);
    host::TComponentPtr<host::TDataSource> Source = host::CreateOwnerless<host::TDataSource>(nullptr);
    Source->SetDataSet(&M);
    M.SetIndexName("PK");
    D.SetIndexName("BYMASTER");
    D.SetMasterSource(Source.get());
    D.SetMasterFields("ID");
    M.Open();
    D.Open();
    Peer->Must(opOpen);
    EXPECT_EQ(M.FieldByName("ID").GetAsLargeInt(), 1);
    EXPECT_EQ(Sorted(Shown(D)), (TIds{1, 2, 3}));

    struct TCase {
        const char* Name;
        std::vector<std::pair<std::int32_t, std::int32_t>> Added;  // (ID, MASTER) the child appends
        std::int64_t Away;  // the master record visited meanwhile
        TIds Master1, Away1;  // the detail of master 1 when back, and of Away
    };
    const TCase Cases[] = {
        {"one row of the master shown", {{10, 1}}, 2, {1, 2, 3, 10}, {4, 5, 6}},
        {"rows of both masters", {{11, 1}, {12, 3}, {13, 1}}, 3, {1, 2, 3, 10, 11, 13}, {7, 8, 9, 12}},
        {"a row of another master only", {{14, 2}}, 2, {1, 2, 3, 10, 11, 13}, {4, 5, 6, 14}},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        ASSERT_EQ(M.FieldByName("ID").GetAsLargeInt(), 1);
        for (const auto& [Id, MasterId] : K.Added) Peer->Must(opInsert, Id, MasterId, "peer " + std::to_string(Id));
        while (M.FieldByName("ID").GetAsLargeInt() != K.Away && !M.Eof()) M.Next();
        ASSERT_EQ(M.FieldByName("ID").GetAsLargeInt(), K.Away);
        EXPECT_EQ(D.FieldByName("MASTER").GetAsLargeInt(), K.Away) << "the detail shows the first row of Away";
        EXPECT_EQ(Sorted(Shown(D)), K.Away1);
        M.First();
        EXPECT_EQ(D.FieldByName("MASTER").GetAsLargeInt(), 1) << "the detail shows the first row of master 1";
        EXPECT_EQ(Sorted(Shown(D)), K.Master1);
        EXPECT_EQ(Sorted(Walk(D)), K.Master1);
    }
    D.Close();
    M.Close();
    D.SetMasterSource(nullptr);
}

}  // namespace
