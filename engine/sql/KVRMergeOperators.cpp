/*
 * Implements three sort-driven query operators: a join, the UNION, INTERSECT and EXCEPT set
 * operations, and GROUP BY. Each constructor resolves its key columns and asks its inputs, through
 * SetOrderBy, to deliver rows sorted on them, so rows with equal keys arrive side by side and one
 * forward pass suffices. The join and the set operations produce rows lazily through a Produce
 * loop that records a pending advance. The row just returned therefore stays current while the
 * caller reads it, and its input moves only on the next call. Grouping opens a second read-only
 * table on the input's table with the same index and condition, kept one row ahead of the input,
 * so the end of each group shows as a key change.
 */
#include "engine/sql/KVRMergeOperators.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>

#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRConverts.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "engine/storage/KVRBaseEngine.h"
#include "host/HostDefs.h"

namespace {

// Families of types whose values sort against each other; key pairs within one family can be
// merged on sorted order, others are compared row by row.
enum TOrderingClass : std::uint8_t { ocNumber, ocText, ocDate, ocTime, ocLogical, ocGuid, ocOther };

// Maps a data type to its family by enum ranges: dtChar through dtWideString are text, dtShortInt
// through dtExtended plus dtCurrency are numbers, and every type not listed, for example a blob,
// is ocOther.
TOrderingClass OrderingClassOf(TKVRDataType T) {
    if (T >= dtChar && T <= dtWideString) return ocText;
    if ((T >= dtShortInt && T <= dtExtended) || T == dtCurrency) return ocNumber;
    switch (T) {
        case dtDate:
        case dtDateTime:
        case dtTimeStamp: return ocDate;
        case dtTime: return ocTime;
        case dtLogical: return ocLogical;
        case dtGuid: return ocGuid;
        default: return ocOther;
    }
}

// Names without the repeats (compared without regard to case), first occurrences kept in order.
std::vector<std::string> WithoutRepeats(const std::vector<std::string>& Names) {
    // Each name is checked against the kept ones, so A, b, a yields A, b; a column named twice in
    // a sort list is sorted on once.
    std::vector<std::string> Result;
    for (const std::string& N : Names)
        if (std::none_of(Result.begin(), Result.end(), [&](const std::string& R) { return host::SameName(R, N); }))
            Result.push_back(N);
    return Result;
}

bool Contains(const std::vector<std::int32_t>& List, std::int32_t Value) {
    return std::find(List.begin(), List.end(), Value) != List.end();
}

}  // namespace

// True only when both types fall in one family and that family is not ocOther, so two blob
// columns, for example, never qualify even though their types are equal.
bool SameOrderingClass(TKVRDataType A, TKVRDataType B) {
    const TOrderingClass C = OrderingClassOf(A);
    return C != ocOther && C == OrderingClassOf(B);
}

// ---- the join --------------------------------------------------------------------------------------------------

TKVRAOJoin::TKVRAOJoin(std::unique_ptr<TKVRAO> ALeft, std::unique_ptr<TKVRAO> ARight, TKVRJoinKind AJoinKind,
                       bool Natural, const TKVRFields* LeftKeyList, const TKVRFields* RightKeyList,
                       std::unique_ptr<TKVRExpression> AResidue) {
    Init(std::move(ALeft), std::move(ARight), std::string(), std::string());
    Residue = std::move(AResidue);
    // Key lists may be null and then count as empty; an inner join with no keys, no NATURAL and no
    // residue condition becomes a cross join.
    const std::int32_t LeftCount = LeftKeyList ? LeftKeyList->Count() : 0;
    const std::int32_t RightCount = RightKeyList ? RightKeyList->Count() : 0;
    JoinKind = AJoinKind;
    // A NATURAL join pairs the columns its inputs share; only when it finds none is it a cross join (below).
    if (JoinKind == jkInner && !Natural && !Residue && LeftCount == 0 && RightCount == 0) JoinKind = jkCross;
    IsInner = JoinKind == jkInner;
    IsCross = JoinKind == jkCross;
    // A full join is outer on both sides; Produce pads whichever side found no match.
    IsOuter = JoinKind == jkLeft || JoinKind == jkRight || JoinKind == jkFull;
    // Explicit key lists must pair up one to one; a cross join ignores them and NATURAL builds its
    // own pairs.
    if (!IsCross && !Natural && LeftCount != RightCount)
        throw EKVRException::Fmt(errJoinListLengths, "Error - different list lengths. L1 = %d, L2 = %d",
                                 {LeftCount, RightCount});
    // The join's columns are the left input's links followed by the right's, and each link's
    // SourceAO tells which input the column comes from.
    for (TKVRAO* In : {Left.get(), Right.get()})
        for (std::int32_t I = 0; I < In->FieldLinkCount(); ++I) FieldLinks.push_back(InputLink(*In, I));

    if (Natural) {
        // The columns an input has: a table's every column, a derived table's those its select list shows.
        const auto Shared = [](const TKVRFieldLink& L) {
            const TKVRAO& In = *L.SourceAO;
            return !(In.SelectListBound && In.FieldLinks[static_cast<std::size_t>(L.SourceFieldNo)].Hidden);
        };
        // Every shown left column is paired with every shown right column of the same name, so a
        // right input with two such columns yields two pairs for the one left column.
        for (std::int32_t A = 0; A < FieldLinkCount(); ++A) {
            if (FieldLinks[static_cast<std::size_t>(A)].SourceAO != Left.get() ||
                !Shared(FieldLinks[static_cast<std::size_t>(A)]))
                continue;
            for (std::int32_t B = 0; B < FieldLinkCount(); ++B) {
                TKVRFieldLink& R = FieldLinks[static_cast<std::size_t>(B)];
                TKVRFieldLink& L = FieldLinks[static_cast<std::size_t>(A)];
                if (R.SourceAO != Right.get() || !Shared(R) || !host::SameName(L.Name, R.Name)) continue;
                LeftKeys.push_back(A);
                RightKeys.push_back(B);
                // Both columns become result columns, here and down in the inputs.
                for (TKVRFieldLink* K : {&L, &R}) {
                    K->SourceAO->FindField(K->SourceAO->FieldLinks[static_cast<std::size_t>(K->SourceFieldNo)].Name,
                                           std::string_view(), true, nullptr, false, false);
                    K->Hidden = false;
                }
            }
        }
        // No shared column name: the NATURAL join becomes a cross join unless it is outer or has a
        // residue.
        if (LeftKeys.empty() && JoinKind == jkInner && !Residue) {
            JoinKind = jkCross;
            IsInner = false;
            IsCross = true;
        }
    } else if (!IsCross) {
        // Each named key must resolve to exactly one column; a missing name (0) or an ambiguous
        // one (more than 1) throws with the error code of the list that held it.
        const auto FindKeys = [this](const TKVRFields* List, std::int32_t Code, std::vector<std::int32_t>& Keys) {
            for (std::int32_t K = 0; List && K < List->Count(); ++K) {
                const TKVRSelectListItem& Item = (*List)[K];
                std::vector<std::int32_t> Found;
                const std::int32_t N = FindField(Item.FieldName, Item.TableName, true, &Found, false, false);
                if (N != 1)
                    throw EKVRException::Fmt(Code,
                                             "Invalid field for join operation. Table name = '%s', FieldName = '%s', "
                                             "i = %d, FieldExists = %d",
                                             {Item.TableName, Item.FieldName, K, N});
                Keys.push_back(Found[0]);
            }
        };
        FindKeys(LeftKeyList, errJoinLeftField, LeftKeys);
        FindKeys(RightKeyList, errJoinRightField, RightKeys);
        if (LeftKeys.size() != RightKeys.size())
            throw EKVRException::Fmt(errJoinRightField, "Error - different list lengths. L1 = %d, L2 = %d",
                                     {static_cast<std::int32_t>(LeftKeys.size()),
                                      static_cast<std::int32_t>(RightKeys.size())});
        // Lists may name the columns in either order. After this loop LeftKeys[P] always names a
        // Left column and RightKeys[P] a Right one: keys written as b.x = a.y, with b the right
        // input, are swapped. Two keys from one input cannot form a pair.
        for (std::size_t P = 0; P < LeftKeys.size(); ++P) {
            const TKVRFieldLink& A = FieldLinks[static_cast<std::size_t>(LeftKeys[P])];
            const TKVRFieldLink& B = FieldLinks[static_cast<std::size_t>(RightKeys[P])];
            if (A.SourceAO == B.SourceAO)
                throw EKVRException::Fmt(errJoinSameTable,
                                         "Both join fields are from the same table. Field1 = '%s', Field2 = '%s', "
                                         "No1 = %d, No2 = %d.",
                                         {A.Name, B.Name, LeftKeys[P], RightKeys[P]});
            if (A.SourceAO == Right.get()) std::swap(LeftKeys[P], RightKeys[P]);
        }
    }
    // ClassifyKeys splits the pairs into merged and checked ones, and only merged pairs set the
    // inputs' sort order. With no merge pair neither input is sorted, and the inner side is
    // rescanned whole for each driving row.
    HasKeys = !LeftKeys.empty();
    ClassifyKeys();
    // Each input delivers its rows sorted on the key columns it is merged on.
    std::vector<std::string> LeftOrder, RightOrder;
    for (std::size_t P : MergePairs) {
        for (auto [Keys, Order] : {std::pair{&LeftKeys, &LeftOrder}, std::pair{&RightKeys, &RightOrder}}) {
            const TKVRFieldLink& L = FieldLinks[static_cast<std::size_t>((*Keys)[P])];
            // The sort names the column as the input itself calls it, not by the join's link,
            // which MakeUniqueFieldNames may rename below.
            Order->push_back(L.SourceAO->FieldLinks[static_cast<std::size_t>(L.SourceFieldNo)].Name);
        }
    }
    if (!MergePairs.empty()) {
        Left->SetOrderBy(JoinNameList(WithoutRepeats(LeftOrder)), "", "");
        Right->SetOrderBy(JoinNameList(WithoutRepeats(RightOrder)), "", "");
    }
    MakeUniqueFieldNames();
    Materialized = false;
}

TKVRAOJoin::~TKVRAOJoin() = default;

// Pair numbers P index LeftKeys and RightKeys alike. An integer key against a float key are both
// numbers and go to MergePairs; an integer against a text key go to CheckPairs and are compared
// per row by PairMatches.
void TKVRAOJoin::ClassifyKeys() {
    MergePairs.clear();
    CheckPairs.clear();
    for (std::size_t P = 0; P < LeftKeys.size(); ++P) {
        const TKVRDataType A = FieldLinks[static_cast<std::size_t>(LeftKeys[P])].DataType;
        const TKVRDataType B = FieldLinks[static_cast<std::size_t>(RightKeys[P])].DataType;
        (SameOrderingClass(A, B) ? MergePairs : CheckPairs).push_back(P);
    }
}

void TKVRAOJoin::Open(bool AOpenResult, TKVRAO* OuterAO, TKVRCursor* OuterCursor) {
    // The residue is bound once, before the first open, to this join's columns and to the outer
    // query's current row.
    if (!FOpened && Residue) Residue->BindToAO(this, OuterAO, OuterCursor);
    TKVRAO::Open(AOpenResult, OuterAO, OuterCursor);
}

void TKVRAOJoin::InputsOpened() {
    // The smaller input drives an inner or full join: fewer key groups are walked twice.
    if ((JoinKind == jkInner || JoinKind == jkFull) && Right->RecordCount() < Left->RecordCount()) {
        std::swap(Left, Right);
        // The key lists swap with the inputs, so LeftKeys keep naming the new Left input's
        // columns; a left or right join never swaps, since its sides are not interchangeable.
        std::swap(LeftKeys, RightKeys);
    }
}

std::int64_t TKVRAOJoin::InternalRecordCount() {
    // Before materialization only a cross join's count is derivable: 3 left rows by 4 right rows
    // gives 12. Other kinds report 0.
    if (Materialized) return TKVRAO::InternalRecordCount();
    if (IsCross && Left && Right) return Left->RecordCount() * Right->RecordCount();
    return 0;
}

TKVRCompareResult TKVRAOJoin::CompareValues(const TKVRVariant& A, const TKVRVariant& B, std::size_t Pair) {
    // Any comparison failure is rethrown naming the pair's two columns; Pair indexes LeftKeys and
    // RightKeys.
    try {
        return A.Compare(B, true, false, false);
    } catch (const std::exception& E) {
        throw EKVRException::Fmt(errJoinCompare, "Cannot compare values for fields: %s, %s. Error: %s",
                                 {FieldLinks[static_cast<std::size_t>(LeftKeys[Pair])].Name,
                                  FieldLinks[static_cast<std::size_t>(RightKeys[Pair])].Name, std::string(E.what())});
    }
}

TKVRCompareResult TKVRAOJoin::CompareKeys() {
    // Compares every key pair, merged and checked alike, in pair order; the first unequal pair
    // decides and is also kept in CompareResult.
    for (std::size_t P = 0; P < LeftKeys.size(); ++P) {
        // An empty input's values read as NULL.
        GetFieldValue(LeftValue, LeftKeys[P], true);
        GetFieldValue(RightValue, RightKeys[P], true);
        CompareResult = CompareValues(LeftValue, RightValue, P);
        if (CompareResult != crEqual) return CompareResult;
    }
    CompareResult = crEqual;
    return CompareResult;
}

TKVRCompareResult TKVRAOJoin::CompareDrivingToInner() {
    // DrivingKey holds the driving row's merge-key values in MergePairs order, read once per
    // driving row in Produce, so only the inner side is read here. The result is also stored in
    // CompareResult.
    const std::vector<std::int32_t>& InnerKeys = DrivingIsLeft ? RightKeys : LeftKeys;
    for (std::size_t K = 0; K < MergePairs.size(); ++K) {
        const std::size_t P = MergePairs[K];
        GetFieldValue(InnerValue, InnerKeys[P], true);
        const TKVRCompareResult R = CompareValues(DrivingKey[K], InnerValue, P);
        if (R != crEqual) return CompareResult = R;
    }
    return CompareResult = crEqual;
}

bool TKVRAOJoin::DrivingInGroup() {
    // Tells whether a new driving row carries the group's merge key. With driving keys 5, 5, the
    // second 5 replays the inner group already found instead of seeking again.
    for (std::size_t K = 0; K < MergePairs.size(); ++K)
        if (CompareValues(DrivingKey[K], GroupKey[K], MergePairs[K]) != crEqual) return false;
    return true;
}

bool TKVRAOJoin::PairMatches() {
    // Checked pairs and the residue are tested on the current rows of both inputs; a merge-key
    // match alone does not make a result row.
    for (std::size_t P : CheckPairs) {
        GetFieldValue(LeftValue, LeftKeys[P], true);
        GetFieldValue(RightValue, RightKeys[P], true);
        if (CompareValues(LeftValue, RightValue, P) != crEqual) return false;
    }
    return !Residue || Residue->GetBooleanValue();
}

void TKVRAOJoin::StartGroup() {
    // GroupSize is learned during the group's first scan. Matched grows only as rows match, so it
    // may be shorter than the group.
    InGroup = true;
    GroupSizeKnown = false;
    GroupPos = 0;
    GroupSize = 0;
    Matched.clear();
    MatchedCount = 0;
    GroupKey.resize(DrivingKey.size());
    for (std::size_t K = 0; K < DrivingKey.size(); ++K) GroupKey[K].Assign(DrivingKey[K], true);
    // The bookmark marks the group's first inner row, so later driving rows with the same key can
    // return to it. Without merge pairs the group is the whole inner input, and First serves
    // instead.
    if (!MergePairs.empty()) GroupStart = Inner().ResultTable->GetBookmark();
}

void TKVRAOJoin::RewindGroup() {
    GroupPos = 0;
    if (MergePairs.empty()) Inner().First();
    else Inner().ResultTable->GotoBookmark(GroupStart);
}

bool TKVRAOJoin::CloseGroup() {
    // Only a full join owes unmatched inner rows, and nothing is owed when every row of the group
    // matched. Otherwise Matched is padded with false up to the group's size and the group is
    // walked again in phFlushGroup. Returns whether that flush was started.
    InGroup = false;
    if (!InnerOuter || MatchedCount >= GroupSize) return false;
    Matched.resize(static_cast<std::size_t>(GroupSize), false);
    RewindGroup();
    Phase = phFlushGroup;
    return true;
}

// Marks one side's columns as NULL for the next returned row; Produce clears both marks at its
// start.
void TKVRAOJoin::PadInnerSide() { (DrivingIsLeft ? RightIsNull : LeftIsNull) = true; }
void TKVRAOJoin::PadDrivingSide() { (DrivingIsLeft ? LeftIsNull : RightIsNull) = true; }

void TKVRAOJoin::InternalFirst() {
    Left->First();
    Right->First();
    // The left input drives except in a right join. In a full join, driving rows without a match
    // are padded through DrivingOuter, and inner rows without one through the group flush, the
    // seek and the final drain.
    DrivingIsLeft = JoinKind != jkRight;
    DrivingOuter = IsOuter;
    InnerOuter = JoinKind == jkFull;
    switch (JoinKind) {
        case jkCross:
        // An empty input ends an inner or cross join at once; a full join is empty only when both
        // inputs are.
        case jkInner: AtEnd = Left->Eof() || Right->Eof(); break;
        case jkLeft: AtEnd = Left->Eof(); break;
        case jkRight: AtEnd = Right->Eof(); break;
        case jkFull: AtEnd = Left->Eof() && Right->Eof(); break;
    }
    InGroup = false;
    GroupStart.clear();
    Pending = mvNone;
    Phase = phDriving;
    LeftIsNull = RightIsNull = false;
    // One DrivingKey slot per merge pair.
    DrivingKey.resize(MergePairs.size());
    if (!AtEnd) AtEnd = !Produce();
}

void TKVRAOJoin::InternalNext() {
    if (!AtEnd) AtEnd = !Produce();
}

bool TKVRAOJoin::InternalEof() { return AtEnd; }

bool TKVRAOJoin::Produce() {
    // Applies the advance owed by the previous call: the row returned then had to stay current
    // while its fields were read.
    switch (Pending) {
        case mvNextDriving: Driving().Next(); break;
        case mvNextInner: Inner().Next(); break;
        case mvNone: break;
    }
    Pending = mvNone;
    LeftIsNull = RightIsNull = false;
    for (;;) {
        // A state machine. Each continue re-enters it in the new phase; each return true leaves
        // both inputs on the row to emit.
        switch (Phase) {
            case phDriving: {
                // Driving input exhausted: a group still open may first owe its unmatched inner
                // rows. Then a full join drains the inner input's remaining rows, and any other
                // join ends.
                if (Driving().Eof()) {
                    if (InGroup && CloseGroup()) continue;
                    InGroup = false;
                    Phase = InnerOuter ? phDrainInner : phEnd;
                    continue;
                }
                MatchCount = 0;
                const std::vector<std::int32_t>& Keys = DrivingIsLeft ? LeftKeys : RightKeys;
                bool KeyIsNull = false;
                // Reads the driving row's merge-key values once; the seek and scan phases compare
                // these DrivingKey values against inner rows.
                for (std::size_t K = 0; K < MergePairs.size(); ++K) {
                    GetFieldValue(DrivingKey[K], Keys[MergePairs[K]], true);
                    KeyIsNull = KeyIsNull || DrivingKey[K].IsNull();
                }
                // A NULL key matches nothing.
                if (KeyIsNull) {
                    Phase = phDrivingDone;
                    continue;
                }
                // A driving row with the open group's key rescans that group from its start; a
                // different key first closes the group, possibly flushing it, and then seeks
                // forward. Since both inputs are sorted, the inner input never has to move back
                // before the group's start.
                if (InGroup) {
                    if (MergePairs.empty() || DrivingInGroup()) {
                        RewindGroup();
                        Phase = phScanGroup;
                        continue;
                    }
                    if (CloseGroup()) continue;
                }
                Phase = phSeek;
                continue;
            }
            case phSeek: {
                // No merge key: every driving row meets every inner row, which form the group;
                // check pairs and the residue filter them.
                if (MergePairs.empty()) {
                    Inner().First();
                    if (Inner().Eof()) {
                        Phase = phDrivingDone;
                        continue;
                    }
                    StartGroup();
                    Phase = phScanGroup;
                    continue;
                }
                // Inner exhausted: no remaining driving row can match, so an outer driving side
                // pads each, and otherwise the join ends.
                if (Inner().Eof()) {
                    Phase = DrivingOuter ? phDrivingDone : phEnd;
                    continue;
                }
                // C compares driving with inner. With driving key 5, inner keys 3 and 4 give
                // crGreater and are skipped, or returned padded in a full join; inner 5 starts a
                // group; inner 7 means this driving row has no match. An inner NULL key is passed
                // over the same way.
                const TKVRCompareResult C = CompareDrivingToInner();
                if (C == crGreater || C == crSecondNull) {
                    // An inner row below every driving key still to come: it meets none.
                    if (InnerOuter) {
                        PadDrivingSide();
                        Pending = mvNextInner;
                        return true;
                    }
                    Inner().Next();
                    continue;
                }
                if (C == crEqual) {
                    StartGroup();
                    Phase = phScanGroup;
                    continue;
                }
                Phase = phDrivingDone;
                continue;
            }
            case phScanGroup: {
                // On the first pass a row belongs to the group while its merge key equals the
                // driving key. Once the size is known, later passes count GroupSize rows from the
                // bookmark without comparing.
                bool InGroupRow = !Inner().Eof();
                if (InGroupRow)
                    InGroupRow = GroupSizeKnown ? GroupPos < GroupSize
                                                : MergePairs.empty() || CompareDrivingToInner() == crEqual;
                if (!InGroupRow) {
                    if (!GroupSizeKnown) {
                        // The first row past the group fixes its size; the inner input is left on
                        // that row, where the next seek continues.
                        GroupSize = GroupPos;
                        GroupSizeKnown = true;
                    }
                    Phase = phDrivingDone;
                    continue;
                }
                const std::size_t Pos = static_cast<std::size_t>(GroupPos++);
                // Pos is the row's place within the group, so Matched[Pos] survives rewinds; each
                // inner row counts toward MatchedCount once, however many driving rows it meets.
                if (PairMatches()) {
                    ++MatchCount;
                    if (InnerOuter) {
                        if (Matched.size() <= Pos) Matched.resize(Pos + 1, false);
                        if (!Matched[Pos]) {
                            Matched[Pos] = true;
                            ++MatchedCount;
                        }
                    }
                    Pending = mvNextInner;
                    return true;
                }
                Inner().Next();
                continue;
            }
            case phDrivingDone: {
                Phase = phDriving;
                // An outer driving row that met no inner row is returned once, with the inner
                // side's columns NULL.
                if (MatchCount == 0 && DrivingOuter) {
                    PadInnerSide();
                    Pending = mvNextDriving;
                    return true;
                }
                Driving().Next();
                continue;
            }
            case phFlushGroup: {
                // Walks the rewound group again, returning each row whose Matched entry is false
                // with the driving side's columns NULL. Afterwards control returns to phDriving
                // with the inner input past the group.
                if (GroupPos >= GroupSize || Inner().Eof()) {
                    Phase = phDriving;
                    continue;
                }
                const bool WasMatched = Matched[static_cast<std::size_t>(GroupPos++)];
                if (!WasMatched) {
                    PadDrivingSide();
                    Pending = mvNextInner;
                    return true;
                }
                Inner().Next();
                continue;
            }
            case phDrainInner: {
                // Rows from the inner input's current position onward lie beyond every driving
                // key, so each is returned padded.
                if (Inner().Eof()) {
                    Phase = phEnd;
                    continue;
                }
                PadDrivingSide();
                Pending = mvNextInner;
                return true;
            }
            case phEnd: return false;
        }
    }
}

// ---- the set operations ---------------------------------------------------------------------------------------

namespace {

// A column a comparing set operation can sort and compare on.
bool Comparable(TKVRDataType T) { return IsCastableDataType(T) && !IsBlobDataType(T); }

// Returns the first field whose name matches, or -1.
std::int32_t FieldByName(const TKVRFieldDefs& Defs, std::string_view Name) {
    for (std::int32_t I = 0; I < Defs.GetCount(); ++I)
        if (host::SameName(Defs.GetFieldDef(I).GetName(), Name)) return I;
    return -1;
}

// The columns an input shows, as its result table's cursor projects them; an input without a
// result table or cursor throws.
const TKVRFieldDefs& ShownFields(TKVRAO& In) {
    TKVRCursor* C = In.ResultTable ? In.ResultTable->Cursor() : nullptr;
    if (!C) throw EKVRException(errAOSortNoResultTable, "Nil pointer occured");
    return C->ProjectedFieldDefs;
}

// The name of the table column a shown field reads: a sort names table columns first, and an alias may be
// another column's name.
std::string TableColumnName(TKVRAO& In, const TKVRFieldDef& Shown) {
    const TKVRFieldDefs& Table = In.ResultTable->Cursor()->FieldDefs;
    // A PhysicalFieldNo outside the table's columns, such as -1, falls back to the shown name.
    if (Shown.PhysicalFieldNo >= 0 && Shown.PhysicalFieldNo < Table.GetCount())
        return Table.GetFieldDef(Shown.PhysicalFieldNo).GetName();
    return Shown.GetName();
}

}  // namespace

TKVRAOUnion::TKVRAOUnion(std::unique_ptr<TKVRAO> ALeft, std::unique_ptr<TKVRAO> ARight,
                         TKVRSetOperation ASetOperation, TKVRAO* OuterAO, TKVRCursor* OuterCursor,
                         bool Corresponding, bool ADistinct, const std::vector<std::string>* ByColumns) {
    Init(std::move(ALeft), std::move(ARight), std::string(), std::string());
    Materialized = false;
    FromLeft = true;
    SetOperation = ASetOperation;
    IsAll = !ADistinct;
    // Operation values past sopExcept are refused here, and Produce refuses them again.
    if (SetOperation > sopExcept)
        throw EKVRException::Fmt(errUnionType, "Invalid union type = %d", {static_cast<std::int32_t>(SetOperation)});
    // The inputs are opened now, without their results, so their shown columns can be read and
    // paired; Open later opens them again with the sort set below.
    Left->Open(false, OuterAO, OuterCursor);
    Right->Open(false, OuterAO, OuterCursor);
    const TKVRFieldDefs& LD = ShownFields(*Left);
    const TKVRFieldDefs& RD = ShownFields(*Right);
    // Only UNION ALL compares nothing; every other operation sorts and compares each column.
    const bool Compares = !(SetOperation == sopUnion && IsAll);
    std::vector<std::string> LeftNames, LeftSort, RightSort;
    // Pairs left shown field LI with right shown field RI, appending one output column, its
    // entries in LeftColumns and RightColumns, and the names each side sorts on.
    const auto AddColumn = [&](std::int32_t LI, std::int32_t RI) {
        const TKVRFieldDef& LF = LD.GetFieldDef(LI);
        const TKVRFieldDef& RF = RD.GetFieldDef(RI);
        if (Compares)
            for (const TKVRFieldDef* F : {&LF, &RF})
                if (!Comparable(F->DataType))
                    throw EKVRException::Fmt(errSetColumnNotComparable,
                                             "Column '%s' (%s) cannot be compared: only UNION ALL takes BLOB, memo, "
                                             "bytes and GUID columns",
                                             {F->GetName(), std::string(DataTypeName(F->DataType))});
        // The column holds both sides' values: their common type, the larger size (a number or a date
        // printed into a text column gets room for its digits).
        TKVRDataType Type = LF.DataType;
        if (LF.DataType != RF.DataType) {
            Type = GetCommonDataType(LF.DataType, RF.DataType, false);
            if (Type == dtUnknown)
                throw EKVRException::Fmt(errSetColumnTypes,
                                         "Columns '%s' (%s) and '%s' (%s) of a set operation have no common type",
                                         {LF.GetName(), std::string(DataTypeName(LF.DataType)), RF.GetName(),
                                          std::string(DataTypeName(RF.DataType))});
        }
        // A text column of size 10 against a number column gets size 32, whereas two text columns
        // of sizes 10 and 20 get 20.
        std::int32_t Size = std::max(LF.Size, RF.Size);
        if (IsStringDataType(Type) && !(IsStringDataType(LF.DataType) && IsStringDataType(RF.DataType)))
            Size = std::max(Size, 32);
        // The output link starts on the left input's field, and LinkTo repoints it per row; the
        // blob storage settings come from the left column alone.
        TKVRFieldLink L;
        L.Name = L.DisplayName = LF.GetName();
        L.DataType = Type;
        L.Size = Size;
        L.BlobCompressionAlgorithm = LF.BlobCompressionAlgorithm;
        L.BlobCompressionMode = LF.BlobCompressionMode;
        L.BlobBlockSize = LF.BlobBlockSize;
        L.SourceDataSet = Left->ResultTable.get();
        L.SourceFieldNo = LI;
        FieldLinks.push_back(std::move(L));
        LeftColumns.push_back(LI);
        RightColumns.push_back(RI);
        LeftNames.push_back(LF.GetName());
        LeftSort.push_back(TableColumnName(*Left, LF));
        RightSort.push_back(TableColumnName(*Right, RF));
        // One pair whose families differ makes the whole operation unordered: no sort is asked,
        // and rows are matched by scanning instead.
        if (!SameOrderingClass(LF.DataType, RF.DataType)) Ordered = false;
    };
    // With a BY list, names missing from either input are passed over; if none are found, the
    // empty-column check below throws.
    if (ByColumns) {
        if (ByColumns->empty())
            throw EKVRException::Fmt(errUnionEmptyByList, "Empty field list, item count = %d", {0});
        for (const std::string& Name : *ByColumns) {
            const std::int32_t LI = FieldByName(LD, Name);
            const std::int32_t RI = FieldByName(RD, Name);
            if (LI >= 0 && RI >= 0) AddColumn(LI, RI);
        }
    } else if (Corresponding) {
        // CORRESPONDING keeps the left input's column order and finds each right column by name,
        // first match.
        for (std::int32_t LI = 0; LI < LD.GetCount(); ++LI) {
            const std::int32_t RI = FieldByName(RD, LD.GetFieldDef(LI).GetName());
            if (RI >= 0) AddColumn(LI, RI);
        }
    } else {
        // Paired by position: no column of the wider input is dropped unseen.
        if (LD.GetCount() != RD.GetCount())
            throw EKVRException::Fmt(errUnionListLengths, "Error - different list lengths. L1 = %d, L2 = %d",
                                     {LD.GetCount(), RD.GetCount()});
        for (std::int32_t I = 0; I < LD.GetCount(); ++I) AddColumn(I, I);
    }
    if (FieldLinks.empty()) throw EKVRException::Fmt(errUnionNoColumn, "Empty field list, item count = %d", {0});
    // Both inputs come sorted on every column, so equal rows meet side by side (columns that order
    // differently are compared row by row instead).
    if (Compares && Ordered) {
        Left->SetOrderBy(JoinNameList(WithoutRepeats(LeftSort)), "", "");
        Right->SetOrderBy(JoinNameList(WithoutRepeats(RightSort)), "", "");
    }
    // MakeUniqueFieldNames may rename clashing columns; the shown names are then reset to the left
    // input's, so the columns display as written.
    MakeUniqueFieldNames();
    for (std::size_t K = 0; K < FieldLinks.size(); ++K) FieldLinks[K].DisplayName = LeftNames[K];
    // Without ALL the result keeps only distinct rows over every column, which also removes the
    // repeats an unordered union lets through.
    if (!IsAll) {
        std::vector<std::string> Names;
        for (const TKVRFieldLink& L : FieldLinks) Names.push_back(L.Name);
        SetDistinctFields(JoinNameList(Names));
    }
}

void TKVRAOUnion::Open(bool AOpenResult, TKVRAO* OuterAO, TKVRCursor* OuterCursor) {
    // The inputs were opened at creation; opened again they apply the sort asked of them, which must
    // replace any order they were read in before.
    if (!FOpened)
        for (TKVRAO* In : {Left.get(), Right.get()})
            if (In && !In->OrderBy.Empty() && In->ResultTable) In->ResultTable->SetIndexName(std::string());
    TKVRAO::Open(AOpenResult, OuterAO, OuterCursor);
}

// Repoints every output column at the chosen input's result table and field number, so the current
// row is read from that side; Produce calls this only when the side changes.
void TKVRAOUnion::LinkTo(bool ToLeft) {
    FromLeft = ToLeft;
    TKVRAO& In = ToLeft ? *Left : *Right;
    const std::vector<std::int32_t>& Columns = ToLeft ? LeftColumns : RightColumns;
    for (std::size_t K = 0; K < Columns.size() && K < FieldLinks.size(); ++K) {
        FieldLinks[K].SourceDataSet = In.ResultTable.get();
        FieldLinks[K].SourceFieldNo = Columns[K];
    }
}

// Compares the current left and right rows column by column in output order, the order both inputs
// were sorted on; the first unequal column decides.
TKVRCompareResult TKVRAOUnion::CompareRows() {
    TKVRDataSet& L = *Left->ResultTable;
    TKVRDataSet& R = *Right->ResultTable;
    for (std::size_t K = 0; K < LeftColumns.size(); ++K) {
        try {
            L.GetFieldValue(LeftValue, LeftColumns[K], false);
            R.GetFieldValue(RightValue, RightColumns[K], false);
            const TKVRCompareResult C = LeftValue.Compare(RightValue, false, false, false);
            if (C != crEqual) return C;
        } catch (const std::exception& E) {
            const TKVRFieldDefs& LD = ShownFields(*Left);
            const TKVRFieldDefs& RD = ShownFields(*Right);
            throw EKVRException::Fmt(errUnionCompare, "Cannot compare values for fields: %s, %s. Error: %s",
                                     {LD.GetFieldDef(LeftColumns[K]).GetName(),
                                      RD.GetFieldDef(RightColumns[K]).GetName(), std::string(E.what())});
        }
    }
    return crEqual;
}

// Scans the whole right input from its start on each call, leaving it on the equal row or at its
// end. This is the unordered path, costing left rows times right rows.
bool TKVRAOUnion::RightHasEqualRow() {
    for (Right->First(); !Right->Eof(); Right->Next())
        if (CompareRows() == crEqual) return true;
    return false;
}

void TKVRAOUnion::InternalFirst() {
    Left->First();
    Right->First();
    // No advance is owed before the first row.
    Pending = adNone;
    AtEnd = !Produce();
}

void TKVRAOUnion::InternalNext() {
    if (!AtEnd) AtEnd = !Produce();
}

bool TKVRAOUnion::Produce() {
    // Advances the side whose row the previous call returned.
    switch (Pending) {
        case adLeft: Left->Next(); break;
        case adRight: Right->Next(); break;
        case adNone: break;
    }
    Pending = adNone;
    // Leaves the chosen side's current row as the result and owes that side the advance.
    const auto Give = [this](bool FromLeftSide) {
        if (FromLeftSide != FromLeft) LinkTo(FromLeftSide);
        Pending = FromLeftSide ? adLeft : adRight;
        return true;
    };
    for (;;) {
        const bool LeftDone = Left->Eof();
        const bool RightDone = Right->Eof();
        switch (SetOperation) {
            case sopUnion: {
                if (LeftDone && RightDone) return false;
                // Without a merge, equal rows from both sides meet in the DISTINCT result table.
                if (IsAll || !Ordered || LeftDone || RightDone) return Give(!LeftDone);
                // Ordered distinct merge, with left 1, 3 and right 1, 2: the equal 1s drop the
                // right copy, left 1 goes out, then right 2 because 3 is greater, and then left 3
                // once the right side has ended.
                const TKVRCompareResult C = CompareRows();
                if (C == crEqual) {
                    Right->Next();
                    continue;
                }
                return Give(C == crLess);
            }
            case sopIntersect: {
                // INTERSECT returns left rows only; an equal right row stays in place, so it can
                // meet the next left row too.
                if (LeftDone) return false;
                if (!Ordered) {
                    if (RightHasEqualRow()) return Give(true);
                    Left->Next();
                    continue;
                }
                if (RightDone) return false;
                const TKVRCompareResult C = CompareRows();
                if (C == crEqual) return Give(true);
                if (C == crLess) Left->Next();
                else Right->Next();
                continue;
            }
            case sopExcept: {
                // EXCEPT returns left rows with no equal right row. Once the right input is
                // exhausted every remaining left row qualifies; a smaller left row has passed
                // every right row that could equal it; an equal one is dropped.
                if (LeftDone) return false;
                if (!Ordered) {
                    if (!RightHasEqualRow()) return Give(true);
                    Left->Next();
                    continue;
                }
                if (RightDone) return Give(true);
                const TKVRCompareResult C = CompareRows();
                if (C == crLess) return Give(true);
                if (C == crEqual) Left->Next();
                else Right->Next();
                continue;
            }
        }
        // Reached only for an operation value outside the three cases.
        throw EKVRException::Fmt(errUnionType, "Invalid union type = %d", {static_cast<std::int32_t>(SetOperation)});
    }
}

// ---- grouping --------------------------------------------------------------------------------------------------

TKVRAOGroupBy::TKVRAOGroupBy(std::unique_ptr<TKVRAO> Input, const TKVRFields* GroupBy, const TKVRFields& Items) {
    // Every input column starts hidden, and BindSelectList shows the selected ones. Without a
    // GROUP BY list the constructor stops here, and the whole input is one group.
    Init(std::move(Input), nullptr, std::string(), std::string());
    NoGroupBy = !GroupBy || GroupBy->Count() == 0;
    IsGrouping = true;
    Materialized = false;
    for (std::int32_t I = 0; I < Left->FieldLinkCount(); ++I) {
        FieldLinks.push_back(InputLink(*Left, I));
        FieldLinks.back().Hidden = true;
    }
    if (NoGroupBy) return;
    std::vector<std::string> Names;
    for (std::int32_t K = 0; K < GroupBy->Count(); ++K) {
        const TKVRSelectListItem& Item = (*GroupBy)[K];
        std::vector<std::int32_t> Found;
        // A name may resolve to several columns (Found); all of them become group keys, each only
        // once.
        std::int32_t N = FindField(Item.FieldName, Item.TableName, true, &Found, false, false);
        if (N == 0) {
            // A GROUP BY name may be the alias of a select-list column.
            for (std::int32_t S = 0; S < Items.Count(); ++S) {
                const TKVRSelectListItem& Sel = Items[S];
                if (!host::SameName(Sel.Alias, Item.FieldName) || Sel.AllFields) continue;
                // An alias naming an aggregate cannot be a group column: the search stops with N
                // still 0, and the error below follows.
                if (Sel.Expression && Sel.Expression->IsAggregated()) break;
                if (!Sel.FieldName.empty()) N = FindField(Sel.FieldName, Sel.TableName, true, &Found, false, false);
                break;
            }
        }
        if (N == 0)
            throw EKVRException::Fmt(errGroupByField,
                                     "Invalid field for 'GROUP BY.' Table name = '%s', FieldName = '%s', i = %d, "
                                     "FieldExists = %d",
                                     {Item.TableName, Item.FieldName, K, N});
        for (std::int32_t F : Found)
            if (!Contains(GroupKeys, F)) GroupKeys.push_back(F);
        // The last found column's name enters the list that expressions are checked against and
        // that the input is sorted on.
        Names.push_back(FieldLinks[static_cast<std::size_t>(Found.back())].Name);
    }
    GroupFieldNames = JoinNameList(Names);
    // Sorting the input on the group columns puts each group's rows together.
    Left->SetOrderBy(JoinNameList(WithoutRepeats(Names)), "", "");
}

TKVRAOGroupBy::~TKVRAOGroupBy() {
    // The group table's cursor holds the copied condition: the table goes first.
    ReleaseInputResources();
}

void TKVRAOGroupBy::Open(bool AOpenResult, TKVRAO* OuterAO, TKVRCursor* OuterCursor) {
    // The outer context is kept for binding the group table's filter in InputsOpened.
    FOuterAO = OuterAO;
    FOuterCursor = OuterCursor;
    // A base table's condition filters its component's cursor; the group table gets a copy taken before the
    // input opens, while the condition is still whole.
    if (!FOpened && !NoGroupBy && Left && Left->IsBaseTable && Left->Where && Left->Where->Root) {
        try {
            GroupFilter = TKVRExpression::CreateFromNode(Left->Where->Root->Clone());
        } catch (const std::exception& E) {
            throw EKVRException::Fmt(errGroupTableFilter,
                                     "Cannot copy the condition of table %s for its group reader: %s",
                                     {Left->TableName, std::string(E.what())});
        }
    }
    TKVRAO::Open(AOpenResult, OuterAO, OuterCursor);
}

void TKVRAOGroupBy::InputsOpened() {
    if (NoGroupBy || !Left) return;
    // The group table is a second read-only handle on the input's own table, in memory or in the
    // same database, reading through the same index and condition, so it sees the same rows in the
    // same order as the input.
    TKVRTable& Source = *Left->ResultTable;
    GroupTable = host::CreateOwnerless<TKVRTable>(nullptr);
    TKVRTable& G = *GroupTable;
    try {
        G.SetSessionName(Source.SessionName());
        if (Source.InMemory()) G.SetInMemory(true);
        else G.SetDatabaseName(Source.DatabaseName());
        G.SetTableName(Source.TableName());
        G.SetTemporary(Source.Temporary());
        G.SetNoTempFiles(Source.NoTempFiles());
        G.SetReadOnly(true);
        G.Open();
    } catch (const std::exception&) {
        GroupTable.reset();
        throw EKVRException::Fmt(errAOOpenGroupTable, "Cannot open table %s, InMemory = %d",
                                 {Source.TableName(), Source.InMemory() ? 1 : 0});
    }
    G.UseIndexOf(Source);
    if (GroupFilter) G.SetFilterExpression(GroupFilter.get(), FOuterAO, FOuterCursor);
    ResolveKeySources();
}

void TKVRAOGroupBy::ReleaseInputResources() {
    // Closing errors are swallowed so release also works during destruction; the filter is
    // released after the table that uses it.
    if (GroupTable) {
        try {
            GroupTable->Close();
        } catch (...) {
        }
        GroupTable.reset();
    }
    GroupFilter.reset();
}

void TKVRAOGroupBy::ResolveKeySources() {
    // Each group key must be a column stored in the input's result table; a column computed by the
    // input has no such place and throws.
    KeySources.clear();
    TKVRAO& In = *Left;
    for (std::int32_t K : GroupKeys) {
        const TKVRFieldLink& Own = FieldLinks[static_cast<std::size_t>(K)];
        TKeySource S;
        if (Own.SourceAO == &In && Own.SourceFieldNo >= 0 && Own.SourceFieldNo < In.FieldLinkCount()) {
            const TKVRFieldLink& L = In.FieldLinks[static_cast<std::size_t>(Own.SourceFieldNo)];
            if (L.SourceDataSet == In.ResultTable.get() && L.SourceFieldNo >= 0) {
                S.DataSet = L.SourceDataSet;
                S.FieldNo = L.SourceFieldNo;
                // The group table shows no projection: a shown-field number becomes the table column's.
                if (In.UsesProjectedFieldNumbers())
                    S.FieldNo = In.ResultTable->Cursor()->ProjectedFieldDefs.GetFieldDef(S.FieldNo).PhysicalFieldNo;
            }
        }
        if (!S.DataSet)
            throw EKVRException::Fmt(errGroupColumnNotStored,
                                     "Group column %s is not a column of the table of its input", {Own.Name});
        KeySources.push_back(S);
    }
}

std::int64_t TKVRAOGroupBy::InternalRecordCount() {
    if (Materialized || !Left) return TKVRAO::InternalRecordCount();
    // Before materialization the reported count is the input's row count.
    return Left->RecordCount();
}

void TKVRAOGroupBy::CollectAggregates() {
    // Gathers the output columns' aggregate expressions plus the condition in Where, so one call
    // resets or feeds all of them.
    Aggregates.clear();
    for (TKVRFieldLink& L : FieldLinks)
        if (L.IsAggregated && L.Expression) Aggregates.push_back(L.Expression.get());
    if (Where) Aggregates.push_back(Where.get());
}

void TKVRAOGroupBy::ResetAggregates() {
    for (TKVRExpression* E : Aggregates) E->ResetAggregates();
}

void TKVRAOGroupBy::Accumulate() {
    for (TKVRExpression* E : Aggregates) E->Accumulate();
}

bool TKVRAOGroupBy::IsGroupChanged() {
    // The group table sits one row ahead of the input; a differing value in any group column means
    // the input's current row is the last of its group. With the input on key 5 and the lookahead
    // on 6, the result is true.
    for (std::size_t K = 0; K < KeySources.size(); ++K) {
        const TKeySource& S = KeySources[K];
        try {
            S.DataSet->GetFieldValue(InputValue, S.FieldNo, true);
            GroupTable->GetFieldValue(GroupValue, S.FieldNo, true);
            if (InputValue.Compare(GroupValue, false, false, false) != crEqual) return true;
        } catch (const std::exception& E) {
            const std::string& Name = FieldLinks[static_cast<std::size_t>(GroupKeys[K])].Name;
            throw EKVRException::Fmt(errGroupCompare, "Cannot compare values for fields: %s, %s. Error: %s",
                                     {Name, Name, std::string(E.what())});
        }
    }
    return false;
}

bool TKVRAOGroupBy::CountShortcut() {
    // Applies when every aggregate column reports IsCountAll: the counts are set from the input's
    // RecordCount without reading any row.
    bool Any = false;
    for (const TKVRFieldLink& L : FieldLinks) {
        if (!L.IsAggregated || !L.Expression) continue;
        if (!L.Expression->IsCountAll()) return false;
        Any = true;
    }
    // A HAVING aggregate is computed from the rows.
    if (!Any || (Where && Where->IsAggregated())) return false;
    const std::int64_t Count = Left ? Left->RecordCount() : 0;
    for (TKVRFieldLink& L : FieldLinks)
        if (L.IsAggregated && L.Expression) L.Expression->SetAggregateCount(Count);
    return true;
}

void TKVRAOGroupBy::ReadGroup() {
    // Feeds the current input row into the aggregates, then advances both tables until the
    // lookahead ends or shows another group. It returns with the input on the group's last row,
    // whose columns supply the group's values.
    ResetAggregates();
    for (;;) {
        Accumulate();
        if (GroupTable->Eof() || IsGroupChanged()) return;
        Left->Next();
        GroupTable->Next();
    }
}

void TKVRAOGroupBy::InternalFirst() {
    AtEnd = false;
    CollectAggregates();
    if (NoGroupBy) {
        // The whole input is one group: exactly one row, also for an empty input.
        if (!CountShortcut()) {
            ResetAggregates();
            // After every row is accumulated, the input moves back to its first row so plain
            // column reads have a row; an empty input stays at its end, and the aggregates keep
            // their reset values.
            for (Left->First(); !Left->Eof(); Left->Next()) Accumulate();
            Left->First();
        }
        return;
    }
    // Both tables go first, then only the group table moves, so it starts one row ahead of the
    // input.
    Left->First();
    GroupTable->First();
    if (Left->Eof()) {
        AtEnd = true;
        return;
    }
    GroupTable->Next();
    ReadGroup();
}

void TKVRAOGroupBy::InternalNext() {
    if (AtEnd) return;
    if (NoGroupBy) {
        AtEnd = true;
        return;
    }
    // Both move past the previous group's last row, keeping the one-row lead.
    Left->Next();
    GroupTable->Next();
    if (Left->Eof()) {
        AtEnd = true;
        return;
    }
    ReadGroup();
}

void TKVRAOGroupBy::BindSelectList(TKVRFields& Items, bool ADistinct) {
    // DISTINCT applies to the groups' rows, as to any result.
    TKVRAO::BindSelectList(Items, ADistinct);
    // A column shown by "*" or "t.*" has one value per group only when it is a group column.
    const auto CheckAllFields = [this](const std::string& Table) {
        // Any visible column that is neither an expression nor a group key fails: SELECT * with
        // GROUP BY a over columns a and b fails on b.
        for (std::int32_t I : VisibleFields) {
            const TKVRFieldLink& L = FieldLinks[static_cast<std::size_t>(I)];
            if (L.IsExpression || L.Expression || Contains(GroupKeys, I)) continue;
            throw EKVRException::Fmt(errGroupFieldNotGrouped,
                                     "Field is not included in GROUP BY list. Table name = '%s', Field name = '%s', "
                                     "FieldNo = %d, Found field name = '%s'",
                                     {Table, std::string("*"), I, L.Name});
        }
    };
    // An empty select list is checked like a lone *.
    if (Items.Count() == 0) {
        CheckAllFields(std::string());
        return;
    }
    // Every expression column may name only the group columns listed in GroupFieldNames.
    for (std::int32_t I : VisibleFields) {
        TKVRFieldLink& L = FieldLinks[static_cast<std::size_t>(I)];
        if (L.Expression && !L.Expression->ReferencesOnlyFields(GroupFieldNames))
            throw EKVRException::Fmt(errGroupByExpression,
                                     "Expression (Name=\"%s\", DisplayName=\"%s\") cannot be used with GROUP BY. "
                                     "Possibly expression is not aggregate, but it uses fields not included into "
                                     "group fields",
                                     {L.Name, L.DisplayName});
    }
    // Each plain column must resolve to a group key; only its first match is checked.
    for (std::int32_t K = 0; K < Items.Count(); ++K) {
        const TKVRSelectListItem& Item = Items[K];
        if (Item.AllFields) CheckAllFields(Item.TableName);
        if (Item.AllFields || Item.IsExpression || Item.Expression) continue;
        std::vector<std::int32_t> Found;
        FindField(Item.FieldName, Item.TableName, false, &Found, false, false);
        if (Found.empty())
            throw EKVRException::Fmt(errGroupFieldNotFound, "Cannot find field %s in table %s",
                                     {Item.FieldName, Item.TableName});
        if (!Contains(GroupKeys, Found[0]))
            throw EKVRException::Fmt(errGroupFieldNotGrouped,
                                     "Field is not included in GROUP BY list. Table name = '%s', Field name = '%s', "
                                     "FieldNo = %d, Found field name = '%s'",
                                     {Item.TableName, Item.FieldName, Found[0],
                                      FieldLinks[static_cast<std::size_t>(Found[0])].Name});
    }
}
