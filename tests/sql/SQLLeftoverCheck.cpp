// After every test of the SQL program: a statement must not leave behind what it made for its own use. The
// test fails when, once it has ended,
//   - a database component named "TEMP_DB..." (a statement's work database on another file) is still bound
//     to the default session, or an engine session of that name is still connected (in any session);
//   - a work table is still in the database "TEMP": an operator's result table "TEMPORARY_TABLE_..." or the
//     copy INSERT ... SELECT makes of its rows, "TmpTableForInsert...";
//   - an engine temporary file ("KVR" + 16 hex digits + ".tmp" in the temporary folder) that was not there
//     before the test is still open in this process (they are unlinked at once, so an open handle is what
//     remains of them) or still present in the folder.
// Each check reads only in-process lists, /proc/self/fd and one folder listing.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRSessions.h"
#include "platform/TempFiles.h"
#include "tests/sql/LeftoverProbes.h"

namespace {

using namespace leftovers;

// Each check compares with what was there when the test started, so that a leftover fails the test that
// left it and not every test after it.
class TLeftoverCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        FFolder = platform::GetTempPath();
        FOpenBefore = OpenTempFiles(FFolder);
        FFolderBefore = TempFolderFiles(FFolder);
        // The engine runs from the program's environment; outside it there is nothing to look at.
        FEngine = DefaultSession() != nullptr;
        if (!FEngine) return;
        FDatabasesBefore = WorkDatabases();
        FTablesBefore = TempTables();
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        if (FEngine && DefaultSession()) {
            for (const std::string& D : WorkDatabases())
                if (!FDatabasesBefore.count(D)) ADD_FAILURE() << "work database left: " << D;
            for (const std::string& T : TempTables())
                if (!FTablesBefore.count(T)) ADD_FAILURE() << "temporary table " << T << " left in TEMP";
        }
        for (const std::string& Target : OpenTempFiles(FFolder))
            if (!FOpenBefore.count(Target)) ADD_FAILURE() << "engine temporary file still open: " << Target;
        // Another process may show one of its own in the folder for a moment before unlinking it: a name
        // counts only when it still exists when looked at again.
        for (const std::string& Name : TempFolderFiles(FFolder)) {
            struct stat St;
            if (!FFolderBefore.count(Name) && ::stat((FFolder + Name).c_str(), &St) == 0)
                ADD_FAILURE() << "engine temporary file left in the folder: " << FFolder + Name;
        }
    }

private:
    std::string FFolder;
    bool FEngine = false;
    std::set<std::string> FOpenBefore;
    std::set<std::string> FFolderBefore;
    std::set<std::string> FDatabasesBefore;
    std::set<std::string> FTablesBefore;
};

// The program keeps its engine temporary files in a folder of its own, so that the folder check sees only
// this process's files: CTest runs several test programs at once, and another one's file, listed in the
// moment before it is unlinked, would otherwise fail a test here. The folder goes when the program ends.
class TOwnTempFolder {
public:
    TOwnTempFolder() {
        const char* Base = std::getenv("TMPDIR");
        std::string Template = std::string(Base && *Base ? Base : "/tmp") + "/kvr-sql-tests-XXXXXX";
        if (::mkdtemp(Template.data())) {
            FPath = Template;
            ::setenv("TMPDIR", FPath.c_str(), 1);
        }
    }
    ~TOwnTempFolder() {
        if (FPath.empty()) return;
        if (DIR* D = ::opendir(FPath.c_str())) {
            while (const dirent* E = ::readdir(D))
                if (std::string_view(E->d_name) != "." && std::string_view(E->d_name) != "..")
                    ::unlink((FPath + "/" + E->d_name).c_str());
            ::closedir(D);
        }
        ::rmdir(FPath.c_str());
    }

private:
    std::string FPath;
};

[[maybe_unused]] const TOwnTempFolder GOwnTempFolder;

[[maybe_unused]] const bool GRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TLeftoverCheck);
    return true;
}();

}  // namespace
