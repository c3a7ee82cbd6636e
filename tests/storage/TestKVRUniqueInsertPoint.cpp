// A unique or primary index answers the duplicate check of an insert and takes the record's key with one
// descent: the check keeps where the key goes and the key insert after the record's store adds the entry
// there. These tests hold the insert to what the constraints promise, whatever happened between the check
// and the insert: the constraint refuses a duplicate with its own code (after the NOT NULL listed before
// it), in and outside a transaction, after leaves split between the first insert of a key and the
// duplicate, with a second unique index and an index of long keys splitting between the check and the
// key insert, after a rollback, and after another process changed the tree of a shared file. A refused
// duplicate leaves the table as it was; every index stays a sound tree holding every record in key
// order, shaped exactly as inserts without any check make it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBTreeRecordIndex.h"
#include "tests/storage/DiskTableTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/ProcessTestSupport.h"

namespace {

using disktabletest::TDiskCursor;
using disktabletest::TDiskWorld;
using disktest::CodeOf;

// ID Integer (primary key "PK"), CODE String(12) (unique "BYCODE", kept whole), NAME String(150) (the
// index "BYNAME" of long keys, first in definition order, so its leaves split while the unique ones wait
// for their keys), and NAME NOT NULL listed before the keys' constraints.
struct TDefs {
    TKVRFieldDefs Fields;
    TKVRIndexDefs Indexes;
    TKVRConstraintDefs Constraints;
    TDefs() {
        disktabletest::AddField(Fields, "ID", dtInteger);
        disktabletest::AddField(Fields, "CODE", dtString, 12);
        disktabletest::AddField(Fields, "NAME", dtString, 150);
        disktabletest::AddIndex(Indexes, "BYNAME", {"NAME"}, false, false, 150);
        disktabletest::AddIndex(Indexes, "PK", {"ID"}, false, true);
        disktabletest::AddIndex(Indexes, "BYCODE", {"CODE"}, true, false, 12);
        Constraints.AddNotNull().SetTargetName("NAME");
    }
};

std::string CodeFor(std::int64_t N) {
    std::string S = std::to_string(N);
    return "C" + std::string(8 - std::min<std::size_t>(S.size(), 8), '0') + S;
}

// A long name whose order differs from the IDs'.
std::string NameFor(std::int64_t N) { return std::string(100, 'n') + std::to_string((N * 7919) % 100003); }

void SetRow(TDiskCursor& C, std::int64_t Id, std::int64_t Code, bool WithName = true) {
    C.Clear();
    C.SetInt("ID", Id);
    C.SetText("CODE", CodeFor(Code));
    if (WithName) C.SetText("NAME", NameFor(Id));
}

// The constraints first, then the record, as a cursor's write does (a shared file's state loaded first):
// the native code that stopped it, 0 when the row went in.
std::int32_t Post(TDiskCursor& C, bool Shared = false) {
    return CodeOf([&] {
        TKVRDiskTableData& T = C.Table();
        const std::int32_t SessionID = TKVRTableData::SessionIDOf(&C);
        if (Shared) T.LoadTableState(SessionID);
        T.ConstraintManager->ValidateRecord(SessionID, C.CurrentRecord, nullptr, true, TKVRRecordID(), true, true);
        if (!C.InsertRow()) throw std::logic_error("insert refused");
    });
}

// Only the constraints: a check that keeps the insert point for an insert that may follow.
std::int32_t Check(TDiskCursor& C) {
    return CodeOf([&] {
        C.Table().ConstraintManager->ValidateRecord(TKVRTableData::SessionIDOf(&C), C.CurrentRecord, nullptr, true,
                                                    TKVRRecordID(), true, true);
    });
}

TKVRBTreeRecordIndex& IndexNamed(TDiskCursor& C, const char* Name) {
    const TKVRIndexDef* Def = C.Table().IndexManager->IndexDefs.FindIndexDef(Name);
    if (!Def) throw std::logic_error("no index");
    return static_cast<TKVRBTreeRecordIndex&>(C.Table().IndexManager->GetIndexByID(Def->ObjectID));
}

// The values of a field in the order of index Name.
template <typename TValue>
std::vector<TValue> Walk(TDiskCursor& C, const char* Name, const char* Field) {
    C.IndexID = C.Table().IndexManager->IndexDefs.FindIndexDef(Name)->ObjectID;
    C.Rewind();
    std::vector<TValue> Out;
    while (C.Step()) {
        if constexpr (std::is_same_v<TValue, std::string>)
            Out.push_back(C.Text(Field));
        else
            Out.push_back(C.Int(Field));
    }
    C.IndexID = -1;
    C.Rewind();
    return Out;
}

// Every index is a sound tree that holds exactly the rows Ids (whose codes are their IDs), in key order.
void ExpectSound(TDiskCursor& C, const std::set<std::int64_t>& Ids) {
    const std::int32_t SessionID = TKVRTableData::SessionIDOf(&C);
    for (const char* Name : {"BYNAME", "PK", "BYCODE"}) {
        SCOPED_TRACE(Name);
        EXPECT_EQ(CodeOf([&] { IndexNamed(C, Name).CheckIntegrity(SessionID); }), 0);
    }
    EXPECT_EQ(C.Table().RecordManager->RecordCount, std::int64_t(Ids.size()));
    EXPECT_EQ(Walk<std::int64_t>(C, "PK", "ID"), std::vector<std::int64_t>(Ids.begin(), Ids.end()));
    std::vector<std::string> Codes;
    for (std::int64_t Id : Ids) Codes.push_back(CodeFor(Id));
    EXPECT_EQ(Walk<std::string>(C, "BYCODE", "CODE"), Codes);
    EXPECT_EQ(Walk<std::string>(C, "BYNAME", "NAME").size(), Ids.size());
}

std::vector<std::int64_t> Shuffled(std::int64_t From, std::int64_t Count, std::uint32_t Seed) {
    std::vector<std::int64_t> V(static_cast<std::size_t>(Count));
    std::iota(V.begin(), V.end(), From);
    std::mt19937 Random(Seed);
    std::shuffle(V.begin(), V.end(), Random);
    return V;
}

TEST(UniqueInsertPoint, DuplicatesAreRefusedWithTheConstraintsCodesAcrossSplits) {
    for (const bool InTransaction : {false, true}) {
        SCOPED_TRACE(InTransaction ? "inside a transaction" : "outside a transaction");
        disktest::TempDir Dir;
        const TDefs Defs;
        TDiskWorld W(Dir.File("keys.kvr"));
        TDiskCursor& C = W.Create("T", Defs.Fields, Defs.Indexes, Defs.Constraints);
        if (InTransaction) W.Session.StartTransaction();
        const std::int64_t N = 1500;
        const std::vector<std::int64_t> Ids = Shuffled(1, N, 7);
        std::set<std::int64_t> Stored;
        for (std::size_t I = 0; I < Ids.size(); ++I) {
            const std::int64_t Id = Ids[I];
            SetRow(C, Id, Id);
            ASSERT_EQ(Post(C), 0) << Id;
            Stored.insert(Id);
            if (I % 5 != 4) continue;
            // The key just stored (same leaf), and one stored many splits ago, each refused by its own
            // constraint; a NOT NULL listed earlier is met first.
            for (const std::int64_t Old : {Id, Ids[I / 3]}) {
                SetRow(C, Old, N + Old);
                EXPECT_EQ(Post(C), errPrimaryKeyDuplicate) << Old;
                SetRow(C, N + Old, Old);
                EXPECT_EQ(Post(C), errUniqueDuplicate) << Old;
                SetRow(C, Old, Old, false);
                EXPECT_EQ(Post(C), errNotNullViolated) << Old;
            }
            ASSERT_EQ(C.Table().RecordManager->RecordCount, std::int64_t(Stored.size()));
        }
        ExpectSound(C, Stored);
        // The refusals left nothing behind: the next row goes in.
        SetRow(C, N + 1, N + 1);
        EXPECT_EQ(Post(C), 0);
        Stored.insert(N + 1);
        if (InTransaction) W.Session.Commit(false);
        ExpectSound(C, Stored);
    }
}

// The place of every record in every index, level by level.
std::vector<std::int32_t> Shapes(TDiskCursor& C) {
    std::vector<std::int32_t> Out;
    const std::int32_t SessionID = TKVRTableData::SessionIDOf(&C);
    C.IndexID = -1;
    const std::vector<TKVRRecordID> Records = C.Walk();
    const TKVRIndexDefs& Defs = C.Table().IndexManager->IndexDefs;
    for (std::int32_t I = 0; I < Defs.GetCount(); ++I) {
        for (const TKVRRecordID& R : Records) {
            TKVRKeyPath Path;
            if (!C.Table().FindRecordPositionInIndex(SessionID, Defs.GetIndexDef(I).ObjectID, R, Path)) {
                Out.push_back(-1);
                continue;
            }
            for (std::int32_t L = 0; L < Path.Count; ++L)
                Out.insert(Out.end(), {Path.Levels[L].PageNo, Path.Levels[L].EntryNo, Path.Levels[L].EntryCount});
        }
    }
    return Out;
}

TEST(UniqueInsertPoint, TheTreesAreThoseOfInsertsWithoutACheck) {
    disktest::TempDir Dir;
    const TDefs Defs;
    TDiskWorld Checked(Dir.File("checked.kvr"));
    TDiskWorld Plain(Dir.File("plain.kvr"));
    TDiskCursor& A = Checked.Create("T", Defs.Fields, Defs.Indexes, Defs.Constraints);
    TDiskCursor& B = Plain.Create("T", Defs.Fields, Defs.Indexes, Defs.Constraints);
    std::set<std::int64_t> Ids;
    for (const std::int64_t Id : Shuffled(1, 2500, 11)) {
        SetRow(A, Id, Id);
        ASSERT_EQ(Post(A), 0);
        SetRow(B, Id, Id);
        ASSERT_TRUE(B.InsertRow());
        Ids.insert(Id);
    }
    ExpectSound(A, Ids);
    const std::vector<std::int32_t> Shape = Shapes(A);
    EXPECT_GE(Shape.size(), 3 * Ids.size() * 3 * 2) << "the trees have nodes";
    EXPECT_EQ(Shape, Shapes(B));
}

TEST(UniqueInsertPoint, APointKeptBeforeARollbackIsNotUsedAfterIt) {
    disktest::TempDir Dir;
    const TDefs Defs;
    TDiskWorld W(Dir.File("rollback.kvr"));
    TDiskCursor& C = W.Create("T", Defs.Fields, Defs.Indexes, Defs.Constraints);
    std::set<std::int64_t> Ids;
    for (std::int64_t Id = 2; Id <= 1200; Id += 2) {
        SetRow(C, Id, Id);
        ASSERT_EQ(Post(C), 0);
        Ids.insert(Id);
    }
    // The transaction moves the entries of a leaf (one out after the checked key, one in before it), then
    // checks a key there, then goes.
    W.Session.StartTransaction();
    C.IndexID = -1;
    for (const TKVRRecordID& R : C.Walk()) {
        ASSERT_TRUE(C.ReadRow(R));
        if (C.Int("ID") != 604) continue;
        ASSERT_TRUE(C.Table().DeleteRecord(C));
        break;
    }
    SetRow(C, 599, 599);
    ASSERT_EQ(Post(C), 0);
    SetRow(C, 601, 601);
    ASSERT_EQ(Check(C), 0);
    W.Session.Rollback();
    // The key goes where the tree as it now is puts it, also without a check of its own.
    SetRow(C, 601, 601);
    ASSERT_TRUE(C.InsertRow());
    Ids.insert(601);
    ExpectSound(C, Ids);
    SetRow(C, 601, 5000);
    EXPECT_EQ(Post(C), errPrimaryKeyDuplicate);
    SetRow(C, 5000, 601);
    EXPECT_EQ(Post(C), errUniqueDuplicate);
    ExpectSound(C, Ids);
}

// ---- another process ----------------------------------------------------------------------------------

struct TOrder {
    char Op = 0;  // 'I' insert (checked) the row Id, 'D' delete the row Id, 'Q' quit
    std::int64_t Id = 0;
};

// The other process: its own multi-user object on the file, made after the fork, serving orders.
[[noreturn]] void Serve(const std::string& File, int Socket) {
    try {
        TDiskWorld W(File, false, true);
        TDiskCursor& C = W.Open("T");
        TOrder O;
        while (Receive(Socket, &O, sizeof O) && O.Op != 'Q') {
            std::int32_t Code = -1;
            if (O.Op == 'I') {
                SetRow(C, O.Id, O.Id);
                Code = Post(C, true);
            } else if (O.Op == 'D') {
                Code = CodeOf([&] {
                    C.IndexID = -1;
                    for (const TKVRRecordID& R : C.Walk())
                        if (C.ReadRow(R) && C.Int("ID") == O.Id) {
                            if (!C.Table().DeleteRecord(C)) throw std::logic_error("delete refused");
                            return;
                        }
                    throw std::logic_error("no such row");
                });
            }
            Send(Socket, &Code, sizeof Code);
        }
    } catch (...) {
    }
    ::_exit(0);
}

TEST(UniqueInsertPoint, AChangeOfAnotherProcessSinceTheCheckIsSeen) {
    disktest::TempDir Dir;
    const std::string File = Dir.File("shared.kvr");
    const TDefs Defs;
    std::set<std::int64_t> Ids;
    {
        TDiskWorld W(File);
        TDiskCursor& C = W.Create("T", Defs.Fields, Defs.Indexes, Defs.Constraints);
        for (std::int64_t Id = 2; Id <= 1200; Id += 2) {
            SetRow(C, Id, Id);
            ASSERT_EQ(Post(C), 0);
            Ids.insert(Id);
        }
    }
    int Ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, Ends), 0);
    // The other process is forked while this one has no object on the file.
    const pid_t Pid = ::fork();
    if (Pid == 0) {
        ::close(Ends[0]);
        CloseInheritedFiles(File.substr(0, File.rfind('/') + 1));
        Serve(File, Ends[1]);
    }
    ASSERT_GT(Pid, 0);
    ::close(Ends[1]);
    auto Order = [&](char Op, std::int64_t Id) {
        const TOrder O{Op, Id};
        std::int32_t Code = -2;
        if (!Send(Ends[0], &O, sizeof O) || !Receive(Ends[0], &Code, sizeof Code)) return -2;
        return Code;
    };
    {
        TDiskWorld W(File, false, true);
        TDiskCursor& C = W.Open("T");
        // Checked here, then inserted by the other process: refused here by the primary key.
        SetRow(C, 701, 701);
        ASSERT_EQ(Check(C), 0);
        EXPECT_EQ(Order('I', 701), 0);
        Ids.insert(701);
        SetRow(C, 701, 9701);
        EXPECT_EQ(Post(C, true), errPrimaryKeyDuplicate);
        SetRow(C, 9701, 701);
        EXPECT_EQ(Post(C, true), errUniqueDuplicate);
        // Checked here; the other process then moves the leaf's entries (one in before the key, one out after
        // it, so the leaf holds as many as at the check); the insert here, without a check of its own, puts the
        // key where the leaf now wants it.
        SetRow(C, 601, 601);
        ASSERT_EQ(Check(C), 0);
        EXPECT_EQ(Order('I', 599), 0);
        EXPECT_EQ(Order('D', 604), 0);
        Ids.insert(599);
        Ids.erase(604);
        SetRow(C, 601, 601);
        EXPECT_EQ(CodeOf([&] {
                      C.Table().LoadTableState(TKVRTableData::SessionIDOf(&C));
                      if (!C.InsertRow()) throw std::logic_error("insert refused");
                  }),
                  0);
        Ids.insert(601);
        ExpectSound(C, Ids);
        // And both processes see the same table.
        EXPECT_EQ(Order('I', 601), errPrimaryKeyDuplicate);
        SetRow(C, 603, 603);
        EXPECT_EQ(Post(C, true), 0);
        Ids.insert(603);
        EXPECT_EQ(Order('I', 603), errPrimaryKeyDuplicate);
        EXPECT_EQ(Order('I', 605), 0);
        Ids.insert(605);
        C.Table().LoadTableState(TKVRTableData::SessionIDOf(&C));
        ExpectSound(C, Ids);
    }
    Order('Q', 0);
    ::close(Ends[0]);
    int Status = 0;
    ::waitpid(Pid, &Status, 0);
}

}  // namespace
