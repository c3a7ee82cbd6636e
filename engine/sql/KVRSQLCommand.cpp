/*
 * Reads parts of SQL statements from the lexer's token stream and turns values into host field
 * contents. The parsers share CurrentToken: each starts at the current token and leaves the token
 * after what it read current, so the caller tests that token next; past the end it is cleared to
 * tktNone. Every parse error carries the current token's text, line and column from Where.
 * OpenTable, CheckChangeAllowed and IsLockConflict serve the statements that open and change
 * tables, and AssignVariantToField writes a value into a host field, refusing numbers outside the
 * field's range and texts longer than its size.
 */
#include "engine/sql/KVRSQLCommand.h"

#include <cmath>
#include <limits>

#include "engine/components/KVRDataSet.h"
#include "engine/components/KVREngineErrors.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRTypes.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRSQLSelect.h"
#include "engine/storage/KVRCursor.h"
#include "host/HostErrors.h"
#include "host/HostFormat.h"
#include "host/HostField.h"
#include "platform/CodePage.h"

TKVRSQLCommand::TKVRSQLCommand(TKVRLexer& ALexer, IKVRQuery* AQuery) : Lexer(ALexer), Query(AQuery) {}

TKVRSQLCommand::~TKVRSQLCommand() = default;

// ---- tokens ----------------------------------------------------------------------------------------------------

// Past the end the lexer sets only the kind; the rest of the copy is cleared too, so nothing stale is read.
bool TKVRSQLCommand::GetCurrentToken() {
    if (Lexer.GetCurrentToken(CurrentToken)) return true;
    CurrentToken = TToken();
    return false;
}

// Advances the lexer; like GetCurrentToken, false with a cleared token at the end.
bool TKVRSQLCommand::GetNextToken() {
    if (Lexer.GetNextToken(CurrentToken)) return true;
    CurrentToken = TToken();
    return false;
}

// Past the end of the command, the position is that of the command's last token, so a message
// points at where the statement stops; 0 and 0 when there is no current command or it has no
// tokens.
void TKVRSQLCommand::Where(std::int32_t& Line, std::int32_t& Column) const {
    if (CurrentToken.TokenType != tktNone) {
        Line = CurrentToken.Line;
        Column = CurrentToken.Column;
        return;
    }
    Line = Column = 0;
    const std::int32_t No = Lexer.CurrentCommand();
    if (No < 0 || No >= Lexer.CommandCount()) return;
    const TSQLCommand& C = Lexer.Command(No);
    if (C.Tokens.empty()) return;
    Line = C.Tokens.back().Line;
    Column = C.Tokens.back().Column;
}

// Format gets the token text, line and column, preceded by the first of Texts when there are any;
// further Texts are not used. Past the end the token text is empty.
void TKVRSQLCommand::RaiseAtToken(std::int32_t Code, std::string_view Format, std::initializer_list<std::string> Texts) {
    std::int32_t Line, Column;
    Where(Line, Column);
    const std::string Text = CurrentToken.TokenType == tktNone ? std::string() : CurrentToken.Text;
    const auto* T = Texts.begin();
    switch (Texts.size()) {
    case 0: throw EKVRException::Fmt(Code, Format, {Text, Line, Column});
    default: throw EKVRException::Fmt(Code, Format, {T[0], Text, Line, Column});
    }
}

// The same message text RaiseAtToken would throw without Texts, returned instead.
std::string TKVRSQLCommand::FormatAtToken(std::string_view Format) const {
    std::int32_t Line, Column;
    Where(Line, Column);
    return host::Format(Format, {CurrentToken.TokenType == tktNone ? std::string() : CurrentToken.Text, Line, Column});
}

// Format takes only line and column, as there is no token to name.
void TKVRSQLCommand::RaiseAtEnd(std::int32_t Code, std::string_view Format) {
    std::int32_t Line, Column;
    Where(Line, Column);
    throw EKVRException::Fmt(Code, Format, {Line, Column});
}

// Code -1 makes the token optional: false at the end and no kind check. Otherwise the end raises
// errExpectNextTokenEnd whatever Code and Format are, and Kinds 0 accepts any token.
bool TKVRSQLCommand::ExpectNextToken(TKVRTokenTypes Kinds, std::int32_t Code, std::string_view Format) {
    if (!GetNextToken()) {
        if (Code == -1) return false;
        RaiseAtEnd(errExpectNextTokenEnd, TextUnexpectedEnd);
    }
    if (Kinds != 0 && Code != -1 && !IsTokenOf(Kinds, CurrentToken)) RaiseAtToken(Code, Format);
    return true;
}

void TKVRSQLCommand::CheckEndOfCommand(std::int32_t Code) {
    // Any token still current means the command has text past its end.
    if (GetCurrentToken()) RaiseAtToken(Code, TextEndExpected);
}

// A parameter token names by its bound value's text, empty when unbound or NULL; any other token
// by its own text.
std::string TKVRSQLCommand::NameText(const TToken& Token) const {
    if (Token.TokenType != tktParameter) return Token.Text;
    if (!Token.Value || Token.Value->IsNull()) return std::string();
    return Token.Value->GetAsString();
}

// ---- lists -----------------------------------------------------------------------------------------------------

void TKVRSQLCommand::ParseNameList(std::vector<std::string>& List) {
    // Names are taken as token text, not through NameText, so a parameter in the list keeps its
    // token text.
    if (!GetCurrentToken() || !IsTokenOf(NameKinds, CurrentToken)) RaiseAtToken(errNameListFirstName, TextFieldNameExpected);
    for (;;) {
        List.push_back(CurrentToken.Text);
        // The end or any token but "," ends the list, with that token left current.
        if (!GetNextToken() || CurrentToken.TokenType != tktComma) return;
        // A "," at the end of the command: the message stands at the ",".
        if (!ExpectNextToken(NameKinds, -1, TextUnexpectedToken)) RaiseAtToken(errNameListNextName, TextFieldNameExpected);
        // A token other than a name after "," raises the separator error at that token.
        if (!IsTokenOf(NameKinds, CurrentToken)) RaiseAtToken(errNameListSeparator, TextUnexpectedToken);
    }
}

// Each item goes through the value-expression parser, so a qualified reference such as T.F is read
// as table and field.
void TKVRSQLCommand::ParseFieldList(TKVRFields& Fields) {
    for (;;) {
        GetCurrentToken();
        const TToken Start = CurrentToken;
        TKVRExpression E;
        E.ParseValueExpression(Query, Lexer);
        if (!E.IsField()) {
            // The message is placed at the item's first token, not where the expression parser
            // stopped.
            CurrentToken = Start;
            RaiseAtToken(errFieldListNotField, TextFieldNameExpected);
        }
        std::string TableName, FieldName;
        E.GetFieldName(TableName, FieldName);
        Fields.AddField(std::move(TableName), std::move(FieldName));
        // The expression parser moved the lexer past the item, so the token is read again here.
        if (!GetCurrentToken() || CurrentToken.TokenType != tktComma) return;
        ExpectNextToken(NameOrWordKinds, errFieldListSeparator, TextUnexpectedToken);
    }
}

// ---- table references ------------------------------------------------------------------------------------------

void TKVRSQLCommand::ParseTableName(TKVRTableReference& Reference, bool AliasAllowed) {
    // Reset first, so a reused Reference keeps no database, password or memory flag from an
    // earlier table.
    Reference.DatabaseName.clear();
    Reference.Password.clear();
    Reference.InMemory = false;
    if (!GetCurrentToken() || !IsTokenOf(TableNameKinds, CurrentToken)) RaiseAtToken(errTableNameExpected, TextTableNameExpected);
    // MEMORY before the name marks the table in-memory; the name must follow it.
    if (IsReservedWord(CurrentToken, kwMEMORY)) {
        Reference.InMemory = true;
        ExpectNextToken(TableNameKinds, errTableNameAfterMemory, TextTableNameExpected);
    }
    Reference.TableName = NameText(CurrentToken);
    // In "D.T" the first name becomes the database name and the one after the dot the table name.
    if (GetNextToken() && CurrentToken.TokenType == tktDot) {
        Reference.DatabaseName = std::move(Reference.TableName);
        ExpectNextToken(TableNameKinds, errTableNameAfterDatabase, TextTableNameExpected);
        Reference.TableName = NameText(CurrentToken);
        GetNextToken();
    }
    // When aliases are not allowed, an alias-like token is left current for the caller to refuse.
    if (!AliasAllowed || !ParseAlias(Reference.Alias)) Reference.Alias.clear();
    // PASSWORD comes after the alias, so a table with both is written T A PASSWORD "x".
    if (IsReservedWord(CurrentToken, kwPASSWORD)) {
        ExpectNextToken(PasswordKinds, errPasswordExpected,
                        "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d");
        Reference.Password = NameText(CurrentToken);
        GetNextToken();
    }
}

// After AS any name or parameter must follow; without AS only a string, bracketed string or
// parameter token is an alias, and anything else returns false with the token untouched.
bool TKVRSQLCommand::ParseAlias(std::string& Alias) {
    if (IsReservedWord(CurrentToken, kwAS)) {
        ExpectNextToken(NameOrParamKinds, errAliasExpected, "Field pseudonym expected, but '%s' found at line %d, column %d");
    } else if (!IsTokenOf(TokenKinds({tktString, tktBracketedString, tktParameter}), CurrentToken)) {
        return false;
    }
    Alias = NameText(CurrentToken);
    GetNextToken();
    return true;
}

// ---- tables ----------------------------------------------------------------------------------------------------

TKVRStatementTable TKVRSQLCommand::OpenTable(IKVRQuery* Query, const std::string& DatabaseFileName,
                                             const std::string& TableName, const std::string& Password,
                                             bool InMemory, const char* WorkPrefix) {
    // Returns components that are set up but not opened; without a Query the session and database
    // names are empty.
    TKVRStatementTable Result;
    const std::string SessionName = Query ? Query->QuerySessionName() : std::string();
    // The work database serves a table of another database file only, so only such a table makes one.
    if (!DatabaseFileName.empty()) {
        // A work database is made only for a table in another database file; for a table of the
        // query's own database Result.Database stays empty.
        Result.Database = host::CreateOwnerless<TKVRDatabase>(nullptr);
        TKVRDatabase& Db = *Result.Database;
        // The work database takes the multi-user and temporary-file settings of the query's own
        // database.
        if (TKVRDatabase* Own = Query ? Query->QueryDatabase() : nullptr) {
            Db.SetMultiUser(Own->MultiUser());
            Db.SetDisableTempFiles(Own->DisableTempFiles());
        }
        Db.SetDatabaseFileName(DatabaseFileName);
        Db.SetSessionName(SessionName);
        // A name another database of the session has already is refused; a fresh GUID is drawn then.
        for (int Attempt = 1;; ++Attempt) {
            try {
                Db.SetDatabaseName(MakeUniqueName(WorkPrefix));
                break;
            } catch (const host::EDatabaseError&) {
                if (Attempt == 8) throw;
            }
        }
        Db.SetPassword(Password);
        Db.SetSilentMode(true);
    }
    Result.Table = host::CreateOwnerless<TKVRTable>(nullptr);
    TKVRTable& T = *Result.Table;
    T.SetSessionName(SessionName);
    // The table names the work database when one was made, else the query's database.
    T.SetDatabaseName(Result.Database ? Result.Database->DatabaseName()
                                      : (Query ? Query->QueryDatabaseName() : std::string()));
    T.SetTableName(TableName);
    // In-memory when the reference says MEMORY or the query itself runs in memory.
    if (InMemory || (Query && Query->QueryInMemory())) T.SetInMemory(true);
    return Result;
}

void TKVRSQLCommand::CheckChangeAllowed(IKVRQuery* Query, const TKVRStatementTable& Table) {
    // Without a work database the table belongs to the query's own database and is not checked
    // here.
    if (!Table.Database || !Table.Table) return;
    CheckChangeAllowed(Query, Table.Database->DatabaseFileName(), Table.Table->TableName());
}

void TKVRSQLCommand::CheckChangeAllowed(IKVRQuery* Query, const std::string& DatabaseFileName,
                                        const std::string& TableName) {
    if (DatabaseFileName.empty()) return;
    TKVRDatabase* Own = Query ? Query->QueryDatabase() : nullptr;
    // A change to a table of another file is refused only while the query's own database is
    // connected and inside a transaction.
    if (!Own || !Own->Connected() || !Own->InTransaction()) return;
    throw EKVRException::Fmt(errForeignChangeInTransaction,
                             "Cannot change table '%s' of database file '%s' while database '%s' is in a transaction",
                             {TableName, DatabaseFileName, Own->DatabaseName()});
}

bool IsLockConflict(const std::exception_ptr& Failure) {
    try {
        // Rethrown to inspect its type: engine exceptions are judged by native error, engine
        // errors by code, anything else is no lock conflict.
        std::rethrow_exception(Failure);
    } catch (const EKVRException& K) {
        switch (K.NativeError()) {
        case errDiskOpenExclusiveLocked:
        case errDiskOpenTableLocked:
        case errTblExclusiveRefused:
        case errDiskOpenExclusiveCursors:
            return true;
        default:
            return false;
        }
    } catch (const EKVREngineError& D) {
        // Table locked, record locked, record changed by another connection since it was read.
        return D.ErrorCode() == -13 || D.ErrorCode() == -12 || D.ErrorCode() == -4;
    } catch (...) {
        return false;
    }
}

// ---- values into fields ----------------------------------------------------------------------------------------

namespace {

[[noreturn]] void RaiseCast(TKVRStorageType From, TKVRStorageType To) {
    throw EKVRException::Fmt(errCastFailed, "Cannot cast from '%s' to '%s'",
                             {std::string(StorageTypeName(From)), std::string(StorageTypeName(To))});
}

bool IsFloatStorage(TKVRStorageType T) {
    // Currency counts as floating, so it takes the truncating double path in IntegerIn.
    return T == stSingle || T == stDouble || T == stExtended || T == stCurrency;
}

// The value as an integer within [Low, High] (the range of the field's kind), To naming that kind in the
// message; a value outside is refused, never cut to its low bytes. Numbers with a fraction truncate, as
// the value's own conversion does.
std::int64_t IntegerIn(const TKVRVariant& V, std::int64_t Low, std::int64_t High, TKVRStorageType To) {
    const TKVRStorageType T = V.GetStorageType();
    if (IsFloatStorage(T)) {
        const double D = V.GetAsDouble();
        // Within the 64-bit range first (NaN fails every comparison), then by the truncated value.
        if (!(D > -9223372036854775809.0 && D < 9223372036854775808.0)) RaiseCast(T, To);
        const double Whole = std::trunc(D);
        if (Whole < static_cast<double>(Low) || Whole > static_cast<double>(High)) RaiseCast(T, To);
        return static_cast<std::int64_t>(Whole);
    }
    // Every other storage type is read as a 64-bit integer and checked against the field's range.
    const std::int64_t X = V.GetAsLargeInt();
    if (X < Low || X > High) RaiseCast(T, To);
    return X;
}

bool IsTextValue(const TKVRVariant& V) {
    return V.IsStringType() || V.GetStorageType() == stMemo || V.GetStorageType() == stWideMemo;
}

bool IsWideTextValue(const TKVRVariant& V) {
    return V.IsWideStringType() || V.GetStorageType() == stWideMemo;
}

// Whether Field shows a WIDEMEMO column of an engine dataset (the host knows it only as a BLOB).
bool IsWideMemoField(const host::TField& Field) {
    // Host field numbers are 1-based; the projected definition gives the physical field, whose
    // storage type decides. A field of a non-engine dataset or one without a cursor is never wide.
    const auto* DataSet = dynamic_cast<const TKVRDataSet*>(Field.DataSet());
    const TKVRCursor* C = DataSet ? DataSet->Cursor() : nullptr;
    if (!C || Field.FieldNo() < 1 || Field.FieldNo() > C->ProjectedFieldDefs.GetCount()) return false;
    const TKVRFieldDef& Shown = C->ProjectedFieldDefs.GetFieldDef(Field.FieldNo() - 1);
    return C->FieldDefs.GetFieldDef(Shown.PhysicalFieldNo).StorageType == stWideMemo;
}

void WriteBlob(host::TField& Field, const void* Data, std::size_t Size) {
    auto* Blob = dynamic_cast<host::TBlobField*>(&Field);
    // Writing raw bytes needs a host BLOB field; any other field raises.
    if (!Blob) throw host::EDatabaseError("Field '" + Field.FieldName() + "' is not a BLOB field");
    Blob->WriteBlob(static_cast<const std::uint8_t*>(Data), Size);
}

// A memo takes a text: the value's own text without its terminator, in the memo's encoding. A BLOB value
// gives its bytes as they are.
void AssignMemo(const TKVRVariant& V, host::TField& Field) {
    if (V.GetStorageType() == stBlob) {
        WriteBlob(Field, V.GetData(), static_cast<std::size_t>(V.GetDataSize()));
        return;
    }
    if (IsWideMemoField(Field)) {
        // A wide memo takes UTF-16 bytes, two per code unit; a narrow text is converted from ANSI
        // first.
        const std::u16string W = IsWideTextValue(V) ? V.GetAsWideString() : platform::AnsiToWide(V.GetAsString());
        WriteBlob(Field, W.data(), W.size() * 2);
        return;
    }
    const std::string S = V.GetAsString();
    WriteBlob(Field, S.data(), S.size());
}

[[noreturn]] void RaiseTextTooLong(const host::TField& Field, const std::string& Text) {
    throw EKVRException::Fmt(errFieldValueOutOfRange, "Value %s is out of range for field '%s'",
                             {Text, Field.FieldName()});
}

}  // namespace

// Texts longer than the destination's declared size raise rather than being cut; narrow text is
// measured in bytes, wide text in UTF-16 units. Example: Size 10 and an 11-character text raises.
// NULLs and other types are copied unchecked.
void CopyFieldValueChecked(const host::TField& Source, host::TField& Dest) {
    if (!Source.IsNull()) {
        switch (Dest.DataType()) {
        case host::ftString: case host::ftFixedChar: case host::ftGuid:
            if (const std::string S = Source.GetAsString(); static_cast<std::int64_t>(S.size()) > Dest.Size())
                RaiseTextTooLong(Dest, S);
            break;
        case host::ftWideString:
            if (const std::u16string W = Source.GetAsWideString(); static_cast<std::int64_t>(W.size()) > Dest.Size())
                RaiseTextTooLong(Dest, platform::WideToAnsi(W));
            break;
        default:
            break;
        }
    }
    CopyFieldValue(Source, Dest);
}

void AssignVariantToField(const TKVRVariant* Value, host::TField& Field) {
    // A missing value raises, while a NULL value clears the field.
    if (!Value) throw EKVRException(errAssignValueNil, "Value is Null");
    const TKVRVariant& V = *Value;
    if (V.IsNull()) {
        Field.Clear();
        return;
    }
    switch (Field.DataType()) {
    case host::ftSmallint:
        // Each integer field gets the range of its own kind, so 70000 into a SMALLINT or -1 into a
        // WORD raises instead of wrapping.
        Field.SetAsInteger(static_cast<std::int32_t>(IntegerIn(V, -32768, 32767, stSmallInt)));
        return;
    case host::ftWord:
        Field.SetAsInteger(static_cast<std::int32_t>(IntegerIn(V, 0, 65535, stWord)));
        return;
    case host::ftInteger: case host::ftAutoInc:
        Field.SetAsInteger(static_cast<std::int32_t>(
            IntegerIn(V, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), stInteger)));
        return;
    case host::ftLargeint:
        Field.SetAsLargeInt(IntegerIn(V, std::numeric_limits<std::int64_t>::min(),
                                      std::numeric_limits<std::int64_t>::max(), stLargeInt));
        return;
    case host::ftDate:
        // The value's own date and time conversions supply the host date-time.
        Field.SetAsDateTime(V.GetAsDate());
        return;
    case host::ftTime:
        Field.SetAsDateTime(V.GetAsTime());
        return;
    case host::ftDateTime: case host::ftTimeStamp:
        // A time of day has no date: it is stored on the host's day zero, as the host stores a time.
        Field.SetAsDateTime(V.GetStorageType() == stTime ? V.GetAsTime() : V.GetAsDateTime());
        return;
    case host::ftMemo: case host::ftFmtMemo:
        AssignMemo(V, Field);
        return;
    case host::ftBlob: case host::ftGraphic:
        // A text value, or any value for a WIDEMEMO column the host sees as a BLOB, is written as
        // memo text; other values go in as their raw bytes.
        if (IsWideMemoField(Field) || IsTextValue(V)) {
            AssignMemo(V, Field);
        } else {
            WriteBlob(Field, V.GetData(), static_cast<std::size_t>(V.GetDataSize()));
        }
        return;
    case host::ftString: case host::ftFixedChar: case host::ftGuid: {
        const std::string S = V.GetAsString();
        // The limit is the field's declared size, as in CopyFieldValueChecked.
        if (static_cast<std::int64_t>(S.size()) > Field.Size()) RaiseTextTooLong(Field, S);
        Field.SetAsString(S);
        return;
    }
    case host::ftWideString: {
        std::u16string W = V.GetAsWideString();
        if (static_cast<std::int64_t>(W.size()) > Field.Size()) RaiseTextTooLong(Field, platform::WideToAnsi(W));
        Field.SetAsWideString(std::move(W));
        return;
    }
    case host::ftBytes: case host::ftVarBytes:
        // Only byte and BLOB values give their bytes directly; any other value falls through to
        // the generic conversions below.
        if (V.GetStorageType() == stBytes || V.GetStorageType() == stVarBytes || V.GetStorageType() == stBlob) {
            const std::uint8_t* Data = V.GetData();
            Field.SetAsVariant(std::vector<std::uint8_t>(Data, Data + V.GetDataSize()));
            return;
        }
        break;
    default:
        break;
    }
    // A memo value reaches the host as its text, which the field converts as the host converts a text.
    if (V.GetStorageType() == stMemo || V.GetStorageType() == stWideMemo) {
        Field.SetAsString(V.GetAsString());
        return;
    }
    // Every remaining field type, and bytes fields given a non-byte value, take the value's host
    // variant and the host's own conversion.
    Field.SetAsVariant(V.GetAsVariant());
}
