/*
 * Fills the component's user and system fields once its owner has finished loading. Each
 * shell-folder and setup field takes a stored value from a current-user registry key when one
 * exists, and otherwise a fallback built from the platform's folder lookups. The remaining fields
 * come from the login name and the system version. The two registry readers are opened one after
 * the other, each in its own scope, so the first closes before the second opens.
 */
#include "apps/common/UserComp.h"

#include <utility>

#include "apps/common/StoredKey.h"
#include "platform/Environment.h"

namespace {

constexpr const char* ShellFoldersKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
constexpr const char* UserInfoKey = "Software\\Microsoft\\MS Setup (ACME)\\USER INFO";

// The stored value Name of an open key (Reg without a key reads empty), else Fallback().
template <typename F>
std::string StoredOr(const platform::TRegistry& Reg, const char* Name, F Fallback) {
    // HasCurrentKey covers the case where OpenStoredKey found no key: the reader then has no open
    // key, so every field takes its fallback instead of reading the root.
    if (Reg.HasCurrentKey() && Reg.ValueExists(Name)) return Reg.ReadString(Name);
    return Fallback();
}

std::string None() { return std::string(); }

}  // namespace

void TUserComp::Loaded() {
    host::TComponent::Loaded();
    const std::string Home = platform::GetHomeFolder();
    {
        platform::TRegistry Reg(platform::TRegistryRoot::CurrentUser);
        // The result is ignored on purpose: a missing key leaves Reg without a current key, which
        // StoredOr handles, while an unreadable store still raises out of Loaded.
        OpenStoredKey(Reg, ShellFoldersKey);
        SendTo = StoredOr(Reg, "SendTo", None);
        Recent = StoredOr(Reg, "Recent", None);
        Desktop = StoredOr(Reg, "Desktop", [] { return platform::GetUserFolder("DESKTOP"); });
        Favorites = StoredOr(Reg, "Favorites", None);
        Programs = StoredOr(Reg, "Programs", None);
        StartMenu = StoredOr(Reg, "Start Menu", None);
        Startup = StoredOr(Reg, "Startup", None);
        // Fonts stays empty when the home folder is unknown, so a bare relative
        // "/.local/share/fonts" is never formed.
        Fonts = StoredOr(Reg, "Fonts", [&] { return Home.empty() ? Home : Home + "/.local/share/fonts"; });
        Personal = StoredOr(Reg, "Personal", [&] {
            const std::string Documents = platform::GetUserFolder("DOCUMENTS");
            return Documents.empty() ? Home : Documents;
        });
        NetHood = StoredOr(Reg, "NetHood", None);
        PrintHood = StoredOr(Reg, "PrintHood", None);
        Templates = StoredOr(Reg, "Templates", [] { return platform::GetUserFolder("TEMPLATES"); });
        AppData = StoredOr(Reg, "AppData", platform::GetConfigHome);
        Cache = StoredOr(Reg, "Cache", platform::GetCacheHome);
        Cookies = StoredOr(Reg, "Cookies", None);
        History = StoredOr(Reg, "History", None);
    }
    {
        platform::TRegistry Reg(platform::TRegistryRoot::CurrentUser);
        OpenStoredKey(Reg, UserInfoKey);
        DefCompany = StoredOr(Reg, "DefCompany", None);
        DefName = StoredOr(Reg, "DefName", None);
    }
    WindowsDir.clear();
    SystemDir.clear();
    // A failed lookup leaves UserName empty rather than holding whatever the call wrote.
    if (!platform::GetUserLoginName(UserName)) UserName.clear();
    const platform::TSystemVersion V = platform::GetSystemVersion();
    MajorVersion = V.Major;
    MinorVersion = V.Minor;
    BuildNumber = V.Build;
    PlatformId = 0;
}
