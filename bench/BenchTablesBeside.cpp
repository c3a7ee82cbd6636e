// The engine's table path beside SQLite on the same rows: the yardstick of every speed change. The engine is
// driven as a user drives it, through a single-user TKVRLocalSession and a TKVRLocalCursor with the engine's
// default settings (4096-byte pages, BLOB values stored uncompressed); build and run it from a Release build.
//
// Rows: ID Integer (a shuffled permutation of 1 .. N, so every key index takes its keys in random order),
// NAME String(20) (20 random lowercase letters), VAL Double. Both sides get the same rows in the same order.
// The engine's table has the primary key on ID (the index and its constraint). SQLite's is
// t(id INT PRIMARY KEY, name TEXT, val REAL): "INT", not "INTEGER", so that the key is an index of its own
// beside the rowid table, as the engine's key index is beside its record pages, and a lookup walks one index
// and then fetches the row on both sides.
//
// Both sides: 4096-byte pages, caches warm (every read goes through the connection that wrote the file),
// SQLite's page cache (cache_size) held to the engine's bound, the page manager's MaxCachedPages read from an
// open engine file (it follows the machine's free memory; the header prints it). Every run writes a new file
// in a new folder under /tmp. SQLite uses journal_mode=DELETE and synchronous=FULL unless a workload says
// otherwise.
//
// Workloads (the names select them; "rows" is the count a line's times are for):
//   insert 10k / 100k / 1M    N rows through one cursor in one transaction: StartTransaction; per row Insert,
//                             InitRecord (defaults applied), the three fields by SetFieldData, Post(true);
//                             Commit(true), a flushed commit. SQLite: BEGIN, one prepared INSERT N times,
//                             COMMIT, synchronous=FULL. Untimed afterwards, both sides read every row back
//                             (the engine in storage order, SQLite by SELECT id, name, val FROM t) and the
//                             checksums of what they read must agree.
//   lookup locate 100k / 1M   on the file its insert wrote: every ID once in a shuffled order, Locate on ID
//                             (the cursor has no current index; the planner takes the unique key index for
//                             the equality), the three fields read by GetFieldData.
//   lookup findkey 100k / 1M  the same lookups through the key index: the cursor's index set to the primary
//                             key (SetIndexName), FindKeyBuffer a key buffer of one column, per lookup the ID
//                             set into the key buffer by SetFieldData, FindKey(soEqual), GetRecord(grmCurrent),
//                             the three fields read.
//                             SQLite for both: SELECT id, name, val FROM t WHERE id = ?, one prepared
//                             statement, the reads in one transaction, run once for each engine line and in
//                             the same order (SQLite has one way to look up a key): the locate lines meet
//                             the cache the read-back left on both sides, the findkey lines a warm one.
//   blob write 100 x 1 MiB    table (ID Integer primary key, DATA BLOB); 100 rows, each 1 MiB of random bytes
//                             (incompressible; the engine's default stores BLOB values uncompressed), in one
//                             transaction, Commit(true): per row Insert, InitRecord, ID by SetFieldData,
//                             OpenBlob(bomWrite) on DATA, the bytes written by one WriteBufferToStream,
//                             CloseBlob, Post(true). SQLite: b(id INT PRIMARY KEY, data BLOB), the bytes bound
//                             by sqlite3_bind_blob (SQLITE_STATIC), BEGIN .. COMMIT, synchronous=FULL.
//   blob read 100 x 1 MiB     the 100 rows in storage order (First, GetRecord(grmNext)), each DATA read whole
//                             into one buffer: OpenBlob(bomRead), GetSize, one ReadBufferFromStream, CloseBlob.
//                             SQLite: SELECT id, data FROM b, sqlite3_column_blob and sqlite3_column_bytes.
//                             The checksum of the bytes is taken with the clock stopped, on both sides.
//   commit flush/FULL 2k      2,000 rows, each in its own committed transaction (StartTransaction, the row's
//   commit noflush/OFF 2k     insert as above, Commit(true) or Commit(false)). SQLite, as BenchCommits runs
//                             it: one prepared INSERT per row in its own automatic transaction,
//                             journal_mode=PERSIST (its journal stays between commits with its header zeroed,
//                             as the engine's journal does), synchronous=FULL beside the flushed commits and
//                             OFF beside the unflushed ones. The table is read back untimed and checked.
//   range 100 of 100k         100,000 rows with a fourth column K Integer (each value on exactly 4 rows,
//                             spread at random) and a non-unique index on K, written untimed; then 1,000 scans
//                             at random starting values S, each of the 100 rows with K in S .. S+24: the
//                             cursor's index set to the K index, start and end key buffers of one column,
//                             SetRange(start, end, 1, 1, inclusive both), First, GetRecord(grmNext) to the
//                             end, ID, NAME and VAL read per row. SQLite: r(id INT PRIMARY KEY, name TEXT,
//                             val REAL, k INT), CREATE INDEX on k, SELECT id, name, val FROM r WHERE k
//                             BETWEEN ? AND ?, one prepared statement, the scans in one transaction.
// Each engine workload runs on a plain file and on an encrypted one (password set in the session before
// CreateDatabase, cipher id 0, Rijndael with a 128-bit key: AES-128); SQLite always runs plain.
//
// Method: a side's time is the CPU time of the process (CLOCK_PROCESS_CPUTIME_ID, user and system) during the
// timed part. Each workload runs as 5 pairs, engine then SQLite, one pair after the other; a line prints each
// side's median time and the median of the 5 ratios engine / SQLite (with their range). Each side folds every
// row it reads into a checksum (the sum of a hash per row over ID, NAME's bytes and VAL's bits; for BLOB
// values, over the ID and all the bytes); in every pair both sides' checksums must equal each other and the
// checksum of the rows they were given, or the program stops with a message and exit code 1.
// Peak memory: the 1,000,000-row insert once more per side (engine plain, engine AES, SQLite), each in a new
// process (this program started again), its peak resident size read from wait4's ru_maxrss; the child's peak
// before the insert (its rows built, the library loaded) is printed beside it.
//
// Arguments (any order, all optional): workload name prefixes ("insert", "lookup findkey", "blob", ...);
// "quick" (every table's row count, the BLOB count and the commit count a tenth; the range scans keep their
// number); "cap=N" (no workload whose line counts more than N rows);
// "plain" or "aes" (one engine file kind); "engine" or "sqlite" (one side: no ratios, the checksums checked
// against the expected ones only); "nomem" (no peak-memory children). Without arguments everything runs.

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "bench/BenchSqlite.h"
#include "bench/BenchSupport.h"
#include "engine/components/KVRLocalCursor.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRMain.h"
#include "engine/foundation/KVRStream.h"
#include "engine/sql/KVRExpressionEngine.h"
#include "engine/storage/KVRLocalBLOBStream.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "tests/storage/RecordTableTestSupport.h"  // AddField, AddIndex

namespace {

constexpr int Pairs = 5;
constexpr std::int32_t TextSize = 20;
constexpr std::int32_t BlobBytes = 1 << 20;
constexpr std::int32_t RowsPerK = 4;
constexpr std::int32_t RangeRows = 100;
constexpr std::int32_t RangeScans = 1000;
constexpr const char* Password = "bench password";
constexpr TKVRCipherAlgorithm AesCipher = 0;  // Rijndael_128

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

// ---- checksums ----

using bench::Mix;

// One row's hash; a checksum is the sum of its rows' hashes, whatever order they were read in.
std::uint64_t RowHash(std::int64_t Id, const char* Name, std::size_t NameSize, double Val) {
    std::uint64_t Bits = 0;
    std::memcpy(&Bits, &Val, sizeof Bits);
    return Mix(bench::TextHash(Mix(std::uint64_t(Id)), Name, NameSize) ^ Bits);
}

std::uint64_t BlobHash(std::int64_t Id, const std::uint8_t* Data, std::size_t Size) {
    std::uint64_t A = 0, B = 0;
    std::size_t I = 0;
    for (; I + 8 <= Size; I += 8) {
        std::uint64_t W;
        std::memcpy(&W, Data + I, 8);
        A += W;
        B += A;
    }
    for (; I < Size; ++I) {
        A += Data[I];
        B += A;
    }
    return Mix(Mix(std::uint64_t(Id)) ^ Mix(A) ^ Mix(B + Size));
}

using bench::TSum;
using bench::Text;

// ---- CPU time ----

double CpuNow() {
    timespec T;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &T);
    return double(T.tv_sec) + double(T.tv_nsec) * 1e-9;
}

// CPU seconds over the stretches between Start and Stop.
class TCpuClock {
public:
    void Start() { FStart = CpuNow(); }
    void Stop() { FSeconds += CpuNow() - FStart; }
    double Seconds() const { return FSeconds; }

private:
    double FStart = 0, FSeconds = 0;
};

template <class Work>
double CpuOf(Work&& W) {
    const double T0 = CpuNow();
    W();
    return CpuNow() - T0;
}

// ---- the rows ----

struct TRows {
    TRows(std::int32_t Count, std::uint64_t Seed);

    const char* Name(std::int32_t R) const { return Names.data() + std::size_t(R) * (TextSize + 1); }
    std::uint64_t Hash(std::int32_t R) const {
        return RowHash(Ids[std::size_t(R)], Name(R), TextSize, Vals[std::size_t(R)]);
    }

    std::int32_t Count;
    std::vector<std::int32_t> Ids;
    std::vector<char> Names;            // row R's NAME at R * 21, zero-terminated
    std::vector<double> Vals;
    std::vector<std::int32_t> Ks;       // K of the range table: each value on RowsPerK rows
    std::vector<std::int32_t> Lookups;  // every row number once, shuffled
    TSum All;                           // every row
};

TRows::TRows(std::int32_t ACount, std::uint64_t Seed) : Count(ACount) {
    std::mt19937_64 Rng(Seed);
    const std::size_t N = std::size_t(Count);
    Ids.resize(N);
    std::iota(Ids.begin(), Ids.end(), 1);
    std::shuffle(Ids.begin(), Ids.end(), Rng);
    Names.assign(N * (TextSize + 1), '\0');
    Vals.resize(N);
    for (std::size_t R = 0; R < N; ++R) {
        char* P = Names.data() + R * (TextSize + 1);
        for (std::int32_t I = 0; I < TextSize; ++I) P[I] = char('a' + Rng() % 26);
        Vals[R] = double(Rng() % 100000000) / 1000.0;
    }
    Ks.resize(N);
    std::iota(Ks.begin(), Ks.end(), 0);
    std::shuffle(Ks.begin(), Ks.end(), Rng);
    for (std::int32_t& K : Ks) K /= RowsPerK;
    Lookups.resize(N);
    std::iota(Lookups.begin(), Lookups.end(), 0);
    std::shuffle(Lookups.begin(), Lookups.end(), Rng);
    for (std::int32_t R = 0; R < Count; ++R) All.Add(Hash(R));
}

struct TBlobs {
    TBlobs(std::int32_t Count, std::uint64_t Seed) {
        std::mt19937_64 Rng(Seed);
        for (std::int32_t I = 0; I < Count; ++I) {
            Ids.push_back(I + 1);
            std::vector<std::uint8_t> B(BlobBytes);
            for (std::size_t J = 0; J < B.size(); J += 8) {
                const std::uint64_t W = Rng();
                std::memcpy(B.data() + J, &W, 8);
            }
            All.Add(BlobHash(I + 1, B.data(), B.size()));
            Data.push_back(std::move(B));
        }
        std::shuffle(Ids.begin(), Ids.end(), Rng);
        // Row I carries ID Ids[I] and Data[Ids[I] - 1]: the hashes above pair them the same way.
    }
    const std::vector<std::uint8_t>& Of(std::int32_t Id) const { return Data[std::size_t(Id - 1)]; }

    std::vector<std::int32_t> Ids;
    std::vector<std::vector<std::uint8_t>> Data;  // by ID - 1
    TSum All;
};

// The range scans: their starting K values and what they read.
struct TScans {
    TScans(const TRows& Rows, std::int32_t Count, std::uint64_t Seed) {
        std::mt19937_64 Rng(Seed);
        const std::int32_t Width = RangeRows / RowsPerK;
        const std::int32_t KCount = Rows.Count / RowsPerK;
        if (KCount < Width) Fail("too few rows for the range scans");
        std::vector<std::uint64_t> ByK(std::size_t(KCount), 0);
        for (std::int32_t R = 0; R < Rows.Count; ++R) ByK[std::size_t(Rows.Ks[std::size_t(R)])] += Rows.Hash(R);
        for (std::int32_t I = 0; I < Count; ++I) {
            const std::int32_t S = std::int32_t(Rng() % std::uint64_t(KCount - Width + 1));
            Starts.push_back(S);
            for (std::int32_t K = S; K < S + Width; ++K) Expected.Hash += ByK[std::size_t(K)];
            Expected.Rows += RangeRows;
        }
    }
    std::vector<std::int32_t> Starts;  // each scan reads K in Start .. Start + Width - 1
    TSum Expected;
};

// ---- the engine ----

enum TTableKind { tkRows, tkRange, tkBlobs };

// A new single-user disk database (plain or encrypted) holding one table, open on one cursor that owns its
// record buffers.
class TEngineDatabase {
public:
    TEngineDatabase(const std::string& FileName, bool Aes, TTableKind Kind) : FKind(Kind) {
        // Names moved in, not assigned from literals: GCC 12 at -O3 warns falsely (-Wrestrict) on those.
        Session.DatabaseName = std::string("BENCH");
        Session.DatabaseFileName = FileName;
        if (Aes) Session.PasswordRecord() = TKVRPassword(Password, AesCipher);
        Session.CreateDatabase();
        Session.SetConnected(true);
        TKVRFieldDefs Fields;
        TKVRIndexDefs Indexes;
        recordtabletest::AddField(Fields, "ID", dtInteger);
        if (Kind == tkBlobs) {
            recordtabletest::AddField(Fields, "DATA", dtBlob);
        } else {
            recordtabletest::AddField(Fields, "NAME", dtString, TextSize);
            recordtabletest::AddField(Fields, "VAL", dtDouble);
        }
        if (Kind == tkRange) recordtabletest::AddField(Fields, "K", dtInteger);
        recordtabletest::AddIndex(Indexes, "PK", {"ID"}, true, true);
        if (Kind == tkRange) recordtabletest::AddIndex(Indexes, "KX", {"K"});
        // The primary key as a table declares it: the index and the constraint it implies.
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
        const TKVRFieldDefs& P = Cursor.ProjectedFieldDefs;
        IdNo = P.IndexOfName("ID");
        if (Kind == tkBlobs) {
            DataNo = P.IndexOfName("DATA");
        } else {
            NameNo = P.IndexOfName("NAME");
            ValNo = P.IndexOfName("VAL");
            // GetFieldData writes the NAME slot whole: its text and the zeros after it.
            NameBuffer.resize(std::size_t(P.GetFieldDef(NameNo).MemoryDataSize) + 1);
        }
        if (Kind == tkRange) KNo = P.IndexOfName("K");
    }
    ~TEngineDatabase() {
        try {
            Cursor.FreeBlobStreams(false);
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

    void InsertRow(const TRows& Rows, std::int32_t R) {
        const std::size_t I = std::size_t(R);
        Cursor.Insert();
        Cursor.InitRecord(Cursor.CurrentRecord, true);
        Cursor.SetFieldData(IdNo, &Rows.Ids[I], Cursor.CurrentRecord);
        Cursor.SetFieldData(NameNo, Rows.Name(R), Cursor.CurrentRecord);
        Cursor.SetFieldData(ValNo, &Rows.Vals[I], Cursor.CurrentRecord);
        if (FKind == tkRange) Cursor.SetFieldData(KNo, &Rows.Ks[I], Cursor.CurrentRecord);
        Cursor.Post(true);
        if (Cursor.LastErrorCode != 0)
            Fail("the engine refused row " + std::to_string(R) + " with " + std::to_string(Cursor.LastErrorCode));
    }

    void InsertAll(const TRows& Rows) {
        Session.StartTransaction();
        for (std::int32_t R = 0; R < Rows.Count; ++R) InsertRow(Rows, R);
        Session.Commit(true);
    }

    void CommitEach(const TRows& Rows, bool Flush) {
        for (std::int32_t R = 0; R < Rows.Count; ++R) {
            Session.StartTransaction();
            InsertRow(Rows, R);
            Session.Commit(Flush);
        }
    }

    // The current record's three fields, folded into Sum.
    void ReadRow(TSum& Sum) {
        std::int32_t Id = 0;
        double Val = 0;
        char* const Name = NameBuffer.data();
        if (!Cursor.GetFieldData(IdNo, &Id, Cursor.CurrentRecord) ||
            !Cursor.GetFieldData(NameNo, Name, Cursor.CurrentRecord) ||
            !Cursor.GetFieldData(ValNo, &Val, Cursor.CurrentRecord))
            Fail("the engine answered a NULL field");
        Sum.Add(RowHash(Id, Name, ::strnlen(Name, NameBuffer.size()), Val));
    }

    // Every row in storage order.
    TSum ReadAll() {
        TSum Sum;
        Cursor.SetIndexName("");
        Cursor.First();
        while (Cursor.GetRecord(grmNext) == grrOK) ReadRow(Sum);
        return Sum;
    }

    TSum LocateAll(const TRows& Rows) {
        const std::vector<std::string> KeyFields{"ID"};
        std::vector<TKVRVariant> Key(1);
        TSum Sum;
        for (const std::int32_t R : Rows.Lookups) {
            Key[0].SetAsInteger(Rows.Ids[std::size_t(R)]);
            if (!Cursor.Locate(KeyFields, Key, false, false))
                Fail("the engine located no ID " + std::to_string(Rows.Ids[std::size_t(R)]));
            ReadRow(Sum);
        }
        return Sum;
    }

    TSum FindKeyAll(const TRows& Rows) {
        const TKeyed Keyed(Cursor, "PK");
        TSum Sum;
        Cursor.FindKeyBuffer = Keyed.Start;
        Cursor.FindKeyFieldCount = 1;
        for (const std::int32_t R : Rows.Lookups) {
            Cursor.SetFieldData(IdNo, &Rows.Ids[std::size_t(R)], Keyed.Start);
            if (!Cursor.FindKey(soEqual) || Cursor.GetRecord(grmCurrent) != grrOK)
                Fail("the engine found no key " + std::to_string(Rows.Ids[std::size_t(R)]));
            ReadRow(Sum);
        }
        return Sum;
    }

    TSum ScanRanges(const TScans& Scans) {
        const TKeyed Keyed(Cursor, "KX");
        TSum Sum;
        for (const std::int32_t S : Scans.Starts) {
            const std::int32_t Last = S + RangeRows / RowsPerK - 1;
            Cursor.SetFieldData(KNo, &S, Keyed.Start);
            Cursor.SetFieldData(KNo, &Last, Keyed.End);
            Cursor.SetRange(Keyed.Start, Keyed.End, 1, 1, false, false);
            Cursor.First();
            while (Cursor.GetRecord(grmNext) == grrOK) ReadRow(Sum);
        }
        return Sum;
    }

    void WriteBlobs(const TBlobs& Blobs) {
        Session.StartTransaction();
        for (const std::int32_t Id : Blobs.Ids) {
            Cursor.Insert();
            Cursor.InitRecord(Cursor.CurrentRecord, true);
            Cursor.SetFieldData(IdNo, &Id, Cursor.CurrentRecord);
            TKVRLocalBLOBStream* S = Cursor.OpenBlob(true, false, DataNo, bomWrite, false);
            if (!S) Fail("the engine refused to open a BLOB for writing");
            const std::vector<std::uint8_t>& Data = Blobs.Of(Id);
            WriteBufferToStream(Data.data(), std::int32_t(Data.size()), *S, 1);
            Cursor.CloseBlob(DataNo);
            Cursor.Post(true);
            if (Cursor.LastErrorCode != 0) Fail("the engine refused BLOB row " + std::to_string(Id));
        }
        Session.Commit(true);
    }

    // Every BLOB value in storage order, read whole; the checksum is taken with Clock stopped.
    TSum ReadBlobs(TCpuClock& Clock) {
        std::vector<std::uint8_t> Buffer;
        TSum Sum;
        Clock.Start();
        Cursor.SetIndexName("");
        Cursor.First();
        while (Cursor.GetRecord(grmNext) == grrOK) {
            std::int32_t Id = 0;
            if (!Cursor.GetFieldData(IdNo, &Id, Cursor.CurrentRecord)) Fail("the engine answered a NULL ID");
            TKVRLocalBLOBStream* S = Cursor.OpenBlob(false, false, DataNo, bomRead, true);
            if (!S) Fail("the engine refused to open a BLOB for reading");
            const std::int64_t Size = S->GetSize();
            if (Size > std::int64_t(Buffer.size())) Buffer.resize(std::size_t(Size));
            if (Size > 0) ReadBufferFromStream(Buffer.data(), std::int32_t(Size), *S, 1);
            Cursor.CloseBlob(DataNo);
            Clock.Stop();
            Sum.Add(BlobHash(Id, Buffer.data(), std::size_t(Size)));
            Clock.Start();
        }
        Clock.Stop();
        return Sum;
    }

private:
    // The cursor on an index with two key buffers for the length of one run; the cursor back in storage
    // order, without a key or range, when it ends.
    class TKeyed {
    public:
        TKeyed(TKVRLocalCursor& C, const char* IndexName) : FCursor(C) {
            C.SetIndexName(IndexName);
            Start = C.AllocKeyBuffer();
            End = C.AllocKeyBuffer();
            C.InitKeyBuffer(Start);
            C.InitKeyBuffer(End);
        }
        ~TKeyed() {
            FCursor.FindKeyBuffer = nullptr;
            FCursor.FindKeyFieldCount = 0;
            FCursor.ClearRange();
            FCursor.SetIndexName("");
            FCursor.FreeRecordBuffer(Start);
            FCursor.FreeRecordBuffer(End);
        }
        TKeyed(const TKeyed&) = delete;
        TKeyed& operator=(const TKeyed&) = delete;

        std::uint8_t* Start = nullptr;
        std::uint8_t* End = nullptr;

    private:
        TKVRLocalCursor& FCursor;
    };

    TKVRLocalSession Session;
    TKVRLocalCursor Cursor;  // after Session: it goes first
    TTableKind FKind;
    std::int32_t IdNo = -1, NameNo = -1, ValNo = -1, KNo = -1, DataNo = -1;
    std::vector<char> NameBuffer;  // one byte more than the slot, so a full slot still ends
};

// ---- SQLite ----

class TSqliteDatabase : public bench::TSqliteConnection {
public:
    TSqliteDatabase(const std::string& FileName, std::int32_t CachePages, TTableKind Kind, bool Full = true,
                    const std::string& JournalMode = "DELETE")
        : TSqliteConnection(FileName, Full, JournalMode) {
        Exec(("PRAGMA cache_size=" + std::to_string(CachePages)).c_str());
        switch (Kind) {
            case tkRows:
                Exec("CREATE TABLE t(id INT PRIMARY KEY, name TEXT, val REAL)");
                FInsert = Prepare("INSERT INTO t(id, name, val) VALUES(?, ?, ?)");
                FFind = Prepare("SELECT id, name, val FROM t WHERE id = ?");
                FAll = Prepare("SELECT id, name, val FROM t");
                break;
            case tkRange:
                Exec("CREATE TABLE r(id INT PRIMARY KEY, name TEXT, val REAL, k INT)");
                Exec("CREATE INDEX r_k ON r(k)");
                FInsert = Prepare("INSERT INTO r(id, name, val, k) VALUES(?, ?, ?, ?)");
                FFind = Prepare("SELECT id, name, val FROM r WHERE k BETWEEN ? AND ?");
                break;
            case tkBlobs:
                Exec("CREATE TABLE b(id INT PRIMARY KEY, data BLOB)");
                FInsert = Prepare("INSERT INTO b(id, data) VALUES(?, ?)");
                FAll = Prepare("SELECT id, data FROM b");
                break;
        }
    }

    void InsertRow(const TRows& Rows, std::int32_t R, bool WithK) {
        const std::size_t I = std::size_t(R);
        sqlite3_bind_int(FInsert, 1, Rows.Ids[I]);
        sqlite3_bind_text(FInsert, 2, Rows.Name(R), TextSize, SQLITE_STATIC);
        sqlite3_bind_double(FInsert, 3, Rows.Vals[I]);
        if (WithK) sqlite3_bind_int(FInsert, 4, Rows.Ks[I]);
        Row(FInsert);
        sqlite3_reset(FInsert);
    }

    void InsertAll(const TRows& Rows, bool WithK = false) {
        Exec("BEGIN");
        for (std::int32_t R = 0; R < Rows.Count; ++R) InsertRow(Rows, R, WithK);
        Exec("COMMIT");
    }

    void CommitEach(const TRows& Rows) {
        for (std::int32_t R = 0; R < Rows.Count; ++R) InsertRow(Rows, R, false);
    }

    void ReadRow(sqlite3_stmt* S, TSum& Sum) {
        Sum.Add(RowHash(sqlite3_column_int64(S, 0), reinterpret_cast<const char*>(sqlite3_column_text(S, 1)),
                        std::size_t(sqlite3_column_bytes(S, 1)), sqlite3_column_double(S, 2)));
    }

    TSum ReadAll() {
        TSum Sum;
        while (Row(FAll)) ReadRow(FAll, Sum);
        sqlite3_reset(FAll);
        return Sum;
    }

    TSum LookupAll(const TRows& Rows) {
        TSum Sum;
        Exec("BEGIN");
        for (const std::int32_t R : Rows.Lookups) {
            sqlite3_bind_int(FFind, 1, Rows.Ids[std::size_t(R)]);
            if (!Row(FFind)) Fail("SQLite found no ID " + std::to_string(Rows.Ids[std::size_t(R)]));
            ReadRow(FFind, Sum);
            sqlite3_reset(FFind);
        }
        Exec("COMMIT");
        return Sum;
    }

    TSum ScanRanges(const TScans& Scans) {
        TSum Sum;
        Exec("BEGIN");
        for (const std::int32_t S : Scans.Starts) {
            sqlite3_bind_int(FFind, 1, S);
            sqlite3_bind_int(FFind, 2, S + RangeRows / RowsPerK - 1);
            while (Row(FFind)) ReadRow(FFind, Sum);
            sqlite3_reset(FFind);
        }
        Exec("COMMIT");
        return Sum;
    }

    void WriteBlobs(const TBlobs& Blobs) {
        Exec("BEGIN");
        for (const std::int32_t Id : Blobs.Ids) {
            const std::vector<std::uint8_t>& Data = Blobs.Of(Id);
            sqlite3_bind_int(FInsert, 1, Id);
            sqlite3_bind_blob(FInsert, 2, Data.data(), int(Data.size()), SQLITE_STATIC);
            Row(FInsert);
            sqlite3_reset(FInsert);
        }
        Exec("COMMIT");
    }

    TSum ReadBlobs(TCpuClock& Clock) {
        TSum Sum;
        Clock.Start();
        while (Row(FAll)) {
            const std::int64_t Id = sqlite3_column_int64(FAll, 0);
            const void* Data = sqlite3_column_blob(FAll, 1);
            const int Size = sqlite3_column_bytes(FAll, 1);
            Clock.Stop();
            Sum.Add(BlobHash(Id, static_cast<const std::uint8_t*>(Data), std::size_t(Size)));
            Clock.Start();
        }
        sqlite3_reset(FAll);
        Clock.Stop();
        return Sum;
    }

private:
    sqlite3_stmt* FInsert = nullptr;
    sqlite3_stmt* FFind = nullptr;
    sqlite3_stmt* FAll = nullptr;
};

// ---- workloads ----

enum TSide { sdEngine, sdSqlite };

// One timed workload: its name, the row count its line reports, and per engine file kind (plain, AES) the
// time and checksum of each pair on each side.
struct TWorkload {
    std::string Name;
    std::int64_t Rows = 0;
    bool Selected = false;
    std::vector<double> Times[2][2];  // [aes][side], one per pair
};

// The settings of one invocation.
struct TOptions {
    std::vector<std::string> Prefixes;
    bool Quick = false;
    std::int64_t Cap = 0;  // 0: no cap
    bool Plain = true, Aes = true;
    bool Engine = true, Sqlite = true;
    bool Memory = true;

    bool Selects(const std::string& Name, std::int64_t Rows) const {
        if (Cap > 0 && Rows > Cap) return false;
        if (Prefixes.empty()) return true;
        return std::any_of(Prefixes.begin(), Prefixes.end(),
                           [&](const std::string& P) { return Name.rfind(P, 0) == 0; });
    }
};

std::string Count(std::int64_t N) {
    if (N >= 1000000 && N % 1000000 == 0) return std::to_string(N / 1000000) + "M";
    if (N >= 1000 && N % 1000 == 0) return std::to_string(N / 1000) + "k";
    return std::to_string(N);
}

// The checksums of one pair: each side's against the expected one and against each other.
void Check(const std::string& Workload, bool Aes, const TSum& Expected, const TSum* Engine, const TSum* Sqlite) {
    const std::string Where = Workload + (Aes ? " (AES)" : " (plain)");
    if (Engine && Sqlite && !(*Engine == *Sqlite))
        Fail(Where + ": the checksums differ: engine " + Text(*Engine) + ", SQLite " + Text(*Sqlite));
    if (Engine && !(*Engine == Expected))
        Fail(Where + ": the engine read " + Text(*Engine) + ", expected " + Text(Expected));
    if (Sqlite && !(*Sqlite == Expected))
        Fail(Where + ": SQLite read " + Text(*Sqlite) + ", expected " + Text(Expected));
}

class TBench {
public:
    TBench(const TOptions& Options, std::int32_t CacheBound) : Opt(Options), FCacheBound(CacheBound) {}

    // Every job, each as Pairs pairs, for the file kinds selected; then the table.
    void Run() {
        const std::int32_t Scale = Opt.Quick ? 10 : 1;
        for (const bool Aes : {false, true}) {
            if (Aes ? !Opt.Aes : !Opt.Plain) continue;
            for (const std::int32_t N : {10000, 100000, 1000000}) RowsJob(N / Scale, Aes);
            BlobJob(100 / Scale, Aes);
            for (const bool Flush : {true, false}) CommitJob(2000 / Scale, Flush, Aes);
            RangeJob(100000 / Scale, Aes);
        }
    }

    void Print() const {
        std::printf("\n%-26s %9s %14s %14s %22s\n", "workload", "rows", "engine ms", "SQLite ms",
                    "engine/SQLite");
        for (const bool Aes : {false, true}) {
            if (Aes ? !Opt.Aes : !Opt.Plain) continue;
            std::printf("-- engine file %s\n", Aes ? "encrypted (AES-128)" : "plain");
            for (const TWorkload& W : FWorkloads) {
                const std::vector<double>& E = W.Times[Aes][sdEngine];
                const std::vector<double>& S = W.Times[Aes][sdSqlite];
                if (E.empty() && S.empty()) continue;
                std::string Ratio = "-";
                if (!E.empty() && E.size() == S.size()) {
                    std::vector<double> R;
                    for (std::size_t I = 0; I < E.size(); ++I) R.push_back(E[I] / S[I]);
                    char Buf[64];
                    std::snprintf(Buf, sizeof Buf, "%.2f (%.2f..%.2f)", Median(R), *std::min_element(R.begin(), R.end()),
                                  *std::max_element(R.begin(), R.end()));
                    Ratio = Buf;
                }
                std::printf("%-26s %9lld %14s %14s %22s\n", W.Name.c_str(), static_cast<long long>(W.Rows),
                            Ms(E).c_str(), Ms(S).c_str(), Ratio.c_str());
            }
        }
        std::fflush(stdout);
    }

private:
    static double Median(std::vector<double> V) {
        std::sort(V.begin(), V.end());
        const std::size_t N = V.size();
        return N % 2 ? V[N / 2] : (V[N / 2 - 1] + V[N / 2]) / 2;
    }
    static std::string Ms(const std::vector<double>& V) {
        if (V.empty()) return "-";
        char Buf[32];
        std::snprintf(Buf, sizeof Buf, "%.2f", Median(V) * 1e3);
        return Buf;
    }

    TWorkload& Workload(const std::string& Name, std::int64_t Rows) {
        for (TWorkload& W : FWorkloads)
            if (W.Name == Name) return W;
        TWorkload& W = FWorkloads.emplace_back();
        W.Name = Name;
        W.Rows = Rows;
        W.Selected = Opt.Selects(Name, Rows);
        return W;
    }

    void Keep(TWorkload& W, bool Aes, TSide Side, double Seconds) {
        if (W.Selected) W.Times[Aes][Side].push_back(Seconds);
    }

    void RowsJob(std::int32_t N, bool Aes) {
        TWorkload& Insert = Workload("insert " + Count(N), N);
        const bool Lookups = N >= 100000 / (Opt.Quick ? 10 : 1);
        TWorkload* Locate = Lookups ? &Workload("lookup locate " + Count(N), N) : nullptr;
        TWorkload* FindKey = Lookups ? &Workload("lookup findkey " + Count(N), N) : nullptr;
        const bool DoLocate = Locate && Locate->Selected, DoFindKey = FindKey && FindKey->Selected;
        if (!Insert.Selected && !DoLocate && !DoFindKey) return;
        const TRows Rows(N, 20261214 + std::uint64_t(N));
        std::printf("running insert/lookups of %s rows, %s\n", Count(N).c_str(), Aes ? "AES" : "plain");
        std::fflush(stdout);
        for (int P = 0; P < Pairs; ++P) {
            TSum EngineRead, SqliteRead, EngineLocate, EngineFind, SqliteFind;
            if (Opt.Engine) {
                const bench::TRunFolder Folder("kvrbeside");
                TEngineDatabase Db(Folder.File("t.kvr"), Aes, tkRows);
                NoteBound(Db.CacheBound());
                Keep(Insert, Aes, sdEngine, CpuOf([&] { Db.InsertAll(Rows); }));
                EngineRead = Db.ReadAll();
                if (DoLocate) Keep(*Locate, Aes, sdEngine, CpuOf([&] { EngineLocate = Db.LocateAll(Rows); }));
                if (DoFindKey) Keep(*FindKey, Aes, sdEngine, CpuOf([&] { EngineFind = Db.FindKeyAll(Rows); }));
            }
            if (Opt.Sqlite) {
                const bench::TRunFolder Folder("kvrbeside");
                TSqliteDatabase Db(Folder.File("t.db"), FCacheBound, tkRows);
                Keep(Insert, Aes, sdSqlite, CpuOf([&] { Db.InsertAll(Rows); }));
                SqliteRead = Db.ReadAll();
                // One lookup run per engine line, in the same order, so that each side's run meets the
                // cache its predecessor left: the first after the read-back, the second warm.
                if (DoLocate) Keep(*Locate, Aes, sdSqlite, CpuOf([&] { SqliteFind = Db.LookupAll(Rows); }));
                if (DoFindKey) Keep(*FindKey, Aes, sdSqlite, CpuOf([&] { SqliteFind = Db.LookupAll(Rows); }));
            }
            const TSum* E = Opt.Engine ? &EngineRead : nullptr;
            const TSum* S = Opt.Sqlite ? &SqliteRead : nullptr;
            Check(Insert.Name + ", read back", Aes, Rows.All, E, S);
            if (DoLocate) Check(Locate->Name, Aes, Rows.All, Opt.Engine ? &EngineLocate : nullptr, S ? &SqliteFind : nullptr);
            if (DoFindKey) Check(FindKey->Name, Aes, Rows.All, Opt.Engine ? &EngineFind : nullptr, S ? &SqliteFind : nullptr);
        }
    }

    void BlobJob(std::int32_t N, bool Aes) {
        const std::string Size = std::to_string(N) + " x 1 MiB";
        TWorkload& Write = Workload("blob write " + Size, N);
        TWorkload& Read = Workload("blob read " + Size, N);
        if (!Write.Selected && !Read.Selected) return;
        const TBlobs Blobs(N, 20261215);
        std::printf("running BLOBs, %s\n", Aes ? "AES" : "plain");
        std::fflush(stdout);
        for (int P = 0; P < Pairs; ++P) {
            TSum E, S;
            if (Opt.Engine) {
                const bench::TRunFolder Folder("kvrbeside");
                TEngineDatabase Db(Folder.File("b.kvr"), Aes, tkBlobs);
                Keep(Write, Aes, sdEngine, CpuOf([&] { Db.WriteBlobs(Blobs); }));
                TCpuClock Clock;
                E = Db.ReadBlobs(Clock);
                Keep(Read, Aes, sdEngine, Clock.Seconds());
            }
            if (Opt.Sqlite) {
                const bench::TRunFolder Folder("kvrbeside");
                TSqliteDatabase Db(Folder.File("b.db"), FCacheBound, tkBlobs);
                Keep(Write, Aes, sdSqlite, CpuOf([&] { Db.WriteBlobs(Blobs); }));
                TCpuClock Clock;
                S = Db.ReadBlobs(Clock);
                Keep(Read, Aes, sdSqlite, Clock.Seconds());
            }
            Check(Read.Name, Aes, Blobs.All, Opt.Engine ? &E : nullptr, Opt.Sqlite ? &S : nullptr);
        }
    }

    void CommitJob(std::int32_t N, bool Flush, bool Aes) {
        TWorkload& W = Workload(std::string(Flush ? "commit flush/FULL " : "commit noflush/OFF ") + Count(N), N);
        if (!W.Selected) return;
        const TRows Rows(N, 20261216);
        std::printf("running %s, %s\n", W.Name.c_str(), Aes ? "AES" : "plain");
        std::fflush(stdout);
        for (int P = 0; P < Pairs; ++P) {
            TSum E, S;
            if (Opt.Engine) {
                const bench::TRunFolder Folder("kvrbeside");
                TEngineDatabase Db(Folder.File("c.kvr"), Aes, tkRows);
                Keep(W, Aes, sdEngine, CpuOf([&] { Db.CommitEach(Rows, Flush); }));
                E = Db.ReadAll();
            }
            if (Opt.Sqlite) {
                const bench::TRunFolder Folder("kvrbeside");
                TSqliteDatabase Db(Folder.File("c.db"), FCacheBound, tkRows, Flush, "PERSIST");
                Keep(W, Aes, sdSqlite, CpuOf([&] { Db.CommitEach(Rows); }));
                S = Db.ReadAll();
            }
            Check(W.Name + ", read back", Aes, Rows.All, Opt.Engine ? &E : nullptr, Opt.Sqlite ? &S : nullptr);
        }
    }

    void RangeJob(std::int32_t N, bool Aes) {
        TWorkload& W = Workload("range " + std::to_string(RangeRows) + " of " + Count(N),
                                std::int64_t(RangeRows) * RangeScans);
        if (!W.Selected) return;
        const TRows Rows(N, 20261217);
        const TScans Scans(Rows, RangeScans, 20261218);
        std::printf("running %s, %s\n", W.Name.c_str(), Aes ? "AES" : "plain");
        std::fflush(stdout);
        for (int P = 0; P < Pairs; ++P) {
            TSum E, S;
            if (Opt.Engine) {
                const bench::TRunFolder Folder("kvrbeside");
                TEngineDatabase Db(Folder.File("r.kvr"), Aes, tkRange);
                Db.InsertAll(Rows);
                Keep(W, Aes, sdEngine, CpuOf([&] { E = Db.ScanRanges(Scans); }));
            }
            if (Opt.Sqlite) {
                const bench::TRunFolder Folder("kvrbeside");
                TSqliteDatabase Db(Folder.File("r.db"), FCacheBound, tkRange);
                Db.InsertAll(Rows, true);
                Keep(W, Aes, sdSqlite, CpuOf([&] { S = Db.ScanRanges(Scans); }));
            }
            Check(W.Name, Aes, Scans.Expected, Opt.Engine ? &E : nullptr, Opt.Sqlite ? &S : nullptr);
        }
    }

    void NoteBound(std::int32_t Bound) {
        if (Bound != FCacheBound && !FBoundMoved) {
            std::printf("note: an engine file opened with a page cache bound of %d pages, not %d\n", Bound, FCacheBound);
            FBoundMoved = true;
        }
    }

    const TOptions& Opt;
    std::int32_t FCacheBound;
    bool FBoundMoved = false;
    std::deque<TWorkload> FWorkloads;  // a deque: the jobs hold references to its items while adding more
};

// ---- peak memory ----

long PeakKiBFromStatus() {
    std::ifstream In("/proc/self/status");
    std::string Line;
    while (std::getline(In, Line))
        if (Line.rfind("VmHWM:", 0) == 0) return std::strtol(Line.c_str() + 6, nullptr, 10);
    return -1;
}

// In the child: builds the rows, writes its peak so far to Fd, inserts them as the insert workload does.
int RssChild(const std::string& Side, std::int32_t N, std::int32_t CacheBound, int Fd) {
    const TRows Rows(N, 20261214 + std::uint64_t(N));
    const bench::TRunFolder Folder("kvrbeside");
    const long Before = PeakKiBFromStatus();
    if (::write(Fd, &Before, sizeof Before) != sizeof Before) return 1;
    ::close(Fd);
    if (Side == "sqlite") {
        TSqliteDatabase Db(Folder.File("m.db"), CacheBound, tkRows);
        Db.InsertAll(Rows);
    } else {
        TEngineDatabase Db(Folder.File("m.kvr"), Side == "aes", tkRows);
        Db.InsertAll(Rows);
    }
    return 0;
}

// Runs the insert of N rows for Side in a new process: its peak resident size and its peak before the
// insert, in KiB.
void MeasureChild(const std::string& Side, std::int32_t N, std::int32_t CacheBound, long& Peak, long& Before) {
    int Pipe[2];
    if (::pipe(Pipe) != 0) Fail("no pipe");
    const pid_t Pid = ::fork();
    if (Pid < 0) Fail("no fork");
    if (Pid == 0) {
        ::close(Pipe[0]);
        const std::string Fd = std::to_string(Pipe[1]), Rows = std::to_string(N), Bound = std::to_string(CacheBound);
        ::execl("/proc/self/exe", "BenchTablesBeside", "--rss-child", Side.c_str(), Rows.c_str(), Bound.c_str(),
                Fd.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(Pipe[1]);
    Before = -1;
    if (::read(Pipe[0], &Before, sizeof Before) != sizeof Before) Before = -1;
    ::close(Pipe[0]);
    int Status = 0;
    rusage Usage{};
    if (::wait4(Pid, &Status, 0, &Usage) != Pid || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        Fail("the peak-memory run of " + Side + " failed");
    Peak = Usage.ru_maxrss;
}

void PrintMemory(const TOptions& Opt, std::int32_t CacheBound) {
    const std::int32_t N = Opt.Quick ? 100000 : 1000000;
    if (!Opt.Memory || (Opt.Cap > 0 && N > Opt.Cap) || !Opt.Selects("insert " + Count(N), N)) return;
    std::printf("\npeak resident memory of the insert of %s rows, each in a new process (ru_maxrss; in brackets "
                "the process's peak before the insert, its rows built):\n",
                Count(N).c_str());
    struct TChild {
        const char* Side;
        const char* Label;
        bool Run;
    };
    const TChild Children[] = {{"engine", "engine, plain file", Opt.Engine && Opt.Plain},
                               {"aes", "engine, AES file", Opt.Engine && Opt.Aes},
                               {"sqlite", "SQLite", Opt.Sqlite}};
    for (const TChild& C : Children) {
        if (!C.Run) continue;
        long Peak = 0, Before = 0;
        MeasureChild(C.Side, N, CacheBound, Peak, Before);
        std::printf("  %-20s %8.1f MiB  (%.1f MiB before the insert)\n", C.Label, double(Peak) / 1024.0,
                    double(Before) / 1024.0);
        std::fflush(stdout);
    }
}

// ---- the program ----

TOptions ParseOptions(int Argc, char** Argv) {
    TOptions Opt;
    for (int I = 1; I < Argc; ++I) {
        const std::string A = Argv[I];
        if (A == "quick") Opt.Quick = true;
        else if (A == "plain") Opt.Aes = false;
        else if (A == "aes") Opt.Plain = false;
        else if (A == "engine") Opt.Sqlite = false;
        else if (A == "sqlite") Opt.Engine = false;
        else if (A == "nomem") Opt.Memory = false;
        else if (A.rfind("cap=", 0) == 0) {
            Opt.Cap = std::strtoll(A.c_str() + 4, nullptr, 10);
            if (Opt.Cap <= 0) Fail("cap=N needs a positive row count");
        } else Opt.Prefixes.push_back(A);
    }
    if (!Opt.Plain && !Opt.Aes) Fail("\"plain\" and \"aes\" exclude each other");
    if (!Opt.Engine && !Opt.Sqlite) Fail("\"engine\" and \"sqlite\" exclude each other");
    return Opt;
}

int Run(int Argc, char** Argv) {
    if (Argc == 6 && std::string(Argv[1]) == "--rss-child")
        return RssChild(Argv[2], std::int32_t(std::atol(Argv[3])), std::int32_t(std::atol(Argv[4])), std::atoi(Argv[5]));
    const TOptions Opt = ParseOptions(Argc, Argv);
    // SQLite's cache is held to the engine's bound, which follows the machine's free memory.
    std::int32_t CacheBound = 0;
    {
        const bench::TRunFolder Folder("kvrbeside");
        CacheBound = TEngineDatabase(Folder.File("probe.kvr"), false, tkRows).CacheBound();
    }
    std::printf("engine: TKVRLocalSession + TKVRLocalCursor, single-user disk file, default settings, 4096-byte "
                "pages, page cache bound %d pages; plain and AES-128 files\n",
                CacheBound);
    std::printf("SQLite %s: page_size 4096, cache_size %d pages, journal_mode=DELETE and synchronous=FULL (the "
                "single-row commits: PERSIST, FULL or OFF); key INT PRIMARY KEY\n",
                sqlite3_libversion(), CacheBound);
    std::printf("times: CPU of the process, median of %d pairs (engine, then SQLite); ratio: median of the pairs' "
                "ratios (min..max); machine: %ld processors, shared%s\n",
                Pairs, ::sysconf(_SC_NPROCESSORS_ONLN), Opt.Quick ? "; quick scale (a tenth)" : "");
    std::fflush(stdout);
    TBench Bench(Opt, CacheBound);
    Bench.Run();
    Bench.Print();
    PrintMemory(Opt, CacheBound);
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
        std::fprintf(stderr, "BenchTablesBeside: %s\n", E.what());
        Code = 1;
    }
    return Code;
}
