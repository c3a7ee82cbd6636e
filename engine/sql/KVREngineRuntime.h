#pragma once
// The start-up of a program that uses the engine. It registers the SQL engine with the layers below it
// (RegisterSQLEngine: the expression engine, the statement engine, the query component's processor factory)
// and builds the component unit's process-wide state (InitializeKVRMain: the registry of open databases,
// the sessions). Queries then run in a program as they do in the tests.

// Starts the engine (a start while it runs only counts). Run on the main thread before any engine component
// is made.
void StartKelvaronEngine();
// The stop that matches the first start tears the component state down (FinalizeKVRMain); the
// registrations stay for the process. Never raises.
void StopKelvaronEngine() noexcept;

// StartKelvaronEngine for its life and StopKelvaronEngine at its end: one at the top of a program's main.
class TKVREngineRuntime {
public:
    TKVREngineRuntime() { StartKelvaronEngine(); }
    ~TKVREngineRuntime() { StopKelvaronEngine(); }
    TKVREngineRuntime(const TKVREngineRuntime&) = delete;
    TKVREngineRuntime& operator=(const TKVREngineRuntime&) = delete;
};
