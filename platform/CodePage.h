#pragma once
// The engine's one 8-bit code page, Windows-1252, and its conversions to UTF-16 and UTF-8.
//
// Every 8-bit text inside the engine is Windows-1252 whatever the machine's locale; UTF-8 appears only
// at the edges (file names, windows). All 256 bytes are defined: the five bytes the code page leaves
// unassigned (0x81 0x8D 0x8F 0x90 0x9D) map to the C1 control characters of the same value, so every
// byte round-trips through UTF-16 and UTF-8.
//
// Characters the code page lacks become '?' on the way to 8 bits; malformed UTF-8 and unpaired UTF-16
// surrogates become U+FFFD (one per maximal ill-formed subsequence). Nothing here reads the process locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// Code units of the UTF-16 text at Text up to its first zero unit, reading at most MaxUnits units. The
// text may lie at any alignment: it is read byte by byte, as little-endian units.
inline std::size_t WideTextLength(const void* Text, std::size_t MaxUnits) noexcept {
    const auto* P = static_cast<const unsigned char*>(Text);
    std::size_t N = 0;
    while (N < MaxUnits && (P[2 * N] | P[2 * N + 1] << 8) != 0) ++N;
    return N;
}

// The ASCII upper case of C: 'a'..'z' become 'A'..'Z', every other byte stays. For the engine's fixed
// words (keywords, format letters), never for user text, which the collation maps.
constexpr char AsciiUpper(char C) noexcept { return C >= 'a' && C <= 'z' ? static_cast<char>(C - ('a' - 'A')) : C; }

// True when A and B have the same bytes after AsciiUpper: the same fixed word in any ASCII case.
constexpr bool EqualIgnoringAsciiCase(std::string_view A, std::string_view B) noexcept {
    if (A.size() != B.size()) return false;
    for (std::size_t I = 0; I < A.size(); ++I)
        if (AsciiUpper(A[I]) != AsciiUpper(B[I])) return false;
    return true;
}

// The UTF-16 code unit of one Windows-1252 byte.
char16_t AnsiCharToWide(char C) noexcept;

// The Windows-1252 byte of one UTF-16 code unit, or Default when the code page lacks it.
char WideCharToAnsi(char16_t C, char Default = '?') noexcept;

// True when code unit C has a Windows-1252 byte.
bool IsAnsiChar(char16_t C) noexcept;

std::u16string AnsiToWide(std::string_view S);
std::string WideToAnsi(std::u16string_view S);

std::string WideToUtf8(std::u16string_view S);
std::u16string Utf8ToWide(std::string_view S);

std::string AnsiToUtf8(std::string_view S);
std::string Utf8ToAnsi(std::string_view S);

}  // namespace platform

namespace platform {

// Text of another code page (a DOS or Windows page: 437, 850, 1252, 936, ...) turned into Windows-1252,
// through the C library's iconv. A character Windows-1252 lacks, and a byte sequence the page does not
// define, becomes '?'. Single-byte pages convert through a table built once on Open; the others through
// iconv per text. One converter serves one thread at a time.
class TCodePageToAnsi {
public:
    TCodePageToAnsi() = default;
    ~TCodePageToAnsi();
    TCodePageToAnsi(const TCodePageToAnsi&) = delete;
    TCodePageToAnsi& operator=(const TCodePageToAnsi&) = delete;

    // False, with errno set, when iconv does not know "CP<Page>".
    bool Open(int Page);
    bool IsOpen() const { return FOpen; }
    int Page() const { return FPage; }
    // Appends the Windows-1252 form of Bytes to Out.
    void Convert(std::string_view Bytes, std::string& Out) const;
    std::string Convert(std::string_view Bytes) const {
        std::string Out;
        Convert(Bytes, Out);
        return Out;
    }

private:
    void Reset() noexcept;

    bool FOpen = false;
    int FPage = 0;
    bool FByTable = false;
    char FTable[256] = {};
    void* FIconv = nullptr;   // iconv_t of a multi-byte page
};

}  // namespace platform
