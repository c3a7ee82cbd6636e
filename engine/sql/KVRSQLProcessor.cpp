/*
 * Turns an SQL script into statements and runs them. Execute builds a fresh lexer over SQLText and
 * Params. ParseNextStatement then reads each command's first words through ReadStatementKind and
 * builds the matching statement object in FCommand, which Execute runs before parsing the next
 * command. FCommand holds one statement at a time, so each parse frees the one before and only the
 * last statement can hand back a result cursor. The lexer must outlive the statement that reads
 * it, so FCommand is always reset before FLexer. RegisterSQLEngine connects the expression engine,
 * a statement engine for sub-queries and the processor factory to the layers below.
 */
#include "engine/sql/KVRSQLProcessor.h"

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressionEngine.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRSQLCommand.h"
#include "engine/sql/KVRSQLDDL.h"
#include "engine/sql/KVRSQLDML.h"
#include "engine/sql/KVRSQLSelect.h"
#include "engine/sql/KVRSQLTransactions.h"
#include "engine/storage/KVRCursor.h"

namespace {

// Code formatted with Token's text, line and column.
[[noreturn]] void RaiseAt(std::int32_t Code, std::string_view Format, const TToken& Token) {
    // The three values fill the format's placeholders in order: the token's text for '%s', then
    // its line and column for the two '%d'.
    throw EKVRException::Fmt(Code, Format, {Token.Text, Token.Line, Token.Column});
}

// Moves to the word after a CREATE, DROP, ALTER or RENAME at First; EndCode when there is none.
void ReadObjectWord(TKVRLexer& Lexer, const TToken& First, TToken& Second, std::int32_t EndCode) {
    // A failed read means the command ends right after First. The error then carries First's line
    // and column, because there is no second token whose position could be shown.
    if (!Lexer.GetNextToken(Second))
        throw EKVRException::Fmt(EndCode, TextUnexpectedEnd, {First.Line, First.Column});
}

}  // namespace

TKVRStatementKind ReadStatementKind(TKVRLexer& Lexer) {
    TToken First;
    // Nothing readable at the current position is reported as a blank command, before any keyword
    // is looked at.
    if (!Lexer.GetCurrentToken(First)) throw EKVRException(errBlankCommand, std::string(TextBlankCommand));
    // The parenthesis is not consumed: the query parser starts on it and reads the parenthesised
    // query expression itself.
    if (First.TokenType == tktLeftParenthesis) return TKVRStatementKind::Query;
    if (First.TokenType != tktReservedWord)
        RaiseAt(errStatementWordExpected, "SQL token expected, but '%s' found at line %d, column %d", First);
    // Second is shared by the CREATE, DROP, ALTER and RENAME cases, which each read one more word
    // into it.
    TToken Second;
    switch (First.KeywordId) {
    case kwSELECT: return TKVRStatementKind::Query;
    case kwINSERT: return TKVRStatementKind::Insert;
    case kwUPDATE: return TKVRStatementKind::Update;
    case kwDELETE: return TKVRStatementKind::Delete;
    case kwTRUNCATE: return TKVRStatementKind::TruncateTable;
    case kwSTART: return TKVRStatementKind::StartTransaction;
    case kwCOMMIT: return TKVRStatementKind::Commit;
    case kwROLLBACK: return TKVRStatementKind::Rollback;
    case kwCREATE:
        ReadObjectWord(Lexer, First, Second, errCreateObjectEnd);
        if (IsReservedWord(Second, kwTABLE)) return TKVRStatementKind::CreateTable;
        if (IsReservedWord(Second, kwUNIQUE) || IsReservedWord(Second, kwINDEX)) return TKVRStatementKind::CreateIndex;
        // RaiseAt never returns, so this case cannot fall through into the DROP case below.
        RaiseAt(errCreateObjectType, "Object type keyword expected, but '%s' found at line %d, column %d", Second);
    case kwDROP:
        ReadObjectWord(Lexer, First, Second, errDropObjectEnd);
        if (IsReservedWord(Second, kwTABLE)) return TKVRStatementKind::DropTable;
        if (IsReservedWord(Second, kwINDEX)) return TKVRStatementKind::DropIndex;
        RaiseAt(errDropObjectType, "Object type keyword expected, but '%s' found at line %d, column %d", Second);
    case kwALTER:
        ReadObjectWord(Lexer, First, Second, errAlterObjectEnd);
        if (IsReservedWord(Second, kwTABLE)) return TKVRStatementKind::AlterTable;
        RaiseAt(errAlterObjectType, "Object type keyword expected, but '%s' found at line %d, column %d", Second);
    case kwRENAME:
        ReadObjectWord(Lexer, First, Second, errRenameObjectEnd);
        // TABLE is optional after RENAME. Skipping it leaves "RENAME TABLE x" and "RENAME x" both
        // standing on x when the rename parser starts.
        if (IsReservedWord(Second, kwTABLE)) Lexer.GetNextToken(Second);
        return TKVRStatementKind::RenameTable;
    default:
        RaiseAt(errUnknownStatement, "SQL token expected, but '%s' found at line %d, column %d", First);
    }
}

// ---- select-list items -----------------------------------------------------------------------------------------

TKVRSelectListItem::TKVRSelectListItem() = default;
TKVRSelectListItem::~TKVRSelectListItem() = default;
TKVRSelectListItem::TKVRSelectListItem(TKVRSelectListItem&& Other) noexcept = default;
TKVRSelectListItem& TKVRSelectListItem::operator=(TKVRSelectListItem&& Other) noexcept = default;

// Every field is copied except Expression. Raising when the source owns an expression keeps a copy
// from silently becoming an item whose IsExpression is set but which has no expression.
TKVRSelectListItem::TKVRSelectListItem(const TKVRSelectListItem& Other)
    : TableName(Other.TableName),
      AllFields(Other.AllFields),
      FieldName(Other.FieldName),
      IsExpression(Other.IsExpression),
      Duplicate(Other.Duplicate),
      Alias(Other.Alias) {
    if (Other.Expression)
        throw EKVRException(errSelectItemCopied, "A select-list item that holds an expression cannot be copied");
}

TKVRSelectListItem& TKVRSelectListItem::operator=(const TKVRSelectListItem& Other) {
    // The copy is built into a temporary first and then moved in, so a copy that raises leaves
    // *this unchanged.
    if (this != &Other) *this = TKVRSelectListItem(Other);
    return *this;
}

// ---- the processor ---------------------------------------------------------------------------------------------

TKVRSQLProcessor::TKVRSQLProcessor(IKVRQuery* AQuery) : Query(AQuery) {}

TKVRSQLProcessor::~TKVRSQLProcessor() {
    // A statement reads its lexer: it goes first.
    FCommand.reset();
    FLexer.reset();
}

TKVRVariant& TKVRSQLProcessor::AddParam(const std::string& Name) {
    // The new parameter is returned as its variant so that the caller can store the value in
    // place. The name is what the lexer matches the parameter by.
    TKVRSQLParam* P = Params.AddParam();
    P->Name = Name;
    return *P;
}

bool TKVRSQLProcessor::ParseNextStatement() {
    // A text with no command at all is an error. Running past the last command of a non-empty
    // script is not: it returns False on the next line.
    if (FLexer->CommandCount() == 0) throw EKVRException(errBlankScript, std::string(TextBlankCommand));
    if (!FLexer->GetNextCommand()) return false;
    FCommand.reset();
    TToken First;
    // The first token is kept before ReadStatementKind moves the lexer, so the fallback error
    // below points at the command's first word.
    FLexer->GetCurrentToken(First);
    const TKVRStatementKind Kind = ReadStatementKind(*FLexer);
    // Remembered so that Execute can free a last statement that changed rows without asking its
    // type.
    FCommandChangesRows = Kind == TKVRStatementKind::Insert || Kind == TKVRStatementKind::Update ||
                          Kind == TKVRStatementKind::Delete;
    switch (Kind) {
    case TKVRStatementKind::Query: {
        // A statement refused for what follows it is freed at once, like one that fails to parse.
        std::unique_ptr<TKVRSQLUnion> S = CreateStatement<TKVRSQLUnion>(*FLexer, Query);
        S->CheckEndOfCommand(errSelectTrailingToken);
        FCommand = std::move(S);
        break;
    }
    case TKVRStatementKind::Insert:
        FCommand = CreateStatement<TKVRSQLInsert>(*FLexer, Query);
        break;
    case TKVRStatementKind::Update:
        FCommand = CreateStatement<TKVRSQLUpdate>(*FLexer, Query);
        break;
    case TKVRStatementKind::Delete:
        FCommand = CreateStatement<TKVRSQLDelete>(*FLexer, Query);
        break;
    case TKVRStatementKind::CreateTable:
        FCommand = CreateStatement<TKVRDDLCreateTable>(*FLexer, Query);
        break;
    case TKVRStatementKind::DropTable:
        FCommand = CreateStatement<TKVRDDLDropTable>(*FLexer, Query);
        break;
    case TKVRStatementKind::TruncateTable:
        FCommand = CreateStatement<TKVRDDLTruncateTable>(*FLexer, Query);
        break;
    case TKVRStatementKind::AlterTable:
        FCommand = CreateStatement<TKVRDDLAlterTable>(*FLexer, Query);
        break;
    case TKVRStatementKind::RenameTable:
        FCommand = CreateStatement<TKVRDDLRenameTable>(*FLexer, Query);
        break;
    case TKVRStatementKind::CreateIndex:
        FCommand = CreateStatement<TKVRDDLCreateIndex>(*FLexer, Query);
        break;
    case TKVRStatementKind::DropIndex:
        FCommand = CreateStatement<TKVRDDLDropIndex>(*FLexer, Query);
        break;
    case TKVRStatementKind::StartTransaction:
        FCommand = CreateStatement<TKVRSQLStartTransaction>(*FLexer, Query);
        break;
    case TKVRStatementKind::Commit:
        FCommand = CreateStatement<TKVRSQLCommit>(*FLexer, Query);
        break;
    case TKVRStatementKind::Rollback:
        FCommand = CreateStatement<TKVRSQLRollback>(*FLexer, Query);
        break;
    default:
        // A statement this build does not run yet.
        RaiseAt(errUnknownStatement, "SQL token expected, but '%s' found at line %d, column %d", First);
    }
    return true;
}

TKVRCursor* TKVRSQLProcessor::Execute() {
    // Counters and the old statement are cleared on every run. The statement is freed before the
    // lexer it was parsed from.
    FRowsAffected = 0;
    FReadOnly = false;
    FCommand.reset();
    FLexer.reset();
    FLexer = std::make_unique<TKVRLexer>(SQLText, false, &Params);
    while (ParseNextStatement()) {
        try {
            FCommand->Execute(Query, true, RequestLive, FReadOnly, nullptr, nullptr);
        } catch (...) {
            // The script stops here; what the statement holds (its tables, its result) goes with it.
            FCommand.reset();
            throw;
        }
        // Summed over every statement of the script, whatever each one reports. For example, an
        // INSERT of 3 rows followed by an UPDATE of 2 gives 5.
        FRowsAffected += FCommand->RowsAffected();
    }
    // A statement that changed rows has nothing to show and goes at once: it holds tables and the results
    // of its sub-queries until freed.
    if (FCommand && FCommandChangesRows) FCommand.reset();
    // A nil cursor results when no statement survives (the last one changed rows) or when the last
    // statement has no result cursor.
    TKVRCursor* Cursor = FCommand ? FCommand->GetResultCursor() : nullptr;
    if (Cursor) Cursor->First();
    return Cursor;
}

TKVRDatabase* TKVRSQLProcessor::ResultDatabase() const {
    // Nil when no statement survives or when the last statement has no result table; otherwise the
    // database that table belongs to.
    TKVRTable* Result = FCommand ? FCommand->GetResultTable() : nullptr;
    return Result ? Result->Database() : nullptr;
}

// ---- registration ----------------------------------------------------------------------------------------------

namespace {

class TSQLProcessorFactory final : public IKVRSQLProcessorFactory {
public:
    // Each query component gets its own processor, which keeps a pointer to that query but does
    // not own it.
    std::unique_ptr<IKVRSQLProcessor> CreateProcessor(IKVRQuery& Query) override {
        return std::make_unique<TKVRLocalSQLProcessor>(&Query);
    }
    std::vector<std::string> ParamNames(std::string_view Text) override { return TKVRLexer::ParameterNames(Text); }
};

class TStatementEngine final : public IKVRStatementEngine {
public:
    void GetQueryNames(const IKVRQuery& Query, std::string& DatabaseName, std::string& SessionName) override {
        DatabaseName = Query.QueryDatabaseName();
        SessionName = Query.QuerySessionName();
    }
    std::unique_ptr<IKVRSubselect> ParseSubselect(TKVRLexer& Lexer, IKVRQuery* Query) override {
        // The "::" selects the free function; without it, the call would name this member and call
        // itself.
        return ::ParseSubselect(Lexer, Query);
    }
};

}  // namespace

void RegisterSQLEngine() {
    RegisterExpressionEngine();
    // Made once and never freed: the layers below may reach them until the process ends.
    static IKVRStatementEngine* const StatementEngine = new TStatementEngine;
    RegisterStatementEngine(StatementEngine);
    static IKVRSQLProcessorFactory* const Factory = new TSQLProcessorFactory;
    RegisterSQLProcessorFactory(Factory);
}
