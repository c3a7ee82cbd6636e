#pragma once
// A policy clock that stands still until the test moves it, for tests of timers and deadlines.

#include <cstdint>

#include "platform/SystemPolicy.h"

namespace hosttest {

class TFakeClock {
public:
    explicit TFakeClock(std::uint64_t Start = 1000) : FNow(Start), FScope(Policy(FNow)) {}
    void Advance(std::uint64_t Ms) { FNow += Ms; }

private:
    static platform::TSystemPolicy Policy(std::uint64_t& Now) {
        platform::TSystemPolicy P = platform::SystemPolicy();
        P.TickCount = [&Now] { return Now; };
        return P;
    }
    std::uint64_t FNow;
    platform::TScopedSystemPolicy FScope;
};

}  // namespace hosttest
