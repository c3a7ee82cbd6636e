#include "platform/SystemPolicy.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

namespace platform {

namespace {

TSystemPolicy& Current() {
    static TSystemPolicy P;
    return P;
}

std::uint32_t DefaultRandom32() {
    static std::mutex Guard;
    static std::mt19937 Engine{std::random_device{}()};
    std::lock_guard<std::mutex> L(Guard);
    return static_cast<std::uint32_t>(Engine());
}

// A value in 0 .. Span - 1 (Span <= 2^32). Multiply-shift keeps the draw unbiased enough for back-off
// and check bytes without a rejection loop.
std::uint64_t Draw(std::uint64_t Span) {
    const TSystemPolicy& P = Current();
    const std::uint32_t R = P.Random32 ? P.Random32() : DefaultRandom32();
    return (static_cast<std::uint64_t>(R) * Span) >> 32;
}

}  // namespace

const TSystemPolicy& SystemPolicy() { return Current(); }

void SetSystemPolicy(const TSystemPolicy& P) { Current() = P; }

TScopedSystemPolicy::TScopedSystemPolicy(const TSystemPolicy& P) : FSaved(Current()) { Current() = P; }

TScopedSystemPolicy::~TScopedSystemPolicy() { Current() = FSaved; }

void Sleep(std::int32_t Ms) {
    if (Ms <= 0) return;
    const TSystemPolicy& P = Current();
    if (P.Sleep)
        P.Sleep(Ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
}

std::uint64_t GetTickCount() {
    const TSystemPolicy& P = Current();
    if (P.TickCount) return P.TickCount();
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

double LocalNow() {
    const TSystemPolicy& P = Current();
    if (P.LocalNow) return P.LocalNow();
    const auto Now = std::chrono::system_clock::now();
    const std::int64_t Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Now.time_since_epoch()).count();
    std::time_t Seconds = static_cast<std::time_t>(Ms / 1000);
    if (Ms % 1000 < 0) --Seconds;
    std::tm Local{};
    localtime_r(&Seconds, &Local);
    // The local wall time of the same instant, as if it were UTC: its seconds since 1970 plus the
    // milliseconds, over the days since 1899-12-30 (25569 days before 1970-01-01).
    const std::int64_t LocalSeconds = static_cast<std::int64_t>(Seconds) + Local.tm_gmtoff;
    const std::int64_t LocalMs = LocalSeconds * 1000 + ((Ms % 1000) + 1000) % 1000;
    const std::int64_t Days = LocalMs >= 0 ? LocalMs / 86400000 : -((-LocalMs + 86399999) / 86400000);
    const std::int64_t MsOfDay = LocalMs - Days * 86400000;
    return static_cast<double>(Days + 25569) + static_cast<double>(MsOfDay) / 86400000.0;
}

std::int32_t Random(std::int32_t Range) {
    if (Range <= 0) return 0;
    return static_cast<std::int32_t>(Draw(static_cast<std::uint64_t>(Range)));
}

std::int32_t RandomRange(std::int32_t From, std::int32_t To) {
    if (To <= From) return From;
    return static_cast<std::int32_t>(From + Draw(static_cast<std::uint64_t>(static_cast<std::int64_t>(To) - From)));
}

}  // namespace platform
