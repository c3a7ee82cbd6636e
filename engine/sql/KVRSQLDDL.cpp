/*
 * Parses and runs the table-definition statements: CREATE TABLE, DROP TABLE, TRUNCATE, ALTER
 * TABLE, RENAME TABLE, CREATE INDEX and DROP INDEX. TKVRDDLTableManipulation holds the shared
 * parsing. It reads the target table reference, then a parenthesised definition list into
 * FieldDefs and IndexSpecs. FSpecColumn runs in step with IndexSpecs and records which column
 * asked for each key, or -1 for a list-level index element. Each Execute first applies
 * CheckChangeAllowed, then opens the target closed through OpenTable, writes the parsed
 * definitions into the table's field and index definitions, and creates, empties, deletes or
 * restructures it. Failures from storage are wrapped into the statement's own code, with the inner
 * message kept. A DEFAULT is evaluated while parsing and stored as a text that reads back as the
 * same value.
 */
#include "engine/sql/KVRSQLDDL.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <optional>
#include <system_error>

#include "engine/components/KVRAdvancedDefs.h"
#include "engine/foundation/KVRDateFormat.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressions.h"
#include "engine/sql/KVRSQLSelect.h"
#include "host/HostNumbers.h"
#include "platform/CodePage.h"

namespace {

constexpr std::string_view TextParenOrComma = "')' or ',' symbol expected, but '%s' found at line %d, column %d";
constexpr std::string_view TextFieldName = "Field name expected, but '%s' found at line %d, column %d";
constexpr std::string_view TextInteger = "Integer expected, but '%s' found at line %d, column %d";
constexpr std::string_view TextIndexKeyword = "'INDEX' keyword expected, but '%s' found at line %d, column %d";
constexpr std::string_view TextIndexName = "index name expected, but '%s' found at line %d, column %d";
constexpr std::string_view TextOnKeyword = "'ON' keyword expected, but '%s' found at line %d, column %d";
constexpr std::string_view TextAlterAction = "ADD, DROP or MODIFY keyword expected, but '%s' found at line %d, column %d";
constexpr std::string_view TextPassword =
    "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d";
constexpr std::string_view TextDefaultInvalid = "Error parsing parameter '%s' at line %d, column %d";

// A type name may be a plain word, a bracketed name or a reserved word; a quoted text or a
// parameter is never a type.
constexpr TKVRTokenTypes TypeNameKinds = TokenKinds({tktString, tktBracketedString, tktReservedWord});

bool IsParen(const TToken& T, TKVRTokenType Kind) { return T.TokenType == Kind; }
// A "," or ")" closes one item of a parenthesised list; each list loop tests this after an item to
// decide whether to go on or stop.
bool EndsItem(const TToken& T) { return T.TokenType == tktComma || T.TokenType == tktRightParenthesis; }

// Only ASCII a to z are raised; any other byte, including one of a multi-byte letter, is left as
// it is.
std::string Upper(std::string_view S) {
    std::string R(S);
    for (char& C : R)
        if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 'a' + 'A');
    return R;
}

// Text between double quotes with every double quote inside doubled: the expression text of a string.
std::u16string QuotedText(std::u16string_view Text) {
    // For example, a"b becomes "a""b". The reserve of two more only sizes the buffer; each doubled
    // quote still grows it.
    std::u16string R;
    R.reserve(Text.size() + 2);
    R.push_back(u'"');
    for (char16_t C : Text) {
        if (C == u'"') R.push_back(u'"');
        R.push_back(C);
    }
    R.push_back(u'"');
    return R;
}

// The shortest text that reads back as the same number, with "." whatever the format settings; empty for
// infinity and NaN, which no text reads back as.
template <class Float>
std::string NumberText(Float Value) {
    // Infinity or NaN gives an empty text, which DefaultText turns into nullopt and ParseDefault
    // into errDefaultInvalid.
    if (!std::isfinite(Value)) return std::string();
    char Buffer[64];
    // to_chars without a format or precision writes the shortest round-trip form, independent of
    // locale. For example, 0.1 gives "0.1" and 1e300 gives "1e+300".
    const std::to_chars_result R = std::to_chars(Buffer, Buffer + sizeof Buffer, Value);
    return std::string(Buffer, R.ptr);
}

// A date, time or date-time as the expression that gives it back, in one fixed form whatever the format
// settings: TODATE('2024-02-29 13:45:10', 'YYYY-MM-DD HH24:NN:SS') (milliseconds are not kept).
std::u16string MomentText(const TKVRVariant& V) {
    static constexpr std::string_view DateForm = "YYYY-MM-DD", TimeForm = "HH24:NN:SS",
                                      DateTimeForm = "YYYY-MM-DD HH24:NN:SS";
    const TKVRStorageType T = V.GetStorageType();
    // Any storage type other than a date or a time takes the date-time form and value.
    const std::string_view Form = T == stDate ? DateForm : T == stTime ? TimeForm : DateTimeForm;
    const double Value = T == stDate ? V.GetAsDate() : T == stTime ? V.GetAsTime() : V.GetAsDateTime();
    const TDateFormater Formater(Form, host::DefaultFormatSettings());
    // The formatter yields an 8-bit text, so the whole expression is built in 8 bits and widened
    // through the code page once.
    return platform::AnsiToWide("TODATE('" + Formater.DateTimeToText(Value) + "', '" + std::string(Form) + "')");
}

// The stored text of a default computed now, one that reads back as the same value whatever the format
// settings: a number as its shortest text with ".", a date or time through TODATE, a logical value as its
// word, anything else as a quoted text. Empty (no default) for NULL; nullopt for a value no text gives back.
std::optional<std::u16string> DefaultText(const TKVRVariant* V) {
    // A nil value and a NULL value both give an empty text, which ApplyFieldDef stores as the
    // column's default, meaning none.
    if (!V || V->IsNull()) return std::u16string();
    std::string Number;
    switch (V->GetStorageType()) {
    case stSingle:
    case stDouble:
    case stCurrency:
        // Single, double and currency all go through a double, so a single such as 0.1f is stored
        // as the double's shortest text of that same binary value.
        Number = NumberText(V->GetAsDouble());
        break;
    case stExtended:
        Number = NumberText(V->GetAsExtended());
        break;
    case stDate:
    case stTime:
    case stDateTime:
        return MomentText(*V);
    case stLogical:
        return V->GetAsWideString();
    default:
        // Integer kinds become plain decimal: 42 gives "42".
        if (V->IsNumericType()) return platform::AnsiToWide(std::to_string(V->GetAsLargeInt()));
        // Texts, and any kind not listed above, become a quoted expression text through
        // QuotedText.
        return QuotedText(V->GetAsWideString());
    }
    // Only an infinite or NaN float reaches here with an empty Number.
    if (Number.empty()) return std::nullopt;
    return platform::AnsiToWide(Number);
}

// The autoincrement type of the size a type name chooses inside AUTOINC ( ... ); dtUnknown for another.
TKVRDataType AutoincOfSize(TKVRDataType T) {
    // Maps an integer type named inside AUTOINC( ... ) to its autoincrement twin. For example,
    // AUTOINC(SMALLINT) becomes dtAutoIncSmallInt. An autoinc type named there stands for itself;
    // anything else gives dtUnknown, which ParseAutoincOptions refuses with
    // errAutoincTypeUnsupported.
    switch (T) {
    case dtShortInt: return dtAutoIncShortInt;
    case dtSmallInt: return dtAutoIncSmallInt;
    case dtInteger: return dtAutoIncInteger;
    case dtLargeInt: return dtAutoIncLargeInt;
    case dtByte: return dtAutoIncByte;
    case dtWord: return dtAutoIncWord;
    case dtCardinal: return dtAutoIncCardinal;
    default: return IsAutoincDataType(T) ? T : dtUnknown;
    }
}

// Joins the names of Fields with Separator. With Flag set, only fields whose flag is true are
// joined. For fields a (descending), b and c (descending), Flag Descending gives "a,c", and
// nullptr gives "a,b,c".
std::string Joined(const std::vector<TKVRIndexField>& Fields, char Separator, bool TKVRIndexField::*Flag) {
    std::string R;
    for (const TKVRIndexField& F : Fields) {
        if (Flag && !(F.*Flag)) continue;
        if (!R.empty()) R.push_back(Separator);
        R += F.Name;
    }
    return R;
}

// ASC, DESC, CASE or NOCASE after an index column into Field (the last of each pair wins); false for
// another token.
bool ReadIndexModifier(const TToken& Token, TKVRIndexField& Field) {
    // Only a reserved-word token can be a modifier. A quoted or bracketed "ASC" maps to kwNone, so
    // it ends the column's modifiers and is then refused as a separator.
    switch (Token.TokenType == tktReservedWord ? Token.KeywordId : TKVRKeywordId{kwNone}) {
    case kwASC: Field.Descending = false; return true;
    case kwDESC: Field.Descending = true; return true;
    case kwCASE: Field.CaseInsensitive = false; return true;
    case kwNOCASE: Field.CaseInsensitive = true; return true;
    default: return false;
    }
}

// The message of a failure wrapped into a statement's own error.
std::string MessageOf(const std::exception& E) { return E.what(); }

}  // namespace

// ---- shared parsing ----------------------------------------------------------------------------------------------

void TKVRDDLTableManipulation::CheckEnd() {
    // GetCurrentToken is false only past the command's end, so any token still current raises
    // errDDLTrailingToken with the "Unexpected token" text.
    if (GetCurrentToken()) RaiseAtToken(errDDLTrailingToken, TextUnexpectedToken);
}

// Advances exactly one token. At the command's end, RaiseAtToken reports the last token's line and
// column with an empty text in place of the found token.
void TKVRDDLTableManipulation::ExpectWord(TKVRKeywordId Word, std::string_view WordText, std::int32_t Code) {
    if (!GetNextToken() || !IsReservedWord(CurrentToken, Word))
        RaiseAtToken(Code, TextTokenExpected, {std::string(WordText)});
}

void TKVRDDLTableManipulation::ParseTargetTable() {
    TKVRTableReference Reference;
    // A definition statement names its table without an alias: a word after the name is a stray token.
    ParseTableName(Reference, false);
    DatabaseName = Reference.DatabaseName;
    TableName = Reference.TableName;
    Alias = Reference.Alias;
    Password = Reference.Password;
    // MEMORY in the reference makes the target an in-memory table for OpenTable and
    // InMemoryTarget.
    FInMemoryTarget = Reference.InMemory;
}

// Expects "(" as the current token. Each element is a column, PRIMARY [KEY] [name] (cols), UNIQUE
// INDEX [name] (cols) or INDEX [name] (cols). On return, the token after the closing ")" is
// current.
void TKVRDDLTableManipulation::ParseTableDefinition() {
    if (!GetCurrentToken() || !IsParen(CurrentToken, tktLeftParenthesis))
        RaiseAtToken(errTableDefParen, TextTokenExpected, {"("});
    // An index element of the list, asked for by no column.
    const auto NewElement = [this]() -> TKVRIndexSpecification& {
        // Keeps FSpecColumn the same length as IndexSpecs. A -1 marks a key no column asked for,
        // which BuildTableDefs and Alter never pass over.
        FSpecColumn.push_back(-1);
        // The returned reference lives only until the next emplace_back on IndexSpecs. Each caller
        // finishes with it inside the same element.
        return IndexSpecs.emplace_back();
    };
    for (;;) {
        // A name or word must start each element. At the command's end, ExpectNextToken raises
        // 30161 instead of this code.
        ExpectNextToken(NameOrWordKinds, errColumnNameExpected, TextFieldName);
        if (IsReservedWord(CurrentToken, kwPRIMARY)) {
            TKVRIndexSpecification& Spec = NewElement();
            Spec.Primary = true;
            // KEY is optional: PRIMARY KEY (a) and PRIMARY (a) read alike.
            if (GetNextToken() && IsReservedWord(CurrentToken, kwKEY)) GetNextToken();
            ParseIndexElement(Spec);
        } else if (IsReservedWord(CurrentToken, kwUNIQUE)) {
            TKVRIndexSpecification& Spec = NewElement();
            Spec.Unique = true;
            // UNIQUE must be followed by INDEX. A token that is not a word and a wrong word raise
            // two different codes.
            if (!GetNextToken() || CurrentToken.TokenType != tktReservedWord)
                RaiseAtToken(errTableIndexWord, TextIndexKeyword);
            if (!IsReservedWord(CurrentToken, kwINDEX)) RaiseAtToken(errTableIndexExpected, TextIndexKeyword);
            GetNextToken();
            ParseIndexElement(Spec);
        } else if (IsReservedWord(CurrentToken, kwINDEX)) {
            TKVRIndexSpecification& Spec = NewElement();
            GetNextToken();
            ParseIndexElement(Spec);
        } else {
            ParseColumn();
        }
        // Every element parser leaves the token after its element current, so a "," or ")" must
        // stand here.
        if (!GetCurrentToken() || !EndsItem(CurrentToken)) RaiseAtToken(errColumnOptionSeparator, TextParenOrComma);
        if (CurrentToken.TokenType == tktRightParenthesis) break;
    }
    // Steps past ")".
    GetNextToken();
}

// An optional name may stand before "(". For INDEX ix (a), Name is "ix". For INDEX (a), Name stays
// empty, and IndexNameOf builds one later.
void TKVRDDLTableManipulation::ParseIndexElement(TKVRIndexSpecification& Spec) {
    if (CurrentToken.TokenType != tktLeftParenthesis) {
        // A token of kind tktNone is refused here along with any token that is not a name or word.
        if (CurrentToken.TokenType == tktNone || !IsTokenOf(NameOrWordKinds, CurrentToken))
            RaiseAtToken(errTableIndexName, TextIndexName);
        Spec.Name = CurrentToken.Text;
        GetNextToken();
    }
    if (CurrentToken.TokenType != tktLeftParenthesis) RaiseAtToken(errTableDefParen, TextTokenExpected, {"("});
    ParseIndexColumns(Spec);
}

// Enters with "(" current. Each column is a name followed by any number of modifiers. For (a DESC,
// b NOCASE ASC), a is descending and b is case-insensitive and ascending.
void TKVRDDLTableManipulation::ParseIndexColumns(TKVRIndexSpecification& Spec) {
    for (;;) {
        ExpectNextToken(NameOrWordKinds, errTableIndexField, TextFieldName);
        TKVRIndexField& F = Spec.Fields.emplace_back();
        F.Name = CurrentToken.Text;
        do {
            // The modifier loop always advances at least once, so the token after the name or last
            // modifier is what gets tested as a separator.
            if (!GetNextToken()) RaiseAtEnd(errIndexColumnEnd, TextUnexpectedEnd);
        } while (ReadIndexModifier(CurrentToken, F));
        if (!EndsItem(CurrentToken)) RaiseAtToken(errIndexColumnSeparator, TextParenOrComma);
        if (CurrentToken.TokenType == tktRightParenthesis) break;
    }
    // Steps past the closing ")".
    GetNextToken();
}

void TKVRDDLTableManipulation::ParseColumn() {
    // The definition is added before anything else is read, so FieldDefs.GetCount() - 1 is this
    // column's index when OneColumnKey records it.
    TSQLFieldDef& Def = FieldDefs.Add();
    // IF NOT EXISTS lets ALTER TABLE ADD pass over a column that is already there; CREATE TABLE
    // parses it but never consults it.
    if (IsReservedWord(CurrentToken, kwIF)) {
        ExpectWord(kwNOT, "NOT", errColumnIfNot);
        ExpectWord(kwEXISTS, "EXISTS", errColumnIfExists);
        ExpectNextToken(NameOrWordKinds, errColumnNameExpected, TextFieldName);
        Def.IfNotExists = true;
    }
    Def.Name = CurrentToken.Text;
    // A string or bytes type must then carry its size in parentheses (ParseFieldType).
    ExpectNextToken(TypeNameKinds, errColumnTypeExpected, "Field type expected, but '%s' found at line %d, column %d");
    ParseFieldType(Def);
    // A PRIMARY or UNIQUE written on the column becomes a one-field key on it, with both modifier
    // flags false. The key records the column's index so it can be skipped with the column.
    const auto OneColumnKey = [&](bool Primary) {
        TKVRIndexSpecification& Spec = IndexSpecs.emplace_back();
        FSpecColumn.push_back(FieldDefs.GetCount() - 1);
        Spec.Primary = Primary;
        Spec.Unique = !Primary;
        Spec.Fields.push_back(TKVRIndexField{Def.Name, false, false});
    };
    for (;;) {
        // The column ends at "," or ")", or at the command's end; ParseTableDefinition then
        // decides whether that ending is acceptable.
        if (!GetCurrentToken() || EndsItem(CurrentToken)) return;
        // A token that is no name or word, such as a number or "(", cannot start an option.
        if (!IsTokenOf(NameOrWordKinds, CurrentToken)) RaiseAtToken(errColumnOptionSeparator, TextParenOrComma);
        // Any name that is not a reserved word falls to the default branch and is refused as an
        // unknown option.
        switch (CurrentToken.TokenType == tktReservedWord ? CurrentToken.KeywordId : TKVRKeywordId{kwNone}) {
        case kwNOT:
            if (!GetNextToken()) RaiseAtEnd(errColumnNotNullEnd, TextUnexpectedEnd);
            // A code of four digits: its message shows the leading zero.
            if (!IsReservedWord(CurrentToken, kwNULL))
                throw EKVRException(errColumnNullExpected,
                                    FormatAtToken("'NULL' expected (for NOT NULL), but '%s' found at line %d, column %d"));
            // NullabilityGiven separates an explicit NULL or NOT NULL from neither. With neither,
            // ApplyFieldDef leaves Required untouched, as ALTER MODIFY needs.
            Def.NullabilityGiven = true;
            Def.NotNull = true;
            GetNextToken();
            break;
        case kwNULL:
            Def.NullabilityGiven = true;
            Def.NotNull = false;
            GetNextToken();
            break;
        case kwDEFAULT:
            ParseDefault(Def);
            break;
        case kwMINVALUE:
        case kwNOMINVALUE:
            // MINVALUE n stores n; NOMINVALUE stores NULL. Either marks the bound as given, so
            // ApplyFieldDef writes it.
            ParseBound(Def.MinValue, Def.MinValueGiven, CurrentToken.KeywordId == kwMINVALUE);
            break;
        case kwMAXVALUE:
        case kwNOMAXVALUE:
            ParseBound(Def.MaxValue, Def.MaxValueGiven, CurrentToken.KeywordId == kwMAXVALUE);
            break;
        case kwPRIMARY:
            OneColumnKey(true);
            // If PRIMARY is the command's last token, GetNextToken fails and the loop's
            // GetCurrentToken then ends the column.
            if (GetNextToken() && IsReservedWord(CurrentToken, kwKEY)) GetNextToken();
            break;
        case kwUNIQUE:
            OneColumnKey(false);
            GetNextToken();
            break;
        case kwBLOBBLOCKSIZE: {
            // EndCode 0: a missing number at the command's end raises errIntegerExpected rather
            // than an end code.
            const std::int64_t N = ParseInteger(0);
            // The parsed value is 64-bit, so a size such as 3000000000 is refused here before it
            // is narrowed to 32 bits.
            if (N < INT32_MIN || N > INT32_MAX) RaiseAtToken(errIntegerRange, TextInteger);
            Def.BlobBlockSize = static_cast<std::int32_t>(N);
            Def.BlobBlockSizeGiven = true;
            GetNextToken();
            break;
        }
        case kwBLOBCOMPRESSIONMODE: {
            const std::int64_t N = ParseInteger(0);
            // The mode must fit one byte: 255 is kept and 256 raises errIntegerRange.
            if (N < 0 || N > 255) RaiseAtToken(errIntegerRange, TextInteger);
            Def.BlobCompressionMode = static_cast<std::uint8_t>(N);
            Def.BlobCompressionModeGiven = true;
            GetNextToken();
            break;
        }
        case kwBLOBCOMPRESSIONALGORITHM: {
            // An empty kind set accepts any token, so the algorithm name may be a word, a string
            // or a quoted text.
            ExpectNextToken(0, errExpectNextTokenEnd, TextUnexpectedEnd);
            // A name that is none would otherwise leave the column uncompressed without a word.
            const TKVRCompressionAlgorithm Algorithm = StrToCompressionAlgorithm(CurrentToken.Text);
            // Unknown names also come back as cmpNone, so cmpNone is accepted only when the token
            // itself spells cmpNone's name (compared in upper case).
            if (Algorithm == cmpNone && Upper(CurrentToken.Text) != CompressionAlgorithmNames[cmpNone])
                RaiseAtToken(errCompressionAlgorithmUnknown, "Unknown compression algorithm '%s' at line %d, column %d");
            Def.BlobCompressionAlgorithm = Algorithm;
            Def.BlobCompressionAlgorithmGiven = true;
            GetNextToken();
            break;
        }
        default:
            // A misspelt option would otherwise leave the column without what it asked for.
            RaiseAtToken(errColumnOptionUnknown, TextParenOrComma);
        }
    }
}

void TKVRDDLTableManipulation::ParseFieldType(TSQLFieldDef& Def) {
    const TKVRDataType Type = SQLTypeNameToDataType(CurrentToken.Text);
    if (Type == dtUnknown) RaiseAtToken(errColumnTypeUnknown, "Unknown field type '%s' at line %d, column %d");
    Def.DataTypeGiven = true;
    Def.DataType = Type;
    // Every type marks a size as given, with 0 for types without one. ALTER MODIFY thus resets a
    // non-string column's size to 0.
    Def.SizeGiven = true;
    Def.Size = 0;
    // A string or bytes type needs (n): VARCHAR(20) gives Size 20.
    if (IsStringOrBytesDataType(Type)) {
        if (!GetNextToken() || CurrentToken.TokenType != tktLeftParenthesis)
            RaiseAtToken(errColumnSizeParen, "'(' symbol expected, but '%s' found at line %d, column %d");
        std::int32_t Size = 0;
        const bool IsInt = GetNextToken() && CurrentToken.TokenType == tktInt;
        const char* First = CurrentToken.Text.data();
        const char* Last = First + CurrentToken.Text.size();
        const std::from_chars_result R = std::from_chars(First, Last, Size);
        // The size must be an integer token that converts whole into int32. Both 3000000000 (out
        // of range) and a token that does not convert whole raise errColumnSizeExpected.
        if (!IsInt || R.ec != std::errc() || R.ptr != Last)
            RaiseAtToken(errColumnSizeExpected, "Decimal constant expected, but '%s' found at line %d, column %d");
        Def.Size = Size;
        if (!GetNextToken() || CurrentToken.TokenType != tktRightParenthesis)
            RaiseAtToken(errColumnSizeClose, TextParenOrComma);
        GetNextToken();
        return;
    }
    GetNextToken();
    // Only an autoinc type takes a "(" option list. After another type, a "(" stays current and
    // ParseColumn refuses it as a separator.
    if (IsAutoincDataType(Type) && CurrentToken.TokenType == tktLeftParenthesis) ParseAutoincOptions(Def);
}

// Enters with "(" current and reads options until ")". Commas are skipped, so INCREMENT 2, CYCLED
// and INCREMENT 2 CYCLED read alike.
void TKVRDDLTableManipulation::ParseAutoincOptions(TSQLFieldDef& Def) {
    // Only the plain AUTOINC type may name its size inside the list. AUTOINC(SMALLINT, INCREMENT
    // 5) becomes dtAutoIncSmallInt with Increment 5.
    const bool Plain = Def.DataType == dtAutoInc;
    for (;;) {
        if (!GetNextToken()) RaiseAtEnd(errAutoincOptionsEnd, TextUnexpectedEnd);
        if (CurrentToken.TokenType == tktRightParenthesis) break;
        if (CurrentToken.TokenType == tktComma) continue;
        switch (CurrentToken.TokenType == tktReservedWord ? CurrentToken.KeywordId : TKVRKeywordId{kwNone}) {
        case kwINCREMENT:
            // Each option consumes its number, and continue moves on to the next token.
            Def.Increment = ParseInteger(errAutoincOptionsEnd);
            Def.IncrementGiven = true;
            continue;
        case kwINITIALVALUE:
        case kwSTARTVALUE:
            Def.InitialValue = ParseInteger(errAutoincOptionsEnd);
            Def.InitialValueGiven = true;
            continue;
        case kwMINVALUE:
            Def.MinimumValue = ParseInteger(errAutoincOptionsEnd);
            Def.MinimumValueGiven = true;
            continue;
        case kwMAXVALUE:
            Def.MaximumValue = ParseInteger(errAutoincOptionsEnd);
            Def.MaximumValueGiven = true;
            continue;
        case kwCYCLED:
        case kwNOCYCLED:
            Def.Cycled = CurrentToken.KeywordId == kwCYCLED;
            Def.CycledGiven = true;
            continue;
        case kwNOMINVALUE:
            // NOMINVALUE and NOMAXVALUE store 0 and INT64_MAX as given values; they do not clear
            // the bound.
            Def.MinimumValue = 0;
            Def.MinimumValueGiven = true;
            continue;
        case kwNOMAXVALUE:
            Def.MaximumValue = INT64_MAX;
            Def.MaximumValueGiven = true;
            continue;
        default:
            break;
        }
        // A type declared already sized cannot take a type name in its options.
        if (!Plain) RaiseAtToken(errSizedAutoincOptionUnknown, TextUnexpectedToken);
        const TKVRDataType Named = SQLTypeNameToDataType(CurrentToken.Text);
        if (Named == dtUnknown) RaiseAtToken(errAutoincOptionUnknown, TextUnexpectedToken);
        const TKVRDataType Sized = AutoincOfSize(Named);
        if (Sized == dtUnknown)
            RaiseAtToken(errAutoincTypeUnsupported, "Unsupported Autoinc DataType (%s) found at line %d, column %d");
        Def.DataType = Sized;
    }
    // Steps past ")".
    GetNextToken();
}

// Reads the next token as an optional + or - sign followed by an integer token. Where the caller's
// option is written as shown, the integer token is left current.
std::int64_t TKVRDDLTableManipulation::ParseInteger(std::int32_t EndCode) {
    const auto Next = [&] {
        if (GetNextToken()) return;
        // With EndCode 0, the end of the command falls through to errIntegerExpected at the last
        // token's position.
        if (EndCode != 0) RaiseAtEnd(EndCode, TextUnexpectedEnd);
        RaiseAtToken(errIntegerExpected, TextInteger);
    };
    Next();
    bool Negative = false;
    // IsOperatorSign makes sure a sign is lexed as an operator and not a name such as a quoted
    // "-".
    if (IsOperatorSign(CurrentToken) && (CurrentToken.Text == "-" || CurrentToken.Text == "+")) {
        Negative = CurrentToken.Text == "-";
        Next();
    }
    if (CurrentToken.TokenType != tktInt) RaiseAtToken(errIntegerExpected, TextInteger);
    std::uint64_t Magnitude = 0;
    const char* First = CurrentToken.Text.data();
    const char* Last = First + CurrentToken.Text.size();
    // The negative limit is one higher than the positive one. -9223372036854775808 passes
    // (magnitude 2^63). 9223372036854775808 without a sign raises errIntegerRange.
    const std::uint64_t Limit = Negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    const std::from_chars_result R = std::from_chars(First, Last, Magnitude);
    if (R.ec != std::errc() || R.ptr != Last || Magnitude > Limit)
        RaiseAtToken(errIntegerRange, TextInteger);
    // For magnitude 2^63, 0 - Magnitude wraps to 2^63 in uint64, and the cast yields INT64_MIN.
    return Negative ? static_cast<std::int64_t>(0 - Magnitude) : static_cast<std::int64_t>(Magnitude);
}

// With a value, ParseInteger reads it, and the end of the command raises errBoundEnd. Without one,
// the bound becomes NULL. Either way the token after the keyword or number is made current.
void TKVRDDLTableManipulation::ParseBound(TKVRVariant& Bound, bool& Given, bool WithValue) {
    if (WithValue)
        Bound.SetAsLargeInt(ParseInteger(errBoundEnd));
    else
        Bound.SetNull();
    Given = true;
    GetNextToken();
}

void TKVRDDLTableManipulation::ParseDefault(TSQLFieldDef& Def) {
    // A second DEFAULT on the same column is refused, naming the column.
    if (Def.DefaultGiven)
        throw EKVRException::Fmt(errDefaultTwice, "default value for column '%s' declared twice", {Def.Name});
    if (!GetNextToken()) RaiseAtEnd(errDefaultEnd, TextUnexpectedEnd);
    Def.DefaultGiven = true;
    const TToken Start = CurrentToken;
    // A moment word may be plain, reserved or quoted, in any case. 'now' is stored as NOW, to be
    // evaluated when a row is written, not as the text "now".
    if (IsTokenOf(TokenKinds({tktString, tktReservedWord, tktQuotedString}), Start)) {
        const std::string Word = Upper(Start.Text);
        for (std::string_view Moment : {"NOW", "CURRENT_TIMESTAMP", "CURRENT_TIME", "CURRENT_DATE", "SYSDATE"})
            if (Word == Moment) {
                Def.DefaultValue.SetAsWideString(platform::AnsiToWide(Word));
                GetNextToken();
                return;
            }
    }
    // Any other quoted text is stored as its expression text. For example, 'it"s' becomes "it""s".
    if (Start.TokenType == tktQuotedString) {
        Def.DefaultValue.SetAsWideString(QuotedText(platform::AnsiToWide(Start.Text)));
        GetNextToken();
        return;
    }
    // Anything else is parsed as a value expression and evaluated now. DEFAULT 2*3 is stored as
    // "6", and DEFAULT TRUE as the logical's word.
    TKVRExpression E;
    E.ParseValueExpression(Query, Lexer);
    // The expression parser moves the lexer on, so CurrentToken is refreshed to the token after
    // the expression.
    GetCurrentToken();
    // Every failure of the default reports the token the default started at, with its text, line
    // and column.
    const auto Invalid = [&Start] {
        return EKVRException::Fmt(errDefaultInvalid, TextDefaultInvalid, {Start.Text, Start.Line, Start.Column});
    };
    if (!E.Root) throw Invalid();
    const TKVRVariant* Value = nullptr;
    try {
        Value = E.GetValue(true);
    } catch (const std::exception&) {
        // A value that needs a row, a table or a sub-query's database cannot be had while parsing.
        throw Invalid();
    }
    // A value that evaluates fine but has no text form, such as infinity, is also refused.
    const std::optional<std::u16string> Text = DefaultText(Value);
    if (!Text) throw Invalid();
    Def.DefaultValue.SetAsWideString(*Text);
}

// ---- definitions ----------------------------------------------------------------------------------------------

std::string TKVRDDLTableManipulation::IndexNameOf(const TKVRIndexSpecification& Spec) {
    // An unnamed key gets a name from its kind and columns. PRIMARY KEY (a, b) gives "C_PK$a$b", a
    // UNIQUE on column x gives "C_Unique$x", and INDEX (a) gives "i$a".
    if (!Spec.Name.empty()) return Spec.Name;
    std::string Name = Spec.Primary ? "C_PK" : Spec.Unique ? "C_Unique" : "i";
    for (const TKVRIndexField& F : Spec.Fields) Name += "$" + F.Name;
    return Name;
}

// Copies only what the statement stated; the name is always copied. For ALTER MODIFY, every
// property the column did not mention keeps the table's current value.
void TKVRDDLTableManipulation::ApplyFieldDef(TKVRAdvFieldDef& Field, const TSQLFieldDef& Def) {
    Field.Name = Def.Name;
    if (Def.DataTypeGiven) Field.DataType = Def.DataType;
    if (Def.SizeGiven) Field.Size = Def.Size;
    if (Def.NullabilityGiven) Field.Required = Def.NotNull;
    if (Def.IncrementGiven) Field.AutoincIncrement = Def.Increment;
    if (Def.InitialValueGiven) Field.AutoincInitialValue = Def.InitialValue;
    if (Def.MinimumValueGiven) Field.AutoincMinValue = Def.MinimumValue;
    if (Def.MaximumValueGiven) Field.AutoincMaxValue = Def.MaximumValue;
    if (Def.CycledGiven) Field.AutoincCycled = Def.Cycled;
    if (Def.BlobBlockSizeGiven) Field.BlobBlockSize = Def.BlobBlockSize;
    if (Def.BlobCompressionAlgorithmGiven) Field.BlobCompressionAlgorithm = Def.BlobCompressionAlgorithm;
    if (Def.BlobCompressionModeGiven) Field.BlobCompressionMode = Def.BlobCompressionMode;
    if (Def.DefaultGiven) Field.DefaultValue.Assign(Def.DefaultValue, true);
    if (Def.MinValueGiven) Field.MinValue.Assign(Def.MinValue, true);
    if (Def.MaxValueGiven) Field.MaxValue.Assign(Def.MaxValue, true);
}

TKVRStatementTable TKVRDDLTableManipulation::OpenTargetTable(IKVRQuery* AQuery, bool ApplyDefinitions) {
    TKVRStatementTable Result = OpenTable(AQuery, DatabaseName, TableName, Password, FInMemoryTarget, "ExternalDb");
    // Only CREATE TABLE replaces the table's field definitions wholesale with the parsed columns;
    // DROP, TRUNCATE and ALTER open the table without touching them.
    if (ApplyDefinitions) {
        TKVRAdvFieldDefs& Fields = Result.Table->AdvFieldDefs();
        Fields.Clear();
        for (std::int32_t I = 0; I < FieldDefs.GetCount(); ++I) ApplyFieldDef(Fields.Add(), FieldDefs.GetItem(I));
    }
    return Result;
}

bool TKVRDDLTableManipulation::TargetExists(IKVRQuery* AQuery, TKVRStatementTable& Target) const {
    // The existence check goes through the work database when a file was named, and through the
    // query's database for a disk table. Otherwise it uses the table's own Exists, as for a MEMORY
    // table or when there is no query database.
    if (Target.Database) return Target.Database->TableExists(TableName);
    TKVRDatabase* Own = AQuery ? AQuery->QueryDatabase() : nullptr;
    if (Own && !Target.Table->InMemory()) return Own->TableExists(TableName);
    return Target.Table->Exists();
}

// Writes one definition per key into both AdvIndexDefs and RestructureIndexDefs, skipping keys
// whose column Alter passed over. IndexDefs is cleared first.
void TKVRDDLTableManipulation::BuildTableDefs(TKVRTable& Table, const std::vector<bool>& Skipped) const {
    Table.IndexDefs().Clear();
    for (std::size_t I = 0; I < IndexSpecs.size(); ++I) {
        const TKVRIndexSpecification& Spec = IndexSpecs[I];
        // A missing FSpecColumn entry counts as -1, a key no column asked for.
        const std::int32_t Column = I < FSpecColumn.size() ? FSpecColumn[I] : -1;
        if (Column >= 0 && static_cast<std::size_t>(Column) < Skipped.size() && Skipped[Column]) continue;
        const host::TIndexOptions Options = static_cast<host::TIndexOptions>(
            (Spec.Unique ? host::ixUnique : 0) | (Spec.Primary ? host::ixPrimary : 0));
        for (TKVRAdvIndexDefs* Defs : {&Table.AdvIndexDefs(), &Table.RestructureIndexDefs()}) {
            TKVRAdvIndexDef& D = Defs->Add();
            D.Name = IndexNameOf(Spec);
            // Columns are joined with "," here, whereas CREATE INDEX uses ";". For a DESC, b
            // NOCASE, Fields is "a,b", DescFields "a" and CaseInsFields "b".
            D.Fields = Joined(Spec.Fields, ',', nullptr);
            D.DescFields = Joined(Spec.Fields, ',', &TKVRIndexField::Descending);
            D.CaseInsFields = Joined(Spec.Fields, ',', &TKVRIndexField::CaseInsensitive);
            D.Options = Options;
        }
    }
}

// ---- CREATE TABLE, DROP TABLE, TRUNCATE ---------------------------------------------------------------------------

void TKVRDDLCreateTable::Parse() {
    // The first token after the statement's leading words is read. None at all is a blank command.
    if (!GetNextToken()) throw EKVRException(errCreateTableBlank, std::string(TextBlankCommand));
    if (IsReservedWord(CurrentToken, kwIF)) {
        ExpectWord(kwNOT, "NOT", errCreateIfNot);
        ExpectWord(kwEXISTS, "EXISTS", errCreateIfExists);
        IfNotExists = true;
        GetNextToken();
    }
    ParseTargetTable();
    ParseTableDefinition();
    CheckEnd();
}

// The change rule is checked before any table is opened, so a work database is never created for a
// refused statement.
void TKVRDDLCreateTable::Execute(IKVRQuery* AQuery, bool, bool, bool&, TKVRAO*, TKVRCursor*) {
    CheckChangeAllowed(AQuery, DatabaseName, TableName);
    TKVRStatementTable Target = OpenTargetTable(AQuery, true);
    // With IF NOT EXISTS, an existing table ends the statement quietly; otherwise
    // errCreateTableExists is raised.
    const auto Exists = [&] {
        if (IfNotExists) return;
        throw EKVRException::Fmt(errCreateTableExists, "Cannot create table. Table '%s' already exists", {TableName});
    };
    try {
        // The errCreateTableExists thrown from here is caught below and re-thrown by Exists
        // unwrapped, so the caller sees the plain "already exists" error.
        if (TargetExists(AQuery, Target)) return Exists();
        BuildTableDefs(*Target.Table);
        // A table another connection made since the look above is refused, never replaced.
        Target.Table->CreateTable(false);
    } catch (const EKVRException& E) {
        if (E.NativeError() == errCreateTableExists) return Exists();
        // Every other engine error is wrapped in errCreateTableFailed, with the inner message in
        // quotes.
        throw EKVRException::Fmt(errCreateTableFailed, "Error creating table: '%s'", {MessageOf(E)});
    } catch (const std::exception& E) {
        throw EKVRException::Fmt(errCreateTableFailed, "Error creating table: '%s'", {MessageOf(E)});
    }
}

// DROP TABLE [IF EXISTS] name. IF EXISTS is read but sets nothing.
void TKVRDDLDropTable::Parse() {
    if (!GetNextToken()) throw EKVRException(errDropTableBlank, std::string(TextBlankCommand));
    if (IsReservedWord(CurrentToken, kwIF)) {
        ExpectWord(kwEXISTS, "EXISTS", errDropIfExists);
        GetNextToken();
    }
    ParseTargetTable();
    CheckEnd();
}

void TKVRDDLDropTable::Execute(IKVRQuery* AQuery, bool, bool, bool&, TKVRAO*, TKVRCursor*) {
    CheckChangeAllowed(AQuery, DatabaseName, TableName);
    TKVRStatementTable Target = OpenTargetTable(AQuery, false);
    try {
        // A table that is not there is passed over without error.
        if (TargetExists(AQuery, Target)) Target.Table->DeleteTable();
    } catch (const std::exception& E) {
        throw EKVRException::Fmt(errDropTableFailed, "Error dropping table: '%s'", {MessageOf(E)});
    }
}

void TKVRDDLTruncateTable::Parse() {
    if (!GetNextToken()) throw EKVRException(errTruncateBlank, std::string(TextBlankCommand));
    // TABLE after TRUNCATE is optional.
    if (IsReservedWord(CurrentToken, kwTABLE)) GetNextToken();
    ParseTargetTable();
    CheckEnd();
}

void TKVRDDLTruncateTable::Execute(IKVRQuery* AQuery, bool, bool, bool&, TKVRAO*, TKVRCursor*) {
    CheckChangeAllowed(AQuery, DatabaseName, TableName);
    TKVRStatementTable Target = OpenTargetTable(AQuery, false);
    try {
        // The table is emptied while still closed, as OpenTable hands it over.
        Target.Table->EmptyTable();
    } catch (const std::exception& E) {
        throw EKVRException::Fmt(errTruncateFailed, "Error truncating table: '%s'", {MessageOf(E)});
    }
}

// ---- ALTER TABLE, RENAME TABLE ------------------------------------------------------------------------------------

void TKVRDDLAlterTable::ParseNewTableName() {
    // The new name may be a reserved word or a parameter; NameText turns a parameter into its
    // value.
    ExpectNextToken(TableNameKinds, errTableNameExpected, TextTableNameExpected);
    NewTableName = NameText(CurrentToken);
    GetNextToken();
}

// ALTER TABLE name followed by ADD (...), MODIFY (...), DROP [COLUMN | (] names, RENAME TO name or
// RENAME [COLUMN] old TO new.
void TKVRDDLAlterTable::Parse() {
    if (!GetNextToken()) throw EKVRException(errAlterBlank, std::string(TextBlankCommand));
    ParseTargetTable();
    if (!GetCurrentToken() || CurrentToken.TokenType != tktReservedWord)
        RaiseAtToken(errAlterActionExpected, TextAlterAction);
    switch (CurrentToken.KeywordId) {
    case kwADD:
    case kwMODIFY:
        AlterKind = CurrentToken.KeywordId == kwADD ? TKVRAlterKind::Add : TKVRAlterKind::Modify;
        GetNextToken();
        // ADD and MODIFY take the same parenthesised list as CREATE TABLE. Keys are allowed, for
        // example ADD (c INTEGER, INDEX (c)).
        ParseTableDefinition();
        break;
    case kwDROP: {
        AlterKind = TKVRAlterKind::Drop;
        GetNextToken();
        // Only COLUMN or a "(" may stand before the names; any other token is the first name.
        const bool Parenthesised = CurrentToken.TokenType == tktLeftParenthesis;
        if (Parenthesised || IsReservedWord(CurrentToken, kwCOLUMN)) GetNextToken();
        // DROP a, DROP COLUMN a, b and DROP (a, b) all fill DropNames. Only the parenthesised form
        // requires a closing ")".
        ParseNameList(DropNames);
        if (Parenthesised) {
            if (!GetCurrentToken() || CurrentToken.TokenType != tktRightParenthesis)
                RaiseAtToken(errTableDefParen, TextTokenExpected, {")"});
            GetNextToken();
        }
        break;
    }
    case kwRENAME:
        // RENAME TO chooses a table rename. Any other token, including the end of the command,
        // goes to a column rename.
        if (GetNextToken() && IsReservedWord(CurrentToken, kwTO)) {
            AlterKind = TKVRAlterKind::RenameTable;
            ParseNewTableName();
            break;
        }
        AlterKind = TKVRAlterKind::RenameColumn;
        if (IsReservedWord(CurrentToken, kwCOLUMN)) GetNextToken();
        // After RENAME [COLUMN], a token of kind tktNone, or one that is not a name or word,
        // raises errColumnNameExpected.
        if (CurrentToken.TokenType == tktNone || !IsTokenOf(NameOrWordKinds, CurrentToken))
            RaiseAtToken(errColumnNameExpected, TextFieldName);
        OldNames.push_back(CurrentToken.Text);
        ExpectWord(kwTO, "TO", errAlterRenameTo);
        ExpectNextToken(NameOrWordKinds, errColumnNameExpected, TextFieldName);
        NewNames.push_back(CurrentToken.Text);
        GetNextToken();
        break;
    default:
        RaiseAtToken(errAlterActionWord, TextAlterAction);
    }
    CheckEnd();
}

void TKVRDDLAlterTable::Execute(IKVRQuery* AQuery, bool, bool, bool&, TKVRAO*, TKVRCursor*) {
    CheckChangeAllowed(AQuery, DatabaseName, TableName);
    try {
        Alter(AQuery);
    } catch (const std::exception& E) {
        throw EKVRException::Fmt(errAlterTableFailed, "Error altering table: '%s'", {MessageOf(E)});
    }
}

void TKVRDDLAlterTable::Alter(IKVRQuery* AQuery) {
    TKVRStatementTable Target = OpenTargetTable(AQuery, false);
    TKVRTable& Table = *Target.Table;
    // Opening loads the table's definitions: the restructure definitions start as the table is.
    Table.Open();
    Table.Close();
    // Every change below edits the restructure field definitions; RestructureTable at the end
    // applies them.
    TKVRAdvFieldDefs& Fields = Table.RestructureFieldDefs();
    switch (AlterKind) {
    case TKVRAlterKind::RenameColumn:
        // Column and table renames are carried out by their own table calls and return before any
        // restructure.
        Table.RenameField(OldNames.at(0), NewNames.at(0));
        return;
    case TKVRAlterKind::RenameTable:
        Table.RenameTable(NewTableName);
        return;
    case TKVRAlterKind::Add: {
        // A column passed over takes its options with it: a key it asked for is not put on the column that
        // is there.
        std::vector<bool> Skipped(static_cast<std::size_t>(FieldDefs.GetCount()), false);
        bool Changed = false;
        for (std::int32_t I = 0; I < FieldDefs.GetCount(); ++I) {
            const TSQLFieldDef& Def = FieldDefs.GetItem(I);
            // A column already in the table either raises errAlterFieldExists or, with IF NOT
            // EXISTS, is marked so that its own keys are skipped too.
            if (Fields.Find(Def.Name)) {
                if (!Def.IfNotExists)
                    throw EKVRException::Fmt(errAlterFieldExists, "Field by name '%s' already exists", {Def.Name});
                Skipped[static_cast<std::size_t>(I)] = true;
                continue;
            }
            ApplyFieldDef(Fields.Add(), Def);
            Changed = true;
        }
        // A list-level key (-1) or a key of an added column still changes the table. ADD (IF NOT
        // EXISTS a INTEGER UNIQUE) with a already present leaves Changed false.
        for (std::size_t I = 0; I < IndexSpecs.size(); ++I)
            if (FSpecColumn[I] < 0 || !Skipped[static_cast<std::size_t>(FSpecColumn[I])]) Changed = true;
        // Everything written with IF NOT EXISTS was there: the table stays as it is, without a rebuild.
        if (!Changed) return;
        BuildTableDefs(Table, Skipped);
        break;
    }
    case TKVRAlterKind::Drop:
        // Each name in the list is deleted from the restructure definitions.
        for (const std::string& Name : DropNames) Fields.Delete(Name);
        break;
    case TKVRAlterKind::Modify:
        // Every modified column must already exist. Its given properties overwrite the table's,
        // and its keys are rebuilt with none skipped.
        for (std::int32_t I = 0; I < FieldDefs.GetCount(); ++I) {
            const TSQLFieldDef& Def = FieldDefs.GetItem(I);
            TKVRAdvFieldDef* Field = Fields.Find(Def.Name);
            if (!Field) throw EKVRException::Fmt(errAlterFieldNotFound, "Field '%s' not found", {Def.Name});
            ApplyFieldDef(*Field, Def);
        }
        BuildTableDefs(Table);
        break;
    }
    std::string Log;
    // RestructureTable reports failure with a false result and a log text, which becomes the
    // error's message.
    if (!Table.RestructureTable(Log))
        throw EKVRException::Fmt(errRestructureFailed, "Restructure table error: '%s'", {Log});
}

void TKVRDDLRenameTable::Parse() {
    // RENAME TABLE starts at the current token, not the next one, and is blank when none is left.
    if (!GetCurrentToken()) throw EKVRException(errRenameBlank, std::string(TextBlankCommand));
    ParseTargetTable();
    if (!IsReservedWord(CurrentToken, kwTO)) RaiseAtToken(errRenameTo, TextTokenExpected, {"TO"});
    // The same rename kind ALTER TABLE ... RENAME TO sets.
    AlterKind = TKVRAlterKind::RenameTable;
    ParseNewTableName();
    CheckEnd();
}

// ---- CREATE INDEX, DROP INDEX -------------------------------------------------------------------------------------

void TKVRDDLCreateIndex::Parse() {
    // CREATE [UNIQUE] INDEX name ON table (columns), starting at the current token.
    if (!GetCurrentToken()) throw EKVRException(errCreateIndexBlank, std::string(TextBlankCommand));
    if (IsReservedWord(CurrentToken, kwUNIQUE)) {
        Unique = true;
        if (!GetNextToken() || CurrentToken.TokenType != tktReservedWord)
            RaiseAtToken(errCreateIndexWord, TextIndexKeyword);
        if (!IsReservedWord(CurrentToken, kwINDEX)) RaiseAtToken(errCreateIndexExpected, TextIndexKeyword);
    }
    // The token before the index name, INDEX itself, is never checked here when UNIQUE is absent.
    ExpectNextToken(NameOrWordKinds, errCreateIndexName, TextIndexName);
    IndexName = CurrentToken.Text;
    if (!GetNextToken() || CurrentToken.TokenType != tktReservedWord) RaiseAtToken(errCreateIndexOnWord, TextOnKeyword);
    if (!IsReservedWord(CurrentToken, kwON)) RaiseAtToken(errCreateIndexOnExpected, TextOnKeyword);
    GetNextToken();
    // The table is read without an alias, so the token after it must be "(".
    TKVRTableReference Reference;
    ParseTableName(Reference, false);
    DatabaseName = Reference.DatabaseName;
    TableName = Reference.TableName;
    Alias = Reference.Alias;
    Password = Reference.Password;
    InMemory = Reference.InMemory;
    if (!GetCurrentToken() || CurrentToken.TokenType != tktLeftParenthesis)
        RaiseAtToken(errCreateIndexParen, "'(' symbol expected, but '%s' found at line %d, column %d");
    for (;;) {
        ExpectNextToken(NameOrWordKinds, errCreateIndexField, TextFieldName);
        // A PASSWORD item may stand among the columns, as in (a, PASSWORD 'pw'). It replaces any
        // password from the table reference and must be followed by "," or ")".
        if (IsReservedWord(CurrentToken, kwPASSWORD)) {
            ExpectNextToken(PasswordKinds, errCreateIndexPassword, TextPassword);
            Password = NameText(CurrentToken);
            if (!GetNextToken() || !EndsItem(CurrentToken)) RaiseAtToken(errCreateIndexPasswordEnd, TextParenOrComma);
        } else {
            TKVRIndexField& F = Columns.emplace_back();
            F.Name = CurrentToken.Text;
            do {
                if (!GetNextToken()) RaiseAtEnd(errCreateIndexColumnEnd, TextUnexpectedEnd);
            } while (ReadIndexModifier(CurrentToken, F));
            if (!EndsItem(CurrentToken)) RaiseAtToken(errIndexColumnSeparator, TextParenOrComma);
        }
        if (CurrentToken.TokenType == tktRightParenthesis) break;
    }
    GetNextToken();
    CheckEndOfCommand(errCreateIndexTrailingToken);
}

void TKVRDDLCreateIndex::Execute(IKVRQuery* AQuery, bool, bool, bool&, TKVRAO*, TKVRCursor*) {
    CheckChangeAllowed(AQuery, DatabaseName, TableName);
    TKVRStatementTable Target = OpenTable(AQuery, DatabaseName, TableName, Password, InMemory);
    // The columns are joined with ";". Unique is the only option, so CREATE INDEX never makes a
    // primary key.
    Target.Table->AddIndex(IndexName, Joined(Columns, ';', nullptr), Unique ? host::ixUnique : 0,
                           Joined(Columns, ';', &TKVRIndexField::Descending),
                           Joined(Columns, ';', &TKVRIndexField::CaseInsensitive));
}

void TKVRDDLDropIndex::Parse() {
    // DROP INDEX table.index or file.table.index: the reference parser reads the first two names
    // as file and table.
    if (!GetNextToken()) RaiseAtEnd(errDropIndexEnd, TextUnexpectedEnd);
    const TToken Start = CurrentToken;
    TKVRTableReference Reference;
    ParseTableName(Reference, false);
    InMemory = Reference.InMemory;
    Alias = Reference.Alias;
    Password = Reference.Password;
    // In file.t.ix, ParseTableName takes file.t, leaving "." current, so ix is read here as the
    // index.
    if (CurrentToken.TokenType == tktDot) {
        // table "." index or file "." table "." index
        if (!GetNextToken()) RaiseAtEnd(errDropIndexNameEnd, TextUnexpectedEnd);
        IndexName = NameText(CurrentToken);
        DatabaseName = Reference.DatabaseName;
        TableName = Reference.TableName;
        if (GetNextToken() && IsReservedWord(CurrentToken, kwPASSWORD)) {
            ExpectNextToken(PasswordKinds, errDropIndexPassword, TextPassword);
            Password = NameText(CurrentToken);
            GetNextToken();
        }
    } else {
        // What was read as a table is the index, and what was read as a database file its table.
        IndexName = Reference.TableName;
        TableName = Reference.DatabaseName;
        // A bare name with no "." leaves no table, which is reported with the index name at the
        // statement's first position.
        if (TableName.empty())
            throw EKVRException::Fmt(errDropIndexTableName, TextTableNameExpected,
                                     {IndexName, Start.Line, Start.Column});
    }
    CheckEndOfCommand(errDropIndexTrailingToken);
}

void TKVRDDLDropIndex::Execute(IKVRQuery* AQuery, bool, bool, bool&, TKVRAO*, TKVRCursor*) {
    CheckChangeAllowed(AQuery, DatabaseName, TableName);
    TKVRStatementTable Target = OpenTable(AQuery, DatabaseName, TableName, Password, InMemory);
    // Unlike CREATE INDEX, which adds to the closed table, DROP INDEX deletes the index with the
    // table open and then closes it.
    Target.Table->Open();
    Target.Table->DeleteIndex(IndexName);
    Target.Table->Close();
}
