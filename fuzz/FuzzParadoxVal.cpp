// The validity-check file reader on arbitrary bytes: never reads outside them, and the checks it accepts
// name fields of its footer and hold values of their fields' sizes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/bde/ParadoxChecks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    host::TPxValFile Val;
    std::string Why;
    const std::int32_t R =
        host::ParsePxValFile(std::string_view(reinterpret_cast<const char*>(Data), Size), Val, Why);
    if (R != 0) {
        if (Why.empty()) __builtin_trap();
        return 0;
    }
    for (const host::TPxValCheck& C : Val.Checks) {
        if (C.FieldNo < 1 || C.FieldNo > static_cast<int>(Val.Fields.size())) __builtin_trap();
        const host::TPxValField& F = Val.Fields[static_cast<std::size_t>(C.FieldNo - 1)];
        const auto Bytes = static_cast<std::size_t>(host::PxFieldBytes(F.Type, F.SizeByte));
        if ((C.HasMin && C.Min.size() != Bytes) || (C.HasMax && C.Max.size() != Bytes) ||
            (C.HasDefault && C.Default.size() != Bytes))
            __builtin_trap();
    }
    return 0;
}
