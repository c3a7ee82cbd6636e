// The migrator's tests run as an Italian user would run the program: the process locale is Italian and the
// host's format settings read dates day first, with a decimal comma and no AM/PM designators. Nothing the
// migrator hands the engine may depend on them. The engine runs for the whole program with the headless
// forms backend.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <memory>

#include "engine/sql/KVREngineRuntime.h"
#include "host/HostFormatSettings.h"
#include "host/HostHeadless.h"

namespace {

class TMigratorEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("LANG", "it_IT.UTF-8", 1);
        std::setlocale(LC_ALL, "it_IT.UTF-8");
        host::TFormatSettings Italian;
        Italian.DecimalSeparator = ',';
        Italian.ThousandSeparator = '.';
        Italian.ShortDateFormat = "dd/MM/yyyy";
        Italian.LongTimeFormat = "hh:mm:ss";
        Italian.ShortTimeFormat = "hh:mm";
        Italian.TimeAMString = "";
        Italian.TimePMString = "";
        host::SetFormatSettings(Italian);
        FHeadless = std::make_unique<host::TScopedHeadless>();
        StartKelvaronEngine();
    }
    void TearDown() override {
        StopKelvaronEngine();
        FHeadless.reset();
        std::setlocale(LC_ALL, "C");
    }

private:
    std::unique_ptr<host::TScopedHeadless> FHeadless;
};

[[maybe_unused]] ::testing::Environment* const GEnvironment =
    ::testing::AddGlobalTestEnvironment(new TMigratorEnvironment);

}  // namespace
