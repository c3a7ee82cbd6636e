/*
 * Holds the calc-value list and builds and tears down the unit's process-wide state.
 * InitializeKVRMain starts the engine, the sessions and then the list; FinalizeKVRMain frees the
 * sessions, the engine and then the list, and it also cleans up after a start-up that threw part
 * way.
 */
#include "engine/components/KVRMain.h"

#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRSessions.h"
#include "engine/foundation/KVRMemory.h"

namespace {

// A plain pointer: nothing of it runs after main returns.
TKVRCalcValueList* GCalcValues = nullptr;

}  // namespace

TKVRCalcValueList::~TKVRCalcValueList() {
    for (void*& Block : FBlocks) {
        try {
            MemoryManager.FreeAndNillMem(Block);
        } catch (...) {
            // A block whose guard was overwritten is released all the same; shut-down goes on.
        }
    }
}

std::uint32_t TKVRCalcValueList::Add(void* Block) {
    std::lock_guard<std::mutex> G(FLock);
    try {
        FBlocks.push_back(Block);
    } catch (...) {
        MemoryManager.FreeAndNillMem(Block);
        throw;
    }
    // The handle is the count after the push, so the first block gets 1 and 0 never names a block.
    return static_cast<std::uint32_t>(FBlocks.size());
}

void* TKVRCalcValueList::Block(std::uint32_t Handle) const {
    std::lock_guard<std::mutex> G(FLock);
    // With three blocks, handle 3 gives FBlocks[2], while 0 or 4 gives nil.
    return Handle > 0 && Handle <= FBlocks.size() ? FBlocks[Handle - 1] : nullptr;
}

std::size_t TKVRCalcValueList::Count() const {
    std::lock_guard<std::mutex> G(FLock);
    return FBlocks.size();
}

void InitializeKVRMain() {
    // An existing session list means start-up has already run.
    if (Sessions()) return;
    StartLocalEngine();
    SetDesignMode(false);
    try {
        CreateSessions();
        GCalcValues = new TKVRCalcValueList;
    } catch (...) {
        FinalizeKVRMain();
        throw;
    }
}

void FinalizeKVRMain() noexcept {
    FreeSessions();
    ShutdownLocalEngine();
    // GCalcValues is cleared before the delete, so CalcValueList gives nil while the blocks are
    // being freed.
    TKVRCalcValueList* CalcValues = GCalcValues;
    GCalcValues = nullptr;
    delete CalcValues;
}

TKVRCalcValueList* CalcValueList() noexcept { return GCalcValues; }
