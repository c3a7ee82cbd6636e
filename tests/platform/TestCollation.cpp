#include "platform/Collation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "platform/CodePage.h"

using namespace platform;

namespace {

// Narrow (Windows-1252) form of a UTF-8 literal.
std::string A(const char* Utf8) { return Utf8ToAnsi(Utf8); }

// The pinned order of a mixed list: symbols < digits < letters, then accents, then case (lower first).
const std::vector<const char*> kPinnedOrder = {
    "-a",      "10 anni", "2 anni", "a",       "A",       "à",       "À",       "a b",     "ab",
    "caffe",   "caffé",   "caffè",  "Caffè",   "citta",   "città",   "Città",   "cittadino", "e",
    "E",       "é",       "è",      "È",       "élan",    "Elba",    "per",     "per-",    "pera",
    "Pera",    "perche",  "Perche", "perché",  "perciò",  "pero",    "però",    "Perugia", "più",
    "può",     "strasse", "straße", "uber",    "über",    "zero",    "Zero",
};

std::vector<std::string> PinnedNarrow() {
    std::vector<std::string> R;
    for (const char* W : kPinnedOrder) R.push_back(A(W));
    return R;
}

int Sgn(int X) { return (X > 0) - (X < 0); }

// Every result of the pinned list, both widths, both case modes.
std::vector<int> AllResults() {
    std::vector<int> R;
    std::vector<std::string> N = PinnedNarrow();
    for (const auto& X : N)
        for (const auto& Y : N)
            for (bool IC : {false, true}) {
                R.push_back(CompareTextA(X, Y, IC));
                R.push_back(CompareTextW(AnsiToWide(X), AnsiToWide(Y), IC));
            }
    R.push_back(static_cast<int>(UpperCaseA(A("àèìòùÿ")).size()));
    R.push_back(UpperCharA(A("ÿ")[0]));
    R.push_back(UpperCharW(u'\u00B5'));
    return R;
}

}  // namespace

TEST(Collation, PinnedOrderOfMixedWords) {
    std::vector<std::string> N = PinnedNarrow();
    for (std::size_t i = 0; i < N.size(); ++i)
        for (std::size_t j = 0; j < N.size(); ++j) {
            int Expected = i < j ? -1 : (i > j ? 1 : 0);
            EXPECT_EQ(CompareTextA(N[i], N[j], false), Expected) << kPinnedOrder[i] << " vs " << kPinnedOrder[j];
            EXPECT_EQ(CompareTextW(AnsiToWide(N[i]), AnsiToWide(N[j]), false), Expected)
                << kPinnedOrder[i] << " vs " << kPinnedOrder[j];
        }
}

TEST(Collation, SortingAShuffledListGivesThePinnedOrder) {
    std::vector<std::string> Expected = PinnedNarrow();
    auto Less = [](const std::string& X, const std::string& Y) { return CompareTextA(X, Y, false) < 0; };
    std::mt19937 Rng(12345);
    for (int Round = 0; Round < 20; ++Round) {
        std::vector<std::string> L = Expected;
        std::shuffle(L.begin(), L.end(), Rng);
        std::sort(L.begin(), L.end(), Less);
        EXPECT_EQ(L, Expected);
        std::stable_sort(L.begin(), L.end(), Less);
        EXPECT_EQ(L, Expected);
    }
}

TEST(Collation, CaseInsensitiveComparison) {
    struct Case {
        const char* X;
        const char* Y;
        int Expected;
    } Cases[] = {
        {"abc", "ABC", 0},       {"CITTÀ", "città", 0},  {"citta", "città", -1}, {"Perché", "PERCHE", 1},
        {"STRASSE", "straße", -1}, {"ÿ", "Ÿ", 0},          {"œuvre", "ŒUVRE", 0},  {"abc", "abd", -1},
        {"a", "A b", -1},        {"", "", 0},             {"", "a", -1},          {"Zero", "zero", 0},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(CompareTextA(A(C.X), A(C.Y), true), C.Expected) << C.X << " vs " << C.Y;
        EXPECT_EQ(CompareTextA(A(C.Y), A(C.X), true), -C.Expected) << C.Y << " vs " << C.X;
        EXPECT_EQ(CompareTextW(Utf8ToWide(C.X), Utf8ToWide(C.Y), true), C.Expected) << C.X << " vs " << C.Y;
    }
}

// Texts equal at the first level are ordered by accents and case alone, which a following letter outweighs:
// "aaB" sorts after "aab", yet "aaBa" before "aabb".
TEST(Collation, SamePrimaryWeights) {
    struct Case {
        const char* X;
        const char* Y;
        bool Same;
    } Cases[] = {
        {"aaB", "aab", true},   {"città", "CITTA", true}, {"Perché", "perche", true}, {"abc", "abd", false},
        {"ab", "abc", false},   {"", "", true},           {"æ", "ae", false},         {"œ", "Œ", true},
        {"a-b", "a b", false},  {"ß", "ss", false},
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(SamePrimaryA(A(C.X), A(C.Y)), C.Same) << C.X << " vs " << C.Y;
        EXPECT_EQ(SamePrimaryA(A(C.Y), A(C.X)), C.Same) << C.Y << " vs " << C.X;
        EXPECT_EQ(SamePrimaryW(Utf8ToWide(C.X), Utf8ToWide(C.Y)), C.Same) << C.X << " vs " << C.Y;
    }
    EXPECT_EQ(CompareTextA("aaB", "aab", false), 1);
    EXPECT_EQ(CompareTextA("aaBa", "aabb", false), -1);
}

TEST(Collation, NarrowAndWideCaseMapping) {
    struct Case {
        const char* Text;
        const char* Upper;
        const char* Lower;
    } Narrow[] = {
        {"àéìòù ÿ", "ÀÉÌÒÙ Ÿ", "àéìòù ÿ"},
        {"straße", "STRAßE", "straße"},  // ß has no one-character upper case
        {"µ", "µ", "µ"},                 // its upper case (Greek Mu) is not in the code page
        {"šžœ ŠŽŒŸ", "ŠŽŒ ŠŽŒŸ", "šžœ šžœÿ"},
        {"Abc-123", "ABC-123", "abc-123"},
    };
    for (const Case& C : Narrow) {
        EXPECT_EQ(UpperCaseA(A(C.Text)), A(C.Upper)) << C.Text;
        EXPECT_EQ(LowerCaseA(A(C.Text)), A(C.Lower)) << C.Text;
    }
    struct WCase {
        std::u16string Text, Upper, Lower;
    } Wide[] = {
        {u"é", u"É", u"é"},
        {u"ß", u"ß", u"ß"},
        {u"\u00B5", u"\u039C", u"\u00B5"},          // micro sign -> Greek capital Mu
        {u"σς", u"ΣΣ", u"σς"},
        {u"Σ", u"Σ", u"σ"},
        {u"\u0130", u"\u0130", u"i"},               // Turkish dotted capital I lowers to plain i
        {u"\u0131", u"I", u"\u0131"},               // Turkish dotless i uppers to plain I
        {u"i", u"I", u"i"},                         // no Turkish rules: i uppers to plain I
        {u"\u01C5", u"\u01C4", u"\u01C6"},          // title-case digraph
        {u"\u1F80", u"\u1F88", u"\u1F80"},          // simple mapping keeps the length
        {u"\xD801\xDC28", u"\xD801\xDC28", u"\xD801\xDC28"},  // surrogate pairs are left alone
    };
    for (const WCase& C : Wide) {
        EXPECT_EQ(UpperCaseW(C.Text), C.Upper);
        EXPECT_EQ(LowerCaseW(C.Text), C.Lower);
    }
}

TEST(Collation, WindowsNamedEntryPoints) {
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, NORM_IGNORECASE, "abc", -1, "ABC", -1), CSTR_EQUAL);
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, SORT_STRINGSORT, "abc", -1, "ABC", -1), CSTR_LESS_THAN);
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, "abd", 2, "abc", 3), CSTR_LESS_THAN);
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, "b", 1, "a", 1), CSTR_GREATER_THAN);
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, nullptr, 1, "a", 1), 0);
    // A count beyond the terminator stops at the terminator (the bytes after it are never read).
    const char Slot1[8] = {'a', 'b', 0, 'x', 'x', 'x', 'x', 'x'};
    const char Slot2[8] = {'a', 'b', 0, 'y', 'y', 'y', 'y', 'y'};
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, Slot1, 8, Slot2, 8), CSTR_EQUAL);
    EXPECT_EQ(CompareStringA(LOCALE_USER_DEFAULT, 0, Slot1, 8, "ab", -1), CSTR_EQUAL);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, u"abc", 2, u"ab", 40), CSTR_EQUAL);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, NORM_IGNORECASE, u"città", -1, u"CITTÀ", -1), CSTR_EQUAL);
    EXPECT_EQ(CompareStringW(LOCALE_USER_DEFAULT, 0, u"%", 1, u"a", 1), CSTR_LESS_THAN);
    char Buf[] = "ab\xE9";
    EXPECT_EQ(CharUpperBuffA(Buf, 2), 2u);
    EXPECT_EQ(std::string(Buf), "AB\xE9");
    char16_t WBuf[] = u"ab\u00E9";
    CharUpperBuffW(WBuf, 3);
    EXPECT_EQ(std::u16string(WBuf), u"AB\u00C9");
    CharLowerBuffW(WBuf, 1);
    EXPECT_EQ(std::u16string(WBuf), u"aB\u00C9");
}

TEST(Collation, SameResultsUnderAnyProcessLocale) {
    const char* OldLang = std::getenv("LANG");
    std::string Saved = OldLang ? OldLang : "";
    setenv("LANG", "C", 1);
    std::setlocale(LC_ALL, "C");
    std::vector<int> UnderC = AllResults();
    setenv("LANG", "it_IT.UTF-8", 1);
    // The Italian locale may not be installed; the C.UTF-8 one stands in for a UTF-8 locale then.
    if (!std::setlocale(LC_ALL, "it_IT.UTF-8")) std::setlocale(LC_ALL, "C.UTF-8");
    std::vector<int> UnderItalian = AllResults();
    std::setlocale(LC_ALL, "C");
    if (OldLang) setenv("LANG", Saved.c_str(), 1);
    else unsetenv("LANG");
    EXPECT_EQ(UnderC, UnderItalian);
}

// The tables are built on first use, so a comparison that read the locale while building them would
// pass the test above (built under C, then merely used under Italian). A fresh process that sets the
// Italian locale before its first comparison must still find the pinned order and the pinned place of
// every code unit.
TEST(Collation, TablesBuiltUnderAnItalianLocaleKeepThePinnedOrder) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LANG", "it_IT.UTF-8", 1);
            setenv("LC_ALL", "it_IT.UTF-8", 1);
            std::setlocale(LC_ALL, "");
            bool Ok = true;
            const std::vector<std::string> N = PinnedNarrow();
            for (std::size_t i = 0; i < N.size(); ++i)
                for (std::size_t j = 0; j < N.size(); ++j) {
                    const int Expected = i < j ? -1 : (i > j ? 1 : 0);
                    Ok = Ok && CompareTextA(N[i], N[j], false) == Expected &&
                         CompareTextW(AnsiToWide(N[i]), AnsiToWide(N[j]), false) == Expected;
                }
            std::vector<char16_t> All(0x10000);
            for (std::uint32_t U = 0; U < 0x10000; ++U) All[U] = static_cast<char16_t>(U);
            std::sort(All.begin(), All.end(), [](char16_t X, char16_t Y) {
                return CompareTextW(std::u16string_view(&X, 1), std::u16string_view(&Y, 1), false) < 0;
            });
            std::uint64_t H = 0xcbf29ce484222325ull;  // FNV-1a, as the pinned hash below
            for (char16_t U : All)
                for (unsigned Byte : {static_cast<unsigned>(U & 0xFF), static_cast<unsigned>(U >> 8)}) {
                    H ^= Byte;
                    H *= 0x100000001b3ull;
                }
            Ok = Ok && H == 0x108451f8d9fe4165ull && UpperCaseA(A("città")) == A("CITTÀ") &&
                 UpperCharW(u'i') == u'I' && LowerCharW(u'I') == u'i';
            std::_Exit(Ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Collation, RandomTextsFormATotalOrderAndNarrowMatchesWide) {
    // Texts from a small alphabet rich in ties: letters with and without accents and case, symbols,
    // digits, a space and the unassigned bytes.
    const std::string Alphabet = A("aAàÀeEéÉèsSßæÆ0 1-.zZµÿŸ") + "\x81\x9D";
    std::mt19937 Rng(20261212);
    auto Random = [&] {
        std::string S(Rng() % 5, ' ');
        for (char& C : S) C = Alphabet[Rng() % Alphabet.size()];
        return S;
    };
    for (int i = 0; i < 10000; ++i) {
        std::string X = Random(), Y = Random(), Z = Random();
        for (bool IC : {false, true}) {
            int XY = CompareTextA(X, Y, IC), YX = CompareTextA(Y, X, IC);
            int YZ = CompareTextA(Y, Z, IC), XZ = CompareTextA(X, Z, IC);
            ASSERT_EQ(XY, -YX);
            ASSERT_EQ(XY, CompareTextW(AnsiToWide(X), AnsiToWide(Y), IC));
            if (XY <= 0 && YZ <= 0) {
                ASSERT_LE(XZ, 0) << X << "|" << Y << "|" << Z;
            }
            if (XY >= 0 && YZ >= 0) {
                ASSERT_GE(XZ, 0) << X << "|" << Y << "|" << Z;
            }
            ASSERT_EQ(XY == 0, IC ? UpperCaseA(X) == UpperCaseA(Y) : X == Y) << X << "|" << Y;
            ASSERT_EQ(Sgn(XY), XY);
        }
    }
}

TEST(Collation, EveryPairOfBytesComparesAsItsUtf16Twin) {
    // All 256 x 256 one-character texts, both case modes: narrow and wide agree, the result is
    // antisymmetric, and texts are equal exactly when identical (or, ignoring case, when their upper-case
    // forms are). Sorting every byte then gives an order that each adjacent pair confirms.
    for (bool IC : {false, true}) {
        for (int X = 0; X < 256; ++X)
            for (int Y = 0; Y < 256; ++Y) {
                const std::string SX(1, static_cast<char>(X)), SY(1, static_cast<char>(Y));
                const int R = CompareTextA(SX, SY, IC);
                ASSERT_EQ(R, CompareTextW(AnsiToWide(SX), AnsiToWide(SY), IC)) << X << " " << Y << " " << IC;
                ASSERT_EQ(R, -CompareTextA(SY, SX, IC)) << X << " " << Y << " " << IC;
                ASSERT_EQ(R == 0, IC ? UpperCaseA(SX) == UpperCaseA(SY) : X == Y) << X << " " << Y << " " << IC;
            }
        std::vector<std::string> All;
        for (int X = 0; X < 256; ++X) All.emplace_back(1, static_cast<char>(X));
        std::sort(All.begin(), All.end(),
                  [IC](const std::string& P, const std::string& Q) { return CompareTextA(P, Q, IC) < 0; });
        for (std::size_t i = 0; i + 2 < All.size(); ++i) {
            ASSERT_LE(CompareTextA(All[i], All[i + 1], IC), 0);
            ASSERT_LE(CompareTextA(All[i], All[i + 2], IC), 0);
        }
    }
}

TEST(Collation, WideTextsFormATotalOrder) {
    const std::u16string Alphabet = u"aAáÁßẞıIİiσςΣ\u0301\u00B5\u039C\u03BC1١¹\xD800\xDC00\uE000";
    std::mt19937 Rng(7);
    auto Random = [&] {
        std::u16string S(Rng() % 4, u' ');
        for (char16_t& C : S) C = Alphabet[Rng() % Alphabet.size()];
        return S;
    };
    for (int i = 0; i < 10000; ++i) {
        std::u16string X = Random(), Y = Random(), Z = Random();
        for (bool IC : {false, true}) {
            int XY = CompareTextW(X, Y, IC), YZ = CompareTextW(Y, Z, IC), XZ = CompareTextW(X, Z, IC);
            ASSERT_EQ(XY, -CompareTextW(Y, X, IC));
            if (XY <= 0 && YZ <= 0) {
                ASSERT_LE(XZ, 0);
            }
            if (XY >= 0 && YZ >= 0) {
                ASSERT_GE(XZ, 0);
            }
            ASSERT_EQ(XY == 0, IC ? UpperCaseW(X) == UpperCaseW(Y) : X == Y);
        }
    }
}

TEST(Collation, GroupsOrderSymbolsDigitsLettersOther) {
    struct Case {
        std::u16string Lower, Higher;
    } Cases[] = {
        {u" ", u"!"},       {u"~", u"0"},         {u"\u20AC", u"0"}, {u"9", u"a"},
        {u"1", u"\u0661"},  {u"1", u"\u00B9"},    {u"\u00B9", u"2"}, {u"z", u"\u00FE"},
        {u"a", u"\u00E6"},  {u"\u00E6", u"b"},    {u"o", u"\u00F8"}, {u"\u00F8", u"p"},
        {u"s", u"\u00DF"},  {u"\u00DF", u"t"},    {u"\u03C9", u"\uE000"}, {u"\u4E2D", u"\xD800"},
        {u"l", u"\u0142"},  {u"\u0142", u"m"},    {u"\u0192", u"g"},  {u"f", u"\u0192"},
        {u"e\u0301z", u"ez"}, {u"\u00E9", u"ez"},  // no normalization: a lone accent sorts as a symbol
    };
    for (const Case& C : Cases) {
        EXPECT_EQ(CompareTextW(C.Lower, C.Higher, false), -1) << std::string(WideToUtf8(C.Lower));
        EXPECT_EQ(CompareTextW(C.Higher, C.Lower, true), 1) << std::string(WideToUtf8(C.Lower));
    }
}

// The order of every single code unit and both case maps, pinned for collation version 1. The
// expected hashes (FNV-1a over the code units, low byte first) were computed once in Python from
// the per-level weights of each character, independently of this implementation. Index order on
// disk rests on these results: a change here needs a new CollationVersion and an index rebuild.
TEST(Collation, EveryCodeUnitKeepsItsPinnedPlace) {
    auto Fnv = [](const std::vector<char16_t>& Units) {
        std::uint64_t H = 0xcbf29ce484222325ull;
        for (char16_t U : Units)
            for (unsigned Byte : {static_cast<unsigned>(U & 0xFF), static_cast<unsigned>(U >> 8)}) {
                H ^= Byte;
                H *= 0x100000001b3ull;
            }
        return H;
    };
    std::vector<char16_t> All(0x10000), Upper(0x10000), Lower(0x10000);
    for (std::uint32_t U = 0; U < 0x10000; ++U) {
        All[U] = static_cast<char16_t>(U);
        Upper[U] = UpperCharW(All[U]);
        Lower[U] = LowerCharW(All[U]);
    }
    std::sort(All.begin(), All.end(), [](char16_t X, char16_t Y) {
        return CompareTextW(std::u16string_view(&X, 1), std::u16string_view(&Y, 1), false) < 0;
    });
    EXPECT_EQ(CollationVersion, 1u);
    EXPECT_EQ(Fnv(All), 0x108451f8d9fe4165ull);
    EXPECT_EQ(Fnv(Upper), 0xdfdb2a663d7cd342ull);
    EXPECT_EQ(Fnv(Lower), 0x9c8ad38eaf2bc829ull);
}

// Destructors that run at exit (an engine object closed late) may still compare text: the tables
// must outlive every static object. The handler is registered before the tables are first used, so
// it runs after anything built later has been destroyed; a fresh process makes sure of that order.
TEST(Collation, ComparesWhileTheProcessExits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                const bool Ok = CompareTextW(u"b", u"a", false) > 0 && CompareTextA("a", "B", true) < 0 &&
                                UpperCharW(u'\u00E9') == u'\u00C9';
                std::_Exit(Ok ? 0 : 3);
            });
            const bool Used = CompareTextW(u"a", u"b", false) < 0 && CompareTextA("a", "b", false) < 0;
            std::exit(Used ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}
