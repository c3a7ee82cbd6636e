// The table component beside SQLite on the same rows: what an application pays per row for TKVRTable (record
// buffers, fields and their native forms, the host state machine) on top of the local cursor.
//
// Rows: N (the first argument, 100,000 when not given) of ID Integer (1 .. N, appended in that order), NAME
// String(20) (20 random lowercase letters), VAL Float and D Date (a random day of 1990 .. 2029); the primary
// key on ID. The engine's table is made by TKVRTable::CreateTable from its FieldDefs and IndexDefs. SQLite:
// t(id INT PRIMARY KEY, name TEXT, val REAL, d INTEGER), d the date's day number (0001-01-01 is day 1, the
// engine's native date); "INT", not "INTEGER", so that the key is an index beside the rows on both sides.
// Both sides: a new single-user file of 4096-byte pages per run (the engine's through a TKVRDatabase),
// caches warm (every read goes through the connection that wrote the file), SQLite's page cache held to
// the engine's page cache bound. Durability: the engine's transactions end with Commit(true), a flushed
// commit; SQLite runs journal_mode=DELETE and synchronous=FULL.
//
// Workloads (one op: one row):
//   append    StartTransaction on the database component; per row Append, the four fields set through
//             their TField objects (SetAsInteger, SetAsString, SetAsFloat, SetAsDateTime), Post;
//             Commit(true). SQLite: BEGIN, one prepared INSERT per row, COMMIT
//   post      StartTransaction; First, then per row Edit, VAL set to the row's new value by SetAsFloat,
//             Post, Next, until Eof; Commit(true). SQLite: BEGIN, one prepared UPDATE t SET val = ? WHERE
//             id = ? per row in ID order, COMMIT
//   locate    every ID once in a seeded random order: Locate("ID", id) (no current index: the unique key
//             index serves the equality), NAME read by GetAsString and compared with the row's. SQLite:
//             one prepared SELECT name FROM t WHERE id = ? per row, the reads in one transaction
//   iterate   First, then per row ID, NAME, VAL and D read by GetAsInteger, GetAsString, GetAsFloat and
//             GetAsDateTime, Next, until Eof. SQLite: SELECT id, name, val, d FROM t, every column read
// Checks: each side folds what it reads into a checksum (the sum of a hash per row); after the append
// (untimed, by iterating), the locate and the iterate (after the post, so with the new values) the row
// counts and checksums of both sides must equal each other and the ones the rows give, and the post must
// have edited N rows, or the program stops with a message and exit code 1.
// Each time is the best of three runs, each on new files, the engine first.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchSqlite.h"
#include "bench/BenchSupport.h"
#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRMain.h"
#include "engine/components/KVRTable.h"
#include "engine/sql/KVRExpressionEngine.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "host/HostComponent.h"
#include "host/HostDateTime.h"
#include "host/HostField.h"

namespace {

constexpr int Runs = 3;
constexpr std::int32_t DefaultRowCount = 100000;
constexpr std::size_t TextSize = 20;
const std::string TableName = "T";
const std::string DatabaseName = "BENCH";

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

// ---- checksums ----

using bench::Mix;
using bench::TextHash;

// One row's hash; a checksum is the sum of its rows' hashes, whatever order they were read in.
std::uint64_t RowHash(std::int64_t Id, const char* Name, std::size_t NameSize, double Val, std::int64_t Day) {
    std::uint64_t Bits = 0;
    std::memcpy(&Bits, &Val, sizeof Bits);
    return Mix(TextHash(Mix(std::uint64_t(Id)), Name, NameSize) ^ Bits) + Mix(std::uint64_t(Day) ^ 0x5bd1e995ULL);
}

// What a lookup reads: the key and NAME.
std::uint64_t LookupHash(std::int64_t Id, const char* Name, std::size_t NameSize) {
    return TextHash(Mix(std::uint64_t(Id) + 1), Name, NameSize);
}

using bench::Check;
using bench::TSum;

// ---- the rows ----

struct TRows {
    explicit TRows(std::int32_t ACount);

    const char* Name(std::int32_t Id) const { return Names.data() + std::size_t(Id - 1) * (TextSize + 1); }

    std::int32_t Count;
    std::vector<char> Names;            // ID's NAME at (ID - 1) * 21, zero-terminated
    std::vector<double> Vals;           // by ID - 1, as appended
    std::vector<double> NewVals;        // by ID - 1, as the post sets them
    std::vector<std::int32_t> Days;     // by ID - 1, native day numbers
    std::vector<std::int32_t> Lookups;  // every ID once, shuffled
    TSum Appended, Posted, Located;     // the checksums of the reads after each workload
};

TRows::TRows(std::int32_t ACount) : Count(ACount) {
    std::mt19937_64 Rng(20261214);
    const std::size_t N = std::size_t(Count);
    const std::int32_t FirstDay = host::DateTimeToNativeDate(host::EncodeDate(1990, 1, 1));
    const std::int32_t DayCount = host::DateTimeToNativeDate(host::EncodeDate(2030, 1, 1)) - FirstDay;
    Names.assign(N * (TextSize + 1), '\0');
    Vals.resize(N);
    NewVals.resize(N);
    Days.resize(N);
    for (std::size_t R = 0; R < N; ++R) {
        char* P = Names.data() + R * (TextSize + 1);
        for (std::size_t I = 0; I < TextSize; ++I) P[I] = char('a' + Rng() % 26);
        Vals[R] = double(Rng() % 100000000) / 1000.0;
        NewVals[R] = double(Rng() % 100000000) / 1000.0;
        Days[R] = FirstDay + std::int32_t(Rng() % std::uint64_t(DayCount));
    }
    Lookups.resize(N);
    std::iota(Lookups.begin(), Lookups.end(), 1);
    std::shuffle(Lookups.begin(), Lookups.end(), Rng);
    for (std::int32_t Id = 1; Id <= Count; ++Id) {
        const std::size_t R = std::size_t(Id - 1);
        Appended.Add(RowHash(Id, Name(Id), TextSize, Vals[R], Days[R]));
        Posted.Add(RowHash(Id, Name(Id), TextSize, NewVals[R], Days[R]));
        Located.Add(LookupHash(Id, Name(Id), TextSize));
    }
}

// The times of one run, and the best of several.
struct TTimes {
    double Append = 0, Post = 0, Locate = 0, Iterate = 0;

    void Keep(const TTimes& T, bool First) {
        const auto Best = [First](double& Kept, double Now) { Kept = First ? Now : std::min(Kept, Now); };
        Best(Append, T.Append);
        Best(Post, T.Post);
        Best(Locate, T.Locate);
        Best(Iterate, T.Iterate);
    }
};

// What a run's reads gave.
struct TReads {
    TSum Appended, Located, Posted;
    std::int64_t Edited = 0;
};

// ---- the engine ----

// A new single-user disk database (a TKVRDatabase) holding the table, open on a TKVRTable.
class TEngine {
public:
    explicit TEngine(const std::string& FileName) : FDb(host::CreateOwnerless<TKVRDatabase>(nullptr)) {
        FDb->SetName("BenchDb");
        FDb->SetDatabaseName(DatabaseName);
        FDb->SetDatabaseFileName(FileName);
        FDb->SetSilentMode(true);
        FDb->CreateDatabase();
        FDb->Open();
        FTable = host::CreateOwnerless<TKVRTable>(nullptr);
        FTable->SetDatabaseName(DatabaseName);
        FTable->SetTableName(TableName);
        FTable->FieldDefs().Add("ID", host::ftInteger, 0, true);
        FTable->FieldDefs().Add("NAME", host::ftString, std::int32_t(TextSize));
        FTable->FieldDefs().Add("VAL", host::ftFloat);
        FTable->FieldDefs().Add("D", host::ftDate);
        FTable->IndexDefs().Add("PK", "ID", host::ixPrimary | host::ixUnique);
        FTable->CreateTable();
        FTable->Open();
        FId = &FTable->FieldByName("ID");
        FName = &FTable->FieldByName("NAME");
        FVal = &FTable->FieldByName("VAL");
        FDay = &FTable->FieldByName("D");
    }
    ~TEngine() {
        try {
            FTable->Close();
            FDb->Close();
        } catch (...) {
        }
    }
    TEngine(const TEngine&) = delete;
    TEngine& operator=(const TEngine&) = delete;

    std::int32_t CacheBound() const {
        return dynamic_cast<TKVRDiskDatabaseData&>(*FDb->Handle()->DatabaseData()).DiskPageManager()->MaxCachedPages();
    }

    void Append(const TRows& Rows) {
        FDb->StartTransaction();
        for (std::int32_t Id = 1; Id <= Rows.Count; ++Id) {
            const std::size_t R = std::size_t(Id - 1);
            FTable->Append();
            FId->SetAsInteger(Id);
            FName->SetAsString(Rows.Name(Id));
            FVal->SetAsFloat(Rows.Vals[R]);
            FDay->SetAsDateTime(host::NativeDateToDateTime(Rows.Days[R]));
            FTable->Post();
        }
        FDb->Commit(true);
    }

    std::int64_t Post(const TRows& Rows) {
        std::int64_t Edited = 0;
        FDb->StartTransaction();
        for (FTable->First(); !FTable->Eof(); FTable->Next()) {
            const std::int32_t Id = FId->GetAsInteger();
            if (Id < 1 || Id > Rows.Count) Fail("the engine's post met ID " + std::to_string(Id));
            FTable->Edit();
            FVal->SetAsFloat(Rows.NewVals[std::size_t(Id - 1)]);
            FTable->Post();
            ++Edited;
        }
        FDb->Commit(true);
        return Edited;
    }

    TSum Locate(const TRows& Rows) {
        TSum Sum;
        for (const std::int32_t Id : Rows.Lookups) {
            if (!FTable->Locate("ID", host::TVariant(Id), 0)) Fail("the engine did not find ID " + std::to_string(Id));
            const std::string Name = FName->GetAsString();
            if (Name.size() != TextSize || std::memcmp(Name.data(), Rows.Name(Id), TextSize) != 0)
                Fail("the engine read NAME '" + Name + "' for ID " + std::to_string(Id));
            Sum.Add(LookupHash(Id, Name.data(), Name.size()));
        }
        return Sum;
    }

    TSum Iterate() {
        TSum Sum;
        for (FTable->First(); !FTable->Eof(); FTable->Next()) {
            const std::int32_t Id = FId->GetAsInteger();
            const std::string Name = FName->GetAsString();
            const double Val = FVal->GetAsFloat();
            const std::int32_t Day = host::DateTimeToNativeDate(FDay->GetAsDateTime());
            Sum.Add(RowHash(Id, Name.data(), Name.size(), Val, Day));
        }
        return Sum;
    }

private:
    host::TComponentPtr<TKVRDatabase> FDb;
    host::TComponentPtr<TKVRTable> FTable;
    host::TField* FId = nullptr;
    host::TField* FName = nullptr;
    host::TField* FVal = nullptr;
    host::TField* FDay = nullptr;
};

// ---- SQLite ----

class TSqlite {
public:
    TSqlite(const std::string& FileName, std::int32_t CacheBound) : FDb(FileName, true, "DELETE") {
        FDb.Exec(("PRAGMA cache_size=" + std::to_string(CacheBound)).c_str());
        FDb.Exec("CREATE TABLE t(id INT PRIMARY KEY, name TEXT, val REAL, d INTEGER)");
        FInsert = FDb.Prepare("INSERT INTO t VALUES (?, ?, ?, ?)");
        FUpdate = FDb.Prepare("UPDATE t SET val = ? WHERE id = ?");
        FLookup = FDb.Prepare("SELECT name FROM t WHERE id = ?");
        FScan = FDb.Prepare("SELECT id, name, val, d FROM t");
    }

    void Append(const TRows& Rows) {
        FDb.Exec("BEGIN");
        for (std::int32_t Id = 1; Id <= Rows.Count; ++Id) {
            const std::size_t R = std::size_t(Id - 1);
            sqlite3_bind_int(FInsert, 1, Id);
            sqlite3_bind_text(FInsert, 2, Rows.Name(Id), int(TextSize), SQLITE_STATIC);
            sqlite3_bind_double(FInsert, 3, Rows.Vals[R]);
            sqlite3_bind_int(FInsert, 4, Rows.Days[R]);
            FDb.Row(FInsert);
            sqlite3_reset(FInsert);
        }
        FDb.Exec("COMMIT");
    }

    std::int64_t Post(const TRows& Rows) {
        std::int64_t Edited = 0;
        FDb.Exec("BEGIN");
        for (std::int32_t Id = 1; Id <= Rows.Count; ++Id) {
            sqlite3_bind_double(FUpdate, 1, Rows.NewVals[std::size_t(Id - 1)]);
            sqlite3_bind_int(FUpdate, 2, Id);
            FDb.Row(FUpdate);
            Edited += sqlite3_changes(FDb.Db());
            sqlite3_reset(FUpdate);
        }
        FDb.Exec("COMMIT");
        return Edited;
    }

    TSum Locate(const TRows& Rows) {
        TSum Sum;
        FDb.Exec("BEGIN");
        for (const std::int32_t Id : Rows.Lookups) {
            sqlite3_bind_int(FLookup, 1, Id);
            if (!FDb.Row(FLookup)) Fail("SQLite did not find id " + std::to_string(Id));
            const char* Name = reinterpret_cast<const char*>(sqlite3_column_text(FLookup, 0));
            const std::size_t Size = std::size_t(sqlite3_column_bytes(FLookup, 0));
            if (Size != TextSize || std::memcmp(Name, Rows.Name(Id), TextSize) != 0)
                Fail("SQLite read name '" + std::string(Name, Size) + "' for id " + std::to_string(Id));
            Sum.Add(LookupHash(Id, Name, Size));
            sqlite3_reset(FLookup);
        }
        FDb.Exec("COMMIT");
        return Sum;
    }

    TSum Iterate() {
        TSum Sum;
        while (FDb.Row(FScan)) {
            const char* Name = reinterpret_cast<const char*>(sqlite3_column_text(FScan, 1));
            Sum.Add(RowHash(sqlite3_column_int(FScan, 0), Name, std::size_t(sqlite3_column_bytes(FScan, 1)),
                            sqlite3_column_double(FScan, 2), sqlite3_column_int(FScan, 3)));
        }
        sqlite3_reset(FScan);
        return Sum;
    }

private:
    bench::TSqliteConnection FDb;
    sqlite3_stmt* FInsert = nullptr;
    sqlite3_stmt* FUpdate = nullptr;
    sqlite3_stmt* FLookup = nullptr;
    sqlite3_stmt* FScan = nullptr;
};

// One run of the four workloads on a new file of Side (TEngine or TSqlite), the reads kept in Reads.
template <class Side, class... Args>
TTimes RunSide(const TRows& Rows, TReads& Reads, const std::string& FileName, Args&&... A) {
    Side S(FileName, std::forward<Args>(A)...);
    TTimes T;
    T.Append = bench::TimeOnce([&] { S.Append(Rows); });
    Reads.Appended = S.Iterate();
    T.Post = bench::TimeOnce([&] { Reads.Edited = S.Post(Rows); });
    T.Locate = bench::TimeOnce([&] { Reads.Located = S.Locate(Rows); });
    T.Iterate = bench::TimeOnce([&] { Reads.Posted = S.Iterate(); });
    return T;
}

int Run(int Argc, char** Argv) {
    const std::int32_t Count = Argc > 1 ? std::max(1, std::atoi(Argv[1])) : DefaultRowCount;
    const TRows Rows(Count);
    std::int32_t CacheBound = 0;
    {
        const bench::TRunFolder Folder("kvrdataset");
        CacheBound = TEngine(Folder.File("probe.kvr")).CacheBound();
    }
    TTimes Engine, Sqlite;
    for (int R = 0; R < Runs; ++R) {
        const bench::TRunFolder Folder("kvrdataset");
        TReads E, S;
        Engine.Keep(RunSide<TEngine>(Rows, E, Folder.File("bench.kvr")), R == 0);
        Sqlite.Keep(RunSide<TSqlite>(Rows, S, Folder.File("bench.db"), CacheBound), R == 0);
        Check("append, read back", Rows.Appended, E.Appended, S.Appended);
        if (E.Edited != Count || S.Edited != Count)
            Fail("post: the engine edited " + std::to_string(E.Edited) + " rows, SQLite " +
                 std::to_string(S.Edited) + ", of " + std::to_string(Count));
        Check("locate", Rows.Located, E.Located, S.Located);
        Check("iterate", Rows.Posted, E.Posted, S.Posted);
    }
    std::printf("%d rows (ID Integer 1..N, NAME String(20), VAL Float, D Date); primary key on ID; best of %d "
                "runs, each on new files; row counts and checksums of both sides agree; machine: %ld processors\n",
                Count, Runs, ::sysconf(_SC_NPROCESSORS_ONLN));
    const bench::TSideBySide Table("engine", "SQLite", "row");
    Table.PrintHeader("TKVRTable on a single-user disk database (TKVRDatabase), 4096-byte pages, page cache bound " +
                          std::to_string(CacheBound) + " pages; transactions end with Commit(true), flushed",
                      std::string("SQLite ") + sqlite3_libversion() +
                          ", journal_mode=DELETE, synchronous=FULL, page_size 4096, cache_size " +
                          std::to_string(CacheBound) + " pages; key INT PRIMARY KEY");
    Table.PrintLine("append, one transaction", Engine.Append, Sqlite.Append, Count);
    Table.PrintLine("post, one transaction", Engine.Post, Sqlite.Post, Count);
    Table.PrintLine("locate by key", Engine.Locate, Sqlite.Locate, Count);
    Table.PrintLine("iterate, four fields per row", Engine.Iterate, Sqlite.Iterate, Count);
    return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
    RegisterExpressionEngine();  // Locate parses its key condition through it
    const TKVRMainRuntime Runtime;
    int Code = 1;
    try {
        Code = Run(Argc, Argv);
    } catch (const std::exception& E) {  // EKVRException and the host's database errors included
        std::fprintf(stderr, "BenchDataSet: %s\n", E.what());
        Code = 1;
    }
    return Code;
}
