// The SELECT corpus: a few hundred queries over four small tables (tests/data/sql/corpus), each run end to end
// through the SQL processor (parse, plan, open, read the result cursor) against a disk database and compared
// with what the sqlite3 command line answered to the same query over the same rows. The hand-written queries
// go through the shapes one by one (filters, arithmetic, joins of every kind, grouping, DISTINCT, ORDER BY,
// TOP, set operations, derived tables, sub-queries, CASE and COALESCE); the generated ones combine joins,
// grouping and set operations at random inside the same subset of SQL both dialects answer alike.
//
// Rows are compared by column position: integers as int64, doubles within a relative tolerance, in order
// when the query's ORDER BY fixes it, else as sorted multisets. After every query nothing it made for its own
// use may be left: no table "TEMPORARY_TABLE_..." in "TEMP", no work database "TEMP_DB...", no engine
// temporary file open or in the temporary folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRSessions.h"
#include "platform/TempFiles.h"
#include "tests/sql/LeftoverProbes.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using namespace sqltest;

const char* const kTables = "sql/corpus/tables.sql";
const char* const kExpected = "sql/corpus/expected.txt";

// Queries whose engine answer is known to differ from SQLite's through a fault of the engine, by name, with
// the fault. They still run: each must still differ (or raise), so that an entry goes once the fault is fixed.
const std::map<std::string, std::string>& KnownDifferences() {
    // None at present: the corpus agrees with SQLite everywhere.
    static const std::map<std::string, std::string> Known = {
    };
    return Known;
}

// One query of expected.txt: "== <name> <ordered|sorted>", "-- <SQLite form>", "=> <engine form>", rows.
struct TCorpusCase {
    std::string Name;
    bool Ordered = false;
    std::string SQLite;
    std::string Engine;
    std::vector<std::string> Rows;
};

std::vector<TCorpusCase> ReadCorpus() {
    std::vector<TCorpusCase> Cases;
    for (const std::string& Line : ReadTestDataLines(kExpected)) {
        if (Line.rfind("== ", 0) == 0) {
            const std::size_t Blank = Line.find(' ', 3);
            TCorpusCase C;
            C.Name = Line.substr(3, Blank - 3);
            const std::string Mode = Blank == std::string::npos ? std::string() : Line.substr(Blank + 1);
            EXPECT_TRUE(Mode == "ordered" || Mode == "sorted") << Line;
            C.Ordered = Mode == "ordered";
            Cases.push_back(std::move(C));
        } else if (Cases.empty()) {
            ADD_FAILURE() << "row before any query: " << Line;
        } else if (Line.rfind("-- ", 0) == 0 && Cases.back().SQLite.empty()) {
            Cases.back().SQLite = Line.substr(3);
        } else if (Line.rfind("=> ", 0) == 0 && Cases.back().Engine.empty()) {
            Cases.back().Engine = Line.substr(3);
        } else {
            Cases.back().Rows.push_back(Line);
        }
    }
    for (const TCorpusCase& C : Cases) EXPECT_FALSE(C.Engine.empty() || C.SQLite.empty()) << C.Name;
    return Cases;
}

// The values of a dumped row (texts hold no " | ": fixture texts are letters and digits).
std::vector<std::string> Values(const std::string& Row) {
    std::vector<std::string> Out;
    std::size_t Start = 0;
    for (;;) {
        const std::size_t Bar = Row.find(" | ", Start);
        Out.push_back(Row.substr(Start, Bar == std::string::npos ? std::string::npos : Bar - Start));
        if (Bar == std::string::npos) return Out;
        Start = Bar + 3;
    }
}

// A number of the dump's canonical form: digits, sign, '.', an exponent, or inf/nan.
bool AsNumber(const std::string& Text, double& Value) {
    if (Text.empty() || Text[0] == '\'' || Text == "NULL") return false;
    char* End = nullptr;
    Value = std::strtod(Text.c_str(), &End);
    return *End == '\0';
}

// An integer of the dump: int64 digits, maybe signed.
bool IsInteger(const std::string& Text) {
    const std::size_t Start = !Text.empty() && Text[0] == '-' ? 1 : 0;
    return Text.size() > Start && std::all_of(Text.begin() + static_cast<std::ptrdiff_t>(Start), Text.end(),
                                              [](char C) { return C >= '0' && C <= '9'; });
}

// Two values agree: the same text (NULL, texts, integers as int64), or numbers, one of them a double, within
// a relative 1e-9 of each other.
bool SameValue(const std::string& A, const std::string& B) {
    if (A == B) return true;
    double X = 0, Y = 0;
    if ((IsInteger(A) && IsInteger(B)) || !AsNumber(A, X) || !AsNumber(B, Y)) return false;
    return std::fabs(X - Y) <= 1e-9 * std::max(std::fabs(X), std::fabs(Y));
}

bool SameRows(const std::vector<std::string>& Expected, const std::vector<std::string>& Got) {
    if (Expected.size() != Got.size()) return false;
    for (std::size_t I = 0; I < Expected.size(); ++I) {
        const std::vector<std::string> E = Values(Expected[I]);
        const std::vector<std::string> G = Values(Got[I]);
        if (E.size() != G.size()) return false;
        for (std::size_t J = 0; J < E.size(); ++J)
            if (!SameValue(E[J], G[J])) return false;
    }
    return true;
}

std::string Listed(const std::vector<std::string>& Rows) {
    std::string S;
    for (const std::string& R : Rows) S += "\n    " + R;
    return Rows.empty() ? "\n    (no row)" : S;
}

// What the process holds of statements' own making; after each query it must be what it was before any.
struct TResources {
    std::set<std::string> Tables, Databases, OpenFiles, FolderFiles;

    static TResources Now() {
        const std::string Folder = platform::GetTempPath();
        return {leftovers::TempTables(), leftovers::WorkDatabases(), leftovers::OpenTempFiles(Folder),
                leftovers::TempFolderFiles(Folder)};
    }
};

// What Now holds that Before did not, named for a message; empty when nothing.
std::string Leftovers(const TResources& Before, const TResources& Now) {
    std::string S;
    const auto Add = [&S](const char* What, const std::set<std::string>& B, const std::set<std::string>& N) {
        for (const std::string& Item : N)
            if (!B.count(Item)) S += std::string(S.empty() ? "" : ", ") + What + " " + Item;
    };
    Add("temporary table", Before.Tables, Now.Tables);
    Add("work database", Before.Databases, Now.Databases);
    Add("open temporary file", Before.OpenFiles, Now.OpenFiles);
    Add("temporary file in the folder", Before.FolderFiles, Now.FolderFiles);
    return S;
}

class KVRSQLCorpus : public ::testing::Test {
protected:
    // The tables are loaded once for the suite: every query only reads them.
    static void SetUpTestSuite() {
        FDb = new TDiskDatabase("CORPUSDB", "corpus.kvr");
        LoadTables(FDb->Database(), kTables);
    }
    static void TearDownTestSuite() {
        delete FDb;
        FDb = nullptr;
    }

    // Runs every query of the corpus whose name has (or, Generated false, has not) the prefix "r_", and
    // returns how many ran.
    static int RunCorpus(bool Generated) {
        TTestQuery Query(FDb->Database());
        TResources Before = TResources::Now();
        int Count = 0;
        for (const TCorpusCase& C : ReadCorpus()) {
            if ((C.Name.rfind("r_", 0) == 0) != Generated) continue;
            ++Count;
            SCOPED_TRACE(C.Name + ": " + C.Engine);
            TScriptResult Got;
            const TRaised R = RaisedBy([&] { Got = RunScript(Query, C.Engine); });
            TResources After = TResources::Now();
            if (const std::string Left = Leftovers(Before, After); !Left.empty()) {
                ADD_FAILURE() << "left behind: " << Left;
                Before = std::move(After);  // blamed once, on the query that left it
            }
            std::vector<std::string> Rows = Got.Rows;
            if (!C.Ordered) std::sort(Rows.begin(), Rows.end());
            const bool Agrees = R.Kind == "none" && Got.HasCursor && SameRows(C.Rows, Rows);
            const auto Known = KnownDifferences().find(C.Name);
            if (Known != KnownDifferences().end()) {
                EXPECT_FALSE(Agrees) << "agrees with SQLite now: remove it from the known differences ("
                                     << Known->second << ")";
                continue;
            }
            if (R.Kind != "none") {
                ADD_FAILURE() << "raised " << localtest::Describe(R);
                continue;
            }
            EXPECT_TRUE(Got.HasCursor);
            EXPECT_TRUE(Got.ReadOnly) << "a query not asking for a live result gives a read-only one";
            EXPECT_TRUE(Agrees) << "SQLite (" << C.SQLite << "):" << Listed(C.Rows) << "\n  engine:" << Listed(Rows);
        }
        return Count;
    }

    static TDiskDatabase* FDb;
};

TDiskDatabase* KVRSQLCorpus::FDb = nullptr;

TEST_F(KVRSQLCorpus, HandWrittenQueriesAgreeWithSQLite) { EXPECT_GE(RunCorpus(false), 150); }

TEST_F(KVRSQLCorpus, GeneratedQueriesAgreeWithSQLite) { EXPECT_GE(RunCorpus(true), 100); }

// Every known difference names a query of the corpus, and each name is given once.
TEST(KVRSQLCorpusFile, KnownDifferencesNameQueries) {
    std::set<std::string> Names;
    for (const TCorpusCase& C : ReadCorpus()) EXPECT_TRUE(Names.insert(C.Name).second) << "repeated " << C.Name;
    for (const auto& [Name, Fault] : KnownDifferences()) EXPECT_EQ(Names.count(Name), 1u) << Name;
}

// The comparison itself: by position, integers exactly, doubles within a relative 1e-9, texts and NULL exactly.
TEST(KVRSQLCorpusFile, RowComparison) {
    struct TCase {
        std::vector<std::string> Expected, Got;
        bool Same;
    };
    const std::vector<TCase> Cases = {
        {{"1 | 'ab' | NULL"}, {"1 | 'ab' | NULL"}, true},
        {{"0.1"}, {"0.10000000000000001"}, true},
        {{"12345.678"}, {"12345.678000000001"}, true},
        {{"1e-300"}, {"1.0000000001e-300"}, true},
        {{"1e-300"}, {"1.00000001e-300"}, false},
        {{"2"}, {"2.0000001"}, false},
        {{"NULL"}, {"0"}, false},
        {{"'1'"}, {"1"}, false},
        {{"1 | 2"}, {"2 | 1"}, false},
        {{"1 | 2"}, {"1"}, false},
        {{"1", "2"}, {"1"}, false},
        {{"9007199254740993"}, {"9007199254740992"}, false},
    };
    for (const TCase& C : Cases) EXPECT_EQ(SameRows(C.Expected, C.Got), C.Same) << Listed(C.Expected) << Listed(C.Got);
}

}  // namespace
