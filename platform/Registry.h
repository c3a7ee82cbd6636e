#pragma once
// The registry store: the registry values the programs read and write, kept per user in one text file,
// $XDG_CONFIG_HOME/kelvaron/registry (~/.config/kelvaron/registry when that variable is unset or not an
// absolute path). The one file holds both hives the programs use, HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER:
// a machine-wide store would not be writable by a user.
//
// The file holds one entry per line (LF; a CR before it is dropped):
//   [HKEY_CURRENT_USER\Software\Microsoft\MS Setup (ACME)\USER INFO]   a key: its hive, '\', its path
//   DefName=anna                                                       a string value of the key above
//   ; any text                                                         a comment
// Key paths and value names compare without regard to ASCII case, as the registry's do, and a path's empty
// parts are dropped ("\SOFTWARE\X\" is "SOFTWARE\X"). In hives, paths, names and values the bytes 0x00-0x1F,
// 0x7F, '%', '=', '[', ']' and ';' stand as '%' and two hexadecimal digits; every other byte stands as it
// is, so a value keeps any bytes. A line that does not read (a value before any key, a bad escape, no '=')
// is skipped, never fatal, and kept as it is when the file is written again; the values below a key line
// that does not read belong to no key. Of two lines naming one value the first counts.
//
// A write takes an exclusive lock (TExclusiveLock) of the file's name + ".lock" ("registry.lock"), reads the
// file again, changes the one key or value and replaces the file in one step through its name + ".new"
// (WriteFileAtomically), so that two programs writing at once each keep their values and a crash leaves the
// old file or the new one. A missing folder is created (0700) on the first write.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class TRegistryRoot : std::uint8_t { LocalMachine, CurrentUser };

// The store's file name: the path source's answer when one is set, else the default above.
std::string GetRegistryPath();
// Replaces the path source; an empty function restores the default. For tests.
void SetRegistryPathSource(std::function<std::string()> Source);

// One open key of the store. Reads answer from the key's values as they stood when it was opened (and as
// this object wrote them since); writes reach the file at once.
class TRegistry {
public:
    explicit TRegistry(TRegistryRoot Root = TRegistryRoot::CurrentUser) : FRoot(Root) {}

    TRegistryRoot RootKey() const { return FRoot; }
    void SetRootKey(TRegistryRoot Root);

    // Opens Key, a path below the root. A missing key is created in the store when CanCreate, else the
    // result is False with ENOENT. False with the error when the store cannot be read or written; a store
    // file that does not exist yet is an empty store.
    bool OpenKey(std::string_view Key, bool CanCreate);
    void CloseKey();
    bool HasCurrentKey() const { return FOpen; }

    // The value Name of the open key; empty when it or the key is missing.
    std::string ReadString(std::string_view Name) const;
    bool ValueExists(std::string_view Name) const;
    // Stores Value as Name of the open key. False with the error (EBADF when no key is open).
    bool WriteString(std::string_view Name, std::string_view Value);

private:
    TRegistryRoot FRoot;
    bool FOpen = false;
    std::string FPath;                                        // the open key's path, its parts joined by '\'
    std::vector<std::pair<std::string, std::string>> FValues; // the open key's values, in the file's order
};

}  // namespace platform
