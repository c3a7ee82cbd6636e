// SELECT ... INTO run whole through the SQL processor over tests/data/sql/querygold/live.sql: the new table
// made as a copy of the result or directly as the result table (MEMORY IMMEDIATE), in the query's database,
// in "MEMORY" or in another database file; a table that exists refused before anything is made or copied;
// INTO inside a transaction of the query's database; and the statement's cursor after INTO.
//
// t:  (1, 1, 30, 'x'), (2, 2, 10, 'y'), (3, 1, 20, 'z'), (4, 3, 40, 'w')   columns id, a, b, c
// u:  (1, 1, 'p'), (2, 3, 'q'), (3, 5, 'r')                                 columns id, a, e

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRSQLSelect.h"
#include "host/HostHeadless.h"
#include "host/HostStrings.h"
#include "platform/Collation.h"
#include "tests/sql/SQLTableLoader.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

const TRows TRowsAll = {"1 | 1 | 30 | 'x'", "2 | 2 | 10 | 'y'", "3 | 1 | 20 | 'z'", "4 | 3 | 40 | 'w'"};
const TRows URowsAll = {"1 | 1 | 'p'", "2 | 3 | 'q'", "3 | 5 | 'r'"};

// The tables of a database, upper-cased and sorted.
TRows TableNames(TKVRDatabase& Database) {
    host::TStringList List;
    Database.GetTableNames(List);
    TRows Names;
    for (std::size_t I = 0; I < List.Count(); ++I) Names.push_back(platform::UpperCaseA(List[I]));
    std::sort(Names.begin(), Names.end());
    return Names;
}

// The result table of the statement a processor ran last.
TKVRTable* ResultTable(IKVRSQLProcessor& P) {
    auto* Local = dynamic_cast<TKVRSQLProcessor*>(&P);
    auto* Statement = Local ? dynamic_cast<TKVRSQLCursorCommand*>(Local->CurrentStatement()) : nullptr;
    return Statement ? Statement->GetResultTable() : nullptr;
}

// A "MEMORY" table component for Name.
host::TComponentPtr<TKVRTable> MemoryTable(const std::string& Name) {
    host::TComponentPtr<TKVRTable> T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetInMemory(true);
    T->SetTableName(Name);
    return T;
}

// Drops the "MEMORY" table Name when it exists, so no test leaves one to the next.
void DropMemoryTable(const std::string& Name) {
    host::TComponentPtr<TKVRTable> T = MemoryTable(Name);
    if (T->Exists()) T->DeleteTable();
}

class QueryInto : public ::testing::Test {
protected:
    void SetUp() override {
        LoadTables(Db.Database(), "sql/querygold/live.sql");
        ASSERT_EQ(TableNames(Db.Database()), (TRows{"T", "U"}));
    }
    void TearDown() override {
        for (const char* Name : {"W", "W2"}) DropMemoryTable(Name);
    }

    // The rows of Table in the query's database, by its fields in order, in storage order.
    TRows Dump(const std::string& Table) { return DumpDataSetOf(TableComponent(Db.Database(), Table)); }
    static TRows DumpDataSetOf(host::TComponentPtr<TKVRTable> T) {
        T->Open();
        TRows Rows = DumpDataSet(*T);
        T->Close();
        return Rows;
    }

    // A second database file beside the query's, made by a database component that is closed again.
    std::string MakeOtherFile() {
        host::TComponentPtr<TKVRDatabase> O = host::CreateOwnerless<TKVRDatabase>(nullptr);
        O->SetDatabaseName("QUERYINTOOTHER");
        O->SetDatabaseFileName(Db.File("other.kvr"));
        O->CreateDatabase();
        return Db.File("other.kvr");
    }
    // The tables of other.kvr and the rows of its table Table (none when Table is empty).
    TRows OtherTables(TRows* Rows = nullptr, const std::string& Table = std::string()) {
        host::TComponentPtr<TKVRDatabase> O = host::CreateOwnerless<TKVRDatabase>(nullptr);
        O->SetDatabaseName("QUERYINTOOTHER");
        O->SetDatabaseFileName(Db.File("other.kvr"));
        O->Open();
        TRows Names = TableNames(*O);
        if (Rows) *Rows = DumpDataSetOf(TableComponent(*O, Table));
        O->Close();
        return Names;
    }

    TDiskDatabase Db;
    TTestQuery Q{Db.Database()};
};

struct TIntoCase {
    const char* Sql;
    bool RequestLive;
    TRows Cursor;  // the statement's cursor
    TRows Table;   // the new table v
};

// INTO a new table of the query's database: v holds the result's rows in the file (they are there after
// the database is opened again), whether the result was a live table copied into v or a result table made
// as v; the statement's cursor shows the result.
TEST_F(QueryInto, CopyIntoTheQuerysDatabase) {
    const TIntoCase Cases[] = {
        {"select * into v from t", false, TRowsAll, TRowsAll},
        {"select * into v from t", true, TRowsAll, TRowsAll},
        {"select * into v from t where a = 1", true, {"1 | 1 | 30 | 'x'", "3 | 1 | 20 | 'z'"},
         {"1 | 1 | 30 | 'x'", "3 | 1 | 20 | 'z'"}},
        {"select a, b + 1 as c into v from t where a > 1", false, {"2 | 11", "3 | 41"}, {"2 | 11", "3 | 41"}},
        {"select t.id, u.e into v from t, u where t.a = u.a order by t.id", false, {"1 | 'p'", "3 | 'p'", "4 | 'q'"},
         {"1 | 'p'", "3 | 'p'", "4 | 'q'"}},
        {"select a, count(*) into v from t group by a", false, {"1 | 2", "2 | 1", "3 | 1"},
         {"1 | 2", "2 | 1", "3 | 1"}},
    };
    for (const TIntoCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Sql) + (C.RequestLive ? " (live)" : ""));
        {
            std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Q);
            P->SetSQLText(C.Sql);
            P->SetRequestLive(C.RequestLive);
            TKVRCursor* Cursor = P->Execute();
            ASSERT_NE(Cursor, nullptr);
            EXPECT_EQ(DumpRows(*Cursor), C.Cursor);
            EXPECT_EQ(P->ReadOnly(), !C.RequestLive);
            EXPECT_EQ(TableNames(Db.Database()), (TRows{"T", "U", "V"}));
        }
        Db.Database().Close();
        Db.Database().Open();
        EXPECT_EQ(Dump("v"), C.Table);
        EXPECT_EQ(Dump("t"), TRowsAll);
        TableComponent(Db.Database(), "v")->DeleteTable();
    }
}

// MEMORY IMMEDIATE: the result table is made in "MEMORY" as the INTO table itself, is the statement's
// cursor, and stays when the statement goes; nothing is made in the query's database.
TEST_F(QueryInto, MemoryImmediateMakesTheResultTableTheIntoTable) {
    const TRows Expected = {"2 | 11", "3 | 41"};
    {
        std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Q);
        P->SetSQLText("select a, b + 1 as c into memory immediate w from t where a > 1");
        TKVRCursor* Cursor = P->Execute();
        ASSERT_NE(Cursor, nullptr);
        TKVRTable* R = ResultTable(*P);
        ASSERT_NE(R, nullptr);
        EXPECT_EQ(R->Cursor(), Cursor);
        EXPECT_TRUE(R->InMemory());
        EXPECT_FALSE(R->Temporary());
        EXPECT_TRUE(host::SameName(R->TableName(), "w")) << R->TableName();
        EXPECT_EQ(DumpRows(*Cursor), Expected);
    }
    TTestQuery Memory;
    EXPECT_EQ(RunScript(Memory, "select a, c from w order by a").Rows, Expected);
    EXPECT_EQ(TableNames(Db.Database()), (TRows{"T", "U"}));

    // Without IMMEDIATE the result is copied into the MEMORY table.
    EXPECT_EQ(RunScript(Q, "select * into memory w2 from u where a < 5").Rows, (TRows{"1 | 1 | 'p'", "2 | 3 | 'q'"}));
    EXPECT_EQ(DumpDataSetOf(MemoryTable("w2")), (TRows{"1 | 1 | 'p'", "2 | 3 | 'q'"}));
    EXPECT_EQ(TableNames(Db.Database()), (TRows{"T", "U"}));
}

// INTO "file".v: v is made in that database file, through a work database that goes with the statement,
// and not in the query's database.
TEST_F(QueryInto, IntoAnotherDatabaseFile) {
    const std::string Other = MakeOtherFile();
    const TIntoCase Cases[] = {
        {"select * into \"<other>\".v from t", false, TRowsAll, TRowsAll},
        {"select * into \"<other>\".v from t", true, TRowsAll, TRowsAll},
        {"select a, b + 1 as c into \"<other>\".v from t where a > 1", false, {"2 | 11", "3 | 41"},
         {"2 | 11", "3 | 41"}},
        {"select t.id, u.e into \"<other>\".v from t, u where t.a = u.a order by t.id", false,
         {"1 | 'p'", "3 | 'p'", "4 | 'q'"}, {"1 | 'p'", "3 | 'p'", "4 | 'q'"}},
    };
    for (const TIntoCase& C : Cases) {
        std::string Sql = C.Sql;
        Sql.replace(Sql.find("<other>"), 7, Other);
        SCOPED_TRACE(std::string(C.Sql) + (C.RequestLive ? " (live)" : ""));
        {
            std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Q);
            P->SetSQLText(Sql);
            P->SetRequestLive(C.RequestLive);
            TKVRCursor* Cursor = P->Execute();
            ASSERT_NE(Cursor, nullptr);
            EXPECT_EQ(DumpRows(*Cursor), C.Cursor);
        }
        EXPECT_EQ(TableNames(Db.Database()), (TRows{"T", "U"}));
        TRows Rows;
        EXPECT_EQ(OtherTables(&Rows, "v"), (TRows{"V"}));
        EXPECT_EQ(Rows, C.Table);
        // The same statement again meets the table it made.
        EXPECT_EQ(ScriptCode(Q, Sql), errIntoTableExists);
        OtherTables(&Rows, "v");
        EXPECT_EQ(Rows, C.Table);
        host::TComponentPtr<TKVRDatabase> O = host::CreateOwnerless<TKVRDatabase>(nullptr);
        O->SetDatabaseName("QUERYINTOOTHER");
        O->SetDatabaseFileName(Other);
        O->Open();
        TableComponent(*O, "v")->DeleteTable();
        O->Close();
    }

    // MEMORY names where the table goes, whatever file is written with it.
    EXPECT_EQ(RunScript(Q, "select a into memory immediate \"" + Other + "\".w from t where a = 1").Rows,
              (TRows{"1", "1"}));
    EXPECT_EQ(DumpDataSetOf(MemoryTable("w")), (TRows{"1", "1"}));
    EXPECT_EQ(OtherTables(), TRows{});
    EXPECT_EQ(TableNames(Db.Database()), (TRows{"T", "U"}));
}

// The INTO table made as the result table has the select list's columns and nothing else: not the columns
// a computed column reads, nor a join's keys that the select list does not name.
TEST_F(QueryInto, MemoryImmediateTableHasOnlyTheSelectListColumns) {
    struct TCase {
        const char* Sql;
        TRows Columns;
        TRows Rows;
    };
    const TCase Cases[] = {
        {"select a, b + 1 as c into memory immediate w from t where a > 1", {"A", "C"}, {"2 | 11", "3 | 41"}},
        {"select t.id, u.e into memory immediate w from t, u where t.a = u.a order by t.id", {"ID", "E"},
         {"1 | 'p'", "3 | 'p'", "4 | 'q'"}},
        {"select a + 1 as k into memory immediate w from t where b > 15", {"K"}, {"2", "2", "4"}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Sql);
        EXPECT_EQ(RunScript(Q, C.Sql).Rows, C.Rows);
        host::TComponentPtr<TKVRTable> W = MemoryTable("w");
        W->Open();
        TRows Columns;
        for (std::int32_t I = 0; I < W->FieldCount(); ++I)
            Columns.push_back(platform::UpperCaseA(W->Fields()[I].FieldName()));
        EXPECT_EQ(Columns, C.Columns);
        EXPECT_EQ(DumpDataSet(*W), C.Rows);
        W->Close();
        W->DeleteTable();
    }
}

// A table that exists is never replaced nor filled: 38904 before anything is made or copied, the table's
// rows as they were, the query's own table included.
TEST_F(QueryInto, ExistingTableRefusedBeforeAnythingIsMade) {
    {
        host::TComponentPtr<TKVRTable> M = MemoryTable("w");
        M->FieldDefs().Add("k", host::ftInteger, 0, false);
        M->CreateTable();
    }
    struct TCase {
        const char* Sql;
        bool RequestLive;
    };
    const TCase Cases[] = {
        {"select * into u from t", false},
        {"select * into u from t", true},
        {"select a, b into u from t where a > 1", false},
        {"select * into t from t", false},
        {"select * into t from t", true},
        {"select a + 1 into t from t", true},
        {"select * into u from t, u", false},
        {"select a into memory immediate w from t", false},
        {"select a into memory w from t", true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Sql) + (C.RequestLive ? " (live)" : ""));
        std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Q);
        P->SetSQLText(C.Sql);
        P->SetRequestLive(C.RequestLive);
        EXPECT_EQ(RaisedBy([&] { P->Execute(); }).Code, errIntoTableExists);
        P.reset();
        EXPECT_EQ(Dump("t"), TRowsAll);
        EXPECT_EQ(Dump("u"), URowsAll);
        EXPECT_EQ(TableNames(Db.Database()), (TRows{"T", "U"}));
        EXPECT_EQ(DumpDataSetOf(MemoryTable("w")), TRows{});
    }
}

// INTO while the query's database is in a transaction: the table component does not create a table in a
// transaction, so the copy fails (10403, carrying the component's 20182) and leaves no table, in the
// transaction or after it; the transaction goes on.
TEST_F(QueryInto, IntoInsideATransaction) {
    struct TCase {
        const char* Sql;
        bool RequestLive;
    };
    const TCase Cases[] = {
        {"select * into v from t", false},
        {"select a, b + 1 as c into v from t where a > 1", false},
        {"select * into v from t", true},
        {"select t.id, u.e into v from t, u where t.a = u.a", false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Sql) + (C.RequestLive ? " (live)" : ""));
        Db.Database().StartTransaction();
        {
            std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Q);
            P->SetSQLText(C.Sql);
            P->SetRequestLive(C.RequestLive);
            const TRaised R = RaisedBy([&] { P->Execute(); });
            EXPECT_EQ(R.Code, errIntoImport);
            EXPECT_NE(R.Text.find("Native error: " + std::to_string(errTblCreateTableInTransaction)), std::string::npos)
                << R.Text;
        }
        EXPECT_TRUE(Db.Database().InTransaction());
        EXPECT_EQ(TableNames(Db.Database()), (TRows{"T", "U"}));
        Db.Database().Rollback();
        EXPECT_EQ(TableNames(Db.Database()), (TRows{"T", "U"}));
        EXPECT_EQ(Dump("t"), TRowsAll);
    }
    // A MEMORY table is not part of the disk database's transaction.
    Db.Database().StartTransaction();
    EXPECT_EQ(RunScript(Q, "select a into memory immediate w from t where a = 3").Rows, TRows{"3"});
    Db.Database().Rollback();
    EXPECT_EQ(DumpDataSetOf(MemoryTable("w")), TRows{"3"});
}

// INTO a table of another database file while the query's database is in a transaction is refused
// (38803) before anything is made: the work database on that file would commit on its own, so a ROLLBACK
// would leave the table behind.
TEST_F(QueryInto, IntoAnotherFileRefusedInsideATransaction) {
    const std::string Other = MakeOtherFile();
    for (const bool Live : {false, true}) {
        SCOPED_TRACE(Live ? "live" : "copy");
        Db.Database().StartTransaction();
        {
            std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Q);
            P->SetSQLText("select * into \"" + Other + "\".v from t");
            P->SetRequestLive(Live);
            EXPECT_EQ(RaisedBy([&] { P->Execute(); }).Code, errForeignChangeInTransaction);
        }
        EXPECT_EQ(OtherTables(), TRows{});
        EXPECT_TRUE(Db.Database().InTransaction());
        Db.Database().Rollback();
        EXPECT_EQ(OtherTables(), TRows{});
    }
}

}  // namespace

// The copy into the INTO table opens no wait window, however long: the query's database is made silent
// for it, and is given back its mode afterwards, when the copy fails too. (A table import of the same
// database that is not silent shows the window: the check can see one.)
TEST_F(QueryInto, CopyShowsNoWaitWindowAndRestoresTheSilentMode) {
    TKVRDatabase& D = Db.Database();
    {
        host::TScopedHeadless UI;
        D.SetSilentMode(false);
        host::TComponentPtr<TKVRTable> Source = TableComponent(D, "t");
        Source->Open();
        host::TComponentPtr<TKVRTable> Shown = TableComponent(D, "shown");
        std::string Log;
        ASSERT_TRUE(Shown->ImportTable(*Source, Log)) << Log;
        EXPECT_GT(UI->Pumps(), 0u);
    }
    for (const bool Silent : {false, true}) {
        SCOPED_TRACE(Silent ? "silent" : "not silent");
        host::TScopedHeadless UI;
        D.SetSilentMode(Silent);
        const std::string Into = Silent ? "v2" : "v";
        EXPECT_EQ(RunScript(Q, "select id into " + Into + " from t where a = 1").Rows, (TRows{"1", "3"}));
        EXPECT_EQ(UI->Pumps(), 0u);
        EXPECT_EQ(D.SilentMode(), Silent);
        // A copy that fails (a table cannot be made inside a transaction).
        D.StartTransaction();
        EXPECT_EQ(ScriptCode(Q, "select id into w3 from t"), errIntoImport);
        D.Rollback();
        EXPECT_EQ(UI->Pumps(), 0u);
        EXPECT_EQ(D.SilentMode(), Silent);
    }
    D.SetSilentMode(false);
}
