// The engine dataset beside SQLite on the same rows: what an application pays per row for the dataset layer
// (record buffers, fields and their native forms, the host state machine) on top of the local cursor.
//
// Rows: N (the first argument, 100,000 when not given) of ID Integer (1 .. N), NAME String(20) (20 random
// lowercase letters) and VAL Double; the primary key on ID. SQLite: t(id INT PRIMARY KEY, name TEXT, val REAL).
// Both sides: a single-user file of 4096-byte pages; SQLite's cache held to 2000 pages.
//
// Workloads (one op: one row):
//   append, one transaction  the database component's StartTransaction; per row Append, three fields set
//                            through their TField objects (SetAsInteger, SetAsString, SetAsFloat), Post;
//                            Commit(true). SQLite synchronous=FULL: BEGIN, one prepared INSERT N times, COMMIT
//   scan                     First, then per row the three fields read through their TField objects and
//                            summed, Next, until Eof. SQLite: SELECT id, name, val FROM t, every column read
//   locate by key            N Locate("ID", id) in a shuffled order, NAME read. SQLite: one prepared
//                            SELECT name FROM t WHERE id = ? per row, in one transaction
// Each time is the best of three runs on a new file.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSqlite.h"
#include "bench/BenchSupport.h"
#include "engine/components/KVRDataSet.h"
#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRLocalCursor.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRMain.h"
#include "engine/sql/KVRExpressionEngine.h"
#include "tests/storage/RecordTableTestSupport.h"  // AddField, AddIndex

namespace {

constexpr int Runs = 3;
constexpr std::int32_t DefaultRowCount = 100000;
const std::string TableName = "T";

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

struct TRows {
    explicit TRows(std::int32_t ACount) : Count(ACount) {
        std::mt19937_64 Rng(20261214);
        Names.resize(std::size_t(Count));
        Vals.resize(std::size_t(Count));
        for (std::int32_t I = 0; I < Count; ++I) {
            for (int C = 0; C < 20; ++C) Names[std::size_t(I)] += char('a' + Rng() % 26);
            Vals[std::size_t(I)] = double(Rng() % 1000000) / 100.0;
        }
        Lookups.resize(std::size_t(Count));
        std::iota(Lookups.begin(), Lookups.end(), 1);
        std::shuffle(Lookups.begin(), Lookups.end(), Rng);
    }
    std::int32_t Count;
    std::vector<std::string> Names;  // row I (ID I + 1)
    std::vector<double> Vals;
    std::vector<std::int32_t> Lookups;
};

class TBenchDataSet : public TKVRDataSet {
public:
    explicit TBenchDataSet(host::TComponent* AOwner) : TKVRDataSet(AOwner) {}
    ~TBenchDataSet() override { Close(); }

protected:
    std::unique_ptr<TKVRCursor> OpenEngineCursor() override {
        auto C = std::make_unique<TKVRLocalCursor>();
        C->Session = Database()->Handle();
        C->TableName = TableName;
        C->OpenTable({}, {}, {});
        C->InitFieldDefs();
        return C;
    }
};

struct TTimes {
    double Append = 0, Scan = 0, Locate = 0;
    void Keep(const TTimes& T, bool First) {
        Append = First ? T.Append : std::min(Append, T.Append);
        Scan = First ? T.Scan : std::min(Scan, T.Scan);
        Locate = First ? T.Locate : std::min(Locate, T.Locate);
    }
};

TTimes RunEngine(const TRows& Rows) {
    const bench::TRunFolder Folder("kvrdataset");
    TTimes T;
    auto Db = host::CreateOwnerless<TKVRDatabase>(nullptr);
    Db->SetName("BenchDb");
    Db->SetDatabaseName("BENCH");
    Db->SetDatabaseFileName(Folder.File("bench.kvr"));
    Db->CreateDatabase();
    Db->Open();
    {
        TKVRFieldDefs Fields;
        TKVRIndexDefs Indexes;
        recordtabletest::AddField(Fields, "ID", dtInteger);
        recordtabletest::AddField(Fields, "NAME", dtString, 20);
        recordtabletest::AddField(Fields, "VAL", dtDouble);
        recordtabletest::AddIndex(Indexes, "PK", {"ID"}, true, true);
        TKVRLocalCursor C;
        C.Session = Db->Handle();
        C.TableName = TableName;
        C.CreateTable(Fields, Indexes, TKVRConstraintDefs());
    }
    auto DS = host::CreateOwnerless<TBenchDataSet>(nullptr);
    DS->SetDatabaseName("BENCH");
    DS->Open();
    host::TField& Id = DS->FieldByName("ID");
    host::TField& Name = DS->FieldByName("NAME");
    host::TField& Val = DS->FieldByName("VAL");
    T.Append = bench::TimeOnce([&] {
        Db->StartTransaction();
        for (std::int32_t I = 0; I < Rows.Count; ++I) {
            DS->Append();
            Id.SetAsInteger(I + 1);
            Name.SetAsString(Rows.Names[std::size_t(I)]);
            Val.SetAsFloat(Rows.Vals[std::size_t(I)]);
            DS->Post();
        }
        Db->Commit(true);
    });
    T.Scan = bench::TimeOnce([&] {
        std::int64_t Sum = 0, Count = 0;
        for (DS->First(); !DS->Eof(); DS->Next()) {
            Sum += Id.GetAsInteger() + std::int64_t(Name.GetAsString().size()) + std::int64_t(Val.GetAsFloat());
            ++Count;
        }
        if (Count != Rows.Count || Sum == 0) Fail("the engine's scan read " + std::to_string(Count) + " rows");
    });
    T.Locate = bench::TimeOnce([&] {
        for (const std::int32_t Key : Rows.Lookups) {
            if (!DS->Locate("ID", host::TVariant(Key), 0)) Fail("the engine did not find " + std::to_string(Key));
            if (Name.GetAsString() != Rows.Names[std::size_t(Key - 1)]) Fail("the engine read a wrong NAME");
        }
    });
    DS->Close();
    Db->Close();
    return T;
}

TTimes RunSqlite(const TRows& Rows) {
    const bench::TRunFolder Folder("kvrdatasetsqlite");
    TTimes T;
    bench::TSqliteConnection Db(Folder.File("bench.db"), true, "DELETE");
    Db.Exec("PRAGMA cache_size=2000");
    Db.Exec("CREATE TABLE t(id INT PRIMARY KEY, name TEXT, val REAL)");
    sqlite3_stmt* Insert = Db.Prepare("INSERT INTO t VALUES (?, ?, ?)");
    T.Append = bench::TimeOnce([&] {
        Db.Exec("BEGIN");
        for (std::int32_t I = 0; I < Rows.Count; ++I) {
            sqlite3_bind_int(Insert, 1, I + 1);
            sqlite3_bind_text(Insert, 2, Rows.Names[std::size_t(I)].c_str(), 20, SQLITE_STATIC);
            sqlite3_bind_double(Insert, 3, Rows.Vals[std::size_t(I)]);
            Db.Row(Insert);
            sqlite3_reset(Insert);
        }
        Db.Exec("COMMIT");
    });
    sqlite3_stmt* Scan = Db.Prepare("SELECT id, name, val FROM t");
    T.Scan = bench::TimeOnce([&] {
        std::int64_t Sum = 0, Count = 0;
        while (Db.Row(Scan)) {
            const std::string Name(reinterpret_cast<const char*>(sqlite3_column_text(Scan, 1)));
            Sum += sqlite3_column_int(Scan, 0) + std::int64_t(Name.size()) + std::int64_t(sqlite3_column_double(Scan, 2));
            ++Count;
        }
        sqlite3_reset(Scan);
        if (Count != Rows.Count || Sum == 0) Fail("SQLite's scan read " + std::to_string(Count) + " rows");
    });
    sqlite3_stmt* Lookup = Db.Prepare("SELECT name FROM t WHERE id = ?");
    T.Locate = bench::TimeOnce([&] {
        Db.Exec("BEGIN");
        for (const std::int32_t Key : Rows.Lookups) {
            sqlite3_bind_int(Lookup, 1, Key);
            if (!Db.Row(Lookup)) Fail("SQLite did not find " + std::to_string(Key));
            const std::string Name(reinterpret_cast<const char*>(sqlite3_column_text(Lookup, 0)));
            if (Name != Rows.Names[std::size_t(Key - 1)]) Fail("SQLite read a wrong name");
            sqlite3_reset(Lookup);
        }
        Db.Exec("COMMIT");
    });
    return T;
}

int Run(int Argc, char** Argv) {
    const std::int32_t Count = Argc > 1 ? std::max(1, std::atoi(Argv[1])) : DefaultRowCount;
    const TRows Rows(Count);
    TTimes Engine, Sqlite;
    for (int R = 0; R < Runs; ++R) {
        Engine.Keep(RunEngine(Rows), R == 0);
        Sqlite.Keep(RunSqlite(Rows), R == 0);
    }
    std::printf("%d rows (ID Integer 1..N, NAME 20 letters, VAL Double); primary key on ID; best of %d runs; "
                "machine: %ld processors\n",
                Count, Runs, ::sysconf(_SC_NPROCESSORS_ONLN));
    const bench::TSideBySide Table("engine", "SQLite", "row");
    Table.PrintHeader("TKVRDataSet over a local cursor, single-user disk database; the append's commit flushed",
                      std::string("SQLite ") + sqlite3_libversion() +
                          ", journal_mode=DELETE, synchronous=FULL, page_size 4096, cache_size 2000 pages");
    Table.PrintLine("append, one transaction", Engine.Append, Sqlite.Append, Count);
    Table.PrintLine("scan, three fields per row", Engine.Scan, Sqlite.Scan, Count);
    Table.PrintLine("locate by key", Engine.Locate, Sqlite.Locate, Count);
    return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
    RegisterExpressionEngine();
    const TKVRMainRuntime Runtime;
    int Code = 1;
    try {
        Code = Run(Argc, Argv);
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s\n", E.what());
    }
    return Code;
}
