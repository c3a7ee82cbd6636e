// Single-row commits of a disk database file beside SQLite's: what one durable (or not durable) commit of an
// insert, an update or a delete costs, journal included.
//
// Rows: N (default 2,000) of ID Integer (a shuffled permutation of 1 .. N), NAME String(20) (20 random
// lowercase letters) and DATA BLOB (100 random bytes). The engine's table has a primary-key index on ID;
// SQLite's is t(id INT PRIMARY KEY, name TEXT, data BLOB): "INT", not "INTEGER", so that the key is an
// index of its own beside the rowid table, as the engine's key index is beside its record pages, and a
// commit changes the row and the index on both sides.
//
// Both sides: 4096-byte pages, a rollback journal beside the database file, caches warm (the file is
// written through the handle that goes on to commit). SQLite runs journal_mode=PERSIST: its journal file
// stays between commits and a finished commit zeroes its header, which is what the engine's journal does
// (journal_mode=DELETE, SQLite's default, unlinks the file at every commit instead; pass "delete" as the
// third argument to compare with that). The engine: a single-user session, a transaction per row committed
// by TKVRDiskDatabaseData::CommitSession, with flush (every commit durable before it returns) beside
// synchronous=FULL, without flush beside synchronous=OFF. SQLite: one prepared statement per row in its
// own automatic transaction.
//
// Workloads, each on a new file in a new folder under /tmp:
//   insert  N commits of one row each into an empty table;
//   update  the N rows inserted first in one transaction with flush (untimed), then N commits, each
//           finding one row by its ID and giving it a new NAME and new DATA of the same sizes (the engine:
//           FindKey(soEqual) on the key index, GetRecord(grmCurrent), the fields set, UpdateRecord;
//           SQLite: UPDATE t SET name = ?, data = ? WHERE id = ?), in another shuffled order;
//   delete  the same N rows, then N commits each deleting one row found by its ID (FindKey, DeleteRecord;
//           DELETE FROM t WHERE id = ?), in a third order.
// Method: every workload runs as a pair (engine, SQLite) five times; the pairs interleave (round r runs
// every workload once, the side that goes first alternating), so both sides of a pair meet the same load of
// the machine. A side's CPU time is the process's (user and system) during its N commits; the ratio
// column is the median of the five pairs' ratios engine / SQLite, the times per commit each side's median.
// Counts per commit, from /proc/self/io (syscw, syscr, wchar: pwrite and pread calls and bytes written)
// and from this program's own fsync and fdatasync (which it interposes to count them, both sides' calls
// included); the engine's fault-plan counters (writes and syncs through the platform layer, with an
// empty plan set around the timed part) are printed beside them as a check.
// Every run checks the result on both sides: the row count and every row's fields in ID order.
//
// Optional arguments: N; the start of the workload names to run (e.g. "update"); "persist" or "delete".

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench/BenchSqlite.h"
#include "bench/BenchSupport.h"
#include "bench/BenchSyncCount.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "platform/Files.h"
#include "tests/storage/DiskTableTestSupport.h"  // the session and cursor the disk-table tests write through

using bench::SyncCalls;

namespace {

using disktabletest::TDiskCursor;
using disktabletest::TDiskWorld;

constexpr int Pairs = 5;
constexpr std::int32_t TextSize = 20;
constexpr std::int32_t BlobSize = 100;

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

std::uint64_t Fold(std::uint64_t Hash, std::uint64_t Value) { return (Hash ^ Value) * 0x100000001B3u; }

std::uint64_t FoldBytes(std::uint64_t Hash, const void* Bytes, std::size_t Count) {
    const auto* P = static_cast<const std::uint8_t*>(Bytes);
    Hash = Fold(Hash, Count);
    for (std::size_t I = 0; I < Count; ++I) Hash = Fold(Hash, P[I]);
    return Hash;
}

std::uint64_t FoldRow(std::uint64_t Hash, std::int64_t Id, const std::string& Name, const void* Data, std::size_t Size) {
    return FoldBytes(FoldBytes(Fold(Hash, std::uint64_t(Id)), Name.data(), Name.size()), Data, Size);
}

// ---- the rows ----

struct TRows {
    explicit TRows(std::int32_t N);

    std::int32_t Count;
    std::vector<std::int32_t> Ids;          // row I's ID
    std::vector<std::string> Names, NewNames;
    std::vector<std::string> Blobs, NewBlobs;
    std::vector<std::int32_t> UpdateOrder;  // row numbers, in the order the updates take them
    std::vector<std::int32_t> DeleteOrder;
    std::uint64_t InsertedHash = 0;         // every row as inserted, in ID order
    std::uint64_t UpdatedHash = 0;          // every row with its new fields, in ID order
};

TRows::TRows(std::int32_t N) : Count(N) {
    std::mt19937_64 Rng(20261213);
    Ids.resize(std::size_t(N));
    std::iota(Ids.begin(), Ids.end(), 1);
    std::shuffle(Ids.begin(), Ids.end(), Rng);
    auto Text = [&Rng] {
        std::string S(TextSize, 'a');
        for (char& C : S) C = char('a' + Rng() % 26);
        return S;
    };
    auto Bytes = [&Rng] {
        std::string S(BlobSize, '\0');
        for (char& C : S) C = char(Rng());
        return S;
    };
    for (std::int32_t I = 0; I < N; ++I) {
        Names.push_back(Text());
        Blobs.push_back(Bytes());
        NewNames.push_back(Text());
        NewBlobs.push_back(Bytes());
    }
    UpdateOrder.resize(std::size_t(N));
    std::iota(UpdateOrder.begin(), UpdateOrder.end(), 0);
    DeleteOrder = UpdateOrder;
    std::shuffle(UpdateOrder.begin(), UpdateOrder.end(), Rng);
    std::shuffle(DeleteOrder.begin(), DeleteOrder.end(), Rng);
    std::vector<std::int32_t> ById(static_cast<std::size_t>(N));
    for (std::int32_t I = 0; I < N; ++I) ById[std::size_t(Ids[std::size_t(I)] - 1)] = I;
    for (const std::int32_t R : ById) {
        const std::size_t I = std::size_t(R);
        InsertedHash = FoldRow(InsertedHash, Ids[I], Names[I], Blobs[I].data(), Blobs[I].size());
        UpdatedHash = FoldRow(UpdatedHash, Ids[I], NewNames[I], NewBlobs[I].data(), NewBlobs[I].size());
    }
}

// ---- workloads and measures ----

enum TOp { opInsert, opUpdate, opDelete };

struct TWorkload {
    const char* Name;
    TOp Op;
    bool Flush;
};

constexpr std::array<TWorkload, 6> Workloads{{
    {"insert, flush / FULL", opInsert, true},
    {"update, flush / FULL", opUpdate, true},
    {"delete, flush / FULL", opDelete, true},
    {"insert, no flush / OFF", opInsert, false},
    {"update, no flush / OFF", opUpdate, false},
    {"delete, no flush / OFF", opDelete, false},
}};

// What the process did while one side ran its commits.
struct TSample {
    double Cpu = 0, Wall = 0;  // seconds
    std::int64_t Writes = 0, Reads = 0, WrittenBytes = 0, Syncs = 0;
    std::int64_t PlanWrites = -1, PlanSyncs = -1;  // the engine's fault-plan counters
};

struct TIoCounters {
    std::int64_t Syscw = 0, Syscr = 0, Wchar = 0;
};

TIoCounters ReadIo() {
    std::ifstream In("/proc/self/io");
    TIoCounters C;
    std::string Key;
    std::int64_t Value = 0;
    while (In >> Key >> Value) {
        if (Key == "syscw:") C.Syscw = Value;
        else if (Key == "syscr:") C.Syscr = Value;
        else if (Key == "wchar:") C.Wchar = Value;
    }
    return C;
}

double CpuNow() {
    timespec T;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
    return double(T.tv_sec) + double(T.tv_nsec) * 1e-9;
}

// Measures one call of Work.
template <class Work>
TSample Measure(Work&& W) {
    const TIoCounters Before = ReadIo();
    const TIoCounters Io0 = ReadIo();
    const std::int64_t Reading = Io0.Syscr - Before.Syscr;  // what one read of /proc/self/io counts
    const std::int64_t Syncs0 = SyncCalls.load();
    const double Cpu0 = CpuNow();
    const auto T0 = bench::Clock::now();
    W();
    TSample S;
    S.Wall = std::chrono::duration<double>(bench::Clock::now() - T0).count();
    S.Cpu = CpuNow() - Cpu0;
    S.Syncs = SyncCalls.load() - Syncs0;
    const TIoCounters Io1 = ReadIo();
    S.Writes = Io1.Syscw - Io0.Syscw;
    S.Reads = Io1.Syscr - Io0.Syscr - Reading;
    S.WrittenBytes = Io1.Wchar - Io0.Wchar;
    return S;
}

// ---- the engine ----

class TEngineFile {
public:
    explicit TEngineFile(const std::string& FileName) : World(FileName) {
        TKVRFieldDefs Fields;
        disktabletest::AddField(Fields, "ID", dtInteger);
        disktabletest::AddField(Fields, "NAME", dtString, TextSize);
        disktabletest::AddField(Fields, "DATA", dtBlob);
        TKVRIndexDefs Indexes;
        disktabletest::AddIndex(Indexes, "PK", {"ID"}, true, true);
        C = &World.Create("T", Fields, Indexes);
        IdNo = C->FieldNo("ID");
        NameNo = C->FieldNo("NAME");
        FKey.resize(std::size_t(C->KeyBufferSize));
    }
    ~TEngineFile() { EndFind(); }
    TEngineFile(const TEngineFile&) = delete;
    TEngineFile& operator=(const TEngineFile&) = delete;

    void Insert(const TRows& Rows, std::int32_t R) {
        const std::size_t I = std::size_t(R);
        C->Table().ReleaseRecordBuffer(C->CurrentRecord);
        C->Clear();
        FId.SetAsInteger(Rows.Ids[I]);
        C->SetFieldValue(FId, IdNo, true);
        FName.SetAsString(Rows.Names[I]);
        C->SetFieldValue(FName, NameNo, true);
        C->WriteBlob("DATA", Rows.Blobs[I]);
        if (!C->InsertRow()) Fail("the engine refused row " + std::to_string(R));
    }
    // The row of ID current and read, its old image kept for an update or delete, as an edit begins.
    void Find(std::int32_t Id) {
        if (!FFinding) {
            C->SetIndexName("PK");
            C->InitKeyBuffer(FKey.data());
            C->FindKeyBuffer = FKey.data();
            C->FindKeyFieldCount = 1;
            FFinding = true;
        }
        FId.SetAsInteger(Id);
        C->SetFieldValue(FId, IdNo, true, FKey.data());
        if (!C->Table().FindKey(*C, soEqual) || !C->Step(grmCurrent)) Fail("the engine found no ID " + std::to_string(Id));
        std::memcpy(C->OldRecord, C->CurrentRecord, std::size_t(C->RecordSize));
    }
    void Update(const TRows& Rows, std::int32_t R) {
        const std::size_t I = std::size_t(R);
        Find(Rows.Ids[I]);
        C->Table().ReleaseRecordBuffer(C->CurrentRecord);
        FName.SetAsString(Rows.NewNames[I]);
        C->SetFieldValue(FName, NameNo, true);
        C->WriteBlob("DATA", Rows.NewBlobs[I]);
        if (!C->PostRow()) Fail("the engine refused the update of row " + std::to_string(R));
    }
    void Delete(const TRows& Rows, std::int32_t R) {
        Find(Rows.Ids[std::size_t(R)]);
        if (!C->Table().DeleteRecord(*C)) Fail("the engine refused the delete of row " + std::to_string(R));
    }
    // The rows in ID order, folded; their count.
    std::uint64_t Hash(std::int64_t& Count) {
        EndFind();
        C->SetIndexName("PK");
        C->Rewind();
        std::uint64_t H = 0;
        Count = 0;
        while (C->Step()) {
            const std::string Data = C->ReadBlob("DATA");
            H = FoldRow(H, C->Int("ID"), C->Text("NAME"), Data.data(), Data.size());
            ++Count;
        }
        C->Table().ReleaseRecordBuffer(C->CurrentRecord);
        C->SetIndexName("");
        if (Count != C->Table().GetRecordCount(*C)) Fail("the engine counts another number of rows");
        return H;
    }

    TDiskWorld World;
    TDiskCursor* C;

private:
    void EndFind() {
        if (!FFinding) return;
        C->FindKeyBuffer = nullptr;
        C->FindKeyFieldCount = 0;
        C->SetIndexName("");
        FFinding = false;
    }

    std::int32_t IdNo, NameNo;
    std::vector<std::uint8_t> FKey;
    bool FFinding = false;
    TKVRVariant FId, FName;
};

TSample RunEngine(const TRows& Rows, const TWorkload& W) {
    const bench::TRunFolder Folder("kvrcommits");
    TEngineFile F(Folder.File("commits.kvr"));
    if (W.Op != opInsert) {
        F.World.Session.StartTransaction();
        for (std::int32_t R = 0; R < Rows.Count; ++R) F.Insert(Rows, R);
        F.World.Session.Commit(true);
    }
    platform::SetFaultPlan(platform::TFaultPlan{});  // nothing planned: the counters only
    TSample S = Measure([&] {
        for (std::int32_t K = 0; K < Rows.Count; ++K) {
            F.World.Session.StartTransaction();
            switch (W.Op) {
                case opInsert: F.Insert(Rows, K); break;
                case opUpdate: F.Update(Rows, Rows.UpdateOrder[std::size_t(K)]); break;
                case opDelete: F.Delete(Rows, Rows.DeleteOrder[std::size_t(K)]); break;
            }
            F.World.Session.Commit(W.Flush);
        }
    });
    S.PlanWrites = platform::FaultWrites();
    S.PlanSyncs = platform::FaultSyncs();
    platform::ClearFaultPlan();
    std::int64_t Count = 0;
    const std::uint64_t H = F.Hash(Count);
    const std::uint64_t Expected = W.Op == opInsert ? Rows.InsertedHash : W.Op == opUpdate ? Rows.UpdatedHash : 0;
    if (Count != (W.Op == opDelete ? 0 : Rows.Count) || H != Expected)
        Fail(std::string("the engine's rows after ") + W.Name + " are not the expected ones");
    return S;
}

// ---- SQLite ----

class TSqliteFile : public bench::TSqliteConnection {
public:
    TSqliteFile(const std::string& FileName, bool Full, const std::string& JournalMode)
        : TSqliteConnection(FileName, Full, JournalMode) {
        Exec("CREATE TABLE t(id INT PRIMARY KEY, name TEXT, data BLOB)");
        Insert = Prepare("INSERT INTO t(id, name, data) VALUES(?, ?, ?)");
        Update = Prepare("UPDATE t SET name = ?2, data = ?3 WHERE id = ?1");
        Delete = Prepare("DELETE FROM t WHERE id = ?");
    }
    // Runs S with the ID, NAME and DATA of row R (the new ones when New); False when it changed no row.
    bool Run(sqlite3_stmt* S, const TRows& Rows, std::int32_t R, bool New) {
        const std::size_t I = std::size_t(R);
        sqlite3_bind_int(S, 1, Rows.Ids[I]);
        if (S != Delete) {
            const std::string& Name = New ? Rows.NewNames[I] : Rows.Names[I];
            const std::string& Data = New ? Rows.NewBlobs[I] : Rows.Blobs[I];
            sqlite3_bind_text(S, 2, Name.data(), int(Name.size()), SQLITE_STATIC);
            sqlite3_bind_blob(S, 3, Data.data(), int(Data.size()), SQLITE_STATIC);
        }
        Row(S);
        sqlite3_reset(S);
        return sqlite3_changes(Db()) == 1;
    }
    std::uint64_t Hash(std::int64_t& Count) {
        sqlite3_stmt* S = Prepare("SELECT id, name, data FROM t ORDER BY id");
        std::uint64_t H = 0;
        Count = 0;
        while (Row(S)) {
            const std::string Name(reinterpret_cast<const char*>(sqlite3_column_text(S, 1)),
                                   std::size_t(sqlite3_column_bytes(S, 1)));
            H = FoldRow(H, sqlite3_column_int64(S, 0), Name, sqlite3_column_blob(S, 2),
                        std::size_t(sqlite3_column_bytes(S, 2)));
            ++Count;
        }
        sqlite3_reset(S);
        return H;
    }

    sqlite3_stmt *Insert, *Update, *Delete;
};

TSample RunSqlite(const TRows& Rows, const TWorkload& W, const std::string& JournalMode) {
    const bench::TRunFolder Folder("kvrcommits");
    TSqliteFile F(Folder.File("commits.db"), W.Flush, JournalMode);
    if (W.Op != opInsert) {
        F.Exec("PRAGMA synchronous=FULL");
        F.Exec("BEGIN");
        for (std::int32_t R = 0; R < Rows.Count; ++R) F.Run(F.Insert, Rows, R, false);
        F.Exec("COMMIT");
        F.Exec(W.Flush ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    }
    const TSample S = Measure([&] {
        for (std::int32_t K = 0; K < Rows.Count; ++K) {
            bool Changed = true;
            switch (W.Op) {
                case opInsert: Changed = F.Run(F.Insert, Rows, K, false); break;
                case opUpdate: Changed = F.Run(F.Update, Rows, Rows.UpdateOrder[std::size_t(K)], true); break;
                case opDelete: Changed = F.Run(F.Delete, Rows, Rows.DeleteOrder[std::size_t(K)], false); break;
            }
            if (!Changed) Fail("SQLite changed no row");
        }
    });
    std::int64_t Count = 0;
    const std::uint64_t H = F.Hash(Count);
    const std::uint64_t Expected = W.Op == opInsert ? Rows.InsertedHash : W.Op == opUpdate ? Rows.UpdatedHash : 0;
    if (Count != (W.Op == opDelete ? 0 : Rows.Count) || H != Expected)
        Fail(std::string("SQLite's rows after ") + W.Name + " are not the expected ones");
    return S;
}

// ---- the table ----

double Median(std::vector<double> V) {
    std::sort(V.begin(), V.end());
    const std::size_t N = V.size();
    return N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
}

std::string Fixed(double Value, int Decimals) {
    char Buf[64];
    std::snprintf(Buf, sizeof Buf, "%.*f", Decimals, Value);
    return Buf;
}

// "engine / SQLite" of a count per commit.
std::string PerCommit(double Engine, double Sqlite, int Decimals) {
    return Fixed(Engine, Decimals) + " / " + Fixed(Sqlite, Decimals);
}

}  // namespace

int main(int Argc, char** Argv) {
    std::int32_t N = 2000;
    std::string Only;
    std::string JournalMode = "persist";
    if (Argc > 1) N = std::max(1, std::atoi(Argv[1]));
    if (Argc > 2) Only = Argv[2];
    if (Argc > 3) JournalMode = Argv[3];
    if (JournalMode != "persist" && JournalMode != "delete") {
        std::fprintf(stderr, "journal mode: persist or delete\n");
        return 2;
    }
    try {
        const TRows Rows(N);
        std::vector<const TWorkload*> Run;
        for (const TWorkload& W : Workloads)
            if (std::string(W.Name).rfind(Only, 0) == 0) Run.push_back(&W);
        // [workload][pair]
        std::vector<std::vector<TSample>> Engine(Run.size()), Sqlite(Run.size());
        for (int P = 0; P < Pairs; ++P) {
            for (std::size_t K = 0; K < Run.size(); ++K) {
                if (P % 2 == 0) {
                    Engine[K].push_back(RunEngine(Rows, *Run[K]));
                    Sqlite[K].push_back(RunSqlite(Rows, *Run[K], JournalMode));
                } else {
                    Sqlite[K].push_back(RunSqlite(Rows, *Run[K], JournalMode));
                    Engine[K].push_back(RunEngine(Rows, *Run[K]));
                }
            }
        }

        std::printf("%d single-row commits per workload (ID Integer shuffled, NAME 20 letters, DATA BLOB of %d bytes; "
                    "primary key on ID), each workload on a new file; %d interleaved pairs (engine, SQLite); "
                    "machine: %ld processors, shared\n",
                    N, BlobSize, Pairs, ::sysconf(_SC_NPROCESSORS_ONLN));
        std::printf("engine: disk database file, 4096-byte pages, rollback journal <file>-journal kept between "
                    "commits (its header zeroed at the end of each), single-user session; flush = every commit "
                    "durable before it returns\n");
        std::printf("SQLite %s: journal_mode=%s, page_size 4096, t(id INT PRIMARY KEY, name TEXT, data BLOB); "
                    "FULL where the engine flushes, OFF where it does not\n",
                    sqlite3_libversion(), JournalMode.c_str());
        std::printf("CPU and wall: \u00b5s per commit, each side's median; ratio: median of the pairs' CPU ratios "
                    "engine/SQLite (min .. max)\ncounts per commit, engine / SQLite: pwrite calls, KiB written, "
                    "pread calls, fsync + fdatasync calls; plan w/s: the engine's fault-plan write and sync counts\n\n");
        std::printf("%-24s %9s %9s %18s %9s %9s %15s %15s %15s %13s %11s\n", "workload", "eng CPU", "SQL CPU",
                    "CPU eng/SQL", "eng wall", "SQL wall", "writes", "KiB written", "reads", "syncs", "plan w/s");
        for (std::size_t K = 0; K < Run.size(); ++K) {
            std::vector<double> Ratios, ECpu, SCpu, EWall, SWall;
            for (int P = 0; P < Pairs; ++P) {
                const TSample& E = Engine[K][std::size_t(P)];
                const TSample& S = Sqlite[K][std::size_t(P)];
                Ratios.push_back(E.Cpu / S.Cpu);
                ECpu.push_back(E.Cpu);
                SCpu.push_back(S.Cpu);
                EWall.push_back(E.Wall);
                SWall.push_back(S.Wall);
            }
            const double PerOp = 1e6 / double(N);
            // The counts of the last pair (they do not vary between pairs but by a few calls).
            const TSample& E = Engine[K].back();
            const TSample& S = Sqlite[K].back();
            const std::string Range = Fixed(Median(Ratios), 2) + " (" +
                                      Fixed(*std::min_element(Ratios.begin(), Ratios.end()), 2) + ".." +
                                      Fixed(*std::max_element(Ratios.begin(), Ratios.end()), 2) + ")";
            std::printf("%-24s %9s %9s %18s %9s %9s %15s %15s %15s %13s %11s\n", Run[K]->Name,
                        Fixed(Median(ECpu) * PerOp, 1).c_str(), Fixed(Median(SCpu) * PerOp, 1).c_str(), Range.c_str(),
                        Fixed(Median(EWall) * PerOp, 1).c_str(), Fixed(Median(SWall) * PerOp, 1).c_str(),
                        PerCommit(double(E.Writes) / N, double(S.Writes) / N, 2).c_str(),
                        PerCommit(double(E.WrittenBytes) / 1024.0 / N, double(S.WrittenBytes) / 1024.0 / N, 1).c_str(),
                        PerCommit(double(E.Reads) / N, double(S.Reads) / N, 2).c_str(),
                        PerCommit(double(E.Syncs) / N, double(S.Syncs) / N, 2).c_str(),
                        (Fixed(double(E.PlanWrites) / N, 2) + "/" + Fixed(double(E.PlanSyncs) / N, 2)).c_str());
            std::fflush(stdout);
        }
    } catch (const std::exception& E) {  // EKVRException included
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
    return 0;
}
