#pragma once
// The SQL lexer: a script, a dataset filter or a default-value text is split once, when the lexer is made,
// into commands (at ";") and tokens; the parsers then move integer cursors over the tokens, so saving a token
// number and going back to it (backtracking, a sub-query parsed again later) costs no second scan.
//
// Lexical rules, byte by byte (the text is narrow, Windows-1252):
//   blanks           space, TAB, CR, LF; every other byte, including bytes >= 0x80, belongs to a word
//   token breaks     > < = ( ) , / * : ? | ;   and "." outside a number, "+" "-" after a word, and "+" "-"
//                    after a number unless the previous character was E or e ("1e+5" is one number)
//   one-byte tokens  + - * / =  ( ) ,        two-byte tokens  <= <> >= ||
//   "."              a token of its own, or the start of a number when a digit follows (".5")
//   comments         "--" to the end of the line; "/* */" not nested, an unclosed one runs to the end
//   'x' "x"          tktQuotedString, a doubled delimiter stands for one
//   [x]              tktBracketedString ("]]" stands for "]")
//   `x`              tktString that is never a keyword nor a parameter; a backslash takes the next byte
//                    literally, so "\`" puts a backquote into the name
//   :name  ?         tktParameter bound to a copy of the parameter's value; :'x' :"x" :[x] quote the name;
//                    the n-th "?" of the text binds the parameter named "Param<n>", or else the n-th one
//   positions        lines from 1, advanced by LF; columns count bytes from 1 (TAB is one, CR none)
//
// Errors are EKVRException, raised from the constructor: 30059 / 30060 unbalanced parentheses of a command
// (tested first, as a net count), 30061 a quote still open, 30062 a byte that cannot continue a number,
// 30358 a parameter without a value, 37800 a text of 2 GiB or more.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRVariant.h"

// ---- Reserved words ---------------------------------------------------------------------------------
// The 0-based position of a word in this list is its keyword id, which every parser tests and which is
// therefore fixed. Ids 0-229 are the reserved words of SQL-92 in the standard's own order, with MEMORY,
// MINUS and TOP inserted at their alphabetical places; ids 230-291 are the engine's own words. Both the
// enumeration and the text table are generated from this one list.
// clang-format off
#define KVR_SQL_RESERVED_WORDS(X, XT) \
    /*   0 */ X(ABSOLUTE) X(ACTION) X(ADD) X(ALL) X(ALLOCATE) X(ALTER) X(AND) X(ANY) X(ARE) X(AS) \
    /*  10 */ X(ASC) X(ASSERTION) X(AT) X(AUTHORIZATION) X(AVG) X(BEGIN) X(BETWEEN) X(BIT) X(BIT_LENGTH) X(BOTH) \
    /*  20 */ X(BY) X(CASCADE) X(CASCADED) X(CASE) X(CAST) X(CATALOG) X(CHAR) X(CHARACTER) X(CHAR_LENGTH) \
              X(CHARACTER_LENGTH) \
    /*  30 */ X(CHECK) X(CLOSE) X(COALESCE) X(COLLATE) X(COLLATION) X(COLUMN) X(COMMIT) X(CONNECT) X(CONNECTION) \
              X(CONSTRAINT) \
    /*  40 */ X(CONSTRAINTS) X(CONTINUE) X(CONVERT) X(CORRESPONDING) X(COUNT) X(CREATE) X(CROSS) X(CURRENT) \
              X(CURRENT_DATE) X(CURRENT_TIME) \
    /*  50 */ X(CURRENT_TIMESTAMP) X(CURRENT_USER) X(CURSOR) X(DATE) X(DAY) X(DEALLOCATE) X(DEC) X(DECIMAL) \
              X(DECLARE) X(DEFAULT) \
    /*  60 */ X(DEFERRABLE) X(DEFERRED) X(DELETE) X(DESC) X(DESCRIBE) X(DESCRIPTOR) X(DIAGNOSTICS) X(DISCONNECT) \
              X(DISTINCT) X(DOMAIN) \
    /*  70 */ X(DOUBLE) X(DROP) X(ELSE) X(END) XT(END_EXEC, "END-EXEC") X(ESCAPE) X(EXCEPT) X(EXCEPTION) X(EXEC) \
              X(EXECUTE) \
    /*  80 */ X(EXISTS) X(EXTERNAL) X(EXTRACT) X(FALSE) X(FETCH) X(FIRST) X(FLOAT) X(FOR) X(FOREIGN) X(FOUND) \
    /*  90 */ X(FROM) X(FULL) X(GET) X(GLOBAL) X(GO) X(GOTO) X(GRANT) X(GROUP) X(HAVING) X(HOUR) \
    /* 100 */ X(IDENTITY) X(IMMEDIATE) X(IN) X(INDICATOR) X(INITIALLY) X(INNER) X(INPUT) X(INSENSITIVE) \
              X(INSERT) X(INT) \
    /* 110 */ X(INTEGER) X(INTERSECT) X(INTERVAL) X(INTO) X(IS) X(ISOLATION) X(JOIN) X(KEY) X(LANGUAGE) X(LAST) \
    /* 120 */ X(LEADING) X(LEFT) X(LEVEL) X(LIKE) X(LOCAL) X(LOWER) X(MATCH) X(MAX) X(MEMORY) X(MIN) \
    /* 130 */ X(MINUS) X(MINUTE) X(MODULE) X(MONTH) X(NAMES) X(NATIONAL) X(NATURAL) X(NCHAR) X(NEXT) X(NO) \
    /* 140 */ X(NOT) X(NULL) X(NULLIF) X(NUMERIC) X(OCTET_LENGTH) X(OF) X(ON) X(ONLY) X(OPEN) X(OPTION) \
    /* 150 */ X(OR) X(ORDER) X(OUTER) X(OUTPUT) X(OVERLAPS) X(PAD) X(PARTIAL) X(POSITION) X(PRECISION) \
              X(PREPARE) \
    /* 160 */ X(PRESERVE) X(PRIMARY) X(PRIOR) X(PRIVILEGES) X(PROCEDURE) X(PUBLIC) X(READ) X(REAL) X(REFERENCES) \
              X(RELATIVE) \
    /* 170 */ X(RESTRICT) X(REVOKE) X(RIGHT) X(ROLLBACK) X(ROWS) X(SCHEMA) X(SCROLL) X(SECOND) X(SECTION) \
              X(SELECT) \
    /* 180 */ X(SESSION) X(SESSION_USER) X(SET) X(SIZE) X(SMALLINT) X(SOME) X(SPACE) X(SQL) X(SQLCODE) \
              X(SQLERROR) \
    /* 190 */ X(SQLSTATE) X(SUBSTRING) X(SUM) X(SYSTEM_USER) X(TABLE) X(TEMPORARY) X(THEN) X(TIME) X(TIMESTAMP) \
              X(TIMEZONE_HOUR) \
    /* 200 */ X(TIMEZONE_MINUTE) X(TO) X(TOP) X(TRAILING) X(TRANSACTION) X(TRANSLATE) X(TRANSLATION) X(TRIM) \
              X(TRUE) X(UNION) \
    /* 210 */ X(UNIQUE) X(UNKNOWN) X(UPDATE) X(UPPER) X(USAGE) X(USER) X(USING) X(VALUE) X(VALUES) X(VARCHAR) \
    /* 220 */ X(VARYING) X(VIEW) X(WHEN) X(WHENEVER) X(WHERE) X(WITH) X(WORK) X(WRITE) X(YEAR) X(ZONE) \
    /* 230 */ X(PASSWORD) X(BLOBBLOCKSIZE) X(BLOBCOMPRESSIONMODE) X(BLOBCOMPRESSIONALGORITHM) X(LASTAUTOINC) \
              X(MODIFY) X(NEW) X(INDEX) X(NOCASE) X(LTRIM) \
    /* 240 */ X(RTRIM) X(POS) X(LENGTH) X(SYSDATE) X(NOW) X(TODATE) X(TOSTRING) X(AUTOINDEXES) X(NOAUTOINDEXES) \
              X(INCREMENT) \
    /* 250 */ X(LASTVALUE) X(MAXVALUE) X(MINVALUE) X(CYCLED) X(NOMAXVALUE) X(NOMINVALUE) X(NOCYCLED) \
              X(INITIALVALUE) X(STARTVALUE) X(RENAME) \
    /* 260 */ X(START) X(FLUSH) X(AUTOINC) X(MIMETOBIN) X(ROWNUM) X(IF) X(TRUNCATE) X(ABS) X(ACOS) X(ASIN) \
    /* 270 */ X(ATAN) X(CEIL) X(COS) X(EXP) X(FLOOR) X(LOG) X(POWER) X(RAND) X(ROUND) X(SIGN) \
    /* 280 */ X(SIN) X(SQR) X(SQRT) X(HALFEVEN) X(HALFPOS) X(HALFNEG) X(HALFDOWN) X(HALFUP) X(RNDNEG) X(RNDPOS) \
    /* 290 */ X(RNDDOWN) X(RNDUP) \

// clang-format on

using TKVRKeywordId = std::uint16_t;

enum TKVRKeyword : TKVRKeywordId {
#define KVR_KEYWORD_ENUM(Word) kw##Word,
#define KVR_KEYWORD_ENUM_TEXT(Word, Text) kw##Word,
    KVR_SQL_RESERVED_WORDS(KVR_KEYWORD_ENUM, KVR_KEYWORD_ENUM_TEXT)
#undef KVR_KEYWORD_ENUM
#undef KVR_KEYWORD_ENUM_TEXT
    kwNone,  // 292: no reserved word (in a token)
};
constexpr TKVRKeywordId kwAny = kwNone;  // 292 as the argument of IsReservedWord: any reserved word
constexpr int SQLReservedWordCount = kwNone;
static_assert(SQLReservedWordCount == 292 && kwMEMORY == 128 && kwMINUS == 130 && kwTOP == 202 &&
              kwZONE == 229 && kwPASSWORD == 230 && kwABS == 267 && kwRNDUP == 291);

// The upper-case text of every reserved word, indexed by keyword id.
extern const std::string_view SQLReservedWords[SQLReservedWordCount];

// ---- Tokens -----------------------------------------------------------------------------------------
enum TKVRTokenType : std::uint8_t {
    tktNone = 0,              // no token: the cursor is past the end
    tktString = 1,            // a word, an operator sign, a backquoted name, a ":"/"?" word without parameters
    tktQuotedString = 2,      // text between single or double quotes
    tktBracketedString = 3,   // a name between "[" and "]"
    tktInt = 4,               // a run of digits
    tktFloat = 5,             // a number with a "." or an exponent
    tktReservedWord = 6,      // a word of SQLReservedWords
    tktParameter = 7,         // a parameter reference, bound to a value
    tktLeftParenthesis = 8,   // "("
    tktRightParenthesis = 9,  // ")"
    tktComma = 10,            // ","
    tktDot = 11,              // "." outside a number
};

// One token. Copied by value; a parameter's value is shared between the copies and never changes, so
// changing a parameter after the split does not change a prepared statement's tokens.
struct TToken {
    TKVRTokenType TokenType = tktNone;
    TKVRKeywordId KeywordId = kwNone;  // kwNone unless TokenType is tktReservedWord
    std::string Text;  // without delimiters; a parameter's name without ":" ("Param<n>" for the n-th "?")
    std::shared_ptr<const TKVRVariant> Value;  // the bound value of a tktParameter; null otherwise
    std::int32_t Line = 0;    // 1-based position of the token's first byte
    std::int32_t Column = 0;
};

// One command of a script: its tokens and its own token cursor.
struct TSQLCommand {
    std::vector<TToken> Tokens;
    std::int32_t CurrentToken = 0;
    std::int32_t TokenCount() const { return static_cast<std::int32_t>(Tokens.size()); }
};

// The position of Word in SQLReservedWords after upper-casing its ASCII letters; -1 when it is none.
int FindReservedWord(std::string_view Word);
// True when Token is a reserved word and its id is Id, or Id is kwAny.
bool IsReservedWord(const TToken& Token, TKVRKeywordId Id);
// True for a word token that is an operator sign (+ - * / = | || < <= <> > >=): it never names anything.
bool IsOperatorSign(const TToken& Token);

// ---- Parameters -------------------------------------------------------------------------------------
// One statement parameter: a value with a name.
class TKVRSQLParam : public TKVRVariant {
public:
    std::string Name;
};

// The parameter list of one SQL processor: filled by the query component, read by the lexer. Owns its
// parameters; a pointer from GetItem or AddParam stays valid until Clear.
class TKVRSQLParams {
public:
    TKVRSQLParams() = default;
    TKVRSQLParams(const TKVRSQLParams&) = delete;
    TKVRSQLParams& operator=(const TKVRSQLParams&) = delete;

    int GetCount() const { return static_cast<int>(FItems.size()); }
    // Parameter I (0-based); nullptr when I is out of range.
    TKVRSQLParam* GetItem(int I) const;
    // Appends a NULL parameter with an empty name and returns it; the caller names it and sets its value.
    TKVRSQLParam* AddParam();
    void Clear() { FItems.clear(); }
    // The first parameter whose name equals Name in any ASCII letter case; nullptr when none.
    TKVRSQLParam* FindParam(std::string_view Name) const;

private:
    std::vector<std::unique_ptr<TKVRSQLParam>> FItems;
};

// ---- The lexer --------------------------------------------------------------------------------------
class TKVRLexer {
public:
    // Splits SQLText into commands and tokens. With NoParameters ":" and "?" words stay words; otherwise
    // they bind to Params (not owned, may be nullptr: then every parameter raises 30358). Raises the
    // lexical errors listed above; nothing remains of a lexer whose constructor raises.
    TKVRLexer(std::string SQLText, bool NoParameters, const TKVRSQLParams* Params);
    TKVRLexer(const TKVRLexer&) = delete;
    TKVRLexer& operator=(const TKVRLexer&) = delete;

    // The names of the parameters of Text as a run binds them, each once (names equal in any ASCII letter
    // case are one), in the order of first use: ":name" gives name, the n-th "?" gives "Param<n>". Words
    // inside quotes and comments are none. Never raises: a text the lexer refuses gives the names before
    // the fault.
    static std::vector<std::string> ParameterNames(std::string_view Text);

    const std::string& SQLText() const { return FSQLText; }
    bool NoParameters() const { return FNoParameters; }
    std::int32_t CommandCount() const { return static_cast<std::int32_t>(FCommands.size()); }
    // Command I, 0 <= I < CommandCount().
    const TSQLCommand& Command(std::int32_t I) const { return FCommands[static_cast<std::size_t>(I)]; }
    // -1 after creation; the first GetNextCommand makes it 0.
    std::int32_t CurrentCommand() const { return FCurrentCommand; }

    // Moves to the next command; true while one is left.
    bool GetNextCommand();
    // Makes command Command (0 <= Command < CommandCount()) current, as a sub-query parsed again needs;
    // false, with nothing changed, for another number.
    bool SetCurrentCommand(std::int32_t Command);
    // The token under the current command's cursor; when there is none, false and only Token.TokenType is
    // set (to tktNone).
    bool GetCurrentToken(TToken& Token) const;
    // The token after the cursor, without moving it; when there is none, false with tktNone and no text.
    bool LookAhead(TToken& Token) const;
    // LookAhead, then the cursor moves forward by one in every case (it may pass the end).
    bool GetNextToken(TToken& Token);
    std::int32_t GetCurrentTokenNo() const;
    // Sets the current command's cursor; true when TokenNo is below the command's token count.
    bool SetCurrentTokenNo(std::int32_t TokenNo);
    // SetCurrentTokenNo, then GetCurrentToken.
    bool GotoToken(std::int32_t TokenNo, TToken& Token);

    // Build a token stream without text: AddCommand appends an empty command and makes it current; AddToken
    // appends a copy of Token to the current command (starting one when there is none) and makes it the
    // current token.
    void AddCommand();
    void AddToken(const TToken& Token);

private:
    class TScanner;
    // With ParamNames, parameters are not bound: their names are collected there.
    TKVRLexer(std::string SQLText, bool NoParameters, const TKVRSQLParams* Params,
              std::vector<std::string>* ParamNames);
    TSQLCommand* Current();
    const TSQLCommand* Current() const;

    std::string FSQLText;
    bool FNoParameters;
    const TKVRSQLParams* FParams;
    std::vector<std::string>* FParamNames = nullptr;
    std::vector<TSQLCommand> FCommands;
    std::int32_t FCurrentCommand = -1;
};

// Keeps a lexer's command and token and puts them back when it goes (a sub-query parsed again at its start
// leaves the lexer where the statement around it stands).
class TLexerPlace {
public:
    explicit TLexerPlace(TKVRLexer& L) : FLexer(L), FCommand(L.CurrentCommand()), FToken(L.GetCurrentTokenNo()) {}
    ~TLexerPlace() { Restore(); }
    TLexerPlace(const TLexerPlace&) = delete;
    TLexerPlace& operator=(const TLexerPlace&) = delete;
    void Restore() { GoTo(FLexer, FCommand, FToken); }
    static void GoTo(TKVRLexer& L, std::int32_t Command, std::int32_t Token) {
        if (L.SetCurrentCommand(Command)) L.SetCurrentTokenNo(Token);
    }

private:
    TKVRLexer& FLexer;
    std::int32_t FCommand;
    std::int32_t FToken;
};
