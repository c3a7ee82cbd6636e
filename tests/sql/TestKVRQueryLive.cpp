// Live results against read-only copies, run whole through the SQL processor over
// tests/data/sql/querygold/live.sql: with RequestLive a query whose plan stays one base table hands back
// that table's own component (its WHERE the component's filter, its ORDER BY an index of the table), so an
// edit through the result reaches the table; every other query (a computed column, TOP, a join, a set
// operation, a derived table), and every query without RequestLive, gives a read-only temporary result
// table. No query leaves an index behind in the table, not even an ORDER BY that no index serves.
//
// t:  id | a | b  | c          u:  id | a | e
//      1 | 1 | 30 | 'x'             1 | 1 | 'p'
//      2 | 2 | 10 | 'y'             2 | 3 | 'q'
//      3 | 1 | 20 | 'z'             3 | 5 | 'r'
//      4 | 3 | 40 | 'w'
// t has the primary index PK on id and the index IB on b.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/KVRTable.h"
#include "engine/sql/KVRSQLSelect.h"
#include "tests/sql/SQLTableLoader.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

const TRows BaseRows = {"1 | 1 | 30", "2 | 2 | 10", "3 | 1 | 20", "4 | 3 | 40"};

class QueryLive : public ::testing::Test {
protected:
    void SetUp() override {
        LoadTables(Db.Database(), "sql/querygold/live.sql");
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "t");
        T->AddIndex("IB", "b", 0);
        ASSERT_EQ(StoredIndexes(), (TRows{"IB", "PK"}));
    }

    // The names of t's stored indexes, sorted, as a new component reads them from the file.
    TRows StoredIndexes() {
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "t");
        T->IndexDefs().Update();
        TRows Names;
        for (std::int32_t I = 0; I < T->IndexDefs().Count(); ++I) Names.push_back(T->IndexDefs()[I].Name);
        std::sort(Names.begin(), Names.end());
        return Names;
    }

    TRows Base() { return RunScript(Q, "select id, a, b from t order by id").Rows; }

    TDiskDatabase Db;
    TTestQuery Q{Db.Database()};
};

// The result table of the statement a processor ran last.
TKVRTable* ResultTable(IKVRSQLProcessor& P) {
    auto* Local = dynamic_cast<TKVRSQLProcessor*>(&P);
    auto* Statement = Local ? dynamic_cast<TKVRSQLCursorCommand*>(Local->CurrentStatement()) : nullptr;
    return Statement ? Statement->GetResultTable() : nullptr;
}

struct TLiveCase {
    const char* Sql;
    bool Live;          // with RequestLive: the result is t's own component
    TRows Rows;         // the result's rows in the order shown
    const char* Index;  // the index a live result shows its rows by ("" none, nullptr not checked)
    // A live result's row EditRow (0-based, in the order shown) gets EditValue in EditField.
    std::int32_t EditRow;
    const char* EditField;
    std::int32_t EditValue;
    TRows BaseAfterEdit;  // select id, a, b from t order by id, after the edit
};

const std::vector<TLiveCase>& Cases() {
    static const std::vector<TLiveCase> C = {
        {"select * from t where a = 1", true, {"1 | 1 | 30 | 'x'", "3 | 1 | 20 | 'z'"}, "", 1, "b", 21,
         {"1 | 1 | 30", "2 | 2 | 10", "3 | 1 | 21", "4 | 3 | 40"}},
        {"select a as x, b from t", true, {"1 | 30", "2 | 10", "1 | 20", "3 | 40"}, "", 0, "x", 7,
         {"1 | 7 | 30", "2 | 2 | 10", "3 | 1 | 20", "4 | 3 | 40"}},
        {"select distinct a from t", true, {"1", "2", "3"}, nullptr, 2, "a", 9,
         {"1 | 1 | 30", "2 | 2 | 10", "3 | 1 | 20", "4 | 9 | 40"}},
        {"select * from t order by b", true,
         {"2 | 2 | 10 | 'y'", "3 | 1 | 20 | 'z'", "1 | 1 | 30 | 'x'", "4 | 3 | 40 | 'w'"}, "IB", 0, "b", 15,
         {"1 | 1 | 30", "2 | 2 | 15", "3 | 1 | 20", "4 | 3 | 40"}},
        // No index serves this ORDER BY: the component shows its rows by one that is not stored.
        {"select * from t where a < 3 order by c desc", true,
         {"3 | 1 | 20 | 'z'", "2 | 2 | 10 | 'y'", "1 | 1 | 30 | 'x'"}, nullptr, 2, "a", 2, {"1 | 2 | 30", "2 | 2 | 10", "3 | 1 | 20", "4 | 3 | 40"}},
        {"select a + 1 from t", false, {"2", "3", "2", "4"}, nullptr, 0, nullptr, 0, {}},
        {"select top 2 a from t", false, {"1", "2"}, nullptr, 0, nullptr, 0, {}},
        {"select t.id, u.e from t, u where t.a = u.a order by t.id", false, {"1 | 'p'", "3 | 'p'", "4 | 'q'"}, nullptr,
         0, nullptr, 0, {}},
        {"select a from t union select a from u order by a", false, {"1", "2", "3", "5"}, nullptr, 0, nullptr, 0, {}},
        {"select d.b from (select a, b from t where a = 1) d", false, {"30", "20"}, nullptr, 0, nullptr, 0, {}},
        {"select * from (select * from t where a = 1) d", false, {"1 | 1 | 30 | 'x'", "3 | 1 | 20 | 'z'"}, nullptr, 0,
         nullptr, 0, {}},
        {"select * from (select a, b from t) d where b > 20", false, {"1 | 30", "3 | 40"}, nullptr, 0, nullptr, 0, {}},
    };
    return C;
}

// Every query with RequestLive: live exactly when its plan stays one base table; then editable, filtered
// (the record count is the filtered one), in the order of the index that serves ORDER BY, and an edit of
// the result is an edit of the table. Otherwise a read-only temporary table that refuses edits.
TEST_F(QueryLive, LiveResultIsTheBaseTableComponent) {
    for (const TLiveCase& C : Cases()) {
        SCOPED_TRACE(C.Sql);
        {
            std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Q);
            P->SetSQLText(C.Sql);
            P->SetRequestLive(true);
            TKVRCursor* Cursor = P->Execute();
            ASSERT_NE(Cursor, nullptr);
            TKVRTable* R = ResultTable(*P);
            ASSERT_NE(R, nullptr);
            EXPECT_EQ(R->Cursor(), Cursor);
            EXPECT_EQ(DumpRows(*Cursor), C.Rows);
            EXPECT_EQ(DumpDataSet(*R), C.Rows);
            EXPECT_EQ(R->RecordCount(), static_cast<std::int32_t>(C.Rows.size()));
            EXPECT_EQ(P->ReadOnly(), !C.Live);
            EXPECT_EQ(R->ReadOnly(), !C.Live);
            EXPECT_EQ(R->Temporary(), !C.Live);
            if (C.Live) {
                EXPECT_TRUE(host::SameName(R->TableName(), "t")) << R->TableName();
                EXPECT_EQ(R->DatabaseName(), Db.Database().DatabaseName());
                if (C.Index) {
                    EXPECT_EQ(R->IndexName(), C.Index);
                }
                R->First();
                for (std::int32_t I = 0; I < C.EditRow; ++I) R->Next();
                R->Edit();
                R->FieldByName(C.EditField).SetAsInteger(C.EditValue);
                R->Post();
            } else {
                EXPECT_FALSE(host::SameName(R->TableName(), "t")) << R->TableName();
                R->First();
                EXPECT_ANY_THROW(R->Edit());
            }
        }
        EXPECT_EQ(StoredIndexes(), (TRows{"IB", "PK"}));
        if (!C.Live) {
            EXPECT_EQ(Base(), BaseRows);
            continue;
        }
        EXPECT_EQ(Base(), C.BaseAfterEdit);
        // Back to the fixture's rows for the next case.
        LoadTables(Db.Database(), "sql/querygold/live.sql");
        host::TComponentPtr<TKVRTable> T = TableComponent(Db.Database(), "t");
        T->AddIndex("IB", "b", 0);
    }
}

// Without RequestLive every query gives a read-only copy in a temporary table, with the same rows.
TEST_F(QueryLive, WithoutRequestLiveEveryResultIsAReadOnlyCopy) {
    for (const TLiveCase& C : Cases()) {
        SCOPED_TRACE(C.Sql);
        std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Q);
        P->SetSQLText(C.Sql);
        TKVRCursor* Cursor = P->Execute();
        ASSERT_NE(Cursor, nullptr);
        TKVRTable* R = ResultTable(*P);
        ASSERT_NE(R, nullptr);
        EXPECT_TRUE(P->ReadOnly());
        EXPECT_TRUE(R->ReadOnly());
        EXPECT_TRUE(R->Temporary());
        EXPECT_FALSE(host::SameName(R->TableName(), "t")) << R->TableName();
        EXPECT_EQ(DumpRows(*Cursor), C.Rows);
        EXPECT_EQ(R->RecordCount(), static_cast<std::int32_t>(C.Rows.size()));
        R->First();
        EXPECT_ANY_THROW(R->Edit());
        P.reset();
        EXPECT_EQ(StoredIndexes(), (TRows{"IB", "PK"}));
    }
    EXPECT_EQ(Base(), BaseRows);
}

}  // namespace
