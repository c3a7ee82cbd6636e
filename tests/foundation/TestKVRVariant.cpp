#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRStream.h"
#include "engine/foundation/KVRVariant.h"
#include "tests/foundation/KVRTestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes DataOf(const TKVRVariant& V) { return Bytes(V.GetData(), V.GetData() + V.GetDataSize()); }


Bytes StreamBytes(const TKVRVariant& V) {
    TKVRMemoryStream S;
    V.SaveToStream(S);
    Bytes Out(static_cast<std::size_t>(S.GetSize()));
    S.SetPosition(0);
    S.Read(Out.data(), static_cast<std::int32_t>(Out.size()));
    return Out;
}

// Loads B into V; returns the native code raised (0 for none).
std::int32_t LoadBytes(TKVRVariant& V, const Bytes& B) {
    TKVRMemoryStream S;
    if (!B.empty()) S.Write(B.data(), static_cast<std::int32_t>(B.size()));
    S.SetPosition(0);
    return CodeOf([&] { V.LoadFromStream(S); });
}

// ---- Life, NULL and raw data ----------------------------------------------------------------------------

TEST(KVRVariant, CreatedValueIsNullOfItsTypeWithoutBuffer) {
    TKVRVariant V(stInteger);
    EXPECT_TRUE(V.IsNull());
    EXPECT_EQ(V.GetStorageType(), stInteger);
    EXPECT_EQ(V.GetDataSize(), 0);
    EXPECT_EQ(V.GetData(), nullptr);
    EXPECT_FALSE(V.IsBorrowed());
    EXPECT_EQ(CodeOf([&] { V.CheckNotNull(); }), errValueIsNull);
}

TEST(KVRVariant, NullAndEmptyTextRules) {
    TKVRVariant S(stString);
    S.SetAsString("");
    EXPECT_TRUE(S.IsNull());
    EXPECT_EQ(S.GetAsString(), "");
    EXPECT_EQ(CodeOf([&] { (void)S.GetAsInteger(); }), errValueIsNull);
    EXPECT_EQ(S.GetAsWideString(), u"");

    // A setter of another type converts into the value's own type.
    S.SetAsInteger(7);
    EXPECT_EQ(S.GetStorageType(), stString);
    EXPECT_EQ(DataOf(S), (Bytes{'7', 0}));
    S.SetAsString("");
    EXPECT_TRUE(S.IsNull());
    EXPECT_EQ(S.GetData(), nullptr);

    // A value of stUnknown takes the setter's type.
    TKVRVariant U;
    U.SetAsDouble(2.5);
    EXPECT_EQ(U.GetStorageType(), stDouble);
    EXPECT_EQ(U.GetAsDouble(), 2.5);

    // SetStorageType swallows a failed cast and leaves NULL of the new type.
    TKVRVariant Abc(stString);
    Abc.SetAsString("abc");
    Abc.SetStorageType(stInteger);
    EXPECT_TRUE(Abc.IsNull());
    EXPECT_EQ(Abc.GetStorageType(), stInteger);
    // An embedded zero ends a text.
    Abc.SetStorageType(stString);
    Abc.SetAsString(std::string_view("ab\0cd", 5));
    EXPECT_EQ(DataOf(Abc), (Bytes{'a', 'b', 0}));
}

// A NULL never turns into 0 on its way into a 64-bit integer.
TEST(KVRVariant, NullStaysNullInALargeInt) {
    for (int T = 0; T < StorageTypeCount; ++T) {
        TKVRVariant Null(static_cast<TKVRStorageType>(T));
        TKVRVariant L(stLargeInt);
        L.SetAsLargeInt(1);
        L.Assign(Null, true);
        EXPECT_TRUE(L.IsNull());
        TKVRVariant M(stLargeInt);
        M.SetAsLargeInt(1);
        M.SetAsVariant(Null.GetAsVariant());
        EXPECT_TRUE(M.IsNull());
        EXPECT_EQ(M.GetStorageType(), stLargeInt);
        Null.SetStorageType(stLargeInt);
        EXPECT_TRUE(Null.IsNull());
        EXPECT_EQ(CodeOf([&] { (void)Null.GetAsLargeInt(); }), errValueIsNull);
    }
}

TEST(KVRVariant, SetNullKeepsTheBufferAndTheFastPathReusesIt) {
    const auto Start = MemoryManager.TotalAllocated();
    {
        TKVRVariant V(stInteger);
        V.SetAsInteger(5);
        const std::uint8_t* Buffer = V.GetData();
        V.SetNull();
        EXPECT_TRUE(V.IsNull());
        EXPECT_EQ(V.GetData(), Buffer);
        EXPECT_EQ(V.GetDataSize(), 4);
        V.SetAsInteger(9);
        EXPECT_EQ(V.GetData(), Buffer);
        EXPECT_EQ(V.GetAsInteger(), 9);
        // A setter of another fixed type converts and still reuses the buffer.
        V.SetAsSmallInt(-3);
        EXPECT_EQ(V.GetData(), Buffer);
        EXPECT_EQ(V.GetAsInteger(), -3);
        EXPECT_EQ(MemoryManager.TotalAllocated(), Start + 4);
    }
    EXPECT_EQ(MemoryManager.TotalAllocated(), Start);
}

TEST(KVRVariant, BorrowedBytesAreNeverWrittenOrFreed) {
    const auto Start = MemoryManager.TotalAllocated();
    std::uint8_t Record[8] = {5, 0, 0, 0, 'm', 'e', 'm', 'o'};
    const Bytes Before(Record, Record + 8);
    {
        TKVRVariant V;
        V.SetData(Record, 4, stInteger, false);
        EXPECT_TRUE(V.IsBorrowed());
        EXPECT_EQ(V.GetAsInteger(), 5);
        V.SetAsInteger(6);   // detaches into an owned buffer
        EXPECT_FALSE(V.IsBorrowed());
        EXPECT_EQ(V.GetAsInteger(), 6);

        TKVRVariant M;
        M.SetData(Record + 4, 4, stMemo, false);
        M.CastTo(stString);   // grows by a terminator: copied first
        EXPECT_FALSE(M.IsBorrowed());
        EXPECT_EQ(M.GetAsString(), "memo");
        EXPECT_EQ(M.GetDataSize(), 5);

        TKVRVariant W;
        W.SetData(Record, 4, stInteger, false);
        W.CastTo(stString);
        EXPECT_EQ(W.GetAsString(), "5");
    }
    EXPECT_EQ(Bytes(Record, Record + 8), Before);
    EXPECT_EQ(MemoryManager.TotalAllocated(), Start);
}

TEST(KVRVariant, AssignCopiesOrBorrowsAndSelfAssignKeepsTheValue) {
    const auto Start = MemoryManager.TotalAllocated();
    {
        TKVRVariant Source(stString);
        Source.SetAsString("hello");
        {
            TKVRVariant Borrower;
            Borrower.Assign(Source, false);
            EXPECT_TRUE(Borrower.IsBorrowed());
            EXPECT_EQ(Borrower.GetData(), Source.GetData());
            EXPECT_EQ(Borrower.GetAsString(), "hello");
        }
        EXPECT_EQ(Source.GetAsString(), "hello");   // destroying the borrower left the source intact

        TKVRVariant Copy;
        Copy.Assign(Source, true);
        EXPECT_FALSE(Copy.IsBorrowed());
        EXPECT_NE(Copy.GetData(), Source.GetData());
        EXPECT_EQ(DataOf(Copy), DataOf(Source));

        Copy.Assign(Copy, true);
        EXPECT_EQ(Copy.GetAsString(), "hello");
        Copy.Assign(Copy, false);
        EXPECT_EQ(Copy.GetAsString(), "hello");
        EXPECT_FALSE(Copy.IsBorrowed());

        TKVRVariant Borrower;
        Borrower.Assign(Source, false);
        Borrower.Assign(Borrower, true);   // a self-copy ends the borrow
        EXPECT_FALSE(Borrower.IsBorrowed());
        EXPECT_NE(Borrower.GetData(), Source.GetData());
        EXPECT_EQ(Borrower.GetAsString(), "hello");

        TKVRVariant Null(stDate);
        Copy.Assign(Null, true);
        EXPECT_TRUE(Copy.IsNull());
        EXPECT_EQ(Copy.GetStorageType(), stDate);

        // Moves carry the buffer; the moved-from value is NULL.
        TKVRVariant Moved(std::move(Source));
        EXPECT_EQ(Moved.GetAsString(), "hello");
        EXPECT_TRUE(Source.IsNull());
    }
    EXPECT_EQ(MemoryManager.TotalAllocated(), Start);
}

// A value told to borrow its own bytes (directly or through a borrower) keeps a copy instead.
TEST(KVRVariant, BorrowingItsOwnBytesCopiesThem) {
    TKVRVariant A(stString);
    A.SetAsString("own");
    TKVRVariant B;
    B.Assign(A, false);
    A.Assign(B, false);
    EXPECT_FALSE(A.IsBorrowed());
    EXPECT_EQ(A.GetAsString(), "own");
    TKVRVariant C(stString);
    C.SetAsString("self");
    C.SetData(C.GetData() + 1, 4, stString, false);
    EXPECT_FALSE(C.IsBorrowed());
    EXPECT_EQ(C.GetAsString(), "elf");
}

TEST(KVRVariant, SetDataFromItsOwnBuffer) {
    TKVRVariant V(stString);
    V.SetAsString("abcdef");
    const std::uint8_t* Own = V.GetData();
    // Same size: the buffer is reused, the copy may overlap.
    V.SetData(V.GetData(), 7, stString, true);
    EXPECT_EQ(V.GetData(), Own);
    EXPECT_EQ(DataOf(V), (Bytes{'a', 'b', 'c', 'd', 'e', 'f', 0}));
    // Other size: the new bytes are copied before the old buffer is released.
    V.SetData(V.GetData() + 2, 5, stString, true);
    EXPECT_EQ(DataOf(V), (Bytes{'c', 'd', 'e', 'f', 0}));
}

// A memo or BLOB of no bytes is a value, not NULL, and copying it asks for no block.
TEST(KVRVariant, EmptyDataIsAValue) {
    for (const TKVRStorageType T : {stMemo, stBlob}) {
        TKVRVariant V(T);
        V.SetData("old", 3, T, true);
        V.SetData("", 0, T, true);
        EXPECT_FALSE(V.IsNull());
        EXPECT_EQ(V.GetDataSize(), 0);
        EXPECT_EQ(V.GetStorageType(), T);
        TKVRVariant Copy;
        Copy.Assign(V, true);
        EXPECT_FALSE(Copy.IsNull());
        EXPECT_EQ(Copy.GetDataSize(), 0);
    }
    TKVRVariant M(stMemo);
    M.SetData("", 0, stMemo, true);
    EXPECT_EQ(M.GetAsString(), "");
}

TEST(KVRVariant, CopyDataToAndStringLength) {
    TKVRVariant V(stString);
    std::uint8_t Out[8] = {};
    EXPECT_FALSE(V.CopyDataTo(Out, -1));
    EXPECT_EQ(V.GetStringLength(), -1);
    V.SetAsString("abc");
    EXPECT_EQ(V.GetStringLength(), 3);
    EXPECT_EQ(CodeOf([&] { V.CopyDataTo(Out, 3); }), errValueBufferExceeded);
    EXPECT_TRUE(V.CopyDataTo(Out, 4));
    EXPECT_STREQ(reinterpret_cast<const char*>(Out), "abc");

    // A slot of 8 bytes holding a 2-character text: the length is measured within the slot.
    const std::uint8_t Slot[8] = {'h', 'i', 0, 'x', 'x', 'x', 'x', 'x'};
    V.SetData(Slot, 8, stString, false);
    EXPECT_EQ(V.GetStringLength(), 2);
    // A slot without terminator ends at its size.
    const std::uint8_t Full[3] = {'x', 'y', 'z'};
    V.SetData(Full, 3, stString, false);
    EXPECT_EQ(V.GetStringLength(), 3);
    EXPECT_EQ(V.GetAsString(), "xyz");
    const std::uint8_t Wide[6] = {'a', 0, 'b', 0, 0, 0};
    V.SetData(Wide, 6, stWideString, false);
    EXPECT_EQ(V.GetStringLength(), 2);
    EXPECT_EQ(V.GetAsWideString(), u"ab");
    V.SetData(Slot, 1, stChar, true);
    EXPECT_FALSE(V.CopyDataTo(Out, -1));   // a text of one byte counts as the empty text here
    EXPECT_EQ(V.GetStringLength(), 1);
}

TEST(KVRVariant, TypedSettersAndGettersOfEveryType) {
    TKVRVariant V;
    V.Clear(stShortInt); V.SetAsShortInt(-128); EXPECT_EQ(V.GetAsShortInt(), -128);
    V.Clear(stSmallInt); V.SetAsSmallInt(-32768); EXPECT_EQ(V.GetAsSmallInt(), -32768);
    V.Clear(stInteger); V.SetAsInteger(-2147483647 - 1); EXPECT_EQ(V.GetAsInteger(), -2147483647 - 1);
    V.Clear(stLargeInt); V.SetAsLargeInt(std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(V.GetAsLargeInt(), std::numeric_limits<std::int64_t>::min());
    V.Clear(stByte); V.SetAsByte(255); EXPECT_EQ(V.GetAsByte(), 255);
    V.Clear(stWord); V.SetAsWord(65535); EXPECT_EQ(V.GetAsWord(), 65535);
    V.Clear(stCardinal); V.SetAsCardinal(4294967295u); EXPECT_EQ(V.GetAsCardinal(), 4294967295u);
    V.Clear(stSingle); V.SetAsSingle(1.5f); EXPECT_EQ(V.GetAsSingle(), 1.5f);
    V.Clear(stDouble); V.SetAsDouble(-0.25); EXPECT_EQ(V.GetAsDouble(), -0.25);
    V.Clear(stExtended); V.SetAsExtended(1.0L / 3); EXPECT_EQ(V.GetAsExtended(), 1.0L / 3);
    EXPECT_EQ(V.GetDataSize(), 10);
    V.Clear(stDate); V.SetAsDateNumber(730120); EXPECT_EQ(V.GetAsDateNumber(), 730120);
    V.Clear(stTime); V.SetAsTimeNumber(86399999); EXPECT_EQ(V.GetAsTimeNumber(), 86399999);
    V.Clear(stDateTime); V.SetAsTimeStamp({730120, 43200000});
    EXPECT_EQ(V.GetAsTimeStamp().Date, 730120);
    EXPECT_EQ(V.GetAsTimeStamp().Time, 43200000);
    V.Clear(stLogical); V.SetAsBoolean(true);
    EXPECT_EQ(DataOf(V), (Bytes{0xFF, 0xFF}));
    EXPECT_TRUE(V.GetAsBoolean());
    V.Clear(stCurrency); V.SetAsCurrency(12.3456); EXPECT_EQ(V.GetAsCurrency(), 12.3456);
    V.Clear(stWideString); V.SetAsWideString(u"\u00e9t\u00e9");
    EXPECT_EQ(V.GetAsWideString(), u"\u00e9t\u00e9");
    EXPECT_EQ(V.GetDataSize(), 8);

    // Host date-time values: 2000-01-01 is host day 36526, day number 36526 + 693594.
    V.Clear(stDate);
    V.SetAsDate(36526.75);
    EXPECT_EQ(V.GetAsDateNumber(), 36526 + 693594);
    EXPECT_EQ(V.GetAsDate(), 36526.0);
    V.Clear(stTime);
    V.SetAsTime(0.5);
    EXPECT_EQ(V.GetAsTimeNumber(), 43200000);
    EXPECT_EQ(V.GetAsTime(), 0.5);
    V.Clear(stDateTime);
    V.SetAsDateTime(36526.5);
    EXPECT_EQ(V.GetAsTimeStamp().Date, 730120);
    EXPECT_EQ(V.GetAsDateTime(), 36526.5);
}

// ---- Host variants ----------------------------------------------------------------------------------------

TEST(KVRVariant, HostVariantsIn) {
    struct Case {
        host::TVariant In;
        TKVRStorageType Expected;
    } Cases[] = {
        {std::int16_t(-2), stSmallInt},   {std::int32_t(3), stInteger},     {1.5f, stSingle},
        {2.5, stDouble},                  {host::TVarCurrency{1.25}, stCurrency},
        {host::TVarDate{36526.5}, stDateTime}, {std::u16string(u"w"), stWideString}, {true, stLogical},
        {std::int8_t(-8), stShortInt},    {std::uint8_t(8), stByte},        {std::uint16_t(9), stWord},
        {std::uint32_t(10), stCardinal},  {std::int64_t(11), stLargeInt},   {std::string("s"), stString},
    };
    for (const auto& C : Cases) {
        TKVRVariant V;
        V.SetAsVariant(C.In);
        EXPECT_EQ(V.GetStorageType(), C.Expected) << C.In.VarType();
        EXPECT_FALSE(V.IsNull());
        // Floats of every width and currency come back as doubles.
        const auto Back = C.In.VarType() == host::varCurrency || C.In.VarType() == host::varSingle
                              ? host::varDouble
                              : C.In.VarType();
        EXPECT_EQ(V.GetAsVariant().VarType(), Back);
    }
    TKVRVariant V(stInteger);
    V.SetAsInteger(4);
    V.SetAsVariant(host::TVariant(host::TVarNull{}));
    EXPECT_TRUE(V.IsNull());
    EXPECT_EQ(V.GetStorageType(), stInteger);
    V.SetAsVariant(host::TVariant());
    EXPECT_TRUE(V.IsNull());
    std::string Text;
    EXPECT_EQ(CodeOf([&] { V.SetAsVariant(host::TVariant(std::uint64_t(1))); }, &Text), errVariantTypeUnsupported);
    EXPECT_NE(Text.find("Unsupported Variant Type 21"), std::string::npos);
}

// A value is one value: a variant array (the keys of a multi-field Locate) is refused whole, the value kept.
TEST(KVRVariant, HostVariantArraysAreRefused) {
    TKVRVariant V(stInteger);
    V.SetAsInteger(4);
    std::string Text;
    EXPECT_EQ(CodeOf([&] { V.SetAsVariant(host::VarArrayOf({std::int32_t(1)})); }, &Text), errVariantTypeUnsupported);
    EXPECT_NE(Text.find("Unsupported Variant Type 8204"), std::string::npos) << Text;
    EXPECT_EQ(V.GetAsInteger(), 4);
}

TEST(KVRVariant, HostVariantsOut) {
    TKVRVariant V;
    EXPECT_TRUE(V.GetAsVariant().IsNull());
    struct Case {
        TKVRStorageType Type;
        std::uint16_t VarType;
    } Cases[] = {{stChar, host::varString},       {stString, host::varString},   {stWideChar, host::varOleStr},
                 {stWideString, host::varOleStr}, {stShortInt, host::varShortInt}, {stSmallInt, host::varSmallint},
                 {stInteger, host::varInteger},   {stLargeInt, host::varInt64},   {stByte, host::varByte},
                 {stWord, host::varWord},         {stCardinal, host::varLongWord}, {stSingle, host::varDouble},
                 {stDouble, host::varDouble},     {stExtended, host::varDouble},  {stCurrency, host::varDouble},
                 {stDate, host::varDate},         {stTime, host::varDate},        {stDateTime, host::varDate},
                 {stLogical, host::varBoolean}};
    for (const auto& C : Cases) {
        V.Clear(C.Type);
        V.SetAsInteger(1);
        EXPECT_EQ(V.GetAsVariant().VarType(), C.VarType) << StorageTypeName(C.Type);
    }
    const std::uint8_t Memo[3] = {'a', 'b', 'c'};
    std::string Text;
    for (TKVRStorageType T : {stMemo, stWideMemo, stBytes, stVarBytes}) {
        V.SetData(Memo, 2, T, false);
        EXPECT_EQ(CodeOf([&] { (void)V.GetAsVariant(); }, &Text), errVariantStorageUnsupported);
    }
    V.SetData(Memo, 3, stMemo, false);
    CodeOf([&] { (void)V.GetAsVariant(); }, &Text);
    EXPECT_NE(Text.find("Unsupported Variant Type MEMO"), std::string::npos);
    V.SetData(Memo, 3, stBlob, false);
    EXPECT_EQ(CodeOf([&] { (void)V.GetAsVariant(); }), errCastNotSupported);
}

// ---- Stream form ------------------------------------------------------------------------------------------

TEST(KVRVariant, StreamFormGoldenBytes) {
    TKVRVariant V(stInteger);
    EXPECT_EQ(StreamBytes(V), (Bytes{7, 255}));
    V.SetAsInteger(5);
    EXPECT_EQ(StreamBytes(V), (Bytes{7, 0, 4, 0, 0, 0, 5, 0, 0, 0}));
    TKVRVariant S(stString);
    S.SetAsString("ab");
    EXPECT_EQ(StreamBytes(S), (Bytes{3, 0, 3, 0, 0, 0, 'a', 'b', 0}));
    TKVRVariant W(stWideString);
    W.SetAsWideString(u"ab");
    EXPECT_EQ(StreamBytes(W), (Bytes{4, 0, 6, 0, 0, 0, 'a', 0, 'b', 0, 0, 0}));
    TKVRVariant E(stExtended);
    E.SetAsExtended(1.0L);
    EXPECT_EQ(StreamBytes(E), (Bytes{14, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F}));
}

// A stream that takes only its first Budget bytes: later writes fall short.
class TShortStream : public TKVRMemoryStream {
public:
    explicit TShortStream(std::int32_t Budget) : FBudget(Budget) {}
    std::int32_t Write(const void* Buffer, std::int32_t Count) override {
        const std::int32_t N = std::min(Count, FBudget);
        FBudget -= N;
        return N > 0 ? TKVRMemoryStream::Write(Buffer, N) : 0;
    }

private:
    std::int32_t FBudget;
};

// A short write raises the code of the field it cut: type, null flag, size, then the bytes (the text's
// terminator included).
TEST(KVRVariant, ShortWritesRaiseTheCodeOfTheFieldCut) {
    TKVRVariant S(stString);
    S.SetAsString("ab");
    const std::int32_t Expected[9] = {errValueStreamWriteType, errValueStreamWriteNull, errValueStreamWriteSize,
                                      errValueStreamWriteSize, errValueStreamWriteSize, errValueStreamWriteSize,
                                      errValueStreamWriteData, errValueStreamWriteData, errValueStreamWriteData};
    for (std::int32_t Budget = 0; Budget < 9; ++Budget) {
        TShortStream Stream(Budget);
        EXPECT_EQ(CodeOf([&] { S.SaveToStream(Stream); }), Expected[Budget]) << Budget;
    }
    TShortStream Enough(9);
    EXPECT_EQ(CodeOf([&] { S.SaveToStream(Enough); }), 0);
    TKVRVariant Null(stDate);
    TShortStream One(1);
    EXPECT_EQ(CodeOf([&] { Null.SaveToStream(One); }), errValueStreamWriteNull);
}

// Every storage type round-trips byte for byte, and every truncation of its stream raises the code of
// the field that was cut.
TEST(KVRVariant, StreamFormRoundTripsEveryStorageType) {
    const Bytes Values[StorageTypeCount] = {
        {},                                  // stUnknown: NULL only
        {'c', 0},                            // stChar
        {'w', 0, 0, 0},                      // stWideChar
        {'s', 't', 'r', 0},                  // stString
        {0xE9, 0, 't', 0, 0, 0},             // stWideString
        {0x80},                              // stShortInt
        {0x00, 0x80},                        // stSmallInt
        {1, 2, 3, 4},                        // stInteger
        {1, 2, 3, 4, 5, 6, 7, 0x88},         // stLargeInt
        {0xFF},                              // stByte
        {0xFF, 0xFF},                        // stWord
        {0xFF, 0xFF, 0xFF, 0xFF},            // stCardinal
        {0, 0, 0xC0, 0x3F},                  // stSingle 1.5
        {0, 0, 0, 0, 0, 0, 0xF8, 0x3F},      // stDouble 1.5
        {0, 0, 0, 0, 0, 0, 0, 0xC0, 0xFF, 0x3F},   // stExtended 1.5
        {0x5A, 0x95, 0x0A, 0},               // stDate
        {0xFF, 0x5B, 0x26, 0x05},            // stTime 86399999
        {0x5A, 0x95, 0x0A, 0, 0, 0x2F, 0x93, 0x02},   // stDateTime
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},     // stBlob: any bytes
        {'m', 0, 'o'},                       // stMemo: any bytes
        {'w', 0, 'm', 0},                    // stWideMemo
        {0xFF, 0xFF},                        // stLogical
        {0, 0, 0, 0, 0, 0, 0xF8, 0x3F},      // stCurrency
        {0, 1, 0, 2},                        // stBytes
        {3, 0, 'a', 'b', 'c'},               // stVarBytes
    };
    for (int T = 0; T < StorageTypeCount; ++T) {
        const auto Type = static_cast<TKVRStorageType>(T);
        for (bool Null : {true, false}) {
            if (!Null && Values[T].empty()) continue;
            TKVRVariant V(Type);
            if (!Null) V.SetData(Values[T].data(), static_cast<std::int32_t>(Values[T].size()), Type, false);
            const Bytes Stream = StreamBytes(V);
            Bytes Expected{static_cast<std::uint8_t>(T), static_cast<std::uint8_t>(Null ? 255 : 0)};
            if (!Null) {
                const auto N = static_cast<std::uint32_t>(Values[T].size());
                Expected.insert(Expected.end(), {std::uint8_t(N), std::uint8_t(N >> 8), 0, 0});
                Expected.insert(Expected.end(), Values[T].begin(), Values[T].end());
            }
            ASSERT_EQ(Stream, Expected) << StorageTypeName(Type);
            TKVRVariant Loaded(stLargeInt);
            ASSERT_EQ(LoadBytes(Loaded, Stream), 0) << StorageTypeName(Type);
            EXPECT_EQ(Loaded.GetStorageType(), Type);
            EXPECT_EQ(Loaded.IsNull(), Null);
            EXPECT_FALSE(Loaded.IsBorrowed());
            EXPECT_EQ(StreamBytes(Loaded), Stream) << StorageTypeName(Type);
            for (std::size_t Cut = 0; Cut < Stream.size(); ++Cut) {
                // From offset 2 on, the size is either cut or larger than the bytes left.
                const std::int32_t Code = Cut == 0   ? errValueStreamReadType
                                          : Cut == 1 ? errValueStreamReadNull
                                                     : errValueStreamReadSize;
                TKVRVariant Part(stInteger);
                EXPECT_EQ(LoadBytes(Part, Bytes(Stream.begin(), Stream.begin() + static_cast<long>(Cut))), Code)
                    << StorageTypeName(Type) << " cut at " << Cut;
                EXPECT_TRUE(Part.IsNull());
            }
        }
    }
}

// Texts borrowed from record slots (bytes after the terminator, or no terminator at all) are written as
// their characters and one terminator, so that every value written can be loaded again.
TEST(KVRVariant, SlotTextsSaveInTheFormTheLoaderReads) {
    struct Case {
        TKVRStorageType Type;
        Bytes Slot;
        Bytes Stream;
    } Cases[] = {
        {stString, {'h', 'i', 0, 'x', 'x'}, {3, 0, 3, 0, 0, 0, 'h', 'i', 0}},
        {stChar, {'x', 'y', 'z'}, {1, 0, 4, 0, 0, 0, 'x', 'y', 'z', 0}},
        {stString, {0, 'q'}, {3, 0, 1, 0, 0, 0, 0}},
        {stWideString, {'a', 0, 0, 0, 'z', 0}, {4, 0, 4, 0, 0, 0, 'a', 0, 0, 0}},
        {stWideChar, {'a', 0, 'b'}, {2, 0, 4, 0, 0, 0, 'a', 0, 0, 0}},
    };
    for (const auto& C : Cases) {
        TKVRVariant V;
        V.SetData(C.Slot.data(), static_cast<std::int32_t>(C.Slot.size()), C.Type, false);
        const Bytes Stream = StreamBytes(V);
        EXPECT_EQ(Stream, C.Stream) << StorageTypeName(C.Type);
        TKVRVariant Loaded;
        ASSERT_EQ(LoadBytes(Loaded, Stream), 0) << StorageTypeName(C.Type);
        EXPECT_EQ(Loaded.GetAsWideString(), V.GetAsWideString());
        EXPECT_EQ(StreamBytes(Loaded), Stream);
    }
}

// An empty view may carry no pointer: it is the empty text, read without touching memory.
TEST(KVRVariant, EmptyViewsWithoutPointerAreTheEmptyText) {
    TKVRVariant V(stString);
    V.SetAsString("x");
    V.SetAsString(std::string_view());
    EXPECT_TRUE(V.IsNull());
    TKVRVariant W(stWideString);
    W.SetAsWideString(u"x");
    W.SetAsWideString(std::u16string_view());
    EXPECT_TRUE(W.IsNull());
}

TEST(KVRVariant, MalformedStreamsAreRefused) {
    struct Case {
        Bytes Stream;
        std::int32_t Code;
    } Cases[] = {
        {{25, 255}, errValueStreamReadType},                          // no such storage type
        {{0, 0, 1, 0, 0, 0, 0}, errValueStreamReadType},              // a value of stUnknown
        {{7, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4}, errValueStreamReadSize},   // absurd size
        {{7, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4}, errValueStreamReadSize},   // negative size
        {{7, 0, 0, 0, 0, 0}, errValueStreamReadSize},                 // empty value
        {{7, 0, 2, 0, 0, 0, 1, 2}, errValueStreamReadSize},           // INTEGER of 2 bytes
        {{14, 0, 8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, errValueStreamReadSize},  // EXTENDED of 8
        {{3, 0, 2, 0, 0, 0, 'a', 'b'}, errValueStreamReadData},       // text without terminator
        {{4, 0, 3, 0, 0, 0, 'a', 0, 0}, errValueStreamReadSize},      // odd wide size
        {{4, 0, 4, 0, 0, 0, 'a', 0, 'b', 0}, errValueStreamReadData}, // wide text without terminator
    };
    for (const auto& C : Cases) {
        TKVRVariant V(stInteger);
        V.SetAsInteger(1);
        EXPECT_EQ(LoadBytes(V, C.Stream), C.Code);
        EXPECT_TRUE(V.IsNull());
    }
    // A NULL flag other than 0 or 255 reads as NULL of the stored type.
    TKVRVariant V;
    EXPECT_EQ(LoadBytes(V, {15, 1}), 0);
    EXPECT_TRUE(V.IsNull());
    EXPECT_EQ(V.GetStorageType(), stDate);
}

// ---- Times of day and floats that enter a value -----------------------------------------------------------

Bytes StampBytes(TKVRTimeStamp S) {
    Bytes B(8);
    std::memcpy(B.data(), &S.Date, 4);
    std::memcpy(B.data() + 4, &S.Time, 4);
    return B;
}

Bytes ValueStream(TKVRStorageType T, const Bytes& Value) {
    Bytes S{static_cast<std::uint8_t>(T), 0, static_cast<std::uint8_t>(Value.size()), 0, 0, 0};
    S.insert(S.end(), Value.begin(), Value.end());
    return S;
}

// Every way of setting a value of Type from the bytes In: the typed setter (unless WithSetter is false),
// SetData copying and borrowing, and the stream form. Each runs on a fresh value of Type holding Old; the callback
// gets the value and the code raised.
template <typename Check>
void ForEveryEntry(TKVRStorageType Type, const Bytes& In, const Bytes& Old, Check&& Fn, bool WithSetter = true) {
    const auto Size = static_cast<std::int32_t>(In.size());
    auto Fresh = [&] {
        TKVRVariant V;
        V.SetData(Old.data(), static_cast<std::int32_t>(Old.size()), Type, true);
        return V;
    };
    if (WithSetter) {
        TKVRVariant V = Fresh();
        const std::int32_t Code = CodeOf([&] {
            TKVRTimeStamp S{};
            std::int32_t Ms = 0;
            switch (Type) {
                case stDateTime: std::memcpy(&S.Date, In.data(), 4); std::memcpy(&S.Time, In.data() + 4, 4); V.SetAsTimeStamp(S); break;
                case stTime: std::memcpy(&Ms, In.data(), 4); V.SetAsTimeNumber(Ms); break;
                case stSingle: { float F; std::memcpy(&F, In.data(), 4); V.SetAsSingle(F); break; }
                case stDouble: { double D; std::memcpy(&D, In.data(), 8); V.SetAsDouble(D); break; }
                case stCurrency: { double D; std::memcpy(&D, In.data(), 8); V.SetAsCurrency(D); break; }
                default: { long double E = 0; std::memcpy(&E, In.data(), 10); V.SetAsExtended(E); break; }
            }
        });
        Fn("setter", V, Code);
    }
    {
        TKVRVariant V = Fresh();
        const std::int32_t Code = CodeOf([&] { V.SetData(In.data(), Size, Type, true); });
        Fn("SetData copying", V, Code);
    }
    {
        TKVRVariant V = Fresh();
        const Bytes Borrowed = In;
        const std::int32_t Code = CodeOf([&] { V.SetData(Borrowed.data(), Size, Type, false); });
        EXPECT_EQ(Borrowed, In) << "a borrowed buffer is never written";
        Fn("SetData borrowing", V, Code);
    }
    {
        TKVRVariant V = Fresh();
        const std::int32_t Code = LoadBytes(V, ValueStream(Type, In));
        Fn("LoadFromStream", V, Code);
    }
}

// A time of day past the day carries its whole days into the day number, at every entry: the value then
// reads, compares and streams as the moment it names. The stored form of older files, a negative time
// above minus one day for a day before 1899-12-30, stays as it is and reads as its magnitude. A time
// without a day keeps the null day. A day number that cannot take the carried days is refused (37004).
TEST(KVRVariant, ATimeOfDayNeverLeavesItsDay) {
    const std::int32_t Day = 730120;   // 2000-01-01
    struct Case {
        TKVRTimeStamp In;
        TKVRTimeStamp Kept;   // Date 0 with Time 0: refused
    } Cases[] = {
        {{Day, 86399999}, {Day, 86399999}},
        {{Day, 86400000}, {Day + 1, 0}},
        {{Day, 90000000}, {Day + 1, 3600000}},
        {{Day, 2147483647}, {Day + 24, 73883647}},
        {{Day, -21600000}, {Day, -21600000}},
        {{693592, -86399999}, {693592, -86399999}},
        {{Day, -86400000}, {Day - 1, 0}},
        {{Day, -86400001}, {Day - 2, 86399999}},
        {{Day, -2147483647 - 1}, {Day - 25, 12516352}},
        {{KVRNullDate, 90000000}, {KVRNullDate, 3600000}},
        {{KVRNullDate, 5}, {KVRNullDate, 5}},
        {{2147483647, 86399999}, {2147483647, 86399999}},
        {{2147483647, 86400000}, {0, 0}},
        {{-2147483647, -86400000}, {0, 0}},   // would become the null day
        {{-2147483647, -86400001}, {0, 0}},
    };
    const Bytes Old = StampBytes({Day, 5});
    for (const auto& C : Cases) {
        const bool Refused = C.Kept.Date == 0 && C.Kept.Time == 0;
        const std::string Label = std::to_string(C.In.Date) + "/" + std::to_string(C.In.Time);
        ForEveryEntry(stDateTime, StampBytes(C.In), Old, [&](const char* Entry, const TKVRVariant& V, std::int32_t Code) {
            if (Refused) {
                EXPECT_EQ(Code, errTimeStampOutOfRange) << Label << " " << Entry;
                return;
            }
            ASSERT_EQ(Code, 0) << Label << " " << Entry;
            EXPECT_EQ(DataOf(V), StampBytes(C.Kept)) << Label << " " << Entry;
            EXPECT_EQ(StreamBytes(V), ValueStream(stDateTime, StampBytes(C.Kept))) << Label << " " << Entry;
            TKVRVariant Same;
            Same.SetData(StampBytes(C.Kept).data(), 8, stDateTime, true);
            EXPECT_EQ(V.Compare(Same, true, false, false), crEqual) << Label << " " << Entry;
            if (C.Kept.Date != KVRNullDate) {
                EXPECT_EQ(V.GetAsDateTime(), KVRTimeStampToDateTime(C.Kept)) << Label << " " << Entry;
            }
            if (C.In.Time >= 86400000) {
                // Later than every moment of its own day, earlier than the day after the one it lands on.
                TKVRVariant Next;
                Next.SetAsTimeStamp({C.Kept.Date, 0});
                EXPECT_EQ(V.Compare(Next, true, false, false), C.Kept.Time > 0 ? crGreater : crEqual) << Label << " " << Entry;
            }
        });
    }
    // Refused, the value stays as it was; a refused load leaves NULL.
    TKVRVariant V;
    V.SetAsTimeStamp({Day, 5});
    EXPECT_EQ(CodeOf([&] { V.SetAsTimeStamp({2147483647, 86400000}); }), errTimeStampOutOfRange);
    EXPECT_EQ(DataOf(V), StampBytes({Day, 5}));
    EXPECT_EQ(LoadBytes(V, ValueStream(stDateTime, StampBytes({2147483647, 86400000}))), errTimeStampOutOfRange);
    EXPECT_TRUE(V.IsNull());

    // A sum whose carry would wrap the day, or land on the null day, is refused the same way.
    for (const TKVRTimeStamp Base : {TKVRTimeStamp{2147483647, 1}, TKVRTimeStamp{-2147483647, 1}}) {
        TKVRVariant Sum;
        Sum.SetAsTimeStamp(Base);
        TKVRVariant Time;
        Time.SetAsTimeStamp({Base.Date > 0 ? KVRNullDate : Base.Date, Base.Date > 0 ? 86399999 : 0});
        TKVRVariant Back;
        Back.SetAsTimeStamp({-1, 0});
        EXPECT_EQ(CodeOf([&] { Sum.Add(Base.Date > 0 ? Time : Back); }), errTimeStampOutOfRange) << Base.Date;
        EXPECT_EQ(DataOf(Sum), StampBytes(Base)) << Base.Date;
    }

    // A TIME is reduced modulo a day; the stored negative form stays (the setter, given a negative number,
    // counts back from midnight).
    struct TimeCase {
        std::int32_t In, Kept;
    } Times[] = {{86399999, 86399999}, {86400000, 0},           {90000000, 3600000},
                 {-21600000, -21600000}, {-86400000, 0},        {-86400001, 86399999},
                 {2147483647, 73883647}};
    for (const auto& C : Times)
        ForEveryEntry(stTime, Raw<std::int32_t>(C.In), Raw<std::int32_t>(5), [&](const char* Entry, const TKVRVariant& V, std::int32_t Code) {
            ASSERT_EQ(Code, 0) << C.In << " " << Entry;
            EXPECT_EQ(DataOf(V), Raw<std::int32_t>(C.Kept)) << C.In << " " << Entry;
            EXPECT_EQ(V.GetAsTimeNumber(), C.Kept < 0 ? -C.Kept : C.Kept) << C.In << " " << Entry;
        }, C.In >= 0);
}

// A NaN would make index order inconsistent: no entry lets one into a value (37003), whatever the value's
// own type, and the value stays as it was (a refused load leaves NULL).
TEST(KVRVariant, NoEntryLetsANaNIn) {
    const float SingleNaN = std::numeric_limits<float>::quiet_NaN();
    const double DoubleNaN = std::numeric_limits<double>::quiet_NaN();
    const long double ExtendedNaN = std::numeric_limits<long double>::quiet_NaN();
    // An EXTENDED without its integer bit (an unnormal) is no number either.
    const Bytes Unnormal{0, 0, 0, 0, 0, 0, 0, 0x40, 0xFF, 0x3F};
    struct Case {
        TKVRStorageType Type;
        Bytes NaN;
        Bytes Old;
    } Cases[] = {
        {stSingle, Raw(SingleNaN), Raw(1.5f)},
        {stSingle, Raw(-std::numeric_limits<float>::signaling_NaN()), Raw(1.5f)},
        {stDouble, Raw(DoubleNaN), Raw(1.5)},
        {stDouble, Raw(-std::numeric_limits<double>::signaling_NaN()), Raw(1.5)},
        {stCurrency, Raw(DoubleNaN), Raw(1.5)},
        {stExtended, Raw(ExtendedNaN, 10), Raw(1.5L, 10)},
        {stExtended, Unnormal, Raw(1.5L, 10)},
    };
    for (const auto& C : Cases)
        ForEveryEntry(C.Type, C.NaN, C.Old, [&](const char* Entry, const TKVRVariant& V, std::int32_t Code) {
            EXPECT_EQ(Code, errValueIsNaN) << StorageTypeName(C.Type) << " " << Entry;
            if (std::string_view(Entry) == "LoadFromStream") {
                EXPECT_TRUE(V.IsNull());
            } else {
                EXPECT_EQ(DataOf(V), C.Old) << StorageTypeName(C.Type) << " " << Entry;
            }
        });
    // A float setter refuses a NaN whatever the value's own type; so does a host variant holding one.
    for (const TKVRStorageType T : {stInteger, stString, stDateTime, stUnknown, stLogical}) {
        TKVRVariant V(T);
        std::string Text;
        EXPECT_EQ(CodeOf([&] { V.SetAsDouble(DoubleNaN); }, &Text), errValueIsNaN) << StorageTypeName(T);
        EXPECT_NE(Text.find("Invalid floating point value NaN for FLOAT"), std::string::npos) << Text;
        EXPECT_EQ(CodeOf([&] { V.SetAsSingle(SingleNaN); }), errValueIsNaN) << StorageTypeName(T);
        EXPECT_EQ(CodeOf([&] { V.SetAsExtended(ExtendedNaN); }), errValueIsNaN) << StorageTypeName(T);
        EXPECT_EQ(CodeOf([&] { V.SetAsCurrency(DoubleNaN); }), errValueIsNaN) << StorageTypeName(T);
        EXPECT_EQ(CodeOf([&] { V.SetAsVariant(host::TVariant(DoubleNaN)); }), errValueIsNaN) << StorageTypeName(T);
        EXPECT_TRUE(V.IsNull());
        EXPECT_EQ(V.GetStorageType(), T);
    }
    // Infinities are numbers and enter.
    TKVRVariant Inf(stDouble);
    Inf.SetAsDouble(std::numeric_limits<double>::infinity());
    EXPECT_EQ(Inf.GetAsDouble(), std::numeric_limits<double>::infinity());
}

}  // namespace
