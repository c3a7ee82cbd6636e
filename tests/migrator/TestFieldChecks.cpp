// The import of a Paradox table's validity checks: the texts of the check values, and the checks reaching
// the engine table as defaults and CHECK bounds under Italian settings (see MigratorEnvironment.cpp), with
// every failure costing the checks only.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "apps/migrator/FieldChecks.h"
#include "apps/sample/ParadoxTestWriter.h"
#include "engine/components/KVREngineErrors.h"
#include "engine/components/KVRTable.h"
#include "host/HostNativeErrors.h"
#include "host/bde/ParadoxChecks.h"
#include "host/bde/ParadoxTable.h"

namespace {

using sample::TPxCheck;
using sample::TPxColumn;
using sample::TPxType;
using sample::TPxValue;

// ---- VChkValueToStr ----------------------------------------------------------------------------------------

template <typename T>
std::vector<std::uint8_t> Buffer(T V) {
    // A zeroed 256-byte buffer with V copied to its start in the machine's byte order. The zeros
    // after the value also end a text value.
    std::vector<std::uint8_t> B(256, 0);
    std::memcpy(B.data(), &V, sizeof V);
    return B;
}

TEST(VChkValueToStr, RendersEachLogicalTypeAsTheBdeDoes) {
    constexpr double MsPerDay = 86400000.0;
    const std::int32_t Dec31 = 730119;                     // 1999-12-31, Python's date.toordinal()
    // 14:05:09 as milliseconds since midnight: (50400 + 300 + 9) * 1000 = 50709000.
    const std::int32_t At140509 = (14 * 3600 + 5 * 60 + 9) * 1000;
    struct TCase {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
        std::uint16_t Type;
        std::string Expected;
    };
    std::vector<std::uint8_t> Text(256, 0);
    std::memcpy(Text.data(), "Caffè", 6);
    // Dates and times come out month first, on a 12-hour clock and without padding, whatever the
    // Italian settings say, as "12/31/1999" and "2:5:9 PM" show; only the float takes the decimal
    // comma. Noon is "0:0:0 PM", not "12:0:0 PM". Negative dates and times, and a zero time stamp,
    // stand for TODAY or NOW. A uint32 is read as signed, so 0xFFFFFFFF prints as -1.
    const std::vector<TCase> Cases = {
        {"string", Text, host::fldZSTRING, "Caffè"},
        {"int16", Buffer<std::int16_t>(-5), host::fldINT16, "-5"},
        {"uint16", Buffer<std::uint16_t>(65535), host::fldUINT16, "65535"},
        {"int32", Buffer<std::int32_t>(-123456), host::fldINT32, "-123456"},
        {"uint32 as signed", Buffer<std::uint32_t>(0xFFFFFFFFu), host::fldUINT32, "-1"},
        // The host's general float text, with the decimal comma of the Italian settings.
        {"float", Buffer<double>(1.5), host::fldFLOAT, "1,5"},
        {"date", Buffer<std::int32_t>(Dec31), host::fldDATE, "12/31/1999"},
        {"date 0001-01-01", Buffer<std::int32_t>(1), host::fldDATE, "1/1/1"},
        {"negative date", Buffer<std::int32_t>(-1), host::fldDATE, "TODAY"},
        {"time", Buffer<std::int32_t>(At140509), host::fldTIME, "2:5:9 PM"},
        {"midnight", Buffer<std::int32_t>(0), host::fldTIME, "0:0:0 AM"},
        {"noon", Buffer<std::int32_t>(12 * 3600000), host::fldTIME, "0:0:0 PM"},
        {"before noon", Buffer<std::int32_t>(11 * 3600000 + 59 * 60000 + 59999), host::fldTIME, "11:59:59 AM"},
        {"negative time", Buffer<std::int32_t>(-1), host::fldTIME, "NOW"},
        {"time stamp", Buffer<double>(Dec31 * MsPerDay + At140509), host::fldTIMESTAMP, "12/31/1999 @ 2:5:9 PM"},
        {"time stamp, morning", Buffer<double>(Dec31 * MsPerDay + 3723000), host::fldTIMESTAMP,
         "12/31/1999 @ 1:2:3 AM"},
        {"time stamp 0", Buffer<double>(0), host::fldTIMESTAMP, "NOW"},
    };
    for (const TCase& C : Cases) {
        std::string Out;
        VChkValueToStr(C.Bytes.data(), C.Type, Out);
        EXPECT_EQ(Out, C.Expected) << C.Name;
    }
    // The types without a text form leave the text as it was.
    for (std::uint16_t Type : {host::fldBOOL, host::fldBLOB, host::fldBCD, host::fldBYTES}) {
        // Out starts with text, so a call that writes nothing can be told apart from one that
        // writes an empty text.
        std::string Out = "kept";
        VChkValueToStr(Buffer<std::int16_t>(1).data(), Type, Out);
        EXPECT_EQ(Out, "kept") << Type;
    }
}

TEST(VChkValueToStr, ADateNoDecoderTakesRaisesAnEngineError) {
    std::string Out;
    try {
        // Day 0 lies before day 1 (0001-01-01) but is not negative, so it is neither a date nor
        // TODAY, and the decoder raises instead of writing a text.
        VChkValueToStr(Buffer<std::int32_t>(0).data(), host::fldDATE, Out);
        FAIL() << "day 0 was rendered as " << Out;
    } catch (const EKVREngineError& E) {
        EXPECT_EQ(E.ErrorCode(), errBdeDateTimeRange);
        // Along with the error code, the test checks that what() begins with the engine's error
        // prefix.
        EXPECT_EQ(std::string(E.what()).rfind("Kelvaron Engine Error # 36526 ", 0), 0u) << E.what();
    }
}

// ---- ImportFieldChecks -------------------------------------------------------------------------------------

// A scratch folder for the Paradox files, removed at the end.
class TScratch {
public:
    TScratch() {
        char Template[] = "/tmp/kvr-migrator-XXXXXX";
        // mkdtemp replaces the six X's in place with a unique suffix and creates the folder, so
        // Template must be a writable array, not a string literal.
        Path = mkdtemp(Template);
    }
    // remove_all deletes the folder together with every Paradox file written into it.
    ~TScratch() { std::filesystem::remove_all(Path); }
    std::string Path;
};

// A Paradox table written into a scratch folder, opened, and imported into a MEMORY table of the same name.
class TImported {
public:
    TImported(const std::string& Name, std::vector<TPxColumn> Columns, std::vector<std::vector<TPxValue>> Rows,
              std::vector<TPxCheck> Checks) {
        sample::TPxTable T;
        T.Folder = Scratch.Path;
        T.Name = Name;
        T.Columns = std::move(Columns);
        T.Rows = std::move(Rows);
        T.Checks = std::move(Checks);
        // Code page 437 in the table header is what lets the byte 0x8A in a text default be read
        // as "è" in the accent test below.
        T.CodePage = 437;
        sample::WriteParadoxTable(T);
        Paradox = host::CreateOwnerless<host::TParadoxTable>(nullptr);
        Paradox->SetDatabaseName(Scratch.Path);
        Paradox->SetTableName(Name + ".DB");
        // The table must be open before IndexDefs().Update and ImportTable, since both read from
        // it.
        Paradox->Open();
        Engine = host::CreateOwnerless<TKVRTable>(nullptr);
        Engine->SetDatabaseName("MEMORY");
        Engine->SetTableName("MIG_" + Name);
        // Every test names its table T, and the engine runs for the whole program, so a MEMORY
        // table left by an earlier test is dropped first.
        if (Engine->Exists()) Engine->DeleteTable();
        Paradox->IndexDefs().Update();
        EXPECT_TRUE(Engine->ImportTable(*Paradox, Log, &Paradox->IndexDefs())) << Log;
        // The handler is set after ImportTable, so Restructures counts only what ImportFieldChecks
        // does. It captures this, which is why the destructor clears it first.
        Engine->BeforeRestructure = [this](TKVRDataSet&) { ++Restructures; };
    }
    ~TImported() {
        Engine->BeforeRestructure = nullptr;
        // Errors during cleanup are swallowed so that a test that already failed, or left the
        // table open, does not throw from a destructor.
        try {
            if (Engine->Active()) Engine->Close();
            if (Engine->Exists()) Engine->DeleteTable();
        } catch (...) {
        }
    }
    void Import() { ImportFieldChecks(*Paradox, *Engine, Log); }
    // The engine field's definition as the table holds it now.
    const TKVRAdvFieldDef& Def(const std::string& Field) {
        // Opening and then closing the table loads its current definition, so the definition read
        // below is the one ImportFieldChecks stored.
        Engine->Open();
        Engine->Close();
        const TKVRAdvFieldDef* D = Engine->RestructureFieldDefs().Find(Field);
        EXPECT_NE(D, nullptr) << Field;
        return *D;
    }
    // Opens the engine table and posts a new record with only Id given, so the others take their defaults;
    // the table stays open on it.
    void PostNewRecord(std::int32_t Id) {
        Engine->Open();
        Engine->Append();
        Engine->FieldByName("Id").SetAsInteger(Id);
        Engine->Post();
    }
    std::int32_t RecordCount() {
        Engine->Open();
        const std::int32_t N = Engine->RecordCount();
        Engine->Close();
        return N;
    }

    // Scratch is declared first, so it is destroyed last, after Paradox and Engine have released
    // their tables.
    TScratch Scratch;
    host::TComponentPtr<host::TParadoxTable> Paradox;
    host::TComponentPtr<TKVRTable> Engine;
    std::string Log;
    int Restructures = 0;
};

TPxValue Int(std::int64_t V) { return TPxValue::MakeInt(V); }
TPxValue Float(double V) { return TPxValue::MakeFloat(V); }
TPxValue Bytes(const std::string& V) { return TPxValue::MakeBytes(V); }
// Field numbers count from 1, so Check(2) applies to the second column, the one after Id.
TPxCheck Check(int Field) {
    TPxCheck C;
    C.Field = Field;
    return C;
}

constexpr std::int32_t Dec31 = 730119;   // 1999-12-31
// The single line a failed import of the checks leaves in Log. Tests compare it either with the
// whole Log or with the end of Log.
const std::string Skipped = "importing default, min, max values for table \"T.DB\" fields skipped";

TEST(ImportFieldChecks, ANumericMinimumBecomesTheFieldMinimumAndIsEnforced) {
    TPxCheck C = Check(2);
    C.Min = Int(-5);
    C.Max = Int(300);
    TImported T("T", {{"Id", TPxType::Long}, {"S", TPxType::Short}}, {{Int(1), Int(-5)}, {Int(2), Int(7)}}, {C});
    T.Import();
    EXPECT_EQ(T.Log, "");
    // One restructure carries both bounds of the single check.
    EXPECT_EQ(T.Restructures, 1);
    const TKVRAdvFieldDef& D = T.Def("S");
    ASSERT_FALSE(D.MinValue.IsNull());
    EXPECT_EQ(D.MinValue.GetAsInteger(), -5);
    EXPECT_EQ(D.MaxValue.GetAsInteger(), 300);
    // The existing row with -5 sits exactly on the minimum, so the rebuild keeps both rows.
    EXPECT_EQ(T.RecordCount(), 2);
    // The bound holds: -6 is refused.
    T.Engine->Open();
    T.Engine->Append();
    T.Engine->FieldByName("Id").SetAsInteger(3);
    T.Engine->FieldByName("S").SetAsInteger(-6);
    EXPECT_ANY_THROW(T.Engine->Post());
    // Cancel discards the refused record before the table closes.
    T.Engine->Cancel();
    T.Engine->Close();
}

TEST(ImportFieldChecks, DatesReachTheEngineInAFormNoLocaleMisreads) {
    // Under day-first settings "3/4/2000" would become 3 April; the bounds must stay 4 March and 31 December.
    TPxCheck C = Check(2);
    C.Min = Int(730183);   // 2000-03-04
    C.Max = Int(Dec31 + 1000);
    C.Default = Int(730485);   // 2000-12-31
    TImported T("T", {{"Id", TPxType::Long}, {"D", TPxType::Date}}, {{Int(1), Int(730200)}}, {C});
    T.Import();
    EXPECT_EQ(T.Log, "");
    const TKVRAdvFieldDef& D = T.Def("D");
    // Bounds are stored cast to the field's type: day numbers.
    EXPECT_FALSE(D.MinValue.IsNull());
    T.PostNewRecord(2);
    // The new record took the default, 2000-12-31 (day 730485); the host's date-time counts days from 1899-12-30.
    const host::TDateTime Got = T.Engine->FieldByName("D").GetAsDateTime();
    // 730485 - 693594 = 36891, the host's day number for 2000-12-31.
    EXPECT_EQ(static_cast<std::int64_t>(Got), 730485 - 693594);
    T.Engine->Append();
    T.Engine->FieldByName("Id").SetAsInteger(3);
    T.Engine->FieldByName("D").SetAsDateTime(730182 - 693594);   // 2000-03-03, before the minimum
    EXPECT_ANY_THROW(T.Engine->Post());
    T.Engine->Cancel();
    T.Engine->Close();
}

TEST(ImportFieldChecks, ATodayDefaultGivesTodayInANewRecord) {
    TPxCheck C = Check(2);
    C.Default = Int(-1);   // today
    TImported T("T", {{"Id", TPxType::Long}, {"D", TPxType::Date}}, {{Int(1), Int(Dec31)}}, {C});
    T.Import();
    EXPECT_EQ(T.Log, "");
    T.PostNewRecord(2);
    const std::time_t Now = std::time(nullptr);
    std::tm Local{};
    localtime_r(&Now, &Local);
    const auto Got = static_cast<std::int64_t>(T.Engine->FieldByName("D").GetAsDateTime());
    // EncodeDate builds today's host date from the local calendar fields; tm_year counts from 1900
    // and tm_mon from 0.
    const host::TDateTime Today = host::EncodeDate(Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday);
    EXPECT_NEAR(static_cast<double>(Got), Today, 1.0);   // a run across midnight may see tomorrow
    T.Engine->Close();
}

TEST(ImportFieldChecks, TextDefaultsStayTexts) {
    // "007" would be the number 7 as an expression, and 2024-01-15 the number 2008.
    TPxCheck Code = Check(2);
    Code.Default = Bytes("007");
    TPxCheck Day = Check(3);
    Day.Default = Bytes("2024-01-15");
    TPxCheck Quote = Check(4);
    Quote.Default = Bytes("O'Brien");
    TImported T("T", {{"Id", TPxType::Long}, {"Code", TPxType::Alpha, 10}, {"Day", TPxType::Alpha, 10},
                      {"Name", TPxType::Alpha, 20}},
                {{Int(1), Bytes("x"), Bytes("y"), Bytes("z")}}, {Code, Day, Quote});
    T.Import();
    EXPECT_EQ(T.Log, "");
    T.PostNewRecord(2);
    EXPECT_EQ(T.Engine->FieldByName("Code").GetAsString(), "007");
    EXPECT_EQ(T.Engine->FieldByName("Day").GetAsString(), "2024-01-15");
    EXPECT_EQ(T.Engine->FieldByName("Name").GetAsString(), "O'Brien");
    T.Engine->Close();
}

TEST(ImportFieldChecks, ABooleanDefaultIsNotImported) {
    TPxCheck C = Check(2);
    C.Default = Int(1);
    TImported T("T", {{"Id", TPxType::Long}, {"B", TPxType::Logical}}, {{Int(1), Int(0)}}, {C});
    T.Import();
    EXPECT_EQ(T.Log, "");
    EXPECT_EQ(T.Restructures, 1);
    // The check holds a default of 1 for a logical field, yet the field keeps no default. The
    // restructure still happens and Log stays empty, so the dropped default leaves no note.
    EXPECT_TRUE(T.Def("B").DefaultValue.IsNull());
}

TEST(ImportFieldChecks, ARequiredOnlyCheckRestructuresAndChangesNothing) {
    TPxCheck C = Check(2);
    C.Required = true;
    TImported T("T", {{"Id", TPxType::Long}, {"A", TPxType::Alpha, 8}},
                {{Int(1), Bytes("a")}, {Int(2), TPxValue::MakeNull()}}, {C});
    // The dataset marks no field Required, so the record without A was imported.
    EXPECT_FALSE(T.Paradox->FieldDefs()[1].Required);
    T.Import();
    EXPECT_EQ(T.Log, "");
    EXPECT_EQ(T.Restructures, 1);
    const TKVRAdvFieldDef& D = T.Def("A");
    // Required stays false, which keeps the row with a null A that RecordCount counts below.
    EXPECT_FALSE(D.Required);
    EXPECT_TRUE(D.DefaultValue.IsNull());
    EXPECT_TRUE(D.MinValue.IsNull());
    EXPECT_EQ(T.RecordCount(), 2);
}

TEST(ImportFieldChecks, NoChecksNoRestructure) {
    TImported T("T", {{"Id", TPxType::Long}, {"A", TPxType::Alpha, 8}}, {{Int(1), Bytes("a")}}, {});
    T.Import();
    EXPECT_EQ(T.Log, "");
    // With no checks in the file, the table is not rebuilt at all.
    EXPECT_EQ(T.Restructures, 0);
}

TEST(ImportFieldChecks, AValueThatDoesNotCastCostsTheChecksOnly) {
    // A minimum that is no number (a NaN in the file, "-nan" as text) cannot be cast to the field's type: the
    // rebuild fails, the one note follows the rebuild's own line, and the table keeps its name and every row.
    TPxCheck Bad = Check(2);
    Bad.Min = Float(-std::numeric_limits<double>::quiet_NaN());
    TImported T("T", {{"Id", TPxType::Long}, {"N", TPxType::Number}},
                {{Int(1), Float(1.5)}, {Int(2), Float(-2)}, {Int(3), TPxValue::MakeNull()}}, {Bad});
    T.Import();
    ASSERT_GE(T.Log.size(), Skipped.size());
    EXPECT_EQ(T.Log.substr(T.Log.size() - Skipped.size()), Skipped) << T.Log;
    // find returning the position where the ending starts proves that the note appears only once,
    // at the end, after the line the failed rebuild wrote.
    EXPECT_EQ(T.Log.find(Skipped), T.Log.size() - Skipped.size()) << "one note only: " << T.Log;
    EXPECT_EQ(T.RecordCount(), 3);
    EXPECT_TRUE(T.Def("N").MinValue.IsNull());
}

TEST(ImportFieldChecks, AMinimumTheOldRowsBreakCostsTheChecksOnly) {
    // Paradox never checks the rows a check was added after: the rebuild refuses them, and the rows stay.
    TPxCheck C = Check(2);
    C.Min = Int(0);
    TImported T("T", {{"Id", TPxType::Long}, {"S", TPxType::Short}}, {{Int(1), Int(5)}, {Int(2), Int(-2)}}, {C});
    T.Import();
    // Here Log holds only the note, with no rebuild line before it.
    EXPECT_EQ(T.Log, Skipped);
    EXPECT_EQ(T.RecordCount(), 2);
    EXPECT_TRUE(T.Def("S").MinValue.IsNull());
}

TEST(ImportFieldChecks, TodayAsABoundIsLeftOutWithOneLineAndTheOtherChecksStay) {
    TPxCheck Day = Check(2);
    Day.Min = Int(-1);          // today: no fixed value
    Day.Max = Int(Dec31);
    TPxCheck Number = Check(3);
    Number.Min = Int(-5);
    TImported T("T", {{"Id", TPxType::Long}, {"D", TPxType::Date}, {"S", TPxType::Short}},
                {{Int(1), Int(730000), Int(0)}}, {Day, Number});
    T.Import();
    // The TODAY line names the field and ends in CR LF. The other checks still go through: D keeps
    // its maximum and S its minimum.
    EXPECT_EQ(T.Log, "importing min value TODAY for table \"T.DB\" field \"D\" skipped\r\n");
    const TKVRAdvFieldDef& D = T.Def("D");
    EXPECT_TRUE(D.MinValue.IsNull());
    EXPECT_FALSE(D.MaxValue.IsNull());
    EXPECT_EQ(T.Def("S").MinValue.GetAsInteger(), -5);
}

TEST(ImportFieldChecks, ADamagedCheckFileCostsTheChecksOnly) {
    TPxCheck C = Check(2);
    C.Min = Int(-5);
    TImported T("T", {{"Id", TPxType::Long}, {"S", TPxType::Short}}, {{Int(1), Int(3)}, {Int(2), Int(4)}}, {C});
    // The file is cut inside its footer.
    const std::string Val = T.Scratch.Path + "/" + host::FindPxFamily(T.Scratch.Path, "T.DB").Checks;
    std::filesystem::resize_file(Val, std::filesystem::file_size(Val) - 20);
    T.Import();
    EXPECT_EQ(T.Log, Skipped);
    // The import stops before any restructure, so Restructures stays 0 and both rows remain.
    EXPECT_EQ(T.Restructures, 0);
    EXPECT_EQ(T.RecordCount(), 2);
    EXPECT_TRUE(T.Def("S").MinValue.IsNull());
}

TEST(ImportFieldChecks, AnEngineTableThatCannotOpenCostsTheChecksOnly) {
    TPxCheck C = Check(2);
    C.Min = Int(-5);
    TImported T("T", {{"Id", TPxType::Long}, {"S", TPxType::Short}}, {{Int(1), Int(3)}}, {C});
    // The engine table is deleted after its import, so ImportFieldChecks finds no table to open.
    // It must record the skip in Log rather than throw.
    T.Engine->DeleteTable();
    EXPECT_NO_THROW(T.Import());
    EXPECT_EQ(T.Log, Skipped);
}

TEST(ImportFieldChecks, NowDefaultsAndAccentedTextDefaultsReachNewRecords) {
    TPxCheck Clock = Check(2);
    Clock.Default = Int(-1);       // now
    TPxCheck Stamp = Check(3);
    Stamp.Default = Float(0);      // now
    TPxCheck Word = Check(4);
    Word.Default = Bytes("Caff\x8A");   // "Caffè" in code page 437
    TImported T("T", {{"Id", TPxType::Long}, {"At", TPxType::Time}, {"When", TPxType::Timestamp},
                      {"Word", TPxType::Alpha, 10}},
                {{Int(1), Int(1000), Float(730119.0 * 86400000.0), Bytes("x")}}, {Clock, Stamp, Word});
    T.Import();
    EXPECT_EQ(T.Log, "");
    T.PostNewRecord(2);
    EXPECT_FALSE(T.Engine->FieldByName("At").IsNull());
    const double When = T.Engine->FieldByName("When").GetAsDateTime();
    const std::time_t Now = std::time(nullptr);
    std::tm Local{};
    localtime_r(&Now, &Local);
    // The tolerance of 1.5 days covers both the time of day held in When and a run across
    // midnight.
    EXPECT_NEAR(When, host::EncodeDate(Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday), 1.5);
    EXPECT_EQ(T.Engine->FieldByName("Word").GetAsString(), "Caff\xE8");   // Windows-1252
    T.Engine->Close();
}

TEST(GetFieldVChk, GivesTheTextsOfAFieldsChecks) {
    TPxCheck Day = Check(2);
    Day.Required = true;
    Day.Min = Int(730183);
    Day.Default = Int(-1);
    TPxCheck Clock = Check(3);
    Clock.Max = Int((14 * 3600 + 5 * 60 + 9) * 1000);
    TImported T("T", {{"Id", TPxType::Long}, {"D", TPxType::Date}, {"T", TPxType::Time}},
                {{Int(1), Int(730200), Int(0)}}, {Day, Clock});
    TVChk V;
    // Id has no check, so GetFieldVChk returns false for the first field.
    EXPECT_FALSE(GetFieldVChk(*T.Paradox, T.Paradox->Fields()[0], V));
    ASSERT_TRUE(GetFieldVChk(*T.Paradox, T.Paradox->Fields()[1], V));
    EXPECT_TRUE(V.Required);
    EXPECT_TRUE(V.HasMin);
    // The maximum belongs to Clock, the check on field 3, so Day has none.
    EXPECT_FALSE(V.HasMax);
    EXPECT_TRUE(V.HasDefault);
    // Day 730183 is rendered month first as "3/4/2000", the same form VChkValueToStr gives, and -1
    // as "TODAY".
    EXPECT_EQ(V.MinValue, "3/4/2000");
    EXPECT_EQ(V.DefaultValue, "TODAY");
    TVChk W;
    ASSERT_TRUE(GetFieldVChk(*T.Paradox, T.Paradox->Fields()[2], W));
    // (14 * 3600 + 5 * 60 + 9) * 1000 ms is rendered unpadded as "2:5:9 PM".
    EXPECT_EQ(W.MaxValue, "2:5:9 PM");
    EXPECT_FALSE(W.Required);
}

}  // namespace
