// Filtered scans of a table: planning (collect, derive, merge, choose), the four scan strategies, bitmap
// navigation, and the cursor operations built on them (GetRecord, LocateRecord, FindKey, SetRecNo,
// GetRecNo, the filtered count).
//
// Plan of one scan. The cursor's restrictions become a condition list: a FindKey key, placeholders for the
// Locate expression, the filter and the prepared filter, the key range's two ends and the distinct step.
// The placeholders' expressions add the index conditions they imply; conditions on one index are merged;
// then either an obvious condition (an equality on a one-column unique index, or the only condition when it
// is on the cursor's index) or the cheapest index range is chosen, as long as it reads fewer pages than a
// walk over the remaining records. The expression nodes the chosen range guarantees are taken out of the
// filter trees for the scan (and put back after it, also on failure), so that records of the range are
// tested only for what the range does not already say.
//
// Costs are pages: a range of n records costs n * entry size / page data size for its index entries, plus
// n * disk record size / page data size when its records must be read (a test remains, or they must be
// placed in another index), plus the entries of that other index.

#include "engine/storage/KVRScanPlanner.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/KVRManagers.h"

// ---- the merge table -----------------------------------------------------------------------------------------

TKVRMergeOutcome MergeOutcome(TKVRScanOperator A, TKVRScanOperator B, int Rc, std::int32_t AKeys,
                              std::int32_t BKeys) {
    const std::int32_t Min = std::min(AKeys, BKeys), Max = std::max(AKeys, BKeys);
    const bool AMax = AKeys == Max, AMin = AKeys == Min, BMax = BKeys == Max, BMin = BKeys == Min;
    const bool Lt = Rc < 0, Gt = Rc > 0, Eq = Rc == 0;
    switch (A) {
        case soEqual:
            switch (B) {
                case soEqual: return Eq ? moMore : moEmpty;
                case soBefore: return Lt ? moKeepA : moEmpty;
                case soAfter: return Gt ? moKeepA : moEmpty;
                case soBeforeOrEqual: return Lt ? moKeepA : Gt ? moEmpty : AMax ? moKeepA : moNone;
                case soAfterOrEqual: return Gt ? moKeepA : Lt ? moEmpty : AMax ? moKeepA : moNone;
                default: return moNone;
            }
        case soBefore:
            switch (B) {
                case soEqual: return Gt ? moKeepB : moEmpty;
                case soBefore: return Lt ? moKeepA : Gt ? moKeepB : moFewer;
                case soAfter: return Gt ? moNone : moEmpty;
                case soBeforeOrEqual: return Gt ? moKeepB : moKeepA;
                case soAfterOrEqual: return Lt ? moEmpty : Gt ? moNone : AMin ? moEmpty : moNone;
                default: return moNone;
            }
        case soAfter:
            switch (B) {
                case soEqual: return Lt ? moKeepB : moEmpty;
                case soBefore: return Lt ? moNone : moEmpty;
                case soAfter: return Gt ? moKeepA : Lt ? moKeepB : moFewer;
                case soBeforeOrEqual: return Gt ? moEmpty : Lt ? moNone : AMin ? moEmpty : moNone;
                case soAfterOrEqual: return Lt ? moKeepB : moKeepA;
                default: return moNone;
            }
        case soBeforeOrEqual:
            switch (B) {
                case soEqual: return Lt ? moEmpty : Gt ? moKeepB : BMax ? moKeepB : moNone;
                case soBefore: return Lt ? moKeepA : Gt ? moKeepB : moNone;
                case soAfter: return Lt ? moEmpty : Gt ? moNone : BMin ? moEmpty : moNone;
                case soBeforeOrEqual: return Lt ? moKeepA : Gt ? moKeepB : moMore;
                case soAfterOrEqual: return Lt ? moEmpty : Gt ? moNone : Min == Max ? moMoreEqual : moNone;
                default: return moNone;
            }
        case soAfterOrEqual:
            switch (B) {
                case soEqual: return Gt ? moEmpty : Lt ? moKeepB : BMax ? moKeepB : moNone;
                case soBefore: return Gt ? moEmpty : Lt ? moNone : BMin ? moEmpty : moNone;
                case soAfter: return Gt ? moKeepA : moKeepB;
                case soBeforeOrEqual: return Gt ? moEmpty : Lt ? moNone : Min == Max ? moMoreEqual : moNone;
                case soAfterOrEqual: return Gt ? moKeepA : Lt ? moKeepB : moMore;
                default: return moNone;
            }
        default: return moNone;
    }
}

namespace {

bool IsIndexEntry(const TKVRScanSearchCondition& C) { return !C.OwnerExpression && C.IndexID != -1; }

bool IsStrictBound(TKVRScanOperator Operator) { return Operator == soBefore || Operator == soAfter; }

// Two conditions name the same range end: same index, operator and key over their key columns.
bool SameCondition(const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B,
                   const TKVRConditionKeyCompare& Compare) {
    return A.IndexID == B.IndexID && A.Operator != soNone && A.Operator == B.Operator &&
           A.KeyFieldCount == B.KeyFieldCount && A.PartialKey == B.PartialKey &&
           Compare(A, B, A.KeyFieldCount) == 0;
}

// Target answers also for what Source stood for: its expression nodes, and its need of a test when Source
// was a collected condition.
void FoldInto(TKVRScanSearchCondition& Target, const TKVRScanSearchCondition& Source) {
    for (const auto& Node : Source.SourceNodes)
        if (std::find(Target.SourceNodes.begin(), Target.SourceNodes.end(), Node) == Target.SourceNodes.end())
            Target.SourceNodes.push_back(Node);
    Target.IsIndexCondition = Target.IsIndexCondition && Source.IsIndexCondition;
    Target.AdmitsRejectedNulls = Target.AdmitsRejectedNulls || Source.AdmitsRejectedNulls;
}

// Result := the merge of A and B by Outcome (not moNone, not moEmpty). It stands for both sources, so it
// answers for the expression nodes of both; it is a derived condition only when both were (a collected
// condition absorbed into it must still be tested when it is not scanned).
void MakeMerged(const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B, TKVRMergeOutcome Outcome,
                TKVRScanSearchCondition& Result) {
    const TKVRScanSearchCondition* Pick = &A;
    switch (Outcome) {
        case moKeepB: Pick = &B; break;
        case moFewer: Pick = B.KeyFieldCount < A.KeyFieldCount ? &B : &A; break;
        case moMore:
        case moMoreEqual: Pick = B.KeyFieldCount > A.KeyFieldCount ? &B : &A; break;
        default: break;
    }
    Result.Assign(*Pick);
    if (Outcome == moMoreEqual) Result.Operator = soEqual;
    FoldInto(Result, Pick == &A ? B : A);
}

}  // namespace

bool CanMergeConditions(const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B) {
    if (!IsIndexEntry(A) || !IsIndexEntry(B) || A.IndexID != B.IndexID) return false;
    if (A.PartialKey || B.PartialKey || A.Operator == soNone || B.Operator == soNone) return false;
    if (A.Operator == soEqual && IsStrictBound(B.Operator)) return A.KeyFieldCount >= B.KeyFieldCount;
    if (B.Operator == soEqual && IsStrictBound(A.Operator)) return B.KeyFieldCount >= A.KeyFieldCount;
    return true;
}

bool MergeConditions(TKVRScanSearchConditionArray& Conditions, const TKVRConditionKeyCompare& Compare) {
    // At most one index entry, ahead of every placeholder: nothing merges and the list stands as the
    // merge would leave it (a lookup by key comes here once per call).
    std::int32_t Entries = 0;
    bool InOrder = true;
    for (std::int32_t i = 0; i < Conditions.Count() && InOrder; ++i) {
        if (IsIndexEntry(*Conditions[i]))
            InOrder = ++Entries == 1 && i == 0;
    }
    if (InOrder && Entries <= 1) return true;
    // The index IDs in order of first appearance.
    std::vector<std::int32_t> IndexIDs;
    for (std::int32_t i = 0; i < Conditions.Count(); ++i) {
        const TKVRScanSearchCondition& C = *Conditions[i];
        if (IsIndexEntry(C) && std::find(IndexIDs.begin(), IndexIDs.end(), C.IndexID) == IndexIDs.end())
            IndexIDs.push_back(C.IndexID);
    }
    if (IndexIDs.empty()) return true;
    std::vector<std::unique_ptr<TKVRScanSearchCondition>> Out;
    for (const std::int32_t IndexID : IndexIDs) {
        const std::size_t GroupStart = Out.size();
        for (std::int32_t i = 0; i < Conditions.Count(); ++i) {
            const TKVRScanSearchCondition& B = *Conditions[i];
            if (!IsIndexEntry(B) || B.IndexID != IndexID) continue;
            bool Absorbed = false;
            for (std::size_t k = GroupStart; k < Out.size() && !Absorbed; ++k) {
                TKVRScanSearchCondition& A = *Out[k];
                if (!CanMergeConditions(A, B)) continue;
                const std::int32_t Min = std::min(A.KeyFieldCount, B.KeyFieldCount);
                const TKVRMergeOutcome Outcome =
                    MergeOutcome(A.Operator, B.Operator, Compare(A, B, Min), A.KeyFieldCount, B.KeyFieldCount);
                if (Outcome == moEmpty) return false;
                if (Outcome == moNone) continue;
                auto Merged = std::make_unique<TKVRScanSearchCondition>();
                MakeMerged(A, B, Outcome, *Merged);
                Out[k] = std::move(Merged);
                Absorbed = true;
            }
            if (!Absorbed) {
                auto Copy = std::make_unique<TKVRScanSearchCondition>();
                Copy->Assign(B);
                Out.push_back(std::move(Copy));
            }
        }
    }
    // A merged condition may now merge with one that came before it: again until nothing merges.
    for (bool Merged = true; Merged;) {
        Merged = false;
        for (std::size_t k = 0; k < Out.size() && !Merged; ++k)
            for (std::size_t m = k + 1; m < Out.size() && !Merged; ++m) {
                const TKVRScanSearchCondition& A = *Out[k];
                const TKVRScanSearchCondition& B = *Out[m];
                if (!CanMergeConditions(A, B)) continue;
                const TKVRMergeOutcome Outcome = MergeOutcome(
                    A.Operator, B.Operator, Compare(A, B, std::min(A.KeyFieldCount, B.KeyFieldCount)),
                    A.KeyFieldCount, B.KeyFieldCount);
                if (Outcome == moEmpty) return false;
                if (Outcome == moNone) continue;
                auto Result = std::make_unique<TKVRScanSearchCondition>();
                MakeMerged(A, B, Outcome, *Result);
                Out[k] = std::move(Result);
                Out.erase(Out.begin() + static_cast<std::ptrdiff_t>(m));
                Merged = true;
            }
    }
    // Duplicates: an entry equal to another goes; the one that stays answers for the nodes of both.
    for (std::size_t i = 0; Out.size() > 1 && i < Out.size();) {
        std::size_t Twin = Out.size();
        for (std::size_t k = 0; k < Out.size() && Twin == Out.size(); ++k)
            if (k != i && SameCondition(*Out[i], *Out[k], Compare)) Twin = k;
        if (Twin == Out.size()) {
            ++i;
            continue;
        }
        FoldInto(*Out[Twin], *Out[i]);
        Out.erase(Out.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // The new list: the index conditions, then the placeholders as they stood.
    TKVRScanSearchConditionArray Result;
    for (const auto& C : Out) Result.AddCondition(*C);
    for (std::int32_t i = 0; i < Conditions.Count(); ++i)
        if (!IsIndexEntry(*Conditions[i])) Result.AddCondition(*Conditions[i]);
    Conditions = std::move(Result);
    return true;
}

TKVRRangeSide RangeSideOf(TKVRScanOperator Operator) {
    switch (Operator) {
        case soAfter:
        case soAfterOrEqual: return rsLower;
        case soBefore:
        case soBeforeOrEqual: return rsUpper;
        case soEqual: return rsBoth;
        default: return rsNone;
    }
}

bool PairRangeConditions(const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B, bool Forward,
                         bool& StartFirst) {
    const TKVRRangeSide SA = RangeSideOf(A.Operator), SB = RangeSideOf(B.Operator);
    StartFirst = true;
    if (SA == rsNone || SB == rsNone) return false;
    if (SA != rsBoth && SA == SB) return false;
    // The lower end of the pair: a lower bound, else the equality facing an upper bound.
    const bool ALower = SA == rsLower || (SA == rsBoth && SB != rsLower);
    StartFirst = Forward ? ALower : !ALower;
    return true;
}

bool IndexConditionHolds(TKVRIndex& Index, const TKVRScanSearchCondition& Condition, const std::uint8_t* Record) {
    if (Condition.Operator == soNone) return false;
    const int C = Index.CompareRecordKeys(Record, Condition.KeyBuffer(), Condition.KeyFieldCount);
    switch (Condition.Operator) {
        case soEqual: return C == 0;
        case soBefore: return C < 0;
        case soAfter: return C > 0;
        case soBeforeOrEqual: return C <= 0;
        case soAfterOrEqual: return C >= 0;
        default: return false;
    }
}

TKVRRangeNodesDetached::TKVRRangeNodesDetached(TKVRScanSearchConditionArray& Conditions, std::int32_t First,
                                               std::int32_t Second, bool NullsShutOut) {
    std::vector<std::pair<TKVRScanSearchCondition*, TKVRConditionNodes>> Hidden;
    if (!NullsShutOut)
        for (const std::int32_t At : {First, Second})
            if (At >= 0 && Conditions[At]->AdmitsRejectedNulls) {
                Hidden.emplace_back(Conditions[At], std::move(Conditions[At]->SourceNodes));
                Conditions[At]->SourceNodes.clear();
            }
    const auto GiveBack = [&Hidden] {
        for (auto& [Condition, Nodes] : Hidden) Condition->SourceNodes = std::move(Nodes);
    };
    try {
        FDetached.emplace(Conditions, First, Second);
    } catch (...) {
        GiveBack();
        throw;
    }
    GiveBack();
}

bool ScanConditionShutsOutNulls(const TKVRScanSearchCondition& Condition, const TKVRIndexDef& Index,
                                const TKVRFieldDefs& Fields) {
    if (Condition.OwnerExpression || Condition.KeyFieldCount < 1 || !Condition.KeyBuffer()) return false;
    if (Index.GetColumnCount() < 1) return false;
    const TKVRIndexColumn& Column = Index.GetColumn(0);
    const std::int32_t FieldNo = Fields.IndexOfName(Column.GetFieldName());
    if (FieldNo < 0) return false;
    const bool KeyIsNull = IsBitSet(FieldNo, Condition.KeyBuffer());
    // NULL keys stand first in index order, last on a descending column.
    const bool Descending = Column.Descending != 0;
    switch (Condition.Operator) {
        case soEqual: return !KeyIsNull;
        // "After (NULL, 5)" still admits (NULL, 6): only a one-column NULL key shuts NULL out this way.
        case soAfter: return !Descending && (!KeyIsNull || Condition.KeyFieldCount == 1);
        case soAfterOrEqual: return !Descending && !KeyIsNull;
        case soBefore: return Descending && (!KeyIsNull || Condition.KeyFieldCount == 1);
        case soBeforeOrEqual: return Descending && !KeyIsNull;
        default: return false;
    }
}

namespace {

// The cursor's restrictions as a bitmap remembers them. Buffers and expressions count by address: the cursor
// calls that replace them reset its bitmap anyway.
std::array<std::uintptr_t, 11> RestrictionKeyOf(const TKVRCursor& Cursor) {
    const auto Address = [](const void* P) { return reinterpret_cast<std::uintptr_t>(P); };
    return {Address(Cursor.Filter.get()),
            Address(Cursor.PreparedFilter),
            reinterpret_cast<std::uintptr_t>(Cursor.FilterRecordCallback),
            Address(Cursor.FilterRecordData),
            Address(Cursor.RangeStartKey),
            Address(Cursor.RangeEndKey),
            static_cast<std::uintptr_t>(static_cast<std::uint32_t>(Cursor.RangeStartKeyFieldCount)),
            static_cast<std::uintptr_t>(static_cast<std::uint32_t>(Cursor.RangeEndKeyFieldCount)),
            std::uintptr_t(Cursor.RangeStartExclusive) | std::uintptr_t(Cursor.RangeEndExclusive) << 1,
            static_cast<std::uintptr_t>(static_cast<std::uint32_t>(Cursor.DistinctKeyFieldCount)),
            static_cast<std::uintptr_t>(static_cast<std::uint32_t>(Cursor.IndexID))};
}

// Whether the cursor's filters answer for a record from the record alone.
bool RestrictionsKeepAnswers(const TKVRCursor& Cursor) {
    return (!Cursor.Filter || Cursor.Filter->DependsOnRecordOnly()) &&
           (!Cursor.PreparedFilter || Cursor.PreparedFilter->DependsOnRecordOnly());
}

// Whether Bitmap's bits were made for the table as it stands, in the cursor's order, under its restrictions.
bool BitmapMadeFor(const TKVRRecordBitmap& Bitmap, const TKVRCursor& Cursor) {
    return !Bitmap.IsStale() && (Bitmap.IndexOrdered != 0) == Cursor.HasCurrentIndex() &&
           Bitmap.Restrictions == RestrictionKeyOf(Cursor);
}

// Makes Bitmap anew, without bits, for the table as it stands and the cursor's order and restrictions.
void StartBitmap(TKVRRecordBitmap& Bitmap, const TKVRCursor& Cursor, const TKVRBaseRecordManager& Records,
                 bool KeepsAnswers) {
    Bitmap.Reset();
    Bitmap.ChangeCounter = Records.ChangeCounter;
    Bitmap.IndexOrdered = Cursor.HasCurrentIndex() ? 1 : 0;
    Bitmap.Restrictions = RestrictionKeyOf(Cursor);
    Bitmap.KeepsAnswers = KeepsAnswers ? 1 : 0;
}

}  // namespace

// ---- one scan ----------------------------------------------------------------------------------------------------

namespace {

// A one-column index that holds each key at most once: unique, primary, or over an autoincrement field.
bool IsUniqueKeyIndex(const TKVRIndexDef& Def, const TKVRFieldDefs& Fields) {
    if (Def.GetColumnCount() != 1) return false;
    if (Def.Unique || Def.Primary) return true;
    const TKVRFieldDef* Field = Fields.FindFieldDef(Def.GetColumn(0).GetFieldName());
    return Field && IsAutoincDataType(Field->DataType);
}

// A record buffer of the cursor's size from the engine allocator, released through the table and the cursor.
class TScratchRecord {
public:
    TScratchRecord(TKVRTableData& Table, TKVRCursor& Cursor)
        : FTable(Table), FCursor(Cursor), FBuffer(Cursor.AllocRecordBuffer()) {}
    ~TScratchRecord() {
        try {
            FTable.ReleaseRecordBuffer(FBuffer);
        } catch (...) {
        }
        FCursor.FreeRecordBuffer(FBuffer);
    }
    TScratchRecord(const TScratchRecord&) = delete;
    TScratchRecord& operator=(const TScratchRecord&) = delete;

    std::uint8_t* Get() const { return FBuffer; }

private:
    TKVRTableData& FTable;
    TKVRCursor& FCursor;
    std::uint8_t* FBuffer;
};

// The state of one ScanRun call: its conditions, the chosen range and the scratch buffers.
class TScan {
public:
    TScan(TKVRTableData& Table, TKVRCursor& Cursor, bool Restart, bool Forward, TKVRRecordBitmap* Bitmap,
          bool BuildBitmap)
        : FTable(Table), FCursor(Cursor), FSessionID(TKVRTableData::SessionIDOf(&Cursor)), FRestart(Restart),
          FForward(Forward), FBitmap(Bitmap), FBuildBitmap(BuildBitmap), FScratch(Table, Cursor) {}
    // The expressions read the cursor's record again, not the scratch record that goes with the scan.
    ~TScan() {
        for (IKVRCursorExpression* E : FExpressions) {
            try {
                E->SetRecordBuffer(FCursor.CurrentRecord, false);
            } catch (...) {
            }
        }
    }
    TScan(const TScan&) = delete;
    TScan& operator=(const TScan&) = delete;

    void Collect(IKVRCursorExpression* SearchExpression, const TKVRScanSearchCondition* Condition);
    // A walk in the cursor's order could not start: its record is gone.
    bool CurrentGone = false;
    // Derive, merge and choose; False when the conditions contradict each other.
    bool Plan();
    bool Run(TKVRRecordID& FoundID);

private:
    TKVRBaseRecordManager& Records() const { return *FTable.RecordManager; }
    TKVRIndex& Index(std::int32_t IndexID, std::int32_t Code) const;
    std::int64_t RecordCount() const { return FTable.GetRecordCount(FCursor); }
    double PageDataSize() const { return FTable.PageManager ? double(FTable.PageManager->PageDataSize()) : 0.0; }

    void AddPlaceholder(IKVRCursorExpression* Expression);
    IKVRCursorExpression* CursorExpressionOf(const IKVRScanExpression* Scan) const;
    // The order of two conditions' keys (on one index) over Columns columns.
    int CompareKeys(const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B, std::int32_t Columns) const {
        return FTable.IndexManager->GetIndexByID(A.IndexID).CompareRecordKeys(A.KeyBuffer(), B.KeyBuffer(), Columns);
    }
    // Whether the index conditions at A and B bound one range together (StartFirst: A is where it starts).
    bool Pairs(std::int32_t A, std::int32_t B, bool& StartFirst);
    // The first pick of ChooseScanConditions, when one is obvious.
    bool ObviousChoice();
    void ChooseScanConditions();
    double IndexRangeCost(std::int32_t A, std::int32_t B);
    double FullScanCost();
    bool NeedsRecordCheck() const;
    // Whether no record with a NULL in the first key column satisfies Condition.
    bool ShutsOutNulls(const TKVRScanSearchCondition& Condition) const;
    bool NullsShutOut(std::int32_t A, std::int32_t B) const {
        return ShutsOutNulls(*FConditions[A]) || (B >= 0 && B != A && ShutsOutNulls(*FConditions[B]));
    }
    // Whether Record (RecordID) passes every entry but the chosen two, and the callback.
    bool RecordPasses(const std::uint8_t* Record, const TKVRRecordID& RecordID);
    bool ReadRecord(const TKVRRecordID& RecordID, std::uint8_t* Buffer);
    void MarkRecord(const TKVRRecordID& RecordID, const TKVRKeyPath* CursorIndexPath);

    bool ScanStorageOrder(TKVRRecordID& FoundID);
    bool ScanCursorIndex(TKVRRecordID& FoundID);
    bool ScanForStorageOrder(TKVRRecordID& FoundID);
    bool ScanForOtherIndex(TKVRRecordID& FoundID);

    TKVRTableData& FTable;
    TKVRCursor& FCursor;
    const std::int32_t FSessionID;
    const bool FRestart, FForward;
    TKVRRecordBitmap* FBitmap;
    const bool FBuildBitmap;
    TScratchRecord FScratch;
    std::unique_ptr<TScratchRecord> FCandidate;  // the callback's record, made on first use
    TKVRScanSearchConditionArray FConditions;
    // The cursor expressions behind the placeholders (at most three: Locate, filter, prepared filter).
    std::vector<IKVRCursorExpression*> FExpressions;
    std::int32_t FFirst = -1, FSecond = -1;
    // What a passing record is tested against: every entry but the chosen two, without the placeholders
    // whose expressions the range emptied; made once the scan's nodes are detached.
    struct TTest {
        const TKVRScanSearchCondition* Condition;
        IKVRCursorExpression* Expression;  // a placeholder's; nullptr for an index condition
        TKVRIndex* Index;                  // an index condition's
    };
    std::vector<TTest> FTests;
    // Fills FTests from the entries other than First and Second (and Extra, when not -1, tested as well).
    void MakeTests(std::int32_t Extra1 = -1, std::int32_t Extra2 = -1);
};

TKVRIndex& TScan::Index(std::int32_t IndexID, std::int32_t Code) const {
    if (!FTable.IndexManager || !FTable.IndexManager->IndexDefs.FindByID(IndexID))
        throw EKVRException(Code, "Pointer is nil");
    return FTable.IndexManager->GetIndexByID(IndexID);
}

void TScan::AddPlaceholder(IKVRCursorExpression* Expression) {
    if (!Expression) return;
    FConditions.AddExpression(&Expression->GetScanExpression());
    FExpressions.push_back(Expression);
}

IKVRCursorExpression* TScan::CursorExpressionOf(const IKVRScanExpression* Scan) const {
    for (IKVRCursorExpression* E : FExpressions)
        if (&E->GetScanExpression() == Scan) return E;
    return nullptr;
}

void TScan::Collect(IKVRCursorExpression* SearchExpression, const TKVRScanSearchCondition* Condition) {
    // Collected key conditions keep IsIndexCondition clear: nothing else tests them, so they stay in the
    // list (and are tested on each record) unless the scan runs over them.
    if (Condition) {
        if (Condition->IndexID == -1)
            throw EKVRException(errFindKeyNoIndex, "No active index is set for Key search. Set Table.IndexName to "
                                                   "the index on search fields.");
        FConditions.AddCondition(*Condition);
    }
    AddPlaceholder(SearchExpression);
    AddPlaceholder(FCursor.Filter.get());
    AddPlaceholder(FCursor.PreparedFilter);
    TKVRScanSearchCondition C(true);
    C.IndexID = FCursor.IndexID;
    if (FCursor.RangeStartKey) {
        C.Operator = FCursor.RangeStartExclusive ? soAfter : soAfterOrEqual;
        C.KeyFieldCount = FCursor.RangeStartKeyFieldCount;
        C.SetKeyBufferView(const_cast<std::uint8_t*>(FCursor.RangeStartKey), FCursor.KeyBufferSize);
        FConditions.AddCondition(C);
    }
    if (FCursor.RangeEndKey) {
        C.Operator = FCursor.RangeEndExclusive ? soBefore : soBeforeOrEqual;
        C.KeyFieldCount = FCursor.RangeEndKeyFieldCount;
        C.SetKeyBufferView(const_cast<std::uint8_t*>(FCursor.RangeEndKey), FCursor.KeyBufferSize);
        FConditions.AddCondition(C);
    }
    if (FCursor.DistinctKeyFieldCount > 0 && FCursor.DistinctBuffer && !FCursor.BOF && !FCursor.EOF_) {
        C.Operator = FForward ? soAfter : soBefore;
        C.KeyFieldCount = FCursor.DistinctKeyFieldCount;
        C.SetKeyBufferView(FCursor.DistinctBuffer, FCursor.RecordSize);
        FConditions.AddCondition(C);
    }
}

bool TScan::Plan() {
    if (!FTable.ForceFullScan && FTable.IndexManager) {
        if (!FExpressions.empty())
            FConditions.BuildIndexConditions(TKVRScanIndexDefsView(FTable.IndexManager->IndexDefs), FSessionID);
        const TKVRConditionKeyCompare Compare = [this](const TKVRScanSearchCondition& A,
                                                       const TKVRScanSearchCondition& B, std::int32_t Columns) {
            return CompareKeys(A, B, Columns);
        };
        if (!MergeConditions(FConditions, Compare)) return false;
        ChooseScanConditions();
    }
    FConditions.KeepConditions(FFirst, FSecond);
    return true;
}

bool TScan::Pairs(std::int32_t A, std::int32_t B, bool& StartFirst) {
    const TKVRScanSearchCondition& X = *FConditions[A];
    const TKVRScanSearchCondition& Y = *FConditions[B];
    if (!PairRangeConditions(X, Y, FForward, StartFirst)) return false;
    // An equality bounds a range with a bound only when the bound's key lies within the equality's keys
    // (it meets them over the shorter key): (= 5) with (> (4, 2)) is no range from (4, 2) to the last 5.
    if (X.Operator != soEqual && Y.Operator != soEqual) return true;
    return CompareKeys(X, Y, std::min(X.KeyFieldCount, Y.KeyFieldCount)) == 0;
}

bool TScan::ObviousChoice() {
    std::int32_t Only = -1, IndexConditions = 0;
    for (std::int32_t i = 0; i < FConditions.Count(); ++i) {
        const TKVRScanSearchCondition& C = *FConditions[i];
        if (!IsIndexEntry(C)) continue;
        ++IndexConditions;
        Only = i;
        if (C.Operator != soEqual || C.KeyFieldCount < 1) continue;
        const auto* Def = static_cast<const TKVRIndexDef*>(FTable.IndexManager->IndexDefs.FindByID(C.IndexID));
        if (Def && IsUniqueKeyIndex(*Def, FTable.GetFieldDefs())) {
            FFirst = i;
            return true;
        }
    }
    if (IndexConditions == 1 && FConditions[Only]->IndexID == FCursor.IndexID) {
        FFirst = Only;
        return true;
    }
    // The two ends of one range on the cursor's index: walking that range never reads more than walking
    // the cursor's order does.
    bool StartFirst;
    if (IndexConditions == 2 && Only > 0 && IsIndexEntry(*FConditions[Only - 1]) &&
        FConditions[Only]->IndexID == FCursor.IndexID && FConditions[Only - 1]->IndexID == FCursor.IndexID &&
        Pairs(Only - 1, Only, StartFirst)) {
        FFirst = StartFirst ? Only - 1 : Only;
        FSecond = StartFirst ? Only : Only - 1;
        return true;
    }
    return false;
}

void TScan::ChooseScanConditions() {
    FFirst = FSecond = -1;
    if (ObviousChoice()) return;
    double Best = double(RecordCount());
    bool Chosen = false;
    for (std::int32_t a = 0; a < FConditions.Count(); ++a) {
        const TKVRScanSearchCondition& A = *FConditions[a];
        if (!IsIndexEntry(A)) continue;
        std::int32_t b = a;
        bool StartFirst = true;
        if (a + 1 < FConditions.Count()) {
            const TKVRScanSearchCondition& B = *FConditions[a + 1];
            // Two ends of one range pair up; two bounds on the same side do not (each is costed alone, the
            // other then tested on each record).
            if (IsIndexEntry(B) && B.IndexID == A.IndexID && Pairs(a, a + 1, StartFirst))
                b = a + 1;
        }
        const double Cost = IndexRangeCost(a, b);
        if (Cost < Best) {
            Best = Cost;
            Chosen = true;
            FFirst = StartFirst ? a : b;
            FSecond = b == a ? -1 : StartFirst ? b : a;
        }
        a = b;
    }
    if (Chosen && PageDataSize() > 0 && FullScanCost() < Best) FFirst = FSecond = -1;
    if (FFirst != -1) (void)Index(FConditions[FFirst]->IndexID, errRangeOrderNoIndex);
}

double TScan::IndexRangeCost(std::int32_t A, std::int32_t B) {
    TKVRIndex& I = Index(FConditions[A]->IndexID, errRangeCostNoIndex);
    const double P = std::max(PageDataSize(), 1.0);
    const double N = double(I.EstimateRangeCount(FSessionID, *FConditions[A], *FConditions[B], RecordCount()));
    const double Entries = N * double(I.GetEntrySize()) / P;
    const bool OtherIndex = FCursor.HasCurrentIndex() && FCursor.IndexID != I.GetIndexID();
    double Cost = Entries;
    bool ReadsRecords = OtherIndex;
    if (!ReadsRecords) {
        const std::int32_t KeepFirst = FFirst, KeepSecond = FSecond;
        FFirst = A;
        FSecond = B == A ? -1 : B;
        {
            const TKVRRangeNodesDetached Detached(FConditions, FFirst, FSecond, NullsShutOut(FFirst, FSecond));
            ReadsRecords = NeedsRecordCheck();
        }
        FFirst = KeepFirst;
        FSecond = KeepSecond;
    }
    if (ReadsRecords) Cost += N * double(FTable.GetFieldDefs().GetDiskRecordSize()) / P;
    if (OtherIndex) Cost += Entries;
    return Cost;
}

double TScan::FullScanCost() {
    // From the first (or last) record on a restart; else what lies ahead of the cursor in the direction.
    // A walk in index order is placed by the current record's entry, not by its place in storage.
    const std::int64_t Count = RecordCount();
    std::int64_t Remaining = Count;
    if (!FRestart) {
        std::int64_t At;
        TKVRKeyPath Path;
        if (!FCursor.HasCurrentIndex())
            At = Records().GetApproxRecNo(FSessionID, FCursor.RecordID);
        else if (FTable.FindRecordPositionInIndex(FSessionID, FCursor.IndexID, FCursor.RecordID, Path))
            At = std::int64_t(Path.GetPositionFraction() * double(Count)) + 1;
        else
            At = FForward ? 0 : Count;
        Remaining = FForward ? Count - At : At;
    }
    Remaining = std::clamp<std::int64_t>(Remaining, 0, Count);
    if (FCursor.HasCurrentIndex()) return double(Remaining);
    return double(Remaining) * double(FTable.GetFieldDefs().GetDiskRecordSize()) / PageDataSize();
}

bool TScan::ShutsOutNulls(const TKVRScanSearchCondition& C) const {
    if (!IsIndexEntry(C)) return false;
    const auto* Def = static_cast<const TKVRIndexDef*>(FTable.IndexManager->IndexDefs.FindByID(C.IndexID));
    return Def && ScanConditionShutsOutNulls(C, *Def, FTable.GetFieldDefs());
}

bool TScan::NeedsRecordCheck() const {
    if (FCursor.FilterRecordCallback) return true;
    for (std::int32_t i = 0; i < FConditions.Count(); ++i) {
        if (i == FFirst || i == FSecond) continue;
        const TKVRScanSearchCondition& C = *FConditions[i];
        if (C.IsIndexCondition) continue;
        if (C.OwnerExpression) {
            const IKVRCursorExpression* E = CursorExpressionOf(C.OwnerExpression);
            if (!E || E->IsEmpty()) continue;
        }
        return true;
    }
    return false;
}

void TScan::MakeTests(std::int32_t Extra1, std::int32_t Extra2) {
    FTests.clear();
    for (std::int32_t i = 0; i < FConditions.Count(); ++i) {
        if ((i == FFirst || i == FSecond) && i != Extra1 && i != Extra2) continue;
        const TKVRScanSearchCondition& C = *FConditions[i];
        if (C.OwnerExpression) {
            IKVRCursorExpression* E = CursorExpressionOf(C.OwnerExpression);
            if (E && !E->IsEmpty()) FTests.push_back({&C, E, nullptr});
        } else {
            FTests.push_back({&C, nullptr, &FTable.IndexManager->GetIndexByID(C.IndexID)});
        }
    }
}

bool TScan::RecordPasses(const std::uint8_t* Record, const TKVRRecordID& RecordID) {
    for (const TTest& T : FTests) {
        if (T.Expression) {
            T.Expression->SetRecordBuffer(Record, false);
            if (!T.Expression->GetBooleanValue()) return false;
        } else if (!IndexConditionHolds(*T.Index, *T.Condition, Record)) {
            return false;
        }
    }
    if (!FCursor.FilterRecordCallback) return true;
    // The dataset's callback reads the candidate as the cursor's record: a clear buffer with its bookmark
    // (one per scan, cleared for each candidate).
    if (!FCandidate) FCandidate = std::make_unique<TScratchRecord>(FTable, FCursor);
    std::uint8_t* const Candidate = FCandidate->Get();
    std::memset(Candidate, 0, std::size_t(FCursor.RecordBufferSize));
    std::memcpy(Candidate, Record, std::size_t(FCursor.BookmarkOffset));
    RecordID.Store(Candidate + FCursor.BookmarkOffset);
    std::uint8_t* const Own = FCursor.CurrentRecord;
    FCursor.CurrentRecord = Candidate;
    bool Passes;
    try {
        Passes = FCursor.FilterRecordCallback(FCursor.FilterRecordData, FCursor);
    } catch (...) {
        FCursor.CurrentRecord = Own;
        throw;
    }
    FCursor.CurrentRecord = Own;
    return Passes;
}

bool TScan::ReadRecord(const TKVRRecordID& RecordID, std::uint8_t* Buffer) {
    TKVRNavigationRequest Request;
    Request.Mode = grmCurrent;
    Request.RecordID = RecordID;
    Request.RecordBuffer = Buffer;
    Records().GetRecord(FSessionID, Request);
    return Request.Result == grrOK && Request.RecordID == RecordID;
}

void TScan::MarkRecord(const TKVRRecordID& RecordID, const TKVRKeyPath* CursorIndexPath) {
    if (!FBitmap) return;
    if (FBitmap->IndexOrdered) {
        TKVRKeyPath Path;
        if (!CursorIndexPath) {
            if (!FTable.FindRecordPositionInIndex(FSessionID, FCursor.IndexID, RecordID, Path)) return;
            CursorIndexPath = &Path;
        }
        try {
            FBitmap->IncludeKeyPath(FCursor.IndexID, *CursorIndexPath);
        } catch (const EKVRException& E) {
            // Position numbers of a very deep index pass what a bitmap can number: a step does without one.
            if (FBuildBitmap || E.NativeError() != errBitmapNumberRange) throw;
            FBitmap->Reset();
            FBitmap = nullptr;
        }
    } else {
        FBitmap->IncludeRecord(RecordID);
    }
}

bool TScan::Run(TKVRRecordID& FoundID) {
    if (FFirst == -1) {
        MakeTests();
        return ScanStorageOrder(FoundID);
    }
    if (FFirst >= FConditions.Count())
        throw EKVRException::Fmt(errScanConditionNumber, "Invalid condition number = %d, count = %d",
                                 {FFirst, FConditions.Count()});
    // A range scan in index order goes on from the current record's entry. When another session removed
    // that record, the walk goes on from where its key stood, in the cursor's order, testing the range's
    // conditions on each record as well.
    // In storage order, a step from a record that is gone fails, as the record store's own step does.
    if (!FRestart && !ReadRecord(FCursor.RecordID, FScratch.Get())) {
        if (!FCursor.HasCurrentIndex()) {
            CurrentGone = true;
            return false;
        }
        MakeTests(FFirst, FSecond);
        FFirst = FSecond = -1;
        return ScanStorageOrder(FoundID);
    }
    // The chosen range answers for its nodes: they leave the filter trees while the scan runs.
    const TKVRRangeNodesDetached Detached(FConditions, FFirst, FSecond, NullsShutOut(FFirst, FSecond));
    MakeTests();
    const std::int32_t IndexID = FConditions[FFirst]->IndexID;
    if (IndexID == FCursor.IndexID) return ScanCursorIndex(FoundID);
    if (!FCursor.HasCurrentIndex()) return ScanForStorageOrder(FoundID);
    return ScanForOtherIndex(FoundID);
}

// In the cursor's order (storage order without an index), record by record.
bool TScan::ScanStorageOrder(TKVRRecordID& FoundID) {
    TKVRNavigationRequest Request;
    Request.Mode = FForward ? grmNext : grmPrior;
    Request.IndexID = FCursor.IndexID;
    Request.RecordID = FCursor.RecordID;
    Request.RecordBuffer = FScratch.Get();
    Request.BOF = FForward && FRestart;
    Request.EOF_ = !FForward && FRestart;
    // A current record that is gone is passed by where its key stood: the key is the cursor's record.
    if (!FRestart && FCursor.CurrentRecord)
        std::memcpy(FScratch.Get(), FCursor.CurrentRecord, std::size_t(FCursor.BookmarkOffset));
    // The index leaves each answer's path here: the next step starts from it, and a bitmap in index order
    // takes its number from it.
    TKVRIndexPositionCache Cache;
    TKVRIndexPositionCache* const UseCache = FCursor.HasCurrentIndex() ? &Cache : nullptr;
    TKVRIndex* const Order = FCursor.HasCurrentIndex() ? &Index(FCursor.IndexID, errRangeOrderNoIndex) : nullptr;
    for (bool FirstStep = true;; FirstStep = false) {
        // The first step may start from a record that is gone; the records met after it stay, under the
        // lock, so the later steps move on without reading the last one again.
        if (FirstStep)
            FTable.FetchRecord(FSessionID, Request, UseCache);
        else if (Order)
            Order->GetRecord(FSessionID, Request, UseCache, Records().ChangeCounter);
        else
            Records().GetRecord(FSessionID, Request);
        if (Request.Result != grrOK) {
            CurrentGone = FirstStep && !FRestart && Request.Result == grrFailed;
            return false;
        }
        if (RecordPasses(FScratch.Get(), Request.RecordID)) {
            MarkRecord(Request.RecordID, UseCache && Cache.FirstPosition == FCursor.IndexID ? Cache.KeyPath.get()
                                                                                            : nullptr);
            if (!FBuildBitmap) {
                FoundID = Request.RecordID;
                return true;
            }
        }
        Request.BOF = 0;
        Request.EOF_ = 0;
    }
}

// The range lies on the cursor's index: its order is the answer's order.
bool TScan::ScanCursorIndex(TKVRRecordID& FoundID) {
    TKVRIndex& I = Index(FCursor.IndexID, errRangeOrderNoIndex);
    // Without Restart the scratch record holds the current record (Run read it).
    TKVRRecordID RecordID = FCursor.RecordID;
    const bool Check = NeedsRecordCheck();
    const TKVRScanSearchCondition* Start = FConditions[FFirst];
    const TKVRScanSearchCondition* End = FSecond == -1 ? nullptr : FConditions[FSecond];
    TKVRScanPosition Position;
    bool First = true;
    while (I.ScanNext(FSessionID, FRestart && First, FForward, Start, End, FScratch.Get(), RecordID, &Position)) {
        First = false;
        if (Check && (!ReadRecord(RecordID, FScratch.Get()) || !RecordPasses(FScratch.Get(), RecordID))) continue;
        MarkRecord(RecordID, &Position.CurrentPath);
        if (!FBuildBitmap) {
            FoundID = RecordID;
            return true;
        }
    }
    return false;
}

// The cursor has no index: the answer is the nearest passing record of the range in storage order.
bool TScan::ScanForStorageOrder(TKVRRecordID& FoundID) {
    const TKVRScanSearchCondition& Start = *FConditions[FFirst];
    const TKVRScanSearchCondition* End = FSecond == -1 ? nullptr : FConditions[FSecond];
    TKVRIndex& I = Index(Start.IndexID, errRangeOrderNoIndex);
    const bool SingleEquality = Start.Operator == soEqual && I.GetIndexDef().GetColumnCount() == 1;
    // An equality on a one-column index lists its records in record order: the first one that passes is the
    // answer.
    const bool Shortcut = SingleEquality && !Start.PartialKey && !FBuildBitmap && (FRestart || FForward);
    const TKVRRecordID Current = FCursor.RecordID;
    TKVRRecordID RecordID = Current;
    // Within an equality the scan may go on from the current record's entry (the scratch record holds it:
    // Run read it); else it starts at the range's start and skips what lies on the wrong side of the current
    // record.
    const bool Resume = !FRestart && SingleEquality && IndexConditionHolds(I, Start, FScratch.Get());
    const bool Check = NeedsRecordCheck();
    bool Found = false;
    TKVRRecordID Best;
    TKVRScanPosition Position;
    // A step that walks the whole range marks every passing record, also those behind the cursor: the
    // cursor's set is then complete, and later steps walk its bits instead of the range again.
    const bool Completes = FBitmap && !FBuildBitmap && !FRestart && !Shortcut && !Resume;
    // Without a set to fill, a record is tested only when it would be nearer than the best one found: a
    // filter that keeps no answers (one that runs a sub-query) is then run about once a step, not once for
    // every record of the range ahead.
    const bool TestsNearerOnly = !FBitmap && !FBuildBitmap;
    bool FirstStep = true;
    while (I.ScanNext(FSessionID, FirstStep && !Resume, FForward, &Start, End, FScratch.Get(), RecordID, &Position)) {
        FirstStep = false;
        bool Behind = false;
        if (!FRestart) {
            const int Side = Records().CompareRecordIDs(RecordID, Current);
            Behind = FForward ? Side <= 0 : Side >= 0;
            if (Behind && !Completes) continue;
        }
        if (TestsNearerOnly && Found && (Records().CompareRecordIDs(RecordID, Best) < 0) != FForward) continue;
        if (Check && (!ReadRecord(RecordID, FScratch.Get()) || !RecordPasses(FScratch.Get(), RecordID))) continue;
        MarkRecord(RecordID, nullptr);
        if (Behind) continue;
        if (Shortcut) {
            FoundID = RecordID;
            return true;
        }
        if (!Found || (Records().CompareRecordIDs(RecordID, Best) < 0) == FForward) {
            Best = RecordID;
            Found = true;
        }
    }
    if (FBitmap && ((FRestart && !FBuildBitmap) || Completes)) FBitmap->Active = 1;
    if (FBuildBitmap || !Found) return false;
    FoundID = Best;
    return true;
}

// The range lies on another index than the cursor's: each passing record is placed in the cursor's index and
// the nearest one in the direction wins.
bool TScan::ScanForOtherIndex(TKVRRecordID& FoundID) {
    const TKVRScanSearchCondition& Start = *FConditions[FFirst];
    const TKVRScanSearchCondition* End = FSecond == -1 ? nullptr : FConditions[FSecond];
    TKVRIndex& I = Index(Start.IndexID, errRangeOrderNoIndex);
    TKVRIndex& Own = Index(FCursor.IndexID, errRangeOrderNoIndex);
    const std::int32_t OwnID = FCursor.IndexID;
    auto Raise = [OwnID](std::int32_t Code, const TKVRRecordID& ID) {
        throw EKVRException::Fmt(Code, "Cannot find record position in index %d, RecordID = %d %d",
                                 {OwnID, ID.PageNo, std::int32_t(ID.SlotNo)});
    };
    // Without Restart the scratch record holds the current record (Run read it): its entry is where the
    // answer's search starts.
    TKVRKeyPath CurrentPath;
    if (!FRestart) {
        if (!Own.FindRecordPosition(FSessionID, FCursor.RecordID, FScratch.Get(), CurrentPath))
            Raise(errOtherIndexCurrentNotFound, FCursor.RecordID);
        TKVRRecordID AtPath;
        Own.GetRecordIDAtPath(FSessionID, CurrentPath, AtPath);
        if (!(AtPath == FCursor.RecordID)) Raise(errOtherIndexCurrentDiffers, FCursor.RecordID);
    }
    const bool Check = NeedsRecordCheck();
    bool Found = false;
    TKVRRecordID Best, RecordID = FCursor.RecordID;
    TKVRKeyPath BestPath, Path;
    TKVRScanPosition Position;
    bool FirstStep = true;
    while (I.ScanNext(FSessionID, FirstStep, FForward, &Start, End, FScratch.Get(), RecordID, &Position)) {
        FirstStep = false;
        // The record is read in any case: its key places it in the cursor's index.
        if (!ReadRecord(RecordID, FScratch.Get())) continue;
        if (Check && !RecordPasses(FScratch.Get(), RecordID)) continue;
        if (!Own.FindRecordPosition(FSessionID, RecordID, FScratch.Get(), Path))
            Raise(errOtherIndexCandidateNotFound, RecordID);
        MarkRecord(RecordID, &Path);
        if (!FRestart) {
            const int Side = Own.ComparePositions(&Path, &CurrentPath);
            if (FForward ? Side <= 0 : Side >= 0) continue;
        }
        if (!Found || (Own.ComparePositions(&Path, &BestPath) < 0) == FForward) {
            Best = RecordID;
            BestPath.Assign(Path);
            Found = true;
        }
    }
    // Every passing record of the range was marked: the cursor's set is complete, unless a distinct step's
    // condition kept out those behind the cursor.
    if (FBitmap && !FBuildBitmap && (FRestart || !FCursor.HasDistinctKeyFields())) FBitmap->Active = 1;
    if (FBuildBitmap || !Found) return false;
    FoundID = Best;
    return true;
}

}  // namespace

// ---- table operations --------------------------------------------------------------------------------------------

namespace {

// The cursor's distinct scratch record for the length of one step.
class TDistinctScratch {
public:
    explicit TDistinctScratch(TKVRCursor& Cursor) : FCursor(Cursor) {
        FCursor.FreeRecordBuffer(FCursor.DistinctBuffer);
        FCursor.DistinctBuffer = FCursor.AllocRecordBuffer();
    }
    ~TDistinctScratch() { FCursor.FreeRecordBuffer(FCursor.DistinctBuffer); }
    TDistinctScratch(const TDistinctScratch&) = delete;
    TDistinctScratch& operator=(const TDistinctScratch&) = delete;

private:
    TKVRCursor& FCursor;
};

}  // namespace

bool TKVRTableData::ScanRun(TKVRCursor& Cursor, IKVRCursorExpression* SearchExpression,
                            const TKVRScanSearchCondition* Condition, bool Restart, bool Forward,
                            TKVRRecordID& FoundID, TKVRRecordBitmap* Bitmap, bool BuildBitmap,
                            bool* CurrentGone) {
    TKVRDatabaseLockGuard G(FDatabase.GetLock());
    if (CurrentGone) *CurrentGone = false;
    if (!RecordManager) throw EKVRException(errFetchNoRecordManager, "Nil pointer occured");
    if (GetRecordCount(Cursor) == 0) return false;
    const std::int32_t SessionID = SessionIDOf(&Cursor);
    // A set kept between calls must stay true while the table stands still: not for filters that read
    // more than the record. A set made under other restrictions, or in another order, answers for nothing.
    if (Bitmap && (BuildBitmap || !BitmapMadeFor(*Bitmap, Cursor))) {
        const bool KeepsAnswers = RestrictionsKeepAnswers(Cursor);
        StartBitmap(*Bitmap, Cursor, *RecordManager, KeepsAnswers);
        if (!BuildBitmap && !KeepsAnswers) {
            Bitmap = nullptr;
        } else if (!Bitmap->IndexOrdered) {
            // Record numbers stay below the table's limit: the bits are made once, not grown record by record.
            Bitmap->SetBitCount(GetRecordNumberLimit(SessionID));
        }
    }
    if (Bitmap && !BuildBitmap && !Bitmap->KeepsAnswers) Bitmap = nullptr;
    if (Bitmap && Bitmap->Active) {
        // A complete bitmap answers by itself.
        if (!Bitmap->IndexOrdered) return Bitmap->FindNextRecord(Restart, Forward, Cursor.RecordID, FoundID);
        TKVRKeyPath From, Next;
        if (!Restart && !FindRecordPositionInIndex(SessionID, Cursor.IndexID, Cursor.RecordID, From)) return false;
        if (!Bitmap->FindNextKeyPath(Restart, Forward, Restart ? nullptr : &From, Next, Cursor.IndexID)) return false;
        GetRecordIDAtPath(SessionID, Cursor.IndexID, Next, FoundID);
        return true;
    }
    TScan Scan(*this, Cursor, Restart, Forward, Bitmap, BuildBitmap);
    Scan.Collect(SearchExpression, Condition);
    if (!Scan.Plan()) return false;
    const bool Found = Scan.Run(FoundID);
    if (CurrentGone) *CurrentGone = Scan.CurrentGone;
    if (Bitmap && BuildBitmap) Bitmap->Active = 1;
    if (Restart && Bitmap && Bitmap->Active && Cursor.HasDistinctKeyFields() && Cursor.HasCurrentIndex())
        IndexManager->GetIndexByID(Cursor.IndexID).RemoveDuplicates(SessionID, Bitmap, Cursor.DistinctKeyFieldCount);
    return Found;
}

bool TKVRTableData::FindRecordPositionInIndex(std::int32_t SessionID, std::int32_t IndexID,
                                              const TKVRRecordID& RecordID, TKVRKeyPath& KeyPath) {
    if (!RecordManager) throw EKVRException(errFetchNoRecordManager, "Nil pointer occured");
    if (!IndexManager) throw EKVRException(errFetchNoIndexManager, "Nil pointer occured");
    TKVRMemBlock Record(std::int64_t(RecordManager->RecordSize) + TKVRCursor::RecordTrailerSize);
    if (!ReadIndexRecord(SessionID, RecordID, Record.Data())) return false;
    return IndexManager->GetIndexByID(IndexID).FindRecordPosition(SessionID, RecordID, Record.Data(), KeyPath);
}

void TKVRTableData::GetRecordIDAtPath(std::int32_t SessionID, std::int32_t IndexID, const TKVRKeyPath& KeyPath,
                                      TKVRRecordID& RecordID) {
    if (!IndexManager) throw EKVRException(errFetchNoIndexManager, "Nil pointer occured");
    IndexManager->GetIndexByID(IndexID).GetRecordIDAtPath(SessionID, KeyPath, RecordID);
}

int TKVRTableData::RangeSide(TKVRCursor& Cursor) {
    if (!Cursor.HasRange()) return 0;
    TKVRIndex& Index = IndexManager->GetIndexByID(Cursor.IndexID);
    if (Cursor.RangeStartKey) {
        const int C = Index.CompareRecordKeys(Cursor.CurrentRecord, Cursor.RangeStartKey, Cursor.RangeStartKeyFieldCount);
        if (Cursor.RangeStartExclusive ? C <= 0 : C < 0) return -1;
    }
    if (Cursor.RangeEndKey) {
        const int C = Index.CompareRecordKeys(Cursor.CurrentRecord, Cursor.RangeEndKey, Cursor.RangeEndKeyFieldCount);
        if (Cursor.RangeEndExclusive ? C >= 0 : C > 0) return 1;
    }
    return 0;
}

bool TKVRTableData::IsInRange(TKVRCursor& Cursor) { return RangeSide(Cursor) == 0; }

bool TKVRTableData::StepWithinRange(TKVRCursor& Cursor, TKVRGetRecordMode Mode, TKVRGetRecordResult& Result) {
    const std::int32_t SessionID = SessionIDOf(&Cursor);
    const bool Forward = Mode == grmNext;
    TKVRNavigationRequest Request;
    Request.Mode = Mode;
    Request.IndexID = Cursor.IndexID;
    Request.RecordID = Cursor.RecordID;
    Request.RecordBuffer = Cursor.CurrentRecord;
    FetchRecord(SessionID, Request, &Cursor.PositionCache);
    bool PastEnd = Request.Result == grrEOF || Request.Result == grrBOF;
    if (Request.Result == grrOK) {
        const int Side = RangeSide(Cursor);
        if (Side == 0) {
            Cursor.RecordID = Request.RecordID;
            Cursor.BOF = 0;
            Cursor.EOF_ = 0;
            Result = grrOK;
            return true;
        }
        PastEnd = Forward ? Side > 0 : Side < 0;
    }
    // The step read another record into the cursor's buffer: the cursor's own comes back, as a scan that
    // finds nothing leaves it.
    TKVRNavigationRequest Back;
    Back.Mode = grmCurrent;
    Back.RecordID = Cursor.RecordID;
    Back.RecordBuffer = Cursor.CurrentRecord;
    RecordManager->GetRecord(SessionID, Back);
    if (!PastEnd) return false;
    Result = Forward ? grrEOF : grrBOF;
    return true;
}

bool TKVRTableData::IsRecordAccepted(TKVRCursor& Cursor) {
    if (!IsInRange(Cursor)) return false;
    for (IKVRCursorExpression* E : {Cursor.Filter.get(), Cursor.PreparedFilter}) {
        if (!E || E->IsEmpty()) continue;
        E->SetRecordBuffer(Cursor.CurrentRecord, false);
        if (!E->GetBooleanValue()) return false;
    }
    return !Cursor.FilterRecordCallback || Cursor.FilterRecordCallback(Cursor.FilterRecordData, Cursor);
}

namespace {

// The cursor's filters read its CurrentRecord (a scan pointed them at its scratch record).
void PointFiltersAtCurrentRecord(TKVRCursor& Cursor) {
    for (IKVRCursorExpression* E : {Cursor.Filter.get(), Cursor.PreparedFilter})
        if (E) E->SetRecordBuffer(Cursor.CurrentRecord, false);
}

// Distinct navigation off for a scope: a scan inside a distinct step looks at every record.
class TDistinctOff {
public:
    explicit TDistinctOff(TKVRCursor& Cursor) : FCursor(Cursor), FCount(Cursor.DistinctKeyFieldCount) {
        FCursor.DistinctKeyFieldCount = 0;
    }
    ~TDistinctOff() { FCursor.DistinctKeyFieldCount = FCount; }
    TDistinctOff(const TDistinctOff&) = delete;
    TDistinctOff& operator=(const TDistinctOff&) = delete;

private:
    TKVRCursor& FCursor;
    std::int32_t FCount;
};

}  // namespace

void TKVRTableData::FirstOfDistinctKey(TKVRCursor& Cursor, TKVRRecordID& RecordID) {
    TScratchRecord Key(*this, Cursor);
    if (!ReadIndexRecord(SessionIDOf(&Cursor), RecordID, Key.Get())) return;
    TKVRScanSearchCondition Run(true);
    Run.IndexID = Cursor.IndexID;
    Run.Operator = soEqual;
    Run.KeyFieldCount = Cursor.DistinctKeyFieldCount;
    Run.SetKeyBufferView(Key.Get(), Cursor.RecordSize);
    const TDistinctOff Off(Cursor);
    TKVRRecordID First;
    if (ScanRun(Cursor, nullptr, &Run, true, true, First, nullptr, false)) RecordID = First;
}

TKVRGetRecordResult TKVRTableData::GetRecord(TKVRCursor& Cursor, TKVRGetRecordMode Mode) {
    TKVRDatabaseLockGuard G(FDatabase.GetLock());
    const bool Move = Mode == grmNext || Mode == grmPrior;
    std::unique_ptr<TDistinctScratch> Distinct;
    if (Cursor.HasDistinctKeyFields() && Move && !Cursor.BOF && !Cursor.EOF_) {
        Distinct = std::make_unique<TDistinctScratch>(Cursor);
        if (!ReadIndexRecord(SessionIDOf(&Cursor), Cursor.RecordID, Cursor.DistinctBuffer)) return grrFailed;
    }
    // A key range alone needs no scan: the index's next record is in it, or none is.
    if (Move && !ForceFullScan && !Cursor.BOF && !Cursor.EOF_ && Cursor.HasRange() && !Cursor.HasFilter() &&
        !Cursor.HasDistinctKeyFields() && Cursor.HasCurrentIndex()) {
        TKVRGetRecordResult Result;
        if (StepWithinRange(Cursor, Mode, Result)) return Result;
    }
    if (Cursor.IsRestricted() && Move) {
        // Past the end a step stays there: only from BOF forward, or from EOF backward, does a scan restart.
        if (Mode == grmNext && Cursor.EOF_) return grrEOF;
        if (Mode == grmPrior && Cursor.BOF) return grrBOF;
        const bool Restart = Cursor.BOF || Cursor.EOF_;
        // The cursor keeps the records it passes: once a scan has met them all, later steps walk its bits.
        if (!Cursor.RecordBitmap) Cursor.RecordBitmap = std::make_unique<TKVRRecordBitmap>(this);
        TKVRRecordBitmap& Bitmap = *Cursor.RecordBitmap;
        const bool ByBitmap = Bitmap.Active && !Bitmap.IsStale();
        TKVRRecordID Found;
        bool Gone = false;
        if (!ScanRun(Cursor, nullptr, nullptr, Restart, Mode == grmNext, Found, &Bitmap, false, &Gone))
            return Gone ? grrFailed : Mode == grmNext ? grrEOF : grrBOF;
        // A distinct key shows its first record in index order whichever way the cursor came: a step back
        // lands on the last record of the key, so the key's first passing record is looked up.
        if (Mode == grmPrior && Cursor.HasDistinctKeyFields() && !ByBitmap) FirstOfDistinctKey(Cursor, Found);
        TKVRNavigationRequest Read;
        Read.Mode = grmCurrent;
        Read.RecordID = Found;
        Read.RecordBuffer = Cursor.CurrentRecord;
        FetchRecord(SessionIDOf(&Cursor), Read, nullptr);
        if (Read.Result == grrOK) {
            Cursor.RecordID = Read.RecordID;
            Cursor.BOF = 0;
            Cursor.EOF_ = 0;
        }
        return Read.Result;
    }
    TKVRNavigationRequest Request;
    Request.Mode = Mode;
    Request.IndexID = Cursor.IndexID;
    Request.RecordID = Cursor.RecordID;
    Request.RecordBuffer = Cursor.CurrentRecord;
    Request.BOF = Cursor.BOF;
    Request.EOF_ = Cursor.EOF_;
    FetchRecord(SessionIDOf(&Cursor), Request, Cursor.HasCurrentIndex() ? &Cursor.PositionCache : nullptr);
    switch (Request.Result) {
        case grrOK:
            // A re-read of a record that no longer passes (another session changed it) fails; the cursor
            // stays where it was.
            if (Cursor.IsRestricted() && !IsRecordAccepted(Cursor)) return grrFailed;
            Cursor.RecordID = Request.RecordID;
            Cursor.BOF = 0;
            Cursor.EOF_ = 0;
            break;
        case grrBOF:
            Cursor.BOF = 1;
            Cursor.EOF_ = 0;
            break;
        case grrEOF:
            Cursor.BOF = 0;
            Cursor.EOF_ = 1;
            break;
        case grrFailed: break;
    }
    return Request.Result;
}

bool TKVRTableData::LocateRecord(TKVRCursor& Cursor, IKVRCursorExpression* SearchExpression) {
    if (!SearchExpression) throw EKVRException(errLocateNoExpression, "Nil pointer occured");
    TKVRDatabaseLockGuard G(FDatabase.GetLock());
    const TKVRSavedPosition Was = Cursor.SavePosition();
    TKVRRecordID Found;
    if (!ScanRun(Cursor, SearchExpression, nullptr, true, true, Found, nullptr, false)) return false;
    Cursor.BOF = 0;
    Cursor.EOF_ = 0;
    Cursor.RecordID = Found;
    try {
        if (GetRecord(Cursor, grmCurrent) == grrOK) return true;
    } catch (...) {
        Cursor.RestorePosition(Was);
        throw;
    }
    Cursor.RestorePosition(Was);
    return false;
}

bool TKVRTableData::FindKey(TKVRCursor& Cursor, TKVRScanOperator ScanOperator) {
    if (!Cursor.FindKeyBuffer) throw EKVRException(errFindKeyNoKey, "No key is set for Key search");
    TKVRScanSearchCondition Condition(true);
    Condition.IndexID = Cursor.IndexID;
    Condition.Operator = ScanOperator;
    Condition.KeyFieldCount = Cursor.FindKeyFieldCount;
    Condition.SetKeyBufferView(Cursor.FindKeyBuffer, Cursor.KeyBufferSize);
    TKVRRecordID Found;
    if (!ScanRun(Cursor, nullptr, &Condition, true, true, Found, nullptr, false)) return false;
    Cursor.BOF = 0;
    Cursor.EOF_ = 0;
    Cursor.RecordID = Found;
    return true;
}

void TKVRTableData::RefreshFilterBitmap(TKVRCursor& Cursor) {
    const TKVRRecordBitmap* Bitmap = Cursor.RecordBitmap.get();
    const bool Active = Bitmap && Bitmap->Active;
    const bool Current = Active && Bitmap->KeepsAnswers && BitmapMadeFor(*Bitmap, Cursor);
    if ((Active && !Current) || (!Active && Cursor.IsRestricted())) RebuildFilterBitmap(Cursor);
}

void TKVRTableData::RebuildFilterBitmap(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(FDatabase.GetLock());
    if (!Cursor.RecordBitmap) Cursor.RecordBitmap = std::make_unique<TKVRRecordBitmap>(this);
    TKVRRecordBitmap& Bitmap = *Cursor.RecordBitmap;
    if (GetRecordCount(Cursor) == 0) {
        // Nothing to mark: complete as it is.
        StartBitmap(Bitmap, Cursor, *RecordManager, RestrictionsKeepAnswers(Cursor));
        Bitmap.Active = 1;
        return;
    }
    std::uint8_t* const Record = Cursor.CurrentRecord;
    const TKVRSavedPosition Was = Cursor.SavePosition();
    Cursor.CurrentRecord = nullptr;
    Cursor.BOF = 1;
    Cursor.EOF_ = 0;
    try {
        TKVRRecordID Unused;
        ScanRun(Cursor, nullptr, nullptr, true, true, Unused, &Bitmap, true);
    } catch (...) {
        Cursor.CurrentRecord = Record;
        Cursor.RestorePosition(Was);
        PointFiltersAtCurrentRecord(Cursor);
        Bitmap.Reset();
        throw;
    }
    Cursor.CurrentRecord = Record;
    Cursor.RestorePosition(Was);
    PointFiltersAtCurrentRecord(Cursor);
}

std::int64_t TKVRTableData::GetFilteredRecordCount(TKVRCursor& Cursor) {
    if (!Cursor.IsRestricted()) return GetRecordCount(Cursor);
    TKVRDatabaseLockGuard G(FDatabase.GetLock());
    RefreshFilterBitmap(Cursor);
    return Cursor.RecordBitmap->GetSetBitCount();
}

void TKVRTableData::SetRecNo(TKVRCursor& Cursor, std::int64_t RecNo) {
    TKVRDatabaseLockGuard G(FDatabase.GetLock());
    const std::int64_t Count = GetFilteredRecordCount(Cursor);
    if (Count == 0) return;
    RecNo = std::clamp<std::int64_t>(RecNo, 1, Count);
    const TKVRSavedPosition Was = Cursor.SavePosition();
    try {
        Cursor.BOF = 0;
        Cursor.EOF_ = 0;
        const std::int32_t SessionID = SessionIDOf(&Cursor);
        const bool Restricted = Cursor.IsRestricted();
        if (Cursor.HasCurrentIndex()) {
            if (Restricted) {
                TKVRKeyPath Path;
                Cursor.RecordBitmap->GetKeyPathOfRecNo(Cursor.IndexID, Path, RecNo);
                GetRecordIDAtPath(SessionID, Cursor.IndexID, Path, Cursor.RecordID);
            } else {
                IndexManager->GetIndexByID(Cursor.IndexID).GetRecordIDByRecNo(SessionID, Cursor.RecordID, RecNo);
            }
        } else if (Restricted) {
            Cursor.RecordBitmap->GetRecordIDOfRecNo(Cursor.RecordID, RecNo);
        } else {
            InternalSetRecNo(Cursor, RecNo);
        }
    } catch (...) {
        Cursor.RestorePosition(Was);
        throw;
    }
}

std::int64_t TKVRTableData::GetRecNo(TKVRCursor& Cursor) {
    if (Cursor.BOF || Cursor.EOF_) return -1;
    TKVRDatabaseLockGuard G(FDatabase.GetLock());
    if (GetFilteredRecordCount(Cursor) == 0) return -1;
    const bool Restricted = Cursor.IsRestricted();
    const std::int32_t SessionID = SessionIDOf(&Cursor);
    if (!Cursor.HasCurrentIndex()) {
        if (Restricted) return Cursor.RecordBitmap->GetRecNoOfRecord(Cursor.RecordID);
        return InternalGetRecNo(Cursor);
    }
    if (Restricted) {
        TKVRKeyPath Path;
        if (!FindRecordPositionInIndex(SessionID, Cursor.IndexID, Cursor.RecordID, Path)) return -1;
        return Cursor.RecordBitmap->GetRecNoOfKeyPath(Cursor.IndexID, Path);
    }
    TKVRMemBlock Record(std::int64_t(RecordManager->RecordSize) + TKVRCursor::RecordTrailerSize);
    if (!ReadIndexRecord(SessionID, Cursor.RecordID, Record.Data())) return -1;
    return IndexManager->GetIndexByID(Cursor.IndexID).GetRecNo(SessionID, Cursor.RecordID, Record.Data());
}
