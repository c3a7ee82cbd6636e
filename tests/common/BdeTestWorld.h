#pragma once
// A test's own small world for the BDE configuration component and the user information component: a fresh
// temporary folder holding the registry store, the program folder (P), the common-files folder (C) and the
// program-files folder (F); the headless forms backend; the application's halt hook replaced by a counter.
// Everything is put back when the world goes.
//
// The configuration files the tests use are built here byte by byte from the file's layout (a header, then
// entries "name 0x00 kind level value 0x00"), apart from the layout's own writer.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "apps/common/BDE32.h"
#include "host/HostErrors.h"
#include "host/HostForms.h"
#include "host/HostHeadless.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/Registry.h"
#include "tests/platform/ProcessTestSupport.h"

namespace bdetest {

inline void WriteBytes(const std::string& Name, const std::string& Bytes) {
    std::filesystem::create_directories(std::filesystem::path(Name).parent_path());
    std::ofstream Out(Name, std::ios::binary | std::ios::trunc);
    Out << Bytes;
}

inline std::string ReadBytes(const std::string& Name) { return proctest::Contents(Name); }

using proctest::Exists;
using proctest::InodeOf;

// ---- configuration file bytes, built from the layout ----------------------------------------------------------

inline std::string CfgHeader() { return std::string("KVRBDECF\x01\x00", 10); }

// One entry: name, zero, kind (1 group, 2 parameter), level, value, zero.
inline std::string CfgEntry(const std::string& Name, int Kind, int Level, const std::string& Value) {
    std::string E = Name;
    E += '\0';
    E += static_cast<char>(Kind);
    E += static_cast<char>(Level);
    E += Value;
    E += '\0';
    return E;
}
inline std::string CfgGroup(const std::string& Name, int Level) { return CfgEntry(Name, 1, Level, ""); }
inline std::string CfgParam(const std::string& Name, const std::string& Value, int Level = 3) {
    return CfgEntry(Name, 2, Level, Value);
}

struct TSix {
    std::string NetDir, LocalShare, MaxBufSize, MaxFileHandles, MemSize, SharedMemSize;
};

// A file holding the six parameters under SYSTEM\INIT and DRIVERS\PARADOX\INIT; SharedFirst puts
// SHAREDMEMSIZE before MEMSIZE.
inline std::string SixFile(const TSix& V, bool SharedFirst) {
    std::string B = CfgHeader() + CfgGroup("SYSTEM", 1) + CfgGroup("INIT", 2) + CfgParam("LOCAL SHARE", V.LocalShare) +
                    CfgParam("MAXBUFSIZE", V.MaxBufSize) + CfgParam("MAXFILEHANDLES", V.MaxFileHandles);
    if (SharedFirst)
        B += CfgParam("SHAREDMEMSIZE", V.SharedMemSize) + CfgParam("MEMSIZE", V.MemSize);
    else
        B += CfgParam("MEMSIZE", V.MemSize) + CfgParam("SHAREDMEMSIZE", V.SharedMemSize);
    B += CfgGroup("DRIVERS", 1) + CfgGroup("PARADOX", 2) + CfgGroup("INIT", 3) + CfgParam("NET DIR", V.NetDir, 4);
    return B;
}

// ---- the world ------------------------------------------------------------------------------------------------

class TWorld {
public:
    // Writes CommonFilesDir and ProgramFilesDir into the store unless told not to.
    explicit TWorld(bool WriteFolderValues = true) : FOnHalt(host::Application().OnHalt) {
        char Dir[] = "/tmp/kvrbdeXXXXXX";
        const char* Made = ::mkdtemp(Dir);
        if (!Made) std::abort();
        Root = Made;
        P = Root + "/prog";
        C = Root + "/common";
        F = Root + "/programs";
        Store = Root + "/store/registry";
        std::filesystem::create_directories(P);
        std::filesystem::create_directories(C);
        std::filesystem::create_directories(F);
        const std::string StoreName = Store, ProgramFolder = P + "/";
        platform::SetRegistryPathSource([StoreName] { return StoreName; });
        platform::SetProgramFolderSource([ProgramFolder] { return ProgramFolder; });
        FUI.emplace();
        host::Application().OnHalt = [this](int Code) { HaltCodes.push_back(Code); };
        if (WriteFolderValues) {
            SetValue(platform::TRegistryRoot::LocalMachine, TBDE32::CurrentVersionKey, "CommonFilesDir", C);
            SetValue(platform::TRegistryRoot::LocalMachine, TBDE32::CurrentVersionKey, "ProgramFilesDir", F);
        }
    }
    ~TWorld() {
        platform::ClearFaultPlan();
        host::Application().OnHalt = FOnHalt;
        FUI.reset();
        platform::SetRegistryPathSource(nullptr);
        platform::SetProgramFolderSource(nullptr);
        std::error_code E;
        std::filesystem::remove_all(Root, E);
    }
    TWorld(const TWorld&) = delete;
    TWorld& operator=(const TWorld&) = delete;

    host::THeadlessBackend& UI() { return **FUI; }

    static void SetValue(platform::TRegistryRoot Hive, const std::string& Key, const std::string& Name,
                         const std::string& Value) {
        platform::TRegistry Reg(Hive);
        ASSERT_TRUE(Reg.OpenKey(Key, true)) << Key;
        ASSERT_TRUE(Reg.WriteString(Name, Value)) << Name;
    }
    // The stored value, or nullopt when it or its key is missing.
    static std::optional<std::string> Value(platform::TRegistryRoot Hive, const std::string& Key,
                                            const std::string& Name) {
        platform::TRegistry Reg(Hive);
        if (!Reg.OpenKey(Key, false) || !Reg.ValueExists(Name)) return std::nullopt;
        return Reg.ReadString(Name);
    }
    static void SetBde(const std::string& Name, const std::string& Value) {
        SetValue(platform::TRegistryRoot::LocalMachine, TBDE32::BDEKey, Name, Value);
    }
    static std::optional<std::string> Bde(const std::string& Name) {
        return Value(platform::TRegistryRoot::LocalMachine, TBDE32::BDEKey, Name);
    }

    // A registered BDE in its own folder whose configuration file is CfgName (written when Bytes is given).
    void RegisterAt(const std::string& CfgName, const std::optional<std::string>& Bytes) {
        const std::string Dll = Root + "/registered";
        WriteBytes(Dll + "/idapi32.cfg", "");
        SetBde("DLLPATH", Dll);
        SetBde("CONFIGFILE01", CfgName);
        if (Bytes) WriteBytes(CfgName, *Bytes);
    }

    std::string StoreText() const { return ReadBytes(Store); }

    std::string Root, P, C, F, Store;
    std::vector<int> HaltCodes;

private:
    std::function<void(int)> FOnHalt;
    std::optional<host::TScopedHeadless> FUI;
};

// Runs F, which must raise host::ENativeError; answers its code and text (code 0 when nothing was raised).
template <typename Fn>
std::pair<int, std::string> NativeErrorOf(Fn&& F) {
    try {
        F();
    } catch (const host::ENativeError& E) {
        return {E.NativeError(), E.what()};
    }
    return {0, ""};
}

}  // namespace bdetest
