#pragma once
// The native codes of the code below the engine, raised with host::ENativeError: the Paradox layer
// (host/bde) and the programs' own units (apps/). They lie beside the engine's catalogue
// (engine/foundation/KVRNativeErrors.h), in ranges no engine code uses, one hundred per unit:
//   36500 the Paradox layer   36600 BDE configuration and user information   36700 Movandel   36800 Liftarc
// Each constant is the code of one raise site (or a few sites that report the same fault); the comment
// holds the message text raised with it. Keep the sections in this order.

#include <cstdint>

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
