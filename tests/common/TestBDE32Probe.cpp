// Finding and registering the BDE: the registry entry, the six folders probed in order, the registration's
// values, the program's end when no BDE is found, and the registry writes' behaviour under crashes.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "BdeTestWorld.h"
#include "tests/platform/ProcessTestSupport.h"

using bdetest::TWorld;
using bdetest::WriteBytes;

namespace {

// The six probed folders, in order, below the world's P, F and C.
std::vector<std::string> SixFolders(const TWorld& W) {
    return {W.P,
            W.P + "/BDE",
            W.F + "/borland/common files/BDE",
            W.C + "/BDE",
            W.C + "/Borland/BDE",
            W.C + "/Borland Shared/BDE"};
}

const char* const FolderNames[] = {"P", "P/BDE", "F/borland/common files/BDE", "C/BDE", "C/Borland/BDE",
                                   "C/Borland Shared/BDE"};

struct TOutcome {
    bool Found = false;
    std::string ConfigFile, DllFolder;  // as registered
};

// Makes a TBDE32 in W: the registered values when it found a BDE, Found false when it ended the program (then
// checks that it did so as it should: one box, one halt, EAbort, nothing registered).
TOutcome MakeBde(TWorld& W, const std::string& Marker) {
    const std::string StoreBefore = W.StoreText();
    W.UI().Answer(host::mrOk);
    TOutcome R;
    try {
        TBDE32 B(nullptr, Marker);
        R.Found = true;
    } catch (const host::EAbort&) {
        EXPECT_EQ(W.UI().Boxes().size(), 1u);
        EXPECT_EQ(W.HaltCodes.size(), 1u);
        EXPECT_EQ(W.StoreText(), StoreBefore) << "nothing registered";
        return R;
    }
    EXPECT_TRUE(W.UI().Boxes().empty());
    EXPECT_TRUE(W.HaltCodes.empty());
    R.ConfigFile = TWorld::Bde("CONFIGFILE01").value_or("<none>");
    R.DllFolder = TWorld::Bde("DLLPATH").value_or("<none>");
    return R;
}

}  // namespace

// ---- the registry entry ---------------------------------------------------------------------------------------

TEST(BDE32Probe, RegistryEntryWithTheMarkerIsTakenAsPresent) {
    TWorld W;
    // A BDE beside the program that a probe would find and register.
    WriteBytes(W.P + "/BDE/idapi32.cfg", "");
    const std::string Dll = W.Root + "/elsewhere";
    WriteBytes(Dll + "/idapi32.cfg", "");
    TWorld::SetBde("DLLPATH", Dll);
    const std::string Before = W.StoreText();
    {
        TBDE32 B(nullptr, "idapi32.cfg");
    }
    EXPECT_EQ(W.StoreText(), Before) << "nothing written, nothing probed";
    EXPECT_FALSE(TWorld::Bde("CONFIGFILE01"));
    EXPECT_TRUE(W.UI().Boxes().empty());
    EXPECT_TRUE(W.HaltCodes.empty());
}

TEST(BDE32Probe, RegistryEntryWithoutTheMarkerFallsThroughToTheProbe) {
    struct TCase {
        const char* Name;
        bool FolderExists;
        const char* FileThere;  // a file in the registered folder, not the marker
        bool EmptyPath;
    } Cases[] = {
        {"folder without the marker", true, "idapi.cfg", false},
        {"folder holding only another file", true, "marker.lib", false},
        {"missing folder", false, nullptr, false},
        {"empty DLLPATH", false, nullptr, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TWorld W;
        const std::string Old = W.Root + "/old";
        if (Case.FolderExists) WriteBytes(Old + "/" + Case.FileThere, "");
        TWorld::SetBde("DLLPATH", Case.EmptyPath ? "" : Old);
        WriteBytes(W.C + "/BDE/idapi32.cfg", "");
        const TOutcome R = MakeBde(W, "idapi32.cfg");
        ASSERT_TRUE(R.Found);
        EXPECT_EQ(R.DllFolder, W.C + "/BDE");
        EXPECT_EQ(R.ConfigFile, W.C + "/BDE/idapi32.cfg");
    }
}

// ---- the six folders ------------------------------------------------------------------------------------------

// For each two of the six folders, the later one wins: for the configuration file (the marker fixed in P) and
// for the marker's folder (the configuration file fixed in P) separately.
TEST(BDE32Probe, TheLastOfTheSixFoldersWins) {
    for (int I = 0; I < 6; ++I) {
        for (int J = I + 1; J < 6; ++J) {
            for (const bool Dll : {false, true}) {
                SCOPED_TRACE(std::string(Dll ? "marker" : "config file") + " in " + FolderNames[I] + " and " +
                             FolderNames[J]);
                TWorld W;
                const std::vector<std::string> Six = SixFolders(W);
                const std::string Moving = Dll ? "marker.lib" : "idapi32.cfg";
                const std::string Fixed = Dll ? "idapi32.cfg" : "marker.lib";
                WriteBytes(W.P + "/" + Fixed, "");
                WriteBytes(Six[I] + "/" + Moving, "");
                WriteBytes(Six[J] + "/" + Moving, "");
                const TOutcome R = MakeBde(W, "marker.lib");
                ASSERT_TRUE(R.Found);
                EXPECT_EQ(R.ConfigFile, (Dll ? W.P : Six[J]) + "/idapi32.cfg");
                EXPECT_EQ(R.DllFolder, Dll ? Six[J] : W.P);
            }
        }
    }
}

TEST(BDE32Probe, ProbeCases) {
    // Files by folder index (0..5 of the six), the marker, and the outcome as folder index + file name.
    struct TCase {
        const char* Name;
        std::vector<std::pair<int, std::string>> Files;
        std::string Marker;
        int CfgAt;  // -1: not found
        std::string CfgName;
        int DllAt;
    } Cases[] = {
        {"BDE beside the program", {{0, "idapi32.cfg"}}, "idapi32.cfg", 0, "idapi32.cfg", 0},
        {"BDE in P/BDE", {{1, "idapi32.cfg"}}, "idapi32.cfg", 1, "idapi32.cfg", 1},
        {"both files in one folder", {{1, "idapi.cfg"}, {1, "idapi32.cfg"}}, "idapi32.cfg", 1, "idapi32.cfg", 1},
        {"both files, another marker", {{3, "idapi32.cfg"}, {3, "idapi.cfg"}, {3, "marker.lib"}}, "marker.lib", 3,
         "idapi32.cfg", 3},
        {"beside the program and under common files", {{1, "idapi32.cfg"}, {3, "idapi32.cfg"}}, "idapi32.cfg", 3,
         "idapi32.cfg", 3},
        {"a later idapi.cfg replaces an earlier idapi32.cfg",
         {{1, "idapi32.cfg"}, {1, "marker.lib"}, {5, "idapi.cfg"}}, "marker.lib", 5, "idapi.cfg", 1},
        {"config file and marker apart", {{0, "idapi32.cfg"}, {4, "marker.lib"}}, "marker.lib", 0, "idapi32.cfg", 4},
        {"idapi.cfg only, marker elsewhere", {{2, "idapi.cfg"}, {0, "marker.lib"}}, "marker.lib", 2, "idapi.cfg", 0},
        {"all six", {{0, "idapi32.cfg"}, {1, "idapi32.cfg"}, {2, "idapi32.cfg"}, {3, "idapi32.cfg"},
                     {4, "idapi32.cfg"}, {5, "idapi32.cfg"}}, "idapi32.cfg", 5, "idapi32.cfg", 5},
        {"only idapi.cfg: no marker", {{1, "idapi.cfg"}}, "idapi32.cfg", -1, "", -1},
        {"a configuration file but no marker", {{1, "idapi32.cfg"}}, "marker.lib", -1, "", -1},
        {"a marker but no configuration file", {{1, "marker.lib"}, {3, "marker.lib"}}, "marker.lib", -1, "", -1},
        {"nothing", {}, "idapi32.cfg", -1, "", -1},
        {"the marker one level too deep", {{1, "BDE/idapi32.cfg"}}, "idapi32.cfg", -1, "", -1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TWorld W;
        const std::vector<std::string> Six = SixFolders(W);
        for (const auto& [At, File] : Case.Files) WriteBytes(Six[At] + "/" + File, "");
        const TOutcome R = MakeBde(W, Case.Marker);
        ASSERT_EQ(R.Found, Case.CfgAt >= 0);
        if (!R.Found) continue;
        EXPECT_EQ(R.ConfigFile, Six[Case.CfgAt] + "/" + Case.CfgName);
        EXPECT_EQ(R.DllFolder, Six[Case.DllAt]);
    }
}

// The probe as a call of its own: each later find replaces an earlier one, a folder without the files leaves
// both results as they were.
TEST(BDE32Probe, ProbeBDEFolderAndLocateBDE) {
    TWorld W;
    WriteBytes(W.P + "/idapi32.cfg", "");
    WriteBytes(W.P + "/marker.lib", "");
    TBDE32 B(nullptr, "marker.lib");  // registered beside the program
    std::string Cfg = "kept", Dll = "kept";
    B.ProbeBDEFolder(W.Root + "/empty", Cfg, Dll);
    EXPECT_EQ(Cfg, "kept");
    EXPECT_EQ(Dll, "kept");
    WriteBytes(W.Root + "/a/idapi.cfg", "");
    B.ProbeBDEFolder(W.Root + "/a", Cfg, Dll);
    EXPECT_EQ(Cfg, W.Root + "/a/idapi.cfg");
    EXPECT_EQ(Dll, "kept");
    WriteBytes(W.Root + "/a/marker.lib", "");
    WriteBytes(W.Root + "/a/idapi32.cfg", "");
    B.ProbeBDEFolder(W.Root + "/a", Cfg, Dll);
    EXPECT_EQ(Cfg, W.Root + "/a/idapi32.cfg");
    EXPECT_EQ(Dll, W.Root + "/a");

    std::string C2, D2;
    WriteBytes(W.C + "/Borland/BDE/marker.lib", "");
    EXPECT_TRUE(B.LocateBDE(C2, D2));
    EXPECT_EQ(C2, W.P + "/idapi32.cfg");
    EXPECT_EQ(D2, W.C + "/Borland/BDE");
}

// ---- registration ---------------------------------------------------------------------------------------------

TEST(BDE32Probe, RegistrationWritesTheFiveValuesExactly) {
    TWorld W;
    WriteBytes(W.P + "/BDE/idapi32.cfg", "");
    WriteBytes(W.C + "/BDE/idapi32.cfg", "");
    const std::string Before = W.StoreText();
    const TOutcome R = MakeBde(W, "idapi32.cfg");
    ASSERT_TRUE(R.Found);
    const std::map<std::string, std::string> Expected = {
        {"CONFIGFILE01", W.C + "/BDE/idapi32.cfg"}, {"DLLPATH", W.C + "/BDE"}, {"RESOURCE", "0009"},
        {"SAVECONFIG", "WIN31"}, {"UseCount", "1"}};
    for (const auto& [Name, Value] : Expected) EXPECT_EQ(TWorld::Bde(Name), Value) << Name;
    // The store holds the key once, its five values in the order written, after what stood there before.
    EXPECT_EQ(W.StoreText(), Before + "[HKEY_LOCAL_MACHINE\\SOFTWARE\\BORLAND\\DATABASE ENGINE]\n"
                                      "CONFIGFILE01=" + W.C + "/BDE/idapi32.cfg\n"
                                      "DLLPATH=" + W.C + "/BDE\n"
                                      "RESOURCE=0009\n"
                                      "SAVECONFIG=WIN31\n"
                                      "UseCount=1\n");

    // Made again, the component finds the entry and writes nothing.
    const std::string After = W.StoreText();
    { TBDE32 Again(nullptr, "idapi32.cfg"); }
    EXPECT_EQ(W.StoreText(), After);
}

// A stale entry's values are replaced in place; values the key held besides stay.
TEST(BDE32Probe, RegistrationOverAStaleEntry) {
    TWorld W;
    TWorld::SetBde("DLLPATH", W.Root + "/gone");
    TWorld::SetBde("LANGDRIVER", "ascii");
    TWorld::SetBde("UseCount", "7");
    // The configuration file found is the one the settings are read from.
    WriteBytes(W.P + "/idapi32.cfg", bdetest::SixFile({"N:\\", "TRUE", "1", "2", "3", "4"}, false));
    TBDE32 B(nullptr);
    EXPECT_EQ(TWorld::Bde("DLLPATH"), W.P);
    EXPECT_EQ(TWorld::Bde("CONFIGFILE01"), W.P + "/idapi32.cfg");
    EXPECT_TRUE(B.LocalShare);
    EXPECT_EQ(B.PdxNetDir, "N:\\");
    EXPECT_EQ(B.MaxBufSize, 1);
    EXPECT_EQ(B.MaxFileHandles, 2);
    EXPECT_EQ(B.MemSize, 3);
    EXPECT_EQ(B.SharedMemSize, 4);
    EXPECT_EQ(TWorld::Bde("UseCount"), "1");
    EXPECT_EQ(TWorld::Bde("LANGDRIVER"), "ascii");
    EXPECT_EQ(TWorld::Bde("RESOURCE"), "0009");
}

// ---- no BDE ---------------------------------------------------------------------------------------------------

TEST(BDE32Probe, NoBdeTellsWhereToPutItAndEndsTheProgram) {
    TWorld W;
    // Files that do not make a BDE: a configuration file without the marker's folder, a folder named wrongly.
    WriteBytes(W.P + "/BDE/idapi.cfg", "");
    WriteBytes(W.C + "/bde/idapi32.cfg", "");
    const std::string Before = W.StoreText();
    W.UI().Answer(host::mrOk);
    bool Aborted = false;
    try {
        TBDE32 B(nullptr, "idapi32.cfg");
    } catch (const host::EAbort&) {
        Aborted = true;
    }
    EXPECT_TRUE(Aborted);
    ASSERT_EQ(W.UI().Boxes().size(), 1u);
    EXPECT_EQ(W.UI().Boxes()[0].Text, "Please put BDE files in " + W.P + "/BDE");
    ASSERT_EQ(W.HaltCodes.size(), 1u);
    EXPECT_NE(W.HaltCodes[0], 0);
    EXPECT_EQ(W.StoreText(), Before);
    EXPECT_FALSE(TWorld::Bde("DLLPATH"));
    EXPECT_EQ(W.UI().WaitWindow(), nullptr);
    EXPECT_EQ(W.UI().PasswordTitles().size(), 0u);
}

// ---- the CurrentVersion values ----------------------------------------------------------------------------------

TEST(BDE32Probe, ReadCurrentVersionValue) {
    TWorld W(false);
    const char* Key = TBDE32::CurrentVersionKey;
    EXPECT_EQ(TBDE32::ReadCurrentVersionValue("CommonFilesDir", "dflt"), "dflt") << "no store, no key";
    TWorld::SetValue(platform::TRegistryRoot::LocalMachine, Key, "Other", "x");
    EXPECT_EQ(TBDE32::ReadCurrentVersionValue("CommonFilesDir", "dflt"), "dflt") << "missing value";
    TWorld::SetValue(platform::TRegistryRoot::LocalMachine, Key, "CommonFilesDir", "");
    EXPECT_EQ(TBDE32::ReadCurrentVersionValue("CommonFilesDir", "dflt"), "dflt") << "empty value";
    TWorld::SetValue(platform::TRegistryRoot::LocalMachine, Key, "CommonFilesDir", "/srv/c");
    EXPECT_EQ(TBDE32::ReadCurrentVersionValue("commonfilesdir", "dflt"), "/srv/c");
    // The current user's hive is another key.
    TWorld::SetValue(platform::TRegistryRoot::CurrentUser, Key, "ProgramFilesDir", "/srv/f");
    EXPECT_EQ(TBDE32::ReadCurrentVersionValue("ProgramFilesDir", "dflt"), "dflt");
}

// Without CommonFilesDir and ProgramFilesDir the probe looks below /usr/share and /opt. Shown in a child with
// its own mount namespace, empty folders mounted over both.
TEST(BDE32Probe, DefaultFoldersAreUsrShareAndOpt) {
    struct TCase {
        const char* Name;
        const char* Folder;  // where the BDE stands, below the real root
        bool EmptyValues;    // the values stored empty rather than missing
    } Cases[] = {
        {"common files, values missing", "/usr/share/Borland Shared/BDE", false},
        {"common files, values empty", "/usr/share/BDE", true},
        {"program files, values missing", "/opt/borland/common files/BDE", false},
        {"program files, values empty", "/opt/borland/common files/BDE", true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TWorld W(false);
        if (Case.EmptyValues) {
            TWorld::SetValue(platform::TRegistryRoot::LocalMachine, TBDE32::CurrentVersionKey, "CommonFilesDir", "");
            TWorld::SetValue(platform::TRegistryRoot::LocalMachine, TBDE32::CurrentVersionKey, "ProgramFilesDir", "");
        }
        const std::string Share = W.Root + "/share", Opt = W.Root + "/opt";
        std::filesystem::create_directories(Share);
        std::filesystem::create_directories(Opt);
        const std::string Rel = Case.Folder;
        const bool InShare = Rel.rfind("/usr/share/", 0) == 0;
        WriteBytes((InShare ? Share + Rel.substr(10) : Opt + Rel.substr(4)) + "/idapi32.cfg", "");
        const std::string NoNamespace = "no mount namespace here";
        const std::string Got = proctest::RunInChild([&] {
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount(Share.c_str(), "/usr/share", nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(Opt.c_str(), "/opt", nullptr, MS_BIND, nullptr) != 0)
                return NoNamespace;
            W.UI().Answer(host::mrOk);
            TBDE32 B(nullptr, "idapi32.cfg");
            return TWorld::Bde("CONFIGFILE01").value_or("?") + "|" + TWorld::Bde("DLLPATH").value_or("?");
        });
        if (Got == NoNamespace) GTEST_SKIP() << Got;
        EXPECT_EQ(Got, Rel + "/idapi32.cfg|" + Rel);
    }
}
