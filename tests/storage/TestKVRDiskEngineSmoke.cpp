// The main road of a migration at the storage level: a database file made, a table with indexes and BLOB
// fields created and filled one commit per record, the file closed and opened again, every record read back
// in index order; plain and encrypted.

#include <gtest/gtest.h>

#include <string>

#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/DiskTableTestSupport.h"

namespace {

using disktabletest::AddField;
using disktabletest::AddIndex;
using disktabletest::TDiskCursor;
using disktabletest::TDiskWorld;

std::string Memo(std::int64_t I) {
    // Sizes across the shared-page and large-value forms.
    return std::string(std::size_t(I % 7 == 0 ? 9000 + I : 10 + I % 300), char('a' + I % 26));
}

void Fill(TDiskCursor& C, std::int64_t I) {
    C.Clear();
    C.SetInt("ID", I);
    C.SetText("NAME", "name " + std::to_string(1000 - I));
    if (I % 5 != 0) C.WriteBlob("NOTE", Memo(I));
}

void MainRoad(const TKVRPassword& Password) {
    disktest::TempDir Dir;
    const std::string File = Dir.File("road.kvr");
    constexpr std::int64_t N = 300;
    {
        TDiskWorld W(File, true, false, Password);
        TKVRFieldDefs F;
        AddField(F, "ID", dtInteger);
        AddField(F, "NAME", dtString, 40);
        AddField(F, "NOTE", dtMemo);
        TKVRIndexDefs X;
        AddIndex(X, "PK", {"ID"}, true, true);
        AddIndex(X, "BYNAME", {"NAME"});
        TDiskCursor& C = W.Create("PEOPLE", F, X);
        for (std::int64_t I = 0; I < N; ++I) {
            Fill(C, I);
            ASSERT_TRUE(C.InsertRow());
        }
        EXPECT_EQ(C.Table().RecordManager->RecordCount, N);
    }
    TDiskWorld W(File, false, false, Password);
    EXPECT_EQ(W.Database->IsEncrypted(), !Password.Password.empty());
    TDiskCursor& C = W.Open("PEOPLE");
    EXPECT_EQ(C.Table().GetRecordCount(C), N);
    C.SetIndexName("BYNAME");
    C.Rewind();
    std::int64_t Seen = 0;
    std::string Last;
    while (C.Step()) {
        const std::int64_t I = C.Int("ID");
        EXPECT_EQ(C.Text("NAME"), "name " + std::to_string(1000 - I));
        EXPECT_LE(Last, C.Text("NAME"));
        Last = C.Text("NAME");
        EXPECT_EQ(C.ReadBlob("NOTE"), I % 5 != 0 ? Memo(I) : std::string()) << I;
        ++Seen;
    }
    EXPECT_EQ(Seen, N);
}

TEST(KVRDiskEngineSmoke, MainRoadPlain) { MainRoad(TKVRPassword()); }

TEST(KVRDiskEngineSmoke, MainRoadEncrypted) { MainRoad(TKVRPassword("secret", 1)); }

}  // namespace
