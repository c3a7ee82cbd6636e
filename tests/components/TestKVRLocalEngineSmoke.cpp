// The main road through sessions and cursors only: a disk table with a primary index, a descending
// case-insensitive index, a memo and a BLOB, filled, edited, deleted and read back after a reconnect.
#include <map>

#include "tests/components/LocalCursorTestSupport.h"

namespace {

using namespace localtest;

// Columns ID, NAME (30 characters), memo NOTES and BLOB PHOTO, with PK on ID and BYNAME on NAME
// descending, case-insensitive.
void PeopleDefs(TTableDefs& D) {
    AddField(D.Fields, "ID", dtInteger);
    AddField(D.Fields, "NAME", dtString, 30);
    AddField(D.Fields, "NOTES", dtMemo);
    AddField(D.Fields, "PHOTO", dtBlob);
    AddIndex(D.Indexes, "PK", {"ID"}, true, true);
    AddIndex(D.Indexes, "BYNAME", {"NAME DESC NOCASE"});
}

// The values a row should read back with, kept in Model under its ID.
struct TRow {
    std::string Name, Notes, Photo;
};

TEST(KVRLocalEngineSmoke, DiskRoadThroughCursorsOnly) {
    TempDir Dir;
    const std::string File = Dir.File("road.kvr");
    CreateDatabaseFile(File);
    std::map<std::int64_t, TRow> Model;
    {
        auto S = Connect("DB", File);
        TTableDefs D;
        PeopleDefs(D);
        CreateTable(*S, "PEOPLE", D);
        TTestCursor C(*S, "PEOPLE");
        C.Open();
        for (int i = 1; i <= 40; ++i) {
            // Row 10, for example, is named "Name3_10" (10 % 7 is 3) and gets 370 bytes of notes
            // and 30000 bytes of photo.
            TRow R{"Name" + std::to_string(i % 7) + "_" + std::to_string(i), Pattern(std::size_t(i * 37), i),
                   Pattern(std::size_t(i) * 3000, 1000 + i)};
            ASSERT_EQ(C.InsertRow([&](TTestCursor& X) {
                X.SetInt("ID", i);
                X.SetText("NAME", R.Name);
                X.WriteBlob("NOTES", R.Notes, true);
                X.WriteBlob("PHOTO", R.Photo, true);
            }), 0) << C.LastErrorText;
            Model[i] = R;
        }
        // Edit every third row, delete every fifth.
        C.SetIndexName("PK");
        C.First();
        // First leaves the cursor before the first record, so each Next, this one included, lands
        // on the next row and fails past the last.
        while (C.Next()) {
            const std::int64_t Id = C.Int("ID");
            // The delete test comes first, so 15 and 30 are deleted rather than edited: 8 of the
            // 40 rows go, and 3, 6, 9, 12, 18, 21, 24, 27, 33, 36 and 39 are edited.
            if (Id % 5 == 0) {
                ASSERT_EQ(C.DeleteRow(), 0);
                Model.erase(Id);
                C.BOF = 0;
                C.EOF_ = 0;
                // The cursor stands on the record after the deleted one: step back so Next reaches it.
                if (C.GetRecord(grmPrior) != grrOK) C.First();
                continue;
            }
            if (Id % 3 == 0) {
                TRow& R = Model[Id];
                R.Name += "x";
                R.Notes = Pattern(5000, Id * 11);
                ASSERT_EQ(C.EditRow([&](TTestCursor& X) {
                    X.SetText("NAME", R.Name);
                    X.WriteBlob("NOTES", R.Notes, false);
                }), 0);
            }
        }
        C.Close();
    }
    // The first session is gone with its scope, so these reads come back from the file.
    auto S = Connect("DB", File);
    TTestCursor C(*S, "PEOPLE");
    C.Open();
    C.SetIndexName("PK");
    // The PK walk must visit IDs in ascending order, which is the order of Model's sorted keys.
    std::vector<std::int64_t> Ids = C.Walk<std::int64_t>([&](TTestCursor& X) {
        const std::int64_t Id = X.Int("ID");
        const TRow& R = Model.at(Id);
        EXPECT_EQ(X.Text("NAME"), R.Name) << Id;
        EXPECT_EQ(X.ReadBlob("NOTES"), R.Notes) << Id;
        EXPECT_EQ(X.ReadBlob("PHOTO"), R.Photo) << Id;
        return Id;
    });
    std::vector<std::int64_t> Expected;
    for (const auto& [Id, R] : Model) Expected.push_back(Id);
    EXPECT_EQ(Ids, Expected);
    // Walking with false runs backward, so the reversed list must match the same ascending IDs.
    std::vector<std::int64_t> Back = C.Walk<std::int64_t>([](TTestCursor& X) { return X.Int("ID"); }, false);
    EXPECT_EQ(std::vector<std::int64_t>(Back.rbegin(), Back.rend()), Expected);
}

TEST(KVRLocalEngineSmoke, WorkTablesRefuseEditAndDelete) {
    auto S = Connect("TEMP");
    TTableDefs D;
    AddField(D.Fields, "A", dtInteger);
    TTestCursor C(*S, "WORK");
    C.DesignMode = 1;
    C.Temporary = 1;
    // A "TEMP" work table opened from field definitions takes an insert but refuses BeginEdit (-9)
    // and DeleteRow (-10).
    C.Open(D.Fields, D.Indexes, D.Constraints);
    ASSERT_EQ(C.InsertRow([](TTestCursor& X) { X.SetInt("A", 1); }), 0);
    C.First();
    ASSERT_TRUE(C.Next());
    EXPECT_EQ(C.BeginEdit(), -9);
    EXPECT_EQ(C.DeleteRow(), -10);
}

}  // namespace
