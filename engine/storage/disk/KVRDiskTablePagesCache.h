#pragma once
// Which cached pages a session may use without asking the file, when several processes share the database.
//
// Another process may rewrite any page of a shared file. While a session holds a read or write table lock
// on a table, no other session can hold the other kind, so the table's pages on disk cannot change under
// it; and when the table's stored change counter is the same at the start of a later lock period, the
// table has not changed in between either. So a cached page this session validated for (table, counter)
// needs no look at the file while the session works on that table under that counter.
//
// Per session and table the manager keeps the read and write lock counts and the counter recorded in the
// current lock period; per session, the stack of tables in use (the last one is the table the session
// works on now). A lock period runs from the first read or write lock of the session on the table to the
// release of its last one; the table's entry is reset at both ends. A counter is only ever recorded inside
// a period: one loaded outside any lock proves nothing about the next read.
//
// The validity token of a page is the table's ID together with the counter, never the counter alone: a
// page another table gave up and this one reuses is never trusted because two small counters agree.
//
// Memory only. One manager belongs to each disk page manager. Not thread-safe: every call is made under
// the lock of the database object, like every call of the page manager that asks it.

#include <cstdint>
#include <memory>
#include <vector>

class TKVRDiskTablePagesCacheManager {
public:
    struct TTableInfo {
        std::int32_t TableID = 0;
        std::int32_t ReadLocks = 0;
        std::int32_t WriteLocks = 0;
        bool Recorded = false;
        std::int32_t ChangeCounter = -1;  // -1 when none is recorded
    };

    TKVRDiskTablePagesCacheManager() = default;
    TKVRDiskTablePagesCacheManager(const TKVRDiskTablePagesCacheManager&) = delete;
    TKVRDiskTablePagesCacheManager& operator=(const TKVRDiskTablePagesCacheManager&) = delete;

    // A granted read or write table lock, and its release. A release below 0 leaves the count at 0.
    void IncReadLock(std::int32_t SessionID, std::int32_t TableID);
    void DecReadLock(std::int32_t SessionID, std::int32_t TableID);
    void IncWriteLock(std::int32_t SessionID, std::int32_t TableID);
    void DecWriteLock(std::int32_t SessionID, std::int32_t TableID);

    // Whether the current lock period has recorded a counter; False whenever no lock is counted.
    bool IsChangeCounterRecorded(std::int32_t SessionID, std::int32_t TableID);
    // Records Counter as the period's, once per period and only inside one.
    void SetChangeCounter(std::int32_t SessionID, std::int32_t TableID, std::int32_t Counter);

    // The read frame of a table: the table becomes the session's current one, and stops being it. Frames
    // nest, the same table perhaps twice (T, U, T): a frame's end takes its own, the latest, entry away.
    void PushTableInUse(std::int32_t SessionID, std::int32_t TableID);
    void PopTableInUse(std::int32_t SessionID, std::int32_t TableID);

    // The token under which the session's current table is known not to change: True with TableID and
    // Counter when a table is current, is locked and has a recorded counter; False otherwise (every cached
    // page must then be compared with the file).
    bool GetCurrentChangeCounter(std::int32_t SessionID, std::int32_t& TableID, std::int32_t& Counter);

    // The session's slot is given back: its lock counts, recorded counters and tables in use go, so that the
    // next holder of the slot starts without a lock period.
    void ForgetSession(std::int32_t SessionID) noexcept;

    // The entry of a session and table, nullptr when none was ever made (for tests and diagnostics).
    const TTableInfo* FindTableInfo(std::int32_t SessionID, std::int32_t TableID) const;

private:
    struct TSessionInfo {
        std::int32_t SessionID = 0;
        std::vector<TTableInfo> TableInfos;  // in the order the session first named each table
        std::vector<std::int32_t> TablesInUse;
    };

    // The session's entry, made on first use; nullptr for a session number below -2.
    TSessionInfo* Session(std::int32_t SessionID);
    TTableInfo* Table(std::int32_t SessionID, std::int32_t TableID);
    // Count is one of the entry's two lock counts.
    void ChangeCount(std::int32_t SessionID, std::int32_t TableID, std::int32_t TTableInfo::*Count, bool Up);

    // A process has a few sessions, numbered up to the file's connection count: a short list, not an index.
    std::vector<std::unique_ptr<TSessionInfo>> FSessions;
};
