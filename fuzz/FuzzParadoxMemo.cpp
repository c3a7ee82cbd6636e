// The memo-file reader on arbitrary files and record fields: never reads outside the file, and a value it
// hands over has the length the record gives, whole.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "host/bde/ParadoxFormat.h"
#include "host/bde/ParadoxMemo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    // The first byte gives the leader's length, the next leader + 10 bytes the record's field, the rest is
    // the memo file.
    if (Size < 1) return 0;
    const int Leader = Data[0] % 64;
    const std::size_t FieldBytes = static_cast<std::size_t>(Leader) + host::PxBlobInfoBytes;
    if (Size < 1 + FieldBytes) return 0;
    std::uint8_t Field[64 + host::PxBlobInfoBytes];
    std::memcpy(Field, Data + 1, FieldBytes);
    const std::string Memo(reinterpret_cast<const char*>(Data + 1 + FieldBytes), Size - 1 - FieldBytes);
    std::string Value, Why;
    const bool Read = host::ReadPxBlob(Memo, Field, Leader, (Data[0] & 0x40) != 0, Value, Why);
    if (!Read) {
        if (Why.empty()) __builtin_trap();
        return 0;
    }
    if (Value.size() != host::DecodePxBlobRef(Field, Leader).Length) __builtin_trap();
    return 0;
}
