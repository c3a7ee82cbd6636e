#pragma once
// The operators that combine rows: a join of two inputs, the set operations UNION, INTERSECT and EXCEPT, and
// grouping with aggregates. Each asks its inputs for rows sorted on the columns it compares (an index of a
// live base table, the sort index of a materialised result table) and then walks them once, side by side,
// writing what it produces into its own result table.
//
// Every walk relies on one fact: the order an input's index delivers is the order TKVRVariant::Compare gives
// (one collation, NULLs first). A pair of columns whose types order differently (a number against a text,
// a text against a date) breaks it, because Compare converts both sides to their common type: such a pair
// is not sorted on, and is compared row pair by row pair instead.
//
// Join keys compare with NULL kept apart (a NULL key matches nothing, not even another NULL); set
// operations and group keys compare with NULLs folded (two NULLs are equal, a NULL is lower than a value).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/KVRRelationalAlgebra.h"
#include "engine/sql/KVRSQLSelect.h"

class TKVRFields;

enum TKVRSetOperation : std::uint8_t { sopUnion = 0, sopIntersect = 1, sopExcept = 2 };

// Whether values of A and B sorted each by its own type come in the order Compare gives when the two meet:
// both numbers, both texts, both dates or date-times, both times, or both logical.
bool SameOrderingClass(TKVRDataType A, TKVRDataType B);

// A join of two inputs. Inner, left, right and full joins merge inputs sorted on the key columns: for each
// row of the driving input (the right one for a right join, else the left) the inner input's rows with the
// same key are visited, and visited again from the group's first row (a bookmark) for the next driving row
// with that key, so no row is buffered. A cross join, and an outer join without keys, visit every inner row
// for each driving row.
class TKVRAOJoin : public TKVRAO {
public:
    // The key lists hold (table qualifier, field name) items, pairwise, or are nil; NATURAL pairs the
    // columns the inputs share instead. The join owns its inputs and the residue, not the lists.
    TKVRAOJoin(std::unique_ptr<TKVRAO> ALeft, std::unique_ptr<TKVRAO> ARight, TKVRJoinKind AJoinKind, bool Natural,
               const TKVRFields* LeftKeyList, const TKVRFields* RightKeyList, std::unique_ptr<TKVRExpression> AResidue);
    ~TKVRAOJoin() override;

    void Open(bool AOpenResult, TKVRAO* OuterAO, TKVRCursor* OuterCursor) override;
    void InternalFirst() override;
    void InternalNext() override;
    bool InternalEof() override;
    std::int64_t InternalRecordCount() override;
    bool IsOuterJoin() const override { return IsOuter; }

    // The left key values against the right ones, pair by pair, NULLs apart (crFirstNull, crSecondNull,
    // crBothNull); 10328 when a pair cannot be compared.
    TKVRCompareResult CompareKeys();

    TKVRJoinKind JoinKind = jkInner;
    bool IsCross = false;
    bool IsOuter = false;
    bool IsInner = false;
    bool HasKeys = false;
    // Link numbers of this join, pairwise: LeftKeys[i] reads the left input, RightKeys[i] the right one.
    std::vector<std::int32_t> LeftKeys;
    std::vector<std::int32_t> RightKeys;
    std::unique_ptr<TKVRExpression> Residue;  // what a pair must also satisfy, or nil
    TKVRCompareResult CompareResult = crEqual;
    bool AtEnd = false;

protected:
    void InputsOpened() override;
    bool PassesDistinctToInputs() const override { return !Where; }

private:
    // Where the walk stands between two rows.
    enum TPhase : std::uint8_t {
        phDriving,      // the driving input is on a row not looked at yet (or past its end)
        phSeek,         // the inner input moves up to the driving row's key
        phScanGroup,    // the inner input is on row GroupPos of the key group
        phDrivingDone,  // the driving row has been matched (or not): pad it or move on
        phFlushGroup,   // a full join gives the group's inner rows that met no driving row
        phDrainInner,   // the driving input is exhausted: a full join gives the inner rows left
        phEnd,
    };
    enum TMove : std::uint8_t { mvNone, mvNextDriving, mvNextInner };

    // Sorts the key pairs: those whose columns order alike are merged on, the others compared per pair.
    void ClassifyKeys();
    // Finds the next result row from the state the previous one left; false at the end.
    bool Produce();
    // The driving row's merge keys against the inner row's, from the driving side's view.
    TKVRCompareResult CompareDrivingToInner();
    // The driving row's merge keys against the current group's.
    bool DrivingInGroup();
    // Whether the current pair of rows meets the keys compared per pair and the residue.
    bool PairMatches();
    void StartGroup();
    void RewindGroup();
    // Ends the current group; true when a full join must first give its unmatched inner rows.
    bool CloseGroup();
    void PadInnerSide();
    void PadDrivingSide();
    TKVRAO& Driving() const { return DrivingIsLeft ? *Left : *Right; }
    TKVRAO& Inner() const { return DrivingIsLeft ? *Right : *Left; }
    // A against B with NULLs apart (a NULL key matches nothing); 10328 names the key pair Pair.
    TKVRCompareResult CompareValues(const TKVRVariant& A, const TKVRVariant& B, std::size_t Pair);

    std::vector<std::size_t> MergePairs;   // key pairs the inputs are sorted on
    std::vector<std::size_t> CheckPairs;   // key pairs compared row pair by row pair
    bool DrivingIsLeft = true;
    bool DrivingOuter = false;             // a driving row without a match is given once, padded
    bool InnerOuter = false;               // an inner row without a match is given once, padded (full)
    TPhase Phase = phEnd;
    TMove Pending = mvNone;
    bool InGroup = false;
    bool GroupSizeKnown = false;
    std::int64_t GroupPos = 0;
    std::int64_t GroupSize = 0;
    std::int64_t MatchCount = 0;           // matches of the current driving row
    std::vector<bool> Matched;             // full join: which rows of the group met a driving row
    std::int64_t MatchedCount = 0;
    std::vector<std::uint8_t> GroupStart;  // bookmark of the group's first inner row
    std::vector<TKVRVariant> DrivingKey;   // the driving row's merge key values
    std::vector<TKVRVariant> GroupKey;     // the group's merge key values
    TKVRVariant InnerValue, LeftValue, RightValue;
};

// UNION, INTERSECT and EXCEPT of two inputs, columns paired by position, by name (CORRESPONDING) or by a
// list of names. UNION ALL concatenates; the others merge inputs sorted on every column. INTERSECT ALL keeps
// every copy of a left row that has an equal right row, EXCEPT ALL every copy of a left row that has none;
// without ALL the result is DISTINCT.
class TKVRAOUnion : public TKVRAO {
public:
    // Opens both inputs now (their shown columns are paired). ByColumns holds the CORRESPONDING BY names,
    // or is nil.
    TKVRAOUnion(std::unique_ptr<TKVRAO> ALeft, std::unique_ptr<TKVRAO> ARight, TKVRSetOperation ASetOperation,
                TKVRAO* OuterAO, TKVRCursor* OuterCursor, bool Corresponding, bool ADistinct,
                const std::vector<std::string>* ByColumns);
    void Open(bool AOpenResult, TKVRAO* OuterAO, TKVRCursor* OuterCursor) override;

    void InternalFirst() override;
    void InternalNext() override;
    bool InternalEof() override { return AtEnd; }
    // Paired rows; 10335 when a pair of values cannot be compared.
    TKVRCompareResult CompareRows();

    TKVRSetOperation SetOperation = sopUnion;
    std::vector<std::int32_t> LeftColumns;   // shown-field numbers in the inputs' result tables, pairwise
    std::vector<std::int32_t> RightColumns;
    bool AtEnd = false;
    bool FromLeft = true;

    // Until the result is made the links read the fields the inputs' result tables show.
    bool UsesProjectedFieldNumbers() const override { return !FResultLinked || OpenResult || !SelectListBound; }
    // A condition on the union's rows holds for the rows of both inputs or of neither: it stays here.
    bool PassesSunkConditions() const override { return false; }

protected:
    bool FixedCopyRoutes() const override { return false; }

private:
    void LinkTo(bool ToLeft);
    // Finds the next row; false at the end.
    bool Produce();
    // Whether the right input holds a row equal to the left one, read from its start (columns that
    // order differently cannot be merged on).
    bool RightHasEqualRow();

    enum TAdvance : std::uint8_t { adNone, adLeft, adRight };
    bool IsAll = false;
    bool Ordered = true;  // every pair orders alike: the inputs are merged
    TAdvance Pending = adNone;
    TKVRVariant LeftValue, RightValue;
};

// Grouping: the input sorted on the group columns is read once; a second read-only component over the
// input's table (the group table) reads one row ahead, so the operator sees where a group ends while the
// input still stands on the group's last row. Without GROUP BY the whole input is one group and there is
// exactly one row.
class TKVRAOGroupBy : public TKVRAO {
public:
    // GroupBy holds the GROUP BY items (nil or empty: none); Items is the select list, whose aliases name
    // computed columns a GROUP BY item may refer to.
    TKVRAOGroupBy(std::unique_ptr<TKVRAO> Input, const TKVRFields* GroupBy, const TKVRFields& Items);
    ~TKVRAOGroupBy() override;

    void Open(bool AOpenResult, TKVRAO* OuterAO, TKVRCursor* OuterCursor) override;
    void InternalFirst() override;
    void InternalNext() override;
    bool InternalEof() override { return AtEnd; }
    std::int64_t InternalRecordCount() override;
    // The base binding (DISTINCT applied to the groups' rows), then every shown column is checked against
    // the group columns: 20269 for a computed one, 10341 and 10342 for a named one, 10342 for one that "*"
    // or "t.*" shows.
    void BindSelectList(TKVRFields& Items, bool ADistinct) override;
    bool IsGroupBy() const override { return true; }
    // The group columns of the input's row against those of the group table's row; 10340.
    bool IsGroupChanged();

    host::TComponentPtr<TKVRTable> GroupTable;
    bool NoGroupBy = false;
    std::vector<std::int32_t> GroupKeys;  // link numbers
    std::string GroupFieldNames;          // ";"-separated
    bool AtEnd = false;

protected:
    void InputsOpened() override;
    void ReleaseInputResources() override;

private:
    // Where a group key is read in the input's table and in the group table.
    struct TKeySource {
        TKVRDataSet* DataSet = nullptr;  // the input's table, or nil when the key is computed
        std::int32_t FieldNo = -1;       // physical number in both tables
    };
    void ResolveKeySources();
    // The select list's aggregated expressions and the condition, whose aggregates run per group.
    void CollectAggregates();
    void ResetAggregates();
    void Accumulate();
    // Accumulates the rows of one group; the input ends on its last row.
    void ReadGroup();
    bool CountShortcut();

    std::vector<TKeySource> KeySources;
    std::vector<TKVRExpression*> Aggregates;
    TKVRAO* FOuterAO = nullptr;
    TKVRCursor* FOuterCursor = nullptr;
    std::unique_ptr<TKVRExpression> GroupFilter;  // the input table's condition, copied for the group table
    TKVRVariant InputValue, GroupValue;
};
