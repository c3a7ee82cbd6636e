// Tests of the cursor and session bases: the dataset field access against the conversion table worked out
// outside the engine (tests/data/cursor, see its README), field access through values, projection, the
// buffers and their sizes, saved positions, ranges and prepared filters, and the session's named objects.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/KVRManagers.h"
#include "tests/foundation/CipherFixtures.h"
#include "tests/storage/CursorTestSupport.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using CipherFixtures::Hex;
using CipherFixtures::ToHex;
using cursortest::TStubCursor;
using disktest::CodeOf;

// A column as UseColumns takes it: Size goes to SetFieldType unchanged, and the tests give 0 for
// fixed-width types and a length for text, bytes and GUID columns.
struct TColumn {
    std::string Name;
    TKVRDataType Type;
    std::int32_t Size;
};

// A cursor over Columns, each projected as itself.
void UseColumns(TStubCursor& C, const std::vector<TColumn>& Columns) {
    // Columns are added in order, so a column's index in Columns is its physical field number in
    // FieldDefs.
    for (const TColumn& Col : Columns) {
        TKVRFieldDef& F = C.FieldDefs.AddFieldDef();
        F.SetName(Col.Name);
        F.SetFieldType(Col.Type, Col.Size);
    }
    // UseFields runs once, after every definition is added. The tests then read MemoryOffset,
    // MemoryDataSize and the buffer sizes from the cursor, so all columns must exist before this
    // call.
    C.UseFields();
}

// Projected names in projected order, compared as a whole list with the expected one.
std::vector<std::string> ProjectedNames(const TKVRCursor& C) {
    std::vector<std::string> N;
    for (std::int32_t I = 0; I < C.ProjectedFieldDefs.GetCount(); ++I) N.push_back(C.ProjectedFieldDefs.GetItem(I).GetName());
    return N;
}

// For each projected number, the column in FieldDefs it reaches. A column shown twice appears
// twice here.
std::vector<std::int32_t> PhysicalNumbers(const TKVRCursor& C) {
    std::vector<std::int32_t> N;
    for (std::int32_t I = 0; I < C.ProjectedFieldDefs.GetCount(); ++I)
        N.push_back(C.ProjectedFieldDefs.GetFieldDef(I).PhysicalFieldNo);
    return N;
}

// ---- dataset field access against the fixture table ----------------------------------------------------

struct TFieldAccessCase {
    // Shown through SCOPED_TRACE so a failing case names itself.
    std::string Label;
    std::string Field;
    // Set from an input column reading "NULL". SetFieldData then gets a null pointer instead of a
    // copy of Input.
    bool NoInput = false;  // SetFieldData gets no Data
    Bytes Input;
    // The code CodeOf is expected to report for the SetFieldData call.
    std::int32_t Code = 0;
    // The whole record buffer before the call. It must be RecordBufferSize bytes long, which the
    // test asserts.
    Bytes Start;
    // The whole record buffer expected after SetFieldData, NULL bitmap included.
    Bytes After;
    // What GetFieldData must return, both with an output buffer and with none.
    bool NotNull = false;
    // OutSize bytes expected in the output buffer. That buffer starts as 0xEE bytes, so any byte
    // GetFieldData leaves unwritten must be 0xEE here too.
    Bytes Out;
};

struct TFieldAccessTable {
    // A column plus the slot offset and slot size the engine is expected to give it.
    struct TField : TColumn {
        std::int32_t MemoryOffset, MemoryDataSize;
    };
    std::vector<TField> Fields;
    // RecordSize is compared with BookmarkOffset, and RecordBufferSize with both RecordSize and
    // RecordBufferSize. OutSize is the length of the output buffer in every case.
    std::int32_t RecordSize = 0, RecordBufferSize = 0, OutSize = 0;
    std::vector<TFieldAccessCase> Cases;

    // The cipher fixtures' line reader serves every fixture folder.
    TFieldAccessTable() {
        // Each row is a list of text fields, and its first field picks the kind. "field" and
        // "record" rows describe the layout, and any other row is a case.
        for (const auto& R : CipherFixtures::Read("../cursor/field_access.txt")) {
            if (R[0] == "field") {
                // Columns are name, type number, size, offset and slot size. The type number is
                // cast straight to TKVRDataType, so the table must use the enum's own values.
                Fields.push_back({{R[1], static_cast<TKVRDataType>(std::stoi(R[2])), std::stoi(R[3])}, std::stoi(R[4]),
                                  std::stoi(R[5])});
            } else if (R[0] == "record") {
                RecordSize = std::stoi(R[1]);
                RecordBufferSize = std::stoi(R[2]);
                OutSize = std::stoi(R[3]);
            } else {
                // Case rows hold label, field, input hex or NULL, code, start, after, a not-null
                // flag that is true only for "1", and the expected output. A NULL input leaves
                // Input empty and sets NoInput.
                TFieldAccessCase C{R[1], R[2], R[3] == "NULL", R[3] == "NULL" ? Bytes() : Hex(R[3]), std::stoi(R[4]),
                                   Hex(R[5]), Hex(R[6]), R[7] == "1", Hex(R[8])};
                Cases.push_back(std::move(C));
            }
        }
    }

    // Linear, case-sensitive search by name. An unknown name records a failure but returns 0, so
    // the test goes on against the first column instead of stopping.
    std::int32_t FieldNo(const std::string& Name) const {
        for (std::size_t I = 0; I < Fields.size(); ++I)
            if (Fields[I].Name == Name) return static_cast<std::int32_t>(I);
        ADD_FAILURE() << "no field " << Name;
        return 0;
    }

    // Slices each TField back to its TColumn part, so the cursor is built from names, types and
    // sizes only. The offsets are left for the engine to work out.
    void Build(TStubCursor& C) const { UseColumns(C, std::vector<TColumn>(Fields.begin(), Fields.end())); }
};

// Function-local static: the file is parsed on first use, and the same const table is shared by
// every test in this file.
const TFieldAccessTable& FieldAccessTable() {
    static const TFieldAccessTable Table;
    return Table;
}

TEST(CursorFieldData, TheEngineLaysTheFixtureTableOutAsPythonDid) {
    const TFieldAccessTable& T = FieldAccessTable();
    // The fixture has 36 columns. A different count means the file and this test no longer agree.
    ASSERT_EQ(T.Fields.size(), 36u);
    ASSERT_FALSE(T.Cases.empty());
    TStubCursor C;
    T.Build(C);
    for (std::size_t I = 0; I < T.Fields.size(); ++I) {
        SCOPED_TRACE(T.Fields[I].Name);
        const TKVRFieldDef& F = C.FieldDefs.GetFieldDef(static_cast<std::int32_t>(I));
        EXPECT_EQ(F.MemoryOffset, T.Fields[I].MemoryOffset);
        EXPECT_EQ(F.MemoryDataSize, T.Fields[I].MemoryDataSize);
    }
    // The table's record size is where the bookmark starts. With no calculated fields, RecordSize
    // and RecordBufferSize are the same value, as SizesFollowTheMemoryRecordSize also shows.
    EXPECT_EQ(C.BookmarkOffset, T.RecordSize);
    EXPECT_EQ(C.RecordSize, T.RecordBufferSize);
    EXPECT_EQ(C.RecordBufferSize, T.RecordBufferSize);
}

// Every case of the table, through a projection that shows each column as itself and through one that
// shows them in reverse order: the projected number must reach the same column.
TEST(CursorFieldData, EveryCaseStoresAndReadsBackTheFixtureBytes) {
    const TFieldAccessTable& T = FieldAccessTable();
    TStubCursor C;
    T.Build(C);
    const std::int32_t N = C.FieldDefs.GetCount();
    std::vector<std::string> Reversed;
    // Names from the last column to the first, used to build the reversed projection.
    for (std::int32_t I = N - 1; I >= 0; --I) Reversed.push_back(C.FieldDefs.GetItem(I).GetName());
    for (const bool Reverse : {false, true}) {
        SCOPED_TRACE(Reverse ? "reversed projection" : "identity projection");
        // Set only when the reversed pass begins; the identity pass uses the projection UseFields
        // made. The aliases are empty, so every column keeps its name.
        if (Reverse) C.SetProjection(Reversed, std::vector<std::string>(Reversed.size()));
        for (const TFieldAccessCase& K : T.Cases) {
            SCOPED_TRACE(K.Label);
            const std::int32_t Physical = T.FieldNo(K.Field);
            const std::int32_t FieldNo = Reverse ? N - 1 - Physical : Physical;
            // Checks the mapping before any data is written, so a wrong projection fails here and
            // not in the byte comparisons.
            ASSERT_EQ(C.ProjectedFieldDefs.GetFieldDef(FieldNo).PhysicalFieldNo, Physical);
            // Each case gets its own copy of Start, so one case's writes never reach the next
            // case.
            Bytes Buffer = K.Start;
            ASSERT_EQ(Buffer.size(), static_cast<std::size_t>(T.RecordBufferSize));
            // A heap copy of exactly the input bytes, so that a read past them is caught.
            std::unique_ptr<std::uint8_t[]> Input;
            if (!K.NoInput) {
                Input = std::make_unique<std::uint8_t[]>(K.Input.size());
                std::memcpy(Input.get(), K.Input.data(), K.Input.size());
            }
            // CodeOf runs the call and reports the code it raised. Buffer is compared right after,
            // so a refused write must leave it as After says.
            EXPECT_EQ(CodeOf([&] { C.SetFieldData(FieldNo, Input.get(), Buffer.data()); }), K.Code);
            EXPECT_EQ(ToHex(Buffer), ToHex(K.After));
            Bytes Out(static_cast<std::size_t>(T.OutSize), 0xEE);
            // The read uses the buffer as SetFieldData left it. NotNull then reflects the NULL bit
            // that SetFieldData set or cleared.
            EXPECT_EQ(C.GetFieldData(FieldNo, Out.data(), Buffer.data()), K.NotNull);
            EXPECT_EQ(ToHex(Out), ToHex(K.Out));
            // With no destination, only the not-null result is checked, so a null output pointer
            // must be accepted.
            EXPECT_EQ(C.GetFieldData(FieldNo, nullptr, Buffer.data()), K.NotNull);
        }
    }
}

// Numbers beyond the projection, and projected fields that stand for no column of the table.
TEST(CursorFieldData, FieldNumbersOutOfRangeRaiseTheirCodesAndChangeNothing) {
    TStubCursor C;
    // Two columns, so "the table's count" in the cases below is 2.
    UseColumns(C, {{"ID", dtInteger, 0}, {"NAME", dtString, 4}});
    // Only NAME is shown, so the projected count is 1 until Stray is added.
    C.SetProjection({"NAME"}, {""});
    // Appended directly through InternalAddCreated, bypassing SetProjection's checks. It becomes
    // projected number 1, and each case then points its PhysicalFieldNo outside the two columns.
    TKVRFieldDef& Stray = static_cast<TKVRFieldDef&>(C.ProjectedFieldDefs.InternalAddCreated());
    Stray.Assign(C.FieldDefs.GetFieldDef(0));
    std::uint8_t* Record = C.AllocRecordBuffer();
    // A known fill of 0x3C makes any stray write visible in the comparison with Before.
    std::memset(Record, 0x3C, static_cast<std::size_t>(C.RecordBufferSize));
    const Bytes Before(Record, Record + C.RecordBufferSize);
    const std::int32_t Value = 7;
    std::int32_t Out = 0;
    const struct {
        const char* What;
        std::int32_t PhysicalOfStray;
        bool Get;
        std::int32_t FieldNo;
        std::int32_t Code;
    } Cases[] = {
        {"get at the projected count", 1, true, 2, errGetFieldDataNo},
        {"get below 0", 1, true, -1, errGetFieldDataNo},
        {"set at the projected count", 1, false, 2, errSetFieldDataNo},
        {"set below 0", 1, false, -1, errSetFieldDataNo},
        {"get of a column at the table's count", 2, true, 1, errGetFieldDataColumn},
        {"get of a column below 0", -1, true, 1, errGetFieldDataColumn},
        {"set of a column at the table's count", 2, false, 1, errSetFieldDataColumn},
        {"set of a column below 0", -1, false, 1, errSetFieldDataColumn},
    };
    // FieldNo 2 equals the projected count, which is now 2, and PhysicalOfStray 2 equals the
    // column count. Both sit just past the last valid number.
    for (const auto& K : Cases) {
        SCOPED_TRACE(K.What);
        Stray.PhysicalFieldNo = K.PhysicalOfStray;
        const auto Op = [&] {
            if (K.Get)
                C.GetFieldData(K.FieldNo, &Out, Record);
            else
                C.SetFieldData(K.FieldNo, &Value, Record);
        };
        EXPECT_EQ(CodeOf(Op), K.Code);
        // Out stays 0 through all cases, so a refused get never writes the destination, not even
        // partly.
        EXPECT_EQ(Out, 0);
        EXPECT_EQ(ToHex(Bytes(Record, Record + C.RecordBufferSize)), ToHex(Before));
    }
    // FreeRecordBuffer takes the pointer by reference, and the test expects it to be null
    // afterwards.
    C.FreeRecordBuffer(Record);
    EXPECT_EQ(Record, nullptr);
}

// A slot whose size is not the one its type gives is a damaged definition: the copy refuses it.
TEST(CursorFieldData, AWidenedCopyRefusesASlotOfAnotherSize) {
    TStubCursor C;
    UseColumns(C, {{"S", dtShortInt, 0}, {"E", dtExtended, 0}, {"C", dtCardinal, 0}});
    std::uint8_t* Record = C.AllocRecordBuffer();
    double Out = 0;
    // The three columns cover a one-byte integer, an EXTENDED and a CARDINAL, each read into a
    // double.
    for (std::int32_t I = 0; I < 3; ++I) {
        SCOPED_TRACE(I);
        // Shrinks the slot by one byte so its size no longer matches its type. The slot is
        // restored after the check, so the next column and FreeRecordBuffer see the original
        // definition.
        C.FieldDefs.GetFieldDef(I).MemoryDataSize -= 1;
        EXPECT_EQ(CodeOf([&] { C.GetFieldData(I, &Out, Record); }), errGetFieldDataCopy);
        C.FieldDefs.GetFieldDef(I).MemoryDataSize += 1;
    }
    C.FreeRecordBuffer(Record);
}

// Floats at the edges of the narrower forms: a double that rounds to the largest SINGLE is kept (the
// engine writes FLT_MAX as text this way), one that rounds past it is refused; an EXTENDED beyond a
// double's range reads as an infinity of its sign.
TEST(CursorFieldData, FloatsAtTheEdgesOfTheirRange) {
    TStubCursor C;
    UseColumns(C, {{"F", dtSingle, 0}, {"E", dtExtended, 0}});
    std::uint8_t* Record = C.AllocRecordBuffer();
    // A double just below the float range's top, which rounds to the largest float instead of
    // overflowing.
    const double RoundsToMax = 3.40282346638529e38;
    C.SetFieldData(0, &RoundsToMax, Record);
    double Out = 0;
    ASSERT_TRUE(C.GetFieldData(0, &Out, Record));
    // Read back as a double, it must equal FLT_MAX exactly.
    EXPECT_EQ(Out, static_cast<double>(std::numeric_limits<float>::max()));
    const double TooLarge = 3.5e38;
    // 3.5e38 lies past the float range, so the direct set is refused with a range code. Through
    // SetFieldValue, the same kind of value gives errCastFailed instead.
    EXPECT_EQ(CodeOf([&] { C.SetFieldData(0, &TooLarge, Record); }), errFieldValueOutOfRange);
    EXPECT_EQ(Out, static_cast<double>(std::numeric_limits<float>::max()));
    for (const long double Huge : {1e400L, -1e400L}) {
        // Takes the first 10 bytes of the long double as the EXTENDED slot's bytes. That holds
        // only where long double has the 80-bit form.
        std::memcpy(Record + C.FieldDefs.GetFieldDef(1).MemoryOffset, &Huge, 10);
        // Clears the NULL bit for column 1, so that GetFieldData reports a value and converts the
        // slot.
        SetBitInBuffer(false, 1, Record);
        ASSERT_TRUE(C.GetFieldData(1, &Out, Record));
        EXPECT_TRUE(std::isinf(Out));
        // ±1e400 lies past a double's range, so each reads as an infinity that keeps the sign of
        // the input.
        EXPECT_EQ(std::signbit(Out), Huge < 0);
    }
    C.FreeRecordBuffer(Record);
}

// ---- field access through values ----------------------------------------------------------------------

class CursorFieldValue : public ::testing::Test {
protected:
    void SetUp() override {
        // Nine columns, so the NULL bitmap takes two bytes: column 8 is the first bit of the
        // second byte.
        UseColumns(C, {{"ID", dtInteger, 0},
                       {"NAME", dtChar, 5},
                       {"WNAME", dtWideString, 4},
                       {"AMOUNT", dtDouble, 0},
                       {"SMALL", dtShortInt, 0},
                       {"DAY", dtDate, 0},
                       {"NOTES", dtMemo, 0},
                       {"FLAG", dtLogical, 0},
                       {"RATIO", dtSingle, 0}});
        Record = C.AllocRecordBuffer();
        // Calls that name no buffer work on CurrentRecord.
        // AGivenBufferIsWrittenInsteadOfTheCurrentRecord relies on this by checking that Whole()
        // stays unchanged.
        C.CurrentRecord = Record;
        Fill();
    }
    void TearDown() override { C.FreeRecordBuffer(Record); }

    // Every slot 0x5A, no field NULL.
    void Fill() {
        // The whole buffer is filled first, then the bitmap at its start is zeroed, and a zero bit
        // means the field is not NULL.
        std::memset(Record, 0x5A, static_cast<std::size_t>(C.RecordBufferSize));
        std::memset(Record, 0, static_cast<std::size_t>(C.FieldDefs.GetNullBitmapSize()));
    }
    Bytes Whole() const { return Bytes(Record, Record + C.RecordBufferSize); }
    // A column's slot alone, MemoryDataSize bytes from its MemoryOffset.
    Bytes Slot(std::int32_t FieldNo) const {
        const TKVRFieldDef& F = C.FieldDefs.GetFieldDef(FieldNo);
        return Bytes(Record + F.MemoryOffset, Record + F.MemoryOffset + F.MemoryDataSize);
    }

    TStubCursor C;
    std::uint8_t* Record = nullptr;
};

TEST_F(CursorFieldValue, ValuesAreCastIntoTheColumnAndLongerTextsRefused) {
    const struct {
        const char* What;
        std::int32_t FieldNo;
        void (*Make)(TKVRVariant&);
        const char* SlotHex;  // nullptr: refused with 37700, the record as it was
    } Cases[] = {
        {"text 42 into INTEGER", 0, [](TKVRVariant& V) { V.SetAsString("42"); }, "2a000000"},
        {"LARGEINT into INTEGER", 0, [](TKVRVariant& V) { V.SetAsLargeInt(-2); }, "feffffff"},
        {"INTEGER into CHAR(5), whole", 1, [](TKVRVariant& V) { V.SetAsInteger(12345); }, "313233343500"},
        {"INTEGER into CHAR(5), longer", 1, [](TKVRVariant& V) { V.SetAsInteger(123456); }, nullptr},
        {"text of Size characters", 1, [](TKVRVariant& V) { V.SetAsString("abcde"); }, "616263646500"},
        {"text longer than CHAR(5)", 1, [](TKVRVariant& V) { V.SetAsString("abcdefgh"); }, nullptr},
        {"text one longer than CHAR(5)", 1, [](TKVRVariant& V) { V.SetAsString("abcdef"); }, nullptr},
        {"short text zeroes the slot after it", 1, [](TKVRVariant& V) { V.SetAsString("ab"); }, "616200000000"},
        {"UTF-16 text into CHAR(5)", 1, [](TKVRVariant& V) { V.SetAsWideString(u"h\u00e9llo"); }, "68e96c6c6f00"},
        {"longer UTF-16 text into CHAR(5)", 1, [](TKVRVariant& V) { V.SetAsWideString(u"h\u00e9llo!"); }, nullptr},
        {"8-bit text into WIDESTRING(4)", 2, [](TKVRVariant& V) { V.SetAsString("abcd"); }, "61006200630064000000"},
        {"longer 8-bit text into WIDESTRING(4)", 2, [](TKVRVariant& V) { V.SetAsString("abcde"); }, nullptr},
        {"INTEGER into FLOAT", 3, [](TKVRVariant& V) { V.SetAsInteger(7); }, "0000000000001c40"},
        {"text into SHORTINT", 4, [](TKVRVariant& V) { V.SetAsString("-5"); }, "fb"},
        {"LOGICAL true", 7, [](TKVRVariant& V) { V.SetAsBoolean(true); }, "ffff"},
    };
    // Every case starts from a fresh Fill, with its own field marked NULL. A successful set must
    // therefore clear that bit as well as write the slot.
    for (const auto& K : Cases) {
        SCOPED_TRACE(K.What);
        Fill();
        SetBitInBuffer(true, K.FieldNo, Record);
        TKVRVariant V;
        K.Make(V);
        // A refused value must leave every byte as it was, the NULL bit that was just set
        // included.
        if (!K.SlotHex) {
            const Bytes Before = Whole();
            EXPECT_EQ(CodeOf([&] { C.SetFieldValue(V, K.FieldNo, true); }), errFieldValueOutOfRange);
            EXPECT_EQ(ToHex(Whole()), ToHex(Before));
            continue;
        }
        // Expected is the record before the call, with only this slot replaced and this field's
        // NULL bit cleared.
        Bytes Expected = Whole();
        const Bytes SlotBytes = Hex(K.SlotHex);
        const TKVRFieldDef& F = C.FieldDefs.GetFieldDef(K.FieldNo);
        // The case's hex must cover the whole slot. CHAR(5) has a 6-byte slot, five characters
        // plus a terminator, and WIDESTRING(4) has a 10-byte slot.
        ASSERT_EQ(SlotBytes.size(), static_cast<std::size_t>(F.MemoryDataSize));
        std::copy(SlotBytes.begin(), SlotBytes.end(), Expected.begin() + F.MemoryOffset);
        SetBitInBuffer(false, K.FieldNo, Expected.data());
        C.SetFieldValue(V, K.FieldNo, true);
        EXPECT_EQ(ToHex(Whole()), ToHex(Expected));

        TKVRVariant Got;
        // Reading back gives the column's storage type and the same slot bytes. The value is not
        // converted back to the type it was set from.
        C.GetFieldValue(Got, K.FieldNo, true);
        ASSERT_FALSE(Got.IsNull());
        EXPECT_EQ(Got.GetStorageType(), F.StorageType);
        EXPECT_EQ(ToHex(Bytes(Got.GetData(), Got.GetData() + Got.GetDataSize())), K.SlotHex);
    }
}

TEST_F(CursorFieldValue, TheCallersValueStaysAsItWas) {
    // "abcde" fits CHAR(5) and "abcdefgh" is refused. In both cases the caller's variant keeps its
    // data pointer, text and storage type, so any cast works on a copy.
    for (const char* Text : {"abcde", "abcdefgh"}) {
        SCOPED_TRACE(Text);
        TKVRVariant Long;
        Long.SetAsString(Text);
        const std::uint8_t* Bytes0 = Long.GetData();
        // CodeOf swallows the refusal of the longer text. Only the variant's state is checked
        // here.
        CodeOf([&] { C.SetFieldValue(Long, 1, true); });
        EXPECT_EQ(Long.GetData(), Bytes0);
        EXPECT_EQ(Long.GetAsString(), Text);
        EXPECT_EQ(Long.GetStorageType(), stString);
    }

    // A value borrowing another buffer, cast into another type: the buffer stays untouched.
    char Text[] = "314";
    TKVRVariant Borrowed;
    // A 4-byte borrowed buffer, the terminator included. The last argument false makes the variant
    // borrow instead of copy, which IsBorrowed confirms below.
    Borrowed.SetData(Text, 4, stString, false);
    C.SetFieldValue(Borrowed, 0, true);
    // The INTEGER slot holds 314 after the text is cast, while Text keeps its characters and the
    // variant keeps its type.
    EXPECT_EQ(ToHex(Slot(0)), "3a010000");
    EXPECT_STREQ(Text, "314");
    EXPECT_TRUE(Borrowed.IsBorrowed());
    EXPECT_EQ(Borrowed.GetStorageType(), stString);
}

TEST_F(CursorFieldValue, NullInAndOut) {
    const struct {
        const char* What;
        std::int32_t FieldNo;
        bool SlotKept;
    } Cases[] = {{"INTEGER", 0, false}, {"CHAR", 1, false}, {"WIDESTRING", 2, false}, {"MEMO keeps its reference", 6, true}};
    for (const auto& K : Cases) {
        SCOPED_TRACE(K.What);
        Fill();
        Bytes Expected = Whole();
        const TKVRFieldDef& F = C.FieldDefs.GetFieldDef(K.FieldNo);
        if (!K.SlotKept) std::fill_n(Expected.begin() + F.MemoryOffset, F.MemoryDataSize, 0);
        SetBitInBuffer(true, K.FieldNo, Expected.data());
        // A NULL value of the field's own storage type is what sets the NULL bit.
        TKVRVariant Null(F.StorageType);
        C.SetFieldValue(Null, K.FieldNo, true);
        EXPECT_EQ(ToHex(Whole()), ToHex(Expected));

        TKVRVariant Got;
        // Got holds 99 beforehand, so the test shows that reading a NULL field clears the value
        // and leaves stUnknown.
        Got.SetAsInteger(99);
        C.GetFieldValue(Got, K.FieldNo, true);
        EXPECT_TRUE(Got.IsNull());
        EXPECT_EQ(Got.GetStorageType(), stUnknown);
    }
}

TEST_F(CursorFieldValue, AGivenBufferIsWrittenInsteadOfTheCurrentRecord) {
    // AllocRecordBuffer hands back a zeroed buffer, so Other's NULL bits all start clear.
    std::uint8_t* Other = C.AllocRecordBuffer();
    const Bytes Before = Whole();
    TKVRVariant V;
    V.SetAsInteger(0x01020304);
    C.SetFieldValue(V, 0, true, Other);
    EXPECT_EQ(ToHex(Whole()), ToHex(Before));
    EXPECT_EQ(ToHex(Bytes(Other + C.FieldDefs.GetFieldDef(0).MemoryOffset, Other + C.FieldDefs.GetFieldDef(0).MemoryOffset + 4)),
              "04030201");
    // The NULL bit is cleared in the given buffer, not in CurrentRecord.
    EXPECT_FALSE(IsBitSet(0, Other));
    C.FreeRecordBuffer(Other);
}

// With Physical False the number is a projected one: the value and the NULL bit are its column's.
TEST_F(CursorFieldValue, ProjectedNumbersReachTheirColumns) {
    // Projected 0 is SMALL (column 4), 1 is ID (column 0, shown as KEY), and 2 is RATIO (column
    // 8). The alias changes only the name.
    C.SetProjection({"SMALL", "ID", "RATIO"}, {"", "KEY", ""});
    TKVRVariant Null(stInteger);
    C.SetFieldValue(Null, 1, false);
    C.SetFieldValue(Null, 2, false);
    EXPECT_EQ(ToHex(Record, 2), "0101");  // ID is column 0, RATIO column 8
    TKVRVariant V;
    V.SetAsInteger(-3);
    C.SetFieldValue(V, 0, false);
    // Projected number 0 wrote column 4's one-byte slot, -3 stored as a signed byte.
    EXPECT_EQ(ToHex(Slot(4)), "fd");
    TKVRVariant Got;
    C.GetFieldValue(Got, 0, false);
    EXPECT_EQ(Got.GetStorageType(), stShortInt);
    EXPECT_EQ(Got.GetAsInteger(), -3);
    // Projected 1 reaches ID, which was set to NULL above through the same projected number.
    C.GetFieldValue(Got, 1, false);
    EXPECT_TRUE(Got.IsNull());
}

TEST_F(CursorFieldValue, NumbersOutOfRangeAndFailedCastsChangeNothing) {
    C.SetProjection({"SMALL", "ID"}, {"", ""});
    const Bytes Before = Whole();
    TKVRVariant Got;
    TKVRVariant V;
    V.SetAsInteger(1);
    // The column count, 9, used as the first physical number past the end. The projection shows
    // two fields, so projected 2 is past its end.
    const std::int32_t N = C.FieldDefs.GetCount();
    const struct {
        const char* What;
        std::function<void()> Op;
        std::int32_t Code;
    } Cases[] = {
        {"get, physical, at the count", [&] { C.GetFieldValue(Got, N, true); }, errGetFieldValuePhysical},
        {"get, physical, below 0", [&] { C.GetFieldValue(Got, -1, true); }, errGetFieldValuePhysical},
        {"get, projected, at the count", [&] { C.GetFieldValue(Got, 2, false); }, errGetFieldValueProjected},
        {"set, physical, at the count", [&] { C.SetFieldValue(V, N, true); }, errSetFieldValuePhysical},
        {"set, projected, at the count", [&] { C.SetFieldValue(V, 2, false); }, errSetFieldValueProjected},
        {"set, projected, below 0", [&] { C.SetFieldValue(V, -1, false); }, errSetFieldValueProjected},
        {"text that is no number into INTEGER",
         [&] {
             TKVRVariant T;
             T.SetAsString("abc");
             C.SetFieldValue(T, 0, true);
         },
         errCastFailed},
        {"text that is no date into DATE",
         [&] {
             TKVRVariant T;
             T.SetAsString("zz");
             C.SetFieldValue(T, 5, true);
         },
         errCastFailed},
        {"FLOAT beyond the range of SINGLE",
         [&] {
             TKVRVariant T;
             T.SetAsDouble(1e40);
             // 1e40 lies past the float range. Through a value, this fails as a cast, not with the
             // range code SetFieldData raises.
             C.SetFieldValue(T, 8, true);
         },
         errCastFailed},
        {"BLOB into INTEGER",
         [&] {
             TKVRVariant T;
             const std::uint8_t B[3] = {1, 2, 3};
             // A 3-byte BLOB has no cast to INTEGER at all, which gives a code distinct from a
             // failed cast.
             T.SetData(B, 3, stBlob, true);
             C.SetFieldValue(T, 0, true);
         },
         errCastNotSupported},
    };
    for (const auto& K : Cases) {
        SCOPED_TRACE(K.What);
        Fill();
        // Each case starts from Fill, which gives the same bytes SetUp left. Before therefore
        // stays a valid reference for every case.
        EXPECT_EQ(CodeOf(K.Op), K.Code);
        EXPECT_EQ(ToHex(Whole()), ToHex(Before));
    }
}

// ---- projection ---------------------------------------------------------------------------------------

class CursorProjection : public ::testing::Test {
protected:
    void SetUp() override {
        // Four columns of distinct types, so each projected definition's DataType, MemoryOffset
        // and ObjectID can be matched with its column's.
        UseColumns(C, {{"A", dtInteger, 0}, {"B", dtString, 10}, {"C", dtDate, 0}, {"D", dtLogical, 0}});
    }
    TStubCursor C;
};

TEST_F(CursorProjection, AliasesAndTheirSuffixes) {
    using Names = std::vector<std::string>;
    const struct {
        const char* What;
        Names Fields, Aliases, Expected;
        std::vector<std::int32_t> Physical;
    } Cases[] = {
        {"the same alias twice", {"A", "B"}, {"X", "X"}, {"X", "X_1"}, {0, 1}},
        {"three times", {"A", "B", "C"}, {"X", "X", "X"}, {"X", "X_1", "X_2"}, {0, 1, 2}},
        {"an empty alias keeps the column name", {"C", "A"}, {"", "Y"}, {"C", "Y"}, {2, 0}},
        {"names are found in any case, the definition's spelling kept", {"b", "d"}, {"", ""}, {"B", "D"}, {1, 3}},
        {"an alias taken by a column kept under its name", {"C", "A"}, {"", "c"}, {"C", "c_1"}, {2, 0}},
        {"aliases compare in any case", {"A", "B"}, {"x", "X"}, {"x", "X_1"}, {0, 1}},
        {"a column shown twice", {"A", "A"}, {"", "A2"}, {"A", "A2"}, {0, 0}},
        {"as many suffixes taken as a list can take", {"A", "B", "C", "D"}, {"X_1", "X_2", "X", "X"}, {"X_1", "X_2", "X", "X_3"},
         {0, 1, 2, 3}},
    };
    // Each case replaces the previous projection. Nothing carries over between cases.
    for (const auto& K : Cases) {
        SCOPED_TRACE(K.What);
        // Duplicates take the lowest free suffix, compared ignoring case. In the last case the
        // fourth "X" finds X, X_1 and X_2 taken and becomes X_3. An alias "c" collides with column
        // C shown under its own name and becomes c_1.
        C.SetProjection(K.Fields, K.Aliases);
        EXPECT_EQ(ProjectedNames(C), K.Expected);
        EXPECT_EQ(PhysicalNumbers(C), K.Physical);
        // A projected definition copies its column's type, offset and object ID, so reads through
        // it reach the column's slot.
        for (std::int32_t I = 0; I < C.ProjectedFieldDefs.GetCount(); ++I) {
            const TKVRFieldDef& P = C.ProjectedFieldDefs.GetFieldDef(I);
            const TKVRFieldDef& F = C.FieldDefs.GetFieldDef(P.PhysicalFieldNo);
            EXPECT_EQ(P.DataType, F.DataType);
            EXPECT_EQ(P.MemoryOffset, F.MemoryOffset);
            EXPECT_EQ(P.ObjectID, F.ObjectID);
        }
    }
}

TEST_F(CursorProjection, ARefusedProjectionKeepsTheOldOne) {
    using Names = std::vector<std::string>;
    const struct {
        const char* What;
        Names Fields, Aliases;
        std::int32_t Code;
    } Cases[] = {
        {"lists of different lengths", {"A", "B"}, {"X"}, errProjectionLengths},
        {"no fields", {}, {}, errProjectionEmpty},
        {"an unknown column after good ones", {"A", "B", "NOPE"}, {"P", "Q", ""}, errProjectionNoField},
        {"an alias longer than a field name", {"A", "B"}, {"X", std::string(KVRMaxPairNameLength + 1, 'n')},
         errNameTooLong},
        {"a suffix making an alias too long", {"A", "B"}, {std::string(KVRMaxPairNameLength, 'n'), std::string(KVRMaxPairNameLength, 'n')},
         errNameTooLong},
    };
    for (const auto& K : Cases) {
        SCOPED_TRACE(K.What);
        // A good projection is set before each case, so each refusal can be checked against the
        // same known state.
        C.SetProjection({"D", "B"}, {"OLD", ""});
        EXPECT_EQ(CodeOf([&] { C.SetProjection(K.Fields, K.Aliases); }), K.Code);
        // The old names and mapping survive. Even a list whose first fields were valid leaves
        // nothing partly applied.
        EXPECT_EQ(ProjectedNames(C), (Names{"OLD", "B"}));
        EXPECT_EQ(PhysicalNumbers(C), (std::vector<std::int32_t>{3, 1}));
    }
}

// ---- buffers, positions and restrictions ----------------------------------------------------------------

TEST(CursorBuffers, SizesFollowTheMemoryRecordSize) {
    // D = 245 gives BookmarkOffset 245, KeyBufferSize 251 and RecordSize 252. 0 covers an empty
    // record, and 70000 covers a size beyond 16 bits.
    for (const std::int32_t D : {0, 1, 245, 70000}) {
        SCOPED_TRACE(D);
        TStubCursor C;
        C.SetRecordDataSize(D);
        EXPECT_EQ(C.BookmarkOffset, D);
        EXPECT_EQ(C.KeyBufferSize, D + 6);
        EXPECT_EQ(C.RecordSize, D + 7);
        EXPECT_EQ(C.RecordBufferSize, D + 7);
        // Calculated fields start where the record ends, so CalcFieldsOffset equals RecordSize.
        EXPECT_EQ(C.CalcFieldsOffset, D + 7);
    }
}

TEST(CursorBuffers, RecordBuffersComeZeroedAndKeyBuffersStartNull) {
    TStubCursor C;
    UseColumns(C, {{"A", dtInteger, 0}, {"B", dtString, 20}, {"C", dtWideString, 3}});
    // Set before any allocation, so both buffers below use the enlarged size.
    C.RecordBufferSize = C.RecordSize + 16;  // room for calculated fields
    // A block handed back dirty must not come back dirty.
    std::uint8_t* Dirty = C.AllocRecordBuffer();
    std::memset(Dirty, 0xFF, static_cast<std::size_t>(C.RecordBufferSize));
    C.FreeRecordBuffer(Dirty);
    std::uint8_t* Record = C.AllocRecordBuffer();
    // The block's size as the memory manager sees it is exactly RecordBufferSize.
    EXPECT_EQ(MemoryManager.GetMemSize(Record), C.RecordBufferSize);
    EXPECT_EQ(ToHex(Bytes(Record, Record + C.RecordBufferSize)), ToHex(Bytes(static_cast<std::size_t>(C.RecordBufferSize), 0)));

    std::uint8_t* Key = C.AllocKeyBuffer();
    EXPECT_EQ(MemoryManager.GetMemSize(Key), C.KeyBufferSize);
    std::memset(Key, 0xFF, static_cast<std::size_t>(C.KeyBufferSize));
    // InitKeyBuffer clears the whole key buffer before marking fields NULL. The 0xFF fill must
    // therefore vanish except for the NULL bits.
    C.InitKeyBuffer(Key);
    Bytes Expected(static_cast<std::size_t>(C.KeyBufferSize), 0);
    // With three columns, the bits for fields 0, 1 and 2 are set, which makes the first byte 0x07.
    Expected[0] = 0x07;  // the stub's InitRecord makes every field NULL
    EXPECT_EQ(ToHex(Bytes(Key, Key + C.KeyBufferSize)), ToHex(Expected));
    // Key and record buffers are both released through FreeRecordBuffer.
    C.FreeRecordBuffer(Key);
    C.FreeRecordBuffer(Record);
    EXPECT_EQ(Record, nullptr);
}

// Range keys compare by their bytes: text slots are zeroed after the text, NULL text slots whole, and
// nothing else is touched.
TEST(CursorBuffers, PadStringFieldsZeroesTextSlotsOnly) {
    TStubCursor C;
    UseColumns(C, {{"N", dtChar, 4},        // slot at 1, 5 bytes
                   {"W", dtWideString, 3},  // at 6, 8 bytes
                   {"I", dtInteger, 0},     // at 14, 4 bytes
                   {"G", dtGuid, 38},       // at 18, 39 bytes
                   {"Y", dtBytes, 3},       // at 57, 4 bytes
                   {"NN", dtString, 2},     // at 61, 3 bytes, NULL
                   {"NW", dtWideChar, 1},   // at 64, 4 bytes, NULL
                   {"FULL", dtChar, 2}});   // at 68, 3 bytes
    // The last slot ends at 68 + 3 = 71, and the key buffer adds 6 bytes after the record data.
    ASSERT_EQ(C.KeyBufferSize, 71 + 6);
    // Junk gives N bytes of 0x77 and Zeros gives N zero bytes, each as hex text.
    const auto Junk = [](std::size_t N) { return std::string(2 * N, '7'); };
    const auto Zeros = [](std::size_t N) { return std::string(2 * N, '0'); };
    // The first byte is the bitmap. 0x60 sets bits 5 and 6, the NULL fields NN and NW. The slots
    // follow in column order, then 6 junk bytes past the record data.
    const Bytes Before = Hex("60" + std::string("6100787878") + "6200ac2000006400" + Junk(4) + "7b0041" + Junk(36) +
                             "00010203" + Junk(3) + Junk(4) + "717171" + Junk(6));
    // Only text slots change: bytes after each text's terminator become zero, and NULL text slots
    // become all zero. INTEGER and BYTES junk, the FULL slot with no zero in it, and the trailing
    // 6 bytes stay as they were.
    const Bytes Expected = Hex("60" + std::string("6100000000") + "6200ac2000000000" + Junk(4) + "7b00" + Zeros(37) +
                               "00010203" + Zeros(3) + Zeros(4) + "717171" + Junk(6));
    ASSERT_EQ(Before.size(), static_cast<std::size_t>(C.KeyBufferSize));
    std::uint8_t* Key = C.AllocKeyBuffer();
    std::copy(Before.begin(), Before.end(), Key);
    C.PadStringFields(Key);
    EXPECT_EQ(ToHex(Key, Before.size()), ToHex(Expected));
    C.FreeRecordBuffer(Key);
}

TEST(CursorBuffers, SetIndexNameFindsTheIndexInAnyCase) {
    TStubCursor C;
    // Two indexes with object IDs 20 and 21, looked up by name below.
    TKVRIndexDef& Name = C.IndexDefs.AddIndexDef();
    Name.SetName("IDX_NAME");
    Name.ObjectID = 20;
    TKVRIndexDef& Pk = C.IndexDefs.AddIndexDef();
    Pk.SetName("PK_\xC9T\xC9");  // É in Windows-1252
    Pk.ObjectID = 21;
    const struct {
        const char* Name;
        std::int32_t ID;
    } Cases[] = {{"IDX_NAME", 20}, {"idx_name", 20}, {"pk_\xE9t\xE9", 21}, {"NOPE", -1}, {"", -1}, {"IDX_NAME ", -1}};
    for (const auto& K : Cases) {
        SCOPED_TRACE(K.Name);
        C.SetIndexName(K.Name);
        // IndexName keeps the text as given, even when no index matches it.
        EXPECT_EQ(C.IndexName, K.Name);
        EXPECT_EQ(C.IndexID, K.ID);
        // HasCurrentIndex follows IndexID: false exactly when the lookup gave -1.
        EXPECT_EQ(C.HasCurrentIndex(), K.ID != -1);
    }
}

TEST(CursorPositions, SavedPositionIsEightBytes) {
    const struct {
        TKVRSavedPosition Position;
        const char* StoredHex;
    } Cases[] = {
        {{1, 0, {0x01020304, 0x0506}}, "0100040302010605"},
        {{0, 1, {-2, 0xFFFF}}, "0001feffffffffff"},
        {{0, 0, {0, 0}}, "0000000000000000"},
        {{1, 1, {INT32_MIN, 0x8000}}, "0101000000800080"},
    };
    static_assert(TKVRSavedPosition::StoredSize == 8);
    for (const auto& K : Cases) {
        SCOPED_TRACE(K.StoredHex);
        std::uint8_t Stored[TKVRSavedPosition::StoredSize + 1];
        // A sentinel just past the 8 stored bytes shows that Store writes no further.
        Stored[8] = 0xCD;
        K.Position.Store(Stored);
        EXPECT_EQ(ToHex(Stored, 8), K.StoredHex);
        EXPECT_EQ(Stored[8], 0xCD);
        const TKVRSavedPosition Loaded = TKVRSavedPosition::Load(Stored);
        EXPECT_EQ(Loaded.BOF, K.Position.BOF);
        EXPECT_EQ(Loaded.EOF_, K.Position.EOF_);
        EXPECT_EQ(Loaded.RecordID, K.Position.RecordID);

        TStubCursor C;
        // Restoring a loaded position and saving it again gives back the same BOF, EOF and
        // RecordID.
        C.RestorePosition(Loaded);
        const TKVRSavedPosition Saved = C.SavePosition();
        EXPECT_EQ(Saved.BOF, K.Position.BOF);
        EXPECT_EQ(Saved.EOF_, K.Position.EOF_);
        EXPECT_EQ(Saved.RecordID, K.Position.RecordID);
    }
}

TEST(CursorRestrictions, RangesResetTheFilterBitmap) {
    TStubCursor C;
    const std::uint8_t Start[8] = {}, End[8] = {};
    // Before any bitmap exists, SetRange must work and have nothing to reset.
    C.SetRange(Start, End, 2, 1, true, false);  // no bitmap yet: nothing to reset
    // From here on, each range change must empty this bitmap.
    C.RecordBitmap = std::make_unique<TKVRRecordBitmap>(nullptr);
    const struct {
        const char* What;
        std::function<void()> Op;
        const std::uint8_t* StartKey;
        const std::uint8_t* EndKey;
        std::int32_t StartCount, EndCount;
        std::uint8_t StartExclusive, EndExclusive;
    } Steps[] = {
        {"a start key only", [&] { C.SetRange(Start, nullptr, 3, 0, false, true); }, Start, nullptr, 3, 0, 0, 1},
        {"both keys", [&] { C.SetRange(Start, End, 2, 1, true, false); }, Start, End, 2, 1, 1, 0},
        {"an end key only", [&] { C.SetRange(nullptr, End, 0, 4, false, false); }, nullptr, End, 0, 4, 0, 0},
        {"cleared", [&] { C.ClearRange(); }, nullptr, nullptr, 0, 0, 0, 0},
    };
    for (const auto& K : Steps) {
        SCOPED_TRACE(K.What);
        // Before each step the bitmap gets 100 bits, bit 42 set and Active 1, so a reset shows as
        // 0 active and no bits set.
        C.RecordBitmap->Bits.SetSize(100);
        C.RecordBitmap->Bits.SetBit(42, true);
        C.RecordBitmap->Active = 1;
        K.Op();
        EXPECT_EQ(C.RecordBitmap->Active, 0);
        EXPECT_EQ(C.RecordBitmap->Bits.BitCount(), 0);
        // The exclusive flags are stored as bytes 1 or 0, and a missing key is stored as null with
        // its count.
        EXPECT_EQ(std::make_tuple(C.RangeStartKey, C.RangeEndKey, C.RangeStartKeyFieldCount, C.RangeEndKeyFieldCount,
                                  C.RangeStartExclusive, C.RangeEndExclusive),
                  std::make_tuple(K.StartKey, K.EndKey, K.StartCount, K.EndCount, K.StartExclusive, K.EndExclusive));
        EXPECT_EQ(C.HasRange(), K.StartKey || K.EndKey);
        // With no filter set, the cursor is restricted exactly when it has a range.
        EXPECT_EQ(C.IsRestricted(), K.StartKey || K.EndKey);
    }
}

// An expression that records what it was bound to.
class TRecordingExpression : public IKVRCursorExpression {
public:
    void BindToCursor(TKVRCursor* Cursor, TKVRAO* AO, TKVRCursor* OuterCursor) override {
        // Records each binding, so the test can check what the cursor passes and how often.
        Calls.push_back({Cursor, AO, OuterCursor});
    }
    bool IsEmpty() const override { return false; }
    void SetRecordBuffer(const std::uint8_t*, bool) override {}
    bool GetBooleanValue() override { return true; }
    // Filters here never reach index ranges, so a call to this fails loudly.
    IKVRScanExpression& GetScanExpression() override { throw std::logic_error("no index ranges"); }
    bool DependsOnRecordOnly() const override { return true; }
    struct TCall {
        TKVRCursor* Cursor;
        TKVRAO* AO;
        TKVRCursor* Outer;
    };
    std::vector<TCall> Calls;
};

TEST(CursorRestrictions, APreparedFilterIsBoundToTheCursor) {
    TStubCursor C, Outer;
    TRecordingExpression E;
    auto* AO = reinterpret_cast<TKVRAO*>(&E);  // an opaque token: the cursor only passes it on
    // Binding happens inside SetPreparedFilter, once, with the cursor itself, the token and the
    // outer cursor.
    C.SetPreparedFilter(&E, AO, &Outer);
    ASSERT_EQ(E.Calls.size(), 1u);
    EXPECT_EQ(E.Calls[0].Cursor, &C);
    EXPECT_EQ(E.Calls[0].AO, AO);
    EXPECT_EQ(E.Calls[0].Outer, &Outer);
    EXPECT_EQ(C.PreparedFilter, &E);
    EXPECT_TRUE(C.HasFilter());
    EXPECT_TRUE(C.IsRestricted());

    // Clearing the filter calls no binding and leaves HasFilter false.
    C.SetPreparedFilter(nullptr, AO, &Outer);
    EXPECT_EQ(E.Calls.size(), 1u);
    EXPECT_EQ(C.PreparedFilter, nullptr);
    EXPECT_FALSE(C.HasFilter());
}

// ---- the session's named objects ----------------------------------------------------------------------

std::unique_ptr<TKVRSessionNamedObject> Named(std::int32_t ID, const std::string& Name) {
    // A plain named object with the given ID and name.
    auto Obj = std::make_unique<TKVRSessionNamedObject>();
    Obj->ObjectID = ID;
    Obj->Name = Name;
    return Obj;
}

// A sequence value, keyed by the field's ID as its ObjectID. Its Name is left empty, which the
// last test checks.
std::unique_ptr<TKVRSessionNamedObjectSequenceValue> Sequence(std::int32_t FieldID, std::int64_t LastValue) {
    auto Obj = std::make_unique<TKVRSessionNamedObjectSequenceValue>();
    Obj->ObjectID = FieldID;
    Obj->LastValue = LastValue;
    return Obj;
}

// The session's objects as (ID, name) pairs in list order, so both replacement and position can be
// checked.
std::vector<std::pair<std::int32_t, std::string>> Contents(const TKVRBaseSession& S) {
    std::vector<std::pair<std::int32_t, std::string>> L;
    for (const auto& Obj : S.GetNamedObjects()) L.emplace_back(Obj->ObjectID, Obj->Name);
    return L;
}

TEST(SessionNamedObjects, AddReplacesByIDOrByName) {
    using List = std::vector<std::pair<std::int32_t, std::string>>;
    cursortest::TStubSession S;
    S.AddNamedObject(Named(5, "SEQ_A"));
    S.AddNamedObject(Named(-1, "Temp"));
    S.AddNamedObject(Named(6, "SEQ_B"));
    EXPECT_EQ(Contents(S), (List{{5, "SEQ_A"}, {-1, "Temp"}, {6, "SEQ_B"}}));

    const struct {
        const char* What;
        std::int32_t ID;
        const char* Name;
        List Expected;
    } Steps[] = {
        {"same ID: replaced, appended last", 5, "renamed", {{-1, "Temp"}, {6, "SEQ_B"}, {5, "renamed"}}},
        {"ID -1: replaced by name in any case", -1, "TEMP", {{6, "SEQ_B"}, {5, "renamed"}, {-1, "TEMP"}}},
        {"another ID with a taken name: both kept", 7, "seq_b", {{6, "SEQ_B"}, {5, "renamed"}, {-1, "TEMP"}, {7, "seq_b"}}},
        {"ID -1: replaced by name whatever the other's ID", -1, "RENAMED", {{6, "SEQ_B"}, {-1, "TEMP"}, {7, "seq_b"}, {-1, "RENAMED"}}},
    };
    for (const auto& K : Steps) {
        SCOPED_TRACE(K.What);
        S.AddNamedObject(Named(K.ID, K.Name));
        EXPECT_EQ(Contents(S), K.Expected);
    }
}

TEST(SessionNamedObjects, LookupsAndRemoval) {
    cursortest::TStubSession S;
    S.AddNamedObject(Named(1, "caf\xE9"));  // é in Windows-1252
    S.AddNamedObject(Named(2, "CAF\xC9"));
    S.AddNamedObject(Named(3, "other"));
    const struct {
        const char* Name;
        std::int32_t ID;  // 0 = none found
    } ByName[] = {{"CAF\xC9", 1}, {"Caf\xE9", 1}, {"OTHER", 3}, {"cafe", 0}, {"", 0}};
    for (const auto& K : ByName) {
        SCOPED_TRACE(K.Name);
        TKVRSessionNamedObject* Obj = S.FindNamedObjectByName(K.Name);
        EXPECT_EQ(Obj ? Obj->ObjectID : 0, K.ID);
    }
    ASSERT_NE(S.FindNamedObjectByID(2), nullptr);
    EXPECT_EQ(S.FindNamedObjectByID(2)->Name, "CAF\xC9");
    EXPECT_EQ(S.FindNamedObjectByID(4), nullptr);
    // No object here has ID -1, so the lookup by that ID finds nothing.
    EXPECT_EQ(S.FindNamedObjectByID(-1), nullptr);

    S.RemoveNamedObject(1);
    EXPECT_EQ(S.FindNamedObjectByID(1), nullptr);
    // Once ID 1 is gone, the same name now reaches ID 2.
    EXPECT_EQ(S.FindNamedObjectByName("caf\xE9")->ObjectID, 2);
    // Removing an ID that is not present changes nothing: two objects remain.
    S.RemoveNamedObject(99);
    EXPECT_EQ(S.GetNamedObjects().size(), 2u);
    S.RemoveNamedObject(2);
    S.RemoveNamedObject(3);
    EXPECT_TRUE(S.GetNamedObjects().empty());
}

TEST(SessionNamedObjects, SequenceValuesKeepTheirLastValue) {
    cursortest::TStubSession S;
    S.AddNamedObject(Sequence(40, 100));
    S.AddNamedObject(Sequence(41, -7));
    // Same ID as the first, so the first is replaced and the count stays 2.
    S.AddNamedObject(Sequence(40, INT64_MAX));  // a newer value for the same field replaces the old one
    ASSERT_EQ(S.GetNamedObjects().size(), 2u);
    // FindNamedObjectByID returns the base type, so the cast is needed to reach LastValue.
    const auto* V40 = dynamic_cast<TKVRSessionNamedObjectSequenceValue*>(S.FindNamedObjectByID(40));
    const auto* V41 = dynamic_cast<TKVRSessionNamedObjectSequenceValue*>(S.FindNamedObjectByID(41));
    ASSERT_NE(V40, nullptr);
    ASSERT_NE(V41, nullptr);
    EXPECT_EQ(V40->LastValue, INT64_MAX);
    EXPECT_EQ(V41->LastValue, -7);
    // Sequence never sets a name, so the replacement keeps an empty one.
    EXPECT_EQ(V40->Name, "");
}

}  // namespace
