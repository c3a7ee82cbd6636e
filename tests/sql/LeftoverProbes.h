#pragma once
// What SQL statements and operators may leave behind in the process: engine temporary files (open, or in
// the temporary folder) and the work tables of "TEMP". Read from /proc/self/fd, one folder listing and the
// process's database list.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRSessions.h"

namespace leftovers {

inline bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
    return Text.size() >= Prefix.size() &&
           std::equal(Prefix.begin(), Prefix.end(), Text.begin(), [](char A, char B) {
               return std::toupper(static_cast<unsigned char>(A)) == std::toupper(static_cast<unsigned char>(B));
           });
}

// "KVR" + 16 hexadecimal digits + ".tmp": the name platform::MakeTempFileName("KVR") gives.
inline bool IsEngineTempName(std::string_view Name) {
    if (Name.size() != 3 + 16 + 4 || Name.substr(0, 3) != "KVR" || Name.substr(19) != ".tmp") return false;
    return std::all_of(Name.begin() + 3, Name.begin() + 19,
                       [](char C) { return std::isxdigit(static_cast<unsigned char>(C)) != 0; });
}

// The engine temporary files this process holds open: the link texts of /proc/self/fd that lead into the
// temporary folder to such a name (" (deleted)" after it once unlinked).
inline std::set<std::string> OpenTempFiles(const std::string& Folder) {
    std::set<std::string> Found;
    DIR* D = ::opendir("/proc/self/fd");
    if (!D) return Found;
    while (const dirent* E = ::readdir(D)) {
        char Target[4096];
        const std::string Link = std::string("/proc/self/fd/") + E->d_name;
        const ssize_t N = ::readlink(Link.c_str(), Target, sizeof Target - 1);
        if (N <= 0) continue;
        std::string_view T(Target, static_cast<std::size_t>(N));
        if (T.substr(0, Folder.size()) != Folder) continue;
        std::string_view Name = T.substr(Folder.size());
        if (Name.size() > 10 && Name.substr(Name.size() - 10) == " (deleted)") Name.remove_suffix(10);
        if (IsEngineTempName(Name)) Found.insert(std::string(T));
    }
    ::closedir(D);
    return Found;
}

// The engine temporary file names in the folder.
inline std::set<std::string> TempFolderFiles(const std::string& Folder) {
    std::set<std::string> Found;
    DIR* D = ::opendir(Folder.c_str());
    if (!D) return Found;
    while (const dirent* E = ::readdir(D))
        if (IsEngineTempName(E->d_name)) Found.insert(E->d_name);
    ::closedir(D);
    return Found;
}

// The tables of "TEMP" named "TEMPORARY_TABLE_...".
inline std::set<std::string> TempTables() {
    TKVRDatabaseDataList& List = DatabaseDataList();
    std::lock_guard<std::recursive_mutex> G(List.GetLock());
    std::vector<std::string> Names;
    List.Temp().GetTableNames(Names);
    std::set<std::string> Found;
    for (const std::string& Name : Names)
        if (StartsWithNoCase(Name, "TEMPORARY_TABLE_")) Found.insert(Name);
    return Found;
}

}  // namespace leftovers
