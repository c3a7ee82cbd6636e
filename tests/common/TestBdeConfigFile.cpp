// placeholder replaced by the tests of the BDE configuration file
#include <gtest/gtest.h>

#include "host/bde/BdeConfigFile.h"

TEST(BdeConfigFile, DefaultParsesBack) {
    const host::TBdeConfigFile F = host::TBdeConfigFile::Default();
    const host::TBdeConfigFile G = host::TBdeConfigFile::Parse(F.Bytes(), "x");
    ASSERT_EQ(G.Entries.size(), F.Entries.size());
}
