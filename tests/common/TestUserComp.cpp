// The user information component: the user's folders from the registry store or the system's own, the
// setup's user and company names, the login name and the system's version.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BdeTestWorld.h"
#include "apps/common/UserComp.h"
#include "tests/platform/ProcessTestSupport.h"

using bdetest::TWorld;
using bdetest::WriteBytes;
using proctest::TEnvVar;

namespace {

// The two keys values are stored under: shell folder paths by folder name, and the setup's DefName
// and DefCompany.
const char* const ShellFoldersKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";
const char* const UserInfoKey = "Software\\Microsoft\\MS Setup (ACME)\\USER INFO";

// The first line a command prints, without its line end.
std::string CommandLine(const char* Command) {
    // Stays empty when popen fails or the command prints nothing. At most 255 characters of the
    // first line are read.
    std::string Out;
    if (FILE* F = ::popen(Command, "r")) {
        char Buf[256];
        if (std::fgets(Buf, sizeof Buf, F)) Out = Buf;
        ::pclose(F);
    }
    while (!Out.empty() && (Out.back() == '\n' || Out.back() == '\r')) Out.pop_back();
    return Out;
}

// A world with HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME in its temporary folder.
struct TUserWorld {
    // W is declared before Home, Config and CacheDir, so W.Root already exists when their
    // initializers read it. Moving W below them would read an unconstructed member. Only Home and
    // Config are created on disk; the cache folder stays absent.
    TUserWorld()
        : Home(W.Root + "/home"), Config(W.Root + "/config"), CacheDir(W.Root + "/cache") {
        FHome.Set(Home);
        FConfig.Set(Config);
        FCache.Set(CacheDir);
        std::filesystem::create_directories(Home);
        std::filesystem::create_directories(Config);
    }
    TWorld W{false};
    std::string Home, Config, CacheDir;

private:
    TEnvVar FHome{"HOME"}, FConfig{"XDG_CONFIG_HOME"}, FCache{"XDG_CACHE_HOME"};
};

}  // namespace

TEST(UserComp, UserNameIsTheLoginNameExactly) {
    TUserWorld T;
    TUserComp U(nullptr);
    U.Loaded();
    // The expected name comes from id -un, the login name of the running process, not from any
    // environment variable.
    const std::string Expected = CommandLine("id -un");
    ASSERT_FALSE(Expected.empty());
    EXPECT_EQ(U.UserName, Expected);
    EXPECT_EQ(U.UserName.size(), Expected.size());
    // Not taken from the environment.
    TEnvVar User("USER"), Logname("LOGNAME");
    // Both variables name someone else, so a component reading either one would fail the next
    // comparison.
    User.Set("somebody-else");
    Logname.Set("somebody-else");
    TUserComp V(nullptr);
    V.Loaded();
    EXPECT_EQ(V.UserName, Expected);
}

TEST(UserComp, SetupNamesAreEmptyWithoutTheirKey) {
    TUserWorld T;
    {
        // No store at all.
        TUserComp U(nullptr);
        // Loaded must not throw when nothing is stored, and both names stay empty.
        EXPECT_NO_THROW(U.Loaded());
        EXPECT_EQ(U.DefCompany, "");
        EXPECT_EQ(U.DefName, "");
    }
    // A store with other keys, one of them the key's parent and one of the other hive.
    TWorld::SetValue(platform::TRegistryRoot::CurrentUser, "Software\\Microsoft\\MS Setup (ACME)", "DefName", "no");
    TWorld::SetValue(platform::TRegistryRoot::LocalMachine, UserInfoKey, "DefName", "machine");
    TUserComp U(nullptr);
    EXPECT_NO_THROW(U.Loaded());
    EXPECT_EQ(U.DefCompany, "");
    EXPECT_EQ(U.DefName, "");
}

TEST(UserComp, SetupNamesAreRead) {
    TUserWorld T;
    TWorld::SetValue(platform::TRegistryRoot::CurrentUser, UserInfoKey, "DefCompany", "Studio Rossi s.r.l.");
    // Key lookup ignores letter case and a leading or trailing backslash, so this spelling reaches
    // the same key as UserInfoKey.
    TWorld::SetValue(platform::TRegistryRoot::CurrentUser, "\\software\\microsoft\\ms setup (acme)\\user info\\",
                     "DefName", "anna");
    TUserComp U(nullptr);
    U.Loaded();
    EXPECT_EQ(U.DefCompany, "Studio Rossi s.r.l.");
    EXPECT_EQ(U.DefName, "anna");
}

TEST(UserComp, PersonalIsTheDocumentsFolderElseHome) {
    TUserWorld T;
    {
        TUserComp U(nullptr);
        U.Loaded();
        // Without user-dirs.dirs under XDG_CONFIG_HOME, Personal falls back to HOME.
        EXPECT_EQ(U.Personal, T.Home) << "no user-dirs.dirs";
    }
    // $HOME in the file expands to the test world's HOME, and the comment line is skipped.
    WriteBytes(T.Config + "/user-dirs.dirs", "# user folders\nXDG_DESKTOP_DIR=\"$HOME/Scrivania\"\n"
                                             "XDG_DOCUMENTS_DIR=\"$HOME/Documenti\"\n");
    {
        TUserComp U(nullptr);
        U.Loaded();
        EXPECT_EQ(U.Personal, T.Home + "/Documenti");
        EXPECT_EQ(U.Desktop, T.Home + "/Scrivania");
    }
    // A stored value wins; another folder's stored value lands in its own field.
    TWorld::SetValue(platform::TRegistryRoot::CurrentUser, ShellFoldersKey, "Personal", "/srv/docs");
    TWorld::SetValue(platform::TRegistryRoot::CurrentUser, ShellFoldersKey, "Start Menu", "/srv/start");
    TUserComp U(nullptr);
    U.Loaded();
    EXPECT_EQ(U.Personal, "/srv/docs");
    EXPECT_EQ(U.StartMenu, "/srv/start");
    EXPECT_EQ(U.Desktop, T.Home + "/Scrivania");
    // Programs has neither a stored value nor a counterpart in user-dirs.dirs, so it stays empty.
    EXPECT_EQ(U.Programs, "");
}

// Each of the sixteen stored values reaches its own field.
TEST(UserComp, EveryStoredShellFolderIsRead) {
    TUserWorld T;
    TUserComp U(nullptr);
    // Pairs each stored value name with the field it must fill. "Start Menu" is the one name whose
    // field is spelled differently.
    std::pair<const char*, std::string*> Fields[] = {
        {"SendTo", &U.SendTo},       {"Recent", &U.Recent},         {"Desktop", &U.Desktop},
        {"Favorites", &U.Favorites}, {"Programs", &U.Programs},     {"Start Menu", &U.StartMenu},
        {"Startup", &U.Startup},     {"Fonts", &U.Fonts},           {"Personal", &U.Personal},
        {"NetHood", &U.NetHood},     {"PrintHood", &U.PrintHood},   {"Templates", &U.Templates},
        {"AppData", &U.AppData},     {"Cache", &U.Cache},           {"Cookies", &U.Cookies},
        {"History", &U.History}};
    for (const auto& [Name, Field] : Fields)
        TWorld::SetValue(platform::TRegistryRoot::CurrentUser, ShellFoldersKey, Name, std::string("/f/") + Name);
    U.Loaded();
    for (const auto& [Name, Field] : Fields) EXPECT_EQ(*Field, std::string("/f/") + Name) << Name;
}

TEST(UserComp, AppDataAndCacheFollowTheXdgFolders) {
    TUserWorld T;
    {
        TUserComp U(nullptr);
        U.Loaded();
        EXPECT_EQ(U.AppData, T.Config);
        EXPECT_EQ(U.Cache, T.CacheDir);
        // Fonts has no variable of its own and is always derived from HOME.
        EXPECT_EQ(U.Fonts, T.Home + "/.local/share/fonts");
        // Folders the system has no counterpart of are empty.
        for (const std::string* F : {&U.SendTo, &U.Recent, &U.Favorites, &U.Programs, &U.StartMenu, &U.Startup,
                                     &U.NetHood, &U.PrintHood, &U.Cookies, &U.History})
            EXPECT_EQ(*F, "");
    }
    // With XDG_CONFIG_HOME unset and XDG_CACHE_HOME relative, both folders fall back under HOME. A
    // relative value is not used.
    TEnvVar NoConfig("XDG_CONFIG_HOME"), RelativeCache("XDG_CACHE_HOME");
    NoConfig.Unset();
    RelativeCache.Set("relative/cache");
    TUserComp U(nullptr);
    U.Loaded();
    EXPECT_EQ(U.AppData, T.Home + "/.config");
    EXPECT_EQ(U.Cache, T.Home + "/.cache");
    // No user-dirs.dirs exists under HOME/.config, so Personal is HOME again.
    EXPECT_EQ(U.Personal, T.Home);
}

TEST(UserComp, WindowsFoldersAndVersion) {
    TUserWorld T;
    TUserComp U(nullptr);
    // These stale values show that Loaded overwrites the fields, leaving both folders empty and
    // PlatformId at 0.
    U.WindowsDir = "stale";
    U.SystemDir = "stale";
    U.PlatformId = 7;
    U.Loaded();
    EXPECT_EQ(U.WindowsDir, "");
    EXPECT_EQ(U.SystemDir, "");
    EXPECT_EQ(U.PlatformId, 0);
    const std::string Release = CommandLine("uname -r");
    ASSERT_FALSE(Release.empty());
    const std::size_t Dot = Release.find('.');
    // The major version is the number before the first dot of uname -r. Because stoi stops at the
    // first non-digit, "6.8.0-45" gives 6 here and 8 as the minor version below.
    EXPECT_EQ(U.MajorVersion, std::stoi(Release.substr(0, Dot)));
    // The minor version is checked only when a digit follows the first dot. A release string
    // without one leaves it unchecked.
    if (Dot != std::string::npos && Dot + 1 < Release.size() && std::isdigit(static_cast<unsigned char>(Release[Dot + 1]))) {
        EXPECT_EQ(U.MinorVersion, std::stoi(Release.substr(Dot + 1)));
    }
}
