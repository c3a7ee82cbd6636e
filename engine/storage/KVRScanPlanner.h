#pragma once
// The pieces of filtered-scan planning that stand apart from a table: the condition merge and its table,
// the pairing of two conditions into one index range, and the record tests of conditions. TKVRTableData
// (KVRScanPlanner.cpp) plans and runs the scans with them.
//
// Conditions on one index compare a record's key with the condition's key over the condition's
// KeyFieldCount leading columns, in index order (a descending column runs from the largest value down,
// NULL sorts lowest). Kinds of entries in a condition list:
//   - placeholder: OwnerExpression set, stands for a whole filter expression;
//   - derived index condition: IsIndexCondition set, made from a placeholder's expression; its nodes stay in
//     that expression, so it may be dropped when it is not scanned;
//   - collected index condition (a key range, a FindKey key, a distinct step): IndexID set, IsIndexCondition
//     clear; nothing else tests it, so it is kept and tested on every record unless a scan guarantees it.

#include <cstdint>
#include <functional>
#include <optional>

#include "engine/foundation/KVRTypesRoutines.h"

class TKVRIndex;
class TKVRIndexDef;
class TKVRFieldDefs;

// What merging condition A (already in the list) with condition B (incoming) on the same index gives.
enum TKVRMergeOutcome : std::uint8_t {
    moNone = 0,     // no merge: both stay
    moKeepA = 1,    // A alone says both
    moKeepB = 2,    // B alone says both
    moFewer = 3,    // the one with fewer key columns (A on a tie)
    moMore = 4,     // the one with more key columns (A on a tie)
    moMoreEqual = 5,  // moMore, its operator becoming soEqual
    moEmpty = 6,    // no record can satisfy both
};

// The merge table. Rc is the order of A's key against B's over the smaller key column count; AKeys and
// BKeys are their key column counts. soNone on either side gives moNone.
TKVRMergeOutcome MergeOutcome(TKVRScanOperator A, TKVRScanOperator B, int Rc, std::int32_t AKeys,
                              std::int32_t BKeys);

// Whether A and B may be merged at all: an equality meets a strict bound only with at least as many key
// columns. Conditions on different indexes, placeholders and partial keys never merge.
bool CanMergeConditions(const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B);

// The order of two conditions' keys over ColumnCount columns of their (common) index.
using TKVRConditionKeyCompare =
    std::function<int(const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B, std::int32_t ColumnCount)>;

// Merges the index conditions of each index, drops duplicates and puts the placeholders after the index
// conditions (grouped by index, in order of first appearance). A merged condition is a derived one only when
// both sources were, and it answers for the expression nodes of both. False when the conditions contradict
// each other; Conditions is then left as it was.
bool MergeConditions(TKVRScanSearchConditionArray& Conditions, const TKVRConditionKeyCompare& Compare);

// Which end of an index range a condition gives.
enum TKVRRangeSide : std::uint8_t {
    rsNone = 0,   // soNone
    rsLower = 1,  // soAfter, soAfterOrEqual
    rsUpper = 2,  // soBefore, soBeforeOrEqual
    rsBoth = 3,   // soEqual
};
TKVRRangeSide RangeSideOf(TKVRScanOperator Operator);

// Whether two conditions on one index bound a range together: a lower or equal one with an upper or equal
// one. Two lower (or two upper) bounds do not. When they pair, StartFirst tells whether A is where a scan in
// the direction (Forward) starts.
bool PairRangeConditions(const TKVRScanSearchCondition& A, const TKVRScanSearchCondition& B, bool Forward,
                         bool& StartFirst);

// Whether Record satisfies Condition in Index (soNone never does).
bool IndexConditionHolds(TKVRIndex& Index, const TKVRScanSearchCondition& Condition, const std::uint8_t* Record);

// Whether no record with a NULL in the index's first column satisfies Condition (a condition on Index over a
// table of Fields): NULL keys stand first in index order, last on a descending column.
bool ScanConditionShutsOutNulls(const TKVRScanSearchCondition& Condition, const TKVRIndexDef& Index,
                                const TKVRFieldDefs& Fields);

// Detaches, for the lifetime of the object, the expression nodes a scan of the range First .. Second (Second
// -1 for none) guarantees. A condition whose range admits NULL keys its nodes reject (AdmitsRejectedNulls)
// keeps its nodes in their trees unless the range shuts NULL keys out (NullsShutOut: either end does).
class TKVRRangeNodesDetached {
public:
    TKVRRangeNodesDetached(TKVRScanSearchConditionArray& Conditions, std::int32_t First, std::int32_t Second,
                           bool NullsShutOut);
    TKVRRangeNodesDetached(const TKVRRangeNodesDetached&) = delete;
    TKVRRangeNodesDetached& operator=(const TKVRRangeNodesDetached&) = delete;

private:
    std::optional<TKVRDetachedConditionNodes> FDetached;
};
