#pragma once
// Parameters of an SQL text: TParam is one named value with the field kind it is meant as; TParams is the
// ordered list a query keeps, found by name without regard to case.
//
// A parameter is NULL while its value is empty or null. Bound marks a value the caller gave: every typed
// setter and SetValue set it, and a query fills only the unbound parameters from its master. A setter
// also sets the kind (AsString gives ftString, AsMemo ftMemo, ...); SetValue keeps a known kind and gives
// an unknown one the kind of the value.
//
// Dates and times are host date-time values (days since 1899-12-30, the time of day as the fraction).
// AsMemo and AsBlob carry their bytes in a text: any byte, zero included.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/HostDateTime.h"
#include "host/HostFieldType.h"
#include "host/HostVariant.h"

namespace host {

class TField;

class TParam {
public:
    explicit TParam(std::string Name = {}, TFieldType DataType = ftUnknown);

    const std::string& Name() const { return FName; }
    void SetName(std::string Value) { FName = std::move(Value); }
    TFieldType DataType() const { return FDataType; }
    // Changes the kind only; the value stays as it is.
    void SetDataType(TFieldType Value) { FDataType = Value; }
    const TVariant& Value() const { return FValue; }
    // Bound := the value is not empty; an unknown kind becomes the value's own (ftString for a text, ...).
    void SetValue(const TVariant& Value);
    bool IsNull() const { return FValue.IsNull() || FValue.IsEmpty(); }
    bool Bound() const { return FBound; }
    void SetBound(bool Value) { FBound = Value; }

    // Typed reads convert the value (the field conversions: EDatabaseError "Parameter 'x' cannot convert a
    // variant of type ...", EConvertError for a text that is no number or date); NULL reads as the empty
    // text, 0 or the zero date. Typed writes set the value, the kind and Bound.
    std::string AsString() const;
    void SetAsString(const std::string& Value);
    std::u16string AsWideString() const;
    void SetAsWideString(std::u16string Value);
    std::int32_t AsInteger() const;
    void SetAsInteger(std::int32_t Value);
    double AsFloat() const;
    void SetAsFloat(double Value);
    double AsCurrency() const;
    void SetAsCurrency(double Value);
    TDateTime AsDate() const;
    void SetAsDate(TDateTime Value);
    TDateTime AsTime() const;
    void SetAsTime(TDateTime Value);
    TDateTime AsDateTime() const;
    void SetAsDateTime(TDateTime Value);
    std::string AsMemo() const { return AsString(); }
    void SetAsMemo(const std::string& Value);
    // The bytes of a BLOB value (a byte array reads as its bytes).
    std::string AsBlob() const;
    void SetAsBlob(const std::string& Value);

    // Takes Field's name, kind and value (Bound as SetValue sets it); a BLOB field's value as its bytes.
    void AssignField(const TField& Field);
    // The value becomes empty (NULL); name, kind and Bound stay.
    void Clear() { FValue = TVariant(); }
    // Name, kind, value and Bound of Source.
    void Assign(const TParam& Source);

private:
    void Store(TVariant Value, TFieldType DataType);

    std::string FName;
    TFieldType FDataType;
    TVariant FValue;
    bool FBound = false;
};

class TParams {
public:
    TParams() = default;
    TParams(const TParams& Other) { Assign(Other); }
    TParams& operator=(const TParams& Other);

    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    bool Empty() const { return FItems.empty(); }
    // The parameter at Index; std::out_of_range outside the list.
    TParam& Items(std::int32_t Index) const;
    TParam& operator[](std::int32_t Index) const { return Items(Index); }

    // Appends a parameter; the reference stays valid until it is removed or the list cleared.
    TParam& CreateParam(TFieldType DataType, const std::string& Name);
    void Clear() { FItems.clear(); }
    // The first parameter named Name in any case; nil when none is.
    TParam* FindParam(std::string_view Name) const;
    // FindParam; EDatabaseError "Parameter '%s' not found" when none is.
    TParam& ParamByName(std::string_view Name) const;
    // Replaces the list by copies of Source's parameters.
    void Assign(const TParams& Source);
    // Every parameter of Source that this list has by name takes Source's kind, value and Bound.
    void AssignValues(const TParams& Source);
    // Same names in the same order with equal kinds and values.
    bool IsEqual(const TParams& Other) const;

    // Scans SQL for parameters: ":name", or ":" followed by a quoted name (":"a b"", ":'a b'"). Texts
    // between single or double quotes are passed over, and "::" stands for one colon. Returns SQL with
    // each parameter replaced by "?" and "::" by ":". With DoCreate, every name not in the list yet is
    // appended, untyped, in the order of first use.
    std::string ParseSQL(std::string_view SQL, bool DoCreate);

private:
    std::vector<std::unique_ptr<TParam>> FItems;
};

}  // namespace host
