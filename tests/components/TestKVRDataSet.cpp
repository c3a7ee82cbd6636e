// The dataset over an engine cursor: the main road on a disk database and on "MEMORY" over a table of every
// data type that has a host field kind, checked against a model of the rows; bookmarks, record numbers and
// the insert and edit states; texts at the edge of their field; the state errors; and every operation that
// needs the cursor, called without one.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/components/KVREngineErrors.h"
#include "host/HostField.h"
#include "tests/components/DataSetTestSupport.h"

namespace {

using namespace datasettest;
using host::TBookmark;
using host::TField;

// ---- native dates made by Python ---------------------------------------------------------------------------

struct TNativeDates {
    std::vector<std::int32_t> Dates;   // day numbers, 0001-01-01 = 1
    std::vector<std::int32_t> Times;   // milliseconds of the day
    std::vector<double> DateTimes;     // day number * 86400000 + milliseconds
};

// Reads the data file once, on the first call, into a function-local static that every later call
// returns. Each line has a kind, a readable text and a native number. Empty lines and lines
// starting with '#' are skipped, and lines of any other kind are ignored, so each list keeps the
// order of its own kind in the file.
const TNativeDates& NativeDates() {
    static const TNativeDates N = [] {
        TNativeDates R;
        std::ifstream In(std::string(KVR_TEST_DATA_DIR) + "/hostdates/native_dates.txt");
        std::string Line;
        while (std::getline(In, Line)) {
            if (Line.empty() || Line[0] == '#') continue;
            std::istringstream S(Line);
            std::string Kind, Text;
            double Native = 0;
            // The middle token is only read past; the number after it is the native value the
            // engine stores for that kind.
            S >> Kind >> Text >> Native;
            // Dates and times are whole numbers, so the double read from the file is truncated
            // into the 32-bit form that SetData and GetData use for dtDate and dtTime.
            if (Kind == "date") R.Dates.push_back(std::int32_t(Native));
            if (Kind == "time") R.Times.push_back(std::int32_t(Native));
            if (Kind == "datetime") R.DateTimes.push_back(Native);
        }
        return R;
    }();
    return N;
}

// ---- a table of every data type ----------------------------------------------------------------------------

enum TKind { kKey, kInt, kAuto, kFloat, kCurrency, kBool, kText, kWide, kBytes, kBlob, kDate, kTime, kDateTime };

// One column of the every-type table: the engine type and its size (0 for types without one), the
// kind that chooses how SetValue writes and CheckValue reads its value, and the host field type
// the opened dataset must report for it.
struct TColumn {
    const char* Name;
    TKVRDataType Type;
    std::int32_t Size;
    TKind Kind;
    host::TFieldType Host;
    std::int64_t Base = 0;     // integers: the value of seed 0; BLOBs: the length
};

// Every engine data type with a host field kind. BL and ME keep their BLOBs in blocks of 64 bytes, so their
// values span several blocks.
const std::vector<TColumn>& Columns() {
    // The order here is the column order of the created table, and the test compares fields by
    // this index. CheckRecord and AutoValues also walk the list in this order, so the n-th
    // autoincrement column always matches TRow::Auto[n].
    static const std::vector<TColumn> C{
        {"ID", dtInteger, 0, kKey, host::ftInteger},
        {"CH", dtChar, 10, kText, host::ftFixedChar},
        {"ST", dtString, 20, kText, host::ftString},
        {"WC", dtWideChar, 10, kWide, host::ftWideString},
        {"WS", dtWideString, 10, kWide, host::ftWideString},
        {"SH", dtShortInt, 0, kInt, host::ftSmallint, -100},
        {"SM", dtSmallInt, 0, kInt, host::ftSmallint, -30000},
        {"LG", dtLargeInt, 0, kInt, host::ftLargeint, std::int64_t(1) << 40},
        {"BY", dtByte, 0, kInt, host::ftWord, 200},
        {"WD", dtWord, 0, kInt, host::ftWord, 65000},
        {"CA", dtCardinal, 0, kInt, host::ftLargeint, 4000000000},
        {"A0", dtAutoInc, 0, kAuto, host::ftAutoInc},
        {"A1", dtAutoIncShortInt, 0, kAuto, host::ftAutoInc},
        {"A2", dtAutoIncSmallInt, 0, kAuto, host::ftAutoInc},
        {"A3", dtAutoIncInteger, 0, kAuto, host::ftAutoInc},
        {"A4", dtAutoIncLargeInt, 0, kAuto, host::ftLargeint},
        {"A5", dtAutoIncByte, 0, kAuto, host::ftAutoInc},
        {"A6", dtAutoIncWord, 0, kAuto, host::ftAutoInc},
        {"A7", dtAutoIncCardinal, 0, kAuto, host::ftAutoInc},
        {"SG", dtSingle, 0, kFloat, host::ftFloat},
        {"DO", dtDouble, 0, kFloat, host::ftFloat},
        {"EX", dtExtended, 0, kFloat, host::ftFloat},
        {"LO", dtLogical, 0, kBool, host::ftBoolean},
        {"CU", dtCurrency, 0, kCurrency, host::ftCurrency},
        {"DA", dtDate, 0, kDate, host::ftDate},
        {"TI", dtTime, 0, kTime, host::ftTime},
        {"DT", dtDateTime, 0, kDateTime, host::ftDateTime},
        {"TS", dtTimeStamp, 0, kDateTime, host::ftTimeStamp},
        {"BT", dtBytes, 4, kBytes, host::ftBytes},
        {"VB", dtVarBytes, 6, kBytes, host::ftVarBytes},
        {"BL", dtBlob, 0, kBlob, host::ftBlob, 64 * 5 + 17},
        {"GR", dtGraphic, 0, kBlob, host::ftGraphic, 20},
        {"ME", dtMemo, 0, kBlob, host::ftMemo, 200},
        {"FM", dtFormattedMemo, 0, kBlob, host::ftFmtMemo, 30},
        {"WM", dtWideMemo, 0, kBlob, host::ftBlob, 40},
        {"GU", dtGuid, 38, kText, host::ftGuid},
    };
    return C;
}

// Adds one field definition per entry of Columns, with that entry's size, and creates the table in
// the given session. Both the disk and the MEMORY runs of the main test build the table here.
void MakeEveryTypeTable(TKVRBaseSession& S, const std::string& Table) {
    TTableDefs D;
    for (const TColumn& C : Columns()) {
        TKVRFieldDef& F = AddField(D.Fields, C.Name, C.Type, C.Size);
        // With 64-byte blocks, BL's 337 bytes (64 * 5 + 17) fill five blocks and 17 bytes of a
        // sixth, and ME's 200 bytes fill three blocks and 8 bytes of a fourth.
        if (std::string(C.Name) == "BL" || std::string(C.Name) == "ME") F.BlobBlockSize = 64;
    }
    CreateTable(S, Table, D);
}

// A row of the model: the key, the seed its values come from (none when NULL), and the autoincrement values
// the engine gave it (read after its post).
struct TRow {
    std::int32_t Id = 0;
    // Every non-key, non-autoincrement value of the row is derived from this number, so changing
    // it (as the edit does with 22) changes every such column at once.
    std::int32_t Seed = 0;
    // When true, SetValue clears every column except the key and the autoincrement ones, and
    // CheckValue expects those columns to be NULL.
    bool Nulls = false;
    // Filled from AutoValues after the row is posted. CheckValue compares an autoincrement column
    // only when this vector is long enough to reach its index.
    std::vector<std::int64_t> Auto;
};

// CH gives "c" and the seed, so seed 22 gives "c22", within 10 characters. ST gives Pattern output
// for the seed followed by byte 0xE9, a character outside ASCII. The one other text column, GU,
// gets a 38-character braced text whose last two hex digits are the seed's low byte: seed 22 ends
// in "16}".
std::string Text(const TColumn& C, std::int32_t Seed) {
    const std::string Name = C.Name;
    if (Name == "CH") return "c" + std::to_string(Seed);
    if (Name == "ST") return Pattern(15, std::uint32_t(Seed)) + "\xE9";
    char Tail[8];
    // Masking with 0xFF keeps "%02X}" at exactly three characters, so the buffer of 8 always holds
    // it and the result stays at the 38 characters the GU field holds.
    std::snprintf(Tail, sizeof Tail, "%02X}", Seed & 0xFF);
    return std::string("{6F9619FF-8B86-D011-B42D-00C04FC964") + Tail;
}

// WC starts with a Latin-1 letter outside ASCII and WS with two characters beyond one byte. The
// seed's decimal digits are then widened one by one, so WS with seed 22 gives four code units,
// within the size of 10.
std::u16string Wide(const TColumn& C, std::int32_t Seed) {
    std::u16string W = std::string(C.Name) == "WC" ? u"\u00E9w" : u"\u4E2D\u6587";
    for (char Ch : std::to_string(Seed)) W += char16_t(Ch);
    return W;
}

// BT, of fixed size 4, gets four bytes with a zero inside. VB, of up to 6, gets three. The seed is
// truncated into the first byte: seed 22 gives 22, and seed 300 would give 44.
std::vector<std::uint8_t> Bytes(const TColumn& C, std::int32_t Seed) {
    if (std::string(C.Name) == "BT") return {std::uint8_t(Seed), 1, 0, 3};
    return {std::uint8_t(Seed), 9, 8};
}

// Uses the column's Base as the length. The pattern seed mixes in both name characters, so two
// BLOB columns of one row differ. For BL with seed 1 the seed is 7 + 'B' + 'L' = 7 + 66 + 76 =
// 149.
std::string Blob(const TColumn& C, std::int32_t Seed) {
    return Pattern(std::size_t(C.Base), std::uint32_t(Seed * 7 + C.Name[0] + C.Name[1]));
}

// CheckValue compares these exactly. The value for SG, 1.5 plus a small integer, stays exact in
// single precision, while DO and EX hold values that binary floating point cannot represent
// exactly.
double Float(const TColumn& C, std::int32_t Seed) {
    const std::string Name = C.Name;
    if (Name == "SG") return 1.5 + Seed;
    if (Name == "DO") return 1.0 / 3 + Seed;
    if (Name == "EX") return 0.1 + Seed;
    return 12.25 + Seed;  // currency
}

// Writes one column of row R into the current record buffer, so the dataset must be in insert or
// edit state. The key is always written, and NULL rows clear every other value column. Every other
// column gets a value derived from R.Seed by its kind.
void SetValue(TField& F, const TColumn& C, const TRow& R) {
    if (C.Kind == kKey) {
        F.SetAsInteger(R.Id);
        return;
    }
    // Autoincrement columns are left untouched, so the engine fills them when the record is
    // posted.
    if (C.Kind == kAuto) return;
    if (R.Nulls) {
        F.Clear();
        return;
    }
    const std::int32_t S = R.Seed;
    const TNativeDates& N = NativeDates();
    switch (C.Kind) {
        // SH with base -100 and seed 3 gives -97. CA's base of 4000000000 is beyond a 32-bit
        // signed integer, so it goes through the 64-bit setter.
        case kInt: F.SetAsLargeInt(C.Base + S); break;
        case kFloat: F.SetAsFloat(Float(C, S)); break;
        case kCurrency: F.SetAsCurrency(Float(C, S)); break;
        case kBool: F.SetAsBoolean(S % 2 == 1); break;
        case kText: F.SetAsString(Text(C, S)); break;
        case kWide: F.SetAsWideString(Wide(C, S)); break;
        case kBytes: F.SetAsVariant(host::TVariant(Bytes(C, S))); break;
        case kBlob: {
            const std::string B = Blob(C, S);
            // The host field of a kBlob column is taken as a TBlobField. The pattern's bytes are
            // written as raw data, so text and binary BLOB columns are handled the same way.
            static_cast<host::TBlobField&>(F).WriteBlob(reinterpret_cast<const std::uint8_t*>(B.data()), B.size());
            break;
        }
        case kDate: {
            // The seed picks an entry of the file's list modulo its length, so seeds wrap around.
            // With four dates in the file, seed 22 would pick the entry at index 2.
            const std::int32_t V = N.Dates[std::size_t(S) % N.Dates.size()];
            // SetData receives a pointer to the native value, so the engine gets the number from
            // the file without any host date conversion in between.
            F.SetData(&V);
            break;
        }
        case kTime: {
            const std::int32_t V = N.Times[std::size_t(S) % N.Times.size()];
            F.SetData(&V);
            break;
        }
        case kDateTime: {
            const double V = N.DateTimes[std::size_t(S) % N.DateTimes.size()];
            F.SetData(&V);
            break;
        }
        default: break;
    }
}

// Mirrors SetValue: the same seed gives the same expected value for each kind. AutoIndex is the
// position of this column among the autoincrement columns, and it is used only when the column is
// one of them.
void CheckValue(const TField& F, const TColumn& C, const TRow& R, std::size_t AutoIndex, const std::string& Context) {
    const std::string Ctx = Context + " field " + C.Name;
    if (C.Kind == kKey) {
        EXPECT_EQ(F.GetAsInteger(), R.Id) << Ctx;
        return;
    }
    if (C.Kind == kAuto) {
        if (AutoIndex < R.Auto.size()) {
            EXPECT_EQ(F.GetAsLargeInt(), R.Auto[AutoIndex]) << Ctx;
        }
        return;
    }
    if (R.Nulls) {
        EXPECT_TRUE(F.IsNull()) << Ctx;
        return;
    }
    // An ASSERT failure returns from this function only, so a non-NULL field that reads back as
    // NULL skips the value comparison below and CheckRecord continues with the next column.
    ASSERT_FALSE(F.IsNull()) << Ctx;
    const std::int32_t S = R.Seed;
    const TNativeDates& N = NativeDates();
    switch (C.Kind) {
        case kInt: EXPECT_EQ(F.GetAsLargeInt(), C.Base + S) << Ctx; break;
        case kFloat: EXPECT_EQ(F.GetAsFloat(), Float(C, S)) << Ctx; break;
        case kCurrency: EXPECT_EQ(F.GetAsCurrency(), Float(C, S)) << Ctx; break;
        case kBool: EXPECT_EQ(F.GetAsBoolean(), S % 2 == 1) << Ctx; break;
        case kText: EXPECT_EQ(F.GetAsString(), Text(C, S)) << Ctx; break;
        case kWide: EXPECT_EQ(F.GetAsWideString(), Wide(C, S)) << Ctx; break;
        case kBytes: EXPECT_EQ(F.GetAsVariant(), host::TVariant(Bytes(C, S))) << Ctx; break;
        case kBlob: {
            const std::vector<std::uint8_t> B = static_cast<const host::TBlobField&>(F).ReadBlob();
            EXPECT_EQ(std::string(B.begin(), B.end()), Blob(C, S)) << Ctx;
            break;
        }
        case kDate:
        case kTime: {
            // The -1 is overwritten by GetData. If GetData returns false, the assertion stops this
            // check before the comparison.
            std::int32_t V = -1;
            ASSERT_TRUE(F.GetData(&V)) << Ctx;
            EXPECT_EQ(V, C.Kind == kDate ? N.Dates[std::size_t(S) % N.Dates.size()]
                                         : N.Times[std::size_t(S) % N.Times.size()]) << Ctx;
            break;
        }
        case kDateTime: {
            double V = -1;
            ASSERT_TRUE(F.GetData(&V)) << Ctx;
            EXPECT_EQ(V, N.DateTimes[std::size_t(S) % N.DateTimes.size()]) << Ctx;
            break;
        }
        default: break;
    }
}

// Checks every column of the current record against row R. AutoIndex advances after each
// autoincrement column, so A0 is compared with Auto[0] and A7 with Auto[7].
void CheckRecord(TTestDataSet& D, const TRow& R, const std::string& Context) {
    std::size_t AutoIndex = 0;
    for (const TColumn& C : Columns()) {
        CheckValue(D.FieldByName(C.Name), C, R, AutoIndex, Context);
        if (C.Kind == kAuto) ++AutoIndex;
    }
}

// Reads the current record's autoincrement columns, in Columns order, after a post, so that the
// results can be stored in TRow::Auto.
std::vector<std::int64_t> AutoValues(TTestDataSet& D) {
    std::vector<std::int64_t> A;
    for (const TColumn& C : Columns())
        if (C.Kind == kAuto) A.push_back(D.FieldByName(C.Name).GetAsLargeInt());
    return A;
}

// Sets every column of the current buffer from R through SetValue. The caller must have put the
// dataset in insert or edit state first.
void FillRecord(TTestDataSet& D, const TRow& R) {
    for (const TColumn& C : Columns()) SetValue(D.FieldByName(C.Name), C, R);
}

// Every record forward, then backward, against the model (in the table's order); RecNo on the way.
void CheckAll(TTestDataSet& D, const std::vector<TRow>& Model, const std::string& Context) {
    // Walks the table from first to last. RecNo is expected to run 1, 2, 3 ... alongside the
    // 0-based model index, and the assertion stops the walk if the table has more records than the
    // model.
    EXPECT_EQ(D.RecordCount(), std::int32_t(Model.size())) << Context;
    D.First();
    std::size_t i = 0;
    for (; !D.Eof(); D.Next(), ++i) {
        ASSERT_LT(i, Model.size()) << Context;
        const std::string Ctx = Context + " forward #" + std::to_string(i);
        EXPECT_EQ(D.RecNo(), std::int32_t(i + 1)) << Ctx;
        CheckRecord(D, Model[i], Ctx);
    }
    EXPECT_EQ(i, Model.size()) << Context;
    // The backward walk starts with i at the model size and decrements it before each use, so the
    // last record is checked against Model[size - 1]. The walk ends with i at 0 only when the
    // record counts match, and the assertion keeps the unsigned index from wrapping below 0.
    D.Last();
    i = Model.size();
    for (; !D.Bof(); D.Prior()) {
        ASSERT_GT(i, 0u) << Context;
        --i;
        CheckRecord(D, Model[i], Context + " backward #" + std::to_string(i));
    }
    EXPECT_EQ(i, 0u) << Context;
}

// Builds the bookmark the dataset is expected to give for a record id: a zeroed buffer of the
// dataset's bookmark size, with the id stored at its start.
TBookmark RecordIdBookmark(const TKVRRecordID& Id) {
    TBookmark B(TKVRDataSet::KVRBookmarkSize, 0);
    Id.Store(B.data());
    return B;
}

// ---- the main road ------------------------------------------------------------------------------------------

class KVRDataSetRoad : public ::testing::TestWithParam<bool> {};

// The parameter chooses a disk database (false) or the MEMORY database (true). The same appends,
// navigation, edits, delete, insert and reopen are then checked against the TRow model.
TEST_P(KVRDataSetRoad, EveryTypeAppendedNavigatedEditedDeletedAndReadBackAfterReopen) {
    const bool Memory = GetParam();
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string Table = "EVERYTYPE";
    TMemoryTableAtEnd Drop{Memory ? Table : std::string("-")};
    host::TComponentPtr<TKVRDatabase> Disk;
    std::unique_ptr<TKVRLocalSession> MemorySession;
    // The memory run creates the table through a session connected to "MEMORY". The disk run
    // creates a database in the scratch directory and uses its handle. Either object is kept until
    // the end of the test.
    if (Memory) {
        MemorySession = Connect("MEMORY");
        MakeEveryTypeTable(*MemorySession, Table);
    } else {
        Disk = NewDiskDatabase(Dir, "RoadDB");
        MakeEveryTypeTable(*Disk->Handle(), Table);
    }
    host::TComponentPtr<TTestDataSet> D = NewDataSet(Memory ? "MEMORY" : "RoadDB", Table);
    EXPECT_EQ(D->InMemory(), Memory);
    D->Open();
    ASSERT_TRUE(D->Active());
    ASSERT_NE(D->Cursor(), nullptr);
    ASSERT_NE(D->Database(), nullptr);
    if (!Memory) {
        // On disk, the dataset must have found the very database component created above by its
        // name.
        EXPECT_EQ(D->Database(), Disk.get());
    }

    // The fields: one per column, of the kind the type table names; a GUID is 38 characters.
    ASSERT_EQ(D->FieldCount(), std::int32_t(Columns().size()));
    // The field order and the host types follow Columns. A4 and WM, for example, are expected as
    // ftLargeint and ftBlob.
    for (std::size_t i = 0; i < Columns().size(); ++i) {
        const TColumn& C = Columns()[i];
        EXPECT_EQ(D->Fields()[std::int32_t(i)].FieldName(), C.Name);
        EXPECT_EQ(D->Fields()[std::int32_t(i)].DataType(), C.Host) << C.Name;
    }
    // The sizes come from the Size column of the table. GU's 38 is exactly the length that Text
    // builds.
    EXPECT_EQ(D->FieldByName("GU").Size(), 38);
    EXPECT_EQ(D->FieldByName("ST").Size(), 20);
    EXPECT_EQ(D->FieldByName("WS").Size(), 10);
    EXPECT_TRUE(D->IsEmpty());
    EXPECT_EQ(D->RecordCount(), 0);

    // Appends: while inserting the record carries (-1, -1) and flag 3; the post writes the new record id
    // into the bookmark; the read after the post turns the flag to 0.
    std::vector<TRow> Model;
    TKVRRecordID PostedId;
    std::uint8_t FlagAfterInternalPost = 0xFF;
    // The hook runs between the internal post and the re-read of the record. At that point the
    // bookmark already holds the new record id, but the flag is still bfInserted, and only this
    // hook can observe that.
    D->AfterInternalPost = [&] {
        std::uint8_t Data[TKVRDataSet::KVRBookmarkSize] = {};
        D->GetBookmarkData(D->ActiveBuffer(), Data);
        PostedId = TKVRRecordID::Load(Data);
        FlagAfterInternalPost = D->GetBookmarkFlag(D->ActiveBuffer());
    };
    for (std::int32_t Id = 1; Id <= 5; ++Id) {
        const std::string Ctx = "append " + std::to_string(Id);
        // Seeds equal the ids, and row 3 is entirely NULL apart from its key and its autoincrement
        // columns.
        TRow R{Id, Id, Id == 3, {}};
        D->Append();
        ASSERT_EQ(D->State(), host::dsInsert) << Ctx;
        // The host marks an appended record bfEOF (an inserted one keeps bfInserted, below).
        EXPECT_EQ(D->GetBookmarkFlag(D->ActiveBuffer()), host::bfEOF) << Ctx;
        std::uint8_t Data[TKVRDataSet::KVRBookmarkSize] = {};
        D->GetBookmarkData(D->ActiveBuffer(), Data);
        // This is the record id held in the bookmark before any post has given the record a place
        // in the table.
        EXPECT_EQ(TKVRRecordID::Load(Data), (TKVRRecordID{-1, 0xFFFF})) << Ctx;
        FillRecord(*D, R);
        D->Post();
        ASSERT_EQ(D->State(), host::dsBrowse) << Ctx;
        EXPECT_EQ(FlagAfterInternalPost, host::bfInserted) << Ctx << ": the post alone keeps the flag";
        EXPECT_NE(PostedId, (TKVRRecordID{-1, 0xFFFF})) << Ctx;
        EXPECT_EQ(D->GetBookmarkFlag(D->ActiveBuffer()), host::bfCurrent) << Ctx;
        EXPECT_EQ(D->GetBookmark(), RecordIdBookmark(PostedId)) << Ctx << ": the bookmark is the new record id";
        R.Auto = AutoValues(*D);
        // Each autoincrement column must be positive and larger than in the previous append,
        // including for the NULL row 3, because SetValue never clears those columns.
        for (const std::int64_t A : R.Auto) EXPECT_GT(A, 0) << Ctx;
        if (!Model.empty())
            for (std::size_t a = 0; a < R.Auto.size(); ++a) {
                EXPECT_GT(R.Auto[a], Model.back().Auto[a]) << Ctx;
            }
        CheckRecord(*D, R, Ctx);
        Model.push_back(R);
    }
    // The hook is removed before the navigation below, so later posts leave PostedId and the flag
    // as they are.
    D->AfterInternalPost = nullptr;
    CheckAll(*D, Model, "after appends");

    // Record numbers and bookmarks.
    D->SetRecNo(2);
    EXPECT_EQ(D->FieldByName("ID").GetAsInteger(), 2);
    EXPECT_EQ(D->RecNo(), 2);
    const TBookmark B2 = D->GetBookmark();
    ASSERT_EQ(B2.size(), std::size_t(TKVRDataSet::KVRBookmarkSize));
    EXPECT_EQ(B2[6], 0);
    D->Last();
    const TBookmark B5 = D->GetBookmark();
    // Bookmarks compare in table order, so the bookmark of record 2 sorts before that of record 5,
    // and a bookmark compared with itself gives 0.
    EXPECT_LT(D->CompareBookmarks(B2, B5), 0);
    EXPECT_GT(D->CompareBookmarks(B5, B2), 0);
    EXPECT_EQ(D->CompareBookmarks(B2, B2), 0);
    EXPECT_TRUE(D->BookmarkValid(B2));
    EXPECT_EQ(D->FieldByName("ID").GetAsInteger(), 5) << "BookmarkValid leaves the record shown";
    D->GotoBookmark(B2);
    EXPECT_EQ(D->FieldByName("ID").GetAsInteger(), 2);
    EXPECT_EQ(D->RecNo(), 2);

    // An edit posted; an edit cancelled; an insert cancelled.
    D->Edit();
    // During an edit the dataset keeps the old record, and the post or the cancel releases it, as
    // the checks after each step show.
    ASSERT_EQ(D->State(), host::dsEdit);
    EXPECT_NE(D->OldRecord(), nullptr);
    // Setting seed 22 changes every value column of row 2, so both the model and the record move
    // to the new values.
    Model[1].Seed = 22;
    FillRecord(*D, Model[1]);
    D->Post();
    EXPECT_EQ(D->OldRecord(), nullptr);
    CheckRecord(*D, Model[1], "edited");
    D->SetRecNo(4);
    D->Edit();
    FillRecord(*D, TRow{4, 24, false, {}});
    D->Cancel();
    EXPECT_EQ(D->OldRecord(), nullptr);
    CheckRecord(*D, Model[3], "edit cancelled");
    // An appended and then cancelled record leaves no trace: the dataset goes back to browse state
    // on record 4, and the later CheckAll still counts five records.
    D->Append();
    FillRecord(*D, TRow{9, 9, false, {}});
    D->Cancel();
    EXPECT_EQ(D->State(), host::dsBrowse);
    CheckRecord(*D, Model[3], "insert cancelled: the record shown before");
    CheckAll(*D, Model, "after edits");

    // A delete: the bookmark of the deleted record is no longer valid.
    D->GotoBookmark(B2);
    D->Delete();
    // The model drops the row with ID 2, which sits at index 1.
    Model.erase(Model.begin() + 1);
    EXPECT_FALSE(D->BookmarkValid(B2));
    EXPECT_EQ(D->FieldByName("ID").GetAsInteger(), 3) << "the next record is shown";

    // One more record through Insert.
    D->Insert();
    EXPECT_EQ(D->GetBookmarkFlag(D->ActiveBuffer()), host::bfInserted);
    {
        std::uint8_t Data[TKVRDataSet::KVRBookmarkSize] = {};
        D->GetBookmarkData(D->ActiveBuffer(), Data);
        EXPECT_EQ(TKVRRecordID::Load(Data), (TKVRRecordID{-1, 0xFFFF}));
    }
    TRow R6{6, 6, false, {}};
    FillRecord(*D, R6);
    D->AfterInternalPost = [&] {
        std::uint8_t Data[TKVRDataSet::KVRBookmarkSize] = {};
        D->GetBookmarkData(D->ActiveBuffer(), Data);
        PostedId = TKVRRecordID::Load(Data);
        FlagAfterInternalPost = D->GetBookmarkFlag(D->ActiveBuffer());
    };
    D->Post();
    D->AfterInternalPost = nullptr;
    EXPECT_EQ(FlagAfterInternalPost, host::bfInserted) << "the post alone keeps the flag";
    EXPECT_NE(PostedId, (TKVRRecordID{-1, 0xFFFF}));
    EXPECT_EQ(D->GetBookmarkFlag(D->ActiveBuffer()), host::bfCurrent) << "the read after the post";
    EXPECT_EQ(D->GetBookmark(), RecordIdBookmark(PostedId));
    R6.Auto = AutoValues(*D);
    // Insert puts the record before the one shown; the table keeps its own order, which the walk reads.
    Model.insert(Model.begin() + 1, R6);
    std::vector<TRow> Ordered;
    D->First();
    for (; !D->Eof(); D->Next())
        for (const TRow& R : Model)
            if (R.Id == D->FieldByName("ID").GetAsInteger()) Ordered.push_back(R);
    ASSERT_EQ(Ordered.size(), Model.size());
    Model = Ordered;
    CheckAll(*D, Model, "after insert");

    // Closed and reopened (the disk database closed in between, so the file is read again).
    D->Close();
    EXPECT_EQ(D->Cursor(), nullptr);
    if (!Memory) {
        // Closing the disk database before the reopen makes the data come from the file again. In
        // the memory run the table stays in the MEMORY database until the test ends.
        Disk->Close();
        ASSERT_FALSE(Disk->Connected());
    }
    D->Open();
    CheckAll(*D, Model, "reopened");
}

// Each run is named "Disk" or "Memory" after its parameter.
INSTANTIATE_TEST_SUITE_P(DiskAndMemory, KVRDataSetRoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& I) { return I.param ? "Memory" : "Disk"; });

// ---- states, record numbers, bookmarks ----------------------------------------------------------------------

struct TKeyedFixture {
    // Builds a disk database named KeyedDB with a KEYED table of the given ids, then opens a
    // dataset on it. The tests read the NAME of each row as "N" followed by its id.
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Database;
    host::TComponentPtr<TTestDataSet> DataSet;

    explicit TKeyedFixture(const std::vector<std::int64_t>& Ids) {
        Database = NewDiskDatabase(Dir, "KeyedDB");
        MakeKeyedRows(*Database->Handle(), "KEYED", Ids);
        DataSet = NewDataSet("KeyedDB", "KEYED");
        DataSet->Open();
    }
    // The dataset is released before the database and the directory it uses.
    ~TKeyedFixture() { DataSet.reset(); }
};

// Insert is entered while record 2 is shown. RecNo answers -1 in insert state, and asking for it
// must not move the engine cursor, so its record id and its BOF and EOF flags stay as they were.
TEST(KVRDataSet, RecNoInInsertStateIsMinusOneAndLeavesTheCursor) {
    TDefaultQuietAtEnd Quiet;
    TKeyedFixture F({1, 2, 3});
    TTestDataSet& D = *F.DataSet;
    D.SetRecNo(2);
    D.Insert();
    const TKVRRecordID Before = D.Cursor()->RecordID;
    const std::uint8_t BOF = D.Cursor()->BOF, EOF_ = D.Cursor()->EOF_;
    EXPECT_EQ(D.RecNo(), -1);
    EXPECT_EQ(D.Cursor()->RecordID, Before);
    EXPECT_EQ(D.Cursor()->BOF, BOF);
    EXPECT_EQ(D.Cursor()->EOF_, EOF_);
    D.Cancel();
    EXPECT_EQ(D.RecNo(), 2);
}

// Closing in edit state goes through the internal cancel once: the dataset's counter shows one
// call, and the changed NAME is never written, so the reopened record still reads "N2".
TEST(KVRDataSet, ClosingInEditStateCancelsTheEdit) {
    TDefaultQuietAtEnd Quiet;
    TKeyedFixture F({1, 2});
    TTestDataSet& D = *F.DataSet;
    D.Last();
    D.Edit();
    D.FieldByName("NAME").SetAsString("changed");
    D.Close();
    EXPECT_FALSE(D.Active());
    EXPECT_EQ(D.OldRecord(), nullptr);
    EXPECT_EQ(D.InternalCancels, 1);
    D.Open();
    D.Last();
    EXPECT_EQ(D.FieldByName("NAME").GetAsString(), "N2");
}

// An empty bookmark equals another empty one and sorts before any real bookmark. These comparisons
// need no cursor, so they still work after Close, while BookmarkValid answers false when the
// dataset is closed.
TEST(KVRDataSet, EmptyBookmarksAreEqualAndSortFirst) {
    TDefaultQuietAtEnd Quiet;
    TKeyedFixture F({1, 2});
    TTestDataSet& D = *F.DataSet;
    D.First();
    const TBookmark B = D.GetBookmark();
    EXPECT_EQ(D.CompareBookmarks({}, {}), 0);
    EXPECT_LT(D.CompareBookmarks({}, B), 0);
    EXPECT_GT(D.CompareBookmarks(B, {}), 0);
    EXPECT_FALSE(D.BookmarkValid({}));
    D.Close();
    EXPECT_EQ(D.CompareBookmarks({}, {}), 0) << "no cursor is needed for empty bookmarks";
    EXPECT_FALSE(D.BookmarkValid(B)) << "no cursor";
}

// The lowercase name "memory" still selects the MEMORY database, and DatabaseName answers it in
// upper case. CurrentVersion ignores its setter. The table is created in a session that ends
// before the dataset opens, and the dataset still reads the two rows.
TEST(KVRDataSet, MemoryInAnyCaseSetsInMemoryAndReachesTheMemoryDatabase) {
    TDefaultQuietAtEnd Quiet;
    TMemoryTableAtEnd Drop{"DSLOWER"};
    {
        std::unique_ptr<TKVRLocalSession> S = Connect("MEMORY");
        MakeKeyedRows(*S, "DSLOWER", {7, 8});
    }
    host::TComponentPtr<TTestDataSet> D = NewDataSet("memory", "DSLOWER");
    EXPECT_TRUE(D->InMemory());
    EXPECT_EQ(D->DatabaseName(), "MEMORY");
    EXPECT_EQ(D->CurrentVersion(), "7.30 ");
    D->SetCurrentVersion("1.0");
    EXPECT_EQ(D->CurrentVersion(), "7.30 ");
    D->Open();
    EXPECT_EQ(D->RecordCount(), 2);
    D->First();
    EXPECT_EQ(D->FieldByName("NAME").GetAsString(), "N7");
    D->Close();
    // Naming another database clears InMemory, and setting InMemory again sets the name back to
    // "MEMORY".
    D->SetDatabaseName("Other");
    EXPECT_FALSE(D->InMemory());
    D->SetInMemory(true);
    EXPECT_EQ(D->DatabaseName(), "MEMORY");
}

// Setting an empty text, narrow or wide, makes the field NULL. It is NULL already in the buffer
// and again after the post and a reopen.
TEST(KVRDataSet, AnEmptyTextSetThroughAFieldReadsBackAsNull) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "EmptyDB");
    TTableDefs T;
    AddField(T.Fields, "ID", dtInteger);
    AddField(T.Fields, "S", dtString, 5);
    AddField(T.Fields, "W", dtWideString, 5);
    CreateTable(*Db->Handle(), "TEXTS", T);
    host::TComponentPtr<TTestDataSet> D = NewDataSet("EmptyDB", "TEXTS");
    D->Open();
    D->Append();
    D->FieldByName("ID").SetAsInteger(1);
    D->FieldByName("S").SetAsString("x");
    D->FieldByName("W").SetAsWideString(u"y");
    D->FieldByName("S").SetAsString("");
    D->FieldByName("W").SetAsWideString(u"");
    EXPECT_TRUE(D->FieldByName("S").IsNull());
    EXPECT_TRUE(D->FieldByName("W").IsNull());
    D->Post();
    D->Close();
    D->Open();
    EXPECT_TRUE(D->FieldByName("S").IsNull());
    EXPECT_TRUE(D->FieldByName("W").IsNull());
}

// ---- texts at the edge of their field -------------------------------------------------------------------------

TEST(KVRDataSet, TextsOfSizeMinusOneAndSizeAreKeptAndLongerOnesRefusedOnEveryPath) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "EdgeDB");
    TTableDefs T;
    AddField(T.Fields, "ID", dtInteger);
    AddField(T.Fields, "S", dtString, 5);
    AddField(T.Fields, "W", dtWideString, 5);
    CreateTable(*Db->Handle(), "EDGE", T);
    host::TComponentPtr<TTestDataSet> D = NewDataSet("EdgeDB", "EDGE");
    D->Open();
    D->Append();
    D->FieldByName("ID").SetAsInteger(1);
    D->FieldByName("S").SetAsString("start");
    D->FieldByName("W").SetAsWideString(u"start");
    D->Post();

    // One attempt at writing a text of the given length into S or W, with the expected outcome:
    // kept, or refused by the named exception kind.
    struct TCase {
        const char* Field;
        bool ThroughValue;   // SetFieldValue with a TKVRVariant, else the field's setter
        std::int32_t Length;
        bool Kept;
        const char* Refusal;  // "EKVRException 37700" or "EDatabaseError": who refuses
    };
    // Both fields hold five characters. Texts of length 4 and 5 are kept and 6 is refused. Through
    // a field setter the host raises EDatabaseError, and through SetFieldValue the engine raises
    // EKVRException with its code.
    const std::vector<TCase> Cases{
        {"S", false, 4, true, ""},  {"S", false, 5, true, ""},  {"S", false, 6, false, "EDatabaseError"},
        {"S", true, 4, true, ""},   {"S", true, 5, true, ""},   {"S", true, 6, false, "EKVRException"},
        {"W", false, 4, true, ""},  {"W", false, 5, true, ""},  {"W", false, 6, false, "EDatabaseError"},
        {"W", true, 4, true, ""},   {"W", true, 5, true, ""},   {"W", true, 6, false, "EKVRException"},
    };
    // These follow the last text actually posted to each field, so that every case can check both
    // fields.
    std::string CurrentS = "start", CurrentW = "start";
    for (const TCase& C : Cases) {
        const std::string Ctx = std::string(C.Field) + (C.ThroughValue ? " value " : " field ") +
                                std::to_string(C.Length);
        const bool WideField = std::string(C.Field) == "W";
        std::string Value;
        // The value is 'a', 'b', ... up to the length, so a length of 6 gives "abcdef". Widening
        // one character at a time works because the text is ASCII only.
        for (std::int32_t i = 0; i < C.Length; ++i) Value += char('a' + i);
        const std::u16string WValue(Value.begin(), Value.end());
        TField& F = D->FieldByName(C.Field);
        // FieldNo is 1-based and the engine value calls take a 0-based index, so S, the second
        // field, is index 1.
        const std::int32_t No = F.FieldNo() - 1;
        D->Edit();
        const TRaised R = RaisedBy([&] {
            if (C.ThroughValue) {
                TKVRVariant V;
                if (WideField)
                    V.SetAsWideString(WValue);
                else
                    V.SetAsString(Value);
                D->SetFieldValue(V, No, false);
            } else if (WideField) {
                F.SetAsWideString(WValue);
            } else {
                F.SetAsString(Value);
            }
        });
        if (C.Kept) {
            EXPECT_EQ(R.Kind, "none") << Ctx << ": " << Describe(R);
            // A kept value is posted and becomes the expected content of its field.
            D->Post();
            (WideField ? CurrentW : CurrentS) = Value;
        } else {
            EXPECT_EQ(R.Kind, C.Refusal) << Ctx << ": " << Describe(R);
            if (R.Kind == "EKVRException") {
                EXPECT_EQ(R.Code, 37700) << Ctx;
                EXPECT_NE(R.Text.find("is out of range for field '" + std::string(C.Field) + "'"), std::string::npos)
                    << Ctx << ": " << R.Text;
            }
            // A refused value leaves the dataset in edit state, so the case cancels the edit
            // before the read back.
            EXPECT_EQ(D->State(), host::dsEdit) << Ctx;
            D->Cancel();
        }
        // Read back through the field and as an engine value, after the record is read again.
        D->Refresh();
        const std::string& Current = WideField ? CurrentW : CurrentS;
        if (WideField) {
            EXPECT_EQ(D->FieldByName("W").GetAsWideString(), std::u16string(Current.begin(), Current.end())) << Ctx;
        } else {
            EXPECT_EQ(D->FieldByName("S").GetAsString(), Current) << Ctx;
        }
        TKVRVariant Got;
        D->GetFieldValue(Got, No, false);
        if (WideField) {
            EXPECT_EQ(Got.GetAsWideString(), std::u16string(Current.begin(), Current.end())) << Ctx;
        } else {
            EXPECT_EQ(Got.GetAsString(), Current) << Ctx;
        }
        // Both fields are checked each time, so a write to one field, kept or refused, must leave
        // the other field unchanged.
        EXPECT_EQ(D->FieldByName("S").GetAsString(), CurrentS) << Ctx;
        EXPECT_EQ(D->FieldByName("W").GetAsWideString(), std::u16string(CurrentW.begin(), CurrentW.end())) << Ctx;
    }
}

// ---- errors ------------------------------------------------------------------------------------------------

void ExpectRaised(const TRaised& R, const std::string& Kind, std::int32_t Code, const std::string& TextStart,
                  const std::string& Context) {
    // Kind and code must match exactly; a raise of kind "none" is expected with code 0.
    EXPECT_EQ(R.Kind, Kind) << Context << ": " << Describe(R);
    EXPECT_EQ(R.Code, Code) << Context << ": " << Describe(R);
    // A host error may name its component first.
    if (Kind == "EDatabaseError")
        EXPECT_NE(R.Text.find(TextStart), std::string::npos) << Context << ": " << Describe(R);
    else
        EXPECT_EQ(R.Text.rfind(TextStart, 0), 0u) << Context << ": " << Describe(R);
}

// A blank DatabaseName stops Open with its own message. The NoCursor switch of the test dataset
// makes opening fail with 20001, and the dataset then releases its database again. Once the switch
// is cleared, the same dataset opens normally.
TEST(KVRDataSet, OpeningNeedsADatabaseNameAndACursor) {
    TDefaultQuietAtEnd Quiet;
    TKeyedFixture F({1});
    F.DataSet->Close();
    host::TComponentPtr<TTestDataSet> Blank = NewDataSet("", "KEYED");
    const TRaised R = RaisedBy([&] { Blank->Open(); });
    EXPECT_NE(R.Kind, "none");
    EXPECT_NE(R.Text.find("DatabaseName property is blank"), std::string::npos) << Describe(R);
    EXPECT_FALSE(Blank->Active());

    F.DataSet->NoCursor = true;
    ExpectRaised(RaisedBy([&] { F.DataSet->Open(); }), "EKVRException", 20001, "Error creating table handle",
                 "no cursor");
    EXPECT_FALSE(F.DataSet->Active());
    EXPECT_EQ(F.DataSet->Database(), nullptr) << "the database is released again";
    F.DataSet->NoCursor = false;
    F.DataSet->Open();
    EXPECT_EQ(F.DataSet->RecordCount(), 1);

    // Changing the database name while the dataset is open is refused.
    const TRaised Bound = RaisedBy([&] { F.DataSet->SetDatabaseName("Other"); });
    EXPECT_NE(Bound.Kind, "none") << "an open dataset keeps its database name";
}

TEST(KVRDataSet, AFilterTextNeedsTheExpressionEngine) {
    TDefaultQuietAtEnd Quiet;
    TKeyedFixture F({1, 2});
    F.DataSet->SetFilter("ID > 1");
    // Turning a filter text on for an open dataset raises 38050.
    ExpectRaised(RaisedBy([&] { F.DataSet->SetFiltered(true); }), "EKVRException", 38050, "Filters need", "filter");
    F.DataSet->Close();
}

// The same wrong state gives a different code for each operation. In browse state the codes are
// 10007, 10076 and 10030. Read-only mode gives 10069 for a delete, and 10077 and 10032 for an
// insert in progress. After read-only is turned off and the insert is cancelled, the table still
// holds its two records.
TEST(KVRDataSet, StateErrorsCarryTheirCodes) {
    TDefaultQuietAtEnd Quiet;
    TKeyedFixture F({1, 2});
    TTestDataSet& D = *F.DataSet;
    D.First();
    ExpectRaised(RaisedBy([&] { D.FieldByName("NAME").SetAsString("x"); }), "EKVRException", 10007,
                 "Dataset not in edit or insert mode", "SetFieldData in browse");
    ExpectRaised(RaisedBy([&] { D.InternalAddRecord(D.ActiveBuffer(), true); }), "EKVRException", 10076,
                 "Dataset is not in insert or edit mode", "AddRecord in browse");
    ExpectRaised(RaisedBy([&] { D.CallInternalPost(); }), "EKVRException", 10030,
                 "Dataset is not in insert or edit mode", "InternalPost in browse");
    D.SetReadOnly(true);
    EXPECT_FALSE(D.CanModify());
    ExpectRaised(RaisedBy([&] { D.InternalDelete(); }), "EKVRException", 10069, "Dataset is in read only mode",
                 "InternalDelete read-only");
    D.SetReadOnly(false);
    D.Insert();
    D.FieldByName("ID").SetAsInteger(9);
    D.SetReadOnly(true);
    ExpectRaised(RaisedBy([&] { D.InternalAddRecord(D.ActiveBuffer(), true); }), "EKVRException", 10077,
                 "Dataset is in read only mode", "AddRecord read-only");
    ExpectRaised(RaisedBy([&] { D.CallInternalPost(); }), "EKVRException", 10032, "Dataset is in read only mode",
                 "InternalPost read-only");
    D.SetReadOnly(false);
    D.Cancel();
    EXPECT_EQ(D.RecordCount(), 2);
    D.Close();
}

// After switching to the PK index, the index field map is {1}: the 1-based number of ID. In
// set-key state the key buffer acts as the record, so ID takes a value and marks it modified,
// while NAME is refused with 20019. Leaving set-key state leaves the stored rows unchanged.
TEST(KVRDataSet, InSetKeyStateOnlyTheCurrentIndexFieldsTakeValues) {
    TDefaultQuietAtEnd Quiet;
    TKeyedFixture F({1, 2});
    TTestDataSet& D = *F.DataSet;
    D.SwitchToIndex("PK");
    EXPECT_EQ(D.IndexFieldMap(), (std::vector<std::uint16_t>{1}));
    EXPECT_TRUE(D.IsIndexField(D.FieldByName("ID")));
    EXPECT_FALSE(D.IsIndexField(D.FieldByName("NAME")));
    D.EnterSetKey();
    EXPECT_FALSE(D.Modified());
    D.FieldByName("ID").SetAsInteger(2);
    EXPECT_EQ(D.FieldByName("ID").GetAsInteger(), 2) << "the key buffer is the record of set-key state";
    EXPECT_TRUE(D.Modified()) << "an edited key is marked";
    ExpectRaised(RaisedBy([&] { D.FieldByName("NAME").SetAsString("x"); }), "EKVRException", 20019,
                 "Field NAME is not in the current index", "NAME in set-key state");
    D.LeaveSetKey();
    D.First();
    EXPECT_EQ(D.FieldByName("ID").GetAsInteger(), 1) << "the records are untouched";
    EXPECT_EQ(D.FieldByName("NAME").GetAsString(), "N1");
}

// A's edit starts first, but B posts first. A's post is then refused with a host EDatabaseError
// that carries the engine error text, and A stays in edit state with its old record. After the
// cancel, A shows the value B wrote.
TEST(KVRDataSet, AnEditPostRefusedBecauseAnotherChangedTheRecordKeepsTheEditForARetry) {
    TDefaultQuietAtEnd Quiet;
    TKeyedFixture F({1});
    TTestDataSet& A = *F.DataSet;
    host::TComponentPtr<TTestDataSet> B = NewDataSet("KeyedDB", "KEYED");
    B->Open();
    A.Edit();
    A.FieldByName("NAME").SetAsString("by A");
    B->Edit();
    B->FieldByName("NAME").SetAsString("by B");
    B->Post();
    const TRaised R = RaisedBy([&] { A.Post(); });
    EXPECT_EQ(R.Kind, "EDatabaseError") << Describe(R);
    EXPECT_NE(R.Text.find("Kelvaron Engine Error # -4"), std::string::npos) << Describe(R);
    EXPECT_EQ(A.State(), host::dsEdit);
    EXPECT_NE(A.OldRecord(), nullptr) << "kept for a retry";
    A.Cancel();
    EXPECT_EQ(A.OldRecord(), nullptr);
    EXPECT_EQ(A.FieldByName("NAME").GetAsString(), "by B");
}

// Every operation that needs the cursor, called on a closed dataset (no cursor), or, for the "no buffer"
// codes, on an open one with a nil buffer.
TEST(KVRDataSet, EveryOperationWithoutItsCursorRaisesItsOwnNilPointerCode) {
    TDefaultQuietAtEnd Quiet;
    TKeyedFixture F({1, 2});
    TTestDataSet& D = *F.DataSet;
    host::TComponentPtr<TTestDataSet> Other = NewDataSet("KeyedDB", "KEYED");
    // A zeroed buffer passed wherever an operation takes a record buffer or a bookmark pointer.
    std::uint8_t Buffer[256] = {};
    std::uint8_t* BufferPtr = Buffer;
    // A non-empty bookmark of the right size, so CompareBookmarks cannot answer without a cursor
    // the way it does for empty bookmarks.
    const TBookmark Some(TKVRDataSet::KVRBookmarkSize, 1);
    TKVRVariant V;
    // A field of the same name and number that outlives the dataset's own fields.
    host::TStringField Name("NAME");
    // Out parameters that FindOrCreateIndexForFields requires.
    bool Created = false;
    std::string IndexName;
    // Kind and Text default to the nil-pointer answer. Only the cases that the closed dataset
    // answers without a cursor give others: a false or zero result, a state error checked first,
    // or a filter setting that is only stored.
    struct TCase {
        const char* Operation;
        bool Open;  // called on the open dataset (a nil buffer), else on the closed one
        std::int32_t Code;
        std::function<void()> Call;
        // Where the closed state answers before the cursor is needed, what it gives.
        const char* Kind = "EKVRException";
        const char* Text = "Nil pointer occured";
    };
    const std::vector<TCase> Cases{
        {"ClearCalcFields (no buffer)", true, 10039, [&] { D.ClearCalcFields(nullptr); }},
        {"ClearCalcFields", false, 10040, [&] { D.ClearCalcFields(Buffer); }},
        {"GetRecord", false, 10041, [&] { D.GetRecord(Buffer, host::gmNext, true); }},
        {"SetRecNo", false, 10042, [&] { D.SetRecNo(1); }},
        {"GetRecNo", false, 10043, [&] { D.GetRecNo(); }},
        {"InternalFirst", false, 10044, [&] { D.InternalFirst(); }},
        {"InternalLast", false, 10045, [&] { D.InternalLast(); }},
        {"InternalSetToRecord", false, 10046, [&] { D.InternalSetToRecord(Buffer); }},
        {"InternalSetToRecord (no buffer)", true, 10047, [&] { D.InternalSetToRecord(nullptr); }},
        {"InternalPost", false, 10048, [&] { D.CallInternalPost(); }},
        {"GetFieldData (False while inactive)", false, 0, [&] { EXPECT_FALSE(D.GetFieldData(Name, Buffer)); }, "none",
         ""},
        {"SetFieldData (checks the state first)", false, 10007, [&] { D.SetFieldData(Name, Buffer); }, "EKVRException",
         "Dataset not in edit or insert mode"},
        {"AllocRecordBuffer", false, 10052, [&] { D.AllocRecordBuffer(); }},
        {"FreeRecordBuffer", false, 10053, [&] { D.FreeRecordBuffer(BufferPtr); }},
        {"InternalInitRecord", false, 10054, [&] { D.InternalInitRecord(Buffer); }},
        {"GetRecordSize", false, 10055, [&] { D.GetRecordSize(); }},
        {"GetRecordCount (0 while inactive)", false, 0, [&] { EXPECT_EQ(D.GetRecordCount(), 0); }, "none", ""},
        {"SetBookmarkFlag", false, 10057, [&] { D.SetBookmarkFlag(Buffer, host::bfCurrent); }},
        {"SetBookmarkData", false, 10058, [&] { D.SetBookmarkData(Buffer, Buffer); }},
        {"SetBookmarkData (no buffer)", true, 10061, [&] { D.SetBookmarkData(nullptr, Buffer); }},
        {"GetBookmarkFlag (no buffer)", true, 10059, [&] { D.GetBookmarkFlag(nullptr); }},
        {"GetBookmarkFlag", false, 10060, [&] { D.GetBookmarkFlag(Buffer); }},
        {"GetBookmarkData (no buffer)", true, 10034, [&] { D.GetBookmarkData(nullptr, Buffer); }},
        {"GetBookmarkData (no target)", true, 10035, [&] { D.GetBookmarkData(D.ActiveBuffer(), nullptr); }},
        {"GetBookmarkData", false, 10036, [&] { D.GetBookmarkData(Buffer, Buffer); }},
        {"InternalGotoBookmark (no bookmark)", true, 10037, [&] { D.InternalGotoBookmark(nullptr); }},
        {"InternalGotoBookmark", false, 10038, [&] { D.InternalGotoBookmark(Buffer); }},
        {"CompareBookmarks", false, 10063, [&] { D.CompareBookmarks(Some, Some); }},
        {"InternalEdit", false, 10065, [&] { D.InternalEdit(); }},
        {"InternalCancel", false, 10066, [&] { D.CallInternalCancel(); }},
        {"InternalDelete", false, 10070, [&] { D.InternalDelete(); }},
        {"InternalAddRecord", false, 10078, [&] { D.InternalAddRecord(Buffer, true); }},
        {"SetOnFilterRecord (stored only while inactive)", false, 0,
         [&] { D.SetOnFilterRecord([](host::TDataSet&, bool&) {}); }, "none", ""},
        {"SetFilterData (stored only while inactive)", false, 0, [&] { D.SetFilterData("ID > 0", 0); }, "none", ""},
        {"SetFiltered (stored only while inactive)", false, 0, [&] { D.SetFiltered(true); }, "none", ""},
        {"FindRecord", false, 10268, [&] { D.FindRecord(true, true); }},
        {"ActivateFilters", false, 10269, [&] { D.ActivateFilters(); }},
        {"DeactivateFilters", false, 10270, [&] { D.DeactivateFilters(); }},
        {"InitKeyBuffer", false, 10280, [&] { D.InitKeyBuffer(Buffer); }},
        {"ResetCursorRange", false, 10287, [&] { D.ResetCursorRange(); }},
        {"SetFilterExpression", false, 10300, [&] { D.SetFilterExpression(nullptr); }},
        {"FindOrCreateIndexForFields", false, 10311,
         [&] { D.FindOrCreateIndexForFields({"ID"}, {}, {}, Created, IndexName); }},
        {"GetFieldValue", false, 10315, [&] { D.GetFieldValue(V, 0, false); }},
        {"SetFieldValue", false, 10316, [&] { D.SetFieldValue(V, 0, false); }},
        {"SetProjection", false, 10320, [&] { D.SetProjection({"ID"}, {""}); }},
        {"HasDistinctKeyFields", false, 10326, [&] { D.HasDistinctKeyFields(); }},
        {"OpenBlob", false, 10108, [&] { D.OpenBlob(Name, host::bmRead); }},
        {"CloseBlob", false, 10108, [&] { D.CloseBlob(Name); }},
        {"CopyFieldTo", false, 10500, [&] { D.CopyFieldTo(0, false, 0, Other.get()); }},
    };
    // The cases for the open dataset run first. The dataset is then closed once, and the cases for
    // the closed dataset follow.
    for (bool Open : {true, false}) {
        if (!Open) D.Close();
        for (const TCase& C : Cases) {
            if (C.Open != Open) continue;
            ExpectRaised(RaisedBy(C.Call), C.Kind, C.Code, C.Text, C.Operation);
        }
    }
    // The filter calls made while the dataset was closed were stored: Filtered is on, and the text
    // is the one given to SetFilterData. All three are cleared before the reopen below.
    EXPECT_TRUE(D.Filtered());
    EXPECT_EQ(D.Filter(), "ID > 0");
    D.SetFiltered(false);
    D.SetFilter("");
    D.SetOnFilterRecord(nullptr);
    // CopyFieldTo from an open dataset: no destination, a destination without cursor.
    D.Open();
    ExpectRaised(RaisedBy([&] { D.CopyFieldTo(0, false, 0, nullptr); }), "EKVRException", 10503,
                 "Nil pointer occured", "CopyFieldTo (no Dest)");
    ExpectRaised(RaisedBy([&] { D.CopyFieldTo(0, false, 0, Other.get()); }), "EKVRException", 10504,
                 "Nil pointer occured", "CopyFieldTo (Dest without cursor)");
    D.Close();
    // Locate on a closed dataset has its own code and its own message rather than the nil-pointer
    // text.
    ExpectRaised(RaisedBy([&] { D.Locate("ID", host::TVariant(std::int32_t(1)), 0); }), "EKVRException", 10271,
                 "Cannot perform LOCATE on a closed dataset", "Locate");
}

}  // namespace
