// The disk page store beside SQLite and plain system calls: N pages (1,000, 10,000 and 100,000) written
// into a new file as one durable transaction, then the file reopened and every page read back, plain and
// encrypted; and N pages (up to 10,000) each written by a commit of its own without flush, then one flush.
// Each side's time covers creating or opening its file, the work, and closing it; every time is the best of
// three runs. Reads find the files in the system's cache (they were just written). The encrypted writes are
// set beside plain calls that encipher each page with OpenSSL's AES-256-CBC before writing it.
//
// The same bytes on every side: each page's data area (4056 bytes) is one SQLite row of a BLOB table (at
// page_size 4096 a row of that size fills one SQLite page, with no overflow page), and the plain calls
// write whole 4096-byte pages as the page store does (header and data area).
//
// Optional argument: the largest N to run (sizes above it are left out; a size below 1,000 runs alone).
//
// Last, the peak resident memory of one transaction of the largest N, each side in a child process of its
// own (measured first, while this process is still small).

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/storage/disk/KVRDiskPageManager.h"

namespace {

constexpr std::uint16_t PageSize = 4096;
constexpr std::uint16_t DataSize = PageSize - TKVRPageHeader::Size;  // a page's data area
constexpr int Runs = 3;
// Rijndael with a 32-byte key, the strongest of the page ciphers.
constexpr TKVRCipherAlgorithm BenchCipher = 1;

// A new folder under /tmp for one run's files; removed with everything in it when it goes.
struct TScratch : bench::TRunFolder {
    TScratch() : bench::TRunFolder("kvrbench") {}
};

// The bytes of page I: a fixed pseudo-random pattern whose first four bytes are I, so every read can be
// checked.
class TPageBytes {
public:
    TPageBytes() : FPattern(PageSize) {
        std::uint32_t X = 2463534242u;
        for (std::uint8_t& B : FPattern) {
            X ^= X << 13;
            X ^= X >> 17;
            X ^= X << 5;
            B = std::uint8_t(X);
        }
    }
    void Fill(std::uint8_t* Dest, std::size_t Size, std::int32_t I) const {
        std::memcpy(Dest, FPattern.data(), Size);
        std::memcpy(Dest, &I, sizeof I);
    }
    static void Check(const std::uint8_t* Data, std::int32_t I) {
        std::int32_t Stamp;
        std::memcpy(&Stamp, Data, sizeof Stamp);
        if (Stamp != I) throw std::runtime_error("page " + std::to_string(I) + " read back wrong");
    }

private:
    std::vector<std::uint8_t> FPattern;
};

const TPageBytes Bytes;

// ---- the page store ----

// Writes N pages into a new file as one transaction committed with flush; answers their numbers.
std::vector<std::int32_t> EngineWrite(const std::string& Name, const TKVRPassword& Password, std::int32_t N) {
    std::vector<std::int32_t> Pages;
    Pages.reserve(std::size_t(N));
    TKVRDiskPageManager PM;
    PM.CreateFile(Name, Password, 8, PageSize);
    for (std::int32_t I = 0; I < N; ++I) {
        TKVRPage* P = PM.AddPage(0, ptTableRecord);
        Bytes.Fill(P->GetData(), std::size_t(P->GetDataSize()), I);
        Pages.push_back(P->PageNo());
        PM.PutPage(P);
    }
    PM.ApplyChanges(0, true);
    PM.CloseFile();
    return Pages;
}

// Writes N pages into a new file, each in a commit of its own without flush, then makes the file durable
// once.
void EngineCommitEach(const std::string& Name, const TKVRPassword& Password, std::int32_t N) {
    TKVRDiskPageManager PM;
    PM.CreateFile(Name, Password, 8, PageSize);
    for (std::int32_t I = 0; I < N; ++I) {
        TKVRPage* P = PM.AddPage(0, ptTableRecord);
        Bytes.Fill(P->GetData(), std::size_t(P->GetDataSize()), I);
        PM.PutPage(P);
        PM.ApplyChanges(0, false);
    }
    PM.File().FlushFileBuffers();
    PM.CloseFile();
}

void EngineRead(const std::string& Name, TKVRPassword Password, const std::vector<std::int32_t>& Pages) {
    TKVRDiskPageManager PM;
    bool MultiUser = false, NeedsRepair = false, ReadOnly = false;
    PM.OpenFile(Name, Password, MultiUser, false, NeedsRepair, ReadOnly);
    for (std::size_t I = 0; I < Pages.size(); ++I) {
        TKVRPage* P = PM.GetPage(0, Pages[I], false, ptTableRecord);
        TPageBytes::Check(P->GetData(), std::int32_t(I));
        PM.PutPage(P);
    }
    PM.CloseFile();
}

// ---- SQLite ----

void Ok(int Rc, sqlite3* Db, int Expected = SQLITE_OK) {
    if (Rc != Expected) throw std::runtime_error(std::string("SQLite: ") + (Db ? sqlite3_errmsg(Db) : sqlite3_errstr(Rc)));
}

// The connection and one prepared statement, closed on every path.
class TSqlite {
public:
    TSqlite(const std::string& Name, int Flags) {
        const int Rc = sqlite3_open_v2(Name.c_str(), &FDb, Flags, nullptr);
        if (Rc != SQLITE_OK) {
            const std::string Msg = FDb ? sqlite3_errmsg(FDb) : sqlite3_errstr(Rc);
            sqlite3_close(FDb);
            throw std::runtime_error("SQLite: " + Msg);
        }
    }
    ~TSqlite() {
        sqlite3_finalize(FStmt);
        sqlite3_close(FDb);
    }
    TSqlite(const TSqlite&) = delete;
    TSqlite& operator=(const TSqlite&) = delete;
    void Exec(const char* Sql) { Ok(sqlite3_exec(FDb, Sql, nullptr, nullptr, nullptr), FDb); }
    sqlite3_stmt* Prepare(const char* Sql) {
        Ok(sqlite3_prepare_v2(FDb, Sql, -1, &FStmt, nullptr), FDb);
        return FStmt;
    }
    sqlite3* Db() const { return FDb; }

private:
    sqlite3* FDb = nullptr;
    sqlite3_stmt* FStmt = nullptr;
};

// N rows into a new file. One transaction, synced at its commit; or with EachCommit a transaction per
// row without syncing, then one fdatasync of the file.
void SqliteWrite(const std::string& Name, std::int32_t N, bool EachCommit = false) {
    TSqlite S(Name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    S.Exec(EachCommit ? "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;"
                        "CREATE TABLE p(id INTEGER PRIMARY KEY, data BLOB)"
                      : "PRAGMA page_size=4096; PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
                        "CREATE TABLE p(id INTEGER PRIMARY KEY, data BLOB)");
    std::vector<std::uint8_t> Row(DataSize);
    if (!EachCommit) S.Exec("BEGIN");
    sqlite3_stmt* Insert = S.Prepare("INSERT INTO p(id, data) VALUES(?, ?)");
    for (std::int32_t I = 0; I < N; ++I) {
        Bytes.Fill(Row.data(), Row.size(), I);
        Ok(sqlite3_bind_int(Insert, 1, I), S.Db());
        Ok(sqlite3_bind_blob(Insert, 2, Row.data(), int(Row.size()), SQLITE_STATIC), S.Db());
        Ok(sqlite3_step(Insert), S.Db(), SQLITE_DONE);
        Ok(sqlite3_reset(Insert), S.Db());
    }
    if (!EachCommit) {
        S.Exec("COMMIT");
        return;
    }
    const int Fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    const bool Synced = Fd >= 0 && ::fdatasync(Fd) == 0;
    if (Fd >= 0) ::close(Fd);
    if (!Synced) throw std::runtime_error("fdatasync failed");
}

void SqliteRead(const std::string& Name, std::int32_t N) {
    TSqlite S(Name, SQLITE_OPEN_READONLY);
    sqlite3_stmt* Select = S.Prepare("SELECT data FROM p WHERE id = ?");
    for (std::int32_t I = 0; I < N; ++I) {
        Ok(sqlite3_bind_int(Select, 1, I), S.Db());
        Ok(sqlite3_step(Select), S.Db(), SQLITE_ROW);
        const void* Data = sqlite3_column_blob(Select, 0);
        if (!Data || sqlite3_column_bytes(Select, 0) != DataSize) throw std::runtime_error("SQLite row too short");
        TPageBytes::Check(static_cast<const std::uint8_t*>(Data), I);
        Ok(sqlite3_reset(Select), S.Db());
    }
}

// ---- plain system calls ----

// With Encipher, each page's data area (its whole 16-byte blocks: 4048 of the 4056 bytes) is first
// enciphered with OpenSSL's AES-256-CBC under one key schedule, a fresh IV per page.
void RawWrite(const std::string& Name, std::int32_t N, bool Encipher = false) {
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> Ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const std::vector<std::uint8_t> Key(32, 0x5A);
    std::uint8_t Iv[16] = {};
    if (Encipher && (!Ctx || !EVP_EncryptInit_ex(Ctx.get(), EVP_aes_256_cbc(), nullptr, Key.data(), Iv) ||
                     !EVP_CIPHER_CTX_set_padding(Ctx.get(), 0)))
        throw std::runtime_error("OpenSSL set-up failed");
    const int Fd = ::open(Name.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (Fd < 0) throw std::runtime_error("open failed");
    std::vector<std::uint8_t> Page(PageSize);
    constexpr int Enciphered = DataSize / 16 * 16;
    bool Good = true;
    for (std::int32_t I = 0; Good && I < N; ++I) {
        Bytes.Fill(Page.data(), Page.size(), I);
        if (Encipher) {
            std::memcpy(Iv, &I, sizeof I);
            int Out = 0;
            std::uint8_t* Data = Page.data() + TKVRPageHeader::Size;
            Good = EVP_EncryptInit_ex(Ctx.get(), nullptr, nullptr, nullptr, Iv) &&
                   EVP_EncryptUpdate(Ctx.get(), Data, &Out, Data, Enciphered) && Out == Enciphered;
        }
        Good = Good && ::pwrite(Fd, Page.data(), PageSize, off_t(I) * PageSize) == PageSize;
    }
    Good = Good && ::fdatasync(Fd) == 0;
    ::close(Fd);
    if (!Good) throw std::runtime_error("pwrite or fdatasync failed");
}

void RawRead(const std::string& Name, std::int32_t N) {
    const int Fd = ::open(Name.c_str(), O_RDONLY | O_CLOEXEC);
    if (Fd < 0) throw std::runtime_error("open failed");
    std::vector<std::uint8_t> Page(PageSize);
    bool Good = true;
    for (std::int32_t I = 0; Good && I < N; ++I) {
        Good = ::pread(Fd, Page.data(), PageSize, off_t(I) * PageSize) == PageSize;
        if (Good) TPageBytes::Check(Page.data(), I);
    }
    ::close(Fd);
    if (!Good) throw std::runtime_error("pread failed");
}

// ---- the runs ----

// The commit-per-page workload: N commits of one new page each, without flush, then one flush.
struct TCommitEachResult {
    std::int32_t N;
    double Plain, Encrypted, Sqlite, Raw, RawCipher;
};

TCommitEachResult RunCommitEach(const TScratch& Scratch, std::int32_t N) {
    const std::string Tag = std::to_string(N);
    const auto Remove = [](const std::string& Name) { return [Name] { ::unlink(Name.c_str()); }; };
    TCommitEachResult R{N, 0, 0, 0, 0, 0};
    const std::string Plain = Scratch.File("c" + Tag + ".kvr"), Encrypted = Scratch.File("c" + Tag + "e.kvr");
    const std::string Sqlite = Scratch.File("c" + Tag + ".sqlite"), Raw = Scratch.File("c" + Tag + ".raw");
    R.Plain = bench::BestOf(Runs, Remove(Plain), [&] { EngineCommitEach(Plain, TKVRPassword(), N); });
    R.Encrypted = bench::BestOf(Runs, Remove(Encrypted),
                                [&] { EngineCommitEach(Encrypted, TKVRPassword("bench password", BenchCipher), N); });
    R.Sqlite = bench::BestOf(Runs, Remove(Sqlite), [&] { SqliteWrite(Sqlite, N, true); });
    R.Raw = bench::BestOf(Runs, Remove(Raw), [&] { RawWrite(Raw, N); });
    R.RawCipher = bench::BestOf(Runs, Remove(Raw), [&] { RawWrite(Raw, N, true); });
    return R;
}

struct TResult {
    std::string Name;
    std::int32_t N;
    double Engine, Sqlite, Raw;  // Raw: enciphered with OpenSSL for the encrypted workloads' writes
};

std::string WithCommas(std::int32_t N) {
    const std::string Digits = std::to_string(N);
    std::string S;
    for (std::size_t I = 0; I < Digits.size(); ++I) {
        if (I > 0 && (Digits.size() - I) % 3 == 0) S += ',';
        S += Digits[I];
    }
    return S;
}

// The peak resident memory, in MiB, of a child process that runs Work alone.
double PeakMiB(const std::function<void()>& Work) {
    const pid_t Child = ::fork();
    if (Child == 0) {
        try {
            Work();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int Status = 0;
    struct rusage Usage {};
    if (Child < 0 || ::wait4(Child, &Status, 0, &Usage) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        throw std::runtime_error("the memory run failed");
    return double(Usage.ru_maxrss) / 1024.0;
}

void Run(const TScratch& Scratch, std::int32_t N, std::vector<TResult>& Results) {
    const std::string Tag = std::to_string(N);
    const std::string Sqlite = Scratch.File("p" + Tag + ".sqlite");
    const std::string Raw = Scratch.File("p" + Tag + ".raw");
    const auto Remove = [](const std::string& Name) { return [Name] { ::unlink(Name.c_str()); }; };

    const double SqliteWriteTime = bench::BestOf(Runs, Remove(Sqlite), [&] { SqliteWrite(Sqlite, N); });
    const double SqliteReadTime = bench::BestOf(Runs, [&] { SqliteRead(Sqlite, N); });
    const double RawWriteTime = bench::BestOf(Runs, Remove(Raw), [&] { RawWrite(Raw, N); });
    const double RawCipherWriteTime = bench::BestOf(Runs, Remove(Raw), [&] { RawWrite(Raw, N, true); });
    const double RawReadTime = bench::BestOf(Runs, [&] { RawRead(Raw, N); });

    for (const bool Encrypted : {false, true}) {
        const std::string Engine = Scratch.File("p" + Tag + (Encrypted ? "e" : "") + ".kvr");
        const TKVRPassword Password = Encrypted ? TKVRPassword("bench password", BenchCipher) : TKVRPassword();
        std::vector<std::int32_t> Pages;
        const double WriteTime = bench::BestOf(Runs, Remove(Engine), [&] { Pages = EngineWrite(Engine, Password, N); });
        const double ReadTime = bench::BestOf(Runs, [&] { EngineRead(Engine, Password, Pages); });
        const std::string Suffix = WithCommas(N).append(Encrypted ? " encrypted" : " plain");
        Results.push_back({std::string("write ").append(Suffix), N, WriteTime, SqliteWriteTime,
                           Encrypted ? RawCipherWriteTime : RawWriteTime});
        Results.push_back({std::string("read ").append(Suffix), N, ReadTime, SqliteReadTime, RawReadTime});
    }
}

}  // namespace

int main(int Argc, char** Argv) {
    std::vector<std::int32_t> Sizes;
    const long Max = Argc > 1 ? std::strtol(Argv[1], nullptr, 10) : 100000;
    if (Max <= 0 || Max > 1000000) {
        std::fprintf(stderr, "usage: %s [largest page count, 1 to 1000000]\n", Argv[0]);
        return 2;
    }
    for (const std::int32_t N : {1000, 10000, 100000})
        if (N <= Max) Sizes.push_back(N);
    if (Sizes.empty()) Sizes.push_back(std::int32_t(Max));

    std::vector<TResult> Results;
    std::vector<TCommitEachResult> CommitEach;
    double PeakPlain = 0, PeakEncrypted = 0, PeakSqlite = 0;
    const std::int32_t Largest = Sizes.back();
    try {
        TScratch Scratch;
        PeakPlain = PeakMiB([&] { EngineWrite(Scratch.File("m.kvr"), TKVRPassword(), Largest); });
        PeakEncrypted =
            PeakMiB([&] { EngineWrite(Scratch.File("me.kvr"), TKVRPassword("bench password", BenchCipher), Largest); });
        PeakSqlite = PeakMiB([&] { SqliteWrite(Scratch.File("m.sqlite"), Largest); });
        for (const std::int32_t N : Sizes) Run(Scratch, N, Results);
        for (const std::int32_t N : Sizes)
            if (N <= 10000) CommitEach.push_back(RunCommitEach(Scratch, N));
    } catch (const std::exception& E) {
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }

    std::printf("%d-byte pages, best of %d runs; reads find the files in the system cache. Encrypted: cipher %s;"
                " the references store the same bytes unencrypted.\n",
                PageSize, Runs, CipherAlgorithmNames[BenchCipher]);
    const std::string EngineDurability =
        "one transaction, ApplyChanges with flush (fdatasync after the header's State 1, after the pages, after State 2)";
    const bench::TSideBySide VsSqlite("engine", "SQLite", "page");
    VsSqlite.PrintHeader(EngineDurability, std::string("version ") + sqlite3_libversion() +
                                               ", one transaction, synchronous=FULL, journal_mode=DELETE, page_size 4096"
                                               " (journal and database synced at commit), prepared statements");
    for (const TResult& R : Results) VsSqlite.PrintLine(R.Name, R.Engine, R.Sqlite, R.N);
    const bench::TSideBySide VsRaw("engine", "raw I/O", "page");
    VsRaw.PrintHeader(EngineDurability, "4096-byte pwrite of every page at its offset, then one fdatasync; pread back;"
                                        " for encrypted writes each page's data area enciphered first with OpenSSL"
                                        " AES-256-CBC");
    for (const TResult& R : Results) VsRaw.PrintLine(R.Name, R.Engine, R.Raw, R.N);
    const std::string CommitDurability = "a commit per page, ApplyChanges without flush; one flush at the end";
    // The commit-per-page lines, against the plain calls and then against SQLite.
    for (const bool AgainstSqlite : {false, true}) {
        const bench::TSideBySide Table("engine", AgainstSqlite ? "SQLite" : "raw I/O", "page");
        Table.PrintHeader(CommitDurability,
                          AgainstSqlite ? "a transaction per row, synchronous=OFF, journal_mode=DELETE; one fdatasync"
                                          " at the end"
                                        : "4096-byte pwrite of every page at its offset, then one fdatasync;"
                                          " encrypted: the data areas enciphered first with OpenSSL AES-256-CBC");
        for (const TCommitEachResult& R : CommitEach) {
            const std::string Name = "commit each " + WithCommas(R.N);
            Table.PrintLine(Name + " plain", R.Plain, AgainstSqlite ? R.Sqlite : R.Raw, R.N);
            Table.PrintLine(Name + " encrypted", R.Encrypted, AgainstSqlite ? R.Sqlite : R.RawCipher, R.N);
        }
    }
    std::printf("\npeak resident memory of one transaction of %s pages (MiB): engine plain %.1f, engine encrypted"
                " %.1f, SQLite %.1f\n",
                WithCommas(Largest).c_str(), PeakPlain, PeakEncrypted, PeakSqlite);
    return 0;
}
