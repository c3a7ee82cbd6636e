#include <gtest/gtest.h>

#include <charconv>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/KVRConverts.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRVariant.h"
#include "host/HostFormatSettings.h"
#include "platform/CodePage.h"
#include "platform/Collation.h"
#include "tests/foundation/KVRTestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Text(std::string_view S, bool Terminator = true) {
    Bytes B(S.begin(), S.end());
    if (Terminator) B.push_back(0);
    return B;
}
Bytes Wide(std::u16string_view S, bool Terminator = true) {
    Bytes B;
    for (char16_t C : S) B.insert(B.end(), {std::uint8_t(C), std::uint8_t(C >> 8)});
    if (Terminator) B.insert(B.end(), {0, 0});
    return B;
}

template <typename T>
std::string Shortest(T V) {
    char Buf[64];
    const auto R = std::to_chars(Buf, Buf + sizeof Buf, V);
    return std::string(Buf, R.ptr);
}

// A byte of text; a zero as \0.
std::string Escaped(std::uint8_t C) { return C == 0 ? std::string("\\0") : std::string(1, static_cast<char>(C)); }

// A converted value in a readable form: texts quoted (w'' for UTF-16), numbers in their shortest exact
// form, d<day>, t<ms>, <day>/<ms>, BLOBs in hex.
std::string Render(TKVRStorageType T, const std::uint8_t* P, std::int32_t N) {
    auto Load = [&](auto V) {
        std::memcpy(&V, P, sizeof V);
        return V;
    };
    switch (T) {
        case stChar: case stString: {
            EXPECT_EQ(P[N - 1], 0) << "terminator";
            std::string S = "'";
            for (std::int32_t I = 0; I < N - 1; ++I) S += Escaped(P[I]);
            return S + "'";
        }
        case stWideChar: case stWideString: {
            std::string S = "w'";
            for (std::int32_t I = 0; I + 1 < N - 2; I += 2) S += Escaped(P[I]);
            return S + "'";
        }
        case stShortInt: return std::to_string(Load(std::int8_t()));
        case stSmallInt: return std::to_string(Load(std::int16_t()));
        case stInteger: return std::to_string(Load(std::int32_t()));
        case stLargeInt: return std::to_string(Load(std::int64_t()));
        case stByte: return std::to_string(Load(std::uint8_t()));
        case stWord: return std::to_string(Load(std::uint16_t()));
        case stCardinal: return std::to_string(Load(std::uint32_t()));
        case stSingle: return Shortest(Load(float()));
        case stDouble: case stCurrency: return Shortest(Load(double()));
        case stExtended: {
            long double V = 0;
            std::memcpy(&V, P, 10);
            return Shortest(V);
        }
        case stDate: return "d" + std::to_string(Load(std::int32_t()));
        case stTime: return "t" + std::to_string(Load(std::int32_t()));
        case stDateTime: {
            const auto Day = Load(std::int32_t());
            std::int32_t Ms = 0;
            std::memcpy(&Ms, P + 4, 4);
            return (Day == KVRNullDate ? std::string("null") : std::to_string(Day)) + "/" + std::to_string(Ms);
        }
        case stLogical: return Load(std::int16_t()) ? (Load(std::int16_t()) == -1 ? "T" : "T?") : "F";
        default: {
            std::string S = "b:";
            static const char Hex[] = "0123456789abcdef";
            for (std::int32_t I = 0; I < N; ++I) S += {Hex[P[I] >> 4], Hex[P[I] & 15]};
            return S;
        }
    }
}

TKVRVariant Make(TKVRStorageType T, const Bytes& B);

std::string ConvertRendered(const Bytes& Source, TKVRStorageType From, TKVRStorageType To) {
    try {
        std::int32_t OutSize = 0;
        const TKVRMemBlock Out =
            ConvertValue(Source.data(), static_cast<std::int32_t>(Source.size()), From, To, OutSize);
        EXPECT_EQ(MemoryManager.GetMemSize(Out.Data()), OutSize);
        return Render(To, Out.Data(), OutSize);
    } catch (const EKVRException& E) {
        return "E" + std::to_string(E.NativeError());
    }
}

// ---- Common storage type ----------------------------------------------------------------------------------

TEST(KVRConverts, CommonStorageTypeCases) {
    struct Case {
        TKVRStorageType A, B;
        bool ForComparison;
        TKVRStorageType Expected;
    } Cases[] = {
        {stShortInt, stWord, false, stWord},       {stWord, stShortInt, false, stInteger},
        {stSmallInt, stCardinal, false, stCardinal}, {stCardinal, stSmallInt, false, stLargeInt},
        {stDouble, stCurrency, false, stCurrency}, {stCurrency, stDouble, false, stDouble},
        {stString, stDate, false, stString},       {stString, stDate, true, stDate},
        {stDateTime, stWideChar, true, stDateTime}, {stTime, stChar, false, stChar},
        {stBlob, stBlob, false, stUnknown},        {stBlob, stBlob, true, stUnknown},
        {stBytes, stBytes, false, stUnknown},      {stVarBytes, stString, false, stUnknown},
        {stUnknown, stUnknown, false, stUnknown},  {stMemo, stMemo, false, stChar},
        {stMemo, stWideMemo, false, stWideChar},   {stWideMemo, stString, false, stWideString},
        {stMemo, stInteger, true, stUnknown},      {stLogical, stLogical, false, stLogical},
        {stLogical, stDate, false, stUnknown},     {stCurrency, stDate, false, stUnknown},
        {stDate, stTime, false, stDateTime},       {stInteger, stCardinal, false, stLargeInt},
        {stLogical, stByte, false, stByte},        {stChar, stWideChar, false, stWideChar},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(GetCommonStorageType(C.A, C.B, C.ForComparison), C.Expected)
            << StorageTypeName(C.A) << " x " << StorageTypeName(C.B) << " " << C.ForComparison;
    // Text meets date/time as the date/time only for comparison, in either order; nothing else differs.
    for (int A = 0; A < StorageTypeCount; ++A) {
        for (int B = 0; B < StorageTypeCount; ++B) {
            const auto TA = static_cast<TKVRStorageType>(A), TB = static_cast<TKVRStorageType>(B);
            const bool Mixed = (IsStringStorageType(TA) && IsDateTimeStorageType(TB)) ||
                               (IsDateTimeStorageType(TA) && IsStringStorageType(TB));
            if (!Mixed) {
                EXPECT_EQ(GetCommonStorageType(TA, TB, true), GetCommonStorageType(TA, TB, false));
            }
        }
    }
}

// The whole rule as the design tables it, cell by cell: rows are the first operand, columns the second,
// both in the order 1..17, 19, 20, 21, 22; "-" = they cannot meet. Types 0, 18, 23 and 24 meet nothing.
TEST(KVRConverts, CommonStorageTypeEveryCell) {
    static const char* const Table[] = {
        " 1 |  1  2  3  4  1  1  1  1  1  1  1  1  1  1  1  1  1  1  2  1  1",
        " 2 |  2  2  2  4  2  2  2  2  2  2  2  2  2  2  2  2  2  2  2  2  2",
        " 3 |  3  2  3  4  3  3  3  3  3  3  3  3  3  3  3  3  3  3  4  3  3",
        " 4 |  4  4  4  4  4  4  4  4  4  4  4  4  4  4  4  4  4  4  4  4  4",
        " 5 |  1  2  3  4  5  6  7  8  6 10 11 12 13 14 15 16 17  -  -  5 22",
        " 6 |  1  2  3  4  6  6  7  8  6 10 11 12 13 14 15 16 17  -  -  6 22",
        " 7 |  1  2  3  4  7  7  7  8  7  7  8 12 13 14 15 16 17  -  -  7 22",
        " 8 |  1  2  3  4  8  8  8  8  8  8  8 12 13 14 15 16 17  -  -  8 22",
        " 9 |  1  2  3  4  6  6  7  8  9 10 11 12 13 14 15 16 17  -  -  9 22",
        "10 |  1  2  3  4  7  7  7  8 10 10 11 12 13 14 15 16 17  -  - 10 22",
        "11 |  1  2  3  4  8  8  8  8 11 11 11 12 13 14 15 16 17  -  - 11 22",
        "12 |  1  2  3  4 12 12 12 12 12 12 12 12 13 14 15 16 17  -  - 12 22",
        "13 |  1  2  3  4 13 13 13 13 13 13 13 13 13 14 15 16 17  -  - 13 22",
        "14 |  1  2  3  4 14 14 14 14 14 14 14 14 14 14 15 16 17  -  - 14 22",
        "15 |  1  2  3  4 15 15 15 15 15 15 15 15 15 15 15 17 17  -  -  -  -",
        "16 |  1  2  3  4 16 16 16 16 16 16 16 16 16 16 17 16 17  -  -  -  -",
        "17 |  1  2  3  4 17 17 17 17 17 17 17 17 17 17 17 17 17  -  -  -  -",
        "19 |  1  2  3  4  -  -  -  -  -  -  -  -  -  -  -  -  -  1  2  -  -",
        "20 |  2  2  4  4  -  -  -  -  -  -  -  -  -  -  -  -  -  2  2  -  -",
        "21 |  1  2  3  4  5  6  7  8  9 10 11 12 13 14  -  -  -  -  - 21  -",
        "22 |  1  2  3  4 22 22 22 22 22 22 22 12 13 14  -  -  -  -  -  - 22",
    };
    const int Order[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22};
    int Expected[StorageTypeCount][StorageTypeCount] = {};   // 0 = stUnknown
    for (const char* Row : Table) {
        std::vector<std::string> Cells;
        std::string Cell;
        for (const char* P = Row;; ++P) {
            if (*P == ' ' || *P == '|' || *P == 0) {
                if (!Cell.empty()) Cells.push_back(Cell);
                Cell.clear();
                if (*P == 0) break;
            } else {
                Cell += *P;
            }
        }
        ASSERT_EQ(Cells.size(), 22u) << Row;
        const int First = std::stoi(Cells[0]);
        for (std::size_t C = 1; C < Cells.size(); ++C)
            Expected[First][Order[C - 1]] = Cells[C] == "-" ? 0 : std::stoi(Cells[C]);
    }
    for (int A = 0; A < StorageTypeCount; ++A) {
        for (int B = 0; B < StorageTypeCount; ++B) {
            const auto TA = static_cast<TKVRStorageType>(A), TB = static_cast<TKVRStorageType>(B);
            EXPECT_EQ(GetCommonStorageType(TA, TB, false), Expected[A][B]) << A << " x " << B;
            // For comparison a text meeting a date, time or date-time is read as that date/time type.
            int ForComparison = Expected[A][B];
            if (IsStringStorageType(TA) && IsDateTimeStorageType(TB)) ForComparison = B;
            if (IsDateTimeStorageType(TA) && IsStringStorageType(TB)) ForComparison = A;
            EXPECT_EQ(GetCommonStorageType(TA, TB, true), ForComparison) << A << " x " << B << " for comparison";
        }
    }
}

TEST(KVRConverts, CommonDataType) {
    EXPECT_EQ(GetCommonDataType(dtAutoInc, dtInteger, false), dtAutoInc);      // First's storage type
    EXPECT_EQ(GetCommonDataType(dtShortInt, dtAutoInc, false), dtAutoInc);     // Second's
    EXPECT_EQ(GetCommonDataType(dtWord, dtShortInt, false), dtInteger);        // neither
    EXPECT_EQ(GetCommonDataType(dtGuid, dtDate, true), dtDate);
    EXPECT_EQ(GetCommonDataType(dtBlob, dtBlob, false), dtUnknown);
}

// ---- The conversion matrix ----------------------------------------------------------------------------------

// One source value and the result of converting it into every storage type 1..24, in that order; EX is
// error code X.
struct MatrixRow {
    const char* Label;
    TKVRStorageType Type;
    Bytes Value;
    std::vector<const char*> Expected;
};

std::vector<MatrixRow> MatrixRows() {
    const float FMax = std::numeric_limits<float>::max();
    (void)FMax;
    return {
        {"Char 300", stChar, Text("300"),
         {"'300'", "w'300'", "'300'", "w'300'", "44", "300", "300", "300", "44", "300", "300", "300", "300", "300", "E30051", "E30051", "E30051", "b:33303000", "E30052", "E30052", "F", "300", "E30052", "E30052"}},
        {"Char 4294967295", stChar, Text("4294967295"),
         {"'4294967295'", "w'4294967295'", "'4294967295'", "w'4294967295'", "E30051", "E30051", "E30051", "4294967295", "E30051", "E30051", "4294967295", "4294967296", "4294967295", "4294967295", "E30051", "E30051", "E30051", "b:3432393439363732393500", "E30052", "E30052", "F", "4294967295", "E30052", "E30052"}},
        {"WideChar true", stWideChar, Wide(u"true"),
         {"'true'", "w'true'", "'true'", "w'true'", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "b:74007200750065000000", "E30052", "E30052", "T", "E30051", "E30052", "E30052"}},
        {"WideChar -2147483648", stWideChar, Wide(u"-2147483648"),
         {"'-2147483648'", "w'-2147483648'", "'-2147483648'", "w'-2147483648'", "0", "0", "-2147483648", "-2147483648", "0", "0", "2147483648", "-2147483648", "-2147483648", "-2147483648", "E30051", "E30051", "E30051", "b:2d0032003100340037003400380033003600340038000000", "E30052", "E30052", "F", "-2147483648", "E30052", "E30052"}},
        {"String 1.5", stString, Text("1.5"),
         {"'1.5'", "w'1.5'", "'1.5'", "w'1.5'", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "1.5", "1.5", "1.5", "E30051", "E30051", "E30051", "b:312e3500", "E30052", "E30052", "F", "1.5", "E30052", "E30052"}},
        {"String ISO date-time", stString, Text("2000-01-01 12:00:00"),
         {"'2000-01-01 12:00:00'", "w'2000-01-01 12:00:00'", "'2000-01-01 12:00:00'", "w'2000-01-01 12:00:00'", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "d730120", "E30051", "730120/43200000", "b:323030302d30312d30312031323a30303a303000", "E30052", "E30052", "F", "E30051", "E30052", "E30052"}},
        {"WideString -7", stWideString, Wide(u"-7"),
         {"'-7'", "w'-7'", "'-7'", "w'-7'", "-7", "-7", "-7", "-7", "249", "65529", "4294967289", "-7", "-7", "-7", "E30051", "E30051", "E30051", "b:2d0037000000", "E30052", "E30052", "F", "-7", "E30052", "E30052"}},
        {"WideString empty", stWideString, Wide(u""),
         {"''", "w''", "''", "w''", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "b:0000", "E30052", "E30052", "F", "E30051", "E30052", "E30052"}},
        {"ShortInt -1", stShortInt, Raw<std::int8_t>(-1),
         {"'-1'", "w'-1'", "'-1'", "w'-1'", "-1", "-1", "-1", "-1", "255", "65535", "4294967295", "-1", "-1", "-1", "d-1", "t86399999", "-1/0", "E30052", "E30052", "E30052", "T", "-1", "E30052", "E30052"}},
        {"ShortInt -128", stShortInt, Raw<std::int8_t>(-128),
         {"'-128'", "w'-128'", "'-128'", "w'-128'", "-128", "-128", "-128", "-128", "128", "65408", "4294967168", "-128", "-128", "-128", "d-128", "t86399872", "-128/0", "E30052", "E30052", "E30052", "T", "-128", "E30052", "E30052"}},
        {"SmallInt 300", stSmallInt, Raw<std::int16_t>(300),
         {"'300'", "w'300'", "'300'", "w'300'", "44", "300", "300", "300", "44", "300", "300", "300", "300", "300", "d300", "t300", "300/0", "E30052", "E30052", "E30052", "T", "300", "E30052", "E30052"}},
        {"SmallInt -32768", stSmallInt, Raw<std::int16_t>(-32768),
         {"'-32768'", "w'-32768'", "'-32768'", "w'-32768'", "0", "-32768", "-32768", "-32768", "0", "32768", "4294934528", "-32768", "-32768", "-32768", "d-32768", "t86367232", "-32768/0", "E30052", "E30052", "E30052", "T", "-32768", "E30052", "E30052"}},
        {"Integer 7", stInteger, Raw(7),
         {"'7'", "w'7'", "'7'", "w'7'", "7", "7", "7", "7", "7", "7", "7", "7", "7", "7", "d7", "t7", "7/0", "E30052", "E30052", "E30052", "T", "7", "E30052", "E30052"}},
        {"Integer min", stInteger, Raw(-2147483647 - 1),
         {"'-2147483648'", "w'-2147483648'", "'-2147483648'", "w'-2147483648'", "0", "0", "-2147483648", "-2147483648", "0", "0", "2147483648", "-2147483648", "-2147483648", "-2147483648", "d-2147483648", "t12516352", "null/0", "E30052", "E30052", "E30052", "T", "-2147483648", "E30052", "E30052"}},
        {"LargeInt 5000000000", stLargeInt, Raw<std::int64_t>(5000000000),
         {"'5000000000'", "w'5000000000'", "'5000000000'", "w'5000000000'", "0", "-3584", "705032704", "5000000000", "0", "61952", "705032704", "5e+09", "5e+09", "5e+09", "d705032704", "t13832704", "705032704/0", "E30052", "E30052", "E30052", "T", "5e+09", "E30052", "E30052"}},
        {"LargeInt min", stLargeInt, Raw(std::numeric_limits<std::int64_t>::min()),
         {"'-9223372036854775808'", "w'-9223372036854775808'", "'-9223372036854775808'", "w'-9223372036854775808'", "0", "0", "0", "-9223372036854775808", "0", "0", "0", "-9.223372e+18", "-9223372036854775808", "-9223372036854775808", "d0", "t0", "0/0", "E30052", "E30052", "E30052", "T", "-9223372036854775808", "E30052", "E30052"}},
        {"Byte 200", stByte, Raw<std::uint8_t>(200),
         {"'200'", "w'200'", "'200'", "w'200'", "-56", "200", "200", "200", "200", "200", "200", "200", "200", "200", "d200", "t200", "200/0", "E30052", "E30052", "E30052", "T", "200", "E30052", "E30052"}},
        {"Byte 255", stByte, Raw<std::uint8_t>(255),
         {"'255'", "w'255'", "'255'", "w'255'", "-1", "255", "255", "255", "255", "255", "255", "255", "255", "255", "d255", "t255", "255/0", "E30052", "E30052", "E30052", "T", "255", "E30052", "E30052"}},
        {"Word 65535", stWord, Raw<std::uint16_t>(65535),
         {"'65535'", "w'65535'", "'65535'", "w'65535'", "-1", "-1", "65535", "65535", "255", "65535", "65535", "65535", "65535", "65535", "d65535", "t65535", "65535/0", "E30052", "E30052", "E30052", "T", "65535", "E30052", "E30052"}},
        {"Word 0", stWord, Raw<std::uint16_t>(0),
         {"'0'", "w'0'", "'0'", "w'0'", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "d0", "t0", "0/0", "E30052", "E30052", "E30052", "F", "0", "E30052", "E30052"}},
        {"Cardinal max", stCardinal, Raw(4294967295u),
         {"'4294967295'", "w'4294967295'", "'4294967295'", "w'4294967295'", "-1", "-1", "-1", "4294967295", "255", "65535", "4294967295", "4294967296", "4294967295", "4294967295", "d-1", "t86399999", "-1/0", "E30052", "E30052", "E30052", "T", "4294967295", "E30052", "E30052"}},
        {"Cardinal 2^31", stCardinal, Raw(2147483648u),
         {"'2147483648'", "w'2147483648'", "'2147483648'", "w'2147483648'", "0", "0", "-2147483648", "2147483648", "0", "0", "2147483648", "2147483648", "2147483648", "2147483648", "d-2147483648", "t12516352", "null/0", "E30052", "E30052", "E30052", "T", "2147483648", "E30052", "E30052"}},
        {"Single 1.5", stSingle, Raw(1.5f),
         {"'1.5'", "w'1.5'", "'1.5'", "w'1.5'", "1", "1", "1", "1", "1", "1", "1", "1.5", "1.5", "1.5", "d1", "t1", "1/43200000", "E30052", "E30052", "E30052", "T", "1.5", "E30052", "E30052"}},
        {"Single -2.5e9", stSingle, Raw(-2.5e9f),
         {"'-2500000000'", "w'-2500000000'", "'-2500000000'", "w'-2500000000'", "0", "1792", "1794967296", "-2500000000", "0", "1792", "1794967296", "-2.5e+09", "-2.5e+09", "-2.5e+09", "d1794967296", "t5600000", "1794967296/0", "E30052", "E30052", "E30052", "T", "-2.5e+09", "E30052", "E30052"}},
        {"Double 730120.75", stDouble, Raw(730120.75),
         {"'730120.75'", "w'730120.75'", "'730120.75'", "w'730120.75'", "8", "9224", "730120", "730120", "8", "9224", "730120", "730120.75", "730120.75", "730120.75", "d730120", "t730120", "730120/64800000", "E30052", "E30052", "E30052", "T", "730120.75", "E30052", "E30052"}},
        {"Double -1e300", stDouble, Raw(-1e300),
         {"'-1E300'", "w'-1E300'", "'-1E300'", "w'-1E300'", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "-1e+300", "-1.0000000000000000525e+300", "E30051", "E30051", "E30051", "E30052", "E30052", "E30052", "T", "-1e+300", "E30052", "E30052"}},
        {"Extended -0.5", stExtended, Raw(-0.5L, 10),
         {"'-0.5'", "w'-0.5'", "'-0.5'", "w'-0.5'", "0", "0", "0", "0", "0", "0", "0", "-0.5", "-0.5", "-0.5", "d0", "t0", "0/43200000", "E30052", "E30052", "E30052", "T", "-0.5", "E30052", "E30052"}},
        {"Extended 1e4000", stExtended, Raw(1e4000L, 10),
         {"'1E4000'", "w'1E4000'", "'1E4000'", "w'1E4000'", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "1e+4000", "E30051", "E30051", "E30051", "E30052", "E30052", "E30052", "T", "E30051", "E30052", "E30052"}},
        {"Date 2000-01-01", stDate, Raw(730120),
         {"'1/1/2000'", "w'1/1/2000'", "'1/1/2000'", "w'1/1/2000'", "8", "9224", "730120", "730120", "8", "9224", "730120", "730120", "730120", "730120", "d730120", "t730120", "730120/0", "E30052", "E30052", "E30052", "T", "730120", "E30052", "E30052"}},
        {"Date null day", stDate, Raw(KVRNullDate),
         {"''", "w''", "''", "w''", "0", "0", "-2147483648", "-2147483648", "0", "0", "2147483648", "-2147483648", "-2147483648", "-2147483648", "d-2147483648", "t12516352", "null/0", "E30052", "E30052", "E30052", "F", "-2147483648", "E30052", "E30052"}},
        {"Time 12:00", stTime, Raw(43200000),
         {"'12:00:00 PM'", "w'12:00:00 PM'", "'12:00:00 PM'", "w'12:00:00 PM'", "0", "11776", "43200000", "43200000", "0", "11776", "43200000", "43200000", "43200000", "43200000", "d43200000", "t43200000", "null/43200000", "E30052", "E30052", "E30052", "T", "43200000", "E30052", "E30052"}},
        {"Time 0", stTime, Raw(0),
         {"''", "w''", "''", "w''", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "d0", "t0", "null/0", "E30052", "E30052", "E30052", "F", "0", "E30052", "E30052"}},
        {"DateTime 2000-01-01 12:00", stDateTime, Stamp(730120, 43200000),
         {"'1/1/2000 12:00:00 PM'", "w'1/1/2000 12:00:00 PM'", "'1/1/2000 12:00:00 PM'", "w'1/1/2000 12:00:00 PM'", "8", "9224", "730120", "730120", "8", "9224", "730120", "730120.5", "730120.5", "730120.5", "d730120", "t43200000", "730120/43200000", "E30052", "E30052", "E30052", "T", "730120.5", "E30052", "E30052"}},
        {"DateTime empty", stDateTime, Stamp(KVRNullDate, 0),
         {"''", "w''", "''", "w''", "0", "0", "-2147483648", "-2147483648", "0", "0", "2147483648", "0", "0", "0", "d-2147483648", "t0", "null/0", "E30052", "E30052", "E30052", "F", "0", "E30052", "E30052"}},
        {"DateTime time only", stDateTime, Stamp(KVRNullDate, 1000),
         {"E30051", "E30051", "E30051", "E30051", "0", "0", "-2147483648", "-2147483648", "0", "0", "2147483648", "1.1574074e-05", "1.1574074074074073e-05", "1.1574074074074074074e-05", "d-2147483648", "t1000", "null/1000", "E30052", "E30052", "E30052", "T", "1.1574074074074073e-05", "E30052", "E30052"}},
        {"Blob", stBlob, Bytes(10, 7),
         {"E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052"}},
        {"Memo 42", stMemo, Text("42", false),
         {"'42'", "w'42'", "'42'", "w'42'", "42", "42", "42", "42", "42", "42", "42", "42", "42", "42", "E30051", "E30051", "E30051", "b:343200", "E30052", "E30052", "F", "42", "E30052", "E30052"}},
        {"Memo with zero", stMemo, Text(std::string_view("1\0z", 3), false),
         {"'1\\0z'", "w'1\\0z'", "'1\\0z'", "w'1\\0z'", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "E30051", "E30051", "E30051", "b:31007a00", "E30052", "E30052", "T", "1", "E30052", "E30052"}},
        {"WideMemo 12", stWideMemo, Wide(u"12", false),
         {"'12'", "w'12'", "'12'", "w'12'", "12", "12", "12", "12", "12", "12", "12", "12", "12", "12", "E30051", "E30051", "E30051", "b:310032000000", "E30052", "E30052", "F", "12", "E30052", "E30052"}},
        {"WideMemo TRUE", stWideMemo, Wide(u"TRUE", false),
         {"'TRUE'", "w'TRUE'", "'TRUE'", "w'TRUE'", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "b:54005200550045000000", "E30052", "E30052", "T", "E30051", "E30052", "E30052"}},
        {"Logical true", stLogical, Raw<std::int16_t>(-1),
         {"'True'", "w'True'", "'True'", "w'True'", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "T", "E30052", "E30052", "E30052"}},
        {"Logical false", stLogical, Raw<std::int16_t>(0),
         {"'False'", "w'False'", "'False'", "w'False'", "0", "0", "0", "0", "0", "0", "0", "0", "0", "0", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "F", "E30052", "E30052", "E30052"}},
        {"Currency 1.23456", stCurrency, Raw(1.23456),
         {"'1.2346'", "w'1.2346'", "'1.2346'", "w'1.2346'", "1", "1", "1", "1", "1", "1", "1", "1.23456", "1.23456", "1.2345600000000001017", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "T", "1.23456", "E30052", "E30052"}},
        {"Currency 1e20", stCurrency, Raw(1e20),
         {"E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "E30051", "1e+20", "1e+20", "1e+20", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "T", "1e+20", "E30052", "E30052"}},
        {"Bytes", stBytes, Bytes{1, 0, 2},
         {"E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052"}},
        {"VarBytes", stVarBytes, Bytes{2, 0, 'a', 'b'},
         {"E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052"}},
        {"Unknown", stUnknown, Bytes{1},
         {"E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052", "E30052"}},
    };
}

TEST(KVRConverts, ConversionMatrix) {
    for (const MatrixRow& Row : MatrixRows()) {
        ASSERT_EQ(Row.Expected.size(), 24u) << Row.Label;
        std::string Actual;
        for (int T = 1; T < StorageTypeCount; ++T) {
            const std::string Got = ConvertRendered(Row.Value, Row.Type, static_cast<TKVRStorageType>(T));
            Actual += "\"" + Got + "\", ";
            EXPECT_EQ(Got, Row.Expected[static_cast<std::size_t>(T - 1)])
                << Row.Label << " -> " << StorageTypeName(static_cast<TKVRStorageType>(T));
        }
        EXPECT_EQ(ConvertRendered(Row.Value, Row.Type, stUnknown), "E30052");
        if (::testing::Test::HasFailure()) ADD_FAILURE() << Row.Label << " actual: " << Actual;
    }
}

// Texts into other types: the parse chosen per pair.
TEST(KVRConverts, TextConversionCases) {
    struct Case {
        TKVRStorageType From;
        const char* Text;
        TKVRStorageType To;
        const char* Expected;
    } Cases[] = {
        {stString, "TRUE", stLogical, "T"},          {stString, "true", stLogical, "T"},
        {stString, "1", stLogical, "T"},             {stString, "yes", stLogical, "F"},
        {stString, "-1", stLogical, "F"},            {stString, " true", stLogical, "F"},
        {stString, "tRuE", stLogical, "T"},          {stString, "TRU", stLogical, "F"},
        {stString, "TRUEE", stLogical, "F"},
        {stString, "300", stShortInt, "44"},         {stString, " 42 ", stInteger, "42"},
        {stString, "2147483648", stInteger, "E30051"}, {stString, "4294967295", stCardinal, "4294967295"},
        {stString, "4294967296", stCardinal, "E30051"}, {stString, "-2147483648", stCardinal, "2147483648"},
        {stString, "-2147483649", stCardinal, "E30051"}, {stString, "9223372036854775807", stLargeInt, "9223372036854775807"},
        {stMemo, "9223372036854775807", stLargeInt, "E30051"},   // memos read 32 bits
        {stMemo, "-5", stLargeInt, "-5"},
        {stString, "1.5", stDouble, "1.5"},          {stString, "1,5", stDouble, "E30051"},
        {stString, "1e400", stDouble, "E30051"},     {stString, "1e400", stExtended, "1e+400"},
        {stString, "1e39", stSingle, "E30051"},      {stString, "nan", stDouble, "E30051"},
        {stString, "inf", stDouble, "E30051"},       {stString, "-Infinity", stExtended, "E30051"},
        {stString, "0x1p3", stDouble, "E30051"},
        // The text of the largest SINGLE (15 digits, a little above it) rounds to it; overflow begins half a
        // unit above it.
        {stString, "3.40282346638529E38", stSingle, "3.4028235e+38"},
        {stString, "3.4028236e38", stSingle, "E30051"},
        {stString, "1.7976931348623158e308", stDouble, "1.7976931348623157e+308"},
        {stString, "1.797693134862316e308", stDouble, "E30051"},
        {stString, "12.34567", stCurrency, "12.3457"},
        {stString, "2024-05-01", stDate, "d739007"}, {stString, "2024/05/01x", stDate, "d739007"},
        {stString, "2024-02-30", stDate, "E30051"},  {stString, "5/1/2024", stDate, "d739007"},
        {stString, "2024-05-01 10:20:30", stDate, "d739007"},
        {stString, "10:20:30", stTime, "t37230000"}, {stString, "25:00:00", stTime, "E30051"},
        {stString, "2024-05-01 10:20:30", stDateTime, "739007/37230000"},
        {stString, "2024-05-01", stDateTime, "739007/0"},
        {stString, "5/1/2024 10:20:30 AM", stDateTime, "739007/37230000"},
        {stWideString, "2024-05-01", stDate, "E30051"},   // UTF-16 text: the host's parse only
        {stWideString, "5/1/2024", stDate, "d739007"},
        {stMemo, "10:20:30", stTime, "t37230000"},
    };
    for (const auto& C : Cases) {
        Bytes Source;
        if (C.From == stWideString) {
            for (const char* P = C.Text; *P; ++P) Source.insert(Source.end(), {std::uint8_t(*P), 0});
            Source.insert(Source.end(), {0, 0});
        } else {
            Source = Text(C.Text, C.From != stMemo);
        }
        EXPECT_EQ(ConvertRendered(Source, C.From, C.To), C.Expected)
            << StorageTypeName(C.From) << " '" << C.Text << "' -> " << StorageTypeName(C.To);
    }
}

// Text reads into a float with a point whatever the process's decimal separator; floats print, and
// currency reads and prints, with the process's separator. Runs in a fresh process, since the first read of
// the settings fixes them.
TEST(KVRConverts, TextToFloatReadsAPointWhateverTheDecimalSeparator) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            host::TFormatSettings Comma;
            Comma.DecimalSeparator = ',';
            Comma.ThousandSeparator = '.';
            host::SetFormatSettings(Comma);
            int Failed = 0;
            auto Expect = [&](bool Ok, int Bit) {
                if (!Ok) Failed |= Bit;
            };
            Expect(ConvertRendered(Text("1.5"), stString, stDouble) == "1.5", 1);
            Expect(ConvertRendered(Text("1.5"), stString, stSingle) == "1.5", 1);
            Expect(ConvertRendered(Wide(u"-2.25"), stWideString, stExtended) == "-2.25", 1);
            Expect(ConvertRendered(Text("1,5"), stString, stDouble) == "E30051", 2);
            Expect(ConvertRendered(Raw(1.5), stDouble, stString) == "'1,5'", 4);
            Expect(ConvertRendered(Text("1,25"), stString, stCurrency) == "1.25", 8);
            Expect(ConvertRendered(Raw(1.25), stCurrency, stString) == "'1,25'", 8);
            TKVRVariant V(stDouble);
            V.SetAsString("2.5");
            Expect(V.GetAsDouble() == 2.5 && V.GetAsString() == "2,5", 16);
            std::exit(Failed);
        },
        ::testing::ExitedWithCode(0), "");
}

// Every conversion into TIME gives a time of day in 0..86399999.
TEST(KVRConverts, TimesOfDayStayWithinTheDay) {
    struct Case {
        TKVRStorageType From;
        Bytes Value;
        TKVRStorageType To;
        const char* Expected;
    } Cases[] = {
        {stInteger, Raw(-1), stTime, "t86399999"},
        {stLargeInt, Raw<std::int64_t>(86400000LL * 3 + 5), stTime, "t5"},
        {stDouble, Raw(-0.5), stTime, "t0"},
        {stDouble, Raw(-86400001.0), stTime, "t86399999"},
        {stDate, Raw(-1), stTime, "t86399999"},
        // A stored negative time (a day before 1899-12-30) is the magnitude of the day fraction.
        {stDateTime, Stamp(693592, -21600000), stTime, "t21600000"},
        {stTime, Raw(-21600000), stDateTime, "null/21600000"},
        // Out of TIME and DATETIME every conversion reads that same time of day: a number keeps its day
        // (1899-12-29 06:00 is day 693593 and a quarter, not 693592.75).
        {stDateTime, Stamp(693593, -21600000), stDouble, "693593.25"},
        {stDateTime, Stamp(693593, -21600000), stCurrency, "693593.25"},
        {stDateTime, Stamp(693593, -21600000), stDateTime, "693593/21600000"},
        {stTime, Raw(-21600000), stInteger, "21600000"},
        {stTime, Raw(-21600000), stDouble, "21600000"},
        {stTime, Raw(90000000), stLargeInt, "3600000"},
        {stDouble, Raw(-1.25), stDateTime, "-1/21600000"},
        {stDouble, Raw(1.9999999999999998), stDateTime, "1/86399999"},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(ConvertRendered(C.Value, C.From, C.To), C.Expected)
            << StorageTypeName(C.From) << " -> " << StorageTypeName(C.To);
    TKVRVariant V(stTime);
    V.SetAsTimeNumber(90000000);
    EXPECT_EQ(V.GetAsTimeNumber(), 3600000);
    V.SetAsTimeNumber(-1);
    EXPECT_EQ(V.GetAsTimeNumber(), 86399999);
    // A stored TIME read as it stands is a time of day too, and so is the sum it takes part in.
    for (const auto& [Stored, Expected] : {std::pair{-21600000, 21600000}, std::pair{90000000, 3600000}}) {
        TKVRVariant S = Make(stTime, Raw(Stored));
        EXPECT_EQ(S.GetAsTimeNumber(), Expected) << Stored;
        EXPECT_EQ(S.GetAsTime(), Expected / 86400000.0) << Stored;
        S.Add(Make(stTime, Raw(1000)));
        EXPECT_EQ(S.GetAsTimeNumber(), Expected + 1000) << Stored;
    }
}

// NULL converts into NULL of every type, also where the pair is outside the matrix.
TEST(KVRConverts, NullCastsToNullOfEveryType) {
    for (int A = 0; A < StorageTypeCount; ++A)
        for (int B = 0; B < StorageTypeCount; ++B) {
            TKVRVariant V(static_cast<TKVRStorageType>(A));
            V.CastTo(static_cast<TKVRStorageType>(B));
            EXPECT_TRUE(V.IsNull());
            EXPECT_EQ(V.GetStorageType(), B);
        }
    EXPECT_EQ(CodeOf([] { (void)ConvertValueBuffer(nullptr, 4, stInteger, stString); }), errCompareNilBuffer);
}

TEST(KVRConverts, ConversionsReadNoFurtherThanTheirBuffer) {
    // A slot without terminator: the text ends with the slot.
    const Bytes Slot = Text("12345", false);
    EXPECT_EQ(ConvertRendered(Slot, stString, stInteger), "12345");
    EXPECT_EQ(ConvertRendered(Text("12\0" "99", false), stString, stInteger), "12");
    // A memo keeps all its bytes into 8-bit text, zeros included, and gets a terminator.
    std::int32_t OutSize = 0;
    const Bytes Memo = {'a', 0, 'b'};
    const TKVRMemBlock B = ConvertValue(Memo.data(), 3, stMemo, stString, OutSize);
    EXPECT_EQ(OutSize, 4);
    EXPECT_EQ(Bytes(B.Data(), B.Data() + 4), (Bytes{'a', 0, 'b', 0}));
    // Fixed-size types must have their width.
    EXPECT_EQ(CodeOf([] {
                  const std::uint8_t Two[2] = {1, 2};
                  (void)ConvertValueBuffer(Two, 2, stInteger, stString);
              }),
              errValueBufferTooSmall);
}

TEST(KVRConverts, FailedCastLeavesTheValueAsItWas) {
    TKVRVariant V(stString);
    V.SetAsString("abc");
    std::string Msg;
    EXPECT_EQ(CodeOf([&] { V.CastTo(stInteger); }, &Msg), errCastFailed);
    EXPECT_NE(Msg.find("Cannot cast from 'STRING' to 'INTEGER'"), std::string::npos);
    EXPECT_EQ(V.GetStorageType(), stString);
    EXPECT_EQ(V.GetAsString(), "abc");
    EXPECT_EQ(CodeOf([&] { V.CastTo(stBytes); }), errCastNotSupported);
    EXPECT_EQ(CodeOf([&] { (void)V.GetAsBoolean(); }), 0);
    TKVRVariant L(stLogical);
    L.SetAsBoolean(true);
    EXPECT_EQ(CodeOf([&] { L.CastTo(stDate); }), errCastNotSupported);
    EXPECT_TRUE(L.GetAsBoolean());
}

// ---- Comparison ---------------------------------------------------------------------------------------------

TKVRVariant Make(TKVRStorageType T, const Bytes& B) {
    TKVRVariant V;
    V.SetData(B.data(), static_cast<std::int32_t>(B.size()), T, true);
    return V;
}

TEST(KVRConverts, CompareTable) {
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* Label;
        TKVRStorageType TA;
        Bytes A;   // empty = NULL
        TKVRStorageType TB;
        Bytes B;
        bool IgnoreCase;
        bool Partial;
        TKVRCompareResult Raw;
    } Cases[] = {
        {"NULL vs 5", stInteger, {}, stInteger, Raw(5), false, false, crFirstNull},
        {"5 vs NULL", stInteger, Raw(5), stInteger, {}, false, false, crSecondNull},
        {"NULL vs NULL of another type", stInteger, {}, stString, {}, false, false, crBothNull},
        {"NULL vs memo", stMemo, {}, stInteger, Raw(1), false, false, crFirstNull},
        {"ShortInt -1 vs Byte 255", stShortInt, Raw<std::int8_t>(-1), stByte, Raw<std::uint8_t>(255), false, false, crLess},
        {"Byte 255 vs ShortInt -1", stByte, Raw<std::uint8_t>(255), stShortInt, Raw<std::int8_t>(-1), false, false, crGreater},
        {"Cardinal max vs Integer -1", stCardinal, Raw(4294967295u), stInteger, Raw(-1), false, false, crGreater},
        {"Integer -1 vs Cardinal max", stInteger, Raw(-1), stCardinal, Raw(4294967295u), false, false, crLess},
        // A signed integer meets an unsigned one in LARGEINT, whichever stands first.
        {"ShortInt -1 vs Word 65535", stShortInt, Raw<std::int8_t>(-1), stWord, Raw<std::uint16_t>(65535), false, false, crLess},
        {"Word 65535 vs ShortInt -1", stWord, Raw<std::uint16_t>(65535), stShortInt, Raw<std::int8_t>(-1), false, false, crGreater},
        {"Cardinal vs Cardinal unsigned", stCardinal, Raw(0x80000000u), stCardinal, Raw(1u), false, false, crGreater},
        {"LargeInt signed", stLargeInt, Raw<std::int64_t>(-1), stLargeInt, Raw<std::int64_t>(1), false, false, crLess},
        {"Double 1.5 vs Integer 1", stDouble, Raw(1.5), stInteger, Raw(1), false, false, crGreater},
        {"Single 0.1 vs Double 0.1", stSingle, Raw(0.1f), stDouble, Raw(0.1), false, false, crGreater},
        {"Currency 2.5 vs Double 2.5", stCurrency, Raw(2.5), stDouble, Raw(2.5), false, false, crEqual},
        {"Extended", stExtended, Raw(1.0L, 10), stExtended, Raw(1.0L + 0x1p-60L, 10), false, false, crLess},
        {"Logical true -1 vs 1", stLogical, Raw<std::int16_t>(-1), stLogical, Raw<std::int16_t>(1), false, false, crEqual},
        {"Logical false vs true", stLogical, Raw<std::int16_t>(0), stLogical, Raw<std::int16_t>(7), false, false, crLess},
        {"Logical vs Integer", stLogical, Raw<std::int16_t>(-1), stInteger, Raw(1), false, false, crEqual},
        {"abc vs ABC ignoring case", stString, Text("abc"), stString, Text("ABC"), true, false, crEqual},
        {"abc vs ABC", stString, Text("abc"), stString, Text("ABC"), false, false, crLess},
        {"a vs B ignoring case", stChar, Text("a"), stString, Text("B"), true, false, crLess},
        {"e-acute vs f", stString, Text("\xE9"), stString, Text("f"), false, false, crLess},
        {"ab vs abc", stString, Text("ab"), stString, Text("abc"), false, false, crLess},
        {"abc vs ab partial", stString, Text("abc"), stString, Text("ab"), false, true, crEqual},
        {"abd vs abc partial", stString, Text("abd"), stString, Text("abc"), false, true, crGreater},
        {"wide abc vs ABD", stWideString, Wide(u"abc"), stString, Text("ABD"), true, false, crLess},
        {"wide vs narrow same text", stWideChar, Wide(u"\u00e9t\u00e9"), stChar, Text("\xE9t\xE9"), false, false, crEqual},
        {"text vs number as text", stString, Text("10"), stInteger, Raw(9), false, false, crLess},
        {"Date vs DateTime same day with time", stDate, Raw(730120), stDateTime, Stamp(730120, 1), false, false, crLess},
        {"DateTime later day", stDateTime, Stamp(730120, 5), stDateTime, Stamp(730119, 86399999), false, false, crGreater},
        {"Time vs DateTime of no day", stTime, Raw(1000), stDateTime, Stamp(KVRNullDate, 1000), false, false, crEqual},
        // An older file's negative time stands for its magnitude (-21600000: 06:00), in every comparison:
        // same type or not, the order is one.
        {"Time 06:00 stored negative vs Time 01:00", stTime, Raw(-21600000), stTime, Raw(3600000), false, false, crGreater},
        {"Time 06:00 stored negative vs 06:00", stTime, Raw(-21600000), stTime, Raw(21600000), false, false, crEqual},
        {"Time 06:00 stored negative vs DateTime 01:00 of no day", stTime, Raw(-21600000), stDateTime,
         Stamp(KVRNullDate, 3600000), false, false, crGreater},
        {"DateTime 06:00 stored negative vs 01:00 of the same day", stDateTime, Stamp(693500, -21600000), stDateTime,
         Stamp(693500, 3600000), false, false, crGreater},
        {"ISO text vs Date", stString, Text("2000-01-01"), stDate, Raw(730120), false, false, crEqual},
        // Text meets a date as a date: the time of day it names is dropped.
        {"Date vs ISO date-time text", stDate, Raw(730120), stString, Text("2000-01-01 00:00:01"), false, false, crEqual},
        {"DateTime vs ISO date-time text", stDateTime, Stamp(730120, 0), stString, Text("2000-01-01 00:00:01"), false, false, crLess},
        {"memo abc vs memo abd", stMemo, Text("abc", false), stMemo, Text("abd", false), false, false, crLess},
        {"memo vs string", stMemo, Text("abc", false), stString, Text("abc"), false, false, crEqual},
        {"wide memo vs memo", stWideMemo, Wide(u"b", false), stMemo, Text("a", false), false, false, crGreater},
        {"bytes past a zero", stBytes, Bytes{1, 0, 2}, stBytes, Bytes{1, 0, 3}, false, false, crLess},
        {"bytes prefix", stBytes, Bytes{1, 0}, stBytes, Bytes{1, 0, 0}, false, false, crLess},
        // Bytes are unsigned and never fold case.
        {"bytes a vs A ignoring case", stBytes, Bytes{'a', 0}, stBytes, Bytes{'A', 0}, true, false, crGreater},
        {"bytes 0x80 vs 0x7f", stBytes, Bytes{0x80}, stBytes, Bytes{0x7F}, false, false, crGreater},
    };
    for (const auto& C : Cases) {
        TKVRVariant A(C.TA), B(C.TB);
        if (!C.A.empty()) A = Make(C.TA, C.A);
        if (!C.B.empty()) B = Make(C.TB, C.B);
        EXPECT_EQ(A.Compare(B, true, C.IgnoreCase, C.Partial), C.Raw) << C.Label;
        const TKVRCompareResult Folded = C.Raw == crFirstNull ? crLess : C.Raw == crSecondNull ? crGreater
                                         : C.Raw == crBothNull ? crEqual : C.Raw;
        EXPECT_EQ(A.Compare(B, false, C.IgnoreCase, C.Partial), Folded) << C.Label;
        const int Key = CompareTypedValues(A.GetData(), A.GetDataSize(), B.GetData(), B.GetDataSize(), C.TA, C.TB,
                                           A.IsNull(), B.IsNull(), C.Partial ? B.GetStringLength() : -1, C.IgnoreCase);
        EXPECT_EQ(Key, Folded == crLess ? -1 : Folded == crGreater ? 1 : 0) << C.Label;
    }
    // No value holds a NaN, but a buffer written elsewhere may: it is neither less nor greater than 1.
    const Bytes NaNBytes = Raw(NaN), OneBytes = Raw(1.0);
    EXPECT_EQ(CompareValueBuffers(NaNBytes.data(), 8, OneBytes.data(), 8, stDouble, stDouble, false, false, -1, false),
              crEqual);
}

// Every ordered pair of numeric storage types over a table of numbers: each number is put into every type
// that holds it exactly, and every comparison gives the order of the numbers themselves, the same through
// every entry point, and the reverse when the operands swap. The integers of the table are exact in SINGLE
// (or far from every SINGLE of the table), so that an integer meeting a float in the float type is exact.
TEST(KVRConverts, MixedNumericComparisonsFollowTheNumbersInEitherOrder) {
    const long double Numbers[] = {
        -9223372036854775807.0L - 1, -1099511627776.0L, -2147483648.0L, -65536, -32769, -32768, -129, -128, -3,
        -1, -0.5L, 0, static_cast<long double>(0.1f), 0.1, 0.5L, 1, 1 + 0x1p-60L, 3, 127, 128, 255, 256, 32767,
        32768, 65533, 65535, 65536, 2147483648.0L, 4294967295.0L, static_cast<long double>(1e30f), 1e30,
        9223372036854775807.0L};
    const TKVRStorageType Types[] = {stShortInt, stSmallInt, stInteger, stLargeInt, stByte, stWord,
                                     stCardinal, stSingle,   stDouble,  stExtended, stCurrency};
    struct Typed {
        TKVRStorageType Type;
        long double Number;
        Bytes Value;
    };
    auto Integer = [](long double X, long double Min, long double Max) {
        return X == std::trunc(X) && X >= Min && X <= Max;
    };
    std::vector<Typed> Values;
    for (const long double X : Numbers) {
        for (const TKVRStorageType T : Types) {
            Bytes B;
            switch (T) {
                case stShortInt: if (Integer(X, -128, 127)) B = Raw(static_cast<std::int8_t>(X)); break;
                case stSmallInt: if (Integer(X, -32768, 32767)) B = Raw(static_cast<std::int16_t>(X)); break;
                case stInteger: if (Integer(X, -2147483648.0L, 2147483647)) B = Raw(static_cast<std::int32_t>(X)); break;
                case stLargeInt:
                    if (Integer(X, -9223372036854775807.0L - 1, 9223372036854775807.0L)) B = Raw(static_cast<std::int64_t>(X));
                    break;
                case stByte: if (Integer(X, 0, 255)) B = Raw(static_cast<std::uint8_t>(X)); break;
                case stWord: if (Integer(X, 0, 65535)) B = Raw(static_cast<std::uint16_t>(X)); break;
                case stCardinal: if (Integer(X, 0, 4294967295.0L)) B = Raw(static_cast<std::uint32_t>(X)); break;
                case stSingle: if (static_cast<float>(X) == X) B = Raw(static_cast<float>(X)); break;
                case stExtended: B = Raw(X, 10); break;
                default: if (static_cast<double>(X) == X) B = Raw(static_cast<double>(X)); break;   // DOUBLE, CURRENCY
            }
            if (!B.empty()) Values.push_back({T, X, B});
        }
    }
    for (const Typed& A : Values) {
        const TKVRVariant VA = Make(A.Type, A.Value);
        for (const Typed& B : Values) {
            const TKVRCompareResult Expected = A.Number < B.Number ? crLess : B.Number < A.Number ? crGreater : crEqual;
            const TKVRCompareResult Reversed = Expected == crLess ? crGreater : Expected == crGreater ? crLess : crEqual;
            const int Key = Expected == crLess ? -1 : Expected == crGreater ? 1 : 0;
            const auto Label = [&] {
                return std::string(StorageTypeName(A.Type)) + " " + Shortest(A.Number) + " vs " +
                       std::string(StorageTypeName(B.Type)) + " " + Shortest(B.Number);
            };
            const auto SizeA = static_cast<std::int32_t>(A.Value.size()), SizeB = static_cast<std::int32_t>(B.Value.size());
            ASSERT_EQ(int(CompareValueBuffers(A.Value.data(), SizeA, B.Value.data(), SizeB, A.Type, B.Type, false, false,
                                              -1, false)),
                      int(Expected)) << Label();
            ASSERT_EQ(int(CompareValueBuffers(B.Value.data(), SizeB, A.Value.data(), SizeA, B.Type, A.Type, false, false,
                                              -1, false)),
                      int(Reversed)) << Label() << ", swapped";
            ASSERT_EQ(CompareTypedValues(A.Value.data(), SizeA, B.Value.data(), SizeB, A.Type, B.Type, false, false, -1, false),
                      Key) << Label();
            ASSERT_EQ(CompareTypedValues(B.Value.data(), SizeB, A.Value.data(), SizeA, B.Type, A.Type, false, false, -1, false),
                      -Key) << Label() << ", swapped";
            const TKVRVariant VB = Make(B.Type, B.Value);
            ASSERT_EQ(int(VA.Compare(VB, false, false, false)), int(Expected)) << Label();
            ASSERT_EQ(int(VB.Compare(VA, false, false, false)), int(Reversed)) << Label() << ", swapped";
        }
    }
}

TEST(KVRConverts, CompareErrors) {
    const Bytes One = Raw(1);
    struct Case {
        TKVRStorageType TA;
        Bytes A;
        TKVRStorageType TB;
        Bytes B;
        std::int32_t Code;
    } Cases[] = {
        {stMemo, Text("1", false), stInteger, One, errCompareIncompatible},
        {stBlob, Bytes(10, 1), stBlob, Bytes(10, 1), errCompareUnknownType},
        {stVarBytes, Bytes{1, 2}, stVarBytes, Bytes{1, 2}, errCompareUnknownType},
        {stBlob, Bytes(10, 1), stString, Text("a"), errCompareIncompatible},
        {stLogical, Raw<std::int16_t>(1), stDate, One, errCompareIncompatible},
        {stString, Text("x"), stDate, One, errCastFailed},
        {stInteger, Bytes{1, 2}, stInteger, One, errValueBufferTooSmall},
    };
    for (const auto& C : Cases)
        EXPECT_EQ(CodeOf([&] {
                      CompareValueBuffers(C.A.data(), static_cast<std::int32_t>(C.A.size()), C.B.data(),
                                          static_cast<std::int32_t>(C.B.size()), C.TA, C.TB, false, false, -1, false);
                  }),
                  C.Code)
            << StorageTypeName(C.TA) << " vs " << StorageTypeName(C.TB);
    EXPECT_EQ(CodeOf([&] { CompareValueBuffers(nullptr, 4, One.data(), 4, stInteger, stInteger, false, false, -1, false); }),
              errCompareNilBuffer);
}

// A memo compared with a memo reads exactly its own bytes (the sanitizer checks the heap bounds).
TEST(KVRConverts, MemoComparisonStaysInsideItsBuffer) {
    std::vector<std::uint8_t> A{'z', 'z', 'z'}, B{'z', 'z', 'z', 'z'};
    A.shrink_to_fit();
    B.shrink_to_fit();
    EXPECT_EQ(CompareValueBuffers(A.data(), 3, B.data(), 4, stMemo, stMemo, false, false, -1, false), crLess);
    EXPECT_EQ(CompareValueBuffers(A.data(), 3, A.data(), 3, stMemo, stMemo, false, false, -1, false), crEqual);
    std::vector<std::uint8_t> W{'z', 0, 'z', 0};
    W.shrink_to_fit();
    EXPECT_EQ(CompareValueBuffers(W.data(), 4, A.data(), 3, stWideMemo, stMemo, false, false, -1, false), crLess);
}

// Key order over random 8-bit texts (control characters, the code page's unassigned bytes, accented and
// cased letters) and their UTF-16 twins: a total order in which only identical texts (identical but for
// case under IgnoreCase) are equal, the same whether a side is 8-bit or UTF-16.
TEST(KVRConverts, TextKeysFormOneTotalOrderNarrowOrWide) {
    std::mt19937 Rng(5);
    const std::string Alphabet = std::string("aAbB\x01\x02\x1f -'09") + "\x81\x8d\x9f\xff\xe9\xc9\x8a\x9a\xdf\xb5";
    std::vector<std::string> Texts = {""};
    std::uniform_int_distribution<std::size_t> Len(0, 5), Pick(0, Alphabet.size() - 1);
    std::uniform_int_distribution<int> AnyByte(1, 255);
    while (Texts.size() < 260) {
        std::string T(Len(Rng), ' ');
        for (char& C : T) C = Rng() % 4 ? Alphabet[Pick(Rng)] : static_cast<char>(AnyByte(Rng));
        Texts.push_back(T);
    }
    std::vector<Bytes> Narrow, Wide16;
    for (const std::string& T : Texts) {
        Narrow.push_back(Text(T));
        Wide16.push_back(Wide(platform::AnsiToWide(T)));
    }
    auto Cmp = [](const Bytes& A, TKVRStorageType TA, const Bytes& B, TKVRStorageType TB, bool IgnoreCase) {
        return CompareTypedValues(A.data(), static_cast<std::int32_t>(A.size()), B.data(),
                                  static_cast<std::int32_t>(B.size()), TA, TB, false, false, -1, IgnoreCase);
    };
    for (bool IgnoreCase : {false, true}) {
        for (std::size_t I = 0; I < Texts.size(); ++I) {
            for (std::size_t J = 0; J < Texts.size(); ++J) {
                const int R = Cmp(Narrow[I], stString, Narrow[J], stString, IgnoreCase);
                ASSERT_EQ(Cmp(Narrow[J], stString, Narrow[I], stString, IgnoreCase), -R) << I << " " << J;
                const bool Same = IgnoreCase ? platform::UpperCaseA(Texts[I]) == platform::UpperCaseA(Texts[J])
                                             : Texts[I] == Texts[J];
                ASSERT_EQ(R == 0, Same) << I << " " << J << " " << IgnoreCase;
                ASSERT_EQ(Cmp(Wide16[I], stWideString, Wide16[J], stWideString, IgnoreCase), R) << I << " " << J;
                ASSERT_EQ(Cmp(Narrow[I], stString, Wide16[J], stWideString, IgnoreCase), R) << I << " " << J;
            }
        }
        // Sorted by the comparison, no later text is smaller than an earlier one (transitivity).
        std::vector<std::size_t> Order(Texts.size());
        for (std::size_t I = 0; I < Order.size(); ++I) Order[I] = I;
        std::stable_sort(Order.begin(), Order.end(), [&](std::size_t A, std::size_t B) {
            return Cmp(Narrow[A], stString, Narrow[B], stString, IgnoreCase) < 0;
        });
        for (std::size_t I = 0; I < Order.size(); ++I)
            for (std::size_t J = I + 1; J < Order.size(); ++J)
                ASSERT_LE(Cmp(Narrow[Order[I]], stString, Narrow[Order[J]], stString, IgnoreCase), 0) << I << " " << J;
    }
}

TEST(KVRConverts, SameTypeComparisonDoesNotAllocate) {
    const Bytes A = Raw(1.5), B = Raw(2.5), Two = Raw(2);
    const Bytes SA = Text("alpha"), SB = Text("beta");
    const auto Start = MemoryManager.TotalAllocated();
    for (int I = 0; I < 100; ++I) {
        EXPECT_EQ(CompareValueBuffers(A.data(), 8, B.data(), 8, stDouble, stDouble, false, false, -1, false), crLess);
        EXPECT_EQ(CompareValueBuffers(SA.data(), 6, SB.data(), 5, stString, stString, false, false, -1, true), crLess);
        EXPECT_EQ(CompareValueBuffers(A.data(), 8, Two.data(), 4, stDouble, stInteger, false, false, -1, false),
                  crLess);
    }
    EXPECT_EQ(MemoryManager.TotalAllocated(), Start);
}

// ---- Arithmetic ---------------------------------------------------------------------------------------------

TKVRVariant Int(std::int32_t V) {
    TKVRVariant R(stInteger);
    R.SetAsInteger(V);
    return R;
}
TKVRVariant Of(TKVRStorageType T, const Bytes& B) { return Make(T, B); }

TEST(KVRConverts, ArithmeticResultTypesAndValues) {
    struct Case {
        const char* Label;
        TKVRStorageType TA;
        Bytes A;
        char Op;
        TKVRStorageType TB;
        Bytes B;
        TKVRStorageType ResultType;
        std::string Result;   // rendered as in the conversion matrix
    } Cases[] = {
        {"Integer wraps", stInteger, Raw(2147483647), '+', stInteger, Raw(1), stInteger, "-2147483648"},
        // A float result overflows only when it rounds to an infinity in its type.
        {"Single max + 1e30", stSingle, Raw(std::numeric_limits<float>::max()), '+', stSingle, Raw(1e30f), stSingle, "3.4028235e+38"},
        {"Double max + 2^969", stDouble, Raw(std::numeric_limits<double>::max()), '+', stDouble, Raw(0x1p969), stDouble, "1.7976931348623157e+308"},
        {"Integer * wraps", stInteger, Raw(65536), '*', stInteger, Raw(65536), stInteger, "0"},
        {"SmallInt keeps its width", stSmallInt, Raw<std::int16_t>(32767), '+', stSmallInt, Raw<std::int16_t>(1), stSmallInt, "-32768"},
        {"LargeInt wraps", stLargeInt, Raw(std::numeric_limits<std::int64_t>::max()), '+', stInteger, Raw(1), stLargeInt, "-9223372036854775808"},
        {"ShortInt + Word meet as Word", stShortInt, Raw<std::int8_t>(100), '+', stWord, Raw<std::uint16_t>(1), stWord, "101"},
        {"Word + ShortInt meet as Integer", stWord, Raw<std::uint16_t>(65535), '+', stShortInt, Raw<std::int8_t>(1), stInteger, "65536"},
        {"Integer / truncates", stInteger, Raw(-7), '/', stInteger, Raw(2), stInteger, "-3"},
        {"Cardinal / unsigned", stCardinal, Raw(4294967295u), '/', stCardinal, Raw(2u), stCardinal, "2147483647"},
        {"Byte / unsigned", stByte, Raw<std::uint8_t>(200), '/', stByte, Raw<std::uint8_t>(7), stByte, "28"},
        {"Integer + Double", stInteger, Raw(5), '+', stDouble, Raw(0.5), stDouble, "5.5"},
        {"Double * Currency", stDouble, Raw(1.5), '*', stCurrency, Raw(2.0), stCurrency, "3"},
        {"Currency * Double", stCurrency, Raw(1.5), '*', stDouble, Raw(2.0), stDouble, "3"},
        {"Single / Single", stSingle, Raw(1.0f), '/', stSingle, Raw(4.0f), stSingle, "0.25"},
        {"Extended", stExtended, Raw(1.0L, 10), '/', stInteger, Raw(3), stExtended, "0.33333333333333333334"},
        {"Logical + is OR", stLogical, Raw<std::int16_t>(0), '+', stLogical, Raw<std::int16_t>(1), stLogical, "T"},
        {"Logical * is OR too", stLogical, Raw<std::int16_t>(0), '*', stLogical, Raw<std::int16_t>(-1), stLogical, "T"},
        {"Logical * both false", stLogical, Raw<std::int16_t>(0), '*', stLogical, Raw<std::int16_t>(0), stLogical, "F"},
        {"Logical * both true", stLogical, Raw<std::int16_t>(2), '*', stLogical, Raw<std::int16_t>(-1), stLogical, "T"},
        {"Logical / is OR", stLogical, Raw<std::int16_t>(0), '/', stLogical, Raw<std::int16_t>(-1), stLogical, "T"},
        {"Logical + Integer", stLogical, Raw<std::int16_t>(-1), '+', stInteger, Raw(2), stInteger, "3"},
        {"Date + Integer", stDate, Raw(730120), '+', stInteger, Raw(1), stDate, "d730121"},
        {"Time wraps within a day", stTime, Raw(80000000), '+', stTime, Raw(10000000), stTime, "t3600000"},
        {"DateTime carries whole days", stDateTime, Stamp(1, 80000000), '+', stDateTime, Stamp(1, 10000000), stDateTime, "3/3600000"},
        {"DateTime * carries", stDateTime, Stamp(2, 50000000), '*', stDateTime, Stamp(3, 2), stDateTime, "7/13600000"},
        {"DateTime /", stDateTime, Stamp(9, 86399999), '/', stDateTime, Stamp(2, 3), stDateTime, "4/28799999"},
        // A time has no day: it adds none.
        {"Date + Time", stDate, Raw(10), '+', stTime, Raw(5), stDateTime, "10/5"},
        {"Time + Time as DateTime", stDateTime, Stamp(KVRNullDate, 80000000), '+', stTime, Raw(10000000), stDateTime, "null/3600000"},
        // An older file's negative time of a day before 1899-12-30 counts by its magnitude.
        {"Old negative time + Time", stDateTime, Stamp(693592, -21600000), '+', stTime, Raw(1000), stDateTime, "693592/21601000"},
        {"String + Integer", stString, Text("ab"), '+', stInteger, Raw(5), stString, "'ab5'"},
        {"Char + String", stChar, Text("ab"), '+', stString, Text("cd"), stString, "'abcd'"},
        {"Integer + String", stInteger, Raw(5), '+', stString, Text("x"), stString, "'5x'"},
        {"String + WideString", stString, Text("a"), '+', stWideString, Wide(u"\u00e9"), stWideString, "w'a\xE9'"},
    };
    for (const auto& C : Cases) {
        TKVRVariant A = Of(C.TA, C.A);
        const TKVRVariant B = Of(C.TB, C.B);
        std::string Error;
        const std::int32_t Code = CodeOf(
            [&] {
                if (C.Op == '+') A.Add(B);
                if (C.Op == '*') A.Multiply(B);
                if (C.Op == '/') A.Divide(B);
            },
            &Error);
        ASSERT_EQ(Code, 0) << C.Label << ": " << Error;
        EXPECT_EQ(A.GetStorageType(), C.ResultType) << C.Label;
        EXPECT_EQ(Render(A.GetStorageType(), A.GetData(), A.GetDataSize()), C.Result) << C.Label;
    }
}

TEST(KVRConverts, ArithmeticErrorsLeaveTheValueAsItWas) {
    const double Inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* Label;
        TKVRStorageType TA;
        Bytes A;
        char Op;
        TKVRStorageType TB;
        Bytes B;
        std::int32_t Code;
        const char* Message;
    } Cases[] = {
        {"Integer / 0", stInteger, Raw(7), '/', stInteger, Raw(0), errDivisionError, "Division error: Division by zero"},
        {"Integer min / -1", stInteger, Raw(-2147483647 - 1), '/', stInteger, Raw(-1), errDivisionError, "Division error: Integer overflow"},
        {"LargeInt min / -1", stLargeInt, Raw(std::numeric_limits<std::int64_t>::min()), '/', stLargeInt, Raw<std::int64_t>(-1), errDivisionError, "Integer overflow"},
        {"Byte / 0", stByte, Raw<std::uint8_t>(7), '/', stByte, Raw<std::uint8_t>(0), errDivisionError, "Division by zero"},
        {"Double / 0", stDouble, Raw(1.0), '/', stDouble, Raw(0.0), errDivisionError, "Division error: Floating point division by zero"},
        {"Double 0 / 0", stDouble, Raw(0.0), '/', stDouble, Raw(0.0), errDivisionError, "Invalid floating point operation"},
        {"Double overflow /", stDouble, Raw(1e300), '/', stDouble, Raw(1e-300), errDivisionError, "Floating point overflow"},
        {"Time / 0", stTime, Raw(5), '/', stTime, Raw(0), errDivisionError, "Division by zero"},
        {"DateTime / time 0", stDateTime, Stamp(4, 6), '/', stDateTime, Stamp(2, 0), errDivisionError, "Division by zero"},
        {"String * 2", stString, Text("ab"), '*', stInteger, Raw(2), errMultiplyNotNumeric, "Not numeric argument in numeric operator '*'"},
        {"String / 2", stString, Text("ab"), '/', stInteger, Raw(2), errDivideNotNumeric, "operator '/'"},
        {"Memo + Integer", stMemo, Text("1", false), '+', stInteger, Raw(2), errCastNotSupported, "Cannot cast from 'MEMO' to 'Unknown'"},
        {"Date * Logical", stDate, Raw(1), '*', stLogical, Raw<std::int16_t>(1), errCastNotSupported, "Unknown"},
        {"String + Blob", stString, Text("a"), '+', stBlob, Bytes(10, 1), errCastNotSupported, "Unknown"},
        {"Integer + text", stInteger, Raw(1), '*', stString, Text("x"), errMultiplyNotNumeric, "'*'"},
        {"Integer + bad text", stInteger, Raw(1), '+', stString, Text("x"), 0, ""},
        // Outside division a float error has a code of its own operator.
        {"Single overflow +", stSingle, Raw(std::numeric_limits<float>::max()), '+', stSingle, Raw(1.1e31f), errAddFailed, "Addition error: Floating point overflow"},
        {"Single overflow *", stSingle, Raw(std::numeric_limits<float>::max()), '*', stSingle, Raw(2.0f), errMultiplyFailed, "Multiplication error: Floating point overflow"},
        {"Double overflow *", stDouble, Raw(1e300), '*', stDouble, Raw(1e300), errMultiplyFailed, "Multiplication error: Floating point overflow"},
        {"Currency overflow +", stCurrency, Raw(1.5e308), '+', stCurrency, Raw(1.5e308), errAddFailed, "Floating point overflow"},
        {"Extended overflow *", stExtended, Raw(0x1p16000L, 10), '*', stExtended, Raw(0x1p16000L, 10), errMultiplyFailed, "Floating point overflow"},
        {"inf + -inf", stDouble, Raw(Inf), '+', stDouble, Raw(-Inf), errAddFailed, "Addition error: Invalid floating point operation"},
        {"Extended inf + -inf", stExtended, Raw(static_cast<long double>(Inf), 10), '+', stExtended, Raw(-static_cast<long double>(Inf), 10), errAddFailed, "Invalid floating point operation"},
        {"0 * inf", stSingle, Raw(0.0f), '*', stDouble, Raw(Inf), errMultiplyFailed, "Multiplication error: Invalid floating point operation"},
        {"inf / inf", stDouble, Raw(Inf), '/', stDouble, Raw(Inf), errDivisionError, "Division error: Invalid floating point operation"},
    };
    for (const auto& C : Cases) {
        TKVRVariant A = Of(C.TA, C.A);
        const TKVRVariant B = Of(C.TB, C.B);
        const Bytes Before(A.GetData(), A.GetData() + A.GetDataSize());
        std::string Error;
        const std::int32_t Code = CodeOf(
            [&] {
                if (C.Op == '+') A.Add(B);
                if (C.Op == '*') A.Multiply(B);
                if (C.Op == '/') A.Divide(B);
            },
            &Error);
        EXPECT_EQ(Code, C.Code) << C.Label << ": " << Error;
        EXPECT_NE(Error.find(C.Message), std::string::npos) << C.Label << ": " << Error;
        if (C.Code != 0) {
            EXPECT_EQ(A.GetStorageType(), C.TA) << C.Label;
            EXPECT_EQ(Bytes(A.GetData(), A.GetData() + A.GetDataSize()), Before) << C.Label;
        }
    }
}

TEST(KVRConverts, ArithmeticWithNull) {
    TKVRVariant NullInt(stInteger), NullText(stString);
    TKVRVariant S = Of(stString, Text("ab"));
    S.Add(NullInt);   // NULL acts as the empty text
    EXPECT_EQ(S.GetAsString(), "ab");
    TKVRVariant I = Int(5);
    I.Add(NullText);
    EXPECT_TRUE(I.IsNull());
    EXPECT_EQ(I.GetStorageType(), stInteger);
    TKVRVariant T(stString);
    T.Add(Int(5));   // a NULL text takes the other value, type and all
    EXPECT_EQ(T.GetStorageType(), stInteger);
    EXPECT_EQ(T.GetAsInteger(), 5);
    TKVRVariant N(stInteger);
    N.Add(Int(5));
    EXPECT_TRUE(N.IsNull());
    TKVRVariant M = Int(3);
    M.Multiply(NullInt);
    EXPECT_TRUE(M.IsNull());
    TKVRVariant D = Int(3);
    D.Divide(NullInt);
    EXPECT_TRUE(D.IsNull());
    TKVRVariant Z(stInteger);
    Z.Divide(Int(0));
    EXPECT_TRUE(Z.IsNull());
}

TEST(KVRConverts, Negate) {
    struct Case {
        TKVRStorageType Type;
        Bytes Value;
        std::string Result;   // "E<code>" or the rendered result
    } Cases[] = {
        {stShortInt, Raw<std::int8_t>(5), "-5"},
        {stShortInt, Raw<std::int8_t>(-128), "-128"},
        {stSmallInt, Raw<std::int16_t>(-32768), "-32768"},
        {stInteger, Raw(7), "-7"},
        {stInteger, Raw(-2147483647 - 1), "E37002"},
        {stLargeInt, Raw(std::numeric_limits<std::int64_t>::min()), "E37002"},
        {stLargeInt, Raw<std::int64_t>(-5), "5"},
        {stDate, Raw(730120), "d-730120"},
        {stDate, Raw(KVRNullDate), "E37002"},
        {stByte, Raw<std::uint8_t>(0), "0"},
        {stByte, Raw<std::uint8_t>(5), "E37002"},
        {stWord, Raw<std::uint16_t>(1), "E37002"},
        {stCardinal, Raw(4294967295u), "E37002"},
        {stSingle, Raw(1.5f), "-1.5"},
        {stDouble, Raw(-2.5), "2.5"},
        {stExtended, Raw(3.0L, 10), "-3"},
        {stCurrency, Raw(1.25), "-1.25"},
        {stLogical, Raw<std::int16_t>(0), "T"},
        {stLogical, Raw<std::int16_t>(5), "F"},
        {stString, Text("1"), "E30123"},
        {stTime, Raw(5), "E30123"},
        {stDateTime, Stamp(1, 1), "E30123"},
        {stMemo, Text("1", false), "E30123"},
    };
    for (const auto& C : Cases) {
        TKVRVariant V = Of(C.Type, C.Value);
        std::string Got;
        try {
            V.Negate();
            Got = Render(V.GetStorageType(), V.GetData(), V.GetDataSize());
            EXPECT_EQ(V.GetStorageType(), C.Type);
        } catch (const EKVRException& E) {
            Got = "E" + std::to_string(E.NativeError());
            if (E.NativeError() == errNegateFailed) {
                EXPECT_STREQ(E.what(), "Negation error: Integer overflow - Native error: 37002");
            }
            EXPECT_EQ(Bytes(V.GetData(), V.GetData() + V.GetDataSize()), C.Value);
        }
        EXPECT_EQ(Got, C.Result) << StorageTypeName(C.Type);
    }
    TKVRVariant Null(stInteger);
    Null.Negate();
    EXPECT_TRUE(Null.IsNull());
    std::string Msg;
    TKVRVariant S = Of(stString, Text("1"));
    CodeOf([&] { S.Negate(); }, &Msg);
    EXPECT_NE(Msg.find("Cannot invert value with not numeric type 'STRING'"), std::string::npos);
}

}  // namespace

namespace {

// A random value of T: its fixed width of random bytes (every float bit pattern, every day and time), or a
// short text of random bytes.
Bytes RandomValue(std::mt19937& Rng, TKVRStorageType T) {
    const std::int32_t Width = GetFixedValueSize(T);
    Bytes B(Width > 0 ? static_cast<std::size_t>(Width) : 2 + Rng() % 8);
    for (auto& C : B) C = static_cast<std::uint8_t>(Rng() % 4 ? Rng() : "0123456789-.:E "[Rng() % 15]);
    if (IsWideStringStorageType(T) && B.size() % 2) B.pop_back();
    if (IsStringStorageType(T)) B.insert(B.end(), IsWideStringStorageType(T) ? 2 : 1, 0);
    if (T == stLogical) B = Raw<std::int16_t>(static_cast<std::int16_t>(Rng() % 3) - 1);
    return B;
}

}  // namespace

// Every operation on every pair of types, over random bytes, ends in a value or an engine error, never a
// host error: the sanitizers in the test build catch any undefined arithmetic, and a failed operation
// leaves its value as it was. Random bytes that no value may hold (a NaN, a time stamp whose day cannot
// take its time) are refused as they enter.
TEST(KVRConverts, EveryOperationOnRandomValuesIsDefined) {
    std::mt19937 Rng(7);
    auto Enter = [](TKVRStorageType T, const Bytes& B, TKVRVariant& V) {
        const std::int32_t Code = CodeOf([&] { V = Make(T, B); });
        EXPECT_TRUE(Code == 0 || Code == errValueIsNaN || Code == errTimeStampOutOfRange) << Code;
        return Code == 0;
    };
    for (int Round = 0; Round < 12; ++Round) {
        for (int A = stChar; A <= stVarBytes; ++A) {
            for (int B = stChar; B <= stVarBytes; ++B) {
                const auto TA = static_cast<TKVRStorageType>(A), TB = static_cast<TKVRStorageType>(B);
                const Bytes VA = RandomValue(Rng, TA), VB = RandomValue(Rng, TB);
                CodeOf([&] {
                    std::int32_t OutSize = 0;
                    ConvertValue(VA.data(), static_cast<std::int32_t>(VA.size()), TA, TB, OutSize);
                });
                CodeOf([&] {
                    CompareValueBuffers(VA.data(), static_cast<std::int32_t>(VA.size()), VB.data(),
                                        static_cast<std::int32_t>(VB.size()), TA, TB, false, false,
                                        static_cast<std::int32_t>(Rng() % 4) - 1, Rng() % 2 != 0);
                });
                TKVRVariant First, Other;
                if (!Enter(TA, VA, First) || !Enter(TB, VB, Other)) continue;
                const Bytes Kept(First.GetData(), First.GetData() + First.GetDataSize());
                for (int Op = 0; Op < 4; ++Op) {
                    TKVRVariant V;
                    V.Assign(First, true);
                    const std::int32_t Code = CodeOf([&] {
                        if (Op == 0) V.Add(Other);
                        if (Op == 1) V.Multiply(Other);
                        if (Op == 2) V.Divide(Other);
                        if (Op == 3) V.Negate();
                    });
                    if (Code != 0) {
                        ASSERT_EQ(V.GetStorageType(), TA);
                        ASSERT_EQ(Bytes(V.GetData(), V.GetData() + V.GetDataSize()), Kept) << A << " " << B << " " << Op;
                    }
                }
            }
        }
    }
}
