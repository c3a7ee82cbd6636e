#pragma once
// SELECT statements in parsed form. Every SELECT statement, every derived table of a FROM clause and every
// sub-query used as a value is a query expression (TKVRSQLUnion): a tree of set operations whose leaves are
// SELECT blocks (TKVRSQLSelect). Parsing opens nothing: a table reference keeps its names, and the tables
// are opened when the operator tree is built; only the query's in-memory flag is read while parsing.
//
// The grammar (keywords in capitals, [ ] optional, { } repeated):
//   query-expression  := term { (UNION | EXCEPT | MINUS) [ALL] [CORRESPONDING [BY "(" names ")"]] term }
//   term              := primary { INTERSECT [ALL] [CORRESPONDING [BY "(" names ")"]] primary }
//   primary           := "(" query-expression [")"] | select-block
//   statement         := query-expression [ORDER BY sort-list]
//   select-block      := SELECT [ALL | DISTINCT] [TOP count ["," first-row]] select-list
//                        [INTO [MEMORY [IMMEDIATE]] [db "."] table]
//                        FROM reference {"," reference} [WHERE condition] [GROUP BY fields]
//                        [HAVING condition] [ORDER BY sort-list]
//   select-list       := "*" | item {"," item}          item := value [[AS] alias]
//   reference         := ( SELECT ... (a derived table)
//                        | [MEMORY] [db "."] table [alias] [PASSWORD password]
//                        | "(" reference [")"] [alias] ) { join }
//   join              := [CROSS | [NATURAL] [INNER | LEFT [OUTER] | RIGHT [OUTER] | FULL [OUTER]]] JOIN
//                        reference [ON condition | USING "(" names [")"]]
//   sort-list         := sort {"," sort}                sort := [table "."] column [ASC | DESC]
// INTERSECT binds tighter than the other set operations; all are left-associative. MINUS is EXCEPT. A
// sort column is a name, a 1-based position of the select list or a parameter. Counts of TOP are integers
// or parameters; a count below 0 means no TOP, a first row below 1 the first row. Joins nest to the left
// except that a reference on the right of JOIN takes its own joins first: "a join b join c on ..." is
// a join (b join c on ...).
//
// When a statement has no ORDER BY of its own and the right input of its root is a SELECT block, that
// block's ORDER BY moves to the statement, so "select a from t union select a from u order by 1" sorts
// the union. INTO belongs to a single SELECT block only: a set operation with INTO raises 20272.
//
// Limits, so that no text exhausts the stack: the parse recurses at most 200 levels on a thread, counted
// together with the parentheses of the expressions inside (38807 for a statement level, 37900 for a
// parenthesis); the trees of joins, set operations and derived tables are at most 500 high (38806), for
// every walk over them recurses that far.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/sql/KVRRelationalAlgebra.h"
#include "engine/sql/KVRSQLCommand.h"

class IKVRSubselect;
class TKVRExpression;
class TKVRSQLSelect;
class TKVRSQLUnion;

// One column of an ORDER BY clause, with its direction.
struct TKVRSortSpecification {
    std::string TableName;    // the qualifier as written, or empty
    std::string ColumnName;   // a column name, or the text of a 1-based select-list position
    bool Descending = false;
};

enum TKVRTableReferenceKind : std::uint8_t {
    rkTable = 0,     // a base table
    rkJoin = 1,      // a join of Left and Right
    rkSubquery = 2,  // a derived table
};

enum TKVRJoinKind : std::uint8_t { jkCross = 0, jkInner = 1, jkLeft = 2, jkRight = 3, jkFull = 4 };

// One item of a FROM clause, and the table reference that the other statements name (ParseTableName fills
// the names of a base table). Owns its inputs, condition, derived table and work database.
class TKVRTableReference {
public:
    TKVRTableReference();
    ~TKVRTableReference();
    TKVRTableReference(const TKVRTableReference&) = delete;
    TKVRTableReference& operator=(const TKVRTableReference&) = delete;

    // Turns the reference into a join of the reference as it was (moved into Left, its names copied) and
    // Right. The join keeps its own table name and alias, so a join carries its leftmost table's names.
    void MakeJoin(std::unique_ptr<TKVRTableReference> ARight, TKVRJoinKind AJoinKind, bool ANatural,
                  std::vector<std::string> AUsing, std::unique_ptr<TKVRExpression> AOn);
    // Turns the reference into a derived table parsed at the lexer's current token (a SELECT); the lexer
    // is left on the token after it.
    void MakeSubquery(TKVRLexer& Lexer, IKVRQuery* Query);

    TKVRTableReferenceKind Kind = rkTable;
    std::string DatabaseName;  // a database file name, or empty
    std::string TableName;
    std::string Alias;
    std::string Password;
    bool InMemory = false;     // MEMORY was written, or the query is in memory
    bool Natural = false;
    TKVRJoinKind JoinKind = jkCross;
    std::unique_ptr<TKVRTableReference> Left;  // the inputs of a join
    std::unique_ptr<TKVRTableReference> Right;
    std::vector<std::string> Using;            // the USING columns; empty for none
    std::unique_ptr<TKVRExpression> On;        // the ON condition, or nil
    std::unique_ptr<TKVRSQLUnion> Subquery;    // the derived table, or nil
    // The work database of a base table in another database file, once the table is opened; it outlives
    // the operators that read the table, which the statement frees first.
    host::TComponentPtr<TKVRDatabase> Database;
    std::int32_t Height = 1;  // of the tree of joins and derived tables below, the reference included
};

enum TKVRQueryExprKind : std::uint8_t {
    qkSelect = 0,     // a leaf: Select
    qkUnion = 1,
    qkExcept = 2,     // EXCEPT and MINUS
    qkIntersect = 3,
};

// A node of a query expression: a SELECT block, or a set operation over two nodes.
class TKVRQueryExprNode {
public:
    TKVRQueryExprNode();
    ~TKVRQueryExprNode();
    TKVRQueryExprNode(const TKVRQueryExprNode&) = delete;
    TKVRQueryExprNode& operator=(const TKVRQueryExprNode&) = delete;

    // Turns the node into a set operation of the node as it was (moved into Left) and ARight.
    void MakeSetOperation(TKVRQueryExprKind AKind, std::unique_ptr<TKVRQueryExprNode> ARight, bool AAll,
                          bool ACorresponding, std::vector<std::string> AByColumns);
    // Every leaf's AreConditionsApplied.
    bool AreConditionsApplied(TKVRAO* OuterAO) const;
    // Some leaf has an INTO table.
    bool HasInto() const;

    TKVRQueryExprKind Kind = qkSelect;
    std::unique_ptr<TKVRQueryExprNode> Left;
    std::unique_ptr<TKVRQueryExprNode> Right;
    bool All = false;
    bool Corresponding = false;
    std::vector<std::string> ByColumns;      // the CORRESPONDING BY columns; empty for none
    std::unique_ptr<TKVRSQLSelect> Select;   // the block of a leaf
    std::int32_t Height = 1;  // of the tree below, the node and the blocks of its leaves included
};

// The base of the statements that produce rows.
class TKVRSQLCursorCommand : public TKVRSQLCommand {
public:
    using TKVRSQLCommand::TKVRSQLCommand;
    ~TKVRSQLCursorCommand() override;

    // The ORDER BY clause at the current token (ORDER) into OrderBy; the token after it stays current.
    void ParseOrderBy();
    // "(" names [")"] after the current token (USING, BY) into Names; Code when no "(" follows.
    void ParseNamesInParentheses(std::vector<std::string>& Names, std::int32_t Code);
    // Whether planning placed every condition of the statement inside it (false: it reads the row of an
    // enclosing statement, and runs again for each). Until the statement is planned, false.
    virtual bool AreConditionsApplied(TKVRAO* OuterAO);
    // Builds a new operator tree for the statement and hands it over. Planning moves the statement's
    // conditions into the operators, so a statement is planned once per parse. OuterAO and OuterCursor
    // give the enclosing statement's row to a sub-query. With AllowUnapplied a condition that no operator
    // can take stays in the statement (AreConditionsApplied answers false) instead of raising.
    virtual std::unique_ptr<TKVRAO> BuildOperatorTree(IKVRQuery* AQuery, bool RequestLive, TKVRAO* OuterAO,
                                                      TKVRCursor* OuterCursor, bool AllowUnapplied) = 0;
    // Plans, locks the base tables while the tree is opened, opens it, and copies the result into the INTO
    // table when the tree did not make that table itself. ReadOnly: a result that is no base table, or any
    // result that was not asked for live (an INTO table given live is editable).
    void Execute(IKVRQuery* AQuery, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                 TKVRCursor* OuterCursor) override;
    TKVRCursor* GetResultCursor() override;
    TKVRTable* GetResultTable() override;
    // Resolves Specs against AO's columns and gives them to AO as its sort: a bare integer is a 1-based
    // position among the shown columns (20243), a name is looked up among AO's columns (30195); a hidden
    // column found becomes shown, except on a grouping operator.
    static void ApplyOrderBy(TKVRAO& AO, const std::vector<TKVRSortSpecification>& Specs);
    // Read-locks every base table of Root until UnlockTables: attempts of the policy's QueryTablesLock
    // budget; false when every attempt was refused or a table could not be opened for a lock conflict.
    bool LockTables();
    // Gives back every lock LockTables took; 20227 when one cannot be.
    void UnlockTables();

    IKVRQuery* ExecQuery = nullptr;  // the query the statement was last planned for
    std::string IntoDatabaseName;
    std::string IntoTableName;       // the INTO table, or empty
    bool IntoImmediate = false;
    std::vector<TKVRSortSpecification> OrderBy;
    // The INTO table's component while the statement runs: in the query's database, "MEMORY", or a work
    // database on the file INTO names. Declared before Root, so it outlives the tree that may fill it.
    TKVRStatementTable IntoTarget;
    std::unique_ptr<TKVRAO> Root;    // the operator tree once planned; freed before anything it reads

protected:
    // Frees the operator tree; derived statements call it first in their destructors, since the tree reads
    // the tables and work databases they own.
    void FreeOperatorTree() noexcept { Root.reset(); }
    // 38806 at the current token when Height, a tree's height, passes the limit every walk over the trees
    // relies on.
    void CheckHeight(std::int32_t Height);
};

// One SELECT block.
class TKVRSQLSelect final : public TKVRSQLCursorCommand {
public:
    using TKVRSQLCursorCommand::TKVRSQLCursorCommand;
    ~TKVRSQLSelect() override;

    // Parses the block at the current token (SELECT): 30155 without a token, 30156 at any other token.
    void Parse() override;
    // The block's parsed form on one line, for tests and diagnostics.
    std::string Dump() const;
    // The height of its tree: 1 and the highest FROM reference.
    std::int32_t Height() const;

    bool Distinct = false;
    std::int32_t TopRowCount = -1;  // -1: no TOP
    std::int32_t TopFirstRow = -1;  // 1-based; -1: the first row
    bool SelectAll = false;         // the select list is a single "*"
    TKVRFields SelectList;
    std::vector<std::unique_ptr<TKVRTableReference>> FromList;
    std::unique_ptr<TKVRExpression> Where;
    TKVRFields GroupBy;
    std::unique_ptr<TKVRExpression> Having;
    bool HasUnappliedSubquery = false;  // planning: a derived table left conditions unapplied
    bool Planned = false;               // BuildOperatorTree ran (it moved the conditions into operators)

    std::unique_ptr<TKVRAO> BuildOperatorTree(IKVRQuery* AQuery, bool RequestLive, TKVRAO* OuterAO,
                                              TKVRCursor* OuterCursor, bool AllowUnapplied) override;
    // No derived table left conditions unapplied, and WHERE and HAVING are absent or were placed whole.
    bool AreConditionsApplied(TKVRAO* OuterAO) override;

private:
    class TPlanner;
    void ParseTop();
    std::int32_t ReadTopNumber(std::int32_t Code);
    void ParseSelectList();
    // The names the select list has so far, for the naming of repeated fields: each key is the qualifier and
    // a name, both upper-cased as name comparisons fold them.
    struct TListNames {
        std::unordered_set<std::string> PlainFields;  // of the plain field items
        std::unordered_set<std::string> Names;        // the field names and aliases of every item
    };
    void AddSelectListItem(std::unique_ptr<TKVRExpression> Expression, std::string Alias, TListNames& Known);
    void ParseInto();
    void ParseFrom();
    // A condition after WHERE, HAVING or ON at the lexer's current token, select-list aliases resolved.
    std::unique_ptr<TKVRExpression> ParseCondition();
    // A table reference with its joins at the current token into Reference; false when none starts there.
    bool ParseTableReference(TKVRTableReference& Reference);
    bool ParseBaseTable(TKVRTableReference& Reference);
    void ParseJoins(TKVRTableReference& Reference);
};

// A query expression: every SELECT statement.
class TKVRSQLUnion final : public TKVRSQLCursorCommand {
public:
    using TKVRSQLCursorCommand::TKVRSQLCursorCommand;
    ~TKVRSQLUnion() override;

    // Parses the query expression at the current token ("(" or SELECT); the token after it stays current.
    void Parse() override;
    bool AreConditionsApplied(TKVRAO* OuterAO) override;
    // Every leaf's tree (live when the statement is one block and RequestLive, else live members of set
    // operations), joined by set-operation operators; the statement's ORDER BY on the root.
    std::unique_ptr<TKVRAO> BuildOperatorTree(IKVRQuery* AQuery, bool RequestLive, TKVRAO* OuterAO,
                                              TKVRCursor* OuterCursor, bool AllowUnapplied) override;
    // The statement's parsed form on one line, for tests and diagnostics:
    //   a block       [SELECT DISTINCT TOP n,f items INTO MEMORY IMMEDIATE db.t FROM refs WHERE c GROUP BY f
    //                 HAVING c ORDER BY s]
    //   an operation  (UNION ALL CORRESPONDING BY (a,b) left right)
    //   the statement the root, then " ORDER BY s" and " INTO ..." of the whole statement
    // Conditions and computed items show as the expression's own dump in braces.
    std::string Dump() const;
    std::int32_t Height() const;

    std::unique_ptr<TKVRQueryExprNode> RootNode;  // the set-operation tree

private:
    std::unique_ptr<TKVRQueryExprNode> ParseExpression();
    std::unique_ptr<TKVRQueryExprNode> ParseTerm();
    std::unique_ptr<TKVRQueryExprNode> ParsePrimary();
    // ALL, CORRESPONDING and BY (names) after a set operator, then the right input (ParseTerm or
    // ParsePrimary) made into a set operation with Node.
    void ParseSetOperation(std::unique_ptr<TKVRQueryExprNode>& Node, TKVRQueryExprKind Kind, bool Term);
};

// The statement engine's sub-select: a query expression parsed at the lexer's SELECT.
std::unique_ptr<IKVRSubselect> ParseSubselect(TKVRLexer& Lexer, IKVRQuery* Query);
// How many times a sub-select has run in this process (every thread), for tests and diagnostics: an
// uncorrelated sub-query runs once per statement, a correlated one once per row of its enclosing query.
std::int64_t SubqueryRunCount() noexcept;
