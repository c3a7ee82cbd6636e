/*
 * Checks the KVR type helpers against known answers. It covers the SQL type table, the lookups
 * between data, storage and host field type codes, the code names, the type predicates and the
 * storage sizes. It also covers copying values into new memory blocks, converting between host
 * date-time values and day/millisecond stamps, and ISO date and time text parsing. Each test calls
 * a helper directly and compares its result, or catches the EKVRException and checks its native
 * error code and message prefix. Blocks made by CopyDataToNewMemory are released with
 * MemoryManager.FreeAndNillMem.
 */
#include "engine/foundation/KVRTypes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <tuple>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRMemory.h"
#include "host/HostErrors.h"

using namespace host;

namespace {

// The SQL type table as published: name, data type code, storage type code, host field kind.
struct ExpectedRow {
    const char* Name;
    // Held as a plain int so rows can be written as numbers; the test casts the table's enum
    // values to int before comparing.
    int DataType;
    int StorageType;
    TFieldType FieldType;
};
// Row order must match SQLFieldTypes position by position. Some names repeat with different host
// kinds (FLOAT twice, BLOB six times), but every repeat keeps the same data type.
const ExpectedRow ExpectedRows[62] = {
    {"CHAR", 1, 1, ftFixedChar},           {"FIXEDCHAR", 1, 1, ftFixedChar},
    {"STRING", 2, 3, ftString},            {"VARCHAR", 2, 3, ftString},
    {"VARCHAR2", 2, 3, ftString},          {"WIDECHAR", 3, 2, ftWideString},
    {"FIXEDWIDECHAR", 3, 2, ftWideString}, {"WIDESTRING", 4, 4, ftWideString},
    {"WIDEVARCHAR", 4, 4, ftWideString},   {"SMALLINT", 6, 6, ftSmallint},
    {"SIGNEDINT16", 6, 6, ftSmallint},     {"SHORTINT", 5, 5, ftSmallint},
    {"SIGNEDINT8", 5, 5, ftSmallint},      {"INTEGER", 7, 7, ftInteger},
    {"SIGNEDINT32", 7, 7, ftInteger},      {"LARGEINT", 8, 8, ftLargeint},
    {"INT64", 8, 8, ftLargeint},           {"SIGNEDINT64", 8, 8, ftLargeint},
    {"WORD", 10, 10, ftWord},              {"UNSIGNEDINT16", 10, 10, ftWord},
    {"BYTE", 9, 9, ftWord},                {"UNSIGNEDINT8", 9, 9, ftWord},
    {"CARDINAL", 11, 11, ftLargeint},      {"UNSIGNEDINT32", 11, 11, ftLargeint},
    {"AUTOINC", 12, 7, ftAutoInc},         {"AUTOINCSHORTINT", 13, 5, ftAutoInc},
    {"AUTOINCSMALLINT", 14, 6, ftAutoInc}, {"AUTOINCINTEGER", 15, 7, ftAutoInc},
    {"AUTOINCLARGEINT", 16, 8, ftLargeint}, {"AUTOINCBYTE", 17, 9, ftAutoInc},
    {"AUTOINCWORD", 18, 10, ftAutoInc},    {"AUTOINCCARDINAL", 19, 11, ftAutoInc},
    {"FLOAT", 21, 13, ftFloat},            {"FLOAT", 21, 13, ftBCD},
    {"SINGLE", 20, 12, ftFloat},           {"DOUBLE", 21, 13, ftFloat},
    {"EXTENDED", 22, 14, ftFloat},         {"LOGICAL", 23, 21, ftBoolean},
    {"BOOLEAN", 23, 21, ftBoolean},        {"BOOL", 23, 21, ftBoolean},
    {"BIT", 23, 21, ftBoolean},            {"CURRENCY", 24, 22, ftCurrency},
    {"MONEY", 24, 22, ftCurrency},         {"DATE", 25, 15, ftDate},
    {"TIME", 26, 16, ftTime},              {"DATETIME", 27, 17, ftDateTime},
    {"TIMESTAMP", 28, 17, ftTimeStamp},    {"BYTES", 29, 23, ftBytes},
    {"VARBYTES", 30, 24, ftVarBytes},      {"BLOB", 31, 18, ftBlob},
    {"BLOB", 31, 18, ftParadoxOle},        {"BLOB", 31, 18, ftTypedBinary},
    {"BLOB", 31, 18, ftDBaseOle},          {"BLOB", 31, 18, ftOraBlob},
    {"BLOB", 31, 18, ftOraClob},           {"GRAPHIC", 32, 18, ftGraphic},
    {"MEMO", 33, 19, ftMemo},              {"CLOB", 33, 19, ftMemo},
    {"FORMATTEDMEMO", 34, 19, ftFmtMemo},  {"WIDEMEMO", 35, 20, ftBlob},
    {"WIDECLOB", 35, 20, ftBlob},          {"GUID", 36, 1, ftGuid},
};

}  // namespace

TEST(KVRTypes, SQLFieldTypesHoldsEveryRowInOrder) {
    // The bound is the literal 62, the size of ExpectedRows, so any extra rows in SQLFieldTypes
    // would go unchecked.
    for (int I = 0; I < 62; ++I) {
        // Tags every failure in this iteration with the row index.
        SCOPED_TRACE(I);
        EXPECT_EQ(SQLFieldTypes[I].Name, ExpectedRows[I].Name);
        EXPECT_EQ(int(SQLFieldTypes[I].DataType), ExpectedRows[I].DataType);
        EXPECT_EQ(int(SQLFieldTypes[I].StorageType), ExpectedRows[I].StorageType);
        EXPECT_EQ(SQLFieldTypes[I].FieldType, ExpectedRows[I].FieldType);
        // Rows that share a name share the data type, so every name finds its own.
        EXPECT_EQ(int(SQLTypeNameToDataType(ExpectedRows[I].Name)), ExpectedRows[I].DataType);
    }
}

// Each lookup returns the column of the first row that matches. For example, storage 7 is found in
// INTEGER before AUTOINC, and storage 1 in CHAR before GUID.
TEST(KVRTypes, FirstMatchLookups) {
    EXPECT_EQ(StorageTypeToDataType(stInteger), dtInteger);
    EXPECT_EQ(StorageTypeToDataType(stChar), dtChar);
    EXPECT_EQ(StorageTypeToDataType(stDouble), dtDouble);
    EXPECT_EQ(StorageTypeToDataType(stBlob), dtBlob);
    EXPECT_EQ(StorageTypeToDataType(stMemo), dtMemo);
    EXPECT_EQ(StorageTypeToDataType(stDateTime), dtDateTime);
    // A code with no row maps to the unknown code instead of raising, unlike FieldTypeToDataType.
    EXPECT_EQ(StorageTypeToDataType(stUnknown), dtUnknown);
    // GUID is the last row and is stored as storage code 1, so the reverse lookup gives stChar.
    EXPECT_EQ(DataTypeToStorageType(dtGuid), stChar);
    EXPECT_EQ(DataTypeToStorageType(dtTimeStamp), stDateTime);
    EXPECT_EQ(DataTypeToStorageType(dtString), stString);
    EXPECT_EQ(DataTypeToStorageType(dtWideChar), stWideChar);
    EXPECT_EQ(DataTypeToStorageType(dtUnknown), stUnknown);

    EXPECT_EQ(FieldTypeToDataType(ftSmallint), dtSmallInt);
    EXPECT_EQ(FieldTypeToDataType(ftWord), dtWord);
    // ftFloat first appears in the FLOAT row (data type 21), before SINGLE and EXTENDED, so it
    // maps to dtDouble rather than dtSingle.
    EXPECT_EQ(FieldTypeToDataType(ftFloat), dtDouble);
    // ftBCD appears only in the second FLOAT row, so it also yields dtDouble.
    EXPECT_EQ(FieldTypeToDataType(ftBCD), dtDouble);
    EXPECT_EQ(FieldTypeToDataType(ftLargeint), dtLargeInt);
    EXPECT_EQ(FieldTypeToDataType(ftWideString), dtWideChar);
    EXPECT_EQ(FieldTypeToDataType(ftAutoInc), dtAutoInc);
    EXPECT_EQ(FieldTypeToDataType(ftGraphic), dtGraphic);
    // All six blob-like host kinds sit in BLOB rows, which share data type 31.
    for (TFieldType Blob : {ftBlob, ftParadoxOle, ftTypedBinary, ftDBaseOle, ftOraBlob, ftOraClob})
        EXPECT_EQ(FieldTypeToDataType(Blob), dtBlob);

    // dtShortInt first matches SHORTINT, whose host kind is ftSmallint. There is no narrower host
    // kind in the table.
    EXPECT_EQ(DataTypeToFieldType(dtShortInt), ftSmallint);
    EXPECT_EQ(DataTypeToFieldType(dtByte), ftWord);
    EXPECT_EQ(DataTypeToFieldType(dtCardinal), ftLargeint);
    EXPECT_EQ(DataTypeToFieldType(dtAutoIncLargeInt), ftLargeint);
    EXPECT_EQ(DataTypeToFieldType(dtAutoIncWord), ftAutoInc);
    EXPECT_EQ(DataTypeToFieldType(dtWideMemo), ftBlob);
    EXPECT_EQ(DataTypeToFieldType(dtWideString), ftWideString);
    // Here dtUnknown yields ftUnknown quietly, while the reverse direction for ftUnknown raises
    // (see HostKindsInNoRowRaise30289).
    EXPECT_EQ(DataTypeToFieldType(dtUnknown), ftUnknown);

    // Name matching ignores letter case ("float", "AutoIncWord") but not whitespace. A trailing
    // space, a name not in the table, or empty text all give dtUnknown without raising.
    EXPECT_EQ(SQLTypeNameToDataType("VARCHAR2"), dtString);
    EXPECT_EQ(SQLTypeNameToDataType("CLOB"), dtMemo);
    EXPECT_EQ(SQLTypeNameToDataType("NUMBER"), dtUnknown);
    EXPECT_EQ(SQLTypeNameToDataType("float"), dtDouble);
    EXPECT_EQ(SQLTypeNameToDataType("AutoIncWord"), dtAutoIncWord);
    EXPECT_EQ(SQLTypeNameToDataType("BLOB "), dtUnknown);
    EXPECT_EQ(SQLTypeNameToDataType(""), dtUnknown);
}

TEST(KVRTypes, NamesOfEveryCode) {
    // Indexed by data type code. Code 0 is named "Unknown", and the other names follow the code
    // numbering, which differs from the table's row order.
    const char* DataNames[DataTypeCount] = {
        "Unknown", "CHAR", "STRING", "WIDECHAR", "WIDESTRING", "SHORTINT", "SMALLINT", "INTEGER",
        "LARGEINT", "BYTE", "WORD", "CARDINAL", "AUTOINC", "AUTOINCSHORTINT", "AUTOINCSMALLINT",
        "AUTOINCINTEGER", "AUTOINCLARGEINT", "AUTOINCBYTE", "AUTOINCWORD", "AUTOINCCARDINAL", "SINGLE",
        "FLOAT", "EXTENDED", "LOGICAL", "CURRENCY", "DATE", "TIME", "DATETIME", "TIMESTAMP", "BYTES",
        "VARBYTES", "BLOB", "GRAPHIC", "MEMO", "FORMATTEDMEMO", "WIDEMEMO", "GUID"};
    for (int I = 0; I < DataTypeCount; ++I)
        EXPECT_EQ(DataTypeName(TKVRDataType(I)), DataNames[I]) << I;
    // A code past the last valid one falls back to "Unknown" instead of reading out of range.
    EXPECT_EQ(DataTypeName(TKVRDataType(37)), "Unknown");

    // Storage codes use their own numbering: code 2 is WIDECHAR and 3 is STRING, the reverse of
    // the data type codes.
    const char* StorageNames[StorageTypeCount] = {
        "Unknown", "CHAR", "WIDECHAR", "STRING", "WIDESTRING", "SHORTINT", "SMALLINT", "INTEGER",
        "LARGEINT", "BYTE", "WORD", "CARDINAL", "SINGLE", "FLOAT", "EXTENDED", "DATE", "TIME",
        "DATETIME", "BLOB", "MEMO", "WIDEMEMO", "LOGICAL", "CURRENCY", "BYTES", "VARBYTES"};
    for (int I = 0; I < StorageTypeCount; ++I)
        EXPECT_EQ(StorageTypeName(TKVRStorageType(I)), StorageNames[I]) << I;
    // Code 25 is one past the last storage code and is named "Unknown".
    EXPECT_EQ(StorageTypeName(TKVRStorageType(25)), "Unknown");
}

// Host kinds absent from every table row make FieldTypeToDataType raise native error 30289.
TEST(KVRTypes, HostKindsInNoRowRaise30289) {
    for (TFieldType T : {ftUnknown, ftCursor, ftADT, ftArray, ftReference, ftDataSet, ftVariant,
                         ftInterface, ftIDispatch, ftFMTBcd}) {
        try {
            FieldTypeToDataType(T);
            // Reached only if no exception was thrown; the kind number is reported.
            ADD_FAILURE() << int(T);
        } catch (const EKVRException& E) {
            EXPECT_EQ(E.NativeError(), 30289);
            // rfind with position 0 returns 0 only when the message starts with the text, so this
            // is a prefix check. The kind appears as its integer value in quotes.
            EXPECT_EQ(std::string(E.what()).rfind("Unknown DataType: '" + std::to_string(int(T)) + "'", 0), 0u)
                << E.what();
        }
    }
}

TEST(KVRTypes, Predicates) {
    // Each predicate as the set of codes it accepts.
    auto StorageSet = [](bool (*P)(TKVRStorageType)) {
        std::string S;
        for (int I = 0; I < 256; ++I)
            if (P(TKVRStorageType(I))) S += std::to_string(I) + " ";
        return S;
    };
    auto DataSet = [](bool (*P)(TKVRDataType)) {
        std::string S;
        for (int I = 0; I < 256; ++I)
            if (P(TKVRDataType(I))) S += std::to_string(I) + " ";
        return S;
    };
    EXPECT_EQ(StorageSet(IsStringStorageType), "1 2 3 4 ");
    EXPECT_EQ(StorageSet(IsWideStringStorageType), "2 4 ");
    EXPECT_EQ(StorageSet(IsBlobStorageType), "18 19 20 ");
    // Numeric storage includes currency (22) but not logical (21).
    EXPECT_EQ(StorageSet(IsNumericStorageType), "5 6 7 8 9 10 11 12 13 14 22 ");
    EXPECT_EQ(StorageSet(IsDateTimeStorageType), "15 16 17 ");
    // The string data types include GUID (36), although GUID's storage code 1 is a plain char.
    EXPECT_EQ(DataSet(IsStringDataType), "1 2 3 4 36 ");
    EXPECT_EQ(DataSet(IsWideStringDataType), "3 4 ");
    EXPECT_EQ(DataSet(IsBlobDataType), "31 32 33 34 35 ");
    EXPECT_EQ(DataSet(IsBytesDataType), "29 30 ");
    EXPECT_EQ(DataSet(IsAutoincDataType), "12 13 14 15 16 17 18 19 ");
    EXPECT_EQ(DataSet(IsStringOrBytesDataType), "1 2 3 4 29 30 ");
    // Castable data types exclude unknown (0), bytes and varbytes (29, 30), blob and graphic (31,
    // 32), and GUID (36), but include the three memo types (33 to 35).
    EXPECT_EQ(DataSet(IsCastableDataType),
              "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 33 34 35 ");
}

TEST(KVRTypes, StorageTypeSizes) {
    const struct {
        TKVRStorageType Type;
        std::int32_t Size, Expected;
    } Cases[] = {
        {stChar, 10, 11},      {stString, 10, 11},     {stBytes, 5, 6},       {stVarBytes, 0, 1},
        {stWideChar, 10, 22},  {stWideString, 10, 22}, {stShortInt, 9, 1},    {stByte, 0, 1},
        {stSmallInt, 0, 2},    {stWord, 0, 2},         {stLogical, 0, 2},     {stInteger, 0, 4},
        {stCardinal, 0, 4},    {stSingle, 0, 4},       {stDate, 0, 4},        {stTime, 0, 4},
        {stLargeInt, 0, 8},    {stDouble, 0, 8},       {stDateTime, 0, 8},    {stCurrency, 0, 8},
        {stExtended, 0, 10},   {stBlob, 123, 10},      {stMemo, 0, 10},       {stWideMemo, 0, 10},
    };
    for (const auto& C : Cases) EXPECT_EQ(GetStorageTypeSize(C.Type, C.Size), C.Expected) << int(C.Type);
    // Codes 0, 25 and 255 raise native error 30050. The message names the type as 'Unknown' even
    // for codes past the end.
    for (int Bad : {0, 25, 255}) {
        try {
            GetStorageTypeSize(TKVRStorageType(Bad), 1);
            ADD_FAILURE() << Bad;
        } catch (const EKVRException& E) {
            EXPECT_EQ(E.NativeError(), 30050);
            EXPECT_EQ(std::string(E.what()).rfind("Unknown DataType: 'Unknown'", 0), 0u) << E.what();
        }
    }
}

TEST(KVRTypes, StorageTypeSizeOfADamagedDeclaredSizeRaises) {
    // A declared size whose slot the 32-bit size cannot hold, or a negative one, is refused, never wrapped.
    EXPECT_EQ(GetStorageTypeSize(stString, INT32_MAX - 1), INT32_MAX);
    // (2^30 - 2 + 1) * 2 = 2^31 - 2 = INT32_MAX - 1 fits. At 2^30 the product (2^30 + 1) * 2
    // exceeds INT32_MAX.
    EXPECT_EQ(GetStorageTypeSize(stWideString, (1 << 30) - 2), INT32_MAX - 1);
    const struct {
        TKVRStorageType Type;
        std::int32_t Size;
        const char* Text;
    } Cases[] = {
        {stString, INT32_MAX, "Invalid size 2147483647 for STRING"},
        {stVarBytes, -1, "Invalid size -1 for VARBYTES"},
        {stWideChar, 1 << 30, "Invalid size 1073741824 for WIDECHAR"},
        {stWideString, -2, "Invalid size -2 for WIDESTRING"},
    };
    // Each refusal raises native error 39581 with a message that starts with the size and the
    // storage type name.
    for (const auto& C : Cases) {
        try {
            GetStorageTypeSize(C.Type, C.Size);
            ADD_FAILURE() << C.Text;
        } catch (const EKVRException& E) {
            EXPECT_EQ(E.NativeError(), 39581);
            EXPECT_EQ(std::string(E.what()).rfind(C.Text, 0), 0u) << E.what();
        }
    }
}

TEST(KVRTypes, PageTypeNames) {
    // The page names are indexed by page type number, with 0 as the unknown page.
    EXPECT_EQ(PageTypeNames[0], "Unknown Page");
    EXPECT_EQ(PageTypeNames[4], "FileSystemDirectory Page");
    EXPECT_EQ(PageTypeNames[5], "ActiveSessionList Page");
    EXPECT_EQ(PageTypeNames[9], "TableMostUpdated Page");
    EXPECT_EQ(PageTypeNames[12], "TableIndex Page");
}

// Size is both input and output. Char and string types ignore the size passed in and copy through
// the terminator ("abc" gives 4, even with 99 passed). Wide text gives 4 UTF-16 units = 8 bytes.
// Byte types keep the given size, embedded zero included. Fixed types use their own width.
TEST(KVRTypes, CopyDataToNewMemoryCopiesTheWholeValue) {
    struct Case {
        TKVRStorageType Type;
        const void* Source;
        std::int32_t SizeIn, SizeOut;
    };
    const char Text[] = "abc";
    const char16_t Wide[] = u"h\u00E9!";
    const unsigned char Bytes[7] = {1, 2, 0, 4, 5, 6, 7};
    const std::int32_t Int = -5;
    const unsigned char Extended[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x3F};
    const Case Cases[] = {
        {stChar, Text, 0, 4},       {stString, Text, 99, 4},   {stWideChar, Wide, 0, 8},
        {stWideString, Wide, 0, 8}, {stBytes, Bytes, 7, 7},    {stVarBytes, Bytes, 3, 3},
        {stInteger, &Int, 0, 4},    {stExtended, Extended, 0, 10},
    };
    for (const Case& C : Cases) {
        // A non-null value that no allocation returns. The checks below read through Dest, so the
        // call must replace it with the new block.
        void* Dest = reinterpret_cast<void*>(1);
        std::int32_t Size = C.SizeIn;
        CopyDataToNewMemory(C.Type, C.Source, Dest, Size);
        ASSERT_NE(Dest, nullptr);
        EXPECT_EQ(Size, C.SizeOut) << int(C.Type);
        // Compares SizeOut bytes, so for text the terminator must be copied too.
        EXPECT_EQ(std::memcmp(Dest, C.Source, C.SizeOut), 0) << int(C.Type);
        // Frees the block and sets Dest to null before the next case.
        MemoryManager.FreeAndNillMem(Dest);
    }
}

TEST(KVRTypes, CopyDataToNewMemoryRaisesInsteadOfLeavingNil) {
    const char Data[16] = {};
    // Unknown codes 0 and 25 raise 30050 and a negative byte size raises 30054. In every case Dest
    // must come back null, not keep the sentinel.
    for (auto [Type, SizeIn, Code] : {std::tuple{stUnknown, 0, 30050}, std::tuple{TKVRStorageType(25), 0, 30050},
                                      std::tuple{stBytes, -1, 30054}}) {
        void* Dest = reinterpret_cast<void*>(1);
        std::int32_t Size = SizeIn;
        try {
            CopyDataToNewMemory(Type, Data, Dest, Size);
            ADD_FAILURE() << int(Type);
        } catch (const EKVRException& E) {
            EXPECT_EQ(E.NativeError(), Code);
            EXPECT_EQ(Dest, nullptr);
        }
    }
}

TEST(KVRTypes, CopyDataToNewMemoryOfANullSourceRaises) {
    // A null source raises 30054 for text, fixed, blob and byte types alike, even with a positive
    // size, and Dest is nulled.
    for (TKVRStorageType Type : {stChar, stWideString, stInteger, stBlob, stVarBytes}) {
        void* Dest = reinterpret_cast<void*>(1);
        std::int32_t Size = 4;
        try {
            CopyDataToNewMemory(Type, nullptr, Dest, Size);
            ADD_FAILURE() << int(Type);
        } catch (const EKVRException& E) {
            EXPECT_EQ(E.NativeError(), 30054) << int(Type);
            EXPECT_EQ(Dest, nullptr);
        }
    }
    // An empty byte value needs no source: a one-byte block, size 0.
    void* Dest = nullptr;
    std::int32_t Size = 0;
    // Only the byte type with size 0 is tried here with a null source.
    CopyDataToNewMemory(stBytes, nullptr, Dest, Size);
    ASSERT_NE(Dest, nullptr);
    EXPECT_EQ(Size, 0);
    MemoryManager.FreeAndNillMem(Dest);
}

TEST(KVRTypes, TimeStampConversions) {
    // Day number 693594 is 1899-12-30 (see the ordinal test), the day of host value 0.
    // DateTimeToDate drops the fraction, so 0.75 stays on that day.
    EXPECT_EQ(DateTimeToDate(0.0), 693594);
    EXPECT_EQ(DateTimeToDate(-693593.0), 1);
    EXPECT_EQ(DateTimeToDate(0.75), 693594);
    EXPECT_EQ(DateToDateTime(693594), 0.0);
    EXPECT_EQ(DateToDateTime(1), -693593.0);
    // The fraction of a day becomes milliseconds: 0.5 * 86,400,000 = 43,200,000. The whole-day
    // part is ignored, so 12345.25 gives 21,600,000.
    EXPECT_EQ(DateTimeToTime(0.5), 43200000);
    EXPECT_EQ(DateTimeToTime(12345.25), 21600000);
    EXPECT_EQ(TimeToDateTime(43200000), 0.5);
    EXPECT_EQ(TimeToDateTime(0), 0.0);

    // Milliseconds are rounded half to even: 0.5 ms rounds to 0, 1.5 ms to 2.
    EXPECT_EQ(DateTimeToTime(0.5 / 86400000.0), 0);
    EXPECT_EQ(DateTimeToTime(1.5 / 86400000.0), 2);

    // The last half millisecond of a day carries into the next day.
    const double LastHalfMs = 10.0 + (86400000.0 - 0.4) / 86400000.0;
    EXPECT_EQ(DateTimeToTime(LastHalfMs), 0);
    const TKVRTimeStamp Carried = DateTimeToKVRTimeStamp(LastHalfMs);
    EXPECT_EQ(Carried.Date, 693594 + 11);
    EXPECT_EQ(Carried.Time, 0);
    EXPECT_EQ(KVRTimeStampToDateTime(Carried), 11.0);

    // Before 1899-12-30 the time of day is the fraction's magnitude; it stays 0..86399999 and in order.
    const TKVRTimeStamp Morning = DateTimeToKVRTimeStamp(-1.25), Noon = DateTimeToKVRTimeStamp(-1.5);
    EXPECT_EQ(Morning.Date, 693593);
    EXPECT_EQ(Morning.Time, 21600000);
    EXPECT_EQ(Noon.Time, 43200000);
    EXPECT_EQ(KVRTimeStampToDateTime(Morning), -1.25);
    EXPECT_EQ(KVRTimeStampToDateTime(Noon), -1.5);
    EXPECT_EQ(DateTimeToTime(-1.25), 21600000);
    // The last half millisecond of 1899-12-29 carries into 1899-12-30.
    const TKVRTimeStamp CarriedBack = DateTimeToKVRTimeStamp(-1.0 - (86400000.0 - 0.4) / 86400000.0);
    EXPECT_EQ(CarriedBack.Date, 693594);
    EXPECT_EQ(CarriedBack.Time, 0);
    // Stamps written with a signed fraction still decode to the value they were made from.
    EXPECT_EQ(KVRTimeStampToDateTime({693593, -21600000}), -1.25);
}

TEST(KVRTypes, TimeStampRoundTrips) {
    // Day numbers from 0001-01-01 to 9999-12-31, every time of day class, through the host value and back.
    std::uint32_t Seed = 12345;
    // A comma expression: it advances the linear congruential seed, then returns it shifted right
    // by one.
    auto Next = [&Seed] { return Seed = Seed * 1103515245u + 12345u, Seed >> 1; };
    for (int I = 0; I < 20000; ++I) {
        // 3652059 is the day number of 9999-12-31, so dates run from day 1 up to that day. Times
        // cover 0..86,399,999 ms.
        const TKVRTimeStamp In{std::int32_t(1 + Next() % 3652059), std::int32_t(Next() % 86400000)};
        const TKVRTimeStamp Out = DateTimeToKVRTimeStamp(KVRTimeStampToDateTime(In));
        // ASSERT stops at the first mismatch, so one failing stamp does not flood the output with
        // thousands of reports.
        ASSERT_EQ(Out.Date, In.Date) << In.Date << " " << In.Time;
        ASSERT_EQ(Out.Time, In.Time) << In.Date << " " << In.Time;
    }
}

TEST(KVRTypes, TimeStampDayRangeRaisesIntegerOverflow) {
    EXPECT_THROW(DateToDateTime(KVRNullDate), host::EIntOverflow);
    // Only the null marker raises; an ordinary day number that maps to a far-negative host value
    // converts without error.
    EXPECT_NO_THROW(DateToDateTime(INT32_MIN + 693594));
    EXPECT_THROW(DateTimeToDate(3e9), host::EIntOverflow);
    EXPECT_THROW(DateTimeToDate(-2147483649.0 - 693594.0), host::EIntOverflow);
    // Values beyond the 32-bit day range, and NaN, raise host::EIntOverflow instead of producing a
    // wrapped day.
    EXPECT_THROW(DateTimeToDate(std::numeric_limits<double>::quiet_NaN()), host::EIntOverflow);
    EXPECT_THROW(DateTimeToKVRTimeStamp(1e300), host::EIntOverflow);
    // The fraction rounds up to a full day, which carries the date one past INT32_MAX, so the
    // stamp overflows.
    EXPECT_THROW(DateTimeToKVRTimeStamp(double(INT32_MAX - 693594) + 0.9999999999), host::EIntOverflow);
    // The day number that marks "no date" is never made from a value.
    const double NullDay = double(KVRNullDate) - 693594.0;
    EXPECT_THROW(DateTimeToDate(NullDay), host::EIntOverflow);
    // Its whole-day part is still the null day, so it raises like the exact value.
    EXPECT_THROW(DateTimeToKVRTimeStamp(NullDay - 0.5), host::EIntOverflow);
    EXPECT_EQ(DateTimeToDate(NullDay + 1), KVRNullDate + 1);
}

TEST(KVRTypes, DayNumbersAreProlepticGregorianOrdinals) {
    // Expected day numbers are Python's date.fromisoformat(text).toordinal().
    const struct {
        const char* Text;
        std::int32_t Ordinal;
    } Cases[] = {
        {"0001-01-01", 1},       {"0001-12-31", 365},     {"0004-02-29", 1155},    {"0100-03-01", 36219},
        {"0400-02-29", 145791},  {"1582-10-04", 577725},  {"1582-10-15", 577736},  {"1600-02-29", 584082},
        {"1603-02-11", 585160},  {"1700-03-01", 620607},  {"1899-12-29", 693593},  {"1899-12-30", 693594},
        {"1899-12-31", 693595},  {"1900-02-28", 693654},  {"1900-03-01", 693655},  {"1970-01-01", 719163},
        {"2000-01-01", 730120},  {"2000-02-29", 730179},  {"2024-02-29", 738945},  {"2024-05-01", 739007},
        {"2100-02-28", 766703},  {"2100-03-01", 766704},  {"9999-12-31", 3652059},
    };
    for (const auto& C : Cases) {
        double Value = 0;
        ASSERT_TRUE(ParseISODate(C.Text, Value)) << C.Text;
        EXPECT_EQ(DateTimeToDate(Value), C.Ordinal) << C.Text;
        EXPECT_EQ(DateToDateTime(C.Ordinal), Value) << C.Text;
        // Adds 0.75 away from zero, so the day part is unchanged for dates on either side of
        // 1899-12-30. The time must then be 0.75 * 86,400,000 = 64,800,000 ms.
        const TKVRTimeStamp Stamp = DateTimeToKVRTimeStamp(Value + (Value < 0 ? -0.75 : 0.75));
        EXPECT_EQ(Stamp.Date, C.Ordinal) << C.Text;
        EXPECT_EQ(Stamp.Time, 64800000) << C.Text;
    }
}

TEST(KVRTypes, ISOTextParsing) {
    // Fails means the text did not have the expected shape and the parser returned false. Raises
    // means it had the shape but held an impossible value, giving host::EConvertError.
    enum Outcome { Fails, Parses, Raises };
    const struct {
        bool (*Parse)(std::string_view, double&);
        const char* Text;
        Outcome Expected;
        double Value;
    } Cases[] = {
        {ParseISODate, "2024-05-01", Parses, 45413},
        {ParseISODate, "2024/05/01", Parses, 45413},
        {ParseISODate, "2024-05-01x", Parses, 45413},
        {ParseISODate, "2024 05 01 ", Parses, 45413},
        {ParseISODate, "2024-5-01", Fails, 0},
        {ParseISODate, "2024-05-01xy", Fails, 0},
        {ParseISODate, "24-05-01", Fails, 0},
        {ParseISODate, "20240-05-01", Fails, 0},
        {ParseISODate, "2024-05", Fails, 0},
        {ParseISODate, "", Fails, 0},
        {ParseISODate, "2024-02-30", Raises, 0},
        {ParseISODate, "2024-13-01", Raises, 0},
        {ParseISODate, "0000-01-01", Raises, 0},
        {ParseISOTime, "12:00:00", Parses, 0.5},
        {ParseISOTime, "06:00:00.", Parses, 0.25},
        {ParseISOTime, "06:00", Fails, 0},
        {ParseISOTime, "06:00:00.000", Fails, 0},
        {ParseISOTime, "25:00:00", Raises, 0},
        {ParseISODateTime, "2024-05-01 12:00:00", Parses, 45413.5},
        {ParseISODateTime, "2024-05-01T06:00:00Z", Parses, 45413.25},
        {ParseISODateTime, "1899-12-29 06:00:00", Parses, -1.25},
        {ParseISODateTime, "2024-05-01", Fails, 0},
        {ParseISODateTime, "2024-05-01 12:60:00", Raises, 0},
    };
    for (const auto& C : Cases) {
        // Preset to a value no case expects; it is compared only when the parse succeeds.
        double Value = -99;
        Outcome Got;
        try {
            Got = C.Parse(C.Text, Value) ? Parses : Fails;
        } catch (const host::EConvertError&) {
            Got = Raises;
        }
        EXPECT_EQ(Got, C.Expected) << C.Text;
        // The value is checked only when both sides agree on Parses, so a wrong outcome is
        // reported once and not again as a wrong value.
        if (Got == Parses && C.Expected == Parses) {
            EXPECT_EQ(Value, C.Value) << C.Text;
        }
    }
}
