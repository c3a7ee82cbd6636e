// Filtered navigation through the scan planner (KVRScanPlanner.cpp) on the record-table engine: seeded random
// restrictions walked with the planner, with ForceFullScan and against a model of the table; record reads of
// chosen ranges; navigation at the ends, after other cursors' changes and through the filter bitmap; FindKey
// and LocateRecord; and the state a failed scan leaves. Table, model and stand-in expression:
// ScanPlannerTestSupport.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/ScanPlannerTestSupport.h"

namespace {

using disktest::CodeOf;
using namespace scanplannertest;

constexpr TKVRScanOperator Operators[] = {soEqual, soBefore, soAfter, soBeforeOrEqual, soAfterOrEqual};

// ---- navigation helpers ---------------------------------------------------------------------------------------------

// Steps from BOF (Forward) or EOF until the cursor answers the end; returns the IDs met. Every record found
// must be current and read; a walk longer than the table fails (a wrap at the end).
std::vector<std::int32_t> Walk(const TPlannerTable& T, TRecordCursor& C, bool Forward) {
    C.BOF = Forward ? 1 : 0;
    C.EOF_ = Forward ? 0 : 1;
    std::vector<std::int32_t> IDs;
    const TKVRGetRecordResult End = Forward ? grrEOF : grrBOF;
    for (std::size_t Steps = 0; Steps <= T.Rows().size(); ++Steps) {
        const TKVRGetRecordResult R = T.Table().GetRecord(C, Forward ? grmNext : grmPrior);
        if (R == End) return IDs;
        if (R != grrOK) {
            ADD_FAILURE() << "step " << Steps << " answered " << int(R);
            return IDs;
        }
        EXPECT_FALSE(C.BOF || C.EOF_) << "a record was found, yet the cursor is at an end";
        const TRow* Row = T.Find(C.RecordID);
        if (!Row) {
            ADD_FAILURE() << "step " << Steps << " landed on record " << C.RecordID.PageNo << " the model lacks";
            return IDs;
        }
        EXPECT_EQ(ReadValues(C, C.CurrentRecord), Row->V) << "the record found was not read into CurrentRecord";
        IDs.push_back(*Row->V[colID]);
    }
    ADD_FAILURE() << "the walk did not end after " << T.Rows().size() + 1 << " steps";
    return IDs;
}

std::vector<std::int32_t> Reversed(std::vector<std::int32_t> V) {
    std::reverse(V.begin(), V.end());
    return V;
}

// The first row of Rows that Accepts takes; nullptr when none does.
const TRow* FirstOf(const std::vector<const TRow*>& Rows, const std::function<bool(const TRow&)>& Accepts) {
    for (const TRow* R : Rows)
        if (Accepts(*R)) return R;
    return nullptr;
}

void Position(TRecordCursor& C, const TKVRSavedPosition& P) { C.RestorePosition(P); }
bool SamePosition(const TRecordCursor& C, const TKVRSavedPosition& P) {
    return C.BOF == P.BOF && C.EOF_ == P.EOF_ && C.RecordID == P.RecordID;
}

// ---- random restrictions --------------------------------------------------------------------------------------------

TValue RandomKeyValue(std::mt19937& Rng, std::int32_t Column) {
    if (Column == colID) return std::int32_t(Rng() % 1012);
    if (Rng() % 14 == 0) return std::nullopt;
    const std::int32_t Top = Column == colA ? 10 : Column == colB ? 8 : 6;
    return std::int32_t(Rng() % std::uint32_t(Top + 2)) - 1;  // one past each end of the stored values
}

TStubNode RandomNode(std::mt19937& Rng) {
    static const TColumn Columns[] = {colA, colA, colA, colB, colB, colB, colC, colID, colID};
    const TColumn Column = Columns[Rng() % std::size(Columns)];
    return {Column, TCompare(Rng() % 5), RandomKeyValue(Rng, Column)};
}

// One to three nodes; now and then two bounds on one column (which the planner merges) and a residual test.
std::vector<TStubNode> RandomNodes(std::mt19937& Rng) {
    std::vector<TStubNode> Nodes;
    const std::uint32_t Count = 1 + Rng() % 3;
    for (std::uint32_t i = 0; i < Count; ++i) Nodes.push_back(RandomNode(Rng));
    if (Rng() % 4 == 0) {
        TStubNode Low = RandomNode(Rng);
        TStubNode High = Low;
        Low.Op = Rng() % 2 ? cmGreaterOrEqual : cmGreater;
        High.Op = Rng() % 2 ? cmLessOrEqual : cmLess;
        if (Rng() % 2 && Low.Value) High.Value = *Low.Value + std::int32_t(Rng() % 3);
        Nodes.push_back(Low);
        Nodes.push_back(High);
    }
    return Nodes;
}

std::unique_ptr<TStubExpression> RandomExpression(std::mt19937& Rng, TRecordCursor& C) {
    std::vector<TStubNode> Nodes = RandomNodes(Rng);
    if (Rng() % 3 == 0)
        return std::make_unique<TStubExpression>(
            C, std::move(Nodes), [](const TValues& V) { return *V[colID] % 3 != 0; }, "ID % 3 <> 0");
    return std::make_unique<TStubExpression>(C, std::move(Nodes));
}

void RandomCallback(std::mt19937& Rng, TCallbackFilter& F) {
    const std::int32_t K = std::int32_t(Rng() % 6);
    switch (Rng() % 3) {
        case 0:
            F.Test = [K](const TValues& V) { return !V[colC] || *V[colC] != K; };
            F.Text = "C IS NULL OR C <> " + std::to_string(K);
            break;
        case 1:
            F.Test = [](const TValues& V) { return !V[colA] || !V[colB] || (*V[colA] + *V[colB]) % 2 == 0; };
            F.Text = "A + B even or NULL";
            break;
        default:
            F.Test = [K](const TValues& V) { return *V[colID] % 5 != K % 5; };
            F.Text = "ID % 5 <> " + std::to_string(K % 5);
            break;
    }
}

TBound RandomBound(std::mt19937& Rng, const TIndexShape& Index) {
    TBound B;
    B.Count = 1 + std::int32_t(Rng() % Index.Columns.size());
    for (const auto& [Column, Descending] : Index.Columns) B.Key[Column] = RandomKeyValue(Rng, Column);
    B.Exclusive = Rng() % 2 == 0;
    return B;
}

// ---- plan equivalence -----------------------------------------------------------------------------------------------

// Seeded random cursors (order, key range, distinct, filter or prepared filter from the stand-in expression,
// callback): forward and backward walks with the planner and with ForceFullScan, before and after the filter
// bitmap exists, the filtered count, record numbers, FindKey and LocateRecord, all against the model.
TEST(ScanPlannerEquivalence, SeededRestrictionsMatchFullScanAndModel) {
    TPlannerTable T(20261213, 240);
    TRecordCursor& C = T.Open();
    std::mt19937 Rng(77);
    for (std::int32_t Case = 0; Case < 120; ++Case) {
        TRestrictions R;
        R.Index = std::int32_t(Rng() % 5) - 1;
        if (R.Index >= 0) {
            const TIndexShape& I = IndexShapes()[std::size_t(R.Index)];
            if (Rng() % 2) {
                if (Rng() % 10 < 7) R.Start = RandomBound(Rng, I);
                if (Rng() % 10 < 7) R.End = RandomBound(Rng, I);
            }
            if (Rng() % 4 == 0) R.Distinct = 1 + std::int32_t(Rng() % I.Columns.size());
        }
        std::unique_ptr<TStubExpression> Filter;
        const bool AsPrepared = Rng() % 2 == 0;
        if (Rng() % 10 < 6) Filter = RandomExpression(Rng, C);
        R.Filter = Filter.get();
        TCallbackFilter Callback;
        Callback.Table = &T;
        if (Rng() % 10 < 3) {
            RandomCallback(Rng, Callback);
            R.Callback = &Callback;
        }
        SCOPED_TRACE("case " + std::to_string(Case) + ": " + R.Text() + (Filter && AsPrepared ? " (prepared)" : ""));
        const TCursorRestrictions Applied(C, R, Filter.get(), AsPrepared);
        const std::vector<const TRow*> Rows = Visible(T, R);
        const std::vector<std::int32_t> Expected = IDsOf(Rows);
        const std::int64_t Count = std::int64_t(Expected.size());
        const bool Numbered = C.IsRestricted() || C.HasCurrentIndex();

        for (const std::uint8_t Force : {0, 1}) {
            SCOPED_TRACE(Force ? "full scan" : "planner");
            T.Table().ForceFullScan = Force;
            C.RecordBitmap.reset();
            EXPECT_EQ(Walk(T, C, true), Expected) << "forward, no bitmap";
            EXPECT_EQ(Walk(T, C, false), Reversed(Expected)) << "backward, no bitmap";
            EXPECT_EQ(T.Table().GetFilteredRecordCount(C), Count);
            EXPECT_EQ(Walk(T, C, true), Expected) << "forward through the bitmap";
            EXPECT_EQ(Walk(T, C, false), Reversed(Expected)) << "backward through the bitmap";

            if (Numbered && Count > 0) {
                for (const std::int64_t RecNo : {std::int64_t(1), Count, 1 + std::int64_t(Rng() % Count)}) {
                    T.Table().SetRecNo(C, RecNo);
                    EXPECT_EQ(T.IDOf(C.RecordID), Expected[std::size_t(RecNo - 1)]) << "SetRecNo " << RecNo;
                    EXPECT_EQ(T.Table().GetRecNo(C), RecNo);
                }
                T.Table().SetRecNo(C, Count + 3);
                EXPECT_EQ(T.IDOf(C.RecordID), Expected.back()) << "SetRecNo past the count";
                T.Table().SetRecNo(C, 0);
                EXPECT_EQ(T.IDOf(C.RecordID), Expected.front()) << "SetRecNo 0";
            }
            if (Numbered) {
                C.BOF = 1;
                EXPECT_EQ(T.Table().GetRecNo(C), -1) << "at BOF";
                C.BOF = 0;
            }

            // FindKey and LocateRecord search from the first record and do not step by distinct keys: they are
            // compared on cursors without distinct navigation.
            if (R.Distinct > 0) continue;
            const TKVRSavedPosition Start{1, 0, TKVRRecordID()};
            if (R.Index >= 0) {
                const TIndexShape& I = IndexShapes()[std::size_t(R.Index)];
                const TBound Key = RandomBound(Rng, I);
                const TKVRScanOperator Op = Operators[Rng() % std::size(Operators)];
                TKeyBuffer Buffer(C, Key.Key);
                C.FindKeyBuffer = Buffer.Data();
                C.FindKeyFieldCount = Key.Count;
                const TRow* Want = FirstOf(Rows, [&](const TRow& Row) {
                    return Satisfies(Op, CompareKeys(I, Row.V, Key.Key, Key.Count));
                });
                Position(C, Start);
                const bool Found = T.Table().FindKey(C, Op);
                EXPECT_EQ(Found, Want != nullptr) << "FindKey " << ScanOperatorText(Op) << " over " << Key.Count;
                if (Want && Found) {
                    EXPECT_EQ(T.IDOf(C.RecordID), *Want->V[colID]) << "FindKey " << ScanOperatorText(Op);
                    EXPECT_FALSE(C.BOF || C.EOF_);
                }
                if (!Want) {
                    EXPECT_TRUE(SamePosition(C, Start)) << "a FindKey that finds nothing moves nothing";
                }
                C.FindKeyBuffer = nullptr;
            }
            TStubExpression Locate(C, RandomNodes(Rng));
            const TRow* Want = FirstOf(Rows, [&](const TRow& Row) { return Locate.Accepts(Row.V); });
            Position(C, Start);
            Callback.CheckBookmarks = false;  // Locate re-reads its find as the cursor's own record
            const bool Found = T.Table().LocateRecord(C, &Locate);
            Callback.CheckBookmarks = true;
            EXPECT_EQ(Found, Want != nullptr) << "Locate " << Locate.Text();
            if (Want && Found) {
                EXPECT_EQ(T.IDOf(C.RecordID), *Want->V[colID]) << "Locate " << Locate.Text();
                EXPECT_EQ(ReadValues(C, C.CurrentRecord), Want->V);
            }
            if (!Want) {
                EXPECT_TRUE(SamePosition(C, Start)) << "a Locate that finds nothing moves nothing";
            }
            EXPECT_TRUE(Locate.AllNodesHome());
        }
        T.Table().ForceFullScan = 0;
        if (Filter) {
            EXPECT_TRUE(Filter->AllNodesHome()) << "the planner kept or doubled a node";
        }
        EXPECT_EQ(Callback.WrongBookmarks, 0) << "the callback's candidate did not carry its record ID";
        EXPECT_EQ(T.World.Db.GetLock().HeldByCurrentThread(), 0);
    }
}

// ---- record reads ---------------------------------------------------------------------------------------------------

// Reads of one restricted operation, with the cursor's bitmap forgotten first.
template <typename F>
std::int64_t ReadsOf(TPlannerTable& T, TRecordCursor& C, F&& Operation) {
    C.RecordBitmap.reset();
    const std::int64_t Before = T.Records().Reads;
    Operation();
    return T.Records().Reads - Before;
}

TKVRGetRecordResult First(TPlannerTable& T, TRecordCursor& C) {
    C.BOF = 1;
    C.EOF_ = 0;
    return T.Table().GetRecord(C, grmNext);
}

bool ResidualC(const TValues& V) { return V[colC] != 0; }

// An equality on the unique one-column index finds its record without reading another: one read, the find's
// own; an ID nobody has reads nothing. A full scan reads up to the record.
TEST(ScanPlannerReads, EqualityOnTheUniqueIndexReadsOnlyItsRecord) {
    TPlannerTable T(5, 240);
    TRecordCursor& C = T.Open();
    const TRow& Target = T.Rows()[T.Rows().size() * 2 / 3];
    for (const std::int32_t Order : {-1, ixID}) {
        TRestrictions R;
        R.Index = Order;
        SCOPED_TRACE(R.Text());
        TStubExpression Hit(C, {{colID, cmEqual, Target.V[colID]}});
        {
            const TCursorRestrictions Applied(C, R, &Hit, true);
            EXPECT_EQ(ReadsOf(T, C, [&] { ASSERT_EQ(First(T, C), grrOK); }), 1);
            EXPECT_EQ(C.RecordID, Target.RecordID);
            EXPECT_TRUE(Hit.AllNodesHome());
            T.Table().ForceFullScan = 1;
            EXPECT_GT(ReadsOf(T, C, [&] { ASSERT_EQ(First(T, C), grrOK); }), 1) << "the full scan reads its way there";
            T.Table().ForceFullScan = 0;
        }
        TStubExpression Miss(C, {{colID, cmEqual, 5000}});
        const TCursorRestrictions Applied(C, R, &Miss, true);
        EXPECT_EQ(ReadsOf(T, C, [&] { EXPECT_EQ(First(T, C), grrEOF); }), 0);
        EXPECT_EQ(C.BOF, 1);
    }
}

// A key range starting after 10 and a filter "A < 5" on the same index exclude each other: the planner
// answers the end at once, reading nothing, in both directions and for the count.
TEST(ScanPlannerReads, ContradictingRangeAndConditionReadNothing) {
    TPlannerTable T(6, 240);
    TRecordCursor& C = T.Open();
    TRestrictions R;
    R.Index = ixA;
    R.Start = TBound{{std::nullopt, 10, std::nullopt, std::nullopt}, 1, true};
    TStubExpression Filter(C, {{colA, cmLess, 5}});
    const TCursorRestrictions Applied(C, R, &Filter, true);
    EXPECT_EQ(ReadsOf(T, C, [&] { EXPECT_EQ(First(T, C), grrEOF); }), 0);
    EXPECT_EQ(C.BOF, 1) << "the cursor stays where it was";
    C.BOF = 0;
    C.EOF_ = 1;
    EXPECT_EQ(ReadsOf(T, C, [&] { EXPECT_EQ(T.Table().GetRecord(C, grmPrior), grrBOF); }), 0);
    EXPECT_EQ(ReadsOf(T, C, [&] { EXPECT_EQ(T.Table().GetFilteredRecordCount(C), 0); }), 0);
    T.Table().ForceFullScan = 1;
    EXPECT_GT(ReadsOf(T, C, [&] { EXPECT_EQ(First(T, C), grrEOF); }), 0) << "a full scan has to look";
    T.Table().ForceFullScan = 0;
    EXPECT_TRUE(Filter.AllNodesHome());
}

// Whether every record read since the log was cleared has a value in Column that Accepts takes.
template <typename F>
bool ReadsOnly(const TPlannerTable& T, TColumn Column, F&& Accepts) {
    for (const TKVRRecordID& ID : T.Records().Log) {
        const TRow* Row = T.Find(ID);
        if (!Row || !Accepts(Row->V[Column])) return false;
    }
    return true;
}

// "x <= v AND x >= v" becomes one equality range: the count and a First read no record of another value. The
// count reads none when nothing is left to test and the range lies on the cursor's index or the cursor has
// none; with a residual test, or to place the records in another index, it reads each record equal to v once.
// With nothing else to test and the range on the cursor's index, whole walks read only records equal to v.
// (Elsewhere a step near an end may rightly prefer a short walk over the rest of the table.)
TEST(ScanPlannerReads, BoundsOnOneValueMergeIntoAnEquality) {
    struct TCase {
        const char* Name;
        std::int32_t Order;
        TColumn Column;
        std::int32_t Value;
        bool OtherIndex, OwnIndex;
    };
    const TCase Cases[] = {
        {"A in index order of A", ixA, colA, 7, false, true},
        {"A in storage order", -1, colA, 7, false, false},
        {"B, a descending column, in its index order", ixBC, colB, 3, false, true},
        {"B in the order of another index", ixAB, colB, 3, true, false},
    };
    TPlannerTable T(7, 260);
    TRecordCursor& C = T.Open();
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        for (const bool Residual : {false, true}) {
            SCOPED_TRACE(Residual ? "with a residual test" : "nothing else to test");
            const std::vector<TStubNode> Nodes = {{K.Column, cmLessOrEqual, K.Value},
                                                  {K.Column, cmGreaterOrEqual, K.Value}};
            TStubExpression Filter =
                Residual ? TStubExpression(C, Nodes, ResidualC, "C <> 0") : TStubExpression(C, Nodes);
            TRestrictions R;
            R.Index = K.Order;
            R.Filter = &Filter;
            const TCursorRestrictions Applied(C, R, &Filter, true);
            const std::vector<const TRow*> Rows = Visible(T, R);
            std::int64_t Equal = 0;
            for (const TRow& Row : T.Rows()) Equal += Row.V[K.Column] == K.Value;
            ASSERT_GT(Equal, 2);
            const auto IsValue = [&](const TValue& V) { return V == K.Value; };
            T.Records().Log.clear();
            const std::int64_t CountReads = ReadsOf(T, C, [&] {
                EXPECT_EQ(T.Table().GetFilteredRecordCount(C), std::int64_t(Rows.size()));
            });
            EXPECT_EQ(CountReads, Residual || K.OtherIndex ? Equal : 0);
            EXPECT_TRUE(ReadsOnly(T, K.Column, IsValue)) << "the count read a record of another value";
            T.Records().Log.clear();
            const std::int64_t FirstReads = ReadsOf(T, C, [&] { ASSERT_EQ(First(T, C), grrOK); });
            EXPECT_EQ(T.IDOf(C.RecordID), *Rows.front()->V[colID]);
            EXPECT_TRUE(ReadsOnly(T, K.Column, IsValue)) << "First read a record of another value";
            if (!Residual && !K.OtherIndex) {
                EXPECT_EQ(FirstReads, 1) << "First reads its find only";
            }
            T.Records().Log.clear();
            C.RecordBitmap.reset();
            EXPECT_EQ(Walk(T, C, true), IDsOf(Rows));
            EXPECT_EQ(Walk(T, C, false), Reversed(IDsOf(Rows)));
            if (K.OwnIndex && !Residual) {
                EXPECT_TRUE(ReadsOnly(T, K.Column, IsValue)) << "a walk read a record of another value";
            }
            EXPECT_TRUE(Filter.AllNodesHome());
        }
    }
}

// A cursor in the order of IA on the first record of "A <= 7 AND A >= 7" (with a residual test) steps back:
// the range holds nothing before it. The walk over what lies behind the cursor is priced by the record's
// place in IA, not by its slot in storage (an early slot would make that walk look free and read every record
// of IA before the 7s).
TEST(ScanPlannerReads, StepInIndexOrderIsPricedByIndexPosition) {
    TPlannerTable T(7, 260);
    TRecordCursor& C = T.Open();
    TStubExpression Filter(C, {{colA, cmLessOrEqual, 7}, {colA, cmGreaterOrEqual, 7}}, ResidualC, "C <> 0");
    TRestrictions R;
    R.Index = ixA;
    R.Filter = &Filter;
    const TCursorRestrictions Applied(C, R, &Filter, true);
    const std::vector<const TRow*> Rows = Visible(T, R);
    ASSERT_FALSE(Rows.empty());
    const TRow& Front = *Rows.front();
    ASSERT_LT(Front.RecordID.PageNo, 10) << "the data no longer stores the first 7 early";
    const TKVRSavedPosition At{0, 0, Front.RecordID};
    Position(C, At);
    T.Records().Log.clear();
    const std::int64_t Reads = ReadsOf(T, C, [&] { EXPECT_EQ(T.Table().GetRecord(C, grmPrior), grrBOF); });
    EXPECT_TRUE(SamePosition(C, At));
    EXPECT_LE(Reads, 2) << "the current record, at most once more";
    EXPECT_TRUE(ReadsOnly(T, colA, [](const TValue& A) { return A == 7; }));
}

// In storage order a filter "B >= v" (B's index is (B DESC, C)) with a residual test is served by that index
// when it holds few such rows, reading about them only, and by a walk over the table when it holds most:
// then it reads as many records as ForceFullScan does.
TEST(ScanPlannerReads, RangeOnAnotherIndexOnlyWhenItCoversFewRows) {
    TPlannerTable T(8, 260);
    TRecordCursor& C = T.Open();
    const std::int64_t All = std::int64_t(T.Rows().size());
    for (const std::int32_t Low : {7, 1}) {
        SCOPED_TRACE("B >= " + std::to_string(Low));
        TStubExpression Filter(C, {{colB, cmGreaterOrEqual, Low}}, ResidualC, "C <> 0");
        TRestrictions R;
        R.Filter = &Filter;
        const TCursorRestrictions Applied(C, R, &Filter, true);
        std::int64_t InRange = 0;
        for (const TRow& Row : T.Rows()) InRange += CompareValues(Row.V[colB], Low) >= 0;
        const std::int64_t Expected = std::int64_t(Visible(T, R).size());
        const std::int64_t Planned = ReadsOf(T, C, [&] { EXPECT_EQ(T.Table().GetFilteredRecordCount(C), Expected); });
        T.Table().ForceFullScan = 1;
        const std::int64_t Full = ReadsOf(T, C, [&] { EXPECT_EQ(T.Table().GetFilteredRecordCount(C), Expected); });
        T.Table().ForceFullScan = 0;
        EXPECT_EQ(Full, All);
        if (InRange * 4 < All) {
            EXPECT_EQ(Planned, InRange) << "the range's records, each once";
            T.Records().Log.clear();
            C.RecordBitmap.reset();
            T.Table().GetFilteredRecordCount(C);
            EXPECT_TRUE(ReadsOnly(T, colB, [&](const TValue& B) { return CompareValues(B, Low) >= 0; }));
        } else {
            ASSERT_GT(InRange * 4, All * 3) << "the data no longer makes this the covering case";
            EXPECT_EQ(Planned, Full) << "a range over most rows costs more than the walk";
        }
        EXPECT_TRUE(Filter.AllNodesHome());
    }
}

// ---- range ends, and steps past the end -----------------------------------------------------------------------------

// A range from (5) to before (5, 3) on (A, B) with a filter "A = 5": the equality and the range end meet into
// one range, which must start at the 5s (and, backward, end there), not at the index's first entry.
TEST(ScanPlannerEnds, EqualityBoundsTheRangeItsPartnerLeavesOpen) {
    struct TCase {
        const char* Name;
        TBound Start, End;
        std::function<bool(const TValues&)> Want;
    };
    const TCase Cases[] = {
        {"from (5) to before (5, 3)", {{std::nullopt, 5, std::nullopt, std::nullopt}, 1, false},
         {{std::nullopt, 5, 3, std::nullopt}, 2, true},
         [](const TValues& V) { return V[colA] == 5 && CompareValues(V[colB], 3) < 0; }},
        {"from after (5, 3) to (5)", {{std::nullopt, 5, 3, std::nullopt}, 2, true},
         {{std::nullopt, 5, std::nullopt, std::nullopt}, 1, false},
         [](const TValues& V) { return V[colA] == 5 && CompareValues(V[colB], 3) > 0; }},
    };
    TPlannerTable T(9, 300);
    TRecordCursor& C = T.Open();
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        TStubExpression Filter(C, {{colA, cmEqual, 5}});
        TRestrictions R;
        R.Index = ixAB;
        R.Start = K.Start;
        R.End = K.End;
        R.Filter = &Filter;
        const TCursorRestrictions Applied(C, R, &Filter, true);
        // The rows wanted, straight from the table (a NULL B is below 3).
        std::vector<const TRow*> Want;
        for (const TRow* Row : InOrder(T, ixAB))
            if (K.Want(Row->V)) Want.push_back(Row);
        ASSERT_GT(Want.size(), 2u);
        ASSERT_EQ(IDsOf(Want), IDsOf(Visible(T, R)));
        for (const std::uint8_t Force : {0, 1}) {
            T.Table().ForceFullScan = Force;
            C.RecordBitmap.reset();
            EXPECT_EQ(Walk(T, C, true), IDsOf(Want)) << (Force ? "full scan" : "planner");
            EXPECT_EQ(Walk(T, C, false), Reversed(IDsOf(Want))) << (Force ? "full scan" : "planner");
        }
        T.Table().ForceFullScan = 0;
        EXPECT_TRUE(Filter.AllNodesHome());
    }
}

// Every kind of restriction: a Next at EOF answers EOF and a Prior at BOF answers BOF without looking (no
// wrap to the other end); a Next from the last visible record answers EOF and leaves the cursor on it.
TEST(ScanPlannerEnds, StepPastTheEndStaysThere) {
    TPlannerTable T(10, 240);
    TRecordCursor& C = T.Open();
    TStubExpression Filter(C, {{colA, cmGreaterOrEqual, 2}});
    TCallbackFilter Callback{[](const TValues& V) { return V[colB] != 4; }, "B <> 4", &T};
    struct TCase {
        const char* Name;
        std::int32_t Order;
        bool UseFilter, UseCallback;
        std::optional<TBound> Start;
        std::int32_t Distinct;
    };
    const TCase Cases[] = {
        {"filter, storage order", -1, true, false, std::nullopt, 0},
        {"filter, order of IBC", ixBC, true, false, std::nullopt, 0},
        {"callback, order of IA", ixA, false, true, std::nullopt, 0},
        {"key range on IAB", ixAB, false, false, TBound{{std::nullopt, 3, 1, std::nullopt}, 2, false}, 0},
        {"distinct over A of IAB", ixAB, false, false, std::nullopt, 1},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        TRestrictions R;
        R.Index = K.Order;
        R.Start = K.Start;
        R.Distinct = K.Distinct;
        R.Filter = K.UseFilter ? &Filter : nullptr;
        R.Callback = K.UseCallback ? &Callback : nullptr;
        const TCursorRestrictions Applied(C, R, K.UseFilter ? &Filter : nullptr, true);
        const std::vector<const TRow*> Rows = Visible(T, R);
        ASSERT_GT(Rows.size(), 1u);
        for (const std::uint8_t Force : {0, 1}) {
            SCOPED_TRACE(Force ? "full scan" : "planner");
            T.Table().ForceFullScan = Force;
            struct TStep {
                const char* Name;
                TKVRSavedPosition From;
                TKVRGetRecordMode Mode;
                TKVRGetRecordResult Result;
                bool ReadsNothing;
            };
            const TStep Steps[] = {
                {"Next at EOF", {0, 1, Rows.back()->RecordID}, grmNext, grrEOF, true},
                {"Prior at BOF", {1, 0, Rows.front()->RecordID}, grmPrior, grrBOF, true},
                {"Next from the last", {0, 0, Rows.back()->RecordID}, grmNext, grrEOF, false},
                {"Prior from the first", {0, 0, Rows.front()->RecordID}, grmPrior, grrBOF, false},
            };
            for (const TStep& S : Steps) {
                SCOPED_TRACE(S.Name);
                for (const bool Bitmap : {false, true}) {
                    if (Bitmap) T.Table().GetFilteredRecordCount(C);
                    else C.RecordBitmap.reset();
                    Position(C, S.From);
                    const std::int64_t Before = T.Records().Reads;
                    EXPECT_EQ(T.Table().GetRecord(C, S.Mode), S.Result) << (Bitmap ? "bitmap" : "scan");
                    EXPECT_TRUE(SamePosition(C, S.From)) << (Bitmap ? "bitmap" : "scan");
                    if (S.ReadsNothing) {
                        EXPECT_EQ(T.Records().Reads, Before);
                    }
                }
            }
        }
        T.Table().ForceFullScan = 0;
    }
    EXPECT_TRUE(Filter.AllNodesHome());
    EXPECT_EQ(Callback.WrongBookmarks, 0);
}

// ---- navigation -----------------------------------------------------------------------------------------------------

// A cursor on a record that another cursor changes so that it no longer passes: re-reading it fails and the
// cursor stays; once it passes again the re-read succeeds.
TEST(ScanPlannerNavigation, CurrentRecordChangedByAnotherCursorFails) {
    TPlannerTable T(11, 200);
    TRecordCursor& C = T.Open();
    TCallbackFilter Callback{[](const TValues& V) { return V[colA] == 4; }, "A = 4", &T, false};
    struct TCase {
        const char* Name;
        bool UseFilter, Prepared, UseCallback, UseRange;
    };
    const TCase Cases[] = {
        {"filter", true, false, false, false},
        {"prepared filter", true, true, false, false},
        {"callback", false, false, true, false},
        {"key range [4, 4] on IA", false, false, false, true},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Name);
        TRestrictions R;
        R.Index = ixA;
        if (K.UseRange) R.Start = R.End = TBound{{std::nullopt, 4, std::nullopt, std::nullopt}, 1, false};
        R.Callback = K.UseCallback ? &Callback : nullptr;
        std::unique_ptr<TStubExpression> Owned;
        TStubExpression* F = nullptr;
        if (K.UseFilter) {
            Owned = std::make_unique<TStubExpression>(C, std::vector<TStubNode>{{colA, cmEqual, 4}});
            F = Owned.get();
        }
        const TCursorRestrictions Applied(C, R, F, K.Prepared);
        ASSERT_EQ(First(T, C), grrOK);
        const TKVRSavedPosition At = C.SavePosition();
        TValues V = T.Find(At.RecordID)->V;
        ASSERT_EQ(V[colA], 4);
        EXPECT_EQ(T.Table().GetRecord(C, grmCurrent), grrOK);
        V[colA] = 5;
        T.Update(At.RecordID, V);
        EXPECT_EQ(T.Table().GetRecord(C, grmCurrent), grrFailed);
        EXPECT_TRUE(SamePosition(C, At));
        V[colA] = 4;
        T.Update(At.RecordID, V);
        EXPECT_EQ(T.Table().GetRecord(C, grmCurrent), grrOK);
        EXPECT_TRUE(SamePosition(C, At));
        if (Owned) {
            EXPECT_TRUE(Owned->AllNodesHome());
        }
    }
}

// Record numbers through the bitmap, in storage and index order: -1 at BOF and EOF, clamped to 1 .. count,
// nothing when nothing is visible.
TEST(ScanPlannerNavigation, RecordNumbersAreClampedToTheVisibleRecords) {
    TPlannerTable T(12, 240);
    TRecordCursor& C = T.Open();
    for (const std::int32_t Order : {-1, ixA, ixBC}) {
        TRestrictions R;
        R.Index = Order;
        SCOPED_TRACE(R.Text());
        TStubExpression Some(C, {{colA, cmGreaterOrEqual, 3}, {colA, cmLessOrEqual, 6}});
        {
            R.Filter = &Some;
            const TCursorRestrictions Applied(C, R, &Some, true);
            const std::vector<std::int32_t> IDs = IDsOf(Visible(T, R));
            const std::int64_t N = std::int64_t(IDs.size());
            ASSERT_GT(N, 3);
            const struct {
                std::int64_t Asked, Expected;
            } Steps[] = {{1, 1}, {N, N}, {N + 10, N}, {0, 1}, {-7, 1}, {N / 2, N / 2}};
            for (const auto& S : Steps) {
                T.Table().SetRecNo(C, S.Asked);
                EXPECT_EQ(T.IDOf(C.RecordID), IDs[std::size_t(S.Expected - 1)]) << "SetRecNo " << S.Asked;
                EXPECT_EQ(T.Table().GetRecNo(C), S.Expected) << "after SetRecNo " << S.Asked;
            }
            const TKVRRecordID Last = C.RecordID;
            for (const TKVRSavedPosition End : {TKVRSavedPosition{1, 0, Last}, TKVRSavedPosition{0, 1, Last}}) {
                Position(C, End);
                EXPECT_EQ(T.Table().GetRecNo(C), -1);
            }
        }
        TStubExpression None(C, {{colA, cmEqual, 99}});
        const TCursorRestrictions Applied(C, R, &None, true);
        const TKVRSavedPosition Was{0, 0, T.Rows().front().RecordID};
        Position(C, Was);
        T.Table().SetRecNo(C, 3);
        EXPECT_TRUE(SamePosition(C, Was)) << "nothing visible: SetRecNo moves nothing";
        EXPECT_EQ(T.Table().GetRecNo(C), -1);
    }
}

// Distinct navigation counts the distinct keys of the passing rows (counted here from a set) and walks their
// first records, forward and backward, through the bitmap and without it.
TEST(ScanPlannerNavigation, DistinctCountsDistinctKeys) {
    TPlannerTable T(13, 240);
    TRecordCursor& C = T.Open();
    for (const std::int32_t Index : {ixA, ixAB, ixBC}) {
        const TIndexShape& I = IndexShapes()[std::size_t(Index)];
        for (std::int32_t Columns = 1; Columns <= std::int32_t(I.Columns.size()); ++Columns)
            for (const bool Filtered : {false, true}) {
                TStubExpression Filter(C, {{colC, cmGreaterOrEqual, 2}});
                TRestrictions R;
                R.Index = Index;
                R.Distinct = Columns;
                R.Filter = Filtered ? &Filter : nullptr;
                SCOPED_TRACE(R.Text());
                const TCursorRestrictions Applied(C, R, Filtered ? &Filter : nullptr, true);
                std::set<std::vector<TValue>> Keys;
                for (const TRow& Row : T.Rows()) {
                    if (Filtered && !Filter.Accepts(Row.V)) continue;
                    std::vector<TValue> Key;
                    for (std::int32_t c = 0; c < Columns; ++c) Key.push_back(Row.V[I.Columns[std::size_t(c)].first]);
                    Keys.insert(Key);
                }
                const std::vector<std::int32_t> IDs = IDsOf(Visible(T, R));
                C.RecordBitmap.reset();
                EXPECT_EQ(Walk(T, C, false), Reversed(IDs)) << "backward without the bitmap";
                C.RecordBitmap.reset();
                EXPECT_EQ(Walk(T, C, true), IDs) << "without the bitmap";
                EXPECT_EQ(T.Table().GetFilteredRecordCount(C), std::int64_t(Keys.size()));
                EXPECT_EQ(Walk(T, C, true), IDs);
                EXPECT_EQ(Walk(T, C, false), Reversed(IDs));
            }
    }
}

// The count and the bitmap follow another cursor's inserts, updates and deletes.
TEST(ScanPlannerNavigation, BitmapFollowsOtherCursorsChanges) {
    TPlannerTable T(14, 200);
    TRecordCursor& C = T.Open();
    for (const std::int32_t Order : {-1, ixA}) {
        TStubExpression Filter(C, {{colA, cmEqual, 3}});
        TRestrictions R;
        R.Index = Order;
        R.Filter = &Filter;
        SCOPED_TRACE(R.Text());
        const TCursorRestrictions Applied(C, R, &Filter, true);
        auto Check = [&](const char* After) {
            SCOPED_TRACE(After);
            const std::vector<std::int32_t> IDs = IDsOf(Visible(T, R));
            EXPECT_EQ(T.Table().GetFilteredRecordCount(C), std::int64_t(IDs.size()));
            EXPECT_EQ(Walk(T, C, true), IDs);
            if (IDs.empty()) return;
            T.Table().SetRecNo(C, std::int64_t(IDs.size()));
            EXPECT_EQ(T.IDOf(C.RecordID), IDs.back());
            EXPECT_EQ(T.Table().GetRecNo(C), std::int64_t(IDs.size()));
        };
        Check("at the start");
        const std::int32_t NewID = 2000 + Order;
        const TKVRRecordID Added = T.Insert({NewID, 3, 1, 1});
        Check("a matching insert");
        const TKVRRecordID Other = T.Insert({NewID + 10, 4, 1, 1});
        Check("an insert that does not match");
        T.Update(Other, {NewID + 10, 3, 0, 0});
        Check("an update into the view");
        const TRow* Some = FirstOf(InOrder(T, -1), [&](const TRow& Row) { return Row.V[colA] == 3; });
        ASSERT_NE(Some, nullptr);
        TValues Moved = Some->V;
        Moved[colA] = 8;
        T.Update(Some->RecordID, Moved);
        Check("an update out of the view");
        T.Delete(Added);
        Check("a delete");
        EXPECT_TRUE(Filter.AllNodesHome());
    }
}

// LocateRecord: the first record in the cursor's order that passes the cursor's restrictions and the
// expression becomes current and is read; when none does the cursor and its record stay as they were.
TEST(ScanPlannerNavigation, LocateFindsTheFirstMatchInCursorOrder) {
    TPlannerTable T(15, 240);
    TRecordCursor& C = T.Open();
    const std::int32_t SomeID = *T.Rows()[T.Rows().size() / 3].V[colID];
    const std::vector<std::vector<TStubNode>> Searches = {
        {{colB, cmEqual, 2}},
        {{colC, cmGreaterOrEqual, 4}, {colA, cmLess, 3}},
        {{colID, cmEqual, SomeID}},
        {{colA, cmEqual, 5}, {colB, cmEqual, 1}},
        {{colB, cmEqual, 99}},
    };
    TStubExpression CursorFilter(C, {{colA, cmGreaterOrEqual, 4}});
    for (const std::int32_t Order : {-1, ixA, ixBC, ixAB, ixID})
        for (const bool Filtered : {false, true}) {
            TRestrictions R;
            R.Index = Order;
            R.Filter = Filtered ? &CursorFilter : nullptr;
            const TCursorRestrictions Applied(C, R, Filtered ? &CursorFilter : nullptr, true);
            const std::vector<const TRow*> Rows = Visible(T, R);
            for (const auto& Nodes : Searches) {
                TStubExpression Search(C, Nodes);
                SCOPED_TRACE(R.Text() + "; locate " + Search.Text());
                const TRow& Start = T.Rows()[7];
                const TKVRSavedPosition Was{0, 0, Start.RecordID};
                Position(C, Was);
                const bool Passes = !Filtered || CursorFilter.Accepts(Start.V);
                ASSERT_EQ(T.Table().GetRecord(C, grmCurrent), Passes ? grrOK : grrFailed);
                const TValues Before = ReadValues(C, C.CurrentRecord);
                const TRow* Want = FirstOf(Rows, [&](const TRow& Row) { return Search.Accepts(Row.V); });
                EXPECT_EQ(T.Table().LocateRecord(C, &Search), Want != nullptr);
                if (Want) {
                    EXPECT_EQ(T.IDOf(C.RecordID), *Want->V[colID]);
                    EXPECT_EQ(ReadValues(C, C.CurrentRecord), Want->V);
                    EXPECT_FALSE(C.BOF || C.EOF_);
                } else {
                    EXPECT_TRUE(SamePosition(C, Was));
                    EXPECT_EQ(ReadValues(C, C.CurrentRecord), Before);
                }
                EXPECT_TRUE(Search.AllNodesHome());
            }
        }
    EXPECT_EQ(CodeOf([&] { T.Table().LocateRecord(C, nullptr); }), errLocateNoExpression);
    EXPECT_TRUE(CursorFilter.AllNodesHome());
}

// FindKey with each operator over one and two key columns, on an ascending and a descending index: the first
// record in index order whose key compares so becomes current, unread; none leaves the cursor. Without a
// cursor index: 20258.
TEST(ScanPlannerNavigation, FindKeyWithEachOperator) {
    TPlannerTable T(16, 240);
    TRecordCursor& C = T.Open();
    const TValues Keys[] = {
        {std::nullopt, 5, 3, std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, 9, 7, 5},
        {std::nullopt, 0, 0, 0},
        {std::nullopt, 4, 3, 2},
    };
    for (const std::int32_t Index : {ixA, ixAB, ixBC}) {
        const TIndexShape& I = IndexShapes()[std::size_t(Index)];
        TRestrictions R;
        R.Index = Index;
        const TCursorRestrictions Applied(C, R, nullptr, true);
        const std::vector<const TRow*> Rows = InOrder(T, Index);
        for (const std::uint8_t Force : {0, 1}) {
            T.Table().ForceFullScan = Force;
            for (const TValues& Key : Keys)
                for (std::int32_t Count = 1; Count <= std::int32_t(I.Columns.size()); ++Count)
                    for (const TKVRScanOperator Op : Operators) {
                        TKeyBuffer Buffer(C, Key);
                        C.FindKeyBuffer = Buffer.Data();
                        C.FindKeyFieldCount = Count;
                        TRestrictions Shown;
                        Shown.Index = Index;
                        Shown.Start = TBound{Key, Count, false};
                        SCOPED_TRACE(std::string("FindKey ") + ScanOperatorText(Op) + " " + Shown.Text() +
                                     (Force ? " full scan" : ""));
                        const TRow* Want = FirstOf(Rows, [&](const TRow& Row) {
                            return Satisfies(Op, CompareKeys(I, Row.V, Key, Count));
                        });
                        // A marker in CurrentRecord shows that the find reads nothing into it.
                        const TKVRSavedPosition Was{0, 0, T.Rows().back().RecordID};
                        Position(C, Was);
                        WriteValue(C, C.CurrentRecord, colID, -77);
                        EXPECT_EQ(T.Table().FindKey(C, Op), Want != nullptr);
                        if (Want) {
                            EXPECT_EQ(T.IDOf(C.RecordID), *Want->V[colID]);
                        } else {
                            EXPECT_TRUE(SamePosition(C, Was));
                        }
                        EXPECT_EQ(ReadValue(C, C.CurrentRecord, colID), -77);
                    }
        }
        T.Table().ForceFullScan = 0;
        C.FindKeyBuffer = nullptr;
    }
    TKeyBuffer Buffer(C, Keys[0]);
    C.FindKeyBuffer = Buffer.Data();
    C.FindKeyFieldCount = 1;
    EXPECT_EQ(CodeOf([&] { T.Table().FindKey(C, soEqual); }), errFindKeyNoIndex);
    C.FindKeyBuffer = nullptr;
}

// ---- failures -------------------------------------------------------------------------------------------------------

// A record read that raises part-way through a scan: the nodes the planner took out of the filter are back,
// the database lock is free, the cursor is where it was, and the same operation then succeeds.
TEST(ScanPlannerFailure, ReadFaultRestoresNodesLockAndPosition) {
    TPlannerTable T(17, 200);
    TRecordCursor& C = T.Open();
    TStubExpression Filter(C, {{colA, cmGreaterOrEqual, 2}, {colA, cmLessOrEqual, 6}}, ResidualC, "C <> 0");
    TStubExpression Search(C, {{colB, cmEqual, 3}});
    for (const std::int32_t Order : {-1, ixA, ixBC}) {
        TRestrictions R;
        R.Index = Order;
        R.Filter = &Filter;
        SCOPED_TRACE(R.Text());
        const TCursorRestrictions Applied(C, R, &Filter, true);
        const std::vector<const TRow*> Rows = Visible(T, R);
        ASSERT_GT(Rows.size(), 6u);
        const TKVRSavedPosition Middle{0, 0, Rows[Rows.size() / 2]->RecordID};
        struct TOperation {
            const char* Name;
            TKVRSavedPosition From;
            std::function<void()> Run;
            std::function<void()> Check;  // the answer when nothing fails
        };
        const TOperation Operations[] = {
            {"First", {1, 0, {}}, [&] { T.Table().GetRecord(C, grmNext); },
             [&] { EXPECT_EQ(C.RecordID, Rows.front()->RecordID); }},
            {"Next", Middle, [&] { T.Table().GetRecord(C, grmNext); },
             [&] { EXPECT_EQ(C.RecordID, Rows[Rows.size() / 2 + 1]->RecordID); }},
            {"Prior from EOF", {0, 1, {}}, [&] { T.Table().GetRecord(C, grmPrior); },
             [&] { EXPECT_EQ(C.RecordID, Rows.back()->RecordID); }},
            {"count", Middle, [&] { T.Table().GetFilteredRecordCount(C); },
             [&] { EXPECT_EQ(T.Table().GetFilteredRecordCount(C), std::int64_t(Rows.size())); }},
            {"SetRecNo", Middle, [&] { T.Table().SetRecNo(C, 3); },
             [&] { EXPECT_EQ(C.RecordID, Rows[2]->RecordID); }},
            {"Locate", Middle, [&] { T.Table().LocateRecord(C, &Search); },
             [&] {
                 const TRow* Want = FirstOf(Rows, [&](const TRow& Row) { return Search.Accepts(Row.V); });
                 ASSERT_NE(Want, nullptr);
                 EXPECT_EQ(C.RecordID, Want->RecordID);
             }},
        };
        for (const TOperation& Op : Operations) {
            SCOPED_TRACE(Op.Name);
            std::int32_t Raised = 0;
            for (std::int32_t At = 1; At <= 8; ++At) {
                C.RecordBitmap.reset();
                Position(C, Op.From);
                T.Records().FailAtRead = At;
                const std::int32_t Code = CodeOf(Op.Run);
                T.Records().FailAtRead = 0;
                if (Code == 0) continue;
                ++Raised;
                EXPECT_EQ(Code, TMemRecordManager::InjectedReadFault) << "read " << At;
                EXPECT_TRUE(Filter.AllNodesHome()) << "read " << At;
                EXPECT_TRUE(Search.AllNodesHome()) << "read " << At;
                EXPECT_EQ(T.World.Db.GetLock().HeldByCurrentThread(), 0) << "read " << At;
                EXPECT_TRUE(SamePosition(C, Op.From)) << "read " << At;
            }
            EXPECT_GT(Raised, 0) << "no read failed: the operation reads nothing";
            C.RecordBitmap.reset();
            Position(C, Op.From);
            Op.Run();
            Op.Check();
        }
    }
}

// The expression raises while the planner takes its nodes out: those taken go back, none twice, the lock is
// free and the cursor stays; without the fault the same step succeeds.
TEST(ScanPlannerFailure, NodeRemovalFaultGivesBackWhatWasTaken) {
    TPlannerTable T(18, 200);
    TRecordCursor& C = T.Open();
    for (const std::int32_t After : {0, 1}) {
        SCOPED_TRACE("raises after " + std::to_string(After) + " nodes");
        TStubExpression Filter(C, {{colA, cmLessOrEqual, 7}, {colA, cmGreaterOrEqual, 7}});
        TRestrictions R;
        R.Index = ixA;
        R.Filter = &Filter;
        const TCursorRestrictions Applied(C, R, &Filter, true);
        Filter.FailRemoveAfter = After;
        EXPECT_EQ(CodeOf([&] { First(T, C); }), TStubExpression::InjectedRemoveFault);
        EXPECT_TRUE(Filter.AllNodesHome());
        EXPECT_EQ(Filter.NodesLent, After);
        EXPECT_EQ(T.World.Db.GetLock().HeldByCurrentThread(), 0);
        EXPECT_EQ(C.BOF, 1);
        Filter.FailRemoveAfter = -1;
        EXPECT_EQ(Walk(T, C, true), IDsOf(Visible(T, R)));
        EXPECT_TRUE(Filter.AllNodesHome());
    }
}

}  // namespace
