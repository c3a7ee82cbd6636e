// Whole-file calls: the atomic replace of one file by another, a second name for a file, the free space of a
// file system (with the source a test can put in its place), and a file's bytes read, written in one step and
// removed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "tests/platform/ProcessTestSupport.h"

namespace {

using proctest::Contents;
using proctest::Exists;
using proctest::InodeOf;
using proctest::TScratch;
using proctest::Write;

// Clears the fault plan when the guard leaves scope, so a plan set by a test does not carry into
// the next one even when a failed ASSERT returns early.
struct TFaultPlanAtEnd {
    ~TFaultPlanAtEnd() { platform::ClearFaultPlan(); }
};

// Resets the disk-free source when the guard leaves scope, so later calls ask the real file system
// again even if a test stops early.
struct TDiskFreeSourceAtEnd {
    ~TDiskFreeSourceAtEnd() { platform::SetDiskFreeSource(nullptr); }
};

// ---- ReplaceFile ------------------------------------------------------------------------------------------------

TEST(FilesReplace, ReplaceFileSwapsTheTargetInOneStep) {
    TScratch S;
    const std::string From = S.File("copy.tmp"), To = S.File("data.kvr");
    Write(From, "new bytes");
    Write(To, "old");
    // Taken before the call so that, afterwards, the target can be shown to name the source's own
    // inode: a rename, not a copy.
    const ino_t NewInode = InodeOf(From);
    // A reader of the old file keeps reading it: the name moves, the old file is not rewritten.
    const int Old = ::open(To.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Old, 0);

    // On failure the stream prints the system message for the library's last error.
    ASSERT_TRUE(platform::ReplaceFile(From, To)) << platform::SysErrorMessage(platform::GetLastError());
    EXPECT_EQ(Contents(To), "new bytes");
    EXPECT_EQ(InodeOf(To), NewInode) << "the target names the new file itself, not a copy of it";
    EXPECT_FALSE(Exists(From));
    char Buf[16] = {};
    // The buffer holds 16 bytes but the read returns 3, the length of "old", so the descriptor
    // still reads the old inode and not the 9 new bytes.
    EXPECT_EQ(::pread(Old, Buf, sizeof Buf, 0), 3);
    EXPECT_EQ(std::string(Buf, 3), "old");
    struct stat St;
    ASSERT_EQ(::fstat(Old, &St), 0);
    // A link count of 0 means the old inode was unlinked by the rename yet stays readable through
    // the open descriptor.
    EXPECT_EQ(St.st_nlink, 0u) << "the old file has no name left";
    ::close(Old);

    // A target that does not exist yet is simply made.
    Write(From, "second");
    const std::string Fresh = S.File("fresh.kvr");
    ASSERT_TRUE(platform::ReplaceFile(From, Fresh));
    EXPECT_EQ(Contents(Fresh), "second");
}

// Each case must return false, report the listed error and leave the target reading "old". In the
// third case the existing target is the source, so the check also shows the source survives.
TEST(FilesReplace, ReplaceFileFailsCleanly) {
    TScratch S;
    const std::string To = S.File("data.kvr");
    Write(To, "old");
    struct TCase {
        const char* Name;
        std::string From, To;
        int Error;
    } Cases[] = {
        {"missing source", S.File("missing.tmp"), To, ENOENT},
        {"source in a missing folder", S.File("nofolder/copy.tmp"), To, ENOENT},
        {"target in a missing folder", To, S.File("nofolder/data.kvr"), ENOENT},
    };
    for (const TCase& C : Cases) {
        // Zeroed first so the checked error comes from this call and not from an earlier one.
        platform::SetLastError(0);
        EXPECT_FALSE(platform::ReplaceFile(C.From, C.To)) << C.Name;
        EXPECT_EQ(platform::GetLastError(), C.Error) << C.Name;
        EXPECT_EQ(Contents(To), "old") << C.Name;
    }
}

TEST(FilesReplace, ReplaceFileIsCountedByTheFaultPlan) {
    TScratch S;
    TFaultPlanAtEnd G;
    const std::string From = S.File("copy.tmp"), To = S.File("data.kvr");

    // Unplanned: the rename is one write, the folder's sync one sync.
    Write(From, "new");
    Write(To, "old");
    // An empty plan injects no fault but counts the calls, so the counters below give the cost of
    // one clean replace.
    platform::SetFaultPlan(platform::TFaultPlan{});
    ASSERT_TRUE(platform::ReplaceFile(From, To));
    EXPECT_EQ(platform::FaultWrites(), 1);
    EXPECT_EQ(platform::FaultSyncs(), 1);
    EXPECT_EQ(Contents(To), "new");

    // A failing rename: false with the planned error, both files as they were.
    Write(From, "new");
    Write(To, "old");
    platform::TFaultPlan Fail;
    // The first counted write is the rename itself, so it fails and the library reports the plan's
    // Error.
    Fail.FailWriteAt = 1;
    Fail.Error = ENOSPC;
    platform::SetFaultPlan(Fail);
    EXPECT_FALSE(platform::ReplaceFile(From, To));
    EXPECT_EQ(platform::GetLastError(), ENOSPC);
    EXPECT_EQ(Contents(To), "old");
    EXPECT_EQ(Contents(From), "new");
    // A failed rename must stop before the folder sync, so no sync is counted.
    EXPECT_EQ(platform::FaultSyncs(), 0) << "no folder sync after a failed rename";

    // A crash at the rename: reported as done, but nothing reached the folder.
    platform::TFaultPlan Crash;
    // A simulated crash at the rename: the call returns true and FaultCrashed is set, but both
    // names keep their bytes. From still holds "new" from the failed step above.
    Crash.CrashWriteAt = 1;
    platform::SetFaultPlan(Crash);
    EXPECT_TRUE(platform::ReplaceFile(From, To));
    EXPECT_TRUE(platform::FaultCrashed());
    EXPECT_EQ(Contents(To), "old");
    EXPECT_EQ(Contents(From), "new");

    // A failing folder sync after the rename: the rename is done, so the call succeeds.
    platform::TFaultPlan SyncFail;
    // Only the sync after the rename fails. The name has already moved, so the call succeeds and
    // the source is gone.
    SyncFail.FailSyncAt = 1;
    platform::SetFaultPlan(SyncFail);
    EXPECT_TRUE(platform::ReplaceFile(From, To));
    EXPECT_EQ(platform::FaultWrites(), 1);
    EXPECT_EQ(platform::FaultSyncs(), 1);
    EXPECT_EQ(Contents(To), "new");
    EXPECT_FALSE(Exists(From));
}

// ---- CopyFileTo -------------------------------------------------------------------------------------------------

TEST(FilesReplace, CopyFileToMakesAnIndependentCopy) {
    TScratch S;
    TFaultPlanAtEnd G;
    const std::string From = S.File("data.kvr"), To = S.File("data.kvr.bak");
    // 70004 bytes with a distinct tail, so a copy cut short would differ at its end.
    const std::string Bytes = std::string(70000, 'k') + "tail";
    Write(From, Bytes);

    platform::SetFaultPlan(platform::TFaultPlan{});
    ASSERT_TRUE(platform::CopyFileTo(From, To)) << platform::SysErrorMessage(platform::GetLastError());
    // However many bytes are copied, the copy counts as one write and one sync.
    EXPECT_EQ(platform::FaultWrites(), 1);
    EXPECT_EQ(platform::FaultSyncs(), 1);
    platform::ClearFaultPlan();
    EXPECT_EQ(Contents(To), Bytes);
    EXPECT_EQ(Contents(From), Bytes) << "the original keeps its name and bytes";
    struct stat A {}, B {};
    ASSERT_EQ(::stat(From.c_str(), &A), 0);
    ASSERT_EQ(::stat(To.c_str(), &B), 0);
    // Different inodes show a separate file, not a hard link to the original.
    EXPECT_NE(A.st_ino, B.st_ino) << "a copy, not a second name of the same file";
    // Writing the original afterwards leaves the copy as it was.
    Write(From, "changed");
    EXPECT_EQ(Contents(To), Bytes);

    // An existing target is never replaced.
    const std::string Other = S.File("other.kvr");
    Write(Other, "someone else's");
    struct TCase {
        const char* Name;
        std::string From, To;
        int Error;
    } Cases[] = {
        {"existing target", From, Other, EEXIST},
        {"existing copy", From, To, EEXIST},
        {"missing source", S.File("missing.kvr"), S.File("new.bak"), ENOENT},
    };
    for (const TCase& C : Cases) {
        const std::string Before = Exists(C.To) ? Contents(C.To) : std::string("<none>");
        platform::SetLastError(0);
        EXPECT_FALSE(platform::CopyFileTo(C.From, C.To)) << C.Name;
        EXPECT_EQ(platform::GetLastError(), C.Error) << C.Name;
        EXPECT_EQ(Exists(C.To) ? Contents(C.To) : std::string("<none>"), Before) << C.Name;
    }

    // Planned faults: a failing copy or folder sync leaves no copy, a crash drops it.
    const std::string Third = S.File("third.bak");
    // No Error is set in this plan, and the call reports EIO.
    platform::TFaultPlan Fail;
    Fail.FailWriteAt = 1;
    platform::SetFaultPlan(Fail);
    EXPECT_FALSE(platform::CopyFileTo(From, Third));
    EXPECT_EQ(platform::GetLastError(), EIO);
    EXPECT_FALSE(Exists(Third));
    // Unlike ReplaceFile, a failing sync here fails the whole copy and leaves no target.
    platform::TFaultPlan SyncFail;
    SyncFail.FailSyncAt = 1;
    platform::SetFaultPlan(SyncFail);
    EXPECT_FALSE(platform::CopyFileTo(From, Third));
    EXPECT_EQ(platform::GetLastError(), EIO);
    EXPECT_FALSE(Exists(Third));
    platform::TFaultPlan Crash;
    Crash.CrashWriteAt = 1;
    platform::SetFaultPlan(Crash);
    // A crash returns true, as in ReplaceFile, but the copy never appears.
    EXPECT_TRUE(platform::CopyFileTo(From, Third));
    EXPECT_FALSE(Exists(Third));
}

// ---- DiskFreeBytes ----------------------------------------------------------------------------------------------

// A python process that answers each folder name written to it with f_bavail * f_frsize of os.statvfs: a
// reading independent of this library, fast enough to take right before and after one of ours. Killed and
// reaped at destruction.
class TPythonStatvfs {
public:
    // Two pipes: In carries folder names to the child's stdin and Out carries its answers back
    // from its stdout. The child runs the script under python3 -S, so no site module is imported.
    TPythonStatvfs() {
        static const char* const Script =
            "import os, sys\n"
            "while True:\n"
            "    line = sys.stdin.readline()\n"
            "    if not line: break\n"
            "    s = os.statvfs(line.rstrip('\\n'))\n"
            "    sys.stdout.write('%d\\n' % (s.f_bavail * s.f_frsize))\n"
            "    sys.stdout.flush()\n";
        int In[2], Out[2];
        // On any setup failure FTo, FFrom and FPid keep their defaults, so FreeBytes returns -1
        // and the test skips.
        if (::pipe2(In, O_CLOEXEC) != 0) return;
        // Closes the first pipe pair so a failed second pipe leaks no descriptors.
        if (::pipe2(Out, O_CLOEXEC) != 0) {
            ::close(In[0]);
            ::close(In[1]);
            return;
        }
        FPid = ::fork();
        if (FPid == 0) {
            // dup2 places the pipe ends at 0 and 1. Those copies lack O_CLOEXEC and survive exec,
            // while the originals close at exec. Exit 126 marks a failed dup2 and 127 a python3
            // that could not be started.
            if (::dup2(In[0], 0) < 0 || ::dup2(Out[1], 1) < 0) ::_exit(126);
            ::execlp("python3", "python3", "-S", "-c", Script, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(In[0]);
        ::close(Out[1]);
        // The parent closes the child's ends first, so the child sees end of input once FTo is
        // closed. Both ends are wrapped in stdio streams for line-based talk.
        FTo = ::fdopen(In[1], "w");
        FFrom = ::fdopen(Out[0], "r");
    }
    // Closing FTo ends the script's loop, but the child is still killed and then reaped by
    // waitpid, so no zombie is left whatever state it is in.
    ~TPythonStatvfs() {
        if (FTo) std::fclose(FTo);
        if (FFrom) std::fclose(FFrom);
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    // Copies are deleted because two owners would close the same streams and kill the same child
    // twice.
    TPythonStatvfs(const TPythonStatvfs&) = delete;
    TPythonStatvfs& operator=(const TPythonStatvfs&) = delete;

    // The free bytes of Folder; -1 when python gave no answer.
    std::int64_t FreeBytes(const std::string& Folder) {
        if (!FTo || !FFrom || FPid <= 0) return -1;
        long long Value = -1;
        // The flush is needed because the stream is buffered and the child waits for a whole line.
        if (std::fprintf(FTo, "%s\n", Folder.c_str()) < 0 || std::fflush(FTo) != 0) return -1;
        // If the child has died or was never started, fscanf finds no number and the method
        // returns -1.
        if (std::fscanf(FFrom, "%lld", &Value) != 1) return -1;
        return Value;
    }

private:
    // The child's pid, -1 when fork was not reached or failed.
    pid_t FPid = -1;
    // Write end, feeding the child's stdin.
    FILE* FTo = nullptr;
    // Read end, reading the child's stdout.
    FILE* FFrom = nullptr;
};

TEST(FilesReplace, DiskFreeBytesIsWhatTheFileSystemGivesAnUnprivilegedCaller) {
    TScratch S;
    TPythonStatvfs Python;
    // A first probe that returns -1 means no answer came back, so the test skips rather than
    // fails.
    if (Python.FreeBytes(S.Path()) < 0) GTEST_SKIP() << "python3 is missing";
    // Other programs write to the same file system: read until Python's two readings around ours agree.
    std::int64_t Ours = 0, Before = -1, After = -2;
    // Retries up to 100 times until both python readings and ours are equal. Other writers can
    // change the free space between the three readings.
    for (int Attempt = 0; Attempt < 100 && !(Before == After && Ours == Before); ++Attempt) {
        Before = Python.FreeBytes(S.Path());
        // The file need not exist: the free space is that of the folder holding the name.
        ASSERT_TRUE(platform::DiskFreeBytes(S.File("not-yet.kvr"), Ours))
            << platform::SysErrorMessage(platform::GetLastError());
        After = Python.FreeBytes(S.Path());
    }
    ASSERT_GT(Before, 0);
    EXPECT_GT(Ours, 0);
    // If no attempt agreed, ours must lie between the last two readings. For example, Before 1000
    // and After 900 allow 900 to 1000.
    if (Before == After) {
        EXPECT_EQ(Ours, Before);
    } else {
        EXPECT_GE(Ours, std::min(Before, After));
        EXPECT_LE(Ours, std::max(Before, After));
    }
}

// A missing parent folder fails with ENOENT.
TEST(FilesReplace, DiskFreeBytesOfAMissingFolderFails) {
    TScratch S;
    std::int64_t Free = 12345;
    platform::SetLastError(0);
    EXPECT_FALSE(platform::DiskFreeBytes(S.File("missing/data.kvr"), Free));
    EXPECT_EQ(platform::GetLastError(), ENOENT);
}

TEST(FilesReplace, DiskFreeSourceIsAskedForTheFolderUntilReset) {
    TScratch S;
    TDiskFreeSourceAtEnd G;
    std::string Asked;
    bool Refuse = false;
    // The lambda holds Asked and Refuse by reference, so the test can read the folder asked for
    // and switch to refusing after the loop.
    platform::SetDiskFreeSource([&](const std::string& Folder, std::int64_t& Free) {
        Asked = Folder;
        // SetLastError's result stands as the source's answer, and the test expects DiskFreeBytes
        // then to fail with EIO.
        if (Refuse) return platform::SetLastError(EIO);
        Free = 4096;
        return true;
    });
    // Each name is paired with the folder the source must be asked for: the scratch folder, a
    // folder that does not exist (the source is still asked), "." for a bare name and "/" for a
    // name at the root.
    struct TCase {
        std::string Name, Folder;
    } Cases[] = {
        {S.File("data.kvr"), S.Path()},
        {S.File("missing/data.kvr"), S.File("missing")},
        {"data.kvr", "."},
        {"/data.kvr", "/"},
    };
    for (const TCase& C : Cases) {
        std::int64_t Free = 0;
        EXPECT_TRUE(platform::DiskFreeBytes(C.Name, Free)) << C.Name;
        EXPECT_EQ(Free, 4096) << C.Name;
        EXPECT_EQ(Asked, C.Folder) << C.Name;
    }
    Refuse = true;
    std::int64_t Free = 0;
    platform::SetLastError(0);
    EXPECT_FALSE(platform::DiskFreeBytes(S.File("data.kvr"), Free));
    EXPECT_EQ(platform::GetLastError(), EIO);

    // Reset: the file system answers again, and a missing folder fails again.
    platform::SetDiskFreeSource(nullptr);
    // Cleared so that any call still reaching the lambda would show up as a non-empty Asked.
    Asked.clear();
    struct statvfs V;
    // Read directly to learn the fragment size f_frsize.
    ASSERT_EQ(::statvfs(S.Path().c_str(), &V), 0);
    EXPECT_TRUE(platform::DiskFreeBytes(S.File("data.kvr"), Free));
    EXPECT_EQ(Asked, "") << "the injected source is no longer asked";
    EXPECT_GT(Free, 0);
    // The real answer is a whole number of fragments. With 4096-byte fragments, every value is n ×
    // 4096.
    EXPECT_EQ(Free % static_cast<std::int64_t>(V.f_frsize), 0) << "whole fragments of the file system";
    // With the real source back, the missing folder fails again instead of being answered by the
    // lambda.
    EXPECT_FALSE(platform::DiskFreeBytes(S.File("missing/data.kvr"), Free));
    EXPECT_EQ(platform::GetLastError(), ENOENT);
}

// ---- WriteFileAtomically -------------------------------------------------------------------------------------

// Bytes of every value, zeros included, in a pattern that differs at every offset of a page.
std::string Pattern(std::size_t Size, unsigned Seed) {
    std::string Bytes(Size, '\0');
    // The % 257 step yields 0 to 256, and % 256 folds 256 to 0, so every byte value appears. With
    // Seed 1 the first bytes are 1, 132 and 6, from 263 % 257. Because 257 is prime and 131 is
    // below it, the values cycle every 257 offsets, which does not divide a 4096-byte page.
    for (std::size_t I = 0; I < Size; ++I) Bytes[I] = static_cast<char>((I * 131 + Seed) % 257 % 256);
    return Bytes;
}

TEST(FilesReplace, WriteFileAtomicallyReplacesTheBytes) {
    TScratch S;
    const std::string Name = S.File("store"), Temp = S.File("store.new");
    struct TCase {
        const char* Name;
        const char* Old;    // nullptr: no file yet
        const char* Stale;  // a temporary file left by an earlier run; nullptr: none
        std::string Bytes;
    } Cases[] = {
        {"over a file", "old bytes", nullptr, Pattern(20000, 1)},
        {"no file yet", nullptr, nullptr, Pattern(5000, 2)},
        {"emptied", "old bytes", nullptr, ""},
        {"a longer temporary file left behind", "old", "a stale temporary file longer than the new bytes", "new"},
        {"zero bytes only", "old", nullptr, std::string(3, '\0')},
    };
    for (const TCase& C : Cases) {
        // Removing the target lets the "no file yet" case start with no file. The temporary name
        // is left alone because the stale case writes it itself.
        std::filesystem::remove(Name);
        if (C.Old) Write(Name, C.Old);
        // A stale file longer than the new bytes shows that leftover bytes from it never reach the
        // target.
        if (C.Stale) Write(Temp, C.Stale);
        ASSERT_TRUE(platform::WriteFileAtomically(Name, Temp, C.Bytes))
            << C.Name << ": " << platform::SysErrorMessage(platform::GetLastError());
        EXPECT_EQ(Contents(Name), C.Bytes) << C.Name;
        // After success the temporary name must be gone.
        EXPECT_FALSE(Exists(Temp)) << C.Name << ": the temporary file is left";
    }

    // The name moves to a new file: a reader of the old one keeps reading the old bytes.
    Write(Name, "old");
    const ino_t OldInode = InodeOf(Name);
    const int Old = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Old, 0);
    ASSERT_TRUE(platform::WriteFileAtomically(Name, Temp, "replaced"));
    char Buf[8] = {};
    EXPECT_EQ(::pread(Old, Buf, sizeof Buf, 0), 3);
    EXPECT_EQ(std::string(Buf, 3), "old");
    ::close(Old);
    // A new inode under the name shows the bytes were not rewritten in place.
    EXPECT_NE(InodeOf(Name), OldInode);
    EXPECT_EQ(Contents(Name), "replaced");
}

TEST(FilesReplace, WriteFileAtomicallyKeepsTheFilesPermissions) {
    TScratch S;
    const std::string Name = S.File("cfg"), Temp = S.File("cfg2");
    // umask can only be read by setting it, so it is set to 0 and restored at once.
    const mode_t Mask = ::umask(0);
    ::umask(Mask);
    auto ModeOf = [](const std::string& F) {
        struct stat St;
        return ::stat(F.c_str(), &St) == 0 ? St.st_mode & 07777 : mode_t(0);
    };
    // A new file gets what any new file gets; a replaced one keeps its own, also over a stale temporary file.
    ASSERT_TRUE(platform::WriteFileAtomically(Name, Temp, "first"));
    // A first write gets the usual creation mode. For example, umask 022 gives 0644.
    EXPECT_EQ(ModeOf(Name), 0666 & ~Mask);
    for (const mode_t Mode : {mode_t(0644), mode_t(0600), mode_t(0640), mode_t(0604)}) {
        ASSERT_EQ(::chmod(Name.c_str(), Mode), 0);
        Write(Temp, "stale");
        // The stale temporary file is set to 0600, so a result of 0644, 0640 or 0604 cannot come
        // from it and must come from the replaced file.
        ASSERT_EQ(::chmod(Temp.c_str(), 0600), 0);
        ASSERT_TRUE(platform::WriteFileAtomically(Name, Temp, "again"));
        // std::oct prints the mode in octal in the failure message.
        EXPECT_EQ(ModeOf(Name), Mode) << std::oct << Mode;
    }
}

// Each failure reports the listed error and leaves no temporary file. The existing store keeps
// "old", and the folder used as a target is still a folder.
TEST(FilesReplace, WriteFileAtomicallyFailsCleanly) {
    TScratch S;
    const std::string Name = S.File("store");
    Write(Name, "old");
    std::filesystem::create_directories(S.File("folder"));
    struct TCase {
        const char* Name;
        std::string Target, Temp;
        int Error;
    } Cases[] = {
        {"temporary file in a missing folder", Name, S.File("missing/store.new"), ENOENT},
        {"target in a missing folder", S.File("missing/store"), S.File("missing/store.new"), ENOENT},
        {"target is a folder", S.File("folder"), S.File("folder.new"), EISDIR},
    };
    for (const TCase& C : Cases) {
        platform::SetLastError(0);
        EXPECT_FALSE(platform::WriteFileAtomically(C.Target, C.Temp, "new")) << C.Name;
        EXPECT_EQ(platform::GetLastError(), C.Error) << C.Name;
        EXPECT_FALSE(Exists(C.Temp)) << C.Name << ": the temporary file is left";
    }
    EXPECT_EQ(Contents(Name), "old");
    EXPECT_TRUE(std::filesystem::is_directory(S.File("folder")));
}

TEST(FilesReplace, WriteFileAtomicallyUnderCrashesKeepsTheOldBytesOrTheNew) {
    TScratch S;
    TFaultPlanAtEnd G;
    const std::string Name = S.File("store"), Temp = S.File("store.new");
    const std::string Old = Pattern(10000, 3), New = Pattern(9000, 4);
    Write(Name, Old);
    // A clean counted run gives the number of writes and syncs, which sets how many fault points
    // are tried below.
    platform::SetFaultPlan(platform::TFaultPlan{});
    ASSERT_TRUE(platform::WriteFileAtomically(Name, Temp, New));
    const std::int64_t Writes = platform::FaultWrites(), Syncs = platform::FaultSyncs();
    platform::ClearFaultPlan();
    ASSERT_EQ(Contents(Name), New);
    ASSERT_GE(Writes, 2) << "the bytes and the rename";
    ASSERT_GE(Syncs, 2) << "the temporary file and the folder";

    struct TTrial {
        std::string Name;
        platform::TFaultPlan Plan;
        bool AlsoKilled;  // tried as well as a real death of a child process
    };
    std::vector<TTrial> Trials;
    // Each counted write is tried twice: once as a crash before it takes effect, and once as a
    // torn write.
    for (std::int64_t K = 1; K <= Writes; ++K) {
        TTrial C{"crash at write " + std::to_string(K), {}, true}, T{"torn write " + std::to_string(K), {}, true};
        C.Plan.CrashWriteAt = K;
        T.Plan.TornWriteAt = K;
        Trials.push_back(C);
        Trials.push_back(T);
    }
    // Each counted sync is also tried as a crash point.
    for (std::int64_t K = 1; K <= Syncs; ++K) {
        TTrial C{"crash at sync " + std::to_string(K), {}, true};
        C.Plan.CrashSyncAt = K;
        Trials.push_back(C);
    }
    int SawOld = 0, SawNew = 0;
    for (const TTrial& T : Trials) {
        // Every trial runs in this process with a simulated crash, and again in a forked child
        // that the plan kills with SIGKILL at the crash point.
        for (const bool Kill : {false, true}) {
            if (Kill && !T.AlsoKilled) continue;
            const std::string Trial = T.Name + (Kill ? ", killed" : "");
            // Each trial starts from the old bytes and no temporary file.
            Write(Name, Old);
            std::filesystem::remove(Temp);
            platform::TFaultPlan Plan = T.Plan;
            Plan.KillOnCrash = Kill;
            if (Kill) {
                // The child sets the plan and writes. _exit(0) is reached only if no kill came,
                // which the parent's check flags.
                const pid_t Pid = ::fork();
                ASSERT_GE(Pid, 0);
                if (Pid == 0) {
                    platform::SetFaultPlan(Plan);
                    platform::WriteFileAtomically(Name, Temp, New);
                    ::_exit(0);
                }
                int Status = 0;
                ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
                EXPECT_TRUE(WIFSIGNALED(Status) && WTERMSIG(Status) == SIGKILL) << Trial << ": not killed";
            } else {
                platform::SetFaultPlan(Plan);
                EXPECT_TRUE(platform::WriteFileAtomically(Name, Temp, New)) << Trial;
                // In-process, a simulated crash still returns true, and FaultCrashed tells it
                // apart from a clean run.
                EXPECT_TRUE(platform::FaultCrashed()) << Trial;
                platform::ClearFaultPlan();
            }
            const std::string After = Contents(Name);
            // Whatever the crash point, the name must hold exactly the old bytes or exactly the
            // new ones.
            EXPECT_TRUE(After == Old || After == New) << Trial << ": neither the old bytes nor the new";
            SawOld += After == Old;
            SawNew += After == New;
            // A clean write afterwards works over whatever temporary file the crash left.
            ASSERT_TRUE(platform::WriteFileAtomically(Name, Temp, "after")) << Trial;
            EXPECT_EQ(Contents(Name), "after") << Trial;
            EXPECT_FALSE(Exists(Temp)) << Trial;
        }
    }
    // Both outcomes must occur, so the trials cover crash points on both sides of the moment the
    // name moves.
    EXPECT_GT(SawOld, 0);
    EXPECT_GT(SawNew, 0);
}

TEST(FilesReplace, WriteFileAtomicallyFailureReturnsTheErrorAndRemovesTheTemporaryFile) {
    TScratch S;
    TFaultPlanAtEnd G;
    const std::string Name = S.File("store"), Temp = S.File("store.new");
    const std::string New = Pattern(6000, 5);
    for (const bool Sync : {false, true}) {
        for (std::int64_t K = 1; K <= 2; ++K) {
            const std::string Trial = (Sync ? "failing sync " : "failing write ") + std::to_string(K);
            Write(Name, "old");
            platform::TFaultPlan Plan;
            (Sync ? Plan.FailSyncAt : Plan.FailWriteAt) = K;
            Plan.Error = EDQUOT;
            platform::SetFaultPlan(Plan);
            platform::SetLastError(0);
            const bool Ok = platform::WriteFileAtomically(Name, Temp, New);
            // Read before ClearFaultPlan, so the error kept is the one from the write call.
            const int E = platform::GetLastError();
            platform::ClearFaultPlan();
            // In every case, success or failure, the temporary file must be gone.
            EXPECT_FALSE(Exists(Temp)) << Trial << ": the temporary file is left";
            // The second sync is the folder's, after the rename. Failing it still succeeds with
            // the new bytes, as in ReplaceFile.
            if (Sync && K == 2) {
                // The folder's sync comes after the rename, which is done.
                EXPECT_TRUE(Ok) << Trial;
                EXPECT_EQ(Contents(Name), New) << Trial;
                continue;
            }
            // Otherwise the call fails with the plan's error and the store keeps "old".
            EXPECT_FALSE(Ok) << Trial;
            EXPECT_EQ(E, EDQUOT) << Trial;
            EXPECT_EQ(Contents(Name), "old") << Trial;
        }
    }
}

// ---- RemoveFile -------------------------------------------------------------------------------------------------

TEST(FilesReplace, RemoveFileRemovesWhoeverHasItOpen) {
    TScratch S;
    TFaultPlanAtEnd G;
    const std::string Name = S.File("data.kvr");
    Write(Name, "bytes");
    platform::TFile Held;
    // The file is held open with no sharing, and the removal must still succeed.
    ASSERT_TRUE(Held.Open(Name, platform::TFileAccess::ReadWrite, platform::TFileShare::None));
    platform::SetFaultPlan(platform::TFaultPlan{});
    ASSERT_TRUE(platform::RemoveFile(Name)) << platform::SysErrorMessage(platform::GetLastError());
    // A removal counts as one write, the unlink, and one sync.
    EXPECT_EQ(platform::FaultWrites(), 1);
    EXPECT_EQ(platform::FaultSyncs(), 1);
    platform::ClearFaultPlan();
    EXPECT_FALSE(Exists(Name));
    Held.Close();

    std::filesystem::create_directories(S.File("folder"));
    struct TCase {
        const char* Name;
        std::string File;
        int Error;
    } Cases[] = {
        {"missing file", S.File("missing.kvr"), ENOENT},
        {"removed file", Name, ENOENT},
        {"in a missing folder", S.File("missing/data.kvr"), ENOENT},
        {"a folder", S.File("folder"), EISDIR},
    };
    for (const TCase& C : Cases) {
        platform::SetLastError(0);
        EXPECT_FALSE(platform::RemoveFile(C.File)) << C.Name;
        EXPECT_EQ(platform::GetLastError(), C.Error) << C.Name;
    }
    EXPECT_TRUE(std::filesystem::is_directory(S.File("folder")));

    // The removal is a write of the fault plan: a planned failure or crash leaves the file.
    Write(Name, "bytes");
    platform::TFaultPlan Fail;
    Fail.FailWriteAt = 1;
    Fail.Error = EROFS;
    platform::SetFaultPlan(Fail);
    platform::SetLastError(0);
    EXPECT_FALSE(platform::RemoveFile(Name));
    EXPECT_EQ(platform::GetLastError(), EROFS);
    // A failed removal stops before the folder sync.
    EXPECT_EQ(platform::FaultSyncs(), 0) << "no folder sync after a failed removal";
    EXPECT_EQ(Contents(Name), "bytes");
    platform::TFaultPlan Crash;
    // A crash at the unlink returns true and sets FaultCrashed, but the file stays.
    Crash.CrashWriteAt = 1;
    platform::SetFaultPlan(Crash);
    EXPECT_TRUE(platform::RemoveFile(Name));
    EXPECT_TRUE(platform::FaultCrashed());
    EXPECT_EQ(Contents(Name), "bytes");
}

// ---- ReadWholeFile ----------------------------------------------------------------------------------------------

TEST(FilesReplace, ReadWholeFileReadsTheBytesExactly) {
    TScratch S;
    const std::string Name = S.File("data");
    // The inputs are empty, a lone NUL, embedded NULs with CR and LF, exactly 4096 bytes, and an
    // odd 300001 bytes.
    for (const std::string& Bytes : {std::string(), std::string(1, '\0'), std::string("a\0b\r\n\0", 6),
                                     Pattern(4096, 6), Pattern(300001, 7)}) {
        Write(Name, Bytes);
        // Preset so the test shows the result replaces what the string held rather than adding to
        // it.
        std::string Read = "left from before";
        ASSERT_TRUE(platform::ReadWholeFile(Name, Read)) << Bytes.size();
        // On failure only the two sizes are printed, not the bytes.
        EXPECT_TRUE(Read == Bytes) << Bytes.size() << " bytes read as " << Read.size();
    }

    std::filesystem::create_directories(S.File("folder"));
    // Opening a FIFO for reading would normally block until a writer opens it, so the call must
    // fail with EINVAL instead of waiting.
    ASSERT_EQ(::mkfifo(S.File("fifo").c_str(), 0600), 0);
    struct TCase {
        const char* Name;
        std::string File;
        int Error;
    } Cases[] = {
        {"missing file", S.File("missing"), ENOENT},
        {"in a missing folder", S.File("missing/data"), ENOENT},
        {"below a file", Name + "/data", ENOTDIR},
        {"a folder", S.File("folder"), EISDIR},
        {"a FIFO, without waiting for a writer", S.File("fifo"), EINVAL},
    };
    for (const TCase& C : Cases) {
        std::string Read;
        platform::SetLastError(0);
        EXPECT_FALSE(platform::ReadWholeFile(C.File, Read)) << C.Name;
        EXPECT_EQ(platform::GetLastError(), C.Error) << C.Name;
    }
}

TEST(FilesReplace, ReadWholeFileOfAnotherUsersFileIsRefused) {
    TScratch S;
    // The folder is made 0755 so another user can reach the file, leaving its own mode to decide
    // access.
    ASSERT_EQ(::chmod(S.Path().c_str(), 0755), 0);
    const std::string Name = S.File("private");
    // Twelve bytes with an embedded NUL, so a read cut at the NUL would not match.
    const std::string Secret("secret\0bytes", 12);
    Write(Name, Secret);
    for (const mode_t Mode : {0600, 0644}) {
        ASSERT_EQ(::chmod(Name.c_str(), Mode), 0);
        // The lambda's result comes back as a string: either the error number or "read " followed
        // by the bytes.
        const std::string Got = proctest::RunUnprivileged([&Name] {
            std::string Read;
            platform::SetLastError(0);
            if (!platform::ReadWholeFile(Name, Read)) return "error " + std::to_string(platform::GetLastError());
            return "read " + Read;
        });
        if (Got == proctest::CannotDropPrivileges) GTEST_SKIP() << Got;
        // For 0600 the other user must get EACCES. For 0644 they must read all 12 bytes.
        const std::string Want = Mode == 0600 ? "error " + std::to_string(EACCES) : "read " + Secret;
        EXPECT_EQ(Got, Want) << "mode " << std::oct << Mode;
    }
}

}  // namespace
