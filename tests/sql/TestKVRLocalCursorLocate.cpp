// Locate of exact integer keys of a unique index goes through the index without a search expression; its
// answers must be the search expression's: the same record found, the same misses, the cursor left where it
// was on a miss, and values the key column cannot hold never matching a record whose key they would wrap to.
#include <map>
#include <string>
#include <vector>

#include "tests/components/LocalCursorTestSupport.h"

namespace {

using namespace localtest;

// A key value of a case: an integer, a real number or NULL.
struct TKey {
    enum { Integer, RealNumber, Null } Kind;
    std::int64_t I = 0;
    double R = 0;
};
TKey Int(std::int64_t V) { return {TKey::Integer, V, 0}; }
TKey Real(double V) { return {TKey::RealNumber, 0, V}; }
TKey Null() { return {TKey::Null, 0, 0}; }

std::vector<TKVRVariant> Values(const std::vector<TKey>& Keys) {
    std::vector<TKVRVariant> V(Keys.size());
    for (std::size_t i = 0; i < Keys.size(); ++i) {
        if (Keys[i].Kind == TKey::Integer) V[i].SetAsLargeInt(Keys[i].I);
        if (Keys[i].Kind == TKey::RealNumber) V[i].SetAsDouble(Keys[i].R);
    }
    return V;
}

bool LocateKeys(TTestCursor& C, const std::vector<std::string>& Fields, const std::vector<TKey>& Keys) {
    return C.Locate(Fields, Values(Keys), false, false);
}

// A table keyed by a SMALLINT primary key (index and constraint) and a pair (A, B) under a unique constraint.
void MakeTable(TKVRBaseSession& S, const std::string& Name) {
    TTableDefs D;
    AddField(D.Fields, "ID", dtSmallInt);
    AddField(D.Fields, "A", dtInteger);
    AddField(D.Fields, "B", dtInteger);
    AddField(D.Fields, "NAME", dtString, 20);
    AddIndex(D.Indexes, "PK", {"ID"}, true, true);
    AddIndex(D.Indexes, "AB", {"A", "B DESC"}, true);
    AddIndex(D.Indexes, "BYNAME", {"NAME"});
    TKVRConstraintDefPrimary& PK = D.Constraints.AddPrimary();
    PK.SetName("PK_" + Name);
    PK.SetTargetName("PK");
    PK.AddColumn("ID", 0);
    TKVRConstraintDefUnique& AB = D.Constraints.AddUnique();
    AB.SetName("UQ_" + Name);
    AB.SetTargetName("AB");
    AB.AddColumn("A", 0);
    AB.AddColumn("B", 0);
    CreateTable(S, Name, D);
}

struct TCase {
    const char* Name;
    std::vector<std::string> Fields;
    std::vector<TKey> Keys;
    std::int64_t Expected;  // the ID found; -1 for none
};

TEST(KVRLocalCursorLocate, ExactIntegerKeysFindWhatTheSearchExpressionFinds) {
    TempDir Dir;
    const std::string File = Dir.File("locate.kvr");
    CreateDatabaseFile(File);
    auto S = Connect("DB", File);
    MakeTable(*S, "T");
    TTestCursor C(*S, "T");
    C.Open();
    for (std::int64_t Id = 1; Id <= 60; ++Id) {
        ASSERT_EQ(C.InsertRow([&](TTestCursor& X) {
            X.SetInt("ID", Id * 3);
            X.SetInt("A", Id % 7);
            X.SetInt("B", Id);
            X.SetText("NAME", "n" + std::to_string(Id % 5));
        }), 0) << C.LastErrorText;
    }
    const std::vector<TCase> Cases = {
        {"first key", {"ID"}, {Int(3)}, 3},
        {"last key", {"ID"}, {Int(180)}, 180},
        {"missing key", {"ID"}, {Int(4)}, -1},
        {"below every key", {"ID"}, {Int(-5)}, -1},
        {"wraps to a key in a SMALLINT", {"ID"}, {Int(65536 + 30)}, -1},
        {"real value with a fraction", {"ID"}, {Real(30.5)}, -1},
        {"real value of a key", {"ID"}, {Real(30.0)}, 30},
        {"field name in another case", {"id"}, {Int(90)}, 90},
        {"both columns of the unique pair", {"A", "B"}, {Int(3), Int(10)}, 30},
        {"the pair named in the other order", {"B", "A"}, {Int(10), Int(3)}, 30},
        {"the pair with a wrong half", {"A", "B"}, {Int(4), Int(10)}, -1},
        {"one column of the pair only", {"A"}, {Int(6)}, -2},  // not unique: any of several
        {"NULL key", {"ID"}, {Null()}, -1},
    };
    for (const char* Order : {"", "PK", "BYNAME", "AB"}) {
        C.SetIndexName(Order);
        for (const TCase& K : Cases) {
            // Stand on a known record first: a miss leaves the cursor there.
            ASSERT_TRUE(LocateKeys(C, {"ID"}, {Int(60)}));
            const TKVRRecordID Before = C.RecordID;
            const bool Found = LocateKeys(C, K.Fields, K.Keys);
            SCOPED_TRACE(std::string(K.Name) + " in order '" + Order + "'");
            if (K.Expected == -1) {
                EXPECT_FALSE(Found);
                EXPECT_EQ(C.RecordID, Before);
                EXPECT_EQ(C.Int("ID"), 60);
                continue;
            }
            ASSERT_TRUE(Found);
            EXPECT_EQ(TKVRRecordID::Load(C.CurrentRecord + C.BookmarkOffset), C.RecordID);
            if (K.Expected == -2) {
                EXPECT_EQ(C.Int("A"), 6);
                continue;
            }
            EXPECT_EQ(C.Int("ID"), K.Expected);
            // The record found is the one a walk in the cursor's order meets, and the walk goes on from it.
            const std::int64_t Id = C.Int("ID");
            if (C.Next()) {
                EXPECT_NE(C.Int("ID"), Id);
            }
        }
    }
    // Under a filter the search expression decides, and the filter holds.
    C.SetIndexName("PK");
    C.SetFilter("ID > 100", false, false);
    EXPECT_FALSE(LocateKeys(C, {"ID"}, {Int(30)}));
    EXPECT_TRUE(LocateKeys(C, {"ID"}, {Int(150)}));
    EXPECT_EQ(C.Int("ID"), 150);
    C.ClearFilter();
    // A deleted key is gone.
    ASSERT_TRUE(LocateKeys(C, {"ID"}, {Int(99)}));
    ASSERT_EQ(C.DeleteRow(), 0);
    EXPECT_FALSE(LocateKeys(C, {"ID"}, {Int(99)}));
}

}  // namespace
