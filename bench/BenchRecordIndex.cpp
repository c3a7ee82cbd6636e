// The B-tree record index as a table uses it, beside SQLite's indexes on the same rows. N rows (ID INTEGER,
// unique: 1 .. N; K INTEGER, pseudo-random in 0 .. N/4 - 1, so about four rows share a key; NAME, 10 to 30
// random lowercase letters), the same rows in the same order on both sides; record N's id is {N - 1, 0}
// and its SQLite rowid N, so both sides name a row by the same number. Workloads, the best of three runs:
//   build   an index on K over the N rows already stored: TKVRBaseIndexManager::AddIndexDef, which reads
//           every record through the record manager and inserts its key, and the commit of the new pages;
//           SQLite: CREATE INDEX on the filled table t(id INTEGER, k INTEGER, name TEXT);
//   upkeep  the N rows stored one by one into a table with an index on K and one on NAME: the record
//           manager stores each row and TKVRBaseIndexManager::InsertRecordKeys adds its two keys; the page
//           changes are committed once, after the last row (one transaction). SQLite: the same table with
//           the same two indexes, the inserts in one transaction through one prepared statement. A second
//           engine line stores each row as an engine does inside a transaction: one page operation (undo
//           point) per row around the record and its keys;
//   lookup  N/10 equality lookups by K, each returning every row of the key, through ScanNext with an
//           soEqual start condition; SQLite: SELECT rowid FROM t WHERE k = ? (its index covers the rowid);
//   entry   the same N/10 rows found as index entries (key and record id) by FindRecordPosition; SQLite:
//           SELECT rowid FROM t INDEXED BY tk WHERE k = ? AND rowid = ?, one seek into the same index;
//   range   1,000 ranges of about 0.1% of the keys each (N/4000 consecutive keys, about N/1000 rows), a
//           scan from an soAfterOrEqual to an soBeforeOrEqual condition; SQLite: WHERE k BETWEEN ? AND ?.
// Lookups and ranges run on the tables the upkeep filled. Every run checks that both sides count the same
// rows with the same sum of row numbers.
//
// What the engine side is: the real index manager and B-tree record index over a table kept here, whose
// records lie in one array in memory (storing a record is a copy; SQLite also writes its table's B-tree)
// and whose pages lie in an in-memory page store (4096-byte pages, no page header, as the memory store;
// caches above any page count the tables reach, so nothing is evicted or spilled). Keys are whole values:
// NAME's index keeps all 30 characters, so no tie between prefixes needs a record read. Texts compare
// through the engine's collation, SQLite's through memcmp; lowercase letters order alike under both.
// Both sides run in one session and one thread, without durability (an in-memory SQLite database).
//
// A per-operation profile comes from the same runs: page lends (GetPage calls), heap allocations through
// operator new (the engine's own allocator takes keys and pages from malloc and is not counted) and record
// reads the index made. A last, untimed run compares every answer with SQLite's, row by row and in order:
// the rows of each lookup and range, every entry found, and whole walks of the built index and of both
// upkeep indexes against SELECT ... ORDER BY; the trees are checked (CheckIntegrity).
//
// N: the first argument, else the environment variable KVR_BENCH_INDEX_ROWS, else 200,000.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/storage/KVRBTreeRecordIndex.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/KVRManagers.h"
#include "tests/storage/CursorTestSupport.h"  // the stub cursor, session and table object the other benchmarks write through

namespace {

std::int64_t HeapAllocations = 0;

}  // namespace

// Every operator new of the program is counted; the array and nothrow forms come here through their
// defaults. All of them stay out of line: inlined, the compiler would pair malloc with delete, or new
// with free, and warn of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t Size) {
    ++HeapAllocations;
    if (void* P = std::malloc(Size == 0 ? 1 : Size)) return P;
    throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* P) noexcept { std::free(P); }
[[gnu::noinline]] void operator delete(void* P, std::size_t) noexcept { std::free(P); }

namespace {

constexpr std::uint16_t IndexPageSize = 4096;
constexpr int Runs = 3;
constexpr std::int32_t RangeCount = 1000;
constexpr std::int32_t NameSize = 30;

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

// ---- the rows ----

// The rows of both sides, and the memory records the engine stores for them.
struct TRowSet {
    explicit TRowSet(std::int32_t Count);

    std::int32_t N, KeySpan;
    std::vector<std::int32_t> K;
    std::vector<std::string> Names;
    TKVRFieldDefs Fields;  // ID, K, NAME, laid out as the table lays them out
    std::int32_t RecordSize = 0;
    std::vector<std::uint8_t> Records;  // record I at I * RecordSize

    const std::uint8_t* Record(std::int32_t I) const {
        return Records.data() + std::size_t(I) * std::size_t(RecordSize);
    }
    std::int32_t Offset(std::int32_t FieldNo) const { return Fields.GetFieldDef(FieldNo).MemoryOffset; }
};

// The queries: rows whose key (and entry) is looked up, and the first key of each range.
struct TQueries {
    std::vector<std::int32_t> ProbeRows;
    std::vector<std::int32_t> RangeLows;
    std::int32_t RangeWidth = 1;  // keys per range
};

std::uint64_t Mix(std::uint64_t X) {
    X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
    X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
    return X ^ (X >> 31);
}

void AddField(TKVRFieldDefs& Fields, const char* Name, TKVRDataType Type, std::int32_t Size = 0) {
    TKVRFieldDef& F = Fields.AddFieldDef();
    F.SetName(Name);
    F.SetFieldType(Type, Size);
}

TRowSet::TRowSet(std::int32_t Count) : N(Count), KeySpan(std::max(1, Count / 4)) {
    AddField(Fields, "ID", dtInteger);
    AddField(Fields, "K", dtInteger);
    AddField(Fields, "NAME", dtString, NameSize);
    Fields.RecalculateOffsets();
    RecordSize = Fields.GetMemoryRecordSize();
    Records.assign(std::size_t(N) * std::size_t(RecordSize), 0);  // every NULL bit clear
    std::mt19937_64 Rng(20240612);
    for (std::int32_t I = 0; I < N; ++I) {
        const std::int32_t Id = I + 1;
        K.push_back(std::int32_t(Mix(std::uint64_t(I) + 0x9E3779B97F4A7C15ull) % std::uint64_t(KeySpan)));
        std::string Name(std::size_t(10 + Rng() % 21), ' ');
        for (char& C : Name) C = char('a' + Rng() % 26);
        std::uint8_t* At = Records.data() + std::size_t(I) * std::size_t(RecordSize);
        std::memcpy(At + Offset(0), &Id, sizeof Id);
        std::memcpy(At + Offset(1), &K.back(), sizeof(std::int32_t));
        std::memcpy(At + Offset(2), Name.data(), Name.size());
        Names.push_back(std::move(Name));
    }
}

TQueries MakeQueries(const TRowSet& Rows) {
    TQueries Q;
    std::mt19937_64 Rng(77);
    for (std::int32_t I = 0; I < std::max(1, Rows.N / 10); ++I)
        Q.ProbeRows.push_back(std::int32_t(Rng() % std::uint64_t(Rows.N)));
    Q.RangeWidth = std::max(1, Rows.KeySpan / 1000);
    const std::uint64_t Starts = std::uint64_t(std::max(1, Rows.KeySpan - Q.RangeWidth + 1));
    for (std::int32_t I = 0; I < RangeCount; ++I) Q.RangeLows.push_back(std::int32_t(Rng() % Starts));
    return Q;
}

// What queries answered: each query's row numbers in index order, one list after the other, and where
// each list ends.
struct TAnswers {
    std::vector<std::int64_t> Rows;
    std::vector<std::size_t> Ends;
    void EndQuery() { Ends.push_back(Rows.size()); }
};

// Rows and the sum of their numbers: what every run compares.
struct TTally {
    std::int64_t Rows = 0, Sum = 0;
    bool operator==(const TTally&) const = default;
};

// What takes one query's rows: Tally and, when checking, Check[Slot].
auto Counter(TTally& Tally, TAnswers* Check, int Slot) {
    return [&Tally, Answers = Check ? &Check[Slot] : nullptr](std::int64_t Row) {
        ++Tally.Rows;
        Tally.Sum += Row;
        if (Answers) Answers->Rows.push_back(Row);
    };
}
void EndQuery(TAnswers* Check, int Slot) {
    if (Check) Check[Slot].EndQuery();
}

// ---- the engine's table ----

// Page images in one array, page N at N * IndexPageSize; numbers of removed pages are handed out again.
// Counts the lends the indexes ask for.
class TArrayPageStore : public TKVRPageManager {
public:
    TArrayPageStore() {
        SetPageSizes(IndexPageSize, 0);
        SetMaxCachedPages(1 << 30);
        SetMaxResidentChanges(1 << 30);
    }

    TKVRPage* GetPage(std::int32_t Session, std::int32_t PageNo, bool CheckActual, std::uint16_t PageType) override {
        ++Lends;
        return TKVRPageManager::GetPage(Session, PageNo, CheckActual, PageType);
    }
    std::int32_t LivePages() const { return FCount - std::int32_t(FFree.size()); }

    std::int64_t Lends = 0;

protected:
    void InternalAddPage(TKVRPage* Page) override {
        std::int32_t No = FCount;
        if (FFree.empty()) {
            FImages.resize(std::size_t(++FCount) * IndexPageSize);
        } else {
            No = FFree.back();
            FFree.pop_back();
        }
        Page->SetPageNo(No);
        Page->AllocBuffer();
    }
    void InternalRemovePage(std::int32_t PageNo) override { FFree.push_back(PageNo); }
    bool InternalReadPage(TKVRPage* Page) override {
        if (Page->PageNo() < 0 || Page->PageNo() >= FCount) return false;
        if (!Page->GetBuffer()) Page->AllocBuffer();
        std::memcpy(Page->GetBuffer(), Image(Page->PageNo()), IndexPageSize);
        return true;
    }
    void InternalWritePage(TKVRPage* Page) override {
        std::memcpy(Image(Page->PageNo()), Page->GetBuffer(), IndexPageSize);
    }

private:
    std::uint8_t* Image(std::int32_t PageNo) { return FImages.data() + std::size_t(PageNo) * IndexPageSize; }

    std::vector<std::uint8_t> FImages;
    std::vector<std::int32_t> FFree;
    std::int32_t FCount = 0;
};

// Records in one array, in insertion order: record N has the id {N, 0}. Only what the indexes use is
// served (reads and moves in storage order); records are never changed or removed here.
class TArrayRecords : public TKVRBaseRecordManager {
public:
    explicit TArrayRecords(std::int32_t Size) { RecordSize = Size; }

    void Empty(std::int32_t) override { Unused("Empty"); }
    bool InsertRecord(std::int32_t, const std::uint8_t* RecordBuffer, TKVRRecordID& RecordID) override {
        RecordID = {std::int32_t(RecordCount), 0};
        FBytes.insert(FBytes.end(), RecordBuffer, RecordBuffer + RecordSize);
        ++RecordCount;
        CountChange();
        return true;
    }
    bool UpdateRecord(std::int32_t, const std::uint8_t*, const TKVRRecordID&) override { Unused("UpdateRecord"); }
    bool DeleteRecord(std::int32_t, const TKVRRecordID&) override { Unused("DeleteRecord"); }
    void GetRecord(std::int32_t, TKVRNavigationRequest& Request) override {
        std::int64_t At = Request.RecordID.PageNo;
        if (Request.Mode == grmNext) At = Request.BOF ? 0 : Request.EOF_ ? RecordCount : At + 1;
        if (Request.Mode == grmPrior) At = Request.EOF_ ? RecordCount - 1 : Request.BOF ? -1 : At - 1;
        Request.BOF = At < 0;
        Request.EOF_ = At >= RecordCount;
        if (Request.BOF || Request.EOF_) {
            Request.Result = Request.Mode == grmCurrent ? grrFailed : Request.BOF ? grrBOF : grrEOF;
            return;
        }
        std::memcpy(Request.RecordBuffer, FBytes.data() + At * RecordSize, std::size_t(RecordSize));
        Request.RecordID = {std::int32_t(At), 0};
        Request.Result = grrOK;
    }
    int CompareRecordIDs(const TKVRRecordID& A, const TKVRRecordID& B) override { return A < B ? -1 : B < A ? 1 : 0; }
    std::int64_t GetApproxRecNo(std::int32_t, const TKVRRecordID& RecordID) override { return RecordID.PageNo + 1; }

private:
    [[noreturn]] static void Unused(const char* What) { Fail(std::string("the benchmark does not use ") + What); }

    std::vector<std::uint8_t> FBytes;
};

// A table over TArrayRecords and the database's page store, with the engine's field and index managers.
// Records are stored and keyed by InsertRecord; every other engine operation is left out (BLOBs and
// storage-order record numbers raise as the test stubs do).
class TBenchTable : public cursortest::TStubTableData {
public:
    using TStubTableData::TStubTableData;

    void CreateRecordManager() override { RecordManager = std::make_unique<TArrayRecords>(GetRecordBufferSize()); }
    // The managers, without indexes: each is added later by TEngineTable::AddIndex. Nothing here
    // validates records, so there is no constraint manager.
    void CreateTable(TKVRCursor&, const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs&,
                     const TKVRConstraintDefs&) override {
        CreateFieldManager(FieldDefs);
        CreateIndexManager(TKVRIndexDefs());
        CreateRecordManager();
    }
    // The record, then its keys in every index; with PageOperations, inside one page operation of the
    // cursor's session, as an engine writes.
    bool InsertRecord(TKVRCursor& Cursor) override {
        if (!PageOperations) return StoreRecord(Cursor);
        TKVRPageOperation Op = BeginWrite(&Cursor);
        StoreRecord(Cursor);
        Op.Commit();
        return true;
    }
    bool ReadIndexRecord(std::int32_t SessionID, const TKVRRecordID& RecordID, std::uint8_t* Record) override {
        ++RecordReads;
        return TKVRTableData::ReadIndexRecord(SessionID, RecordID, Record);
    }

    std::int64_t GetRecordNumberLimit(std::int32_t) override { return RecordManager->RecordCount; }
    std::int64_t RecordIDToNumber(const TKVRRecordID& RecordID) override { return RecordID.PageNo; }
    void NumberToRecordID(TKVRRecordID& RecordID, std::int64_t Number) override {
        RecordID = {std::int32_t(Number), 0};
    }
    std::int64_t GetRecordCount(TKVRCursor&) override { return RecordManager->RecordCount; }
    bool DeleteRecord(TKVRCursor&) override { Unused("DeleteRecord"); }
    bool UpdateRecord(TKVRCursor&) override { Unused("UpdateRecord"); }

    bool PageOperations = false;
    std::int64_t RecordReads = 0;  // records the indexes read to settle ties

private:
    [[noreturn]] static void Unused(const char* What) { Fail(std::string("the benchmark does not use ") + What); }

    bool StoreRecord(TKVRCursor& Cursor) {
        RecordManager->InsertRecord(SessionIDOf(&Cursor), Cursor.CurrentRecord, Cursor.RecordID);
        IndexManager->InsertRecordKeys(Cursor);
        return true;
    }
};

class TBenchDatabase : public TKVRDatabaseData {
public:
    TBenchDatabase() : TKVRDatabaseData("MEMORY") { PageManager = std::make_unique<TArrayPageStore>(); }

    TArrayPageStore& Store() const { return static_cast<TArrayPageStore&>(*PageManager); }
    TKVRTableData& CreateTableData(TKVRCursor& Cursor) override {
        auto Table = std::make_unique<TBenchTable>(*this, Cursor.TableName);
        Table->PageManager = PageManager.get();
        return AddTableData(std::move(Table));
    }
    std::int32_t GetNextObjectID() override { return ++FLastObjectID; }

private:
    std::int32_t FLastObjectID = 0;
};

// An index on one column, keeping whole values.
void AddColumnIndex(TKVRIndexDefs& Defs, const TRowSet& Rows, const char* Name, std::int32_t FieldNo) {
    const TKVRFieldDef& Field = Rows.Fields.GetFieldDef(FieldNo);
    TKVRIndexDef& Def = Defs.AddIndexDef();
    Def.SetName(Name);
    Def.SetColumnCount(1);
    Def.GetColumn(0).SetFieldName(Field.GetName());
    Def.GetColumn(0).MaxIndexedSize = Field.MemoryDataSize;
}

// One database holding table T over the rows' fields, a session connected to it and a cursor of that
// session that writes rows from the row set.
class TEngineTable {
public:
    explicit TEngineTable(const TRowSet& Rows) : FRows(Rows) {
        FDb.ConnectSession(FSession);
        FCursor.Session = &FSession;
        FCursor.TableName = std::string("T");
        FTable = &static_cast<TBenchTable&>(FDb.GetTableData(FCursor));
        FTable->CreateTable(FCursor, Rows.Fields, TKVRIndexDefs(), TKVRConstraintDefs());
        if (FTable->GetRecordBufferSize() != Rows.RecordSize) Fail("the table lays its records out otherwise");
    }

    // The index manager adds the index and builds it over the records stored so far; its pages are
    // committed at the end, as one page operation outside a transaction.
    void AddIndex(const TKVRIndexDef& Def) {
        TKVRPageOperation Op = FTable->BeginWrite(&FCursor);
        FTable->IndexManager->AddIndexDef(&FCursor, Def);
        Op.Commit();
    }

    TBenchTable& Table() const { return *FTable; }
    TArrayPageStore& Store() const { return FDb.Store(); }
    std::int32_t SessionID() const { return FSession.SessionID; }
    // The open index of the Position-th definition.
    TKVRBTreeRecordIndex& Index(std::int32_t Position) const {
        TKVRBaseIndexManager& Manager = *FTable->IndexManager;
        const std::int32_t IndexID = Manager.IndexDefs.GetIndexDef(Position).ObjectID;
        return static_cast<TKVRBTreeRecordIndex&>(Manager.GetIndexByID(IndexID));
    }

    // Row I through the table's InsertRecord.
    void Insert(std::int32_t I) {
        FCursor.CurrentRecord = const_cast<std::uint8_t*>(FRows.Record(I));
        FTable->InsertRecord(FCursor);
    }
    void BeginTransaction() { FSession.StartTransaction(); }
    void Commit() {
        FDb.CommitSession(SessionID(), false);
        FSession.Commit(false);
    }

private:
    const TRowSet& FRows;
    TBenchDatabase FDb;
    cursortest::TStubSession FSession;
    cursortest::TStubCursor FCursor;
    TBenchTable* FTable = nullptr;
};

// ---- the engine's queries ----

// A condition on K whose key record holds Key.
class TKeyCondition {
public:
    TKeyCondition(const TRowSet& Rows, TKVRScanOperator Operator) : FOffset(Rows.Offset(1)) {
        FCondition.AllocKeyBuffer(Rows.RecordSize);
        FCondition.Operator = Operator;
        FCondition.KeyFieldCount = 1;
        FCondition.IsIndexCondition = true;
    }
    const TKVRScanSearchCondition* Set(std::int32_t Key) {
        std::memcpy(FCondition.KeyBuffer() + FOffset, &Key, sizeof Key);
        return &FCondition;
    }

private:
    TKVRScanSearchCondition FCondition;
    std::int32_t FOffset;
};

// Every record from Start to End (to the last one Start admits when End is nil; the whole index without
// conditions), in index order, by its row number.
template <class Visit>
void Scan(TKVRIndex& Index, std::int32_t SessionID, const TKVRScanSearchCondition* Start,
          const TKVRScanSearchCondition* End, Visit&& Found) {
    TKVRScanPosition Position;
    TKVRRecordID ID;
    for (bool Restart = true; Index.ScanNext(SessionID, Restart, true, Start, End, nullptr, ID, &Position);
         Restart = false)
        Found(std::int64_t(ID.PageNo) + 1);
}

// ---- one engine run ----

// Seconds of one workload and what it asked for.
struct TPhase {
    double Seconds = 0;
    std::int64_t Lends = 0, Allocations = 0, RecordReads = 0;
};

struct TEngineRun {
    TPhase Build, Upkeep, UpkeepInOperations, Lookup, Entry, Range;
    TTally LookupRows, EntryRows, RangeRows;
    std::int32_t Pages = 0, Depth = 0;  // of the upkeep tables' store; levels of the K index
};

template <class Work>
void Measure(TPhase& Phase, const TEngineTable& T, Work&& W) {
    const std::int64_t Lends = T.Store().Lends, Allocations = HeapAllocations, Reads = T.Table().RecordReads;
    Phase.Seconds = bench::TimeOnce(W);
    Phase.Lends = T.Store().Lends - Lends;
    Phase.Allocations = HeapAllocations - Allocations;
    Phase.RecordReads = T.Table().RecordReads - Reads;
}

// Checks an index's tree, then walks every entry in order (Check only).
void Walk(TKVRBTreeRecordIndex& Index, std::int32_t SessionID, std::vector<std::int64_t>& Rows) {
    Index.CheckIntegrity(SessionID);
    Scan(Index, SessionID, nullptr, nullptr, [&Rows](std::int64_t Row) { Rows.push_back(Row); });
}

// Answers (Check only): [0] lookups, [1] entries (the row number of each one found), [2] ranges, [3] the
// built index walked, [4] the upkeep's K index walked, [5] its NAME index walked.
using TAllAnswers = TAnswers[6];

TEngineRun RunEngine(const TRowSet& Rows, const TQueries& Q, TAnswers* Check) {
    TEngineRun R;
    TKVRIndexDefs Defs;
    AddColumnIndex(Defs, Rows, "TK", 1);
    AddColumnIndex(Defs, Rows, "TN", 2);
    const TKVRIndexDef &OnK = Defs.GetIndexDef(0), &OnName = Defs.GetIndexDef(1);
    {
        TEngineTable T(Rows);
        for (std::int32_t I = 0; I < Rows.N; ++I) T.Insert(I);
        Measure(R.Build, T, [&] { T.AddIndex(OnK); });
        if (Check) Walk(T.Index(0), T.SessionID(), Check[3].Rows);
    }
    {
        TEngineTable T(Rows);
        T.AddIndex(OnK);
        T.AddIndex(OnName);
        T.Table().PageOperations = true;
        Measure(R.UpkeepInOperations, T, [&] {
            T.BeginTransaction();
            for (std::int32_t I = 0; I < Rows.N; ++I) T.Insert(I);
            T.Commit();
        });
    }
    TEngineTable T(Rows);
    T.AddIndex(OnK);
    T.AddIndex(OnName);
    Measure(R.Upkeep, T, [&] {
        T.BeginTransaction();
        for (std::int32_t I = 0; I < Rows.N; ++I) T.Insert(I);
        T.Commit();
    });
    R.Pages = T.Store().LivePages();
    const std::int32_t Sid = T.SessionID();
    TKVRBTreeRecordIndex& KIndex = T.Index(0);
    if (Check) {
        Walk(KIndex, Sid, Check[4].Rows);
        Walk(T.Index(1), Sid, Check[5].Rows);
    }

    TKeyCondition Equal(Rows, soEqual), Low(Rows, soAfterOrEqual), High(Rows, soBeforeOrEqual);
    Measure(R.Lookup, T, [&] {
        const auto Found = Counter(R.LookupRows, Check, 0);
        for (const std::int32_t Row : Q.ProbeRows) {
            Scan(KIndex, Sid, Equal.Set(Rows.K[std::size_t(Row)]), nullptr, Found);
            EndQuery(Check, 0);
        }
    });
    TKVRKeyPath Path;
    Measure(R.Entry, T, [&] {
        const auto Found = Counter(R.EntryRows, Check, 1);
        // The key comes from the condition's key record, K alone, as SQLite's comes from the bound k.
        for (const std::int32_t Row : Q.ProbeRows) {
            const std::uint8_t* Key = Equal.Set(Rows.K[std::size_t(Row)])->KeyBuffer();
            if (KIndex.FindRecordPosition(Sid, TKVRRecordID{Row, 0}, Key, Path)) Found(Row + 1);
            EndQuery(Check, 1);
        }
    });
    R.Depth = Path.Count;
    Measure(R.Range, T, [&] {
        const auto Found = Counter(R.RangeRows, Check, 2);
        for (const std::int32_t Lo : Q.RangeLows) {
            Scan(KIndex, Sid, Low.Set(Lo), High.Set(Lo + Q.RangeWidth - 1), Found);
            EndQuery(Check, 2);
        }
    });
    return R;
}

// ---- SQLite ----

void Ok(int Rc, sqlite3* Db, int Expected = SQLITE_OK) {
    if (Rc != Expected) Fail(std::string("SQLite: ") + (Db ? sqlite3_errmsg(Db) : sqlite3_errstr(Rc)));
}

// An in-memory database and the statements prepared on it.
class TSqlite {
public:
    TSqlite() { Ok(sqlite3_open(":memory:", &FDb), FDb); }
    ~TSqlite() {
        for (sqlite3_stmt* S : FStatements) sqlite3_finalize(S);
        sqlite3_close(FDb);
    }
    TSqlite(const TSqlite&) = delete;
    TSqlite& operator=(const TSqlite&) = delete;

    void Exec(const char* Sql) { Ok(sqlite3_exec(FDb, Sql, nullptr, nullptr, nullptr), FDb); }
    sqlite3_stmt* Prepare(const char* Sql) {
        sqlite3_stmt* S = nullptr;
        Ok(sqlite3_prepare_v2(FDb, Sql, -1, &S, nullptr), FDb);
        FStatements.push_back(S);
        return S;
    }
    // The rows of a table t, in one transaction through one prepared statement.
    void InsertRows(const TRowSet& Rows) {
        sqlite3_stmt* Insert = Prepare("INSERT INTO t(id, k, name) VALUES(?, ?, ?)");
        Exec("BEGIN");
        for (std::int32_t I = 0; I < Rows.N; ++I) {
            const std::string& Name = Rows.Names[std::size_t(I)];
            Ok(sqlite3_bind_int(Insert, 1, I + 1), FDb);
            Ok(sqlite3_bind_int(Insert, 2, Rows.K[std::size_t(I)]), FDb);
            Ok(sqlite3_bind_text(Insert, 3, Name.data(), int(Name.size()), SQLITE_STATIC), FDb);
            Ok(sqlite3_step(Insert), FDb, SQLITE_DONE);
            Ok(sqlite3_reset(Insert), FDb);
        }
        Exec("COMMIT");
    }
    // Binds A and B (B only when not nil) and steps through every row; Found gets column 0 of each.
    template <class Visit>
    void Query(sqlite3_stmt* S, std::int64_t A, const std::int64_t* B, Visit&& Found) {
        Ok(sqlite3_bind_int64(S, 1, A), FDb);
        if (B) Ok(sqlite3_bind_int64(S, 2, *B), FDb);
        int Rc;
        while ((Rc = sqlite3_step(S)) == SQLITE_ROW) Found(sqlite3_column_int64(S, 0));
        Ok(Rc, FDb, SQLITE_DONE);
        Ok(sqlite3_reset(S), FDb);
    }

private:
    sqlite3* FDb = nullptr;
    std::vector<sqlite3_stmt*> FStatements;
};

struct TSqliteRun {
    double Build = 0, Upkeep = 0, Lookup = 0, Entry = 0, Range = 0;
    TTally LookupRows, EntryRows, RangeRows;
};

constexpr const char* CreateTable = "CREATE TABLE t(id INTEGER, k INTEGER, name TEXT)";

TSqliteRun RunSqlite(const TRowSet& Rows, const TQueries& Q, TAnswers* Check) {
    TSqliteRun R;
    {
        TSqlite Db;
        Db.Exec(CreateTable);
        Db.InsertRows(Rows);
        R.Build = bench::TimeOnce([&] { Db.Exec("CREATE INDEX tk ON t(k)"); });
    }
    TSqlite Db;
    Db.Exec(CreateTable);
    Db.Exec("CREATE INDEX tk ON t(k)");
    Db.Exec("CREATE INDEX tn ON t(name)");
    R.Upkeep = bench::TimeOnce([&] { Db.InsertRows(Rows); });

    sqlite3_stmt* Lookup = Db.Prepare("SELECT rowid FROM t WHERE k = ?");
    sqlite3_stmt* Entry = Db.Prepare("SELECT rowid FROM t INDEXED BY tk WHERE k = ? AND rowid = ?");
    sqlite3_stmt* Range = Db.Prepare("SELECT rowid FROM t WHERE k BETWEEN ? AND ?");
    R.Lookup = bench::TimeOnce([&] {
        const auto Found = Counter(R.LookupRows, Check, 0);
        for (const std::int32_t Row : Q.ProbeRows) {
            Db.Query(Lookup, Rows.K[std::size_t(Row)], nullptr, Found);
            EndQuery(Check, 0);
        }
    });
    R.Entry = bench::TimeOnce([&] {
        const auto Found = Counter(R.EntryRows, Check, 1);
        for (const std::int32_t Row : Q.ProbeRows) {
            const std::int64_t RowID = Row + 1;
            Db.Query(Entry, Rows.K[std::size_t(Row)], &RowID, Found);
            EndQuery(Check, 1);
        }
    });
    R.Range = bench::TimeOnce([&] {
        const auto Found = Counter(R.RangeRows, Check, 2);
        for (const std::int32_t Lo : Q.RangeLows) {
            const std::int64_t Hi = Lo + Q.RangeWidth - 1;
            Db.Query(Range, Lo, &Hi, Found);
            EndQuery(Check, 2);
        }
    });
    if (Check) {
        // The walks the engine's indexes are compared with: the rows in (key, rowid) order.
        auto Ordered = [&](const char* Sql, std::vector<std::int64_t>& Out) {
            sqlite3_stmt* S = Db.Prepare(Sql);
            int Rc;
            while ((Rc = sqlite3_step(S)) == SQLITE_ROW) Out.push_back(sqlite3_column_int64(S, 0));
            Ok(Rc, nullptr, SQLITE_DONE);
        };
        Ordered("SELECT rowid FROM t ORDER BY k, rowid", Check[3].Rows);
        Ordered("SELECT rowid FROM t ORDER BY k, rowid", Check[4].Rows);
        Ordered("SELECT rowid FROM t ORDER BY name, rowid", Check[5].Rows);
    }
    return R;
}

// ---- the report ----

void CheckTally(const char* What, const TTally& Engine, const TTally& Sqlite) {
    if (!(Engine == Sqlite))
        Fail(std::string(What) + ": the engine found " + std::to_string(Engine.Rows) + " rows, SQLite " +
             std::to_string(Sqlite.Rows) + " (or other rows)");
}

void CheckAnswers(const TAllAnswers& Engine, const TAllAnswers& Sqlite) {
    static const char* const Names[] = {"lookups",         "entries",     "ranges",
                                        "the built index", "the K index", "the NAME index"};
    for (int I = 0; I < 6; ++I) {
        if (Engine[I].Ends != Sqlite[I].Ends || Engine[I].Rows != Sqlite[I].Rows) {
            const auto Diff = std::mismatch(Engine[I].Rows.begin(), Engine[I].Rows.end(), Sqlite[I].Rows.begin(),
                                            Sqlite[I].Rows.end());
            Fail(std::string(Names[I]) + ": answers differ from SQLite's at row " +
                 std::to_string(Diff.first - Engine[I].Rows.begin()));
        }
    }
}

std::int32_t RowCount(int Argc, char** Argv) {
    const char* Text = Argc > 1 ? Argv[1] : std::getenv("KVR_BENCH_INDEX_ROWS");
    if (!Text) return 200000;
    char* End = nullptr;
    const long long N = std::strtoll(Text, &End, 10);
    return End != Text && *End == 0 && N >= 4 && N <= 20000000 ? std::int32_t(N) : -1;
}

void Keep(TPhase& Best, const TPhase& Run) {
    Best = Run.Seconds < Best.Seconds ? Run : Best;
}

void PrintProfile(const char* Name, const TPhase& P, std::int64_t Ops) {
    const double Per = 1.0 / double(Ops);
    std::printf("%-30s %12.2f %12.2f %12.2f\n", Name, double(P.Lends) * Per, double(P.Allocations) * Per,
                double(P.RecordReads) * Per);
}

}  // namespace

int main(int Argc, char** Argv) {
    const std::int32_t N = RowCount(Argc, Argv);
    if (N < 1) {
        std::fprintf(stderr, "usage: %s [row count, 4 to 20000000] (or KVR_BENCH_INDEX_ROWS)\n", Argv[0]);
        return 2;
    }
    try {
        const TRowSet Rows(N);
        const TQueries Q = MakeQueries(Rows);
        TEngineRun E;
        TSqliteRun S;
        for (int Run = 0; Run < Runs; ++Run) {
            const TEngineRun ER = RunEngine(Rows, Q, nullptr);
            const TSqliteRun SR = RunSqlite(Rows, Q, nullptr);
            CheckTally("lookups", ER.LookupRows, SR.LookupRows);
            CheckTally("entries", ER.EntryRows, SR.EntryRows);
            CheckTally("ranges", ER.RangeRows, SR.RangeRows);
            if (Run == 0) {
                E = ER;
                S = SR;
                continue;
            }
            for (TPhase TEngineRun::*P : {&TEngineRun::Build, &TEngineRun::Upkeep, &TEngineRun::UpkeepInOperations,
                                         &TEngineRun::Lookup, &TEngineRun::Entry, &TEngineRun::Range})
                Keep(E.*P, ER.*P);
            for (double TSqliteRun::*P : {&TSqliteRun::Build, &TSqliteRun::Upkeep, &TSqliteRun::Lookup,
                                         &TSqliteRun::Entry, &TSqliteRun::Range})
                S.*P = std::min(S.*P, SR.*P);
        }
        TAllAnswers EngineAnswers, SqliteAnswers;
        RunEngine(Rows, Q, EngineAnswers);
        RunSqlite(Rows, Q, SqliteAnswers);
        CheckAnswers(EngineAnswers, SqliteAnswers);

        const std::int64_t Probes = std::int64_t(Q.ProbeRows.size());
        std::printf("%d rows (ID, K: %d distinct values, NAME: 10-30 letters), best of %d runs; %d lookups, %d "
                    "ranges of %d keys (%.1f rows each)\n",
                    N, Rows.KeySpan, Runs, int(Probes), RangeCount, Q.RangeWidth,
                    double(E.RangeRows.Rows) / RangeCount);
        const bench::TSideBySide Table("engine", "SQLite", "op");
        Table.PrintHeader("B-tree record indexes, 4096-byte pages in memory, records in an array, one session",
                          std::string("SQLite ") + sqlite3_libversion() + ", in-memory database, prepared statements");
        Table.PrintLine("build index on K (per row)", E.Build.Seconds, S.Build, N);
        Table.PrintLine("upkeep K + NAME (per row)", E.Upkeep.Seconds, S.Upkeep, N);
        Table.PrintLine("  with a page op. per row", E.UpkeepInOperations.Seconds, S.Upkeep, N);
        Table.PrintLine("lookup K = ? (per lookup)", E.Lookup.Seconds, S.Lookup, Probes);
        Table.PrintLine("entry (K, record) (per find)", E.Entry.Seconds, S.Entry, Probes);
        Table.PrintLine("range on K (per range)", E.Range.Seconds, S.Range, RangeCount);

        std::printf("\nengine profile, per operation (the upkeep's two indexes: %d pages; the K index: %d levels; "
                    "every answer checked against SQLite's, the trees' integrity checked)\n",
                    E.Pages, E.Depth);
        std::printf("%-30s %12s %12s %12s\n", "operation", "page lends", "new calls", "record reads");
        PrintProfile("build (per row)", E.Build, N);
        PrintProfile("upkeep (per row, two keys)", E.Upkeep, N);
        PrintProfile("  with a page op. per row", E.UpkeepInOperations, N);
        PrintProfile("lookup", E.Lookup, Probes);
        PrintProfile("entry", E.Entry, Probes);
        PrintProfile("range", E.Range, RangeCount);
        std::printf("%-30s %12.2f\n", "range, per row returned", double(E.Range.Lends) / double(E.RangeRows.Rows));
    } catch (const std::exception& Ex) {  // EKVRException included
        std::fprintf(stderr, "%s\n", Ex.what());
        return 1;
    }
    return 0;
}
