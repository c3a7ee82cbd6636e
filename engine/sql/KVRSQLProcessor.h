#pragma once
// The SQL processor: it runs one SQL script for a query component. The lexer splits the text into commands
// (at ";"); each command becomes one statement object by its first word, which parses itself and runs
// before the next command is parsed. Parsing the next statement frees the one before, so only the last
// statement's result survives: a script whose last statement is no query returns no cursor. A last
// statement that changed rows is freed as soon as it has run. The rows the
// statements changed are summed. A statement that fails stops the script; those before it have run.
//
// Dispatch on the first word(s) of a command:
//   SELECT or "("             a query                 INSERT / UPDATE / DELETE      the row statements
//   CREATE TABLE              CREATE [UNIQUE] INDEX   DROP TABLE / DROP INDEX       ALTER TABLE
//   RENAME [TABLE]            TRUNCATE                START TRANSACTION, COMMIT, ROLLBACK
// Another word raises 30153, a first token that is no word and no "(" 30154; after CREATE, DROP and ALTER
// a wrong word raises 30147 / 30149 / 30151 and none 30148 / 30150 / 30152; nothing after RENAME 30353.
// A statement this build does not run yet raises 30153 at its first word.
//
// Also here: the select-list items that field references resolve their aliases against, and the field
// lists that join keys are collected in (the parsed SELECT statement is in KVRSQLSelect).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/KVRQueryInterfaces.h"
#include "engine/sql/KVRLexer.h"

class TKVRExpression;
class TKVRSQLCommand;

// One item of a select list, a GROUP BY list or a join key list. An item that owns an expression moves and
// is never copied; a copy of it raises. Plain items copy, as join keys and column lists need.
struct TKVRSelectListItem {
    std::string TableName;     // the table qualifier as written, or empty
    bool AllFields = false;    // "*" or "table.*"
    std::string FieldName;     // the field of a plain field item
    bool IsExpression = false; // computed by an expression, not a plain column
    bool Duplicate = false;    // a plain field selected twice, and so kept as an expression
    std::unique_ptr<TKVRExpression> Expression;  // owned while the item is an expression
    std::string Alias;         // or empty

    TKVRSelectListItem();
    ~TKVRSelectListItem();
    TKVRSelectListItem(const TKVRSelectListItem& Other);
    TKVRSelectListItem& operator=(const TKVRSelectListItem& Other);
    TKVRSelectListItem(TKVRSelectListItem&& Other) noexcept;
    TKVRSelectListItem& operator=(TKVRSelectListItem&& Other) noexcept;
};

// A list of select-list items.
class TKVRFields {
public:
    // Appends a copy of a plain item.
    void Add(const TKVRSelectListItem& Item) { FItems.push_back(Item); }
    void Add(TKVRSelectListItem&& Item) { FItems.push_back(std::move(Item)); }
    // Appends a plain field item.
    void AddField(std::string TableName, std::string FieldName) {
        TKVRSelectListItem Item;
        Item.TableName = std::move(TableName);
        Item.FieldName = std::move(FieldName);
        FItems.push_back(std::move(Item));
    }
    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    const TKVRSelectListItem& operator[](std::int32_t I) const { return FItems[static_cast<std::size_t>(I)]; }
    TKVRSelectListItem& operator[](std::int32_t I) { return FItems[static_cast<std::size_t>(I)]; }
    void Clear() { FItems.clear(); }

private:
    std::vector<TKVRSelectListItem> FItems;
};

// ---- the processor -----------------------------------------------------------------------------------------

// The statement a command's first words make.
enum class TKVRStatementKind : std::uint8_t {
    Query,  // SELECT or "("
    Insert,
    Update,
    Delete,
    TruncateTable,
    CreateTable,
    CreateIndex,
    DropTable,
    DropIndex,
    AlterTable,
    RenameTable,
    StartTransaction,
    Commit,
    Rollback,
};

// Reads the first word of the lexer's current command (and the second one after CREATE, DROP, ALTER and
// RENAME) and answers the statement it makes, leaving the current token where that statement's parser
// starts: on the first word; on the second after CREATE, DROP and ALTER; after RENAME on the word after
// RENAME, or after TABLE when TABLE follows. Raises the dispatch errors above (30146 for no token).
TKVRStatementKind ReadStatementKind(TKVRLexer& Lexer);

class TKVRSQLProcessor : public IKVRSQLProcessor {
public:
    explicit TKVRSQLProcessor(IKVRQuery* AQuery);
    ~TKVRSQLProcessor() override;
    TKVRSQLProcessor(const TKVRSQLProcessor&) = delete;
    TKVRSQLProcessor& operator=(const TKVRSQLProcessor&) = delete;

    // ---- IKVRSQLProcessor ----
    // The script ends at its first zero byte, if any.
    void SetSQLText(std::string_view Text) override { SQLText.assign(Text.substr(0, Text.find('\0'))); }
    void ClearParams() override { Params.Clear(); }
    TKVRVariant& AddParam(const std::string& Name) override;
    void SetRequestLive(bool Value) override { RequestLive = Value; }
    void SetInMemory(bool Value) override { InMemory = Value; }
    // Splits the text and binds the parameters anew (their values at this moment), then parses and runs
    // each statement in turn; the last statement's result cursor moved to its first row, or nil.
    TKVRCursor* Execute() override;
    void ExecSQL() override { Execute(); }
    bool ReadOnly() const override { return FReadOnly; }
    TKVRDatabase* ResultDatabase() const override;
    std::int64_t RowsAffected() const override { return FRowsAffected; }

    // The statement of the last command run, or of the one being run; nil before a run.
    TKVRSQLCommand* CurrentStatement() const { return FCommand.get(); }

    IKVRQuery* const Query;  // not owned
    std::string SQLText;
    TKVRSQLParams Params;
    bool RequestLive = false;
    bool InMemory = false;

private:
    // The next command's statement, parsed, in FCommand (the previous one freed); False at the end of the
    // script. 30145 for a text without any command.
    bool ParseNextStatement();

    std::unique_ptr<TKVRLexer> FLexer;
    std::unique_ptr<TKVRSQLCommand> FCommand;  // at most one statement lives
    bool FCommandChangesRows = false;          // FCommand is an INSERT, UPDATE or DELETE
    std::int64_t FRowsAffected = 0;
    bool FReadOnly = false;
};

// The processor the query component makes; it adds nothing.
class TKVRLocalSQLProcessor final : public TKVRSQLProcessor {
public:
    using TKVRSQLProcessor::TKVRSQLProcessor;
};

// Registers the SQL engine with the layers below it: the expression engine (RegisterExpressionEngine), the
// statement engine that sub-queries reach, and the SQL processor factory of the query component. Idempotent
// and safe to call from any thread; what it registers lives until the process ends.
void RegisterSQLEngine();
