#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>

#include "engine/foundation/KVRTypes.h"
#include "platform/CodePage.h"

namespace {

struct LikeCase {
    const char* Text;
    const char* Pattern;
    bool HasEscape;
    bool IgnoreCase;
    bool Expected;
};

const LikeCase LikeCases[] = {
    {"", "%", false, false, true},
    {"", "", false, false, true},
    {"a", "", false, false, false},
    {"", "_", false, false, false},
    {"a", "a%", false, false, true},
    {"a", "a%%", false, false, true},    // consecutive '%' act as one
    {"ab", "a%%", false, false, true},
    {"a", "%%", false, false, true},
    {"abc", "a_c", false, false, true},
    {"ac", "a_c", false, false, false},
    {"100%", "100\\%", true, false, true},
    {"1000", "100\\%", true, false, false},
    {"100%", "100\\%", false, false, false},  // without escape, '\' is an ordinary character
    {"100\\x", "100\\%", false, false, true},
    {"a_b", "a\\_b", true, false, true},
    {"axb", "a\\_b", true, false, false},
    {"a\\", "a\\\\", true, false, true},
    {"a", "a\\", true, false, false},       // an escape at the end matches nothing
    {"a\\", "a\\", true, false, false},
    {"abc", "ABC", false, true, true},
    {"abc", "ABC", false, false, false},
    {"\xE9t\xE9", "\xC9T%", false, true, true},  // é/É in Windows-1252
    {"\xE9t\xE9", "\xC9T%", false, false, false},
    {"mississippi", "%iss%ppi", false, false, true},
    {"mississippi", "%iss%ppx", false, false, false},
    {"aaa", "%a%a%a%", false, false, true},
    {"aa", "%a%a%a%", false, false, false},
    {"xay", "%a", false, false, false},
};

}  // namespace

TEST(KVRTypesLike, CaseTable) {
    for (const LikeCase& C : LikeCases) {
        EXPECT_EQ(MatchLikePattern(C.Text, C.Pattern, C.HasEscape, '\\', C.IgnoreCase), C.Expected)
            << "'" << C.Text << "' LIKE '" << C.Pattern << "'";
        EXPECT_EQ(MatchLikePatternPlain(C.Text, C.Pattern, C.HasEscape, '\\', C.IgnoreCase), C.Expected)
            << "plain '" << C.Text << "' LIKE '" << C.Pattern << "'";
        // The wide matcher gives the same answers on the UTF-16 form of the same texts.
        EXPECT_EQ(MatchLikePatternWide(platform::AnsiToWide(C.Text), platform::AnsiToWide(C.Pattern), C.HasEscape,
                                       u'\\', C.IgnoreCase),
                  C.Expected)
            << "wide '" << C.Text << "' LIKE '" << C.Pattern << "'";
    }
}

TEST(KVRTypesLike, EscapeCharThatIsAWildcardStaysAWildcard) {
    EXPECT_TRUE(MatchLikePattern("abc", "a%", true, '%', false));
    EXPECT_TRUE(MatchLikePattern("abc", "a_c", true, '_', false));
}

TEST(KVRTypesLike, WideCaseFoldingBeyondEightBits) {
    EXPECT_TRUE(MatchLikePatternWide(u"\u03B1\u03B2\u03B3", u"\u0391%\u0393", false, 0, true));   // Greek
    EXPECT_FALSE(MatchLikePatternWide(u"\u03B1\u03B2\u03B3", u"\u0391%\u0393", false, 0, false));
    EXPECT_TRUE(MatchLikePatternWide(u"x\u4E2Dy", u"x_y", false, 0, false));  // one UTF-16 unit
}

namespace {

// Checks both matchers against a file of text<TAB>pattern<TAB>1|0 lines recorded from the reference
// engine with ESCAPE '\'; returns the number of cases.
int CheckAgainstReference(const char* File, bool IgnoreCase) {
    std::ifstream In(std::string(KVR_TEST_DATA_DIR "/like/") + File);
    EXPECT_TRUE(In.good()) << File;
    std::string Line;
    int Count = 0;
    while (std::getline(In, Line)) {
        if (Line.empty() || Line[0] == '#') continue;
        const std::size_t Tab1 = Line.find('\t'), Tab2 = Line.find('\t', Tab1 + 1);
        if (Tab2 == std::string::npos) {
            ADD_FAILURE() << Line;
            break;
        }
        const std::string Text = Line.substr(0, Tab1), Pattern = Line.substr(Tab1 + 1, Tab2 - Tab1 - 1);
        const bool Expected = Line.substr(Tab2 + 1) == "1";
        EXPECT_EQ(MatchLikePattern(Text, Pattern, true, '\\', IgnoreCase), Expected) << Text << " LIKE " << Pattern;
        EXPECT_EQ(MatchLikePatternPlain(Text, Pattern, true, '\\', IgnoreCase), Expected)
            << "plain " << Text << " LIKE " << Pattern;
        EXPECT_EQ(MatchLikePatternWide(platform::AnsiToWide(Text), platform::AnsiToWide(Pattern), true, u'\\',
                                       IgnoreCase),
                  Expected)
            << Text << " LIKE " << Pattern;
        ++Count;
    }
    return Count;
}

}  // namespace

TEST(KVRTypesLike, AgreesWithReferenceEngine) {
    // tests/data/like/sqlite_like.txt: text, pattern and the reference result of
    // "text LIKE pattern ESCAPE '\'" with case-sensitive LIKE, recorded from sqlite3.
    EXPECT_EQ(CheckAgainstReference("sqlite_like.txt", false), 4000);
}

TEST(KVRTypesLike, AgreesWithReferenceEngineIgnoringCase) {
    // The same with the reference's case-insensitive LIKE, over ASCII letters of both cases.
    EXPECT_EQ(CheckAgainstReference("sqlite_like_nocase.txt", true), 2000);
}

TEST(KVRTypesLike, PathologicalPatternStaysFast) {
    // Twenty "%a" then "b" against 10,000 'a's: exponential for a naive backtracking matcher.
    std::string Pattern;
    for (int I = 0; I < 20; ++I) Pattern += "%a";
    Pattern += "b";
    const std::string Text(10000, 'a');
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(MatchLikePattern(Text, Pattern, false, 0, false));
    EXPECT_TRUE(MatchLikePattern(Text + "b", Pattern, false, 0, false));
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));
}

namespace {

std::string Show(const std::string& S) { return S; }
std::string Show(const std::u16string& S) { return platform::WideToAnsi(S); }

bool Fast(const std::string& T, const std::string& P, bool HasEscape, char Escape, bool IgnoreCase) {
    return MatchLikePattern(T, P, HasEscape, Escape, IgnoreCase);
}
bool Fast(const std::u16string& T, const std::u16string& P, bool HasEscape, char16_t Escape, bool IgnoreCase) {
    return MatchLikePatternWide(T, P, HasEscape, Escape, IgnoreCase);
}
bool Plain(const std::string& T, const std::string& P, bool HasEscape, char Escape, bool IgnoreCase) {
    return MatchLikePatternPlain(T, P, HasEscape, Escape, IgnoreCase);
}
bool Plain(const std::u16string& T, const std::u16string& P, bool HasEscape, char16_t Escape, bool IgnoreCase) {
    return MatchLikePatternWidePlain(T, P, HasEscape, Escape, IgnoreCase);
}

// Random texts of up to 80 characters (several 16-byte blocks, and the short ones too) over Letters, and
// patterns built from '%', '_', escapes (also at the end), random letters and slices of the text, with
// escape characters that are ordinary letters or wildcards. The matcher must give the plain walk's answer
// every time; returns how many matched.
template <typename CharT>
int CompareWithPlainWalk(const std::basic_string<CharT>& Letters, unsigned Seed, int Runs) {
    std::mt19937 Rng(Seed);
    const CharT Escapes[] = {CharT('\\'), CharT('%'), CharT('_'), CharT('a')};
    const auto Pick = [&Rng](std::size_t Count) { return static_cast<std::size_t>(Rng() % Count); };
    int Hits = 0;
    for (int Run = 0; Run < Runs; ++Run) {
        std::basic_string<CharT> Text, Pattern;
        const std::size_t Length = Pick(4) == 0 ? Pick(4) : Pick(81);
        for (std::size_t I = 0; I < Length; ++I) Text += Letters[Pick(Letters.size())];
        const bool HasEscape = Pick(2) == 0, IgnoreCase = Pick(2) == 0;
        const CharT Escape = Escapes[Pick(4)];
        const std::size_t Pieces = Pick(7);
        for (std::size_t Piece = 0; Piece < Pieces; ++Piece) {
            switch (Pick(7)) {
            case 0:
            case 1: Pattern += CharT('%'); break;
            case 2: Pattern += CharT('_'); break;
            case 3: Pattern += Escape; break;
            case 4: Pattern += Letters[Pick(Letters.size())]; break;
            default:
                if (!Text.empty()) {
                    const std::size_t At = Pick(Text.size());
                    Pattern += Text.substr(At, 1 + Pick(8));
                }
            }
        }
        const bool Expected = Plain(Text, Pattern, HasEscape, Escape, IgnoreCase);
        EXPECT_EQ(Fast(Text, Pattern, HasEscape, Escape, IgnoreCase), Expected)
            << "'" << Show(Text) << "' LIKE '" << Show(Pattern) << "' escape " << (HasEscape ? int(Escape) : -1)
            << (IgnoreCase ? " ignoring case" : "");
        if (::testing::Test::HasFailure()) return Hits;
        Hits += Expected;
    }
    return Hits;
}

}  // namespace

TEST(KVRTypesLike, AgreesWithPlainWalkOnRandomPatterns) {
    const int Runs = 40000;
    // 8-bit: both cases of ASCII letters and of e acute (Windows-1252), and the wildcards as text.
    const int Narrow = CompareWithPlainWalk(std::string("abAB\xE9\xC9%_\\"), 11, Runs);
    // UTF-16: letters whose upper case three characters share (i, I, dotless i; s, S, long s; the sigmas).
    const int Wide = CompareWithPlainWalk(std::u16string(u"aAsS\u017FiI\u0131\u03A3\u03C3\u03C2%_\\"), 12, Runs);
    // Both answers must be common, or the comparison proves little.
    for (const int Hits : {Narrow, Wide}) {
        EXPECT_GT(Hits, Runs / 10);
        EXPECT_LT(Hits, Runs - Runs / 10);
    }
}

TEST(KVRTypesLike, FindsALiteralRunAtEveryOffset) {
    // "yzw" planted at every offset of texts of 'x' up to 48 characters: every start of a 16-byte block,
    // its end, the block that overlaps the last one and texts too short for a block.
    const char* const Patterns[] = {"%yzw%", "%YZW%", "%y_w%", "%yzw", "%_zw", "%x%yzw%", "%yzw%x", "%z%w%", "%yzx%"};
    int Hits = 0;
    for (std::size_t N = 3; N <= 48; ++N) {
        for (std::size_t K = 0; K + 3 <= N; ++K) {
            std::string Text(N, 'x');
            Text.replace(K, 3, "yzw");
            const std::u16string WideText = platform::AnsiToWide(Text);
            EXPECT_TRUE(MatchLikePattern(Text, "%yzw%", false, 0, false)) << Text;
            for (const char* Pattern : Patterns) {
                const std::u16string WidePattern = platform::AnsiToWide(Pattern);
                for (const bool IgnoreCase : {false, true}) {
                    const bool Expected = MatchLikePatternPlain(Text, Pattern, false, 0, IgnoreCase);
                    EXPECT_EQ(MatchLikePattern(Text, Pattern, false, 0, IgnoreCase), Expected)
                        << Text << " LIKE " << Pattern << IgnoreCase;
                    EXPECT_EQ(MatchLikePatternWide(WideText, WidePattern, false, 0, IgnoreCase), Expected)
                        << "wide " << Text << " LIKE " << Pattern << IgnoreCase;
                    Hits += Expected;
                }
            }
        }
    }
    EXPECT_GT(Hits, 0);
}
