/*
 * Evaluates the node trees that a parsed SQL expression becomes: constants, field reads,
 * comparisons, boolean connectives and predicates, truth tests, arithmetic, concatenation,
 * aggregates and sub-queries, all owned by a TKVRExpression through its Root. A TKVRExpression
 * parses through TKVRExpressionParser, is bound to a cursor or a relational operator (binding also
 * runs Prepare), and is then evaluated once per row; an aggregate tree is instead reset per group,
 * accumulated per row and evaluated once at the group's end. Conditions are split apart after
 * parsing: AND parts move down into operators (PushDownConditions), equi-join pairs are taken out
 * (ExtractJoinFields), and ROWNUM/RAND parts are split off. Sub-queries run through the statement
 * engine registered in a process-wide pointer, and OR chains are walked through a per-thread
 * scratch list. Destruction, cloning, OR dumps and scope settling walk the tree with explicit
 * stacks, so deep trees do not recurse per level.
 */
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRExpressionValues.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/foundation/KVRConverts.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRStream.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/sql/KVRExpressionParser.h"
#include "engine/sql/KVRRelationalAlgebra.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "host/HostDateTime.h"
#include "platform/CodePage.h"

using kvrexpr::RaiseUnknownOperator;
using kvrexpr::SetLogical;
using kvrexpr::SetNullOf;

namespace {

// The single statement engine for the process, set by RegisterStatementEngine; sub-query nodes
// reach it through StatementEngine(), which raises errNoStatementEngine while it is null.
IKVRStatementEngine* GStatementEngine = nullptr;

// True for the numeric storage types other than the floating and currency ones: stInteger and
// stLargeInt qualify, stDouble does not. SUM uses this to decide whether to add up in LARGEINT.
bool IsIntegerKind(TKVRStorageType T) {
    return IsNumericStorageType(T) && T != stSingle && T != stDouble && T != stExtended && T != stCurrency;
}

// Upper-cases through platform::AsciiUpper one char at a time; the name lists of
// ReferencesOnlyFields are built with it and written names are compared with it, so both sides are
// in the same case.
std::string UpperAscii(std::string_view S) {
    std::string R(S);
    for (char& C : R) C = platform::AsciiUpper(C);
    return R;
}

// Points a cursor's current record at another buffer for a while (nothing without a cursor or a buffer);
// the record it had comes back, also when the work raises.
class TCurrentRecordSwap {
public:
    // FCursor stays null when Buffer is null (and when C is null), so the destructor has nothing
    // to restore and the cursor's record is left as it was.
    TCurrentRecordSwap(TKVRCursor* C, std::uint8_t* Buffer) : FCursor(Buffer ? C : nullptr) {
        if (!FCursor) return;
        FSaved = FCursor->CurrentRecord;
        FCursor->CurrentRecord = Buffer;
    }
    ~TCurrentRecordSwap() {
        if (FCursor) FCursor->CurrentRecord = FSaved;
    }
    TCurrentRecordSwap(const TCurrentRecordSwap&) = delete;
    TCurrentRecordSwap& operator=(const TCurrentRecordSwap&) = delete;

private:
    TKVRCursor* FCursor;
    std::uint8_t* FSaved = nullptr;
};

// The constant's value in the form the tree dumps show it.
std::string DumpValue(const TKVRVariant& V) {
    const TKVRStorageType T = V.GetStorageType();
    // A NULL of integer or unknown type prints as bare NULL, any other type as NULL:typename, so
    // typed NULL constants stay apart in a dump.
    if (V.IsNull()) return T == stInteger || T == stUnknown ? "NULL" : "NULL:" + std::string(StorageTypeName(T));
    switch (T) {
    case stInteger: return std::to_string(V.GetAsInteger());
    case stLargeInt: return std::to_string(V.GetAsLargeInt()) + "L";
    case stDouble: {
        char Buf[64];
        // %.17g prints enough digits to tell any two doubles apart; the D suffix marks the type,
        // as L does for LARGEINT.
        std::snprintf(Buf, sizeof Buf, "%.17g", V.GetAsDouble());
        return std::string(Buf) + "D";
    }
    case stChar: case stString: return "'" + V.GetAsString() + "'";
    case stWideChar: case stWideString: return "N'" + V.GetAsString() + "'";
    case stLogical: return V.GetAsBoolean() ? "TRUE" : "FALSE";
    case stDate: return "DATE'" + host::FormatDateTime("yyyy-mm-dd", V.GetAsDate()) + "'";
    case stTime: return "TIME'" + host::FormatDateTime("hh:nn:ss", V.GetAsTime()) + "'";
    case stDateTime: return "TIMESTAMP'" + host::FormatDateTime("yyyy-mm-dd hh:nn:ss", V.GetAsDateTime()) + "'";
    default: return std::string(StorageTypeName(T)) + ":" + V.GetAsString();
    }
}

}  // namespace

// ---- routines ------------------------------------------------------------------------------------------------

std::string_view ExprOperatorToText(TKVRExprOperator Operator) {
    // Any operator not listed here gives "unknown"; the Dump methods of IN, BETWEEN and EXISTS
    // nodes put in their own heads instead.
    switch (Operator) {
    case eoEqual: return "=";
    case eoNotEqual: return "<>";
    case eoGreater: return ">";
    case eoLess: return "<";
    case eoGreaterOrEqual: return ">=";
    case eoLessOrEqual: return "<=";
    case eoNot: return "NOT";
    case eoAnd: return "AND";
    case eoOr: return "OR";
    case eoLike: return "LIKE";
    case eoNotLike: return "NOT LIKE";
    case eoIsNull: return "IS NULL";
    case eoIsNotNull: return "IS NOT NULL";
    case eoAdd: return "+";
    case eoNegate: return "-";
    case eoMultiply: return "*";
    case eoDivide: return "/";
    case eoConcat: return "||";
    case eoUpper: return "UPPER";
    case eoLower: return "LOWER";
    case eoTrim: return "TRIM";
    case eoLTrim: return "LTRIM";
    case eoRTrim: return "RTRIM";
    case eoSum: return "SUM";
    case eoAvg: return "AVG";
    case eoMin: return "MIN";
    case eoMax: return "MAX";
    case eoCount: return "COUNT";
    case eoCountAll: return "COUNT(*)";
    default: return "unknown";
    }
}

// Splits on ';', trims bytes up to the space character off both ends and upper-cases each item.
// For example " a ; B;" gives A then B: the second item ends at the last ';', and the next start
// equals the size, so a trailing ';' adds no item. ";;" in the middle does add an empty item. An
// empty Text gives an empty list.
void SplitFieldNames(std::vector<std::string>& List, std::string_view Text) {
    List.clear();
    std::size_t Start = 0;
    while (Start < Text.size()) {
        std::size_t End = Text.find(';', Start);
        if (End == std::string_view::npos) End = Text.size();
        std::string_view Item = Text.substr(Start, End - Start);
        while (!Item.empty() && static_cast<unsigned char>(Item.front()) <= ' ') Item.remove_prefix(1);
        while (!Item.empty() && static_cast<unsigned char>(Item.back()) <= ' ') Item.remove_suffix(1);
        List.push_back(UpperAscii(Item));
        Start = End + 1;
    }
}

// The operator that holds with the operands swapped: a > b is b < a. = and <> stay as they are; a
// non-comparison gives eoNone.
TKVRExprOperator ReverseComparison(TKVRExprOperator Operator) {
    switch (Operator) {
    case eoEqual: case eoNotEqual: return Operator;
    case eoGreater: return eoLess;
    case eoLess: return eoGreater;
    case eoGreaterOrEqual: return eoLessOrEqual;
    case eoLessOrEqual: return eoGreaterOrEqual;
    default: return eoNone;
    }
}

// The complement under two-valued logic: NOT (a > b) is a <= b. A non-comparison gives eoNone.
TKVRExprOperator NegateComparison(TKVRExprOperator Operator) {
    switch (Operator) {
    case eoEqual: return eoNotEqual;
    case eoNotEqual: return eoEqual;
    case eoGreater: return eoLessOrEqual;
    case eoLessOrEqual: return eoGreater;
    case eoLess: return eoGreaterOrEqual;
    case eoGreaterOrEqual: return eoLess;
    default: return eoNone;
    }
}

// A plain store; storing null makes later sub-query runs raise, and BeginParse then skips looking
// up the query's names.
void RegisterStatementEngine(IKVRStatementEngine* Engine) noexcept { GStatementEngine = Engine; }
IKVRStatementEngine* GetStatementEngine() noexcept { return GStatementEngine; }

// ---- TKVRExprNode ----------------------------------------------------------------------------------------------

TKVRExprNode::TKVRExprNode(bool ACaseInsensitive, bool APartialCompare)
    : CaseInsensitive(ACaseInsensitive), PartialCompare(APartialCompare) {}

TKVRExprNode::TKVRExprNode(TKVRExprOperator AOperator, bool ACaseInsensitive, bool APartialCompare)
    : Operator(AOperator), CaseInsensitive(ACaseInsensitive), PartialCompare(APartialCompare) {}

// Null children are skipped, so Children holds only the given ones, in order: a node given A, null
// and C has two children, with C at index 1.
TKVRExprNode::TKVRExprNode(TKVRExprOperator AOperator, bool ACaseInsensitive, bool APartialCompare,
                           std::unique_ptr<TKVRExprNode> Child1, std::unique_ptr<TKVRExprNode> Child2,
                           std::unique_ptr<TKVRExprNode> Child3)
    : Operator(AOperator), CaseInsensitive(ACaseInsensitive), PartialCompare(APartialCompare) {
    for (auto* C : {&Child1, &Child2, &Child3})
        if (*C) Children.push_back(std::move(*C));
}

// Tears the subtree down with an explicit stack. Each popped node has its children moved onto the
// stack before it is destroyed, so its own destructor finds an empty list and returns at once.
// Recursion stays one level deep however deep the tree is; a long chain of * or / would otherwise
// recurse once per level.
TKVRExprNode::~TKVRExprNode() {
    if (Children.empty()) return;
    TNodes Pending = std::move(Children);
    while (!Pending.empty()) {
        std::unique_ptr<TKVRExprNode> N = std::move(Pending.back());
        Pending.pop_back();
        if (!N) continue;
        for (auto& C : N->Children) Pending.push_back(std::move(C));
        N->Children.clear();
    }
}

// Prepares the children first; comparison nodes then narrow their own constants, and boolean nodes
// walk OR chains without recursion.
void TKVRExprNode::Prepare() {
    for (auto& C : Children) C->Prepare();
}

// Only a sub-query node that has fetched a row answers with values; every other node answers null.
TKVRVariant* TKVRExprNode::GetRowValue(std::int32_t) { return nullptr; }

// True when any child is; with no children any_of over an empty list gives false.
bool TKVRExprNode::IsAggregated() const {
    return std::any_of(Children.begin(), Children.end(), [](const auto& C) { return C->IsAggregated(); });
}

void TKVRExprNode::ResetAggregates() {
    for (auto& C : Children) C->ResetAggregates();
}

void TKVRExprNode::Accumulate() {
    for (auto& C : Children) C->Accumulate();
}

// Passes the binding down unchanged; field and sub-query nodes are the ones that take it.
void TKVRExprNode::BindToAO(TKVRAO* AO, TKVRAO* OuterAO, TKVRCursor* OuterCursor) {
    for (auto& C : Children) C->BindToAO(AO, OuterAO, OuterCursor);
}

void TKVRExprNode::BindToCursor(TKVRCursor* Cursor, TKVRAO* AO, TKVRCursor* OuterCursor) {
    for (auto& C : Children) C->BindToCursor(Cursor, AO, OuterCursor);
}

void TKVRExprNode::SetRecordBuffer(const std::uint8_t* Buffer, bool IsOuter) {
    for (auto& C : Children) C->SetRecordBuffer(Buffer, IsOuter);
}

// Folds the children's types pairwise through GetCommonDataType, first child first. A node with no
// children, or a fold step that gives dtUnknown, raises errExprTypeUnknown.
TKVRDataType TKVRExprNode::GetDataType() {
    TKVRDataType T = dtUnknown;
    for (std::size_t I = 0; I < Children.size(); ++I) {
        const TKVRDataType C = Children[I]->GetDataType();
        T = I == 0 ? C : GetCommonDataType(T, C, false);
        if (T == dtUnknown) break;
    }
    if (T == dtUnknown) throw EKVRException::Fmt(errExprTypeUnknown, "Cannot determine expression type", {});
    return T;
}

// Only +, concatenation and CAST of a string type add up their children's sizes: 'abc' || 'de'
// gives 3 + 2 = 5. The sum is capped at MaxFieldSize and kept in 64 bits until the cap, so many
// large children cannot wrap. Other nodes answer 0.
std::int32_t TKVRExprNode::GetDataSize() {
    if (Operator != eoAdd && Operator != eoConcat && Operator != eoCast) return 0;
    if (!IsStringDataType(GetDataType())) return 0;
    std::int64_t Sum = 0;
    for (auto& C : Children) Sum += C->GetDataSize();
    return static_cast<std::int32_t>(std::min<std::int64_t>(Sum, TKVRFieldDef::MaxFieldSize));
}

// All children must resolve; a node with no children resolves anywhere.
bool TKVRExprNode::CanBeResolvedIn(TKVRAO* AO, TKVRAO* OuterAO, bool Flag, TKVRCursor* OuterCursor) {
    for (auto& C : Children)
        if (!C->CanBeResolvedIn(AO, OuterAO, Flag, OuterCursor)) return false;
    return true;
}

// Only comparison nodes can be equi-joins.
bool TKVRExprNode::IsEquiJoin(TKVRAO*, TKVRAO*) { return false; }

void TKVRExprNode::ResolveSelectListAliases(const TKVRFields& Items, std::int32_t LastIndex) {
    for (auto& C : Children) C->ResolveSelectListAliases(Items, LastIndex);
}

// A node with no fields in it answers true; the first child that fails ends the walk.
bool TKVRExprNode::ReferencesOnlyFields(const std::vector<std::string>& Names) {
    for (auto& C : Children)
        if (!C->ReferencesOnlyFields(Names)) return false;
    return true;
}

// Writes "(Head child child ...)", for example (+ A 1), with a space before each child.
std::string TKVRExprNode::DumpChildren(std::string_view Head) const {
    std::string S = "(";
    S += Head;
    for (const auto& C : Children) {
        S += ' ';
        S += C->Dump();
    }
    S += ')';
    return S;
}

std::string TKVRExprNode::Dump() const { return DumpChildren(ExprOperatorToText(Operator)); }

// Copies the tree node by node with an explicit stack of (source, copy) pairs. CloneNode copies
// only a node's own fields and the children are attached here, so cloning a deep tree does not
// recurse.
std::unique_ptr<TKVRExprNode> TKVRExprNode::Clone() const {
    std::unique_ptr<TKVRExprNode> Copy = CloneNode();
    std::vector<std::pair<const TKVRExprNode*, TKVRExprNode*>> Pending{{this, Copy.get()}};
    while (!Pending.empty()) {
        const auto [Source, Dest] = Pending.back();
        Pending.pop_back();
        Dest->Children.reserve(Source->Children.size());
        for (const auto& C : Source->Children) {
            Dest->Children.push_back(C->CloneNode());
            Pending.emplace_back(C.get(), Dest->Children.back().get());
        }
    }
    return Copy;
}

// ---- constants ---------------------------------------------------------------------------------------------------

TKVRDataType TKVRExprNodeConst::GetDataType() { return StorageTypeToDataType(Value.GetStorageType()); }

// The size in bytes: two per character for wide text, so N'abc' gives 6. NULL and non-text
// constants give 0.
std::int32_t TKVRExprNodeConst::GetDataSize() {
    if (Value.IsNull()) return 0;
    if (Value.IsWideStringType()) return Value.GetStringLength() * 2;
    if (Value.IsStringType()) return Value.GetStringLength();
    return 0;
}

std::string TKVRExprNodeConst::Dump() const { return DumpValue(Value); }

std::unique_ptr<TKVRExprNode> TKVRExprNodeConst::CloneNode() const {
    auto C = std::make_unique<TKVRExprNodeConst>();
    // An owned copy, so the clone does not depend on this node's buffer.
    C->Value.Assign(Value, true);
    return CloneInto(std::move(C));
}

// ---- fields -----------------------------------------------------------------------------------------------------

TKVRExprNodeField::TKVRExprNodeField(std::string ATableName, std::string AFieldName)
    : TKVRExprNode(false, false), TableName(std::move(ATableName)), FieldName(std::move(AFieldName)) {}

// Tries the written name, then the name the operator binding resolved to. For each name, the
// cursor's physical fields are tried first, then its projected fields, which map to a physical
// field number. Empty names are skipped; -1 when neither name is found.
std::int32_t TKVRExprNodeField::FindInCursor(const TKVRCursor& C) const {
    for (const std::string* Name : {&FieldName, &ResolvedName}) {
        if (Name->empty()) continue;
        const std::int32_t I = C.FieldDefs.IndexOfName(*Name);
        if (I >= 0) return I;
        if (const TKVRFieldDef* P = C.ProjectedFieldDefs.FindFieldDef(*Name)) return P->PhysicalFieldNo;
    }
    return -1;
}

// Takes the physical field's memory offset, type and size and the cursor's current record as the
// buffer. Precision is 0, since cursor fields carry none here.
void TKVRExprNodeField::BindToCursorField(TKVRCursor& C, std::int32_t PhysicalNo) {
    const TKVRFieldDef& F = C.FieldDefs.GetFieldDef(PhysicalNo);
    Cursor = &C;
    FieldNo = PhysicalNo;
    Offset = F.MemoryOffset;
    DataType = F.DataType;
    StorageType = DataTypeToStorageType(F.DataType);
    DataSize = F.MemoryDataSize;
    Precision = 0;
    RecordBuffer = C.CurrentRecord;
}

// An outer-reference field looks only at the outer cursor and then at the operator, and stays
// unbound without raising when neither has it (Evaluate then raises). Any other field drops both
// bindings, tries its own cursor and then the outer cursor, and raises errExprCursorFieldNotFound
// when neither has it. A null ACursor raises at once.
void TKVRExprNodeField::BindToCursor(TKVRCursor* ACursor, TKVRAO* AAO, TKVRCursor* OuterCursor) {
    if (!ACursor) throw EKVRException::Fmt(errBindWithoutCursor, "Value is Null", {});
    if (AAO) AO = nullptr;
    if (OuterCursor) Cursor = nullptr;
    if (OuterReference) {
        if (OuterCursor) {
            const std::int32_t I = FindInCursor(*OuterCursor);
            if (I >= 0) {
                BindToCursorField(*OuterCursor, I);
                return;
            }
        }
        // Falls back to an operator binding when the outer cursor lacks the field.
        std::int32_t Link = -1;
        if (AAO && FindInAO(AAO, FindFlag, &Link, nullptr)) BindToAO(AAO, nullptr, nullptr);
        return;
    }
    Cursor = nullptr;
    AO = nullptr;
    std::int32_t I = FindInCursor(*ACursor);
    if (I >= 0) {
        BindToCursorField(*ACursor, I);
        return;
    }
    if (OuterCursor && (I = FindInCursor(*OuterCursor)) >= 0) {
        // Found only in the outer row: it reads the outer record, so it takes the outer side's buffers.
        OuterReference = 1;
        BindToCursorField(*OuterCursor, I);
        return;
    }
    throw EKVRException::Fmt(errExprCursorFieldNotFound, "Field '%s' not found", {FieldName});
}

// Count receives the number of matches FindField reports, even when it is 0. LinkNo receives the
// first match. False when nothing matches.
bool TKVRExprNodeField::FindInAO(TKVRAO* Op, bool Flag, std::int32_t* LinkNo, std::int32_t* Count) const {
    std::vector<std::int32_t> Found;
    const std::int32_t N = Op->FindField(FieldName, TableName, Flag, &Found, false, false);
    if (Count) *Count = N;
    if (N <= 0 || Found.empty()) return false;
    if (LinkNo) *LinkNo = Found[0];
    return true;
}

// The own operator is tried before the outer one, and the first that has the field wins. FieldNo
// becomes the link index and Offset 0, and the cursor binding and buffer are cleared, so Evaluate
// reads through the operator. An outer reference may still fall back to the outer cursor;
// otherwise errExprAOFieldNotFound names table.field.
void TKVRExprNodeField::BindToAO(TKVRAO* AAO, TKVRAO* OuterAO, TKVRCursor* OuterCursor) {
    Cursor = nullptr;
    RecordBuffer = nullptr;
    for (TKVRAO* Op : {AAO, OuterAO}) {
        std::int32_t Link = -1;
        if (!Op || !FindInAO(Op, FindFlag, &Link, nullptr)) continue;
        const TKVRFieldLink& L = Op->FieldLinks.at(static_cast<std::size_t>(Link));
        AO = Op;
        FieldNo = Link;
        ResolvedName = L.Name;
        DataType = L.DataType;
        StorageType = DataTypeToStorageType(L.DataType);
        DataSize = L.Size;
        Precision = L.Precision;
        Offset = 0;
        return;
    }
    AO = nullptr;
    if (OuterReference && OuterCursor) {
        const std::int32_t I = FindInCursor(*OuterCursor);
        if (I >= 0) {
            BindToCursorField(*OuterCursor, I);
            return;
        }
    }
    throw EKVRException::Fmt(errExprAOFieldNotFound, "Field '%s' not found", {TableName + "." + FieldName});
}

void TKVRExprNodeField::SetRecordBuffer(const std::uint8_t* Buffer, bool IsOuter) {
    // A field takes only the buffer of its own side (outer-reference fields the outer one, others
    // the inner one), so one call over the tree updates one side and leaves the other's fields as
    // they are.
    if (IsOuter == static_cast<bool>(OuterReference)) RecordBuffer = Buffer;
}

// Reads the whole memo into memory while the cursor points at this field's buffer. The stream is
// closed at the end of the inner block, before the record buffer is released. A size below 0 or
// above INT32_MAX - 2 raises errMemoTooLarge.
void TKVRExprNodeField::ReadMemo(TKVRStorageType Type) {
    TKVRTableData* Table = Cursor ? Cursor->GetTableData() : nullptr;
    if (!Table) throw EKVRException::Fmt(errFieldWithoutSource, "Dataset and AO not assigned", {});
    // The stream is opened on the cursor's current record, which for a filter test is another buffer.
    std::string Bytes;
    {
        const TCurrentRecordSwap Swap(Cursor, const_cast<std::uint8_t*>(RecordBuffer));
        std::unique_ptr<TKVRLocalBLOBStream> Stream = Table->OpenBlobStream(*Cursor, false, FieldNo, bomRead);
        const std::int64_t Size = Stream->GetSize();
        if (Size < 0 || Size > INT32_MAX - 2)
            throw EKVRException::Fmt(errMemoTooLarge, "Memo field '%s' of %s bytes is too large to read as a value",
                                     {FieldName, std::to_string(Size)});
        Bytes.resize(static_cast<std::size_t>(Size));
        SetStreamPositionChecked(*Stream, errMemoRead, 0);
        ReadBufferFromStream(Bytes.data(), static_cast<std::int32_t>(Size), *Stream, errMemoRead);
    }
    Table->ReleaseRecordBuffer(const_cast<std::uint8_t*>(RecordBuffer));
    if (Type == stWideMemo) {
        // A wide memo holds UTF-16 text, two bytes (little-endian) a character.
        std::u16string W(Bytes.size() / 2, u'\0');
        // Two bytes per character, low byte first: 0x41 0x00 gives u'A'. Bytes.size() / 2 drops an
        // odd last byte, so 5 bytes give 2 characters.
        for (std::size_t I = 0; I < W.size(); ++I)
            W[I] = static_cast<char16_t>(static_cast<std::uint8_t>(Bytes[2 * I]) |
                                         (static_cast<std::uint8_t>(Bytes[2 * I + 1]) << 8));
        Value.Clear(stWideString);
        Value.SetAsWideString(W);
    } else {
        Value.Clear(stString);
        Value.SetAsString(Bytes);
    }
}

TKVRVariant& TKVRExprNodeField::Evaluate() {
    // A record buffer is read through a cursor binding (its offsets); a field bound to an operator reads the
    // operator's row whatever buffer it was handed.
    if (!RecordBuffer || !Cursor || FieldNo < 0) {
        if (AO && FieldNo != -1) {
            AO->GetFieldValue(Value, FieldNo, true);
            return Value;
        }
        throw EKVRException::Fmt(errFieldWithoutSource, "Dataset and AO not assigned", {});
    }
    // The field's NULL bit is read first. A NULL memo becomes a NULL string of the matching width,
    // so a NULL and a read memo report the same type.
    if (IsBitSet(FieldNo, RecordBuffer)) {
        SetNullOf(Value, StorageType == stMemo ? stString : StorageType == stWideMemo ? stWideString : StorageType);
        return Value;
    }
    if (StorageType == stMemo || StorageType == stWideMemo) {
        ReadMemo(StorageType);
        return Value;
    }
    // A fixed-size field: DataSize bytes at Offset in the record buffer, read as StorageType.
    Value.SetData(RecordBuffer + Offset, DataSize, StorageType, false);
    return Value;
}

TKVRDataType TKVRExprNodeField::GetDataType() {
    // Stays unknown until a binding sets it.
    if (DataType == dtUnknown) throw EKVRException::Fmt(errFieldTypeUnknown, "Cannot determine expression type", {});
    return DataType;
}

// The Scope set by SettleScopes for a push-down decides. Outside one (scUnknown), the own
// operator, the outer operator and the outer cursor are tried in turn, and OuterReference is set
// to match. A match must be exactly one (Count == 1), so a name found twice does not resolve. The
// Flag of a resolving test is kept for the later binding.
bool TKVRExprNodeField::CanBeResolvedIn(TKVRAO* AAO, TKVRAO* OuterAO, bool Flag, TKVRCursor* OuterCursor) {
    std::int32_t Count = 0;
    bool Resolves = false;
    switch (Scope) {
    case scOwn:
        // Settled against the own query: found in this operator or not at all, never as the outer row's.
        Resolves = AAO && (FindInAO(AAO, Flag, nullptr, &Count), Count == 1);
        break;
    // A value of the outer row is the same for every row of the own query, so any operator can
    // test it.
    case scOuter:
        Resolves = true;
        break;
    case scUnknown:
        OuterReference = 0;
        if (AAO && (FindInAO(AAO, Flag, nullptr, &Count), Count == 1)) {
            Resolves = true;
        } else if (OuterAO && (FindInAO(OuterAO, Flag, nullptr, &Count), Count == 1)) {
            Resolves = true;
            OuterReference = 1;
        } else if (OuterCursor && FindInCursor(*OuterCursor) >= 0) {
            Resolves = true;
            OuterReference = 1;
        }
        break;
    }
    if (Resolves) FindFlag = Flag;
    return Resolves;
}

// Looks at items 0..LastIndex, capped at the list's count. The first plain-column item whose alias
// matches the written field name (and whose table matches, when one is written) gives the field
// its column and table. With SELECT a AS x ... the field x becomes a. Expression and * items are
// skipped.
void TKVRExprNodeField::ResolveSelectListAliases(const TKVRFields& Items, std::int32_t LastIndex) {
    const std::int32_t N = std::min(LastIndex + 1, Items.Count());
    for (std::int32_t I = 0; I < N; ++I) {
        const TKVRSelectListItem& It = Items[I];
        if (It.IsExpression || It.AllFields || !SameObjectName(It.Alias, FieldName)) continue;
        if (!TableName.empty() && !SameObjectName(It.TableName, TableName)) continue;
        FieldName = It.FieldName;
        TableName = It.TableName;
        return;
    }
}

bool TKVRExprNodeField::ReferencesOnlyFields(const std::vector<std::string>& Names) {
    // A value of the enclosing query's row is the same for every row of a group.
    if (OuterReference) return true;
    // Bound to an operator, the field is the link it resolved to: a column of another table that shares
    // the written name is another column.
    const std::string& Name = AO && !ResolvedName.empty() ? ResolvedName : FieldName;
    // The names in the list are upper-case, so the field's name is upper-cased before the lookup.
    return std::find(Names.begin(), Names.end(), UpperAscii(Name)) != Names.end();
}

// The bindings are copied along with the names, so the copy can be evaluated without being bound
// again.
std::unique_ptr<TKVRExprNode> TKVRExprNodeField::CloneNode() const {
    auto C = std::make_unique<TKVRExprNodeField>(TableName, FieldName);
    C->Cursor = Cursor;
    C->AO = AO;
    C->RecordBuffer = RecordBuffer;
    C->ResolvedName = ResolvedName;
    C->FieldNo = FieldNo;
    C->Offset = Offset;
    C->DataType = DataType;
    C->StorageType = StorageType;
    C->DataSize = DataSize;
    C->Precision = Precision;
    C->OuterReference = OuterReference;
    C->FindFlag = FindFlag;
    return CloneInto(std::move(C));
}

std::string TKVRExprNodeField::Dump() const { return TableName.empty() ? FieldName : TableName + "." + FieldName; }

namespace {

bool IsField(const TKVRExprNode* N) { return dynamic_cast<const TKVRExprNodeField*>(N) != nullptr; }

}  // namespace

// ---- comparisons ----------------------------------------------------------------------------------------------------

void TKVRExprNodeComparison::Prepare() {
    // Children are prepared first. For a field of known type facing a constant, in either order, a
    // wide constant is cast to narrow text when the field holds narrow text, so the comparison
    // runs at the field's width. FPrepared stops further narrowing once a typed field has been
    // seen.
    TKVRExprNode::Prepare();
    if (FPrepared || Children.size() != 2) return;
    for (int I = 0; I < 2; ++I) {
        auto* F = dynamic_cast<TKVRExprNodeField*>(Children[I].get());
        auto* C = dynamic_cast<TKVRExprNodeConst*>(Children[1 - I].get());
        if (!F || !C || F->DataType == dtUnknown) continue;
        if (IsStringDataType(F->DataType) && !IsWideStringDataType(F->DataType) && C->Value.IsWideStringType())
            C->Value.CastTo(stString);
        FPrepared = true;
    }
    // Nothing to narrow: no field of a known type meets a constant here, nor will after another binding.
    if (!IsField(Children[0].get()) && !IsField(Children[1].get())) FPrepared = true;
}

// A quantified comparison hands the whole test to the sub-query on the right; otherwise both sides
// are compared once and the operator picks from the result.
TKVRVariant& TKVRExprNodeComparison::Evaluate() {
    TKVRVariant& L = Children[0]->Evaluate();
    if (Quantifier != qfNone) {
        auto* S = dynamic_cast<TKVRExprNodeSubquery*>(Children[1].get());
        if (!S) RaiseUnknownOperator(errComparisonUnknownOperator, Operator);
        SetLogical(Value, S->CompareQuantified(Operator, Quantifier, L));
        return Value;
    }
    TKVRVariant& R = Children[1]->Evaluate();
    const TKVRCompareResult C = L.Compare(R, NullSemantics, CaseInsensitive, PartialCompare);
    bool B;
    switch (Operator) {
    case eoEqual: B = C == crEqual; break;
    // With NullSemantics, <> holds only for a real ordering, so a result that is neither less nor
    // greater (such as one involving NULL) gives false. Without it, anything not equal gives true.
    case eoNotEqual: B = NullSemantics ? (C == crLess || C == crGreater) : C != crEqual; break;
    case eoGreater: B = C == crGreater; break;
    case eoLess: B = C == crLess; break;
    case eoGreaterOrEqual: B = C == crEqual || C == crGreater; break;
    case eoLessOrEqual: B = C == crEqual || C == crLess; break;
    default: RaiseUnknownOperator(errComparisonUnknownOperator, Operator);
    }
    SetLogical(Value, B);
    return Value;
}

// Holds for = between two own (not outer) fields, one found once in Left and the other once in
// Right. With A.x = B.y, x in Left and y in Right, W1 = 1 and W2 = 2, giving true; with both in
// Left it gives false. A name found more than once across the two sides raises ambiguous.
bool TKVRExprNodeComparison::IsEquiJoin(TKVRAO* Left, TKVRAO* Right) {
    if (Operator != eoEqual || Quantifier != qfNone || Children.size() != 2) return false;
    auto* F1 = dynamic_cast<TKVRExprNodeField*>(Children[0].get());
    auto* F2 = dynamic_cast<TKVRExprNodeField*>(Children[1].get());
    if (!F1 || !F2 || F1->OuterReference || F2->OuterReference) return false;
    auto Where = [&](TKVRExprNodeField* F, std::int32_t Code) {
        const std::int32_t InLeft = Left ? Left->FindField(F->FieldName, F->TableName, false, nullptr, true, false) : 0;
        const std::int32_t InRight =
            Right ? Right->FindField(F->FieldName, F->TableName, false, nullptr, true, false) : 0;
        if (InLeft + InRight > 1)
            throw EKVRException::Fmt(Code, "Ambiguous field reference to '%s'", {F->FieldName});
        // 1 for Left, 2 for Right, 0 for neither side.
        return InLeft == 1 ? 1 : InRight == 1 ? 2 : 0;
    };
    const int W1 = Where(F1, errAmbiguousFirstField);
    const int W2 = Where(F2, errAmbiguousSecondField);
    return W1 != 0 && W2 != 0 && W1 != W2;
}

std::unique_ptr<TKVRExprNode> TKVRExprNodeComparison::CloneNode() const {
    auto C = std::make_unique<TKVRExprNodeComparison>(Operator, CaseInsensitive, PartialCompare);
    C->NullSemantics = NullSemantics;
    C->Quantifier = Quantifier;
    return CloneInto(std::move(C));
}

// The flags go inside the parentheses: (= A 1 nocase). nullslow marks NullSemantics off.
std::string TKVRExprNodeComparison::Dump() const {
    std::string Head(ExprOperatorToText(Operator));
    if (Quantifier == qfAll) Head += " ALL";
    if (Quantifier == qfAny) Head += " ANY";
    std::string S = DumpChildren(Head);
    S.pop_back();
    if (PartialCompare) S += " partial";
    if (!NullSemantics) S += " nullslow";
    if (CaseInsensitive) S += " nocase";
    return S + ")";
}

// ---- boolean connectives and predicates ------------------------------------------------------------------------------

void TKVRExprNodeBoolean::Operands(std::vector<TKVRExprNode*>& Out) const {
    if (Operator != eoOr || Children.size() != 2) {
        for (const auto& C : Children) Out.push_back(C.get());
        return;
    }
    const TKVRExprNode* N = this;
    const std::size_t First = Out.size();
    // Only boolean nodes carry OR.
    while (N->Operator == eoOr && N->Children.size() == 2) {
        Out.push_back(N->Children[1].get());
        N = N->Children[0].get();
    }
    Out.push_back(const_cast<TKVRExprNode*>(N));
    std::reverse(Out.begin() + static_cast<std::ptrdiff_t>(First), Out.end());
}

namespace {

// Calls F for each operand of N (see TKVRExprNodeBoolean::Operands); F answers false to stop.
// Gives a walk the end of a shared scratch list and puts the list back to its size, also when the walk
// raises. Walks nest (an operand's own walk appends after ours), so entries are read by index.
class TScratch {
public:
    // Remembers the list's size at the start of a walk; the destructor cuts the list back to that
    // size.
    explicit TScratch(std::vector<TKVRExprNode*>& List) : FList(List), FBase(List.size()) {}
    ~TScratch() { FList.resize(FBase); }
    std::size_t Base() const { return FBase; }

private:
    std::vector<TKVRExprNode*>& FList;
    std::size_t FBase;
};

// Reads the list by index, not by iterator: a nested walk inside Fn appends to the same vector and
// may reallocate it.
template <typename F>
bool ForEachOperand(const TKVRExprNodeBoolean& N, std::vector<TKVRExprNode*>& Scratch, F&& Fn) {
    const TScratch Guard(Scratch);
    N.Operands(Scratch);
    for (std::size_t I = Guard.Base(); I < Scratch.size(); ++I)
        if (!Fn(Scratch[I])) return false;
    return true;
}

// One list per thread, so walks on different threads never mix entries.
thread_local std::vector<TKVRExprNode*> GOperands;  // shared scratch of the walks; each restores its size

}  // namespace

// Runs Call on every operand; the lambda always answers true, so the walk never stops early.
#define KVR_EACH_OPERAND(Call) ForEachOperand(*this, GOperands, [&](TKVRExprNode* C) { Call; return true; })

void TKVRExprNodeBoolean::Prepare() { KVR_EACH_OPERAND(C->Prepare()); }
// The inner lambda answers false at the first aggregated operand, which stops the walk, and the
// outer ! turns that stop into true.
bool TKVRExprNodeBoolean::IsAggregated() const {
    return !ForEachOperand(*this, GOperands, [](TKVRExprNode* C) { return !C->IsAggregated(); });
}
void TKVRExprNodeBoolean::ResetAggregates() { KVR_EACH_OPERAND(C->ResetAggregates()); }
void TKVRExprNodeBoolean::Accumulate() { KVR_EACH_OPERAND(C->Accumulate()); }
void TKVRExprNodeBoolean::BindToAO(TKVRAO* AO, TKVRAO* OuterAO, TKVRCursor* OuterCursor) {
    KVR_EACH_OPERAND(C->BindToAO(AO, OuterAO, OuterCursor));
}
void TKVRExprNodeBoolean::BindToCursor(TKVRCursor* Cursor, TKVRAO* AO, TKVRCursor* OuterCursor) {
    KVR_EACH_OPERAND(C->BindToCursor(Cursor, AO, OuterCursor));
}
void TKVRExprNodeBoolean::SetRecordBuffer(const std::uint8_t* Buffer, bool IsOuter) {
    KVR_EACH_OPERAND(C->SetRecordBuffer(Buffer, IsOuter));
}
bool TKVRExprNodeBoolean::CanBeResolvedIn(TKVRAO* AO, TKVRAO* OuterAO, bool Flag, TKVRCursor* OuterCursor) {
    return ForEachOperand(*this, GOperands,
                          [&](TKVRExprNode* C) { return C->CanBeResolvedIn(AO, OuterAO, Flag, OuterCursor); });
}
void TKVRExprNodeBoolean::ResolveSelectListAliases(const TKVRFields& Items, std::int32_t LastIndex) {
    KVR_EACH_OPERAND(C->ResolveSelectListAliases(Items, LastIndex));
}
bool TKVRExprNodeBoolean::ReferencesOnlyFields(const std::vector<std::string>& Names) {
    return ForEachOperand(*this, GOperands, [&](TKVRExprNode* C) { return C->ReferencesOnlyFields(Names); });
}

#undef KVR_EACH_OPERAND

// Three-valued AND/OR. A deciding operand (false for AND, true for OR) ends the loop with that
// result even after a NULL, and later operands are not evaluated. Otherwise any NULL makes the
// result NULL, and without one the result is the operator's identity. TRUE AND NULL AND FALSE
// gives FALSE; TRUE AND NULL gives NULL.
void TKVRExprNodeBoolean::EvaluateAndOr() {
    const bool IsAnd = Operator == eoAnd;
    const TScratch Guard(GOperands);
    Operands(GOperands);
    bool Result = IsAnd;
    bool SawNull = false;
    for (std::size_t I = Guard.Base(); I < GOperands.size(); ++I) {
        TKVRVariant& V = GOperands[I]->Evaluate();
        if (V.IsNull()) {
            SawNull = true;
            continue;
        }
        if (V.GetAsBoolean() != IsAnd) {
            Result = !IsAnd;
            SawNull = false;
            break;
        }
    }
    if (SawNull) SetNullOf(Value, stLogical);
    else SetLogical(Value, Result);
}

// A NULL pattern gives NULL. A NULL value is matched as the empty text, so NULL LIKE '%' is TRUE.
// The width of the match comes from the common storage type; a common type that is not text raises
// errLikeNotString. Only the escape text's first character is used.
void TKVRExprNodeBoolean::EvaluateLike() {
    TKVRVariant& V = Children[0]->Evaluate();
    TKVRVariant& P = Children[1]->Evaluate();
    if (P.IsNull()) {
        SetNullOf(Value, stLogical);
        return;
    }
    // A NULL value takes the pattern's type, so the pattern alone then decides the common type.
    const TKVRStorageType VT = V.IsNull() ? P.GetStorageType() : V.GetStorageType();
    const TKVRStorageType Common = GetCommonStorageType(VT, P.GetStorageType(), false);
    if (!IsStringStorageType(Common))
        throw EKVRException::Fmt(errLikeNotString, "Not string argument in function '%s'", {std::string("LIKE")});
    const bool HasEscape = !Escape.empty();
    bool Match;
    if (IsWideStringStorageType(Common)) {
        const std::u16string Text = V.IsNull() ? std::u16string() : V.GetAsWideString();
        Match = MatchLikePatternWide(Text, P.GetAsWideString(), HasEscape,
                                     HasEscape ? platform::AnsiCharToWide(Escape[0]) : u'\0', CaseInsensitive);
    } else {
        const std::string Text = V.IsNull() ? std::string() : V.GetAsString();
        Match = MatchLikePattern(Text, P.GetAsString(), HasEscape, HasEscape ? Escape[0] : '\0', CaseInsensitive);
    }
    SetLogical(Value, Operator == eoLike ? Match : !Match);
}

TKVRVariant& TKVRExprNodeBoolean::Evaluate() {
    switch (Operator) {
    case eoNot: {
        TKVRVariant& V = Children[0]->Evaluate();
        if (V.IsNull()) SetNullOf(Value, stLogical);
        else SetLogical(Value, !V.GetAsBoolean());
        break;
    }
    case eoAnd: case eoOr:
        EvaluateAndOr();
        break;
    case eoIn: case eoNotIn: {
        // The list form compares case-insensitively with NullSemantics on and stops at the first
        // equal item. A NULL left side gives NULL. The sub-query form hands the search to the
        // sub-query with an owned copy of the left value.
        TKVRVariant& L = Children[0]->Evaluate();
        bool IsNull = false;
        bool Found = false;
        auto* S = Children.size() == 2 ? dynamic_cast<TKVRExprNodeSubquery*>(Children[1].get()) : nullptr;
        if (S) {
            WorkValue.Assign(L, true);
            Found = S->IsIn(WorkValue, IsNull);
        } else if (L.IsNull()) {
            IsNull = true;
        } else {
            for (std::size_t I = 1; I < Children.size() && !Found; ++I)
                Found = L.Compare(Children[I]->Evaluate(), true, true, false) == crEqual;
        }
        if (IsNull) SetNullOf(Value, stLogical);
        else SetLogical(Value, Operator == eoIn ? Found : !Found);
        break;
    }
    case eoExists: {
        auto* S = dynamic_cast<TKVRExprNodeSubquery*>(Children.at(0).get());
        if (!S) RaiseUnknownOperator(errBooleanUnknownOperator, Operator);
        SetLogical(Value, S->Exists());
        break;
    }
    // Inclusive at both ends, and the bounds are not swapped: 5 BETWEEN 1 AND 5 is TRUE, 5 BETWEEN
    // 6 AND 1 is FALSE. A NULL among the three gives NULL. Comparison is case-insensitive.
    case eoBetween: case eoNotBetween: {
        TKVRVariant& X = Children[0]->Evaluate();
        TKVRVariant& Low = Children[1]->Evaluate();
        TKVRVariant& High = Children[2]->Evaluate();
        if (X.IsNull() || Low.IsNull() || High.IsNull()) {
            SetNullOf(Value, stLogical);
            break;
        }
        const TKVRCompareResult A = X.Compare(Low, true, true, false);
        const TKVRCompareResult B = X.Compare(High, true, true, false);
        const bool In = (A == crEqual || A == crGreater) && (B == crEqual || B == crLess);
        SetLogical(Value, Operator == eoBetween ? In : !In);
        break;
    }
    case eoLike: case eoNotLike:
        EvaluateLike();
        break;
    // Never NULL itself: only the operand's NULL state is tested.
    case eoIsNull: case eoIsNotNull: {
        const bool N = Children[0]->Evaluate().IsNull();
        SetLogical(Value, Operator == eoIsNull ? N : !N);
        break;
    }
    default:
        RaiseUnknownOperator(errBooleanUnknownOperator, Operator);
    }
    return Value;
}

std::unique_ptr<TKVRExprNode> TKVRExprNodeBoolean::CloneNode() const {
    auto C = std::make_unique<TKVRExprNodeBoolean>(Operator, CaseInsensitive, PartialCompare);
    C->Escape = Escape;
    return CloneInto(std::move(C));
}

std::string TKVRExprNodeBoolean::Dump() const {
    // Rebuilds the left-leaning form from the flat list. For a b c it writes two "(OR " prefixes,
    // then a, then " b)" and " c)", giving (OR (OR a b) c).
    if (Operator == eoOr && Children.size() == 2) {
        // (OR (OR a b) c) written along the chain's spine, without recursion.
        std::vector<TKVRExprNode*> List;
        Operands(List);
        std::string S;
        for (std::size_t I = 1; I < List.size(); ++I) S += "(OR ";
        S += List[0]->Dump();
        for (std::size_t I = 1; I < List.size(); ++I) {
            S += ' ';
            S += List[I]->Dump();
            S += ')';
        }
        return S;
    }
    std::string_view Head = ExprOperatorToText(Operator);
    switch (Operator) {
    case eoIn: Head = "IN"; break;
    case eoNotIn: Head = "NOT IN"; break;
    case eoExists: Head = "EXISTS"; break;
    case eoBetween: Head = "BETWEEN"; break;
    case eoNotBetween: Head = "NOT BETWEEN"; break;
    default: break;
    }
    std::string S = DumpChildren(Head);
    // The escape text goes inside the closing parenthesis.
    if (!Escape.empty()) {
        S.pop_back();
        S += " ESCAPE '" + Escape + "')";
    }
    return S;
}

TKVRExprNodeTruthTest::TKVRExprNodeTruthTest(std::unique_ptr<TKVRExprNode> Operand, bool ATruthValue, bool ANegated)
    : TKVRExprNode(eoNone, true, false, std::move(Operand)), TruthValue(ATruthValue), Negated(ANegated) {}

// Never NULL. A NULL operand matches neither TRUE nor FALSE, so NULL IS NOT TRUE gives TRUE.
TKVRVariant& TKVRExprNodeTruthTest::Evaluate() {
    TKVRVariant& V = Children[0]->Evaluate();
    const bool Is = !V.IsNull() && V.GetAsBoolean() == TruthValue;
    SetLogical(Value, Is != Negated);
    return Value;
}

std::unique_ptr<TKVRExprNode> TKVRExprNodeTruthTest::CloneNode() const {
    // Built with a null operand, which the constructor skips; Clone attaches the copied child.
    auto C = std::make_unique<TKVRExprNodeTruthTest>(nullptr, TruthValue, Negated);
    C->CaseInsensitive = CaseInsensitive;
    C->PartialCompare = PartialCompare;
    return C;
}

std::string TKVRExprNodeTruthTest::Dump() const {
    std::string Head = Negated ? "IS NOT " : "IS ";
    Head += TruthValue ? "TRUE" : "FALSE";
    return DumpChildren(Head);
}

// ---- arithmetic --------------------------------------------------------------------------------------------------------

TKVRVariant& TKVRExprNodeArithmetic::Evaluate() {
    // + and * fold over every child left to right, starting from an owned copy of the first: 1 + 2
    // + 3 computes (1 + 2) + 3. / uses only the first two children. Function operators go to
    // EvaluateFunction.
    switch (Operator) {
    case eoAdd: case eoMultiply: case eoDivide: {
        Value.Assign(Children[0]->Evaluate(), true);
        const std::size_t Last = Operator == eoDivide ? std::min<std::size_t>(Children.size(), 2) : Children.size();
        for (std::size_t I = 1; I < Last; ++I) {
            TKVRVariant& V = Children[I]->Evaluate();
            if (Operator == eoAdd) Value.Add(V);
            else if (Operator == eoMultiply) Value.Multiply(V);
            else Value.Divide(V);
        }
        break;
    }
    case eoNegate:
        Value.Assign(Children[0]->Evaluate(), true);
        Value.Negate();
        break;
    default:
        EvaluateFunction();
    }
    return Value;
}

std::unique_ptr<TKVRExprNode> TKVRExprNodeArithmetic::CloneNode() const {
    return CloneInto(std::make_unique<TKVRExprNodeArithmetic>(Operator, CaseInsensitive, PartialCompare));
}

// ---- concatenation ------------------------------------------------------------------------------------------------------

void TKVRExprNodeStringFunction::EvaluateConcat() {
    // The first operand as text (NULL as the empty text), then each further one added to it.
    TKVRVariant& First = Children[0]->Evaluate();
    // The width is set by the first operand alone: wide text makes the result wide, and anything
    // else (a number too) makes it narrow text.
    const TKVRStorageType T = First.IsWideStringType() ? stWideString : stString;
    if (First.IsNull()) {
        SetNullOf(Value, T);
    } else if (First.GetStorageType() == T) {
        Value.Assign(First, true);
    } else {
        Value.Clear(T);
        if (T == stWideString) Value.SetAsWideString(First.GetAsWideString());
        else Value.SetAsString(First.GetAsString());
    }
    // NULL operands are skipped, so 'a' || NULL || 'b' adds only 'b' to 'a'.
    for (std::size_t I = 1; I < Children.size(); ++I) {
        TKVRVariant& V = Children[I]->Evaluate();
        if (V.IsNull()) continue;
        if (Value.IsNull() && !V.IsStringType()) {
            // Still the empty text: the operand's text, not the operand itself (a NULL text plus a number
            // would take the number's type).
            Value.Clear(T);
            if (T == stWideString) Value.SetAsWideString(V.GetAsWideString());
            else Value.SetAsString(V.GetAsString());
            continue;
        }
        Value.Add(V);
    }
}

// ---- aggregates ----------------------------------------------------------------------------------------------------------

bool TKVRExprNodeAggregated::TValueLess::operator()(const TKVRVariant& A, const TKVRVariant& B) const {
    // A strict order for the DISTINCT set. It is case-sensitive with NullSemantics off, so 'a' and
    // 'A' are different values.
    return A.Compare(B, false, false, false) == crLess;
}

// Always true without DISTINCT. With it, the value is copied into FSeen unless an equal one is
// already there: lower_bound finds the first element not less than V, and V not less than that
// element means they are equal.
bool TKVRExprNodeAggregated::FirstOccurrence(const TKVRVariant& V) {
    if (!Distinct) return true;
    const auto At = FSeen.lower_bound(V);
    if (At != FSeen.end() && !FSeen.key_comp()(V, *At)) return false;
    TKVRVariant Copy;
    Copy.Assign(V, true);
    FSeen.insert(At, std::move(Copy));
    return true;
}

// NULL is skipped and a non-number raises with the caller's code; then the DISTINCT filter
// decides.
bool TKVRExprNodeAggregated::TakesNumber(const TKVRVariant& V, std::int32_t NotNumericCode) {
    if (V.IsNull()) return false;
    if (!V.IsNumericType())
        throw EKVRException::Fmt(NotNumericCode, "Not numeric argument in numeric operator '%s'",
                                 {std::string(ExprOperatorToText(Operator))});
    return FirstOccurrence(V);
}

// Called before each group: counts, the running value, the AVG sum and the DISTINCT set all start
// empty.
void TKVRExprNodeAggregated::ResetAggregates() {
    Count = 0;
    Value.SetNull();
    Sum.SetNull();
    FSeen.clear();
}

void TKVRExprNodeAggregated::Accumulate() {
    // COUNT(*) counts rows without evaluating any child.
    if (Operator == eoCountAll) {
        ++Count;
        return;
    }
    TKVRVariant& V = Children.at(0)->Evaluate();
    switch (Operator) {
    case eoSum:
        if (!TakesNumber(V, errSumNotNumeric)) return;
        // The first value sets the running type, and an integer of any width is widened to
        // LARGEINT. Further integers are added with an overflow check: INTEGER 2147483647 plus 1
        // gives LARGEINT 2147483648, and a LARGEINT sum past 2^63 - 1 raises errAggregateOverflow.
        // Any other mix goes through Value.Add.
        if (Value.IsNull()) {
            // Integers of every width add up in LARGEINT, the type the sum reports.
            Value.Assign(V, true);
            if (IsIntegerKind(V.GetStorageType())) Value.CastTo(stLargeInt);
        } else if (Value.GetStorageType() == stLargeInt && IsIntegerKind(V.GetStorageType())) {
            std::int64_t R;
            if (__builtin_add_overflow(Value.GetAsLargeInt(), V.GetAsLargeInt(), &R))
                throw EKVRException::Fmt(errAggregateOverflow, "Numeric overflow in aggregate function '%s'",
                                         {std::string("SUM")});
            Value.SetAsLargeInt(R);
        } else {
            Value.Add(V);
        }
        break;
    // The sum is kept as a double from the first value on; Count counts only the values taken, so
    // NULLs do not lower the average.
    case eoAvg:
        if (!TakesNumber(V, errAvgNotNumeric)) return;
        if (Sum.IsNull()) {
            Sum.Assign(V, true);
            Sum.CastTo(stDouble);
        } else {
            Sum.Add(V);
        }
        ++Count;
        break;
    // NULLs never replace a value, and values are not checked to be numbers, so text works too.
    // Comparison is case-insensitive. A first NULL is replaced by the next non-NULL value, because
    // Value is still NULL then.
    case eoMin: case eoMax:
        if (Value.IsNull()) {
            Value.Assign(V, true);
        } else if (!V.IsNull()) {
            const TKVRCompareResult C = V.Compare(Value, true, true, false);
            if (C == (Operator == eoMin ? crLess : crGreater)) Value.Assign(V, true);
        }
        break;
    // Counts non-NULL values that pass the DISTINCT filter.
    case eoCount:
        if (!V.IsNull() && FirstOccurrence(V)) ++Count;
        break;
    default:
        RaiseUnknownOperator(errAggregateUnknownOperator, Operator);
    }
}

// AVG is Sum / Count: 1, 2 and 4 give 7 / 3 = 2.333.... With no numbers taken it gives a NULL
// double. A count above INT32_MAX raises. SUM, MIN and MAX already hold their result in Value,
// NULL for an empty group.
TKVRVariant& TKVRExprNodeAggregated::Evaluate() {
    switch (Operator) {
    case eoAvg:
        if (Sum.IsNull() || Count == 0) {
            SetNullOf(Value, stDouble);
        } else {
            Value.Clear(stDouble);
            Value.SetAsDouble(Sum.GetAsDouble() / static_cast<double>(Count));
        }
        break;
    case eoCount: case eoCountAll:
        if (Count > INT32_MAX)
            throw EKVRException::Fmt(errAggregateOverflow, "Numeric overflow in aggregate function '%s'",
                                     {std::string(ExprOperatorToText(Operator))});
        kvrexpr::Retype(Value, stInteger);
        Value.SetAsInteger(static_cast<std::int32_t>(Count));
        break;
    case eoSum: case eoMin: case eoMax:
        break;
    default:
        RaiseUnknownOperator(errAggregateUnknownOperator, Operator);
    }
    return Value;
}

// Matches Accumulate: floating and currency sums keep their type, and every other sum is LARGEINT.
TKVRDataType TKVRExprNodeAggregated::GetDataType() {
    switch (Operator) {
    case eoSum: {
        const TKVRDataType T = Children.at(0)->GetDataType();
        return T == dtSingle || T == dtDouble || T == dtExtended || T == dtCurrency ? T : dtLargeInt;
    }
    case eoAvg: return dtDouble;
    case eoMin: case eoMax: return Children.at(0)->GetDataType();
    case eoCount: case eoCountAll: return dtInteger;
    default: RaiseUnknownOperator(errAggregateUnknownOperator, Operator);
    }
}

std::int32_t TKVRExprNodeAggregated::GetDataSize() {
    if (Operator == eoMin || Operator == eoMax) return Children.at(0)->GetDataSize();
    return TKVRExprNode::GetDataSize();
}

bool TKVRExprNodeAggregated::CanBeResolvedIn(TKVRAO* AAO, TKVRAO* OuterAO, bool Flag, TKVRCursor* OuterCursor) {
    // An aggregate resolves only in a GROUP BY operator, and only when its argument resolves there
    // too.
    return AAO && AAO->IsGroupBy() && TKVRExprNode::CanBeResolvedIn(AAO, OuterAO, Flag, OuterCursor);
}

std::unique_ptr<TKVRExprNode> TKVRExprNodeAggregated::CloneNode() const {
    auto C = std::make_unique<TKVRExprNodeAggregated>(Operator, CaseInsensitive, PartialCompare);
    C->Distinct = Distinct;
    return CloneInto(std::move(C));
}

std::string TKVRExprNodeAggregated::Dump() const {
    std::string Head(ExprOperatorToText(Operator));
    if (Distinct) Head += " DISTINCT";
    return DumpChildren(Head);
}

// ---- sub-queries -------------------------------------------------------------------------------------------------------------

namespace {

// Raises errNoStatementEngine while no engine is registered.
IKVRStatementEngine& StatementEngine() {
    IKVRStatementEngine* E = GetStatementEngine();
    if (!E)
        throw EKVRException::Fmt(errNoStatementEngine,
                                 "Sub-queries need the SQL statement engine, which is not registered", {});
    return *E;
}

}  // namespace

// Learns where the sub-select ends and whether it is correlated, either from values the parser
// already knows or by parsing it once here. A sub-select counts as correlated when its conditions
// cannot be applied without an operator. In both cases the lexer is left on the token after the
// sub-select.
TKVRExprNodeSubquery::TKVRExprNodeSubquery(bool ASingleField, TKVRLexer& ALexer, IKVRQuery* AQuery, bool ASingleRow,
                                           std::int32_t KnownEnd, int KnownCorrelated)
    : TKVRExprNode(false, false),
      SingleField(ASingleField),
      SingleRow(ASingleRow),
      Query(AQuery),
      Lexer(&ALexer),
      CommandNo(ALexer.CurrentCommand()),
      TokenNo(ALexer.GetCurrentTokenNo()) {
    // Either value below 0 means unknown, and then the statement is parsed.
    if (KnownEnd >= 0 && KnownCorrelated >= 0) {
        FEndTokenNo = KnownEnd;
        Correlated = static_cast<std::uint8_t>(KnownCorrelated);
    } else {
        std::unique_ptr<IKVRSubselect> S = StatementEngine().ParseSubselect(ALexer, Query);
        FEndTokenNo = ALexer.GetCurrentTokenNo();
        Correlated = !S->AreConditionsApplied(nullptr);
    }
    ALexer.SetCurrentTokenNo(FEndTokenNo);
}

// The parsed statement, result and cached probe are not copied, so the copy runs its own
// statement.
TKVRExprNodeSubquery::TKVRExprNodeSubquery(const TKVRExprNodeSubquery& Source, TCloneTag)
    : TKVRExprNode(Source.CaseInsensitive, Source.PartialCompare),
      SingleField(Source.SingleField),
      SingleRow(Source.SingleRow),
      Query(Source.Query),
      Lexer(Source.Lexer),
      OuterAO(Source.OuterAO),
      OuterCursor(Source.OuterCursor),
      OuterRecordBuffer(Source.OuterRecordBuffer),
      CommandNo(Source.CommandNo),
      TokenNo(Source.TokenNo),
      Correlated(Source.Correlated),
      FEndTokenNo(Source.FEndTokenNo) {}

TKVRExprNodeSubquery::~TKVRExprNodeSubquery() = default;

std::unique_ptr<TKVRExprNode> TKVRExprNodeSubquery::CloneNode() const {
    return CloneInto(std::unique_ptr<TKVRExprNodeSubquery>(new TKVRExprNodeSubquery(*this, TCloneTag{})));
}

std::unique_ptr<IKVRSubselect> TKVRExprNodeSubquery::ParseStatement() {
    TLexerPlace Place(*Lexer);
    // Each call parses again from the sub-select's saved command and token; the node keeps no
    // parsed statement between calls except the one Run holds.
    TLexerPlace::GoTo(*Lexer, CommandNo, TokenNo);
    return StatementEngine().ParseSubselect(*Lexer, Query);
}

// An uncorrelated sub-query is parsed and run once and its result reused until EndStep; a
// correlated one is parsed and run on every call. SingleField requires exactly one column, and
// SingleRow exactly one row, with separate errors for 0 and for more rows.
IKVRSubqueryResult& TKVRExprNodeSubquery::Run() {
    if (Correlated || !Statement || !FResult) {
        FResult = nullptr;
        Statement.reset();
        Statement = ParseStatement();
        // The statement reads the outer row through the outer cursor's current record.
        const TCurrentRecordSwap Swap(OuterCursor, OuterRecordBuffer);
        IKVRSubqueryResult& R = Statement->Execute(Query, OuterCursor, OuterAO);
        if (SingleField && R.FieldCount() != 1)
            throw EKVRException::Fmt(errSubqueryFieldCount,
                                     "Subquery must have only one result field, but subquery's FieldCount=%d",
                                     {R.FieldCount()});
        if (SingleRow) {
            const std::int64_t N = R.RecordCount();
            if (N == 0)
                throw EKVRException::Fmt(errSubqueryNoRows, "Subquery must have one row, but it contains 0 rows", {});
            if (N > 1) throw EKVRException::Fmt(errSubqueryManyRows, "Subquery must have only one row", {});
        }
        FResult = &R;
    }
    return *FResult;
}

// Ends an evaluation step, also when it raises.
class TKVRExprNodeSubquery::TStepEnd {
public:
    explicit TStepEnd(TKVRExprNodeSubquery& N) : FN(N) {}
    ~TStepEnd() { FN.EndStep(); }

private:
    TKVRExprNodeSubquery& FN;
};

// A correlated result depends on the outer row, so it is dropped after each step and the next row
// runs the statement again. An uncorrelated result is kept.
void TKVRExprNodeSubquery::EndStep() {
    if (!Correlated) return;
    FResult = nullptr;
    Statement.reset();
}

// The scalar is the first column of the first row, copied into Value as an owned value before
// EndStep drops a correlated result.
TKVRVariant& TKVRExprNodeSubquery::Evaluate() {
    const TStepEnd End(*this);
    IKVRSubqueryResult& R = Run();
    ScalarValue.Clear();
    R.GetFirstRowValue(0, ScalarValue);
    Value.Assign(ScalarValue, true);
    return Value;
}

void TKVRExprNodeSubquery::FetchRow() {
    const TStepEnd End(*this);
    IKVRSubqueryResult& R = Run();
    // A negative field count is treated as 0. Slots are reused between calls and cleared before
    // each read.
    const std::size_t N = static_cast<std::size_t>(std::max(R.FieldCount(), 0));
    RowValues.resize(N);
    for (std::size_t I = 0; I < N; ++I) {
        if (!RowValues[I]) RowValues[I] = std::make_unique<TKVRVariant>();
        RowValues[I]->Clear();
        R.GetFirstRowValue(static_cast<std::int32_t>(I), *RowValues[I]);
        RowValues[I]->Assign(*RowValues[I], true);  // owned: a correlated result is freed after the step
    }
}

TKVRVariant* TKVRExprNodeSubquery::GetRowValue(std::int32_t I) {
    // Null for an index outside the fetched row, and before any FetchRow.
    if (I < 0 || static_cast<std::size_t>(I) >= RowValues.size()) return nullptr;
    return RowValues[static_cast<std::size_t>(I)].get();
}

bool TKVRExprNodeSubquery::Exists() {
    const TStepEnd End(*this);
    return Run().RecordCount() > 0;
}

// A NULL probe gives false with IsNull set, without running the statement. An uncorrelated
// sub-query caches the last probe and its answer, so a repeated probe answers without searching.
// That check is case-sensitive: 'a' then 'A' search twice.
bool TKVRExprNodeSubquery::IsIn(const TKVRVariant& Probe, bool& IsNull) {
    IsNull = Probe.IsNull();
    if (IsNull) return false;
    if (!Correlated && ProbeCached && Statement && LastProbe.Compare(Probe, false, false, false) == crEqual)
        return LastAnswer;
    const TStepEnd End(*this);
    const bool Found = Run().LocateFirstColumn(Probe, true);
    if (!Correlated) {
        LastAnswer = Found;
        ProbeCached = 1;
        LastProbe.Assign(Probe, true);
    }
    return Found;
}

// An empty result makes ALL true and ANY false. Otherwise the search looks for a row value v that
// relates to the probe by the reversed operator, negated for ALL. For x > ALL {1,3} with x = 5: >
// reverses to <, negates to >=, no v >= 5 exists, and !Found gives true. For ANY, x > ANY S finds
// a v < x.
bool TKVRExprNodeSubquery::CompareQuantified(TKVRExprOperator Op, TKVRQuantifier Quantifier,
                                             const TKVRVariant& Probe) {
    const TStepEnd End(*this);
    IKVRSubqueryResult& R = Run();
    if (R.RecordCount() == 0) return Quantifier == qfAll;
    TKVRExprOperator Reversed = ReverseComparison(Op);
    if (Quantifier == qfAll) Reversed = NegateComparison(Reversed);
    const bool Found = R.LocateByFieldCondition(Reversed, Probe);
    return Quantifier == qfAll ? !Found : Found;
}

// The own query's operator becomes the outer operator of the sub-select.
void TKVRExprNodeSubquery::BindToAO(TKVRAO* AAO, TKVRAO*, TKVRCursor*) { OuterAO = AAO; }

void TKVRExprNodeSubquery::BindToCursor(TKVRCursor* ACursor, TKVRAO*, TKVRCursor*) {
    // The bound cursor is the outer row of the statement; its current record is kept until
    // SetRecordBuffer replaces it.
    OuterCursor = ACursor;
    OuterRecordBuffer = ACursor ? ACursor->CurrentRecord : nullptr;
}

void TKVRExprNodeSubquery::SetRecordBuffer(const std::uint8_t* Buffer, bool) {
    OuterRecordBuffer = const_cast<std::uint8_t*>(Buffer);
}

TKVRDataType TKVRExprNodeSubquery::GetDataType() {
    // Parsed once and cached; FDataSize below works the same way, with a negative value meaning
    // not yet known.
    if (FDataType == dtUnknown) FDataType = ParseStatement()->GetFirstColumnDataType();
    return FDataType;
}

std::int32_t TKVRExprNodeSubquery::GetDataSize() {
    if (FDataSize < 0) FDataSize = ParseStatement()->GetFirstColumnSize();
    return FDataSize;
}

bool TKVRExprNodeSubquery::CanBeResolvedIn(TKVRAO* AAO, TKVRAO*, bool, TKVRCursor*) {
    // Parses on every call; true when the sub-select's conditions can be applied with AAO as the
    // outer operator.
    return ParseStatement()->AreConditionsApplied(AAO);
}

std::string TKVRExprNodeSubquery::Dump() const {
    // The sub-select's token number tells sub-queries apart in a dump.
    std::string S = "(SELECT@" + std::to_string(TokenNo);
    if (Correlated) S += " correlated";
    return S + ")";
}

// ---- TKVRExpression -------------------------------------------------------------------------------------------------------

TKVRExpression::TKVRExpression() : FFalse(stLogical) { FFalse.SetAsBoolean(false); }

TKVRExpression::~TKVRExpression() = default;

std::unique_ptr<TKVRExpression> TKVRExpression::CreateFromNode(std::unique_ptr<TKVRExprNode> Node) {
    auto E = std::make_unique<TKVRExpression>();
    E->Root = std::move(Node);
    return E;
}

// Clears FPreparedRoot, so the next binding prepares again. With a query, the database and session
// names are fetched afresh from the engine, and stay empty when none is registered; without a
// query the old names stay.
void TKVRExpression::BeginParse(IKVRQuery* AQuery, TKVRLexer& ALexer) {
    FPreparedRoot = nullptr;
    Query = AQuery;
    Lexer = &ALexer;
    if (Query) {
        DatabaseName.clear();
        SessionName.clear();
        if (IKVRStatementEngine* E = GetStatementEngine()) E->GetQueryNames(*Query, DatabaseName, SessionName);
    }
}

// Top-level ANDs are flattened first. With a cursor already set, the tree is prepared at once.
void TKVRExpression::ParseSearchCondition(IKVRQuery* AQuery, TKVRLexer& ALexer) {
    Root.reset();
    BeginParse(AQuery, ALexer);
    Root = TKVRExpressionParser(*this).ParseSearchCondition();
    FlattenAnd();
    if (Cursor) Root->Prepare();
}

void TKVRExpression::ParseValueExpression(IKVRQuery* AQuery, TKVRLexer& ALexer) {
    Root.reset();
    BeginParse(AQuery, ALexer);
    Root = TKVRExpressionParser(*this).ParseValueExpression();
}

void TKVRExpression::ParseSubquery(IKVRQuery* AQuery, TKVRLexer& ALexer) {
    Root.reset();
    BeginParse(AQuery, ALexer);
    Root = TKVRExpressionParser(*this).ParseSubquery();
}

// Null without a tree. NULL gives FFalse unless KeepNull is set; FFalse is set back to false on
// each call, since a caller may have written into it.
TKVRVariant* TKVRExpression::GetValue(bool KeepNull) {
    if (!Root) return nullptr;
    TKVRVariant& V = Root->Evaluate();
    if (V.IsNull() && !KeepNull) {
        FFalse.SetAsBoolean(false);  // whatever a caller wrote into the last answer
        return &FFalse;
    }
    return &V;
}

// NULL counts as false; without a tree it raises errExprNoTree.
bool TKVRExpression::GetBooleanValue() {
    if (!Root) throw EKVRException::Fmt(errExprNoTree, "Value is Null", {});
    TKVRVariant& V = Root->Evaluate();
    return !V.IsNull() && V.GetAsBoolean();
}

void TKVRExpression::FetchRow() {
    if (Root) Root->FetchRow();
}

TKVRVariant* TKVRExpression::GetRowValue(std::int32_t I) { return Root ? Root->GetRowValue(I) : nullptr; }

bool TKVRExpression::IsAggregated() const { return Root && Root->IsAggregated(); }
bool TKVRExpression::IsCountAll() const { return Root && Root->IsCountAll(); }

void TKVRExpression::ResetAggregates() {
    if (Root) Root->ResetAggregates();
}

void TKVRExpression::Accumulate() {
    if (Root) Root->Accumulate();
}

void TKVRExpression::SetAggregateCount(std::int64_t N) {
    if (Root) Root->SetAggregateCount(N);
}

// Prepare runs after binding because narrowing needs the bound field types; FPreparedRoot records
// that this tree is prepared.
void TKVRExpression::BindToAO(TKVRAO* AO, TKVRAO* OuterAO, TKVRCursor* OuterCursor) {
    if (!Root) return;
    Root->BindToAO(AO, OuterAO, OuterCursor);
    Root->Prepare();
    FPreparedRoot = Root.get();
}

void TKVRExpression::BindToCursor(TKVRCursor* ACursor, TKVRAO* AO, TKVRCursor* OuterCursor) {
    if (!Root) return;
    Root->BindToCursor(ACursor, AO, OuterCursor);
    Root->Prepare();
    FPreparedRoot = Root.get();
}

void TKVRExpression::SetRecordBuffer(const std::uint8_t* Buffer, bool IsOuter) {
    if (!Root) return;
    Root->SetRecordBuffer(Buffer, IsOuter);
    // A new record changes no binding: the tree prepared for the current one stays prepared.
    if (FPreparedRoot != Root.get()) {
        Root->Prepare();
        FPreparedRoot = Root.get();
    }
}

TKVRDataType TKVRExpression::GetDataType() { return Root ? Root->GetDataType() : dtUnknown; }
std::int32_t TKVRExpression::GetDataSize() { return Root ? Root->GetDataSize() : 0; }
std::int32_t TKVRExpression::GetPrecision() { return Root ? Root->GetPrecision() : 0; }

// Empty means no tree, or a boolean root without children.
bool TKVRExpression::IsEmpty() const {
    return !Root || (dynamic_cast<const TKVRExprNodeBoolean*>(Root.get()) && Root->Children.empty());
}

bool TKVRExpression::IsField() const { return dynamic_cast<const TKVRExprNodeField*>(Root.get()) != nullptr; }

// Looks only at the root and its direct children; a field deeper down does not count.
bool TKVRExpression::HasFieldOperand() const {
    if (!Root) return false;
    if (IsField()) return true;
    return std::any_of(Root->Children.begin(), Root->Children.end(),
                       [](const auto& C) { return dynamic_cast<const TKVRExprNodeField*>(C.get()) != nullptr; });
}

void TKVRExpression::GetFieldName(std::string& ATableName, std::string& AFieldName) const {
    auto* F = dynamic_cast<const TKVRExprNodeField*>(Root.get());
    // Raises errExprNotAField unless the root is a field.
    if (!F) throw EKVRException::Fmt(errExprNotAField, "Node is not a field", {});
    ATableName = F->TableName;
    AFieldName = F->FieldName;
}

namespace {

// Only boolean nodes carry AND.
bool IsAndNode(const TKVRExprNode* N) { return N && N->Operator == eoAnd; }

std::unique_ptr<TKVRExprNode> NewAndNode() { return std::make_unique<TKVRExprNodeBoolean>(eoAnd, true, false); }

}  // namespace

void TKVRExpression::FlattenAnd() {
    FPreparedRoot = nullptr;
    if (!IsAndNode(Root.get())) return;
    auto& C = Root->Children;
    for (std::size_t I = 0; I < C.size();) {
        if (!IsAndNode(C[I].get())) {
            ++I;
            continue;
        }
        std::unique_ptr<TKVRExprNode> Inner = std::move(C[I]);
        C.erase(C.begin() + static_cast<std::ptrdiff_t>(I));
        for (auto& G : Inner->Children) C.push_back(std::move(G));
        Inner->Children.clear();
    }
}

// Takes Other's tree, leaving Other without one, and wraps this root in an AND when needed: a
// AndWith b gives AND(a, b). An empty side leaves the other side's tree as it is.
void TKVRExpression::AndWith(TKVRExpression& Other) {
    FPreparedRoot = nullptr;
    if (!Other.Root) return;
    if (!Root) {
        Root = std::move(Other.Root);
        return;
    }
    if (!IsAndNode(Root.get())) {
        std::unique_ptr<TKVRExprNode> A = NewAndNode();
        A->Children.push_back(std::move(Root));
        Root = std::move(A);
    }
    Root->Children.push_back(std::move(Other.Root));
    FlattenAnd();
}

namespace {

// Settles, for one push-down, whether each field of the tree belongs to the own query (AO's tree) or to
// the outer row; sub-queries keep their own scopes.
void SettleScopes(TKVRExprNode& N, TKVRAO* AO, TKVRAO* OuterAO, TKVRCursor* OuterCursor, bool Clear) {
    std::vector<TKVRExprNode*> Pending{&N};
    while (!Pending.empty()) {
        TKVRExprNode* P = Pending.back();
        Pending.pop_back();
        if (auto* F = dynamic_cast<TKVRExprNodeField*>(P)) {
            if (Clear) {
                F->Scope = TKVRExprNodeField::scUnknown;
                continue;
            }
            std::int32_t Own = AO ? AO->FindField(F->FieldName, F->TableName, false, nullptr, true, false) : 0;
            if (Own > 0) {
                F->Scope = TKVRExprNodeField::scOwn;
                F->OuterReference = 0;
            } else if ((OuterAO && OuterAO->FindField(F->FieldName, F->TableName, false, nullptr, true, false) == 1) ||
                       (OuterCursor && OuterCursor->FieldDefs.IndexOfName(F->FieldName) >= 0)) {
                F->Scope = TKVRExprNodeField::scOuter;
                F->OuterReference = 1;
            } else {
                F->Scope = TKVRExprNodeField::scUnknown;
            }
            continue;
        }
        for (auto& C : P->Children) Pending.push_back(C.get());
    }
}

}  // namespace

// The scopes settled here hold for this push-down only: TClear puts the remaining tree back to
// unknown when the call ends, also when it raises.
void TKVRExpression::PushDownConditions(TKVRAO* AO, TKVRAO* OuterAO, bool Flag, bool Recurse,
                                        TKVRCursor* OuterCursor) {
    if (!Root) return;
    SettleScopes(*Root, AO, OuterAO, OuterCursor, false);
    struct TClear {
        TKVRExpression* E;
        ~TClear() {
            // Conditions already attached elsewhere were settled too; each owner clears its own tree.
            if (E->Root) SettleScopes(*E->Root, nullptr, nullptr, nullptr, true);
        }
    } Clear{this};
    PushDownInto(AO, OuterAO, Flag, Recurse, OuterCursor);
}

void TKVRExpression::PushDownInto(TKVRAO* AO, TKVRAO* OuterAO, bool Flag, bool Recurse, TKVRCursor* OuterCursor) {
    if (!AO) return;
    FPreparedRoot = nullptr;
    if (Recurse && AO->PassesSunkConditions()) {
        for (TKVRAO* Input : {AO->Left.get(), AO->Right.get()})
            if (Input) PushDownInto(Input, OuterAO, Flag, Recurse, OuterCursor);
    }
    if (!Root || !AO->TakesSunkConditions()) return;
    std::unique_ptr<TKVRExprNode> Taken;
    bool Wrapped = false;
    if (IsAndNode(Root.get())) {
        auto& C = Root->Children;
        // Decided for every part before any moves, so a part that raises leaves the tree whole.
        std::vector<bool> Movable(C.size());
        for (std::size_t I = 0; I < C.size(); ++I) Movable[I] = C[I]->CanBeResolvedIn(AO, OuterAO, Flag, OuterCursor);
        for (std::size_t I = 0, From = 0; I < C.size(); ++From) {
            if (!Movable[From]) {
                ++I;
                continue;
            }
            std::unique_ptr<TKVRExprNode> Part = std::move(C[I]);
            C.erase(C.begin() + static_cast<std::ptrdiff_t>(I));
            if (!Taken) {
                Taken = std::move(Part);
            } else {
                if (!Wrapped) {
                    std::unique_ptr<TKVRExprNode> A = NewAndNode();
                    A->Children.push_back(std::move(Taken));
                    Taken = std::move(A);
                    Wrapped = true;
                }
                Taken->Children.push_back(std::move(Part));
            }
        }
        // Every part was taken, so no tree is left here.
        if (C.empty()) Root.reset();
    } else if (Root->CanBeResolvedIn(AO, OuterAO, Flag, OuterCursor)) {
        Taken = std::move(Root);
    }
    if (!Taken) return;
    // The moved tree's scopes are cleared, so later resolution at its new owner looks its fields
    // up afresh.
    SettleScopes(*Taken, nullptr, nullptr, nullptr, true);
    AO->AddCondition(CreateFromNode(std::move(Taken)));
}

// Takes every equi-join comparison out of the tree and returns how many it took. The field written
// on the left of = goes to First and the one on the right to Second, whichever operator each
// belongs to. Decisions are made first, with the same index walk as PushDownInto.
std::int32_t TKVRExpression::ExtractJoinFields(TKVRAO* Left, TKVRAO* Right, TKVRFields& First, TKVRFields& Second) {
    if (!Root) return 0;
    FPreparedRoot = nullptr;
    auto AddPair = [&](TKVRExprNode& C) {
        // IsEquiJoin has already found both children to be fields.
        auto& F1 = static_cast<TKVRExprNodeField&>(*C.Children[0]);
        auto& F2 = static_cast<TKVRExprNodeField&>(*C.Children[1]);
        First.AddField(F1.TableName, F1.FieldName);
        Second.AddField(F2.TableName, F2.FieldName);
    };
    std::int32_t Pairs = 0;
    if (IsAndNode(Root.get())) {
        auto& C = Root->Children;
        // Decided for every part before any is taken, so an ambiguous field leaves the tree and lists whole.
        std::vector<bool> Join(C.size());
        for (std::size_t I = 0; I < C.size(); ++I) Join[I] = C[I]->IsEquiJoin(Left, Right);
        for (std::size_t I = 0, From = 0; I < C.size(); ++From) {
            if (!Join[From]) {
                ++I;
                continue;
            }
            AddPair(*C[I]);
            ++Pairs;
            C.erase(C.begin() + static_cast<std::ptrdiff_t>(I));
        }
        if (C.empty()) Root.reset();
    } else if (Root->Operator == eoEqual && Root->IsEquiJoin(Left, Right)) {
        AddPair(*Root);
        ++Pairs;
        Root.reset();
    }
    return Pairs;
}

// Reads the tree without changing it; only the root or a direct child of a root AND counts.
bool TKVRExpression::HasJoinEquality(TKVRAO* Left, TKVRAO* Right) {
    if (!Root) return false;
    if (!IsAndNode(Root.get())) return Root->Operator == eoEqual && Root->IsEquiJoin(Left, Right);
    for (auto& C : Root->Children)
        if (C->IsEquiJoin(Left, Right)) return true;
    return false;
}

namespace {

// True when ROWNUM or RAND appears anywhere in the tree.
bool HoldsRowDependentValue(const TKVRExprNode& N) {
    std::vector<const TKVRExprNode*> Pending{&N};
    while (!Pending.empty()) {
        const TKVRExprNode* P = Pending.back();
        Pending.pop_back();
        if (P->Operator == eoRowNum || P->Operator == eoRand) return true;
        for (const auto& C : P->Children) Pending.push_back(C.get());
    }
    return false;
}

}  // namespace

// Moves the parts that hold ROWNUM or RAND into a new expression and leaves the rest. A single
// part taken comes back unwrapped, and Root becomes null when every part is taken. Null when
// nothing is taken.
std::unique_ptr<TKVRExpression> TKVRExpression::TakeRowDependentParts() {
    if (!Root) return nullptr;
    FPreparedRoot = nullptr;
    if (!IsAndNode(Root.get())) return HoldsRowDependentValue(*Root) ? CreateFromNode(std::move(Root)) : nullptr;
    std::unique_ptr<TKVRExprNode> Taken;
    auto& C = Root->Children;
    for (std::size_t I = 0; I < C.size();) {
        if (!HoldsRowDependentValue(*C[I])) {
            ++I;
            continue;
        }
        if (!Taken) Taken = NewAndNode();
        Taken->Children.push_back(std::move(C[I]));
        C.erase(C.begin() + static_cast<std::ptrdiff_t>(I));
    }
    if (C.empty()) Root.reset();
    if (!Taken) return nullptr;
    if (Taken->Children.size() == 1) {
        std::unique_ptr<TKVRExprNode> Only = std::move(Taken->Children[0]);
        Taken = std::move(Only);
    }
    return CreateFromNode(std::move(Taken));
}

void TKVRExpression::ResolveSelectListAliases(const TKVRFields& Items) {
    // Every select-list item may supply an alias here.
    if (Root) Root->ResolveSelectListAliases(Items, Items.Count() - 1);
}

bool TKVRExpression::ReferencesOnlyFields(std::string_view Names) {
    // No tree references no field, so it answers true.
    if (!Root) return true;
    std::vector<std::string> List;
    SplitFieldNames(List, Names);
    return Root->ReferencesOnlyFields(List);
}
