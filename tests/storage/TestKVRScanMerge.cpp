// The scan-condition merge of KVRScanPlanner.h: every cell of the merge table against the sets of records
// the two conditions accept, MergeConditions over the real record index against the conjunction of its input
// (records with NULL keys, a descending column), the derived flag and expression nodes a merged condition
// carries, range pairing, and the record test of one condition.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/storage/KVRScanPlanner.h"
#include "tests/storage/RecordTableTestSupport.h"
#include "tests/storage/ScanPlannerTestSupport.h"

namespace {

using namespace recordtabletest;

constexpr TKVRScanOperator Operators[] = {soEqual, soBefore, soAfter, soBeforeOrEqual, soAfterOrEqual};

using scanplannertest::Satisfies;
const char* OperatorText(TKVRScanOperator Op) { return scanplannertest::ScanOperatorText(Op); }

// A filter expression that yields nothing: a placeholder only needs an identity, and the merge never calls it.
class TInertExpression : public IKVRScanExpression {
public:
    void AddScanConditions(const IKVRScanIndexDefs&, TKVRScanSearchConditionArray&, std::int32_t) override {}
    bool ExtendScanCondition(TKVRScanSearchCondition&, const IKVRScanIndexDefs&) override { return false; }
    void RemoveConditionNodes(TKVRScanSearchConditionArray&, std::int32_t, std::int32_t,
                              TKVRConditionNodes&) override {}
    void AddConditionNode(TKVRExprNode*) override {}
};

// Expression nodes are only carried around by the merge, never dereferenced: distinct addresses suffice.
char NodeTags[64];
TKVRExprNode* FakeNode(std::size_t I) { return reinterpret_cast<TKVRExprNode*>(&NodeTags[I]); }

bool IsPlaceholder(const TKVRScanSearchCondition& C) { return C.OwnerExpression != nullptr; }

// Everything of a condition the merge may change, to tell whether an array was left as it was.
struct TConditionView {
    IKVRScanExpression* Owner;
    TKVRScanOperator Op;
    std::int32_t Keys, IndexID;
    bool Derived, PartialKey;
    std::vector<std::uint8_t> Key;
    TKVRConditionNodes Nodes;
    bool operator==(const TConditionView&) const = default;
};

std::vector<TConditionView> ViewOf(const TKVRScanSearchConditionArray& Array) {
    std::vector<TConditionView> Views;
    for (std::int32_t i = 0; i < Array.Count(); ++i) {
        const TKVRScanSearchCondition& C = *Array[i];
        const std::uint8_t* Key = C.KeyBuffer();
        Views.push_back({C.OwnerExpression, C.Operator, C.KeyFieldCount, C.IndexID, C.IsIndexCondition, C.PartialKey,
                         Key ? std::vector<std::uint8_t>(Key, Key + C.KeyBufferSize()) : std::vector<std::uint8_t>(),
                         C.SourceNodes});
    }
    return Views;
}

std::set<std::pair<IKVRScanExpression*, TKVRExprNode*>> NodeSet(const TKVRScanSearchCondition& C) {
    return {C.SourceNodes.begin(), C.SourceNodes.end()};
}

// The records (bit i for record i) every index condition of Array accepts together, by Accepted.
template <typename TAccepted>
std::uint64_t Conjunction(const TKVRScanSearchConditionArray& Array, std::uint64_t All, const TAccepted& Accepted) {
    std::uint64_t Both = All;
    for (std::int32_t i = 0; i < Array.Count(); ++i)
        if (!IsPlaceholder(*Array[i])) Both &= Accepted(*Array[i]);
    return Both;
}

// ---- the model: keys of two integer columns in plain lexicographic order ------------------------------------
//
// A model condition's key buffer holds its two column values as int32; the merge sees them only through
// ModelCompare, so the table can be checked without an index.

using TTuple = std::array<std::int32_t, 2>;
constexpr std::int32_t ModelIndexID = 7;

int CompareTuples(const TTuple& A, const TTuple& B, std::int32_t Columns) {
    for (std::size_t c = 0; c < std::size_t(Columns); ++c)
        if (A[c] != B[c]) return A[c] < B[c] ? -1 : 1;
    return 0;
}

TTuple ModelKey(const TKVRScanSearchCondition& C) {
    TTuple T;
    std::memcpy(T.data(), C.KeyBuffer(), sizeof T);
    return T;
}

void SetModelCondition(TKVRScanSearchCondition& C, TKVRScanOperator Op, const TTuple& Key, std::int32_t Keys,
                       bool Derived) {
    C.AllocKeyBuffer(sizeof Key);
    std::memcpy(C.KeyBuffer(), Key.data(), sizeof Key);
    C.Operator = Op;
    C.KeyFieldCount = Keys;
    C.IndexID = ModelIndexID;
    C.IsIndexCondition = Derived;
}

int ModelCompare(const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B, std::int32_t Columns) {
    return CompareTuples(ModelKey(A), ModelKey(B), Columns);
}

std::string ModelText(const TKVRScanSearchCondition& C) {
    const TTuple K = ModelKey(C);
    std::string S = std::string(OperatorText(C.Operator)) + " (" + std::to_string(K[0]);
    if (C.KeyFieldCount > 1) S += "," + std::to_string(K[1]);
    return S + ")";
}

// Records: every (r1, r2) of 0..4 x 0..4. Condition keys take column values 1..3 only, so each key has
// records on both sides in each column and no cell looks exact merely because the domain ends.
struct TModelDomain {
    std::vector<TTuple> Records;
    std::uint64_t All = 0;
    TModelDomain() {
        for (std::int32_t a = 0; a <= 4; ++a)
            for (std::int32_t b = 0; b <= 4; ++b) Records.push_back({a, b});
        All = (std::uint64_t(1) << Records.size()) - 1;
    }
    std::uint64_t Accepted(const TKVRScanSearchCondition& C) const {
        std::uint64_t Set = 0;
        for (std::size_t i = 0; i < Records.size(); ++i)
            if (Satisfies(C.Operator, CompareTuples(Records[i], ModelKey(C), C.KeyFieldCount)))
                Set |= std::uint64_t(1) << i;
        return Set;
    }
};

// Calls Visit(A, B) for every pair of model conditions (every operator, one or two key columns, keys of
// 1..3) that CanMergeConditions lets merge.
template <typename TVisit>
void ForEachMergeablePair(const TVisit& Visit) {
    std::vector<std::pair<TTuple, std::int32_t>> Keys;
    for (std::int32_t a = 1; a <= 3; ++a) {
        Keys.push_back({{a, 0}, 1});
        for (std::int32_t b = 1; b <= 3; ++b) Keys.push_back({{a, b}, 2});
    }
    TKVRScanSearchCondition A, B;
    for (TKVRScanOperator OpA : Operators)
        for (const auto& [KeyA, KeysA] : Keys)
            for (TKVRScanOperator OpB : Operators)
                for (const auto& [KeyB, KeysB] : Keys) {
                    SetModelCondition(A, OpA, KeyA, KeysA, true);
                    SetModelCondition(B, OpB, KeyB, KeysB, true);
                    if (CanMergeConditions(A, B)) Visit(A, B);
                }
}

// A cell of the table, and one pair of conditions that reaches it.
std::string CellText(const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B, int Rc, int Outcome) {
    return std::string("A ") + OperatorText(A.Operator) + " on " + std::to_string(A.KeyFieldCount) + " columns, B " +
           OperatorText(B.Operator) + " on " + std::to_string(B.KeyFieldCount) + " columns, Rc " + std::to_string(Rc) +
           " -> outcome " + std::to_string(Outcome);
}
std::string ExampleText(const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B) {
    return " (e.g. A " + ModelText(A) + ", B " + ModelText(B) + ")";
}

std::string Lines(const std::map<std::string, std::string>& Rows) {
    std::string S;
    for (const auto& [Cell, Example] : Rows) S += "\n  " + Cell + Example;
    return S;
}

// ---- the merge table ------------------------------------------------------------------------------------

// Every answer that merges must accept exactly the records both conditions accept, and moEmpty must come only
// where none does; moNone is always allowed.
TEST(KVRScanMergeTable, EveryCellIsExactOverTwoColumnKeys) {
    const TModelDomain D;
    std::map<std::string, std::string> Wrong;
    ForEachMergeablePair([&](const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B) {
        const int Rc = ModelCompare(A, B, std::min(A.KeyFieldCount, B.KeyFieldCount));
        const TKVRMergeOutcome Outcome = MergeOutcome(A.Operator, B.Operator, Rc, A.KeyFieldCount, B.KeyFieldCount);
        const std::uint64_t Both = D.Accepted(A) & D.Accepted(B);
        const TKVRScanSearchCondition& Fewer = A.KeyFieldCount <= B.KeyFieldCount ? A : B;
        const TKVRScanSearchCondition& More = A.KeyFieldCount >= B.KeyFieldCount ? A : B;
        TKVRScanSearchCondition Merged;
        bool Exact = true;
        switch (Outcome) {
            case moNone: break;
            case moEmpty: Exact = Both == 0; break;
            case moKeepA: Exact = D.Accepted(A) == Both; break;
            case moKeepB: Exact = D.Accepted(B) == Both; break;
            case moFewer: Exact = D.Accepted(Fewer) == Both; break;
            case moMore: Exact = D.Accepted(More) == Both; break;
            case moMoreEqual:
                Merged.Assign(More);
                Merged.Operator = soEqual;
                Exact = D.Accepted(Merged) == Both;
                break;
            default: Exact = false;
        }
        if (!Exact) Wrong.emplace(CellText(A, B, Rc, Outcome), ExampleText(A, B));
    });
    EXPECT_TRUE(Wrong.empty()) << "cells whose answer is not the intersection:" << Lines(Wrong);

    for (TKVRScanOperator Op : Operators)
        for (int Rc = -1; Rc <= 1; ++Rc)
            for (std::int32_t Keys = 1; Keys <= 2; ++Keys) {
                EXPECT_EQ(MergeOutcome(soNone, Op, Rc, Keys, 2), moNone) << OperatorText(Op);
                EXPECT_EQ(MergeOutcome(Op, soNone, Rc, 2, Keys), moNone) << OperatorText(Op);
            }
}

// MergeConditions on each mergeable pair applies its cell: one condition accepting the intersection, both
// kept (moNone), or false with the array untouched (moEmpty).
TEST(KVRScanMergeTable, MergingAPairAppliesItsCell) {
    const TModelDomain D;
    const auto Accepted = [&](const TKVRScanSearchCondition& C) { return D.Accepted(C); };
    std::map<std::string, std::string> Wrong;
    ForEachMergeablePair([&](const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B) {
        const int Rc = ModelCompare(A, B, std::min(A.KeyFieldCount, B.KeyFieldCount));
        const TKVRMergeOutcome Outcome = MergeOutcome(A.Operator, B.Operator, Rc, A.KeyFieldCount, B.KeyFieldCount);
        const std::uint64_t Both = D.Accepted(A) & D.Accepted(B);
        TKVRScanSearchConditionArray Array;
        Array.AddCondition(A);
        Array.AddCondition(B);
        const std::vector<TConditionView> Before = ViewOf(Array);
        std::string Fault;
        if (!MergeConditions(Array, ModelCompare)) {
            if (Outcome != moEmpty) Fault = ": a contradiction the cell does not give";
            else if (ViewOf(Array) != Before) Fault = ": changed the array it refused";
        } else if (Conjunction(Array, D.All, Accepted) != Both) {
            Fault = ": the result accepts other records";
        } else if (Array.Count() != (Outcome == moNone ? 2 : 1)) {
            Fault = ": left " + std::to_string(Array.Count()) + " conditions";
        }
        if (!Fault.empty()) Wrong.emplace(CellText(A, B, Rc, Outcome), Fault + ExampleText(A, B));
    });
    EXPECT_TRUE(Wrong.empty()) << "pairs merged unlike their cell:" << Lines(Wrong);
}

// Only conditions of one index with full keys merge, and an equality meets a strict bound only with at least
// as many key columns.
TEST(KVRScanMergeTable, WhichConditionsMayMerge) {
    struct TCase {
        const char* Name;
        TKVRScanOperator OpA;
        std::int32_t KeysA;
        TKVRScanOperator OpB;
        std::int32_t KeysB;
        std::int32_t IndexB;
        bool PartialB;
        bool Expected;
    };
    const TCase Cases[] = {
        {"= on 2 columns with > on 1", soEqual, 2, soAfter, 1, ModelIndexID, false, true},
        {"= on 1 column with > on 2", soEqual, 1, soAfter, 2, ModelIndexID, false, false},
        {"< on 2 columns with = on 1", soBefore, 2, soEqual, 1, ModelIndexID, false, false},
        {"< on 1 column with = on 1", soBefore, 1, soEqual, 1, ModelIndexID, false, true},
        {"= on 1 column with >= on 2", soEqual, 1, soAfterOrEqual, 2, ModelIndexID, false, true},
        {"<= on 2 columns with = on 1", soBeforeOrEqual, 2, soEqual, 1, ModelIndexID, false, true},
        {"two bounds on 1 and 2 columns", soAfter, 1, soBefore, 2, ModelIndexID, false, true},
        {"conditions on different indexes", soAfter, 1, soAfter, 1, ModelIndexID + 1, false, false},
        {"a partial key", soEqual, 1, soEqual, 1, ModelIndexID, true, false},
    };
    for (const TCase& C : Cases) {
        TKVRScanSearchCondition A, B;
        SetModelCondition(A, C.OpA, {1, 1}, C.KeysA, true);
        SetModelCondition(B, C.OpB, {1, 1}, C.KeysB, false);
        B.IndexID = C.IndexB;
        B.PartialKey = C.PartialB;
        EXPECT_EQ(CanMergeConditions(A, B), C.Expected) << C.Name;
    }
    TKVRScanSearchConditionArray Array;
    TInertExpression Filter;
    Array.AddExpression(&Filter);
    TKVRScanSearchCondition Bound;
    SetModelCondition(Bound, soAfter, {1, 1}, 1, true);
    EXPECT_FALSE(CanMergeConditions(*Array[0], Bound)) << "a placeholder";
    EXPECT_FALSE(CanMergeConditions(Bound, *Array[0])) << "a placeholder";
}

// ---- the documented merges, the derived flag and the nodes ------------------------------------------------

// One column; an entry is an index condition, or a placeholder when Placeholder is set.
struct TEntry {
    TKVRScanOperator Op;
    std::int32_t Key;
    bool Derived;
    bool Placeholder = false;
};

// Fills Array with Entries; index condition i carries node i of Expression.
void FillModelArray(TKVRScanSearchConditionArray& Array, const std::vector<TEntry>& Entries,
                    IKVRScanExpression& Expression) {
    for (std::size_t i = 0; i < Entries.size(); ++i) {
        if (Entries[i].Placeholder) {
            Array.AddExpression(&Expression);
            continue;
        }
        TKVRScanSearchCondition C;
        SetModelCondition(C, Entries[i].Op, {Entries[i].Key, 0}, 1, Entries[i].Derived);
        C.AddSourceNode(&Expression, FakeNode(i));
        Array.AddCondition(C);
    }
}

TEST(KVRScanMergeConditions, DocumentedMerges) {
    struct TCase {
        const char* Name;
        std::vector<TEntry> In;
        bool Merges;
        TKVRScanOperator Op;  // of the one index condition left, when it merges
        std::int32_t Key;
    };
    const TEntry Filter{soNone, 0, false, true};
    const TCase Cases[] = {
        {"<= 7 and >= 7 become = 7", {{soBeforeOrEqual, 7, true}, {soAfterOrEqual, 7, true}}, true, soEqual, 7},
        {">= 7 and <= 7 become = 7", {{soAfterOrEqual, 7, true}, Filter, {soBeforeOrEqual, 7, true}}, true, soEqual, 7},
        {"a range start after 10 and a filter below 5 contradict", {{soAfter, 10, false}, Filter, {soBefore, 5, true}},
         false, soNone, 0},
        {"a filter below 5 and a range start after 10 contradict", {Filter, {soBefore, 5, true}, {soAfter, 10, false}},
         false, soNone, 0},
        {"> 10 and > 20 become > 20", {{soAfter, 10, true}, {soAfter, 20, true}}, true, soAfter, 20},
        {"> 20 and > 10 become > 20", {{soAfter, 20, true}, {soAfter, 10, true}}, true, soAfter, 20},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TInertExpression Expression;
        TKVRScanSearchConditionArray Array;
        FillModelArray(Array, C.In, Expression);
        const std::vector<TConditionView> Before = ViewOf(Array);
        ASSERT_EQ(MergeConditions(Array, ModelCompare), C.Merges);
        if (!C.Merges) {
            EXPECT_EQ(ViewOf(Array), Before) << "a refused merge leaves the array as it was";
            continue;
        }
        const auto Placeholders = static_cast<std::size_t>(
            std::count_if(C.In.begin(), C.In.end(), [](const TEntry& E) { return E.Placeholder; }));
        ASSERT_EQ(std::size_t(Array.Count()), 1 + Placeholders);
        const TKVRScanSearchCondition& Merged = *Array[0];
        EXPECT_EQ(Merged.Operator, C.Op);
        EXPECT_EQ(ModelKey(Merged)[0], C.Key);
        EXPECT_EQ(Merged.KeyFieldCount, 1);
        for (std::int32_t i = 1; i < Array.Count(); ++i) EXPECT_TRUE(IsPlaceholder(*Array[i]));
    }
}

// A merged condition is derived only when both sources were (a collected one must go on being tested), and it
// carries the expression nodes of both, so choosing it for a scan takes both sources' nodes out of the filter.
TEST(KVRScanMergeConditions, MergedConditionKeepsCollectedFlagAndBothSourcesNodes) {
    struct TCase {
        const char* Name;
        TEntry A, B;
        TKVRScanOperator Op;
        std::int32_t Key;
        bool Derived;
    };
    const TCase Cases[] = {
        {"derived > 20 kept over collected > 10", {soAfter, 20, true}, {soAfter, 10, false}, soAfter, 20, false},
        {"collected > 20 kept over derived > 10", {soAfter, 10, true}, {soAfter, 20, false}, soAfter, 20, false},
        {"collected first, derived kept", {soAfter, 10, false}, {soAfter, 20, true}, soAfter, 20, false},
        {"two derived", {soAfter, 10, true}, {soAfter, 20, true}, soAfter, 20, true},
        {"two collected", {soAfter, 10, false}, {soAfter, 20, false}, soAfter, 20, false},
        {"derived <= 7 and collected >= 7", {soBeforeOrEqual, 7, true}, {soAfterOrEqual, 7, false}, soEqual, 7, false},
        {"two derived meet in = 7", {soBeforeOrEqual, 7, true}, {soAfterOrEqual, 7, true}, soEqual, 7, true},
        {"a collected duplicate of a derived = 5", {soEqual, 5, true}, {soEqual, 5, false}, soEqual, 5, false},
        {"a derived duplicate of a derived < 5", {soBefore, 5, true}, {soBefore, 5, true}, soBefore, 5, true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // A consumed two nodes of the first expression (as when a condition was extended), B one of the second.
        TInertExpression First, Second;
        TKVRScanSearchConditionArray Array;
        Array.AddExpression(&First);
        TKVRScanSearchCondition A, B;
        SetModelCondition(A, C.A.Op, {C.A.Key, 0}, 1, C.A.Derived);
        A.AddSourceNode(&First, FakeNode(0));
        A.AddSourceNode(&First, FakeNode(1));
        SetModelCondition(B, C.B.Op, {C.B.Key, 0}, 1, C.B.Derived);
        B.AddSourceNode(&Second, FakeNode(2));
        Array.AddCondition(A);
        Array.AddCondition(B);
        ASSERT_TRUE(MergeConditions(Array, ModelCompare));
        ASSERT_EQ(Array.Count(), 2);
        const TKVRScanSearchCondition& Merged = *Array[0];
        EXPECT_EQ(Merged.Operator, C.Op);
        EXPECT_EQ(ModelKey(Merged)[0], C.Key);
        EXPECT_EQ(Merged.IndexID, ModelIndexID);
        EXPECT_EQ(Merged.IsIndexCondition, C.Derived);
        EXPECT_EQ(NodeSet(Merged), (std::set<std::pair<IKVRScanExpression*, TKVRExprNode*>>{
                                       {&First, FakeNode(0)}, {&First, FakeNode(1)}, {&Second, FakeNode(2)}}));
        EXPECT_EQ(Array[1]->OwnerExpression, &First);
    }
}

// ---- MergeConditions over the real record index -------------------------------------------------------------

// Table T (A INTEGER, B INTEGER) with indexes AB (A, B) and DAB (A DESC, B), holding every (a, b) of
// 0..4 x 0..4 and rows with NULL in A, B or both. Condition keys are memory records of T's layout.
struct TMergeTable {
    using TValue = std::optional<std::int32_t>;
    TRecordWorld W;
    TRecordTable* T = nullptr;
    TRecordCursor* Cur = nullptr;
    std::vector<std::vector<std::uint8_t>> Rows;  // the stored records
    std::uint64_t All = 0;

    TMergeTable() {
        TKVRFieldDefs Fields;
        AddField(Fields, "A", dtInteger);
        AddField(Fields, "B", dtInteger);
        TKVRIndexDefs Defs;
        AddIndex(Defs, "AB", {"A", "B"});
        AddIndex(Defs, "DAB", {"A DESC", "B"});
        T = &W.MakeTable("T", Fields, Defs);
        Cur = &W.Open(*T);
        std::vector<std::pair<TValue, TValue>> Values;
        for (std::int32_t a = 0; a <= 4; ++a)
            for (std::int32_t b = 0; b <= 4; ++b) Values.push_back({a, b});
        const TValue Null = std::nullopt;
        Values.insert(Values.end(), {{Null, 0}, {Null, 2}, {1, Null}, {3, Null}, {Null, Null}});
        for (const auto& [A, B] : Values) {
            Fill(A, B);
            Cur->InsertRow();
        }
        for (const TMemRecordManager::TSlot& S : T->Records().Slots) Rows.push_back(S.Bytes);
        All = (std::uint64_t(1) << Rows.size()) - 1;
    }

    std::int32_t IndexID(std::string_view Name) const {
        return T->IndexManager->IndexDefs.FindIndexDef(Name)->ObjectID;
    }
    TKVRIndex& Index(std::int32_t ID) const { return T->IndexManager->GetIndexByID(ID); }

    void Fill(TValue A, TValue B) const {
        Cur->Clear();
        if (A) Cur->SetInt("A", *A);
        if (B) Cur->SetInt("B", *B);
    }
    std::vector<std::uint8_t> Record(TValue A, TValue B) const {
        Fill(A, B);
        return {Cur->CurrentRecord, Cur->CurrentRecord + Cur->RecordSize};
    }
    void SetCondition(TKVRScanSearchCondition& C, std::int32_t ID, TKVRScanOperator Op, std::int32_t Keys, TValue A,
                      TValue B, bool Derived) const {
        const std::vector<std::uint8_t> Key = Record(A, B);
        C.AllocKeyBuffer(std::int32_t(Key.size()));
        std::memcpy(C.KeyBuffer(), Key.data(), Key.size());
        C.Operator = Op;
        C.KeyFieldCount = Keys;
        C.IndexID = ID;
        C.IsIndexCondition = Derived;
    }
    TKVRConditionKeyCompare Compare() const {
        return [this](const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B, std::int32_t Columns) {
            return Index(A.IndexID).CompareRecordKeys(A.KeyBuffer(), B.KeyBuffer(), Columns);
        };
    }
    std::uint64_t Accepted(const TKVRScanSearchCondition& C) const {
        std::uint64_t Set = 0;
        for (std::size_t i = 0; i < Rows.size(); ++i)
            if (IndexConditionHolds(Index(C.IndexID), C, Rows[i].data())) Set |= std::uint64_t(1) << i;
        return Set;
    }
};

std::string ValueText(const std::optional<std::int32_t>& V) { return V ? std::to_string(*V) : "NULL"; }

// Seeded lists of 1-4 conditions on one or both indexes (keys of 0..4 or NULL, one or two columns, derived or
// collected, some exact duplicates, some partial keys, which never merge and so leave their duplicates to the
// duplicate sweep) with one or two placeholders among them. Each index condition carries one node of its own,
// which tells which inputs an output condition stands for. Input and output are both judged by
// IndexConditionHolds, so the check holds whatever a partial key means to the record test.
TEST(KVRScanMergeConditions, OutputAcceptsExactlyWhatTheInputAccepts) {
    const TMergeTable X;
    const std::int32_t IDs[2] = {X.IndexID("AB"), X.IndexID("DAB")};
    const auto Accepted = [&](const TKVRScanSearchCondition& C) { return X.Accepted(C); };
    const TKVRConditionKeyCompare Compare = X.Compare();
    TInertExpression Filters[2];
    std::mt19937 Rng(0x5CA4);
    const auto Pick = [&](std::uint32_t N) { return std::int32_t(Rng() % N); };
    const auto Value = [&]() -> std::optional<std::int32_t> {
        const std::int32_t V = Pick(6);
        return V == 5 ? std::nullopt : std::optional<std::int32_t>(V);
    };
    bool SawContradiction = false, SawMerge = false;
    for (int Round = 0; Round < 600 && !HasFailure(); ++Round) {
        TKVRScanSearchConditionArray In;
        std::string Text;
        std::vector<std::uint64_t> InAccepted;   // by node number
        std::vector<bool> InDerived;             // by node number
        std::vector<IKVRScanExpression*> Placeholders;
        std::vector<std::int32_t> FirstSeen;     // indexes in order of first appearance
        const std::int32_t Count = 1 + Pick(4), Holders = 1 + Pick(2);
        const bool TwoIndexes = Pick(2) == 1;
        std::vector<bool> IsHolder(std::size_t(Count), false);
        for (std::int32_t h = 0; h < Holders; ++h)
            IsHolder.insert(IsHolder.begin() + Pick(std::uint32_t(IsHolder.size() + 1)), true);
        for (std::size_t e = 0; e < IsHolder.size(); ++e) {
            if (IsHolder[e]) {
                IKVRScanExpression* F = &Filters[Pick(2)];
                In.AddExpression(F);
                Placeholders.push_back(F);
                Text += "[filter " + std::to_string(F == &Filters[0] ? 0 : 1) + "]; ";
                continue;
            }
            TKVRScanSearchCondition C;
            const std::size_t Node = InAccepted.size();
            std::int32_t Prior = -1;
            for (std::int32_t i = 0; i < In.Count(); ++i)
                if (!IsPlaceholder(*In[i])) Prior = i;
            if (Prior >= 0 && Pick(4) == 0) {
                C.Assign(*In[Prior]);
                C.SourceNodes.clear();
                C.IsIndexCondition = Pick(2) == 1;
                Text += "(same as the last) ";
            } else {
                const auto A = Value(), B = Value();
                const std::int32_t Keys = 1 + Pick(2);
                X.SetCondition(C, IDs[TwoIndexes ? Pick(2) : 0], Operators[Pick(5)], Keys, A, B, Pick(2) == 1);
                C.PartialKey = Pick(6) == 0;
                Text += std::string(C.IndexID == IDs[0] ? "AB " : "DAB ") + OperatorText(C.Operator) + " (" +
                        ValueText(A) + (Keys == 2 ? "," + ValueText(B) : "") + (C.PartialKey ? "...) " : ") ");
            }
            Text += C.IsIndexCondition ? "derived; " : "collected; ";
            C.AddSourceNode(&Filters[0], FakeNode(Node));
            In.AddCondition(C);
            InAccepted.push_back(X.Accepted(C));
            InDerived.push_back(C.IsIndexCondition);
            if (std::find(FirstSeen.begin(), FirstSeen.end(), C.IndexID) == FirstSeen.end())
                FirstSeen.push_back(C.IndexID);
        }
        SCOPED_TRACE("round " + std::to_string(Round) + ": " + Text);
        const std::vector<TConditionView> Before = ViewOf(In);
        const std::uint64_t Both = Conjunction(In, X.All, Accepted);

        if (!MergeConditions(In, Compare)) {
            SawContradiction = true;
            EXPECT_EQ(Both, 0u) << "refused conditions that some record satisfies";
            EXPECT_EQ(ViewOf(In), Before) << "a refused merge leaves the array as it was";
            continue;
        }
        SawMerge |= In.Count() < std::int32_t(Before.size());
        EXPECT_EQ(Conjunction(In, X.All, Accepted), Both);

        // Index conditions first, each index's together, in order of first appearance; then the placeholders.
        std::vector<std::int32_t> Groups;
        std::vector<IKVRScanExpression*> OutPlaceholders;
        std::vector<std::int32_t> NodeUses(InAccepted.size(), 0);
        for (std::int32_t i = 0; i < In.Count(); ++i) {
            const TKVRScanSearchCondition& C = *In[i];
            if (IsPlaceholder(C)) {
                OutPlaceholders.push_back(C.OwnerExpression);
                continue;
            }
            EXPECT_TRUE(OutPlaceholders.empty()) << "index condition " << i << " after a placeholder";
            if (Groups.empty() || Groups.back() != C.IndexID) Groups.push_back(C.IndexID);
            // The condition stands for exactly the inputs whose nodes it carries.
            std::uint64_t Sources = X.All;
            bool Derived = true;
            for (const auto& [Expression, Node] : NodeSet(C)) {
                const std::size_t N = std::size_t(reinterpret_cast<char*>(Node) - NodeTags);
                ASSERT_LT(N, InAccepted.size());
                ++NodeUses[N];
                Sources &= InAccepted[N];
                Derived = Derived && InDerived[N];
            }
            EXPECT_FALSE(C.SourceNodes.empty()) << "condition " << i << " stands for no input";
            EXPECT_EQ(X.Accepted(C), Sources) << "condition " << i << " against the inputs whose nodes it carries";
            EXPECT_EQ(C.IsIndexCondition, Derived) << "condition " << i;
            for (std::int32_t j = i + 1; j < In.Count(); ++j) {
                const TKVRScanSearchCondition& D = *In[j];
                EXPECT_FALSE(!IsPlaceholder(D) && D.IndexID == C.IndexID && D.Operator == C.Operator &&
                             D.KeyFieldCount == C.KeyFieldCount && D.PartialKey == C.PartialKey &&
                             Compare(C, D, C.KeyFieldCount) == 0)
                    << "conditions " << i << " and " << j << " are equal";
            }
        }
        EXPECT_EQ(Groups, FirstSeen) << "index groups";
        EXPECT_EQ(OutPlaceholders, Placeholders);
        EXPECT_EQ(NodeUses, std::vector<std::int32_t>(InAccepted.size(), 1)) << "every input node in one condition";
    }
    EXPECT_TRUE(SawContradiction);
    EXPECT_TRUE(SawMerge);
}

// ---- range pairing -------------------------------------------------------------------------------------------

TEST(KVRScanMergeRanges, RangeSides) {
    const std::pair<TKVRScanOperator, TKVRRangeSide> Cases[] = {
        {soNone, rsNone},          {soEqual, rsBoth},          {soAfter, rsLower},
        {soAfterOrEqual, rsLower}, {soBefore, rsUpper},        {soBeforeOrEqual, rsUpper},
    };
    for (const auto& [Op, Side] : Cases) EXPECT_EQ(RangeSideOf(Op), Side) << OperatorText(Op);
}

// A scan starts at the lower bound going forward and at the upper one going backward; an equality stands at
// the start unless a bound on its far side does (a lower one forward, an upper one backward).
TEST(KVRScanMergeRanges, PairedConditionsAndWhereTheScanStarts) {
    struct TCase {
        TKVRScanOperator OpA, OpB;
        bool Forward, Pairs, StartFirst;
    };
    const TCase Cases[] = {
        // lower + upper
        {soAfter, soBefore, true, true, true},
        {soAfterOrEqual, soBeforeOrEqual, false, true, false},
        {soBefore, soAfterOrEqual, true, true, false},
        {soBeforeOrEqual, soAfter, false, true, true},
        // equal + upper
        {soEqual, soBefore, true, true, true},
        {soEqual, soBeforeOrEqual, false, true, false},
        {soBefore, soEqual, true, true, false},
        {soBeforeOrEqual, soEqual, false, true, true},
        // equal + lower
        {soEqual, soAfter, true, true, false},
        {soEqual, soAfterOrEqual, false, true, true},
        {soAfterOrEqual, soEqual, true, true, true},
        {soAfter, soEqual, false, true, false},
        // no range
        {soAfter, soAfterOrEqual, true, false, false},
        {soAfterOrEqual, soAfter, false, false, false},
        {soBefore, soBeforeOrEqual, true, false, false},
        {soBeforeOrEqual, soBefore, false, false, false},
        {soNone, soBefore, true, false, false},
        {soAfter, soNone, false, false, false},
    };
    for (const TCase& C : Cases) {
        TKVRScanSearchCondition A, B;
        SetModelCondition(A, C.OpA, {1, 0}, 1, true);
        SetModelCondition(B, C.OpB, {2, 0}, 1, true);
        bool StartFirst = !C.StartFirst;
        const bool Pairs = PairRangeConditions(A, B, C.Forward, StartFirst);
        const std::string Name = std::string(OperatorText(C.OpA)) + " with " + OperatorText(C.OpB) +
                                 (C.Forward ? " forward" : " backward");
        EXPECT_EQ(Pairs, C.Pairs) << Name;
        if (C.Pairs && Pairs) {
            EXPECT_EQ(StartFirst, C.StartFirst) << Name;
        }
    }
}

// ---- the record test of a condition ----------------------------------------------------------------------

// NULL sorts lowest, so on a descending column it comes last; soNone holds for no record.
TEST(KVRScanMergeRecordTest, ConditionHoldsInIndexOrder) {
    using V = std::optional<std::int32_t>;
    const V Null = std::nullopt;
    struct TCase {
        const char* Index;
        V RecordA, RecordB;
        TKVRScanOperator Op;
        std::int32_t Keys;
        V KeyA, KeyB;
        bool Holds;
    };
    const TCase Cases[] = {
        {"AB", 2, 3, soEqual, 1, 2, 4, true},
        {"AB", 2, 3, soEqual, 2, 2, 4, false},
        {"AB", 2, 3, soBefore, 2, 2, 4, true},
        {"AB", 2, 3, soAfter, 2, 2, 4, false},
        {"AB", 2, 3, soAfterOrEqual, 2, 2, 3, true},
        {"AB", 2, 3, soBeforeOrEqual, 1, 1, 9, false},
        {"AB", Null, 3, soBefore, 1, 0, Null, true},
        {"AB", Null, 3, soAfterOrEqual, 1, 0, Null, false},
        {"AB", Null, 3, soEqual, 1, Null, 0, true},
        {"AB", 0, 0, soAfter, 1, Null, Null, true},
        {"AB", 2, Null, soBefore, 2, 2, 0, true},
        {"AB", 2, Null, soBeforeOrEqual, 2, 2, Null, true},
        {"AB", 2, 3, soNone, 2, 2, 3, false},
        {"AB", 2, 3, soNone, 1, 2, 3, false},
        {"DAB", 3, 0, soBefore, 1, 2, 0, true},
        {"DAB", 1, 0, soBefore, 1, 2, 0, false},
        {"DAB", 1, 0, soAfter, 1, 2, 0, true},
        {"DAB", Null, 0, soAfter, 1, 0, 0, true},
        {"DAB", Null, 0, soBefore, 1, 0, 0, false},
        {"DAB", 0, 0, soBefore, 1, Null, 0, true},
        {"DAB", 2, 1, soBefore, 2, 2, 3, true},
        {"DAB", 2, Null, soBefore, 2, 2, 0, true},
        {"DAB", 2, 1, soNone, 2, 2, 1, false},
    };
    const TMergeTable X;
    for (const TCase& C : Cases) {
        TKVRScanSearchCondition Condition;
        X.SetCondition(Condition, X.IndexID(C.Index), C.Op, C.Keys, C.KeyA, C.KeyB, true);
        const std::vector<std::uint8_t> Record = X.Record(C.RecordA, C.RecordB);
        EXPECT_EQ(IndexConditionHolds(X.Index(Condition.IndexID), Condition, Record.data()), C.Holds)
            << C.Index << ": (" << ValueText(C.RecordA) << "," << ValueText(C.RecordB) << ") " << OperatorText(C.Op)
            << " (" << ValueText(C.KeyA) << (C.Keys == 2 ? "," + ValueText(C.KeyB) : "") << ")";
    }
}

}  // namespace
