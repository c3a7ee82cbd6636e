#pragma once
// Opening a key of the registry store for reading, as both programs' components do.

#include "platform/Registry.h"

// Opens Key in Reg's root: False when the key is missing. Raises host::ENativeError errRegistryRead, with
// the store's name and the system's text, when the store exists but cannot be read: it is never taken for
// an empty one.
bool OpenStoredKey(platform::TRegistry& Reg, const char* Key);
