// The local cursor beside SQLite on the same rows: a single-user disk database driven as the dataset
// component drives it, through TKVRLocalSession and TKVRLocalCursor only (the local engine started, the
// expression engine registered for Locate), so the time covers the cursor layer as well as the disk table
// below it.
//
// Rows: N (the first argument, 100,000 when not given) of ID Integer (a shuffled permutation of 1 .. N, so
// the key index takes its keys in random order), NAME String(20) (20 random lowercase letters) and VAL
// Double. The table has one index: the primary key on ID. SQLite: t(id INT PRIMARY KEY, name TEXT, val
// REAL). "INT", not "INTEGER": the key is then an index of its own beside the rowid table, as the engine's
// key index is beside its record pages, so a lookup walks one index and then fetches the row on both sides.
//
// Both sides: 4096-byte pages; SQLite's page cache held to the engine's bound (the page manager's
// MaxCachedPages, read from the open file), the rollback journal (journal_mode DELETE). Every run writes a
// new database file in a new folder under /tmp; its lookups read the file its insert wrote, through the
// connection that wrote it (caches warm on both sides).
//
// Workloads (one op: one row):
//   insert, one transaction  the N rows through one cursor: StartTransaction; per row Insert, InitRecord
//                            (defaults applied), the three fields set by SetFieldData, Post(true); then
//                            Commit(true), a flushed commit. SQLite synchronous=FULL: BEGIN, one prepared
//                            INSERT N times, COMMIT;
//   lookup by key            N lookups of every ID in a shuffled order: Locate on ID (the cursor has no
//                            current index; the scan planner takes the unique key index for the equality),
//                            the three fields of the located record read by GetFieldData and checked.
//                            SQLite: SELECT id, name, val FROM t WHERE id = ?, one prepared statement, the
//                            N reads in one transaction, each row checked.
// Each time is the best of three runs.
//
// Optional arguments after N, for a profiler: the start of the workload names to run ("insert", "lookup";
// a lookup run does its insert untimed first), then the side ("engine" or "sqlite"); the other side prints
// as 0.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/components/KVRLocalCursor.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRMain.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/sql/KVRExpressionEngine.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "tests/storage/RecordTableTestSupport.h"  // AddField, AddIndex

namespace {

constexpr int Runs = 3;
constexpr std::int32_t DefaultRowCount = 100000;
constexpr std::int32_t TextSize = 20;

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

// ---- the rows ----

struct TRows {
    explicit TRows(std::int32_t Count);

    std::int32_t Count;
    std::vector<std::int32_t> Ids;      // row I's ID
    std::vector<std::string> Names;     // row I's NAME
    std::vector<double> Vals;           // row I's VAL
    std::vector<std::int32_t> Lookups;  // every row number once, shuffled: the order of the lookups
};

TRows::TRows(std::int32_t ACount) : Count(ACount) {
    std::mt19937_64 Rng(20261121);
    Ids.resize(std::size_t(Count));
    std::iota(Ids.begin(), Ids.end(), 1);
    std::shuffle(Ids.begin(), Ids.end(), Rng);
    for (std::int32_t I = 0; I < Count; ++I) {
        std::string Name(TextSize, 'a');
        for (char& C : Name) C = char('a' + Rng() % 26);
        Names.push_back(std::move(Name));
        Vals.push_back(double(Rng() % 100000000) / 1000.0);
    }
    Lookups.resize(std::size_t(Count));
    std::iota(Lookups.begin(), Lookups.end(), 0);
    std::shuffle(Lookups.begin(), Lookups.end(), Rng);
}

// A read answered row R of Rows, or the run fails naming Side.
void CheckRow(const char* Side, const TRows& Rows, std::int32_t R, std::int64_t Id, const char* Name,
              std::size_t NameSize, double Val) {
    const std::string& Want = Rows.Names[std::size_t(R)];
    if (Id != Rows.Ids[std::size_t(R)] || Val != Rows.Vals[std::size_t(R)] || NameSize != Want.size() ||
        std::memcmp(Name, Want.data(), NameSize) != 0)
        Fail(std::string(Side) + " answered another row for ID " + std::to_string(Rows.Ids[std::size_t(R)]));
}

// ---- times ----

enum TWorkload { wInsert, wLookup, WorkloadCount };
constexpr const char* WorkloadNames[WorkloadCount] = {"insert, one transaction", "lookup by key"};

struct TSelection {
    std::string Only;  // the start of the workload names to run
    bool Engine = true, Sqlite = true;

    bool Runs(TWorkload W) const { return std::string(WorkloadNames[W]).rfind(Only, 0) == 0; }
};

// The best time of each workload so far; a workload not run stays 0.
struct TBest {
    double Seconds[WorkloadCount] = {};
    bool Seen[WorkloadCount] = {};
    std::uintmax_t FileBytes = 0;  // the file the insert wrote

    void Keep(TWorkload W, double S) {
        Seconds[W] = Seen[W] ? std::min(Seconds[W], S) : S;
        Seen[W] = true;
    }
};

// ---- the engine ----

// A new single-user disk database with the table T, open on one cursor that owns its record buffers.
class TEngineDatabase {
public:
    explicit TEngineDatabase(const std::string& FileName) {
        // Names moved in, not assigned from literals: GCC 12 at -O3 warns falsely (-Wrestrict) on those.
        Session.DatabaseName = std::string("BENCH");
        Session.DatabaseFileName = FileName;
        Session.CreateDatabase();
        Session.SetConnected(true);
        TKVRFieldDefs Fields;
        recordtabletest::AddField(Fields, "ID", dtInteger);
        recordtabletest::AddField(Fields, "NAME", dtString, TextSize);
        recordtabletest::AddField(Fields, "VAL", dtDouble);
        TKVRIndexDefs Indexes;
        recordtabletest::AddIndex(Indexes, "PK", {"ID"}, true, true);
        // The primary key as a table declares it: the index and the constraint it implies (SQLite's side has
        // the same).
        TKVRConstraintDefs Constraints;
        TKVRConstraintDefPrimary& PK = Constraints.AddPrimary();
        PK.SetName(std::string("PK_T"));
        PK.SetTargetName(std::string("PK"));
        PK.AddColumn(std::string("ID"), 0);
        Cursor.Session = &Session;
        Cursor.TableName = std::string("T");
        Cursor.CreateTable(Fields, Indexes, Constraints);
        Cursor.OpenTable(Fields, Indexes, Constraints);
        Cursor.InitFieldDefs();
        Cursor.CurrentRecord = Cursor.AllocRecordBuffer();
        Cursor.OldRecord = Cursor.AllocRecordBuffer();
        IdNo = Cursor.ProjectedFieldDefs.IndexOfName("ID");
        NameNo = Cursor.ProjectedFieldDefs.IndexOfName("NAME");
        ValNo = Cursor.ProjectedFieldDefs.IndexOfName("VAL");
        // GetFieldData writes the NAME slot whole: its text and the zeros after it.
        NameBuffer.resize(std::size_t(Cursor.ProjectedFieldDefs.GetFieldDef(NameNo).MemoryDataSize) + 1);
    }
    ~TEngineDatabase() {
        try {
            Cursor.FreeRecordBuffer(Cursor.CurrentRecord);
            Cursor.FreeRecordBuffer(Cursor.OldRecord);
            Cursor.CloseTable();
            Session.SetConnected(false);
        } catch (...) {
        }
    }
    TEngineDatabase(const TEngineDatabase&) = delete;
    TEngineDatabase& operator=(const TEngineDatabase&) = delete;

    std::int32_t CacheBound() const {
        return dynamic_cast<TKVRDiskDatabaseData&>(*Session.DatabaseData()).DiskPageManager()->MaxCachedPages();
    }

    // Every row through the cursor in one transaction, committed with flush.
    void InsertAll(const TRows& Rows) {
        Session.StartTransaction();
        for (std::int32_t R = 0; R < Rows.Count; ++R) {
            Cursor.Insert();
            Cursor.InitRecord(Cursor.CurrentRecord, true);
            const std::int32_t Id = Rows.Ids[std::size_t(R)];
            const double Val = Rows.Vals[std::size_t(R)];
            Cursor.SetFieldData(IdNo, &Id, Cursor.CurrentRecord);
            Cursor.SetFieldData(NameNo, Rows.Names[std::size_t(R)].c_str(), Cursor.CurrentRecord);
            Cursor.SetFieldData(ValNo, &Val, Cursor.CurrentRecord);
            Cursor.Post(true);
            if (Cursor.LastErrorCode != 0)
                Fail("the engine refused row " + std::to_string(R) + " with " + std::to_string(Cursor.LastErrorCode));
        }
        Session.Commit(true);
        if (Cursor.GetRecordCount() != Rows.Count) Fail("the engine holds another number of rows");
    }

    // Every row located by its ID in the lookup order, its three fields checked.
    void LookupAll(const TRows& Rows) {
        const std::vector<std::string> KeyFields{"ID"};
        std::vector<TKVRVariant> Key(1);
        char* const Name = NameBuffer.data();
        for (const std::int32_t R : Rows.Lookups) {
            Key[0].SetAsInteger(Rows.Ids[std::size_t(R)]);
            if (!Cursor.Locate(KeyFields, Key, false, false))
                Fail("the engine found no ID " + std::to_string(Rows.Ids[std::size_t(R)]));
            std::int32_t Id = 0;
            double Val = 0;
            if (!Cursor.GetFieldData(IdNo, &Id, Cursor.CurrentRecord) ||
                !Cursor.GetFieldData(NameNo, Name, Cursor.CurrentRecord) ||
                !Cursor.GetFieldData(ValNo, &Val, Cursor.CurrentRecord))
                Fail("the engine answered a NULL field");
            CheckRow("the engine", Rows, R, Id, Name, ::strnlen(Name, NameBuffer.size()), Val);
        }
    }

private:
    TKVRLocalSession Session;
    TKVRLocalCursor Cursor;  // after Session: it goes first
    std::int32_t IdNo = -1, NameNo = -1, ValNo = -1;
    std::vector<char> NameBuffer;  // zero-filled; one byte more than the slot, so a full slot still ends
};

void RunEngine(const TRows& Rows, const TSelection& Sel, TBest& Best) {
    const bench::TRunFolder Folder("kvrlocalcursor");
    const std::string File = Folder.File("t.kvr");
    TEngineDatabase Db(File);
    const double Insert = bench::TimeOnce([&] { Db.InsertAll(Rows); });
    if (Sel.Runs(wInsert)) Best.Keep(wInsert, Insert);
    Best.FileBytes = std::filesystem::file_size(File);
    if (Sel.Runs(wLookup)) Best.Keep(wLookup, bench::TimeOnce([&] { Db.LookupAll(Rows); }));
}

// ---- SQLite ----

class TSqliteDatabase {
public:
    TSqliteDatabase(const std::string& FileName, std::int32_t CachePages) {
        if (sqlite3_open(FileName.c_str(), &FDb) != SQLITE_OK) Fail("SQLite cannot open " + FileName);
        Exec("PRAGMA page_size=4096");
        Exec("PRAGMA journal_mode=DELETE");
        Exec("PRAGMA synchronous=FULL");
        Exec(("PRAGMA cache_size=" + std::to_string(CachePages)).c_str());
        Exec("CREATE TABLE t(id INT PRIMARY KEY, name TEXT, val REAL)");
        FInsert = Prepare("INSERT INTO t(id, name, val) VALUES(?, ?, ?)");
        FFind = Prepare("SELECT id, name, val FROM t WHERE id = ?");
        FCount = Prepare("SELECT count(*) FROM t");
    }
    ~TSqliteDatabase() {
        for (sqlite3_stmt* S : {FInsert, FFind, FCount}) sqlite3_finalize(S);
        sqlite3_close(FDb);
    }
    TSqliteDatabase(const TSqliteDatabase&) = delete;
    TSqliteDatabase& operator=(const TSqliteDatabase&) = delete;

    void InsertAll(const TRows& Rows) {
        Exec("BEGIN");
        for (std::int32_t R = 0; R < Rows.Count; ++R) {
            sqlite3_bind_int(FInsert, 1, Rows.Ids[std::size_t(R)]);
            sqlite3_bind_text(FInsert, 2, Rows.Names[std::size_t(R)].data(), TextSize, SQLITE_STATIC);
            sqlite3_bind_double(FInsert, 3, Rows.Vals[std::size_t(R)]);
            Step(FInsert);
            sqlite3_reset(FInsert);
        }
        Exec("COMMIT");
        if (!Step(FCount) || sqlite3_column_int64(FCount, 0) != Rows.Count) Fail("SQLite holds another number of rows");
        sqlite3_reset(FCount);
    }

    void LookupAll(const TRows& Rows) {
        Exec("BEGIN");
        for (const std::int32_t R : Rows.Lookups) {
            sqlite3_bind_int(FFind, 1, Rows.Ids[std::size_t(R)]);
            if (!Step(FFind)) Fail("SQLite found no ID " + std::to_string(Rows.Ids[std::size_t(R)]));
            CheckRow("SQLite", Rows, R, sqlite3_column_int64(FFind, 0),
                     reinterpret_cast<const char*>(sqlite3_column_text(FFind, 1)),
                     std::size_t(sqlite3_column_bytes(FFind, 1)), sqlite3_column_double(FFind, 2));
            sqlite3_reset(FFind);
        }
        Exec("COMMIT");
    }

private:
    void Exec(const char* Sql) {
        if (sqlite3_exec(FDb, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(Message(Sql));
    }
    sqlite3_stmt* Prepare(const char* Sql) {
        sqlite3_stmt* S = nullptr;
        if (sqlite3_prepare_v2(FDb, Sql, -1, &S, nullptr) != SQLITE_OK) Fail(Message(Sql));
        return S;
    }
    // True while S yields rows.
    bool Step(sqlite3_stmt* S) {
        const int Rc = sqlite3_step(S);
        if (Rc != SQLITE_ROW && Rc != SQLITE_DONE) Fail(Message(sqlite3_sql(S)));
        return Rc == SQLITE_ROW;
    }
    std::string Message(const char* Sql) const { return std::string("SQLite: ") + sqlite3_errmsg(FDb) + " in " + Sql; }

    sqlite3* FDb = nullptr;
    sqlite3_stmt* FInsert = nullptr;
    sqlite3_stmt* FFind = nullptr;
    sqlite3_stmt* FCount = nullptr;
};

void RunSqlite(const TRows& Rows, const TSelection& Sel, std::int32_t CachePages, TBest& Best) {
    const bench::TRunFolder Folder("kvrlocalcursor");
    const std::string File = Folder.File("t.db");
    TSqliteDatabase Db(File, CachePages);
    const double Insert = bench::TimeOnce([&] { Db.InsertAll(Rows); });
    if (Sel.Runs(wInsert)) Best.Keep(wInsert, Insert);
    Best.FileBytes = std::filesystem::file_size(File);
    if (Sel.Runs(wLookup)) Best.Keep(wLookup, bench::TimeOnce([&] { Db.LookupAll(Rows); }));
}

int Run(int Argc, char** Argv) {
    std::int32_t Count = DefaultRowCount;
    if (Argc > 1) {
        Count = std::int32_t(std::strtol(Argv[1], nullptr, 10));
        if (Count <= 0) Fail("N must be a positive number of rows");
    }
    TSelection Sel;
    if (Argc > 2) Sel.Only = Argv[2];
    if (Argc > 3) {
        Sel.Engine = std::string(Argv[3]) == "engine";
        Sel.Sqlite = !Sel.Engine;
    }
    const TRows Rows(Count);
    // SQLite's cache is held to the engine's bound, which follows the machine's free memory.
    std::int32_t CacheBound = 0;
    {
        const bench::TRunFolder Folder("kvrlocalcursor");
        CacheBound = TEngineDatabase(Folder.File("probe.kvr")).CacheBound();
    }
    TBest Engine, Sqlite;
    for (int R = 0; R < Runs; ++R) {
        if (Sel.Engine) RunEngine(Rows, Sel, Engine);
        if (Sel.Sqlite) RunSqlite(Rows, Sel, CacheBound, Sqlite);
    }
    std::printf("%d rows (ID Integer shuffled, NAME 20 letters, VAL Double); primary key on ID; best of %d runs; "
                "machine: %ld processors\n",
                Count, Runs, ::sysconf(_SC_NPROCESSORS_ONLN));
    const bench::TSideBySide Table("engine", "SQLite", "row");
    Table.PrintHeader("TKVRLocalSession + TKVRLocalCursor, single-user disk database, page cache bound " +
                          std::to_string(CacheBound) + " pages of 4096 bytes; the insert's commit flushed",
                      std::string("SQLite ") + sqlite3_libversion() + ", journal_mode=DELETE, synchronous=FULL, " +
                          "page_size 4096, cache_size " + std::to_string(CacheBound) + " pages");
    for (int W = 0; W < WorkloadCount; ++W) {
        if (Engine.Seen[W] || Sqlite.Seen[W])
            Table.PrintLine(WorkloadNames[W], Engine.Seconds[W], Sqlite.Seconds[W], Count);
    }
    if (Engine.FileBytes || Sqlite.FileBytes)
        std::printf("file after the insert: engine %.2f MiB, SQLite %.2f MiB\n", double(Engine.FileBytes) / 1048576.0,
                    double(Sqlite.FileBytes) / 1048576.0);
    return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
    RegisterExpressionEngine();  // Locate parses its key condition through it
    const TKVRMainRuntime Runtime;
    int Code = 1;
    try {
        Code = Run(Argc, Argv);
    } catch (const std::exception& E) {  // EKVRException included
        std::fprintf(stderr, "%s\n", E.what());
    }
    return Code;
}
