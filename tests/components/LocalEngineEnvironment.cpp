// The local engine runs for the whole of the components test program.
#include "tests/components/LocalCursorTestSupport.h"

namespace {

[[maybe_unused]] ::testing::Environment* const GEnvironment =
    ::testing::AddGlobalTestEnvironment(new localtest::TLocalEngineEnvironment);

}  // namespace
