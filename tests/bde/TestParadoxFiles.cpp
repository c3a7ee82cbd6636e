// Finding a Paradox table's files without regard to case, and the list of a folder's tables.
#include "host/bde/ParadoxFiles.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/HostErrors.h"
#include "host/HostNativeErrors.h"
#include "tests/bde/ParadoxTestSupport.h"

namespace {

using namespace host;
using namespace pxtest;
namespace fs = std::filesystem;

void Touch(const std::string& Path) { std::ofstream(Path) << "x"; }

using TNames = std::vector<std::string>;

TEST(ParadoxFiles, FindsANameWithoutRegardToCaseExactSpellingFirst) {
    TScratch Dir;
    for (const char* N : {"QLARC66.DB", "QLarc66.db", "qlarc66.Db", "Other.MB", "a\xE9.db"}) Touch(Dir / N);
    struct TCase {
        const char* Asked;
        const char* Found;
    };
    const TCase Cases[] = {
        {"QLarc66.db", "QLarc66.db"},   // exact spelling wins over the others
        {"QLARC66.DB", "QLARC66.DB"},
        {"qlarc66.Db", "qlarc66.Db"},
        {"qLaRc66.dB", "QLARC66.DB"},   // no exact spelling: the first match in byte order
        {"other.mb", "Other.MB"},
        {"OTHER.MB", "Other.MB"},
        {"Other.M", ""},                // a prefix is no match
        {"Other.MBX", ""},
        {"A\xE9.DB", "a\xE9.db"},       // ASCII letters only change case; other bytes stay as they are
        {"A\xC9.DB", ""},
        {"", ""},
    };
    for (const TCase& C : Cases) EXPECT_EQ(FindFileNoCase(Dir.Path(), C.Asked), C.Found) << C.Asked;
    EXPECT_EQ(FindFileNoCase(Dir / "nosuch", "QLARC66.DB"), "");
    EXPECT_EQ(FindFileNoCase(Dir / "QLARC66.DB", "x"), "");   // a file, not a folder
}

TEST(ParadoxFiles, JoinPath) {
    EXPECT_EQ(JoinPath("/data", "A.DB"), "/data/A.DB");
    EXPECT_EQ(JoinPath("/data/", "A.DB"), "/data/A.DB");
    EXPECT_EQ(JoinPath("", "A.DB"), "A.DB");
}

TEST(ParadoxFiles, FamilyOfATable) {
    TScratch Dir;
    for (const char* N : {"Orders.DB", "ORDERS.mb", "orders.PX", "Orders.Val", "ORDERS.X02", "orders.y02", "Orders.XG0",
                          "ORDERS.YG1", "Orders.XYZ", "Orders.X0", "Orders.X123", "Orders.XGG", "Orders.YGZ",
                          "Orders.XaF", "Orders2.X03", "Order.X04", "Orders.TV", "Customer.DB", "Customer.X02"})
        Touch(Dir / N);
    for (const char* Asked : {"Orders.DB", "orders.db", "Orders", "ORDERS"}) {
        SCOPED_TRACE(Asked);
        const TPxFamily F = FindPxFamily(Dir.Path(), Asked);
        EXPECT_EQ(F.Data, "Orders.DB");
        EXPECT_EQ(F.Memo, "ORDERS.mb");
        EXPECT_EQ(F.PrimaryIndex, "orders.PX");
        EXPECT_EQ(F.Checks, "Orders.Val");
        // Xnn, Ynn, XGn, YGn with hexadecimal n (either case), sorted; not .XYZ, .X0, .X123, .XGG, nor another
        // table's.
        EXPECT_EQ(F.SecondaryIndexes, (TNames{"ORDERS.X02", "ORDERS.YG1", "Orders.XG0", "Orders.XaF", "orders.y02"}));
    }
    const TPxFamily C = FindPxFamily(Dir.Path(), "customer.db");
    EXPECT_EQ(C.Data, "Customer.DB");
    EXPECT_EQ(C.Memo, "");
    EXPECT_EQ(C.PrimaryIndex, "");
    EXPECT_EQ(C.Checks, "");
    EXPECT_EQ(C.SecondaryIndexes, TNames{"Customer.X02"});

    const TPxFamily None = FindPxFamily(Dir.Path(), "Nothing.DB");
    EXPECT_EQ(None.Data, "");
    EXPECT_TRUE(None.SecondaryIndexes.empty());
    EXPECT_EQ(FindPxFamily(Dir / "nosuch", "Orders.DB").Data, "");
}

TEST(ParadoxFiles, FamilyOfTheSamples) {
    const std::string Joins = KVR_TEST_DATA_DIR "/paradox-samples/joins";
    const TPxFamily C = FindPxFamily(Joins, "c.db");
    EXPECT_EQ(C.Data, "C.DB");
    EXPECT_EQ(C.PrimaryIndex, "C.PX");
    EXPECT_EQ(C.Checks, "C.VAL");
    EXPECT_EQ(C.SecondaryIndexes, (TNames{"C.X02", "C.X03", "C.Y02", "C.Y03"}));
    const TPxFamily M = FindPxFamily(Joins, "multiple.db");
    EXPECT_EQ(M.Checks, "multiple.val");
    EXPECT_EQ(M.SecondaryIndexes, (TNames{"multiple.X02", "multiple.X04", "multiple.Y02", "multiple.Y04"}));
}

TEST(ParadoxFiles, ListsTheRegularDbFilesSortedWithoutRegardToCase) {
    TScratch Dir;
    for (const char* N :
         {"b.DB", "A.db", "c.Db", "Zeta.DB", "alpha.dB", "notes.txt", "x.MB", "DB", ".DB", "y.DBX", "w.db~"})
        Touch(Dir / N);
    fs::create_directory(Dir / "folder.DB");   // a folder is no table
    fs::create_symlink(Dir / "b.DB", Dir / "link.db");   // a link to a regular file reads as one
    fs::create_symlink(Dir / "folder.DB", Dir / "dirlink.DB");
    EXPECT_EQ(ListPxTables(Dir.Path()), (TNames{"A.db", "alpha.dB", "b.DB", "c.Db", "link.db", "Zeta.DB"}));

    TScratch Empty;
    EXPECT_TRUE(ListPxTables(Empty.Path()).empty());
}

TEST(ParadoxFiles, ListOfTheSamples) {
    EXPECT_EQ(ListPxTables(KVR_TEST_DATA_DIR "/paradox-samples/db"),
              (TNames{"AREACODE.DB", "CUSTOMER.DB", "GENERAL.DB", "HERCULES.DB", "ORDERS.DB"}));
    EXPECT_EQ(ListPxTables(KVR_TEST_DATA_DIR "/paradox-samples/joins"),
              (TNames{"A.db", "C.DB", "destination.db", "joina.db", "joinb.db", "multiple.db", "origin.db",
                      "paradox-ascii.db", "primary.db"}));
}

TEST(ParadoxFiles, AFolderThatCannotBeReadRaises) {
    TScratch Dir;
    Touch(Dir / "plain.DB");
    // The tests may run as root, which reads any folder: a missing folder and a file stand for one that
    // cannot be read.
    for (const std::string& Folder : {Dir / "nosuch", Dir / "plain.DB"}) {
        try {
            ListPxTables(Folder);
            ADD_FAILURE() << Folder << " listed";
        } catch (const ENativeError& E) {
            EXPECT_EQ(E.NativeError(), errParadoxFolder);
            EXPECT_NE(std::string(E.what()).find(Folder), std::string::npos) << E.what();
        }
    }
}

}  // namespace
