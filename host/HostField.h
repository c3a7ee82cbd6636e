#pragma once
// The host dataset framework's fields: each holds one value of one field kind, or NULL, and gives it as a
// host variant and in the few typed forms callers need. The field kinds here keep their value in memory.
//
// Conversions between kinds go through the host variant and are the same for every field:
//   to an integer      integers as they are, texts as decimal numbers (host::StrToInt64)
//   to an 8-bit text   integers in decimal, UTF-16 text through the engine's code page
//   to UTF-16 text     integers in decimal, 8-bit text through the engine's code page
//   to bytes           byte arrays as they are, 8-bit text as its bytes
// Any other kind raises EDatabaseError; a text that is no number raises EConvertError, and an integer
// beyond the field's range raises ERangeError; a set that raises leaves the value as it was. Null and Empty
// variants clear a field.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/HostErrors.h"
#include "host/HostFieldType.h"
#include "host/HostVariant.h"

namespace host {

class TField {
public:
    virtual ~TField() = default;
    TField(const TField&) = delete;
    TField& operator=(const TField&) = delete;

    const std::string& FieldName() const { return FFieldName; }
    TFieldType DataType() const { return FDataType; }
    // True for the fields whose value is a BLOB (TBlobField).
    virtual bool IsBlob() const { return false; }

    virtual bool IsNull() const = 0;
    virtual void Clear() = 0;

    // The value as a host variant; a Null variant when the field is NULL.
    virtual TVariant GetAsVariant() const = 0;
    // Sets the value from V, converted to the field's kind (see the table above).
    virtual void SetAsVariant(const TVariant& V) = 0;

    // The value read as a 64-bit integer; 0 when NULL.
    std::int64_t GetAsLargeInt() const;
    // The value read as UTF-16 text; empty when NULL.
    std::u16string GetAsWideString() const;
    void SetAsWideString(std::u16string V);

    // Takes Source's value: NULL clears this field, any other value is set as by SetAsVariant.
    void Assign(const TField& Source);

protected:
    TField(std::string FieldName, TFieldType DataType);

private:
    std::string FFieldName;
    TFieldType FDataType;
};

// A field whose value is one T, or NULL; its variant holds the T as it is.
template <typename T>
class TValueField : public TField {
public:
    bool IsNull() const override { return !FValue; }
    void Clear() override { FValue.reset(); }
    TVariant GetAsVariant() const override { return FValue ? TVariant(*FValue) : TVariant(TVarNull{}); }

protected:
    using TField::TField;
    std::optional<T> FValue;
};

// ftInteger: a signed 32-bit integer.
class TIntegerField : public TValueField<std::int32_t> {
public:
    explicit TIntegerField(std::string FieldName);
    void SetAsVariant(const TVariant& V) override;
};

// ftLargeint: a signed 64-bit integer.
class TLargeintField : public TValueField<std::int64_t> {
public:
    explicit TLargeintField(std::string FieldName);
    void SetAsVariant(const TVariant& V) override;
    void SetAsLargeInt(std::int64_t V) { FValue = V; }
};

// ftString: 8-bit (Windows-1252) text.
class TStringField : public TValueField<std::string> {
public:
    explicit TStringField(std::string FieldName);
    void SetAsVariant(const TVariant& V) override;
};

// ftWideString: UTF-16 text.
class TWideStringField : public TValueField<std::u16string> {
public:
    explicit TWideStringField(std::string FieldName);
    void SetAsVariant(const TVariant& V) override;
};

// ftVarBytes: a run of bytes of varying length; its variant is a byte array.
class TVarBytesField : public TValueField<std::vector<std::uint8_t>> {
public:
    explicit TVarBytesField(std::string FieldName);
    void SetAsVariant(const TVariant& V) override;
};

// A BLOB of any BLOB kind (ftBlob, ftMemo, ftGraphic, ftFmtMemo, ftParadoxOle, ftDBaseOle, ftTypedBinary,
// ftOraBlob, ftOraClob). A BLOB with no bytes is NULL. Its variant is an 8-bit string holding the bytes.
class TBlobField : public TField {
public:
    // Raises EDatabaseError when DataType is not a BLOB kind.
    TBlobField(std::string FieldName, TFieldType DataType);
    bool IsBlob() const override { return true; }
    bool IsNull() const override { return FData.empty(); }
    void Clear() override { FData.clear(); }
    TVariant GetAsVariant() const override;
    void SetAsVariant(const TVariant& V) override;

    // All bytes of the BLOB; none when NULL.
    std::vector<std::uint8_t> ReadBlob() const { return FData; }
    // Replaces the BLOB's bytes with Size bytes at Data.
    void WriteBlob(const std::uint8_t* Data, std::size_t Size) { FData.assign(Data, Data + Size); }

private:
    std::vector<std::uint8_t> FData;
};

}  // namespace host
