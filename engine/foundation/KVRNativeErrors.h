#pragma once
// The one catalogue of the engine's native error codes. Each constant is the code of one raise site (or a
// few sites that report the same fault); the comment holds the message text raised with it.
//
// Codes are the system's own and never change: stored logs and callers test them (30445 makes the database
// component ask for the password again). Checks that have no code among those (a
// damaged length, a refused size) take theirs from the reserved range 39000-39999, split by unit:
//   39000 allocator   39100 streams, containers   39200 compressed BLOBs   39300 PPM
//   39400 ciphers     39500 types, values, text   39600 page cache         39700 database file
//   39800 page manager, free-space maps            39900 internal and system files
// Those hundreds are all assigned; later units and later checks take theirs from 37000-38999:
//   37000 types, values, conversions   37100 page cache   37200 database file, disk page manager
//   37300 free-space maps   37400 schema definitions   37500 B-trees   37600 page-number maps
//   37700 engine-neutral tables, databases, cursors and sessions   37800 SQL lexer
//   37900 SQL expressions and their parser   38000 SQL built-in functions   38050 filters and index ranges
//   38100 field, index and constraint managers, record bitmaps and the B-tree record index
//   38200 scan planning and filtered navigation   38300 record pages, disk BLOBs and the local BLOB stream
//   38400 table and record locks   38500 the MEMORY and TEMP databases   38600 disk tables and databases
//   38700 the local session, the registry of open databases and the local cursor
// and from 36000-36999, likewise one hundred per unit (no code of the system lies there):
//   36000 sessions and the database component   36100 dataset binding, filters and values
//   36200 definitions and the table component   36300 import, copy, restructure and repair
//   36400 the query component and its SQL processor
// and from 38800-38899: the SQL statements; 38900-38999: the operators that join, combine and group rows.
//
// Keep the sections in this order and add new codes inside the section of the unit that raises them.

#include <cstdint>

// ---- KVRMemory: the guarded allocator ----------------------------------------------------------------
constexpr std::int32_t errFreeInvalidPointer = 30001;      // "Invalid pointer"
constexpr std::int32_t errReallocInvalidPointer = 30002;   // "Invalid pointer" (wrapped in 30014)
constexpr std::int32_t errMemSizeInvalidPointer = 30005;   // "Invalid pointer"
constexpr std::int32_t errReallocFailed = 30014;           // "ReallocMem error: %s"
constexpr std::int32_t errGetMemFailed = 30015;            // "GetMem error: %s"
constexpr std::int32_t errMemoryOverrun = 30137;           // "Memory overrun detected"
constexpr std::int32_t errFreeFailed = 30138;              // "FreeAndNillMem error: %s"
constexpr std::int32_t errGetMemZeroSize = 30286;          // "Cannot allocate 0 bytes"
constexpr std::int32_t errGetMemUnknownMethod = 30340;     // "Unknown GetMem method type: %d" (never raised:
                                                           // every block comes from the heap)

// ---- KVRStream: streams and temporary files -------------------------------------------------------------
constexpr std::int32_t errFileCreate = 10104;               // "Cannot create file. FileName = %s"
constexpr std::int32_t errFileOpen = 10105;                 // "Cannot open file. FileName = %s, Mode = %d"
constexpr std::int32_t errSaveReadShort = 10146;            // (stream read message) SaveToStream
constexpr std::int32_t errSaveWriteShort = 10147;           // (stream write message) SaveToStream
constexpr std::int32_t errLoadReadShort = 10148;            // (stream read message) LoadFromStreamRange
constexpr std::int32_t errLoadWriteShort = 10149;           // (stream write message) LoadFromStreamRange
constexpr std::int32_t errSaveBlockSizeZero = 10418;        // "Stream block size = 0 is not allowed"
constexpr std::int32_t errLoadBlockSizeZero = 10419;        // "Stream block size = 0 is not allowed"
constexpr std::int32_t errStreamRangeInvalid = 39101;       // "Invalid stream range. Offset = %d, Count = %d"
constexpr std::int32_t errMemoryStreamSizeInvalid = 39102;  // "Invalid memory stream size = %d"
constexpr std::int32_t errFileStreamSizeInvalid = 39103;    // "Invalid file stream size = %d"

// ---- KVRTypesRoutines: containers and scan conditions ----------------------------------------------------
constexpr std::int32_t errScanConditionInvalid = 10388;     // "Invalid scan condition - indexID = %d, count = %d"
constexpr std::int32_t errGetBitInvalid = 10394;            // "Invalid bit no = %d, number of bits = %d"
constexpr std::int32_t errSetBitInvalid = 10395;            // "Invalid bit no = %d, number of bits = %d"
constexpr std::int32_t errBitsWriteCount = 10398;           // (stream write message) bit count
constexpr std::int32_t errBitsNilBuffer = 10399;            // "Nil pointer occured"
constexpr std::int32_t errBitsWriteBits = 10400;            // (stream write message) bit bytes
constexpr std::int32_t errBitsReadCount = 10401;            // (stream read message) bit count
constexpr std::int32_t errBitsReadBits = 10402;             // (stream read message) bit bytes
constexpr std::int32_t errScanConditionDeleteRange = 10413; // "Invalid item number - ItemNo = %d, ItemCount = %d"
constexpr std::int32_t errScanConditionDeleteNil = 10414;   // "Nil pointer occured"
constexpr std::int32_t errBitsReadSetCount = 10426;         // (stream read message) set-bit count; also
                                                            // "Invalid set bit count = %d, counted = %d"
constexpr std::int32_t errBitsWriteSetCount = 10427;        // (stream write message) set-bit count
constexpr std::int32_t errNthSetBitInvalid = 10428;         // "Invalid set bit no = %d, number of set bits = %d"
constexpr std::int32_t errSetBitRankInvalid = 10429;        // "Invalid bit no = %d, number of bits = %d"
constexpr std::int32_t errIntegerArrayDeleteRange = 39150;  // "Invalid item number - ItemNo = %d, ItemCount = %d"
constexpr std::int32_t errBitsSizeInvalid = 39151;          // "Invalid number of bits = %d"
constexpr std::int32_t errIntegerArrayCountInvalid = 39152; // "Invalid item count = %d"
constexpr std::int32_t errBitsLoadCountInvalid = 39153;     // "Invalid number of bits = %d" (stream)
constexpr std::int32_t errKeyPathDepthsDiffer = 20051;      // "Invalid index key path"
constexpr std::int32_t errKeyPathPagesDiffer = 20052;       // "Invalid index key path"
constexpr std::int32_t errKeyPathTooDeep = 39154;           // "Index key path too deep: more than %d levels"
constexpr std::int32_t errPositionNumberInvalid = 39155;    // "Invalid index position number %d for base %d"

// ---- KVRCompression: compressed BLOB stream, zlib, bzip2, CRC-32 -----------------------------------------
constexpr std::int32_t errBlobLoadPosition = 10080;        // (position message) loading the block headers
constexpr std::int32_t errBlobPlainTooShort = 10081;       // "Stream size = %d too small. Should be at least = %d"
constexpr std::int32_t errBlobHeadersTruncated = 10082;    // "Stream size = %d too small. Should be at least = %d"
constexpr std::int32_t errBlobNextHeaderPosition = 10083;  // (position message) the next header
constexpr std::int32_t errBlobCompressFailed = 10085;      // "Compress buffer failed. CompAlg = %d, CompMode = %d,
                                                           //  InSize = %d, OutSize = %d"
constexpr std::int32_t errBlobReadCompressed = 10086;      // (stream read message) compressed bytes of a block
constexpr std::int32_t errBlobDecompressFailed = 10087;    // "Decompress buffer failed. CompAlg = %d, InSize = %d,
                                                           //  OutSize = %d"
constexpr std::int32_t errBlobDecompressSize = 10088;      // "Decompress buffer failed. UncompSize = %d,
                                                           //  Header.UncompSize = %d"
constexpr std::int32_t errBlobCrcMismatch = 10089;         // "Decompress buffer failed. CheckSum = %d, Header.Crc32 = %d"
constexpr std::int32_t errBlobReadSize = 10090;            // "Cannot read from stream. ReadSize = %d"
constexpr std::int32_t errBlobExtendPosition = 10091;      // "Invalid stream position = %d. Should be = %d"
constexpr std::int32_t errBlobExtendSize = 10092;          // "Invalid stream size = %d. Should be = %d"
constexpr std::int32_t errBlobShrinkSize = 10093;          // "Invalid stream size = %d. Should be = %d"
constexpr std::int32_t errBlobShrinkPosition = 10094;      // (position message) the new last block
constexpr std::int32_t errBlobShrinkWriteHeader = 10095;   // "Error writing to stream"
constexpr std::int32_t errBlobShrinkWriteData = 10096;     // "Error writing to stream"
constexpr std::int32_t errBlobExtensionWrite = 10097;      // (stream write message) zero extension
constexpr std::int32_t errBlobExtensionInvalid = 10098;    // "Invalid extension size. NewSize = %d, UncompressedSize = %d,
                                                           //  ExtensionSize = %d"
constexpr std::int32_t errBlobWritePosition = 10099;       // (position message) writing a block
constexpr std::int32_t errBlobWriteHeader = 10100;         // (stream write message) a block header
constexpr std::int32_t errBlobWriteData = 10101;           // (stream write message) a block's compressed bytes
constexpr std::int32_t errBlobAppendPosition = 10102;      // (position message) appending blocks
constexpr std::int32_t errBlobCreatePosition = 10103;      // (position message) opening the BLOB
constexpr std::int32_t errBlobHeaderInvalid = 39200;       // "Invalid block header. Block = %d, CompressedSize = %d,
                                                           //  UncompressedSize = %d, NextOffset = %d"
constexpr std::int32_t errBlobBlockSizeInvalid = 39201;    // "Invalid block size = %d"
constexpr std::int32_t errBlobSizeMismatch = 39202;        // "Invalid BLOB size = %d. Should be = %d"
constexpr std::int32_t errBlobBlockCountInvalid = 39203;   // "Invalid block count = %d"
constexpr std::int32_t errBlobSizeInvalid = 39204;         // "Invalid BLOB size = %d"

// ---- KVRPPM: the PPM codec ---------------------------------------------------------------------------

// ---- KVRCipher, KVRSecurity: ciphers, hashes, text encodings ---------------------------------------------
constexpr std::int32_t errInvalidCipherAlgorithm = 39400;  // "Unknown cipher algorithm: %d"

// ---- KVRDecimalRounding, KVRStrUtils: rounding, wide strings, type sizes ---------------------------------
constexpr std::int32_t errUnknownStorageType = 30050;      // "Unknown DataType: '%s'"
constexpr std::int32_t errCopyDataToNewMemory = 30054;     // "Cannot copy data into new memory"

// ---- KVRTypes, KVRDateFormat: data types, time stamps, LIKE, date/time templates ---------------------------
constexpr std::int32_t errAMPMExpected = 30129;            // "AM/PM word expected, but '%s' found"
constexpr std::int32_t errUnknownFieldType = 30289;        // "Unknown DataType: '%s'"
constexpr std::int32_t errDateNameExpected = 39580;        // "Month name expected, but '%s' found",
constexpr std::int32_t errStorageSizeInvalid = 39581;      // "Invalid size %d for %s"
                                                           // "Day name expected, but '%s' found"

// ---- KVRVariant, KVRConverts: the value, conversion, comparison, arithmetic --------------------------------
constexpr std::int32_t errValueStreamWriteType = 10179;    // the value stream's type byte (write message of the stream)
constexpr std::int32_t errValueStreamWriteNull = 10180;    // the value stream's null flag
constexpr std::int32_t errValueStreamWriteSize = 10181;    // the value stream's data size
constexpr std::int32_t errValueStreamWriteData = 10182;    // the value stream's bytes
constexpr std::int32_t errValueStreamReadType = 10183;     // the value stream's type byte (read message, or a bad type)
constexpr std::int32_t errValueStreamReadNull = 10184;     // the value stream's null flag
constexpr std::int32_t errValueStreamReadSize = 10185;     // the value stream's data size (read message, or a bad size)
constexpr std::int32_t errValueStreamReadData = 10186;     // the value stream's bytes (read message, or a bad text)
constexpr std::int32_t errValueBufferExceeded = 20056;     // "Buffer size exceeded"
constexpr std::int32_t errValueIsNull = 30016;             // "Value is Null"
constexpr std::int32_t errCompareIncompatible = 30044;     // "Cannot compare Incompatible DataTypes: '%s' and '%s'"
constexpr std::int32_t errCompareUnknownResult = 30045;    // "Unknown return code: %d"
constexpr std::int32_t errCompareWideUnsupported = 30046;  // wide text comparison unavailable
constexpr std::int32_t errCompareUnknownType = 30047;      // "Unknown DataType: '%s'"
constexpr std::int32_t errCastFailed = 30051;              // "Cannot cast from '%s' to '%s'"
constexpr std::int32_t errCastNotSupported = 30052;        // "Cannot cast from '%s' to '%s'"
constexpr std::int32_t errVariantTypeUnsupported = 30113;  // "Unsupported Variant Type %s" (host variant type code)
constexpr std::int32_t errVariantStorageUnsupported = 30114;  // "Unsupported Variant Type %s" (storage type name)
constexpr std::int32_t errNegateNotNumeric = 30123;        // "Cannot invert value with not numeric type '%s'"
constexpr std::int32_t errAddNotNumeric = 30124;           // "Not numeric argument in numeric operator '%s'"
constexpr std::int32_t errMultiplyNotNumeric = 30126;      // "Not numeric argument in numeric operator '%s'"
constexpr std::int32_t errDivideNotNumeric = 30127;        // "Not numeric argument in numeric operator '%s'"
constexpr std::int32_t errDivisionError = 30128;           // "Division error: %s"
constexpr std::int32_t errCompareNilBuffer = 30140;        // "Value is Null"
constexpr std::int32_t errAddFailed = 37000;               // "Addition error: %s"
constexpr std::int32_t errMultiplyFailed = 37001;          // "Multiplication error: %s"
constexpr std::int32_t errNegateFailed = 37002;            // "Negation error: %s"
constexpr std::int32_t errValueIsNaN = 37003;              // "Invalid floating point value NaN for %s"
constexpr std::int32_t errTimeStampOutOfRange = 37004;     // "Invalid time stamp: day %d, time %d"
constexpr std::int32_t errValueBufferTooSmall = 39500;     // "Value buffer of %d bytes too small for %s"

// ---- KVRPage: pages and the page cache -----------------------------------------------------------------
constexpr std::int32_t errPageBufferNil = 20038;            // "Invalid page buffer. Buffer is Nil"
constexpr std::int32_t errPageInvalidModification = 20039;  // "Invalid page modification"
constexpr std::int32_t errPageInvalidNumber = 20064;        // "Invalid page number"
constexpr std::int32_t errPageInvalid = 20085;              // "Invalid page"
constexpr std::int32_t errPageWriteUsed = 20086;            // "Cannot write used page"
constexpr std::int32_t errPageInvalidIndexPage = 20087;     // "Invalid index page"
constexpr std::int32_t errPageRemoveUsed = 20088;           // "Cannot remove used page"
constexpr std::int32_t errPageUsedByOtherSession = 20090;   // "Page is used by other session"
constexpr std::int32_t errPageNonCommitted = 20097;         // "Cannot free non-commited pages"
constexpr std::int32_t errPageSessionPagesLent = 20152;     // "Some session pages not released"
constexpr std::int32_t errPageInvalidType = 20153;          // "Invalid page type. Possible data corruption. Expecting type %d, but found %d"
constexpr std::int32_t errPageListDeleteEmpty = 20165;      // "TSortedPageList.Delete - no elements in array!"
constexpr std::int32_t errPageListDeleteNotFound = 20166;   // "TSortedPageList.Delete - element not found, key = %d, itemCount = %d"
constexpr std::int32_t errPageListPageNotFound = 20167;     // "Page not found"
constexpr std::int32_t errPageInvalidSession = 20186;       // "Invalid Session ID"
constexpr std::int32_t errPageReadFailed = 20299;           // "Error reading database file page. Page No: %d, type %d"
constexpr std::int32_t errPageNotLent = 39600;              // "Page %d is not lent"
constexpr std::int32_t errPageListDuplicate = 39601;        // "Page %d is already in the list"
constexpr std::int32_t errPageInvalidMaxCached = 39602;     // "Invalid number of cached pages: %d"
constexpr std::int32_t errPageInvalidSizes = 39603;         // "Invalid page size %d, header size %d"
constexpr std::int32_t errPageRenumberListed = 39604;       // "Page %d sits in a page list and cannot be renumbered"
constexpr std::int32_t errPageChangeLost = 37100;           // "Session %d lost its change of page %d: its changes must be rolled back"
constexpr std::int32_t errPageRollbackFailed = 37101;       // "Session %d could not roll back an operation: its changes must be rolled back"
constexpr std::int32_t errPageInvalidMaxResident = 37102;   // "Invalid number of resident changed pages: %d"
constexpr std::int32_t errPageSpillWrite = 37103;           // (stream write message) a page's spill
constexpr std::int32_t errPageSpillRead = 37104;            // (stream read message) a spilled page's read-back

// ---- KVRBase: schema definitions, their streams and the record layout ------------------------------------
// Stream codes name the field: W = write (a short write), R = read (a short read or an out-of-range value).
constexpr std::int32_t errDefNameLengthW = 10164;           // W base name length
constexpr std::int32_t errDefNameW = 10165;                 // W base name
constexpr std::int32_t errDefNameLengthR = 10166;           // R base name length
constexpr std::int32_t errDefNameR = 10167;                 // R base name
constexpr std::int32_t errDefObjectIDW = 10168;             // W ObjectID
constexpr std::int32_t errDefObjectIDR = 10169;             // R ObjectID
constexpr std::int32_t errFieldStorageTypeW = 10170;        // W field StorageType
constexpr std::int32_t errFieldDataTypeW = 10171;           // W field DataType
constexpr std::int32_t errFieldSizeW = 10172;               // W field Size
constexpr std::int32_t errFieldBlobAlgorithmW = 10175;      // W field BlobCompressionAlgorithm
constexpr std::int32_t errFieldBlobModeW = 10176;           // W field BlobCompressionMode
constexpr std::int32_t errFieldBlobBlockSizeW = 10177;      // W field BlobBlockSize
constexpr std::int32_t errFieldStorageTypeR = 10187;        // R field StorageType
constexpr std::int32_t errFieldDataTypeR = 10188;           // R field DataType
constexpr std::int32_t errFieldSizeR = 10189;               // R field Size
constexpr std::int32_t errFieldBlobAlgorithmR = 10192;      // R field BlobCompressionAlgorithm
constexpr std::int32_t errFieldBlobModeR = 10193;           // R field BlobCompressionMode
constexpr std::int32_t errFieldBlobBlockSizeR = 10194;      // R field BlobBlockSize
constexpr std::int32_t errFieldAutoincIncrementR = 30407;   // R field AutoincIncrement
constexpr std::int32_t errFieldAutoincInitialR = 30408;     // R field AutoincInitialValue
constexpr std::int32_t errFieldAutoincMinR = 30409;         // R field AutoincMinValue
constexpr std::int32_t errFieldAutoincMaxR = 30410;         // R field AutoincMaxValue
constexpr std::int32_t errFieldAutoincCycledR = 30411;      // R field AutoincCycled
constexpr std::int32_t errFieldAutoincIncrementW = 30412;   // W field AutoincIncrement
constexpr std::int32_t errFieldAutoincInitialW = 30413;     // W field AutoincInitialValue
constexpr std::int32_t errFieldAutoincMinW = 30414;         // W field AutoincMinValue
constexpr std::int32_t errFieldAutoincMaxW = 30415;         // W field AutoincMaxValue
constexpr std::int32_t errFieldAutoincCycledW = 30416;      // W field AutoincCycled
constexpr std::int32_t errIndexColumnNameLengthW = 10354;   // W index column name length
constexpr std::int32_t errIndexColumnNameW = 10355;         // W index column name
constexpr std::int32_t errIndexColumnDescendingW = 10356;   // W index column Descending
constexpr std::int32_t errIndexColumnCaseW = 10357;         // W index column CaseInsensitive
constexpr std::int32_t errIndexColumnNameLengthR = 10358;   // R index column name length
constexpr std::int32_t errIndexColumnNameR = 10359;         // R index column name
constexpr std::int32_t errIndexColumnDescendingR = 10360;   // R index column Descending
constexpr std::int32_t errIndexColumnCaseR = 10361;         // R index column CaseInsensitive
constexpr std::int32_t errIndexColumnMaxSizeR = 20168;      // R index column MaxIndexedSize
constexpr std::int32_t errIndexColumnMaxSizeW = 20169;      // W index column MaxIndexedSize
constexpr std::int32_t errIndexKindW = 10344;               // W IndexKind
constexpr std::int32_t errIndexUniqueW = 10345;             // W Unique
constexpr std::int32_t errIndexPrimaryW = 10346;            // W Primary
constexpr std::int32_t errIndexColumnCountW = 10347;        // W column count
constexpr std::int32_t errIndexRootPageW = 10348;           // W RootPageNo
constexpr std::int32_t errIndexKindR = 10349;               // R IndexKind
constexpr std::int32_t errIndexUniqueR = 10350;             // R Unique
constexpr std::int32_t errIndexPrimaryR = 10351;            // R Primary
constexpr std::int32_t errIndexColumnCountR = 10352;        // R column count
constexpr std::int32_t errIndexRootPageR = 10353;           // R RootPageNo
constexpr std::int32_t errCheckNamesW = 10221;              // W check names 10221-10226: (n, bytes) x 3
constexpr std::int32_t errCheckIDsW = 10227;                // W check IDs 10227-10229
constexpr std::int32_t errCheckIDsR = 10230;                // R check IDs 10230-10232
constexpr std::int32_t errCheckNamesR = 10233;              // R check names 10233-10238
constexpr std::int32_t errNotNullIDsW = 10240;              // W not-null IDs 10240-10242
constexpr std::int32_t errNotNullNamesW = 10243;            // W not-null names 10243-10248
constexpr std::int32_t errNotNullIDsR = 10249;              // R not-null IDs 10249-10251
constexpr std::int32_t errNotNullNamesR = 10252;            // R not-null names 10252-10257
constexpr std::int32_t errUniqueReservedIDR = 30303;        // R unique ReservedID
constexpr std::int32_t errUniqueTableIDR = 30304;           // R unique TableID
constexpr std::int32_t errUniqueTargetIDR = 30317;          // R unique TargetID
constexpr std::int32_t errUniqueReservedNameLengthR = 30305;  // R unique ReservedName n
constexpr std::int32_t errUniqueReservedNameR = 30306;      // R unique ReservedName bytes
constexpr std::int32_t errUniqueTableNameLengthR = 30307;   // R unique TableName n
constexpr std::int32_t errUniqueTableNameR = 30308;         // R unique TableName bytes
constexpr std::int32_t errUniqueTargetNameLengthR = 30321;  // R unique TargetName n
constexpr std::int32_t errUniqueTargetNameR = 30322;        // R unique TargetName bytes
constexpr std::int32_t errUniqueColumnCountR = 30309;       // R unique column count M
constexpr std::int32_t errUniqueColumnIDR = 30310;          // R unique column field ObjectID
constexpr std::int32_t errUniqueColumnNameLengthR = 30311;  // R unique column name n
constexpr std::int32_t errUniqueColumnNameR = 30312;        // R unique column name bytes
constexpr std::int32_t errUniqueReservedIDW = 30313;        // W unique ReservedID
constexpr std::int32_t errUniqueTableIDW = 30314;           // W unique TableID
constexpr std::int32_t errUniqueTargetIDW = 30318;          // W unique TargetID
constexpr std::int32_t errUniqueReservedNameLengthW = 30315;  // W unique ReservedName n
constexpr std::int32_t errUniqueReservedNameW = 30316;      // W unique ReservedName bytes
constexpr std::int32_t errUniqueTableNameLengthW = 30317;   // W unique TableName n
constexpr std::int32_t errUniqueTableNameW = 30318;         // W unique TableName bytes
constexpr std::int32_t errUniqueTargetNameLengthW = 30323;  // W unique TargetName n
constexpr std::int32_t errUniqueTargetNameW = 30324;        // W unique TargetName bytes
constexpr std::int32_t errUniqueColumnCountW = 30319;       // W unique column count M
constexpr std::int32_t errUniqueColumnIDW = 30320;          // W unique column field ObjectID
constexpr std::int32_t errUniqueColumnNameLengthW = 30321;  // W unique column name n
constexpr std::int32_t errUniqueColumnNameW = 30322;        // W unique column name bytes
constexpr std::int32_t errDefsCountW = 10158;               // W collection count
constexpr std::int32_t errDefsCountR = 10159;               // R collection count
constexpr std::int32_t errIndexDefsCountW = 10343;          // W index list count
constexpr std::int32_t errConstraintTypeW = 10219;          // W constraint type byte
constexpr std::int32_t errConstraintTypeR = 10220;          // R constraint type byte
constexpr std::int32_t errUnknownConstraintType = 30316;    // "Unknown Constraint Type: '%d'"
constexpr std::int32_t errUnsupportedDataType = 30007;      // "Unsupported data type '%s'"
constexpr std::int32_t errConstraintNotImplemented = 30035; // "Not implemented yet"
constexpr std::int32_t errMethodNotOverridden = 30339;      // "The method '%s' not overrided in class '%s'"
constexpr std::int32_t errDuplicateFieldName = 10424;       // "Duplicate field name %s"
constexpr std::int32_t errIndexOfFieldsDescLength = 10276;  // "Error - different list lengths. L1 = %d, L2 = %d"
constexpr std::int32_t errIndexOfFieldsCaseLength = 10277;  // "Error - different list lengths. L1 = %d, L2 = %d"
constexpr std::int32_t errSetColumnsDescLength = 10278;     // "Error - different list lengths. L1 = %d, L2 = %d"
constexpr std::int32_t errSetColumnsCaseLength = 10279;     // "Error - different list lengths. L1 = %d, L2 = %d"
constexpr std::int32_t errNameTooLong = 37400;              // "Name '%s' is too long: %d characters, at most %d"
constexpr std::int32_t errDefsIndexInvalid = 37401;         // "Invalid item number - ItemNo = %d, ItemCount = %d"
constexpr std::int32_t errDefAssignClass = 37402;           // "Invalid definition class: %s expected"
constexpr std::int32_t errRecordTooLarge = 37403;           // "Record of %d bytes is too large: at most %d"
constexpr std::int32_t errFieldSizeInvalid = 37404;         // "Invalid size %d for %s"
constexpr std::int32_t errColumnCountInvalid = 37405;       // "Invalid column count: %d"

// ---- KVRBTreeKeys, KVRBTree: B-tree keys, pages and page controllers -------------------------------------
constexpr std::int32_t errIndexNodeInsertOnLeaf = 20020;    // "Internal index error"
constexpr std::int32_t errIndexNodeDeleteOnLeaf = 20024;    // "Internal index error"
constexpr std::int32_t errIndexPageEmpty = 20025;           // "Index error: page is empty"
constexpr std::int32_t errIndexLeafOrder = 20028;           // "Index integrity error. PageNo=%d EntryNo=%d"
constexpr std::int32_t errIndexNodeOrder = 20029;           // "Index integrity error. PageNo=%d EntryNo=%d"
constexpr std::int32_t errIndexChildLastAbove = 20030;      // "Index integrity error. PageNo=%d EntryNo=%d"
constexpr std::int32_t errIndexChildFirstBelow = 20031;     // "Index integrity error. PageNo=%d EntryNo=%d"
constexpr std::int32_t errIndexCircularLinks = 20032;       // "Index integrity error. Circular links. PageNo=%d EntryNo=%d"
constexpr std::int32_t errIndexPrevLink = 20033;            // "Index integrity error. Invlaid leaf link. PageNo=%d EntryNo=%d"
constexpr std::int32_t errIndexNextLink = 20034;            // "Index integrity error. Invlaid leaf link. PageNo=%d EntryNo=%d"
constexpr std::int32_t errIndexFieldNotFound = 20043;       // "Cannot find index field '%s'"
constexpr std::int32_t errIndexKeyNoSource = 20044;         // "Pointer is nil" (no table to read fields from)
constexpr std::int32_t errIndexKeyNoFieldDefs = 20045;      // "Pointer is nil" (the table has no fields)
constexpr std::int32_t errIndexRecordUnreadable = 20170;    // "Cannot retrieve record for index"
constexpr std::int32_t errIndexDuplicateOrder = 20194;      // "Index integrity error. PageNo=%d EntryNo=%d"
constexpr std::int32_t errIndexBlobField = 20295;           // "Cannot index BLOB field '%s'. Direct indexing of BLOB
                                                            // fields is not supported yet, please use CAST(blob_field,
                                                            // string) function to convert BLOB field to a string
                                                            // expression before indexing."
constexpr std::int32_t errIndexKeyTooLarge = 37500;         // "Index key of %d bytes is too large for index pages of %d
                                                            // bytes: at most %d bytes"
constexpr std::int32_t errIndexPageMalformed = 37501;       // "Index page %d is damaged: %s"

// ---- KVRBaseEngine, KVRCursor: engine-neutral tables, databases, cursors and sessions ----------------------
constexpr std::int32_t errFetchNoRecordManager = 10015;     // "Nil pointer occured"
constexpr std::int32_t errFetchNoRecordBuffer = 10016;      // "Nil pointer occured"
constexpr std::int32_t errFetchNoIndexManager = 10380;      // "Nil pointer occured"
constexpr std::int32_t errDeleteTableOpen = 20017;          // "Cannot delete table '%s'. Table is open by another dataset"
constexpr std::int32_t errRenameTableOpen = 10150;          // "Cannot rename table '%s'. Table is open by another dataset"
constexpr std::int32_t errConstraintTypeNotImplemented = 30058;  // "Not implemented yet"
constexpr std::int32_t errRenameFieldNotFound = 30343;      // "Field '%s' not found"
constexpr std::int32_t errRenameFieldExists = 30344;        // "Cannot rename field '%s'. Field '%s' already exists"
constexpr std::int32_t errNoFieldsSpecified = 10131;        // "Error creating table - no fields were specified"
constexpr std::int32_t errGetFieldDataColumn = 10000;       // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errGetFieldDataCopy = 10002;         // "Error getting field data - FieldNo = %d, MemoryOffset = %d, MemoryDataSize = %d"
constexpr std::int32_t errSetFieldDataColumn = 10004;       // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errGetFieldDataNo = 10005;           // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errSetFieldDataNo = 10006;           // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errGetFieldValueProjected = 10317;   // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errGetFieldValuePhysical = 20191;    // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errSetFieldValuePhysical = 20192;    // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errSetFieldValueProjected = 20193;   // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errProjectionLengths = 10321;        // "Error - different list lengths. L1 = %d, L2 = %d"
constexpr std::int32_t errProjectionEmpty = 10322;          // "No fields were specified while setting projection"
constexpr std::int32_t errProjectionNoField = 10323;        // "Cannot find field %s"
constexpr std::int32_t errCursorRenameFieldNotFound = 30345;  // "Field '%s' not found"
constexpr std::int32_t errCursorRenameFieldExists = 30346;  // "Cannot rename field '%s'. Field '%s' already exists"
constexpr std::int32_t errFieldValueOutOfRange = 37700;     // "Value %s is out of range for field '%s'"
constexpr std::int32_t errFieldDataUnsupported = 37702;     // "Field '%s' of type %s cannot be set through field data"
constexpr std::int32_t errTableNoPageManager = 37704;       // "Nil pointer occured" (a write before the store exists)
constexpr std::int32_t errTableNoFieldManager = 37705;      // "Nil pointer occured" (fields read before they exist)
constexpr std::int32_t errNotImplementedYet = 30058;        // "Not implemented yet" (operations that come with the
                                                            // scan planner)

// ---- KVRManagers: field, index and constraint managers, record bitmaps ----------------------------------
constexpr std::int32_t errAutoincFieldNotFound = 30402;     // "Field #%d not found"
constexpr std::int32_t errAutoincCounterNotFound = 30403;   // "Field #%d not found"
constexpr std::int32_t errAutoincMaxExceeded = 20160;       // "Autoinc max value exceeded for field '%s'"
constexpr std::int32_t errNoSequenceLastValue = 30012;      // "No SequenceLastValue in session for sequence '%s'. Call
                                                            // GetNextVal first"
constexpr std::int32_t errBlobBlockSizeZero = 10421;        // "BLOB block size should be > 0 for field %s"
constexpr std::int32_t errIndexNotFound = 20018;            // "Index not found"
constexpr std::int32_t errNotNullFieldNotFound = 30024;     // "Field #%d not found"
constexpr std::int32_t errNotNullViolated = 30026;          // "Constraint '%s' violated. Value in field '%s' cannot be null"
constexpr std::int32_t errResolveFieldNotFound = 30027;     // "Field '%s' not found"
constexpr std::int32_t errCheckFieldNotFound = 30028;       // "Field #%d not found"
constexpr std::int32_t errCheckBelowMin = 30029;            // "Constraint '%s' violated. Value in field '%s' cannot be lower
                                                            // than '%s'"
constexpr std::int32_t errCheckAboveMax = 30030;            // "Constraint '%s' violated. Value in field '%s' cannot be
                                                            // greater than '%s'"
constexpr std::int32_t errValidateTypeNotImplemented = 30036;  // "Not implemented yet"
constexpr std::int32_t errResolveTypeNotImplemented = 30037;   // "Not implemented yet"
constexpr std::int32_t errNameTypeNotImplemented = 30038;      // "Not implemented yet"
constexpr std::int32_t errPrimaryKeyDuplicate = 30319;      // "Primary Key constraint '%s' violated. Duplicate found."
constexpr std::int32_t errUniqueDuplicate = 30320;          // "Constraint unique '%s' violated. Duplicate found."
constexpr std::int32_t errResolvePrimaryIndexNotFound = 30325;  // "Index '%s' not found"
constexpr std::int32_t errResolveUniqueIndexNotFound = 30326;   // "Index '%s' not found"
constexpr std::int32_t errPrimaryKeyFieldNotFound = 30329;  // "Field #%d not found"
constexpr std::int32_t errPrimaryKeyNull = 30330;           // "Constraint '%s' violated. Value in field '%s' cannot be null"
constexpr std::int32_t errResolvePrimaryFieldNotFound = 30331;  // "Field '%s' not found"
constexpr std::int32_t errResolveUniqueFieldNotFound = 30332;   // "Field '%s' not found"
constexpr std::int32_t errAutoincStateDamaged = 38101;      // "Autoincrement counters damaged: %s"
constexpr std::int32_t errNoTemporaryPageManager = 38102;   // "No page store for temporary indexes of table '%s'"
constexpr std::int32_t errBitmapNumberRange = 38103;        // "Record number %d is out of range of a record bitmap"
constexpr std::int32_t errUniqueIndexDuplicates = 38104;    // "Cannot create unique index '%s'. Duplicate key found"
constexpr std::int32_t errConstraintNameExhausted = 38105;  // "Cannot generate a free constraint name from '%s'"
constexpr std::int32_t errKeyUpkeepNoRecord = 38106;        // "Nil pointer occured" (key upkeep without the cursor's
                                                            // record or the record before an edit)

// ---- KVRBTreeRecordIndex: the B-tree record index ----------------------------------------------------------
constexpr std::int32_t errRecIdxGetCurrent = 20053;         // "Invalid 'get record' mode for index: grmCurrent"
constexpr std::int32_t errRecIdxValueNoPath = 20068;        // "Index error: invalid position"
constexpr std::int32_t errRecIdxMoveNoPath = 20069;         // "Index error: invalid position"
constexpr std::int32_t errRecIdxNoNextPage = 20070;         // "Index error: invalid page number"
constexpr std::int32_t errRecIdxNoPrevPage = 20071;         // "Index error: invalid page number"
constexpr std::int32_t errRecIdxRecNoEmpty = 20074;         // "Cannot retrieve record from empty index"
constexpr std::int32_t errRecIdxRecNoRange = 20075;         // "Cannot set RecNo greater than RecordCount"
constexpr std::int32_t errRemoveDuplicatesNil = 20076;      // "Pointer is nil"
constexpr std::int32_t errScanNextNil = 20077;              // "Pointer is nil"
constexpr std::int32_t errScanNextParams = 20078;           // "Index error: invalid params"
constexpr std::int32_t errRecIdxDeleteMissing = 20027;      // "Index error: cannot delete entry. Entry not found"
constexpr std::int32_t errRecIdxUpdateDeleteMissing = 20250;  // "Index error: cannot delete entry. Entry not found"
constexpr std::int32_t errRecIdxDropNoRoot = 20119;         // "Invalid page number"
constexpr std::int32_t errRecIdxEmptyNoRoot = 20120;        // "Invalid page number"
constexpr std::int32_t errRecIdxFirstNoRoot = 20121;        // "Invalid page number"
constexpr std::int32_t errRecIdxLastNoRoot = 20122;         // "Invalid page number"
constexpr std::int32_t errRecIdxGetRecordNoRoot = 20123;    // "Invalid page number"
constexpr std::int32_t errRecIdxFindNoRoot = 20124;         // "Invalid page number"
constexpr std::int32_t errRecIdxEstimateNoRoot = 20125;     // "Invalid page number"
constexpr std::int32_t errRecIdxUniqueNoRoot = 20126;       // "Invalid page number"
constexpr std::int32_t errRecIdxInsertNoRoot = 20127;       // "Invalid page number"
constexpr std::int32_t errRecIdxNearestNoRoot = 20293;      // "Invalid page number"
constexpr std::int32_t errComparePositionsNil1 = 10384;     // "Nil pointer occured"
constexpr std::int32_t errComparePositionsNil2 = 10385;     // "Nil pointer occured"

// ---- KVRScanPlanner: scan planning and filtered navigation ----------------------------------------------
constexpr std::int32_t errFindKeyNoIndex = 20258;            // "No active index is set for Key search. Set Table.IndexName to the index on search fields."
constexpr std::int32_t errRangeCostNoIndex = 20058;          // "Pointer is nil" (a condition's index cannot be opened to cost it)
constexpr std::int32_t errRangeOrderNoIndex = 20273;         // "Pointer is nil" (a chosen range's index cannot be opened)
constexpr std::int32_t errScanConditionNumber = 10382;       // "Invalid condition number = %d, count = %d"
constexpr std::int32_t errLocateNoExpression = 10272;        // "Nil pointer occured"
constexpr std::int32_t errOtherIndexCurrentNotFound = 10386; // "Cannot find record position in index %d, RecordID = %d %d"
constexpr std::int32_t errOtherIndexCurrentDiffers = 10414;  // the same text: the current record's entry holds another
                                                             // record (shares its code with errScanConditionDeleteNil)
constexpr std::int32_t errOtherIndexCandidateNotFound = 10432;  // the same text: a record of the range has no entry
constexpr std::int32_t errFindKeyNoKey = 38201;              // "No key is set for Key search"

// ---- KVRLocalBLOBStream: a BLOB field opened as a stream ------------------------------------------------
constexpr std::int32_t errBlobStreamWriteReadOnly = 10115;   // "Cannot write to read only stream"
constexpr std::int32_t errBlobStreamSizeReadOnly = 10116;    // "Cannot write to read only stream"

// ---- KVRBTreePageIndex: page-number maps (record map, BLOB map) -----------------------------------------
// Checks without a code of their own take theirs from the hundred 37600.
constexpr std::int32_t errPageMapNextNoPosition = 20099;    // "Index error: invalid position"
constexpr std::int32_t errPageMapNextNoLink = 20100;        // "Index error: invalid page number"
constexpr std::int32_t errPageMapPriorNoPosition = 20101;   // "Index error: invalid position"
constexpr std::int32_t errPageMapPriorNoLink = 20102;       // "Index error: invalid page number"
constexpr std::int32_t errPageMapKeyNoPosition = 20103;     // "Index error: invalid position"
constexpr std::int32_t errPageMapNextPageMissing = 20104;   // "Invalid page number"
constexpr std::int32_t errPageMapPriorPageMissing = 20105;  // "Invalid page number"
constexpr std::int32_t errPageMapPageFull = 20106;          // "Cannot add data item to page. Page is full"
constexpr std::int32_t errPageMapValueNoPosition = 20107;   // "Index error: invalid position"
constexpr std::int32_t errPageMapSetValueNoPosition = 20108;  // "Index error: invalid position"
constexpr std::int32_t errPageMapSubtractNoTree = 20110;    // "Invalid page number"
constexpr std::int32_t errPageMapSubtractMissing = 20111;   // "Invalid page number"
constexpr std::int32_t errPageMapSubtractEmpty = 20112;     // "Index error: page is empty"
constexpr std::int32_t errPageMapRecNoPastEnd = 20113;      // "Cannot set RecNo greater than RecordCount"
constexpr std::int32_t errPageMapRecNoPageMissing = 20114;  // "Invalid page number"
constexpr std::int32_t errPageMapFirstNoTree = 20115;       // "Index error: invalid page number"
constexpr std::int32_t errPageMapLastNoTree = 20116;        // "Index error: invalid page number"
constexpr std::int32_t errPageMapFindNoTree = 20117;        // "Index error: invalid page number"
constexpr std::int32_t errPageMapAddNoTree = 20118;         // "Index error: invalid page number"
constexpr std::int32_t errPageMapRecordCount = 20292;       // "Invalid table RecordPageIndex or MostUpdated.
                                                            // RecordPageIndex.RecordCount=%d, MostUpdated.RecordCount=%d"
constexpr std::int32_t errPageMapCountUnderflow = 37600;    // "Index error: page count underflow. PageNo=%d, Count=%d"
constexpr std::int32_t errPageMapCountOverflow = 37601;     // "Index error: page count overflow. PageNo=%d, Count=%d"
constexpr std::int32_t errPageMapEmptyNoTree = 37602;       // "Index error: the page map has no tree to empty"
constexpr std::int32_t errPageMapTreeExists = 37603;        // "Index error: the page map has a tree already. RootPageNo=%d"
constexpr std::int32_t errPageMapDeleteFailed = 37604;      // "Index error: cannot delete the entry of page %d"

// ---- KVRDiskEngine: the database file ------------------------------------------------------------------
constexpr std::int32_t errCreateFile = 30361;             // "Cannot create file: '%s' Error code: %d. ErrorMessage: %s"
constexpr std::int32_t errOpenFile = 30364;               // "Cannot open file:'%s' Error code: %d. ErrorMessage: %s"
constexpr std::int32_t errCloseFile = 30365;              // "Cannot close file:'%s' Error code: %d. ErrorMessage: %s"
constexpr std::int32_t errUnknownAccessMode = 30366;      // "Unknown Access mode: '%d'"
constexpr std::int32_t errUnknownShareMode = 30367;       // "Unknown Share mode: '%d'"
constexpr std::int32_t errTruncateFile = 30370;           // "Cannot Truncate File '%s' to %d bytes. ErrorCode:%d. ErrorMessage: %s"
constexpr std::int32_t errGetFileSize = 30371;            // "Cannot Get File Size for file: '%s'. ErrorCode:%d. ErrorMessage: %s"
constexpr std::int32_t errSetFilePosition = 30372;        // "Cannot Set File Position to %d. FileName='%s'. FilePosition = %d, FileSize = %d"
constexpr std::int32_t errGetFilePosition = 30373;        // "Cannot Get File Position. FileName='%s' ErrorCode:%d. ErrorMessage: %s"
constexpr std::int32_t errBlankFileName = 30374;          // "Cannot create file with blank FileName"
constexpr std::int32_t errClosedFileOperation = 30376;    // "Cannot perform this operation (%s) on a closed file"
constexpr std::int32_t errOpenedFileOperation = 30377;    // "Cannot perform this operation (%s) on a opened file"
constexpr std::int32_t errFlushFile = 30379;              // "Cannot flush file buffers for file: '%s'. ErrorCode:%d. ErrorMessage: %s"
constexpr std::int32_t errDatabaseTablesLocked = 20210;   // "Database tables are locked"
// Reading and writing callers pass their own codes with these two texts:
//   "Cannot Read from file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, ErrorCode:%d. ErrorMessage: %s"
//   "Cannot Write to file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, ErrorCode:%d. ErrorMessage: %s"
constexpr std::int32_t errReconnectWithLocks = 39700;     // "Cannot reopen file '%s' while it holds byte locks"
constexpr std::int32_t errEncipherCheckBlock = 39701;     // "Cannot encipher the password check block with cipher %d"

// ---- KVRDiskEngine: disk page manager and free-space maps ------------------------------------------------
constexpr std::int32_t errReadHeaderNotOpen = 10459;      // "Error - database file is not opened."
constexpr std::int32_t errWriteHeaderNotOpen = 10460;     // "Error - database file is not opened."
constexpr std::int32_t errCreateFileInUse = 10461;        // "Error - database file %s is in use."
constexpr std::int32_t errOpenFileInUse = 10462;          // "Error - database file %s is in use."; also WriteHeader's file error
constexpr std::int32_t errWriteHeader = 10462;            // (file error text, see the database file)
constexpr std::int32_t errReadHeader = 10464;             // (file error text)
constexpr std::int32_t errInvalidSignature = 10470;       // "Invalid file format. Found signature: '%s', expected: '%s'"
constexpr std::int32_t errInvalidPageNo = 10471;          // "Invalid PageNo = %d"
constexpr std::int32_t errOpenDatabaseLocked = 20230;     // "Database is locked"
constexpr std::int32_t errInvalidDatabaseFormat = 20237;  // "Invalid database format"
constexpr std::int32_t errNextObjectIDNotOpen = 30399;    // "Error - database file is not opened."
constexpr std::int32_t errReadNextObjectID = 30400;       // (file error text)
constexpr std::int32_t errNextObjectIDLocked = 30401;     // "Cannot get NextObjectID. File area is Locked."
constexpr std::int32_t errWriteNextObjectID = 30404;      // (file error text)
constexpr std::int32_t errInitNextObjectID = 30406;       // (file error text)
constexpr std::int32_t errReadPasswordBlockNotOpen = 30436;   // "Error - database file is not opened."
constexpr std::int32_t errWritePasswordBlockNotOpen = 30437;  // "Error - database file is not opened."
constexpr std::int32_t errWritePasswordBlock = 30438;     // (file error text)
constexpr std::int32_t errReadPasswordBlock = 30439;      // (file error text)
constexpr std::int32_t errReadLockAreaNotOpen = 30441;    // "Error - database file is not opened."
constexpr std::int32_t errReadLockArea = 30442;           // (file error text)
constexpr std::int32_t errWriteLockAreaNotOpen = 30443;   // "Error - database file is not opened."
constexpr std::int32_t errWriteLockArea = 30444;          // (file error text)
constexpr std::int32_t errIncorrectPassword = 30445;      // "Cannot open database - incorrect password"
constexpr std::int32_t errWritePage = 10469;              // (file error text)
constexpr std::int32_t errReadPagePart = 10474;           // (file error text)
constexpr std::int32_t errWritePagePart = 10475;          // (file error text)
constexpr std::int32_t errReadPagePartOffset = 10476;     // "Error - invalid page offset = %d, page size = %d"
constexpr std::int32_t errWritePagePartOffset = 10477;    // "Error - invalid page offset = %d, page size = %d"
constexpr std::int32_t errWritePageStamp = 20198;         // (file error text)
constexpr std::int32_t errCommitDatabaseLocked = 20213;   // "Database is locked"
constexpr std::int32_t errAllocateDatabaseLocked = 20231; // "Database is locked"
constexpr std::int32_t errFreeDatabaseLocked = 20232;     // "Database is locked"
constexpr std::int32_t errPageCountDatabaseLocked = 20236;  // "Database is locked"
constexpr std::int32_t errUnknownPageType = 30382;        // "Unknown Page Type: (%d)"
constexpr std::int32_t errSearchMapPageType = 30423;      // "Wrong page type. Found '%s', but expecting: '%s'"
constexpr std::int32_t errSetPFSPageType = 30424;         // "Wrong page type. Found '%s', but expecting: '%s'"
constexpr std::int32_t errPageAlreadyUsed = 30425;        // "Page: %d already used"
constexpr std::int32_t errPageAlreadyFree = 30427;        // "Page: %d already free"
constexpr std::int32_t errExtentEAMPageType = 30428;      // "Wrong page type. Found '%s', but expecting: '%s'"
constexpr std::int32_t errPFSPageNotAddressed = 30430;    // "Page: %d cannot be addressed. TotalPageCount=%d"; also a PFS page of the wrong type in IsPageUsed
constexpr std::int32_t errEAMPageNotAddressed = 30431;    // "Page: %d cannot be addressed. TotalPageCount=%d"
constexpr std::int32_t errLastUsedPFSPageType = 30432;    // "Wrong page type. Found '%s', but expecting: '%s'"
constexpr std::int32_t errDeleteMapPage = 30434;          // "Cannot delete PFS or EAM page. PageNo=%d"
constexpr std::int32_t errGrowPastPageLimit = 37300;      // "Database file cannot grow past %d pages"
constexpr std::int32_t errPageCrc = 30446;                // "Decrypt page error. Check CRC failed. PageNo: %d"
constexpr std::int32_t errEncipherPage = 39800;           // "Cannot encipher page %d with cipher %d"
constexpr std::int32_t errDatabaseGrowthLimit = 37200;    // "Database file cannot grow past %d pages"
constexpr std::int32_t errJournalOpen = 37201;            // "Cannot open the rollback journal %s: %s"
constexpr std::int32_t errJournalWrite = 37202;           // "Cannot write the rollback journal %s: %s"
constexpr std::int32_t errJournalRead = 37203;            // "Cannot read the rollback journal %s: %s"
constexpr std::int32_t errJournalSync = 37204;            // "Cannot sync the rollback journal %s: %s"
constexpr std::int32_t errJournalHotReadOnly = 37205;     // "Database %s holds a commit that was cut short; open it for writing to roll the commit back"
constexpr std::int32_t errJournalRollback = 37206;        // "Cannot roll back the commit that was cut short in %s"

// ---- KVRDiskEngine: internal files and system files ------------------------------------------------------
constexpr std::int32_t errDirectInvalidPageType = 20155;    // "Invalid PageType found: %d but expecting: %d"
constexpr std::int32_t errDirectFileClosed = 20156;         // "Cannot perform this operation (%s) on closed internal file"
constexpr std::int32_t errDirectFileExists = 20157;         // "Cannot create Internal file. File already exists. StartPageNo=%d"
constexpr std::int32_t errDirectWriteAfterEnd = 20158;      // "Cannot write after end of file. FileSize=%d. Position=%d, Count=%d"
constexpr std::int32_t errDirectSeekBeyondEnd = 20159;      // "Seek position bigger then file size. FileSize=%d. Position=%d"
constexpr std::int32_t errInternalCompression = 20187;      // "Table file compression error"
constexpr std::int32_t errInternalDecompression = 20189;    // "Table file decompression error. Possible table corruption (%s)"
constexpr std::int32_t errInternalChainPage = 20300;        // "Error getting %d-th table file page. Probably database is corrupted and needs repair."
constexpr std::int32_t errInternalResetNoPage = 20301;      // "Invalid page number"
constexpr std::int32_t errInternalFileExists = 30383;       // "Cannot create Internal file. File already exists. StartPageNo=%d"
constexpr std::int32_t errInternalReadTooLong = 30387;      // "Cannot Read internal file. FileSize=%d. ReadSize=%d"
constexpr std::int32_t errInternalReadShort = 30388;        // "Cannot Read %d bytes from internal file. Read=%d, Count=%d"
constexpr std::int32_t errInternalFileClosed = 30389;       // "Cannot perform this operation (%s) on closed internal file"
constexpr std::int32_t errSessionsUnlockOnConnect = 20093;  // "Cannot unlock sessions file"
constexpr std::int32_t errNoSessionSlot = 20094;            // "Cannot connect session. Maximum connections quantity exceeded or database is open in single-user mode"
constexpr std::int32_t errDisconnectSession = 20095;        // "Cannot disconnect session"
constexpr std::int32_t errSessionsUnlockOnDisconnect = 20096;  // "Cannot unlock sessions file"
constexpr std::int32_t errSessionsUnlockOnLockAll = 20240;  // "Cannot unlock sessions file"
constexpr std::int32_t errSessionsUnlockOnUnlockAll = 20241;  // "Cannot unlock sessions file"
constexpr std::int32_t errSystemDirectoryPage = 30392;      // "Error Creating SystemDirectory. SystemDirectoryPageNo=%d. Real PageNo=%d."
constexpr std::int32_t errTableListOpened = 30393;          // "Table list file already opened."
constexpr std::int32_t errTableListExists = 30395;          // "Cannot create table. Table '%s' already exists"
constexpr std::int32_t errTableListNoTableFiles = 30396;    // "Table '%s' not exists."
constexpr std::int32_t errTableListNoTableRename = 30397;   // "Table '%s' not exists."
constexpr std::int32_t errTableListNoTableDelete = 30405;   // "Table '%s' not exists."
constexpr std::int32_t errTableListRenameExists = 30451;    // "Table %s already exists"
constexpr std::int32_t errSessionsFileLocked = 39900;       // "Cannot connect session. Sessions file is locked"
constexpr std::int32_t errInvalidMaxConnections = 39901;    // "Invalid number of connections: %d"
constexpr std::int32_t errDirectReadAfterEnd = 39902;       // "Cannot read after end of file. FileSize=%d. Position=%d, Count=%d"
constexpr std::int32_t errInternalFileSize = 39903;         // "Invalid internal file size: %d"

// ---- KVRDiskEngine: record pages and the disk record manager ---------------------------------------------
constexpr std::int32_t errRecordPageLayout = 20140;         // "Invalid number of records on page"
constexpr std::int32_t errRecordPageFull = 20141;           // "Cannot add record to page. Page is full"
constexpr std::int32_t errRecordPageFirst = 20143;          // "Record not found. PageNo=%d, PageRecordCount=%d"
constexpr std::int32_t errRecordPageLast = 20144;           // "Record not found"
constexpr std::int32_t errRecordNextRead = 20145;           // "Record not found"
constexpr std::int32_t errRecordNextPageRead = 20146;       // "Record not found" (also a record number past a page's records)
constexpr std::int32_t errRecordPriorRead = 20147;          // "Record not found"
constexpr std::int32_t errRecordPriorPageRead = 20148;      // "Record not found"
constexpr std::int32_t errRecordPageTooSmall = 20174;         // "Cannot create table. Record is too large to fit in current database page.
                                                            // Please increase page size of database file or decrease record size"
constexpr std::int32_t errRecordManagerNoLayout = 38300;    // "The record layout of table %d is not set"
constexpr std::int32_t errRecordHeaderSpace = 38301;        // "Table state header does not fit. Offset=%d, Size=%d"
constexpr std::int32_t errRecordMapRootRead = 38302;        // (stream read message) the record map's root in the metadata
constexpr std::int32_t errRecordMapRootWrite = 38303;       // (stream write message) the record map's root in the metadata
constexpr std::int32_t errRecordMapForeignPage = 38304;     // "The record map of table %d names page %d, which is not one of its record pages"

// ---- KVRDiskEngine: disk BLOBs ----------------------------------------------------------------------------
constexpr std::int32_t errBlobCacheNotReleased = 20150;     // "Blob cache not released"
constexpr std::int32_t errBlobReadToStream = 20162;         // "Cannot read BLOB field value"
constexpr std::int32_t errBlobNotFound = 20171;             // "Cannot find blob field"
constexpr std::int32_t errBlobInvalidID = 20172;            // "Invalid blob field ID"
constexpr std::int32_t errBlobPageFull = 20290;             // "Cannot add blob. Page is full: BlobCount=%d, BlobOffset=%d, BlobSize=%d,
                                                            // PageDataSize=%d, SizeInBlobPageIndex=%d"
constexpr std::int32_t errBlobReadData = 20291;             // "Cannot read BLOB field value"
constexpr std::int32_t errBlobLargeLayout = 38310;          // "Invalid large blob at page %d: %s"
constexpr std::int32_t errBlobSmallPageDamaged = 38311;     // "Invalid blob page %d: entries run past the page"
constexpr std::int32_t errBlobTooLarge = 38312;             // "Blob of %d bytes is too large"
constexpr std::int32_t errBlobFieldNotBlob = 38313;         // "Field %d is not a BLOB field"
constexpr std::int32_t errBlobHandlesExhausted = 38314;     // "Too many cached BLOB values"
constexpr std::int32_t errBlobMapRootRead = 38315;          // (stream read message) the BLOB map's root in the metadata
constexpr std::int32_t errBlobMapRootWrite = 38316;         // (stream write message) the BLOB map's root in the metadata
constexpr std::int32_t errBlobMapForeignPage = 38317;       // "The blob map names page %d, which is no blob page in use"

// ---- KVRDiskEngine: table and record locks -----------------------------------------------------------------
constexpr std::int32_t errLocksFileStartNil = 10483;        // "Nil pointer occured"
constexpr std::int32_t errLocksFileLockNil = 10489;         // "Nil pointer occured"
constexpr std::int32_t errLocksFileOtherNil = 10490;        // "Nil pointer occured"
constexpr std::int32_t errLocksFileRecordNil = 10491;       // "Nil pointer occured"
constexpr std::int32_t errLocksFileUnlockRecordNil = 10492;  // "Nil pointer occured"
constexpr std::int32_t errLocksFileRecordOtherNil = 10493;  // "Nil pointer occured"
constexpr std::int32_t errLocksFileUnlockNil = 10494;       // "Nil pointer occured"
constexpr std::int32_t errTableLockSlot = 20200;            // "Cannot set table lock. Try to repair database or to increase number of allowed connections"
constexpr std::int32_t errTableLocksRemain = 20201;         // "Some table locks still exist"
constexpr std::int32_t errTableLockNotFound = 20202;        // "Cannot remove table lock. Lock not found"
constexpr std::int32_t errTableLockByte = 20203;            // "Cannot set table lock"
constexpr std::int32_t errTableUnlockByte = 20204;          // "Cannot unlock table"
constexpr std::int32_t errRecordLockByte = 20205;           // "Cannot lock record"
constexpr std::int32_t errRecordUnlockByte = 20206;         // "Cannot unlock record"
constexpr std::int32_t errCommitLocksRemain = 20234;        // "Some table locks still exist"
constexpr std::int32_t errLocksFileNotOpen = 38400;         // "The table locks file is not open (%s)"
constexpr std::int32_t errTableLockType = 38401;            // "Invalid table lock type %d"

// ---- KVRDiskEngine: disk tables and databases ------------------------------------------------------------
constexpr std::int32_t errDiskRepairLargeTable = 10512;      // "Cannot repair page index for large table. Table name: \"%s\""
constexpr std::int32_t errDatabaseFileOpen = 20092;          // "Cannot create database '%s'. Database is open"
constexpr std::int32_t errDiskCreateNoFields = 20128;        // "Error creating table - no fields were specified"
constexpr std::int32_t errDiskTableListNil = 20129;          // "Pointer is nil"
constexpr std::int32_t errDiskDeleteFromListNil = 20130;     // "Pointer is nil"
constexpr std::int32_t errDiskRenameInListNil = 20131;       // "Pointer is nil"
constexpr std::int32_t errDiskInsertNoManager = 20135;       // "Nil pointer occured"
constexpr std::int32_t errDiskInsertNoBuffer = 20136;        // "Nil pointer occured"
constexpr std::int32_t errDiskDeleteNoManager = 20137;       // "Nil pointer occured"
constexpr std::int32_t errDiskUpdateNoManager = 20138;       // "Nil pointer occured"
constexpr std::int32_t errDiskUpdateNoBuffer = 20139;        // "Nil pointer occured"
constexpr std::int32_t errDiskRecordSizeNoFields = 20142;    // "Error creating table - no fields were specified"
constexpr std::int32_t errDiskBlobBlockSizeZero = 20149;     // "Stream block size = 0 is not allowed"
constexpr std::int32_t errDiskTableStateInvalid = 20164;     // "Invalid table header data"
constexpr std::int32_t errDiskNoStateFile = 20176;           // "Pointer is nil"
constexpr std::int32_t errDiskOpenExclusiveLocked = 20208;   // "Cannot access table '%s' in exclusive mode. Table is open by another user"
constexpr std::int32_t errDiskOpenTableLocked = 20209;       // "Cannot open table '%s'. Table is locked"
constexpr std::int32_t errDiskUnlockDatabaseTables = 20211;  // "Cannot unlock database tables"
constexpr std::int32_t errDiskLocateLocked = 20214;          // "Table is locked"
constexpr std::int32_t errDiskFindKeyLocked = 20215;         // "Table is locked"
constexpr std::int32_t errDiskSetRecNoLocked = 20216;        // "Table is locked"
constexpr std::int32_t errDiskGetRecNoLocked = 20217;        // "Table is locked"
constexpr std::int32_t errDiskRecordCountLocked = 20218;     // "Table is locked"
constexpr std::int32_t errDiskInternalSetRecNoLocked = 20219;  // "Table is locked"
constexpr std::int32_t errDiskInternalGetRecNoLocked = 20220;  // "Table is locked"
constexpr std::int32_t errDiskCommitLocksFailed = 20233;     // "Cannot commit changes. Locks of modified tables failed"
constexpr std::int32_t errDiskMixedModes = 20235;            // "Cannot open database in multi-user and signle-user mode at the same time"
constexpr std::int32_t errDiskOpenExclusiveCursors = 20242;  // "Cannot access table '%s' in exclusive mode. Table is open by another cursors"
constexpr std::int32_t errDiskBlobSizeInvalid = 20248;       // "Invalid blob field size"
constexpr std::int32_t errDiskConstraintType = 30040;        // "Not implemented yet"
constexpr std::int32_t errDiskTableInTransaction = 38600;    // "Cannot %s table '%s' inside a transaction"
constexpr std::int32_t errDiskEmptyTableLocked = 38601;      // "Cannot empty table '%s' in a transaction. Table is locked"

// ---- KVRMemEngine: the in-memory database "MEMORY" -----------------------------------------------------------
constexpr std::int32_t errMemRecordCountNoManager = 10009;   // "Nil pointer occured"
constexpr std::int32_t errMemInsertNoManager = 10010;        // "Nil pointer occured"
constexpr std::int32_t errMemRecordSizeZero = 10011;         // "Invalid record size = 0"
constexpr std::int32_t errMemDeleteNoManager = 10013;        // "Nil pointer occured"
constexpr std::int32_t errMemUpdateNoManager = 10014;        // "Nil pointer occured"
constexpr std::int32_t errMemUpdateNoBuffer = 10017;         // "Nil pointer occured"
constexpr std::int32_t errMemInsertNoBuffer = 10018;         // "Nil pointer occured"
constexpr std::int32_t errMemRecordRetrieve = 10019;         // "Error retrieving record"
constexpr std::int32_t errMemNoFields = 10025;               // "Error creating table - no fields were specified"
constexpr std::int32_t errMemGetRecNoNoManager = 10033;      // "Nil pointer occured"
constexpr std::int32_t errMemSetRecNoNoManager = 10074;      // "Nil pointer occured"
constexpr std::int32_t errMemOpenBlobNoValue = 10112;        // "Nil pointer occured"
constexpr std::int32_t errMemWriteBlobRead = 10117;          // (stream read message) a BLOB stream read short
constexpr std::int32_t errMemFreeBlobNoValue = 10118;        // "Nil pointer occured"
constexpr std::int32_t errMemDatabaseNilTable = 10258;       // "Nil pointer occured" (never raised: the list owns its tables)
constexpr std::int32_t errMemPageNotInUseRead = 10392;       // "Page allocation not released"
constexpr std::int32_t errMemPageNotInUseWrite = 10393;      // "Page allocation not released"
constexpr std::int32_t errMemBlobBlockSizeZero = 10420;      // "Stream block size = 0 is not allowed"
constexpr std::int32_t errMemReadBlobNoValue = 10511;        // "Nil pointer occured"
constexpr std::int32_t errMemPageInUse = 20037;              // "Page allocation not released"
constexpr std::int32_t errMemConstraintType = 30040;         // "Not implemented yet"
constexpr std::int32_t errMemBlobSizeInvalid = 38500;        // "Invalid BLOB value size %d"
constexpr std::int32_t errMemNotBlobField = 38501;           // "Field %d is not a BLOB field"

// ---- KVRTempEngine: the temporary database "TEMP" ------------------------------------------------------------
constexpr std::int32_t errTempRecordSizeZero = 10124;        // "Invalid record size = 0"
constexpr std::int32_t errTempSpillWrite = 10125;            // "Error writing to stream"
constexpr std::int32_t errTempPendingCount = 10126;          // "Invalid record count = %d. Limit is %d"
constexpr std::int32_t errTempRecordRetrieve = 10127;        // "Error retrieving record"
constexpr std::int32_t errTempSpillPositionWrite = 10128;    // (stream position message)
constexpr std::int32_t errTempSpillPositionRead = 10129;     // (stream position message)
constexpr std::int32_t errTempSpillRead = 10130;             // (stream read message)
constexpr std::int32_t errTempNoFields = 10132;              // "Error creating table - no fields were specified"
constexpr std::int32_t errTempRecordCountNoManager = 10133;  // "Nil pointer occured"
constexpr std::int32_t errTempInsertNoManager = 10134;       // "Nil pointer occured"
constexpr std::int32_t errTempInsertNoBuffer = 10135;        // "Nil pointer occured"
constexpr std::int32_t errTempSetRecNoNoManager = 10136;     // "Nil pointer occured"
constexpr std::int32_t errTempGetRecNoNoManager = 10137;     // "Nil pointer occured"
constexpr std::int32_t errTempOpenBlobNoStream = 10140;      // "Nil pointer occured"
constexpr std::int32_t errTempOpenBlobPosition = 10141;      // (stream position message)
constexpr std::int32_t errTempOpenBlobRead = 10142;          // (stream read message)
constexpr std::int32_t errTempWriteBlobNoStream = 10144;     // "Nil pointer occured"
constexpr std::int32_t errTempWriteBlobWrite = 10145;        // (stream write message)
constexpr std::int32_t errTempDatabaseNilTable = 10379;      // "Nil pointer occured" (never raised: the list owns its tables)
constexpr std::int32_t errTempPageNotInUseRead = 10396;      // "Page allocation not released"
constexpr std::int32_t errTempPageNotInUseWrite = 10397;     // "Page allocation not released"
constexpr std::int32_t errTempWriteBlobPosition = 10422;     // (stream position message)
constexpr std::int32_t errTempWriteBlobDataNoStream = 10506; // "Nil pointer occured"
constexpr std::int32_t errTempWriteBlobDataPosition = 10507; // (stream position message)
constexpr std::int32_t errTempWriteBlobDataWrite = 10508;    // (stream write message)
constexpr std::int32_t errTempReadBlobDataPosition = 10509;  // (stream position message)
constexpr std::int32_t errTempReadBlobDataRead = 10510;      // (stream read message)
constexpr std::int32_t errTempNoSpillFile = 30482;           // "Invalid pointer"
constexpr std::int32_t errTempSpillPageWrite = 38510;        // "Cannot write page %d of a temporary table's spill file"
constexpr std::int32_t errTempNotBlobField = 38511;          // "Field %d is not a BLOB field"

// ---- KVRLocalSession, KVRLocalCursor: the local session, the registry and the local cursor -------------------
constexpr std::int32_t errSessionDatabaseOpen = 20092;      // "Cannot create database. Database is already open"
constexpr std::int32_t errNotInTransaction = 20229;         // "Database is not within a transaction. Cannot perform operation"
constexpr std::int32_t errPasswordInvalid = 20298;          // "Database password is invalid."
constexpr std::int32_t errCursorDeleteNoTableData = 10027;  // "Table not found, table name = %s"
constexpr std::int32_t errCursorOpenNoTable = 10028;        // "Table not found, table name = %s"
constexpr std::int32_t errCursorEmptyNoTableData = 10073;   // "Table not found, table name = %s"
constexpr std::int32_t errCursorRenameNoTableData = 10151;  // "Table not found, table name = %s"
constexpr std::int32_t errCursorCreateNoTableData = 20151;  // "Pointer is nil"
constexpr std::int32_t errCursorDeleteTableNotFound = 20132;  // "Table '%s' not found"
constexpr std::int32_t errCursorEmptyTableNotFound = 20133;   // "Table '%s' not found"
constexpr std::int32_t errCursorRenameTableNotFound = 20134;  // "Table '%s' not found"
constexpr std::int32_t errCursorRenameIntoItself = 30452;   // "Cannot rename table '%s' into itself"
constexpr std::int32_t errCursorBeginAccessNil = 10260;     // "Nil pointer occured"
constexpr std::int32_t errCursorEndAccessNil = 10261;       // "Nil pointer occured"
constexpr std::int32_t errCursorDeleteIndexNotFound = 20021;  // "Cannot delete index '%s'. Index not found"
constexpr std::int32_t errCursorAddIndexExists = 20022;     // "Cannot create index '%s'. Index already exists"
constexpr std::int32_t errCopyFieldSourceNo = 10501;        // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errCopyFieldDestNo = 10502;          // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errCursorLockTableNil = 20221;       // "Pointer is nil"
constexpr std::int32_t errCursorUnlockTableNil = 20222;     // "Pointer is nil"
constexpr std::int32_t errOpenBlobFieldNo = 10110;          // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errOpenBlobNoList = 10113;           // "Nil pointer occured"
constexpr std::int32_t errOpenBlobEmptySlot = 10114;        // "Nil pointer occured"
constexpr std::int32_t errBlobFieldAlreadyOpen = 10115;     // "BLOB field already opened. FieldNo = %d, FieldName = %s"
constexpr std::int32_t errCloseBlobFieldNo = 10118;         // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errCloseBlobNoList = 10119;          // "Nil pointer occured"
constexpr std::int32_t errCloseBlobEmptySlot = 10120;       // "Nil pointer occured"
constexpr std::int32_t errFreeBlobsEmptySlot = 10121;       // "Nil pointer occured"
constexpr std::int32_t errLocalEngineNotStarted = 38700;    // "The local engine is not started"
constexpr std::int32_t errSessionNotConnected = 38701;      // "Session is not connected"
constexpr std::int32_t errSessionJoinInTransaction = 38702;  // "Cannot connect to database '%s'. A session sharing its changes is within a transaction"
constexpr std::int32_t errSessionSharedTransaction = 38703;  // "Cannot start a transaction. Other sessions share the changes of database '%s'"
constexpr std::int32_t errDatabaseReadOnly = 38704;         // "Cannot %s. Database is read-only"
constexpr std::int32_t errCursorNotOpen = 38705;            // "Table is not open"
constexpr std::int32_t errCursorNoRecordBuffer = 38706;     // "The cursor has no record buffer"
constexpr std::int32_t errCopyBlobShort = 38707;            // "A BLOB value was read short while it was copied"
constexpr std::int32_t errCopyBlobLocked = 38708;           // "Table is locked"
constexpr std::int32_t errSessionSettingRange = 38709;      // "Invalid %s %d"

// ---- KVRSessions, KVRMain, KVREngineErrors: sessions, the component unit's state, engine errors ----------
constexpr std::int32_t errInvalidSessionName = 20002;       // "Invalid session name '%s'"
constexpr std::int32_t errEngineNotInitialized = 20007;     // "Database Engine is not initialized"
constexpr std::int32_t errSessionListMissing = 36000;       // "The session list does not exist"

// ---- KVRDatabase: the database component --------------------------------------------------------------------
constexpr std::int32_t errCannotConvertDatabase = 20238;    // "Cannot convert database to the new format."
constexpr std::int32_t errDatabaseFileInUse = 36001;        // "Cannot delete database file '%s'. The file is in use"
constexpr std::int32_t errDatabaseTableCopy = 20199;        // "Problem occured while copying table '%s': '%s'"
constexpr std::int32_t errNotEnoughDiskSpace = 20303;       // "There is not enough free space on drive to perform required operation with the database file."
constexpr std::int32_t errCopyDatabaseCreate = 30449;       // "Create database error: '%s'"
constexpr std::int32_t errDatabaseFileDelete = 36003;       // "Cannot delete database file '%s': %s"

// ---- KVRAdvancedDefs: advanced field and index definitions, definition conversions -------------------------
constexpr std::int32_t errAdvIndexNameInvalid = 20048;      // "Invalid index name '%s'"
constexpr std::int32_t errAdvIndexFieldsMissing = 20049;    // "Cannot find index field '%s'" (no field list)
constexpr std::int32_t errAdvIndexFieldNotFound = 20050;    // "Cannot find index field '%s'"
constexpr std::int32_t errAdvCheckFieldNotFound = 30031;    // "Field #%d not found" (a CHECK constraint's target)
constexpr std::int32_t errAdvNotNullFieldNotFound = 30032;  // "Field #%d not found" (a NOT NULL constraint's target)
constexpr std::int32_t errAdvConstraintNotImplemented = 30039; // "Not implemented yet"
constexpr std::int32_t errAdvFieldNotFound = 30349;         // "Field '%s' not found"

// ---- KVRDataSet: the dataset over an engine cursor, its filters, keys, values and BLOB streams ---------------
constexpr std::int32_t errDSNotEditing = 10007;             // "Dataset not in edit or insert mode" (SetFieldData)
constexpr std::int32_t errDSCannotRetrieveRecord = 10026;   // "Cannot retrieve record"
constexpr std::int32_t errDSPostNotOpened = 10029;          // "Dataset is not opened"
constexpr std::int32_t errDSPostNotEditing = 10030;         // "Dataset is not in insert or edit mode"
constexpr std::int32_t errDSPostReadOnly = 10032;           // "Dataset is in read only mode"
constexpr std::int32_t errDSBookmarkDataNoBuffer = 10034;   // "Nil pointer occured"
constexpr std::int32_t errDSBookmarkDataNoTarget = 10035;   // "Nil pointer occured"
constexpr std::int32_t errDSBookmarkDataNoCursor = 10036;   // "Nil pointer occured"
constexpr std::int32_t errDSGotoBookmarkNoBookmark = 10037; // "Nil pointer occured"
constexpr std::int32_t errDSGotoBookmarkNoCursor = 10038;   // "Nil pointer occured"
constexpr std::int32_t errDSClearCalcNoBuffer = 10039;      // "Nil pointer occured"
constexpr std::int32_t errDSClearCalcNoCursor = 10040;      // "Nil pointer occured"
constexpr std::int32_t errDSGetRecordNoCursor = 10041;      // "Nil pointer occured"
constexpr std::int32_t errDSSetRecNoNoCursor = 10042;       // "Nil pointer occured"
constexpr std::int32_t errDSGetRecNoNoCursor = 10043;       // "Nil pointer occured"
constexpr std::int32_t errDSFirstNoCursor = 10044;          // "Nil pointer occured"
constexpr std::int32_t errDSLastNoCursor = 10045;           // "Nil pointer occured"
constexpr std::int32_t errDSSetToRecordNoCursor = 10046;    // "Nil pointer occured"
constexpr std::int32_t errDSSetToRecordNoBuffer = 10047;    // "Nil pointer occured"
constexpr std::int32_t errDSPostNoCursor = 10048;           // "Nil pointer occured"
constexpr std::int32_t errDSGetFieldDataNoCursor = 10050;   // "Nil pointer occured"
constexpr std::int32_t errDSSetFieldDataNoCursor = 10051;   // "Nil pointer occured"
constexpr std::int32_t errDSAllocBufferNoCursor = 10052;    // "Nil pointer occured"
constexpr std::int32_t errDSFreeBufferNoCursor = 10053;     // "Nil pointer occured"
constexpr std::int32_t errDSInitRecordNoCursor = 10054;     // "Nil pointer occured"
constexpr std::int32_t errDSRecordSizeNoCursor = 10055;     // "Nil pointer occured"
constexpr std::int32_t errDSRecordCountNoCursor = 10056;    // "Nil pointer occured"
constexpr std::int32_t errDSSetFlagNoCursor = 10057;        // "Nil pointer occured"
constexpr std::int32_t errDSSetBookmarkNoCursor = 10058;    // "Nil pointer occured"
constexpr std::int32_t errDSGetFlagNoBuffer = 10059;        // "Nil pointer occured"
constexpr std::int32_t errDSGetFlagNoCursor = 10060;        // "Nil pointer occured"
constexpr std::int32_t errDSSetBookmarkNoBuffer = 10061;    // "Nil pointer occured"
constexpr std::int32_t errDSCompareBookmarksNoCursor = 10063;// "Nil pointer occured"
constexpr std::int32_t errDSEditNoCursor = 10065;           // "Nil pointer occured"
constexpr std::int32_t errDSCancelNoCursor = 10066;         // "Nil pointer occured"
constexpr std::int32_t errDSEditNoBuffer = 10067;           // "Nil pointer occured"
constexpr std::int32_t errDSDeleteNotOpened = 10068;        // "Dataset is not opened"
constexpr std::int32_t errDSDeleteReadOnly = 10069;         // "Dataset is in read only mode"
constexpr std::int32_t errDSDeleteNoCursor = 10070;         // "Nil pointer occured"
constexpr std::int32_t errDSDeleteNoBuffer = 10071;         // "Nil pointer occured"
constexpr std::int32_t errDSAddNotOpened = 10075;           // "Dataset is not opened"
constexpr std::int32_t errDSAddNotInserting = 10076;        // "Dataset is not in insert or edit mode"
constexpr std::int32_t errDSAddReadOnly = 10077;            // "Dataset is in read only mode"
constexpr std::int32_t errDSAddNoCursor = 10078;            // "Nil pointer occured"
constexpr std::int32_t errDSBlobStreamReadOnly = 10106;     // "Dataset is in read only mode" (TKVRBLOBStream)
constexpr std::int32_t errDSCreateBlobReadOnly = 10107;     // "Dataset is in read only mode" (CreateBlobStream)
constexpr std::int32_t errDSBlobNoCursor = 10108;           // "Nil pointer occured" (OpenBlob and CloseBlob)
constexpr std::int32_t errDSBlobNotEditing = 10111;         // "Dataset not in edit or insert mode"
constexpr std::int32_t errDSSetFilterDataNoCursor = 10266;  // "Nil pointer occured"
constexpr std::int32_t errDSSetFilteredNoCursor = 10267;    // "Nil pointer occured"
constexpr std::int32_t errDSFindRecordNoCursor = 10268;     // "Nil pointer occured"
constexpr std::int32_t errDSActivateFiltersNoCursor = 10269;// "Nil pointer occured"
constexpr std::int32_t errDSDeactivateFiltersNoCursor = 10270;// "Nil pointer occured"
constexpr std::int32_t errDSLocateClosed = 10271;           // "Cannot perform LOCATE on a closed dataset"
constexpr std::int32_t errDSSetOnFilterRecordNoCursor = 10275;// "Nil pointer occured"
constexpr std::int32_t errDSInitKeyBufferNoCursor = 10280;  // "Nil pointer occured"
constexpr std::int32_t errDSAllocKeyBuffersNoCursor = 10281;// "Nil pointer occured"
constexpr std::int32_t errDSResetRangeNoCursor = 10287;     // "Nil pointer occured"
constexpr std::int32_t errDSFilterExpressionNoCursor = 10300;// "Nil pointer occured"
constexpr std::int32_t errDSIndexForFieldsNoCursor = 10311; // "Nil pointer occured"
constexpr std::int32_t errDSGetFieldValueNoCursor = 10315;  // "Nil pointer occured"
constexpr std::int32_t errDSSetFieldValueNoCursor = 10316;  // "Nil pointer occured"
constexpr std::int32_t errDSProjectionNoCursor = 10320;     // "Nil pointer occured"
constexpr std::int32_t errDSIndexNotFound = 10325;          // "Cannot find index %s"
constexpr std::int32_t errDSDistinctNoCursor = 10326;       // "Nil pointer occured"
constexpr std::int32_t errDSCopyFieldNoCursor = 10500;      // "Nil pointer occured"
constexpr std::int32_t errDSCopyFieldNoDest = 10503;        // "Nil pointer occured"
constexpr std::int32_t errDSCopyFieldDestNoCursor = 10504;  // "Nil pointer occured"
constexpr std::int32_t errDSCreateTableHandle = 20001;      // "Error creating table handle"
constexpr std::int32_t errDSCalcValueListMissing = 36100;   // "The calc-value list does not exist"
constexpr std::int32_t errDSBlobValueRead = 36101;          // (stream read message) a BLOB field's value read whole
constexpr std::int32_t errDSBlobValueWrite = 36102;         // (stream write message) a BLOB field's value written whole
constexpr std::int32_t errDSBlobValueLocked = 36103;        // "Table is locked" (no stream for a BLOB value to write)
constexpr std::int32_t errDSFieldNotInIndex = 20019;        // "Field %s is not in the current index"

// ---- KVRTable: the table component ---------------------------------------------------------------------------
constexpr std::int32_t errTblIndexNameInvalid = 20046;      // "Invalid index name '%s'" (AddIndex)
constexpr std::int32_t errTblIndexFieldsMissing = 20047;    // "Cannot find index field '%s'" (AddIndex, no fields)
constexpr std::int32_t errTblAddIndexInTransaction = 20175; // "Cannot perform '%s' operation on a database in transaction"
constexpr std::int32_t errTblDeleteIndexInTransaction = 20177;  // (the same text)
constexpr std::int32_t errTblRenameFieldInTransaction = 20179;  // (the same text)
constexpr std::int32_t errTblRenameTableInTransaction = 20181;  // (the same text)
constexpr std::int32_t errTblCreateTableInTransaction = 20182;  // (the same text)
constexpr std::int32_t errTblDeleteTableInTransaction = 20183;  // (the same text)
constexpr std::int32_t errTblExclusiveRefused = 20228;      // "Cannot access table '%s' in exclusive mode. Table is open by another user"
constexpr std::int32_t errTblBlobCompressionMode = 20257;   // "Invalid BlobCompressionMode (must be in 1..9 range) for blob field '%s'. Cannot create table '%s'"
constexpr std::int32_t errTblFieldSizeInvalid = 30453;      // "Cannot create table '%s' with field: %s %s(%d)"
constexpr std::int32_t errTblFieldNameMissing = 30499;      // "Missing field name. FieldNo=%d, table '%s'"
constexpr std::int32_t errTblBeginKeyEditNoCursor = 10286;  // "Nil pointer occured"
constexpr std::int32_t errTblEndKeyEditNoCursor = 10288;    // "Nil pointer occured"
constexpr std::int32_t errTblApplyRangeNoCursor = 10296;    // "Nil pointer occured"
constexpr std::int32_t errTblMasterRangeNoCursor = 10299;   // "Nil pointer occured"
constexpr std::int32_t errTblDistinctIndexNoCursor = 10319; // "Nil pointer occured" (SetDistinctIndex, UseIndexOf)
constexpr std::int32_t errTblIndexExistsNoCursor = 10514;   // "Nil pointer occured"
constexpr std::int32_t errTblLastAutoincNoCursor = 36200;   // "Nil pointer occured"

// ---- KVRTable: import, copy, restructure; KVRDatabase: repair, conversion, database copy ---------------------
constexpr std::int32_t errImportNoCursor = 10259;           // "Nil pointer occured"
constexpr std::int32_t errCopyFieldTypeNotSupported = 10499; // "Field '%s' of table '%s' has a field type that is not supported. Please change the field's data type"
constexpr std::int32_t errCopyTableExistsInMemory = 10515;  // "Table '%s.%s' already exists" (destination "MEMORY")
constexpr std::int32_t errCopyFieldObjectMissing = 20297;   // "Cannot copy table \"%s\". Field object for field \"%s\" is not created."
constexpr std::int32_t errCopyTableIntoItself = 30447;      // "Cannot copy table '%s.%s' into it self"
constexpr std::int32_t errCopyTableExists = 30448;          // "Table '%s.%s' already exists"
constexpr std::int32_t errCopyCreateTable = 30450;          // "Create table '%s.%s' error: '%s'"
constexpr std::int32_t errRepairReplaceFile = 36300;        // "Cannot replace database file '%s' by its repaired copy: %s"
constexpr std::int32_t errRepairKeepBackup = 36301;         // "Cannot copy database file '%s' to '%s': %s"
constexpr std::int32_t errCopyFreeSpaceUnknown = 36302;     // "Cannot read the free space of the file system of '%s': %s"
constexpr std::int32_t errCopySourceSize = 36303;           // "Cannot read the size of database file '%s': %s"
constexpr std::int32_t errRepairFileInUse = 36304;          // "Cannot repair database file '%s'. The file is in use"
constexpr std::int32_t errCopyDatabaseIntoItself = 36305;   // "Cannot copy database file '%s' into itself"

// ---- KVRQueryInterfaces: the query component and its SQL processor ------------------------------------------
constexpr std::int32_t errNoSQLProcessorFactory = 36400;    // "SQL statements need the SQL engine, which is not registered"

// ---- KVRQuery: the query component -----------------------------------------------------------------------------
constexpr std::int32_t errQueryNoSQLLines = 20034;          // "No SQL statement available" (the SQL has no lines)
constexpr std::int32_t errQueryPrepareOpen = 30141;         // "Cannot perform this operation on an open dataset"
constexpr std::int32_t errQueryNoSQLText = 30142;           // "No SQL statement available" (under 2 characters)
constexpr std::int32_t errQueryParamTooLarge = 36401;       // "Value of parameter '%s' is too large: %s bytes"

// ---- KVRLexer: the SQL lexer and statement parameters ----------------------------------------------------
constexpr std::int32_t errLexMissingRightParen = 30059;     // "Missing symbol ')' at line %d, column %d"
constexpr std::int32_t errLexUnexpectedRightParen = 30060;  // "Unexpected symbol ')' found at line %d, column %d"
constexpr std::int32_t errLexUnterminatedString = 30061;    // "Unterminated string at line %d, column %d"
constexpr std::int32_t errLexInvalidNumber = 30062;         // "Invalid numeric symbol '%s' at line %d, column %d"
constexpr std::int32_t errParamValueNotFound = 30358;       // "Value for parameter '%s' not found"
constexpr std::int32_t errLexTextTooLong = 37800;           // "SQL text of %s bytes is too long: at most %d bytes"

// ---- KVRExpressions: expression nodes and their evaluation ---------------------------------------------
constexpr std::int32_t errAmbiguousFirstField = 10404;       // "Ambiguous field reference to '%s'"
constexpr std::int32_t errAmbiguousSecondField = 10405;      // "Ambiguous field reference to '%s'"
constexpr std::int32_t errSubqueryFieldCount = 20246;        // "Subquery must have only one result field, but subquery's FieldCount=%d"
constexpr std::int32_t errSubqueryManyRows = 20247;          // "Subquery must have only one row"
constexpr std::int32_t errSubqueryNoRows = 20249;            // "Subquery must have one row, but it contains 0 rows"
constexpr std::int32_t errExprNoTree = 30110;                // "Value is Null"
constexpr std::int32_t errExprCursorFieldNotFound = 30115;   // "Field '%s' not found"
constexpr std::int32_t errBooleanUnknownOperator = 30116;    // "Unknown operator: '%s'"
constexpr std::int32_t errComparisonUnknownOperator = 30117; // "Unknown operator: '%s'"
constexpr std::int32_t errLikeNotString = 30120;             // "Not string argument in function '%s'"
constexpr std::int32_t errArithmeticUnknownOperator = 30121; // "Unknown operator: '%s'"
constexpr std::int32_t errSumNotNumeric = 30132;             // "Not numeric argument in numeric operator '%s'"
constexpr std::int32_t errAvgNotNumeric = 30133;             // "Not numeric argument in numeric operator '%s'"
constexpr std::int32_t errAggregateUnknownOperator = 30134;  // "Unknown operator: '%s'"
constexpr std::int32_t errFieldWithoutSource = 30196;        // "Dataset and AO not assigned"
constexpr std::int32_t errExprAOFieldNotFound = 30197;       // "Field '%s' not found"
constexpr std::int32_t errExprNotAField = 30198;             // "Node is not a field"
constexpr std::int32_t errBindWithoutCursor = 30202;         // "Value is Null"
constexpr std::int32_t errExprTypeUnknown = 30283;           // "Cannot determine expression type"
constexpr std::int32_t errFieldTypeUnknown = 30284;          // "Cannot determine expression type"
constexpr std::int32_t errAggregateOverflow = 37901;         // "Numeric overflow in aggregate function '%s'"
constexpr std::int32_t errNoStatementEngine = 37902;         // "Sub-queries need the SQL statement engine, which is not registered"
                                                             // (and, until the planner, "Running a SELECT statement / a sub-query
                                                             // needs the query planner, which this build does not have yet")
constexpr std::int32_t errMemoRead = 37903;                  // (stream read / position message) a memo field's value
constexpr std::int32_t errMemoTooLarge = 37904;              // "Memo field '%s' of %s bytes is too large to read as a value"

// ---- KVRExpressionParser: search conditions and value expressions from tokens ----------------------------
constexpr std::int32_t errDateLiteralExpected = 20283;       // "Date string expected \"YYYY-MM-DD\", but found \"%s\" at line %d, column %d"
constexpr std::int32_t errDateLiteralForm = 20284;           // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errTimeLiteralExpected = 20285;       // "Time string expected \"HH:MM:SS\", but found \"%s\" at line %d, column %d"
constexpr std::int32_t errTimeLiteralForm = 20286;           // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errTimeStampLiteralExpected = 20287;  // "Time string expected \"HH:MM:SS\", but found \"%s\" at line %d, column %d"
constexpr std::int32_t errTimeStampLiteralForm = 20288;      // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errEscapeLength = 20294;              // "Invalid escape character length (should be a single character) at line %d, column %d"
constexpr std::int32_t errExpectEnd = 30063;                 // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errUnexpectedToken = 30064;           // "Unexpected token '%s' found at line %d, column %d"
constexpr std::int32_t errConditionExpected = 30066;         // "Boolean expression expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errTruthValueExpected = 30067;        // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errConditionAfterAnd = 30069;         // "Boolean expression expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errConditionAfterOr = 30070;          // "Boolean expression expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCountAllParen = 30073;             // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSetFunctionOpenParen = 30074;      // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSetFunctionCloseParen = 30075;     // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSetFunctionArgument = 30102;       // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errConditionEnd = 30118;              // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errValueExpressionEnd = 30136;        // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errExistsParen = 30492;               // "Missing symbol ')' at line %d, column %d"
constexpr std::int32_t errSubqueryEnd = 30497;               // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errDateArithmeticParen = 30501;       // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errExprNestingTooDeep = 37900;        // "Expression nested too deeply: more than %d levels at line %d, column %d"

// ---- KVRExpressionFunctions: the built-in functions ---------------------------------------------------------
constexpr std::int32_t errNumericFunctionOpenParen = 20261;  // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errNumericFunctionArgument = 20262;   // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errNumericFunctionCloseParen = 20263; // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errPowerOpenParen = 20264;            // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errPowerFirstArgument = 20265;        // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errPowerCloseParen = 20266;           // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errPowerComma = 20267;                // "comma (\",\") expected but not found at line %d, column %d"
constexpr std::int32_t errPowerSecondArgument = 20268;       // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errCoalesceOpenParen = 20275;         // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCoalesceNoArguments = 20276;       // "COALESCE arguments are missing at line %d, column %d"
constexpr std::int32_t errExtractOpenParen = 20277;          // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errExtractPartNotKeyword = 20278;     // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errExtractPartUnknown = 20279;        // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errExtractFrom = 20280;               // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errExtractArgument = 20281;           // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errExtractCloseParen = 20282;         // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCastCloseParen = 30076;            // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCastTargetType = 30077;            // "Cannot convert an expression to specified type: '%s'"
constexpr std::int32_t errPositionOpenParen = 30078;         // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errPositionFirstArgument = 30079;     // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errPositionSeparator = 30080;         // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errPositionSecondArgument = 30081;    // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errPositionCloseParen = 30082;        // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errLengthOpenParen = 30083;           // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errLengthCloseParen = 30084;          // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errLengthArgument = 30085;            // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errLastAutoincOpenParen = 30086;      // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errLastAutoincCloseParen = 30089;     // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errStringFunctionOpenParen = 30090;   // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errStringFunctionCloseParen = 30091;  // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errStringFunctionArgument = 30092;    // "String argument expected for function '%s', but '%s' found at line %d, column %d"
constexpr std::int32_t errToStringOpenParen = 30093;         // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errToStringArgument = 30094;          // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errToStringComma = 30095;             // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errToStringFormat = 30096;            // "Const DateFormat string expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errToStringCloseParen = 30097;        // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSubstringOpenParen = 30098;        // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSubstringArgument = 30099;         // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errSubstringSeparator = 30100;        // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSubstringStart = 30101;            // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errSubstringCountSeparator = 30103;   // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSubstringCloseParen = 30104;       // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errToDateOpenParen = 30105;           // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errToDateCloseParen = 30106;          // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errToDateArgument = 30107;            // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errToDateComma = 30108;               // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errToDateFormat = 30109;              // "Const DateFormat string expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errLastAutoincComma = 30334;          // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errLastAutoincField = 30337;          // "Field '%s' not found"
constexpr std::int32_t errCastLengthCloseParen = 30465;      // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCastSizeType = 30466;              // "Unsupported data type '%s'"
constexpr std::int32_t errCaseOperand = 30467;               // "Input expression for CASE function expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCaseWhen = 30468;                  // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCaseWhenValue = 30469;             // "When Expression for CASE function expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCaseThen = 30470;                  // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCaseElse = 30471;                  // "'Else Result Expression' for CASE function expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCaseEnd = 30472;                   // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSearchedCaseWhen = 30473;          // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSearchedCaseCondition = 30474;     // "Search Condition for CASE function expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSearchedCaseThen = 30475;          // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSearchedCaseThenValue = 30476;     // "When Expression for CASE function expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSearchedCaseElse = 30477;          // "'Else Result Expression' for CASE function expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSearchedCaseEnd = 30478;           // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errMimeToBinOpenParen = 30479;        // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errMimeToBinArgument = 30480;         // "String argument expected for function '%s', but '%s' found at line %d, column %d"
constexpr std::int32_t errMimeToBinCloseParen = 30481;       // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errRoundOpenParen = 30502;            // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errRoundArgument = 30503;             // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errRoundDigits = 30504;               // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errRoundMode = 30505;                 // "Argument expected for function '%s' at line %d, column %d"
constexpr std::int32_t errRoundCloseParen = 30506;           // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errDateFunctionUnknownOperator = 30130; // "Unknown operator: '%s'"
constexpr std::int32_t errStringFunctionUnknownOperator = 30131; // "Unknown operator: '%s'"
constexpr std::int32_t errDateFunctionTypeUnknown = 30287;   // "Unknown operator: '%s'"
constexpr std::int32_t errSystemFunctionUnknownOperator = 30338; // "Unknown operator: '%s'"
constexpr std::int32_t errMathFunction = 38000;              // "Floating point error in function '%s'"
constexpr std::int32_t errNoTableComponent = 38001;          // "LASTAUTOINC needs the table component, which is not registered"

// ---- KVRExpressionFilters: filters, Locate keys, defaults and index ranges ---------------------------------
constexpr std::int32_t errLocateKeyCount = 30112;            // "Count of FieldNames (%d) not equal counts of KeyValues (%d)"
constexpr std::int32_t errBlankFilter = 30119;               // "Blank SQL command"
constexpr std::int32_t errScanFieldUnbound = 20054;          // "Pointer is nil"
constexpr std::int32_t errScanOperandMissing = 20055;        // "Pointer is nil"
constexpr std::int32_t errScanIndexNoColumns = 20057;        // "Invalid index for search"
constexpr std::int32_t errScanNullFieldUnbound = 20254;      // "Pointer is nil"
constexpr std::int32_t errScanNullIndexNoColumns = 20255;    // "Invalid index for search"
constexpr std::int32_t errNoCursorExpressionFactory = 38050; // "Filters need the SQL expression engine, which is not registered"
constexpr std::int32_t errFilterTrailingText = 38051;        // "End of filter expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errStandaloneSubquery = 38052;        // "'%s' is not allowed in a filter or a default value at line %d, column %d"
constexpr std::int32_t errNotAnIndexCondition = 38053;       // "Expression node cannot give an index condition"

// ---- KVRSQLProcessor, KVRSQLCommand: statement dispatch and the statement base -------------------------------
constexpr std::int32_t errBlankScript = 30145;               // "Blank SQL command"
constexpr std::int32_t errBlankCommand = 30146;              // "Blank SQL command"
constexpr std::int32_t errCreateObjectType = 30147;          // "Object type keyword expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCreateObjectEnd = 30148;           // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errDropObjectType = 30149;            // "Object type keyword expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errDropObjectEnd = 30150;             // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errAlterObjectType = 30151;           // "Object type keyword expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errAlterObjectEnd = 30152;            // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errRenameObjectEnd = 30353;           // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errUnknownStatement = 30153;          // "SQL token expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errStatementWordExpected = 30154;     // "SQL token expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSelectTrailingToken = 20260;       // "End of SQL command expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errExpectNextTokenEnd = 30161;        // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errNameListSeparator = 10406;         // "Unexpected token '%s' found at line %d, column %d"
constexpr std::int32_t errNameListNextName = 10407;          // "Field name expected, but expression '%s...' found at line %d, column %d"
constexpr std::int32_t errNameListFirstName = 10408;         // (the same text)
constexpr std::int32_t errFieldListNotField = 10409;         // (the same text)
constexpr std::int32_t errFieldListSeparator = 10410;        // "Unexpected token '%s' found at line %d, column %d"
constexpr std::int32_t errTableNameExpected = 30230;         // "Table name expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errTableNameAfterMemory = 30231;      // (the same text)
constexpr std::int32_t errPasswordExpected = 30238;          // "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d"
constexpr std::int32_t errAliasExpected = 30177;             // "Field pseudonym expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errAssignValueNil = 30359;            // "Value is Null"
constexpr std::int32_t errTableNameAfterDatabase = 38800;    // "Table name expected, but '%s' found at line %d, column %d" (after "file.")
constexpr std::int32_t errForeignChangeInTransaction = 38803; // "Cannot change table '%s' of database file '%s' while database '%s' is in a transaction"

// ---- KVRSQLSelect: SELECT statements and query expressions ---------------------------------------------------
constexpr std::int32_t errSelectBlank = 30155;               // "Blank SQL command"
constexpr std::int32_t errSelectExpected = 30156;            // "SQL token expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errTopCountExpected = 30158;          // "Integer expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errTopFirstRowExpected = 30159;       // (the same text)
constexpr std::int32_t errSelectItemExpected = 30160;        // "Expression expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errSelectAliasExpected = 30162;       // "Field pseudonym expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errIntoTableExpected = 30165;         // "Table name expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errIntoTableAfterDatabase = 30166;    // (the same text)
constexpr std::int32_t errUsingParenExpected = 30167;        // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errJoinAfterCross = 30168;            // "Unexpected token '%s' found at line %d, column %d"
constexpr std::int32_t errJoinAfterNatural = 30169;          // (the same text)
constexpr std::int32_t errJoinAfterInner = 30170;            // (the same text)
constexpr std::int32_t errJoinAfterLeft = 30171;             // (the same text)
constexpr std::int32_t errJoinAfterRight = 30172;            // (the same text)
constexpr std::int32_t errJoinAfterFull = 30173;             // (the same text)
constexpr std::int32_t errJoinAfterOuter = 30174;            // (the same text)
constexpr std::int32_t errJoinExpected = 30175;              // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errJoinTableExpected = 30176;         // "Table name expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errFromPasswordExpected = 30178;      // "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d"
constexpr std::int32_t errParenReferenceExpected = 30179;    // "Field name expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errFromTableExpected = 30180;         // "Table name expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errFromNextTableExpected = 30181;     // (the same text)
constexpr std::int32_t errFromNextReference = 30182;         // (the same text)
constexpr std::int32_t errFromFirstReference = 30183;        // (the same text)
constexpr std::int32_t errFromExpected = 30184;              // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errGroupByExpected = 30185;           // (the same text)
constexpr std::int32_t errOrderByColumnAfterDot = 30186;     // "Unexpected token '%s' found at line %d, column %d"
constexpr std::int32_t errOrderByColumnExpected = 30187;     // "Field name expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errOrderByExpected = 30188;           // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errOrderByNextColumn = 30189;         // "Unexpected token '%s' found at line %d, column %d"
constexpr std::int32_t errCorrespondingParen = 30193;        // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errQuerySelectExpected = 30194;       // (the same text)
constexpr std::int32_t errSetOperationInto = 20272;          // "UNION subselect cannot contain INTO caluse. Use SELECT * INTO table FROM (select ... union select ...) instead"
constexpr std::int32_t errSelectItemCopied = 38805;          // "A select-list item that holds an expression cannot be copied"
constexpr std::int32_t errQueryTooHigh = 38806;              // "Query too deep: more than %s levels of joins, set operations and derived tables: '%s' found at line %d, column %d"
constexpr std::int32_t errQueryNestingTooDeep = 38807;       // "Query nested too deeply: more than %d levels at line %d, column %d"

// ---- KVRRelationalAlgebra, KVRTableOperators: relational operators and result tables -------------------------
constexpr std::int32_t errAOOpenTable = 10303;               // "Error on opening table \"%s\" (InMemory = %d) in SQL query: %s"
constexpr std::int32_t errAOOpenGroupTable = 10304;          // "Cannot open table %s, InMemory = %d"
constexpr std::int32_t errAOFieldNotFound = 10305;           // "Cannot find field %s"
constexpr std::int32_t errAOLinkedNameFieldNo = 10306;       // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errAOValueFieldNo = 10307;            // (the same text)
constexpr std::int32_t errAOSortNoResultTable = 10308;       // "Nil pointer occured"
constexpr std::int32_t errAOLinkWithoutSource = 10309;       // "Invalid field link: table name = %s, FieldNo = %d"
constexpr std::int32_t errAOHiddenValue = 10310;             // "Cannot access hidden field: table name = %s, field name = %s, display name = %s, FieldNo = %d"
constexpr std::int32_t errAOHiddenResultColumn = 10312;      // (the same text)
constexpr std::int32_t errAOHiddenRepointed = 10314;         // (the same text)
constexpr std::int32_t errAODataTypeFieldNo = 10376;         // "Invalid field number - FieldNo = %d, FieldCount = %d"
constexpr std::int32_t errAOSizeFieldNo = 10377;             // (the same text)
constexpr std::int32_t errAOPrecisionFieldNo = 10378;        // (the same text)
constexpr std::int32_t errAOOrderByNoTable = 10513;          // "Nil pointer occured"
constexpr std::int32_t errOrderByPosition = 20243;           // "Invalid field number in ORDER BY clause: %d"
constexpr std::int32_t errSelectTableReference = 30327;      // "Invalid table name in reference. Table name = %s, table alias = %s, tname = %s"

// ---- KVRMergeOperators: joins, set operations and grouping ----------------------------------------------------
constexpr std::int32_t errJoinCompare = 10328;                // "Cannot compare values for fields: %s, %s. Error: %s"
constexpr std::int32_t errJoinListLengths = 10330;            // "Error - different list lengths. L1 = %d, L2 = %d"
constexpr std::int32_t errJoinLeftField = 10331;              // "Invalid field for join operation. Table name = '%s', FieldName = '%s', i = %d, FieldExists = %d"
constexpr std::int32_t errJoinRightField = 10332;             // (the same text; also the list-length text for key pairs)
constexpr std::int32_t errJoinSameTable = 10334;              // "Both join fields are from the same table. Field1 = '%s', Field2 = '%s', No1 = %d, No2 = %d."
constexpr std::int32_t errUnionCompare = 10335;               // "Cannot compare values for fields: %s, %s. Error: %s"
constexpr std::int32_t errUnionType = 10336;                  // "Invalid union type = %d"
constexpr std::int32_t errUnionEmptyByList = 10337;           // "Empty field list, item count = %d"
constexpr std::int32_t errUnionListLengths = 10338;           // "Error - different list lengths. L1 = %d, L2 = %d"
constexpr std::int32_t errUnionNoColumn = 10339;              // "Empty field list, item count = %d"
constexpr std::int32_t errGroupCompare = 10340;               // "Cannot compare values for fields: %s, %s. Error: %s"
constexpr std::int32_t errGroupFieldNotFound = 10341;         // "Cannot find field %s in table %s"
constexpr std::int32_t errGroupFieldNotGrouped = 10342;       // "Field is not included in GROUP BY list. Table name = '%s', Field name = '%s', FieldNo = %d, Found field name = '%s'"
constexpr std::int32_t errGroupByField = 20245;               // "Invalid field for 'GROUP BY.' Table name = '%s', FieldName = '%s', i = %d, FieldExists = %d"
constexpr std::int32_t errGroupByExpression = 20269;          // "Expression (Name=\"%s\", DisplayName=\"%s\") cannot be used with GROUP BY. Possibly expression is not aggregate, but it uses fields not included into group fields"
constexpr std::int32_t errSetColumnNotComparable = 38900;     // "Column '%s' (%s) cannot be compared: only UNION ALL takes BLOB, memo, bytes and GUID columns"
constexpr std::int32_t errSetColumnTypes = 38901;             // "Columns '%s' (%s) and '%s' (%s) of a set operation have no common type"
constexpr std::int32_t errGroupTableFilter = 38902;           // "Cannot copy the condition of table %s for its group reader: %s"
constexpr std::int32_t errGroupColumnNotStored = 38903;       // "Group column %s is not a column of the table of its input"

// ---- KVRSQLPlanner: planning and running queries -----------------------------------------------------------
constexpr std::int32_t errIntoImport = 10403;                 // "Error importing table. Cannot copy data due to error: %s\r\n"
constexpr std::int32_t errQueryTablesLocked = 20225;          // "Table is locked"
constexpr std::int32_t errQueryLockRelease = 20226;           // "Cannot unlock table" (after a refused attempt)
constexpr std::int32_t errQueryUnlock = 20227;                // "Cannot unlock table"
constexpr std::int32_t errHavingNotApplicable = 20244;        // "'Having' condition is not applicable"
constexpr std::int32_t errJoinOnNotApplicable = 20270;        // "ON condition for JOIN is not applicable"
constexpr std::int32_t errWhereNotApplicable = 30144;         // "Search condition is not applicable"
constexpr std::int32_t errOrderByColumnNotFound = 30195;      // "Column '%s' from ORDER BY clause not found"
constexpr std::int32_t errIntoTableExists = 38904;            // "Cannot create table '%s' for SELECT ... INTO: the table already exists"

// ---- KVRSQLDML: INSERT, UPDATE and DELETE -----------------------------------------------------------------------
constexpr std::int32_t errInsertFieldName = 2156;             // "Field name expected, but '%s' found at line %d, column %d" (four digits: "02156")
constexpr std::int32_t errInsertEndInValues = 30203;          // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errInsertBlank = 30204;                // "Blank SQL command"
constexpr std::int32_t errInsertEnd = 30205;                  // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errInsertIntoExpected = 30206;         // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errInsertTableName = 30207;            // "Table name expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errInsertTableAfterMemory = 30208;     // "Table name expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errInsertEndAfterTable = 30209;        // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errInsertPassword = 30210;             // "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d"
constexpr std::int32_t errInsertEndAfterPassword = 30211;     // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errInsertColumnSeparator = 30212;      // "')' or ',' symbol expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errInsertEndAfterColumns = 30213;      // "Unexpected end of SQL command found at line %d, column %d" (also a stray token there)
constexpr std::int32_t errInsertValuesParen = 30214;          // "'(' symbol expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errInsertTableAfterDatabase = 30493;   // "Table name expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errInsertSelectParen = 20256;          // "Missing symbol ')' at line %d, column %d"
constexpr std::int32_t errInsertValueCount = 20259;           // "Number of field names does not equal the number of field values: %d <> %d. Found at line %d, column %d"
constexpr std::int32_t errInsertValueUndefined = 30356;       // "Parameter Value undefined (FieldName='%s', Type='%s')"
constexpr std::int32_t errInsertEmptyValue = 30357;           // "Error parsing parameter '%s' at line %d, column %d"
constexpr std::int32_t errInsertTableLocked = 20224;          // "Table is locked"
constexpr std::int32_t errChangeTableLocked = 20223;          // "Table is locked" (UPDATE and DELETE)
constexpr std::int32_t errUpdateBlank = 30216;                // "Blank SQL command"
constexpr std::int32_t errUpdateTableName = 30217;            // "Table name expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errUpdateSetExpected = 30220;          // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errUpdateEqualsExpected = 30221;       // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errUpdateCommaExpected = 30222;        // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errUpdateEndAfterComma = 30223;        // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errUpdateRowParen = 30494;             // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errUpdateRowEquals = 30495;            // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errDeleteEnd = 30224;                  // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errInsertTrailingToken = 38808;        // "End of SQL command expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errUpdateTrailingToken = 38809;        // (the same text)
constexpr std::int32_t errDeleteTrailingToken = 38810;        // (the same text)
constexpr std::int32_t errChangeSourceNotTable = 38811;       // "%s changes a single base table only: its rows cannot come from a list of tables, a join or a grouping"
constexpr std::int32_t errChangeColumnNotFound = 38812;       // "Column '%s' not found in table '%s'"
constexpr std::int32_t errUpdateValueExpected = 38813;        // "Value expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errInsertValueSeparator = 38814;       // "')' or ',' symbol expected, but '%s' found at line %d, column %d" (after a value)

// ---- KVRSQLDDL: table and index definition statements ------------------------------------------------------
constexpr std::int32_t errColumnNullExpected = 2011;          // "'NULL' expected (for NOT NULL), but '%s' found at line %d, column %d" (four digits: "02011")
constexpr std::int32_t errTableDefParen = 30226;              // "Token '%s' expected, but '%s' found at line %d, column %d" (also an index element's "(")
constexpr std::int32_t errColumnNameExpected = 30227;         // "Field name expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errColumnTypeExpected = 30228;         // "Field type expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errColumnOptionSeparator = 30229;      // "')' or ',' symbol expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errColumnTypeUnknown = 30232;          // "Unknown field type '%s' at line %d, column %d"
constexpr std::int32_t errColumnSizeParen = 30233;            // "'(' symbol expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errColumnSizeExpected = 30235;         // "Decimal constant expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errColumnSizeClose = 30236;            // "')' or ',' symbol expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errColumnNotNullEnd = 30237;           // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errDDLTrailingToken = 30246;           // "Unexpected token '%s' found at line %d, column %d"
constexpr std::int32_t errCreateTableExists = 30247;          // "Cannot create table. Table '%s' already exists"
constexpr std::int32_t errCreateTableFailed = 30248;          // "Error creating table: '%s'"
constexpr std::int32_t errCreateTableBlank = 30249;           // "Blank SQL command"
constexpr std::int32_t errDropTableFailed = 30250;            // "Error dropping table: '%s'"
constexpr std::int32_t errDropTableBlank = 30251;             // "Blank SQL command"
constexpr std::int32_t errAlterActionWord = 30252;            // "ADD, DROP or MODIFY keyword expected, but '%s' found at line %d, column %d" (another reserved word)
constexpr std::int32_t errAlterActionExpected = 30253;        // (the same text: no reserved word)
constexpr std::int32_t errAlterFieldNotFound = 30259;         // "Field '%s' not found"
constexpr std::int32_t errAlterBlank = 30261;                 // "Blank SQL command"
constexpr std::int32_t errAlterTableFailed = 30265;           // "Error altering table: '%s'"
constexpr std::int32_t errCreateIndexBlank = 30266;           // "Blank SQL command"
constexpr std::int32_t errTableIndexWord = 30267;             // "'INDEX' keyword expected, but '%s' found at line %d, column %d" (CREATE TABLE's UNIQUE INDEX)
constexpr std::int32_t errCreateIndexWord = 30267;            // (the same: CREATE UNIQUE INDEX)
constexpr std::int32_t errTableIndexExpected = 30268;         // (the same text: another reserved word after UNIQUE in CREATE TABLE)
constexpr std::int32_t errCreateIndexExpected = 30268;        // (the same: in CREATE UNIQUE INDEX)
constexpr std::int32_t errTableIndexName = 30269;             // "index name expected, but '%s' found at line %d, column %d" (CREATE TABLE)
constexpr std::int32_t errCreateIndexName = 30269;            // (the same: CREATE INDEX)
constexpr std::int32_t errCreateIndexOnWord = 30270;          // "'ON' keyword expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCreateIndexOnExpected = 30271;      // (the same text: another reserved word)
constexpr std::int32_t errCreateIndexParen = 30273;           // "'(' symbol expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errTableIndexField = 30274;            // "Field name expected, but '%s' found at line %d, column %d" (CREATE TABLE's index columns)
constexpr std::int32_t errCreateIndexField = 30274;           // (the same: CREATE INDEX's columns)
constexpr std::int32_t errCreateIndexPassword = 30275;        // "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d"
constexpr std::int32_t errCreateIndexPasswordEnd = 30276;     // "')' or ',' symbol expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCreateIndexColumnEnd = 30277;       // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errDropIndexEnd = 30278;               // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errDropIndexNameEnd = 30281;           // (the same text: nothing after the last ".")
constexpr std::int32_t errDropIndexPassword = 30282;          // "Quoted password expected (for PASSWORD \"passwordData\"), but '%s' found at line %d, column %d"
constexpr std::int32_t errAutoincOptionsEnd = 30290;          // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errIntegerRange = 30291;               // "Integer expected, but '%s' found at line %d, column %d" (beyond 64 bits)
constexpr std::int32_t errIntegerExpected = 30292;            // (the same text: another token)
constexpr std::int32_t errAutoincOptionUnknown = 30293;       // "Unexpected token '%s' found at line %d, column %d"
constexpr std::int32_t errSizedAutoincOptionUnknown = 30294;  // (the same text: in a sized autoincrement type)
constexpr std::int32_t errAutoincTypeUnsupported = 30295;     // "Unsupported Autoinc DataType (%s) found at line %d, column %d"
constexpr std::int32_t errDefaultEnd = 30297;                 // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errDefaultInvalid = 30297;             // "Error parsing parameter '%s' at line %d, column %d"
constexpr std::int32_t errDefaultTwice = 30299;               // "default value for column '%s' declared twice"
constexpr std::int32_t errBoundEnd = 30300;                   // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errIndexColumnEnd = 30333;             // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errRestructureFailed = 30347;          // "Restructure table error: '%s'"
constexpr std::int32_t errAlterFieldExists = 30351;           // "Field by name '%s' already exists"
constexpr std::int32_t errAlterRenameTo = 30352;              // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errRenameBlank = 30354;                // "Blank SQL command"
constexpr std::int32_t errRenameTo = 30355;                   // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errDropIfExists = 30485;               // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCreateIfNot = 30486;                // (the same text)
constexpr std::int32_t errCreateIfExists = 30487;             // (the same text)
constexpr std::int32_t errColumnIfNot = 30488;                // (the same text)
constexpr std::int32_t errColumnIfExists = 30489;             // (the same text)
constexpr std::int32_t errTruncateBlank = 30490;              // "Blank SQL command"
constexpr std::int32_t errTruncateFailed = 30491;             // "Error truncating table: '%s'"
constexpr std::int32_t errDropIndexTableName = 30498;         // "Table name expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errColumnOptionUnknown = 38815;        // "')' or ',' symbol expected, but '%s' found at line %d, column %d" (a word that is no option)
constexpr std::int32_t errCreateIndexTrailingToken = 38816;   // "End of SQL command expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errDropIndexTrailingToken = 38817;     // (the same text)
constexpr std::int32_t errIndexColumnSeparator = 38818;       // "')' or ',' symbol expected, but '%s' found at line %d, column %d" (after an index column)
constexpr std::int32_t errCompressionAlgorithmUnknown = 38819; // "Unknown compression algorithm '%s' at line %d, column %d"

// ---- KVRSQLTransactions: START TRANSACTION, COMMIT, ROLLBACK ---------------------------------------------------
constexpr std::int32_t errStartBlank = 30457;                // "Blank SQL command"
constexpr std::int32_t errStartExpected = 30458;             // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errStartEnd = 30459;                  // "Unexpected end of SQL command found at line %d, column %d"
constexpr std::int32_t errTransactionExpected = 30460;       // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errCommitBlank = 30461;               // "Blank SQL command"
constexpr std::int32_t errCommitExpected = 30462;            // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errRollbackBlank = 30463;             // "Blank SQL command"
constexpr std::int32_t errRollbackExpected = 30464;          // "Token '%s' expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errStartTrailingToken = 38801;        // "End of SQL command expected, but '%s' found at line %d, column %d"
constexpr std::int32_t errRollbackTrailingToken = 38802;     // (the same text: only WORK may follow ROLLBACK)
constexpr std::int32_t errTransactionNoDatabase = 38804;     // "%s needs the query's database component, but the query is bound to none"
