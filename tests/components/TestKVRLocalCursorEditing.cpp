// Record editing and BLOB streams of the local cursor in one process.
//
// Two multi-user sessions of the process with different session names on one file get two database
// objects, each with a file handle of its own, so their table and record locks (byte locks of the file)
// refuse each other as those of two processes do. Lock budgets are cut to a few tries of 1 ms, so a refused
// lock is reported at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/storage/disk/KVRDiskBlobs.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "engine/storage/disk/KVRTableLocks.h"
#include "engine/storage/KVRManagers.h"
#include "engine/storage/memory/KVRMemEngine.h"
#include "tests/components/LocalCursorTestSupport.h"
#include "tests/storage/DiskStoreTestSupport.h"  // ContentPages

namespace {

using namespace localtest;

// A few tries of 1 ms for every lock a record operation or a read waits for.
platform::TSystemPolicy ShortLockPolicy() {
    platform::TSystemPolicy P = disktest::FastPolicy();
    P.TableOpenLock = {3, 1};
    P.TableReadLock = {3, 1};
    P.CommitWriteLock = {3, 1};
    P.KeepEditLock = {3, 1};
    P.EditTableLock = {2, 1};
    P.RecordLock = {2, 1};
    P.PostTableLock = {2, 1};
    P.DeleteTableLock = {2, 1};
    P.OpenBlobReadLock = {2, 1};
    return P;
}

// ITEMS: ID (primary key), NAME (NOT NULL), NOTES (memo).
void ItemDefs(TTableDefs& D) {
    AddField(D.Fields, "ID", dtInteger);
    AddField(D.Fields, "NAME", dtString, 20);
    AddField(D.Fields, "NOTES", dtMemo);
    AddIndex(D.Indexes, "PK", {"ID"}, true, true);
    auto NotNull = std::make_unique<TKVRConstraintDefNotNull>();
    NotNull->SetName("NAME_REQUIRED");
    NotNull->SetTargetName("NAME");
    D.Constraints.Add(std::move(NotNull));
    // The key constraint the dataset's definitions give a primary index.
    D.Constraints.Add(MakeConstraintFromIndex(D.Indexes.GetIndexDef(0)));
}

void CreateItems(TKVRBaseSession& S) {
    TTableDefs D;
    ItemDefs(D);
    CreateTable(S, "ITEMS", D);
}

// The options of a multi-user connection named Name.
TConnectOptions Shared(std::string Name) {
    TConnectOptions O;
    O.MultiUser = true;
    O.SessionName = std::move(Name);
    return O;
}

std::int32_t InsertItem(TTestCursor& C, std::int64_t Id, std::string_view Name, std::string_view Notes = "") {
    return C.InsertRow([&](TTestCursor& X) {
        X.SetInt("ID", Id);
        X.SetText("NAME", Name);
        if (!Notes.empty()) X.WriteBlob("NOTES", Notes, true);
    });
}

// Puts the cursor on the row whose ID is Id.
bool MoveTo(TTestCursor& C, std::int64_t Id) {
    C.First();
    while (C.Next())
        if (C.Int("ID") == Id) return true;
    return false;
}

TKVRRecordID BookmarkOf(const TTestCursor& C) { return TKVRRecordID::Load(C.CurrentRecord + C.BookmarkOffset); }

// ID -> NAME of every row.
using TRows = std::map<std::int64_t, std::string>;
TRows Names(TTestCursor& C) {
    TRows M;
    C.First();
    while (C.Next()) M[C.Int("ID")] = C.Text("NAME");
    return M;
}

TKVRDiskDatabaseData& DiskDatabase(TKVRLocalSession& S) {
    auto* Db = dynamic_cast<TKVRDiskDatabaseData*>(S.DatabaseData());
    if (!Db) throw std::logic_error("not a disk database");
    return *Db;
}

// The table and record locks the session holds on its database object, the shared locks of open cursors
// left out.
using TLocks = std::vector<int>;
TLocks HeldLocks(TKVRLocalSession& S) {
    TLocks Types;
    for (const auto& E : DiskDatabase(S).LockManager()->List(S.SessionID).Entries())
        if (E.LockType != ltShared) Types.push_back(E.LockType);
    return Types;
}

bool Holds(TKVRLocalSession& S, TKVRTableLockType Type) {
    const auto Types = HeldLocks(S);
    return std::find(Types.begin(), Types.end(), int(Type)) != Types.end();
}

// Whether Other's session can take a transaction edit lock at once, which an edit, transaction edit or
// write lock of any other session refuses.
bool OtherMayWrite(TTestCursor& Other) {
    if (!Other.LockTable(ltTransactionEdit, 1, 0, false)) return false;
    Other.UnlockTable(ltTransactionEdit, false);
    return true;
}

// Whether another session holds the record lock of row Id, as Other's session sees it.
bool RowLockedFor(TTestCursor& Other, std::int64_t Id) {
    if (!MoveTo(Other, Id)) throw std::logic_error("no row " + std::to_string(Id));
    return Other.IsRecordLocked();
}

// ---- two sessions of one file ----------------------------------------------------------------------------------

class KVRLocalCursorEditingShared : public ::testing::Test {
protected:
    void SetUp() override {
        CreateDatabaseFile(File);
        A = Connect("DB", File, Shared("A"));
        CreateItems(*A);
        B = Connect("DB", File, Shared("B"));
        ASSERT_NE(A->DatabaseData(), B->DatabaseData());
        CA = std::make_unique<TTestCursor>(*A, "ITEMS");
        CB = std::make_unique<TTestCursor>(*B, "ITEMS");
        CA->Open();
        CB->Open();
        ASSERT_EQ(InsertItem(*CA, 1, "one", "first notes"), 0) << CA->LastErrorText;
        ASSERT_EQ(InsertItem(*CA, 2, "two"), 0) << CA->LastErrorText;
        ASSERT_EQ(InsertItem(*CA, 3, "three"), 0) << CA->LastErrorText;
    }

    TempDir Dir;
    const std::string File = Dir.File("shared.kvr");
    platform::TScopedSystemPolicy Policy{ShortLockPolicy()};
    std::unique_ptr<TKVRLocalSession> A, B;
    std::unique_ptr<TTestCursor> CA, CB;
};

TEST_F(KVRLocalCursorEditingShared, RecordEditedByAnotherSessionIsRefused) {
    ASSERT_TRUE(MoveTo(*CA, 1));
    ASSERT_EQ(CA->BeginEdit(), 0);
    EXPECT_TRUE(Holds(*A, ltEdit));
    EXPECT_TRUE(Holds(*A, ltRecord));
    EXPECT_TRUE(RowLockedFor(*CB, 1));
    EXPECT_FALSE(RowLockedFor(*CB, 2));
    EXPECT_FALSE(CA->IsRecordLocked()) << "a session's own lock is no other's";

    ASSERT_TRUE(MoveTo(*CB, 1));
    EXPECT_EQ(CB->BeginEdit(), -12);
    EXPECT_EQ(CB->Text("NAME"), "one");
    EXPECT_EQ(CB->DeleteRow(), -12);
    EXPECT_EQ(HeldLocks(*B), TLocks{});
    // Another record of the table is free to edit meanwhile.
    ASSERT_TRUE(MoveTo(*CB, 2));
    EXPECT_EQ(CB->EditRow([](TTestCursor& X) { X.SetText("NAME", "two by B"); }), 0) << CB->LastErrorText;

    CA->SetText("NAME", "one by A");
    CA->Post(false);
    ASSERT_EQ(CA->LastErrorCode, 0) << CA->LastErrorText;
    EXPECT_EQ(HeldLocks(*A), TLocks{});
    EXPECT_EQ(HeldLocks(*B), TLocks{});
    EXPECT_FALSE(RowLockedFor(*CB, 1));
    EXPECT_TRUE(OtherMayWrite(*CB));
    EXPECT_TRUE(OtherMayWrite(*CA));
    EXPECT_EQ(Names(*CB), (TRows{{1, "one by A"}, {2, "two by B"}, {3, "three"}}));
}

// An edit ended without a post, by Cancel or by closing the cursor, gives its locks back.
TEST_F(KVRLocalCursorEditingShared, EditEndedWithoutPostGivesItsLocksBack) {
    for (const bool Close : {false, true}) {
        SCOPED_TRACE(Close ? "cursor closed" : "cancelled");
        ASSERT_TRUE(MoveTo(*CA, 2));
        ASSERT_EQ(CA->BeginEdit(), 0);
        CA->SetText("NAME", "never");
        if (Close) {
            CA->Close();
            CA->Open();
        } else {
            CA->Cancel(false);
            EXPECT_EQ(CA->LastErrorCode, 0);
        }
        EXPECT_EQ(HeldLocks(*A), TLocks{});
        EXPECT_FALSE(RowLockedFor(*CB, 2));
        EXPECT_TRUE(OtherMayWrite(*CB));
        EXPECT_EQ(CB->EditRow([](TTestCursor& X) { X.SetText("NAME", "two by B"); }), 0);
        EXPECT_EQ(Names(*CA).at(2), "two by B");
        ASSERT_EQ(CB->EditRow([](TTestCursor& X) { X.SetText("NAME", "two"); }), 0);
    }
}

// The locks of an edit belong to its cursor: what another cursor of the same session does (a cancel, an
// insert, an edit or delete the session's one record lock per table refuses) leaves them held.
TEST_F(KVRLocalCursorEditingShared, AnotherCursorOfTheSessionLeavesTheEditsLocks) {
    TTestCursor Second(*A, "ITEMS");
    Second.Open();
    ASSERT_TRUE(MoveTo(*CA, 1));
    ASSERT_EQ(CA->BeginEdit(), 0);
    ASSERT_TRUE(MoveTo(Second, 2));
    EXPECT_EQ(Second.BeginEdit(), -13);
    Second.Cancel(false);
    EXPECT_EQ(Second.DeleteRow(), -12);
    EXPECT_EQ(InsertItem(Second, 9, "nine"), 0);
    EXPECT_TRUE(RowLockedFor(*CB, 1));
    EXPECT_EQ(CB->BeginEdit(), -12);
    CA->SetText("NAME", "one by A");
    CA->Post(false);
    EXPECT_EQ(CA->LastErrorCode, 0) << CA->LastErrorText;
    EXPECT_EQ(HeldLocks(*A), TLocks{});
    EXPECT_EQ(Names(*CB), (TRows{{1, "one by A"}, {2, "two"}, {3, "three"}, {9, "nine"}}));
}

// What another session's committed change makes of this one's edit or delete of a row it read before.
TEST_F(KVRLocalCursorEditingShared, ChangeOfARowAnotherSessionChangedOrDeleted) {
    enum TOp { opEdit, opDelete };
    struct TCase {
        const char* Name;
        bool OtherDeletes;  // else the other session changes NAME
        TOp Op;
        std::int32_t Expected;
    };
    const TCase Cases[] = {
        {"edit of a changed row", false, opEdit, -4},
        {"edit of a deleted row", true, opEdit, -6},
        {"delete of a changed row", false, opDelete, -5},
        {"delete of a deleted row", true, opDelete, -7},
    };
    std::int64_t Id = 10;
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        ++Id;
        ASSERT_EQ(InsertItem(*CA, Id, "row"), 0);
        ASSERT_TRUE(MoveTo(*CB, Id));
        ASSERT_TRUE(MoveTo(*CA, Id));
        const std::int32_t Other = K.OtherDeletes ? CA->DeleteRow()
                                                  : CA->EditRow([](TTestCursor& X) { X.SetText("NAME", "by A"); });
        ASSERT_EQ(Other, 0);
        const TKVRRecordID At = BookmarkOf(*CB);
        if (K.Op == opEdit) {
            EXPECT_EQ(CB->BeginEdit(), K.Expected);
            // The caller's record is left as it was, bookmark included.
            EXPECT_EQ(CB->Text("NAME"), "row");
            EXPECT_EQ(BookmarkOf(*CB), At);
            if (K.OtherDeletes) {
                // A post that goes on all the same finds the record gone too, and keeps no lock.
                std::memcpy(CB->OldRecord, CB->CurrentRecord, std::size_t(CB->RecordSize));
                CB->SetText("NAME", "by B");
                EXPECT_EQ(CodeOf([&] { CB->Post(false); }), 0);
                EXPECT_EQ(CB->LastErrorCode, -6);
                EXPECT_EQ(CB->Text("NAME"), "by B");
            }
        } else {
            EXPECT_EQ(CB->DeleteRow(), K.Expected);
        }
        EXPECT_EQ(HeldLocks(*B), TLocks{});
        EXPECT_TRUE(OtherMayWrite(*CA));
        const auto Rows = Names(*CA);
        EXPECT_EQ(Rows.count(Id) ? Rows.at(Id) : "(none)", K.OtherDeletes ? "(none)" : "by A");
    }
}

// A post whose OldRecord is older than the stored record: the record another session changed in between
// is not overwritten, and the poster's values stay in its buffer.
TEST_F(KVRLocalCursorEditingShared, PostFromAStaleOldRecordIsRefused) {
    ASSERT_TRUE(MoveTo(*CB, 1));
    std::vector<std::uint8_t> Before(CB->CurrentRecord, CB->CurrentRecord + CB->RecordSize);
    ASSERT_TRUE(MoveTo(*CA, 1));
    ASSERT_EQ(CA->EditRow([](TTestCursor& X) { X.SetText("NAME", "by A"); }), 0);

    ASSERT_TRUE(CB->Reread());
    ASSERT_EQ(CB->BeginEdit(), 0);
    std::memcpy(CB->OldRecord, Before.data(), Before.size());
    CB->SetText("NAME", "by B");
    CB->Post(false);
    EXPECT_EQ(CB->LastErrorCode, -4);
    EXPECT_EQ(CB->Text("NAME"), "by B");
    EXPECT_EQ(BookmarkOf(*CB), TKVRRecordID::Load(Before.data() + CB->BookmarkOffset));
    EXPECT_EQ(HeldLocks(*B), TLocks{});
    EXPECT_FALSE(RowLockedFor(*CA, 1));
    EXPECT_EQ(Names(*CA).at(1), "by A");
}

// A session in a transaction keeps the lock its post took until it commits: the other session can neither
// edit, insert nor delete in the table, inside a transaction of its own or not.
TEST_F(KVRLocalCursorEditingShared, TableLockOfAnotherSessionsTransaction) {
    A->StartTransaction();
    ASSERT_TRUE(MoveTo(*CA, 1));
    ASSERT_EQ(CA->EditRow([](TTestCursor& X) { X.SetText("NAME", "in transaction"); }), 0) << CA->LastErrorText;
    EXPECT_TRUE(Holds(*A, ltTransactionEdit));
    EXPECT_FALSE(Holds(*A, ltRecord));

    struct TCase {
        const char* Name;
        std::function<std::int32_t(TTestCursor&)> Op;
    };
    const TCase Cases[] = {
        {"edit", [](TTestCursor& C) { return MoveTo(C, 2) ? C.BeginEdit() : 99; }},
        {"insert", [](TTestCursor& C) { return InsertItem(C, 50, "new"); }},
        {"delete", [](TTestCursor& C) { return MoveTo(C, 3) ? C.DeleteRow() : 99; }},
    };
    for (const bool InTransaction : {false, true}) {
        for (const TCase& K : Cases) {
            SCOPED_TRACE(std::string(K.Name) + (InTransaction ? " in a transaction" : ""));
            if (InTransaction) B->StartTransaction();
            EXPECT_EQ(K.Op(*CB), -13);
            EXPECT_EQ(HeldLocks(*B), TLocks{});
            if (InTransaction) B->Rollback();
        }
    }
    A->Commit(false);
    EXPECT_EQ(HeldLocks(*A), TLocks{});
    for (const TCase& K : Cases) {
        SCOPED_TRACE(std::string(K.Name) + " after the commit");
        EXPECT_EQ(K.Op(*CB), 0) << CB->LastErrorText;
        if (std::string(K.Name) == "edit") {
            CB->SetText("NAME", "two by B");
            CB->Post(false);
            EXPECT_EQ(CB->LastErrorCode, 0);
        }
    }
    EXPECT_EQ(Names(*CA), (TRows{{1, "in transaction"}, {2, "two by B"}, {50, "new"}}));
}

// A post refused for the table lock writes nothing and keeps the edit: once the other session's transaction
// ends, the same post goes through. A delete in a transaction keeps the table until the rollback.
TEST_F(KVRLocalCursorEditingShared, PostWaitsForAnotherSessionsTransaction) {
    ASSERT_TRUE(MoveTo(*CA, 1));
    ASSERT_EQ(CA->BeginEdit(), 0);
    B->StartTransaction();
    // A held edit lock does not keep a transaction out of the table.
    ASSERT_EQ(InsertItem(*CB, 7, "seven"), 0) << CB->LastErrorText;
    CA->SetText("NAME", "one by A");
    CA->Post(false);
    EXPECT_EQ(CA->LastErrorCode, -13);
    EXPECT_EQ(CA->Text("NAME"), "one by A");
    EXPECT_EQ(Names(*CB).at(1), "one");
    B->Commit(false);
    CA->Post(false);
    EXPECT_EQ(CA->LastErrorCode, 0) << CA->LastErrorText;
    EXPECT_EQ(HeldLocks(*A), TLocks{});
    EXPECT_EQ(HeldLocks(*B), TLocks{});
    EXPECT_EQ(Names(*CB), (TRows{{1, "one by A"}, {2, "two"}, {3, "three"}, {7, "seven"}}));

    A->StartTransaction();
    ASSERT_TRUE(MoveTo(*CA, 3));
    ASSERT_EQ(CA->DeleteRow(), 0);
    EXPECT_EQ(HeldLocks(*A), TLocks{ltTransactionEdit});
    EXPECT_FALSE(RowLockedFor(*CB, 3));
    EXPECT_EQ(CB->DeleteRow(), -13);
    A->Rollback();
    EXPECT_EQ(HeldLocks(*A), TLocks{});
    EXPECT_EQ(Names(*CA).count(3), 1u);
    ASSERT_TRUE(MoveTo(*CB, 3));
    EXPECT_EQ(CB->DeleteRow(), 0);
}

// A record the constraints refuse is not written; the edit keeps its locks so that the user can correct the
// record, and the corrected post goes through and gives them back.
TEST_F(KVRLocalCursorEditingShared, ConstraintFailureKeepsTheEditForACorrection) {
    struct TCase {
        const char* Name;
        std::function<void(TTestCursor&)> Wrong, Right;
        const char* Message;
    };
    const TCase Cases[] = {
        {"duplicate key", [](TTestCursor& X) { X.SetInt("ID", 2); }, [](TTestCursor& X) { X.SetInt("ID", 20); },
         "Duplicate"},
        {"NULL in a NOT NULL field", [](TTestCursor& X) { X.SetNull("NAME"); },
         [](TTestCursor& X) { X.SetText("NAME", "named"); }, "cannot be null"},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        const auto Before = Names(*CB);
        ASSERT_TRUE(MoveTo(*CA, 3));
        ASSERT_EQ(CA->BeginEdit(), 0);
        K.Wrong(*CA);
        CA->Post(false);
        EXPECT_EQ(CA->LastErrorCode, -8);
        EXPECT_NE(CA->LastErrorText.find(K.Message), std::string::npos) << CA->LastErrorText;
        EXPECT_EQ(Names(*CB), Before);
        EXPECT_TRUE(RowLockedFor(*CB, 3));
        EXPECT_EQ(CB->BeginEdit(), -12);
        EXPECT_EQ(CB->DeleteRow(), -12);

        K.Right(*CA);
        CA->Post(false);
        EXPECT_EQ(CA->LastErrorCode, 0) << CA->LastErrorText;
        EXPECT_TRUE(CA->LastErrorText.empty());
        EXPECT_EQ(HeldLocks(*A), TLocks{});
        const std::int64_t Id = CA->Int("ID");
        EXPECT_FALSE(RowLockedFor(*CB, Id));
        EXPECT_EQ(CB->Text("NAME"), CA->Text("NAME"));
        // Put the row back under ID 3 for the next case.
        ASSERT_EQ(CB->EditRow([](TTestCursor& X) { X.SetInt("ID", 3); }), 0) << CB->LastErrorText;
    }
    // An insert the constraints refuse leaves no lock either.
    EXPECT_EQ(InsertItem(*CA, 1, "again"), -8);
    EXPECT_NE(CA->LastErrorText.find("Duplicate"), std::string::npos) << CA->LastErrorText;
    EXPECT_EQ(HeldLocks(*A), TLocks{});
    EXPECT_EQ(InsertItem(*CB, 4, "four"), 0);
}

// Edit and Delete work on the record CurrentRecord's bookmark names, wherever the cursor stands.
TEST_F(KVRLocalCursorEditingShared, EditAndDeleteFollowTheBookmark) {
    for (const bool Delete : {false, true}) {
        SCOPED_TRACE(Delete ? "delete" : "edit");
        ASSERT_TRUE(MoveTo(*CA, 1));
        std::vector<std::uint8_t> One(CA->CurrentRecord, CA->CurrentRecord + CA->RecordSize);
        ASSERT_TRUE(MoveTo(*CA, 3));
        const TKVRRecordID Three = CA->RecordID;
        std::memcpy(CA->CurrentRecord, One.data(), One.size());
        ASSERT_NE(BookmarkOf(*CA), Three);
        if (!Delete) {
            ASSERT_EQ(CA->BeginEdit(), 0);
            EXPECT_TRUE(RowLockedFor(*CB, 1));
            EXPECT_FALSE(RowLockedFor(*CB, 3));
            CA->SetText("NAME", "one edited");
            CA->Post(false);
            ASSERT_EQ(CA->LastErrorCode, 0) << CA->LastErrorText;
            EXPECT_EQ(Names(*CB), (TRows{{1, "one edited"}, {2, "two"}, {3, "three"}}));
        } else {
            ASSERT_EQ(CA->DeleteRow(), 0);
            EXPECT_EQ(Names(*CB), (TRows{{2, "two"}, {3, "three"}}));
        }
        EXPECT_EQ(HeldLocks(*A), TLocks{});
    }
}

// The memo a browsing read loaded into the buffer is no change of the record.
TEST_F(KVRLocalCursorEditingShared, DeleteOfARowWithItsMemoLoaded) {
    ASSERT_TRUE(MoveTo(*CA, 1));
    ASSERT_EQ(CA->ReadBlob("NOTES"), "first notes");
    EXPECT_EQ(CA->DeleteRow(), 0);
    ASSERT_EQ(InsertItem(*CA, 5, "five", "fifth notes"), 0);
    ASSERT_TRUE(MoveTo(*CA, 5));
    // A reading stream left open holds the value in the buffer while the delete runs.
    TKVRLocalBLOBStream* S = CA->OpenBlob(false, false, CA->FieldNo("NOTES"), bomRead, true);
    ASSERT_NE(S, nullptr);
    EXPECT_EQ(S->GetSize(), 11);
    EXPECT_EQ(CA->DeleteRow(), 0);
    CA->FreeBlobStreams(false);
    EXPECT_EQ(Names(*CB), (TRows{{2, "two"}, {3, "three"}}));
    EXPECT_EQ(HeldLocks(*A), TLocks{});
}

// The cached memo of a row an edit re-reads is dropped by the time the edit ends.
TEST_F(KVRLocalCursorEditingShared, EditOfARowWithItsMemoLoadedLeavesNoCachedValue) {
    ASSERT_TRUE(MoveTo(*CA, 1));
    const TKVRDiskBlobManager& Blobs = *dynamic_cast<TKVRDiskTableData&>(*CA->GetTableData()).Blobs();
    const std::int32_t Notes = CA->FieldNo("NOTES");
    ASSERT_NE(CA->OpenBlob(false, false, Notes, bomRead, true), nullptr);
    ASSERT_EQ(Blobs.CachedBlobCount(), 1u);
    ASSERT_EQ(CA->BeginEdit(), 0);
    CA->CloseBlob(Notes);
    CA->Cancel(false);
    EXPECT_EQ(Blobs.CachedBlobCount(), 0u);
}

// OpenBlob in a shared file reads under the table's read lock: refused while another session holds the
// write lock, and given back on every road.
TEST_F(KVRLocalCursorEditingShared, OpenBlobUnderTheReadLock) {
    const std::int32_t Notes = CB->FieldNo("NOTES");
    ASSERT_TRUE(MoveTo(*CB, 1));
    ASSERT_TRUE(KVRTableLocksCompatible(ltEdit, ltRead));
    ASSERT_FALSE(KVRTableLocksCompatible(ltWrite, ltRead));
    ASSERT_TRUE(CA->LockTable(ltWrite, 1, 0, false));
    EXPECT_EQ(CB->OpenBlob(false, false, Notes, bomRead, true), nullptr);
    EXPECT_EQ(CB->OpenBlob(false, true, Notes, bomWrite, false), nullptr);
    EXPECT_TRUE(CB->BlobStreams.empty());
    EXPECT_EQ(HeldLocks(*B), TLocks{});
    ASSERT_TRUE(CA->UnlockTable(ltWrite, false));

    // Every road afterwards: the write lock can be had again at once, so no read lock stayed.
    const auto WriteLockFree = [&] {
        EXPECT_EQ(HeldLocks(*B), TLocks{});
        const bool Got = CA->LockTable(ltWrite, 1, 0, false);
        if (Got) CA->UnlockTable(ltWrite, false);
        return Got;
    };
    {
        SCOPED_TRACE("browsing read");
        TKVRLocalBLOBStream* S = CB->OpenBlob(false, false, Notes, bomRead, true);
        ASSERT_NE(S, nullptr);
        EXPECT_TRUE(WriteLockFree());
        CB->CloseBlob(Notes);
    }
    {
        SCOPED_TRACE("field number out of range");
        EXPECT_EQ(CodeOf([&] { CB->OpenBlob(false, false, CB->ProjectedFieldDefs.GetCount(), bomRead, true); }),
                  10110);
        EXPECT_TRUE(WriteLockFree());
    }
    {
        SCOPED_TRACE("edit");
        ASSERT_EQ(CB->BeginEdit(), 0);
        ASSERT_NE(CB->OpenBlob(false, true, Notes, bomWrite, false), nullptr);
        EXPECT_TRUE(Holds(*B, ltEdit));
        EXPECT_FALSE(Holds(*B, ltRead));
        CB->Cancel(false);
        EXPECT_TRUE(CB->BlobStreams.empty());
        EXPECT_TRUE(WriteLockFree());
    }
    {
        SCOPED_TRACE("browsing read of a row deleted meanwhile");
        ASSERT_TRUE(MoveTo(*CB, 3));
        ASSERT_TRUE(MoveTo(*CA, 3));
        ASSERT_EQ(CA->DeleteRow(), 0);
        EXPECT_EQ(CB->OpenBlob(false, false, Notes, bomRead, true), nullptr);
        EXPECT_TRUE(WriteLockFree());
    }
}

// A browsing read follows the BLOB reference another session's commit wrote, not the one in its buffer.
TEST_F(KVRLocalCursorEditingShared, BrowsingReadSeesTheCommittedMemo) {
    ASSERT_TRUE(MoveTo(*CB, 1));
    ASSERT_TRUE(MoveTo(*CA, 1));
    ASSERT_EQ(CA->EditRow([](TTestCursor& X) { X.WriteBlob("NOTES", "rewritten notes", false); }), 0);
    EXPECT_EQ(CB->ReadBlob("NOTES"), "rewritten notes");
}

// Post, Delete and Edit wait for a table lock with the database lock released: another thread working
// through another session of the same database object gets through while they sleep.
TEST(KVRLocalCursorEditingWait, LockWaitsLetTheDatabaseObjectWork) {
    struct TCase {
        const char* Name;
        std::function<std::int32_t(TTestCursor&)> Op;  // on the row with ID 1
    };
    const TCase Cases[] = {
        {"post", [](TTestCursor& C) { return InsertItem(C, 3, "three"); }},
        {"delete", [](TTestCursor& C) { return C.DeleteRow(); }},
        {"edit", [](TTestCursor& C) { return C.EditRow([](TTestCursor& X) { X.SetText("NAME", "edited"); }); }},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        TempDir Dir;
        const std::string File = Dir.File("wait.kvr");
        CreateDatabaseFile(File);
        // What the sleep hook works with; it acts only while the operation runs, on the operation's thread.
        struct THook {
            std::atomic<bool> Active{false};
            std::thread::id Waiter;
            std::int32_t Sleeps = 0;
            TKVRLocalSession* Holder = nullptr;  // commits at the third sleep, letting the operation through
            TTestCursor* Reader = nullptr;       // reads from another thread at the first
            std::future<std::size_t> Probe;
            bool ProbeDone = false;
        } H;
        platform::TSystemPolicy P = ShortLockPolicy();
        P.PostTableLock = {50, 7};
        P.DeleteTableLock = {50, 7};
        P.EditTableLock = {50, 7};
        P.Sleep = [&H](std::int32_t) {
            if (!H.Active || std::this_thread::get_id() != H.Waiter) return;
            if (++H.Sleeps == 1) {
                H.Probe = std::async(std::launch::async, [&H] { return Names(*H.Reader).size(); });
                H.ProbeDone = H.Probe.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
            } else if (H.Sleeps == 3) {
                H.Holder->Commit(false);
            }
        };
        platform::TScopedSystemPolicy Scope(P);
        auto A = Connect("DB", File, Shared("A"));
        CreateItems(*A);
        auto A2 = Connect("DB", File, Shared("a"));  // session names match ignoring case
        ASSERT_EQ(A->DatabaseData(), A2->DatabaseData());
        auto B = Connect("DB", File, Shared("B"));
        TTestCursor CA(*A, "ITEMS"), CB(*B, "ITEMS"), Reader(*A2, "ITEMS");
        CA.Open();
        CB.Open();
        Reader.Open();
        ASSERT_EQ(InsertItem(CA, 1, "one"), 0);
        ASSERT_TRUE(MoveTo(CA, 1));
        B->StartTransaction();
        ASSERT_EQ(InsertItem(CB, 2, "two"), 0);
        ASSERT_TRUE(Holds(*B, ltTransactionEdit));

        H.Waiter = std::this_thread::get_id();
        H.Holder = B.get();
        H.Reader = &Reader;
        H.Active = true;
        const std::int32_t Status = K.Op(CA);
        H.Active = false;
        if (H.Probe.valid()) H.Probe.wait();
        EXPECT_EQ(Status, 0) << CA.LastErrorText;
        EXPECT_GE(H.Sleeps, 3);
        EXPECT_TRUE(H.ProbeDone) << "the reader of the same database object was held up";
        ASSERT_TRUE(H.Probe.valid());
        EXPECT_EQ(H.Probe.get(), 1u);
    }
}

// ---- single-user ---------------------------------------------------------------------------------------------

// Single-user sessions take no table or record lock: two cursors edit one record at once, no lock byte is
// taken and nothing ever waits; a stale post is still recognised by the stored record.
TEST(KVRLocalCursorEditingSingleUser, NoLocksAndStaleChangesStillSeen) {
    disktest::ShrunkPolicy Policy;
    TempDir Dir;
    const std::string File = Dir.File("single.kvr");
    CreateDatabaseFile(File);
    auto S = Connect("DB", File);
    CreateItems(*S);
    TTestCursor C1(*S, "ITEMS"), C2(*S, "ITEMS");
    C1.Open();
    C2.Open();
    for (int i = 1; i <= 3; ++i) ASSERT_EQ(InsertItem(C1, i, "row" + std::to_string(i)), 0);
    const auto KernelBefore = disktest::KernelLocks(File);
    const TKVRDatabaseTableLockManager* Locks = DiskDatabase(*S).LockManager();

    ASSERT_TRUE(MoveTo(C1, 1));
    ASSERT_TRUE(MoveTo(C2, 1));
    ASSERT_EQ(C1.BeginEdit(), 0);
    ASSERT_EQ(C2.BeginEdit(), 0);
    EXPECT_EQ(disktest::KernelLocks(File), KernelBefore);
    ASSERT_NE(Locks, nullptr);
    EXPECT_FALSE(Locks->HoldsLocks(S->SessionID));
    EXPECT_FALSE(C2.IsRecordLocked());

    C2.SetText("NAME", "by C2");
    C2.Post(false);
    ASSERT_EQ(C2.LastErrorCode, 0);
    C1.SetText("NAME", "by C1");
    C1.Post(false);
    EXPECT_EQ(C1.LastErrorCode, -4);
    EXPECT_EQ(C1.Text("NAME"), "by C1");

    ASSERT_TRUE(MoveTo(C1, 2));
    ASSERT_TRUE(MoveTo(C2, 2));
    ASSERT_EQ(C1.BeginEdit(), 0);
    EXPECT_EQ(C2.DeleteRow(), 0);
    C1.SetText("NAME", "gone");
    C1.Post(false);
    EXPECT_EQ(C1.LastErrorCode, -6);
    ASSERT_TRUE(MoveTo(C2, 3));
    ASSERT_TRUE(MoveTo(C1, 3));
    ASSERT_EQ(C2.EditRow([](TTestCursor& X) { X.SetText("NAME", "three"); }), 0);
    EXPECT_EQ(C1.DeleteRow(), -5);
    ASSERT_TRUE(C1.Reread());
    EXPECT_EQ(C1.DeleteRow(), 0);
    EXPECT_EQ(C2.DeleteRow(), -7);
    EXPECT_EQ(disktest::KernelLocks(File), KernelBefore);
    EXPECT_EQ(Policy.Sleeps, 0);
    EXPECT_EQ(Names(C2), (TRows{{1, "by C2"}}));
}

// ---- MEMORY and TEMP -----------------------------------------------------------------------------------------

TEST(KVRLocalCursorEditingInMemory, WorkTableInsertsOnlyMemoryTableEditsWithoutLocks) {
    struct TCase {
        const char* Database;
        bool Work;
        std::int32_t Edit, Delete;
    };
    const TCase Cases[] = {{"TEMP", true, -9, -10}, {"MEMORY", false, 0, 0}};
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Database);
        auto S = Connect(K.Database);
        TTableDefs D;
        ItemDefs(D);
        TTestCursor C(*S, "EDITS");
        C.DesignMode = 1;
        C.Temporary = K.Work ? 1 : 0;
        C.Open(D.Fields, D.Indexes, D.Constraints);
        ASSERT_EQ(InsertItem(C, 1, "one"), 0) << C.LastErrorText;
        ASSERT_EQ(InsertItem(C, 2, "two"), 0) << C.LastErrorText;
        ASSERT_TRUE(MoveTo(C, 1));
        EXPECT_EQ(C.EditRow([](TTestCursor& X) { X.SetText("NAME", "edited"); }), K.Edit);
        ASSERT_TRUE(MoveTo(C, 2));
        EXPECT_EQ(C.DeleteRow(), K.Delete);
        const TRows Unchanged{{1, "one"}, {2, "two"}}, Changed{{1, "edited"}};
        EXPECT_EQ(Names(C), K.Work ? Unchanged : Changed);
        EXPECT_FALSE(C.IsRecordLocked());
    }
}

// MEMORY keeps BLOB values per record buffer: an edit's new value replaces the stored one only when
// posted, a cancel frees exactly the values the edit or insert made.
TEST(KVRLocalCursorEditingInMemory, CancelFreesOnlyTheValuesTheChangeWrote) {
    struct TCase {
        const char* Name;
        bool Insert, Cancel;
        int Writes;                 // of the memo during the change
        std::int32_t CountChange;   // values held afterwards, against before the change
        const char* NotesOfRow1;    // afterwards
    };
    const TCase Cases[] = {
        {"cancelled edit", false, true, 1, 0, "old memo"},
        {"cancelled edit written twice", false, true, 2, 0, "old memo"},
        {"posted edit", false, false, 1, 0, "new memo"},
        {"posted edit written twice", false, false, 2, 0, "new memo"},
        {"cancelled insert", true, true, 1, 0, "old memo"},
        {"cancelled insert written twice", true, true, 2, 0, "old memo"},
        {"posted insert", true, false, 1, 1, "old memo"},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        auto S = Connect("MEMORY");
        TTableDefs D;
        ItemDefs(D);
        TTestCursor C(*S, "MEMOS");
        C.DesignMode = 1;
        C.Open(D.Fields, D.Indexes, D.Constraints);
        ASSERT_EQ(InsertItem(C, 1, "one", "old memo"), 0);
        const auto& Blobs = dynamic_cast<TKVRMemoryTableData&>(*C.GetTableData()).Blobs();
        const std::int32_t Before = Blobs.Count();
        ASSERT_EQ(Before, 1);
        if (K.Insert) {
            C.BeginInsert();
            C.SetInt("ID", 2);
            C.SetText("NAME", "two");
        } else {
            ASSERT_TRUE(MoveTo(C, 1));
            ASSERT_EQ(C.BeginEdit(), 0);
        }
        if (K.Writes > 1) C.WriteBlob("NOTES", "first draft", K.Insert);
        C.WriteBlob("NOTES", "new memo", K.Insert);
        EXPECT_EQ(Blobs.Count(), Before + 1);
        if (K.Cancel)
            C.Cancel(K.Insert);
        else
            C.Post(K.Insert);
        ASSERT_EQ(C.LastErrorCode, 0) << C.LastErrorText;
        EXPECT_EQ(Blobs.Count(), Before + K.CountChange);
        ASSERT_TRUE(MoveTo(C, 1));
        EXPECT_EQ(C.ReadBlob("NOTES"), K.NotesOfRow1);
        const bool Posted = K.Insert && !K.Cancel;
        ASSERT_EQ(MoveTo(C, 2), Posted);
        if (Posted) {
            EXPECT_EQ(C.ReadBlob("NOTES"), "new memo");
        }
    }
}

// ---- BLOB streams ----------------------------------------------------------------------------------------------

// An IKVRBlobStreamOwner that counts its notices and deletes itself at the first, as a dataset stream that
// goes with its local stream: a cursor that touched it afterwards would use freed memory.
class TCountingOwner final : public IKVRBlobStreamOwner {
public:
    static TCountingOwner* Attach(TKVRLocalBLOBStream& S, std::map<std::string, int>& Notices, std::string Name) {
        auto* O = new TCountingOwner(Notices, std::move(Name));
        S.Owner = O;
        return O;
    }
    void LocalStreamFreed(TKVRLocalBLOBStream& Stream) noexcept override {
        ++FNotices[FName];
        // The link is cleared before the owner hears of it.
        if (Stream.Owner != nullptr) ++FNotices[FName + " still linked"];
        delete this;
    }

private:
    TCountingOwner(std::map<std::string, int>& Notices, std::string Name) : FNotices(Notices), FName(std::move(Name)) {}
    std::map<std::string, int>& FNotices;
    std::string FName;
};

// DOCS on a single-user disk file: ID, NOTES (memo, plain blocks of 1000 bytes) and DATA (BLOB, zlib blocks
// of 700 bytes).
class KVRLocalCursorEditingBlobs : public ::testing::Test {
protected:
    static constexpr std::int32_t NotesBlock = 1000;
    static constexpr std::int32_t DataBlock = 700;

    void SetUp() override {
        CreateDatabaseFile(File);
        S = Connect("DB", File);
        TTableDefs D;
        AddField(D.Fields, "ID", dtInteger);
        AddField(D.Fields, "NOTES", dtMemo).BlobBlockSize = NotesBlock;
        TKVRFieldDef& Data = AddField(D.Fields, "DATA", dtBlob);
        Data.BlobBlockSize = DataBlock;
        Data.BlobCompressionAlgorithm = cmpZLIB;
        Data.BlobCompressionMode = 6;
        AddIndex(D.Indexes, "PK", {"ID"}, true, true);
        D.Constraints.Add(MakeConstraintFromIndex(D.Indexes.GetIndexDef(0)));
        CreateTable(*S, "DOCS", D);
        C = std::make_unique<TTestCursor>(*S, "DOCS");
        C->Open();
        ASSERT_EQ(InsertDoc(1, "stored notes", Pattern(2500, 1)), 0);
        ASSERT_TRUE(MoveTo(*C, 1));
    }

    void TearDown() override {
        C.reset();
        // Every owner heard of its stream after the stream had let go of it.
        for (const auto& [Name, Count] : Notices) EXPECT_EQ(Name.find("still linked"), std::string::npos) << Name;
    }

    std::int32_t InsertDoc(std::int64_t Id, std::string_view Notes, std::string_view Data) {
        return C->InsertRow([&](TTestCursor& X) {
            X.SetInt("ID", Id);
            X.WriteBlob("NOTES", Notes, true);
            X.WriteBlob("DATA", Data, true);
        });
    }
    TKVRDiskTableData& Disk() { return dynamic_cast<TKVRDiskTableData&>(*C->GetTableData()); }
    std::size_t Cached() { return Disk().Blobs()->CachedBlobCount(); }
    TKVRLocalBLOBStream& Open(std::string_view Field, std::uint16_t Mode, bool IsInsert = false) {
        TKVRLocalBLOBStream* St = C->OpenBlob(IsInsert, !IsInsert && Mode != bomRead, C->FieldNo(Field), Mode,
                                              Mode == bomRead && !IsInsert);
        if (!St) throw std::logic_error("OpenBlob refused");
        return *St;
    }
    static std::string ReadAllOf(TKVRLocalBLOBStream& St) {
        std::string Bytes(std::size_t(St.GetSize()), '\0');
        St.SetPosition(0);
        if (!Bytes.empty()) ReadBufferFromStream(Bytes.data(), std::int32_t(Bytes.size()), St, 1);
        return Bytes;
    }

    TempDir Dir;
    const std::string File = Dir.File("blobs.kvr");
    std::unique_ptr<TKVRLocalSession> S;
    std::map<std::string, int> Notices;  // of the streams' owners, by name; outlives the cursor
    std::unique_ptr<TTestCursor> C;
};

TEST_F(KVRLocalCursorEditingBlobs, SecondStreamOnOneField) {
    struct TCase {
        std::uint16_t First, Second;
        std::int32_t Code;
    };
    const TCase Cases[] = {
        {bomWrite, bomWrite, 10115},         {bomWrite, bomReadWrite, 10115}, {bomReadWrite, bomWrite, 10115},
        {bomReadWrite, bomReadWrite, 10115}, {bomWrite, bomRead, 0},          {bomReadWrite, bomRead, 0},
        {bomRead, bomRead, 0},               {bomRead, bomWrite, 0},          {bomRead, bomReadWrite, 0},
    };
    ASSERT_EQ(C->BeginEdit(), 0);
    for (const TCase& K : Cases) {
        SCOPED_TRACE(std::to_string(K.First) + " then " + std::to_string(K.Second));
        Open("NOTES", K.First);
        std::string Message;
        EXPECT_EQ(CodeOf([&] { Open("NOTES", K.Second); }, &Message), K.Code);
        EXPECT_EQ(Message.find("NOTES") != std::string::npos, K.Code != 0) << Message;
        EXPECT_EQ(C->BlobStreams.size(), K.Code ? 1u : 2u);
        // Another field is not held up by the first.
        Open("DATA", bomWrite);
        C->FreeBlobStreams(false);
    }
    C->Cancel(false);
    EXPECT_EQ(C->ReadBlob("NOTES"), "stored notes");
}

TEST_F(KVRLocalCursorEditingBlobs, ReadOnlyStreamRefusesChanges) {
    TKVRLocalBLOBStream& R = Open("NOTES", bomRead);
    EXPECT_EQ(CodeOf([&] { R.Write("x", 1); }), 10115);
    EXPECT_EQ(CodeOf([&] { R.SetSize(3); }), 10116);
    EXPECT_FALSE(R.Modified);
    EXPECT_EQ(ReadAllOf(R), "stored notes");
    C->CloseBlob(C->FieldNo("NOTES"));
    EXPECT_EQ(Cached(), 0u);
    EXPECT_EQ(C->ReadBlob("NOTES"), "stored notes");
}

// A writing stream closed unwritten stores nothing and drops the value it loaded; written (or resized)
// without an owner, it is stored into the record at CloseBlob.
TEST_F(KVRLocalCursorEditingBlobs, WritingStreamsStoredAtCloseOnlyWhenChanged) {
    struct TCase {
        const char* Name;
        std::uint16_t Mode;
        std::function<void(TKVRLocalBLOBStream&)> Change;  // nil: left unwritten
        std::string Expected;
    };
    const TCase Cases[] = {
        {"unwritten write stream", bomWrite, nullptr, "stored notes"},
        {"unwritten read-write stream", bomReadWrite, nullptr, "stored notes"},
        {"written", bomWrite,
         [](TKVRLocalBLOBStream& St) { WriteBufferToStream("fresh", 5, St, 1); }, "fresh"},
        {"cut short", bomReadWrite, [](TKVRLocalBLOBStream& St) { St.SetSize(6); }, "stored"},
        {"appended", bomReadWrite,
         [](TKVRLocalBLOBStream& St) {
             St.Seek(0, soFromEnd);
             WriteBufferToStream("!", 1, St, 1);
         },
         "stored notes!"},
    };
    const std::int32_t Notes = C->FieldNo("NOTES");
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        ASSERT_EQ(C->EditRow([&](TTestCursor& X) { X.WriteBlob("NOTES", "stored notes", false); }), 0);
        ASSERT_TRUE(C->Reread());
        const std::size_t Before = Cached();
        ASSERT_EQ(C->BeginEdit(), 0);
        TKVRLocalBLOBStream& W = Open("NOTES", K.Mode);
        EXPECT_EQ(W.Owner, nullptr);
        // A write stream starts empty; a read-write stream loads the stored value.
        const bool Loads = K.Mode == bomReadWrite;
        EXPECT_EQ(W.GetSize(), Loads ? 12 : 0);
        EXPECT_EQ(Cached(), Before + (Loads ? 1 : 0));
        if (K.Change) K.Change(W);
        EXPECT_EQ(W.Modified, K.Change != nullptr);
        C->CloseBlob(Notes);
        EXPECT_TRUE(C->BlobStreams.empty());
        if (!K.Change) {
            EXPECT_EQ(Cached(), Before);
        }
        C->Post(false);
        ASSERT_EQ(C->LastErrorCode, 0) << C->LastErrorText;
        ASSERT_TRUE(C->Reread());
        EXPECT_EQ(C->ReadBlob("NOTES"), K.Expected);
        EXPECT_EQ(C->ReadBlob("DATA"), Pattern(2500, 1));
    }
}

TEST_F(KVRLocalCursorEditingBlobs, FreeBlobStreamsClosesWritersOrAllAndTellsEachOwnerOnce) {
    for (const bool OnlyWritable : {true, false}) {
        SCOPED_TRACE(OnlyWritable ? "writers only" : "all");
        Notices.clear();
        ASSERT_TRUE(C->Reread());
        ASSERT_EQ(C->BeginEdit(), 0);
        TKVRLocalBLOBStream& NotesReader = Open("NOTES", bomRead);
        TCountingOwner::Attach(NotesReader, Notices, "notes reader");
        TKVRLocalBLOBStream& NotesWriter = Open("NOTES", bomWrite);
        TCountingOwner::Attach(NotesWriter, Notices, "notes writer");
        WriteBufferToStream("by the writer", 13, NotesWriter, 1);
        TKVRLocalBLOBStream& DataWriter = Open("DATA", bomReadWrite);
        DataWriter.SetSize(100);
        TKVRLocalBLOBStream& DataReader = Open("DATA", bomRead);  // no owner
        const TKVRLocalBLOBStream* Readers[] = {&NotesReader, &DataReader};

        C->FreeBlobStreams(OnlyWritable);
        EXPECT_EQ(Notices["notes writer"], 1);
        if (OnlyWritable) {
            EXPECT_EQ(Notices.count("notes reader"), 0u);
            ASSERT_EQ(C->BlobStreams.size(), 2u);
            for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(C->BlobStreams[i].get(), Readers[i]);
            // The readers still read what they opened.
            EXPECT_EQ(ReadAllOf(NotesReader), "stored notes");
            C->FreeBlobStreams(false);
        }
        EXPECT_EQ(Notices["notes reader"], 1);
        EXPECT_EQ(Notices["notes writer"], 1);
        EXPECT_TRUE(C->BlobStreams.empty());
        // The writers' content went into the record.
        C->Post(false);
        ASSERT_EQ(C->LastErrorCode, 0) << C->LastErrorText;
        ASSERT_TRUE(C->Reread());
        EXPECT_EQ(C->ReadBlob("NOTES"), "by the writer");
        EXPECT_EQ(C->ReadBlob("DATA"), Pattern(2500, 1).substr(0, 100));
        ASSERT_EQ(C->EditRow([](TTestCursor& X) {
            X.WriteBlob("NOTES", "stored notes", false);
            X.WriteBlob("DATA", Pattern(2500, 1), false);
        }), 0);
    }
}

TEST_F(KVRLocalCursorEditingBlobs, FieldNumbersOutOfRange) {
    const std::int32_t Count = C->ProjectedFieldDefs.GetCount();
    for (const std::int32_t No : {-1, -100, Count, Count + 1}) {
        SCOPED_TRACE(No);
        EXPECT_EQ(CodeOf([&] { C->OpenBlob(false, false, No, bomRead, true); }), 10110);
        EXPECT_EQ(CodeOf([&] { C->OpenBlob(true, false, No, bomWrite, false); }), 10110);
        EXPECT_EQ(CodeOf([&] { C->CloseBlob(No); }), 10118);
    }
    EXPECT_TRUE(C->BlobStreams.empty());
    EXPECT_EQ(Cached(), 0u);
}

// Values around the block size of the field's stream and the page size, written in odd-sized pieces, read
// back whole and across block boundaries; an empty value is a NULL field.
TEST_F(KVRLocalCursorEditingBlobs, ValuesAcrossBlockBoundaries) {
    const std::size_t Sizes[] = {0, 1, 699, 700, 701, 999, 1000, 1001, 2100, 4056, 4057, 9999};
    std::int64_t Id = 100;
    std::map<std::int64_t, std::size_t> Made;
    for (const std::size_t N : Sizes) {
        ++Id;
        const std::string Notes = Pattern(N, std::uint32_t(N)), Data = Pattern(N, std::uint32_t(N) + 7);
        C->BeginInsert();
        C->SetInt("ID", Id);
        for (const char* Field : {"NOTES", "DATA"}) {
            const std::string& Value = std::string(Field) == "NOTES" ? Notes : Data;
            TKVRLocalBLOBStream& W = Open(Field, bomWrite, true);
            for (std::size_t At = 0; At < Value.size(); At += 333)
                WriteBufferToStream(Value.data() + At, std::int32_t(std::min<std::size_t>(333, Value.size() - At)), W,
                                    1);
            C->CloseBlob(C->FieldNo(Field));
            EXPECT_EQ(C->IsNull(Field), N == 0) << Field << " " << N;
        }
        C->Post(true);
        ASSERT_EQ(C->LastErrorCode, 0) << C->LastErrorText;
        Made[Id] = N;
    }
    for (const auto& [RowId, N] : Made) {
        SCOPED_TRACE(N);
        ASSERT_TRUE(MoveTo(*C, RowId));
        EXPECT_EQ(C->IsNull("NOTES"), N == 0);
        EXPECT_EQ(C->IsNull("DATA"), N == 0);
        const std::string Notes = Pattern(N, std::uint32_t(N)), Data = Pattern(N, std::uint32_t(N) + 7);
        EXPECT_EQ(C->ReadBlob("NOTES"), Notes);
        EXPECT_EQ(C->ReadBlob("DATA"), Data);
        // The stored forms: the memo's plain bytes as they are, the BLOB in blocks of its field's size.
        TKVRTableData& T = *C->GetTableData();
        for (const char* Field : {"NOTES", "DATA"}) {
            const std::int32_t No = C->FieldNo(Field);
            TKVRBlobDataHeader Header;
            std::uint8_t* Stored = nullptr;
            T.ReadBlobData(*C, No, C->CurrentRecord, Header, Stored);
            const std::size_t Size = Stored ? std::size_t(Header.StoredDataSize) : 0;
            const std::string Bytes(reinterpret_cast<const char*>(Stored), Size);
            T.FreeBlobData(*C, No, C->CurrentRecord, Header, Stored);
            EXPECT_EQ(Header.UncompressedSize, std::int64_t(N)) << Field;
            if (std::string_view(Field) == "NOTES") {
                EXPECT_TRUE(Bytes == Notes);
            } else {
                EXPECT_EQ(Header.BlockCount, std::int32_t((N + DataBlock - 1) / DataBlock));
            }
        }
        // Six bytes around each block boundary inside the value.
        for (const auto& [Field, Block, Value] :
             {std::tuple{"DATA", DataBlock, &Data}, std::tuple{"NOTES", NotesBlock, &Notes}}) {
            TKVRLocalBLOBStream& R = Open(Field, bomRead);
            for (std::size_t Edge = std::size_t(Block); Edge + 3 <= N; Edge += std::size_t(Block)) {
                char Got[6];
                R.Seek(std::int64_t(Edge) - 3, soFromBeginning);
                ReadBufferFromStream(Got, 6, R, 1);
                EXPECT_EQ(std::string(Got, 6), Value->substr(Edge - 3, 6)) << Field << " at " << Edge;
            }
            C->CloseBlob(C->FieldNo(Field));
        }
    }
    // A value cut to nothing leaves the field NULL.
    ASSERT_TRUE(MoveTo(*C, 1));
    ASSERT_EQ(C->EditRow([](TTestCursor& X) {
        for (const auto& [Field, Mode] : {std::pair{"NOTES", bomWrite}, std::pair{"DATA", bomReadWrite}}) {
            TKVRLocalBLOBStream* W = X.OpenBlob(false, true, X.FieldNo(Field), Mode, false);
            W->SetSize(0);
            X.CloseBlob(X.FieldNo(Field));
            EXPECT_TRUE(X.IsNull(Field)) << Field;
        }
    }), 0);
    ASSERT_TRUE(C->Reread());
    EXPECT_TRUE(C->IsNull("NOTES"));
    EXPECT_TRUE(C->IsNull("DATA"));
    EXPECT_EQ(C->ReadBlob("DATA"), "");
}

// A cancel gives the writing streams back (their owners told) and drops every value the change cached,
// modified ones included; reading streams stay open. Nothing of the change reaches the file.
TEST_F(KVRLocalCursorEditingBlobs, CancelDropsWhatTheChangeCached) {
    TKVRDiskPageManager& Pages = *DiskDatabase(*S).DiskPageManager();
    for (const bool Insert : {true, false}) {
        SCOPED_TRACE(Insert ? "insert" : "edit");
        const std::int32_t PagesBefore = Pages.GetPageCount();
        const std::int32_t LastUsedBefore = Pages.FreeSpaceManager()->LastUsedPage();
        const std::int64_t RowsBefore = C->GetRecordCount();
        ASSERT_EQ(Cached(), 0u);
        Notices.clear();
        if (Insert) {
            C->BeginInsert();
            C->SetInt("ID", 2);
        } else {
            ASSERT_TRUE(MoveTo(*C, 1));
            ASSERT_EQ(C->BeginEdit(), 0);
        }
        C->WriteBlob("NOTES", Pattern(9000, 2), Insert);  // closed: its value waits in the record buffer
        TKVRLocalBLOBStream& W = Open("DATA", bomWrite, Insert);
        TCountingOwner::Attach(W, Notices, "data writer");
        WriteBufferToStream(Pattern(20000, 3).data(), 20000, W, 1);
        TKVRLocalBLOBStream& R = Open("NOTES", bomRead, Insert);
        TCountingOwner::Attach(R, Notices, "notes reader");
        EXPECT_GT(Cached(), 0u);

        C->Cancel(Insert);
        EXPECT_EQ(C->LastErrorCode, 0);
        EXPECT_EQ(Notices["data writer"], 1);
        EXPECT_EQ(Notices.count("notes reader"), 0u) << "a reading stream stays open";
        ASSERT_EQ(C->BlobStreams.size(), 1u);
        C->FreeBlobStreams(false);
        EXPECT_EQ(Notices["notes reader"], 1);
        EXPECT_EQ(Cached(), 0u);
        EXPECT_EQ(Pages.GetPageCount(), PagesBefore);
        EXPECT_EQ(Pages.FreeSpaceManager()->LastUsedPage(), LastUsedBefore);
        EXPECT_EQ(C->GetRecordCount(), RowsBefore);
        ASSERT_TRUE(MoveTo(*C, 1));
        EXPECT_EQ(C->ReadBlob("NOTES"), "stored notes");
        EXPECT_EQ(C->ReadBlob("DATA"), Pattern(2500, 1));
        EXPECT_FALSE(MoveTo(*C, 2));
    }
    // The table goes on as before.
    ASSERT_EQ(InsertDoc(2, "second", Pattern(5000, 4)), 0);
    ASSERT_TRUE(MoveTo(*C, 2));
    EXPECT_EQ(C->ReadBlob("DATA"), Pattern(5000, 4));
    EXPECT_EQ(Cached(), 0u);
}

// Post stores what the open writing streams hold and closes them (their owners told); reading streams stay
// open. A post the constraints refuse stores nothing and leaves the writers open for the corrected post.
TEST_F(KVRLocalCursorEditingBlobs, PostStoresOpenWritersOnlyWhenTheRecordIsWritten) {
    ASSERT_EQ(InsertDoc(2, "second", "x"), 0);
    ASSERT_TRUE(MoveTo(*C, 1));
    ASSERT_EQ(C->BeginEdit(), 0);
    TKVRLocalBLOBStream& W = Open("NOTES", bomWrite);
    TCountingOwner::Attach(W, Notices, "notes writer");
    WriteBufferToStream("posted notes", 12, W, 1);
    TKVRLocalBLOBStream& R = Open("DATA", bomRead);
    TCountingOwner::Attach(R, Notices, "data reader");

    C->SetInt("ID", 2);
    C->Post(false);
    EXPECT_EQ(C->LastErrorCode, -8);
    EXPECT_TRUE(Notices.empty());
    EXPECT_EQ(C->BlobStreams.size(), 2u);
    C->SetInt("ID", 3);
    C->Post(false);
    ASSERT_EQ(C->LastErrorCode, 0) << C->LastErrorText;
    EXPECT_EQ(Notices["notes writer"], 1);
    EXPECT_EQ(Notices.count("data reader"), 0u);
    ASSERT_EQ(C->BlobStreams.size(), 1u);
    EXPECT_EQ(ReadAllOf(R), Pattern(2500, 1));
    C->FreeBlobStreams(false);
    EXPECT_EQ(Notices["data reader"], 1);
    EXPECT_EQ(Cached(), 0u);
    ASSERT_TRUE(MoveTo(*C, 3));
    EXPECT_EQ(C->ReadBlob("NOTES"), "posted notes");
    EXPECT_EQ(C->ReadBlob("DATA"), Pattern(2500, 1));
    EXPECT_FALSE(MoveTo(*C, 1));
}

}  // namespace

// VALS on a single-user disk file: ID and a BLOB field for each algorithm (NONE, ZLIB, BZIP), all in blocks of
// 1000 plain bytes.
class KVRLocalCursorBlobSizes : public ::testing::Test {
protected:
    static constexpr std::int32_t Block = 1000;
    static constexpr const char* Fields[] = {"PLAIN", "ZIP", "BZ"};

    void SetUp() override {
        CreateDatabaseFile(File);
        S = Connect("DB", File);
        TTableDefs D;
        AddField(D.Fields, "ID", dtInteger);
        const TKVRCompressionAlgorithm Algorithms[] = {cmpNone, cmpZLIB, cmpBZIP};
        for (std::size_t I = 0; I < 3; ++I) {
            TKVRFieldDef& F = AddField(D.Fields, Fields[I], dtBlob);
            F.BlobBlockSize = Block;
            F.BlobCompressionAlgorithm = Algorithms[I];
            F.BlobCompressionMode = Algorithms[I] == cmpNone ? 0 : 6;
        }
        AddIndex(D.Indexes, "PK", {"ID"}, true, true);
        D.Constraints.Add(MakeConstraintFromIndex(D.Indexes.GetIndexDef(0)));
        CreateTable(*S, "VALS", D);
        C = std::make_unique<TTestCursor>(*S, "VALS");
        C->Open();
    }

    TKVRDiskTableData& Disk() { return dynamic_cast<TKVRDiskTableData&>(*C->GetTableData()); }
    TKVRDiskPageManager& Pages() { return *dynamic_cast<TKVRDiskDatabaseData&>(*S->DatabaseData()).DiskPageManager(); }
    std::int64_t PagesInUse() { return diskstoretest::ContentPages(Pages()); }
    std::size_t Cached() { return Disk().Blobs()->CachedBlobCount(); }
    // Bytes of every value (incompressible, so the stored sizes stay near the plain ones).
    static std::string Value(std::size_t N, std::uint32_t Seed) {
        std::mt19937 R(Seed);
        std::string V(N, '\0');
        for (char& B : V) B = char(R() >> 24);
        return V;
    }
    // Writes Bytes as the value of Field of the record being inserted or edited, whole or in pieces.
    void WriteValue(const char* Field, const std::string& Bytes, bool IsInsert, std::size_t Piece) {
        const std::int32_t No = C->FieldNo(Field);
        TKVRLocalBLOBStream* W = C->OpenBlob(IsInsert, !IsInsert, No, bomWrite, false);
        ASSERT_NE(W, nullptr);
        if (Bytes.empty()) W->SetSize(0);
        for (std::size_t At = 0; At < Bytes.size(); At += Piece)
            WriteBufferToStream(Bytes.data() + At, std::int32_t(std::min(Piece, Bytes.size() - At)), *W, 1);
        C->CloseBlob(No);
    }
    void WriteRow(std::int64_t Id, const std::string (&Values)[3], bool IsInsert, std::size_t Piece) {
        if (IsInsert) {
            C->BeginInsert();
            C->SetInt("ID", Id);
        } else {
            ASSERT_TRUE(MoveTo(*C, Id));
            ASSERT_EQ(C->BeginEdit(), 0);
        }
        for (std::size_t I = 0; I < 3; ++I) WriteValue(Fields[I], Values[I], IsInsert, Piece);
        C->Post(IsInsert);
        ASSERT_EQ(C->LastErrorCode, 0) << C->LastErrorText;
    }
    // The row's three values read back whole, in pieces from the start, and at odd places; the stored
    // counts as the field's algorithm gives them.
    void CheckRow(std::int64_t Id, const std::string (&Values)[3]) {
        ASSERT_TRUE(MoveTo(*C, Id));
        for (std::size_t I = 0; I < 3; ++I) {
            SCOPED_TRACE(Fields[I]);
            const std::string& V = Values[I];
            const std::int32_t No = C->FieldNo(Fields[I]);
            EXPECT_EQ(C->IsNull(Fields[I]), V.empty());
            EXPECT_TRUE(C->ReadBlob(Fields[I]) == V) << "whole value of " << V.size();
            TKVRLocalBLOBStream* R = C->OpenBlob(false, false, No, bomRead, true);
            ASSERT_NE(R, nullptr);
            EXPECT_EQ(R->GetSize(), std::int64_t(V.size()));
            std::string Pieces;
            char Buffer[4099];
            for (std::int32_t N; (N = R->Read(Buffer, 777 + std::int32_t(Pieces.size() % 3000))) > 0;)
                Pieces.append(Buffer, std::size_t(N));
            EXPECT_TRUE(Pieces == V) << "pieces from the start";
            const std::size_t Odd[] = {1, 7, std::size_t(Block) - 1, std::size_t(Block) + 3, 4051, 9001, V.size() / 3,
                                       V.size() > 5 ? V.size() - 5 : 0};
            for (const std::size_t At : Odd) {
                if (At >= V.size()) continue;
                const std::size_t Want = std::min<std::size_t>(sizeof Buffer, V.size() - At);
                R->Seek(std::int64_t(At), soFromBeginning);
                ReadBufferFromStream(Buffer, std::int32_t(Want), *R, 1);
                EXPECT_TRUE(std::string(Buffer, Want) == V.substr(At, Want)) << "at " << At;
            }
            C->CloseBlob(No);
            TKVRBlobDataHeader Header;
            std::uint8_t* Stored = nullptr;
            TKVRTableData& T = *C->GetTableData();
            T.ReadBlobData(*C, No, C->CurrentRecord, Header, Stored);
            const std::string StoredBytes(reinterpret_cast<const char*>(Stored), Stored ? std::size_t(Header.StoredDataSize) : 0);
            T.FreeBlobData(*C, No, C->CurrentRecord, Header, Stored);
            EXPECT_EQ(Header.UncompressedSize, std::int64_t(V.size()));
            if (I == 0) {
                EXPECT_TRUE(StoredBytes == V);
                EXPECT_EQ(Header.BlockCount, 0);
            } else {
                EXPECT_EQ(Header.BlockCount, std::int32_t((V.size() + Block - 1) / Block));
            }
        }
        EXPECT_EQ(Cached(), 0u);
    }

    TempDir Dir;
    const std::string File = Dir.File("sizes.kvr");
    std::unique_ptr<TKVRLocalSession> S;
    std::unique_ptr<TTestCursor> C;
};

// Every size the stream and the BLOB pages tell apart, with each algorithm, up to the largest value a writing
// stream keeps in memory (a spilled one is copied, as the disk BLOB tests show): written whole or in odd pieces,
// read back byte for byte, overwritten with another size and back, and deleted, the pages in use counted
// at each step.
TEST_F(KVRLocalCursorBlobSizes, EverySizeClassWrittenReadOverwrittenAndDeleted) {
    const std::size_t D = Pages().PageDataSize();
    const std::size_t Small = D - TKVRDiskBlobManager::SmallPageOverhead;     // the first stored size not shared
    const std::size_t First = D - TKVRDiskBlobManager::FirstPageDataOffset;  // a large value's first page
    const std::size_t Spill = TKVRTemporaryStream::DefaultSpillLimit;
    const std::size_t Sizes[] = {0,         1,         Block - 1, Block,     Block + 1,  Small - 1, Small,
                                 First - 1, First,     First + 1, First + D, 3 * D + 17, Spill};
    // A row that stays, so that the record pages do not come and go with the row under test.
    ASSERT_EQ(C->InsertRow([](TTestCursor& X) { X.SetInt("ID", 1); }), 0);
    const std::int64_t Baseline = PagesInUse();
    std::uint32_t Seed = 1;
    for (std::size_t K = 0; K < std::size(Sizes); ++K) {
        const std::size_t N = Sizes[K];
        SCOPED_TRACE(N);
        const std::size_t Piece = K % 2 == 0 ? std::max<std::size_t>(N, 1) : 4093;
        const std::string Values[3] = {Value(N, ++Seed), Value(N, ++Seed), Value(N, ++Seed)};
        const std::size_t M = N < Spill ? N / 2 + 333 : 3 * D + 5;  // another size
        const std::string Others[3] = {Value(M, ++Seed), Value(M, ++Seed), Value(M, ++Seed)};

        WriteRow(2, Values, true, Piece);
        const std::int64_t Written = PagesInUse();
        if (N == 0) {
            EXPECT_EQ(Written, Baseline);
        } else {
            EXPECT_GT(Written, Baseline);
        }
        CheckRow(2, Values);
        WriteRow(2, Others, false, 3001);
        CheckRow(2, Others);
        WriteRow(2, Values, false, Piece);
        EXPECT_EQ(PagesInUse(), Written) << "an overwritten value left pages behind";
        ASSERT_TRUE(MoveTo(*C, 2));
        ASSERT_EQ(C->DeleteRow(), 0) << C->LastErrorText;
        EXPECT_EQ(PagesInUse(), Baseline) << "a deleted value left pages behind";
        EXPECT_EQ(Cached(), 0u);
    }
}

// A writer over a block a value before it left starts empty: grown room and gaps read as zeros.
TEST_F(KVRLocalCursorBlobSizes, AWriterOverAKeptBlockStartsEmpty) {
    const std::string Values[3] = {Value(60000, 1), Value(60000, 2), Value(60000, 3)};
    WriteRow(1, Values, true, 60000);
    ASSERT_TRUE(MoveTo(*C, 1));
    ASSERT_EQ(C->EditRow([&](TTestCursor& X) {
        TKVRLocalBLOBStream* W = X.OpenBlob(false, true, X.FieldNo("PLAIN"), bomWrite, false);
        ASSERT_NE(W, nullptr);
        EXPECT_EQ(W->GetSize(), 0);
        W->SetSize(3000);
        W->Seek(5000, soFromBeginning);
        WriteBufferToStream("x", 1, *W, 1);
        X.CloseBlob(X.FieldNo("PLAIN"));
    }), 0);
    std::string Want(5001, '\0');
    Want[5000] = 'x';
    EXPECT_TRUE(C->ReadBlob("PLAIN") == Want);
}
