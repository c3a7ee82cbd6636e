#pragma once
// Helpers of the table-lock and page-validity tests: a database file with one table locks file, a shared
// (multi-user) open of it with its lock manager, and a policy whose table-lock budgets are a few tries of
// 1 ms, counting the sleeps instead of sleeping.

#include <cstdint>
#include <memory>
#include <string>

#include "engine/storage/disk/KVRTableLocks.h"
#include "tests/storage/DiskTestSupport.h"

namespace lockstest {

// Creates FileName (encrypted when Password names a cipher) with its system files and one table locks
// file of MaxConnections slots; answers the locks file's start page.
inline std::int32_t CreateLocksDatabase(const std::string& FileName, std::int32_t MaxConnections = 500,
                                        const TKVRPassword& Password = TKVRPassword()) {
    disktest::CreateDatabase(FileName, MaxConnections, 4096, Password);
    TKVRDiskPageManager Manager;
    TKVRPassword Given = Password;
    bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
    Manager.OpenFile(FileName, Given, MultiUser, false, NeedsRepair, ReadOnly);
    TKVRTableLocksFile Locks(Manager);
    const std::int32_t Start = Locks.CreateFile(MaxConnections);
    Manager.ApplyChanges(KVRSystemSessionID);
    Manager.CloseFile();
    return Start;
}

// One handle on a database file opened shared, as one database object has it: its page manager, the
// object's lock and the lock manager of MaxConnections slots.
struct TSharedDatabase {
    TKVRDiskPageManager PageManager;
    TKVRDatabaseLock DatabaseLock;
    std::unique_ptr<TKVRDatabaseTableLockManager> Manager;

    explicit TSharedDatabase(const std::string& FileName, std::int32_t MaxConnections = 500,
                             TKVRPassword Password = TKVRPassword(), bool Exclusive = false) {
        bool MultiUser = true, NeedsRepair = false, ReadOnly = false;
        PageManager.OpenFile(FileName, Password, MultiUser, Exclusive, NeedsRepair, ReadOnly);
        Manager = std::make_unique<TKVRDatabaseTableLockManager>(MaxConnections, PageManager, &DatabaseLock);
    }
    // A locks file object of this handle, opened at Start.
    std::unique_ptr<TKVRTableLocksFile> OpenLocks(std::int32_t Start) {
        auto File = std::make_unique<TKVRTableLocksFile>(PageManager);
        File->OpenFile(Start);
        return File;
    }
};

// Table-lock budgets of a few 1 ms tries, the sleeps counted rather than slept.
struct LockPolicy {
    std::int32_t Sleeps = 0;
    std::int32_t SleptMs = 0;
    platform::TScopedSystemPolicy Scope{Make(this)};
    static platform::TSystemPolicy Make(LockPolicy* Self) {
        platform::TSystemPolicy P = disktest::FastPolicy();
        P.TableOpenLock = {3, 2};
        P.TableReadLock = {3, 2};
        P.CommitWriteLock = {4, 2};
        P.KeepEditLock = {4, 2};
        P.TableLocksFileLock = {5, 1};
        P.Sleep = [Self](std::int32_t Ms) {
            ++Self->Sleeps;
            Self->SleptMs += Ms;
        };
        return P;
    }
};

}  // namespace lockstest
