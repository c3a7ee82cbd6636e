// Filtered navigation through the scan planner, with filter texts read by the expression engine, against
// SQLite on the same rows (tests/data/filtered, see its README): every filter walked forward and backward
// in storage order and in three index orders, with the planner and with full scans, counted, walked through
// the bitmap the count leaves and with steps that find no bitmap, and numbered; the records a planned scan
// reads; rows with NULL keys under < and <= with and without an index; LocateRecord; key ranges whose ends
// have one or two columns.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/KVRScopeExit.h"
#include "engine/sql/KVRExpressionEngine.h"
#include "tests/storage/RecordTableTestSupport.h"

namespace {

using namespace recordtabletest;
using TIds = std::vector<std::int64_t>;

constexpr std::size_t AllRows = SIZE_MAX;

// ---- the fixture ---------------------------------------------------------------------------------------------

struct TRow {
    std::int64_t ID = 0;
    std::optional<std::int64_t> A, B;
    std::optional<std::string> S;
};

// What SQLite selects for one filter: its COUNT(*) and the IDs in each order, by order name.
struct TExpected {
    std::string Filter;
    std::int64_t Count = -1;
    std::map<std::string, TIds> Ids;
};

// One end of a key range: the values of the index's first columns (NULL as none), by field name.
struct TKeyBound {
    bool Exclusive = false;
    std::vector<std::pair<std::string, std::optional<std::int64_t>>> Columns;
};

// A key range on a cursor's index under a filter ("" for none), and the IDs SQLite selects between its
// ends, in the index's order.
struct TRangeCase {
    std::string Line;  // the fixture's line, for traces
    std::string Index;
    TKeyBound Start, End;
    std::string Filter;
    TIds Ids;
};

// navigation.txt: "row ID A B S" (NULL spelled out); per filter "filter <text>", "count <n>" and one
// "ids <order> <ID>..." per order; per key range "range <index> start incl|excl <F=v>... end incl|excl
// <F=v>... filter <text>" and "ids <index> <ID>...". Rows are inserted in file order, so row i lives in
// record slot i.
struct TFixture {
    std::vector<TRow> Rows;
    std::vector<TExpected> Filters;
    std::vector<TRangeCase> Ranges;

    const TExpected& Find(std::string_view Filter) const {
        for (const TExpected& E : Filters)
            if (E.Filter == Filter) return E;
        throw std::logic_error("no filter in the fixture: " + std::string(Filter));
    }
    const TRow& RowAt(std::int32_t Slot) const { return Rows.at(std::size_t(Slot)); }
    std::int32_t SlotOf(std::int64_t ID) const {
        for (std::size_t i = 0; i < Rows.size(); ++i)
            if (Rows[i].ID == ID) return std::int32_t(i);
        throw std::logic_error("no row with ID " + std::to_string(ID));
    }
};

std::optional<std::int64_t> IntOrNull(const std::string& Word) {
    if (Word == "NULL") return std::nullopt;
    return std::stoll(Word);
}

// Reads "incl|excl F=v ..." up to the word Stop.
TKeyBound ReadBound(std::istringstream& Words, const char* Stop) {
    TKeyBound B;
    std::string Word;
    Words >> Word;
    B.Exclusive = Word == "excl";
    while (Words >> Word && Word != Stop) {
        const std::size_t At = Word.find('=');
        B.Columns.emplace_back(Word.substr(0, At), IntOrNull(Word.substr(At + 1)));
    }
    return B;
}

TFixture LoadFixture() {
    std::ifstream In(std::string(KVR_TEST_DATA_DIR) + "/filtered/navigation.txt");
    if (!In) throw std::runtime_error("cannot read tests/data/filtered/navigation.txt");
    TFixture F;
    bool InRange = false;  // the "ids" lines that follow belong to a key range
    for (std::string Line; std::getline(In, Line);) {
        if (Line.empty() || Line[0] == '#') continue;
        std::istringstream Words(Line);
        std::string Kind, Word;
        Words >> Kind;
        if (Kind == "row") {
            std::string ID, A, B, S;
            Words >> ID >> A >> B >> S;
            F.Rows.push_back({std::stoll(ID), IntOrNull(A), IntOrNull(B),
                              S == "NULL" ? std::nullopt : std::optional<std::string>(S)});
        } else if (Kind == "filter") {
            F.Filters.push_back({Line.substr(Kind.size() + 1), -1, {}});
            InRange = false;
        } else if (Kind == "count") {
            Words >> F.Filters.back().Count;
        } else if (Kind == "range") {
            TRangeCase R;
            R.Line = Line;
            Words >> R.Index >> Word;
            R.Start = ReadBound(Words, "end");
            R.End = ReadBound(Words, "filter");
            std::getline(Words >> std::ws, R.Filter);
            F.Ranges.push_back(std::move(R));
            InRange = true;
        } else if (Kind == "ids" && (InRange ? !F.Ranges.empty() : !F.Filters.empty())) {
            std::string Order;
            Words >> Order;
            TIds& Ids = InRange ? F.Ranges.back().Ids : F.Filters.back().Ids[Order];
            for (std::int64_t ID; Words >> ID;) Ids.push_back(ID);
        } else {
            throw std::runtime_error("navigation.txt: unknown line " + Line);
        }
    }
    return F;
}

const TFixture& Fixture() {
    static const TFixture F = LoadFixture();
    return F;
}

// The cursor orders of the fixture: its name there, the index the cursor takes ("" for storage order) and a
// test name.
struct TOrder {
    const char* Name;
    const char* IndexName;
    const char* Label;
};
constexpr TOrder Orders[] = {{"storage", "", "StorageOrder"},
                             {"IX_A", "IX_A", "IndexA"},
                             {"IX_BA", "IX_BA", "IndexBDescA"},
                             {"IX_AB", "IX_AB", "IndexAB"}};

void PrintTo(const TOrder& Order, std::ostream* Out) { *Out << Order.Label; }

std::string Text(const TIds& Ids) {
    std::string S;
    for (const std::int64_t ID : Ids) S += (S.empty() ? "" : " ") + std::to_string(ID);
    return S;
}

TIds Reversed(TIds Ids) {
    std::reverse(Ids.begin(), Ids.end());
    return Ids;
}

// The first Count IDs of Ids (all of them when there are fewer).
TIds Head(const TIds& Ids, std::size_t Count) {
    return TIds(Ids.begin(), Ids.begin() + std::ptrdiff_t(std::min(Count, Ids.size())));
}

// A planned step that finds no complete bitmap (as after another cursor's write) plans and scans on its
// own; when its range lies on another index than the cursor's it reads that whole range again, so walks of
// such steps go PlannedSteps records from each end.
constexpr std::size_t PlannedSteps = 8;

// ---- the table -----------------------------------------------------------------------------------------------

// The records of the table, noting the slot of every record a read copies out.
class TLoggedRecords : public TMemRecordManager {
public:
    using TMemRecordManager::TMemRecordManager;

    void GetRecord(std::int32_t SessionID, TKVRNavigationRequest& Request) override {
        TMemRecordManager::GetRecord(SessionID, Request);
        if (Request.Result == grrOK) ReadSlots.push_back(Request.RecordID.PageNo);
    }

    std::vector<std::int32_t> ReadSlots;
};

// T(ID INTEGER, A INTEGER, B INTEGER, S VARCHAR(10)) holding the fixture's rows. Indexed adds the indexes
// the planner chooses from: IX_ID (ID) unique, IX_A (A), IX_BA (B DESC, A), IX_AB (A, B), IX_S (S).
class TNavTable {
public:
    explicit TNavTable(bool Indexed) {
        RegisterExpressionEngine();
        TKVRFieldDefs Fields;
        AddField(Fields, "ID", dtInteger);
        AddField(Fields, "A", dtInteger);
        AddField(Fields, "B", dtInteger);
        AddField(Fields, "S", dtString, 10);
        TKVRIndexDefs Indexes;
        if (Indexed) {
            AddIndex(Indexes, "IX_ID", {"ID"}, true);
            AddIndex(Indexes, "IX_A", {"A"});
            AddIndex(Indexes, "IX_BA", {"B DESC", "A"});
            AddIndex(Indexes, "IX_AB", {"A", "B"});
            AddIndex(Indexes, "IX_S", {"S"});
        }
        Table = &World.MakeTable("T", Fields, Indexes);
        // Still empty: the logging manager takes the place of the one the table made.
        Table->RecordManager = std::make_unique<TLoggedRecords>(Table->RecordManager->RecordSize);
        TRecordCursor& Writer = World.Open(*Table);
        for (const TRow& R : Fixture().Rows) {
            Writer.Clear();
            Writer.SetInt("ID", R.ID);
            if (R.A) Writer.SetInt("A", *R.A);
            if (R.B) Writer.SetInt("B", *R.B);
            if (R.S) Writer.SetText("S", *R.S);
            Writer.InsertRow();
        }
    }

    TLoggedRecords& Records() const { return static_cast<TLoggedRecords&>(*Table->RecordManager); }

    // A cursor on IndexName ("" for storage order) with Filter ("" for none), before its first record.
    std::unique_ptr<TRecordCursor> Cursor(std::string_view IndexName, std::string_view Filter) {
        auto C = std::make_unique<TRecordCursor>("T", &World.Session);
        C->Open(*Table);
        C->SetIndexName(IndexName);
        if (!Filter.empty()) C->Filter = GetCursorExpressionFactory().ParseFilter(*C, Filter, false, false);
        C->BOF = 1;
        return C;
    }

    // The IDs a walk from one end meets, at most Limit of them; with Unkept, the cursor's bitmap is dropped
    // before each step. A walk that reaches the other end checks that a step past it stays there.
    TIds Walk(TRecordCursor& C, bool Forward, std::size_t Limit = AllRows, bool Unkept = false) {
        C.BOF = Forward ? 1 : 0;
        C.EOF_ = Forward ? 0 : 1;
        const TKVRGetRecordMode Mode = Forward ? grmNext : grmPrior;
        const TKVRGetRecordResult End = Forward ? grrEOF : grrBOF;
        Limit = std::min(Limit, Fixture().Rows.size() + 1);
        TIds Ids;
        TKVRGetRecordResult R = grrOK;
        while (Ids.size() < Limit) {
            if (Unkept) C.ResetFilterBitmap();
            if ((R = Table->GetRecord(C, Mode)) != grrOK) break;
            Ids.push_back(C.Get("ID").GetAsLargeInt());
        }
        if (R == grrOK) return Ids;
        EXPECT_EQ(R, End) << "the walk ends at the end";
        EXPECT_EQ(Table->GetRecord(C, Mode), End) << "a step past the end stays there";
        return Ids;
    }

    // Against Want, the IDs in C's order: walks C both ways and counts it. Unless C's table scans in full,
    // then walks it both ways through the bitmap the count left, and PlannedSteps records from each end with
    // steps that find no bitmap. Returns the first forward walk.
    TIds Navigate(TRecordCursor& C, const TIds& Want) {
        const TIds Forward = Walk(C, true);
        EXPECT_EQ(Text(Forward), Text(Want)) << "forward";
        EXPECT_EQ(Text(Walk(C, false)), Text(Reversed(Want))) << "backward";
        EXPECT_EQ(Table->GetFilteredRecordCount(C), std::int64_t(Want.size())) << "count";
        if (Table->ForceFullScan) return Forward;
        EXPECT_EQ(Text(Walk(C, true)), Text(Want)) << "forward through the counted bitmap";
        EXPECT_EQ(Text(Walk(C, false)), Text(Reversed(Want))) << "backward through the counted bitmap";
        EXPECT_EQ(Text(Walk(C, true, PlannedSteps, true)), Text(Head(Want, PlannedSteps))) << "forward, no bitmap";
        EXPECT_EQ(Text(Walk(C, false, PlannedSteps, true)), Text(Head(Reversed(Want), PlannedSteps)))
            << "backward, no bitmap";
        return Forward;
    }

    TRecordWorld World;
    TRecordTable* Table = nullptr;
};

std::string Trace(const std::string& Filter, const TOrder& Order, bool FullScan) {
    return "filter \"" + Filter + "\", order " + Order.Name + (FullScan ? ", full scan" : ", planned");
}

// ---- against SQLite ------------------------------------------------------------------------------------------

// Every filter of the fixture in one order, planned and full, navigates as SQLite lists its rows (Navigate);
// record numbers 1, the middle one and the last place the cursor on the record SQLite lists there, and
// GetRecNo gives each number back. One test an order, so that they can run side by side.
class KVRFilteredNavigationInOrder : public ::testing::TestWithParam<TOrder> {};

TEST_P(KVRFilteredNavigationInOrder, FiltersWalkCountAndNumberAsSQLiteSelects) {
    const TOrder& O = GetParam();
    TNavTable N(true);
    ASSERT_GE(Fixture().Filters.size(), 100u);
    for (const TExpected& E : Fixture().Filters)
        for (const bool Full : {false, true}) {
            SCOPED_TRACE(Trace(E.Filter, O, Full));
            const TIds& Want = E.Ids.at(O.Name);
            ASSERT_EQ(std::int64_t(Want.size()), E.Count) << "the fixture's count and list";
            N.Table->ForceFullScan = Full ? 1 : 0;
            auto C = N.Cursor(O.IndexName, E.Filter);
            N.Navigate(*C, Want);
            if (Want.empty()) continue;
            for (const std::int64_t RecNo : {std::int64_t(1), (E.Count + 1) / 2, E.Count}) {
                N.Table->SetRecNo(*C, RecNo);
                EXPECT_EQ(C->RecordID.PageNo, Fixture().SlotOf(Want[std::size_t(RecNo - 1)])) << "RecNo " << RecNo;
                EXPECT_EQ(N.Table->GetRecNo(*C), RecNo);
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Orders, KVRFilteredNavigationInOrder, ::testing::ValuesIn(Orders),
                         [](const ::testing::TestParamInfo<TOrder>& Info) { return std::string(Info.param.Label); });

// ---- records read --------------------------------------------------------------------------------------------

// An equality on the unique index reads the one record it names, and the step after it at most that record
// again; an equality on the cursor's index reads no record it does not hold; a range beyond every key and a
// contradiction read no record at all, in any order, neither to step nor to count.
TEST(KVRFilteredNavigation, PlannedScansReadOnlyTheRecordsTheyNeed) {
    TNavTable N(true);
    TLoggedRecords& Records = N.Records();
    {
        auto C = N.Cursor("", "ID = 57");
        const std::int64_t Before = Records.Reads;
        ASSERT_EQ(N.Table->GetRecord(*C, grmNext), grrOK);
        EXPECT_EQ(C->Get("ID").GetAsLargeInt(), 57);
        EXPECT_EQ(Records.Reads - Before, 1) << "the first step";
        const std::int64_t AtFirst = Records.Reads;
        EXPECT_EQ(N.Table->GetRecord(*C, grmNext), grrEOF);
        EXPECT_LE(Records.Reads - AtFirst, 1) << "the step to the end";
    }
    {
        const TIds& Five = Fixture().Find("A = 5").Ids.at("IX_A");
        auto C = N.Cursor("IX_A", "A = 5");
        Records.ReadSlots.clear();
        for (const bool Unkept : {false, true}) {
            EXPECT_EQ(Text(N.Walk(*C, true, AllRows, Unkept)), Text(Five));
            EXPECT_EQ(Text(N.Walk(*C, false, AllRows, Unkept)), Text(Reversed(Five)));
        }
        EXPECT_FALSE(Records.ReadSlots.empty());
        for (const std::int32_t Slot : Records.ReadSlots)
            EXPECT_EQ(Fixture().RowAt(Slot).A, 5) << "read the record with ID " << Fixture().RowAt(Slot).ID;
    }
    for (const char* Filter : {"A > 1000", "A < 5 AND A > 10"})
        for (const TOrder& O : Orders) {
            SCOPED_TRACE(Trace(Filter, O, false));
            auto C = N.Cursor(O.IndexName, Filter);
            const std::int64_t Before = Records.Reads;
            EXPECT_EQ(N.Table->GetRecord(*C, grmNext), grrEOF);
            C->BOF = 0;
            C->EOF_ = 1;
            EXPECT_EQ(N.Table->GetRecord(*C, grmPrior), grrBOF);
            EXPECT_EQ(N.Table->GetFilteredRecordCount(*C), 0);
            EXPECT_EQ(Records.Reads - Before, 0);
        }
}

// ---- NULL keys -----------------------------------------------------------------------------------------------

// Keys order NULL first (last on a descending column), so an index range for < or <= holds the NULL rows,
// which a comparison with an integer constant rejects: they must stay out with the index and without it. A
// comparison with a text constant takes NULL as the lowest text and keeps them, with the index and without.
TEST(KVRFilteredNavigation, NullKeysUnderLessThanFollowTheComparisonWithAndWithoutAnIndex) {
    struct TCase {
        const char* Filter;
        const char* Same;  // the fixture's filter that selects the same rows
        const char* Field;
        bool NullsKept;
    };
    const TCase Cases[] = {
        {"A < 5", "A < 5", "A", false},     {"A <= 5", "A <= 5", "A", false},
        {"5 > A", "5 > A", "A", false},     {"5 >= A", "5 >= A", "A", false},
        {"B < 5", "B < 5", "B", false},     {"B <= 5", "B <= 5", "B", false},
        {"5 > B", "5 > B", "B", false},     {"S < 'c'", "S IS NULL OR S < 'c'", "S", true},
        {"S <= 'c'", "S IS NULL OR S <= 'c'", "S", true},
    };
    TNavTable Indexed(true), Bare(false);
    for (const TCase& K : Cases) {
        const TExpected& E = Fixture().Find(K.Same);
        for (TNavTable* N : {&Indexed, &Bare})
            for (const TOrder& O : Orders)
                for (const bool Full : {false, true}) {
                    if (N == &Bare && *O.IndexName) continue;
                    SCOPED_TRACE(Trace(K.Filter, O, Full) + (N == &Bare ? ", no index" : ""));
                    N->Table->ForceFullScan = Full ? 1 : 0;
                    auto C = N->Cursor(O.IndexName, K.Filter);
                    const TIds Got = N->Navigate(*C, E.Ids.at(O.Name));
                    std::int64_t Nulls = 0;
                    for (const std::int64_t ID : Got) {
                        const TRow& R = Fixture().RowAt(Fixture().SlotOf(ID));
                        const std::string_view F = K.Field;
                        Nulls += F == "A" ? !R.A : F == "B" ? !R.B : !R.S;
                    }
                    if (K.NullsKept) EXPECT_GT(Nulls, 0);
                    else EXPECT_EQ(Nulls, 0) << "rows with " << K.Field << " NULL";
                }
    }
}

// ---- Locate --------------------------------------------------------------------------------------------------

// LocateRecord finds the first record in the cursor's order that matches the Locate keys and passes the
// cursor's filter, wherever the cursor stands (here on its last record); when none does, the cursor stays
// on the record it was on. First names the fixture's filter whose first row is the answer ("" for none).
TEST(KVRFilteredNavigation, LocateFindsTheFirstMatchInTheCursorsOrder) {
    struct TCase {
        const char* Names;
        host::TVariant Keys;
        const char* Filter;
        const char* First;
    };
    const TCase Cases[] = {
        {"A", std::int32_t(5), "", "A = 5"},
        {"A;B", host::VarArrayOf({std::int32_t(5), std::int32_t(3)}), "", "A = 5 AND B = 3"},
        {"A", host::TVarNull{}, "", "A IS NULL"},
        {"S", std::string("bd"), "", "S = 'bd'"},
        {"B", std::int32_t(3), "A = 5", "A = 5 AND B = 3"},
        {"A", std::int32_t(5), "B > 2", "A = 5 AND B > 2"},
        {"A;B", host::VarArrayOf({std::int32_t(5), host::TVarNull{}}), "", "A = 5 AND B IS NULL"},
        {"A", std::int32_t(1000), "", ""},
        {"A;B", host::VarArrayOf({std::int32_t(5), std::int32_t(1000)}), "", ""},
        {"A", std::int32_t(5), "A IS NULL", ""},
    };
    TNavTable N(true);
    for (const TCase& K : Cases)
        for (const TOrder& O : Orders)
            for (const bool Full : {false, true}) {
                SCOPED_TRACE(std::string("locate ") + K.Names + " under " + Trace(K.Filter, O, Full));
                N.Table->ForceFullScan = Full ? 1 : 0;
                auto C = N.Cursor(O.IndexName, K.Filter);
                C->BOF = 0;
                C->EOF_ = 1;
                ASSERT_EQ(N.Table->GetRecord(*C, grmPrior), grrOK);
                const TKVRSavedPosition Was = C->SavePosition();
                const std::int64_t WasID = C->Get("ID").GetAsLargeInt();
                auto Locate = GetCursorExpressionFactory().PrepareLocate(*C, K.Names, K.Keys, false, false);
                const bool Found = N.Table->LocateRecord(*C, Locate.get());
                if (*K.First) {
                    const TIds& Want = Fixture().Find(K.First).Ids.at(O.Name);
                    ASSERT_FALSE(Want.empty());
                    EXPECT_TRUE(Found);
                    EXPECT_EQ(C->Get("ID").GetAsLargeInt(), Want.front());
                    EXPECT_EQ(C->RecordID.PageNo, Fixture().SlotOf(Want.front()));
                    EXPECT_EQ(C->BOF + C->EOF_, 0);
                } else {
                    EXPECT_FALSE(Found);
                    EXPECT_EQ(C->RecordID, Was.RecordID);
                    EXPECT_EQ(C->BOF, Was.BOF);
                    EXPECT_EQ(C->EOF_, Was.EOF_);
                    EXPECT_EQ(C->Get("ID").GetAsLargeInt(), WasID);
                }
            }
}

// ---- key ranges ----------------------------------------------------------------------------------------------

// A key buffer of Cursor holding Bound's column values; released with the cursor's allocator.
class TKeyBuffer {
public:
    TKeyBuffer(TRecordCursor& Cursor, const TKeyBound& Bound) : FCursor(Cursor), FKey(Cursor.AllocKeyBuffer()) {
        FCursor.InitKeyBuffer(FKey);
        for (const auto& [Field, Value] : Bound.Columns) {
            TKVRVariant V;
            if (Value) V.SetAsInteger(std::int32_t(*Value));
            FCursor.SetFieldValue(V, FCursor.FieldNo(Field), true, FKey);
        }
    }
    ~TKeyBuffer() { FCursor.FreeRecordBuffer(FKey); }
    TKeyBuffer(const TKeyBuffer&) = delete;
    TKeyBuffer& operator=(const TKeyBuffer&) = delete;

    const std::uint8_t* Get() const { return FKey; }

private:
    TRecordCursor& FCursor;
    std::uint8_t* FKey;
};

// Key ranges on (A, B) and (B DESC, A), each end over one or two columns, inclusive or exclusive, some with
// a NULL column, under a filter or none: walked both ways, planned and full, and counted, as SQLite selects
// the rows between the two keys. The first is an equality filter A = 5 over (5) inclusive to (5, 3)
// exclusive: the equality merges with the one-column start, and the two-column end bounds the scan.
TEST(KVRFilteredNavigation, KeyRangesOfOneAndTwoColumnsUnderFilters) {
    TNavTable N(true);
    ASSERT_GE(Fixture().Ranges.size(), 10u);
    for (const TRangeCase& R : Fixture().Ranges)
        for (const bool Full : {false, true}) {
            SCOPED_TRACE(R.Line + (Full ? ", full scan" : ", planned"));
            N.Table->ForceFullScan = Full ? 1 : 0;
            auto C = N.Cursor(R.Index, R.Filter);
            const TKeyBuffer Start(*C, R.Start), End(*C, R.End);
            C->SetRange(Start.Get(), End.Get(), std::int32_t(R.Start.Columns.size()), std::int32_t(R.End.Columns.size()),
                        R.Start.Exclusive, R.End.Exclusive);
            N.Navigate(*C, R.Ids);
            C->ClearRange();
        }
}

}  // namespace

namespace {

// ---- key ranges under another cursor's changes ---------------------------------------------------------------

// What a walk under a key range meets from a record after another cursor changed the table: the IDs, then how
// it ended.
struct TRangeWalk {
    TIds Ids;
    TKVRGetRecordResult End = grrOK;
    bool operator==(const TRangeWalk& O) const { return Ids == O.Ids && End == O.End; }
};

std::string Text(const TRangeWalk& W) {
    return Text(W.Ids) + (W.End == grrEOF ? " | EOF" : W.End == grrBOF ? " | BOF" : " | failed");
}

// T(ID, A) with IX_A (A); rows ID 1 .. 24 with A = ID div 2, so every key but the ends holds two records. A
// cursor on IX_A under the range A in 3 .. 8 (IDs 6 .. 17) is walked from BOF to the record with ID At;
// another cursor then deletes the record with ID Target (NewA none) or moves its key to NewA; the cursor
// walks on in one direction to the range's end. FullScan makes every step a scan over the cursor's order.
TRangeWalk WalkAfterChange(bool FullScan, std::int64_t At, std::int64_t Target, std::optional<std::int64_t> NewA,
                           bool Forward) {
    TRecordWorld World;
    TKVRFieldDefs Fields;
    AddField(Fields, "ID", dtInteger);
    AddField(Fields, "A", dtInteger);
    TKVRIndexDefs Indexes;
    AddIndex(Indexes, "IX_A", {"A"});
    TRecordTable& Table = World.MakeTable("T", Fields, Indexes);
    Table.ForceFullScan = FullScan ? 1 : 0;
    TRecordCursor& Writer = World.Open(Table);
    std::map<std::int64_t, TKVRRecordID> Slots;
    for (std::int64_t ID = 1; ID <= 24; ++ID) {
        Writer.Clear();
        Writer.SetInt("ID", ID);
        Writer.SetInt("A", ID / 2);
        Slots[ID] = Writer.InsertRow();
    }
    TRecordCursor& C = World.Open(Table);
    C.SetIndexName("IX_A");
    std::uint8_t* const Start = C.AllocKeyBuffer();
    std::uint8_t* const End = C.AllocKeyBuffer();
    TKVRScopeExit Free([&] {
        C.ClearRange();
        std::uint8_t* S = Start;
        std::uint8_t* E = End;
        C.FreeRecordBuffer(S);
        C.FreeRecordBuffer(E);
    });
    for (auto [Key, A] : {std::pair{Start, 3}, std::pair{End, 8}}) {
        C.InitKeyBuffer(Key);
        TKVRVariant V;
        V.SetAsInteger(A);
        C.SetFieldValue(V, C.FieldNo("A"), true, Key);
    }
    C.SetRange(Start, End, 1, 1, false, false);
    C.BOF = 1;
    C.EOF_ = 0;
    while (Table.GetRecord(C, grmNext) == grrOK && C.Get("ID").GetAsLargeInt() != At) {
    }
    if (C.Get("ID").GetAsLargeInt() != At) throw std::logic_error("the walk did not meet its record");
    if (Target) {
        if (NewA) {
            Writer.EditRow(Slots.at(Target));
            Writer.SetInt("A", *NewA);
            Writer.PostRow();
        } else {
            Writer.DeleteRow(Slots.at(Target));
        }
    }
    TRangeWalk W;
    while ((W.End = Table.GetRecord(C, Forward ? grmNext : grmPrior)) == grrOK && W.Ids.size() < 30)
        W.Ids.push_back(C.Get("ID").GetAsLargeInt());
    return W;
}

}  // namespace

// A cursor restricted by a key range alone steps through its index without a scan: after another cursor
// deleted its record or the next one, moved either key before, into or past the range, or with nothing
// changed at either end of the range, each walk meets what a full scan under the same range meets. A few
// answers are spelled out as well.
TEST(KVRFilteredNavigation, KeyRangeStepsAfterAnotherCursorsChangeMeetWhatAScanMeets) {
    const struct {
        const char* What;
        std::int64_t At, Target;
        std::optional<std::int64_t> NewA;
    } Cases[] = {
        {"nothing changed", 10, 0, std::nullopt},
        {"its record deleted", 10, 10, std::nullopt},
        {"its key moved before the range", 10, 10, 1},
        {"its key moved past the range", 10, 10, 11},
        {"its key moved on within the range", 10, 10, 7},
        {"its key moved back within the range", 10, 10, 3},
        {"the next record deleted", 10, 11, std::nullopt},
        {"the next record moved out", 10, 11, 12},
        {"the previous record moved out", 10, 9, 0},
        {"on the last record", 17, 0, std::nullopt},
        {"on the first record", 6, 0, std::nullopt},
        {"the first record moved before the range", 6, 6, 2},
        {"the last record moved past the range", 17, 17, 9},
        {"the last record moved into the middle", 17, 17, 5},
    };
    for (const auto& K : Cases)
        for (const bool Forward : {true, false}) {
            SCOPED_TRACE(std::string(K.What) + (Forward ? ", forward" : ", backward"));
            const TRangeWalk Stepped = WalkAfterChange(false, K.At, K.Target, K.NewA, Forward);
            const TRangeWalk Scanned = WalkAfterChange(true, K.At, K.Target, K.NewA, Forward);
            EXPECT_EQ(Text(Stepped), Text(Scanned));
        }
    EXPECT_EQ(Text(WalkAfterChange(false, 10, 0, std::nullopt, true)), "11 12 13 14 15 16 17 | EOF");
    EXPECT_EQ(Text(WalkAfterChange(false, 10, 0, std::nullopt, false)), "9 8 7 6 | BOF");
    EXPECT_EQ(Text(WalkAfterChange(false, 10, 10, 11, false)), "17 16 15 14 13 12 11 9 8 7 6 | BOF");
    EXPECT_EQ(Text(WalkAfterChange(false, 10, 10, 1, true)), "6 7 8 9 11 12 13 14 15 16 17 | EOF");
    EXPECT_EQ(Text(WalkAfterChange(false, 10, 11, std::nullopt, true)), "12 13 14 15 16 17 | EOF");
}
