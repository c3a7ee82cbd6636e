/*
 * Tracks, per session and table, the read and write lock counts and the change counter recorded in
 * the current lock period, plus a per-session stack of tables in use. Every lock call goes through
 * ChangeCount, which resets a table's entry whenever its combined count crosses zero in either
 * direction. As a result, SetChangeCounter keeps only the first counter given inside a period.
 * GetCurrentChangeCounter reads the top of the in-use stack and reports that table's counter only
 * while it is locked and recorded. Entries are created on first lookup and found by linear scan;
 * only ForgetSession removes them.
 */
#include "engine/storage/disk/KVRDiskTablePagesCache.h"

#include <algorithm>
#include <iterator>

namespace {

// A reset entry looks like a fresh one: no counter recorded, and the counter at its default of -1.
void Reset(TKVRDiskTablePagesCacheManager::TTableInfo& Info) {
    Info.Recorded = false;
    Info.ChangeCounter = -1;
}

// Both kinds count toward one period. With one read and one write the sum is 2, so releasing the
// read leaves the period open.
bool Locked(const TKVRDiskTablePagesCacheManager::TTableInfo& Info) { return Info.ReadLocks + Info.WriteLocks > 0; }

}  // namespace

// Sessions are held by unique_ptr, so a returned pointer stays valid while other sessions are
// added. Below -2 nothing is made, and every caller treats nullptr as a no-op.
TKVRDiskTablePagesCacheManager::TSessionInfo* TKVRDiskTablePagesCacheManager::Session(std::int32_t SessionID) {
    if (SessionID < -2) return nullptr;
    for (const std::unique_ptr<TSessionInfo>& Info : FSessions)
        if (Info->SessionID == SessionID) return Info.get();
    FSessions.push_back(std::make_unique<TSessionInfo>());
    FSessions.back()->SessionID = SessionID;
    return FSessions.back().get();
}

// Removes every entry with this number together with its table entries and in-use stack. Pointers
// returned for it earlier become invalid.
void TKVRDiskTablePagesCacheManager::ForgetSession(std::int32_t SessionID) noexcept {
    FSessions.erase(std::remove_if(FSessions.begin(), FSessions.end(),
                                   [SessionID](const std::unique_ptr<TSessionInfo>& Info) {
                                       return Info->SessionID == SessionID;
                                   }),
                    FSessions.end());
}

// The result points into the session's TableInfos vector, and a later call that adds a table to
// the same session may move its elements. Use the pointer at once and do not keep it.
TKVRDiskTablePagesCacheManager::TTableInfo* TKVRDiskTablePagesCacheManager::Table(std::int32_t SessionID,
                                                                                  std::int32_t TableID) {
    TSessionInfo* Info = Session(SessionID);
    if (Info == nullptr) return nullptr;
    for (TTableInfo& T : Info->TableInfos)
        if (T.TableID == TableID) return &T;
    Info->TableInfos.push_back(TTableInfo{TableID});
    return &Info->TableInfos.back();
}

// Unlike Table, this only searches and never creates an entry, so it works on a const manager.
const TKVRDiskTablePagesCacheManager::TTableInfo* TKVRDiskTablePagesCacheManager::FindTableInfo(
    std::int32_t SessionID, std::int32_t TableID) const {
    for (const std::unique_ptr<TSessionInfo>& Info : FSessions) {
        if (Info->SessionID != SessionID) continue;
        for (const TTableInfo& T : Info->TableInfos)
            if (T.TableID == TableID) return &T;
    }
    return nullptr;
}

void TKVRDiskTablePagesCacheManager::ChangeCount(std::int32_t SessionID, std::int32_t TableID,
                                                 std::int32_t TTableInfo::*Count, bool Up) {
    TTableInfo* Info = Table(SessionID, TableID);
    if (Info == nullptr) return;
    // A period starts at the first lock and ends at the release of the last: both ends forget the counter.
    if (Up) {
        if (!Locked(*Info)) Reset(*Info);
        ++(Info->*Count);
    } else {
        // An unmatched release stays at 0 instead of going negative. If WriteLocks is also 0, the
        // entry is reset again.
        if (Info->*Count > 0) --(Info->*Count);
        if (!Locked(*Info)) Reset(*Info);
    }
}

void TKVRDiskTablePagesCacheManager::IncReadLock(std::int32_t SessionID, std::int32_t TableID) {
    ChangeCount(SessionID, TableID, &TTableInfo::ReadLocks, true);
}

void TKVRDiskTablePagesCacheManager::DecReadLock(std::int32_t SessionID, std::int32_t TableID) {
    ChangeCount(SessionID, TableID, &TTableInfo::ReadLocks, false);
}

void TKVRDiskTablePagesCacheManager::IncWriteLock(std::int32_t SessionID, std::int32_t TableID) {
    ChangeCount(SessionID, TableID, &TTableInfo::WriteLocks, true);
}

void TKVRDiskTablePagesCacheManager::DecWriteLock(std::int32_t SessionID, std::int32_t TableID) {
    ChangeCount(SessionID, TableID, &TTableInfo::WriteLocks, false);
}

// Goes through Table, so asking about an unseen table creates its entry, unlocked and unrecorded,
// and returns false.
bool TKVRDiskTablePagesCacheManager::IsChangeCounterRecorded(std::int32_t SessionID, std::int32_t TableID) {
    const TTableInfo* Info = Table(SessionID, TableID);
    return Info != nullptr && Locked(*Info) && Info->Recorded;
}

void TKVRDiskTablePagesCacheManager::SetChangeCounter(std::int32_t SessionID, std::int32_t TableID,
                                                      std::int32_t Counter) {
    TTableInfo* Info = Table(SessionID, TableID);
    // Outside a lock period another process may change the table at any moment: nothing is recorded.
    if (Info == nullptr || !Locked(*Info) || Info->Recorded) return;
    Info->Recorded = true;
    Info->ChangeCounter = Counter;
}

void TKVRDiskTablePagesCacheManager::PushTableInUse(std::int32_t SessionID, std::int32_t TableID) {
    if (TSessionInfo* Info = Session(SessionID)) Info->TablesInUse.push_back(TableID);
}

void TKVRDiskTablePagesCacheManager::PopTableInUse(std::int32_t SessionID, std::int32_t TableID) {
    TSessionInfo* Info = Session(SessionID);
    if (Info == nullptr) return;
    // The latest entry: with T, U, T nested, the inner T's end must leave U current, not T.
    const auto It = std::find(Info->TablesInUse.rbegin(), Info->TablesInUse.rend(), TableID);
    // std::next(It).base() is the forward iterator to the element It points at. With [T, U, T] and
    // T, the entry at index 2 is erased, leaving [T, U]. A table not in the stack changes nothing.
    if (It != Info->TablesInUse.rend()) Info->TablesInUse.erase(std::next(It).base());
}

bool TKVRDiskTablePagesCacheManager::GetCurrentChangeCounter(std::int32_t SessionID, std::int32_t& TableID,
                                                             std::int32_t& Counter) {
    TSessionInfo* Info = Session(SessionID);
    if (Info == nullptr || Info->TablesInUse.empty()) return false;
    // The stack's top is the current table. TableID and Counter are left untouched whenever false
    // is returned.
    const TTableInfo* Current = Table(SessionID, Info->TablesInUse.back());
    if (Current == nullptr || !Locked(*Current) || !Current->Recorded) return false;
    TableID = Current->TableID;
    Counter = Current->ChangeCounter;
    return true;
}
