/*
 * Opens a registry key for reading and tells a missing key apart from any other failure to open
 * it: a missing key gives False, and any other failure raises host::ENativeError carrying the
 * store's path and the system's text.
 */
#include "apps/common/StoredKey.h"

#include <cerrno>

#include "host/HostErrors.h"
#include "host/HostFormat.h"
#include "host/HostNativeErrors.h"
#include "platform/CodePage.h"
#include "platform/Files.h"

bool OpenStoredKey(platform::TRegistry& Reg, const char* Key) {
    if (Reg.OpenKey(Key, false)) return true;
    const int E = platform::GetLastError();
    // Only ENOENT counts as missing; any other error code is raised rather than treated as an
    // empty store.
    if (E == ENOENT) return false;
    throw host::ENativeError(errRegistryRead, host::Format("Cannot read the registry store '%s': %s",
                                                           {platform::Utf8ToAnsi(platform::GetRegistryPath()), platform::SysErrorMessage(E)}));
}
