#pragma once
// The native codes of the code below the engine, raised with host::ENativeError: the Paradox layer
// (host/bde) and the programs' own units (apps/). They lie beside the engine's catalogue
// (engine/foundation/KVRNativeErrors.h), in ranges no engine code uses, one hundred per unit:
//   36500 the Paradox layer   36600 BDE configuration and user information   36700 Movandel   36800 Liftarc
// Each constant is the code of one raise site (or a few sites that report the same fault); the comment
// holds the message text raised with it. Keep the sections in this order.

#include <cstdint>

// ---- the Paradox layer (host/bde): tables, memo files, validity-check files ------------------------------------
constexpr std::int32_t errParadoxOpen = 36500;           // "Cannot open the Paradox table '%s': %s"
constexpr std::int32_t errParadoxDamaged = 36501;        // "The Paradox table '%s' is damaged: %s"
constexpr std::int32_t errParadoxCodePage = 36502;       // "The Paradox table '%s' is in code page %d, which cannot be
                                                         // read here"
constexpr std::int32_t errParadoxEncryptedBlobs = 36503; // "The Paradox table '%s' is encrypted and holds BLOB fields,
                                                         // whose memo blocks cannot be read"
constexpr std::int32_t errParadoxNoMemoFile = 36504;     // "The Paradox table '%s' has BLOB fields but no memo file"
constexpr std::int32_t errParadoxFieldRead = 36505;      // "Cannot read field '%s' of record %d of the Paradox
                                                         // table '%s': %s"
constexpr std::int32_t errParadoxRecordRead = 36506;     // "Cannot read record %d of the Paradox table '%s': %s"
constexpr std::int32_t errParadoxFolder = 36507;         // "Cannot list the folder '%s': %s"
constexpr std::int32_t errParadoxNotOpen = 36508;        // "The Paradox table '%s' is not open"
constexpr std::int32_t errParadoxTableMissing = 36509;   // "The Paradox table '%s' does not exist in folder '%s'"
constexpr std::int32_t errParadoxChanged = 36510;        // "The Paradox table '%s' was restructured since it was
                                                         // opened"
// Results of the validity-check operations (host/bde/ParadoxChecks.h): 0 is success, bdeEndOfList the end of
// the check list (no failure), each of the others one cause.
constexpr std::int32_t bdeEndOfList = 36520;             // the check list has no further record
constexpr std::int32_t errVChkFileRead = 36521;          // the validity-check file exists but cannot be read
constexpr std::int32_t errVChkVersion = 36522;           // the validity-check file has a version other than 0x09..0x0B
constexpr std::int32_t errVChkDamaged = 36523;           // the file is cut short or points outside itself
constexpr std::int32_t errVChkFieldMismatch = 36524;     // the file names a field the table lacks, or describes
                                                         // other fields than the table's
constexpr std::int32_t errVChkBadHandle = 36525;         // a closed table or list, or a buffer too small
constexpr std::int32_t errBdeDateTimeRange = 36526;      // a date, time or time stamp that names no day or time
constexpr std::int32_t errVChkTableType = 36527;         // a table type other than "PARADOX"

// ---- BDE configuration (apps/common BDE32, host/bde's configuration file), user information ----------------
constexpr std::int32_t errRegistryRead = 36600;        // "Cannot read the registry store '%s': %s"
constexpr std::int32_t errRegistryCreateKey = 36601;   // "Cannot create the registry key '%s': %s"
constexpr std::int32_t errRegistryWrite = 36602;       // "Cannot write the registry value '%s' of key '%s': %s"
constexpr std::int32_t errBdeConfigRead = 36603;       // "Cannot read the BDE configuration file '%s': %s"
constexpr std::int32_t errBdeConfigWrite = 36604;      // "Cannot write the BDE configuration file '%s': %s"
constexpr std::int32_t errBdeConfigValueBytes = 36605; // "The value of the BDE parameter %s holds a zero, carriage
                                                       // return or line feed byte"
constexpr std::int32_t errBdeConfigDamaged = 36606;    // "The BDE configuration file '%s' is damaged at byte %d"
constexpr std::int32_t errBdeConfigEntryBytes = 36607; // "The BDE configuration entry '%s' holds a zero, carriage
                                                       // return or line feed byte, or is too deep"
