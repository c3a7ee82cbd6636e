// The main road of both engines in one pass: a table with an index and a BLOB field filled, read back in
// index order, changed and emptied.
#include <gtest/gtest.h>

#include "tests/storage/MemTempTestSupport.h"

namespace {

using namespace memtemptest;

void Fields(TKVRFieldDefs& F) {
    AddField(F, "ID", dtInteger);
    AddField(F, "NAME", dtString, 20);
    AddField(F, "DATA", dtBlob);
}

TEST(KVRMemTempSmoke, MemoryTableRoundTrip) {
    TWorld W;
    TKVRFieldDefs F;
    Fields(F);
    TKVRIndexDefs I;
    AddIndex(I, "BYNAME", {"NAME"});
    TTableCursor& C = W.Create(W.Memory, "T", F, I);
    // 7919 shares no factor with 3000, so (N * 7919) % 3000 runs through every value from 0 to
    // 2999 once: names are unique and inserted out of order. For example N = 1 gives "n1919".
    for (int N = 0; N < 3000; ++N) {
        C.Clear();
        C.SetInt("ID", N);
        C.SetText("NAME", "n" + std::to_string((N * 7919) % 3000));
        // Every third row gets a BLOB of N % 50 + 1 bytes of one letter; for example N = 27 gives
        // 28 bytes of 'b'.
        if (N % 3 == 0) C.WriteBlob("DATA", std::string(N % 50 + 1, char('a' + N % 26)));
        ASSERT_TRUE(C.InsertRow());
    }
    EXPECT_EQ(C.Table().RecordManager->RecordCount, 3000);
    C.SetIndexName("BYNAME");
    // The walk below is expected in NAME order once the cursor carries this index's object ID,
    // looked up from the table's index definitions.
    C.IndexID = C.Table().IndexManager->IndexDefs.FindIndexDef("BYNAME")->ObjectID;
    const auto IDs = C.Walk();
    ASSERT_EQ(IDs.size(), 3000u);
    std::string Prev;
    for (const auto& ID : IDs) {
        ASSERT_TRUE(C.ReadRow(ID));
        const std::string Name = C.Get("NAME").GetAsString();
        // Prev starts empty, so the first name always passes; the order is byte-wise, so "n10"
        // sorts before "n2".
        EXPECT_LE(Prev, Name);
        Prev = Name;
        const int N = int(C.Get("ID").GetAsLargeInt());
        // Rebuilds the same expected BLOB content as the insert loop.
        if (N % 3 == 0) { EXPECT_EQ(C.ReadBlob("DATA"), std::string(N % 50 + 1, char(97 + N % 26))); }
    }
    C.IndexID = -1;
    // Deletes the even IDs 0, 2, ..., 2998, addressed as {N, 0}, leaving the 1500 odd rows.
    for (int N = 0; N < 3000; N += 2) ASSERT_TRUE(C.DeleteRow({N, 0}));
    EXPECT_EQ(C.Table().RecordManager->RecordCount, 1500);
    EXPECT_EQ(C.Walk().size(), 1500u);
    C.Table().EmptyTable(&C);
    EXPECT_EQ(C.Table().RecordManager->RecordCount, 0);
    // Emptying the table drops every stored BLOB as well as the rows.
    EXPECT_EQ(static_cast<TKVRMemoryTableData&>(C.Table()).Blobs().Count(), 0);
}

TEST(KVRMemTempSmoke, TempTableSpills) {
    TWorld W;
    // Free memory is held to 10 * 4096 * 4 = 163840 bytes in this scope, so 5000 rows force the
    // records and the pages to spill.
    TFreeMemoryScope Small(10 * 4096 * 4);
    TKVRFieldDefs F;
    Fields(F);
    TKVRIndexDefs I;
    AddIndex(I, "BYNAME", {"NAME"});
    TTableCursor& C = W.Create(W.Temp, "T", F, I);
    auto& T = static_cast<TKVRTemporaryTableData&>(C.Table());
    for (int N = 0; N < 5000; ++N) {
        C.Clear();
        C.SetInt("ID", N);
        // 5000 and 7919 also share no factor, so the 5000 names are unique.
        C.SetText("NAME", "n" + std::to_string((N * 7919) % 5000));
        if (N % 5 == 0) C.WriteBlob("DATA", std::string(N % 50 + 1, 'x'));
        ASSERT_TRUE(C.InsertRow());
    }
    EXPECT_TRUE(T.Records().HasSpillFile());
    EXPECT_TRUE(T.Pages()->HasSpillFile());
    for (int N = 0; N < 5000; ++N) {
        // Each row is read by the ID derived from its insert ordinal and must come back with its
        // own ID after spilling.
        ASSERT_TRUE(C.ReadRow(TKVRTemporaryRecordManager::IDOf(N)));
        EXPECT_EQ(C.Get("ID").GetAsLargeInt(), N);
    }
    // Only the object ID is set here, without naming the index, and the walk must still follow
    // NAME order.
    C.IndexID = T.IndexManager->IndexDefs.FindIndexDef("BYNAME")->ObjectID;
    const auto IDs = C.Walk();
    ASSERT_EQ(IDs.size(), 5000u);
    std::string Prev;
    for (const auto& ID : IDs) {
        ASSERT_TRUE(C.ReadRow(ID));
        const std::string Name = C.Get("NAME").GetAsString();
        EXPECT_LE(Prev, Name);
        Prev = Name;
    }
}

}  // namespace
