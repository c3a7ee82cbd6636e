// The table and index definition statements inside a transaction, and what every one of them leaves behind.
//
// Inside a transaction (begun by START TRANSACTION or by the database component) the table component
// refuses to create, delete, rename or restructure a table and to add or delete an index: CREATE, DROP and
// ALTER raise their own code with the component's inside, CREATE INDEX and DROP INDEX the component's code
// as it is. Nothing changes, whether the transaction then ends in ROLLBACK or COMMIT, and the transaction
// stays usable. TRUNCATE empties the table inside the transaction: ROLLBACK brings every row back, COMMIT
// keeps the table empty. A statement on a table of another database file is refused (38803) while the
// query's database is in a transaction, and runs once it is over.
//
// Every statement, on the query's database or on another file, failing or not, frees its table component
// and its work database: no dataset uses the database, no work database stays, the table opens exclusively.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/components/KVRAdvancedDefs.h"
#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRSessions.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "host/HostStrings.h"
#include "tests/sql/LeftoverProbes.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

// What a database holds, as far as the statements here can change it: its tables, and for each its field
// and index definitions and its rows.
struct TState {
    std::set<std::string> Tables;
    std::vector<std::string> Lines;  // per table: the definitions, then the rows
    bool operator==(const TState&) const = default;
};

void PrintTo(const TState& S, std::ostream* Os) {
    for (const auto& T : S.Tables) *Os << "\n  table " << T;
    for (const auto& L : S.Lines) *Os << "\n  " << L;
}

TState ReadState(TKVRDatabase& Db) {
    TState S;
    host::TStringList List;
    Db.GetTableNames(List);
    for (const std::string& N : List) S.Tables.insert(N);
    for (const std::string& Name : S.Tables) {
        host::TComponentPtr<TKVRTable> T = TableComponent(Db, Name);
        T->Open();
        for (std::int32_t I = 0; I < T->AdvFieldDefs().Count(); ++I) {
            const TKVRAdvFieldDef& F = T->AdvFieldDefs()[I];
            S.Lines.push_back(Name + " field " + F.Name + " " + std::to_string(int(F.DataType)) + " " +
                              std::to_string(F.Size));
        }
        for (std::int32_t I = 0; I < T->AdvIndexDefs().Count(); ++I) {
            const TKVRAdvIndexDef& X = T->AdvIndexDefs()[I];
            S.Lines.push_back(Name + " index " + X.Name + " (" + X.Fields + ") " + std::to_string(int(X.Options)));
        }
        T->Close();
        for (const std::string& Row : DumpTable(Db, Name)) S.Lines.push_back(Name + " row " + Row);
    }
    return S;
}


// No dataset uses Db, the session holds the databases it held before, no work database of another file is
// left, and every table of Db opens exclusively (no cursor of this process holds one).
void ExpectNothingLeft(TKVRDatabase& Db, const std::set<std::string>& DatabasesBefore) {
    EXPECT_EQ(Db.GetDataSetCount(), 0u) << "a dataset still uses " << Db.DatabaseName();
    EXPECT_EQ(leftovers::SessionDatabases(Db), DatabasesBefore) << "a database was left in the session";
    EXPECT_TRUE(leftovers::WorkDatabases().empty())
        << leftovers::Joined(leftovers::WorkDatabases());
    host::TStringList List;
    Db.GetTableNames(List);
    for (const std::string& Name : List) {
        host::TComponentPtr<TKVRTable> T = TableComponent(Db, Name);
        T->SetExclusive(true);
        const TRaised R = RaisedBy([&] { T->Open(); });
        EXPECT_EQ(R.Kind, "none") << "table " << Name << " of " << Db.DatabaseName() << " is still open: " << R.Text;
        if (T->Active()) T->Close();
    }
}

// t: 30 rows, a primary key and the index ia; e: an empty table.
void MakeTables(IKVRQuery& Query) {
    RunScript(Query, "create table t (id integer primary key, a integer, s varchar(10)); create index ia on t (a);"
                     " create table e (x integer)");
    std::string Insert = "insert into t values ";
    for (int Id = 1; Id <= 30; ++Id)
        Insert += (Id > 1 ? ", (" : "(") + std::to_string(Id) + ", " + std::to_string(Id * 7 % 31) + ", 's" +
                  std::to_string(Id) + "')";
    RunScript(Query, Insert);
}

class KVRDDLTransactions : public ::testing::Test {
protected:
    void SetUp() override {
        MakeTables(Query);
        DatabasesBefore = leftovers::SessionDatabases(D());
        Before = ReadState(D());
    }
    TKVRDatabase& D() { return Db.Database(); }
    void Reopen() {
        D().Close();
        D().Open();
    }

    // The two ways into a transaction and out of it: the processor's statements, or the component.
    struct TWay {
        const char* Name;
        std::function<void(KVRDDLTransactions&)> Start;
        std::function<void(KVRDDLTransactions&, bool Commit)> End;
    };
    static const std::vector<TWay>& Ways() {
        static const std::vector<TWay> W = {
            {"statements",
             [](KVRDDLTransactions& F) { RunScript(F.Query, "start transaction"); },
             [](KVRDDLTransactions& F, bool Commit) { RunScript(F.Query, Commit ? "commit" : "rollback"); }},
            {"the database component",
             [](KVRDDLTransactions& F) { F.D().StartTransaction(); },
             [](KVRDDLTransactions& F, bool Commit) {
                 if (Commit) F.D().Commit(true);
                 else F.D().Rollback();
             }},
        };
        return W;
    }

    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
    std::set<std::string> DatabasesBefore;
    TState Before;
};

// Each definition statement inside a transaction: the component's refusal, in the statement's code or as it
// is; nothing changed inside the transaction, after its end and after a reopen; the transaction goes on and
// its own change follows ROLLBACK or COMMIT.
TEST_F(KVRDDLTransactions, DefinitionStatementsAreRefusedAndChangeNothing) {
    struct TCase {
        const char* Statement;
        std::int32_t Code;
        std::int32_t Inner;  // 0: the component's code is the statement's
    };
    const TCase Cases[] = {
        {"create table n (a integer, b varchar(5))", errCreateTableFailed, errTblCreateTableInTransaction},
        {"create table n (a integer primary key)", errCreateTableFailed, errTblCreateTableInTransaction},
        {"drop table t", errDropTableFailed, errTblDeleteTableInTransaction},
        {"drop table if exists e", errDropTableFailed, errTblDeleteTableInTransaction},
        {"alter table t rename to u", errAlterTableFailed, errTblRenameTableInTransaction},
        {"rename table t to u", errAlterTableFailed, errTblRenameTableInTransaction},
        {"alter table t rename s to s2", errAlterTableFailed, errTblRenameFieldInTransaction},
        {"alter table t rename column a to b", errAlterTableFailed, errTblRenameFieldInTransaction},
        // A restructure begins by moving the table away: the rename is refused.
        {"alter table t add (c integer)", errAlterTableFailed, errTblRenameTableInTransaction},
        {"alter table t drop (s)", errAlterTableFailed, errTblRenameTableInTransaction},
        {"alter table t modify (s varchar(20))", errAlterTableFailed, errTblRenameTableInTransaction},
        {"create index ix on t (s)", errTblAddIndexInTransaction, 0},
        {"create unique index ix on t (s desc)", errTblAddIndexInTransaction, 0},
        {"drop index t.ia", errTblDeleteIndexInTransaction, 0},
    };
    // Each statement ends once in ROLLBACK and once in COMMIT, one way each.
    for (std::size_t Way = 0; Way < Ways().size(); ++Way) {
        const TWay& W = Ways()[Way];
        for (std::size_t I = 0; I < std::size(Cases); ++I) {
            const TCase& C = Cases[I];
            const bool Commit = (I + Way) % 2 == 1;
            SCOPED_TRACE(std::string(C.Statement) + " (" + W.Name + (Commit ? ", commit)" : ", rollback)"));
            W.Start(*this);
            const TRaised R = RaisedBy([&] { RunScript(Query, C.Statement); });
            EXPECT_EQ(R.Kind, "EKVRException") << R.Text;
            EXPECT_EQ(R.Code, C.Code) << R.Text;
            if (C.Inner) {
                const std::string Inner = "Native error: " + std::to_string(C.Inner) + "'";
                EXPECT_NE(R.Text.find(Inner), std::string::npos) << R.Text;
            }
            EXPECT_NE(R.Text.find("Cannot perform '"), std::string::npos) << R.Text;
            EXPECT_TRUE(D().InTransaction()) << "the transaction ended";
            ExpectNothingLeft(D(), DatabasesBefore);
            EXPECT_EQ(ReadState(D()), Before) << "inside the transaction";
            // The transaction still takes a change of its own: t is the last table, its new row the last line.
            ASSERT_EQ(RunScript(Query, "insert into t values (100, 1, 'new')").RowsAffected, 1);
            W.End(*this, Commit);
            TState Expected = Before;
            if (Commit) Expected.Lines.push_back("t row 100 | 1 | 'new'");
            EXPECT_EQ(ReadState(D()), Expected);
            Reopen();
            EXPECT_EQ(ReadState(D()), Expected) << "after a reopen";
            if (Commit) RunScript(Query, "delete from t where id = 100");
        }
    }
}

// TRUNCATE inside a transaction empties the table for the transaction only: ROLLBACK brings every row back
// (in the session and in the file), COMMIT keeps the table empty across a reopen, with its definitions.
TEST_F(KVRDDLTransactions, TruncateFollowsTheTransaction) {
    const TRows Rows = DumpTable(D(), "t");
    ASSERT_EQ(Rows.size(), 30u);
    for (const TWay& W : Ways()) {
        SCOPED_TRACE(W.Name);
        W.Start(*this);
        RunScript(Query, "truncate table t");
        ExpectNothingLeft(D(), DatabasesBefore);
        EXPECT_TRUE(DumpTable(D(), "t").empty()) << "inside the transaction";
        EXPECT_EQ(RunScript(Query, "select count(*) from t").Rows, (TRows{"0"}));
        RunScript(Query, "insert into t values (31, 1, 'x')");
        W.End(*this, false);
        EXPECT_EQ(DumpTable(D(), "t"), Rows) << "after ROLLBACK";
        Reopen();
        EXPECT_EQ(ReadState(D()), Before) << "after a reopen";

        W.Start(*this);
        RunScript(Query, "truncate t");
        W.End(*this, true);
        ExpectNothingLeft(D(), DatabasesBefore);
        EXPECT_TRUE(DumpTable(D(), "t").empty()) << "after COMMIT";
        Reopen();
        EXPECT_TRUE(DumpTable(D(), "t").empty()) << "after a reopen";
        // The definitions stay: the key still refuses a duplicate.
        RunScript(Query, "insert into t values (1, 2, 'a')");
        const TRaised R = RaisedBy([&] { RunScript(Query, "insert into t values (1, 3, 'b')"); });
        EXPECT_NE(R.Text.find("Native error: 30319"), std::string::npos) << R.Text;
        ExpectNothingLeft(D(), DatabasesBefore);
        // Back to the rows of the start.
        RunScript(Query, "drop table t; drop table e");
        MakeTables(Query);
        ASSERT_EQ(ReadState(D()), Before);
    }
}

// ---- another database file ---------------------------------------------------------------------------------------

class KVRDDLOtherFile : public KVRDDLTransactions {
protected:
    void SetUp() override {
        KVRDDLTransactions::SetUp();
        TTestQuery OtherQuery(Other.Database());
        MakeTables(OtherQuery);
        OtherBefore = ReadState(Other.Database());
    }
    std::string File() const { return Other.File("other.kvr"); }
    // table in the other file
    std::string In(const std::string& Table) const { return "\"" + File() + "\"." + Table; }

    TDiskDatabase Other{"OTHERDB", "other.kvr"};
    TState OtherBefore;
};

// While the query's database is in a transaction every definition statement on a table of the other file
// is refused before anything runs; the other file stays as it was. After the transaction they run.
TEST_F(KVRDDLOtherFile, RefusedWhileTheQuerysDatabaseIsInATransaction) {
    struct TCase {
        std::string Statement;
        std::string Table;  // named in the message
    };
    const std::vector<TCase> Cases = {
        {"create table " + In("n") + " (a integer)", "n"},
        {"create index ix on " + In("t") + " (s)", "t"},
        {"drop index " + In("t") + ".ix", "t"},
        {"alter table " + In("e") + " add (c integer)", "e"},
        {"alter table " + In("e") + " drop c", "e"},
        {"alter table " + In("e") + " rename x to y", "e"},
        {"alter table " + In("e") + " rename to f", "e"},
        {"rename table " + In("f") + " to e", "f"},
        {"truncate " + In("t"), "t"},
        {"drop table " + In("n"), "n"},
    };
    for (const TWay& W : Ways()) {
        SCOPED_TRACE(W.Name);
        W.Start(*this);
        for (const TCase& C : Cases) {
            SCOPED_TRACE(C.Statement);
            const TRaised R = RaisedBy([&] { RunScript(Query, C.Statement); });
            EXPECT_EQ(R.Code, errForeignChangeInTransaction) << R.Text;
            EXPECT_EQ(R.Text, "Cannot change table '" + C.Table + "' of database file '" + File() +
                                  "' while database 'SQLDB' is in a transaction - Native error: 38803");
            EXPECT_TRUE(D().InTransaction());
        }
        EXPECT_EQ(ReadState(Other.Database()), OtherBefore);
        W.End(*this, true);
        ExpectNothingLeft(D(), DatabasesBefore);
        ExpectNothingLeft(Other.Database(), DatabasesBefore);
    }
    // Once the transaction is over, each runs.
    TState Expected = OtherBefore;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Statement);
        const TRaised R = RaisedBy([&] { RunScript(Query, C.Statement); });
        ASSERT_EQ(R.Kind, "none") << R.Text;
        ExpectNothingLeft(D(), DatabasesBefore);
        ExpectNothingLeft(Other.Database(), DatabasesBefore);
    }
    // In the end only t was emptied, and e's column renamed.
    std::erase_if(Expected.Lines, [](const std::string& L) { return L.rfind("t row ", 0) == 0; });
    for (std::string& L : Expected.Lines)
        if (L.rfind("e field x ", 0) == 0) L.replace(8, 1, "y");
    EXPECT_EQ(ReadState(Other.Database()), Expected);
    EXPECT_EQ(ReadState(D()), Before) << "the query's own database";
}

// ---- nothing left behind --------------------------------------------------------------------------------------

// Statements that succeed and statements that fail at any stage (the table's absence or presence, a failed
// index, a failed restructure, a refused change), on the query's own database and on another file: after
// each, nothing of it is left.
TEST_F(KVRDDLOtherFile, EveryStatementFreesWhatItMadeOnEveryPath) {
    struct TCase {
        std::string Statement;
        std::int32_t Code;   // 0: the statement succeeds
        std::int32_t Inner;  // the first code of the message, the component's (0: as Code)
    };
    std::vector<TCase> Cases;
    for (const std::string& Prefix : {std::string(), "\"" + File() + "\"."}) {
        const auto T = [&Prefix](const std::string& Name) { return Prefix + Name; };
        const std::vector<TCase> Of = {
            {"create table " + T("t") + " (a integer)", errCreateTableExists, 0},
            {"create table if not exists " + T("t") + " (a integer)", 0, 0},
            {"create table " + T("n") + " (a integer, b integer, primary key (nosuch))", errCreateTableFailed, 20050},
            {"create table " + T("n") + " (a integer, s varchar(5))", 0, 0},
            {"insert into " + T("n") + " values (1, 'a'), (1, 'b')", 0, 0},
            {"create unique index ux on " + T("n") + " (a)", errUniqueIndexDuplicates, 0},
            {"create index ix on " + T("n") + " (nosuch)", 20050, 0},
            {"create index ix on " + T("n") + " (a)", 0, 0},
            {"drop index " + T("n") + ".nosuch", 20021, 0},
            {"drop index " + T("n") + ".ix", 0, 0},
            {"alter table " + T("n") + " modify (s varchar(5) not null)", 0, 0},
            // a row the copy refuses
            {"alter table " + T("n") + " add (unique index (a))", errAlterTableFailed, errUniqueDuplicate},
            // a new table that cannot be made
            {"alter table " + T("n") + " modify (s varchar(0))", errAlterTableFailed, 30453},
            // definitions refused before any restructure
            {"alter table " + T("n") + " modify (nosuch integer)", errAlterTableFailed, 30259},
            {"alter table " + T("n") + " add (a integer)", errAlterTableFailed, 30351},
            {"alter table " + T("n") + " drop nosuch", errAlterTableFailed, 30349},
            {"alter table " + T("n") + " rename nosuch to z", errAlterTableFailed, 30343},
            {"alter table " + T("n") + " rename to t", errAlterTableFailed, 30451},
            // a table that cannot be opened
            {"alter table " + T("nosuch") + " add (c integer)", errAlterTableFailed, 30396},
            {"truncate " + T("nosuch"), errTruncateFailed, 20133},
            {"truncate " + T("n"), 0, 0},
            {"rename table " + T("n") + " to m", 0, 0},
            {"drop table " + T("m"), 0, 0},
            {"drop table " + T("m"), 0, 0},
        };
        Cases.insert(Cases.end(), Of.begin(), Of.end());
    }
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Statement);
        const TRaised R = RaisedBy([&] { RunScript(Query, C.Statement); });
        EXPECT_EQ(R.Code, C.Code) << R.Text;
        const std::size_t At = R.Text.find("Native error: ");
        if (C.Code) {
            EXPECT_EQ(std::atoi(R.Text.c_str() + At + 14), C.Inner ? C.Inner : C.Code) << R.Text;
        }
        ExpectNothingLeft(D(), DatabasesBefore);
        ExpectNothingLeft(Other.Database(), DatabasesBefore);
    }
    // Inside a transaction: the refused statements on the own database and on the other file.
    RunScript(Query, "start transaction");
    for (const std::string& S : {std::string("alter table t add (c integer)"), std::string("create index iy on t (s)"),
                                 std::string("drop table t"), "alter table " + In("t") + " add (c integer)",
                                 "drop index " + In("t") + ".ia"}) {
        SCOPED_TRACE(S);
        EXPECT_NE(ScriptCode(Query, S), 0);
        EXPECT_EQ(D().GetDataSetCount(), 0u);
        EXPECT_TRUE(leftovers::WorkDatabases().empty());
    }
    RunScript(Query, "rollback");
    ExpectNothingLeft(D(), DatabasesBefore);
    ExpectNothingLeft(Other.Database(), DatabasesBefore);
    EXPECT_EQ(ReadState(D()), Before);
    EXPECT_EQ(ReadState(Other.Database()), OtherBefore);
}

}  // namespace
