#include "platform/Collation.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/CodePage.h"

namespace platform {
namespace {

#include "platform/CollationTables.inc"

// A collation key packs the levels of one code unit so that each level is one field:
//   bits 30-31 group (0 symbol, 1 digit, 2 letter, 3 other), bits 13-29 value within the group
//   (primary = bits 13-31), bits 1-12 accent (secondary), bit 0 upper case (tertiary).
constexpr std::uint32_t Primary(std::uint32_t K) { return K >> 13; }
constexpr std::uint32_t Secondary(std::uint32_t K) { return (K >> 1) & 0xFFF; }
constexpr std::uint32_t Tertiary(std::uint32_t K) { return K & 1; }

constexpr std::uint32_t kGroupOther = 3u << 30;
constexpr std::uint32_t kGroupLetter = 2u << 30;

// Immutable once built; built on first use.
struct WideTables {
    std::array<std::uint32_t, 0x10000> Key;
    std::array<char16_t, 0x10000> Upper;
    std::array<char16_t, 0x10000> Lower;
};

struct NarrowTables {
    std::array<std::uint32_t, 256> Key;    // key of the byte's code unit
    std::array<char16_t, 256> Unit;        // the byte's code unit (final tie-break)
    std::array<char16_t, 256> UpperUnit;   // the upper case of that code unit (case-insensitive tie-break)
    std::array<unsigned char, 256> Upper;  // the byte's upper case within the code page
    std::array<unsigned char, 256> Lower;
};

std::unique_ptr<WideTables> BuildWide() {
    auto T = std::make_unique<WideTables>();
    for (std::uint32_t u = 0; u < 0x10000; ++u) {
        T->Upper[u] = static_cast<char16_t>(u);
        T->Lower[u] = static_cast<char16_t>(u);
    }
    for (const auto& P : kUpperPairs) T->Upper[P[0]] = P[1];
    for (const auto& P : kLowerPairs) T->Lower[P[0]] = P[1];

    // Base keys (no case bit) of every code unit by class, then the exceptions.
    std::array<std::uint32_t, 0x10000>& Base = T->Key;
    constexpr std::size_t RunCount = sizeof kClassRuns / sizeof kClassRuns[0];
    for (std::size_t r = 0; r < RunCount; ++r) {
        std::uint32_t From = kClassRuns[r][0];
        std::uint32_t To = r + 1 < RunCount ? kClassRuns[r + 1][0] : 0x10000;
        std::uint32_t Class = kClassRuns[r][1];
        for (std::uint32_t u = From; u < To; ++u) {
            if (Class == 2) Base[u] = kGroupLetter | (static_cast<std::uint32_t>(T->Lower[u]) * 2) << 13;
            else if (Class == 3) Base[u] = kGroupOther | u << 13;
            else Base[u] = u << 13;
        }
    }
    for (const auto& E : kKeyExceptions) Base[E[0]] = E[1];

    // The key of a code unit is the base key of its upper case plus its own case, so that accents and
    // primary weights never depend on case.
    const std::vector<std::uint32_t> Own(Base.begin(), Base.end());
    for (std::uint32_t u = 0; u < 0x10000; ++u)
        T->Key[u] = Own[T->Upper[u]] | (T->Lower[u] != u ? 1u : 0u);
    return T;
}

// Never destroyed: destructors that run at exit may still compare text.
const WideTables& Wide() {
    static const WideTables& T = *BuildWide().release();
    return T;
}

NarrowTables BuildNarrow() {
    const WideTables& W = Wide();
    NarrowTables T{};
    for (int b = 0; b < 256; ++b) {
        char16_t U = AnsiCharToWide(static_cast<char>(b));
        T.Key[b] = W.Key[U];
        T.Unit[b] = U;
        T.UpperUnit[b] = W.Upper[U];
        T.Upper[b] = IsAnsiChar(W.Upper[U]) ? static_cast<unsigned char>(WideCharToAnsi(W.Upper[U]))
                                            : static_cast<unsigned char>(b);
        T.Lower[b] = IsAnsiChar(W.Lower[U]) ? static_cast<unsigned char>(WideCharToAnsi(W.Lower[U]))
                                            : static_cast<unsigned char>(b);
    }
    return T;
}

const NarrowTables& Narrow() {
    static const NarrowTables T = BuildNarrow();
    return T;
}

inline int Sign(std::uint32_t X, std::uint32_t Y) { return X < Y ? -1 : 1; }

// The comparison of both widths. Get(Text, i) -> key, Unit(Text, i) -> tie-break code unit,
// UpperUnit(Text, i) -> case-insensitive tie-break code unit.
template <typename Ch, typename KeyFn, typename UnitFn, typename UpperFn>
int CompareImpl(const Ch* A, std::size_t NA, const Ch* B, std::size_t NB, bool IgnoreCase, KeyFn Key,
                UnitFn Unit, UpperFn UpperUnit) {
    const std::size_t N = NA < NB ? NA : NB;
    // A common prefix weighs the same at every level: skip it.
    std::size_t Start = 0;
    if (IgnoreCase) {
        while (Start < N && UpperUnit(A[Start]) == UpperUnit(B[Start])) ++Start;
    } else {
        while (Start < N && A[Start] == B[Start]) ++Start;
    }
    if (Start == N) return NA == NB ? 0 : (NA < NB ? -1 : 1);
    for (std::size_t i = Start; i < N; ++i) {
        std::uint32_t KA = Primary(Key(A[i])), KB = Primary(Key(B[i]));
        if (KA != KB) return Sign(KA, KB);
    }
    if (NA != NB) return NA < NB ? -1 : 1;
    for (std::size_t i = Start; i < N; ++i) {
        std::uint32_t KA = Secondary(Key(A[i])), KB = Secondary(Key(B[i]));
        if (KA != KB) return Sign(KA, KB);
    }
    if (IgnoreCase) {
        for (std::size_t i = Start; i < N; ++i) {
            std::uint32_t UA = UpperUnit(A[i]), UB = UpperUnit(B[i]);
            if (UA != UB) return Sign(UA, UB);
        }
        return 0;
    }
    for (std::size_t i = Start; i < N; ++i) {
        std::uint32_t KA = Tertiary(Key(A[i])), KB = Tertiary(Key(B[i]));
        if (KA != KB) return Sign(KA, KB);
    }
    for (std::size_t i = Start; i < N; ++i) {
        std::uint32_t UA = Unit(A[i]), UB = Unit(B[i]);
        if (UA != UB) return Sign(UA, UB);
    }
    return 0;
}

// Characters up to the first zero, reading at most Count of them (no bound when Count < 0).
std::size_t Measure(const char* S, int Count) {
    return Count < 0 ? std::strlen(S) : ::strnlen(S, static_cast<std::size_t>(Count));
}
std::size_t Measure(const char16_t* S, int Count) {
    return WideTextLength(S, Count < 0 ? SIZE_MAX : static_cast<std::size_t>(Count));
}

template <typename Ch, typename MapFn>
std::basic_string<Ch> MappedCopy(std::basic_string_view<Ch> S, MapFn Map) {
    std::basic_string<Ch> R(S);
    Map(R.data(), R.size());
    return R;
}

// A comparison of two counted or zero-terminated texts as the Windows-named entry points return it.
template <typename Ch, typename CompareFn>
int CompareCounted(std::uint32_t Flags, const Ch* S1, int Count1, const Ch* S2, int Count2, CompareFn Compare) {
    if ((!S1 && Count1 != 0) || (!S2 && Count2 != 0)) return 0;
    std::basic_string_view<Ch> A, B;
    if (S1) A = {S1, Measure(S1, Count1)};
    if (S2) B = {S2, Measure(S2, Count2)};
    int R = Compare(A, B, (Flags & NORM_IGNORECASE) != 0);
    return R < 0 ? CSTR_LESS_THAN : (R > 0 ? CSTR_GREATER_THAN : CSTR_EQUAL);
}

}  // namespace

int CompareTextA(std::string_view A, std::string_view B, bool IgnoreCase) noexcept {
    const NarrowTables& T = Narrow();
    auto Byte = [](char C) { return static_cast<unsigned char>(C); };
    return CompareImpl(
        A.data(), A.size(), B.data(), B.size(), IgnoreCase, [&](char C) { return T.Key[Byte(C)]; },
        [&](char C) { return static_cast<std::uint32_t>(T.Unit[Byte(C)]); },
        [&](char C) { return static_cast<std::uint32_t>(T.UpperUnit[Byte(C)]); });
}

int CompareTextW(std::u16string_view A, std::u16string_view B, bool IgnoreCase) noexcept {
    const WideTables& T = Wide();
    return CompareImpl(
        A.data(), A.size(), B.data(), B.size(), IgnoreCase, [&](char16_t C) { return T.Key[C]; },
        [](char16_t C) { return static_cast<std::uint32_t>(C); },
        [&](char16_t C) { return static_cast<std::uint32_t>(T.Upper[C]); });
}

bool SamePrimaryA(std::string_view A, std::string_view B) noexcept {
    if (A.size() != B.size()) return false;
    const NarrowTables& T = Narrow();
    for (std::size_t i = 0; i < A.size(); ++i)
        if (Primary(T.Key[static_cast<unsigned char>(A[i])]) != Primary(T.Key[static_cast<unsigned char>(B[i])]))
            return false;
    return true;
}

bool SamePrimaryW(std::u16string_view A, std::u16string_view B) noexcept {
    if (A.size() != B.size()) return false;
    const WideTables& T = Wide();
    for (std::size_t i = 0; i < A.size(); ++i)
        if (Primary(T.Key[A[i]]) != Primary(T.Key[B[i]])) return false;
    return true;
}

char UpperCharA(char C) noexcept { return static_cast<char>(Narrow().Upper[static_cast<unsigned char>(C)]); }
char LowerCharA(char C) noexcept { return static_cast<char>(Narrow().Lower[static_cast<unsigned char>(C)]); }
char16_t UpperCharW(char16_t C) noexcept { return Wide().Upper[C]; }
const char16_t* UpperMapW() noexcept { return Wide().Upper.data(); }
char16_t LowerCharW(char16_t C) noexcept { return Wide().Lower[C]; }

std::size_t CharUpperBuffA(char* Buf, std::size_t Length) noexcept {
    const auto& Map = Narrow().Upper;
    for (std::size_t i = 0; i < Length; ++i) Buf[i] = static_cast<char>(Map[static_cast<unsigned char>(Buf[i])]);
    return Length;
}

std::size_t CharLowerBuffA(char* Buf, std::size_t Length) noexcept {
    const auto& Map = Narrow().Lower;
    for (std::size_t i = 0; i < Length; ++i) Buf[i] = static_cast<char>(Map[static_cast<unsigned char>(Buf[i])]);
    return Length;
}

std::size_t CharUpperBuffW(char16_t* Buf, std::size_t Length) noexcept {
    const auto& Map = Wide().Upper;
    for (std::size_t i = 0; i < Length; ++i) Buf[i] = Map[Buf[i]];
    return Length;
}

std::size_t CharLowerBuffW(char16_t* Buf, std::size_t Length) noexcept {
    const auto& Map = Wide().Lower;
    for (std::size_t i = 0; i < Length; ++i) Buf[i] = Map[Buf[i]];
    return Length;
}

std::string UpperCaseA(std::string_view S) { return MappedCopy(S, CharUpperBuffA); }
std::string LowerCaseA(std::string_view S) { return MappedCopy(S, CharLowerBuffA); }
std::u16string UpperCaseW(std::u16string_view S) { return MappedCopy(S, CharUpperBuffW); }
std::u16string LowerCaseW(std::u16string_view S) { return MappedCopy(S, CharLowerBuffW); }

int CompareStringA(std::uint32_t, std::uint32_t Flags, const char* S1, int Count1, const char* S2,
                   int Count2) noexcept {
    return CompareCounted(Flags, S1, Count1, S2, Count2, CompareTextA);
}

int CompareStringW(std::uint32_t, std::uint32_t Flags, const char16_t* S1, int Count1, const char16_t* S2,
                   int Count2) noexcept {
    return CompareCounted(Flags, S1, Count1, S2, Count2, CompareTextW);
}

}  // namespace platform
