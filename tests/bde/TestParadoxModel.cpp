// The Paradox reading side (TParadoxTable) against tables the test writer made: every value read through the
// dataset's fields equals the writer's model of what it wrote, NULL exactly where the model has NULL; text
// of the DOS and Windows code pages arrives in Windows-1252; the key, record numbers, bookmarks and Refresh.

#include "apps/sample/ParadoxTestWriter.h"
#include "host/HostField.h"
#include "host/HostNativeErrors.h"
#include "host/bde/ParadoxTable.h"
#include "tests/platform/ProcessTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace host;
using sample::TPxColumn;
using sample::TPxTable;
using sample::TPxType;
using sample::TPxValue;

namespace {

using TRows = std::vector<std::vector<TPxValue>>;

TPxValue N() { return TPxValue::MakeNull(); }
TPxValue I(std::int64_t V) { return TPxValue::MakeInt(V); }
TPxValue F(double V) { return TPxValue::MakeFloat(V); }
TPxValue B(std::string V) { return TPxValue::MakeBytes(std::move(V)); }

bool IsBlob(TPxType T) {
    return T == TPxType::Memo || T == TPxType::Blob || T == TPxType::FmtMemo || T == TPxType::Ole ||
           T == TPxType::Graphic;
}

// Letters of Windows-1252 for seeded texts: ASCII, accented letters and the euro sign (0x80), all of which
// the page defines, so that a 1252 table reads back byte for byte.
const std::string Letters1252 = "abcdefghijklmnopqrstuvwxyzABCDEFXYZ0123456789 .,-\xE0\xE9\xFC\xDF\xC7\x80";

// The host date-time of a time stamp in milliseconds (0001-01-01 00:00 = 86400000): whole days since
// 1899-12-30, the time of day as a fraction whose sign follows the day's.
double HostDateTimeOf(double Ms) {
    const double Days = std::floor(Ms / MSecsPerDay);
    const double Frac = (Ms - Days * MSecsPerDay) / MSecsPerDay;
    const double D = Days - DateDelta;
    return D >= 0 ? D + Frac : D - Frac;
}

std::string Describe(const TPxValue& V) {
    switch (V.Kind) {
        case TPxValue::Null: return "NULL";
        case TPxValue::Int: return std::to_string(V.I);
        case TPxValue::Float: {
            char Text[40];
            std::snprintf(Text, sizeof Text, "%.17g", V.F);
            return Text;
        }
        case TPxValue::Bytes: return std::to_string(V.B.size()) + " bytes";
    }
    return "?";
}

// The first difference between the dataset's current record and Row (Expected texts already in
// Windows-1252), or "" when there is none. Each value is read in its native form and through the typed
// access that suits it.
std::string RowDiff(TDataSet& D, const std::vector<TPxColumn>& Cols, const std::vector<TPxValue>& Row) {
    for (std::size_t C = 0; C < Cols.size(); ++C) {
        TField& Fd = D.Fields()[static_cast<std::int32_t>(C)];
        const TPxValue& M = Row[C];
        const std::string Where = "record " + std::to_string(D.RecNo()) + ", " + Cols[C].Name + " (model " +
                                  Describe(M) + "): ";
        if (IsBlob(Cols[C].Type)) {
            if (!Fd.IsBlob()) return Where + "not a BLOB field";
            const std::vector<std::uint8_t> Got = static_cast<TBlobField&>(Fd).ReadBlob();
            const std::string Text(Got.begin(), Got.end());
            if (M.IsNull()) {
                if (!Fd.IsNull() || !Text.empty()) return Where + "not NULL";
            } else if (Fd.IsNull() || Text != M.B) {
                return Where + "BLOB of " + std::to_string(Text.size()) + " bytes differs";
            }
            continue;
        }
        const bool Has = Fd.GetData(nullptr);
        if (M.IsNull()) {
            if (Has || !Fd.IsNull()) return Where + "not NULL";
            continue;
        }
        if (!Has || Fd.IsNull()) return Where + "NULL";
        std::vector<std::uint8_t> Buf(static_cast<std::size_t>(Fd.DataSize()) + 1, 0xEE);
        if (!Fd.GetData(Buf.data())) return Where + "GetData gives no value";
        const auto I16 = [&] { std::int16_t V; std::memcpy(&V, Buf.data(), 2); return V; };
        const auto I32 = [&] { std::int32_t V; std::memcpy(&V, Buf.data(), 4); return V; };
        const auto F64 = [&] { double V; std::memcpy(&V, Buf.data(), 8); return V; };
        switch (Cols[C].Type) {
            case TPxType::Alpha: {
                const std::string Got(reinterpret_cast<const char*>(Buf.data()));
                if (Got != M.B) return Where + "native text '" + Got + "'";
                if (Fd.GetAsString() != M.B) return Where + "AsString '" + Fd.GetAsString() + "'";
                break;
            }
            case TPxType::Short:
                if (I16() != M.I || Fd.GetAsInteger() != M.I) return Where + "read " + std::to_string(I16());
                break;
            case TPxType::Long:
            case TPxType::AutoInc:
                if (I32() != M.I || Fd.GetAsInteger() != M.I) return Where + "read " + std::to_string(I32());
                break;
            case TPxType::Date:
                if (I32() != M.I) return Where + "native day " + std::to_string(I32());
                if (Fd.GetAsDateTime() != static_cast<double>(M.I - DateDelta)) return Where + "AsDateTime";
                break;
            case TPxType::Time:
                if (I32() != M.I) return Where + "native ms " + std::to_string(I32());
                if (std::fabs(Fd.GetAsDateTime() - static_cast<double>(M.I) / MSecsPerDay) > 1e-9)
                    return Where + "AsDateTime";
                break;
            case TPxType::Timestamp:
                if (F64() != M.F) return Where + "native ms " + std::to_string(F64());
                if (std::fabs(Fd.GetAsDateTime() - HostDateTimeOf(M.F)) > 1e-8) return Where + "AsDateTime";
                break;
            case TPxType::Number:
            case TPxType::Currency:
                if (std::memcmp(Buf.data(), &M.F, 8) != 0) return Where + "native " + std::to_string(F64());
                if (Fd.GetAsFloat() != M.F) return Where + "AsFloat " + std::to_string(Fd.GetAsFloat());
                break;
            case TPxType::Logical:
                if (I16() != M.I || Fd.GetAsBoolean() != (M.I != 0)) return Where + "read " + std::to_string(I16());
                break;
            case TPxType::BCD: {
                const double Want = std::strtod(M.B.c_str(), nullptr);
                if (F64() != Want || Fd.GetAsFloat() != Want) return Where + "read " + std::to_string(F64());
                break;
            }
            case TPxType::Bytes:
                if (M.B.size() != static_cast<std::size_t>(Fd.DataSize()) ||
                    std::memcmp(Buf.data(), M.B.data(), M.B.size()) != 0)
                    return Where + "bytes differ";
                break;
            default: return Where + "unexpected type";
        }
        if (Buf.back() != 0xEE) return Where + "GetData wrote past DataSize";
    }
    return "";
}

// Reads the whole open table from the first record and compares it with Model; "" when equal.
std::string TableDiff(TDataSet& D, const std::vector<TPxColumn>& Cols, const TRows& Model) {
    if (D.RecordCount() != static_cast<std::int32_t>(Model.size()))
        return "RecordCount " + std::to_string(D.RecordCount()) + " for " + std::to_string(Model.size()) + " rows";
    std::size_t R = 0;
    for (D.First(); !D.Eof(); D.Next(), ++R) {
        if (R >= Model.size()) return "more records than rows";
        if (D.RecNo() != static_cast<std::int32_t>(R + 1))
            return "RecNo " + std::to_string(D.RecNo()) + " at row " + std::to_string(R + 1);
        std::string Diff = RowDiff(D, Cols, Model[R]);
        if (!Diff.empty()) return Diff;
    }
    return R == Model.size() ? "" : "only " + std::to_string(R) + " records";
}

TPxTable MakeTable(const std::string& Folder, const std::string& Name, std::vector<TPxColumn> Cols, TRows Rows,
                   int KeyFields = 0) {
    TPxTable T;
    T.Folder = Folder;
    T.Name = Name;
    T.Columns = std::move(Cols);
    T.Rows = std::move(Rows);
    T.KeyFields = KeyFields;
    return T;
}

void OpenTable(TParadoxTable& T, const std::string& Folder, const std::string& Name) {
    T.SetDatabaseName(Folder);
    T.SetTableName(Name);
    T.Open();
}

// ---- every type ------------------------------------------------------------------------------------------------

const std::vector<TPxColumn> AllTypes = {
    {"Id", TPxType::AutoInc, 0},     {"Name", TPxType::Alpha, 255},  {"Born", TPxType::Date, 0},
    {"Qty", TPxType::Short, 0},      {"Total", TPxType::Long, 0},    {"Price", TPxType::Currency, 0},
    {"Ratio", TPxType::Number, 0},   {"Ok", TPxType::Logical, 0},    {"Notes", TPxType::Memo, 240},
    {"Data", TPxType::Blob, 10},     {"Styled", TPxType::FmtMemo, 30}, {"Picture", TPxType::Graphic, 0},
    {"Object", TPxType::Ole, 20},    {"At", TPxType::Time, 0},       {"Stamp", TPxType::Timestamp, 0},
    {"Amount", TPxType::BCD, 2},     {"Raw", TPxType::Bytes, 12},
};

std::string Repeat(const std::string& S, std::size_t Bytes) {
    std::string Out;
    while (Out.size() < Bytes) Out += S;
    Out.resize(Bytes);
    return Out;
}

// Seeded rows first (their AUTOINC values are their row numbers or NULL), then rows made by hand for the
// edges: all NULL, the extremes of each kind, memos of 240, 241 and over 4,096 bytes. The hand rows leave
// AUTOINC NULL, which the writer fills with the highest value plus one.
TRows AllTypesRows() {
    TRows Rows = sample::SeededRows(AllTypes, 0, 60, 6501, Letters1252);
    std::vector<TPxValue> Nulls(AllTypes.size(), N());
    Rows.push_back(Nulls);
    const std::string Binary("\x01\x00\xFF\x7F\x80\x00\x00\x10", 8);
    Rows.push_back({N(), B(Repeat("Z\xE9" "abc", 255)), I(1), I(-32767), I(-2147483647), F(-99999999.99),
                    F(-1e-300), I(0), B(Repeat("m\xFC", 240)), B(Binary), B("{\\rtf1 short}"), B(Binary + Binary),
                    B(Repeat(Binary, 20)), I(0), F(86400000), B("-12.50"), B(std::string("\x01\x00\x02", 3))});
    Rows.push_back({N(), B("x"), I(3652059), I(32767), I(2147483647), F(0.01), F(-0.0), I(1),
                    B(Repeat("0123456789", 241)), B(Repeat(Binary, 400)), B(Repeat("fmt ", 241)), N(),
                    B(Repeat(Binary, 2)), I(86399999), F(315537983999999.0), B("0.01"), B(std::string(12, '\xFF'))});
    // A memo exactly as long as its leader beside one a byte longer in the same record.
    Rows.push_back({N(), N(), N(), N(), N(), N(), N(), N(), B(Repeat("L", 240)), B(Repeat("b", 10)),
                    B(Repeat("f", 31)), B("g"), B(Repeat("o", 21)), N(), N(), B("0.00"), N()});
    // The last BLOB written is over 4 KB, so that pxlib's memo file stops short of its last block.
    Rows.push_back({N(), B("\x80 y"), I(730119), I(0), I(0), F(0), F(1e300), N(), B(Repeat("long memo \xE0 ", 5000)),
                    B(Repeat(Binary, 5600)), B(Repeat("{\\b x}", 4100)), B(Repeat(Binary, 4104)),
                    B(Repeat(Binary, 4800)), N(), F(63113904000000.0), B("-99999999999999.99"), N()});
    return Rows;
}

TEST(ParadoxModelTest, EveryTypeReadsAsWrittenWithPaddedAndUnpaddedMemoFiles) {
    proctest::TScratch Scratch;
    const TRows Rows = AllTypesRows();
    TRows Models[2];
    std::uintmax_t MemoSizes[2] = {};
    for (int Pad = 0; Pad < 2; ++Pad) {
        const std::string Folder = Scratch.File(Pad ? "padded" : "short");
        std::filesystem::create_directory(Folder);
        TPxTable T = MakeTable(Folder, "AllTypes", AllTypes, Rows);
        T.PadMemoFile = Pad == 1;
        Models[Pad] = sample::WriteParadoxTable(T);
        MemoSizes[Pad] = std::filesystem::file_size(Folder + "/AllTypes.MB");
    }
    // The two memo files differ only in the padding of the last block; the rows as written are the same.
    ASSERT_EQ(MemoSizes[1] % 4096, 0u);
    ASSERT_NE(MemoSizes[0] % 4096, 0u);
    ASSERT_EQ(Models[0], Models[1]);
    const TRows& Model = Models[0];
    // The writer filled the hand rows' AUTOINC values, -0.0 is 0.0 and an all-NULL row stayed NULL but its key.
    ASSERT_EQ(Model.size(), 65u);
    EXPECT_FALSE(Model[60][0].IsNull());
    EXPECT_TRUE(std::signbit(Rows[62][6].F));
    EXPECT_FALSE(std::signbit(Model[62][6].F));

    for (int Pad = 0; Pad < 2; ++Pad) {
        SCOPED_TRACE(Pad ? "padded memo file" : "memo file short of its last block");
        TParadoxTable Table(nullptr);
        OpenTable(Table, Scratch.File(Pad ? "padded" : "short"), "alltypes.db");
        EXPECT_EQ(TableDiff(Table, AllTypes, Model), "");

        // Field definitions: the host kinds, the sizes the header gives, none required.
        struct TDefCase {
            TFieldType Kind;
            std::int32_t Size;
        };
        const TDefCase Defs[] = {{ftAutoInc, 0}, {ftString, 255}, {ftDate, 0},      {ftSmallint, 0}, {ftInteger, 0},
                                 {ftCurrency, 0}, {ftFloat, 0},   {ftBoolean, 0},   {ftMemo, 240},   {ftBlob, 10},
                                 {ftFmtMemo, 30}, {ftGraphic, 0}, {ftParadoxOle, 20}, {ftTime, 0},  {ftDateTime, 0},
                                 {ftBCD, 2},      {ftBytes, 12}};
        ASSERT_EQ(Table.FieldDefs().Count(), static_cast<std::int32_t>(AllTypes.size()));
        ASSERT_EQ(Table.FieldCount(), static_cast<std::int32_t>(AllTypes.size()));
        for (std::size_t C = 0; C < AllTypes.size(); ++C) {
            const TFieldDef& Def = Table.FieldDefs()[static_cast<std::int32_t>(C)];
            EXPECT_EQ(Def.Name, AllTypes[C].Name);
            EXPECT_EQ(Def.DataType, Defs[C].Kind) << Def.Name;
            EXPECT_EQ(Def.Size, Defs[C].Size) << Def.Name;
            EXPECT_FALSE(Def.Required) << Def.Name;
            EXPECT_EQ(Def.FieldNo, static_cast<std::int32_t>(C + 1));
            EXPECT_FALSE(Table.Fields()[static_cast<std::int32_t>(C)].Required) << Def.Name;
        }
        EXPECT_EQ(Table.FieldByName("Name").DataSize(), 256);
        EXPECT_EQ(Table.FieldByName("Raw").DataSize(), 12);
    }
}

// ---- code pages ------------------------------------------------------------------------------------------------

struct TPageCase {
    int Page;
    std::string Phrase;      // in the page's own bytes
    std::string Expected;    // the same text in Windows-1252
    std::string FieldName;   // "Prénom" in the page's bytes
};

// The bytes, from Python's codecs:
//   'àèéìòùç É ñ ü ß'.encode('cp437') == .encode('cp850') == 85 8a 82 8d 95 97 87 20 90 20 a4 20 81 20 e1
//   'À'.encode('cp850') == b7 (437 lacks it), '€'.encode('cp1252') == 80 (437 and 850 lack it)
//   bytes([0xce]).decode('cp437') == bytes([0xce]).decode('cp850') == '╬', which Windows-1252 lacks
//   'àèéìòùç ÀÉ ñ ü ß €'.encode('cp1252') == e0 e8 e9 ec f2 f9 e7 20 c0 c9 20 f1 20 fc 20 df 20 80
const std::string Dos = "\x85\x8a\x82\x8d\x95\x97\x87 \x90 \xa4 \x81 \xe1";
const std::string Win = "\xe0\xe8\xe9\xec\xf2\xf9\xe7 \xc9 \xf1 \xfc \xdf";

const TPageCase PageCases[] = {
    {437, Dos + " \xce", Win + " ?", "Pr\x82nom"},
    {850, Dos + " \xb7 \xce", Win + " \xc0 ?", "Pr\x82nom"},
    {1252, Win + " \xc0 \x80", Win + " \xc0 \x80", "Pr\xe9nom"},
};

TEST(ParadoxModelTest, CodePagesTurnIntoWindows1252InAlphaMemoAndFieldNames) {
    for (const TPageCase& Case : PageCases) {
        SCOPED_TRACE("code page " + std::to_string(Case.Page));
        proctest::TScratch Scratch;
        TPxTable T = MakeTable(Scratch.Path(), "Pages",
                               {{"N", TPxType::Short, 0}, {Case.FieldName, TPxType::Alpha, 60},
                                {Case.Page == 1252 ? "M\xfcll" : "M\x81ll", TPxType::Memo, 10}},
                               {}, 1);
        T.CodePage = Case.Page;
        // Memos inside the leader, past it, and over a 4 KB block.
        const std::size_t Lengths[] = {5, Case.Phrase.size(), 500, 5000};
        std::vector<std::string> Expected;
        for (std::size_t R = 0; R < std::size(Lengths); ++R) {
            const std::size_t Times = (Lengths[R] + Case.Phrase.size() - 1) / Case.Phrase.size();
            std::string Memo, Want;
            for (std::size_t K = 0; K < Times; ++K) {
                Memo += Case.Phrase;
                Want += Case.Expected;
            }
            // Cut both at the same character: every character of the phrases is one byte in both pages.
            Memo.resize(std::min(Memo.size(), Lengths[R]));
            Want.resize(Memo.size());
            T.Rows.push_back({I(static_cast<std::int64_t>(R + 1)), B(Case.Phrase), B(Memo)});
            Expected.push_back(Want);
        }
        sample::WriteParadoxTable(T);

        TParadoxTable Table(nullptr);
        OpenTable(Table, Scratch.Path(), "Pages.DB");
        EXPECT_EQ(Table.FieldDefs()[1].Name, "Pr\xe9nom");
        EXPECT_EQ(Table.FieldDefs()[2].Name, "M\xfcll");
        TField& Alpha = Table.FieldByName("Pr\xe9nom");
        TField& Memo = Table.FieldByName("M\xfcll");
        std::size_t R = 0;
        for (Table.First(); !Table.Eof(); Table.Next(), ++R) {
            ASSERT_LT(R, Expected.size());
            EXPECT_EQ(Alpha.GetAsString(), Case.Expected);
            const std::vector<std::uint8_t> Got = static_cast<TBlobField&>(Memo).ReadBlob();
            EXPECT_EQ(std::string(Got.begin(), Got.end()), Expected[R]) << "memo of " << Lengths[R] << " bytes";
        }
        EXPECT_EQ(R, Expected.size());
        // The index definitions name the key in Windows-1252 as well.
        Table.IndexDefs().Update();
        ASSERT_EQ(Table.IndexDefs().Count(), 1);
        EXPECT_EQ(Table.IndexDefs()[0].Fields, "N");
    }
}

TEST(ParadoxModelTest, TableOfAnUnknownCodePageDoesNotOpen) {
    proctest::TScratch Scratch;
    TPxTable T = MakeTable(Scratch.Path(), "Odd", {{"Name", TPxType::Alpha, 10}}, {{B("abc")}});
    T.CodePage = 12345;
    sample::WriteParadoxTable(T);
    TParadoxTable Table(nullptr);
    Table.SetDatabaseName(Scratch.Path());
    Table.SetTableName("Odd.DB");
    try {
        Table.Open();
        FAIL() << "a table of code page 12345 opened";
    } catch (const ENativeError& E) {
        EXPECT_EQ(E.NativeError(), errParadoxCodePage);
        EXPECT_NE(E.Message().find("12345"), std::string::npos) << E.Message();
        EXPECT_NE(E.Message().find("Odd.DB"), std::string::npos) << E.Message();
    }
    EXPECT_FALSE(Table.Active());
}

// ---- key, record numbers, bookmarks, Refresh -------------------------------------------------------------------

const std::vector<TPxColumn> Keyed = {
    {"A", TPxType::Alpha, 8}, {"B", TPxType::Short, 0}, {"C", TPxType::Long, 0}, {"D", TPxType::Memo, 20},
    {"E", TPxType::Date, 0},
};

TEST(ParadoxModelTest, TwoFieldKeyIsOnePrimaryUniqueIndexWithoutName) {
    proctest::TScratch Scratch;
    sample::WriteParadoxTable(MakeTable(Scratch.Path(), "Keyed", Keyed,
                                        sample::SeededRows(Keyed, 2, 20, 11, "abcxyz"), 2));
    sample::WriteParadoxTable(MakeTable(Scratch.Path(), "Heap", Keyed,
                                        sample::SeededRows(Keyed, 0, 20, 12, "abcxyz")));
    for (bool Open : {false, true}) {
        SCOPED_TRACE(Open ? "open table" : "closed table");
        TParadoxTable Table(nullptr);
        Table.SetDatabaseName(Scratch.Path());
        Table.SetTableName("KEYED.db");
        if (Open) Table.Open();
        Table.IndexDefs().Update();
        ASSERT_EQ(Table.IndexDefs().Count(), 1);
        const TIndexDef& Def = Table.IndexDefs()[0];
        EXPECT_EQ(Def.Name, "");
        EXPECT_EQ(Def.Fields, "A;B");
        EXPECT_EQ(Def.Options, ixPrimary | ixUnique);
        EXPECT_EQ(Table.Active(), Open);

        TParadoxTable Heap(nullptr);
        Heap.SetDatabaseName(Scratch.Path());
        Heap.SetTableName("Heap.DB");
        if (Open) Heap.Open();
        Heap.IndexDefs().Update();
        EXPECT_EQ(Heap.IndexDefs().Count(), 0);
    }
}

TEST(ParadoxModelTest, RecordNumbersBookmarksAndRefresh) {
    proctest::TScratch Scratch;
    const TRows Model = sample::WriteParadoxTable(
        MakeTable(Scratch.Path(), "Keyed", Keyed, sample::SeededRows(Keyed, 2, 300, 21, Letters1252), 2));
    TParadoxTable Table(nullptr);
    OpenTable(Table, Scratch.Path(), "Keyed.DB");
    // First / Next / Eof over every record, RecNo at each.
    ASSERT_EQ(TableDiff(Table, Keyed, Model), "");
    EXPECT_TRUE(Table.Eof());

    // Backwards from the last.
    Table.Last();
    for (int R = 300; R > 295; --R, Table.Prior()) {
        EXPECT_EQ(Table.RecNo(), R);
        EXPECT_EQ(RowDiff(Table, Keyed, Model[static_cast<std::size_t>(R - 1)]), "");
    }

    // Jumps by record number; numbers outside 1..300 leave the cursor where it is.
    for (int R : {150, 1, 300, 77, 2}) {
        Table.SetRecNo(R);
        EXPECT_EQ(Table.RecNo(), R);
        EXPECT_EQ(RowDiff(Table, Keyed, Model[static_cast<std::size_t>(R - 1)]), "");
    }
    for (int R : {0, -1, 301}) {
        Table.SetRecNo(R);
        EXPECT_EQ(Table.RecNo(), 2) << "SetRecNo(" << R << ")";
    }

    // Bookmarks.
    Table.SetRecNo(42);
    const TBookmark At42 = Table.GetBookmark();
    Table.SetRecNo(250);
    const TBookmark At250 = Table.GetBookmark();
    ASSERT_FALSE(At42.empty());
    EXPECT_TRUE(Table.BookmarkValid(At42));
    EXPECT_TRUE(Table.BookmarkValid(At250));
    EXPECT_LT(Table.CompareBookmarks(At42, At250), 0);
    EXPECT_GT(Table.CompareBookmarks(At250, At42), 0);
    EXPECT_EQ(Table.CompareBookmarks(At42, At42), 0);
    Table.GotoBookmark(At42);
    EXPECT_EQ(Table.RecNo(), 42);
    EXPECT_EQ(RowDiff(Table, Keyed, Model[41]), "");
    Table.Next();
    EXPECT_EQ(Table.RecNo(), 43);
    Table.GotoBookmark(At250);
    EXPECT_EQ(Table.RecNo(), 250);
    EXPECT_EQ(RowDiff(Table, Keyed, Model[249]), "");
    EXPECT_FALSE(Table.BookmarkValid(TBookmark{0x2C, 0x01, 0, 0}));   // record index 300: past the last
    EXPECT_FALSE(Table.BookmarkValid(TBookmark{0xFF, 0xFF, 0xFF, 0xFF}));

    // Another program rewrites the table with more rows: Refresh shows them and keeps the record number.
    Table.SetRecNo(10);
    const TRows More = sample::WriteParadoxTable(
        MakeTable(Scratch.Path(), "Keyed", Keyed, sample::SeededRows(Keyed, 2, 420, 22, Letters1252), 2));
    EXPECT_EQ(Table.RecordCount(), 300);
    Table.Refresh();
    EXPECT_EQ(Table.RecNo(), 10);
    EXPECT_EQ(RowDiff(Table, Keyed, More[9]), "");
    EXPECT_EQ(TableDiff(Table, Keyed, More), "");
    Table.SetRecNo(420);
    EXPECT_EQ(Table.RecNo(), 420);
    EXPECT_EQ(RowDiff(Table, Keyed, More[419]), "");
}

// Tables of the 4.x and 5.x layouts (shorter table name area, their own header version), empty and not, with
// and without a key, read as the 7.x one does.
TEST(ParadoxModelTest, EarlierFileVersionsAndEmptyTables) {
    const std::vector<TPxColumn> Cols = {
        {"Name", TPxType::Alpha, 30},   {"Born", TPxType::Date, 0}, {"Qty", TPxType::Short, 0},
        {"Price", TPxType::Currency, 0}, {"Ratio", TPxType::Number, 0}, {"Notes", TPxType::Memo, 15},
        {"Data", TPxType::Blob, 5},     {"Picture", TPxType::Graphic, 0}, {"Object", TPxType::Ole, 3},
        {"Styled", TPxType::FmtMemo, 4},
    };
    for (int Version : {0x09, 0x0B, 0x0C}) {
        for (int Count : {0, 40}) {
            for (int Key : {0, 1}) {
                SCOPED_TRACE("version " + std::to_string(Version) + ", " + std::to_string(Count) + " rows, " +
                             std::to_string(Key) + " key fields");
                proctest::TScratch Scratch;
                TPxTable T = MakeTable(Scratch.Path(), "Old", Cols,
                                       sample::SeededRows(Cols, Key, Count, 3, Letters1252), Key);
                T.FileVersion = Version;
                const TRows Model = sample::WriteParadoxTable(T);
                TParadoxTable Table(nullptr);
                OpenTable(Table, Scratch.Path(), "Old.DB");
                EXPECT_EQ(TableDiff(Table, Cols, Model), "");
                EXPECT_EQ(Table.FieldDefs()[9].Name, "Styled");
                Table.IndexDefs().Update();
                EXPECT_EQ(Table.IndexDefs().Count(), Key);
                if (Count == 0) {
                    Table.First();
                    EXPECT_TRUE(Table.Eof());
                    EXPECT_TRUE(Table.IsEmpty());
                    EXPECT_EQ(Table.RecNo(), -1);
                    Table.SetRecNo(1);
                    EXPECT_TRUE(Table.IsEmpty());
                    EXPECT_TRUE(Table.GetBookmark().empty());
                }
            }
        }
    }
}

// BCD of 0, 10 and 30 decimals at the ends of their 32 digits, and BLOBs over 64 KB (more 4 KB blocks than a
// 16-bit count of bytes would reach).
TEST(ParadoxModelTest, WideDecimalsAndBlobsOverSixtyFourKilobytes) {
    const std::vector<TPxColumn> Cols = {{"K", TPxType::Short, 0},  {"D0", TPxType::BCD, 0}, {"D10", TPxType::BCD, 10},
                                         {"D30", TPxType::BCD, 30}, {"M", TPxType::Memo, 1},  {"G", TPxType::Blob, 0}};
    const TRows Rows = {
        {I(1), B("12345678901234567890123456789012"), B("1234567890123456789012.1234567890"),
         B("12.123456789012345678901234567890"), B(Repeat("abc", 70000)), B(Repeat(std::string("x\0y", 3), 300000))},
        {I(2), B("-12345678901234567890123456789012"), B("-0.0000000001"), B("-0.000000000000000000000000000001"),
         B("a"), B("b")},
        {I(3), B("0"), B("0"), B("0"), B(Repeat("q", 65536)), B(Repeat("w", 65535))},
        {I(4), B("7"), B("1.5"), B("-1.5"), B(Repeat("q", 65537)), B(Repeat("w", 131072))},
    };
    proctest::TScratch Scratch;
    const TRows Model = sample::WriteParadoxTable(MakeTable(Scratch.Path(), "Wide", Cols, Rows, 1));
    TParadoxTable Table(nullptr);
    OpenTable(Table, Scratch.Path(), "Wide.DB");
    EXPECT_EQ(TableDiff(Table, Cols, Model), "");
}

// A table rewritten with longer records is refused by Refresh (its buffers and fields were made for the old
// structure); the rows read at open stay as they were.
TEST(ParadoxModelTest, RefreshAfterTheTableWasRewrittenWithLongerRecords) {
    proctest::TScratch Scratch;
    const std::vector<TPxColumn> Narrow = {{"A", TPxType::Short, 0}};
    const std::vector<TPxColumn> Wide = {{"A", TPxType::Short, 0}, {"B", TPxType::Alpha, 200}};
    const TRows OldModel =
        sample::WriteParadoxTable(MakeTable(Scratch.Path(), "T", Narrow, sample::SeededRows(Narrow, 1, 10, 1, "ab"), 1));
    TParadoxTable Table(nullptr);
    OpenTable(Table, Scratch.Path(), "T.DB");
    Table.SetRecNo(5);
    sample::WriteParadoxTable(MakeTable(Scratch.Path(), "T", Wide, sample::SeededRows(Wide, 1, 10, 2, "ab"), 1));
    try {
        Table.Refresh();
        ADD_FAILURE() << "refreshed onto another structure";
    } catch (const ENativeError& E) {
        EXPECT_EQ(E.NativeError(), errParadoxChanged);
    }
    EXPECT_EQ(Table.RecNo(), 5);
    ASSERT_EQ(Table.FieldCount(), 1);
    EXPECT_EQ(TableDiff(Table, Narrow, OldModel), "");
}

// ---- a larger table --------------------------------------------------------------------------------------------

// 1,200 rows: pxlib's writer takes about half a millisecond per row here, the reader a tenth of that.
TEST(ParadoxModelTest, LargeSeededTableReadsWhole) {
    const std::vector<TPxColumn> Cols = {
        {"Id", TPxType::Long, 0},         {"Name", TPxType::Alpha, 16}, {"Born", TPxType::Date, 0},
        {"Stamp", TPxType::Timestamp, 0}, {"Sum", TPxType::Currency, 0}, {"Ok", TPxType::Logical, 0},
        {"Note", TPxType::Memo, 10},      {"Dec", TPxType::BCD, 4},     {"At", TPxType::Time, 0},
        {"Seq", TPxType::AutoInc, 0},
    };
    proctest::TScratch Scratch;
    TRows Rows = sample::SeededRows(Cols, 1, 1200, 31, Letters1252);
    // pxlib's writer slows with every memo it adds: one row in three keeps its memo.
    for (std::size_t R = 0; R < Rows.size(); ++R)
        if (R % 3 != 0) Rows[R][6] = N();
    const TRows Model = sample::WriteParadoxTable(MakeTable(Scratch.Path(), "Large", Cols, Rows, 1));
    const auto Start = std::chrono::steady_clock::now();
    TParadoxTable Table(nullptr);
    OpenTable(Table, Scratch.Path(), "Large.DB");
    EXPECT_EQ(TableDiff(Table, Cols, Model), "");
    Table.Close();
    const auto Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
    RecordProperty("read_ms", static_cast<int>(Ms));
}

}  // namespace
