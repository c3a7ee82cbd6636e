#pragma once
// Relational operators. A query runs as a tree of operator objects; each has up to two inputs (Left,
// Right), output columns (field links) and a result table. A link reads a column of an input operator, a
// field of a dataset, or an owned expression. Opening an operator opens its inputs and copies its rows into
// its result table (a work table in "TEMP", or the INTO table); the inputs then go and the links read the
// result table. What the query shows is the root's result table.
//
// Operators read and write only through table components and their cursors, never the storage layer.
//
// Invariants:
// - An operator answers to its alias in qualified column references, and to its table name only when it
//   has no alias (SQL hides a table's name behind its alias).
// - Link names are unique within an operator once MakeUniqueFieldNames ran: a clashing name grows a suffix
//   (a, a_1, a_12, a_123 ...); a link without a name becomes "Expr" and a GUID.
// - A result table's physical fields are the non-hidden links in link order; its projection shows the
//   visible columns under their display names.
// - A TOP window is applied once per chain of operators: an operator that hands its window to an input
//   that applies it keeps only the count.
// - Opening twice materialises once; a temporary result table is deleted with its operator.
//
// This unit holds the base class; the operator classes derive from it (KVRTableOperators.h: base table,
// projection, TOP).

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRStream.h"
#include "engine/foundation/KVRTypes.h"
#include "engine/foundation/KVRVariant.h"
#include "host/HostComponent.h"

class TKVRExpression;
class TKVRDataSet;
class TKVRTable;
class TKVRCursor;
class TKVRFields;

// One output column of an operator.
struct TKVRFieldLink {
    std::string Name;          // unique within the operator
    std::string DisplayName;   // the alias shown to the user, or empty
    TKVRDataType DataType = dtUnknown;
    std::int32_t Precision = 0;
    std::int32_t Size = 0;     // the declared size of a text or bytes column
    // Copied from the source field's definition; used when the column is made in a result table.
    TKVRCompressionAlgorithm BlobCompressionAlgorithm = cmpNone;
    std::uint8_t BlobCompressionMode = 0;
    std::int32_t BlobBlockSize = TKVRStream::DefaultBlockSize;
    class TKVRAO* SourceAO = nullptr;      // the input operator the value comes from, or nil
    TKVRDataSet* SourceDataSet = nullptr;  // the dataset the value is read from, or nil
    bool Hidden = false;       // carried but not shown and not copied into the result table
    std::int32_t SourceFieldNo = -1;  // field number in SourceDataSet, or link number in SourceAO
    bool IsExpression = false;
    bool IsAggregated = false;
    std::unique_ptr<TKVRExpression> Expression;  // the computed column's expression, owned

    TKVRFieldLink();
    ~TKVRFieldLink();
    TKVRFieldLink(TKVRFieldLink&&) noexcept;
    TKVRFieldLink& operator=(TKVRFieldLink&&) noexcept;
    // Copies every attribute but the expression (an owned expression is never shared).
    TKVRFieldLink(const TKVRFieldLink& Other);
    TKVRFieldLink& operator=(const TKVRFieldLink& Other);
};

// Link L takes the column description of Source (a link or an advanced field definition): type, size and
// the BLOB settings a result table makes the column with.
template <class TSource>
void TakeColumnType(TKVRFieldLink& L, const TSource& Source) {
    L.DataType = Source.DataType;
    L.Size = Source.Size;
    L.BlobCompressionAlgorithm = Source.BlobCompressionAlgorithm;
    L.BlobCompressionMode = Source.BlobCompressionMode;
    L.BlobBlockSize = Source.BlobBlockSize;
}

// The three parallel lists of a sort: upper-cased field names, "ASC"/"DESC", "CASE"/"NO_CASE".
struct TKVRSortLists {
    std::vector<std::string> Fields;
    std::vector<std::string> Directions;
    std::vector<std::string> CaseOptions;
    bool Empty() const { return Fields.empty(); }
    void Clear() {
        Fields.clear();
        Directions.clear();
        CaseOptions.clear();
    }
};

// Grows Name until Clashes(Name) is false: "_1" first, then each further counter's digits appended to the
// name as it then is (a, a_1, a_12, a_123), so the result is always new.
template <class TClashes>
void MakeNameUnique(std::string& Name, TClashes Clashes) {
    for (std::int32_t Counter = 1; Clashes(Name); ++Counter) Name += Counter == 1 ? "_1" : std::to_string(Counter);
}

// The names of the ";"-separated Text, trimmed and upper-cased; empty items are left out.
std::vector<std::string> SplitNameList(std::string_view Text);
// The reverse: Names joined with ";".
std::string JoinNameList(const std::vector<std::string>& Names);
// Fields, descending fields and case-insensitive fields (";"-separated texts) as three lists.
TKVRSortLists SplitSortSpecification(std::string_view Fields, std::string_view DescFields,
                                     std::string_view CaseInsFields);
// The reverse: the fields, those sorted descending, those compared without regard to case.
void JoinSortSpecification(const TKVRSortLists& Lists, std::string& Fields, std::string& DescFields,
                           std::string& CaseInsFields);

class TKVRAO {
public:
    TKVRAO();
    virtual ~TKVRAO();
    TKVRAO(const TKVRAO&) = delete;
    TKVRAO& operator=(const TKVRAO&) = delete;

    // Called by every operator's constructor: a new owner-less result table (in the session of the
    // inputs' result tables), every flag cleared, no TOP window, materialised unless the class has inputs
    // (it clears Materialized itself), the inputs' temporary-file flags combined.
    void Init(std::unique_ptr<TKVRAO> ALeft, std::unique_ptr<TKVRAO> ARight, std::string ATableName,
              std::string AAlias);

    // ---- the own row source, before materialisation ----
    virtual void InternalFirst() {}
    virtual void InternalNext() {}
    virtual bool InternalEof() { return false; }
    virtual std::int64_t InternalRecordCount();
    // The result table's rows once materialised, else the own row source.
    void First();
    void Next();
    bool Eof();
    std::int64_t RecordCount();

    // ---- links ----
    virtual void MakeUniqueFieldNames();
    // Opens the inputs (left first) and materialises; the result is the statement's rows when AOpenResult.
    // An operator opened again only applies its sort.
    virtual void Open(bool AOpenResult, TKVRAO* OuterAO, TKVRCursor* OuterCursor);
    // Keeps the window (FirstRow below 0 read as 1) unless the operator is DISTINCT or sorts; true when
    // the operator will apply it while it fills its result table.
    virtual bool SetTopRowCount(std::int64_t FirstRow, std::int64_t Count);
    // Binds a select list: computed items become expression links of this operator (and, but on a grouping
    // operator, plain references to them), field items choose the visible columns. Items empty means "*".
    virtual void BindSelectList(TKVRFields& Items, bool ADistinct);
    // The number of links that answer to Name (qualified by Table when it is not empty, "*" for all),
    // their numbers appended to Result when given. Found hidden links become visible when Unhide is set and
    // NoUnhide is not; SkipHidden leaves out this operator's hidden links that read an input (and is passed
    // down to the inputs).
    virtual std::int32_t FindField(std::string_view Name, std::string_view Table, bool Unhide,
                                   std::vector<std::int32_t>* Result, bool NoUnhide, bool SkipHidden);
    // The sort the rows are finally read in: ";"-separated fields, those descending, those without case.
    virtual void SetOrderBy(std::string_view Fields, std::string_view DescFields, std::string_view CaseInsFields);

    // The current value of link LinkNo (NULL first; a side padded with NULLs by an outer join stays NULL).
    virtual void GetFieldValue(TKVRVariant& Value, std::int32_t LinkNo, bool IncludeHidden);
    // True for a LEFT, RIGHT or FULL join: conditions are not pushed below it.
    virtual bool IsOuterJoin() const { return false; }
    // Whether a condition sunk from above may be attached here: not to an operator that applies a TOP
    // window (the condition would be tested before the window is cut).
    virtual bool TakesSunkConditions() const { return TopRowCount < 0; }
    // Whether a condition sunk from above may go on into the inputs: not into an outer join's (it would
    // keep NULL-padded rows it must remove), not below a TOP window, not into one input of a set operation.
    virtual bool PassesSunkConditions() const { return !IsOuterJoin() && TopRowCount < 0; }
    // True for the grouping operator: the one place aggregates are resolved.
    virtual bool IsGroupBy() const { return false; }

    // ANDs Condition into Where (or makes it Where); Condition is consumed.
    void AddCondition(std::unique_ptr<TKVRExpression> Condition);
    void SetIntoTable(bool AInMemory, bool AImmediate, std::string ATableName, std::string ADatabaseName);
    // ";"-separated names of links; DISTINCT when there is at least one.
    void SetDistinctFields(std::string_view Names);

    std::int32_t FieldLinkCount() const { return static_cast<std::int32_t>(FieldLinks.size()); }
    const std::string& GetFieldName(std::int32_t LinkNo) const;
    TKVRDataType GetFieldDataType(std::int32_t LinkNo) const;
    std::int32_t GetFieldSize(std::int32_t LinkNo) const;
    std::int32_t GetFieldPrecision(std::int32_t LinkNo) const;
    // The name of the field behind a link: a foreign dataset's field name, the link's own name for the own
    // result table and for expressions; else the own name (OwnNames) or the input's, followed down.
    std::string GetLinkedFieldName(std::int32_t LinkNo, bool OwnNames) const;
    // The first link whose Name or DisplayName is Name, without regard to case.
    bool FindFieldLink(std::string_view Name, std::int32_t& LinkNo) const;
    // The display name of visible column Position (0-based); 20243 beyond the visible columns.
    const std::string& GetOrderByColumnName(std::int32_t Position) const;
    // The link number of visible column Position (the position itself when every link is visible).
    std::int32_t GetVisibleFieldIndex(std::int32_t Position) const;
    // Whether a qualifier names this operator: its alias when it has one, else its table name.
    bool AnswersTo(std::string_view Qualifier) const;

    // ---- result tables ----
    void Materialize();
    void CreateResultTable(std::vector<std::string>& Names, std::vector<std::string>& DisplayNames);
    void FillResultTable();
    void FinishResultTable(const std::vector<std::string>& Names, const std::vector<std::string>& DisplayNames);
    // A sort index "TEMPORARY_INDEX_" + GUID over the ORDER BY lists: declared in the definitions
    // (BeforeCreation) or added to the existing table.
    void CreateSortIndex(bool BeforeCreation, std::string& IndexName);
    // The result table sorts by the ORDER BY lists unless it has an index set; the lists are freed when
    // FreeLists. 10308 without a result table.
    void SetSortIndex(bool FreeLists);
    // A base table navigates the distinct values of the ORDER BY fields followed by the DISTINCT columns.
    void ApplySortSpecification();
    // Where a link's values are copied from during one fill: a dataset field (Fixed with DataSet), a value
    // (Fixed without DataSet), or decided row by row (an outer join may pad a side with NULLs).
    struct TCopyRoute {
        TKVRDataSet* DataSet = nullptr;
        std::int32_t FieldNo = -1;
        bool Physical = true;
        bool Fixed = false;
    };
    TCopyRoute CopyRouteOf(std::int32_t LinkNo) const;
    // Link LinkNo's current value into result field FieldNo, dataset to dataset where it can; Route, when
    // given, is the link's route for this fill.
    void CopyFieldToResult(std::int32_t LinkNo, std::int32_t FieldNo, const TCopyRoute* Route = nullptr);
    // Dataset links count the dataset's projected fields instead of its physical ones.
    virtual bool UsesProjectedFieldNumbers() const { return false; }

    // ---- state (the layout other operators and the planner read) ----
    bool OpenResult = false;     // opened as the root of a statement that returns rows
    bool IsBaseTable = false;    // the result table is the base table itself
    bool IsGrouping = false;     // aggregated select-list expressions become own columns
    std::unique_ptr<TKVRExpression> Where;  // the condition attached to the operator, or nil
    std::int64_t TopRowCount = -1;
    std::int64_t TopFirstRow = -1;
    bool SelectListBound = false;
    std::string IntoTableName;
    bool IntoInMemory = false;
    bool IntoImmediate = false;
    std::string IntoDatabaseName;
    std::string TableName;   // the names the operator answers to in qualified column references
    std::string Alias;
    bool Materialized = true;
    host::TComponentPtr<TKVRTable> ResultTable;
    std::vector<std::int32_t> VisibleFields;  // link numbers of the visible columns in order; empty: all
    std::vector<TKVRFieldLink> FieldLinks;
    bool LeftIsNull = false;     // the current row's left (right) side is padded with NULLs
    bool RightIsNull = false;
    bool Distinct = false;
    std::string DistinctFieldNames;
    std::vector<std::int32_t> DistinctFieldIndexes;  // link numbers (-1 for a name no link has)
    TKVRSortLists OrderBy;       // empty: no ORDER BY
    bool HasExpressionLinks = false;
    bool BaseTableLocked = false;
    bool NoTempFiles = false;    // the result table must not spill to temporary files
    TKVRVariant ValueBuffer;
    std::unique_ptr<TKVRAO> Left;  // the inputs, owned
    std::unique_ptr<TKVRAO> Right;

protected:
    // Between opening the inputs and materialising (a join puts its smaller input on the left, a grouping
    // operator makes its group table).
    virtual void InputsOpened() {}
    // When the operator is materialised and its inputs go (a grouping operator's group table).
    virtual void ReleaseInputResources() {}
    // A join without a condition passes DISTINCT to its inputs.
    virtual bool PassesDistinctToInputs() const { return false; }
    // A link's copy route may change from row to row (a union reads its two inputs in turn).
    virtual bool FixedCopyRoutes() const { return true; }
    // A link reading link No of input In, with that link's name, hidden flag and column description.
    static TKVRFieldLink InputLink(TKVRAO& In, std::int32_t No);
    // Appends a link to column LinkNo of the left input (nothing for a hidden one when SkipHidden and the
    // input's select list is bound).
    void AddInputFieldLink(std::int32_t LinkNo, bool SkipHidden);
    // One link per visible column of a bound left input (hidden ones skipped), else one per input link.
    void AddInputColumnLinks();
    // The link whose number is checked against the links: Code "Invalid field number ..." otherwise.
    const TKVRFieldLink& CheckedLink(std::int32_t LinkNo, std::int32_t Code) const;

    bool FOpened = false;
    bool FFilling = false;       // FillResultTable is copying rows
    bool FResultLinked = false;  // the links read the own result table (FinishResultTable repointed them)
    bool FSortDeclared = false;  // the sort index was declared with the result table (a TOP window)

private:
    // The dataset, field number and numbering a link's value is read from, followed down the chain of
    // input links; false for an expression, a NULL-padded side or a link without a source.
    bool ResolveDataSetSource(std::int32_t LinkNo, TKVRDataSet*& DataSet, std::int32_t& FieldNo,
                              bool& Physical) const;
    // Closes, deletes (when temporary) and frees the result table; errors are swallowed.
    void DropResultTable() noexcept;
};

// ---- walks over an operator tree ----
// Opens the result table of every base-table operator, left before right; false (that table closed) at
// the first that fails, whose error goes into Failure when given.
bool OpenBaseTables(TKVRAO* AO, std::exception_ptr* Failure = nullptr);
// Takes a read lock on each open base table (the policy's QueryTableReadLock tries), recorded in
// BaseTableLocked; false at the first refusal, with the locks the walk took given back (20226 when one
// cannot be).
bool LockBaseTables(TKVRAO* AO);
// Releases every recorded lock; false at the first failure.
bool UnlockBaseTables(TKVRAO* AO);
