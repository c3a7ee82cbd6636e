/*
 * Converts and compares values held in raw little-endian buffers, keyed by storage type. Each
 * conversion checks the type pair with IsConvertible, wraps the buffer in a TSource sized against
 * its type, and then runs ConvertFixed, Convert8 or Convert16 inside InCastFrame, which maps any
 * std::exception to errCastFailed. Comparison puts null flags first, compares same-layout buffers
 * directly in CompareSameType, and otherwise converts both sides into the type from ComparisonType
 * through TConverted before comparing. GetCommonStorageType reads the CommonColumn and CommonTable
 * lookup to say which type two operand types meet in.
 */
#include "engine/foundation/KVRConverts.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "engine/foundation/KVRExcept.h"
#include "host/HostDateTime.h"
#include "host/HostErrors.h"
#include "host/HostNumbers.h"
#include "platform/CodePage.h"
#include "platform/Collation.h"

// Load and Store copy bytes exactly as they lie in memory, so a buffer's byte order equals the
// native order only on a little-endian target; StoreInteger also depends on this to keep the
// low-order bytes.
static_assert(std::endian::native == std::endian::little, "value buffers are little-endian");
// LoadExtended and StoreExtended move exactly ExtendedSize bytes into and out of a long double,
// which holds the value only when long double is the 80-bit x87 format with a 64-bit significand.
static_assert(std::numeric_limits<long double>::digits == 64, "EXTENDED values need the x87 80-bit format");

namespace {

// ---- Common storage type ------------------------------------------------------------------------------
// Rows: the first operand, columns: the second, both in the order 1..17, 19, 20, 21, 22 (types 0, 18, 23 and
// 24 meet nothing, not even themselves). 0 = cannot meet.
constexpr std::uint8_t CommonColumn[StorageTypeCount] = {
    0xFF, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0xFF, 17, 18, 19, 20, 0xFF, 0xFF};
// Lookup example: operands of types 5 and 9 give CommonColumn indices 4 and 8, and
// CommonTable[4][8] is 6, so they meet in type 6. The table is not symmetric everywhere; for
// example, row 1 with column 19 gives 1 but row 19 with column 1 also gives 1, while row 20 with
// column 3 gives 4.
constexpr std::uint8_t CommonTable[21][21] = {
    /*  1 */ {1, 2, 3, 4, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1},
    /*  2 */ {2, 2, 2, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2},
    /*  3 */ {3, 2, 3, 4, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3},
    /*  4 */ {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4},
    /*  5 */ {1, 2, 3, 4, 5, 6, 7, 8, 6, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 5, 22},
    /*  6 */ {1, 2, 3, 4, 6, 6, 7, 8, 6, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 6, 22},
    /*  7 */ {1, 2, 3, 4, 7, 7, 7, 8, 7, 7, 8, 12, 13, 14, 15, 16, 17, 0, 0, 7, 22},
    /*  8 */ {1, 2, 3, 4, 8, 8, 8, 8, 8, 8, 8, 12, 13, 14, 15, 16, 17, 0, 0, 8, 22},
    /*  9 */ {1, 2, 3, 4, 6, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 9, 22},
    /* 10 */ {1, 2, 3, 4, 7, 7, 7, 8, 10, 10, 11, 12, 13, 14, 15, 16, 17, 0, 0, 10, 22},
    /* 11 */ {1, 2, 3, 4, 8, 8, 8, 8, 11, 11, 11, 12, 13, 14, 15, 16, 17, 0, 0, 11, 22},
    /* 12 */ {1, 2, 3, 4, 12, 12, 12, 12, 12, 12, 12, 12, 13, 14, 15, 16, 17, 0, 0, 12, 22},
    /* 13 */ {1, 2, 3, 4, 13, 13, 13, 13, 13, 13, 13, 13, 13, 14, 15, 16, 17, 0, 0, 13, 22},
    /* 14 */ {1, 2, 3, 4, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 15, 16, 17, 0, 0, 14, 22},
    /* 15 */ {1, 2, 3, 4, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 17, 17, 0, 0, 0, 0},
    /* 16 */ {1, 2, 3, 4, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 17, 16, 17, 0, 0, 0, 0},
    /* 17 */ {1, 2, 3, 4, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 17, 0, 0, 0, 0},
    /* 19 */ {1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0},
    /* 20 */ {2, 2, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0, 0},
    /* 21 */ {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0, 0, 0, 0, 0, 21, 0},
    /* 22 */ {1, 2, 3, 4, 22, 22, 22, 22, 22, 22, 22, 12, 13, 14, 0, 0, 0, 0, 0, 0, 22},
};

// ---- Value buffers --------------------------------------------------------------------------------------

bool IsIntegerType(TKVRStorageType T) { return T >= stShortInt && T <= stCardinal; }
// Relies on the enum placing stSingle, stDouble and stExtended next to each other; stCurrency is
// outside this range and is handled separately wherever it matters.
bool IsFloatType(TKVRStorageType T) { return T >= stSingle && T <= stExtended; }
// CHAR and STRING share one layout, a zero-terminated 8-bit text, so either can be read with
// Text8At.
bool Is8BitTextType(TKVRStorageType T) { return T == stChar || T == stString; }

// Only the first 10 bytes of the x87 long double carry the value; any further bytes of the
// in-memory long double are padding and are never copied.
constexpr std::int32_t ExtendedSize = 10;

// Used when a buffer is narrower than its type's fixed width, or when its size is negative.
[[noreturn]] void RaiseBufferTooSmall(TKVRStorageType T, std::int32_t Size) {
    throw EKVRException::Fmt(errValueBufferTooSmall, "Value buffer of %d bytes too small for %s",
                             {Size, StorageTypeName(T)});
}

}  // namespace

// Raised both for pairs the matrix rejects (errCastNotSupported) and for conversions that fail
// while running (errCastFailed).
void RaiseCastError(std::int32_t Code, TKVRStorageType From, TKVRStorageType To) {
    throw EKVRException::Fmt(Code, "Cannot cast from '%s' to '%s'", {StorageTypeName(From), StorageTypeName(To)});
}

// A result of 0 marks a variable-sized type (texts, memos, blobs, bytes, unknown). ConvertValueTo
// rejects such a destination, and MakeSource then checks only that the size is not negative.
std::int32_t GetFixedValueSize(TKVRStorageType T) {
    switch (T) {
        case stShortInt: case stByte: return 1;
        case stSmallInt: case stWord: case stLogical: return 2;
        case stInteger: case stCardinal: case stSingle: case stDate: case stTime: return 4;
        case stLargeInt: case stDouble: case stDateTime: case stCurrency: return 8;
        case stExtended: return ExtendedSize;
        default: return 0;
    }
}

namespace {

// Goes through memcpy so that it can read unaligned buffers, such as key parts that follow a
// one-byte flag, without alignment or aliasing faults.
template <typename T>
T Load(const std::uint8_t* P) {
    T V;
    std::memcpy(&V, P, sizeof V);
    return V;
}
template <typename T>
void Store(std::uint8_t* P, T V) {
    std::memcpy(P, &V, sizeof V);
}

// V starts at zero so that the padding bytes beyond ExtendedSize are defined before the 10 value
// bytes are copied over them.
long double LoadExtended(const std::uint8_t* P) {
    long double V = 0;
    std::memcpy(&V, P, ExtendedSize);
    return V;
}
// Writes only ExtendedSize bytes, so a destination buffer of exactly 10 bytes is never overrun.
void StoreExtended(std::uint8_t* P, long double V) { std::memcpy(P, &V, ExtendedSize); }

// An integer value of T, sign-extended from signed and zero-extended from unsigned types.
std::int64_t LoadInteger(const std::uint8_t* P, TKVRStorageType T) {
    switch (T) {
        case stShortInt: return Load<std::int8_t>(P);
        case stSmallInt: return Load<std::int16_t>(P);
        case stInteger: return Load<std::int32_t>(P);
        case stLargeInt: return Load<std::int64_t>(P);
        case stByte: return Load<std::uint8_t>(P);
        case stWord: return Load<std::uint16_t>(P);
        default: return Load<std::uint32_t>(P);   // stCardinal
    }
}

// Stores the low-order bytes of V in T's width.
void StoreInteger(std::uint8_t* P, TKVRStorageType T, std::int64_t V) {
    // The value goes through uint64_t and the low GetFixedValueSize(T) bytes are copied. For
    // example, 300 (0x12C) stored as stByte keeps 0x2C, which is 44, and -1 stored as stWord
    // becomes 65535. There is no range check.
    const auto U = static_cast<std::uint64_t>(V);
    std::memcpy(P, &U, static_cast<std::size_t>(GetFixedValueSize(T)));
}

// The 8-bit text at P, up to its terminator or the end of the Size bytes.
std::string_view Text8At(const std::uint8_t* P, std::int32_t Size) {
    const auto* C = reinterpret_cast<const char*>(P);
    // strnlen stops at Size, so a text that fills its buffer without a terminator is read as the
    // whole buffer.
    return {C, ::strnlen(C, static_cast<std::size_t>(Size))};
}

// The UTF-16 text at P, up to its terminator or the end of the Size bytes (buffers may be unaligned).
std::u16string Text16At(const std::uint8_t* P, std::int32_t Size, bool ToTerminator) {
    // An odd trailing byte is dropped: a Size of 7 gives 3 units.
    const std::size_t Whole = static_cast<std::size_t>(Size) / 2;
    // Memos are read with ToTerminator false, so every whole unit is kept, including embedded
    // zeros.
    const std::size_t Units = ToTerminator ? platform::WideTextLength(P, Whole) : Whole;
    std::u16string S(Units, u'\0');
    std::memcpy(S.data(), P, Units * 2);
    return S;
}

// ---- Errors inside the conversion frame --------------------------------------------------------------------

[[noreturn]] void RaiseOverflow() { throw host::EIntOverflow(); }

// Text to float always reads "." as the decimal separator, whatever the process settings.
long double TextToFloat(const std::string& Text) {
    long double V = 0;
    // A parse failure throws EConvertError; InCastFrame then turns it into errCastFailed.
    if (!host::TryStrToFloat(Text, V, host::PointFormatSettings()))
        throw host::EConvertError("'" + Text + "' is not a valid floating point value");
    return V;
}

// X has already been computed in long double; the target width decides whether the value can
// overflow. stCurrency is kept as a double, as stDouble is.
void StoreFloat(std::uint8_t* P, TKVRStorageType T, long double X) {
    switch (T) {
        // A value overflows only when it rounds to an infinity: one just above the largest value of the
        // type rounds to it, so the text of the largest value (15 digits, a little larger) reads back.
        case stSingle: {
            const auto F = static_cast<float>(X);
            if (std::isinf(F) && std::isfinite(X)) throw host::EOverflow();
            Store(P, F);
            break;
        }
        // No overflow check is needed here, because the stored format is the long double itself.
        case stExtended: StoreExtended(P, X); break;
        default: {   // stDouble, stCurrency
            const auto D = static_cast<double>(X);
            if (std::isinf(D) && std::isfinite(X)) throw host::EOverflow();
            Store(P, D);
            break;
        }
    }
}

// Mirrors StoreFloat: CURRENCY buffers hold a double.
long double LoadFloat(const std::uint8_t* P, TKVRStorageType T) {
    switch (T) {
        case stSingle: return Load<float>(P);
        case stExtended: return LoadExtended(P);
        default: return Load<double>(P);   // stDouble, stCurrency
    }
}

// ---- The conversion matrix --------------------------------------------------------------------------------

// What a source value is, once read out of its buffer.
enum class TKind : std::uint8_t { Text8, Memo8, Text16, Memo16, Integer, Float, Date, Time, DateTime, Logical, Currency };

// Everything not listed, including the integer types, falls to Integer. Callers pass only types
// that SourceIsConvertible accepts, so no other type reaches the integer loaders.
TKind KindOf(TKVRStorageType T) {
    switch (T) {
        case stChar: case stString: return TKind::Text8;
        case stMemo: return TKind::Memo8;
        case stWideChar: case stWideString: return TKind::Text16;
        case stWideMemo: return TKind::Memo16;
        case stSingle: case stDouble: case stExtended: return TKind::Float;
        case stDate: return TKind::Date;
        case stTime: return TKind::Time;
        case stDateTime: return TKind::DateTime;
        case stLogical: return TKind::Logical;
        case stCurrency: return TKind::Currency;
        default: return TKind::Integer;
    }
}

// All four text kinds are parsed through ParseText and are the only sources that can become a
// BLOB.
bool IsTextKind(TKind K) { return K == TKind::Text8 || K == TKind::Memo8 || K == TKind::Text16 || K == TKind::Memo16; }

// The source of one conversion: its buffer, already checked against its type's width.
struct TSource {
    // Points at the caller's buffer; TSource does not own it, and it is used only during the
    // conversion call.
    const std::uint8_t* Data;
    // At least GetFixedValueSize(Type) bytes, as checked by MakeSource; for texts and memos, this
    // is the full buffer length.
    std::int32_t Size;
    TKVRStorageType Type;
    TKind Kind;

    // Texts as the number and date parsers read them: up to the first zero.
    std::string ParseText() const {
        switch (Kind) {
            case TKind::Text8: case TKind::Memo8: return std::string(Text8At(Data, Size));
            default: return platform::WideToAnsi(Text16At(Data, Size, true));
        }
    }
    std::int64_t Integer() const { return LoadInteger(Data, Type); }
    long double Float() const { return LoadFloat(Data, Type); }
    // A DATE-TIME source in the form a value keeps it: a time past its day carries into the day number.
    TKVRTimeStamp Stamp() const {
        // A DATE-TIME buffer holds the day number in its first 4 bytes and the time in the next 4.
        // If KeepTimeStamp rejects the pair, the result is an overflow.
        TKVRTimeStamp S{Load<std::int32_t>(Data), Load<std::int32_t>(Data + 4)};
        if (!KeepTimeStamp(S)) RaiseOverflow();
        return S;
    }
    // For DATE-TIME the day is taken after Stamp has carried any excess time into it, so it can
    // differ from the raw first 4 bytes.
    std::int32_t Day() const { return Type == stDateTime ? Stamp().Date : Load<std::int32_t>(Data); }
    // The time of day of a TIME or DATE-TIME source, 0..86399999, whatever form the file stored it in:
    // every conversion (into numbers too) reads the same time.
    std::int32_t Ms() const { return StoredTimeOfDay(Type == stDateTime ? Stamp().Time : Load<std::int32_t>(Data)); }
    // Any nonzero 16-bit value counts as true; ConvertFixed writes -1 for true.
    bool Logical() const { return Load<std::int16_t>(Data) != 0; }
    double Currency() const { return Load<double>(Data); }
};

// Builds the source only after a null check and a width check; these errors are raised outside
// InCastFrame and keep their own codes.
TSource MakeSource(const void* Source, std::int32_t SourceSize, TKVRStorageType SourceType) {
    if (!Source) throw EKVRException(errCompareNilBuffer, "Value is Null");
    const std::int32_t Width = GetFixedValueSize(SourceType);
    // For example, a 2-byte buffer given as stInteger fails because 2 < 4. For a text type the
    // width is 0, so only a negative size fails.
    if (SourceSize < Width || SourceSize < 0) RaiseBufferTooSmall(SourceType, SourceSize);
    return {static_cast<const std::uint8_t*>(Source), SourceSize, SourceType, KindOf(SourceType)};
}

// Rejects unknown, BLOB, bytes and var-bytes sources, plus any type past stVarBytes in the enum.
bool SourceIsConvertible(TKVRStorageType T) {
    return T != stUnknown && T != stBlob && T != stBytes && T != stVarBytes && T <= stVarBytes;
}

// A text that the parsers read as a host date-time value: the ISO forms first for 8-bit texts.
enum class TDateForm : std::uint8_t { Date, Time, DateTime };
// The parsed text is a host date-time double; callers narrow it with DateTimeToDate,
// DateTimeToTime or DateTimeToKVRTimeStamp.
double ParseDateText(const TSource& S, TDateForm Form) {
    const std::string Text = S.ParseText();
    double V = 0;
    // Only CHAR and STRING sources try the ISO forms first. Memos and UTF-16 texts go straight to
    // the host parsers.
    if (S.Kind == TKind::Text8) {
        if (Form == TDateForm::Time) {
            if (ParseISOTime(Text, V)) return V;
        } else if (ParseISODateTime(Text, V) || ParseISODate(Text, V)) {
            return V;
        }
    }
    switch (Form) {
        case TDateForm::Date: return host::StrToDate(Text);
        case TDateForm::Time: return host::StrToTime(Text);
        default: return host::StrToDateTime(Text);
    }
}

// A text as an integer of T: the 32-bit parse kept in T's width; for stLargeInt the 64-bit parse of strings
// and the 32-bit parse of memos; for stCardinal the whole unsigned range as well.
std::int64_t ParseIntegerText(const TSource& S, TKVRStorageType T) {
    const std::string Text = S.ParseText();
    // Memos and the other integer targets fall through to the 32-bit parse, so a memo holding a
    // value beyond 32 bits fails even for stLargeInt.
    if (T == stLargeInt && (S.Kind == TKind::Text8 || S.Kind == TKind::Text16)) return host::StrToInt64(Text);
    if (T == stCardinal) {
        // The range runs from the 32-bit minimum to the 32-bit unsigned maximum. For example, "-1"
        // passes and is stored as 4294967295, while "4294967296" overflows.
        const std::int64_t V = host::StrToInt64(Text);
        if (V < std::numeric_limits<std::int32_t>::min() || V > std::numeric_limits<std::uint32_t>::max())
            RaiseOverflow();
        return V;
    }
    // Smaller targets are then cut to their width by StoreInteger: "300" into stByte gives 44.
    return host::StrToInt(Text);
}

bool TextIsTrue(const TSource& S) {
    const std::string Text = S.ParseText();
    // Only "1" or "true" in any ASCII case is true. Every other text, including "-1", "yes" and
    // the empty text, is false.
    return Text == "1" || platform::EqualIgnoringAsciiCase(Text, "TRUE");
}

// The value of a date-time as a host-style float: day number (unless the null day) plus the day fraction
// (unless midnight).
long double DateTimeAsFloat(std::int32_t Day, std::int32_t Ms) {
    // For example, day 10 with Ms equal to half of host::MSecsPerDay gives 10.5, and a null day
    // with midnight gives 0.
    long double V = 0;
    if (Day != KVRNullDate) V = Day;
    if (Ms != 0) V += static_cast<long double>(Ms) / host::MSecsPerDay;
    return V;
}

// The pairs of the matrix; the source is already known to be convertible.
bool DestIsReachable(TKind K, TKVRStorageType D) {
    switch (D) {
        // Memo, bytes and var-bytes types are never destinations in this matrix, whatever the
        // source.
        case stUnknown: case stMemo: case stWideMemo: case stBytes: case stVarBytes: return false;
        // Only texts can become a BLOB; ConvertValue then keeps UTF-16 sources as UTF-16 in the
        // block.
        case stBlob: return IsTextKind(K);
        // Logical and currency values have no date meaning, so they cannot become DATE, TIME or
        // DATE-TIME.
        case stDate: case stTime: case stDateTime: return K != TKind::Logical && K != TKind::Currency;
        case stCurrency: return K != TKind::Logical;
        // Every remaining destination up to stVarBytes accepts every convertible source kind,
        // texts included.
        default: return D <= stVarBytes;
    }
}

// Converts S into the fixed-size type D, writing GetFixedValueSize(D) bytes at Out.
void ConvertFixed(const TSource& S, TKVRStorageType D, std::uint8_t* Out) {
    // Out must have room for GetFixedValueSize(D) bytes; the target type is chosen by range checks
    // first (integers, then floats and currency), then by the switch.
    const TKind K = S.Kind;
    if (IsIntegerType(D)) {
        std::int64_t V = 0;
        switch (K) {
            case TKind::Integer: V = S.Integer(); break;
            // host::Trunc drops the fraction toward zero, so 2.9 gives 2 and -2.9 gives -2.
            // Out-of-range values are then cut by StoreInteger.
            case TKind::Float: V = host::Trunc(S.Float()); break;
            case TKind::Currency: V = host::Trunc(S.Currency()); break;
            case TKind::Date: case TKind::DateTime: V = S.Day(); break;
            // A TIME source becomes its milliseconds since midnight, not a fraction of a day.
            case TKind::Time: V = S.Ms(); break;
            case TKind::Logical: V = S.Logical() ? 1 : 0; break;
            default: V = ParseIntegerText(S, D); break;
        }
        StoreInteger(Out, D, V);
        return;
    }
    if (IsFloatType(D) || D == stCurrency) {
        long double X = 0;
        switch (K) {
            case TKind::Integer: X = static_cast<long double>(S.Integer()); break;
            case TKind::Float: X = S.Float(); break;
            case TKind::Currency: X = S.Currency(); break;
            case TKind::Date: X = S.Day(); break;
            // As with integers, a TIME source becomes a count of milliseconds, while a DATE-TIME
            // source below becomes a day plus a day fraction.
            case TKind::Time: X = S.Ms(); break;
            case TKind::DateTime: X = DateTimeAsFloat(S.Day(), S.Ms()); break;
            case TKind::Logical: X = S.Logical() ? 1 : 0; break;
            // Currency targets use the host currency parser; float targets use TextToFloat, which
            // always uses "." as the decimal separator.
            default: X = D == stCurrency ? host::StrToCurr(S.ParseText()) : TextToFloat(S.ParseText()); break;
        }
        StoreFloat(Out, D, X);
        return;
    }
    switch (D) {
        case stDate: {
            std::int32_t Day = 0;
            switch (K) {
                // Going through uint32_t keeps the low 32 bits of a wider integer as the day
                // number.
                case TKind::Integer: Day = static_cast<std::int32_t>(static_cast<std::uint32_t>(S.Integer())); break;
                case TKind::Float:
                    Day = static_cast<std::int32_t>(static_cast<std::uint64_t>(host::Trunc(S.Float())));
                    break;
                case TKind::Date: case TKind::DateTime: Day = S.Day(); break;
                case TKind::Time: Day = S.Ms(); break;
                default: Day = DateTimeToDate(ParseDateText(S, TDateForm::Date)); break;
            }
            Store(Out, Day);
            return;
        }
        case stTime: {
            std::int32_t Ms = 0;
            switch (K) {
                case TKind::Integer: Ms = TimeOfDay(static_cast<std::int32_t>(static_cast<std::uint32_t>(S.Integer()))); break;
                case TKind::Float: Ms = TimeOfDay(host::Trunc(S.Float())); break;
                case TKind::Date: Ms = TimeOfDay(S.Day()); break;
                case TKind::Time: case TKind::DateTime: Ms = S.Ms(); break;
                default: Ms = DateTimeToTime(ParseDateText(S, TDateForm::Time)); break;
            }
            Store(Out, Ms);
            return;
        }
        case stDateTime: {
            TKVRTimeStamp TS{0, 0};
            switch (K) {
                case TKind::Integer: TS.Date = static_cast<std::int32_t>(static_cast<std::uint32_t>(S.Integer())); break;
                case TKind::Float: {
                    // The host convention: the whole part is the day, the fraction's magnitude the time.
                    const long double X = S.Float();
                    TS.Date = static_cast<std::int32_t>(static_cast<std::uint64_t>(host::Trunc(X)));
                    const long double Frac = std::fabs(host::Frac(X));
                    // The time is capped at one millisecond below a full day, so a fraction that
                    // rounds up to a whole day cannot produce a time of host::MSecsPerDay. For
                    // example, X = -2.25 gives day -2 and a time of a quarter of
                    // host::MSecsPerDay.
                    TS.Time = static_cast<std::int32_t>(std::min<long double>(std::trunc(Frac * host::MSecsPerDay), host::MSecsPerDay - 1));
                    break;
                }
                case TKind::Date: TS.Date = S.Day(); break;
                // A TIME source gets the null day, so it converts back to the same TIME and reads
                // as only a time of day in the DATE-TIME cases.
                case TKind::Time: TS = {KVRNullDate, S.Ms()}; break;
                case TKind::DateTime: TS = {S.Day(), S.Ms()}; break;
                default: TS = DateTimeToKVRTimeStamp(ParseDateText(S, TDateForm::DateTime)); break;
            }
            Store(Out, TS.Date);
            Store(Out + 4, TS.Time);
            return;
        }
        default: {   // stLogical
            bool B = false;
            switch (K) {
                case TKind::Integer: B = S.Integer() != 0; break;
                case TKind::Float: B = S.Float() != 0; break;
                case TKind::Currency: B = S.Currency() != 0; break;
                case TKind::Date: B = S.Day() != KVRNullDate; break;
                case TKind::Time: B = S.Ms() != 0; break;
                case TKind::DateTime: B = !(S.Day() == KVRNullDate && S.Ms() == 0); break;
                case TKind::Logical: B = S.Logical(); break;
                default: B = TextIsTrue(S); break;
            }
            // True is stored with all bits set; Logical() reads any nonzero value as true.
            Store<std::int16_t>(Out, B ? -1 : 0);
            return;
        }
    }
}

// The value of a non-text source as 8-bit text.
std::string ValueText(const TSource& S) {
    // Produces 8-bit text with the host formatters; null dates and midnight times become empty
    // text rather than a formatted zero.
    switch (S.Kind) {
        case TKind::Integer: return host::IntToStr(S.Integer());
        case TKind::Float: return host::FloatToStr(S.Float());
        case TKind::Currency: return host::CurrToStr(S.Currency());   // rounded to 4 decimals
        case TKind::Date:
            return S.Day() == KVRNullDate ? std::string() : host::DateToStr(DateToDateTime(S.Day()));
        // A time of exactly midnight gives empty text, the same as a null value.
        case TKind::Time: return S.Ms() == 0 ? std::string() : host::TimeToStr(TimeToDateTime(S.Ms()));
        case TKind::DateTime:
            if (S.Day() == KVRNullDate && S.Ms() == 0) return std::string();
            return host::DateTimeToStr(KVRTimeStampToDateTime(TKVRTimeStamp{S.Day(), S.Ms()}));
        // Only LOGICAL sources reach the default, because Convert8 sends all text kinds elsewhere.
        default: return S.Logical() ? "True" : "False";
    }
}

std::string Convert8(const TSource& S) {
    switch (S.Kind) {
        case TKind::Text8: return std::string(Text8At(S.Data, S.Size));
        // A memo keeps all Size bytes, including zeros, whereas CHAR and STRING stop at their
        // first zero.
        case TKind::Memo8: return std::string(reinterpret_cast<const char*>(S.Data), static_cast<std::size_t>(S.Size));
        case TKind::Text16: return platform::WideToAnsi(Text16At(S.Data, S.Size, true));
        case TKind::Memo16: return platform::WideToAnsi(Text16At(S.Data, S.Size, false));
        default: return ValueText(S);
    }
}

// A non-UTF-16 source is first built as 8-bit text and then widened, so UTF-16 output of a number
// or date matches the 8-bit text.
std::u16string Convert16(const TSource& S) {
    switch (S.Kind) {
        case TKind::Text16: return Text16At(S.Data, S.Size, true);
        case TKind::Memo16: return Text16At(S.Data, S.Size, false);
        default: return platform::AnsiToWide(Convert8(S));
    }
}

// Called before MakeSource, so a pair the matrix rejects raises errCastNotSupported even when the
// buffer is also null.
void CheckPair(TKVRStorageType From, TKVRStorageType To) {
    if (!IsConvertible(From, To)) RaiseCastError(errCastNotSupported, From, To);
}

// Runs a conversion inside the frame that turns every failure into 30051.
template <typename F>
auto InCastFrame(TKVRStorageType From, TKVRStorageType To, F&& Fn) -> decltype(Fn()) {
    // Only the conversion body runs inside the frame, so errors from CheckPair and MakeSource pass
    // through with their own codes.
    try {
        return Fn();
    } catch (const std::exception&) {
        // Any std::exception, including host parse and overflow errors, becomes errCastFailed
        // naming the two types; RaiseCastError never returns.
        RaiseCastError(errCastFailed, From, To);
    }
}

// Copies the text and appends TerminatorBytes zero bytes (1 for 8-bit text, 2 for UTF-16), and
// reports the size including the terminator through OutSize.
TKVRMemBlock TextBlock(const void* Text, std::size_t Bytes, std::size_t TerminatorBytes, std::int32_t& OutSize) {
    const std::size_t Total = Bytes + TerminatorBytes;
    // The total must fit in int32_t, because OutSize and buffer sizes are 32-bit.
    if (Total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) RaiseOverflow();
    TKVRMemBlock B(static_cast<std::int64_t>(Total));
    // An empty text skips the copy, so Text may point at an empty string's data; the block then
    // holds only the terminator.
    if (Bytes) std::memcpy(B.Data(), Text, Bytes);
    std::memset(B.Data() + Bytes, 0, TerminatorBytes);
    OutSize = static_cast<std::int32_t>(Total);
    return B;
}

// ---- Comparison -----------------------------------------------------------------------------------------

template <typename T>
TKVRCompareResult Order(T A, T B) {
    // Uses only operator<, so two values that are neither less nor greater compare equal.
    if (A < B) return crLess;
    if (B < A) return crGreater;
    return crEqual;
}

// Maps any negative or positive integer from a collation or memcmp to the three-way result; the
// magnitude is ignored.
TKVRCompareResult FromCollation(int R) {
    if (R < 0) return crLess;
    if (R > 0) return crGreater;
    return crEqual;
}

// A negative Length means the whole text; otherwise at most Length units. For example, with Length
// 3, "abcdef" and "abcxyz" compare equal.
std::size_t Prefix(std::size_t Len, std::int32_t Length) {
    return Length >= 0 ? std::min(Len, static_cast<std::size_t>(Length)) : Len;
}

// The texts are already measured to their terminators: the collation compares the views as they stand,
// without a second scan for a terminator.
TKVRCompareResult CompareText8(std::string_view A, std::string_view B, std::int32_t Length, bool IgnoreCase) {
    return FromCollation(platform::CompareTextA(A.substr(0, Prefix(A.size(), Length)),
                                                B.substr(0, Prefix(B.size(), Length)), IgnoreCase));
}

// UTF-16 text of a buffer as an aligned view. An unaligned text (a key part follows its one-byte NULL flag)
// is copied: into a stack buffer when it is short, as index keys are, else into a string.
class TWideView {
public:
    // Measures the text up to its terminator within Size / 2 units, then picks the cheapest
    // aligned view for it.
    TWideView(const std::uint8_t* P, std::int32_t Size) {
        const std::size_t Units = platform::WideTextLength(P, static_cast<std::size_t>(Size) / 2);
        // An aligned buffer is viewed in place, without any copy.
        if (reinterpret_cast<std::uintptr_t>(P) % alignof(char16_t) == 0) {
            FView = {reinterpret_cast<const char16_t*>(P), Units};
        } else if (Units <= std::size(FInline)) {
            std::memcpy(FInline, P, Units * 2);
            FView = {FInline, Units};
        } else {
            FCopy.assign(Units, u'\0');
            std::memcpy(FCopy.data(), P, Units * 2);
            FView = FCopy;
        }
    }
    // Copying is deleted because FView can point into this object's own FInline or FCopy; a copy
    // would view the original's storage.
    TWideView(const TWideView&) = delete;
    TWideView& operator=(const TWideView&) = delete;
    std::u16string_view View() const { return FView; }

private:
    // Holds unaligned texts of up to 128 units, so short keys avoid a heap allocation.
    char16_t FInline[128];
    std::u16string FCopy;
    std::u16string_view FView;
};

// Same prefix rule as CompareText8, applied to UTF-16 units rather than bytes.
TKVRCompareResult CompareText16(std::u16string_view A, std::u16string_view B, std::int32_t Length, bool IgnoreCase) {
    return FromCollation(platform::CompareTextW(A.substr(0, Prefix(A.size(), Length)),
                                                B.substr(0, Prefix(B.size(), Length)), IgnoreCase));
}

// Variable-size types have width 0, so only a negative size fails for them, and that is already
// caught by the caller.
void CheckWidth(TKVRStorageType T, std::int32_t Size) {
    if (Size < GetFixedValueSize(T)) RaiseBufferTooSmall(T, Size);
}

// Compares two buffers of the same type T (not a memo type).
TKVRCompareResult CompareSameType(const std::uint8_t* A, std::int32_t SizeA, const std::uint8_t* B,
                                  std::int32_t SizeB, TKVRStorageType T, std::int32_t Length, bool IgnoreCase) {
    // Negative sizes are rejected first; the smaller of the two sizes is reported.
    if (SizeA < 0 || SizeB < 0) RaiseBufferTooSmall(T, std::min(SizeA, SizeB));
    CheckWidth(T, SizeA);
    CheckWidth(T, SizeB);
    switch (T) {
        case stChar: case stString: return CompareText8(Text8At(A, SizeA), Text8At(B, SizeB), Length, IgnoreCase);
        case stWideChar: case stWideString: {
            const TWideView TextA(A, SizeA), TextB(B, SizeB);
            return CompareText16(TextA.View(), TextB.View(), Length, IgnoreCase);
        }
        case stBytes: {
            // Compares the common prefix byte by byte, then the sizes, so a shorter buffer that is
            // a prefix sorts first: "ab" sorts before "abc".
            const int R = std::memcmp(A, B, static_cast<std::size_t>(std::min(SizeA, SizeB)));
            return R != 0 ? FromCollation(R) : Order(SizeA, SizeB);
        }
        case stShortInt: return Order(Load<std::int8_t>(A), Load<std::int8_t>(B));
        case stSmallInt: return Order(Load<std::int16_t>(A), Load<std::int16_t>(B));
        case stInteger: case stDate: return Order(Load<std::int32_t>(A), Load<std::int32_t>(B));
        // Times are ordered by the time of day they stand for, as a conversion reads them: an older
        // file's negative form sorts with the others, never below them all.
        case stTime: return Order(StoredTimeOfDay(Load<std::int32_t>(A)), StoredTimeOfDay(Load<std::int32_t>(B)));
        case stLargeInt: return Order(Load<std::int64_t>(A), Load<std::int64_t>(B));
        case stByte: return Order(Load<std::uint8_t>(A), Load<std::uint8_t>(B));
        case stWord: return Order(Load<std::uint16_t>(A), Load<std::uint16_t>(B));
        case stCardinal: return Order(Load<std::uint32_t>(A), Load<std::uint32_t>(B));
        case stSingle: return Order(Load<float>(A), Load<float>(B));
        case stDouble: case stCurrency: return Order(Load<double>(A), Load<double>(B));
        case stExtended: return Order(LoadExtended(A), LoadExtended(B));
        case stDateTime: {
            const TKVRCompareResult R = Order(Load<std::int32_t>(A), Load<std::int32_t>(B));
            return R != crEqual ? R
                                : Order(StoredTimeOfDay(Load<std::int32_t>(A + 4)), StoredTimeOfDay(Load<std::int32_t>(B + 4)));
        }
        // Any two nonzero values are equal, and false sorts before true.
        case stLogical: return Order(Load<std::int16_t>(A) != 0, Load<std::int16_t>(B) != 0);
        default:
            // Memo, BLOB and var-bytes types, and any other type not listed, cannot be compared
            // directly.
            throw EKVRException::Fmt(errCompareUnknownType, "Unknown DataType: '%s'", {StorageTypeName(T)});
    }
}

// The signed types come first in the enum, so stByte through stCardinal count as unsigned here.
bool IsSignedIntegerType(TKVRStorageType T) { return T >= stShortInt && T <= stLargeInt; }

// One operand of a mixed comparison, converted into the common type: fixed-size values on the stack, texts
// in a string.
struct TConverted {
    // 16 aligned bytes are enough for every fixed width, the largest being ExtendedSize.
    alignas(16) std::uint8_t Fixed[16];
    std::string Text;
    std::u16string Wide;
    // Points either at the caller's buffer or into this object's own members, so the object must
    // stay in place while Data is used.
    const std::uint8_t* Data = nullptr;
    std::int32_t Size = 0;

    void From(const void* Buffer, std::int32_t BufSize, TKVRStorageType From, TKVRStorageType To) {
        // A side already in the common type is used as it stands, without a copy.
        if (From == To) {
            Data = static_cast<const std::uint8_t*>(Buffer);
            Size = BufSize;
            return;
        }
        if (Is8BitTextType(To)) {
            Text = ConvertValueToText(Buffer, BufSize, From, To);
            Data = reinterpret_cast<const std::uint8_t*>(Text.c_str());
            // The size counts the terminator, so CompareSameType's width check and strnlen scan
            // see a terminated text.
            Size = static_cast<std::int32_t>(Text.size() + 1);
        } else if (IsWideStringStorageType(To)) {
            Wide = ConvertValueToWideText(Buffer, BufSize, From, To);
            Data = reinterpret_cast<const std::uint8_t*>(Wide.c_str());
            // Two bytes per unit plus the 2-byte terminator.
            Size = static_cast<std::int32_t>(Wide.size() * 2 + 2);
        } else {
            ConvertValueTo(Buffer, BufSize, From, To, Fixed);
            Data = Fixed;
            Size = GetFixedValueSize(To);
        }
    }
};

}  // namespace

// ---- Public routines -------------------------------------------------------------------------------------

TKVRStorageType ComparisonType(TKVRStorageType Type1, TKVRStorageType Type2) {
    // A signed and an unsigned integer are widened to stLargeInt so that neither wraps: stCardinal
    // 4294967295 against stInteger -1 compares as greater.
    if (IsIntegerType(Type1) && IsIntegerType(Type2) && IsSignedIntegerType(Type1) != IsSignedIntegerType(Type2))
        return stLargeInt;
    // A float against CURRENCY is compared in stExtended, so neither side loses precision to the
    // other.
    if ((IsFloatType(Type1) && Type2 == stCurrency) || (Type1 == stCurrency && IsFloatType(Type2))) return stExtended;
    return GetCommonStorageType(Type1, Type2, true);
}

TKVRStorageType GetCommonStorageType(TKVRStorageType First, TKVRStorageType Second, bool ForComparison) {
    // Types at or past StorageTypeCount would index past CommonColumn.
    if (First >= StorageTypeCount || Second >= StorageTypeCount) return stUnknown;
    const std::uint8_t Row = CommonColumn[First], Col = CommonColumn[Second];
    // The 0xFF columns (types 0, 18, 23 and 24) meet nothing, themselves included.
    if (Row == 0xFF || Col == 0xFF) return stUnknown;
    if (ForComparison) {
        // For comparisons, a text meets a date-time type in that date-time type, so the text is
        // parsed as a date rather than the date being formatted as text.
        if (IsStringStorageType(First) && IsDateTimeStorageType(Second)) return Second;
        if (IsDateTimeStorageType(First) && IsStringStorageType(Second)) return First;
    }
    // A zero cell is returned as type 0, which the comments above use to mean the types cannot
    // meet.
    return static_cast<TKVRStorageType>(CommonTable[Row][Col]);
}

// Maps data types to storage types, finds their common storage type, and returns a data type for
// it.
TKVRDataType GetCommonDataType(TKVRDataType First, TKVRDataType Second, bool ForComparison) {
    const TKVRStorageType S1 = DataTypeToStorageType(First), S2 = DataTypeToStorageType(Second);
    const TKVRStorageType Common = GetCommonStorageType(S1, S2, ForComparison);
    // When the common type is one operand's own storage type, that operand's original data type is
    // returned, rather than a type mapped back from storage.
    if (Common == S1) return First;
    if (Common == S2) return Second;
    return StorageTypeToDataType(Common);
}

// The source type is checked first; the destination is then judged by the source's kind, not its
// exact type.
bool IsConvertible(TKVRStorageType SourceType, TKVRStorageType DestType) {
    return SourceIsConvertible(SourceType) && DestIsReachable(KindOf(SourceType), DestType);
}

void ConvertValueTo(const void* Source, std::int32_t SourceSize, TKVRStorageType SourceType,
                    TKVRStorageType DestType, void* Dest) {
    CheckPair(SourceType, DestType);
    // A pair can be convertible yet have a variable-size destination, such as a string; those go
    // through ConvertValue or the text routines instead.
    if (GetFixedValueSize(DestType) == 0) RaiseCastError(errCastNotSupported, SourceType, DestType);
    const TSource S = MakeSource(Source, SourceSize, SourceType);
    // Converted on the side, so that Dest holds either the whole result or what it held before.
    alignas(16) std::uint8_t Out[16];
    InCastFrame(SourceType, DestType, [&] { ConvertFixed(S, DestType, Out); });
    // Copies only the destination's width, so Dest needs exactly GetFixedValueSize(DestType)
    // bytes.
    std::memcpy(Dest, Out, static_cast<std::size_t>(GetFixedValueSize(DestType)));
}

// Returns 8-bit text with no terminator byte. DestType is used only for the pair check and the
// error message.
std::string ConvertValueToText(const void* Source, std::int32_t SourceSize, TKVRStorageType SourceType,
                               TKVRStorageType DestType) {
    CheckPair(SourceType, DestType);
    const TSource S = MakeSource(Source, SourceSize, SourceType);
    return InCastFrame(SourceType, DestType, [&] { return Convert8(S); });
}

// Like ConvertValueToText, but produces UTF-16; 8-bit sources are widened after conversion to
// 8-bit text.
std::u16string ConvertValueToWideText(const void* Source, std::int32_t SourceSize, TKVRStorageType SourceType,
                                      TKVRStorageType DestType) {
    CheckPair(SourceType, DestType);
    const TSource S = MakeSource(Source, SourceSize, SourceType);
    return InCastFrame(SourceType, DestType, [&] { return Convert16(S); });
}

// Returns a new block holding either terminated text or a fixed-size value; OutSize receives the
// block's size.
TKVRMemBlock ConvertValue(const void* Source, std::int32_t SourceSize, TKVRStorageType SourceType,
                          TKVRStorageType DestType, std::int32_t& OutSize) {
    CheckPair(SourceType, DestType);
    const TSource S = MakeSource(Source, SourceSize, SourceType);
    return InCastFrame(SourceType, DestType, [&]() -> TKVRMemBlock {
        // A BLOB made from a UTF-16 source keeps its UTF-16 units; a BLOB made from an 8-bit
        // source gets 8-bit text.
        const bool Wide = IsWideStringStorageType(DestType) ||
                          (DestType == stBlob && (S.Kind == TKind::Text16 || S.Kind == TKind::Memo16));
        if (Wide) {
            const std::u16string W = Convert16(S);
            return TextBlock(W.data(), W.size() * 2, 2, OutSize);
        }
        if (IsStringStorageType(DestType) || DestType == stBlob) {
            const std::string T = Convert8(S);
            // For example, "abc" into a STRING gives a 4-byte block and OutSize 4.
            return TextBlock(T.data(), T.size(), 1, OutSize);
        }
        // Any other destination allowed by the matrix has a fixed width; ConvertFixed writes
        // directly into the new block.
        const std::int32_t Width = GetFixedValueSize(DestType);
        TKVRMemBlock B(Width);
        ConvertFixed(S, DestType, B.Data());
        OutSize = Width;
        return B;
    });
}

// For callers that do not need the size; it stays recorded only in OutSize, which is dropped.
TKVRMemBlock ConvertValueBuffer(const void* Source, std::int32_t SourceSize, TKVRStorageType SourceType,
                                TKVRStorageType DestType) {
    std::int32_t OutSize = 0;
    return ConvertValue(Source, SourceSize, SourceType, DestType, OutSize);
}

// Compares two typed buffers, using the common comparison type when their layouts differ. Length
// limits text comparisons to a prefix, and IgnoreCase applies to text collation only.
TKVRCompareResult CompareValueBuffers(const void* Buffer1, std::int32_t Size1, const void* Buffer2,
                                      std::int32_t Size2, TKVRStorageType Type1, TKVRStorageType Type2,
                                      bool IsNull1, bool IsNull2, std::int32_t Length, bool IgnoreCase) {
    // Null flags are checked before the buffers, so a null value may come with a nil buffer.
    if (IsNull1 || IsNull2) {
        if (IsNull1 && IsNull2) return crBothNull;
        return IsNull1 ? crFirstNull : crSecondNull;
    }
    // Both values are non-null here, so each needs a buffer.
    if (!Buffer1 || !Buffer2) throw EKVRException(errCompareNilBuffer, "Value is Null");
    // CHAR and STRING (and the two UTF-16 kinds) share their layout: they compare without conversion.
    const bool SameLayout = Type1 == Type2 || (Is8BitTextType(Type1) && Is8BitTextType(Type2)) ||
                            (IsWideStringStorageType(Type1) && IsWideStringStorageType(Type2));
    // Memos never take the direct path; they always go through ComparisonType and conversion.
    if (SameLayout && Type1 != stMemo && Type1 != stWideMemo)
        return CompareSameType(static_cast<const std::uint8_t*>(Buffer1), Size1,
                               static_cast<const std::uint8_t*>(Buffer2), Size2, Type1, Length, IgnoreCase);
    // Mixed types are compared in the type from ComparisonType; for example, a STRING against a
    // DATE compares as DATE.
    const TKVRStorageType Common = ComparisonType(Type1, Type2);
    if (Common == stUnknown)
        throw EKVRException::Fmt(errCompareIncompatible, "Cannot compare Incompatible DataTypes: '%s' and '%s'",
                                 {StorageTypeName(Type1), StorageTypeName(Type2)});
    // Both conversions run through the public conversion routines, so a text that will not parse
    // raises errCastFailed rather than comparing as unequal.
    TConverted A, B;
    A.From(Buffer1, Size1, Type1, Common);
    B.From(Buffer2, Size2, Type2, Common);
    return CompareSameType(A.Data, A.Size, B.Data, B.Size, Common, Length, IgnoreCase);
}

// Folds the comparison into -1, 0 or 1, with a single null sorting before any value, and two nulls
// equal.
int CompareTypedValues(const void* Buffer1, std::int32_t Size1, const void* Buffer2, std::int32_t Size2,
                       TKVRStorageType Type1, TKVRStorageType Type2, bool IsNull1, bool IsNull2,
                       std::int32_t Length, bool IgnoreCase) {
    switch (CompareValueBuffers(Buffer1, Size1, Buffer2, Size2, Type1, Type2, IsNull1, IsNull2, Length, IgnoreCase)) {
        case crLess: case crFirstNull: return -1;
        case crGreater: case crSecondNull: return 1;
        default: return 0;
    }
}
