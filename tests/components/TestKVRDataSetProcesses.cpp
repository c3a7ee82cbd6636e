// Record-level errors of datasets on one shared disk table: between two processes, between two database
// components of one process, and between two datasets of one database component. The test process has a
// world of its own (a multi-user database component and a dataset); a forked child has another, made after
// the fork, and does one step at a time when the test asks, answering with what the step raised, the
// dataset's state and the fields of the record it shows. The same scripts run against a second world of
// this process. Steps of the two sides alternate in a fixed order, so every refusal is decided by the locks
// held at that moment, never by timing; the lock budgets are a few tries of 2 ms.
//
// A dataset whose error is checked for its old-record copy works in this process, where the leak check at
// the program's end sees whatever a failed edit or post leaves behind. Every committed change is applied to
// a model of the table; at the end a fresh session must find exactly the model.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/storage/KVRManagers.h"
#include "tests/components/DataSetProcessSupport.h"
#include "tests/storage/ProcessTestSupport.h"

namespace {

using namespace datasetproctest;
using namespace localtest;

constexpr const char* TableName = "ITEMS";
constexpr int AnswerTimeoutSeconds = 10;  // a child that says nothing this long is stuck
constexpr std::int64_t SeedRows = 8;

// ---- rows and the model ---------------------------------------------------------------------------------

// One row of ITEMS: ID (primary index PK with its key constraint), CODE (unique index BYCODE, constraint
// UQ_CODE), NAME, QTY (CHECK QTY_RANGE: 0 .. 1000).
struct TRow {
    std::int64_t Id = 0;
    std::string Code;
    std::string Name;
    std::int64_t Qty = 0;
    bool operator==(const TRow&) const = default;
};

std::ostream& operator<<(std::ostream& Out, const TRow& R) {
    return Out << "{" << R.Id << " " << R.Code << " '" << R.Name << "' " << R.Qty << "}";
}

TRow SeedRow(std::int64_t Id) { return {Id, "C" + std::to_string(Id), "item " + std::to_string(Id), Id * 10}; }

// Row R as a user changed it.
TRow Changed(TRow R, const std::string& By) {
    R.Name += " by " + By;
    R.Qty += 1;
    return R;
}

using TModel = std::map<std::int64_t, TRow>;

void ItemsDefs(TTableDefs& D) {
    AddField(D.Fields, "ID", dtInteger);
    AddField(D.Fields, "CODE", dtString, 12);
    AddField(D.Fields, "NAME", dtString, 40);
    AddField(D.Fields, "QTY", dtInteger);
    AddIndex(D.Indexes, "PK", {"ID"}, true, true);
    AddIndex(D.Indexes, "BYCODE", {"CODE"}, true);
    D.Constraints.Add(MakeConstraintFromIndex(D.Indexes.GetIndexDef(0)));
    TKVRConstraintDefUnique& Unique = D.Constraints.AddUnique();
    Unique.SetName("UQ_CODE");
    Unique.SetTargetName("BYCODE");
    Unique.AddColumn("CODE", 0);
    TKVRConstraintDefCheck& Range = D.Constraints.AddCheck();
    Range.SetName("QTY_RANGE");
    Range.SetTargetName("QTY");
    Range.MinValue.SetAsInteger(0);
    Range.MaxValue.SetAsInteger(1000);
}

// The fields of the record a dataset shows.
TRow Fields(const host::TDataSet& D) {
    return {D.FieldByName("ID").GetAsLargeInt(), D.FieldByName("CODE").GetAsString(),
            D.FieldByName("NAME").GetAsString(), D.FieldByName("QTY").GetAsLargeInt()};
}

void Fill(host::TDataSet& D, const TRow& R) {
    D.FieldByName("ID").SetAsLargeInt(R.Id);
    D.FieldByName("CODE").SetAsString(R.Code);
    D.FieldByName("NAME").SetAsString(R.Name);
    D.FieldByName("QTY").SetAsLargeInt(R.Qty);
}

// ---- steps and answers as they travel between the processes: plain bytes ----------------------------------

struct TWireRow {
    std::int64_t Id = 0;
    std::int64_t Qty = 0;
    char Code[16] = {};
    char Name[48] = {};
};

TWireRow ToWire(const TRow& R) {
    TWireRow W;
    W.Id = R.Id;
    W.Qty = R.Qty;
    std::strncpy(W.Code, R.Code.c_str(), sizeof W.Code - 1);
    std::strncpy(W.Name, R.Name.c_str(), sizeof W.Name - 1);
    return W;
}

TRow FromWire(const TWireRow& W) { return {W.Id, W.Code, W.Name, W.Qty}; }

enum TOp : char {
    opGoTo = 'G',       // show the record of Row.Id (First, then Next until found)
    opEdit = 'E',
    opSet = 'S',        // write Row into the fields, nothing posted
    opPost = 'P',
    opCancel = 'C',
    opDelete = 'D',
    opInsert = 'I',     // Insert, then Row into the fields, nothing posted
    opDropLocks = 'U',  // the cursor gives the edit's locks back while the dataset stays in edit, as when a
                        // lock is lost: another process can then change the record under the edit
    opLook = 'L',       // nothing: the answer shows the dataset
    opQuit = 'Q',       // free the dataset and the database component, end the process
};

struct TStep {
    TOp Op = opLook;
    TWireRow Row;
};

// The kinds of TOutcome on the wire.
const char* const Kinds[] = {"none", "engine", "native", "database", "other"};

struct TAnswer {
    std::int32_t Kind = -1;    // index in Kinds; -1 when no answer came
    std::int32_t Code = 0;
    std::uint8_t State = host::dsInactive;
    bool HasOldRecord = false;
    bool Found = false;        // opGoTo: the record is shown
    TWireRow Row;              // the fields of the record shown
    char Message[240] = {};
};

TAnswer Perform(TProcDataSet& D, const TStep& S) {
    TAnswer A;
    const TRow Row = FromWire(S.Row);
    const TOutcome O = OutcomeOf([&] {
        switch (S.Op) {
        case opGoTo:
            for (D.First(); !D.Eof(); D.Next())
                if (D.FieldByName("ID").GetAsLargeInt() == Row.Id) {
                    A.Found = true;
                    break;
                }
            break;
        case opEdit: D.Edit(); break;
        case opSet: Fill(D, Row); break;
        case opPost: D.Post(); break;
        case opCancel: D.Cancel(); break;
        case opDelete: D.Delete(); break;
        case opInsert:
            D.Insert();
            Fill(D, Row);
            break;
        case opDropLocks: D.Cursor()->Cancel(false); break;
        case opLook:
        case opQuit: break;
        }
    });
    A.Kind = 0;
    for (std::int32_t K = 0; K < std::int32_t(std::size(Kinds)); ++K)
        if (O.Kind == Kinds[K]) A.Kind = K;
    A.Code = O.Code;
    std::strncpy(A.Message, O.Message.c_str(), sizeof A.Message - 1);
    A.State = D.State();
    A.HasOldRecord = D.HasOldRecord();
    try {
        if (!D.IsEmpty()) A.Row = ToWire(Fields(D));
    } catch (...) {
    }
    return A;
}

TOutcome Outcome(const TAnswer& A) {
    if (A.Kind < 0) return {"no answer", 0, ""};
    return {Kinds[A.Kind], A.Code, A.Message};
}

// ---- the two sides --------------------------------------------------------------------------------------

// A dataset as a script drives it.
class TSide {
public:
    virtual ~TSide() = default;
    virtual TAnswer Ask(const TStep& S) = 0;

    TAnswer Do(TOp Op, const TRow& Row = TRow()) { return Ask({Op, ToWire(Row)}); }
    // What a step raised.
    TOutcome Try(TOp Op, const TRow& Row = TRow()) { return Outcome(Do(Op, Row)); }
    // A step that must succeed.
    TAnswer Must(TOp Op, const TRow& Row = TRow()) {
        const TAnswer A = Do(Op, Row);
        EXPECT_EQ(A.Kind, 0) << Name << " step " << char(Op) << ": " << Describe(Outcome(A));
        return A;
    }
    bool GoTo(std::int64_t Id) {
        TRow Key;
        Key.Id = Id;
        return Must(opGoTo, Key).Found;
    }
    TAnswer Look() { return Do(opLook); }
    TRow Current() { return FromWire(Look().Row); }
    host::TDataSetState State() { return host::TDataSetState(Look().State); }

    std::string Name;
};

// A dataset of this process.
class TDataSetSide : public TSide {
public:
    TDataSetSide(const std::string& SideName, TProcDataSet& D) : DataSet(D) { Name = SideName; }
    TAnswer Ask(const TStep& S) override { return Perform(DataSet, S); }

    TProcDataSet& DataSet;
};

// This process's world and its first dataset.
class TLocalSide : public TSide {
public:
    TLocalSide(const std::string& File, const std::string& SideName) : World("Db" + SideName, "Shared" + SideName, File) {
        Name = SideName;
        DataSet = &World.Open(TableName);
    }
    TAnswer Ask(const TStep& S) override { return Perform(*DataSet, S); }

    TDataSetWorld World;
    TProcDataSet* DataSet = nullptr;
};

// A forked process with a world of its own, made after the fork. Killed and reaped when the object goes,
// whatever the script did: what it committed is in the file, the locks it held go with it.
class TRemoteSide : public TSide {
public:
    TRemoteSide(const std::string& File, const std::string& SideName) {
        Name = SideName;
        TAnswer Ready;
        FReady = FPeer.Start(AnswerTimeoutSeconds, [&](int Socket) { Serve(File, SideName, Socket); }) &&
                 FPeer.Receive(Ready) && Ready.Kind == 0;
        FReadyText = Describe(Outcome(Ready));
    }

    bool Ready() const { return FReady; }
    const std::string& ReadyText() const { return FReadyText; }
    TAnswer Ask(const TStep& S) override {
        TAnswer A;
        return FPeer.Ask(S, A) ? A : TAnswer();
    }
    // Asks the process to free its dataset and database component and to end; True when it ended so by
    // itself.
    bool Quit() {
        const TAnswer A = Do(opQuit);
        const int Status = Reap(A.Kind < 0);
        return A.Kind == 0 && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
    }
    int Reap(bool Kill) { return FPeer.Reap(Kill); }

private:
    // The child: its world, then one answer per step. It only ever touches the components it made itself,
    // and it ends with _exit, so nothing it inherited is freed or disconnected here.
    [[noreturn]] static void Serve(const std::string& File, const std::string& SideName, int Socket) {
        std::unique_ptr<TDataSetWorld> W;
        TProcDataSet* D = nullptr;
        TAnswer Ready;
        const TOutcome Made = OutcomeOf([&] {
            W = std::make_unique<TDataSetWorld>("Db" + SideName, "Shared" + SideName, File);
            D = &W->Open(TableName);
        });
        Ready.Kind = Made.Kind == "none" ? 0 : 4;
        std::strncpy(Ready.Message, Made.Message.c_str(), sizeof Ready.Message - 1);
        if (!Send(Socket, &Ready, sizeof Ready) || !D) ::_exit(1);
        TStep S;
        while (Receive(Socket, &S, sizeof S)) {
            TAnswer A = Perform(*D, S);
            if (S.Op == opQuit) {
                const TOutcome Freed = OutcomeOf([&] { W.reset(); });
                A.Kind = Freed.Kind == "none" ? 0 : 4;
                std::strncpy(A.Message, Freed.Message.c_str(), sizeof A.Message - 1);
                Send(Socket, &A, sizeof A);
                ::_exit(A.Kind == 0 ? 0 : 3);
            }
            if (!Send(Socket, &A, sizeof A)) ::_exit(2);
        }
        ::_exit(0);
    }

    TForkedPeer FPeer;
    bool FReady = false;
    std::string FReadyText;
};

// ---- the shared file ------------------------------------------------------------------------------------

// ITEMS with rows 1 .. SeedRows in a new file. Start forks the child first, while this process has no object
// on the file, then makes this process's world.
class KVRDataSetProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        CreateDatabaseFile(File);
        auto S = Connect("DB", File);
        TTableDefs D;
        ItemsDefs(D);
        CreateTable(*S, TableName, D);
        TTestCursor C(*S, TableName);
        C.Open();
        for (std::int64_t Id = 1; Id <= SeedRows; ++Id) {
            Model[Id] = SeedRow(Id);
            ASSERT_EQ(C.InsertRow([&](TTestCursor& X) {
                X.SetInt("ID", Id);
                X.SetText("CODE", Model[Id].Code);
                X.SetText("NAME", Model[Id].Name);
                X.SetInt("QTY", Model[Id].Qty);
            }), 0) << C.LastErrorText;
        }
    }

    // Remote is "B", Local is "A" unless LocalName says otherwise.
    void Start(const std::string& RemoteName = "B", const std::string& LocalName = "A") {
        Remote = std::make_unique<TRemoteSide>(File, RemoteName);
        ASSERT_TRUE(Remote->Ready()) << Remote->ReadyText();
        Local = std::make_unique<TLocalSide>(File, LocalName);
    }

    // Two worlds in this process, on two database components of their own (two engine sessions).
    void StartInProcess(const std::string& PeerName = "B", const std::string& LocalName = "A") {
        Local = std::make_unique<TLocalSide>(File, LocalName);
        Peer = std::make_unique<TLocalSide>(File, PeerName);
    }

    // Ends every side, then reads the table through a fresh session by PK: every row of the model once.
    void ExpectTableHoldsTheModel() {
        Peer.reset();
        Local.reset();
        if (Remote) {
            EXPECT_TRUE(Remote->Quit()) << "the child frees its components and ends by itself";
            Remote.reset();
        }
        auto S = Connect("DB", File);
        TTestCursor C(*S, TableName);
        C.Open();
        C.SetIndexName("PK");
        const std::vector<TRow> Stored = C.Walk<TRow>([](TTestCursor& X) {
            return TRow{X.Int("ID"), X.Text("CODE"), X.Text("NAME"), X.Int("QTY")};
        });
        std::vector<TRow> Expected;
        for (const auto& [Id, R] : Model) Expected.push_back(R);
        EXPECT_EQ(Stored, Expected);
    }

    // Side shows record Id, edits it to Changed(..., Side.Name) and posts; the model follows.
    TRow Change(TSide& Side, std::int64_t Id) {
        const TRow New = Changed(Model[Id], Side.Name);
        EXPECT_TRUE(Side.GoTo(Id)) << Side.Name << " " << Id;
        Side.Must(opEdit);
        Side.Must(opSet, New);
        Side.Must(opPost);
        Model[Id] = New;
        return New;
    }

    void Remove(TSide& Side, std::int64_t Id) {
        EXPECT_TRUE(Side.GoTo(Id)) << Side.Name << " " << Id;
        Side.Must(opDelete);
        Model.erase(Id);
    }

    platform::TScopedSystemPolicy Policy{FastLocks()};
    databasetest::TDefaultQuietAtEnd Quiet;
    TempDir Dir;
    const std::string File = Dir.File("shared.kvr");
    TModel Model;
    std::unique_ptr<TRemoteSide> Remote;
    std::unique_ptr<TLocalSide> Local;
    std::unique_ptr<TLocalSide> Peer;

    void StalePostScript(TSide& A, TSide& B);
    void LockedRecordScript(TSide& X, TSide& Y);
    void ChangedOrDeletedScript(TSide& X, TSide& Y);
};

const std::string ChangedByOther = "Error updating record - record was modified by other process";
const std::string DeletedByOther = "Error updating record - record was deleted by other process";
const std::string DeleteChanged = "Error deleting record - record was modified by other process";
const std::string DeleteDeleted = "Error deleting record - record was deleted by other process";

// ---- scripts --------------------------------------------------------------------------------------------

// B edits a record, and its locks go while the edit lasts; A then changes or deletes the record. B's Post
// is refused with the engine error of the status, and B stays in edit with its values and its old-record
// copy, so that a second Post is refused alike; Cancel frees the copy and shows the record as the file
// holds it.
void KVRDataSetProcesses::StalePostScript(TSide& A, TSide& B) {
    struct TCase {
        const char* Name;
        std::int64_t Id;
        bool Delete;
        std::int32_t Code;
        const std::string& Text;
    };
    const TCase Cases[] = {
        {"changed by the other process", 2, false, -4, ChangedByOther},
        {"deleted by the other process", 5, true, -6, DeletedByOther},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        ASSERT_TRUE(B.GoTo(K.Id));
        B.Must(opEdit);
        const TRow Stale = Changed(Model[K.Id], B.Name);
        B.Must(opSet, Stale);
        B.Must(opDropLocks);
        EXPECT_EQ(B.State(), host::dsEdit);
        if (K.Delete)
            Remove(A, K.Id);
        else
            Change(A, K.Id);

        for (const char* Attempt : {"first post", "second post"}) {
            SCOPED_TRACE(Attempt);
            const TAnswer Post = B.Do(opPost);
            const TOutcome O = Outcome(Post);
            EXPECT_EQ(O.Kind, "engine") << Describe(O);
            EXPECT_EQ(O.Code, K.Code);
            EXPECT_EQ(O.Message, EngineMessage(K.Code, K.Text));
            EXPECT_EQ(Post.State, host::dsEdit);
            EXPECT_TRUE(Post.HasOldRecord) << "the old-record copy stays for a retry";
            EXPECT_EQ(FromWire(Post.Row), Stale) << "B's values stay";
        }

        const TAnswer Cancel = B.Must(opCancel);
        EXPECT_EQ(Cancel.State, host::dsBrowse);
        EXPECT_FALSE(Cancel.HasOldRecord) << "Cancel frees the old-record copy";
        if (K.Delete) {
            EXPECT_NE(FromWire(Cancel.Row).Id, K.Id) << "the record is gone";
            EXPECT_FALSE(B.GoTo(K.Id));
        } else {
            EXPECT_EQ(FromWire(Cancel.Row), Model[K.Id]) << "the record as the other process left it";
            Change(B, K.Id);
        }
    }
    ExpectTableHoldsTheModel();
}

// B (this process, where the leak check watches its old-record copy) against A (the child).
TEST_F(KVRDataSetProcesses, AStalePostKeepsTheEditAndCancelFreesIt) {
    Start("A", "B");
    StalePostScript(*Remote, *Local);
}

// B against A of another database component of this process.
TEST_F(KVRDataSetProcesses, AStalePostKeepsTheEditWithinOneProcess) {
    StartInProcess("A", "B");
    StalePostScript(*Peer, *Local);
}

// While one side edits a record, the other's Edit and Delete of it are refused with "Record is locked"
// (-12) and leave it browsing the record as it read it, with no old-record copy; it edits another record of
// the table meanwhile, and the record once posted. Both ways round.
void KVRDataSetProcesses::LockedRecordScript(TSide& X, TSide& Y) {
    struct TRoles {
        TSide* Holder;
        TSide* Other;
        std::int64_t Id, Elsewhere;
    };
    const TRoles Roles[] = {{&X, &Y, 2, 3}, {&Y, &X, 4, 6}};
    for (const TRoles& R : Roles) {
        TSide& Holder = *R.Holder;
        TSide& Other = *R.Other;
        SCOPED_TRACE(Holder.Name + " holds the record");
        ASSERT_TRUE(Other.GoTo(R.Id));
        ASSERT_TRUE(Holder.GoTo(R.Id));
        Holder.Must(opEdit);
        for (const TOp Op : {opEdit, opDelete}) {
            SCOPED_TRACE(char(Op));
            const TAnswer Refused = Other.Do(Op);
            const TOutcome O = Outcome(Refused);
            EXPECT_EQ(O.Kind, "engine") << Describe(O);
            EXPECT_EQ(O.Code, -12);
            EXPECT_EQ(O.Message, EngineMessage(-12, "Record is locked"));
            EXPECT_EQ(Refused.State, host::dsBrowse);
            EXPECT_FALSE(Refused.HasOldRecord);
            EXPECT_EQ(FromWire(Refused.Row), Model[R.Id]);
        }
        Change(Other, R.Elsewhere);

        const TRow New = Changed(Model[R.Id], Holder.Name);
        Holder.Must(opSet, New);
        Holder.Must(opPost);
        Model[R.Id] = New;
        Change(Other, R.Id);
    }
    ExpectTableHoldsTheModel();
}

TEST_F(KVRDataSetProcesses, ARecordTheOtherProcessEditsIsLocked) {
    Start();
    LockedRecordScript(*Local, *Remote);
}

TEST_F(KVRDataSetProcesses, ARecordAnotherDatabaseOfTheProcessEditsIsLocked) {
    StartInProcess();
    LockedRecordScript(*Local, *Peer);
}

// A record the other side changed or deleted after this one read it: Edit and Delete are refused with the
// engine error of the status, in browse state with no old-record copy and the record as read; read again, a
// changed record is editable. Both ways round.
void KVRDataSetProcesses::ChangedOrDeletedScript(TSide& X, TSide& Y) {
    struct TCase {
        const char* Name;
        bool Delete;  // the other process deletes the record (else changes it)
        TOp Op;
        std::int32_t Code;
        const std::string& Text;
    };
    const TCase Cases[] = {
        {"edit of a changed record", false, opEdit, -4, ChangedByOther},
        {"delete of a changed record", false, opDelete, -5, DeleteChanged},
        {"edit of a deleted record", true, opEdit, -6, DeletedByOther},
        {"delete of a deleted record", true, opDelete, -7, DeleteDeleted},
    };
    std::int64_t Id = 0;
    for (const bool XActs : {true, false}) {
        TSide& Actor = XActs ? X : Y;
        TSide& Reader = XActs ? Y : X;
        for (const TCase& K : Cases) {
            SCOPED_TRACE(std::string(K.Name) + ", " + Actor.Name + " acts");
            ++Id;
            ASSERT_TRUE(Reader.GoTo(Id));
            const TRow Read = Model[Id];
            if (K.Delete)
                Remove(Actor, Id);
            else
                Change(Actor, Id);
            const TAnswer Refused = Reader.Do(K.Op);
            const TOutcome O = Outcome(Refused);
            EXPECT_EQ(O.Kind, "engine") << Describe(O);
            EXPECT_EQ(O.Code, K.Code);
            EXPECT_EQ(O.Message, EngineMessage(K.Code, K.Text));
            EXPECT_EQ(Refused.State, host::dsBrowse);
            EXPECT_FALSE(Refused.HasOldRecord);
            EXPECT_EQ(FromWire(Refused.Row), Read) << "the record as the refused process read it";
            if (K.Delete) {
                EXPECT_FALSE(Reader.GoTo(Id));
            } else {
                ASSERT_TRUE(Reader.GoTo(Id));
                EXPECT_EQ(Reader.Current(), Model[Id]);
                Change(Reader, Id);
            }
        }
    }
    ExpectTableHoldsTheModel();
}

TEST_F(KVRDataSetProcesses, ARecordTheOtherProcessChangedOrDeletedIsRefused) {
    Start();
    ChangedOrDeletedScript(*Remote, *Local);
}

TEST_F(KVRDataSetProcesses, ARecordAnotherDatabaseOfTheProcessChangedOrDeletedIsRefused) {
    StartInProcess();
    ChangedOrDeletedScript(*Peer, *Local);
}

// A record the constraints refuse: Post raises -8 with the constraint's message, the dataset stays in edit
// or insert state with the values given, an edit keeps its record lock (the other process is refused), and
// the corrected Post succeeds and is seen by the other process.
TEST_F(KVRDataSetProcesses, AConstraintFailureKeepsTheRecordForACorrectedPost) {
    Start();
    TSide& A = *Local;
    TSide& B = *Remote;
    const auto DuplicateCode = EngineMessage(
        -8, "Constraint unique 'UQ_CODE' violated. Duplicate found. - Native error: 30320");
    const auto DuplicateKey = EngineMessage(
        -8, "Primary Key constraint 'C_PK$ID' violated. Duplicate found. - Native error: 30319");
    const auto QtyAbove = EngineMessage(
        -8, "Constraint 'QTY_RANGE' violated. Value in field 'QTY' cannot be greater than '1000' - Native error: 30030");
    const auto QtyBelow = EngineMessage(
        -8, "Constraint 'QTY_RANGE' violated. Value in field 'QTY' cannot be lower than '0' - Native error: 30029");
    struct TCase {
        const char* Name;
        std::int64_t Id;  // the record edited; 0: an insert
        std::function<void(TRow&)> Wrong, Right;
        const std::string& Message;
    };
    const TCase Cases[] = {
        {"edit: a duplicate code", 2, [](TRow& R) { R.Code = "C3"; }, [](TRow& R) { R.Code = "X2"; }, DuplicateCode},
        {"edit: a quantity above the range", 4, [](TRow& R) { R.Qty = 5000; }, [](TRow& R) { R.Qty = 900; },
         QtyAbove},
        {"edit: a duplicate key", 6, [](TRow& R) { R.Id = 7; }, [](TRow& R) { R.Id = 16; }, DuplicateKey},
        {"insert: a duplicate key", 0, [](TRow& R) { R.Id = 1; }, [](TRow& R) { R.Id = 20; }, DuplicateKey},
        {"insert: a duplicate code", 0, [](TRow& R) { R.Code = "C8"; }, [](TRow& R) { R.Code = "X21"; },
         DuplicateCode},
        {"insert: a quantity below the range", 0, [](TRow& R) { R.Qty = -1; }, [](TRow& R) { R.Qty = 0; },
         QtyBelow},
    };
    std::int64_t NextInsert = 30;
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        const bool IsInsert = K.Id == 0;
        TRow Row = IsInsert ? SeedRow(NextInsert++) : Changed(Model[K.Id], A.Name);
        K.Wrong(Row);
        if (IsInsert) {
            A.Must(opInsert, Row);
        } else {
            ASSERT_TRUE(B.GoTo(K.Id));
            ASSERT_TRUE(A.GoTo(K.Id));
            A.Must(opEdit);
            A.Must(opSet, Row);
        }
        const TAnswer Failed = A.Do(opPost);
        const TOutcome O = Outcome(Failed);
        EXPECT_EQ(O.Kind, "engine") << Describe(O);
        EXPECT_EQ(O.Code, -8);
        EXPECT_EQ(O.Message, K.Message);
        EXPECT_EQ(Failed.State, IsInsert ? host::dsInsert : host::dsEdit);
        EXPECT_EQ(Failed.HasOldRecord, !IsInsert);
        EXPECT_EQ(FromWire(Failed.Row), Row) << "the values stay for the correction";
        if (!IsInsert) {
            EXPECT_EQ(B.Try(opEdit).Code, -12) << "the edit keeps its record lock";
            EXPECT_EQ(B.State(), host::dsBrowse);
        }

        K.Right(Row);
        A.Must(opSet, Row);
        const TAnswer Posted = A.Must(opPost);
        EXPECT_EQ(Posted.State, host::dsBrowse);
        EXPECT_FALSE(Posted.HasOldRecord);
        EXPECT_EQ(FromWire(Posted.Row), Row);
        if (!IsInsert) Model.erase(K.Id);
        Model[Row.Id] = Row;
        ASSERT_TRUE(B.GoTo(Row.Id));
        EXPECT_EQ(B.Current(), Row);
        Change(B, Row.Id);
    }
    ExpectTableHoldsTheModel();
}

// Two datasets of one multi-user database component share its engine session, which holds one edit lock
// and one record lock per table: while one dataset edits a record, the other's Edit is refused with "Table
// is locked" (-13), whichever record it edits, and its Delete of another record with "Record is locked"
// (-12); each refusal leaves it browsing the record with no old-record copy. The first edit goes on
// undisturbed (another process is still refused its record, edits another meanwhile), and once the first
// has posted, the second edits.
TEST_F(KVRDataSetProcesses, TwoDataSetsOfOneDatabaseHaveOneEditPerTable) {
    Start();
    TSide& One = *Local;
    TDataSetSide Two("A2", Local->World.Open(TableName));
    ASSERT_TRUE(Remote->GoTo(1));
    ASSERT_TRUE(One.GoTo(1));
    One.Must(opEdit);
    struct TCase {
        const char* Name;
        std::int64_t Id;
        TOp Op;
        std::int32_t Code;
        const char* Text;
    };
    const TCase Cases[] = {
        {"edit of another record", 2, opEdit, -13, "Table is locked"},
        {"edit of the record being edited", 1, opEdit, -13, "Table is locked"},
        {"delete of another record", 2, opDelete, -12, "Record is locked"},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        ASSERT_TRUE(Two.GoTo(K.Id));
        const TAnswer Refused = Two.Do(K.Op);
        const TOutcome O = Outcome(Refused);
        EXPECT_EQ(O.Kind, "engine") << Describe(O);
        EXPECT_EQ(O.Code, K.Code);
        EXPECT_EQ(O.Message, EngineMessage(K.Code, K.Text));
        EXPECT_EQ(Refused.State, host::dsBrowse);
        EXPECT_FALSE(Refused.HasOldRecord);
        EXPECT_EQ(FromWire(Refused.Row), Model[K.Id]);
        EXPECT_EQ(Remote->Try(opEdit).Code, -12) << "the first dataset still holds its record";
    }
    EXPECT_EQ(One.State(), host::dsEdit);
    Change(*Remote, 3);

    const TRow New = Changed(Model[1], One.Name);
    One.Must(opSet, New);
    One.Must(opPost);
    Model[1] = New;
    Change(Two, 2);
    Change(Two, 1);
    ExpectTableHoldsTheModel();
}

}  // namespace
