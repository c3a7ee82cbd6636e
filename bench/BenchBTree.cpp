// One B-tree beside an SQLite index, point operations on 8-byte keys: N distinct pseudo-random LARGEINT keys
// inserted in one pass (record id = insertion number), then every key looked up once, in another random
// order, by FindExact (key and record id) and by Find with soEqual (the first entry of the key). The SQLite
// side does the same work through its C API: an in-memory database, CREATE TABLE t(k INTEGER) and CREATE
// INDEX i ON t(k), the inserts in one transaction through one prepared statement, then a prepared
// SELECT rowid FROM t WHERE k = ? bound and reset for each key. Times are the best of three runs.
//
// The engine's tree lives in an in-memory page store kept here (4096-byte pages, no page header, every
// page in memory): MaxCachedPages and MaxResidentChanges are set above the page count the tree can reach,
// so nothing is evicted or spilled, and the inserts' changes are applied once, after the last insert (the
// commit is part of the insert time, as SQLite's COMMIT is). Lookups then find every page in the cache.
//
// A last, untimed run counts what one operation costs: page lends (GetPage calls, root lend included) and
// key comparisons (CompareKeys calls, through a key reference that counts them), and checks the tree
// (CheckIntegrity) and every lookup's entry.
//
// N: the first argument, else the environment variable KVR_BENCH_BTREE_KEYS, else 1,000,000.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench/BenchSupport.h"
#include "engine/storage/KVRBTree.h"

namespace {

constexpr std::uint16_t BTreePageSize = 4096;
constexpr std::int32_t SessionID = 1;
constexpr int Runs = 3;

// ---- the page store ----

// Page images in memory, numbered from 0; counts the lends the tree asks for.
class TMemoryStore : public TKVRPageManager {
public:
    explicit TMemoryStore(std::int32_t MaxPages) {
        SetPageSizes(BTreePageSize, 0);
        SetMaxCachedPages(MaxPages);
        SetMaxResidentChanges(MaxPages);
    }

    TKVRPage* GetPage(std::int32_t Session, std::int32_t PageNo, bool CheckActual, std::uint16_t PageType) override {
        ++Lends;
        return TKVRPageManager::GetPage(Session, PageNo, CheckActual, PageType);
    }

    std::int64_t Lends = 0;
    std::int32_t PageCount() const { return std::int32_t(FImages.size() - FFree.size()); }

protected:
    void InternalAddPage(TKVRPage* Page) override {
        std::int32_t No;
        if (!FFree.empty()) {
            No = FFree.back();
            FFree.pop_back();
        } else {
            No = std::int32_t(FImages.size());
            FImages.emplace_back();
        }
        Page->SetPageNo(No);
        Page->AllocBuffer();
    }
    void InternalRemovePage(std::int32_t PageNo) override {
        FImages[std::size_t(PageNo)].reset();
        FFree.push_back(PageNo);
    }
    bool InternalReadPage(TKVRPage* Page) override {
        const std::size_t No = std::size_t(Page->PageNo());
        if (No >= FImages.size() || !FImages[No]) return false;
        if (Page->GetBuffer() == nullptr) Page->AllocBuffer();
        std::memcpy(Page->GetBuffer(), FImages[No].get(), BTreePageSize);
        return true;
    }
    void InternalWritePage(TKVRPage* Page) override {
        std::unique_ptr<std::uint8_t[]>& Image = FImages[std::size_t(Page->PageNo())];
        if (!Image) Image = std::make_unique<std::uint8_t[]>(BTreePageSize);
        std::memcpy(Image.get(), Page->GetBuffer(), BTreePageSize);
    }

private:
    std::vector<std::unique_ptr<std::uint8_t[]>> FImages;
    std::vector<std::int32_t> FFree;
};

// ---- the index key ----

// A table of one LARGEINT column K whose record N holds Keys[N]; record N's id is {N, 0}. Its records are
// read only to settle prefix ties, which a LARGEINT key never has: Reads stays 0.
class TKeySource : public IKVRIndexKeySource {
public:
    explicit TKeySource(const std::vector<std::int64_t>& Keys) : FKeys(Keys) {
        TKVRFieldDef& K = FFields.AddFieldDef();
        K.SetName("K");
        K.SetFieldType(dtLargeInt, 0);
        FFields.RecalculateOffsets();
        FIndex.SetColumnCount(1);
        FIndex.GetColumn(0).SetFieldName("K");
    }

    const TKVRFieldDefs* GetIndexFieldDefs() const override { return &FFields; }
    bool ReadIndexRecord(std::int32_t, const TKVRRecordID& RecordID, std::uint8_t* Record) override {
        ++Reads;
        if (RecordID.PageNo < 0 || std::size_t(RecordID.PageNo) >= FKeys.size()) return false;
        FillRecord(FKeys[std::size_t(RecordID.PageNo)], Record);
        return true;
    }

    const TKVRIndexDef& IndexDef() const { return FIndex; }
    std::int32_t RecordSize() const { return FFields.GetMemoryRecordSize(); }
    // A memory record holding Key: the NULL bitmap clear, the value at the field's offset.
    void FillRecord(std::int64_t Key, std::uint8_t* Record) const {
        std::memset(Record, 0, std::size_t(RecordSize()));
        std::memcpy(Record + FFields.GetFieldDef(0).MemoryOffset, &Key, sizeof Key);
    }

    std::int64_t Reads = 0;

private:
    const std::vector<std::int64_t>& FKeys;
    TKVRFieldDefs FFields;
    TKVRIndexDef FIndex;
};

// The table-index key reference, counting its comparisons (the profile run only: the timed runs use the
// plain one).
class TCountingKeyRef : public TKVRRecordKeyRef {
public:
    int CompareKeys(const std::uint8_t* Key1, const std::uint8_t* Key2, bool Resolve, std::int32_t Session,
                    const std::uint8_t* RecordID1, const std::uint8_t* RecordID2) override {
        ++Comparisons;
        return TKVRRecordKeyRef::CompareKeys(Key1, Key2, Resolve, Session, RecordID1, RecordID2);
    }
    std::int64_t Comparisons = 0;
};

std::int64_t ComparisonsOf(const TKVRRecordKeyRef&) { return 0; }
std::int64_t ComparisonsOf(const TCountingKeyRef& KeyRef) { return KeyRef.Comparisons; }

// ---- the engine ----

// What one engine run measured: seconds per phase, and the lends and comparisons each phase made.
struct TEngineRun {
    double Insert = 0, FindExact = 0, FindEqual = 0;
    std::int64_t InsertLends = 0, FindExactLends = 0, FindEqualLends = 0;
    std::int64_t InsertCompares = 0, FindExactCompares = 0, FindEqualCompares = 0;
    std::int32_t Pages = 0, Depth = 0;
};

[[noreturn]] void Fail(const std::string& What) { throw std::runtime_error(What); }

// The tree of Keys, built and searched in one store. With Check, the tree is checked after the inserts and
// every lookup's leaf entry must hold the key's record id.
template <typename TKeyRef>
TEngineRun RunEngine(const std::vector<std::int64_t>& Keys, const std::vector<std::uint32_t>& Order, bool Check) {
    const std::int32_t N = std::int32_t(Keys.size());
    TMemoryStore Store(N / 64 + 1024);  // full leaves hold 271 keys, half-full ones 135
    TKeySource Source(Keys);
    TKeyRef KeyRef;
    KeyRef.SetIndexDef(Source.IndexDef(), &Source);
    std::vector<std::uint8_t> Record(std::size_t(Source.RecordSize()));
    std::vector<std::uint8_t> Key(std::size_t(KeyRef.KeySize));
    std::uint8_t RecordID[TKVRRecordID::StoredSize];
    TKVRKeyPath Path;
    TEngineRun R;

    std::int32_t RootNo;
    {
        TKVRBTreePage Root = TKVRBTreePage::NewPage(Store, KeyRef, SessionID);
        Root.InitRoot();
        RootNo = Root.GetPageNo();
    }
    Store.ApplyChanges(SessionID);

    // The key of insertion I into Key and RecordID.
    auto Prepare = [&](std::uint32_t I) {
        Source.FillRecord(Keys[I], Record.data());
        KeyRef.MakeKey(Record.data(), Key.data());
        TKVRRecordID{std::int32_t(I), 0}.Store(RecordID);
        Path.Clear();
    };
    auto Phase = [&](double& Seconds, std::int64_t& Lends, std::int64_t& Compares, auto&& Work) {
        const std::int64_t Lends0 = Store.Lends, Compares0 = ComparisonsOf(KeyRef);
        Seconds = bench::TimeOnce(Work);
        Lends = Store.Lends - Lends0;
        Compares = ComparisonsOf(KeyRef) - Compares0;
    };

    Phase(R.Insert, R.InsertLends, R.InsertCompares, [&] {
        for (std::int32_t I = 0; I < N; ++I) {
            Prepare(std::uint32_t(I));
            TKVRBTreePage Root = TKVRBTreePage::GetPage(Store, KeyRef, SessionID, RootNo);
            Root.Insert(SessionID, Key.data(), Path, RecordID);
            Root.PutPage();
        }
        Store.ApplyChanges(SessionID);
    });
    R.Pages = Store.PageCount();
    if (Check) {
        TKVRBTreePage Root = TKVRBTreePage::GetPage(Store, KeyRef, SessionID, RootNo);
        Path.Clear();
        Root.CheckIntegrity(SessionID, Path);
    }

    // Page and entry of a lookup's leaf level must hold RecordID (Check only; its lend is not counted).
    auto CheckFound = [&] {
        if (!Check) return;
        const TKVRKeyPathLevel& Leaf = Path.Levels[Path.Count - 1];
        const std::int64_t Lends0 = Store.Lends;
        TKVRBTreePage Page = TKVRBTreePage::GetPage(Store, KeyRef, SessionID, Leaf.PageNo);
        if (!Page.IsLeaf() || Page.CompareValue(RecordID, Leaf.EntryNo) != 0) Fail("a lookup found the wrong entry");
        Page.PutPage();
        Store.Lends = Lends0;
    };
    Phase(R.FindExact, R.FindExactLends, R.FindExactCompares, [&] {
        for (const std::uint32_t I : Order) {
            Prepare(I);
            TKVRBTreePage Root = TKVRBTreePage::GetPage(Store, KeyRef, SessionID, RootNo);
            if (!Root.FindExact(SessionID, Key.data(), Path, RecordID)) Fail("FindExact missed a key");
            Root.PutPage();
            CheckFound();
        }
    });
    R.Depth = Path.Count;
    Phase(R.FindEqual, R.FindEqualLends, R.FindEqualCompares, [&] {
        for (const std::uint32_t I : Order) {
            Prepare(I);
            TKVRBTreePage Root = TKVRBTreePage::GetPage(Store, KeyRef, SessionID, RootNo);
            if (!Root.Find(SessionID, true, Path, soEqual, Key.data())) Fail("Find(soEqual) missed a key");
            Root.PutPage();
            CheckFound();
        }
    });
    if (Source.Reads != 0) Fail("a LARGEINT key read a record");
    return R;
}

// ---- SQLite ----

void Ok(int Rc, sqlite3* Db, int Expected = SQLITE_OK) {
    if (Rc != Expected) Fail(std::string("SQLite: ") + (Db ? sqlite3_errmsg(Db) : sqlite3_errstr(Rc)));
}

struct TSqliteRun {
    double Insert = 0, Find = 0;
};

TSqliteRun RunSqlite(const std::vector<std::int64_t>& Keys, const std::vector<std::uint32_t>& Order) {
    sqlite3* Db = nullptr;
    sqlite3_stmt* Insert = nullptr;
    sqlite3_stmt* Select = nullptr;
    struct TClose {
        sqlite3*& Db;
        sqlite3_stmt*& A;
        sqlite3_stmt*& B;
        ~TClose() {
            sqlite3_finalize(A);
            sqlite3_finalize(B);
            sqlite3_close(Db);
        }
    } Close{Db, Insert, Select};
    Ok(sqlite3_open(":memory:", &Db), Db);
    Ok(sqlite3_exec(Db, "CREATE TABLE t(k INTEGER); CREATE INDEX i ON t(k)", nullptr, nullptr, nullptr), Db);
    Ok(sqlite3_prepare_v2(Db, "INSERT INTO t(k) VALUES(?)", -1, &Insert, nullptr), Db);
    Ok(sqlite3_prepare_v2(Db, "SELECT rowid FROM t WHERE k = ?", -1, &Select, nullptr), Db);
    TSqliteRun R;
    R.Insert = bench::TimeOnce([&] {
        Ok(sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr), Db);
        for (const std::int64_t K : Keys) {
            Ok(sqlite3_bind_int64(Insert, 1, K), Db);
            Ok(sqlite3_step(Insert), Db, SQLITE_DONE);
            Ok(sqlite3_reset(Insert), Db);
        }
        Ok(sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr), Db);
    });
    R.Find = bench::TimeOnce([&] {
        for (const std::uint32_t I : Order) {
            Ok(sqlite3_bind_int64(Select, 1, Keys[I]), Db);
            Ok(sqlite3_step(Select), Db, SQLITE_ROW);
            if (sqlite3_column_int64(Select, 0) != std::int64_t(I) + 1) Fail("SQLite found the wrong row");
            Ok(sqlite3_reset(Select), Db);
        }
    });
    return R;
}

// ---- the report ----

// N distinct keys spread over the whole signed range (an odd multiplier and an xor-shift finaliser are
// bijections of 64-bit integers), and a shuffled order of their numbers for the lookups.
std::vector<std::int64_t> MakeKeys(std::int32_t N) {
    std::vector<std::int64_t> Keys(static_cast<std::size_t>(N));
    for (std::int32_t I = 0; I < N; ++I) {
        std::uint64_t X = std::uint64_t(I) * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
        X = (X ^ (X >> 30)) * 0xBF58476D1CE4E5B9ull;
        X = (X ^ (X >> 27)) * 0x94D049BB133111EBull;
        Keys[std::size_t(I)] = std::int64_t(X ^ (X >> 31));
    }
    return Keys;
}

std::vector<std::uint32_t> MakeOrder(std::int32_t N) {
    std::vector<std::uint32_t> Order(static_cast<std::size_t>(N));
    for (std::int32_t I = 0; I < N; ++I) Order[std::size_t(I)] = std::uint32_t(I);
    std::mt19937_64 Rng(20240611);
    for (std::size_t I = Order.size(); I > 1; --I) std::swap(Order[I - 1], Order[std::size_t(Rng() % I)]);
    return Order;
}

std::int32_t KeyCount(int Argc, char** Argv) {
    const char* Text = Argc > 1 ? Argv[1] : std::getenv("KVR_BENCH_BTREE_KEYS");
    if (!Text) return 1000000;
    char* End = nullptr;
    const long long N = std::strtoll(Text, &End, 10);
    return End != Text && *End == 0 && N >= 1 && N <= 50000000 ? std::int32_t(N) : -1;
}

void PrintLine(const char* Name, double Engine, double Sqlite, std::int32_t N) {
    std::printf("%-26s %12.1f %12.1f %10.2f\n", Name, Engine * 1e9 / N, Sqlite * 1e9 / N, Engine / Sqlite);
}

void PrintProfile(const char* Name, std::int64_t Lends, std::int64_t Compares, std::int32_t N) {
    std::printf("%-26s %12.2f %12.2f\n", Name, double(Lends) / N, double(Compares) / N);
}

}  // namespace

int main(int Argc, char** Argv) {
    const std::int32_t N = KeyCount(Argc, Argv);
    if (N < 1) {
        std::fprintf(stderr, "usage: %s [key count, 1 to 50000000] (or KVR_BENCH_BTREE_KEYS)\n", Argv[0]);
        return 2;
    }
    try {
        const std::vector<std::int64_t> Keys = MakeKeys(N);
        const std::vector<std::uint32_t> Order = MakeOrder(N);
        TEngineRun Best;
        TSqliteRun BestSqlite;
        for (int Run = 0; Run < Runs; ++Run) {
            const TEngineRun E = RunEngine<TKVRRecordKeyRef>(Keys, Order, false);
            const TSqliteRun S = RunSqlite(Keys, Order);
            if (Run == 0) {
                Best = E;
                BestSqlite = S;
                continue;
            }
            Best.Insert = std::min(Best.Insert, E.Insert);
            Best.FindExact = std::min(Best.FindExact, E.FindExact);
            Best.FindEqual = std::min(Best.FindEqual, E.FindEqual);
            BestSqlite.Insert = std::min(BestSqlite.Insert, S.Insert);
            BestSqlite.Find = std::min(BestSqlite.Find, S.Find);
        }
        const TEngineRun Profile = RunEngine<TCountingKeyRef>(Keys, Order, true);

        std::printf("%d random 8-byte keys, best of %d runs; %d-byte pages, all in memory\n", N, Runs, BTreePageSize);
        std::printf("engine: one B-tree (a LARGEINT table-index key, record id = insertion number), one session;"
                    " the inserts' changes applied once, after the last insert\n");
        std::printf("SQLite %s: in-memory database, t(k INTEGER) with an index on k; inserts in one transaction,"
                    " prepared statements\n\n",
                    sqlite3_libversion());
        std::printf("%-26s %12s %12s %10s\n", "workload", "engine ns/op", "SQLite ns/op", "ratio");
        PrintLine("insert", Best.Insert, BestSqlite.Insert, N);
        PrintLine("lookup FindExact", Best.FindExact, BestSqlite.Find, N);
        PrintLine("lookup Find(soEqual)", Best.FindEqual, BestSqlite.Find, N);

        std::printf("\nprofile (per operation; the tree: %d pages, %d levels; its integrity checked)\n",
                    Profile.Pages, Profile.Depth);
        std::printf("%-26s %12s %12s\n", "operation", "page lends", "comparisons");
        PrintProfile("insert", Profile.InsertLends, Profile.InsertCompares, N);
        PrintProfile("lookup FindExact", Profile.FindExactLends, Profile.FindExactCompares, N);
        PrintProfile("lookup Find(soEqual)", Profile.FindEqualLends, Profile.FindEqualCompares, N);
    } catch (const std::exception& E) {  // EKVRException included
        std::fprintf(stderr, "%s\n", E.what());
        return 1;
    }
    return 0;
}
