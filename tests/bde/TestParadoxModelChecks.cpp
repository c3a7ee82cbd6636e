// The validity-check operations (host/bde/ParadoxChecks.h) on .VAL files the test writer made: per check the
// field number, the four flags and the values in the logical form; the cursor properties and field
// descriptions of the open table; a table without checks; a .VAL that describes other fields.

#include "apps/sample/ParadoxTestWriter.h"
#include "host/HostNativeErrors.h"
#include "host/bde/ParadoxChecks.h"
#include "host/bde/ParadoxTable.h"
#include "tests/platform/ProcessTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace host;
using sample::TPxCheck;
using sample::TPxColumn;
using sample::TPxTable;
using sample::TPxType;
using sample::TPxValue;

namespace {

TPxValue I(std::int64_t V) { return TPxValue::MakeInt(V); }
TPxValue F(double V) { return TPxValue::MakeFloat(V); }
TPxValue B(std::string V) { return TPxValue::MakeBytes(std::move(V)); }

// A BDE value buffer holding V in the machine's byte order, the rest zero.
template <class T>
std::string Logical(T V) {
    std::string Buf(256, '\0');
    std::memcpy(Buf.data(), &V, sizeof V);
    return Buf;
}
std::string LogicalText(const std::string& Text) {
    std::string Buf(256, '\0');
    std::memcpy(Buf.data(), Text.data(), Text.size());
    return Buf;
}
std::string Buffer(const std::uint8_t (&V)[256]) { return std::string(reinterpret_cast<const char*>(V), 256); }

// A Long, Date or Time value in the record encoding: big-endian with the sign bit flipped.
std::string EncodeLong(std::int32_t V) {
    const auto U = static_cast<std::uint32_t>(V) ^ 0x80000000u;
    return {static_cast<char>(U >> 24), static_cast<char>(U >> 16), static_cast<char>(U >> 8), static_cast<char>(U)};
}

// Replaces the one occurrence of From in the file with To.
void PatchOnce(const std::string& Path, const std::string& From, const std::string& To) {
    std::string Bytes = proctest::Contents(Path);
    const std::size_t At = Bytes.find(From);
    ASSERT_NE(At, std::string::npos);
    ASSERT_EQ(Bytes.find(From, At + 1), std::string::npos) << "the marker is not unique";
    Bytes.replace(At, From.size(), To);
    proctest::Write(Path, Bytes);
}

// One check as handed to the writer and as the operations should give it back.
struct TCheckCase {
    int Field;
    bool Required;
    std::optional<TPxValue> Min, Max, Default;
    std::string WantMin, WantMax, WantDefault;   // 256-byte logical buffers; empty for an absent value
};

// Table of code page 437 with a field of each logical type: Alpha in DOS bytes, the special "today" and "now"
// values, and fields with some parts only. Date and Time defaults are written as markers and patched to
// negative values afterwards (the writer takes only days and times that exist).
constexpr std::int32_t TodayMarker = 700001;     // a date default, patched to -1: today
constexpr std::int32_t NowMarker = 45296789;     // a time default, patched to -1: now

const std::vector<TPxColumn> CheckedColumns = {
    {"Name", TPxType::Alpha, 20},   {"Qty", TPxType::Short, 0},     {"Total", TPxType::Long, 0},
    {"Id", TPxType::AutoInc, 0},    {"Ratio", TPxType::Number, 0},  {"Price", TPxType::Currency, 0},
    {"Born", TPxType::Date, 0},     {"At", TPxType::Time, 0},       {"Stamp", TPxType::Timestamp, 0},
    {"Ok", TPxType::Logical, 0},    {"Note", TPxType::Alpha, 10},   {"Cap", TPxType::Short, 0},
    {"Memo", TPxType::Memo, 20},    {"Amount", TPxType::BCD, 2},    {"Raw", TPxType::Bytes, 4},
};

// 'ÉCOLE', 'zürichABCDEFGHIJKLMN' (all the field's 20 bytes, no zero) and 'ça ╬' in code page 437 (Python:
// 'ÉCOLE'.encode('cp437') == b'\x90COLE', 'ü' is 0x81, 'ç' 0x87, '╬' 0xce, which Windows-1252 lacks); in
// Windows-1252 'É' is 0xc9, 'ü' 0xfc, 'ç' 0xe7.
const std::vector<TCheckCase> CheckCases = {
    {1, true, B("\x90" "COLE"), B("z\x81richABCDEFGHIJKLMN"), B("\x87" "a \xce"), LogicalText("\xc9" "COLE"),
     LogicalText("z\xfcrichABCDEFGHIJKLMN"), LogicalText("\xe7" "a ?")},
    {2, true, I(-100), I(32767), I(7), Logical<std::int16_t>(-100), Logical<std::int16_t>(32767),
     Logical<std::int16_t>(7)},
    {3, false, I(-2147483647), I(2147483647), I(42), Logical<std::int32_t>(-2147483647),
     Logical<std::int32_t>(2147483647), Logical<std::int32_t>(42)},
    {4, false, I(1), I(1000000), I(5), Logical<std::int32_t>(1), Logical<std::int32_t>(1000000),
     Logical<std::int32_t>(5)},
    {5, false, F(-1.5e10), F(2.5e300), F(3.25), Logical(-1.5e10), Logical(2.5e300), Logical(3.25)},
    {6, false, F(0.01), F(999999.99), F(10.5), Logical(0.01), Logical(999999.99), Logical(10.5)},
    // 0001-01-01, 9999-12-31 (Python: date(9999, 12, 31).toordinal() == 3652059), today
    {7, true, I(1), I(3652059), I(TodayMarker), Logical<std::int32_t>(1), Logical<std::int32_t>(3652059),
     Logical<std::int32_t>(-1)},
    {8, false, I(0), I(86399999), I(NowMarker), Logical<std::int32_t>(0), Logical<std::int32_t>(86399999),
     Logical<std::int32_t>(-1)},
    // 0001-01-01 00:00, 9999-12-31 23:59:59.999 (3652059 * 86400000 + 86399999), now
    {9, false, F(86400000), F(315537983999999.0), F(0), Logical(86400000.0), Logical(315537983999999.0),
     Logical(0.0)},
    {10, false, I(0), I(1), I(1), Logical<std::int16_t>(0), Logical<std::int16_t>(1), Logical<std::int16_t>(1)},
    {11, true, std::nullopt, std::nullopt, std::nullopt, "", "", ""},
    {12, false, std::nullopt, I(500), std::nullopt, "", Logical<std::int16_t>(500), ""},
    // BCD has no logical value here: the flag without the value.
    {14, false, B("1.50"), std::nullopt, std::nullopt, std::string(256, '\0'), "", ""},
    {15, false, B(std::string("\x01\x00\x02", 3)), B("\xff\xff\xff\xff"), std::nullopt,
     LogicalText(std::string("\x01\x00\x02\x00", 4)), LogicalText("\xff\xff\xff\xff"), ""},
};

// Writes the table Name into Folder with the checks above (or none) and patches today and now in.
void WriteChecked(const std::string& Folder, const std::string& Name, bool WithChecks,
                  std::vector<TPxColumn> Columns = CheckedColumns) {
    TPxTable T;
    T.Folder = Folder;
    T.Name = Name;
    T.Columns = std::move(Columns);
    T.CodePage = 437;
    T.Rows = sample::SeededRows(T.Columns, 0, 5, 77, "abcxyz");
    if (WithChecks)
        for (const TCheckCase& C : CheckCases)
            T.Checks.push_back({C.Field, C.Required, C.Min, C.Max, C.Default, "", ""});
    sample::WriteParadoxTable(T);
    if (WithChecks) {
        PatchOnce(Folder + "/" + Name + ".VAL", EncodeLong(TodayMarker), EncodeLong(-1));
        PatchOnce(Folder + "/" + Name + ".VAL", EncodeLong(NowMarker), EncodeLong(-1));
    }
}

void OpenTable(TParadoxTable& T, const std::string& Folder, const std::string& Name) {
    T.SetDatabaseName(Folder);
    T.SetTableName(Name);
    T.Open();
}

TEST(ParadoxModelChecksTest, EachCheckInItsLogicalForm) {
    proctest::TScratch Scratch;
    WriteChecked(Scratch.Path(), "Checked", true);

    // The table name is found without regard to case, as the table is.
    for (const char* Name : {"Checked.DB", "CHECKED.db"}) {
        SCOPED_TRACE(Name);
        std::unique_ptr<TBdeVChkList> List;
        ASSERT_EQ(BdeOpenVChkList(Scratch.Path(), Name, "PARADOX", List), 0);
        ASSERT_TRUE(List);
        for (const TCheckCase& C : CheckCases) {
            SCOPED_TRACE("field " + std::to_string(C.Field));
            TBdeVChkDesc D;
            ASSERT_EQ(BdeGetNextVChk(List.get(), D), 0);
            EXPECT_EQ(D.FieldNo, C.Field);
            EXPECT_EQ(D.Required, C.Required ? 1 : 0);
            EXPECT_EQ(D.HasMin, C.Min ? 1 : 0);
            EXPECT_EQ(D.HasMax, C.Max ? 1 : 0);
            EXPECT_EQ(D.HasDefault, C.Default ? 1 : 0);
            EXPECT_EQ(Buffer(D.MinValue), C.Min ? C.WantMin : std::string(256, '\0'));
            EXPECT_EQ(Buffer(D.MaxValue), C.Max ? C.WantMax : std::string(256, '\0'));
            EXPECT_EQ(Buffer(D.DefaultValue), C.Default ? C.WantDefault : std::string(256, '\0'));
        }
        TBdeVChkDesc D;
        EXPECT_EQ(BdeGetNextVChk(List.get(), D), bdeEndOfList);
        EXPECT_EQ(BdeGetNextVChk(List.get(), D), bdeEndOfList);
        EXPECT_EQ(BdeCloseVChkList(List), 0);
        EXPECT_FALSE(List);
        EXPECT_EQ(BdeGetNextVChk(List.get(), D), errVChkBadHandle);
    }

    std::unique_ptr<TBdeVChkList> List;
    EXPECT_EQ(BdeOpenVChkList(Scratch.Path(), "Checked.DB", "DBASE", List), errVChkTableType);
    EXPECT_EQ(BdeOpenVChkList(Scratch.Path(), "Missing.DB", "PARADOX", List), errParadoxTableMissing);
    EXPECT_FALSE(List);
}

TEST(ParadoxModelChecksTest, CursorPropsAndFieldDescsOfTheOpenTable) {
    proctest::TScratch Scratch;
    WriteChecked(Scratch.Path(), "Checked", true);
    WriteChecked(Scratch.Path(), "Plain", false);

    TParadoxTable Table(nullptr);
    TBdeCursorProps Props;
    TBdeFieldDesc Descs[15];
    Table.SetDatabaseName(Scratch.Path());
    Table.SetTableName("Checked.DB");
    EXPECT_EQ(BdeGetCursorProps(Table, Props), errVChkBadHandle) << "a closed table";
    EXPECT_EQ(BdeGetFieldDescs(Table, Descs, 15), errVChkBadHandle) << "a closed table";
    Table.Open();
    ASSERT_EQ(BdeGetCursorProps(Table, Props), 0);
    EXPECT_EQ(Props.Fields, 15);
    EXPECT_EQ(Props.ValChecks, static_cast<std::int32_t>(CheckCases.size()));
    EXPECT_EQ(Props.TableType, "PARADOX");

    EXPECT_EQ(BdeGetFieldDescs(Table, Descs, 14), errVChkBadHandle) << "too few descriptions";
    ASSERT_EQ(BdeGetFieldDescs(Table, Descs, 15), 0);
    const std::uint16_t Types[] = {fldZSTRING, fldINT16, fldINT32, fldINT32, fldFLOAT, fldFLOAT, fldDATE, fldTIME,
                                   fldTIMESTAMP, fldBOOL, fldZSTRING, fldINT16, fldBLOB, fldBCD, fldBYTES};
    for (std::size_t F = 0; F < 15; ++F) {
        EXPECT_EQ(Descs[F].FieldNo, F + 1);
        EXPECT_EQ(Descs[F].Name, CheckedColumns[F].Name);
        EXPECT_EQ(Descs[F].FieldType, Types[F]) << CheckedColumns[F].Name;
    }
    EXPECT_EQ(Descs[0].Units1, 20);    // characters
    EXPECT_EQ(Descs[13].Units1, 2);    // decimals
    EXPECT_EQ(Descs[14].Units1, 4);    // bytes

    // A table without a .VAL has no checks.
    TParadoxTable Plain(nullptr);
    OpenTable(Plain, Scratch.Path(), "Plain.DB");
    ASSERT_FALSE(std::filesystem::exists(Scratch.File("Plain.VAL")));
    ASSERT_EQ(BdeGetCursorProps(Plain, Props), 0);
    EXPECT_EQ(Props.Fields, 15);
    EXPECT_EQ(Props.ValChecks, 0);
    std::unique_ptr<TBdeVChkList> List;
    ASSERT_EQ(BdeOpenVChkList(Scratch.Path(), "Plain.DB", "paradox", List), 0);
    TBdeVChkDesc D;
    EXPECT_EQ(BdeGetNextVChk(List.get(), D), bdeEndOfList);
}

// The checks' day numbers, times and time stamps decode to the calendar (Python: date(1999, 12, 31).toordinal()
// == 730119).
TEST(ParadoxModelChecksTest, CheckValuesDecodeToTheCalendar) {
    std::uint16_t Month = 0, Day = 0, Hour = 0, Minute = 0, Ms = 0;
    std::int16_t Year = 0;
    struct TDateCase {
        std::int32_t Days;
        int Y, M, D;
    };
    for (const TDateCase& C : {TDateCase{1, 1, 1, 1}, {730119, 1999, 12, 31}, {3652059, 9999, 12, 31},
                               {738945, 2024, 2, 29}, {59, 1, 2, 28}, {60, 1, 3, 1}}) {
        ASSERT_EQ(BdeDateDecode(C.Days, Month, Day, Year), 0);
        EXPECT_EQ(Year, C.Y);
        EXPECT_EQ(Month, C.M);
        EXPECT_EQ(Day, C.D) << C.Days;
    }
    EXPECT_EQ(BdeDateDecode(-1, Month, Day, Year), errBdeDateTimeRange) << "today is no day of the calendar";
    ASSERT_EQ(BdeTimeDecode(86399999, Hour, Minute, Ms), 0);
    EXPECT_EQ(Hour, 23);
    EXPECT_EQ(Minute, 59);
    EXPECT_EQ(Ms, 59999);
    EXPECT_EQ(BdeTimeDecode(-1, Hour, Minute, Ms), errBdeDateTimeRange);
    std::int32_t Date = 0, Time = 0;
    ASSERT_EQ(BdeTimeStampDecode(315537983999999.0, Date, Time), 0);
    EXPECT_EQ(Date, 3652059);
    EXPECT_EQ(Time, 86399999);
    ASSERT_EQ(BdeTimeStampDecode(86400000.0, Date, Time), 0);
    EXPECT_EQ(Date, 1);
    EXPECT_EQ(Time, 0);
    EXPECT_EQ(BdeTimeStampDecode(0.0, Date, Time), errBdeDateTimeRange) << "now";
}

// A .VAL written for other fields than the table's: the operations refuse it, the table still opens.
TEST(ParadoxModelChecksTest, ValOfOtherFieldsIsAMismatch) {
    proctest::TScratch Scratch;
    const std::string Source = Scratch.File("source");
    std::filesystem::create_directory(Source);
    WriteChecked(Source, "Checked", true);

    struct TCase {
        const char* What;
        std::vector<TPxColumn> Columns;
        std::int32_t Want;
    };
    std::vector<TPxColumn> OtherType = CheckedColumns, OtherSize = CheckedColumns, Fewer = CheckedColumns,
                           More = CheckedColumns, OtherNames = CheckedColumns;
    OtherType[2].Type = TPxType::Number;   // Long to Number
    OtherSize[0].Size = 21;
    Fewer.pop_back();
    More.push_back({"Extra", TPxType::Long, 0});
    for (TPxColumn& C : OtherNames) C.Name += "2";
    const TCase Cases[] = {
        {"the same fields", CheckedColumns, 0},
        {"the same types and sizes under other names", OtherNames, 0},
        {"a field of another type", OtherType, errVChkFieldMismatch},
        {"an Alpha field of another size", OtherSize, errVChkFieldMismatch},
        {"a field fewer", Fewer, errVChkFieldMismatch},
        {"a field more", More, errVChkFieldMismatch},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        const std::string Folder = Scratch.File("t");
        std::filesystem::remove_all(Folder);
        std::filesystem::create_directory(Folder);
        WriteChecked(Folder, "Checked", false, Case.Columns);
        std::filesystem::copy_file(Source + "/Checked.VAL", Folder + "/Checked.VAL");

        std::unique_ptr<TBdeVChkList> List;
        EXPECT_EQ(BdeOpenVChkList(Folder, "Checked.DB", "PARADOX", List), Case.Want);
        EXPECT_EQ(static_cast<bool>(List), Case.Want == 0);
        TParadoxTable Table(nullptr);
        ASSERT_NO_THROW(OpenTable(Table, Folder, "Checked.DB"));
        TBdeCursorProps Props;
        EXPECT_EQ(BdeGetCursorProps(Table, Props), Case.Want);
        if (Case.Want == 0) {
            EXPECT_EQ(Props.ValChecks, static_cast<std::int32_t>(CheckCases.size()));
        }
    }
}

// The .VAL of a 4.x table (version 0x09) and of a 5.x table (0x0B beside a 0x0B header) read as a 7.x one does.
TEST(ParadoxModelChecksTest, ChecksOfEveryFileVersion) {
    const std::vector<TPxColumn> Cols = {{"Name", TPxType::Alpha, 8}, {"Born", TPxType::Date, 0},
                                         {"Qty", TPxType::Short, 0},  {"Price", TPxType::Currency, 0},
                                         {"Ratio", TPxType::Number, 0}};
    for (int Version : {0x09, 0x0B, 0x0C}) {
        SCOPED_TRACE("file version " + std::to_string(Version));
        proctest::TScratch Scratch;
        TPxTable T;
        T.Folder = Scratch.Path();
        T.Name = "Old";
        T.Columns = Cols;
        T.FileVersion = Version;
        T.CodePage = 850;
        T.Rows = sample::SeededRows(Cols, 0, 3, 5, "abc");
        T.Checks = {{1, false, B("\xb7"), std::nullopt, B("z"), "", ""},   // 'À' in 850
                    {2, true, std::nullopt, I(730119), std::nullopt, "", ""},
                    {5, false, F(-2.5), F(2.5), std::nullopt, "", ""}};
        sample::WriteParadoxTable(T);
        ASSERT_EQ(static_cast<unsigned char>(proctest::Contents(Scratch.File("Old.VAL"))[1]),
                  Version == 0x09 ? 0x09 : 0x0B);

        std::unique_ptr<TBdeVChkList> List;
        ASSERT_EQ(BdeOpenVChkList(Scratch.Path(), "Old.DB", "PARADOX", List), 0);
        TBdeVChkDesc D;
        ASSERT_EQ(BdeGetNextVChk(List.get(), D), 0);
        EXPECT_EQ(D.FieldNo, 1);
        EXPECT_EQ(Buffer(D.MinValue), LogicalText("\xc0"));
        EXPECT_EQ(D.HasMax, 0);
        EXPECT_EQ(Buffer(D.DefaultValue), LogicalText("z"));
        ASSERT_EQ(BdeGetNextVChk(List.get(), D), 0);
        EXPECT_EQ(D.FieldNo, 2);
        EXPECT_EQ(D.Required, 1);
        EXPECT_EQ(D.HasMin, 0);
        EXPECT_EQ(Buffer(D.MaxValue), Logical<std::int32_t>(730119));
        ASSERT_EQ(BdeGetNextVChk(List.get(), D), 0);
        EXPECT_EQ(D.FieldNo, 5);
        EXPECT_EQ(Buffer(D.MinValue), Logical(-2.5));
        EXPECT_EQ(Buffer(D.MaxValue), Logical(2.5));
        EXPECT_EQ(BdeGetNextVChk(List.get(), D), bdeEndOfList);
    }
}

}  // namespace
