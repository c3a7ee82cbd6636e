#pragma once
// TUserComp: the facts about the user and the system that both programs need to find their folders, read
// once when the owning form has finished loading (Loaded: forms are built in code, so the form's builder
// calls it once the form's components exist). The forms read the fields directly.
//
// Sources, each stored registry value first (the registry store of platform/Registry.h, HKEY_CURRENT_USER):
//   the 16 shell folders     "Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders", one value
//                            per field of the same name ("Start Menu" for StartMenu); without a value,
//                            Personal is the user's documents folder (XDG_DOCUMENTS_DIR, else the home
//                            folder), Desktop and Templates the user's folders of those kinds, AppData the
//                            configuration home, Cache the cache home, Fonts ~/.local/share/fonts; the others
//                            are empty
//   DefCompany, DefName      "Software\Microsoft\MS Setup (ACME)\USER INFO"; empty without them
//   WindowsDir, SystemDir    empty: the system has no such folders
//   UserName                 the effective user's login name in the password database
//   the version numbers      the kernel's release (major.minor.build); PlatformId 0
// Folder names are file names and stay as the system gives them (UTF-8); a program turns them into
// Windows-1252 where they become engine text.

#include <string>

#include "host/HostComponent.h"

class TUserComp : public host::TComponent {
public:
    explicit TUserComp(host::TComponent* AOwner) : host::TComponent(AOwner) {}

    // Fills every field. Raises host::ENativeError errRegistryRead when the registry store exists but cannot
    // be read.
    void Loaded() override;

    int MajorVersion = 0;
    int MinorVersion = 0;
    int BuildNumber = 0;
    int PlatformId = 0;
    std::string WindowsDir;
    std::string SystemDir;
    std::string DefCompany;
    std::string DefName;
    std::string UserName;
    std::string SendTo;
    std::string Recent;
    std::string Desktop;
    std::string Favorites;
    std::string Programs;
    std::string StartMenu;
    std::string Startup;
    std::string Fonts;
    std::string Personal;
    std::string NetHood;
    std::string PrintHood;
    std::string Templates;
    std::string AppData;
    std::string Cache;
    std::string Cookies;
    std::string History;
};
