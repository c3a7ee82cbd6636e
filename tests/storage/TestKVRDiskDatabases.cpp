// Database objects of the disk engine: the file a new database starts as, sessions of two handles on one
// file (two objects of this process, or a forked process with its own open), reads and writes beside
// another process, what a session leaves behind when it goes, and files left by a process that "crashed"
// at every write of a commit in turn.
//
// The file layout a new database must have is read from tests/data/diskdatabases/new_default_database.txt,
// which a Python script writes from the documented layout (see the README there). Offsets used below:
// page P of a 4096-byte-page file starts at 380 + P * 4096; the header's State byte is file byte 42.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRSecurity.h"
#include "tests/storage/DiskCrashCutSupport.h"
#include "tests/storage/DiskTableTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/ProcessTestSupport.h"
#include "tests/storage/TableLocksTestSupport.h"

namespace {

using disktabletest::AddField;
using disktabletest::AddIndex;
using disktabletest::TDiskCursor;
using disktabletest::TDiskSession;
using disktabletest::TDiskWorld;
using disktest::CodeOf;
using disktest::ReadAll;
using disktest::WriteAll;

using crashcuttest::BaseRows;
using crashcuttest::CreateTable;
using crashcuttest::Cuts;
using crashcuttest::EmptyTable;
using crashcuttest::Insert;
using crashcuttest::MakeCrashBase;
using crashcuttest::NameOf;
using crashcuttest::NoteOf;
using crashcuttest::OpenTable;
using crashcuttest::PageBytes;
using crashcuttest::PagesOffset;
using crashcuttest::Rows;
using crashcuttest::RowsWithNotes;
using crashcuttest::RunCut;
using crashcuttest::StateOffset;
using crashcuttest::TableName;
using crashcuttest::TCut;
using crashcuttest::TRow;

std::uint32_t LE32(const std::string& Raw, std::int64_t At) {
    std::uint32_t V = 0;
    for (int I = 3; I >= 0; --I) V = (V << 8) | std::uint8_t(Raw.at(std::size_t(At + I)));
    return V;
}

std::uint16_t LE16(const std::string& Raw, std::int64_t At) {
    return std::uint16_t(std::uint8_t(Raw.at(std::size_t(At))) | std::uint8_t(Raw.at(std::size_t(At + 1))) << 8);
}

std::int64_t PageAt(std::int32_t PageNo) { return PagesOffset + PageNo * PageBytes; }

bool FileExists(const std::string& Name) { return ::access(Name.c_str(), F_OK) == 0; }

// A session of its own on a database object, as a second connection of that object.
struct TExtraSession {
    TKVRDiskDatabaseData& Database;
    TDiskSession Session;
    TExtraSession(TKVRDiskDatabaseData& ADatabase, bool MultiUser) : Database(ADatabase) {
        Session.Database = &Database;
        Session.MultiUser = MultiUser;
        Database.ConnectSession(Session);
    }
    ~TExtraSession() {
        if (Session.SessionID == KVRNotConnectedSessionID) return;
        try {
            Database.DisconnectSession(Session);
        } catch (...) {
        }
    }
};

// Table-lock budgets of a few tries (lockstest::LockPolicy), the sleeps counted and slept for real, so
// that another process's commit between two tries is waited for.
struct TPolicy {
    std::int32_t Sleeps = 0;
    platform::TScopedSystemPolicy Scope{Make(this)};
    static platform::TSystemPolicy Make(TPolicy* Self) {
        platform::TSystemPolicy P = lockstest::LockPolicy::Make(nullptr);  // its budgets; the sleeps below
        P.Sleep = [Self](std::int32_t Ms) {
            ++Self->Sleeps;
            ::usleep(useconds_t(Ms) * 1000);
        };
        return P;
    }
};

// ---- another process ----------------------------------------------------------------------------------

constexpr int AnswerTimeoutSeconds = 10;  // a peer that says nothing this long is stuck

struct TPeerRequest {
    char Op = 0;
    std::int64_t Arg = 0;
};

struct TPeerAnswer {
    std::int32_t Code = -2;  // 0 done; the native code raised; -1 another exception; -2 no answer
    std::int64_t Value = 0;
};

// What a peer does for one request, on its own world (a database object of its own and its cursors on
// table T; cursor 0 is the one opened first).
std::int64_t ServeRequest(TDiskWorld& W, char Op, std::int64_t Arg) {
    TDiskCursor* C = W.Cursors.empty() ? nullptr : W.Cursors.front().get();
    const auto Cursor = [C]() -> TDiskCursor& {
        if (!C) throw std::logic_error("no cursor");
        return *C;
    };
    switch (Op) {
    case 'O': {  // open T, exclusively when Arg is 1
        W.Cursors.push_back(std::make_unique<TDiskCursor>(TableName, &W.Session));
        W.Cursors.back()->Exclusive = std::uint8_t(Arg);
        try {
            W.Cursors.back()->Open(*W.Database);
        } catch (...) {
            W.Cursors.pop_back();
            throw;
        }
        return std::int64_t(W.Cursors.size());
    }
    case 'C': W.CloseAll(); return 0;
    case 'I': return Insert(Cursor(), Arg) ? 1 : 0;
    case 'N': return std::int64_t(Rows(Cursor()).size());
    case 'G': return Cursor().Table().GetRecordCount(Cursor());
    case 'L': return Cursor().Table().LockTable(W.Session.SessionID, TKVRTableLockType(Arg), 1, 2, false) ? 1 : 0;
    case 'U': return Cursor().Table().UnlockTable(W.Session.SessionID, TKVRTableLockType(Arg)) ? 1 : 0;
    case 'S': W.Session.StartTransaction(); return 0;
    case 'M': W.Session.Commit(false); return 0;
    default: throw std::logic_error("unknown request");
    }
}

// A forked process with a database object of its own on a file, connected at the start (multi-user unless
// told otherwise), answering the parent's requests one at a time (ServeRequest). Killed and reaped when the
// object goes: what it committed is in the file, what it held goes with it.
class TPeer {
public:
    explicit TPeer(const std::string& FileName, bool MultiUser = true) {
        int Ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, Ends) != 0) return;
        FPid = ::fork();
        if (FPid == 0) {
            ::close(Ends[0]);
            CloseInheritedFiles(FileName.substr(0, FileName.rfind('/') + 1));
            Serve(FileName, MultiUser, Ends[1]);
        }
        ::close(Ends[1]);
        FSocket = Ends[0];
        const timeval Timeout{AnswerTimeoutSeconds, 0};
        ::setsockopt(FSocket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
        if (FPid > 0) Receive(FSocket, &FConnect, sizeof FConnect);
    }
    ~TPeer() { Kill(); }
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    // The code its connect raised (0 when it connected) and its SessionID.
    const TPeerAnswer& Connected() const { return FConnect; }
    TPeerAnswer Ask(char Op, std::int64_t Arg = 0) {
        const TPeerRequest Request{Op, Arg};
        TPeerAnswer A;
        if (FPid <= 0 || !Send(FSocket, &Request, sizeof Request) || !Receive(FSocket, &A, sizeof A)) return {};
        return A;
    }
    // The value of a request that must succeed.
    std::int64_t Do(char Op, std::int64_t Arg = 0) {
        const TPeerAnswer A = Ask(Op, Arg);
        EXPECT_EQ(A.Code, 0) << "request " << Op << " " << Arg;
        return A.Value;
    }
    void Kill() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
        FPid = -1;
        if (FSocket >= 0) ::close(FSocket);
        FSocket = -1;
    }

private:
    [[noreturn]] static void Serve(const std::string& FileName, bool MultiUser, int Socket) {
        std::unique_ptr<TDiskWorld> W;
        TPeerAnswer A;
        A.Code = Answer([&] { W = std::make_unique<TDiskWorld>(FileName, false, MultiUser); });
        A.Value = W ? W->Session.SessionID : -1;
        if (!Send(Socket, &A, sizeof A) || !W) ::_exit(1);
        TPeerRequest Request;
        while (Receive(Socket, &Request, sizeof Request)) {
            A = TPeerAnswer();
            A.Code = Answer([&] { A.Value = ServeRequest(*W, Request.Op, Request.Arg); });
            if (!Send(Socket, &A, sizeof A)) ::_exit(2);
        }
        ::_exit(0);
    }
    template <typename F>
    static std::int32_t Answer(F&& Op) {
        try {
            return CodeOf(Op);
        } catch (...) {
            return -1;
        }
    }

    pid_t FPid = -1;
    int FSocket = -1;
    TPeerAnswer FConnect;
};

// ---- a new file -------------------------------------------------------------------------------------------

// The bytes a new default file must hold, as the generator wrote them (its format: see there).
struct TGolden {
    std::int64_t Length = -1;
    std::string Bytes;         // every fixed byte, zero where no run names one
    std::vector<bool> Fixed;   // False for the bytes whose value is not fixed
};

TGolden LoadGolden() {
    TGolden G;
    std::ifstream In(std::string(KVR_TEST_DATA_DIR) + "/diskdatabases/new_default_database.txt");
    std::string Line;
    while (std::getline(In, Line)) {
        std::istringstream L(Line);
        std::string First;
        L >> First;
        if (First == "length") {
            L >> G.Length;
            G.Bytes.assign(std::size_t(G.Length), '\0');
            G.Fixed.assign(std::size_t(G.Length), true);
        } else if (First == "any") {
            std::int64_t At = 0, Count = 0;
            L >> At >> Count;
            for (std::int64_t I = 0; I < Count; ++I) G.Fixed.at(std::size_t(At + I)) = false;
        } else {
            const std::int64_t At = std::stoll(First);
            std::string Hex;
            L >> Hex;
            for (std::size_t I = 0; I + 1 < Hex.size(); I += 2)
                G.Bytes.at(std::size_t(At) + I / 2) = char(std::stoi(Hex.substr(I, 2), nullptr, 16));
        }
    }
    return G;
}

// The default file: every byte the layout fixes, and the same fields read by name (header, the type of
// each page, the system directory's entries) for a failure that says which field is wrong.
TEST(KVRDiskDatabases, ANewDefaultFileHoldsTheDocumentedBytes) {
    disktest::TempDir Dir;
    const std::string Name = Dir.File("new.kvr");
    TKVRDiskDatabaseData Database(Name);
    Database.CreateDatabase();
    EXPECT_FALSE(Database.IsOpen()) << "the file is closed again";

    const std::string Raw = ReadAll(Name);
    const TGolden G = LoadGolden();
    ASSERT_EQ(G.Length, 24956) << "tests/data/diskdatabases/new_default_database.txt";
    ASSERT_EQ(std::int64_t(Raw.size()), G.Length);
    std::int32_t Differ = 0;
    for (std::size_t I = 0; I < Raw.size(); ++I) {
        if (!G.Fixed[I] || Raw[I] == G.Bytes[I]) continue;
        if (++Differ <= 8)
            ADD_FAILURE() << "file byte " << I << " (page " << (std::int64_t(I) - PagesOffset) / PageBytes << " byte "
                          << (std::int64_t(I) - PagesOffset) % PageBytes << "): " << int(std::uint8_t(Raw[I]))
                          << ", expected " << int(std::uint8_t(G.Bytes[I]));
    }
    EXPECT_EQ(Differ, 0);

    struct TField {
        const char* Name;
        std::int64_t Offset;
        std::int32_t Size;
        std::int64_t Expected;
    };
    const TField Header[] = {{"HeaderSize", 16, 2, 76},   {"PageSize", 26, 2, 4096},   {"PagesPerExtent", 28, 2, 8},
                             {"TotalPageCount", 30, 4, 6}, {"LastUsedPage", 34, 4, 4}, {"CommitCounter", 38, 4, 1},
                             {"State", 42, 1, 2},          {"Encrypted", 43, 1, 0},    {"NextObjectID", 376, 4, 0}};
    for (const TField& F : Header) {
        const std::int64_t Got = F.Size == 4 ? std::int32_t(LE32(Raw, F.Offset))
                                 : F.Size == 2 ? LE16(Raw, F.Offset)
                                               : std::uint8_t(Raw[std::size_t(F.Offset)]);
        EXPECT_EQ(Got, F.Expected) << F.Name;
    }
    EXPECT_EQ(Raw.substr(0, 16), "KELVAR0NDATABASE");
    const std::uint16_t PageTypes[] = {ptPFS, ptEAM, ptFileSystemDirectory, ptActiveSessionList, ptTableList, 0};
    for (std::int32_t P = 0; P < 6; ++P) EXPECT_EQ(LE16(Raw, PageAt(P) + 8), PageTypes[P]) << "page " << P;
    // The directory's content after its 10-byte prefix: (2 sessions file, page 3), (1 table list, page 4).
    const std::int64_t Directory = PageAt(2) + 40;
    EXPECT_EQ(LE32(Raw, Directory + 1), 10u) << "two 5-byte entries";
    EXPECT_EQ(Raw.substr(std::size_t(Directory + 10), 10), std::string("\x02\x03\0\0\0\x01\x04\0\0\0", 10));

    TDiskWorld W(Name, false);
    std::vector<std::string> Tables;
    W.Database->GetTableNames(Tables);
    EXPECT_TRUE(Tables.empty());
    EXPECT_EQ(W.Database->MaxConnections, 500);
    EXPECT_FALSE(W.Session.NeedsRepair);
}

// 20092 while the object itself has the file open; 30361 while another handle has it, of this process or
// another; the file is left as it was each time, and can be made anew once nobody uses it.
TEST(KVRDiskDatabases, CreateDatabaseRefusesAFileInUse) {
    disktest::TempDir Dir;
    const std::string Name = Dir.File("used.kvr");
    auto W = std::make_unique<TDiskWorld>(Name);
    ASSERT_TRUE(Insert(CreateTable(*W), 1));
    const std::string Before = ReadAll(Name);

    EXPECT_EQ(CodeOf([&] { W->Database->CreateDatabase(); }), errDatabaseFileOpen);
    TKVRDiskDatabaseData Other(Name);
    EXPECT_EQ(CodeOf([&] { Other.CreateDatabase(); }), errCreateFile);
    EXPECT_EQ(ReadAll(Name), Before);
    EXPECT_EQ(Rows(*W->Cursors.front()).size(), 1u) << "the open database still works";
    W.reset();

    {
        TPeer Peer(Name);
        ASSERT_EQ(Peer.Connected().Code, 0);
        EXPECT_EQ(CodeOf([&] { Other.CreateDatabase(); }), errCreateFile) << "another process has it open";
        EXPECT_EQ(ReadAll(Name), Before);
        Peer.Do('O');
        EXPECT_EQ(Peer.Do('N'), 1);
    }
    Other.CreateDatabase();
    EXPECT_EQ(ReadAll(Name).size(), 24956u);
}

// A creation that fails at any point leaves no file: a refused setting, and each write of the creation
// failing in turn until the creation succeeds.
TEST(KVRDiskDatabases, AFailedCreateLeavesNoFile) {
    disktest::TempDir Dir;
    const std::string Name = Dir.File("failed.kvr");
    struct TCase {
        const char* What;
        std::int32_t MaxConnections;
        std::uint16_t PageSize;
        std::int32_t Code;
    };
    const TCase Cases[] = {{"no connections", 0, 4096, errInvalidMaxConnections},
                           {"pages too small", 500, 100, errInvalidDatabaseFormat}};
    for (const TCase& C : Cases) {
        TKVRDiskDatabaseData Database(Name);
        Database.MaxConnections = C.MaxConnections;
        Database.PageSize = C.PageSize;
        EXPECT_EQ(CodeOf([&] { Database.CreateDatabase(); }), C.Code) << C.What;
        EXPECT_FALSE(FileExists(Name)) << C.What;
        EXPECT_FALSE(Database.IsOpen());
    }
    platform::TScopedSystemPolicy Policy(disktest::FastPolicy());  // a failed write is retried once, at once
    disktest::FaultPlanGuard Guard;
    std::int64_t K = 1;
    for (;; ++K) {
        SCOPED_TRACE(::testing::Message() << "write " << K << " fails");
        platform::TFaultPlan Plan;
        Plan.FailWriteAt = K;
        Plan.FailCount = 1000;
        platform::SetFaultPlan(Plan);
        TKVRDiskDatabaseData Database(Name);
        const std::int32_t Code = CodeOf([&] { Database.CreateDatabase(); });
        platform::ClearFaultPlan();
        if (Code == 0) break;
        EXPECT_FALSE(FileExists(Name));
        ASSERT_LT(K, 100);
    }
    EXPECT_GE(K, 4) << "the prefix, the map pages and the commit's pages are written";
    EXPECT_EQ(ReadAll(Name).size(), 24956u);
}

// ---- connections ------------------------------------------------------------------------------------------

// The sessions file's slot byte n is file byte 12718 + n (page 3, after the 40-byte page header and the
// 10-byte prefix); a multi-user session holds its slot's byte lock.
std::string SlotLock(std::int32_t Slot) {
    const std::int64_t At = PageAt(3) + 40 + 10 + Slot;
    return std::to_string(At) + "-" + std::to_string(At);
}

// Multi-user sessions take the first free slot, whichever handle or process they belong to.
TEST(KVRDiskDatabases, MultiUserSessionsTakeTheFirstFreeSlot) {
    disktest::TempDir Dir;
    const std::string Name = Dir.File("slots.kvr");
    disktest::CreateDatabase(Name);
    TDiskWorld A(Name, false, true);
    TDiskWorld B(Name, false, true);
    EXPECT_EQ(A.Session.SessionID, 0);
    EXPECT_EQ(B.Session.SessionID, 1);
    auto A2 = std::make_unique<TExtraSession>(*A.Database, true);
    EXPECT_EQ(A2->Session.SessionID, 2);
    TPeer Peer(Name);
    EXPECT_EQ(Peer.Connected().Code, 0);
    EXPECT_EQ(Peer.Connected().Value, 3);
    for (std::int32_t Slot = 0; Slot < 4; ++Slot)
        EXPECT_TRUE(disktest::Contains(disktest::KernelLocks(Name), SlotLock(Slot))) << Slot;

    A2.reset();
    EXPECT_FALSE(disktest::Contains(disktest::KernelLocks(Name), SlotLock(2))) << "given back";
    TExtraSession B2(*B.Database, true);
    EXPECT_EQ(B2.Session.SessionID, 2);
    Peer.Kill();
    TExtraSession A3(*A.Database, true);
    EXPECT_EQ(A3.Session.SessionID, 3) << "the dead process's slot is free";
}

// A single-user open of a file another handle has open multi-user (an object of this process, or another
// process): read-only, on a slot of its own, every read under the table's read lock and seeing the other's
// commits.
TEST(KVRDiskDatabases, ASingleUserOpenBesideASharedOneReadsReadOnly) {
    TPolicy Policy;
    disktest::TempDir Dir;
    const std::string Name = Dir.File("readonly.kvr");
    {
        TDiskWorld Maker(Name);
        TDiskCursor& C = CreateTable(Maker);
        for (std::int64_t Id = 1; Id <= 3; ++Id) ASSERT_TRUE(Insert(C, Id));
    }
    for (const bool OtherProcess : {false, true}) {
        SCOPED_TRACE(OtherProcess ? "another process" : "an object of this process");
        std::unique_ptr<TDiskWorld> Local;
        std::unique_ptr<TPeer> Peer;
        std::function<std::int64_t(char, std::int64_t)> Other;
        if (OtherProcess) {
            Peer = std::make_unique<TPeer>(Name);
            ASSERT_EQ(Peer->Connected().Code, 0);
            ASSERT_EQ(Peer->Connected().Value, 0);
            Other = [&Peer](char Op, std::int64_t Arg) { return Peer->Do(Op, Arg); };
        } else {
            Local = std::make_unique<TDiskWorld>(Name, false, true);
            ASSERT_EQ(Local->Session.SessionID, 0);
            Other = [&Local](char Op, std::int64_t Arg) { return ServeRequest(*Local, Op, Arg); };
        }
        Other('O', 0);

        TDiskWorld W(Name, false, false);
        EXPECT_TRUE(W.Database->SharedReadOnly());
        EXPECT_TRUE(W.Session.ReadOnly);
        EXPECT_EQ(W.Session.SessionID, 1);
        EXPECT_TRUE(disktest::Contains(disktest::KernelLocks(Name), SlotLock(1)));
        TDiskCursor& C = W.Open(TableName);
        const std::int64_t Before = std::int64_t(Rows(C).size());

        ASSERT_EQ(Other('L', ltWrite), 1);
        C.Rewind();
        const std::int32_t Sleeps = Policy.Sleeps;
        EXPECT_EQ(C.Table().GetRecord(C, grmNext), grrFailed) << "the read waits for the read lock";
        EXPECT_EQ(Policy.Sleeps - Sleeps, platform::SystemPolicy().TableReadLock.Tries);
        ASSERT_EQ(Other('U', ltWrite), 1);
        ASSERT_EQ(Other('I', 10 + OtherProcess), 1);
        EXPECT_EQ(std::int64_t(Rows(C).size()), Before + 1);
        EXPECT_EQ(C.Table().GetRecordCount(C), Before + 1);
        const std::string File = ReadAll(Name);
        EXPECT_NE(CodeOf([&] { Insert(C, 20); }), 0) << "read-only";
        EXPECT_EQ(ReadAll(Name), File);
        EXPECT_EQ(Other('N', 0), Before + 1);
    }
}

// Connections that are refused: a second single-user handle (20094, in this process or another), a session
// whose mode differs from its object's (20235), any handle beside an exclusive one. A refused object stays
// closed; once the holder goes, it connects.
TEST(KVRDiskDatabases, RefusedConnections) {
    disktest::TempDir Dir;
    const std::string Name = Dir.File("refused.kvr");
    disktest::CreateDatabase(Name);
    struct TCase {
        const char* What;
        bool HolderMultiUser, HolderExclusive, MultiUser;
        std::int32_t Code;
    };
    const TCase Cases[] = {
        {"single-user beside single-user", false, false, false, errNoSessionSlot},
        {"multi-user beside single-user", false, false, true, errNoSessionSlot},
        {"single-user beside exclusive", false, true, false, errOpenFile},
        {"multi-user beside exclusive", false, true, true, errOpenFile},
        {"multi-user beside exclusive multi-user", true, true, true, errOpenFile},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.What);
        auto Holder = std::make_unique<TDiskWorld>(Name, false, C.HolderMultiUser, TKVRPassword(), C.HolderExclusive);
        TKVRDiskDatabaseData Database(Name);
        TDiskSession S;
        S.Database = &Database;
        S.MultiUser = C.MultiUser;
        EXPECT_EQ(CodeOf([&] { Database.ConnectSession(S); }), C.Code);
        EXPECT_FALSE(Database.IsOpen());
        EXPECT_EQ(S.SessionID, KVRNotConnectedSessionID);
        {
            TPeer Peer(Name, C.MultiUser);
            EXPECT_EQ(Peer.Connected().Code, C.Code) << "another process";
        }
        Holder.reset();
        EXPECT_EQ(CodeOf([&] { Database.ConnectSession(S); }), 0);
        Database.DisconnectSession(S);
    }
    for (const bool MultiUser : {false, true}) {
        TDiskWorld W(Name, false, MultiUser);
        TDiskSession S;
        S.Database = W.Database.get();
        S.MultiUser = !MultiUser;
        EXPECT_EQ(CodeOf([&] { W.Database->ConnectSession(S); }), errDiskMixedModes) << MultiUser;
        EXPECT_TRUE(W.Database->IsOpen()) << "the object's own session stays";
        EXPECT_EQ(S.SessionID, KVRNotConnectedSessionID);
    }
}

// A wrong password: 30445, the object closed; the right one then opens it.
TEST(KVRDiskDatabases, AWrongPasswordLeavesTheObjectClosed) {
    disktest::TempDir Dir;
    const std::string Name = Dir.File("secret.kvr");
    const TKVRPassword Right("secret", TKVRCipherAlgorithm(1));
    {
        TDiskWorld W(Name, true, false, Right);
        ASSERT_TRUE(Insert(CreateTable(W), 7));
    }
    TKVRDiskDatabaseData Database(Name);
    Database.SetPassword(TKVRPassword("Secret", TKVRCipherAlgorithm(1)));
    TDiskSession S;
    S.Database = &Database;
    EXPECT_EQ(CodeOf([&] { Database.ConnectSession(S); }), errIncorrectPassword);
    EXPECT_FALSE(Database.IsOpen());
    EXPECT_EQ(S.SessionID, KVRNotConnectedSessionID);
    Database.SetPassword(Right);
    ASSERT_EQ(CodeOf([&] { Database.ConnectSession(S); }), 0);
    EXPECT_TRUE(Database.IsEncrypted());
    {
        TDiskCursor C(TableName, &S);
        C.Open(Database);
        EXPECT_EQ(Rows(C), (std::map<std::int64_t, std::string>{{7, NameOf(7)}}));
    }
    Database.DisconnectSession(S);
}

// Table operations without an open cursor, each through a cursor of its own as a dataset makes them.
void DropTable(TKVRDatabaseData& Database, TKVRBaseSession& Session, std::string_view Name = TableName) {
    TDiskCursor Dropper(Name, &Session);
    TKVRTableData& T = Database.GetTableData(Dropper);
    try {
        T.DeleteTable(&Dropper, false);
    } catch (...) {
        static_cast<TKVRDiskTableData&>(T).FreeIfNoCursors();
        throw;
    }
}

void OpenAndClose(TKVRDatabaseData& Database, TKVRBaseSession& Session, bool Exclusive) {
    TDiskCursor C(TableName, &Session);
    C.Exclusive = Exclusive;
    C.Open(Database);
}

// ---- two processes on one file ----------------------------------------------------------------------------

// A shared file with table T of rows 1..3, the parent's multi-user world with a cursor on T, and a peer
// process with T open too.
struct TSharedPair {
    TPolicy Policy;
    disktest::TempDir Dir;
    std::string Name;
    std::unique_ptr<TDiskWorld> Parent;
    std::unique_ptr<TPeer> Peer;
    TDiskCursor* C = nullptr;

    explicit TSharedPair(std::string_view Row2Name = {}) : Name(Dir.File("shared.kvr")) {
        {
            TDiskWorld Maker(Name);
            TDiskCursor& M = CreateTable(Maker);
            for (std::int64_t Id = 1; Id <= 3; ++Id)
                EXPECT_TRUE(Insert(M, Id, {}, Id == 2 ? Row2Name : std::string_view()));
        }
        Parent = std::make_unique<TDiskWorld>(Name, false, true);
        C = &Parent->Open(TableName);
        Peer = std::make_unique<TPeer>(Name);
        if (Peer->Connected().Code == 0) Peer->Do('O');
    }
    std::int32_t SessionID() const { return Parent->Session.SessionID; }
    std::set<std::int64_t> Ids() {
        std::set<std::int64_t> Found;
        for (const auto& [Id, Name] : Rows(*C)) Found.insert(Id);
        return Found;
    }
};

// What another process commits is seen at the next read, its record count too; what it keeps in a
// transaction is not seen before its commit.
TEST(KVRDiskDatabasesProcesses, ACommitOfAnotherProcessIsSeenAtTheNextRead) {
    TSharedPair P;
    ASSERT_EQ(P.Peer->Connected().Code, 0);
    EXPECT_EQ(P.Ids(), (std::set<std::int64_t>{1, 2, 3}));

    EXPECT_EQ(P.Peer->Do('I', 10), 1);
    EXPECT_EQ(P.Ids(), (std::set<std::int64_t>{1, 2, 3, 10}));
    EXPECT_EQ(P.C->Table().GetRecordCount(*P.C), 4);

    P.Peer->Do('S');
    EXPECT_EQ(P.Peer->Do('I', 11), 1);
    EXPECT_EQ(P.Ids(), (std::set<std::int64_t>{1, 2, 3, 10})) << "not committed";
    EXPECT_EQ(P.C->Table().GetRecordCount(*P.C), 4);
    P.Peer->Do('M');
    EXPECT_EQ(P.Ids(), (std::set<std::int64_t>{1, 2, 3, 10, 11}));

    ASSERT_TRUE(Insert(*P.C, 12));
    EXPECT_EQ(P.Peer->Do('N'), 6);
    EXPECT_EQ(P.Peer->Do('G'), 6);
    EXPECT_EQ(P.C->Table().GetRecordCount(*P.C), 6);
}

// An insert after another process's commit starts from the committed table state: the stored RecordCount
// counts the other's rows, and the ChangeCounter moves past the one the other stored, so the other, whose
// cached pages are stamped with that table and counter, reads them again and sees the insert.
TEST(KVRDiskDatabasesProcesses, AnInsertAfterAnotherProcessesCommit) {
    TSharedPair P;
    ASSERT_EQ(P.Peer->Connected().Code, 0);
    EXPECT_EQ(P.C->Table().GetRecordCount(*P.C), 3);
    EXPECT_EQ(P.Peer->Do('N'), 3);
    EXPECT_EQ(P.Peer->Do('I', 4), 1);
    EXPECT_EQ(P.Peer->Do('N'), 4);
    ASSERT_TRUE(Insert(*P.C, 5));
    EXPECT_EQ(P.C->Table().GetRecordCount(*P.C), 5);
    EXPECT_EQ(P.Peer->Do('G'), 5);
    EXPECT_EQ(P.Peer->Do('N'), 5) << "the other process sees the insert";
    EXPECT_EQ(P.Ids(), (std::set<std::int64_t>{1, 2, 3, 4, 5}));
}

// Overwrites the first copy of Old in the file with New (same length) and advances the version stamp of its
// page, as a write by another process that left the table's change counter alone would.
void RewriteInFile(const std::string& FileName, const std::string& Old, const std::string& New) {
    std::string Raw = ReadAll(FileName);
    const std::size_t At = Raw.find(Old);
    ASSERT_NE(At, std::string::npos);
    ASSERT_EQ(Raw.find(Old, At + 1), std::string::npos) << "one copy only";
    Raw.replace(At, New.size(), New);
    const std::int64_t Stamp = PageAt(std::int32_t((std::int64_t(At) - PagesOffset) / PageBytes)) + 4;
    const std::uint32_t Next = LE32(Raw, Stamp) + 1;
    for (int I = 0; I < 4; ++I) Raw[std::size_t(Stamp + I)] = char(Next >> (8 * I));
    const int Fd = ::open(FileName.c_str(), O_WRONLY);
    ASSERT_GE(Fd, 0);
    EXPECT_EQ(::pwrite(Fd, Raw.data(), Raw.size(), 0), ssize_t(Raw.size()));
    ::close(Fd);
}

// A page read under a table and its change counter is used from the cache, without a look at the file,
// while the counter stays (within a lock period and in later ones); a commit of another process raises
// the counter, and the next lock period reads the page from the file.
TEST(KVRDiskDatabasesProcesses, CachedPagesAreTrustedUntilTheChangeCounterMoves) {
    TSharedPair P("marker-old");
    ASSERT_EQ(P.Peer->Connected().Code, 0);
    TKVRDiskTableData& T = P.C->Table();
    TKVRDiskTablePagesCacheManager& Cache = P.Parent->Database->DiskPageManager()->PagesCacheManager();
    const auto Info = [&] { return Cache.FindTableInfo(P.SessionID(), T.TableID()); };
    const auto NameOf2 = [&] { return Rows(*P.C).at(2); };

    ASSERT_TRUE(T.LockTable(P.SessionID(), ltRead, 1, 1, true));
    EXPECT_EQ(NameOf2(), "marker-old");
    ASSERT_NE(Info(), nullptr);
    EXPECT_EQ(Info()->ReadLocks, 1) << "the read frames nest in the held lock";
    EXPECT_TRUE(Info()->Recorded);
    const std::int32_t Counter = Info()->ChangeCounter;
    EXPECT_EQ(Counter, T.RecordManager->ChangeCounter);
    RewriteInFile(P.Name, "marker-old", "marker-new");
    EXPECT_EQ(NameOf2(), "marker-old") << "within the period: the cached page";
    ASSERT_TRUE(T.UnlockTable(P.SessionID(), ltRead));
    EXPECT_FALSE(Info()->Recorded) << "the period ended";
    EXPECT_EQ(Info()->ReadLocks, 0);
    EXPECT_EQ(NameOf2(), "marker-old") << "a later period under the same counter";

    EXPECT_EQ(P.Peer->Do('I', 4), 1);
    EXPECT_EQ(NameOf2(), "marker-new") << "the counter moved: read from the file";
    EXPECT_EQ(P.Ids(), (std::set<std::int64_t>{1, 2, 3, 4}));
    ASSERT_TRUE(T.LockTable(P.SessionID(), ltRead, 1, 1, true));
    EXPECT_EQ(NameOf2(), "marker-new");
    EXPECT_GT(Info()->ChangeCounter, Counter);
    ASSERT_TRUE(T.UnlockTable(P.SessionID(), ltRead));
}

// While another process holds the table's write lock every read waits its tries for the read lock and
// gives up: GetRecord answers grrFailed, the others raise their "Table is locked" code. Once the lock is
// released they all work, and no read lock is left behind.
TEST(KVRDiskDatabasesProcesses, ReadsWhileAnotherProcessHoldsTheWriteLock) {
    TSharedPair P;
    ASSERT_EQ(P.Peer->Connected().Code, 0);
    TDiskCursor& C = *P.C;
    TKVRDiskTableData& T = C.Table();
    ASSERT_TRUE(C.Step());  // on record 1
    const TKVRRecordID First = C.RecordID;
    C.SetIndexName("PK");
    struct TCase {
        const char* What;
        std::function<void()> Read;
        std::int32_t Code;
    };
    const TCase Cases[] = {
        {"LocateRecord", [&] { T.LocateRecord(C, nullptr); }, errDiskLocateLocked},
        {"FindKey", [&] { T.FindKey(C, soEqual); }, errDiskFindKeyLocked},
        {"SetRecNo", [&] { T.SetRecNo(C, 2); }, errDiskSetRecNoLocked},
        {"GetRecNo", [&] { T.GetRecNo(C); }, errDiskGetRecNoLocked},
        {"GetRecordCount", [&] { T.GetRecordCount(C); }, errDiskRecordCountLocked},
        {"InternalSetRecNo", [&] { T.InternalSetRecNo(C, 2); }, errDiskInternalSetRecNoLocked},
        {"InternalGetRecNo", [&] { T.InternalGetRecNo(C); }, errDiskInternalGetRecNoLocked},
    };
    const std::int32_t Tries = platform::SystemPolicy().TableReadLock.Tries;
    ASSERT_EQ(P.Peer->Do('L', ltWrite), 1);
    std::int32_t Sleeps = P.Policy.Sleeps;
    EXPECT_EQ(T.GetRecord(C, grmNext), grrFailed);
    EXPECT_EQ(P.Policy.Sleeps - Sleeps, Tries);
    for (const TCase& Case : Cases) {
        Sleeps = P.Policy.Sleeps;
        std::string Message;
        EXPECT_EQ(CodeOf(Case.Read, &Message), Case.Code) << Case.What;
        EXPECT_NE(Message.find("Table is locked"), std::string::npos) << Case.What;
        EXPECT_EQ(P.Policy.Sleeps - Sleeps, Tries) << Case.What;
    }
    const TKVRDiskTablePagesCacheManager::TTableInfo* Info =
        P.Parent->Database->DiskPageManager()->PagesCacheManager().FindTableInfo(P.SessionID(), T.TableID());
    EXPECT_TRUE(Info == nullptr || Info->ReadLocks == 0);

    ASSERT_EQ(P.Peer->Do('U', ltWrite), 1);
    Sleeps = P.Policy.Sleeps;
    C.RecordID = First;
    EXPECT_EQ(T.GetRecord(C, grmCurrent), grrOK);
    EXPECT_EQ(T.GetRecordCount(C), 3);
    T.SetRecNo(C, 2);
    EXPECT_EQ(T.GetRecNo(C), 2);
    T.InternalSetRecNo(C, 3);
    EXPECT_EQ(T.InternalGetRecNo(C), 3);
    EXPECT_EQ(P.Policy.Sleeps, Sleeps) << "no waits";
    EXPECT_EQ(P.Peer->Do('L', ltWrite), 1) << "no read lock of the parent is left";
}

// Against another process that has the table open: a drop and an exclusive open fail with 20208; against
// one that has it open exclusively, a shared open fails with 20209; each after its tries, leaving the
// table, its rows and no table object of the failed cursor. Once the other closes it, the drop goes
// through, for the other process too.
TEST(KVRDiskDatabasesProcesses, DropsAndOpensAgainstAnotherProcess) {
    TSharedPair P;
    ASSERT_EQ(P.Peer->Connected().Code, 0);
    P.Parent->CloseAll();
    TKVRDiskDatabaseData& D = *P.Parent->Database;
    const std::int32_t Tries = platform::SystemPolicy().TableOpenLock.Tries;
    const auto Attempt = [&](const std::function<void()>& Op) {
        const std::int32_t Sleeps = P.Policy.Sleeps;
        const std::int32_t Code = CodeOf(Op);
        EXPECT_EQ(P.Policy.Sleeps - Sleeps, Tries);
        TDiskCursor Probe(TableName, &P.Parent->Session);
        EXPECT_EQ(D.FindTableData(Probe), nullptr) << "no table object is left with a cursor";
        return Code;
    };

    EXPECT_EQ(Attempt([&] { DropTable(D, P.Parent->Session); }), errDiskOpenExclusiveLocked);
    EXPECT_EQ(Attempt([&] { OpenAndClose(D, P.Parent->Session, true); }), errDiskOpenExclusiveLocked);
    EXPECT_TRUE(D.TableExists(TableName));
    EXPECT_EQ(P.Peer->Do('N'), 3);

    P.Peer->Do('C');
    EXPECT_EQ(P.Peer->Do('O', 1), 1);
    EXPECT_EQ(Attempt([&] { OpenAndClose(D, P.Parent->Session, false); }), errDiskOpenTableLocked);
    EXPECT_EQ(Attempt([&] { DropTable(D, P.Parent->Session); }), errDiskOpenExclusiveLocked);
    EXPECT_EQ(P.Peer->Do('N'), 3);
    P.Peer->Do('C');
    EXPECT_EQ(CodeOf([&] { OpenAndClose(D, P.Parent->Session, true); }), 0);
    std::string Message;
    EXPECT_EQ(CodeOf([&] { DropTable(D, P.Parent->Session); }, &Message), 0) << Message;
    EXPECT_FALSE(D.TableExists(TableName));
    EXPECT_NE(P.Peer->Ask('O').Code, 0) << "gone for the other process too";
}

// An emptying opens the table exclusively: refused (20208) while another process has it open. Inside a
// transaction of a shared file it then holds the table until the commit: another process can open and read
// it but take neither the edit lock a write outside a transaction takes nor a transaction's; the commit
// waits for the write lock (20233 after its tries while the other reads, the transaction kept). After the
// commit both write again and every row of both is kept. An emptying is refused while another process's
// transaction holds the table (its cursor closed), and that transaction's rows stay.
TEST(KVRDiskDatabasesProcesses, AnEmptyingInATransactionKeepsOtherWritersOut) {
    TSharedPair P;
    ASSERT_EQ(P.Peer->Connected().Code, 0);
    TDiskWorld& W = *P.Parent;
    W.CloseAll();
    const auto Empty = [&] { EmptyTable(*W.Database, W.Session); };
    const auto InsertEdited = [&](std::int64_t Id) {  // as a write outside a transaction: under the edit lock
        TDiskCursor& C = W.Open(TableName);
        ASSERT_TRUE(C.Table().LockTable(P.SessionID(), ltEdit, 1, 1, false));
        EXPECT_TRUE(Insert(C, Id));
        EXPECT_TRUE(C.Table().UnlockTable(P.SessionID(), ltEdit));
        W.CloseAll();
    };
    const auto Ids = [&] {
        std::set<std::int64_t> Found;
        for (const auto& [Id, Name] : Rows(W.Open(TableName))) Found.insert(Id);
        W.CloseAll();
        return Found;
    };

    EXPECT_EQ(CodeOf(Empty), errDiskOpenExclusiveLocked);
    P.Peer->Do('C');
    W.Session.StartTransaction();
    ASSERT_EQ(CodeOf(Empty), 0);
    EXPECT_EQ(Ids(), std::set<std::int64_t>()) << "the session's own view";
    EXPECT_EQ(P.Peer->Do('O'), 1);
    EXPECT_EQ(P.Peer->Do('L', ltEdit), 0);
    EXPECT_EQ(P.Peer->Do('L', ltTransactionEdit), 0);
    EXPECT_EQ(P.Peer->Do('N'), 3) << "not committed";
    // The commit takes the table's write lock first: refused after its tries while the other reads.
    ASSERT_EQ(P.Peer->Do('L', ltRead), 1);
    const std::int32_t Sleeps = P.Policy.Sleeps;
    EXPECT_EQ(CodeOf([&] { W.Session.Commit(false); }), errDiskCommitLocksFailed);
    EXPECT_EQ(P.Policy.Sleeps - Sleeps, platform::SystemPolicy().CommitWriteLock.Tries);
    EXPECT_TRUE(W.Session.InTransaction);
    EXPECT_EQ(P.Peer->Do('N'), 3) << "nothing was written";
    ASSERT_EQ(P.Peer->Do('U', ltRead), 1);
    W.Session.Commit(false);
    EXPECT_EQ(P.Peer->Do('N'), 0);
    EXPECT_EQ(P.Peer->Do('G'), 0);

    ASSERT_EQ(P.Peer->Do('L', ltEdit), 1);
    EXPECT_EQ(P.Peer->Do('I', 20), 1);
    ASSERT_EQ(P.Peer->Do('U', ltEdit), 1);
    InsertEdited(21);
    EXPECT_EQ(Ids(), (std::set<std::int64_t>{20, 21}));

    P.Peer->Do('S');
    ASSERT_EQ(P.Peer->Do('L', ltTransactionEdit), 1);
    EXPECT_EQ(P.Peer->Do('I', 30), 1);
    P.Peer->Do('C');  // its transaction's lock stays with the session
    W.Session.StartTransaction();
    EXPECT_EQ(CodeOf(Empty), errDiskOpenExclusiveLocked) << "its exclusive open meets the transaction's lock";
    W.Session.Rollback();
    P.Peer->Do('O');
    P.Peer->Do('M');
    EXPECT_EQ(P.Peer->Do('L', ltEdit), 1) << "the commit released the transaction's lock";
    EXPECT_EQ(P.Peer->Do('U', ltEdit), 1);
    InsertEdited(22);
    EXPECT_EQ(Ids(), (std::set<std::int64_t>{20, 21, 22, 30}));
    EXPECT_EQ(P.Peer->Do('N'), 4);
}

// ---- what a session leaves behind ------------------------------------------------------------------------

// A file with table T of rows 1..3, committed.
void MakeThreeRows(const std::string& Name) {
    TDiskWorld Maker(Name);
    TDiskCursor& M = CreateTable(Maker);
    for (std::int64_t Id = 1; Id <= 3; ++Id) ASSERT_TRUE(Insert(M, Id));
}

// The IDs of table T in the file Name; NeedsRepair receives the session's.
std::set<std::int64_t> IdsIn(const std::string& Name, bool* NeedsRepair = nullptr, bool Repair = false) {
    TDiskWorld W(Name, false);
    if (NeedsRepair) *NeedsRepair = W.Session.NeedsRepair;
    std::set<std::int64_t> Found;
    for (const auto& [Id, Row] : Rows(OpenTable(W, TableName, Repair))) Found.insert(Id);
    return Found;
}

// The last session leaving with changes not committed (in a transaction, or in a batch outside one) leaves
// the file as its last commit made it, in both modes.
TEST(KVRDiskDatabases, TheLastSessionLeavingMidTransactionRollsBack) {
    disktest::TempDir Dir;
    const std::string Name = Dir.File("last.kvr");
    MakeThreeRows(Name);
    for (const bool MultiUser : {false, true}) {
        for (const bool Batch : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "multi-user " << MultiUser << " batch " << Batch);
            {
                TDiskWorld W(Name, false, MultiUser);
                TDiskCursor& C = W.Open(TableName);
                if (Batch)
                    C.Table().BeginBatch(C);
                else
                    W.Session.StartTransaction();
                ASSERT_TRUE(Insert(C, 10, std::string(5000, 'x')));
                ASSERT_TRUE(C.DeleteRow(C.Walk().front()));
                EXPECT_EQ(Rows(C).size(), 3u);
                W.Disconnect();
                EXPECT_FALSE(W.Database);
            }
            bool NeedsRepair = true;
            EXPECT_EQ(IdsIn(Name, &NeedsRepair), (std::set<std::int64_t>{1, 2, 3}));
            EXPECT_FALSE(NeedsRepair);
        }
    }
}

// A multi-user session that leaves while another session of its object stays, with changes not committed
// (in a transaction or a batch) or with none: nothing of it reaches the next session on its slot (whose
// first commit would write it), none of the locks of its slot stay, in this process or for another, and no
// lock period of it either, so the next session reads the file as another process left it.
TEST(KVRDiskDatabases, ALeavingSessionLeavesNothingToTheNextOnItsSlot) {
    TPolicy Policy;
    disktest::TempDir Dir;
    const std::string Name = Dir.File("slot.kvr");
    MakeThreeRows(Name);
    TDiskWorld W(Name, false, true);
    TKVRDatabaseTableLockManager& Locks = *W.Database->LockManager();
    std::int64_t NextId = 100;
    for (const char* Mode : {"transaction", "batch", "nothing pending"}) {
        SCOPED_TRACE(Mode);
        const std::string Leaves = Mode;
        std::int32_t Slot = -1, TableID = -1;
        {
            TExtraSession Leaving(*W.Database, true);
            Slot = Leaving.Session.SessionID;
            EXPECT_EQ(Slot, 1);
            TDiskCursor C(TableName, &Leaving.Session);
            C.Open(*W.Database);
            if (Leaves == "batch") C.Table().BeginBatch(C);
            if (Leaves == "transaction") Leaving.Session.StartTransaction();
            if (Leaves != "nothing pending") {
                ASSERT_TRUE(C.Table().LockTable(Slot, ltTransactionEdit, 1, 1, false));
                ASSERT_TRUE(Insert(C, NextId));
                ASSERT_TRUE(C.Table().LockRecord(Slot, C.RecordID, 1, 1));
            }
            // A read period of its own on the table, its pages read under it.
            ASSERT_TRUE(C.Table().LockTable(Slot, ltRead, 1, 1, true));
            EXPECT_EQ(Rows(C).count(NextId), Leaves == "nothing pending" ? 0u : 1u);
            TableID = C.Table().TableID();
            C.Close();
            EXPECT_TRUE(Locks.HoldsLocks(Slot));
            W.Database->DisconnectSession(Leaving.Session);
        }
        EXPECT_FALSE(Locks.HoldsLocks(Slot));
        const TKVRDiskTablePagesCacheManager::TTableInfo* Info =
            W.Database->DiskPageManager()->PagesCacheManager().FindTableInfo(Slot, TableID);
        EXPECT_TRUE(Info == nullptr || (Info->ReadLocks == 0 && Info->WriteLocks == 0 && !Info->Recorded))
            << "no lock period of the slot is left open";
        {
            TPeer Peer(Name);
            ASSERT_EQ(Peer.Connected().Code, 0);
            EXPECT_EQ(Peer.Connected().Value, 1) << "the slot is free";
            Peer.Do('O');
            EXPECT_EQ(Peer.Do('L', ltWrite), 1) << "no lock of the slot is left in the file";
            EXPECT_EQ(Peer.Do('L', ltExclusive), 1);
            EXPECT_EQ(Peer.Do('U', ltExclusive), 1);
            EXPECT_EQ(Peer.Do('U', ltWrite), 1);
            EXPECT_EQ(Peer.Do('I', NextId + 2), 1);
        }
        TExtraSession Next(*W.Database, true);
        EXPECT_EQ(Next.Session.SessionID, Slot);
        {
            TDiskCursor C(TableName, &Next.Session);
            C.Open(*W.Database);
            EXPECT_EQ(Rows(C).count(NextId + 2), 1u) << "the next session on the slot reads the file as it is";
            Next.Session.StartTransaction();
            ASSERT_TRUE(Insert(C, NextId + 1));
            Next.Session.Commit(false);
        }
        std::set<std::int64_t> Ids;
        for (const auto& [Id, Row] : Rows(W.Open(TableName))) Ids.insert(Id);
        W.CloseAll();
        EXPECT_EQ(Ids.count(NextId), 0u) << "the leaving session's row";
        EXPECT_EQ(Ids.count(NextId + 1), 1u);
        EXPECT_EQ(Ids.count(NextId + 2), 1u);
        NextId += 10;
    }
    EXPECT_EQ(Policy.Sleeps, 0);
}

// A commit with Flush syncs its journal before it touches the file, the file once its pages and State 2 are
// written, and the journal made invalid before it returns: a crash at its first or second sync leaves the
// journal valid, and the next open rolls the commit back (without its row, not flagged); at the third the
// commit is whole. A commit without Flush syncs nothing. The table is read in repair mode.
TEST(KVRDiskDatabases, ACommitWithFlushSyncsPagesThenState) {
    disktest::TempDir Dir;
    const std::string Name = Dir.File("flush.kvr");
    MakeThreeRows(Name);
    const std::string Base = ReadAll(Name);
    struct TCase {
        bool Flush;
        std::int64_t CrashSyncAt;
        bool Crashed;
        char State;
        bool PagesWritten;
    };
    // The syncs of a commit with Flush: the journal, the file, the journal's end. State is the file's before
    // it is opened again.
    const TCase Cases[] = {{true, 1, true, 2, false}, {true, 2, true, 2, false}, {true, 3, true, 2, true},
                           {true, 4, false, 2, true}, {false, 1, false, 2, true}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(::testing::Message() << "flush " << C.Flush << " crash at sync " << C.CrashSyncAt);
        WriteAll(Name, Base);
        disktest::FaultPlanGuard Guard;
        {
            TDiskWorld W(Name, false);
            TDiskCursor& Cursor = W.Open(TableName);
            W.Session.StartTransaction();
            ASSERT_TRUE(Insert(Cursor, 4));
            platform::TFaultPlan Plan;
            Plan.CrashSyncAt = C.CrashSyncAt;
            platform::SetFaultPlan(Plan);
            EXPECT_EQ(CodeOf([&] { W.Session.Commit(C.Flush); }), 0);
            EXPECT_EQ(platform::FaultCrashed(), C.Crashed);
            // Abandoned: while crashed, nothing more reaches the file.
        }
        platform::ClearFaultPlan();
        EXPECT_EQ(ReadAll(Name).at(StateOffset), C.State);
        bool NeedsRepair = false;
        const std::set<std::int64_t> Ids = IdsIn(Name, &NeedsRepair, true);
        EXPECT_EQ(Ids.count(4), C.PagesWritten ? 1u : 0u);
        EXPECT_EQ(Ids.size(), C.PagesWritten ? 4u : 3u);
        EXPECT_FALSE(NeedsRepair);
        EXPECT_EQ(ReadAll(Name).at(StateOffset), 2);
    }
}

// ---- crashes ------------------------------------------------------------------------------------------------
// The base file, its further commits and a run of one with a crash: tests/storage/DiskCrashCutSupport.h.

// For each kind of commit, a process "crashes" at its k-th write, k = 1, 2, ... until the commit completes
// (the fault plan drops that write and every later one; the handle is then abandoned), and again with its
// k-th write torn at a 4 KB boundary of the file. Every file left behind opens unflagged and holds the
// state before the commit or after it, whole: every row of T as committed, the touched row as before or
// as after (name and note together), table E whole unless the commit emptied it, a table the commit
// created there whole or not at all.
TEST(KVRDiskDatabasesCrash, EveryWriteOfACommit) {
    platform::TScopedSystemPolicy Policy(disktest::FastPolicy());
    disktest::TempDir Dir;
    const std::string Name = Dir.File("crash.kvr");
    const std::string Base = MakeCrashBase(Name);
    std::map<std::int64_t, TRow> Expected;
    for (std::int64_t Id = 1; Id <= BaseRows; ++Id) Expected[Id] = TRow{NameOf(Id), NoteOf(Id)};
    disktest::FaultPlanGuard Guard;

    for (const bool Torn : {false, true}) {
        for (const TCut& Cut : Cuts()) {
            std::int32_t Cuts = 0;
            for (std::int64_t K = 1;; ++K) {
                SCOPED_TRACE(::testing::Message() << Cut.What << (Torn ? ", torn" : ", crash") << " at write " << K);
                const bool Crashed = RunCut(Name, Base, Cut, K, Torn);
                TDiskWorld W(Name, false);
                EXPECT_FALSE(W.Session.NeedsRepair);
                EXPECT_EQ(ReadAll(Name).at(StateOffset), 2);
                std::map<std::int64_t, TRow> Found;
                ASSERT_EQ(CodeOf([&] { Found = RowsWithNotes(OpenTable(W, TableName, false)); }), 0);
                const bool Done = Cut.Done(W, Found);
                Cuts += !Done;
                for (const auto& [Id, Row] : Expected) {
                    if (Id == Cut.Touched && Done) continue;
                    ASSERT_EQ(Found.count(Id), 1u) << "row " << Id;
                    EXPECT_EQ(Found.at(Id), Row) << "row " << Id;
                }
                for (const auto& [Id, Row] : Found) EXPECT_TRUE(Id <= BaseRows || (Done && Id == Cut.Touched)) << Id;
                std::map<std::int64_t, std::string> Other;
                ASSERT_EQ(CodeOf([&] { Other = Rows(OpenTable(W, "E", false)); }), 0);
                EXPECT_EQ(Other.size(), std::string(Cut.What) == "EmptyTable" && Done ? 0u : 20u);
                for (const auto& [Id, Row] : Other) EXPECT_TRUE(Id <= 20 && Row == NameOf(Id)) << Id << " " << Row;
                if (W.Database->TableExists("U")) {
                    EXPECT_EQ(CodeOf([&] { Rows(OpenTable(W, "U", false)); }), 0);
                }
                if (!Crashed) {
                    EXPECT_TRUE(Done);
                    break;
                }
                ASSERT_LT(K, 300);
            }
            EXPECT_GT(Cuts, 0) << Cut.What << ": some crash cut the commit";
        }
    }
}

// A CreateTable commit cut after the table list's page was written: the journal takes the whole commit
// back, so the table is either listed with every one of its files or not at all.
TEST(KVRDiskDatabasesCrash, ACutCreateTable) {
    platform::TScopedSystemPolicy Policy(disktest::FastPolicy());
    disktest::TempDir Dir;
    const std::string Name = Dir.File("crash.kvr");
    const std::string Base = MakeCrashBase(Name);
    disktest::FaultPlanGuard Guard;
    const std::vector<TCut> All = Cuts();
    const TCut& Create = All.at(4);
    ASSERT_STREQ(Create.What, "CreateTable");
    for (std::int64_t K = 1; RunCut(Name, Base, Create, K); ++K) {
        SCOPED_TRACE(::testing::Message() << "crash at write " << K);
        TDiskWorld W(Name, false);
        EXPECT_FALSE(W.Session.NeedsRepair);
        if (!W.Database->TableExists("U")) continue;
        EXPECT_EQ(CodeOf([&] { OpenTable(W, "U", false); }), 0);
        ASSERT_LT(K, 300);
    }
}

}  // namespace
