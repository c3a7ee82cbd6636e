/*
 * Recursive-descent parser that turns the tokens of the lexer's current SQL command into a tree of
 * expression nodes for a TKVRExpression: search conditions, value expressions and sub-queries.
 * Each grammar method reads from the lexer's shared position and returns a node with the position
 * left after what it read, or returns nil, rewinding where it backtracks. Errors that cannot be
 * backtracked out of are raised with the line and column of the token. Alternatives are tried in a
 * fixed order, and a memo table per production and token position records failures and match ends,
 * so retried alternatives cost little. A thread-local depth counter, shared with TKVRParseNesting,
 * bounds recursion, and CheckDepth bounds the finished tree.
 */
#include "engine/sql/KVRExpressionParser.h"

#include <algorithm>
#include <charconv>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"

// The keyword ids the grammar tests; the reserved-word list fixes them.
static_assert(kwOR == 150 && kwAND == 6 && kwNOT == 140 && kwIS == 114 && kwTRUE == 208 && kwFALSE == 83 &&
              kwUNKNOWN == 211 && kwLIKE == 123 && kwESCAPE == 75 && kwBETWEEN == 16 && kwIN == 102 &&
              kwEXISTS == 80 && kwNULL == 141 && kwSELECT == 179 && kwALL == 3 && kwANY == 7 && kwSOME == 185 &&
              kwCOUNT == 44 && kwAVG == 14 && kwMAX == 127 && kwMIN == 129 && kwSUM == 192 && kwDISTINCT == 68 &&
              kwDATE == 53 && kwTIME == 197 && kwTIMESTAMP == 198);

namespace {

// True only for a column reference node; Comparison uses it to tell a field from a constant or a
// computed value.
bool IsField(const TKVRExprNode* N) { return dynamic_cast<const TKVRExprNodeField*>(N) != nullptr; }

// The two overloads let the templates below write a narrow or a wide text into a variant without
// knowing which it is.
void SetText(TKVRVariant& V, const std::string& S) { V.SetAsString(S); }
void SetText(TKVRVariant& V, const std::u16string& S) { V.SetAsWideString(S); }

// The text before the "%" of a pattern of at least two characters whose only "%" is its last and that has
// no "_", as a constant of the pattern's type; nil for any other pattern.
template <typename S>
std::unique_ptr<TKVRExprNodeConst> LikePrefix(const S& P, const TKVRVariant& Pattern) {
    using C = typename S::value_type;
    // find returns the first '%', so matching it against the last index means the pattern has
    // exactly one '%' and it is last. Examples: 'ab%' passes and gives 'ab'; '%' is too short;
    // 'a%b%' and 'a_%' give nil.
    if (P.size() < 2 || P.find(C('%')) != P.size() - 1 || P.find(C('_')) != S::npos) return nullptr;
    auto Prefix = std::make_unique<TKVRExprNodeConst>();
    // The prefix constant takes the pattern's own storage type, so a wide pattern gives a wide
    // prefix.
    Prefix->Value.Clear(Pattern.GetStorageType());
    SetText(Prefix->Value, P.substr(0, P.size() - 1));
    return Prefix;
}

// Removes a final "*" from a text; false when there is none.
template <typename S>
bool StripStar(TKVRVariant& V, S Text) {
    using C = typename S::value_type;
    // Text is a copy, so popping its last character does not touch the variant it came from until
    // it is written back.
    if (Text.empty() || Text.back() != C('*')) return false;
    Text.pop_back();
    // The variant is emptied first; a text that was only '*' leaves it null, and any other text is
    // written back without its star, so 'Jo*' becomes 'Jo'.
    V.SetNull();
    if (!Text.empty()) SetText(V, Text);
    return true;
}

// The nesting of the parses running on this thread (TKVRParseNesting).
thread_local std::int32_t GParseDepth = 0;

}  // namespace

// Scope guard on the parse depth: the constructor refuses to go past MaxNesting and counts one
// level, and the destructor gives it back. When the constructor raises, the destructor does not
// run, so the counter is only lowered for levels that were counted.
class TKVRExpressionParser::TNesting {
public:
    explicit TNesting(TKVRExpressionParser& P) {
        if (GParseDepth >= MaxNesting) P.RaiseTooDeep(MaxNesting);
        ++GParseDepth;
    }
    ~TNesting() { --GParseDepth; }
};

// Same guard for a whole query parse, raising its own query-nesting error at a position the caller
// supplies; because it shares GParseDepth with TNesting, nested queries and nested expressions
// count against one limit.
TKVRParseNesting::TKVRParseNesting(std::int32_t Line, std::int32_t Column) {
    if (GParseDepth >= TKVRExpressionParser::MaxNesting)
        throw EKVRException::Fmt(errQueryNestingTooDeep, "Query nested too deeply: more than %d levels at line %d, column %d",
                                 {TKVRExpressionParser::MaxNesting, Line, Column});
    ++GParseDepth;
}

TKVRParseNesting::~TKVRParseNesting() { --GParseDepth; }

namespace {

// FCurrent points here whenever no token is current, so there is always an object to read, and
// ReadCurrent detects the end by comparing against this object's address.
const TToken EndOfCommand;  // the current token past the last one: tktNone

}  // namespace

// Binds to the lexer's current command; an out-of-range command gives a token count of zero.
// FCurrent starts at the end marker, so each entry point calls ReadCurrent before it reads
// anything.
TKVRExpressionParser::TKVRExpressionParser(TKVRExpression& E)
    : FE(E),
      FLexer(*E.Lexer),
      FCommand(E.Lexer->CurrentCommand()),
      FTokenCount(FCommand >= 0 && FCommand < FLexer.CommandCount() ? FLexer.Command(FCommand).TokenCount() : 0),
      FCurrent(&EndOfCommand) {}

// ---- tokens ------------------------------------------------------------------------------------------------

bool TKVRExpressionParser::ReadCurrent() {
    // Resets to the end marker first, so a command index or token number outside the command
    // leaves the parser at the end instead of on a stale token.
    FCurrent = &EndOfCommand;
    if (FCommand >= 0 && FCommand < FLexer.CommandCount()) {
        const TSQLCommand& C = FLexer.Command(FCommand);
        if (C.CurrentToken >= 0 && C.CurrentToken < C.TokenCount())
            FCurrent = &C.Tokens[static_cast<std::size_t>(C.CurrentToken)];
    }
    return FCurrent != &EndOfCommand;
}

void TKVRExpressionParser::Advance() {
    // The position lives in the lexer, not in the parser, so sub-query nodes and other users of
    // the lexer see and move the same position; FCurrent is re-read after every move.
    FLexer.SetCurrentTokenNo(Pos() + 1);
    ReadCurrent();
}

std::int32_t TKVRExpressionParser::Pos() const { return FLexer.GetCurrentTokenNo(); }

// Used to backtrack: a failed alternative returns to the token it started at, so the next
// alternative reads the same text.
void TKVRExpressionParser::GoTo(std::int32_t TokenNo) {
    FLexer.SetCurrentTokenNo(TokenNo);
    ReadCurrent();
}

// Returns a reference into FMemo, whose rows hold one int per production for each token position
// from FMemoBase on; a slot is 0 when nothing is known, -1 after a failure and end+1 after a
// recorded success. The reference is invalid after the next call, which may grow the vector.
std::int32_t& TKVRExpressionParser::MemoSlot(TProduction P, std::int32_t TokenNo) {
    // Every position at or past the end shares the end's slots.
    const std::int32_t At = std::clamp(TokenNo, 0, FTokenCount);
    // The table covers the tokens this parse has reached, from the first one asked about, and grows with
    // them: a parse of one expression in a long command (a select list, rows of values) costs what it
    // reads, not the whole command.
    if (FMemo.empty()) FMemoBase = At;
    // A position before the first row inserts rows at the front. Example: rows start at token 5
    // and token 3 is asked for: two rows of zeros are inserted and FMemoBase becomes 3.
    if (At < FMemoBase) {
        FMemo.insert(FMemo.begin(), static_cast<std::size_t>(FMemoBase - At) * prProductionCount, 0);
        FMemoBase = At;
    }
    const std::size_t Row = static_cast<std::size_t>(At - FMemoBase) * prProductionCount;
    // Growth at the end at least doubles the vector, so a parse moving forward token by token
    // resizes only a logarithmic number of times.
    if (Row + prProductionCount > FMemo.size())
        FMemo.resize(std::max(Row + prProductionCount, FMemo.size() * 2), 0);
    return FMemo[Row + P];
}

// Empty at the end of the command, so error messages that quote the token get an empty text there.
std::string TKVRExpressionParser::TokenText() const { return AtEnd() ? std::string() : Token().Text; }

void TKVRExpressionParser::Where(std::int32_t& Line, std::int32_t& Column) const {
    if (!AtEnd()) {
        Line = Token().Line;
        Column = Token().Column;
        return;
    }
    Line = 1;
    Column = 1;
    if (FCommand >= 0 && FCommand < FLexer.CommandCount()) {
        const TSQLCommand& C = FLexer.Command(FCommand);
        if (C.TokenCount() > 0) {
            const std::int32_t Last = std::min(std::max(Pos() - 1, 0), C.TokenCount() - 1);
            Line = C.Tokens[static_cast<std::size_t>(Last)].Line;
            Column = C.Tokens[static_cast<std::size_t>(Last)].Column;
        }
    }
}

// Appends the line and column after up to two caller texts to fill the message's format; a third
// text is not passed on. Every case throws, so RaiseAt does not return.
void TKVRExpressionParser::RaiseAt(std::int32_t Code, std::string_view Fmt, std::initializer_list<std::string> Texts) {
    std::int32_t Line, Column;
    Where(Line, Column);
    const auto* T = Texts.begin();
    switch (Texts.size()) {
    case 0: throw EKVRException::Fmt(Code, Fmt, {Line, Column});
    case 1: throw EKVRException::Fmt(Code, Fmt, {T[0], Line, Column});
    default: throw EKVRException::Fmt(Code, Fmt, {T[0], T[1], Line, Column});
    }
}

// Reports the limit and the current position; used both for nesting while parsing and for tree
// depth afterwards.
void TKVRExpressionParser::RaiseTooDeep(std::int32_t Limit) {
    std::int32_t Line, Column;
    Where(Line, Column);
    throw EKVRException::Fmt(errExprNestingTooDeep, "Expression nested too deeply: more than %d levels at line %d, column %d",
                             {Limit, Line, Column});
}

// Walks the tree with an explicit stack rather than recursion, so a tree too deep to walk
// recursively is still measured; each node is pushed with its depth, and the first one past
// MaxTreeDepth raises.
void TKVRExpressionParser::CheckDepth(const TKVRExprNode& Root) {
    // The depth the tree walks recurse to; the operands along a chain of ORs are walked without recursion,
    // so such a chain counts as one level.
    std::vector<std::pair<const TKVRExprNode*, std::int32_t>> Pending{{&Root, 1}};
    std::vector<TKVRExprNode*> Operands;
    while (!Pending.empty()) {
        const auto [N, Depth] = Pending.back();
        Pending.pop_back();
        if (Depth > MaxTreeDepth) RaiseTooDeep(MaxTreeDepth);
        Operands.clear();
        // Boolean nodes list their operands through Operands rather than Children; every other
        // node contributes its Children.
        if (auto* B = dynamic_cast<const TKVRExprNodeBoolean*>(N)) B->Operands(Operands);
        else for (const auto& C : N->Children) Operands.push_back(C.get());
        for (TKVRExprNode* C : Operands) Pending.emplace_back(C, Depth + 1);
    }
}

// Chooses the end-of-command message when there is no token to quote.
void TKVRExpressionParser::RaiseUnexpected() {
    if (AtEnd()) RaiseAt(errExpectEnd, "Unexpected end of SQL command found at line %d, column %d", {});
    RaiseAt(errUnexpectedToken, "Unexpected token '%s' found at line %d, column %d", {Token().Text});
}

// Moves past the current token before checking, so it tests the next one. An empty Kinds list
// accepts any token that exists; with Raise false, a missing or wrong token returns false with the
// position already advanced.
bool TKVRExpressionParser::ExpectNextToken(std::initializer_list<TKVRTokenType> Kinds, bool Raise) {
    Advance();
    if (AtEnd()) {
        if (Raise) RaiseAt(errExpectEnd, "Unexpected end of SQL command found at line %d, column %d", {});
        return false;
    }
    if (Kinds.size() == 0) return true;
    for (TKVRTokenType K : Kinds)
        if (Token().TokenType == K) return true;
    if (Raise) RaiseAt(errUnexpectedToken, "Unexpected token '%s' found at line %d, column %d", {Token().Text});
    return false;
}

// Runs one production at the current position through the memo table. A recorded failure returns
// nil at once, and a recorded success with a kept tree jumps to the recorded end and returns a
// clone. Otherwise the production runs; a failure rewinds to Start and records -1. Example: Value
// succeeds at token 4 and ends at 9, so the slot becomes 10 and no copy is kept. A second call at
// token 4 parses again and stores a clone, and a third returns a clone of it and moves to token 9.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Memo(TProduction P, TParse Parse, bool KeepSuccess) {
    const std::int32_t Start = Pos();
    // Unique for each pair of start and production, since P is below prProductionCount.
    const std::int32_t Key = Start * prProductionCount + P;
    const std::int32_t Seen = MemoSlot(P, Start);
    if (Seen < 0) return nullptr;
    if (Seen > 0) {
        if (auto It = FKept.find(Key); It != FKept.end()) {
            GoTo(Seen - 1);
            return It->second->Clone();
        }
    }
    std::unique_ptr<TKVRExprNode> N = (this->*Parse)();
    if (!N) GoTo(Start);
    const std::int32_t End = Pos();
    // The slot is fetched again only now, because the nested parse may have resized FMemo; a
    // reference taken before the parse would dangle.
    std::int32_t& Slot = MemoSlot(P, Start);
    if (!N) {
        Slot = -1;
        return nullptr;
    }
    // A match is remembered by its end; a copy of its tree is kept only once it is asked for again, so
    // text that is read once costs no copies.
    if (KeepSuccess) {
        if (Seen > 0) FKept[Key] = N->Clone();
        // Only with KeepSuccess is the end recorded; other productions leave the slot unchanged
        // after a success, so they run again on each request and never use FKept.
        Slot = End + 1;
    }
    return N;
}

// The expression's Token is a copy of the token the parse ends on.
class TKVRExpressionParser::TTokenCopy {
public:
    explicit TTokenCopy(TKVRExpressionParser& P) : FP(P) {}
    // The destructor also runs while an error propagates, so the expression gets the token where
    // the parse stopped whether the parse succeeded or raised.
    ~TTokenCopy() { FP.FE.Token = FP.Token(); }

private:
    TKVRExpressionParser& FP;
};

// ---- entry points ----------------------------------------------------------------------------------------

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::ParseSearchCondition() {
    // Entry point for a search condition. An empty command, or text that is no condition, raises,
    // and the finished tree is checked against MaxTreeDepth before it is returned; tokens after
    // the condition are not examined here.
    const TTokenCopy Copy(*this);
    if (!ReadCurrent()) RaiseAt(errConditionEnd, "Unexpected end of SQL command found at line %d, column %d", {});
    std::unique_ptr<TKVRExprNode> N = Condition();
    if (!N)
        RaiseAt(errConditionExpected, "Boolean expression expected, but '%s' found at line %d, column %d",
                {TokenText()});
    CheckDepth(*N);
    return N;
}

// Unlike ParseSearchCondition, text that is no value returns nil without an error; only an empty
// command raises.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::ParseValueExpression() {
    const TTokenCopy Copy(*this);
    if (!ReadCurrent())
        RaiseAt(errValueExpressionEnd, "Unexpected end of SQL command found at line %d, column %d", {});
    std::unique_ptr<TKVRExprNode> N = Value();
    if (N) CheckDepth(*N);
    return N;
}

// The tree of a sub-query is not passed through CheckDepth.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::ParseSubquery() {
    const TTokenCopy Copy(*this);
    if (!ReadCurrent()) RaiseAt(errSubqueryEnd, "Unexpected end of SQL command found at line %d, column %d", {});
    return Subquery(false, false);
}

// ---- search conditions -------------------------------------------------------------------------------------

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Condition() {
    // Counts one nesting level for each condition, so deeply parenthesised conditions raise at
    // MaxNesting. Only failure is recorded for this production, so a condition retried at a start
    // where it already failed costs one lookup.
    TNesting Level(*this);
    const std::int32_t Start = Pos();
    if (MemoSlot(prCondition, Start) < 0) return nullptr;
    std::unique_ptr<TKVRExprNode> N = ConditionTerm();
    if (!N) {
        GoTo(Start);
        MemoSlot(prCondition, Start) = -1;
        return nullptr;
    }
    // ORs group from the left: 'A OR B OR C' gives Or(Or(A, B), C). Once an OR has been read, a
    // missing operand raises instead of backtracking.
    while (IsKeyword(kwOR)) {
        Advance();
        std::unique_ptr<TKVRExprNode> R = ConditionTerm();
        if (!R)
            RaiseAt(errConditionAfterOr, "Boolean expression expected, but '%s' found at line %d, column %d",
                    {TokenText()});
        N = Boolean(eoOr, std::move(N), std::move(R));
    }
    return N;
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::ConditionTerm() {
    std::unique_ptr<TKVRExprNode> N = ConditionFactor();
    if (!N || !IsKeyword(kwAND)) return N;
    // All ANDs of one term go into one node: 'A AND B AND C' gives a single eoAnd node with three
    // children, and a lone factor is returned with no node around it.
    std::unique_ptr<TKVRExprNode> And = Boolean(eoAnd, std::move(N));
    while (IsKeyword(kwAND)) {
        Advance();
        std::unique_ptr<TKVRExprNode> F = ConditionFactor();
        if (!F)
            RaiseAt(errConditionAfterAnd, "Boolean expression expected, but '%s' found at line %d, column %d",
                    {TokenText()});
        And->Children.push_back(std::move(F));
    }
    return And;
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::ConditionFactor() {
    const std::int32_t Start = Pos();
    const bool Not = IsKeyword(kwNOT);
    // Rewinding to Start on failure also gives back a NOT that was read, so the caller sees the
    // text unchanged.
    if (Not) Advance();
    std::unique_ptr<TKVRExprNode> N = Test();
    if (!N) {
        GoTo(Start);
        return nullptr;
    }
    return Not ? Boolean(eoNot, std::move(N)) : std::move(N);
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Test() {
    std::unique_ptr<TKVRExprNode> N = Primary();
    // IS NULL is taken by PredicateAfterOperand; here IS follows a primary that no predicate took,
    // such as a parenthesised condition or a bare operand, and only TRUE, FALSE or UNKNOWN may
    // follow. Example: '(A = 1) IS NOT TRUE' gives a truth test with Truth true and Not true.
    if (!N || !IsKeyword(kwIS)) return N;
    Advance();
    const bool Not = IsKeyword(kwNOT);
    if (Not) Advance();
    if (IsKeyword(kwTRUE) || IsKeyword(kwFALSE)) {
        const bool Truth = IsKeyword(kwTRUE);
        Advance();
        return std::make_unique<TKVRExprNodeTruthTest>(std::move(N), Truth, Not);
    }
    if (IsKeyword(kwUNKNOWN)) {
        Advance();
        // IS UNKNOWN is read as a null test of the operand, and IS NOT UNKNOWN as a not-null test.
        return Boolean(Not ? eoIsNotNull : eoIsNull, std::move(N));
    }
    RaiseAt(errTruthValueExpected, "Token '%s' expected, but '%s' found at line %d, column %d",
            {"TRUE, FALSE or UNKNOWN", TokenText()});
}

// Tries a predicate, then a parenthesised condition, then a bare operand, so a logical field or
// parameter can stand as a condition by itself.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Primary() {
    const std::int32_t Start = Pos();
    if (std::unique_ptr<TKVRExprNode> P = Predicate()) return P;
    if (IsKind(tktLeftParenthesis)) {
        Advance();
        if (std::unique_ptr<TKVRExprNode> C = Condition()) {
            // The parenthesis is required: "(A = 1 B = 2)" is an error, not the condition A = 1.
            if (!IsKind(tktRightParenthesis)) RaiseUnexpected();
            Advance();
            return C;
        }
        // With no condition inside, the parenthesis is given back for Operand to read as part of a
        // value.
        GoTo(Start);
    }
    return Operand();
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Predicate() {
    const std::int32_t Start = Pos();
    // A recorded failure at this start skips every alternative; success is not recorded for this
    // production.
    if (MemoSlot(prPredicate, Start) < 0) return nullptr;
    if (IsKeyword(kwEXISTS)) {
        if (std::unique_ptr<TKVRExprNode> E = Exists()) return E;
        GoTo(Start);
    } else if (std::unique_ptr<TKVRExprNode> L = Operand()) {
        // Every predicate but EXISTS starts with the same operand; it is parsed once and the token after it
        // chooses the predicate.
        const bool WholeSubquery = dynamic_cast<const TKVRExprNodeSubquery*>(L.get()) != nullptr;
        // OperandEnd lets the retry below tell whether Value read past the sub-query; a Value that
        // stops at the same token would only repeat the attempt that just failed.
        const std::int32_t OperandEnd = Pos();
        if (std::unique_ptr<TKVRExprNode> P = PredicateAfterOperand(L)) return P;
        GoTo(Start);
        // A sub-query taken whole may open a longer value, "(SELECT a FROM t) + 0 = 1": the operand is
        // then that value, and the sub-query in it gives its first row.
        if (WholeSubquery) {
            std::unique_ptr<TKVRExprNode> V = Value();
            if (V && Pos() > OperandEnd) {
                if (std::unique_ptr<TKVRExprNode> P = PredicateAfterOperand(V)) return P;
            }
            GoTo(Start);
        }
    }
    // A truth value is tried last, so that "TRUE = Flag" is a comparison.
    if (std::unique_ptr<TKVRExprNode> T = TruthValue()) return T;
    // Every alternative has failed: the position is rewound and the failure is recorded, so the
    // next request at this token returns at once.
    GoTo(Start);
    MemoSlot(prPredicate, Start) = -1;
    return nullptr;
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::PredicateAfterOperand(std::unique_ptr<TKVRExprNode>& L) {
    // Chooses the predicate from the tokens after the left operand L, which is moved into
    // whichever node is built. On nil the caller rewinds and parses its operand again rather than
    // reusing L.
    const std::int32_t After = Pos();
    if (const TKVRExprOperator Op = ComparisonOperator(); Op != eoNone) {
        // ANY and SOME are the same quantifier and both give qfAny. Example: 'X > ALL (SELECT
        // ...)' gives a comparison with qfAll whose right side is a single-field sub-query.
        if (IsKeyword(kwALL) || IsKeyword(kwANY) || IsKeyword(kwSOME)) {
            const TKVRQuantifier Q = IsKeyword(kwALL) ? qfAll : qfAny;
            const std::int32_t AtQuantifier = Pos();
            Advance();
            if (std::unique_ptr<TKVRExprNode> S = Subquery(true, false)) {
                auto C = std::make_unique<TKVRExprNodeComparison>(Op, FE.CaseInsensitive, FE.PartialCompare,
                                                                  std::move(L), std::move(S));
                C->Quantifier = Q;
                C->NullSemantics = FE.NullSemantics;
                return C;
            }
            // No sub-query after the quantifier: the position returns to the quantifier word and
            // an ordinary right operand is tried from there.
            GoTo(AtQuantifier);
        }
        // A comparison operator with no operand after it gives nil; Predicate then rewinds to its
        // start.
        if (std::unique_ptr<TKVRExprNode> R = Operand()) return Comparison(std::move(L), Op, std::move(R));
        return nullptr;
    }
    // An optional NOT may precede LIKE, BETWEEN or IN, but not IS.
    const bool Not = IsKeyword(kwNOT);
    if (Not) Advance();
    if (IsKeyword(kwLIKE)) return Like(std::move(L), Not);
    if (IsKeyword(kwBETWEEN)) {
        Advance();
        std::unique_ptr<TKVRExprNode> Low = Operand();
        // This AND belongs to BETWEEN, because Operand stops before AND: 'X BETWEEN 1 AND 5 AND Y
        // = 2' takes 1 and 5 as the bounds and leaves the second AND to ConditionTerm.
        if (!Low || !IsKeyword(kwAND)) return nullptr;
        Advance();
        std::unique_ptr<TKVRExprNode> High = Operand();
        if (!High) return nullptr;
        // The node's children are the tested value, the low bound and the high bound, in that
        // order.
        return Boolean(Not ? eoNotBetween : eoBetween, std::move(L), std::move(Low), std::move(High));
    }
    if (IsKeyword(kwIN)) {
        Advance();
        return InList(std::move(L), Not);
    }
    if (!Not && IsKeyword(kwIS)) {
        Advance();
        const bool IsNot = IsKeyword(kwNOT);
        if (IsNot) Advance();
        if (IsKeyword(kwNULL)) {
            Advance();
            // 'X IS NULL' and 'X IS NOT NULL' become null tests; IS followed by anything else
            // falls through to the rewind below.
            return Boolean(IsNot ? eoIsNotNull : eoIsNull, std::move(L));
        }
    }
    // For any other token after the operand, the position goes back to just after the operand and
    // the result is nil.
    GoTo(After);
    return nullptr;
}

// Reads EXISTS, any number of opening parentheses and a sub-select. The parentheses read here are
// matched here, with one ')' each after the sub-query, and a missing one raises; no SELECT after
// them returns nil, and Predicate rewinds.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Exists() {
    Advance();
    std::int32_t Parens = 0;
    while (IsKind(tktLeftParenthesis)) {
        ++Parens;
        Advance();
    }
    if (!IsKeyword(kwSELECT)) return nullptr;
    // With SingleField and SingleRow both false, the sub-select may list any number of fields and
    // rows.
    std::unique_ptr<TKVRExprNode> S = Subquery(false, false);
    if (!S) return nullptr;
    for (; Parens > 0; --Parens) {
        if (!IsKind(tktRightParenthesis)) RaiseAt(errExistsParen, "Missing symbol ')' at line %d, column %d", {});
        Advance();
    }
    return Boolean(eoExists, std::move(S));
}

// Reads the list after IN, either a sub-select or values separated by commas up to ')'. The values
// follow L as further children of one eoIn or eoNotIn node: 'X IN (1, 2)' gives children X, 1, 2.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::InList(std::unique_ptr<TKVRExprNode> L, bool Not) {
    if (!IsKind(tktLeftParenthesis)) return nullptr;
    Advance();
    const TKVRExprOperator Op = Not ? eoNotIn : eoIn;
    if (IsKeyword(kwSELECT)) {
        std::unique_ptr<TKVRExprNode> S = Subquery(true, false);
        if (!S) return nullptr;
        // The ')' after a sub-select is consumed when present but is not required here.
        if (IsKind(tktRightParenthesis)) Advance();
        return Boolean(Op, std::move(L), std::move(S));
    }
    std::unique_ptr<TKVRExprNode> In = Boolean(Op, std::move(L));
    for (;;) {
        std::unique_ptr<TKVRExprNode> Item = Value();
        // An item that is no value makes the whole IN predicate fail with nil.
        if (!Item) return nullptr;
        In->Children.push_back(std::move(Item));
        if (IsKind(tktComma)) {
            Advance();
        } else if (IsKind(tktRightParenthesis)) {
            Advance();
            return In;
        }
    }
}

// Starts on the LIKE keyword. The pattern is any operand. The escape is read from a parameter's
// value or from the token's own text and must be exactly one character, counted in bytes of the
// narrow text.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Like(std::unique_ptr<TKVRExprNode> L, bool Not) {
    Advance();
    std::unique_ptr<TKVRExprNode> Pattern = Operand();
    if (!Pattern) return nullptr;
    std::string Escape;
    bool HasEscape = false;
    if (IsKeyword(kwESCAPE)) {
        Advance();
        HasEscape = true;
        Escape = IsKind(tktParameter) && Token().Value ? Token().Value->GetAsString() : TokenText();
        if (Escape.size() != 1)
            RaiseAt(errEscapeLength,
                    "Invalid escape character length (should be a single character) at line %d, column %d", {});
        Advance();
    }
    if (!HasEscape) {
        // 'ab%': a partial comparison with the text before the "%", which an index can serve.
        auto* C = dynamic_cast<TKVRExprNodeConst*>(Pattern.get());
        // Only a non-null text constant, whether a literal or a parameter's value, is examined;
        // any other pattern keeps the LIKE node.
        if (C && !C->Value.IsNull() && C->Value.IsStringType()) {
            std::unique_ptr<TKVRExprNodeConst> Prefix = C->Value.IsWideStringType()
                                                            ? LikePrefix(C->Value.GetAsWideString(), C->Value)
                                                            : LikePrefix(C->Value.GetAsString(), C->Value);
            if (Prefix) {
                // Name LIKE 'ab%' becomes Name = 'ab' compared partially, and NOT LIKE becomes <>.
                // NullSemantics is set to 0, the value Comparison gives a field compared with a
                // text constant.
                auto N = std::make_unique<TKVRExprNodeComparison>(Not ? eoNotEqual : eoEqual, FE.CaseInsensitive, true,
                                                                  std::move(L), std::move(Prefix));
                N->NullSemantics = 0;
                return N;
            }
        }
    }
    // Every other pattern gives a LIKE node holding the operand, the pattern and the escape, which
    // is empty when none was given.
    auto N = std::make_unique<TKVRExprNodeBoolean>(Not ? eoNotLike : eoLike, FE.CaseInsensitive, false, std::move(L),
                                                   std::move(Pattern));
    N->Escape = std::move(Escape);
    return N;
}

// Only a tktString token can be an operator. The six comparison texts map to operators and the
// token is consumed; any other text returns eoNone with the position unchanged.
TKVRExprOperator TKVRExpressionParser::ComparisonOperator() {
    if (!IsKind(tktString)) return eoNone;
    const std::string& T = Token().Text;
    TKVRExprOperator Op = eoNone;
    if (T == "=") Op = eoEqual;
    else if (T == "<>") Op = eoNotEqual;
    else if (T == ">") Op = eoGreater;
    else if (T == "<") Op = eoLess;
    else if (T == ">=") Op = eoGreaterOrEqual;
    else if (T == "<=") Op = eoLessOrEqual;
    if (Op != eoNone) Advance();
    return Op;
}

// Builds the comparison node after adjusting its operands: partial-compare stars are stripped, an
// equality with a null text or date constant becomes a null test, and NullSemantics is chosen from
// the kinds of the two sides.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Comparison(std::unique_ptr<TKVRExprNode> L, TKVRExprOperator Op,
                                                               std::unique_ptr<TKVRExprNode> R) {
    bool Partial = false;
    if (FE.PartialCompare) {
        // Filters: 'Jo*' matches every text that begins with Jo.
        for (TKVRExprNode* N : {L.get(), R.get()}) {
            auto* C = dynamic_cast<TKVRExprNodeConst*>(N);
            if (!C || C->Value.IsNull() || !C->Value.IsStringType()) continue;
            if (C->Value.IsWideStringType() ? StripStar(C->Value, C->Value.GetAsWideString())
                                            : StripStar(C->Value, C->Value.GetAsString()))
                Partial = true;
        }
    }
    auto ConstOf = [](const std::unique_ptr<TKVRExprNode>& N) { return dynamic_cast<TKVRExprNodeConst*>(N.get()); };
    TKVRExprNodeConst* LC = ConstOf(L);
    TKVRExprNodeConst* RC = ConstOf(R);
    if (Op == eoEqual || Op == eoNotEqual) {
        // Field = '' (or a NULL text or date parameter): the field IS NULL.
        for (int Side = 0; Side < 2; ++Side) {
            // Side 0 tests a field on the left against a constant on the right, and side 1 the
            // mirror case, so the field may stand on either side; the first match returns.
            std::unique_ptr<TKVRExprNode>& F = Side == 0 ? L : R;
            TKVRExprNodeConst* C = Side == 0 ? RC : LC;
            if (!IsField(F.get()) || !C || !C->Value.IsNull()) continue;
            const TKVRStorageType T = C->Value.GetStorageType();
            // A null of any other type, such as the integer null NullLiteral makes for NULL, keeps
            // the comparison.
            if (!IsStringStorageType(T) && !IsDateTimeStorageType(T)) continue;
            return Boolean(Op == eoEqual ? eoIsNull : eoIsNotNull, std::move(F));
        }
    }
    auto TextOrDateConst = [](const TKVRExprNodeConst* C) {
        const TKVRStorageType T = C->Value.GetStorageType();
        return IsStringStorageType(T) || IsDateTimeStorageType(T) || C->Value.IsNull();
    };
    // NullsLow gives NullSemantics 0. Examples: Name = 'x' (a field and a text constant) and 'x' =
    // Qty (a text constant against a non-constant) give 0; Qty = 5 gives 1, as does 5 = 6.
    bool NullsLow = false;
    for (int Side = 0; Side < 2; ++Side) {
        const TKVRExprNode* A = Side == 0 ? L.get() : R.get();
        TKVRExprNodeConst* AC = Side == 0 ? LC : RC;
        TKVRExprNodeConst* BC = Side == 0 ? RC : LC;
        if (IsField(A) && BC && TextOrDateConst(BC)) NullsLow = true;
        if (AC && IsStringStorageType(AC->Value.GetStorageType()) && (!BC || BC->Value.IsNull())) NullsLow = true;
    }
    auto N = std::make_unique<TKVRExprNodeComparison>(Op, FE.CaseInsensitive, Partial, std::move(L), std::move(R));
    N->NullSemantics = NullsLow ? 0 : 1;
    return N;
}

// ---- operands and values -----------------------------------------------------------------------------------------

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Operand() {
    // Reads an operand of a predicate: a sub-select giving one field of one row, then NULL, then a
    // value expression. Successes are not kept for this production, so each request after a
    // success parses again.
    return Memo(prOperand, &TKVRExpressionParser::OperandOnce, false);
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::OperandOnce() {
    // The single-row sub-select is tried first, so a whole '(SELECT ...)' operand comes back as a
    // TKVRExprNodeSubquery, which Predicate checks for.
    if (std::unique_ptr<TKVRExprNode> S = Subquery(true, true)) return S;
    if (std::unique_ptr<TKVRExprNode> N = NullLiteral()) return N;
    return Value();
}

// Successes of a value expression are remembered with their ends and, on a second request, with a
// kept copy; Predicate and its retry both request a value at the same token.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Value() { return Memo(prValue, &TKVRExpressionParser::ValueOnce, true); }

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::ValueOnce() {
    // Numeric is tried before the date and text forms: a field or a numeric constant with nothing
    // after it is read as a numeric value, and the later alternatives take what Numeric refuses,
    // such as a text or date constant or a '||' concatenation.
    TNesting Level(*this);
    if (std::unique_ptr<TKVRExprNode> N = Numeric()) return N;
    if (std::unique_ptr<TKVRExprNode> N = DateTimeArithmetic()) return N;
    if (std::unique_ptr<TKVRExprNode> N = DateTimeValue()) return N;
    if (std::unique_ptr<TKVRExprNode> N = String()) return N;
    if (std::unique_ptr<TKVRExprNode> N = TruthValue()) return N;
    if (std::unique_ptr<TKVRExprNode> N = NullLiteral()) return N;
    return MimeToBin();
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Numeric() {
    return Memo(prNumeric, &TKVRExpressionParser::NumericOnce, false);
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::NumericOnce() {
    std::unique_ptr<TKVRExprNode> N = Term();
    if (!N) return nullptr;
    // A sign after the first term starts one eoAdd node for the whole chain, with each subtracted
    // term negated: 'A - B + C' gives Add(A, Negate(B), C).
    if (IsSign("+") || IsSign("-")) {
        auto Add = std::make_unique<TKVRExprNodeArithmetic>(eoAdd, FE.CaseInsensitive, FE.PartialCompare, std::move(N));
        while (IsSign("+") || IsSign("-")) {
            const bool Minus = IsSign("-");
            Advance();
            std::unique_ptr<TKVRExprNode> T = Term();
            // A sign with no term after it fails the whole numeric value, and Memo rewinds to its
            // start.
            if (!T) return nullptr;
            if (Minus)
                T = std::make_unique<TKVRExprNodeArithmetic>(eoNegate, FE.CaseInsensitive, FE.PartialCompare,
                                                             std::move(T));
            Add->Children.push_back(std::move(T));
        }
        N = std::move(Add);
    }
    // Followed by "||" it is the first operand of a concatenation instead.
    if (IsSign("||")) return nullptr;
    return N;
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Term() { return Memo(prTerm, &TKVRExpressionParser::TermOnce, false); }

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::TermOnce() {
    std::unique_ptr<TKVRExprNode> N = Factor();
    if (!N) return nullptr;
    // '*' and '/' group from the left with one node each: 'A / B * C' gives Multiply(Divide(A, B),
    // C).
    while (IsSign("*") || IsSign("/")) {
        const TKVRExprOperator Op = IsSign("*") ? eoMultiply : eoDivide;
        Advance();
        std::unique_ptr<TKVRExprNode> F = Factor();
        if (!F) return nullptr;
        N = std::make_unique<TKVRExprNodeArithmetic>(Op, FE.CaseInsensitive, FE.PartialCompare, std::move(N),
                                                     std::move(F));
    }
    return N;
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Factor() {
    return Memo(prFactor, &TKVRExpressionParser::FactorOnce, false);
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::FactorOnce() {
    bool Minus = false;
    // At most one sign is read: '-X' becomes Negate(X) and '+X' is just X.
    if (IsSign("+") || IsSign("-")) {
        Minus = IsSign("-");
        Advance();
    }
    std::unique_ptr<TKVRExprNode> P = NumericPrimary();
    if (!P) return nullptr;
    if (!Minus) return P;
    return std::make_unique<TKVRExprNodeArithmetic>(eoNegate, FE.CaseInsensitive, FE.PartialCompare, std::move(P));
}

// Takes any value primary that is not a constant, such as a field, sub-query or CASE, but among
// literals and parameters only numeric constants. A text or date constant is given back so that
// Value can try its text or date forms, and failing that a numeric function is tried.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::NumericPrimary() {
    const std::int32_t Start = Pos();
    if (std::unique_ptr<TKVRExprNode> P = ValuePrimary()) {
        auto* C = dynamic_cast<TKVRExprNodeConst*>(P.get());
        if (!C || C->Value.IsNumericType()) return P;
        GoTo(Start);
    }
    return NumericFunction();
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::String() { return Memo(prString, &TKVRExpressionParser::StringOnce, false); }

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::StringOnce() {
    std::unique_ptr<TKVRExprNode> N = StringPrimary();
    // Both '||' and '+' concatenate, and the whole chain is one eoConcat node: 'A' || Name || 'B'
    // gives three children.
    if (!N || !(IsSign("||") || IsSign("+"))) return N;
    auto Concat =
        std::make_unique<TKVRExprNodeStringFunction>(eoConcat, FE.CaseInsensitive, FE.PartialCompare, std::move(N));
    while (IsSign("||") || IsSign("+")) {
        Advance();
        std::unique_ptr<TKVRExprNode> P = StringPrimary();
        // An operand that is no text primary is an error, not dropped: "'a' || -5".
        if (!P) RaiseUnexpected();
        Concat->Children.push_back(std::move(P));
    }
    return Concat;
}

// Unlike NumericPrimary this accepts any value primary, including constants of every type, and
// adds text functions and date values.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::StringPrimary() {
    if (std::unique_ptr<TKVRExprNode> P = ValuePrimary()) return P;
    if (std::unique_ptr<TKVRExprNode> P = StringFunction()) return P;
    return DateTimeValue();
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::ValuePrimary() {
    return Memo(prValuePrimary, &TKVRExpressionParser::ValuePrimaryOnce, true);
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::ValuePrimaryOnce() {
    const std::int32_t Start = Pos();
    // Literals and column references are tried before set functions, sub-selects, CASE and
    // COALESCE, a parenthesised value and finally CAST.
    if (std::unique_ptr<TKVRExprNode> N = NumericLiteral()) return N;
    if (std::unique_ptr<TKVRExprNode> N = StringLiteral()) return N;
    if (std::unique_ptr<TKVRExprNode> N = DateTimeLiteral()) return N;
    if (std::unique_ptr<TKVRExprNode> N = ColumnReference()) return N;
    if (std::unique_ptr<TKVRExprNode> N = SetFunction()) return N;
    // With SingleRow false, unlike the sub-select Operand tries first.
    if (std::unique_ptr<TKVRExprNode> N = Subquery(true, false)) return N;
    if (std::unique_ptr<TKVRExprNode> N = CaseOrCoalesce()) return N;
    if (IsKind(tktLeftParenthesis)) {
        Advance();
        std::unique_ptr<TKVRExprNode> V = Value();
        // '(A + 1)' is read whole here; when the ')' does not follow the value, as in a
        // parenthesised condition, the position returns to the '('.
        if (V && IsKind(tktRightParenthesis)) {
            Advance();
            return V;
        }
        GoTo(Start);
    }
    return Cast();
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::DateTimeArithmetic() {
    return Memo(prDateTimeArithmetic, &TKVRExpressionParser::DateTimeArithmeticOnce, false);
}

// Reads date arithmetic in three forms: a date value with signed terms after it, a text primary
// minus a date value, and a parenthesised date arithmetic. Each form rewinds to Start when it does
// not match.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::DateTimeArithmeticOnce() {
    const std::int32_t Start = Pos();
    if (std::unique_ptr<TKVRExprNode> D = DateTimeValue()) {
        if (IsSign("+") || IsSign("-")) {
            auto Add = std::make_unique<TKVRExprNodeArithmetic>(eoAdd, FE.CaseInsensitive, FE.PartialCompare,
                                                                std::move(D));
            // date - 1 + 2 is date - 1 + 2: each signed term is added in turn. An operand that is no term (a
            // date parameter) is taken as one value expression.
            bool First = true;
            // Example: D - 1 + 2, with D a date value, gives Add(D, Negate(1), 2).
            while (IsSign("+") || IsSign("-")) {
                const bool Minus = IsSign("-");
                const std::int32_t AtSign = Pos();
                Advance();
                std::unique_ptr<TKVRExprNode> V = Term();
                bool Whole = false;
                // Only the first operand after the date may be a whole value, and it ends the
                // chain. D + :P, with :P a date parameter that no Term reads, gives Add(D,
                // Add(:P)).
                if (!V && First) {
                    V = Value();
                    Whole = true;
                } else if (!V) {
                    V = DateTimeValue();  // date - 1 - DATE '...': a date term later on
                }
                // A sign followed by nothing usable is given back, and the chain ends before it.
                if (!V) {
                    GoTo(AtSign);
                    break;
                }
                if (Minus)
                    V = std::make_unique<TKVRExprNodeArithmetic>(eoNegate, FE.CaseInsensitive, FE.PartialCompare,
                                                                 std::move(V));
                else if (Whole)
                    V = std::make_unique<TKVRExprNodeArithmetic>(eoAdd, FE.CaseInsensitive, FE.PartialCompare,
                                                                 std::move(V));
                Add->Children.push_back(std::move(V));
                First = false;
                if (Whole) break;
            }
            // A date value with no term after it is no arithmetic: the position returns to Start
            // and the other forms are tried.
            if (Add->Children.size() > 1) return Add;
        }
        GoTo(Start);
    }
    // Second form: Name - D gives Add(Name, Negate(D)); a text primary with any other continuation
    // is given back.
    if (std::unique_ptr<TKVRExprNode> S = StringPrimary()) {
        if (IsSign("-")) {
            Advance();
            if (std::unique_ptr<TKVRExprNode> D = DateTimeValue()) {
                return std::make_unique<TKVRExprNodeArithmetic>(
                    eoAdd, FE.CaseInsensitive, FE.PartialCompare, std::move(S),
                    std::make_unique<TKVRExprNodeArithmetic>(eoNegate, FE.CaseInsensitive, FE.PartialCompare,
                                                             std::move(D)));
            }
        }
        GoTo(Start);
    }
    // The third form counts a nesting level; once a date arithmetic has been read inside, a
    // missing ')' raises rather than backtracking.
    if (IsKind(tktLeftParenthesis)) {
        TNesting Level(*this);
        Advance();
        if (std::unique_ptr<TKVRExprNode> A = DateTimeArithmetic()) {
            if (!IsKind(tktRightParenthesis))
                RaiseAt(errDateArithmeticParen, "Token '%s' expected, but '%s' found at line %d, column %d",
                        {")", TokenText()});
            Advance();
            return A;
        }
        GoTo(Start);
    }
    return nullptr;
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::DateTimeValue() {
    return Memo(prDateTimeValue, &TKVRExpressionParser::DateTimeValueOnce, false);
}

// Reads a non-null date or time parameter, a date or time literal, or a date function; a null date
// parameter is left to NullLiteral.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::DateTimeValueOnce() {
    if (IsKind(tktParameter) && Token().Value && Token().Value->IsDateTimeType() && !Token().Value->IsNull()) {
        std::unique_ptr<TKVRExprNode> C = Const(*Token().Value);
        Advance();
        return C;
    }
    // Date and time literals are date/time values too, so that DATE '2004-01-01' + 1 is date arithmetic.
    if (std::unique_ptr<TKVRExprNode> L = DateTimeLiteral()) return L;
    return DateTimeFunction();
}

// Reads optional opening parentheses and a sub-select as a TKVRExprNodeSubquery, with SingleField
// and SingleRow passed to the node. More than MaxNesting parentheses, or no SELECT after them,
// gives nil with the position unchanged; in a standalone expression a sub-query raises.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Subquery(bool SingleField, bool SingleRow) {
    const std::int32_t Start = Pos();
    std::int32_t Parens = 0;
    while (IsKind(tktLeftParenthesis)) {
        ++Parens;
        Advance();
    }
    if (!IsKeyword(kwSELECT) || Parens > MaxNesting) {
        GoTo(Start);
        return nullptr;
    }
    CheckNotStandalone();
    const std::int32_t At = Pos();
    std::unique_ptr<TKVRExprNodeSubquery> S;
    // FSubqueries records, by the SELECT's token, where the sub-select ended and whether it was
    // correlated; when backtracking reaches the same SELECT again, the node is built from that
    // record rather than as a new one.
    if (auto It = FSubqueries.find(At); It != FSubqueries.end()) {
        S = std::make_unique<TKVRExprNodeSubquery>(SingleField, FLexer, FE.Query, SingleRow, It->second.End,
                                                   It->second.Correlated);
    } else {
        S = std::make_unique<TKVRExprNodeSubquery>(SingleField, FLexer, FE.Query, SingleRow);
        FSubqueries[At] = {S->EndTokenNo(), S->Correlated != 0};
    }
    // The node is handed the shared lexer, so the current token is read again from the lexer's
    // position once the node is built.
    ReadCurrent();
    // Each opening parenthesis must be closed right after the sub-select; otherwise the parentheses
    // belong to something larger, "((SELECT ...) + 1)", and this is no sub-query.
    for (; Parens > 0; --Parens) {
        if (!IsKind(tktRightParenthesis)) {
            GoTo(Start);
            return nullptr;
        }
        Advance();
    }
    return S;
}

// ---- literals --------------------------------------------------------------------------------------------------------

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Const(const TKVRVariant& V) const {
    auto C = std::make_unique<TKVRExprNodeConst>();
    C->Value.Assign(V, true);
    return C;
}

// Boolean nodes are built with the fixed flags true and false rather than the expression's
// CaseInsensitive and PartialCompare; operands not given are passed as nil.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Boolean(TKVRExprOperator Op, std::unique_ptr<TKVRExprNode> A,
                                                            std::unique_ptr<TKVRExprNode> B,
                                                            std::unique_ptr<TKVRExprNode> C) const {
    return std::make_unique<TKVRExprNodeBoolean>(Op, true, false, std::move(A), std::move(B), std::move(C));
}

// Reads TRUE, FALSE or a non-null logical parameter as a logical constant; anything else gives nil
// without moving.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::TruthValue() {
    if (IsKeyword(kwTRUE) || IsKeyword(kwFALSE)) {
        TKVRVariant V(stLogical);
        V.SetAsBoolean(IsKeyword(kwTRUE));
        Advance();
        return Const(V);
    }
    if (IsKind(tktParameter) && Token().Value && Token().Value->GetStorageType() == stLogical &&
        !Token().Value->IsNull()) {
        std::unique_ptr<TKVRExprNode> C = Const(*Token().Value);
        Advance();
        return C;
    }
    return nullptr;
}

// The NULL keyword gives a null INTEGER constant. A null parameter keeps its own storage type,
// INTEGER when it has none, so Comparison can still tell a null text or date from other nulls.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::NullLiteral() {
    if (IsKeyword(kwNULL)) {
        Advance();
        auto C = std::make_unique<TKVRExprNodeConst>();
        C->Value.Clear(stInteger);
        return C;
    }
    if (IsKind(tktParameter) && Token().Value && Token().Value->IsNull()) {
        const TKVRStorageType T = Token().Value->GetStorageType();
        Advance();
        auto C = std::make_unique<TKVRExprNodeConst>();
        C->Value.Clear(T == stUnknown ? stInteger : T);
        return C;
    }
    return nullptr;
}

// Integers that fit in 64 bits are read with from_chars: 42 gives an INTEGER and 3000000000 a
// LARGEINT. A float token is converted from its text by the variant's cast to DOUBLE, and non-null
// numeric parameters are copied as they are.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::NumericLiteral() {
    if (IsKind(tktInt)) {
        const std::string& Digits = Token().Text;
        std::int64_t N = 0;
        const auto [End, Error] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), N);
        // Both a clean result and the use of the whole text are required; anything else goes to
        // the cast below.
        if (Error == std::errc() && End == Digits.data() + Digits.size()) {
            // Below 2147483647 an INTEGER, from it on a LARGEINT.
            auto C = std::make_unique<TKVRExprNodeConst>();
            if (N < 2147483647) {
                C->Value.Clear(stInteger);
                C->Value.SetAsInteger(static_cast<std::int32_t>(N));
            } else {
                C->Value.Clear(stLargeInt);
                C->Value.SetAsLargeInt(N);
            }
            Advance();
            return C;
        }
        // Past the 64-bit range: the conversion raises its error.
        TKVRVariant V(stString);
        V.SetAsString(Digits);
        V.CastTo(stLargeInt);
        Advance();
        return Const(V);
    }
    if (IsKind(tktFloat)) {
        TKVRVariant V(stString);
        V.SetAsString(Token().Text);
        V.CastTo(stDouble);
        Advance();
        return Const(V);
    }
    if (IsKind(tktParameter) && Token().Value && !Token().Value->IsNull() && Token().Value->IsNumericType()) {
        std::unique_ptr<TKVRExprNode> C = Const(*Token().Value);
        Advance();
        return C;
    }
    return nullptr;
}

// A quoted string token gives a text constant of its text; non-null text and blob parameters are
// copied.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::StringLiteral() {
    if (IsKind(tktQuotedString)) {
        auto C = std::make_unique<TKVRExprNodeConst>();
        C->Value.Clear(stString);
        C->Value.SetAsString(Token().Text);
        Advance();
        return C;
    }
    if (IsKind(tktParameter) && Token().Value && !Token().Value->IsNull() &&
        (Token().Value->IsStringType() || Token().Value->IsBlobType())) {
        std::unique_ptr<TKVRExprNode> C = Const(*Token().Value);
        Advance();
        return C;
    }
    return nullptr;
}

// Reads DATE, TIME or TIMESTAMP followed by a quoted string. Each form names its keyword, the ISO
// parser for its text, the storage type, and the error codes and texts for a missing string and
// for a badly shaped one. Once a keyword is seen there is no backtracking: every failure raises.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::DateTimeLiteral() {
    struct TForm {
        TKVRKeywordId Keyword;
        bool (*Parse)(std::string_view, double&);
        TKVRStorageType Type;
        std::int32_t NotStringCode;
        const char* NotStringText;
        std::int32_t FormCode;
        const char* FormText;
    };
    static const TForm Forms[] = {
        {kwDATE, ParseISODate, stDate, errDateLiteralExpected,
         "Date string expected \"YYYY-MM-DD\", but found \"%s\" at line %d, column %d", errDateLiteralForm,
         "YYYY-MM-DD"},
        {kwTIME, ParseISOTime, stTime, errTimeLiteralExpected,
         "Time string expected \"HH:MM:SS\", but found \"%s\" at line %d, column %d", errTimeLiteralForm, "HH:MM:SS"},
        {kwTIMESTAMP, ParseISODateTime, stDateTime, errTimeStampLiteralExpected,
         "Time string expected \"HH:MM:SS\", but found \"%s\" at line %d, column %d", errTimeStampLiteralForm,
         "YYYY-MM-DD"},
    };
    for (const TForm& F : Forms) {
        if (!IsKeyword(F.Keyword)) continue;
        Advance();
        if (!IsKind(tktQuotedString)) RaiseAt(F.NotStringCode, F.NotStringText, {TokenText()});
        double D = 0;
        bool Shaped = false;
        // Engine errors are rethrown first so that the host handler below does not turn them into
        // cast errors.
        try {
            Shaped = F.Parse(Token().Text, D);
        } catch (const EKVRException&) {
            throw;
        } catch (const host::Exception&) {
            // The right shape, but no such day or time of day (2024-02-30, 25:00:00).
            RaiseCastError(errCastFailed, stString, F.Type);
        }
        // A false result means the text does not have the form; the message quotes the form
        // expected.
        if (!Shaped)
            RaiseAt(F.FormCode, "Token '%s' expected, but '%s' found at line %d, column %d", {F.FormText, Token().Text});
        auto C = std::make_unique<TKVRExprNodeConst>();
        C->Value.Clear(F.Type);
        if (F.Type == stDate) C->Value.SetAsDate(D);
        else if (F.Type == stTime) C->Value.SetAsTime(D);
        else C->Value.SetAsDateTime(D);
        Advance();
        return C;
    }
    return nullptr;
}

// A column is a plain or bracketed name that is not an operator sign, optionally qualified:
// 't.Name' gives table t and field Name. A name followed by '(' is a function call and gives nil
// with the position unchanged, as does a dot at the end of the command.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::ColumnReference() {
    if (!(IsKind(tktString) || IsKind(tktBracketedString)) || IsOperatorSign(Token())) return nullptr;
    const std::int32_t Start = Pos();
    std::string Table;
    std::string Field = Token().Text;
    Advance();
    if (IsKind(tktDot)) {
        Advance();
        if (AtEnd()) {
            GoTo(Start);
            return nullptr;
        }
        Table = std::move(Field);
        Field = Token().Text;
        Advance();
    }
    if (IsKind(tktLeftParenthesis)) {
        GoTo(Start);
        return nullptr;
    }
    auto F = std::make_unique<TKVRExprNodeField>(std::move(Table), std::move(Field));
    // With a cursor the field is bound to it at once; otherwise it stays unbound.
    if (FE.Cursor) F->BindToCursor(FE.Cursor, nullptr, nullptr);
    return F;
}

// COUNT(*) is tried first and gives eoCountAll. COUNT followed by anything else rewinds and is
// read like AVG, MAX, MIN and SUM, whose argument is one value expression.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::SetFunction() {
    const std::int32_t Start = Pos();
    if (IsKeyword(kwCOUNT)) {
        Advance();
        if (IsKind(tktLeftParenthesis)) {
            Advance();
            if (IsSign("*")) {
                Advance();
                // After 'COUNT(*' only ')' may follow; anything else raises.
                if (!IsKind(tktRightParenthesis))
                    RaiseAt(errCountAllParen, "Token '%s' expected, but '%s' found at line %d, column %d",
                            {")", TokenText()});
                Advance();
                return std::make_unique<TKVRExprNodeAggregated>(eoCountAll, FE.CaseInsensitive, FE.PartialCompare);
            }
        }
        GoTo(Start);
    }
    TKVRExprOperator Op = eoNone;
    if (IsKeyword(kwCOUNT)) Op = eoCount;
    else if (IsKeyword(kwAVG)) Op = eoAvg;
    else if (IsKeyword(kwMAX)) Op = eoMax;
    else if (IsKeyword(kwMIN)) Op = eoMin;
    else if (IsKeyword(kwSUM)) Op = eoSum;
    // Once a set function name is read, a missing '(', argument or ')' raises rather than
    // backtracking.
    if (Op == eoNone) return nullptr;
    Advance();
    // DISTINCT is taken before the parenthesis and, as SQL writes it, after it.
    bool Distinct = IsKeyword(kwDISTINCT);
    if (Distinct) Advance();
    if (!IsKind(tktLeftParenthesis))
        RaiseAt(errSetFunctionOpenParen, "Token '%s' expected, but '%s' found at line %d, column %d",
                {"(", TokenText()});
    Advance();
    if (!Distinct && IsKeyword(kwDISTINCT)) {
        Distinct = true;
        Advance();
    }
    std::unique_ptr<TKVRExprNode> Arg = Value();
    if (!Arg)
        RaiseAt(errSetFunctionArgument, "Argument expected for function '%s' at line %d, column %d",
                {std::string(ExprOperatorToText(Op))});
    if (!IsKind(tktRightParenthesis))
        RaiseAt(errSetFunctionCloseParen, "Token '%s' expected, but '%s' found at line %d, column %d",
                {")", TokenText()});
    Advance();
    auto N = std::make_unique<TKVRExprNodeAggregated>(Op, FE.CaseInsensitive, FE.PartialCompare, std::move(Arg));
    N->Distinct = Distinct;
    return N;
}

// ---- built-in functions ------------------------------------------------------------------------------------------

namespace {

constexpr std::string_view TokenExpected = "Token '%s' expected, but '%s' found at line %d, column %d";
constexpr std::string_view ArgumentExpected = "Argument expected for function '%s' at line %d, column %d";

// SQLReservedWords is indexed by keyword id, giving the keyword's text for messages.
std::string KeywordText(TKVRKeywordId Id) { return std::string(SQLReservedWords[Id]); }

}  // namespace

// Raises with the expected text and the token found when the current token is not of the kind;
// otherwise consumes it.
void TKVRExpressionParser::Expect(TKVRTokenType Kind, std::int32_t Code, std::string_view Expected) {
    if (!IsKind(Kind)) RaiseAt(Code, TokenExpected, {std::string(Expected), TokenText()});
    Advance();
}

void TKVRExpressionParser::ExpectKeyword(TKVRKeywordId Id, std::int32_t Code, std::string_view Expected) {
    if (!IsKeyword(Id)) RaiseAt(Code, TokenExpected, {std::string(Expected), TokenText()});
    Advance();
}

void TKVRExpressionParser::RaiseArgument(std::int32_t Code, std::string_view Function) {
    RaiseAt(Code, ArgumentExpected, {std::string(Function)});
}

// Reads a function argument: the given production, or NULL when that does not match, so
// LENGTH(NULL) parses. Each argument counts one nesting level.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Argument(TParse Parse) {
    TNesting Level(*this);
    if (std::unique_ptr<TKVRExprNode> N = (this->*Parse)()) return N;
    return NullLiteral();
}

// Standalone expressions may contain neither sub-queries nor LASTAUTOINC, the two callers; the
// message quotes the current token.
void TKVRExpressionParser::CheckNotStandalone() {
    if (FE.Standalone)
        RaiseAt(errStandaloneSubquery, "'%s' is not allowed in a filter or a default value at line %d, column %d",
                {TokenText()});
}

// Reads the functions that yield numbers, chosen by the keyword id of a reserved word; any other
// token gives nil without moving.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::NumericFunction() {
    if (!IsKind(tktReservedWord)) return nullptr;
    const TKVRKeywordId Id = Token().KeywordId;
    switch (Id) {
    case kwPOSITION: case kwPOS: return Position();
    case kwEXTRACT: return Extract();
    case kwLASTAUTOINC: return LastAutoinc();
    case kwROUND: return Round();
    // ROWNUM takes no parentheses.
    case kwROWNUM:
        Advance();
        return std::make_unique<TKVRExprNodeSystem>(eoRowNum, FE.CaseInsensitive, FE.PartialCompare);
    case kwLENGTH: {
        Advance();
        Expect(tktLeftParenthesis, errLengthOpenParen, "(");
        std::unique_ptr<TKVRExprNode> S = Argument(&TKVRExpressionParser::String);
        if (!S) RaiseArgument(errLengthArgument, "LENGTH");
        Expect(tktRightParenthesis, errLengthCloseParen, ")");
        return std::make_unique<TKVRExprNodeStringFunction>(eoLength, FE.CaseInsensitive, FE.PartialCompare,
                                                            std::move(S));
    }
    // POWER takes two numeric arguments, base then exponent, separated by a comma that is
    // required.
    case kwPOWER: {
        Advance();
        Expect(tktLeftParenthesis, errPowerOpenParen, "(");
        std::unique_ptr<TKVRExprNode> X = Argument(&TKVRExpressionParser::Numeric);
        if (!X) RaiseArgument(errPowerFirstArgument, "POWER");
        if (!IsKind(tktComma)) RaiseAt(errPowerComma, "comma (\",\") expected but not found at line %d, column %d", {});
        Advance();
        std::unique_ptr<TKVRExprNode> Y = Argument(&TKVRExpressionParser::Numeric);
        if (!Y) RaiseArgument(errPowerSecondArgument, "POWER");
        Expect(tktRightParenthesis, errPowerCloseParen, ")");
        return std::make_unique<TKVRExprNodeArithmetic>(eoPower, FE.CaseInsensitive, FE.PartialCompare, std::move(X),
                                                        std::move(Y));
    }
    default: break;
    }
    // The one-argument numeric functions: their operator codes run in the order of their keywords.
    if (Id >= kwABS && Id <= kwSQRT) {
        // Example: ABS gives eoMagnitude itself, and the keyword k places after ABS gives the
        // operator k places after eoMagnitude.
        const auto Op = static_cast<TKVRExprOperator>(eoMagnitude + (Id - kwABS));
        Advance();
        Expect(tktLeftParenthesis, errNumericFunctionOpenParen, "(");
        std::unique_ptr<TKVRExprNode> X = Argument(&TKVRExpressionParser::Numeric);
        if (!X) RaiseArgument(errNumericFunctionArgument, KeywordText(Id));
        Expect(tktRightParenthesis, errNumericFunctionCloseParen, ")");
        return std::make_unique<TKVRExprNodeArithmetic>(Op, FE.CaseInsensitive, FE.PartialCompare, std::move(X));
    }
    return nullptr;
}

// Reads ROUND(x), ROUND(x, digits) or ROUND(x, digits, mode); the node's children are x and the
// optional digits and mode, in that order.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Round() {
    Advance();
    Expect(tktLeftParenthesis, errRoundOpenParen, "(");
    std::unique_ptr<TKVRExprNode> X = Argument(&TKVRExpressionParser::Numeric);
    if (!X) RaiseArgument(errRoundArgument, "ROUND");
    auto N = std::make_unique<TKVRExprNodeArithmetic>(eoRound, FE.CaseInsensitive, FE.PartialCompare, std::move(X));
    if (IsKind(tktComma)) {
        Advance();
        std::unique_ptr<TKVRExprNode> Digits = Argument(&TKVRExpressionParser::Numeric);
        if (!Digits) RaiseArgument(errRoundDigits, "ROUND");
        N->Children.push_back(std::move(Digits));
        if (IsKind(tktComma)) {
            Advance();
            // The mode is one of the nine rounding keywords, kept as its keyword number.
            if (!IsKind(tktReservedWord) || Token().KeywordId < kwHALFEVEN || Token().KeywordId > kwRNDUP)
                RaiseArgument(errRoundMode, "ROUND");
            auto Mode = std::make_unique<TKVRExprNodeConst>();
            Mode->Value.Clear(stInteger);
            // The mode is stored as an integer constant holding its keyword number, not as text.
            Mode->Value.SetAsInteger(Token().KeywordId);
            Advance();
            N->Children.push_back(std::move(Mode));
        }
    }
    Expect(tktRightParenthesis, errRoundCloseParen, ")");
    return N;
}

// Accepts both POS(a, b) and POSITION(a IN b), with either keyword and either separator; the node
// holds the two texts in the order written.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Position() {
    Advance();
    Expect(tktLeftParenthesis, errPositionOpenParen, "(");
    std::unique_ptr<TKVRExprNode> A = Argument(&TKVRExpressionParser::String);
    if (!A) RaiseArgument(errPositionFirstArgument, "POS");
    if (!IsKind(tktComma) && !IsKeyword(kwIN)) RaiseAt(errPositionSeparator, TokenExpected, {",' or 'IN", TokenText()});
    Advance();
    std::unique_ptr<TKVRExprNode> B = Argument(&TKVRExpressionParser::String);
    if (!B) RaiseArgument(errPositionSecondArgument, "POS");
    Expect(tktRightParenthesis, errPositionCloseParen, ")");
    return std::make_unique<TKVRExprNodeStringFunction>(eoPos, FE.CaseInsensitive, FE.PartialCompare, std::move(A),
                                                        std::move(B));
}

// Reads EXTRACT(part FROM value). The part must be one of six keywords, and the value is a single
// value primary, so a longer expression needs parentheses.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Extract() {
    Advance();
    Expect(tktLeftParenthesis, errExtractOpenParen, "(");
    static constexpr std::string_view Parts = "YEAR or MONTH or DAY or HOUR or MINUTE or SECOND";
    if (!IsKind(tktReservedWord)) RaiseAt(errExtractPartNotKeyword, TokenExpected, {std::string(Parts), TokenText()});
    TKVRDatePart Part;
    switch (Token().KeywordId) {
    case kwYEAR: Part = dpYear; break;
    case kwMONTH: Part = dpMonth; break;
    case kwDAY: Part = dpDay; break;
    case kwHOUR: Part = dpHour; break;
    case kwMINUTE: Part = dpMinute; break;
    case kwSECOND: Part = dpSecond; break;
    default: RaiseAt(errExtractPartUnknown, TokenExpected, {std::string(Parts), TokenText()});
    }
    Advance();
    ExpectKeyword(kwFROM, errExtractFrom, "FROM");
    std::unique_ptr<TKVRExprNode> V = Argument(&TKVRExpressionParser::ValuePrimary);
    if (!V) RaiseArgument(errExtractArgument, "EXTRACT (... FROM ...)");
    Expect(tktRightParenthesis, errExtractCloseParen, ")");
    auto N = std::make_unique<TKVRExprNodeDateFunction>(eoExtract, FE.CaseInsensitive, FE.PartialCompare, std::move(V));
    N->DatePart = Part;
    return N;
}

// Reads LASTAUTOINC(table [MEMORY], field). The table and field names are taken from the tokens'
// text whatever their kind, and the table is opened while parsing with the expression's database
// and session names. The in-memory flag starts from the expression's and MEMORY sets it.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::LastAutoinc() {
    CheckNotStandalone();
    Advance();
    Expect(tktLeftParenthesis, errLastAutoincOpenParen, "(");
    auto N = std::make_unique<TKVRExprNodeSystem>(eoLastAutoInc, FE.CaseInsensitive, FE.PartialCompare);
    N->InMemory = FE.InMemory;
    N->TableName = TokenText();
    if (!AtEnd()) Advance();
    if (IsKeyword(kwMEMORY)) {
        N->InMemory = 1;
        Advance();
    }
    Expect(tktComma, errLastAutoincComma, ",");
    N->FieldName = TokenText();
    if (!AtEnd()) Advance();
    Expect(tktRightParenthesis, errLastAutoincCloseParen, ")");
    N->OpenTable(FE.DatabaseName, FE.SessionName);
    return N;
}

// UPPER, LOWER, TRIM, LTRIM and RTRIM take one text argument, while SUBSTRING and TOSTRING have
// their own readers; any other token gives nil without moving.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::StringFunction() {
    if (!IsKind(tktReservedWord)) return nullptr;
    TKVRExprOperator Op;
    switch (Token().KeywordId) {
    case kwUPPER: Op = eoUpper; break;
    case kwLOWER: Op = eoLower; break;
    case kwTRIM: Op = eoTrim; break;
    case kwLTRIM: Op = eoLTrim; break;
    case kwRTRIM: Op = eoRTrim; break;
    case kwSUBSTRING: return Substring();
    case kwTOSTRING: return DateFormatFunction(eoToString);
    default: return nullptr;
    }
    Advance();
    Expect(tktLeftParenthesis, errStringFunctionOpenParen, "(");
    std::unique_ptr<TKVRExprNode> S = Argument(&TKVRExpressionParser::String);
    if (!S)
        RaiseAt(errStringFunctionArgument,
                "String argument expected for function '%s', but '%s' found at line %d, column %d",
                {std::string(ExprOperatorToText(Op)), TokenText()});
    Expect(tktRightParenthesis, errStringFunctionCloseParen, ")");
    return std::make_unique<TKVRExprNodeStringFunction>(Op, FE.CaseInsensitive, FE.PartialCompare, std::move(S));
}

// Accepts SUBSTRING(s, start[, count]) and SUBSTRING(s FROM start [FOR count]), and the separators
// may be mixed; the children are the text, the start and the optional count.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Substring() {
    const std::string Name(ExprOperatorToText(eoSubstring));
    Advance();
    Expect(tktLeftParenthesis, errSubstringOpenParen, "(");
    std::unique_ptr<TKVRExprNode> S = Argument(&TKVRExpressionParser::String);
    if (!S) RaiseArgument(errSubstringArgument, Name);
    if (!IsKind(tktComma) && !IsKeyword(kwFROM))
        RaiseAt(errSubstringSeparator, TokenExpected, {",' or 'from", TokenText()});
    Advance();
    std::unique_ptr<TKVRExprNode> Start = Argument(&TKVRExpressionParser::Numeric);
    if (!Start) RaiseArgument(errSubstringStart, Name);
    auto N = std::make_unique<TKVRExprNodeStringFunction>(eoSubstring, FE.CaseInsensitive, FE.PartialCompare,
                                                          std::move(S), std::move(Start));
    if (!IsKind(tktRightParenthesis)) {
        if (!IsKind(tktComma) && !IsKeyword(kwFOR))
            RaiseAt(errSubstringCountSeparator, TokenExpected, {")' or ',' or 'FOR", TokenText()});
        Advance();
        std::unique_ptr<TKVRExprNode> Count = Argument(&TKVRExpressionParser::Numeric);
        if (!Count) RaiseArgument(errSubstringStart, Name);
        N->Children.push_back(std::move(Count));
    }
    Expect(tktRightParenthesis, errSubstringCloseParen, ")");
    return N;
}

// Reads TOSTRING(value, 'format') and TODATE(text, 'format'); TOSTRING also takes FROM in place of
// the comma. The format must be a quoted literal, and its formatter is built here at parse time.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::DateFormatFunction(TKVRExprOperator Op) {
    const bool ToString = Op == eoToString;
    Advance();
    Expect(tktLeftParenthesis, ToString ? errToStringOpenParen : errToDateOpenParen, "(");
    std::unique_ptr<TKVRExprNode> V = ToString ? Value() : Argument(&TKVRExpressionParser::String);
    if (!V) RaiseArgument(ToString ? errToStringArgument : errToDateArgument,
                          ToString ? std::string(ExprOperatorToText(Op)) : std::string("ToDate"));
    if (!IsKind(tktComma) && !(ToString && IsKeyword(kwFROM)))
        RaiseAt(ToString ? errToStringComma : errToDateComma, TokenExpected, {",", TokenText()});
    Advance();
    if (!IsKind(tktQuotedString))
        RaiseAt(ToString ? errToStringFormat : errToDateFormat,
                "Const DateFormat string expected, but '%s' found at line %d, column %d", {TokenText()});
    auto N = std::make_unique<TKVRExprNodeDateFunction>(Op, FE.CaseInsensitive, FE.PartialCompare, std::move(V));
    N->FormatText = Token().Text;
    N->Formater = std::make_unique<TDateFormater>(N->FormatText);
    Advance();
    Expect(tktRightParenthesis, ToString ? errToStringCloseParen : errToDateCloseParen, ")");
    return N;
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::DateTimeFunction() {
    if (!IsKind(tktReservedWord)) return nullptr;
    TKVRExprOperator Op;
    switch (Token().KeywordId) {
    // SYSDATE, NOW and CURRENT_TIMESTAMP are one operator; none of these date functions take
    // parentheses.
    case kwSYSDATE: case kwNOW: case kwCURRENT_TIMESTAMP: Op = eoSysDate; break;
    case kwCURRENT_DATE: Op = eoCurrentDate; break;
    case kwCURRENT_TIME: Op = eoCurrentTime; break;
    case kwTODATE: return DateFormatFunction(eoToDate);
    default: return nullptr;
    }
    Advance();
    return std::make_unique<TKVRExprNodeDateFunction>(Op, FE.CaseInsensitive, FE.PartialCompare);
}

std::unique_ptr<TKVRExprNode> TKVRExpressionParser::CaseOrCoalesce() {
    if (IsKeyword(kwCASE)) return Case();
    if (IsKeyword(kwCOALESCE)) return Coalesce();
    return nullptr;
}

// Reads CASE in its simple form, with an input value after CASE, or its searched form, where WHEN
// follows at once. The children are the optional input, then each WHEN with its THEN, then the
// optional ELSE, and HasOperand and HasElse say which optional parts are there. Example: CASE X
// WHEN 1 THEN 'a' ELSE 'b' END gives X, 1, 'a', 'b'.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Case() {
    TNesting Level(*this);
    Advance();
    auto N = std::make_unique<TKVRExprNodeCase>(eoNone, FE.CaseInsensitive, FE.PartialCompare);
    const bool Simple = !IsKeyword(kwWHEN);
    if (Simple) {
        std::unique_ptr<TKVRExprNode> Operand = Value();
        if (!Operand)
            RaiseAt(errCaseOperand, "Input expression for CASE function expected, but '%s' found at line %d, column %d",
                    {TokenText()});
        N->Children.push_back(std::move(Operand));
        N->HasOperand = 1;
    }
    static constexpr std::string_view WhenValueExpected =
        "When Expression for CASE function expected, but '%s' found at line %d, column %d";
    static constexpr std::string_view ElseExpected =
        "'Else Result Expression' for CASE function expected, but '%s' found at line %d, column %d";
    do {
        ExpectKeyword(kwWHEN, Simple ? errCaseWhen : errSearchedCaseWhen, "WHEN");
        // A simple CASE compares values, so each WHEN holds a value; the searched form holds a
        // condition.
        std::unique_ptr<TKVRExprNode> When = Simple ? Value() : Condition();
        if (!When) {
            if (Simple) RaiseAt(errCaseWhenValue, WhenValueExpected, {TokenText()});
            RaiseAt(errSearchedCaseCondition,
                    "Search Condition for CASE function expected, but '%s' found at line %d, column %d", {TokenText()});
        }
        ExpectKeyword(kwTHEN, Simple ? errCaseThen : errSearchedCaseThen, "THEN");
        std::unique_ptr<TKVRExprNode> Then = Value();
        if (!Then) RaiseAt(Simple ? errCaseWhenValue : errSearchedCaseThenValue, WhenValueExpected, {TokenText()});
        N->Children.push_back(std::move(When));
        N->Children.push_back(std::move(Then));
    } while (IsKeyword(kwWHEN));
    if (IsKeyword(kwELSE)) {
        Advance();
        std::unique_ptr<TKVRExprNode> Else = Value();
        if (!Else) RaiseAt(Simple ? errCaseElse : errSearchedCaseElse, ElseExpected, {TokenText()});
        N->Children.push_back(std::move(Else));
        N->HasElse = 1;
    }
    ExpectKeyword(kwEND, Simple ? errCaseEnd : errSearchedCaseEnd, "END");
    return N;
}

// Reads COALESCE(v1, v2, ...) as a TKVRExprNodeCase with IsCoalesce set and the values as children
// in order; at least one value is required.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Coalesce() {
    TNesting Level(*this);
    Advance();
    Expect(tktLeftParenthesis, errCoalesceOpenParen, "(");
    auto N = std::make_unique<TKVRExprNodeCase>(eoNone, FE.CaseInsensitive, FE.PartialCompare);
    N->IsCoalesce = 1;
    // The loop stops at ')', at the end of the command or at a token that starts no value; the
    // checks below decide whether that stop is valid.
    while (!IsKind(tktRightParenthesis)) {
        if (AtEnd()) break;
        std::unique_ptr<TKVRExprNode> V = Value();
        if (!V) break;
        N->Children.push_back(std::move(V));
        if (IsKind(tktComma)) Advance();
    }
    if (N->Children.empty() && (IsKind(tktRightParenthesis) || AtEnd()))
        RaiseAt(errCoalesceNoArguments, "COALESCE arguments are missing at line %d, column %d", {});
    // A token that is neither a value, "," nor ")" breaks the list.
    if (!IsKind(tktRightParenthesis)) RaiseUnexpected();
    Advance();
    return N;
}

// Reads CAST(value AS type) or CAST(value AS type(length)); a comma is accepted in place of AS.
// CAST without a '(' after it is given back as no cast.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::Cast() {
    if (!IsKeyword(kwCAST)) return nullptr;
    const std::int32_t Start = Pos();
    Advance();
    if (!IsKind(tktLeftParenthesis)) {
        GoTo(Start);
        return nullptr;
    }
    TNesting Level(*this);
    Advance();
    std::unique_ptr<TKVRExprNode> Operand = Value();
    if (!Operand) RaiseUnexpected();
    if (IsKind(tktComma) || IsKeyword(kwAS)) Advance();
    // The type is a word: a quoted text names none.
    const TKVRDataType Target =
        IsKind(tktString) || IsKind(tktReservedWord) ? SQLTypeNameToDataType(Token().Text) : dtUnknown;
    // An unknown or non-castable type name raises with the type's name.
    if (!IsCastableDataType(Target))
        RaiseAt(errCastTargetType, "Cannot convert an expression to specified type: '%s'",
                {std::string(DataTypeName(Target))});
    Advance();
    std::unique_ptr<TKVRExprNode> Length;
    if (IsKind(tktLeftParenthesis)) {
        Advance();
        Length = Argument(&TKVRExpressionParser::Numeric);
        if (!Length) RaiseUnexpected();
        // With a length two ')' are needed, one closing the length and one closing CAST: CAST(X AS
        // CHAR(10)).
        Expect(tktRightParenthesis, errCastLengthCloseParen, ")");
        Expect(tktRightParenthesis, errCastLengthCloseParen, ")");
    } else {
        Expect(tktRightParenthesis, errCastCloseParen, ")");
    }
    return std::make_unique<TKVRExprNodeCast>(std::move(Operand), Target, std::move(Length), FE.CaseInsensitive,
                                              FE.PartialCompare);
}

// Reads MIMETOBIN('text'); the argument must be a quoted literal, held as a text constant under a
// blob node.
std::unique_ptr<TKVRExprNode> TKVRExpressionParser::MimeToBin() {
    if (!IsKeyword(kwMIMETOBIN)) return nullptr;
    Advance();
    Expect(tktLeftParenthesis, errMimeToBinOpenParen, "(");
    if (!IsKind(tktQuotedString))
        RaiseAt(errMimeToBinArgument, "String argument expected for function '%s', but '%s' found at line %d, column %d",
                {"MimeToBin()", TokenText()});
    auto Text = std::make_unique<TKVRExprNodeConst>();
    Text->Value.Clear(stString);
    Text->Value.SetAsString(Token().Text);
    Advance();
    Expect(tktRightParenthesis, errMimeToBinCloseParen, ")");
    return std::make_unique<TKVRExprNodeBlob>(eoMimeToBin, FE.CaseInsensitive, FE.PartialCompare, std::move(Text));
}
