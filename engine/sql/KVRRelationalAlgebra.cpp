/*
 * Implements the base relational operator TKVRAO: its field links, the sort and name lists it
 * keeps as ";"-separated text, select-list binding, and the materialisation of its rows into a
 * result table. Each link says where one output column comes from: an input operator's link, a
 * dataset field or an owned expression. A configured operator is opened with Open, which opens the
 * inputs, then Materialize runs CreateResultTable, FillResultTable and FinishResultTable.
 * FinishResultTable repoints every link at the result table and drops the inputs. First, Next and
 * Eof read the result table when Materialized is set and the Internal* walk otherwise. Free
 * functions open, lock and unlock the base tables of a whole operator tree.
 */
#include "engine/sql/KVRRelationalAlgebra.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRScopeExit.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "engine/storage/KVRBaseEngine.h"
#include "host/HostDefs.h"
#include "platform/Collation.h"
#include "platform/SystemPolicy.h"

// ---- field links -----------------------------------------------------------------------------------------

TKVRFieldLink::TKVRFieldLink() = default;
TKVRFieldLink::~TKVRFieldLink() = default;
TKVRFieldLink::TKVRFieldLink(TKVRFieldLink&&) noexcept = default;
TKVRFieldLink& TKVRFieldLink::operator=(TKVRFieldLink&&) noexcept = default;

// Copying goes through the assignment below, so a copy gets the same fields and no expression.
TKVRFieldLink::TKVRFieldLink(const TKVRFieldLink& Other) { *this = Other; }

// Copies every descriptive field but never the expression: the copy ends with no Expression, even
// if it held one before.
TKVRFieldLink& TKVRFieldLink::operator=(const TKVRFieldLink& Other) {
    if (this == &Other) return *this;
    Name = Other.Name;
    DisplayName = Other.DisplayName;
    DataType = Other.DataType;
    Precision = Other.Precision;
    Size = Other.Size;
    BlobCompressionAlgorithm = Other.BlobCompressionAlgorithm;
    BlobCompressionMode = Other.BlobCompressionMode;
    BlobBlockSize = Other.BlobBlockSize;
    SourceAO = Other.SourceAO;
    SourceDataSet = Other.SourceDataSet;
    Hidden = Other.Hidden;
    SourceFieldNo = Other.SourceFieldNo;
    IsExpression = Other.IsExpression;
    IsAggregated = Other.IsAggregated;
    Expression.reset();
    return *this;
}

// ---- sort specifications -----------------------------------------------------------------------------------

namespace {

// Prefixes given to MakeUniqueName for the work tables and indexes this operator creates.
constexpr std::string_view TemporaryTablePrefix = "TEMPORARY_TABLE_";
constexpr std::string_view TemporaryIndexPrefix = "TEMPORARY_INDEX_";

// Strips every byte up to and including the space character (tabs, line ends) from both ends; "  a
// b\t" gives "a b", and an all-blank text gives "".
std::string Trimmed(std::string_view S) {
    std::size_t B = 0, E = S.size();
    while (B < E && static_cast<unsigned char>(S[B]) <= ' ') ++B;
    while (E > B && static_cast<unsigned char>(S[E - 1]) <= ' ') --E;
    return std::string(S.substr(B, E - B));
}

bool ListHas(const std::vector<std::string>& List, std::string_view Name) {
    return std::any_of(List.begin(), List.end(), [&](const std::string& S) { return host::SameName(S, Name); });
}

bool Contains(const std::vector<std::int32_t>& List, std::int32_t Value) {
    return std::find(List.begin(), List.end(), Value) != List.end();
}

// The type a result column stores a link's values in: an autoincrement type becomes the plain type of its
// storage, so that a copied or NULL-padded value is kept as it is and never replaced by a new counter value.
TKVRDataType ResultColumnType(TKVRDataType Type) {
    return IsAutoincDataType(Type) ? StorageTypeToDataType(DataTypeToStorageType(Type)) : Type;
}

// Whether a memo's text can flow into the value of the tree: a memo field reached from the root through
// nodes that give texts (a condition or a numeric argument does not pass a memo on; a CAST gives its own
// size). The expression engine sizes a text computed from a memo by the memo's in-record size, which says
// nothing of the text's length.
bool ReadsMemo(TKVRExprNode& Root) {
    // A node whose type cannot be worked out (GetDataType throws) counts as giving no text, so its
    // subtree is not searched.
    const auto GivesText = [](TKVRExprNode& N) {
        try {
            const TKVRDataType T = N.GetDataType();
            return IsStringDataType(T) || T == dtMemo || T == dtFormattedMemo || T == dtWideMemo;
        } catch (...) {
            return false;
        }
    };
    // Depth-first walk with an explicit stack. Only children that give a text are pushed, so a
    // memo under a node with a numeric or logical type is never reached. The root is searched
    // whatever its own type.
    std::vector<TKVRExprNode*> Pending{&Root};
    while (!Pending.empty()) {
        TKVRExprNode* N = Pending.back();
        Pending.pop_back();
        // A field node ends its branch: a memo of any kind answers true, any other field is passed
        // over.
        if (const auto* F = dynamic_cast<const TKVRExprNodeField*>(N)) {
            if (F->DataType == dtMemo || F->DataType == dtFormattedMemo || F->DataType == dtWideMemo) return true;
            continue;
        }
        // A subquery or a CAST ends the branch: its text does not carry the memo's length up.
        if (dynamic_cast<const TKVRExprNodeSubquery*>(N) || dynamic_cast<const TKVRExprNodeCast*>(N)) continue;
        for (const auto& C : N->Children)
            if (C && GivesText(*C)) Pending.push_back(C.get());
    }
    return false;
}

}  // namespace

// Splits on ';', trims each piece, drops empty pieces and upper-cases the rest: "a; b;;c " gives
// {"A","B","C"}. The loop runs while Start <= size, so the piece after the last ';' is read. A
// missing ';' yields npos, which is cut to the size.
std::vector<std::string> SplitNameList(std::string_view Text) {
    std::vector<std::string> Names;
    std::size_t Start = 0;
    while (Start <= Text.size()) {
        const std::size_t End = std::min(Text.find(';', Start), Text.size());
        std::string Name = Trimmed(Text.substr(Start, End - Start));
        if (!Name.empty()) Names.push_back(platform::UpperCaseA(Name));
        Start = End + 1;
    }
    return Names;
}

// Inverse of SplitNameList, without trimming or case change; an empty list gives "".
std::string JoinNameList(const std::vector<std::string>& Names) {
    std::string Text;
    for (const std::string& N : Names) {
        if (!Text.empty()) Text += ';';
        Text += N;
    }
    return Text;
}

// Gives each ORDER BY field "DESC" when it is in the descending list and "NO_CASE" when it is in
// the case-insensitive list. Names in those two lists that are not sort fields are ignored. Fields
// "a;b" with DescFields "B" give Directions {"ASC","DESC"}.
TKVRSortLists SplitSortSpecification(std::string_view Fields, std::string_view DescFields,
                                     std::string_view CaseInsFields) {
    TKVRSortLists Lists;
    Lists.Fields = SplitNameList(Fields);
    const std::vector<std::string> Desc = SplitNameList(DescFields);
    const std::vector<std::string> CaseIns = SplitNameList(CaseInsFields);
    for (const std::string& F : Lists.Fields) {
        Lists.Directions.emplace_back(ListHas(Desc, F) ? "DESC" : "ASC");
        Lists.CaseOptions.emplace_back(ListHas(CaseIns, F) ? "NO_CASE" : "CASE");
    }
    return Lists;
}

// Inverse of SplitSortSpecification. A field with no Directions or CaseOptions entry counts as
// ascending and case-sensitive.
void JoinSortSpecification(const TKVRSortLists& Lists, std::string& Fields, std::string& DescFields,
                           std::string& CaseInsFields) {
    std::vector<std::string> Desc, CaseIns;
    for (std::size_t I = 0; I < Lists.Fields.size(); ++I) {
        if (I < Lists.Directions.size() && Lists.Directions[I] == "DESC") Desc.push_back(Lists.Fields[I]);
        if (I < Lists.CaseOptions.size() && Lists.CaseOptions[I] == "NO_CASE") CaseIns.push_back(Lists.Fields[I]);
    }
    Fields = JoinNameList(Lists.Fields);
    DescFields = JoinNameList(Desc);
    CaseInsFields = JoinNameList(CaseIns);
}

// ---- the operator -----------------------------------------------------------------------------------------

TKVRAO::TKVRAO() = default;

// Gives back a read lock LockWalk took and that is still held; an unlock error is swallowed here.
// Link expressions are released before the result table and the inputs are.
TKVRAO::~TKVRAO() {
    if (BaseTableLocked && ResultTable && ResultTable->Cursor()) {
        try {
            ResultTable->Cursor()->UnlockTable(ltRead, true);
        } catch (...) {
        }
        BaseTableLocked = false;
    }
    for (TKVRFieldLink& L : FieldLinks) L.Expression.reset();
    DropResultTable();
    VisibleFields.clear();
    Left.reset();
    Right.reset();
    Where.reset();
    OrderBy.Clear();
}

// Never throws: errors from closing or deleting are swallowed, and the table pointer is released
// in every case.
void TKVRAO::DropResultTable() noexcept {
    if (!ResultTable) return;
    try {
        ResultTable->Close();
        // A base table and an INTO table stay; only a work table of this operator goes.
        if (!IsBaseTable && ResultTable->Temporary()) ResultTable->DeleteTable();
    } catch (...) {
    }
    ResultTable.reset();
}

// Starts with a fresh ownerless result table and clears every setting. The session name comes from
// an input's result table that has one; when both have one, the right input's is set last and
// wins. NoTempFiles is inherited when either input has it. The inputs are read before they are
// moved in.
void TKVRAO::Init(std::unique_ptr<TKVRAO> ALeft, std::unique_ptr<TKVRAO> ARight, std::string ATableName,
                  std::string AAlias) {
    ResultTable = host::CreateOwnerless<TKVRTable>(nullptr);
    for (const TKVRAO* In : {ALeft.get(), ARight.get()})
        if (In && In->ResultTable && !In->ResultTable->SessionName().empty())
            ResultTable->SetSessionName(In->ResultTable->SessionName());
    OpenResult = IsBaseTable = IsGrouping = false;
    Where.reset();
    TopRowCount = TopFirstRow = -1;
    SelectListBound = false;
    IntoTableName.clear();
    IntoDatabaseName.clear();
    IntoInMemory = IntoImmediate = false;
    TableName = std::move(ATableName);
    Alias = std::move(AAlias);
    Materialized = true;
    VisibleFields.clear();
    FieldLinks.clear();
    LeftIsNull = RightIsNull = false;
    Distinct = false;
    DistinctFieldNames.clear();
    DistinctFieldIndexes.clear();
    OrderBy.Clear();
    HasExpressionLinks = BaseTableLocked = false;
    NoTempFiles = (ALeft && ALeft->NoTempFiles) || (ARight && ARight->NoTempFiles);
    Left = std::move(ALeft);
    Right = std::move(ARight);
}

// ---- row sources ----

std::int64_t TKVRAO::InternalRecordCount() {
    // Default for an operator that has no own walk: the result table's count, or 0 with no table.
    return Materialized && ResultTable ? ResultTable->RecordCount() : 0;
}

// Dispatch on Materialized: the result table once it exists, otherwise the subclass's Internal*
// walk.
void TKVRAO::First() {
    if (Materialized) ResultTable->First();
    else InternalFirst();
}

void TKVRAO::Next() {
    if (Materialized) ResultTable->Next();
    else InternalNext();
}

bool TKVRAO::Eof() { return Materialized ? ResultTable->Eof() : InternalEof(); }

std::int64_t TKVRAO::RecordCount() { return Materialized ? ResultTable->RecordCount() : InternalRecordCount(); }

// ---- links ----

const TKVRFieldLink& TKVRAO::CheckedLink(std::int32_t LinkNo, std::int32_t Code) const {
    // The caller's Code lets each accessor report an out-of-range link number with its own error.
    if (LinkNo < 0 || LinkNo >= FieldLinkCount())
        throw EKVRException::Fmt(Code, "Invalid field number - FieldNo = %d, FieldCount = %d", {LinkNo, FieldLinkCount()});
    return FieldLinks[static_cast<std::size_t>(LinkNo)];
}

const std::string& TKVRAO::GetFieldName(std::int32_t LinkNo) const {
    return CheckedLink(LinkNo, errAOLinkedNameFieldNo).Name;
}
TKVRDataType TKVRAO::GetFieldDataType(std::int32_t LinkNo) const {
    return CheckedLink(LinkNo, errAODataTypeFieldNo).DataType;
}
std::int32_t TKVRAO::GetFieldSize(std::int32_t LinkNo) const { return CheckedLink(LinkNo, errAOSizeFieldNo).Size; }
std::int32_t TKVRAO::GetFieldPrecision(std::int32_t LinkNo) const {
    return CheckedLink(LinkNo, errAOPrecisionFieldNo).Precision;
}

// The value is first cleared to a NULL of the link's storage type, so every early return below
// gives a typed NULL. An expression is read first, then an input operator, then a dataset.
void TKVRAO::GetFieldValue(TKVRVariant& Value, std::int32_t LinkNo, bool IncludeHidden) {
    if (LinkNo < 0 || LinkNo >= FieldLinkCount()) Value.Clear();
    const TKVRFieldLink& L = CheckedLink(LinkNo, errAOValueFieldNo);
    Value.Clear(DataTypeToStorageType(L.DataType));
    if (!L.SourceDataSet && !L.SourceAO)
        throw EKVRException::Fmt(errAOLinkWithoutSource, "Invalid field link: table name = %s, FieldNo = %d",
                                 {TableName, LinkNo});
    if (L.Hidden && !IncludeHidden)
        throw EKVRException::Fmt(errAOHiddenValue,
                                 "Cannot access hidden field: table name = %s, field name = %s, display name = %s, "
                                 "FieldNo = %d",
                                 {TableName, L.Name, L.DisplayName, LinkNo});
    if (L.Expression) {
        // GetValue may give nil; the value then stays NULL.
        if (const TKVRVariant* V = L.Expression->GetValue(true)) Value.Assign(*V, true);
        return;
    }
    if (L.SourceAO) {
        // A side that an outer join pads with NULLs (LeftIsNull or RightIsNull) gives NULL instead
        // of its input's current row.
        if ((LeftIsNull && L.SourceAO == Left.get()) || (RightIsNull && L.SourceAO == Right.get())) return;
        L.SourceAO->GetFieldValue(Value, L.SourceFieldNo, true);
        return;
    }
    // A dataset that is both at Bof and at Eof has no row, and its column reads as NULL.
    if (L.SourceDataSet->Bof() && L.SourceDataSet->Eof()) return;
    L.SourceDataSet->GetFieldValue(Value, L.SourceFieldNo, !UsesProjectedFieldNumbers());
}

// Name of the column at its source. A link into another dataset is named from the cursor's field
// definitions, in the numbering this operator uses. Failing that it is named from the dataset's
// AdvFieldDefs, and last from its own Name. Expression links, links into the own result table and
// OwnNames use the link's Name. Otherwise the name is asked of the input link, recursively down
// the tree.
std::string TKVRAO::GetLinkedFieldName(std::int32_t LinkNo, bool OwnNames) const {
    const TKVRFieldLink& L = CheckedLink(LinkNo, errAOLinkedNameFieldNo);
    if (L.SourceDataSet && L.SourceDataSet != ResultTable.get()) {
        if (const TKVRCursor* C = L.SourceDataSet->Cursor()) {
            const TKVRFieldDefs& Defs = UsesProjectedFieldNumbers() ? C->ProjectedFieldDefs : C->FieldDefs;
            if (L.SourceFieldNo >= 0 && L.SourceFieldNo < Defs.GetCount())
                return Defs.GetFieldDef(L.SourceFieldNo).GetName();
        }
        TKVRAdvFieldDefs& Adv = L.SourceDataSet->AdvFieldDefs();
        if (L.SourceFieldNo >= 0 && L.SourceFieldNo < Adv.Count()) return Adv[L.SourceFieldNo].Name;
        return L.Name;
    }
    if (L.SourceDataSet || L.IsExpression || L.Expression || OwnNames || !L.SourceAO || L.SourceAO == this)
        return L.Name;
    return L.SourceAO->GetLinkedFieldName(L.SourceFieldNo, false);
}

// The first link whose Name or DisplayName matches (host::SameName); LinkNo is -1 when there is
// none.
bool TKVRAO::FindFieldLink(std::string_view Name, std::int32_t& LinkNo) const {
    for (std::int32_t I = 0; I < FieldLinkCount(); ++I) {
        const TKVRFieldLink& L = FieldLinks[static_cast<std::size_t>(I)];
        if (host::SameName(L.Name, Name) || host::SameName(L.DisplayName, Name)) {
            LinkNo = I;
            return true;
        }
    }
    LinkNo = -1;
    return false;
}

// Maps a position among the shown columns to a link number; without a select list the position is
// the link number. at() throws past the end.
std::int32_t TKVRAO::GetVisibleFieldIndex(std::int32_t Position) const {
    return VisibleFields.empty() ? Position : VisibleFields.at(static_cast<std::size_t>(Position));
}

// Position is 0-based but reported 1-based: ORDER BY 3 arrives as 2, and a failure reports 3.
const std::string& TKVRAO::GetOrderByColumnName(std::int32_t Position) const {
    const std::int32_t Count = VisibleFields.empty() ? FieldLinkCount() : static_cast<std::int32_t>(VisibleFields.size());
    if (Position < 0 || Position >= Count)
        throw EKVRException::Fmt(errOrderByPosition, "Invalid field number in ORDER BY clause: %d", {Position + 1});
    return FieldLinks[static_cast<std::size_t>(GetVisibleFieldIndex(Position))].DisplayName;
}

// The alias hides the table name: once an alias is set, only the alias answers.
bool TKVRAO::AnswersTo(std::string_view Qualifier) const {
    return host::SameName(Qualifier, Alias.empty() ? TableName : Alias);
}

// Each link is first named after the column it reads at its source, and a link without one gets a
// fresh "Expr" name. Then each link is checked only against the links before it, so the first of a
// clashing set keeps its name. Hidden links are checked first, then every link from the second on.
void TKVRAO::MakeUniqueFieldNames() {
    for (std::int32_t I = 0; I < FieldLinkCount(); ++I) {
        std::string Name = GetLinkedFieldName(I, false);
        FieldLinks[static_cast<std::size_t>(I)].Name = Name.empty() ? MakeUniqueName("Expr") : std::move(Name);
    }
    // A name that clashes with one before it grows a suffix (MakeNameUnique).
    const auto MakeUnique = [this](std::size_t I) {
        MakeNameUnique(FieldLinks[I].Name, [&](const std::string& Name) {
            for (std::size_t K = 0; K < I; ++K)
                if (host::SameName(FieldLinks[K].Name, Name)) return true;
            return false;
        });
    };
    for (std::size_t I = 0; I < FieldLinks.size(); ++I)
        if (FieldLinks[I].Hidden) MakeUnique(I);
    for (std::size_t I = 1; I < FieldLinks.size(); ++I) MakeUnique(I);
}

// Appends matching link numbers to Result, or to a local list, and skips those already there. It
// returns how many of them were found in this call. A base table whose name or alias is not the
// qualifier gives 0. With Unhide and without NoUnhide the found links lose Hidden, in the inputs
// too, because the recursive calls pass the same flags.
std::int32_t TKVRAO::FindField(std::string_view Name, std::string_view Table, bool Unhide,
                               std::vector<std::int32_t>* Result, bool NoUnhide, bool SkipHidden) {
    if (IsBaseTable && !Table.empty() && !AnswersTo(Table)) return 0;
    std::vector<std::int32_t> Local;
    std::vector<std::int32_t>& Out = Result ? *Result : Local;
    const std::size_t Start = Out.size();
    const auto Take = [&](std::int32_t I) {
        if (!Contains(Out, I)) Out.push_back(I);
    };
    // Searches one input, then takes every link of this operator that reads one of the input's
    // found links. With AlsoExpressions it also takes this operator's expression links when
    // ExpressionsMatch.
    const auto FromInput = [&](TKVRAO* In, std::string_view InName, std::string_view InTable, bool AlsoExpressions,
                               bool ExpressionsMatch) {
        std::vector<std::int32_t> Found;
        if (In) In->FindField(InName, InTable, Unhide, &Found, NoUnhide, SkipHidden);
        for (std::int32_t I = 0; I < FieldLinkCount(); ++I) {
            const TKVRFieldLink& L = FieldLinks[static_cast<std::size_t>(I)];
            if (AlsoExpressions && L.IsExpression && ExpressionsMatch) {
                Take(I);
                continue;
            }
            if (In && L.SourceAO == In && Contains(Found, L.SourceFieldNo) && !(L.Hidden && SkipHidden)) Take(I);
        }
    };
    if (Name != "*") {
        FromInput(Left.get(), Name, Table, false, false);
        FromInput(Right.get(), Name, Table, false, false);
        for (std::int32_t I = 0; I < FieldLinkCount(); ++I) {
            const TKVRFieldLink& L = FieldLinks[static_cast<std::size_t>(I)];
            if (!host::SameName(L.Name, Name) && !host::SameName(L.DisplayName, Name)) continue;
            if (!Table.empty() && !AnswersTo(Table)) continue;
            if (!Contains(Out, I)) Out.push_back(I);
            // Only the first own link with that name is added.
            break;
        }
    } else if (IsBaseTable) {
        // A bound select list is what the table shows: "*" over it (a derived table's) is that list.
        if (SelectListBound && !VisibleFields.empty()) {
            for (std::int32_t I : VisibleFields) Take(I);
        } else {
            for (std::int32_t I = 0; I < FieldLinkCount(); ++I) Take(I);
        }
    } else {
        // A qualifier that names this operator (a derived table's alias) covers all of its columns, so the
        // inputs are searched without it.
        const std::string_view InTable = !Table.empty() && AnswersTo(Table) ? std::string_view() : Table;
        // Expression links belong to "*" when the qualifier names this operator, or when no
        // qualifier is given and this operator has no table name.
        const bool ExpressionsMatch = Table.empty() ? TableName.empty() : AnswersTo(Table);
        FromInput(Left.get(), "*", InTable, true, ExpressionsMatch);
        if (Right) FromInput(Right.get(), "*", InTable, false, false);
    }
    const std::int32_t Count = static_cast<std::int32_t>(Out.size() - Start);
    if (Unhide && !NoUnhide)
        for (std::size_t K = Start; K < Out.size(); ++K) FieldLinks[static_cast<std::size_t>(Out[K])].Hidden = false;
    return Count;
}

// A new link reading column No of In, taking its Name, Hidden flag, column type and precision;
// at() throws for a bad number.
TKVRFieldLink TKVRAO::InputLink(TKVRAO& In, std::int32_t No) {
    const TKVRFieldLink& Source = In.FieldLinks.at(static_cast<std::size_t>(No));
    TKVRFieldLink L;
    L.SourceAO = &In;
    L.SourceFieldNo = No;
    L.Hidden = Source.Hidden;
    L.Name = Source.Name;
    TakeColumnType(L, Source);
    L.Precision = Source.Precision;
    return L;
}

// Always reads the left input. A hidden column of an input whose select list is bound is skipped
// when SkipHidden is set.
void TKVRAO::AddInputFieldLink(std::int32_t LinkNo, bool SkipHidden) {
    TKVRAO& In = *Left;
    TKVRFieldLink L = InputLink(In, LinkNo);
    if (In.SelectListBound && L.Hidden && SkipHidden) return;
    // Above a bound select list a column is known by the name it shows.
    const std::string& Shown = In.FieldLinks[static_cast<std::size_t>(LinkNo)].DisplayName;
    if (In.SelectListBound && !Shown.empty()) L.Name = Shown;
    FieldLinks.push_back(std::move(L));
}

// An unbound input gives every link, hidden ones included, because the skip applies only to a
// bound input. A bound input gives its shown columns in select-list order.
void TKVRAO::AddInputColumnLinks() {
    TKVRAO& In = *Left;
    if (!In.SelectListBound) {
        for (std::int32_t I = 0; I < In.FieldLinkCount(); ++I) AddInputFieldLink(I, true);
        return;
    }
    const std::int32_t Count =
        In.VisibleFields.empty() ? In.FieldLinkCount() : static_cast<std::int32_t>(In.VisibleFields.size());
    for (std::int32_t P = 0; P < Count; ++P) AddInputFieldLink(In.GetVisibleFieldIndex(P), true);
}

// An empty list shows every column (found with "*", unhiding them). Expression items become links
// of this operator that compute and own the moved expression. Named items are resolved with
// FindField. Every shown link then gets a DisplayName, and DISTINCT uses the shown links' Names.
void TKVRAO::BindSelectList(TKVRFields& Items, bool ADistinct) {
    if (Items.Count() == 0) FindField("*", "", true, &VisibleFields, false, false);
    for (std::int32_t K = 0; K < Items.Count(); ++K) {
        TKVRSelectListItem& Item = Items[K];
        if (Item.Expression) {
            TKVRExpression& E = *Item.Expression;
            const bool Aggregated = E.IsAggregated();
            // An aggregate on an operator that does not group is left to the grouping operator above.
            if (Aggregated && !IsGrouping) continue;
            E.BindToAO(this, nullptr, nullptr);
            TKVRFieldLink L;
            L.Name = Item.Alias.empty() ? MakeUniqueName("Expr") : Item.Alias;
            L.DisplayName = L.Name;
            L.DataType = E.GetDataType();
            L.Size = E.GetDataSize();
            L.Precision = E.GetPrecision();
            // A text computed from a memo keeps its whole length: it becomes a memo column, never a text
            // column sized by a guess that the cursor would refuse a longer value for.
            if (IsStringDataType(L.DataType) && L.DataType != dtGuid && E.Root && ReadsMemo(*E.Root)) {
                L.DataType = IsWideStringDataType(L.DataType) ? dtWideMemo : dtMemo;
                L.Size = 0;
            }
            L.SourceAO = this;
            L.IsExpression = true;
            L.IsAggregated = Aggregated;
            L.Expression = std::move(Item.Expression);
            const std::string LinkName = L.Name;
            FieldLinks.push_back(std::move(L));
            HasExpressionLinks = true;
            VisibleFields.push_back(FieldLinkCount() - 1);
            // Operators above refer to the computed column by its name.
            if (!Aggregated && !IsGrouping) {
                Item.IsExpression = false;
                Item.Duplicate = false;
                Item.FieldName = LinkName;
            }
            continue;
        }
        // An item marked as an expression whose tree has already moved into a link is skipped.
        if (Item.IsExpression) continue;
        const std::string Name = Item.AllFields ? std::string("*") : Item.FieldName;
        std::vector<std::int32_t> Found;
        FindField(Name, Item.TableName, true, &Found, false, false);
        if (Found.empty())
            throw EKVRException::Fmt(errAOFieldNotFound, "Cannot find field %s",
                                     {Item.TableName.empty() ? Name : Item.TableName + "." + Name});
        // A named column takes the first match only; "*" keeps all of them.
        if (!Item.AllFields) Found.erase(Found.begin() + 1, Found.end());
        VisibleFields.insert(VisibleFields.end(), Found.begin(), Found.end());
        // An alias or field name is shown only for a single column, never for a "*" expansion.
        if (Found.size() == 1) {
            const std::string& Shown = Item.Alias.empty() ? Item.FieldName : Item.Alias;
            if (!Shown.empty()) FieldLinks[static_cast<std::size_t>(Found[0])].DisplayName = Shown;
        }
    }
    std::vector<std::string> Names;
    for (std::int32_t I : VisibleFields) {
        TKVRFieldLink& L = FieldLinks[static_cast<std::size_t>(I)];
        if (L.DisplayName.empty()) L.DisplayName = L.Name;
        Names.push_back(L.Name);
    }
    if (ADistinct) SetDistinctFields(JoinNameList(Names));
    SelectListBound = true;
}

// Distinct is set only for a non-empty list. Each name maps to the first link with that Name, or
// to -1, which FillResultTable skips. When the operator passes DISTINCT on, each input that is not
// a base table gets the names of its columns that this operator's non-hidden links read.
void TKVRAO::SetDistinctFields(std::string_view Names) {
    const std::vector<std::string> List = SplitNameList(Names);
    DistinctFieldNames = std::string(Names);
    Distinct = !List.empty();
    DistinctFieldIndexes.clear();
    for (const std::string& N : List) {
        std::int32_t Found = -1;
        for (std::int32_t I = 0; I < FieldLinkCount() && Found < 0; ++I)
            if (host::SameName(FieldLinks[static_cast<std::size_t>(I)].Name, N)) Found = I;
        DistinctFieldIndexes.push_back(Found);
    }
    if (!PassesDistinctToInputs()) return;
    for (TKVRAO* In : {Left.get(), Right.get()}) {
        if (!In || In->IsBaseTable) continue;
        std::vector<std::string> InNames;
        for (const TKVRFieldLink& L : FieldLinks)
            if (!L.Hidden && L.SourceAO == In && L.SourceFieldNo >= 0 && L.SourceFieldNo < In->FieldLinkCount())
                InNames.push_back(In->FieldLinks[static_cast<std::size_t>(L.SourceFieldNo)].Name);
        In->SetDistinctFields(JoinNameList(InNames));
    }
}

// ORDER BY is kept as three parallel lists. A DISTINCT already set is applied again with the same
// names.
void TKVRAO::SetOrderBy(std::string_view Fields, std::string_view DescFields, std::string_view CaseInsFields) {
    OrderBy = SplitSortSpecification(Fields, DescFields, CaseInsFields);
    if (Distinct) {
        const std::string Names = DistinctFieldNames;
        SetDistinctFields(Names);
    }
}

// With DISTINCT or ORDER BY nothing is stored and the answer is false. A negative FirstRow means
// row 1. A base table stores the window but answers false.
bool TKVRAO::SetTopRowCount(std::int64_t FirstRow, std::int64_t Count) {
    if (Distinct || !OrderBy.Empty()) return false;
    TopRowCount = Count;
    TopFirstRow = FirstRow < 0 ? 1 : FirstRow;
    // A base table is never filled: it does not apply a window.
    return !IsBaseTable;
}

void TKVRAO::SetIntoTable(bool AInMemory, bool AImmediate, std::string ATableName, std::string ADatabaseName) {
    IntoInMemory = AInMemory;
    IntoImmediate = AImmediate;
    IntoTableName = std::move(ATableName);
    IntoDatabaseName = std::move(ADatabaseName);
}

// A nil condition is ignored; a second one is joined to the first with AND.
void TKVRAO::AddCondition(std::unique_ptr<TKVRExpression> Condition) {
    if (!Condition) return;
    if (Where) Where->AndWith(*Condition);
    else Where = std::move(Condition);
}

// ---- opening and result tables ----

void TKVRAO::Open(bool AOpenResult, TKVRAO* OuterAO, TKVRCursor* OuterCursor) {
    // The order matters. WHERE is bound with the outer query (not on a base table), the inputs are
    // opened without result reading, and the InputsOpened hook runs. A TOP with ORDER BY sorts the
    // left input's table. Then the rows are materialised and the sort index is chosen.
    if (FOpened) {
        // Opened before (a union opens its inputs at creation and again when it opens): only the sort.
        if (!OrderBy.Empty()) SetSortIndex(true);
        return;
    }
    OpenResult = AOpenResult;
    if (!IsBaseTable && Where) Where->BindToAO(this, OuterAO, OuterCursor);
    if (Left) Left->Open(false, OuterAO, OuterCursor);
    if (Right) Right->Open(false, OuterAO, OuterCursor);
    InputsOpened();
    if (TopRowCount > 0 && !OrderBy.Empty() && Left && Left->ResultTable) {
        // The input is read in ORDER BY order, so the window is the first rows.
        bool Created = false;
        std::string IndexName;
        Left->ResultTable->FindOrCreateIndexForFields(OrderBy.Fields, OrderBy.Directions, OrderBy.CaseOptions,
                                                      Created, IndexName);
        Left->ResultTable->SetIndexName(IndexName);
    }
    // Only an operator with inputs materialises; a base table reads its own table.
    if (Left || Right) Materialize();
    FOpened = true;
    if (!OrderBy.Empty()) SetSortIndex(true);
}

// After a failure an INTO table is closed and deleted, and the error is thrown on.
void TKVRAO::Materialize() {
    if (Materialized) return;
    std::vector<std::string> Names, DisplayNames;
    CreateResultTable(Names, DisplayNames);
    try {
        FillResultTable();
        FinishResultTable(Names, DisplayNames);
    } catch (...) {
        // An INTO table made here is not left half filled: it goes (a work table goes with the operator).
        if (!IntoTableName.empty()) {
            try {
                ResultTable->Close();
                ResultTable->DeleteTable();
            } catch (...) {
            }
        }
        throw;
    }
}

namespace {

// ORDER BY entries written against a display name that is no column name name the paired column.
void MapOrderByToColumns(std::vector<std::string>& Fields, const std::vector<std::string>& Names,
                         const std::vector<std::string>& DisplayNames) {
    // An ORDER BY entry that is already a column name stays. Otherwise it becomes the upper-cased
    // column whose display name it matches: ORDER BY TOTAL, where TOTAL shows column EXPR1,
    // becomes EXPR1.
    for (std::string& F : Fields) {
        if (ListHas(Names, F)) continue;
        for (std::size_t K = 0; K < DisplayNames.size() && K < Names.size(); ++K)
            if (host::SameName(F, DisplayNames[K])) {
                F = platform::UpperCaseA(Names[K]);
                break;
            }
    }
}

}  // namespace

// Every non-hidden link becomes a column, in link order, whether or not the select list shows it.
// With a select list, Names and DisplayNames hold the shown links that have a display name, in
// select-list order. Without one they hold every non-hidden link with an empty display name.
void TKVRAO::CreateResultTable(std::vector<std::string>& Names, std::vector<std::string>& DisplayNames) {
    TKVRTable& T = *ResultTable;
    T.FieldDefs().Clear();
    T.IndexDefs().Clear();
    T.AdvFieldDefs().Clear();
    T.AdvIndexDefs().Clear();
    Names.clear();
    DisplayNames.clear();
    if (!VisibleFields.empty()) {
        // The statement copies the rows into the INTO table itself, unless it is filled here directly.
        if (!(OpenResult && IntoImmediate)) SetIntoTable(false, false, std::string(), std::string());
        for (std::int32_t I : VisibleFields) {
            const TKVRFieldLink& L = FieldLinks[static_cast<std::size_t>(I)];
            if (L.Hidden)
                throw EKVRException::Fmt(errAOHiddenResultColumn,
                                         "Cannot access hidden field: table name = %s, field name = %s, "
                                         "display name = %s, FieldNo = %d",
                                         {TableName, L.Name, L.DisplayName, I});
            if (L.DisplayName.empty()) continue;
            Names.push_back(L.Name);
            DisplayNames.push_back(L.DisplayName);
        }
    }
    for (const TKVRFieldLink& L : FieldLinks) {
        if (L.Hidden) continue;
        if (VisibleFields.empty()) {
            Names.push_back(L.Name);
            DisplayNames.emplace_back();
        }
        TKVRAdvFieldDef& F = T.AdvFieldDefs().Add();
        F.Name = L.Name;
        F.DataType = ResultColumnType(L.DataType);
        F.Size = L.Size;
        F.BlobCompressionAlgorithm = L.BlobCompressionAlgorithm;
        F.BlobCompressionMode = L.BlobCompressionMode;
        F.BlobBlockSize = L.BlobBlockSize;
    }
    FSortDeclared = false;
    // A window (TopRowCount 0 or more) with ORDER BY declares the sort index before the table
    // exists, so rows are kept sorted while inserted.
    if (TopRowCount >= 0 && !OrderBy.Empty()) {
        // Rows are kept in order while filling, so the window is the first rows of the sort.
        MapOrderByToColumns(OrderBy.Fields, Names, DisplayNames);
        std::string IndexName;
        CreateSortIndex(true, IndexName);
        T.SetIndexName(IndexName);
        FSortDeclared = true;
    }
    if (!IntoTableName.empty()) {
        T.SetTemporary(false);
        if (IntoInMemory) T.SetInMemory(true);
        else T.SetDatabaseName(IntoDatabaseName);
        T.SetTableName(IntoTableName);
    } else {
        T.SetInMemory(false);
        T.SetTemporary(true);
        T.SetNoTempFiles(NoTempFiles);
        // A new name is drawn until no table with it exists.
        do {
            T.SetTableName(MakeUniqueName(std::string(TemporaryTablePrefix)));
        } while (T.Exists());
    }
    // The unique index over the DISTINCT columns is what drops repeated rows while filling.
    if (Distinct) {
        TKVRAdvIndexDef& D = T.AdvIndexDefs().Add();
        D.Name = MakeUniqueName(std::string(TemporaryIndexPrefix));
        D.Fields = DistinctFieldNames;
        D.Options = host::ixUnique;
    }
    T.CreateTable();
    T.Open();
}

// BeforeCreation adds an index definition that CreateTable builds; otherwise the index is added to
// the existing table.
void TKVRAO::CreateSortIndex(bool BeforeCreation, std::string& IndexName) {
    IndexName = MakeUniqueName(std::string(TemporaryIndexPrefix));
    std::string Fields, Desc, CaseIns;
    JoinSortSpecification(OrderBy, Fields, Desc, CaseIns);
    if (BeforeCreation) {
        TKVRAdvIndexDef& D = ResultTable->AdvIndexDefs().Add();
        D.Name = IndexName;
        D.Fields = Fields;
        D.DescFields = Desc;
        D.CaseInsFields = CaseIns;
    } else {
        ResultTable->AddIndex(IndexName, Fields, 0, Desc, CaseIns);
    }
}

// Reads the operator's own walk and applies WHERE, DISTINCT and the TOP window. It copies the
// non-hidden links, in link order, into the matching fields of the result table. FFilling is reset
// on any exit.
void TKVRAO::FillResultTable() {
    TKVRTable& T = *ResultTable;
    FFilling = true;
    const TKVRScopeExit Filled([this]() noexcept { FFilling = false; });
    std::vector<std::int32_t> Shown;  // the links copied, in result field order
    for (std::int32_t I = 0; I < FieldLinkCount(); ++I)
        if (!FieldLinks[static_cast<std::size_t>(I)].Hidden) Shown.push_back(I);
    std::vector<TCopyRoute> Routes;
    Routes.reserve(Shown.size());
    // With fixed routes each column's source is resolved once, not on every row.
    for (std::int32_t I : Shown) Routes.push_back(FixedCopyRoutes() ? CopyRouteOf(I) : TCopyRoute());
    std::vector<TKVRVariant> Previous(Distinct ? DistinctFieldIndexes.size() : 0);
    // The storage type each DISTINCT column has in the result table. Two rows are taken for equal before the
    // unique index is asked only when their values already have that type: values of another type (a union
    // reading a text on one side and a date on the other) may compare otherwise than the stored values do.
    std::vector<TKVRStorageType> DistinctStorage;
    for (std::int32_t Link : DistinctFieldIndexes)
        DistinctStorage.push_back(Link < 0 ? stUnknown
                                           : DataTypeToStorageType(ResultColumnType(
                                                 FieldLinks[static_cast<std::size_t>(Link)].DataType)));
    TKVRVariant Current;
    const bool Window = TopRowCount >= 0;
    const bool Skipping = TopFirstRow > 1;
    std::int64_t Kept = 0;
    std::int64_t Passed = 0;  // rows that passed the condition and DISTINCT: the window counts these
    // Counts passing rows only when rows are skipped. With TopFirstRow 3 the first two are skipped
    // (Passed 1 and 2) and the third is kept.
    const auto BeforeWindow = [&] { return Skipping && ++Passed < TopFirstRow; };
    try {
        for (InternalFirst(); !InternalEof(); InternalNext()) {
            // Checked before the condition, so TopRowCount 0 gives no rows at all.
            if (Window && Kept >= TopRowCount) break;
            if (Where && !Where->GetBooleanValue()) continue;
            if (Distinct) {
                bool Same = true;
                // Every column is read and kept in Previous even after a difference is found, so
                // Previous always holds the whole last row.
                for (std::size_t K = 0; K < Previous.size(); ++K) {
                    const std::int32_t Link = DistinctFieldIndexes[K];
                    if (Link < 0) continue;
                    GetFieldValue(Current, Link, true);
                    if (!Same || Current.GetStorageType() != DistinctStorage[K] ||
                        Previous[K].GetStorageType() != DistinctStorage[K] ||
                        Current.Compare(Previous[K], false, false, false) != crEqual)
                        Same = false;
                    std::swap(Previous[K], Current);
                }
                // The repeat is dropped without an insert only once a row has been kept; otherwise
                // the unique index decides.
                if (Same && Kept > 0) continue;
            } else if (BeforeWindow()) {
                continue;
            }
            T.Insert();
            for (std::size_t F = 0; F < Shown.size(); ++F)
                CopyFieldToResult(Shown[F], static_cast<std::int32_t>(F), &Routes[F]);
            if (Distinct) {
                // A row equal to one kept before fails the unique DISTINCT index and is dropped; only a row
                // that is kept counts towards the window's first row.
                TKVRCursor& C = *T.Cursor();
                C.CurrentRecord = T.CurrentRecordBuffer();
                // ValidateRecord checks the buffered row against the table's constraints, the
                // unique DISTINCT index among them, before Post.
                if (!C.ValidateRecord(true) || BeforeWindow()) {
                    T.Cancel();
                    continue;
                }
            }
            T.Post();
            // With a window, Kept counts posted rows and the fill stops at TopRowCount. Without
            // one it still counts, so the DISTINCT shortcut above knows a row was kept.
            if (Window && ++Kept >= TopRowCount) break;
            if (!Window) ++Kept;
        }
    } catch (...) {
        // A half-filled insert is cancelled before the error is thrown on.
        if (T.State() == host::dsInsert) {
            try {
                T.Cancel();
            } catch (...) {
            }
        }
        throw;
    }
    // Clearing both to -1 after the fill keeps the window from being applied a second time to this
    // table.
    if (Window) TopRowCount = TopFirstRow = -1;
}

// Follows a link down through single-input operators to what it finally reads. An expression gives
// a fixed route with no dataset, and a dataset field gives a fixed route to that field. A bad
// number, a missing source or a two-input operator gives an unfixed route, resolved row by row.
TKVRAO::TCopyRoute TKVRAO::CopyRouteOf(std::int32_t LinkNo) const {
    TCopyRoute R;
    const TKVRAO* Op = this;
    std::int32_t No = LinkNo;
    for (;;) {
        if (No < 0 || No >= Op->FieldLinkCount()) return R;
        const TKVRFieldLink& L = Op->FieldLinks[static_cast<std::size_t>(No)];
        if (L.IsExpression || L.Expression) {
            R.Fixed = true;
            return R;
        }
        if (L.SourceDataSet) {
            R.DataSet = L.SourceDataSet;
            R.FieldNo = L.SourceFieldNo;
            R.Physical = !Op->UsesProjectedFieldNumbers();
            R.Fixed = true;
            return R;
        }
        // A side that an operator with two inputs may pad with NULLs decides row by row.
        if (!L.SourceAO || L.SourceAO == Op || (Op->Left && Op->Right)) return R;
        No = L.SourceFieldNo;
        Op = L.SourceAO;
    }
}

// The row-by-row walk: it passes through two-input operators but fails at an expression or at a
// side that is NULL-padded for the current row.
bool TKVRAO::ResolveDataSetSource(std::int32_t LinkNo, TKVRDataSet*& DataSet, std::int32_t& FieldNo,
                                  bool& Physical) const {
    const TKVRAO* Op = this;
    std::int32_t No = LinkNo;
    for (;;) {
        if (No < 0 || No >= Op->FieldLinkCount()) return false;
        const TKVRFieldLink& L = Op->FieldLinks[static_cast<std::size_t>(No)];
        if (L.IsExpression || L.Expression) return false;
        if (L.SourceDataSet) {
            DataSet = L.SourceDataSet;
            FieldNo = L.SourceFieldNo;
            Physical = !Op->UsesProjectedFieldNumbers();
            return true;
        }
        if (!L.SourceAO || L.SourceAO == Op) return false;
        if ((Op->LeftIsNull && L.SourceAO == Op->Left.get()) || (Op->RightIsNull && L.SourceAO == Op->Right.get()))
            return false;
        No = L.SourceFieldNo;
        Op = L.SourceAO;
    }
}

// A dataset source with a row is copied field to field. A fixed expression route has no dataset
// and falls through to the expression. Any other link is read with GetFieldValue.
void TKVRAO::CopyFieldToResult(std::int32_t LinkNo, std::int32_t FieldNo, const TCopyRoute* Route) {
    TKVRDataSet* Source = nullptr;
    std::int32_t SourceNo = -1;
    bool Physical = true;
    if (Route && Route->Fixed) {
        Source = Route->DataSet;
        SourceNo = Route->FieldNo;
        Physical = Route->Physical;
    } else if (!ResolveDataSetSource(LinkNo, Source, SourceNo, Physical)) {
        Source = nullptr;
    }
    if (Source && !(Source->Bof() && Source->Eof())) {
        Source->CopyFieldTo(SourceNo, Physical, FieldNo, ResultTable.get());
        return;
    }
    const TKVRFieldLink& L = FieldLinks[static_cast<std::size_t>(LinkNo)];
    if (L.Expression && !L.Hidden) {
        // The expression's own value is stored as it is, without a copy.
        const TKVRVariant* V = L.Expression->GetValue(true);
        if (V && !V->IsNull()) ResultTable->SetFieldValue(*V, FieldNo, true);
        return;
    }
    GetFieldValue(ValueBuffer, LinkNo, true);
    // A new record's fields are NULL already.
    if (!ValueBuffer.IsNull()) ResultTable->SetFieldValue(ValueBuffer, FieldNo, true);
}

// An ORDER BY index is added after the fill unless it was declared before creation or DISTINCT is
// set. The table then shows the select list's names, and the links are repointed at the result
// table. The inputs are released and dropped, so from here the operator reads only its table.
void TKVRAO::FinishResultTable(const std::vector<std::string>& Names, const std::vector<std::string>& DisplayNames) {
    TKVRTable& T = *ResultTable;
    if (!OrderBy.Empty() && !FSortDeclared && !Distinct) {
        MapOrderByToColumns(OrderBy.Fields, Names, DisplayNames);
        std::string IndexName;
        CreateSortIndex(false, IndexName);
        T.SetIndexName(IndexName);
    }
    if (!Names.empty()) T.SetProjection(Names, DisplayNames);
    // Each link now reads the result table, in the numbering this operator reads its datasets with: the
    // projected position when it reads projected fields, else the physical one (the links that are not
    // hidden, in link order).
    FResultLinked = true;
    const bool Projected = UsesProjectedFieldNumbers();
    if (!VisibleFields.empty() && OpenResult)
        for (std::int32_t I : VisibleFields)
            if (FieldLinks[static_cast<std::size_t>(I)].Hidden)
                throw EKVRException::Fmt(errAOHiddenRepointed,
                                         "Cannot access hidden field: table name = %s, field name = %s, "
                                         "display name = %s, FieldNo = %d",
                                         {TableName, FieldLinks[static_cast<std::size_t>(I)].Name,
                                          FieldLinks[static_cast<std::size_t>(I)].DisplayName, I});
    std::int32_t PhysicalNo = 0;
    for (TKVRFieldLink& L : FieldLinks) {
        if (L.Hidden) {
            // Not in the result table, and its source goes with the inputs: it can no longer be read.
            L.SourceDataSet = nullptr;
            L.SourceAO = nullptr;
            L.SourceFieldNo = -1;
            L.Expression.reset();
            L.IsExpression = false;
            continue;
        }
        // Physical numbers follow CreateResultTable's column order. Projected numbers are the
        // position in Names, compared exactly, or -1 for a link not shown. With links A, hidden B,
        // C and select list C, A, physical gives A 0 and C 1, projected gives A 1 and C 0.
        std::int32_t No = PhysicalNo++;
        if (Projected) {
            No = -1;
            for (std::size_t K = 0; K < Names.size(); ++K)
                if (Names[K] == L.Name) {
                    No = static_cast<std::int32_t>(K);
                    break;
                }
        }
        L.SourceDataSet = &T;
        L.SourceFieldNo = No;
        L.SourceAO = nullptr;
        L.Expression.reset();
        L.IsExpression = false;
        L.IsAggregated = false;
    }
    Materialized = true;
    ReleaseInputResources();
    Left.reset();
    Right.reset();
}

// An index is chosen only when the table has none set; FreeLists empties ORDER BY so that a later
// Open does not set it again.
void TKVRAO::SetSortIndex(bool FreeLists) {
    if (!ResultTable) throw EKVRException(errAOSortNoResultTable, "Nil pointer occured");
    if (!OrderBy.Empty() && ResultTable->IndexName().empty() && ResultTable->IndexFieldNames().empty()) {
        bool Created = false;
        std::string IndexName;
        ResultTable->FindOrCreateIndexForFields(OrderBy.Fields, OrderBy.Directions, OrderBy.CaseOptions, Created,
                                                IndexName);
        ResultTable->SetIndexName(IndexName);
    }
    if (FreeLists) OrderBy.Clear();
}

// The index keys are the ORDER BY columns followed by each DISTINCT column not among them,
// ascending and case-sensitive. ORDER BY B DESC with DISTINCT A;B gives B DESC, A ASC.
void TKVRAO::ApplySortSpecification() {
    TKVRSortLists Keys = OrderBy;
    for (const std::string& N : SplitNameList(DistinctFieldNames)) {
        if (ListHas(Keys.Fields, N)) continue;
        Keys.Fields.push_back(N);
        Keys.Directions.emplace_back("ASC");
        Keys.CaseOptions.emplace_back("CASE");
    }
    ResultTable->SetDistinctIndex(Keys.Fields, Keys.Directions, Keys.CaseOptions);
}

// ---- walks ----

bool OpenBaseTables(TKVRAO* AO, std::exception_ptr* Failure) {
    // Opens base tables before their inputs' tables, and stops at the first that fails. That table
    // is closed and its error stored in Failure; tables opened earlier stay open.
    if (!AO) return true;
    if (AO->IsBaseTable && AO->ResultTable) {
        try {
            AO->ResultTable->Open();
        } catch (...) {
            if (Failure) *Failure = std::current_exception();
            try {
                AO->ResultTable->Close();
            } catch (...) {
            }
            return false;
        }
    }
    return OpenBaseTables(AO->Left.get(), Failure) && OpenBaseTables(AO->Right.get(), Failure);
}

namespace {

// Read-locks each active base table not yet locked, with the retry count and delay from the system
// policy. It stops at the first refusal and leaves earlier locks in place.
bool LockWalk(TKVRAO* AO) {
    if (!AO) return true;
    if (AO->IsBaseTable && AO->ResultTable && AO->ResultTable->Active() && AO->ResultTable->Cursor() &&
        !AO->BaseTableLocked) {
        const platform::TRetryBudget& B = platform::SystemPolicy().QueryTableReadLock;
        if (!AO->ResultTable->Cursor()->LockTable(ltRead, B.Tries, B.DelayMs, true)) return false;
        AO->BaseTableLocked = true;
    }
    return LockWalk(AO->Left.get()) && LockWalk(AO->Right.get());
}

}  // namespace

// Locks all or none. On an error every lock is given back and the error is thrown on. A refusal
// gives back the locks and answers false.
bool LockBaseTables(TKVRAO* AO) {
    bool Locked = false;
    try {
        Locked = LockWalk(AO);
    } catch (...) {
        try {
            UnlockBaseTables(AO);
        } catch (...) {
        }
        throw;
    }
    if (Locked) return true;
    // Nothing stays locked by a walk that failed: a lock that cannot be given back is an error.
    if (!UnlockBaseTables(AO)) throw EKVRException(errQueryLockRelease, "Cannot unlock table");
    return false;
}

// Gives back only locks this operator tree marked as held. It stops at the first unlock that fails
// and answers false, leaving the rest of the tree untouched.
bool UnlockBaseTables(TKVRAO* AO) {
    if (!AO) return true;
    if (AO->BaseTableLocked && AO->ResultTable && AO->ResultTable->Cursor()) {
        if (!AO->ResultTable->Cursor()->UnlockTable(ltRead, true)) return false;
        AO->BaseTableLocked = false;
    }
    return UnlockBaseTables(AO->Left.get()) && UnlockBaseTables(AO->Right.get());
}
