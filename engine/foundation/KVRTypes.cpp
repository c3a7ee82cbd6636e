#include "engine/foundation/KVRTypes.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/foundation/KVRDecUtil.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRMemory.h"
#include "host/HostDateTime.h"
#include "host/HostErrors.h"
#include "host/HostField.h"
#include "platform/Collation.h"

using namespace host;

const std::array<TSQLFieldType, 62> SQLFieldTypes = {{
    {"CHAR", dtChar, stChar, ftFixedChar},
    {"FIXEDCHAR", dtChar, stChar, ftFixedChar},
    {"STRING", dtString, stString, ftString},
    {"VARCHAR", dtString, stString, ftString},
    {"VARCHAR2", dtString, stString, ftString},
    {"WIDECHAR", dtWideChar, stWideChar, ftWideString},
    {"FIXEDWIDECHAR", dtWideChar, stWideChar, ftWideString},
    {"WIDESTRING", dtWideString, stWideString, ftWideString},
    {"WIDEVARCHAR", dtWideString, stWideString, ftWideString},
    {"SMALLINT", dtSmallInt, stSmallInt, ftSmallint},
    {"SIGNEDINT16", dtSmallInt, stSmallInt, ftSmallint},
    {"SHORTINT", dtShortInt, stShortInt, ftSmallint},
    {"SIGNEDINT8", dtShortInt, stShortInt, ftSmallint},
    {"INTEGER", dtInteger, stInteger, ftInteger},
    {"SIGNEDINT32", dtInteger, stInteger, ftInteger},
    {"LARGEINT", dtLargeInt, stLargeInt, ftLargeint},
    {"INT64", dtLargeInt, stLargeInt, ftLargeint},
    {"SIGNEDINT64", dtLargeInt, stLargeInt, ftLargeint},
    {"WORD", dtWord, stWord, ftWord},
    {"UNSIGNEDINT16", dtWord, stWord, ftWord},
    {"BYTE", dtByte, stByte, ftWord},
    {"UNSIGNEDINT8", dtByte, stByte, ftWord},
    {"CARDINAL", dtCardinal, stCardinal, ftLargeint},
    {"UNSIGNEDINT32", dtCardinal, stCardinal, ftLargeint},
    {"AUTOINC", dtAutoInc, stInteger, ftAutoInc},
    {"AUTOINCSHORTINT", dtAutoIncShortInt, stShortInt, ftAutoInc},
    {"AUTOINCSMALLINT", dtAutoIncSmallInt, stSmallInt, ftAutoInc},
    {"AUTOINCINTEGER", dtAutoIncInteger, stInteger, ftAutoInc},
    {"AUTOINCLARGEINT", dtAutoIncLargeInt, stLargeInt, ftLargeint},
    {"AUTOINCBYTE", dtAutoIncByte, stByte, ftAutoInc},
    {"AUTOINCWORD", dtAutoIncWord, stWord, ftAutoInc},
    {"AUTOINCCARDINAL", dtAutoIncCardinal, stCardinal, ftAutoInc},
    {"FLOAT", dtDouble, stDouble, ftFloat},
    {"FLOAT", dtDouble, stDouble, ftBCD},
    {"SINGLE", dtSingle, stSingle, ftFloat},
    {"DOUBLE", dtDouble, stDouble, ftFloat},
    {"EXTENDED", dtExtended, stExtended, ftFloat},
    {"LOGICAL", dtLogical, stLogical, ftBoolean},
    {"BOOLEAN", dtLogical, stLogical, ftBoolean},
    {"BOOL", dtLogical, stLogical, ftBoolean},
    {"BIT", dtLogical, stLogical, ftBoolean},
    {"CURRENCY", dtCurrency, stCurrency, ftCurrency},
    {"MONEY", dtCurrency, stCurrency, ftCurrency},
    {"DATE", dtDate, stDate, ftDate},
    {"TIME", dtTime, stTime, ftTime},
    {"DATETIME", dtDateTime, stDateTime, ftDateTime},
    {"TIMESTAMP", dtTimeStamp, stDateTime, ftTimeStamp},
    {"BYTES", dtBytes, stBytes, ftBytes},
    {"VARBYTES", dtVarBytes, stVarBytes, ftVarBytes},
    {"BLOB", dtBlob, stBlob, ftBlob},
    {"BLOB", dtBlob, stBlob, ftParadoxOle},
    {"BLOB", dtBlob, stBlob, ftTypedBinary},
    {"BLOB", dtBlob, stBlob, ftDBaseOle},
    {"BLOB", dtBlob, stBlob, ftOraBlob},
    {"BLOB", dtBlob, stBlob, ftOraClob},
    {"GRAPHIC", dtGraphic, stBlob, ftGraphic},
    {"MEMO", dtMemo, stMemo, ftMemo},
    {"CLOB", dtMemo, stMemo, ftMemo},
    {"FORMATTEDMEMO", dtFormattedMemo, stMemo, ftFmtMemo},
    {"WIDEMEMO", dtWideMemo, stWideMemo, ftBlob},
    {"WIDECLOB", dtWideMemo, stWideMemo, ftBlob},
    {"GUID", dtGuid, stChar, ftGuid},
}};

const std::array<std::string_view, 13> PageTypeNames = {
    "Unknown Page",        "Empty Page",          "EAM Page",
    "PFS Page",            "FileSystemDirectory Page",
    "ActiveSessionList Page",                     "TableList Page",
    "TableLocks Page",     "TableMetaData Page",  "TableMostUpdated Page",
    "TableRecord Page",    "TableBlob Page",      "TableIndex Page",
};

namespace {

constexpr std::string_view UnknownName = "Unknown";

// The first row for which Match holds, or nullptr.
template <typename Pred>
const TSQLFieldType* FirstRow(Pred Match) {
    for (const TSQLFieldType& Row : SQLFieldTypes)
        if (Match(Row)) return &Row;
    return nullptr;
}

}  // namespace

TKVRStorageType DataTypeToStorageType(TKVRDataType DataType) {
    const TSQLFieldType* Row = FirstRow([=](const TSQLFieldType& R) { return R.DataType == DataType; });
    return Row ? Row->StorageType : stUnknown;
}

TKVRDataType StorageTypeToDataType(TKVRStorageType StorageType) {
    const TSQLFieldType* Row = FirstRow([=](const TSQLFieldType& R) { return R.StorageType == StorageType; });
    return Row ? Row->DataType : dtUnknown;
}

TKVRDataType FieldTypeToDataType(host::TFieldType FieldType) {
    const TSQLFieldType* Row = FirstRow([=](const TSQLFieldType& R) { return R.FieldType == FieldType; });
    if (!Row)
        throw EKVRException::Fmt(errUnknownFieldType, "Unknown DataType: '%s'",
                                 {std::to_string(static_cast<int>(FieldType))});
    return Row->DataType;
}

host::TFieldType DataTypeToFieldType(TKVRDataType DataType) {
    const TSQLFieldType* Row = FirstRow([=](const TSQLFieldType& R) { return R.DataType == DataType; });
    return Row ? Row->FieldType : ftUnknown;
}

std::string_view DataTypeName(TKVRDataType DataType) {
    const TSQLFieldType* Row = FirstRow([=](const TSQLFieldType& R) { return R.DataType == DataType; });
    return Row ? Row->Name : UnknownName;
}

std::string_view StorageTypeName(TKVRStorageType StorageType) {
    const TSQLFieldType* Row = FirstRow([=](const TSQLFieldType& R) { return R.StorageType == StorageType; });
    return Row ? Row->Name : UnknownName;
}

TKVRDataType SQLTypeNameToDataType(std::string_view Name) {
    const TSQLFieldType* Row =
        FirstRow([=](const TSQLFieldType& R) { return platform::CompareTextA(R.Name, Name, true) == 0; });
    return Row ? Row->DataType : dtUnknown;
}

namespace {

// The slot of a sized type: (Size + 1) * UnitBytes, for a declared size that fits a memory record.
std::int32_t SizedSlot(TKVRStorageType StorageType, std::int32_t Size, std::int32_t UnitBytes) {
    const std::int64_t Bytes = (std::int64_t(Size) + 1) * UnitBytes;
    if (Size < 0 || Bytes > INT32_MAX)
        throw EKVRException::Fmt(errStorageSizeInvalid, "Invalid size %d for %s", {Size, StorageTypeName(StorageType)});
    return static_cast<std::int32_t>(Bytes);
}

}  // namespace

std::int32_t GetStorageTypeSize(TKVRStorageType StorageType, std::int32_t Size) {
    switch (StorageType) {
    case stChar: case stString: case stBytes: case stVarBytes:
        return SizedSlot(StorageType, Size, 1);
    case stWideChar: case stWideString:
        return SizedSlot(StorageType, Size, 2);
    case stShortInt: case stByte:
        return 1;
    case stSmallInt: case stWord: case stLogical:
        return 2;
    case stInteger: case stCardinal: case stSingle: case stDate: case stTime:
        return 4;
    case stLargeInt: case stDouble: case stDateTime: case stCurrency:
        return 8;
    case stExtended: case stBlob: case stMemo: case stWideMemo:
        return 10;
    case stUnknown:
        break;
    }
    throw EKVRException::Fmt(errUnknownStorageType, "Unknown DataType: '%s'", {StorageTypeName(StorageType)});
}

void CopyDataToNewMemory(TKVRStorageType StorageType, const void* Source, void*& Dest, std::int32_t& Size) {
    Dest = nullptr;
    // Every value is read from its source; only an empty byte value may come without one.
    if (!Source && !((StorageType == stBytes || StorageType == stVarBytes) && Size == 0))
        throw EKVRException(errCopyDataToNewMemory, "Cannot copy data into new memory");
    std::int64_t Bytes;
    switch (StorageType) {
    case stChar: case stString:
        Bytes = std::int64_t(std::strlen(static_cast<const char*>(Source))) + 1;
        break;
    case stWideChar: case stWideString:
        Bytes = (std::int64_t(std::char_traits<char16_t>::length(static_cast<const char16_t*>(Source))) + 1) * 2;
        break;
    case stBytes: case stVarBytes:
        if (Size < 0) throw EKVRException(errCopyDataToNewMemory, "Cannot copy data into new memory");
        Bytes = Size;
        break;
    default:
        Bytes = GetStorageTypeSize(StorageType, 0);
        break;
    }
    if (Bytes > INT32_MAX) throw EKVRException(errCopyDataToNewMemory, "Cannot copy data into new memory");
    void* Block = MemoryManager.GetMem(Bytes > 0 ? Bytes : 1);
    if (Bytes > 0) std::memcpy(Block, Source, static_cast<std::size_t>(Bytes));
    Dest = Block;
    Size = static_cast<std::int32_t>(Bytes);
}

// ---- LIKE ----------------------------------------------------------------------------------------------

namespace {

// LIKE over any character type, one pattern character at a time; Equal(PatternChar, TextChar) decides a
// literal match. The classic two-pointer walk: on a mismatch after a '%', the '%' takes one more text
// character and the rest of the pattern is tried again. Only the last '%' needs remembering, because a
// later '%' can absorb anything an earlier one could, so the walk is O(n * m) without recursion. The
// segment matcher below must give the same answer on every input.
template <typename CharT, typename EqualFn>
bool MatchLike(std::basic_string_view<CharT> Text, std::basic_string_view<CharT> Pattern, bool HasEscape,
               CharT EscapeChar, EqualFn Equal) {
    const std::size_t N = Text.size(), M = Pattern.size();
    std::size_t T = 0, P = 0;
    std::size_t StarP = std::string_view::npos, StarT = 0;
    while (T < N) {
        if (P < M) {
            const CharT C = Pattern[P];
            if (C == CharT('%')) {
                StarP = P++;
                StarT = T;
                continue;
            }
            if (C == CharT('_')) {
                ++P;
                ++T;
                continue;
            }
            // A literal, possibly escaped; an escape with nothing after it matches no character.
            std::size_t Width = 1;
            bool Literal = true;
            CharT L = C;
            if (HasEscape && C == EscapeChar) {
                Width = 2;
                if (P + 1 < M)
                    L = Pattern[P + 1];
                else
                    Literal = false;
            }
            if (Literal && Equal(L, Text[T])) {
                P += Width;
                ++T;
                continue;
            }
        }
        if (StarP == std::string_view::npos) return false;
        P = StarP + 1;
        T = ++StarT;
    }
    while (P < M && Pattern[P] == CharT('%')) ++P;
    return P == M;
}

template <typename CharT>
std::size_t CodeOf(CharT C) {
    return static_cast<std::make_unsigned_t<CharT>>(C);
}

// The collation's upper-case map of all 256 bytes, read once: a table lookup per character instead of a call.
const char* UpperMapA() {
    static const std::array<char, 256> Map = [] {
        std::array<char, 256> Result{};
        for (int C = 0; C < 256; ++C) Result[C] = platform::UpperCharA(char(C));
        return Result;
    }();
    return Map.data();
}

// For every character, the next one (in code order, wrapping around) with the same upper case: following
// the ring from C visits exactly the characters that match C ignoring case.
template <typename CharT>
std::vector<CharT> CaseRing(const CharT* Upper, std::size_t Size) {
    std::vector<CharT> Next(Size);
    std::vector<std::int32_t> First(Size, -1), Last(Size, -1);
    for (std::size_t C = 0; C < Size; ++C) {
        const std::size_t U = CodeOf(Upper[C]);
        if (Last[U] < 0)
            First[U] = static_cast<std::int32_t>(C);
        else
            Next[static_cast<std::size_t>(Last[U])] = static_cast<CharT>(C);
        Last[U] = static_cast<std::int32_t>(C);
    }
    for (std::size_t U = 0; U < Size; ++U)
        if (Last[U] >= 0) Next[static_cast<std::size_t>(Last[U])] = static_cast<CharT>(First[U]);
    return Next;
}

const char* CaseRingA() {
    static const std::vector<char> Ring = CaseRing(UpperMapA(), 256);
    return Ring.data();
}

const char16_t* CaseRingW() {
    static const std::vector<char16_t> Ring = CaseRing(platform::UpperMapW(), 65536);
    return Ring.data();
}

// What the pattern's characters mean beyond '%' and '_': the escape, and when Fold, the collation's upper-
// case map (a literal matches every character with its upper case) and the rings of CaseRing.
template <typename CharT, bool Fold>
struct TLikeRules {
    bool HasEscape;
    CharT Escape;
    const CharT* Upper = nullptr;
    const CharT* Ring = nullptr;

    TLikeRules(bool HasEscapeChar, CharT EscapeChar) : HasEscape(HasEscapeChar), Escape(EscapeChar) {
        if constexpr (!Fold) {
        } else if constexpr (sizeof(CharT) == 1) {
            Upper = UpperMapA();
            Ring = CaseRingA();
        } else {
            Upper = platform::UpperMapW();
            Ring = CaseRingW();
        }
    }

    bool Same(CharT PatternChar, CharT TextChar) const {
        if constexpr (Fold)
            return Upper[CodeOf(PatternChar)] == Upper[CodeOf(TextChar)];
        else
            return PatternChar == TextChar;
    }
};

// A run of pattern characters without '%' (escapes included): where it is in the pattern and how many text
// characters it covers.
template <typename CharT>
struct TLikeSegment {
    const CharT* Begin;
    const CharT* End;
    std::size_t Length;
};

// Reads the segment at P, up to the next '%' or End, and leaves P there. False for an escape at the end of
// the pattern, which matches nothing.
template <typename CharT, bool Fold>
bool ReadSegment(const CharT*& P, const CharT* End, const TLikeRules<CharT, Fold>& Rules, TLikeSegment<CharT>& Seg) {
    Seg.Begin = P;
    if (!Rules.HasEscape) {
        while (P != End && *P != CharT('%')) ++P;
        Seg.Length = static_cast<std::size_t>(P - Seg.Begin);
    } else {
        std::size_t Length = 0;
        const CharT Escape = Rules.Escape;
        for (; P != End && *P != CharT('%'); ++P, ++Length)
            if (*P == Escape && Escape != CharT('_') && ++P == End) return false;
        Seg.Length = Length;
    }
    Seg.End = P;
    return true;
}

// Whether the segment matches the text at Text (which holds at least Seg.Length characters).
template <typename CharT, bool Fold>
bool SegmentMatches(const TLikeSegment<CharT>& Seg, const CharT* Text, const TLikeRules<CharT, Fold>& Rules) {
    for (const CharT* P = Seg.Begin; P != Seg.End; ++P, ++Text) {
        CharT C = *P;
        if (C == CharT('_')) continue;
        if (Rules.HasEscape && C == Rules.Escape) C = *++P;
        if (!Rules.Same(C, *Text)) return false;
    }
    return true;
}

// One literal of a segment used to skip text quickly: its offset in the segment and the Count characters
// that match it (the first repeated to fill the four places). Usable is false when more than four
// characters match it; such a probe filters nothing.
template <typename CharT>
struct TLikeProbe {
    std::size_t Offset = 0;
    CharT Chars[4] = {};
    int Count = 1;
    bool Usable = false;
};

template <typename CharT, bool Fold>
TLikeProbe<CharT> MakeProbe(std::size_t Offset, CharT C, const TLikeRules<CharT, Fold>& Rules) {
    TLikeProbe<CharT> Probe;
    Probe.Offset = Offset;
    for (CharT& Slot : Probe.Chars) Slot = C;
    Probe.Usable = true;
    if constexpr (Fold) {
        for (CharT Other = Rules.Ring[CodeOf(C)]; Other != C; Other = Rules.Ring[CodeOf(Other)]) {
            if (Probe.Count == 4) {
                Probe.Usable = false;
                break;
            }
            Probe.Chars[Probe.Count++] = Other;
        }
    }
    return Probe;
}

#if defined(__SSE2__)
// A byte mask of the 16 bytes at Q: set in every character lane that equals one of the first Ways (1 to 4)
// characters of Want, in all bytes of the lane; Want's places past Ways repeat its first character.
template <typename CharT>
inline unsigned LaneMask(const CharT* Q, const __m128i (&Want)[4], int Ways) {
    const __m128i X = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Q));
    const auto Eq = [&X](__m128i W) {
        if constexpr (sizeof(CharT) == 1)
            return _mm_cmpeq_epi8(X, W);
        else
            return _mm_cmpeq_epi16(X, W);
    };
    __m128i R = Eq(Want[0]);
    if (Ways > 1) R = _mm_or_si128(R, Eq(Want[1]));
    if (Ways > 2) R = _mm_or_si128(R, _mm_or_si128(Eq(Want[2]), Eq(Want[3])));
    return static_cast<unsigned>(_mm_movemask_epi8(R));
}

template <typename CharT>
inline void Splat(const TLikeProbe<CharT>& Probe, __m128i (&Want)[4]) {
    for (int I = 0; I < 4; ++I) {
        if constexpr (sizeof(CharT) == 1)
            Want[I] = _mm_set1_epi8(static_cast<char>(Probe.Chars[I]));
        else
            Want[I] = _mm_set1_epi16(static_cast<short>(Probe.Chars[I]));
    }
}
#endif

constexpr std::size_t LikeNotFound = ~std::size_t(0);

// The leftmost start in [From, Last] where the segment [SegBegin, SegEnd) of Length characters matches Text,
// or LikeNotFound; Last + Length is at most the text's length. Only starts where the segment's first and
// last literals fit are compared, and those are found 16 bytes of text at a time. The rules come as plain
// values and are looked up again here, so that the caller can keep its own in registers.
template <typename CharT, bool Fold>
[[gnu::noinline]] std::size_t FindSegment(const CharT* SegBegin, const CharT* SegEnd, std::size_t Length,
                                          const CharT* Text, std::size_t From, const std::size_t Last,
                                          bool HasEscape, CharT Escape) {
    const TLikeSegment<CharT> Seg{SegBegin, SegEnd, Length};
    const TLikeRules<CharT, Fold> Rules(HasEscape, Escape);
    std::size_t FirstAt = LikeNotFound, LastAt = 0;
    CharT FirstChar = 0, LastChar = 0;
    std::size_t Offset = 0;
    for (const CharT* P = Seg.Begin; P != Seg.End; ++P, ++Offset) {
        CharT C = *P;
        if (C == CharT('_')) continue;
        if (Rules.HasEscape && C == Rules.Escape) C = *++P;
        if (FirstAt == LikeNotFound) {
            FirstAt = Offset;
            FirstChar = C;
        }
        LastAt = Offset;
        LastChar = C;
    }
    if (FirstAt == LikeNotFound) return From;  // only '_': fits anywhere
    const TLikeProbe<CharT> A = MakeProbe(FirstAt, FirstChar, Rules);
    TLikeProbe<CharT> B;  // unusable: a segment with one literal has one probe
    if (LastAt != FirstAt) B = MakeProbe(LastAt, LastChar, Rules);
#if defined(__SSE2__)
    // Blocks of Lanes starts; a load at a start's probe offset stays inside the text as long as the
    // block's last start is at most Last. The starts left over share one block that ends at Last.
    constexpr std::size_t Lanes = 16 / sizeof(CharT);
    constexpr unsigned LaneBits = sizeof(CharT) == 1 ? 0xFFFFu : 0x5555u;
    if (Last + 1 >= Lanes && (A.Usable || B.Usable)) {
        __m128i WantA[4], WantB[4];
        Splat(A, WantA);
        Splat(B, WantB);
        const auto Scan = [&](std::size_t Base, unsigned Keep) {
            unsigned Hits = Keep;
            if (A.Usable) Hits &= LaneMask(Text + Base + A.Offset, WantA, Fold ? A.Count : 1);
            if (B.Usable) Hits &= LaneMask(Text + Base + B.Offset, WantB, Fold ? B.Count : 1);
            for (; Hits != 0; Hits &= Hits - 1) {
                const std::size_t Start = Base + static_cast<std::size_t>(std::countr_zero(Hits)) / sizeof(CharT);
                if (SegmentMatches(Seg, Text + Start, Rules)) return Start;
            }
            return LikeNotFound;
        };
        for (; From + Lanes - 1 <= Last; From += Lanes)
            if (const std::size_t Hit = Scan(From, LaneBits); Hit != LikeNotFound) return Hit;
        if (From > Last) return LikeNotFound;
        const std::size_t Base = Last + 1 - Lanes;
        return Scan(Base, LaneBits & (~0u << ((From - Base) * sizeof(CharT))));
    }
#endif
    const auto Fits = [&](const TLikeProbe<CharT>& Probe, std::size_t At) {
        return !Probe.Usable || Rules.Same(Probe.Chars[0], Text[At + Probe.Offset]);
    };
    for (; From <= Last; ++From)
        if (Fits(A, From) && Fits(B, From) && SegmentMatches(Seg, Text + From, Rules)) return From;
    return LikeNotFound;
}

// The segment matcher. A pattern is a prefix segment, then segments each after a run of '%'; every segment
// covers a fixed number of text characters. So placing each middle segment at its leftmost fit after the
// one before never loses a match: the prefix is compared at the start of the text, a last segment that no
// '%' follows at its end (at or after where the one before ended), and each middle one is searched for.
// O(len(Text) * len(Pattern)) time in the worst case, constant space.
template <typename CharT, bool Fold>
bool MatchLikeSegments(std::basic_string_view<CharT> Text, std::basic_string_view<CharT> Pattern, bool HasEscape,
                       CharT Escape) {
    const TLikeRules<CharT, Fold> Rules(HasEscape, Escape);
    const CharT* P = Pattern.data();
    const CharT* const PatternEnd = P + Pattern.size();
    const CharT* const Chars = Text.data();
    const std::size_t N = Text.size();
    std::size_t T = 0;
    // The prefix, compared as it is read.
    for (; P != PatternEnd && *P != CharT('%'); ++P, ++T) {
        if (T == N) return false;
        CharT C = *P;
        if (C == CharT('_')) continue;
        if (Rules.HasEscape && C == Rules.Escape) {
            if (++P == PatternEnd) return false;  // an escape at the end matches nothing
            C = *P;
        }
        if (!Rules.Same(C, Chars[T])) return false;
    }
    if (P == PatternEnd) return T == N;
    for (;;) {
        while (P != PatternEnd && *P == CharT('%')) ++P;
        if (P == PatternEnd) return true;
        TLikeSegment<CharT> Seg;
        if (!ReadSegment(P, PatternEnd, Rules, Seg) || Seg.Length > N - T) return false;
        if (P == PatternEnd) return SegmentMatches(Seg, Chars + (N - Seg.Length), Rules);
        const std::size_t At =
            FindSegment<CharT, Fold>(Seg.Begin, Seg.End, Seg.Length, Chars, T, N - Seg.Length, HasEscape, Escape);
        if (At == LikeNotFound) return false;
        T = At + Seg.Length;
    }
}

}  // namespace

bool MatchLikePattern(std::string_view Text, std::string_view Pattern, bool HasEscape, char EscapeChar,
                      bool IgnoreCase) {
    if (IgnoreCase) return MatchLikeSegments<char, true>(Text, Pattern, HasEscape, EscapeChar);
    return MatchLikeSegments<char, false>(Text, Pattern, HasEscape, EscapeChar);
}

bool MatchLikePatternWide(std::u16string_view Text, std::u16string_view Pattern, bool HasEscape,
                          char16_t EscapeChar, bool IgnoreCase) {
    if (IgnoreCase) return MatchLikeSegments<char16_t, true>(Text, Pattern, HasEscape, EscapeChar);
    return MatchLikeSegments<char16_t, false>(Text, Pattern, HasEscape, EscapeChar);
}

bool MatchLikePatternPlain(std::string_view Text, std::string_view Pattern, bool HasEscape, char EscapeChar,
                           bool IgnoreCase) {
    if (IgnoreCase) {
        const char* Upper = UpperMapA();
        return MatchLike(Text, Pattern, HasEscape, EscapeChar,
                         [Upper](char A, char B) { return Upper[CodeOf(A)] == Upper[CodeOf(B)]; });
    }
    return MatchLike(Text, Pattern, HasEscape, EscapeChar, [](char A, char B) { return A == B; });
}

bool MatchLikePatternWidePlain(std::u16string_view Text, std::u16string_view Pattern, bool HasEscape,
                               char16_t EscapeChar, bool IgnoreCase) {
    if (IgnoreCase) {
        const char16_t* Upper = platform::UpperMapW();
        return MatchLike(Text, Pattern, HasEscape, EscapeChar,
                         [Upper](char16_t A, char16_t B) { return Upper[A] == Upper[B]; });
    }
    return MatchLike(Text, Pattern, HasEscape, EscapeChar, [](char16_t A, char16_t B) { return A == B; });
}

// ---- Time stamps ---------------------------------------------------------------------------------------

namespace {

constexpr double MSecsPerDayF = MSecsPerDay;

std::int32_t CheckedDay(std::int64_t Day) {
    if (Day < INT32_MIN || Day > INT32_MAX) throw host::EIntOverflow();
    return static_cast<std::int32_t>(Day);
}

// A day number made from a host value: never KVRNullDate, which would turn a date into "no date".
std::int32_t CheckedDayNumber(std::int64_t Day) {
    if (Day == KVRNullDate) throw host::EIntOverflow();
    return CheckedDay(Day);
}

// Whole days of a host value, toward zero; raises like the host's Trunc for values no 64-bit integer holds.
std::int64_t TruncDays(double Value) {
    if (!(Value > -9.2e18 && Value < 9.2e18)) throw host::EIntOverflow();
    return static_cast<std::int64_t>(std::trunc(Value));
}

// Milliseconds of the day of Value, 0..86400000 (86400000 only for the last half millisecond).
std::int32_t RoundedMilliseconds(double Value) {
    const double Fraction = std::fabs(Value - std::trunc(Value));
    return static_cast<std::int32_t>(std::nearbyint(Fraction * MSecsPerDayF));
}

bool WithinADay(std::int32_t Ms) { return Ms > -MSecsPerDay && Ms < MSecsPerDay; }

}  // namespace

std::int32_t TimeOfDay(std::int64_t Ms) {
    const std::int64_t R = Ms % MSecsPerDay;
    return static_cast<std::int32_t>(R < 0 ? R + MSecsPerDay : R);
}

std::int64_t WholeDays(std::int64_t Ms) {
    const std::int64_t Q = Ms / MSecsPerDay;
    return Ms % MSecsPerDay < 0 ? Q - 1 : Q;
}

std::int32_t StoredTimeOfDay(std::int32_t Ms) { return Ms < 0 && Ms > -MSecsPerDay ? -Ms : TimeOfDay(Ms); }

std::int32_t KeptTime(std::int32_t Ms) { return WithinADay(Ms) ? Ms : TimeOfDay(Ms); }

bool KeepTimeStamp(TKVRTimeStamp& Stamp) {
    if (WithinADay(Stamp.Time)) return true;
    if (Stamp.Date != KVRNullDate) {
        const std::int64_t Day = std::int64_t(Stamp.Date) + WholeDays(Stamp.Time);
        if (Day <= KVRNullDate || Day > INT32_MAX) return false;
        Stamp.Date = static_cast<std::int32_t>(Day);
    }
    Stamp.Time = TimeOfDay(Stamp.Time);
    return true;
}

double DateToDateTime(std::int32_t Day) {
    return static_cast<double>(CheckedDay(std::int64_t(Day) - DateDelta));
}

std::int32_t DateTimeToDate(double Value) { return CheckedDayNumber(TruncDays(Value) + DateDelta); }

double TimeToDateTime(std::int32_t Milliseconds) {
    const double Days = Milliseconds / MSecsPerDayF;
    return Days - std::trunc(Days);
}

std::int32_t DateTimeToTime(double Value) {
    if (!std::isfinite(Value)) throw host::EIntOverflow();
    return TimeOfDay(RoundedMilliseconds(Value));
}

double KVRTimeStampToDateTime(const TKVRTimeStamp& Value) {
    const double Day = DateToDateTime(Value.Date);
    const double Time = TimeToDateTime(Value.Time);
    return (Day < 0 && Value.Time > 0) ? Day - Time : Day + Time;
}

TKVRTimeStamp DateTimeToKVRTimeStamp(double Value) {
    const std::int32_t Ms = RoundedMilliseconds(Value);
    return {CheckedDayNumber(TruncDays(Value) + DateDelta + WholeDays(Ms)), TimeOfDay(Ms)};
}

// ---- ISO date and time text ----------------------------------------------------------------------------

namespace {

// Reads Count.size() digit groups from Text into Values; false when a group has another number of
// digits or more than one character follows the last group.
template <std::size_t N>
bool ReadDigitGroups(std::string_view Text, const int (&Counts)[N], int (&Values)[N]) {
    std::size_t Pos = 0;
    for (std::size_t G = 0; G < N; ++G) {
        const std::size_t Start = Pos;
        while (Pos < Text.size() && Text[Pos] >= '0' && Text[Pos] <= '9') ++Pos;
        if (Pos - Start != std::size_t(Counts[G])) return false;
        int Value = 0;
        for (std::size_t I = Start; I < Pos; ++I) Value = Value * 10 + (Text[I] - '0');
        Values[G] = Value;
        ++Pos;   // past the character that ended the group, whatever it is
    }
    return Pos >= Text.size();
}

// The host value of a date and a time of day, with the time counted forward within that day.
double ComposeDateTime(double DatePart, int Hour, int Minute, int Second) {
    host::EncodeTime(Hour, Minute, Second, 0);   // raises for an impossible time
    return KVRTimeStampToDateTime({DateTimeToDate(DatePart), ((Hour * 60 + Minute) * 60 + Second) * 1000});
}

}  // namespace

bool ParseISODate(std::string_view Text, double& Value) {
    int V[3];
    if (!ReadDigitGroups(Text, {4, 2, 2}, V)) return false;
    Value = host::EncodeDate(V[0], V[1], V[2]);
    return true;
}

bool ParseISOTime(std::string_view Text, double& Value) {
    int V[3];
    if (!ReadDigitGroups(Text, {2, 2, 2}, V)) return false;
    Value = host::EncodeTime(V[0], V[1], V[2], 0);
    return true;
}

bool ParseISODateTime(std::string_view Text, double& Value) {
    int V[6];
    if (!ReadDigitGroups(Text, {4, 2, 2, 2, 2, 2}, V)) return false;
    Value = ComposeDateTime(host::EncodeDate(V[0], V[1], V[2]), V[3], V[4], V[5]);
    return true;
}

// ---- Field copy ----------------------------------------------------------------------------------------------

namespace {

// The graphic header some BLOBs begin with (integers little-endian):
//   offset size field
//      0    2   1
//      2    2   0x0100
//      4    4   i32 number of bytes after the header
constexpr std::size_t GraphicHeaderSize = 8;

bool HasGraphicHeader(const std::vector<std::uint8_t>& Bytes) {
    if (Bytes.size() < GraphicHeaderSize) return false;
    const auto Rest = static_cast<std::int64_t>(Bytes.size() - GraphicHeaderSize);
    return Bytes[0] == 0x01 && Bytes[1] == 0x00 && Bytes[2] == 0x00 && Bytes[3] == 0x01 &&
           static_cast<std::int32_t>(KVRDec::LoadLE32(&Bytes[4])) == Rest;
}

}  // namespace

void CopyFieldValue(const host::TField& Source, host::TField& Dest) {
    auto* LargeintDest = dynamic_cast<host::TLargeintField*>(&Dest);
    if (Source.DataType() == host::ftVarBytes) {
        const host::TVariant Value = Source.GetAsVariant();
        if (Dest.GetAsVariant() != Value) Dest.SetAsVariant(Value);
    } else if (Source.DataType() == host::ftLargeint || LargeintDest) {
        // Rules 2 and 6 (no BLOB or wide-text rule can apply to a large integer on either side): a NULL
        // Source leaves Dest NULL, not 0, and a large-integer Dest takes the value read with all 64 bits.
        if (Source.IsNull())
            Dest.Clear();
        else if (LargeintDest)
            LargeintDest->SetAsLargeInt(Source.GetAsLargeInt());
        else
            Dest.Assign(Source);
    } else if (Source.IsBlob() && Dest.IsBlob()) {
        const std::vector<std::uint8_t> Bytes = dynamic_cast<const host::TBlobField&>(Source).ReadBlob();
        const std::size_t Start = HasGraphicHeader(Bytes) ? GraphicHeaderSize : 0;
        dynamic_cast<host::TBlobField&>(Dest).WriteBlob(Bytes.data() + Start, Bytes.size() - Start);
    } else if (Source.DataType() == host::ftWideString && Dest.IsBlob()) {
        const std::u16string Text = Source.GetAsWideString();
        std::vector<std::uint8_t> Bytes(Text.size() * 2);
        for (std::size_t I = 0; I < Text.size(); ++I) {
            Bytes[2 * I] = static_cast<std::uint8_t>(Text[I]);
            Bytes[2 * I + 1] = static_cast<std::uint8_t>(Text[I] >> 8);
        }
        dynamic_cast<host::TBlobField&>(Dest).WriteBlob(Bytes.data(), Bytes.size());
    } else if (Dest.DataType() == host::ftWideString && Source.IsBlob()) {
        const std::vector<std::uint8_t> Bytes = dynamic_cast<const host::TBlobField&>(Source).ReadBlob();
        std::u16string Text(Bytes.size() / 2, u'\0');
        for (std::size_t I = 0; I < Text.size(); ++I)
            Text[I] = static_cast<char16_t>(Bytes[2 * I] | Bytes[2 * I + 1] << 8);
        Dest.SetAsWideString(std::move(Text));
    } else {
        Dest.Assign(Source);
    }
}
