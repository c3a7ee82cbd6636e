// Filtered navigation at the edges of the scan planner, with filter texts read by the expression engine on the
// planner's table (ScanPlannerTestSupport.h: ID, A, B, C under IA (A), IBC (B DESC, C), IAB (A, B) and UID
// (ID)): key ranges whose first column is NULL, equalities beside bounds outside their keys, the written
// order of a filter's conditions, the record a filter reads after a scan, steps after the cursor changes its
// index, the set of passing records after the filter or the outer row changes, a step from a record another
// cursor deleted, read faults during distinct steps, and seeded random restrictions. Answers are compared with
// ForceFullScan's and with the rows the model selects under SQL's NULL rules (a comparison with NULL is
// false).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/sql/KVRExpressionEngine.h"
#include "engine/sql/KVRExpressions.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/ScanPlannerTestSupport.h"

namespace {

using disktest::CodeOf;
using namespace scanplannertest;
using TIDs = std::vector<std::int32_t>;
using TTest = std::function<bool(const TValues&)>;

constexpr std::uint32_t TableSeed = 2512;
constexpr std::int32_t TableRows = 200;
constexpr std::int32_t SeededRows = 100;  // the seeded cases walk it some twenty times each

// ---- filters and the model ------------------------------------------------------------------------------------------

// A filter text and the rows it selects.
struct TTextFilter {
    std::string Text;
    TTest Accepts;
};

// "Column Op Value": false for a NULL.
TTest Holds(TColumn Column, TCompare Op, std::int32_t Value) {
    return [=](const TValues& V) {
        return V[Column].has_value() && Satisfies(ScanOperatorOf(Op, false), CompareValues(V[Column], Value));
    };
}
TTest Both(TTest X, TTest Y) {
    return [X = std::move(X), Y = std::move(Y)](const TValues& V) { return X(V) && Y(V); };
}

// The cursor's Filter parsed from Text for the object's life. Declared after the TCursorRestrictions it goes
// with, it is freed before they hand the cursor back.
class TParsedFilter {
public:
    TParsedFilter(TRecordCursor& Cursor, std::string_view Text) : FCursor(Cursor) {
        RegisterExpressionEngine();
        Cursor.Filter = GetCursorExpressionFactory().ParseFilter(Cursor, Text, false, false);
    }
    ~TParsedFilter() { FCursor.Filter.reset(); }
    TParsedFilter(const TParsedFilter&) = delete;
    TParsedFilter& operator=(const TParsedFilter&) = delete;

    std::string Tree() const { return static_cast<const TKVRExpression&>(*FCursor.Filter).DumpTree(); }

private:
    TRecordCursor& FCursor;
};

// The rows a cursor with restrictions R (their filter left out) and a filter accepting as Accepts shows, in
// its order.
std::vector<const TRow*> Selected(const TPlannerTable& T, TRestrictions R, const TTest& Accepts) {
    TCallbackFilter Model;
    Model.Test = Accepts;
    R.Callback = &Model;
    return Visible(T, R);
}

TIDs Reversed(TIDs IDs) {
    std::reverse(IDs.begin(), IDs.end());
    return IDs;
}

// The IDs met by steps from BOF (Forward) or EOF until the cursor answers the other end; each record found
// must be read into CurrentRecord, and a walk longer than the table fails.
TIDs Walk(const TPlannerTable& T, TRecordCursor& C, bool Forward) {
    C.BOF = Forward ? 1 : 0;
    C.EOF_ = Forward ? 0 : 1;
    TIDs IDs;
    TKVRGetRecordResult R = grrOK;
    while (IDs.size() <= T.Rows().size() && (R = T.Table().GetRecord(C, Forward ? grmNext : grmPrior)) == grrOK) {
        IDs.push_back(T.IDOf(C.RecordID));
        EXPECT_EQ(ReadValue(C, C.CurrentRecord, colID), IDs.back()) << "the record found was not read";
    }
    EXPECT_EQ(int(R), int(Forward ? grrEOF : grrBOF)) << "the walk ends at its end";
    return IDs;
}

// C walked both ways and counted, planned and with full scans, then walked through the set the count left:
// each as Want lists C's rows.
void ExpectNavigation(const TPlannerTable& T, TRecordCursor& C, const TIDs& Want) {
    for (const std::uint8_t Full : {0, 1}) {
        SCOPED_TRACE(Full ? "full scan" : "planned");
        T.Table().ForceFullScan = Full;
        C.RecordBitmap.reset();
        EXPECT_EQ(Walk(T, C, true), Want) << "forward";
        EXPECT_EQ(Walk(T, C, false), Reversed(Want)) << "backward";
        EXPECT_EQ(T.Table().GetFilteredRecordCount(C), std::int64_t(Want.size())) << "count";
        EXPECT_EQ(Walk(T, C, true), Want) << "forward through the counted set";
    }
    T.Table().ForceFullScan = 0;
}

TValues Key(TValue A, TValue B, TValue C) { return {std::nullopt, A, B, C}; }

std::string PositionText(const TKVRSavedPosition& P) {
    return P.BOF ? "BOF" : P.EOF_ ? "EOF" : "record " + std::to_string(P.RecordID.PageNo);
}

constexpr TKVRScanOperator Operators[] = {soEqual, soBefore, soAfter, soBeforeOrEqual, soAfterOrEqual};

// ---- key ranges and FindKey -----------------------------------------------------------------------------------------

struct TRangeCase {
    std::int32_t Index;
    std::optional<TBound> Start, End;
    TTextFilter Filter;
};

// The range cursor walked and counted as the model selects (ExpectNavigation).
void ExpectRanges(const TPlannerTable& T, TRecordCursor& C, const std::vector<TRangeCase>& Cases) {
    for (const TRangeCase& K : Cases) {
        TRestrictions R;
        R.Index = K.Index;
        R.Start = K.Start;
        R.End = K.End;
        SCOPED_TRACE(R.Text() + "; filter " + K.Filter.Text);
        const TCursorRestrictions Applied(C, R, nullptr, false);
        const TParsedFilter Filter(C, K.Filter.Text);
        EXPECT_NO_THROW(ExpectNavigation(T, C, IDsOf(Selected(T, R, K.Filter.Accepts))));
    }
}

struct TFindCase {
    std::int32_t Index;
    TBound Key;  // Exclusive unused
    TKVRScanOperator Op;
    TTextFilter Filter;
};

// FindKey from BOF, planned and full: the first record in index order whose key compares so and that passes
// the filter becomes current; with none the cursor stays at BOF.
void ExpectFinds(const TPlannerTable& T, TRecordCursor& C, const std::vector<TFindCase>& Cases) {
    for (const TFindCase& K : Cases) {
        TRestrictions R;
        R.Index = K.Index;
        const TIndexShape& I = IndexShapes()[std::size_t(K.Index)];
        SCOPED_TRACE(std::string("FindKey ") + ScanOperatorText(K.Op) + " on " + I.Name + "; filter " + K.Filter.Text);
        const TCursorRestrictions Applied(C, R, nullptr, false);
        const TParsedFilter Filter(C, K.Filter.Text);
        const TRow* Want = nullptr;
        for (const TRow* Row : Selected(T, R, K.Filter.Accepts))
            if (!Want && Satisfies(K.Op, CompareKeys(I, Row->V, K.Key.Key, K.Key.Count))) Want = Row;
        TKeyBuffer Buffer(C, K.Key.Key);
        for (const std::uint8_t Full : {0, 1}) {
            T.Table().ForceFullScan = Full;
            C.RestorePosition({1, 0, TKVRRecordID()});
            C.FindKeyBuffer = Buffer.Data();
            C.FindKeyFieldCount = K.Key.Count;
            const bool Found = T.Table().FindKey(C, K.Op);
            C.FindKeyBuffer = nullptr;
            EXPECT_EQ(Found, Want != nullptr) << (Full ? "full scan" : "planned");
            if (Want) {
                EXPECT_EQ(T.IDOf(C.RecordID), *Want->V[colID]) << (Full ? "full scan" : "planned");
            } else {
                EXPECT_EQ(C.BOF, 1) << (Full ? "full scan" : "planned");
            }
        }
        T.Table().ForceFullScan = 0;
    }
}

// Keys order NULL first (last on a descending column), and a bound shuts the NULL keys out only when its
// first column is not NULL: a range from (NULL, 5) on (A, B), or up to (NULL, 3) on (B DESC, C), holds rows
// whose first column is NULL, so "A < 10" / "B < 8" must stay in the filter to reject them (the table's A and
// B lie below 10 and 8, so the filters reject the NULLs and nothing else). FindKey meets the same keys.
TEST(KVRFilteredNavigationEdges, NullFirstKeyColumnKeepsNullRowsBeforeTheFilter) {
    TPlannerTable T(TableSeed, TableRows);
    TRecordCursor& C = T.Open();
    const TTextFilter ALess{"A < 10", Holds(colA, cmLess, 10)}, ALessOrEqual{"A <= 9", Holds(colA, cmLessOrEqual, 9)};
    const TTextFilter BLess{"B < 8", Holds(colB, cmLess, 8)}, BLessOrEqual{"B <= 7", Holds(colB, cmLessOrEqual, 7)};
    const TValues AbNull5 = Key(std::nullopt, 5, std::nullopt), BcNull3 = Key(std::nullopt, std::nullopt, 3);
    TRestrictions FromNull5, ToNull3;
    FromNull5.Index = ixAB;
    FromNull5.Start = TBound{AbNull5, 2, true};
    ToNull3.Index = ixBC;
    ToNull3.End = TBound{BcNull3, 2, true};
    ASSERT_FALSE(Selected(T, FromNull5, [](const TValues& V) { return !V[colA]; }).empty()) << "no NULL A to keep out";
    ASSERT_FALSE(Selected(T, ToNull3, [](const TValues& V) { return !V[colB]; }).empty()) << "no NULL B to keep out";
    ExpectRanges(T, C,
                 {
                     {ixAB, TBound{AbNull5, 2, true}, std::nullopt, ALess},
                     {ixAB, TBound{AbNull5, 2, false}, std::nullopt, ALessOrEqual},
                     {ixAB, TBound{AbNull5, 2, true}, TBound{Key(4, 2, std::nullopt), 2, false}, ALess},
                     {ixBC, std::nullopt, TBound{BcNull3, 2, true}, BLess},
                     {ixBC, std::nullopt, TBound{BcNull3, 2, false}, BLessOrEqual},
                     {ixBC, TBound{Key(std::nullopt, 6, 1), 2, false}, TBound{BcNull3, 2, true}, BLess},
                 });
    ExpectFinds(T, C,
                {
                    {ixAB, TBound{AbNull5, 2}, soAfter, ALess},
                    {ixAB, TBound{AbNull5, 2}, soAfterOrEqual, ALessOrEqual},
                    {ixBC, TBound{BcNull3, 2}, soAfterOrEqual, BLess},
                    {ixBC, TBound{BcNull3, 2}, soAfter, BLessOrEqual},
                });
}

// An equality meets a bound whose key lies outside the equality's keys (a range from after (4, 2) under
// "A = 5", a filter "B <= 13" beside "B = 4"): the equality alone decides the rows, in both directions; the
// bound must not narrow it to the equality's keys beyond the bound's second column. On the descending column
// the bounds come from the other side.
TEST(KVRFilteredNavigationEdges, EqualityBesideABoundOutsideItsKeys) {
    TPlannerTable T(TableSeed, TableRows);
    TRecordCursor& C = T.Open();
    const TTextFilter AIs5{"A = 5", Holds(colA, cmEqual, 5)}, BIs4{"B = 4", Holds(colB, cmEqual, 4)};
    const TTextFilter Pair{"B IS NOT NULL AND B <= 13 AND B = 4", Holds(colB, cmEqual, 4)};
    const TTextFilter NoRow{"B <= 7 AND B IS NULL", [](const TValues&) { return false; }};
    TRestrictions All;
    ASSERT_FALSE(Selected(T, All, Both(AIs5.Accepts, [](const TValues& V) { return !V[colB] || *V[colB] <= 2; })).empty())
        << "no row with A = 5 before (5, 2) for a narrowed range to lose";
    std::vector<TRangeCase> Ranges = {
        {ixAB, TBound{Key(4, 2, std::nullopt), 2, true}, std::nullopt, AIs5},
        {ixAB, TBound{Key(4, 2, std::nullopt), 2, false}, std::nullopt, AIs5},
        {ixAB, std::nullopt, TBound{Key(6, 4, std::nullopt), 2, true}, AIs5},
        {ixAB, TBound{Key(4, 7, std::nullopt), 2, true}, TBound{Key(6, 0, std::nullopt), 2, true}, AIs5},
        {ixBC, TBound{Key(std::nullopt, 5, 1), 2, true}, std::nullopt, BIs4},
        {ixBC, std::nullopt, TBound{Key(std::nullopt, 3, 2), 2, true}, BIs4},
    };
    for (const std::int32_t Order : {-1, ixA, ixBC, ixAB})
        for (const TTextFilter& F : {Pair, NoRow}) Ranges.push_back({Order, std::nullopt, std::nullopt, F});
    ExpectRanges(T, C, Ranges);
    ExpectFinds(T, C,
                {
                    {ixAB, TBound{Key(4, 2, std::nullopt), 2}, soAfter, AIs5},
                    {ixAB, TBound{Key(6, 4, std::nullopt), 2}, soBefore, AIs5},
                    {ixBC, TBound{Key(std::nullopt, 5, 1), 2}, soAfter, BIs4},
                    {ixBC, TBound{Key(std::nullopt, 3, 2), 2}, soBeforeOrEqual, Pair},
                });
}

// ---- the filter's own conditions ------------------------------------------------------------------------------------

// Pricing ranges lends the filter's conditions to index conditions and gives them back: they come back to
// their written places, so "B > 0" still guards "10 / B" (a division by zero raises) in every order, while
// walking, counting and stepping through the counted set, and the filter's tree reads as before.
TEST(KVRFilteredNavigationEdges, PlanningKeepsTheWrittenOrderOfConditions) {
    TPlannerTable T(TableSeed, TableRows);
    TRecordCursor& C = T.Open();
    const TTextFilter Guarded{"B > 0 AND 10 / B > 1",
                              [](const TValues& V) { return V[colB] && *V[colB] > 0 && 10 / *V[colB] > 1; }};
    for (const std::int32_t Order : {-1, ixA, ixBC, ixAB}) {
        TRestrictions R;
        R.Index = Order;
        SCOPED_TRACE(R.Text());
        const TCursorRestrictions Applied(C, R, nullptr, false);
        const TParsedFilter Filter(C, Guarded.Text);
        const std::string Tree = Filter.Tree();
        EXPECT_NO_THROW(ExpectNavigation(T, C, IDsOf(Selected(T, R, Guarded.Accepts))));
        EXPECT_EQ(Filter.Tree(), Tree);
    }
}

// The filter stays bound to the cursor's CurrentRecord after every planned operation: a scan reads its
// candidates into a scratch record it frees, and must not leave the filter reading it. Writing B into
// CurrentRecord turns the filter's answer ("B <> 3").
TEST(KVRFilteredNavigationEdges, FilterReadsTheCursorsRecordAfterAScan) {
    TPlannerTable T(TableSeed, TableRows);
    TRecordCursor& C = T.Open();
    struct TOperation {
        const char* Name;
        std::int32_t Index;
        std::function<void()> Run;
    };
    std::unique_ptr<IKVRCursorExpression> Locate;
    const TOperation Operations[] = {
        {"Next in storage order", -1, [&] { T.Table().GetRecord(C, grmNext); }},
        {"Next in the order of IA", ixA, [&] { T.Table().GetRecord(C, grmNext); }},
        {"Prior from EOF in the order of IBC", ixBC,
         [&] {
             C.RestorePosition({0, 1, TKVRRecordID()});
             T.Table().GetRecord(C, grmPrior);
         }},
        {"count", ixAB, [&] { T.Table().GetFilteredRecordCount(C); }},
        {"SetRecNo", -1, [&] { T.Table().SetRecNo(C, 7); }},
        {"Locate", ixA, [&] { T.Table().LocateRecord(C, Locate.get()); }},
    };
    for (const TOperation& Op : Operations) {
        SCOPED_TRACE(Op.Name);
        TRestrictions R;
        R.Index = Op.Index;
        const TCursorRestrictions Applied(C, R, nullptr, false);
        const TParsedFilter Filter(C, "B <> 3");
        Locate = GetCursorExpressionFactory().PrepareLocate(C, "A", host::TVariant(std::int32_t(4)), false, false);
        C.RestorePosition({1, 0, TKVRRecordID()});
        Op.Run();
        WriteValue(C, C.CurrentRecord, colB, 3);
        EXPECT_FALSE(C.Filter->GetBooleanValue());
        WriteValue(C, C.CurrentRecord, colB, 4);
        EXPECT_TRUE(C.Filter->GetBooleanValue());
        Locate.reset();
    }
}

// ---- changing the index --------------------------------------------------------------------------------------------

// A cursor that stepped in one order (and, in the second round, counted there first, so its set of passing
// records is kept in that order) takes another index or none: the next steps go on in the new order from its
// record, and the count is the new order's.
TEST(KVRFilteredNavigationEdges, StepsGoOnInTheNewOrderAfterTheIndexChanges) {
    TPlannerTable T(TableSeed, TableRows);
    TRecordCursor& C = T.Open();
    const TTextFilter Not3{"B <> 3", [](const TValues& V) { return V[colB] && *V[colB] != 3; }};
    const std::pair<std::int32_t, std::int32_t> Changes[] = {{ixA, -1}, {-1, ixA}, {ixBC, ixAB}};
    for (const auto& [From, To] : Changes)
        for (const bool Counted : {false, true}) {
            TRestrictions Before, After;
            Before.Index = From;
            After.Index = To;
            SCOPED_TRACE(Before.Text() + " to " + After.Text() + (Counted ? ", after a count" : ", after steps"));
            const TCursorRestrictions Applied(C, Before, nullptr, false);
            const TParsedFilter Filter(C, Not3.Text);
            const TIDs Stepped = IDsOf(Selected(T, Before, Not3.Accepts));
            if (Counted) {
                EXPECT_EQ(T.Table().GetFilteredRecordCount(C), std::int64_t(Stepped.size()));
            }
            C.RestorePosition({1, 0, TKVRRecordID()});
            TIDs Got;
            for (int Step = 0; Step < 3; ++Step) {
                ASSERT_EQ(int(T.Table().GetRecord(C, grmNext)), int(grrOK));
                Got.push_back(T.IDOf(C.RecordID));
            }
            EXPECT_EQ(Got, TIDs(Stepped.begin(), Stepped.begin() + 3));
            C.SetIndexName(To < 0 ? "" : IndexShapes()[std::size_t(To)].Name);
            const TIDs InNewOrder = IDsOf(Selected(T, After, Not3.Accepts));
            const auto At = std::find(InNewOrder.begin(), InNewOrder.end(), Got.back());
            ASSERT_NE(At, InNewOrder.end());
            EXPECT_NO_THROW({
                TIDs Rest;
                TKVRGetRecordResult Answer = grrOK;
                while (Rest.size() <= InNewOrder.size() && (Answer = T.Table().GetRecord(C, grmNext)) == grrOK)
                    Rest.push_back(T.IDOf(C.RecordID));
                EXPECT_EQ(int(Answer), int(grrEOF));
                EXPECT_EQ(Rest, TIDs(At + 1, InNewOrder.end()));
                EXPECT_EQ(T.Table().GetFilteredRecordCount(C), std::int64_t(InNewOrder.size()));
                EXPECT_EQ(Walk(T, C, false), Reversed(InNewOrder));
            });
        }
}

// ---- the set of passing records -------------------------------------------------------------------------------------

// A set made under one filter never answers for another: a count under "A = 3", then another filter text in
// its place (made while the first lives, then after it is freed, where the new one may take its address),
// each counted and walked as its own rows, in storage order and in the order of IA.
TEST(KVRFilteredNavigationEdges, PassingSetAnswersOnlyForTheFilterItWasMadeUnder) {
    TPlannerTable T(TableSeed, TableRows);
    TRecordCursor& C = T.Open();
    RegisterExpressionEngine();
    for (const std::int32_t Order : {-1, ixA}) {
        TRestrictions R;
        R.Index = Order;
        SCOPED_TRACE(R.Text());
        const TCursorRestrictions Applied(C, R, nullptr, false);
        for (const std::int32_t Value : {3, 4, 5, 3}) {
            const std::string Text = "A = " + std::to_string(Value);
            SCOPED_TRACE(Text);
            if (Value == 5) C.Filter.reset();
            C.Filter = GetCursorExpressionFactory().ParseFilter(C, Text, false, false);
            const TIDs Want = IDsOf(Selected(T, R, Holds(colA, cmEqual, Value)));
            EXPECT_EQ(T.Table().GetFilteredRecordCount(C), std::int64_t(Want.size()));
            EXPECT_EQ(Walk(T, C, true), Want);
        }
        C.Filter.reset();
    }
}

// "A > ID of the outer row" as a statement prepares it: A from the cursor's record, ID from the outer
// cursor's.
std::unique_ptr<TKVRExpression> GreaterThanOuterID(TRecordCursor& C, TRecordCursor& Outer) {
    auto Field = std::make_unique<TKVRExprNodeField>("", "A");
    auto OuterField = std::make_unique<TKVRExprNodeField>("", "ID");
    OuterField->OuterReference = 1;
    Field->BindToCursor(&C, nullptr, nullptr);
    OuterField->BindToCursor(&C, nullptr, &Outer);
    auto Compare =
        std::make_unique<TKVRExprNodeComparison>(eoGreater, false, false, std::move(Field), std::move(OuterField));
    return TKVRExpression::CreateFromNode(std::move(Compare));
}

// A prepared filter that reads the outer row depends on more than the record: the set a walk and a count
// made for one outer row never answers for the next.
TEST(KVRFilteredNavigationEdges, PassingSetAnswersOnlyForTheOuterRowItWasMadeFor) {
    TPlannerTable T(TableSeed, TableRows);
    TRecordCursor& C = T.Open();
    TRecordCursor& Outer = T.Open();
    for (const std::int32_t Order : {-1, ixA}) {
        TRestrictions R;
        R.Index = Order;
        SCOPED_TRACE(R.Text());
        const TCursorRestrictions Applied(C, R, nullptr, false);
        const std::unique_ptr<TKVRExpression> Filter = GreaterThanOuterID(C, Outer);
        C.SetPreparedFilter(Filter.get(), nullptr, &Outer);
        for (const std::int32_t OuterID : {6, 1, 8, 1}) {
            SCOPED_TRACE("outer ID " + std::to_string(OuterID));
            Outer.Clear();
            Outer.SetInt("ID", OuterID);
            const TIDs Want = IDsOf(Selected(T, R, Holds(colA, cmGreater, OuterID)));
            EXPECT_EQ(Walk(T, C, true), Want);
            EXPECT_EQ(T.Table().GetFilteredRecordCount(C), std::int64_t(Want.size()));
        }
        C.SetPreparedFilter(nullptr, nullptr, nullptr);
    }
}

// ---- a record another cursor deleted --------------------------------------------------------------------------------

// In storage order, another cursor deletes the cursor's record: the next step answers grrFailed and leaves
// the cursor, as an unrestricted step does, under every filter, with or without a counted set; never EOF and
// never a jump to another record, also where a range on IA serves the step ("A > 1", "A = 4 AND ...").
TEST(KVRFilteredNavigationEdges, NextFromADeletedRecordInStorageOrderFailsAsUnrestricted) {
    for (const char* Text : {"B <> 3", "A > 1", "A = 4 AND C >= 0"})
        for (const bool Counted : {false, true}) {
            SCOPED_TRACE(std::string(Text) + (Counted ? ", after a count" : ", after steps"));
            TPlannerTable T(TableSeed, TableRows);
            TRecordCursor& Filtered = T.Open();
            TRecordCursor& Plain = T.Open();
            const TParsedFilter Filter(Filtered, Text);
            if (Counted) T.Table().GetFilteredRecordCount(Filtered);
            Filtered.RestorePosition({1, 0, TKVRRecordID()});
            for (int Step = 0; Step < 5; ++Step) ASSERT_EQ(int(T.Table().GetRecord(Filtered, grmNext)), int(grrOK));
            const TKVRSavedPosition At = Filtered.SavePosition();
            Plain.RestorePosition(At);
            T.Delete(At.RecordID);
            const TKVRGetRecordResult Unrestricted = T.Table().GetRecord(Plain, grmNext);
            ASSERT_EQ(int(Unrestricted), int(grrFailed));
            EXPECT_EQ(int(T.Table().GetRecord(Filtered, grmNext)), int(Unrestricted));
            EXPECT_EQ(PositionText(Filtered.SavePosition()), PositionText(Plain.SavePosition()));
        }
}

// ---- read faults ----------------------------------------------------------------------------------------------------

// A record read that raises part-way through a distinct step, a count or a Locate under a filter text (at each
// of the first reads, then at reads further and further apart): the filter's tree is whole and in its written
// order, distinct navigation keeps its key count and no scratch record, CurrentRecord is the same buffer
// holding the same record, the lock is free and the cursor is where it was; without the fault the operation
// answers as a full scan does. (The planner's own failure tests use a stand-in filter without distinct keys.)
TEST(KVRFilteredNavigationEdges, ReadFaultsLeaveDistinctNavigationAndTheFilterAsTheyWere) {
    TPlannerTable T(TableSeed, TableRows);
    TRecordCursor& C = T.Open();
    std::unique_ptr<IKVRCursorExpression> Locate;
    struct TOperation {
        const char* Name;
        std::function<std::int64_t()> Run;  // its answer
    };
    const TOperation Operations[] = {
        {"Prior", [&] { return std::int64_t(T.Table().GetRecord(C, grmPrior)); }},
        {"Next", [&] { return std::int64_t(T.Table().GetRecord(C, grmNext)); }},
        {"count", [&] { return T.Table().GetFilteredRecordCount(C); }},
        {"Locate", [&] { return std::int64_t(T.Table().LocateRecord(C, Locate.get())); }},
    };
    for (const std::int32_t Index : {ixAB, ixBC, ixA}) {
        TRestrictions R;
        R.Index = Index;
        R.Distinct = 1;
        SCOPED_TRACE(R.Text());
        const TCursorRestrictions Applied(C, R, nullptr, false);
        const TParsedFilter Filter(C, "A > 2 AND B < 6 AND ID > 5");
        Locate = GetCursorExpressionFactory().PrepareLocate(C, "C", host::TVariant(std::int32_t(4)), false, false);
        const std::string Tree = Filter.Tree();
        // From the second-last distinct key, with no set of passing records: the operation scans.
        const auto Prepare = [&] {
            C.RestorePosition({0, 1, TKVRRecordID()});
            ASSERT_EQ(int(T.Table().GetRecord(C, grmPrior)), int(grrOK));
            ASSERT_EQ(int(T.Table().GetRecord(C, grmPrior)), int(grrOK));
            C.RecordBitmap.reset();
        };
        for (const TOperation& Op : Operations) {
            SCOPED_TRACE(Op.Name);
            std::int32_t Raised = 0;
            for (std::int64_t At = 1;; At += At < 8 ? 1 : At / 3) {
                Prepare();
                const TKVRSavedPosition Was = C.SavePosition();
                std::uint8_t* const Record = C.CurrentRecord;
                const std::vector<std::uint8_t> Bytes(Record, Record + C.RecordSize);
                T.Records().FailAtRead = At;
                const std::int32_t Code = CodeOf(Op.Run);
                const bool Fired = T.Records().FailAtRead == 0;
                T.Records().FailAtRead = 0;
                if (!Fired) break;
                ++Raised;
                SCOPED_TRACE("read " + std::to_string(At));
                EXPECT_EQ(Code, TMemRecordManager::InjectedReadFault);
                EXPECT_EQ(Filter.Tree(), Tree);
                EXPECT_EQ(C.DistinctKeyFieldCount, 1);
                EXPECT_EQ(C.DistinctBuffer, nullptr);
                ASSERT_EQ(C.CurrentRecord, Record);
                EXPECT_EQ(std::vector<std::uint8_t>(Record, Record + C.RecordSize), Bytes);
                EXPECT_EQ(T.World.Db.GetLock().HeldByCurrentThread(), 0);
                EXPECT_EQ(PositionText(C.SavePosition()), PositionText(Was));
            }
            EXPECT_GT(Raised, 0) << "no read failed: the operation reads nothing";
            std::int64_t Answer[2];
            TKVRSavedPosition After[2];
            for (const std::uint8_t Full : {0, 1}) {
                T.Table().ForceFullScan = Full;
                Prepare();
                Answer[Full] = Op.Run();
                After[Full] = C.SavePosition();
            }
            T.Table().ForceFullScan = 0;
            EXPECT_EQ(Answer[0], Answer[1]);
            EXPECT_EQ(PositionText(After[0]), PositionText(After[1]));
        }
        Locate.reset();
    }
}

// ---- seeded random restrictions -------------------------------------------------------------------------------------

// One condition of a random filter: "F IS [NOT] NULL", "F op v", "v op F" or "F <> v", over every column.
TTextFilter RandomCondition(std::mt19937& Rng) {
    const TColumn Column = TColumn(Rng() % ColumnCount);
    const std::string Name = ColumnName(Column);
    const std::uint32_t Kind = Rng() % 10;
    if (Kind == 0) return {Name + " IS NULL", [Column](const TValues& V) { return !V[Column]; }};
    if (Kind == 1) return {Name + " IS NOT NULL", [Column](const TValues& V) { return V[Column].has_value(); }};
    const std::int32_t Value = Column == colID ? std::int32_t(Rng() % 1012) : std::int32_t(Rng() % 12) - 1;
    const std::string V = std::to_string(Value);
    if (Kind == 2)
        return {Name + " <> " + V, [Column, Value](const TValues& Row) { return Row[Column] && *Row[Column] != Value; }};
    const TCompare Op = TCompare(Rng() % 5);
    const std::string Sign = ScanOperatorText(ScanOperatorOf(Op, false));
    if (Kind == 3) {
        // "v op F" holds as "F op' v" with the comparison turned round.
        constexpr TCompare Turned[] = {cmEqual, cmGreater, cmGreaterOrEqual, cmLess, cmLessOrEqual};
        return {V + " " + Sign + " " + Name, Holds(Column, Turned[Op], Value)};
    }
    return {Name + " " + Sign + " " + V, Holds(Column, Op, Value)};
}

TBound RandomKey(std::mt19937& Rng, const TIndexShape& I) {
    TBound B;
    B.Count = 1 + std::int32_t(Rng() % I.Columns.size());
    for (std::int32_t c = 0; c < B.Count; ++c) {
        const TColumn Column = I.Columns[std::size_t(c)].first;
        B.Key[Column] = TPlannerTable::RandomValue(Rng, Column);
    }
    B.Exclusive = Rng() % 2;
    return B;
}

std::string Text(const TIDs& IDs) {
    std::string S;
    for (const std::int32_t ID : IDs) S += (S.empty() ? "" : " ") + std::to_string(ID);
    return S;
}

// Every answer of one cursor, named: walks both ways without a set, a zigzag (up to twelve rounds of three
// steps forward and two back, until a round finds nothing forward), the count, walks both ways through the
// counted set, FindKey (on an index) and Locate from the last record.
std::vector<std::pair<std::string, std::string>> Answers(const TPlannerTable& T, TRecordCursor& C, std::mt19937 Rng,
                                                         const TRestrictions& R) {
    std::vector<std::pair<std::string, std::string>> Out;
    C.RecordBitmap.reset();
    Out.emplace_back("forward", Text(Walk(T, C, true)));
    C.RecordBitmap.reset();
    Out.emplace_back("backward", Text(Walk(T, C, false)));
    C.RecordBitmap.reset();
    C.RestorePosition({1, 0, TKVRRecordID()});
    TIDs Zigzag;
    for (std::int32_t Round = 0, Found = 1; Found && Round < 12; ++Round) {
        Found = 0;
        for (int i = 0; i < 5; ++i)
            if (T.Table().GetRecord(C, i < 3 ? grmNext : grmPrior) == grrOK) {
                Zigzag.push_back(i < 3 ? T.IDOf(C.RecordID) : -T.IDOf(C.RecordID));
                Found |= i < 3;
            }
    }
    Out.emplace_back("zigzag (steps back negated)", Text(Zigzag));
    C.RecordBitmap.reset();
    Out.emplace_back("count", std::to_string(T.Table().GetFilteredRecordCount(C)));
    Out.emplace_back("forward through the counted set", Text(Walk(T, C, true)));
    Out.emplace_back("backward through the counted set", Text(Walk(T, C, false)));
    const auto Where = [&](bool Found) { return Found ? std::to_string(T.IDOf(C.RecordID)) : std::string("none"); };
    if (R.Index >= 0) {
        const TBound Key = RandomKey(Rng, IndexShapes()[std::size_t(R.Index)]);
        const TKVRScanOperator Op = Operators[Rng() % std::size(Operators)];
        TKeyBuffer Buffer(C, Key.Key);
        C.FindKeyBuffer = Buffer.Data();
        C.FindKeyFieldCount = Key.Count;
        C.RecordBitmap.reset();
        C.RestorePosition({1, 0, TKVRRecordID()});
        const bool Found = T.Table().FindKey(C, Op);
        C.FindKeyBuffer = nullptr;
        Out.emplace_back(std::string("FindKey ") + ScanOperatorText(Op) + " over " + std::to_string(Key.Count),
                         Where(Found));
    }
    const TValue Value = TPlannerTable::RandomValue(Rng, colA);
    auto Locate = GetCursorExpressionFactory().PrepareLocate(
        C, "A", Value ? host::TVariant(*Value) : host::TVariant(host::TVarNull{}), false, false);
    C.RestorePosition({0, 1, TKVRRecordID()});
    T.Table().GetRecord(C, grmPrior);
    Out.emplace_back("Locate A = " + ValueText(Value), Where(T.Table().LocateRecord(C, Locate.get())));
    return Out;
}

// Seeded random cursors (order, key range, distinct keys, a filter text of up to three conditions): every
// answer the planner gives is the full scan's, and the walks and the count are the model's.
TEST(KVRFilteredNavigationEdges, SeededFilterTextsPlanAsFullScans) {
    TPlannerTable T(TableSeed, SeededRows);
    TRecordCursor& C = T.Open();
    RegisterExpressionEngine();
    std::mt19937 Rng(20251225);
    for (std::int32_t Case = 0; Case < 200; ++Case) {
        TRestrictions R;
        R.Index = std::int32_t(Rng() % 5) - 1;
        if (R.Index >= 0) {
            const TIndexShape& I = IndexShapes()[std::size_t(R.Index)];
            if (Rng() % 3 == 0) R.Start = RandomKey(Rng, I);
            if (Rng() % 3 == 0) R.End = RandomKey(Rng, I);
            if (Rng() % 3 == 0) R.Distinct = 1 + std::int32_t(Rng() % I.Columns.size());
        }
        TTextFilter Filter{"", [](const TValues&) { return true; }};
        for (std::uint32_t n = Rng() % 4; n > 0; --n) {
            TTextFilter Next = RandomCondition(Rng);
            Filter.Text += (Filter.Text.empty() ? "" : " AND ") + Next.Text;
            Filter.Accepts = Both(std::move(Filter.Accepts), std::move(Next.Accepts));
        }
        SCOPED_TRACE("case " + std::to_string(Case) + ": " + R.Text() + "; filter " + Filter.Text);
        const TCursorRestrictions Applied(C, R, nullptr, false);
        std::optional<TParsedFilter> Parsed;
        if (!Filter.Text.empty()) Parsed.emplace(C, Filter.Text);
        const std::uint32_t Seed = Rng();
        T.Table().ForceFullScan = 1;
        const auto Full = Answers(T, C, std::mt19937(Seed), R);
        T.Table().ForceFullScan = 0;
        const auto Planned = Answers(T, C, std::mt19937(Seed), R);
        ASSERT_EQ(Planned.size(), Full.size());
        for (std::size_t i = 0; i < Full.size(); ++i) EXPECT_EQ(Planned[i].second, Full[i].second) << Full[i].first;
        const TIDs Want = IDsOf(Selected(T, R, Filter.Accepts));
        const auto Named = [&](std::string_view Name) {
            for (const auto& [Step, Answer] : Full)
                if (Step == Name) return Answer;
            return std::string("(none)");
        };
        EXPECT_EQ(Named("forward"), Text(Want)) << "the model's rows";
        EXPECT_EQ(Named("backward"), Text(Reversed(Want))) << "the model's rows";
        EXPECT_EQ(Named("count"), std::to_string(Want.size())) << "the model's count";
        T.Records().Log.clear();
    }
}

}  // namespace
