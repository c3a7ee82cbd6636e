#include "engine/sql/KVRLexer.h"

#include <array>
#include <limits>

#include "engine/foundation/KVRExcept.h"
#include "platform/CodePage.h"

// ---- Reserved words ---------------------------------------------------------------------------------

// Defined constexpr (the header's declaration gives it external linkage) so the lookup table below is built
// from it at compile time.
constexpr std::string_view SQLReservedWords[SQLReservedWordCount] = {
#define KVR_KEYWORD_TEXT(Word) #Word,
#define KVR_KEYWORD_TEXT_SPELLED(Word, Text) Text,
    KVR_SQL_RESERVED_WORDS(KVR_KEYWORD_TEXT, KVR_KEYWORD_TEXT_SPELLED)
#undef KVR_KEYWORD_TEXT
#undef KVR_KEYWORD_TEXT_SPELLED
};

namespace {

constexpr std::size_t LongestKeyword() {
    std::size_t Longest = 0;
    for (const std::string_view W : SQLReservedWords) Longest = W.size() > Longest ? W.size() : Longest;
    return Longest;
}
constexpr std::size_t MaxKeywordLength = LongestKeyword();

// Words are found through an open-addressing table built at compile time: every finished word of every
// text is looked up, so the lookup must cost one hash and a probe or two, not a walk over 292 words. The
// words are distinct, so the first equal entry of the list's order and the one the table finds agree.
constexpr std::uint32_t FnvBasis = 2166136261u;  // FNV-1a
constexpr std::uint32_t FnvStep(std::uint32_t H, char C) { return (H ^ static_cast<std::uint8_t>(C)) * 16777619u; }
constexpr std::uint32_t HashWord(std::string_view UpperWord) {
    std::uint32_t H = FnvBasis;
    for (const char C : UpperWord) H = FnvStep(H, C);
    return H;
}

constexpr std::size_t KeywordSlotCount = 1024;  // a power of two, under a third full
using TKeywordSlots = std::array<std::int16_t, KeywordSlotCount>;

constexpr TKeywordSlots BuildKeywordSlots() {
    TKeywordSlots Slots{};
    for (auto& S : Slots) S = -1;
    for (std::size_t Id = 0; Id < std::size(SQLReservedWords); ++Id) {
        std::size_t Slot = HashWord(SQLReservedWords[Id]) & (KeywordSlotCount - 1);
        while (Slots[Slot] >= 0) Slot = (Slot + 1) & (KeywordSlotCount - 1);
        Slots[Slot] = static_cast<std::int16_t>(Id);
    }
    return Slots;
}
constexpr TKeywordSlots KeywordSlots = BuildKeywordSlots();

bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n'; }
bool IsDigit(char C) { return C >= '0' && C <= '9'; }

// Bytes that continue an open word whatever comes before them: not blanks, not the bytes that break every
// token, not "." nor the signs that break a word.
constexpr std::array<bool, 256> BuildPlainWordBytes() {
    std::array<bool, 256> Plain{};
    for (int B = 0; B < 256; ++B) Plain[B] = true;
    for (const char C : std::string_view(" \t\r\n><=(),/*:?|;.+-")) Plain[static_cast<std::uint8_t>(C)] = false;
    return Plain;
}
constexpr std::array<bool, 256> PlainWordBytes = BuildPlainWordBytes();

}  // namespace

int FindReservedWord(std::string_view Word) {
    if (Word.empty() || Word.size() > MaxKeywordLength) return -1;
    char Upper[MaxKeywordLength];
    std::uint32_t Hash = FnvBasis;
    for (std::size_t I = 0; I < Word.size(); ++I) {
        Upper[I] = platform::AsciiUpper(Word[I]);
        Hash = FnvStep(Hash, Upper[I]);
    }
    const std::string_view U(Upper, Word.size());
    for (std::size_t Slot = Hash & (KeywordSlotCount - 1);; Slot = (Slot + 1) & (KeywordSlotCount - 1)) {
        const int Id = KeywordSlots[Slot];
        if (Id < 0) return -1;
        if (SQLReservedWords[Id] == U) return Id;
    }
}

bool IsOperatorSign(const TToken& T) {
    if (T.TokenType != tktString || T.Text.empty() || T.Text.size() > 2) return false;
    for (std::string_view S : {"+", "-", "*", "/", "=", "|", "||", "<", "<=", "<>", ">", ">="})
        if (T.Text == S) return true;
    return false;
}

bool IsReservedWord(const TToken& Token, TKVRKeywordId Id) {
    return Token.TokenType == tktReservedWord && (Token.KeywordId == Id || Id == kwAny);
}

// ---- Parameters -------------------------------------------------------------------------------------

TKVRSQLParam* TKVRSQLParams::GetItem(int I) const {
    return I >= 0 && I < GetCount() ? FItems[static_cast<std::size_t>(I)].get() : nullptr;
}

TKVRSQLParam* TKVRSQLParams::AddParam() {
    FItems.push_back(std::make_unique<TKVRSQLParam>());
    return FItems.back().get();
}

TKVRSQLParam* TKVRSQLParams::FindParam(std::string_view Name) const {
    for (const auto& P : FItems)
        if (platform::EqualIgnoringAsciiCase(P->Name, Name)) return P.get();
    return nullptr;
}

// ---- Splitting --------------------------------------------------------------------------------------

// One pass over the text. A token is "open" while bytes may still join it (words, numbers, a "."); every
// other token is finished as soon as it starts. Quoted forms are read whole when they start.
class TKVRLexer::TScanner {
public:
    explicit TScanner(TKVRLexer& Lexer) : FLexer(Lexer), FText(Lexer.FSQLText) {}

    void Run() {
        const std::size_t N = FText.size();
        while (FPos < N) {
            const char C = FText[FPos];
            const char Next = FPos + 1 < N ? FText[FPos + 1] : '\0';
            if (C == ';') {
                FinishCommand();
                ++FPos;
                ++FColumn;
                continue;
            }
            if (C == '-' && Next == '-') {
                FinishToken();
                SkipLineComment();
                continue;
            }
            if (C == '/' && Next == '*') {
                FinishToken();
                SkipBlockComment();
                continue;
            }
            const bool Blank = IsBlank(C);
            if (FTokenOpen && Blank) FinishToken();
            if (!Blank && Breaks(C)) {
                FinishToken();
                if (StartToken(C)) continue;  // a quoted form, read whole
            } else if (FTokenOpen && !Blank) {
                ContinueToken(C);
            }
            Step(C);
            if (FTokenOpen) ExtendRun();
        }
        FinishCommand();
    }

private:
    TToken& OpenToken() { return FLexer.FCommands.back().Tokens.back(); }

    // Moves past byte C: a line feed starts a line, a carriage return takes no column.
    void Step(char C) {
        if (C == '\n') {
            ++FLine;
            FColumn = 1;
        } else if (C != '\r') {
            ++FColumn;
        }
        FPrev = C;
        ++FPos;
    }

    void SkipLineComment() {
        ++FLine;
        FColumn = 1;
        const std::size_t End = FText.find('\n', FPos);
        FPos = End == std::string_view::npos ? FText.size() : End + 1;
    }

    // An unclosed block comment runs to the end of the text without an error.
    void SkipBlockComment() {
        FPos += 2;
        FColumn += 2;
        while (FPos < FText.size()) {
            if (FText[FPos] == '*' && FPos + 1 < FText.size() && FText[FPos + 1] == '/') {
                FPos += 2;
                FColumn += 2;
                return;
            }
            Step(FText[FPos]);
        }
    }

    bool Breaks(char C) const {
        if (!FTokenOpen) return true;
        switch (C) {
        case '>': case '<': case '=': case '(': case ')': case ',':
        case '/': case '*': case ':': case '?': case '|': case ';':
            return true;
        default:
            break;
        }
        const TKVRTokenType Kind = FLexer.FCommands.back().Tokens.back().TokenType;
        if (C == '.' && Kind != tktInt) return true;
        if (Kind == tktDot && !IsDigit(C)) return true;
        if (C == '+' || C == '-') {
            if (Kind == tktString) return true;
            if (Kind == tktInt && FPrev != 'E' && FPrev != 'e') return true;
        }
        return false;
    }

    // Takes the bytes that continue the open word or number unconditionally in one step: the run of plain
    // word bytes after a word, of digits after a number. The byte after the run goes the long way.
    void ExtendRun() {
        TToken& T = OpenToken();
        std::size_t End = FPos;
        const std::size_t N = FText.size();
        if (T.TokenType == tktString)
            while (End < N && PlainWordBytes[static_cast<std::uint8_t>(FText[End])]) ++End;
        else if (T.TokenType == tktInt)
            while (End < N && IsDigit(FText[End])) ++End;
        if (End == FPos) return;
        T.Text.append(FText.data() + FPos, End - FPos);
        FColumn += static_cast<std::int32_t>(End - FPos);
        FPrev = FText[End - 1];
        FPos = End;
    }

    void ContinueToken(char C) {
        TToken& T = OpenToken();
        if ((T.TokenType == tktInt || T.TokenType == tktFloat) &&
            !(IsDigit(C) || C == '.' || C == 'E' || C == 'e' || C == '+' || C == '-'))
            throw EKVRException::Fmt(errLexInvalidNumber, "Invalid numeric symbol '%s' at line %d, column %d",
                                     {std::string(1, C), FLine, FColumn});
        if (T.TokenType == tktDot && IsDigit(C)) T.TokenType = tktInt;  // ".5" is a number
        T.Text.push_back(C);
    }

    // Starts a token at byte C. Returns true when it has read a quoted form whole and moved past it;
    // otherwise the caller steps past C.
    bool StartToken(char C) {
        if (!FCommandOpen) {
            FLexer.FCommands.emplace_back().Tokens.reserve(8);
            FCommandOpen = true;
            FDepth = 0;
        }
        TToken& T = FLexer.FCommands.back().Tokens.emplace_back();
        T.Text.assign(1, C);
        T.Line = FLine;
        T.Column = FColumn;
        FTokenOpen = true;

        const char Next = FPos + 1 < FText.size() ? FText[FPos + 1] : '\0';
        switch (C) {
        case '\'':
        case '"':
            T.TokenType = tktQuotedString;
            T.Text.clear();
            ReadQuoted(T, C, 1, false);
            return true;
        case '[':
            T.TokenType = tktBracketedString;
            T.Text.clear();
            ReadQuoted(T, ']', 1, false);
            return true;
        case '`':
            T.TokenType = tktString;
            T.Text.clear();
            ReadQuoted(T, '`', 1, true);
            return true;
        case ':':
            if (Next == '\'' || Next == '"' || Next == '[') {
                T.TokenType = tktString;  // a quoted parameter name: the text keeps its ":"
                ReadQuoted(T, Next == '[' ? ']' : Next, 2, false);
                return true;
            }
            T.TokenType = tktString;
            break;
        case '(':
            T.TokenType = tktLeftParenthesis;
            ++FDepth;
            FOpenLine = FLine;
            FOpenColumn = FColumn;
            FinishToken();
            return false;
        case ')':
            T.TokenType = tktRightParenthesis;
            --FDepth;
            FCloseLine = FLine;
            FCloseColumn = FColumn;
            FinishToken();
            return false;
        case ',':
            T.TokenType = tktComma;
            FinishToken();
            return false;
        case '.':
            T.TokenType = tktDot;
            return false;
        default:
            T.TokenType = IsDigit(C) ? tktInt : tktString;
            break;
        }
        switch (C) {
        case '-': case '+': case '*': case '/': case '=':
            FinishToken();
            break;
        case '|':
            if (Next == '|') TakeSecond(T);
            FinishToken();
            break;
        case '<':
            if (Next == '=' || Next == '>') TakeSecond(T);
            FinishToken();
            break;
        case '>':
            if (Next == '=') TakeSecond(T);
            FinishToken();
            break;
        default:
            break;
        }
        return false;
    }

    // The second byte of a two-byte operator: joins the token and is passed over here, the first one by
    // the caller.
    void TakeSecond(TToken& T) {
        T.Text.push_back(FText[FPos + 1]);
        ++FPos;
        ++FColumn;
    }

    // Reads a quoted form from its opening (Skip bytes) up to its Closing byte: a doubled Closing stands for
    // one; in a backquoted name a backslash takes the next byte literally. A quote still open at the end of
    // the text is reported when the command finishes.
    void ReadQuoted(TToken& T, char Closing, int Skip, bool Backquoted) {
        FQuoteOpen = true;
        FQuoteLine = FLine;
        FQuoteColumn = FColumn;
        FPos += static_cast<std::size_t>(Skip);
        FColumn += Skip;
        const std::size_t N = FText.size();
        while (FPos < N) {
            char C = FText[FPos];
            if (Backquoted && C == '\\') {
                ++FPos;
                ++FColumn;
                if (FPos >= N) break;
                C = FText[FPos];
                T.Text.push_back(C);
                Step(C);
                continue;
            }
            if (C == Closing) {
                if (FPos + 1 < N && FText[FPos + 1] == Closing) {
                    T.Text.push_back(C);
                    FPos += 2;
                    FColumn += 2;
                    continue;
                }
                ++FPos;
                ++FColumn;
                FQuoteOpen = false;
                break;
            }
            T.Text.push_back(C);
            Step(C);
        }
        FPrev = Closing;
        FinishToken(Backquoted);
    }

    // Closes the open token: a number with "." or an exponent is a float; a ":" or "?" word is bound as a
    // parameter; another word becomes a reserved word when it is one. A backquoted name is neither.
    void FinishToken(bool Backquoted = false) {
        if (!FTokenOpen) return;
        FTokenOpen = false;
        TToken& T = OpenToken();
        if (T.TokenType == tktInt) {
            if (T.Text.find_first_of(".Ee") != std::string::npos) T.TokenType = tktFloat;
            return;
        }
        if (T.TokenType != tktString || Backquoted) return;
        if (!FLexer.FNoParameters && !T.Text.empty() && (T.Text[0] == ':' || T.Text[0] == '?')) {
            BindParameter(T);
            return;
        }
        const int Id = FindReservedWord(T.Text);
        if (Id >= 0) {
            T.KeywordId = static_cast<TKVRKeywordId>(Id);
            T.TokenType = tktReservedWord;
        }
    }

    // ":name" binds the parameter of that name; "?" (whatever follows it in the word) is named Param1, Param2,
    // ... by its position in the text, counted across its commands, and binds the parameter of that name,
    // or else the parameter at that position.
    void BindParameter(TToken& T) {
        const TKVRSQLParam* P = nullptr;
        const TKVRSQLParams* Params = FLexer.FParams;
        if (T.Text[0] == ':') {
            T.Text.erase(0, 1);
            if (Params) P = Params->FindParam(T.Text);
        } else if (Params || FLexer.FParamNames) {
            ++FQuestionCount;
            T.Text = "Param" + std::to_string(FQuestionCount);
            // The parameter named for this "?" when there is one (a list filled from ParameterNames, where
            // ":name" parameters may stand before it), else the parameter at the "?"'s position.
            if (Params) P = Params->FindParam(T.Text);
            if (Params && !P) P = Params->GetItem(FQuestionCount - 1);
        } else {
            T.Text.clear();
        }
        if (std::vector<std::string>* Names = FLexer.FParamNames) {
            // Collecting names only: each name once, as FindParam would match it, in the order of first use.
            bool Known = false;
            for (const std::string& N : *Names) Known = Known || platform::EqualIgnoringAsciiCase(N, T.Text);
            if (!Known) Names->push_back(T.Text);
            T.TokenType = tktParameter;
            return;
        }
        if (!P) throw EKVRException::Fmt(errParamValueNotFound, "Value for parameter '%s' not found", {T.Text});
        auto Value = std::make_shared<TKVRVariant>();
        Value->Assign(*P, true);
        T.Value = std::move(Value);
        T.TokenType = tktParameter;
    }

    // Closes the open token and the command; a command whose parentheses do not balance out, or whose
    // quote is still open, is refused. Empty commands are never created.
    void FinishCommand() {
        FinishToken();
        FPrev = ' ';
        if (!FCommandOpen) return;
        FCommandOpen = false;
        if (FDepth > 0)
            throw EKVRException::Fmt(errLexMissingRightParen, "Missing symbol ')' at line %d, column %d",
                                     {FOpenLine, FOpenColumn});
        if (FDepth < 0)
            throw EKVRException::Fmt(errLexUnexpectedRightParen, "Unexpected symbol ')' found at line %d, column %d",
                                     {FCloseLine, FCloseColumn});
        if (FQuoteOpen)
            throw EKVRException::Fmt(errLexUnterminatedString, "Unterminated string at line %d, column %d",
                                     {FQuoteLine, FQuoteColumn});
    }

    TKVRLexer& FLexer;
    std::string_view FText;
    std::size_t FPos = 0;
    std::int32_t FLine = 1;
    std::int32_t FColumn = 1;
    bool FTokenOpen = false;
    bool FCommandOpen = false;
    bool FQuoteOpen = false;
    std::int32_t FQuoteLine = 0, FQuoteColumn = 0;
    std::int32_t FDepth = 0;  // of the open command, as a net count
    std::int32_t FOpenLine = 0, FOpenColumn = 0;    // the command's last "("
    std::int32_t FCloseLine = 0, FCloseColumn = 0;  // the command's last ")"
    char FPrev = ' ';
    int FQuestionCount = 0;  // "?" parameters so far, across the commands of the text
};

// ---- The lexer --------------------------------------------------------------------------------------

TKVRLexer::TKVRLexer(std::string SQLText, bool NoParameters, const TKVRSQLParams* Params)
    : TKVRLexer(std::move(SQLText), NoParameters, Params, nullptr) {}

TKVRLexer::TKVRLexer(std::string SQLText, bool NoParameters, const TKVRSQLParams* Params,
                     std::vector<std::string>* ParamNames)
    : FSQLText(std::move(SQLText)), FNoParameters(NoParameters), FParams(Params), FParamNames(ParamNames) {
    // Positions, token and command numbers are 32-bit.
    if (FSQLText.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw EKVRException::Fmt(errLexTextTooLong, "SQL text of %s bytes is too long: at most %d bytes",
                                 {std::to_string(FSQLText.size()), std::numeric_limits<std::int32_t>::max()});
    TScanner(*this).Run();
}

std::vector<std::string> TKVRLexer::ParameterNames(std::string_view Text) {
    std::vector<std::string> Names;
    try {
        TKVRLexer Collector(std::string(Text), false, nullptr, &Names);
    } catch (const EKVRException&) {
        // A text the lexer refuses names the parameters found before the fault; running it reports the fault.
    }
    return Names;
}

TSQLCommand* TKVRLexer::Current() {
    return FCurrentCommand >= 0 && FCurrentCommand < CommandCount() ? &FCommands[static_cast<std::size_t>(FCurrentCommand)]
                                                                    : nullptr;
}

const TSQLCommand* TKVRLexer::Current() const { return const_cast<TKVRLexer*>(this)->Current(); }

bool TKVRLexer::GetNextCommand() {
    if (FCurrentCommand < CommandCount()) ++FCurrentCommand;
    return FCurrentCommand < CommandCount();
}

bool TKVRLexer::SetCurrentCommand(std::int32_t Command) {
    if (Command < 0 || Command >= CommandCount()) return false;
    FCurrentCommand = Command;
    return true;
}

bool TKVRLexer::GetCurrentToken(TToken& Token) const {
    const TSQLCommand* C = Current();
    if (C && C->CurrentToken >= 0 && C->CurrentToken < C->TokenCount()) {
        Token = C->Tokens[static_cast<std::size_t>(C->CurrentToken)];
        return true;
    }
    Token.TokenType = tktNone;
    return false;
}

bool TKVRLexer::LookAhead(TToken& Token) const {
    const TSQLCommand* C = Current();
    const std::int64_t Next = C ? std::int64_t{C->CurrentToken} + 1 : -1;
    if (C && Next >= 0 && Next < C->TokenCount()) {
        Token = C->Tokens[static_cast<std::size_t>(Next)];
        return true;
    }
    Token.TokenType = tktNone;
    Token.Text.clear();
    return false;
}

bool TKVRLexer::GetNextToken(TToken& Token) {
    const bool Found = LookAhead(Token);
    if (TSQLCommand* C = Current(); C && C->CurrentToken < std::numeric_limits<std::int32_t>::max()) ++C->CurrentToken;
    return Found;
}

std::int32_t TKVRLexer::GetCurrentTokenNo() const {
    const TSQLCommand* C = Current();
    return C ? C->CurrentToken : 0;
}

bool TKVRLexer::SetCurrentTokenNo(std::int32_t TokenNo) {
    TSQLCommand* C = Current();
    if (!C) return false;
    C->CurrentToken = TokenNo;
    return TokenNo < C->TokenCount();
}

bool TKVRLexer::GotoToken(std::int32_t TokenNo, TToken& Token) {
    SetCurrentTokenNo(TokenNo);
    return GetCurrentToken(Token);
}

void TKVRLexer::AddCommand() {
    FCommands.emplace_back();
    FCurrentCommand = CommandCount() - 1;
}

void TKVRLexer::AddToken(const TToken& Token) {
    if (!Current()) AddCommand();
    TSQLCommand& C = *Current();
    C.Tokens.push_back(Token);
    C.CurrentToken = C.TokenCount() - 1;
}
