#pragma once
// The timing and chance policy of the process: every retry budget, every sleep, the millisecond clock, the
// wall clock and the pseudo-random numbers go through here, so that tests can shrink a 90-second lock wait to a few
// milliseconds, count sleeps instead of sleeping, or make random draws repeatable.
//
// The defaults are the system's own figures. The policy is read without a lock: replace it only while no
// other thread of the process uses it (tests do so at their start, through TScopedSystemPolicy).

#include <cstdint>
#include <functional>

namespace platform {

// How often a lock attempt is made and how long to sleep after each failed one.
struct TRetryBudget {
    std::int32_t Tries;    // attempts, at least 1 to try at all
    std::int32_t DelayMs;  // sleep after every failed attempt, the last one included
};

struct TSystemPolicy {
    TRetryBudget DatabaseLock{4500, 20};        // the database lock byte of a database file
    TRetryBudget DatabaseTablesLock{200, 20};   // the database-tables lock byte
    TRetryBudget NextObjectIDLock{4500, 20};    // the object-ID counter's lock byte
    TRetryBudget SessionsFileLock{4500, 20};    // the sessions file's lock byte
    TRetryBudget Reconnect{3, 1000};            // reopening a file whose handle went bad (sleep between tries)
    // Table locks. For these the delay is a base: each sleep lasts Delay/2 + Random(Delay/2) ms.
    TRetryBudget TableOpenLock{50, 100};        // a table opened shared or exclusively
    TRetryBudget TableReadLock{2250, 40};       // the read lock around every read of a table
    TRetryBudget CommitWriteLock{900, 100};     // a transaction's tables locked for writing at its commit
    TRetryBudget KeepEditLock{900, 100};        // the edit lock kept after a transaction on a locked record
    // Record editing through a cursor. Edit's table lock and the record locks are retried inside the lock
    // manager (its sleeps as above); Post's and Delete's table locks are single attempts, DelayMs apart,
    // with the database lock released for each sleep.
    TRetryBudget EditTableLock{900, 100};       // the edit lock Edit takes on the table
    TRetryBudget RecordLock{15, 100};           // the record lock of Edit and Delete
    TRetryBudget PostTableLock{2250, 40};       // the write lock Post takes on the table
    TRetryBudget DeleteTableLock{900, 100};     // the write lock Delete takes on the table
    TRetryBudget OpenBlobReadLock{2250, 40};    // the read lock around opening a BLOB field
    // The table component's own table locks (single attempts through the cursor, sleeps as above).
    TRetryBudget AddIndexLock{50, 100};         // the exclusive lock around building a new index
    TRetryBudget RangeReadLock{900, 100};       // the read lock around repositioning on a new key range
    // A query's base tables while its operator tree is opened: each attempt read-locks every table through
    // its cursor (QueryTableReadLock, single tries DelayMs apart), gives back what it took when one is
    // refused, and sleeps QueryTablesLock.DelayMs before the next attempt.
    TRetryBudget QueryTablesLock{900, 100};
    TRetryBudget QueryTableReadLock{2, 20};
    // The statements that change rows: the write lock on their table (tries DelayMs apart), and the attempts
    // of an UPDATE that met another connection's lock (DelayMs between them).
    TRetryBudget ChangeWriteLock{1125, 80};
    TRetryBudget UpdateAttempts{15, 100};
    // The table locks file's own lock byte around a release: each sleep lasts exactly DelayMs.
    TRetryBudget TableLocksFileLock{4500, 20};

    // Empty functions mean the defaults: a real sleep, a steady millisecond clock, and a pseudo-random
    // generator seeded once per process from the kernel.
    std::function<void(std::int32_t Ms)> Sleep;
    std::function<std::uint64_t()> TickCount;
    std::function<std::uint32_t()> Random32;  // uniformly distributed 32-bit values
    // The wall clock: the local date and time as days since 1899-12-30, the time of day as the fraction.
    std::function<double()> LocalNow;
};

// The policy in force.
const TSystemPolicy& SystemPolicy();

// Puts P in force for the process. For tests and start-up only (see above).
void SetSystemPolicy(const TSystemPolicy& P);

// Puts a policy in force for its lifetime and restores the one before on destruction.
class TScopedSystemPolicy {
public:
    explicit TScopedSystemPolicy(const TSystemPolicy& P);
    ~TScopedSystemPolicy();
    TScopedSystemPolicy(const TScopedSystemPolicy&) = delete;
    TScopedSystemPolicy& operator=(const TScopedSystemPolicy&) = delete;

private:
    TSystemPolicy FSaved;
};

// Sleeps Ms milliseconds through the policy; Ms <= 0 returns at once.
void Sleep(std::int32_t Ms);

// Milliseconds since an arbitrary start, never going backwards.
std::uint64_t GetTickCount();

// A pseudo-random integer in 0 .. Range - 1; 0 when Range <= 0.
std::int32_t Random(std::int32_t Range);

// The local date and time now (millisecond resolution), as days since 1899-12-30 with the time of day as
// the fraction: the system clock in the machine's time zone, or the policy's clock.
double LocalNow();

// A pseudo-random integer in From .. To - 1; From when To <= From.
std::int32_t RandomRange(std::int32_t From, std::int32_t To);

}  // namespace platform
