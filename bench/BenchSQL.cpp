// SQL workloads beside SQLite on the same rows, every transaction durable on both sides. The engine runs its
// SQL text through the SQL processor a query component would drive (TKVRLocalSQLProcessor over a query bound
// to the database component, one processor per statement text, so the text is split and parsed afresh at
// every run) and changes rows through a table component; SQLite runs prepared statements.
//
// Rows: N (the first number argument, 20,000 when not given) in two tables.
//   T  ID Integer (1 .. N), K Integer (1 .. N / 10, each value on about ten rows, shuffled), V Float
//      (distinct values: a shuffled permutation of 0 .. N - 1, halved, plus 1/8), S String(20) (20 random
//      lowercase letters and digits); the primary key on ID.
//   U  one row per distinct K: K Integer (the primary key), NAME String(12) (12 random lowercase letters).
// SQLite: t(id INTEGER PRIMARY KEY, k INTEGER, v REAL, s TEXT) and u(k INTEGER PRIMARY KEY, name TEXT).
// Load (timed, the first line): the tables are made before the clock starts; then every row of T and of U
// in one transaction. The engine: TKVRDatabase::StartTransaction, Append and Post through a TKVRTable on each
// table, Commit(True) (flushed to the disk). SQLite: BEGIN, prepared INSERTs, COMMIT.
//
// Workloads (M, the second number argument, 1,000 when not given, durable transactions each):
//   txn-update  M transactions, each changing one row of T chosen at random (seeded; a row may come twice):
//               every other one gives the row a K drawn from those of U, the others a new S. The engine:
//               "start transaction" run by its processor, TKVRTable::Locate("ID", id) (which the unique key
//               answers), Edit, the field set, Post, "commit flush" run by its processor. SQLite: prepared
//               BEGIN, UPDATE t SET k = ? WHERE id = ? (or SET s = ?), COMMIT.
//   parse       P (the third number argument, 5,000 when not given) parses of one SELECT over the two
//               tables: T joined to U on K, to the next row of T by ID (a second T) and, left, to that row's
//               U (a second U), with WHERE, GROUP BY, HAVING and ORDER BY. Nothing is run. The engine: the
//               statement parser (CreateStatement<TKVRSQLUnion>, the end of the command checked, the
//               statement freed), which opens and plans nothing, twice: "lexer + parse" makes a TKVRLexer
//               over the text for every parse, as the processor does at every run; "parse only" re-uses one
//               lexer, its cursor set back with SetCurrentTokenNo(0). SQLite: sqlite3_prepare_v2 and
//               sqlite3_finalize of the same text on its tables, so its time includes planning the query.
//               Checked: both sides take the whole text, and the engine's parsed form (untimed, in every run)
//               has its three joins and every clause.
// SELECT workloads, on new files holding the rows as loaded (no edits), each run SelectRuns (5) times on
// each side in turn, the median shown. The engine: a new TKVRLocalSQLProcessor per run over the text
// (split, parsed, planned and opened by Execute; RequestLive as the workload asks, and the result must be
// read-only exactly when it is not asked), every row of the cursor it gives read (First, GetRecord(grmNext),
// GetFieldValue of every column), the processor freed; the count of sub-query runs is shown beside it.
// SQLite: the statement prepared before the clock starts, stepped through every row with every column read,
// reset. With K0 = N / 20 + 1 and W = N / 100 (the tenth of K's values from K0 on):
//   scan        id, k, v, s of T where K BETWEEN K0 AND K0 + W - 1 AND V > N / 20 (no index on K: about a
//               tenth of the rows), materialised and live.
//   join        T joined to U on K, where T.V < N / 20 (a tenth of T).
//   t a, t b, u three FROM items where a.K = U.K and b.K = U.K, a.ID < 200 and b.ID < 200: a and b share no
//               equality, so a is joined with U first, then b.
//   group by    K, COUNT(*), SUM(V), MIN(S) of T grouped by K.
//   distinct    the distinct K of T.
//   union       id, k, s of the rows with V below N / 4 UNION those of the others.
//   top 100     id, v of the 100 rows of highest V (the engine's TOP 100, SQLite's LIMIT 100), in order.
//   in          the rows of T whose K is IN an uncorrelated sub-query on U (NAME < 'm').
//   exists      the rows of T with ID < 500 for which a correlated EXISTS over U (U.K = T.K, NAME < 'm')
//               holds: the sub-query runs again for the outer rows, so the outer rows are few.
// Checked in every run: the row count and a checksum of the result (per value: a number by its value in
// thousandths, rounded, so that an integer and the same float agree; a text by its bytes; NULL apart; a
// row's hash chained over its columns, the position mixed in for an ordered result) equal on both sides
// and in every run, and not empty.
// Row-changing workloads, on new files holding the rows as loaded, each run three times (the best of each
// side shown, beside the sync, read and write calls of each side's last run), checked after each workload
// (RowsAffected against changes() and the expected count; the checksums of the changed tables):
//   migrate     every row of T into an empty M (T's fields and key) by N parameterised single-row INSERTs
//               through one processor, its parameters cleared and added again per row, inside "start
//               transaction" ... "commit flush"; SQLite: a prepared INSERT in BEGIN ... COMMIT.
//   migrate by query  the same into M2 through the query component, as a program writes it: each row one
//               TKVRQuery::ExecStatement (a processor made from the text and freed per row), the parameters
//               set through the query's TParams; SQLite as for migrate.
//   bulk        INSERT INTO t2 SELECT * FROM t into an empty T2 with the same key, one statement outside a
//               transaction (the engine: write lock and one batch, whose commit reaches the file's buffers
//               only, then the session's FlushBuffers, timed with it; SQLite: autocommit).
//   update      UPDATE t SET v = v + 1 WHERE k < :x over a tenth of the rows, likewise.
//   delete      DELETE FROM t WHERE k < :x over the same tenth, likewise.
// Definition statements, on new files holding the rows as loaded, each run three times (the best shown),
// checked after each (T's rows read back whole; the index there):
//   create index  CREATE INDEX ixk ON t (k) over all N rows.
//   alter add     ALTER TABLE t ADD (w INTEGER): the engine rebuilds T with its rows and its indexes.
//                 SQLite: the same rebuild in one transaction (CREATE TABLE of the new form, INSERT ...
//                 SELECT, DROP TABLE t, ALTER TABLE ... RENAME TO t, the index made again); its own
//                 ADD COLUMN, which rewrites no row, on a line of its own.
//   truncate      TRUNCATE t; SQLite: DELETE FROM t (which empties a table without visiting its rows).
// Durability, printed in the header: the engine on a single-user disk file (TKVRDatabase, silent), 4096-byte
// pages, its rollback journal kept beside the file, every commit flushed; SQLite synchronous=FULL with
// journal_mode=PERSIST (its journal file stays between commits and a commit zeroes its header, as the
// engine's journal does; "delete" as an argument runs journal_mode=DELETE instead), 4096-byte pages.
// Method (the SELECT workloads apart, above): three runs, each on new files in a new folder under /tmp: both
// sides load, are checked, run every workload and are checked again; each line shows the best of the three
// runs of each side (wall-clock).
// Checks (untimed): each side reads both tables whole and folds every row into a checksum over all its
// columns (the sum of a hash per row); the row counts and checksums of both sides must equal those of the
// rows as given (after a workload: with its changes applied), and every UPDATE must change one row, or the
// program stops with a message and exit code 1.
// Profile: the engine's best load prints the time of its rows apart from its commit's, its best txn-update
// the time of each of its steps per transaction (the clock read between the steps). After the runs, on new
// files, three more passes of M transactions, each with edits of its own: through the processor with flush,
// through direct component calls (StartTransaction, Commit(True); SQLite: synchronous=FULL again) and through
// the processor without flush ("commit"; SQLite: synchronous=OFF), each with its steps and with the fsync and
// fdatasync calls and the read and write calls per transaction of both sides (this program interposes fsync
// and fdatasync to count them, both sides' calls included; the read and write calls from /proc/self/io); then
// the processor's own cost per statement run with no I/O (a run of "start transaction" undone by Rollback
// beside StartTransaction and Rollback called directly; the lexer alone on each text).
//
// Arguments (any order, all optional): the row count N, then the transaction count M, then the parse count
// P; "persist" (the default) or "delete", SQLite's journal mode; "changes" runs the row-changing workloads
// alone, "ddl" the definition statements alone.

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSqlite.h"
#include "bench/BenchSupport.h"
#include "bench/BenchSyncCount.h"
#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRQuery.h"
#include "engine/components/KVRQueryInterfaces.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/sql/KVREngineRuntime.h"
#include "engine/sql/KVRLexer.h"
#include "engine/sql/KVRSQLCommand.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "engine/sql/KVRSQLSelect.h"
#include "engine/storage/KVRCursor.h"
#include "host/HostComponent.h"
#include "host/HostField.h"

using bench::SyncCalls;

namespace {

constexpr int Runs = 3;
constexpr std::int32_t DefaultRowCount = 20000;
constexpr std::int32_t DefaultTxnCount = 1000;
constexpr std::int32_t DefaultParseCount = 5000;
constexpr std::int32_t RowsPerK = 10;
constexpr std::size_t TextSize = 20;
constexpr std::size_t NameSize = 12;
constexpr char TextAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
const std::string DatabaseName = "BENCHSQL";
const char* const StartText = "start transaction";
const char* const CommitFlushText = "commit flush";
const char* const CommitText = "commit";
// The parse workload's statement: per K of U, the rows of T with V in a range and S starting with "a" whose
// next row by ID has another NAME (or a K that U lacks), counted and summed.
const std::string ParseText =
    "SELECT u.k, u.name, COUNT(*) AS n, SUM(t.v) AS total, MAX(p.v) AS next_v "
    "FROM t JOIN u ON u.k = t.k "
    "JOIN t AS p ON p.id = t.id + 1 "
    "LEFT JOIN u AS pu ON pu.k = p.k "
    "WHERE t.v BETWEEN 100 AND 5000 AND t.s LIKE 'a%' AND (pu.name IS NULL OR pu.name <> u.name) "
    "GROUP BY u.k, u.name "
    "HAVING COUNT(*) > 1 AND SUM(t.v) > 1000.5 "
    "ORDER BY n DESC, u.k";

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

using bench::Mix;
using bench::TextHash;
using bench::TSum;

// ---- checksums ----
// A row's hash chains its columns, so that values moved between rows change the sum.

std::uint64_t THash(std::int64_t Id, std::int64_t K, double V, const char* S, std::size_t SSize) {
    std::uint64_t Bits = 0;
    std::memcpy(&Bits, &V, sizeof Bits);
    return TextHash(Mix(Mix(Mix(std::uint64_t(Id) + 0x9e3779b97f4a7c15ULL) ^ std::uint64_t(K)) ^ Bits), S, SSize);
}

std::uint64_t UHash(std::int64_t K, const char* Name, std::size_t Size) {
    return TextHash(Mix(std::uint64_t(K) ^ 0x2545f4914f6cdd1dULL), Name, Size);
}

struct TSums {
    TSum T, U;
    bool operator==(const TSums&) const = default;
};

std::string Text(const TSums& S) { return "T " + bench::Text(S.T) + ", U " + bench::Text(S.U); }

void Check(const std::string& What, const TSums& Expected, const TSums& Engine, const TSums& Sqlite) {
    if (Engine == Expected && Sqlite == Expected) return;
    Fail(What + ": expected " + Text(Expected) + "; the engine read " + Text(Engine) + "; SQLite read " + Text(Sqlite));
}

// ---- result rows ----
// A SELECT workload's rows fold into a TSum: a value's hash by its kind (numbers of both kinds by their
// value in thousandths, rounded, so that 3 and 3.0 agree and a float's last bits do not count), a row's
// hash chained over its columns, and for an ordered result the row's position mixed in.

constexpr std::uint64_t NullHash = 0x6a09e667f3bcc908ULL;

std::uint64_t NumberHash(double X) { return Mix(std::uint64_t(std::llround(X * 1000.0)) ^ 0xbb67ae8584caa73bULL); }
std::uint64_t IntegerHash(std::int64_t X) { return Mix(std::uint64_t(X) * 1000u ^ 0xbb67ae8584caa73bULL); }
std::uint64_t StringHash(const char* Text, std::size_t Size) { return TextHash(0x3c6ef372fe94f82bULL, Text, Size); }

// The row hash so far (Row) with the next column's value hash.
std::uint64_t Chain(std::uint64_t Row, std::uint64_t Value) { return Mix(Row * 0x100000001B3ULL + Value); }

// The hash a row adds: its own, or with its position (from 0) for an ordered result.
std::uint64_t Placed(std::uint64_t Row, bool Ordered, std::int64_t Position) {
    return Ordered ? Mix(Row ^ (std::uint64_t(Position) + 0xa54ff53a5f1d36f1ULL)) : Row;
}

// ---- the rows ----

struct TData {
    explicit TData(std::int32_t ACount);

    std::size_t At(std::int32_t Id) const { return std::size_t(Id - 1); }
    const char* S(std::int32_t Id) const { return Ss.data() + At(Id) * (TextSize + 1); }
    char* S(std::int32_t Id) { return Ss.data() + At(Id) * (TextSize + 1); }
    const char* Name(std::int32_t K) const { return Names.data() + std::size_t(K - 1) * (NameSize + 1); }
    TSums Sums() const;

    std::int32_t Count, KCount;
    std::vector<std::int32_t> Ks;  // by ID - 1
    std::vector<double> Vs;        // by ID - 1
    std::vector<char> Ss;          // ID's S at (ID - 1) * 21, zero-terminated
    std::vector<char> Names;       // K's NAME at (K - 1) * 13, zero-terminated
};

void RandomText(std::mt19937_64& Rng, char* Out, std::size_t Size, std::size_t AlphabetSize) {
    for (std::size_t I = 0; I < Size; ++I) Out[I] = TextAlphabet[Rng() % AlphabetSize];
}

TData::TData(std::int32_t ACount) : Count(ACount), KCount(std::max<std::int32_t>(1, ACount / RowsPerK)) {
    std::mt19937_64 Rng(20261215);
    const std::size_t N = std::size_t(Count);
    Ks.resize(N);
    for (std::size_t I = 0; I < N; ++I) Ks[I] = std::int32_t(I % std::size_t(KCount)) + 1;
    std::shuffle(Ks.begin(), Ks.end(), Rng);
    std::vector<std::int32_t> Perm(N);
    std::iota(Perm.begin(), Perm.end(), 0);
    std::shuffle(Perm.begin(), Perm.end(), Rng);
    Vs.resize(N);
    for (std::size_t I = 0; I < N; ++I) Vs[I] = double(Perm[I]) * 0.5 + 0.125;
    Ss.assign(N * (TextSize + 1), '\0');
    for (std::int32_t Id = 1; Id <= Count; ++Id) RandomText(Rng, S(Id), TextSize, 36);
    Names.assign(std::size_t(KCount) * (NameSize + 1), '\0');
    for (std::int32_t K = 1; K <= KCount; ++K)
        RandomText(Rng, Names.data() + std::size_t(K - 1) * (NameSize + 1), NameSize, 26);
}

TSums TData::Sums() const {
    TSums Sum;
    for (std::int32_t Id = 1; Id <= Count; ++Id) Sum.T.Add(THash(Id, Ks[At(Id)], Vs[At(Id)], S(Id), TextSize));
    for (std::int32_t K = 1; K <= KCount; ++K) Sum.U.Add(UHash(K, Name(K), NameSize));
    return Sum;
}

// One change of txn-update: row Id gets K (SetK) or S.
struct TEdit {
    std::int32_t Id = 0;
    bool SetK = false;
    std::int32_t K = 0;
    std::string S;
};

// Count edits drawn with the seed Seed.
std::vector<TEdit> MakeEdits(const TData& Data, std::int32_t Count, std::uint64_t Seed) {
    std::mt19937_64 Rng(Seed);
    std::vector<TEdit> Edits(static_cast<std::size_t>(Count));
    for (std::size_t I = 0; I < Edits.size(); ++I) {
        TEdit& E = Edits[I];
        E.Id = std::int32_t(Rng() % std::uint64_t(Data.Count)) + 1;
        E.SetK = I % 2 == 0;
        if (E.SetK) {
            E.K = std::int32_t(Rng() % std::uint64_t(Data.KCount)) + 1;
        } else {
            E.S.resize(TextSize);
            RandomText(Rng, E.S.data(), TextSize, 36);
        }
    }
    return Edits;
}

void Apply(TData& Data, const std::vector<TEdit>& Edits) {
    for (const TEdit& E : Edits) {
        if (E.SetK)
            Data.Ks[Data.At(E.Id)] = E.K;
        else
            std::memcpy(Data.S(E.Id), E.S.data(), TextSize);
    }
}

// ---- counters ----

// The process's read and write calls so far (syscr and syscw of /proc/self/io).
struct TCalls {
    std::int64_t Syncs = 0, Reads = 0, Writes = 0;
};

TCalls CallsSoFar() {
    TCalls C;
    C.Syncs = SyncCalls.load();
    std::ifstream In("/proc/self/io");
    std::string Key;
    std::int64_t Value = 0;
    while (In >> Key >> Value) {
        if (Key == "syscr:") C.Reads = Value;
        if (Key == "syscw:") C.Writes = Value;
    }
    return C;
}

// The sync, read and write calls of a stretch of work.
template <class Work>
TCalls Count(Work&& W) {
    const TCalls Before = CallsSoFar();
    W();
    const TCalls After = CallsSoFar();
    return {After.Syncs - Before.Syncs, After.Reads - Before.Reads, After.Writes - Before.Writes};
}

// ---- the SELECT workloads ----

// One SELECT workload: its text on each side (they differ only where the dialects do), whether the engine
// asks for a live result, whether the order of the rows is part of the result.
struct TSelectWork {
    std::string Name;
    std::string Engine;
    std::string Sqlite;
    bool Live = false;
    bool Ordered = false;
};

// The workloads over the rows of Data, their constants scaled to its size.
std::vector<TSelectWork> SelectWorks(const TData& Data) {
    const std::string N = std::to_string(Data.Count);
    const std::int32_t KWidth = std::max<std::int32_t>(1, Data.KCount / 10);
    const std::int32_t KLow = Data.KCount / 2 + 1;
    const std::string KRange = std::to_string(KLow) + " AND " + std::to_string(KLow + KWidth - 1);
    // V runs over 0 .. Count / 2: "V > Count / 20" keeps nine rows in ten, "V < Count / 20" one in ten.
    const std::string VTenth = std::to_string(Data.Count / 20);
    const std::string VHalf = std::to_string(Data.Count / 4);
    const std::string Scan = "SELECT id, k, v, s FROM t WHERE k BETWEEN " + KRange + " AND v > " + VTenth;
    const std::string Join = "SELECT t.id, t.v, u.name FROM t JOIN u ON u.k = t.k WHERE t.v < " + VTenth;
    const std::string Triple = "SELECT a.id, b.id, u.name FROM t a, t b, u "
                               "WHERE a.k = u.k AND b.k = u.k AND a.id < 200 AND b.id < 200";
    const std::string Group = "SELECT k, COUNT(*), SUM(v), MIN(s) FROM t GROUP BY k";
    const std::string Distinct = "SELECT DISTINCT k FROM t";
    const std::string Union = "SELECT id, k, s FROM t WHERE v < " + VHalf + " UNION SELECT id, k, s FROM t WHERE v >= " +
                              VHalf;
    const std::string In = "SELECT id, k FROM t WHERE k IN (SELECT k FROM u WHERE name < 'm')";
    const std::string Exists = "SELECT id, v FROM t WHERE id < 500 AND EXISTS "
                               "(SELECT k FROM u WHERE u.k = t.k AND u.name < 'm')";
    return {
        {"scan k between, v >", Scan, Scan, false, false},
        {"scan k between, v > (live)", Scan, Scan, true, false},
        {"join t, u on k, t.v <", Join, Join, false, false},
        {"t a, t b, u (a.id, b.id < 200)", Triple, Triple, false, false},
        {"group by k", Group, Group, false, false},
        {"distinct k", Distinct, Distinct, false, false},
        {"union of two halves", Union, Union, false, false},
        {"top 100 order by v desc", "SELECT TOP 100 id, v FROM t ORDER BY v DESC",
         "SELECT id, v FROM t ORDER BY v DESC LIMIT 100", false, true},
        {"k in (sub-query on u)", In, In, false, false},
        {"exists (correlated), id < 500", Exists, Exists, false, false},
    };
}

// ---- the engine ----

// The query as the statements read it, bound to one database component.
class TBenchQuery final : public IKVRQuery {
public:
    explicit TBenchQuery(TKVRDatabase& Database) : FDatabase(Database) {}
    std::string QueryDatabaseName() const override { return FDatabase.DatabaseName(); }
    std::string QuerySessionName() const override { return FDatabase.SessionName(); }
    bool QueryInMemory() const override { return false; }
    TKVRDatabase* QueryDatabase() const override { return &FDatabase; }
    host::TComponent* QueryOwner() const override { return nullptr; }

private:
    TKVRDatabase& FDatabase;
};

host::TComponentPtr<TKVRTable> NewTable(const std::string& Table) {
    host::TComponentPtr<TKVRTable> T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetDatabaseName(DatabaseName);
    T->SetTableName(Table);
    return T;
}

// The time of each step of txn-update, summed over its transactions.
struct TSteps {
    double Start = 0, Locate = 0, Post = 0, Commit = 0;
};

// How the engine's transactions begin and end: through the processor or by direct calls, flushed or not.
struct TTxnMode {
    bool Processor = true;
    bool Flush = true;
};

// The database file FileName made and opened, its two tables made (empty).
class TEngine {
public:
    explicit TEngine(const std::string& FileName) : FDb(host::CreateOwnerless<TKVRDatabase>(nullptr)), FQuery(*FDb) {
        FDb->SetName("DbBenchSQL");
        FDb->SetDatabaseName(DatabaseName);
        FDb->SetDatabaseFileName(FileName);
        FDb->SetSilentMode(true);
        FDb->CreateDatabase();
        FDb->Open();
        CreateLikeT("T");
        host::TComponentPtr<TKVRTable> U = NewTable("U");
        U->FieldDefs().Add("K", host::ftInteger, 0, true);
        U->FieldDefs().Add("NAME", host::ftString, std::int32_t(NameSize));
        U->IndexDefs().Add("PK", "K", host::ixPrimary | host::ixUnique);
        U->CreateTable();
    }

    TKVRDatabase& Db() { return *FDb; }
    IKVRQuery& Query() { return FQuery; }

    // An empty table Table with T's fields and primary key.
    void CreateLikeT(const std::string& Table) {
        host::TComponentPtr<TKVRTable> T = NewTable(Table);
        T->FieldDefs().Add("ID", host::ftInteger, 0, true);
        T->FieldDefs().Add("K", host::ftInteger);
        T->FieldDefs().Add("V", host::ftFloat);
        T->FieldDefs().Add("S", host::ftString, std::int32_t(TextSize));
        T->IndexDefs().Add("PK", "ID", host::ixPrimary | host::ixUnique);
        T->CreateTable();
    }

    // Every row of both tables in one flushed transaction; the time of the transaction, of its commit in
    // CommitSeconds.
    double Load(const TData& Data, double& CommitSeconds) {
        host::TComponentPtr<TKVRTable> T = NewTable("T");
        host::TComponentPtr<TKVRTable> U = NewTable("U");
        T->Open();
        U->Open();
        host::TField& Id = T->FieldByName("ID");
        host::TField& K = T->FieldByName("K");
        host::TField& V = T->FieldByName("V");
        host::TField& S = T->FieldByName("S");
        host::TField& UK = U->FieldByName("K");
        host::TField& Name = U->FieldByName("NAME");
        return bench::TimeOnce([&] {
            FDb->StartTransaction();
            for (std::int32_t I = 1; I <= Data.Count; ++I) {
                T->Append();
                Id.SetAsInteger(I);
                K.SetAsInteger(Data.Ks[Data.At(I)]);
                V.SetAsFloat(Data.Vs[Data.At(I)]);
                S.SetAsString(Data.S(I));
                T->Post();
            }
            for (std::int32_t I = 1; I <= Data.KCount; ++I) {
                U->Append();
                UK.SetAsInteger(I);
                Name.SetAsString(Data.Name(I));
                U->Post();
            }
            CommitSeconds = bench::TimeOnce([&] { FDb->Commit(true); });
        });
    }

    // The rows of Table, of T's fields, folded as T's are.
    TSum ReadLikeT(const std::string& Table) {
        TSum Sum;
        host::TComponentPtr<TKVRTable> T = NewTable(Table);
        T->Open();
        host::TField& Id = T->FieldByName("ID");
        host::TField& K = T->FieldByName("K");
        host::TField& V = T->FieldByName("V");
        host::TField& S = T->FieldByName("S");
        for (T->First(); !T->Eof(); T->Next()) {
            const std::string Text = S.GetAsString();
            Sum.Add(THash(Id.GetAsInteger(), K.GetAsInteger(), V.GetAsFloat(), Text.data(), Text.size()));
        }
        return Sum;
    }

    TSums Read() {
        TSums Sum;
        Sum.T = ReadLikeT("T");
        host::TComponentPtr<TKVRTable> U = NewTable("U");
        U->Open();
        host::TField& UK = U->FieldByName("K");
        host::TField& Name = U->FieldByName("NAME");
        for (U->First(); !U->Eof(); U->Next()) {
            const std::string Text = Name.GetAsString();
            Sum.U.Add(UHash(UK.GetAsInteger(), Text.data(), Text.size()));
        }
        return Sum;
    }

    // The edits, each in a transaction of its own; the time of them all, each step's in Steps.
    double TxnUpdate(const std::vector<TEdit>& Edits, TTxnMode Mode, TSteps& Steps) {
        TKVRLocalSQLProcessor Start(&FQuery);
        TKVRLocalSQLProcessor Commit(&FQuery);
        Start.SetSQLText(StartText);
        Commit.SetSQLText(Mode.Flush ? CommitFlushText : CommitText);
        host::TComponentPtr<TKVRTable> T = NewTable("T");
        T->Open();
        host::TField& K = T->FieldByName("K");
        host::TField& S = T->FieldByName("S");
        Steps = TSteps{};
        const auto Seconds = [](bench::Clock::time_point A, bench::Clock::time_point B) {
            return std::chrono::duration<double>(B - A).count();
        };
        return bench::TimeOnce([&] {
            for (const TEdit& E : Edits) {
                const auto T0 = bench::Clock::now();
                if (Mode.Processor)
                    Start.ExecSQL();
                else
                    FDb->StartTransaction();
                const auto T1 = bench::Clock::now();
                if (!T->Locate("ID", host::TVariant(E.Id), 0))
                    Fail("the engine did not find ID " + std::to_string(E.Id));
                const auto T2 = bench::Clock::now();
                T->Edit();
                if (E.SetK)
                    K.SetAsInteger(E.K);
                else
                    S.SetAsString(E.S);
                T->Post();
                const auto T3 = bench::Clock::now();
                if (Mode.Processor)
                    Commit.ExecSQL();
                else
                    FDb->Commit(Mode.Flush);
                const auto T4 = bench::Clock::now();
                Steps.Start += Seconds(T0, T1);
                Steps.Locate += Seconds(T1, T2);
                Steps.Post += Seconds(T2, T3);
                Steps.Commit += Seconds(T3, T4);
            }
        });
    }

    // Count parses of Text by the statement parser; the time of them all. LexerPerParse makes a lexer over
    // the text for every parse, as the processor does at every run; otherwise one lexer made before the
    // clock starts serves every parse, its cursor set back to the first token.
    double Parse(const std::string& Text, std::int32_t Count, bool LexerPerParse) {
        const TKVRSQLParams Params;
        TKVRLexer Shared(Text, false, &Params);
        Shared.GetNextCommand();
        return bench::TimeOnce([&] {
            for (std::int32_t I = 0; I < Count; ++I) {
                if (LexerPerParse) {
                    TKVRLexer Lexer(Text, false, &Params);
                    Lexer.GetNextCommand();
                    ParseOne(Lexer);
                } else {
                    Shared.SetCurrentTokenNo(0);
                    ParseOne(Shared);
                }
            }
        });
    }

    // Runs the workload's text through a processor of its own and reads every row of the cursor it gives
    // (each value as a variant); the rows' sum. The result must be live exactly when the workload asks.
    TSum Select(const TSelectWork& W) {
        TKVRLocalSQLProcessor P(&FQuery);
        P.SetSQLText(W.Engine);
        P.SetRequestLive(W.Live);
        TKVRCursor* C = P.Execute();
        if (!C) Fail("the engine gave no cursor for " + W.Engine);
        if (P.ReadOnly() == W.Live)
            Fail(std::string("the engine's result is ") + (W.Live ? "read-only" : "live") + " for " + W.Engine);
        TSum Sum;
        const std::int32_t Count = C->ProjectedFieldDefs.GetCount();
        TKVRVariant V;
        C->First();
        while (C->GetRecord(grmNext) == grrOK) {
            std::uint64_t Row = 0;
            for (std::int32_t I = 0; I < Count; ++I) {
                C->GetFieldValue(V, I, false);
                Row = Chain(Row, ValueHash(V, W));
            }
            Sum.Add(Placed(Row, W.Ordered, Sum.Rows));
        }
        return Sum;
    }

    // The migrator's road: every row of Data into the empty table Table by one parameterised single-row
    // INSERT each, all run by one processor (its parameters replaced before every run) inside "start
    // transaction" ... "commit flush"; the time of it all. Every run must insert one row.
    double MigrateInsert(const TData& Data, const std::string& Table) {
        TKVRLocalSQLProcessor Start(&FQuery);
        TKVRLocalSQLProcessor Insert(&FQuery);
        TKVRLocalSQLProcessor Commit(&FQuery);
        Start.SetSQLText(StartText);
        Insert.SetSQLText("insert into " + Table + " (id, k, v, s) values (:id, :k, :v, :s)");
        Commit.SetSQLText(CommitFlushText);
        return bench::TimeOnce([&] {
            Start.ExecSQL();
            for (std::int32_t I = 1; I <= Data.Count; ++I) {
                Insert.ClearParams();
                Insert.AddParam("id").SetAsInteger(I);
                Insert.AddParam("k").SetAsInteger(Data.Ks[Data.At(I)]);
                Insert.AddParam("v").SetAsDouble(Data.Vs[Data.At(I)]);
                Insert.AddParam("s").SetAsString(std::string_view(Data.S(I), TextSize));
                Insert.ExecSQL();
                if (Insert.RowsAffected() != 1)
                    Fail("the engine's INSERT of id " + std::to_string(I) + " affected " +
                         std::to_string(Insert.RowsAffected()) + " rows");
            }
            Commit.ExecSQL();
        });
    }

    // The migrate workload as a program writes it: a query component per text, each row one ExecStatement
    // (a processor made from the text, the parameters bound from the query's TParams by their setters, run,
    // freed), inside "start transaction" ... "commit flush" run by the query as well.
    double MigrateQuery(const TData& Data, const std::string& Table) {
        host::TComponentPtr<TKVRQuery> Q = host::CreateOwnerless<TKVRQuery>(nullptr);
        Q->SetDatabaseName(DatabaseName);
        host::TComponentPtr<TKVRQuery> Insert = host::CreateOwnerless<TKVRQuery>(nullptr);
        Insert->SetDatabaseName(DatabaseName);
        Insert->SQL().SetText("insert into " + Table + " (id, k, v, s)\nvalues (:id, :k, :v, :s)");
        host::TParam& Id = Insert->ParamByName("id");
        host::TParam& K = Insert->ParamByName("k");
        host::TParam& V = Insert->ParamByName("v");
        host::TParam& S = Insert->ParamByName("s");
        return bench::TimeOnce([&] {
            Q->SQL().SetText(StartText);
            Q->ExecStatement();
            for (std::int32_t I = 1; I <= Data.Count; ++I) {
                Id.SetAsInteger(I);
                K.SetAsInteger(Data.Ks[Data.At(I)]);
                V.SetAsFloat(Data.Vs[Data.At(I)]);
                S.SetAsString(std::string(Data.S(I), TextSize));
                Insert->ExecStatement();
                if (Insert->GetRowsAffected() != 1)
                    Fail("the query's INSERT of id " + std::to_string(I) + " affected " +
                         std::to_string(Insert->GetRowsAffected()) + " rows");
            }
            Q->SQL().SetText(CommitFlushText);
            Q->ExecStatement();
        });
    }

    // One run of Text (outside a transaction: its batch commits by itself, to the file's buffers) by a
    // processor of its own, with the integer parameter x when X is given, then the session's buffers flushed
    // to the disk; the time of both, of the flush in FlushSeconds, the rows the run affected in Rows.
    double Statement(const std::string& Text, std::optional<std::int32_t> X, std::int64_t& Rows, double& FlushSeconds) {
        TKVRLocalSQLProcessor P(&FQuery);
        P.SetSQLText(Text);
        if (X) P.AddParam("x").SetAsInteger(*X);
        const double Seconds = bench::TimeOnce([&] {
            P.ExecSQL();
            FlushSeconds = bench::TimeOnce([&] { FDb->Handle()->FlushBuffers(); });
        });
        Rows = P.RowsAffected();
        return Seconds;
    }

    // Whether Table has an index named Name.
    bool HasIndex(const std::string& Table, const std::string& Name) {
        host::TComponentPtr<TKVRTable> T = NewTable(Table);
        T->Open();
        for (std::int32_t I = 0; I < T->AdvIndexDefs().Count(); ++I)
            if (T->AdvIndexDefs()[I].Name == Name) return true;
        return false;
    }

    // The parsed form of Text on one line.
    std::string Dump(const std::string& Text) {
        const TKVRSQLParams Params;
        TKVRLexer Lexer(Text, false, &Params);
        Lexer.GetNextCommand();
        return ParseOne(Lexer)->Dump();
    }

private:
    static std::uint64_t ValueHash(const TKVRVariant& V, const TSelectWork& W) {
        if (V.IsNull()) return NullHash;
        const TKVRStorageType T = V.GetStorageType();
        if (T == stSingle || T == stDouble || T == stExtended || T == stCurrency) return NumberHash(V.GetAsDouble());
        if (V.IsNumericType()) return IntegerHash(V.GetAsLargeInt());
        if (V.IsStringType()) {
            const std::string Text = V.GetAsString();
            return StringHash(Text.data(), Text.size());
        }
        Fail("the engine gave a value of storage type " + std::to_string(int(T)) + " for " + W.Engine);
    }

    // The statement at the lexer's current command, which it must take whole.
    std::unique_ptr<TKVRSQLUnion> ParseOne(TKVRLexer& Lexer) {
        std::unique_ptr<TKVRSQLUnion> S = CreateStatement<TKVRSQLUnion>(Lexer, &FQuery);
        S->CheckEndOfCommand(errSelectTrailingToken);
        return S;
    }

    host::TComponentPtr<TKVRDatabase> FDb;
    TBenchQuery FQuery;
};

// ---- SQLite ----

class TSqlite {
public:
    TSqlite(const std::string& FileName, const std::string& JournalMode) : FDb(FileName, true, JournalMode) {
        FDb.Exec("CREATE TABLE t(id INTEGER PRIMARY KEY, k INTEGER, v REAL, s TEXT)");
        FDb.Exec("CREATE TABLE u(k INTEGER PRIMARY KEY, name TEXT)");
        FBegin = FDb.Prepare("BEGIN");
        FCommit = FDb.Prepare("COMMIT");
        FSetK = FDb.Prepare("UPDATE t SET k = ?2 WHERE id = ?1");
        FSetS = FDb.Prepare("UPDATE t SET s = ?2 WHERE id = ?1");
    }

    void SetFull(bool Full) { FDb.Exec(Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF"); }

    void CreateLikeT(const std::string& Table) {
        FDb.Exec(("CREATE TABLE " + Table + "(id INTEGER PRIMARY KEY, k INTEGER, v REAL, s TEXT)").c_str());
    }

    // Text run by sqlite3_exec (several statements may follow one another); its time.
    double Exec(const std::string& Text) {
        return bench::TimeOnce([&] { FDb.Exec(Text.c_str()); });
    }

    bool HasIndex(const std::string& Table, const std::string& Name) {
        sqlite3_stmt* S = FDb.Prepare(("SELECT count(*) FROM pragma_index_list('" + Table + "') WHERE name = '" +
                                       Name + "'").c_str());
        const bool Found = FDb.Row(S) && sqlite3_column_int(S, 0) == 1;
        sqlite3_reset(S);
        return Found;
    }

    TSum ReadLikeT(const std::string& Table) {
        TSum Sum;
        sqlite3_stmt* T = FDb.Prepare(("SELECT id, k, v, s FROM " + Table).c_str());
        while (FDb.Row(T)) {
            const char* S = reinterpret_cast<const char*>(sqlite3_column_text(T, 3));
            Sum.Add(THash(sqlite3_column_int64(T, 0), sqlite3_column_int64(T, 1), sqlite3_column_double(T, 2), S,
                          std::size_t(sqlite3_column_bytes(T, 3))));
        }
        sqlite3_reset(T);
        return Sum;
    }

    // Every row of Data into Table by a prepared INSERT, in one transaction; each must change one row.
    double MigrateInsert(const TData& Data, const std::string& Table) {
        sqlite3_stmt* Insert = FDb.Prepare(("INSERT INTO " + Table + "(id, k, v, s) VALUES (?, ?, ?, ?)").c_str());
        return bench::TimeOnce([&] {
            Step(FBegin);
            for (std::int32_t I = 1; I <= Data.Count; ++I) {
                sqlite3_bind_int(Insert, 1, I);
                sqlite3_bind_int(Insert, 2, Data.Ks[Data.At(I)]);
                sqlite3_bind_double(Insert, 3, Data.Vs[Data.At(I)]);
                sqlite3_bind_text(Insert, 4, Data.S(I), int(TextSize), SQLITE_STATIC);
                Step(Insert);
                if (sqlite3_changes(FDb.Db()) != 1) Fail("SQLite's INSERT of id " + std::to_string(I) + " changed no row");
            }
            Step(FCommit);
        });
    }

    // Text prepared before the clock starts, its parameter ?1 bound to X when given, stepped once in
    // autocommit (a transaction of its own); the time of the step, the rows it changed in Rows.
    double Statement(const std::string& Text, std::optional<std::int32_t> X, std::int64_t& Rows) {
        sqlite3_stmt* S = FDb.Prepare(Text.c_str());
        if (X) sqlite3_bind_int(S, 1, *X);
        const double Seconds = bench::TimeOnce([&] { Step(S); });
        Rows = sqlite3_changes(FDb.Db());
        return Seconds;
    }

    double Load(const TData& Data) {
        sqlite3_stmt* InsertT = FDb.Prepare("INSERT INTO t(id, k, v, s) VALUES (?, ?, ?, ?)");
        sqlite3_stmt* InsertU = FDb.Prepare("INSERT INTO u(k, name) VALUES (?, ?)");
        return bench::TimeOnce([&] {
            Step(FBegin);
            for (std::int32_t I = 1; I <= Data.Count; ++I) {
                sqlite3_bind_int(InsertT, 1, I);
                sqlite3_bind_int(InsertT, 2, Data.Ks[Data.At(I)]);
                sqlite3_bind_double(InsertT, 3, Data.Vs[Data.At(I)]);
                sqlite3_bind_text(InsertT, 4, Data.S(I), int(TextSize), SQLITE_STATIC);
                Step(InsertT);
            }
            for (std::int32_t I = 1; I <= Data.KCount; ++I) {
                sqlite3_bind_int(InsertU, 1, I);
                sqlite3_bind_text(InsertU, 2, Data.Name(I), int(NameSize), SQLITE_STATIC);
                Step(InsertU);
            }
            Step(FCommit);
        });
    }

    TSums Read() {
        TSums Sum;
        Sum.T = ReadLikeT("t");
        sqlite3_stmt* U = FDb.Prepare("SELECT k, name FROM u");
        while (FDb.Row(U)) {
            const char* Name = reinterpret_cast<const char*>(sqlite3_column_text(U, 1));
            Sum.U.Add(UHash(sqlite3_column_int64(U, 0), Name, std::size_t(sqlite3_column_bytes(U, 1))));
        }
        sqlite3_reset(U);
        return Sum;
    }

    double TxnUpdate(const std::vector<TEdit>& Edits) {
        return bench::TimeOnce([&] {
            for (const TEdit& E : Edits) {
                Step(FBegin);
                sqlite3_stmt* U = E.SetK ? FSetK : FSetS;
                sqlite3_bind_int(U, 1, E.Id);
                if (E.SetK)
                    sqlite3_bind_int(U, 2, E.K);
                else
                    sqlite3_bind_text(U, 2, E.S.data(), int(E.S.size()), SQLITE_STATIC);
                Step(U);
                if (sqlite3_changes(FDb.Db()) != 1)
                    Fail("SQLite's UPDATE of id " + std::to_string(E.Id) + " changed no row");
                Step(FCommit);
            }
        });
    }

    // Count statements prepared from Text and finalised; the time of them all.
    double Prepare(const std::string& Text, std::int32_t Count) {
        return bench::TimeOnce([&] {
            for (std::int32_t I = 0; I < Count; ++I) {
                sqlite3_stmt* S = nullptr;
                const char* Tail = nullptr;
                if (sqlite3_prepare_v2(FDb.Db(), Text.c_str(), int(Text.size()), &S, &Tail) != SQLITE_OK || !S ||
                    *Tail != '\0')
                    Fail(std::string("SQLite did not prepare the parse workload's statement: ") +
                         sqlite3_errmsg(FDb.Db()));
                sqlite3_finalize(S);
            }
        });
    }

    sqlite3_stmt* Statement(const std::string& Text) { return FDb.Prepare(Text.c_str()); }

    // Every row of the prepared statement S, each value read by its type; the rows' sum.
    TSum Select(sqlite3_stmt* S, bool Ordered) {
        TSum Sum;
        const int Count = sqlite3_column_count(S);
        while (FDb.Row(S)) {
            std::uint64_t Row = 0;
            for (int I = 0; I < Count; ++I) {
                std::uint64_t Value = NullHash;
                switch (sqlite3_column_type(S, I)) {
                    case SQLITE_INTEGER: Value = IntegerHash(sqlite3_column_int64(S, I)); break;
                    case SQLITE_FLOAT: Value = NumberHash(sqlite3_column_double(S, I)); break;
                    case SQLITE_TEXT:
                        Value = StringHash(reinterpret_cast<const char*>(sqlite3_column_text(S, I)),
                                           std::size_t(sqlite3_column_bytes(S, I)));
                        break;
                    case SQLITE_NULL: break;
                    default: Fail(std::string("SQLite gave a blob in ") + sqlite3_sql(S));
                }
                Row = Chain(Row, Value);
            }
            Sum.Add(Placed(Row, Ordered, Sum.Rows));
        }
        sqlite3_reset(S);
        return Sum;
    }

private:
    void Step(sqlite3_stmt* S) {
        FDb.Row(S);
        sqlite3_reset(S);
    }

    bench::TSqliteConnection FDb;
    sqlite3_stmt* FBegin = nullptr;
    sqlite3_stmt* FCommit = nullptr;
    sqlite3_stmt* FSetK = nullptr;
    sqlite3_stmt* FSetS = nullptr;
};

// ---- the runs ----

struct TTimes {
    double Load = 0, LoadCommit = 0, TxnUpdate = 0;
    double Parse = 0;      // the engine's lexer and parse, SQLite's prepare and finalize
    double ParseOnly = 0;  // the engine's parse with one lexer re-used (SQLite: none)
    TSteps Steps;  // of the best txn-update

    void Keep(const TTimes& T, bool First) {
        if (First || T.Load < Load) {
            Load = T.Load;
            LoadCommit = T.LoadCommit;
        }
        if (First || T.TxnUpdate < TxnUpdate) {
            TxnUpdate = T.TxnUpdate;
            Steps = T.Steps;
        }
        if (First || T.Parse < Parse) Parse = T.Parse;
        if (First || T.ParseOnly < ParseOnly) ParseOnly = T.ParseOnly;
    }
};

struct TConfig {
    std::int32_t Rows = DefaultRowCount;
    std::int32_t Txns = DefaultTxnCount;
    std::int32_t Parses = DefaultParseCount;
    std::string JournalMode = "PERSIST";
    bool ChangesOnly = false;  // only the row-changing statements
    bool DefinitionsOnly = false;  // only the definition statements
};

// The parse workload's statement must parse into what it stands for: three joins, one of them LEFT, and
// every clause, in a single SELECT block.
void CheckParse(const std::string& Dump) {
    std::size_t Joins = 0;
    for (std::size_t At = Dump.find(" JOIN "); At != std::string::npos; At = Dump.find(" JOIN ", At + 1)) ++Joins;
    bool Clauses = Dump.rfind("[SELECT ", 0) == 0 && Dump.find("(LEFT JOIN ") != std::string::npos;
    for (const char* Clause : {" WHERE {", " GROUP BY ", " HAVING {", " ORDER BY "})
        Clauses = Clauses && Dump.find(Clause) != std::string::npos;
    if (Joins != 3 || !Clauses) Fail("the parse workload's statement parsed into " + Dump);
}

// One run of both sides on new files; both are checked after the load and after each workload.
void RunOnce(const TConfig& Config, const TData& Data, const std::vector<TEdit>& Edits, const TSums& Updated,
             TTimes& Engine, TTimes& Sqlite) {
    const bench::TRunFolder Folder("kvrsql");
    TEngine E(Folder.File("bench.kvr"));
    TSqlite S(Folder.File("bench.db"), Config.JournalMode);
    Engine.Load = E.Load(Data, Engine.LoadCommit);
    Sqlite.Load = S.Load(Data);
    Check("the load, read back", Data.Sums(), E.Read(), S.Read());
    Engine.TxnUpdate = E.TxnUpdate(Edits, TTxnMode{}, Engine.Steps);
    Sqlite.TxnUpdate = S.TxnUpdate(Edits);
    Check("txn-update, read back", Updated, E.Read(), S.Read());
    CheckParse(E.Dump(ParseText));
    Engine.Parse = E.Parse(ParseText, Config.Parses, true);
    Engine.ParseOnly = E.Parse(ParseText, Config.Parses, false);
    Sqlite.Parse = S.Prepare(ParseText, Config.Parses);
}

double PerTxnMicros(double Seconds, std::size_t Count) { return Seconds * 1e6 / double(Count); }

// The shortest of five NanosPerOp measures of F.
template <class Fn>
double BestNanos(int Rounds, Fn&& F) {
    double Best = 0;
    for (int I = 0; I < 5; ++I) {
        const double T = bench::NanosPerOp(Rounds, F);
        Best = I == 0 ? T : std::min(Best, T);
    }
    return Best;
}

// Where the engine's time in txn-update goes, on new files. Every pass takes edits of its own: an UPDATE
// that writes back the values a row already holds may leave SQLite's pages clean, and its commit then
// writes nothing.
void Profile(const TConfig& Config, const TData& Data) {
    const bench::TRunFolder Folder("kvrsqlprofile");
    TEngine E(Folder.File("bench.kvr"));
    TSqlite S(Folder.File("bench.db"), Config.JournalMode);
    double Ignored = 0;
    E.Load(Data, Ignored);
    S.Load(Data);
    std::vector<std::vector<TEdit>> Passes;
    TData After = Data;
    for (std::uint64_t Seed = 1; Seed <= 3; ++Seed) {
        Passes.push_back(MakeEdits(Data, Config.Txns, 20261216 + Seed));
        Apply(After, Passes.back());
    }
    const std::size_t M = std::size_t(Config.Txns);

    // Pass 1 flushed through the processor; pass 2 flushed through direct calls (SQLite: FULL again);
    // pass 3 unflushed ("commit"; SQLite: synchronous=OFF).
    TSteps Sql, Direct, NoFlush;
    double ESql = 0, EDirect = 0, ENoFlush = 0, SFull = 0, SFull2 = 0, SOff = 0;
    const TCalls ESqlCalls = Count([&] { ESql = E.TxnUpdate(Passes[0], TTxnMode{}, Sql); });
    const TCalls SFullCalls = Count([&] { SFull = S.TxnUpdate(Passes[0]); });
    const TCalls EDirectCalls = Count([&] { EDirect = E.TxnUpdate(Passes[1], TTxnMode{false, true}, Direct); });
    SFull2 = S.TxnUpdate(Passes[1]);
    const TCalls ENoFlushCalls = Count([&] { ENoFlush = E.TxnUpdate(Passes[2], TTxnMode{true, false}, NoFlush); });
    S.SetFull(false);
    const TCalls SOffCalls = Count([&] { SOff = S.TxnUpdate(Passes[2]); });
    S.SetFull(true);
    Check("the profile's transactions, read back", After.Sums(), E.Read(), S.Read());

    const auto Per = [M](double Seconds) { return Seconds * 1e6 / double(M); };
    const auto Calls = [M](const TCalls& C) {
        char Buf[128];
        std::snprintf(Buf, sizeof Buf, "%.2f syncs, %.2f read calls, %.2f write calls", double(C.Syncs) / double(M),
                      double(C.Reads) / double(M), double(C.Writes) / double(M));
        return std::string(Buf);
    };
    std::printf("\nprofile of txn-update on new files, %zu transactions a pass, \u00b5s per transaction:\n", M);
    std::printf("  engine, processor, \"commit flush\": %.1f = \"start transaction\" %.1f + Locate %.1f + "
                "Edit/set/Post %.1f + \"commit flush\" %.1f; %s\n",
                Per(ESql), Per(Sql.Start), Per(Sql.Locate), Per(Sql.Post), Per(Sql.Commit), Calls(ESqlCalls).c_str());
    std::printf("  engine, direct StartTransaction / Commit(True): %.1f = start %.1f + Locate %.1f + Edit/set/Post "
                "%.1f + commit %.1f; %s\n",
                Per(EDirect), Per(Direct.Start), Per(Direct.Locate), Per(Direct.Post), Per(Direct.Commit),
                Calls(EDirectCalls).c_str());
    std::printf("  engine, processor, \"commit\" (no flush): %.1f = start %.1f + Locate %.1f + Edit/set/Post %.1f + "
                "commit %.1f; %s\n",
                Per(ENoFlush), Per(NoFlush.Start), Per(NoFlush.Locate), Per(NoFlush.Post), Per(NoFlush.Commit),
                Calls(ENoFlushCalls).c_str());
    std::printf("  SQLite, synchronous=FULL: %.1f, a second pass %.1f; %s\n", Per(SFull), Per(SFull2),
                Calls(SFullCalls).c_str());
    std::printf("  SQLite, synchronous=OFF: %.1f; %s\n", Per(SOff), Calls(SOffCalls).c_str());

    // The processor with no I/O: a run of "start transaction" undone at once, beside the direct calls.
    constexpr int Rounds = 20000;
    TKVRLocalSQLProcessor Start(&E.Query());
    Start.SetSQLText(StartText);
    TKVRDatabase& Db = E.Db();
    const double ViaProcessor = BestNanos(Rounds, [&](int) {
        Start.ExecSQL();
        Db.Rollback();
    });
    const double DirectCalls = BestNanos(Rounds, [&](int) {
        Db.StartTransaction();
        Db.Rollback();
    });
    const TKVRSQLParams Params;
    std::int64_t Commands = 0;
    const auto LexerNanos = [&](const char* Text) {
        return BestNanos(Rounds, [&](int) {
            const TKVRLexer Lexer(Text, false, &Params);
            Commands += Lexer.CommandCount();
        });
    };
    const double LexStart = LexerNanos(StartText), LexCommit = LexerNanos(CommitFlushText);
    if (Commands == 0) Fail("the lexer found no command");
    std::printf("  processor, no I/O (ns per statement, best of 5 x %d): \"start transaction\" + Rollback %.0f, "
                "StartTransaction + Rollback %.0f, so the processor's run costs %.0f; the lexer alone: \"%s\" %.0f, "
                "\"%s\" %.0f\n",
                Rounds, ViaProcessor, DirectCalls, ViaProcessor - DirectCalls, StartText, LexStart, CommitFlushText,
                LexCommit);
}

// The SELECT workloads on new files holding the rows as loaded: every workload SelectRuns times on each side
// in turn, every run's row count and checksum the same on both sides and in every run; the median time of
// each side.
void Selects(const TConfig& Config, const TData& Data) {
    constexpr int SelectRuns = 5;
    const bench::TRunFolder Folder("kvrsqlselect");
    TEngine E(Folder.File("bench.kvr"));
    TSqlite S(Folder.File("bench.db"), Config.JournalMode);
    double Ignored = 0;
    E.Load(Data, Ignored);
    S.Load(Data);
    Check("the SELECT workloads' load, read back", Data.Sums(), E.Read(), S.Read());
    const auto Median = [](std::vector<double> Times) {
        std::sort(Times.begin(), Times.end());
        return Times[Times.size() / 2];
    };

    const bench::TSideBySide Table("engine", "SQLite", "row");
    Table.PrintHeader("the same file and durability; each statement's text run by a new TKVRLocalSQLProcessor "
                      "(split, parsed, planned, opened) and every row of its cursor read (GetRecord(grmNext), "
                      "GetFieldValue of each column), the processor freed",
                      "a statement prepared before the clock starts, stepped through every row (each column "
                      "read by its type) and reset");
    std::printf("median of %d runs of each side in turn; row counts and checksums agree\n", SelectRuns);
    std::vector<std::string> Notes;
    for (const TSelectWork& W : SelectWorks(Data)) {
        sqlite3_stmt* Statement = S.Statement(W.Sqlite);
        std::vector<double> ETimes, STimes;
        TSum First;
        std::int64_t SubqueryRuns = 0;
        for (int R = 0; R < SelectRuns; ++R) {
            TSum ESum, SSum;
            const std::int64_t Before = SubqueryRunCount();
            ETimes.push_back(bench::TimeOnce([&] { ESum = E.Select(W); }));
            SubqueryRuns = SubqueryRunCount() - Before;
            STimes.push_back(bench::TimeOnce([&] { SSum = S.Select(Statement, W.Ordered); }));
            if (R == 0) First = SSum;
            bench::Check(W.Name + ", run " + std::to_string(R + 1), First, ESum, SSum);
        }
        if (First.Rows == 0) Fail(W.Name + ": no rows on either side, which proves nothing");
        Table.PrintLine(W.Name, Median(ETimes), Median(STimes), First.Rows);
        Notes.push_back(W.Name + ": " + std::to_string(First.Rows) + " rows, sub-query runs per engine run " +
                        std::to_string(SubqueryRuns) + "; " + W.Engine +
                        (W.Sqlite == W.Engine ? std::string() : " (SQLite: " + W.Sqlite + ")"));
    }
    for (const std::string& Note : Notes) std::printf("  %s\n", Note.c_str());
}

// One row-changing workload: the best time of each side over the runs, the sync, read and write calls of
// each side's last run, the rows it changes.
struct TChangeLine {
    TChangeLine(std::string AName, std::int64_t ARows) : Name(std::move(AName)), Rows(ARows) {}

    std::string Name;
    std::int64_t Rows = 0;
    double Engine = 0, Sqlite = 0;
    double EngineFlush = 0;  // the flush within the engine's best time
    TCalls EngineCalls, SqliteCalls;

    // Runs Work (a side's run, answering its time) counting its calls; keeps the best time.
    // Flush: the part of the time that went to the engine's flush.
    template <class Work>
    void Measure(bool EngineSide, bool First, Work&& W, const double* Flush = nullptr) {
        double Seconds = 0;
        const TCalls Calls = Count([&] { Seconds = W(); });
        double& Best = EngineSide ? Engine : Sqlite;
        if (First || Seconds < Best) {
            Best = Seconds;
            if (EngineSide && Flush) EngineFlush = *Flush;
        }
        (EngineSide ? EngineCalls : SqliteCalls) = Calls;
    }
};

void CheckRows(const std::string& What, std::int64_t Expected, std::int64_t Engine, std::int64_t Sqlite) {
    if (Engine == Expected && Sqlite == Expected) return;
    Fail(What + ": " + std::to_string(Expected) + " rows expected; the engine's RowsAffected " +
         std::to_string(Engine) + ", SQLite's changes() " + std::to_string(Sqlite));
}

// The row-changing statements, Runs times on new files holding the rows as loaded (untimed), each side in
// turn, checked after each workload (row counts and the checksums of the tables changed):
//   migrate   N parameterised single-row INSERTs of every row of T into an empty M (T's fields and key)
//             by one processor inside "start transaction" ... "commit flush"; SQLite: a prepared INSERT,
//             BEGIN ... COMMIT.
//   bulk      INSERT INTO t2 SELECT * FROM t: every row into an empty T2 with the same key, one statement
//             outside a transaction (the engine: its write lock and one batch of the target's cursor, then
//             the session's buffers flushed; SQLite: the statement in autocommit).
//   update    UPDATE t SET v = v + 1 WHERE k < :x, a tenth of the rows (no index on K); outside a
//             transaction, as bulk.
//   delete    DELETE FROM t WHERE k < :x, the same tenth; likewise.
// The best of each side is shown, and the sync, read and write calls of each side's last run.
void Changes(const TConfig& Config, const TData& Data) {
    const std::int32_t X = std::max<std::int32_t>(2, Data.KCount / 10 + 1);
    TData Updated = Data;
    std::int64_t Tenth = 0;
    for (std::int32_t Id = 1; Id <= Data.Count; ++Id) {
        if (Data.Ks[Data.At(Id)] >= X) continue;
        Updated.Vs[Data.At(Id)] += 1;
        ++Tenth;
    }
    TSum Remaining;
    for (std::int32_t Id = 1; Id <= Data.Count; ++Id)
        if (Data.Ks[Data.At(Id)] >= X)
            Remaining.Add(THash(Id, Data.Ks[Data.At(Id)], Updated.Vs[Data.At(Id)], Data.S(Id), TextSize));
    const TSum All = Data.Sums().T, AfterUpdate = Updated.Sums().T;
    const std::string UpdateText = "UPDATE t SET v = v + 1 WHERE k < :x";
    const std::string DeleteText = "DELETE FROM t WHERE k < :x";
    const std::string BulkText = "INSERT INTO t2 SELECT * FROM t";

    TChangeLine Migrate{"migrate: INSERT per row", Data.Count}, MigrateQuery{"migrate: TKVRQuery per row", Data.Count},
        Bulk{"INSERT INTO t2 SELECT * FROM t", Data.Count},
        Update{"UPDATE v = v + 1, k < :x", Tenth}, Delete{"DELETE, k < :x", Tenth};
    for (int R = 0; R < Runs; ++R) {
        const bool First = R == 0;
        const bench::TRunFolder Folder("kvrsqlchanges");
        TEngine E(Folder.File("bench.kvr"));
        TSqlite S(Folder.File("bench.db"), Config.JournalMode);
        E.CreateLikeT("M");
        E.CreateLikeT("M2");
        E.CreateLikeT("T2");
        S.CreateLikeT("m");
        S.CreateLikeT("m2");
        S.CreateLikeT("t2");
        double Ignored = 0;
        E.Load(Data, Ignored);
        S.Load(Data);

        Migrate.Measure(true, First, [&] { return E.MigrateInsert(Data, "M"); });
        Migrate.Measure(false, First, [&] { return S.MigrateInsert(Data, "m"); });
        bench::Check("migrate, M read back", All, E.ReadLikeT("M"), S.ReadLikeT("m"));
        MigrateQuery.Measure(true, First, [&] { return E.MigrateQuery(Data, "M2"); });
        MigrateQuery.Measure(false, First, [&] { return S.MigrateInsert(Data, "m2"); });
        bench::Check("migrate by query, M2 read back", All, E.ReadLikeT("M2"), S.ReadLikeT("m2"));

        std::int64_t ERows = 0, SRows = 0;
        double Flush = 0;
        Bulk.Measure(true, First, [&] { return E.Statement(BulkText, std::nullopt, ERows, Flush); }, &Flush);
        Bulk.Measure(false, First, [&] { return S.Statement(BulkText, std::nullopt, SRows); });
        CheckRows(BulkText, Data.Count, ERows, SRows);
        bench::Check("bulk insert, T2 read back", All, E.ReadLikeT("T2"), S.ReadLikeT("t2"));

        Update.Measure(true, First, [&] { return E.Statement(UpdateText, X, ERows, Flush); }, &Flush);
        Update.Measure(false, First, [&] { return S.Statement(UpdateText, X, SRows); });
        CheckRows(UpdateText, Tenth, ERows, SRows);
        bench::Check("update, T read back", AfterUpdate, E.ReadLikeT("T"), S.ReadLikeT("t"));

        Delete.Measure(true, First, [&] { return E.Statement(DeleteText, X, ERows, Flush); }, &Flush);
        Delete.Measure(false, First, [&] { return S.Statement(DeleteText, X, SRows); });
        CheckRows(DeleteText, Tenth, ERows, SRows);
        bench::Check("delete, T read back", Remaining, E.ReadLikeT("T"), S.ReadLikeT("t"));
    }

    const bench::TSideBySide Table("engine", "SQLite", "row");
    Table.PrintHeader("the same file and durability; statements run by a TKVRLocalSQLProcessor (split, parsed, "
                      "planned and run at every ExecSQL); migrate: one processor, its parameters cleared and "
                      "added again per row, in \"start transaction\" ... \"commit flush\"; the others one run "
                      "outside a transaction (write lock, one batch of the cursor) and the session's buffers "
                      "flushed (FlushBuffers) after it",
                      "prepared statements; migrate in BEGIN ... COMMIT, the others in autocommit, "
                      "synchronous=FULL");
    std::printf("rows: %d in T; x = %d (a tenth of the rows: %lld); best of %d runs, each on new files; row "
                "counts (RowsAffected, changes()) and checksums agree\n",
                Data.Count, X, static_cast<long long>(Tenth), Runs);
    for (const TChangeLine* L : {&Migrate, &MigrateQuery, &Bulk, &Update, &Delete}) Table.PrintLine(L->Name, L->Engine, L->Sqlite, L->Rows);
    for (const TChangeLine* L : {&Migrate, &MigrateQuery, &Bulk, &Update, &Delete})
        std::printf("  %s: engine %lld syncs, %lld read calls, %lld write calls, flush %.2f ms; SQLite %lld "
                    "syncs, %lld read calls, %lld write calls\n",
                    L->Name.c_str(), static_cast<long long>(L->EngineCalls.Syncs),
                    static_cast<long long>(L->EngineCalls.Reads), static_cast<long long>(L->EngineCalls.Writes),
                    L->EngineFlush * 1e3, static_cast<long long>(L->SqliteCalls.Syncs), static_cast<long long>(L->SqliteCalls.Reads),
                    static_cast<long long>(L->SqliteCalls.Writes));
}

// The definition statements, Runs times on new files holding the rows as loaded (untimed), each side in
// turn: CREATE INDEX on K over every row; ALTER TABLE ... ADD of one column (the engine's restructure against
// SQLite's rebuild by hand in one transaction, and SQLite's own ADD COLUMN apart); TRUNCATE against DELETE
// FROM t. Checked after each: T read back whole on both sides (after TRUNCATE: empty), the index there.
void Definitions(const TConfig& Config, const TData& Data) {
    const TSum All = Data.Sums().T;
    TChangeLine Index{"CREATE INDEX ixk ON t (k)", Data.Count}, Alter{"ALTER TABLE t ADD (w INTEGER)", Data.Count},
        Truncate{"TRUNCATE t / DELETE FROM t", Data.Count};
    double SqliteAddColumn = 0;
    const std::string Rebuild =
        "BEGIN; CREATE TABLE t_new(id INTEGER PRIMARY KEY, k INTEGER, v REAL, s TEXT, w INTEGER); "
        "INSERT INTO t_new SELECT id, k, v, s, NULL FROM t; DROP TABLE t; ALTER TABLE t_new RENAME TO t; "
        "CREATE INDEX ixk ON t(k); COMMIT";
    for (int R = 0; R < Runs; ++R) {
        const bool First = R == 0;
        const bench::TRunFolder Folder("kvrsqlddl");
        TEngine E(Folder.File("bench.kvr"));
        TSqlite S(Folder.File("bench.db"), Config.JournalMode);
        double Ignored = 0;
        E.Load(Data, Ignored);
        S.Load(Data);
        std::int64_t Rows = 0;
        double Flush = 0;

        Index.Measure(true, First, [&] { return E.Statement("CREATE INDEX ixk ON t (k)", std::nullopt, Rows, Flush); },
                      &Flush);
        Index.Measure(false, First, [&] { return S.Exec("CREATE INDEX ixk ON t(k)"); });
        if (!E.HasIndex("T", "ixk") || !S.HasIndex("t", "ixk")) Fail("create index: the index is missing on a side");
        bench::Check("create index, T read back", All, E.ReadLikeT("T"), S.ReadLikeT("t"));

        Alter.Measure(true, First,
                      [&] { return E.Statement("ALTER TABLE t ADD (w INTEGER)", std::nullopt, Rows, Flush); }, &Flush);
        Alter.Measure(false, First, [&] { return S.Exec(Rebuild); });
        if (!E.HasIndex("T", "ixk") || !S.HasIndex("t", "ixk")) Fail("alter add: the index is gone on a side");
        bench::Check("alter add, T read back", All, E.ReadLikeT("T"), S.ReadLikeT("t"));
        const double Own = S.Exec("ALTER TABLE t ADD COLUMN x INTEGER");
        if (First || Own < SqliteAddColumn) SqliteAddColumn = Own;

        Truncate.Measure(true, First, [&] { return E.Statement("TRUNCATE t", std::nullopt, Rows, Flush); }, &Flush);
        Truncate.Measure(false, First, [&] { return S.Exec("DELETE FROM t"); });
        bench::Check("truncate, T read back", TSum{}, E.ReadLikeT("T"), S.ReadLikeT("t"));
    }

    const bench::TSideBySide Table("engine", "SQLite", "row");
    Table.PrintHeader("the same file and durability; each statement run once by a TKVRLocalSQLProcessor outside a "
                      "transaction and the session's buffers flushed (FlushBuffers) after it",
                      "sqlite3_exec in autocommit, synchronous=FULL; ALTER: the table rebuilt in one transaction "
                      "(CREATE, INSERT ... SELECT, DROP, RENAME, the index made again)");
    std::printf("rows: %d in T; best of %d runs, each on new files; T read back whole on both sides after each\n",
                Data.Count, Runs);
    for (const TChangeLine* L : {&Index, &Alter, &Truncate}) Table.PrintLine(L->Name, L->Engine, L->Sqlite, L->Rows);
    std::printf("  SQLite's own ALTER TABLE t ADD COLUMN (no row rewritten): %.2f ms\n", SqliteAddColumn * 1e3);
    for (const TChangeLine* L : {&Index, &Alter, &Truncate})
        std::printf("  %s: engine %lld syncs, %lld read calls, %lld write calls, flush %.2f ms; SQLite %lld "
                    "syncs, %lld read calls, %lld write calls\n",
                    L->Name.c_str(), static_cast<long long>(L->EngineCalls.Syncs),
                    static_cast<long long>(L->EngineCalls.Reads), static_cast<long long>(L->EngineCalls.Writes),
                    L->EngineFlush * 1e3, static_cast<long long>(L->SqliteCalls.Syncs),
                    static_cast<long long>(L->SqliteCalls.Reads), static_cast<long long>(L->SqliteCalls.Writes));
}

int Run(int Argc, char** Argv) {
    TConfig Config;
    int Numbers = 0;
    for (int I = 1; I < Argc; ++I) {
        const std::string A = Argv[I];
        if (A == "changes") {
            Config.ChangesOnly = true;
        } else if (A == "ddl") {
            Config.DefinitionsOnly = true;
        } else if (A == "delete") {
            Config.JournalMode = "DELETE";
        } else if (A == "persist") {
            Config.JournalMode = "PERSIST";
        } else if (!A.empty() && A.find_first_not_of("0123456789") == std::string::npos && Numbers < 3) {
            std::int32_t* const Counts[] = {&Config.Rows, &Config.Txns, &Config.Parses};
            *Counts[Numbers++] = std::max(1, std::atoi(A.c_str()));
        } else {
            Fail("unknown argument \"" + A + "\" (expected: [rows] [transactions] [parses] [persist|delete] [changes|ddl])");
        }
    }
    const TData Data(Config.Rows);
    if (Config.ChangesOnly) {
        Changes(Config, Data);
        return 0;
    }
    if (Config.DefinitionsOnly) {
        Definitions(Config, Data);
        return 0;
    }
    const std::vector<TEdit> Edits = MakeEdits(Data, Config.Txns, 20261216);
    TData After = Data;
    Apply(After, Edits);
    const TSums Updated = After.Sums();

    TTimes Engine, Sqlite;
    for (int R = 0; R < Runs; ++R) {
        TTimes E, S;
        RunOnce(Config, Data, Edits, Updated, E, S);
        Engine.Keep(E, R == 0);
        Sqlite.Keep(S, R == 0);
    }

    std::printf("T: %d rows (ID Integer primary key, K Integer of %d values, V Float distinct, S String(20)); "
                "U: %d rows (K Integer primary key, NAME String(12)); txn-update: %d transactions; parse: %d "
                "statements; best of %d runs, each on new files; row counts and checksums of both sides agree; "
                "machine: %ld processors\n",
                Data.Count, Data.KCount, Data.KCount, Config.Txns, Config.Parses, Runs,
                ::sysconf(_SC_NPROCESSORS_ONLN));
    const bench::TSideBySide Table("engine", "SQLite", "txn");
    Table.PrintHeader("single-user disk file (TKVRDatabase, silent), 4096-byte pages, rollback journal kept beside "
                      "the file; every commit flushed to the disk (Commit(True), \"commit flush\"); statements run "
                      "by a TKVRLocalSQLProcessor per text, rows changed through a TKVRTable",
                      std::string("SQLite ") + sqlite3_libversion() + ", page_size 4096, synchronous=FULL, "
                          "journal_mode=" + Config.JournalMode + "; prepared BEGIN / UPDATE / COMMIT");
    Table.PrintLine("load (one transaction)", Engine.Load, Sqlite.Load);
    Table.PrintLine("txn-update", Engine.TxnUpdate, Sqlite.TxnUpdate, Config.Txns);
    std::printf("engine's best load: the rows %.2f ms, Commit(True) %.2f ms\n", (Engine.Load - Engine.LoadCommit) * 1e3,
                Engine.LoadCommit * 1e3);
    const std::size_t M = Edits.size();
    std::printf("engine's best txn-update, \u00b5s per transaction: \"start transaction\" %.1f, Locate %.1f, "
                "Edit/set/Post %.1f, \"commit flush\" %.1f\n",
                PerTxnMicros(Engine.Steps.Start, M), PerTxnMicros(Engine.Steps.Locate, M),
                PerTxnMicros(Engine.Steps.Post, M), PerTxnMicros(Engine.Steps.Commit, M));

    std::printf("\nthe parse workload's statement: %s\n", ParseText.c_str());
    const bench::TSideBySide Parses("engine", "SQLite", "stmt");
    Parses.PrintHeader("the statement parser, CreateStatement<TKVRSQLUnion> and the statement freed, which opens "
                       "and plans nothing: \"lexer + parse\" with a TKVRLexer made per parse (as the processor "
                       "does at every run), \"parse only\" with one lexer re-used (SetCurrentTokenNo(0))",
                       "sqlite3_prepare_v2 + sqlite3_finalize on its tables: its time includes planning the query");
    Parses.PrintLine("lexer + parse / prepare+plan", Engine.Parse, Sqlite.Parse, Config.Parses);
    Parses.PrintLine("parse only / prepare+plan", Engine.ParseOnly, Sqlite.Parse, Config.Parses);
    Selects(Config, Data);
    Changes(Config, Data);
    Definitions(Config, Data);
    Profile(Config, Data);
    return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
    const TKVREngineRuntime Runtime;
    int Code = 1;
    try {
        Code = Run(Argc, Argv);
    } catch (const std::exception& E) {  // EKVRException and the host's database errors included
        std::fprintf(stderr, "BenchSQL: %s\n", E.what());
        Code = 1;
    }
    return Code;
}
