#pragma once
// The conversions of the typed access to a value held as a variant (a field's, a parameter's): a variant of
// any kind read as an integer, a float, a Boolean, a date-time, a text or bytes. A kind that cannot become
// the one asked for raises EDatabaseError naming the holder ("Field 'x' cannot convert a variant of type
// 8"); a text that is no number, date or Boolean raises the host's conversion error; an integer out of
// range ERangeError.

#include <cstdint>
#include <string>
#include <vector>

#include "host/HostDateTime.h"
#include "host/HostVariant.h"

namespace host {

struct TVariantConvert {
    const char* Kind;                // the holder's kind in messages: "Field", "Parameter"
    const char* KindLower;           // the same inside a sentence
    const std::string& Name;         // the holder's name
    const std::string& DisplayName;  // the name a Boolean error shows

    [[noreturn]] void Fail(const TVariant& V) const;
    std::int64_t ToInt64(const TVariant& V) const;
    double ToDouble(const TVariant& V) const;
    bool ToBoolean(const TVariant& V) const;
    TDateTime ToDateTime(const TVariant& V) const;
    std::string ToString(const TVariant& V) const;
    std::vector<std::uint8_t> ToBytes(const TVariant& V) const;
};

}  // namespace host
