#pragma once
// The engine's two type vocabularies and the table that ties them to SQL names and host field kinds.
//
// Every value, field, parameter and expression carries a declared data type (TKVRDataType, what SQL and
// the components talk about) and a storage type (TKVRStorageType, how its bytes look). Both codes are
// stored in field definitions and value streams, so their numbers never change. The four string kinds
// are numbered differently in the two enumerations; map one onto the other through SQLFieldTypes, never
// by number.
//
// Value bytes of each storage type (integers little-endian):
//   code  type          bytes of a value                               slot in a memory record
//     0   stUnknown     none; no value has it                          raises 30050
//     1   stChar        8-bit (Windows-1252) text, zero-terminated     Size + 1
//     2   stWideChar    UTF-16 text, 16-bit zero terminator           (Size + 1) * 2
//     3   stString      as stChar                                      Size + 1
//     4   stWideString  as stWideChar                                  (Size + 1) * 2
//     5   stShortInt    i8                                             1
//     6   stSmallInt    i16                                            2
//     7   stInteger     i32                                            4
//     8   stLargeInt    i64                                            8
//     9   stByte        u8                                             1
//    10   stWord        u16                                            2
//    11   stCardinal    u32                                            4
//    12   stSingle      IEEE single                                    4
//    13   stDouble      IEEE double (named "FLOAT")                    8
//    14   stExtended    x87 80-bit extended                            10
//    15   stDate        i32 day number (TKVRTimeStamp.Date)            4
//    16   stTime        i32 milliseconds since midnight                4
//    17   stDateTime    TKVRTimeStamp                                  8
//    18   stBlob        raw bytes, kept outside the record             10 (the BLOB reference)
//    19   stMemo        8-bit text, kept outside the record            10
//    20   stWideMemo    UTF-16 text, kept outside the record           10
//    21   stLogical     i16: 0 false, any other true; true written -1  2
//    22   stCurrency    IEEE double holding the amount itself          8
//    23   stBytes       fixed-size bytes                               Size + 1
//    24   stVarBytes    variable-size bytes                            Size + 1

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/HostFieldType.h"

namespace host {
class TField;
}

enum TKVRDataType : std::uint8_t {
    dtUnknown = 0,
    dtChar = 1,
    dtString = 2,
    dtWideChar = 3,
    dtWideString = 4,
    dtShortInt = 5,
    dtSmallInt = 6,
    dtInteger = 7,
    dtLargeInt = 8,
    dtByte = 9,
    dtWord = 10,
    dtCardinal = 11,
    dtAutoInc = 12,
    dtAutoIncShortInt = 13,
    dtAutoIncSmallInt = 14,
    dtAutoIncInteger = 15,
    dtAutoIncLargeInt = 16,
    dtAutoIncByte = 17,
    dtAutoIncWord = 18,
    dtAutoIncCardinal = 19,
    dtSingle = 20,
    dtDouble = 21,
    dtExtended = 22,
    dtLogical = 23,
    dtCurrency = 24,
    dtDate = 25,
    dtTime = 26,
    dtDateTime = 27,
    dtTimeStamp = 28,
    dtBytes = 29,
    dtVarBytes = 30,
    dtBlob = 31,
    dtGraphic = 32,
    dtMemo = 33,
    dtFormattedMemo = 34,
    dtWideMemo = 35,
    dtGuid = 36,
};
constexpr int DataTypeCount = dtGuid + 1;

enum TKVRStorageType : std::uint8_t {
    stUnknown = 0,
    stChar = 1,
    stWideChar = 2,
    stString = 3,
    stWideString = 4,
    stShortInt = 5,
    stSmallInt = 6,
    stInteger = 7,
    stLargeInt = 8,
    stByte = 9,
    stWord = 10,
    stCardinal = 11,
    stSingle = 12,
    stDouble = 13,
    stExtended = 14,
    stDate = 15,
    stTime = 16,
    stDateTime = 17,
    stBlob = 18,
    stMemo = 19,
    stWideMemo = 20,
    stLogical = 21,
    stCurrency = 22,
    stBytes = 23,
    stVarBytes = 24,
};
constexpr int StorageTypeCount = stVarBytes + 1;

// One row of the SQL type table.
struct TSQLFieldType {
    std::string_view Name;        // SQL type name, upper case
    TKVRDataType DataType;
    TKVRStorageType StorageType;
    host::TFieldType FieldType;   // the host dataset framework's kind
};

// The 62 rows of the SQL type table. Every lookup below takes the first row that matches, so the row
// order decides the results (stInteger gives dtInteger, not dtAutoInc; ftWord gives dtWord, not dtByte).
extern const std::array<TSQLFieldType, 62> SQLFieldTypes;

// First-match lookups in SQLFieldTypes.
TKVRStorageType DataTypeToStorageType(TKVRDataType DataType);       // stUnknown when absent
TKVRDataType StorageTypeToDataType(TKVRStorageType StorageType);    // dtUnknown when absent
// Raises EKVRException 30289 "Unknown DataType: '%s'" (the host type's number) when absent.
TKVRDataType FieldTypeToDataType(host::TFieldType FieldType);
host::TFieldType DataTypeToFieldType(TKVRDataType DataType);        // ftUnknown when absent
std::string_view DataTypeName(TKVRDataType DataType);               // "Unknown" when absent
std::string_view StorageTypeName(TKVRStorageType StorageType);      // "Unknown" when absent
// The data type of the first row named Name in any letter case, dtUnknown when no row has that name.
TKVRDataType SQLTypeNameToDataType(std::string_view Name);

// Type predicates.
constexpr bool IsStringStorageType(TKVRStorageType T) { return T >= stChar && T <= stWideString; }
constexpr bool IsWideStringStorageType(TKVRStorageType T) { return T == stWideChar || T == stWideString; }
constexpr bool IsBlobStorageType(TKVRStorageType T) { return T >= stBlob && T <= stWideMemo; }
constexpr bool IsNumericStorageType(TKVRStorageType T) {
    return (T >= stShortInt && T <= stExtended) || T == stCurrency;
}
constexpr bool IsDateTimeStorageType(TKVRStorageType T) { return T >= stDate && T <= stDateTime; }
constexpr bool IsStringDataType(TKVRDataType T) { return (T >= dtChar && T <= dtWideString) || T == dtGuid; }
constexpr bool IsWideStringDataType(TKVRDataType T) { return T == dtWideChar || T == dtWideString; }
constexpr bool IsBlobDataType(TKVRDataType T) { return T >= dtBlob && T <= dtWideMemo; }
constexpr bool IsBytesDataType(TKVRDataType T) { return T == dtBytes || T == dtVarBytes; }
constexpr bool IsAutoincDataType(TKVRDataType T) { return T >= dtAutoInc && T <= dtAutoIncCardinal; }
constexpr bool IsStringOrBytesDataType(TKVRDataType T) {
    return (T >= dtChar && T <= dtWideString) || T == dtBytes || T == dtVarBytes;
}
// The allowed targets of CAST: no bytes, no dtBlob, no dtGraphic, no dtGuid.
constexpr bool IsCastableDataType(TKVRDataType T) {
    return (T >= dtChar && T <= dtTimeStamp) || (T >= dtMemo && T <= dtWideMemo);
}

// Bytes a value of StorageType occupies in a memory record; Size is the declared size of string and
// byte types. Raises EKVRException 30050 "Unknown DataType: '%s'" for stUnknown and codes above 24, and
// 39581 "Invalid size %d for %s" for a negative Size or a slot beyond the 32-bit range (a damaged field
// definition): a slot size never wraps.
std::int32_t GetStorageTypeSize(TKVRStorageType StorageType, std::int32_t Size);

// Copies one value of StorageType at Source into a new MemoryManager block: Dest := the block and
// Size := its size. Texts are measured up to their zero terminator, which is copied too. For stBytes and
// stVarBytes, Size on entry is the number of bytes of the value, and exactly those are copied (a block of
// at least one byte). Raises 30050 for an unknown storage type and 30054 "Cannot copy data into new
// memory" for a negative byte count or a null Source (but for zero bytes); Dest is nil whenever it raises.
void CopyDataToNewMemory(TKVRStorageType StorageType, const void* Source, void*& Dest, std::int32_t& Size);

// The engine's date and time of day, 8 bytes in value buffers, records and keys:
//   offset size field
//      0    4   Date  i32 day number: 0001-01-01 is day 1, 1899-12-30 (host day zero) is day 693594;
//                     KVRNullDate marks "no date"
//      4    4   Time  i32 milliseconds since midnight, 0..86399999
// The day number is the proleptic Gregorian ordinal; host::DateDelta is the day number of 1899-12-30.
struct TKVRTimeStamp {
    std::int32_t Date;
    std::int32_t Time;
};
constexpr std::int32_t KVRNullDate = INT32_MIN;

// Times of day. A TIME value, and the Time of a time stamp, is a time of day of 0..86399999 ms. Files
// written for days before 1899-12-30 may hold there a negative time above minus one day: its magnitude is
// the time of day, and that stored form is kept as it stands.
// Ms reduced modulo a day into 0..86399999.
std::int32_t TimeOfDay(std::int64_t Ms);
// The whole days in Ms, rounded toward minus infinity: Ms = WholeDays(Ms) * 86400000 + TimeOfDay(Ms).
std::int64_t WholeDays(std::int64_t Ms);
// The time of day a stored time stands for: a negative time above minus one day by its magnitude, any
// other time by TimeOfDay.
std::int32_t StoredTimeOfDay(std::int32_t Ms);
// The form in which a value keeps a TIME: Ms itself when it lies less than a day either side of 0 (a time
// of day or the stored negative form), else TimeOfDay(Ms). Both read as the same time of day.
std::int32_t KeptTime(std::int32_t Ms);
// Brings Stamp into the form in which a value keeps it: a time less than a day either side of 0 stays;
// any other carries its whole days into the day number and keeps its time of day, and a stamp of the null
// day (a time without a date) keeps the null day and its time of day. False, with Stamp unchanged, when
// the day number cannot take the carried days (it would leave the 32-bit range or become the null day).
bool KeepTimeStamp(TKVRTimeStamp& Stamp);

// Conversions with the host date-time value (a double: days since 1899-12-30, the time of day as the
// fraction; for days before 1899-12-30 the fraction's magnitude is the time: -1.25 is 1899-12-29 06:00).
// The day conversions raise host::EIntOverflow when the day number leaves the 32-bit range (KVRNullDate
// included) or Value is not finite.
double DateToDateTime(std::int32_t Day);                // Day - 693594
std::int32_t DateTimeToDate(double Value);              // Trunc(Value) + 693594
double TimeToDateTime(std::int32_t Milliseconds);       // Frac(Milliseconds / 86400000)
// Milliseconds of the time of day, |Frac(Value)| * 86400000 rounded half to even; the last half
// millisecond of a day gives 0.
std::int32_t DateTimeToTime(double Value);
// The host value of a time stamp. A negative Time is the signed fraction older files hold for days
// before 1899-12-30 and is added as it stands.
double KVRTimeStampToDateTime(const TKVRTimeStamp& Value);
// The time stamp of a host value; a time that rounds to 24:00 moves to 00:00 of the next day.
TKVRTimeStamp DateTimeToKVRTimeStamp(double Value);

// Strict ISO date and time text: digit groups of exactly 4-2-2 (date), 2-2-2 (time) or 4-2-2-2-2-2
// (date and time), each ended by any one non-digit character or the end of the text; one character may
// follow the last group. A wrong shape returns false; the right shape with an impossible date or time
// raises the host calendar's conversion error. Value is a host date-time value (seconds, no milliseconds).
bool ParseISODate(std::string_view Text, double& Value);
bool ParseISOTime(std::string_view Text, double& Value);
bool ParseISODateTime(std::string_view Text, double& Value);

// Display names of the page types of the database file, indexed by page type code (0..12).
extern const std::array<std::string_view, 13> PageTypeNames;

// SQL LIKE: '%' matches any run of characters (also none), '_' exactly one character. With HasEscape, the
// pattern character after EscapeChar is taken literally; an EscapeChar at the end of the pattern matches
// nothing, and an EscapeChar of '%' or '_' stays a wildcard. IgnoreCase compares characters after upper-
// casing them with the engine's collation. Runs in O(len(Text) * len(Pattern)) time and constant space;
// never raises.
bool MatchLikePattern(std::string_view Text, std::string_view Pattern, bool HasEscape, char EscapeChar,
                      bool IgnoreCase);
bool MatchLikePatternWide(std::u16string_view Text, std::u16string_view Pattern, bool HasEscape,
                          char16_t EscapeChar, bool IgnoreCase);
// The same answers from a plain walk over one pattern character at a time, which the matchers above must
// agree with on every input; for tests.
bool MatchLikePatternPlain(std::string_view Text, std::string_view Pattern, bool HasEscape, char EscapeChar,
                           bool IgnoreCase);
bool MatchLikePatternWidePlain(std::u16string_view Text, std::u16string_view Pattern, bool HasEscape,
                               char16_t EscapeChar, bool IgnoreCase);

// Copies the value of host field Source into Dest, by the first rule that applies:
//   1. Source ftVarBytes: Dest takes Source's variant (a byte array) unless its own variant equals it.
//   2. Source ftLargeint: NULL clears Dest; a TLargeintField Dest takes the 64-bit value; any other Dest is
//      assigned from Source (TField::Assign).
//   3. Both BLOB fields: Dest's BLOB becomes Source's bytes, without the 8-byte graphic header when Source
//      begins with one (u16 1, u16 0x0100, i32 the number of bytes after the header).
//   4. Source ftWideString, Dest a BLOB: Dest's BLOB becomes Source's text, 2 bytes (little-endian) a
//      character, no terminator.
//   5. Dest ftWideString, Source a BLOB: Dest takes Source's bytes read as UTF-16 text (size div 2
//      characters; an odd last byte is dropped).
//   6. Dest a TLargeintField: NULL clears Dest; otherwise Dest takes Source's value read as a 64-bit integer.
//   7. Otherwise Dest is assigned from Source.
// Whatever a field raises passes on; Dest may then hold its old value.
void CopyFieldValue(const host::TField& Source, host::TField& Dest);
