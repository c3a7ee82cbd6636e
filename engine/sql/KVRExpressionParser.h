#pragma once
// The expression parser: the tokens of one command into a node tree of a TKVRExpression. It is a
// recursive-descent parser that tries alternatives in a fixed order, going back to the saved token number
// after one that does not match; a production that does not match returns no node, and errors are raised
// only where a production has seen its leading keyword or operator and what must follow is missing. The
// order of the alternatives and the rewrites it applies (LIKE 'ab%' into a partial comparison, "= ''" into
// IS NULL, NULL handling by operand kind) decide results.
//
// Grammar, lowest precedence first ("|" = tried in this order):
//   condition    term {OR term}                         OR binary, left-associative
//   term         factor {AND factor}                    one n-ary AND
//   factor       [NOT] test
//   test         primary [IS [NOT] TRUE|FALSE|UNKNOWN]
//   primary      predicate | "(" condition ")" | operand used as a truth value
//   predicate    EXISTS | operand op ALL|ANY|SOME subquery | operand op operand | operand [NOT] LIKE ...
//                | operand IS [NOT] NULL | operand [NOT] BETWEEN .. AND .. | operand [NOT] IN (...)
//                | truth value
//   operand      subquery | NULL | value
//   value        numeric | date/time arithmetic | date/time value | string | truth value | NULL
//   numeric      term' {(+|-) term'}                    one n-ary Add; "-" negates the next term
//   term'        factor' {(*|/) factor'}                binary, left-associative
//   factor'      [+|-] numeric primary                  at most one sign
//   string       string primary {(|| | +) string primary}   one n-ary concatenation
//   value primary  literal | column | COUNT(*) | set function | subquery | "(" value ")"
//
// Cost. Backtracking re-reads the same text from the same token many times over; every production that
// may be tried again remembers, per start token, that it failed or (as a tree to copy) what it parsed, so
// each production runs once per token and parsing stays near-linear in the text. Nesting is limited to
// MaxNesting levels of parentheses, counted together with the statements that sub-queries nest on the same
// thread, and a tree to MaxTreeDepth levels (37900), so no text can exhaust the stack, while parsing or in
// the walks over the tree.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/sql/KVRExpressions.h"

// One level of nesting of the statement parses running on this thread (a query expression, a parenthesised
// one, a table reference). The parentheses of expressions and the statements nested in them count together
// against MaxNesting, since a sub-query starts an expression parser of its own: a statement level past the
// limit raises 38807 with Line and Column, a parenthesis 37900.
class TKVRParseNesting {
public:
    TKVRParseNesting(std::int32_t Line, std::int32_t Column);
    ~TKVRParseNesting();
    TKVRParseNesting(const TKVRParseNesting&) = delete;
    TKVRParseNesting& operator=(const TKVRParseNesting&) = delete;
};

class TKVRExpressionParser {
public:
    static constexpr int MaxNesting = 200;
    // The deepest tree a parse gives (a chain of * and / is as deep as it is long): every walk over a tree
    // recurses at most this far.
    static constexpr int MaxTreeDepth = 2000;

    // Parses with E's lexer, query, cursor and flags; nodes are built for E.
    explicit TKVRExpressionParser(TKVRExpression& E);

    // The search condition at the current token; 30066 when none starts there.
    std::unique_ptr<TKVRExprNode> ParseSearchCondition();
    // The value expression at the current token, or nil.
    std::unique_ptr<TKVRExprNode> ParseValueExpression();
    // A sub-query node (neither single-field nor single-row) at the current token, or nil.
    std::unique_ptr<TKVRExprNode> ParseSubquery();

    // Advances and checks the new token's kind against Kinds (any kind when empty): at the end of the
    // command 30063, a kind outside Kinds 30064, or false when Raise is not set.
    bool ExpectNextToken(std::initializer_list<TKVRTokenType> Kinds, bool Raise);

private:
    enum TProduction : std::uint8_t {
        prCondition,
        prPredicate,
        prOperand,
        prValue,
        prNumeric,
        prTerm,
        prFactor,
        prNumericPrimary,
        prString,
        prStringPrimary,
        prValuePrimary,
        prDateTimeArithmetic,
        prDateTimeValue,
        prSubquery,
        prProductionCount
    };
    struct TSubqueryMemo {
        std::int32_t End;
        bool Correlated;
    };
    using TParse = std::unique_ptr<TKVRExprNode> (TKVRExpressionParser::*)();

    // ---- tokens ----
    bool ReadCurrent();  // takes up the lexer's current token; false at the end
    void Advance();      // the next token becomes current
    std::int32_t Pos() const;
    void GoTo(std::int32_t TokenNo);
    bool AtEnd() const { return Token().TokenType == tktNone; }
    // The current token, read in place in the lexer (the expression's Token receives a copy at the end).
    const TToken& Token() const { return *FCurrent; }
    // The memo slot of production P at token TokenNo: 0 not run, -1 no match, else the end token + 1.
    std::int32_t& MemoSlot(TProduction P, std::int32_t TokenNo);
    bool IsKeyword(TKVRKeywordId Id) const { return IsReservedWord(Token(), Id); }
    bool IsSign(std::string_view Text) const { return Token().TokenType == tktString && Token().Text == Text; }
    bool IsKind(TKVRTokenType Kind) const { return Token().TokenType == Kind; }
    // The current token's text, or "" at the end.
    std::string TokenText() const;
    // The position errors report: the current token's, at the end the last token's of the command.
    void Where(std::int32_t& Line, std::int32_t& Column) const;
    [[noreturn]] void RaiseAt(std::int32_t Code, std::string_view Fmt, std::initializer_list<std::string> Texts);
    // 30064 at the current token, 30063 at the end.
    [[noreturn]] void RaiseUnexpected();
    // 37900 with Limit at the current token.
    [[noreturn]] void RaiseTooDeep(std::int32_t Limit);
    // 37900 when a walk over Root would recurse deeper than MaxTreeDepth.
    void CheckDepth(const TKVRExprNode& Root);

    // Runs Parse at most once per start token that does not match: a later request there answers no match
    // at once. With KeepSuccess a match is kept too (from its second run on), and later requests get a copy
    // of its tree with the lexer where the run left it.
    std::unique_ptr<TKVRExprNode> Memo(TProduction P, TParse Parse, bool KeepSuccess);
    // Counts one level of nesting for the duration of a production.
    class TNesting;
    class TTokenCopy;

    // ---- productions ----
    std::unique_ptr<TKVRExprNode> Condition();
    std::unique_ptr<TKVRExprNode> ConditionTerm();
    std::unique_ptr<TKVRExprNode> ConditionFactor();
    std::unique_ptr<TKVRExprNode> Test();
    std::unique_ptr<TKVRExprNode> Primary();
    std::unique_ptr<TKVRExprNode> Predicate();
    std::unique_ptr<TKVRExprNode> PredicateAfterOperand(std::unique_ptr<TKVRExprNode>& Operand);
    std::unique_ptr<TKVRExprNode> Exists();
    std::unique_ptr<TKVRExprNode> InList(std::unique_ptr<TKVRExprNode> Operand, bool Not);
    std::unique_ptr<TKVRExprNode> Like(std::unique_ptr<TKVRExprNode> Operand, bool Not);
    // Each memoised production X runs through Memo, which calls XOnce.
    std::unique_ptr<TKVRExprNode> Operand();
    std::unique_ptr<TKVRExprNode> OperandOnce();
    std::unique_ptr<TKVRExprNode> Value();
    std::unique_ptr<TKVRExprNode> ValueOnce();
    std::unique_ptr<TKVRExprNode> Numeric();
    std::unique_ptr<TKVRExprNode> NumericOnce();
    std::unique_ptr<TKVRExprNode> Term();
    std::unique_ptr<TKVRExprNode> TermOnce();
    std::unique_ptr<TKVRExprNode> Factor();
    std::unique_ptr<TKVRExprNode> FactorOnce();
    std::unique_ptr<TKVRExprNode> NumericPrimary();
    std::unique_ptr<TKVRExprNode> String();
    std::unique_ptr<TKVRExprNode> StringOnce();
    std::unique_ptr<TKVRExprNode> StringPrimary();
    std::unique_ptr<TKVRExprNode> ValuePrimary();
    std::unique_ptr<TKVRExprNode> ValuePrimaryOnce();
    std::unique_ptr<TKVRExprNode> DateTimeArithmetic();
    std::unique_ptr<TKVRExprNode> DateTimeArithmeticOnce();
    std::unique_ptr<TKVRExprNode> DateTimeValue();
    std::unique_ptr<TKVRExprNode> DateTimeValueOnce();
    std::unique_ptr<TKVRExprNode> Subquery(bool SingleField, bool SingleRow);

    // ---- literals ----
    std::unique_ptr<TKVRExprNode> TruthValue();
    std::unique_ptr<TKVRExprNode> NullLiteral();
    std::unique_ptr<TKVRExprNode> NumericLiteral();
    std::unique_ptr<TKVRExprNode> StringLiteral();
    std::unique_ptr<TKVRExprNode> DateTimeLiteral();
    std::unique_ptr<TKVRExprNode> ColumnReference();
    std::unique_ptr<TKVRExprNode> SetFunction();

    // ---- the built-in function calls, recognised by their own productions ----
    // Numeric primaries: the numeric functions, POSITION / POS, EXTRACT, LENGTH, LASTAUTOINC, ROWNUM.
    std::unique_ptr<TKVRExprNode> NumericFunction();
    // String primaries: UPPER LOWER TRIM LTRIM RTRIM SUBSTRING TOSTRING.
    std::unique_ptr<TKVRExprNode> StringFunction();
    // Date/time values: SYSDATE NOW CURRENT_TIMESTAMP CURRENT_DATE CURRENT_TIME TODATE.
    std::unique_ptr<TKVRExprNode> DateTimeFunction();
    std::unique_ptr<TKVRExprNode> CaseOrCoalesce();
    std::unique_ptr<TKVRExprNode> Case();
    std::unique_ptr<TKVRExprNode> Coalesce();
    std::unique_ptr<TKVRExprNode> Cast();
    std::unique_ptr<TKVRExprNode> MimeToBin();
    std::unique_ptr<TKVRExprNode> Round();
    std::unique_ptr<TKVRExprNode> Position();
    std::unique_ptr<TKVRExprNode> Extract();
    std::unique_ptr<TKVRExprNode> LastAutoinc();
    std::unique_ptr<TKVRExprNode> Substring();
    std::unique_ptr<TKVRExprNode> DateFormatFunction(TKVRExprOperator Op);
    // The current token must be of Kind (then it is consumed); else Code "Token '%s' expected, but '%s'
    // found" naming Expected.
    void Expect(TKVRTokenType Kind, std::int32_t Code, std::string_view Expected);
    void ExpectKeyword(TKVRKeywordId Id, std::int32_t Code, std::string_view Expected);
    // Code "Argument expected for function '%s'".
    [[noreturn]] void RaiseArgument(std::int32_t Code, std::string_view Function);
    // A function's argument: what Parse reads, else a NULL literal (a function of NULL is mostly NULL).
    std::unique_ptr<TKVRExprNode> Argument(TParse Parse);
    // 38052 for a statement's construct in an expression parsed without one.
    void CheckNotStandalone();

    // ---- node building ----
    // A comparison of L and R with the rewrites for partial texts, NULL constants and NULL handling.
    std::unique_ptr<TKVRExprNode> Comparison(std::unique_ptr<TKVRExprNode> L, TKVRExprOperator Op,
                                             std::unique_ptr<TKVRExprNode> R);
    // The comparison operator at the current token (consumed), or eoNone.
    TKVRExprOperator ComparisonOperator();
    std::unique_ptr<TKVRExprNode> Const(const TKVRVariant& V) const;
    std::unique_ptr<TKVRExprNode> Boolean(TKVRExprOperator Op, std::unique_ptr<TKVRExprNode> A,
                                          std::unique_ptr<TKVRExprNode> B = nullptr,
                                          std::unique_ptr<TKVRExprNode> C = nullptr) const;

    TKVRExpression& FE;
    TKVRLexer& FLexer;
    std::int32_t FCommand;     // the command being parsed
    std::int32_t FTokenCount;  // its tokens
    const TToken* FCurrent;
    std::vector<std::int32_t> FMemo;  // MemoSlot by (token number - FMemoBase) * prProductionCount + production
    std::int32_t FMemoBase = 0;       // the first token FMemo covers
    std::unordered_map<std::int32_t, std::unique_ptr<TKVRExprNode>> FKept;  // trees asked for twice, same key
    std::unordered_map<std::int32_t, TSubqueryMemo> FSubqueries;  // by the SELECT token
};
