#pragma once
// A Paradox table's validity checks: the reader of its validity-check file (.VAL) and the BDE operations the
// migrator reads the checks through.
//
// The .VAL file, versions 0x09 to 0x0B (integers little-endian):
//   header   0x00 change count, 0x01 version, 0x02 number of checks, 0x09 u32 footer position,
//            0x0D u32 position of the referential-integrity part (0: none); the checks start at 0x35
//   a check  0x00 field number - 1, 0x01 picture bytes (with its zero), 0x02 required (non-zero), 0x03 lookup
//            mode, 0x04 u32 lookup, 0x0C u32 minimum, 0x10 u32 maximum, 0x14 u32 default, 0x18 u32 picture:
//            each of those five non-zero when its part follows. From 0x1C the parts present, in the order
//            minimum, maximum, default (each as many bytes as the field takes in a record, in the record's
//            encoding: host/bde/ParadoxFormat.h), the picture, a table lookup (0x50 bytes, the table's name
//            first)
//   footer   u16 number of fields, 4 bytes, a u16 per field, per field its type byte and size byte (as in
//            the table's header), the table's name in 0x4F bytes, the field names each ending in a zero
// After the checks and before the footer may stand the referential-integrity part, which is not read here.
// Pictures and lookups are passed over. Every part must lie inside the file and the checks before the
// footer; the footer's fields must be the table's own.
//
// The operations return 0 for success, bdeEndOfList at the end of the check list, and one code of
// host/HostNativeErrors.h per cause of failure.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/bde/ParadoxFormat.h"

namespace host {

class TParadoxTable;

// ---- the file ----------------------------------------------------------------------------------------------

struct TPxValCheck {
    int FieldNo = 0;   // 1-based
    bool Required = false;
    bool HasMin = false, HasMax = false, HasDefault = false;
    std::string Min, Max, Default;   // in the field's record encoding
    std::string Picture;             // without its zero
    std::string LookupTable;
};

struct TPxValField {
    std::uint8_t Type = 0;
    std::uint8_t SizeByte = 0;
};

struct TPxValFile {
    int Version = 0;
    std::vector<TPxValCheck> Checks;
    std::vector<TPxValField> Fields;
};

// Reads a .VAL file's bytes: 0, or errVChkVersion / errVChkDamaged with Why in words.
std::int32_t ParsePxValFile(std::string_view Bytes, TPxValFile& Val, std::string& Why);

// ---- the BDE operations --------------------------------------------------------------------------------------

// The BDE's logical field types.
enum : std::uint16_t {
    fldUNKNOWN = 0,
    fldZSTRING = 1,
    fldDATE = 2,
    fldBLOB = 3,
    fldBOOL = 4,
    fldINT16 = 5,
    fldINT32 = 6,
    fldFLOAT = 7,
    fldBCD = 8,
    fldBYTES = 9,
    fldTIME = 10,
    fldTIMESTAMP = 11,
    fldUINT16 = 12,
    fldUINT32 = 13,
};

// The logical type of a Paradox field type.
std::uint16_t BdeLogicalType(std::uint8_t PxType) noexcept;

struct TBdeCursorProps {
    std::int32_t Fields = 0;
    std::int32_t ValChecks = 0;
    std::string TableType;   // "PARADOX"
};

// One check in the BDE's logical form. A value buffer holds, by the field's logical type: fldZSTRING the text
// in Windows-1252 ending in a zero; fldDATE an i32 day number (0001-01-01 = 1; negative: today); fldTIME an
// i32 of milliseconds of the day (negative: now); fldTIMESTAMP a double of milliseconds (0001-01-01 00:00 =
// 86400000; 0: now); fldINT16 and fldBOOL an i16; fldINT32 an i32; fldFLOAT a double; fldBYTES the bytes;
// fldBCD and fldBLOB nothing. Numbers are in the machine's byte order.
struct TBdeVChkDesc {
    std::uint16_t FieldNo = 0;   // 1-based
    std::uint16_t Required = 0, HasMin = 0, HasMax = 0, HasDefault = 0;
    std::uint8_t MinValue[256] = {};
    std::uint8_t MaxValue[256] = {};
    std::uint8_t DefaultValue[256] = {};
};

struct TBdeFieldDesc {
    std::uint16_t FieldNo = 0;
    std::string Name;             // Windows-1252
    std::uint16_t FieldType = 0;  // logical
    std::int32_t Units1 = 0;      // characters, bytes or decimals as the header gives them
};

// An open check list: its checks and the position of the next.
struct TBdeVChkList {
    std::vector<TBdeVChkDesc> Checks;
    std::size_t Next = 0;
};

// The cursor properties of an open table: its fields, its checks (reading the .VAL file) and its type.
std::int32_t BdeGetCursorProps(TParadoxTable& Table, TBdeCursorProps& Props);
// Opens the check list of the table TableName in the folder Folder (the database); TableType must be
// "PARADOX". No .VAL file gives an empty list.
std::int32_t BdeOpenVChkList(const std::string& Folder, const std::string& TableName, const std::string& TableType,
                             std::unique_ptr<TBdeVChkList>& List);
// The next check; bdeEndOfList after the last.
std::int32_t BdeGetNextVChk(TBdeVChkList* List, TBdeVChkDesc& Desc);
// Closes the list (a closed or null list is fine).
std::int32_t BdeCloseVChkList(std::unique_ptr<TBdeVChkList>& List);
// Fills Descs (Count entries, at least the table's field count) with the open table's fields.
std::int32_t BdeGetFieldDescs(TParadoxTable& Table, TBdeFieldDesc* Descs, std::int32_t Count);
std::int32_t BdeDateDecode(std::int32_t Date, std::uint16_t& Month, std::uint16_t& Day, std::int16_t& Year);
std::int32_t BdeTimeDecode(std::int32_t Time, std::uint16_t& Hour, std::uint16_t& Minute,
                           std::uint16_t& MilliSeconds);
std::int32_t BdeTimeStampDecode(double TimeStamp, std::int32_t& Date, std::int32_t& Time);

}  // namespace host
