// The "MEMORY" and "TEMP" databases beside SQLite on the same rows, through the table objects as a local
// cursor drives them (TKVRTableData::InsertRecord, GetRecord, InternalSetRecNo).
//
// Rows: N (100,000 unless KVR_BENCH_MEMTEMP_ROWS says otherwise) of ID LargeInt (a shuffled permutation of
// 1 .. N, so the key index takes its keys in random order), NAME String(20) (20 random lowercase letters,
// every one distinct) and VAL Double. The same rows go in the same order to both sides, so the I-th row
// inserted is record number I on the engine's side and rowid I on SQLite's.
//
// The table: a unique index on ID and an index on NAME that keeps all 20 characters. SQLite: t(id INT
// PRIMARY KEY, name TEXT, val REAL) and an index on name. "INT", not "INTEGER": the key is then a unique
// index of its own beside the rowid table, as the engine's key index is beside its rows, and rowids count
// the inserts as the engine's record numbers do.
//
// Workloads, each the best of five runs on a new table:
//   insert   the N rows: the cursor sets the three fields (TKVRCursor::SetFieldValue) and the table object
//            inserts the row and its two keys; every insert applies at once (these tables keep nothing
//            for a transaction). SQLite: one prepared INSERT, the N rows in one transaction;
//   walk     every row in NAME order: TKVRTableData::GetRecord(grmNext) on the NAME index from BOF, each
//            record copied to the cursor and its ID read (GetFieldValue). SQLite: SELECT id, name, val
//            FROM t INDEXED BY the name index ORDER BY name, in one transaction, every column read;
//   read     the N record numbers in a shuffled order: InternalSetRecNo, then GetRecord(grmCurrent) in
//            storage order and the ID read. SQLite: SELECT id, name, val FROM t WHERE rowid = ?, one
//            prepared statement, the N reads in one transaction.
// Three tables of results:
//   MEMORY         the memory database; SQLite ":memory:";
//   TEMP in RAM    a temporary table under the machine's free memory (a tenth of it, capped at 2^31 - 1
//                  bytes, bounds rows and pages in RAM: far above these rows); SQLite ":memory:";
//   TEMP spilling  a temporary table created under a forced free-memory figure of 4 MiB: about 400 KiB of
//                  rows and 100 index pages stay in RAM, the rest go to the spill files, and the page
//                  cache holds 64 pages (the bound follows the free memory too). SQLite: a temporary
//                  on-disk database (file name "") whose page cache is held to what the engine keeps in
//                  RAM (rows, RAM pages and cached pages: 1,075 KiB), so that it writes and reads its file
//                  as well; synchronous off, as neither side makes these files durable.
// Every run checks both sides against the rows: the walk's IDs in NAME order and the reads' IDs in read
// order (a hash of each sequence), and the count of rows each answered.
//
// Optional arguments, for a profiler: the start of the table names to run ("memory", "temp-ram",
// "temp-spill"), then the side to run ("engine" or "reference"); the other side prints as 0.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/storage/memory/KVRMemEngine.h"
#include "engine/storage/memory/KVRTempEngine.h"
#include "tests/storage/MemTempTestSupport.h"  // the world of both databases and the cursor the tests write through

namespace {

using memtemptest::TFreeMemoryScope;
using memtemptest::TTableCursor;
using memtemptest::TWorld;

constexpr int Runs = 5;
constexpr std::int32_t TextSize = 20;
constexpr std::int64_t SpillFreeMemory = std::int64_t(4) << 20;
// SQLite's page cache in the spilling case: the engine's rows and pages in RAM (a tenth of the free
// memory each) and its page cache (one 4096-byte page per 64 KiB free).
constexpr std::int64_t SpillCacheKiB = (2 * (SpillFreeMemory / 10) + SpillFreeMemory / 65536 * 4096) / 1024;

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

// ---- the rows ----

struct TRows {
    explicit TRows(std::int32_t Count);

    std::int32_t N;
    std::vector<std::int64_t> Keys;
    std::vector<std::string> Texts;
    std::vector<double> Values;
    std::vector<std::int64_t> ReadOrder;  // record numbers 1 .. N, shuffled
    std::uint64_t WalkHash = 0;           // the IDs in NAME order
    std::uint64_t ReadHash = 0;           // the IDs in read order
};

std::uint64_t Fold(std::uint64_t Hash, std::int64_t Id) { return Hash * 1000003u + std::uint64_t(Id); }

TRows::TRows(std::int32_t Count) : N(Count) {
    std::mt19937_64 Rng(20240917);
    Keys.resize(std::size_t(N));
    std::iota(Keys.begin(), Keys.end(), 1);
    std::shuffle(Keys.begin(), Keys.end(), Rng);
    std::unordered_set<std::string> Seen;
    while (Texts.size() < std::size_t(N)) {
        std::string Text(TextSize, ' ');
        for (char& C : Text) C = char('a' + Rng() % 26);
        if (Seen.insert(Text).second) Texts.push_back(std::move(Text));
    }
    for (std::int32_t I = 0; I < N; ++I) Values.push_back(double(Rng() % 10000000) / 1000.0);
    ReadOrder.resize(std::size_t(N));
    std::iota(ReadOrder.begin(), ReadOrder.end(), 1);
    std::shuffle(ReadOrder.begin(), ReadOrder.end(), Rng);

    std::vector<std::int32_t> ByText(static_cast<std::size_t>(N));
    std::iota(ByText.begin(), ByText.end(), 0);
    std::sort(ByText.begin(), ByText.end(),
              [this](std::int32_t A, std::int32_t B) { return Texts[std::size_t(A)] < Texts[std::size_t(B)]; });
    for (const std::int32_t I : ByText) WalkHash = Fold(WalkHash, Keys[std::size_t(I)]);
    for (const std::int64_t RecNo : ReadOrder) ReadHash = Fold(ReadHash, Keys[std::size_t(RecNo - 1)]);
}

// Seconds of each workload of one run, and what the run answered.
struct TTimes {
    double Insert = 0, Walk = 0, Read = 0;
};

struct TAnswer {
    std::int64_t Walked = 0, Read = 0;
    std::uint64_t WalkHash = 0, ReadHash = 0;
};

void CheckAnswer(const char* Side, const TAnswer& A, const TRows& Rows) {
    if (A.Walked != Rows.N || A.WalkHash != Rows.WalkHash)
        Fail(std::string(Side) + ": the walk in NAME order met " + std::to_string(A.Walked) + " rows, or others");
    if (A.Read != Rows.N || A.ReadHash != Rows.ReadHash)
        Fail(std::string(Side) + ": the reads by number answered other rows");
}

void KeepBest(TTimes& Best, const TTimes& Run, int RunNo) {
    if (RunNo == 0) {
        Best = Run;
        return;
    }
    Best.Insert = std::min(Best.Insert, Run.Insert);
    Best.Walk = std::min(Best.Walk, Run.Walk);
    Best.Read = std::min(Best.Read, Run.Read);
}

// ---- the engine ----

// Where a temporary table keeps its rows and pages, after the inserts.
struct TSpillState {
    std::int64_t RAMRows = 0, RAMLimit = 0;
    std::int32_t RAMPageLimit = 0, Pages = 0, FirstFilePage = -1, CachedPages = 0;
    bool RowFile = false, PageFile = false;
};

TSpillState SpillStateOf(TKVRTemporaryTableData& T) {
    TSpillState S;
    S.RAMRows = T.Records().RAMCount();
    S.RAMLimit = T.Records().RAMLimit();
    S.RAMPageLimit = T.Pages()->RAMPageLimit();
    S.Pages = T.Pages()->NextPageNo();
    S.FirstFilePage = T.Pages()->FirstFilePageNo();
    S.CachedPages = T.Pages()->MaxCachedPages();
    S.RowFile = T.Records().HasSpillFile();
    S.PageFile = T.Pages()->HasSpillFile();
    return S;
}

// One run on a new table T of Db: the inserts, the walk and the reads.
TTimes RunEngine(TWorld& W, TKVRDatabaseData& Db, const TRows& Rows, TAnswer& Answer,
                 std::optional<TSpillState>* Spill) {
    TKVRFieldDefs Fields;
    memtemptest::AddField(Fields, "ID", dtLargeInt);
    memtemptest::AddField(Fields, "NAME", dtString, TextSize);
    memtemptest::AddField(Fields, "VAL", dtDouble);
    TKVRIndexDefs Indexes;
    memtemptest::AddIndex(Indexes, "BYID", {"ID"}, true);
    memtemptest::AddIndex(Indexes, "BYNAME", {"NAME"}, false, false, TextSize);
    TTableCursor& C = W.Create(Db, "T", Fields, Indexes);
    TKVRTableData& Table = C.Table();
    const std::int32_t IdNo = C.FieldNo("ID"), NameNo = C.FieldNo("NAME"), ValNo = C.FieldNo("VAL");
    TKVRVariant Id, Name, Val;

    TTimes T;
    T.Insert = bench::TimeOnce([&] {
        for (std::int32_t I = 0; I < Rows.N; ++I) {
            C.Clear();
            Id.SetAsLargeInt(Rows.Keys[std::size_t(I)]);
            Name.SetAsString(Rows.Texts[std::size_t(I)]);
            Val.SetAsDouble(Rows.Values[std::size_t(I)]);
            C.SetFieldValue(Id, IdNo, true);
            C.SetFieldValue(Name, NameNo, true);
            C.SetFieldValue(Val, ValNo, true);
            if (!C.InsertRow()) Fail("the engine refused row " + std::to_string(I));
        }
    });
    if (Table.RecordManager->RecordCount != Rows.N) Fail("the engine holds another number of rows");
    if (Spill) *Spill = SpillStateOf(static_cast<TKVRTemporaryTableData&>(Table));

    C.IndexID = Table.IndexManager->IndexDefs.FindIndexDef("BYNAME")->ObjectID;
    C.BOF = 1;
    C.EOF_ = 0;
    T.Walk = bench::TimeOnce([&] {
        while (Table.GetRecord(C, grmNext) == grrOK) {
            C.GetFieldValue(Id, IdNo, true);
            Answer.WalkHash = Fold(Answer.WalkHash, Id.GetAsLargeInt());
            ++Answer.Walked;
        }
    });

    C.IndexID = -1;
    C.BOF = 0;
    C.EOF_ = 0;
    T.Read = bench::TimeOnce([&] {
        for (const std::int64_t RecNo : Rows.ReadOrder) {
            Table.InternalSetRecNo(C, RecNo);
            if (Table.GetRecord(C, grmCurrent) != grrOK) Fail("the engine found no record " + std::to_string(RecNo));
            C.GetFieldValue(Id, IdNo, true);
            Answer.ReadHash = Fold(Answer.ReadHash, Id.GetAsLargeInt());
            ++Answer.Read;
        }
    });
    return T;
}

// ---- SQLite ----

class TSqlite {
public:
    // FileName ":memory:" or "" (a temporary file); CacheKiB > 0 bounds the page cache.
    TSqlite(const char* FileName, std::int64_t CacheKiB) {
        if (sqlite3_open(FileName, &FDb) != SQLITE_OK) Fail("sqlite3_open");
        Exec("PRAGMA page_size=4096");
        Exec("PRAGMA synchronous=OFF");
        if (CacheKiB > 0) Exec(("PRAGMA cache_size=-" + std::to_string(CacheKiB)).c_str());
        Exec("CREATE TABLE t(id INT PRIMARY KEY, name TEXT, val REAL)");
        Exec("CREATE INDEX tname ON t(name)");
    }
    ~TSqlite() {
        for (sqlite3_stmt* S : FStatements) sqlite3_finalize(S);
        sqlite3_close(FDb);
    }
    TSqlite(const TSqlite&) = delete;
    TSqlite& operator=(const TSqlite&) = delete;

    void Exec(const char* Sql) {
        if (sqlite3_exec(FDb, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(Error(Sql));
    }
    sqlite3_stmt* Prepare(const char* Sql) {
        sqlite3_stmt* S = nullptr;
        if (sqlite3_prepare_v2(FDb, Sql, -1, &S, nullptr) != SQLITE_OK) Fail(Error(Sql));
        FStatements.push_back(S);
        return S;
    }
    // The statement's next row: True for a row, False at its end.
    bool Step(sqlite3_stmt* S) {
        const int Rc = sqlite3_step(S);
        if (Rc != SQLITE_ROW && Rc != SQLITE_DONE) Fail(Error(sqlite3_sql(S)));
        return Rc == SQLITE_ROW;
    }
    std::string Error(const char* Sql) const { return std::string("SQLite: ") + sqlite3_errmsg(FDb) + " in " + Sql; }

private:
    sqlite3* FDb = nullptr;
    std::vector<sqlite3_stmt*> FStatements;
};

// The id of the statement's row, its other two columns read as well.
std::int64_t ReadRow(sqlite3_stmt* S) {
    const std::int64_t Id = sqlite3_column_int64(S, 0);
    if (sqlite3_column_text(S, 1) == nullptr || sqlite3_column_bytes(S, 1) != TextSize) Fail("SQLite lost a name");
    (void)sqlite3_column_double(S, 2);
    return Id;
}

TTimes RunSqlite(const char* FileName, std::int64_t CacheKiB, const TRows& Rows, TAnswer& Answer) {
    TSqlite Db(FileName, CacheKiB);
    sqlite3_stmt* Insert = Db.Prepare("INSERT INTO t(id, name, val) VALUES(?, ?, ?)");
    sqlite3_stmt* Walk = Db.Prepare("SELECT id, name, val FROM t INDEXED BY tname ORDER BY name");
    sqlite3_stmt* Read = Db.Prepare("SELECT id, name, val FROM t WHERE rowid = ?");
    TTimes T;
    T.Insert = bench::TimeOnce([&] {
        Db.Exec("BEGIN");
        for (std::int32_t I = 0; I < Rows.N; ++I) {
            const std::string& Text = Rows.Texts[std::size_t(I)];
            sqlite3_bind_int64(Insert, 1, Rows.Keys[std::size_t(I)]);
            sqlite3_bind_text(Insert, 2, Text.data(), int(Text.size()), SQLITE_STATIC);
            sqlite3_bind_double(Insert, 3, Rows.Values[std::size_t(I)]);
            Db.Step(Insert);
            sqlite3_reset(Insert);
        }
        Db.Exec("COMMIT");
    });
    T.Walk = bench::TimeOnce([&] {
        Db.Exec("BEGIN");
        while (Db.Step(Walk)) {
            Answer.WalkHash = Fold(Answer.WalkHash, ReadRow(Walk));
            ++Answer.Walked;
        }
        sqlite3_reset(Walk);
        Db.Exec("COMMIT");
    });
    T.Read = bench::TimeOnce([&] {
        Db.Exec("BEGIN");
        for (const std::int64_t RecNo : Rows.ReadOrder) {
            sqlite3_bind_int64(Read, 1, RecNo);
            if (!Db.Step(Read)) Fail("SQLite found no rowid " + std::to_string(RecNo));
            Answer.ReadHash = Fold(Answer.ReadHash, ReadRow(Read));
            ++Answer.Read;
            sqlite3_reset(Read);
        }
        Db.Exec("COMMIT");
    });
    return T;
}

// ---- the report ----

// The command line: [the start of the table names to run [the side to run: "engine" or "reference"]].
struct TOptions {
    TOptions(int Argc, char** Argv)
        : Only(Argc > 1 ? Argv[1] : ""), Engine(Argc < 3 || std::string(Argv[2]) == "engine"),
          Reference(Argc < 3 || !Engine) {}

    bool Runs(const char* Name) const { return std::string(Name).compare(0, Only.size(), Only) == 0; }

    std::string Only;
    bool Engine, Reference;
};

enum class TTarget { Memory, TempInRAM, TempSpilling };

void RunTable(TTarget Target, const TRows& Rows, const TOptions& Options, const bench::TSideBySide& Table) {
    TTimes Engine, Sqlite;
    std::optional<TSpillState> Spill;
    for (int Run = 0; Run < Runs; ++Run) {
        if (Options.Engine) {
            std::optional<TFreeMemoryScope> Forced;
            if (Target == TTarget::TempSpilling) Forced.emplace(SpillFreeMemory);
            TWorld W;
            TAnswer A;
            const TTimes T = RunEngine(W, Target == TTarget::Memory ? static_cast<TKVRDatabaseData&>(W.Memory) : W.Temp,
                                       Rows, A, Target == TTarget::Memory ? nullptr : &Spill);
            CheckAnswer("the engine", A, Rows);
            KeepBest(Engine, T, Run);
        }
        if (Options.Reference) {
            TAnswer A;
            const bool OnDisk = Target == TTarget::TempSpilling;
            const TTimes T = RunSqlite(OnDisk ? "" : ":memory:", OnDisk ? SpillCacheKiB : 0, Rows, A);
            CheckAnswer("SQLite", A, Rows);
            KeepBest(Sqlite, T, Run);
        }
    }
    Table.PrintLine("insert (2 indexes)", Engine.Insert, Sqlite.Insert, Rows.N);
    Table.PrintLine("walk in NAME order", Engine.Walk, Sqlite.Walk, Rows.N);
    Table.PrintLine("read by record number", Engine.Read, Sqlite.Read, Rows.N);
    if (Spill) {
        const TSpillState& S = *Spill;
        std::printf("  engine: %lld of %d rows in RAM (limit %lld), row spill file: %s; %d index pages, RAM limit %d, "
                    "first file page %d, page spill file: %s; page cache bound %d\n",
                    static_cast<long long>(S.RAMRows), Rows.N, static_cast<long long>(S.RAMLimit), S.RowFile ? "yes" : "no",
                    S.Pages, S.RAMPageLimit, S.FirstFilePage, S.PageFile ? "yes" : "no", S.CachedPages);
    }
}

std::int32_t RowCount() {
    const char* Text = std::getenv("KVR_BENCH_MEMTEMP_ROWS");
    if (!Text) return 100000;
    char* End = nullptr;
    const long long N = std::strtoll(Text, &End, 10);
    return End != Text && *End == 0 && N >= 1 && N <= 10000000 ? std::int32_t(N) : -1;
}

}  // namespace

int main(int Argc, char** Argv) {
    const TOptions Options(Argc, Argv);
    const std::int32_t N = RowCount();
    if (N < 1) {
        std::fprintf(stderr, "KVR_BENCH_MEMTEMP_ROWS: a row count from 1 to 10000000\n");
        return 2;
    }
    try {
        const TRows Rows(N);
        std::printf("%d rows (ID LargeInt shuffled, NAME 20 letters, VAL Double); unique index on ID, index on NAME; "
                    "best of %d runs\n",
                    N, Runs);
        const std::string Sqlite = std::string("SQLite ") + sqlite3_libversion();
        const bench::TSideBySide Table("engine", "SQLite", "row");
        if (Options.Runs("memory")) {
            Table.PrintHeader("MEMORY: rows in a slot array, index pages in RAM; every insert applied at once",
                              Sqlite + ", \":memory:\", prepared statements, one transaction per workload");
            RunTable(TTarget::Memory, Rows, Options, Table);
        }
        if (Options.Runs("temp-ram")) {
            Table.PrintHeader("TEMP in RAM: the machine's free memory bounds rows and pages in RAM",
                              Sqlite + ", \":memory:\", prepared statements, one transaction per workload");
            RunTable(TTarget::TempInRAM, Rows, Options, Table);
        }
        if (Options.Runs("temp-spill")) {
            Table.PrintHeader("TEMP spilling: created under 4 MiB of free memory; rows and pages past it in spill files",
                              Sqlite + ", temporary file database, cache " + std::to_string(SpillCacheKiB) +
                                  " KiB, synchronous off, one transaction per workload");
            RunTable(TTarget::TempSpilling, Rows, Options, Table);
        }
    } catch (const std::exception& E) {  // EKVRException included
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
    return 0;
}
