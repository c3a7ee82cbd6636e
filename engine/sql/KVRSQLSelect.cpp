/*
 * Parses SELECT blocks and the query expressions that combine them with UNION, EXCEPT (or MINUS)
 * and INTERSECT. It builds two kinds of tree: TKVRTableReference for FROM items and their joins,
 * and TKVRQueryExprNode for set operations. TKVRSQLUnion::Parse descends through ParseExpression,
 * ParseTerm and ParsePrimary, and each SELECT leaf parses its own clauses in a fixed order.
 * MakeJoin, MakeSetOperation and MakeSubquery keep every node's Height up to date, and CheckHeight
 * refuses a tree taller than MaxQueryHeight; freeing and leaf tests walk the trees with explicit
 * stacks instead. Dump renders a parsed statement as bracketed text.
 */
#include "engine/sql/KVRSQLSelect.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressionParser.h"
#include "engine/sql/KVRExpressions.h"
#include "platform/Collation.h"

namespace {

constexpr std::string_view TextIntegerExpected = "Integer expected, but '%s' found at line %d, column %d";
constexpr std::string_view TextColumnExpected = "Field name expected, but '%s' found at line %d, column %d";

// The tokens that may start a FROM reference.
constexpr TKVRTokenTypes ReferenceStartKinds = TableNameKinds | TokenKinds({tktLeftParenthesis});
// The tokens that may name an ORDER BY column.
constexpr TKVRTokenTypes SortKinds = NameKinds | TokenKinds({tktInt, tktReservedWord, tktParameter});

// The height of the deepest tree of joins, set operations and derived tables a statement may have: every
// walk over the trees (the dump, planning, the operators built from them) recurses that far.
constexpr std::int32_t MaxQueryHeight = 500;

bool IsKind(const TToken& Token, TKVRTokenType Kind) { return Token.TokenType == Kind; }

// Qualifier and name as one key, upper-cased letter by letter as name comparisons fold them, so keys are
// equal exactly when both names compare equal.
std::string NameKey(const std::string& Qualifier, const std::string& Name) {
    // The zero byte between the parts keeps qualifier "AB" with name "C" apart from qualifier "A"
    // with name "BC".
    std::string Key;
    Key.reserve(Qualifier.size() + Name.size() + 1);
    for (char C : Qualifier) Key += platform::UpperCharA(C);
    Key += '\0';
    for (char C : Name) Key += platform::UpperCharA(C);
    return Key;
}

// A missing query counts as not in memory.
bool InMemoryQuery(IKVRQuery* Query) { return Query && Query->QueryInMemory(); }

// A nesting level entered at Token (or at the start of the command when there is none).
TKVRParseNesting EnterLevel(const TToken& Token) { return TKVRParseNesting(Token.Line, Token.Column); }

// Splits a parameter's value that names a database file: "file"<one character>table, a doubled double
// quote standing for one inside the file name. False when the closing quote is missing.
bool SplitQuotedDatabase(const std::string& Value, std::string& DatabaseName, std::string& TableName) {
    // Index 0 holds the opening quote, which the caller has already checked. Example: for the
    // value "my""db".T, the doubled quote gives the file name my"db, and stepping two past the
    // closing quote leaves the table name T. A value of just "db" leaves the table name empty.
    DatabaseName.clear();
    std::size_t I = 1;
    for (;;) {
        if (I >= Value.size()) return false;
        if (Value[I] == '"') {
            if (I + 1 < Value.size() && Value[I + 1] == '"') {
                DatabaseName += '"';
                I += 2;
                continue;
            }
            break;
        }
        DatabaseName += Value[I++];
    }
    // The closing quote, then the one character (the dot) that separates the table name.
    I += 2;
    TableName = I < Value.size() ? Value.substr(I) : std::string();
    return true;
}

// Names are joined with a bare comma and no space, so the list a, b dumps as "a,b".
std::string JoinNames(const std::vector<std::string>& Names) {
    std::string S;
    for (const std::string& N : Names) {
        if (!S.empty()) S += ',';
        S += N;
    }
    return S;
}

// The braces appear even when there is no expression, which dumps as "{}".
std::string DumpCondition(const std::unique_ptr<TKVRExpression>& E) {
    std::string S = "{";
    if (E) S += E->DumpTree();
    S += '}';
    return S;
}

std::string DumpQualified(const std::string& Qualifier, const std::string& Name) {
    return Qualifier.empty() ? Name : Qualifier + "." + Name;
}

std::string DumpItem(const TKVRSelectListItem& It) {
    std::string S;
    // An expression item dumps its tree; a plain item dumps as qualifier.field, with "*" standing
    // in for the field when it selects all fields.
    if (It.IsExpression) S = DumpCondition(It.Expression);
    else S = DumpQualified(It.TableName, It.AllFields ? "*" : It.FieldName);
    if (!It.Alias.empty()) S += " AS " + It.Alias;
    if (It.Duplicate) S += " DUP";
    return S;
}

std::string DumpFields(const TKVRFields& Fields) {
    std::string S;
    for (std::int32_t I = 0; I < Fields.Count(); ++I) {
        if (I) S += ", ";
        S += DumpItem(Fields[I]);
    }
    return S;
}

std::string DumpOrderBy(const std::vector<TKVRSortSpecification>& OrderBy) {
    std::string S;
    for (const TKVRSortSpecification& O : OrderBy) {
        S += S.empty() ? " ORDER BY " : ", ";
        S += DumpQualified(O.TableName, O.ColumnName);
        if (O.Descending) S += " DESC";
    }
    return S;
}

std::string DumpInto(bool InMemory, bool Immediate, const std::string& Database, const std::string& Table) {
    if (Table.empty()) return std::string();
    std::string S = " INTO ";
    if (InMemory) S += "MEMORY ";
    if (Immediate) S += "IMMEDIATE ";
    return S + DumpQualified(Database, Table);
}

std::string DumpReference(const TKVRTableReference& R);

// A set operation dumps in prefix form, for example "(UNION ALL [SELECT ...] [SELECT ...])". Names
// is indexed by the node's kind, and a missing input shows as "?".
std::string DumpNode(const TKVRQueryExprNode& N) {
    if (N.Kind == qkSelect) return N.Select ? N.Select->Dump() : std::string("[]");
    static constexpr const char* Names[] = {"SELECT", "UNION", "EXCEPT", "INTERSECT"};
    std::string S = "(";
    S += Names[N.Kind];
    if (N.All) S += " ALL";
    if (N.Corresponding) S += " CORRESPONDING";
    if (!N.ByColumns.empty()) S += " BY (" + JoinNames(N.ByColumns) + ")";
    S += ' ';
    S += N.Left ? DumpNode(*N.Left) : std::string("?");
    S += ' ';
    S += N.Right ? DumpNode(*N.Right) : std::string("?");
    return S + ")";
}

std::string DumpReference(const TKVRTableReference& R) {
    std::string S;
    // A join returns early, so any alias or password stored on a join node is not printed; only
    // tables and subqueries show them.
    switch (R.Kind) {
    case rkTable:
        if (R.InMemory) S += "MEMORY ";
        S += DumpQualified(R.DatabaseName, R.TableName);
        break;
    case rkSubquery:
        S = "(SUBQUERY " + (R.Subquery ? R.Subquery->Dump() : std::string()) + ")";
        break;
    case rkJoin: {
        static constexpr const char* Kinds[] = {"CROSS", "INNER", "LEFT", "RIGHT", "FULL"};
        S = "(";
        if (R.Natural) S += "NATURAL ";
        S += Kinds[R.JoinKind];
        S += " JOIN ";
        S += R.Left ? DumpReference(*R.Left) : std::string("?");
        S += ' ';
        S += R.Right ? DumpReference(*R.Right) : std::string("?");
        if (!R.Using.empty()) S += " USING (" + JoinNames(R.Using) + ")";
        if (R.On) S += " ON " + DumpCondition(R.On);
        return S + ")";
    }
    }
    if (!R.Alias.empty()) S += " AS " + R.Alias;
    if (!R.Password.empty()) S += " PASSWORD '" + R.Password + "'";
    return S;
}

// Frees a tree of references or query nodes without recursing along its inputs, however long its chains.
template <class T>
void FreeInputs(T& Node) noexcept {
    // Children are detached into Pending before each node is destroyed. Each node's own destructor
    // therefore finds no inputs left, and freeing a chain of any length never nests destructor
    // calls more than one deep.
    std::vector<std::unique_ptr<T>> Pending;
    if (Node.Left) Pending.push_back(std::move(Node.Left));
    if (Node.Right) Pending.push_back(std::move(Node.Right));
    while (!Pending.empty()) {
        std::unique_ptr<T> N = std::move(Pending.back());
        Pending.pop_back();
        if (N->Left) Pending.push_back(std::move(N->Left));
        if (N->Right) Pending.push_back(std::move(N->Right));
    }
}

}  // namespace

// ---- table references --------------------------------------------------------------------------------------

TKVRTableReference::TKVRTableReference() = default;

TKVRTableReference::~TKVRTableReference() { FreeInputs(*this); }

// Turns this reference in place into a join. A new left node takes over everything this one held,
// and this object becomes the join. Callers keep the same object, which now stands for the join.
// Heights: a left input of height 2 and a right of height 1 give 3.
void TKVRTableReference::MakeJoin(std::unique_ptr<TKVRTableReference> ARight, TKVRJoinKind AJoinKind, bool ANatural,
                                  std::vector<std::string> AUsing, std::unique_ptr<TKVRExpression> AOn) {
    auto L = std::make_unique<TKVRTableReference>();
    L->Kind = Kind;
    L->DatabaseName = DatabaseName;
    L->TableName = TableName;
    L->Alias = Alias;
    L->Password = Password;
    L->InMemory = InMemory;
    L->Natural = Natural;
    L->JoinKind = JoinKind;
    L->Left = std::move(Left);
    L->Right = std::move(Right);
    L->Using = std::move(Using);
    L->On = std::move(On);
    L->Subquery = std::move(Subquery);
    L->Database = std::move(Database);
    L->Height = Height;
    // The height is computed from the new left node's height, which still equals this node's old
    // height at this point.
    Height = std::max(L->Height, ARight->Height) + 1;
    Kind = rkJoin;
    JoinKind = AJoinKind;
    Natural = ANatural;
    Left = std::move(L);
    Right = std::move(ARight);
    Using = std::move(AUsing);
    On = std::move(AOn);
}

void TKVRTableReference::MakeSubquery(TKVRLexer& Lexer, IKVRQuery* Query) {
    Kind = rkSubquery;
    // Parsing as a union lets a derived table hold set operations of its own. The derived table
    // counts one level above the subquery's own height.
    Subquery = CreateStatement<TKVRSQLUnion>(Lexer, Query);
    Height = Subquery->Height() + 1;
}

// ---- query expression nodes --------------------------------------------------------------------------------

TKVRQueryExprNode::TKVRQueryExprNode() = default;

TKVRQueryExprNode::~TKVRQueryExprNode() { FreeInputs(*this); }

// Works like MakeJoin: the node so far becomes the left input. Repeated calls build left-deep
// trees, so "a UNION b UNION c" becomes ((a UNION b) UNION c).
void TKVRQueryExprNode::MakeSetOperation(TKVRQueryExprKind AKind, std::unique_ptr<TKVRQueryExprNode> ARight, bool AAll,
                                         bool ACorresponding, std::vector<std::string> AByColumns) {
    auto L = std::make_unique<TKVRQueryExprNode>();
    L->Kind = Kind;
    L->Left = std::move(Left);
    L->Right = std::move(Right);
    L->All = All;
    L->Corresponding = Corresponding;
    L->ByColumns = std::move(ByColumns);
    L->Select = std::move(Select);
    L->Height = Height;
    Height = std::max(L->Height, ARight->Height) + 1;
    Kind = AKind;
    Left = std::move(L);
    Right = std::move(ARight);
    All = AAll;
    Corresponding = ACorresponding;
    ByColumns = std::move(AByColumns);
}

namespace {

// Whether Test holds for every leaf (Every) or for some leaf, walked without recursion.
template <class F>
bool TestLeaves(const TKVRQueryExprNode& Root, bool Every, F Test) {
    std::vector<const TKVRQueryExprNode*> Pending{&Root};
    while (!Pending.empty()) {
        const TKVRQueryExprNode* N = Pending.back();
        Pending.pop_back();
        if (N->Kind == qkSelect) {
            // The walk stops at the first leaf whose answer differs from Every. With Every set,
            // one failing leaf gives false; with Every clear, one passing leaf gives true. Leaves
            // without a block are skipped.
            if (N->Select && Test(*N->Select) != Every) return !Every;
            continue;
        }
        if (N->Left) Pending.push_back(N->Left.get());
        if (N->Right) Pending.push_back(N->Right.get());
    }
    return Every;
}

}  // namespace

bool TKVRQueryExprNode::AreConditionsApplied(TKVRAO* OuterAO) const {
    return TestLeaves(*this, true, [&](TKVRSQLSelect& S) { return S.AreConditionsApplied(OuterAO); });
}

bool TKVRQueryExprNode::HasInto() const {
    return TestLeaves(*this, false, [](const TKVRSQLSelect& S) { return !S.IntoTableName.empty(); });
}

// ---- the cursor command ------------------------------------------------------------------------------------

TKVRSQLCursorCommand::~TKVRSQLCursorCommand() { FreeOperatorTree(); }

// A command with no SELECT blocks has no conditions to apply.
bool TKVRSQLCursorCommand::AreConditionsApplied(TKVRAO*) { return false; }

void TKVRSQLCursorCommand::CheckHeight(std::int32_t Height) {
    // A height of 500 passes and 501 raises. The limit fills the message's first placeholder.
    if (Height <= MaxQueryHeight) return;
    RaiseAtToken(errQueryTooHigh,
                 "Query too deep: more than %s levels of joins, set operations and derived tables: '%s' found at line %d, column %d",
                 {std::to_string(MaxQueryHeight)});
}

// Called on the word before "(" (USING, or BY after CORRESPONDING). It leaves the current token
// just after ")".
void TKVRSQLCursorCommand::ParseNamesInParentheses(std::vector<std::string>& Names, std::int32_t Code) {
    if (!GetNextToken() || !IsKind(CurrentToken, tktLeftParenthesis)) RaiseAtToken(Code, TextTokenExpected, {"("});
    GetNextToken();
    ParseNameList(Names);
    // A missing ")" is no error here: the lexer has checked that the command's parentheses balance.
    if (IsKind(CurrentToken, tktRightParenthesis)) GetNextToken();
}

// Called on ORDER. For example, "ORDER BY t.a DESC, b" gives two entries: {table t, column a,
// descending} and {column b, ascending}.
void TKVRSQLCursorCommand::ParseOrderBy() {
    if (!GetNextToken() || !IsReservedWord(CurrentToken, kwBY)) RaiseAtToken(errOrderByExpected, TextTokenExpected, {"BY"});
    ExpectNextToken(SortKinds, errOrderByColumnExpected, TextColumnExpected);
    for (;;) {
        TKVRSortSpecification Spec;
        Spec.ColumnName = NameText(CurrentToken);
        // A parameter without a value names no column.
        if (Spec.ColumnName.empty()) RaiseAtToken(errOrderByColumnExpected, TextColumnExpected);
        GetNextToken();
        if (IsKind(CurrentToken, tktDot)) {
            // A dot means the name just read was the qualifier, so it moves to TableName and the
            // column follows.
            Spec.TableName = std::move(Spec.ColumnName);
            ExpectNextToken(TableNameKinds, errOrderByColumnAfterDot, TextUnexpectedToken);
            Spec.ColumnName = NameText(CurrentToken);
            if (Spec.ColumnName.empty()) RaiseAtToken(errOrderByColumnAfterDot, TextUnexpectedToken);
            GetNextToken();
        }
        if (IsReservedWord(CurrentToken, kwASC)) {
            GetNextToken();
        } else if (IsReservedWord(CurrentToken, kwDESC)) {
            Spec.Descending = true;
            GetNextToken();
        }
        OrderBy.push_back(std::move(Spec));
        if (!IsKind(CurrentToken, tktComma)) return;
        // A parameter may stand after a "," as it may stand first.
        ExpectNextToken(SortKinds, errOrderByNextColumn, TextUnexpectedToken);
    }
}

// ---- a SELECT block ----------------------------------------------------------------------------------------

TKVRSQLSelect::~TKVRSQLSelect() { FreeOperatorTree(); }

// The clauses are read in a fixed order, and each is optional except the select list and FROM. A
// word that starts no later clause ends the block and is left for the caller, such as the union
// parser or the end-of-command check.
void TKVRSQLSelect::Parse() {
    if (!GetCurrentToken()) throw EKVRException(errSelectBlank, std::string(TextBlankCommand));
    if (!IsReservedWord(CurrentToken, kwSELECT))
        RaiseAtToken(errSelectExpected, "SQL token expected, but '%s' found at line %d, column %d");
    GetNextToken();
    // ALL is the default and only consumed; DISTINCT sets the flag.
    if (IsReservedWord(CurrentToken, kwALL)) {
        GetNextToken();
    } else if (IsReservedWord(CurrentToken, kwDISTINCT)) {
        Distinct = true;
        GetNextToken();
    }
    if (IsReservedWord(CurrentToken, kwTOP)) ParseTop();
    ParseSelectList();
    if (IsReservedWord(CurrentToken, kwINTO)) ParseInto();
    ParseFrom();
    if (IsReservedWord(CurrentToken, kwWHERE)) {
        GetNextToken();
        Where = ParseCondition();
    }
    if (IsReservedWord(CurrentToken, kwGROUP)) {
        if (!GetNextToken() || !IsReservedWord(CurrentToken, kwBY))
            RaiseAtToken(errGroupByExpected, TextTokenExpected, {"BY"});
        GetNextToken();
        ParseFieldList(GroupBy);
        GetCurrentToken();
    }
    if (IsReservedWord(CurrentToken, kwHAVING)) {
        GetNextToken();
        Having = ParseCondition();
    }
    if (IsReservedWord(CurrentToken, kwORDER)) ParseOrderBy();
}

// Accepts an integer literal or a parameter that has an integer value. "TOP 10" gives 10. A value
// above the 32-bit maximum, such as 3000000000, is refused. Any negative value becomes -1, which
// also marks an unset TOP.
std::int32_t TKVRSQLSelect::ReadTopNumber(std::int32_t Code) {
    ExpectNextToken(TokenKinds({tktInt, tktParameter}), Code, TextIntegerExpected);
    std::int64_t N = 0;
    if (IsKind(CurrentToken, tktInt)) {
        const std::string& T = CurrentToken.Text;
        const auto [End, Error] = std::from_chars(T.data(), T.data() + T.size(), N);
        if (Error != std::errc() || End != T.data() + T.size()) RaiseAtToken(Code, TextIntegerExpected);
    } else {
        if (!CurrentToken.Value || CurrentToken.Value->IsNull()) RaiseAtToken(Code, TextIntegerExpected);
        // A value that is no integer (a text that is no number, a number beyond 64 bits) is refused here,
        // at the parameter, like a word in place of a number.
        try {
            N = CurrentToken.Value->GetAsLargeInt();
        } catch (const EKVRException&) {
            RaiseAtToken(Code, TextIntegerExpected);
        }
    }
    if (N > std::numeric_limits<std::int32_t>::max()) RaiseAtToken(Code, TextIntegerExpected);
    GetNextToken();
    return N < 0 ? -1 : static_cast<std::int32_t>(N);
}

// "TOP n" sets only the row count; "TOP n, m" also sets the first row. So "TOP 5, 0" gives 5 rows
// from the first row, with TopFirstRow -1.
void TKVRSQLSelect::ParseTop() {
    TopRowCount = ReadTopNumber(errTopCountExpected);
    if (IsKind(CurrentToken, tktComma)) {
        TopFirstRow = ReadTopNumber(errTopFirstRowExpected);
        // Row 0 and below are the first row.
        if (TopFirstRow < 1) TopFirstRow = -1;
    }
}

void TKVRSQLSelect::ParseSelectList() {
    // The lexer hands a bare "*" over as a string token. A lone star selects every field and adds
    // no items, which later skips alias resolution in conditions.
    if (IsKind(CurrentToken, tktString) && CurrentToken.Text == "*") {
        SelectAll = true;
        GetNextToken();
        return;
    }
    TListNames Known;
    for (;;) {
        auto E = std::make_unique<TKVRExpression>();
        E->InMemory = InMemoryQuery(Query);
        E->ParseValueExpression(Query, Lexer);
        // The expression parser reads the lexer directly, so CurrentToken is refreshed from it
        // here.
        GetCurrentToken();
        if (!E->Root) RaiseAtToken(errSelectItemExpected, "Expression expected, but '%s' found at line %d, column %d");
        std::string Alias;
        // With AS, a name must follow. Without AS, any name-kind token right after the expression
        // is taken as its alias.
        if (IsReservedWord(CurrentToken, kwAS)) {
            ExpectNextToken(NameKinds, errSelectAliasExpected, "Field pseudonym expected, but '%s' found at line %d, column %d");
            Alias = CurrentToken.Text;
            GetNextToken();
        } else if (IsTokenOf(NameKinds, CurrentToken)) {
            Alias = CurrentToken.Text;
            GetNextToken();
        }
        AddSelectListItem(std::move(E), std::move(Alias), Known);
        if (!IsKind(CurrentToken, tktComma)) return;
        GetNextToken();
    }
}

// Known collects, folded as NameKey folds them, the fields and aliases of the items added so far.
// Example: "SELECT a, x AS a_1, a" makes the third item a duplicate. Its name a_1 is taken, so it
// becomes a_2. "t.a, a" are no duplicates, because their qualifiers differ.
void TKVRSQLSelect::AddSelectListItem(std::unique_ptr<TKVRExpression> Expression, std::string Alias, TListNames& Known) {
    TKVRSelectListItem Item;
    Item.Alias = std::move(Alias);
    const auto Remember = [&](const TKVRSelectListItem& It) {
        if (!It.FieldName.empty()) Known.Names.insert(NameKey(It.TableName, It.FieldName));
        if (!It.Alias.empty()) Known.Names.insert(NameKey(It.TableName, It.Alias));
    };
    if (!Expression->IsField()) {
        Item.IsExpression = true;
        Item.Expression = std::move(Expression);
        Remember(Item);
        SelectList.Add(std::move(Item));
        return;
    }
    Expression->GetFieldName(Item.TableName, Item.FieldName);
    // GetFieldName gives "*" as the field of "*" and "table.*" items.
    Item.AllFields = Item.FieldName == "*";
    // "*" items are never repeats, and no repeat matches them.
    if (Item.AllFields || Known.PlainFields.insert(NameKey(Item.TableName, Item.FieldName)).second) {
        Remember(Item);
        SelectList.Add(std::move(Item));
        return;
    }
    // A field selected again is computed, so that the result has two columns; unless aliased it takes the
    // first name <field>_<n> that no item of the same qualifier has as its field name or alias.
    Item.IsExpression = true;
    Item.Duplicate = true;
    Item.Expression = std::move(Expression);
    for (std::int32_t N = 1; Item.Alias.empty(); ++N) {
        std::string Name = Item.FieldName + "_" + std::to_string(N);
        if (!Known.Names.count(NameKey(Item.TableName, Name))) Item.Alias = std::move(Name);
    }
    Remember(Item);
    SelectList.Add(std::move(Item));
}

// Called on INTO. The forms accepted are: INTO t, INTO db.t, INTO MEMORY t, and INTO MEMORY
// IMMEDIATE t, each also with db.
void TKVRSQLSelect::ParseInto() {
    ExpectNextToken(TableNameKinds, errIntoTableExpected, TextTableNameExpected);
    // IMMEDIATE is a word of its own only right after MEMORY; elsewhere it is a table name like any word.
    if (IsReservedWord(CurrentToken, kwMEMORY)) {
        FInMemoryTarget = true;
        ExpectNextToken(TableNameKinds, errIntoTableExpected, TextTableNameExpected);
        if (IsReservedWord(CurrentToken, kwIMMEDIATE)) {
            IntoImmediate = true;
            ExpectNextToken(TableNameKinds, errIntoTableExpected, TextTableNameExpected);
        }
    }
    // A parameter without a value names no table: refused at it rather than dropping INTO.
    IntoTableName = NameText(CurrentToken);
    if (IntoTableName.empty()) RaiseAtToken(errIntoTableExpected, TextTableNameExpected);
    GetNextToken();
    if (IsKind(CurrentToken, tktDot)) {
        // A dot means the name just read was the database, so it moves to IntoDatabaseName and the
        // table follows.
        IntoDatabaseName = std::move(IntoTableName);
        ExpectNextToken(NameOrParamKinds, errIntoTableAfterDatabase, TextTableNameExpected);
        IntoTableName = NameText(CurrentToken);
        if (IntoTableName.empty()) RaiseAtToken(errIntoTableAfterDatabase, TextTableNameExpected);
        GetNextToken();
    }
}

// A comma-separated list; every item may carry joins of its own. A failure on the first item and
// one on a later item raise different codes.
void TKVRSQLSelect::ParseFrom() {
    if (!IsReservedWord(CurrentToken, kwFROM)) RaiseAtToken(errFromExpected, TextTokenExpected, {"FROM"});
    ExpectNextToken(ReferenceStartKinds, errFromTableExpected, TextTableNameExpected);
    for (;;) {
        auto Reference = std::make_unique<TKVRTableReference>();
        if (!ParseTableReference(*Reference))
            RaiseAtToken(FromList.empty() ? errFromFirstReference : errFromNextReference, TextTableNameExpected);
        FromList.push_back(std::move(Reference));
        if (!IsKind(CurrentToken, tktComma)) return;
        ExpectNextToken(ReferenceStartKinds, errFromNextTableExpected, TextTableNameExpected);
    }
}

// Used for WHERE, HAVING and ON. Aliases resolve against the whole select list, because every one
// of these clauses comes after it. The expression parser moves the lexer itself, hence the refresh
// before returning.
std::unique_ptr<TKVRExpression> TKVRSQLSelect::ParseCondition() {
    auto E = std::make_unique<TKVRExpression>();
    E->InMemory = InMemoryQuery(Query);
    E->ParseSearchCondition(Query, Lexer);
    if (!SelectAll) E->ResolveSelectListAliases(SelectList);
    GetCurrentToken();
    return E;
}

// Returns false when the current token starts no reference, so each caller raises its own code. A
// subquery, a base table or a parenthesised reference may each be followed by joins.
bool TKVRSQLSelect::ParseTableReference(TKVRTableReference& Reference) {
    if (!GetCurrentToken()) return false;
    const TKVRParseNesting Level = EnterLevel(CurrentToken);
    if (IsTokenOf(TableNameKinds, CurrentToken)) {
        if (IsReservedWord(CurrentToken, kwSELECT)) {
            Reference.MakeSubquery(Lexer, Query);
            GetCurrentToken();
            CheckHeight(Reference.Height);
        } else if (!ParseBaseTable(Reference)) {
            return false;
        }
    } else if (IsKind(CurrentToken, tktLeftParenthesis)) {
        // After "(" any token is accepted; only the end of the command raises here.
        ExpectNextToken(0, errExpectNextTokenEnd, TextUnexpectedEnd);
        if (!ParseTableReference(Reference))
            RaiseAtToken(errParenReferenceExpected, TextColumnExpected);
        if (IsKind(CurrentToken, tktRightParenthesis)) GetNextToken();
        // An alias after the parenthesis replaces the one inside; none clears it.
        if (!ParseAlias(Reference.Alias)) Reference.Alias.clear();
    } else {
        return false;
    }
    ParseJoins(Reference);
    return true;
}

// MEMORY marks one table as in memory; otherwise the query's own setting applies. False means no
// table name could be read. A full form is "db.t AS x PASSWORD 'p'".
bool TKVRSQLSelect::ParseBaseTable(TKVRTableReference& Reference) {
    Reference.InMemory = InMemoryQuery(Query);
    if (IsReservedWord(CurrentToken, kwMEMORY)) {
        Reference.InMemory = true;
        ExpectNextToken(0, errExpectNextTokenEnd, TextUnexpectedEnd);
        if (!IsTokenOf(TableNameKinds, CurrentToken)) return false;
    }
    Reference.TableName = NameText(CurrentToken);
    // A parameter's value may carry a database file: "file".table.
    if (IsKind(CurrentToken, tktParameter) && !Reference.TableName.empty() && Reference.TableName[0] == '"') {
        const std::string Value = std::move(Reference.TableName);
        if (!SplitQuotedDatabase(Value, Reference.DatabaseName, Reference.TableName)) return false;
    }
    // A parameter without a value (or a file without a table after it) names no table.
    if (Reference.TableName.empty()) return false;
    // A failed read means the command ends right after the name, so there is no dot and no alias
    // to read.
    if (GetNextToken() && IsKind(CurrentToken, tktDot)) {
        Reference.DatabaseName = std::move(Reference.TableName);
        ExpectNextToken(0, errExpectNextTokenEnd, TextUnexpectedEnd);
        if (!IsTokenOf(TableNameKinds, CurrentToken)) return false;
        Reference.TableName = NameText(CurrentToken);
        if (Reference.TableName.empty()) return false;
        GetNextToken();
    }
    ParseAlias(Reference.Alias);
    if (IsReservedWord(CurrentToken, kwPASSWORD)) {
        ExpectNextToken(PasswordKinds, errFromPasswordExpected,
                        "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d");
        Reference.Password = NameText(CurrentToken);
        GetNextToken();
    }
    return true;
}

// Each join found wraps Reference through MakeJoin. The right input is read by
// ParseTableReference, which reads its own joins. So "a JOIN b JOIN c ON e" nests as a JOIN (b
// JOIN c ON e), and the outer join gets no condition.
void TKVRSQLSelect::ParseJoins(TKVRTableReference& Reference) {
    constexpr TKVRTokenTypes WordKinds = TokenKinds({tktReservedWord});
    for (;;) {
        if (CurrentToken.TokenType != tktReservedWord) return;
        switch (CurrentToken.KeywordId) {
        case kwCROSS: case kwNATURAL: case kwINNER: case kwLEFT: case kwRIGHT: case kwFULL: case kwOUTER: case kwJOIN:
            break;
        default:
            return;
        }
        TKVRJoinKind JoinKind = jkInner;
        bool Natural = false;
        // CROSS must be followed by another word, which the check below requires to be JOIN.
        if (IsReservedWord(CurrentToken, kwCROSS)) {
            JoinKind = jkCross;
            ExpectNextToken(WordKinds, errJoinAfterCross, TextUnexpectedToken);
        } else {
            bool OuterMayFollow = false;
            if (IsReservedWord(CurrentToken, kwNATURAL)) {
                // NATURAL allows OUTER to follow, as in "NATURAL OUTER JOIN". A following INNER
                // withdraws that, so "NATURAL INNER OUTER JOIN" fails the JOIN check.
                Natural = OuterMayFollow = true;
                ExpectNextToken(WordKinds, errJoinAfterNatural, TextUnexpectedToken);
            }
            if (IsReservedWord(CurrentToken, kwINNER)) {
                OuterMayFollow = false;
                ExpectNextToken(WordKinds, errJoinAfterInner, TextUnexpectedToken);
            } else if (IsReservedWord(CurrentToken, kwLEFT)) {
                JoinKind = jkLeft;
                OuterMayFollow = true;
                ExpectNextToken(WordKinds, errJoinAfterLeft, TextUnexpectedToken);
            } else if (IsReservedWord(CurrentToken, kwRIGHT)) {
                JoinKind = jkRight;
                OuterMayFollow = true;
                ExpectNextToken(WordKinds, errJoinAfterRight, TextUnexpectedToken);
            } else if (IsReservedWord(CurrentToken, kwFULL)) {
                JoinKind = jkFull;
                OuterMayFollow = true;
                ExpectNextToken(WordKinds, errJoinAfterFull, TextUnexpectedToken);
            }
            if (OuterMayFollow && IsReservedWord(CurrentToken, kwOUTER))
                ExpectNextToken(WordKinds, errJoinAfterOuter, TextUnexpectedToken);
        }
        // OUTER standing alone is no join word: it needs LEFT, RIGHT, FULL or NATURAL before it.
        if (!IsReservedWord(CurrentToken, kwJOIN)) RaiseAtToken(errJoinExpected, TextTokenExpected, {"JOIN"});
        ExpectNextToken(ReferenceStartKinds, errJoinTableExpected, TextTableNameExpected);
        auto Right = std::make_unique<TKVRTableReference>();
        if (!ParseTableReference(*Right)) RaiseAtToken(errJoinTableExpected, TextTableNameExpected);
        std::vector<std::string> Using;
        std::unique_ptr<TKVRExpression> On;
        // ON and USING are both optional; with neither, the join is built without a condition.
        if (IsReservedWord(CurrentToken, kwON)) {
            GetNextToken();
            On = ParseCondition();
        } else if (IsReservedWord(CurrentToken, kwUSING)) {
            ParseNamesInParentheses(Using, errUsingParenExpected);
        }
        Reference.MakeJoin(std::move(Right), JoinKind, Natural, std::move(Using), std::move(On));
        // Checked after every wrap, because each join adds one level to the height.
        CheckHeight(Reference.Height);
    }
}

std::int32_t TKVRSQLSelect::Height() const {
    // One more than the tallest FROM reference; a block with no references has height 1.
    std::int32_t H = 0;
    for (const auto& R : FromList) H = std::max(H, R->Height);
    return H + 1;
}

std::string TKVRSQLSelect::Dump() const {
    std::string S = "[SELECT";
    if (Distinct) S += " DISTINCT";
    // TOP is printed when either part is set; an unset part prints as -1.
    if (TopRowCount >= 0 || TopFirstRow >= 0) {
        S += " TOP " + std::to_string(TopRowCount);
        if (TopFirstRow >= 0) S += "," + std::to_string(TopFirstRow);
    }
    S += ' ';
    S += SelectAll ? std::string("*") : DumpFields(SelectList);
    S += DumpInto(FInMemoryTarget, IntoImmediate, IntoDatabaseName, IntoTableName);
    S += " FROM ";
    for (std::size_t I = 0; I < FromList.size(); ++I) {
        if (I) S += ", ";
        S += DumpReference(*FromList[I]);
    }
    if (Where) S += " WHERE " + DumpCondition(Where);
    if (GroupBy.Count()) S += " GROUP BY " + DumpFields(GroupBy);
    if (Having) S += " HAVING " + DumpCondition(Having);
    S += DumpOrderBy(OrderBy);
    return S + "]";
}

// ---- a query expression ------------------------------------------------------------------------------------

TKVRSQLUnion::~TKVRSQLUnion() { FreeOperatorTree(); }

// The expression is parsed first. An ORDER BY found after it sorts the whole expression; it can
// only follow a parenthesised expression, since a plain SELECT block reads its own ORDER BY.
void TKVRSQLUnion::Parse() {
    GetCurrentToken();
    const TKVRParseNesting Level = EnterLevel(CurrentToken);
    RootNode = ParseExpression();
    if (IsReservedWord(CurrentToken, kwORDER)) ParseOrderBy();
    if (RootNode->Kind == qkSelect) {
        TKVRSQLSelect& S = *RootNode->Select;
        // A lone SELECT block hands its INTO target up to the statement, which writes the result
        // where the block asked.
        IntoDatabaseName = S.IntoDatabaseName;
        IntoTableName = S.IntoTableName;
        IntoImmediate = S.IntoImmediate;
        FInMemoryTarget = S.InMemoryTarget();
        return;
    }
    // The last block's ORDER BY sorts the whole expression when the expression has none of its own.
    if (OrderBy.empty() && RootNode->Right->Kind == qkSelect) {
        std::vector<TKVRSortSpecification>& Last = RootNode->Right->Select->OrderBy;
        OrderBy = std::move(Last);
        Last.clear();
    }
    // Checked only for set operations, on every leaf, however deep.
    if (RootNode->HasInto())
        throw EKVRException(errSetOperationInto, "UNION subselect cannot contain INTO caluse. Use SELECT * INTO table FROM "
                                                 "(select ... union select ...) instead");
}

bool TKVRSQLUnion::AreConditionsApplied(TKVRAO* OuterAO) { return RootNode && RootNode->AreConditionsApplied(OuterAO); }

std::int32_t TKVRSQLUnion::Height() const { return RootNode ? RootNode->Height : 0; }

// UNION and EXCEPT bind looser than INTERSECT, and all of them group from the left. So "a UNION b
// INTERSECT c" parses as a UNION (b INTERSECT c).
std::unique_ptr<TKVRQueryExprNode> TKVRSQLUnion::ParseExpression() {
    std::unique_ptr<TKVRQueryExprNode> Node = ParseTerm();
    for (;;) {
        TKVRQueryExprKind Kind;
        if (IsReservedWord(CurrentToken, kwUNION)) Kind = qkUnion;
        else if (IsReservedWord(CurrentToken, kwEXCEPT) || IsReservedWord(CurrentToken, kwMINUS)) Kind = qkExcept;
        else return Node;
        // True makes the right operand a whole term, so any INTERSECT after it is bound first.
        ParseSetOperation(Node, Kind, true);
    }
}

std::unique_ptr<TKVRQueryExprNode> TKVRSQLUnion::ParseTerm() {
    std::unique_ptr<TKVRQueryExprNode> Node = ParsePrimary();
    while (IsReservedWord(CurrentToken, kwINTERSECT)) ParseSetOperation(Node, qkIntersect, false);
    return Node;
}

std::unique_ptr<TKVRQueryExprNode> TKVRSQLUnion::ParsePrimary() {
    // A parenthesised expression becomes a single operand, and its result node stands in the tree
    // with no node of its own for the parentheses.
    if (IsKind(CurrentToken, tktLeftParenthesis)) {
        const TKVRParseNesting Level = EnterLevel(CurrentToken);
        GetNextToken();
        std::unique_ptr<TKVRQueryExprNode> Node = ParseExpression();
        // A missing ")" is no error here: the lexer has checked that the command's parentheses balance.
        if (IsKind(CurrentToken, tktRightParenthesis)) GetNextToken();
        return Node;
    }
    if (!IsReservedWord(CurrentToken, kwSELECT)) RaiseAtToken(errQuerySelectExpected, TextTokenExpected, {"SELECT"});
    auto Node = std::make_unique<TKVRQueryExprNode>();
    // The block parses itself from SELECT through its last clause. CurrentToken is then refreshed
    // from the lexer.
    Node->Select = CreateStatement<TKVRSQLSelect>(Lexer, Query);
    Node->Height = Node->Select->Height() + 1;
    GetCurrentToken();
    CheckHeight(Node->Height);
    return Node;
}

// Called on the operator word. The forms are: ALL, CORRESPONDING, and CORRESPONDING BY (columns),
// in that order.
void TKVRSQLUnion::ParseSetOperation(std::unique_ptr<TKVRQueryExprNode>& Node, TKVRQueryExprKind Kind, bool Term) {
    bool All = false;
    bool Corresponding = false;
    std::vector<std::string> ByColumns;
    GetNextToken();
    if (IsReservedWord(CurrentToken, kwALL)) {
        All = true;
        GetNextToken();
    }
    if (IsReservedWord(CurrentToken, kwCORRESPONDING)) {
        Corresponding = true;
        GetNextToken();
        if (IsReservedWord(CurrentToken, kwBY)) {
            ParseNamesInParentheses(ByColumns, errCorrespondingParen);
        }
    }
    std::unique_ptr<TKVRQueryExprNode> Right = Term ? ParseTerm() : ParsePrimary();
    Node->MakeSetOperation(Kind, std::move(Right), All, Corresponding, std::move(ByColumns));
    // Checked after each combination, because every set operation adds one level to the height.
    CheckHeight(Node->Height);
}

std::string TKVRSQLUnion::Dump() const {
    // An ORDER BY or INTO held by the expression itself is printed after the tree.
    std::string S = RootNode ? DumpNode(*RootNode) : std::string();
    S += DumpOrderBy(OrderBy);
    S += DumpInto(FInMemoryTarget, IntoImmediate, IntoDatabaseName, IntoTableName);
    return S;
}
