#include "host/HostParams.h"

#include <limits>
#include <stdexcept>

#include "host/HostComponent.h"
#include "host/HostDefs.h"
#include "host/HostField.h"
#include "host/HostVariantConvert.h"
#include "platform/CodePage.h"

namespace host {
namespace {

// The kind an untyped parameter takes from the value it is given.
TFieldType KindOfValue(const TVariant& V) {
    switch (V.VarType()) {
    case varSmallint: case varShortInt: case varByte: return ftSmallint;
    case varWord: return ftWord;
    case varInteger: case varLongWord: return ftInteger;
    case varInt64: case varUInt64: return ftLargeint;
    case varSingle: case varDouble: return ftFloat;
    case varCurrency: return ftCurrency;
    case varDate: return ftDateTime;
    case varBoolean: return ftBoolean;
    case varOleStr: return ftWideString;
    case varString: return ftString;
    case varArray | varByte: return ftBlob;
    default: return ftUnknown;
    }
}

}  // namespace

// ---- TParam --------------------------------------------------------------------------------------------------

TParam::TParam(std::string Name, TFieldType DataType) : FName(std::move(Name)), FDataType(DataType) {}

void TParam::Store(TVariant Value, TFieldType DataType) {
    FValue = std::move(Value);
    FDataType = DataType;
    FBound = true;
}

void TParam::SetValue(const TVariant& Value) {
    if (FDataType == ftUnknown) FDataType = KindOfValue(Value);
    FValue = Value;
    FBound = !Value.IsEmpty();
}

namespace {

TVariantConvert ParamConvert(const TParam& P) { return TVariantConvert{"Parameter", "parameter", P.Name(), P.Name()}; }

}  // namespace

std::string TParam::AsString() const { return IsNull() ? std::string() : ParamConvert(*this).ToString(FValue); }

void TParam::SetAsString(const std::string& Value) { Store(TVariant(Value), ftString); }

std::u16string TParam::AsWideString() const {
    if (IsNull()) return std::u16string();
    if (FValue.Is<std::u16string>()) return FValue.Get<std::u16string>();
    return platform::AnsiToWide(ParamConvert(*this).ToString(FValue));
}

void TParam::SetAsWideString(std::u16string Value) { Store(TVariant(std::move(Value)), ftWideString); }

std::int32_t TParam::AsInteger() const {
    if (IsNull()) return 0;
    const std::int64_t V = ParamConvert(*this).ToInt64(FValue);
    if (V < std::numeric_limits<std::int32_t>::min() || V > std::numeric_limits<std::int32_t>::max())
        throw ERangeError();
    return static_cast<std::int32_t>(V);
}

void TParam::SetAsInteger(std::int32_t Value) { Store(TVariant(Value), ftInteger); }

double TParam::AsFloat() const { return IsNull() ? 0 : ParamConvert(*this).ToDouble(FValue); }

void TParam::SetAsFloat(double Value) { Store(TVariant(Value), ftFloat); }

double TParam::AsCurrency() const { return AsFloat(); }

void TParam::SetAsCurrency(double Value) { Store(TVariant(TVarCurrency{Value}), ftCurrency); }

TDateTime TParam::AsDateTime() const { return IsNull() ? 0 : ParamConvert(*this).ToDateTime(FValue); }

TDateTime TParam::AsDate() const { return AsDateTime(); }

TDateTime TParam::AsTime() const { return AsDateTime(); }

void TParam::SetAsDate(TDateTime Value) { Store(TVariant(TVarDate{Value}), ftDate); }

void TParam::SetAsTime(TDateTime Value) { Store(TVariant(TVarDate{Value}), ftTime); }

void TParam::SetAsDateTime(TDateTime Value) { Store(TVariant(TVarDate{Value}), ftDateTime); }

void TParam::SetAsMemo(const std::string& Value) { Store(TVariant(Value), ftMemo); }

std::string TParam::AsBlob() const {
    if (IsNull()) return std::string();
    if (FValue.Is<std::vector<std::uint8_t>>()) {
        const auto& Bytes = FValue.Get<std::vector<std::uint8_t>>();
        return std::string(Bytes.begin(), Bytes.end());
    }
    return AsString();
}

void TParam::SetAsBlob(const std::string& Value) { Store(TVariant(Value), ftBlob); }

void TParam::AssignField(const TField& Field) {
    TVariant Value = Field.GetAsVariant();
    // A BLOB's bytes travel as a text, as AsBlob and AsMemo give them.
    if (Value.Is<std::vector<std::uint8_t>>()) {
        const auto& Bytes = Value.Get<std::vector<std::uint8_t>>();
        Value = TVariant(std::string(Bytes.begin(), Bytes.end()));
    }
    FName = Field.FieldName();
    FDataType = Field.DataType();
    FValue = std::move(Value);
    FBound = !FValue.IsEmpty();
}

void TParam::Assign(const TParam& Source) {
    FName = Source.FName;
    FDataType = Source.FDataType;
    FValue = Source.FValue;
    FBound = Source.FBound;
}

// ---- TParams -------------------------------------------------------------------------------------------------

TParams& TParams::operator=(const TParams& Other) {
    if (this != &Other) Assign(Other);
    return *this;
}

TParam& TParams::Items(std::int32_t Index) const {
    if (Index < 0 || Index >= Count()) throw std::out_of_range("parameter index out of range");
    return *FItems[static_cast<std::size_t>(Index)];
}

TParam& TParams::CreateParam(TFieldType DataType, const std::string& Name) {
    FItems.push_back(std::make_unique<TParam>(Name, DataType));
    return *FItems.back();
}

TParam* TParams::FindParam(std::string_view Name) const {
    for (const auto& P : FItems)
        if (SameName(P->Name(), Name)) return P.get();
    return nullptr;
}

TParam& TParams::ParamByName(std::string_view Name) const {
    TParam* P = FindParam(Name);
    if (!P) DatabaseErrorFmt("Parameter '%s' not found", {std::string(Name)});
    return *P;
}

void TParams::Assign(const TParams& Source) {
    if (this == &Source) return;
    std::vector<std::unique_ptr<TParam>> Items;
    Items.reserve(Source.FItems.size());
    for (const auto& P : Source.FItems) Items.push_back(std::make_unique<TParam>(*P));
    FItems = std::move(Items);
}

void TParams::AssignValues(const TParams& Source) {
    for (const auto& S : Source.FItems) {
        TParam* P = FindParam(S->Name());
        if (!P || P == S.get()) continue;
        const std::string Name = P->Name();
        P->Assign(*S);
        P->SetName(Name);
    }
}

bool TParams::IsEqual(const TParams& Other) const {
    if (FItems.size() != Other.FItems.size()) return false;
    for (std::size_t I = 0; I < FItems.size(); ++I) {
        const TParam& A = *FItems[I];
        const TParam& B = *Other.FItems[I];
        if (A.Name() != B.Name() || A.DataType() != B.DataType() || !(A.Value() == B.Value())) return false;
    }
    return true;
}

std::string TParams::ParseSQL(std::string_view SQL, bool DoCreate) {
    std::string Out;
    Out.reserve(SQL.size());
    const auto IsNameChar = [](char C) {
        const auto U = static_cast<unsigned char>(C);
        return (U >= '0' && U <= '9') || (U >= 'A' && U <= 'Z') || (U >= 'a' && U <= 'z') || U == '_' || U >= 0x80;
    };
    // The end of the text quoted by SQL[Start] (a doubled quote stays inside), or SQL's end.
    const auto QuotedEnd = [&SQL](std::size_t Start) {
        const char Quote = SQL[Start];
        std::size_t I = Start + 1;
        while (I < SQL.size()) {
            if (SQL[I] != Quote) {
                ++I;
            } else if (I + 1 < SQL.size() && SQL[I + 1] == Quote) {
                I += 2;
            } else {
                return I + 1;
            }
        }
        return I;
    };
    std::size_t I = 0;
    while (I < SQL.size()) {
        const char C = SQL[I];
        if (C == '\'' || C == '"') {
            const std::size_t End = QuotedEnd(I);
            Out.append(SQL.substr(I, End - I));
            I = End;
            continue;
        }
        if (C != ':') {
            Out += C;
            ++I;
            continue;
        }
        if (I + 1 < SQL.size() && SQL[I + 1] == ':') {
            Out += ':';
            I += 2;
            continue;
        }
        std::string Name;
        std::size_t End = I + 1;
        if (End < SQL.size() && (SQL[End] == '"' || SQL[End] == '\'')) {
            const char Quote = SQL[End];
            const std::size_t Close = QuotedEnd(End);
            const std::size_t Inner = Close > End + 1 && SQL[Close - 1] == Quote ? Close - 1 : Close;
            for (std::size_t J = End + 1; J < Inner; ++J) {
                Name += SQL[J];
                if (SQL[J] == Quote) ++J;  // a doubled quote is one quote of the name
            }
            End = Close;
        } else {
            while (End < SQL.size() && IsNameChar(SQL[End])) Name += SQL[End++];
        }
        if (Name.empty()) {
            Out += ':';  // a colon with no name after it is no parameter
            ++I;
            continue;
        }
        Out += '?';
        if (DoCreate && !FindParam(Name)) CreateParam(ftUnknown, Name);
        I = End;
    }
    return Out;
}

}  // namespace host
