#include "engine/sql/KVREngineRuntime.h"

#include "engine/components/KVRMain.h"
#include "engine/sql/KVRSQLProcessor.h"

void StartKelvaronEngine() {
    RegisterSQLEngine();
    InitializeKVRMain();
}

void StopKelvaronEngine() noexcept { FinalizeKVRMain(); }
