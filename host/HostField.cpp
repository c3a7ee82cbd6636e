/*
 * Implements the dataset framework's fields. Every typed getter reads GetAsVariant and converts
 * through FieldConvert, reading NULL as the kind's zero. Every setter converts into the field's
 * kind, checks its range, builds the native form and hands it to SetData. GetData and SetData pick
 * the value's home in this order: the pending buffer while OnValidate runs, then the bound
 * dataset's record, then the free-standing FValue / FHasValue pair. Text and byte fields keep a
 * free-standing value whole in FValue and skip the native form. NewField picks the class for a
 * kind, and TFields owns the fields and binds each one on Add.
 */
#include "host/HostField.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "host/HostDataSet.h"
#include "host/HostNumbers.h"
#include "host/HostVariantConvert.h"
#include "platform/CodePage.h"

namespace host {
namespace {

using TBytes = std::vector<std::uint8_t>;

// A Null and an Empty variant both mean no value: setters clear the field on either, and getters
// return 0, False or an empty text.
bool ClearsField(const TVariant& V) { return V.IsNull() || V.IsEmpty(); }

// The typed access's conversions, their errors naming Field.
TVariantConvert FieldConvert(const TField& Field) {
    return TVariantConvert{"Field", "field", Field.FieldName(), Field.DisplayName()};
}

// These kinds are the ones TBlobField accepts and NewField sends to it; SetAsString and
// SetAsWideString also keep an empty text for them instead of clearing.
bool IsBlobFieldType(TFieldType T) {
    switch (T) {
        case ftBlob: case ftMemo: case ftGraphic: case ftFmtMemo: case ftParadoxOle: case ftDBaseOle:
        case ftTypedBinary: case ftOraBlob: case ftOraClob:
            return true;
        default:
            return false;
    }
}

// These kinds have a zero-terminated native form. ftGuid counts as text, so GetData and OwnValueOf
// stop its value at the terminator.
bool IsTextFieldType(TFieldType T) {
    return T == ftString || T == ftFixedChar || T == ftWideString || T == ftGuid;
}

}  // namespace


// ---- TField --------------------------------------------------------------------------------------------

TField::TField(std::string FieldName, TFieldType DataType, std::int32_t Size)
    : FFieldName(std::move(FieldName)), FDataType(DataType), FSize(Size) {}

// Size drives DataSize for texts and byte runs, so it cannot change while the dataset is open;
// zero is allowed, a negative size is refused.
void TField::SetSize(std::int32_t Value) {
    if (FDataSet && FDataSet->Active()) DatabaseError("Cannot perform this operation on an open dataset", FDataSet);
    if (Value < 0) DatabaseErrorFmt("Invalid size %d for field '%s'", {Value, FFieldName}, FDataSet);
    FSize = Value;
}

void TField::SetFieldKind(TFieldKind Value) {
    if (FDataSet && FDataSet->Active()) DatabaseError("Cannot perform this operation on an open dataset", FDataSet);
    FFieldKind = Value;
}

void TField::RaiseCannotConvert(const TVariant& V) const { FieldConvert(*this).Fail(V); }

// GetData with a null buffer only reports whether a value exists, so the pending buffer, the
// dataset or FHasValue decides.
bool TField::IsNull() const { return !GetData(nullptr); }

void TField::Clear() { SetData(nullptr); }

// The validating branch comes first so that OnValidate, and every getter it calls, sees the value
// about to be written rather than the record's current one.
bool TField::GetData(void* Buffer) const {
    if (FValidating) {
        // A null pending buffer means the value being validated is NULL.
        if (!FValidatingBuffer) return false;
        if (Buffer) std::memcpy(Buffer, FValidatingBuffer, static_cast<std::size_t>(DataSize()));
        return true;
    }
    if (FDataSet) return FDataSet->GetFieldData(const_cast<TField&>(*this), Buffer);
    if (!FHasValue) return false;
    if (Buffer) {
        const std::size_t Size = static_cast<std::size_t>(DataSize());
        // A free-standing text or byte run keeps its whole value: the native form holds what fits, a text
        // zero-terminated, a variable byte run after its length.
        auto* Out = static_cast<std::uint8_t*>(Buffer);
        // Worked case for ftVarBytes with Size 4 (DataSize 6) and 10 kept bytes: Head 2,
        // Terminator 0, Copied = min(6 - 2, 10) = 4. The prefix becomes 4, followed by the first 4
        // bytes, and nothing is zero-filled.
        const std::size_t Head = FDataType == ftVarBytes ? std::min<std::size_t>(Size, 2) : 0;
        const std::size_t Terminator = FDataType == ftWideString ? 2 : IsTextFieldType(FDataType) ? 1 : 0;
        // Worked case for ftString with Size 5 (DataSize 6) and "abc": Copied = min(6 - 1, 3) = 3,
        // and the 3 bytes after it are zeroed. The inner min keeps the subtraction from wrapping
        // when DataSize is smaller than head plus terminator.
        const std::size_t Copied = std::min(Size - std::min(Size, Head + Terminator), FValue.size());
        if (Head == 2) {
            Out[0] = static_cast<std::uint8_t>(Copied);
            Out[1] = static_cast<std::uint8_t>(Copied >> 8);
        }
        if (Copied) std::memcpy(Out + Head, FValue.data(), Copied);
        // The zero fill also writes the text terminator; its length is never negative because Head
        // is at most Size and Copied is at most Size - Head.
        std::memset(Out + Head + Copied, 0, Size - Head - Copied);
    }
    return true;
}

namespace {

// The bytes of the value a native form holds, as a free-standing field keeps them: a text up to its
// terminator, a variable byte run without its length, any other kind as it is.
std::vector<std::uint8_t> OwnValueOf(TFieldType DataType, const std::uint8_t* P, std::size_t Size) {
    // The length prefix is read little-endian and clipped to the bytes that follow it, so a prefix
    // of 9 in a 6-byte form yields only 4 bytes.
    if (DataType == ftVarBytes) {
        const std::size_t Length = Size < 2 ? 0 : std::min<std::size_t>(P[0] | P[1] << 8, Size - 2);
        return std::vector<std::uint8_t>(P + 2, P + 2 + Length);
    }
    if (DataType == ftWideString) {
        std::size_t Length = 0;
        while (Length + 1 < Size && (P[Length] | P[Length + 1])) Length += 2;
        return std::vector<std::uint8_t>(P, P + Length);
    }
    if (IsTextFieldType(DataType)) {
        // A text with no zero byte keeps all Size bytes.
        const auto* End = static_cast<const std::uint8_t*>(std::memchr(P, 0, Size));
        return std::vector<std::uint8_t>(P, End ? End : P + Size);
    }
    return std::vector<std::uint8_t>(P, P + Size);
}

}  // namespace

// For a bound field the ReadOnly refusal applies only in edit or insert state; everything else is
// left to the dataset's SetFieldData.
void TField::SetData(const void* Buffer) {
    if (FDataSet) {
        const TDataSetState State = FDataSet->State();
        if (ReadOnly && (State == dsEdit || State == dsInsert))
            DatabaseErrorFmt("Field '%s' cannot be modified", {DisplayName()}, FDataSet);
        FDataSet->SetFieldData(*this, Buffer);
        return;
    }
    if (Buffer) {
        // The native form is turned back into the whole value, so a later GetData rebuilds it.
        // This path serves the fixed-size kinds, because the text and byte setters write FValue
        // themselves when free-standing.
        FValue = OwnValueOf(FDataType, static_cast<const std::uint8_t*>(Buffer), static_cast<std::size_t>(DataSize()));
        FHasValue = true;
    } else {
        FValue.clear();
        FHasValue = false;
    }
}

// A field with no OnValidate handler skips the flag entirely. A handler refuses the value by
// raising.
void TField::Validate(const void* Buffer) {
    if (!OnValidate) return;
    FValidating = true;
    FValidatingBuffer = Buffer;
    // The flag is reset on both the normal and the raising path, so GetData never keeps reading a
    // stale pending buffer. The exception is rethrown so the caller's write is refused.
    try {
        OnValidate(*this);
    } catch (...) {
        FValidating = false;
        throw;
    }
    FValidating = false;
}

// A bound field can change only if its dataset also allows it; a free-standing field needs only
// ReadOnly false.
bool TField::CanModify() const {
    if (ReadOnly) return false;
    return !FDataSet || FDataSet->CanModify();
}

std::string TField::GetAsString() const {
    const TVariant V = GetAsVariant();
    if (ClearsField(V)) return std::string();
    return FieldConvert(*this).ToString(V);
}

void TField::SetAsString(const std::string& V) {
    // An empty text clears a field of any other kind, so "" set into an integer field makes it
    // NULL instead of failing conversion. Text and BLOB kinds take the empty text as a value, and
    // for a BLOB that means zero bytes, which is NULL again.
    if (V.empty() && !IsTextFieldType(FDataType) && !IsBlobFieldType(FDataType)) return Clear();
    SetAsVariant(TVariant(V));
}

std::u16string TField::GetAsWideString() const {
    const TVariant V = GetAsVariant();
    if (ClearsField(V)) return std::u16string();
    // A UTF-16 variant is returned as it is, avoiding a trip through the 8-bit code page.
    if (V.Is<std::u16string>()) return V.Get<std::u16string>();
    return platform::AnsiToWide(FieldConvert(*this).ToString(V));
}

void TField::SetAsWideString(std::u16string V) {
    if (V.empty() && !IsTextFieldType(FDataType) && !IsBlobFieldType(FDataType)) return Clear();
    SetAsVariant(TVariant(std::move(V)));
}

// The value is read at 64 bits and then range-checked. For example, 2147483648 from a largeint
// field raises ERangeError rather than wrapping.
std::int32_t TField::GetAsInteger() const {
    const std::int64_t V = GetAsLargeInt();
    if (V < std::numeric_limits<std::int32_t>::min() || V > std::numeric_limits<std::int32_t>::max())
        throw ERangeError();
    return static_cast<std::int32_t>(V);
}

std::int64_t TField::GetAsLargeInt() const {
    const TVariant V = GetAsVariant();
    return ClearsField(V) ? 0 : FieldConvert(*this).ToInt64(V);
}

double TField::GetAsFloat() const {
    const TVariant V = GetAsVariant();
    return ClearsField(V) ? 0 : FieldConvert(*this).ToDouble(V);
}

// Currency is read as a double, the same as Float.
double TField::GetAsCurrency() const { return GetAsFloat(); }

bool TField::GetAsBoolean() const {
    const TVariant V = GetAsVariant();
    return ClearsField(V) ? false : FieldConvert(*this).ToBoolean(V);
}

TDateTime TField::GetAsDateTime() const {
    const TVariant V = GetAsVariant();
    return ClearsField(V) ? 0 : FieldConvert(*this).ToDateTime(V);
}

// NULL is tested through IsNull, so an override such as a BLOB with no bytes decides it. A
// non-NULL value goes through this field's own conversion.
void TField::Assign(const TField& Source) {
    if (Source.IsNull())
        Clear();
    else
        SetAsVariant(Source.GetAsVariant());
}

// ---- numbers -------------------------------------------------------------------------------------------

TIntegerField::TIntegerField(std::string FieldName) : TIntegerField(std::move(FieldName), ftInteger) {}
// One class serves both ftInteger and ftAutoInc; each stores a 4-byte i32.
TIntegerField::TIntegerField(std::string FieldName, TFieldType DataType)
    : TFixedField(std::move(FieldName), DataType) {}

TVariant TIntegerField::GetAsVariant() const {
    const auto V = Read();
    return V ? TVariant(*V) : TVariant(TVarNull{});
}

void TIntegerField::SetAsVariant(const TVariant& V) {
    if (ClearsField(V)) return Clear();
    const std::int64_t Value = FieldConvert(*this).ToInt64(V);
    // The range is checked before narrowing, so 3000000000 raises ERangeError and the stored value
    // stays as it was.
    if (Value < std::numeric_limits<std::int32_t>::min() || Value > std::numeric_limits<std::int32_t>::max())
        throw ERangeError();
    Write(static_cast<std::int32_t>(Value));
}

TSmallintField::TSmallintField(std::string FieldName) : TSmallintField(std::move(FieldName), ftSmallint) {}
TSmallintField::TSmallintField(std::string FieldName, TFieldType DataType)
    : TField(std::move(FieldName), DataType) {}

TVariant TSmallintField::GetAsVariant() const {
    // Two bytes are read and widened to i32 by kind. The bytes FF FF read as 65535 for ftWord and
    // as -1 for ftSmallint.
    std::uint8_t Data[2];
    if (!GetData(Data)) return TVarNull{};
    if (DataType() == ftWord) {
        std::uint16_t V;
        std::memcpy(&V, Data, 2);
        return std::int32_t(V);
    }
    std::int16_t V;
    std::memcpy(&V, Data, 2);
    return std::int32_t(V);
}

void TSmallintField::SetAsVariant(const TVariant& V) {
    if (ClearsField(V)) return Clear();
    const std::int64_t Value = FieldConvert(*this).ToInt64(V);
    const bool Word = DataType() == ftWord;
    // ftWord accepts 0..65535 and ftSmallint accepts -32768..32767. Anything else raises before
    // SetData, so the old value stays.
    if (Word ? (Value < 0 || Value > 65535) : (Value < -32768 || Value > 32767)) throw ERangeError();
    // Both kinds are stored as a 16-bit pattern: -1 for a smallint becomes 0xFFFF, the same bits
    // an i16 -1 holds.
    const auto Native = Word ? static_cast<std::uint16_t>(Value)
                             : static_cast<std::uint16_t>(static_cast<std::int16_t>(Value));
    SetData(&Native);
}

TLargeintField::TLargeintField(std::string FieldName) : TFixedField(std::move(FieldName), ftLargeint) {}

TVariant TLargeintField::GetAsVariant() const {
    const auto V = Read();
    return V ? TVariant(*V) : TVariant(TVarNull{});
}

// No range check is needed here, since the native form is the full i64 that ToInt64 returns.
void TLargeintField::SetAsVariant(const TVariant& V) {
    if (ClearsField(V)) return Clear();
    Write(FieldConvert(*this).ToInt64(V));
}

TFloatField::TFloatField(std::string FieldName) : TFloatField(std::move(FieldName), ftFloat) {}
TFloatField::TFloatField(std::string FieldName, TFieldType DataType) : TFixedField(std::move(FieldName), DataType) {}

TVariant TFloatField::GetAsVariant() const {
    const auto V = Read();
    return V ? TVariant(*V) : TVariant(TVarNull{});
}

void TFloatField::SetAsVariant(const TVariant& V) {
    if (ClearsField(V)) return Clear();
    Write(FieldConvert(*this).ToDouble(V));
}

// The double is formatted directly by FloatToStr; NULL gives the empty text.
std::string TFloatField::GetAsString() const {
    const auto V = Read();
    return V ? FloatToStr(*V) : std::string();
}

// The native form is a double like TFloatField's, but the variant is tagged as currency.
TVariant TBCDField::GetAsVariant() const {
    const auto V = Read();
    return V ? TVariant(TVarCurrency{*V}) : TVariant(TVarNull{});
}

TBooleanField::TBooleanField(std::string FieldName) : TFixedField(std::move(FieldName), ftBoolean) {}

TVariant TBooleanField::GetAsVariant() const {
    const auto V = Read();
    // Any nonzero i16 reads as True.
    return V ? TVariant(*V != 0) : TVariant(TVarNull{});
}

void TBooleanField::SetAsVariant(const TVariant& V) {
    if (ClearsField(V)) return Clear();
    // True is stored as -1 and False as 0.
    Write(FieldConvert(*this).ToBoolean(V) ? std::int16_t(-1) : std::int16_t(0));
}

std::string TBooleanField::GetAsString() const {
    const auto V = Read();
    return V ? (*V != 0 ? "True" : "False") : std::string();
}

// ---- dates and times -----------------------------------------------------------------------------------

namespace {

// The first and the last host date-time value of the calendar, 0001-01-01 00:00 and 9999-12-31 24:00.
constexpr double MinDateTime = -693593.0;
constexpr double MaxDateTime = 2958466.0;

// Days since 0001-01-01 (day 1) and milliseconds of the day, Value rounded to the millisecond first; a time
// that rounds to 24:00 moves to the next day.
struct TNativeStamp {
    std::int64_t Date;
    std::int64_t Time;
};

// Worked case: Value -1.25 gives Day -1, fraction magnitude 0.25 and Ms 21600000. Value
// 2.9999999999 rounds to 86400000 ms, which becomes Ms 0 on day 3. Value -1.9999999999 moves from
// day -1 to day 0.
TNativeStamp ToStamp(TDateTime Value) {
    // The check is written in negated form so that NaN also fails it.
    if (!(Value > MinDateTime - 1 && Value < MaxDateTime))
        throw EConvertError("Invalid argument to date encode");
    // The integer part is the day (toward zero), the fraction's magnitude the time of that day; a time
    // that rounds to 24:00 moves to the calendar's next day, which is the next integer for negative days too.
    const long double Day = std::trunc(static_cast<long double>(Value));
    std::int64_t Ms = Round(std::fabs(static_cast<long double>(Value) - Day) * MSecsPerDay);
    auto Days = static_cast<std::int64_t>(Day);
    if (Ms >= MSecsPerDay) {
        Ms -= MSecsPerDay;
        ++Days;
    }
    TNativeStamp S{DateDelta + Days, Ms};
    // This catches values the first check lets through once rounding is done; for example, a time
    // just below MaxDateTime that rounds to 24:00 lands one day past 9999-12-31 and is refused.
    if (S.Date < 1 || S.Date > 3652059) throw EConvertError("Invalid argument to date encode");
    return S;
}

// This reverses ToStamp. For a negative day the time is subtracted, because ToStamp took the
// fraction's magnitude: day -1 with 21600000 ms gives -1.25.
TDateTime FromStamp(std::int64_t Date, std::int64_t Time) {
    const double Days = static_cast<double>(Date - DateDelta);
    const double Fraction = static_cast<double>(Time) / MSecsPerDay;
    return Days < 0 ? Days - Fraction : Days + Fraction;
}

}  // namespace

std::int32_t DateTimeToNativeDate(TDateTime Value) { return static_cast<std::int32_t>(ToStamp(Value).Date); }
// No range check is done here; day 1 maps back to MinDateTime only through DateDelta.
TDateTime NativeDateToDateTime(std::int32_t Days) { return static_cast<double>(Days) - DateDelta; }
std::int32_t DateTimeToNativeTime(TDateTime Value) { return static_cast<std::int32_t>(ToStamp(Value).Time); }
TDateTime NativeTimeToDateTime(std::int32_t Milliseconds) {
    return static_cast<double>(Milliseconds) / MSecsPerDay;
}
// Day 1 at midnight gives 1 * 86400000 + 0 = 86400000, matching the native form's start.
double DateTimeToNativeDateTime(TDateTime Value) {
    const TNativeStamp S = ToStamp(Value);
    return static_cast<double>(S.Date * MSecsPerDay + S.Time);
}
TDateTime NativeDateTimeToDateTime(double Milliseconds) {
    // 0001-01-01 00:00 up to the end of 9999-12-31; anything else (NaN included) is no date-time.
    if (!(Milliseconds >= double(MSecsPerDay) && Milliseconds < 3652060.0 * MSecsPerDay))
        throw EConvertError("Invalid argument to date encode");
    // Any fraction of a millisecond is cut toward zero before the value is split into day and
    // time.
    const auto Ms = static_cast<std::int64_t>(Milliseconds);
    return FromStamp(Ms / MSecsPerDay, Ms % MSecsPerDay);
}

TDateTimeField::TDateTimeField(std::string FieldName) : TDateTimeField(std::move(FieldName), ftDateTime) {}
TDateTimeField::TDateTimeField(std::string FieldName, TFieldType DataType) : TField(std::move(FieldName), DataType) {}

// ftDate and ftTime store an i32; ftDateTime and ftTimeStamp store a double.
std::int32_t TDateTimeField::DataSize() const { return DataType() == ftDate || DataType() == ftTime ? 4 : 8; }

TVariant TDateTimeField::GetAsVariant() const {
    // Eight bytes hold either native form; a 4-byte kind uses only the first four.
    std::uint8_t Data[8];
    if (!GetData(Data)) return TVarNull{};
    if (DataType() == ftDate || DataType() == ftTime) {
        std::int32_t V;
        std::memcpy(&V, Data, 4);
        return TVarDate{DataType() == ftDate ? NativeDateToDateTime(V) : NativeTimeToDateTime(V)};
    }
    double V;
    std::memcpy(&V, Data, 8);
    return TVarDate{NativeDateTimeToDateTime(V)};
}

void TDateTimeField::SetAsVariant(const TVariant& V) {
    if (ClearsField(V)) return Clear();
    const TDateTime Value = FieldConvert(*this).ToDateTime(V);
    if (DataType() == ftDate || DataType() == ftTime) {
        const std::int32_t Native = DataType() == ftDate ? DateTimeToNativeDate(Value) : DateTimeToNativeTime(Value);
        SetData(&Native);
    } else {
        const double Native = DateTimeToNativeDateTime(Value);
        SetData(&Native);
    }
}

// A non-NULL value from GetAsVariant is always a TVarDate, so Get is safe to call here. The format
// depends on the kind.
std::string TDateTimeField::GetAsString() const {
    const TVariant V = GetAsVariant();
    if (ClearsField(V)) return std::string();
    const TDateTime Value = V.Get<TVarDate>().Value;
    switch (DataType()) {
        case ftDate: return DateToStr(Value);
        case ftTime: return TimeToStr(Value);
        default: return DateTimeToStr(Value);
    }
}

// ---- texts ---------------------------------------------------------------------------------------------

namespace {

// Length counts characters for texts and bytes for byte runs, compared against Size.
[[noreturn]] void RaiseTooLong(const TField& Field, std::size_t Length) {
    DatabaseErrorFmt("Value of %d characters is too long for field '%s' of size %d",
                     {static_cast<std::int64_t>(Length), Field.DisplayName(), Field.Size()}, Field.DataSet());
}

// The characters of a text that a zero-terminated slot keeps: zeros at its end are padding and go; a zero
// with characters after it would cut the text there, so such a text is refused.
template <typename TChar>
std::size_t TextLength(const TField& Field, std::basic_string_view<TChar> Text) {
    // Worked cases with Size 2: "ab\0\0" trims to 2 and is kept, "a\0b" is refused for its inner
    // zero, and "abc" is refused as too long.
    std::size_t Length = Text.size();
    while (Length > 0 && Text[Length - 1] == TChar(0)) --Length;
    if (Text.substr(0, Length).find(TChar(0)) != std::basic_string_view<TChar>::npos)
        DatabaseErrorFmt("Field '%s' cannot hold a text with a zero character inside it", {Field.DisplayName()},
                         Field.DataSet());
    if (Length > static_cast<std::size_t>(Field.Size())) RaiseTooLong(Field, Length);
    return Length;
}

}  // namespace

TStringField::TStringField(std::string FieldName) : TStringField(std::move(FieldName), ftString, 0) {}
TStringField::TStringField(std::string FieldName, TFieldType DataType, std::int32_t Size)
    : TField(std::move(FieldName), DataType, Size) {}

TVariant TStringField::GetAsVariant() const {
    // A free-standing text is read whole from FValue, with no Size limit.
    if (OwnValue()) {
        if (!FHasValue) return TVarNull{};
        return std::string(FValue.begin(), FValue.end());
    }
    // The buffer has DataSize bytes (Size + 1), and strlen cuts it at the terminator.
    std::string Text(static_cast<std::size_t>(DataSize()), '\0');
    if (!GetData(Text.data())) return TVarNull{};
    Text.resize(std::strlen(Text.c_str()));
    return Text;
}

std::string TStringField::GetAsString() const {
    const TVariant V = GetAsVariant();
    return V.Is<std::string>() ? V.Get<std::string>() : std::string();
}

void TStringField::SetAsVariant(const TVariant& V) {
    if (ClearsField(V)) return Clear();
    // A byte array is refused rather than turned into text.
    if (V.Is<TBytes>()) RaiseCannotConvert(V);
    SetAsString(FieldConvert(*this).ToString(V));
}

// A free-standing field keeps the text as given, with no length or inner-zero check. A bound field
// is checked by TextLength and zero-padded to DataSize.
void TStringField::SetAsString(const std::string& V) {
    if (!DataSet()) {
        FValue.assign(V.begin(), V.end());
        FHasValue = true;
        return;
    }
    const std::size_t Length = TextLength<char>(*this, V);
    std::string Native(static_cast<std::size_t>(DataSize()), '\0');
    // Length is at most Size, and Native holds Size + 1 bytes, so at least one terminating zero
    // always remains.
    std::memcpy(Native.data(), V.data(), Length);
    SetData(Native.data());
}

TWideStringField::TWideStringField(std::string FieldName) : TField(std::move(FieldName), ftWideString) {}

TVariant TWideStringField::GetAsVariant() const {
    if (OwnValue()) {
        if (!FHasValue) return TVarNull{};
        // FValue holds two bytes per character; a trailing odd byte is dropped by the division.
        std::u16string Text(FValue.size() / 2, u'\0');
        if (!Text.empty()) std::memcpy(Text.data(), FValue.data(), Text.size() * 2);
        return Text;
    }
    // Size + 1 characters is exactly DataSize bytes, leaving room for the terminator.
    std::u16string Text(static_cast<std::size_t>(Size()) + 1, u'\0');
    if (!GetData(Text.data())) return TVarNull{};
    Text.resize(std::char_traits<char16_t>::length(Text.c_str()));
    return Text;
}

std::u16string TWideStringField::GetAsWideString() const {
    const TVariant V = GetAsVariant();
    return V.Is<std::u16string>() ? V.Get<std::u16string>() : std::u16string();
}

void TWideStringField::SetAsVariant(const TVariant& V) {
    if (ClearsField(V)) return Clear();
    // A UTF-16 variant is taken directly. Other kinds become 8-bit text first and are then widened
    // through the code page.
    if (V.Is<std::u16string>()) return SetAsWideString(V.Get<std::u16string>());
    if (V.Is<TBytes>()) RaiseCannotConvert(V);
    SetAsWideString(platform::AnsiToWide(FieldConvert(*this).ToString(V)));
}

void TWideStringField::SetAsWideString(std::u16string V) {
    if (!DataSet()) {
        FValue.resize(V.size() * 2);
        if (!V.empty()) std::memcpy(FValue.data(), V.data(), V.size() * 2);
        FHasValue = true;
        return;
    }
    const std::size_t Length = TextLength<char16_t>(*this, V);
    std::u16string Native(static_cast<std::size_t>(Size()) + 1, u'\0');
    if (Length) std::memcpy(Native.data(), V.data(), Length * 2);
    SetData(Native.data());
}

// ---- bytes and BLOBs -----------------------------------------------------------------------------------

TBytesField::TBytesField(std::string FieldName) : TBytesField(std::move(FieldName), ftBytes) {}
TBytesField::TBytesField(std::string FieldName, TFieldType DataType) : TField(std::move(FieldName), DataType) {}

TVariant TBytesField::GetAsVariant() const {
    auto Bytes = ReadBytes();
    return Bytes ? TVariant(std::move(*Bytes)) : TVariant(TVarNull{});
}

void TBytesField::SetAsVariant(const TVariant& V) {
    if (ClearsField(V)) return Clear();
    WriteBytes(FieldConvert(*this).ToBytes(V));
}

std::optional<TBytes> TBytesField::ReadBytes() const {
    if (OwnValue()) return FHasValue ? std::optional<TBytes>(FValue) : std::nullopt;
    TBytes Bytes(static_cast<std::size_t>(DataSize()));
    if (!GetData(Bytes.data())) return std::nullopt;
    return Bytes;
}

void TBytesField::WriteBytes(const TBytes& Bytes) {
    if (!DataSet()) {
        FValue = Bytes;
        FHasValue = true;
        return;
    }
    // A shorter run is zero-padded up to Size bytes, since ftBytes always stores exactly Size.
    if (Bytes.size() > static_cast<std::size_t>(Size())) RaiseTooLong(*this, Bytes.size());
    TBytes Native(static_cast<std::size_t>(DataSize()), 0);
    std::copy(Bytes.begin(), Bytes.end(), Native.begin());
    SetData(Native.data());
}

TVarBytesField::TVarBytesField(std::string FieldName) : TBytesField(std::move(FieldName), ftVarBytes) {}

std::optional<TBytes> TVarBytesField::ReadBytes() const {
    if (OwnValue()) return FHasValue ? std::optional<TBytes>(FValue) : std::nullopt;
    TBytes Native(static_cast<std::size_t>(DataSize()));
    if (!GetData(Native.data())) return std::nullopt;
    // The little-endian prefix is checked against Size before slicing, so the slice stays inside
    // Native's Size + 2 bytes.
    const std::size_t Length = Native[0] | Native[1] << 8;
    if (Length > static_cast<std::size_t>(Size()))
        DatabaseErrorFmt("Field '%s' holds %d bytes, more than its size %d",
                         {DisplayName(), static_cast<std::int64_t>(Length), Size()}, DataSet());
    return TBytes(Native.begin() + 2, Native.begin() + 2 + static_cast<std::ptrdiff_t>(Length));
}

void TVarBytesField::WriteBytes(const TBytes& Bytes) {
    if (!DataSet()) {
        FValue = Bytes;
        FHasValue = true;
        return;
    }
    // The u16 prefix also caps the length at 65535 bytes, whatever Size is.
    if (Bytes.size() > static_cast<std::size_t>(Size()) || Bytes.size() > 0xFFFF) RaiseTooLong(*this, Bytes.size());
    TBytes Native(static_cast<std::size_t>(DataSize()), 0);
    Native[0] = static_cast<std::uint8_t>(Bytes.size());
    Native[1] = static_cast<std::uint8_t>(Bytes.size() >> 8);
    std::copy(Bytes.begin(), Bytes.end(), Native.begin() + 2);
    SetData(Native.data());
}

// The kind is checked before the field can be used, so a TBlobField always holds a BLOB kind.
TBlobField::TBlobField(std::string FieldName, TFieldType DataType) : TField(std::move(FieldName), DataType) {
    if (!IsBlobFieldType(DataType))
        throw EDatabaseError("Field '" + this->FieldName() + "' of type " + std::to_string(DataType) +
                             " is no BLOB field");
}

// A free-standing BLOB is NULL exactly when it holds no bytes.
bool TBlobField::IsNull() const {
    if (DataSet()) return TField::IsNull();
    return FValue.empty();
}

// A bound BLOB is cleared by truncating its stream to zero bytes; a free-standing one by emptying
// FValue.
void TBlobField::Clear() { WriteBlob(nullptr, 0); }

TVariant TBlobField::GetAsVariant() const {
    const TBytes Bytes = ReadBlob();
    // Zero bytes read as a Null variant, in line with a BLOB with no bytes being NULL.
    if (Bytes.empty()) return TVarNull{};
    return std::string(Bytes.begin(), Bytes.end());
}

void TBlobField::SetAsVariant(const TVariant& V) {
    if (ClearsField(V)) return Clear();
    const TBytes Bytes = FieldConvert(*this).ToBytes(V);
    WriteBlob(Bytes.data(), Bytes.size());
}

// A free-standing BLOB returns a copy of FValue. A bound one opens a read stream only when the
// record has a value.
TBytes TBlobField::ReadBlob() const {
    if (!DataSet()) return FValue;
    if (!TField::IsNull()) {
        std::unique_ptr<TStream> Stream = DataSet()->CreateBlobStream(const_cast<TBlobField&>(*this), bmRead);
        const std::int64_t Size = Stream->GetSize();
        // Stream Read takes an i32 count, so a larger BLOB is refused rather than read in part.
        if (Size > std::numeric_limits<std::int32_t>::max())
            DatabaseErrorFmt("BLOB of field '%s' is too large to read at once", {DisplayName()}, DataSet());
        TBytes Bytes(static_cast<std::size_t>(Size));
        Stream->SetPosition(0);
        const std::int32_t Got = Stream->Read(Bytes.data(), static_cast<std::int32_t>(Size));
        // The buffer shrinks to the bytes actually read; a negative count gives an empty result.
        Bytes.resize(static_cast<std::size_t>(std::max(Got, 0)));
        return Bytes;
    }
    return {};
}

// BLOB writes bypass SetData, so the ReadOnly refusal is repeated here for bound fields.
void TBlobField::WriteBlob(const std::uint8_t* Data, std::size_t Size) {
    if (!DataSet()) {
        if (Size)
            FValue.assign(Data, Data + Size);
        else
            FValue.clear();
        FHasValue = Size > 0;
        return;
    }
    if (ReadOnly && (DataSet()->State() == dsEdit || DataSet()->State() == dsInsert))
        DatabaseErrorFmt("Field '%s' cannot be modified", {DisplayName()}, DataSet());
    if (Size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        DatabaseErrorFmt("BLOB of field '%s' is too large to write at once", {DisplayName()}, DataSet());
    std::unique_ptr<TStream> Stream = DataSet()->CreateBlobStream(*this, bmWrite);
    // The old content is truncated before writing, so a shorter BLOB leaves no tail behind. A
    // short write raises.
    Stream->SetSize(0);
    if (Size && Stream->Write(Data, static_cast<std::int32_t>(Size)) != static_cast<std::int32_t>(Size))
        DatabaseErrorFmt("BLOB of field '%s' could not be written", {DisplayName()}, DataSet());
}

// ---- NewField ------------------------------------------------------------------------------------------

std::unique_ptr<TField> NewField(TFieldType DataType, const std::string& FieldName, std::int32_t Size) {
    // Kinds whose size matters fall through to SetSize. All other kinds return early and ignore
    // Size; ftGuid is always 38.
    std::unique_ptr<TField> Field;
    switch (DataType) {
        case ftString: case ftFixedChar: Field = std::make_unique<TStringField>(FieldName, DataType, Size); break;
        case ftGuid: return std::make_unique<TGuidField>(FieldName);
        case ftWideString: Field = std::make_unique<TWideStringField>(FieldName); break;
        case ftSmallint: case ftWord: return std::make_unique<TSmallintField>(FieldName, DataType);
        case ftInteger: case ftAutoInc: return std::make_unique<TIntegerField>(FieldName, DataType);
        case ftLargeint: return std::make_unique<TLargeintField>(FieldName);
        case ftFloat: case ftCurrency: return std::make_unique<TFloatField>(FieldName, DataType);
        case ftBCD: Field = std::make_unique<TBCDField>(FieldName); break;
        case ftBoolean: return std::make_unique<TBooleanField>(FieldName);
        case ftDate: case ftTime: case ftDateTime: case ftTimeStamp:
            return std::make_unique<TDateTimeField>(FieldName, DataType);
        case ftBytes: case ftVarBytes:
            Field = DataType == ftBytes ? std::make_unique<TBytesField>(FieldName)
                                        : std::make_unique<TVarBytesField>(FieldName);
            break;
        default:
            // Any BLOB kind not handled by an earlier case is served here; every other kind
            // raises.
            if (IsBlobFieldType(DataType)) return std::make_unique<TBlobField>(FieldName, DataType);
            throw EDatabaseError("Field '" + FieldName + "' is of an unsupported type");
    }
    // The field is still free-standing here, so only a negative Size is refused.
    Field->SetSize(Size);
    return Field;
}

// ---- TFields -------------------------------------------------------------------------------------------

TField* TFields::FindField(std::string_view Name) const {
    // This is a linear scan, and the first match wins. Add refuses duplicates, so at most one
    // field matches.
    for (const auto& F : FItems)
        if (SameName(F->FieldName(), Name)) return F.get();
    return nullptr;
}

TField& TFields::FieldByName(std::string_view Name) const {
    TField* F = FindField(Name);
    if (!F) DatabaseErrorFmt("Field '%s' not found", {std::string(Name)}, FDataSet);
    return *F;
}

// Only data fields count, since calculated and lookup fields carry FieldNo 0.
TField* TFields::FieldByNumber(std::int32_t FieldNo) const {
    for (const auto& F : FItems)
        if (F->FieldNo() == FieldNo && F->FieldKind() == fkData) return F.get();
    return nullptr;
}

// Matching is by identity, not by name; -1 means the field is not in this list.
std::int32_t TFields::IndexOf(const TField& Field) const {
    for (std::size_t I = 0; I < FItems.size(); ++I)
        if (FItems[I].get() == &Field) return static_cast<std::int32_t>(I);
    return -1;
}

// The duplicate check comes before binding. A refused field is never bound and is destroyed along
// with its unique_ptr argument. After binding, GetData and SetData go to the dataset.
TField& TFields::Add(std::unique_ptr<TField> Field) {
    if (FindField(Field->FieldName())) DatabaseErrorFmt("Duplicate field name '%s'", {Field->FieldName()}, FDataSet);
    Field->FDataSet = FDataSet;
    FItems.push_back(std::move(Field));
    return *FItems.back();
}

// This destroys every field; references returned by Add or FieldByName no longer point to a live
// field.
void TFields::Clear() { FItems.clear(); }

}  // namespace host
