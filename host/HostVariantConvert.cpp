#include "host/HostVariantConvert.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "host/HostDateTime.h"
#include "host/HostDefs.h"
#include "host/HostFormat.h"
#include "host/HostNumbers.h"
#include "platform/CodePage.h"

namespace host {
namespace {

// A double that an integer kind takes: rounded half to even; ERangeError beyond 64 bits.
std::int64_t RoundToInt64(long double X) {
    // The bounds are -2^63 and 2^63, both exact in long double, so 2^63 itself fails while -2^63
    // passes; NaN and infinities fail before Round is reached.
    if (!std::isfinite(X) || X >= 9223372036854775808.0L || X < -9223372036854775808.0L) throw ERangeError();
    return Round(X);
}

}  // namespace

[[noreturn]] void TVariantConvert::Fail(const TVariant& V) const {
    throw EDatabaseError(std::string(Kind) + " '" + Name + "' cannot convert a variant of type " +
                         std::to_string(V.VarType()));
}

std::int64_t TVariantConvert::ToInt64(const TVariant& V) const {
    return std::visit(
        [&](const auto& X) -> std::int64_t {
            using T = std::decay_t<decltype(X)>;
            if constexpr (std::is_same_v<T, bool>) {
                return X ? 1 : 0;
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                // Values above INT64_MAX would wrap in the cast, so they raise ERangeError; 2^63 -
                // 1 still passes.
                if (X > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw ERangeError();
                return static_cast<std::int64_t>(X);
            } else if constexpr (std::is_integral_v<T>) {
                // Any other integer kind, signed or a narrower unsigned one, fits in 64 signed
                // bits and widens unchanged.
                return X;
            } else if constexpr (std::is_floating_point_v<T>) {
                // Fractions round through RoundToInt64, so 2.5 gives 2 and 3.5 gives 4.
                return RoundToInt64(X);
            } else if constexpr (std::is_same_v<T, TVarCurrency> || std::is_same_v<T, TVarDate>) {
                return RoundToInt64(X.Value);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return StrToInt64(X);
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                // Wide text is narrowed to ANSI first, so both text kinds follow StrToInt64's
                // rules.
                return StrToInt64(platform::WideToAnsi(X));
            } else {
                // Fail is [[noreturn]], so this branch needs no value for the lambda's int64
                // result.
                Fail(V);
            }
        },
        V.Value());
}

double TVariantConvert::ToDouble(const TVariant& V) const {
    return std::visit(
        [&](const auto& X) -> double {
            using T = std::decay_t<decltype(X)>;
            if constexpr (std::is_same_v<T, bool>) {
                return X ? 1 : 0;
            } else if constexpr (std::is_arithmetic_v<T>) {
                // Every remaining arithmetic kind, 64-bit integers included, is cast directly;
                // bool is arithmetic too, which is why it was taken first.
                return static_cast<double>(X);
            } else if constexpr (std::is_same_v<T, TVarCurrency> || std::is_same_v<T, TVarDate>) {
                return X.Value;
            } else if constexpr (std::is_same_v<T, std::string>) {
                return StrToFloat(X);
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                return StrToFloat(platform::WideToAnsi(X));
            } else {
                Fail(V);
            }
        },
        V.Value());
}

bool TVariantConvert::ToBoolean(const TVariant& V) const {
    if (V.Is<bool>()) return V.Get<bool>();
    if (V.Is<std::string>() || V.Is<std::u16string>()) {
        const std::string Text = V.Is<std::string>() ? V.Get<std::string>()
                                                      : platform::WideToAnsi(V.Get<std::u16string>());
        // "True" / "False" or their beginning, in any case.
        const auto Begins = [&](std::string_view Word) {
            // Text must be non-empty, no longer than Word, and equal to Word's prefix of its
            // length without regard to case: "t", "TR" and "true" give True, while "" and "trues"
            // match neither.
            return !Text.empty() && Text.size() <= Word.size() && SameName(Text, Word.substr(0, Text.size()));
        };
        if (Begins("True")) return true;
        if (Begins("False")) return false;
        throw EConvertError("'" + Text + "' is not a valid boolean value for " + std::string(KindLower) + " '" + DisplayName + "'");
    }
    return ToDouble(V) != 0;
}

TDateTime TVariantConvert::ToDateTime(const TVariant& V) const {
    if (V.Is<TVarDate>()) return V.Get<TVarDate>().Value;
    if (V.Is<std::string>()) return StrToDateTime(V.Get<std::string>());
    if (V.Is<std::u16string>()) return StrToDateTime(platform::WideToAnsi(V.Get<std::u16string>()));
    if (V.Is<bool>()) Fail(V);
    // Other numeric kinds give their double as the date-time value.
    return ToDouble(V);
}

std::string TVariantConvert::ToString(const TVariant& V) const {
    return std::visit(
        [&](const auto& X) -> std::string {
            using T = std::decay_t<decltype(X)>;
            if constexpr (std::is_same_v<T, bool>) {
                // These spellings are ones ToBoolean reads back.
                return X ? "True" : "False";
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                // std::to_string keeps the full unsigned range, which the int64 cast below would
                // wrap above INT64_MAX.
                return std::to_string(X);
            } else if constexpr (std::is_integral_v<T>) {
                return IntToStr(static_cast<std::int64_t>(X));
            } else if constexpr (std::is_floating_point_v<T>) {
                return FloatToStr(X);
            } else if constexpr (std::is_same_v<T, TVarCurrency>) {
                return CurrToStr(X.Value);
            } else if constexpr (std::is_same_v<T, TVarDate>) {
                return DateTimeToStr(X.Value);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return X;
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                return platform::WideToAnsi(X);
            } else {
                Fail(V);
            }
        },
        V.Value());
}

std::vector<std::uint8_t> TVariantConvert::ToBytes(const TVariant& V) const {
    using TBytes = std::vector<std::uint8_t>;
    if (V.Is<TBytes>()) return V.Get<TBytes>();
    if (V.Is<std::string>()) {
        const std::string& S = V.Get<std::string>();
        // A narrow text gives its bytes as stored, zero bytes included; wide text and every other
        // kind reach Fail.
        return TBytes(S.begin(), S.end());
    }
    Fail(V);
}

}  // namespace host
