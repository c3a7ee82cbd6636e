#pragma once
// The engine's guarded allocator. Every record, key, page, value and stream buffer of the engine comes from
// the one global MemoryManager, which wraps each block in guard words and checks them on release, so a
// write past the end of a buffer is reported when that buffer is given back.
//
// Block layout (memory only, never stored in a file):
//   offset from P  size  field
//        -16        8    Size        the requested size, signed 64-bit
//         -8        1    Method      where the block came from; always 0 (the heap)
//         -7        3    (padding)
//         -4        4    head guard  0xACCACCAC
//          0     Size    the data; P is 16-byte aligned
//       Size        4    tail guard  0xACCEACCE (unaligned; written and read with memcpy)
//
// With KVR_MEMORY_PASSTHROUGH the tail guard is left out and each block is exactly head + data, so the
// sanitizers and valgrind see the data's exact bounds.

#include <atomic>
#include <cstdint>
#include <functional>

namespace KVRMemoryLayout {
constexpr std::int64_t HeadSize = 16;
constexpr std::int64_t SizeOffset = -16;    // from the data pointer
constexpr std::int64_t MethodOffset = -8;
constexpr std::int64_t HeadGuardOffset = -4;
constexpr std::uint32_t HeadGuard = 0xACCACCACu;
constexpr std::uint32_t TailGuard = 0xACCEACCEu;
#ifdef KVR_MEMORY_PASSTHROUGH
constexpr bool Guarded = false;
constexpr std::int64_t TailSize = 0;
#else
constexpr bool Guarded = true;
constexpr std::int64_t TailSize = 4;
#endif
// Largest size a caller may ask for; larger or negative sizes are refused with 30015.
constexpr std::int64_t MaxSize = std::int64_t(1) << 46;
}  // namespace KVRMemoryLayout

class TKVRMemoryManager {
public:
    constexpr TKVRMemoryManager() = default;
    TKVRMemoryManager(const TKVRMemoryManager&) = delete;
    TKVRMemoryManager& operator=(const TKVRMemoryManager&) = delete;

    // A new block of Size bytes, not cleared. Raises 30286 for Size 0 and 30015 when the block cannot be
    // had (out of memory, or a negative or absurd Size).
    void* GetMem(std::int64_t Size);
    // As GetMem, with the Size data bytes set to zero.
    void* AllocMem(std::int64_t Size);

    // Releases P's block and sets P to nil. nil does nothing. A bad head (guard, or a size GetMem cannot
    // have written) raises 30001 and keeps P; a broken tail guard raises 30137 after the block is released
    // and P cleared.
    void FreeAndNillMem(void*& P);
    template <typename T>
    void FreeAndNillMem(T*& P) {
        OnUntyped(P, [this](void*& V) { FreeAndNillMem(V); });
    }

    // Replaces P by a block of NewSize bytes holding the first min(old, new) bytes; with ClearGrowth the
    // added bytes are zero. nil allocates. Any failure raises 30014 with the caught message. With WipeOld
    // the old block's bytes are cleared before it goes back to the heap (its guards stay, so an overrun
    // is still reported).
    void ReallocMem(void*& P, bool ClearGrowth, std::int64_t NewSize, bool WipeOld = false);
    template <typename T>
    void ReallocMem(T*& P, bool ClearGrowth, std::int64_t NewSize, bool WipeOld = false) {
        OnUntyped(P, [&](void*& V) { ReallocMem(V, ClearGrowth, NewSize, WipeOld); });
    }
    template <typename T>
    void ReallocMemAndClear(T*& P, std::int64_t NewSize) {
        ReallocMem(P, true, NewSize);
    }

    // The size kept in P's head; 0 for nil. A bad head (guard or size) raises 30005.
    std::int64_t GetMemSize(const void* P) const;

    // Available physical memory in bytes, capped at 2^31 - 1 so that 32-bit limits derived from it never
    // overflow; the kernel is asked at most every 100 ms (a source set for tests is asked every time). Also
    // kept as FreePhysicalMemory().
    std::int64_t GetFreeMemorySize();
    std::int64_t FreePhysicalMemory() const { return FFreePhysicalMemory.load(std::memory_order_relaxed); }

    // Sum of the sizes of all live blocks.
    std::int64_t TotalAllocated() const { return FTotalAllocated.load(std::memory_order_relaxed); }

    // Replaces the free-memory source (default: MemAvailable of /proc/meminfo). An empty function restores
    // the default. For tests.
    static void SetFreeMemorySource(std::function<std::int64_t()> Source);

private:
    // Runs Fn on P as an untyped pointer and writes the outcome back to P also when Fn raises: a block
    // released before an error is reported (an overrun) must not stay behind in the caller's pointer.
    template <typename T, typename F>
    static void OnUntyped(T*& P, F&& Fn) {
        void* V = const_cast<void*>(static_cast<const void*>(P));
        struct Sync {
            T*& Target;
            void*& Source;
            ~Sync() { Target = static_cast<T*>(Source); }
        } S{P, V};
        Fn(V);
    }

    std::atomic<std::int64_t> FTotalAllocated{0};
    std::atomic<std::int64_t> FFreePhysicalMemory{0};
};

// The one allocator of the engine. Constant-initialised, so it exists before any other static object.
extern constinit TKVRMemoryManager MemoryManager;

// Copies Count bytes from Source to Dest where the two ranges may overlap; Count <= 0 copies nothing.
void SafeMove(const void* Source, void* Dest, std::int32_t Count);

// Owns one MemoryManager block. Free() releases and reports an overrun (30137); the destructor releases
// quietly, since a destructor must not raise.
class TKVRMemBlock {
public:
    TKVRMemBlock() = default;
    explicit TKVRMemBlock(std::int64_t Size, bool Clear = false)
        : FData(static_cast<std::uint8_t*>(Clear ? MemoryManager.AllocMem(Size) : MemoryManager.GetMem(Size))) {}
    ~TKVRMemBlock() { ReleaseQuietly(); }
    TKVRMemBlock(TKVRMemBlock&& Other) noexcept : FData(Other.FData) { Other.FData = nullptr; }
    TKVRMemBlock& operator=(TKVRMemBlock&& Other) noexcept {
        if (this != &Other) {
            ReleaseQuietly();
            FData = Other.FData;
            Other.FData = nullptr;
        }
        return *this;
    }
    TKVRMemBlock(const TKVRMemBlock&) = delete;
    TKVRMemBlock& operator=(const TKVRMemBlock&) = delete;
    // Takes ownership of an engine block (GetMem's), as Detach gave it up; nil gives an empty holder.
    static TKVRMemBlock Adopt(void* Block) {
        TKVRMemBlock B;
        B.FData = static_cast<std::uint8_t*>(Block);
        return B;
    }

    std::uint8_t* Data() const { return FData; }
    std::int64_t Size() const { return MemoryManager.GetMemSize(FData); }
    explicit operator bool() const { return FData != nullptr; }

    void Realloc(std::int64_t NewSize, bool ClearGrowth = false, bool WipeOld = false) {
        MemoryManager.ReallocMem(FData, ClearGrowth, NewSize, WipeOld);
    }
    void Free() { MemoryManager.FreeAndNillMem(FData); }
    // Gives up ownership: the caller releases the block with FreeAndNillMem.
    std::uint8_t* Detach() {
        std::uint8_t* P = FData;
        FData = nullptr;
        return P;
    }

private:
    void ReleaseQuietly() noexcept;
    std::uint8_t* FData = nullptr;
};
