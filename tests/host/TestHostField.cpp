#include "host/HostField.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/HostErrors.h"

using namespace host;

namespace {

using TBytes = std::vector<std::uint8_t>;

}  // namespace

TEST(HostField, EachKindGivesItsValueAsItsVariantKind) {
    TIntegerField I("I");
    TLargeintField L("L");
    TStringField S("S");
    TWideStringField W("W");
    TVarBytesField V("V");
    TBlobField B("B", ftMemo);
    I.SetAsVariant(std::int32_t(-5));
    L.SetAsVariant(std::int64_t(1) << 40);
    S.SetAsVariant(std::string("abc"));
    W.SetAsVariant(std::u16string(u"\u20AC"));
    V.SetAsVariant(TBytes{0, 1, 2});
    B.SetAsVariant(std::string("memo"));
    struct Case {
        const TField& Field;
        TFieldType Type;
        std::uint16_t VarType;
        TVariant Value;
    } Cases[] = {
        {I, ftInteger, varInteger, std::int32_t(-5)},
        {L, ftLargeint, varInt64, std::int64_t(1) << 40},
        {S, ftString, varString, std::string("abc")},
        {W, ftWideString, varOleStr, std::u16string(u"\u20AC")},
        {V, ftVarBytes, varArray | varByte, TBytes{0, 1, 2}},
        {B, ftMemo, varString, std::string("memo")},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(C.Field.DataType(), C.Type) << C.Field.FieldName();
        EXPECT_EQ(C.Field.IsBlob(), C.Type == ftMemo) << C.Field.FieldName();
        EXPECT_FALSE(C.Field.IsNull()) << C.Field.FieldName();
        EXPECT_EQ(C.Field.GetAsVariant().VarType(), C.VarType) << C.Field.FieldName();
        EXPECT_EQ(C.Field.GetAsVariant(), C.Value) << C.Field.FieldName();
    }
}

TEST(HostField, NullAndEmptyVariantsClearAndNullReadsAsZeroOrEmpty) {
    TLargeintField L("L");
    EXPECT_TRUE(L.IsNull());
    EXPECT_EQ(L.GetAsVariant(), TVariant(TVarNull{}));
    L.SetAsLargeInt(3);
    L.SetAsVariant(TVarNull{});
    EXPECT_TRUE(L.IsNull());
    EXPECT_EQ(L.GetAsLargeInt(), 0);
    L.SetAsLargeInt(3);
    L.SetAsVariant(TVariant());
    EXPECT_TRUE(L.IsNull());

    TWideStringField W("W");
    EXPECT_EQ(W.GetAsWideString(), u"");
    W.SetAsWideString(u"");
    EXPECT_FALSE(W.IsNull());  // an empty text is a value
}

TEST(HostField, ValuesConvertBetweenKinds) {
    TIntegerField I("I");
    I.SetAsVariant(std::string(" -12 "));
    EXPECT_EQ(I.GetAsVariant(), TVariant(std::int32_t(-12)));
    I.SetAsVariant(std::u16string(u"7"));
    EXPECT_EQ(I.GetAsLargeInt(), 7);

    TLargeintField L("L");
    L.SetAsVariant(std::string("-9223372036854775808"));
    EXPECT_EQ(L.GetAsLargeInt(), INT64_MIN);
    EXPECT_EQ(L.GetAsWideString(), u"-9223372036854775808");

    TStringField S("S");
    S.SetAsVariant(std::u16string(u"\u20AC\u4E00"));  // the euro sign is 0x80 in the code page, U+4E00 is not
    EXPECT_EQ(S.GetAsVariant(), TVariant(std::string("\x80?")));
    EXPECT_EQ(S.GetAsWideString(), u"\u20AC?");

    TVarBytesField V("V");
    V.SetAsVariant(std::string("ab"));
    EXPECT_EQ(V.GetAsVariant(), TVariant(TBytes{'a', 'b'}));

    TBlobField B("B", ftBlob);
    B.SetAsVariant(TBytes{1, 0, 2});
    EXPECT_EQ(B.ReadBlob(), (TBytes{1, 0, 2}));
    EXPECT_EQ(B.GetAsVariant(), TVariant(std::string("\x01\x00\x02", 3)));
}

TEST(HostField, AssignTakesTheSourceValueOrItsNull) {
    TIntegerField Source("Source");
    TStringField Dest("Dest");
    Source.SetAsVariant(std::int32_t(42));
    Dest.Assign(Source);
    EXPECT_EQ(Dest.GetAsVariant(), TVariant(std::string("42")));
    Source.Clear();
    Dest.Assign(Source);
    EXPECT_TRUE(Dest.IsNull());
}

TEST(HostField, ABlobWithNoBytesIsNull) {
    TBlobField B("B", ftGraphic);
    EXPECT_TRUE(B.IsNull());
    const std::uint8_t Data[] = {9, 8};
    B.WriteBlob(Data, 2);
    EXPECT_FALSE(B.IsNull());
    EXPECT_EQ(B.ReadBlob(), (TBytes{9, 8}));
    B.WriteBlob(Data, 0);
    EXPECT_TRUE(B.IsNull());
    EXPECT_TRUE(B.ReadBlob().empty());
}

TEST(HostField, AValueAFieldCannotTakeRaises) {
    TIntegerField I("I");
    I.SetAsVariant(std::int32_t(1));
    EXPECT_THROW(I.SetAsVariant(std::int64_t(1) << 31), ERangeError);
    EXPECT_THROW(I.SetAsVariant(std::string("x")), EConvertError);
    EXPECT_EQ(I.GetAsLargeInt(), 1);  // a failed set keeps the value

    TStringField S("S");
    try {
        S.SetAsVariant(TBytes{1});
        ADD_FAILURE() << "a byte array set into a string field";
    } catch (const EDatabaseError& E) {
        EXPECT_STREQ(E.what(), "Field 'S' cannot convert a variant of type 8209");
    }
    TVarBytesField V("V");
    EXPECT_THROW(V.SetAsVariant(std::int32_t(1)), EDatabaseError);
    EXPECT_THROW(TBlobField("B", ftInteger), EDatabaseError);
}

TEST(HostField, AFreeStandingFieldGivesAndTakesTheNativeFormOfItsKind) {
    const auto W = [](std::u16string T) {
        TBytes B(T.size() * 2);
        std::memcpy(B.data(), T.data(), B.size());
        return B;
    };
    struct Case {
        std::unique_ptr<TField> Field;
        TVariant Value;
        TBytes Native;   // DataSize bytes
    };
    Case Cases[4];
    Cases[0] = {NewField(ftString, "S", 4), std::string("ab"), TBytes{'a', 'b', 0, 0, 0}};
    Cases[1] = {NewField(ftWideString, "W", 3), std::u16string(u"ab"), W(std::u16string(u"ab\0\0", 4))};
    Cases[2] = {NewField(ftVarBytes, "V", 4), TBytes{7, 8}, TBytes{2, 0, 7, 8, 0, 0}};
    Cases[3] = {NewField(ftBytes, "B", 3), TBytes{7, 0, 8}, TBytes{7, 0, 8}};
    for (Case& C : Cases) {
        SCOPED_TRACE(C.Field->FieldName());
        ASSERT_EQ(static_cast<std::size_t>(C.Field->DataSize()), C.Native.size());
        C.Field->SetAsVariant(C.Value);
        TBytes Got(C.Native.size(), 0xEE);
        ASSERT_TRUE(C.Field->GetData(Got.data()));
        EXPECT_EQ(Got, C.Native);
        // The native form read back gives the value again.
        C.Field->Clear();
        C.Field->SetData(C.Native.data());
        EXPECT_EQ(C.Field->GetAsVariant(), C.Value);
    }
}
