/*
 * Tests platform::TFile and the whole-file helpers against a temporary file holding "0123456789".
 * They cover four areas: byte-range locks that conflict between handles of one process just as
 * they do across processes, share modes that refuse a second open with EBUSY, and a fault plan
 * that fails or "crashes" the k-th write or sync. The last is opens that share nothing and keep
 * their locks in the handle's own record. Tests that set a fault plan hold a FaultPlanGuard so the
 * plan is cleared when the test ends, whatever way it ends. Tests that fork keep no TFile open
 * across the fork, so only the child's own handles take part.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Files.h"

using platform::TFile;
using platform::TFileAccess;
using platform::TFileShare;
using platform::TLockState;

namespace {

class TempFile {
public:
    TempFile() {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; the
        // folder it creates is readable only by its owner.
        char Dir[] = "/tmp/kvrfilesXXXXXX";
        FDir = ::mkdtemp(Dir);
        FName = FDir + "/data.kvr";
        // Several tests compare against these ten bytes, and offsets such as 12 or 8 in them are
        // counted from this content.
        std::ofstream(FName, std::ios::binary) << "0123456789";
    }
    // rmdir only removes an empty folder, so tests that add links or subfolders must remove them
    // before returning.
    ~TempFile() {
        ::unlink(FName.c_str());
        ::rmdir(FDir.c_str());
    }
    const std::string& Name() const { return FName; }

private:
    std::string FDir, FName;
};

// Reading through a separate stream by name shows what reached the file itself, not what any TFile
// handle believes it holds.
std::string Contents(const std::string& Name) {
    std::ifstream In(Name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

struct FaultPlanGuard {
    ~FaultPlanGuard() { platform::ClearFaultPlan(); }
};

TEST(Files, TwoHandlesOfOneProcessConflictLikeTwoProcesses) {
    TempFile T;
    TFile A, B;
    ASSERT_TRUE(A.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite));
    ASSERT_TRUE(B.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite));

    ASSERT_TRUE(A.LockFile(360, 1));
    EXPECT_FALSE(B.LockFile(360, 1));
    // The refusal's error code must be classified as a lock conflict, not as a missing lock
    // feature.
    EXPECT_TRUE(platform::IsLockConflict(platform::GetLastError()));
    // The range 350 to 369 covers the held byte 360.
    EXPECT_FALSE(B.LockFile(350, 20)) << "an overlapping range conflicts too";
    EXPECT_TRUE(B.LockFile(361, 1)) << "the next byte is free";

    // A handle does not stack locks: a second lock of a held range fails, as it does for another handle.
    EXPECT_FALSE(A.LockFile(360, 1));
    // The range 355 to 364 covers A's own byte 360, and A is refused as any other handle would be.
    EXPECT_FALSE(A.LockFile(355, 10));
    // Only an exactly held range unlocks.
    EXPECT_FALSE(B.UnlockFile(360, 1));
    EXPECT_FALSE(A.UnlockFile(360, 2));
    EXPECT_FALSE(B.LockFile(360, 1)) << "failed unlocks released nothing";

    // Closing a handle releases its locks, and only its own.
    ASSERT_TRUE(A.Close());
    // With A closed, B takes byte 360 while still holding byte 361.
    EXPECT_TRUE(B.LockFile(360, 1));
    TFile C;
    ASSERT_TRUE(C.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite));
    // B's lock on byte 361 outlived A's close, so a fresh handle is still kept out.
    EXPECT_FALSE(C.LockFile(361, 1));
}

TEST(Files, ATestNeverReleasesAHeldLock) {
    TempFile T;
    TFile A, B;
    ASSERT_TRUE(A.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite));
    ASSERT_TRUE(B.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite));
    ASSERT_TRUE(A.LockFile(100, 4));
    // The same tests repeated three times show that each test leaves A's lock exactly as it was.
    for (int I = 0; I < 3; ++I) {
        TLockState S = TLockState::Free;
        // Byte 101 lies inside A's range 100 to 103; the range 103 to 104 below overlaps its last
        // byte, and byte 104 lies just past it.
        ASSERT_TRUE(A.TestLock(101, 1, S));
        EXPECT_EQ(S, TLockState::OwnedByHandle);
        ASSERT_TRUE(B.TestLock(103, 2, S));
        EXPECT_EQ(S, TLockState::OwnedByOther);
        ASSERT_TRUE(B.TestLock(104, 1, S));
        EXPECT_EQ(S, TLockState::Free);
    }
    EXPECT_FALSE(B.LockFile(100, 1)) << "the tests left A's lock in place";
    EXPECT_TRUE(A.UnlockFile(100, 4));
    EXPECT_TRUE(B.LockFile(100, 1));
}

// Handles that may only read (the file grants no write permission) hold read locks underneath, yet their
// byte locks stay exclusive as every LockFile lock is: two readers never both hold one byte. Run in a child
// that gives up the superuser's rights, who could open the file for writing anyway.
TEST(Files, ReadOnlyHandlesLockExclusivelyToo) {
    TempFile T;
    ASSERT_EQ(::chmod(T.Name().c_str(), 0444), 0);
    // The folder from mkdtemp allows only its owner, so it is opened up for the child once that
    // child has become user 65534.
    ASSERT_EQ(::chmod(T.Name().substr(0, T.Name().rfind('/')).c_str(), 0755), 0);
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
        // Only a superuser child switches users; the group is changed first, since after setuid
        // the process could no longer change it. Each exit code from 10 to 19 names the step that
        // failed.
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
        TFile A, B, W;
        if (!A.Open(T.Name(), TFileAccess::Read, TFileShare::ReadWrite)) ::_exit(11);
        if (!B.Open(T.Name(), TFileAccess::Read, TFileShare::ReadWrite)) ::_exit(12);
        // A file with mode 0444 must refuse a write open to an unprivileged user, so reaching this
        // exit means the user switch did not take.
        if (W.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite)) ::_exit(13);  // no write access
        if (!A.LockFile(360, 1)) ::_exit(14);
        if (B.LockFile(360, 1) || B.LockFile(355, 10)) ::_exit(15);  // held by the other reader
        TLockState S = TLockState::Free;
        if (!B.TestLock(360, 1, S) || S != TLockState::OwnedByOther) ::_exit(16);
        // Byte 361 is free to B, so neither failed try above left a lock behind.
        if (!B.LockFile(361, 1)) ::_exit(17);  // the failed tries left nothing behind
        if (!A.TestLock(361, 1, S) || S != TLockState::OwnedByOther) ::_exit(18);
        // Once A releases byte 360, the other reader can take it.
        if (!A.UnlockFile(360, 1) || !B.LockFile(360, 1)) ::_exit(19);
        ::_exit(0);
    }
    int Status = 0;
    ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
    ASSERT_TRUE(WIFEXITED(Status));
    // A non-zero code is the number of the child's first failed step.
    EXPECT_EQ(WEXITSTATUS(Status), 0) << "the child's check that failed";
}

TEST(Files, ALockOfAKilledChildVanishes) {
    TempFile T;
    int Pipe[2];
    // The pipe makes the parent wait until the child reports whether it got the lock.
    ASSERT_EQ(::pipe(Pipe), 0);
    // No file of this process is open across the fork.
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
        TFile F;
        // The character is '1' only when both the open and the lock succeed, since && binds
        // tighter than ?:.
        const char Ok = F.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite) && F.LockFile(360, 1) ? '1' : '0';
        if (::write(Pipe[1], &Ok, 1) != 1) ::_exit(2);
        // The child never exits on its own, so its lock lasts until it is killed.
        for (;;) ::pause();
    }
    char Ok = 0;
    ASSERT_EQ(::read(Pipe[0], &Ok, 1), 1);
    ASSERT_EQ(Ok, '1');
    TFile P;
    ASSERT_TRUE(P.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite));
    EXPECT_FALSE(P.LockFile(360, 1));
    TLockState S = TLockState::Free;
    ASSERT_TRUE(P.TestLock(360, 1, S));
    EXPECT_EQ(S, TLockState::OwnedByOther);

    ::kill(Pid, SIGKILL);
    int Status = 0;
    // Once waitpid has reaped the killed child, the kernel has dropped the child's lock, so the
    // parent can take the byte.
    ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
    EXPECT_TRUE(P.LockFile(360, 1));
    ::close(Pipe[0]);
    ::close(Pipe[1]);
}

TEST(Files, ShareModes) {
    struct Case {
        const char* Name;
        TFileAccess FirstAccess;
        TFileShare FirstShare;
        TFileAccess SecondAccess;
        TFileShare SecondShare;
        bool SecondOpens;
    };
    const auto R = TFileAccess::Read;
    const auto RW = TFileAccess::ReadWrite;
    const auto None = TFileShare::None;
    const auto ShRW = TFileShare::ReadWrite;
    const auto ShR = TFileShare::Read;
    // Each case opens A, then tries B; for example "exclusive needs the file to itself" has A as a
    // reader sharing everything, yet B's request to share nothing is refused.
    const Case Cases[] = {
        {"shared writers", RW, ShRW, RW, ShRW, true},
        {"reader beside a shared writer", RW, ShRW, R, ShRW, true},
        {"exclusive keeps out a reader", RW, None, R, ShRW, false},
        {"exclusive keeps out another exclusive", RW, None, RW, None, false},
        {"exclusive needs the file to itself", R, ShRW, RW, None, false},
        {"share-read keeps out a writer", R, ShR, RW, ShRW, false},
        {"share-read admits a reader", R, ShR, R, ShRW, true},
        {"share-read admits another share-read", R, ShR, R, ShR, true},
        {"share-read refused beside a writer", RW, ShRW, R, ShR, false},
    };
    TempFile T;
    for (const Case& C : Cases) {
        TFile A, B;
        ASSERT_TRUE(A.Open(T.Name(), C.FirstAccess, C.FirstShare)) << C.Name;
        EXPECT_EQ(B.Open(T.Name(), C.SecondAccess, C.SecondShare), C.SecondOpens) << C.Name;
        if (!C.SecondOpens) {
            // Every refusal from a share mode must report EBUSY, not some other open error.
            EXPECT_EQ(platform::GetLastError(), EBUSY) << C.Name;
        }
        // B is closed whether or not it opened.
        B.Close();
        A.Close();
        // Alone, even an open that shares nothing must succeed, so neither closed handle left a
        // share claim behind.
        EXPECT_TRUE(B.Open(T.Name(), C.SecondAccess, C.SecondShare)) << C.Name << ": closed handles leave no trace";
    }
}

TEST(Files, CreateNeverReplacesAFileInUse) {
    TempFile T;
    {
        TFile User;
        ASSERT_TRUE(User.Open(T.Name(), TFileAccess::Read, TFileShare::ReadWrite));
        TFile Creator;
        // Create is refused while any handle has the file open, and the ten bytes stay untouched.
        EXPECT_FALSE(Creator.Create(T.Name()));
        EXPECT_EQ(platform::GetLastError(), EBUSY);
        EXPECT_EQ(Contents(T.Name()), "0123456789");
    }
    TFile Creator;
    // Once the reader's scope has closed it, Create succeeds and truncates the file to nothing.
    ASSERT_TRUE(Creator.Create(T.Name()));
    EXPECT_EQ(Contents(T.Name()), "");
    TFile Other;
    // Create's handle shares nothing, so even a reader that shares everything is kept out.
    EXPECT_FALSE(Other.Open(T.Name(), TFileAccess::Read, TFileShare::ReadWrite)) << "a new file is not shared";
}

TEST(Files, ReadWriteSizeAndReadOnlyHandles) {
    TempFile T;
    TFile F;
    ASSERT_TRUE(F.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite));
    // Writing at offset 12 of a 10-byte file leaves bytes 10 and 11 as zeros and makes the size
    // 14.
    ASSERT_TRUE(F.Write("AB", 12, 2));
    std::int64_t Size = 0;
    ASSERT_TRUE(F.GetSize(Size));
    EXPECT_EQ(Size, 14);
    char Buf[20] = {};
    std::int64_t Done = 0;
    // Reading 20 bytes from offset 8 returns the 6 bytes that remain: "89", the two zero bytes and
    // "AB".
    ASSERT_TRUE(F.Read(Buf, 8, 20, Done));
    EXPECT_EQ(Done, 6) << "a read past the end is short";
    EXPECT_EQ(std::string(Buf, 6), std::string("89\0\0AB", 6));
    // SetSize(4) cuts the file to "0123", and the Flush comes before the content is read back by
    // name.
    ASSERT_TRUE(F.SetSize(4));
    ASSERT_TRUE(F.Flush());
    EXPECT_EQ(Contents(T.Name()), "0123");

    TFile R;
    ASSERT_TRUE(R.Open(T.Name(), TFileAccess::Read, TFileShare::ReadWrite));
    // A read-only handle refuses the write with EBADF, and its SetSize fails too, so the file
    // keeps its four bytes.
    EXPECT_FALSE(R.Write("x", 0, 1));
    EXPECT_EQ(platform::GetLastError(), EBADF);
    EXPECT_FALSE(R.SetSize(0));
    EXPECT_EQ(Contents(T.Name()), "0123");
}

TEST(Files, ThreadsSharingAHandleTakeAByteOneAtATime) {
    // The sessions of one database share one handle, and may lock and test bytes from their own threads:
    // the handle's byte lock must then exclude its other users exactly as it excludes other handles.
    TempFile T;
    TFile A;
    ASSERT_TRUE(A.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite));
    // Byte 50 is taken before the threads start and must read as the handle's own lock in every
    // round.
    ASSERT_TRUE(A.LockFile(50, 1));
    constexpr int Threads = 4;
    constexpr int Rounds = 4000;
    std::atomic<int> Holders{0}, Overlaps{0}, Wins{0}, FailedUnlocks{0}, LostOwnLock{0};
    // Threads spin until Go is set so that all of them start contending at once.
    std::atomic<bool> Go{false};
    std::vector<std::thread> Pool;
    for (int I = 0; I < Threads; ++I) {
        Pool.emplace_back([&, I] {
            while (!Go.load()) std::this_thread::yield();
            for (int R = 0; R < Rounds; ++R) {
                // Each thread also keeps a byte of its own busy, so the record changes all the time.
                const std::int64_t Own = 100 + I;
                if (!A.LockFile(Own, 1) || !A.UnlockFile(Own, 1)) ++FailedUnlocks;
                TLockState S = TLockState::Free;
                if (!A.TestLock(50, 1, S) || S != TLockState::OwnedByHandle) ++LostOwnLock;
                // Byte 7 is contended by all threads; a thread that loses simply skips to its next
                // round.
                if (!A.LockFile(7, 1)) continue;
                // Holders counts the threads inside the byte-7 section, so a non-zero value before
                // the increment means two threads held the byte at once.
                if (Holders.fetch_add(1) != 0) ++Overlaps;
                ++Wins;
                Holders.fetch_sub(1);
                if (!A.UnlockFile(7, 1)) ++FailedUnlocks;
            }
        });
    }
    Go.store(true);
    for (std::thread& Th : Pool) Th.join();
    EXPECT_EQ(Overlaps.load(), 0) << "two users of one handle held the same byte at once";
    EXPECT_EQ(FailedUnlocks.load(), 0);
    EXPECT_EQ(LostOwnLock.load(), 0);
    // At least one win proves the contended path ran at all.
    EXPECT_GT(Wins.load(), 0);
    EXPECT_TRUE(A.UnlockFile(50, 1));
    EXPECT_FALSE(A.HoldsLocks()) << "the record holds nothing that was released";
    TFile B;
    ASSERT_TRUE(B.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite));
    // The range 0 to 199 covers bytes 7, 50 and 100 to 103, so any lock left in the kernel would
    // make this fail.
    EXPECT_TRUE(B.LockFile(0, 200)) << "the kernel holds nothing either";
}

TEST(Files, BadRangesAreRefused) {
    TempFile T;
    TFile F;
    ASSERT_TRUE(F.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite));
    EXPECT_FALSE(F.LockFile(0, 0)) << "a zero length would lock to the end of the file";
    EXPECT_FALSE(F.LockFile(-1, 1));
    EXPECT_FALSE(F.LockFile(platform::ShareLockBase, 1)) << "the share bytes are reserved";
    // This two-byte range ends on ShareLockBase itself, while the single byte before it is
    // allowed.
    EXPECT_FALSE(F.LockFile(platform::ShareLockBase - 1, 2));
    EXPECT_TRUE(F.LockFile(platform::ShareLockBase - 1, 1));
}

TEST(Files, FaultPlan) {
    TempFile T;
    FaultPlanGuard G;
    TFile F;
    ASSERT_TRUE(F.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite));

    platform::TFaultPlan Fail;
    // The counts start from SetFaultPlan and run from 1: the second write fails with EIO, and the
    // first sync fails.
    Fail.FailWriteAt = 2;
    Fail.FailSyncAt = 1;
    platform::SetFaultPlan(Fail);
    EXPECT_TRUE(F.Write("a", 0, 1));
    EXPECT_FALSE(F.Write("b", 1, 1));
    EXPECT_EQ(platform::GetLastError(), EIO);
    EXPECT_TRUE(F.Write("c", 2, 1)) << "only the k-th write fails";
    EXPECT_FALSE(F.Flush());
    EXPECT_TRUE(F.Flush());
    // 'a' and 'c' landed at offsets 0 and 2, while the failed write left the original '1' at
    // offset 1.
    EXPECT_EQ(Contents(T.Name()), "a1c3456789");

    platform::TFaultPlan Crash;
    Crash.CrashWriteAt = 2;
    platform::SetFaultPlan(Crash);
    EXPECT_TRUE(F.Write("x", 0, 1));
    EXPECT_FALSE(platform::FaultCrashed());
    // From the second write on, every call still reports success but nothing reaches the file.
    EXPECT_TRUE(F.Write("y", 1, 1)) << "a crashed process does not learn of it";
    EXPECT_TRUE(platform::FaultCrashed());
    EXPECT_TRUE(F.Write("z", 2, 1));
    EXPECT_TRUE(F.SetSize(1));
    EXPECT_TRUE(F.Flush());
    // Only 'x' got through; 'y', 'z', SetSize(1) and the Flush were lost, so the file keeps its
    // ten bytes.
    EXPECT_EQ(Contents(T.Name()), "x1c3456789") << "nothing after the crash reached the file";

    platform::ClearFaultPlan();
    // With the plan cleared, writes reach the file again.
    EXPECT_TRUE(F.Write("y", 1, 1));
    EXPECT_EQ(Contents(T.Name()), "xyc3456789");

    // A crash at the k-th sync: that sync and everything after it are lost, the writes before it stay.
    platform::TFaultPlan SyncCrash;
    SyncCrash.CrashSyncAt = 2;
    platform::SetFaultPlan(SyncCrash);
    EXPECT_TRUE(F.Write("1", 0, 1));
    EXPECT_TRUE(F.Flush());
    EXPECT_FALSE(platform::FaultCrashed());
    EXPECT_TRUE(F.Flush());
    EXPECT_TRUE(platform::FaultCrashed());
    EXPECT_TRUE(F.Write("2", 1, 1));
    EXPECT_TRUE(F.SetSize(3));
    // The first Flush succeeded and the second crashed, so only the '1' at offset 0 stayed; the
    // later '2' and SetSize(3) were lost.
    EXPECT_EQ(Contents(T.Name()), "1yc3456789");
}

// An open that shares nothing keeps its byte locks in its own record: they behave as locks for the handle,
// cost no kernel call, and the open still keeps every other open out.
TEST(Files, AnOpenThatSharesNothingKeepsItsLocksInItsRecord) {
    TempFile T;
    TFile Alone;
    ASSERT_TRUE(Alone.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::None));
    EXPECT_FALSE(Alone.LocksEmulated()) << "the file system has byte locks";
    ASSERT_TRUE(Alone.LockFile(360, 1));
    EXPECT_FALSE(Alone.LockFile(360, 1));
    TLockState S = TLockState::Free;
    ASSERT_TRUE(Alone.TestLock(360, 1, S));
    EXPECT_EQ(S, TLockState::OwnedByHandle);

    // A raw descriptor bypasses TFile so the kernel itself can be asked about byte 360.
    const int Fd = ::open(T.Name().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(Fd, 0);
    struct flock L {};
    L.l_type = F_WRLCK;
    L.l_whence = SEEK_SET;
    L.l_start = 360;
    L.l_len = 1;
    // F_OFD_GETLK reports whether a write lock on the byte would conflict with any open file
    // description; F_UNLCK means none would.
    EXPECT_EQ(::fcntl(Fd, F_OFD_GETLK, &L), 0);
    EXPECT_EQ(L.l_type, F_UNLCK) << "no kernel lock on the byte";
    ::close(Fd);

    TFile Other;
    // The open that shares nothing still refuses every other open with EBUSY, even though its byte
    // lock lives only in its record.
    EXPECT_FALSE(Other.Open(T.Name(), TFileAccess::Read, TFileShare::ReadWrite));
    EXPECT_EQ(platform::GetLastError(), EBUSY);
    EXPECT_TRUE(Alone.UnlockFile(360, 1));
    // The record is empty after the first unlock, so a second one fails.
    EXPECT_FALSE(Alone.UnlockFile(360, 1));
}

TEST(Files, FileSystemWithoutLocks) {
    TempFile T;
    FaultPlanGuard G;
    platform::TFaultPlan NoLocks;
    // ENOLCK returned for every lock call stands for a file system without byte locks.
    NoLocks.LockError = ENOLCK;
    platform::SetFaultPlan(NoLocks);

    TFile Shared;
    // A shared open refuses to proceed without kernel locks and reports the injected ENOLCK.
    EXPECT_FALSE(Shared.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::ReadWrite))
        << "a shared open cannot keep other processes apart";
    EXPECT_EQ(platform::GetLastError(), ENOLCK);

    TFile Alone;
    ASSERT_TRUE(Alone.Open(T.Name(), TFileAccess::ReadWrite, TFileShare::None));
    // An open that shares nothing falls back to its own record and reports that its locks are
    // emulated.
    EXPECT_TRUE(Alone.LocksEmulated());
    EXPECT_TRUE(Alone.LockFile(360, 1));
    EXPECT_FALSE(Alone.LockFile(360, 1)) << "the handle's own record still refuses a second lock";
    TLockState S = TLockState::Free;
    ASSERT_TRUE(Alone.TestLock(360, 1, S));
    EXPECT_EQ(S, TLockState::OwnedByHandle);
    EXPECT_TRUE(Alone.UnlockFile(360, 1));
    EXPECT_FALSE(Alone.UnlockFile(360, 1));
}

TEST(Files, Errors) {
    // The messages are the system's strerror texts for these codes.
    EXPECT_EQ(platform::SysErrorMessage(EAGAIN), "Resource temporarily unavailable");
    EXPECT_EQ(platform::SysErrorMessage(ENOENT), "No such file or directory");
    // EAGAIN and EACCES are the two errors POSIX allows for a refused F_SETLK, so both count as
    // conflicts.
    EXPECT_TRUE(platform::IsLockConflict(EAGAIN));
    EXPECT_TRUE(platform::IsLockConflict(EACCES));
    // Each of these four codes means locking is unsupported, and none of them counts as a
    // conflict.
    for (int E : {ENOLCK, EOPNOTSUPP, ENOSYS, EINVAL}) {
        EXPECT_TRUE(platform::IsLockUnsupported(E)) << E;
        EXPECT_FALSE(platform::IsLockConflict(E)) << E;
    }
    TFile F;
    EXPECT_FALSE(F.Open("/nonexistent/dir/file.kvr", TFileAccess::Read, TFileShare::ReadWrite));
    EXPECT_EQ(platform::GetLastError(), ENOENT);
    // A folder opened as a file is refused with EISDIR.
    EXPECT_FALSE(F.Open("/tmp", TFileAccess::Read, TFileShare::ReadWrite));
    EXPECT_EQ(platform::GetLastError(), EISDIR);
}

// ---- whole files ---------------------------------------------------------------------------------------------

TEST(Files, FileExists) {
    TempFile T;
    const std::string Dir = T.Name().substr(0, T.Name().rfind('/'));
    // The three links point at the file, at a missing name and at the folder, to show that
    // FileExists follows links and judges their targets.
    const std::string ToFile = Dir + "/to-file", ToNothing = Dir + "/to-nothing", ToDir = Dir + "/to-dir";
    ASSERT_EQ(::symlink(T.Name().c_str(), ToFile.c_str()), 0);
    ASSERT_EQ(::symlink((Dir + "/missing").c_str(), ToNothing.c_str()), 0);
    ASSERT_EQ(::symlink(Dir.c_str(), ToDir.c_str()), 0);
    struct Case {
        const char* Name;
        std::string Path;
        bool Exists;
    };
    const Case Cases[] = {
        {"a file", T.Name(), true},
        {"a folder", Dir, false},
        {"a missing file", Dir + "/missing", false},
        {"under a missing folder", Dir + "/missing/data.kvr", false},
        {"an empty name", "", false},
        {"a link to a file", ToFile, true},
        {"a link to nothing", ToNothing, false},
        {"a link to a folder", ToDir, false},
    };
    // Only a regular file, reached directly or through a link, counts; folders, missing names and
    // the empty name do not.
    for (const Case& C : Cases) EXPECT_EQ(platform::FileExists(C.Path), C.Exists) << C.Name;
    ::unlink(ToFile.c_str());
    ::unlink(ToNothing.c_str());
    ::unlink(ToDir.c_str());
}

TEST(Files, DeleteUnusedFileDeletesAFileNobodyHasOpen) {
    TempFile T;
    ASSERT_TRUE(platform::DeleteUnusedFile(T.Name()));
    EXPECT_FALSE(platform::FileExists(T.Name()));
    // A second delete finds nothing and reports ENOENT.
    EXPECT_FALSE(platform::DeleteUnusedFile(T.Name()));
    EXPECT_EQ(platform::GetLastError(), ENOENT);

    // A folder is no file: refused, and left in place.
    const std::string Dir = T.Name().substr(0, T.Name().rfind('/'));
    const std::string Sub = Dir + "/folder";
    ASSERT_EQ(::mkdir(Sub.c_str(), 0700), 0);
    EXPECT_FALSE(platform::DeleteUnusedFile(Sub));
    const int Code = platform::GetLastError();
    // Either EISDIR or EINVAL is accepted as the refusal for a folder.
    EXPECT_TRUE(Code == EISDIR || Code == EINVAL) << Code;
    struct stat St;
    // stat confirms that the folder is still there after the refused delete.
    EXPECT_EQ(::stat(Sub.c_str(), &St), 0);
    EXPECT_TRUE(S_ISDIR(St.st_mode));
    ::rmdir(Sub.c_str());
}

TEST(Files, DeleteUnusedFileLeavesAFileThisProcessHasOpen) {
    TempFile T;
    const struct {
        const char* Name;
        TFileAccess Access;
        TFileShare Share;
    } Cases[] = {
        {"shared writer", TFileAccess::ReadWrite, TFileShare::ReadWrite},
        {"shared reader", TFileAccess::Read, TFileShare::ReadWrite},
        {"share-read reader", TFileAccess::Read, TFileShare::Read},
        {"exclusive", TFileAccess::ReadWrite, TFileShare::None},
    };
    for (const auto& C : Cases) {
        TFile Holder;
        // Holder lives only for this pass, so the next case starts with no handle open.
        ASSERT_TRUE(Holder.Open(T.Name(), C.Access, C.Share)) << C.Name;
        EXPECT_FALSE(platform::DeleteUnusedFile(T.Name())) << C.Name;
        // Every open mode, shared or not, makes the delete fail with EBUSY and leave the ten bytes
        // in place.
        EXPECT_EQ(platform::GetLastError(), EBUSY) << C.Name;
        EXPECT_TRUE(platform::FileExists(T.Name())) << C.Name;
        EXPECT_EQ(Contents(T.Name()), "0123456789") << C.Name;
        // The holder still reaches the file by its name's data.
        char Buf[4] = {};
        std::int64_t Done = 0;
        // Bytes 2 to 4 of the untouched file read back as "234".
        EXPECT_TRUE(Holder.Read(Buf, 2, 3, Done)) << C.Name;
        EXPECT_EQ(std::string(Buf, std::size_t(Done)), "234") << C.Name;
    }
    // Every holder closed: the file goes.
    EXPECT_TRUE(platform::DeleteUnusedFile(T.Name()));
    EXPECT_FALSE(platform::FileExists(T.Name()));
}

TEST(Files, DeleteUnusedFileLeavesAFileAnotherProcessHasOpen) {
    TempFile T;
    int Ready[2], Quit[2];
    ASSERT_EQ(::pipe(Ready), 0);
    ASSERT_EQ(::pipe(Quit), 0);
    // No file of this process is open across the fork.
    const pid_t Pid = ::fork();
    ASSERT_GE(Pid, 0);
    if (Pid == 0) {
        TFile F;
        // Ready carries the child's open result to the parent, and Quit tells the child when to
        // close.
        const char Ok = F.Open(T.Name(), TFileAccess::Read, TFileShare::ReadWrite) ? '1' : '0';
        if (::write(Ready[1], &Ok, 1) != 1) ::_exit(2);
        char Go = 0;
        (void)!::read(Quit[0], &Go, 1);  // holds the file until told (or until the parent is gone)
        F.Close();
        ::_exit(0);
    }
    ::close(Ready[1]);
    ::close(Quit[0]);
    char Ok = 0;
    ASSERT_EQ(::read(Ready[0], &Ok, 1), 1);
    ASSERT_EQ(Ok, '1');
    // The child's open, in another process, blocks the delete just as a handle of this process
    // does.
    EXPECT_FALSE(platform::DeleteUnusedFile(T.Name()));
    EXPECT_EQ(platform::GetLastError(), EBUSY);
    EXPECT_TRUE(platform::FileExists(T.Name()));
    EXPECT_EQ(Contents(T.Name()), "0123456789");

    const char Go = 'q';
    // Writing to Quit releases the child, which closes its handle and exits with code 0.
    EXPECT_EQ(::write(Quit[1], &Go, 1), 1);
    int Status = 0;
    ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
    EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
    ::close(Ready[0]);
    ::close(Quit[1]);
    // With the child reaped its open is gone, so the delete now succeeds.
    EXPECT_TRUE(platform::DeleteUnusedFile(T.Name())) << "the child's open ended with it";
    EXPECT_FALSE(platform::FileExists(T.Name()));
}

}  // namespace
