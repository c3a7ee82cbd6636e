// The validity-check file reader and the BDE check operations: files written by Paradox, a file with a value
// of every logical type written byte by byte from the format description (tests/data/paradox-val), damaged
// copies, and the date and time decoders against Python's calendar.
#include "host/bde/ParadoxChecks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "host/HostNativeErrors.h"
#include "host/bde/ParadoxTable.h"
#include "tests/bde/ParadoxTestSupport.h"

namespace {

using namespace host;
using namespace pxtest;
namespace fs = std::filesystem;

// Exercises the validity-check file reader and the BDE-style check operations built on it: the raw
// parser ParsePxValFile, the check list that BdeOpenVChkList opens, BdeGetNextVChk walks and
// BdeCloseVChkList frees, the cursor and field descriptions of an open TParadoxTable, the
// field-type mapping, and the date, time and timestamp decoders. Sample files are read as they
// are, while damaged variants are built by copying a table and its .VAL into a TScratch folder and
// patching bytes there. Every test that goes through the list API uses ReadChecks, so each of them
// also checks how the list ends and closes.
const std::string ValData = KVR_TEST_DATA_DIR "/paradox-val";

// Every check of a list.
std::vector<TBdeVChkDesc> ReadChecks(const std::string& Folder, const std::string& Table, std::int32_t& Result) {
    // Left empty when the open fails, so callers must check Result before they trust an empty
    // vector.
    std::vector<TBdeVChkDesc> Checks;
    std::unique_ptr<TBdeVChkList> List;
    // The table type string is checked by BdeOpenVChkList itself, and only a Paradox type is
    // served.
    Result = BdeOpenVChkList(Folder, Table, "PARADOX", List);
    if (Result != 0) return Checks;
    TBdeVChkDesc D;
    std::int32_t R;
    while ((R = BdeGetNextVChk(List.get(), D)) == 0) Checks.push_back(D);
    EXPECT_EQ(R, bdeEndOfList);
    // A second call past the end must keep returning the end code instead of failing or starting
    // over.
    EXPECT_EQ(BdeGetNextVChk(List.get(), D), bdeEndOfList);   // stays at the end
    EXPECT_EQ(BdeCloseVChkList(List), 0);
    // Closing takes the owning pointer by reference and resets it, so the list cannot be used
    // after it is closed.
    EXPECT_EQ(List, nullptr);
    return Checks;
}

// Reads the first sizeof(T) bytes of a 256-byte value buffer in host byte order. memcpy avoids
// alignment and aliasing trouble with the byte array, so for example a buffer starting 0x07 0x00
// gives 7 as an int16 on a little-endian host.
template <class T>
T ValueAs(const std::uint8_t (&Buffer)[256]) {
    T V;
    std::memcpy(&V, Buffer, sizeof V);
    return V;
}

// ---- files written by Paradox --------------------------------------------------------------------------------

struct TSampleCheck {
    // Field numbers are 1-based, as BdeGetNextVChk reports them.
    int FieldNo;
    bool Required;
    std::string Picture;
    // Name of the lookup table, or empty when the check has none.
    std::string Lookup;
};

struct TSampleVal {
    const char* Folder;
    const char* Table;
    // Passed straight to ParsePxValFile; the list API instead finds the file from the table name.
    const char* ValFile;
    // The version byte expected in the file header; only the values these samples hold are listed.
    int Version;
    // The number of fields described in the file's footer, which is not the same as the number of
    // checks.
    int Fields;
    // Expected checks in file order; an empty list means the file has fields but no checks.
    std::vector<TSampleCheck> Checks;
};

const std::vector<TSampleVal>& SampleVals() {
    // Built once, on the first call, and shared by both tests that walk the samples.
    static const std::vector<TSampleVal> Cases = {
        {"fields", "logical.db", "logical.val", 0x0B, 1, {{1, true, "", ""}}},
        {"db", "AREACODE.DB", "AREACODE.VAL", 0x09, 4, {{1, false, "###", ""}, {4, false, "&&", ""}}},
        {"joins", "multiple.db", "multiple.val", 0x0B, 4,
         {{2, true, "", ""}, {3, false, "[(*3{#}) ]*3{#}-*4{#}", ""}}},
        {"joins", "joinb.db", "joinb.val", 0x09, 1, {{1, false, "", "joina.db"}}},
        {"joins", "origin.db", "origin.val", 0x0B, 2, {{2, false, "", "destination.db"}}},
        {"joins", "A.db", "A.VAL", 0x0B, 1, {}},
        {"joins", "primary.db", "primary.val", 0x0B, 2, {}},
        {"joins", "C.DB", "C.VAL", 0x0B, 3, {{1, true, "", ""}, {2, true, "", ""}}},
        {"joins", "paradox-ascii.db", "paradox-ascii.val", 0x09, 1, {{1, true, "", ""}}},
    };
    // None of these samples sets a minimum or a maximum; the tests below rely on that.
    return Cases;
}

TEST(ParadoxValFile, ReadsTheChecksParadoxWrote) {
    for (const TSampleVal& S : SampleVals()) {
        SCOPED_TRACE(S.ValFile);
        const std::string Bytes = ReadBytes(Samples + "/" + S.Folder + "/" + S.ValFile);
        ASSERT_FALSE(Bytes.empty());
        TPxValFile Val;
        std::string Why;
        // Why is only filled when parsing fails, so it is streamed to explain the failure.
        ASSERT_EQ(ParsePxValFile(Bytes, Val, Why), 0) << Why;
        EXPECT_EQ(Val.Version, S.Version);
        // Compared as int because Fields is a container whose size is unsigned.
        EXPECT_EQ(static_cast<int>(Val.Fields.size()), S.Fields);
        ASSERT_EQ(Val.Checks.size(), S.Checks.size());
        for (std::size_t I = 0; I < S.Checks.size(); ++I) {
            const TPxValCheck& C = Val.Checks[I];
            EXPECT_EQ(C.FieldNo, S.Checks[I].FieldNo) << I;
            EXPECT_EQ(C.Required, S.Checks[I].Required) << I;
            EXPECT_EQ(C.Picture, S.Checks[I].Picture) << I;
            EXPECT_EQ(C.LookupTable, S.Checks[I].Lookup) << I;
            EXPECT_FALSE(C.HasMin) << I;
            EXPECT_FALSE(C.HasMax) << I;
        }
        // Only logical.val holds a default: true.
        const bool IsLogical = std::string(S.ValFile) == "logical.val";
        for (const TPxValCheck& C : Val.Checks) {
            EXPECT_EQ(C.HasDefault, IsLogical);
            if (IsLogical) {
                // The file-level Default keeps the raw stored byte, whereas the list API hands
                // back the decoded value.
                EXPECT_EQ(C.Default, std::string("\x81"));
            }
        }
    }
}

TEST(ParadoxValFile, BdeCheckListGivesTheSameChecks) {
    for (const TSampleVal& S : SampleVals()) {
        SCOPED_TRACE(S.ValFile);
        std::int32_t R = -1;
        // The list is opened from the folder and the .DB name, not from the .VAL name, which may
        // differ in case, for example AREACODE.DB beside AREACODE.VAL.
        const auto Checks = ReadChecks(Samples + "/" + S.Folder, S.Table, R);
        ASSERT_EQ(R, 0);
        ASSERT_EQ(Checks.size(), S.Checks.size());
        for (std::size_t I = 0; I < Checks.size(); ++I) {
            EXPECT_EQ(Checks[I].FieldNo, S.Checks[I].FieldNo);
            // The descriptor keeps flags as integers, so any nonzero value counts as required.
            EXPECT_EQ(Checks[I].Required != 0, S.Checks[I].Required);
            EXPECT_EQ(Checks[I].HasMin, 0);
            EXPECT_EQ(Checks[I].HasMax, 0);
        }
    }
    std::int32_t R = -1;
    // The table name differs from the stored file name logical.db only in case, yet it must still
    // open.
    const auto Logical = ReadChecks(Samples + "/fields", "LOGICAL.DB", R);   // the table found without regard to case
    ASSERT_EQ(R, 0);
    ASSERT_EQ(Logical.size(), 1u);
    EXPECT_EQ(Logical[0].HasDefault, 1);
    // The stored default byte comes back decoded as a 16-bit value of 1, which is true.
    EXPECT_EQ(ValueAs<std::int16_t>(Logical[0].DefaultValue), 1);
}

TEST(ParadoxValFile, CursorPropsCountFieldsAndChecksOfTheOpenTable) {
    struct TCase {
        const char* Folder;
        const char* Table;
        int Fields;
        int Checks;
    };
    for (const TCase& C : {TCase{"fields", "logical.db", 1, 1}, TCase{"db", "AREACODE.DB", 4, 2},
                           TCase{"joins", "C.DB", 3, 2}, TCase{"joins", "A.db", 1, 0},
                           TCase{"fields", "long.db", 2, 0}}) {   // long.db has no .VAL
        SCOPED_TRACE(C.Table);
        // Constructed with no owner. BdeGetCursorProps refuses it until Open has succeeded.
        TParadoxTable T(nullptr);
        TBdeCursorProps Props;
        EXPECT_EQ(BdeGetCursorProps(T, Props), errVChkBadHandle);   // closed
        T.SetDatabaseName(Samples + "/" + C.Folder);
        T.SetTableName(C.Table);
        T.Open();
        ASSERT_EQ(BdeGetCursorProps(T, Props), 0);
        EXPECT_EQ(Props.Fields, C.Fields);
        // Counts the checks in the table's .VAL, which is 0 for long.db because no such file
        // exists beside it.
        EXPECT_EQ(Props.ValChecks, C.Checks);
        EXPECT_EQ(Props.TableType, "PARADOX");
    }
}

TEST(ParadoxValFile, ListOperationsRefuseWhatTheyCannotServe) {
    std::unique_ptr<TBdeVChkList> List;
    EXPECT_EQ(BdeOpenVChkList(Samples + "/fields", "logical.db", "DBASE", List), errVChkTableType);
    EXPECT_EQ(List, nullptr);
    // The table type is matched without regard to case.
    EXPECT_EQ(BdeOpenVChkList(Samples + "/fields", "logical.db", "paradox", List), 0);
    EXPECT_NE(List, nullptr);
    // A failed open resets a list that already held a value, so no stale list survives the
    // failure.
    EXPECT_EQ(BdeOpenVChkList(Samples + "/fields", "nosuch.db", "PARADOX", List), errParadoxTableMissing);
    EXPECT_EQ(List, nullptr);
    TBdeVChkDesc D;
    EXPECT_EQ(BdeGetNextVChk(nullptr, D), errVChkBadHandle);
    // List is null here after the failed open, and closing a null list still returns 0.
    EXPECT_EQ(BdeCloseVChkList(List), 0);   // an empty list closes too

    // A table without a .VAL has an empty list.
    std::int32_t R = -1;
    // A missing .VAL is not an error: the open succeeds and the walk ends at once.
    EXPECT_TRUE(ReadChecks(Samples + "/fields", "long.db", R).empty());
    EXPECT_EQ(R, 0);
}

TEST(ParadoxValFile, FieldDescsOfAnOpenTable) {
    TParadoxTable T(nullptr);
    TBdeFieldDesc Descs[4];
    EXPECT_EQ(BdeGetFieldDescs(T, Descs, 4), errVChkBadHandle);
    T.SetDatabaseName(Samples + "/db");
    T.SetTableName("AREACODE.DB");
    T.Open();
    // A buffer for 3 descriptors cannot hold the table's 4 fields, so the call fails instead of
    // writing a partial result.
    EXPECT_EQ(BdeGetFieldDescs(T, Descs, 3), errVChkBadHandle);   // too small
    EXPECT_EQ(BdeGetFieldDescs(T, nullptr, 4), errVChkBadHandle);
    // The descriptors come in field order, numbered from 1, for example Country is the second
    // field with Units1 30, the size of its Alpha field.
    ASSERT_EQ(BdeGetFieldDescs(T, Descs, 4), 0);
    const char* Names[] = {"Area Code", "Country", "Full State", "State"};
    const int Units[] = {3, 30, 21, 2};
    for (int I = 0; I < 4; ++I) {
        EXPECT_EQ(Descs[I].FieldNo, I + 1);
        EXPECT_EQ(Descs[I].Name, Names[I]);
        // Every field of this table is Alpha, which maps to fldZSTRING.
        EXPECT_EQ(Descs[I].FieldType, fldZSTRING);
        EXPECT_EQ(Descs[I].Units1, Units[I]);
    }
}

// ---- a check of every logical type (tests/data/paradox-val/make_types.py) -----------------------------------

TEST(ParadoxValFile, ValuesOfEveryLogicalType) {
    std::int32_t R = -1;
    const auto Checks = ReadChecks(ValData, "TYPES.DB", R);
    ASSERT_EQ(R, 0);
    ASSERT_EQ(Checks.size(), 10u);
    // The generated table has one check per field, so the checks' field numbers run 1 to 10 in
    // order.
    for (std::size_t I = 0; I < Checks.size(); ++I) EXPECT_EQ(Checks[I].FieldNo, I + 1);
    const auto Has = [](const TBdeVChkDesc& D) {
        // Packs the four flags into one vector, so a single comparison checks which parts a check
        // has.
        return std::vector<int>{D.Required, D.HasMin, D.HasMax, D.HasDefault};
    };

    // Alpha(10), cp 850: "Ab", "Zz", "Caf\x82" = "Café" in Windows-1252, each ending in a zero.
    EXPECT_EQ(Has(Checks[0]), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_STREQ(reinterpret_cast<const char*>(Checks[0].MinValue), "Ab");
    EXPECT_STREQ(reinterpret_cast<const char*>(Checks[0].MaxValue), "Zz");
    // The stored cp 850 byte comes back converted, so the minimum, maximum and default are
    // zero-terminated Windows-1252 strings.
    EXPECT_STREQ(reinterpret_cast<const char*>(Checks[0].DefaultValue), "Caf\xE9");
    // Short
    EXPECT_EQ(Has(Checks[1]), (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(ValueAs<std::int16_t>(Checks[1].MinValue), -100);
    EXPECT_EQ(ValueAs<std::int16_t>(Checks[1].MaxValue), 1000);
    EXPECT_EQ(ValueAs<std::int16_t>(Checks[1].DefaultValue), 7);
    // Long (with a lookup after its values)
    EXPECT_EQ(ValueAs<std::int32_t>(Checks[2].MinValue), -2000000);
    EXPECT_EQ(ValueAs<std::int32_t>(Checks[2].MaxValue), 2000000000);
    EXPECT_EQ(ValueAs<std::int32_t>(Checks[2].DefaultValue), 123456);
    // Number
    EXPECT_EQ(ValueAs<double>(Checks[3].MinValue), -1.5);
    EXPECT_EQ(ValueAs<double>(Checks[3].MaxValue), 1e6);
    EXPECT_EQ(ValueAs<double>(Checks[3].DefaultValue), 3.25);
    // Currency: a default of zero is a value, not a blank
    EXPECT_EQ(Has(Checks[4]), (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(ValueAs<double>(Checks[4].MinValue), -10.5);
    EXPECT_EQ(ValueAs<double>(Checks[4].MaxValue), 99999.99);
    EXPECT_EQ(ValueAs<double>(Checks[4].DefaultValue), 0.0);
    // Date: Python's date.toordinal() of 1999-12-31, 2018-01-01, 2000-02-29
    EXPECT_EQ(Has(Checks[5]), (std::vector<int>{1, 1, 1, 1}));
    // Dates come back as day counts in which 1 is 0001-01-01, the same numbering as Python's
    // toordinal.
    EXPECT_EQ(ValueAs<std::int32_t>(Checks[5].MinValue), 730119);
    EXPECT_EQ(ValueAs<std::int32_t>(Checks[5].MaxValue), 736695);
    EXPECT_EQ(ValueAs<std::int32_t>(Checks[5].DefaultValue), 730179);
    // Time: 08:00, 17:30:00.500, 12:00
    EXPECT_EQ(ValueAs<std::int32_t>(Checks[6].MinValue), 28800000);
    EXPECT_EQ(ValueAs<std::int32_t>(Checks[6].MaxValue), 63000500);
    EXPECT_EQ(ValueAs<std::int32_t>(Checks[6].DefaultValue), 43200000);
    // Timestamp: 2020-02-01 01:00:01, 9999-12-31 23:59:59.999, 0001-01-01 00:00
    EXPECT_EQ(ValueAs<double>(Checks[7].MinValue), 63716202001000.0);
    EXPECT_EQ(ValueAs<double>(Checks[7].MaxValue), 315537983999999.0);
    EXPECT_EQ(ValueAs<double>(Checks[7].DefaultValue), 86400000.0);
    // Logical: required, default false
    EXPECT_EQ(Has(Checks[8]), (std::vector<int>{1, 0, 0, 1}));
    EXPECT_EQ(ValueAs<std::int16_t>(Checks[8].DefaultValue), 0);
    // AutoInc: minimum and maximum only
    EXPECT_EQ(Has(Checks[9]), (std::vector<int>{0, 1, 1, 0}));
    EXPECT_EQ(ValueAs<std::int32_t>(Checks[9].MinValue), 10);
    EXPECT_EQ(ValueAs<std::int32_t>(Checks[9].MaxValue), 99999);
    // A check without a default leaves the whole default buffer zeroed.
    for (std::uint8_t B : Checks[9].DefaultValue) ASSERT_EQ(B, 0);

    // The file level: the picture and the lookup follow the values.
    TPxValFile Val;
    std::string Why;
    ASSERT_EQ(ParsePxValFile(ReadBytes(ValData + "/TYPES.VAL"), Val, Why), 0) << Why;
    EXPECT_EQ(Val.Checks[0].Picture, "&*?");
    // At the file level the Alpha default is the raw cp 850 field value, padded with zero bytes to
    // the field's size of 10.
    EXPECT_EQ(Val.Checks[0].Default, std::string("Caf\x82\0\0\0\0\0\0", 10));   // as stored
    // A lookup may follow the values of a check that has no picture.
    EXPECT_EQ(Val.Checks[2].LookupTable, "other.db");
    EXPECT_EQ(Val.Checks[2].Picture, "");
}

TEST(ParadoxValFile, ABlankValueIsNoBound) {
    // Short's minimum, -100, stands as 7F 9C (big-endian, sign bit flipped); made blank, it is no bound, never
    // a stand-in value, and the field's other values stay.
    TScratch Dir;
    fs::copy_file(ValData + "/TYPES.DB", Dir / "TYPES.DB");
    std::string Val = ReadBytes(ValData + "/TYPES.VAL");
    // The pattern must occur exactly once, so that zeroing it changes only Short's minimum and no
    // other byte that happens to match.
    const std::size_t At = Val.find(std::string("\x7F\x9C", 2));
    ASSERT_NE(At, std::string::npos);
    ASSERT_EQ(Val.find(std::string("\x7F\x9C", 2), At + 1), std::string::npos);
    // Two zero bytes are the blank form of a Short value.
    Val[At] = Val[At + 1] = 0;
    WriteBytes(Dir / "TYPES.VAL", Val);
    std::int32_t R = -1;
    const auto Checks = ReadChecks(Dir.Path(), "TYPES.DB", R);
    ASSERT_EQ(R, 0);
    ASSERT_EQ(Checks.size(), 10u);
    EXPECT_EQ(Checks[1].HasMin, 0);
    // Only the minimum is gone; the maximum and the default of the same check are still read.
    EXPECT_EQ(Checks[1].HasMax, 1);
    EXPECT_EQ(ValueAs<std::int16_t>(Checks[1].MaxValue), 1000);
    EXPECT_EQ(Checks[1].HasDefault, 1);
}

TEST(ParadoxValFile, LogicalTypesOfTheFieldTypes) {
    const std::pair<std::uint8_t, std::uint16_t> Cases[] = {
        {pxfAlpha, fldZSTRING},    {pxfDate, fldDATE},      {pxfShort, fldINT16},    {pxfLong, fldINT32},
        {pxfCurrency, fldFLOAT},   {pxfNumber, fldFLOAT},   {pxfLogical, fldBOOL},   {pxfMemo, fldBLOB},
        {pxfBlob, fldBLOB},        {pxfFmtMemo, fldBLOB},   {pxfOle, fldBLOB},       {pxfGraphic, fldBLOB},
        {pxfTime, fldTIME},        {pxfTimestamp, fldTIMESTAMP}, {pxfAutoInc, fldINT32}, {pxfBCD, fldBCD},
        {pxfBytes, fldBYTES},      {0x00, fldUNKNOWN},      {0x07, fldUNKNOWN},      {0x19, fldUNKNOWN},
        {0xFF, fldUNKNOWN},
    };
    // Each Alpha, Currency and Number type maps to its own type, while all five blob-like kinds
    // map to fldBLOB and any code not listed as a type gives fldUNKNOWN.
    for (const auto& [Px, Logical] : Cases) EXPECT_EQ(BdeLogicalType(Px), Logical) << int(Px);
}

// ---- damaged files -------------------------------------------------------------------------------------------

TEST(ParadoxValFile, DamagedFilesFailWithTheirCause) {
    // logical.val: 176 bytes, footer at 0x52 (1 field: Logical, size 1); its check at 0x35, value at 0x51.
    const std::string Logical = ReadBytes(Samples + "/fields/logical.val");
    ASSERT_EQ(Logical.size(), 176u);
    // The footer's offset is a 32-bit value at 0x09. The damage cases below assume this layout, so
    // the test stops if the sample has changed.
    ASSERT_EQ(GetU32(Logical, 0x09), 0x52u);
    // AREACODE.VAL: footer at 0x74 with 4 Alpha fields.
    const std::string Area = ReadBytes(Samples + "/db/AREACODE.VAL");
    ASSERT_EQ(GetU32(Area, 0x09), 0x74u);

    struct TCase {
        const char* Name;
        const std::string* Base;
        std::function<void(std::string&)> Damage;
        // Zero means the file is well formed on its own, and only the comparison with the table
        // can reject it.
        std::int32_t Parse;      // ParsePxValFile's result
        // Every case expects the list to stay null, because no partial list is handed out on
        // failure.
        std::int32_t Open;       // BdeOpenVChkList's result (with the table the file belongs to)
    };
    // Most damage is caught by the parser alone, so both calls return the same code. The two type
    // and size cases parse cleanly and fail only when opened against the real table.
    const TCase Cases[] = {
        {"version 0x08", &Logical, [](std::string& B) { B[1] = 0x08; }, errVChkVersion, errVChkVersion},
        {"version 0x0C", &Logical, [](std::string& B) { B[1] = 0x0C; }, errVChkVersion, errVChkVersion},
        {"cut inside the header", &Logical, [](std::string& B) { B.resize(0x30); }, errVChkDamaged, errVChkDamaged},
        {"empty", &Logical, [](std::string& B) { B.clear(); }, errVChkDamaged, errVChkDamaged},
        {"cut inside the footer's names", &Logical, [](std::string& B) { B.resize(B.size() - 2); },
         errVChkDamaged, errVChkDamaged},
        {"cut inside the footer's table name", &Logical, [](std::string& B) { B.resize(0x52 + 12); },
         errVChkDamaged, errVChkDamaged},
        {"footer beyond the end", &Logical, [](std::string& B) { PutU32(B, 0x09, 176); }, errVChkDamaged,
         errVChkDamaged},
        {"footer far beyond the end", &Logical, [](std::string& B) { PutU32(B, 0x09, 0xFFFFFFF0u); },
         errVChkDamaged, errVChkDamaged},
        {"footer inside the header", &Logical, [](std::string& B) { PutU32(B, 0x09, 0x10); }, errVChkDamaged,
         errVChkDamaged},
        {"footer with no fields", &Logical, [](std::string& B) { B[0x52] = 0; }, errVChkDamaged, errVChkDamaged},
        {"footer with more fields than the file holds", &Logical, [](std::string& B) { B[0x53] = 0x40; },
         errVChkDamaged, errVChkDamaged},
        {"more checks than fit before the footer", &Logical, [](std::string& B) { B[2] = 2; }, errVChkDamaged,
         errVChkDamaged},
        {"a value running into the footer", &Logical, [](std::string& B) { PutU32(B, 0x35 + 0x0C, 1); },
         errVChkDamaged, errVChkDamaged},   // a minimum as well: the default then overlaps the footer
        {"a check naming a field beyond the footer's", &Logical, [](std::string& B) { B[0x35] = 1; },
         errVChkFieldMismatch, errVChkFieldMismatch},
        {"a check naming field 256", &Logical, [](std::string& B) { B[0x35] = '\xFF'; }, errVChkFieldMismatch,
         errVChkFieldMismatch},
        {"a field type other than the table's", &Logical,
         [](std::string& B) { B[0x52 + 6 + 2] = 0x01; },   // Logical -> Alpha(1)
         0, errVChkFieldMismatch},
        {"a field size other than the table's", &Area,
         [](std::string& B) { B[0x74 + 6 + 8 + 3] = 31; },   // Country Alpha(30) -> Alpha(31)
         0, errVChkFieldMismatch},
        {"a picture running into the footer", &Area, [](std::string& B) { B[0x36] = 0x7F; }, errVChkDamaged,
         errVChkDamaged},
        {"a lookup running into the footer", &Area, [](std::string& B) { PutU32(B, 0x35 + 4, 1); },
         errVChkDamaged, errVChkDamaged},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Each case damages its own copy, so the base bytes stay intact for the cases that follow.
        std::string Bytes = *C.Base;
        C.Damage(Bytes);
        TPxValFile Val;
        std::string Why;
        EXPECT_EQ(ParsePxValFile(Bytes, Val, Why), C.Parse);
        if (C.Parse != 0) {
            // Every parse failure must leave a reason in Why.
            EXPECT_FALSE(Why.empty());
        }

        TScratch Dir;
        const bool IsLogical = C.Base == &Logical;
        const std::string Table = IsLogical ? "logical.db" : "AREACODE.DB";
        fs::copy_file(Samples + (IsLogical ? "/fields/" : "/db/") + Table, Dir / Table);
        // The .VAL is written under the name the table looks for, beside a fresh copy of its
        // table.
        WriteBytes(Dir / (IsLogical ? "logical.val" : "AREACODE.VAL"), Bytes);
        std::unique_ptr<TBdeVChkList> List;
        EXPECT_EQ(BdeOpenVChkList(Dir.Path(), Table, "PARADOX", List), C.Open);
        EXPECT_EQ(List, nullptr);
    }
}

TEST(ParadoxValFile, ChecksOfAnotherTableDoNotMatch) {
    // time.db (one Time field) beside logical.val (one Logical field): the footer's field is not the table's.
    TScratch Dir;
    fs::copy_file(Samples + "/fields/time.db", Dir / "time.db");
    // The .VAL is found by the table's base name, so a renamed copy of another table's file is
    // picked up and then rejected when its fields are compared.
    fs::copy_file(Samples + "/fields/logical.val", Dir / "time.val");
    std::unique_ptr<TBdeVChkList> List;
    EXPECT_EQ(BdeOpenVChkList(Dir.Path(), "time.db", "PARADOX", List), errVChkFieldMismatch);
    // C.DB (3 Long fields) beside A.VAL (1 Long field): another field count.
    fs::copy_file(Samples + "/joins/C.DB", Dir / "C.DB");
    fs::copy_file(Samples + "/joins/A.VAL", Dir / "C.VAL");
    // A footer whose field count differs from the table's is a mismatch, even when the field types
    // agree.
    EXPECT_EQ(BdeOpenVChkList(Dir.Path(), "C.DB", "PARADOX", List), errVChkFieldMismatch);
    // An open table's cursor properties pass the failure on.
    TParadoxTable T(nullptr);
    T.SetDatabaseName(Dir.Path());
    T.SetTableName("C.DB");
    T.Open();
    TBdeCursorProps Props;
    // BdeGetCursorProps reads the .VAL to count checks, so it returns the mismatch instead of a
    // count.
    EXPECT_EQ(BdeGetCursorProps(T, Props), errVChkFieldMismatch);
}

TEST(ParadoxValFile, AValFileThatCannotBeReadIsAReadFailure) {
    // A folder named like the table's .VAL is found as its family's file but cannot be read.
    TScratch Dir;
    fs::copy_file(Samples + "/fields/logical.db", Dir / "logical.db");
    fs::create_directory(Dir / "logical.val");
    std::unique_ptr<TBdeVChkList> List;
    // The name exists but cannot be read as a file, which differs from a missing .VAL, where the
    // open succeeds with no checks.
    EXPECT_EQ(BdeOpenVChkList(Dir.Path(), "logical.db", "PARADOX", List), errVChkFileRead);
    // A damaged table header is the table's failure, named by its code.
    std::string Db = ReadBytes(Samples + "/fields/logical.db");
    Db[0x00] = 7;   // record size 7 for one Logical field
    WriteBytes(Dir / "logical.db", Db);
    // With the .VAL gone, the failure can only come from the table's own header.
    fs::remove(Dir / "logical.val");
    // The table's own error code is passed through rather than mapped to a validity-check code.
    EXPECT_EQ(BdeOpenVChkList(Dir.Path(), "logical.db", "PARADOX", List), errParadoxDamaged);
}

// ---- the date and time decoders -------------------------------------------------------------------------------

TEST(BdeDateTime, DateDecodeAgreesWithPythonsFromordinal) {
    // date.fromordinal(N) for each N, from Python 3.
    struct TCase {
        std::int32_t Day;
        // Named Dayy so it does not clash with the Day count above.
        int Year, Month, Dayy;
    };
    const TCase Cases[] = {
        {1, 1, 1, 1},           {59, 1, 2, 28},          {60, 1, 3, 1},          {365, 1, 12, 31},
        {366, 2, 1, 1},         {1461, 4, 12, 31},       {36524, 100, 12, 31},   {36525, 101, 1, 1},
        {146097, 400, 12, 31},  {146098, 401, 1, 1},     {693594, 1899, 12, 30}, {693596, 1900, 1, 1},
        {693655, 1900, 3, 1},   {730119, 1999, 12, 31},  {730120, 2000, 1, 1},   {730179, 2000, 2, 29},
        {730180, 2000, 3, 1},   {736695, 2018, 1, 1},    {737456, 2020, 2, 1},   {738580, 2023, 3, 1},
        {3652059, 9999, 12, 31},
    };
    for (const TCase& C : Cases) {
        std::uint16_t M = 0, D = 0;
        std::int16_t Y = 0;
        ASSERT_EQ(BdeDateDecode(C.Day, M, D, Y), 0) << C.Day;
        EXPECT_EQ(Y, C.Year) << C.Day;
        EXPECT_EQ(M, C.Month) << C.Day;
        EXPECT_EQ(D, C.Dayy) << C.Day;
    }
    // The valid range is 1 (0001-01-01) through 3652059 (9999-12-31); 0, negatives and later days
    // are rejected.
    for (std::int32_t Bad : {0, -1, 3652060, INT32_MIN, INT32_MAX}) {
        std::uint16_t M = 0, D = 0;
        std::int16_t Y = 0;
        EXPECT_EQ(BdeDateDecode(Bad, M, D, Y), errBdeDateTimeRange) << Bad;
    }
}

TEST(BdeDateTime, DateDecodeWalksEveryDayOfFourCenturies) {
    // Day after day the decoded date moves by one calendar day (month lengths and leap years by the Gregorian
    // rule); the count starts at 0001-01-01 and ends at Python's toordinal() of 0401-01-01, 146098.
    int Y = 1, M = 1, D = 1;
    // The Gregorian rule: for example 1900 is not a leap year but 2000 is.
    const auto Leap = [](int Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; };
    const int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 400 years hold 146097 days, so day 146098 is the first day of year 401 and all four century
    // cases are covered.
    for (std::int32_t N = 1; N <= 146098; ++N) {
        std::uint16_t GM = 0, GD = 0;
        std::int16_t GY = 0;
        ASSERT_EQ(BdeDateDecode(N, GM, GD, GY), 0);
        // ASSERT rather than EXPECT stops at the first wrong day instead of reporting thousands of
        // failures after it.
        ASSERT_TRUE(GY == Y && GM == M && GD == D) << N << ": " << GY << "-" << GM << "-" << GD;
        const int Length = Days[M - 1] + (M == 2 && Leap(Y) ? 1 : 0);
        if (++D > Length) {
            D = 1;
            if (++M > 12) {
                M = 1;
                ++Y;
            }
        }
    }
    // After the last day, 0401-01-01, the counters only moved D forward, so Y is still 401.
    EXPECT_EQ(Y, 401);
}

TEST(BdeDateTime, TimeAndTimeStampDecode) {
    struct TCase {
        std::int32_t Ms;
        int H, Min, MsOfMinute;
    };
    // The third output is the millisecond within the minute, seconds included, for example
    // 33925000 is 9*3600000 + 25*60000 + 25000.
    for (const TCase& C : {TCase{0, 0, 0, 0}, TCase{3601000, 1, 0, 1000}, TCase{10803000, 3, 0, 3000},
                           TCase{33925000, 9, 25, 25000}, TCase{63000500, 17, 30, 500},
                           TCase{86399999, 23, 59, 59999}}) {
        std::uint16_t H = 0, M = 0, Ms = 0;
        ASSERT_EQ(BdeTimeDecode(C.Ms, H, M, Ms), 0) << C.Ms;
        EXPECT_EQ(H, C.H);
        EXPECT_EQ(M, C.Min);
        EXPECT_EQ(Ms, C.MsOfMinute);
    }
    std::uint16_t H, M, Ms;
    EXPECT_EQ(BdeTimeDecode(-1, H, M, Ms), errBdeDateTimeRange);
    // A full day, 86400000, is out of range; the largest time is 86399999.
    EXPECT_EQ(BdeTimeDecode(86400000, H, M, Ms), errBdeDateTimeRange);

    struct TStamp {
        double Ms;
        std::int32_t Date, Time;
    };
    for (const TStamp& C : {TStamp{86400000.0, 1, 0}, TStamp{63716202001000.0, 737456, 3601000},
                            TStamp{315537983999999.0, 3652059, 86399999},
                            TStamp{730119.0 * 86400000 + 43200000.5, 730119, 43200000}}) {
        std::int32_t Date = 0, Time = -1;
        ASSERT_EQ(BdeTimeStampDecode(C.Ms, Date, Time), 0) << C.Ms;
        EXPECT_EQ(Date, C.Date) << C.Ms;
        EXPECT_EQ(Time, C.Time) << C.Ms;
    }
    std::int32_t Date, Time;
    // 0.0 and 86399999.0 fall on day 0, before the first valid date, and 315537984000000 is
    // 3652060*86400000, one day past 9999-12-31. Infinity and NaN are rejected as well.
    for (double Bad : {0.0, 86399999.0, -1.0, 315537984000000.0, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN()})
        EXPECT_EQ(BdeTimeStampDecode(Bad, Date, Time), errBdeDateTimeRange) << Bad;
}

}  // namespace
