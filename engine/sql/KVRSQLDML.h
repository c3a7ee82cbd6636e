#pragma once
// The statements that change rows: INSERT, UPDATE and DELETE. Each changes its table through table
// components (Insert, Edit, Post, Delete) and counts the rows it changed in RowsAffected; none has a result.
//
//   INSERT INTO [MEMORY] [file "."] table [PASSWORD password] ["(" columns ")"]
//          ( VALUES "(" values ")" {"," "(" values ")"} | SELECT ... | "(" SELECT ... ")" )
//   UPDATE [MEMORY] [file "."] table [alias] [PASSWORD password]
//          SET ( column "=" value {"," column "=" value} | "(" columns ")" "=" "(" SELECT ... ")" )
//          [WHERE condition]
//   DELETE FROM [MEMORY] [file "."] table [alias] [PASSWORD password] [WHERE condition]
//
// A column after SET may be qualified by the table's name, never by its alias; a SET value reads the row's
// fields by either (38812 for a field of another name). Every VALUES row has exactly
// as many values as there are named columns, and without a column list at most as many as the table has
// fields; a SELECT gives likewise as many columns (20259 otherwise, before anything is inserted). A value
// lands in the named column of its place, or without a list in the field of its place.
//
// UPDATE and DELETE find their rows through an internal "SELECT * FROM table ... WHERE ..." run live, whose
// tokens are those of the statement itself; its result must be the base table (38811 for a list of tables,
// a join, a grouping, INTO or a ROWNUM condition, before anything changes). The rows a statement changes
// are those its WHERE passes when it starts: a row changed so that it passes again, or moves within the
// order, is not visited twice. Every SET value of a row is computed from the row as it was before any of
// its assignments; a sub-query in SET that reads the table itself sees the rows changed before (there is
// no snapshot).
//
// Atomicity. Outside a transaction, INSERT ... SELECT, UPDATE and DELETE take the table's write lock and
// its edit-in-transaction lock and make their changes one batch of the table's cursor: a failure at any
// row aborts the batch and leaves the table as it was. A VALUES insert takes neither: each row's Post
// commits by itself, so the rows before a failing one stay. Inside a transaction no lock or batch is
// taken; the transaction decides. A "MEMORY" table has no rollback: there a failing statement keeps the
// rows it changed before. A table of another database file is refused inside a transaction
// (38803). An UPDATE that meets a lock conflict of another connection repeats from its first row, up to
// the policy's UpdateAttempts; any other error ends it at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/sql/KVRSQLCommand.h"

class TKVRExpression;
class TKVRSQLSelect;

class TKVRSQLInsert final : public TKVRSQLCommand {
public:
    TKVRSQLInsert(TKVRLexer& Lexer, IKVRQuery* Query);
    ~TKVRSQLInsert() override;

    void Parse() override;
    void Execute(IKVRQuery* Query, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                 TKVRCursor* OuterCursor) override;

    // One VALUES row and where it starts, for the messages that name it.
    struct TValueRow {
        std::vector<std::unique_ptr<TKVRExpression>> Values;
        std::int32_t Line = 0;
        std::int32_t Column = 0;
    };

    std::string TargetDatabaseName;  // a database file, or empty
    std::string TargetTableName;
    std::string Password;
    std::vector<std::string> Columns;  // the named columns; empty for none
    std::vector<TValueRow> Rows;
    std::unique_ptr<TKVRSQLSelect> SourceSelect;  // INSERT ... SELECT, or nil
    std::int32_t SourceLine = 0;                  // where SourceSelect starts
    std::int32_t SourceColumn = 0;
    std::int32_t SourceCommand = -1;              // its command and first token, to parse it again
    std::int32_t SourceTokenNo = -1;

private:
    // The SELECT at the current token into SourceSelect.
    void ParseSource();
    void ParseColumns();
    void ParseValues();
    void InsertValueRows(TKVRTable& Target);
    void InsertSelectedRows(IKVRQuery* Query, bool& ReadOnly, TKVRTable& Target);
    // The target's field for each of the first Count named columns (38812 when the table has none), or
    // without a column list its first Count fields.
    std::vector<host::TField*> TargetFields(TKVRTable& Target, std::size_t Count) const;
};

// The base of UPDATE and DELETE: the internal SELECT that finds their rows, in a lexer of its own.
class TKVRSQLRowChange : public TKVRSQLCommand {
public:
    TKVRSQLRowChange(TKVRLexer& Lexer, IKVRQuery* Query);
    ~TKVRSQLRowChange() override;

protected:
    // Adds a token of Type to the internal lexer's command (started on the first call), at Line and Column.
    void AddInternalToken(TKVRTokenType Type, TKVRKeywordId Keyword, std::string Text, std::int32_t Line,
                          std::int32_t Column);
    // Copies the tokens of the statement's command from the current token to its end into the internal
    // command, parameter values included.
    void CopyRestOfCommand();
    // Parses the internal command as a SELECT block; anything left after it raises TrailingCode, a source
    // that is no single base table 38811 naming Statement.
    void ParseInternalSelect(std::int32_t TrailingCode, const char* Statement);
    // Runs the internal SELECT live (parsed again when it has run before) and answers its result, the base
    // table itself (38811 otherwise). A table of another database file is refused inside the query
    // database's transaction (38803).
    TKVRTable& RunInternalSelect(IKVRQuery* Query, const char* Statement, std::int32_t TrailingCode);
    [[noreturn]] static void RaiseNotTable(const char* Statement);

    std::unique_ptr<TKVRLexer> InternalLexer;  // declared first: the SELECT parsed from it goes before it
    std::unique_ptr<TKVRSQLSelect> InternalSelect;
    std::string TargetDatabaseName;
    std::string TargetTableName;
};

class TKVRSQLUpdate final : public TKVRSQLRowChange {
public:
    TKVRSQLUpdate(TKVRLexer& Lexer, IKVRQuery* Query);
    ~TKVRSQLUpdate() override;

    void Parse() override;
    void Execute(IKVRQuery* Query, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                 TKVRCursor* OuterCursor) override;

    std::string Password;
    std::string Alias;
    std::vector<std::string> Columns;                     // the assigned columns, in order
    std::vector<std::unique_ptr<TKVRExpression>> Values;  // one per column (assignment form)
    bool RowForm = false;                                 // SET (columns) = (SELECT ...)
    std::unique_ptr<TKVRExpression> RowSource;            // the row form's sub-query
    std::int32_t RowSourceLine = 0;                       // where it starts
    std::int32_t RowSourceColumn = 0;

private:
    // A column name after SET at the current token, a qualifier of the table's name taken off; the token
    // after it becomes current.
    std::string ParseColumn();
    // Changes every row of Result through Target, whose Fields are the assigned columns.
    void UpdateRows(TKVRTable& Result, TKVRTable& Target, const std::vector<host::TField*>& Fields);
};

class TKVRSQLDelete final : public TKVRSQLRowChange {
public:
    using TKVRSQLRowChange::TKVRSQLRowChange;
    ~TKVRSQLDelete() override;

    void Parse() override;
    void Execute(IKVRQuery* Query, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                 TKVRCursor* OuterCursor) override;
};
