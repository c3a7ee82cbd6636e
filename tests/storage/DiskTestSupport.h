#pragma once
// Helpers of the disk engine tests: a scratch folder, whole-file reads and writes, the native code or text
// of what an operation raises, lock budgets shrunk to milliseconds, and a new database with its system files.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "engine/storage/disk/KVRSystemFiles.h"
#include "platform/Files.h"
#include "platform/SystemPolicy.h"

namespace disktest {

// A folder under /tmp removed with the files named through File.
class TempDir {
public:
    TempDir() {
        char Dir[] = "/tmp/kvrdiskXXXXXX";
        FDir = ::mkdtemp(Dir);
    }
    ~TempDir() {
        for (const std::string& N : FNames) ::unlink(N.c_str());
        ::rmdir(FDir.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string File(const std::string& Name) {
        FNames.push_back(FDir + "/" + Name);
        return FNames.back();
    }

private:
    std::string FDir;
    std::vector<std::string> FNames;
};

inline std::string ReadAll(const std::string& Name) {
    std::ifstream In(Name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
}

inline void WriteAll(const std::string& Name, const std::string& Bytes) {
    std::ofstream(Name, std::ios::binary | std::ios::trunc) << Bytes;
}

// The native code Op raises, 0 when it raises nothing; Message, when given, receives the text.
template <typename F>
std::int32_t CodeOf(F&& Op, std::string* Message = nullptr) {
    try {
        Op();
    } catch (const EKVRException& E) {
        if (Message != nullptr) *Message = E.what();
        return E.NativeError();
    }
    return 0;
}

// The message Op raises, empty when it raises nothing.
template <typename F>
std::string MessageOf(F&& Op) {
    try {
        Op();
    } catch (const EKVRException& E) {
        return E.what();
    }
    return "";
}

// Clears the fault plan when the test ends, whatever happens.
struct FaultPlanGuard {
    ~FaultPlanGuard() { platform::ClearFaultPlan(); }
};

// The OFD locks one reading of /proc/locks lists for the file of St, as "start-end" texts.
inline std::vector<std::string> KernelLocksReadOnce(const struct stat& St) {
    std::vector<std::string> Found;
    std::ifstream In("/proc/locks");
    std::string Line;
    while (std::getline(In, Line)) {
        std::istringstream L(Line);
        std::string Id, Kind, Advisory, Mode, Pid, Dev, Start, End;
        L >> Id >> Kind >> Advisory >> Mode >> Pid >> Dev >> Start >> End;
        // MAJ:MIN:INODE, the device numbers in hex: an inode number alone may name a file of another device.
        unsigned Major = 0, Minor = 0;
        unsigned long long Ino = 0;
        if (std::sscanf(Dev.c_str(), "%x:%x:%llu", &Major, &Minor, &Ino) != 3) continue;
        if (Kind == "OFDLCK" && Ino == St.st_ino && Major == major(St.st_dev) && Minor == minor(St.st_dev))
            Found.push_back(Start + "-" + End);
    }
    return Found;
}

// The kernel writes /proc/locks a page at a time: the locks of other processes coming and going between two
// pages shift the list, so one read may list a range twice or miss one. The list taken is the first that two
// reads in a row agree on.
inline std::vector<std::string> KernelLocks(const std::string& Name) {
    struct stat St;
    EXPECT_EQ(::stat(Name.c_str(), &St), 0);
    std::vector<std::string> Last = KernelLocksReadOnce(St);
    for (int Read = 0; Read < 100; ++Read) {
        std::vector<std::string> Next = KernelLocksReadOnce(St);
        if (Next == Last) break;
        Last = std::move(Next);
    }
    return Last;
}

inline bool Contains(const std::vector<std::string>& V, const std::string& S) {
    for (const std::string& X : V)
        if (X == S) return true;
    return false;
}

// Lock waits of a few milliseconds instead of 90 seconds.
inline platform::TSystemPolicy FastPolicy() {
    platform::TSystemPolicy P;
    P.DatabaseLock = {20, 1};
    P.DatabaseTablesLock = {20, 1};
    P.NextObjectIDLock = {20, 1};
    P.SessionsFileLock = {5, 1};
    P.Reconnect = {1, 0};
    return P;
}

// A policy in force while it lives whose lock budgets are a few tries of 1 ms (5 for the database lock,
// 3 for the database-tables lock, 4 for the object-ID lock, 2 reconnects), counting the sleeps.
struct ShrunkPolicy {
    std::int32_t Sleeps = 0;
    std::int32_t SleptMs = 0;
    platform::TScopedSystemPolicy Scope{Make(this)};

    static platform::TSystemPolicy Make(ShrunkPolicy* Self) {
        platform::TSystemPolicy P;
        P.DatabaseLock = {5, 1};
        P.DatabaseTablesLock = {3, 1};
        P.NextObjectIDLock = {4, 1};
        P.Reconnect = {2, 1};
        P.Sleep = [Self](std::int32_t Ms) {
            ++Self->Sleeps;
            Self->SleptMs += Ms;
        };
        return P;
    }
};

// Creates a database file as the database object creates it (its system files in one commit), with
// MaxConnections session slots, closed again; encrypted when Password names a cipher.
inline void CreateDatabase(const std::string& FileName, std::int32_t MaxConnections = 500,
                           std::int32_t PageSize = 4096, const TKVRPassword& Password = TKVRPassword()) {
    TKVRDiskDatabaseData Database(FileName);
    Database.SetPassword(Password);
    Database.MaxConnections = MaxConnections;
    Database.PageSize = static_cast<std::uint16_t>(PageSize);
    Database.PagesPerExtent = 8;
    Database.CreateDatabase();
}

}  // namespace disktest
