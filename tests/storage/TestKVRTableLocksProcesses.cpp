// Table and record locks between processes: a forked child with its own open of the database file holds
// locks on request, a python process holds a classic POSIX lock on a lock byte, and the kernel's lock list
// shows where a lock lives in the file. A process that dies takes its locks with it.
//
// Where a lock lives, computed here from the file format and not through the engine: page P of a
// 4096-byte-page file starts at file offset 380 + P * 4096; a page's 40-byte header holds the next page
// of its chain at offset 10 (i32, little-endian, -1 for none); the locks file's content byte q lies on the
// ((q + 10) div 4056)-th page of its chain at page offset 40 + (q + 10) mod 4056 (its 10-byte prefix comes
// first). Content byte t*N + s is the lock byte of type t for slot s; bytes 6N + 6s .. +5 hold the record
// ID slot s has locked ({i32 PageNo, u16 SlotNo}, little-endian); the file's own lock byte (the exclusive
// lock) is byte 0 of its first page.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/KVRSecurity.h"
#include "tests/storage/TableLocksTestSupport.h"

namespace {

using disktest::CodeOf;
using disktest::Contains;
using disktest::KernelLocks;
using disktest::ReadAll;
using lockstest::CreateLocksDatabase;
using lockstest::LockPolicy;
using lockstest::TSharedDatabase;

constexpr std::int64_t FileHeaderSize = 380;
constexpr std::int64_t PageSize = 4096;
constexpr std::int32_t PageDataSize = 4096 - 40;
constexpr std::int32_t LocksPrefixSize = 10;
constexpr int AnswerTimeoutMs = 5000;  // a child that says nothing this long is stuck

std::int32_t LoadLE32At(const std::string& Raw, std::int64_t At) {
    std::uint32_t V = 0;
    for (int I = 3; I >= 0; --I) V = (V << 8) | std::uint8_t(Raw.at(std::size_t(At + I)));
    return std::int32_t(V);
}

// The file offset of content byte Q of the locks file starting at page Start, following the chain in the
// file's bytes.
std::int64_t LocksByteOffset(const std::string& FileName, std::int32_t Start, std::int32_t Q) {
    const std::string Raw = ReadAll(FileName);
    std::int32_t Page = Start;
    for (std::int32_t Hop = (Q + LocksPrefixSize) / PageDataSize; Hop > 0; --Hop)
        Page = LoadLE32At(Raw, FileHeaderSize + Page * PageSize + 10);
    return FileHeaderSize + Page * PageSize + 40 + (Q + LocksPrefixSize) % PageDataSize;
}

// The file offset of a lock byte of type T for slot S on the first page, the formula written out.
std::int64_t FirstPageLockByte(std::int32_t Start, std::int32_t N, std::int32_t T, std::int32_t S) {
    return 380 + std::int64_t(Start) * 4096 + 40 + 10 + T * N + S;
}

std::string KernelRange(std::int64_t Offset) { return std::to_string(Offset) + "-" + std::to_string(Offset); }

TKVRPassword PasswordOf(int CipherId) {
    return CipherId < 0 ? TKVRPassword() : TKVRPassword("secret", TKVRCipherAlgorithm(CipherId));
}

// LockPolicy whose millisecond clock advances only by the counted sleeps, so that a record lock's time
// budget (tries times delay) ends after exactly its tries.
struct TCountedClock {
    LockPolicy Policy;
    platform::TScopedSystemPolicy Clock{WithClock(Policy)};

    static platform::TSystemPolicy WithClock(LockPolicy& Counted) {
        platform::TSystemPolicy P = LockPolicy::Make(&Counted);
        P.TickCount = [&Counted] { return std::uint64_t(Counted.SleptMs); };
        return P;
    }
};

// Reads exactly Count bytes, waiting at most TimeoutMs for each piece (-1: as long as it takes); False on
// end of file, error or timeout.
bool ReadAnswer(int Fd, void* Buffer, std::size_t Count, int TimeoutMs = AnswerTimeoutMs) {
    auto* P = static_cast<char*>(Buffer);
    while (Count > 0) {
        pollfd Poll{Fd, POLLIN, 0};
        if (::poll(&Poll, 1, TimeoutMs) != 1) return false;
        const ssize_t Got = ::read(Fd, P, Count);
        if (Got <= 0) return false;
        P += Got;
        Count -= std::size_t(Got);
    }
    return true;
}

bool WriteAll(int Fd, const void* Buffer, std::size_t Count) {
    const auto* P = static_cast<const char*>(Buffer);
    while (Count > 0) {
        const ssize_t Put = ::write(Fd, P, Count);
        if (Put <= 0) return false;
        P += Put;
        Count -= std::size_t(Put);
    }
    return true;
}

// Kills a process (when still running) and reaps it; answers its wait status.
int KillAndReap(pid_t& Pid) {
    int Status = 0;
    if (Pid > 0) {
        ::kill(Pid, SIGKILL);
        ::waitpid(Pid, &Status, 0);
    }
    Pid = -1;
    return Status;
}

void CloseFd(int& Fd) {
    if (Fd >= 0) ::close(Fd);
    Fd = -1;
}

// ---- a child process holding locks on request --------------------------------------------------------

// One request of the parent; the child answers 'Y' (granted / done), 'N' (refused) or 'E' (raised).
struct TRequest {
    char Op = 0;  // 'L' lock table, 'U' unlock table, 'R' lock record, 'F' free the record
    std::int32_t Slot = 0;
    std::int32_t Type = 0;
    TKVRRecordID Record;
};

// The child's side: its own open of the file (made after the fork, so it shares no open file with the
// parent), then one answer per request until the parent closes the request pipe. Never returns.
[[noreturn]] void ServeLocks(const std::string& Name, std::int32_t N, const TKVRPassword& Password,
                             std::int32_t Start, int In, int Out) {
    char Ready = 'E';
    std::unique_ptr<TSharedDatabase> Db;
    std::unique_ptr<TKVRTableLocksFile> Locks;
    try {
        Db = std::make_unique<TSharedDatabase>(Name, N, Password);
        Locks = Db->OpenLocks(Start);
        Ready = 'Y';
    } catch (...) {
    }
    if (!WriteAll(Out, &Ready, 1) || Ready != 'Y') ::_exit(1);
    TRequest R;
    while (ReadAnswer(In, &R, sizeof R, -1)) {
        bool Done = false;
        char Answer = 'E';
        try {
            const auto Type = TKVRTableLockType(R.Type);
            switch (R.Op) {
            case 'L': Done = Db->Manager->LockTable(R.Slot, Type, *Locks, 1, 2, false, false); break;
            case 'U': Done = Db->Manager->UnlockTable(R.Slot, Type, false, false, *Locks); break;
            case 'R': Done = Db->Manager->LockRecord(R.Slot, *Locks, R.Record, 1, 2); break;
            case 'F': Done = Db->Manager->UnlockRecord(R.Slot, *Locks, R.Record); break;
            default: throw 0;
            }
            Answer = Done ? 'Y' : 'N';
        } catch (...) {
        }
        if (!WriteAll(Out, &Answer, 1)) ::_exit(2);
    }
    ::_exit(0);
}

// The parent's side: forks the child at construction (before the parent opens the file) and kills and
// reaps it at destruction, whatever the test did.
class TLockHolder {
public:
    TLockHolder(const std::string& Name, std::int32_t N, std::int32_t Start, const TKVRPassword& Password = {}) {
        int Requests[2], Answers[2];
        if (::pipe(Requests) != 0) return;
        if (::pipe(Answers) != 0) {
            ::close(Requests[0]);
            ::close(Requests[1]);
            return;
        }
        FPid = ::fork();
        if (FPid == 0) {
            ::close(Requests[1]);
            ::close(Answers[0]);
            ServeLocks(Name, N, Password, Start, Requests[0], Answers[1]);
        }
        ::close(Requests[0]);
        ::close(Answers[1]);
        FTo = Requests[1];
        FFrom = Answers[0];
        char Ready = 0;
        FReady = FPid > 0 && ReadAnswer(FFrom, &Ready, 1) && Ready == 'Y';
    }
    ~TLockHolder() { Kill(); }
    TLockHolder(const TLockHolder&) = delete;
    TLockHolder& operator=(const TLockHolder&) = delete;

    bool Ready() const { return FReady; }
    // The child's answer, 0 when it is gone or silent.
    char Ask(char Op, std::int32_t Slot, std::int32_t Type, TKVRRecordID Record = {}) {
        TRequest R;
        R.Op = Op;
        R.Slot = Slot;
        R.Type = Type;
        R.Record = Record;
        if (FPid <= 0) return 0;
        // A child that died fails the request instead of ending the test binary with SIGPIPE.
        struct sigaction Ignore {}, Old {};
        Ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &Ignore, &Old);
        const bool Sent = WriteAll(FTo, &R, sizeof R);
        ::sigaction(SIGPIPE, &Old, nullptr);
        char Answer = 0;
        return Sent && ReadAnswer(FFrom, &Answer, 1) ? Answer : 0;
    }
    char LockTable(std::int32_t Slot, TKVRTableLockType Type) { return Ask('L', Slot, Type); }
    char UnlockTable(std::int32_t Slot, TKVRTableLockType Type) { return Ask('U', Slot, Type); }
    char LockRecord(std::int32_t Slot, TKVRRecordID Record) { return Ask('R', Slot, 0, Record); }
    char UnlockRecord(std::int32_t Slot, TKVRRecordID Record) { return Ask('F', Slot, 0, Record); }
    // SIGKILL: the child releases nothing itself; answers the wait status.
    int Kill() {
        const int Status = KillAndReap(FPid);  // before the pipes close: the end of input would end it
        CloseFd(FTo);
        CloseFd(FFrom);
        return Status;
    }

private:
    pid_t FPid = -1;
    int FTo = -1;
    int FFrom = -1;
    bool FReady = false;
};

// A database file of N slots with one locks file, a child serving lock requests on it, and the parent's own
// open (made after the fork). A policy the test puts in force first is the child's too.
struct TTwoProcesses {
    disktest::TempDir Dir;
    const std::string Name;
    const std::int32_t N;
    const std::int32_t Start;
    TLockHolder Child;
    TSharedDatabase Parent;
    std::unique_ptr<TKVRTableLocksFile> Locks;
    TKVRDatabaseTableLockManager& M;

    explicit TTwoProcesses(std::int32_t AN = 8, const TKVRPassword& Password = {})
        : Name(Dir.File("locks.kvr")),
          N(AN),
          Start(CreateLocksDatabase(Name, N, Password)),
          Child(Name, N, Start, Password),
          Parent(Name, N, Password),
          Locks(Parent.OpenLocks(Start)),
          M(*Parent.Manager) {}
};

// ---- a lock held while another process holds its own --------------------------------------------------

class KVRTableLocksProcesses : public ::testing::TestWithParam<int> {};

std::string CipherName(const ::testing::TestParamInfo<int>& Info) {
    return Info.param < 0 ? "Plain" : CipherAlgorithmNames[Info.param];
}

// The locks file's pages are plain whatever the cipher: two ciphers of different block sizes stand for all
// (a fork costs tens of milliseconds in a large sanitized process).
INSTANTIATE_TEST_SUITE_P(Files, KVRTableLocksProcesses, ::testing::Values(-1, 0, 2), CipherName);

// The child holds a table lock; the parent's conflicting request is refused after its tries (one counted
// sleep each), a compatible one is granted. Killed without unlocking, the child leaves nothing behind.
TEST_P(KVRTableLocksProcesses, ATableLockOfAnotherProcessUntilItIsKilled) {
    struct TCase {
        std::int32_t N, ChildSlot, ParentSlot;
        TKVRTableLockType Held, Refused;
        int Granted;  // -1: nothing may meet the held lock
    };
    const TCase Cases[] = {
        {8, 1, 0, ltWrite, ltRead, ltEdit},
        {8, 7, 0, ltTransactionEdit, ltEdit, ltRead},
        {8, 0, 7, ltRead, ltWrite, ltTransactionEdit},
        // Type 4 of slots 45, 46 and 999: content bytes 4045 (the first page's last byte), 4046 (the second
        // page's first) and 4999.
        {1000, 45, 46, ltWrite, ltTransactionEdit, ltShared},
        {1000, 46, 45, ltWrite, ltRead, ltEdit},
        {1000, 999, 500, ltWrite, ltTransactionEdit, ltShared},
        {8, 2, 5, ltExclusive, ltShared, -1},
    };
    const TKVRPassword Password = PasswordOf(GetParam());
    for (const TCase& C : Cases) {
        SCOPED_TRACE(::testing::Message() << "N " << C.N << " held " << int(C.Held) << " refused " << int(C.Refused));
        LockPolicy Policy;
        TTwoProcesses P(C.N, Password);
        ASSERT_TRUE(P.Child.Ready());
        ASSERT_EQ(P.Child.LockTable(C.ChildSlot, C.Held), 'Y');
        if (GetParam() >= 0) {
            EXPECT_NE(CodeOf([&] { TSharedDatabase Unkeyed(P.Name, C.N); }), 0) << "encrypted";
        }

        EXPECT_FALSE(P.M.LockTable(C.ParentSlot, C.Refused, *P.Locks, 3, 2, false, false));
        EXPECT_EQ(Policy.Sleeps, 3);
        EXPECT_EQ(Policy.SleptMs, 3) << "each sleep is Delay/2 + Random(Delay/2) = 1 ms";
        EXPECT_FALSE(P.M.HoldsLocks(C.ParentSlot));
        const int SleepsBefore = Policy.Sleeps;
        if (C.Granted >= 0) {
            EXPECT_TRUE(P.M.LockTable(C.ParentSlot, TKVRTableLockType(C.Granted), *P.Locks, 3, 2, false, false));
            EXPECT_EQ(Policy.Sleeps, SleepsBefore) << "granted at the first try";
        }

        const int Status = P.Child.Kill();
        EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGKILL);
        EXPECT_TRUE(P.M.LockTable(C.ParentSlot, C.Refused, *P.Locks, 3, 2, false, false))
            << "the kernel dropped the killed process's locks";
        EXPECT_EQ(Policy.Sleeps, SleepsBefore);
        EXPECT_TRUE(P.M.UnlockTable(C.ParentSlot, C.Refused, false, false, *P.Locks));
        if (C.Granted >= 0) {
            EXPECT_TRUE(P.M.UnlockTable(C.ParentSlot, TKVRTableLockType(C.Granted), false, false, *P.Locks));
        }
        EXPECT_NO_THROW(P.M.CheckReleased());
    }
}

// The same with a record lock: the same record is refused after its tries (the clock running only by the
// counted sleeps), another record of the same page is granted, and after the kill the record is free though
// the dead slot's ID is still stored.
TEST_P(KVRTableLocksProcesses, ARecordLockOfAnotherProcessUntilItIsKilled) {
    TCountedClock Clock;
    TTwoProcesses P(8, PasswordOf(GetParam()));
    const TKVRRecordID Held{7, 2}, Beside{7, 3};
    ASSERT_TRUE(P.Child.Ready());
    ASSERT_EQ(P.Child.LockRecord(3, Held), 'Y');

    EXPECT_TRUE(P.M.IsRecordLockedByOther(0, *P.Locks, Held));
    EXPECT_FALSE(P.M.LockRecord(0, *P.Locks, Held, 3, 2));
    EXPECT_EQ(Clock.Policy.Sleeps, 3);
    EXPECT_EQ(Clock.Policy.SleptMs, 6) << "record lock sleeps last Delay";
    EXPECT_TRUE(P.M.LockRecord(1, *P.Locks, Beside, 3, 2));
    EXPECT_EQ(Clock.Policy.Sleeps, 3);

    P.Child.Kill();
    EXPECT_TRUE(P.Locks->StoredRecordID(3) == Held) << "the ID stays in the file";
    EXPECT_FALSE(P.M.IsRecordLockedByOther(0, *P.Locks, Held)) << "but its byte went with the process";
    EXPECT_TRUE(P.M.LockRecord(0, *P.Locks, Held, 3, 2));
    EXPECT_EQ(Clock.Policy.Sleeps, 3);
    EXPECT_TRUE(P.M.UnlockRecord(0, *P.Locks, Held));
    EXPECT_TRUE(P.M.UnlockRecord(1, *P.Locks, Beside));
    EXPECT_NO_THROW(P.M.CheckReleased());
}

// A process holding locks in several sessions loses all of them when it dies. The parent asks through a
// disk table's entry points: a refused write lock is not counted by the pages cache, a granted one is until
// its release.
TEST(KVRTableLocksProcesses, AKilledProcessLeavesNoLockOfAnySession) {
    TCountedClock Clock;
    TTwoProcesses P;
    const TKVRRecordID Record{5, 5};
    ASSERT_TRUE(P.Child.Ready());
    ASSERT_EQ(P.Child.LockTable(1, ltRead), 'Y');
    ASSERT_EQ(P.Child.LockTable(2, ltEdit), 'Y');
    ASSERT_EQ(P.Child.LockRecord(3, Record), 'Y');
    ASSERT_EQ(P.Child.LockTable(4, ltShared), 'Y');
    ASSERT_TRUE(P.Parent.PageManager.MultiUser());
    const std::int32_t TableID = 77;
    TKVRDiskTableLocks Table(P.M, P.Parent.PageManager, TableID);
    Table.LocksFile().OpenFile(P.Start);
    TKVRDiskTablePagesCacheManager& Cache = P.Parent.PageManager.PagesCacheManager();
    const auto WriteLocks = [&Cache, TableID] {
        const TKVRDiskTablePagesCacheManager::TTableInfo* Info = Cache.FindTableInfo(0, TableID);
        return Info == nullptr ? 0 : Info->WriteLocks;
    };

    EXPECT_FALSE(Table.LockTable(0, ltWrite, 2, 2, false));
    EXPECT_FALSE(Table.LockTable(0, ltTransactionEdit, 2, 2, false));
    EXPECT_FALSE(Table.LockTable(0, ltExclusive, 2, 2, false));
    EXPECT_FALSE(Table.LockRecord(0, Record, 2, 2));
    EXPECT_EQ(Clock.Policy.Sleeps, 8);
    EXPECT_EQ(WriteLocks(), 0);
    EXPECT_TRUE(Table.IsRecordLockedByOther(0, Record));

    P.Child.Kill();
    EXPECT_FALSE(Table.IsRecordLockedByOther(0, Record));
    EXPECT_TRUE(Table.LockTable(0, ltWrite, 2, 2, false));
    EXPECT_EQ(WriteLocks(), 1);
    EXPECT_TRUE(Table.LockTable(0, ltExclusive, 2, 2, false));
    EXPECT_TRUE(Table.LockRecord(0, Record, 2, 2));
    EXPECT_EQ(Clock.Policy.Sleeps, 8);
    EXPECT_TRUE(Table.UnlockRecord(0, Record));
    EXPECT_TRUE(Table.UnlockTable(0, ltExclusive, false));
    EXPECT_TRUE(Table.UnlockTable(0, ltWrite, false));
    EXPECT_EQ(WriteLocks(), 0);
    EXPECT_NO_THROW(P.M.CheckReleased());
}

// ---- the compatibility matrix across processes ----------------------------------------------------------

// For every (held, requested) pair: one process holds, the other requests with one try; both directions.
// A refused request costs one counted sleep in the requesting process.
TEST(KVRTableLocksProcesses, TheMatrixHoldsBetweenProcesses) {
    // Row held, column requested: shared, read, edit, transaction edit, write, record, exclusive.
    const char* const Matrix[KVRTableLockTypeCount] = {
        "1111110",  // shared
        "1111010",  // read
        "1110110",  // edit
        "1100010",  // transaction edit
        "1010010",  // write
        "1111110",  // record
        "0000000",  // exclusive
    };
    LockPolicy Policy;
    TTwoProcesses P;
    ASSERT_TRUE(P.Child.Ready());
    TLockHolder& Child = P.Child;
    const std::int32_t ChildSlot = 4, ParentSlot = 2;
    std::vector<std::string> ChildHolds, ParentHolds;
    int Refused = 0;
    for (int H = 0; H < KVRTableLockTypeCount; ++H) {
        std::string ParentGot, ChildGot;
        const auto Held = TKVRTableLockType(H);
        ASSERT_EQ(Child.LockTable(ChildSlot, Held), 'Y') << H;
        for (int R = 0; R < KVRTableLockTypeCount; ++R) {
            const auto Requested = TKVRTableLockType(R);
            const bool Got = P.M.LockTable(ParentSlot, Requested, *P.Locks, 1, 2, false, false);
            ParentGot += Got ? '1' : '0';
            Refused += !Got;
            if (Got) {
                EXPECT_TRUE(P.M.UnlockTable(ParentSlot, Requested, false, false, *P.Locks));
            }
        }
        ASSERT_EQ(Child.UnlockTable(ChildSlot, Held), 'Y') << H;

        ASSERT_TRUE(P.M.LockTable(ParentSlot, Held, *P.Locks, 1, 2, false, false)) << H;
        for (int R = 0; R < KVRTableLockTypeCount; ++R) {
            const auto Requested = TKVRTableLockType(R);
            const char Answer = Child.LockTable(ChildSlot, Requested);
            ChildGot += Answer == 'Y' ? '1' : Answer == 'N' ? '0' : '?';
            if (Answer == 'Y') {
                EXPECT_EQ(Child.UnlockTable(ChildSlot, Requested), 'Y');
            }
        }
        EXPECT_TRUE(P.M.UnlockTable(ParentSlot, Held, false, false, *P.Locks)) << H;
        ParentHolds.push_back(ChildGot);
        ChildHolds.push_back(ParentGot);
    }
    EXPECT_EQ(ChildHolds, std::vector<std::string>(Matrix, Matrix + KVRTableLockTypeCount)) << "the parent requested";
    EXPECT_EQ(ParentHolds, std::vector<std::string>(Matrix, Matrix + KVRTableLockTypeCount)) << "the child requested";
    EXPECT_EQ(Policy.Sleeps, Refused) << "one counted sleep per refused try of the parent";
    EXPECT_NO_THROW(P.M.CheckReleased());

    // An edit lock of the other process lets a transaction edit lock through when the request says so.
    ASSERT_EQ(Child.LockTable(ChildSlot, ltEdit), 'Y');
    EXPECT_FALSE(P.M.LockTable(ParentSlot, ltTransactionEdit, *P.Locks, 1, 2, false, false));
    EXPECT_TRUE(P.M.LockTable(ParentSlot, ltTransactionEdit, *P.Locks, 1, 2, false, true));
    EXPECT_TRUE(P.M.UnlockTable(ParentSlot, ltTransactionEdit, false, false, *P.Locks));
    EXPECT_NO_THROW(P.M.CheckReleased());
}

// ---- record locks across processes ----------------------------------------------------------------------

// The child's stored record ID is what the parent compares: the same record is refused, any other granted,
// and the ID lies in the file at 6N + 6s, little-endian, also when it straddles two pages. Encrypted files
// keep the locks file's pages plain.
TEST(KVRTableLocksProcesses, RecordLocksAreComparedByTheStoredID) {
    struct TCase {
        std::int32_t N, ChildSlot, ParentSlot, SecondChildSlot;
        int CipherId;
    };
    const TCase Cases[] = {
        {8, 5, 0, 6, -1},
        {8, 0, 7, 1, 1},
        // 6N + 6 * 174 + 10 = 4054: two bytes on the first page, four on the second.
        {500, 174, 3, 175, -1},
        {500, 174, 499, 0, 2},
        // The IDs of slot 999 lie on the chain's third page.
        {1000, 999, 0, 998, -1},
    };
    const TKVRRecordID Held{0x01020304, 0xA0B1};
    const TKVRRecordID Others[] = {{0x01020304, 0xA0B2}, {0x01020305, 0xA0B1}, {0x01020304, 0x00B1}, {4, 0xA0B1}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(::testing::Message() << "N " << C.N << " child slot " << C.ChildSlot << " cipher " << C.CipherId);
        TCountedClock Clock;
        TTwoProcesses P(C.N, PasswordOf(C.CipherId));
        ASSERT_TRUE(P.Child.Ready());
        ASSERT_EQ(P.Child.LockRecord(C.ChildSlot, Held), 'Y');

        EXPECT_TRUE(P.Locks->StoredRecordID(C.ChildSlot) == Held);
        std::string Stored;
        const std::string Raw = ReadAll(P.Name);
        for (std::int32_t I = 0; I < TKVRRecordID::StoredSize; ++I)
            Stored += Raw.at(std::size_t(LocksByteOffset(P.Name, P.Start, 6 * C.N + 6 * C.ChildSlot + I)));
        EXPECT_EQ(Stored, std::string("\x04\x03\x02\x01\xB1\xA0", 6));

        EXPECT_TRUE(P.M.IsRecordLockedByOther(C.ParentSlot, *P.Locks, Held));
        EXPECT_FALSE(P.M.IsRecordLockedByOther(C.ChildSlot, *P.Locks, Held)) << "a slot's own record";
        for (const TKVRRecordID& Other : Others)
            EXPECT_FALSE(P.M.IsRecordLockedByOther(C.ParentSlot, *P.Locks, Other)) << Other.PageNo;
        EXPECT_FALSE(P.M.LockRecord(C.ParentSlot, *P.Locks, Held, 2, 2));
        EXPECT_EQ(Clock.Policy.Sleeps, 2);
        EXPECT_TRUE(P.M.LockRecord(C.ParentSlot, *P.Locks, Others[0], 2, 2));
        EXPECT_EQ(Clock.Policy.Sleeps, 2);
        // The parent's ID is the one the child now meets.
        EXPECT_EQ(P.Child.LockRecord(C.SecondChildSlot, Others[0]), 'N');
        EXPECT_TRUE(P.M.UnlockRecord(C.ParentSlot, *P.Locks, Others[0]));

        // Freed, the record is no longer met though its ID stays stored; locked anew, the new ID counts.
        ASSERT_EQ(P.Child.UnlockRecord(C.ChildSlot, Held), 'Y');
        EXPECT_TRUE(P.Locks->StoredRecordID(C.ChildSlot) == Held);
        EXPECT_FALSE(P.M.IsRecordLockedByOther(C.ParentSlot, *P.Locks, Held));
        ASSERT_EQ(P.Child.LockRecord(C.ChildSlot, Others[3]), 'Y');
        EXPECT_TRUE(P.Locks->StoredRecordID(C.ChildSlot) == Others[3]);
        EXPECT_FALSE(P.M.IsRecordLockedByOther(C.ParentSlot, *P.Locks, Held));
        EXPECT_TRUE(P.M.IsRecordLockedByOther(C.ParentSlot, *P.Locks, Others[3]));
        EXPECT_TRUE(P.M.LockRecord(C.ParentSlot, *P.Locks, Held, 2, 2));
        EXPECT_TRUE(P.M.UnlockRecord(C.ParentSlot, *P.Locks, Held));
        EXPECT_NO_THROW(P.M.CheckReleased());
    }
}

// ---- what another process meets after a session's own steps ---------------------------------------------

// Adds another table locks file of N slots to the closed database file; answers its start page.
std::int32_t AddLocksFile(const std::string& Name, std::int32_t N) {
    TKVRDiskPageManager Manager;
    TKVRPassword Password;
    bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
    Manager.OpenFile(Name, Password, MultiUser, true, NeedsRepair, ReadOnly);
    TKVRTableLocksFile Locks(Manager);
    const std::int32_t Start = Locks.CreateFile(N);
    Manager.ApplyChanges(KVRSystemSessionID);
    Manager.CloseFile();
    return Start;
}

// A lock taken under another that covers it has no byte; when the covering lock goes, the covered one gets
// its byte (a record lock its ID too) and the other process meets it as before.
TEST(KVRTableLocksProcesses, ACoveredLockBecomesVisibleWhenItsCoverGoes) {
    LockPolicy Policy;
    TTwoProcesses P;
    ASSERT_TRUE(P.Child.Ready());
        const TKVRRecordID Record{12, 4}, Other{12, 5};

    // A read lock under a write lock.
    ASSERT_TRUE(P.M.LockTable(0, ltWrite, *P.Locks, 1, 2, false, false));
    ASSERT_TRUE(P.M.LockTable(0, ltRead, *P.Locks, 1, 2, false, false));
    EXPECT_FALSE(P.Locks->IsLockedByOther(1, ltRead)) << "covered: no byte yet";
    ASSERT_TRUE(P.M.UnlockTable(0, ltWrite, false, false, *P.Locks));
    EXPECT_TRUE(P.Locks->IsLockedByOther(1, ltRead));
    EXPECT_EQ(P.Child.LockTable(1, ltWrite), 'N');
    EXPECT_EQ(P.Child.LockTable(1, ltEdit), 'Y');
    EXPECT_EQ(P.Child.UnlockTable(1, ltEdit), 'Y');
    ASSERT_TRUE(P.M.UnlockTable(0, ltRead, false, false, *P.Locks));
    EXPECT_EQ(P.Child.LockTable(1, ltWrite), 'Y');
    EXPECT_EQ(P.Child.UnlockTable(1, ltWrite), 'Y');

    // A record lock and a shared lock under the exclusive lock.
    ASSERT_TRUE(P.M.LockTable(0, ltExclusive, *P.Locks, 1, 2, false, false));
    ASSERT_TRUE(P.M.LockRecord(0, *P.Locks, Record, 1, 2));
    ASSERT_TRUE(P.M.LockTable(0, ltShared, *P.Locks, 1, 2, false, false));
    EXPECT_EQ(P.Child.LockTable(1, ltShared), 'N');
    ASSERT_TRUE(P.M.UnlockTable(0, ltExclusive, false, false, *P.Locks));
    EXPECT_TRUE(P.Locks->StoredRecordID(0) == Record);
    EXPECT_EQ(P.Child.LockRecord(1, Record), 'N');
    EXPECT_EQ(P.Child.LockTable(1, ltExclusive), 'N');
    EXPECT_EQ(P.Child.LockTable(1, ltRead), 'Y');
    EXPECT_EQ(P.Child.LockRecord(1, Other), 'Y');
    EXPECT_EQ(P.Child.UnlockRecord(1, Other), 'Y');
    EXPECT_EQ(P.Child.UnlockTable(1, ltRead), 'Y');
    ASSERT_TRUE(P.M.UnlockRecord(0, *P.Locks, Record));
    ASSERT_TRUE(P.M.UnlockTable(0, ltShared, false, false, *P.Locks));

    // A record lock under a transaction edit lock taken without IgnoreHeldType2.
    ASSERT_TRUE(P.M.LockTable(0, ltTransactionEdit, *P.Locks, 1, 2, false, false));
    ASSERT_TRUE(P.M.LockRecord(0, *P.Locks, Other, 1, 2));
    EXPECT_FALSE(P.M.IsRecordLockedByOther(1, *P.Locks, Other)) << "covered: no byte yet";
    ASSERT_TRUE(P.M.UnlockTable(0, ltTransactionEdit, false, false, *P.Locks));
    EXPECT_TRUE(P.M.IsRecordLockedByOther(1, *P.Locks, Other));
    EXPECT_EQ(P.Child.LockRecord(1, Other), 'N');
    EXPECT_EQ(P.Child.LockRecord(1, Record), 'Y');
    EXPECT_EQ(P.Child.UnlockRecord(1, Record), 'Y');
    ASSERT_TRUE(P.M.UnlockRecord(0, *P.Locks, Other));
    EXPECT_EQ(P.Child.LockRecord(1, Other), 'Y');
    EXPECT_EQ(P.Child.UnlockRecord(1, Other), 'Y');

    // A shared lock under a record lock: the record's release gives it its byte.
    ASSERT_TRUE(P.M.LockRecord(0, *P.Locks, Record, 1, 2));
    ASSERT_TRUE(P.M.LockTable(0, ltShared, *P.Locks, 1, 2, false, false));
    EXPECT_EQ(P.Child.LockTable(1, ltExclusive), 'N') << "the record byte";
    ASSERT_TRUE(P.M.UnlockRecord(0, *P.Locks, Record));
    EXPECT_EQ(P.Child.LockRecord(1, Record), 'Y');
    EXPECT_EQ(P.Child.UnlockRecord(1, Record), 'Y');
    EXPECT_EQ(P.Child.LockTable(1, ltExclusive), 'N') << "the shared lock's own byte";
    ASSERT_TRUE(P.M.UnlockTable(0, ltShared, false, false, *P.Locks));
    EXPECT_EQ(P.Child.LockTable(1, ltExclusive), 'Y');
    EXPECT_EQ(P.Child.UnlockTable(1, ltExclusive), 'Y');
    EXPECT_NO_THROW(P.M.CheckReleased());
}

// Parent slot 0 takes Cover, then the Covered locks, which get no byte under it; the child takes the first
// covered lock's byte under the same slot number (which the sessions file never allows), and the child's
// byte is given up again after the release of Cover, whose answer this answers.
bool ReleaseWhileACoveredByteIsTaken(TTwoProcesses& P, TKVRTableLockType Cover,
                                     std::initializer_list<TKVRTableLockType> Covered) {
    EXPECT_TRUE(P.M.LockTable(0, Cover, *P.Locks, 1, 2, false, false));
    for (const TKVRTableLockType T : Covered) EXPECT_TRUE(P.M.LockTable(0, T, *P.Locks, 1, 2, false, false));
    EXPECT_EQ(P.Child.LockTable(0, *Covered.begin()), 'Y') << "the covered lock has no byte";
    const bool Released = P.M.UnlockTable(0, Cover, false, false, *P.Locks);
    EXPECT_EQ(P.Child.UnlockTable(0, *Covered.begin()), 'Y');
    return Released;
}

// A covered lock that cannot have its byte when its cover goes fails the release, even when a later covered
// lock got its byte: the covering lock stays, byte and all, and goes once the byte is free.
TEST(KVRTableLocksProcesses, AReleaseWhoseCoveredLockCannotHaveItsByteKeepsTheLock) {
    LockPolicy Policy;
    TTwoProcesses P;
    ASSERT_TRUE(P.Child.Ready());
    EXPECT_FALSE(ReleaseWhileACoveredByteIsTaken(P, ltWrite, {ltRead, ltShared}));
    const std::vector<TKVRTableLockList::TEntry>& Kept = P.M.List(0).Entries();
    const auto Write = std::find_if(Kept.begin(), Kept.end(), [](const auto& E) { return E.LockType == ltWrite; });
    ASSERT_NE(Write, Kept.end());
    EXPECT_TRUE(Write->Applied);
    EXPECT_EQ(Write->Count, 1);
    EXPECT_EQ(P.Child.LockTable(5, ltRead), 'N') << "the write byte is still held";
    EXPECT_EQ(P.Child.LockTable(5, ltEdit), 'Y');
    EXPECT_EQ(P.Child.UnlockTable(5, ltEdit), 'Y');

    EXPECT_TRUE(P.M.UnlockTable(0, ltWrite, false, false, *P.Locks));
    EXPECT_EQ(P.Child.LockTable(5, ltWrite), 'N') << "the parent's read lock has its byte";
    EXPECT_EQ(P.Child.LockTable(5, ltExclusive), 'N');
    EXPECT_EQ(P.Child.LockTable(5, ltEdit), 'Y');
    EXPECT_EQ(P.Child.UnlockTable(5, ltEdit), 'Y');
    EXPECT_TRUE(P.M.UnlockTable(0, ltRead, false, false, *P.Locks));
    EXPECT_TRUE(P.M.UnlockTable(0, ltShared, false, false, *P.Locks));
    EXPECT_NO_THROW(P.M.CheckReleased());
    EXPECT_EQ(P.Child.LockTable(5, ltExclusive), 'Y');
}

// A release that fails gives the lock back as it was: a transaction edit lock taken without IgnoreHeldType2
// still covers the record locks taken under it (no byte, nothing another process meets).
TEST(KVRTableLocksProcesses, ATransactionLockGivenBackStillCoversItsRecordLocks) {
    LockPolicy Policy;
    TTwoProcesses P;
    ASSERT_TRUE(P.Child.Ready());
    const TKVRRecordID Record{21, 1};
    ASSERT_FALSE(ReleaseWhileACoveredByteIsTaken(P, ltTransactionEdit, {ltRead}));

    ASSERT_TRUE(P.M.LockRecord(0, *P.Locks, Record, 1, 2));
    EXPECT_EQ(P.Child.LockRecord(1, Record), 'Y') << "the record lock is covered, as before the failed release";
    P.Child.UnlockRecord(1, Record);
    for (const TKVRTableLockList::TEntry& E : P.M.List(0).Entries())
        EXPECT_FALSE(E.LockType == ltTransactionEdit && E.Flag) << "not taken with IgnoreHeldType2";
    EXPECT_TRUE(P.M.UnlockRecord(0, *P.Locks, Record));
    EXPECT_TRUE(P.M.UnlockTable(0, ltTransactionEdit, false, false, *P.Locks));
    EXPECT_TRUE(P.M.UnlockTable(0, ltRead, false, false, *P.Locks));
    EXPECT_NO_THROW(P.M.CheckReleased());
}

// After a transaction whose record stays locked the session keeps an edit lock and the record's byte: the
// other process may write the table but not edit it in a transaction, nor lock the record.
TEST(KVRTableLocksProcesses, ARecordKeptAfterTheTransactionIsMetByOthers) {
    LockPolicy Policy;
    TTwoProcesses P;
    ASSERT_TRUE(P.Child.Ready());
    const TKVRRecordID Record{3, 9};

    ASSERT_TRUE(P.M.LockTable(2, ltTransactionEdit, *P.Locks, 1, 2, false, false));
    ASSERT_TRUE(P.M.LockRecord(2, *P.Locks, Record, 1, 2));
    ASSERT_TRUE(P.M.LockModifiedTablesForCommit(2));
    EXPECT_EQ(P.Child.LockTable(5, ltRead), 'N') << "the commit's write lock";
    ASSERT_TRUE(P.M.ReleaseTransactionLocks(2));
    EXPECT_EQ(P.Child.LockTable(5, ltTransactionEdit), 'N') << "the kept edit lock";
    EXPECT_EQ(P.Child.LockRecord(5, Record), 'N');
    EXPECT_EQ(P.Child.LockTable(5, ltWrite), 'Y');
    EXPECT_EQ(P.Child.UnlockTable(5, ltWrite), 'Y');
    ASSERT_TRUE(P.M.UnlockRecord(2, *P.Locks, Record));
    ASSERT_TRUE(P.M.UnlockTable(2, ltEdit, false, false, *P.Locks));
    EXPECT_NO_THROW(P.M.CheckReleased());
    EXPECT_EQ(P.Child.LockTable(5, ltTransactionEdit), 'Y');
    EXPECT_EQ(P.Child.LockRecord(5, Record), 'Y');
}

// A commit that cannot lock one of its tables for writing (another process reads it) waits the commit's
// tries and gives back the write locks it took on the others: the other process may read them at once.
TEST(KVRTableLocksProcesses, AFailedCommitGivesBackItsWriteLocks) {
    disktest::TempDir Dir;
    const std::string Name = Dir.File("commit.kvr");
    const std::int32_t N = 8;
    const std::int32_t First = CreateLocksDatabase(Name, N);
    const std::int32_t Second = AddLocksFile(Name, N);
    ASSERT_NE(First, Second);
    LockPolicy Policy;
    TLockHolder FirstChild(Name, N, First), SecondChild(Name, N, Second);
    ASSERT_TRUE(FirstChild.Ready());
    ASSERT_TRUE(SecondChild.Ready());
    TSharedDatabase Parent(Name, N);
    auto A = Parent.OpenLocks(First);
    auto B = Parent.OpenLocks(Second);
    TKVRDatabaseTableLockManager& M = *Parent.Manager;

    ASSERT_TRUE(M.LockTable(0, ltTransactionEdit, *A, 1, 2, false, false));
    ASSERT_TRUE(M.LockTable(0, ltTransactionEdit, *B, 1, 2, false, false));
    ASSERT_EQ(SecondChild.LockTable(6, ltRead), 'Y');
    EXPECT_FALSE(M.LockModifiedTablesForCommit(0));
    EXPECT_EQ(Policy.Sleeps, 4) << "the commit's tries";
    EXPECT_EQ(M.List(0).Entries().size(), 2u) << "only the transaction edit locks";
    EXPECT_EQ(FirstChild.LockTable(6, ltRead), 'Y') << "the first table's write lock went again";
    EXPECT_EQ(FirstChild.UnlockTable(6, ltRead), 'Y');

    ASSERT_EQ(SecondChild.UnlockTable(6, ltRead), 'Y');
    EXPECT_TRUE(M.LockModifiedTablesForCommit(0));
    EXPECT_EQ(FirstChild.LockTable(6, ltRead), 'N');
    EXPECT_EQ(SecondChild.LockTable(6, ltRead), 'N');
    ASSERT_TRUE(M.ReleaseTransactionLocks(0));
    EXPECT_NO_THROW(M.CheckReleased());
    EXPECT_EQ(FirstChild.LockTable(6, ltRead), 'Y');
    EXPECT_EQ(SecondChild.LockTable(6, ltRead), 'Y');
}

// ---- locks of other programs and the kernel's view -------------------------------------------------------

bool HavePython() {
    static const bool Found = std::system("python3 -S -c 'import fcntl' >/dev/null 2>&1") == 0;
    return Found;
}

// A python process holding a classic POSIX write lock on one byte of a file (lockf, not an OFD lock) until
// its input ends; killed and reaped at destruction. The engine opens its files close-on-exec: python shares
// no descriptor with the test.
class TForeignLock {
public:
    TForeignLock(const std::string& Name, std::int64_t Offset) {
        static const char* const Script =
            "import fcntl, os, sys\n"
            "fd = os.open(sys.argv[1], os.O_RDWR)\n"
            "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, int(sys.argv[2]))\n"
            "sys.stdout.write('locked\\n')\n"
            "sys.stdout.flush()\n"
            "sys.stdin.read()\n";
        const std::string OffsetText = std::to_string(Offset);
        int In[2], Out[2];
        if (::pipe2(In, O_CLOEXEC) != 0) return;
        if (::pipe2(Out, O_CLOEXEC) != 0) {
            ::close(In[0]);
            ::close(In[1]);
            return;
        }
        FPid = ::fork();
        if (FPid == 0) {
            if (::dup2(In[0], 0) < 0 || ::dup2(Out[1], 1) < 0) ::_exit(126);
            ::execlp("python3", "python3", "-S", "-c", Script, Name.c_str(), OffsetText.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(In[0]);
        ::close(Out[1]);
        FStdin = In[1];
        FStdout = Out[0];
        char Line[7] = {};
        FLocked = FPid > 0 && ReadAnswer(FStdout, Line, sizeof Line) && std::string(Line, 7) == "locked\n";
    }
    ~TForeignLock() {
        KillAndReap(FPid);
        CloseFd(FStdin);
        CloseFd(FStdout);
    }
    TForeignLock(const TForeignLock&) = delete;
    TForeignLock& operator=(const TForeignLock&) = delete;

    bool Locked() const { return FLocked; }
    // Ends python through the end of its input; True when it exited normally.
    bool Release() {
        CloseFd(FStdin);
        int Status = -1;
        const bool Reaped = FPid > 0 && ::waitpid(FPid, &Status, 0) == FPid;
        FPid = -1;
        return Reaped && WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
    }

private:
    pid_t FPid = -1;
    int FStdin = -1;
    int FStdout = -1;
    bool FLocked = false;
};

// Python holds the byte of type write for slot 7, found by the format alone: another slot's read lock waits
// its tries and is refused, a compatible edit lock is granted, and the read lock is granted once python has
// gone.
TEST(KVRTableLocksProcesses, AClassicLockOfAnotherProgramIsMet) {
    if (!HavePython()) GTEST_SKIP() << "python3 is missing";
    disktest::TempDir Dir;
    const std::string Name = Dir.File("foreign.kvr");
    const std::int32_t N = 8;
    const std::int32_t Start = CreateLocksDatabase(Name, N);
    const std::int64_t Offset = FirstPageLockByte(Start, N, 4, 7);
    ASSERT_EQ(Offset, LocksByteOffset(Name, Start, 4 * N + 7));
    LockPolicy Policy;
    TForeignLock Python(Name, Offset);
    ASSERT_TRUE(Python.Locked());

    TSharedDatabase Parent(Name, N);
    auto Locks = Parent.OpenLocks(Start);
    EXPECT_TRUE(Locks->IsLockedByOther(0, ltWrite));
    EXPECT_FALSE(Locks->IsLockedByOther(7, ltWrite)) << "slot 7's own byte does not count against it";
    EXPECT_FALSE(Locks->IsLockedByOther(0, ltTransactionEdit));
    EXPECT_FALSE(Parent.Manager->LockTable(0, ltRead, *Locks, 3, 2, false, false));
    EXPECT_EQ(Policy.Sleeps, 3);
    EXPECT_TRUE(Parent.Manager->LockTable(0, ltEdit, *Locks, 3, 2, false, false));
    EXPECT_EQ(Policy.Sleeps, 3);

    EXPECT_TRUE(Python.Release());
    EXPECT_TRUE(Parent.Manager->LockTable(0, ltRead, *Locks, 3, 2, false, false));
    EXPECT_EQ(Policy.Sleeps, 3);
    EXPECT_TRUE(Parent.Manager->UnlockTable(0, ltRead, false, false, *Locks));
    EXPECT_TRUE(Parent.Manager->UnlockTable(0, ltEdit, false, false, *Locks));
    EXPECT_NO_THROW(Parent.Manager->CheckReleased());
}

// Python holds the locks file's own lock byte: every request waits its tries and is refused, a release
// waits the locks file's budget (exact 1 ms sleeps) and keeps the lock, and both succeed once python has
// gone.
TEST(KVRTableLocksProcesses, TheFileLockByteHeldByAnotherProgram) {
    if (!HavePython()) GTEST_SKIP() << "python3 is missing";
    disktest::TempDir Dir;
    const std::string Name = Dir.File("filebyte.kvr");
    const std::int32_t N = 8;
    const std::int32_t Start = CreateLocksDatabase(Name, N);
    TCountedClock Clock;
    LockPolicy& Policy = Clock.Policy;
    TForeignLock Python(Name, FileHeaderSize + Start * PageSize);
    ASSERT_TRUE(Python.Locked());
    TSharedDatabase Parent(Name, N);
    auto Locks = Parent.OpenLocks(Start);

    for (int T = 0; T < KVRTableLockTypeCount; ++T)
        EXPECT_FALSE(Parent.Manager->LockTable(1, TKVRTableLockType(T), *Locks, 2, 2, false, false)) << T;
    EXPECT_EQ(Policy.Sleeps, 2 * KVRTableLockTypeCount);
    EXPECT_FALSE(Parent.Manager->LockRecord(1, *Locks, {9, 1}, 2, 2));
    EXPECT_EQ(Policy.Sleeps, 2 * KVRTableLockTypeCount + 2);
    EXPECT_FALSE(Parent.Manager->HoldsLocks(1));
    Python.Release();

    // Held again, for a release that cannot have the file's lock byte.
    ASSERT_TRUE(Parent.Manager->LockTable(1, ltShared, *Locks, 2, 2, false, false));
    ASSERT_TRUE(Parent.Manager->LockRecord(1, *Locks, {9, 1}, 2, 2));
    TForeignLock Again(Name, FileHeaderSize + Start * PageSize);
    ASSERT_TRUE(Again.Locked());
    Policy.Sleeps = Policy.SleptMs = 0;
    EXPECT_FALSE(Parent.Manager->UnlockTable(1, ltShared, false, false, *Locks));
    EXPECT_EQ(Policy.Sleeps, 5);
    EXPECT_EQ(Policy.SleptMs, 5);
    EXPECT_FALSE(Parent.Manager->UnlockRecord(1, *Locks, {9, 1}));
    EXPECT_EQ(Policy.Sleeps, 10);
    ASSERT_EQ(Parent.Manager->List(1).Entries().size(), 2u) << "both locks are kept";
    EXPECT_TRUE(Again.Release());
    EXPECT_TRUE(Parent.Manager->UnlockRecord(1, *Locks, {9, 1}));
    EXPECT_TRUE(Parent.Manager->UnlockTable(1, ltShared, false, false, *Locks)) << "its byte was still held";
    EXPECT_NO_THROW(Parent.Manager->CheckReleased());
}

// The kernel lists the child's shared lock of slot 3 at its byte, and nothing at the file's lock byte, which
// a lock request holds only for the moment of the change; the range goes with the unlock.
TEST(KVRTableLocksProcesses, TheKernelShowsALockAtItsByte) {
    LockPolicy Policy;
    TTwoProcesses P;
    ASSERT_TRUE(P.Child.Ready());
    const std::string Name = P.Name;
    const std::string Shared3 = KernelRange(FirstPageLockByte(P.Start, P.N, 0, 3));
    const std::string FileByte = KernelRange(FileHeaderSize + P.Start * PageSize);
    const std::vector<std::string> Before = KernelLocks(Name);
    EXPECT_FALSE(Contains(Before, Shared3)) << ::testing::PrintToString(Before);

    ASSERT_EQ(P.Child.LockTable(3, ltShared), 'Y');
    const std::vector<std::string> Held = KernelLocks(Name);
    EXPECT_TRUE(Contains(Held, Shared3)) << ::testing::PrintToString(Held);
    EXPECT_FALSE(Contains(Held, FileByte)) << ::testing::PrintToString(Held);
    EXPECT_EQ(Held.size(), Before.size() + 1) << ::testing::PrintToString(Held);

    ASSERT_EQ(P.Child.LockTable(3, ltExclusive), 'Y') << "the exclusive lock is the file's lock byte";
    EXPECT_TRUE(Contains(KernelLocks(Name), FileByte));
    ASSERT_EQ(P.Child.UnlockTable(3, ltExclusive), 'Y');
    EXPECT_FALSE(Contains(KernelLocks(Name), FileByte));

    ASSERT_EQ(P.Child.UnlockTable(3, ltShared), 'Y');
    EXPECT_FALSE(Contains(KernelLocks(Name), Shared3));
    EXPECT_EQ(KernelLocks(Name).size(), Before.size());
}

}  // namespace
