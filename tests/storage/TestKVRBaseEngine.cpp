// Contract tests of the engine-neutral table and database layer, driven through the small engine of
// BaseEngineTestSupport.h: the record fetch in storage and index order, the reentrant database lock,
// atomic writes outside and inside a transaction, the DDL bookkeeping, the database's sessions and table
// objects, and the BLOB data header against bytes packed outside the engine (tests/data/baseengine).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <iterator>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBaseEngine.h"
#include "tests/storage/BaseEngineTestSupport.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using namespace baseenginetest;
using disktest::CodeOf;
using Images = std::map<std::int32_t, std::vector<std::uint8_t>>;

// ---- the test world ----------------------------------------------------------------------------------------

TKVRFieldDef& AddField(TKVRFieldDefs& Defs, std::string_view Name, TKVRDataType Type, std::int32_t Size = 0) {
    // Returns the new definition by reference so a caller can go on to set its ObjectID or
    // AutoincInitialValue, as the DDL tests below do.
    TKVRFieldDef& F = Defs.AddFieldDef();
    F.SetName(Name);
    F.SetFieldType(Type, Size);
    return F;
}

// The column count is set first, and then position c takes the field name Columns[c]. The names
// are passed through exactly as written, so a caller can refer to a field in another case.
TKVRIndexDef& AddIndex(TKVRIndexDefs& Defs, std::string_view Name, const std::vector<std::string>& Columns) {
    TKVRIndexDef& I = Defs.AddIndexDef();
    I.SetName(Name);
    I.SetColumnCount(std::int32_t(Columns.size()));
    for (std::size_t c = 0; c < Columns.size(); ++c) I.GetColumn(std::int32_t(c)).SetFieldName(Columns[c]);
    return I;
}

// A database with one connected session and tables of the test engine; the cursors it opens close before
// the tables go.
struct TWorld {
    // The world's only session. ConnectSession gives it the session ID 0, which is why the write
    // tests commit and roll back session 0.
    cursortest::TStubSession Session;
    TTestDatabaseData Db;
    // Members are destroyed in reverse order of declaration, so these cursors go before Db and the
    // tables it holds.
    std::vector<std::unique_ptr<TTestCursor>> Cursors;

    TWorld() { Db.ConnectSession(Session); }

    // A table "T" of ID and KEY (INTEGER both) with the index IDX_KEY on column "key" (another case).
    TTestTableData& MakeTable(std::string_view Name = "T") {
        TKVRFieldDefs Fields;
        AddField(Fields, "ID", dtInteger);
        AddField(Fields, "KEY", dtInteger);
        TKVRIndexDefs Indexes;
        AddIndex(Indexes, "IDX_KEY", {"key"});
        return MakeTable(Name, Fields, Indexes, TKVRConstraintDefs());
    }
    TTestTableData& MakeTable(std::string_view Name, const TKVRFieldDefs& Fields, const TKVRIndexDefs& Indexes,
                              const TKVRConstraintDefs& Constraints) {
        // Creator serves only to name the table for GetTableData and CreateTable. The static_cast
        // relies on the test database making TTestTableData objects.
        TTestCursor Creator(Name, &Session);
        auto& Table = static_cast<TTestTableData&>(Db.GetTableData(Creator));
        Table.CreateTable(Creator, Fields, Indexes, Constraints);
        return Table;
    }
    TTestCursor& Open(TKVRTableData& Table) {
        // Each cursor sits behind a unique_ptr, so the reference returned stays valid when later
        // pushes reallocate the vector.
        Cursors.push_back(std::make_unique<TTestCursor>(Table.TableName, &Session));
        Cursors.back()->Open(Table);
        return *Cursors.back();
    }
    TKVRRecordID Insert(TTestTableData& Table, TTestCursor& C, std::int32_t Id, std::int32_t Key) {
        C.SetIntField("ID", Id);
        C.SetIntField("KEY", Key);
        EXPECT_TRUE(Table.InsertRecord(C));
        // InsertRecord leaves the new record's ID in the cursor, and that is what is returned. A
        // failed insert is reported by the EXPECT above it, not by the return value.
        return C.RecordID;
    }
};

// The IDs of the records a walk from BOF (Next) or EOF (Prior) meets, through the cursor's order.
std::vector<std::int32_t> Walk(TKVRTableData& Table, TTestCursor& C, TKVRGetRecordMode Mode) {
    // A walk by Next starts from BOF and a walk by Prior starts from EOF, with only that one flag
    // set.
    C.BOF = Mode == grmNext;
    C.EOF_ = Mode == grmPrior;
    // The loop also stops at 100 IDs, so a GetRecord that kept answering grrOK cannot hang the
    // test. The tables walked here hold at most four records.
    std::vector<std::int32_t> Ids;
    while (Table.GetRecord(C, Mode) == grrOK && Ids.size() < 100) Ids.push_back(C.IntField("ID"));
    return Ids;
}

// ---- record fetch ------------------------------------------------------------------------------------------

// Records A..D = IDs 1..4 with keys 30, 10, 20, 10: storage order A B C D, key order B D C A (B and D tie
// on the key and go by record ID).
enum TStart : std::uint8_t { AtBOF, AtEOF, AtA, AtB, AtC, AtD };

struct TFetchWorld : TWorld {
    // Members are initialised in declaration order: the table first, then the two cursors on it,
    // then IDs filled by the constructor. IndexID reads the table's first index definition,
    // IDX_KEY.
    TTestTableData& Table = MakeTable();
    TTestCursor& Cursor = Open(Table);
    TTestCursor& Other = Open(Table);
    std::vector<TKVRRecordID> IDs;
    std::int32_t IndexID = Table.IndexManager->IndexDefs.GetIndexDef(0).ObjectID;

    TFetchWorld() {
        // IDs[i] is the record ID of the record whose ID field is i + 1. For example, IDs[2] is C,
        // with ID 3 and key 20.
        for (auto [Id, Key] : {std::pair{1, 30}, {2, 10}, {3, 20}, {4, 10}}) IDs.push_back(Insert(Table, Cursor, Id, Key));
    }

    // Places C at Start: at a record with that record in its buffer, or at BOF / EOF.
    void Place(TTestCursor& C, TStart Start, bool ByIndex) {
        // The index is cleared before the grmCurrent read so that the read goes by record ID in
        // storage. Only afterwards is the wanted order set. BOF and EOF starts keep IDs[0] as a
        // defined record ID.
        C.IndexID = -1;
        C.BOF = Start == AtBOF;
        C.EOF_ = Start == AtEOF;
        C.RecordID = IDs[0];
        if (Start >= AtA) {
            C.RecordID = IDs[Start - AtA];
            // For AtC, Start - AtA is 2, so the cursor takes IDs[2] and its buffer is loaded with
            // C's fields.
            ASSERT_EQ(Table.GetRecord(C, grmCurrent), grrOK);
        }
        C.IndexID = ByIndex ? IndexID : -1;
    }
};

struct TFetchCase {
    const char* Name;
    bool ByIndex;
    TStart Start;
    TKVRGetRecordMode Mode;
    TKVRGetRecordResult Result;
    std::int32_t Id;  // the record found (grrOK)
};

// Traced through the key order B D C A: next from D is C (ID 3), prior from C is D (ID 4), and
// prior from D crosses the tie back to B (ID 2). Prior from EOF in key order ends at A (ID 1).
const TFetchCase FetchCases[] = {
    {"storage next from BOF", false, AtBOF, grmNext, grrOK, 1},
    {"storage next from A", false, AtA, grmNext, grrOK, 2},
    {"storage next from the last", false, AtD, grmNext, grrEOF, 0},
    {"storage next from EOF", false, AtEOF, grmNext, grrEOF, 0},
    {"storage prior from EOF", false, AtEOF, grmPrior, grrOK, 4},
    {"storage prior from C", false, AtC, grmPrior, grrOK, 2},
    {"storage prior from the first", false, AtA, grmPrior, grrBOF, 0},
    {"storage prior from BOF", false, AtBOF, grmPrior, grrBOF, 0},
    {"storage current", false, AtC, grmCurrent, grrOK, 3},
    {"current with an index re-reads by record ID", true, AtC, grmCurrent, grrOK, 3},
    {"index next from BOF", true, AtBOF, grmNext, grrOK, 2},
    {"index next across a key tie", true, AtB, grmNext, grrOK, 4},
    {"index next from D", true, AtD, grmNext, grrOK, 3},
    {"index next from the last key", true, AtA, grmNext, grrEOF, 0},
    {"index prior from EOF", true, AtEOF, grmPrior, grrOK, 1},
    {"index prior from C", true, AtC, grmPrior, grrOK, 4},
    {"index prior across a key tie", true, AtD, grmPrior, grrOK, 2},
    {"index prior from the first key", true, AtB, grmPrior, grrBOF, 0},
};

TEST(BaseEngineFetch, EveryModeThroughFetchRecordAndTableGetRecord) {
    TFetchWorld W;
    TTestIndex& Index = W.Table.Index(0);
    // These arrays are indexed by the result's enum value and give the BOF and EOF flags expected
    // for each result. No entry expects both flags at once.
    const std::uint8_t WantBOF[] = {0, 1, 0, 0}, WantEOF[] = {0, 0, 1, 0};  // by result
    for (const TFetchCase& C : FetchCases) {
        SCOPED_TRACE(C.Name);
        // A grmCurrent fetch re-reads by record ID even when an index is set, so only the Next and
        // Prior moves through an index reach the index's GetRecord.
        const bool IndexMove = C.ByIndex && C.Mode != grmCurrent;

        // The request as FetchRecord serves it.
        W.Place(W.Cursor, C.Start, C.ByIndex);
        TKVRNavigationRequest R;
        R.Mode = C.Mode;
        R.IndexID = W.Cursor.IndexID;
        R.RecordID = W.Cursor.RecordID;
        // The request shares the cursor's buffer, so the fetched fields land in W.Cursor and can
        // be read back with IntField.
        R.RecordBuffer = W.Cursor.CurrentRecord;
        R.BOF = W.Cursor.BOF;
        R.EOF_ = W.Cursor.EOF_;
        // A local cache is passed so that the test can see the very same pointer reach the index.
        TKVRIndexPositionCache Cache;
        int Calls = Index.GetRecordCalls;
        W.Table.FetchRecord(0, R, &Cache);
        EXPECT_EQ(R.Result, C.Result);
        EXPECT_EQ(R.BOF, WantBOF[C.Result]);
        EXPECT_EQ(R.EOF_, WantEOF[C.Result]);
        if (C.Result == grrOK) {
            EXPECT_EQ(R.RecordID, W.IDs[std::size_t(C.Id - 1)]);
            EXPECT_EQ(W.Cursor.IntField("ID"), C.Id);
        }
        // Each index move makes exactly one call to the index's GetRecord. Moves in storage order
        // and re-reads make none.
        EXPECT_EQ(Index.GetRecordCalls - Calls, IndexMove ? 1 : 0);
        if (IndexMove) {
            EXPECT_EQ(Index.LastCache, &Cache);
            // The index is handed the record manager's change counter as it stands at the time of
            // the fetch.
            EXPECT_EQ(Index.LastChangeCounter, W.Table.RecordManager->ChangeCounter);
        }

        // The same move of a cursor: its position and flags follow the result; BOF / EOF keep the record ID.
        W.Place(W.Cursor, C.Start, C.ByIndex);
        const TKVRRecordID Before = W.Cursor.RecordID;
        Calls = Index.GetRecordCalls;
        EXPECT_EQ(W.Table.GetRecord(W.Cursor, C.Mode), C.Result);
        EXPECT_EQ(W.Cursor.BOF, WantBOF[C.Result]);
        EXPECT_EQ(W.Cursor.EOF_, WantEOF[C.Result]);
        // On grrBOF or grrEOF the cursor keeps the record ID it had, and only its flags change.
        EXPECT_EQ(W.Cursor.RecordID, C.Result == grrOK ? W.IDs[std::size_t(C.Id - 1)] : Before);
        if (C.Result == grrOK) {
            EXPECT_EQ(W.Cursor.IntField("ID"), C.Id);
        }
        EXPECT_EQ(Index.GetRecordCalls - Calls, IndexMove ? 1 : 0);
        if (IndexMove) {
            // Through a cursor, the index is given the cursor's own PositionCache, not a separate
            // one.
            EXPECT_EQ(Index.LastCache, &W.Cursor.PositionCache);
        }
        // GetRecord takes the database lock and always gives it back before returning.
        EXPECT_EQ(W.Db.GetLock().HeldByCurrentThread(), 0);
    }
}

TEST(BaseEngineFetch, WholeWalksInStorageAndKeyOrder) {
    TFetchWorld W;
    using V = std::vector<std::int32_t>;
    // In storage order, Next and Prior meet the records in insertion order and its reverse.
    EXPECT_EQ(Walk(W.Table, W.Cursor, grmNext), (V{1, 2, 3, 4}));
    EXPECT_EQ(Walk(W.Table, W.Cursor, grmPrior), (V{4, 3, 2, 1}));
    W.Cursor.IndexID = W.IndexID;
    // In key order the ties B (ID 2) and D (ID 4) on key 10 come first, by record ID, then C on
    // key 20, then A on key 30.
    EXPECT_EQ(Walk(W.Table, W.Cursor, grmNext), (V{2, 4, 3, 1}));
    EXPECT_EQ(Walk(W.Table, W.Cursor, grmPrior), (V{1, 3, 4, 2}));

    TWorld Empty;
    TTestTableData& T = Empty.MakeTable();
    TTestCursor& C = Empty.Open(T);
    // A walk over an empty table still leaves the flag it ran into: EOF after Next, then BOF after
    // Prior.
    EXPECT_EQ(Walk(T, C, grmNext), V{});
    EXPECT_EQ(C.EOF_, 1);
    EXPECT_EQ(Walk(T, C, grmPrior), V{});
    EXPECT_EQ(C.BOF, 1);
}

// The cursor stands on a record that another cursor deletes; then it moves.
struct TGoneCase {
    const char* Name;
    bool ByIndex;
    TStart Start;
    TKVRGetRecordMode Mode;
    TKVRGetRecordResult Result;
    std::int32_t Id;
    // The number of nearest-key lookups the index is expected to have made.
    int NearestCalls;
};

// With the standing record deleted, an index move resumes from its old key. Next from C's key 20
// finds A (key 30, ID 1), and prior finds D, the later of the key-10 tie (ID 4). With B deleted,
// next goes on to D, which holds the same key and a greater record ID.
const TGoneCase GoneCases[] = {
    {"storage re-read fails", false, AtC, grmCurrent, grrFailed, 0, 0},
    {"re-read with an index fails by record ID", true, AtC, grmCurrent, grrFailed, 0, 0},
    {"index next goes on from the key 20", true, AtC, grmNext, grrOK, 1, 1},
    {"index prior goes back from the key 20", true, AtC, grmPrior, grrOK, 4, 1},
    {"index next from inside a key tie", true, AtB, grmNext, grrOK, 4, 1},
    {"index next from the second of a tie", true, AtD, grmNext, grrOK, 3, 1},
    {"index prior from the first key", true, AtB, grmPrior, grrBOF, 0, 1},
    {"index next from the last key", true, AtA, grmNext, grrEOF, 0, 1},
};

TEST(BaseEngineFetch, ARecordDeletedByAnotherCursor) {
    for (const TGoneCase& C : GoneCases) {
        SCOPED_TRACE(C.Name);
        // Each case gets a fresh world, because the deletion changes the table.
        TFetchWorld W;
        TTestIndex& Index = W.Table.Index(0);
        W.Place(W.Cursor, C.Start, C.ByIndex);
        // Other removes the very record that Cursor stands on, while Cursor's buffer still holds
        // that record.
        W.Other.RecordID = W.Cursor.RecordID;
        ASSERT_TRUE(W.Table.DeleteRecord(W.Other));

        const TKVRRecordID Before = W.Cursor.RecordID;
        const int Calls = Index.GetRecordCalls;
        EXPECT_EQ(W.Table.GetRecord(W.Cursor, C.Mode), C.Result);
        EXPECT_EQ(Index.NearestCalls, C.NearestCalls);
        // A move from a deleted record goes through one nearest-key lookup instead of the index's
        // GetRecord. Storage moves and re-reads use neither.
        EXPECT_EQ(Index.GetRecordCalls, Calls);
        if (C.Result == grrOK) {
            EXPECT_EQ(W.Cursor.RecordID, W.IDs[std::size_t(C.Id - 1)]);
            EXPECT_EQ(W.Cursor.IntField("ID"), C.Id);
        } else {
            // When the move does not find a record, the cursor keeps the ID of the deleted record.
            EXPECT_EQ(W.Cursor.RecordID, Before);
        }
        // A failed re-read sets neither BOF nor EOF.
        if (C.Result == grrFailed) {
            EXPECT_EQ(W.Cursor.BOF, 0);
            EXPECT_EQ(W.Cursor.EOF_, 0);
        }
    }
}

struct TFetchErrorCase {
    const char* Name;
    std::function<void(TFetchWorld&, TKVRNavigationRequest&)> Arrange;
    // The error code expected from CodeOf. A code of 0 means that the call completes without
    // raising.
    std::int32_t Code;
};

TEST(BaseEngineFetch, RefusedRequests) {
    // The checks come in a fixed order: with both managers gone, the missing record manager is the
    // one reported. A defined index that is not open is opened rather than refused. An unknown
    // index ID does not matter to a grmCurrent re-read, because that re-read goes by record ID.
    const TFetchErrorCase Cases[] = {
        {"no record manager", [](TFetchWorld& W, TKVRNavigationRequest&) { W.Table.RecordManager.reset(); },
         errFetchNoRecordManager},
        {"no index manager", [](TFetchWorld& W, TKVRNavigationRequest&) { W.Table.IndexManager.reset(); },
         errFetchNoIndexManager},
        {"neither manager: the record manager is named",
         [](TFetchWorld& W, TKVRNavigationRequest&) {
             W.Table.RecordManager.reset();
             W.Table.IndexManager.reset();
         },
         errFetchNoRecordManager},
        {"no record buffer", [](TFetchWorld&, TKVRNavigationRequest& R) { R.RecordBuffer = nullptr; },
         errFetchNoRecordBuffer},
        {"an index that does not exist", [](TFetchWorld&, TKVRNavigationRequest& R) { R.IndexID = 9999; },
         errIndexNotFound},
        {"a defined index that is not open is opened",
         [](TFetchWorld& W, TKVRNavigationRequest& R) {
             R.IndexID = W.IndexID;
             W.Table.IndexManager->Indexes.clear();
         },
         0},
        {"an unknown index is not consulted for a re-read",
         [](TFetchWorld&, TKVRNavigationRequest& R) {
             R.IndexID = 9999;
             R.Mode = grmCurrent;
         },
         0},
    };
    for (const TFetchErrorCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // Each case runs twice, once straight through FetchRecord and once through a cursor's
        // GetRecord. Both runs use a fresh world, because Arrange may reset a manager.
        for (const bool ThroughCursor : {false, true}) {
            TFetchWorld W;
            // The start is B in storage order, so the plain grmNext of an untouched request would
            // find C.
            W.Place(W.Cursor, AtB, false);
            TKVRNavigationRequest R;
            R.Mode = grmNext;
            R.RecordID = W.Cursor.RecordID;
            R.RecordBuffer = W.Cursor.CurrentRecord;
            C.Arrange(W, R);
            std::string Message;
            if (ThroughCursor) {
                // The cursor gets the request's buffer and index, which may be null or unknown.
                // Its own buffer is put back afterwards, so the world's cursor is never left
                // pointing at a null buffer.
                std::uint8_t* Buffer = W.Cursor.CurrentRecord;
                W.Cursor.CurrentRecord = R.RecordBuffer;
                W.Cursor.IndexID = R.IndexID;
                EXPECT_EQ(CodeOf([&] { W.Table.GetRecord(W.Cursor, R.Mode); }, &Message), C.Code);
                W.Cursor.CurrentRecord = Buffer;
                // The lock the fetch took is given back also when it raises.
                EXPECT_EQ(W.Db.GetLock().HeldByCurrentThread(), 0);
            } else {
                // FetchRecord is called here without a position cache.
                EXPECT_EQ(CodeOf([&] { W.Table.FetchRecord(0, R, nullptr); }, &Message), C.Code);
            }
        }
    }
}

// ---- the database lock ---------------------------------------------------------------------------------------

TEST(BaseEngineLock, RecursionDepthAndUnlockOfALockNotHeld) {
    // The lock counts how often its holder has taken it. Unlock by a thread that holds nothing
    // leaves the count at 0.
    TKVRDatabaseLock L;
    L.Unlock();  // held by nobody: nothing happens
    EXPECT_EQ(L.HeldByCurrentThread(), 0);
    L.Lock();
    L.Lock();
    // TryLock by the holder succeeds and adds a level, just as Lock does, so the depth reaches 3.
    EXPECT_TRUE(L.TryLock());
    EXPECT_EQ(L.HeldByCurrentThread(), 3);

    // Another thread can neither take nor release it.
    std::thread([&] {
        EXPECT_EQ(L.HeldByCurrentThread(), 0);
        L.Unlock();
        EXPECT_EQ(L.ReleaseAll(), 0);
        EXPECT_FALSE(L.TryLock());
    }).join();
    EXPECT_EQ(L.HeldByCurrentThread(), 3);

    // Each Unlock drops one level: 3 becomes 2, then 1, then 0. The lock is free only after the
    // last of them.
    for (int Depth = 2; Depth >= 0; --Depth) {
        L.Unlock();
        EXPECT_EQ(L.HeldByCurrentThread(), Depth);
    }
    // A further Unlock at depth 0 changes nothing.
    L.Unlock();
    EXPECT_EQ(L.HeldByCurrentThread(), 0);
    // Once the depth is 0, another thread can take the lock.
    std::thread([&] {
        EXPECT_TRUE(L.TryLock());
        L.Unlock();
    }).join();
    {
        // The guard holds one level for its scope and gives it back when it leaves.
        TKVRDatabaseLockGuard G(L);
        EXPECT_EQ(L.HeldByCurrentThread(), 1);
    }
    EXPECT_EQ(L.HeldByCurrentThread(), 0);
}

TEST(BaseEngineLock, ReleaseLetsAnotherThreadInAndRestoresTheDepth) {
    TKVRDatabaseLock L;
    for (int i = 0; i < 3; ++i) L.Lock();
    // The promises fix the order of events: the main thread releases, the other thread locks, the
    // main thread tries and fails, and then the other thread leaves.
    std::promise<void> Released, OtherHolds, Tried;
    std::future<void> WhenReleased = Released.get_future(), WhenOtherHolds = OtherHolds.get_future(),
                      WhenTried = Tried.get_future();
    // OtherLeft is set before the other thread unlocks. Finding it true after the release object's
    // scope shows that taking the lock back waited for the other thread.
    std::atomic<bool> OtherLeft{false};
    std::thread Other([&] {
        WhenReleased.wait();
        L.Lock();
        EXPECT_EQ(L.HeldByCurrentThread(), 1);
        OtherHolds.set_value();
        WhenTried.wait();
        OtherLeft = true;
        L.Unlock();
    });
    {
        // The release object drops every level this thread holds, all three here, and remembers
        // how many it dropped.
        TKVRDatabaseLockRelease R(L);
        EXPECT_EQ(L.HeldByCurrentThread(), 0);
        Released.set_value();
        WhenOtherHolds.wait();
        EXPECT_FALSE(L.TryLock());  // the other thread holds it now
        Tried.set_value();
    }  // takes all three levels back, after the other thread left
    EXPECT_TRUE(OtherLeft);
    EXPECT_EQ(L.HeldByCurrentThread(), 3);
    Other.join();
    for (int i = 0; i < 3; ++i) L.Unlock();
    EXPECT_EQ(L.HeldByCurrentThread(), 0);

    // A release by a thread that holds nothing gives nothing back.
    { TKVRDatabaseLockRelease R(L); }
    EXPECT_EQ(L.HeldByCurrentThread(), 0);
}

TEST(BaseEngineLock, DatabaseAndTableLockAreOneLock) {
    TWorld W;
    TTestTableData& T = W.MakeTable();
    // The table's Lock and the database's Lock count on the same lock, so the depths add up: 1,
    // then 2.
    T.Lock();
    EXPECT_EQ(W.Db.GetLock().HeldByCurrentThread(), 1);
    W.Db.Lock();
    EXPECT_EQ(W.Db.GetLock().HeldByCurrentThread(), 2);
    std::thread([&] { EXPECT_FALSE(W.Db.GetLock().TryLock()); }).join();
    // Operations that lock inside the held lock come back to the same depth.
    EXPECT_TRUE(W.Db.TableExists("t"));
    EXPECT_EQ(W.Db.GetLock().HeldByCurrentThread(), 2);
    T.Unlock();
    W.Db.Unlock();
    EXPECT_EQ(W.Db.GetLock().HeldByCurrentThread(), 0);
}

// ---- write atomicity -----------------------------------------------------------------------------------------

enum TWrite : std::uint8_t { wInsert, wUpdate, wDelete };
// Indexed by TWrite, for the trace names.
const char* const WriteNames[] = {"insert", "update", "delete"};

// Table T holds A (ID 1, key 30) and B (ID 2, key 10), committed; a second table U is open too.
struct TWriteWorld : TWorld {
    TTestTableData& Table = MakeTable();
    // U is made and left untouched so that the tests can see a rollback reach a table other than
    // the one written.
    TTestTableData& Second = MakeTable("U");
    TTestCursor& Cursor = Open(Table);
    // Members are initialised in declaration order. With no transaction set, each of these inserts
    // commits at once.
    TKVRRecordID A = Insert(Table, Cursor, 1, 30);
    TKVRRecordID B = Insert(Table, Cursor, 2, 10);

    TFakePageStore& Store() { return Db.Store(); }
    // The page number of T's record directory in the store.
    std::int32_t DirectoryPageNo() { return Table.Records().DirectoryPageNo(); }

    // Insert ID 9 key 90, set B's key to 77, or delete B.
    bool Run(TWrite Op) {
        switch (Op) {
            case wInsert:
                Cursor.SetIntField("ID", 9);
                Cursor.SetIntField("KEY", 90);
                return Table.InsertRecord(Cursor);
            case wUpdate:
                Cursor.RecordID = B;
                // B is read into the buffer first, so the update writes B with only its key
                // changed.
                EXPECT_EQ(Table.GetRecord(Cursor, grmCurrent), grrOK);
                Cursor.SetIntField("KEY", 77);
                return Table.UpdateRecord(Cursor);
            case wDelete: Cursor.RecordID = B; return Table.DeleteRecord(Cursor);
        }
        // Reached only by a value outside the three writes.
        return false;
    }

    // ID -> KEY of every record, walking storage order through session 0.
    std::map<std::int32_t, std::int32_t> Contents() {
        std::map<std::int32_t, std::int32_t> M;
        // The cursor is placed at BOF in storage order, whatever it held before.
        Cursor.IndexID = -1;
        Cursor.BOF = 1;
        Cursor.EOF_ = 0;
        while (Table.GetRecord(Cursor, grmNext) == grrOK) M[Cursor.IntField("ID")] = Cursor.IntField("KEY");
        return M;
    }

    // The records the committed pages hold: ID -> KEY through the stored directory.
    std::map<std::int32_t, std::int32_t> Stored() {
        std::map<std::int32_t, std::int32_t> M;
        // The directory's data starts after the store's page header. Its first 32-bit
        // little-endian value is the number of records.
        const std::uint8_t* Dir = Store().Images.at(DirectoryPageNo()).data() + Store().HeaderSize();
        for (std::uint32_t i = 0; i < LoadLE32(Dir); ++i) {
            // Entry i is a little-endian page number at offset 8 + 4 * i of the directory. Each
            // such page holds, after its header, a record that IntField reads by field name.
            const std::uint8_t* Rec = Store().Images.at(std::int32_t(LoadLE32(Dir + 8 + 4 * i))).data() + Store().HeaderSize();
            M[Cursor.IntField("ID", Rec)] = Cursor.IntField("KEY", Rec);
        }
        return M;
    }

    // Whether every page committed in Before still holds its image there (but page Except).
    bool KeptPages(const Images& Before, std::int32_t Except = -1) {
        // Images.at raises if a page committed in Before is missing from the store. Except lets
        // the directory, which a commit rewrites, differ.
        return std::all_of(Before.begin(), Before.end(), [&](const auto& P) {
            return P.first == Except || Store().Images.at(P.first) == P.second;
        });
    }

    bool SessionClean() {
        const TKVRSessionPageSet* Set = Store().FindSession(0);
        // A session counts as clean when it has no pending page set, or an empty one, and no page
        // of the store is still lent out.
        return (!Set || Set->Empty()) && Store().LentPageCount() == 0;
    }
};

using TContents = std::map<std::int32_t, std::int32_t>;

TEST(BaseEngineWrites, AFailedWriteLeavesNoPageChangeForTheNextCommit) {
    for (const TWrite Op : {wInsert, wUpdate, wDelete}) {
        // K is the page change after which the injected fault fires: the first one or the second.
        for (const std::int32_t K : {1, 2}) {
            SCOPED_TRACE(std::string(WriteNames[Op]) + " failing after page change " + std::to_string(K));
            TWriteWorld W;
            const Images Before = W.Store().Images;
            const int Writes = W.Store().Writes;
            // A failed write must not count as a change, so the counter is checked against this
            // value afterwards.
            const std::int64_t Changes = W.Table.RecordManager->ChangeCounter;
            W.Table.Records().FailAfterChanges = K;
            // After the fault, no committed image, write count, record or count may differ from
            // before. That shows that every page the write had changed was dropped.
            EXPECT_EQ(CodeOf([&] { W.Run(Op); }), InjectedFaultCode);

            EXPECT_TRUE(W.Store().Images == Before);
            EXPECT_EQ(W.Store().Writes, Writes);
            EXPECT_TRUE(W.SessionClean());
            EXPECT_EQ(W.Contents(), (TContents{{1, 30}, {2, 10}}));
            EXPECT_EQ(W.Table.RecordManager->RecordCount, 2);
            EXPECT_EQ(W.Table.RecordManager->ChangeCounter, Changes);

            // The next insert's commit writes its own record page and the directory, nothing else.
            W.Store().WriteLog.clear();
            // The commit of this insert must write exactly its own record page and the directory.
            // Any page still held from the failed write would appear in the log too.
            const TKVRRecordID C = W.Insert(W.Table, W.Cursor, 3, 50);
            std::vector<std::int32_t> Written = W.Store().WriteLog;
            std::sort(Written.begin(), Written.end());
            std::vector<std::int32_t> Expected{C.PageNo, W.DirectoryPageNo()};
            std::sort(Expected.begin(), Expected.end());
            EXPECT_EQ(Written, Expected);
            EXPECT_TRUE(W.KeptPages(Before, W.DirectoryPageNo()));
            // Exactly one new page image appears, the new record's page, and every earlier page
            // except the directory keeps its image.
            EXPECT_EQ(W.Store().Images.size(), Before.size() + 1);
            EXPECT_EQ(W.Stored(), (TContents{{1, 30}, {2, 10}, {3, 50}}));
            EXPECT_EQ(W.Table.RecordManager->RecordCount, 3);
            EXPECT_TRUE(W.SessionClean());
        }
    }
}

TEST(BaseEngineWrites, AFailedWriteInsideATransactionUndoesOnlyItsOwnChanges) {
    // What the transaction shows after X (ID 5) before and Y (ID 6) after the failed write.
    const TContents Kept{{1, 30}, {2, 10}, {5, 55}, {6, 66}};
    // X (ID 5, key 55) is inserted before the failing write and Y (ID 6, key 66) after it. Only
    // the failed write's own page changes may vanish.
    for (const TWrite Op : {wInsert, wUpdate, wDelete}) {
        for (const std::int32_t K : {1, 2}) {
            for (const bool Commit : {true, false}) {
                SCOPED_TRACE(std::string(WriteNames[Op]) + " failing after page change " + std::to_string(K) +
                             (Commit ? ", committed" : ", rolled back"));
                TWriteWorld W;
                const Images Before = W.Store().Images;
                const int Writes = W.Store().Writes;
                W.Session.InTransaction = 1;
                const TKVRRecordID X = W.Insert(W.Table, W.Cursor, 5, 55);
                W.Table.Records().FailAfterChanges = K;
                EXPECT_EQ(CodeOf([&] { W.Run(Op); }), InjectedFaultCode);
                const TKVRRecordID Y = W.Insert(W.Table, W.Cursor, 6, 66);
                // Inside the transaction nothing reaches the store, so the write count stays where
                // it was.
                EXPECT_EQ(W.Store().Writes, Writes);  // the transaction keeps its changes
                EXPECT_EQ(W.Contents(), Kept);
                EXPECT_TRUE(W.KeptPages(Before));

                W.Store().WriteLog.clear();
                if (Commit) {
                    // A commit writes X's page, Y's page and the directory, and nothing from the
                    // failed write.
                    W.Db.CommitSession(0, false);
                    std::vector<std::int32_t> Written = W.Store().WriteLog;
                    std::sort(Written.begin(), Written.end());
                    std::vector<std::int32_t> Expected{X.PageNo, Y.PageNo, W.DirectoryPageNo()};
                    std::sort(Expected.begin(), Expected.end());
                    EXPECT_EQ(Written, Expected);
                    EXPECT_EQ(W.Stored(), Kept);
                    EXPECT_TRUE(W.KeptPages(Before, W.DirectoryPageNo()));
                    // The two new images are the pages of X and Y.
                    EXPECT_EQ(W.Store().Images.size(), Before.size() + 2);
                    EXPECT_TRUE(W.Table.RolledBackSessions.empty());
                } else {
                    // A rollback writes nothing, restores every image, and reaches both tables for
                    // session 0, U included. The table is then left with A and B.
                    W.Db.RollbackSession(0);
                    EXPECT_TRUE(W.Store().WriteLog.empty());
                    EXPECT_TRUE(W.Store().Images == Before);
                    EXPECT_EQ(W.Table.RolledBackSessions, std::vector<std::int32_t>{0});
                    EXPECT_EQ(W.Second.RolledBackSessions, std::vector<std::int32_t>{0});
                    EXPECT_EQ(W.Contents(), (TContents{{1, 30}, {2, 10}}));
                }
                // The transaction flag is cleared before SessionClean, so the final checks see the
                // session outside any transaction.
                W.Session.InTransaction = 0;
                EXPECT_TRUE(W.SessionClean());
                // In both outcomes the record manager's count matches the records the committed
                // pages hold: four after a commit and two after a rollback.
                EXPECT_EQ(W.Table.RecordManager->RecordCount, std::int64_t(W.Stored().size()));
            }
        }
    }
}

TEST(BaseEngineWrites, ARollbackReachesEveryTableWhenOneFails) {
    TWriteWorld W;
    W.Session.InTransaction = 1;
    W.Insert(W.Table, W.Cursor, 5, 55);
    // T's own rollback raises the injected fault. The rollback of the database must still reach U.
    W.Table.FailRollback = true;
    EXPECT_EQ(CodeOf([&] { W.Db.RollbackSession(0); }), InjectedFaultCode);
    EXPECT_EQ(W.Table.RolledBackSessions, std::vector<std::int32_t>{0});
    // U's rollback ran even though T's raised, and T's view is back to its two committed records.
    EXPECT_EQ(W.Second.RolledBackSessions, std::vector<std::int32_t>{0});
    EXPECT_EQ(W.Contents(), (TContents{{1, 30}, {2, 10}}));
    W.Session.InTransaction = 0;
}

TEST(BaseEngineWrites, TableApplyAndCancelLeaveATransactionsChangesAlone) {
    struct Case {
        bool Apply;
        bool InTransaction;
        bool Written;   // the change reached the store
        bool Pending;   // the change is still in the session's set
    } const Cases[] = {
        {true, false, true, false},
        {true, true, false, true},
        {false, false, false, false},
        {false, true, false, true},
    };
    // Outside a transaction, ApplyChanges writes the change and CancelChanges drops it. Inside
    // one, both leave the change pending in the session's set and the store untouched.
    for (const Case& C : Cases) {
        SCOPED_TRACE(std::string(C.Apply ? "apply" : "cancel") + (C.InTransaction ? " in a transaction" : ""));
        TWriteWorld W;
        const Images Before = W.Store().Images;
        {
            // The directory page is lent for session 0, marked dirty and changed at one byte. The
            // block ends the loan before the apply or cancel runs.
            TKVRLentPage Page(W.Store().GetPage(0, W.DirectoryPageNo(), false, ptAny));
            Page->SetDirty(true);
            Page->GetData()[4] ^= 0xFF;
        }
        if (C.Apply) W.Table.ApplyChanges(0, C.InTransaction);
        else W.Table.CancelChanges(0, C.InTransaction);
        EXPECT_EQ(W.Store().Images != Before, C.Written);
        EXPECT_EQ(!W.SessionClean(), C.Pending);
        // Whatever stayed pending is dropped, so no case leaves changes in the session.
        W.Store().CancelChanges(0);
    }
}

// ---- DDL bookkeeping -----------------------------------------------------------------------------------------

TEST(BaseEngineDDL, DeleteAndRenameRefusedWhileOpen) {
    TWorld W;
    TTestTableData& T = W.MakeTable("Orders");
    TTestCursor& C = W.Open(T);
    std::string Message;
    // With a cursor open on the table, deletion is refused, and the message names the table in
    // quotes.
    EXPECT_EQ(CodeOf([&] { T.DeleteTable(nullptr, false); }, &Message), errDeleteTableOpen);
    EXPECT_NE(Message.find("'Orders'"), std::string::npos) << Message;
    // A temporary table may be deleted while it is being closed through its own open cursor.
    EXPECT_EQ(CodeOf([&] { T.DeleteTable(&C, true); }), 0);  // a temporary table closing
    EXPECT_EQ(CodeOf([&] { T.RenameTable("Sales", &C); }, &Message), errRenameTableOpen);
    EXPECT_NE(Message.find("'Orders'"), std::string::npos) << Message;
    EXPECT_EQ(T.TableName, "Orders");

    C.Close();
    // Once the last cursor is closed, deletion and renaming go through.
    EXPECT_EQ(CodeOf([&] { T.DeleteTable(nullptr, false); }), 0);
    EXPECT_EQ(CodeOf([&] { T.RenameTable("Sales", nullptr); }), 0);
    EXPECT_EQ(T.TableName, "Sales");
    // After the rename, lookups by the new name succeed without regard to case, and the old name
    // no longer finds the table.
    EXPECT_TRUE(W.Db.TableExists("SALES"));
    EXPECT_FALSE(W.Db.TableExists("Orders"));
    TTestCursor Finder("sales", &W.Session);
    EXPECT_EQ(W.Db.FindTableData(Finder), &T);
}

// Every name the table's definitions hold for a field, by where it stands.
std::map<std::string, std::string> FieldReferences(const TKVRTableData& T) {
    // Each key names the place where a reference is held. Comparing whole maps therefore also
    // catches a reference that changed when it should not have.
    std::map<std::string, std::string> R;
    const TKVRFieldDefs& F = T.GetFieldDefs();
    for (std::int32_t i = 0; i < F.GetCount(); ++i) R["field " + std::to_string(i)] = F.GetFieldDef(i).GetName();
    const auto Columns = [&R](const std::string& Where, const TKVRIndexDef& I) {
        for (std::int32_t c = 0; c < I.GetColumnCount(); ++c)
            R[Where + I.GetName() + " column " + std::to_string(c)] = I.GetColumn(c).GetFieldName();
    };
    for (std::int32_t i = 0; i < T.IndexManager->IndexDefs.GetCount(); ++i) Columns("index ", T.IndexManager->IndexDefs.GetIndexDef(i));
    // The open index objects carry their own definitions, and these are checked separately from
    // the manager's definitions.
    for (const auto& I : T.IndexManager->Indexes) Columns("open ", I->GetIndexDef());
    const TKVRConstraintDefs& C = T.ConstraintManager->ConstraintDefs;
    for (std::int32_t i = 0; i < C.GetCount(); ++i) {
        const TKVRConstraintDef& D = C.GetConstraintDef(i);
        // Not-null and check constraints refer to their field through the target name. Every other
        // constraint is read through the unique type's column list, which the static_cast assumes
        // the primary key shares.
        if (D.GetConstraintType() == ctNotNull || D.GetConstraintType() == ctCheck) {
            R[D.GetName() + " target"] = D.GetTargetName();
            continue;
        }
        const auto& Cols = static_cast<const TKVRConstraintDefUnique&>(D).GetColumns();
        for (std::size_t c = 0; c < Cols.size(); ++c) R[D.GetName() + " column " + std::to_string(c)] = Cols[c].FieldName;
    }
    return R;
}

// Fields ID, KEY, NAME; indexes IDX_KEY ("key") and IDX_NAME_ID ("Name", "id"); constraints NN_NAME (not
// null on "name"), CK_KEY (check on "KEY"), UQ_KEY_ID (unique "key", "ID") and PK_ID (primary "Id").
TTestTableData& MakeReferencingTable(TWorld& W) {
    // Every reference is written in a different case from its field, so a rename must match names
    // without regard to case.
    TKVRFieldDefs Fields;
    AddField(Fields, "ID", dtInteger);
    AddField(Fields, "KEY", dtInteger);
    AddField(Fields, "NAME", dtString, 10);
    TKVRIndexDefs Indexes;
    AddIndex(Indexes, "IDX_KEY", {"key"});
    AddIndex(Indexes, "IDX_NAME_ID", {"Name", "id"});
    TKVRConstraintDefs Constraints;
    TKVRConstraintDefNotNull& NN = Constraints.AddNotNull();
    NN.SetName("NN_NAME");
    NN.SetTargetName("name");
    TKVRConstraintDefCheck& CK = Constraints.AddCheck();
    CK.SetName("CK_KEY");
    CK.SetTargetName("KEY");
    TKVRConstraintDefUnique& UQ = Constraints.AddUnique();
    UQ.SetName("UQ_KEY_ID");
    // The unique and primary constraints target index names. Their column lists, not their
    // targets, are what a field rename must follow.
    UQ.SetTargetName("IDX_KEY");
    UQ.AddColumn("key", 2);
    UQ.AddColumn("ID", 1);
    TKVRConstraintDefPrimary& PK = Constraints.AddPrimary();
    PK.SetName("PK_ID");
    PK.SetTargetName("IDX_NAME_ID");
    PK.AddColumn("Id", 1);
    return W.MakeTable("T", Fields, Indexes, Constraints);
}

TEST(BaseEngineDDL, RenameFieldRenamesEveryReference) {
    // A name of exactly KVRMaxPairNameLength characters is accepted. One more character raises
    // errNameTooLong.
    const std::string Longest(KVRMaxPairNameLength, 'L');
    struct Case {
        const char* Name;
        std::string OldName, NewName;
        std::int32_t Code;
        std::vector<std::string> Renamed;  // the references that take NewName
    } const Cases[] = {
        {"KEY everywhere", "KEY", "K2", 0,
         {"field 1", "index IDX_KEY column 0", "open IDX_KEY column 0", "CK_KEY target", "UQ_KEY_ID column 0"}},
        {"old name in another case", "key", "K2", 0,
         {"field 1", "index IDX_KEY column 0", "open IDX_KEY column 0", "CK_KEY target", "UQ_KEY_ID column 0"}},
        {"not-null target and an index's first column", "NAME", "TITLE", 0,
         {"field 2", "index IDX_NAME_ID column 0", "open IDX_NAME_ID column 0", "NN_NAME target"}},
        {"unique and primary-key columns", "ID", "RID", 0,
         {"field 0", "index IDX_NAME_ID column 1", "open IDX_NAME_ID column 1", "UQ_KEY_ID column 1",
          "PK_ID column 0"}},
        {"the longest name", "ID", Longest, 0,
         {"field 0", "index IDX_NAME_ID column 1", "open IDX_NAME_ID column 1", "UQ_KEY_ID column 1",
          "PK_ID column 0"}},
        {"no such field", "NOPE", "X", errRenameFieldNotFound, {}},
        {"the new name is another field's", "KEY", "name", errRenameFieldExists, {}},
        {"a change of case of its own name: the name exists", "KEY", "Key", errRenameFieldExists, {}},
        {"a name too long", "KEY", Longest + "L", errNameTooLong, {}},
    };
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TWorld W;
        TTestTableData& T = MakeReferencingTable(W);
        // A case that fails leaves Expected as it is, so a refused rename must leave every
        // reference untouched.
        std::map<std::string, std::string> Expected = FieldReferences(T);
        for (const std::string& Where : C.Renamed) {
            // The assertion guards against a place name in the table that FieldReferences never
            // produces.
            ASSERT_TRUE(Expected.count(Where)) << Where;
            Expected[Where] = C.NewName;
        }
        // Renaming KEY to "Key" is refused, because the new name matches an existing field, KEY
        // itself, without regard to case.
        EXPECT_EQ(CodeOf([&] { T.RenameField(C.OldName, C.NewName); }), C.Code);
        EXPECT_EQ(FieldReferences(T), Expected);
    }
}

TEST(BaseEngineDDL, ManagersTakeNewObjectIDsAndTheTableName) {
    TWorld W;
    // With LastObjectID at 40, the five new objects take 41 to 45. The IDs 500 and 7 the caller
    // put in are not kept.
    W.Db.LastObjectID = 40;
    TKVRFieldDefs Fields;
    AddField(Fields, "ID", dtInteger).ObjectID = 500;
    AddField(Fields, "KEY", dtInteger).ObjectID = 500;
    TKVRIndexDefs Indexes;
    AddIndex(Indexes, "IDX_KEY", {"KEY"}).ObjectID = 7;
    TKVRConstraintDefs Constraints;
    TKVRConstraintDefNotNull& NN = Constraints.AddNotNull();
    NN.SetName("NN_KEY");
    NN.SetTargetName("KEY");
    NN.SetTableName("ELSEWHERE");
    TKVRConstraintDefPrimary& PK = Constraints.AddPrimary();
    PK.SetName("PK_ID");
    PK.SetTargetName("idx_key");
    PK.AddColumn("ID", 500);
    // The managers work on copies: the copies take the new IDs and the table name "Orders", while
    // the caller's definitions keep 500, 7, "ELSEWHERE" and an empty table name.
    TTestTableData& T = W.MakeTable("Orders", Fields, Indexes, Constraints);

    // In the order the engine creates the managers: fields, indexes, constraints.
    std::vector<std::int32_t> IDs;
    // KEY's offset of 5 is 1 bitmap byte plus ID's 4-byte slot.
    for (std::int32_t i = 0; i < 2; ++i) IDs.push_back(T.GetFieldDefs().GetFieldDef(i).ObjectID);
    IDs.push_back(T.IndexManager->IndexDefs.GetIndexDef(0).ObjectID);
    for (std::int32_t i = 0; i < 2; ++i) IDs.push_back(T.ConstraintManager->ConstraintDefs.GetConstraintDef(i).ObjectID);
    EXPECT_EQ(IDs, (std::vector<std::int32_t>{41, 42, 43, 44, 45}));
    EXPECT_EQ(W.Db.LastObjectID, 45);
    for (std::int32_t i = 0; i < 2; ++i)
        EXPECT_EQ(T.ConstraintManager->ConstraintDefs.GetConstraintDef(i).GetTableName(), "Orders");
    // The caller's definitions stay as they were.
    EXPECT_EQ(Fields.GetFieldDef(1).ObjectID, 500);
    EXPECT_EQ(Indexes.GetIndexDef(0).ObjectID, 7);
    EXPECT_EQ(NN.GetTableName(), "ELSEWHERE");
    EXPECT_EQ(PK.GetTableName(), "");
    // The field manager laid the record out: bitmap byte, then two 4-byte slots.
    EXPECT_EQ(T.GetFieldDefs().GetFieldDef(1).MemoryOffset, 5);
}

TEST(BaseEngineDDL, RecordSizesOfTheCursor) {
    struct Case {
        const char* Name;
        std::int32_t Fields;  // INTEGER fields
        bool DesignMode;
        std::int32_t Code;
        std::int32_t D;      // memory record size
        std::int32_t First;  // first field offset
    } const Cases[] = {
        {"no fields", 0, false, errNoFieldsSpecified, 0, 0},
        {"no fields in design mode", 0, true, 0, 0, 0},
        {"two fields", 2, false, 0, 1 + 8, 1},
        {"nine fields: a two-byte bitmap", 9, false, 0, 2 + 36, 2},
        {"nine fields in design mode", 9, true, 0, 2 + 36, 2},
    };
    // D is the bitmap bytes plus 4 per INTEGER field. Two fields give 1 + 8 = 9, and nine fields
    // need two bitmap bytes, giving 2 + 36 = 38.
    for (const Case& C : Cases) {
        SCOPED_TRACE(C.Name);
        TWorld W;
        TKVRFieldDefs Fields;
        for (std::int32_t i = 0; i < C.Fields; ++i) AddField(Fields, "F" + std::to_string(i), dtInteger);
        TTestCursor Creator("T", &W.Session);
        // Only the field manager is created, without indexes or a page store, which is all the
        // size computations use.
        auto& T = static_cast<TTestTableData&>(W.Db.GetTableData(Creator));
        T.CreateFieldManager(Fields);
        TTestCursor Cursor("T", &W.Session);
        Cursor.DesignMode = C.DesignMode;
        // The value -5 shows whether a call that raises has left the cursor's sizes untouched.
        Cursor.FirstFieldOffset = -5;
        Cursor.RecordSize = -5;
        // Without fields, both calls raise errNoFieldsSpecified, except in design mode, where the
        // sizes come out as 0.
        EXPECT_EQ(CodeOf([&] { T.InitCursorRecordSizes(Cursor); }), C.Code);
        EXPECT_EQ(CodeOf([&] { T.GetRecordBufferSize(C.DesignMode); }), C.Code);
        if (C.Code != 0) {
            EXPECT_EQ(Cursor.FirstFieldOffset, -5);
            EXPECT_EQ(Cursor.RecordSize, -5);
            continue;
        }
        EXPECT_EQ(T.GetRecordBufferSize(C.DesignMode), C.D);
        EXPECT_EQ(Cursor.BookmarkOffset, C.D);
        // The other sizes follow D: the bookmark sits at D, the key buffer is D + 6, and the
        // record, buffer and calculated-field offsets are D + 7. For two fields that gives 9, 15
        // and 16.
        EXPECT_EQ(Cursor.KeyBufferSize, C.D + 6);
        EXPECT_EQ(Cursor.RecordSize, C.D + 7);
        EXPECT_EQ(Cursor.RecordBufferSize, C.D + 7);
        EXPECT_EQ(Cursor.CalcFieldsOffset, C.D + 7);
        EXPECT_EQ(Cursor.FirstFieldOffset, C.First);
    }
}

TEST(BaseEngineDDL, EmptyTableResetsCountersAndEmptiesEveryIndex) {
    TWorld W;
    TKVRFieldDefs Fields;
    AddField(Fields, "ID", dtInteger);
    AddField(Fields, "KEY", dtInteger);
    // Only the two autoinc fields have initial values. The counters start at these values and at 0
    // for the plain fields.
    AddField(Fields, "SEQ", dtAutoInc).AutoincInitialValue = 100;
    AddField(Fields, "SMALLSEQ", dtAutoIncSmallInt).AutoincInitialValue = -5;
    TKVRIndexDefs Indexes;
    AddIndex(Indexes, "IDX_KEY", {"KEY"});
    AddIndex(Indexes, "IDX_ID", {"ID"});
    TTestTableData& T = W.MakeTable("T", Fields, Indexes, TKVRConstraintDefs());
    EXPECT_EQ(T.FieldManager->AutoincCounters, (std::vector<std::int64_t>{0, 0, 100, -5}));
    TTestCursor& C = W.Open(T);
    for (auto [Id, Key] : {std::pair{1, 5}, {2, 6}}) W.Insert(T, C, Id, Key);

    const struct {
        TKVRCursor* Cursor;
        std::int32_t SessionID;
    } Callers[] = {{&C, 0}, {nullptr, KVRSystemSessionID}};
    // The object IDs of both indexes, in definition order, to compare against the emptying log.
    const std::int32_t KeyID = T.IndexManager->IndexDefs.GetIndexDef(0).ObjectID;
    const std::int32_t IdID = T.IndexManager->IndexDefs.GetIndexDef(1).ObjectID;
    for (const auto& Caller : Callers) {
        // The counters are set away from their start so that a reset shows.
        T.FieldManager->AutoincCounters = {7, 8, 150, 20};
        T.EmptyLog.Emptied.clear();
        // Each index is emptied in definition order, for the cursor's session, or for
        // KVRSystemSessionID when no cursor is given. The counters then go back to their start
        // values.
        T.EmptyTable(Caller.Cursor);
        EXPECT_EQ(T.FieldManager->AutoincCounters, (std::vector<std::int64_t>{0, 0, 100, -5}));
        // Each index in definition order, for the caller's session; reopened, each is empty.
        EXPECT_EQ(T.EmptyLog.Emptied,
                  (std::vector<std::pair<std::int32_t, std::int32_t>>{{KeyID, Caller.SessionID}, {IdID, Caller.SessionID}}));
        for (const std::int32_t ID : {KeyID, IdID})
            EXPECT_TRUE(static_cast<TTestIndex&>(T.IndexManager->GetIndexByID(ID)).Entries.empty());
    }

    // An emptying that fails keeps the counters: the records they number are still there.
    T.FieldManager->AutoincCounters = {7, 8, 150, 20};
    // The fault is injected at the second index, after the first one has already been emptied.
    T.EmptyLog.FailIndexID = IdID;
    // The counters keep 7, 8, 150 and 20, so they are reset only after every index has been
    // emptied.
    EXPECT_EQ(CodeOf([&] { T.EmptyTable(&C); }), InjectedFaultCode);
    EXPECT_EQ(T.FieldManager->AutoincCounters, (std::vector<std::int64_t>{7, 8, 150, 20}));
}

TEST(BaseEngineDDL, ATableWithoutItsStoreOrFieldsRaises) {
    TWorld W;
    TTestCursor Creator("T", &W.Session);
    TKVRTableData& T = W.Db.GetTableData(Creator);
    // CreateTable never ran, so there is no field manager. With the page manager removed as well,
    // each call raises for the manager it needs.
    T.PageManager = nullptr;
    EXPECT_EQ(CodeOf([&] { T.BeginWrite(&Creator); }), errTableNoPageManager);
    EXPECT_EQ(CodeOf([&] { T.GetRecordBufferSize(true); }), errTableNoFieldManager);
    EXPECT_EQ(CodeOf([&] { T.InitCursorRecordSizes(Creator); }), errTableNoFieldManager);
    EXPECT_EQ(CodeOf([&] { T.RenameField("A", "B"); }), errTableNoFieldManager);
}

// ---- the database object -------------------------------------------------------------------------------------

TEST(BaseEngineDatabase, SessionsAllGetIDZeroAndTheOwnerFreesTheObject) {
    // All the sessions of one database share the ID 0, whatever ID they had before.
    TTestDatabaseData Db("TEMP");
    cursortest::TStubSession S1, S2;
    S1.SessionID = 7;
    // With no session connected, the answer is already true.
    EXPECT_TRUE(Db.FreeIfNoSessions());
    Db.ConnectSession(S1);
    Db.ConnectSession(S2);
    // Connecting S1 a second time does not list it twice.
    Db.ConnectSession(S1);
    EXPECT_EQ(S1.SessionID, 0);
    EXPECT_EQ(S2.SessionID, 0);
    EXPECT_EQ(Db.GetSessions(), (std::vector<TKVRBaseSession*>{&S1, &S2}));
    EXPECT_FALSE(Db.FreeIfNoSessions());
    Db.DisconnectSession(S1);
    EXPECT_FALSE(Db.FreeIfNoSessions());
    Db.DisconnectSession(S2);
    // FreeIfNoSessions only answers true when the last session has gone. The stack object stays
    // usable afterwards, as the following checks show.
    EXPECT_TRUE(Db.FreeIfNoSessions());
    // Still whole after the answer (a freed object would fail under the address sanitizer here).
    EXPECT_EQ(Db.FileName, "TEMP");
    EXPECT_FALSE(Db.TableExists("T"));
    EXPECT_EQ(Db.GetLock().HeldByCurrentThread(), 0);
}

TEST(BaseEngineDatabase, TableObjectsFoundWithoutRegardToCaseAndMadeOnce) {
    TWorld W;
    TTestCursor Orders("Orders", &W.Session), Upper("ORDERS", &W.Session), Other("Orders2", &W.Session);
    // Names are matched without regard to case, so "ORDERS" finds the object made for "Orders",
    // and no second object is created.
    TKVRTableData& T = W.Db.GetTableData(Orders);
    EXPECT_EQ(W.Db.FindTableData(Upper), &T);
    EXPECT_EQ(&W.Db.GetTableData(Upper), &T);
    // TablesCreated counts the table objects the database has made.
    EXPECT_EQ(W.Db.TablesCreated, 1);
    TKVRTableData& T2 = W.Db.GetTableData(Other);
    EXPECT_NE(&T2, &T);
    EXPECT_EQ(W.Db.TablesCreated, 2);
    EXPECT_EQ(T.TableName, "Orders");

    struct {
        const char* Name;
        bool Exists;
    } const Names[] = {{"Orders", true}, {"oRdErS", true}, {"ORDERS2", true}, {"Order", false}, {"Orders ", false}, {"", false}};
    // Only whole names match: a prefix, a trailing space or an empty name finds nothing.
    for (const auto& N : Names) EXPECT_EQ(W.Db.TableExists(N.Name), N.Exists) << N.Name;
    // GetTableNames appends the names as they were given, after the entries already in the list.
    std::vector<std::string> List{"kept"};
    W.Db.GetTableNames(List);
    EXPECT_EQ(List, (std::vector<std::string>{"kept", "Orders", "Orders2"}));

    // A stray table object is not the database's to free; a listed one is freed and forgotten.
    {
        // Stray is not in the database's list, so FreeTableData leaves the list alone. The object
        // is destroyed at the end of this block.
        TTestTableData Stray(W.Db, "Orders");
        W.Db.FreeTableData(Stray);
        EXPECT_EQ(W.Db.GetTables().size(), 2u);
    }
    // Freeing a listed object removes it, and the next GetTableData for the name makes a new one,
    // the third object created.
    W.Db.FreeTableData(T);
    EXPECT_EQ(W.Db.TablesDestroyed, 1);
    EXPECT_FALSE(W.Db.TableExists("Orders"));
    EXPECT_TRUE(W.Db.TableExists("Orders2"));
    EXPECT_EQ(W.Db.FindTableData(Upper), nullptr);
    EXPECT_NE(&W.Db.GetTableData(Upper), &T2);
    EXPECT_EQ(W.Db.TablesCreated, 3);
}

TEST(BaseEngineDatabase, TwoThreadsOpeningOneTableShareOneObject) {
    TWorld W;
    TTestCursor First("Orders", &W.Session), Second("orders", &W.Session);
    // The latch releases both threads together, so their two lookups of the same name race.
    std::latch Start(2);
    TKVRTableData* Got[2] = {};
    std::thread Other([&] {
        Start.arrive_and_wait();
        Got[1] = &W.Db.GetTableData(Second);
    });
    Start.arrive_and_wait();
    Got[0] = &W.Db.GetTableData(First);
    Other.join();
    EXPECT_EQ(Got[0], Got[1]);
    // Only one object is created for the two names, which differ only in case.
    EXPECT_EQ(W.Db.TablesCreated, 1);
    EXPECT_EQ(W.Db.GetTables().size(), 1u);
}

TEST(BaseEngineDatabase, ChangeCounterWrapsWithoutDecreasing) {
    struct {
        std::int32_t From, To;
    } const Cases[] = {{0, 1}, {41, 42}, {INT32_MAX, INT32_MIN}, {-2, -1}, {-1, 0}};
    // Each case moves the counter by one as an unsigned 32-bit value. INT32_MAX goes to INT32_MIN,
    // and -1 goes to 0.
    TWriteWorld W;
    TKVRBaseRecordManager& M = *W.Table.RecordManager;
    for (const auto& C : Cases) {
        M.ChangeCounter = C.From;
        M.CountChange();
        EXPECT_EQ(M.ChangeCounter, C.To) << C.From;
        // The same step seen unsigned: for example, 0x7FFFFFFF + 1 is 0x80000000, so the counter
        // never goes back below its last value.
        EXPECT_EQ(std::uint32_t(M.ChangeCounter), std::uint32_t(C.From) + 1u);
    }
    // Every write of the engine counts once.
    M.ChangeCounter = 2;
    // One update, one insert and one delete add exactly 3, taking the counter from 2 to 5.
    W.Run(wUpdate);
    W.Run(wInsert);
    W.Run(wDelete);
    EXPECT_EQ(M.ChangeCounter, 5);
}

// ---- BLOB data header ------------------------------------------------------------------------------------------

TEST(BaseEngineBlobHeader, LoadAndStoreAgainstStructPack) {
    // Each case lists BlockCount, UncompressedSize and StoredDataSize, in the order the checks
    // below read them.
    const TKVRBlobDataHeader Cases[] = {
        {0, 0, 0},
        {1, 100, 37},
        {3, 300000, 123456},
        {0, 0, 1},
        {0x01020304, 0x0102030405060708LL, 0x1112131415161718LL},
        {INT32_MAX, INT64_MAX, INT64_MAX},
        {INT32_MIN, INT64_MIN, -1},
    };
    // The file holds one packed header of StoredSize bytes per case, in the order of Cases.
    const std::string Bytes = disktest::ReadAll(std::string(KVR_TEST_DATA_DIR) + "/baseengine/blob_headers.bin");
    // A file of any other size fails here, before any header is read.
    ASSERT_EQ(Bytes.size(), std::size(Cases) * TKVRBlobDataHeader::StoredSize);
    for (std::size_t i = 0; i < std::size(Cases); ++i) {
        SCOPED_TRACE(i);
        const TKVRBlobDataHeader& Want = Cases[i];
        const auto* Packed = reinterpret_cast<const std::uint8_t*>(Bytes.data()) + i * TKVRBlobDataHeader::StoredSize;
        const TKVRBlobDataHeader Got = TKVRBlobDataHeader::Load(Packed);
        EXPECT_EQ(Got.BlockCount, Want.BlockCount);
        EXPECT_EQ(Got.UncompressedSize, Want.UncompressedSize);
        EXPECT_EQ(Got.StoredDataSize, Want.StoredDataSize);
        // Only the all-zero header counts as null. A header whose only non-zero value is a stored
        // size of 1 does not.
        EXPECT_EQ(Got.IsNull(), i == 0);

        // The header is stored two bytes into a buffer filled with 0xAA. The untouched guard bytes
        // on both sides show that Store writes exactly StoredSize bytes.
        std::vector<std::uint8_t> Out(TKVRBlobDataHeader::StoredSize + 4, 0xAA);
        Want.Store(Out.data() + 2);
        // The stored bytes must match the bytes packed outside the engine, byte for byte.
        EXPECT_EQ(std::vector<std::uint8_t>(Out.begin() + 2, Out.end() - 2),
                  std::vector<std::uint8_t>(Packed, Packed + TKVRBlobDataHeader::StoredSize));
        EXPECT_EQ(Out[0], 0xAA);
        EXPECT_EQ(Out[1], 0xAA);
        EXPECT_EQ(Out[Out.size() - 2], 0xAA);
        EXPECT_EQ(Out[Out.size() - 1], 0xAA);
    }
}

}  // namespace
