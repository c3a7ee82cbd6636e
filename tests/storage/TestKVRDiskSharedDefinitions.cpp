// The stored definitions of a table in a shared file, changed by one handle while another has the table
// open. Each handle keeps the definitions it loaded when it opened the table, so a change (an index added
// or dropped, a field renamed) is refused with 20208 while another handle has the table open, leaving the
// file as it was, and made once the other has closed it; the other, opening it again, reads and writes by
// the new definitions. The two handles are this process's database object and a forked process's, each
// taking either part in turn. Afterwards a fresh handle walks the same rows through every index, and the
// pages in use before and after a drop of the table are those of the same work done by one session.

#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "tests/storage/DiskStoreTestSupport.h"
#include "tests/storage/DiskTableTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/ProcessTestSupport.h"
#include "tests/storage/TableLocksTestSupport.h"

namespace {

using disktabletest::AddField;
using disktabletest::TDiskCursor;
using disktabletest::TDiskWorld;
using disktest::CodeOf;

constexpr const char* TableName = "T";
constexpr std::int64_t FirstRows = 120;

// ---- what either handle does --------------------------------------------------------------------------

struct TRequest {
    char Op = 0;
    std::int64_t From = 0;
    std::int64_t Count = 0;
    char Name[32] = {};
    char Other[32] = {};
};

struct TAnswer {
    std::int32_t Code = -2;  // 0 done; the native code raised; -1 another exception; -2 no answer
    std::int64_t Value = 0;
};

TRequest Request(char Op, std::string_view Name = {}, std::string_view Other = {}, std::int64_t From = 0,
                 std::int64_t Count = 0) {
    TRequest R;
    R.Op = Op;
    R.From = From;
    R.Count = Count;
    if (!Name.empty()) std::memcpy(R.Name, Name.data(), std::min(Name.size(), sizeof R.Name - 1));
    if (!Other.empty()) std::memcpy(R.Other, Other.data(), std::min(Other.size(), sizeof R.Other - 1));
    return R;
}

TDiskCursor& CursorOf(TDiskWorld& W) {
    if (W.Cursors.empty()) throw std::logic_error("no cursor");
    return *W.Cursors.front();
}

// Rows From .. From + Count - 1: ID and a name whose order runs against the IDs', by field position (the
// field may have been renamed).
void InsertRows(TDiskCursor& C, std::int64_t From, std::int64_t Count) {
    for (std::int64_t Id = From; Id < From + Count; ++Id) {
        C.Clear();
        TKVRVariant Key, Name;
        Key.SetAsLargeInt(Id);
        C.SetFieldValue(Key, 0, true);
        Name.SetAsString("row " + std::to_string(100000 - Id));
        C.SetFieldValue(Name, 1, true);
        if (!C.InsertRow()) throw std::logic_error("insert refused");
    }
}

// The rows the cursor walks in storage order (named "") and through each stored index its table object
// knows.
std::map<std::string, std::int64_t> Walks(TDiskCursor& C) {
    std::map<std::string, std::int64_t> Counts;
    C.IndexID = -1;
    Counts[""] = std::int64_t(C.Walk().size());
    const TKVRIndexDefs& Indexes = C.Table().IndexManager->IndexDefs;
    for (std::int32_t I = 0; I < Indexes.GetCount(); ++I) {
        const TKVRIndexDef& Def = Indexes.GetIndexDef(I);
        if (Def.Temporary) continue;
        C.IndexID = Def.ObjectID;
        Counts[std::string(Def.GetName())] = std::int64_t(C.Walk().size());
    }
    C.IndexID = -1;
    return Counts;
}

// The definitions the handle's table object has: its stored index names, then its field names.
std::string Definitions(TDiskCursor& C) {
    std::string Text;
    const TKVRIndexDefs& Indexes = C.Table().IndexManager->IndexDefs;
    for (std::int32_t I = 0; I < Indexes.GetCount(); ++I)
        if (!Indexes.GetIndexDef(I).Temporary) Text += std::string(Indexes.GetIndexDef(I).GetName()) + " ";
    Text += "|";
    const TKVRFieldDefs& Fields = C.Table().GetFieldDefs();
    for (std::int32_t I = 0; I < Fields.GetCount(); ++I) Text += " " + std::string(Fields.GetFieldDef(I).GetName());
    return Text;
}

// The changer's cursor takes the new definitions, as a dataset does after its own change.
void Refresh(TDiskCursor& C) {
    C.FieldDefs.Assign(C.Table().GetFieldDefs());
    C.IndexDefs.Assign(C.Table().IndexManager->IndexDefs);
}

// One request on a handle's world (its cursor 0 on T):
//   O open T              C close T             I insert rows From.. (Count of them)
//   X add index Name on field Other (non-unique; "ID" descending)
//   D drop index Name     F rename field Name to Other
//   W the walk through index Name ("" storage order), -1 for an index the table does not know
//   S 1 when the table object's definitions (Definitions) read Name + Other, else 0
std::int64_t Serve(TDiskWorld& W, const TRequest& R) {
    switch (R.Op) {
    case 'O': W.Open(TableName); return 0;
    case 'C': W.CloseAll(); return 0;
    case 'I': InsertRows(CursorOf(W), R.From, R.Count); return R.Count;
    case 'X': {
        TDiskCursor& C = CursorOf(W);
        TKVRIndexDefs Defs;
        const std::string Field = R.Other;
        disktabletest::AddIndex(Defs, R.Name, {Field == "ID" ? "ID DESC" : Field});
        C.Table().AddIndex(Defs.GetIndexDef(0), &C);
        Refresh(C);
        return 0;
    }
    case 'D': {
        TDiskCursor& C = CursorOf(W);
        const TKVRIndexDef* Def = C.Table().IndexManager->IndexDefs.FindIndexDef(R.Name);
        if (!Def) throw std::logic_error("no index");
        C.Table().DeleteIndex(Def->ObjectID, &C);
        Refresh(C);
        return 0;
    }
    case 'F': {
        TDiskCursor& C = CursorOf(W);
        C.Table().RenameField(R.Name, R.Other);
        Refresh(C);
        return 0;
    }
    case 'W': {
        const std::map<std::string, std::int64_t> Counts = Walks(CursorOf(W));
        const auto Found = Counts.find(R.Name);
        return Found == Counts.end() ? -1 : Found->second;
    }
    case 'S': return Definitions(CursorOf(W)) == std::string(R.Name) + R.Other ? 1 : 0;
    default: throw std::logic_error("unknown request");
    }
}

TAnswer Answer(TDiskWorld* W, const TRequest& R) {
    TAnswer A;
    try {
        A.Code = CodeOf([&] {
            if (!W) throw std::logic_error("not connected");
            A.Value = Serve(*W, R);
        });
    } catch (...) {
        A.Code = -1;
    }
    return A;
}

// ---- the two handles ------------------------------------------------------------------------------------

class THandle {
public:
    virtual ~THandle() = default;
    virtual TAnswer Ask(const TRequest& R) = 0;
    // The value of a request that must succeed.
    std::int64_t Do(const TRequest& R) {
        const TAnswer A = Ask(R);
        EXPECT_EQ(A.Code, 0) << Name() << ": request " << R.Op << " " << R.Name << " " << R.Other;
        return A.Value;
    }
    virtual const char* Name() const = 0;
};

// This process's database object on the file, multi-user.
class TLocalHandle : public THandle {
public:
    explicit TLocalHandle(const std::string& FileName) : FWorld(FileName, false, true) {}
    TAnswer Ask(const TRequest& R) override { return Answer(&FWorld, R); }
    const char* Name() const override { return "this process"; }

private:
    TDiskWorld FWorld;
};

// A forked process with a multi-user database object of its own on the file, answering one request at a
// time. Killed and reaped when the object goes: what it committed stays, what it held goes with it.
class TPeerHandle : public THandle {
public:
    explicit TPeerHandle(const std::string& FileName) {
        int Ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, Ends) != 0) return;
        FPid = ::fork();
        if (FPid == 0) {
            ::close(Ends[0]);
            CloseInheritedFiles(FileName.substr(0, FileName.rfind('/') + 1));
            Serve(FileName, Ends[1]);
        }
        ::close(Ends[1]);
        FSocket = Ends[0];
        const timeval Timeout{20, 0};
        ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
        if (FPid > 0) Receive(FSocket, &FConnect, sizeof FConnect);
    }
    ~TPeerHandle() override {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
        if (FSocket >= 0) ::close(FSocket);
    }
    TPeerHandle(const TPeerHandle&) = delete;
    TPeerHandle& operator=(const TPeerHandle&) = delete;

    std::int32_t Connected() const { return FConnect.Code; }
    TAnswer Ask(const TRequest& R) override {
        TAnswer A;
        if (FPid <= 0 || !Send(FSocket, &R, sizeof R) || !Receive(FSocket, &A, sizeof A)) return {};
        return A;
    }
    const char* Name() const override { return "the other process"; }

private:
    [[noreturn]] static void Serve(const std::string& FileName, int Socket) {
        std::unique_ptr<TDiskWorld> W;
        TAnswer A;
        try {
            A.Code = CodeOf([&] { W = std::make_unique<TDiskWorld>(FileName, false, true); });
        } catch (...) {
            A.Code = -1;
        }
        if (!Send(Socket, &A, sizeof A) || !W) ::_exit(1);
        TRequest R;
        while (Receive(Socket, &R, sizeof R)) {
            A = Answer(W.get(), R);
            if (!Send(Socket, &A, sizeof A)) ::_exit(2);
        }
        ::_exit(0);
    }

    pid_t FPid = -1;
    int FSocket = -1;
    TAnswer FConnect;
};

// ---- the table and the work ----------------------------------------------------------------------------

// T: ID with its primary index PK, NAME, and (WithByName) the index BYNAME on NAME; FirstRows rows.
void MakeTable(const std::string& FileName, bool WithByName) {
    TDiskWorld Maker(FileName, true, true);
    TKVRFieldDefs F;
    AddField(F, "ID", dtInteger);
    AddField(F, "NAME", dtString, 30);
    TKVRIndexDefs X;
    disktabletest::AddIndex(X, "PK", {"ID"}, true, true);
    if (WithByName) disktabletest::AddIndex(X, "BYNAME", {"NAME"});
    InsertRows(Maker.Create(TableName, F, X), 1, FirstRows);
}

// A change of the definitions, the request that makes it and what the table's definitions are after it
// (with the index BYID the other handle adds first).
struct TChange {
    const char* What;
    bool WithByName;
    TRequest Make;
    const char* Before;  // the definitions as made
    const char* After;
};

const TChange Changes[] = {
    {"an index added", false, Request('X', "BYNAME", "NAME"), "PK |", "PK BYID BYNAME |"},
    {"an index dropped", true, Request('D', "BYNAME"), "PK BYNAME |", "PK BYID |"},
    {"a field renamed", true, Request('F', "NAME", "TITLE"), "PK BYNAME |", "PK BYNAME BYID |"},
};

std::string FieldsAfter(const TChange& C) {
    return std::string(C.Make.Op == 'F' ? " ID TITLE" : " ID NAME");
}

// Pages in use by the file's content, read by a handle of its own.
std::int64_t PagesInUse(const std::string& FileName) {
    TDiskWorld Reader(FileName, false, true);
    return diskstoretest::ContentPages(*Reader.Database->DiskPageManager());
}

struct TPages {
    std::int64_t Used = 0;
    std::int64_t AfterDrop = 0;
};

// Pages in use, then the table dropped by a handle of its own, and pages in use again.
TPages PagesAndDrop(const std::string& FileName) {
    TPages P;
    P.Used = PagesInUse(FileName);
    {
        TDiskWorld Dropper(FileName, false, true);
        TDiskCursor D(TableName, &Dropper.Session);
        TKVRTableData& T = Dropper.Database->GetTableData(D);
        try {
            T.DeleteTable(&D, false);
        } catch (...) {
            static_cast<TKVRDiskTableData&>(T).FreeIfNoCursors();
            throw;
        }
    }
    P.AfterDrop = PagesInUse(FileName);
    return P;
}

// The same work as the scenario below, by one session alone.
TPages OneSession(disktest::TempDir& Dir, const TChange& Change) {
    const std::string Name = Dir.File("alone.kvr");
    MakeTable(Name, Change.WithByName);
    {
        TLocalHandle Alone(Name);
        Alone.Do(Request('O'));
        Alone.Do(Request('I', {}, {}, 1001, 10));
        Alone.Do(Request('X', "BYID", "ID"));
        Alone.Do(Change.Make);
        Alone.Do(Request('I', {}, {}, 2001, 10));
        Alone.Do(Request('I', {}, {}, 3001, 10));
    }
    return PagesAndDrop(Name);
}

// In each order: the changer's change is refused while the holder has T open, with the file unchanged;
// the holder writes and makes a change of its own once the changer has closed T; the changer's change then
// succeeds, and the holder, opening T again, has it. A change of the holder's is refused while the changer
// has T open. Both write; every walk through every index agrees with the primary key's, in each handle and
// in a fresh one, and the pages in use before and after a drop of T are those of the same work by one
// session.
TEST(KVRDiskSharedDefinitions, AChangeWaitsUntilNoOtherHandleHasTheTableOpen) {
    lockstest::LockPolicy Policy;  // an open budget of a few tries, the sleeps counted
    const std::int32_t Tries = platform::SystemPolicy().TableOpenLock.Tries;
    for (const TChange& Change : Changes) {
        for (const bool PeerChanges : {true, false}) {
            SCOPED_TRACE(std::string(Change.What) + (PeerChanges ? ", by the other process" : ", by this process"));
            disktest::TempDir Dir;
            const std::string Name = Dir.File("shared.kvr");
            MakeTable(Name, Change.WithByName);
            // The peer is forked while this process has no handle on the file.
            auto Peer = std::make_unique<TPeerHandle>(Name);
            ASSERT_EQ(Peer->Connected(), 0);
            auto Local = std::make_unique<TLocalHandle>(Name);
            THandle& Changer = PeerChanges ? static_cast<THandle&>(*Peer) : *Local;
            THandle& Holder = PeerChanges ? static_cast<THandle&>(*Local) : *Peer;
            const std::string Fields = " ID NAME";

            Holder.Do(Request('O'));
            Changer.Do(Request('O'));
            const std::string File = disktest::ReadAll(Name);
            const std::int32_t Sleeps = Policy.Sleeps;
            EXPECT_EQ(Changer.Ask(Change.Make).Code, errDiskOpenExclusiveLocked);
            if (!PeerChanges) {
                EXPECT_EQ(Policy.Sleeps - Sleeps, Tries) << "the open budget";
            }
            EXPECT_TRUE(disktest::ReadAll(Name) == File) << "the refused change left the file as it was";
            EXPECT_EQ(Changer.Do(Request('S', Change.Before, Fields)), 1) << "nor changed the changer's definitions";

            Holder.Do(Request('I', {}, {}, 1001, 10));
            EXPECT_EQ(Changer.Do(Request('W', "PK")), FirstRows + 10);
            Changer.Do(Request('C'));
            Holder.Do(Request('X', "BYID", "ID"));
            Holder.Do(Request('C'));

            Changer.Do(Request('O'));
            Changer.Do(Change.Make);
            Holder.Do(Request('O'));
            EXPECT_EQ(Holder.Do(Request('S', Change.After, FieldsAfter(Change))), 1) << "the holder has the change";
            EXPECT_EQ(Changer.Do(Request('S', Change.After, FieldsAfter(Change))), 1);
            EXPECT_EQ(Holder.Ask(Request('D', "BYID")).Code, errDiskOpenExclusiveLocked) << "the other order";

            Holder.Do(Request('I', {}, {}, 2001, 10));
            Changer.Do(Request('I', {}, {}, 3001, 10));
            for (THandle* H : {&Holder, &Changer}) {
                SCOPED_TRACE(H->Name());
                for (const char* Walk : {"", "PK", "BYID", "BYNAME"}) {
                    const std::int64_t Expected =
                        std::string(Walk) == "BYNAME" && Change.Make.Op == 'D' ? -1 : FirstRows + 30;
                    EXPECT_EQ(H->Do(Request('W', Walk)), Expected) << "walk " << Walk;
                }
            }
            Peer.reset();
            Local.reset();

            {
                TLocalHandle Fresh(Name);
                Fresh.Do(Request('O'));
                EXPECT_EQ(Fresh.Do(Request('S', Change.After, FieldsAfter(Change))), 1) << "as stored";
                for (const char* Walk : {"", "PK", "BYID", "BYNAME"}) {
                    const std::int64_t Expected =
                        std::string(Walk) == "BYNAME" && Change.Make.Op == 'D' ? -1 : FirstRows + 30;
                    EXPECT_EQ(Fresh.Do(Request('W', Walk)), Expected) << "a fresh handle's walk " << Walk;
                }
            }
            const TPages Shared = PagesAndDrop(Name);
            const TPages Alone = OneSession(Dir, Change);
            EXPECT_EQ(Shared.Used, Alone.Used) << "pages in use";
            EXPECT_EQ(Shared.AfterDrop, Alone.AfterDrop) << "pages in use after the drop";
        }
    }
}

// A change of definitions counts as a change of the table: a handle that read the table before (its
// cached pages stamped with the table's change counter) and opens it again after an index was dropped and
// another built on the pages it gave up reads those pages anew.
TEST(KVRDiskSharedDefinitions, PagesCachedBeforeAChangeAreReadAgain) {
    lockstest::LockPolicy Policy;
    disktest::TempDir Dir;
    const std::string Name = Dir.File("shared.kvr");
    MakeTable(Name, true);
    TPeerHandle Reader(Name);
    ASSERT_EQ(Reader.Connected(), 0);
    TLocalHandle Changer(Name);
    Reader.Do(Request('O'));
    EXPECT_EQ(Reader.Do(Request('W', "BYNAME")), FirstRows);
    Reader.Do(Request('C'));

    Changer.Do(Request('O'));
    Changer.Do(Request('D', "BYNAME"));
    Changer.Do(Request('X', "BYKEY", "ID"));
    Changer.Do(Request('C'));

    Reader.Do(Request('O'));
    for (const char* Walk : {"", "PK", "BYKEY"}) EXPECT_EQ(Reader.Do(Request('W', Walk)), FirstRows) << "walk " << Walk;
    Reader.Do(Request('I', {}, {}, 5001, 10));
    Reader.Do(Request('C'));
    Changer.Do(Request('O'));
    for (const char* Walk : {"", "PK", "BYKEY"})
        EXPECT_EQ(Changer.Do(Request('W', Walk)), FirstRows + 10) << "walk " << Walk;
}

}  // namespace
