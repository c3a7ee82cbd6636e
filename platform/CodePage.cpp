/*
 * Converts text between the Windows-1252 code page, UTF-16 and UTF-8 with tables built at compile
 * time, and converts other code pages into Windows-1252 through iconv. Byte-to-unit conversion
 * reads kHigh for 0x80..0x9F and passes every other byte through unchanged; the reverse direction
 * searches kReverse, which is derived from kHigh. The UTF decoders turn malformed input into
 * U+FFFD, and characters the code page lacks become a default character or '?'. TCodePageToAnsi
 * must be opened before Convert: it fills a byte table when each byte of the page stands alone,
 * and otherwise keeps an iconv handle that Reset and the destructor close.
 */
#include "platform/CodePage.h"

#include <array>
#include <cerrno>
#include <cstdint>

#include <iconv.h>

namespace platform {
namespace {

// Code units of the bytes 0x80..0x9F; the rest of the code page is ISO 8859-1.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98
};

// Byte of each code unit below 0x100 (0 = none; byte 0 is handled apart) and, for the others, a
// sorted list of the code units of kHigh above 0xFF.
struct ReverseTable {
    // Indexed by code unit; a zero entry means no byte, which is why AnsiByte treats U+0000 apart.
    std::array<unsigned char, 256> Low{};
    // Only the first HighCount entries are used, kept in ascending order of code unit for the
    // binary search in AnsiByte.
    std::array<std::pair<char16_t, unsigned char>, 32> High{};
    int HighCount = 0;
};

// Runs at compile time, so kReverse costs nothing at run time.
constexpr ReverseTable BuildReverse() {
    ReverseTable T;
    for (int i = 0; i < 256; ++i)
        if (i < 0x80 || i >= 0xA0) T.Low[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 32; ++i) {
        char16_t U = kHigh[i];
        if (U < 0x100) {
            T.Low[U] = static_cast<unsigned char>(0x80 + i);
        } else {
            // An insertion sort: larger entries shift up one place until U's slot is found,
            // keeping High sorted as it grows.
            int j = T.HighCount++;
            while (j > 0 && T.High[j - 1].first > U) {
                T.High[j] = T.High[j - 1];
                --j;
            }
            T.High[j] = {U, static_cast<unsigned char>(0x80 + i)};
        }
    }
    return T;
}

constexpr ReverseTable kReverse = BuildReverse();

// Returns the byte of C, or -1.
int AnsiByte(char16_t C) noexcept {
    // Low[0] is 0, the same as "none", so U+0000 is let through explicitly and maps to byte 0.
    if (C < 0x100) return (C == 0 || kReverse.Low[C] != 0) ? kReverse.Low[C] : -1;
    // A lower-bound binary search over the sorted High entries; Lo ends at the first entry not
    // less than C.
    int Lo = 0, Hi = kReverse.HighCount;
    while (Lo < Hi) {
        int Mid = (Lo + Hi) / 2;
        if (kReverse.High[Mid].first < C) Lo = Mid + 1;
        else Hi = Mid;
    }
    return (Lo < kReverse.HighCount && kReverse.High[Lo].first == C) ? kReverse.High[Lo].second : -1;
}

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& Out, char32_t C) {
    // For example, U+00E9 takes the two-byte branch: 0xC0|3 gives C3, and 0x80|0x29 gives A9.
    if (C < 0x80) {
        Out += static_cast<char>(C);
    } else if (C < 0x800) {
        Out += static_cast<char>(0xC0 | (C >> 6));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
        Out += static_cast<char>(0xE0 | (C >> 12));
        Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    } else {
        Out += static_cast<char>(0xF0 | (C >> 18));
        Out += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
        Out += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (C & 0x3F));
    }
}

void AppendUtf16(std::u16string& Out, char32_t C) {
    if (C < 0x10000) {
        Out += static_cast<char16_t>(C);
    } else {
        // For example, U+1F600 becomes 0xF600 here, so the pair is D800|0x3D = D83D and DC00|0x200
        // = DE00.
        C -= 0x10000;
        Out += static_cast<char16_t>(0xD800 | (C >> 10));
        Out += static_cast<char16_t>(0xDC00 | (C & 0x3FF));
    }
}

// Decodes the code point at S[i], advancing i past it; a malformed sequence yields U+FFFD and advances
// past its maximal valid prefix (at least one byte).
char32_t NextUtf8(std::string_view S, std::size_t& i) {
    // The caller must ensure i < S.size(); only the continuation bytes are bounds-checked.
    auto B = [&](std::size_t k) { return static_cast<unsigned char>(S[k]); };
    unsigned char C0 = B(i++);
    if (C0 < 0x80) return C0;
    int Need;
    char32_t C;
    // Narrowing the second byte's range rejects overlong forms and code points above U+10FFFF;
    // later bytes always use 80..BF.
    unsigned char Lo = 0x80, Hi = 0xBF;  // allowed range of the second byte
    if (C0 >= 0xC2 && C0 <= 0xDF) {
        Need = 1;
        C = C0 & 0x1F;
    } else if (C0 >= 0xE0 && C0 <= 0xEF) {
        Need = 2;
        C = C0 & 0x0F;
        if (C0 == 0xE0) Lo = 0xA0;
        if (C0 == 0xED) Hi = 0x9F;  // no surrogates
    } else if (C0 >= 0xF0 && C0 <= 0xF4) {
        Need = 3;
        C = C0 & 0x07;
        if (C0 == 0xF0) Lo = 0x90;
        if (C0 == 0xF4) Hi = 0x8F;
    } else {
        // Continuation bytes, C0, C1 and F5..FF cannot start a sequence; i has already moved past
        // the one byte.
        return kReplacement;
    }
    for (int k = 0; k < Need; ++k) {
        if (i >= S.size()) return kReplacement;
        unsigned char Cn = B(i);
        // i is not advanced here, so the offending byte is decoded afresh. For example, E0 80
        // gives U+FFFD for E0, then another for the lone 80.
        if (Cn < Lo || Cn > Hi) return kReplacement;
        Lo = 0x80;
        Hi = 0xBF;
        // For example, C3 A9 starts with C = 3, and the loop gives (3 << 6) | 0x29 = 0xE9.
        C = (C << 6) | (Cn & 0x3F);
        ++i;
    }
    return C;
}

// Decodes the code point at S[i], advancing i; an unpaired surrogate yields U+FFFD.
char32_t NextUtf16(std::u16string_view S, std::size_t& i) {
    char16_t C = S[i++];
    if (C < 0xD800 || C > 0xDFFF) return C;
    // Only a high surrogate followed by a low one forms a pair; a lone low surrogate, or a high
    // one at the end, yields U+FFFD and consumes a single unit.
    if (C <= 0xDBFF && i < S.size() && S[i] >= 0xDC00 && S[i] <= 0xDFFF) {
        char16_t L = S[i++];
        return 0x10000 + ((static_cast<char32_t>(C) - 0xD800) << 10) + (L - 0xDC00);
    }
    return kReplacement;
}

}  // namespace

char16_t AnsiCharToWide(char C) noexcept {
    auto B = static_cast<unsigned char>(C);
    return (B >= 0x80 && B < 0xA0) ? kHigh[B - 0x80] : static_cast<char16_t>(B);
}

char WideCharToAnsi(char16_t C, char Default) noexcept {
    int B = AnsiByte(C);
    return B < 0 ? Default : static_cast<char>(B);
}

bool IsAnsiChar(char16_t C) noexcept { return AnsiByte(C) >= 0; }

std::u16string AnsiToWide(std::string_view S) {
    std::u16string Out(S.size(), u'\0');
    for (std::size_t i = 0; i < S.size(); ++i) Out[i] = AnsiCharToWide(S[i]);
    return Out;
}

std::string WideToAnsi(std::u16string_view S) {
    std::string Out(S.size(), '\0');
    for (std::size_t i = 0; i < S.size(); ++i) Out[i] = WideCharToAnsi(S[i]);
    return Out;
}

std::string WideToUtf8(std::u16string_view S) {
    std::string Out;
    // The reserve is only an estimate; the string grows further if characters need more bytes.
    Out.reserve(S.size() + S.size() / 2);
    for (std::size_t i = 0; i < S.size();) AppendUtf8(Out, NextUtf16(S, i));
    return Out;
}

std::u16string Utf8ToWide(std::string_view S) {
    std::u16string Out;
    Out.reserve(S.size());
    for (std::size_t i = 0; i < S.size();) AppendUtf16(Out, NextUtf8(S, i));
    return Out;
}

std::string AnsiToUtf8(std::string_view S) {
    std::string Out;
    Out.reserve(S.size() + S.size() / 4);
    for (char C : S) AppendUtf8(Out, AnsiCharToWide(C));
    return Out;
}

std::string Utf8ToAnsi(std::string_view S) {
    std::string Out;
    Out.reserve(S.size());
    for (std::size_t i = 0; i < S.size();) {
        char32_t C = NextUtf8(S, i);
        // Code points above U+FFFF are beyond char16_t, so they become '?' without consulting the
        // table.
        Out += C < 0x10000 ? WideCharToAnsi(static_cast<char16_t>(C)) : '?';
    }
    return Out;
}

}  // namespace platform

// ---- other code pages ------------------------------------------------------------------------------------


namespace platform {
namespace {

// The value iconv_open returns on failure.
const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// Appends the Windows-1252 form of UTF-16LE bytes: a pair of surrogates is one character the code page
// lacks.
void AppendUtf16Le(const char* P, std::size_t Bytes, std::string& Out) {
    for (std::size_t I = 0; I + 1 < Bytes; I += 2) {
        const char16_t U = static_cast<char16_t>(static_cast<unsigned char>(P[I]) |
                                                 static_cast<unsigned char>(P[I + 1]) << 8);
        // The low half is skipped, and the high surrogate alone goes to WideCharToAnsi, which
        // finds no byte for it, so the pair yields a single '?'.
        if (U >= 0xD800 && U <= 0xDBFF && I + 3 < Bytes) {
            const unsigned Next = static_cast<unsigned char>(P[I + 2]) | static_cast<unsigned char>(P[I + 3]) << 8;
            if (Next >= 0xDC00 && Next <= 0xDFFF) I += 2;
        }
        Out += WideCharToAnsi(U, '?');
    }
}

// Converts In through Cd into Out (as UTF-16LE, then Windows-1252); an undefined or cut sequence gives '?'.
void ConvertThrough(iconv_t Cd, std::string_view In, std::string& Out) {
    // Resets the conversion state, so nothing is carried over from an earlier call on the same
    // handle.
    iconv(Cd, nullptr, nullptr, nullptr, nullptr);
    char* Src = const_cast<char*>(In.data());
    std::size_t SrcLeft = In.size();
    char Buffer[512];
    while (SrcLeft > 0) {
        char* Dst = Buffer;
        std::size_t DstLeft = sizeof Buffer;
        const std::size_t R = iconv(Cd, &Src, &SrcLeft, &Dst, &DstLeft);
        const int Error = R == static_cast<std::size_t>(-1) ? errno : 0;
        // Whatever converted before an error is emitted first, so the '?' lands in the right
        // place.
        AppendUtf16Le(Buffer, sizeof Buffer - DstLeft, Out);
        // The buffer filled up; it has been flushed, so the conversion resumes.
        if (Error == E2BIG) continue;
        if (Error == EILSEQ) {
            Out += '?';
            // Skips one undefined input byte and resets the state before continuing.
            ++Src;
            --SrcLeft;
            iconv(Cd, nullptr, nullptr, nullptr, nullptr);
            continue;
        }
        if (Error != 0) {   // EINVAL: the text ends inside a character
            Out += '?';
            break;
        }
    }
}

}  // namespace

TCodePageToAnsi::~TCodePageToAnsi() { Reset(); }

void TCodePageToAnsi::Reset() noexcept {
    if (FIconv) iconv_close(static_cast<iconv_t>(FIconv));
    FIconv = nullptr;
    FOpen = false;
    FByTable = false;
    FPage = 0;
}

bool TCodePageToAnsi::Open(int Page) {
    Reset();
    // Identity table: the bytes already are Windows-1252.
    if (Page == 1252) {
        for (int B = 0; B < 256; ++B) FTable[B] = static_cast<char>(B);
        FByTable = FOpen = true;
        FPage = Page;
        return true;
    }
    const std::string Name = "CP" + std::to_string(Page);
    iconv_t Cd = Page > 0 ? iconv_open("UTF-16LE", Name.c_str()) : kNoIconv;
    if (Cd == kNoIconv) {
        // No iconv handle is tried for such a page; errno is set so callers see a failure reason,
        // just as after a failed iconv_open.
        if (Page <= 0) errno = EINVAL;
        return false;
    }
    // A page is single-byte when each byte alone is one character (or undefined): then a table serves.
    bool SingleByte = true;
    for (int B = 1; B < 256 && SingleByte; ++B) {
        char In = static_cast<char>(B);
        char* Src = &In;
        std::size_t SrcLeft = 1;
        char Units[8];
        char* Dst = Units;
        std::size_t DstLeft = sizeof Units;
        iconv(Cd, nullptr, nullptr, nullptr, nullptr);
        const std::size_t R = iconv(Cd, &Src, &SrcLeft, &Dst, &DstLeft);
        if (R == static_cast<std::size_t>(-1)) {
            // EILSEQ leaves the page single-byte with '?' for that byte; only a byte that needs
            // more input rules the table out.
            if (errno == EINVAL) SingleByte = false;   // the byte starts a longer character
            FTable[B] = '?';
            continue;
        }
        std::string One;
        AppendUtf16Le(Units, sizeof Units - DstLeft, One);
        // A byte whose character maps to something other than exactly one output byte forces the
        // iconv path; the loop then stops, and the partial table goes unused.
        if (One.size() != 1) SingleByte = false;
        else FTable[B] = One[0];
    }
    // Byte 0 is not probed and always maps to itself.
    FTable[0] = 0;
    FPage = Page;
    FOpen = true;
    if (SingleByte) {
        FByTable = true;
        // The table now holds everything, so the handle is not kept; otherwise FIconv owns it
        // until Reset.
        iconv_close(Cd);
    } else {
        FIconv = Cd;
    }
    return true;
}

void TCodePageToAnsi::Convert(std::string_view Bytes, std::string& Out) const {
    if (FByTable) {
        const std::size_t At = Out.size();
        // Appends rather than replacing: Out is grown once, then filled byte by byte.
        Out.resize(At + Bytes.size());
        for (std::size_t I = 0; I < Bytes.size(); ++I) Out[At + I] = FTable[static_cast<unsigned char>(Bytes[I])];
        return;
    }
    // When neither path is open, nothing is appended.
    if (FIconv) ConvertThrough(static_cast<iconv_t>(FIconv), Bytes, Out);
}

}  // namespace platform
