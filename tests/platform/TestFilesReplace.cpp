// Whole-file calls: the atomic replace of one file by another, a second name for a file, and the free space
// of a file system (with the source a test can put in its place).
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

#include "platform/Files.h"

namespace {

class TScratch {
public:
    TScratch() {
        char Dir[] = "/tmp/kvrreplaceXXXXXX";
        FDir = ::mkdtemp(Dir);
    }
    ~TScratch() {
        std::error_code E;
        std::filesystem::remove_all(FDir, E);
    }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;
    const std::string& Path() const { return FDir; }
    std::string File(const std::string& Name) const { return FDir + "/" + Name; }

private:
    std::string FDir;
};

void Write(const std::string& Name, const std::string& Bytes) {
    std::ofstream(Name, std::ios::binary | std::ios::trunc) << Bytes;
}

std::string Contents(const std::string& Name) {
    std::ifstream In(Name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

bool Exists(const std::string& Name) { return ::access(Name.c_str(), F_OK) == 0; }

ino_t InodeOf(const std::string& Name) {
    struct stat S;
    return ::stat(Name.c_str(), &S) == 0 ? S.st_ino : 0;
}

struct TFaultPlanAtEnd {
    ~TFaultPlanAtEnd() { platform::ClearFaultPlan(); }
};

struct TDiskFreeSourceAtEnd {
    ~TDiskFreeSourceAtEnd() { platform::SetDiskFreeSource(nullptr); }
};

// ---- ReplaceFile ------------------------------------------------------------------------------------------------

TEST(FilesReplace, ReplaceFileSwapsTheTargetInOneStep) {
    TScratch S;
    const std::string From = S.File("copy.tmp"), To = S.File("data.kvr");
    Write(From, "new bytes");
    Write(To, "old");
    const ino_t NewInode = InodeOf(From);
    // A reader of the old file keeps reading it: the name moves, the old file is not rewritten.
    const int Old = ::open(To.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Old, 0);

    ASSERT_TRUE(platform::ReplaceFile(From, To)) << platform::SysErrorMessage(platform::GetLastError());
    EXPECT_EQ(Contents(To), "new bytes");
    EXPECT_EQ(InodeOf(To), NewInode) << "the target names the new file itself, not a copy of it";
    EXPECT_FALSE(Exists(From));
    char Buf[16] = {};
    EXPECT_EQ(::pread(Old, Buf, sizeof Buf, 0), 3);
    EXPECT_EQ(std::string(Buf, 3), "old");
    struct stat St;
    ASSERT_EQ(::fstat(Old, &St), 0);
    EXPECT_EQ(St.st_nlink, 0u) << "the old file has no name left";
    ::close(Old);

    // A target that does not exist yet is simply made.
    Write(From, "second");
    const std::string Fresh = S.File("fresh.kvr");
    ASSERT_TRUE(platform::ReplaceFile(From, Fresh));
    EXPECT_EQ(Contents(Fresh), "second");
}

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
    platform::SetFaultPlan(platform::TFaultPlan{});
    ASSERT_TRUE(platform::ReplaceFile(From, To));
    EXPECT_EQ(platform::FaultWrites(), 1);
    EXPECT_EQ(platform::FaultSyncs(), 1);
    EXPECT_EQ(Contents(To), "new");

    // A failing rename: false with the planned error, both files as they were.
    Write(From, "new");
    Write(To, "old");
    platform::TFaultPlan Fail;
    Fail.FailWriteAt = 1;
    Fail.Error = ENOSPC;
    platform::SetFaultPlan(Fail);
    EXPECT_FALSE(platform::ReplaceFile(From, To));
    EXPECT_EQ(platform::GetLastError(), ENOSPC);
    EXPECT_EQ(Contents(To), "old");
    EXPECT_EQ(Contents(From), "new");
    EXPECT_EQ(platform::FaultSyncs(), 0) << "no folder sync after a failed rename";

    // A crash at the rename: reported as done, but nothing reached the folder.
    platform::TFaultPlan Crash;
    Crash.CrashWriteAt = 1;
    platform::SetFaultPlan(Crash);
    EXPECT_TRUE(platform::ReplaceFile(From, To));
    EXPECT_TRUE(platform::FaultCrashed());
    EXPECT_EQ(Contents(To), "old");
    EXPECT_EQ(Contents(From), "new");

    // A failing folder sync after the rename: the rename is done, so the call succeeds.
    platform::TFaultPlan SyncFail;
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
    const std::string Bytes = std::string(70000, 'k') + "tail";
    Write(From, Bytes);

    platform::SetFaultPlan(platform::TFaultPlan{});
    ASSERT_TRUE(platform::CopyFileTo(From, To)) << platform::SysErrorMessage(platform::GetLastError());
    EXPECT_EQ(platform::FaultWrites(), 1);
    EXPECT_EQ(platform::FaultSyncs(), 1);
    platform::ClearFaultPlan();
    EXPECT_EQ(Contents(To), Bytes);
    EXPECT_EQ(Contents(From), Bytes) << "the original keeps its name and bytes";
    struct stat A {}, B {};
    ASSERT_EQ(::stat(From.c_str(), &A), 0);
    ASSERT_EQ(::stat(To.c_str(), &B), 0);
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
    platform::TFaultPlan Fail;
    Fail.FailWriteAt = 1;
    platform::SetFaultPlan(Fail);
    EXPECT_FALSE(platform::CopyFileTo(From, Third));
    EXPECT_EQ(platform::GetLastError(), EIO);
    EXPECT_FALSE(Exists(Third));
    platform::TFaultPlan SyncFail;
    SyncFail.FailSyncAt = 1;
    platform::SetFaultPlan(SyncFail);
    EXPECT_FALSE(platform::CopyFileTo(From, Third));
    EXPECT_EQ(platform::GetLastError(), EIO);
    EXPECT_FALSE(Exists(Third));
    platform::TFaultPlan Crash;
    Crash.CrashWriteAt = 1;
    platform::SetFaultPlan(Crash);
    EXPECT_TRUE(platform::CopyFileTo(From, Third));
    EXPECT_FALSE(Exists(Third));
}

// ---- DiskFreeBytes ----------------------------------------------------------------------------------------------

// A python process that answers each folder name written to it with f_bavail * f_frsize of os.statvfs: a
// reading independent of this library, fast enough to take right before and after one of ours. Killed and
// reaped at destruction.
class TPythonStatvfs {
public:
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
        if (::pipe2(In, O_CLOEXEC) != 0) return;
        if (::pipe2(Out, O_CLOEXEC) != 0) {
            ::close(In[0]);
            ::close(In[1]);
            return;
        }
        FPid = ::fork();
        if (FPid == 0) {
            if (::dup2(In[0], 0) < 0 || ::dup2(Out[1], 1) < 0) ::_exit(126);
            ::execlp("python3", "python3", "-S", "-c", Script, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(In[0]);
        ::close(Out[1]);
        FTo = ::fdopen(In[1], "w");
        FFrom = ::fdopen(Out[0], "r");
    }
    ~TPythonStatvfs() {
        if (FTo) std::fclose(FTo);
        if (FFrom) std::fclose(FFrom);
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    TPythonStatvfs(const TPythonStatvfs&) = delete;
    TPythonStatvfs& operator=(const TPythonStatvfs&) = delete;

    // The free bytes of Folder; -1 when python gave no answer.
    std::int64_t FreeBytes(const std::string& Folder) {
        if (!FTo || !FFrom || FPid <= 0) return -1;
        long long Value = -1;
        if (std::fprintf(FTo, "%s\n", Folder.c_str()) < 0 || std::fflush(FTo) != 0) return -1;
        if (std::fscanf(FFrom, "%lld", &Value) != 1) return -1;
        return Value;
    }

private:
    pid_t FPid = -1;
    FILE* FTo = nullptr;
    FILE* FFrom = nullptr;
};

TEST(FilesReplace, DiskFreeBytesIsWhatTheFileSystemGivesAnUnprivilegedCaller) {
    TScratch S;
    TPythonStatvfs Python;
    if (Python.FreeBytes(S.Path()) < 0) GTEST_SKIP() << "python3 is missing";
    // Other programs write to the same file system: read until Python's two readings around ours agree.
    std::int64_t Ours = 0, Before = -1, After = -2;
    for (int Attempt = 0; Attempt < 100 && !(Before == After && Ours == Before); ++Attempt) {
        Before = Python.FreeBytes(S.Path());
        ASSERT_TRUE(platform::DiskFreeBytes(S.File("not-yet.kvr"), Ours))
            << platform::SysErrorMessage(platform::GetLastError());
        After = Python.FreeBytes(S.Path());
    }
    ASSERT_GT(Before, 0);
    EXPECT_GT(Ours, 0);
    if (Before == After) {
        EXPECT_EQ(Ours, Before);
    } else {
        EXPECT_GE(Ours, std::min(Before, After));
        EXPECT_LE(Ours, std::max(Before, After));
    }
}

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
    platform::SetDiskFreeSource([&](const std::string& Folder, std::int64_t& Free) {
        Asked = Folder;
        if (Refuse) return platform::SetLastError(EIO);
        Free = 4096;
        return true;
    });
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
    Asked.clear();
    struct statvfs V;
    ASSERT_EQ(::statvfs(S.Path().c_str(), &V), 0);
    EXPECT_TRUE(platform::DiskFreeBytes(S.File("data.kvr"), Free));
    EXPECT_EQ(Asked, "") << "the injected source is no longer asked";
    EXPECT_GT(Free, 0);
    EXPECT_EQ(Free % static_cast<std::int64_t>(V.f_frsize), 0) << "whole fragments of the file system";
    EXPECT_FALSE(platform::DiskFreeBytes(S.File("missing/data.kvr"), Free));
    EXPECT_EQ(platform::GetLastError(), ENOENT);
}

}  // namespace
