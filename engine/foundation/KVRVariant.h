#pragma once
// TKVRVariant: the engine's one run-time value (a field value, a default, a check bound, a parameter, the
// result of an expression node). It holds one value of one storage type, or NULL, and converts on every
// typed read or write through the conversion matrix of KVRConverts.
//
// Ownership: the value either owns its bytes (a MemoryManager block, released exactly once) or borrows
// them (a record buffer, another value). A borrowed buffer is never written, resized or freed by the
// value: every change first gives the value bytes of its own. A borrowed buffer must outlive every use of
// the borrower, so borrowers are released before the buffer. Copies are always explicit (Assign, SetData);
// moves are cheap.
//
// NULL: the value is NULL when its null flag is set or it has no bytes. A NULL value may keep its buffer
// (SetNull), so that setting it again reuses the bytes.
//
// Kept forms: every entry that sets a value (the setters, SetData, CastTo, LoadFromStream, arithmetic)
// keeps these invariants, which index order rests on:
//   - no SINGLE, FLOAT, EXTENDED or CURRENCY value is a NaN: one is refused with 37003;
//   - a TIME lies less than a day either side of 0: a longer time is reduced modulo a day;
//   - the time of a DATETIME lies less than a day either side of 0: whole days of a longer time are
//     carried into the day number (37004 when the day number cannot take them). A negative time above
//     minus one day is the form older files store for days before 1899-12-30 and reads as its magnitude.
//
// Stream form, written and read field by field, little-endian, no padding:
//   offset size      field
//      0    1        StorageType
//      1    1        null flag: 0 = a value follows; anything else (the engine writes 255) = NULL, the end
//      2    4        DataSize   i32, only when the flag is 0
//      6    DataSize the value bytes (texts with their terminator), only when the flag is 0
// Schema definitions store field defaults and check bounds in this form.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/foundation/KVRConverts.h"
#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRTypes.h"
#include "host/HostVariant.h"

class TKVRStream;

class TKVRVariant {
public:
    // A NULL value of StorageType: no buffer, DataSize 0, owned.
    explicit TKVRVariant(TKVRStorageType StorageType = stUnknown) noexcept : FStorageType(StorageType) {}
    virtual ~TKVRVariant() = default;
    TKVRVariant(TKVRVariant&& Other) noexcept;
    TKVRVariant& operator=(TKVRVariant&& Other) noexcept;
    TKVRVariant(const TKVRVariant&) = delete;
    TKVRVariant& operator=(const TKVRVariant&) = delete;

    TKVRStorageType GetStorageType() const { return FStorageType; }
    std::int32_t GetDataSize() const { return FDataSize; }
    // The value bytes (nullptr when there are none); owned or borrowed, never to be written by the caller.
    const std::uint8_t* GetData() const { return FData; }
    bool IsBorrowed() const { return FBorrowed; }

    bool IsNull() const { return FIsNull || !FData; }
    // Marks the value NULL; type, size and buffer stay for reuse.
    void SetNull() { FIsNull = true; }
    // Releases an owned buffer and leaves a NULL value of StorageType without a buffer.
    void Clear(TKVRStorageType StorageType = stUnknown) noexcept;
    // Raises 30016 "Value is Null" when NULL.
    void CheckNotNull() const;
    // Retypes a NULL value; casts any other, and when the cast fails leaves a NULL of StorageType.
    void SetStorageType(TKVRStorageType StorageType);
    // Converts the value in place into StorageType. Raises 30051 or 30052 and then keeps the value as it was.
    void CastTo(TKVRStorageType StorageType);

    // Takes Source's type, size and NULL state; with CopyData a copy of its bytes, else its bytes borrowed.
    void Assign(const TKVRVariant& Source, bool CopyData);
    // Sets the value to the Size bytes at Buffer as StorageType, not NULL. Without CopyData the bytes are
    // borrowed; with it they are copied (into the value's own buffer when that is exactly Size bytes).
    // Bytes that a value keeps in another form (see "Kept forms" below) are copied in that form.
    void SetData(const void* Buffer, std::int32_t Size, TKVRStorageType StorageType, bool CopyData);
    // Copies the value bytes to Dest; MaxSize -1 = unlimited. False for NULL and for the empty text; raises
    // 20056 "Buffer size exceeded" when MaxSize is smaller than the data.
    bool CopyDataTo(void* Dest, std::int32_t MaxSize) const;
    // Characters of a text value up to its terminator; -1 when NULL or not a text type.
    std::int32_t GetStringLength() const;

    bool IsNumericType() const { return IsNumericStorageType(FStorageType); }
    bool IsStringType() const { return IsStringStorageType(FStorageType); }
    bool IsWideStringType() const { return IsWideStringStorageType(FStorageType); }
    bool IsBlobType() const { return IsBlobStorageType(FStorageType); }
    bool IsDateTimeType() const { return IsDateTimeStorageType(FStorageType); }

    // Typed access. A setter stores its argument converted into the value's own storage type (a value of
    // stUnknown takes the argument's type); an empty text leaves the value NULL. A getter converts the value
    // into the getter's type; a NULL value raises 30016, except that texts read as the empty text.
    // Conversion failures raise 30051 or 30052, a NaN 37003 (whatever the value's type), and leave the
    // value unchanged.
    void SetAsShortInt(std::int8_t V);
    std::int8_t GetAsShortInt() const;
    void SetAsSmallInt(std::int16_t V);
    std::int16_t GetAsSmallInt() const;
    void SetAsInteger(std::int32_t V);
    std::int32_t GetAsInteger() const;
    void SetAsLargeInt(std::int64_t V);
    std::int64_t GetAsLargeInt() const;
    void SetAsByte(std::uint8_t V);
    std::uint8_t GetAsByte() const;
    void SetAsWord(std::uint16_t V);
    std::uint16_t GetAsWord() const;
    void SetAsCardinal(std::uint32_t V);
    std::uint32_t GetAsCardinal() const;
    void SetAsString(std::string_view V);          // Windows-1252 text; cut at an embedded zero
    std::string GetAsString() const;
    void SetAsWideString(std::u16string_view V);   // UTF-16 text; cut at an embedded zero
    std::u16string GetAsWideString() const;
    void SetAsSingle(float V);
    float GetAsSingle() const;
    void SetAsDouble(double V);
    double GetAsDouble() const;
    void SetAsExtended(long double V);
    long double GetAsExtended() const;
    void SetAsDateNumber(std::int32_t Day);        // stDate: the day number
    std::int32_t GetAsDateNumber() const;
    void SetAsDate(double V);                      // stDate from a host date-time value
    double GetAsDate() const;
    void SetAsTimeNumber(std::int32_t Ms);         // stTime: milliseconds since midnight, reduced into a day
    std::int32_t GetAsTimeNumber() const;
    void SetAsTime(double V);                      // stTime from a host date-time value
    double GetAsTime() const;
    void SetAsTimeStamp(TKVRTimeStamp V);
    TKVRTimeStamp GetAsTimeStamp() const;
    void SetAsDateTime(double V);                  // stDateTime from a host date-time value
    double GetAsDateTime() const;
    void SetAsBoolean(bool V);
    bool GetAsBoolean() const;
    void SetAsCurrency(double V);                  // stCurrency: the amount itself
    double GetAsCurrency() const;

    // Host variants. Empty and Null make the value NULL (keeping its type); a kind with no engine counterpart
    // raises 30113. MEMO, WIDEMEMO, BYTES, VARBYTES and unknown values raise 30114; a BLOB raises 30052.
    void SetAsVariant(const host::TVariant& V);
    host::TVariant GetAsVariant() const;

    // The stream form above. Save raises 10179-10182 on a short write. Load reads a value of its own, raising
    // 10183-10186 on a short read and on a malformed value (an unknown type, a size that does not fit the
    // type or the stream, a text without its terminator), 37003 or 37004 for bytes no value may keep;
    // after a failed load the value is NULL.
    void SaveToStream(TKVRStream& Stream) const;
    void LoadFromStream(TKVRStream& Stream);

    // Compares with Other (CompareValueBuffers); Partial compares texts only over Other's length. Unless
    // RawResult, NULL results fold to crLess, crGreater and crEqual.
    TKVRCompareResult Compare(const TKVRVariant& Other, bool RawResult, bool IgnoreCase, bool Partial) const;

    // Arithmetic in place. A failed operation raises an EKVRException and leaves the value as it was.
    // Negate: numbers and dates change sign (SHORTINT and SMALLINT wrap; the smallest INTEGER, LARGEINT or
    // DATE and any unsigned value but 0 raise 37002 "Negation error: Integer overflow"); logical values
    // invert; other types raise 30123. A NULL stays NULL.
    void Negate();
    // Self + Other in their common type (GetCommonStorageType): texts concatenate (a NULL text operand acts
    // as the empty text), numbers add (integers wrap), dates add day numbers, times stay within the day,
    // date-times carry whole days, logical values OR. Raises 30052 when the types cannot meet, 30124 for
    // other types and 37000 "Addition error: %s" for a float that overflows or has no value (inf - inf).
    void Add(const TKVRVariant& Other);
    // Self * Other: numbers multiply (integers wrap), logical values OR. Raises 30126 for other types and
    // 37001 "Multiplication error: %s" for a float that overflows or has no value (0 * inf).
    void Multiply(const TKVRVariant& Other);
    // Self / Other: integers truncate (unsigned types divide unsigned), floats divide, logical values OR.
    // Division by zero and overflow raise 30128 "Division error: %s"; other types raise 30127.
    void Divide(const TKVRVariant& Other);

private:
    // Stores Size bytes at Buffer given as type T (texts without terminator) into the value's own type.
    void SetValue(const void* Buffer, std::int32_t Size, TKVRStorageType T);
    void SetText(std::string_view V, TKVRStorageType T);
    template <typename V>
    void SetFixed(V Value, TKVRStorageType T);
    template <typename V>
    V GetFixed(TKVRStorageType T) const;
    // Replaces the bytes by an owned block of Size bytes, not NULL.
    void TakeBlock(TKVRMemBlock&& Block, std::int32_t Size) noexcept;
    // True when P points into the value's own buffer.
    bool PointsIntoOwnBuffer(const void* P) const;
    // The owned buffer when it is exactly Size bytes long, else nullptr.
    std::uint8_t* ReusableBuffer(std::int32_t Size) const;
    // Self op Other for OpChar '+', '*' or '/', both read in their common type before the value changes.
    void Calculate(const TKVRVariant& Other, char OpChar);
    // Negate of a value that is not NULL; overflows raise the host's integer-overflow error.
    void NegateValue();
    // Stores Size bytes of type T as the value, retyping it to T.
    void StoreAs(const void* Bytes, TKVRStorageType T);

    TKVRMemBlock FOwned;                    // the owned buffer; empty when borrowed or without bytes
    const std::uint8_t* FData = nullptr;    // the value bytes: FOwned's data, or the borrowed buffer
    std::int32_t FDataSize = 0;             // bytes at FData (texts include their terminator)
    TKVRStorageType FStorageType = stUnknown;
    bool FBorrowed = false;                 // FData belongs to someone else
    bool FIsNull = true;
};
