#pragma once
// The engine's one collation: comparison and case mapping of 8-bit (Windows-1252) and UTF-16 text.
//
// It never reads LANG or setlocale; the same two texts compare the same on every machine, and an 8-bit
// text compares exactly as its UTF-16 conversion does. Index order on disk depends on it: any change of
// the order must come with a new CollationVersion (and an index rebuild of stored files).
//
// Order, level by level over the whole texts (the first level that differs decides):
//   1. primary weights: punctuation, symbols and controls (by code unit), then digits, then letters
//      without case and accents (a < æ < b ... < o < œ < ... s < ß < ...), then unassigned, private-use
//      and surrogate code units; nothing is ignorable; a text that is a primary prefix of another is smaller;
//   2. accents: no accent first (e < é < è < ê < ë);
//   3. case: lower case first (abc < Abc < ABC);
//   4. the code units themselves, so that two different texts never compare equal.
// Case-insensitive comparison uses levels 1 and 2 and then the code units of the upper-cased texts:
// two texts are equal ignoring case exactly when their upper-case forms (UpperCaseW/A) are identical.
//
// Texts are not normalized: a letter followed by a combining accent is two characters, and the accent
// alone sorts among the symbols.
//
// Case mapping is the simple per-code-unit mapping of the Unicode character database pinned with the
// tables (a text keeps its length: ß stays ß; code units of surrogate pairs are left as they are).
// An 8-bit character maps only when its mapped form exists in the code page (ÿ -> Ÿ, but µ stays µ).
// No language's special rules apply: İ lowers to i, ı uppers to I, and σ and ς both upper to Σ.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Advanced whenever any comparison result could change.
inline constexpr std::uint32_t CollationVersion = 1;

// -1, 0 or 1 as A sorts before, equal to or after B. Neither allocates.
int CompareTextA(std::string_view A, std::string_view B, bool IgnoreCase) noexcept;
int CompareTextW(std::u16string_view A, std::u16string_view B, bool IgnoreCase) noexcept;

// Whether A and B have the same length and the same first-level weight at every position. Two such
// texts are ordered by the later levels alone, which any text that follows them can overrule: the order
// of two such prefixes says nothing of the order of the whole texts.
bool SamePrimaryA(std::string_view A, std::string_view B) noexcept;
bool SamePrimaryW(std::u16string_view A, std::u16string_view B) noexcept;

char UpperCharA(char C) noexcept;
char LowerCharA(char C) noexcept;
char16_t UpperCharW(char16_t C) noexcept;
char16_t LowerCharW(char16_t C) noexcept;
// The upper-case map of every UTF-16 code unit (UpperCharW of each), for loops that map many characters.
const char16_t* UpperMapW() noexcept;

std::string UpperCaseA(std::string_view S);
std::string LowerCaseA(std::string_view S);
std::u16string UpperCaseW(std::u16string_view S);
std::u16string LowerCaseW(std::u16string_view S);

// The text services by the names the engine calls them. Locale is accepted and ignored (there is one
// collation); Flags honours NORM_IGNORECASE, every other flag is ignored (string-sort rules always
// apply). Each text ends at its first zero character or after Count characters, whichever comes first
// (a negative Count: at the zero only), so a count larger than a terminated text never reads past it.
// Returns CSTR_LESS_THAN, CSTR_EQUAL or CSTR_GREATER_THAN, or 0 when a text pointer is null with a
// non-zero count.
inline constexpr std::uint32_t LOCALE_USER_DEFAULT = 0x400;
inline constexpr std::uint32_t NORM_IGNORECASE = 0x1;
inline constexpr std::uint32_t SORT_STRINGSORT = 0x1000;
inline constexpr int CSTR_LESS_THAN = 1;
inline constexpr int CSTR_EQUAL = 2;
inline constexpr int CSTR_GREATER_THAN = 3;

int CompareStringA(std::uint32_t Locale, std::uint32_t Flags, const char* S1, int Count1, const char* S2,
                   int Count2) noexcept;
int CompareStringW(std::uint32_t Locale, std::uint32_t Flags, const char16_t* S1, int Count1,
                   const char16_t* S2, int Count2) noexcept;

// Map Length characters of Buf in place; return Length.
std::size_t CharUpperBuffA(char* Buf, std::size_t Length) noexcept;
std::size_t CharLowerBuffA(char* Buf, std::size_t Length) noexcept;
std::size_t CharUpperBuffW(char16_t* Buf, std::size_t Length) noexcept;
std::size_t CharLowerBuffW(char16_t* Buf, std::size_t Length) noexcept;

}  // namespace platform
