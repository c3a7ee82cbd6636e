// Filtered navigation of a table cursor (the scan planner and its strategies), beside SQLite on the same rows.
// N rows (ID INTEGER, unique: a shuffle of 1 .. N; A INTEGER, pseudo-random in 0 .. N - 1, so a range of 100
// values holds about 100 rows; B INTEGER, pseudo-random in 0 .. 15, so "B <> 0" passes about 15 rows in 16),
// indexes on (ID) (unique), (A) and (B). Row I is stored I-th on both sides: the engine's record {I, 0},
// SQLite's rowid I + 1, so storage order is rowid order. Workloads, each the best of five runs:
//   lookup          "ID = k" as a cursor filter on a cursor in storage order, the first GetRecord(Next) from
//                   BOF (the filters are parsed before the run); SQLite: SELECT id FROM t WHERE id = ?, one
//                   step. "+ parse" parses each filter inside the run; SQLite prepares each query text,
//                   steps once and finalizes;
//   range           "A >= x AND A < x + 100" walked from BOF to EOF, the cursor on index (A) (rows in A,
//                   then storage order) and on no index (storage order); SQLite: the same WHERE, ORDER BY
//                   a, rowid or ORDER BY rowid;
//   walk            "B <> 0", no index range, walked in storage order; SQLite: ORDER BY rowid;
//   count           GetFilteredRecordCount with the cursor's bitmap thrown away before each count (so each
//                   one builds it), for the A range and for "B <> 0"; SQLite: SELECT count(*) with the WHERE;
//   next            one filtered GetRecord(Next) of the "B <> 0" walk and of the A ranges on (A): a walk's time
//                   divided by the rows it returned, on a cursor with a complete bitmap (built by a count
//                   before the run: the bitmap answers) and without one (each step plans and scans);
//                   SQLite: one step of the same query.
// Every answer is checked against SQLite's before the timed runs: the same IDs in the same order for each
// lookup, range and walk, the same count for each count.
//
// What the engine side is: the test record-table engine (TRecordWorld: the real field, index and constraint
// managers, the B-tree record indexes in an in-memory page store of 4096-byte pages whose cache holds every
// page, records in memory slots, whose position estimate is made exact and O(1): TAppendOnlyRecords) and the
// expression engine's filters. Record reads per operation are the record copies the record manager made
// (TMemRecordManager::Reads). SQLite: an in-memory database and prepared statements, stepping every row. One
// session, one thread, no durability on either side.
//
// N: the first argument, else the environment variable KVR_BENCH_FILTER_ROWS, else 100,000. A second
// argument runs only the workloads whose name starts with it (for a profiler).

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/sql/KVRExpressionEngine.h"
#include "engine/storage/KVRCursor.h"
#include "tests/storage/RecordTableTestSupport.h"  // the test record-table engine the filtered cursors run on

namespace {

using namespace recordtabletest;

constexpr std::uint16_t PageSize = 4096;
constexpr int Runs = 5;
constexpr std::int32_t RangeWidth = 100;  // values of A per range
constexpr std::int32_t BValues = 16;

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

std::uint64_t Mix(std::uint64_t X) {
    X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
    X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
    return X ^ (X >> 31);
}

// ---- the rows and the queries ----

struct TRows {
    explicit TRows(std::int32_t Count)
        : N(Count), Id(std::size_t(Count)), A(std::size_t(Count)), B(std::size_t(Count)) {
        std::iota(Id.begin(), Id.end(), 1);
        std::shuffle(Id.begin(), Id.end(), std::mt19937_64(20261213));
        for (std::int32_t I = 0; I < N; ++I) {
            A[std::size_t(I)] = std::int32_t(Mix(std::uint64_t(I) * 2 + 1) % std::uint64_t(N));
            B[std::size_t(I)] = std::int32_t(Mix(std::uint64_t(I) * 2 + 2) % BValues);
        }
    }

    std::int32_t N;
    std::vector<std::int32_t> Id, A, B;
};

struct TQueries {
    TQueries(const TRows& Rows, std::int32_t LookupCount, std::int32_t RangeCount) {
        std::mt19937_64 Rng(77);
        for (std::int32_t I = 0; I < LookupCount; ++I)
            LookupIds.push_back(std::int32_t(1 + Rng() % std::uint64_t(Rows.N)));
        const std::uint64_t Starts = std::uint64_t(std::max(1, Rows.N - RangeWidth + 1));
        for (std::int32_t I = 0; I < RangeCount; ++I) RangeLows.push_back(std::int32_t(Rng() % Starts));
    }

    std::vector<std::int32_t> LookupIds, RangeLows;
};

std::string RangeFilter(std::int32_t Low) {
    return "A >= " + std::to_string(Low) + " AND A < " + std::to_string(Low + RangeWidth);
}
constexpr const char* BroadFilter = "B <> 0";

// The IDs each query answered, one list after the other, and where each list ends.
struct TAnswers {
    std::vector<std::int64_t> Ids;
    std::vector<std::size_t> Ends;
    void Add(std::int64_t Id) { Ids.push_back(Id); }
    void EndQuery() { Ends.push_back(Ids.size()); }
    bool operator==(const TAnswers&) const = default;
};

// ---- the engine ----

// The test record manager, whose position estimate is exact in O(1): records are only added here, so record
// {I, 0} is the (I + 1)-th. (The test manager counts the live slots before the record, a walk over the
// table on each call; the planner asks on every step, and that walk would hide the planner's own costs.)
class TAppendOnlyRecords : public TMemRecordManager {
public:
    using TMemRecordManager::TMemRecordManager;
    std::int64_t GetApproxRecNo(std::int32_t, const TKVRRecordID& RecordID) override { return RecordID.PageNo + 1; }
};

// Table T of the test record-table engine with the rows, and one cursor per kind of use, so that no
// workload finds another's filter or bitmap.
class TEngine {
public:
    explicit TEngine(const TRows& Rows) : FWorld(PageSize) {
        FWorld.Db.Store().SetMaxCachedPages(1 << 20);
        TKVRFieldDefs Fields;
        AddField(Fields, "ID", dtInteger);
        AddField(Fields, "A", dtInteger);
        AddField(Fields, "B", dtInteger);
        TKVRIndexDefs Indexes;
        AddIndex(Indexes, "IID", {"ID"}, true);
        AddIndex(Indexes, "IA", {"A"});
        AddIndex(Indexes, "IB", {"B"});
        FTable = &FWorld.MakeTable("T", Fields, Indexes);
        FTable->RecordManager = std::make_unique<TAppendOnlyRecords>(FTable->GetRecordBufferSize());
        TRecordCursor& Loader = FWorld.Open(*FTable);
        for (std::int32_t I = 0; I < Rows.N; ++I) {
            Loader.Clear();
            Loader.SetInt("ID", Rows.Id[std::size_t(I)]);
            Loader.SetInt("A", Rows.A[std::size_t(I)]);
            Loader.SetInt("B", Rows.B[std::size_t(I)]);
            Loader.InsertRow();
        }
        FIdOffset = Loader.FieldDefs.GetFieldDef(Loader.FieldNo("ID")).MemoryOffset;
    }

    // A new cursor on T, in the order of Index (storage order when empty).
    TRecordCursor& Open(const char* Index = "") {
        TRecordCursor& C = FWorld.Open(*FTable);
        C.SetIndexName(Index);
        return C;
    }

    // Filter := Text parsed on Cursor; its bitmap goes, and the cursor stands at BOF.
    static void SetFilter(TKVRCursor& Cursor, const std::string& Text) { SetFilter(Cursor, Parse(Cursor, Text)); }
    static void SetFilter(TKVRCursor& Cursor, std::unique_ptr<IKVRCursorExpression> Filter) {
        Cursor.Filter = std::move(Filter);
        Cursor.RecordBitmap.reset();
        ToBOF(Cursor);
    }
    static std::unique_ptr<IKVRCursorExpression> Parse(TKVRCursor& Cursor, const std::string& Text) {
        return GetCursorExpressionFactory().ParseFilter(Cursor, Text, false, false);
    }
    static void ToBOF(TKVRCursor& Cursor) {
        Cursor.BOF = 1;
        Cursor.EOF_ = 0;
    }

    // One filtered step forward; the ID of the record it reached.
    bool Next(TKVRCursor& Cursor) const { return FTable->GetRecord(Cursor, grmNext) == grrOK; }
    std::int64_t Id(const TKVRCursor& Cursor) const {
        std::int32_t V;
        std::memcpy(&V, Cursor.CurrentRecord + FIdOffset, sizeof V);
        return V;
    }
    // From BOF to EOF: each record's ID to Found; the number of records.
    template <class Visit>
    std::int64_t Walk(TKVRCursor& Cursor, Visit&& Found) const {
        ToBOF(Cursor);
        std::int64_t Count = 0;
        while (Next(Cursor)) {
            Found(Id(Cursor));
            ++Count;
        }
        return Count;
    }
    // The count a fresh bitmap gives.
    std::int64_t Count(TKVRCursor& Cursor) const {
        Cursor.RecordBitmap.reset();
        return FTable->GetFilteredRecordCount(Cursor);
    }

    std::int64_t Reads() const { return FTable->Records().Reads; }

private:
    TRecordWorld FWorld;
    TRecordTable* FTable = nullptr;
    std::int32_t FIdOffset = 0;
};

// ---- SQLite ----

void Ok(int Rc, sqlite3* Db, int Expected = SQLITE_OK) {
    if (Rc != Expected) Fail(std::string("SQLite: ") + (Db ? sqlite3_errmsg(Db) : sqlite3_errstr(Rc)));
}

struct TCloseDatabase {
    void operator()(sqlite3* Db) const { sqlite3_close(Db); }
};
struct TFinalizeStatement {
    void operator()(sqlite3_stmt* Statement) const { sqlite3_finalize(Statement); }
};
using TStatement = std::unique_ptr<sqlite3_stmt, TFinalizeStatement>;

// An in-memory database holding t(id, a, b) with the rows and the three indexes, and the statements
// prepared on it (finalized before the database closes).
class TSqlite {
public:
    explicit TSqlite(const TRows& Rows) {
        sqlite3* Db = nullptr;
        const int Rc = sqlite3_open(":memory:", &Db);
        FDb.reset(Db);
        Ok(Rc, Db);
        Exec("CREATE TABLE t(id INTEGER, a INTEGER, b INTEGER)");
        sqlite3_stmt* Insert = Prepare("INSERT INTO t(rowid, id, a, b) VALUES(?, ?, ?, ?)");
        Exec("BEGIN");
        for (std::int32_t I = 0; I < Rows.N; ++I) {
            const std::size_t At = std::size_t(I);
            Query(Insert, {I + 1, Rows.Id[At], Rows.A[At], Rows.B[At]}, [](std::int64_t) {});
        }
        Exec("COMMIT");
        Exec("CREATE UNIQUE INDEX tid ON t(id)");
        Exec("CREATE INDEX ta ON t(a)");
        Exec("CREATE INDEX tb ON t(b)");
    }

    void Exec(const char* Sql) { Ok(sqlite3_exec(FDb.get(), Sql, nullptr, nullptr, nullptr), FDb.get()); }
    // A statement kept until the database closes.
    sqlite3_stmt* Prepare(const std::string& Sql) {
        FStatements.push_back(Compile(Sql));
        return FStatements.back().get();
    }
    // Binds the parameters in order and steps through at most Limit rows (all when negative); Found gets
    // column 0 of each. The number of rows stepped.
    template <class Visit>
    std::int64_t Query(sqlite3_stmt* S, std::initializer_list<std::int64_t> Params, Visit&& Found,
                       std::int64_t Limit = -1) {
        int No = 0;
        for (const std::int64_t P : Params) Ok(sqlite3_bind_int64(S, ++No, P), FDb.get());
        std::int64_t Count = 0;
        int Rc = SQLITE_DONE;
        while (Count != Limit && (Rc = sqlite3_step(S)) == SQLITE_ROW) {
            Found(sqlite3_column_int64(S, 0));
            ++Count;
        }
        if (Count != Limit) Ok(Rc, FDb.get(), SQLITE_DONE);
        Ok(sqlite3_reset(S), FDb.get());
        return Count;
    }
    // Prepares Sql, steps once and finalizes: column 0 of the first row, -1 for none.
    std::int64_t QueryOnce(const std::string& Sql) {
        const TStatement S = Compile(Sql);
        std::int64_t Value = -1;
        Query(S.get(), {}, [&Value](std::int64_t Column) { Value = Column; }, 1);
        return Value;
    }

private:
    TStatement Compile(const std::string& Sql) {
        sqlite3_stmt* S = nullptr;
        const int Rc = sqlite3_prepare_v2(FDb.get(), Sql.c_str(), int(Sql.size()), &S, nullptr);
        TStatement Owned(S);
        Ok(Rc, FDb.get());
        return Owned;
    }

    std::unique_ptr<sqlite3, TCloseDatabase> FDb;
    std::vector<TStatement> FStatements;  // after FDb: destroyed first
};

// ---- workloads ----

// One workload: what each side does once over all its queries (given the answers to fill, or nil when
// timed), and how many operations its time is divided by (queries, or rows stepped for the per-step lines).
struct TWorkload {
    std::string Name;
    std::int64_t Ops = 0;
    std::function<void(TAnswers*)> Engine, Sqlite;
};

struct TResult {
    double EngineNs = 0, SqliteNs = 0, ReadsPerOp = 0;
};

TResult Measure(const TWorkload& W, const TEngine& E) {
    TAnswers EngineAnswers, SqliteAnswers;
    W.Engine(&EngineAnswers);
    W.Sqlite(&SqliteAnswers);
    if (!(EngineAnswers == SqliteAnswers)) {
        const auto Diff = std::mismatch(EngineAnswers.Ids.begin(), EngineAnswers.Ids.end(), SqliteAnswers.Ids.begin(),
                                        SqliteAnswers.Ids.end());
        Fail(W.Name + ": the engine's answers differ from SQLite's at answer " +
             std::to_string(Diff.first - EngineAnswers.Ids.begin()) + " (" + std::to_string(EngineAnswers.Ids.size()) +
             " answers, SQLite " + std::to_string(SqliteAnswers.Ids.size()) + ")");
    }
    TResult R;
    const std::int64_t Reads = E.Reads();
    const double EngineSeconds = bench::BestOf(Runs, [&] { W.Engine(nullptr); });
    R.ReadsPerOp = double(E.Reads() - Reads) / double(Runs) / double(W.Ops);
    const double SqliteSeconds = bench::BestOf(Runs, [&] { W.Sqlite(nullptr); });
    R.EngineNs = EngineSeconds * 1e9 / double(W.Ops);
    R.SqliteNs = SqliteSeconds * 1e9 / double(W.Ops);
    return R;
}

// What takes one query's IDs when answers are kept.
auto Keep(TAnswers* Answers) {
    return [Answers](std::int64_t Id) {
        if (Answers) Answers->Add(Id);
    };
}
void EndQuery(TAnswers* Answers) {
    if (Answers) Answers->EndQuery();
}

std::int32_t RowCount(int Argc, char** Argv) {
    const char* Text = Argc > 1 ? Argv[1] : std::getenv("KVR_BENCH_FILTER_ROWS");
    if (!Text) return 100000;
    char* End = nullptr;
    const long long N = std::strtoll(Text, &End, 10);
    return End != Text && *End == 0 && N >= RangeWidth && N <= 10000000 ? std::int32_t(N) : -1;
}

}  // namespace

int main(int Argc, char** Argv) {
    const std::int32_t N = RowCount(Argc, Argv);
    if (N < 1) {
        std::fprintf(stderr, "usage: %s [row count, %d to 10000000] [workload name prefix]\n", Argv[0], RangeWidth);
        return 2;
    }
    const std::string Only = Argc > 2 ? Argv[2] : "";
    try {
        RegisterExpressionEngine();
        const TRows Rows(N);
        const TQueries Q(Rows, 2000, 300);
        std::unique_ptr<TEngine> EnginePtr;
        const double EngineLoad = bench::TimeOnce([&] { EnginePtr = std::make_unique<TEngine>(Rows); });
        std::unique_ptr<TSqlite> SqlitePtr;
        const double SqliteLoad = bench::TimeOnce([&] { SqlitePtr = std::make_unique<TSqlite>(Rows); });
        TEngine& E = *EnginePtr;
        TSqlite& S = *SqlitePtr;

        const std::int64_t Lookups = std::int64_t(Q.LookupIds.size()), Ranges = std::int64_t(Q.RangeLows.size());
        std::vector<TWorkload> Workloads;

        // ---- lookups ----
        TRecordCursor& LookupCursor = E.Open();
        std::vector<std::unique_ptr<IKVRCursorExpression>> LookupFilters;
        std::vector<std::string> LookupTexts, LookupSql;
        for (const std::int32_t Id : Q.LookupIds) {
            LookupTexts.push_back("ID = " + std::to_string(Id));
            LookupSql.push_back("SELECT id FROM t WHERE id = " + std::to_string(Id));
            LookupFilters.push_back(TEngine::Parse(LookupCursor, LookupTexts.back()));
        }
        sqlite3_stmt* ById = S.Prepare("SELECT id FROM t WHERE id = ?");
        Workloads.push_back({"lookup ID = k", Lookups,
                             [&](TAnswers* A) {
                                 for (auto& Filter : LookupFilters) {
                                     // The parsed filter moves into the cursor for its lookup and back out.
                                     TEngine::SetFilter(LookupCursor, std::move(Filter));
                                     if (E.Next(LookupCursor) && A) A->Add(E.Id(LookupCursor));
                                     EndQuery(A);
                                     Filter = std::move(LookupCursor.Filter);
                                 }
                             },
                             [&](TAnswers* A) {
                                 for (const std::int32_t Id : Q.LookupIds) {
                                     S.Query(ById, {Id}, Keep(A), 1);
                                     EndQuery(A);
                                 }
                             }});
        Workloads.push_back({"lookup ID = k + parse", Lookups,
                             [&](TAnswers* A) {
                                 for (const std::string& Text : LookupTexts) {
                                     TEngine::SetFilter(LookupCursor, Text);
                                     if (E.Next(LookupCursor) && A) A->Add(E.Id(LookupCursor));
                                     EndQuery(A);
                                 }
                             },
                             [&](TAnswers* A) {
                                 for (const std::string& Sql : LookupSql) {
                                     const std::int64_t Id = S.QueryOnce(Sql);
                                     if (Id >= 0 && A) A->Add(Id);
                                     EndQuery(A);
                                 }
                             }});

        // ---- ranges ----
        TRecordCursor& OnA = E.Open("IA");
        TRecordCursor& InStorage = E.Open();
        std::vector<std::unique_ptr<IKVRCursorExpression>> OnAFilters, InStorageFilters;
        for (const std::int32_t Low : Q.RangeLows) {
            OnAFilters.push_back(TEngine::Parse(OnA, RangeFilter(Low)));
            InStorageFilters.push_back(TEngine::Parse(InStorage, RangeFilter(Low)));
        }
        sqlite3_stmt* RangeByA = S.Prepare("SELECT id FROM t WHERE a >= ? AND a < ? ORDER BY a, rowid");
        sqlite3_stmt* RangeByRow = S.Prepare("SELECT id FROM t WHERE a >= ? AND a < ? ORDER BY rowid");
        std::int64_t RangeRows = 0;
        for (const std::int32_t Low : Q.RangeLows)
            RangeRows += S.Query(RangeByA, {Low, Low + RangeWidth}, [](std::int64_t) {});
        // Each range walked to EOF on Cursor with its own parsed filters.
        auto RangeWalks = [&E](TRecordCursor& Cursor, std::vector<std::unique_ptr<IKVRCursorExpression>>& Filters) {
            return [&E, &Cursor, &Filters](TAnswers* A) {
                for (auto& Filter : Filters) {
                    TEngine::SetFilter(Cursor, std::move(Filter));
                    E.Walk(Cursor, Keep(A));
                    EndQuery(A);
                    Filter = std::move(Cursor.Filter);
                }
            };
        };
        auto SqliteRanges = [&S, &Q](sqlite3_stmt* Statement) {
            return [&S, &Q, Statement](TAnswers* A) {
                for (const std::int32_t Low : Q.RangeLows) {
                    S.Query(Statement, {Low, Low + RangeWidth}, Keep(A));
                    EndQuery(A);
                }
            };
        };
        Workloads.push_back({"range A, cursor on (A)", Ranges, RangeWalks(OnA, OnAFilters), SqliteRanges(RangeByA)});
        Workloads.push_back(
            {"range A, storage order", Ranges, RangeWalks(InStorage, InStorageFilters), SqliteRanges(RangeByRow)});

        // ---- the broad walk ----
        TRecordCursor& Broad = E.Open();
        TEngine::SetFilter(Broad, BroadFilter);
        sqlite3_stmt* BroadByRow = S.Prepare("SELECT id FROM t WHERE b <> 0 ORDER BY rowid");
        const std::int64_t BroadRows = S.Query(BroadByRow, {}, [](std::int64_t) {});
        auto BroadWalk = [&](TAnswers* A) {
            E.Walk(Broad, Keep(A));
            EndQuery(A);
        };
        auto SqliteBroadWalk = [&](TAnswers* A) {
            S.Query(BroadByRow, {}, Keep(A));
            EndQuery(A);
        };
        Workloads.push_back({"walk B <> 0, storage order", 1, BroadWalk, SqliteBroadWalk});

        // ---- counts ----
        sqlite3_stmt* CountA = S.Prepare("SELECT count(*) FROM t WHERE a >= ? AND a < ?");
        sqlite3_stmt* CountB = S.Prepare("SELECT count(*) FROM t WHERE b <> 0");
        auto RangeCounts = [&E](TRecordCursor& Cursor, std::vector<std::unique_ptr<IKVRCursorExpression>>& Filters) {
            return [&E, &Cursor, &Filters](TAnswers* A) {
                for (auto& Filter : Filters) {
                    TEngine::SetFilter(Cursor, std::move(Filter));
                    const std::int64_t Count = E.Count(Cursor);
                    if (A) A->Add(Count);
                    EndQuery(A);
                    Filter = std::move(Cursor.Filter);
                }
            };
        };
        auto SqliteRangeCounts = [&](TAnswers* A) {
            for (const std::int32_t Low : Q.RangeLows) {
                S.Query(CountA, {Low, Low + RangeWidth}, Keep(A));
                EndQuery(A);
            }
        };
        Workloads.push_back({"count A range, storage order", Ranges, RangeCounts(InStorage, InStorageFilters),
                             SqliteRangeCounts});
        Workloads.push_back(
            {"count A range, cursor on (A)", Ranges, RangeCounts(OnA, OnAFilters), SqliteRangeCounts});
        constexpr std::int64_t BroadCounts = 5;
        Workloads.push_back({"count B <> 0", BroadCounts,
                             [&](TAnswers* A) {
                                 for (std::int64_t I = 0; I < BroadCounts; ++I) {
                                     const std::int64_t Count = E.Count(Broad);
                                     if (A) A->Add(Count);
                                     EndQuery(A);
                                 }
                                 Broad.RecordBitmap.reset();
                             },
                             [&](TAnswers* A) {
                                 for (std::int64_t I = 0; I < BroadCounts; ++I) {
                                     S.Query(CountB, {}, Keep(A));
                                     EndQuery(A);
                                 }
                             }});

        // ---- one step, with and without a complete bitmap ----
        // Per step: the walks above divided by the rows they step through (the steps that reach EOF
        // included on the engine side).
        TRecordCursor& BroadMapped = E.Open();
        TEngine::SetFilter(BroadMapped, BroadFilter);
        Workloads.push_back({"next B <> 0, no bitmap", BroadRows, BroadWalk, SqliteBroadWalk});
        Workloads.push_back({"next B <> 0, complete bitmap", BroadRows,
                             [&](TAnswers* A) {
                                 if (!BroadMapped.RecordBitmap) E.Count(BroadMapped);
                                 E.Walk(BroadMapped, Keep(A));
                                 EndQuery(A);
                             },
                             SqliteBroadWalk});
        // The A ranges on (A): the bitmap of each range is built (by a count) outside the timed steps.
        TRecordCursor& OnAMapped = E.Open("IA");
        std::vector<std::unique_ptr<TKVRRecordBitmap>> OnABitmaps(Q.RangeLows.size());
        std::vector<std::unique_ptr<IKVRCursorExpression>> OnAMappedFilters;
        for (std::size_t I = 0; I < Q.RangeLows.size(); ++I) {
            TEngine::SetFilter(OnAMapped, RangeFilter(Q.RangeLows[I]));
            E.Count(OnAMapped);
            OnABitmaps[I] = std::move(OnAMapped.RecordBitmap);
            OnAMappedFilters.push_back(std::move(OnAMapped.Filter));
        }
        Workloads.push_back(
            {"next A range on (A), no bitmap", RangeRows, RangeWalks(OnA, OnAFilters), SqliteRanges(RangeByA)});
        Workloads.push_back({"next A range on (A), bitmap", RangeRows,
                             [&](TAnswers* A) {
                                 for (std::size_t I = 0; I < OnAMappedFilters.size(); ++I) {
                                     TEngine::SetFilter(OnAMapped, std::move(OnAMappedFilters[I]));
                                     OnAMapped.RecordBitmap = std::move(OnABitmaps[I]);
                                     E.Walk(OnAMapped, Keep(A));
                                     EndQuery(A);
                                     OnAMappedFilters[I] = std::move(OnAMapped.Filter);
                                     OnABitmaps[I] = std::move(OnAMapped.RecordBitmap);
                                 }
                             },
                             SqliteRanges(RangeByA)});

        std::vector<TResult> Results;
        std::vector<std::string> Names;
        for (const TWorkload& W : Workloads) {
            if (!Only.empty() && W.Name.compare(0, Only.size(), Only) != 0) continue;
            Results.push_back(Measure(W, E));
            Names.push_back(W.Name);
        }

        std::printf("%d rows (ID unique, A: %d values, B: %d values), indexes (ID) (A) (B); %d lookups, %d ranges "
                    "of %d values of A (%.1f rows each), \"B <> 0\": %lld rows; best of %d runs\n",
                    N, N, BValues, int(Lookups), int(Ranges), RangeWidth, double(RangeRows) / double(Ranges),
                    static_cast<long long>(BroadRows), Runs);
        std::printf("engine: test record-table engine, %d-byte index pages all cached, records in memory; loaded in "
                    "%.2f s\nSQLite %s: in-memory database, prepared statements; loaded in %.2f s\n"
                    "every answer checked against SQLite's (same IDs in the same order, same counts)\n\n",
                    PageSize, EngineLoad, sqlite3_libversion(), SqliteLoad);
        std::printf("%-32s %14s %14s %10s %14s\n", "operation", "engine ns/op", "SQLite ns/op", "ratio",
                    "record reads/op");
        for (std::size_t I = 0; I < Results.size(); ++I) {
            const TResult& R = Results[I];
            std::printf("%-32s %14.0f %14.0f %10.2f %14.2f\n", Names[I].c_str(), R.EngineNs, R.SqliteNs,
                        R.SqliteNs > 0 ? R.EngineNs / R.SqliteNs : 0.0, R.ReadsPerOp);
        }
    } catch (const std::exception& Ex) {  // EKVRException included
        std::fprintf(stderr, "%s\n", Ex.what());
        return 1;
    }
    return 0;
}
