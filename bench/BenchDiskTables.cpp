// Disk tables beside SQLite on the same rows: a database file driven through its database and table objects
// as a local cursor drives them (TKVRDiskTableData::InsertRecord, FindKey, GetRecord; the session's
// transactions committed by TKVRDiskDatabaseData::CommitSession), single-user.
//
// Rows: N = 100,000 of ID Integer (a shuffled permutation of 1 .. N, so the key index takes its keys in
// random order), NAME String(20) (20 random lowercase letters, all distinct) and VAL Double. The table: a
// primary-key index on ID and an index on NAME keeping all 20 characters. SQLite: t(id INT PRIMARY KEY,
// name TEXT, val REAL) and an index on name. "INT", not "INTEGER": the key is then an index of its own
// beside the rowid table, as the engine's key index is beside its record pages, so a lookup walks one
// index and then fetches the row on both sides.
//
// Both sides: 4096-byte pages; SQLite's page cache held to the engine's bound (TKVRPageManager's
// MaxCachedPages, read from the open file), the rollback journal (journal_mode DELETE, SQLite's default) in
// every workload. Every workload runs on a new database file in a new folder under /tmp; a run's reads use
// the file its transaction insert wrote, through the connection that wrote it (caches warm on both sides).
//
// Workloads (one op: one row inserted, one commit, one lookup, one scan):
//   insert, one transaction  the N rows: StartTransaction, N inserts, Commit with flush. SQLite
//                            synchronous=FULL: BEGIN, one prepared INSERT N times, COMMIT;
//   commit each, no flush    2,000 rows, each its own transaction committed without flush. SQLite
//                            synchronous=OFF, each INSERT its own (automatic) transaction;
//   commit each, flush       the same with flush. SQLite synchronous=FULL;
//   lookup by key            N lookups of every ID in a shuffled order: the primary-key index current, the ID
//                            set into a key buffer (FindKeyBuffer, FindKeyFieldCount 1), FindKey(soEqual),
//                            then GetRecord(grmCurrent) and the three fields read. SQLite: SELECT id, name,
//                            val FROM t WHERE id = ?, one prepared statement, the N reads in one transaction;
//   range scan on NAME       1,000 scans of 100 rows: the NAME index current, FindKey(soAfterOrEqual) on a
//                            stored NAME, GetRecord(grmCurrent) then 99 GetRecord(grmNext), the three fields
//                            of each row read. SQLite: SELECT id, name, val FROM t WHERE name >= ? ORDER BY
//                            name LIMIT 100, one prepared statement, the scans in one transaction;
//   insert, batch            the N rows outside a transaction in one batch of the cursor (BeginBatch, N
//                            inserts, EndBatch: one commit, without flush). SQLite synchronous=OFF: BEGIN,
//                            the N inserts, COMMIT.
// Each time is the best of three runs. Every run checks both sides against the rows: the row counts, every
// lookup's row and every scan's 100 IDs in NAME order (a hash of each sequence).
//
// Optional arguments, for a profiler: the start of the workload names to run ("insert", "commit", "lookup",
// "range"; the reads run their transaction insert untimed first), then the side ("engine" or "sqlite"); the
// other side prints as 0.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench/BenchSqlite.h"
#include "bench/BenchSupport.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "tests/storage/DiskTableTestSupport.h"  // the session and cursor the disk-table tests write through

namespace {

using disktabletest::TDiskCursor;
using disktabletest::TDiskWorld;

constexpr int Runs = 3;
constexpr std::int32_t RowCount = 100000;
constexpr std::int32_t CommitRows = 2000;
constexpr std::int32_t ScanCount = 1000;
constexpr std::int32_t ScanLength = 100;
constexpr std::int32_t TextSize = 20;

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

std::uint64_t Fold(std::uint64_t Hash, std::uint64_t Value) { return (Hash ^ Value) * 0x100000001B3u; }

// What a read answers for one row, folded into a hash: its ID, its VAL's bits and its NAME's bytes.
std::uint64_t FoldRow(std::uint64_t Hash, std::int64_t Id, double Val, const char* Name, std::size_t NameSize) {
    std::uint64_t Bits;
    std::memcpy(&Bits, &Val, sizeof Bits);
    Hash = Fold(Fold(Hash, std::uint64_t(Id)), Bits);
    for (std::size_t I = 0; I < NameSize; ++I) Hash = Fold(Hash, std::uint8_t(Name[I]));
    return Hash;
}

// ---- the rows ----

struct TRows {
    TRows();

    std::vector<std::int32_t> Ids;    // row I's ID
    std::vector<std::string> Names;   // row I's NAME
    std::vector<double> Vals;         // row I's VAL
    std::vector<std::int32_t> LookupIds;      // 1 .. N, shuffled
    std::vector<std::int32_t> ScanStarts;     // row numbers whose NAME starts a scan
    std::uint64_t LookupHash = 0;     // the rows in LookupIds order
    std::uint64_t ScanHash = 0;       // the rows of every scan, in scan and NAME order
};

TRows::TRows() {
    std::mt19937_64 Rng(20261107);
    Ids.resize(RowCount);
    std::iota(Ids.begin(), Ids.end(), 1);
    std::shuffle(Ids.begin(), Ids.end(), Rng);
    for (std::int32_t I = 0; I < RowCount; ++I) {
        std::string Name(TextSize, 'a');
        for (char& C : Name) C = char('a' + Rng() % 26);
        Names.push_back(std::move(Name));
        Vals.push_back(double(Rng() % 100000000) / 1000.0);
    }
    std::vector<std::int32_t> ByName(RowCount);  // row numbers in NAME order
    std::iota(ByName.begin(), ByName.end(), 0);
    std::sort(ByName.begin(), ByName.end(), [this](std::int32_t A, std::int32_t B) { return Names[A] < Names[B]; });
    // 26^20 names: two equal ones among 100,000 would be a fault of the generator.
    for (std::int32_t I = 1; I < RowCount; ++I)
        if (Names[ByName[I - 1]] == Names[ByName[I]]) Fail("two rows got the same NAME");

    std::vector<std::int32_t> RowOfId(RowCount + 1);
    for (std::int32_t I = 0; I < RowCount; ++I) RowOfId[Ids[I]] = I;
    LookupIds.resize(RowCount);
    std::iota(LookupIds.begin(), LookupIds.end(), 1);
    std::shuffle(LookupIds.begin(), LookupIds.end(), Rng);
    for (const std::int32_t Id : LookupIds) {
        const std::int32_t R = RowOfId[Id];
        LookupHash = FoldRow(LookupHash, Id, Vals[R], Names[R].data(), Names[R].size());
    }
    for (std::int32_t S = 0; S < ScanCount; ++S) {
        const std::int32_t Rank = std::int32_t(Rng() % std::uint64_t(RowCount - ScanLength + 1));
        ScanStarts.push_back(ByName[Rank]);
        for (std::int32_t K = 0; K < ScanLength; ++K) {
            const std::int32_t R = ByName[Rank + K];
            ScanHash = FoldRow(ScanHash, Ids[R], Vals[R], Names[R].data(), Names[R].size());
        }
    }
}

// ---- files ----

// A new folder under /tmp for one run's files; removed with everything in it when it goes.
struct TScratchFolder : bench::TRunFolder {
    TScratchFolder() : bench::TRunFolder("kvrdisktables") {}
};

// ---- times ----

enum TWorkload { wInsert, wCommitNoFlush, wCommitFlush, wLookup, wScan, wBatch, WorkloadCount };

struct TWorkloadInfo {
    const char* Name;
    std::int64_t Ops;
};

constexpr TWorkloadInfo Workloads[WorkloadCount] = {
    {"insert, one transaction", RowCount}, {"commit each, no flush", CommitRows}, {"commit each, flush", CommitRows},
    {"lookup by key", RowCount},           {"range scan on NAME", ScanCount},      {"insert, batch", RowCount},
};

// Which workloads and sides run (see the optional arguments above).
struct TSelection {
    std::string Only;
    bool Engine = true, Sqlite = true;

    bool Runs(TWorkload W) const { return std::string(Workloads[W].Name).rfind(Only, 0) == 0; }
    bool RunsAny(std::initializer_list<TWorkload> List) const {
        return std::any_of(List.begin(), List.end(), [this](TWorkload W) { return Runs(W); });
    }
};

// The best time of each workload so far; a workload not run stays 0. FileBytes: the size of the file the
// transaction insert wrote.
struct TBest {
    double Seconds[WorkloadCount] = {};
    bool Seen[WorkloadCount] = {};
    std::uintmax_t FileBytes = 0;

    void Keep(TWorkload W, double S) {
        Seconds[W] = Seen[W] ? std::min(Seconds[W], S) : S;
        Seen[W] = true;
    }
};

// ---- the engine ----

// A new database file with the table T open on a cursor of its session.
class TEngineFile {
public:
    explicit TEngineFile(const std::string& FileName) : World(FileName) {
        TKVRFieldDefs Fields;
        disktabletest::AddField(Fields, "ID", dtInteger);
        disktabletest::AddField(Fields, "NAME", dtString, TextSize);
        disktabletest::AddField(Fields, "VAL", dtDouble);
        TKVRIndexDefs Indexes;
        disktabletest::AddIndex(Indexes, "PK", {"ID"}, true, true);
        disktabletest::AddIndex(Indexes, "BYNAME", {"NAME"}, false, false, TextSize);
        Cursor = &World.Create("T", Fields, Indexes);
        IdNo = Cursor->FieldNo("ID");
        NameNo = Cursor->FieldNo("NAME");
        ValNo = Cursor->FieldNo("VAL");
    }

    TDiskCursor& C() { return *Cursor; }
    TKVRDiskTableData& Table() { return Cursor->Table(); }
    std::int32_t CacheBound() const { return World.Database->DiskPageManager()->MaxCachedPages(); }

    // Inserts row R through the cursor's record.
    void Insert(const TRows& Rows, std::int32_t R) {
        Cursor->Clear();
        FId.SetAsInteger(Rows.Ids[R]);
        FName.SetAsString(Rows.Names[R]);
        FVal.SetAsDouble(Rows.Vals[R]);
        Cursor->SetFieldValue(FId, IdNo, true);
        Cursor->SetFieldValue(FName, NameNo, true);
        Cursor->SetFieldValue(FVal, ValNo, true);
        if (!Cursor->InsertRow()) Fail("the engine refused row " + std::to_string(R));
    }
    // The cursor's record read into Hash.
    std::uint64_t FoldCurrent(std::uint64_t Hash) {
        Cursor->GetFieldValue(FId, IdNo, true);
        Cursor->GetFieldValue(FName, NameNo, true);
        Cursor->GetFieldValue(FVal, ValNo, true);
        const std::string Name = FName.GetAsString();
        return FoldRow(Hash, FId.GetAsInteger(), FVal.GetAsDouble(), Name.data(), Name.size());
    }
    void CheckCount(std::int64_t Expected) {
        if (Table().GetRecordCount(*Cursor) != Expected) Fail("the engine holds another number of rows");
    }

    TDiskWorld World;
    std::int32_t IdNo, NameNo, ValNo;

private:
    TDiskCursor* Cursor;
    TKVRVariant FId, FName, FVal;
};

// A key buffer of the cursor made current for FindKey over the first column of the cursor's index.
class TFindKey {
public:
    TFindKey(TDiskCursor& C, const char* IndexName) : FCursor(C), FKey(std::size_t(C.KeyBufferSize)) {
        C.SetIndexName(IndexName);
        C.InitKeyBuffer(FKey.data());
        C.FindKeyBuffer = FKey.data();
        C.FindKeyFieldCount = 1;
    }
    ~TFindKey() {
        FCursor.FindKeyBuffer = nullptr;
        FCursor.FindKeyFieldCount = 0;
        FCursor.SetIndexName("");
    }
    TFindKey(const TFindKey&) = delete;
    TFindKey& operator=(const TFindKey&) = delete;

    // The first record at or after (or equal to) Value becomes current and is read; False when none is.
    bool Find(std::int32_t FieldNo, const TKVRVariant& Value, TKVRScanOperator Op) {
        FCursor.SetFieldValue(Value, FieldNo, true, FKey.data());
        return FCursor.Table().FindKey(FCursor, Op) && FCursor.Step(grmCurrent);
    }

private:
    TDiskCursor& FCursor;
    std::vector<std::uint8_t> FKey;
};

// One run of the selected workloads on the engine's side.
void RunEngine(const TRows& Rows, const TSelection& Sel, TBest& Best, std::int32_t& CacheBound) {
    const TScratchFolder Folder;
    if (Sel.RunsAny({wInsert, wLookup, wScan})) {
        TEngineFile F(Folder.File("insert.kvr"));
        CacheBound = F.CacheBound();
        const double Insert = bench::TimeOnce([&] {
            F.World.Session.StartTransaction();
            for (std::int32_t R = 0; R < RowCount; ++R) F.Insert(Rows, R);
            F.World.Session.Commit(true);
        });
        if (Sel.Runs(wInsert)) Best.Keep(wInsert, Insert);
        F.CheckCount(RowCount);
        Best.FileBytes = std::filesystem::file_size(Folder.File("insert.kvr"));
        if (Sel.Runs(wLookup)) {
            TFindKey Key(F.C(), "PK");
            TKVRVariant Id;
            std::uint64_t Hash = 0;
            Best.Keep(wLookup, bench::TimeOnce([&] {
                          for (const std::int32_t LookupId : Rows.LookupIds) {
                              Id.SetAsInteger(LookupId);
                              if (!Key.Find(F.IdNo, Id, soEqual)) Fail("the engine found no ID " + std::to_string(LookupId));
                              Hash = F.FoldCurrent(Hash);
                          }
                      }));
            if (Hash != Rows.LookupHash) Fail("the engine's lookups answered other rows");
        }
        if (Sel.Runs(wScan)) {
            TFindKey Key(F.C(), "BYNAME");
            TKVRVariant Name;
            std::uint64_t Hash = 0;
            Best.Keep(wScan, bench::TimeOnce([&] {
                          for (const std::int32_t Start : Rows.ScanStarts) {
                              Name.SetAsString(Rows.Names[Start]);
                              bool More = Key.Find(F.NameNo, Name, soAfterOrEqual);
                              for (std::int32_t K = 0; K < ScanLength; ++K) {
                                  if (!More) Fail("an engine scan ended after " + std::to_string(K) + " rows");
                                  Hash = F.FoldCurrent(Hash);
                                  if (K + 1 < ScanLength) More = F.C().Step(grmNext);
                              }
                          }
                      }));
            if (Hash != Rows.ScanHash) Fail("the engine's scans answered other rows");
        }
    }
    for (const TWorkload W : {wCommitNoFlush, wCommitFlush}) {
        if (!Sel.Runs(W)) continue;
        TEngineFile F(Folder.File(W == wCommitFlush ? "flush.kvr" : "noflush.kvr"));
        Best.Keep(W, bench::TimeOnce([&] {
                      for (std::int32_t R = 0; R < CommitRows; ++R) {
                          F.World.Session.StartTransaction();
                          F.Insert(Rows, R);
                          F.World.Session.Commit(W == wCommitFlush);
                      }
                  }));
        F.CheckCount(CommitRows);
    }
    if (Sel.Runs(wBatch)) {
        TEngineFile F(Folder.File("batch.kvr"));
        Best.Keep(wBatch, bench::TimeOnce([&] {
                      F.Table().BeginBatch(F.C());
                      for (std::int32_t R = 0; R < RowCount; ++R) F.Insert(Rows, R);
                      F.Table().EndBatch(F.C());
                  }));
        F.CheckCount(RowCount);
    }
}

// ---- SQLite ----

// A new SQLite database file with the table t and its name index.
class TSqliteFile : public bench::TSqliteConnection {
public:
    TSqliteFile(const std::string& FileName, bool Full, std::int32_t CachePages)
        : TSqliteConnection(FileName, Full, "DELETE") {
        Exec(("PRAGMA cache_size=" + std::to_string(CachePages)).c_str());
        Exec("CREATE TABLE t(id INT PRIMARY KEY, name TEXT, val REAL)");
        Exec("CREATE INDEX tname ON t(name)");
        Insert = Prepare("INSERT INTO t(id, name, val) VALUES(?, ?, ?)");
    }
    void InsertRow(const TRows& Rows, std::int32_t R) {
        sqlite3_bind_int(Insert, 1, Rows.Ids[R]);
        sqlite3_bind_text(Insert, 2, Rows.Names[R].data(), TextSize, SQLITE_STATIC);
        sqlite3_bind_double(Insert, 3, Rows.Vals[R]);
        Row(Insert);
        sqlite3_reset(Insert);
    }
    void CheckCount(std::int64_t Expected) {
        sqlite3_stmt* Count = Prepare("SELECT count(*) FROM t");
        if (!Row(Count) || sqlite3_column_int64(Count, 0) != Expected) Fail("SQLite holds another number of rows");
        sqlite3_reset(Count);
    }

    sqlite3_stmt* Insert;
};

// The row S stands on (id, name, val) folded into Hash.
std::uint64_t FoldSqliteRow(std::uint64_t Hash, sqlite3_stmt* S) {
    const char* Name = reinterpret_cast<const char*>(sqlite3_column_text(S, 1));
    return FoldRow(Hash, sqlite3_column_int64(S, 0), sqlite3_column_double(S, 2), Name,
                   std::size_t(sqlite3_column_bytes(S, 1)));
}

void RunSqlite(const TRows& Rows, const TSelection& Sel, std::int32_t CachePages, TBest& Best) {
    const TScratchFolder Folder;
    if (Sel.RunsAny({wInsert, wLookup, wScan})) {
        TSqliteFile F(Folder.File("insert.db"), true, CachePages);
        const double Insert = bench::TimeOnce([&] {
            F.Exec("BEGIN");
            for (std::int32_t R = 0; R < RowCount; ++R) F.InsertRow(Rows, R);
            F.Exec("COMMIT");
        });
        if (Sel.Runs(wInsert)) Best.Keep(wInsert, Insert);
        F.CheckCount(RowCount);
        Best.FileBytes = std::filesystem::file_size(Folder.File("insert.db"));
        if (Sel.Runs(wLookup)) {
            sqlite3_stmt* Find = F.Prepare("SELECT id, name, val FROM t WHERE id = ?");
            std::uint64_t Hash = 0;
            Best.Keep(wLookup, bench::TimeOnce([&] {
                          F.Exec("BEGIN");
                          for (const std::int32_t LookupId : Rows.LookupIds) {
                              sqlite3_bind_int(Find, 1, LookupId);
                              if (!F.Row(Find)) Fail("SQLite found no ID " + std::to_string(LookupId));
                              Hash = FoldSqliteRow(Hash, Find);
                              sqlite3_reset(Find);
                          }
                          F.Exec("COMMIT");
                      }));
            if (Hash != Rows.LookupHash) Fail("SQLite's lookups answered other rows");
        }
        if (Sel.Runs(wScan)) {
            sqlite3_stmt* Scan = F.Prepare("SELECT id, name, val FROM t WHERE name >= ? ORDER BY name LIMIT 100");
            std::uint64_t Hash = 0;
            std::int64_t Seen = 0;
            Best.Keep(wScan, bench::TimeOnce([&] {
                          F.Exec("BEGIN");
                          for (const std::int32_t Start : Rows.ScanStarts) {
                              sqlite3_bind_text(Scan, 1, Rows.Names[Start].data(), TextSize, SQLITE_STATIC);
                              while (F.Row(Scan)) {
                                  Hash = FoldSqliteRow(Hash, Scan);
                                  ++Seen;
                              }
                              sqlite3_reset(Scan);
                          }
                          F.Exec("COMMIT");
                      }));
            if (Hash != Rows.ScanHash || Seen != std::int64_t(ScanCount) * ScanLength)
                Fail("SQLite's scans answered other rows");
        }
    }
    for (const TWorkload W : {wCommitNoFlush, wCommitFlush}) {
        if (!Sel.Runs(W)) continue;
        TSqliteFile F(Folder.File(W == wCommitFlush ? "flush.db" : "noflush.db"), W == wCommitFlush, CachePages);
        Best.Keep(W, bench::TimeOnce([&] {
                      for (std::int32_t R = 0; R < CommitRows; ++R) F.InsertRow(Rows, R);
                  }));
        F.CheckCount(CommitRows);
    }
    if (Sel.Runs(wBatch)) {
        TSqliteFile F(Folder.File("batch.db"), false, CachePages);
        Best.Keep(wBatch, bench::TimeOnce([&] {
                      F.Exec("BEGIN");
                      for (std::int32_t R = 0; R < RowCount; ++R) F.InsertRow(Rows, R);
                      F.Exec("COMMIT");
                  }));
        F.CheckCount(RowCount);
    }
}

}  // namespace

int main(int Argc, char** Argv) {
    TSelection Sel;
    if (Argc > 1) Sel.Only = Argv[1];
    if (Argc > 2) {
        Sel.Engine = std::string(Argv[2]) == "engine";
        Sel.Sqlite = !Sel.Engine;
    }
    try {
        const TRows Rows;
        // SQLite's cache is held to the engine's bound, which follows the machine's free memory: the engine's
        // side reports it; a run of SQLite alone opens a file to read it.
        std::int32_t CacheBound = 0;
        {
            const TScratchFolder Folder;
            CacheBound = TEngineFile(Folder.File("probe.kvr")).CacheBound();
        }
        TBest Engine, Sqlite;
        for (int Run = 0; Run < Runs; ++Run) {
            if (Sel.Engine) RunEngine(Rows, Sel, Engine, CacheBound);
            if (Sel.Sqlite) RunSqlite(Rows, Sel, CacheBound, Sqlite);
        }
        std::printf("%d rows (ID Integer shuffled, NAME 20 letters, VAL Double); primary key on ID, index on NAME; "
                    "best of %d runs; machine: %ld processors\n",
                    RowCount, Runs, ::sysconf(_SC_NPROCESSORS_ONLN));
        const bench::TSideBySide Table("engine", "SQLite");
        Table.PrintHeader(
            "disk database file, single-user session, page cache bound " + std::to_string(CacheBound) +
                " pages of 4096 bytes; flush = every commit durable before it returns",
            std::string("SQLite ") + sqlite3_libversion() + ", journal_mode=DELETE, page_size 4096, cache_size " +
                std::to_string(CacheBound) + " pages; FULL where the engine flushes, OFF where it does not");
        for (int W = 0; W < WorkloadCount; ++W) {
            if (!Engine.Seen[W] && !Sqlite.Seen[W]) continue;
            Table.PrintLine(Workloads[W].Name, Engine.Seconds[W], Sqlite.Seconds[W], Workloads[W].Ops);
        }
        std::printf("op: one row inserted (insert), one commit of one row (commit each), one lookup (lookup), one scan "
                    "of %d rows (range scan)\n",
                    ScanLength);
        if (Engine.FileBytes || Sqlite.FileBytes)
            std::printf("file after the transaction insert: engine %.2f MiB, SQLite %.2f MiB\n",
                        double(Engine.FileBytes) / 1048576.0, double(Sqlite.FileBytes) / 1048576.0);
    } catch (const std::exception& E) {  // EKVRException included
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
    return 0;
}
