#include "engine/foundation/KVRMemory.h"

#include "engine/foundation/KVRByteOrder.h"

#include <sys/sysinfo.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <string>

#include "engine/foundation/KVRExcept.h"

constinit TKVRMemoryManager MemoryManager;

namespace {

using namespace KVRMemoryLayout;

static_assert(alignof(std::max_align_t) >= 16, "the heap must hand out 16-byte aligned blocks");

// Every block of every size comes from the heap, method 0 in the head.
constexpr std::uint8_t HeapMethod = 0;

std::uint8_t* Bytes(const void* P) { return static_cast<std::uint8_t*>(const_cast<void*>(P)); }

std::int64_t HeadSizeOf(const void* P) {
    std::int64_t Size;
    std::memcpy(&Size, Bytes(P) + SizeOffset, 8);
    return Size;
}

// A head is ours when its guard holds and its size is one GetMem can have written: the tail guard and the
// copy of ReallocMem are found through that size, so a damaged one must never be followed.
bool HeadIsValid(const void* P) {
    if (LoadLE32(Bytes(P) + HeadGuardOffset) != HeadGuard) return false;
    const std::int64_t Size = HeadSizeOf(P);
    return Size > 0 && Size <= MaxSize;
}

std::int64_t ReadMemAvailable() {
    std::ifstream In("/proc/meminfo");
    std::string Key;
    std::int64_t Value = 0;
    std::string Unit;
    while (In >> Key >> Value) {
        std::getline(In, Unit);
        if (Key == "MemAvailable:") return Value * 1024;
    }
    struct sysinfo Info {};
    if (sysinfo(&Info) == 0) return static_cast<std::int64_t>(Info.freeram) * Info.mem_unit;
    return 0;
}

std::mutex SourceLock;
std::function<std::int64_t()> FreeMemorySource;
// The kernel's figure, read at most every 100 ms: every table a query opens asks for it, and the file read
// costs more than opening an in-memory table. Guarded by SourceLock.
constexpr auto MemAvailableRefresh = std::chrono::milliseconds(100);
std::int64_t CachedMemAvailable = 0;
std::chrono::steady_clock::time_point CachedMemAvailableAt;
bool MemAvailableCached = false;

std::int64_t CachedReadMemAvailable() {
    const auto Now = std::chrono::steady_clock::now();
    if (!MemAvailableCached || Now - CachedMemAvailableAt >= MemAvailableRefresh) {
        CachedMemAvailable = ReadMemAvailable();
        CachedMemAvailableAt = Now;
        MemAvailableCached = true;
    }
    return CachedMemAvailable;
}

}  // namespace

void* TKVRMemoryManager::GetMem(std::int64_t Size) {
    if (Size == 0) throw EKVRException(errGetMemZeroSize, "Cannot allocate 0 bytes");
    try {
        if (Size < 0 || Size > MaxSize)
            throw host::Exception(host::Format("invalid size %d", {Size}));
        const std::int64_t BlockSize = HeadSize + Size + TailSize;
        auto* Block = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(BlockSize)));
        if (!Block) throw host::Exception("Out of memory");
        std::uint8_t* P = Block + HeadSize;
        std::memcpy(P + SizeOffset, &Size, 8);
        std::memset(P + MethodOffset, 0, 4);
        P[MethodOffset] = HeapMethod;
        StoreLE32(P + HeadGuardOffset, HeadGuard);
        if constexpr (Guarded) StoreLE32(P + Size, TailGuard);
        FTotalAllocated.fetch_add(Size, std::memory_order_relaxed);
        return P;
    } catch (const std::exception& E) {
        throw EKVRException::Fmt(errGetMemFailed, "GetMem error: %s", {E.what()});
    }
}

void* TKVRMemoryManager::AllocMem(std::int64_t Size) {
    void* P = GetMem(Size);
    std::memset(P, 0, static_cast<std::size_t>(Size));
    return P;
}

void TKVRMemoryManager::FreeAndNillMem(void*& P) {
    if (!P) return;
    try {
        if (!HeadIsValid(P)) throw EKVRException(errFreeInvalidPointer, "Invalid pointer");
        const std::int64_t Size = HeadSizeOf(P);
        bool Overrun = false;
        if constexpr (Guarded) Overrun = LoadLE32(Bytes(P) + Size) != TailGuard;
        FTotalAllocated.fetch_sub(Size, std::memory_order_relaxed);
        std::uint8_t* Block = Bytes(P) - HeadSize;
        // Clear the head guard so a second release of the same pointer is refused, not a double free
        // (as long as the heap has not reused the memory).
        StoreLE32(Bytes(P) + HeadGuardOffset, 0);
        std::free(Block);
        P = nullptr;
        if (Overrun) throw EKVRException(errMemoryOverrun, "Memory overrun detected");
    } catch (const EKVRException&) {
        throw;
    } catch (const std::exception& E) {
        throw EKVRException::Fmt(errFreeFailed, "FreeAndNillMem error: %s", {E.what()});
    }
}

void TKVRMemoryManager::ReallocMem(void*& P, bool ClearGrowth, std::int64_t NewSize, bool WipeOld) {
    try {
        if (!P) {
            P = GetMem(NewSize);
            if (ClearGrowth) std::memset(P, 0, static_cast<std::size_t>(NewSize));
            return;
        }
        if (!HeadIsValid(P)) throw EKVRException(errReallocInvalidPointer, "Invalid pointer");
        const std::int64_t OldSize = HeadSizeOf(P);
        bool Intact = true;
        if constexpr (Guarded) Intact = LoadLE32(Bytes(P) + OldSize) == TailGuard;
        if (Intact && !WipeOld && NewSize > 0 && NewSize <= MaxSize) {
            // An intact block is resized where it lies: the heap can grow a large block by remapping its
            // pages instead of copying them. A refusal leaves the old block as it was. The head guard is
            // cleared across the call, so a block the heap moved is refused if released again.
            StoreLE32(Bytes(P) + HeadGuardOffset, 0);
            auto* Block = static_cast<std::uint8_t*>(
                std::realloc(Bytes(P) - HeadSize, static_cast<std::size_t>(HeadSize + NewSize + TailSize)));
            if (!Block) {
                StoreLE32(Bytes(P) + HeadGuardOffset, HeadGuard);
                throw EKVRException(errGetMemFailed, "GetMem error: Out of memory");
            }
            std::uint8_t* New = Block + HeadSize;
            StoreLE32(New + HeadGuardOffset, HeadGuard);
            std::memcpy(New + SizeOffset, &NewSize, 8);
            if constexpr (Guarded) StoreLE32(New + NewSize, TailGuard);
            FTotalAllocated.fetch_add(NewSize - OldSize, std::memory_order_relaxed);
            if (ClearGrowth && OldSize < NewSize)
                std::memset(New + OldSize, 0, static_cast<std::size_t>(NewSize - OldSize));
            P = New;
            return;
        }
        void* New = GetMem(NewSize);
        const std::int64_t Keep = OldSize < NewSize ? OldSize : NewSize;
        std::memcpy(New, P, static_cast<std::size_t>(Keep));
        if (ClearGrowth && OldSize < NewSize)
            std::memset(Bytes(New) + OldSize, 0, static_cast<std::size_t>(NewSize - OldSize));
        if (WipeOld) ::explicit_bzero(P, static_cast<std::size_t>(OldSize));
        try {
            FreeAndNillMem(P);
        } catch (...) {
            // The old block is gone (an overrun is reported after release) or was never ours: either
            // way the new block must not leak.
            FreeAndNillMem(New);
            throw;
        }
        P = New;
    } catch (const std::exception& E) {
        throw EKVRException::Fmt(errReallocFailed, "ReallocMem error: %s", {E.what()});
    }
}

std::int64_t TKVRMemoryManager::GetMemSize(const void* P) const {
    if (!P) return 0;
    if (!HeadIsValid(P)) throw EKVRException(errMemSizeInvalidPointer, "Invalid pointer");
    return HeadSizeOf(P);
}

std::int64_t TKVRMemoryManager::GetFreeMemorySize() {
    std::int64_t Free;
    {
        std::lock_guard<std::mutex> G(SourceLock);
        Free = FreeMemorySource ? FreeMemorySource() : CachedReadMemAvailable();
    }
    if (Free < 0) Free = 0;
    if (Free > INT32_MAX) Free = INT32_MAX;
    FFreePhysicalMemory.store(Free, std::memory_order_relaxed);
    return Free;
}

void TKVRMemoryManager::SetFreeMemorySource(std::function<std::int64_t()> Source) {
    std::lock_guard<std::mutex> G(SourceLock);
    FreeMemorySource = std::move(Source);
}

void SafeMove(const void* Source, void* Dest, std::int32_t Count) {
    if (Count <= 0) return;
    const auto* S = static_cast<const std::uint8_t*>(Source);
    auto* D = static_cast<std::uint8_t*>(Dest);
    const std::ptrdiff_t Delta = D - S;
    if (Delta > 0 && Delta < 4) {
        for (std::int32_t i = Count; i-- > 0;) D[i] = S[i];
    } else if (Delta < 0 && Delta > -4) {
        for (std::int32_t i = 0; i < Count; ++i) D[i] = S[i];
    } else {
        std::memmove(D, S, static_cast<std::size_t>(Count));
    }
}

void TKVRMemBlock::ReleaseQuietly() noexcept {
    try {
        MemoryManager.FreeAndNillMem(FData);
    } catch (...) {
        FData = nullptr;
    }
}
