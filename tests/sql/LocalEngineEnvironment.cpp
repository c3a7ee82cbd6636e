// The local engine runs for the whole of the SQL test program, with the SQL engine registered (the
// expression engine that cursors filter and locate with, the statement engine, the processor factory).
#include "engine/sql/KVRSQLProcessor.h"
#include "tests/components/LocalCursorTestSupport.h"

namespace {

class TSqlLocalEngineEnvironment : public localtest::TLocalEngineEnvironment {
public:
    void SetUp() override {
        RegisterSQLEngine();
        TLocalEngineEnvironment::SetUp();
    }
};

[[maybe_unused]] ::testing::Environment* const GEnvironment =
    ::testing::AddGlobalTestEnvironment(new TSqlLocalEngineEnvironment);

}  // namespace
