// Whole-table transfers beside SQLite on the same rows: TKVRTable::ImportTable from a "MEMORY" table into a
// table of a disk file, and TKVRTable::CopyTable from that file into another one.
//
// Rows: N (the row count argument, 20,000 when not given) of ID Integer (1 .. N, appended in that order), NAME
// String(20) (20 random lowercase letters), VAL Float, D Date (a random day of 1990 .. 2029) and MEMO Memo
// (on every eighth row a text of 100 .. 599 random lowercase letters, NULL on the others); the primary key on
// ID. SQLite: t(id INT PRIMARY KEY, name TEXT, val REAL, d INTEGER, memo TEXT), d the date's day number
// (0001-01-01 is day 1, the engine's native date), memo NULL where the engine's is.
//
// Workloads (the clock covers the making of the destination table and the copy of every row):
//   import   the engine: a "MEMORY" table (made and filled before, untimed) imported by ImportTable into the
//            table T of a new single-user disk file, which ImportTable makes from the source's definitions
//            (the primary key included). SQLite: the rows in an attached in-memory database; BEGIN, CREATE
//            TABLE, INSERT INTO t SELECT * FROM the in-memory table, COMMIT.
//   copy     the engine: CopyTable of that T (its file still open, its cache warm) under the same name into a
//            second new file given as DestFileName (an empty database file made before, untimed); CopyTable
//            opens it, makes T there (the indexes included) and copies the rows. SQLite: the connection of
//            the first file attaches the second (empty) one before the clock starts; BEGIN, CREATE TABLE,
//            INSERT INTO it SELECT * FROM the first file's t, COMMIT.
// Durability, printed in the header: the engine inserts every record in a commit of its own (the record copy
// posts outside a transaction, as it is designed to), each through its rollback journal and the file's
// header, none flushed to the disk (no fsync). SQLite's lines run the whole copy in one transaction
// with journal_mode=DELETE and synchronous=OFF (no fsync either). The second line of each workload is SQLite
// with the engine's commit granularity: one autocommitted INSERT ... SELECT ... WHERE id = ? per row, with
// journal_mode=PERSIST (its journal stays between commits, as the engine's does) and synchronous=OFF, into a
// table of a file of its own made before the clock starts.
// Both sides: 4096-byte pages, SQLite's page cache held to the engine's page cache bound, every run on new
// files in a new folder under /tmp; the times are wall-clock, the best of three runs, the engine first.
// Arguments (any order, all optional): the row count; "engine" or "sqlite" to run one side only (for a
// profile of it; its times then print beside zeros).
// Checks: after each workload (untimed) each side reads its destination table whole and folds every row into a
// checksum (the sum of a hash per row over all five columns); the row counts and checksums of both sides must
// equal those of the rows they were given, and ImportTable and CopyTable must report success with an empty
// log, or the program stops with a message and exit code 1.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSqlite.h"
#include "bench/BenchSupport.h"
#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRMain.h"
#include "engine/components/KVRTable.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "host/HostComponent.h"
#include "host/HostDateTime.h"
#include "host/HostField.h"

namespace {

constexpr int Runs = 3;
constexpr std::int32_t DefaultRowCount = 20000;
constexpr std::size_t TextSize = 20;
constexpr std::int32_t MemoEvery = 8;
const std::string SourceTable = "BENCH_COPY_SOURCE";
const std::string TableName = "T";

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

// ---- checksums ----

using bench::Check;
using bench::Mix;
using bench::TextHash;
using bench::TSum;

// One row's hash; a checksum is the sum of its rows' hashes, whatever order they were read in. A NULL memo
// (Memo null) hashes apart from an empty one.
std::uint64_t RowHash(std::int64_t Id, const char* Name, std::size_t NameSize, double Val, std::int64_t Day,
                      const char* Memo, std::size_t MemoSize) {
    std::uint64_t Bits = 0;
    std::memcpy(&Bits, &Val, sizeof Bits);
    const std::uint64_t MemoPart = Memo ? TextHash(0x9e3779b97f4a7c15ULL, Memo, MemoSize) : 0x2545f4914f6cdd1dULL;
    return Mix(TextHash(Mix(std::uint64_t(Id)), Name, NameSize) ^ Bits) + Mix(std::uint64_t(Day) ^ 0x5bd1e995ULL) +
           Mix(MemoPart);
}

// ---- the rows ----

struct TRows {
    explicit TRows(std::int32_t ACount);

    std::size_t At(std::int32_t Id) const { return std::size_t(Id - 1); }
    const char* Name(std::int32_t Id) const { return Names.data() + At(Id) * (TextSize + 1); }
    bool HasMemo(std::int32_t Id) const { return Id % MemoEvery == 0; }

    std::int32_t Count;
    std::vector<char> Names;         // ID's NAME at (ID - 1) * 21, zero-terminated
    std::vector<double> Vals;        // by ID - 1
    std::vector<std::int32_t> Days;  // by ID - 1, native day numbers
    std::vector<std::string> Memos;  // by ID - 1; empty where the row's MEMO is NULL
    TSum All;                        // the checksum of every row
    std::int64_t MemoBytes = 0;
};

TRows::TRows(std::int32_t ACount) : Count(ACount) {
    std::mt19937_64 Rng(20261214);
    const std::size_t N = std::size_t(Count);
    const std::int32_t FirstDay = host::DateTimeToNativeDate(host::EncodeDate(1990, 1, 1));
    const std::int32_t DayCount = host::DateTimeToNativeDate(host::EncodeDate(2030, 1, 1)) - FirstDay;
    Names.assign(N * (TextSize + 1), '\0');
    Vals.resize(N);
    Days.resize(N);
    Memos.resize(N);
    for (std::int32_t Id = 1; Id <= Count; ++Id) {
        const std::size_t R = At(Id);
        char* P = Names.data() + R * (TextSize + 1);
        for (std::size_t I = 0; I < TextSize; ++I) P[I] = char('a' + Rng() % 26);
        Vals[R] = double(Rng() % 100000000) / 1000.0;
        Days[R] = FirstDay + std::int32_t(Rng() % std::uint64_t(DayCount));
        if (HasMemo(Id)) {
            Memos[R].resize(100 + Rng() % 500);
            for (char& C : Memos[R]) C = char('a' + Rng() % 26);
            MemoBytes += std::int64_t(Memos[R].size());
        }
        All.Add(RowHash(Id, Name(Id), TextSize, Vals[R], Days[R], HasMemo(Id) ? Memos[R].data() : nullptr,
                        Memos[R].size()));
    }
}

// The times of one run, and the best of several.
struct TTimes {
    double Import = 0, Copy = 0, ImportPerRow = 0, CopyPerRow = 0;

    void Keep(const TTimes& T, bool First) {
        const auto Best = [First](double& Kept, double Now) { Kept = First ? Now : std::min(Kept, Now); };
        Best(Import, T.Import);
        Best(Copy, T.Copy);
        Best(ImportPerRow, T.ImportPerRow);
        Best(CopyPerRow, T.CopyPerRow);
    }
};

// ---- the engine ----

// A database component on FileName under DatabaseName, silent (no wait form), made and opened.
host::TComponentPtr<TKVRDatabase> NewDatabase(const std::string& DatabaseName, const std::string& FileName,
                                              bool Create, bool Open) {
    host::TComponentPtr<TKVRDatabase> Db = host::CreateOwnerless<TKVRDatabase>(nullptr);
    Db->SetName("Db" + DatabaseName);
    Db->SetDatabaseName(DatabaseName);
    Db->SetDatabaseFileName(FileName);
    Db->SetSilentMode(true);
    if (Create) Db->CreateDatabase();
    if (Open) Db->Open();
    return Db;
}

host::TComponentPtr<TKVRTable> NewTable(const std::string& DatabaseName, const std::string& Table) {
    host::TComponentPtr<TKVRTable> T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetDatabaseName(DatabaseName);
    T->SetTableName(Table);
    return T;
}

// The five fields of an open table of the rows.
struct TRowFields {
    explicit TRowFields(TKVRTable& T)
        : Id(T.FieldByName("ID")), Name(T.FieldByName("NAME")), Val(T.FieldByName("VAL")), Day(T.FieldByName("D")),
          Memo(T.FieldByName("MEMO")) {}

    host::TField& Id;
    host::TField& Name;
    host::TField& Val;
    host::TField& Day;
    host::TField& Memo;
};

// Every row of the closed table Table of DatabaseName, read through a TKVRTable; the table is left closed.
TSum ReadTable(const std::string& DatabaseName, const std::string& Table) {
    host::TComponentPtr<TKVRTable> T = NewTable(DatabaseName, Table);
    T->Open();
    const TRowFields F(*T);
    TSum Sum;
    for (T->First(); !T->Eof(); T->Next()) {
        const std::string N = F.Name.GetAsString();
        const bool HasMemo = !F.Memo.IsNull();
        const std::string M = HasMemo ? F.Memo.GetAsString() : std::string();
        Sum.Add(RowHash(F.Id.GetAsInteger(), N.data(), N.size(), F.Val.GetAsFloat(),
                        host::DateTimeToNativeDate(F.Day.GetAsDateTime()), HasMemo ? M.data() : nullptr, M.size()));
    }
    T->Close();
    return Sum;
}

// The "MEMORY" table the imports read, made and filled once; dropped when it goes.
class TMemorySource {
public:
    explicit TMemorySource(const TRows& Rows) : FTable(NewTable("MEMORY", SourceTable)) {
        FTable->FieldDefs().Add("ID", host::ftInteger, 0, true);
        FTable->FieldDefs().Add("NAME", host::ftString, std::int32_t(TextSize));
        FTable->FieldDefs().Add("VAL", host::ftFloat);
        FTable->FieldDefs().Add("D", host::ftDate);
        FTable->FieldDefs().Add("MEMO", host::ftMemo);
        FTable->IndexDefs().Add("PK", "ID", host::ixPrimary | host::ixUnique);
        FTable->CreateTable();
        FTable->Open();
        const TRowFields F(*FTable);
        for (std::int32_t I = 1; I <= Rows.Count; ++I) {
            const std::size_t R = Rows.At(I);
            FTable->Append();
            F.Id.SetAsInteger(I);
            F.Name.SetAsString(Rows.Name(I));
            F.Val.SetAsFloat(Rows.Vals[R]);
            F.Day.SetAsDateTime(host::NativeDateToDateTime(Rows.Days[R]));
            if (Rows.HasMemo(I)) F.Memo.SetAsString(Rows.Memos[R]);
            FTable->Post();
        }
        FTable->First();
    }
    ~TMemorySource() {
        try {
            FTable->Close();
            FTable->DeleteTable();
        } catch (...) {
        }
    }
    TMemorySource(const TMemorySource&) = delete;
    TMemorySource& operator=(const TMemorySource&) = delete;

    TKVRTable& Table() { return *FTable; }

private:
    host::TComponentPtr<TKVRTable> FTable;
};

// One engine run: the import into a new file, then the copy of its table into another new file.
TTimes RunEngine(const bench::TRunFolder& Folder, TMemorySource& Source, TSum& Imported, TSum& Copied) {
    TTimes T;
    const std::string CopyFile = Folder.File("copy.kvr");
    host::TComponentPtr<TKVRDatabase> Db = NewDatabase("BENCHIMPORT", Folder.File("import.kvr"), true, true);
    host::TComponentPtr<TKVRTable> Dest = NewTable("BENCHIMPORT", TableName);
    std::string Log;
    bool Done = false;
    T.Import = bench::TimeOnce([&] { Done = Dest->ImportTable(Source.Table(), Log); });
    if (!Done || !Log.empty()) Fail("ImportTable failed: " + Log);
    Imported = ReadTable("BENCHIMPORT", TableName);

    NewDatabase("BENCHMADE", CopyFile, true, false);  // the empty file CopyTable opens
    bool Continue = true;
    T.Copy = bench::TimeOnce([&] { Done = Dest->CopyTable(TableName, Log, Continue, CopyFile); });
    if (!Done || !Continue || !Log.empty()) Fail("CopyTable failed: " + Log);
    host::TComponentPtr<TKVRDatabase> CopyDb = NewDatabase("BENCHCOPY", CopyFile, false, true);
    Copied = ReadTable("BENCHCOPY", TableName);
    return T;
}

std::int32_t EngineCacheBound(const bench::TRunFolder& Folder) {
    host::TComponentPtr<TKVRDatabase> Db = NewDatabase("BENCHPROBE", Folder.File("probe.kvr"), true, true);
    return dynamic_cast<TKVRDiskDatabaseData&>(*Db->Handle()->DatabaseData()).DiskPageManager()->MaxCachedPages();
}

// ---- SQLite ----

const char* const Columns = "(id INT PRIMARY KEY, name TEXT, val REAL, d INTEGER, memo TEXT)";

// The import's file as main; the rows in the attached in-memory database src; the copies attached as they
// are made.
class TSqlite {
public:
    TSqlite(const bench::TRunFolder& Folder, const TRows& Rows, std::int32_t CacheBound)
        : FFolder(Folder), FCacheBound(CacheBound), FDb(Folder.File("import.db"), false, "DELETE") {
        FDb.Exec(("PRAGMA cache_size=" + std::to_string(CacheBound)).c_str());
        FDb.Exec("ATTACH ':memory:' AS src");
        FDb.Exec((std::string("CREATE TABLE src.t") + Columns).c_str());
        sqlite3_stmt* Insert = FDb.Prepare("INSERT INTO src.t VALUES (?, ?, ?, ?, ?)");
        FDb.Exec("BEGIN");
        for (std::int32_t Id = 1; Id <= Rows.Count; ++Id) {
            const std::size_t R = Rows.At(Id);
            sqlite3_bind_int(Insert, 1, Id);
            sqlite3_bind_text(Insert, 2, Rows.Name(Id), int(TextSize), SQLITE_STATIC);
            sqlite3_bind_double(Insert, 3, Rows.Vals[R]);
            sqlite3_bind_int(Insert, 4, Rows.Days[R]);
            if (Rows.HasMemo(Id))
                sqlite3_bind_text(Insert, 5, Rows.Memos[R].data(), int(Rows.Memos[R].size()), SQLITE_STATIC);
            else
                sqlite3_bind_null(Insert, 5);
            FDb.Row(Insert);
            sqlite3_reset(Insert);
        }
        FDb.Exec("COMMIT");
    }

    // The whole table from src into main in one transaction.
    void Import() {
        FDb.Exec("BEGIN");
        FDb.Exec((std::string("CREATE TABLE main.t") + Columns).c_str());
        FDb.Exec("INSERT INTO main.t SELECT * FROM src.t");
        FDb.Exec("COMMIT");
    }

    // The whole table from main into the new file attached as Schema in one transaction.
    void Copy(const std::string& Schema) {
        FDb.Exec("BEGIN");
        FDb.Exec(("CREATE TABLE " + Schema + ".t" + Columns).c_str());
        FDb.Exec(("INSERT INTO " + Schema + ".t SELECT * FROM main.t").c_str());
        FDb.Exec("COMMIT");
    }

    // Row by row, each row its own autocommitted INSERT ... SELECT from From into Schema (made before).
    std::int64_t PerRow(const std::string& From, const std::string& Schema, std::int32_t Count) {
        sqlite3_stmt* S =
            FDb.Prepare(("INSERT INTO " + Schema + ".t SELECT * FROM " + From + ".t WHERE id = ?").c_str());
        std::int64_t Inserted = 0;
        for (std::int32_t Id = 1; Id <= Count; ++Id) {
            sqlite3_bind_int(S, 1, Id);
            FDb.Row(S);
            Inserted += sqlite3_changes(FDb.Db());
            sqlite3_reset(S);
        }
        return Inserted;
    }

    // Attaches the new file Name as Schema, 4096-byte pages, the given journal mode, no syncs.
    void Attach(const std::string& Name, const std::string& Schema, const std::string& JournalMode, bool MakeTable) {
        FDb.Exec(("ATTACH '" + FFolder.File(Name) + "' AS " + Schema).c_str());
        FDb.Exec(("PRAGMA " + Schema + ".page_size=4096").c_str());
        FDb.Exec(("PRAGMA " + Schema + ".journal_mode=" + JournalMode).c_str());
        FDb.Exec(("PRAGMA " + Schema + ".synchronous=OFF").c_str());
        FDb.Exec(("PRAGMA " + Schema + ".cache_size=" + std::to_string(FCacheBound)).c_str());
        if (MakeTable) FDb.Exec(("CREATE TABLE " + Schema + ".t" + Columns).c_str());
    }

    TSum Read(const std::string& Schema) {
        sqlite3_stmt* S = FDb.Prepare(("SELECT id, name, val, d, memo FROM " + Schema + ".t").c_str());
        TSum Sum;
        while (FDb.Row(S)) {
            const char* Name = reinterpret_cast<const char*>(sqlite3_column_text(S, 1));
            const std::size_t NameSize = std::size_t(sqlite3_column_bytes(S, 1));
            const bool HasMemo = sqlite3_column_type(S, 4) != SQLITE_NULL;
            const char* Memo = HasMemo ? reinterpret_cast<const char*>(sqlite3_column_text(S, 4)) : nullptr;
            Sum.Add(RowHash(sqlite3_column_int(S, 0), Name, NameSize, sqlite3_column_double(S, 2),
                            sqlite3_column_int(S, 3), Memo, std::size_t(sqlite3_column_bytes(S, 4))));
        }
        sqlite3_reset(S);
        return Sum;
    }

private:
    const bench::TRunFolder& FFolder;
    std::int32_t FCacheBound;
    bench::TSqliteConnection FDb;
};

// One SQLite run: the import, the copy, and both row by row into files of their own.
TTimes RunSqlite(const bench::TRunFolder& Folder, const TRows& Rows, std::int32_t CacheBound, TSum& Imported,
                 TSum& Copied) {
    TTimes T;
    TSqlite S(Folder, Rows, CacheBound);
    T.Import = bench::TimeOnce([&] { S.Import(); });
    Imported = S.Read("main");
    S.Attach("copy.db", "dst", "DELETE", false);
    T.Copy = bench::TimeOnce([&] { S.Copy("dst"); });
    Copied = S.Read("dst");

    std::int64_t Inserted = 0;
    S.Attach("import-rows.db", "irows", "PERSIST", true);
    T.ImportPerRow = bench::TimeOnce([&] { Inserted = S.PerRow("src", "irows", Rows.Count); });
    if (Inserted != Rows.Count || S.Read("irows") != Rows.All) Fail("SQLite's row-by-row import differs");
    S.Attach("copy-rows.db", "crows", "PERSIST", true);
    T.CopyPerRow = bench::TimeOnce([&] { Inserted = S.PerRow("main", "crows", Rows.Count); });
    if (Inserted != Rows.Count || S.Read("crows") != Rows.All) Fail("SQLite's row-by-row copy differs");
    return T;
}

int Run(int Argc, char** Argv) {
    std::int32_t Count = DefaultRowCount;
    bool DoEngine = true, DoSqlite = true;
    for (int I = 1; I < Argc; ++I) {
        const std::string A = Argv[I];
        if (A == "engine")
            DoSqlite = false;
        else if (A == "sqlite")
            DoEngine = false;
        else
            Count = std::max(1, std::atoi(A.c_str()));
    }
    if (!DoEngine && !DoSqlite) Fail("\"engine\" and \"sqlite\" exclude each other");
    const TRows Rows(Count);
    std::int32_t CacheBound = 0;
    {
        const bench::TRunFolder Folder("kvrtablecopy");
        CacheBound = EngineCacheBound(Folder);
    }
    TMemorySource Source(Rows);
    TTimes Engine, Sqlite;
    for (int R = 0; R < Runs; ++R) {
        const bench::TRunFolder Folder("kvrtablecopy");
        // A side that does not run reads what it was given, so that the other is checked all the same.
        TSum EImported = Rows.All, ECopied = Rows.All, SImported = Rows.All, SCopied = Rows.All;
        if (DoEngine) Engine.Keep(RunEngine(Folder, Source, EImported, ECopied), R == 0);
        if (DoSqlite) Sqlite.Keep(RunSqlite(Folder, Rows, CacheBound, SImported, SCopied), R == 0);
        Check("import, read back", Rows.All, EImported, SImported);
        Check("copy, read back", Rows.All, ECopied, SCopied);
    }
    std::printf("%d rows (ID Integer 1..N, NAME String(20), VAL Float, D Date, MEMO Memo on every %dth row, "
                "%lld memo bytes in all); primary key on ID; best of %d runs, each on new files; row counts and "
                "checksums of both sides agree; machine: %ld processors\n",
                Count, MemoEvery, static_cast<long long>(Rows.MemoBytes), Runs, ::sysconf(_SC_NPROCESSORS_ONLN));
    const bench::TSideBySide Table("engine", "SQLite", "row");
    Table.PrintHeader("TKVRTable::ImportTable / CopyTable on single-user disk files (TKVRDatabase, silent), "
                          "4096-byte pages, page cache bound " + std::to_string(CacheBound) +
                          " pages; every record its own commit through the rollback journal, none flushed (no fsync)",
                      std::string("SQLite ") + sqlite3_libversion() +
                          ", page_size 4096, cache_size " + std::to_string(CacheBound) +
                          " pages, synchronous=OFF (no fsync); INSERT ... SELECT in one transaction, "
                          "journal_mode=DELETE; \"per row\": one autocommitted INSERT ... SELECT ... WHERE id = ? "
                          "per row, journal_mode=PERSIST");
    Table.PrintLine("import from MEMORY", Engine.Import, Sqlite.Import, Count);
    Table.PrintLine("import, SQLite per row", Engine.Import, Sqlite.ImportPerRow, Count);
    Table.PrintLine("copy file to file", Engine.Copy, Sqlite.Copy, Count);
    Table.PrintLine("copy, SQLite per row", Engine.Copy, Sqlite.CopyPerRow, Count);
    return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
    const TKVRMainRuntime Runtime;
    int Code = 1;
    try {
        Code = Run(Argc, Argv);
    } catch (const std::exception& E) {  // EKVRException and the host's database errors included
        std::fprintf(stderr, "BenchTableCopy: %s\n", E.what());
        Code = 1;
    }
    return Code;
}
