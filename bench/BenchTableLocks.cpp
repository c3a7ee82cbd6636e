// The read frame of a shared (multi-user) database file, beside SQLite, and what the pages' validity tokens
// save.
//
// The engine: a database file with its system files, one table locks file of 500 slots and 100 table
// record pages (4096 bytes), opened shared by one handle (MultiUser, not exclusive) as a database object
// opens it: its page manager, the object's lock and the table lock manager. Session slot 3 works on table
// 7; its change counter is a constant, as an unchanged table's stored counter would be.
//
//   locked point read  per read, under the database object's lock: the table's read lock through
//                      TKVRDiskTableLocks::LockTable (the lock manager takes the locks file's lock byte,
//                      tests the other slots' write-lock bytes, takes the slot's read byte, gives the file's
//                      byte back; the pages-cache manager counts the read lock), SetChangeCounter,
//                      PushTableInUse, one GetPage with CheckActual of a cached page whose token is the
//                      table's and counter's, the row's 8 bytes read from it, PutPage, PopTableInUse, and
//                      the lock's release (the file's lock byte again around the read byte's release; the
//                      pages-cache manager's count goes down). 200,000 reads.
//                      SQLite: a file in its default rollback-journal mode (DELETE), one table t(id INTEGER
//                      PRIMARY KEY, v TEXT) of 1,000 rows; a prepared SELECT v FROM t WHERE id=? of one row,
//                      run outside any explicit transaction, so that each statement takes and drops its own
//                      shared lock on the file and checks, as it starts, whether the file changed (its page
//                      cache stays while it did not). 200,000 statements.
//   page fetch         the 100 pages fetched with CheckActual (GetPage + PutPage each) in one lock period of
//   shortcut           the pages-cache manager (IncReadLock, SetChangeCounter, PushTableInUse ...
//                      PopTableInUse, DecReadLock), 2,000 periods under the same counter: every page keeps
//                      its token from one period to the next and no fetch reads the file ("tokens"). Beside
//                      it the same periods without PushTableInUse: no table is current, so every fetch
//                      compares the page's stored version stamp with the cached one, one 4-byte read
//                      ("stamps"). The lock bytes are left out of both sides: the line shows the fetches.
//
// Each time is the best of three runs. Outside the timing: the row SQLite answers and the bytes the engine
// read are summed and compared with what was stored; every page's content is compared with the pattern
// written; and a page rewritten in the file behind the cache (new stamp, one data byte changed) shows that
// a fetch under the token keeps the cached copy (no stamp was read) while a fetch with no table current
// reads the new one.
//
// Optional arguments, for strace or a profiler: the start of the workload names to run (e.g. "locked"),
// then the side to run ("engine" or "reference"); the other side prints as 0.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/foundation/KVRByteOrder.h"
#include "engine/storage/disk/KVRTableLocks.h"
#include "platform/SystemPolicy.h"
#include "tests/storage/TableLocksTestSupport.h"

namespace {

constexpr std::int32_t MaxConnections = 500;
constexpr std::int32_t Session = 3;
constexpr std::int32_t TableID = 7;
constexpr std::int32_t ChangeCounter = 41;
constexpr std::int32_t PageCount = 100;
constexpr std::int32_t ReadPage = 50;  // the index of the page the point read fetches
constexpr int Reads = 200000;
constexpr int Periods = 2000;
constexpr int Runs = 3;
constexpr int SqliteRows = 1000;
constexpr int SqliteRow = 500;

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

// Data byte J of table page I; the page's first 8 data bytes hold its row value instead.
std::uint8_t PatternByte(std::int32_t I, std::int32_t J) { return std::uint8_t(I * 31 + J * 7 + 1); }
std::uint64_t RowValue(std::int32_t I) { return 0x5EED000000000000ULL + std::uint64_t(I) * 1000 + 7; }

// ---- the engine's file ----

// Adds PageCount table record pages, each holding its pattern, and commits them; answers their numbers.
std::vector<std::int32_t> AddTablePages(TKVRDiskPageManager& Manager) {
    std::vector<std::int32_t> Pages;
    for (std::int32_t I = 0; I < PageCount; ++I) {
        TKVRLentPage Page(Manager.AddPage(0, ptTableRecord));
        std::uint8_t* Data = Page->GetData();
        for (std::int32_t J = 0; J < Page->GetDataSize(); ++J) Data[J] = PatternByte(I, J);
        StoreLE64(Data, RowValue(I));
        Pages.push_back(Page->PageNo());
        Page.Release();
    }
    Manager.ApplyChanges(0);
    return Pages;
}

// The shared open of the file, the table's lock entry points and its pages.
struct TEngine {
    lockstest::TSharedDatabase Database;
    TKVRDiskTableLocks Table;
    std::vector<std::int32_t> Pages;

    TEngine(const std::string& FileName, std::int32_t LocksStart, std::vector<std::int32_t> PageNos)
        : Database(FileName, MaxConnections),
          Table(*Database.Manager, Database.PageManager, TableID),
          Pages(std::move(PageNos)) {
        if (!Database.PageManager.MultiUser()) Fail("the file did not open shared");
        Table.LocksFile().OpenFile(LocksStart);
    }
    TKVRDiskPageManager& PageManager() { return Database.PageManager; }
    TKVRDiskTablePagesCacheManager& Cache() { return Database.PageManager.PagesCacheManager(); }

    // Page I fetched with CheckActual; answers its row value.
    std::uint64_t FetchRow(std::int32_t I) {
        TKVRPage* Page = PageManager().GetPage(Session, Pages[std::size_t(I)], true, ptTableRecord);
        const std::uint64_t Value = LoadLE64(Page->GetData());
        PageManager().PutPage(Page);
        return Value;
    }

    // A lock period of the pages-cache manager around Fetch; with Current the table is the session's
    // current one, so that its token holds.
    template <typename F>
    void CachePeriod(bool Current, F&& Fetch) {
        Cache().IncReadLock(Session, TableID);
        Cache().SetChangeCounter(Session, TableID, ChangeCounter);
        if (Current) Cache().PushTableInUse(Session, TableID);
        Fetch();
        if (Current) Cache().PopTableInUse(Session, TableID);
        Cache().DecReadLock(Session, TableID);
    }

    std::uint64_t LockedPointRead() {
        const TKVRDatabaseLockGuard Guard(Database.DatabaseLock);
        const platform::TRetryBudget Budget = platform::SystemPolicy().TableReadLock;
        if (!Table.LockTable(Session, ltRead, Budget.Tries, Budget.DelayMs, false)) Fail("no read lock");
        Cache().SetChangeCounter(Session, TableID, ChangeCounter);
        Cache().PushTableInUse(Session, TableID);
        const std::uint64_t Value = FetchRow(ReadPage);
        Cache().PopTableInUse(Session, TableID);
        if (!Table.UnlockTable(Session, ltRead, false)) Fail("read lock not released");
        return Value;
    }
};

// Every page's content as written, fetched with no table current (each compared with the file).
void CheckPages(TEngine& Engine) {
    for (std::int32_t I = 0; I < PageCount; ++I) {
        TKVRLentPage Page(Engine.PageManager().GetPage(Session, Engine.Pages[std::size_t(I)], true, ptTableRecord));
        const std::uint8_t* Data = Page->GetData();
        bool Same = LoadLE64(Data) == RowValue(I);
        for (std::int32_t J = 8; J < Page->GetDataSize(); ++J) Same = Same && Data[J] == PatternByte(I, J);
        if (!Same) Fail("page " + std::to_string(I) + " does not hold what was written");
        Page.Release();
    }
}

// Rewrites the stamp and the first data byte of page I in the file through a handle of its own, then
// fetches the page under the token (the cached copy must stay) and with no table current (the new byte
// must come).
void CheckShortcutSkipsFile(TEngine& Engine, std::int32_t I) {
    const std::int32_t PageNo = Engine.Pages[std::size_t(I)];
    std::uint8_t Cached = 0;
    Engine.CachePeriod(true, [&] {
        TKVRLentPage Page(Engine.PageManager().GetPage(Session, PageNo, true, ptTableRecord));
        Cached = Page->GetData()[0];
        Page.Release();
    });
    const int Fd = ::open(Engine.PageManager().File().FileName().c_str(), O_RDWR | O_CLOEXEC);
    if (Fd < 0) Fail("cannot open the file a second time");
    const std::int64_t Offset = Engine.PageManager().GetPageOffset(PageNo);
    std::uint8_t Stamp[4];
    bool Written = ::pread(Fd, Stamp, 4, Offset + TKVRPageHeader::VersionStampOffset) == 4;
    StoreLE32(Stamp, LoadLE32(Stamp) + 1);
    const std::uint8_t Changed = std::uint8_t(Cached ^ 0xFF);
    Written = Written && ::pwrite(Fd, Stamp, 4, Offset + TKVRPageHeader::VersionStampOffset) == 4 &&
              ::pwrite(Fd, &Changed, 1, Offset + TKVRPageHeader::Size) == 1;
    ::close(Fd);
    if (!Written) Fail("cannot rewrite the page behind the cache");
    const auto FirstByte = [&] {
        TKVRLentPage Page(Engine.PageManager().GetPage(Session, PageNo, true, ptTableRecord));
        const std::uint8_t B = Page->GetData()[0];
        Page.Release();
        return B;
    };
    std::uint8_t UnderToken = 0, Compared = 0;
    Engine.CachePeriod(true, [&] { UnderToken = FirstByte(); });
    Engine.CachePeriod(false, [&] { Compared = FirstByte(); });
    if (UnderToken != Cached) Fail("a fetch under the token read the file");
    if (Compared != Changed) Fail("a fetch with no table current kept a stale page");
}

// ---- SQLite ----

struct TSqlite {
    sqlite3* Db = nullptr;
    sqlite3_stmt* Select = nullptr;

    explicit TSqlite(const std::string& FileName) {
        if (sqlite3_open(FileName.c_str(), &Db) != SQLITE_OK) Fail("sqlite3_open");
        Exec("PRAGMA page_size=4096");
        Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT)");
        Exec("BEGIN");
        sqlite3_stmt* Insert = nullptr;
        Prepare("INSERT INTO t VALUES(?, ?)", &Insert);
        for (int Id = 1; Id <= SqliteRows; ++Id) {
            const std::string V = Value(Id);
            sqlite3_bind_int(Insert, 1, Id);
            sqlite3_bind_text(Insert, 2, V.c_str(), int(V.size()), SQLITE_TRANSIENT);
            if (sqlite3_step(Insert) != SQLITE_DONE) Fail("insert");
            sqlite3_reset(Insert);
        }
        sqlite3_finalize(Insert);
        Exec("COMMIT");
        Prepare("SELECT v FROM t WHERE id=?", &Select);
        if (sqlite3_get_autocommit(Db) == 0) Fail("SQLite is inside a transaction");
    }
    ~TSqlite() {
        sqlite3_finalize(Select);
        sqlite3_close(Db);
    }
    TSqlite(const TSqlite&) = delete;
    TSqlite& operator=(const TSqlite&) = delete;

    static std::string Value(int Id) { return "value of row " + std::to_string(Id) + " in table t"; }

    void Exec(const char* Sql) {
        if (sqlite3_exec(Db, Sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(std::string(Sql) + ": " + sqlite3_errmsg(Db));
    }
    void Prepare(const char* Sql, sqlite3_stmt** Stmt) {
        if (sqlite3_prepare_v2(Db, Sql, -1, Stmt, nullptr) != SQLITE_OK) Fail(std::string(Sql) + ": " + sqlite3_errmsg(Db));
    }

    // The row's value through the prepared statement; the statement ends, and with it the read, at reset.
    // With Length the value is not copied: Length receives its size plus its first byte, for the check.
    std::string Read(int Id, std::size_t* Length = nullptr) {
        sqlite3_bind_int(Select, 1, Id);
        if (sqlite3_step(Select) != SQLITE_ROW) Fail("row not found");
        const auto* Text = reinterpret_cast<const char*>(sqlite3_column_text(Select, 0));
        const std::size_t Size = std::size_t(sqlite3_column_bytes(Select, 0));
        std::string Result;
        if (Length)
            *Length = Size + std::size_t(Text[0]);
        else
            Result.assign(Text, Size);
        sqlite3_reset(Select);
        return Result;
    }
};

// ---- the run ----

struct TOptions {
    std::string Only;  // the start of the workload names to run
    bool Engine = true, Reference = true;

    bool Runs(const char* Name) const { return std::string(Name).compare(0, Only.size(), Only) == 0; }
};

void RunPointRead(TEngine& Engine, TSqlite& Sql, const TOptions& Options, const bench::TSideBySide& Table) {
    const std::uint64_t Expected = RowValue(ReadPage);
    double EngineSeconds = 0, SqliteSeconds = 0;
    if (Options.Engine) {
        std::uint64_t Sum = 0;
        EngineSeconds = bench::BestOf(Runs, [&] { Sum = 0; }, [&] {
            for (int I = 0; I < Reads; ++I) Sum += Engine.LockedPointRead();
        });
        if (Sum != Expected * Reads) Fail("the engine's reads answered another row");
        if (Engine.Database.Manager->HoldsLocks(Session)) Fail("a table lock stayed");
    }
    if (Options.Reference) {
        if (Sql.Read(SqliteRow) != TSqlite::Value(SqliteRow)) Fail("SQLite answered another row");
        std::size_t Sum = 0;
        SqliteSeconds = bench::BestOf(Runs, [&] { Sum = 0; }, [&] {
            for (int I = 0; I < Reads; ++I) {
                std::size_t Length = 0;
                Sql.Read(SqliteRow, &Length);
                Sum += Length;
            }
        });
        const std::string V = TSqlite::Value(SqliteRow);
        if (Sum != (V.size() + std::size_t(V[0])) * Reads) Fail("SQLite's reads answered another row");
        if (sqlite3_get_autocommit(Sql.Db) == 0) Fail("SQLite stayed inside a transaction");
    }
    Table.PrintLine("locked point read", EngineSeconds, SqliteSeconds, Reads);
}

void RunPageFetch(TEngine& Engine, const TOptions& Options, const bench::TSideBySide& Table) {
    std::uint64_t Expected = 0;
    for (std::int32_t I = 0; I < PageCount; ++I) Expected += RowValue(I);
    const auto Fetches = [&](bool Current) {
        std::uint64_t Sum = 0;
        const double Seconds = bench::BestOf(Runs, [&] { Sum = 0; }, [&] {
            for (int P = 0; P < Periods; ++P)
                Engine.CachePeriod(Current, [&] {
                    for (std::int32_t I = 0; I < PageCount; ++I) Sum += Engine.FetchRow(I);
                });
        });
        if (Sum != Expected * Periods) Fail("a fetch answered another page's row");
        return Seconds;
    };
    const double Tokens = Options.Engine ? Fetches(true) : 0;
    const double Stamps = Options.Reference ? Fetches(false) : 0;
    Table.PrintLine("page fetch shortcut", Tokens, Stamps, std::int64_t(Periods) * PageCount);
}

}  // namespace

int main(int Argc, char** Argv) {
    TOptions Options;
    if (Argc > 1) Options.Only = Argv[1];
    if (Argc > 2) {
        Options.Engine = std::string(Argv[2]) == "engine";
        Options.Reference = !Options.Engine;
    }
    char Dir[] = "/tmp/kvrbenchlocksXXXXXX";
    if (::mkdtemp(Dir) == nullptr) return 1;
    const std::string EngineFile = std::string(Dir) + "/bench.kvr";
    const std::string SqliteFile = std::string(Dir) + "/bench.sqlite";
    int Result = 0;
    try {
        const std::int32_t LocksStart = lockstest::CreateLocksDatabase(EngineFile, MaxConnections);
        std::vector<std::int32_t> Pages;
        {
            lockstest::TSharedDatabase Writer(EngineFile, MaxConnections);
            Pages = AddTablePages(Writer.PageManager);
            Writer.PageManager.CloseFile();
        }
        TEngine Engine(EngineFile, LocksStart, Pages);
        CheckPages(Engine);  // reads every page into the cache
        TSqlite Sql(SqliteFile);

        std::printf("one handle on a shared file; %d reads; %d periods of %d page fetches; best of %d runs\n", Reads,
                    Periods, PageCount, Runs);
        if (Options.Runs("locked point read")) {
            const bench::TSideBySide Table("engine", "SQLite", "read");
            Table.PrintHeader("shared open, 500 lock slots; per read: the read lock's bytes taken and released, one"
                              " cached page fetched under its token",
                              std::string("version ") + sqlite3_libversion() +
                                  ", default rollback journal (DELETE); per statement: its own shared lock, the"
                                  " change check, one row of 1,000 from the page cache");
            RunPointRead(Engine, Sql, Options, Table);
        }
        if (Options.Runs("page fetch shortcut")) {
            const bench::TSideBySide Table("tokens", "stamps", "fetch");
            Table.PrintHeader("the table current and its counter unchanged: no file access per fetch",
                              "no table current: each fetch reads the page's 4-byte stamp from the file");
            RunPageFetch(Engine, Options, Table);
        }
        CheckPages(Engine);
        CheckShortcutSkipsFile(Engine, 0);
        Engine.Table.LocksFile().CloseFile();
        Engine.Database.Manager->CheckReleased();
        Engine.PageManager().CloseFile();
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s\n", E.what());
        Result = 1;
    }
    ::unlink(EngineFile.c_str());
    ::unlink(SqliteFile.c_str());
    ::unlink((SqliteFile + "-journal").c_str());
    ::rmdir(Dir);
    return Result;
}
