// The engine runs for the whole of the SQL test program, started as a program starts it (the SQL engine
// registered, the component state built), with the forms layer's headless backend.
#include <gtest/gtest.h>

#include <memory>

#include "engine/sql/KVREngineRuntime.h"
#include "host/HostHeadless.h"

namespace {

class TSqlEngineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        FHeadless = std::make_unique<host::TScopedHeadless>();
        StartKelvaronEngine();
    }
    void TearDown() override {
        StopKelvaronEngine();
        FHeadless.reset();
    }

private:
    std::unique_ptr<host::TScopedHeadless> FHeadless;
};

[[maybe_unused]] ::testing::Environment* const GEnvironment =
    ::testing::AddGlobalTestEnvironment(new TSqlEngineEnvironment);

}  // namespace
