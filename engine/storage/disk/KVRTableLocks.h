#pragma once
// Table and record locks between the sessions of a shared database file, in this process and in others.
//
// Lock types (TKVRTableLockType): 0 shared (a cursor has the table open), 1 read (a read is running),
// 2 edit (a record is edited outside a transaction), 3 transaction edit, 4 write (changes are written),
// 5 record, 6 exclusive. A lock of type r may be granted while another session holds type h when
// KVRTableLocksCompatible(h, r):
//
//   held \ requested  0 1 2 3 4 5 6
//          0          1 1 1 1 1 1 0
//          1          1 1 1 1 0 1 0
//          2          1 1 1 0 1 1 0
//          3          1 1 0 0 0 1 0
//          4          1 0 1 0 0 1 0
//          5          1 1 1 1 1 1 0
//          6          0 0 0 0 0 0 0
//
// A type a covers a type b when nothing that a admits is refused by b (the row of a has no 1 where the row
// of b has a 0): a session holding a needs no byte of its own for b.
//
// The table locks file: a direct-access internal file (page type 7) of 12 * N content bytes, N the number
// of session slots when the table was made (on opening, the stored size div 12):
//   content byte t*N + s        (t = 0..5) the lock byte of type t held by session slot s; only its lock
//                               state counts, 5 being the slot's record-lock byte
//   content bytes 6N + 6s .. +5 the TKVRRecordID slot s has record-locked, {i32 PageNo, u16 SlotNo}
// The exclusive lock has no byte of its own: it is the file's lock byte (byte 0 of its first page), which
// every process also takes for a moment around each change of the table's lock bytes, so that testing
// compatibility and taking a byte are one step for all processes. Record IDs are written and compared
// under it too.
//
// Lock order: the database object's lock (held by the callers), the manager's lock, the locks file's lock
// byte, the single lock bytes. Sleeps between attempts release the manager's lock one level, and when
// that leaves it free the database object's lock completely (taken back at the same depth), so that
// another session of the process can commit meanwhile.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/storage/KVRBase.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/disk/KVRDiskPageManager.h"
#include "engine/storage/disk/KVRInternalFiles.h"

constexpr std::int32_t KVRTableLockTypeCount = 7;

// Whether Requested may be granted while another session holds Held.
bool KVRTableLocksCompatible(TKVRTableLockType Held, TKVRTableLockType Requested);
// Whether a session holding Covering needs no byte of its own for Covered.
bool KVRTableLockCovers(TKVRTableLockType Covering, TKVRTableLockType Covered);

// ---- TKVRTableLocksFile ---------------------------------------------------------------------------------

// The lock bytes of one table. Operations on a file that is not open raise their code with "Nil pointer
// occured". Not thread-safe: the lock manager serialises its callers.
class TKVRTableLocksFile {
public:
    explicit TKVRTableLocksFile(TKVRDiskPageManager& PageManager);
    TKVRTableLocksFile(const TKVRTableLocksFile&) = delete;
    TKVRTableLocksFile& operator=(const TKVRTableLocksFile&) = delete;

    // Makes the file for MaxConnections slots in session -2 (the caller commits it) and leaves it open;
    // answers its start page. 39901 when MaxConnections < 1.
    std::int32_t CreateFile(std::int32_t MaxConnections);
    // Removes the open file's pages in session -2 (the caller commits it) and closes it.
    void DeleteFile();
    // Opens the file at StartPageNo; N becomes its stored size div 12 (39901 when below 1).
    void OpenFile(std::int32_t StartPageNo);
    void CloseFile();
    bool Opened() const { return FFile != nullptr; }
    std::int32_t MaxConnections() const { return FMaxConnections; }
    std::int32_t GetStartPageNo() const;  // 10483

    // The byte of LockType for SessionID: False for the exclusive type, which has no byte, and when the
    // byte is held. 20200 for a session slot the file has no byte for.
    bool LockTable(std::int32_t SessionID, TKVRTableLockType LockType);
    bool UnlockTable(std::int32_t SessionID, TKVRTableLockType LockType);
    // Whether a session slot other than SessionID holds the byte of LockType (False for exclusive).
    bool IsLockedByOther(std::int32_t SessionID, TKVRTableLockType LockType);
    // Whether no other session holds a type LockType may not meet; with IgnoreHeldType2 a held edit lock
    // does not refuse a transaction edit lock.
    bool CanLock(std::int32_t SessionID, TKVRTableLockType LockType, bool IgnoreHeldType2);
    // The slot's record byte, then the record's ID beside it.
    bool LockRecord(std::int32_t SessionID, const TKVRRecordID& RecordID);
    bool UnlockRecord(std::int32_t SessionID, const TKVRRecordID& RecordID);
    // Whether another slot holds its record byte and has RecordID stored.
    bool IsRecordLockedByOther(std::int32_t SessionID, const TKVRRecordID& RecordID);
    // 20200 when the file has no bytes for the session slot.
    void CheckSlot(std::int32_t SessionID) const;
    // The record ID stored for a slot (what another process reads).
    TKVRRecordID StoredRecordID(std::int32_t SessionID);
    // The file's lock byte: single attempts.
    bool LockFile();
    bool UnlockFile();

private:
    TKVRInternalDBDirectAccessFile& File(std::int32_t ErrorCode) const;
    // The content byte of LockType for SessionID; 20200 when the file has no byte for the slot.
    std::int32_t ByteOf(std::int32_t SessionID, TKVRTableLockType LockType) const;

    TKVRDiskPageManager& FPageManager;
    std::unique_ptr<TKVRInternalDBDirectAccessFile> FFile;
    std::int32_t FMaxConnections = 0;
};

// ---- TKVRTableLockList ----------------------------------------------------------------------------------

// The locks one session slot holds, one entry per (type, table). A table is named by its locks file's
// start page.
class TKVRTableLockList {
public:
    struct TEntry {
        TKVRTableLockType LockType = ltShared;
        std::int32_t TableKey = -1;
        std::int32_t Count = 1;
        bool Applied = false;    // the lock has its own byte in the file
        bool Flag = false;       // taken with IgnoreHeldType2, or covered
        TKVRRecordID RecordID;   // a record lock's record
    };

    TEntry* Find(TKVRTableLockType LockType, std::int32_t TableKey);
    // Whether the list holds, for TableKey, a type other than Except that covers LockType.
    bool Covered(TKVRTableLockType LockType, std::int32_t TableKey, TKVRTableLockType Except) const;
    void Add(const TEntry& Entry) { FEntries.push_back(Entry); }
    // Room for one more entry, so that the Add after a byte was taken cannot fail.
    void Reserve() { FEntries.reserve(FEntries.size() + 1); }
    // Removes the entry at its index.
    void Erase(const TEntry* Entry);
    const std::vector<TEntry>& Entries() const { return FEntries; }
    std::vector<TEntry>& Entries() { return FEntries; }
    bool Empty() const { return FEntries.empty(); }

private:
    std::vector<TEntry> FEntries;
};

// ---- TKVRDatabaseTableLockManager -----------------------------------------------------------------------

// The table and record locks of every session of one open database file. Lock requests answer True at
// once when the file is open exclusively and no other handle can open it. Unknown lock types raise 38401. Requests that cannot be granted within their tries answer
// False; the callers turn that into their own errors. The manager's own budgets (the commit upgrade, the
// release of a transaction, the locks file's lock byte around a release) come from the system policy.
class TKVRDatabaseTableLockManager {
public:
    // DatabaseLock, when given, is the lock of the database object, released during sleeps.
    TKVRDatabaseTableLockManager(std::int32_t MaxConnections, TKVRDiskPageManager& PageManager,
                                 TKVRDatabaseLock* DatabaseLock = nullptr);
    TKVRDatabaseTableLockManager(const TKVRDatabaseTableLockManager&) = delete;
    TKVRDatabaseTableLockManager& operator=(const TKVRDatabaseTableLockManager&) = delete;
    ~TKVRDatabaseTableLockManager();  // quiet: CheckReleased is the check

    // 20201 while any session holds a lock: the database object checks before it frees the manager.
    void CheckReleased() const;
    bool HoldsLocks(std::int32_t SessionID) const;
    const TKVRTableLockList& List(std::int32_t SessionID) const;

    void Lock() { FLock.Lock(); }
    void Unlock() { FLock.Unlock(); }

    // Tries times: take the file's lock byte, test compatibility, take the type's byte (20203 when it
    // cannot be had though compatible); between tries sleep Delay/2 + Random(Delay/2) ms. A lock the
    // session holds already nests (an edit lock is refused instead); a lock another of its locks on the
    // table covers is granted without a byte.
    bool LockTable(std::int32_t SessionID, TKVRTableLockType LockType, TKVRTableLocksFile& LocksFile,
                   std::int32_t Tries, std::int32_t Delay, bool InManagerLock, bool IgnoreHeldType2);
    // Releases one level (all with Force). A lock that loses its byte first gives the locks it covered a
    // byte of their own. 20202 for a lock not held (True instead with IgnoreMissing), 20204 when the byte
    // is not held. False, with the lock kept, when the file's lock byte or a covered byte cannot be had.
    bool UnlockTable(std::int32_t SessionID, TKVRTableLockType LockType, bool Force, bool IgnoreMissing,
                     TKVRTableLocksFile& LocksFile);
    // One record lock per session and table; False when the session has one, or when another holds the
    // same record for Tries * Delay ms. 20205 when the slot's record byte cannot be had.
    bool LockRecord(std::int32_t SessionID, TKVRTableLocksFile& LocksFile, const TKVRRecordID& RecordID,
                    std::int32_t Tries, std::int32_t Delay);
    // False when the session holds no record lock on the table, and, with the lock kept, when the locks it
    // covered cannot be given bytes of their own. 20206 when the byte is not held.
    bool UnlockRecord(std::int32_t SessionID, TKVRTableLocksFile& LocksFile, const TKVRRecordID& RecordID);
    bool IsRecordLockedByOther(std::int32_t SessionID, TKVRTableLocksFile& LocksFile, const TKVRRecordID& RecordID);

    // The commit of a shared session: every table it changed in its transaction is locked for writing.
    // False, with those write locks released again, when one cannot be had (20234 when one stays).
    bool LockModifiedTablesForCommit(std::int32_t SessionID);
    // After a commit or rollback: tables with records still locked keep an edit lock, then the session's
    // transaction edit and write locks go.
    bool ReleaseTransactionLocks(std::int32_t SessionID);

private:
    TKVRTableLockList& ListOf(std::int32_t SessionID);
    // An exclusive open that keeps every other handle out needs no lock bytes.
    bool AloneOnFile() const { return FPageManager.Exclusive() && FPageManager.HeldAlone(); }
    // Sleeps Ms with the manager's lock released one level unless Held (see the top of this file).
    void Pause(std::int32_t Ms, bool Held);
    // Takes the locks file's lock byte within the policy's budget, sleeping with the manager's lock
    // released; True at once when Owned (the session's exclusive lock is that byte).
    bool WaitFileLock(TKVRTableLocksFile& LocksFile, bool Owned);
    enum class TUnlocked { Released, Kept, NotHeld };
    // The release of a lock with a byte of its own, Removed from List already: under the locks file's lock
    // byte (unless OwnsFileLock) the locks it covered get bytes of their own, then Unlock lets its byte go.
    // NotHeld raises NotHeldCode; any other failure puts Removed back and answers False.
    template <typename F>
    bool ReleaseByte(TKVRTableLockList& List, const TKVRTableLockList::TEntry& Removed, TKVRTableLocksFile& LocksFile,
                     bool OwnsFileLock, F&& Unlock, std::int32_t NotHeldCode, const char* NotHeldMessage);
    // Gives the session's covered locks on the table that LockType covers a byte of their own.
    bool ApplyCovered(TKVRTableLockList& List, TKVRTableLockType LockType, TKVRTableLocksFile& LocksFile);

    std::int32_t FMaxConnections;
    TKVRDiskPageManager& FPageManager;
    TKVRDatabaseLock* FDatabaseLock;
    std::vector<TKVRTableLockList> FLists;  // one per session slot
    TKVRDatabaseLock FLock;                 // the manager's lock (reentrant)
};

// ---- TKVRDiskTableLocks -------------------------------------------------------------------------------

// The lock entry points of one disk table. Outside multi-user mode every request answers at once. Granted
// read and write locks, and their release, feed the pages-cache manager of the table's page manager.
class TKVRDiskTableLocks {
public:
    TKVRDiskTableLocks(TKVRDatabaseTableLockManager& Manager, TKVRDiskPageManager& PageManager,
                       std::int32_t TableID);

    TKVRTableLocksFile& LocksFile() { return FLocksFile; }

    bool LockTable(std::int32_t SessionID, TKVRTableLockType LockType, std::int32_t Tries, std::int32_t Delay,
                   bool IgnoreHeldType2);
    bool UnlockTable(std::int32_t SessionID, TKVRTableLockType LockType, bool IgnoreMissing);
    bool LockRecord(std::int32_t SessionID, const TKVRRecordID& RecordID, std::int32_t Tries, std::int32_t Delay);
    bool UnlockRecord(std::int32_t SessionID, const TKVRRecordID& RecordID);
    bool IsRecordLockedByOther(std::int32_t SessionID, const TKVRRecordID& RecordID);

private:
    bool Shared() const { return FPageManager.MultiUser(); }

    TKVRDatabaseTableLockManager& FManager;
    TKVRDiskPageManager& FPageManager;
    std::int32_t FTableID;
    TKVRTableLocksFile FLocksFile;
};
