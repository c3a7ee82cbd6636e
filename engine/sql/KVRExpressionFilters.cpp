// Expressions without statements: dataset filters, Locate keys, field conditions and default values, and
// the index range conditions a filter's comparisons give the scan planner.
//
// Index ranges. A candidate is a comparison of a field of the own row (possibly under UPPER or LOWER) with
// a value fixed during the scan (a constant, an outer row's field), in either operand order, or a field's
// IS [NOT] NULL test; candidates stand at the root or inside ANDs. A candidate gives one key column of a
// condition; the planner then takes the nodes of the conditions it chose out of the tree (the index range
// answers them) and gives them back after the scan, each to its place among the AND's operands. So a lent
// node must accept exactly the rows its range admits, which these rules keep:
//   - the comparison meets the field in the field's own storage type and the constant converts into it and
//     back unchanged, so ordering keys and comparing values agree; a text fits the field whole, and a
//     text comparison's case rule is the index column's;
//   - keys order NULL first (last on a descending column). A comparison with NULL semantics rejects NULL
//     rows, which a < or <= range admits: such a node is lent flagged (AdmitsRejectedNulls), and the planner
//     takes it out only when the range it scans shuts NULL keys out. Without NULL semantics NULL is the
//     lowest value and the ranges agree;
//   - an index that names one field twice shares one key slot for both columns: a column whose field an
//     earlier column already keys is never filled, and no node is lent twice to one condition.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRConverts.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRStrUtils.h"
#include "engine/sql/KVRExpressionEngine.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRLexer.h"
#include "platform/CodePage.h"
#include "platform/Collation.h"

namespace {

[[noreturn]] void RaiseNotAnIndexCondition() {
    throw EKVRException(errNotAnIndexCondition, "Expression node cannot give an index condition");
}

// ---- the operands of a candidate -------------------------------------------------------------------------

// A field of the row the scan reads.
TKVRExprNodeField* OwnRowField(TKVRExprNode* N) {
    auto* F = dynamic_cast<TKVRExprNodeField*>(N);
    return F && !F->OuterReference ? F : nullptr;
}

// The own row's field N stands for: N itself, or the field directly under UPPER or LOWER (CaseMap tells
// which; eoNone for the field itself).
TKVRExprNodeField* KeyedField(TKVRExprNode* N, TKVRExprOperator& CaseMap) {
    CaseMap = eoNone;
    if (TKVRExprNodeField* F = OwnRowField(N)) return F;
    if (!dynamic_cast<TKVRExprNodeStringFunction*>(N) || (N->Operator != eoUpper && N->Operator != eoLower) ||
        N->Children.size() != 1)
        return nullptr;
    TKVRExprNodeField* F = OwnRowField(N->Children[0].get());
    if (F) CaseMap = N->Operator;
    return F;
}

// A value that stays fixed while the scan runs: a constant or a field of the outer row.
bool IsFixedValue(TKVRExprNode* N) {
    if (dynamic_cast<TKVRExprNodeConst*>(N)) return true;
    auto* F = dynamic_cast<TKVRExprNodeField*>(N);
    return F && F->OuterReference;
}

// Whether the text V is its own upper- (lower-) case form by the collation's mapping, the one the UPPER
// and LOWER functions use.
bool IsOwnCaseForm(const TKVRVariant& V, TKVRExprOperator CaseMap) {
    if (V.IsNull() || !V.IsStringType()) return false;
    if (V.IsWideStringType()) {
        const std::u16string W = V.GetAsWideString();
        return (CaseMap == eoUpper ? UpperCaseWide(W) : LowerCaseWide(W)) == W;
    }
    const std::string S = V.GetAsString();
    return (CaseMap == eoUpper ? platform::UpperCaseA(S) : platform::LowerCaseA(S)) == S;
}

// The operands of a comparison an index can answer.
struct TKeyOperands {
    TKVRExprNode* Fixed = nullptr;       // the constant operand
    TKVRExprNodeField* Field = nullptr;  // the own row's field
    TKVRExprOperator CaseMap = eoNone;   // eoUpper / eoLower: the field stands under that function
    TKVRExprOperator Operator = eoNone;  // the comparison read as "field Operator constant"
};

// The operands of C; false when it has no constant operand or no field operand. When both operands
// qualify as the constant (or both as the field), the second is taken. Under UPPER (LOWER) the constant must
// be its own upper- (lower-) case form. Evaluates the constant operand (an outer field reads its row).
bool FindKeyOperands(TKVRExprNodeComparison& C, TKeyOperands& Out) {
    if (C.Quantifier != qfNone || C.Children.size() != 2) return false;
    TKVRExprNode* const Operands[2] = {C.Children[0].get(), C.Children[1].get()};
    int FixedAt = -1, FieldAt = -1;
    for (int I = 1; I >= 0 && FixedAt < 0; --I)
        if (IsFixedValue(Operands[I])) FixedAt = I;
    TKVRExprOperator CaseMap = eoNone;
    for (int I = 1; I >= 0 && FieldAt < 0; --I)
        if (I != FixedAt && KeyedField(Operands[I], CaseMap)) FieldAt = I;
    if (FixedAt < 0 || FieldAt < 0) return false;
    Out.Fixed = Operands[FixedAt];
    Out.Field = KeyedField(Operands[FieldAt], Out.CaseMap);
    // "5 < A" reads as "A > 5".
    Out.Operator = FieldAt == 0 ? C.Operator : ReverseComparison(C.Operator);
    return Out.CaseMap == eoNone || IsOwnCaseForm(Out.Fixed->Evaluate(), Out.CaseMap);
}

// ---- index columns -------------------------------------------------------------------------------------------

// Whether field F can key column ColumnNo of index IndexID. Column 0 starts a condition (a temporary index
// serves only its owner session); a later column extends an equality on the columns before it, and only
// with an equality (Equality) or IS NULL. F must be bound to a cursor, not of the BLOB family, and not keyed
// by an earlier column of the index already.
bool FieldKeysColumn(const TKVRExprNodeField& F, std::int32_t ColumnNo, TKVRScanOperator ScanOperator,
                     std::int32_t OwnerId, const IKVRScanIndexDefs& IndexDefs, std::int32_t IndexID, bool Equality) {
    if (!F.Cursor || F.FieldNo < 0 || F.FieldNo >= F.Cursor->FieldDefs.GetCount()) return false;
    if (IsBlobStorageType(F.StorageType)) return false;
    if (ColumnNo < 0 || ColumnNo >= IndexDefs.GetIndexColumnCount(IndexID)) return false;
    const std::string& Name = F.Cursor->FieldDefs.GetFieldDef(F.FieldNo).GetName();
    if (!SameObjectName(IndexDefs.GetIndexColumn(IndexID, ColumnNo).FieldName, Name)) return false;
    if (ColumnNo == 0) {
        const std::int32_t Owner = IndexDefs.GetIndexOwnerSessionID(IndexID);
        return Owner == -1 || Owner == OwnerId;
    }
    if (!Equality || ScanOperator != soEqual) return false;
    for (std::int32_t I = 0; I < ColumnNo; ++I)
        if (SameObjectName(IndexDefs.GetIndexColumn(IndexID, I).FieldName, Name)) return false;
    return true;
}

// The significant binary digits of a number of storage type T (an integer's magnitude, a float's
// mantissa; CURRENCY is carried in a double), and whether T is a signed integer; 0 for other types.
int NumberDigits(TKVRStorageType T, bool& SignedInteger) {
    SignedInteger = T == stShortInt || T == stSmallInt || T == stInteger || T == stLargeInt;
    switch (T) {
    case stShortInt: return 7;
    case stByte: return 8;
    case stSmallInt: return 15;
    case stWord: return 16;
    case stInteger: return 31;
    case stCardinal: return 32;
    case stLargeInt: return 63;
    case stSingle: return 24;
    case stDouble: case stCurrency: return 53;
    case stExtended: return 64;
    default: return 0;
    }
}

bool IsIntegerNumber(TKVRStorageType T) { return T >= stShortInt && T <= stCardinal; }

// Whether storage type Meet holds every value of storage type Own exactly and in the same order: then a
// comparison made in Meet orders a field of type Own as that field's keys order. An integer fits an integer
// type of enough digits (an unsigned one a signed or unsigned, a signed one only a signed) or a float of
// enough mantissa digits; a float fits a float of as many digits; a date fits a date-time.
bool HoldsEveryValueOf(TKVRStorageType Meet, TKVRStorageType Own) {
    if (Meet == Own) return true;
    if (Own == stDate) return Meet == stDateTime;
    bool OwnSigned = false, MeetSigned = false;
    const int OwnDigits = NumberDigits(Own, OwnSigned), MeetDigits = NumberDigits(Meet, MeetSigned);
    if (OwnDigits == 0 || MeetDigits == 0 || OwnDigits > MeetDigits) return false;
    if (!IsIntegerNumber(Meet)) return true;
    return IsIntegerNumber(Own) && (MeetSigned || !OwnSigned);
}

// Whether Value, compared with field F as a comparison with or without NULL semantics compares, can stand in
// F's key slot so that the key order gives the comparison's answer: a NULL only without NULL semantics
// (NULL is then the lowest value, as in keys); any other value must meet F in a type that holds every value
// of F's own storage type exactly (F's own type, or a wider number or date-time: LARGEINT meets DOUBLE in
// DOUBLE, which does not hold it, so such a comparison is left to the row test), convert into F's type and
// back unchanged, compare equal to that key as the comparison compares, and, for a text, fit the field whole
// and not be empty (an empty text is no value a key can tell from NULL).
bool KeySlotTakes(const TKVRExprNodeField& F, const TKVRVariant& Value, bool NullSemantics) {
    if (Value.IsNull()) return !NullSemantics;
    const TKVRStorageType Own = F.StorageType;
    const TKVRStorageType Given = Value.GetStorageType();
    if (IsStringStorageType(Own) || IsStringStorageType(Given)) {
        if (GetCommonStorageType(Own, Given, true) != Own) return false;
    } else if (!HoldsEveryValueOf(ComparisonType(Own, Given), Own)) {
        return false;
    }
    try {
        TKVRVariant Key;
        Key.Assign(Value, true);
        if (Given != Own) Key.CastTo(Own);
        if (Key.IsNull()) return false;
        if (IsStringStorageType(Own)) {
            const std::int32_t Length = Key.GetStringLength();
            if (Length <= 0 || Length > F.Cursor->FieldDefs.GetFieldDef(F.FieldNo).Size) return false;
        }
        // A date has many spellings: a text is read as the date it names, as the comparison reads it.
        if (IsStringStorageType(Given) && IsDateTimeStorageType(Own))
            return Key.Compare(Value, true, false, false) == crEqual;
        TKVRVariant Back;
        Back.Assign(Key, true);
        if (Given != Own) Back.CastTo(Given);
        return Back.Compare(Value, true, false, false) == crEqual && Key.Compare(Value, true, false, false) == crEqual;
    } catch (const host::Exception&) {
        return false;  // the value does not convert
    }
}

// The scan operator of "field Operator key" on an index whose first column runs as Descending says.
TKVRScanOperator ScanOperatorOf(TKVRExprOperator Operator, bool Descending) {
    switch (Operator) {
    case eoEqual: return soEqual;
    case eoGreater: return Descending ? soBefore : soAfter;
    case eoLess: return Descending ? soAfter : soBefore;
    case eoGreaterOrEqual: return Descending ? soBeforeOrEqual : soAfterOrEqual;
    case eoLessOrEqual: return Descending ? soAfterOrEqual : soBeforeOrEqual;
    default: return soNone;
    }
}

// Writes Value into F's slot of Condition's key (NULL sets the field's NULL bit) as the next key column;
// Node of Owner becomes one the condition answers.
void AddKeyColumn(TKVRScanSearchCondition& Condition, const TKVRExprNodeField& F, const TKVRVariant& Value,
                  IKVRScanExpression* Owner, TKVRExprNode* Node) {
    F.Cursor->SetFieldValue(Value, F.FieldNo, true, Condition.KeyBuffer());
    ++Condition.KeyFieldCount;
    Condition.AddSourceNode(Owner, Node);
}

// A new index condition on IndexID with a key buffer of Cursor's record size and no key column yet.
void StartCondition(TKVRScanSearchCondition& Condition, const TKVRCursor& Cursor, std::int32_t IndexID,
                    TKVRScanOperator ScanOperator, bool Partial) {
    Condition.AllocKeyBuffer(Cursor.RecordBufferSize);
    Condition.KeyFieldCount = 0;
    Condition.IndexID = IndexID;
    Condition.IsIndexCondition = true;
    Condition.OwnerExpression = nullptr;
    Condition.PartialKey = Partial;
    Condition.Operator = ScanOperator;
}

// With NULL semantics a comparison rejects NULL rows; a < or <= range admits the NULL keys (they sort
// first, and last on a descending column, where < and <= scan after the key). Such a condition still lends
// its node, flagged: the planner takes the node out only when the range it scans shuts NULL keys out.
bool RangeAdmitsRejectedNulls(const TKVRExprNodeComparison& C, TKVRExprOperator Operator) {
    return C.NullSemantics && (Operator == eoLess || Operator == eoLessOrEqual);
}

// The field an IS [NOT] NULL test keys, bound to a cursor; 38053 for another boolean node, 20254 without a
// bound field.
const TKVRExprNodeField* NullTestField(const TKVRExprNodeBoolean& B) {
    if (B.Operator != eoIsNull && B.Operator != eoIsNotNull) RaiseNotAnIndexCondition();
    TKVRExprOperator CaseMap;
    const TKVRExprNodeField* F = B.Children.size() == 1 ? KeyedField(B.Children[0].get(), CaseMap) : nullptr;
    if (!F || !F->Cursor) throw EKVRException(errScanNullFieldUnbound, "Pointer is nil");
    return F;
}

bool IsAnd(const TKVRExprNode* N) { return N && N->Operator == eoAnd && dynamic_cast<const TKVRExprNodeBoolean*>(N); }

bool IsCandidate(const TKVRExprNode* N) {
    if (dynamic_cast<const TKVRExprNodeComparison*>(N)) return true;
    return dynamic_cast<const TKVRExprNodeBoolean*>(N) && (N->Operator == eoIsNull || N->Operator == eoIsNotNull);
}

// The candidates of the tree under Root in text order: Root and, through ANDs, their operands.
void CollectCandidates(TKVRExprNode* Root, std::vector<TKVRExprNode*>& Out) {
    std::vector<TKVRExprNode*> Stack;
    if (Root) Stack.push_back(Root);
    while (!Stack.empty()) {
        TKVRExprNode* N = Stack.back();
        Stack.pop_back();
        if (IsAnd(N)) {
            for (auto It = N->Children.rbegin(); It != N->Children.rend(); ++It) Stack.push_back(It->get());
        } else if (IsCandidate(N)) {
            Out.push_back(N);
        }
    }
}

bool IsLentTo(const TKVRScanSearchCondition& Condition, const IKVRScanExpression* Owner, const TKVRExprNode* Node) {
    return std::any_of(Condition.SourceNodes.begin(), Condition.SourceNodes.end(),
                       [&](const auto& P) { return P.first == Owner && P.second == Node; });
}

// The lexer of a text parsed without a statement: it lives only while the text is parsed, and the
// expression forgets it with it, so that no pointer to it is left behind.
class TPrivateLexer {
public:
    TPrivateLexer(TKVRExpression& E, std::string_view Text, bool NoParameters)
        : Lexer(std::string(Text), NoParameters, nullptr), FE(E) {}
    ~TPrivateLexer() { FE.Lexer = nullptr; }
    TPrivateLexer(const TPrivateLexer&) = delete;
    TPrivateLexer& operator=(const TPrivateLexer&) = delete;

    TKVRLexer Lexer;

private:
    TKVRExpression& FE;
};

// The host value a Locate key takes for a field of storage type FieldType: an INTEGER or DOUBLE given for a
// date, time or date-time field is a host date-time number.
void SetLocateKey(TKVRVariant& Key, const host::TVariant& Given, TKVRStorageType FieldType) {
    if (IsDateTimeStorageType(FieldType)) {
        if (Given.Is<std::int32_t>()) return Key.SetAsVariant(host::TVarDate{static_cast<double>(Given.Get<std::int32_t>())});
        if (Given.Is<double>()) return Key.SetAsVariant(host::TVarDate{Given.Get<double>()});
    }
    Key.SetAsVariant(Given);
}

// "FieldName = / Operator Value" of a field on Cursor (bound when there is one), NULL semantics off.
std::unique_ptr<TKVRExprNodeComparison> FieldComparison(TKVRCursor* Cursor, std::string_view FieldName,
                                                        TKVRExprOperator Operator, bool CaseInsensitive,
                                                        bool Partial, std::unique_ptr<TKVRExprNodeConst> Value) {
    auto Field = std::make_unique<TKVRExprNodeField>(std::string(), std::string(FieldName));
    if (Cursor) Field->BindToCursor(Cursor, nullptr, nullptr);
    auto C = std::make_unique<TKVRExprNodeComparison>(Operator, CaseInsensitive, Partial, std::move(Field),
                                                      std::move(Value));
    C->NullSemantics = 0;
    return C;
}

}  // namespace

// ---- nodes ----------------------------------------------------------------------------------------------------

bool TKVRExprNode::CanUseIndexColumn(std::int32_t, TKVRScanOperator, std::int32_t, const IKVRScanIndexDefs&,
                                     std::int32_t) {
    return false;
}
void TKVRExprNode::AddScanCondition(TKVRScanSearchConditionArray&, const IKVRScanIndexDefs&, std::int32_t,
                                    IKVRScanExpression*) {
    RaiseNotAnIndexCondition();
}
void TKVRExprNode::AddScanConditionColumn(TKVRScanSearchCondition&, const IKVRScanIndexDefs&, IKVRScanExpression*) {
    RaiseNotAnIndexCondition();
}

bool TKVRExprNodeComparison::CanUseIndexColumn(std::int32_t ColumnNo, TKVRScanOperator ScanOperator,
                                               std::int32_t OwnerId, const IKVRScanIndexDefs& IndexDefs,
                                               std::int32_t IndexID) {
    if (PartialCompare) return false;
    if (Operator != eoEqual && Operator != eoGreater && Operator != eoLess && Operator != eoGreaterOrEqual &&
        Operator != eoLessOrEqual)
        return false;
    try {
        TKeyOperands O;
        if (!FindKeyOperands(*this, O)) return false;
        TKVRExprNodeField& F = *O.Field;
        if (!FieldKeysColumn(F, ColumnNo, ScanOperator, OwnerId, IndexDefs, IndexID, O.Operator == eoEqual))
            return false;
        // Under UPPER or LOWER the comparison becomes case-insensitive once it gives a key.
        const bool NoCase = O.CaseMap != eoNone || CaseInsensitive;
        if (IsStringStorageType(F.StorageType) && IndexDefs.GetIndexColumn(IndexID, ColumnNo).CaseInsensitive != NoCase)
            return false;
        return KeySlotTakes(F, O.Fixed->Evaluate(), NullSemantics != 0);
    } catch (const host::Exception&) {
        return false;  // an outer row's value that cannot be read now
    }
}

void TKVRExprNodeComparison::AddScanCondition(TKVRScanSearchConditionArray& Conditions,
                                              const IKVRScanIndexDefs& IndexDefs, std::int32_t IndexID,
                                              IKVRScanExpression* Owner) {
    TKeyOperands O;
    if (!FindKeyOperands(*this, O)) throw EKVRException(errScanOperandMissing, "Pointer is nil");
    if (!O.Field->Cursor) throw EKVRException(errScanFieldUnbound, "Pointer is nil");
    if (IndexDefs.GetIndexColumnCount(IndexID) <= 0)
        throw EKVRException(errScanIndexNoColumns, "Invalid index for search");
    TKVRScanSearchCondition C;
    StartCondition(C, *O.Field->Cursor, IndexID,
                   ScanOperatorOf(O.Operator, IndexDefs.GetIndexColumn(IndexID, 0).Descending), PartialCompare != 0);
    if (O.CaseMap != eoNone) CaseInsensitive = 1;
    AddKeyColumn(C, *O.Field, O.Fixed->Evaluate(), Owner, this);
    C.AdmitsRejectedNulls = RangeAdmitsRejectedNulls(*this, O.Operator);
    Conditions.AddCondition(C);
}

void TKVRExprNodeComparison::AddScanConditionColumn(TKVRScanSearchCondition& Condition, const IKVRScanIndexDefs&,
                                                    IKVRScanExpression* Owner) {
    TKeyOperands O;
    if (!FindKeyOperands(*this, O)) throw EKVRException(errScanOperandMissing, "Pointer is nil");
    if (!O.Field->Cursor) throw EKVRException(errScanFieldUnbound, "Pointer is nil");
    if (O.CaseMap != eoNone) CaseInsensitive = 1;
    AddKeyColumn(Condition, *O.Field, O.Fixed->Evaluate(), Owner, this);
    if (RangeAdmitsRejectedNulls(*this, O.Operator)) Condition.AdmitsRejectedNulls = true;
}

bool TKVRExprNodeBoolean::CanUseIndexColumn(std::int32_t ColumnNo, TKVRScanOperator ScanOperator,
                                            std::int32_t OwnerId, const IKVRScanIndexDefs& IndexDefs,
                                            std::int32_t IndexID) {
    if ((Operator != eoIsNull && Operator != eoIsNotNull) || Children.size() != 1) return false;
    TKVRExprOperator CaseMap;
    const TKVRExprNodeField* F = KeyedField(Children[0].get(), CaseMap);
    return F && FieldKeysColumn(*F, ColumnNo, ScanOperator, OwnerId, IndexDefs, IndexID, Operator == eoIsNull);
}

void TKVRExprNodeBoolean::AddScanCondition(TKVRScanSearchConditionArray& Conditions,
                                           const IKVRScanIndexDefs& IndexDefs, std::int32_t IndexID,
                                           IKVRScanExpression* Owner) {
    const TKVRExprNodeField* F = NullTestField(*this);
    if (IndexDefs.GetIndexColumnCount(IndexID) <= 0)
        throw EKVRException(errScanNullIndexNoColumns, "Invalid index for search");
    // NULL sorts first in index order: the rows after a NULL key are those that are not NULL.
    const bool Descending = IndexDefs.GetIndexColumn(IndexID, 0).Descending;
    TKVRScanSearchCondition C;
    StartCondition(C, *F->Cursor, IndexID, Operator == eoIsNull ? soEqual : Descending ? soBefore : soAfter,
                   PartialCompare != 0);
    AddKeyColumn(C, *F, TKVRVariant(F->StorageType), Owner, this);
    Conditions.AddCondition(C);
}

void TKVRExprNodeBoolean::AddScanConditionColumn(TKVRScanSearchCondition& Condition, const IKVRScanIndexDefs&,
                                                 IKVRScanExpression* Owner) {
    const TKVRExprNodeField* F = NullTestField(*this);
    AddKeyColumn(Condition, *F, TKVRVariant(F->StorageType), Owner, this);
}

// ---- filters, Locate keys, field conditions and defaults ----------------------------------------------------

void TKVRExpression::ParseFilter(TKVRCursor* ACursor, std::string_view FilterText, bool ACaseInsensitive,
                                 bool APartialCompare) {
    Clear();
    Cursor = ACursor;
    CaseInsensitive = ACaseInsensitive;
    PartialCompare = APartialCompare;
    Standalone = 1;
    // Parameters are processed with no list, so any parameter raises 30358 while the text is split.
    TPrivateLexer Private(*this, FilterText, false);
    TKVRLexer& L = Private.Lexer;
    if (!L.GetNextCommand()) throw EKVRException(errBlankFilter, "Blank SQL command");
    ParseSearchCondition(nullptr, L);
    // A filter is one condition: whatever follows would otherwise be dropped without a word.
    TToken Rest;
    bool Left = L.GetCurrentToken(Rest);
    if (!Left && L.CommandCount() > 1) {
        L.SetCurrentCommand(1);
        Left = L.GetCurrentToken(Rest);
    }
    if (Left) {
        Clear();
        throw EKVRException::Fmt(errFilterTrailingText, "End of filter expected, but '%s' found at line %d, column %d",
                                 {Rest.Text, Rest.Line, Rest.Column});
    }
}

void TKVRExpression::PrepareLocate(TKVRCursor* ACursor, std::string_view KeyFieldNames,
                                   const host::TVariant& KeyValues, bool ACaseInsensitive, bool PartialKey) {
    Clear();
    Cursor = ACursor;
    NullSemantics = 0;
    Standalone = 1;
    std::vector<std::string> Names;
    SplitFieldNames(Names, KeyFieldNames);
    const bool IsArray = host::VarIsArray(KeyValues);
    const std::int32_t Low = IsArray ? host::VarArrayLowBound(KeyValues) : 0;
    const std::int32_t Count = IsArray ? host::VarArrayHighBound(KeyValues) - Low + 1 : 1;
    if (static_cast<std::int32_t>(Names.size()) != Count)
        throw EKVRException::Fmt(errLocateKeyCount, "Count of FieldNames (%d) not equal counts of KeyValues (%d)",
                                 {static_cast<std::int32_t>(Names.size()), Count});
    std::unique_ptr<TKVRExprNode> Tree;
    if (IsArray) Tree = std::make_unique<TKVRExprNodeBoolean>(eoAnd, true, false);
    for (std::int32_t I = 0; I < Count; ++I) {
        auto Key = std::make_unique<TKVRExprNodeConst>();
        std::unique_ptr<TKVRExprNodeComparison> C =
            FieldComparison(Cursor, Names[static_cast<std::size_t>(I)], eoEqual, ACaseInsensitive, PartialKey, nullptr);
        const auto& Field = static_cast<const TKVRExprNodeField&>(*C->Children[0]);
        SetLocateKey(Key->Value, IsArray ? host::VarArrayGet(KeyValues, Low + I) : KeyValues, Field.StorageType);
        C->Children.push_back(std::move(Key));
        if (!IsArray) Tree = std::move(C);
        else Tree->Children.push_back(std::move(C));
    }
    Root = std::move(Tree);
    if (Cursor) {
        Root->Prepare();
        FPreparedRoot = Root.get();
    }
}

void TKVRExpression::PrepareFieldCondition(TKVRCursor* ACursor, std::string_view FieldName, const TKVRVariant& AValue,
                                           TKVRExprOperator Operator) {
    Clear();
    Cursor = ACursor;
    NullSemantics = 0;
    Standalone = 1;
    auto Value = std::make_unique<TKVRExprNodeConst>();
    Value->Value.Assign(AValue, true);
    Root = FieldComparison(Cursor, FieldName, Operator, false, false, std::move(Value));
    if (Cursor) {
        Root->Prepare();
        FPreparedRoot = Root.get();
    }
}

bool TKVRExpression::TryParse(std::string_view Text) {
    Clear();
    Standalone = 1;
    try {
        TPrivateLexer Private(*this, Text, true);
        TKVRLexer& L = Private.Lexer;
        if (!L.GetNextCommand()) return false;
        ParseValueExpression(nullptr, L);
        TToken Rest;
        return Root && L.CommandCount() == 1 && !L.GetCurrentToken(Rest);
    } catch (...) {
        return false;  // any failure to split or parse: not one value expression
    }
}

std::unique_ptr<TKVRExpression> ParseExpressionDefault(const TKVRVariant& DefaultValue) {
    try {
        if (DefaultValue.IsNull() || !DefaultValue.IsStringType()) return nullptr;
        const std::u16string Text = DefaultValue.GetAsWideString();
        if (Text.empty()) return nullptr;
        auto E = std::make_unique<TKVRExpression>();
        // A field reference ("Smith") is a literal, as is a value whose text is the default's own ("5").
        if (!E->TryParse(platform::WideToAnsi(Text)) || E->HasFieldOperand()) return nullptr;
        // A NULL text reads as the empty text; a NULL of another type cannot be read as text.
        const TKVRVariant* V = E->GetValue(true);
        if (!V || V->GetAsWideString() == Text) return nullptr;
        return E;
    } catch (...) {
        return nullptr;  // a default that cannot be evaluated is a literal
    }
}

bool TKVRExpression::IsExpressionDefault(const TKVRVariant& DefaultValue) {
    return ParseExpressionDefault(DefaultValue) != nullptr;
}

// ---- index ranges ------------------------------------------------------------------------------------------------

void TKVRExpression::AddScanConditions(const IKVRScanIndexDefs& IndexDefs, TKVRScanSearchConditionArray& Conditions,
                                       std::int32_t OwnerId) {
    std::vector<TKVRExprNode*> Candidates;
    CollectCandidates(Root.get(), Candidates);
    for (TKVRExprNode* N : Candidates)
        for (std::int32_t P = 0; P < IndexDefs.GetIndexCount(); ++P) {
            const std::int32_t IndexID = IndexDefs.GetIndexID(P);
            if (N->CanUseIndexColumn(0, soNone, OwnerId, IndexDefs, IndexID))
                N->AddScanCondition(Conditions, IndexDefs, IndexID, this);
        }
}

bool TKVRExpression::ExtendScanCondition(TKVRScanSearchCondition& Condition, const IKVRScanIndexDefs& IndexDefs) {
    if (!Condition.IsIndexCondition || Condition.KeyFieldCount >= IndexDefs.GetIndexColumnCount(Condition.IndexID))
        return false;
    std::vector<TKVRExprNode*> Candidates;
    CollectCandidates(Root.get(), Candidates);
    for (TKVRExprNode* N : Candidates) {
        if (IsLentTo(Condition, this, N)) continue;
        if (N->CanUseIndexColumn(Condition.KeyFieldCount, Condition.Operator, -1, IndexDefs, Condition.IndexID)) {
            N->AddScanConditionColumn(Condition, IndexDefs, this);
            return true;
        }
    }
    return false;
}

void TKVRExpression::RemoveConditionNodes(TKVRScanSearchConditionArray& Conditions, std::int32_t First,
                                          std::int32_t Second, TKVRConditionNodes& Removed) {
    const IKVRScanExpression* Self = this;
    for (const std::int32_t At : {First, Second == First ? -1 : Second}) {
        if (At < 0 || At >= Conditions.Count()) continue;
        for (const auto& Source : Conditions[At]->SourceNodes) {
            if (Source.first != Self) continue;
            TKVRExprNode* const Node = Source.second;
            // A node may be lent to both conditions, or lie deeper than the root's operands: only what is
            // in the tree's top level now is taken out, each node once. Room to name it is made first, so
            // that no node leaves the tree unnamed.
            Removed.reserve(Removed.size() + 1);
            FLentFrom.reserve(FLentFrom.size() + 1);
            bool Taken = false;
            std::size_t From = SIZE_MAX;
            if (Root.get() == Node) {
                (void)Root.release();
                Taken = true;
            } else if (Root) {
                auto& C = Root->Children;
                const auto It = std::find_if(C.begin(), C.end(), [&](const auto& P) { return P.get() == Node; });
                if (It != C.end()) {
                    From = static_cast<std::size_t>(It - C.begin());
                    (void)It->release();
                    C.erase(It);
                    Taken = true;
                }
            }
            if (Taken) {
                FLentFrom.emplace_back(Node, From);
                Removed.emplace_back(this, Node);
            }
        }
    }
}

bool TKVRExpression::DependsOnRecordOnly() const {
    std::vector<const TKVRExprNode*> Stack;
    if (Root) Stack.push_back(Root.get());
    while (!Stack.empty()) {
        const TKVRExprNode* N = Stack.back();
        Stack.pop_back();
        switch (N->Operator) {
        case eoSysDate: case eoCurrentDate: case eoCurrentTime: case eoRowNum: case eoRand: case eoLastAutoInc:
            return false;
        default: break;
        }
        if (dynamic_cast<const TKVRExprNodeSubquery*>(N)) return false;
        if (const auto* F = dynamic_cast<const TKVRExprNodeField*>(N); F && F->OuterReference) return false;
        for (const auto& C : N->Children)
            if (C) Stack.push_back(C.get());
    }
    return true;
}

void TKVRExpression::AddConditionNode(TKVRExprNode* Node) {
    // Whatever raises here raises before the tree takes the node: it is never freed while a condition
    // still names it.
    if (!Node) return;
    // The place it left from, when it left through RemoveConditionNodes.
    std::size_t From = SIZE_MAX;
    const auto Lent = std::find_if(FLentFrom.rbegin(), FLentFrom.rend(), [Node](const auto& P) { return P.first == Node; });
    const bool Known = Lent != FLentFrom.rend();
    if (Known) From = Lent->second;
    if (!Root) {
        Root.reset(Node);
    } else if (IsAnd(Root.get())) {
        auto& C = Root->Children;
        C.reserve(C.size() + 1);
        const std::size_t At = Known && From != SIZE_MAX ? std::min(From, C.size()) : C.size();
        C.emplace(C.begin() + static_cast<std::ptrdiff_t>(At), Node);
    } else {
        // A root that is no AND never lent a node of its own; joining keeps both conditions.
        auto And = std::make_unique<TKVRExprNodeBoolean>(eoAnd, true, false);
        And->Children.reserve(2);
        And->Children.push_back(std::move(Root));
        And->Children.emplace_back(Node);
        Root = std::move(And);
    }
    if (Known) FLentFrom.erase(std::prev(Lent.base()));
}
