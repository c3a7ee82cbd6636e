// The record copy shared by import, copy and restructure (CopyRecords) and the table import built on it:
// field kinds and index definitions taken from a dataset of another kind or from another table, the progress
// cadence, damaged source records, the log lines of refused values and records, the progress hooks with and
// without events, and the database lock the import holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBaseEngine.h"
#include "host/HostHeadless.h"
#include "tests/components/DataSetTestSupport.h"
#include "tests/components/TableTestSupport.h"
#include "tests/host/FakeClock.h"
#include "tests/host/MemoryDataSet.h"

namespace {

using namespace datasettest;
using host::TVariant;
using hosttest::TMemoryDataSet;
using hosttest::TMemoryFieldDef;

using TRows = std::vector<std::vector<TVariant>>;

// A shared NULL value for source cells that must arrive as NULL.
const TVariant Null{host::TVarNull{}};

TVariant Text(const std::string& S) { return TVariant(S); }

// ImportTable puts this prefix before the copy's own log lines when the copy returns false, and
// adds a closing "\r\n" after them, as the expectations below build it.
const std::string ImportCopyError = "Error importing table. Cannot copy data due to error: ";

// Rows with the integer ID 1..Count and nothing else.
TRows IdRows(int Count) {
    TRows Rows;
    // A Count of 0 or less adds no rows, which gives an empty source.
    for (int I = 1; I <= Count; ++I) Rows.push_back({TVariant(I)});
    return Rows;
}

// An open MEMORY table Name with one integer column ID, made anew.
host::TComponentPtr<TKVRTable> NewIdTable(const std::string& Name) {
    // The field is defined before CreateTable and the table is opened only after it exists. Tests
    // that reuse one name therefore close the previous table before they call this again.
    host::TComponentPtr<TKVRTable> T = NewTable("MEMORY", Name);
    T->FieldDefs().Add("ID", host::ftInteger, 0, false);
    T->CreateTable();
    T->Open();
    return T;
}

// The IDs of a closed table, read by opening it (closed again afterwards).
std::vector<int> IdsOfClosed(TKVRTable& T) {
    // Opening is needed for ColumnOf to read the rows. Closing again returns the table in the
    // state the import left it in, so later checks and reopens start from the same state.
    T.Open();
    std::vector<int> Out = ColumnOf(T, "ID");
    T.Close();
    return Out;
}

// A comparable rendering of a value: NULL, a number (integers, floats, currency, dates and booleans alike), the
// bytes of a text, a byte array or a BLOB, or the code units of a wide text.
std::string Shown(const TVariant& V) {
    // Each variant family gets its own prefix, so values of different kinds never compare equal by
    // accident: the integer 1 renders "n:1" and the text "1" renders "t:1".
    return std::visit(
        [](const auto& X) -> std::string {
            using T = std::decay_t<decltype(X)>;
            char Buffer[64];
            if constexpr (std::is_same_v<T, host::TVarNull> || std::is_same_v<T, host::TVarEmpty>) {
                return "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                return X ? "n:1" : "n:0";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                // Kept apart from the floating-point branch so that every digit survives. Through
                // %.17g, the value -(1 << 62) would come out in exponent form rather than as its
                // exact integer.
                return "n:" + std::to_string(X);
            } else if constexpr (std::is_arithmetic_v<T>) {
                // Seventeen significant digits are enough to bring a double back exactly, so 3.25
                // renders "n:3.25" and -0.125 renders "n:-0.125"; other arithmetic kinds reach
                // this branch too.
                std::snprintf(Buffer, sizeof Buffer, "n:%.17g", static_cast<double>(X));
                return Buffer;
            } else if constexpr (std::is_same_v<T, host::TVarCurrency> || std::is_same_v<T, host::TVarDate>) {
                // Currency and dates render as their underlying double, so a date and a float
                // holding the same number render alike.
                std::snprintf(Buffer, sizeof Buffer, "n:%.17g", X.Value);
                return Buffer;
            } else if constexpr (std::is_same_v<T, std::string>) {
                return "t:" + X;
            } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
                // Byte arrays share the "t:" prefix with narrow text, so a BLOB or byte field read
                // back as a string still matches the source's byte vector.
                return "t:" + std::string(X.begin(), X.end());
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                std::string S = "w:";
                // Each UTF-16 code unit is written in decimal followed by a comma: u"w" renders as
                // "w:119,".
                for (char16_t C : X) S += std::to_string(unsigned(C)) + ",";
                return S;
            } else {
                // Any other variant kind renders as "?", so two such values compare equal whatever
                // they hold.
                return "?";
            }
        },
        V.Value());
}

// Every row of a closed table as the rendered values of Columns, in the order of ID.
std::vector<std::vector<std::string>> RowsOfClosed(TKVRTable& T, const std::vector<std::string>& Columns) {
    std::vector<std::vector<std::string>> Out;
    T.Open();
    // ID order is set only when the index definitions already hold an index over ID; otherwise the
    // rows come in the table's own order.
    if (T.IndexDefs().GetIndexForFields("ID", false)) T.SetIndexFieldNames("ID");
    for (T.First(); !T.Eof(); T.Next()) {
        std::vector<std::string> Row;
        // GetAsVariant keeps the kind the destination stored, so the rendering shows both the
        // value and its family.
        for (const std::string& C : Columns) Row.push_back(Shown(T.FieldByName(C).GetAsVariant()));
        Out.push_back(std::move(Row));
    }
    // The table must come in closed and goes out closed, matching the state ImportTable leaves.
    T.Close();
    return Out;
}

// The reports of one copy: records posted into the destination at the time of the report, and the percent.
using TReports = std::vector<std::pair<int, int>>;

// Start + Done * (End - Start) / Count rounded half to even, by integer arithmetic.
int PercentOf(std::int64_t Done, int Start, int End, std::int64_t Count) {
    // Done times the width of the range, left as an integer so that rounding is exact.
    const std::int64_t Num = Done * (End - Start);
    std::int64_t Q = Num / Count, R = Num % Count;
    // Worked example: Done 451 over 0..10 with Count 1000 gives Num 4510, Q 4 and R 510. Since 2R
    // = 1020 > 1000, Q becomes 5. With Done 1 over 0..5 and Count 2, R is 1 and 2R equals Count. Q
    // is 2, which is even, so it stays 2. Count must be positive; callers check this first.
    if (2 * R > Count || (2 * R == Count && Q % 2 != 0)) ++Q;
    return Start + static_cast<int>(Q);
}

// ---- import from a dataset of another kind --------------------------------------------------------------------

TEST(KVRTableImport, EveryFieldKindAndTheIndexDefinitionsOfADataSetOfAnotherKind) {
    // The scratch directory and the disk database named "IMP" must live for the whole test,
    // because NewTable("IMP", ...) creates the table inside that database.
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "IMP");
    using namespace host;
    // The date-time fields receive a whole day, a fraction of a day, or the sum of both.
    const double Day = EncodeDate(2024, 2, 29), Moment = EncodeTime(13, 45, 30, 0);
    // One field of each kind the import must carry over. SEQ has to stay last, because the
    // expectations below find it by position.
    const std::vector<TMemoryFieldDef> Defs = {
        {"ID", ftInteger},       {"NAME", ftString, 20}, {"CODE", ftFixedChar, 6}, {"SMALL", ftSmallint},
        {"WORDV", ftWord},       {"FLAG", ftBoolean},    {"REAL", ftFloat},         {"MONEY", ftCurrency},
        {"DECIMAL", ftBCD},      {"DAY", ftDate},        {"CLOCK", ftTime},         {"STAMP", ftDateTime},
        {"TS", ftTimeStamp},     {"RAW", ftBytes, 4},    {"VRAW", ftVarBytes, 10},  {"BIG", ftLargeint},
        {"NOTE", ftMemo},        {"DATA", ftBlob},       {"WIDE", ftWideString, 12}, {"UID", ftGuid},
        {"PIC", ftGraphic},      {"FMT", ftFmtMemo},      {"SEQ", ftAutoInc},
    };
    // The bytes include zero and both ends of the signed and unsigned byte ranges, so a fixed-size
    // byte field must keep them byte for byte.
    const std::vector<std::uint8_t> Raw = {0x00, 0x7F, 0x80, 0xFF};
    const TRows Rows = {
        {TVariant(1), Text("first"), Text("AB12"), TVariant(-1234), TVariant(65000), TVariant(true),
         TVariant(3.25), TVariant(TVarCurrency{12.3456}), TVariant(TVarCurrency{-7.5}), TVariant(TVarDate{Day}),
         TVariant(TVarDate{Moment}), TVariant(TVarDate{Day + Moment}), TVariant(TVarDate{Day + 0.5}),
         TVariant(Raw), TVariant(std::vector<std::uint8_t>{1, 2, 3}), TVariant(std::int64_t(1) << 40),
         Text("a memo\r\nof two lines"), TVariant(std::vector<std::uint8_t>{0, 1, 2, 0, 255}),
         TVariant(std::u16string(u"Z\u00fcrich \u0416")), Text("{6F9619FF-8B86-D011-B42D-00C04FC964FF}"),
         TVariant(std::vector<std::uint8_t>{9, 8, 7}), Text("{\\rtf1 x}"), TVariant(70)},
        // Every field but the key NULL.
        {TVariant(2)},
        {TVariant(3), Text("third"), Text("Z"), TVariant(32767), TVariant(0), TVariant(false), TVariant(-0.125),
         TVariant(TVarCurrency{0.0001}), TVariant(TVarCurrency{100.0}), TVariant(TVarDate{Day - 365}),
         TVariant(TVarDate{0.0}), TVariant(TVarDate{Day - 1 + Moment}), TVariant(TVarDate{Day}),
         TVariant(std::vector<std::uint8_t>{1, 1, 1, 1}),
         // A variable-size byte value ends at its last byte that is not zero.
         TVariant(std::vector<std::uint8_t>{0, 7}),
         TVariant(-(std::int64_t(1) << 62)), Text("x"), TVariant(std::vector<std::uint8_t>{42}),
         TVariant(std::u16string(u"w")), Text("{00000000-0000-0000-0000-000000000001}"), Null, Null, TVariant(90)},
    };
    // A memory dataset with no owner, holding the three rows above; it has to be open before it
    // can be imported.
    TMemoryDataSet Source(nullptr, Defs, Rows);
    Source.Open();
    host::TIndexDefs Indexes;
    // A compound index with SMALL descending, an unnamed primary key on ID, and an index with no
    // fields at all. Only the first two should reach the table.
    TIndexDef& Named = Indexes.Add("BYNAME", "NAME;SMALL", 0);
    Named.DescFields = "SMALL";
    Indexes.Add("", "ID", ixPrimary | ixUnique);
    Indexes.Add("BYDATA", "", 0);

    auto T = NewTable("IMP", "ALLKINDS");
    std::string Log;
    // The result is false even though every row arrives; the one skipped index is the only reason.
    EXPECT_FALSE(T->ImportTable(Source, Log, &Indexes));
    // The skipped index's line has no line break; nothing else was logged.
    EXPECT_EQ(Log, "Cannot import index 'BYDATA'. Index type is not supported, index skipped");
    // The import leaves the new table closed.
    EXPECT_FALSE(T->Active());

    std::vector<std::string> Columns;
    for (const TMemoryFieldDef& D : Defs) Columns.push_back(D.Name);
    std::vector<std::vector<std::string>> Expected;
    // The expected rows are rendered from the source itself, so each field must come back with the
    // same kind family and value it went in with.
    for (int Row = 0; Row < Source.RowCount(); ++Row) {
        std::vector<std::string> Values;
        for (const std::string& C : Columns) Values.push_back(Shown(Source.RowValue(Row, C)));
        Expected.push_back(std::move(Values));
    }
    // An autoincrement field keeps the values given; a NULL one takes the next value (after 70).
    const std::size_t Seq = Columns.size() - 1;
    ASSERT_EQ(Columns[Seq], "SEQ");
    ASSERT_EQ(Expected[1][Seq], "null");
    Expected[1][Seq] = "n:71";
    // RowsOfClosed can order by ID because the imported primary key indexes it.
    const auto Got = RowsOfClosed(*T, Columns);
    ASSERT_EQ(Got.size(), Expected.size());
    for (std::size_t R = 0; R < Got.size(); ++R)
        for (std::size_t C = 0; C < Columns.size(); ++C)
            EXPECT_EQ(Got[R][C], Expected[R][C]) << "row " << R + 1 << ", field " << Columns[C];
    // The NULL row really is NULL apart from its key (the rendering of a NULL is not that of an empty value).
    for (std::size_t C = 1; C < Seq; ++C) EXPECT_EQ(Got[1][C], "null") << Columns[C];

    T->Open();
    const host::TIndexDefs& Made = T->IndexDefs();
    EXPECT_EQ(Made.Count(), 2);
    // The unnamed primary index from the definitions is stored under this name.
    const TIndexDef& Primary = Made.Find("idxPrimaryKey");
    EXPECT_EQ(Primary.Fields, "ID");
    EXPECT_TRUE(Primary.Has(ixPrimary));
    EXPECT_TRUE(Primary.Has(ixUnique));
    const TIndexDef& ByName = Made.Find("BYNAME");
    EXPECT_EQ(ByName.Fields, "NAME;SMALL");
    EXPECT_EQ(ByName.DescFields, "SMALL");
    T->Close();
}

TEST(KVRTableImport, AnEmptySourceMakesTheTableReportsNothingAndSucceeds) {
    // Constructed before the table it names, so by reverse destruction order it is destroyed after
    // that table.
    TMemoryTableAtEnd AtEnd{"IMPEMPTY"};
    // The source has field definitions but no rows.
    TMemoryDataSet Source(nullptr, {{"ID", host::ftInteger}, {"NAME", host::ftString, 10}});
    Source.Open();
    auto T = NewTable("MEMORY", "IMPEMPTY");
    int Reports = 0, Befores = 0, Afters = 0;
    T->OnImportProgress = [&](host::TComponent&, std::int32_t, bool&) { ++Reports; };
    T->BeforeImport = [&](TKVRDataSet&) { ++Befores; };
    T->AfterImport = [&](TKVRDataSet&) { ++Afters; };
    std::string Log;
    // Even with nothing to copy, the Before and After hooks run once each, the progress hook never
    // runs, and the table is created with the source's fields.
    EXPECT_TRUE(T->ImportTable(Source, Log));
    EXPECT_EQ(Log, "");
    EXPECT_EQ(Reports, 0);
    EXPECT_EQ(Befores, 1);
    EXPECT_EQ(Afters, 1);
    EXPECT_TRUE(T->Exists());
    T->Open();
    EXPECT_EQ(T->RecordCount(), 0);
    EXPECT_NE(T->FindField("NAME"), nullptr);
    T->Close();
}

TEST(KVRTableImport, FromAnotherTableTakesItsAdvancedDefinitionsAndItsIndexesButNotTemporaryOnes) {
    TMemoryTableAtEnd SourceAtEnd{"IMPSRC"}, DestAtEnd{"IMPDST"};
    auto Src = NewTable("MEMORY", "IMPSRC");
    // Adds an advanced field definition to the source and returns it, so the caller can set the
    // properties that only some fields need.
    auto Adv = [&](const std::string& Name, TKVRDataType Type, std::int32_t Size = 0) -> TKVRAdvFieldDef& {
        TKVRAdvFieldDef& D = Src->AdvFieldDefs().Add();
        D.Name = Name;
        D.DataType = Type;
        D.Size = Size;
        return D;
    };
    // ID is required, NAME holds 12 characters and defaults to "nobody", and QTY defaults to 5
    // within 0..100. The destination must carry all of these definitions.
    Adv("ID", dtInteger).Required = true;
    Adv("NAME", dtString, 12).DefaultValue.SetAsString("nobody");
    TKVRAdvFieldDef& Qty = Adv("QTY", dtInteger);
    Qty.DefaultValue.SetAsInteger(5);
    Qty.MinValue.SetAsInteger(0);
    Qty.MaxValue.SetAsInteger(100);
    TKVRAdvIndexDef& Pk = Src->AdvIndexDefs().Add();
    Pk.Name = "PK";
    Pk.Fields = "ID";
    Pk.Options = host::ixPrimary | host::ixUnique;
    TKVRAdvIndexDef& ByName = Src->AdvIndexDefs().Add();
    ByName.Name = "BYNAME";
    ByName.Fields = "NAME";
    ByName.DescFields = "NAME";
    ByName.Options = host::ixDescending;
    Src->CreateTable();
    Src->Open();
    // Four records. Record 2's NAME is cleared, so the copy has to keep a NULL where a default
    // could have applied.
    for (int I = 1; I <= 4; ++I) {
        Src->Append();
        Src->FieldByName("ID").SetAsInteger(I);
        if (I != 2)
            Src->FieldByName("NAME").SetAsString("n" + std::to_string(I));
        else
            Src->FieldByName("NAME").Clear();   // NULL, not the default
        Src->FieldByName("QTY").SetAsInteger(I * 10);
        Src->Post();
    }
    // A temporary index the engine builds for a distinct walk, read into the definitions, and one marked
    // temporary.
    Src->SetDistinctIndex({"QTY"}, {""}, {""});
    const std::string TempName = Src->IndexName();
    ASSERT_TRUE(IsTemporaryIndexName(TempName)) << TempName;
    Src->SetIndexFieldNames("ID");
    // Marking the definitions stale and updating them re-reads the indexes, so the temporary one
    // is listed among the advanced index definitions, as the assertion below checks.
    Src->IndexDefs().SetUpdated(false);
    Src->IndexDefs().Update();
    bool Listed = false;
    for (std::int32_t I = 0; I < Src->AdvIndexDefs().Count(); ++I)
        Listed = Listed || Src->AdvIndexDefs()[I].Name == TempName;
    ASSERT_TRUE(Listed);
    // Added after the table was created and marked Temporary. Neither this index nor the engine's
    // temporary one should reach the destination.
    TKVRAdvIndexDef& Marked = Src->AdvIndexDefs().Add();
    Marked.Name = "MARKED";
    Marked.Fields = "QTY";
    Marked.Temporary = true;

    auto Dst = NewTable("MEMORY", "IMPDST");
    std::string Log;
    // The source is another open table of the same kind, so its advanced definitions are available
    // to the import.
    EXPECT_TRUE(Dst->ImportTable(*Src, Log)) << Log;
    EXPECT_EQ(Log, "");

    Dst->Open();
    const TKVRAdvFieldDefs& Fields = Dst->AdvFieldDefs();
    // Exactly the three fields arrive, each with its required flag, size, default and bounds.
    ASSERT_EQ(Fields.Count(), 3);
    EXPECT_TRUE(Fields[0].Required);
    EXPECT_EQ(Fields[1].Size, 12);
    EXPECT_EQ(Fields[1].DefaultValue.GetAsString(), "nobody");
    EXPECT_EQ(Fields[2].DefaultValue.GetAsString(), "5");
    EXPECT_EQ(Fields[2].MinValue.GetAsString(), "0");
    EXPECT_EQ(Fields[2].MaxValue.GetAsString(), "100");
    std::vector<std::string> Names;
    for (std::int32_t I = 0; I < Dst->IndexDefs().Count(); ++I) Names.push_back(Dst->IndexDefs()[I].Name);
    // Sorted so the order in which the destination lists its indexes does not matter.
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(Names, (std::vector<std::string>{"BYNAME", "PK"}));
    EXPECT_EQ(Dst->IndexDefs().Find("BYNAME").DescFields, "NAME");
    Dst->Close();
    // NULLs stay NULL (the default applies to new records only).
    EXPECT_EQ(RowsOfClosed(*Dst, {"ID", "NAME", "QTY"}),
              (std::vector<std::vector<std::string>>{{"n:1", "t:n1", "n:10"},
                                                     {"n:2", "null", "n:20"},
                                                     {"n:3", "t:n3", "n:30"},
                                                     {"n:4", "t:n4", "n:40"}}));
    // The definitions work: a new record takes the defaults, a value past the bound is refused.
    Dst->Open();
    // Only the ID is given, so when the record posts the engine fills NAME and QTY from their
    // defaults.
    Dst->Append();
    Dst->FieldByName("ID").SetAsInteger(5);
    Dst->Post();
    EXPECT_EQ(Dst->FieldByName("NAME").GetAsString(), "nobody");
    EXPECT_EQ(Dst->FieldByName("QTY").GetAsInteger(), 5);
    Dst->Append();
    Dst->FieldByName("ID").SetAsInteger(6);
    // The bound is checked when the record posts. Cancel afterwards discards the insert that the
    // failed post left open.
    const TRaised Refused = RaisedBy([&] {
        Dst->FieldByName("QTY").SetAsInteger(101);
        Dst->Post();
    });
    EXPECT_NE(Refused.Text.find("cannot be greater than '100'"), std::string::npos) << Describe(Refused);
    Dst->Cancel();
    Dst->Close();
    // The import leaves an open source open.
    EXPECT_TRUE(Src->Active());
}

// ---- progress cadence --------------------------------------------------------------------------------------

TEST(KVRCopyRecords, ProgressCadenceAndPercents) {
    TMemoryTableAtEnd AtEnd{"CADENCE"};
    // Every is given by each case, not computed, so the test checks the copy's interval against
    // stated numbers.
    struct TCase {
        const char* Label;
        int Rows;
        std::optional<std::int32_t> Reported;   // the source's RecordCount when not its rows
        int Start, End;
        int Every;                              // records between two reports
    };
    // The two stale-count cases show the interval follows the reported count, not the real rows.
    // With 200 reported and 50 present, a report comes every 3 records. With 10 reported, every
    // record is reported and the percent reaches the end of the range early.
    const TCase Cases[] = {
        {"1,000 rows over 0..10: every 30", 1000, {}, 0, 10, 30},
        {"50 rows over 0..100: every row", 50, {}, 0, 100, 1},
        {"200 rows over 0..99: every 3", 200, {}, 0, 99, 3},
        {"2 rows over 0..5: a half rounds to even", 2, {}, 0, 5, 1},
        {"an empty range: every row at its start", 5, {}, 7, 7, 1},
        {"count -1: every row at the start", 6, -1, 10, 20, 1},
        {"count 0: every row at the start", 6, 0, 10, 20, 1},
        {"count -1 over 0..1: still every row", 4, -1, 0, 1, 1},
        {"count -100 over 0..10: still every row", 4, -100, 0, 10, 1},
        {"stale count larger than the rows", 50, 200, 0, 100, 3},
        {"stale count smaller than the rows", 50, 10, 0, 100, 1},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        TMemoryDataSet Source(nullptr, {{"ID", host::ftInteger}}, IdRows(C.Rows));
        // The reported count has to be set before Open so that the copy reads it.
        if (C.Reported) Source.SetReportedRecordCount(*C.Reported);
        Source.Open();
        // Each case makes a fresh destination with the same name, so the previous case's table
        // must be closed first.
        auto Dest = NewIdTable("CADENCE");
        int Posted = 0;
        // Counting posts lets each report record how many records were already in the destination
        // when it fired.
        Dest->AfterPost = [&](host::TDataSet&) { ++Posted; };
        TReports Reports;
        // The sender must be the source dataset, and Continue must come in true every time.
        const TKVRProgressEvent Progress = [&](host::TComponent& Sender, std::int32_t Percent, bool& Continue) {
            EXPECT_EQ(&Sender, &Source);
            EXPECT_TRUE(Continue);
            Reports.emplace_back(Posted, Percent);
        };
        std::string Log;
        bool Continue = true;
        // The sixth argument false means IgnoreErrors is off; a clean source must leave the log
        // empty and post every row.
        EXPECT_TRUE(CopyRecords(nullptr, Source, *Dest, Log, Continue, false, false, Progress, C.Start, C.End));
        EXPECT_EQ(Log, "");
        EXPECT_EQ(Posted, C.Rows);

        // After the first record, then every C.Every records; a count that is not positive gives the start.
        const std::int64_t Count = C.Reported ? *C.Reported : C.Rows;
        TReports Expected;
        for (int Done = 1; Done <= C.Rows; Done += C.Every) {
            // A count of 0 or less cannot be divided by, so every report then gives Start.
            // Example: 6 rows with count -1 over 10..20 give six reports at 10.
            int P = Count > 0 ? PercentOf(Done, C.Start, C.End, Count) : C.Start;
            // Needed for the stale count smaller than the rows: record 20 of a reported 10 over
            // 0..100 computes 200, which is clamped to 100.
            P = std::clamp(P, std::min(C.Start, C.End), std::max(C.Start, C.End));
            Expected.emplace_back(Done, P);
        }
        EXPECT_EQ(Reports, Expected);
        // Every percent stays within Start..End and never falls from one report to the next.
        for (std::size_t I = 0; I < Reports.size(); ++I) {
            EXPECT_GE(Reports[I].second, C.Start);
            EXPECT_LE(Reports[I].second, C.End);
            if (I > 0) {
                EXPECT_GE(Reports[I].second, Reports[I - 1].second) << "a percent fell at report " << I;
            }
        }
        // Closed so the next case can make the table anew.
        Dest->Close();
    }
}

// The hand-made list of the long case, as a reference that does not share the arithmetic above.
TEST(KVRCopyRecords, AThousandRowsOverTenPercentReportAfterTheFirstAndThenEveryThirtiethRow) {
    TMemoryTableAtEnd AtEnd{"CADENCE1000"};
    TMemoryDataSet Source(nullptr, {{"ID", host::ftInteger}}, IdRows(1000));
    Source.Open();
    auto Dest = NewIdTable("CADENCE1000");
    int Posted = 0;
    Dest->AfterPost = [&](host::TDataSet&) { ++Posted; };
    TReports Reports;
    std::string Log;
    bool Continue = true;
    EXPECT_TRUE(CopyRecords(nullptr, Source, *Dest, Log, Continue, false, false,
                            [&](host::TComponent&, std::int32_t P, bool&) { Reports.emplace_back(Posted, P); }, 0,
                            10));
    // Reports after records 1, 31, ..., 991 make (991 - 1) / 30 + 1 = 34, and no report comes
    // after the last record.
    ASSERT_EQ(Reports.size(), 34u);
    // Record 61 gives 0.61, which rounds to 1; record 151 gives 1.51, which rounds to 2.
    const TReports Head = {{1, 0}, {31, 0}, {61, 1}, {91, 1}, {121, 1}, {151, 2}, {181, 2}};
    EXPECT_EQ(TReports(Reports.begin(), Reports.begin() + 7), Head);
    // 751 * 10 / 1000 = 7.51 and 451 -> 4.51 (round up); 991 -> 9.91 is the last report, after record 991.
    EXPECT_EQ(Reports[15], (std::pair<int, int>{451, 5}));
    EXPECT_EQ(Reports[25], (std::pair<int, int>{751, 8}));
    EXPECT_EQ(Reports.back(), (std::pair<int, int>{991, 10}));
    EXPECT_EQ(Posted, 1000);
    Dest->Close();
}

TEST(KVRCopyRecords, AStopAfterTheFirstReportCopiesOnlyTheFirstRecord) {
    TMemoryTableAtEnd AtEnd{"STOPPED"};
    TMemoryDataSet Source(nullptr, {{"ID", host::ftInteger}}, IdRows(5));
    Source.Open();
    // Moving the source to record 3 first checks that the copy restores the source's position even
    // when it stops early.
    Source.Next();
    Source.Next();   // the source shows record 3: it is shown again afterwards
    auto Dest = NewIdTable("STOPPED");
    std::string Log = "before\r\n";
    bool Continue = true;
    int Reports = 0;
    // The owner is the destination, the log already holds text the copy must append to, and the
    // hook clears Continue at the first report.
    EXPECT_FALSE(CopyRecords(Dest.get(), Source, *Dest, Log, Continue, false, false,
                             [&](host::TComponent&, std::int32_t, bool& Go) {
                                 ++Reports;
                                 Go = false;
                             },
                             0, 100));
    // The stop adds one line after the existing text and returns false with Continue false. Only
    // the first record, copied before the report, remains.
    EXPECT_EQ(Log, "before\r\nTerminated by User.\r\n");
    EXPECT_FALSE(Continue);
    EXPECT_EQ(Reports, 1);
    EXPECT_EQ(ColumnOf(*Dest, "ID"), (std::vector<int>{1}));
    EXPECT_EQ(Source.RecNo(), 3);
    Dest->Close();
}

TEST(KVRTableImport, AStopFromTheProgressEventEndsTheImportWithFalse) {
    TMemoryTableAtEnd AtEnd{"IMPSTOP"};
    TMemoryDataSet Source(nullptr, {{"ID", host::ftInteger}}, IdRows(50));
    Source.Open();
    auto T = NewTable("MEMORY", "IMPSTOP");
    std::vector<int> Percents;
    T->OnImportProgress = [&](host::TComponent& Sender, std::int32_t P, bool& Go) {
        EXPECT_EQ(&Sender, &Source);
        Percents.push_back(P);
        Go = false;
    };
    std::string Log;
    EXPECT_FALSE(T->ImportTable(Source, Log));
    // The copy's stop line is wrapped in the import's prefix and closing line break.
    EXPECT_EQ(Log, ImportCopyError + "Terminated by User.\r\n\r\n");
    // The first report out of 50 records is 1 * 100 / 50 = 2, so the import maps its progress over
    // 0..100.
    EXPECT_EQ(Percents, (std::vector<int>{2}));
    EXPECT_EQ(IdsOfClosed(*T), (std::vector<int>{1}));
}

// ---- damaged sources ---------------------------------------------------------------------------------------

// A memory dataset with damaged records: the read that would move onto one fails, and positioning by its
// number fails too (Raises) or leaves the dataset where it was (Stays).
class TDamagedDataSet : public TMemoryDataSet {
public:
    enum class TSeek { Raises, Stays };
    TDamagedDataSet(std::vector<TMemoryFieldDef> Defs, const TRows& Rows, TSeek Seek)
        : TMemoryDataSet(nullptr, std::move(Defs), Rows), FSeek(Seek) {}

    // Record numbers count from 1.
    void Damage(std::int32_t Record) {
        // Remembers the number for SetRecNo and makes the inherited dataset fail the read that
        // moves onto row Record - 1, counted from 0.
        FDamaged.insert(Record);
        FailNextAtRow(Record - 1);
    }
    void SetRecNo(std::int32_t Value) override {
        // Counted so a test can check whether the copy ever positioned the source by number.
        ++SetRecNoCalls;
        if (FDamaged.count(Value)) {
            // With Raises, positioning onto a damaged record fails with a message naming it. With
            // Stays, the call returns without moving.
            if (FSeek == TSeek::Raises) host::DatabaseErrorFmt("Record %d is damaged", {Value}, this);
            return;
        }
        TMemoryDataSet::SetRecNo(Value);
    }
    int SetRecNoCalls = 0;

private:
    TSeek FSeek;
    std::set<std::int32_t> FDamaged;
};

// The log line the copy writes for each damaged record it skips.
std::string Corrupted(int No) { return "Record #" + std::to_string(No) + " corrupted and skipped.\r\n"; }

TEST(KVRTableImport, DamagedRecordsAreSkippedByNumberAndLogged) {
    TMemoryTableAtEnd AtEnd{"DAMAGED"};
    using TSeek = TDamagedDataSet::TSeek;
    struct TCase {
        const char* Label;
        std::vector<int> Damaged;
        std::optional<std::int32_t> Reported;
        TSeek Seek;
        std::vector<int> Imported;
        std::string CopyLog;
    };
    // When the count is known, the copy steps over a damaged record by number and carries on. When
    // the count is -1 or 0, it stops at the first damage, and the records after it never arrive.
    const TCase Cases[] = {
        {"the middle record", {3}, {}, TSeek::Raises, {1, 2, 4, 5}, Corrupted(3)},
        {"the middle record, positioning leaves the dataset where it was", {3}, {}, TSeek::Stays, {1, 2, 4, 5},
         Corrupted(3)},
        {"two records in a row", {2, 3}, {}, TSeek::Raises, {1, 4, 5}, Corrupted(2) + Corrupted(3)},
        {"the one before the last: the last still comes", {4}, {}, TSeek::Raises, {1, 2, 3, 5}, Corrupted(4)},
        {"the last record is logged", {5}, {}, TSeek::Raises, {1, 2, 3, 4}, Corrupted(5)},
        {"the last two", {4, 5}, {}, TSeek::Stays, {1, 2, 3}, Corrupted(4) + Corrupted(5)},
        {"unknown count -1: the copy ends there", {3}, -1, TSeek::Raises, {1, 2}, Corrupted(3)},
        {"unknown count 0: the copy ends there", {3}, 0, TSeek::Raises, {1, 2}, Corrupted(3)},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        TDamagedDataSet Source({{"ID", host::ftInteger}, {"NAME", host::ftString, 10}},
                               {{TVariant(1), Text("a")},
                                {TVariant(2), Text("b")},
                                {TVariant(3), Text("c")},
                                {TVariant(4), Text("d")},
                                {TVariant(5), Text("e")}},
                               C.Seek);
        // Damage is marked before Open, so the failing reads are set when the walk begins.
        for (int D : C.Damaged) Source.Damage(D);
        if (C.Reported) Source.SetReportedRecordCount(*C.Reported);
        Source.Open();
        auto T = NewTable("MEMORY", "DAMAGED");
        std::string Log;
        // The import returns false whenever a record was skipped, even though the rest were
        // copied.
        EXPECT_FALSE(T->ImportTable(Source, Log));
        EXPECT_EQ(Log, ImportCopyError + C.CopyLog + "\r\n");
        EXPECT_EQ(IdsOfClosed(*T), C.Imported);
        // A source whose count is unknown is not walked by number.
        if (C.Reported) {
            EXPECT_EQ(Source.SetRecNoCalls, 0);
        }
    }
}

// The same walk straight through CopyRecords: the result is False, and the log holds exactly the skipped records.
TEST(KVRCopyRecords, ADamagedLastRecordIsLoggedAndTheResultIsFalse) {
    TMemoryTableAtEnd AtEnd{"DAMAGEDLAST"};
    // Damaging record 4 checks that the last record still comes; damaging record 5 checks that a
    // failure on the final read is still logged.
    for (int Damaged : {4, 5}) {
        SCOPED_TRACE(Damaged);
        TDamagedDataSet Source({{"ID", host::ftInteger}}, IdRows(5), TDamagedDataSet::TSeek::Raises);
        Source.Damage(Damaged);
        Source.Open();
        auto Dest = NewIdTable("DAMAGEDLAST");
        std::string Log;
        bool Continue = true;
        // Called directly, the log holds only the skipped record's line, without the import's
        // prefix.
        EXPECT_FALSE(CopyRecords(nullptr, Source, *Dest, Log, Continue, false, false, nullptr, 0, 100));
        EXPECT_EQ(Log, Corrupted(Damaged));
        std::vector<int> Expected = {1, 2, 3, 4, 5};
        // Removes the damaged ID by its 0-based position: damaging record 4 removes the element at
        // index 3, leaving 1, 2, 3, 5.
        Expected.erase(Expected.begin() + (Damaged - 1));
        EXPECT_EQ(ColumnOf(*Dest, "ID"), Expected);
        Dest->Close();
    }
}

// ---- error lines -------------------------------------------------------------------------------------------

// The message a value or record refused by Dest raises, found by doing the same by hand.
std::string MessageOfRefusal(TKVRTable& Dest, const std::function<void()>& Fill) {
    // The same append, fill and post the copy performs. Cancel discards the refused insert so the
    // table is ready for the real copy.
    Dest.Append();
    const TRaised R = RaisedBy([&] {
        Fill();
        Dest.Post();
    });
    Dest.Cancel();
    // An empty Kind means nothing was raised, so there would be no message to compare the log
    // against.
    EXPECT_FALSE(R.Kind.empty()) << "nothing was refused";
    return R.Text;
}

TEST(KVRCopyRecords, AValueTheDestinationRefusesIsLoggedAndTheFieldLeftNull) {
    TMemoryTableAtEnd AtEnd{"ERRT"};
    TMemoryDataSet Source(nullptr, {{"ID", host::ftInteger}, {"NAME", host::ftString, 20}},
                          {{TVariant(1), Text("ab")}, {TVariant(2), Text("abcdefghij")}, {TVariant(3), Text("cd")}});
    Source.Open();
    auto Dest = NewTable("MEMORY", "ERRT");
    Dest->FieldDefs().Add("ID", host::ftInteger, 0, false);
    Dest->FieldDefs().Add("NAME", host::ftString, 5, false);
    Dest->CreateTable();
    Dest->Open();
    // Taking the text from the engine keeps the expected log lines in step with its own wording.
    const std::string Message = MessageOfRefusal(*Dest, [&] { Dest->FieldByName("NAME").SetAsString("abcdefghij"); });
    EXPECT_EQ(Message, "Value of 10 characters is too long for field 'NAME' of size 5");
    // The table name in the line comes from the owner. When the owner is missing or is not a
    // table, the line says "unknown".
    const auto Line = [&](const std::string& Name) {
        return "Error copying table \"" + Name + "\". Record #2, field 'NAME' was copied with Null value due to error: " +
               Message + "\r\n";
    };
    struct TCase {
        const char* Label;
        host::TComponent* Owner;
        std::string LogName;
    };
    const TCase Cases[] = {{"a table owner", Dest.get(), "ERRT"},
                           {"no owner", nullptr, "unknown"},
                           {"a dataset of another kind", &Source, "unknown"}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        // Each case starts from an empty destination; the table is closed before EmptyTable and
        // reopened for the copy.
        Dest->Close();
        Dest->EmptyTable();
        Dest->Open();
        std::string Log;
        bool Continue = true;
        // With IgnoreErrors the refused value is left NULL and the record still posts. The result
        // is false while Continue stays true.
        EXPECT_FALSE(CopyRecords(C.Owner, Source, *Dest, Log, Continue, true, false, nullptr, 0, 100));
        EXPECT_EQ(Log, Line(C.LogName));
        EXPECT_TRUE(Continue);
        Dest->Close();
        EXPECT_EQ(RowsOfClosed(*Dest, {"ID", "NAME"}),
                  (std::vector<std::vector<std::string>>{{"n:1", "t:ab"}, {"n:2", "null"}, {"n:3", "t:cd"}}));
        Dest->Open();
    }
    // Without IgnoreErrors the error passes on, logged; the records before it were copied.
    Dest->Close();
    Dest->EmptyTable();
    Dest->Open();
    std::string Log;
    bool Continue = true;
    // Without IgnoreErrors the copy logs the line and then raises the same message. The record
    // stays in insert state, and the test cancels it.
    const TRaised R =
        RaisedBy([&] { CopyRecords(Dest.get(), Source, *Dest, Log, Continue, false, false, nullptr, 0, 100); });
    EXPECT_EQ(R.Text, Message);
    EXPECT_EQ(Log, Line("ERRT"));
    Dest->Cancel();
    EXPECT_EQ(ColumnOf(*Dest, "ID"), (std::vector<int>{1}));
    Dest->Close();
}

TEST(KVRCopyRecords, ARecordTheDestinationCannotPostIsLeftOutAndLoggedWithAnEmptyLine) {
    TMemoryTableAtEnd AtEnd{"ERRP"};
    TMemoryDataSet Source(nullptr, {{"ID", host::ftInteger}, {"N", host::ftInteger}},
                          {{TVariant(1), TVariant(5)}, {TVariant(2), TVariant(50)}, {TVariant(3), TVariant(7)},
                           {TVariant(4), TVariant(-1)}});
    Source.Open();
    auto Dest = NewTable("MEMORY", "ERRP");
    // Advanced definitions bound N to 0..10, so the value is accepted on assignment and refused
    // when the record posts.
    TKVRAdvFieldDef& Id = Dest->AdvFieldDefs().Add();
    Id.Name = "ID";
    Id.DataType = dtInteger;
    TKVRAdvFieldDef& N = Dest->AdvFieldDefs().Add();
    N.Name = "N";
    N.DataType = dtInteger;
    N.MinValue.SetAsInteger(0);
    N.MaxValue.SetAsInteger(10);
    Dest->CreateTable();
    Dest->Open();
    // Both bounds are probed, because records 2 and 4 fail on different sides of the range.
    const std::string High = MessageOfRefusal(*Dest, [&] { Dest->FieldByName("N").SetAsInteger(50); });
    const std::string Low = MessageOfRefusal(*Dest, [&] { Dest->FieldByName("N").SetAsInteger(-1); });
    const auto Line = [](int No, const std::string& Message) {
        return "Error copying table \"ERRP\". Record #" + std::to_string(No) +
               " was not imported due to error: " + Message + "\r\n\r\n";
    };
    std::string Log;
    bool Continue = true;
    // With IgnoreErrors the refused records are left out. Each gets a line followed by an empty
    // line, and records 1 and 3 arrive.
    EXPECT_FALSE(CopyRecords(Dest.get(), Source, *Dest, Log, Continue, true, false, nullptr, 0, 100));
    EXPECT_EQ(Log, Line(2, High) + Line(4, Low));
    EXPECT_EQ(ColumnOf(*Dest, "ID"), (std::vector<int>{1, 3}));

    // Without IgnoreErrors: logged, the insert cancelled, the error passes on.
    Dest->Close();
    Dest->EmptyTable();
    Dest->Open();
    Log.clear();
    // Without IgnoreErrors the copy cancels the insert itself, so the destination is back in
    // browse with only record 1.
    const TRaised R =
        RaisedBy([&] { CopyRecords(Dest.get(), Source, *Dest, Log, Continue, false, false, nullptr, 0, 100); });
    EXPECT_EQ(R.Text, High);
    EXPECT_EQ(Log, Line(2, High));
    EXPECT_EQ(Dest->State(), host::dsBrowse);
    EXPECT_EQ(ColumnOf(*Dest, "ID"), (std::vector<int>{1}));
    Dest->Close();
}

TEST(KVRCopyRecords, ASourceFieldDefinitionWithoutFieldObjectIsLoggedAndRaises10499) {
    TMemoryTableAtEnd AtEnd{"ERRF"};
    // Persistent fields for only one of the two definitions.
    TMemoryDataSet Source(nullptr, {{"ID", host::ftInteger}, {"NAME", host::ftString, 10}},
                          {{TVariant(1), Text("a")}, {TVariant(2), Text("b")}});
    // Adding a persistent field for ID alone means the open source has no field object for NAME,
    // though NAME is still defined.
    Source.Fields().Add(host::NewField(host::ftInteger, "ID"));
    Source.Open();
    ASSERT_EQ(Source.FieldDefs().Count(), 2);
    ASSERT_EQ(Source.FindField("NAME"), nullptr);
    auto Dest = NewTable("MEMORY", "ERRF");
    Dest->FieldDefs().Add("ID", host::ftInteger, 0, false);
    Dest->FieldDefs().Add("NAME", host::ftString, 10, false);
    Dest->CreateTable();
    Dest->Open();
    const std::string Text =
        "Field 'NAME' of table 'unknown' has a field type that is not supported. Please change the field's data type";

    std::string Log;
    bool Continue = true;
    // With IgnoreErrors, NAME is logged once for each of the two records, and the records arrive
    // with NAME left NULL.
    EXPECT_FALSE(CopyRecords(Dest.get(), Source, *Dest, Log, Continue, true, false, nullptr, 0, 100));
    EXPECT_EQ(Log, Text + "\r\n" + Text + "\r\n");
    EXPECT_EQ(RowsOfClosed(*Dest, {"ID", "NAME"}),
              (std::vector<std::vector<std::string>>{{"n:1", "null"}, {"n:2", "null"}}));

    Dest->Open();
    Log.clear();
    // Without IgnoreErrors, the first record raises a native exception that carries its error
    // code.
    const TRaised R =
        RaisedBy([&] { CopyRecords(Dest.get(), Source, *Dest, Log, Continue, false, false, nullptr, 0, 100); });
    EXPECT_EQ(R.Kind, "EKVRException");
    EXPECT_EQ(R.Code, errCopyFieldTypeNotSupported);
    EXPECT_EQ(R.Text, NativeText(Text, errCopyFieldTypeNotSupported));
    EXPECT_EQ(Log, Text + "\r\n");
    Dest->Cancel();
    Dest->Close();

    // The import logs it and returns False; the records are copied without the field.
    auto T = NewTable("MEMORY", "ERRF");
    Log.clear();
    // The import logs both lines within its prefix and returns false, yet both IDs arrive.
    EXPECT_FALSE(T->ImportTable(Source, Log));
    EXPECT_EQ(Log, ImportCopyError + Text + "\r\n" + Text + "\r\n\r\n");
    EXPECT_EQ(IdsOfClosed(*T), (std::vector<int>{1, 2}));
}

// ---- progress hooks ----------------------------------------------------------------------------------------

// What the source saw of the wait form at each of its moves.
struct TFormSeen {
    bool Exists;
    std::string Message;
    int Position;
    bool operator==(const TFormSeen&) const = default;
};

void WatchWaitForm(TMemoryDataSet& Source, const host::TScopedHeadless& UI, std::vector<TFormSeen>& Seen) {
    // The hook keeps references to UI and Seen, so both must outlive every scroll of the source.
    Source.AfterScroll = [&UI, &Seen](host::TDataSet&) {
        const host::THeadlessWaitWindow* W = UI->WaitWindow();
        // Records whether a wait window existed, and if so its message and position, at each move
        // of the source.
        Seen.push_back(W ? TFormSeen{true, W->Message(), W->Position()} : TFormSeen{false, "", 0});
    };
}

TEST(KVRTableImport, WithoutEventsTheWaitFormIsMadeFedAndStoppedUnlessSilentOrTemporary) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "WAIT");
    struct TCase {
        const char* Label;
        bool Silent, Temporary, Form;
    };
    const TCase Cases[] = {{"a database that is not silent", false, false, true},
                           {"a silent database", true, false, false},
                           {"a temporary table", false, true, false}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Label);
        host::TScopedHeadless UI;
        // Silent mode is set per case on the shared database and reset at the end, so later tests
        // start unsilent.
        Db->SetSilentMode(C.Silent);
        TMemoryDataSet Source(nullptr, {{"ID", host::ftInteger}}, IdRows(5));
        Source.Open();
        std::vector<TFormSeen> Seen;
        WatchWaitForm(Source, UI, Seen);
        auto T = NewTable("WAIT", "WAITED");
        // A temporary table is deleted at the end of its case because it is made on the shared
        // disk database.
        if (C.Temporary) T->SetTemporary(true);
        std::string Log;
        EXPECT_TRUE(T->ImportTable(Source, Log)) << Log;
        // First, the moves onto records 2..5 and past the last, then the return to where the source was; each
        // shows the report before it (one per record, every 20 %).
        const std::vector<int> Positions = {0, 0, 20, 40, 60, 80, 100};
        ASSERT_EQ(Seen.size(), Positions.size());
        for (std::size_t I = 0; I < Seen.size(); ++I) {
            const TFormSeen Expected =
                C.Form ? TFormSeen{true, "Import Table...", Positions[I]} : TFormSeen{false, "", 0};
            EXPECT_EQ(Seen[I], Expected) << "move " << I;
        }
        // The After hook stopped and freed the form.
        EXPECT_EQ(UI->WaitWindow(), nullptr);
        EXPECT_FALSE(UI->TaskWindowsDisabled());
        // The form path pumps messages; a silent database or a temporary table shows no form and
        // pumps nothing.
        EXPECT_EQ(UI->Pumps() > 0, C.Form);
        EXPECT_EQ(IdsOfClosed(*T), (std::vector<int>{1, 2, 3, 4, 5}));
        if (C.Temporary) T->DeleteTable();
    }
    Db->SetSilentMode(false);
}

TEST(KVRTableImport, AnAbortOnTheWaitFormStopsTheImport) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "ABORT");
    host::TScopedHeadless UI;
    hosttest::TFakeClock Clock;
    TMemoryDataSet Source(nullptr, {{"ID", host::ftInteger}}, IdRows(5));
    Source.Open();
    // Each move takes 600 ms: the form's timer shows it at the first report (20 %); the user presses Abort
    // while record 3 is read, so the report after record 2 stops the import.
    bool Pressed = false;
    // Each move advances the fake clock by 600 ms, so the form's delay runs out after a set number
    // of moves. The abort is pressed only once, at the first move that finds the form visible.
    Source.AfterScroll = [&](host::TDataSet&) {
        Clock.Advance(600);
        host::THeadlessWaitWindow* W = UI->WaitWindow();
        if (W && W->Visible() && !Pressed) {
            W->PressAbort();
            Pressed = true;
        }
    };
    auto T = NewTable("ABORT", "ABORTED");
    std::string Log;
    EXPECT_FALSE(T->ImportTable(Source, Log));
    EXPECT_TRUE(Pressed);
    EXPECT_EQ(Log, ImportCopyError + "Terminated by User.\r\n\r\n");
    // Records 1 and 2 were posted before the report that saw the abort, so they remain.
    EXPECT_EQ(IdsOfClosed(*T), (std::vector<int>{1, 2}));
    // The stopped import still frees the form.
    EXPECT_EQ(UI->WaitWindow(), nullptr);
}

// The progress hooks reached directly.
class TProbeTable : public TKVRTable {
public:
    using TKVRTable::TKVRTable;
    using TKVRTable::DoAfterCopy;
    using TKVRTable::DoAfterImport;
    using TKVRTable::DoAfterRestructure;
    using TKVRTable::DoCopyProgress;
    using TKVRTable::DoImportProgress;
    using TKVRTable::DoRestructureProgress;
};

// A Before hook alone is not a progress event, so the import still makes no wait form.
TEST(KVRTableImport, ABeforeEventWithoutProgressEventMakesNoFormAndLeavesContinueAsItIs) {
    TMemoryTableAtEnd AtEnd{"BEFOREONLY"};
    host::TScopedHeadless UI;
    TMemoryDataSet Source(nullptr, {{"ID", host::ftInteger}}, IdRows(5));
    Source.Open();
    std::vector<TFormSeen> Seen;
    WatchWaitForm(Source, UI, Seen);
    auto T = NewTable("MEMORY", "BEFOREONLY");
    int Befores = 0;
    T->BeforeImport = [&](TKVRDataSet& Sender) {
        EXPECT_EQ(&Sender, T.get());
        ++Befores;
    };
    std::string Log;
    EXPECT_TRUE(T->ImportTable(Source, Log)) << Log;
    EXPECT_EQ(Befores, 1);
    ASSERT_FALSE(Seen.empty());
    for (const TFormSeen& S : Seen) EXPECT_FALSE(S.Exists);
    EXPECT_EQ(UI->WaitWindow(), nullptr);
    EXPECT_EQ(IdsOfClosed(*T), (std::vector<int>{1, 2, 3, 4, 5}));

    // Each progress hook without a form leaves Continue as the caller gave it.
    auto P = host::CreateOwnerless<TProbeTable>(nullptr);
    for (bool Given : {true, false}) {
        bool Continue = Given;
        // With no form, each progress hook must pass the caller's Continue back unchanged, whether
        // it came in true or false.
        P->DoImportProgress(*P, 50, Continue);
        EXPECT_EQ(Continue, Given);
        P->DoCopyProgress(*P, 50, Continue);
        EXPECT_EQ(Continue, Given);
        P->DoRestructureProgress(*P, 50, Continue);
        EXPECT_EQ(Continue, Given);
    }
    // The After hooks must be callable without a prior Before hook and must leave no form behind.
    P->DoAfterImport(*P);
    P->DoAfterCopy(*P);
    P->DoAfterRestructure(*P);
    EXPECT_EQ(UI->WaitWindow(), nullptr);
}

// The database lock a table's cursor takes for its table access.
TKVRDatabaseLock& LockOf(TKVRTable& T) { return T.Cursor()->GetTableData()->GetDatabase().GetLock(); }

// The import holds the database lock across every hook; another thread's attempt is made during
// each report.
TEST(KVRTableImport, TheEventsGetTheirSendersOnceAndTheWholeCopyHoldsTheDatabaseLock) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "EVT");
    TMemoryDataSet Source(nullptr, {{"ID", host::ftInteger}}, IdRows(4));
    Source.Open();
    auto T = NewTable("EVT", "EVENTS");
    std::vector<std::string> Calls;
    TKVRDatabaseLock* Lock = nullptr;
    std::vector<std::int32_t> Depths;
    bool OtherThreadGotIt = false;
    int OtherThreadTries = 0;
    T->BeforeImport = [&](TKVRDataSet& Sender) {
        EXPECT_EQ(&Sender, T.get());
        Calls.push_back("before");
        // Taken inside the Before hook, where the table's cursor exists, and kept for the checks
        // after the import.
        Lock = &LockOf(*T);
        Depths.push_back(Lock->HeldByCurrentThread());
    };
    T->OnImportProgress = [&](host::TComponent& Sender, std::int32_t P, bool& Continue) {
        EXPECT_EQ(&Sender, &Source);
        EXPECT_TRUE(Continue);
        Calls.push_back("progress " + std::to_string(P));
        Depths.push_back(Lock->HeldByCurrentThread());
        // Another thread of the process cannot take the database meanwhile.
        std::thread Other([&] {
            const bool Got = Lock->TryLock();
            if (Got) Lock->Unlock();
            OtherThreadGotIt = OtherThreadGotIt || Got;
            ++OtherThreadTries;
        });
        Other.join();
    };
    T->AfterImport = [&](TKVRDataSet& Sender) {
        EXPECT_EQ(&Sender, T.get());
        Calls.push_back("after");
        Depths.push_back(Lock->HeldByCurrentThread());
    };
    std::string Log;
    EXPECT_TRUE(T->ImportTable(Source, Log)) << Log;
    // Four records give one report per record: 1, 2, 3 and 4 out of 4 are 25, 50, 75 and 100 %.
    EXPECT_EQ(Calls, (std::vector<std::string>{"before", "progress 25", "progress 50", "progress 75",
                                               "progress 100", "after"}));
    ASSERT_NE(Lock, nullptr);
    for (std::int32_t D : Depths) EXPECT_GE(D, 1);
    // One try per report, and none of the four got the lock.
    EXPECT_EQ(OtherThreadTries, 4);
    EXPECT_FALSE(OtherThreadGotIt);
    // Once the import returns, the calling thread holds the lock no more.
    EXPECT_EQ(Lock->HeldByCurrentThread(), 0);
    EXPECT_FALSE(T->Active());
}

TEST(KVRTableImport, AnErrorDuringTheCopyRunsTheAfterHookAndReleasesTheLock) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "FAIL");
    // The failure is checked both on the event path and on the wait-form path, since each has its
    // own After step to run.
    for (const bool Events : {true, false}) {
        SCOPED_TRACE(Events ? "with events" : "with the wait form");
        host::TScopedHeadless UI;
        // The source cannot read its first record: the copy raises.
        TMemoryDataSet Broken(nullptr, {{"ID", host::ftInteger}}, IdRows(3));
        Broken.Open();
        // Set after Open, so the copy's first read of the source fails.
        Broken.FailNextAtRow(0);
        auto T = NewTable("FAIL", Events ? "BROKEN_E" : "BROKEN_F");
        int Befores = 0, Afters = 0;
        TKVRDatabaseLock* Lock = nullptr;
        bool FormDuringCopy = false;
        if (Events) {
            T->BeforeImport = [&](TKVRDataSet&) {
                ++Befores;
                Lock = &LockOf(*T);
            };
            T->AfterImport = [&](TKVRDataSet&) { ++Afters; };
        } else {
            // The form exists once the Before hook ran; the source's refresh comes after it.
            Broken.BeforeRefresh = [&](host::TDataSet&) {
                FormDuringCopy = UI->WaitWindow() != nullptr;
                Lock = &LockOf(*T);
            };
        }
        std::string Log;
        // The source's database error passes out of ImportTable unchanged.
        const TRaised R = RaisedBy([&] { T->ImportTable(Broken, Log); });
        EXPECT_EQ(R.Kind, "EDatabaseError") << Describe(R);
        EXPECT_NE(R.Text.find(TMemoryDataSet::FailureText), std::string::npos) << R.Text;
        if (Events) {
            EXPECT_EQ(Befores, 1);
            // The After hook runs although the copy raised.
            EXPECT_EQ(Afters, 1);
        } else {
            EXPECT_TRUE(FormDuringCopy);
            // On the form path the form is freed and the task windows are enabled again after the
            // error.
            EXPECT_EQ(UI->WaitWindow(), nullptr);
            EXPECT_FALSE(UI->TaskWindowsDisabled());
        }
        ASSERT_NE(Lock, nullptr);
        // The lock taken for the copy is released despite the error.
        EXPECT_EQ(Lock->HeldByCurrentThread(), 0);
        EXPECT_FALSE(T->Active());

        // The next import into another table goes through.
        TMemoryDataSet Good(nullptr, {{"ID", host::ftInteger}}, IdRows(3));
        Good.Open();
        auto Next = NewTable("FAIL", Events ? "GOOD_E" : "GOOD_F");
        Log.clear();
        // A later import on the same database must succeed and must not leave the lock held.
        EXPECT_TRUE(Next->ImportTable(Good, Log)) << Log;
        EXPECT_EQ(IdsOfClosed(*Next), (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(Lock->HeldByCurrentThread(), 0);
    }
}

}  // namespace
