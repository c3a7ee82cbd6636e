#include "engine/foundation/KVRVariant.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRStream.h"
#include "host/HostDateTime.h"
#include "host/HostErrors.h"
#include "platform/CodePage.h"

namespace {

[[noreturn]] void RaiseValueIsNull() { throw EKVRException(errValueIsNull, "Value is Null"); }

// Characters of the 8-bit or UTF-16 text in Size bytes at P, up to its terminator.
std::int32_t TextLength(const std::uint8_t* P, std::int32_t Size, bool Wide) {
    const auto Bytes = static_cast<std::size_t>(Size);
    return static_cast<std::int32_t>(Wide ? platform::WideTextLength(P, Bytes / 2)
                                          : ::strnlen(reinterpret_cast<const char*>(P), Bytes));
}

template <typename T>
T LoadAt(const std::uint8_t* P, std::size_t Bytes = sizeof(T)) {
    T V{};
    std::memcpy(&V, P, Bytes);
    return V;
}

// The value bytes of the fixed-size type T at P in the form in which a value keeps them. A NaN enters no
// value (37003): every two values must be ordered. A TIME or DATE-TIME whose time leaves its day is
// brought into the day (37004 when the day number cannot take the carried days). Returns true, with the
// kept form in Kept (GetFixedValueSize(T) bytes), when that differs from the bytes at P.
bool KeptForm(const void* Bytes, TKVRStorageType T, std::uint8_t* Kept) {
    const auto* P = static_cast<const std::uint8_t*>(Bytes);
    bool NaN = false;
    switch (T) {
        case stSingle: NaN = std::isnan(LoadAt<float>(P)); break;
        case stDouble: case stCurrency: NaN = std::isnan(LoadAt<double>(P)); break;
        case stExtended: NaN = std::isnan(LoadAt<long double>(P, 10)); break;
        case stTime: {
            const auto Ms = LoadAt<std::int32_t>(P);
            const std::int32_t K = KeptTime(Ms);
            if (K == Ms) return false;
            std::memcpy(Kept, &K, 4);
            return true;
        }
        case stDateTime: {
            TKVRTimeStamp S{LoadAt<std::int32_t>(P), LoadAt<std::int32_t>(P + 4)};
            const TKVRTimeStamp In = S;
            if (!KeepTimeStamp(S))
                throw EKVRException::Fmt(errTimeStampOutOfRange, "Invalid time stamp: day %d, time %d", {In.Date, In.Time});
            if (S.Date == In.Date && S.Time == In.Time) return false;
            std::memcpy(Kept, &S.Date, 4);
            std::memcpy(Kept + 4, &S.Time, 4);
            return true;
        }
        default: return false;
    }
    if (NaN)
        throw EKVRException::Fmt(errValueIsNaN, "Invalid floating point value NaN for %s", {StorageTypeName(T)});
    return false;
}

// Runs one arithmetic operation of a value: a failure that is not an engine error (an overflow, a division
// by zero, an invalid floating-point operation) becomes Code with the text of the failure in Fmt.
template <typename F>
void RunOperation(std::int32_t Code, std::string_view Fmt, F&& Fn) {
    try {
        Fn();
    } catch (const EKVRException&) {
        throw;
    } catch (const std::exception& E) {
        throw EKVRException::Fmt(Code, Fmt, {E.what()});
    }
}

}  // namespace

// ---- Life and state ---------------------------------------------------------------------------------------

TKVRVariant::TKVRVariant(TKVRVariant&& Other) noexcept
    : FOwned(std::move(Other.FOwned)),
      FData(Other.FData),
      FDataSize(Other.FDataSize),
      FStorageType(Other.FStorageType),
      FBorrowed(Other.FBorrowed),
      FIsNull(Other.FIsNull) {
    Other.FData = nullptr;
    Other.FDataSize = 0;
    Other.FBorrowed = false;
    Other.FIsNull = true;
}

TKVRVariant& TKVRVariant::operator=(TKVRVariant&& Other) noexcept {
    if (this != &Other) {
        FOwned = std::move(Other.FOwned);
        FData = Other.FData;
        FDataSize = Other.FDataSize;
        FStorageType = Other.FStorageType;
        FBorrowed = Other.FBorrowed;
        FIsNull = Other.FIsNull;
        Other.FData = nullptr;
        Other.FDataSize = 0;
        Other.FBorrowed = false;
        Other.FIsNull = true;
    }
    return *this;
}

void TKVRVariant::Clear(TKVRStorageType StorageType) noexcept {
    FOwned = TKVRMemBlock();
    FData = nullptr;
    FStorageType = StorageType;
    FDataSize = 0;
    FBorrowed = false;
    FIsNull = true;
}

void TKVRVariant::CheckNotNull() const {
    if (IsNull()) RaiseValueIsNull();
}

void TKVRVariant::TakeBlock(TKVRMemBlock&& Block, std::int32_t Size) noexcept {
    FOwned = std::move(Block);
    FData = FOwned.Data();
    FDataSize = Size;
    FBorrowed = false;
    FIsNull = false;
}

bool TKVRVariant::PointsIntoOwnBuffer(const void* P) const {
    if (!FOwned || !P) return false;
    const std::less<const void*> Less;
    return !Less(P, FOwned.Data()) && Less(P, FOwned.Data() + FDataSize);
}

std::uint8_t* TKVRVariant::ReusableBuffer(std::int32_t Size) const {
    return FOwned && FDataSize == Size ? FOwned.Data() : nullptr;
}

void TKVRVariant::SetStorageType(TKVRStorageType StorageType) {
    if (IsNull()) {
        if (FData)
            Clear(StorageType);
        else
            FStorageType = StorageType;
        return;
    }
    try {
        CastTo(StorageType);
    } catch (const std::exception&) {
        Clear(StorageType);
    }
}

void TKVRVariant::CastTo(TKVRStorageType StorageType) {
    if (StorageType == FStorageType) return;
    if (IsNull()) {
        Clear(StorageType);
        return;
    }
    if (FStorageType == stMemo && StorageType == stString) {
        // A memo's bytes carry no terminator: one zero byte is added. A borrowed memo is copied first.
        const std::int64_t NewSize = static_cast<std::int64_t>(FDataSize) + 1;
        if (NewSize > std::numeric_limits<std::int32_t>::max()) RaiseCastError(errCastFailed, stMemo, stString);
        if (FOwned) {
            FOwned.Realloc(NewSize);
        } else {
            TKVRMemBlock Copy(NewSize);
            std::memcpy(Copy.Data(), FData, static_cast<std::size_t>(FDataSize));
            FOwned = std::move(Copy);
        }
        FOwned.Data()[FDataSize] = 0;
        TakeBlock(std::move(FOwned), static_cast<std::int32_t>(NewSize));
        FStorageType = stString;
        return;
    }
    std::int32_t OutSize = 0;
    TKVRMemBlock Block = ConvertValue(FData, FDataSize, FStorageType, StorageType, OutSize);
    if (const std::int32_t Width = GetFixedValueSize(StorageType); Width > 0 && OutSize >= Width) {
        alignas(16) std::uint8_t Kept[16];
        if (KeptForm(Block.Data(), StorageType, Kept)) std::memcpy(Block.Data(), Kept, static_cast<std::size_t>(Width));
    }
    TakeBlock(std::move(Block), OutSize);
    FStorageType = StorageType;
}

// ---- Raw data ---------------------------------------------------------------------------------------------

void TKVRVariant::Assign(const TKVRVariant& Source, bool CopyData) {
    if (&Source == this) {
        // Assigning a value to itself keeps it; a copy of its own bytes ends a borrow.
        if (CopyData && FBorrowed && FData) SetData(FData, FDataSize, FStorageType, true);
        return;
    }
    // Borrowing bytes that this value is about to release would leave it dangling: those are copied.
    if (!CopyData && PointsIntoOwnBuffer(Source.FData)) CopyData = true;
    const bool HasValue = !Source.IsNull();
    // A copy of the same size goes into the own buffer: values evaluated row after row allocate once.
    if (HasValue && CopyData && !PointsIntoOwnBuffer(Source.FData)) {
        if (std::uint8_t* Own = ReusableBuffer(Source.FDataSize)) {
            std::memcpy(Own, Source.FData, static_cast<std::size_t>(Source.FDataSize));
            FStorageType = Source.FStorageType;
            FIsNull = false;
            FBorrowed = false;
            FData = Own;
            return;
        }
    }
    TKVRMemBlock Copy;
    if (HasValue && CopyData) {
        Copy = TKVRMemBlock(std::max(Source.FDataSize, 1));
        std::memcpy(Copy.Data(), Source.FData, static_cast<std::size_t>(Source.FDataSize));
    }
    Clear(Source.FStorageType);
    FDataSize = Source.FDataSize;
    FIsNull = Source.FIsNull;
    FBorrowed = !CopyData;
    if (HasValue) {
        if (CopyData) {
            FOwned = std::move(Copy);
            FData = FOwned.Data();
        } else {
            FData = Source.FData;
        }
    }
}

void TKVRVariant::SetData(const void* Buffer, std::int32_t Size, TKVRStorageType StorageType, bool CopyData) {
    const std::int32_t Width = GetFixedValueSize(StorageType);
    alignas(16) std::uint8_t Kept[16];
    if (Width > 0 && Size >= Width && Buffer && KeptForm(Buffer, StorageType, Kept)) {
        // The value keeps other bytes than those given: a copy of its own, never a change of a borrowed
        // buffer. Buffer may point into the old bytes, which go only after the copy.
        TKVRMemBlock Block(Size);
        std::memcpy(Block.Data(), Buffer, static_cast<std::size_t>(Size));
        std::memcpy(Block.Data(), Kept, static_cast<std::size_t>(Width));
        TakeBlock(std::move(Block), Size);
        FStorageType = StorageType;
        return;
    }
    if (!CopyData && PointsIntoOwnBuffer(Buffer)) CopyData = true;   // the own buffer is about to go
    if (!CopyData) {
        Clear(StorageType);
        FData = static_cast<const std::uint8_t*>(Buffer);
        FBorrowed = true;
    } else if (std::uint8_t* Own = ReusableBuffer(Size)) {
        // Buffer may lie inside the value's own bytes.
        std::memmove(Own, Buffer, static_cast<std::size_t>(Size));
    } else {
        // The new bytes are copied before the old buffer goes, so Buffer may point into it. A value of no
        // bytes (an empty memo or BLOB) still owns a block, for a value without bytes is NULL.
        TKVRMemBlock Block(std::max(Size, 1));
        std::memcpy(Block.Data(), Buffer, static_cast<std::size_t>(Size));
        TakeBlock(std::move(Block), Size);
    }
    FStorageType = StorageType;
    FDataSize = Size;
    FIsNull = false;
}

bool TKVRVariant::CopyDataTo(void* Dest, std::int32_t MaxSize) const {
    if (IsNull()) return false;
    if (MaxSize != -1 && MaxSize < FDataSize) throw EKVRException(errValueBufferExceeded, "Buffer size exceeded");
    if (IsStringType() && FDataSize <= 1) return false;
    std::memcpy(Dest, FData, static_cast<std::size_t>(FDataSize));
    return true;
}

std::int32_t TKVRVariant::GetStringLength() const {
    if (IsNull() || !IsStringType()) return -1;
    return TextLength(FData, FDataSize, IsWideStringType());
}

// ---- Typed access -----------------------------------------------------------------------------------------

void TKVRVariant::SetValue(const void* Buffer, std::int32_t Size, TKVRStorageType T) {
    const std::int32_t Width = GetFixedValueSize(T);
    alignas(16) std::uint8_t Kept[16];
    if (Width > 0 && KeptForm(Buffer, T, Kept)) Buffer = Kept;
    // The fixed-size fast path: the value's own buffer is overwritten in place.
    if (FStorageType == T && Width > 0) {
        if (std::uint8_t* Own = ReusableBuffer(Width)) {
            std::memcpy(Own, Buffer, static_cast<std::size_t>(Width));
            FIsNull = false;
            return;
        }
    }
    const TKVRStorageType Own = FStorageType == stUnknown ? T : FStorageType;
    if (IsStringStorageType(T) && Size <= 0) {
        // The empty text is NULL.
        Clear(Own);
        return;
    }
    if (Own == T) {
        if (IsStringStorageType(T)) {
            const std::int32_t Terminator = IsWideStringStorageType(T) ? 2 : 1;
            TKVRMemBlock Block(static_cast<std::int64_t>(Size) + Terminator);
            std::memcpy(Block.Data(), Buffer, static_cast<std::size_t>(Size));
            std::memset(Block.Data() + Size, 0, static_cast<std::size_t>(Terminator));
            TakeBlock(std::move(Block), Size + Terminator);
        } else {
            SetData(Buffer, Width, T, true);
        }
    } else if (const std::int32_t OwnWidth = GetFixedValueSize(Own); OwnWidth > 0) {
        alignas(16) std::uint8_t Converted[16];
        ConvertValueTo(Buffer, Size, T, Own, Converted);
        SetData(Converted, OwnWidth, Own, true);
    } else {
        std::int32_t OutSize = 0;
        TKVRMemBlock Block = ConvertValue(Buffer, Size, T, Own, OutSize);
        TakeBlock(std::move(Block), OutSize);
    }
    FStorageType = Own;
    FBorrowed = false;
    FIsNull = false;
}

void TKVRVariant::SetText(std::string_view V, TKVRStorageType T) {
    // An empty view may carry no pointer at all: nothing is measured then.
    const std::size_t Len = V.empty() ? 0 : ::strnlen(V.data(), V.size());
    if (Len > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 2))
        RaiseCastError(errCastFailed, T, FStorageType);
    SetValue(V.data(), static_cast<std::int32_t>(Len), T);
}

template <typename V>
void TKVRVariant::SetFixed(V Value, TKVRStorageType T) {
    SetValue(&Value, GetFixedValueSize(T), T);
}

template <typename V>
V TKVRVariant::GetFixed(TKVRStorageType T) const {
    if (IsNull()) RaiseValueIsNull();
    V Result{};
    const std::int32_t Width = GetFixedValueSize(T);
    if (FStorageType == T && FDataSize >= Width)
        std::memcpy(&Result, FData, static_cast<std::size_t>(Width));
    else
        ConvertValueTo(FData, FDataSize, FStorageType, T, &Result);
    return Result;
}

void TKVRVariant::SetAsShortInt(std::int8_t V) { SetFixed(V, stShortInt); }
std::int8_t TKVRVariant::GetAsShortInt() const { return GetFixed<std::int8_t>(stShortInt); }
void TKVRVariant::SetAsSmallInt(std::int16_t V) { SetFixed(V, stSmallInt); }
std::int16_t TKVRVariant::GetAsSmallInt() const { return GetFixed<std::int16_t>(stSmallInt); }
void TKVRVariant::SetAsInteger(std::int32_t V) { SetFixed(V, stInteger); }
std::int32_t TKVRVariant::GetAsInteger() const { return GetFixed<std::int32_t>(stInteger); }
void TKVRVariant::SetAsLargeInt(std::int64_t V) { SetFixed(V, stLargeInt); }
std::int64_t TKVRVariant::GetAsLargeInt() const { return GetFixed<std::int64_t>(stLargeInt); }
void TKVRVariant::SetAsByte(std::uint8_t V) { SetFixed(V, stByte); }
std::uint8_t TKVRVariant::GetAsByte() const { return GetFixed<std::uint8_t>(stByte); }
void TKVRVariant::SetAsWord(std::uint16_t V) { SetFixed(V, stWord); }
std::uint16_t TKVRVariant::GetAsWord() const { return GetFixed<std::uint16_t>(stWord); }
void TKVRVariant::SetAsCardinal(std::uint32_t V) { SetFixed(V, stCardinal); }
std::uint32_t TKVRVariant::GetAsCardinal() const { return GetFixed<std::uint32_t>(stCardinal); }
void TKVRVariant::SetAsSingle(float V) { SetFixed(V, stSingle); }
float TKVRVariant::GetAsSingle() const { return GetFixed<float>(stSingle); }
void TKVRVariant::SetAsDouble(double V) { SetFixed(V, stDouble); }
double TKVRVariant::GetAsDouble() const { return GetFixed<double>(stDouble); }
void TKVRVariant::SetAsExtended(long double V) { SetFixed(V, stExtended); }
long double TKVRVariant::GetAsExtended() const { return GetFixed<long double>(stExtended); }
void TKVRVariant::SetAsDateNumber(std::int32_t Day) { SetFixed(Day, stDate); }
std::int32_t TKVRVariant::GetAsDateNumber() const { return GetFixed<std::int32_t>(stDate); }
void TKVRVariant::SetAsDate(double V) { SetAsDateNumber(DateTimeToDate(V)); }
double TKVRVariant::GetAsDate() const { return DateToDateTime(GetAsDateNumber()); }
void TKVRVariant::SetAsTimeNumber(std::int32_t Ms) { SetFixed(TimeOfDay(Ms), stTime); }
std::int32_t TKVRVariant::GetAsTimeNumber() const {
    // Always through the conversion, also from TIME itself: a stored time reads as a time of day (the
    // negative time an older file holds for a day before 1899-12-30 as its magnitude).
    if (IsNull()) RaiseValueIsNull();
    std::int32_t Ms = 0;
    ConvertValueTo(FData, FDataSize, FStorageType, stTime, &Ms);
    return Ms;
}
void TKVRVariant::SetAsTime(double V) { SetAsTimeNumber(DateTimeToTime(V)); }
double TKVRVariant::GetAsTime() const { return TimeToDateTime(GetAsTimeNumber()); }
void TKVRVariant::SetAsTimeStamp(TKVRTimeStamp V) {
    std::uint8_t Bytes[8];
    std::memcpy(Bytes, &V.Date, 4);
    std::memcpy(Bytes + 4, &V.Time, 4);
    SetValue(Bytes, 8, stDateTime);
}
TKVRTimeStamp TKVRVariant::GetAsTimeStamp() const {
    const auto Bytes = GetFixed<std::uint64_t>(stDateTime);
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(Bytes)),
            static_cast<std::int32_t>(static_cast<std::uint32_t>(Bytes >> 32))};
}
void TKVRVariant::SetAsDateTime(double V) { SetAsTimeStamp(DateTimeToKVRTimeStamp(V)); }
double TKVRVariant::GetAsDateTime() const { return KVRTimeStampToDateTime(GetAsTimeStamp()); }
void TKVRVariant::SetAsBoolean(bool V) { SetFixed<std::int16_t>(V ? -1 : 0, stLogical); }
bool TKVRVariant::GetAsBoolean() const { return GetFixed<std::int16_t>(stLogical) != 0; }
void TKVRVariant::SetAsCurrency(double V) { SetFixed(V, stCurrency); }
double TKVRVariant::GetAsCurrency() const { return GetFixed<double>(stCurrency); }

void TKVRVariant::SetAsString(std::string_view V) { SetText(V, stString); }

std::string TKVRVariant::GetAsString() const {
    if (IsNull()) return std::string();
    if (FStorageType == stChar || FStorageType == stString)
        return std::string(reinterpret_cast<const char*>(FData),
                           static_cast<std::size_t>(TextLength(FData, FDataSize, false)));
    return ConvertValueToText(FData, FDataSize, FStorageType, stString);
}

void TKVRVariant::SetAsWideString(std::u16string_view V) {
    const std::size_t Len = platform::WideTextLength(V.data(), V.size());
    if (Len > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2 - 2))
        RaiseCastError(errCastFailed, stWideString, FStorageType);
    SetValue(V.data(), static_cast<std::int32_t>(Len * 2), stWideString);
}

std::u16string TKVRVariant::GetAsWideString() const {
    if (IsNull()) return std::u16string();
    return ConvertValueToWideText(FData, FDataSize, FStorageType, stWideString);
}

// ---- Host variants ----------------------------------------------------------------------------------------

void TKVRVariant::SetAsVariant(const host::TVariant& V) {
    const std::uint16_t Code = V.VarType();
    if (Code >= host::varString && Code <= host::varString + 31) {
        SetAsString(V.Get<std::string>());
        return;
    }
    switch (Code) {
        case host::varEmpty: case host::varNull: SetNull(); return;
        case host::varSmallint: SetAsSmallInt(V.Get<std::int16_t>()); return;
        case host::varInteger: SetAsInteger(V.Get<std::int32_t>()); return;
        case host::varSingle: SetAsSingle(V.Get<float>()); return;
        case host::varDouble: SetAsDouble(V.Get<double>()); return;
        case host::varCurrency: SetAsCurrency(V.Get<host::TVarCurrency>().Value); return;
        case host::varDate: SetAsDateTime(V.Get<host::TVarDate>().Value); return;
        case host::varOleStr: SetAsWideString(V.Get<std::u16string>()); return;
        case host::varBoolean: SetAsBoolean(V.Get<bool>()); return;
        case host::varShortInt: SetAsShortInt(V.Get<std::int8_t>()); return;
        case host::varByte: SetAsByte(V.Get<std::uint8_t>()); return;
        case host::varWord: SetAsWord(V.Get<std::uint16_t>()); return;
        case host::varLongWord: SetAsCardinal(V.Get<std::uint32_t>()); return;
        case host::varInt64: SetAsLargeInt(V.Get<std::int64_t>()); return;
        default:
            throw EKVRException::Fmt(errVariantTypeUnsupported, "Unsupported Variant Type %s",
                                     {std::to_string(Code)});
    }
}

host::TVariant TKVRVariant::GetAsVariant() const {
    if (IsNull()) return host::TVariant(host::TVarNull{});
    switch (FStorageType) {
        case stChar: case stString: return GetAsString();
        case stWideChar: case stWideString: return GetAsWideString();
        case stShortInt: return GetAsShortInt();
        case stSmallInt: return GetAsSmallInt();
        case stInteger: return GetAsInteger();
        case stLargeInt: return GetAsLargeInt();
        case stByte: return GetAsByte();
        case stWord: return GetAsWord();
        case stCardinal: return GetAsCardinal();
        case stSingle: case stDouble: case stExtended: case stCurrency: return GetAsDouble();
        case stDate: return host::TVarDate{GetAsDate()};
        case stTime: return host::TVarDate{GetAsTime()};
        case stDateTime: return host::TVarDate{GetAsDateTime()};
        case stBlob: return GetAsString();
        case stLogical: return GetAsBoolean();
        default:
            throw EKVRException::Fmt(errVariantStorageUnsupported, "Unsupported Variant Type %s",
                                     {StorageTypeName(FStorageType)});
    }
}

// ---- Stream form ------------------------------------------------------------------------------------------

void TKVRVariant::SaveToStream(TKVRStream& Stream) const {
    // A text is written as its characters and one terminator, whatever the size of the slot it came from
    // (a record slot may hold bytes after the terminator, or none at all): the loader requires exactly that.
    const bool Null = IsNull();
    std::int32_t DataSize = Null ? 0 : FDataSize;
    std::int32_t TerminatorBytes = 0;
    if (!Null && IsStringType()) {
        TerminatorBytes = IsWideStringType() ? 2 : 1;
        DataSize = TextLength(FData, FDataSize, IsWideStringType()) * TerminatorBytes;
    }
    const std::int64_t Total = static_cast<std::int64_t>(DataSize) + TerminatorBytes;
    if (Total > std::numeric_limits<std::int32_t>::max())
        throw EKVRException::Fmt(errValueStreamWriteSize, "Value of %s too large for a stream",
                                 {StorageTypeName(FStorageType)});
    const std::uint8_t Type = FStorageType;
    WriteBufferToStream(&Type, 1, Stream, errValueStreamWriteType);
    const std::uint8_t NullFlag = Null ? 255 : 0;
    WriteBufferToStream(&NullFlag, 1, Stream, errValueStreamWriteNull);
    if (Null) return;
    const auto StreamSize = static_cast<std::int32_t>(Total);
    std::uint8_t Size[4];
    std::memcpy(Size, &StreamSize, 4);
    WriteBufferToStream(Size, 4, Stream, errValueStreamWriteSize);
    WriteBufferToStream(FData, DataSize, Stream, errValueStreamWriteData);
    if (TerminatorBytes) {
        static constexpr std::uint8_t Terminator[2] = {0, 0};
        WriteBufferToStream(Terminator, TerminatorBytes, Stream, errValueStreamWriteData);
    }
}

void TKVRVariant::LoadFromStream(TKVRStream& Stream) {
    Clear();
    std::uint8_t Type = 0;
    ReadBufferFromStream(&Type, 1, Stream, errValueStreamReadType);
    if (Type >= StorageTypeCount)
        throw EKVRException::Fmt(errValueStreamReadType, "Invalid value in stream: storage type %d", {Type});
    const auto T = static_cast<TKVRStorageType>(Type);
    std::uint8_t NullFlag = 0;
    ReadBufferFromStream(&NullFlag, 1, Stream, errValueStreamReadNull);
    if (NullFlag != 0) {
        Clear(T);
        return;
    }
    if (T == stUnknown)
        throw EKVRException::Fmt(errValueStreamReadType, "Invalid value in stream: storage type %d", {Type});
    std::uint8_t SizeBytes[4];
    ReadBufferFromStream(SizeBytes, 4, Stream, errValueStreamReadSize);
    std::int32_t Size = 0;
    std::memcpy(&Size, SizeBytes, 4);
    const std::int64_t Left = Stream.GetSize() - Stream.GetPosition();
    const std::int32_t Width = GetFixedValueSize(T);
    if (Size < 1 || Size > Left || (Width > 0 && Size != Width) ||
        (IsWideStringStorageType(T) && Size % 2 != 0))
        throw EKVRException::Fmt(errValueStreamReadSize, "Invalid value in stream: %s of %d bytes",
                                 {StorageTypeName(T), Size});
    TKVRMemBlock Block(Size);
    ReadBufferFromStream(Block.Data(), Size, Stream, errValueStreamReadData);
    alignas(16) std::uint8_t Kept[16];
    if (Width > 0 && KeptForm(Block.Data(), T, Kept)) std::memcpy(Block.Data(), Kept, static_cast<std::size_t>(Width));
    const std::uint8_t* End = Block.Data() + Size;
    const bool Terminated = !IsStringStorageType(T) || (IsWideStringStorageType(T) ? End[-1] == 0 && End[-2] == 0
                                                                                     : End[-1] == 0);
    if (!Terminated)
        throw EKVRException::Fmt(errValueStreamReadData, "Invalid value in stream: %s without terminator",
                                 {StorageTypeName(T)});
    TakeBlock(std::move(Block), Size);
    FStorageType = T;
}

// ---- Comparison -------------------------------------------------------------------------------------------

TKVRCompareResult TKVRVariant::Compare(const TKVRVariant& Other, bool RawResult, bool IgnoreCase, bool Partial) const {
    const std::int32_t Length = Partial ? Other.GetStringLength() : -1;
    const TKVRCompareResult R = CompareValueBuffers(FData, FDataSize, Other.FData, Other.FDataSize, FStorageType,
                                                    Other.FStorageType, IsNull(), Other.IsNull(), Length, IgnoreCase);
    if (RawResult) return R;
    switch (R) {
        case crFirstNull: return crLess;
        case crSecondNull: return crGreater;
        case crBothNull: return crEqual;
        default: return R;
    }
}

// ---- Arithmetic -------------------------------------------------------------------------------------------

namespace {

[[noreturn]] void RaiseIntOverflow() { throw host::EIntOverflow(); }

enum class TOp : std::uint8_t { Add, Multiply, Divide };

// Signed integer arithmetic in the width of Int (wrapping for + and *, truncating for /).
template <typename Int>
Int IntegerOp(Int A, Int B, TOp Op) {
    using U = std::make_unsigned_t<Int>;
    switch (Op) {
        case TOp::Add: return static_cast<Int>(static_cast<U>(A) + static_cast<U>(B));
        case TOp::Multiply: return static_cast<Int>(static_cast<U>(A) * static_cast<U>(B));
        default:
            if (B == 0) throw host::EDivByZero();
            if constexpr (std::is_signed_v<Int>) {
                if (A == std::numeric_limits<Int>::min() && B == -1) RaiseIntOverflow();
            }
            return static_cast<Int>(A / B);
    }
}

// R rounded to the float type T (stCurrency is carried in a double).
long double RoundedTo(long double R, TKVRStorageType T) {
    switch (T) {
        case stSingle: return static_cast<float>(R);
        case stExtended: return R;
        default: return static_cast<double>(R);
    }
}

// A op B computed in the extended width and rounded to T: it overflows only when the rounded result is an
// infinity, as when the operands were stored back from the floating-point unit.
long double FloatOp(long double A, long double B, TOp Op, TKVRStorageType T) {
    long double R = 0;
    switch (Op) {
        case TOp::Add: R = A + B; break;
        case TOp::Multiply: R = A * B; break;
        default:
            if (B == 0) {
                if (A == 0 || std::isnan(A)) throw host::EInvalidOp();
                throw host::EZeroDivide();
            }
            R = A / B;
            break;
    }
    if (std::isnan(R) && !std::isnan(A) && !std::isnan(B)) throw host::EInvalidOp();
    R = RoundedTo(R, T);
    if (std::isfinite(A) && std::isfinite(B) && std::isinf(R)) throw host::EOverflow();
    return R;
}

}  // namespace

void TKVRVariant::Negate() {
    if (IsNull()) return;
    RunOperation(errNegateFailed, "Negation error: %s", [this] { NegateValue(); });
}

void TKVRVariant::NegateValue() {
    switch (FStorageType) {
        case stShortInt: SetAsShortInt(static_cast<std::int8_t>(-static_cast<std::int32_t>(GetAsShortInt()))); return;
        case stSmallInt: SetAsSmallInt(static_cast<std::int16_t>(-static_cast<std::int32_t>(GetAsSmallInt()))); return;
        case stInteger: {
            const std::int32_t V = GetAsInteger();
            if (V == std::numeric_limits<std::int32_t>::min()) RaiseIntOverflow();
            SetAsInteger(-V);
            return;
        }
        case stDate: {
            const std::int32_t V = GetAsDateNumber();
            if (V == std::numeric_limits<std::int32_t>::min()) RaiseIntOverflow();
            SetAsDateNumber(-V);
            return;
        }
        case stLargeInt: {
            const std::int64_t V = GetAsLargeInt();
            if (V == std::numeric_limits<std::int64_t>::min()) RaiseIntOverflow();
            SetAsLargeInt(-V);
            return;
        }
        case stByte: case stWord: case stCardinal:
            // Only 0 has a negative in an unsigned type.
            if (GetAsLargeInt() != 0) RaiseIntOverflow();
            return;
        case stSingle: SetAsSingle(-GetAsSingle()); return;
        case stDouble: SetAsDouble(-GetAsDouble()); return;
        case stExtended: SetAsExtended(-GetAsExtended()); return;
        case stCurrency: SetAsCurrency(-GetAsCurrency()); return;
        case stLogical: SetAsBoolean(!GetAsBoolean()); return;
        default:
            throw EKVRException::Fmt(errNegateNotNumeric, "Cannot invert value with not numeric type '%s'",
                                     {StorageTypeName(FStorageType)});
    }
}

namespace {

std::int64_t IntegerAs(const TKVRVariant& V, TKVRStorageType T) {
    switch (T) {
        case stShortInt: return V.GetAsShortInt();
        case stSmallInt: return V.GetAsSmallInt();
        case stInteger: return V.GetAsInteger();
        case stLargeInt: return V.GetAsLargeInt();
        case stByte: return V.GetAsByte();
        case stWord: return V.GetAsWord();
        case stCardinal: return V.GetAsCardinal();
        case stDate: return V.GetAsDateNumber();
        default: return V.GetAsTimeNumber();   // stTime
    }
}

long double FloatAs(const TKVRVariant& V, TKVRStorageType T) {
    switch (T) {
        case stSingle: return V.GetAsSingle();
        case stExtended: return V.GetAsExtended();
        case stCurrency: return V.GetAsCurrency();
        default: return V.GetAsDouble();
    }
}

// The calendar's days: 0001-01-01 is day 1, 9999-12-31 day 3652059. A date or a time stamp that
// arithmetic moves outside them is no date the host calendar can read or print.
constexpr std::int64_t FirstCalendarDay = 1;
constexpr std::int64_t LastCalendarDay = 3652059;

bool IsCalendarDay(std::int64_t Day) { return Day >= FirstCalendarDay && Day <= LastCalendarDay; }

// Milliseconds of two times under Op, in 64 bits.
std::int64_t MsOp(std::int64_t A, std::int64_t B, TOp Op) {
    switch (Op) {
        case TOp::Add: return A + B;
        case TOp::Multiply: return A * B;
        default:
            if (B == 0) throw host::EDivByZero();
            return A / B;
    }
}

// A value as a time stamp for arithmetic. The negative time an older file holds for a day before 1899-12-30
// is that day's time of day by its magnitude, so it enters the operation as that time of day.
TKVRTimeStamp StampForArithmetic(const TKVRVariant& V) {
    // A number is a count of days: -0.25 goes six hours back, where the host date-time value -0.25 would
    // stand for 06:00 on 1899-12-30.
    if (V.IsNumericType()) {
        const double X = V.GetAsDouble();
        if (X < 0 && X >= static_cast<double>(INT32_MIN) + 1) {
            double Days = std::floor(X);
            auto Ms = static_cast<std::int32_t>(std::llround((X - Days) * host::MSecsPerDay));
            if (Ms >= host::MSecsPerDay) {
                Days += 1;
                Ms -= host::MSecsPerDay;
            }
            return {static_cast<std::int32_t>(Days), Ms};
        }
    }
    const TKVRTimeStamp S = V.GetAsTimeStamp();
    return {S.Date, StoredTimeOfDay(S.Time)};
}

}  // namespace

void TKVRVariant::StoreAs(const void* Bytes, TKVRStorageType T) {
    if (FStorageType != T) Clear(T);
    SetValue(Bytes, GetFixedValueSize(T), T);
}

void TKVRVariant::Calculate(const TKVRVariant& Other, char OpChar) {
    const TOp Op = OpChar == '+' ? TOp::Add : OpChar == '*' ? TOp::Multiply : TOp::Divide;
    // Two INTEGER or two LARGEINT values meet in their own type: the common path without conversions.
    if (FStorageType == Other.FStorageType && FDataSize == Other.FDataSize &&
        ((FStorageType == stInteger && FDataSize == 4) || (FStorageType == stLargeInt && FDataSize == 8))) {
        auto Compute = [&](auto A) {
            auto B = A;
            std::memcpy(&A, FData, sizeof A);
            std::memcpy(&B, Other.FData, sizeof B);
            const auto R = IntegerOp(A, B, Op);
            StoreAs(&R, FStorageType);
        };
        if (FStorageType == stInteger) Compute(std::int32_t{});
        else Compute(std::int64_t{});
        return;
    }
    const TKVRStorageType T = GetCommonStorageType(FStorageType, Other.FStorageType, false);
    if (T == stUnknown) RaiseCastError(errCastNotSupported, FStorageType, T);
    if (IsStringStorageType(T) && Op == TOp::Add) {
        if (IsWideStringStorageType(T)) {
            const std::u16string R = GetAsWideString() + Other.GetAsWideString();
            if (FStorageType != T) Clear(T);
            SetAsWideString(R);
        } else {
            const std::string R = GetAsString() + Other.GetAsString();
            if (FStorageType != T) Clear(T);
            SetAsString(R);
        }
        return;
    }
    const auto CarriesDays = [](TKVRStorageType S) { return S == stDate || S == stDateTime; };
    const bool BothCarryDays = CarriesDays(FStorageType) && CarriesDays(Other.FStorageType);
    alignas(16) std::uint8_t Result[16] = {};
    switch (T) {
        case stShortInt: case stSmallInt: case stInteger: {
            const auto R = IntegerOp(static_cast<std::int32_t>(IntegerAs(*this, T)),
                                     static_cast<std::int32_t>(IntegerAs(Other, T)), Op);
            std::memcpy(Result, &R, sizeof R);   // the low-order bytes are T's value
            break;
        }
        case stDate: {
            // A date never wraps. A date moved by a number of days must stay in the calendar; two dates met
            // (a difference, which is a date plus a negated date) give a count of days, which only has to fit.
            const std::int64_t A = IntegerAs(*this, T), B = IntegerAs(Other, T);
            std::int64_t R = 0;
            switch (Op) {
                case TOp::Add: R = A + B; break;
                case TOp::Multiply: R = A * B; break;
                default:
                    if (B == 0) throw host::EDivByZero();
                    R = A / B;
                    break;
            }
            if (BothCarryDays ? (R < INT32_MIN || R > INT32_MAX) : !IsCalendarDay(R)) RaiseIntOverflow();
            const auto Day = static_cast<std::int32_t>(R);
            std::memcpy(Result, &Day, sizeof Day);
            break;
        }
        case stByte: case stWord: case stCardinal: {
            const auto R = IntegerOp(static_cast<std::uint32_t>(IntegerAs(*this, T)),
                                     static_cast<std::uint32_t>(IntegerAs(Other, T)), Op);
            std::memcpy(Result, &R, sizeof R);
            break;
        }
        case stLargeInt: {
            const auto R = IntegerOp(GetAsLargeInt(), Other.GetAsLargeInt(), Op);
            std::memcpy(Result, &R, sizeof R);
            break;
        }
        case stSingle: case stDouble: case stExtended: case stCurrency: {
            const long double R = FloatOp(FloatAs(*this, T), FloatAs(Other, T), Op, T);
            if (T == stSingle) {
                const auto F = static_cast<float>(R);
                std::memcpy(Result, &F, sizeof F);
            } else if (T == stExtended) {
                std::memcpy(Result, &R, 10);
            } else {
                const auto D = static_cast<double>(R);
                std::memcpy(Result, &D, sizeof D);
            }
            break;
        }
        case stTime: {
            // Times of day stay within a day.
            const std::int32_t Ms = TimeOfDay(MsOp(GetAsTimeNumber(), Other.GetAsTimeNumber(), Op));
            std::memcpy(Result, &Ms, sizeof Ms);
            break;
        }
        case stDateTime: {
            // Days with days and milliseconds with milliseconds; whole days of the milliseconds carry over.
            // In a sum the null day (a time without a date) adds no days, and a sum without a day keeps
            // its time within the day.
            const TKVRTimeStamp A = StampForArithmetic(*this), B = StampForArithmetic(Other);
            const bool NoDay = Op == TOp::Add && (A.Date == KVRNullDate || B.Date == KVRNullDate);
            const std::int32_t Day = NoDay ? (A.Date == KVRNullDate ? B.Date : A.Date) : IntegerOp(A.Date, B.Date, Op);
            const std::int64_t Ms = MsOp(A.Time, B.Time, Op);
            const bool Dateless = NoDay && Day == KVRNullDate;
            // The carry never wraps the day, and a result with a date never becomes the null day (a time
            // without a date).
            const std::int64_t NewDay = std::int64_t{Day} + (Dateless ? 0 : WholeDays(Ms));
            const bool OutOfRange = Dateless       ? NewDay != KVRNullDate
                                    : BothCarryDays ? NewDay < INT32_MIN || NewDay > INT32_MAX || NewDay == KVRNullDate
                                                    : !IsCalendarDay(NewDay);
            if (OutOfRange)
                throw EKVRException::Fmt(errTimeStampOutOfRange, "Invalid time stamp: day %d, time %d",
                                         {Day, TimeOfDay(Ms)});
            const TKVRTimeStamp R{static_cast<std::int32_t>(NewDay), TimeOfDay(Ms)};
            std::memcpy(Result, &R.Date, 4);
            std::memcpy(Result + 4, &R.Time, 4);
            break;
        }
        case stLogical: {
            // +, * and / all give the OR of the two values.
            const std::int16_t R = GetAsBoolean() || Other.GetAsBoolean() ? -1 : 0;
            std::memcpy(Result, &R, sizeof R);
            break;
        }
        default: {
            const char Text[2] = {OpChar, 0};
            const std::int32_t Code = Op == TOp::Add        ? errAddNotNumeric
                                      : Op == TOp::Multiply ? errMultiplyNotNumeric
                                                            : errDivideNotNumeric;
            throw EKVRException::Fmt(Code, "Not numeric argument in numeric operator '%s'", {std::string_view(Text)});
        }
    }
    StoreAs(Result, T);
}

void TKVRVariant::Add(const TKVRVariant& Other) {
    if (Other.IsNull()) {
        // NULL acts as the empty text for a text, and makes any other value NULL.
        if (!IsStringType()) SetNull();
        return;
    }
    if (IsNull()) {
        if (IsStringType()) Assign(Other, true);
        return;
    }
    RunOperation(errAddFailed, "Addition error: %s", [&] { Calculate(Other, '+'); });
}

void TKVRVariant::Multiply(const TKVRVariant& Other) {
    if (Other.IsNull()) {
        SetNull();
        return;
    }
    if (IsNull()) return;
    RunOperation(errMultiplyFailed, "Multiplication error: %s", [&] { Calculate(Other, '*'); });
}

void TKVRVariant::Divide(const TKVRVariant& Other) {
    if (Other.IsNull()) {
        SetNull();
        return;
    }
    if (IsNull()) return;
    RunOperation(errDivisionError, "Division error: %s", [&] { Calculate(Other, '/'); });
}
