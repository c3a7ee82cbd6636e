// START TRANSACTION, COMMIT and ROLLBACK driving the transaction of a disk database component, with the rows
// changed through a table component between them: kept or undone across a reopen of the database, compared
// with the dumps the sqlite3 command line gives for the same table and the same changes (tests/data/sql/txn,
// see its README); the write-through of COMMIT ... FLUSH counted as file syncs; and the statements' errors,
// where they are raised and what they leave behind.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "platform/Files.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

// The full text of an engine error: its message and its native code in five digits.
std::string NativeText(const std::string& Message, std::int32_t Code) {
    char Digits[8];
    std::snprintf(Digits, sizeof Digits, "%05d", Code);
    return Message + " - Native error: " + Digits;
}

// One line of changes.txt applied through the table component T (open, browsing):
//   insert <value> ...             a row of every column, in table order
//   update <id> <column>=<value>   the row with that id, any columns (the id itself too)
//   delete <id>
void ApplyChange(TKVRTable& T, const std::string& Line) {
    std::istringstream In(Line);
    std::string Verb;
    In >> Verb;
    std::string Rest;
    std::getline(In, Rest);
    TSQLFileReader Reader(Rest);
    const std::string Key = T.Fields()[0].FieldName();
    auto Find = [&] {
        const TSQLValue Id = Reader.ReadValue();
        if (!T.Locate(Key, host::TVariant(Id.I), 0)) throw std::runtime_error("no row " + std::to_string(Id.I));
    };
    auto Assign = [](const TSQLValue& Value, host::TField& Field) {
        const TKVRVariant V = Value.ToVariant();
        AssignVariantToField(&V, Field);
    };
    if (Verb == "insert") {
        T.Append();
        for (std::int32_t I = 0; I < T.FieldCount(); ++I) Assign(Reader.ReadValue(), T.Fields()[I]);
        T.Post();
    } else if (Verb == "update") {
        Find();
        T.Edit();
        // Each "column=value" pair: the column is read as a name up to '='.
        std::istringstream Pairs(Rest);
        std::string Skip, Pair;
        Pairs >> Skip;
        while (Pairs >> Pair) {
            const std::size_t Eq = Pair.find('=');
            TSQLFileReader Value(std::string_view(Pair).substr(Eq + 1));
            Assign(Value.ReadValue(), T.FieldByName(Pair.substr(0, Eq)));
        }
        T.Post();
    } else if (Verb == "delete") {
        Find();
        T.Delete();
    } else {
        throw std::runtime_error("unknown change: " + Line);
    }
}

class KVRSQLTransactions : public ::testing::Test {
protected:
    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};

    // Table t of the fixture, loaded and committed.
    void LoadT() { LoadTables(Db.Database(), "sql/txn/t.sql"); }

    // Every change of changes.txt through a table component of t.
    void ApplyChanges() {
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "t");
        T->Open();
        for (const std::string& Line : ReadTestDataLines("sql/txn/changes.txt")) {
            SCOPED_TRACE(Line);
            ApplyChange(*T, Line);
        }
        T->Close();
    }

    // One row appended to t, outside the fixture's keys.
    void InsertRow(std::int32_t Id) {
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "t");
        T->Open();
        ApplyChange(*T, "insert " + std::to_string(Id) + " 1 2 0.5 0.25 'r'");
        T->Close();
    }

    void Reopen() {
        Db.Database().Close();
        Db.Database().Open();
    }

    TRows Dump() { return DumpTable(Db.Database(), "t"); }
};

const TRows& ExpectedCommit() {
    static const TRows R = ReadTestDataLines("sql/txn/expected_commit.txt");
    return R;
}

const TRows& ExpectedRollback() {
    static const TRows R = ReadTestDataLines("sql/txn/expected_rollback.txt");
    return R;
}

// ---- against sqlite3 -----------------------------------------------------------------------------------------

// The loader and the dump agree with sqlite3 on the rows before any change (sqlite3's ROLLBACK dump), and
// the loaded table survives a reopen (the load commits).
TEST_F(KVRSQLTransactions, LoadedTableDumpsAsSQLiteHasIt) {
    LoadT();
    EXPECT_EQ(Dump(), ExpectedRollback());
    Reopen();
    EXPECT_EQ(Dump(), ExpectedRollback());
}

struct TEndCase {
    const char* End;
    bool Kept;
};

// The same changes between START TRANSACTION and each ending: visible inside the transaction as sqlite3 has
// them before its COMMIT; after COMMIT [WORK] [FLUSH] kept, after ROLLBACK [WORK] undone, both before and
// after the database is closed and opened again.
TEST_F(KVRSQLTransactions, ChangesKeptByCommitAndUndoneByRollbackAsInSQLite) {
    const TEndCase Cases[] = {
        {"commit", true}, {"COMMIT WORK FLUSH;", true}, {"rollback", false}, {"Rollback Work", false},
    };
    for (const TEndCase& C : Cases) {
        SCOPED_TRACE(C.End);
        LoadT();  // made afresh: each case starts from the fixture's rows
        RunScript(Query, "start transaction");
        ApplyChanges();
        EXPECT_EQ(Dump(), ExpectedCommit()) << "inside the transaction";
        EXPECT_TRUE(Db.Database().InTransaction());
        const TScriptResult R = RunScript(Query, C.End);
        EXPECT_FALSE(R.HasCursor);
        EXPECT_EQ(R.RowsAffected, 0);
        EXPECT_FALSE(Db.Database().InTransaction());
        const TRows& Expected = C.Kept ? ExpectedCommit() : ExpectedRollback();
        EXPECT_EQ(Dump(), Expected) << "before the reopen";
        Reopen();
        EXPECT_EQ(Dump(), Expected) << "after the reopen";
    }
}

// Several statements in one script: the transaction statements run in turn with the changes between runs.
TEST_F(KVRSQLTransactions, OneScriptStartsCommitsAndStartsAgain) {
    LoadT();
    RunScript(Query, "start transaction;");
    InsertRow(500);
    RunScript(Query, "commit; start transaction");
    EXPECT_TRUE(Db.Database().InTransaction());
    InsertRow(501);
    RunScript(Query, "rollback");
    Reopen();
    TRows Expected = ExpectedRollback();
    Expected.push_back("500 | 1 | 2 | 0.5 | 0.25 | 'r'");
    EXPECT_EQ(Dump(), Expected);
}

// ---- flush ---------------------------------------------------------------------------------------------------

struct TFlushCase {
    const char* Commit;
    bool Flushes;
};

// FLUSH anywhere after COMMIT writes the file through to the disk (at least one sync); the other words are
// passed over. Without FLUSH the commit syncs nothing.
TEST_F(KVRSQLTransactions, CommitFlushSyncsTheFile) {
    const TFlushCase Cases[] = {
        {"commit flush", true}, {"commit work flush", true}, {"commit foo flush bar", true},
        {"commit flush work", true}, {"commit 1 flush 'x'", true},
        {"commit", false}, {"commit work", false}, {"commit foo bar", false},
    };
    LoadT();
    std::int32_t Id = 500;
    for (const TFlushCase& C : Cases) {
        SCOPED_TRACE(C.Commit);
        RunScript(Query, "start transaction");
        InsertRow(++Id);
        disktest::FaultPlanGuard Guard;
        platform::SetFaultPlan(platform::TFaultPlan());
        RunScript(Query, C.Commit);
        const std::int64_t Syncs = platform::FaultSyncs();
        platform::ClearFaultPlan();
        EXPECT_FALSE(Db.Database().InTransaction());
        if (C.Flushes)
            EXPECT_GE(Syncs, 1);
        else
            EXPECT_EQ(Syncs, 0);
    }
    Reopen();
    EXPECT_EQ(Dump().size(), ExpectedRollback().size() + std::size(Cases));
}

// ---- errors of the database component ------------------------------------------------------------------------

// A second START TRANSACTION raises the component's own error and leaves the first transaction as it was:
// its changes before and after the refusal go together with the rollback.
TEST_F(KVRSQLTransactions, SecondStartIsRefusedAndTheFirstTransactionStays) {
    LoadT();
    RunScript(Query, "start transaction");
    InsertRow(500);
    const TRaised R = RaisedBy([&] { RunScript(Query, "start transaction"); });
    EXPECT_EQ(R.Kind, "EDatabaseError") << Describe(R);
    EXPECT_EQ(R.Text, "Database is already within a transaction");
    EXPECT_TRUE(Db.Database().InTransaction());
    InsertRow(501);
    RunScript(Query, "rollback");
    EXPECT_EQ(Dump(), ExpectedRollback());

    // The same refusal in the middle of a script: the statements before it ran, the ones after it did not.
    const TRaised Mid = RaisedBy([&] { RunScript(Query, "start transaction; start transaction; rollback"); });
    EXPECT_EQ(Mid.Kind, "EDatabaseError") << Describe(Mid);
    EXPECT_TRUE(Db.Database().InTransaction());
    InsertRow(502);
    RunScript(Query, "commit");
    Reopen();
    TRows Expected = ExpectedRollback();
    Expected.push_back("502 | 1 | 2 | 0.5 | 0.25 | 'r'");
    EXPECT_EQ(Dump(), Expected);
}

// COMMIT and ROLLBACK outside a transaction: 20229, with nothing changed.
TEST_F(KVRSQLTransactions, CommitAndRollbackOutsideATransactionRaise20229) {
    const std::string Text =
        NativeText("Database is not within a transaction. Cannot perform operation", errNotInTransaction);
    for (const char* Script : {"commit", "commit work", "commit flush", "rollback", "rollback work"}) {
        SCOPED_TRACE(Script);
        const TRaised R = RaisedBy([&] { RunScript(Query, Script); });
        EXPECT_EQ(R.Kind, "EKVRException") << Describe(R);
        EXPECT_EQ(R.Code, errNotInTransaction);
        EXPECT_EQ(R.Text, Text);
        EXPECT_FALSE(Db.Database().InTransaction());
    }
    // After a transaction ended, a second ending is outside one again.
    RunScript(Query, "start transaction; commit");
    EXPECT_EQ(ScriptCode(Query, "commit"), errNotInTransaction);
    RunScript(Query, "start transaction; rollback");
    EXPECT_EQ(ScriptCode(Query, "rollback"), errNotInTransaction);
}

// ---- parse errors --------------------------------------------------------------------------------------------

struct TParseCase {
    const char* Script;
    std::int32_t Code;
    std::string Message;
};

// Each statement's parse errors, at the line and column of the token they name (START alone: of START, the
// command's last token). A statement that fails to parse does not run: no transaction is started or ended,
// and the statements before it in the script did run.
TEST_F(KVRSQLTransactions, ParseErrorsNameTheTokenAndItsPlace) {
    const TParseCase Cases[] = {
        {"start", errStartEnd, "Unexpected end of SQL command found at line 1, column 1"},
        {"\n   start  ", errStartEnd, "Unexpected end of SQL command found at line 2, column 4"},
        {"start work", errTransactionExpected, "Token 'TRANSACTION' expected, but 'work' found at line 1, column 7"},
        {"start\n  Work", errTransactionExpected, "Token 'TRANSACTION' expected, but 'Work' found at line 2, column 3"},
        {"start transaction now", errStartTrailingToken,
         "End of SQL command expected, but 'now' found at line 1, column 19"},
        {"start transaction work", errStartTrailingToken,
         "End of SQL command expected, but 'work' found at line 1, column 19"},
        {"rollback work work", errRollbackTrailingToken,
         "End of SQL command expected, but 'work' found at line 1, column 15"},
        {"rollback to savepoint s", errRollbackTrailingToken,
         "End of SQL command expected, but 'to' found at line 1, column 10"},
    };
    for (const TParseCase& C : Cases) {
        SCOPED_TRACE(C.Script);
        const TRaised R = RaisedBy([&] { RunScript(Query, C.Script); });
        EXPECT_EQ(R.Kind, "EKVRException") << Describe(R);
        EXPECT_EQ(R.Code, C.Code) << Describe(R);
        EXPECT_EQ(R.Text, NativeText(C.Message, C.Code));
        EXPECT_FALSE(Db.Database().InTransaction());
    }
    // In a script: the error of the third statement, on its line; the first two ran.
    const TRaised R = RaisedBy([&] { RunScript(Query, "start transaction;\ncommit;\n  start work"); });
    EXPECT_EQ(R.Text, NativeText("Token 'TRANSACTION' expected, but 'work' found at line 3, column 9",
                                 errTransactionExpected));
    EXPECT_FALSE(Db.Database().InTransaction());
    RunScript(Query, "start transaction");
    EXPECT_EQ(ScriptCode(Query, "commit;\nstart transaction now"), errStartTrailingToken);
    EXPECT_FALSE(Db.Database().InTransaction()) << "the commit before the bad statement ran";
}

// ROLLBACK TO SAVEPOINT is refused and the transaction stays open with its changes; a plain ROLLBACK then
// undoes them, and ROLLBACK WORK ends a transaction as well.
TEST_F(KVRSQLTransactions, RollbackToSavepointLeavesTheTransactionOpen) {
    LoadT();
    RunScript(Query, "start transaction");
    InsertRow(500);
    EXPECT_EQ(ScriptCode(Query, "rollback to savepoint s"), errRollbackTrailingToken);
    EXPECT_TRUE(Db.Database().InTransaction());
    EXPECT_EQ(Dump().size(), ExpectedRollback().size() + 1) << "the change is still there";
    RunScript(Query, "rollback");
    EXPECT_FALSE(Db.Database().InTransaction());
    EXPECT_EQ(Dump(), ExpectedRollback());

    RunScript(Query, "start transaction");
    InsertRow(501);
    RunScript(Query, "rollback work");
    EXPECT_FALSE(Db.Database().InTransaction());
    Reopen();
    EXPECT_EQ(Dump(), ExpectedRollback());
}

// A query of "MEMORY" has no database component: every transaction statement raises 38804 naming itself.
TEST(KVRSQLTransactionsMemory, TransactionStatementsNeedADatabaseComponent) {
    TTestQuery Memory;
    const struct {
        const char* Script;
        const char* Statement;
    } Cases[] = {
        {"start transaction", "START TRANSACTION"}, {"commit", "COMMIT"},     {"commit work flush", "COMMIT"},
        {"rollback", "ROLLBACK"},                   {"rollback work", "ROLLBACK"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Script);
        const TRaised R = RaisedBy([&] { RunScript(Memory, C.Script); });
        EXPECT_EQ(R.Code, errTransactionNoDatabase) << Describe(R);
        EXPECT_EQ(R.Text, NativeText(std::string(C.Statement) +
                                         " needs the query's database component, but the query is bound to none",
                                     errTransactionNoDatabase));
    }
    // The parse errors come first.
    EXPECT_EQ(ScriptCode(Memory, "start"), errStartEnd);
    EXPECT_EQ(ScriptCode(Memory, "rollback to savepoint s"), errRollbackTrailingToken);
}

}  // namespace
