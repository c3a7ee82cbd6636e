// The SQL lexer on arbitrary text: it either raises one of its own errors or gives commands of tokens that
// keep their promises (kinds, keyword ids, bound values, positions moving forward), and the token cursor
// walks every command to its end.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "engine/foundation/KVRExcept.h"
#include "engine/sql/KVRLexer.h"

namespace {

bool IsLexerError(std::int32_t Code) {
    return Code == errLexMissingRightParen || Code == errLexUnexpectedRightParen || Code == errLexUnterminatedString ||
           Code == errLexInvalidNumber || Code == errParamValueNotFound;
}

void Check(bool Holds) {
    if (!Holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size == 0) return 0;
    const bool NoParameters = (Data[0] & 1) != 0;
    const std::string Text(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    TKVRSQLParams Params;
    TKVRSQLParam* P = Params.AddParam();
    P->Name = "p";
    P->SetAsInteger(1);
    Params.AddParam()->Name = "q";
    try {
        TKVRLexer L(Text, NoParameters, &Params);
        for (std::int32_t C = 0; C < L.CommandCount(); ++C) {
            const TSQLCommand& Cmd = L.Command(C);
            Check(Cmd.TokenCount() > 0);
            std::pair<std::int32_t, std::int32_t> Last{0, 0};
            for (const TToken& T : Cmd.Tokens) {
                Check(T.TokenType > tktNone && T.TokenType <= tktDot);
                Check(T.Line >= 1 && T.Column >= 1);
                Check(std::pair(T.Line, T.Column) > Last);
                Last = {T.Line, T.Column};
                Check((T.TokenType == tktReservedWord) == (T.KeywordId != kwNone));
                if (T.TokenType == tktReservedWord) Check(FindReservedWord(T.Text) == T.KeywordId);
                Check((T.TokenType == tktParameter) == (T.Value != nullptr));
                Check(!NoParameters || T.TokenType != tktParameter);
                if (T.TokenType == tktInt) Check(T.Text.find_first_not_of("0123456789") == std::string::npos);
            }
        }
        TToken T;
        while (L.GetNextCommand()) {
            std::int32_t Steps = 0;
            while (L.GetNextToken(T)) ++Steps;
            Check(Steps == L.Command(L.CurrentCommand()).TokenCount() - 1);
            Check(!L.GetCurrentToken(T) && T.TokenType == tktNone);
        }
    } catch (const EKVRException& E) {
        Check(IsLexerError(E.NativeError()));
    }
    return 0;
}
