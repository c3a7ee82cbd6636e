#pragma once
// Files shared between processes: positioned reads and writes, size, truncation, flush, byte-range locks
// that belong to one open handle, and share modes.
//
// Byte locks. A lock belongs to the handle that took it: it conflicts with every other handle on the file,
// in this process or another, and vanishes when its handle is closed or its process dies. Attempts never
// wait: a range held elsewhere fails at once, and callers retry. This is what open-file-description locks
// give; classic process locks would not conflict inside a process and would all be dropped by any close of
// the file. Each handle also records the ranges it holds, so that
//   - locking a range that overlaps one the handle holds fails as a conflict (the handle does not stack
//     locks), which makes "lock, then unlock at once" a safe probe that never releases a held lock;
//   - unlocking fails unless that exact range is held.
// A handle whose descriptor may only read holds read locks underneath (the kernel gives it no others), and
// takes one only when no other handle holds any part of the range, so its locks are exclusive as well.
// Several threads may lock, unlock and test through one handle (the sessions of one database share it):
// the record has a mutex of its own, taken innermost, so the handle's users exclude each other as other
// handles would.
//
// Share modes. Every open holds locks on three reserved bytes far beyond any data byte:
//   ShareLockBase      presence: shared by every open; taken exclusively by an open that shares nothing
//   ShareLockBase + 1  write access: held by every open that may write
//   ShareLockBase + 2  deny write: held by every open that shares only reading
// An open that conflicts with the others' modes fails with EBUSY. Only handles of this layer see these
// locks, which is enough for processes of this system.
//
// An open that shares nothing keeps its byte locks in its own record only: no other handle of this layer
// can open the file beside it, so a kernel lock would keep nobody out, and each lock would cost a call.
// On file systems without byte locks such an open succeeds all the same (LocksEmulated: it cannot keep
// other opens out either); a shared open fails there with the lock error, since its locks could not keep
// other processes apart.
//
// Errors: every call that fails returns false (or -1) and leaves errno's code in GetLastError().
//
// Faults: a test can make the k-th write or sync fail, or make the process "crash" there: from that
// call on, no write, sync or truncation reaches any file, though each reports success. A torn write
// crashes in the middle of the k-th write, as a process killed during it would: the bytes up to the first
// 4096-byte boundary of the file inside the range reach the file, the rest does not.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

enum class TFileAccess : std::uint8_t { Read, ReadWrite };
enum class TFileShare : std::uint8_t { None, ReadWrite, Read };

// What a lock test found for a range.
enum class TLockState : std::uint8_t {
    Free,           // this handle could lock it now
    OwnedByHandle,  // this handle holds a lock overlapping it
    OwnedByOther    // another handle holds a lock overlapping it
};

constexpr std::int64_t ShareLockBase = 0x7FFF'FFFF'FFFF'0000;

class TFile {
public:
    TFile() = default;
    ~TFile();  // closes quietly
    TFile(const TFile&) = delete;
    TFile& operator=(const TFile&) = delete;

    // Opens an existing file. A handle for reading is opened for writing underneath when the user may
    // write (so that its byte locks are exclusive), but refuses writes all the same.
    bool Open(const std::string& Name, TFileAccess Access, TFileShare Share);

    // Creates Name empty for reading and writing, shared with nobody. An existing file of that name is
    // replaced, but only when no other handle has it open (else EBUSY): it is never cut from under its
    // users.
    bool Create(const std::string& Name);

    // A file of one user, without share modes (stream files, spill files): Create makes it empty for
    // reading and writing (replacing an existing one), Temporary creates a new one exclusively and unlinks
    // its name at once, so it vanishes when the handle closes or the process dies; the others open an
    // existing file. Reads, writes and sizes go through the calls below, fault plan included.
    // OpenOrCreate opens an existing file for reading and writing or creates it empty, with the permissions
    // every user of a shared file needs (0666 less the process's umask): the side files of a database.
    enum class TPlainOpen : std::uint8_t { Create, Temporary, Read, Write, ReadWrite, OpenOrCreate };
    bool OpenPlain(const std::string& Name, TPlainOpen How);

    // Closes the handle; every lock it holds is released. Closing a closed handle succeeds.
    bool Close();

    bool IsOpen() const { return FFd >= 0; }
    int Descriptor() const { return FFd; }
    bool CanWrite() const { return FAccess == TFileAccess::ReadWrite; }

    // Reads up to Count bytes at Pos; Done receives the number read, fewer only at the end of the file.
    bool Read(void* Buf, std::int64_t Pos, std::int64_t Count, std::int64_t& Done);
    // Writes Count bytes at Pos, all or fail.
    bool Write(const void* Buf, std::int64_t Pos, std::int64_t Count);
    // The file's size in bytes.
    bool GetSize(std::int64_t& Size);
    // Makes the file Size bytes long, growing it with zeros or cutting it.
    bool SetSize(std::int64_t Size);
    // Makes the written data and the size durable.
    bool Flush();

    // Locks Count bytes at Offset (Count >= 1, below ShareLockBase). Fails at once on a conflict (EAGAIN).
    bool LockFile(std::int64_t Offset, std::int64_t Count);
    // Unlocks a range locked by exactly that LockFile call; any other range fails with EINVAL.
    bool UnlockFile(std::int64_t Offset, std::int64_t Count);
    // Tests a range without taking or releasing anything.
    bool TestLock(std::int64_t Offset, std::int64_t Count, TLockState& State);

    // Whether this handle holds any byte lock taken through LockFile.
    bool HoldsLocks() const;
    // Whether another open of this layer has the file open (its presence byte); False with the error when
    // the test itself fails.
    bool OpenedElsewhere(bool& Others);
    // Whether the file system offers no byte locks and this handle's locks live in its record only.
    bool LocksEmulated() const { return FLocksEmulated; }

private:
    bool OpenDescriptor(const std::string& Name, TFileAccess Access);
    bool TakeShareLocks(TFileAccess Access, TFileShare Share);
    bool OverlapsHeld(std::int64_t Offset, std::int64_t Count) const;
    void Reset();

    int FFd = -1;
    bool FFdWritable = false;  // the descriptor itself is open for writing
    TFileAccess FAccess = TFileAccess::Read;
    bool FLocksEmulated = false;
    bool FLocksInRecord = false;  // byte locks live in FHeld only: the open shares nothing
    mutable std::mutex FHeldGuard;                // guards FHeld and the lock calls that change it
    std::map<std::int64_t, std::int64_t> FHeld;  // offset -> count; the ranges never overlap
};

// Whether Name names an existing regular file (or a link to one); a folder is no file.
bool FileExists(const std::string& Name);

// Deletes the file Name unless some handle of this layer, in this process or another, has it open: the
// file is opened sharing nothing and unlinked under that open, so that no other open can begin in between.
// False with the error: ENOENT for a missing file, EBUSY for a file in use, EISDIR or EINVAL for a name that
// is no regular file, or the system's code.
bool DeleteUnusedFile(const std::string& Name);

// Makes the entry of Name in its folder durable (a file just created or unlinked); False with the error.
bool SyncFolderOf(const std::string& Name);

// Gives the file From the name To in one step, replacing a file To: at every moment To names the old file or
// the new one, never nothing. Both names must lie on one file system. The folder is synced afterwards so the
// new entry survives a power loss; once the rename is done the call succeeds, whether that sync did or not.
// The rename counts as a write of the fault plan and the folder's sync as a sync. False with the error.
bool ReplaceFile(const std::string& From, const std::string& To);

// Deletes the file Name, whoever has it open, and syncs its folder. The unlink counts as a write of the fault
// plan and the folder's sync as a sync. False with the error (ENOENT for a missing file).
bool RemoveFile(const std::string& Name);

// Reads the whole regular file Name into Bytes. False with the error (ENOENT for a missing file).
bool ReadWholeFile(const std::string& Name, std::string& Bytes);

// Makes Name hold exactly Bytes, in one step: the bytes go to the file Temp (created or emptied), are synced,
// and Temp is renamed over Name (ReplaceFile), so that at every moment Name holds its old bytes or the new
// ones. The new file keeps the old one's permissions; a file that did not exist gets 0666 less the umask.
// Temp must lie in Name's folder, and two writers of one Temp must take turns (TExclusiveLock). On failure
// Temp is removed when it can be and Name is unchanged. Writes, syncs and the rename go through the fault
// plan. False with the error.
bool WriteFileAtomically(const std::string& Name, const std::string& Temp, std::string_view Bytes);

// An exclusive lock between processes and threads over the lock file LockName (created when missing, never
// removed): the writers of one file take turns while each reads, changes and replaces it. Acquire blocks
// until the lock is free; the lock ends with the object.
class TExclusiveLock {
public:
    TExclusiveLock() = default;
    ~TExclusiveLock();
    TExclusiveLock(const TExclusiveLock&) = delete;
    TExclusiveLock& operator=(const TExclusiveLock&) = delete;
    // False with the error when the lock file cannot be opened or locked.
    bool Acquire(const std::string& LockName);

private:
    int FFd = -1;
};

// Makes To a copy of From's bytes, synced, and syncs its folder. To must not exist (EEXIST). Counted as one
// write and one sync of the fault plan. False with the error; a copy that fails part-way is removed.
bool CopyFileTo(const std::string& From, const std::string& To);

// The bytes an unprivileged caller may still write on the file system that holds the folder of Name (Name
// itself need not exist). False with the error.
bool DiskFreeBytes(const std::string& Name, std::int64_t& Free);
// Replaces the source of DiskFreeBytes (given the folder); an empty function restores the file system's. For
// tests.
void SetDiskFreeSource(std::function<bool(const std::string& Folder, std::int64_t& Free)> Source);

// The error code of the last failed call of this thread (an errno value).
int GetLastError();
// Sets this thread's last error code; answers false, for "return SetLastError(EINVAL);".
bool SetLastError(int Code);
// The system's text for an error code.
std::string SysErrorMessage(int Code);

// Lock error classes: a range held elsewhere, or a file system that offers no byte locks.
bool IsLockConflict(int Code);
bool IsLockUnsupported(int Code);

// Fault injection for tests. Counts start when a plan is set; 0 disables an entry.
struct TFaultPlan {
    std::int64_t FailWriteAt = 0;   // the k-th write fails with Error
    std::int64_t FailSyncAt = 0;    // the k-th sync fails with Error
    std::int64_t FailCount = 1;     // how many writes or syncs fail from the k-th on
    std::int64_t CrashWriteAt = 0;  // from the k-th write on, nothing reaches the files
    std::int64_t CrashSyncAt = 0;   // from the k-th sync on, nothing reaches the files
    std::int64_t TornWriteAt = 0;   // the k-th write stops at a 4096-byte boundary, then the crash
    bool KillOnCrash = false;       // the crash kills the process at once (SIGKILL) instead
    int Error = EIO;                // the code of a planned failure
    int LockError = 0;              // when not 0, every OS byte-lock call fails with this code
};
void SetFaultPlan(const TFaultPlan& Plan);
void ClearFaultPlan();
// Whether a planned crash has happened.
bool FaultCrashed();
// Writes and syncs counted since the plan was set.
std::int64_t FaultWrites();
std::int64_t FaultSyncs();

}  // namespace platform
