// ALTER TABLE, RENAME TABLE and the keys CREATE TABLE and CREATE INDEX make, on tables that hold data.
//
// The keys: a primary key, a unique column, a unique index element and CREATE UNIQUE INDEX each refuse a
// duplicate key, because the constraint comes with the index; a unique index that cannot be built over the
// rows already there leaves no index behind.
//
// ALTER: a table of a few hundred rows with texts, memos and BLOBs (some of several KB) and a secondary
// index keeps every value through ADD, DROP, MODIFY, RENAME COLUMN and RENAME TO, in the session and in the
// file, and the secondary index still orders the rows, also once its own column is widened and renamed. A
// restructure that fails (NOT NULL over NULLs, a column narrowed below a stored value, a unique index
// over duplicates, an index that would lose its column, a table held open) leaves rows, definitions and the
// list of tables as they were. A restructure reports its progress through the wait window unless the
// database is silent; the work database of another file is silent. Every statement, failing or not, leaves
// no table component open and no work database behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "engine/components/KVRAdvancedDefs.h"
#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRSessions.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "host/HostField.h"
#include "host/HostForms.h"
#include "host/HostHeadless.h"
#include "host/HostStrings.h"
#include "tests/sql/LeftoverProbes.h"
#include "tests/sql/SQLTableLoader.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

// ---- what a table holds --------------------------------------------------------------------------------------

// A table's columns (in field order) and its rows in primary key order, each value in canonical text; a
// BLOB or memo value longer than 40 bytes as its length and a hash of its bytes.
struct TTableImage {
    std::vector<std::string> Columns;
    std::vector<std::vector<std::string>> Rows;

    std::size_t ColumnIndex(const std::string& Name) const {
        const auto It = std::find(Columns.begin(), Columns.end(), Name);
        if (It == Columns.end()) throw std::runtime_error("no column " + Name);
        return static_cast<std::size_t>(It - Columns.begin());
    }
    void AddColumn(const std::string& Name) {
        Columns.push_back(Name);
        for (auto& R : Rows) R.push_back("NULL");
    }
    void DropColumn(const std::string& Name) {
        const std::size_t I = ColumnIndex(Name);
        Columns.erase(Columns.begin() + static_cast<std::ptrdiff_t>(I));
        for (auto& R : Rows) R.erase(R.begin() + static_cast<std::ptrdiff_t>(I));
    }
    void RenameColumn(const std::string& Old, const std::string& New) { Columns[ColumnIndex(Old)] = New; }
};

std::string BytesText(const std::string& Bytes) {
    if (Bytes.size() <= 40) return "'" + Bytes + "'";
    std::uint64_t H = 14695981039346656037ull;
    for (unsigned char C : Bytes) H = (H ^ C) * 1099511628211ull;
    return std::to_string(Bytes.size()) + " bytes #" + std::to_string(H);
}

std::string FieldText(const host::TField& F) {
    if (F.IsNull()) return "NULL";
    if (const auto* B = dynamic_cast<const host::TBlobField*>(&F)) {
        const std::vector<std::uint8_t> Bytes = B->ReadBlob();
        return BytesText(std::string(Bytes.begin(), Bytes.end()));
    }
    return CanonicalFieldValue(F);
}

// Points out the first difference of two images (a whole dump of a few hundred rows says little).
::testing::AssertionResult SameImage(const TTableImage& Got, const TTableImage& Expected) {
    if (Got.Columns != Expected.Columns) {
        std::string G, E;
        for (const auto& C : Got.Columns) G += C + " ";
        for (const auto& C : Expected.Columns) E += C + " ";
        return ::testing::AssertionFailure() << "columns [" << G << "] expected [" << E << "]";
    }
    if (Got.Rows.size() != Expected.Rows.size())
        return ::testing::AssertionFailure() << Got.Rows.size() << " rows, expected " << Expected.Rows.size();
    for (std::size_t R = 0; R < Got.Rows.size(); ++R)
        for (std::size_t C = 0; C < Got.Columns.size(); ++C)
            if (Got.Rows[R][C] != Expected.Rows[R][C])
                return ::testing::AssertionFailure() << "row " << R << " column " << Got.Columns[C] << ": "
                                                     << Got.Rows[R][C] << ", expected " << Expected.Rows[R][C];
    return ::testing::AssertionSuccess();
}

// The table's rows read through the index IndexName (its primary index when empty).
TTableImage ReadImage(TKVRDatabase& Db, const std::string& Table, const std::string& IndexName = std::string()) {
    host::TComponentPtr<TKVRTable> T = TableComponent(Db, Table);
    if (IndexName.empty()) {
        T->IndexDefs().Update();
        for (std::int32_t I = 0; I < T->IndexDefs().Count(); ++I)
            if (T->IndexDefs()[I].Has(host::ixPrimary)) T->SetIndexName(T->IndexDefs()[I].Name);
    } else {
        T->SetIndexName(IndexName);
    }
    T->Open();
    TTableImage Image;
    for (std::int32_t I = 0; I < T->FieldCount(); ++I) Image.Columns.push_back(T->Fields()[I].FieldName());
    for (T->First(); !T->Eof(); T->Next()) {
        std::vector<std::string> Row;
        for (std::int32_t I = 0; I < T->FieldCount(); ++I) Row.push_back(FieldText(T->Fields()[I]));
        Image.Rows.push_back(std::move(Row));
    }
    T->Close();
    return Image;
}

// One line per field definition and per index definition, as the table reads them from the file.
struct TTableDefs {
    TRows Fields;
    TRows Indexes;
    bool operator==(const TTableDefs&) const = default;
};

TTableDefs ReadDefs(TKVRDatabase& Db, const std::string& Table) {
    host::TComponentPtr<TKVRTable> T = TableComponent(Db, Table);
    T->Open();
    TTableDefs D;
    for (std::int32_t I = 0; I < T->AdvFieldDefs().Count(); ++I) {
        const TKVRAdvFieldDef& F = T->AdvFieldDefs()[I];
        D.Fields.push_back(F.Name + " " + std::to_string(int(F.DataType)) + " " + std::to_string(F.Size) +
                           (F.Required ? " required" : ""));
    }
    for (std::int32_t I = 0; I < T->AdvIndexDefs().Count(); ++I) {
        const TKVRAdvIndexDef& X = T->AdvIndexDefs()[I];
        D.Indexes.push_back(X.Name + " (" + X.Fields + ") desc(" + X.DescFields + ") options " +
                            std::to_string(int(X.Options)));
    }
    T->Close();
    return D;
}

void PrintTo(const TTableDefs& D, std::ostream* Os) {
    for (const auto& L : D.Fields) *Os << "\n  field " << L;
    for (const auto& L : D.Indexes) *Os << "\n  index " << L;
}

const TKVRAdvFieldDef* FindFieldDef(TKVRDatabase& Db, const std::string& Table, const std::string& Name,
                                    host::TComponentPtr<TKVRTable>& Holder) {
    Holder = TableComponent(Db, Table);
    Holder->Open();
    const TKVRAdvFieldDef* F = Holder->AdvFieldDefs().Find(Name);
    return F;
}

std::set<std::string> TableNames(TKVRDatabase& Db) {
    host::TStringList List;
    Db.GetTableNames(List);
    std::set<std::string> Names;
    for (const std::string& N : List) Names.insert(N);
    return Names;
}

// ---- what a statement may leave behind ---------------------------------------------------------------------


// Nothing of a statement stays: no dataset uses the query's database, the session holds the databases it
// held before, no work database of another file is left, and the table can be opened exclusively (no
// cursor of this process holds it).
void ExpectNothingLeft(TKVRDatabase& Db, const std::set<std::string>& DatabasesBefore, const std::string& Table) {
    EXPECT_EQ(Db.GetDataSetCount(), 0u) << "a dataset still uses the database";
    EXPECT_EQ(leftovers::SessionDatabases(Db), DatabasesBefore) << "a database was left in the session";
    EXPECT_TRUE(leftovers::WorkDatabases().empty()) << leftovers::Joined(leftovers::WorkDatabases());
    if (Table.empty() || !Db.TableExists(Table)) return;
    host::TComponentPtr<TKVRTable> T = TableComponent(Db, Table);
    T->SetExclusive(true);
    const TRaised R = RaisedBy([&] { T->Open(); });
    EXPECT_EQ(R.Kind, "none") << "the table is still open somewhere: " << R.Text;
    if (T->Active()) T->Close();
}

// ---- the rows ----------------------------------------------------------------------------------------------------

constexpr int RowCount = 200;

// k: distinct for the ids up to 300 (37 is prime to 301), so the index on k has one order only.
int KeyOf(int Id) { return Id * 37 % 301; }

// A memo of several KB every 25th row, none every third, else a short text.
std::string MemoOf(int Id) {
    if (Id % 25 == 0) {
        std::string S;
        while (S.size() < 3000u + static_cast<unsigned>(Id)) S += "line " + std::to_string(S.size()) + " of " + std::to_string(Id) + "\n";
        return S;
    }
    if (Id % 3 == 0) return {};
    return "memo " + std::to_string(Id);
}

// Bytes of every value, zeros included: 5 KB and more every 20th row, none when Id % 4 == 1.
std::string BlobOf(int Id) {
    if (Id % 4 == 1) return {};
    const std::size_t Size = Id % 20 == 0 ? 5000u + static_cast<std::size_t>(Id) : 7u + static_cast<std::size_t>(Id % 5);
    std::string S(Size, '\0');
    std::uint32_t X = 2463534242u + static_cast<std::uint32_t>(Id);
    for (char& C : S) {
        X ^= X << 13;
        X ^= X >> 17;
        X ^= X << 5;
        C = static_cast<char>(X & 0xFF);
    }
    return S;
}

// t: id (primary key), n (NULL every 11th row), s (a text of up to 12 characters), m (memo), b (BLOB),
// g (id mod 7, duplicates), k (the secondary index ik).
void MakeTable(IKVRQuery& Query, TKVRDatabase& Db, int Rows = RowCount) {
    RunScript(Query, "create table t (id integer primary key, n integer, s varchar(12), m memo, b blob, g integer, "
                     "k integer)");
    RunScript(Query, "create index ik on t (k)");
    host::TComponentPtr<TKVRTable> T = TableComponent(Db, "t");
    T->Open();
    Db.StartTransaction();
    for (int Id = 1; Id <= Rows; ++Id) {
        T->Append();
        T->FieldByName("id").SetAsInteger(Id);
        if (Id % 11 != 0) T->FieldByName("n").SetAsInteger(Id * 1000 - 7);
        T->FieldByName("s").SetAsString(std::string(static_cast<std::size_t>(Id % 9 + 3), char('a' + Id % 26)) +
                                        std::to_string(Id % 10));
        if (const std::string M = MemoOf(Id); !M.empty()) T->FieldByName("m").SetAsString(M);
        if (const std::string B = BlobOf(Id); !B.empty())
            dynamic_cast<host::TBlobField&>(T->FieldByName("b"))
                .WriteBlob(reinterpret_cast<const std::uint8_t*>(B.data()), B.size());
        T->FieldByName("g").SetAsInteger(Id % 7);
        T->FieldByName("k").SetAsInteger(KeyOf(Id));
        T->Post();
    }
    Db.Commit(true);
    T->Close();
}

// What MakeTable wrote, made from the same generators: the reference the table's image starts from.
TTableImage ModelImage(int Rows = RowCount) {
    TTableImage I;
    I.Columns = {"id", "n", "s", "m", "b", "g", "k"};
    for (int Id = 1; Id <= Rows; ++Id) {
        const std::string M = MemoOf(Id), B = BlobOf(Id);
        I.Rows.push_back({std::to_string(Id), Id % 11 ? std::to_string(Id * 1000 - 7) : "NULL",
                          "'" + std::string(static_cast<std::size_t>(Id % 9 + 3), char('a' + Id % 26)) +
                              std::to_string(Id % 10) + "'",
                          M.empty() ? "NULL" : BytesText(M), B.empty() ? "NULL" : BytesText(B),
                          std::to_string(Id % 7), std::to_string(KeyOf(Id))});
    }
    return I;
}

// The ids in the order of the index on k.
std::vector<std::string> IdsByKey(int Rows = RowCount) {
    std::vector<int> Ids(static_cast<std::size_t>(Rows));
    std::iota(Ids.begin(), Ids.end(), 1);
    std::sort(Ids.begin(), Ids.end(), [](int A, int B) { return KeyOf(A) < KeyOf(B); });
    std::vector<std::string> Out;
    for (int Id : Ids) Out.push_back(std::to_string(Id));
    return Out;
}

std::vector<std::string> Column(const TTableImage& Image, const std::string& Name) {
    const std::size_t I = Image.ColumnIndex(Name);
    std::vector<std::string> Out;
    for (const auto& R : Image.Rows) Out.push_back(R[I]);
    return Out;
}

class KVRDDLAlter : public ::testing::Test {
protected:
    void SetUp() override { DatabasesBefore = leftovers::SessionDatabases(Db.Database()); }

    void Reopen() {
        Db.Database().Close();
        Db.Database().Open();
    }
    TKVRDatabase& D() { return Db.Database(); }

    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
    std::set<std::string> DatabasesBefore;
};

// ---- keys made by SQL --------------------------------------------------------------------------------------------

// The native code at the end of an error's text ("... - Native error: 30319"); 0 when none.
std::int32_t NativeCodeOf(const TRaised& R) {
    const std::size_t At = R.Text.rfind("Native error: ");
    return At == std::string::npos ? 0 : std::atoi(R.Text.c_str() + At + 14);
}

// Each way of writing a key: the second row with the key of the first is refused by the key's constraint
// (named from its kind and its columns, whatever the index's name), a row with another key is taken, and
// the table keeps one row of each key, after a reopen too.
TEST_F(KVRDDLAlter, KeysMadeBySQLRefuseADuplicate) {
    struct TCase {
        const char* Create;  // one or two statements
        const char* Index;   // the index made
        const char* Constraint;
        std::int32_t Code;
    };
    const TCase Cases[] = {
        {"create table p (a integer primary key, b integer)", "C_PK$a", "C_PK$a", errPrimaryKeyDuplicate},
        {"create table p (a integer, b integer, primary key pk (a))", "pk", "C_PK$a", errPrimaryKeyDuplicate},
        {"create table p (a integer, b integer, primary key (b, a))", "C_PK$b$a", "C_PK$b$a", errPrimaryKeyDuplicate},
        {"create table p (a integer unique, b integer)", "C_Unique$a", "C_Unique$a", errUniqueDuplicate},
        {"create table p (a integer, b integer, unique index (a))", "C_Unique$a", "C_Unique$a", errUniqueDuplicate},
        {"create table p (a integer, b integer); create unique index ux on p (a)", "ux", "C_Unique$a",
         errUniqueDuplicate},
        {"create table p (a integer, b integer); create unique index ux on p (a desc)", "ux", "C_Unique$a",
         errUniqueDuplicate},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Create);
        RunScript(Query, C.Create);
        const TTableDefs Defs = ReadDefs(D(), "p");
        EXPECT_TRUE(std::any_of(Defs.Indexes.begin(), Defs.Indexes.end(), [&](const std::string& L) {
            return L.rfind(std::string(C.Index) + " (", 0) == 0;
        })) << ::testing::PrintToString(Defs);
        RunScript(Query, "insert into p values (1, 10); insert into p values (2, 20)");
        // With the key of row 1 (for the key on b and a: both columns alike).
        const std::string Duplicate = std::string(C.Index) == "C_PK$b$a" ? "insert into p values (1, 10)"
                                                                          : "insert into p values (1, 30)";
        const TRaised R = RaisedBy([&] { RunScript(Query, Duplicate); });
        EXPECT_EQ(NativeCodeOf(R), C.Code) << R.Text;
        EXPECT_NE(R.Text.find(std::string("'") + C.Constraint + "' violated"), std::string::npos) << R.Text;
        EXPECT_EQ(RunScript(Query, "insert into p values (3, 40)").RowsAffected, 1);
        EXPECT_EQ(RunScript(Query, "select a, b from p order by a").Rows, (TRows{"1 | 10", "2 | 20", "3 | 40"}));
        Reopen();
        const TRaised Again = RaisedBy([&] { RunScript(Query, "insert into p values (2, 20)"); });
        EXPECT_EQ(NativeCodeOf(Again), C.Code) << "after a reopen: " << Again.Text;
        EXPECT_EQ(RunScript(Query, "select count(*) from p").Rows, (TRows{"3"}));
        RunScript(Query, "drop table p");
        ExpectNothingLeft(D(), DatabasesBefore, "");
    }
}

// A unique index over rows that hold a duplicate cannot be built: the statement fails, the table has no such
// index (in the session and in the file), a duplicate insert is then taken, and once the duplicates are gone
// the index can be made under that name.
TEST_F(KVRDDLAlter, UniqueIndexOverDuplicatesLeavesNoIndex) {
    RunScript(Query, "create table d (a integer, b varchar(5)); create index ib on d (b)");
    RunScript(Query, "insert into d values (1, 'x'), (2, 'y'), (1, 'z')");
    const TTableDefs Before = ReadDefs(D(), "d");
    struct TCase {
        const char* Statement;
        std::int32_t Code;
        const char* Holds;
    };
    const TCase Cases[] = {
        {"create unique index ux on d (a)", errUniqueIndexDuplicates, "Cannot create unique index 'ux'"},
        {"alter table d add (unique index ux (a))", errAlterTableFailed, "'C_Unique$a' violated"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Statement);
        const TRaised R = RaisedBy([&] { RunScript(Query, C.Statement); });
        EXPECT_EQ(R.Code, C.Code) << R.Text;
        EXPECT_NE(R.Text.find(C.Holds), std::string::npos) << R.Text;
        EXPECT_EQ(ReadDefs(D(), "d"), Before);
        ExpectNothingLeft(D(), DatabasesBefore, "d");
        Reopen();
        EXPECT_EQ(ReadDefs(D(), "d"), Before) << "after a reopen";
        EXPECT_EQ(TableNames(D()), (std::set<std::string>{"d"}));
        EXPECT_EQ(RunScript(Query, "insert into d values (2, 'w')").RowsAffected, 1) << "no key constraint left";
        RunScript(Query, "delete from d where b = 'w'");
    }
    RunScript(Query, "delete from d where b = 'z'");
    RunScript(Query, "create unique index ux on d (a)");
    EXPECT_EQ(NativeCodeOf(RaisedBy([&] { RunScript(Query, "insert into d values (2, 'v')"); })), errUniqueDuplicate);
    ExpectNothingLeft(D(), DatabasesBefore, "d");
}

// ---- ALTER keeps the rows ----------------------------------------------------------------------------------------

// One ALTER after another on the same rows; after each the rows are the ones before with the change made,
// the index on k orders them, and the same holds after a reopen.
TEST_F(KVRDDLAlter, AlterKeepsEveryRowAndTheSecondaryIndex) {
    MakeTable(Query, D());
    TTableImage Expected = ModelImage();
    ASSERT_TRUE(SameImage(ReadImage(D(), "t"), Expected));
    ASSERT_EQ(Column(ReadImage(D(), "t", "ik"), "id"), IdsByKey());
    const TRows IndexesBefore = ReadDefs(D(), "t").Indexes;
    ASSERT_EQ(IndexesBefore, (TRows{"C_PK$id (id) desc() options 1", "ik (k) desc() options 0"}));
    std::string Table = "t";

    struct TStep {
        std::string Statement;
        std::string TableAfter;
        std::function<void(TTableImage&)> Change;
        std::function<void()> Check;  // on the definitions
    };
    const auto FieldIs = [this, &Table](const std::string& Name, TKVRDataType Type, std::int32_t Size) {
        host::TComponentPtr<TKVRTable> Holder;
        const TKVRAdvFieldDef* F = FindFieldDef(D(), Table, Name, Holder);
        ASSERT_NE(F, nullptr) << Name;
        EXPECT_EQ(F->DataType, Type) << Name;
        EXPECT_EQ(F->Size, Size) << Name;
    };
    const std::vector<TStep> Steps = {
        {"alter table t add (c integer, w varchar(8))", "t",
         [](TTableImage& I) { I.AddColumn("c"); I.AddColumn("w"); },
         [&] { FieldIs("c", dtInteger, 0); FieldIs("w", dtString, 8); }},
        {"alter table t modify (n largeint, s varchar(40))", "t", nullptr,
         [&] { FieldIs("n", dtLargeInt, 0); FieldIs("s", dtString, 40); }},
        {"alter table t drop (c, g)", "t",
         [](TTableImage& I) { I.DropColumn("c"); I.DropColumn("g"); },
         [&] { host::TComponentPtr<TKVRTable> H; EXPECT_EQ(FindFieldDef(D(), Table, "g", H), nullptr); }},
        {"alter table t drop column w", "t", [](TTableImage& I) { I.DropColumn("w"); }, nullptr},
        {"alter table t rename s to title", "t", [](TTableImage& I) { I.RenameColumn("s", "title"); },
         [&] { FieldIs("title", dtString, 40); }},
        {"alter table t rename column m to notes", "t", [](TTableImage& I) { I.RenameColumn("m", "notes"); },
         [&] { FieldIs("notes", dtMemo, 0); }},
        {"alter table t rename to u", "u", nullptr, nullptr},
        {"rename table u to v", "v", nullptr, nullptr},
        {"rename v to t", "t", nullptr, nullptr},
    };
    for (const TStep& S : Steps) {
        SCOPED_TRACE(S.Statement);
        const TRaised R = RaisedBy([&] { RunScript(Query, S.Statement); });
        ASSERT_EQ(R.Kind, "none") << R.Text;
        if (S.Change) S.Change(Expected);
        Table = S.TableAfter;
        EXPECT_EQ(TableNames(D()), (std::set<std::string>{Table}));
        ExpectNothingLeft(D(), DatabasesBefore, Table);
        for (const bool Reopened : {false, true}) {
            SCOPED_TRACE(Reopened ? "after a reopen" : "in the session");
            if (Reopened) Reopen();
            EXPECT_TRUE(SameImage(ReadImage(D(), Table), Expected));
            EXPECT_EQ(Column(ReadImage(D(), Table, "ik"), "id"), IdsByKey()) << "the index on k";
            EXPECT_EQ(ReadDefs(D(), Table).Indexes, IndexesBefore) << "the indexes changed";
            if (S.Check) S.Check();
        }
    }
    // The index follows its own column too: widened, then renamed.
    for (const char* Statement : {"alter table t modify (k largeint)", "alter table t rename k to rank"})
        ASSERT_EQ(RaisedBy([&] { RunScript(Query, Statement); }).Kind, "none") << Statement;
    Expected.RenameColumn("k", "rank");
    EXPECT_TRUE(SameImage(ReadImage(D(), "t"), Expected));
    EXPECT_EQ(ReadDefs(D(), "t").Indexes, (TRows{"C_PK$id (id) desc() options 1", "ik (rank) desc() options 0"}));
    EXPECT_EQ(Column(ReadImage(D(), "t", "ik"), "id"), IdsByKey());
    // The widened columns take what they could not before.
    RunScript(Query, "insert into t (id, n, title, rank) values (1000, 5000000000, 'a title of thirty characters', 0)");
    EXPECT_EQ(RunScript(Query, "select n, title from t where id = 1000").Rows,
              (TRows{"5000000000 | 'a title of thirty characters'"}));
    EXPECT_EQ(Column(ReadImage(D(), "t", "ik"), "id").front(), "1000") << "the new row comes first by k";
    // Over the query: ordered by k, as the index orders.
    const TRows ByK = RunScript(Query, "select id from t where id < 1000 order by rank").Rows;
    EXPECT_EQ(ByK, IdsByKey());
    // The primary key still refuses a duplicate.
    EXPECT_EQ(NativeCodeOf(RaisedBy([&] { RunScript(Query, "insert into t (id, rank) values (7, 1)"); })),
              errPrimaryKeyDuplicate);
}

// A restructure that cannot copy every row, or cannot make the new table, raises 30265 and leaves the rows,
// the definitions and the list of tables as they were, in the session and in the file; no moved-away copy
// of the table stays. A row the copy refuses raises, and 30265 holds that row's error; a new table that
// cannot be made makes the restructure answer False, and 30265 holds 30347 with its log. The table then
// takes the next ALTER.
TEST_F(KVRDDLAlter, FailedRestructureLeavesTheTableAsItWas) {
    MakeTable(Query, D(), 120);
    const TTableImage Before = ModelImage(120);
    ASSERT_TRUE(SameImage(ReadImage(D(), "t"), Before));
    const TTableDefs DefsBefore = ReadDefs(D(), "t");
    struct TCase {
        const char* Statement;
        const char* Holds;  // a text the message holds
        bool HeldOpen = false;  // another table component has t open meanwhile
    };
    const TCase Cases[] = {
        // n is NULL every 11th row.
        {"alter table t modify (n integer not null)", "'Field 'n' must have a value'"},
        // s holds texts of up to 12 characters: never cut.
        {"alter table t modify (s varchar(4))", "'Value of 5 characters is too long for field 's' of size 4'"},
        {"alter table t modify (s varchar(11))", "'Value of 12 characters is too long for field 's' of size 11'"},
        // n reaches 119993: never wrapped.
        {"alter table t modify (n smallint)", "'Range check error'"},
        // g = id mod 7: the copy meets the key twice.
        {"alter table t add (unique index ug (g))", "'C_Unique$g' violated. Duplicate found. - Native error: 30320'"},
        {"alter table t add (c integer, unique index (g))", "'C_Unique$g' violated."},
        // The new table cannot be made: the restructure answers False, its log inside 30347.
        {"alter table t add (index ix (nosuch))",
         "'Restructure table error: 'Error restructuring table. Cannot create table due to error: Cannot find "
         "index field 'nosuch' - Native error: 20050\r\n' - Native error: 30347'"},
        // The index on k would lose its column.
        {"alter table t drop k", "Cannot find index field 'k' - Native error: 20050\r\n' - Native error: 30347'"},
        // The table cannot be moved away while it is open.
        {"alter table t add (c integer)", "'Cannot rename table 't'. Table is open by another dataset", true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Statement);
        host::TComponentPtr<TKVRTable> Holder = TableComponent(D(), "t");
        if (C.HeldOpen) Holder->Open();
        const TRaised R = RaisedBy([&] { RunScript(Query, C.Statement); });
        Holder.reset();
        EXPECT_EQ(R.Code, errAlterTableFailed) << R.Text;
        EXPECT_EQ(R.Text.rfind("Error altering table: '", 0), 0u) << R.Text;
        EXPECT_NE(R.Text.find(C.Holds), std::string::npos) << R.Text;
        EXPECT_EQ(TableNames(D()), (std::set<std::string>{"t"})) << "a moved-away copy stayed";
        ExpectNothingLeft(D(), DatabasesBefore, "t");
        EXPECT_TRUE(SameImage(ReadImage(D(), "t"), Before));
        EXPECT_EQ(ReadDefs(D(), "t"), DefsBefore);
        Reopen();
        EXPECT_EQ(TableNames(D()), (std::set<std::string>{"t"}));
        EXPECT_TRUE(SameImage(ReadImage(D(), "t"), Before)) << "after a reopen";
        EXPECT_EQ(ReadDefs(D(), "t"), DefsBefore) << "after a reopen";
        EXPECT_EQ(Column(ReadImage(D(), "t", "ik"), "id"), IdsByKey(120));
    }
    // Nothing stuck: the table is restructured by the next statement.
    ASSERT_EQ(ScriptCode(Query, "alter table t modify (s varchar(12) not null)"), 0);
    EXPECT_TRUE(SameImage(ReadImage(D(), "t"), Before));
}

// ---- progress --------------------------------------------------------------------------------------------------

// What the wait window showed at each message pump (sampled by a timer that fires at every pump).
struct TWaitWatch {
    explicit TWaitWatch(const host::TScopedHeadless& UI) {
        Timer.Interval = 0;
        Timer.OnTimer = [this, &UI] {
            if (const host::THeadlessWaitWindow* W = UI->WaitWindow()) {
                Messages.insert(W->Message());
                Positions.push_back(W->Position());
            }
        };
        Timer.SetEnabled(true);
    }
    host::TTimer Timer;
    std::set<std::string> Messages;
    std::vector<int> Positions;
};

// A restructure over a database that is not silent shows its progress: the window's bar rises from near
// the start to near the end and the window is gone afterwards. A silent database, and the silent work
// database of another file, open none. A column rename, a table rename and an ADD of a column that is
// there already copy no rows and open none.
TEST_F(KVRDDLAlter, RestructureReportsProgressUnlessSilent) {
    MakeTable(Query, D());
    TDiskDatabase Other("OTHERDB", "other.kvr");
    TTestQuery OtherQuery(Other.Database());
    MakeTable(OtherQuery, Other.Database());
    const TTableImage OtherBefore = ReadImage(Other.Database(), "t");
    const std::set<std::string> Databases = leftovers::SessionDatabases(D());
    const std::string OtherTable = "\"" + Other.File("other.kvr") + "\".t";
    struct TCase {
        std::string Statement;
        bool Silent;
        bool Form;
    };
    const TCase Cases[] = {
        {"alter table t add (c integer)", false, true},
        {"alter table t modify (c largeint)", false, true},
        // The column is there: nothing to restructure.
        {"alter table t add (if not exists c integer)", false, false},
        {"alter table t drop c", false, true},
        {"alter table t rename s to s2", false, false},
        {"alter table t rename to t2", false, false},
        {"alter table t2 rename to t", false, false},
        {"alter table t add (c integer)", true, false},
        {"alter table t drop c", true, false},
        {"alter table " + OtherTable + " add (c integer)", false, false},
        {"alter table " + OtherTable + " drop (c)", false, false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Statement + (C.Silent ? " (silent)" : ""));
        D().SetSilentMode(C.Silent);
        host::TScopedHeadless UI;
        TWaitWatch Watch(UI);
        const TRaised R = RaisedBy([&] { RunScript(Query, C.Statement); });
        ASSERT_EQ(R.Kind, "none") << R.Text;
        EXPECT_EQ(UI->WaitWindow(), nullptr) << "the window outlived the statement";
        EXPECT_FALSE(UI->TaskWindowsDisabled());
        if (!C.Form) {
            EXPECT_TRUE(Watch.Positions.empty()) << Watch.Positions.size() << " reports seen";
            EXPECT_EQ(UI->Pumps(), 0u);
            continue;
        }
        EXPECT_EQ(Watch.Messages, (std::set<std::string>{"Restructure Table..."}));
        ASSERT_GE(Watch.Positions.size(), 10u) << "a report every few rows";
        EXPECT_TRUE(std::is_sorted(Watch.Positions.begin(), Watch.Positions.end())) << "the bar goes back";
        EXPECT_LE(Watch.Positions.front(), 5);
        EXPECT_GE(Watch.Positions.back(), 95);
        EXPECT_LE(Watch.Positions.back(), 99);
    }
    D().SetSilentMode(false);
    ExpectNothingLeft(D(), Databases, "t");
    // The other file's table got its column and lost it again, its rows intact.
    EXPECT_TRUE(SameImage(ReadImage(Other.Database(), "t"), OtherBefore));
}

}  // namespace
