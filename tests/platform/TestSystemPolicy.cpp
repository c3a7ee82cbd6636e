/*
 * Tests the process-wide system policy: its default retry budgets, swapping it for a scope, and
 * the helpers that read its hooks. `platform::SystemPolicy()` returns the policy in force.
 * `TScopedSystemPolicy` installs a copy and puts the previous one back when it goes out of scope.
 * `Sleep`, `GetTickCount`, `Random`, `RandomRange` and `LocalNow` go through the policy's hooks
 * when they are set, and through the machine otherwise.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>

#include "platform/SystemPolicy.h"

namespace {

TEST(SystemPolicy, DefaultsAreTheSystemsFigures) {
    const platform::TSystemPolicy P;
    struct Case {
        const char* Name;
        platform::TRetryBudget Budget;
        std::int32_t Tries, DelayMs;
    };
    const Case Cases[] = {
        {"database lock", P.DatabaseLock, 4500, 20},
        {"database-tables lock", P.DatabaseTablesLock, 200, 20},
        {"object-ID lock", P.NextObjectIDLock, 4500, 20},
        {"sessions file lock", P.SessionsFileLock, 4500, 20},
        {"reconnect", P.Reconnect, 3, 1000},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(C.Budget.Tries, C.Tries) << C.Name;
        EXPECT_EQ(C.Budget.DelayMs, C.DelayMs) << C.Name;
    }
    // No test scope is active here, so the built-in budget of 4500 tries applies.
    EXPECT_EQ(platform::SystemPolicy().DatabaseLock.Tries, 4500) << "in force unless a test replaces it";
}

TEST(SystemPolicy, ScopedPolicyIsRestored) {
    std::int32_t Slept = 0;
    {
        platform::TSystemPolicy P;
        P.DatabaseLock = {3, 1};
        P.Sleep = [&](std::int32_t Ms) { Slept += Ms; };
        P.TickCount = [] { return std::uint64_t{42}; };
        // All ones is the largest 32-bit draw, so it shows the top of each half-open range: 9999
        // for `Random(10000)` and 254 for `RandomRange(0, 255)`.
        P.Random32 = [] { return 0xFFFFFFFFu; };
        platform::TScopedSystemPolicy Scope(P);
        EXPECT_EQ(platform::SystemPolicy().DatabaseLock.Tries, 3);
        platform::Sleep(20);
        // A zero sleep leaves the recorded total at 20.
        platform::Sleep(0);
        EXPECT_EQ(Slept, 20);
        EXPECT_EQ(platform::GetTickCount(), 42u);
        EXPECT_EQ(platform::Random(10000), 9999) << "the largest draw stays below the range";
        EXPECT_EQ(platform::RandomRange(0, 255), 254);
    }
    EXPECT_EQ(platform::SystemPolicy().DatabaseLock.Tries, 4500);
    // Once the scope ends, the previous policy is back, and it has no `Sleep` hook.
    EXPECT_FALSE(platform::SystemPolicy().Sleep);
}

TEST(SystemPolicy, RandomStaysInRange) {
    std::set<std::int32_t> Seen;
    for (int I = 0; I < 5000; ++I) {
        const std::int32_t R = platform::RandomRange(0, 255);
        ASSERT_GE(R, 0);
        ASSERT_LT(R, 255);
        Seen.insert(R);
        const std::int32_t Q = platform::Random(3);
        ASSERT_GE(Q, 0);
        ASSERT_LT(Q, 3);
    }
    // 5000 draws over 255 values should reach every value.
    EXPECT_EQ(Seen.size(), 255u) << "every value 0..254 is drawn";
    EXPECT_EQ(platform::Random(0), 0);
    EXPECT_EQ(platform::RandomRange(7, 7), 7);
    // Ranges of width zero or one give their lower end, even at `INT32_MIN`.
    EXPECT_EQ(platform::RandomRange(INT32_MIN, INT32_MIN + 1), INT32_MIN);
}

TEST(SystemPolicy, TickCountNeverGoesBack) {
    const std::uint64_t A = platform::GetTickCount();
    const std::uint64_t B = platform::GetTickCount();
    EXPECT_LE(A, B);
}

}  // namespace

namespace {

// Sets TZ for the scope (a POSIX zone text needs no zone files) and restores it.
class TScopedTimeZone {
public:
    explicit TScopedTimeZone(const char* Zone) {
        // The old value is kept so the destructor can restore it, or unset `TZ` if there was none.
        if (const char* Old = std::getenv("TZ")) FOld = Old, FHadOld = true;
        setenv("TZ", Zone, 1);
        // `tzset` rereads `TZ`, so later local-time conversions use the new zone.
        tzset();
    }
    ~TScopedTimeZone() {
        if (FHadOld) setenv("TZ", FOld.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string FOld;
    bool FHadOld = false;
};

// The system clock in days since 1899-12-30, as UTC.
double UtcNowDays() { return static_cast<double>(std::time(nullptr)) / 86400.0 + 25569.0; }

}  // namespace

TEST(SystemPolicy, LocalNowIsTheWallClockInTheMachinesZone) {
    const double OneSecond = 1.0 / 86400.0;
    {
        TScopedTimeZone Zone("UTC0");
        // 25569 is the day number of 1970-01-01; the two-second tolerance allows for the clock
        // ticking between the two reads.
        EXPECT_NEAR(platform::LocalNow(), UtcNowDays(), 2 * OneSecond);
    }
    {
        // Five and a half hours east of Greenwich, and seven west: whole and half-hour offsets both ways.
        TScopedTimeZone Zone("XST-05:30");
        // POSIX zone offsets are inverted, so "-05:30" is ahead of UTC: local minus UTC is 5.5/24
        // ≈ 0.229 days.
        EXPECT_NEAR(platform::LocalNow() - UtcNowDays(), 5.5 / 24.0, 2 * OneSecond);
    }
    {
        TScopedTimeZone Zone("YST07");
        EXPECT_NEAR(platform::LocalNow() - UtcNowDays(), -7.0 / 24.0, 2 * OneSecond);
    }
    // The policy's clock replaces it.
    platform::TSystemPolicy P;
    P.LocalNow = [] { return 38000.75; };
    // With the fixed clock installed, `LocalNow` returns day 38000 at 18:00 exactly, whatever the
    // zone.
    platform::TScopedSystemPolicy Scope(P);
    EXPECT_EQ(platform::LocalNow(), 38000.75);
}
