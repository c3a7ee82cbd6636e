// The dataset's BLOB streams and engine values: streams written on inserted and edited records, when a stream
// marks its field modified, a cursor that yields no stream, a stream that outlives its cursor, the mode
// errors; values read and written as engine values, copied between datasets, and projections, including
// one whose reopen fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/HostField.h"
#include "tests/components/DataSetTestSupport.h"

namespace {

using namespace datasettest;

// Block size of the BLOB and memo fields. The test data is sized as whole blocks plus a remainder,
// so every write spans several blocks and ends in a partial one: 6*64+5 = 389 bytes, 4*64+9 = 265,
// 3*64+1 = 193.
constexpr std::int32_t BlockSize = 64;

// A disk database with BLOBS (ID, B a BLOB in blocks of 64 bytes, M a memo) holding the rows Ids with
// B = Pattern(300, ID) and M = "memo ID", and a dataset on it, open.
struct TBlobFixture {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Database;
    host::TComponentPtr<TTestDataSet> DataSet;

    // Rows are written through a raw cursor before the dataset exists, so the dataset's first open
    // sees them all. Each Post is checked for error code 0, so a failed seed shows up here rather
    // than as a wrong value later.
    explicit TBlobFixture(const std::vector<std::int64_t>& Ids) {
        Database = NewDiskDatabase(Dir, "BlobDB");
        TTableDefs T;
        AddField(T.Fields, "ID", dtInteger);
        AddField(T.Fields, "B", dtBlob).BlobBlockSize = BlockSize;
        AddField(T.Fields, "M", dtMemo).BlobBlockSize = BlockSize;
        CreateTable(*Database->Handle(), "BLOBS", T);
        TTestCursor C(*Database->Handle(), "BLOBS");
        C.Open();
        for (const std::int64_t Id : Ids) {
            C.BeginInsert();
            C.SetInt("ID", Id);
            // Pattern(300, Id) gives each row its own bytes, so a test can tell row 1's BLOB from
            // row 2's; 300 bytes is four full 64-byte blocks plus 44.
            C.WriteBlob("B", Pattern(300, std::uint32_t(Id)), true);
            C.WriteBlob("M", "memo " + std::to_string(Id), true);
            C.Post(true);
            EXPECT_EQ(C.LastErrorCode, 0);
        }
        // The cursor is closed before the dataset opens the same table.
        C.Close();
        DataSet = NewDataSet("BlobDB", "BLOBS");
        DataSet->Open();
    }
    ~TBlobFixture() { DataSet.reset(); }
};

// Reads from position 0 up to the size the stream reports, looping because Read may return fewer
// bytes than asked. A read of 0 or less ends the loop early and the result is cut to what was
// actually read, so an empty stream, or one that returns nothing, gives "".
std::string ReadAllOf(host::TStream& S) {
    std::string Bytes(std::size_t(S.GetSize()), '\0');
    S.Seek(0, 0);
    std::int32_t Got = 0;
    while (Got < std::int32_t(Bytes.size())) {
        const std::int32_t N = S.Read(Bytes.data() + Got, std::int32_t(Bytes.size()) - Got);
        if (N <= 0) break;
        Got += N;
    }
    Bytes.resize(std::size_t(Got));
    return Bytes;
}

// Loops until every byte is written. ASSERT_GT returns from this helper on a write of 0 bytes,
// which would otherwise loop forever.
void WriteAllTo(host::TStream& S, const std::string& Bytes) {
    std::int32_t Put = 0;
    while (Put < std::int32_t(Bytes.size())) {
        const std::int32_t N = S.Write(Bytes.data() + Put, std::int32_t(Bytes.size()) - Put);
        ASSERT_GT(N, 0);
        Put += N;
    }
}

// Reads the whole value through the field rather than through a stream, so a check does not rely
// on the stream code under test.
std::string BlobOf(host::TField& F) {
    const std::vector<std::uint8_t> B = static_cast<host::TBlobField&>(F).ReadBlob();
    return std::string(B.begin(), B.end());
}

// dynamic_cast to a reference throws std::bad_cast if the dataset handed back another stream type,
// so a wrong type fails the test instead of being used.
TKVRBLOBStream& AsBlobStream(host::TStream& S) { return dynamic_cast<TKVRBLOBStream&>(S); }

// ---- streams ----------------------------------------------------------------------------------------------

TEST(KVRDataSetBlobs, AStreamWrittenOnAnInsertedRecordReachesTheNewRecord) {
    TDefaultQuietAtEnd Quiet;
    TBlobFixture F({1});
    TTestDataSet& D = *F.DataSet;
    // 389 bytes: longer than the 300-byte seed values and ending in a partial block.
    const std::string Long = Pattern(BlockSize * 6 + 5, 77);
    D.Append();
    D.FieldByName("ID").SetAsInteger(2);
    {
        // The stream sits in its own scope so it is destroyed before the Modified checks below;
        // the next test shows that destruction is what marks the field.
        std::unique_ptr<host::TStream> S = D.CreateBlobStream(D.FieldByName("B"), host::bmWrite);
        ASSERT_TRUE(AsBlobStream(*S).HasLocalStream());
        WriteAllTo(*S, Long);
        EXPECT_EQ(S->GetSize(), std::int64_t(Long.size()));
    }
    EXPECT_TRUE(static_cast<host::TBlobField&>(D.FieldByName("B")).Modified());
    EXPECT_TRUE(D.Modified());
    D.Post();
    EXPECT_EQ(BlobOf(D.FieldByName("B")), Long);
    // Close and Open make the value come back from the file, not from the dataset's record buffer.
    D.Close();
    D.Open();
    D.Last();
    EXPECT_EQ(D.FieldByName("ID").GetAsInteger(), 2);
    EXPECT_EQ(BlobOf(D.FieldByName("B")), Long);
    // The appended row never set M, so it stays null.
    EXPECT_TRUE(D.FieldByName("M").IsNull());
    D.First();
    EXPECT_EQ(BlobOf(D.FieldByName("B")), Pattern(300, 1)) << "the other record keeps its value";

    // Read/write on an edit: appended at the end, shortened through Truncate.
    D.Edit();
    {
        // Read/write starts from the stored "memo 1". After the read the position is 6, so the
        // write appends: "memo 1 and more", 15 bytes. Seek(4, 0) followed by Truncate then cuts
        // the value at position 4, leaving "memo".
        std::unique_ptr<host::TStream> S = D.CreateBlobStream(D.FieldByName("M"), host::bmReadWrite);
        EXPECT_EQ(ReadAllOf(*S), "memo 1");
        WriteAllTo(*S, " and more");
        S->Seek(4, 0);
        AsBlobStream(*S).Truncate();
    }
    D.Post();
    EXPECT_EQ(BlobOf(D.FieldByName("M")), "memo");
}

TEST(KVRDataSetBlobs, DestroyingAStreamMarksItsFieldModifiedOnlyAfterAWriteOrASizeChange) {
    TDefaultQuietAtEnd Quiet;
    TBlobFixture F({1});
    TTestDataSet& D = *F.DataSet;
    auto& B = static_cast<host::TBlobField&>(D.FieldByName("B"));
    struct TCase {
        const char* Name;
        host::TBlobStreamMode Mode;
        std::function<void(host::TStream&)> Act;
        bool Modified;
        std::string After;  // the value after the post
    };
    const std::string Old = Pattern(300, 1);
    // The cases run in order on the same record, and each one starts from the value the previous
    // case posted. Reads, seeks and a zero-byte write leave the field unmodified. "abc" overwrites
    // the first three of the 300 bytes. SetSize(5) keeps "abc" plus Old[3..5). bmWrite starts
    // empty, so its two bytes become the whole value "zz".
    const std::vector<TCase> Cases{
        {"read, read whole", host::bmRead, [](host::TStream& S) { ReadAllOf(S); }, false, Old},
        {"read/write, nothing done", host::bmReadWrite, [](host::TStream&) {}, false, Old},
        {"read/write, a write of no bytes", host::bmReadWrite, [](host::TStream& S) { S.Write("x", 0); }, false, Old},
        {"read/write, a seek and a read", host::bmReadWrite,
         [](host::TStream& S) {
             char X[10];
             S.Seek(100, 0);
             S.Read(X, 10);
         },
         false, Old},
        {"read/write, three bytes written", host::bmReadWrite, [](host::TStream& S) { S.Write("abc", 3); }, true,
         "abc" + Old.substr(3)},
        {"read/write, size 5", host::bmReadWrite, [](host::TStream& S) { S.SetSize(5); }, true, "abc" + Old.substr(3, 2)},
        {"write, two bytes", host::bmWrite, [](host::TStream& S) { S.Write("zz", 2); }, true, "zz"},
    };
    for (const TCase& C : Cases) {
        D.Edit();
        // The field's flag is cleared at the start of each case, so the Modified result depends
        // only on that case's own stream.
        B.SetModified(false);
        ASSERT_FALSE(D.Modified()) << C.Name;
        {
            std::unique_ptr<host::TStream> S = D.CreateBlobStream(B, C.Mode);
            C.Act(*S);
        }
        EXPECT_EQ(B.Modified(), C.Modified) << C.Name;
        EXPECT_EQ(D.Modified(), C.Modified) << C.Name << ": the field-change event";
        D.Post();
        EXPECT_EQ(BlobOf(B), C.After) << C.Name;
    }
}

TEST(KVRDataSetBlobs, WhenTheCursorYieldsNoStreamTheDataSetRefreshesOnceAndGivesAnEmptyStream) {
    TDefaultQuietAtEnd Quiet;
    TBlobFixture F({1, 2});
    TTestDataSet& D = *F.DataSet;
    std::int32_t Refreshes = 0;
    // Counts refreshes, so the test can check there is exactly one.
    D.BeforeRefresh = [&](host::TDataSet&) { ++Refreshes; };
    D.Last();
    // Runs with NullBlobs at 1 and at 5. In both runs the test expects one refresh and a single
    // OpenBlob call.
    for (const std::int32_t Nulls : {1, 5}) {
        const std::string Ctx = "null streams " + std::to_string(Nulls);
        Refreshes = 0;
        ASSERT_NE(D.LocalCursor(), nullptr);
        D.LocalCursor()->NullBlobs = Nulls;
        D.LocalCursor()->OpenBlobCalls = 0;
        std::unique_ptr<host::TStream> S = D.CreateBlobStream(D.FieldByName("B"), host::bmRead);
        ASSERT_NE(S, nullptr) << Ctx;
        EXPECT_FALSE(AsBlobStream(*S).HasLocalStream()) << Ctx;
        EXPECT_EQ(Refreshes, 1) << Ctx;
        EXPECT_EQ(D.LocalCursor()->OpenBlobCalls, 1) << Ctx << ": the stream is not asked for again";
        // The empty stream reads and writes 0 bytes, has size 0, and a seek to the end (origin 2)
        // returns 0.
        char X[8];
        EXPECT_EQ(S->Read(X, 8), 0) << Ctx;
        EXPECT_EQ(S->Write("ab", 2), 0) << Ctx;
        EXPECT_EQ(S->GetSize(), 0) << Ctx;
        EXPECT_EQ(S->Seek(0, 2), 0) << Ctx;
        S.reset();
        // Reset before the field is read through BlobOf, so that read gets the stored value.
        D.LocalCursor()->NullBlobs = 0;
        EXPECT_EQ(D.FieldByName("ID").GetAsInteger(), 2) << Ctx << ": the record shown stays";
        EXPECT_EQ(BlobOf(D.FieldByName("B")), Pattern(300, 2)) << Ctx;
    }
}

TEST(KVRDataSetBlobs, AStreamStillOpenWhenItsCursorClosesIsToldAndDestroyedWithoutFault) {
    TDefaultQuietAtEnd Quiet;
    TBlobFixture F({1});
    TTestDataSet& D = *F.DataSet;
    D.Edit();
    // Both streams are opened during the edit, and the B stream gets four bytes that are never
    // posted.
    std::unique_ptr<host::TStream> Writing = D.CreateBlobStream(D.FieldByName("B"), host::bmReadWrite);
    std::unique_ptr<host::TStream> Reading = D.CreateBlobStream(D.FieldByName("M"), host::bmRead);
    ASSERT_TRUE(AsBlobStream(*Writing).HasLocalStream());
    ASSERT_TRUE(AsBlobStream(*Reading).HasLocalStream());
    WriteAllTo(*Writing, "lost");
    // Closing the dataset drops the edit while both streams are still alive. Afterwards the
    // streams hold no local stream, read 0 bytes and report size 0.
    D.Close();
    EXPECT_FALSE(AsBlobStream(*Writing).HasLocalStream());
    EXPECT_FALSE(AsBlobStream(*Reading).HasLocalStream());
    char X[4];
    EXPECT_EQ(Writing->Read(X, 4), 0);
    EXPECT_EQ(Reading->GetSize(), 0);
    // The streams are destroyed only after their cursor has closed, which is the case this test is
    // about.
    Writing.reset();
    Reading.reset();
    D.Open();
    EXPECT_EQ(BlobOf(D.FieldByName("B")), Pattern(300, 1)) << "the cancelled edit wrote nothing";
    EXPECT_EQ(BlobOf(D.FieldByName("M")), "memo 1");
}

TEST(KVRDataSetBlobs, WriteModesAreRefusedOnAReadOnlyDataSetAndOutsideEditAndInsert) {
    TDefaultQuietAtEnd Quiet;
    TBlobFixture F({1});
    TTestDataSet& D = *F.DataSet;
    host::TField& B = D.FieldByName("B");
    // Checks the exception kind and code. rfind(Text, 0) == 0 tests that the message starts with
    // Text.
    const auto Expect = [](const TRaised& R, std::int32_t Code, const std::string& Text, const std::string& Ctx) {
        EXPECT_EQ(R.Kind, "EKVRException") << Ctx << ": " << Describe(R);
        EXPECT_EQ(R.Code, Code) << Ctx << ": " << Describe(R);
        EXPECT_EQ(R.Text.rfind(Text, 0), 0u) << Ctx << ": " << Describe(R);
    };
    // For each writing mode the test first checks browse state with a writable dataset, then the
    // read-only case. Building TKVRBLOBStream directly reports 10106, while CreateBlobStream
    // reports 10107.
    for (const host::TBlobStreamMode Mode : {host::bmWrite, host::bmReadWrite}) {
        const std::string Ctx = Mode == host::bmWrite ? "write" : "read/write";
        Expect(RaisedBy([&] { D.CreateBlobStream(B, Mode); }), 10111, "Dataset not in edit or insert mode",
               Ctx + " in browse");
        Expect(RaisedBy([&] { D.OpenBlob(B, Mode); }), 10111, "Dataset not in edit or insert mode",
               Ctx + " OpenBlob in browse");
        D.SetReadOnly(true);
        Expect(RaisedBy([&] { D.CreateBlobStream(B, Mode); }), 10107, "Dataset is in read only mode",
               Ctx + " CreateBlobStream read-only");
        Expect(RaisedBy([&] { TKVRBLOBStream S(B, Mode); }), 10106, "Dataset is in read only mode",
               Ctx + " TKVRBLOBStream read-only");
        // Read-only is cleared so the next mode again starts in browse on a writable dataset.
        D.SetReadOnly(false);
    }
    // Only bmRead is then asked for, and the test expects it to pass on a read-only dataset.
    D.SetReadOnly(true);
    std::unique_ptr<host::TStream> S = D.CreateBlobStream(B, host::bmRead);
    EXPECT_EQ(ReadAllOf(*S), Pattern(300, 1)) << "reading is allowed on a read-only dataset";
    S.reset();
    D.SetReadOnly(false);
    EXPECT_EQ(BlobOf(B), Pattern(300, 1));
}

// ---- engine values --------------------------------------------------------------------------------------------

// VALS: A integer, B string, C BLOB (blocks of 64), D date; row 1 holds values, row 2 only A.
struct TValuesFixture {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Database;
    host::TComponentPtr<TTestDataSet> DataSet;
    host::TComponentPtr<TTestDataSet> Dest;
    // 4*64+9 = 265 bytes.
    const std::string Blob = Pattern(BlockSize * 4 + 9, 5);
    static constexpr std::int32_t Day = 3652059;  // 9999-12-31

    TValuesFixture() {
        Database = NewDiskDatabase(Dir, "ValuesDB");
        TTableDefs T;
        AddField(T.Fields, "A", dtInteger);
        AddField(T.Fields, "B", dtString, 10);
        AddField(T.Fields, "C", dtBlob).BlobBlockSize = BlockSize;
        AddField(T.Fields, "D", dtDate);
        CreateTable(*Database->Handle(), "VALS", T);
        // DEST orders its fields A, C, B and stores C in 128-byte blocks. Copying must therefore
        // map fields by index and rewrite the BLOB under another block size.
        TTableDefs U;
        AddField(U.Fields, "A", dtInteger);
        AddField(U.Fields, "C", dtBlob).BlobBlockSize = 128;
        AddField(U.Fields, "B", dtString, 10);
        CreateTable(*Database->Handle(), "DEST", U);
        DataSet = NewDataSet("ValuesDB", "VALS");
        DataSet->Open();
        TTestDataSet& S = *DataSet;
        S.Append();
        S.FieldByName("A").SetAsInteger(5);
        S.FieldByName("B").SetAsString("five");
        static_cast<host::TBlobField&>(S.FieldByName("C"))
            .WriteBlob(reinterpret_cast<const std::uint8_t*>(Blob.data()), Blob.size());
        // The date is given as raw data: a 32-bit day number.
        const std::int32_t DayValue = Day;
        S.FieldByName("D").SetData(&DayValue);
        S.Post();
        // Row 2 sets only A, leaving B, C and D null, which the empty-BLOB check relies on.
        S.Append();
        S.FieldByName("A").SetAsInteger(6);
        S.Post();
        // Row 1 becomes current again for the tests that read its values.
        S.First();
        Dest = NewDataSet("ValuesDB", "DEST");
        Dest->Open();
    }
    ~TValuesFixture() {
        Dest.reset();
        DataSet.reset();
    }
};

// A variant without data gives "" rather than building a string from a null pointer.
std::string BytesOf(const TKVRVariant& V) {
    return V.GetData() ? std::string(reinterpret_cast<const char*>(V.GetData()), std::size_t(V.GetDataSize()))
                       : std::string();
}

TEST(KVRDataSetValues, FieldValuesArePhysicalOrProjectedAndABlobIsReadWhole) {
    TDefaultQuietAtEnd Quiet;
    TValuesFixture F;
    TTestDataSet& D = *F.DataSet;
    // With no projection set, physical and projected indexes name the same fields, so both loops
    // must give A, B, C and D alike.
    for (const bool Physical : {false, true}) {
        const std::string Ctx = Physical ? "physical" : "projected";
        TKVRVariant V;
        D.GetFieldValue(V, 0, Physical);
        EXPECT_EQ(V.GetAsInteger(), 5) << Ctx;
        D.GetFieldValue(V, 1, Physical);
        EXPECT_EQ(V.GetAsString(), "five") << Ctx;
        D.GetFieldValue(V, 2, Physical);
        EXPECT_EQ(V.GetStorageType(), stBlob) << Ctx;
        EXPECT_EQ(BytesOf(V), F.Blob) << Ctx;
        D.GetFieldValue(V, 3, Physical);
        EXPECT_EQ(V.GetStorageType(), stDate) << Ctx;
        EXPECT_EQ(V.GetAsDateNumber(), TValuesFixture::Day) << Ctx << ": the engine day number is the native one";
    }
    // Row 2's C was never written.
    D.Last();
    TKVRVariant Empty;
    D.GetFieldValue(Empty, 2, false);
    EXPECT_EQ(Empty.GetStorageType(), stBlob) << "an empty BLOB gives its type alone";
    EXPECT_TRUE(Empty.IsNull());

    // A value written as an engine value: a BLOB through a writing stream.
    const std::string NewBlob = Pattern(BlockSize * 3 + 1, 9);
    D.Edit();
    TKVRVariant V;
    // The new 193-byte BLOB is handed over as an stBlob engine value.
    V.SetData(NewBlob.data(), std::int32_t(NewBlob.size()), stBlob, true);
    D.SetFieldValue(V, 2, false);
    TKVRVariant Name;
    Name.SetAsString("six");
    D.SetFieldValue(Name, 1, false);
    D.Post();
    EXPECT_EQ(BlobOf(D.FieldByName("C")), NewBlob);
    EXPECT_EQ(D.FieldByName("B").GetAsString(), "six");
    D.Edit();
    // A default TKVRVariant clears the field, so C reads null after the post.
    D.SetFieldValue(TKVRVariant(), 2, false);
    D.Post();
    EXPECT_TRUE(D.FieldByName("C").IsNull());
}

TEST(KVRDataSetValues, CopyFieldToMovesValuesIntoAnotherDataSetsRecord) {
    TDefaultQuietAtEnd Quiet;
    TValuesFixture F;
    TTestDataSet& S = *F.DataSet;
    TTestDataSet& T = *F.Dest;
    T.Append();
    // Each call gives the source index, the physical flag as in GetFieldValue, and the destination
    // index: A 0→0, C 2→1, B 1→2, following DEST's order A, C, B.
    S.CopyFieldTo(0, false, 0, &T);
    S.CopyFieldTo(2, false, 1, &T);
    S.CopyFieldTo(1, true, 2, &T);
    T.Post();
    EXPECT_EQ(T.FieldByName("A").GetAsInteger(), 5);
    EXPECT_EQ(BlobOf(T.FieldByName("C")), F.Blob) << "stored under the destination's block size";
    EXPECT_EQ(T.FieldByName("B").GetAsString(), "five");
    // Reopening reads C back from the file, where it was stored in 128-byte blocks.
    T.Close();
    T.Open();
    EXPECT_EQ(BlobOf(T.FieldByName("C")), F.Blob);
}

TEST(KVRDataSetValues, AProjectionReopensTheDataSetAndAFailedReopenRestoresIt) {
    TDefaultQuietAtEnd Quiet;
    TValuesFixture F;
    TTestDataSet& D = *F.DataSet;
    // C keeps its name (empty alias) and A is shown as X, so the projected indexes are C=0 and
    // X=1.
    D.SetProjection({"C", "A"}, {"", "X"});
    ASSERT_TRUE(D.Active());
    ASSERT_EQ(D.FieldCount(), 2);
    EXPECT_EQ(D.Fields()[0].FieldName(), "C");
    EXPECT_EQ(D.Fields()[1].FieldName(), "X");
    EXPECT_EQ(D.Cursor()->ProjectionSet, 0) << "the dataset owns its cursor again";
    D.First();
    EXPECT_EQ(D.FieldByName("X").GetAsInteger(), 5);
    EXPECT_EQ(BlobOf(D.FieldByName("C")), F.Blob);
    TKVRVariant V;
    // Projected 1 is X and physical 0 is A. Physical 2 is C, which the dataset reads through its
    // projected field 0.
    D.GetFieldValue(V, 1, false);
    EXPECT_EQ(V.GetAsInteger(), 5) << "projected field 1";
    D.GetFieldValue(V, 0, true);
    EXPECT_EQ(V.GetAsInteger(), 5) << "physical field 0";
    D.GetFieldValue(V, 2, true);
    EXPECT_EQ(BytesOf(V), F.Blob) << "physical BLOB field 2, through its projected field";
    D.GetFieldValue(V, 0, false);
    EXPECT_EQ(BytesOf(V), F.Blob) << "projected BLOB field 0";
    // The cursor count is saved so the test can show that the failed reopen reuses the same
    // cursor.
    const std::int32_t Made = D.CursorsMade;

    // Makes the reopen for the next projection raise TestOpenFailure. The dataset is then expected
    // open again, unprojected, with all four fields.
    D.FailAfterOpen = 1;
    const TRaised R = RaisedBy([&] { D.SetProjection({"B"}, {""}); });
    EXPECT_EQ(R.Kind, "EKVRException") << Describe(R);
    EXPECT_EQ(R.Code, TestOpenFailure) << Describe(R);
    ASSERT_TRUE(D.Active()) << "reopened after the failure";
    ASSERT_NE(D.Cursor(), nullptr);
    EXPECT_EQ(D.Cursor()->ProjectionSet, 0);
    ASSERT_EQ(D.FieldCount(), 4) << "unprojected";
    EXPECT_EQ(D.CursorsMade, Made) << "on the same cursor";
    D.First();
    EXPECT_EQ(D.FieldByName("A").GetAsInteger(), 5);
    EXPECT_EQ(D.FieldByName("B").GetAsString(), "five");
    EXPECT_EQ(BlobOf(D.FieldByName("C")), F.Blob);
    // A plain Close and Open also give four fields, so the failed projection was not kept.
    D.Close();
    D.Open();
    EXPECT_EQ(D.FieldCount(), 4);
}

}  // namespace
