// The local engine runs for the whole of the SQL test program, with the expression engine registered so
// that cursors can filter and locate.
#include "engine/sql/KVRExpressionEngine.h"
#include "tests/components/LocalCursorTestSupport.h"

namespace {

class TSqlLocalEngineEnvironment : public localtest::TLocalEngineEnvironment {
public:
    void SetUp() override {
        RegisterExpressionEngine();
        TLocalEngineEnvironment::SetUp();
    }
};

[[maybe_unused]] ::testing::Environment* const GEnvironment =
    ::testing::AddGlobalTestEnvironment(new TSqlLocalEngineEnvironment);

}  // namespace
