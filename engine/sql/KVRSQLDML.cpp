/*
 * Parses and runs INSERT, UPDATE and DELETE statements against engine tables. INSERT reads a
 * target with optional MEMORY, database name and PASSWORD, then either VALUES rows or a SELECT
 * whose rows pass through a temporary work table into the target. UPDATE and DELETE rebuild their
 * own tokens as an internal SELECT, run it to find the rows, fix those rows' bookmarks and then
 * change each row. Outside a transaction the changes run under a write lock and in one batch that
 * is aborted on failure; inside a transaction they run directly. A parsed SELECT is used up by
 * running and freed afterwards, so a later Execute parses it again from its recorded place.
 */
#include "engine/sql/KVRSQLDML.h"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRScopeExit.h"
#include "engine/foundation/KVRTypes.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRSQLSelect.h"
#include "engine/storage/KVRBase.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/KVRManagers.h"
#include "host/HostField.h"
#include "platform/SystemPolicy.h"

namespace {

// The four numbers come in RaiseValueCount's order: expected count, found count, then the line and
// column of the row or SELECT.
constexpr std::string_view TextValueCount =
    "Number of field names does not equal the number of field values: %d <> %d. Found at line %d, column %d";
constexpr std::string_view TextValueExpected = "Value expected, but '%s' found at line %d, column %d";
constexpr std::string_view TextParenOrComma = "')' or ',' symbol expected, but '%s' found at line %d, column %d";

// True only for a plain string token with exactly that text, which is how the parser sees a sign
// such as "=".
bool IsSign(const TToken& Token, std::string_view Sign) {
    return Token.TokenType == tktString && Token.Text == Sign;
}

// Narrows both counts to 32 bits for the message arguments and always throws.
[[noreturn]] void RaiseValueCount(std::size_t Expected, std::size_t Found, std::int32_t Line, std::int32_t Column) {
    throw EKVRException::Fmt(errInsertValueCount, TextValueCount,
                             {static_cast<std::int32_t>(Expected), static_cast<std::int32_t>(Found), Line, Column});
}

// The field of Table named Name; 38812 when there is none.
host::TField& FieldNamed(TKVRTable& Table, const std::string& Name) {
    // INSERT column lists and UPDATE columns are resolved through here before any row is touched,
    // so a misspelt column fails the statement with nothing changed.
    host::TField* F = Table.FindField(Name);
    if (!F)
        throw EKVRException::Fmt(errChangeColumnNotFound, "Column '%s' not found in table '%s'",
                                 {Name, Table.TableName()});
    return *F;
}

// The engine's name of the data type of Field, a field of an engine dataset.
std::string DataTypeNameOf(TKVRTable& Table, const host::TField& Field) {
    // FieldNo is 1-based and is checked against the cursor's projected field definitions, read at
    // FieldNo - 1. For example, FieldNo 3 reads definition 2. With no cursor, or with a number
    // outside 1..count, the name is "Unknown".
    const TKVRCursor* C = Table.Cursor();
    if (!C || Field.FieldNo() < 1 || Field.FieldNo() > C->ProjectedFieldDefs.GetCount()) return "Unknown";
    return std::string(DataTypeName(C->ProjectedFieldDefs.GetFieldDef(Field.FieldNo() - 1).DataType));
}

// Cancels an insert or edit that failed; the failure that led here is what the caller reports.
void CancelQuietly(TKVRTable& Table) noexcept {
    try {
        // Only an insert or edit in progress is cancelled, and any other state is left as it is.
        // Exceptions from Cancel are swallowed so that the exception the caller rethrows is not
        // replaced.
        if (Table.State() == host::dsInsert || Table.State() == host::dsEdit) Table.Cancel();
    } catch (...) {
    }
}

// A second table component on the table Result shows, for changes that must not move Result.
TKVRStatementTable OpenSameTable(TKVRTable& Result) {
    // The new component has no owner and copies Result's session, database, table name and
    // in-memory flag. It therefore opens the same table with its own cursor and position.
    // Ownership travels in the returned TKVRStatementTable.
    TKVRStatementTable T;
    T.Table = host::CreateOwnerless<TKVRTable>(nullptr);
    TKVRTable& Target = *T.Table;
    Target.SetSessionName(Result.SessionName());
    Target.SetDatabaseName(Result.DatabaseName());
    Target.SetTableName(Result.TableName());
    Target.SetInMemory(Result.InMemory());
    Target.Open();
    return T;
}

// Sleeps Ms with the table access a statement holds through Access left, so that other threads of the
// process finish their work meanwhile; the access is entered again before returning.
void SleepLeavingAccess(TKVRCursor& Access, std::int32_t Ms) {
    // Access is re-entered from a scope exit, so it is entered again even if Sleep throws. A
    // failure to re-enter is swallowed.
    Access.EndTableAccess();
    const TKVRScopeExit Enter([&Access]() noexcept {
        try {
            Access.BeginTableAccess();
        } catch (...) {
        }
    });
    platform::Sleep(Ms);
}

// The write lock and the edit-in-transaction lock a statement holds on its table while it changes rows
// outside a transaction. Given back when it goes (quietly: closing the table gives them back in any case).
class TWriteLocks {
public:
    // Holds only a reference, so Cursor must outlive this object.
    explicit TWriteLocks(TKVRCursor& Cursor) : FCursor(Cursor) {}
    ~TWriteLocks() { Release(); }
    TWriteLocks(const TWriteLocks&) = delete;
    TWriteLocks& operator=(const TWriteLocks&) = delete;

    // The write lock through the cursor's own attempts, which leave the database free while they sleep.
    bool LockInCursor() {
        // Tries is raised to at least 1, so a budget of zero still makes one attempt.
        const platform::TRetryBudget& B = platform::SystemPolicy().ChangeWriteLock;
        if (!FCursor.LockTable(ltWrite, std::max(B.Tries, 1), B.DelayMs, true)) return false;
        TakeEditLock();
        return true;
    }
    // The write lock by single tries; the statement's table access through Access is left while it sleeps
    // between them.
    bool LockLeavingAccess(TKVRCursor& Access) {
        const platform::TRetryBudget& B = platform::SystemPolicy().ChangeWriteLock;
        // Each pass makes one try with no wait. For example, with Tries 3, failing tries 1 and 2
        // each sleep DelayMs and a failing try 3 returns false: at most two sleeps. With Tries 0
        // or 1 there is a single try and no sleep.
        for (std::int32_t Try = 1;; ++Try) {
            if (FCursor.LockTable(ltWrite, 1, 0, true)) break;
            if (Try >= B.Tries) return false;
            SleepLeavingAccess(Access, B.DelayMs);
        }
        TakeEditLock();
        return true;
    }
    void Release() noexcept {
        // Only the locks recorded as taken are released, the edit lock before the write lock.
        // Clearing the flags makes the destructor's call after an explicit Release do nothing.
        if (FEdit) Unlock(ltTransactionEdit);
        if (FWrite) Unlock(ltWrite);
        FEdit = FWrite = false;
    }

private:
    // FWrite is set before the edit lock is tried, so the write lock is still released if that try
    // throws. The edit lock gets a single try with no wait; not getting it does not fail the
    // statement, and it is then simply not released.
    void TakeEditLock() {
        FWrite = true;
        FEdit = FCursor.LockTable(ltTransactionEdit, 1, 0, false);
    }
    void Unlock(TKVRTableLockType Type) noexcept {
        try {
            FCursor.UnlockTable(Type, false);
        } catch (...) {
        }
    }

    TKVRCursor& FCursor;
    // Set once the write lock is held; Release reads it.
    bool FWrite = false;
    // True only if the single edit-lock try succeeded.
    bool FEdit = false;
};

// Runs Change as one batch of Cursor: a failure, also of the batch's commit, takes the session's changes
// back and passes on.
template <class F>
void InBatch(TKVRCursor& Cursor, F&& Change) {
    Cursor.BeginBatch();
    try {
        Change();
    } catch (...) {
        // A failure of AbortBatch is swallowed so the rethrow passes on Change's own exception.
        try {
            Cursor.AbortBatch();
        } catch (...) {
        }
        throw;
    }
    Cursor.EndBatch();
}

// A cursor without a session counts as outside a transaction.
bool InTransaction(const TKVRCursor& Cursor) { return Cursor.Session && Cursor.Session->InTransaction; }

// The bookmarks of every row of Result, from its first: the rows a statement changes are fixed before it
// changes any, so a changed row is never met again.
std::vector<host::TBookmark> CollectRows(TKVRTable& Result) {
    // Leaves Result at Eof. An empty result gives an empty vector, and the statement then changes
    // nothing.
    std::vector<host::TBookmark> Rows;
    Result.First();
    while (!Result.Eof()) {
        Rows.push_back(Result.GetBookmark());
        Result.Next();
    }
    return Rows;
}

// A field of Value qualified by another name than the table's or its alias: the first one, or nil. A
// sub-query's fields are its own statement's.
const TKVRExprNodeField* ForeignField(const TKVRExpression& Value, const std::string& TableName,
                                      const std::string& Alias) {
    // Depth-first walk with an explicit stack. Null nodes and sub-query nodes are skipped together
    // with their children, and unqualified fields always pass. For example, in "UPDATE t x SET a =
    // y.b", the field y.b matches neither t nor x and is returned, while b, t.b and x.b are not.
    std::vector<const TKVRExprNode*> Pending{Value.Root.get()};
    while (!Pending.empty()) {
        const TKVRExprNode* N = Pending.back();
        Pending.pop_back();
        if (!N || dynamic_cast<const TKVRExprNodeSubquery*>(N)) continue;
        if (const auto* F = dynamic_cast<const TKVRExprNodeField*>(N)) {
            if (!F->TableName.empty() && !SameObjectName(F->TableName, TableName) &&
                (Alias.empty() || !SameObjectName(F->TableName, Alias)))
                return F;
            continue;
        }
        for (const auto& C : N->Children) Pending.push_back(C.get());
    }
    return nullptr;
}

// A token made for an internal command, at the position of the statement's own word it stands for.
TToken MakeToken(TKVRTokenType Type, TKVRKeywordId Keyword, std::string Text, std::int32_t Line, std::int32_t Column) {
    // Type and keyword are set as the lexer would set them, so the SELECT parser treats these
    // tokens like lexed ones. Line and Column make its errors point into the user's statement.
    TToken T;
    T.TokenType = Type;
    T.KeywordId = Keyword;
    T.Text = std::move(Text);
    T.Line = Line;
    T.Column = Column;
    return T;
}

}  // namespace

// ---- INSERT ----------------------------------------------------------------------------------------------------

TKVRSQLInsert::TKVRSQLInsert(TKVRLexer& ALexer, IKVRQuery* AQuery) : TKVRSQLCommand(ALexer, AQuery) {}

TKVRSQLInsert::~TKVRSQLInsert() = default;

void TKVRSQLInsert::Parse() {
    // Expected order: INSERT INTO [MEMORY] [database .] table [PASSWORD "pw"], then a column list,
    // VALUES, or a SELECT.
    if (!GetCurrentToken()) throw EKVRException(errInsertBlank, std::string(TextBlankCommand));
    if (!GetNextToken()) RaiseAtEnd(errInsertEnd, TextUnexpectedEnd);
    if (!IsReservedWord(CurrentToken, kwINTO)) RaiseAtToken(errInsertIntoExpected, TextTokenExpected, {"INTO"});
    ExpectNextToken(TableNameKinds, errInsertTableName, TextTableNameExpected);
    if (IsReservedWord(CurrentToken, kwMEMORY)) {
        FInMemoryTarget = true;
        ExpectNextToken(TableNameKinds, errInsertTableAfterMemory, TextTableNameExpected);
    }
    TargetTableName = NameText(CurrentToken);
    if (!GetNextToken()) RaiseAtEnd(errInsertEndAfterTable, TextUnexpectedEnd);
    if (CurrentToken.TokenType == tktDot) {
        // A dot means the first name was the database: for "INSERT INTO d.t", d moves to
        // TargetDatabaseName and t is read next.
        TargetDatabaseName = std::move(TargetTableName);
        ExpectNextToken(NameOrParamKinds, errInsertTableAfterDatabase, TextTableNameExpected);
        TargetTableName = NameText(CurrentToken);
        if (!GetNextToken()) RaiseAtEnd(errInsertEndAfterTable, TextUnexpectedEnd);
    }
    if (IsReservedWord(CurrentToken, kwPASSWORD)) {
        ExpectNextToken(PasswordKinds, errInsertPassword,
                        "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d");
        Password = NameText(CurrentToken);
        if (!GetNextToken()) RaiseAtEnd(errInsertEndAfterPassword, TextUnexpectedEnd);
    }
    if (CurrentToken.TokenType == tktLeftParenthesis) {
        TToken Next;
        // LookAhead peeks without consuming, so "(SELECT ..." is told apart from a column list
        // "(a, b)" by the token after the parenthesis.
        if (Lexer.LookAhead(Next) && IsReservedWord(Next, kwSELECT)) {
            GetNextToken();
            ParseSource();
            // The SELECT parser stops at its enclosing ')', and that ')' must be the current token
            // here.
            if (!GetCurrentToken() || CurrentToken.TokenType != tktRightParenthesis)
                RaiseAtEnd(errInsertSelectParen, "Missing symbol ')' at line %d, column %d");
            GetNextToken();
            CheckEndOfCommand(errInsertTrailingToken);
            return;
        }
        ParseColumns();
    }
    if (IsReservedWord(CurrentToken, kwVALUES)) {
        ParseValues();
        CheckEndOfCommand(errInsertTrailingToken);
        return;
    }
    // A SELECT, in parentheses or not; nothing at all inserts nothing.
    const bool Known = CurrentToken.TokenType == tktNone || CurrentToken.TokenType == tktLeftParenthesis ||
                       CurrentToken.TokenType == tktRightParenthesis || IsReservedWord(CurrentToken, kwSELECT);
    // Any other token after the columns or the table, such as a stray name, is reported as an
    // unexpected end.
    if (!Known) RaiseAtEnd(errInsertEndAfterColumns, TextUnexpectedEnd);
    // Each parenthesis is skipped only if present, so "(SELECT ...)", "SELECT ..." and a bare end
    // of command all reach CheckEndOfCommand.
    if (CurrentToken.TokenType == tktLeftParenthesis) GetNextToken();
    if (IsReservedWord(CurrentToken, kwSELECT)) {
        ParseSource();
        // Refreshes CurrentToken after the nested parser has moved the shared lexer.
        GetCurrentToken();
    }
    if (CurrentToken.TokenType == tktRightParenthesis) GetNextToken();
    CheckEndOfCommand(errInsertTrailingToken);
}

void TKVRSQLInsert::ParseSource() {
    // The SELECT's position and lexer place are kept so that Execute can parse it again from the
    // same token and report count errors at it.
    SourceLine = CurrentToken.Line;
    SourceColumn = CurrentToken.Column;
    SourceCommand = Lexer.CurrentCommand();
    SourceTokenNo = Lexer.GetCurrentTokenNo();
    SourceSelect = CreateStatement<TKVRSQLSelect>(Lexer, Query);
}

void TKVRSQLInsert::ParseColumns() {
    for (;;) {
        // A name is read after each '(' or ','. Names are kept as typed and are only resolved
        // against the table in Execute.
        if (!GetNextToken() || !IsTokenOf(NameOrWordKinds, CurrentToken))
            throw EKVRException(errInsertFieldName,
                                FormatAtToken("Field name expected, but '%s' found at line %d, column %d"));
        Columns.push_back(CurrentToken.Text);
        if (!GetNextToken() || (CurrentToken.TokenType != tktComma && CurrentToken.TokenType != tktRightParenthesis))
            RaiseAtToken(errInsertColumnSeparator, TextParenOrComma);
        if (CurrentToken.TokenType == tktRightParenthesis) break;
    }
    // A column list must be followed by something, such as VALUES or a SELECT.
    if (!GetNextToken()) RaiseAtEnd(errInsertEndAfterColumns, TextUnexpectedEnd);
}

void TKVRSQLInsert::ParseValues() {
    if (!GetNextToken() || CurrentToken.TokenType != tktLeftParenthesis)
        RaiseAtToken(errInsertValuesParen, "'(' symbol expected, but '%s' found at line %d, column %d");
    for (;;) {
        TValueRow Row;
        // A row's position is that of its '(' and is used for its count error.
        Row.Line = CurrentToken.Line;
        Row.Column = CurrentToken.Column;
        for (;;) {
            if (!GetNextToken()) RaiseAtEnd(errInsertEndInValues, TextUnexpectedEnd);
            auto E = std::make_unique<TKVRExpression>();
            // The expression parser moves the shared lexer, and GetCurrentToken picks up the token
            // where it stopped.
            E->ParseValueExpression(Query, Lexer);
            GetCurrentToken();
            if (!E->Root) RaiseAtToken(errInsertEmptyValue, "Error parsing parameter '%s' at line %d, column %d");
            Row.Values.push_back(std::move(E));
            // Reaching the end inside a row is an error, because every row must close with ')'.
            if (CurrentToken.TokenType == tktNone) RaiseAtEnd(errInsertEndInValues, TextUnexpectedEnd);
            if (CurrentToken.TokenType == tktRightParenthesis) break;
            if (CurrentToken.TokenType != tktComma) RaiseAtToken(errInsertValueSeparator, TextParenOrComma);
        }
        // Every row names its values' columns: a row of another length is refused before anything runs.
        if (!Columns.empty() && Row.Values.size() != Columns.size())
            RaiseValueCount(Columns.size(), Row.Values.size(), Row.Line, Row.Column);
        Rows.push_back(std::move(Row));
        // The rows end at the first token after a ')' that is not a comma, and that token is left
        // for CheckEndOfCommand.
        if (!GetNextToken() || CurrentToken.TokenType != tktComma) return;
        if (!GetNextToken() || CurrentToken.TokenType != tktLeftParenthesis)
            RaiseAtToken(errInsertValuesParen, "'(' symbol expected, but '%s' found at line %d, column %d");
    }
}

std::vector<host::TField*> TKVRSQLInsert::TargetFields(TKVRTable& Target, std::size_t Count) const {
    std::vector<host::TField*> Fields;
    Fields.reserve(Count);
    for (std::size_t I = 0; I < Count; ++I)
        Fields.push_back(Columns.empty() ? &Target.Fields()[static_cast<std::int32_t>(I)] : &FieldNamed(Target, Columns[I]));
    return Fields;
}

void TKVRSQLInsert::Execute(IKVRQuery* AQuery, bool, bool, bool& ReadOnly, TKVRAO*, TKVRCursor*) {
    FRowsAffected = 0;
    // Running moves the SELECT's conditions into its operators: a second run parses it again. Its tables
    // and results go once the rows are in.
    if (SourceTokenNo >= 0 && !SourceSelect) {
        // The lexer is taken back to the SELECT's first token as recorded by ParseSource, while
        // Keep holds the lexer's current place.
        const TLexerPlace Keep(Lexer);
        TLexerPlace::GoTo(Lexer, SourceCommand, SourceTokenNo);
        SourceSelect = CreateStatement<TKVRSQLSelect>(Lexer, Query);
    }
    // Runs on every exit, including failures, so the next Execute always parses the SELECT again.
    const TKVRScopeExit FreeSource([this]() noexcept { SourceSelect.reset(); });
    TKVRStatementTable Target = OpenTable(AQuery, TargetDatabaseName, TargetTableName, Password, FInMemoryTarget);
    // Permission is checked before the table is opened and before any source row is read.
    CheckChangeAllowed(AQuery, Target);
    Target.Table->Open();
    if (SourceSelect)
        InsertSelectedRows(AQuery, ReadOnly, *Target.Table);
    else
        InsertValueRows(*Target.Table);
    Target.Table->Close();
}

void TKVRSQLInsert::InsertValueRows(TKVRTable& Target) {
    // Widest is the longest row. Without a column list, rows may differ in length and each fills
    // the leading fields. For example, on a table of 3 fields, rows (1,2) and (1,2,3) give Widest
    // 3 and the first row leaves the third field as Insert set it. A row of 4 values is refused
    // before any insert.
    std::size_t Widest = 0;
    for (const TValueRow& Row : Rows) {
        if (Columns.empty() && Row.Values.size() > static_cast<std::size_t>(Target.FieldCount()))
            RaiseValueCount(static_cast<std::size_t>(Target.FieldCount()), Row.Values.size(), Row.Line, Row.Column);
        Widest = std::max(Widest, Row.Values.size());
    }
    const std::vector<host::TField*> Fields = TargetFields(Target, Columns.empty() ? Widest : Columns.size());
    // No lock and no batch: each row's Post commits by itself outside a transaction.
    for (TValueRow& Row : Rows) {
        Target.Insert();
        try {
            for (std::size_t J = 0; J < Row.Values.size(); ++J) {
                host::TField& Field = *Fields[J];
                const TKVRVariant* Value = Row.Values[J]->GetValue(true);
                // A null value fails the row; the message names the field and its engine data
                // type.
                if (!Value)
                    throw EKVRException::Fmt(errInsertValueUndefined, "Parameter Value undefined (FieldName='%s', Type='%s')",
                                             {Field.FieldName(), DataTypeNameOf(Target, Field)});
                AssignVariantToField(Value, Field);
            }
            Target.Post();
        } catch (...) {
            // Only the failing row is cancelled. Rows already posted stay, and FRowsAffected still
            // counts them.
            CancelQuietly(Target);
            throw;
        }
        ++FRowsAffected;
    }
}

void TKVRSQLInsert::InsertSelectedRows(IKVRQuery* AQuery, bool& ReadOnly, TKVRTable& Target) {
    // The SELECT's rows are read whatever result the caller asked of the INSERT.
    SourceSelect->Execute(AQuery, true, false, ReadOnly, nullptr, nullptr);
    TKVRTable& Source = *SourceSelect->GetResultTable();
    const auto Width = static_cast<std::size_t>(Source.FieldCount());
    // Without columns the SELECT may be narrower than the table, filling the leading fields; with
    // columns the widths must match exactly. For example, columns (a, b) with a 3-column SELECT
    // raise "2 <> 3" at the SELECT's position.
    if (Columns.empty() ? Width > static_cast<std::size_t>(Target.FieldCount()) : Width != Columns.size())
        RaiseValueCount(Columns.empty() ? static_cast<std::size_t>(Target.FieldCount()) : Columns.size(), Width,
                        SourceLine, SourceColumn);
    const std::vector<host::TField*> Fields = TargetFields(Target, Width);

    // The rows are copied into a work table first: the SELECT may read the very table they go into.
    host::TComponentPtr<TKVRTable> Work = host::CreateOwnerless<TKVRTable>(nullptr);
    TKVRDatabase* Db = AQuery ? AQuery->QueryDatabase() : nullptr;
    Work->SetSessionName(AQuery ? AQuery->QuerySessionName() : std::string());
    // The work table is temporary and has a unique name. Temp files are disabled when the query
    // runs in memory or the database forbids them.
    Work->SetTemporary(true);
    Work->SetNoTempFiles((AQuery && AQuery->QueryInMemory()) || (Db && Db->DisableTempFiles()));
    Work->SetTableName(MakeUniqueName("TmpTableForInsert"));
    // On every exit, including failures, the work table is closed and deleted if it exists; errors
    // while doing so are swallowed.
    const TKVRScopeExit Drop([&Work]() noexcept {
        try {
            Work->Close();
            if (Work->Exists()) Work->DeleteTable();
        } catch (...) {
        }
    });
    {
        const TKVRSilentDatabase Silent(Db);
        Source.AdvIndexDefs().Clear();
        std::string Log;
        // On failure, Log is carried into the message.
        if (!Work->ImportTable(Source, Log))
            throw EKVRException::Fmt(errIntoImport, "Error importing table. Cannot copy data due to error: %s\r\n", {Log});
    }
    Work->Open();

    // Each work row is inserted and posted on its own. A failing row is cancelled, and its
    // exception ends the loop.
    const auto CopyRows = [&] {
        for (Work->First(); !Work->Eof(); Work->Next()) {
            Target.Insert();
            try {
                for (std::size_t I = 0; I < Width; ++I)
                    CopyFieldValueChecked(Work->Fields()[static_cast<std::int32_t>(I)], *Fields[I]);
                Target.Post();
            } catch (...) {
                CancelQuietly(Target);
                throw;
            }
            ++FRowsAffected;
        }
    };
    TKVRCursor& C = *Target.Cursor();
    // Inside a transaction the rows go straight in, with no lock or batch. A failure then leaves
    // FRowsAffected counting the rows already posted.
    if (InTransaction(C)) {
        CopyRows();
        return;
    }
    TWriteLocks Locks(C);
    // The lock is taken only after the SELECT has run and the work table is filled.
    if (!Locks.LockInCursor()) throw EKVRException(errInsertTableLocked, "Table is locked");
    try {
        InBatch(C, CopyRows);
    } catch (...) {
        // The aborted batch took every row back, so the count returns to 0.
        FRowsAffected = 0;
        throw;
    }
}

// ---- UPDATE and DELETE: the internal SELECT --------------------------------------------------------------------

TKVRSQLRowChange::TKVRSQLRowChange(TKVRLexer& ALexer, IKVRQuery* AQuery) : TKVRSQLCommand(ALexer, AQuery) {}

TKVRSQLRowChange::~TKVRSQLRowChange() = default;

void TKVRSQLRowChange::AddInternalToken(TKVRTokenType Type, TKVRKeywordId Keyword, std::string Text,
                                        std::int32_t Line, std::int32_t Column) {
    if (!InternalLexer) {
        // Created on the first synthesized token, with a single command that every later token is
        // appended to.
        InternalLexer = std::make_unique<TKVRLexer>(std::string(), false, nullptr);
        InternalLexer->AddCommand();
    }
    InternalLexer->AddToken(MakeToken(Type, Keyword, std::move(Text), Line, Column));
}

void TKVRSQLRowChange::CopyRestOfCommand() {
    // Copies from the current token to the end of the statement's command; a negative token number
    // counts as 0. The outer lexer is then moved past its last token, so the outer parser sees the
    // command as used up.
    const TSQLCommand& Own = Lexer.Command(Lexer.CurrentCommand());
    for (std::int32_t I = std::max(Lexer.GetCurrentTokenNo(), 0); I < Own.TokenCount(); ++I)
        InternalLexer->AddToken(Own.Tokens[static_cast<std::size_t>(I)]);
    Lexer.SetCurrentTokenNo(Own.TokenCount());
    GetCurrentToken();
}

void TKVRSQLRowChange::ParseInternalSelect(std::int32_t TrailingCode, const char* Statement) {
    // Rewinds to the first synthesized token before the SELECT is parsed.
    InternalLexer->SetCurrentTokenNo(0);
    InternalSelect = CreateStatement<TKVRSQLSelect>(*InternalLexer, Query);
    InternalSelect->CheckEndOfCommand(TrailingCode);
    // What the statement shows of its rows' source is checked here, before anything runs; the tree it runs
    // to has the last word (RunInternalSelect).
    const TKVRSQLSelect& S = *InternalSelect;
    // Refused here: "FROM a, b", a join or other non-table source, GROUP BY, HAVING, or an INTO
    // table.
    if (S.FromList.size() != 1 || S.FromList[0]->Kind != rkTable || S.GroupBy.Count() > 0 || S.Having ||
        !S.IntoTableName.empty())
        RaiseNotTable(Statement);
    TargetDatabaseName = S.FromList[0]->DatabaseName;
    TargetTableName = S.FromList[0]->TableName;
}

void TKVRSQLRowChange::RaiseNotTable(const char* Statement) {
    throw EKVRException::Fmt(errChangeSourceNotTable,
                             "%s changes the rows of one base table as they are: not those of a list of tables, a "
                             "join, a grouping, an INTO table or a condition on row numbers",
                             {Statement});
}

TKVRTable& TKVRSQLRowChange::RunInternalSelect(IKVRQuery* AQuery, const char* Statement, std::int32_t TrailingCode) {
    // Running moves the SELECT's conditions into its operators: a second run parses it again.
    if (!InternalSelect) ParseInternalSelect(TrailingCode, Statement);
    // The check uses the database and table names taken from the parsed FROM.
    CheckChangeAllowed(AQuery, TargetDatabaseName, TargetTableName);
    bool ResultReadOnly = false;
    InternalSelect->Execute(AQuery, true, true, ResultReadOnly, nullptr, nullptr);
    TKVRTable* Result = InternalSelect->GetResultTable();
    // The executed tree is checked again: its root must be a base table, and the result must have
    // a cursor.
    if (!Result || !InternalSelect->Root || !InternalSelect->Root->IsBaseTable || !Result->Cursor())
        RaiseNotTable(Statement);
    return *Result;
}

// ---- UPDATE ----------------------------------------------------------------------------------------------------

TKVRSQLUpdate::TKVRSQLUpdate(TKVRLexer& ALexer, IKVRQuery* AQuery) : TKVRSQLRowChange(ALexer, AQuery) {}

TKVRSQLUpdate::~TKVRSQLUpdate() {
    // The internal SELECT's tree reads the tables; it goes before the expressions bound to them.
    InternalSelect.reset();
}

// Only the target's own table name is removed as a prefix: "SET t.a = 1" on table t gives a. The
// alias is not removed.
std::string TKVRSQLUpdate::ParseColumn() {
    if (CurrentToken.TokenType == tktNone) RaiseAtEnd(errUpdateEndAfterComma, TextUnexpectedEnd);
    std::string Name = NameText(CurrentToken);
    TToken Next;
    if (SameObjectName(Name, TargetTableName) && Lexer.LookAhead(Next) && Next.TokenType == tktDot) {
        GetNextToken();
        if (!GetNextToken()) RaiseAtEnd(errUpdateEndAfterComma, TextUnexpectedEnd);
        Name = NameText(CurrentToken);
    }
    // Always moves past the name, so the caller sees '=', ',' or ')'.
    GetNextToken();
    return Name;
}

void TKVRSQLUpdate::Parse() {
    if (!GetCurrentToken()) throw EKVRException(errUpdateBlank, std::string(TextBlankCommand));
    ExpectNextToken(TableNameKinds, errUpdateTableName, TextTableNameExpected);
    const TToken TableToken = CurrentToken;
    TKVRTableReference Reference;
    // ParseTableName reads the name, alias, password and MEMORY, and leaves CurrentToken after
    // them.
    ParseTableName(Reference);
    TargetDatabaseName = Reference.DatabaseName;
    TargetTableName = Reference.TableName;
    Alias = Reference.Alias;
    Password = Reference.Password;
    FInMemoryTarget = Reference.InMemory;
    if (!IsReservedWord(CurrentToken, kwSET)) RaiseAtToken(errUpdateSetExpected, TextTokenExpected, {"SET"});
    GetNextToken();

    if (CurrentToken.TokenType == tktLeftParenthesis) {
        // Row form: "SET (a, b) = sub-query", where one sub-query row gives every listed column.
        RowForm = true;
        for (;;) {
            GetNextToken();
            Columns.push_back(ParseColumn());
            if (CurrentToken.TokenType == tktRightParenthesis) break;
            if (CurrentToken.TokenType != tktComma) RaiseAtToken(errUpdateRowParen, TextTokenExpected, {")"});
        }
        if (!GetNextToken() || !IsSign(CurrentToken, "=")) RaiseAtToken(errUpdateRowEquals, TextTokenExpected, {"="});
        GetNextToken();
        RowSourceLine = CurrentToken.Line;
        RowSourceColumn = CurrentToken.Column;
        RowSource = std::make_unique<TKVRExpression>();
        RowSource->ParseSubquery(Query, Lexer);
        GetCurrentToken();
        if (!RowSource->Root) RaiseAtToken(errUpdateValueExpected, TextValueExpected);
    } else {
        for (;;) {
            Columns.push_back(ParseColumn());
            if (!IsSign(CurrentToken, "=")) RaiseAtToken(errUpdateEqualsExpected, TextTokenExpected, {"="});
            GetNextToken();
            auto E = std::make_unique<TKVRExpression>();
            E->ParseValueExpression(Query, Lexer);
            GetCurrentToken();
            if (!E->Root) RaiseAtToken(errUpdateValueExpected, TextValueExpected);
            Values.push_back(std::move(E));
            // The list ends at WHERE or at the end of the command. WHERE and what follows are left
            // for the internal SELECT.
            if (CurrentToken.TokenType == tktNone || IsReservedWord(CurrentToken, kwWHERE)) break;
            if (CurrentToken.TokenType != tktComma) RaiseAtToken(errUpdateCommaExpected, TextTokenExpected, {","});
            if (!GetNextToken()) RaiseAtEnd(errUpdateEndAfterComma, TextUnexpectedEnd);
        }
    }
    // Any token other than WHERE left here is a trailing token, which CheckEndOfCommand reports.
    if (CurrentToken.TokenType != tktNone && !IsReservedWord(CurrentToken, kwWHERE))
        CheckEndOfCommand(errUpdateTrailingToken);
    // A value reads the row being changed: a field of another table is none of its columns.
    for (const auto& V : Values)
        if (const TKVRExprNodeField* F = ForeignField(*V, TargetTableName, Alias))
            throw EKVRException::Fmt(errChangeColumnNotFound, "Column '%s' not found in table '%s'",
                                     {F->TableName + "." + F->FieldName, TargetTableName});

    // SELECT * FROM [MEMORY] [file "."] table [alias] [PASSWORD password], then the statement's WHERE on.
    const std::int32_t L = TableToken.Line, C = TableToken.Column;
    // Every synthesized token carries the table token's position. For example, "UPDATE d.t x SET a
    // = 1 WHERE b > 2" becomes select * from "d" . t x followed by the statement's own WHERE b >
    // 2.
    AddInternalToken(tktReservedWord, kwSELECT, "select", L, C);
    AddInternalToken(tktString, kwNone, "*", L, C);
    AddInternalToken(tktReservedWord, kwFROM, "from", L, C);
    if (FInMemoryTarget) AddInternalToken(tktReservedWord, kwMEMORY, "memory", L, C);
    if (!TargetDatabaseName.empty()) {
        AddInternalToken(tktQuotedString, kwNone, TargetDatabaseName, L, C);
        AddInternalToken(tktDot, kwNone, ".", L, C);
    }
    AddInternalToken(tktString, kwNone, TargetTableName, L, C);
    if (!Alias.empty()) AddInternalToken(tktString, kwNone, Alias, L, C);
    if (!Password.empty()) {
        AddInternalToken(tktReservedWord, kwPASSWORD, "password", L, C);
        AddInternalToken(tktQuotedString, kwNone, Password, L, C);
    }
    // Tokens are copied only when a WHERE remains; otherwise the SELECT has no condition and
    // yields every row.
    if (CurrentToken.TokenType != tktNone) CopyRestOfCommand();
    ParseInternalSelect(errUpdateTrailingToken, "UPDATE");
}

void TKVRSQLUpdate::Execute(IKVRQuery* AQuery, bool, bool, bool&, TKVRAO*, TKVRCursor*) {
    FRowsAffected = 0;
    // The internal SELECT's tables go when the statement has run (after the second table and the locks).
    const TKVRScopeExit FreeSelect([this]() noexcept { InternalSelect.reset(); });
    TKVRTable& Result = RunInternalSelect(AQuery, "UPDATE", errUpdateTrailingToken);
    // Edits and posts happen on this second table, so Result stays a plain reading of the rows the
    // SELECT found.
    TKVRStatementTable Target = OpenSameTable(Result);
    TKVRCursor& ResultCursor = *Result.Cursor();
    TKVRCursor& TargetCursor = *Target.Table->Cursor();
    std::vector<host::TField*> Fields;
    Fields.reserve(Columns.size());
    // Columns are resolved against Target before any lock, so an unknown column fails with nothing
    // changed.
    for (const std::string& Name : Columns) Fields.push_back(&FieldNamed(*Target.Table, Name));
    // The values read the row of the target, where each row is changed.
    for (auto& V : Values) V->BindToCursor(&TargetCursor, nullptr, nullptr);
    if (RowSource) RowSource->BindToCursor(&TargetCursor, nullptr, nullptr);

    // Table access is held for the whole change and left on every exit. The lock waits and retry
    // sleeps leave it while they sleep.
    ResultCursor.BeginTableAccess();
    const TKVRScopeExit Leave([&ResultCursor]() noexcept {
        try {
            ResultCursor.EndTableAccess();
        } catch (...) {
        }
    });
    if (InTransaction(TargetCursor)) {
        UpdateRows(Result, *Target.Table, Fields);
        return;
    }
    const platform::TRetryBudget& Attempts = platform::SystemPolicy().UpdateAttempts;
    // Example with Tries 3: if attempt 1 fails on another connection's lock, the locks go at the
    // end of the block, the loop sleeps, and attempt 2 starts with fresh locks. A failure on
    // attempt 3, or any failure that is not a lock conflict, is rethrown.
    for (std::int32_t Attempt = 1;; ++Attempt) {
        {
            TWriteLocks Locks(TargetCursor);
            if (!Locks.LockLeavingAccess(ResultCursor)) throw EKVRException(errChangeTableLocked, "Table is locked");
            try {
                InBatch(TargetCursor, [&] { UpdateRows(Result, *Target.Table, Fields); });
                return;
            } catch (...) {
                // Only another connection's lock may give way before the next attempt.
                FRowsAffected = 0;
                if (Attempt >= Attempts.Tries || !IsLockConflict(std::current_exception())) throw;
            }
        }
        // Reached only after a lock-conflict failure; the locks are already given back here.
        SleepLeavingAccess(ResultCursor, Attempts.DelayMs);
    }
}

void TKVRSQLUpdate::UpdateRows(TKVRTable& Result, TKVRTable& Target, const std::vector<host::TField*>& Fields) {
    FRowsAffected = 0;
    // New holds all of a row's values, so every read happens before any field is assigned.
    std::vector<TKVRVariant> New(Columns.size());
    for (const host::TBookmark& Row : CollectRows(Result)) {
        // Bookmarks collected from Result are used on Target, which shows the same table.
        Target.GotoBookmark(Row);
        Target.Edit();
        try {
            // Every value comes from the row as the edit read it, before any assignment: "a = b, b = a" swaps.
            const std::uint8_t* Record = Target.CurrentRecordBuffer();
            if (RowForm) {
                RowSource->SetRecordBuffer(Record, false);
                RowSource->FetchRow();
                std::size_t Width = 0;
                while (RowSource->GetRowValue(static_cast<std::int32_t>(Width))) ++Width;
                if (Width != Columns.size()) RaiseValueCount(Columns.size(), Width, RowSourceLine, RowSourceColumn);
                for (std::size_t I = 0; I < Columns.size(); ++I)
                    New[I].Assign(*RowSource->GetRowValue(static_cast<std::int32_t>(I)), true);
            } else {
                for (std::size_t I = 0; I < Columns.size(); ++I) {
                    // Each value reads the record buffer the edit holds, which is taken before any
                    // assignment.
                    Values[I]->SetRecordBuffer(Record, false);
                    New[I].Assign(*Values[I]->GetValue(true), true);
                }
            }
            // Fields are assigned only after every new value has been read.
            for (std::size_t I = 0; I < Columns.size(); ++I) AssignVariantToField(&New[I], *Fields[I]);
            Target.Post();
        } catch (...) {
            CancelQuietly(Target);
            throw;
        }
        ++FRowsAffected;
    }
}

// ---- DELETE ----------------------------------------------------------------------------------------------------

TKVRSQLDelete::~TKVRSQLDelete() { InternalSelect.reset(); }

void TKVRSQLDelete::Parse() {
    GetCurrentToken();
    // The DELETE token's position is given to the synthesized tokens, so SELECT errors point at
    // it.
    const TToken Delete = CurrentToken;
    // Nothing after DELETE is an error.
    if (!GetNextToken()) RaiseAtEnd(errDeleteEnd, TextUnexpectedEnd);
    // The statement reads as "SELECT *" followed by what followed DELETE.
    AddInternalToken(tktReservedWord, kwSELECT, "select", Delete.Line, Delete.Column);
    AddInternalToken(tktString, kwNone, "*", Delete.Line, Delete.Column);
    // For example, "DELETE FROM t WHERE a = 1" becomes select * FROM t WHERE a = 1.
    CopyRestOfCommand();
    ParseInternalSelect(errDeleteTrailingToken, "DELETE");
}

void TKVRSQLDelete::Execute(IKVRQuery* AQuery, bool, bool, bool&, TKVRAO*, TKVRCursor*) {
    FRowsAffected = 0;
    const TKVRScopeExit FreeSelect([this]() noexcept { InternalSelect.reset(); });
    TKVRTable& Result = RunInternalSelect(AQuery, "DELETE", errDeleteTrailingToken);
    TKVRCursor& ResultCursor = *Result.Cursor();
    Result.First();
    // A result whose filter keeps the set of its records answers for a row from the row alone: deleting
    // other rows never changes which rows it shows, so rows go through it. Otherwise through a second
    // table, which shows every row.
    const TKVRRecordBitmap* Bitmap = ResultCursor.RecordBitmap.get();
    TKVRStatementTable Second;
    if (!(Bitmap && Bitmap->Active && Bitmap->KeepsAnswers)) Second = OpenSameTable(Result);
    // Target is Result itself when the bitmap keeps its answers. Either way every bookmark is
    // collected before the first delete.
    TKVRTable& Target = Second.Table ? *Second.Table : Result;
    TKVRCursor& TargetCursor = *Target.Cursor();

    ResultCursor.BeginTableAccess();
    const TKVRScopeExit Leave([&ResultCursor]() noexcept {
        try {
            ResultCursor.EndTableAccess();
        } catch (...) {
        }
    });
    const auto DeleteRows = [&] {
        FRowsAffected = 0;
        // A row is counted only after Delete has returned.
        for (const host::TBookmark& Row : CollectRows(Result)) {
            Target.GotoBookmark(Row);
            Target.Delete();
            ++FRowsAffected;
        }
    };
    // Inside a transaction the rows are deleted directly, with no lock or batch.
    if (InTransaction(TargetCursor)) {
        DeleteRows();
        return;
    }
    TWriteLocks Locks(TargetCursor);
    // Unlike UPDATE there is no retry loop: one round of lock tries, after which a failure in the
    // batch is final.
    if (!Locks.LockLeavingAccess(ResultCursor)) throw EKVRException(errChangeTableLocked, "Table is locked");
    try {
        InBatch(TargetCursor, DeleteRows);
    } catch (...) {
        // The aborted batch restored every deleted row, so the count returns to 0.
        FRowsAffected = 0;
        throw;
    }
}
