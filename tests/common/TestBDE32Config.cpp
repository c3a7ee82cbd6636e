// The six Paradox parameters of the BDE configuration file, read and written byte by byte on files the tests
// build themselves.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BdeTestWorld.h"
#include "host/HostNativeErrors.h"
#include "platform/CodePage.h"
#include "tests/platform/ProcessTestSupport.h"

using bdetest::CfgEntry;
using bdetest::CfgGroup;
using bdetest::CfgHeader;
using bdetest::CfgParam;
using bdetest::NativeErrorOf;
using bdetest::ReadBytes;
using bdetest::SixFile;
using bdetest::TSix;
using bdetest::TWorld;
using bdetest::WriteBytes;

namespace {

// Every value here differs from its counterpart in Defaults, so a test can tell a value read from
// the file apart from a fallback. NET DIR's value also holds a space and backslashes.
const TSix Custom = {"G:\\net dir\\x", "TRUE", "4096", "120", "32", "4000"};
// These are the values the component reports when the file or a name is absent, as
// MissingFileGivesEveryDefault checks. The four integers and LOCAL SHARE are also what
// ApplyFormValues sets.
const TSix Defaults = {"F:\\", "FALSE", "2048", "48", "16", "2048"};

// The order matches the pointers in Field, so Names[I] and Field(V, I) always refer to the same
// parameter. Indices 2 to 5 are the four integer parameters.
const char* const Names[] = {"NET DIR", "LOCAL SHARE", "MAXBUFSIZE", "MAXFILEHANDLES", "MEMSIZE", "SHAREDMEMSIZE"};

std::string& Field(TSix& V, int I) {
    std::string* Fields[] = {&V.NetDir, &V.LocalShare, &V.MaxBufSize, &V.MaxFileHandles, &V.MemSize, &V.SharedMemSize};
    return *Fields[I];
}

// Compares the typed properties with the text values. LocalShare must be true exactly when the
// text is "TRUE". The integer fields of V must be text that std::stoi accepts, or this helper
// itself throws.
void ExpectProperties(const TBDE32& B, const TSix& V) {
    EXPECT_EQ(B.PdxNetDir, V.NetDir);
    EXPECT_EQ(B.LocalShare, V.LocalShare == "TRUE");
    EXPECT_EQ(B.MaxBufSize, std::stoi(V.MaxBufSize));
    EXPECT_EQ(B.MaxFileHandles, std::stoi(V.MaxFileHandles));
    EXPECT_EQ(B.MemSize, std::stoi(V.MemSize));
    EXPECT_EQ(B.SharedMemSize, std::stoi(V.SharedMemSize));
}

// A world whose registered BDE has the configuration file Cfg holding Bytes.
struct TCfgWorld {
    // W is declared before Cfg, so it is constructed first and W.Root is already set here.
    // RegisterAt makes CONFIGFILE01 name Cfg and writes Bytes, creating the cfg folder.
    explicit TCfgWorld(const std::string& Bytes) : Cfg(W.Root + "/cfg/idapi32.cfg") { W.RegisterAt(Cfg, Bytes); }
    TWorld W;
    std::string Cfg;
};

// Bytes after the searched range that every change keeps.
const char TailBytes[] = "\nafter the range\0MEMSIZE\0\x02\x03" "77\0\r";
// Subtracting one drops only the array's closing zero and keeps the embedded ones; building from a
// plain char pointer would stop at the first zero. Tail starts with an LF, which ends the searched
// range, so its own MEMSIZE entry is never found or changed.
const std::string Tail(TailBytes, sizeof TailBytes - 1);

}  // namespace

TEST(BDE32Config, ReadsTheSixParametersInEitherOrder) {
    for (const bool SharedFirst : {true, false}) {
        SCOPED_TRACE(SharedFirst ? "SHAREDMEMSIZE first" : "MEMSIZE first");
        TCfgWorld T(SixFile(Custom, SharedFirst));
        // The constructor already fills the six properties from the file, as the check right after
        // shows.
        TBDE32 B(nullptr);
        ExpectProperties(B, Custom);
        TSix V = Custom;
        // "?" is no value in Custom, so a match proves that the value came from the file and not
        // from the fallback.
        for (int I = 0; I < 6; ++I) EXPECT_EQ(B.GetConfigValue(Names[I], "?"), Field(V, I)) << Names[I];
    }
}

TEST(BDE32Config, MissingFileGivesEveryDefault) {
    // Variant 0 names a file in a folder that does not exist, 1 gives an empty name, and 2 writes
    // no CONFIGFILE01 at all.
    for (const int Variant : {0, 1, 2}) {
        SCOPED_TRACE(Variant);
        TWorld W;
        // This is the same registered-BDE folder that RegisterAt makes.
        WriteBytes(W.Root + "/registered/idapi32.cfg", "");
        TWorld::SetBde("DLLPATH", W.Root + "/registered");
        if (Variant == 0) TWorld::SetBde("CONFIGFILE01", W.Root + "/nowhere/idapi32.cfg");
        if (Variant == 1) TWorld::SetBde("CONFIGFILE01", "");
        TBDE32 B(nullptr);
        ExpectProperties(B, Defaults);
        EXPECT_EQ(B.GetConfigValue("MEMSIZE", "dflt"), "dflt");
        // Nothing to change either, and nothing made.
        B.SetConfigValue("MEMSIZE", "1");
        // A missing file must not make SetConfigValue create its folder.
        EXPECT_FALSE(bdetest::Exists(W.Root + "/nowhere"));
        B.WriteSettings();
        EXPECT_FALSE(bdetest::Exists(W.Root + "/nowhere"));
    }
}

TEST(BDE32Config, LocalShareIsTrueOnlyForTrue) {
    // Matching is exact: case, leading or trailing spaces, and other truthy text all give false.
    const std::pair<const char*, bool> Cases[] = {{"TRUE", true},   {"true", false},  {"TRUE ", false}, {"True", false},
                                                  {" TRUE", false}, {"FALSE", false}, {"", false},      {"1", false}};
    for (const auto& [Text, Expected] : Cases) {
        SCOPED_TRACE(Text);
        TSix V = Custom;
        V.LocalShare = Text;
        TCfgWorld T(SixFile(V, false));
        TBDE32 B(nullptr);
        EXPECT_EQ(B.LocalShare, Expected);
    }
}

// Only a whole entry name counts: not one inside a longer name, nor text in a value.
TEST(BDE32Config, PartOfALongerNameDoesNotCount) {
    // Each real name appears only inside a longer name (MEMSIZEX, XNET DIR, LOCAL SHAREX) or as a
    // value. SHAREDMEMSIZE is the one whole name, and it ends in MEMSIZE, so a match must also
    // require a zero byte before the name.
    const std::string Bytes = CfgHeader() + CfgGroup("SYSTEM", 1) + CfgGroup("INIT", 2) +
                              CfgParam("SHAREDMEMSIZE", "4000") + CfgParam("MEMSIZEX", "5") +
                              CfgParam("XNET DIR", "Q:\\") + CfgParam("COMMENT", "MEMSIZE") +
                              CfgParam("NOTE", std::string("NET DIR")) + CfgParam("LOCAL SHAREX", "TRUE");
    TCfgWorld T(Bytes);
    TBDE32 B(nullptr);
    EXPECT_EQ(B.GetConfigValue("MEMSIZE", "dflt"), "dflt");
    EXPECT_EQ(B.GetConfigValue("NET DIR", "dflt"), "dflt");
    EXPECT_EQ(B.GetConfigValue("LOCAL SHARE", "dflt"), "dflt");
    EXPECT_EQ(B.GetConfigValue("SHAREDMEMSIZE", "dflt"), "4000");
    EXPECT_EQ(B.MemSize, 16);
    EXPECT_EQ(B.PdxNetDir, "F:\\");
    EXPECT_FALSE(B.LocalShare);
    EXPECT_EQ(B.SharedMemSize, 4000);
    // SIZE and SHARED are fragments of SHAREDMEMSIZE. Like the other names they match no whole
    // entry, so the bytes stay identical and the search answers its Start of 0.
    for (const char* Name : {"MEMSIZE", "NET DIR", "LOCAL SHARE", "SIZE", "SHARED"}) {
        B.SetConfigValue(Name, "1");
        EXPECT_EQ(ReadBytes(T.Cfg), Bytes) << Name;
        EXPECT_EQ(TBDE32::FindInConfigFile(T.Cfg, Name, 0), 0) << Name;
    }
}

// Each parameter gets three new values: a longer one, a shorter one and an empty one. The result
// must equal a file built with that value, so only the value bytes change while the following
// entries shift.
TEST(BDE32Config, SetConfigValueChangesOnlyTheValue) {
    for (int I = 0; I < 6; ++I) {
        for (const std::string& NewValue : {std::string("a much longer value than before"), std::string("7"),
                                            std::string()}) {
            for (const bool SharedFirst : {true, false}) {
                SCOPED_TRACE(std::string(Names[I]) + " := '" + NewValue + "'" + (SharedFirst ? " shared first" : ""));
                // Tail checks that bytes past the searched range are carried over unchanged.
                const std::string Old = SixFile(Custom, SharedFirst) + Tail;
                TSix V = Custom;
                Field(V, I) = NewValue;
                const std::string New = SixFile(V, SharedFirst) + Tail;
                TCfgWorld T(Old);
                TBDE32 B(nullptr);
                B.SetConfigValue(Names[I], NewValue);
                EXPECT_EQ(ReadBytes(T.Cfg), New);
                // A successful change must leave no file named Cfg plus "2" behind.
                EXPECT_FALSE(bdetest::Exists(T.Cfg + "2")) << "the temporary file is gone";
                EXPECT_EQ(B.GetConfigValue(Names[I], "?"), NewValue);
            }
        }
    }
}

TEST(BDE32Config, AbsentNameLeavesTheFileUntouched) {
    const std::string Bytes = SixFile(Custom, false) + Tail;
    TCfgWorld T(Bytes);
    TBDE32 B(nullptr);
    const ino_t Inode = bdetest::InodeOf(T.Cfg);
    // These are near misses (MEMSIZ, EMSIZE), a wrong case, text past the LF in Tail, and the
    // header's own text. None is a whole entry name before the range end, so each leaves the file
    // alone.
    for (const char* Name : {"NOSUCH", "MEMSIZ", "EMSIZE", "net dir", "after the range", "KVRBDECF"}) {
        B.SetConfigValue(Name, "99");
        EXPECT_EQ(ReadBytes(T.Cfg), Bytes) << Name;
        EXPECT_EQ(B.GetConfigValue(Name, "dflt"), "dflt") << Name;
    }
    // An unchanged inode shows the file was neither replaced nor rewritten when nothing matched.
    EXPECT_EQ(bdetest::InodeOf(T.Cfg), Inode) << "the file was not rewritten";
    EXPECT_FALSE(bdetest::Exists(T.Cfg + "2"));
}

// A CR or LF byte ends the searched range: a name after it is not there.
TEST(BDE32Config, CrOrLfBeforeANameHidesIt) {
    for (const char Stop : {'\r', '\n'}) {
        // The stop byte is cast to int so the trace prints it as a number.
        SCOPED_TRACE(int(Stop));
        // The stop byte sits inside COMMENT's value, after LOCAL SHARE and before MEMSIZE and
        // SHAREDMEMSIZE.
        const std::string Bytes = CfgHeader() + CfgGroup("SYSTEM", 1) + CfgGroup("INIT", 2) +
                                  CfgParam("LOCAL SHARE", "TRUE") + CfgParam("COMMENT", std::string("ab") + Stop + "cd") +
                                  CfgParam("MEMSIZE", "32") + CfgParam("SHAREDMEMSIZE", "4000");
        TCfgWorld T(Bytes);
        TBDE32 B(nullptr);
        EXPECT_TRUE(B.LocalShare) << "before the stop";
        EXPECT_EQ(B.GetConfigValue("MEMSIZE", "dflt"), "dflt");
        EXPECT_EQ(B.GetConfigValue("SHAREDMEMSIZE", "dflt"), "dflt");
        EXPECT_EQ(B.MemSize, 16);
        EXPECT_EQ(B.SharedMemSize, 2048);
        B.SetConfigValue("MEMSIZE", "64");
        B.SetConfigValue("SHAREDMEMSIZE", "1");
        EXPECT_EQ(ReadBytes(T.Cfg), Bytes);
        // A miss answers its Start unchanged: 0 gives 0 and 3 gives 3.
        EXPECT_EQ(TBDE32::FindInConfigFile(T.Cfg, "MEMSIZE", 0), 0);
        EXPECT_EQ(TBDE32::FindInConfigFile(T.Cfg, "MEMSIZE", 3), 3);
    }
}

TEST(BDE32Config, FindInConfigFile) {
    // The explicit length of 6 keeps the zero after the INIT that follows the LF, making that INIT
    // a whole name lying past the range end.
    const std::string Bytes = CfgHeader() + CfgGroup("SYSTEM", 1) + CfgGroup("INIT", 2) +
                              CfgParam("SHAREDMEMSIZE", "4000") + CfgParam("MEMSIZE", "32") + CfgGroup("DRIVERS", 1) +
                              CfgGroup("PARADOX", 2) + CfgGroup("INIT", 3) + CfgParam("XNET DIR", "Y:\\", 4) +
                              CfgParam("NET DIR", "F:\\", 4) + std::string("\nINIT\0", 6);
    TWorld W;
    const std::string Cfg = W.Root + "/find.cfg";
    WriteBytes(Cfg, Bytes);
    // Offsets of the whole names, found here by their zero bytes on either side.
    auto Whole = [&](const std::string& Name, std::size_t From) {
        // The search looks for zero, name, zero, so MEMSIZE is not found inside SHAREDMEMSIZE, nor
        // NET DIR inside XNET DIR. Adding one steps past the leading zero onto the name's first
        // byte.
        return static_cast<std::int64_t>(Bytes.find('\0' + Name + '\0', From) + 1);
    };
    // The header is 10 bytes, so the first entry name, SYSTEM, starts at offset 10. Init1 is the
    // INIT under SYSTEM and Init2 the one under PARADOX.
    const std::int64_t System = 10, Init1 = Whole("INIT", 0), Init2 = Whole("INIT", Init1 + 1),
                       MemSize = Whole("MEMSIZE", 0), NetDir = Whole("NET DIR", 0);
    ASSERT_EQ(static_cast<std::size_t>(Init1), Bytes.find("INIT"));
    // The INIT under PARADOX lies before the LF, so only the INIT after the LF is out of range.
    ASSERT_LT(static_cast<std::size_t>(Init2), Bytes.find('\n'));
    const std::int64_t RangeEnd = static_cast<std::int64_t>(Bytes.find('\n'));
    struct TCase {
        std::string Text;
        std::int64_t Start, Expected;
    } Cases[] = {
        {"SYSTEM", 0, System + 1},
        {"INIT", 0, Init1 + 1},
        {"INIT", Init1, Init1 + 1},
        {"INIT", Init1 + 1, Init2 + 1},
        {"INIT", Init2, Init2 + 1},
        {"INIT", Init2 + 1, Init2 + 1},  // the INIT after the LF is out of range: Start alone
        {"MEMSIZE", 0, MemSize + 1},
        {"NET DIR", 0, NetDir + 1},
        {"NET DIR", NetDir + 1, NetDir + 1},
        {"ABSENT", 0, 0},
        {"ABSENT", 7, 7},
        {"INIT", RangeEnd, RangeEnd},
        {"INIT", RangeEnd + 100, RangeEnd + 100},
    };
    for (const TCase& Case : Cases)
        EXPECT_EQ(TBDE32::FindInConfigFile(Cfg, Case.Text, Case.Start), Case.Expected)
            << Case.Text << " from " << Case.Start;
    // A missing file answers 0 whatever Start is, unlike a miss in an existing file, which answers
    // Start.
    for (const std::int64_t Start : {0, 5, 1000})
        EXPECT_EQ(TBDE32::FindInConfigFile(W.Root + "/missing.cfg", "SYSTEM", Start), 0) << Start;
}

TEST(BDE32Config, NonNumbersAreRefusedNamingTheParameter) {
    // The refused texts include letters, empty text, a sign alone, hex, an inner space, and values
    // one past each 32-bit limit, namely 2147483648 and -2147483649.
    const char* const Bad[] = {"12a", "", "99999999999", "2147483648", "-2147483649", "-", "0x10", "1 2", "+"};
    for (int I = 2; I < 6; ++I) {
        for (const char* Text : Bad) {
            SCOPED_TRACE(std::string(Names[I]) + " = '" + Text + "'");
            TSix V = Custom;
            Field(V, I) = Text;
            TCfgWorld T(SixFile(V, I == 4));
            // The host's conversion error, its text naming the parameter.
            try {
                // Construction reads the settings, so the bad value raises right here.
                TBDE32 B(nullptr);
                ADD_FAILURE() << "no error";
            } catch (const host::EConvertError& E) {
                EXPECT_EQ(std::string(E.what()), "'" + std::string(Text) +
                                                      "' is not a valid integer value of the BDE parameter " +
                                                      Names[I]);
            }
        }
    }
    // The extremes of an Integer read.
    TSix V = Custom;
    // These values show the limits themselves are accepted, and a leading plus is accepted when
    // digits follow it.
    V.MaxBufSize = "2147483647";
    V.MemSize = "-2147483648";
    V.MaxFileHandles = "0";
    V.SharedMemSize = "+12";
    TCfgWorld T(SixFile(V, false));
    TBDE32 B(nullptr);
    EXPECT_EQ(B.MaxBufSize, INT_MAX);
    EXPECT_EQ(B.MemSize, INT_MIN);
    EXPECT_EQ(B.MaxFileHandles, 0);
    EXPECT_EQ(B.SharedMemSize, 12);
}

TEST(BDE32Config, ValuesWithZeroCrOrLfAreRefused) {
    const std::string Bytes = SixFile(Custom, true);
    TCfgWorld T(Bytes);
    TBDE32 B(nullptr);
    for (const std::string& Value : {std::string("1\0", 2), std::string("1\r2"), std::string("\n"),
                                     std::string("\0", 1)}) {
        for (const char* Name : {"MEMSIZE", "NET DIR"}) {
            // Each refusal raises with the code errBdeConfigValueBytes, and its text names the
            // parameter followed by a space.
            const auto [Code, Message] = NativeErrorOf([&] { B.SetConfigValue(Name, Value); });
            EXPECT_EQ(Code, errBdeConfigValueBytes);
            EXPECT_NE(Message.find(std::string("parameter ") + Name + " "), std::string::npos) << Message;
            // A refused value leaves the file byte for byte as it was.
            EXPECT_EQ(ReadBytes(T.Cfg), Bytes);
        }
    }
    // A NetDir property holding one is refused by WriteSettings, the file as it was up to that parameter.
    B.ApplyFormValues();
    B.PdxNetDir = "a\nb";
    EXPECT_EQ(NativeErrorOf([&] { B.WriteSettings(); }).first, errBdeConfigValueBytes);
    TSix V = Custom;
    V.LocalShare = "FALSE";
    EXPECT_EQ(ReadBytes(T.Cfg), SixFile(V, true)) << "LOCAL SHARE, written before NET DIR, is changed";
}

TEST(BDE32Config, WriteSettingsThenReadSettings) {
    for (const bool SharedFirst : {true, false}) {
        SCOPED_TRACE(SharedFirst);
        TCfgWorld T(SixFile(Defaults, SharedFirst) + Tail);
        TBDE32 B(nullptr);
        ExpectProperties(B, Defaults);
        B.LocalShare = true;
        B.PdxNetDir = "/srv/paradox net";
        B.MaxBufSize = 8192;
        B.MaxFileHandles = 250;
        // A negative size is written as "-3" with no range check.
        B.MemSize = -3;
        B.SharedMemSize = 65536;
        B.WriteSettings();
        const TSix Written = {"/srv/paradox net", "TRUE", "8192", "250", "-3", "65536"};
        EXPECT_EQ(ReadBytes(T.Cfg), SixFile(Written, SharedFirst) + Tail);
        // ApplyFormValues and the cleared NET DIR overwrite every property, so ReadSettings must
        // restore all six from the file for the check after it to pass.
        B.ApplyFormValues();
        B.PdxNetDir.clear();
        B.ReadSettings();
        ExpectProperties(B, Written);
        // False writes FALSE back.
        B.LocalShare = false;
        B.WriteSettings();
        TSix Back = Written;
        Back.LocalShare = "FALSE";
        EXPECT_EQ(ReadBytes(T.Cfg), SixFile(Back, SharedFirst) + Tail);
    }
}

// ApplyFormValues changes only the properties; NET DIR is not checked here.
TEST(BDE32Config, ApplyFormValues) {
    TCfgWorld T(SixFile(Custom, false));
    TBDE32 B(nullptr);
    ExpectProperties(B, Custom);
    B.ApplyFormValues();
    EXPECT_FALSE(B.LocalShare);
    EXPECT_EQ(B.MaxBufSize, 2048);
    EXPECT_EQ(B.MaxFileHandles, 48);
    EXPECT_EQ(B.MemSize, 16);
    EXPECT_EQ(B.SharedMemSize, 2048);
    EXPECT_EQ(ReadBytes(T.Cfg), SixFile(Custom, false)) << "the file is not touched";
}

// A configuration file that exists but cannot be read raises, naming it. Root reads every file, so the
// component runs in a child that has become nobody.
TEST(BDE32Config, UnreadableFileRaisesNamingIt) {
    TWorld W;
    const std::string Cfg = W.Root + "/cfg/idapi32.cfg";
    W.RegisterAt(Cfg, SixFile(Custom, false));
    ASSERT_EQ(::chmod(Cfg.c_str(), 0), 0);
    // The unprivileged child needs to pass through these folders and read the registry store,
    // while only the configuration file stays closed to it.
    for (const std::string& Folder : {W.Root, W.Root + "/cfg", W.Root + "/store", W.Root + "/registered"})
        ASSERT_EQ(::chmod(Folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(W.Store.c_str(), 0644), 0);
    const std::string StillReadable = "the file is still readable";
    const std::string Got = proctest::RunUnprivileged([&] {
        // If the file still opens, for example because privileges were not dropped, the test has
        // nothing to show and is skipped.
        if (::open(Cfg.c_str(), O_RDONLY) >= 0) return StillReadable;
        try {
            TBDE32 B(nullptr);
            return std::string("no error");
        } catch (const host::ENativeError& E) {
            return std::to_string(E.NativeError()) + "|" + E.what();
        }
    });
    if (Got == proctest::CannotDropPrivileges || Got == StillReadable) GTEST_SKIP() << Got;
    // The child answers the code, a bar, then the message, so the code comes first.
    EXPECT_EQ(Got.substr(0, 6), "36603|") << Got;
    EXPECT_NE(Got.find("'" + Cfg + "'"), std::string::npos) << Got;
    EXPECT_NE(Got.find("Native error: 36603"), std::string::npos) << Got;
}

// A name that leads to a file which cannot be reached is no missing file: reading it raises, naming the file,
// where taking it for missing would give every default without a word.
TEST(BDE32Config, AnUnreachableFileIsNotTakenForAMissingOne) {
    struct TCase {
        const char* Name;
        std::function<std::string(const std::string& Root)> Make;  // makes the file name, returns it
        const char* SystemText;
    } Cases[] = {
        {"a link that leads to itself",
         [](const std::string& Root) {
             const std::string Link = Root + "/loop.cfg";
             // Opening a link that leads to itself fails with the system's loop error, whose text
             // the message must carry.
             std::filesystem::create_symlink(Link, Link);
             return Link;
         },
         "Too many levels of symbolic links"},
        {"two links that lead to each other",
         [](const std::string& Root) {
             std::filesystem::create_symlink(Root + "/b.cfg", Root + "/a.cfg");
             std::filesystem::create_symlink(Root + "/a.cfg", Root + "/b.cfg");
             return Root + "/a.cfg";
         },
         "Too many levels of symbolic links"},
        // File names are UTF-8; the message, shown in a box, is Windows-1252 text.
        {"a name with an accented letter",
         [](const std::string& Root) {
             // The file name is UTF-8, and the expected message converts it with Utf8ToAnsi.
             const std::string Link = Root + "/citt\xC3\xA0.cfg";
             std::filesystem::create_symlink(Link, Link);
             return Link;
         },
         "Too many levels of symbolic links"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TCfgWorld T(SixFile(Custom, false));
        const std::string Cfg = C.Make(T.W.Root);
        // This overrides the name written by TCfgWorld, so the component reads the unreachable
        // name instead.
        TWorld::SetBde("CONFIGFILE01", Cfg);
        const auto [Code, Message] = NativeErrorOf([] { TBDE32 B(nullptr); });
        EXPECT_EQ(Code, errBdeConfigRead);
        EXPECT_EQ(Message, "Cannot read the BDE configuration file '" + platform::Utf8ToAnsi(Cfg) + "': " + C.SystemText +
                               " - Native error: 36603");
        // The search raises the same way, while a name that leads nowhere is a missing file.
        EXPECT_EQ(TBDE32::FindInConfigFile(Cfg + ".none", "MEMSIZE", 0), 0);
        EXPECT_EQ(NativeErrorOf([&] { TBDE32::FindInConfigFile(Cfg, "MEMSIZE", 0); }).first, errBdeConfigRead);
    }
}

// Two programs that set values of one configuration file at once take turns: each reads the file again under
// the lock, so neither update is lost, and a reader never meets a file cut short.
TEST(BDE32Config, WritersOfOneFileTakeTurns) {
    TCfgWorld T(SixFile(Custom, false));
    constexpr int Rounds = 40;
    int Start[2];
    // The pipe is a start gate: each child blocks in read until every write end is closed, and
    // then read returns 0.
    ASSERT_EQ(::pipe(Start), 0);
    std::vector<pid_t> Children;
    for (const char* Parameter : {"MEMSIZE", "MAXBUFSIZE", ""}) {
        const pid_t Pid = ::fork();
        ASSERT_GE(Pid, 0);
        if (Pid == 0) {
            ::close(Start[1]);
            char Go;
            // Each child has closed its own copy of the write end just before this, or read would
            // never see the end. A byte actually read means the gate misbehaved, so the child
            // exits 3.
            if (::read(Start[0], &Go, 1) != 0) ::_exit(3);
            int Status = 0;
            try {
                TBDE32 B(nullptr);
                for (int I = 1; I <= Rounds; ++I) {
                    if (*Parameter) {
                        // Each round writes a distinct value, for example 40040 in round 40, so
                        // the final file shows whether the last write of each writer survived.
                        B.SetConfigValue(Parameter, std::to_string(I * 1000 + I));
                    } else {
                        // The reader: every parameter is there whenever it looks.
                        B.ReadSettings();
                        // The reader checks parameters that no writer touches. A file read while
                        // cut short would lose them and give defaults, setting Status to 1.
                        if (B.PdxNetDir != Custom.NetDir || B.MaxFileHandles != 120 || B.SharedMemSize != 4000) Status = 1;
                    }
                }
            } catch (...) {
                // Any exception, such as a read error, ends the child with 2.
                Status = 2;
            }
            ::_exit(Status);
        }
        Children.push_back(Pid);
    }
    ::close(Start[0]);
    ::close(Start[1]);  // all three start together
    for (const pid_t Pid : Children) {
        int Status = -1;
        ASSERT_EQ(::waitpid(Pid, &Status, 0), Pid);
        // A child passes only by exiting normally with 0.
        EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "child ended with " << Status;
    }
    TBDE32 B(nullptr);
    // Both writers' last values must be present, so neither rewrite overwrote the other's change.
    EXPECT_EQ(B.MemSize, Rounds * 1000 + Rounds);
    EXPECT_EQ(B.MaxBufSize, Rounds * 1000 + Rounds);
    EXPECT_EQ(B.MaxFileHandles, 120);
    EXPECT_EQ(B.SharedMemSize, 4000);
}
