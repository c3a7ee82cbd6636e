#pragma once
// The layout of a Paradox table's data file (.DB): the header this layer checks before pxlib reads the file,
// and the encoding of field values in a record, which this layer decodes itself.
//
// Header (integers little-endian; offsets of the fixed part):
//   0x00 u16 record size          0x02 u16 header size          0x04 u8 file type (0 keyed, 2 unkeyed data file)
//   0x05 u8 block size / 1 KB     0x06 u32 record count         0x0C u16 data blocks in the file
//   0x0E u16 the first data block of the chain (1-based; 0 for none)
//   0x21 u16 field count          0x23 u16 key-field count      0x25 u32 encryption (versions 3.x)
//   0x39 u8 file version (0x03 3.0, 0x04 3.5, 0x05..0x09 4.x, 0x0A/0x0B 5.x, 0x0C 7.x)
//   0x49 u32 the next AUTOINC value
//   versions 4.x and later only: 0x5C u32 encryption, 0x6A u16 code page; their field list starts at 0x78,
//   that of 3.x files at 0x58: per field a type byte and a size byte.
// A record holds its fields one after the other; a record size other than the sum of the field sizes, or
// data blocks beyond the end of the file, mark a damaged file.
//
// Data blocks (block n at header size + (n - 1) * block size) are chained: each starts with u16 the next
// block's number (0 after the last), u16 a block number, and i16 the bytes in use beyond one record (negative
// for an empty block); the records follow. An encrypted table's blocks are encrypted whole.
//
// Record encoding: a field whose bytes are all zero is blank, NULL whatever its type. Alpha: the bytes up to
// the first zero. Short, Long, AutoInc, Date, Time: big-endian two's complement with the sign bit flipped.
// Number, Currency, Timestamp: a big-endian double, positive values with the sign bit flipped, negative ones
// with every bit inverted. Logical: 0x80 false, 0x81 true. Date: days with 0001-01-01 = 1. Time: milliseconds
// of the day. Timestamp: milliseconds with 0001-01-01 00:00 = 86400000. A BLOB field: the leader (the first
// bytes of the value), then little-endian u32 memo-file offset (its low byte an index), u32 length and u16
// modification number.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"

namespace host {

// Field types, as the header numbers them.
enum TPxFieldType : std::uint8_t {
    pxfAlpha = 0x01,
    pxfDate = 0x02,
    pxfShort = 0x03,
    pxfLong = 0x04,
    pxfCurrency = 0x05,
    pxfNumber = 0x06,
    pxfLogical = 0x09,
    pxfMemo = 0x0C,
    pxfBlob = 0x0D,
    pxfFmtMemo = 0x0E,
    pxfOle = 0x0F,
    pxfGraphic = 0x10,
    pxfTime = 0x14,
    pxfTimestamp = 0x15,
    pxfAutoInc = 0x16,
    pxfBCD = 0x17,
    pxfBytes = 0x18,
};

// The bytes one BCD value takes in a record, whatever its declared decimals.
constexpr int PxBcdBytes = 17;
// The bytes after a BLOB field's leader: offset, length, modification number.
constexpr int PxBlobInfoBytes = 10;

// True for the types stored in the memo file.
bool IsPxBlobType(std::uint8_t Type) noexcept;

// The bytes a field of Type with header size byte SizeByte takes in a record; 0 when the type is unknown or
// the size does not suit it (a fixed-size type with another size, an Alpha of 0 bytes, a BLOB whose leader
// leaves no room for its information).
int PxFieldBytes(std::uint8_t Type, std::uint8_t SizeByte) noexcept;

struct TPxFieldInfo {
    std::uint8_t Type = 0;
    std::uint8_t SizeByte = 0;   // as in the header: BCD's decimals, a BLOB's leader + 10
    int Bytes = 0;               // in the record
    int Offset = 0;              // in the record
    // A BLOB field's leader bytes.
    int LeaderBytes() const { return Bytes - PxBlobInfoBytes; }
};

struct TPxHeader {
    int RecordSize = 0;
    int HeaderSize = 0;
    int FileType = 0;
    int BlockSize = 0;
    std::int64_t RecordCount = 0;
    int DataBlocks = 0;
    int FirstBlock = 0;
    int KeyFields = 0;
    int FileVersion = 0;
    int CodePage = 0;           // 0 for 3.x files, which name none
    std::uint32_t Encryption = 0;
    std::int32_t NextAutoInc = 0;
    std::vector<TPxFieldInfo> Fields;

    bool Encrypted() const { return Encryption != 0; }
    bool HasBlobs() const;
};

// Checks the first bytes of a data file (at least the whole field list; the header's size is enough)
// against the layout and the file's size. False, with Why in words, for a file that is not a Paradox data
// file or is damaged.
bool CheckPxHeader(std::string_view Bytes, std::int64_t FileSize, TPxHeader& Header, std::string& Why);

// Checks the chain of data blocks of a whole data file whose header CheckPxHeader accepted (not encrypted):
// every block of the chain inside the file and met once, its bytes in use a whole number of records that fit
// the block, and the records of the chain no more than the header counts (fewer fail one by one as they are
// read). False, with Why, otherwise.
bool CheckPxBlocks(std::string_view File, const TPxHeader& Header, std::string& Why);

// The little-endian integers of the layouts' own fields (the header, the memo file, the validity-check
// file), at At of Bytes, which the caller has checked to hold them.
inline std::uint16_t PxU16(std::string_view Bytes, std::size_t At) noexcept {
    return LoadLE16(reinterpret_cast<const std::uint8_t*>(Bytes.data() + At));
}
inline std::uint32_t PxU32(std::string_view Bytes, std::size_t At) noexcept {
    return LoadLE32(reinterpret_cast<const std::uint8_t*>(Bytes.data() + At));
}

// ---- values ------------------------------------------------------------------------------------------------

bool IsPxBlank(const std::uint8_t* Field, int Bytes) noexcept;
std::int16_t DecodePxShort(const std::uint8_t* Field) noexcept;
std::int32_t DecodePxLong(const std::uint8_t* Field) noexcept;
double DecodePxDouble(const std::uint8_t* Field) noexcept;
// The Alpha bytes up to the first zero, at most Bytes.
std::string_view DecodePxAlpha(const std::uint8_t* Field, int Bytes) noexcept;

// The value of a non-blank field of the number, date, time, Logical and Bytes types in its native form,
// which the host's fields and the BDE's check buffers share: Short and Logical (0/1) i16; Long, AutoInc, Date
// and Time i32; Number, Currency and Timestamp double; Bytes its bytes. Out takes at least F.Bytes bytes.
// False, with Out untouched, for the other types (Alpha, BCD, the BLOBs).
bool DecodePxScalar(const TPxFieldInfo& F, const std::uint8_t* Field, void* Out) noexcept;

// A BLOB field's information after its leader.
struct TPxBlobRef {
    std::uint32_t Offset = 0;   // of the memo-file block, its low byte cleared
    std::uint8_t Index = 0;     // 0xFF: a type 02 block; else the entry in a type 03 block
    std::uint32_t Length = 0;
    std::uint16_t Modification = 0;
};
TPxBlobRef DecodePxBlobRef(const std::uint8_t* Field, int LeaderBytes) noexcept;

}  // namespace host
