#pragma once
// The host framework's variant: one value of one of the host's kinds, tagged by its type code. Engine values
// convert to and from it (TKVRVariant::SetAsVariant and GetAsVariant), and the dataset framework passes
// field values and locate keys as variants.
//
// Type codes (VarType):
//   0 empty  1 null  2 i16  3 i32  4 single  5 double  6 currency  7 date  8 UTF-16 string  11 Boolean
//   16 i8  17 u8  18 u16  19 u32  20 i64  21 u64  256 8-bit string  0x2011 byte array (varArray | varByte)
//   0x200C variant array (varArray | varVariant): elements that are variants themselves, indexed from a low
//          bound (LowBound .. LowBound + count - 1), as the dataset framework passes the keys of a
//          multi-field Locate

#include <cstdint>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "host/HostErrors.h"

namespace host {

struct TVarEmpty {
    bool operator==(const TVarEmpty&) const = default;
};
struct TVarNull {
    bool operator==(const TVarNull&) const = default;
};
// A currency amount, carried as the amount itself.
struct TVarCurrency {
    double Value = 0;
    bool operator==(const TVarCurrency&) const = default;
};
// A host date-time value: days since 1899-12-30, the time of day as the fraction.
struct TVarDate {
    double Value = 0;
    bool operator==(const TVarDate&) const = default;
};

constexpr std::uint16_t varEmpty = 0;
constexpr std::uint16_t varNull = 1;
constexpr std::uint16_t varSmallint = 2;
constexpr std::uint16_t varInteger = 3;
constexpr std::uint16_t varSingle = 4;
constexpr std::uint16_t varDouble = 5;
constexpr std::uint16_t varCurrency = 6;
constexpr std::uint16_t varDate = 7;
constexpr std::uint16_t varOleStr = 8;
constexpr std::uint16_t varBoolean = 11;
constexpr std::uint16_t varVariant = 12;
constexpr std::uint16_t varShortInt = 16;
constexpr std::uint16_t varByte = 17;
constexpr std::uint16_t varWord = 18;
constexpr std::uint16_t varLongWord = 19;
constexpr std::uint16_t varInt64 = 20;
constexpr std::uint16_t varUInt64 = 21;
constexpr std::uint16_t varString = 256;
constexpr std::uint16_t varArray = 0x2000;

// A variant misused: an array operation on a value that is no array, an index outside the bounds.
class EVariantError : public Exception {
public:
    using Exception::Exception;
};

class TVariant;

// The value of a variant array: Items[0] is the element at index LowBound.
struct TVarArray {
    std::int32_t LowBound = 0;
    std::vector<TVariant> Items;
};
bool operator==(const TVarArray& A, const TVarArray& B);

class TVariant {
public:
    // The alternatives in the order of their type codes above.
    using TValue = std::variant<TVarEmpty, TVarNull, std::int16_t, std::int32_t, float, double, TVarCurrency,
                                TVarDate, std::u16string, bool, std::int8_t, std::uint8_t, std::uint16_t,
                                std::uint32_t, std::int64_t, std::uint64_t, std::string, std::vector<std::uint8_t>,
                                TVarArray>;

    TVariant() = default;
    template <typename T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, TVariant> && std::is_constructible_v<TValue, T>)
    TVariant(T&& V) : FValue(std::forward<T>(V)) {}

    const TValue& Value() const { return FValue; }
    template <typename T>
    bool Is() const { return std::holds_alternative<T>(FValue); }
    template <typename T>
    const T& Get() const { return std::get<T>(FValue); }

    std::uint16_t VarType() const {
        static constexpr std::uint16_t Codes[] = {varEmpty, varNull, varSmallint, varInteger, varSingle,
                                                  varDouble, varCurrency, varDate, varOleStr, varBoolean,
                                                  varShortInt, varByte, varWord, varLongWord, varInt64,
                                                  varUInt64, varString, varArray | varByte,
                                                  varArray | varVariant};
        return Codes[FValue.index()];
    }
    bool IsNull() const { return Is<TVarNull>(); }
    bool IsEmpty() const { return Is<TVarEmpty>(); }

    bool operator==(const TVariant&) const = default;

private:
    TValue FValue;
};

inline bool operator==(const TVarArray& A, const TVarArray& B) { return A.LowBound == B.LowBound && A.Items == B.Items; }

// A variant array of Items, the first at index LowBound.
inline TVariant VarArrayOf(std::vector<TVariant> Items, std::int32_t LowBound = 0) {
    return TVariant(TVarArray{LowBound, std::move(Items)});
}
inline TVariant VarArrayOf(std::initializer_list<TVariant> Items, std::int32_t LowBound = 0) {
    return VarArrayOf(std::vector<TVariant>(Items), LowBound);
}

inline bool VarIsArray(const TVariant& V) { return V.Is<TVarArray>(); }

namespace detail {
inline const TVarArray& ArrayOf(const TVariant& V) {
    if (!VarIsArray(V)) throw EVariantError("Variant is not an array");
    return V.Get<TVarArray>();
}
}  // namespace detail

// The bounds of a variant array's indexes; an empty array has HighBound = LowBound - 1. EVariantError for a
// value that is no array.
inline std::int32_t VarArrayLowBound(const TVariant& V) { return detail::ArrayOf(V).LowBound; }
inline std::int32_t VarArrayHighBound(const TVariant& V) {
    const TVarArray& A = detail::ArrayOf(V);
    return A.LowBound + static_cast<std::int32_t>(A.Items.size()) - 1;
}
// The element at Index (LowBound .. HighBound); EVariantError outside the bounds or for no array.
inline const TVariant& VarArrayGet(const TVariant& V, std::int32_t Index) {
    const TVarArray& A = detail::ArrayOf(V);
    const std::int64_t At = static_cast<std::int64_t>(Index) - A.LowBound;
    if (At < 0 || At >= static_cast<std::int64_t>(A.Items.size()))
        throw EVariantError("Variant or safe array index out of bounds");
    return A.Items[static_cast<std::size_t>(At)];
}

}  // namespace host
