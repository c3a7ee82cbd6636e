// The checks of a Paradox table's header and chain of data blocks on arbitrary bytes: never read outside
// them, and a header they accept describes fields that lie inside the record, records that fit their blocks
// and blocks inside the file.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/bde/ParadoxFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    // The bytes stand for the file's first bytes; the file is at least as long, or longer by the first byte's
    // count of kilobytes, so the block check meets both cases.
    const std::string Bytes(reinterpret_cast<const char*>(Data), Size);
    const std::int64_t FileSize = static_cast<std::int64_t>(Size) + (Size > 0 ? Data[0] * 1024 : 0);
    host::TPxHeader Header;
    std::string Why;
    if (!host::CheckPxHeader(Bytes, FileSize, Header, Why)) {
        if (Why.empty()) __builtin_trap();
        return 0;
    }
    int End = 0;
    for (const host::TPxFieldInfo& F : Header.Fields) {
        if (F.Offset != End || F.Bytes <= 0) __builtin_trap();
        End += F.Bytes;
    }
    if (End != Header.RecordSize || Header.HeaderSize > FileSize) __builtin_trap();
    if (Header.HeaderSize + static_cast<std::int64_t>(Header.DataBlocks) * Header.BlockSize > FileSize)
        __builtin_trap();
    // The chain of data blocks, over the bytes there are: refused with a cause, or accepted.
    Why.clear();
    if (!host::CheckPxBlocks(Bytes, Header, Why) && Why.empty()) __builtin_trap();
    return 0;
}
