#pragma once
// Counts the sync calls of a benchmark program. Both sides call the C library's fsync and fdatasync; the
// definitions here take their place in the program (SQLite's library included) and count each call before
// making it. Include this header in exactly one source file of a program: it defines the two functions.

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace bench {

// Calls of fsync and fdatasync so far, by every thread of the program.
inline std::atomic<std::int64_t> SyncCalls{0};

template <class Fn>
Fn NextSymbol(const char* Name) {
    void* Sym = ::dlsym(RTLD_NEXT, Name);
    if (!Sym) std::abort();
    return reinterpret_cast<Fn>(Sym);
}

}  // namespace bench

extern "C" int fsync(int Fd) {
    static const auto Real = bench::NextSymbol<int (*)(int)>("fsync");
    bench::SyncCalls.fetch_add(1, std::memory_order_relaxed);
    return Real(Fd);
}

extern "C" int fdatasync(int Fd) {
    static const auto Real = bench::NextSymbol<int (*)(int)>("fdatasync");
    bench::SyncCalls.fetch_add(1, std::memory_order_relaxed);
    return Real(Fd);
}
