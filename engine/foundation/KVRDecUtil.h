#pragma once
// Helpers shared by the cipher and hash classes (byte order, rotations, wiping) and the text encodings
// that turn binary data into text and back.
//
// Text encodings, each registered under its identifier:
//   id     name                      behaviour
//   1      "copy Input to Output"    both directions copy the bytes unchanged
//   16     "Hexadecimal"             refuses: "Not Implemented 2"
//   1016   "Hexadecimal lowercase"   refuses: "Not implemented 3"
//   4196   "MIME Base 64"            Base64 with the alphabet A-Z a-z 0-9 + / and "=" as the pad
//   21845  "UU Coding"               refuses: "Not implemented 5"
//   22616  "XX Coding"               refuses: "Not implemented 6"
// Identifier -1 means the default format, 1.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/foundation/KVRByteOrder.h"
#include "host/HostErrors.h"

namespace KVRDec {

using ::LoadBE32;
using ::LoadLE32;
using ::StoreBE32;
using ::StoreLE32;
inline std::uint32_t Rol(std::uint32_t V, int N) noexcept { return std::rotl(V, N); }
inline std::uint32_t Ror(std::uint32_t V, int N) noexcept { return std::rotr(V, N); }

// Overwrites Size bytes at P with zeros in a way the compiler may not drop as a dead store: used for
// key material, digests and plain copies before their memory is released.
void SecureZero(void* P, std::size_t Size) noexcept;
// Overwrites Size bytes at P with Value; not dropped as a dead store either.
void SecureFill(void* P, std::size_t Size, std::uint8_t Value) noexcept;

}  // namespace KVRDec

// Raised by the text encodings (unknown identifier, input that a format cannot take).
class EStringFormat : public host::Exception {
public:
    using host::Exception::Exception;
};

// The base format: copies the bytes unchanged in both directions. Formats are used through their class
// operations only (no state); the registry hands out the one object of each class.
class TStringFormat {
public:
    virtual ~TStringFormat() = default;
    // The binary bytes that Text stands for.
    virtual std::string DecodeText(std::string_view Text) const;
    // The text form of Data.
    virtual std::string EncodeText(std::string_view Data) const;
    virtual const char* FormatName() const { return "copy Input to Output"; }
    virtual std::int32_t FormatId() const { return 1; }
    // Whether Data can be converted; ToText is the direction (binary to text when true).
    virtual bool IsValidInput(std::string_view Data, bool ToText) const;
};

// Hexadecimal: registered, refuses every conversion.
class TStringFormat_HEX : public TStringFormat {
public:
    std::string DecodeText(std::string_view Text) const override;
    std::string EncodeText(std::string_view Data) const override;
    const char* FormatName() const override { return "Hexadecimal"; }
    std::int32_t FormatId() const override { return 16; }
    bool IsValidInput(std::string_view Data, bool ToText) const override;
    // The alphabet of the encoding; raises host::Exception "Not Implemented 2" for this class.
    virtual const char* CharTable() const;
};

class TStringFormat_HEXL : public TStringFormat_HEX {
public:
    const char* FormatName() const override { return "Hexadecimal lowercase"; }
    std::int32_t FormatId() const override { return 1016; }
    const char* CharTable() const override;  // raises "Not implemented 3"
};

// Base64 (RFC 4648 section 4). EncodeText writes no line breaks; DecodeText is lenient: characters outside
// the alphabet (line breaks, blanks) are skipped, missing "=" padding is tolerated, the first "=" ends the
// data, and it never fails. A final group of 2 or 3 characters gives 1 or 2 bytes; a lone one gives none.
class TStringFormat_MIME64 : public TStringFormat_HEX {
public:
    std::string DecodeText(std::string_view Text) const override;
    std::string EncodeText(std::string_view Data) const override;
    const char* FormatName() const override { return "MIME Base 64"; }
    std::int32_t FormatId() const override { return 4196; }
    bool IsValidInput(std::string_view Data, bool ToText) const override;
    const char* CharTable() const override;
};

// UU and XX coding: registered, refuse every conversion.
class TStringFormat_UU : public TStringFormat {
public:
    std::string DecodeText(std::string_view Text) const override;
    std::string EncodeText(std::string_view Data) const override;
    const char* FormatName() const override { return "UU Coding"; }
    std::int32_t FormatId() const override { return 21845; }
    bool IsValidInput(std::string_view Data, bool ToText) const override;
    virtual const char* CharTable() const;  // raises "Not implemented 5"
};

class TStringFormat_XX : public TStringFormat_UU {
public:
    const char* FormatName() const override { return "XX Coding"; }
    std::int32_t FormatId() const override { return 22616; }
    const char* CharTable() const override;  // raises "Not implemented 6"
};

// The registered format with identifier Id (-1 is the default, 1). Raises EStringFormat
// "String Format \"%d\" not exists." for an unknown identifier.
const TStringFormat& StringFormat(std::int32_t Id);

// Converts Data to text with the format of Id. Raises EStringFormat "Input is not an valid %s Format." when
// the format refuses the input.
std::string ConvertToText(std::string_view Data, std::int32_t Id);
// Converts Text to binary with the format of Id. Raises EStringFormat "Input can not be convert to %s
// Format." when the format refuses the input.
std::string ConvertFromText(std::string_view Text, std::int32_t Id);
