// What a join, a set operation and a grouping leave behind once freed: no result table in "TEMP", no open
// or stray spill file, no temporary index on their base tables, and no component still open on a base table
// (the grouping's group table): each base table can then be opened exclusively. Checked after a normal run,
// after a pair of values that cannot be compared or an expression that raises part-way through the filling,
// and after a spill write that failed. The rows kept in RAM by "TEMP" are shrunk to a few dozen, so each
// tree has spilled by the time it fails.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRMergeOperators.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "platform/TempFiles.h"
#include "tests/sql/LeftoverProbes.h"
#include "tests/sql/OperatorTestSupport.h"
#include "tests/storage/MemTempTestSupport.h"

namespace {

using localtest::RaisedBy;
using localtest::TRaised;
using sqltest::TDiskDatabase;
using sqltest::TTestQuery;

constexpr int RowCount = 300;
constexpr int BadId = 150;  // the row whose values cannot be compared (or make an expression raise)

// Rows 1..300 of t1 and t2: a = id mod 7, b unique in another order than id, m a memo of 40-odd letters.
// t1.s is a date text but on row BadId; t2.d is that date. t1.bl is NULL below BadId, t2.bl never.
sqltest::TSQLTable FixtureTable(const std::string& Name) {
    const bool First = Name == "t1";
    sqltest::TSQLTable T;
    T.Name = Name;
    T.Columns = {{"id", "INTEGER", 0, true}, {"a", "INTEGER", 0, false}, {"b", "VARCHAR", 12, false},
                 {First ? "s" : "d", First ? "VARCHAR" : "DATE", 12, false}, {"bl", "BLOB", 0, false},
                 {"m", "MEMO", 0, false}};
    for (int Id = 1; Id <= RowCount; ++Id) {
        std::vector<sqltest::TSQLValue> V(6);
        V[0].Kind = V[1].Kind = sqltest::TSQLValue::Integer;
        V[0].I = Id;
        V[1].I = Id % 7;
        for (int F = 2; F < 6; ++F) V[F].Kind = sqltest::TSQLValue::Text;
        V[2].S = "b" + std::to_string(1000 + (Id * 37) % RowCount);
        V[3].S = First && Id == BadId ? "bad" : "2024-01-05";
        V[4].S = "x" + std::to_string(Id);
        if (First && Id < BadId) V[4].Kind = sqltest::TSQLValue::Null;
        V[5].S = std::string(40 + Id % 9, char('a' + Id % 26));
        T.Rows.push_back(std::move(V));
    }
    return T;
}

using leftovers::Joined;
using leftovers::TPrivateTempFolder;

// The 1024 bytes of rows a "TEMP" table keeps in RAM (a tenth of this).
constexpr std::int64_t ShrunkFreeMemory = 10240;

// A tree; the parsed texts and key lists it took pieces of live longer than it.
struct TTree {
    std::vector<std::unique_ptr<optest::TParsed>> Parsed;
    std::unique_ptr<TKVRAO> Root;
    optest::TParsed& Parse(IKVRQuery& Q, const std::string& Text) {
        Parsed.push_back(std::make_unique<optest::TParsed>(Q, Text));
        return *Parsed.back();
    }
};
using TBuild = std::function<TTree(IKVRQuery&)>;

// A base table of Name showing the select list of Text, filtered by its WHERE.
std::unique_ptr<TKVRAO> Shown(TTree& T, IKVRQuery& Q, const std::string& Name, const std::string& Text) {
    auto B = optest::BaseTable(Q, Name);
    optest::TParsed& P = T.Parse(Q, Text);
    B->BindSelectList(P.SelectList(), false);
    B->AddCondition(P.TakeWhere());
    return B;
}

// t1 joined to t2 on the pairs (Kind), showing Shown.
TTree Join(IKVRQuery& Q, TKVRJoinKind Kind, const std::vector<std::string>& Keys, const std::string& ShownText) {
    TTree T;
    TKVRFields L, R;
    for (const std::string& K : Keys) {
        L.AddField("t1", K);
        R.AddField("t2", K);
    }
    auto J = std::make_unique<TKVRAOJoin>(optest::BaseTable(Q, "t1"), optest::BaseTable(Q, "t2"), Kind, false, &L,
                                          &R, nullptr);
    J->BindSelectList(T.Parse(Q, ShownText).SelectList(), false);
    T.Root = std::move(J);
    return T;
}

TTree SetOp(IKVRQuery& Q, const std::string& LeftText, const std::string& RightText, TKVRSetOperation Op,
            bool Distinct) {
    TTree T;
    auto L = Shown(T, Q, "t1", LeftText);
    auto R = Shown(T, Q, "t2", RightText);
    T.Root = std::make_unique<TKVRAOUnion>(std::move(L), std::move(R), Op, nullptr, nullptr, false, Distinct, nullptr);
    return T;
}

// The grouping of Text over t1, its WHERE the base table's condition.
TTree Group(IKVRQuery& Q, const std::string& Text) {
    TTree T;
    optest::TParsed& P = T.Parse(Q, Text);
    auto B = optest::BaseTable(Q, "t1");
    B->AddCondition(P.TakeWhere());
    auto G = std::make_unique<TKVRAOGroupBy>(std::move(B), &P.Block().GroupBy, P.SelectList());
    G->BindSelectList(P.SelectList(), false);
    G->AddCondition(P.TakeHaving());
    T.Root = std::move(G);
    return T;
}

class MergeResources : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* Name : {"t1", "t2"})
            sqltest::LoadTable(Db.Database().DatabaseName(), Db.Database().SessionName(), FixtureTable(Name),
                               &Db.Database());
    }

    // What a tree can leave: tables in "TEMP", engine temporary files (open, or in the folder), the indexes
    // of the base tables, and whether a base table is still open somewhere (it cannot be opened exclusively).
    struct TLeftovers {
        std::set<std::string> Tables, OpenFiles, FolderFiles, Indexes;
        std::string Locked;
    };
    TLeftovers Look() {
        TLeftovers L{leftovers::TempTables(), leftovers::OpenTempFiles(platform::GetTempPath()),
                     leftovers::TempFolderFiles(platform::GetTempPath()), {}, {}};
        for (const char* Name : {"t1", "t2"}) {
            host::TComponentPtr<TKVRTable> T = sqltest::TableComponent(Db.Database(), Name);
            T->IndexDefs().Update();
            for (std::int32_t I = 0; I < T->IndexDefs().Count(); ++I)
                L.Indexes.insert(std::string(Name) + "." + T->IndexDefs()[I].Name);
            T->SetExclusive(true);
            const TRaised R = RaisedBy([&] { T->Open(); });
            if (R.Kind != "none") L.Locked += std::string(Name) + " ";
        }
        return L;
    }
    void ExpectNothingLeft(const TLeftovers& Before) {
        const TLeftovers After = Look();
        EXPECT_EQ(Joined(After.Tables), Joined(Before.Tables)) << "tables in TEMP";
        EXPECT_EQ(Joined(After.OpenFiles), Joined(Before.OpenFiles)) << "open temporary files";
        EXPECT_EQ(Joined(After.FolderFiles), Joined(Before.FolderFiles)) << "temporary files in the folder";
        EXPECT_EQ(Joined(After.Indexes), Joined(Before.Indexes)) << "indexes of the base tables";
        EXPECT_EQ(After.Locked, "") << "base tables still open";
    }

    TPrivateTempFolder TempFolder;
    TDiskDatabase Db;
    TTestQuery Q{Db.Database()};
};

// Opened, checked and freed; meanwhile only the root's result table is in "TEMP" and it has spilled.
TEST_F(MergeResources, AFreedTreeLeavesNothingBehind) {
    struct TCase {
        const char* Name;
        TBuild Build;
        std::int64_t Rows;
    };
    const TCase Cases[] = {
        {"an inner join on id", [](IKVRQuery& Q) { return Join(Q, jkInner, {"id"}, "select t1.id, t2.m from t1, t2"); },
         RowCount},
        {"a full join on (a, b)",
         [](IKVRQuery& Q) { return Join(Q, jkFull, {"a", "b"}, "select t1.id, t2.b from t1, t2"); }, RowCount},
        {"INTERSECT of a text and a date column compared row by row",
         [](IKVRQuery& Q) { return SetOp(Q, "select a, s from t1 where id <> 150", "select a, d from t2", sopIntersect, true); }, 7},
        {"UNION of the b columns",
         [](IKVRQuery& Q) { return SetOp(Q, "select b from t1", "select b from t2", sopUnion, true); }, RowCount},
        {"EXCEPT ALL of (a, b)",
         [](IKVRQuery& Q) { return SetOp(Q, "select a, b from t1", "select a, b from t2 where id > 100", sopExcept, false); },
         100},
        {"a grouping by id over a filtered base table",
         [](IKVRQuery& Q) { return Group(Q, "select id, count(*), max(b) from t1 where a <> 3 group by id"); },
         RowCount - 43},
        {"a grouping by a with a HAVING aggregate",
         [](IKVRQuery& Q) { return Group(Q, "select a, count(*) from t1 where id > 10 group by a having sum(id) > 6400"); },
         4},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TLeftovers Before = Look();
        {
            memtemptest::TFreeMemoryScope Free(ShrunkFreeMemory);
            TTree T = C.Build(Q);
            T.Root->Open(true, nullptr, nullptr);
            EXPECT_EQ(T.Root->RecordCount(), C.Rows);
            EXPECT_EQ(leftovers::TempTables().size(), Before.Tables.size() + 1) << "the root's result table";
        }
        ExpectNothingLeft(Before);
    }
}
// A pair of values that cannot be compared, or an expression that raises, on row 150 ends the filling with
// that error; by then rows have spilled. The tree keeps its result table (and its inputs their tables) until
// it is freed, and then nothing is left.
TEST_F(MergeResources, ATreeFailingPartWayLeavesNothingOnceFreed) {
    struct TCase {
        const char* Name;
        TBuild Build;
        std::int32_t Code;
    };
    const TCase Cases[] = {
        {"a LEFT join merged on id meets a BLOB pair on row 150",
         [](IKVRQuery& Q) { return Join(Q, jkLeft, {"id", "bl"}, "select t1.id, t1.m, t2.b from t1, t2"); },
         errJoinCompare},
        {"INTERSECT of a text and a date column meets a text that is no date",
         [](IKVRQuery& Q) { return SetOp(Q, "select id, s, b from t1", "select id, d, b from t2", sopIntersect, true); },
         errUnionCompare},
        {"a grouping whose aggregate raises on row 150",
         [](IKVRQuery& Q) { return Group(Q, "select id, b, sum(100 / (id - 150)) as x from t1 group by id, b"); },
         errDivisionError},
        {"the same over a filtered base table",
         [](IKVRQuery& Q) {
             return Group(Q, "select id, b, sum(100 / (id - 150)) as x from t1 where a <> 4 group by id, b");
         },
         errDivisionError},
        {"a grouping over a base table whose condition raises on row 150",
         [](IKVRQuery& Q) { return Group(Q, "select id, b, count(*) from t1 where 100 / (id - 150) <> 7 group by id, b"); },
         errDivisionError},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TLeftovers Before = Look();
        {
            memtemptest::TFreeMemoryScope Free(ShrunkFreeMemory);
            TTree T = C.Build(Q);
            const TRaised R = RaisedBy([&] { T.Root->Open(true, nullptr, nullptr); });
            EXPECT_EQ(R.Code, C.Code) << R.Text;
            const TLeftovers During = Look();
            EXPECT_GT(During.OpenFiles.size(), Before.OpenFiles.size()) << "rows spilled before the error";
            EXPECT_EQ(During.Tables.size(), Before.Tables.size() + 1) << "the result table waits for the tree";
            EXPECT_NE(During.Locked, "") << "the inputs still hold their base tables";
        }
        ExpectNothingLeft(Before);
    }
}

// Open raises when a spill write fails (from the middle write of the filling on, every write fails); once
// the tree is freed nothing is left.
TEST_F(MergeResources, ATreeWhoseSpillWriteFailedLeavesNothingOnceFreed) {
    struct TCase {
        const char* Name;
        TBuild Build;
    };
    const TCase Cases[] = {
        {"an inner join on id with a memo",
         [](IKVRQuery& Q) { return Join(Q, jkInner, {"id"}, "select t1.id, t1.m, t2.b from t1, t2"); }},
        {"a full join on (a, b)", [](IKVRQuery& Q) { return Join(Q, jkFull, {"a", "b"}, "select t1.b, t2.m from t1, t2"); }},
        {"UNION ALL with a memo",
         [](IKVRQuery& Q) { return SetOp(Q, "select id, m from t1", "select id, m from t2", sopUnion, false); }},
        {"UNION of (id, b)",
         [](IKVRQuery& Q) { return SetOp(Q, "select id, b from t1", "select a, b from t2", sopUnion, true); }},
        {"a grouping by (id, b)",
         [](IKVRQuery& Q) { return Group(Q, "select id, b, count(*), max(a) from t1 group by id, b"); }},
        {"a grouping by (id, b) over a filtered base table",
         [](IKVRQuery& Q) { return Group(Q, "select b, id, min(a) from t1 where a <> 2 group by b, id"); }},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const TLeftovers Before = Look();
        memtemptest::TFreeMemoryScope Free(ShrunkFreeMemory);
        ASSERT_NO_FATAL_FAILURE(leftovers::ExpectSpillWriteFailureRaises([&] { return C.Build(Q); }, Before.Tables.size()));
        ExpectNothingLeft(Before);
    }
}

// A grouping over a filtered base table reads its group table through a copy of the filter: the table and
// the copy go with the operator before it is opened, after an open that failed reading the group table,
// and once the result is made (then the operator may be opened again).
TEST_F(MergeResources, AGroupingOverAFilteredTableFreesItsGroupTableAndFilter) {
    const char* Text = "select a, count(*), sum(id) from t1 where id > 200 group by a";
    const TLeftovers Before = Look();
    {
        SCOPED_TRACE("freed before it was opened");
        TTree T = Group(Q, Text);
    }
    ExpectNothingLeft(Before);
    {
        SCOPED_TRACE("freed after an open that failed in the group table's read");
        TTree T = Group(Q, "select a, count(*) from t1 where 100 / (id - 290) > 0 group by a");
        EXPECT_EQ(RaisedBy([&] { T.Root->Open(true, nullptr, nullptr); }).Code, errDivisionError);
        EXPECT_EQ(leftovers::TempTables().size(), Before.Tables.size() + 1) << "the result table waits";
    }
    ExpectNothingLeft(Before);
    {
        SCOPED_TRACE("opened, read, and opened again");
        TTree T = Group(Q, Text);
        T.Root->Open(true, nullptr, nullptr);
        const std::vector<std::string> Want = {"0 | 14 | 3479", "1 | 14 | 3493", "2 | 14 | 3507", "3 | 14 | 3521",
                                               "4 | 14 | 3535", "5 | 15 | 3750", "6 | 15 | 3765"};
        EXPECT_EQ(optest::ResultRows(*T.Root), Want);
        EXPECT_EQ(Look().Locked, "") << "the group table and the input went when the result was made";
        T.Root->Open(true, nullptr, nullptr);
        EXPECT_EQ(optest::ResultRows(*T.Root), Want);
    }
    ExpectNothingLeft(Before);
}

}  // namespace
