// The SQL lexer: the reserved-word table against an independently typed list, a table of texts with the
// tokens they must give (kind, text, line, column, keyword id), the lexical errors with their positions,
// parameter binding, and the token cursor.

#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/sql/KVRLexer.h"
#include "platform/CodePage.h"
#include "tests/foundation/KVRTestSupport.h"

namespace {

// ---- Reserved words ---------------------------------------------------------------------------------

std::vector<std::string> FixtureWords() {
    // The fixture path is built from KVR_TEST_DATA_DIR; if the file cannot be opened the loop
    // reads nothing, and the size assertion in the first test then fails instead of comparing
    // against an empty list.
    std::ifstream In(std::string(KVR_TEST_DATA_DIR) + "/sql/reserved_words.txt");
    std::vector<std::string> Words;
    // The list is read as whitespace-separated words, so each reserved word must contain no blank;
    // END-EXEC still reads as one word because '-' is not whitespace.
    for (std::string W; In >> W;) Words.push_back(W);
    return Words;
}

std::string Lower(std::string S) {
    // Only the 26 ASCII capitals are shifted by 32; bytes of 0x80 and above pass through
    // unchanged, so no locale can fold them.
    for (char& C : S) C = (C >= 'A' && C <= 'Z') ? static_cast<char>(C + 32) : C;
    return S;
}

// Every other letter lower-cased: "SeLeCt".
std::string Mixed(std::string S) {
    // Starts at index 1 and steps by two, so only odd positions are lowered: "SELECT" becomes
    // "SeLeCt" and "TO" becomes "To". A one-letter word stays as it is.
    for (std::size_t I = 1; I < S.size(); I += 2) S[I] = Lower(std::string(1, S[I]))[0];
    return S;
}

TEST(KVRLexerKeywords, TableMatchesTheIndependentListWordForWord) {
    const std::vector<std::string> Words = FixtureWords();
    // Both counts are pinned, so a word added to or dropped from either list fails here before the
    // word-by-word comparison runs.
    ASSERT_EQ(Words.size(), 292u);
    ASSERT_EQ(SQLReservedWordCount, 292);
    // Position in the table is the keyword id, so this checks every id against the fixture's line
    // order.
    for (int Id = 0; Id < SQLReservedWordCount; ++Id) EXPECT_EQ(SQLReservedWords[Id], Words[Id]) << "id " << Id;
    // The engine's words inserted among the standard's must not shift their neighbours.
    EXPECT_EQ(SQLReservedWords[kwMAX], "MAX");
    EXPECT_EQ(SQLReservedWords[kwMEMORY], "MEMORY");
    EXPECT_EQ(SQLReservedWords[kwMIN], "MIN");
    EXPECT_EQ(SQLReservedWords[kwMINUS], "MINUS");
    EXPECT_EQ(SQLReservedWords[kwMINUTE], "MINUTE");
    EXPECT_EQ(SQLReservedWords[kwTO], "TO");
    EXPECT_EQ(SQLReservedWords[kwTOP], "TOP");
    EXPECT_EQ(SQLReservedWords[kwTRAILING], "TRAILING");
    EXPECT_EQ(SQLReservedWords[kwEND_EXEC], "END-EXEC");
    // Pinned ids: ABSOLUTE opens the table at 0, and ABS sits far later at 267, outside its
    // byte-order place.
    EXPECT_EQ(kwSELECT, 179);
    EXPECT_EQ(kwABSOLUTE, 0);
    EXPECT_EQ(kwABS, 267);
    // kwNone equals the table size, one past the last valid id; Dump relies on it marking every
    // token that is not a reserved word.
    EXPECT_EQ(kwNone, 292);
}

// The standard lists its words in byte order, but for one pair it keeps in its own order (CHAR_LENGTH
// before CHARACTER_LENGTH): a word typed out of order in either list shows here.
TEST(KVRLexerKeywords, StandardWordsAreInTheStandardsOrder) {
    // Only ids up to kwZONE are held to byte order; ids above it are not compared here.
    for (int Id = 1; Id <= kwZONE; ++Id) {
        if (Id == kwCHARACTER_LENGTH) {
            // Byte order would reverse this pair: after "CHAR", '_' (0x5F) is greater than 'A'
            // (0x41), so CHAR_LENGTH compares greater than CHARACTER_LENGTH even though it comes
            // first.
            EXPECT_GT(SQLReservedWords[Id - 1], SQLReservedWords[Id]);
            continue;
        }
        // The comparison is strict, so two equal neighbours also fail here, as well as a word out
        // of place.
        EXPECT_LT(SQLReservedWords[Id - 1], SQLReservedWords[Id]) << "id " << Id;
    }
}

TEST(KVRLexerKeywords, EveryWordIsUniqueAndFoundInEveryCaseAtItsId) {
    // The views point into the table's own storage, so a duplicate makes insert return false.
    std::set<std::string_view> Seen;
    for (int Id = 0; Id < SQLReservedWordCount; ++Id) {
        const std::string W(SQLReservedWords[Id]);
        EXPECT_TRUE(Seen.insert(SQLReservedWords[Id]).second) << W << " twice";
        // Each word must be found in upper, lower and alternating case, and always at its own id.
        EXPECT_EQ(FindReservedWord(W), Id) << W;
        EXPECT_EQ(FindReservedWord(Lower(W)), Id) << W;
        EXPECT_EQ(FindReservedWord(Mixed(W)), Id) << W;
    }
}

TEST(KVRLexerKeywords, LookupMissesAndOnlyAsciiLettersFold) {
    // These misses cover an empty text, one byte too many or too few, an inner blank, an unknown
    // long word, a lone letter, non-ASCII text and an operator; each must give -1.
    for (const char* W : {"", "SELECTX", "SELEC", "SEL ECT", "BLOBCOMPRESSIONALGORITHMS", "X", "ÉTÉ", "=", "\xC9"})
        EXPECT_EQ(FindReservedWord(W), -1) << W;
    // The length is 7 with a trailing NUL, so the lookup must use the whole length and not stop at
    // the first zero byte.
    EXPECT_EQ(FindReservedWord(std::string("SELECT\0", 7)), -1);
    // Bytes >= 0x80 are word bytes but never letters: no locale folds them into a keyword.
    EXPECT_EQ(FindReservedWord("S\xC9LECT"), -1);
}

TEST(KVRLexerKeywords, EveryWordLexesAsAReservedWordExceptTheHyphenatedOne) {
    std::string Text;
    // One word per line, so the word with id N lies on line N + 1; a newline never splits a
    // command, only ';' does.
    for (int Id = 0; Id < SQLReservedWordCount; ++Id) Text += Mixed(std::string(SQLReservedWords[Id])) + "\n";
    // NoParameters is false with no list, which works only because no reserved word contains ':'
    // or '?'.
    TKVRLexer L(Text, false, nullptr);
    ASSERT_EQ(L.CommandCount(), 1);
    const std::vector<TToken>& T = L.Command(0).Tokens;
    // END-EXEC can never be produced: "-" splits it into END, "-" and EXEC.
    ASSERT_EQ(T.size(), 294u);
    // At indexes tokens; after END-EXEC it runs two ahead of Id: 292 words, with one of them
    // giving three tokens, makes 294.
    std::size_t At = 0;
    for (int Id = 0; Id < SQLReservedWordCount; ++Id, ++At) {
        if (Id == kwEND_EXEC) {
            EXPECT_EQ(T[At].KeywordId, kwEND);
            EXPECT_EQ(T[At + 1].Text, "-");
            EXPECT_EQ(T[At + 2].KeywordId, kwEXEC);
            // Together with the loop's ++At, this skips the "-" and EXEC tokens.
            At += 2;
            continue;
        }
        EXPECT_EQ(T[At].TokenType, tktReservedWord) << SQLReservedWords[Id];
        EXPECT_EQ(T[At].KeywordId, Id) << SQLReservedWords[Id];
        EXPECT_TRUE(IsReservedWord(T[At], static_cast<TKVRKeywordId>(Id)));
        EXPECT_TRUE(IsReservedWord(T[At], kwAny));
        // The modulo turns the last id back to 0, so the other id is always valid and always
        // differs from Id.
        EXPECT_FALSE(IsReservedWord(T[At], static_cast<TKVRKeywordId>((Id + 1) % SQLReservedWordCount)));
        // Every token on a line keeps that line, so even EXEC would be on END's line.
        EXPECT_EQ(T[At].Line, Id + 1);
    }
}

TEST(KVRLexerKeywords, IsReservedWordNeedsTheKind) {
    TToken T;
    T.TokenType = tktString;
    T.KeywordId = kwSELECT;
    // The keyword id alone is not enough: a string token carrying kwSELECT matches neither its own
    // id nor kwAny.
    EXPECT_FALSE(IsReservedWord(T, kwSELECT));
    EXPECT_FALSE(IsReservedWord(T, kwAny));
}

// ---- Tokens -----------------------------------------------------------------------------------------

// One token as "<kind>'<text>'<line>:<column>", with "#<id>" after a reserved word; commands are separated
// by " ; ". Kinds: W word, Q quoted, B bracketed, I int, F float, R reserved, P parameter, ( ) , and D dot.
std::string Dump(const TKVRLexer& L) {
    // Indexed by the token kind's value, so the letters must follow the kind enumeration's order;
    // position 0, '-', stands for tktNone.
    static const char Kinds[] = "-WQBIFRP(),D";
    std::string S;
    for (int C = 0; C < L.CommandCount(); ++C) {
        if (C > 0) S += " ; ";
        bool First = true;
        for (const TToken& T : L.Command(C).Tokens) {
            if (!First) S += ' ';
            First = false;
            S += Kinds[T.TokenType];
            S += "'" + T.Text + "'" + std::to_string(T.Line) + ":" + std::to_string(T.Column);
            if (T.TokenType == tktReservedWord) S += "#" + std::to_string(T.KeywordId);
            // Checked on every dumped token: the keyword id is kwNone exactly when the token is
            // not a reserved word.
            EXPECT_EQ(T.KeywordId == kwNone, T.TokenType != tktReservedWord) << T.Text;
            // Only parameter tokens carry a bound value; every other kind leaves Value null.
            EXPECT_EQ(T.Value != nullptr, T.TokenType == tktParameter) << T.Text;
        }
    }
    return S;
}

// NoParameters defaults to true, so the case table lexes ':' and '?' words as plain words and
// needs no list.
std::string DumpOf(const std::string& Text, bool NoParameters = true) { return Dump(TKVRLexer(Text, NoParameters, nullptr)); }

struct TTokenCase {
    const char* Name;
    std::string Text;
    std::string Expected;
};

TEST(KVRLexerTokens, TextsGiveTheirTokens) {
    // Columns count bytes from 1: in "select a, b from t" the "a" is at 8 after the seven bytes of
    // "select ", and a tab counts one, so "\ta\t b" puts b at 5. As ")a(" shows, parentheses are
    // only checked for their final balance.
    const TTokenCase Cases[] = {
        {"select", "select a, b from t", "R'select'1:1#179 W'a'1:8 ,','1:9 W'b'1:11 R'from'1:13#90 W't'1:18"},
        {">=", "x>=1", "W'x'1:1 W'>='1:2 I'1'1:4"},
        {"<>", "x<>1", "W'x'1:1 W'<>'1:2 I'1'1:4"},
        {"<=", "x<=1", "W'x'1:1 W'<='1:2 I'1'1:4"},
        {"||", "a||b", "W'a'1:1 W'||'1:2 W'b'1:4"},
        {"single |", "a|b", "W'a'1:1 W'|'1:2 W'b'1:3"},
        {"! stays in a word", "a!=b", "W'a!'1:1 W'='1:3 W'b'1:4"},
        {"<> then =", "a<>=b", "W'a'1:1 W'<>'1:2 W'='1:4 W'b'1:5"},
        {"> and < alone", "a>b<c", "W'a'1:1 W'>'1:2 W'b'1:3 W'<'1:4 W'c'1:5"},
        {"operator at the end", "a<", "W'a'1:1 W'<'1:2"},
        {"one-byte operators", "a+b-c*d/e=f", "W'a'1:1 W'+'1:2 W'b'1:3 W'-'1:4 W'c'1:5 W'*'1:6 W'd'1:7 W'/'1:8 "
                                             "W'e'1:9 W'='1:10 W'f'1:11"},
        {"unary minus", "x=-5", "W'x'1:1 W'='1:2 W'-'1:3 I'5'1:4"},
        {"exponent plus", "1e+5", "F'1e+5'1:1"},
        {"exponent minus", "1E-5", "F'1E-5'1:1"},
        {"plain sum", "1+5", "I'1'1:1 W'+'1:2 I'5'1:3"},
        {"exponent then minus", "1e-2-3", "F'1e-2'1:1 W'-'1:5 I'3'1:6"},
        {"word e then plus", "e+5", "W'e'1:1 W'+'1:2 I'5'1:3"},
        {"decimal", "3.25", "F'3.25'1:1"},
        {"leading dot", ".5", "F'.5'1:1"},
        {"two dots pass the lexer", "1.2.3", "F'1.2.3'1:1"},
        {"bare exponent passes the lexer", "1e", "F'1e'1:1"},
        {"table dot number", "t.5", "W't'1:1 F'.5'1:2"},
        {"table dot star", "t.*", "W't'1:1 D'.'1:2 W'*'1:3"},
        {"table dot column", "t.col", "W't'1:1 D'.'1:2 W'col'1:3"},
        {"dot then line break", "t.\nx", "W't'1:1 D'.'1:2 W'x'2:1"},
        {"dot then tab", "t.\tx", "W't'1:1 D'.'1:2 W'x'1:4"},
        {"two dots", "a..b", "W'a'1:1 D'.'1:2 D'.'1:3 W'b'1:4"},
        {"quoted with doubled quote", "'It''s'", "Q'It's'1:1"},
        {"double-quoted", "\"say \"\"hi\"\"\"", "Q'say \"hi\"'1:1"},
        {"other quote inside", "'a\"b'", "Q'a\"b'1:1"},
        {"empty quoted", "''", "Q''1:1"},
        {"quoted keyword stays text", "'select'", "Q'select'1:1"},
        {"bracketed with doubled bracket", "[a]]b]", "B'a]b'1:1"},
        {"bracketed keyword", "[select] x", "B'select'1:1 W'x'1:10"},
        {"backquoted keyword", "`select`", "W'select'1:1"},
        {"backquoted colon is no parameter", "`:p`", "W':p'1:1"},
        {"backquote escaped", "`a\\`b` c", "W'a`b'1:1 W'c'1:8"},
        {"backslash takes any byte", "`a\\\\b`", "W'a\\b'1:1"},
        {"quote inside a word", "N'x' y", "W'N'x''1:1 W'y'1:6"},
        {"quoted right after a word", "a'b'", "W'a'b''1:1"},
        {"quoted then word", "'a'b", "Q'a'1:1 W'b'1:4"},
        {"positions after a multi-line quote", "'a\nbc' d", "Q'a\nbc'1:1 W'd'2:5"},
        {"line comment", "a--x\nb", "W'a'1:1 W'b'2:1"},
        {"line comment ends the text", "a -- b", "W'a'1:1"},
        {"minus then comment", "1--2", "I'1'1:1"},
        {"block comment", "a/*x*/b", "W'a'1:1 W'b'1:7"},
        {"block comment over lines", "a /* x\ny */ b", "W'a'1:1 W'b'2:6"},
        {"block comment with CR", "/*\r\n*/b", "W'b'2:3"},
        {"block comments do not nest", "/* /* */ a */", "W'a'1:10 W'*'1:12 W'/'1:13"},
        {"unclosed block comment", "a /* b c", "W'a'1:1"},
        {"slash star slash", "/*/ a", ""},
        {"commas and parentheses", "f(a,(b))", "W'f'1:1 ('('1:2 W'a'1:3 ,','1:4 ('('1:5 W'b'1:6 )')'1:7 )')'1:8"},
        {"CR LF", "a\r\nb", "W'a'1:1 W'b'2:1"},
        {"CR takes no column", "a\rb", "W'a'1:1 W'b'1:2"},
        {"tab is one column", "\ta\t b", "W'a'1:2 W'b'1:5"},
        {"bytes above 0x7F are word bytes", "caf\xE9 x", "W'caf\xE9'1:1 W'x'1:6"},
        {"NoParameters keeps colon words", ":x = ?", "W':x'1:1 W'='1:4 W'?'1:6"},
        {"colon breaks a word", "a:b", "W'a'1:1 W':b'1:2"},
        {"question mark word", "?x", "W'?x'1:1"},
        {"two commands", "select a from t; ;select b from t",
         "R'select'1:1#179 W'a'1:8 R'from'1:10#90 W't'1:15 ; R'select'1:19#179 W'b'1:26 R'from'1:28#90 W't'1:33"},
        {"only blanks and semicolons", " ;\n; \t;", ""},
        {"empty text", "", ""},
        {"semicolon ends a word", "a;b", "W'a'1:1 ; W'b'1:3"},
        {"semicolon inside a quote", "'a;b'", "Q'a;b'1:1"},
        {"parentheses balance as a net count", ")a(", ")')'1:1 W'a'1:2 ('('1:3"},
    };
    // The case's name and text are streamed, so a failing row names itself.
    for (const TTokenCase& C : Cases) EXPECT_EQ(DumpOf(C.Text), C.Expected) << C.Name << ": " << C.Text;
}

TEST(KVRLexerTokens, LineAfterALineCommentIsOneMore) {
    TKVRLexer L("select -- pick\n  a\n  -- nothing here\nfrom t", true, nullptr);
    EXPECT_EQ(Dump(L), "R'select'1:1#179 W'a'2:3 R'from'4:1#90 W't'4:6");
}

// ---- Errors -----------------------------------------------------------------------------------------

struct TErrorCase {
    const char* Name;
    std::string Text;
    // The numeric error code raised while the lexer is being built.
    std::int32_t Code;
    std::string Message;  // the start of the error's text
};

TEST(KVRLexerErrors, TextsRaiseTheirCodeAtTheirPosition) {
    // For "(a) + (b + (c)" the reported column is 12, the last '(' read, even though the ')' at 14
    // closes it and the one at 7 stays open. A ';' inside parentheses ends the command unbalanced,
    // and a '?' with no list reports an empty name.
    const TErrorCase Cases[] = {
        {"unclosed parenthesis", "select (a from t", 30059, "Missing symbol ')' at line 1, column 8"},
        {"last of several open", "(a) + (b + (c)", 30059, "Missing symbol ')' at line 1, column 12"},
        {"semicolon inside a parenthesis", "select (a; b)", 30059, "Missing symbol ')' at line 1, column 8"},
        {"extra right parenthesis", "select a) from t", 30060, "Unexpected symbol ')' found at line 1, column 9"},
        {"extra one on a later line", "f(a)\n  )", 30060, "Unexpected symbol ')' found at line 2, column 3"},
        {"unterminated string", "select 'abc", 30061, "Unterminated string at line 1, column 8"},
        {"unterminated on line 2", "x\n  \"abc", 30061, "Unterminated string at line 2, column 3"},
        {"unterminated bracket", "[abc", 30061, "Unterminated string at line 1, column 1"},
        {"unterminated backquote", "`abc\\`", 30061, "Unterminated string at line 1, column 1"},
        {"doubled quote at the end", "'ab''", 30061, "Unterminated string at line 1, column 1"},
        {"parenthesis is reported before the quote", "select ('abc", 30059, "Missing symbol ')' at line 1, column 8"},
        {"letter in a number", "12abc", 30062, "Invalid numeric symbol 'a' at line 1, column 3"},
        {"letter after a decimal", "x = 1.5x", 30062, "Invalid numeric symbol 'x' at line 1, column 8"},
        {"quote in a number", "1'a'", 30062, "Invalid numeric symbol ''' at line 1, column 2"},
        {"error in the second command", "a;\n (", 30059, "Missing symbol ')' at line 2, column 2"},
        {"parameter without a list", ":x", 30358, "Value for parameter 'x' not found"},
        {"question mark without a list", "a = ?", 30358, "Value for parameter '' not found"},
    };
    for (const TErrorCase& C : Cases) {
        std::string Text;
        // All splitting and checking happens in the constructor, so the lambda only builds the
        // lexer; CodeOf gives back the raised code and fills Text with the message.
        EXPECT_EQ(CodeOf([&] { TKVRLexer L(C.Text, false, nullptr); }, &Text), C.Code) << C.Name;
        // rfind from position 0 is a starts-with test, so the message may go on after the expected
        // start.
        EXPECT_EQ(Text.rfind(C.Message, 0), 0u) << C.Name << ": " << Text;
    }
}

// ---- Parameters -------------------------------------------------------------------------------------

class KVRLexerParams : public ::testing::Test {
protected:
    void SetUp() override {
        // AddParam returns the list's new entry, which is then named and given a value in place; p
        // holds the integer 7 and q the string "two".
        TKVRSQLParam* P = Params.AddParam();
        P->Name = "p";
        P->SetAsInteger(7);
        TKVRSQLParam* Q = Params.AddParam();
        Q->Name = "q";
        Q->SetAsString("two");
    }
    TKVRSQLParams Params;
};

TEST_F(KVRLexerParams, ListFindsByNameInAnyAsciiCase) {
    EXPECT_EQ(Params.GetCount(), 2);
    // "P" finds the parameter named "p": names match without regard to ASCII case.
    EXPECT_EQ(Params.FindParam("P"), Params.GetItem(0));
    EXPECT_EQ(Params.FindParam("q"), Params.GetItem(1));
    EXPECT_EQ(Params.FindParam("r"), nullptr);
    // Indexes outside 0..count-1, on either side, give nullptr rather than failing.
    EXPECT_EQ(Params.GetItem(2), nullptr);
    EXPECT_EQ(Params.GetItem(-1), nullptr);
    TKVRSQLParam* Fresh = Params.AddParam();
    // A newly added parameter starts with no value and an empty name.
    EXPECT_TRUE(Fresh->IsNull());
    EXPECT_TRUE(Fresh->Name.empty());
    Params.Clear();
    EXPECT_EQ(Params.GetCount(), 0);
    EXPECT_EQ(Params.FindParam("p"), nullptr);
}

TEST_F(KVRLexerParams, NamedParametersBindInAnyCaseAndQuoted) {
    // The name may be written bare, in double or single quotes, or in brackets; the token text
    // keeps the name as written, without its quotes.
    TKVRLexer L("select * from t where a = :P and b = :\"q\" and c = :'p' and d = :[Q]", false, &Params);
    std::vector<const TToken*> Bound;
    for (const TToken& T : L.Command(0).Tokens)
        if (T.TokenType == tktParameter) Bound.push_back(&T);
    ASSERT_EQ(Bound.size(), 4u);
    EXPECT_EQ(Bound[0]->Text, "P");
    EXPECT_EQ(Bound[0]->Value->GetAsInteger(), 7);
    EXPECT_EQ(Bound[1]->Text, "q");
    EXPECT_EQ(Bound[1]->Value->GetAsString(), "two");
    // :'p' binds to p's value just as :P does.
    EXPECT_EQ(Bound[2]->Value->GetAsInteger(), 7);
    EXPECT_EQ(Bound[3]->Text, "Q");
    EXPECT_EQ(Bound[3]->Value->GetAsString(), "two");
    // The column is the colon's: "select * from t where a = " takes 26 bytes, so ':' is at 27;
    // after ":P and b = " it is at 38.
    EXPECT_EQ(Bound[0]->Column, 27);
    EXPECT_EQ(Bound[1]->Column, 38);
}

TEST_F(KVRLexerParams, QuestionMarksBindByPosition) {
    TKVRLexer L("select ? , ?x", false, &Params);
    // Each '?' binds to the list's entry at its position, not by name, and gets the text ParamN;
    // in "?x" the x is taken into the parameter, so that token is Param2 at column 12.
    EXPECT_EQ(Dump(L), "R'select'1:1#179 P'Param1'1:8 ,','1:10 P'Param2'1:12");
    EXPECT_EQ(L.Command(0).Tokens[1].Value->GetAsInteger(), 7);
    EXPECT_EQ(L.Command(0).Tokens[3].Value->GetAsString(), "two");
}

// The counter runs on across the commands of one text.
TEST_F(KVRLexerParams, QuestionMarksCountAcrossCommands) {
    TKVRLexer L("select ?; select ?", false, &Params);
    ASSERT_EQ(L.CommandCount(), 2);
    EXPECT_EQ(L.Command(1).Tokens[1].Text, "Param2");
    EXPECT_EQ(L.Command(1).Tokens[1].Value->GetAsString(), "two");
    std::string Text;
    // The third '?' looks for Param3, but the list holds only two entries, so building the lexer
    // raises 30358.
    EXPECT_EQ(CodeOf([&] { TKVRLexer M("select ?, ?; select ?", false, &Params); }, &Text), 30358);
    EXPECT_EQ(Text.rfind("Value for parameter 'Param3' not found", 0), 0u) << Text;
}

TEST_F(KVRLexerParams, MissingNamedParameterIsNamed) {
    std::string Text;
    EXPECT_EQ(CodeOf([&] { TKVRLexer L("a = :x", false, &Params); }, &Text), 30358);
    EXPECT_EQ(Text.rfind("Value for parameter 'x' not found", 0), 0u) << Text;
}

TEST_F(KVRLexerParams, NoParametersKeepsColonWordsEvenWithAList) {
    // With NoParameters true the list is ignored and ":p" stays a plain word.
    TKVRLexer L("a = :p", true, &Params);
    EXPECT_EQ(Dump(L), "W'a'1:1 W'='1:3 W':p'1:5");
}

// A token keeps a copy of the value at the time of splitting: the parameter changing or going away
// afterwards leaves the prepared tokens as they were, and copies of a token share the one value.
TEST_F(KVRLexerParams, TokensKeepTheValueOfTheirSplit) {
    // q is set to NULL before splitting, and p is changed and the list cleared after it, to show
    // which moment the tokens reflect.
    Params.GetItem(1)->SetNull();
    TKVRLexer L("a = :p and b = :q", false, &Params);
    Params.GetItem(0)->SetAsInteger(99);
    Params.Clear();
    // Tokens run a, =, :p, and, b, =, :q, so index 2 is :p and index 6 is :q.
    const TToken& P = L.Command(0).Tokens[2];
    const TToken& Q = L.Command(0).Tokens[6];
    EXPECT_EQ(P.Value->GetAsInteger(), 7);
    EXPECT_TRUE(Q.Value->IsNull());
    const TToken Copy = P;
    // Copying a token shares the same value object rather than making a new one.
    EXPECT_EQ(Copy.Value.get(), P.Value.get());
}

// ---- The token cursor ---------------------------------------------------------------------------------

TEST(KVRLexerCursor, WalksTokensAndPassesTheEnd) {
    // Two commands: "a b c" and "d".
    TKVRLexer L("a b c; d", true, nullptr);
    TToken T;
    // Until GetNextCommand is called no command is current; GetCurrentToken fails and sets the
    // kind to tktNone.
    EXPECT_EQ(L.CurrentCommand(), -1);
    EXPECT_FALSE(L.GetCurrentToken(T));  // no command yet
    EXPECT_EQ(T.TokenType, tktNone);

    // The first GetNextCommand makes command 0 current, with its cursor on token 0.
    ASSERT_TRUE(L.GetNextCommand());
    ASSERT_TRUE(L.GetCurrentToken(T));
    EXPECT_EQ(T.Text, "a");
    ASSERT_TRUE(L.LookAhead(T));
    EXPECT_EQ(T.Text, "b");
    EXPECT_EQ(L.GetCurrentTokenNo(), 0);  // LookAhead does not move
    ASSERT_TRUE(L.GetNextToken(T));
    EXPECT_EQ(T.Text, "b");
    ASSERT_TRUE(L.GetNextToken(T));
    EXPECT_EQ(T.Text, "c");
    EXPECT_EQ(L.GetCurrentTokenNo(), 2);

    EXPECT_FALSE(L.GetNextToken(T));  // past the last token: none, no text, and the cursor still moves
    EXPECT_EQ(T.TokenType, tktNone);
    EXPECT_EQ(T.Text, "");
    // The failed step still moved the cursor, to 3, the token count.
    EXPECT_EQ(L.GetCurrentTokenNo(), 3);
    T.Text = "kept";
    EXPECT_FALSE(L.GetCurrentToken(T));
    EXPECT_EQ(T.TokenType, tktNone);
    EXPECT_EQ(T.Text, "kept");  // GetCurrentToken sets only the kind

    ASSERT_TRUE(L.GotoToken(1, T));  // backtracking
    EXPECT_EQ(T.Text, "b");
    // Number 3 names no token, so it is refused.
    EXPECT_FALSE(L.SetCurrentTokenNo(3));
    EXPECT_TRUE(L.SetCurrentTokenNo(-1));  // before the first token: the next one is token 0
    EXPECT_FALSE(L.GetCurrentToken(T));
    ASSERT_TRUE(L.GetNextToken(T));
    EXPECT_EQ(T.Text, "a");
    // Setting the cursor far past the end is refused; LookAhead and every later GetNextToken then
    // keep failing and report tktNone.
    EXPECT_FALSE(L.SetCurrentTokenNo(std::numeric_limits<std::int32_t>::max()));  // far past the end
    EXPECT_FALSE(L.LookAhead(T));
    EXPECT_FALSE(L.GetNextToken(T));
    EXPECT_FALSE(L.GetNextToken(T));
    EXPECT_EQ(T.TokenType, tktNone);
    EXPECT_TRUE(L.SetCurrentTokenNo(0));

    ASSERT_TRUE(L.GetNextCommand());  // each command keeps its own cursor
    ASSERT_TRUE(L.GetCurrentToken(T));
    EXPECT_EQ(T.Text, "d");
    // "d" is the command's only token, so there is nothing to look ahead to.
    EXPECT_FALSE(L.LookAhead(T));
    EXPECT_FALSE(L.GetNextCommand());
    // Past the last command, GetNextCommand keeps answering false, and no token is current.
    EXPECT_FALSE(L.GetNextCommand());
    EXPECT_FALSE(L.GetCurrentToken(T));
    EXPECT_EQ(L.Command(0).CurrentToken, 0);

    // Back to an earlier command, as a sub-query parsed again needs; other numbers change nothing.
    ASSERT_TRUE(L.SetCurrentCommand(0));
    EXPECT_EQ(L.CurrentCommand(), 0);
    ASSERT_TRUE(L.GetCurrentToken(T));
    EXPECT_EQ(T.Text, "a");
    // Command numbers outside the list are refused and leave the current command unchanged.
    EXPECT_FALSE(L.SetCurrentCommand(2));
    EXPECT_FALSE(L.SetCurrentCommand(-1));
    EXPECT_EQ(L.CurrentCommand(), 0);
}

TEST(KVRLexerCursor, TokenStreamBuiltWithoutText) {
    TKVRLexer L("", true, nullptr);
    // An empty text yields no commands at all.
    EXPECT_EQ(L.CommandCount(), 0);
    TToken Select;
    Select.TokenType = tktReservedWord;
    Select.KeywordId = kwSELECT;
    Select.Text = "SELECT";
    TToken Star;
    Star.TokenType = tktString;
    Star.Text = "*";
    // AddCommand appends a command and makes it the current one.
    L.AddCommand();
    EXPECT_EQ(L.CommandCount(), 1);
    EXPECT_EQ(L.CurrentCommand(), 0);
    // AddToken appends to the current command and makes the new token current, so the cursor reads
    // 0 and then 1.
    L.AddToken(Select);
    EXPECT_EQ(L.GetCurrentTokenNo(), 0);
    L.AddToken(Star);
    EXPECT_EQ(L.GetCurrentTokenNo(), 1);  // the added token is the current one
    TToken T;
    ASSERT_TRUE(L.GotoToken(0, T));
    EXPECT_TRUE(IsReservedWord(T, kwSELECT));
    ASSERT_TRUE(L.GetNextToken(T));
    EXPECT_EQ(T.Text, "*");

    TKVRLexer M("", true, nullptr);  // a token without a command starts one
    M.AddToken(Star);
    EXPECT_EQ(M.CommandCount(), 1);
    // The command that AddToken started is the current one, so its token can be read without
    // GetNextCommand.
    ASSERT_TRUE(M.GetCurrentToken(T));
    EXPECT_EQ(T.Text, "*");
}

}  // namespace
