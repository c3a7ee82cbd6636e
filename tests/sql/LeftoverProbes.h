#pragma once
// What SQL statements and operators may leave behind in the process: engine temporary files (open, or in
// the temporary folder), the work tables of "TEMP" (result tables and INSERT's copies) and the work databases
// "TEMP_DB..." and "ExternalDb...". Read from
// /proc/self/fd, one folder listing, the default session and the process's database list. Also a temporary folder private to a test, and a spill write made to fail part-way
// through a result table's filling.

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRSessions.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "platform/Files.h"
#include "platform/TempFiles.h"
#include "tests/components/LocalCursorTestSupport.h"
#include "tests/storage/DiskTestSupport.h"

namespace leftovers {

inline bool StartsWithNoCase(std::string_view Text, std::string_view Prefix) {
    return Text.size() >= Prefix.size() &&
           std::equal(Prefix.begin(), Prefix.end(), Text.begin(), [](char A, char B) {
               return std::toupper(static_cast<unsigned char>(A)) == std::toupper(static_cast<unsigned char>(B));
           });
}

// "KVR" + 16 hexadecimal digits + ".tmp": the name platform::MakeTempFileName("KVR") gives.
inline bool IsEngineTempName(std::string_view Name) {
    if (Name.size() != 3 + 16 + 4 || Name.substr(0, 3) != "KVR" || Name.substr(19) != ".tmp") return false;
    return std::all_of(Name.begin() + 3, Name.begin() + 19,
                       [](char C) { return std::isxdigit(static_cast<unsigned char>(C)) != 0; });
}

// The engine temporary files this process holds open: the link texts of /proc/self/fd that lead into the
// temporary folder to such a name (" (deleted)" after it once unlinked).
inline std::set<std::string> OpenTempFiles(const std::string& Folder) {
    std::set<std::string> Found;
    DIR* D = ::opendir("/proc/self/fd");
    if (!D) return Found;
    while (const dirent* E = ::readdir(D)) {
        char Target[4096];
        const std::string Link = std::string("/proc/self/fd/") + E->d_name;
        const ssize_t N = ::readlink(Link.c_str(), Target, sizeof Target - 1);
        if (N <= 0) continue;
        std::string_view T(Target, static_cast<std::size_t>(N));
        if (T.substr(0, Folder.size()) != Folder) continue;
        std::string_view Name = T.substr(Folder.size());
        if (Name.size() > 10 && Name.substr(Name.size() - 10) == " (deleted)") Name.remove_suffix(10);
        if (IsEngineTempName(Name)) Found.insert(std::string(T));
    }
    ::closedir(D);
    return Found;
}

// The engine temporary file names in the folder.
inline std::set<std::string> TempFolderFiles(const std::string& Folder) {
    std::set<std::string> Found;
    DIR* D = ::opendir(Folder.c_str());
    if (!D) return Found;
    while (const dirent* E = ::readdir(D))
        if (IsEngineTempName(E->d_name)) Found.insert(E->d_name);
    ::closedir(D);
    return Found;
}

// Whether Name is that of a statement's work table in "TEMP": an operator's result table "TEMPORARY_TABLE_..."
// or the copy of INSERT ... SELECT's rows "TmpTableForInsert...".
inline bool IsWorkTableName(std::string_view Name) {
    return StartsWithNoCase(Name, "TEMPORARY_TABLE_") || StartsWithNoCase(Name, "TmpTableForInsert");
}

// The work tables of "TEMP" (IsWorkTableName).
inline std::set<std::string> TempTables() {
    TKVRDatabaseDataList& List = DatabaseDataList();
    std::lock_guard<std::recursive_mutex> G(List.GetLock());
    std::vector<std::string> Names;
    List.Temp().GetTableNames(Names);
    std::set<std::string> Found;
    for (const std::string& Name : Names)
        if (IsWorkTableName(Name)) Found.insert(Name);
    return Found;
}

// Whether Name is a work database a statement makes on another file: "TEMP_DB..." for the row statements
// and queries, "ExternalDb..." for the definition statements.
inline bool IsWorkDatabaseName(std::string_view Name) {
    return StartsWithNoCase(Name, "TEMP_DB") || StartsWithNoCase(Name, "ExternalDb");
}

// The work databases a statement made on another file, each named for a message: a database component of
// the default session, or an engine session of that name connected in any session.
inline std::set<std::string> WorkDatabases() {
    std::set<std::string> Found;
    TKVRSession& Default = *DefaultSession();
    for (std::size_t I = 0; I < Default.DatabaseCount(); ++I)
        if (IsWorkDatabaseName(Default.Databases(I)->DatabaseName()))
            Found.insert("database component " + Default.Databases(I)->DatabaseName() + " of the default session");
    TKVRDatabaseDataList& List = DatabaseDataList();
    std::lock_guard<std::recursive_mutex> G(List.GetLock());
    for (const auto& Data : List.Items())
        for (const TKVRBaseSession* S : Data->GetSessions())
            if (IsWorkDatabaseName(S->DatabaseName))
                Found.insert("engine session " + S->DatabaseName + " connected to " + Data->FileName);
    return Found;
}

// The databases of Db's session other than the process's own (TEMP, MEMORY, made on demand).
inline std::set<std::string> SessionDatabases(TKVRDatabase& Db) {
    std::set<std::string> Names;
    for (std::size_t I = 0; I < Db.Session()->DatabaseCount(); ++I)
        if (!IsProcessDatabaseName(Db.Session()->Databases(I)->DatabaseName()))
            Names.insert(Db.Session()->Databases(I)->DatabaseName());
    return Names;
}

// The descriptors of this process on files of Folder.
inline int OpenFilesIn(const std::string& Folder) {
    int Count = 0;
    if (DIR* D = ::opendir("/proc/self/fd")) {
        while (const dirent* E = ::readdir(D)) {
            char Target[4096];
            const std::string Link = std::string("/proc/self/fd/") + E->d_name;
            const ssize_t N = ::readlink(Link.c_str(), Target, sizeof Target - 1);
            if (N > 0 && std::string(Target, std::size_t(N)).rfind(Folder, 0) == 0) ++Count;
        }
        ::closedir(D);
    }
    return Count;
}

// The engine's temporary files go to a folder of the test's own while it lives: test programs running beside
// this one never see the spill files a test makes, and the test counts only its own. When it goes, no file
// of the folder may still be open.
class TPrivateTempFolder {
public:
    TPrivateTempFolder() {
        platform::SetTempPathSource([Path = FDir.Path()] { return Path; });
    }
    ~TPrivateTempFolder() {
        platform::SetTempPathSource({});
        EXPECT_EQ(OpenFilesIn(FDir.Path() + "/"), 0) << "temporary files still open";
    }
    TPrivateTempFolder(const TPrivateTempFolder&) = delete;
    TPrivateTempFolder& operator=(const TPrivateTempFolder&) = delete;

private:
    localtest::TScratchDir FDir;
};

// Items (names of leftovers) joined with ", ", for a message.
template <class TItems>
std::string Joined(const TItems& Items) {
    std::string S;
    for (const std::string& I : Items) S += (S.empty() ? "" : ", ") + I;
    return S;
}

// Builds a tree twice through Build (a callable giving an object whose Root is the tree's root operator) and
// opens it: first without faults, counting the writes of its filling, then with every write from the middle
// one on failing. That open must raise a spill write error, and the root's result table must wait in "TEMP"
// (one table more than TablesBefore) while the tree lives. A filling of fewer than 4 writes did not spill: a
// fatal failure, so that the caller's ASSERT_NO_FATAL_FAILURE ends the test.
template <class TBuildTree>
void ExpectSpillWriteFailureRaises(const TBuildTree& Build, std::size_t TablesBefore) {
    disktest::FaultPlanGuard Guard;
    std::int64_t Writes = 0;
    {
        auto T = Build();
        platform::SetFaultPlan(platform::TFaultPlan());
        T.Root->Open(true, nullptr, nullptr);
        Writes = platform::FaultWrites();
        platform::ClearFaultPlan();
    }
    ASSERT_GE(Writes, 4) << "the result spills";
    auto T = Build();
    platform::TFaultPlan Plan;
    Plan.FailWriteAt = Writes / 2;
    Plan.FailCount = 1 << 30;
    platform::SetFaultPlan(Plan);
    const localtest::TRaised R = localtest::RaisedBy([&] { T.Root->Open(true, nullptr, nullptr); });
    platform::ClearFaultPlan();
    EXPECT_EQ(R.Kind, "EKVRException") << R.Text;
    EXPECT_TRUE(R.Code == errTempSpillWrite || R.Code == errTempSpillPageWrite) << R.Code << " " << R.Text;
    EXPECT_EQ(TempTables().size(), TablesBefore + 1) << "the result table waits for the tree to go";
}

}  // namespace leftovers
