// Disk BLOBs beside SQLite: 100 values of 1 MiB (50 text-like, 50 random bytes), each the BLOB of one row
// (ID INTEGER, DATA BLOB), written into a new file as one transaction, then read back in storage order.
//
// The engine: a disk page file (4096-byte pages) driven directly through TKVRDiskRecordManager and
// TKVRDiskBlobManager in session 0; the record map and BLOB map are created and committed first, the rows
// go in one transaction committed once at the end with flush. SQLite: a new file (page_size 4096, the
// default rollback journal, synchronous=FULL: journal and database synced at commit), CREATE TABLE in its
// own transaction, the rows in one BEGIN ... COMMIT through one prepared INSERT.
//
// Two ways of storing the same bytes:
//   none   the engine stores the plain bytes (SetBlobData: algorithm NONE, stored bytes = the value) and
//          reads them with GetBlobData; SQLite binds and reads the plain bytes;
//   zlib   the engine writes the plain bytes through a local BLOB stream over a zlib compressed BLOB
//          stream (level 6, the field's block size) and hands it to SetBlobFromStream; it reads with
//          ReadBlobToStream and decompresses through a read-only local BLOB stream. SQLite stores each
//          value compressed by compress2 at level 6 (one zlib stream per value) and reads it back through
//          uncompress, both inside its timed work.
// Each read walks every row in storage order (the engine: GetRecord Next from BOF; SQLite: SELECT id, data
// in rowid order) and hands each value's plain bytes to the caller once; "cold" after the system dropped
// the file's cached pages, then "warm" with the file in the system's cache as those reads left it (a file
// read back at once after it was written answered page-sized reads markedly slower here than one the
// system had read in itself, so the warm runs come after the cold ones). Each side's time
// covers creating or opening its file, the work, and closing it; a write's time is the best of three runs,
// a read's the best of five.
// Every value is compared with the bytes written once per file, outside the timing.
//
// Optional argument: the start of the workload names to run (e.g. "read zlib"), for a profiler.

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRCompression.h"
#include "engine/storage/KVRLocalBLOBStream.h"
#include "engine/storage/disk/KVRDiskBlobs.h"
#include "engine/storage/disk/KVRDiskPageManager.h"
#include "engine/storage/disk/KVRRecordPages.h"

namespace {

constexpr std::int32_t ValueCount = 100;
constexpr std::int32_t ValueSize = 1 << 20;
constexpr std::uint16_t PageSize = 4096;
constexpr std::uint8_t ZlibLevel = 6;
constexpr int Runs = 3;      // writes
constexpr int ReadRuns = 5;  // reads
constexpr std::int32_t TableID = 1;
constexpr std::int32_t EngineSession = 0;

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

// ---- the values ----

// Value I (I from 0): the first half text-like lines of words and numbers, the second half random bytes.
std::vector<std::vector<std::uint8_t>> MakeValues() {
    static const char* const Words[] = {"customer", "order", "shipped", "Kelvaron", "invoice", "pending",
                                        "warehouse", "total", "paid", "returned", "north", "express"};
    std::mt19937_64 Rng(20261213);
    std::vector<std::vector<std::uint8_t>> Values(ValueCount);
    for (std::int32_t I = 0; I < ValueCount; ++I) {
        std::vector<std::uint8_t>& V = Values[std::size_t(I)];
        V.reserve(ValueSize + 128);
        if (I >= ValueCount / 2) {
            V.resize(ValueSize);
            for (std::uint8_t& B : V) B = std::uint8_t(Rng() >> 56);
            continue;
        }
        char Line[160];
        while (V.size() < std::size_t(ValueSize)) {
            const std::uint64_t R = Rng();
            const int N = std::snprintf(Line, sizeof Line, "2026-%02u-%02u %02u:%02u:%02u %s %s #%u %s=%u.%02u\n",
                                        unsigned(1 + R % 12), unsigned(1 + (R >> 4) % 28), unsigned((R >> 9) % 24),
                                        unsigned((R >> 14) % 60), unsigned((R >> 20) % 60), Words[(R >> 26) % 12],
                                        Words[(R >> 30) % 12], unsigned((R >> 34) % 100000), Words[(R >> 51) % 12],
                                        unsigned((R >> 55) % 500), unsigned((R >> 40) % 100));
            V.insert(V.end(), Line, Line + N);
        }
        V.resize(ValueSize);
    }
    return Values;
}

// What a reader does with each value: Id is the row's key, Data the value's plain bytes.
using TSink = std::function<void(std::int32_t Id, const std::uint8_t* Data, std::int64_t Size)>;

// The timed reads' sink: looks at the value without walking it (both sides have already copied it once).
struct TTouch {
    std::uint64_t Sum = 0;
    std::int32_t Seen = 0;
    TSink Sink() {
        return [this](std::int32_t Id, const std::uint8_t* Data, std::int64_t Size) {
            Sum += std::uint64_t(Id) + std::uint64_t(Size) + Data[0] + Data[Size - 1];
            ++Seen;
        };
    }
};

// The sink of the check: every value back, byte for byte, under its key.
TSink Checker(const std::vector<std::vector<std::uint8_t>>& Values, std::int32_t& Seen) {
    return [&Values, &Seen](std::int32_t Id, const std::uint8_t* Data, std::int64_t Size) {
        if (Id < 1 || Id > ValueCount) Fail("a row with key " + std::to_string(Id) + " came back");
        const std::vector<std::uint8_t>& V = Values[std::size_t(Id - 1)];
        if (Size != std::int64_t(V.size()) || std::memcmp(Data, V.data(), V.size()) != 0)
            Fail("the value of row " + std::to_string(Id) + " came back changed");
        ++Seen;
    };
}

// ---- files ----

// The folder the files live in, made under /tmp; letting it go removes it with everything in it.
using TFolder = std::unique_ptr<const std::filesystem::path, void (*)(const std::filesystem::path*)>;

TFolder MakeFolder() {
    char Dir[] = "/tmp/kvrblobbenchXXXXXX";
    if (::mkdtemp(Dir) == nullptr) Fail("mkdtemp failed");
    return TFolder(new std::filesystem::path(Dir), [](const std::filesystem::path* Path) {
        std::error_code Ignored;
        std::filesystem::remove_all(*Path, Ignored);
        delete Path;
    });
}

// Drops the system's cached pages of a file (written and synced before).
void DropFromSystemCache(const std::string& Name) {
    const int Fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) Fail("cannot open " + Name);
    ::fdatasync(Fd);
    ::posix_fadvise(Fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(Fd);
}

// ---- the engine ----

// The table's fields and what a reopened file needs to find its rows again: the two map roots and the
// record manager's table-state header.
struct TEngineTable {
    TEngineTable() {
        TKVRFieldDef& Id = Fields.AddFieldDef();
        Id.SetName("ID");
        Id.SetFieldType(dtInteger, 0);
        TKVRFieldDef& Data = Fields.AddFieldDef();
        Data.SetName("DATA");
        Data.SetFieldType(dtBlob, 0);
        Data.BlobCompressionAlgorithm = cmpZLIB;
        Data.BlobCompressionMode = ZlibLevel;
        Fields.RecalculateOffsets();
        IdOffset = Fields.GetFieldDef(IdField).MemoryOffset;
    }

    // The descriptor of the field's compressed stream: a new value, or one stored with these counts.
    TKVRCompressedBLOBDescriptor Descriptor(std::int64_t BlockCount = 0, std::int64_t UncompressedSize = 0) const {
        const TKVRFieldDef& F = Fields.GetFieldDef(BlobField);
        TKVRCompressedBLOBDescriptor D;
        D.BlockSize = F.BlobBlockSize;
        D.BlockCount = BlockCount;
        D.UncompressedSize = UncompressedSize;
        D.CompressionAlgorithm = F.BlobCompressionAlgorithm;
        D.CompressionMode = F.BlobCompressionMode;
        return D;
    }

    static constexpr std::int32_t IdField = 0, BlobField = 1;
    TKVRFieldDefs Fields;
    std::int32_t IdOffset = 0;
    std::int32_t RecordRoot = -1, BlobRoot = -1;
    std::uint8_t StateHeader[TKVRDiskRecordManager::HeaderSize] = {};
};

// The managers of the table over an open page file.
struct TEngineManagers {
    TEngineManagers(TKVRDiskPageManager& PM, const TEngineTable& Table)
        : Records(PM, TableID, Table.Fields), Blobs(PM, Records, Table.Fields) {
        Records.SetRecordLayout(Table.Fields.GetMemoryRecordSize(), Table.Fields.GetDiskRecordSize(),
                                Table.Fields.GetCount());
        Row.assign(std::size_t(Table.Fields.GetMemoryRecordSize()), 0);
    }
    TKVRDiskRecordManager Records;
    TKVRDiskBlobManager Blobs;
    std::vector<std::uint8_t> Row;
};

// The field's value of a row being built becomes Value: its plain bytes, or the stored bytes of a zlib
// stream written through a local BLOB stream.
void SetEngineValue(TKVRDiskBlobManager& Blobs, const TEngineTable& Table, std::uint8_t* Row,
                    const std::vector<std::uint8_t>& Value, bool Zlib) {
    if (!Zlib) {
        TKVRBlobDataHeader Info;
        Info.UncompressedSize = std::int64_t(Value.size());
        Info.StoredDataSize = std::int64_t(Value.size());
        Blobs.SetBlobData(Row, Value.data(), Info, TEngineTable::BlobField);
        return;
    }
    auto Base = std::make_unique<TKVRMemoryStream>();
    auto Compressed = std::make_unique<TKVRCompressedBLOBStream>(*Base, false, true, Table.Descriptor());
    TKVRLocalBLOBStream Stream(std::move(Base), std::move(Compressed), nullptr, bomWrite, TEngineTable::BlobField);
    if (Stream.Write(Value.data(), std::int32_t(Value.size())) != std::int32_t(Value.size()))
        Fail("the engine's BLOB stream took less than the value");
    Blobs.SetBlobFromStream(Row, TEngineTable::BlobField, Stream);
}

void EngineWrite(const std::string& Name, TEngineTable& Table, const std::vector<std::vector<std::uint8_t>>& Values,
                 bool Zlib) {
    TKVRDiskPageManager PM;
    PM.CreateFile(Name, TKVRPassword(), 8, PageSize);
    {
        TEngineManagers M(PM, Table);
        M.Records.CreateStorage();
        M.Blobs.CreateStorage();
        PM.ApplyChanges(KVRSystemSessionID, true);
        for (std::int32_t I = 0; I < ValueCount; ++I) {
            std::fill(M.Row.begin(), M.Row.end(), 0);
            StoreLE32(M.Row.data() + Table.IdOffset, std::uint32_t(I + 1));
            SetEngineValue(M.Blobs, Table, M.Row.data(), Values[std::size_t(I)], Zlib);
            M.Blobs.SaveRecordBlobs(EngineSession, M.Row.data());
            TKVRRecordID ID;
            if (!M.Records.InsertRecord(EngineSession, M.Row.data(), ID)) Fail("engine insert: " + M.Records.LastError);
        }
        PM.ApplyChanges(EngineSession, true);
        M.Blobs.CheckCacheReleased();
        Table.RecordRoot = M.Records.RecordPageIndex().RootPageNo();
        Table.BlobRoot = M.Blobs.BlobPageIndex().RootPageNo();
        std::int32_t Offset = 0;
        M.Records.SaveHeader(Table.StateHeader, sizeof Table.StateHeader, Offset);
    }
    PM.CloseFile();
}

void EngineRead(const std::string& Name, const TEngineTable& Table, bool Zlib, const TSink& Sink) {
    TKVRDiskPageManager PM;
    TKVRPassword Password;
    bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
    PM.OpenFile(Name, Password, MultiUser, false, NeedsRepair, ReadOnly);
    {
        TEngineManagers M(PM, Table);
        M.Records.RecordPageIndex().SetRootPageNo(Table.RecordRoot);
        M.Blobs.BlobPageIndex().SetRootPageNo(Table.BlobRoot);
        std::int32_t Offset = 0;
        M.Records.LoadHeader(Table.StateHeader, sizeof Table.StateHeader, Offset);
        std::vector<std::uint8_t> Plain(Zlib ? ValueSize : 0);
        TKVRNavigationRequest Request;
        Request.Mode = grmNext;
        Request.BOF = 1;
        Request.RecordBuffer = M.Row.data();
        for (;;) {
            M.Records.GetRecord(EngineSession, Request);
            if (Request.Result != grrOK) break;
            std::uint8_t* Row = M.Row.data();
            const std::int32_t Id = std::int32_t(LoadLE32(Row + Table.IdOffset));
            if (!Zlib) {
                const std::uint8_t* Data = nullptr;
                TKVRBlobDataHeader Info;
                M.Blobs.GetBlobData(EngineSession, Row, Data, Info, TEngineTable::BlobField);
                Sink(Id, Data, Info.StoredDataSize);
            } else {
                auto Base = std::make_unique<TKVRMemoryStream>();
                std::int64_t BlockCount = 0, Size = 0;
                M.Blobs.ReadBlobToStream(EngineSession, Row, *Base, BlockCount, Size, TEngineTable::BlobField);
                Base->SetPosition(0);
                if (Size > std::int64_t(Plain.size())) Fail("an engine value is larger than written");
                auto Compressed =
                    std::make_unique<TKVRCompressedBLOBStream>(*Base, false, false, Table.Descriptor(BlockCount, Size));
                TKVRLocalBLOBStream Stream(std::move(Base), std::move(Compressed), nullptr, bomRead,
                                           TEngineTable::BlobField);
                for (std::int64_t Done = 0; Done < Size;) {
                    const std::int32_t N = Stream.Read(Plain.data() + Done, std::int32_t(Size - Done));
                    if (N <= 0) Fail("the engine's BLOB stream ended early");
                    Done += N;
                }
                Sink(Id, Plain.data(), Size);
            }
            M.Blobs.FreeCachedBlob(Row, TEngineTable::BlobField, true);
        }
        M.Blobs.CheckCacheReleased();
    }
    PM.CloseFile();
}

// Pages of the file in use: the rest is room the file grew by ahead of need.
std::int32_t EngineUsedPages(const std::string& Name) {
    TKVRDiskPageManager PM;
    TKVRPassword Password;
    bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
    PM.OpenFile(Name, Password, MultiUser, false, NeedsRepair, ReadOnly);
    std::int32_t Used = 0;
    for (std::int32_t PageNo = 0; PageNo < PM.GetHeader().TotalPageCount; ++PageNo)
        Used += PM.FreeSpaceManager()->IsPageUsed(PageNo) ? 1 : 0;
    PM.CloseFile();
    return Used;
}

// ---- SQLite ----

using TDb = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using TStmt = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

void Check(int Rc, sqlite3* Db, int Expected = SQLITE_OK) {
    if (Rc != Expected) Fail(std::string("SQLite: ") + (Db != nullptr ? sqlite3_errmsg(Db) : sqlite3_errstr(Rc)));
}

TDb OpenSqlite(const std::string& Name, int Flags) {
    sqlite3* Raw = nullptr;
    const int Rc = sqlite3_open_v2(Name.c_str(), &Raw, Flags, nullptr);
    TDb Db(Raw, sqlite3_close);
    Check(Rc, Db.get());
    return Db;
}

TStmt PrepareSqlite(sqlite3* Db, const char* Sql) {
    sqlite3_stmt* Raw = nullptr;
    Check(sqlite3_prepare_v2(Db, Sql, -1, &Raw, nullptr), Db);
    return TStmt(Raw, sqlite3_finalize);
}

void SqliteWrite(const std::string& Name, const std::vector<std::vector<std::uint8_t>>& Values, bool Zlib) {
    TDb Db = OpenSqlite(Name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    Check(sqlite3_exec(Db.get(), "PRAGMA page_size=4096; PRAGMA synchronous=FULL;"
                                 "CREATE TABLE t(id INTEGER PRIMARY KEY, data BLOB)",
                       nullptr, nullptr, nullptr),
          Db.get());
    Check(sqlite3_exec(Db.get(), "BEGIN", nullptr, nullptr, nullptr), Db.get());
    {
        TStmt Insert = PrepareSqlite(Db.get(), "INSERT INTO t(id, data) VALUES(?, ?)");
        std::vector<std::uint8_t> Packed(Zlib ? compressBound(ValueSize) : 0);
        for (std::int32_t I = 0; I < ValueCount; ++I) {
            const std::vector<std::uint8_t>& V = Values[std::size_t(I)];
            const std::uint8_t* Bytes = V.data();
            uLongf Size = uLongf(V.size());
            if (Zlib) {
                Size = uLongf(Packed.size());
                if (compress2(Packed.data(), &Size, V.data(), uLong(V.size()), ZlibLevel) != Z_OK) Fail("compress2 failed");
                Bytes = Packed.data();
            }
            Check(sqlite3_bind_int(Insert.get(), 1, I + 1), Db.get());
            Check(sqlite3_bind_blob(Insert.get(), 2, Bytes, int(Size), SQLITE_STATIC), Db.get());
            Check(sqlite3_step(Insert.get()), Db.get(), SQLITE_DONE);
            Check(sqlite3_reset(Insert.get()), Db.get());
        }
    }
    Check(sqlite3_exec(Db.get(), "COMMIT", nullptr, nullptr, nullptr), Db.get());
}

void SqliteRead(const std::string& Name, bool Zlib, const TSink& Sink) {
    TDb Db = OpenSqlite(Name, SQLITE_OPEN_READONLY);
    TStmt Select = PrepareSqlite(Db.get(), "SELECT id, data FROM t");
    std::vector<std::uint8_t> Plain(Zlib ? ValueSize : 0);
    int Rc;
    while ((Rc = sqlite3_step(Select.get())) == SQLITE_ROW) {
        const std::int32_t Id = sqlite3_column_int(Select.get(), 0);
        const auto* Data = static_cast<const std::uint8_t*>(sqlite3_column_blob(Select.get(), 1));
        const int Size = sqlite3_column_bytes(Select.get(), 1);
        if (Data == nullptr) Fail("SQLite: a NULL value");
        if (!Zlib) {
            Sink(Id, Data, Size);
            continue;
        }
        uLongf PlainSize = uLongf(Plain.size());
        if (uncompress(Plain.data(), &PlainSize, Data, uLong(Size)) != Z_OK) Fail("uncompress failed");
        Sink(Id, Plain.data(), std::int64_t(PlainSize));
    }
    Check(Rc, Db.get(), SQLITE_DONE);
}

// ---- the runs ----

struct TLine {
    std::string Name;
    double Engine, Sqlite;
};

struct TSizes {
    const char* Mode;
    std::uintmax_t Engine, Sqlite;
    std::int32_t EngineUsedPages;
};

// Writes, reads cold and then warm one way of storing; the check runs once on each side's file.
void RunMode(const std::filesystem::path& Folder, const std::vector<std::vector<std::uint8_t>>& Values, bool Zlib,
             const std::string& Only, std::vector<TLine>& Lines, std::vector<TSizes>& Sizes) {
    const std::string Mode = Zlib ? "zlib" : "none";
    const auto Wanted = [&](const std::string& Name) { return Name.compare(0, Only.size(), Only) == 0; };
    const std::string Write = "write " + Mode, Warm = "read " + Mode + " warm", Cold = "read " + Mode + " cold";
    if (!Wanted(Write) && !Wanted(Warm) && !Wanted(Cold)) return;
    const std::string EngineFile = (Folder / (Zlib ? "zlib.kvr" : "none.kvr")).string();
    const std::string SqliteFile = (Folder / (Zlib ? "zlib.sqlite" : "none.sqlite")).string();
    const auto Remove = [](const std::string& Name) { return [Name] { ::unlink(Name.c_str()); }; };

    TEngineTable Table;
    const int WriteRuns = Wanted(Write) ? Runs : 1;
    const double EngineW = bench::BestOf(WriteRuns, Remove(EngineFile), [&] { EngineWrite(EngineFile, Table, Values, Zlib); });
    const double SqliteW = bench::BestOf(WriteRuns, Remove(SqliteFile), [&] { SqliteWrite(SqliteFile, Values, Zlib); });
    if (Wanted(Write)) Lines.push_back({Write, EngineW, SqliteW});
    Sizes.push_back({Zlib ? "zlib" : "none", std::filesystem::file_size(EngineFile), std::filesystem::file_size(SqliteFile),
                     EngineUsedPages(EngineFile)});

    std::int32_t EngineSeen = 0, SqliteSeen = 0;
    EngineRead(EngineFile, Table, Zlib, Checker(Values, EngineSeen));
    SqliteRead(SqliteFile, Zlib, Checker(Values, SqliteSeen));
    if (EngineSeen != ValueCount || SqliteSeen != ValueCount)
        Fail("rows read back: engine " + std::to_string(EngineSeen) + ", SQLite " + std::to_string(SqliteSeen));

    TTouch Touch;
    const TSink Sink = Touch.Sink();
    std::int32_t Expected = 0;
    for (const bool IsCold : {true, false}) {
        const std::string& Name = IsCold ? Cold : Warm;
        if (!Wanted(Name)) continue;
        const auto Prepare = [IsCold](const std::string& File) {
            return [IsCold, File] {
                if (IsCold) DropFromSystemCache(File);
            };
        };
        const double EngineR = bench::BestOf(ReadRuns, Prepare(EngineFile), [&] { EngineRead(EngineFile, Table, Zlib, Sink); });
        const double SqliteR = bench::BestOf(ReadRuns, Prepare(SqliteFile), [&] { SqliteRead(SqliteFile, Zlib, Sink); });
        Lines.push_back({Name, EngineR, SqliteR});
        Expected += 2 * ReadRuns * ValueCount;
    }
    if (Touch.Seen != Expected) Fail("a timed read missed rows");
}

}  // namespace

int main(int Argc, char** Argv) {
    const std::string Only = Argc > 1 ? Argv[1] : "";
    std::vector<TLine> Lines;
    std::vector<TSizes> Sizes;
    try {
        const std::vector<std::vector<std::uint8_t>> Values = MakeValues();
        const TFolder Folder = MakeFolder();
        for (const bool Zlib : {false, true}) RunMode(*Folder, Values, Zlib, Only, Lines, Sizes);
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }

    std::printf("%d BLOBs of %d bytes (%d text-like, %d random), one row each; %d-byte pages; best of %d runs"
                " (writes) and %d (reads); every value checked once on each side.\n",
                ValueCount, ValueSize, ValueCount / 2, ValueCount - ValueCount / 2, PageSize, Runs, ReadRuns);
    const bench::TSideBySide Table("engine", "SQLite", "BLOB");
    Table.PrintHeader("the maps created and committed with flush, then one transaction, ApplyChanges with flush;"
                      " zlib: level 6 blocks of the field's block size (" +
                          std::to_string(TKVRFieldDef::DefaultBlobBlockSize) + ") through a local BLOB stream",
                      std::string("version ") + sqlite3_libversion() +
                          ", one transaction, synchronous=FULL, default rollback journal (DELETE), page_size 4096;"
                          " zlib: compress2 / uncompress level 6 per value");
    for (const TLine& L : Lines) Table.PrintLine(L.Name, L.Engine, L.Sqlite, ValueCount);
    std::printf("\nfile sizes in bytes (the values hold %lld plain bytes); the engine's pages in use, and their"
                " bytes, beside the room its file grew by ahead of need:\n",
                static_cast<long long>(ValueCount) * ValueSize);
    for (const TSizes& S : Sizes) {
        const double InUse = double(S.EngineUsedPages) * PageSize;
        std::printf("  %-5s engine %12ju   SQLite %12ju   engine/SQLite %.3f   engine pages in use %d (%.0f bytes,"
                    " %.3f of SQLite's file)\n",
                    S.Mode, S.Engine, S.Sqlite, double(S.Engine) / double(S.Sqlite), S.EngineUsedPages, InUse,
                    InUse / double(S.Sqlite));
    }
    return 0;
}
