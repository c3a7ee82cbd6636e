// The built-in functions: a table of calls whose values come from references outside the engine (Python's
// decimal, math and datetime, and SQLite, written by tests/data/sql/functions/make_cases.py), and hand-written
// tables for what no reference shares: NULL arguments, CAST targets and sizes, 8-bit and wide case mapping,
// SUBSTRING and POSITION at their edges, the CASTs CASE, COALESCE and || put around their branches, ROWNUM,
// LASTAUTOINC through a fake table component, the clock and random functions under a fixed policy, MIMETOBIN,
// and the parse errors with their codes and positions.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/KVRNativeErrors.h"
#include "host/HostErrors.h"
#include "platform/SystemPolicy.h"
#include "tests/foundation/KVRTestSupport.h"
#include "tests/sql/ExpressionTestSupport.h"

namespace {

using namespace exprtest;

// ---- how a result is shown -----------------------------------------------------------------------------------

// A day number (0001-01-01 is day 1, the proleptic Gregorian ordinal) as YYYY-MM-DD, computed here from the
// civil calendar rules rather than through the engine's date routines.
std::string IsoDate(std::int64_t DayNumber) {
    const std::int64_t Z = DayNumber - 719163 + 719468;  // days since 0000-03-01
    const std::int64_t Era = (Z >= 0 ? Z : Z - 146096) / 146097;
    const std::int64_t Doe = Z - Era * 146097;
    const std::int64_t Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
    const std::int64_t Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
    const std::int64_t Mp = (5 * Doy + 2) / 153;
    const std::int64_t Day = Doy - (153 * Mp + 2) / 5 + 1;
    const std::int64_t Month = Mp < 10 ? Mp + 3 : Mp - 9;
    const std::int64_t Year = Yoe + Era * 400 + (Month <= 2);
    char Buf[80];
    std::snprintf(Buf, sizeof Buf, "%04lld-%02lld-%02lld", static_cast<long long>(Year), static_cast<long long>(Month),
                  static_cast<long long>(Day));
    return Buf;
}

// Milliseconds since midnight as HH:MM:SS, with .mmm when they are not whole seconds.
std::string ClockTime(std::int32_t Ms) {
    char Buf[32];
    std::snprintf(Buf, sizeof Buf, "%02d:%02d:%02d", Ms / 3600000, Ms / 60000 % 60, Ms / 1000 % 60);
    std::string S = Buf;
    if (Ms % 1000) {
        std::snprintf(Buf, sizeof Buf, ".%03d", Ms % 1000);
        S += Buf;
    }
    return S;
}

// "NULL", or the storage type's name and the value: numbers as digits (a FLOAT with 17 digits), texts in
// quotes, dates as ISO text, bytes in hex.
std::string ShowValue(const TKVRVariant& V) {
    if (V.IsNull()) return "NULL";
    const std::string Type(StorageTypeName(V.GetStorageType()));
    char Buf[64];
    switch (V.GetStorageType()) {
    case stSingle: case stDouble: case stExtended: case stCurrency:
        std::snprintf(Buf, sizeof Buf, "%.17g", V.GetAsDouble());
        return Type + " " + Buf;
    case stChar: case stString: return Type + " '" + V.GetAsString() + "'";
    case stWideChar: case stWideString: {
        std::string S;
        for (const char16_t C : V.GetAsWideString()) {
            if (C < 0x80) {
                S += static_cast<char>(C);
            } else {
                std::snprintf(Buf, sizeof Buf, "\\u%04X", static_cast<unsigned>(C));
                S += Buf;
            }
        }
        return Type + " '" + S + "'";
    }
    case stDate: return Type + " " + IsoDate(V.GetAsDateNumber());
    case stTime: return Type + " " + ClockTime(V.GetAsTimeNumber());
    case stDateTime: {
        const TKVRTimeStamp T = V.GetAsTimeStamp();
        return Type + " " + IsoDate(T.Date) + " " + ClockTime(T.Time);
    }
    case stBlob: case stBytes: case stVarBytes: {
        std::string S = Type + " ";
        for (std::int32_t I = 0; I < V.GetDataSize(); ++I) {
            std::snprintf(Buf, sizeof Buf, "%02X", V.GetData()[I]);
            S += Buf;
        }
        return S;
    }
    default: return Type + " " + V.GetAsString();
    }
}

// ---- one call ------------------------------------------------------------------------------------------------

struct TCall {
    std::string Type;   // DataTypeName of the expression's type, or "!code"
    std::string Size;   // GetDataSize, or "!code"
    std::string Value;  // ShowValue, "!code" for an engine error, "!host: <text>" for any other exception
    double Dbl = 0;     // the value of a FLOAT
};

template <typename F>
std::string Guarded(F&& Fn) {
    try {
        return Fn();
    } catch (const EKVRException& E) {
        return "!" + std::to_string(E.NativeError());
    } catch (const std::exception& E) {
        return std::string("!host: ") + E.what();
    }
}

// Parses Text as a value expression over Cursor's current row (Params for its parameters), binds it as a
// statement does (which prepares it), then reads its value, type and size. The value is read again after the
// size question, which may wrap branches in CASTs but must not change the result.
TCall Call(const std::string& Text, TRowCursor* Cursor = nullptr, const TKVRSQLParams* Params = nullptr,
           bool AskSizeFirst = false) {
    TCall C;
    std::unique_ptr<TParsed> P;
    const std::string Parsed = Guarded([&] {
        P = std::make_unique<TParsed>(Text, TParsed::Value, Cursor, Params);
        return std::string();
    });
    if (!Parsed.empty()) {
        C.Type = C.Size = C.Value = "parse " + Parsed;
        return C;
    }
    EXPECT_TRUE(P->E.Root) << Text << ": no value expression";
    EXPECT_TRUE(P->AtEnd()) << Text << " was not parsed to its end";
    if (!P->E.Root) return C;
    if (Cursor) {
        P->E.BindToCursor(Cursor, nullptr, nullptr);
        P->E.SetRecordBuffer(Cursor->CurrentRecord, false);
    } else {
        P->E.SetRecordBuffer(nullptr, false);
    }
    auto Read = [&] {
        return Guarded([&] {
            const TKVRVariant* V = P->E.GetValue(true);
            if (V->GetStorageType() == stDouble && !V->IsNull()) C.Dbl = V->GetAsDouble();
            return ShowValue(*V);
        });
    };
    if (AskSizeFirst) C.Size = Guarded([&] { return std::to_string(P->E.GetDataSize()); });
    C.Value = Read();
    C.Type = Guarded([&] { return std::string(DataTypeName(P->E.GetDataType())); });
    if (!AskSizeFirst) C.Size = Guarded([&] { return std::to_string(P->E.GetDataSize()); });
    EXPECT_EQ(Read(), C.Value) << Text << ": the value changed once the size was asked";
    return C;
}

// Doubles A and B lie at most Ulps units in the last place apart.
bool WithinUlps(double A, double B, int Ulps) {
    if (A == B) return true;
    if (std::isnan(A) || std::isnan(B) || std::signbit(A) != std::signbit(B)) return false;
    double X = A;
    for (int I = 0; I < Ulps; ++I) {
        X = std::nextafter(X, B);
        if (X == B) return true;
    }
    return false;
}

// ---- the reference table -------------------------------------------------------------------------------------

std::vector<std::string> SplitTabs(const std::string& Line) {
    std::vector<std::string> Fields;
    std::size_t From = 0;
    for (std::size_t Tab; (Tab = Line.find('\t', From)) != std::string::npos; From = Tab + 1)
        Fields.push_back(Line.substr(From, Tab - From));
    Fields.push_back(Line.substr(From));
    return Fields;
}

// Checks every call of tests/data/<Name>; each line: text, type, size, value, ulps (see the README beside it).
void CheckCasesFile(const std::string& Name) {
    std::ifstream In(std::string(KVR_TEST_DATA_DIR) + "/" + Name);
    ASSERT_TRUE(In) << Name;
    int Cases = 0;
    for (std::string Line; std::getline(In, Line);) {
        if (Line.empty() || Line[0] == '#') continue;
        const std::vector<std::string> F = SplitTabs(Line);
        ASSERT_EQ(F.size(), 5u) << Line;
        SCOPED_TRACE(F[0]);
        ++Cases;
        const TCall C = Call(F[0]);
        EXPECT_EQ(C.Type, F[1]);
        EXPECT_EQ(C.Size, F[2]);
        if (F[3].rfind("FLOAT ", 0) == 0 && C.Value.rfind("FLOAT ", 0) == 0) {
            const double Expected = std::strtod(F[3].c_str() + 6, nullptr);
            EXPECT_TRUE(WithinUlps(C.Dbl, Expected, std::atoi(F[4].c_str())))
                << "got " << C.Value << ", expected " << F[3];
        } else {
            EXPECT_EQ(C.Value, F[3]);
        }
    }
    EXPECT_GT(Cases, 0) << Name;
}

TEST(KVRFunctions, CallsAgreeWithReferenceValues) { CheckCasesFile("sql/functions/cases.txt"); }


// ---- NULL arguments ----------------------------------------------------------------------------------------------

// A function of a NULL argument is NULL of the function's type, except LENGTH (0) and POSITION (NULL reads as
// the empty text); a searched CASE whose condition is NULL takes the next branch; a simple CASE matches NULL
// with NULL.
TEST(KVRFunctions, NullArguments) {
    TRowCursor Cursor({{"I", dtInteger}, {"D", dtDouble}, {"S", dtString, 10}, {"W", dtWideString, 10},
                       {"DT", dtDate}, {"TS", dtDateTime}, {"B", dtLogical}});
    struct TCase {
        const char* Text;
        const char* Type;
        const char* Value;
    };
    const TCase Cases[] = {
        {"ABS(I)", "INTEGER", "NULL"},
        {"ABS(D)", "FLOAT", "NULL"},
        {"ABS(NULL)", "INTEGER", "NULL"},
        {"SQR(I)", "INTEGER", "NULL"},
        {"SQR(D)", "FLOAT", "NULL"},
        {"ACOS(D)", "FLOAT", "NULL"},
        {"ASIN(D)", "FLOAT", "NULL"},
        {"ATAN(D)", "FLOAT", "NULL"},
        {"COS(D)", "FLOAT", "NULL"},
        {"SIN(D)", "FLOAT", "NULL"},
        {"EXP(D)", "FLOAT", "NULL"},
        {"LOG(D)", "FLOAT", "NULL"},
        {"SQRT(D)", "FLOAT", "NULL"},
        {"CEIL(D)", "INTEGER", "NULL"},
        {"FLOOR(D)", "INTEGER", "NULL"},
        {"SIGN(D)", "INTEGER", "NULL"},
        {"RAND(I)", "INTEGER", "NULL"},
        {"ROUND(D)", "INTEGER", "NULL"},
        {"ROUND(D, 2)", "FLOAT", "NULL"},
        {"ROUND(1.25, I)", "FLOAT", "NULL"},
        {"ROUND(D, 1, HALFUP)", "FLOAT", "NULL"},
        {"POWER(D, 2)", "FLOAT", "NULL"},
        {"POWER(2, D)", "FLOAT", "NULL"},
        {"UPPER(S)", "STRING", "NULL"},
        {"LOWER(S)", "STRING", "NULL"},
        {"UPPER(W)", "WIDESTRING", "NULL"},
        {"TRIM(S)", "STRING", "NULL"},
        {"LTRIM(W)", "WIDESTRING", "NULL"},
        {"RTRIM(S)", "STRING", "NULL"},
        {"SUBSTRING(S FROM 1 FOR 2)", "STRING", "NULL"},
        {"SUBSTRING('abc' FROM I)", "STRING", "NULL"},
        {"SUBSTRING('abc' FROM 1 FOR I)", "STRING", "NULL"},
        {"LENGTH(S)", "INTEGER", "INTEGER 0"},
        {"LENGTH(W)", "INTEGER", "INTEGER 0"},
        {"LENGTH(NULL)", "INTEGER", "INTEGER 0"},
        {"LENGTH('')", "INTEGER", "INTEGER 0"},
        {"POSITION(S IN 'abc')", "INTEGER", "INTEGER 0"},
        {"POSITION('a' IN S)", "INTEGER", "INTEGER 0"},
        {"POSITION(S IN W)", "INTEGER", "INTEGER 0"},
        {"POSITION(NULL IN NULL)", "INTEGER", "INTEGER 0"},
        {"S || 'x'", "STRING", "STRING 'x'"},
        {"'x' || S || 'y'", "STRING", "STRING 'xy'"},
        {"TODATE(S, 'YYYY-MM-DD')", "DATE", "NULL"},
        {"TOSTRING(DT, 'YYYY')", "STRING", "NULL"},
        {"TOSTRING(TS FROM 'HH24:NN')", "STRING", "NULL"},
        {"EXTRACT(YEAR FROM DT)", "WORD", "NULL"},
        {"EXTRACT(HOUR FROM TS)", "WORD", "NULL"},
        {"EXTRACT(HOUR FROM NULL)", "WORD", "NULL"},
        {"CAST(I AS VARCHAR(5))", "STRING", "NULL"},
        {"CAST(S AS INTEGER)", "INTEGER", "NULL"},
        {"CAST(NULL AS DATE)", "DATE", "NULL"},
        {"COALESCE(I, D)", "FLOAT", "NULL"},
        {"COALESCE(I, 7)", "INTEGER", "INTEGER 7"},
        {"COALESCE(S, W, 'z')", "WIDESTRING", "WIDESTRING 'z'"},
        {"CASE S WHEN NULL THEN 1 ELSE 2 END", "INTEGER", "INTEGER 1"},
        {"CASE S WHEN 'a' THEN 1 ELSE 2 END", "INTEGER", "INTEGER 2"},
        {"CASE WHEN I > 0 THEN 1 WHEN I IS NULL THEN 2 END", "INTEGER", "INTEGER 2"},
        {"CASE WHEN B THEN 1 ELSE 2 END", "INTEGER", "INTEGER 2"},
        {"CASE WHEN NULL THEN 1 END", "INTEGER", "NULL"},
        {"CASE WHEN I = 1 THEN 'one' END", "STRING", "NULL"},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Text);
        const TCall C = Call(K.Text, &Cursor);
        EXPECT_EQ(C.Type, K.Type);
        EXPECT_EQ(C.Value, K.Value);
    }
}

// ---- CAST ---------------------------------------------------------------------------------------------------------

// A CAST to a text type without a length takes its size from the operand's type; with a length, the length.
// Every other target has size 0. The operands are columns of every data type.
TEST(KVRFunctions, CastSizeByOperandType) {
    struct TCase {
        TKVRDataType Type;
        std::int32_t Size;  // the column's declared size
        std::int32_t CastSize;
    };
    // The text types give their own (memory) size: characters + 1, twice that for wide text.
    const TCase Cases[] = {
        {dtChar, 5, 6},          {dtString, 10, 11},       {dtWideChar, 5, 12},       {dtWideString, 10, 22},
        {dtShortInt, 0, 4},      {dtAutoIncShortInt, 0, 4}, {dtSmallInt, 0, 6},       {dtAutoIncSmallInt, 0, 6},
        {dtInteger, 0, 11},      {dtAutoInc, 0, 11},       {dtAutoIncInteger, 0, 11}, {dtLargeInt, 0, 20},
        {dtAutoIncLargeInt, 0, 20}, {dtByte, 0, 3},        {dtAutoIncByte, 0, 3},     {dtWord, 0, 5},
        {dtAutoIncWord, 0, 5},   {dtLogical, 0, 5},        {dtCardinal, 0, 10},       {dtAutoIncCardinal, 0, 10},
        {dtSingle, 0, 26},       {dtDouble, 0, 26},        {dtExtended, 0, 26},       {dtDate, 0, 26},
        {dtTime, 0, 26},         {dtDateTime, 0, 26},      {dtTimeStamp, 0, 26},      {dtCurrency, 0, 21},
        {dtMemo, 0, 4096},       {dtFormattedMemo, 0, 4096}, {dtWideMemo, 0, 4096},   {dtGuid, 0, 38},
    };
    std::vector<TColumn> Columns;
    for (const TCase& K : Cases) Columns.push_back({"C" + std::to_string(K.Type), K.Type, K.Size});
    TRowCursor Cursor(Columns);
    for (const TCase& K : Cases) {
        const std::string Column = "C" + std::to_string(K.Type);
        SCOPED_TRACE(std::string(DataTypeName(K.Type)) + " column " + Column);
        for (const char* Target : {"VARCHAR", "CHAR", "WIDESTRING", "WIDECHAR"}) {
            TParsed P("CAST(" + Column + " AS " + Target + ")", TParsed::Value, &Cursor);
            EXPECT_EQ(P.E.GetDataSize(), K.CastSize) << Target;
        }
        TParsed Sized("CAST(" + Column + " AS VARCHAR(7))", TParsed::Value, &Cursor);
        EXPECT_EQ(Sized.E.GetDataSize(), 7);
        for (const char* Target : {"INTEGER", "FLOAT", "DATE", "LOGICAL"}) {
            TParsed P("CAST(" + Column + " AS " + Target + ")", TParsed::Value, &Cursor);
            EXPECT_EQ(P.E.GetDataSize(), 0) << Target;
        }
    }
    // Bytes, BLOB and graphic operands give their own size.
    TRowCursor Binary({{"BYT", dtBytes, 8}, {"VBY", dtVarBytes, 12}, {"BLB", dtBlob}, {"GRA", dtGraphic}});
    for (const char* Column : {"BYT", "VBY", "BLB", "GRA"}) {
        TParsed P(std::string("CAST(") + Column + " AS VARCHAR)", TParsed::Value, &Binary);
        TParsed Operand(Column, TParsed::Value, &Binary);
        EXPECT_EQ(P.E.GetDataSize(), Operand.E.GetDataSize()) << Column;
        EXPECT_GT(P.E.GetDataSize(), 0) << Column;
    }
    // The operand's text size comes through CASTs as well.
    EXPECT_EQ(Call("CAST(CAST(1 AS SHORTINT) AS VARCHAR)").Size, "4");
    EXPECT_EQ(Call("CAST(CAST(1 AS AUTOINC) AS VARCHAR)").Size, "11");
    EXPECT_EQ(Call("CAST(CAST('abcdef' AS VARCHAR(3)) AS VARCHAR)").Size, "3");
    EXPECT_EQ(Call("CAST(TRUE AS VARCHAR)").Size, "5");
}

// CAST values: texts cut to the length (4096 without one), conversions, and the targets that are refused.
TEST(KVRFunctions, CastValuesAndTargets) {
    const std::string Long(5000, 'x');
    struct TCase {
        std::string Text;
        const char* Type;
        const char* Size;
        std::string Value;
    };
    const TCase Cases[] = {
        {"CAST('abcdef' AS VARCHAR(3))", "STRING", "3", "STRING 'abc'"},
        {"CAST('abcdef', CHAR(2))", "CHAR", "2", "CHAR 'ab'"},
        {"CAST('abc' AS VARCHAR(10))", "STRING", "10", "STRING 'abc'"},
        {"CAST('abcdef' AS VARCHAR(0))", "STRING", "0", "NULL"},
        {"CAST(12345 AS VARCHAR(3))", "STRING", "3", "STRING '123'"},
        {"CAST('" + Long + "' AS VARCHAR)", "STRING", "5000", "STRING '" + Long.substr(0, 4096) + "'"},
        {"CAST('12' AS INTEGER)", "INTEGER", "0", "INTEGER 12"},
        {"CAST('x' AS INTEGER)", "INTEGER", "0", "!30051"},
        {"CAST(7 AS SMALLINT)", "SMALLINT", "0", "SMALLINT 7"},
        {"CAST(7 AS FLOAT)", "FLOAT", "0", "FLOAT 7"},
        {"CAST('2004-03-10' AS DATE)", "DATE", "0", "DATE 2004-03-10"},
        {"CAST(NULL AS VARCHAR(3))", "STRING", "3", "NULL"},
        {"CAST('abc' AS WIDESTRING(2))", "WIDESTRING", "2", "WIDESTRING 'ab'"},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Text.substr(0, 60));
        const TCall C = Call(K.Text);
        EXPECT_EQ(C.Type, K.Type);
        EXPECT_EQ(C.Size, K.Size);
        EXPECT_EQ(C.Value, K.Value);
    }
    // Targets that are no CAST target, named in the message ("Unknown" for a name the type table lacks).
    for (const auto& Case : std::vector<std::pair<std::string, std::string>>{
             {"CAST(1 AS BLOB)", "BLOB"},
             {"CAST(1 AS GRAPHIC)", "GRAPHIC"},
             {"CAST(1 AS BYTES)", "BYTES"},
             {"CAST(1 AS VARBYTES)", "VARBYTES"},
             {"CAST(1 AS GUID)", "GUID"},
             {"CAST(1 AS NOSUCHTYPE)", "Unknown"},
         }) {
        const std::string& Text = Case.first;
        const std::string& Name = Case.second;
        std::string Message;
        EXPECT_EQ(CodeOf([&] { TParsed P(Text, TParsed::Value); }, &Message), errCastTargetType) << Text;
        EXPECT_NE(Message.find("specified type: '" + Name + "'"), std::string::npos) << Message;
    }
}

// ---- text functions ------------------------------------------------------------------------------------------

void AddParam(TKVRSQLParams& Params, const char* Name, const TVal& X) {
    TKVRSQLParam* P = Params.AddParam();
    P->Name = Name;
    Put(*P, X);
}

// UPPER and LOWER map one character to one: 8-bit text by Windows-1252 (a-grave to A-grave, y-diaeresis to
// Y-diaeresis at 0x9F, sharp s and micro sign kept: their capitals are not one 8-bit character), wide text per
// UTF-16 unit by the simple case mapping (sharp s kept, micro sign to capital mu). TRIM removes codes up to 32 and nothing above, 0xA0 included (a signed char would make it
// negative). LENGTH counts characters, UTF-16 units for wide text.
TEST(KVRFunctions, CaseMappingTrimAndLengthOf8BitAndWideText) {
    TKVRSQLParams Params;
    AddParam(Params, "w", Wide(u"a\u00e0\u00df\u00ff\u03b1\u0434\u00b5z"));
    AddParam(Params, "cap", Wide(u"A\u00c0\u0178\u0391\u0414\u039cZ"));
    AddParam(Params, "blank", Wide(u"\t \u00a0a\u3000 \r\n"));
    AddParam(Params, "pair", Wide(u"a\U0001F600b"));
    struct TCase {
        const char* Text;
        const char* Value;
    };
    const TCase Cases[] = {
        {"UPPER('a\xE0\xDF\xFF\xB5\x9A\x9C\xFEz')", "STRING 'A\xC0\xDF\x9F\xB5\x8A\x8C\xDEZ'"},
        {"LOWER('A\xC0\xDF\x9F\xB5\x8A\x8C\xDEZ')", "STRING 'a\xE0\xDF\xFF\xB5\x9A\x9C\xFEz'"},
        {"UPPER(:w)", "WIDESTRING 'A\\u00C0\\u00DF\\u0178\\u0391\\u0414\\u039CZ'"},
        {"LOWER(:cap)", "WIDESTRING 'a\\u00E0\\u00FF\\u03B1\\u0434\\u03BCz'"},
        {"TRIM('\x01\t a b \r\n\x1F')", "STRING 'a b'"},
        {"TRIM('\xA0" "a\xA0')", "STRING '\xA0" "a\xA0'"},
        {"LTRIM(' \xA0 ')", "STRING '\xA0 '"},
        {"RTRIM(' \xA0 ')", "STRING ' \xA0'"},
        {"TRIM(:blank)", "WIDESTRING '\\u00A0a\\u3000'"},
        {"LTRIM(:blank)", "WIDESTRING '\\u00A0a\\u3000 \r\n'"},
        {"RTRIM(:blank)", "WIDESTRING '\t \\u00A0a\\u3000'"},
        {"LENGTH('\xE0\xE1\xE2')", "INTEGER 3"},
        {"LENGTH(:pair)", "INTEGER 4"},
        {"LENGTH(:w)", "INTEGER 8"},
        {"LENGTH(12345)", "INTEGER 5"},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Text);
        EXPECT_EQ(Call(K.Text, nullptr, &Params).Value, K.Value);
    }
    // The result keeps the argument's text type (memo types read as their text types) and its size;
    // SUBSTRING of a text without a size takes the count, else 4096.
    TRowCursor Cursor({{"S", dtString, 10}, {"C", dtChar, 4}, {"W", dtWideString, 10}, {"M", dtMemo},
                       {"F", dtFormattedMemo}, {"WM", dtWideMemo}, {"I", dtInteger}});
    for (const auto& [Text, Argument, Type] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"UPPER(S)", "S", "STRING"},
             {"LOWER(C)", "C", "CHAR"},
             {"TRIM(W)", "W", "WIDESTRING"},
             {"LTRIM(M)", "M", "STRING"},
             {"RTRIM(F)", "F", "STRING"},
             {"UPPER(WM)", "WM", "WIDESTRING"},
             {"SUBSTRING(WM FROM 2)", "WM", "WIDESTRING"},
             {"SUBSTRING(S FROM 2 FOR 30)", "S", "STRING"},
             {"UPPER(I)", "I", "INTEGER"},
         }) {
        SCOPED_TRACE(Text);
        TParsed P(Text, TParsed::Value, &Cursor);
        TParsed A(Argument, TParsed::Value, &Cursor);
        EXPECT_EQ(DataTypeName(P.E.GetDataType()), Type);
        EXPECT_EQ(P.E.GetDataSize(), A.E.GetDataSize());
    }
}

// SUBSTRING from a start below 1 reads from the first character without shortening the count; a count of 0
// or below, or a start past the end, gives no text (NULL); POSITION of the empty text is 0. A wide haystack
// compares as wide text, a wide needle in an 8-bit haystack is narrowed.
TEST(KVRFunctions, SubstringAndPositionEdges) {
    TKVRSQLParams Params;
    AddParam(Params, "w", Wide(u"x\u00e0b"));
    AddParam(Params, "n", Wide(u"\u00e0b"));
    struct TCase {
        const char* Text;
        const char* Value;
    };
    const TCase Cases[] = {
        {"SUBSTRING('abcdef' FROM 0 FOR 3)", "STRING 'abc'"},
        {"SUBSTRING('abcdef' FROM -5 FOR 2)", "STRING 'ab'"},
        {"SUBSTRING('abcdef' FROM -1)", "STRING 'abcdef'"},
        {"SUBSTRING('abcdef' FROM 2 FOR -1)", "NULL"},
        {"SUBSTRING('abcdef' FROM 2 FOR 0)", "NULL"},
        {"SUBSTRING('abcdef' FROM 7 FOR 1)", "NULL"},
        {"SUBSTRING('abcdef' FROM 2147483647)", "NULL"},
        {"SUBSTRING('abcdef' FROM 5 FOR 2147483647)", "STRING 'ef'"},
        {"SUBSTRING(123456 FROM 2 FOR 3)", "STRING '234'"},
        {"SUBSTRING(:w FROM 2 FOR 1)", "WIDESTRING '\\u00E0'"},
        {"SUBSTRING(:w, 0, 2)", "WIDESTRING 'x\\u00E0'"},
        {"POSITION('' IN 'abc')", "INTEGER 0"},
        {"POSITION('' IN '')", "INTEGER 0"},
        {"POSITION('abc' IN 'abc')", "INTEGER 1"},
        {"POSITION('b' IN :w)", "INTEGER 3"},
        {"POSITION('\xE0' IN :w)", "INTEGER 2"},
        {"POSITION(:n IN 'xx\xE0" "b')", "INTEGER 3"},
        {"POSITION(:n IN :w)", "INTEGER 2"},
        {"POS(2 IN 123)", "INTEGER 2"},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Text);
        EXPECT_EQ(Call(K.Text, nullptr, &Params).Value, K.Value);
    }
    // SUBSTRING of a text without a size (the empty text): the count's value, else 4096.
    EXPECT_EQ(Call("SUBSTRING('' FROM 1 FOR 5)").Size, "5");
    EXPECT_EQ(Call("SUBSTRING('', 2)").Size, "4096");
}

// ---- CASE, COALESCE and || ---------------------------------------------------------------------------------

// Branches of another type than the node's are wrapped in CASTs to it, at the first preparation or size
// question, so that every row's value has the node's type whichever came first; a NULL constant branch has no
// say in the type. The size is the largest branch's (of the sum of the operands for ||).
TEST(KVRFunctions, CaseCoalesceAndConcatenationConvertTheirBranches) {
    TRowCursor Cursor({{"I", dtInteger}, {"S", dtString, 5}});
    Cursor.Set("I", Int(42));
    Cursor.Set("S", Str("abc"));
    struct TCase {
        const char* Text;
        const char* Type;
        const char* Size;
        const char* Value;
    };
    const TCase Cases[] = {
        {"COALESCE(1, 2.5)", "FLOAT", "0", "FLOAT 1"},
        {"COALESCE(NULL, 5, 'abc')", "STRING", "11", "STRING '5'"},
        {"COALESCE(NULL, 'abcdefghijklmn', 5)", "STRING", "14", "STRING 'abcdefghijklmn'"},
        {"CASE WHEN 1 = 1 THEN 5 ELSE 'abc' END", "STRING", "11", "STRING '5'"},
        {"CASE WHEN 1 = 2 THEN 5 ELSE 'abcdefghijklmn' END", "STRING", "14", "STRING 'abcdefghijklmn'"},
        {"CASE WHEN 1 = 1 THEN NULL ELSE 'abc' END", "STRING", "3", "NULL"},
        {"CASE WHEN 1 = 2 THEN NULL ELSE 2.5 END", "FLOAT", "0", "FLOAT 2.5"},
        {"CASE 1 WHEN 1 THEN DATE '2004-03-10' ELSE NULL END", "DATE", "0", "DATE 2004-03-10"},
        {"CASE 'a' WHEN 'A' THEN 1 END", "INTEGER", "0", "INTEGER 1"},
        {"CASE NULL WHEN NULL THEN 1 ELSE 2 END", "INTEGER", "0", "INTEGER 1"},
        {"CASE WHEN I > 40 THEN I ELSE S END", "STRING", "11", "STRING '42'"},
        {"CASE WHEN I > 50 THEN I ELSE S END", "STRING", "11", "STRING 'abc'"},
        {"COALESCE(I, 1.5)", "FLOAT", "0", "FLOAT 42"},
        {"'ab' || 5", "STRING", "13", "STRING 'ab5'"},
        {"5 || 'ab'", "STRING", "13", "STRING '5ab'"},
        {"S || I", "STRING", "17", "STRING 'abc42'"},
        {"'x' || 1.5", "STRING", "27", "STRING 'x1.5'"},
    };
    for (const TCase& K : Cases) {
        for (const bool AskSizeFirst : {false, true}) {
            SCOPED_TRACE(std::string(K.Text) + (AskSizeFirst ? ", size asked first" : ", value read first"));
            const TCall C = Call(K.Text, &Cursor, nullptr, AskSizeFirst);
            EXPECT_EQ(C.Type, K.Type);
            EXPECT_EQ(C.Size, K.Size);
            EXPECT_EQ(C.Value, K.Value);
        }
    }
    // Only the branch taken is evaluated: the others may raise without effect, and count no rows.
    for (const auto& [Text, Value] : std::vector<std::pair<const char*, const char*>>{
             {"COALESCE(1.5, SQRT(-1))", "FLOAT 1.5"},
             {"CASE WHEN 1 = 1 THEN 1.5 ELSE SQRT(-1) END", "FLOAT 1.5"},
             {"CASE WHEN 1 = 1 THEN 1 WHEN SQRT(-1) > 0 THEN 2 END", "INTEGER 1"},
             {"CASE 1 WHEN 1 THEN 1 WHEN SQRT(-1) THEN 2 END", "INTEGER 1"},
         }) {
        EXPECT_EQ(Call(Text).Value, Value) << Text;
    }
    TParsed Lazy("COALESCE(1, ROWNUM)", TParsed::Value);
    for (int I = 0; I < 2; ++I) EXPECT_EQ(ShowValue(*Lazy.E.GetValue(true)), "INTEGER 1");
    EXPECT_EQ(dynamic_cast<TKVRExprNodeSystem&>(*Lazy.E.Root->Children.at(1)).RowCount, 0);
    // The wrapping is done once: asking again adds no second CAST.
    TParsed P("COALESCE(NULL, 5, 'abc')", TParsed::Value);
    P.E.GetDataSize();
    const std::string Once = P.E.DumpTree();
    P.E.SetRecordBuffer(nullptr, false);
    P.E.GetDataSize();
    EXPECT_EQ(P.E.DumpTree(), Once);
    EXPECT_EQ(Once, "(COALESCE NULL (CAST STRING 5) 'abc')");
}

// A branch or operand converted to make 8-bit and wide text meet keeps its whole text: only a CAST written
// in the text cuts (at its length, 4096 without one). Texts of 5000 characters, with letters beyond ASCII,
// through CASE (searched and simple), COALESCE and ||, read after the binding and again after the size
// question: each result has the node's type, the expected length and every character, and the node's size
// holds it.
TEST(KVRFunctions, ImplicitCastsKeepTheWholeText) {
    constexpr std::size_t Long = 5000;
    std::string Narrow;
    std::u16string Wide16;
    for (std::size_t I = 0; I < Long; ++I) {
        Narrow += static_cast<char>(I % 7 == 0 ? '\xE9' : 'a' + I % 26);  // é in Windows-1252
        Wide16 += static_cast<char16_t>(I % 5 == 0 ? u'\u0416' : u'A' + I % 26);
    }
    Narrow.back() = 'Z';
    Wide16.back() = u'Z';
    std::u16string NarrowWide;
    for (const char Ch : Narrow) NarrowWide += static_cast<char16_t>(static_cast<unsigned char>(Ch) == 0xE9 ? 0xE9 : Ch);
    TRowCursor Cursor({{"S", dtString, Long}, {"CH", dtChar, Long}, {"W", dtWideString, Long},
                       {"WC", dtWideChar, Long}, {"N", dtString, 10}, {"I", dtInteger}});
    Cursor.Set("S", Str(Narrow));
    Cursor.Set("CH", Str(Narrow));
    Cursor.Set("W", Wide(Wide16));
    Cursor.Set("WC", Wide(Wide16));
    Cursor.Set("I", Int(7));
    const std::u16string Cut = NarrowWide.substr(0, 4096);
    struct TCase {
        const char* Text;
        TKVRDataType Type;
        std::u16string Value;  // as wide text
    };
    const TCase Cases[] = {
        // 8-bit into wide.
        {"CASE WHEN I = 7 THEN S ELSE W END", dtWideString, NarrowWide},
        {"CASE WHEN I = 8 THEN S ELSE W END", dtWideString, Wide16},
        {"CASE WHEN I = 7 THEN W ELSE S END", dtWideString, Wide16},
        {"CASE WHEN I = 8 THEN W ELSE S END", dtWideString, NarrowWide},
        {"CASE I WHEN 7 THEN S WHEN 8 THEN W END", dtWideString, NarrowWide},
        {"CASE WHEN I = 7 THEN S ELSE WC END", dtWideChar, NarrowWide},
        {"CASE WHEN I = 7 THEN CH ELSE W END", dtWideString, NarrowWide},
        {"COALESCE(S, W)", dtWideString, NarrowWide},
        {"COALESCE(N, S, W)", dtWideString, NarrowWide},
        {"COALESCE(W, S)", dtWideString, Wide16},
        {"COALESCE(CH, WC)", dtWideChar, NarrowWide},
        {"S || W", dtWideString, NarrowWide + Wide16},
        {"W || S", dtWideString, Wide16 + NarrowWide},
        {"S || W || 'x'", dtWideString, NarrowWide + Wide16 + u"x"},
        {"'x' || S || W", dtWideString, u"x" + NarrowWide + Wide16},
        // 8-bit CHAR into STRING.
        {"COALESCE(CH, S)", dtString, NarrowWide},
        {"CASE WHEN I = 7 THEN CH ELSE S END", dtString, NarrowWide},
        {"CH || S", dtString, NarrowWide + NarrowWide},
        // A CAST the text writes still cuts.
        {"COALESCE(CAST(S AS WIDESTRING), W)", dtWideString, Cut},
        {"CAST(S AS WIDESTRING) || W", dtWideString, Cut + Wide16},
        {"COALESCE(CAST(S AS WIDESTRING(6000)), W)", dtWideString, NarrowWide},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Text);
        TParsed P(K.Text, TParsed::Value, &Cursor);
        ASSERT_TRUE(P.E.Root);
        P.E.BindToCursor(&Cursor, nullptr, nullptr);
        P.E.SetRecordBuffer(Cursor.CurrentRecord, false);
        for (const char* When : {"after the binding", "after the size question"}) {
            SCOPED_TRACE(When);
            const TKVRVariant* V = P.E.GetValue(true);
            ASSERT_TRUE(V && !V->IsNull());
            EXPECT_EQ(V->GetStorageType(), DataTypeToStorageType(K.Type));
            const std::u16string Got = V->GetAsWideString();
            EXPECT_EQ(Got.size(), K.Value.size());
            EXPECT_TRUE(Got == K.Value) << "the text differs";
            EXPECT_EQ(P.E.GetDataType(), K.Type);
            EXPECT_GE(P.E.GetDataSize(), static_cast<std::int32_t>(K.Value.size())) << "the size holds the value";
        }
    }
}

// ---- dates and times out of range ------------------------------------------------------------------------------

// A date, time or time-stamp literal of the right shape that names no day or time of day raises the conversion
// error (30051); date arithmetic that leaves 0001-01-01 .. 9999-12-31 raises the addition's overflow (37000),
// a time stamp's the time stamp's (37004); EXTRACT of a day number outside the calendar raises 30051. The
// edges themselves still work.
TEST(KVRFunctions, DatesOutsideTheCalendarRaiseEngineErrors) {
    struct TCase {
        const char* Text;
        const char* Value;  // as TCall reads it: "parse !code" for an error while parsing
    };
    const TCase Cases[] = {
        {"DATE '2024-02-30'", "parse !30051"},
        {"DATE '2023-02-29'", "parse !30051"},
        {"DATE '2024-13-01'", "parse !30051"},
        {"DATE '2024-00-10'", "parse !30051"},
        {"DATE '2024-04-31'", "parse !30051"},
        {"DATE '0000-01-01'", "parse !30051"},
        {"TIME '24:00:00'", "parse !30051"},
        {"TIME '12:60:00'", "parse !30051"},
        {"TIME '12:00:60'", "parse !30051"},
        {"TIMESTAMP '2024-02-30 10:00:00'", "parse !30051"},
        {"TIMESTAMP '2024-01-01 25:00:00'", "parse !30051"},
        {"TIMESTAMP '0000-12-31 00:00:00'", "parse !30051"},
        {"DATE '9999-12-31' + 1", "!37000"},
        {"DATE '0001-01-01' - 1", "!37000"},
        {"DATE '2000-01-01' + 2147483647", "!37000"},
        {"DATE '2000-01-01' - 2147483647", "!37000"},
        {"TIMESTAMP '9999-12-31 23:00:00' + 1.0", "!37004"},
        {"TIMESTAMP '9999-12-31 23:00:00' + 0.05", "!37004"},
        {"TIMESTAMP '0001-01-01 00:00:00' - 0.5", "!37004"},
        {"EXTRACT(YEAR FROM CAST(-5 AS DATE))", "!30051"},
        {"EXTRACT(MONTH FROM CAST(0 AS DATE))", "!30051"},
        {"EXTRACT(DAY FROM CAST(3652060 AS DATE))", "!30051"},
        {"EXTRACT(YEAR FROM CAST(2147483647 AS DATE))", "!30051"},
        // The edges.
        {"DATE '0001-01-01'", "DATE 0001-01-01"},
        {"DATE '9999-12-31'", "DATE 9999-12-31"},
        {"DATE '2024-02-29'", "DATE 2024-02-29"},
        {"TIME '23:59:59'", "TIME 23:59:59"},
        {"TIME '00:00:00'", "TIME 00:00:00"},
        {"TIMESTAMP '9999-12-31 23:59:59'", "DATETIME 9999-12-31 23:59:59"},
        {"DATE '9999-12-30' + 1", "DATE 9999-12-31"},
        {"DATE '0001-01-02' - 1", "DATE 0001-01-01"},
        {"TIMESTAMP '9999-12-31 00:00:00' + 0.5", "DATETIME 9999-12-31 12:00:00"},
        {"TIMESTAMP '0001-01-02 00:00:00' - 0.5", "DATETIME 0001-01-01 12:00:00"},
        {"EXTRACT(YEAR FROM DATE '9999-12-31')", "WORD 9999"},
        {"EXTRACT(DAY FROM CAST(1 AS DATE))", "WORD 1"},
        {"EXTRACT(YEAR FROM CAST(3652059 AS DATE))", "WORD 9999"},
        {"EXTRACT(HOUR FROM TIMESTAMP '9999-12-31 23:59:59')", "WORD 23"},
        // Two dates met count days: a difference of none or fewer is no calendar day but no error either.
        {"CAST(DATE '2024-01-15' - DATE '2024-01-10' AS INTEGER)", "INTEGER 5"},
        {"CAST(DATE '2024-01-15' - DATE '2024-01-15' AS INTEGER)", "INTEGER 0"},
        {"CAST(DATE '2024-01-10' - DATE '2024-01-15' AS INTEGER)", "INTEGER -5"},
        {"CAST(DATE '0001-01-01' - DATE '9999-12-31' AS INTEGER)", "INTEGER -3652058"},
    };
    for (const TCase& K : Cases) EXPECT_EQ(Call(K.Text).Value, K.Value) << K.Text;
}

// ---- ROWNUM, LASTAUTOINC -----------------------------------------------------------------------------------

TEST(KVRFunctions, RowNumNumbersTheEvaluationsOfOneTree) {
    TParsed P("ROWNUM", TParsed::Value);
    for (const char* Expected : {"INTEGER 1", "INTEGER 2", "INTEGER 3"}) EXPECT_EQ(ShowValue(*P.E.GetValue(true)), Expected);
    EXPECT_EQ(P.E.GetDataType(), dtInteger);
    // A new statement, or a copy of the tree, starts again at 1.
    TParsed Again("ROWNUM", TParsed::Value);
    EXPECT_EQ(ShowValue(*Again.E.GetValue(true)), "INTEGER 1");
    auto Copy = TKVRExpression::CreateFromNode(P.E.Root->Clone());
    EXPECT_EQ(ShowValue(*Copy->GetValue(true)), "INTEGER 1");
    // Each ROWNUM node counts its own evaluations.
    TParsed Two("ROWNUM * 10 + ROWNUM", TParsed::Value);
    EXPECT_EQ(ShowValue(*Two.E.GetValue(true)), "INTEGER 11");
    EXPECT_EQ(ShowValue(*Two.E.GetValue(true)), "INTEGER 22");
    // A filter on ROWNUM keeps the first rows.
    TParsed Filter("ROWNUM <= 2", TParsed::Condition);
    std::string Kept;
    for (int Row = 0; Row < 4; ++Row) Kept += Filter.E.GetBooleanValue() ? 'T' : 'F';
    EXPECT_EQ(Kept, "TTFF");
    // The count never wraps past the INTEGER range.
    auto& Node = dynamic_cast<TKVRExprNodeSystem&>(*Again.E.Root);
    Node.RowCount = INT32_MAX - 1;
    EXPECT_EQ(ShowValue(*Again.E.GetValue(true)), "INTEGER 2147483647");
    EXPECT_EQ(CodeOf([&] { Again.E.GetValue(true); }), errCastFailed);
}

// A table component for LASTAUTOINC: records every open, keeps count of the tables still open, knows the
// field "ID" of every table.
class TFakeAutoincProvider : public IKVRLastAutoincProvider {
public:
    struct TOpen {
        std::string Database, Session, Table, Field;
        bool InMemory;
    };
    class TTable : public IKVRLastAutoincTable {
    public:
        explicit TTable(TFakeAutoincProvider& Owner) : FOwner(Owner) { ++FOwner.Live; }
        ~TTable() override { --FOwner.Live; }
        TKVRDataType GetFieldDataType() override { return FOwner.FieldType; }
        std::int64_t GetLastAutoincValue() override {
            ++FOwner.Reads;
            return FOwner.Last;
        }

    private:
        TFakeAutoincProvider& FOwner;
    };

    std::unique_ptr<IKVRLastAutoincTable> Open(const std::string& DatabaseName, const std::string& SessionName,
                                               const std::string& TableName, bool InMemory,
                                               const std::string& FieldName) override {
        if (FieldName != "ID") throw EKVRException::Fmt(errLastAutoincField, "Field '%s' not found", {FieldName});
        Opens.push_back({DatabaseName, SessionName, TableName, FieldName, InMemory});
        return std::make_unique<TTable>(*this);
    }

    std::vector<TOpen> Opens;
    int Live = 0;
    int Reads = 0;
    TKVRDataType FieldType = dtAutoInc;
    std::int64_t Last = 41;
};

struct TProviderScope {
    explicit TProviderScope(IKVRLastAutoincProvider* P) { RegisterLastAutoincProvider(P); }
    ~TProviderScope() { RegisterLastAutoincProvider(nullptr); }
};

TEST(KVRFunctions, LastAutoincOpensItsTableOncePerNode) {
    TFakeAutoincProvider Provider;
    {
        TProviderScope Scope(&Provider);
        TKVRLexer L("LASTAUTOINC(orders, ID) + 1", true, nullptr);
        L.GetNextCommand();
        TKVRExpression E;
        E.DatabaseName = "DB1";
        E.SessionName = "S1";
        E.ParseValueExpression(nullptr, L);
        ASSERT_EQ(Provider.Opens.size(), 1u);
        EXPECT_EQ(Provider.Opens[0].Database, "DB1");
        EXPECT_EQ(Provider.Opens[0].Session, "S1");
        EXPECT_EQ(Provider.Opens[0].Table, "orders");
        EXPECT_EQ(Provider.Opens[0].Field, "ID");
        EXPECT_FALSE(Provider.Opens[0].InMemory);
        for (int I = 0; I < 3; ++I) EXPECT_EQ(E.GetValue(true)->GetAsLargeInt(), 42);
        EXPECT_EQ(Provider.Reads, 3);  // read at every evaluation, opened once
        EXPECT_EQ(Provider.Opens.size(), 1u);
        TKVRExprNode& Node = *E.Root->Children[0];
        EXPECT_EQ(Node.GetDataType(), dtAutoInc);
        EXPECT_EQ(ShowValue(Node.Value), "LARGEINT 41");
        EXPECT_EQ(Provider.Live, 1);
        E.Clear();
        EXPECT_EQ(Provider.Live, 0);  // closed with its node

        // MEMORY in the text, or the expression's flag, opens the in-memory table.
        for (const bool Flag : {false, true}) {
            TKVRLexer M(Flag ? "LASTAUTOINC(t, ID)" : "LASTAUTOINC(t MEMORY, ID)", true, nullptr);
            M.GetNextCommand();
            TKVRExpression F;
            F.InMemory = Flag;
            F.ParseValueExpression(nullptr, M);
            EXPECT_TRUE(Provider.Opens.back().InMemory) << Flag;
        }
        // A copy of the tree opens the table again when first evaluated.
        TParsed P("LASTAUTOINC(t, ID)", TParsed::Value);
        const std::size_t Before = Provider.Opens.size();
        auto Copy = TKVRExpression::CreateFromNode(P.E.Root->Clone());
        EXPECT_EQ(Copy->GetValue(true)->GetAsLargeInt(), 41);
        EXPECT_EQ(Provider.Opens.size(), Before + 1);
        // In a condition, where the parser tries several readings of the text, still one open.
        const std::size_t BeforeCondition = Provider.Opens.size();
        TParsed C("LASTAUTOINC(t, ID) = 41 AND (LASTAUTOINC(u, ID)) > 40", TParsed::Condition);
        EXPECT_EQ(Provider.Opens.size(), BeforeCondition + 2);
        EXPECT_TRUE(C.E.GetBooleanValue());
        // A field the table lacks.
        std::string Message;
        EXPECT_EQ(CodeOf([] { TParsed("LASTAUTOINC(t, nosuch)", TParsed::Value); }, &Message), errLastAutoincField);
        EXPECT_NE(Message.find("'nosuch'"), std::string::npos) << Message;
    }
    // A field of a type without a text size: a CAST of it to a text has no size either.
    Provider.FieldType = dtUnknown;
    {
        TProviderScope Scope(&Provider);
        TParsed P("CAST(LASTAUTOINC(t, ID) AS VARCHAR)", TParsed::Value);
        std::string Message;
        EXPECT_EQ(CodeOf([&] { P.E.GetDataSize(); }, &Message), errCastSizeType);
        EXPECT_NE(Message.find("Unsupported data type 'Unknown'"), std::string::npos) << Message;
        TParsed Sized("CAST(LASTAUTOINC(t, ID) AS VARCHAR(4))", TParsed::Value);
        EXPECT_EQ(Sized.E.GetDataSize(), 4);
    }
    // Without a table component.
    EXPECT_EQ(CodeOf([] { TParsed("LASTAUTOINC(t, ID)", TParsed::Value); }), errNoTableComponent);
    EXPECT_EQ(Provider.Live, 0);
}

// Filters and defaults are parsed without a statement: a sub-query or LASTAUTOINC is refused while parsing,
// before any table or sub-select is opened.
TEST(KVRFunctions, StandaloneExpressionsRefuseSubqueriesAndLastAutoinc) {
    TFakeAutoincProvider Provider;
    TProviderScope Scope(&Provider);
    TFakeStatementEngine Engine;
    Engine.Define("SELECT a FROM t").Rows = {{Int(1)}};
    const TStatementEngineScope EngineScope(&Engine);
    for (const auto& [Text, Where] : std::vector<std::pair<std::string, std::string>>{
             {"1 + LASTAUTOINC(t, ID)", "'LASTAUTOINC' is not allowed in a filter or a default value at line 1, column 5"},
             {"(SELECT a FROM t) + 1", "line 1, column 2"},
             {"COALESCE(NULL, (SELECT a FROM t))", "line 1, column 17"},
         }) {
        SCOPED_TRACE(Text);
        TKVRLexer L(Text, true, nullptr);
        L.GetNextCommand();
        TKVRExpression E;
        E.Standalone = 1;
        std::string Message;
        EXPECT_EQ(CodeOf([&] { E.ParseValueExpression(nullptr, L); }, &Message), errStandaloneSubquery);
        EXPECT_NE(Message.find(Where), std::string::npos) << Message;
    }
    EXPECT_TRUE(Provider.Opens.empty());
    EXPECT_EQ(Engine.Tables["SELECT a FROM t"].Parses, 0);
}

// ---- the clock, RAND, MIMETOBIN -----------------------------------------------------------------------------

// SYSDATE, NOW and CURRENT_TIMESTAMP give the policy's wall clock as DATETIME, CURRENT_DATE its date,
// CURRENT_TIME its time of day; every evaluation reads the clock again.
TEST(KVRFunctions, ClockFunctionsReadThePolicyClock) {
    platform::TSystemPolicy Policy = platform::SystemPolicy();
    int Reads = 0;
    double Now = 38056.5625;  // 2004-03-10 13:30 (38056 days after 1899-12-30)
    Policy.LocalNow = [&] {
        ++Reads;
        return Now;
    };
    platform::TScopedSystemPolicy Scope(Policy);
    struct TCase {
        const char* Text;
        const char* Type;
        const char* Value;
        const char* Later;  // a day and three hours later
    };
    const TCase Cases[] = {
        {"SYSDATE", "DATETIME", "DATETIME 2004-03-10 13:30:00", "DATETIME 2004-03-11 16:30:00"},
        {"NOW", "DATETIME", "DATETIME 2004-03-10 13:30:00", "DATETIME 2004-03-11 16:30:00"},
        {"CURRENT_TIMESTAMP", "DATETIME", "DATETIME 2004-03-10 13:30:00", "DATETIME 2004-03-11 16:30:00"},
        {"CURRENT_DATE", "DATE", "DATE 2004-03-10", "DATE 2004-03-11"},
        {"CURRENT_TIME", "TIME", "TIME 13:30:00", "TIME 16:30:00"},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Text);
        Now = 38056.5625;
        TParsed P(K.Text, TParsed::Value);
        const int Before = Reads;
        EXPECT_EQ(ShowValue(*P.E.GetValue(true)), K.Value);
        Now += 1.125;
        EXPECT_EQ(ShowValue(*P.E.GetValue(true)), K.Later);
        EXPECT_EQ(Reads - Before, 2);
        EXPECT_EQ(DataTypeName(P.E.GetDataType()), K.Type);
        EXPECT_EQ(P.E.GetDataSize(), 0);
    }
    // The clock's milliseconds are kept: 13:30:15.250 is no whole binary fraction of a day.
    Now = 38056 + 48615250 / 86400000.0;
    EXPECT_EQ(Call("SYSDATE").Value, "DATETIME 2004-03-10 13:30:15.250");
    EXPECT_EQ(Call("CURRENT_TIME").Value, "TIME 13:30:15.250");
    // The clock in date arithmetic and EXTRACT.
    Now = 38056.5625;
    EXPECT_EQ(Call("CURRENT_DATE + 1").Value, "DATE 2004-03-11");
    EXPECT_EQ(Call("EXTRACT(HOUR FROM (SYSDATE))").Value, "WORD 13");
    EXPECT_EQ(Call("TOSTRING(SYSDATE, 'YYYY-MM-DD HH24:NN')").Value, "STRING '2004-03-10 13:30'");
}

// RAND (n) is a draw of the policy's generator scaled into 0 .. n - 1: one draw per evaluation.
TEST(KVRFunctions, RandDrawsFromThePolicyGenerator) {
    platform::TSystemPolicy Policy = platform::SystemPolicy();
    std::vector<std::uint32_t> Draws = {0u, 0x80000000u, 0xFFFFFFFFu, 0x19999999u};
    std::size_t Next = 0;
    Policy.Random32 = [&] { return Draws[Next++ % Draws.size()]; };
    platform::TScopedSystemPolicy Scope(Policy);
    TParsed P("RAND(10)", TParsed::Value);
    std::string Got;
    for (int I = 0; I < 4; ++I) Got += ShowValue(*P.E.GetValue(true)) + ";";
    EXPECT_EQ(Got, "INTEGER 0;INTEGER 5;INTEGER 9;INTEGER 0;");
    EXPECT_EQ(Next, 4u);
    EXPECT_EQ(P.E.GetDataType(), dtInteger);
    // The range is read as an INTEGER (2.9 as 2); RAND (1) is always 0.
    for (const auto& [Text, Value] : std::vector<std::pair<const char*, const char*>>{
             {"RAND(1)", "INTEGER 0"}, {"RAND(2.9)", "INTEGER 1"}, {"RAND(2147483646)", "INTEGER 2147483645"}}) {
        Next = 2;  // the largest draw
        TParsed R(Text, TParsed::Value);
        EXPECT_EQ(ShowValue(*R.E.GetValue(true)), Value) << Text;
    }
}

// MIMETOBIN decodes Base64 text into a BLOB value; the node reports BLOB with size 0.
TEST(KVRFunctions, MimeToBinDecodesBase64IntoABlob) {
    // Texts from Python: base64.b64encode(bytes([1, 2, 3])), (0, 255, 128), (255,), b"Hello".
    for (const auto& [Text, Value] : std::vector<std::pair<const char*, const char*>>{
             {"MIMETOBIN('AQID')", "BLOB 010203"},
             {"MIMETOBIN('AP+A')", "BLOB 00FF80"},
             {"MIMETOBIN('/w==')", "BLOB FF"},
             {"MIMETOBIN('SGVsbG8=')", "BLOB 48656C6C6F"},
             {"MIMETOBIN('')", "NULL"},
         }) {
        SCOPED_TRACE(Text);
        const TCall C = Call(Text);
        EXPECT_EQ(C.Value, Value);
        EXPECT_EQ(C.Type, "BLOB");
        EXPECT_EQ(C.Size, "0");
    }
    TParsed P("MIMETOBIN('AQID')", TParsed::Value);
    const TKVRVariant* V = P.E.GetValue(true);
    EXPECT_EQ(V->GetStorageType(), stBlob);
    EXPECT_EQ(V->GetDataSize(), 3);
    EXPECT_EQ(P.E.GetValue(true), V);  // decoded once, the same value at every evaluation
    EXPECT_EQ(ShowValue(*V), "BLOB 010203");
}

// ---- numbers out of range, dates refused --------------------------------------------------------------------

TEST(KVRFunctions, IntegerResultsOutsideTheirTypeAreRefused) {
    for (const auto& [Text, Value] : std::vector<std::pair<const char*, const char*>>{
             {"ABS(-9223372036854775807 - 1)", "!30051"},
             {"ABS(CAST(-128 AS SHORTINT))", "!30051"},
             {"ABS(CAST(-127 AS SHORTINT))", "SHORTINT 127"},
             {"ABS(CAST(-32768 AS SMALLINT))", "!30051"},
             {"ABS(CAST(-1 AS LARGEINT))", "LARGEINT 1"},
             {"SQR(100000)", "!30051"},
             {"SQR(CAST(200 AS SMALLINT))", "!30051"},
             {"SQR(CAST(181 AS SMALLINT))", "SMALLINT 32761"},
             {"SQR(CAST(255 AS WORD))", "WORD 65025"},
             {"SQR(CAST(256 AS WORD))", "!30051"},
             {"SQR(CAST(3037000499 AS LARGEINT))", "LARGEINT 9223372030926249001"},
             {"SQR(CAST(3037000500 AS LARGEINT))", "!30051"},
             {"ABS(CAST(-1.5 AS CURRENCY))", "CURRENCY 1.5"},
             {"SQR(CAST(1.5 AS SINGLE))", "SINGLE 2.25"},
             {"CEIL(3e9)", "!30051"},
             {"FLOOR(-3e9)", "!30051"},
         }) {
        SCOPED_TRACE(Text);
        EXPECT_EQ(Call(Text).Value, Value);
    }
}

// TODATE reads its text by the format; an hour past 12 with AM or PM is no time.
TEST(KVRFunctions, ToDateRefusesTextTheFormatCannotRead) {
    for (const char* Text : {"TODATE('13:30 AM', 'HH:NN AMPM')", "TODATE('2004-02-30', 'YYYY-MM-DD')",
                             "TODATE('20x4', 'YYYY')"}) {
        TParsed P(Text, TParsed::Value);
        EXPECT_THROW(P.E.GetValue(true), host::EConvertError) << Text;
    }
    TParsed Bad("TODATE('07 XM', 'HH AMPM')", TParsed::Value);
    EXPECT_EQ(CodeOf([&] { Bad.E.GetValue(true); }), 30129);
}

// ---- parse errors ------------------------------------------------------------------------------------------

struct TBadCall {
    const char* Text;
    std::int32_t Code;
    const char* Where;     // "line L, column C" as the message gives it
    const char* Fragment;  // more of the message that must be there; nullptr: none
};

TEST(KVRFunctions, ParseErrorsCarryTheirCodeAndPosition) {
    TFakeAutoincProvider Provider;
    TProviderScope Scope(&Provider);
    const TBadCall Cases[] = {
        // numeric functions of one argument
        {"SQRT 4", errNumericFunctionOpenParen, "line 1, column 6", "Token '(' expected, but '4' found"},
        {"SQRT()", errNumericFunctionArgument, "line 1, column 6", "Argument expected for function 'SQRT'"},
        {"COS('a')", errNumericFunctionArgument, "line 1, column 5", "function 'COS'"},
        {"SQRT(4 5)", errNumericFunctionCloseParen, "line 1, column 8", "Token ')' expected, but '5' found"},
        {"SQRT(\n  4 5)", errNumericFunctionCloseParen, "line 2, column 5", nullptr},
        {"ABS 1", errNumericFunctionOpenParen, "line 1, column 5", nullptr},
        {"RAND()", errNumericFunctionArgument, "line 1, column 6", "function 'RAND'"},
        // POWER
        {"POWER 2", errPowerOpenParen, "line 1, column 7", "Token '(' expected"},
        {"POWER(, 2)", errPowerFirstArgument, "line 1, column 7", "function 'POWER'"},
        {"POWER(2 2)", errPowerComma, "line 1, column 9", "comma (\",\") expected but not found"},
        {"POWER(2, )", errPowerSecondArgument, "line 1, column 10", "function 'POWER'"},
        {"POWER(2, 3 4)", errPowerCloseParen, "line 1, column 12", "Token ')' expected, but '4' found"},
        // ROUND: the mode must be one of the nine mode words
        {"ROUND 2", errRoundOpenParen, "line 1, column 7", "Token '(' expected"},
        {"ROUND()", errRoundArgument, "line 1, column 7", "function 'ROUND'"},
        {"ROUND(2.5, )", errRoundDigits, "line 1, column 12", "function 'ROUND'"},
        {"ROUND(2.5, 1, YEAR)", errRoundMode, "line 1, column 15", "function 'ROUND'"},
        {"ROUND(2.5, 1, SELECT)", errRoundMode, "line 1, column 15", nullptr},
        {"ROUND(2.5, 1, 'HALFUP')", errRoundMode, "line 1, column 15", nullptr},
        {"ROUND(2.5, 1, halfup x)", errRoundCloseParen, "line 1, column 22", "Token ')' expected, but 'x' found"},
        {"ROUND(2.5 2)", errRoundCloseParen, "line 1, column 11", nullptr},
        // POSITION and POS
        {"POSITION 'a'", errPositionOpenParen, "line 1, column 10", "Token '(' expected"},
        {"POSITION(, 'a')", errPositionFirstArgument, "line 1, column 10", "function 'POS'"},
        {"POSITION('a' 'abc')", errPositionSeparator, "line 1, column 14", "Token ',' or 'IN' expected, but 'abc'"},
        {"POS('a', )", errPositionSecondArgument, "line 1, column 10", "function 'POS'"},
        {"POS('a' IN 'b' 'c')", errPositionCloseParen, "line 1, column 16", "Token ')' expected, but 'c' found"},
        // EXTRACT
        {"EXTRACT YEAR", errExtractOpenParen, "line 1, column 9", nullptr},
        {"EXTRACT(WEEK FROM x)", errExtractPartNotKeyword, "line 1, column 9",
         "Token 'YEAR or MONTH or DAY or HOUR or MINUTE or SECOND' expected, but 'WEEK' found"},
        {"EXTRACT(ZONE FROM x)", errExtractPartUnknown, "line 1, column 9", "but 'ZONE' found"},
        {"EXTRACT(YEAR x)", errExtractFrom, "line 1, column 14", "Token 'FROM' expected, but 'x' found"},
        {"EXTRACT(YEAR FROM )", errExtractArgument, "line 1, column 19",
         "Argument expected for function 'EXTRACT (... FROM ...)'"},
        {"EXTRACT(YEAR FROM x y)", errExtractCloseParen, "line 1, column 21", "but 'y' found"},
        // LENGTH
        {"LENGTH 'a'", errLengthOpenParen, "line 1, column 8", nullptr},
        {"LENGTH()", errLengthArgument, "line 1, column 8", "function 'LENGTH'"},
        {"LENGTH('a' 'b')", errLengthCloseParen, "line 1, column 12", "but 'b' found"},
        // LASTAUTOINC
        {"LASTAUTOINC t, ID", errLastAutoincOpenParen, "line 1, column 13", nullptr},
        {"LASTAUTOINC(t ID)", errLastAutoincComma, "line 1, column 15", "Token ',' expected, but 'ID' found"},
        {"LASTAUTOINC(t, ID x)", errLastAutoincCloseParen, "line 1, column 19", "but 'x' found"},
        // UPPER LOWER TRIM LTRIM RTRIM
        {"UPPER 'a'", errStringFunctionOpenParen, "line 1, column 7", nullptr},
        {"LOWER()", errStringFunctionArgument, "line 1, column 7",
         "String argument expected for function 'LOWER', but ')' found"},
        {"LTRIM(,'a')", errStringFunctionArgument, "line 1, column 7", "function 'LTRIM'"},
        {"TRIM('a' 'b')", errStringFunctionCloseParen, "line 1, column 10", "but 'b' found"},
        {"RTRIM('a' 'b')", errStringFunctionCloseParen, "line 1, column 11", nullptr},
        // SUBSTRING (its name in the messages is the operator's display text, "unknown")
        {"SUBSTRING 'a'", errSubstringOpenParen, "line 1, column 11", nullptr},
        {"SUBSTRING(FROM 2)", errSubstringArgument, "line 1, column 11", "function 'unknown'"},
        {"SUBSTRING('abc' 2)", errSubstringSeparator, "line 1, column 17",
         "Token ',' or 'from' expected, but '2' found"},
        {"SUBSTRING('abc' FROM )", errSubstringStart, "line 1, column 22", "function 'unknown'"},
        {"SUBSTRING('abc' FROM 2 3)", errSubstringCountSeparator, "line 1, column 24",
         "Token ')' or ',' or 'FOR' expected, but '3' found"},
        {"SUBSTRING('abc' FROM 2 FOR )", errSubstringStart, "line 1, column 28", nullptr},
        {"SUBSTRING('abc' FROM 2 FOR 3 4)", errSubstringCloseParen, "line 1, column 30", "but '4' found"},
        // TOSTRING
        {"TOSTRING 'a'", errToStringOpenParen, "line 1, column 10", nullptr},
        {"TOSTRING(, 'YYYY')", errToStringArgument, "line 1, column 10", "function 'unknown'"},
        {"TOSTRING(x 'YYYY')", errToStringComma, "line 1, column 12", "Token ',' expected, but 'YYYY' found"},
        {"TOSTRING(x, YYYY)", errToStringFormat, "line 1, column 13",
         "Const DateFormat string expected, but 'YYYY' found"},
        {"TOSTRING(x, 'YYYY' y)", errToStringCloseParen, "line 1, column 20", nullptr},
        // TODATE
        {"TODATE '2004'", errToDateOpenParen, "line 1, column 8", nullptr},
        {"TODATE(, 'YYYY')", errToDateArgument, "line 1, column 8", "function 'ToDate'"},
        {"TODATE('2004' 'YYYY')", errToDateComma, "line 1, column 15", nullptr},
        {"TODATE('2004', 5)", errToDateFormat, "line 1, column 16", "Const DateFormat string expected, but '5'"},
        {"TODATE('2004', 'YYYY' 5)", errToDateCloseParen, "line 1, column 23", nullptr},
        // CAST
        {"CAST(1 AS INTEGER 2)", errCastCloseParen, "line 1, column 19", "Token ')' expected, but '2' found"},
        {"CAST(1 AS VARCHAR(3 4))", errCastLengthCloseParen, "line 1, column 21", nullptr},
        {"CAST(1 AS VARCHAR(3) 4)", errCastLengthCloseParen, "line 1, column 22", nullptr},
        // simple CASE
        {"CASE END", errCaseOperand, "line 1, column 6", "Input expression for CASE function expected, but 'END'"},
        {"CASE 1 THEN 2 END", errCaseWhen, "line 1, column 8", "Token 'WHEN' expected, but 'THEN' found"},
        {"CASE 1 WHEN THEN 2 END", errCaseWhenValue, "line 1, column 13",
         "When Expression for CASE function expected, but 'THEN'"},
        {"CASE 1 WHEN 1 2 END", errCaseThen, "line 1, column 15", "Token 'THEN' expected, but '2' found"},
        {"CASE 1 WHEN 1 THEN END", errCaseWhenValue, "line 1, column 20", nullptr},
        {"CASE 1 WHEN 1 THEN 2 ELSE END", errCaseElse, "line 1, column 27",
         "'Else Result Expression' for CASE function expected, but 'END'"},
        {"CASE 1 WHEN 1 THEN 2 ELSE 3 4", errCaseEnd, "line 1, column 29", "Token 'END' expected, but '4' found"},
        {"CASE 1 WHEN 1 THEN 2", errCaseEnd, "line 1, column 20", "Token 'END' expected, but '' found"},
        // searched CASE
        {"CASE WHEN THEN 1 END", errSearchedCaseCondition, "line 1, column 11",
         "Search Condition for CASE function expected, but 'THEN'"},
        {"CASE WHEN 1 = 1 1 END", errSearchedCaseThen, "line 1, column 17", "Token 'THEN' expected, but '1' found"},
        {"CASE WHEN 1 = 1 THEN END", errSearchedCaseThenValue, "line 1, column 22",
         "When Expression for CASE function expected, but 'END'"},
        {"CASE WHEN 1 = 1 THEN 1 ELSE END", errSearchedCaseElse, "line 1, column 29", nullptr},
        {"CASE WHEN 1 = 1 THEN 1 ELSE 2 x", errSearchedCaseEnd, "line 1, column 31", "but 'x' found"},
        // COALESCE
        {"COALESCE 1", errCoalesceOpenParen, "line 1, column 10", "Token '(' expected, but '1' found"},
        {"COALESCE()", errCoalesceNoArguments, "line 1, column 10", "COALESCE arguments are missing"},
        {"COALESCE(1, = 2)", errUnexpectedToken, "line 1, column 13", "Unexpected token '='"},
        {"COALESCE(,)", errUnexpectedToken, "line 1, column 10", nullptr},
        // MIMETOBIN
        {"MIMETOBIN 'AQID'", errMimeToBinOpenParen, "line 1, column 11", nullptr},
        {"MIMETOBIN(AQID)", errMimeToBinArgument, "line 1, column 11",
         "String argument expected for function 'MimeToBin()', but 'AQID' found"},
        {"MIMETOBIN(1)", errMimeToBinArgument, "line 1, column 11", nullptr},
        {"MIMETOBIN('AQID' x)", errMimeToBinCloseParen, "line 1, column 18", nullptr},
    };
    for (const TBadCall& C : Cases) {
        SCOPED_TRACE(C.Text);
        std::string Message;
        EXPECT_EQ(CodeOf([&] { TParsed P(C.Text, TParsed::Value); }, &Message), C.Code) << Message;
        EXPECT_NE(Message.find(C.Where), std::string::npos) << Message;
        if (C.Fragment) {
            EXPECT_NE(Message.find(C.Fragment), std::string::npos) << Message;
        }
    }
}

}  // namespace

namespace {

// ---- large values, times of day and computed lengths ---------------------------------------------------------

// A time of day is written on day 0; a date part of it is no date.
TEST(KVRFunctions, TimesOfDayAreWrittenAndHaveNoDateParts) {
    EXPECT_EQ(Call("TOSTRING(TIME '13:14:15', 'HH24:NN:SS')").Value, "STRING '13:14:15'");
    EXPECT_EQ(Call("TOSTRING(TODATE('13:30', 'HH24:NN'), 'HH12:NN AMPM')").Value, "STRING '01:30 PM'");
    EXPECT_EQ(Call("EXTRACT(MINUTE FROM TIME '13:14:15')").Value, "WORD 14");
    EXPECT_EQ(Call("EXTRACT(YEAR FROM TIME '13:14:15')").Value, "!30051");
}

// One-argument ROUND past INTEGER raises 30051 like ROUND(2147483647.5) does, also where the rounding itself
// would pass 64 bits; a DOUBLE result is a value or an engine error, never the host's exception.
TEST(KVRFunctions, RoundOfLargeValuesRaisesOnlyEngineErrors) {
    EXPECT_EQ(Call("ROUND(1e19)").Value, "!30051");
    EXPECT_EQ(Call("ROUND(-1e19)").Value, "!30051");
    for (const char* Text : {"ROUND(1e20, 2)", "ROUND(1e300, -2)", "ROUND(1.5, 5000)"})
        EXPECT_NE(Call(Text).Value.substr(0, 6), "!host:") << Text;
}

// The size of a CAST to a text type whose length is a computed constant is that length's value.
TEST(KVRFunctions, CastSizeIsTheValueOfAComputedLength) {
    const TCall C = Call("CAST('abcdef' AS VARCHAR(1 + 2))");
    EXPECT_EQ(C.Value, "STRING 'abc'");
    EXPECT_EQ(C.Size, "3");
}

}  // namespace
