// Crashes and failures while the component writes: a changed configuration value and the registration's
// registry values each reach their file in one step, so a crash anywhere leaves the old bytes or the new ones.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "BdeTestWorld.h"
#include "host/HostNativeErrors.h"

using bdetest::CfgGroup;
using bdetest::CfgHeader;
using bdetest::CfgParam;
using bdetest::NativeErrorOf;
using bdetest::ReadBytes;
using bdetest::TWorld;
using bdetest::WriteBytes;

namespace {

// Every planned stop the operation reaches: a crash at each write, a torn write at each write and a crash at
// each sync, counted on a clean run.
std::vector<std::pair<std::string, platform::TFaultPlan>> Stops(std::int64_t Writes, std::int64_t Syncs) {
    // Plans come in a fixed order: for each write K, a crash and then a torn write, and after
    // those a crash at each sync. K starts at 1, so Writes 2 and Syncs 1 give five plans: crash at
    // write 1, torn write 1, crash at write 2, torn write 2, crash at sync 1.
    std::vector<std::pair<std::string, platform::TFaultPlan>> R;
    for (std::int64_t K = 1; K <= Writes; ++K) {
        platform::TFaultPlan Crash;
        Crash.CrashWriteAt = K;
        R.emplace_back("crash at write " + std::to_string(K), Crash);
        platform::TFaultPlan Torn;
        Torn.TornWriteAt = K;
        R.emplace_back("torn write " + std::to_string(K), Torn);
    }
    for (std::int64_t K = 1; K <= Syncs; ++K) {
        platform::TFaultPlan Crash;
        Crash.CrashSyncAt = K;
        R.emplace_back("crash at sync " + std::to_string(K), Crash);
    }
    return R;
}

// A configuration file larger than a page, so that a torn write leaves a part of it.
std::string BigFile(const std::string& MemSize) {
    // MEMSIZE sits between a 6000-byte and a 3000-byte pad, so files built with different values
    // differ only in those digits and in their length.
    return CfgHeader() + CfgGroup("SYSTEM", 1) + CfgGroup("INIT", 2) + CfgParam("PAD", std::string(6000, 'p')) +
           CfgParam("MEMSIZE", MemSize) + CfgParam("SHAREDMEMSIZE", "2048") + CfgParam("TRAILER", std::string(3000, 't'));
}

}  // namespace

TEST(BDE32Crash, SetConfigValueLeavesTheOldFileOrTheNew) {
    // Old and New differ only in MEMSIZE ("16" against "123456"), so comparing the bytes read back
    // tells which one is on disk.
    const std::string Old = BigFile("16"), New = BigFile("123456");
    std::int64_t Writes = 0, Syncs = 0;
    {
        TWorld W;
        const std::string Cfg = W.Root + "/cfg/idapi32.cfg";
        W.RegisterAt(Cfg, Old);
        TBDE32 B(nullptr);
        // An empty plan injects no fault and only counts writes and syncs; those counts size the
        // list of stops tried below.
        platform::SetFaultPlan(platform::TFaultPlan{});
        B.SetConfigValue("MEMSIZE", "123456");
        Writes = platform::FaultWrites();
        Syncs = platform::FaultSyncs();
        platform::ClearFaultPlan();
        // The clean run must itself produce New, or a trial ending in New would prove nothing.
        ASSERT_EQ(ReadBytes(Cfg), New);
    }
    ASSERT_GE(Writes, 2) << "the new bytes and the rename";
    ASSERT_GE(Syncs, 1);
    std::set<std::string> Seen;
    // Each trial starts a fresh world holding Old, so no trial sees what an earlier one left.
    for (const auto& [Name, Plan] : Stops(Writes, Syncs)) {
        SCOPED_TRACE(Name);
        TWorld W;
        const std::string Cfg = W.Root + "/cfg/idapi32.cfg";
        W.RegisterAt(Cfg, Old);
        TBDE32 B(nullptr);
        platform::SetFaultPlan(Plan);
        B.SetConfigValue("MEMSIZE", "123456");
        // Every stop lies within the clean run's counts, so each plan must be reached and must
        // crash.
        EXPECT_TRUE(platform::FaultCrashed());
        platform::ClearFaultPlan();
        const std::string Got = ReadBytes(Cfg);
        EXPECT_TRUE(Got == Old || Got == New) << "neither: " << Got.size() << " bytes";
        // A "neither" result has already failed the check above; recording it also makes the final
        // set comparison fail.
        Seen.insert(Got == Old ? "old" : Got == New ? "new" : "neither");
    }
    // Both outcomes must appear: at least one stop falls before the rename and at least one after
    // it.
    EXPECT_EQ(Seen, (std::set<std::string>{"old", "new"})) << "the trials reach both sides of the rename";
}

TEST(BDE32Crash, SetConfigValueFailureRaisesAndKeepsTheFile) {
    const std::string Old = BigFile("16");
    TWorld W;
    const std::string Cfg = W.Root + "/cfg/idapi32.cfg";
    W.RegisterAt(Cfg, Old);
    TBDE32 B(nullptr);
    // The first write fails, then the first sync, on the same component and file; each pass must
    // leave Old, so the second pass starts from the same bytes.
    for (const bool Sync : {false, true}) {
        platform::TFaultPlan Fail;
        (Sync ? Fail.FailSyncAt : Fail.FailWriteAt) = 1;
        Fail.Error = ENOSPC;
        platform::SetFaultPlan(Fail);
        // NativeErrorOf runs the call and yields the code and message it raised.
        const auto [Code, Message] = NativeErrorOf([&] { B.SetConfigValue("MEMSIZE", "99"); });
        platform::ClearFaultPlan();
        EXPECT_EQ(Code, errBdeConfigWrite);
        EXPECT_NE(Message.find("'" + Cfg + "'"), std::string::npos) << Message;
        EXPECT_NE(Message.find(platform::SysErrorMessage(ENOSPC)), std::string::npos) << Message;
        EXPECT_EQ(ReadBytes(Cfg), Old);
        // No sibling with a trailing "2" may be left beside the file after a failure.
        EXPECT_FALSE(bdetest::Exists(Cfg + "2"));
    }
}

// The registration writes the key and five values, each a replacement of the store in one step: after a crash
// the store is as it stood before one of those steps or after the last.
TEST(BDE32Crash, RegistrationLeavesTheStoreAsBeforeOrAfterEachWrite) {
    TWorld W;
    // An empty configuration file in C/BDE gives the component a BDE to find and register.
    WriteBytes(W.C + "/BDE/idapi32.cfg", "");
    const std::string S0 = W.StoreText();
    // The store after each step, made here with the store's own calls, then the start put back.
    std::vector<std::string> States = {S0};
    {
        platform::TRegistry Reg(platform::TRegistryRoot::LocalMachine);
        ASSERT_TRUE(Reg.OpenKey(TBDE32::BDEKey, true));
        States.push_back(W.StoreText());
        for (const auto& [Name, Value] : std::vector<std::pair<std::string, std::string>>{
                 {"CONFIGFILE01", W.C + "/BDE/idapi32.cfg"}, {"DLLPATH", W.C + "/BDE"}, {"RESOURCE", "0009"},
                 {"SAVECONFIG", "WIN31"}, {"UseCount", "1"}}) {
            ASSERT_TRUE(Reg.WriteString(Name, Value));
            States.push_back(W.StoreText());
        }
    }
    // All seven states must differ, so that a matching index names exactly one step.
    ASSERT_EQ(std::set<std::string>(States.begin(), States.end()).size(), 7u);
    // Reset restores the starting text and removes the ".new" sibling that a stopped write may
    // leave.
    auto Reset = [&] {
        WriteBytes(W.Store, S0);
        platform::RemoveFile(W.Store + ".new");
    };

    Reset();
    platform::SetFaultPlan(platform::TFaultPlan{});
    { TBDE32 B(nullptr); }
    const std::int64_t Writes = platform::FaultWrites(), Syncs = platform::FaultSyncs();
    platform::ClearFaultPlan();
    ASSERT_EQ(W.StoreText(), States.back());
    // At least six writes are needed: the key and the five values.
    ASSERT_GE(Writes, 6);

    std::set<std::size_t> Seen;
    for (const auto& [Name, Plan] : Stops(Writes, Syncs)) {
        SCOPED_TRACE(Name);
        Reset();
        platform::SetFaultPlan(Plan);
        // A crash stop must not surface as an exception; one that escapes is reported, and the
        // trial still checks the store.
        try {
            TBDE32 B(nullptr);
        } catch (const std::exception& E) {
            ADD_FAILURE() << E.what();
        }
        EXPECT_TRUE(platform::FaultCrashed());
        platform::ClearFaultPlan();
        const std::string Got = W.StoreText();
        // At starts past the end to mean "no match"; since the states are distinct, at most one
        // index can match.
        std::size_t At = States.size();
        for (std::size_t I = 0; I < States.size(); ++I)
            if (Got == States[I]) At = I;
        EXPECT_LT(At, States.size()) << "the store is none of the states:\n" << Got;
        Seen.insert(At);
    }
    // Seen holds all seven indices only if every state is the result of some stop.
    EXPECT_EQ(Seen.size(), States.size()) << "every state is reached by some stop";
    EXPECT_TRUE(W.UI().Boxes().empty());
}

TEST(BDE32Crash, RegistryWriteFailuresRaise) {
    // KeyExists presets DLLPATH to a missing folder, so the key exists but the entry is stale and
    // registration still runs; FailWriteAt picks the counted write that fails.
    struct TCase {
        const char* Name;
        bool KeyExists;
        std::int64_t FailWriteAt;
        int Code;
        std::string InText;
    } Cases[] = {
        {"the key cannot be made", false, 1, errRegistryCreateKey, "'\\SOFTWARE\\BORLAND\\DATABASE ENGINE'"},
        {"the first value", true, 1, errRegistryWrite, "'CONFIGFILE01'"},
        {"a later value", true, 3, errRegistryWrite, "'DLLPATH'"},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TWorld W;
        // A configuration file beside the program gives the probe something to find, so
        // registration is attempted.
        WriteBytes(W.P + "/idapi32.cfg", "");
        if (Case.KeyExists) TWorld::SetBde("DLLPATH", W.Root + "/gone");
        platform::TFaultPlan Fail;
        Fail.FailWriteAt = Case.FailWriteAt;
        Fail.Error = EACCES;
        platform::SetFaultPlan(Fail);
        // The constructor itself must raise the error, and no message box may be shown.
        const auto [Code, Message] = NativeErrorOf([] { TBDE32 B(nullptr); });
        platform::ClearFaultPlan();
        EXPECT_EQ(Code, Case.Code);
        EXPECT_NE(Message.find(Case.InText), std::string::npos) << Message;
        EXPECT_NE(Message.find(platform::SysErrorMessage(EACCES)), std::string::npos) << Message;
        EXPECT_TRUE(W.UI().Boxes().empty());
    }
}
