// The disk table and database objects where one operation meets another: a drop or rename and the table
// object it frees (an open by another cursor while it waits, a shared file's locks), sessions of one
// single-user object that share a change set, batches that end early (aborted, beside another cursor's
// commit, their cursor closed), the temporary index store and the file's commit, stored index changes
// refused in a transaction, a read frame nested in another table's, a close that cannot release its table
// lock, BLOB values an edited record leaves in the cache when deleted, and the exclusive-open flag after
// its cursor leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRManagers.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "platform/Files.h"
#include "platform/SystemPolicy.h"
#include "tests/storage/DiskTableTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/TableLocksTestSupport.h"

namespace {

using disktabletest::AddField;
using disktabletest::AddIndex;
using disktabletest::TDiskCursor;
using disktabletest::TDiskSession;
using disktabletest::TDiskWorld;
using disktest::CodeOf;
using TIds = std::vector<std::int64_t>;

// ---- tables, rows and sessions ----------------------------------------------------------------------------------

// An integer ID, and a BLOB field B when asked (the definitions are made once).
const TKVRFieldDefs& Fields(bool Blob = false) {
    const auto Make = [](bool WithBlob) {
        auto F = std::make_unique<TKVRFieldDefs>();
        AddField(*F, "ID", dtInteger);
        if (WithBlob) AddField(*F, "B", dtBlob);
        return F;
    };
    static const std::unique_ptr<TKVRFieldDefs> Plain = Make(false), WithBlob = Make(true);
    return Blob ? *WithBlob : *Plain;
}

// A stored index BYID on ID.
const TKVRIndexDefs& ById() {
    static const std::unique_ptr<TKVRIndexDefs> X = [] {
        auto D = std::make_unique<TKVRIndexDefs>();
        AddIndex(*D, "BYID", {"ID"});
        return D;
    }();
    return *X;
}

// A new row Id (with BLOB value Blob when the table has B) through the cursor.
bool Insert(TDiskCursor& C, std::int64_t Id, const std::string& Blob = std::string()) {
    C.Table().ReleaseRecordBuffer(C.CurrentRecord);
    C.Clear();
    C.SetInt("ID", Id);
    if (!Blob.empty()) C.WriteBlob("B", Blob);
    return C.InsertRow();
}

// The IDs in the cursor's order.
TIds Ids(TDiskCursor& C) {
    TIds Out;
    C.Rewind();
    while (C.Step()) Out.push_back(C.Int("ID"));
    C.Table().ReleaseRecordBuffer(C.CurrentRecord);
    return Out;
}

std::vector<std::string> Names(TDiskWorld& W) {
    std::vector<std::string> N;
    W.Database->GetTableNames(N);
    return N;
}

TDiskCursor& OpenExclusive(TDiskWorld& W, std::string_view Name) {
    W.Cursors.push_back(std::make_unique<TDiskCursor>(Name, &W.Session));
    W.Cursors.back()->Exclusive = 1;
    try {
        W.Cursors.back()->Open(*W.Database);
    } catch (...) {
        W.Cursors.pop_back();
        throw;
    }
    return *W.Cursors.back();
}

// Rows From .. To - 1 through the cursor; False at the first that is not inserted.
bool InsertRange(TDiskCursor& C, std::int64_t From, std::int64_t To) {
    for (std::int64_t Id = From; Id < To; ++Id)
        if (!Insert(C, Id)) return false;
    return true;
}

// A table as a later connection reads the file: its rows (in ID order) and its stored RecordCount. The
// caller's own connections must not hold the file single-user.
void ExpectStored(const std::string& File, std::string_view Name, TIds Rows, bool MultiUser = false) {
    TDiskWorld R(File, false, MultiUser);
    TDiskCursor& C = R.Open(Name);
    TIds Found = Ids(C);
    std::sort(Found.begin(), Found.end());
    std::sort(Rows.begin(), Rows.end());
    EXPECT_EQ(Found, Rows) << Name;
    EXPECT_EQ(C.Table().GetRecordCount(C), std::int64_t(Rows.size())) << Name << ": the stored count";
}

// The header of the file: its CommitCounter and State.
std::int32_t CommitCounter(const std::string& File) {
    const std::string B = disktest::ReadAll(File);
    return std::int32_t(std::uint32_t(std::uint8_t(B.at(38))) | std::uint32_t(std::uint8_t(B.at(39))) << 8 |
                        std::uint32_t(std::uint8_t(B.at(40))) << 16 | std::uint32_t(std::uint8_t(B.at(41))) << 24);
}
std::int32_t HeaderState(const std::string& File) { return std::uint8_t(disktest::ReadAll(File).at(42)); }

// The table operations that need the table closed run through a cursor of their own; a call that fails
// leaves the table object to be freed when no cursor uses it. Answers the code raised.
template <typename F>
std::int32_t OnClosedTable(TDiskWorld& W, std::string_view Name, F&& Op, std::string* Message = nullptr) {
    TDiskCursor Handle(Name, &W.Session);
    auto& T = static_cast<TKVRDiskTableData&>(W.Database->GetTableData(Handle));
    const std::int32_t Code = CodeOf([&] { Op(T, Handle); }, Message);
    if (Code != 0) T.FreeIfNoCursors();
    return Code;
}
std::int32_t Drop(TDiskWorld& W, std::string_view Name, std::string* Message = nullptr) {
    return OnClosedTable(W, Name, [](TKVRDiskTableData& T, TDiskCursor& C) { T.DeleteTable(&C, false); }, Message);
}

// Lock waits of a few tries whose sleeps are counted, not slept; a hook set in OnSleep runs once, at the
// next sleep of any wait (the waits of the table-lock manager release the database object's lock for it).
class KVRDiskRegress : public testing::Test {
protected:
    static platform::TSystemPolicy WithSleepHook(KVRDiskRegress* Self) {
        platform::TSystemPolicy P = platform::SystemPolicy();
        P.Sleep = [Counted = P.Sleep, Self](std::int32_t Ms) {
            Counted(Ms);
            if (!Self->OnSleep) return;
            const std::function<void()> Hook = std::move(Self->OnSleep);
            Self->OnSleep = nullptr;
            Hook();
        };
        return P;
    }
    std::int32_t Sleeps() const { return Locks.Sleeps; }

    void InsertBesideATemporaryIndexWithFailingWrites(bool MultiUser);
    void ReadInsideAnotherTablesFrame(const std::function<std::int64_t(TDiskCursor&)>& Read);

    std::function<void()> OnSleep;
    lockstest::LockPolicy Locks;
    platform::TScopedSystemPolicy Hooked{WithSleepHook(this)};
    disktest::TempDir Dir;
    std::string File = Dir.File("regress.kvr");
    disktest::FaultPlanGuard Faults;
};

// ---- dropping and renaming ----------------------------------------------------------------------------------------

// A drop that succeeds frees the table object as its last step: nothing writes into it afterwards (the
// sanitizer build stops at such a write), the rows, index and BLOB values go, and the name is free again.
TEST_F(KVRDiskRegress, ASuccessfulDropTouchesNothingOfTheFreedTableObject) {
    TDiskWorld W(File);
    TDiskCursor& C = W.Create("T", Fields(true), ById());
    for (std::int64_t Id = 1; Id <= 3; ++Id) ASSERT_TRUE(Insert(C, Id, std::string(std::size_t(3000 * Id), 'a')));
    W.CloseAll();
    std::string Message;
    EXPECT_EQ(Drop(W, "T", &Message), 0) << Message;
    EXPECT_TRUE(Names(W).empty());
    EXPECT_TRUE(W.Database->GetTables().empty()) << "the table object is gone";
    EXPECT_TRUE(Ids(W.Create("T", Fields())).empty());
}

// While a drop or rename waits for its exclusive lock (another handle has the table open exclusively), an
// open of the table by any other cursor, of the dropping session or of another, is refused at once with
// 20209 and leaves no cursor with the table; the drop or rename then goes through once the other handle
// closes, and frees the table object with no cursor left in it.
TEST_F(KVRDiskRegress, AnOpenDuringADropOrRenameByAnotherCursorIsRefused) {
    for (const auto& Case : {std::pair{false, false}, std::pair{false, true}, std::pair{true, false},
                             std::pair{true, true}}) {
        const bool Rename = Case.first, OtherSession = Case.second;
        const std::string What = std::string(Rename ? "rename" : "drop") + (OtherSession ? "-other" : "-same");
        SCOPED_TRACE(What);
        const std::string Name = Dir.File(What);
        TDiskWorld A(Name, true, true);
        ASSERT_TRUE(Insert(A.Create("T", Fields()), 1));
        A.CloseAll();
        TDiskSession Other;
        Other.Database = A.Database.get();
        Other.MultiUser = 1;
        A.Database->ConnectSession(Other);
        TDiskWorld Holder(Name, false, true);
        OpenExclusive(Holder, "T");

        std::int32_t ProbeCode = -1;
        std::int32_t ProbeSleeps = -1;
        bool ProbeOpen = true;
        std::size_t CursorsAfterProbe = 0;
        OnSleep = [&] {
            // The other handle lets go, so that nothing but the drop itself stands in the probe's way.
            Holder.CloseAll();
            TDiskCursor Probe("T", OtherSession ? &Other : &A.Session);
            const std::int32_t Before = Sleeps();
            ProbeCode = CodeOf([&] { Probe.Open(*A.Database); });
            ProbeSleeps = Sleeps() - Before;
            ProbeOpen = Probe.IsOpen();
            if (TKVRTableData* T = A.Database->FindTableData(Probe)) CursorsAfterProbe = T->GetCursors().size();
        };
        std::string Message;
        const std::int32_t Code = OnClosedTable(A, "T", [&](TKVRDiskTableData& T, TDiskCursor& C) {
            if (Rename)
                T.RenameTable("V", &C);
            else
                T.DeleteTable(&C, false);
        }, &Message);
        EXPECT_EQ(Code, 0) << Message;
        EXPECT_FALSE(OnSleep) << "the drop waited for its lock";
        EXPECT_EQ(ProbeCode, errDiskOpenTableLocked);
        EXPECT_EQ(ProbeSleeps, 0) << "refused without a wait";
        EXPECT_FALSE(ProbeOpen);
        EXPECT_EQ(CursorsAfterProbe, 1u) << "the dropping cursor only";
        EXPECT_TRUE(A.Database->GetTables().empty());
        EXPECT_EQ(Names(A), Rename ? std::vector<std::string>{"V"} : std::vector<std::string>{});
        if (Rename) {
            TDiskCursor Renamed("V", &Other);
            Renamed.Open(*A.Database);
            EXPECT_EQ(Ids(Renamed), TIds{1});
        }
        A.Database->DisconnectSession(Other);
    }
}

// A drop in a shared file that another handle had open (and closed) goes through: the table leaves the
// list for that handle too, the dropping session keeps no lock, and a table of that name can be made again.
TEST_F(KVRDiskRegress, ADropInASharedFileGoesThroughAndKeepsNoLock) {
    TDiskWorld A(File, true, true);
    TDiskCursor& C = A.Create("T", Fields());
    ASSERT_TRUE(InsertRange(C, 1, 4));
    A.CloseAll();
    TDiskWorld B(File, false, true);
    EXPECT_EQ(Ids(B.Open("T")), (TIds{1, 2, 3}));
    B.CloseAll();

    std::string Message;
    EXPECT_EQ(Drop(A, "T", &Message), 0) << Message;
    EXPECT_TRUE(Names(A).empty());
    EXPECT_FALSE(A.Database->LockManager()->HoldsLocks(A.Session.SessionID));
    EXPECT_TRUE(Names(B).empty());
    EXPECT_EQ(CodeOf([&] { B.Open("T"); }), errTableListNoTableFiles) << "gone, not locked";
    ASSERT_TRUE(Insert(B.Create("T", Fields()), 7));
    EXPECT_EQ(Names(A), std::vector<std::string>{"T"});
    TDiskCursor& Again = A.Open("T");
    EXPECT_EQ(Again.Table().GetRecordCount(Again), 1);
}

// A shared handle reads the rows another handle stored on pages that handle added to the file: a page past
// the count this handle's header copy knows is not taken for one cut off with the free tail before the header
// was read again.
TEST_F(KVRDiskRegress, ASharedHandleReadsRowsOnPagesAnotherHandleAdded) {
    TDiskWorld A(File, true, true);
    TDiskWorld B(File, false, true);
    ASSERT_TRUE(Insert(B.Create("T", Fields()), 7));
    TDiskCursor& C = A.Open("T");
    EXPECT_EQ(C.Table().GetRecordCount(C), 1);
    EXPECT_EQ(Ids(C), TIds{7});
}

// ---- sessions of a single-user object --------------------------------------------------------------------------

// The sessions of a single-user object share one change set: a session leaving in a transaction while
// another stays leaves the set to the other, whose commit stores its row; the last session leaving in a
// transaction rolls the set back.
TEST_F(KVRDiskRegress, ASingleUserSessionLeavingInATransactionRollsBackOnlyAsTheLast) {
    {
        TDiskWorld W(File);
        W.Create("T", Fields());
        W.CloseAll();
        TDiskSession S2;
        S2.Database = W.Database.get();
        W.Database->ConnectSession(S2);
        ASSERT_EQ(S2.SessionID, W.Session.SessionID) << "one change set";
        {
            TDiskCursor C2("T", &S2);
            C2.Open(*W.Database);
            S2.StartTransaction();
            ASSERT_TRUE(Insert(C2, 7));
            W.Session.StartTransaction();
            W.Database->DisconnectSession(W.Session);
            EXPECT_EQ(Ids(C2), TIds{7}) << "the other session's row is still there";
            S2.Commit(false);
            EXPECT_EQ(Ids(C2), TIds{7});

            S2.StartTransaction();
            ASSERT_TRUE(Insert(C2, 8));
        }
        W.Database->DisconnectSession(S2);
        EXPECT_FALSE(W.Database->IsOpen());
    }
    ExpectStored(File, "T", {7});  // 7 committed, 8 rolled back with the last session
}

// ---- batches ------------------------------------------------------------------------------------------------------

// A new file with tables T and U, a cursor of the world's session open on each.
struct TTwoTables {
    TDiskWorld W;
    TDiskCursor& CT;
    TDiskCursor& CU;
    TTwoTables(const std::string& Name, bool MultiUser)
        : W(Name, true, MultiUser), CT(W.Create("T", Fields())), CU(W.Create("U", Fields())) {}
};

// An abort outside a transaction rolls the whole session back, as a rollback does: a batch of another
// cursor of the session loses its rows too, and every open table takes its committed state back, so that
// what that cursor writes afterwards is stored with the right count. The database byte lock of a
// single-user file is held once per batch.
TEST_F(KVRDiskRegress, AnAbortedBatchRollsTheSessionBackForEveryOpenTable) {
    for (const bool MultiUser : {false, true}) {
        SCOPED_TRACE(MultiUser ? "multi-user" : "single-user");
        const std::string Name = Dir.File(MultiUser ? "abort-m" : "abort-s");
        {
            TTwoTables Two(Name, MultiUser);
            TDiskCursor& CT = Two.CT;
            TDiskCursor& CU = Two.CU;
            ASSERT_TRUE(Insert(CU, 100));
            TKVRDiskPageManager& Pages = *Two.W.Database->DiskPageManager();
            CT.Table().BeginBatch(CT);
            CU.Table().BeginBatch(CU);
            EXPECT_EQ(Pages.DatabaseLockCount(), MultiUser ? 0 : 2);
            ASSERT_TRUE(InsertRange(CT, 0, 3));
            ASSERT_TRUE(InsertRange(CU, 0, 3));
            CT.Table().AbortBatch(CT);
            EXPECT_EQ(CT.InBatch, 0);
            EXPECT_EQ(CU.InBatch, 1) << "the other cursor's batch goes on";
            EXPECT_EQ(Pages.DatabaseLockCount(), MultiUser ? 0 : 1);
            EXPECT_TRUE(Ids(CT).empty());
            EXPECT_EQ(Ids(CU), TIds{100}) << "the session's whole set went";
            EXPECT_EQ(CU.Table().GetRecordCount(CU), 1);
            CU.Table().EndBatch(CU);
            EXPECT_EQ(Pages.DatabaseLockCount(), 0);
            ASSERT_TRUE(Insert(CU, 10));
            EXPECT_EQ(CU.Table().GetRecordCount(CU), 2);
        }
        ExpectStored(Name, "T", {}, MultiUser);
        ExpectStored(Name, "U", {10, 100}, MultiUser);
    }
}

// A batch shares its session's change set: a change of another cursor of the session outside any batch
// commits the set, the batch's rows with it, and a later abort has nothing left to discard.
TEST_F(KVRDiskRegress, AnotherCursorsCommitInTheSessionCommitsTheBatchToo) {
    for (const bool MultiUser : {false, true}) {
        SCOPED_TRACE(MultiUser ? "multi-user" : "single-user");
        const std::string Name = Dir.File(MultiUser ? "shared-m" : "shared-s");
        {
            TTwoTables Two(Name, MultiUser);
            TDiskCursor& CT = Two.CT;
            CT.Table().BeginBatch(CT);
            ASSERT_TRUE(InsertRange(CT, 0, 3));
            const std::int32_t Commits = CommitCounter(Name);
            ASSERT_TRUE(Insert(Two.CU, 1));
            EXPECT_EQ(CommitCounter(Name), Commits + 1);
            CT.Table().AbortBatch(CT);
            EXPECT_EQ(CT.InBatch, 0);
            EXPECT_EQ(Two.W.Database->DiskPageManager()->DatabaseLockCount(), 0);
            EXPECT_EQ(Ids(CT), (TIds{0, 1, 2}));
            EXPECT_EQ(CT.Table().GetRecordCount(CT), 3);
        }
        ExpectStored(Name, "T", {0, 1, 2}, MultiUser);
        ExpectStored(Name, "U", {1}, MultiUser);
    }
}

// A batch whose commit fails part-way takes nothing to the file, then or later: its rows go as an aborted
// batch's do, so the next change commits alone and the table reads as it was before the batch.
TEST_F(KVRDiskRegress, ABatchWhoseCommitFailsLeavesNothingForTheNextCommit) {
    for (const bool MultiUser : {false, true}) {
        std::int32_t Failed = 0;
        for (std::int64_t K = 1; K <= 60; ++K) {
            SCOPED_TRACE(std::string(MultiUser ? "multi-user" : "single-user") + ", write " + std::to_string(K));
            const std::string Name = Dir.File("batch" + std::to_string(MultiUser) + "-" + std::to_string(K));
            TIds Expected{0};
            std::int32_t Code = 0;
            {
                TDiskWorld W(Name, true, MultiUser);
                TDiskCursor& C = W.Create("T", Fields());
                ASSERT_TRUE(Insert(C, 0));
                C.Table().BeginBatch(C);
                ASSERT_TRUE(InsertRange(C, 1, 4));
                platform::TFaultPlan Plan;
                Plan.FailWriteAt = K;
                platform::SetFaultPlan(Plan);
                Code = CodeOf([&] { C.Table().EndBatch(C); });
                platform::ClearFaultPlan();
                EXPECT_EQ(C.InBatch, 0);
                // A commit that fails after its State 1 leaves a file to repair: another matter.
                if (Code != 0 && HeaderState(Name) != 2) continue;
                if (Code == 0) Expected = {0, 1, 2, 3};
                else ++Failed;
                EXPECT_EQ(Ids(C), Expected);
                ASSERT_TRUE(Insert(C, 9));
                Expected.push_back(9);
                EXPECT_EQ(Ids(C), Expected);
            }
            ExpectStored(Name, "T", Expected, MultiUser);
            if (Code == 0) break;
            ASSERT_LT(K, 60) << "the commit always failed";
        }
        EXPECT_GT(Failed, 0) << "no write of the commit failed cleanly";
    }
}

bool EvenID(void*, TKVRCursor& C) { return static_cast<TDiskCursor&>(C).Int("ID") % 2 == 0; }

// An aborted batch brings the table's change counter back: the filter bitmap and index positions its
// cursors stamped in the batch are dropped, so that a later change that brings the counter to the stamped
// value again does not make them current.
TEST_F(KVRDiskRegress, AnAbortedBatchDropsTheCursorsStamps) {
    TDiskWorld W(File);
    TDiskCursor& F = W.Create("T", Fields());
    ASSERT_TRUE(InsertRange(F, 0, 6));
    const std::vector<TKVRRecordID> At = F.Walk();
    ASSERT_EQ(At.size(), 6u);
    F.RecordBitmap = std::make_unique<TKVRRecordBitmap>(&F.Table());
    F.FilterRecordCallback = EvenID;
    F.Table().RebuildFilterBitmap(F);
    EXPECT_EQ(Ids(F), (TIds{0, 2, 4}));

    F.Table().BeginBatch(F);
    ASSERT_TRUE(F.DeleteRow(At[2]));
    F.PositionCache.FirstPosition = 1;
    F.PositionCache.SecondPosition = 2;
    F.Table().AbortBatch(F);
    EXPECT_EQ(F.PositionCache.FirstPosition, -1);
    EXPECT_EQ(F.PositionCache.SecondPosition, -1);
    TDiskCursor& D = W.Open("T");
    ASSERT_TRUE(D.DeleteRow(At[4]));
    EXPECT_EQ(Ids(F), (TIds{0, 2})) << "2 came back with the abort, 4 went after it";
}

// A cursor closed in a batch ends it: the database byte lock of the single-user file goes at once (another
// handle is refused for the session slots, 20094, without waiting for the file), and the batch's changes
// wait in the session's set for its commit or rollback.
TEST_F(KVRDiskRegress, ACursorClosedInABatchEndsItAndGivesTheDatabaseLockBack) {
    for (const bool Commit : {true, false}) {
        SCOPED_TRACE(Commit ? "then commit" : "then rollback");
        const std::string Name = Dir.File(Commit ? "closed-c" : "closed-r");
        {
            TDiskWorld W(Name);
            TDiskCursor& C = W.Create("T", Fields());
            C.Table().BeginBatch(C);
            ASSERT_TRUE(Insert(C, 1));
            TKVRDiskPageManager& Pages = *W.Database->DiskPageManager();
            EXPECT_EQ(Pages.DatabaseLockCount(), 1);
            W.CloseAll();
            EXPECT_EQ(Pages.DatabaseLockCount(), 0);
            EXPECT_FALSE(disktest::Contains(disktest::KernelLocks(Name), "360-360"));
            const std::int32_t Before = Sleeps();
            EXPECT_EQ(CodeOf([&] { TDiskWorld Other(Name, false, true); }), errNoSessionSlot);
            EXPECT_EQ(Sleeps(), Before) << "no wait for the database lock";
            if (Commit)
                W.Session.Commit(false);
            else
                W.Session.Rollback();
        }
        ExpectStored(Name, "T", Commit ? TIds{1} : TIds{});
    }
}

// ---- the temporary index store and the file's commit -----------------------------------------------------------

// Temporary index pages go to the spill file while this lives.
struct TNoFreeMemory {
    TNoFreeMemory() { TKVRMemoryManager::SetFreeMemorySource([] { return std::int64_t(0); }); }
    ~TNoFreeMemory() { TKVRMemoryManager::SetFreeMemorySource(nullptr); }
    TNoFreeMemory(const TNoFreeMemory&) = delete;
    TNoFreeMemory& operator=(const TNoFreeMemory&) = delete;
};

// An insert beside a temporary index whose pages spill to a file, with every write from the K-th on
// failing, for each K in turn until none fails (the writes of the temporary store, then the file's; one
// inside the file's commit, after its State 1, leaves a file to repair and is passed over): a change
// reported failed is not stored and its counters stay, and the temporary index holds exactly the stored
// rows (a store applied for a change whose commit then failed is rebuilt before its next use); a change
// reported done is stored. The row inserted next is stored and counted either way.
void KVRDiskRegress::InsertBesideATemporaryIndexWithFailingWrites(bool MultiUser) {
    TNoFreeMemory Spill;
    std::vector<std::int32_t> Failures;
    for (std::int64_t K = 1; K <= 60; ++K) {
        SCOPED_TRACE("write " + std::to_string(K));
        const std::string Name = Dir.File("temp" + std::to_string(K));
        TIds Expected{1, 5};
        std::int32_t Code = 0;
        {
            TDiskWorld W(Name, true, MultiUser);
            TDiskCursor& C = W.Create("T", Fields());
            ASSERT_TRUE(Insert(C, 5));
            ASSERT_TRUE(Insert(C, 1));
            bool Created = false;
            std::string Index;
            C.Table().FindOrCreateIndexForFields(&C, {"ID"}, {""}, {""}, Created, Index);
            ASSERT_TRUE(Created);
            C.IndexDefs.Assign(C.Table().IndexManager->IndexDefs);
            C.SetIndexName(Index);
            ASSERT_EQ(Ids(C), Expected);

            platform::TFaultPlan Plan;
            Plan.FailWriteAt = K;
            Plan.FailCount = 1 << 20;
            platform::SetFaultPlan(Plan);
            C.Table().ReleaseRecordBuffer(C.CurrentRecord);
            C.Clear();
            C.SetInt("ID", 3);
            std::string Message;
            Code = CodeOf([&] { C.InsertRow(); }, &Message);
            platform::ClearFaultPlan();
            // A commit that fails after its State 1 leaves a file to repair: another matter.
            if (Code != 0 && HeaderState(Name) != 2) continue;
            if (Code == 0)
                Expected = {1, 3, 5};
            else
                Failures.push_back(Code);
            EXPECT_EQ(C.Table().GetRecordCount(C), std::int64_t(Expected.size())) << Message;
            EXPECT_EQ(Ids(C), Expected) << "the temporary index after the insert; " << Message;
            ASSERT_TRUE(Insert(C, 2));
            Expected.insert(Expected.begin() + 1, 2);
            EXPECT_EQ(Ids(C), Expected) << "the temporary index after the next insert";
            EXPECT_EQ(C.Table().GetRecordCount(C), std::int64_t(Expected.size()));
        }
        ExpectStored(Name, "T", Expected);
        if (Code == 0) break;  // no write of the insert was left to fail
        ASSERT_LT(K, 60) << "the insert always failed";
    }
    EXPECT_TRUE(std::find(Failures.begin(), Failures.end(), errTempSpillPageWrite) != Failures.end())
        << "a write of the temporary store failed";
    EXPECT_TRUE(std::find(Failures.begin(), Failures.end(), errWriteHeader) != Failures.end())
        << "the file's commit could not start";
}

TEST_F(KVRDiskRegress, AnInsertBesideATemporaryIndexIsStoredExactlyWhenItReportsSuccessShared) {
    InsertBesideATemporaryIndexWithFailingWrites(true);
}

// In a file that is not shared too, a temporary index the failed commit left invalid is rebuilt before its
// next use: a walk by it answers the stored rows {1, 5}, and the next insert is met once.
TEST_F(KVRDiskRegress, AnInsertBesideATemporaryIndexIsStoredExactlyWhenItReportsSuccessSingleUser) {
    InsertBesideATemporaryIndexWithFailingWrites(false);
}

// ---- definitions in a transaction --------------------------------------------------------------------------------

// A stored index is neither added nor dropped inside a transaction (38600), and nothing of either call
// stays: the definitions in memory and in the file, the session's change set, the keys of rows written
// after the rollback. A temporary index is still made inside one.
TEST_F(KVRDiskRegress, StoredIndexesChangeOutsideTransactionsOnly) {
    {
        TDiskWorld W(File);
        TDiskCursor& C = W.Create("T", Fields(), ById());
        ASSERT_TRUE(InsertRange(C, 0, 3));
        const std::int32_t Stored = C.Table().IndexManager->IndexDefs.FindIndexDef("BYID")->ObjectID;
        TKVRIndexDefs More;
        AddIndex(More, "BYID2", {"ID"});
        const std::int32_t Commits = CommitCounter(File);

        W.Session.StartTransaction();
        EXPECT_EQ(CodeOf([&] { C.Table().AddIndex(More.GetIndexDef(0), &C); }), errDiskTableInTransaction);
        EXPECT_EQ(CodeOf([&] { C.Table().DeleteIndex(Stored, &C); }), errDiskTableInTransaction);
        EXPECT_EQ(C.Table().IndexManager->IndexDefs.GetCount(), 1);
        const TKVRSessionPageSet* Set = W.Database->PageManager->FindSession(W.Session.SessionID);
        EXPECT_TRUE(Set == nullptr || Set->Empty()) << "nothing waits in the transaction";
        bool Created = false;
        std::string Temporary;
        EXPECT_EQ(CodeOf([&] { C.Table().FindOrCreateIndexForFields(&C, {"ID"}, {"DESC"}, {""}, Created, Temporary); }), 0);
        EXPECT_TRUE(Created);
        W.Session.Rollback();
        EXPECT_EQ(CommitCounter(File), Commits);
        ASSERT_TRUE(InsertRange(C, 3, 6));
    }
    TDiskWorld R(File, false);
    TDiskCursor& C = R.Open("T");
    ASSERT_EQ(C.IndexDefs.GetCount(), 1);
    C.SetIndexName("BYID");
    EXPECT_EQ(Ids(C), (TIds{0, 1, 2, 3, 4, 5}));
}

// ---- reads -------------------------------------------------------------------------------------------------------

// What a read of U does inside T's read frame, and the records T's filter saw of U.
struct TNestedProbe {
    std::function<std::int64_t(TDiskCursor&)> Read;
    TDiskCursor* U = nullptr;
    TDiskCursor* OtherU = nullptr;  // another handle's cursor on U
    std::int32_t Calls = 0;
    TIds Seen;
};

bool ReadUInFilter(void* Data, TKVRCursor&) {
    TNestedProbe& P = *static_cast<TNestedProbe*>(Data);
    P.Seen.push_back(P.Read(*P.U));
    // Between the two reads of U, another handle commits a row to it.
    if (P.Calls++ == 0) {
        EXPECT_TRUE(Insert(*P.OtherU, 99));
    }
    return false;
}

// In a shared file a table read inside another table's read frame (a filter of T reading U) sees U as
// committed: another handle's insert into U between two such reads is seen by the second.
void KVRDiskRegress::ReadInsideAnotherTablesFrame(const std::function<std::int64_t(TDiskCursor&)>& Read) {
    TDiskWorld A(File, true, true);
    TDiskCursor& T = A.Create("T", Fields());
    ASSERT_TRUE(Insert(T, 1));
    ASSERT_TRUE(Insert(T, 2));
    TDiskCursor& UA = A.Create("U", Fields());
    ASSERT_TRUE(Insert(UA, 1));
    TDiskWorld B(File, false, true);
    TNestedProbe Probe;
    Probe.Read = Read;
    Probe.U = &UA;
    Probe.OtherU = &B.Open("U");
    T.FilterRecordCallback = ReadUInFilter;
    T.FilterRecordData = &Probe;
    T.Rewind();
    EXPECT_FALSE(T.Step());
    EXPECT_EQ(Probe.Seen, (TIds{1, 2}));
    EXPECT_EQ(Read(UA), 2) << "outside T's frame";
}

TEST_F(KVRDiskRegress, ATableWalkedInsideAnotherTablesFrameSeesItsCommittedRows) {
    ReadInsideAnotherTablesFrame([](TDiskCursor& U) { return std::int64_t(U.Walk().size()); });
}

// A count of U taken inside T's frame reads U's state as committed: U is the session's current table while
// its state is read, so its pages are not judged by T's table and counter.
TEST_F(KVRDiskRegress, ATableCountedInsideAnotherTablesFrameSeesItsCommittedCount) {
    ReadInsideAnotherTablesFrame([](TDiskCursor& U) { return U.Table().GetRecordCount(U); });
}

// ---- closing ----------------------------------------------------------------------------------------------------

// A close whose table lock cannot be released (no byte lock can be had) is reported (20204) once the cursor
// has left the table; the lock stays with the session, keeping another handle's exclusive open out, until
// the session disconnects.
TEST_F(KVRDiskRegress, ACloseThatCannotReleaseItsTableLockIsReported) {
    TDiskWorld A(File, true, true);
    A.Create("T", Fields());
    A.CloseAll();
    TDiskCursor C("T", &A.Session);
    C.Open(*A.Database);
    TKVRDiskTableData& T = C.Table();
    platform::TFaultPlan Plan;
    Plan.LockError = EAGAIN;
    platform::SetFaultPlan(Plan);
    const std::int32_t Code = CodeOf([&] { T.CloseTable(C); });
    platform::ClearFaultPlan();
    EXPECT_EQ(Code, errTableUnlockByte);
    EXPECT_TRUE(T.GetCursors().empty()) << "the cursor left the table";
    EXPECT_EQ(C.TableLocked, 0);
    EXPECT_TRUE(A.Database->LockManager()->HoldsLocks(A.Session.SessionID));
    C.Close();

    TDiskWorld B(File, false, true);
    EXPECT_EQ(CodeOf([&] { OpenExclusive(B, "T"); }), errDiskOpenExclusiveLocked);
    A.Disconnect();
    EXPECT_EQ(CodeOf([&] { OpenExclusive(B, "T"); }), 0);
}

// ---- BLOB values -------------------------------------------------------------------------------------------------

// A record whose edit wrote a BLOB value and that is then deleted leaves no cached value behind, whether it
// stored a value before and whether the cursor then stands on a neighbour or at BOF.
TEST_F(KVRDiskRegress, ADeletedRecordsEditedBlobValueLeavesTheCache) {
    for (const auto& [StoredValue, Neighbour] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, true},
                                                 std::pair{false, false}}) {
        const std::string What = std::string(StoredValue ? "replaced" : "added") + (Neighbour ? "-neighbour" : "-alone");
        SCOPED_TRACE(What);
        TDiskWorld W(Dir.File(What));
        TDiskCursor& C = W.Create("T", Fields(true));
        ASSERT_TRUE(Insert(C, 1, StoredValue ? std::string(5000, 's') : std::string()));
        const TKVRRecordID First = C.RecordID;
        if (Neighbour) {
            ASSERT_TRUE(Insert(C, 2, std::string(700, 'n')));
        }
        TKVRDiskBlobManager& Blobs = *C.Table().Blobs();
        C.Table().ReleaseRecordBuffer(C.CurrentRecord);
        ASSERT_EQ(Blobs.CachedBlobCount(), 0u);

        ASSERT_TRUE(C.ReadRow(First));
        C.WriteBlob("B", std::string(9000, 'e'));
        EXPECT_GE(Blobs.CachedBlobCount(), 1u);
        ASSERT_TRUE(C.Table().DeleteRecord(C));
        EXPECT_EQ(C.BOF, Neighbour ? 0 : 1);
        C.Table().ReleaseRecordBuffer(C.CurrentRecord);
        EXPECT_EQ(Blobs.CachedBlobCount(), 0u);
        EXPECT_EQ(Ids(C), Neighbour ? TIds{2} : TIds{});
    }
}

// ---- opening -----------------------------------------------------------------------------------------------------

// The table counts as opened exclusively only while an exclusive cursor has it: once that cursor leaves,
// an exclusive open beside the cursors still there is refused (20242), and is not left with the table.
TEST_F(KVRDiskRegress, TheExclusiveOpenLastsAsLongAsItsCursor) {
    for (const bool MultiUser : {false, true}) {
        SCOPED_TRACE(MultiUser ? "multi-user" : "single-user");
        TDiskWorld W(Dir.File(MultiUser ? "excl-m" : "excl-s"), true, MultiUser);
        W.Create("T", Fields());
        W.CloseAll();
        TKVRDiskTableData& T = OpenExclusive(W, "T").Table();
        TDiskCursor& Shared = W.Open("T");
        EXPECT_TRUE(T.OpenedExclusive());
        EXPECT_EQ(CodeOf([&] { OpenExclusive(W, "T"); }), 0) << "beside an exclusive cursor";
        W.Cursors.pop_back();
        W.Cursors.erase(W.Cursors.begin());
        ASSERT_EQ(T.GetCursors().size(), 1u);
        EXPECT_FALSE(T.OpenedExclusive());
        EXPECT_EQ(CodeOf([&] { OpenExclusive(W, "T"); }), errDiskOpenExclusiveCursors);
        EXPECT_EQ(T.GetCursors().size(), 1u);
        EXPECT_TRUE(Ids(Shared).empty());
        W.CloseAll();
        EXPECT_EQ(CodeOf([&] { OpenExclusive(W, "T"); }), 0) << "alone";
    }
}

}  // namespace
