// INSERT, UPDATE and DELETE scripts run through the SQL processor, compared with what the sqlite3 command line
// gives after the same scripts over the same tables (tests/data/sql/dml, see the folder's README): the rows
// each statement changed (RowsAffected against sqlite3's changes()) and, after the script, every table's
// whole content in key order.
//
// Each script runs on a disk database and on "MEMORY"; those that find or move t's rows by t.a run again with
// an index on t.a, so that an UPDATE whose rows move in the index it reads them by, or leave its filter, is
// seen to change each row once, and an uncorrelated sub-query over the changed table is seen to answer from
// the table as it was when the statement started. A statement marked to fail must raise; on a disk database
// it leaves the tables as they were (its batch is aborted), as sqlite3's statement does. A MEMORY table has
// no rollback, so there only the raise is checked and the content after such a script is not compared.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/components/KVRTable.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

const char* const kTables = "sql/dml/tables.sql";
const char* const kExpected = "sql/dml/expected.txt";

struct TStatement {
    std::string SQL;
    bool Fails = false;       // must raise
    std::int64_t Changes = 0;  // sqlite3's changes() after it
};

struct TCase {
    std::string Name;
    std::vector<TStatement> Statements;
    TRows Rows;  // "<table>: <row>", every table by key
    bool HasFailure = false;
    bool Indexed = false;  // also run with the index on t.a
};

// expected.txt: "== name [index]", then "> statement" followed by "= changes", or "! statement" (must fail),
// then the rows of every table.
std::vector<TCase> ReadCases() {
    std::vector<TCase> Cases;
    for (const std::string& Line : ReadTestDataLines(kExpected)) {
        const std::string Tag = Line.substr(0, 2);
        if (Line.rfind("== ", 0) == 0) {
            const std::size_t Blank = Line.find(' ', 3);
            Cases.push_back({Line.substr(3, Blank == std::string::npos ? Blank : Blank - 3), {}, {}, false, false});
            if (Blank != std::string::npos) {
                EXPECT_EQ(Line.substr(Blank + 1), "index") << Line;
                Cases.back().Indexed = true;
            }
            continue;
        }
        if (Cases.empty()) {
            ADD_FAILURE() << "line before any case: " << Line;
            continue;
        }
        TCase& C = Cases.back();
        if (Tag == "> " || Tag == "! ") {
            C.Statements.push_back({Line.substr(2), Tag == "! ", 0});
            C.HasFailure = C.HasFailure || Tag == "! ";
        } else if (Tag == "= ") {
            if (C.Statements.empty() || C.Statements.back().Fails) {
                ADD_FAILURE() << C.Name << ": stray " << Line;
            } else {
                C.Statements.back().Changes = std::stoll(Line.substr(2));
            }
        } else {
            C.Rows.push_back(Line);
        }
    }
    return Cases;
}

// Where a script runs: a disk database, or "MEMORY" (no database component).
class TTarget {
public:
    virtual ~TTarget() = default;
    virtual IKVRQuery& Query() = 0;
    virtual std::string DatabaseName() const = 0;
    virtual std::string SessionName() const = 0;

    // The fixture's tables made anew, with the index IA on t.a when Indexed.
    void Load(bool Indexed) {
        for (const TSQLTable& Def : Tables()) LoadTable(DatabaseName(), SessionName(), Def, Transaction());
        if (Indexed) TableComponent(DatabaseName(), "t", SessionName())->AddIndex("IA", "a", 0);
    }

    // Every table's rows in key order, each behind its table's name.
    TRows Dump() {
        TRows Rows;
        for (const TSQLTable& Def : Tables())
            for (const std::string& Row : DumpTable(DatabaseName(), SessionName(), Def.Name))
                Rows.push_back(Def.Name + ": " + Row);
        return Rows;
    }

    static const std::vector<TSQLTable>& Tables() {
        static const std::vector<TSQLTable> Defs = ReadSQLTables(kTables);
        return Defs;
    }

protected:
    virtual TKVRDatabase* Transaction() = 0;
};

class TDiskTarget final : public TTarget {
public:
    IKVRQuery& Query() override { return FQuery; }
    std::string DatabaseName() const override { return FDb.Database().DatabaseName(); }
    std::string SessionName() const override { return FDb.Database().SessionName(); }

protected:
    TKVRDatabase* Transaction() override { return &FDb.Database(); }

private:
    mutable TDiskDatabase FDb;
    TTestQuery FQuery{FDb.Database()};
};

class TMemoryTarget final : public TTarget {
public:
    // "MEMORY" tables live as long as the engine: none is left to the next test.
    ~TMemoryTarget() override {
        for (const TSQLTable& Def : Tables()) {
            host::TComponentPtr<TKVRTable> T = TableComponent("MEMORY", Def.Name);
            if (T->Exists()) T->DeleteTable();
        }
    }
    IKVRQuery& Query() override { return FQuery; }
    std::string DatabaseName() const override { return "MEMORY"; }
    std::string SessionName() const override { return std::string(); }

protected:
    TKVRDatabase* Transaction() override { return nullptr; }

private:
    TTestQuery FQuery;
};

// Every case on Target, without the index on t.a and, for the cases marked so, with it. CompareAfterFailure:
// whether a script with a failing statement is still compared after it (a disk table rolls the statement
// back, MEMORY does not).
void RunCases(TTarget& Target, bool CompareAfterFailure) {
    const std::vector<TCase> Cases = ReadCases();
    ASSERT_FALSE(Cases.empty());
    for (const TCase& C : Cases) {
        ASSERT_FALSE(C.Statements.empty()) << C.Name;
        for (const bool Indexed : {false, true}) {
            if (Indexed && !C.Indexed) continue;
            SCOPED_TRACE(C.Name + (Indexed ? " (index on t.a)" : ""));
            Target.Load(Indexed);
            for (const TStatement& S : C.Statements) {
                SCOPED_TRACE(S.SQL);
                TScriptResult R;
                const TRaised Raised = RaisedBy([&] { R = RunScript(Target.Query(), S.SQL); });
                if (S.Fails) {
                    // the failing statements of the scripts break t's primary key
                    EXPECT_NE(Raised.Text.find("Primary Key constraint"), std::string::npos) << Raised.Text;
                    continue;
                }
                EXPECT_EQ(Raised.Kind, "none") << Raised.Code << " " << Raised.Text;
                EXPECT_FALSE(R.HasCursor);
                EXPECT_EQ(R.RowsAffected, S.Changes);
            }
            if (!C.HasFailure || CompareAfterFailure) {
                EXPECT_EQ(Target.Dump(), C.Rows);
            }
        }
    }
}

TEST(KVRDMLSQLite, DiskDatabaseEndsAsSQLite) {
    TDiskTarget Target;
    RunCases(Target, true);
}

TEST(KVRDMLSQLite, MemoryTablesEndAsSQLite) {
    TMemoryTarget Target;
    RunCases(Target, false);
}

}  // namespace
