#include "platform/Files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace platform {

namespace {

thread_local int LastError = 0;

bool Fail(int Code) {
    LastError = Code;
    return false;
}

// The folder of a file name ("." for a bare name).
std::string FolderOf(const std::string& Name) {
    const std::size_t Slash = Name.find_last_of('/');
    return Slash == std::string::npos ? "." : Slash == 0 ? "/" : Name.substr(0, Slash);
}

// ---- fault injection ----------------------------------------------------------------------------------

struct TFaultState {
    std::atomic<bool> Armed{false};
    std::atomic<bool> Crashed{false};
    std::atomic<std::int64_t> Writes{0};
    std::atomic<std::int64_t> Syncs{0};
    TFaultPlan Plan;
};

TFaultState& Faults() {
    static TFaultState S;
    return S;
}

enum class TFaultVerdict { Proceed, Fail, Drop, Tear };

// Counts one write or sync against the plan.
TFaultVerdict CountFault(bool IsSync) {
    TFaultState& S = Faults();
    if (!S.Armed.load(std::memory_order_relaxed)) return TFaultVerdict::Proceed;
    if (S.Crashed.load()) return TFaultVerdict::Drop;
    const std::int64_t N = (IsSync ? S.Syncs : S.Writes).fetch_add(1) + 1;
    const std::int64_t CrashAt = IsSync ? S.Plan.CrashSyncAt : S.Plan.CrashWriteAt;
    if (CrashAt > 0 && N >= CrashAt) {
        S.Crashed.store(true);
        if (S.Plan.KillOnCrash) ::kill(::getpid(), SIGKILL);
        return TFaultVerdict::Drop;
    }
    if (!IsSync && S.Plan.TornWriteAt > 0 && N >= S.Plan.TornWriteAt) {
        S.Crashed.store(true);
        return TFaultVerdict::Tear;
    }
    const std::int64_t FailAt = IsSync ? S.Plan.FailSyncAt : S.Plan.FailWriteAt;
    if (FailAt > 0 && N >= FailAt && N < FailAt + S.Plan.FailCount) {
        LastError = S.Plan.Error;
        return TFaultVerdict::Fail;
    }
    return TFaultVerdict::Proceed;
}

// A write cut by a fatal signal stops at a page of the system's file cache.
constexpr std::int64_t TornBoundary = 4096;

bool CrashedNow() {
    const TFaultState& S = Faults();
    return S.Armed.load(std::memory_order_relaxed) && S.Crashed.load();
}

// A torn write of a step that writes no bytes (a rename, an unlink, a copy) is a crash at that step.
bool TornStep() {
    if (Faults().Plan.KillOnCrash) ::kill(::getpid(), SIGKILL);
    return true;
}

int PlannedLockError() {
    const TFaultState& S = Faults();
    return S.Armed.load(std::memory_order_relaxed) ? S.Plan.LockError : 0;
}

// ---- open-file-description locks ----------------------------------------------------------------------

// One non-blocking OFD lock command on [Offset, Offset + Count). Returns 0 or the error code; for F_OFD_GETLK
// *Found receives the type of a conflicting lock of another handle, or F_UNLCK.
int OfdLock(int Fd, int Cmd, short Type, std::int64_t Offset, std::int64_t Count, short* Found = nullptr) {
    if (const int E = PlannedLockError()) return E;
    struct flock L;
    std::memset(&L, 0, sizeof L);
    L.l_type = Type;
    L.l_whence = SEEK_SET;
    L.l_start = static_cast<off_t>(Offset);
    L.l_len = static_cast<off_t>(Count);
    L.l_pid = 0;  // required for OFD commands
    while (::fcntl(Fd, Cmd, &L) != 0) {
        if (errno != EINTR) return errno;
    }
    if (Found) *Found = L.l_type;
    return 0;
}

int SetLock(int Fd, short Type, std::int64_t Offset, std::int64_t Count) {
    return OfdLock(Fd, F_OFD_SETLK, Type, Offset, Count);
}

// Whether another handle holds a lock that would conflict with a lock of Type on the range: 0 and Other
// set, or the error code.
int OtherHolds(int Fd, short Type, std::int64_t Offset, std::int64_t Count, bool& Other) {
    short Found = F_UNLCK;
    const int E = OfdLock(Fd, F_OFD_GETLK, Type, Offset, Count, &Found);
    Other = E == 0 && Found != F_UNLCK;
    return E;
}

constexpr std::int64_t PresenceByte = ShareLockBase;
constexpr std::int64_t WriteAccessByte = ShareLockBase + 1;
constexpr std::int64_t DenyWriteByte = ShareLockBase + 2;

bool ValidRange(std::int64_t Offset, std::int64_t Count) {
    return Offset >= 0 && Count >= 1 && Offset < ShareLockBase && Count <= ShareLockBase - Offset;
}

// Opens Name for reading and writing, or only for reading when Access is Read and writing is not allowed.
int OpenExisting(const std::string& Name, TFileAccess Access, bool& Writable) {
    Writable = true;
    int Fd = ::open(Name.c_str(), O_RDWR | O_CLOEXEC);
    if (Fd < 0 && Access == TFileAccess::Read && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        Writable = false;
        Fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    }
    return Fd;
}

// Locks [Offset, Offset + Count) for this handle alone: a write lock, or, on a descriptor that may only
// read (the kernel gives it no write locks), a read lock kept only when no other handle holds any part of
// the range. Returns 0, the lock error, or EAGAIN when another handle holds part of the range. Two readers
// racing may both give up, never both succeed.
int LockAlone(int Fd, bool Writable, std::int64_t Offset, std::int64_t Count) {
    if (const int E = SetLock(Fd, Writable ? F_WRLCK : F_RDLCK, Offset, Count)) return E;
    if (Writable) return 0;
    bool Other = false;
    const int E = OtherHolds(Fd, F_WRLCK, Offset, Count, Other);
    if (E == 0 && !Other) return 0;
    SetLock(Fd, F_UNLCK, Offset, Count);
    return E != 0 ? E : EAGAIN;
}

// Takes the presence byte for this handle alone, so that nobody else has the file open. Returns 0, EBUSY
// on a conflict, or a lock error.
int TakePresenceExclusively(int Fd, bool Writable) {
    const int E = LockAlone(Fd, Writable, PresenceByte, 1);
    return E != 0 && IsLockConflict(E) ? EBUSY : E;
}

// Takes Mine shared, then checks that no other handle holds Theirs. Returns 0, EBUSY or a lock error.
int TakeShared(int Fd, std::int64_t Mine, std::int64_t Theirs) {
    const int E = SetLock(Fd, F_RDLCK, Mine, 1);
    if (E != 0) return IsLockConflict(E) ? EBUSY : E;
    bool Other = false;
    if (const int G = OtherHolds(Fd, F_WRLCK, Theirs, 1, Other)) return G;
    return Other ? EBUSY : 0;
}

// 0 for a descriptor of a regular file, else the code that refuses it: EISDIR for a folder, EINVAL for
// anything else (a FIFO, a device), or fstat's error.
int NotRegularFile(int Fd) {
    struct stat St;
    if (::fstat(Fd, &St) != 0) return errno;
    if (S_ISREG(St.st_mode)) return 0;
    return S_ISDIR(St.st_mode) ? EISDIR : EINVAL;
}

}  // namespace

// ---- TFile ------------------------------------------------------------------------------------------

TFile::~TFile() {
    if (FFd >= 0) ::close(FFd);
}

void TFile::Reset() {
    FFd = -1;
    FFdWritable = false;
    FAccess = TFileAccess::Read;
    FLocksEmulated = false;
    FLocksInRecord = false;
    const std::lock_guard<std::mutex> G(FHeldGuard);
    FHeld.clear();
}

bool TFile::OpenDescriptor(const std::string& Name, TFileAccess Access) {
    bool Writable = false;
    const int Fd = OpenExisting(Name, Access, Writable);
    if (Fd < 0) return Fail(errno);
    if (const int E = NotRegularFile(Fd)) {
        ::close(Fd);
        return Fail(E);
    }
    FFd = Fd;
    FFdWritable = Writable;
    FAccess = Access;
    return true;
}

bool TFile::TakeShareLocks(TFileAccess Access, TFileShare Share) {
    int E = 0;
    if (Share == TFileShare::None) {
        E = TakePresenceExclusively(FFd, FFdWritable);
        if (E != 0 && IsLockUnsupported(E)) {
            // Nobody may share this open, so the handle's own record of its locks is enough.
            FLocksEmulated = FLocksInRecord = true;
            return true;
        }
        if (E != 0) return Fail(E);
        FLocksInRecord = true;
        return true;
    }
    E = SetLock(FFd, F_RDLCK, PresenceByte, 1);
    if (E != 0) return Fail(IsLockConflict(E) ? EBUSY : E);
    if (Access == TFileAccess::ReadWrite && (E = TakeShared(FFd, WriteAccessByte, DenyWriteByte)) != 0) return Fail(E);
    if (Share == TFileShare::Read && (E = TakeShared(FFd, DenyWriteByte, WriteAccessByte)) != 0) return Fail(E);
    return true;
}

bool TFile::Open(const std::string& Name, TFileAccess Access, TFileShare Share) {
    if (IsOpen()) return Fail(EINVAL);
    if (!OpenDescriptor(Name, Access)) return false;
    if (!TakeShareLocks(Access, Share)) {
        const int E = LastError;
        ::close(FFd);
        Reset();
        return Fail(E);
    }
    return true;
}

bool TFile::Create(const std::string& Name) {
    if (IsOpen()) return Fail(EINVAL);
    // The old file goes only when no other handle has it open; its presence byte stays taken until it
    // is unlinked, so nobody can open it in between.
    bool OldWritable = false;
    const int Old = OpenExisting(Name, TFileAccess::Read, OldWritable);
    if (Old < 0 && errno != ENOENT) return Fail(errno);
    if (Old >= 0) {
        const int E = TakePresenceExclusively(Old, OldWritable);
        if ((E != 0 && !IsLockUnsupported(E)) || ::unlink(Name.c_str()) != 0) {
            const int Code = E != 0 ? E : errno;
            ::close(Old);
            return Fail(Code);
        }
        ::close(Old);
    }
    const int Fd = ::open(Name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0666);
    if (Fd < 0) return Fail(errno);
    FFd = Fd;
    FFdWritable = true;
    FAccess = TFileAccess::ReadWrite;
    if (!TakeShareLocks(TFileAccess::ReadWrite, TFileShare::None)) {
        // Someone opened the new file first: leave it to them.
        const int E = LastError;
        ::close(FFd);
        Reset();
        return Fail(E);
    }
    return true;
}

bool TFile::OpenPlain(const std::string& Name, TPlainOpen How) {
    if (IsOpen()) return Fail(EINVAL);
    // Without waiting: an open for reading or writing alone of a FIFO would wait for its other end, where it
    // is to be refused. The flag goes again once the file is known to be a regular one.
    int Flags = O_CLOEXEC | O_NONBLOCK;
    switch (How) {
        case TPlainOpen::Create: Flags |= O_RDWR | O_CREAT | O_TRUNC; break;
        case TPlainOpen::Temporary: Flags |= O_RDWR | O_CREAT | O_EXCL; break;
        case TPlainOpen::Read: Flags |= O_RDONLY; break;
        case TPlainOpen::Write: Flags |= O_WRONLY; break;
        case TPlainOpen::ReadWrite: Flags |= O_RDWR; break;
        case TPlainOpen::OpenOrCreate: Flags |= O_RDWR | O_CREAT; break;
    }
    int Fd;
    // A file it creates is its user's alone, as stream files have always been, but for a database's side
    // file, which every user of the database writes.
    do Fd = ::open(Name.c_str(), Flags, How == TPlainOpen::OpenOrCreate ? 0666 : 0600);
    while (Fd < 0 && errno == EINTR);
    if (Fd < 0) return Fail(errno);
    // Delete-on-close: the name goes at once, the data when the handle closes.
    if (How == TPlainOpen::Temporary) ::unlink(Name.c_str());
    int E = NotRegularFile(Fd);
    const int Status = E == 0 ? ::fcntl(Fd, F_GETFL) : -1;
    if (E == 0 && (Status < 0 || ::fcntl(Fd, F_SETFL, Status & ~O_NONBLOCK) != 0)) E = errno;
    if (E != 0) {
        ::close(Fd);
        return Fail(E);
    }
    FFd = Fd;
    FFdWritable = How != TPlainOpen::Read;
    FAccess = How == TPlainOpen::Read ? TFileAccess::Read : TFileAccess::ReadWrite;
    return true;
}

bool TFile::Close() {
    if (FFd < 0) return true;
    const int R = ::close(FFd);
    const int E = errno;
    Reset();
    return R == 0 || Fail(E);
}

bool TFile::Read(void* Buf, std::int64_t Pos, std::int64_t Count, std::int64_t& Done) {
    Done = 0;
    if (FFd < 0) return Fail(EBADF);
    if (Pos < 0 || Count < 0) return Fail(EINVAL);
    auto* P = static_cast<std::uint8_t*>(Buf);
    while (Done < Count) {
        const ssize_t N = ::pread(FFd, P + Done, static_cast<std::size_t>(Count - Done), Pos + Done);
        if (N < 0) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        if (N == 0) break;
        Done += N;
    }
    return true;
}

bool TFile::Write(const void* Buf, std::int64_t Pos, std::int64_t Count) {
    if (FFd < 0) return Fail(EBADF);
    if (!CanWrite()) return Fail(EBADF);
    if (Pos < 0 || Count < 0) return Fail(EINVAL);
    switch (CountFault(false)) {
        case TFaultVerdict::Fail: return false;
        case TFaultVerdict::Drop: return true;
        case TFaultVerdict::Tear: Count = std::min<std::int64_t>(Count, TornBoundary - Pos % TornBoundary); break;
        case TFaultVerdict::Proceed: break;
    }
    const auto* P = static_cast<const std::uint8_t*>(Buf);
    std::int64_t Done = 0;
    while (Done < Count) {
        const ssize_t N = ::pwrite(FFd, P + Done, static_cast<std::size_t>(Count - Done), Pos + Done);
        if (N < 0) {
            if (errno == EINTR) continue;
            return Fail(errno);
        }
        if (N == 0) return Fail(ENOSPC);
        Done += N;
    }
    if (CrashedNow() && Faults().Plan.KillOnCrash) ::kill(::getpid(), SIGKILL);
    return true;
}

bool TFile::GetSize(std::int64_t& Size) {
    Size = 0;
    if (FFd < 0) return Fail(EBADF);
    struct stat St;
    if (::fstat(FFd, &St) != 0) return Fail(errno);
    Size = St.st_size;
    return true;
}

bool TFile::SetSize(std::int64_t Size) {
    if (FFd < 0 || !CanWrite()) return Fail(EBADF);
    if (Size < 0) return Fail(EINVAL);
    if (CrashedNow()) return true;
    while (::ftruncate(FFd, static_cast<off_t>(Size)) != 0) {
        if (errno != EINTR) return Fail(errno);
    }
    return true;
}

bool TFile::Flush() {
    if (FFd < 0) return Fail(EBADF);
    switch (CountFault(true)) {
        case TFaultVerdict::Fail: return false;
        case TFaultVerdict::Drop:
        case TFaultVerdict::Tear: return true;
        case TFaultVerdict::Proceed: break;
    }
    return ::fdatasync(FFd) == 0 || Fail(errno);
}

bool TFile::OverlapsHeld(std::int64_t Offset, std::int64_t Count) const {
    // The held ranges never overlap, so the last one starting before the range's end reaches furthest.
    auto It = FHeld.lower_bound(Offset + Count);
    if (It == FHeld.begin()) return false;
    --It;
    return It->first + It->second > Offset;
}

bool TFile::HoldsLocks() const {
    const std::lock_guard<std::mutex> G(FHeldGuard);
    return !FHeld.empty();
}

bool TFile::LockFile(std::int64_t Offset, std::int64_t Count) {
    if (FFd < 0) return Fail(EBADF);
    if (!ValidRange(Offset, Count)) return Fail(EINVAL);
    // The check, the record and the kernel lock form one step for the handle's other threads.
    const std::lock_guard<std::mutex> G(FHeldGuard);
    if (OverlapsHeld(Offset, Count)) return Fail(EAGAIN);
    FHeld.emplace(Offset, Count);
    if (!FLocksInRecord) {
        if (const int E = LockAlone(FFd, FFdWritable, Offset, Count)) {
            FHeld.erase(Offset);
            return Fail(E);
        }
    }
    return true;
}

bool TFile::UnlockFile(std::int64_t Offset, std::int64_t Count) {
    if (FFd < 0) return Fail(EBADF);
    const std::lock_guard<std::mutex> G(FHeldGuard);
    const auto It = FHeld.find(Offset);
    if (It == FHeld.end() || It->second != Count) return Fail(EINVAL);
    if (!FLocksInRecord) {
        if (const int E = SetLock(FFd, F_UNLCK, Offset, Count)) return Fail(E);
    }
    FHeld.erase(It);
    return true;
}

bool TFile::OpenedElsewhere(bool& Others) {
    Others = false;
    if (FFd < 0) return Fail(EBADF);
    // An open that shares nothing holds the byte alone: nobody else can have the file open.
    if (FLocksInRecord) return true;
    if (const int E = OtherHolds(FFd, F_WRLCK, PresenceByte, 1, Others)) return Fail(E);
    return true;
}

bool TFile::TestLock(std::int64_t Offset, std::int64_t Count, TLockState& State) {
    State = TLockState::Free;
    if (FFd < 0) return Fail(EBADF);
    if (!ValidRange(Offset, Count)) return Fail(EINVAL);
    // Held across the kernel test, which cannot see this handle's own locks.
    const std::lock_guard<std::mutex> G(FHeldGuard);
    if (OverlapsHeld(Offset, Count)) {
        State = TLockState::OwnedByHandle;
        return true;
    }
    if (FLocksInRecord) return true;
    bool Other = false;
    // Tested as a write lock, so that another reader's lock counts as well: every lock of LockFile is
    // exclusive.
    if (const int E = OtherHolds(FFd, F_WRLCK, Offset, Count, Other)) return Fail(E);
    if (Other) State = TLockState::OwnedByOther;
    return true;
}

// ---- errors -----------------------------------------------------------------------------------------

int GetLastError() { return LastError; }

bool SetLastError(int Code) { return Fail(Code); }

std::string SysErrorMessage(int Code) {
    char Buf[256];
    // The GNU strerror_r returns its text, which may or may not be Buf.
    const char* Text = ::strerror_r(Code, Buf, sizeof Buf);
    return Text ? Text : "";
}

bool FileExists(const std::string& Name) {
    struct stat St;
    return !Name.empty() && ::stat(Name.c_str(), &St) == 0 && S_ISREG(St.st_mode);
}

bool DeleteUnusedFile(const std::string& Name) {
    TFile File;
    // Reading is enough to take the presence byte alone, and works on a file the user may not write.
    if (!File.Open(Name, TFileAccess::Read, TFileShare::None)) return false;
    if (::unlink(Name.c_str()) != 0) {
        const int E = errno;
        File.Close();
        return Fail(E);
    }
    File.Close();
    return true;
}

bool SyncFolderOf(const std::string& Name) {
    const std::string Folder = FolderOf(Name);
    const int Fd = ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Fd < 0) return Fail(errno);
    const bool Ok = ::fsync(Fd) == 0 || Fail(errno);
    ::close(Fd);
    return Ok;
}

namespace {

// A folder sync counted as a sync of the fault plan.
bool CountedFolderSync(const std::string& Name) {
    switch (CountFault(true)) {
        case TFaultVerdict::Fail: return false;
        case TFaultVerdict::Drop:
        case TFaultVerdict::Tear: return true;
        case TFaultVerdict::Proceed: break;
    }
    return SyncFolderOf(Name);
}

// To becomes a copy of From's bytes, synced; removed again when the copy fails.
bool CopyFileBytes(const std::string& From, const std::string& To) {
    const int In = ::open(From.c_str(), O_RDONLY | O_CLOEXEC);
    if (In < 0) return Fail(errno);
    const int Out = ::open(To.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (Out < 0) {
        const int E = errno;
        ::close(In);
        return Fail(E);
    }
    int Error = 0;
    std::vector<char> Buffer(1 << 16);
    for (;;) {
        const ssize_t N = ::read(In, Buffer.data(), Buffer.size());
        if (N < 0 && errno == EINTR) continue;
        if (N < 0) {
            Error = errno;
            break;
        }
        if (N == 0) break;
        for (ssize_t Done = 0; Done < N;) {
            const ssize_t W = ::write(Out, Buffer.data() + Done, static_cast<std::size_t>(N - Done));
            if (W < 0 && errno == EINTR) continue;
            if (W < 0) {
                Error = errno;
                break;
            }
            Done += W;
        }
        if (Error) break;
    }
    if (!Error && ::fsync(Out) != 0) Error = errno;
    ::close(In);
    if (::close(Out) != 0 && !Error) Error = errno;
    if (!Error) return true;
    ::unlink(To.c_str());
    return Fail(Error);
}

std::mutex& DiskFreeGuard() {
    static std::mutex M;
    return M;
}

std::function<bool(const std::string&, std::int64_t&)>& DiskFreeSource() {
    static std::function<bool(const std::string&, std::int64_t&)> Source;
    return Source;
}

}  // namespace

bool ReplaceFile(const std::string& From, const std::string& To) {
    switch (CountFault(false)) {
        case TFaultVerdict::Fail: return false;
        case TFaultVerdict::Drop:
        case TFaultVerdict::Tear: return TornStep();
        case TFaultVerdict::Proceed: break;
    }
    if (::rename(From.c_str(), To.c_str()) != 0) return Fail(errno);
    // The rename is done: a folder that cannot be synced leaves it to the system's own write-back.
    CountedFolderSync(To);
    return true;
}

bool RemoveFile(const std::string& Name) {
    switch (CountFault(false)) {
        case TFaultVerdict::Fail: return false;
        case TFaultVerdict::Drop:
        case TFaultVerdict::Tear: return TornStep();
        case TFaultVerdict::Proceed: break;
    }
    if (::unlink(Name.c_str()) != 0) return Fail(errno);
    CountedFolderSync(Name);
    return true;
}

bool ReadWholeFile(const std::string& Name, std::string& Bytes) {
    TFile File;
    if (!File.OpenPlain(Name, TFile::TPlainOpen::Read)) return false;
    std::int64_t Size = 0;
    if (!File.GetSize(Size)) return false;
    Bytes.assign(static_cast<std::size_t>(Size), '\0');
    std::int64_t Done = 0;
    if (!File.Read(Bytes.data(), 0, Size, Done)) return false;
    // A file that shrank meanwhile keeps what was there.
    Bytes.resize(static_cast<std::size_t>(Done));
    return true;
}

bool WriteFileAtomically(const std::string& Name, const std::string& Temp, std::string_view Bytes) {
    struct stat Old;
    const bool HadOld = ::stat(Name.c_str(), &Old) == 0;
    bool Ok;
    {
        // Created with 0666 less the umask; emptied when a stopped write left it behind.
        TFile File;
        Ok = File.OpenPlain(Temp, TFile::TPlainOpen::OpenOrCreate) && File.SetSize(0) &&
             (!HadOld || ::fchmod(File.Descriptor(), Old.st_mode & 07777) == 0 || Fail(errno)) &&
             (Bytes.empty() || File.Write(Bytes.data(), 0, static_cast<std::int64_t>(Bytes.size()))) &&
             File.Flush() && File.Close();
    }
    if (Ok && ReplaceFile(Temp, Name)) return true;
    const int E = LastError;
    if (!CrashedNow()) ::unlink(Temp.c_str());
    return Fail(E);
}

TExclusiveLock::~TExclusiveLock() {
    if (FFd >= 0) ::close(FFd);  // releases the lock
}

bool TExclusiveLock::Acquire(const std::string& LockName) {
    if (FFd >= 0) return Fail(EINVAL);
    int Fd;
    do Fd = ::open(LockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    while (Fd < 0 && errno == EINTR);
    if (Fd < 0) return Fail(errno);
    // flock locks belong to the open, so two threads of one process take turns as two processes do.
    while (::flock(Fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int E = errno;
        ::close(Fd);
        return Fail(E);
    }
    FFd = Fd;
    return true;
}

bool CopyFileTo(const std::string& From, const std::string& To) {
    switch (CountFault(false)) {
        case TFaultVerdict::Fail: return false;
        case TFaultVerdict::Drop:
        case TFaultVerdict::Tear: return TornStep();
        case TFaultVerdict::Proceed: break;
    }
    if (!CopyFileBytes(From, To)) return false;
    if (CountedFolderSync(To)) return true;
    const int E = LastError;
    ::unlink(To.c_str());
    return Fail(E);
}

bool DiskFreeBytes(const std::string& Name, std::int64_t& Free) {
    const std::string Folder = FolderOf(Name);
    {
        std::lock_guard<std::mutex> G(DiskFreeGuard());
        if (DiskFreeSource()) return DiskFreeSource()(Folder, Free);
    }
    struct statvfs S;
    if (::statvfs(Folder.c_str(), &S) != 0) return Fail(errno);
    Free = static_cast<std::int64_t>(S.f_bavail) * static_cast<std::int64_t>(S.f_frsize);
    return true;
}

void SetDiskFreeSource(std::function<bool(const std::string& Folder, std::int64_t& Free)> Source) {
    std::lock_guard<std::mutex> G(DiskFreeGuard());
    DiskFreeSource() = std::move(Source);
}

bool IsLockConflict(int Code) { return Code == EAGAIN || Code == EACCES; }

bool IsLockUnsupported(int Code) {
    return Code == ENOLCK || Code == EOPNOTSUPP || Code == ENOSYS || Code == EINVAL;
}

// ---- fault plan -------------------------------------------------------------------------------------

void SetFaultPlan(const TFaultPlan& Plan) {
    TFaultState& S = Faults();
    S.Armed.store(false);
    S.Plan = Plan;
    S.Writes.store(0);
    S.Syncs.store(0);
    S.Crashed.store(false);
    S.Armed.store(true);
}

void ClearFaultPlan() {
    TFaultState& S = Faults();
    S.Armed.store(false);
    S.Plan = TFaultPlan{};
    S.Crashed.store(false);
}

bool FaultCrashed() { return CrashedNow(); }

std::int64_t FaultWrites() { return Faults().Writes.load(); }

std::int64_t FaultSyncs() { return Faults().Syncs.load(); }

}  // namespace platform
