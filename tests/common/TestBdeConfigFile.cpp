// The BDE configuration file's layout: the default file against a fixture built by a script of its own
// (tests/data/bde/make_default_cfg.py), the reading of damaged files, the refusal of entries the layout cannot
// hold, and the one-step save.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "BdeTestWorld.h"
#include "host/HostNativeErrors.h"
#include "host/bde/BdeConfigFile.h"

using bdetest::CfgEntry;
using bdetest::CfgGroup;
using bdetest::CfgHeader;
using bdetest::CfgParam;
using bdetest::NativeErrorOf;
using bdetest::ReadBytes;
using bdetest::TWorld;
using bdetest::WriteBytes;
using host::TBdeConfigEntry;
using host::TBdeConfigFile;

namespace {

// The default configuration file, made by its own script. The default in code, the file built into
// the binary folder and the parsed entries are all checked against these bytes.
const std::string Fixture = std::string(KVR_TEST_DATA_DIR) + "/bde/default_idapi32.cfg";

// Shorthands for expected entries. A group carries an empty value and a parameter carries a name
// and a value, both at a nesting level that starts from 1.
TBdeConfigEntry G(int Level, std::string Name) { return {TBdeConfigEntry::TKind::Group, Level, std::move(Name), {}}; }
TBdeConfigEntry P(int Level, std::string Name, std::string Value) {
    return {TBdeConfigEntry::TKind::Parameter, Level, std::move(Name), std::move(Value)};
}

// Compares kind, level, name and value entry by entry. The index streamed after each check names
// the entry that differs, and a size mismatch stops before any indexing.
void ExpectSameEntries(const std::vector<TBdeConfigEntry>& A, const std::vector<TBdeConfigEntry>& B) {
    ASSERT_EQ(A.size(), B.size());
    for (std::size_t I = 0; I < A.size(); ++I) {
        EXPECT_EQ(A[I].Kind, B[I].Kind) << I;
        EXPECT_EQ(A[I].Level, B[I].Level) << I;
        EXPECT_EQ(A[I].Name, B[I].Name) << I;
        EXPECT_EQ(A[I].Value, B[I].Value) << I;
    }
}

}  // namespace

// ---- the default file -----------------------------------------------------------------------------------------

TEST(BdeConfigFile, DefaultMatchesTheFixtureAndTheBuiltFile) {
    const std::string Expected = ReadBytes(Fixture);
    // An empty read would let an empty default pass the comparisons below, so the test stops here
    // instead.
    ASSERT_FALSE(Expected.empty()) << Fixture;
    EXPECT_EQ(TBdeConfigFile::Default().Bytes(), Expected);
    EXPECT_EQ(ReadBytes(std::string(KVR_BIN_DIR) + "/BDE/idapi32.cfg"), Expected);
    // The layout holds no line ends at all, and the default file has no CR or LF byte anywhere.
    EXPECT_EQ(Expected.find_first_of("\r\n"), std::string::npos);
    // Parsing the fixture must give back the very entries Default holds. Parse and Default must
    // agree with each other, just as Bytes and the fixture do.
    ExpectSameEntries(TBdeConfigFile::Parse(Expected, Fixture).Entries, TBdeConfigFile::Default().Entries);
}

// The component finds every one of its six parameters in the default file, with the value of its default.
TEST(BdeConfigFile, TheComponentReadsTheSixDefaultsOutOfIt) {
    TWorld W;
    const std::string Copy = W.Root + "/copy/idapi32.cfg";
    // The built file's bytes are registered in the test world at Copy. The component is then
    // expected to find its six parameters there.
    W.RegisterAt(Copy, ReadBytes(std::string(KVR_BIN_DIR) + "/BDE/idapi32.cfg"));
    TBDE32 B(nullptr);
    const std::pair<const char*, const char*> Six[] = {{"NET DIR", "F:\\"},    {"LOCAL SHARE", "FALSE"},
                                                       {"MAXBUFSIZE", "2048"}, {"MAXFILEHANDLES", "48"},
                                                       {"MEMSIZE", "16"},      {"SHAREDMEMSIZE", "2048"}};
    // The fallback text differs from every expected value. A parameter the component does not find
    // therefore fails with that text rather than passing.
    for (const auto& [Name, Value] : Six) EXPECT_EQ(B.GetConfigValue(Name, "not in the file"), Value) << Name;
    // Besides the raw strings, the typed fields hold the converted values: "FALSE" gives false and
    // the numbers give their integer values.
    EXPECT_EQ(B.PdxNetDir, "F:\\");
    EXPECT_FALSE(B.LocalShare);
    EXPECT_EQ(B.MaxBufSize, 2048);
    EXPECT_EQ(B.MaxFileHandles, 48);
    EXPECT_EQ(B.MemSize, 16);
    EXPECT_EQ(B.SharedMemSize, 2048);
}

// ---- Parse ----------------------------------------------------------------------------------------------------

TEST(BdeConfigFile, DamagedFilesAreRefusedWithTheOffset) {
    // The header is ten bytes: the eight-byte signature, a version byte at offset 8 that must be
    // 1, and a zero at offset 9. Entries start at offset 10.
    const std::string H = CfgHeader();
    // An entry is its name, a zero, the kind byte (1 for a group, 2 for a parameter), the level
    // byte, then a zero-ended value. A group has an empty value, so "A" takes 5 bytes and the next
    // entry starts at 15.
    const std::string A = CfgGroup("A", 1);  // 5 bytes at offset 10
    struct TCase {
        const char* Name;
        std::string Bytes;
        std::int64_t Offset;
    } Cases[] = {
        {"bad signature", "KVRBDECX" + H.substr(8) + A, 0},
        {"shorter than the header", "KVRBDE", 0},
        {"empty file", "", 0},
        {"version 2", "KVRBDECF" + std::string("\x02\x00", 2) + A, 8},
        {"version 0", std::string("KVRBDECF\x00\x00", 10) + A, 8},
        {"missing header zero", "KVRBDECF\x01" + A, 9},
        {"empty name", H + std::string("\0\x01\x01\0", 4), 10},
        {"kind 0", H + std::string("A\0\0\x01\0", 5), 12},
        {"kind 3", H + CfgEntry("A", 3, 1, ""), 12},
        {"kind CR", H + CfgEntry("A", '\r', 1, ""), 12},
        {"level 0", H + CfgEntry("A", 2, 0, "v"), 13},
        {"level 10", H + CfgEntry("A", 2, 10, "v"), 13},
        {"first entry at level 2", H + CfgGroup("A", 2), 13},
        {"level jump after a group", H + A + CfgParam("B", "v", 3), 18},
        {"level jump after a parameter", H + A + CfgParam("B", "v", 2) + CfgParam("C", "w", 3), 24},
        {"group with a value", H + CfgEntry("A", 1, 1, "v"), 14},
        {"truncated entry", H + A + std::string("B\0\x02", 3), 15},
        {"name without its zero", H + A + "B", 15},
        {"value without terminator", H + A + std::string("B\0\x02\x02" "abc", 7), 19},
        {"CR in a name", H + A + CfgParam("B\rC", "v", 2), 16},
        {"LF in a name", H + A + CfgParam("BC\n", "v", 2), 17},
        {"LF in a value", H + A + CfgParam("B", "ab\ncd", 2), 21},
        {"CR in a group's value", H + CfgEntry("A", 1, 1, "\r"), 14},
    };
    // Each offset is the first byte at fault. In "level jump after a parameter", A spans 10 to 14
    // and B ("B", zero, kind, level, "v", zero) spans 15 to 20. C's level byte therefore sits at
    // 21 + 3 = 24. A bad signature or a short file reports 0.
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        // NativeErrorOf runs the call and yields the code and message it raised. Every case must
        // fail with errBdeConfigDamaged and a message naming the file and the offset.
        const auto [Code, Message] = NativeErrorOf([&] { TBdeConfigFile::Parse(Case.Bytes, "dmg.cfg"); });
        EXPECT_EQ(Code, errBdeConfigDamaged);
        EXPECT_NE(Message.find("'dmg.cfg' is damaged at byte " + std::to_string(Case.Offset) + " - Native error: 36606"),
                  std::string::npos)
            << Message;
    }
}

TEST(BdeConfigFile, ParseReadsEveryEntry) {
    // Covers an empty value, groups nested three deep, and a parameter at level 4 under them. It
    // also covers a value with a space, bytes above 127 kept unchanged, and a level-1 parameter
    // that closes all three open groups.
    const std::string Bytes = CfgHeader() + CfgGroup("SYSTEM", 1) + CfgParam("EMPTY", "", 2) + CfgGroup("DEEP", 2) +
                              CfgGroup("DEEPER", 3) + CfgParam("X", "v w", 4) + CfgParam("TOP", "\xe9t\xe9", 1);
    const TBdeConfigFile F = TBdeConfigFile::Parse(Bytes, "x");
    ExpectSameEntries(F.Entries, {G(1, "SYSTEM"), P(2, "EMPTY", ""), G(2, "DEEP"), G(3, "DEEPER"), P(4, "X", "v w"),
                                  P(1, "TOP", "\xe9t\xe9")});
    // Writing the parsed entries back reproduces the input byte for byte.
    EXPECT_EQ(F.Bytes(), Bytes);
    EXPECT_TRUE(TBdeConfigFile::Parse(CfgHeader(), "x").Entries.empty()) << "a header alone holds no entries";
}

// ---- Bytes ----------------------------------------------------------------------------------------------------

TEST(BdeConfigFile, BytesRefusesWhatTheLayoutCannotHold) {
    struct TCase {
        const char* Name;
        std::vector<TBdeConfigEntry> Entries;
        // How the error text shows the refused name: zero, CR and LF appear as # followed by their
        // decimal code, and an empty name appears as ''.
        std::string Named;  // the entry the text names
    } Cases[] = {
        {"zero in a name", {G(1, "S"), P(2, std::string("A\0B", 3), "v")}, "A#0B"},
        {"CR in a name", {P(1, "A\rB", "v")}, "A#13B"},
        {"LF in a name", {P(1, "AB\n", "v")}, "AB#10"},
        {"zero in a value", {P(1, "ZV", std::string("1\0", 2))}, "ZV"},
        {"CR in a value", {P(1, "CV", "\r")}, "CV"},
        {"LF in a value", {G(1, "S"), P(2, "LV", "a\nb")}, "LV"},
        {"empty name", {G(1, "S"), P(2, "", "v")}, "''"},
        {"level 0", {P(0, "L0", "v")}, "L0"},
        {"first entry at level 2", {G(2, "L2")}, "L2"},
        {"jump after a group", {G(1, "S"), P(3, "J", "v")}, "J"},
        {"jump after a parameter", {G(1, "S"), P(2, "A", "v"), P(3, "J2", "v")}, "J2"},
        {"level 10", {G(1, "1"), G(2, "2"), G(3, "3"), G(4, "4"), G(5, "5"), G(6, "6"), G(7, "7"), G(8, "8"),
                      G(9, "9"), P(10, "TEN", "v")}, "TEN"},
        {"group with a value", {{TBdeConfigEntry::TKind::Group, 1, "GV", "v"}}, "GV"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TBdeConfigFile F;
        // The entries are put in directly, so that Bytes, not Parse, meets each bad entry.
        F.Entries = Case.Entries;
        // Bytes is called only for its refusal; the returned string is discarded.
        const auto [Code, Message] = NativeErrorOf([&] { (void)F.Bytes(); });
        EXPECT_EQ(Code, errBdeConfigEntryBytes);
        // The message quotes the name in single quotes. The empty name's expected form '' is
        // already the quoted text, so it is not wrapped again.
        const std::string Quoted = Case.Named == "''" ? Case.Named : "'" + Case.Named + "'";
        EXPECT_NE(Message.find(Quoted), std::string::npos) << Message;
        EXPECT_NE(Message.find("Native error: 36607"), std::string::npos) << Message;
    }
    // Nine levels are allowed, and a parameter may close any number of groups.
    TBdeConfigFile Deep;
    // Level 9 is the deepest accepted, and a parameter may sit at the same level as the group
    // before it. TOP at level 1 then closes nine groups at once.
    Deep.Entries = {G(1, "1"), G(2, "2"), G(3, "3"), G(4, "4"), G(5, "5"), G(6, "6"), G(7, "7"), G(8, "8"),
                    G(9, "9"), P(9, "NINE", "v"), P(1, "TOP", "w")};
    const std::string Bytes = Deep.Bytes();
    // Only the tail is compared byte for byte. The parse round trip below checks every entry.
    const std::string Last = CfgParam("NINE", "v", 9) + CfgParam("TOP", "w", 1);
    EXPECT_EQ(Bytes.substr(Bytes.size() - Last.size()), Last);
    ExpectSameEntries(TBdeConfigFile::Parse(Bytes, "x").Entries, Deep.Entries);
}

// ---- Save and Load --------------------------------------------------------------------------------------------

TEST(BdeConfigFile, SaveThenLoad) {
    TWorld W;
    const std::string Name = W.Root + "/idapi32.cfg";
    // Default plus one group and two parameters. One parameter has spaces and a byte above 127 in
    // its name; the other has an empty value.
    TBdeConfigFile F = TBdeConfigFile::Default();
    F.Entries.push_back(G(1, "EXTRA"));
    F.Entries.push_back(P(2, "NAME \xe4", "a value with spaces"));
    F.Entries.push_back(P(2, "EMPTY", ""));
    F.Save(Name);
    // Save writes the fixture's bytes followed by exactly the three added entries.
    EXPECT_EQ(ReadBytes(Name), ReadBytes(Fixture) + CfgGroup("EXTRA", 1) + CfgParam("NAME \xe4", "a value with spaces", 2) +
                                   CfgParam("EMPTY", "", 2));
    // After a successful Save, no file named like the target with a trailing 2 is left behind.
    EXPECT_FALSE(bdetest::Exists(Name + "2"));
    ExpectSameEntries(TBdeConfigFile::Load(Name).Entries, F.Entries);

    // Saving over it replaces it whole.
    TBdeConfigFile::Default().Save(Name);
    EXPECT_EQ(ReadBytes(Name), ReadBytes(Fixture));

    // A file that cannot be read, and one that is damaged.
    const auto [Code, Message] = NativeErrorOf([&] { TBdeConfigFile::Load(W.Root + "/missing.cfg"); });
    EXPECT_EQ(Code, errBdeConfigRead);
    EXPECT_NE(Message.find("'" + W.Root + "/missing.cfg'"), std::string::npos) << Message;
    // These nine bytes are shorter than the ten-byte header, so Load reports damage at byte 0, as
    // Parse does for a short file.
    WriteBytes(Name, "KVRBDECF\x01");
    const auto [Code2, Message2] = NativeErrorOf([&] { TBdeConfigFile::Load(Name); });
    EXPECT_EQ(Code2, errBdeConfigDamaged);
    EXPECT_NE(Message2.find("'" + Name + "' is damaged at byte 0"), std::string::npos) << Message2;

    // Save refuses before touching the file.
    WriteBytes(Name, "old");
    TBdeConfigFile Bad;
    Bad.Entries = {P(1, "A", "x\ny")};
    EXPECT_EQ(NativeErrorOf([&] { Bad.Save(Name); }).first, errBdeConfigEntryBytes);
    EXPECT_EQ(ReadBytes(Name), "old");
}

// Runs Save once with an empty fault plan to count its writes and syncs. It then reruns Save with
// a crash or a torn write at each write and a crash at each sync. Each time, the file must hold
// exactly the old bytes or the new ones.
TEST(BdeConfigFile, SaveLeavesTheOldFileOrTheNew) {
    TBdeConfigFile New = TBdeConfigFile::Default();
    // The 9000-byte value makes the new file large. The clean run must count at least two writes,
    // so the trials cover more than one write.
    New.Entries.push_back(P(1, "PAD", std::string(9000, 'x')));
    const std::string Old = ReadBytes(Fixture);
    const std::string NewBytes = Old + CfgParam("PAD", std::string(9000, 'x'), 1);
    std::int64_t Writes = 0, Syncs = 0;
    {
        TWorld W;
        const std::string Name = W.Root + "/idapi32.cfg";
        WriteBytes(Name, Old);
        // An empty plan injects no fault but still counts writes and syncs for the loops below.
        platform::SetFaultPlan(platform::TFaultPlan{});
        New.Save(Name);
        Writes = platform::FaultWrites();
        Syncs = platform::FaultSyncs();
        platform::ClearFaultPlan();
        ASSERT_EQ(ReadBytes(Name), NewBytes);
    }
    ASSERT_GE(Writes, 2);
    ASSERT_GE(Syncs, 1);
    std::set<std::string> Seen;
    auto Trial = [&](const std::string& What, const platform::TFaultPlan& Plan) {
        SCOPED_TRACE(What);
        TWorld W;
        const std::string Name = W.Root + "/idapi32.cfg";
        WriteBytes(Name, Old);
        platform::SetFaultPlan(Plan);
        New.Save(Name);
        // Every planned fault must actually fire; otherwise the trial would only repeat the clean
        // save.
        EXPECT_TRUE(platform::FaultCrashed());
        platform::ClearFaultPlan();
        const std::string Got = ReadBytes(Name);
        EXPECT_TRUE(Got == Old || Got == NewBytes) << Got.size() << " bytes";
        // "neither" is recorded too, so a file matching neither version also fails the final set
        // comparison.
        Seen.insert(Got == Old ? "old" : Got == NewBytes ? "new" : "neither");
    };
    for (std::int64_t K = 1; K <= Writes; ++K) {
        platform::TFaultPlan Crash, Torn;
        Crash.CrashWriteAt = K;
        Torn.TornWriteAt = K;
        Trial("crash at write " + std::to_string(K), Crash);
        Trial("torn write " + std::to_string(K), Torn);
    }
    for (std::int64_t K = 1; K <= Syncs; ++K) {
        platform::TFaultPlan Crash;
        Crash.CrashSyncAt = K;
        Trial("crash at sync " + std::to_string(K), Crash);
    }
    // Across all trials, both the old and the new file must have been seen and nothing else. A set
    // holding only "old" would mean no fault fell after the new bytes were in place.
    EXPECT_EQ(Seen, (std::set<std::string>{"old", "new"}));
}
