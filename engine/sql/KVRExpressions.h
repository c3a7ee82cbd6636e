#pragma once
// Expressions: a tree of nodes held by one TKVRExpression. The same trees serve SQL search conditions
// (WHERE, ON, HAVING), select-list and SET values, field defaults, dataset filters and Locate keys. A tree
// is parsed (KVRExpressionParser) or built directly, bound to where its field values come from (a cursor's
// record buffer, a relational operator, or a raw record buffer) and evaluated once per row.
//
// Results. Every Evaluate returns the node's own Value, valid until the node is evaluated again; a caller
// that keeps a value across rows copies it. A field's value borrows the record buffer's bytes.
//
// The engine's NULL rules, which decide every result:
//   - a comparison is never NULL. With NullSemantics on, a NULL operand makes it false (<> too); with it
//     off, NULL is the lowest value and NULL = NULL is true. The parser turns NullSemantics off where a
//     field meets a text or date constant or a NULL, so that filters find the NULL rows a user means;
//   - AND, OR and NOT follow three-valued logic; AND stops at false, OR at true;
//   - IN (list): a NULL left value gives NULL, a NULL item never matches; BETWEEN: any NULL gives NULL;
//     LIKE: a NULL pattern gives NULL, a NULL value is matched as the empty text; IS [NOT] NULL and the
//     truth tests (IS [NOT] TRUE / FALSE) are never NULL;
//   - IN, BETWEEN, MIN and MAX compare texts without regard to case whatever the expression's flag, while
//     = < > <= >= <> and LIKE follow CaseInsensitive;
//   - arithmetic: a text plus NULL is the text, any other NULL operand gives NULL; integers wrap.
//
// Ownership. A node owns its children and never shares one; conditions move between expressions
// (PushDownConditions, ExtractJoinFields, AndWith, CreateFromNode) and always have exactly one owner.
// A tree holds per-row state (values, aggregate counters, a sub-query's open result) and is used by one
// thread at a time.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRDateFormat.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/sql/KVRLexer.h"
#include "engine/storage/KVRCursor.h"

class TKVRAO;
class IKVRQuery;  // the query component that runs a statement (engine/components/KVRQueryInterfaces.h)
class TKVRFields;
class TKVRExpression;
class TKVRExpressionParser;

// The operator code of a node (one byte; 0, 19 and 20 are never used by an operator node).
enum TKVRExprOperator : std::uint8_t {
    eoNone = 0,  // constants, fields, CASE and sub-queries
    eoEqual = 1,
    eoNotEqual = 2,
    eoGreater = 3,
    eoLess = 4,
    eoGreaterOrEqual = 5,
    eoLessOrEqual = 6,
    eoNot = 7,
    eoAnd = 8,  // any number of operands
    eoOr = 9,   // two operands
    eoIn = 10,
    eoNotIn = 11,
    eoExists = 12,
    eoBetween = 13,
    eoNotBetween = 14,
    eoLike = 15,
    eoNotLike = 16,
    eoIsNull = 17,
    eoIsNotNull = 18,
    eoAdd = 21,  // any number of operands; a - b is a + (-b)
    eoNegate = 22,
    eoMultiply = 23,
    eoDivide = 24,
    eoConcat = 25,  // any number of operands
    eoUpper = 26,
    eoLower = 27,
    eoTrim = 28,
    eoLTrim = 29,
    eoRTrim = 30,
    eoLength = 31,
    eoPos = 32,
    eoSubstring = 33,
    eoSum = 34,
    eoAvg = 35,
    eoMin = 36,
    eoMax = 37,
    eoCount = 38,
    eoCountAll = 39,
    eoSysDate = 40,
    eoCurrentDate = 41,
    eoCurrentTime = 42,
    eoToDate = 43,
    eoToString = 44,
    eoExtract = 45,
    eoCast = 46,
    eoLastAutoInc = 47,
    eoMimeToBin = 48,
    eoRowNum = 49,
    eoMagnitude = 50,
    eoACos = 51,
    eoASin = 52,
    eoATan = 53,
    eoCeil = 54,
    eoCos = 55,
    eoExp = 56,
    eoFloor = 57,
    eoLog = 58,
    eoPower = 59,
    eoRand = 60,
    eoRound = 61,
    eoSign = 62,
    eoSin = 63,
    eoSqr = 64,
    eoSqrt = 65,
};

// How a comparison meets a sub-query's rows.
enum TKVRQuantifier : std::uint8_t {
    qfNone = 0,  // a plain comparison
    qfAll = 1,
    qfAny = 2,   // ANY or SOME
};

// The display text of an operator for messages; "unknown" for codes without one.
std::string_view ExprOperatorToText(TKVRExprOperator Operator);
// Clears List, then adds each ";"-separated item of Text trimmed of blanks and control characters and
// upper-cased (ASCII letters). A final ";" adds no empty item; two in a row add an empty one.
void SplitFieldNames(std::vector<std::string>& List, std::string_view Text);
// The operator for swapped operands (> and <, >= and <= exchanged; = and <> kept); eoNone otherwise.
TKVRExprOperator ReverseComparison(TKVRExprOperator Operator);
// The operator of the negated comparison (= <>, > <=, < >= exchanged); eoNone otherwise.
TKVRExprOperator NegateComparison(TKVRExprOperator Operator);

// ---- the statement engine, as sub-query nodes reach it -------------------------------------------------

// The rows of one run of a sub-select. Valid until its statement is run again or freed.
class IKVRSubqueryResult {
public:
    virtual ~IKVRSubqueryResult() = default;
    virtual std::int32_t FieldCount() = 0;
    virtual std::int64_t RecordCount() = 0;
    // Column I of the first row into Value (NULL when there is no row).
    virtual void GetFirstRowValue(std::int32_t I, TKVRVariant& Value) = 0;
    // True when a row's first column equals Value (IgnoreCase: without regard to case).
    virtual bool LocateFirstColumn(const TKVRVariant& Value, bool IgnoreCase) = 0;
    // True when a row's first column compares to Value as Operator says (first column Operator Value).
    virtual bool LocateByFieldCondition(TKVRExprOperator Operator, const TKVRVariant& Value) = 0;
};

// One parsed sub-select.
class IKVRSubselect {
public:
    virtual ~IKVRSubselect() = default;
    // Plans the sub-select with OuterAO as its enclosing operator (nil: none) and answers whether every
    // condition of it could be placed inside it; an answer of false makes the sub-query correlated.
    virtual bool AreConditionsApplied(TKVRAO* OuterAO) = 0;
    // The data type and memory size of the first visible column, planned without an enclosing operator.
    virtual TKVRDataType GetFirstColumnDataType() = 0;
    virtual std::int32_t GetFirstColumnSize() = 0;
    // Runs the sub-select for the outer row that OuterCursor's current record (or OuterAO) holds.
    virtual IKVRSubqueryResult& Execute(IKVRQuery* Query, TKVRCursor* OuterCursor, TKVRAO* OuterAO) = 0;
};

// The statement engine registers itself at start-up. Until one is registered a sub-query raises 37902 and
// a query's names read as empty.
class IKVRStatementEngine {
public:
    virtual ~IKVRStatementEngine() = default;
    // The database and session names of the query component.
    virtual void GetQueryNames(const IKVRQuery& Query, std::string& DatabaseName, std::string& SessionName) = 0;
    // Parses the sub-select whose SELECT is the lexer's current token, leaving the lexer on the first token
    // after it. Raises the statement parser's errors.
    virtual std::unique_ptr<IKVRSubselect> ParseSubselect(TKVRLexer& Lexer, IKVRQuery* Query) = 0;
};
void RegisterStatementEngine(IKVRStatementEngine* Engine) noexcept;
IKVRStatementEngine* GetStatementEngine() noexcept;

// ---- nodes ---------------------------------------------------------------------------------------------

class TKVRExprNode {
public:
    using TNodes = std::vector<std::unique_ptr<TKVRExprNode>>;

    TKVRExprNode(bool CaseInsensitive, bool PartialCompare);
    TKVRExprNode(TKVRExprOperator Operator, bool CaseInsensitive, bool PartialCompare);
    // With children appended in operand order (nil children are skipped).
    TKVRExprNode(TKVRExprOperator Operator, bool CaseInsensitive, bool PartialCompare,
                 std::unique_ptr<TKVRExprNode> Child1, std::unique_ptr<TKVRExprNode> Child2 = nullptr,
                 std::unique_ptr<TKVRExprNode> Child3 = nullptr);
    // Frees the subtree without recursion, so a long chain of conditions cannot exhaust the stack.
    virtual ~TKVRExprNode();
    TKVRExprNode(const TKVRExprNode&) = delete;
    TKVRExprNode& operator=(const TKVRExprNode&) = delete;

    // Once per binding: per-node preparation of constants; the base prepares every child.
    virtual void Prepare();
    // The node's value for the current row (its own Value).
    virtual TKVRVariant& Evaluate() = 0;
    // Row sub-queries: fetch the first row; then GetRowValue(I) is column I (nil beyond the end).
    virtual void FetchRow() {}
    virtual TKVRVariant* GetRowValue(std::int32_t I);
    virtual bool IsAggregated() const;
    virtual bool IsCountAll() const { return false; }
    virtual void ResetAggregates();
    virtual void Accumulate();
    virtual void SetAggregateCount(std::int64_t Count) { (void)Count; }
    virtual void BindToAO(TKVRAO* AO, TKVRAO* OuterAO, TKVRCursor* OuterCursor);
    virtual void BindToCursor(TKVRCursor* Cursor, TKVRAO* AO, TKVRCursor* OuterCursor);
    virtual void SetRecordBuffer(const std::uint8_t* Buffer, bool IsOuter);
    // The base: the children's types met pairwise (GetCommonDataType), from the first; 30283 when they
    // do not meet or there are none.
    virtual TKVRDataType GetDataType();
    // The base: the sum of the children's sizes for a text +, || or CAST; else 0.
    virtual std::int32_t GetDataSize();
    virtual std::int32_t GetPrecision() { return 0; }
    // True when every field of the subtree can be read in AO (or as an outer reference); Flag is the
    // unhide flag handed to TKVRAO::FindField.
    virtual bool CanBeResolvedIn(TKVRAO* AO, TKVRAO* OuterAO, bool Flag, TKVRCursor* OuterCursor);
    // An equality of two plain fields of the own row that lie one in Left and one in Right.
    virtual bool IsEquiJoin(TKVRAO* Left, TKVRAO* Right);
    virtual void ResolveSelectListAliases(const TKVRFields& Items, std::int32_t LastIndex);
    // True when every field of the subtree is among Names (upper case).
    virtual bool ReferencesOnlyFields(const std::vector<std::string>& Names);
    // A copy of the tree's shape for diagnostics: "(op child child)", fields as written, constants typed.
    virtual std::string Dump() const;
    // ---- index ranges: the comparisons of a filter that an index answers ----
    // Whether this node can give key column ColumnNo of index IndexID; for a column above 0, as the next
    // column of a condition whose operator so far is ScanOperator. OwnerId: the session asking (a temporary
    // index serves only its owner), -1 when extending. The base: false.
    virtual bool CanUseIndexColumn(std::int32_t ColumnNo, TKVRScanOperator ScanOperator, std::int32_t OwnerId,
                                   const IKVRScanIndexDefs& IndexDefs, std::int32_t IndexID);
    // Appends to Conditions a new condition on the first column of index IndexID, taken from this node of
    // Owner's tree. The base raises 38053 (a node CanUseIndexColumn refuses).
    virtual void AddScanCondition(TKVRScanSearchConditionArray& Conditions, const IKVRScanIndexDefs& IndexDefs,
                                  std::int32_t IndexID, IKVRScanExpression* Owner);
    // Adds this node's value as the next key column of Condition. The base raises 38053.
    virtual void AddScanConditionColumn(TKVRScanSearchCondition& Condition, const IKVRScanIndexDefs& IndexDefs,
                                        IKVRScanExpression* Owner);

    // An unevaluated copy of the subtree with the same bindings (the parser reuses what it parsed once);
    // copied without recursion.
    std::unique_ptr<TKVRExprNode> Clone() const;
    // A copy of this node alone: its own data, operator and flags, no children.
    virtual std::unique_ptr<TKVRExprNode> CloneNode() const = 0;

    TNodes Children;
    TKVRExprOperator Operator = eoNone;
    TKVRVariant Value;  // the result; NULL without a storage type until first evaluated
    std::uint8_t CaseInsensitive = 0;
    std::uint8_t PartialCompare = 0;

protected:
    std::string DumpChildren(std::string_view Head) const;
    // Copies the operator and the flags into Copy; returns it.
    template <typename T>
    std::unique_ptr<TKVRExprNode> CloneInto(std::unique_ptr<T> Copy) const {
        Copy->Operator = Operator;
        Copy->CaseInsensitive = CaseInsensitive;
        Copy->PartialCompare = PartialCompare;
        return Copy;
    }
};

// A literal: its value is Value.
class TKVRExprNodeConst : public TKVRExprNode {
public:
    TKVRExprNodeConst() : TKVRExprNode(false, false) {}
    TKVRVariant& Evaluate() override { return Value; }
    TKVRDataType GetDataType() override;
    // A text's length in characters (twice that for a wide text); 0 for other values and NULL.
    std::int32_t GetDataSize() override;
    bool CanBeResolvedIn(TKVRAO*, TKVRAO*, bool, TKVRCursor*) override { return true; }
    std::string Dump() const override;
    std::unique_ptr<TKVRExprNode> CloneNode() const override;
};

// A column reference, bound to a cursor, a relational operator or a raw record buffer.
class TKVRExprNodeField : public TKVRExprNode {
public:
    TKVRExprNodeField(std::string TableName, std::string FieldName);

    // Without a record buffer: the operator's current value of the link, 30196 without one either. With a
    // record buffer: NULL when the field's NULL bit is set; a memo read whole through the cursor's table;
    // any other type borrows its bytes.
    TKVRVariant& Evaluate() override;
    // Raises 30197 when the field is in neither operator (nor, for an outer reference, the outer cursor).
    void BindToAO(TKVRAO* AO, TKVRAO* OuterAO, TKVRCursor* OuterCursor) override;
    // Raises 30202 without a cursor, 30115 when the field is in neither cursor.
    void BindToCursor(TKVRCursor* Cursor, TKVRAO* AO, TKVRCursor* OuterCursor) override;
    // Takes the buffer only when IsOuter is the field's side.
    void SetRecordBuffer(const std::uint8_t* Buffer, bool IsOuter) override;
    // 30284 when the bound field's type is unknown.
    TKVRDataType GetDataType() override;
    std::int32_t GetDataSize() override { return DataSize; }
    bool CanBeResolvedIn(TKVRAO* AO, TKVRAO* OuterAO, bool Flag, TKVRCursor* OuterCursor) override;
    void ResolveSelectListAliases(const TKVRFields& Items, std::int32_t LastIndex) override;
    bool ReferencesOnlyFields(const std::vector<std::string>& Names) override;
    std::string Dump() const override;
    std::unique_ptr<TKVRExprNode> CloneNode() const override;

    // Where the field's scope was settled for a push-down: the own query's operator tree or the outer row.
    enum TScope : std::uint8_t { scUnknown, scOwn, scOuter };

    TKVRCursor* Cursor = nullptr;
    TKVRAO* AO = nullptr;
    const std::uint8_t* RecordBuffer = nullptr;
    std::string TableName;     // the qualifier, or empty
    std::string FieldName;
    std::string ResolvedName;  // the operator's name of the field
    std::int32_t FieldNo = -1;  // a physical field number of the cursor, or a link number of the operator
    std::int32_t Offset = 0;    // in the record buffer
    TKVRDataType DataType = dtUnknown;
    TKVRStorageType StorageType = stUnknown;
    std::int32_t DataSize = 0;  // memory size: declared size + 1 for an 8-bit text, twice that for a wide one
    std::int32_t Precision = 0;
    std::uint8_t OuterReference = 0;  // the field belongs to the enclosing query's row
    std::uint8_t FindFlag = 0;        // the flag last given to CanBeResolvedIn
    TScope Scope = scUnknown;

private:
    // Looks the field up among the cursor's definitions, its projected list and by ResolvedName; the
    // physical field number or -1.
    std::int32_t FindInCursor(const TKVRCursor& C) const;
    void BindToCursorField(TKVRCursor& C, std::int32_t PhysicalNo);
    bool FindInAO(TKVRAO* Op, bool Flag, std::int32_t* LinkNo, std::int32_t* Count) const;
    void ReadMemo(TKVRStorageType Type);
};

// = <> > < >= <=, against a value or (with a quantifier) against a sub-query's rows. Never NULL.
class TKVRExprNodeComparison : public TKVRExprNode {
public:
    using TKVRExprNode::TKVRExprNode;
    // A narrow text field compared with a wide text constant: the constant becomes narrow once.
    void Prepare() override;
    TKVRVariant& Evaluate() override;
    TKVRDataType GetDataType() override { return dtLogical; }
    std::int32_t GetDataSize() override { return 0; }
    bool IsEquiJoin(TKVRAO* Left, TKVRAO* Right) override;
    std::string Dump() const override;
    std::unique_ptr<TKVRExprNode> CloneNode() const override;
    bool CanUseIndexColumn(std::int32_t ColumnNo, TKVRScanOperator ScanOperator, std::int32_t OwnerId,
                           const IKVRScanIndexDefs& IndexDefs, std::int32_t IndexID) override;
    void AddScanCondition(TKVRScanSearchConditionArray& Conditions, const IKVRScanIndexDefs& IndexDefs,
                          std::int32_t IndexID, IKVRScanExpression* Owner) override;
    void AddScanConditionColumn(TKVRScanSearchCondition& Condition, const IKVRScanIndexDefs& IndexDefs,
                                IKVRScanExpression* Owner) override;

    std::uint8_t NullSemantics = 1;
    TKVRQuantifier Quantifier = qfNone;

private:
    bool FPrepared = false;  // the narrowing was decided for a bound field; binding again keeps it
};

// NOT AND OR, [NOT] IN, EXISTS, [NOT] BETWEEN, [NOT] LIKE, IS [NOT] NULL.
class TKVRExprNodeBoolean : public TKVRExprNode {
public:
    using TKVRExprNode::TKVRExprNode;
    TKVRVariant& Evaluate() override;
    TKVRDataType GetDataType() override { return dtLogical; }
    std::int32_t GetDataSize() override { return 0; }
    std::string Dump() const override;
    std::unique_ptr<TKVRExprNode> CloneNode() const override;

    // The walks over the children go along a chain of ORs without recursion (see Operands).
    void Prepare() override;
    bool IsAggregated() const override;
    void ResetAggregates() override;
    void Accumulate() override;
    void BindToAO(TKVRAO* AO, TKVRAO* OuterAO, TKVRCursor* OuterCursor) override;
    void BindToCursor(TKVRCursor* Cursor, TKVRAO* AO, TKVRCursor* OuterCursor) override;
    void SetRecordBuffer(const std::uint8_t* Buffer, bool IsOuter) override;
    bool CanBeResolvedIn(TKVRAO* AO, TKVRAO* OuterAO, bool Flag, TKVRCursor* OuterCursor) override;
    void ResolveSelectListAliases(const TKVRFields& Items, std::int32_t LastIndex) override;
    bool ReferencesOnlyFields(const std::vector<std::string>& Names) override;
    // IS NULL and IS NOT NULL of a field of the own row.
    bool CanUseIndexColumn(std::int32_t ColumnNo, TKVRScanOperator ScanOperator, std::int32_t OwnerId,
                           const IKVRScanIndexDefs& IndexDefs, std::int32_t IndexID) override;
    void AddScanCondition(TKVRScanSearchConditionArray& Conditions, const IKVRScanIndexDefs& IndexDefs,
                          std::int32_t IndexID, IKVRScanExpression* Owner) override;
    void AddScanConditionColumn(TKVRScanSearchCondition& Condition, const IKVRScanIndexDefs& IndexDefs,
                                IKVRScanExpression* Owner) override;

    TKVRVariant WorkValue;  // the left value of an IN over a sub-query
    std::string Escape;     // the LIKE escape text; empty for none

    // The operands in text order: the children, or for a chain of ORs (which parses left-deep,
    // OR(OR(a, b), c)) the operands along its spine, found without recursion so that a filter of thousands
    // of ORs cannot exhaust the stack. Appended to Out.
    void Operands(std::vector<TKVRExprNode*>& Out) const;

private:
    void EvaluateAndOr();
    void EvaluateLike();
};

// x IS [NOT] TRUE and x IS [NOT] FALSE: whether x is (not) the given truth value; never NULL, so that
// "x IS NOT TRUE" holds for a NULL x.
class TKVRExprNodeTruthTest : public TKVRExprNode {
public:
    TKVRExprNodeTruthTest(std::unique_ptr<TKVRExprNode> Operand, bool TruthValue, bool Negated);
    TKVRVariant& Evaluate() override;
    TKVRDataType GetDataType() override { return dtLogical; }
    std::int32_t GetDataSize() override { return 0; }
    std::string Dump() const override;
    std::unique_ptr<TKVRExprNode> CloneNode() const override;

    bool TruthValue;
    bool Negated;
};

// + (n-ary), unary -, *, / and the numeric functions (codes 50-65). A function of a NULL argument is NULL;
// a result outside its type's range raises 30051, a non-finite one 38000.
class TKVRExprNodeArithmetic : public TKVRExprNode {
public:
    using TKVRExprNode::TKVRExprNode;
    TKVRVariant& Evaluate() override;
    // The operators: the operands' common type. The functions: the argument's type for the magnitude and
    // SQR, INTEGER for CEIL, FLOOR, RAND, SIGN and one-argument ROUND, DOUBLE for the others.
    TKVRDataType GetDataType() override;
    std::int32_t GetDataSize() override;
    std::string Dump() const override;
    std::unique_ptr<TKVRExprNode> CloneNode() const override;

private:
    void EvaluateFunction();
};

// A node's once-only wrapping of its result branches in CASTs to its own type (CASE, COALESCE, ||).
struct TKVRBranchCasts {
    bool Done = false;    // the branches are wrapped
    bool Failed = false;  // their types did not meet: not tried again before the next Prepare
};

// || (n-ary) and the string functions UPPER LOWER TRIM LTRIM RTRIM LENGTH POSITION SUBSTRING. An operand of
// another type is read as its text. Case mapping is the collation's, one character to one.
class TKVRExprNodeStringFunction : public TKVRExprNode {
public:
    using TKVRExprNode::TKVRExprNode;
    TKVRVariant& Evaluate() override;
    // A concatenation's operands of another type than its own are wrapped in CASTs to it, once.
    void Prepare() override;
    TKVRDataType GetDataType() override;
    std::int32_t GetDataSize() override;
    std::string Dump() const override;
    std::unique_ptr<TKVRExprNode> CloneNode() const override;

private:
    void EvaluateConcat();
    // Wraps the operands once the concatenation's type is known; TryWrap gives up quietly when the types
    // do not meet, until the next Prepare.
    void WrapOperands();
    void TryWrap() noexcept;
    TKVRBranchCasts FCasts;
};

// The part of a date EXTRACT takes.
enum TKVRDatePart : std::uint8_t { dpYear = 0, dpMonth = 1, dpDay = 2, dpHour = 3, dpMinute = 4, dpSecond = 5 };

// SYSDATE / NOW / CURRENT_TIMESTAMP, CURRENT_DATE, CURRENT_TIME (the policy's clock, read at every
// evaluation), TODATE, TOSTRING (with their format, parsed once) and EXTRACT.
class TKVRExprNodeDateFunction : public TKVRExprNode {
public:
    using TKVRExprNode::TKVRExprNode;
    ~TKVRExprNodeDateFunction() override;
    TKVRVariant& Evaluate() override;
    TKVRDataType GetDataType() override;
    std::int32_t GetDataSize() override;
    std::string Dump() const override;
    std::unique_ptr<TKVRExprNode> CloneNode() const override;

    std::unique_ptr<TDateFormater> Formater;  // TODATE and TOSTRING
    std::string FormatText;                   // the format Formater was built from
    TKVRDatePart DatePart = dpYear;           // EXTRACT
};

// CAST (operand AS type [(length)]): Children[0] the operand, Children[1] the length when given.
class TKVRExprNodeCast : public TKVRExprNode {
public:
    TKVRExprNodeCast(std::unique_ptr<TKVRExprNode> Operand, TKVRDataType TargetType,
                     std::unique_ptr<TKVRExprNode> LengthNode, bool CaseInsensitive, bool PartialCompare);
    // A NULL operand stays NULL (of the target's storage type); a text target is cut to the length (4096
    // without one), except by an implicit cast, which keeps the whole text.
    TKVRVariant& Evaluate() override;
    TKVRDataType GetDataType() override { return TargetType; }
    // The length's value; without one 0 for other targets, and for texts by the operand's type (30466 for
    // a type without a text size).
    std::int32_t GetDataSize() override;
    std::string Dump() const override;
    std::unique_ptr<TKVRExprNode> CloneNode() const override;

    TKVRExprNode* LengthNode() const { return Children.size() > 1 ? Children[1].get() : nullptr; }

    TKVRDataType TargetType;
    // Put in by the engine to make operands or branches of different types meet, not written in the text:
    // it converts and never cuts.
    bool Implicit = false;
};

// CASE and COALESCE. Children in order: the case operand (simple CASE), then WHEN / THEN pairs, then the
// ELSE value; for COALESCE the arguments.
class TKVRExprNodeCase : public TKVRExprNode {
public:
    using TKVRExprNode::TKVRExprNode;
    // Simple CASE: the first WHEN equal to the operand (texts without regard to case, NULL equal to NULL).
    // Searched CASE: the first WHEN that is true (a NULL condition is not). COALESCE: the first value that
    // is not NULL. NULL when none.
    TKVRVariant& Evaluate() override;
    // Result branches of another type than the node's own are wrapped in CASTs to it, once.
    void Prepare() override;
    // The result branches' types met pairwise.
    TKVRDataType GetDataType() override;
    // The largest result branch's size, after the wrapping.
    std::int32_t GetDataSize() override;
    std::string Dump() const override;
    std::unique_ptr<TKVRExprNode> CloneNode() const override;

    std::int32_t WhenCount() const;
    TKVRExprNode* CaseOperand() const { return HasOperand ? Children[0].get() : nullptr; }
    TKVRExprNode* When(std::int32_t I) const { return Children[static_cast<std::size_t>(FirstPair() + 2 * I)].get(); }
    TKVRExprNode* Then(std::int32_t I) const { return Children[static_cast<std::size_t>(FirstPair() + 2 * I + 1)].get(); }
    TKVRExprNode* ElseNode() const { return HasElse ? Children.back().get() : nullptr; }

    std::uint8_t IsCoalesce = 0;
    std::uint8_t HasOperand = 0;  // a simple CASE
    std::uint8_t HasElse = 0;

private:
    std::int32_t FirstPair() const { return HasOperand ? 1 : 0; }
    // The positions of the result branches among the children.
    void ResultBranches(std::vector<std::size_t>& Out) const;
    // Wraps the result branches once the node's type is known; TryWrap gives up quietly when the types do
    // not meet, until the next Prepare.
    void WrapBranches();
    void TryWrap() noexcept;
    TKVRBranchCasts FCasts;
    TKVRStorageType FResultStorage = stUnknown;  // the type of a NULL result, once the node's type is known
};

// MIMETOBIN ('base64'): the decoded bytes as a BLOB value.
class TKVRExprNodeBlob : public TKVRExprNode {
public:
    using TKVRExprNode::TKVRExprNode;
    TKVRVariant& Evaluate() override;
    TKVRDataType GetDataType() override { return dtBlob; }
    std::int32_t GetDataSize() override { return 0; }
    std::string Dump() const override;
    std::unique_ptr<TKVRExprNode> CloneNode() const override;
};

// A table's last autoincrement value, as LASTAUTOINC reads it; opened once per node.
class IKVRLastAutoincTable {
public:
    virtual ~IKVRLastAutoincTable() = default;
    virtual TKVRDataType GetFieldDataType() = 0;
    virtual std::int64_t GetLastAutoincValue() = 0;
};

// The table component opens tables for LASTAUTOINC; it registers itself at start-up. Until one is
// registered LASTAUTOINC raises 38001.
class IKVRLastAutoincProvider {
public:
    virtual ~IKVRLastAutoincProvider() = default;
    // Opens TableName read-only for the session and database; 30337 when it has no field FieldName.
    virtual std::unique_ptr<IKVRLastAutoincTable> Open(const std::string& DatabaseName,
                                                       const std::string& SessionName, const std::string& TableName,
                                                       bool InMemory, const std::string& FieldName) = 0;
};
void RegisterLastAutoincProvider(IKVRLastAutoincProvider* Provider) noexcept;
IKVRLastAutoincProvider* GetLastAutoincProvider() noexcept;

// LASTAUTOINC (table [MEMORY], field) and ROWNUM.
class TKVRExprNodeSystem : public TKVRExprNode {
public:
    using TKVRExprNode::TKVRExprNode;
    ~TKVRExprNodeSystem() override;
    // LASTAUTOINC: the table's last value as LARGEINT. ROWNUM: 1, 2, 3 ... one per evaluation.
    TKVRVariant& Evaluate() override;
    TKVRDataType GetDataType() override;
    std::int32_t GetDataSize() override { return 0; }
    std::string Dump() const override;
    // A copy shares nothing: LASTAUTOINC opens its table again, ROWNUM counts from 0.
    std::unique_ptr<TKVRExprNode> CloneNode() const override;
    // Opens the table of a LASTAUTOINC node (38001 without a provider).
    void OpenTable(const std::string& DatabaseName, const std::string& SessionName);

    std::string TableName;
    std::string FieldName;
    std::uint8_t InMemory = 0;
    std::unique_ptr<IKVRLastAutoincTable> Table;
    TKVRDataType FieldDataType = dtUnknown;
    std::int32_t RowCount = 0;

private:
    std::string FDatabaseName, FSessionName;
};

// SUM AVG MIN MAX COUNT COUNT(*), accumulated row by row between ResetAggregates calls.
class TKVRExprNodeAggregated : public TKVRExprNode {
public:
    using TKVRExprNode::TKVRExprNode;
    TKVRVariant& Evaluate() override;
    bool IsAggregated() const override { return true; }
    bool IsCountAll() const override { return Operator == eoCountAll; }
    void ResetAggregates() override;
    // Raises 30132 / 30133 for a non-numeric SUM / AVG argument, 37901 for a SUM past the 64-bit range.
    void Accumulate() override;
    void SetAggregateCount(std::int64_t N) override { Count = N; }
    // SUM: the argument's type for SINGLE, DOUBLE, EXTENDED and CURRENCY, else LARGEINT; AVG DOUBLE; MIN and
    // MAX the argument's; COUNT INTEGER.
    TKVRDataType GetDataType() override;
    std::int32_t GetDataSize() override;
    // Only in a grouping operator, and there when the argument can be.
    bool CanBeResolvedIn(TKVRAO* AO, TKVRAO* OuterAO, bool Flag, TKVRCursor* OuterCursor) override;
    bool ReferencesOnlyFields(const std::vector<std::string>&) override { return true; }
    std::string Dump() const override;
    std::unique_ptr<TKVRExprNode> CloneNode() const override;

    std::int64_t Count = 0;
    std::uint8_t Distinct = 0;  // only distinct argument values are accumulated
    TKVRVariant Sum;            // AVG's running sum, DOUBLE

private:
    struct TValueLess {
        bool operator()(const TKVRVariant& A, const TKVRVariant& B) const;
    };
    // False when V was already accumulated by a DISTINCT aggregate (and remembers it otherwise).
    bool FirstOccurrence(const TKVRVariant& V);
    // SUM and AVG: whether V is accumulated (not NULL, not seen before by a DISTINCT aggregate); a value that
    // is not a number raises NotNumericCode.
    bool TakesNumber(const TKVRVariant& V, std::int32_t NotNumericCode);
    std::set<TKVRVariant, TValueLess> FSeen;
};

// A sub-select used as a value, a row, an IN list, an EXISTS test or the right side of a quantified
// comparison. It keeps where its sub-select starts in the lexer and parses it again when it runs: once per
// statement when uncorrelated (the result stays open), at every evaluation when correlated.
class TKVRExprNodeSubquery : public TKVRExprNode {
public:
    // Made at the SELECT token; parses the sub-select once to move the lexer past it and to learn whether
    // it is correlated. KnownEnd / KnownCorrelated: a parse already made here (-1: none).
    TKVRExprNodeSubquery(bool SingleField, TKVRLexer& Lexer, IKVRQuery* Query, bool SingleRow,
                         std::int32_t KnownEnd = -1, int KnownCorrelated = -1);
    ~TKVRExprNodeSubquery() override;

    // The first row's first column; NULL without rows. Raises 20246, 20247, 20249 as the flags say.
    TKVRVariant& Evaluate() override;
    void FetchRow() override;
    TKVRVariant* GetRowValue(std::int32_t I) override;
    void BindToAO(TKVRAO* AO, TKVRAO* OuterAO, TKVRCursor* OuterCursor) override;
    void BindToCursor(TKVRCursor* Cursor, TKVRAO* AO, TKVRCursor* OuterCursor) override;
    void SetRecordBuffer(const std::uint8_t* Buffer, bool IsOuter) override;
    TKVRDataType GetDataType() override;
    std::int32_t GetDataSize() override;
    bool CanBeResolvedIn(TKVRAO* AO, TKVRAO* OuterAO, bool Flag, TKVRCursor* OuterCursor) override;
    std::string Dump() const override;
    std::unique_ptr<TKVRExprNode> CloneNode() const override;

    bool Exists();
    // Whether Probe is among the first column's values; NULL (as the result's NULL flag) for a NULL probe.
    // Texts compare without regard to case, as in an IN list.
    bool IsIn(const TKVRVariant& Probe, bool& IsNull);
    // An empty result answers false for ANY and true for ALL.
    bool CompareQuantified(TKVRExprOperator Op, TKVRQuantifier Quantifier, const TKVRVariant& Probe);

    std::int32_t EndTokenNo() const { return FEndTokenNo; }

    std::uint8_t SingleField;
    std::uint8_t SingleRow;
    TKVRVariant ScalarValue;
    std::vector<std::unique_ptr<TKVRVariant>> RowValues;
    IKVRQuery* Query;
    TKVRLexer* Lexer;  // not owned; outlives the node
    TKVRAO* OuterAO = nullptr;
    TKVRCursor* OuterCursor = nullptr;
    std::uint8_t* OuterRecordBuffer = nullptr;
    std::unique_ptr<IKVRSubselect> Statement;
    std::int32_t CommandNo;
    std::int32_t TokenNo;
    TKVRVariant LastProbe;
    std::uint8_t LastAnswer = 0;
    std::uint8_t ProbeCached = 0;
    std::uint8_t Correlated = 0;

private:
    struct TCloneTag {};
    TKVRExprNodeSubquery(const TKVRExprNodeSubquery& Source, TCloneTag);
    // Parses the sub-select afresh at its start, the lexer's position restored afterwards.
    std::unique_ptr<IKVRSubselect> ParseStatement();
    // Runs the statement when correlated or not yet open and checks the flags; the result to read.
    IKVRSubqueryResult& Run();
    // Frees a correlated statement after a step.
    void EndStep();
    class TStepEnd;

    IKVRSubqueryResult* FResult = nullptr;
    std::int32_t FEndTokenNo = -1;
    TKVRDataType FDataType = dtUnknown;  // cached answers of GetDataType / GetDataSize
    std::int32_t FDataSize = -1;
};

// ---- the expression --------------------------------------------------------------------------------------

class TKVRExpression : public IKVRCursorExpression, public IKVRScanExpression {
public:
    TKVRExpression();
    ~TKVRExpression() override;
    TKVRExpression(const TKVRExpression&) = delete;
    TKVRExpression& operator=(const TKVRExpression&) = delete;

    // An expression whose tree is Node.
    static std::unique_ptr<TKVRExpression> CreateFromNode(std::unique_ptr<TKVRExprNode> Node);
    void Clear() {
        Root.reset();
        FPreparedRoot = nullptr;
    }

    // ---- parsing (the lexer must outlive the tree) ----
    // A search condition at the lexer's current token, leaving the lexer on the first token after it.
    // Raises 30118 at the end of the command, 30066 when no condition starts there, and the parser's
    // errors; the tree of a failed parse is freed.
    void ParseSearchCondition(IKVRQuery* AQuery, TKVRLexer& ALexer);
    // A value expression; Root stays nil when none starts there. 30136 at the end of the command.
    void ParseValueExpression(IKVRQuery* AQuery, TKVRLexer& ALexer);
    // A sub-query (UPDATE ... SET (columns) = (SELECT ...)); Root stays nil when none starts there.
    // 30497 at the end of the command.
    void ParseSubquery(IKVRQuery* AQuery, TKVRLexer& ALexer);

    // ---- evaluation ----
    // The root's value (nil without a tree), valid until the next evaluation. A NULL result is returned
    // as it is with KeepNull; without it the answer is a logical false owned by the expression. The tree
    // is never changed by reading it as a truth value, so every caller that stores values may use either.
    TKVRVariant* GetValue(bool KeepNull);
    // The root's value as a truth value, NULL read as false; 30110 without a tree.
    bool GetBooleanValue() override;
    void FetchRow();
    TKVRVariant* GetRowValue(std::int32_t I);
    bool IsAggregated() const;
    bool IsCountAll() const;
    void ResetAggregates();
    void Accumulate();
    void SetAggregateCount(std::int64_t N);

    // ---- binding: each forwards to the tree, then prepares it ----
    void BindToAO(TKVRAO* AO, TKVRAO* OuterAO, TKVRCursor* OuterCursor);
    void BindToCursor(TKVRCursor* ACursor, TKVRAO* AO, TKVRCursor* OuterCursor) override;
    void SetRecordBuffer(const std::uint8_t* Buffer, bool IsOuter) override;

    TKVRDataType GetDataType();
    std::int32_t GetDataSize();
    std::int32_t GetPrecision();

    // ---- shape ----
    // No tree, or a boolean root without children.
    bool IsEmpty() const override;
    bool IsField() const;
    // The root or one of its direct children is a field.
    bool HasFieldOperand() const;
    // Of a field root; 30198 otherwise.
    void GetFieldName(std::string& TableName, std::string& FieldName) const;
    // Lifts the children of AND children of an AND root into the root, until none is left.
    void FlattenAnd();
    // Joins Other's tree to this one with AND; Other is left without a tree.
    void AndWith(TKVRExpression& Other);
    // Sinks each part of an AND root (or the whole root) to the lowest operator of AO's tree that has all
    // its fields and takes sunk conditions; what was taken is attached with TKVRAO::AddCondition. With
    // Recurse the inputs are visited first where the operator passes conditions on (not below an outer join,
    // a TOP window or a set operation). A field's scope is settled once against AO's whole tree: a name the
    // own query has is never taken for the outer row's.
    void PushDownConditions(TKVRAO* AO, TKVRAO* OuterAO, bool Flag, bool Recurse, TKVRCursor* OuterCursor);
    // Takes the equi-join comparisons between Left and Right out of the tree, adding each pair's fields to
    // First and Second; the number of pairs. Raises 10404 / 10405 for an ambiguous field.
    std::int32_t ExtractJoinFields(TKVRAO* Left, TKVRAO* Right, TKVRFields& First, TKVRFields& Second);
    // Whether some part of an AND root (or the root) is an equi-join comparison between Left and Right.
    // Raises 10404 / 10405 for an ambiguous field.
    bool HasJoinEquality(TKVRAO* Left, TKVRAO* Right);
    // Takes out the parts of an AND root (or the whole root) that hold ROWNUM or RAND, whose values change
    // from one evaluation to the next, in their order; nil when there are none.
    std::unique_ptr<TKVRExpression> TakeRowDependentParts();
    void ResolveSelectListAliases(const TKVRFields& Items);
    // True without a tree; the GROUP BY check: every field is among the ";"-separated Names.
    bool ReferencesOnlyFields(std::string_view Names);
    // The tree's shape for diagnostics; "" without a tree.
    std::string DumpTree() const { return Root ? Root->Dump() : std::string(); }

    // ---- filters, Locate keys, field conditions and defaults: expressions without a statement ----
    // A dataset filter: the first command of FilterText as a search condition bound to ACursor and
    // prepared, then FlattenAnd. 30119 for a text without a command, 30358 for a parameter, 38051 for
    // anything left after the condition, 38052 for a sub-query or LASTAUTOINC, else the parser's errors.
    void ParseFilter(TKVRCursor* ACursor, std::string_view FilterText, bool ACaseInsensitive, bool APartialCompare);
    // The AND of "field = key value" for each ";"-separated name (a variant array: one element each; 30112
    // for counts that differ); NullSemantics off, so a NULL key finds NULL fields.
    void PrepareLocate(TKVRCursor* ACursor, std::string_view KeyFieldNames, const host::TVariant& KeyValues,
                       bool ACaseInsensitive, bool PartialKey);
    // One comparison "field Operator value", case-sensitive, NullSemantics off.
    void PrepareFieldCondition(TKVRCursor* ACursor, std::string_view FieldName, const TKVRVariant& AValue,
                               TKVRExprOperator Operator);
    // Whether Text is exactly one value expression; never raises. The tree stays whatever the answer.
    bool TryParse(std::string_view Text);
    // Whether a field's default is an expression (a function call such as NOW, "1+1") rather than a literal.
    static bool IsExpressionDefault(const TKVRVariant& DefaultValue);

    // ---- index ranges (IKVRScanExpression) ----
    IKVRScanExpression& GetScanExpression() override { return *this; }
    bool DependsOnRecordOnly() const override;
    void AddScanConditions(const IKVRScanIndexDefs& IndexDefs, TKVRScanSearchConditionArray& Conditions,
                           std::int32_t OwnerId) override;
    bool ExtendScanCondition(TKVRScanSearchCondition& Condition, const IKVRScanIndexDefs& IndexDefs) override;
    void RemoveConditionNodes(TKVRScanSearchConditionArray& Conditions, std::int32_t First, std::int32_t Second,
                              TKVRConditionNodes& Removed) override;
    void AddConditionNode(TKVRExprNode* Node) override;

    TKVRLexer* Lexer = nullptr;  // not owned
    TToken Token;                // the parser's current token
    TKVRCursor* Cursor = nullptr;
    IKVRQuery* Query = nullptr;
    std::unique_ptr<TKVRExprNode> Root;
    std::uint8_t CaseInsensitive = 0;
    std::uint8_t PartialCompare = 0;
    std::uint8_t NullSemantics = 1;
    std::uint8_t InMemory = 0;
    // Parsed without a statement (a filter, a default): sub-queries and LASTAUTOINC raise 38052.
    std::uint8_t Standalone = 0;
    std::string DatabaseName;
    std::string SessionName;

private:
    friend class TKVRExpressionParser;
    // Lexer and query taken, the query's names copied.
    void BeginParse(IKVRQuery* AQuery, TKVRLexer& ALexer);
    void PushDownInto(TKVRAO* AO, TKVRAO* OuterAO, bool Flag, bool Recurse, TKVRCursor* OuterCursor);

    TKVRVariant FFalse;  // the answer of GetValue(false) for a NULL result
    const TKVRExprNode* FPreparedRoot = nullptr;  // the tree the last binding prepared
    // Where each lent node stood when it left the tree: its place among the root's operands, or SIZE_MAX
    // for the root. Nodes come back in the reverse order they left, each to its place, so the operands of
    // an AND keep their order (and a guard written first still guards).
    std::vector<std::pair<const TKVRExprNode*, std::size_t>> FLentFrom;
};
