#pragma once
// The statement base: one parsed SQL statement over one command of a lexer, and the parsing routines every
// statement shares (the token under the cursor, expected tokens, name lists, field lists, table references
// with their database file, MEMORY, alias and password), the opening of a table a statement names, and the
// store of a value into a dataset field.
//
// A statement object exists only fully parsed: CreateStatement constructs it and runs its Parse. The class
// is the statement's kind. Statements reach storage only through the table and database components.
//
// A table reference, as ParseTableName reads it:
//   [MEMORY] [file "."] name [[AS] alias] [PASSWORD 'password' | PASSWORD :param]
// where file names a database file, opened through a private work database (OpenTable), and a parameter
// stands for its value as a text wherever a name may stand.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRQueryInterfaces.h"
#include "engine/components/KVRTable.h"
#include "engine/sql/KVRLexer.h"
#include "engine/sql/KVRSQLProcessor.h"

class TKVRAO;
class TKVRCursor;
class TKVRTableReference;
namespace host {
class TField;
}

// A set of token kinds: bit n stands for kind n.
using TKVRTokenTypes = std::uint16_t;

constexpr TKVRTokenTypes TokenKinds(std::initializer_list<TKVRTokenType> Kinds) {
    TKVRTokenTypes Set = 0;
    for (TKVRTokenType K : Kinds) Set = static_cast<TKVRTokenTypes>(Set | (1u << K));
    return Set;
}
constexpr bool InKinds(TKVRTokenTypes Set, TKVRTokenType Kind) { return (Set >> Kind) & 1u; }
// Whether Token's kind is in Set; an operator sign, lexically a word, is never a name.
inline bool IsTokenOf(TKVRTokenTypes Set, const TToken& Token) {
    return InKinds(Set, Token.TokenType) && !IsOperatorSign(Token);
}

constexpr TKVRTokenTypes NameKinds = TokenKinds({tktString, tktQuotedString, tktBracketedString});
constexpr TKVRTokenTypes NameOrParamKinds = NameKinds | TokenKinds({tktParameter});
constexpr TKVRTokenTypes NameOrWordKinds = NameKinds | TokenKinds({tktReservedWord});
constexpr TKVRTokenTypes TableNameKinds = NameKinds | TokenKinds({tktReservedWord, tktParameter});
constexpr TKVRTokenTypes PasswordKinds = TokenKinds({tktQuotedString, tktParameter});

// The message texts the statement parsers share.
inline constexpr std::string_view TextBlankCommand = "Blank SQL command";
inline constexpr std::string_view TextUnexpectedEnd = "Unexpected end of SQL command found at line %d, column %d";
inline constexpr std::string_view TextEndExpected = "End of SQL command expected, but '%s' found at line %d, column %d";
inline constexpr std::string_view TextTokenExpected = "Token '%s' expected, but '%s' found at line %d, column %d";
inline constexpr std::string_view TextUnexpectedToken = "Unexpected token '%s' found at line %d, column %d";
inline constexpr std::string_view TextFieldNameExpected =
    "Field name expected, but expression '%s...' found at line %d, column %d";
inline constexpr std::string_view TextTableNameExpected = "Table name expected, but '%s' found at line %d, column %d";

// A table a statement names, not yet opened, and the private work database it is reached through when the
// statement named a database file (nil otherwise). The table goes first, then its database, on every path.
struct TKVRStatementTable {
    host::TComponentPtr<TKVRDatabase> Database;
    host::TComponentPtr<TKVRTable> Table;  // declared last: destroyed first

    TKVRStatementTable() = default;
    TKVRStatementTable(TKVRStatementTable&&) noexcept = default;
    TKVRStatementTable& operator=(TKVRStatementTable&& Other) noexcept {
        Free();
        Database = std::move(Other.Database);
        Table = std::move(Other.Table);
        return *this;
    }
    ~TKVRStatementTable() { Free(); }
    void Free() noexcept {
        Table.reset();
        Database.reset();
    }
};

class TKVRSQLCommand {
public:
    TKVRSQLCommand(TKVRLexer& Lexer, IKVRQuery* Query);
    virtual ~TKVRSQLCommand();
    TKVRSQLCommand(const TKVRSQLCommand&) = delete;
    TKVRSQLCommand& operator=(const TKVRSQLCommand&) = delete;

    // Parses the statement from the lexer's current command, starting at its current token.
    virtual void Parse() = 0;
    // Runs the statement. OpenResult asks for a result dataset, RequestLive for a live one; ReadOnly receives
    // whether the result may not be edited; OuterAO and OuterCursor are the enclosing statement's operator
    // and cursor when the statement is a sub-query (nil otherwise).
    virtual void Execute(IKVRQuery* Query, bool OpenResult, bool RequestLive, bool& ReadOnly, TKVRAO* OuterAO,
                         TKVRCursor* OuterCursor) = 0;
    // The result's cursor and table; nil for a statement without rows.
    virtual TKVRCursor* GetResultCursor() { return nullptr; }
    virtual TKVRTable* GetResultTable() { return nullptr; }

    std::int64_t RowsAffected() const { return FRowsAffected; }
    // The statement named its target table with MEMORY.
    bool InMemoryTarget() const { return FInMemoryTarget; }

    // ---- the parsing routines every statement shares ----
    // The lexer's current token (GetCurrentToken) or the next one (GetNextToken) into CurrentToken; true
    // when there was one.
    bool GetCurrentToken();
    bool GetNextToken();
    // Advances one token. At the end of the command: False when Code is -1, else 30161 at the last token.
    // Then, unless Kinds is empty or Code is -1, the token must be of Kinds (IsTokenOf): else Code with
    // Format, formatted with the token's text, line and column. An empty Kinds accepts any token but not the
    // end.
    bool ExpectNextToken(TKVRTokenTypes Kinds, std::int32_t Code, std::string_view Format);
    // Names separated by "," into List, from the current token on; the token after the last name stays
    // current. 10408 when the current token is no name, 10407 for a "," at the end, 10406 for a "," followed
    // by anything but a name.
    void ParseNameList(std::vector<std::string>& List);
    // Field references separated by "," into Fields: each a value expression that is a plain field (10409
    // otherwise); after a "," a name or a word must follow (10410).
    void ParseFieldList(TKVRFields& Fields);
    // The names of a base table reference (KVRSQLSelect) at the current token; the token after it stays
    // current. 30230 / 30231 when no table name stands where one must, 30238 for a password that is neither
    // quoted nor a parameter. Without AliasAllowed no alias is read: what stands there stays current.
    void ParseTableName(TKVRTableReference& Reference, bool AliasAllowed = true);
    // An alias: AS and a name or parameter (30177 otherwise), or a bare word, bracketed name or parameter (a
    // quoted text is an alias only after AS). True when one was read (and the token after it is current);
    // otherwise Alias is left as it is.
    bool ParseAlias(std::string& Alias);
    // The statement must end here: a token left raises Code with "End of SQL command expected, but '%s'
    // found at line %d, column %d".
    void CheckEndOfCommand(std::int32_t Code);
    // The text of a name token; a parameter's value as a text.
    std::string NameText(const TToken& Token) const;
    // Code formatted with the current token's text, line and column (the last token's position, and an
    // empty text, at the end of the command); Texts go before the token's text.
    [[noreturn]] void RaiseAtToken(std::int32_t Code, std::string_view Format,
                                   std::initializer_list<std::string> Texts = {});
    // Code formatted with the line and column of the current token, or of the last one at the end.
    [[noreturn]] void RaiseAtEnd(std::int32_t Code, std::string_view Format);
    // Format with the current token's text, line and column, as RaiseAtToken formats it, for an error built
    // otherwise (a code of four digits keeps its zero in the message).
    std::string FormatAtToken(std::string_view Format) const;

    // ---- tables ----
    // A table component for TableName, closed: in the query's database, or, when DatabaseFileName is not
    // empty, in a private work database on that file (WorkPrefix and a GUID, silent, with Password and the
    // query database's MultiUser and DisableTempFiles). InMemory (or the query's InMemory) names "MEMORY".
    static TKVRStatementTable OpenTable(IKVRQuery* Query, const std::string& DatabaseFileName,
                                        const std::string& TableName, const std::string& Password, bool InMemory,
                                        const char* WorkPrefix = "TEMP_DB");
    static void FreeTable(TKVRStatementTable& Table) noexcept { Table.Free(); }
    // A statement that changes Table refuses a table of another database file while the query's database
    // is in a transaction (38803): the work database would commit on its own, outside the transaction.
    static void CheckChangeAllowed(IKVRQuery* Query, const TKVRStatementTable& Table);
    // The same rule for table TableName of database file DatabaseFileName (none when empty).
    static void CheckChangeAllowed(IKVRQuery* Query, const std::string& DatabaseFileName, const std::string& TableName);

    TKVRLexer& Lexer;
    TToken CurrentToken;  // the statement's copy of the token under the lexer's cursor
    IKVRQuery* Query;

protected:
    std::int64_t FRowsAffected = 0;
    bool FInMemoryTarget = false;

private:
    // Line and column for a message: the current token's, or the last token's of the command at its end.
    void Where(std::int32_t& Line, std::int32_t& Column) const;
};

// Whether Failure refuses what another connection holds (a table or record lock, a table it has open
// exclusively, a record it changed since it was read), as opposed to a table that is gone or broken or a
// value refused: only such a failure may pass when tried again.
bool IsLockConflict(const std::exception_ptr& Failure);

// A new statement of class T over the lexer's current command, parsed; a statement that fails to parse is
// freed at once.
template <class T>
std::unique_ptr<T> CreateStatement(TKVRLexer& Lexer, IKVRQuery* Query) {
    auto S = std::make_unique<T>(Lexer, Query);
    S->Parse();
    return S;
}

// Stores Value into Field, a field of a host dataset in insert or edit state:
//   nil                                  30359 "Value is Null"
//   NULL                                 the field is cleared
//   ftSmallint, ftWord, ftInteger,       the value as an integer (a fraction truncated); a value beyond the
//   ftAutoInc, ftLargeint                kind's range raises 30051, never keeping its low bytes
//   ftDate, ftTime, ftDateTime,          the value as a date, a time or a date-time (a time of day into a
//   ftTimeStamp                          date-time lies on the host's day zero)
//   ftMemo, ftFmtMemo, a wide memo       a text without its terminator: 8-bit through the code page, a wide
//                                        memo in UTF-16; a BLOB value its bytes; another value its text
//   ftBlob, ftGraphic                    a BLOB value's data bytes, a text as its 8-bit text
//   ftString, ftFixedChar, ftGuid,       the value as a text; one longer than the field raises 37700 and is
//   ftWideString                         never cut
//   ftBytes, ftVarBytes                  a BYTES, VARBYTES or BLOB value's bytes
//   any other kind                       the value as a host variant (a memo value as its text)
void AssignVariantToField(const TKVRVariant* Value, host::TField& Field);

// CopyFieldValue from Source into Dest, but a text longer than a text field Dest can hold is refused as
// AssignVariantToField refuses it (37700 naming the field), never cut.
void CopyFieldValueChecked(const host::TField& Source, host::TField& Dest);
