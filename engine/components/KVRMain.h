#pragma once
// The component unit's process-wide state and its start-up and shut-down.
//
// Start-up (InitializeKVRMain):
//   1. the registry of open databases with "MEMORY" and "TEMP" (StartLocalEngine)
//   2. DesignMode False
//   3. the session list and the session "Default" (no owner, inactive: it activates on first use)
//   4. the calc-value list
// Shut-down (FinalizeKVRMain) in this order:
//   1. the session list: every session is freed, last first, each deactivating
//   2. the registry and every database object left in it (ShutdownLocalEngine)
//   3. the calc-value list with every block it holds
//
// Every engine component is meant to go before shut-down. One that goes later finds the process-wide state
// gone, never freed: Sessions(), DefaultSession() and CalcValueList() give nil, DatabaseDataList() raises
// 38700, and a session joins or leaves no list.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// The memory blocks that hold the wide-string values of calculated fields; the blocks live until shut-down.
class TKVRCalcValueList {
public:
    TKVRCalcValueList() = default;
    // Releases every block.
    ~TKVRCalcValueList();
    TKVRCalcValueList(const TKVRCalcValueList&) = delete;
    TKVRCalcValueList& operator=(const TKVRCalcValueList&) = delete;

    // Takes Block, a MemoryManager block; the list releases it. Returns the block's handle (1, 2, ...: a
    // record buffer keeps the handle, never the address). When the list cannot grow, Block is released
    // before the error passes on.
    std::uint32_t Add(void* Block);
    // The block of Handle; nil for 0 or a handle the list never gave.
    void* Block(std::uint32_t Handle) const;
    std::size_t Count() const;

private:
    mutable std::mutex FLock;
    std::vector<void*> FBlocks;
};

// Builds the component unit's state (see the top of this file); nothing while it exists. Run on the main
// thread, before any engine component is made.
void InitializeKVRMain();
// Tears it down; nothing when it does not exist. Never raises.
void FinalizeKVRMain() noexcept;
// The calc-value list; nil before start-up and after shut-down.
TKVRCalcValueList* CalcValueList() noexcept;

// Runs InitializeKVRMain for its life and FinalizeKVRMain at its end: one at the top of a program's main.
class TKVRMainRuntime {
public:
    TKVRMainRuntime() { InitializeKVRMain(); }
    ~TKVRMainRuntime() { FinalizeKVRMain(); }
    TKVRMainRuntime(const TKVRMainRuntime&) = delete;
    TKVRMainRuntime& operator=(const TKVRMainRuntime&) = delete;
};
