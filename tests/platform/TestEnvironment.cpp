// What the program learns about itself and its user: its folder, the home, configuration and cache folders,
// the user's named folders, login name and the system's version, each checked against what the system's own
// tools answer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "platform/Environment.h"
#include "tests/platform/ProcessTestSupport.h"

namespace {

using proctest::TEnvVar;
using proctest::TScratch;

// The output of a shell command, without its last line break.
std::string Shell(const std::string& Command) {
    std::string Out;
    // When popen fails the loop never runs and the result is empty, which each caller guards
    // against by asserting a non-empty answer.
    if (FILE* P = ::popen(Command.c_str(), "r")) {
        char Buf[256];
        std::size_t N;
        while ((N = std::fread(Buf, 1, sizeof Buf, P)) > 0) Out.append(Buf, N);
        ::pclose(P);
    }
    // Only one trailing line break is removed, which is enough for the single-line answers of
    // uname, id and getent used here.
    if (!Out.empty() && Out.back() == '\n') Out.pop_back();
    return Out;
}

// Field Index (0-based) of the password entry of Uid, as getent gives it.
std::string PasswdField(uid_t Uid, int Index) {
    // getent prints one colon-separated passwd line; each loop pass erases up to and including the
    // next colon. For example, Index 5 on "u:x:1000:1000:U:/home/u:/bin/sh" leaves
    // "/home/u:/bin/sh" after five passes, and the substr then gives "/home/u".
    std::string Entry = Shell("getent passwd " + std::to_string(Uid));
    for (int I = 0; I < Index; ++I) {
        const std::size_t Colon = Entry.find(':');
        // An entry with fewer colons than Index, including the empty output for an unknown uid,
        // gives an empty string.
        if (Colon == std::string::npos) return std::string();
        Entry.erase(0, Colon + 1);
    }
    // The last field has no colon after it, so find gives npos and substr keeps the rest of the
    // line.
    return Entry.substr(0, Entry.find(':'));
}

// ---- user folders --------------------------------------------------------------------------------------------

TEST(Environment, UserFolderReadsUserDirsDirs) {
    TScratch S;
    TEnvVar Home("HOME"), Config("XDG_CONFIG_HOME");
    // A fixed home makes every $HOME expansion in the cases predictable, and pointing the
    // configuration home at the scratch folder makes GetUserFolder read the file written there.
    Home.Set("/home/tester");
    Config.Set(S.Path());
    // Name labels a failure, File is the whole text of user-dirs.dirs, and Want is the folder
    // expected for DOCUMENTS, where an empty string means no folder is reported.
    struct TCase {
        const char* Name;
        std::string File;
        std::string Want;
    } Cases[] = {
        {"under the home", "XDG_DOCUMENTS_DIR=\"$HOME/Documenti\"\n", "/home/tester/Documenti"},
        {"the home itself", "XDG_DOCUMENTS_DIR=\"$HOME\"\n", "/home/tester"},
        {"absolute", "XDG_DOCUMENTS_DIR=\"/srv/shared docs\"\n", "/srv/shared docs"},
        {"trailing slash dropped", "XDG_DOCUMENTS_DIR=\"/srv/docs/\"\n", "/srv/docs"},
        {"escaped quotes", "XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", "/home/tester/My \"Docs\""},
        {"escaped backslash and dollar", "XDG_DOCUMENTS_DIR=\"/srv/a\\\\b\\$c\"\n", "/srv/a\\b$c"},
        {"UTF-8 name", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente \xC3\xBC\"\n", "/home/tester/Dokumente \xC3\xBC"},
        {"among other lines and comments",
         "# This file is written by xdg-user-dirs-update\n"
         "# XDG_DOCUMENTS_DIR=\"/commented/out\"\n"
         "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
         "\n"
         "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n"
         "XDG_DOCUMENTS_DIRS=\"/longer/name\"\n"
         "#XDG_DOCUMENTS_DIR=\"/commented/after\"\n",
         "/home/tester/Documents"},
        {"a later line wins", "XDG_DOCUMENTS_DIR=\"/first\"\nXDG_DOCUMENTS_DIR=\"$HOME/second\"\n",
         "/home/tester/second"},
        {"CR LF lines and indentation", "XDG_DESKTOP_DIR=\"/d\"\r\n  XDG_DOCUMENTS_DIR=\"/srv/crlf\"\r\n", "/srv/crlf"},
        {"last line without a break", "XDG_DOCUMENTS_DIR=\"/srv/last\"", "/srv/last"},
        {"relative", "XDG_DOCUMENTS_DIR=\"Documents\"\n", ""},
        {"empty", "XDG_DOCUMENTS_DIR=\"\"\n", ""},
        {"not the home variable", "XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", ""},
        {"an escaped dollar is no variable", "XDG_DOCUMENTS_DIR=\"\\$HOME/x\"\n", ""},
        {"unclosed quote", "XDG_DOCUMENTS_DIR=\"$HOME/Documenti\n", ""},
        {"only other names", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTSDIR=\"/x\"\n", ""},
        {"only a comment", "# XDG_DOCUMENTS_DIR=\"$HOME/Documenti\"\n", ""},
    };
    const std::string File = S.Path() + "/user-dirs.dirs";
    for (const TCase& C : Cases) {
        // Binary mode with truncation makes each case replace the previous file byte for byte, so
        // the CR LF case keeps its carriage returns and no line of an earlier case survives.
        std::ofstream(File, std::ios::binary | std::ios::trunc) << C.File;
        EXPECT_EQ(platform::GetUserFolder("DOCUMENTS"), C.Want) << C.Name;
    }
    // Another kind reads its own line.
    std::ofstream(File, std::ios::binary | std::ios::trunc)
        << "XDG_DOCUMENTS_DIR=\"$HOME/Documenti\"\nXDG_TEMPLATES_DIR=\"$HOME/Modelli\"\n";
    // The two lines just written hold a TEMPLATES entry but no DESKTOP entry, so DESKTOP must come
    // back empty rather than borrow another kind's line.
    EXPECT_EQ(platform::GetUserFolder("TEMPLATES"), "/home/tester/Modelli");
    EXPECT_EQ(platform::GetUserFolder("DESKTOP"), "");
    // The home is read when asked for, with its trailing '/' dropped.
    Home.Set("/home/other/");
    // The file is not rewritten; only $HOME changed, so the same $HOME/Documenti line now expands
    // against /home/other.
    EXPECT_EQ(platform::GetUserFolder("DOCUMENTS"), "/home/other/Documenti");

    std::filesystem::remove(File);
    EXPECT_EQ(platform::GetUserFolder("DOCUMENTS"), "") << "no file";
    // The file is looked for in the configuration home, which follows $HOME when the variable is unset.
    Config.Set(nullptr);
    // With XDG_CONFIG_HOME unset the file must come from $HOME/.config, so moving the home into
    // the scratch folder keeps that path inside it.
    Home.Set(S.Path());
    std::filesystem::create_directories(S.Path() + "/.config");
    std::ofstream(S.Path() + "/.config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
    EXPECT_EQ(platform::GetUserFolder("DOCUMENTS"), S.Path() + "/Docs");
}

// ---- home, configuration and cache -----------------------------------------------------------------------------

TEST(Environment, HomeConfigAndCacheFollowTheVariables) {
    TEnvVar Home("HOME"), Config("XDG_CONFIG_HOME"), Cache("XDG_CACHE_HOME");
    // Field 5 of the passwd entry is the home the system records for the effective user; every
    // rejected $HOME value must fall back to it.
    const std::string Own = PasswdField(::geteuid(), 5);
    ASSERT_FALSE(Own.empty()) << "getent gave no home";
    struct TCase {
        const char* Home;  // nullptr: unset
        std::string Want;
    } Homes[] = {
        {"/home/tester", "/home/tester"},
        {"/home/tester//", "/home/tester"},
        {"/", "/"},
        {"relative/home", Own},
        {"", Own},
        {nullptr, Own},
    };
    // Trailing slashes are stripped, but the root stays "/"; for example "/home/tester//" comes
    // back as "/home/tester". A relative, empty or unset value gives the passwd home instead.
    for (const TCase& C : Homes) {
        Home.Set(C.Home);
        EXPECT_EQ(platform::GetHomeFolder(), C.Want) << (C.Home ? C.Home : "(unset)");
    }

    Home.Set("/home/tester");
    // One Value goes into both XDG variables, with the configuration and cache folders expected
    // for it.
    struct TXdg {
        const char* Value;  // nullptr: unset
        std::string Config, Cache;
    } Xdg[] = {
        {"/etc/xdg-here", "/etc/xdg-here", "/etc/xdg-here"},
        {nullptr, "/home/tester/.config", "/home/tester/.cache"},
        {"not/absolute", "/home/tester/.config", "/home/tester/.cache"},
        {"", "/home/tester/.config", "/home/tester/.cache"},
    };
    // Only an absolute value is taken as it is; "not/absolute" and "" fall back to $HOME plus
    // .config or .cache, exactly like an unset variable.
    for (const TXdg& X : Xdg) {
        Config.Set(X.Value);
        Cache.Set(X.Value);
        EXPECT_EQ(platform::GetConfigHome(), X.Config) << (X.Value ? X.Value : "(unset)");
        EXPECT_EQ(platform::GetCacheHome(), X.Cache) << (X.Value ? X.Value : "(unset)");
    }
    // Each variable answers for its own folder only.
    Config.Set("/only/config");
    Cache.Set(nullptr);
    EXPECT_EQ(platform::GetConfigHome(), "/only/config");
    EXPECT_EQ(platform::GetCacheHome(), "/home/tester/.cache");
    // Without $HOME the password entry's home is the base.
    Home.Set(nullptr);
    // Cache is still unset from the step above, so both folders now derive from the passwd home.
    Config.Set(nullptr);
    EXPECT_EQ(platform::GetConfigHome(), Own + "/.config");
    EXPECT_EQ(platform::GetCacheHome(), Own + "/.cache");
}

// ---- the user ---------------------------------------------------------------------------------------------------

TEST(Environment, LoginNameIsTheEffectiveUsers) {
    // id -un prints the effective user's name, the answer GetUserLoginName must match.
    const std::string Want = Shell("id -un");
    ASSERT_FALSE(Want.empty());
    // The preset "stale" shows that the call overwrites the argument instead of leaving earlier
    // contents in place.
    std::string Name = "stale";
    ASSERT_TRUE(platform::GetUserLoginName(Name));
    EXPECT_EQ(Name, Want);

    // Another effective user, without $HOME: its own name and home from the password entry.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    // Fields 0 and 5 are the name and the home in user 65534's passwd entry.
    const std::string OtherName = PasswdField(65534, 0), OtherHome = PasswdField(65534, 5);
    if (OtherName.empty()) GTEST_SKIP() << "no password entry for user 65534";
    // The lambda unsets HOME so GetHomeFolder has to fall back to the passwd entry, and it joins
    // both answers with '|' into one string for a single comparison.
    const std::string Got = proctest::RunUnprivileged([] {
        ::unsetenv("HOME");
        std::string N;
        if (!platform::GetUserLoginName(N)) return std::string("no login name");
        return N + "|" + platform::GetHomeFolder();
    });
    // This sentinel answer means the other user could not be taken on, which skips the check
    // instead of failing it.
    if (Got == proctest::CannotDropPrivileges) GTEST_SKIP() << Got;
    EXPECT_EQ(Got, OtherName + "|" + OtherHome) << "login name|home folder";
}

// ---- the system ---------------------------------------------------------------------------------------------------

TEST(Environment, SystemVersionIsTheKernelRelease) {
    const std::string Release = Shell("uname -r");
    ASSERT_FALSE(Release.empty());
    std::smatch M;
    // The regex takes up to three leading dot-separated numbers; for example "6.8.0-45-generic"
    // gives 6, 8 and 0, while "5.15" gives 5 and 15 and leaves the third group unmatched.
    ASSERT_TRUE(std::regex_search(Release, M, std::regex(R"(^(\d+)(?:\.(\d+)(?:\.(\d+))?)?)"))) << Release;
    // An unmatched group counts as 0, so "5.15" expects Build 0.
    auto Part = [&](int I) { return M[I].matched ? std::stoi(M[I].str()) : 0; };
    const platform::TSystemVersion V = platform::GetSystemVersion();
    EXPECT_EQ(V.Major, Part(1)) << Release;
    EXPECT_EQ(V.Minor, Part(2)) << Release;
    EXPECT_EQ(V.Build, Part(3)) << Release;
    EXPECT_GT(V.Major, 0);
}

// ---- the program's folder -------------------------------------------------------------------------------------------

struct TProgramFolderSourceAtEnd {
    // Clearing the source in a destructor restores the default answer even when a failed ASSERT
    // leaves the test early, so later tests see the running binary's folder.
    ~TProgramFolderSourceAtEnd() { platform::SetProgramFolderSource(nullptr); }
};

TEST(Environment, ProgramFolderIsTheFolderOfTheRunningBinary) {
    TProgramFolderSourceAtEnd G;
    // The expected folder is the parent of the executable that /proc/self/exe links to, with a '/'
    // appended.
    const std::string Want = std::filesystem::read_symlink("/proc/self/exe").parent_path().string() + "/";
    EXPECT_EQ(platform::GetProgramFolder(), Want);

    // The source's string is normalized to end in one '/': "/opt/kelvaron" gains it, a string that
    // already ends in '/' is kept, and an empty string stays empty with no '/' added.
    struct TCase {
        std::string Source, Want;
    } Cases[] = {
        {"/opt/kelvaron", "/opt/kelvaron/"},
        {"/opt/kelvaron/", "/opt/kelvaron/"},
        {"/", "/"},
        {"", ""},
    };
    for (const TCase& C : Cases) {
        // The lambda captures the current case by reference, and each pass replaces the previous
        // source before asking again.
        platform::SetProgramFolderSource([&C] { return C.Source; });
        EXPECT_EQ(platform::GetProgramFolder(), C.Want) << C.Source;
    }
    // A null source goes back to reading /proc/self/exe, so the first answer must return.
    platform::SetProgramFolderSource(nullptr);
    EXPECT_EQ(platform::GetProgramFolder(), Want);
}

}  // namespace
