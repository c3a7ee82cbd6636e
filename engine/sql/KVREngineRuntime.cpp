#include "engine/sql/KVREngineRuntime.h"

#include "engine/components/KVRMain.h"
#include "engine/sql/KVRSQLProcessor.h"

namespace {

// Starts not yet matched by a stop: only the last stop tears the engine down.
int GStarts = 0;

}  // namespace

void StartKelvaronEngine() {
    RegisterSQLEngine();
    InitializeKVRMain();
    ++GStarts;
}

void StopKelvaronEngine() noexcept {
    if (GStarts > 0 && --GStarts > 0) return;
    FinalizeKVRMain();
}
