#pragma once
// The host dataset framework's fields. A field holds one value of one field kind, or NULL, and gives it in
// typed forms (As...), as a host variant (Value) and in its native form, the bytes a record buffer holds.
//
// A field is free-standing or bound. A free-standing field (made by its constructor) keeps its own value,
// of any length. A bound field belongs to a dataset (TDataSet::Fields) and reads and writes the dataset's
// current record through TDataSet::GetFieldData / SetFieldData in its native form:
//   kind                                 native form (DataSize bytes)
//   ftString, ftFixedChar, ftGuid        Windows-1252 text, zero-terminated, in Size + 1 bytes (GUID: 38)
//   ftWideString                         UTF-16 text, zero-terminated, in (Size + 1) * 2 bytes
//   ftSmallint, ftWord, ftBoolean        i16, u16, i16 (0 false, anything else true)
//   ftInteger, ftAutoInc                 i32
//   ftLargeint                           i64
//   ftFloat, ftCurrency, ftBCD           double
//   ftDate                               i32 days, 0001-01-01 = day 1
//   ftTime                               i32 milliseconds of the day
//   ftDateTime, ftTimeStamp              double milliseconds since 0001-01-01 00:00 (that instant is
//                                        86400000: day 1 at midnight)
//   ftBytes                              Size bytes
//   ftVarBytes                           u16 length (little-endian), then Size bytes
//   the BLOB kinds                       none: a BLOB moves through the dataset's BLOB streams
// Calculated and lookup fields are bound too; the dataset keeps their values in its calculated area, at
// the field's Offset.
//
// Typed access converts as the host does:
//   to a number     numbers as they are (to an integer kind rounded half to even), Boolean 1 or 0, texts
//                   as decimal numbers; a text that is no number raises EConvertError, a value beyond the
//                   kind's range ERangeError
//   to a text       integers in decimal, floats by FloatToStr, dates and times by the format settings,
//                   Boolean "True" / "False", UTF-16 text through the engine's code page
//   to a Boolean    Boolean, numbers (0 is false), "True" / "False" or their beginning in any case
//   to a date-time  date-time values, numbers, texts by StrToDateTime
//   to bytes        byte arrays as they are, 8-bit text as its bytes
// Any other pairing raises EDatabaseError. NULL reads as 0, False, the empty text or no bytes; a Null or
// Empty variant, and an empty text set into a field of a kind that is no text, clear it. A set that raises
// leaves the value as it was. A text longer than a bound text field is refused, never cut (EDatabaseError).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/HostDateTime.h"
#include "host/HostErrors.h"
#include "host/HostFieldType.h"
#include "host/HostVariant.h"

namespace host {

class TDataSet;
class TFields;

// How a field gets its value: from the record, computed by OnCalcFields, or looked up.
enum TFieldKind : std::uint8_t { fkData, fkCalculated, fkLookup, fkInternalCalc };

class TField {
public:
    virtual ~TField() = default;
    TField(const TField&) = delete;
    TField& operator=(const TField&) = delete;

    const std::string& FieldName() const { return FFieldName; }
    TFieldType DataType() const { return FDataType; }
    // True for the fields whose value is a BLOB (TBlobField).
    virtual bool IsBlob() const { return false; }

    // ---- binding ----
    TDataSet* DataSet() const { return FDataSet; }
    // The 1-based number of the field definition a bound data field shows; 0 for calculated and lookup
    // fields and free-standing ones.
    std::int32_t FieldNo() const { return FFieldNo; }
    // Characters of a text field, bytes of a byte field, 0 for the other kinds.
    std::int32_t Size() const { return FSize; }
    void SetSize(std::int32_t Value);
    // Bytes of the native form (see above); 0 for BLOBs.
    virtual std::int32_t DataSize() const = 0;
    TFieldKind FieldKind() const { return FFieldKind; }
    void SetFieldKind(TFieldKind Value);
    bool Calculated() const { return FFieldKind == fkCalculated || FFieldKind == fkInternalCalc; }
    bool Lookup() const { return FFieldKind == fkLookup; }
    // Where a calculated or lookup field's value lies in the dataset's calculated area (set on open).
    std::int32_t Offset() const { return FOffset; }

    bool Required = false;       // NOT NULL: Post refuses a record where the field is NULL
    bool ReadOnly = false;       // the field refuses every change
    std::string DisplayLabel;    // the name shown to users; empty: the field name
    const std::string& DisplayName() const { return DisplayLabel.empty() ? FFieldName : DisplayLabel; }

    // Runs before a changed value reaches the record; a handler refuses the value by raising.
    std::function<void(TField&)> OnValidate;
    // Runs after a value has reached the record.
    std::function<void(TField&)> OnChange;

    // ---- value ----
    virtual bool IsNull() const;
    virtual void Clear();

    // The value as a host variant; a Null variant when the field is NULL.
    virtual TVariant GetAsVariant() const = 0;
    // Sets the value from V, converted to the field's kind (see the table above).
    virtual void SetAsVariant(const TVariant& V) = 0;
    TVariant Value() const { return GetAsVariant(); }
    void SetValue(const TVariant& V) { SetAsVariant(V); }

    virtual std::string GetAsString() const;
    virtual void SetAsString(const std::string& V);
    virtual std::u16string GetAsWideString() const;
    virtual void SetAsWideString(std::u16string V);
    std::int32_t GetAsInteger() const;
    void SetAsInteger(std::int32_t V) { SetAsVariant(TVariant(V)); }
    std::int64_t GetAsLargeInt() const;
    void SetAsLargeInt(std::int64_t V) { SetAsVariant(TVariant(V)); }
    double GetAsFloat() const;
    void SetAsFloat(double V) { SetAsVariant(TVariant(V)); }
    double GetAsCurrency() const;
    void SetAsCurrency(double V) { SetAsVariant(TVariant(TVarCurrency{V})); }
    bool GetAsBoolean() const;
    void SetAsBoolean(bool V) { SetAsVariant(TVariant(V)); }
    TDateTime GetAsDateTime() const;
    void SetAsDateTime(TDateTime V) { SetAsVariant(TVariant(TVarDate{V})); }

    // Takes Source's value: NULL clears this field, any other value is set as by SetAsVariant.
    void Assign(const TField& Source);

    // ---- native form ----
    // Reads the native form into Buffer (DataSize bytes); False, with Buffer untouched, when NULL. A null
    // Buffer only asks whether there is a value.
    bool GetData(void* Buffer) const;
    // Writes the native form from Buffer (DataSize bytes); a null Buffer makes the field NULL. A bound
    // field refuses a change while ReadOnly in edit or insert state, then hands the value to the dataset's
    // SetFieldData, which checks the state and runs Validate.
    void SetData(const void* Buffer);
    // Runs OnValidate for a value about to be written (Buffer as SetData takes it).
    void Validate(const void* Buffer);
    // Whether the field takes a change now: not ReadOnly, and a bound field's dataset can modify.
    bool CanModify() const;

protected:
    TField(std::string FieldName, TFieldType DataType, std::int32_t Size = 0);

    // Raises EDatabaseError "Field '%s' cannot be converted from <what>": no conversion from V's kind.
    [[noreturn]] void RaiseCannotConvert(const TVariant& V) const;
    // Whether a value is read from the field's own bytes: free-standing and not being validated.
    bool OwnValue() const { return !FDataSet && !FValidating; }
    // The bytes a free-standing field keeps: its native form, or for texts and byte runs the whole value.
    // Empty with FHasValue false when NULL.
    std::vector<std::uint8_t> FValue;
    bool FHasValue = false;

private:
    friend class TDataSet;
    friend class TFields;

    bool FValidating = false;                 // OnValidate runs: GetData reads FValidatingBuffer
    const void* FValidatingBuffer = nullptr;  // the value about to be written (null: NULL)

    std::string FFieldName;
    TFieldType FDataType;
    TDataSet* FDataSet = nullptr;
    std::int32_t FFieldNo = 0;
    std::int32_t FSize = 0;
    TFieldKind FFieldKind = fkData;
    std::int32_t FOffset = 0;
};

// A field whose native form is one T (the fixed-size kinds).
template <typename T>
class TFixedField : public TField {
public:
    std::int32_t DataSize() const override { return static_cast<std::int32_t>(sizeof(T)); }

protected:
    using TField::TField;
    // The value; nullopt when NULL.
    std::optional<T> Read() const {
        T V;
        if (!GetData(&V)) return std::nullopt;
        return V;
    }
    void Write(T V) { SetData(&V); }
};

// ---- numbers -------------------------------------------------------------------------------------------

// ftSmallint, ftInteger, ftWord, ftAutoInc: integers of 16 or 32 bits; the variant is an i32.
class TIntegerField : public TFixedField<std::int32_t> {
public:
    explicit TIntegerField(std::string FieldName);
    TVariant GetAsVariant() const override;
    void SetAsVariant(const TVariant& V) override;
    TIntegerField(std::string FieldName, TFieldType DataType);
};

class TAutoIncField : public TIntegerField {
public:
    explicit TAutoIncField(std::string FieldName) : TIntegerField(std::move(FieldName), ftAutoInc) {}
};

// ftSmallint (native i16) and ftWord (native u16).
class TSmallintField : public TField {
public:
    explicit TSmallintField(std::string FieldName);
    std::int32_t DataSize() const override { return 2; }
    TVariant GetAsVariant() const override;
    void SetAsVariant(const TVariant& V) override;
    TSmallintField(std::string FieldName, TFieldType DataType);
};

class TWordField : public TSmallintField {
public:
    explicit TWordField(std::string FieldName) : TSmallintField(std::move(FieldName), ftWord) {}
};

// ftLargeint: a signed 64-bit integer; the variant is an i64.
class TLargeintField : public TFixedField<std::int64_t> {
public:
    explicit TLargeintField(std::string FieldName);
    TVariant GetAsVariant() const override;
    void SetAsVariant(const TVariant& V) override;
};

// ftFloat, ftCurrency, ftBCD: a double; the variant is a double (a currency for ftBCD).
class TFloatField : public TFixedField<double> {
public:
    explicit TFloatField(std::string FieldName);
    TVariant GetAsVariant() const override;
    void SetAsVariant(const TVariant& V) override;
    std::string GetAsString() const override;
    TFloatField(std::string FieldName, TFieldType DataType);
};

class TCurrencyField : public TFloatField {
public:
    explicit TCurrencyField(std::string FieldName) : TFloatField(std::move(FieldName), ftCurrency) {}
};

class TBCDField : public TFloatField {
public:
    explicit TBCDField(std::string FieldName) : TFloatField(std::move(FieldName), ftBCD) {}
    TVariant GetAsVariant() const override;
};

// ftBoolean: native i16; the variant is a Boolean.
class TBooleanField : public TFixedField<std::int16_t> {
public:
    explicit TBooleanField(std::string FieldName);
    TVariant GetAsVariant() const override;
    void SetAsVariant(const TVariant& V) override;
    std::string GetAsString() const override;
};

// ---- dates and times -----------------------------------------------------------------------------------

// ftDate, ftTime, ftDateTime, ftTimeStamp; the variant is a host date-time value. A value outside
// 0001-01-01 .. 9999-12-31 is refused (EConvertError).
class TDateTimeField : public TField {
public:
    explicit TDateTimeField(std::string FieldName);
    std::int32_t DataSize() const override;
    TVariant GetAsVariant() const override;
    void SetAsVariant(const TVariant& V) override;
    std::string GetAsString() const override;
    TDateTimeField(std::string FieldName, TFieldType DataType);
};

class TDateField : public TDateTimeField {
public:
    explicit TDateField(std::string FieldName) : TDateTimeField(std::move(FieldName), ftDate) {}
};

class TTimeField : public TDateTimeField {
public:
    explicit TTimeField(std::string FieldName) : TDateTimeField(std::move(FieldName), ftTime) {}
};

class TSQLTimeStampField : public TDateTimeField {
public:
    explicit TSQLTimeStampField(std::string FieldName) : TDateTimeField(std::move(FieldName), ftTimeStamp) {}
};

// Native forms of dates and times (see the table at the top) and the host date-time value.
std::int32_t DateTimeToNativeDate(TDateTime Value);
TDateTime NativeDateToDateTime(std::int32_t Days);
std::int32_t DateTimeToNativeTime(TDateTime Value);
TDateTime NativeTimeToDateTime(std::int32_t Milliseconds);
double DateTimeToNativeDateTime(TDateTime Value);
TDateTime NativeDateTimeToDateTime(double Milliseconds);

// ---- texts ---------------------------------------------------------------------------------------------

// ftString, ftFixedChar, ftGuid: Windows-1252 text; the variant is an 8-bit string.
class TStringField : public TField {
public:
    explicit TStringField(std::string FieldName);
    std::int32_t DataSize() const override { return Size() + 1; }
    TVariant GetAsVariant() const override;
    void SetAsVariant(const TVariant& V) override;
    std::string GetAsString() const override;
    void SetAsString(const std::string& V) override;
    TStringField(std::string FieldName, TFieldType DataType, std::int32_t Size);
};

// ftGuid: a GUID in registry form, 38 characters with the braces.
class TGuidField : public TStringField {
public:
    explicit TGuidField(std::string FieldName) : TStringField(std::move(FieldName), ftGuid, 38) {}
};

// ftWideString: UTF-16 text; the variant is a UTF-16 string.
class TWideStringField : public TField {
public:
    explicit TWideStringField(std::string FieldName);
    std::int32_t DataSize() const override { return (Size() + 1) * 2; }
    TVariant GetAsVariant() const override;
    void SetAsVariant(const TVariant& V) override;
    std::u16string GetAsWideString() const override;
    void SetAsWideString(std::u16string V) override;
};

// ---- bytes and BLOBs -----------------------------------------------------------------------------------

// ftBytes (exactly Size bytes) and ftVarBytes (up to Size bytes); the variant is a byte array.
class TBytesField : public TField {
public:
    explicit TBytesField(std::string FieldName);
    std::int32_t DataSize() const override { return Size(); }
    TVariant GetAsVariant() const override;
    void SetAsVariant(const TVariant& V) override;
    TBytesField(std::string FieldName, TFieldType DataType);

protected:
    // The bytes of a value; nullopt when NULL.
    virtual std::optional<std::vector<std::uint8_t>> ReadBytes() const;
    virtual void WriteBytes(const std::vector<std::uint8_t>& Bytes);
};

class TVarBytesField : public TBytesField {
public:
    explicit TVarBytesField(std::string FieldName);
    std::int32_t DataSize() const override { return Size() + 2; }

protected:
    std::optional<std::vector<std::uint8_t>> ReadBytes() const override;
    void WriteBytes(const std::vector<std::uint8_t>& Bytes) override;
};

// A BLOB of any BLOB kind (ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary,
// ftOraBlob, ftOraClob). A BLOB with no bytes is NULL. Its variant is an 8-bit string holding the bytes.
// A bound BLOB reads and writes through the dataset's BLOB streams.
class TBlobField : public TField {
public:
    // Raises EDatabaseError when DataType is not a BLOB kind.
    TBlobField(std::string FieldName, TFieldType DataType);
    bool IsBlob() const override { return true; }
    std::int32_t DataSize() const override { return 0; }
    bool IsNull() const override;
    void Clear() override;
    TVariant GetAsVariant() const override;
    void SetAsVariant(const TVariant& V) override;

    // All bytes of the BLOB; none when NULL.
    std::vector<std::uint8_t> ReadBlob() const;
    // Replaces the BLOB's bytes with Size bytes at Data.
    void WriteBlob(const std::uint8_t* Data, std::size_t Size);

    // Whether the BLOB was written since the record was read; the dataset's BLOB streams set it.
    bool Modified() const { return FModified; }
    void SetModified(bool Value) { FModified = Value; }

private:
    bool FModified = false;
};

class TMemoField : public TBlobField {
public:
    explicit TMemoField(std::string FieldName) : TBlobField(std::move(FieldName), ftMemo) {}
};

class TGraphicField : public TBlobField {
public:
    explicit TGraphicField(std::string FieldName) : TBlobField(std::move(FieldName), ftGraphic) {}
};

// A new free-standing field of the class that serves DataType (a TStringField of Size for ftString, a
// TBlobField for the BLOB kinds, ...); raises EDatabaseError "Field '%s' is of an unsupported type" for a
// kind no field serves (ftUnknown, ftCursor, ftADT, ...).
std::unique_ptr<TField> NewField(TFieldType DataType, const std::string& FieldName, std::int32_t Size = 0);

// ---- the fields of a dataset ---------------------------------------------------------------------------

class TFields {
public:
    explicit TFields(TDataSet* DataSet) : FDataSet(DataSet) {}
    TFields(const TFields&) = delete;
    TFields& operator=(const TFields&) = delete;

    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    TField& operator[](std::int32_t Index) const { return *FItems.at(static_cast<std::size_t>(Index)); }
    // The field named Name (without regard to case); nil / EDatabaseError "Field '%s' not found".
    TField* FindField(std::string_view Name) const;
    TField& FieldByName(std::string_view Name) const;
    // The data field that shows field definition FieldNo; nil when none does.
    TField* FieldByNumber(std::int32_t FieldNo) const;
    std::int32_t IndexOf(const TField& Field) const;

    // Takes Field into the list and binds it to the dataset; raises EDatabaseError "Duplicate field name
    // '%s'" when the name is taken.
    TField& Add(std::unique_ptr<TField> Field);
    void Clear();

    auto begin() const { return FItems.begin(); }
    auto end() const { return FItems.end(); }

private:
    TDataSet* FDataSet;
    std::vector<std::unique_ptr<TField>> FItems;
};

}  // namespace host
