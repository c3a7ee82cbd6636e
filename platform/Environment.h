#pragma once
// What a program asks the system about itself and its user: its own folder, the user's home, configuration,
// cache and named folders, the user's login name and the system's version.
//
// Folder names are file names: they are returned as the system gives them (UTF-8 on a usual system) and
// without a trailing '/', except GetProgramFolder's, which keeps it.

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// The folder of the running program (of /proc/self/exe) with a trailing '/': the program-folder source's
// answer when one is set. Empty when the system does not tell.
std::string GetProgramFolder();
// Replaces the program-folder source; an empty function restores the default. For tests.
void SetProgramFolderSource(std::function<std::string()> Source);

// $HOME when it is an absolute path, else the home folder of the password database's entry for the
// effective user; empty when neither is known.
std::string GetHomeFolder();
// $XDG_CONFIG_HOME when it is an absolute path, else the home folder + "/.config".
std::string GetConfigHome();
// $XDG_CACHE_HOME when it is an absolute path, else the home folder + "/.cache".
std::string GetCacheHome();

// The user's folder of kind Name ("DOCUMENTS", "DESKTOP", "TEMPLATES", ...): the value of XDG_<Name>_DIR in
// the configuration home's "user-dirs.dirs" (the shell form that file keeps: "$HOME/..." or an absolute path
// in double quotes, '\' escaping the next character; of two lines setting one name the later counts). Empty
// when the file or the line is missing or does not read.
std::string GetUserFolder(std::string_view Name);

// The effective user's login name from the password database (never from the controlling terminal, which a
// program started without one lacks). False with the error when the user has no entry.
bool GetUserLoginName(std::string& Name);

// The running kernel's release as three numbers: "6.1.0-18-amd64" gives 6, 1, 0. A part that is missing or
// does not start with a digit is 0.
struct TSystemVersion {
    int Major = 0;
    int Minor = 0;
    int Build = 0;
};
TSystemVersion GetSystemVersion();

}  // namespace platform
