// Record editing through local cursors of two processes on one shared disk table. The test process is A; B
// is a forked child whose session is connected after the fork (so it shares no open file and no lock byte
// with A). B does one step at a time when A asks and answers with the step's status and the fields of its
// CurrentRecord. A script's steps alternate between A and B in a fixed order, so every refusal is decided by
// the locks held at that moment and never by timing; the lock budgets are a few tries of 2 ms, so a refusal
// costs milliseconds.
//
// Every step that commits something is applied to a model of the table by the script; at the end a fresh
// session reads the table by both of its indexes and must find the model: every committed change of both
// processes, none twice, none that was refused or rolled back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/components/LocalCursorTestSupport.h"
#include "tests/storage/ProcessTestSupport.h"

namespace {

using namespace localtest;

constexpr const char* TableName = "ITEMS";
constexpr int AnswerTimeoutSeconds = 10;  // a child that says nothing this long is stuck

// ---- rows and the model ---------------------------------------------------------------------------------

// One row of ITEMS: ID (primary index PK), CODE (unique index BYCODE, constraint UQ_CODE), NAME, QTY and
// the memo NOTE, whose bytes are NoteOf(NoteSeed).
struct TRow {
    std::int64_t Id = 0;
    std::string Code;
    std::string Name;
    std::int64_t Qty = 0;
    std::int32_t NoteSeed = 0;
    bool operator==(const TRow&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const TRow& R) {
    return Out << "{" << R.Id << " " << R.Code << " '" << R.Name << "' " << R.Qty << " note " << R.NoteSeed << "}";
}

// The memo bytes of a seed: empty for 0, else a pattern of a length of its own (up to a few kilobytes, so
// that some notes span several BLOB blocks).
std::string NoteOf(std::int32_t Seed) {
    return Seed == 0 ? std::string() : Pattern(std::size_t(40 + (Seed * 997) % 3000), std::uint32_t(Seed));
}

TRow SeedRow(std::int64_t Id) {
    return {Id, "C" + std::to_string(Id), "item " + std::to_string(Id), Id * 10, std::int32_t(Id)};
}

// Row R as another user changed it: a new name, quantity and note.
TRow Changed(TRow R, const std::string& By) {
    R.Name += " by " + By;
    R.Qty += 1;
    R.NoteSeed += 100;
    return R;
}

using TModel = std::map<std::int64_t, TRow>;

void ItemsDefs(TTableDefs& D) {
    AddField(D.Fields, "ID", dtInteger);
    AddField(D.Fields, "CODE", dtString, 12);
    AddField(D.Fields, "NAME", dtString, 40);
    AddField(D.Fields, "QTY", dtInteger);
    AddField(D.Fields, "NOTE", dtMemo);
    AddIndex(D.Indexes, "PK", {"ID"}, true, true);
    AddIndex(D.Indexes, "BYCODE", {"CODE"}, true);
    TKVRConstraintDefUnique& Unique = D.Constraints.AddUnique();
    Unique.SetName("UQ_CODE");
    Unique.SetTargetName("BYCODE");
    Unique.AddColumn("CODE", 0);
}

// The fixed-size fields of CurrentRecord; NOTE stays out (reading it is a step of its own).
TRow Fields(const TTestCursor& C) {
    TRow R;
    R.Id = C.IsNull("ID") ? 0 : C.Int("ID");
    R.Code = C.IsNull("CODE") ? "" : C.Text("CODE");
    R.Name = C.IsNull("NAME") ? "" : C.Text("NAME");
    R.Qty = C.IsNull("QTY") ? 0 : C.Int("QTY");
    return R;
}

TRow WithoutNote(TRow R) {
    R.NoteSeed = 0;
    return R;
}

// Writes every field of R into CurrentRecord (the note through a BLOB stream, as the dataset writes it).
void Fill(TTestCursor& C, const TRow& R, bool IsInsert) {
    C.SetInt("ID", R.Id);
    C.SetText("CODE", R.Code);
    C.SetText("NAME", R.Name);
    C.SetInt("QTY", R.Qty);
    C.WriteBlob("NOTE", NoteOf(R.NoteSeed), IsInsert);
}

// ---- one process's side: a session and a cursor on ITEMS ordered by PK -------------------------------------

struct TWorld {
    std::unique_ptr<TKVRLocalSession> Session;
    std::unique_ptr<TTestCursor> Cursor;

    TWorld(const std::string& File, const std::string& SessionName, bool MultiUser) {
        TConnectOptions O;
        O.MultiUser = MultiUser;
        O.SessionName = SessionName;
        Session = Connect("DB", File, O);
        Cursor = std::make_unique<TTestCursor>(*Session, TableName);
        Cursor->Open();
        Cursor->SetIndexName("PK");
    }
    ~TWorld() {
        Cursor.reset();
        try {
            Session->SetConnected(false);
        } catch (...) {
        }
    }
};

// A step as it travels between the processes: plain bytes.
struct TWireRow {
    std::int64_t Id = 0;
    std::int64_t Qty = 0;
    std::int32_t NoteSeed = 0;
    char Code[16] = {};
    char Name[48] = {};
};

TWireRow ToWire(const TRow& R) {
    TWireRow W;
    W.Id = R.Id;
    W.Qty = R.Qty;
    W.NoteSeed = R.NoteSeed;
    std::strncpy(W.Code, R.Code.c_str(), sizeof W.Code - 1);
    std::strncpy(W.Name, R.Name.c_str(), sizeof W.Name - 1);
    return W;
}

TRow FromWire(const TWireRow& W) { return {W.Id, W.Code, W.Name, W.Qty, W.NoteSeed}; }

enum TOp : char {
    opGoTo = 'G',      // read the record of Row.Id into CurrentRecord; Status 0 found, 1 not found
    opEdit = 'E',      // Edit (BeginEdit: OldRecord := the record as the edit found it)
    opSet = 'S',       // write Row into CurrentRecord, nothing posted
    opPost = 'P',      // Post of an edit
    opCancel = 'C',    // Cancel of an edit
    opDelete = 'D',    // Delete of the record in CurrentRecord
    opInsert = 'I',    // a new record filled with Row, posted
    opStart = 'T',     // StartTransaction
    opCommit = 'M',    // Commit
    opRollback = 'R',  // Rollback
    opLook = 'L',      // nothing: the answer shows CurrentRecord
    opQuit = 'Q',      // close the cursor, disconnect, end the process
};

struct TStep {
    TOp Op = opGoTo;
    TWireRow Row;
};

struct TAnswer {
    std::int32_t Status = -100;  // LastErrorCode of the step; -100 when no answer came
    std::int32_t Raised = 0;     // the native code the step raised, -1 for another exception
    TWireRow Row;                // the fixed fields of CurrentRecord after the step
    char ErrorText[200] = {};    // LastErrorText
};

TAnswer Perform(TWorld& W, const TStep& S) {
    TAnswer A;
    TTestCursor& C = *W.Cursor;
    const TRow Row = FromWire(S.Row);
    const auto Step = [&]() -> std::int32_t {
        switch (S.Op) {
        case opGoTo:
            C.First();
            while (C.Next())
                if (C.Int("ID") == Row.Id) return 0;
            return 1;
        case opEdit: return C.BeginEdit();
        case opSet: Fill(C, Row, false); return 0;
        case opPost: C.Post(false); return C.LastErrorCode;
        case opCancel: C.Cancel(false); return C.LastErrorCode;
        case opDelete: return C.DeleteRow();
        case opInsert: return C.InsertRow([&](TTestCursor& X) { Fill(X, Row, true); });
        case opStart: W.Session->StartTransaction(); return 0;
        case opCommit: W.Session->Commit(false); return 0;
        case opRollback: W.Session->Rollback(); return 0;
        case opLook:
        case opQuit: return 0;
        }
        return -100;
    };
    try {
        A.Raised = CodeOf([&] { A.Status = Step(); });
    } catch (...) {
        A.Raised = -1;
    }
    // A step that raised leaves the status its operation had set.
    if (A.Raised != 0) A.Status = C.LastErrorCode;
    std::strncpy(A.ErrorText, C.LastErrorText.c_str(), sizeof A.ErrorText - 1);
    try {
        A.Row = ToWire(Fields(C));
    } catch (...) {
    }
    return A;
}

// One process as a script drives it; the script's checks read the answers.
class TSide {
public:
    virtual ~TSide() = default;
    virtual TAnswer Ask(const TStep& S) = 0;

    TAnswer Do(TOp Op, const TRow& Row = TRow()) { return Ask({Op, ToWire(Row)}); }
    // The status of a step that must not raise.
    std::int32_t Status(TOp Op, const TRow& Row = TRow()) {
        const TAnswer A = Do(Op, Row);
        EXPECT_EQ(A.Raised, 0) << Name << " step " << char(Op) << ": " << A.ErrorText;
        return A.Status;
    }
    bool GoTo(std::int64_t Id) {
        TRow Key;
        Key.Id = Id;
        return Status(opGoTo, Key) == 0;
    }
    std::int32_t Edit() { return Status(opEdit); }
    std::int32_t Post() { return Status(opPost); }
    std::int32_t Delete() { return Status(opDelete); }
    std::int32_t Insert(const TRow& R) { return Status(opInsert, R); }
    void Set(const TRow& R) { EXPECT_EQ(Status(opSet, R), 0) << Name; }
    void Cancel() { EXPECT_EQ(Status(opCancel), 0) << Name; }
    // The fields of CurrentRecord now.
    TRow Current() { return FromWire(Do(opLook).Row); }

    std::string Name;
};

// A: this process.
class TLocalSide : public TSide {
public:
    TLocalSide(const std::string& File, const std::string& SessionName, bool MultiUser)
        : World(File, SessionName, MultiUser) {
        Name = "A";
    }
    TAnswer Ask(const TStep& S) override { return Perform(World, S); }

    TWorld World;
};

// B: a forked process with a world of its own, made after the fork. Killed and reaped when the object goes,
// whatever the script did: what it committed is in the file, the locks it held go with it.
class TRemoteSide : public TSide {
public:
    TRemoteSide(const std::string& File, const std::string& SessionName, bool MultiUser) {
        Name = "B";
        TAnswer Ready;
        FReady = FPeer.Start(AnswerTimeoutSeconds, [&](int Socket) { Serve(File, SessionName, MultiUser, Socket); }) &&
                 FPeer.Receive(Ready) && Ready.Raised == 0;
    }

    bool Ready() const { return FReady; }
    TAnswer Ask(const TStep& S) override {
        TAnswer A;
        return FPeer.Ask(S, A) ? A : TAnswer();
    }
    // Asks the process to close its cursor and session and to end; True when it ended so by itself.
    bool Quit() {
        const TAnswer A = Do(opQuit);
        const int Status = Reap(A.Status == TAnswer().Status);
        return A.Raised == 0 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
    }
    // Waits for the process to end (killed first when Kill) and answers its wait status; the socket goes.
    int Reap(bool Kill) { return FPeer.Reap(Kill); }

private:
    // The child: its world, then one answer per step. It only ever touches the session it connected itself,
    // and it ends with _exit, so nothing of the registry it inherited is freed or disconnected here.
    [[noreturn]] static void Serve(const std::string& File, const std::string& SessionName, bool MultiUser,
                                   int Socket) {
        std::unique_ptr<TWorld> W;
        TAnswer Ready;
        try {
            Ready.Raised = CodeOf([&] { W = std::make_unique<TWorld>(File, SessionName, MultiUser); });
        } catch (...) {
            Ready.Raised = -1;
        }
        if (!Send(Socket, &Ready, sizeof Ready) || !W) ::_exit(1);
        TStep S;
        while (Receive(Socket, &S, sizeof S)) {
            TAnswer A = Perform(*W, S);
            if (S.Op == opQuit) {
                A.Raised = CodeOf([&] { W.reset(); });
                Send(Socket, &A, sizeof A);
                ::_exit(A.Raised == 0 ? 0 : 3);
            }
            if (!Send(Socket, &A, sizeof A)) ::_exit(2);
        }
        ::_exit(0);
    }

    TForkedPeer FPeer;
    bool FReady = false;
};

// The lock ranges the kernel lists for File while they stay as they are. /proc/locks is read a page at a
// time, and the locks of other processes coming and going between two pages shift the list: a range may be
// read twice or not at all, but never one that is not there. So the list is the union of several reads:
// until Enough accepts it, at most MaxReads (all of them without Enough).
using TLockRanges = std::set<std::string>;
TLockRanges ListedKernelLocks(const std::string& File, const std::function<bool(const TLockRanges&)>& Enough = {}) {
    constexpr int MaxReads = 60;
    TLockRanges Listed;
    for (int Read = 0; Read < MaxReads && !(Enough && Enough(Listed)); ++Read) {
        const std::vector<std::string> Ranges = disktest::KernelLocks(File);
        Listed.insert(Ranges.begin(), Ranges.end());
    }
    return Listed;
}

TLockRanges ListedKernelLocksAre(const std::string& File, const TLockRanges& Expected) {
    return ListedKernelLocks(File, [&](const TLockRanges& Listed) { return Listed == Expected; });
}

// ---- the shared file ------------------------------------------------------------------------------------

// Lock budgets of three tries 2 ms apart for every wait of record editing and the table reads around it,
// slept for real. Put in force before the fork, it is the child's too.
platform::TSystemPolicy FastLocks() {
    platform::TSystemPolicy P = disktest::FastPolicy();
    for (platform::TRetryBudget* B : {&P.EditTableLock, &P.RecordLock, &P.PostTableLock, &P.DeleteTableLock,
                                      &P.TableReadLock, &P.TableOpenLock, &P.OpenBlobReadLock})
        *B = {3, 2};
    return P;
}

// ITEMS with rows 1 .. 6 in a new file, B forked onto it, then A connected (both multi-user unless the test
// says otherwise).
class KVRLocalCursorProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        CreateDatabaseFile(File);
        auto S = Connect("DB", File);
        TTableDefs D;
        ItemsDefs(D);
        CreateTable(*S, TableName, D);
        TTestCursor C(*S, TableName);
        C.Open();
        for (std::int64_t Id = 1; Id <= 6; ++Id) {
            Model[Id] = SeedRow(Id);
            ASSERT_EQ(C.InsertRow([&](TTestCursor& X) { Fill(X, Model[Id], true); }), 0) << C.LastErrorText;
        }
    }

    // B first: the child is forked while this process has no object on the file.
    void StartBoth(bool BMultiUser = true, bool WithA = true) {
        B = std::make_unique<TRemoteSide>(File, "B", BMultiUser);
        ASSERT_TRUE(B->Ready());
        if (WithA) A = std::make_unique<TLocalSide>(File, "A", true);
    }

    // Ends both sides, then reads the table through a fresh session: by PK and by BYCODE every row of the
    // model once, with its fields and its note.
    void ExpectTableHoldsTheModel() {
        A.reset();
        if (B) {
            EXPECT_TRUE(B->Quit()) << "B closes and disconnects by itself";
            B.reset();
        }
        auto S = Connect("DB", File);
        TTestCursor C(*S, TableName);
        C.Open();
        EXPECT_EQ(C.GetRecordCount(), std::int64_t(Model.size()));
        C.SetIndexName("PK");
        using TStored = std::pair<TRow, std::string>;
        const std::vector<TStored> ByKey =
            C.Walk<TStored>([](TTestCursor& X) { return TStored(Fields(X), X.ReadBlob("NOTE")); });
        std::vector<TStored> Expected;
        for (const auto& [Id, R] : Model) Expected.emplace_back(WithoutNote(R), NoteOf(R.NoteSeed));
        EXPECT_EQ(ByKey.size(), Expected.size());
        for (std::size_t I = 0; I < std::min(ByKey.size(), Expected.size()); ++I) {
            EXPECT_EQ(ByKey[I].first, Expected[I].first);
            EXPECT_TRUE(ByKey[I].second == Expected[I].second) << "the note of " << Expected[I].first;
        }

        C.SetIndexName("BYCODE");
        const std::vector<std::string> Codes = C.Walk<std::string>([](TTestCursor& X) { return X.Text("CODE"); });
        std::vector<std::string> ExpectedCodes;
        for (const auto& [Id, R] : Model) ExpectedCodes.push_back(R.Code);
        std::sort(ExpectedCodes.begin(), ExpectedCodes.end());
        EXPECT_EQ(Codes, ExpectedCodes);
    }

    // Side reads record Id, edits it to Changed(..., Side.Name) and posts; the model follows. Answers the
    // new row.
    TRow Change(TSide& Side, std::int64_t Id) {
        const TRow New = Changed(Model[Id], Side.Name);
        EXPECT_TRUE(Side.GoTo(Id)) << Side.Name << " " << Id;
        EXPECT_EQ(Side.Edit(), 0) << Side.Name << " " << Id;
        Side.Set(New);
        EXPECT_EQ(Side.Post(), 0) << Side.Name << " " << Id;
        Model[Id] = New;
        return New;
    }

    // B's edit of record Id that began before A's change of it: B edits, writes its values and lets the
    // edit go (Cancel releases the edit's locks, the buffers stay as they were; while B holds the record
    // lock A could not change the record), then A changes and posts the record. Answers B's values.
    TRow StaleEditOfB(std::int64_t Id, bool InTransaction) {
        EXPECT_TRUE(B->GoTo(Id));
        EXPECT_EQ(B->Edit(), 0);
        const TRow Stale = Changed(Model[Id], "B");
        B->Set(Stale);
        B->Cancel();
        if (InTransaction) {
            EXPECT_EQ(B->Status(opStart), 0);
        }
        Change(*A, Id);
        return Stale;
    }

    platform::TScopedSystemPolicy Policy{FastLocks()};
    TempDir Dir;
    const std::string File = Dir.File("shared.kvr");
    TModel Model;
    std::unique_ptr<TRemoteSide> B;
    std::unique_ptr<TLocalSide> A;
};

// ---- scripts --------------------------------------------------------------------------------------------

// While A edits a record, B can neither edit nor delete it (-12), though B edits another record of the same
// table at the same time; once A has posted, B edits A's version. The kernel's lock list shows A's edit
// holding lock bytes of its own while it lasts, and none left after its Post.
TEST_F(KVRLocalCursorProcesses, ARecordBeingEditedIsRefusedToTheOtherProcess) {
    StartBoth();
    ASSERT_TRUE(B->GoTo(2));
    ASSERT_TRUE(A->GoTo(2));
    const TLockRanges Idle = ListedKernelLocks(File);
    ASSERT_EQ(A->Edit(), 0);
    const auto Grown = [&](const TLockRanges& Listed) {
        return Listed.size() > Idle.size() && std::includes(Listed.begin(), Listed.end(), Idle.begin(), Idle.end());
    };
    EXPECT_TRUE(Grown(ListedKernelLocks(File, Grown))) << "the edit lock and the record lock have bytes";

    EXPECT_EQ(B->Edit(), -12);
    EXPECT_EQ(B->Current(), WithoutNote(Model[2])) << "a refused edit leaves B's record as B read it";
    EXPECT_EQ(B->Delete(), -12);
    // Edit locks of two processes meet; only the record is A's.
    Change(*B, 3);

    const TRow A2 = Changed(Model[2], "A");
    A->Set(A2);
    ASSERT_EQ(A->Post(), 0);
    Model[2] = A2;
    EXPECT_EQ(ListedKernelLocksAre(File, Idle), Idle) << "Post released every lock of the edit";

    ASSERT_TRUE(B->GoTo(2));
    EXPECT_EQ(B->Current(), WithoutNote(A2));
    Change(*B, 2);
    ExpectTableHoldsTheModel();
}

// A change of another process since B read the record: B's Edit (-4) and Delete (-5) are refused and B's
// buffer keeps what B read; read again, the record is B's to edit. Post meets the same change (-4, B's
// values kept) when B's edit began before A's change (StaleEditOfB) and B posts inside a transaction,
// whose release of an edit lock B no longer holds is no error.
TEST_F(KVRLocalCursorProcesses, AChangeOfTheOtherProcessMakesAStaleEditFail) {
    StartBoth();
    ASSERT_TRUE(B->GoTo(1));
    Change(*A, 1);
    EXPECT_EQ(B->Edit(), -4);
    EXPECT_EQ(B->Current(), WithoutNote(SeedRow(1))) << "B's buffer keeps the record B read";
    ASSERT_TRUE(A->GoTo(1));
    EXPECT_EQ(A->Edit(), 0) << "the refused edit left no lock";
    A->Cancel();
    Change(*B, 1);

    ASSERT_TRUE(B->GoTo(4));
    Change(*A, 4);
    EXPECT_EQ(B->Delete(), -5);
    EXPECT_EQ(B->Current(), WithoutNote(SeedRow(4)));

    const TRow Stale = StaleEditOfB(2, true);
    EXPECT_EQ(B->Post(), -4);
    EXPECT_EQ(B->Current(), WithoutNote(Stale)) << "B's buffer keeps B's values";
    ASSERT_EQ(B->Status(opRollback), 0);
    Change(*B, 2);
    ExpectTableHoldsTheModel();
}

// The stale Post outside a transaction gives -4 with B's values kept and raises nothing (another process's
// change is an ordinary failure of shared access).
TEST_F(KVRLocalCursorProcesses, AStalePostOutsideATransactionReportsWithoutRaising) {
    StartBoth();
    const TRow Stale = StaleEditOfB(2, false);
    const TAnswer Post = B->Do(opPost);
    EXPECT_EQ(Post.Status, -4);
    EXPECT_EQ(Post.Raised, 0) << Post.ErrorText;
    EXPECT_EQ(FromWire(Post.Row), WithoutNote(Stale));
    ExpectTableHoldsTheModel();
}

// Whatever the stale Post outside a transaction reports, it leaves no table lock behind.
TEST_F(KVRLocalCursorProcesses, AStalePostOutsideATransactionLeavesNoLock) {
    StartBoth();
    StaleEditOfB(2, false);
    B->Do(opPost);
    ASSERT_TRUE(A->GoTo(4)) << "B's write lock refuses A's read";
    Change(*A, 2);
    ExpectTableHoldsTheModel();
}

// A record another process deleted: B's Edit finds it gone (-6, B's buffer as it was), B's Delete too (-7).
// A record B is editing cannot be deleted by A (-12); after B's Post, A's Delete of its older copy meets
// B's change (-5), and of the record read again succeeds.
TEST_F(KVRLocalCursorProcesses, ARecordTheOtherProcessDeletedIsGone) {
    StartBoth();
    ASSERT_TRUE(B->GoTo(5));
    ASSERT_TRUE(A->GoTo(5));
    ASSERT_EQ(A->Delete(), 0);
    Model.erase(5);
    EXPECT_EQ(B->Edit(), -6);
    EXPECT_EQ(B->Current(), WithoutNote(SeedRow(5)));
    EXPECT_EQ(B->Delete(), -7);
    EXPECT_FALSE(B->GoTo(5));

    ASSERT_TRUE(A->GoTo(6));
    ASSERT_TRUE(B->GoTo(6));
    ASSERT_EQ(B->Edit(), 0);
    EXPECT_EQ(A->Delete(), -12);
    const TRow B6 = Changed(Model[6], "B");
    B->Set(B6);
    ASSERT_EQ(B->Post(), 0);
    Model[6] = B6;
    EXPECT_EQ(A->Delete(), -5);
    ASSERT_TRUE(A->GoTo(6));
    EXPECT_EQ(A->Delete(), 0);
    Model.erase(6);
    ExpectTableHoldsTheModel();
}

// A duplicate of the unique CODE fails A's Post with -8 and the constraint's message; A keeps the edit's
// locks (B's Edit and Delete of the record: -12), and once corrected A's Post succeeds and the record is
// B's to edit. A code the other process committed is a duplicate for B's insert too.
TEST_F(KVRLocalCursorProcesses, AConstraintFailureKeepsTheEditLocksForACorrectedPost) {
    const std::string DuplicateCode = "Constraint unique 'UQ_CODE' violated. Duplicate found. - Native error: 30320";
    StartBoth();
    ASSERT_TRUE(B->GoTo(2));
    ASSERT_TRUE(A->GoTo(2));
    ASSERT_EQ(A->Edit(), 0);
    TRow A2 = Changed(Model[2], "A");
    A2.Code = Model[3].Code;
    A->Set(A2);
    const TAnswer Failed = A->Do(opPost);
    EXPECT_EQ(Failed.Status, -8);
    EXPECT_EQ(Failed.Raised, 0);
    EXPECT_EQ(std::string(Failed.ErrorText), DuplicateCode);
    EXPECT_EQ(FromWire(Failed.Row), WithoutNote(A2)) << "A's values stay for the correction";

    EXPECT_EQ(B->Edit(), -12);
    EXPECT_EQ(B->Delete(), -12);
    A2.Code = "A2";
    A->Set(A2);
    ASSERT_EQ(A->Post(), 0);
    Model[2] = A2;
    Change(*B, 2);

    TRow B7 = SeedRow(7);
    B7.Code = "A2";
    const TAnswer Insert = B->Do(opInsert, B7);
    EXPECT_EQ(Insert.Status, -8);
    EXPECT_EQ(std::string(Insert.ErrorText), DuplicateCode);
    B7.Code = "B7";
    ASSERT_EQ(B->Insert(B7), 0);
    Model[7] = B7;
    ExpectTableHoldsTheModel();
}

// A's transaction holds the table it changed until its end: B reads the committed rows meanwhile, but B's
// Edit, Delete and insert are refused the table lock (-13). After the commit B sees and edits A's change;
// a rolled-back change of A is never seen.
TEST_F(KVRLocalCursorProcesses, ATransactionKeepsTheOtherProcessFromTheTable) {
    StartBoth();
    const TRow Committed = Model[1];
    ASSERT_EQ(A->Status(opStart), 0);
    const TRow A1 = Change(*A, 1);
    ASSERT_TRUE(B->GoTo(1));
    EXPECT_EQ(B->Current(), WithoutNote(Committed)) << "A's change is not committed";
    ASSERT_TRUE(B->GoTo(3));
    EXPECT_EQ(B->Edit(), -13);
    EXPECT_EQ(B->Delete(), -13);
    EXPECT_EQ(B->Insert(SeedRow(7)), -13);

    ASSERT_EQ(A->Status(opCommit), 0);
    ASSERT_TRUE(B->GoTo(1));
    EXPECT_EQ(B->Current(), WithoutNote(A1));
    Change(*B, 1);
    ASSERT_EQ(B->Insert(SeedRow(7)), 0);
    Model[7] = SeedRow(7);

    const TModel BeforeRollback = Model;
    ASSERT_EQ(A->Status(opStart), 0);
    Change(*A, 2);
    ASSERT_EQ(A->Insert(SeedRow(8)), 0);
    ASSERT_EQ(A->Status(opRollback), 0);
    Model = BeforeRollback;
    ASSERT_TRUE(B->GoTo(2));
    EXPECT_EQ(B->Current(), WithoutNote(Model[2]));
    EXPECT_FALSE(B->GoTo(8));
    Change(*B, 2);
    ExpectTableHoldsTheModel();
}

// A process holding the file single-user edits, posts and deletes without taking a single lock byte: the
// kernel's lock list of the file is the same before, during and after each change.
TEST_F(KVRLocalCursorProcesses, ASingleUserProcessTakesNoLockWhileEditing) {
    StartBoth(false, false);  // B alone, single-user
    ASSERT_TRUE(B->GoTo(2));
    const TLockRanges Idle = ListedKernelLocks(File);
    EXPECT_FALSE(Idle.empty()) << "the process holds the file's session slots";
    const auto ExpectIdle = [&](const char* When) { EXPECT_EQ(ListedKernelLocksAre(File, Idle), Idle) << When; };

    ASSERT_EQ(B->Edit(), 0);
    ExpectIdle("during an edit");
    const TRow B2 = Changed(Model[2], "B");
    B->Set(B2);
    ExpectIdle("with a note written");
    ASSERT_EQ(B->Post(), 0);
    Model[2] = B2;
    ExpectIdle("after the post");

    ASSERT_TRUE(B->GoTo(3));
    ASSERT_EQ(B->Edit(), 0);
    B->Cancel();
    ExpectIdle("after a cancelled edit");
    ASSERT_EQ(B->Delete(), 0);
    Model.erase(3);
    ASSERT_EQ(B->Insert(SeedRow(9)), 0);
    Model[9] = SeedRow(9);
    ExpectIdle("after a delete and an insert");
    ExpectTableHoldsTheModel();
}

}  // namespace
