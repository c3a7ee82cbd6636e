#pragma once
// The engine's value rules: the storage type two operands meet in, the conversion of a value buffer from
// one storage type into another, and the typed comparison that orders every index and every SQL
// comparison.
//
// A value buffer holds one value in the layout of its storage type (KVRTypes.h): fixed-size types in their
// width, little-endian, at any alignment; CHAR and STRING as Windows-1252 bytes up to a zero byte;
// WIDECHAR and WIDESTRING as UTF-16 code units up to a zero unit; MEMO and WIDEMEMO as their bytes without a
// terminator. Every routine here is told the buffer's size and never reads past it: a text with no
// terminator ends at the end of its buffer.

#include <cstdint>
#include <string>

#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRTypes.h"

// The result of comparing two values. The order of index keys folds it with NULL lowest (CompareTypedValues).
enum TKVRCompareResult : std::uint8_t {
    crEqual = 0,
    crLess = 1,         // the first value is smaller
    crGreater = 2,
    crFirstNull = 3,    // only the first value is NULL
    crSecondNull = 4,
    crBothNull = 5,
};

// The storage type First and Second meet in; stUnknown when they cannot meet. With ForComparison a text
// meeting a date, time or date-time gives the date/time type (the text is parsed); otherwise the text type
// (the date is printed). The rule is not symmetric: see the table in KVRConverts.cpp.
TKVRStorageType GetCommonStorageType(TKVRStorageType First, TKVRStorageType Second, bool ForComparison);

// The data type First and Second meet in: First when the common storage type is First's, else Second when
// it is Second's, else the plain data type of the common storage type.
TKVRDataType GetCommonDataType(TKVRDataType First, TKVRDataType Second, bool ForComparison);

// The width of a fixed-size storage type's value bytes; 0 for texts, memos, BLOBs, bytes and stUnknown.
std::int32_t GetFixedValueSize(TKVRStorageType StorageType);

// Raises Code (30051 or 30052) "Cannot cast from '%s' to '%s'" with the names of From and To.
[[noreturn]] void RaiseCastError(std::int32_t Code, TKVRStorageType From, TKVRStorageType To);

// True when a value of SourceType can be converted into DestType at all (the pair is in the matrix).
bool IsConvertible(TKVRStorageType SourceType, TKVRStorageType DestType);

// Converts the SourceSize bytes at Source from SourceType into a new MemoryManager buffer holding the value
// in DestType; OutSize receives its size (texts include their terminator). Raises 30052 "Cannot cast from
// '%s' to '%s'" when the pair is outside the matrix and 30051 with the same text when the conversion
// fails (a text that does not parse, an overflow, no memory).
TKVRMemBlock ConvertValue(const void* Source, std::int32_t SourceSize, TKVRStorageType SourceType,
                          TKVRStorageType DestType, std::int32_t& OutSize);
// ConvertValue without the size.
TKVRMemBlock ConvertValueBuffer(const void* Source, std::int32_t SourceSize, TKVRStorageType SourceType,
                                TKVRStorageType DestType);

// The same conversions without a result buffer, for the typed accessors of TKVRVariant. DestType of
// ConvertValueTo is a fixed-size type and Dest has GetStorageTypeSize(DestType, 0) bytes. Same errors.
void ConvertValueTo(const void* Source, std::int32_t SourceSize, TKVRStorageType SourceType,
                    TKVRStorageType DestType, void* Dest);
// The value as 8-bit text (DestType stChar or stString) or UTF-16 text (stWideChar or stWideString).
std::string ConvertValueToText(const void* Source, std::int32_t SourceSize, TKVRStorageType SourceType,
                               TKVRStorageType DestType);
std::u16string ConvertValueToWideText(const void* Source, std::int32_t SourceSize, TKVRStorageType SourceType,
                                      TKVRStorageType DestType);

// Compares two value buffers of Size1 and Size2 bytes. NULLs first: crBothNull, crFirstNull, crSecondNull.
// Two buffers of the same non-memo type are compared as they are, without conversion or allocation; other
// pairs meet in GetCommonStorageType(Type1, Type2, True) (stUnknown raises 30044) and are converted there,
// except that a signed integer meets an unsigned one in LARGEINT and a float meets CURRENCY in EXTENDED:
// swapping two operands always reverses the result.
// Texts compare by the pinned collation, case-insensitively with IgnoreCase; Length >= 0 compares only
// that many characters of each text, -1 whole texts. A nil buffer of a non-NULL operand raises 30140;
// a buffer smaller than its fixed-size type raises 39500; BLOB and VARBYTES values raise 30047.
// The type two values of different types are compared in: their common type for comparison, except where
// that type cannot hold both exactly and the result would depend on the order of the operands. A signed
// integer meets an unsigned one in LARGEINT, a float meets CURRENCY in EXTENDED, in either order, so that
// swapping the operands always reverses the result.
TKVRStorageType ComparisonType(TKVRStorageType Type1, TKVRStorageType Type2);

TKVRCompareResult CompareValueBuffers(const void* Buffer1, std::int32_t Size1, const void* Buffer2,
                                      std::int32_t Size2, TKVRStorageType Type1, TKVRStorageType Type2,
                                      bool IsNull1, bool IsNull2, std::int32_t Length, bool IgnoreCase);

// CompareValueBuffers folded to -1, 0, 1 with NULL before every value and equal to NULL: the order of
// index keys.
int CompareTypedValues(const void* Buffer1, std::int32_t Size1, const void* Buffer2, std::int32_t Size2,
                       TKVRStorageType Type1, TKVRStorageType Type2, bool IsNull1, bool IsNull2,
                       std::int32_t Length, bool IgnoreCase);
