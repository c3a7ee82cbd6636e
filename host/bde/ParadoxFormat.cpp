/*
 * Checks a Paradox data file's header and chain of data blocks and decodes field values from raw
 * record bytes. CheckPxHeader fills a TPxHeader from the fixed part and field list, giving each
 * field its width through PxFieldBytes and its offset as the running sum of the widths before it.
 * It rejects any layout whose parts do not fit together. CheckPxBlocks needs a header
 * CheckPxHeader accepted and walks the chain over the whole file. The decoders read a field's
 * bytes at its TPxFieldInfo offset, and DecodePxScalar picks the short, long or double decoder by
 * type.
 */
#include "host/bde/ParadoxFormat.h"

#include <bit>
#include <cstring>

namespace host {
namespace {

// Bytes of the fixed part before the field list.
constexpr std::size_t FieldListAt(int Version) { return Version >= 0x05 ? 0x78 : 0x58; }

// A data block starts with 6 bytes: next block, block number, bytes in use beyond one record.
constexpr int BlockHeaderBytes = 6;

}  // namespace

bool IsPxBlobType(std::uint8_t Type) noexcept {
    return Type == pxfMemo || Type == pxfBlob || Type == pxfFmtMemo || Type == pxfOle || Type == pxfGraphic;
}

int PxFieldBytes(std::uint8_t Type, std::uint8_t SizeByte) noexcept {
    switch (Type) {
        case pxfAlpha:
        // Alpha and Bytes take their declared size; a size of 0 is rejected.
        case pxfBytes: return SizeByte > 0 ? SizeByte : 0;
        case pxfShort: return SizeByte == 2 ? 2 : 0;
        case pxfLogical: return SizeByte == 1 ? 1 : 0;
        case pxfDate:
        case pxfLong:
        case pxfTime:
        case pxfAutoInc: return SizeByte == 4 ? 4 : 0;
        case pxfCurrency:
        case pxfNumber:
        case pxfTimestamp: return SizeByte == 8 ? 8 : 0;
        // For BCD the size byte holds the decimals, up to 32, while the record always takes 17
        // bytes.
        case pxfBCD: return SizeByte <= 32 ? PxBcdBytes : 0;
        case pxfMemo:   // a memo keeps at least one byte of its text in the record
            // A memo needs SizeByte 11 or more, a leader of at least 1 byte; the other BLOB types
            // accept SizeByte 10, a leader of 0.
            return SizeByte > PxBlobInfoBytes ? SizeByte : 0;
        case pxfBlob:
        case pxfFmtMemo:
        case pxfOle:
        case pxfGraphic: return SizeByte >= PxBlobInfoBytes ? SizeByte : 0;
        default: return 0;
    }
}

bool TPxHeader::HasBlobs() const {
    for (const TPxFieldInfo& F : Fields)
        if (IsPxBlobType(F.Type)) return true;
    return false;
}

bool CheckPxHeader(std::string_view Bytes, std::int64_t FileSize, TPxHeader& H, std::string& Why) {
    // Reset first, so a rejected file leaves no fields from an earlier call.
    H = TPxHeader();
    // 0x58 bytes cover every fixed-part read below; the 4.x reads at 0x5C and 0x6A are made only
    // after the field-list check, which needs at least 0x7A bytes.
    if (Bytes.size() < 0x58) {
        Why = "the file is shorter than a table header";
        return false;
    }
    H.RecordSize = PxU16(Bytes, 0x00);
    H.HeaderSize = PxU16(Bytes, 0x02);
    H.FileType = static_cast<unsigned char>(Bytes[0x04]);
    const int BlockKB = static_cast<unsigned char>(Bytes[0x05]);
    H.RecordCount = PxU32(Bytes, 0x06);
    H.DataBlocks = PxU16(Bytes, 0x0C);
    H.FirstBlock = PxU16(Bytes, 0x0E);
    const int FieldCount = PxU16(Bytes, 0x21);
    H.KeyFields = PxU16(Bytes, 0x23);
    H.FileVersion = static_cast<unsigned char>(Bytes[0x39]);
    H.NextAutoInc = static_cast<std::int32_t>(PxU32(Bytes, 0x49));
    if (H.FileType != 0 && H.FileType != 2) {
        Why = "the file is not a table's data file (file type " + std::to_string(H.FileType) + ")";
        return false;
    }
    if (H.FileVersion < 0x03 || H.FileVersion > 0x0C) {
        Why = "unknown file version " + std::to_string(H.FileVersion);
        return false;
    }
    const std::size_t ListAt = FieldListAt(H.FileVersion);
    // Block size byte 1 to 32, that is 1 KB to 32 KB.
    if (FieldCount < 1 || H.RecordSize < 1 || BlockKB < 1 || BlockKB > 32) {
        Why = "the header's field count, record size or block size is out of range";
        return false;
    }
    H.BlockSize = BlockKB * 1024;
    // The header must hold the fixed part and two bytes per field, and must not reach past the end
    // of the file.
    if (H.HeaderSize < static_cast<int>(ListAt + 2 * FieldCount) || H.HeaderSize > FileSize) {
        Why = "the header's size does not hold its field list or lies beyond the end of the file";
        return false;
    }
    // Bytes may be shorter than the header size; only the field list has to be inside it.
    if (Bytes.size() < ListAt + 2 * static_cast<std::size_t>(FieldCount)) {
        Why = "the file is shorter than its header";
        return false;
    }
    if (H.FileVersion >= 0x05) {
        H.Encryption = PxU32(Bytes, 0x5C);
        H.CodePage = PxU16(Bytes, 0x6A);
    } else {
        H.Encryption = PxU32(Bytes, 0x25);
    }
    if (H.KeyFields > FieldCount) {
        Why = "the key has more fields than the table";
        return false;
    }
    int Offset = 0;
    H.Fields.resize(static_cast<std::size_t>(FieldCount));
    // Offsets are running sums: Alpha 10, Long 4 and Number 8 get offsets 0, 10 and 14 and total
    // 22, which must equal RecordSize.
    for (int I = 0; I < FieldCount; ++I) {
        TPxFieldInfo& F = H.Fields[static_cast<std::size_t>(I)];
        F.Type = static_cast<std::uint8_t>(Bytes[ListAt + 2 * I]);
        F.SizeByte = static_cast<std::uint8_t>(Bytes[ListAt + 2 * I + 1]);
        F.Bytes = PxFieldBytes(F.Type, F.SizeByte);
        if (F.Bytes == 0) {
            Why = "field " + std::to_string(I + 1) + " has an unknown type or a size its type cannot have (type " +
                  std::to_string(F.Type) + ", size " + std::to_string(F.SizeByte) + ")";
            return false;
        }
        F.Offset = Offset;
        Offset += F.Bytes;
    }
    if (Offset != H.RecordSize) {
        Why = "the record size " + std::to_string(H.RecordSize) + " is not the sum of the field sizes, " +
              std::to_string(Offset);
        return false;
    }
    // Each block loses its 6-byte header, so a 2048-byte block leaves 2042 bytes for records.
    if (H.RecordSize > H.BlockSize - BlockHeaderBytes) {
        Why = "a record does not fit in a data block";
        return false;
    }
    // 64-bit arithmetic, since 65535 blocks of 32 KB overflow a 32-bit int.
    if (static_cast<std::int64_t>(H.HeaderSize) + static_cast<std::int64_t>(H.DataBlocks) * H.BlockSize > FileSize) {
        Why = "the header counts " + std::to_string(H.DataBlocks) + " data blocks, beyond the end of the file";
        return false;
    }
    // With 2048-byte blocks and 22-byte records a block holds 2042 / 22 = 92 records, so
    // RecordCount may be at most 92 times DataBlocks.
    const std::int64_t PerBlock = (H.BlockSize - BlockHeaderBytes) / H.RecordSize;
    if (H.RecordCount > PerBlock * H.DataBlocks) {
        Why = "the header counts more records than its data blocks hold";
        return false;
    }
    return true;
}

bool CheckPxBlocks(std::string_view File, const TPxHeader& H, std::string& Why) {
    const std::int64_t PerBlock = (H.BlockSize - BlockHeaderBytes) / H.RecordSize;
    // Indexed by the 1-based block number; slot 0 stays unused.
    std::vector<bool> Met(static_cast<std::size_t>(H.DataBlocks) + 1, false);
    std::int64_t Records = 0;
    // A FirstBlock of 0 means an empty chain; since every block may be met only once, the walk
    // ends after at most DataBlocks steps.
    for (int Block = H.FirstBlock; Block != 0;) {
        const std::int64_t At = H.HeaderSize + static_cast<std::int64_t>(Block - 1) * H.BlockSize;
        // The whole block must lie in File, which covers its 6-byte header and its records.
        if (Block < 1 || Block > H.DataBlocks || At + H.BlockSize > static_cast<std::int64_t>(File.size())) {
            Why = "the chain of data blocks names block " + std::to_string(Block) + ", outside the file";
            return false;
        }
        if (Met[static_cast<std::size_t>(Block)]) {
            Why = "the chain of data blocks meets block " + std::to_string(Block) + " twice";
            return false;
        }
        Met[static_cast<std::size_t>(Block)] = true;
        // Read signed: a negative count marks an empty block, which adds no records.
        const auto InUse = static_cast<std::int16_t>(PxU16(File, static_cast<std::size_t>(At) + 4));
        if (InUse >= 0) {
            // With 22-byte records, 44 bytes in use beyond the first record means 3 records; 40 is
            // rejected, as is any count past PerBlock.
            if (InUse % H.RecordSize != 0 || InUse / H.RecordSize + 1 > PerBlock) {
                Why = "data block " + std::to_string(Block) + " says it holds " + std::to_string(InUse) +
                      " bytes beyond its first record, which are no whole records inside the block";
                return false;
            }
            Records += InUse / H.RecordSize + 1;
        }
        // The next block's number is the first u16 of the block.
        Block = PxU16(File, static_cast<std::size_t>(At));
    }
    // Fewer records than the header counts: the missing ones fail as each is read, the others stay readable.
    // More: the header would hide some.
    if (Records > H.RecordCount) {
        Why = "the header counts " + std::to_string(H.RecordCount) + " records, its data blocks hold " +
              std::to_string(Records);
        return false;
    }
    return true;
}

bool IsPxBlank(const std::uint8_t* Field, int Bytes) noexcept {
    for (int I = 0; I < Bytes; ++I)
        if (Field[I] != 0) return false;
    return true;
}

std::int16_t DecodePxShort(const std::uint8_t* P) noexcept {
    // Flipping the top bit restores two's complement: bytes 0x80 0x05 give 5, and 0x7F 0xFB give
    // 0xFFFB, that is -5.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>((P[0] ^ 0x80) << 8 | P[1]));
}

// Bytes 0x80 0x00 0x00 0x01 give 1.
std::int32_t DecodePxLong(const std::uint8_t* P) noexcept {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(P[0] ^ 0x80) << 24 |
                                     static_cast<std::uint32_t>(P[1]) << 16 | static_cast<std::uint32_t>(P[2]) << 8 |
                                     P[3]);
}

double DecodePxDouble(const std::uint8_t* P) noexcept {
    std::uint64_t Bits = 0;
    // The bytes are assembled big-endian.
    for (int I = 0; I < 8; ++I) Bits = Bits << 8 | P[I];
    // Positive values carry the sign bit set; negative ones are stored with every bit inverted.
    Bits = (Bits & 0x8000000000000000ULL) ? Bits ^ 0x8000000000000000ULL : ~Bits;
    return std::bit_cast<double>(Bits);
}

std::string_view DecodePxAlpha(const std::uint8_t* Field, int Bytes) noexcept {
    // A value that fills its field has no zero byte and is taken at full width.
    const void* Zero = std::memchr(Field, 0, static_cast<std::size_t>(Bytes));
    const std::size_t Length = Zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(Zero) - Field)
                                    : static_cast<std::size_t>(Bytes);
    return {reinterpret_cast<const char*>(Field), Length};
}

bool DecodePxScalar(const TPxFieldInfo& F, const std::uint8_t* P, void* Out) noexcept {
    // memcpy lets Out be unaligned; the decoded type's size decides the bytes written: 2, 4 or 8.
    const auto Put = [Out](const auto V) { std::memcpy(Out, &V, sizeof V); };
    switch (F.Type) {
        case pxfShort: Put(DecodePxShort(P)); return true;
        // Any byte other than 0x80 reads as true.
        case pxfLogical: Put(static_cast<std::int16_t>((P[0] ^ 0x80) != 0 ? 1 : 0)); return true;
        case pxfLong:
        case pxfAutoInc:
        case pxfDate:
        case pxfTime: Put(DecodePxLong(P)); return true;
        case pxfNumber:
        case pxfCurrency:
        case pxfTimestamp: Put(DecodePxDouble(P)); return true;
        // Bytes fields are copied raw, F.Bytes long.
        case pxfBytes: std::memcpy(Out, P, static_cast<std::size_t>(F.Bytes)); return true;
        default: return false;
    }
}

TPxBlobRef DecodePxBlobRef(const std::uint8_t* Field, int LeaderBytes) noexcept {
    const std::uint8_t* P = Field + LeaderBytes;
    TPxBlobRef R;
    // The low byte of the little-endian offset word is the index: 0x00003003 gives Index 3 and
    // Offset 0x3000.
    const std::uint32_t Raw = LoadLE32(P);
    R.Index = static_cast<std::uint8_t>(Raw & 0xFF);
    R.Offset = Raw & ~0xFFu;
    R.Length = LoadLE32(P + 4);
    R.Modification = LoadLE16(P + 8);
    return R;
}

}  // namespace host
