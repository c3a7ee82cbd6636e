/*
 * Table and record locks shared between processes, kept as byte locks in one locks file per table,
 * with a list per session in memory that counts repeats and records locks that a stronger lock
 * covers. TKVRTableLocksFile maps a lock type and a session slot to a byte and stores each slot's
 * record ID after the lock bytes. TKVRDatabaseTableLockManager checks a request against what other
 * slots hold, under its own lock and the locks file's lock byte, then takes the byte or only
 * records the entry; on release it first gives covered entries their own bytes. The exclusive lock
 * has no byte: it is the locks file's lock byte, kept held. TKVRDiskTableLocks binds one table's
 * locks file to the manager and keeps the cache manager's read and write counts in step.
 */
#include "engine/storage/disk/KVRTableLocks.h"

#include <algorithm>
#include <optional>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "platform/SystemPolicy.h"

namespace {

// Row = held, column = requested.
constexpr std::uint8_t Compatibility[KVRTableLockTypeCount][KVRTableLockTypeCount] = {
    {1, 1, 1, 1, 1, 1, 0},  //
    {1, 1, 1, 1, 0, 1, 0},  //
    {1, 1, 1, 0, 1, 1, 0},  //
    {1, 1, 0, 0, 0, 1, 0},  //
    {1, 0, 1, 0, 0, 1, 0},  //
    {1, 1, 1, 1, 1, 1, 0},  //
    {0, 0, 0, 0, 0, 0, 0},
};

// A covers B when every request A admits is also admitted under B, so A is at least as strict.
// With the rows above, type 3 admits requests 0, 1 and 5, and type 0 admits all of them, so type 3
// covers type 0; type 0 admits request 2, which type 3 refuses, so type 0 does not cover type 3.
// The last row admits nothing and covers every type, and each type covers itself.
constexpr bool Covers(int A, int B) {
    for (int R = 0; R < KVRTableLockTypeCount; ++R)
        if (Compatibility[A][R] && !Compatibility[B][R]) return false;
    return true;
}

// The lock bytes are type * N + slot; the record IDs start after 6 * N of them, and CreateFile
// makes the file 12 * N bytes for both parts.
constexpr std::int32_t RecordIDsOffset(std::int32_t N) { return 6 * N; }

bool ValidType(TKVRTableLockType T) { return T < KVRTableLockTypeCount; }

// Only values below KVRTableLockTypeCount may index the table; this raises for the others before
// any array access.
void CheckType(TKVRTableLockType T) {
    if (!ValidType(T)) throw EKVRException::Fmt(errTableLockType, "Invalid table lock type %d", {std::int32_t(T)});
}

[[noreturn]] void RaiseNil(std::int32_t Code) { throw EKVRException(Code, "Nil pointer occured"); }

// Takes the manager's lock for a scope, unless the caller holds it already on purpose.
class TManagerLockScope {
public:
    // With Take false the scope holds nothing, for callers that already hold the manager's lock,
    // and its destructor releases nothing.
    TManagerLockScope(TKVRDatabaseLock& Lock, bool Take) : FLock(Take ? &Lock : nullptr) {
        if (FLock) FLock->Lock();
    }
    ~TManagerLockScope() {
        if (FLock) FLock->Unlock();
    }
    TManagerLockScope(const TManagerLockScope&) = delete;
    TManagerLockScope& operator=(const TManagerLockScope&) = delete;

private:
    TKVRDatabaseLock* FLock;
};

// Holds the locks file's lock byte for a scope (when Take), giving it back at the end unless kept.
class TFileLockScope {
public:
    TFileLockScope(TKVRTableLocksFile& File, bool Held) : FFile(File), FHeld(Held) {}
    ~TFileLockScope() {
        // A handle gone bad raises here; its locks went with it.
        try {
            if (FHeld) FFile.UnlockFile();
        } catch (...) {
        }
    }
    TFileLockScope(const TFileLockScope&) = delete;
    TFileLockScope& operator=(const TFileLockScope&) = delete;
    // Keep hands the lock byte over to the caller: the exclusive lock is this byte, held past the
    // scope.
    void Keep() { FHeld = false; }

private:
    TKVRTableLocksFile& FFile;
    bool FHeld;
};

}  // namespace

bool KVRTableLocksCompatible(TKVRTableLockType Held, TKVRTableLockType Requested) {
    // Types out of range answer False here instead of raising as CheckType does.
    return ValidType(Held) && ValidType(Requested) && Compatibility[Held][Requested] != 0;
}

bool KVRTableLockCovers(TKVRTableLockType Covering, TKVRTableLockType Covered) {
    return ValidType(Covering) && ValidType(Covered) && Covers(Covering, Covered);
}

// ---- TKVRTableLocksFile ---------------------------------------------------------------------------------

TKVRTableLocksFile::TKVRTableLocksFile(TKVRDiskPageManager& PageManager) : FPageManager(PageManager) {}

TKVRInternalDBDirectAccessFile& TKVRTableLocksFile::File(std::int32_t ErrorCode) const {
    if (!FFile) RaiseNil(ErrorCode);
    return *FFile;
}

std::int32_t TKVRTableLocksFile::CreateFile(std::int32_t MaxConnections) {
    // The upper bound keeps 12 * MaxConnections within i32: the file has 12 bytes per slot, so 10
    // connections give 120 bytes.
    if (MaxConnections < 1 || MaxConnections > 0x7FFFFFFF / 12)
        throw EKVRException::Fmt(errInvalidMaxConnections, "Invalid number of connections: %d", {MaxConnections});
    auto NewFile = std::make_unique<TKVRInternalDBDirectAccessFile>(FPageManager, ptTableLocks);
    NewFile->CreateFile(12 * MaxConnections);
    // The new file replaces FFile only after CreateFile has succeeded.
    FFile = std::move(NewFile);
    FMaxConnections = MaxConnections;
    return FFile->StartPageNo();
}

void TKVRTableLocksFile::DeleteFile() {
    if (!FFile) throw EKVRException::Fmt(errLocksFileNotOpen, "The table locks file is not open (%s)", {"DeleteFile"});
    FFile->DeleteFile(FFile->StartPageNo());
    FFile.reset();
    FMaxConnections = 0;
}

void TKVRTableLocksFile::OpenFile(std::int32_t StartPageNo) {
    auto NewFile = std::make_unique<TKVRInternalDBDirectAccessFile>(FPageManager, ptTableLocks);
    NewFile->OpenFile(StartPageNo);
    // The slot count comes back from the size: a 120-byte file gives 10 slots, and a remainder
    // past a multiple of 12 is dropped.
    const std::int32_t Slots = NewFile->GetSize() / 12;
    if (Slots < 1) throw EKVRException::Fmt(errInvalidMaxConnections, "Invalid number of connections: %d", {Slots});
    FFile = std::move(NewFile);
    FMaxConnections = Slots;
}

void TKVRTableLocksFile::CloseFile() {
    FFile.reset();
    FMaxConnections = 0;
}

std::int32_t TKVRTableLocksFile::GetStartPageNo() const { return File(errLocksFileStartNil).StartPageNo(); }

void TKVRTableLocksFile::CheckSlot(std::int32_t SessionID) const {
    // A negative slot would name another type's byte.
    if (SessionID < 0 || SessionID >= FMaxConnections)
        throw EKVRException(errTableLockSlot,
                            "Cannot set table lock. Try to repair database or to increase number of allowed connections");
}

std::int32_t TKVRTableLocksFile::ByteOf(std::int32_t SessionID, TKVRTableLockType LockType) const {
    CheckType(LockType);
    CheckSlot(SessionID);
    // With 10 slots, session 3's byte for type 2 is 2 * 10 + 3 = 23; CheckSlot keeps the session
    // inside its type's 10 bytes.
    return std::int32_t(LockType) * FMaxConnections + SessionID;
}

bool TKVRTableLocksFile::LockTable(std::int32_t SessionID, TKVRTableLockType LockType) {
    TKVRInternalDBDirectAccessFile& TheFile = File(errLocksFileLockNil);
    CheckType(LockType);
    // The exclusive lock has no byte in this file; the manager keeps the file's lock byte for it
    // instead, so it is refused here.
    if (LockType == ltExclusive) return false;
    return TheFile.LockByte(ByteOf(SessionID, LockType));
}

bool TKVRTableLocksFile::UnlockTable(std::int32_t SessionID, TKVRTableLockType LockType) {
    TKVRInternalDBDirectAccessFile& TheFile = File(errLocksFileUnlockNil);
    CheckType(LockType);
    // Likewise, there is no byte to release for the exclusive lock.
    if (LockType == ltExclusive) return false;
    return TheFile.UnlockByte(ByteOf(SessionID, LockType));
}

bool TKVRTableLocksFile::IsLockedByOther(std::int32_t SessionID, TKVRTableLockType LockType) {
    TKVRInternalDBDirectAccessFile& TheFile = File(errLocksFileOtherNil);
    // The exclusive type has no bytes to test. The callers of CanLock hold the file's lock byte,
    // which an exclusive holder keeps, so an exclusive lock held elsewhere shows as LockFile
    // failing.
    if (LockType >= ltExclusive) return false;
    const std::int32_t First = std::int32_t(LockType) * FMaxConnections;
    // The slots before and after the session's own: the handle's own byte never counts against it.
    const std::int32_t Own = std::clamp(SessionID, -1, FMaxConnections);
    const std::int32_t Before = std::max(Own, 0);
    return TheFile.IsRegionLocked(First, Before) ||
           TheFile.IsRegionLocked(First + Own + 1, FMaxConnections - Own - 1);
}

bool TKVRTableLocksFile::CanLock(std::int32_t SessionID, TKVRTableLockType LockType, bool IgnoreHeldType2) {
    CheckType(LockType);
    // Only held types that refuse the request are tested, each over the other slots' bytes. With
    // IgnoreHeldType2, edit locks held by others do not stop a transaction edit request.
    for (std::int32_t H = 0; H < KVRTableLockTypeCount; ++H) {
        const auto Held = TKVRTableLockType(H);
        if (KVRTableLocksCompatible(Held, LockType)) continue;
        if (IgnoreHeldType2 && Held == ltEdit && LockType == ltTransactionEdit) continue;
        if (IsLockedByOther(SessionID, Held)) return false;
    }
    return true;
}

bool TKVRTableLocksFile::LockRecord(std::int32_t SessionID, const TKVRRecordID& RecordID) {
    TKVRInternalDBDirectAccessFile& TheFile = File(errLocksFileRecordNil);
    // The byte is taken before the ID is written, so a failed byte leaves the stored ID untouched.
    if (!TheFile.LockByte(ByteOf(SessionID, ltRecord))) return false;
    std::uint8_t Stored[TKVRRecordID::StoredSize];
    RecordID.Store(Stored);
    try {
        TheFile.DirectWriteBuffer(Stored, TKVRRecordID::StoredSize,
                                  RecordIDsOffset(FMaxConnections) + TKVRRecordID::StoredSize * SessionID);
    } catch (...) {
        // A byte without its record ID would make others compare against a stale one.
        TheFile.UnlockByte(ByteOf(SessionID, ltRecord));
        throw;
    }
    return true;
}

// The record ID is not needed: a slot has one record byte per locks file, so the byte alone names
// the lock.
bool TKVRTableLocksFile::UnlockRecord(std::int32_t SessionID, const TKVRRecordID&) {
    TKVRInternalDBDirectAccessFile& TheFile = File(errLocksFileUnlockRecordNil);
    return TheFile.UnlockByte(ByteOf(SessionID, ltRecord));
}

TKVRRecordID TKVRTableLocksFile::StoredRecordID(std::int32_t SessionID) {
    TKVRInternalDBDirectAccessFile& TheFile = File(errLocksFileRecordOtherNil);
    // Called only for its checks, so a bad type or slot raises before the read.
    ByteOf(SessionID, ltRecord);
    std::uint8_t Stored[TKVRRecordID::StoredSize];
    TheFile.DirectReadBuffer(Stored, TKVRRecordID::StoredSize,
                             RecordIDsOffset(FMaxConnections) + TKVRRecordID::StoredSize * SessionID);
    return TKVRRecordID::Load(Stored);
}

bool TKVRTableLocksFile::IsRecordLockedByOther(std::int32_t SessionID, const TKVRRecordID& RecordID) {
    TKVRInternalDBDirectAccessFile& TheFile = File(errLocksFileRecordOtherNil);
    // When no other slot holds any record byte, the ID table is not read at all.
    if (!IsLockedByOther(SessionID, ltRecord)) return false;
    // One read of every slot's ID; only the slots naming the record have their byte tested.
    const std::int32_t N = FMaxConnections;
    std::vector<std::uint8_t> IDs(std::size_t(N) * TKVRRecordID::StoredSize);
    TheFile.DirectReadBuffer(IDs.data(), std::int32_t(IDs.size()), RecordIDsOffset(N));
    for (std::int32_t Slot = 0; Slot < N; ++Slot) {
        if (Slot == SessionID) continue;
        if (TKVRRecordID::Load(IDs.data() + std::size_t(Slot) * TKVRRecordID::StoredSize) != RecordID) continue;
        if (TheFile.IsByteLocked(std::int32_t(ltRecord) * N + Slot)) return true;
    }
    return false;
}

bool TKVRTableLocksFile::LockFile() {
    if (!FFile) throw EKVRException::Fmt(errLocksFileNotOpen, "The table locks file is not open (%s)", {"LockFile"});
    return FFile->LockFile();
}

bool TKVRTableLocksFile::UnlockFile() {
    if (!FFile) throw EKVRException::Fmt(errLocksFileNotOpen, "The table locks file is not open (%s)", {"UnlockFile"});
    return FFile->UnlockFile();
}

// ---- TKVRTableLockList ----------------------------------------------------------------------------------

TKVRTableLockList::TEntry* TKVRTableLockList::Find(TKVRTableLockType LockType, std::int32_t TableKey) {
    for (TEntry& E : FEntries)
        if (E.LockType == LockType && E.TableKey == TableKey) return &E;
    return nullptr;
}

// Except leaves out the entries of one type; LockTable passes the requested type, so an entry of
// that same type never makes a new lock count as covered.
bool TKVRTableLockList::Covered(TKVRTableLockType LockType, std::int32_t TableKey, TKVRTableLockType Except) const {
    for (const TEntry& E : FEntries)
        if (E.TableKey == TableKey && E.LockType != Except && KVRTableLockCovers(E.LockType, LockType)) return true;
    return false;
}

// The index is recovered from the pointer's distance to the first entry, so Entry must point into
// this list's FEntries.
void TKVRTableLockList::Erase(const TEntry* Entry) { FEntries.erase(FEntries.begin() + (Entry - FEntries.data())); }

// ---- TKVRDatabaseTableLockManager -----------------------------------------------------------------------

TKVRDatabaseTableLockManager::TKVRDatabaseTableLockManager(std::int32_t MaxConnections,
                                                           TKVRDiskPageManager& PageManager,
                                                           TKVRDatabaseLock* DatabaseLock)
    : FMaxConnections(std::max(MaxConnections, 0)),
      FPageManager(PageManager),
      FDatabaseLock(DatabaseLock),
      FLists(std::size_t(FMaxConnections)) {}

TKVRDatabaseTableLockManager::~TKVRDatabaseTableLockManager() = default;

void TKVRDatabaseTableLockManager::CheckReleased() const {
    // Any session with an entry left raises, whether the entry is applied or only covered.
    for (const TKVRTableLockList& L : FLists)
        if (!L.Empty()) throw EKVRException(errTableLocksRemain, "Some table locks still exist");
}

bool TKVRDatabaseTableLockManager::HoldsLocks(std::int32_t SessionID) const {
    // A session out of range answers False here instead of raising as ListOf does.
    return SessionID >= 0 && SessionID < FMaxConnections && !FLists[std::size_t(SessionID)].Empty();
}

const TKVRTableLockList& TKVRDatabaseTableLockManager::List(std::int32_t SessionID) const {
    // The const_cast only reuses ListOf's range check; the list is answered const.
    return const_cast<TKVRDatabaseTableLockManager*>(this)->ListOf(SessionID);
}

TKVRTableLockList& TKVRDatabaseTableLockManager::ListOf(std::int32_t SessionID) {
    if (SessionID < 0 || SessionID >= FMaxConnections)
        throw EKVRException(errTableLockSlot,
                            "Cannot set table lock. Try to repair database or to increase number of allowed connections");
    return FLists[std::size_t(SessionID)];
}

void TKVRDatabaseTableLockManager::Pause(std::int32_t Ms, bool Held) {
    // Held means the caller took the manager's lock on purpose, and it stays held through the
    // sleep.
    if (Held) {
        platform::Sleep(Ms);
        return;
    }
    // The manager's lock is freed for the sleep so that other sessions can take and release locks;
    // TRelock takes it back on every way out.
    FLock.Unlock();
    struct TRelock {
        TKVRDatabaseLock& Lock;
        ~TRelock() { Lock.Lock(); }
    } Relock{FLock};
    // The database object's lock comes before the manager's: it may only go when the manager's is free.
    std::optional<TKVRDatabaseLockRelease> Database;
    // Only when this thread's hold on the manager's lock has dropped to zero; a nested hold keeps
    // the database object's lock too. Database is declared after Relock, so it ends first and the
    // manager's lock is taken back last.
    if (FDatabaseLock && FLock.HeldByCurrentThread() == 0) Database.emplace(*FDatabaseLock);
    platform::Sleep(Ms);
}

bool TKVRDatabaseTableLockManager::WaitFileLock(TKVRTableLocksFile& LocksFile, bool Owned) {
    // Owned means the session's exclusive lock is this lock byte, so it is held already and needs
    // no new take.
    if (Owned) return true;
    const platform::TRetryBudget Budget = platform::SystemPolicy().TableLocksFileLock;
    for (std::int32_t Try = 0; Try < Budget.Tries; ++Try) {
        if (LocksFile.LockFile()) return true;
        // Each wait runs with the manager's lock freed, since Held is false.
        Pause(Budget.DelayMs, false);
    }
    return false;
}

bool TKVRDatabaseTableLockManager::LockTable(std::int32_t SessionID, TKVRTableLockType LockType,
                                             TKVRTableLocksFile& LocksFile, std::int32_t Tries, std::int32_t Delay,
                                             bool InManagerLock, bool IgnoreHeldType2) {
    CheckType(LockType);
    // Nothing is recorded when AloneOnFile answers True, and UnlockTable returns early the same
    // way, so there is nothing to release later.
    if (AloneOnFile()) return true;
    // Callers with InManagerLock hold FLock already; for them, Pause also sleeps without freeing
    // it.
    TManagerLockScope Scope(FLock, !InManagerLock);
    TKVRTableLockList& List = ListOf(SessionID);
    // The locks file's start page is the table's key in the session's list.
    const std::int32_t Table = LocksFile.GetStartPageNo();
    if (TKVRTableLockList::TEntry* Held = List.Find(LockType, Table)) {
        if (LockType == ltEdit) return false;  // an edit lock is never taken twice
        // A repeat of any other type only counts up; UnlockTable counts down and releases the byte
        // when the count is 1.
        ++Held->Count;
        return true;
    }
    // A lock covered by another type this session holds on the table needs no byte now: it is
    // recorded unapplied, and ApplyCovered gives it a byte when a lock covering it is released.
    // Its Flag is set, so a covered transaction edit lock does not let LockRecord skip the record
    // byte.
    if (List.Covered(LockType, Table, LockType)) {
        List.Add({LockType, Table, 1, false, true, {}});
        return true;
    }
    // The exclusive lock has no byte to check the slot by: a slot the table has no bytes for gets none.
    LocksFile.CheckSlot(SessionID);
    List.Reserve();  // once a byte is taken its entry must follow
    // Each try takes the file's lock byte first, so no other process changes the bytes between
    // CanLock and the take; the scope releases the lock byte at the end of the try unless it is
    // kept.
    for (std::int32_t Try = 0; Try < Tries; ++Try) {
        if (LocksFile.LockFile()) {
            TFileLockScope FileLock(LocksFile, true);
            if (LocksFile.CanLock(SessionID, LockType, IgnoreHeldType2)) {
                // Exclusive is the file's lock byte itself, kept held after the scope; other types
                // take their own byte, and the file's lock goes.
                if (LockType == ltExclusive)
                    FileLock.Keep();
                else if (!LocksFile.LockTable(SessionID, LockType))
                    throw EKVRException(errTableLockByte, "Cannot set table lock");
                List.Add({LockType, Table, 1, true, IgnoreHeldType2, {}});
                return true;
            }
        }
        // The wait is half of Delay plus a random share, so processes retrying together spread
        // out.
        Pause(Delay / 2 + platform::Random(Delay / 2), InManagerLock);
    }
    return false;
}

bool TKVRDatabaseTableLockManager::ApplyCovered(TKVRTableLockList& List, TKVRTableLockType LockType,
                                                TKVRTableLocksFile& LocksFile) {
    const std::int32_t Table = LocksFile.GetStartPageNo();
    // The session number is the list's position in FLists, so List must be one of the manager's
    // own lists.
    const std::int32_t SessionID = std::int32_t(&List - FLists.data());
    bool AllApplied = true;
    for (TKVRTableLockList::TEntry& E : List.Entries()) {
        // Only the unapplied entries of this table that the released lock covers are handled.
        // Releasing an exclusive lock while a covered write entry is unapplied first takes the
        // write byte, so the table is never left without it.
        if (E.TableKey != Table || E.Applied || !KVRTableLockCovers(LockType, E.LockType)) continue;
        // A covered record lock gets its record ID beside its byte, as a lock taken on its own does.
        const bool Locked = E.LockType == ltRecord ? LocksFile.LockRecord(SessionID, E.RecordID)
                                                   : LocksFile.LockTable(SessionID, E.LockType);
        if (Locked)
            E.Applied = true;
        else
            AllApplied = false;  // a covered lock left without a byte would admit what it must refuse
    }
    return AllApplied;
}

template <typename F>
bool TKVRDatabaseTableLockManager::ReleaseByte(TKVRTableLockList& List, const TKVRTableLockList::TEntry& Removed,
                                               TKVRTableLocksFile& LocksFile, bool OwnsFileLock, F&& Unlock,
                                               std::int32_t NotHeldCode, const char* NotHeldMessage) {
    // Until the byte is released the lock is still held: a failure, raised or not, gives the entry back as
    // it was (a transaction edit lock taken without IgnoreHeldType2 keeps covering record locks).
    TUnlocked Result = TUnlocked::Kept;
    try {
        // When the file's lock cannot be had, Result stays Kept and the entry goes back. With
        // OwnsFileLock the lock byte is this session's already, and the scope leaves it alone.
        if (WaitFileLock(LocksFile, OwnsFileLock)) {
            TFileLockScope FileLock(LocksFile, !OwnsFileLock);
            // Unlock runs only once every covered entry has its byte; otherwise the released lock
            // stays held.
            if (ApplyCovered(List, Removed.LockType, LocksFile)) Result = Unlock();
        }
    } catch (...) {
        List.Add(Removed);
        throw;
    }
    // A byte this handle did not hold: there is no lock to give back.
    if (Result == TUnlocked::NotHeld) throw EKVRException(NotHeldCode, NotHeldMessage);
    // Kept puts the entry back with its count as before, and the caller sees False.
    if (Result == TUnlocked::Kept) List.Add(Removed);
    return Result == TUnlocked::Released;
}

bool TKVRDatabaseTableLockManager::UnlockTable(std::int32_t SessionID, TKVRTableLockType LockType, bool Force,
                                               bool IgnoreMissing, TKVRTableLocksFile& LocksFile) {
    CheckType(LockType);
    if (AloneOnFile()) return true;
    // The manager's lock is taken here even when the caller holds it already, as
    // LockModifiedTablesForCommit and ReleaseTransactionLocks do.
    TManagerLockScope Scope(FLock, true);
    TKVRTableLockList& List = ListOf(SessionID);
    const std::int32_t Table = LocksFile.GetStartPageNo();
    TKVRTableLockList::TEntry* Held = List.Find(LockType, Table);
    if (Held == nullptr) {
        if (IgnoreMissing) return true;
        throw EKVRException(errTableLockNotFound, "Cannot remove table lock. Lock not found");
    }
    // Force drops the entry whatever its count: an entry counted 3 is released at once.
    if (Held->Count > 1 && !Force) {
        --Held->Count;
        return true;
    }
    const TKVRTableLockList::TEntry Removed = *Held;  // as it was, for a release that fails
    List.Erase(Held);
    // An unapplied entry was covered and never had a byte, so removing it is the whole release.
    if (!Removed.Applied) return true;

    // The session's exclusive lock is the file's lock byte: it is not taken again for the other types.
    const bool OwnsFileLock = LockType == ltExclusive || List.Find(ltExclusive, Table) != nullptr;
    // For an exclusive release the scope leaves the file's lock alone and the Unlock below
    // releases it; a failed file unlock keeps the entry. A byte of another type that this handle
    // does not hold raises errTableUnlockByte.
    return ReleaseByte(List, Removed, LocksFile, OwnsFileLock, [&] {
        if (LockType == ltExclusive) return LocksFile.UnlockFile() ? TUnlocked::Released : TUnlocked::Kept;
        return LocksFile.UnlockTable(SessionID, LockType) ? TUnlocked::Released : TUnlocked::NotHeld;
    }, errTableUnlockByte, "Cannot unlock table");
}

bool TKVRDatabaseTableLockManager::LockRecord(std::int32_t SessionID, TKVRTableLocksFile& LocksFile,
                                              const TKVRRecordID& RecordID, std::int32_t Tries, std::int32_t Delay) {
    // The retries also have a time limit: with Delay 50 and Tries 20, the loop stops once 1000
    // ticks have passed, even with tries left. Negative values count as zero.
    const std::uint64_t Budget = std::uint64_t(std::max(Delay, 0)) * std::uint64_t(std::max(Tries, 0));
    const std::uint64_t Start = platform::GetTickCount();
    TManagerLockScope Scope(FLock, true);
    TKVRTableLockList& List = ListOf(SessionID);
    const std::int32_t Table = LocksFile.GetStartPageNo();
    // One record lock per session and table: the slot stores a single record ID, so a second
    // record is refused.
    if (List.Find(ltRecord, Table) != nullptr) return false;
    const TKVRTableLockList::TEntry* Transaction = List.Find(ltTransactionEdit, Table);
    // Under this session's exclusive lock, or a transaction edit lock whose Flag is clear, the
    // record lock is recorded unapplied, with no byte and no stored ID.
    if (List.Find(ltExclusive, Table) != nullptr || (Transaction != nullptr && !Transaction->Flag)) {
        List.Add({ltRecord, Table, 1, false, false, RecordID});
        return true;
    }
    List.Reserve();
    for (std::int32_t Try = 0; Try < Tries; ++Try) {
        if (LocksFile.LockFile()) {
            TFileLockScope FileLock(LocksFile, true);
            // Another slot conflicts only when it holds its record byte and its stored ID equals
            // RecordID; the file's lock keeps both from changing during the test.
            if (!LocksFile.IsRecordLockedByOther(SessionID, RecordID)) {
                if (!LocksFile.LockRecord(SessionID, RecordID)) throw EKVRException(errRecordLockByte, "Cannot lock record");
                List.Add({ltRecord, Table, 1, true, false, RecordID});
                return true;
            }
        }
        Pause(Delay, false);
        // The time check follows the pause, so the last wait always runs to its end; a zero budget
        // stops after the first failed try.
        if (platform::GetTickCount() - Start >= Budget) break;
    }
    return false;
}

bool TKVRDatabaseTableLockManager::UnlockRecord(std::int32_t SessionID, TKVRTableLocksFile& LocksFile,
                                                const TKVRRecordID& RecordID) {
    TManagerLockScope Scope(FLock, true);
    TKVRTableLockList& List = ListOf(SessionID);
    const std::int32_t Table = LocksFile.GetStartPageNo();
    TKVRTableLockList::TEntry* Held = List.Find(ltRecord, Table);
    // With no record lock on this table the answer is False instead of an error as in UnlockTable.
    if (Held == nullptr) return false;
    const TKVRTableLockList::TEntry Removed = *Held;
    List.Erase(Held);
    if (!Removed.Applied) return true;
    return ReleaseByte(List, Removed, LocksFile, List.Find(ltExclusive, Table) != nullptr, [&] {
        return LocksFile.UnlockRecord(SessionID, RecordID) ? TUnlocked::Released : TUnlocked::NotHeld;
    }, errRecordUnlockByte, "Cannot unlock record");
}

bool TKVRDatabaseTableLockManager::IsRecordLockedByOther(std::int32_t SessionID, TKVRTableLocksFile& LocksFile,
                                                         const TKVRRecordID& RecordID) {
    TManagerLockScope Scope(FLock, true);
    return LocksFile.IsRecordLockedByOther(SessionID, RecordID);
}

bool TKVRDatabaseTableLockManager::LockModifiedTablesForCommit(std::int32_t SessionID) {
    TManagerLockScope Scope(FLock, true);
    TKVRTableLockList& List = ListOf(SessionID);
    if (List.Empty()) return true;
    std::vector<std::int32_t> Tables;
    // A table whose transaction edit is already under a lock that covers write needs no new write
    // lock; transaction edit entries do not count as covering here.
    for (const TKVRTableLockList::TEntry& E : List.Entries())
        if (E.LockType == ltTransactionEdit && !List.Covered(ltWrite, E.TableKey, ltTransactionEdit))
            Tables.push_back(E.TableKey);
    const platform::TRetryBudget Budget = platform::SystemPolicy().CommitWriteLock;
    std::vector<std::int32_t> Taken;
    // Only the write locks this commit took go again: earlier ones belong to their own holders.
    const auto ReleaseTaken = [this, SessionID, &List, &Taken] {
        // Each table's locks file is opened anew by its start page, which is the key its entries
        // carry.
        for (const std::int32_t Table : Taken) {
            TKVRTableLocksFile File(FPageManager);
            File.OpenFile(Table);
            UnlockTable(SessionID, ltWrite, false, false, File);
            // UnlockTable puts the entry back when its byte could not be released; finding it here
            // turns that into an error.
            if (List.Find(ltWrite, Table) != nullptr)
                throw EKVRException(errCommitLocksRemain, "Some table locks still exist");
        }
    };
    try {
        for (const std::int32_t Table : Tables) {
            TKVRTableLocksFile File(FPageManager);
            File.OpenFile(Table);
            // InManagerLock is true because the scope above holds FLock already, so waits between
            // tries keep it.
            if (!LockTable(SessionID, ltWrite, File, Budget.Tries, Budget.DelayMs, true, true)) {
                ReleaseTaken();
                return false;
            }
            Taken.push_back(Table);
        }
    } catch (...) {
        try {
            ReleaseTaken();
        } catch (...) {
        }
        throw;  // the first fault is the one reported
    }
    return true;
}

bool TKVRDatabaseTableLockManager::ReleaseTransactionLocks(std::int32_t SessionID) {
    TManagerLockScope Scope(FLock, true);
    TKVRTableLockList& List = ListOf(SessionID);
    std::vector<std::int32_t> RecordTables;
    for (const TKVRTableLockList::TEntry& E : List.Entries())
        if (E.LockType == ltRecord) RecordTables.push_back(E.TableKey);
    const platform::TRetryBudget Budget = platform::SystemPolicy().KeepEditLock;
    // Edit locks come first: when one cannot be had the answer is False with every transaction
    // edit and write lock still held. Edit locks taken for earlier tables stay.
    for (const std::int32_t Table : RecordTables) {
        // A record still locked after the transaction keeps its table under an edit lock; one the
        // session holds already is enough.
        if (List.Find(ltEdit, Table) != nullptr) continue;
        TKVRTableLocksFile File(FPageManager);
        File.OpenFile(Table);
        if (!LockTable(SessionID, ltEdit, File, Budget.Tries, Budget.DelayMs, true, true)) return false;
    }
    // The entries are copied out first, since UnlockTable erases from List while it is being
    // walked.
    std::vector<std::pair<TKVRTableLockType, std::int32_t>> Release;
    for (const TKVRTableLockList::TEntry& E : List.Entries())
        if (E.LockType == ltTransactionEdit || E.LockType == ltWrite) Release.emplace_back(E.LockType, E.TableKey);
    for (const auto& [Type, Table] : Release) {
        TKVRTableLocksFile File(FPageManager);
        File.OpenFile(Table);
        // Force drops each entry whatever its count, so repeated transaction locks all go at once.
        UnlockTable(SessionID, Type, true, false, File);
    }
    return true;
}

// ---- TKVRDiskTableLocks -------------------------------------------------------------------------------

TKVRDiskTableLocks::TKVRDiskTableLocks(TKVRDatabaseTableLockManager& Manager, TKVRDiskPageManager& PageManager,
                                       std::int32_t TableID)
    : FManager(Manager), FPageManager(PageManager), FTableID(TableID), FLocksFile(PageManager) {}

bool TKVRDiskTableLocks::LockTable(std::int32_t SessionID, TKVRTableLockType LockType, std::int32_t Tries,
                                   std::int32_t Delay, bool IgnoreHeldType2) {
    // When Shared() is false nothing is locked and the cache counts stay as they are.
    if (!Shared()) return true;
    if (!FManager.LockTable(SessionID, LockType, FLocksFile, Tries, Delay, false, IgnoreHeldType2)) return false;
    // The cache manager's read and write counts rise only once the lock is held, and UnlockTable
    // lowers them to match.
    if (LockType == ltRead) FPageManager.PagesCacheManager().IncReadLock(SessionID, FTableID);
    if (LockType == ltWrite) FPageManager.PagesCacheManager().IncWriteLock(SessionID, FTableID);
    return true;
}

bool TKVRDiskTableLocks::UnlockTable(std::int32_t SessionID, TKVRTableLockType LockType, bool IgnoreMissing) {
    if (!Shared()) return true;
    const auto Released = [this, SessionID, LockType] {
        if (LockType == ltRead) FPageManager.PagesCacheManager().DecReadLock(SessionID, FTableID);
        if (LockType == ltWrite) FPageManager.PagesCacheManager().DecWriteLock(SessionID, FTableID);
    };
    try {
        // A False answer means the release was kept; the lock is still held, so the counts stay as
        // they are.
        if (!FManager.UnlockTable(SessionID, LockType, false, IgnoreMissing, FLocksFile)) return false;
    } catch (const EKVRException& E) {
        // The lock is gone though its byte was not this handle's: its period ends all the same.
        if (E.NativeError() == errTableUnlockByte) Released();
        throw;
    }
    Released();
    return true;
}

bool TKVRDiskTableLocks::LockRecord(std::int32_t SessionID, const TKVRRecordID& RecordID, std::int32_t Tries,
                                    std::int32_t Delay) {
    // When the table is not shared, every record lock succeeds at once.
    return !Shared() || FManager.LockRecord(SessionID, FLocksFile, RecordID, Tries, Delay);
}

bool TKVRDiskTableLocks::UnlockRecord(std::int32_t SessionID, const TKVRRecordID& RecordID) {
    return !Shared() || FManager.UnlockRecord(SessionID, FLocksFile, RecordID);
}

bool TKVRDiskTableLocks::IsRecordLockedByOther(std::int32_t SessionID, const TKVRRecordID& RecordID) {
    // When the table is not shared the answer is False without asking the manager.
    return Shared() && FManager.IsRecordLockedByOther(SessionID, FLocksFile, RecordID);
}
