// Faults the MEMORY and TEMP tables once had, each kept as the sequence that showed it: temporary indexes and
// the work of the engine without a cursor (session -2) on the same in-place store, spill writes that fail twice
// in a row, operations whose write fails after their index pages changed, BLOB values of an edit that is given up,
// BLOB handles that outlive their value or come from another table, a temporary stream whose move into its file
// fails, record numbers counted over many blocks of slots, and a commit that frees many page numbers.
//
// The references: a model of the rows (their order in every index worked out from the values), the index trees
// read byte by byte from the pages another session gets from the store (btreetest::WalkTree), a list of live
// slots for record numbers, and plain strings for stream contents. A MEMORY store cannot fail a write by itself,
// so the tests that need one give the table a memory store that refuses writes on request.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <numeric>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBTreeRecordIndex.h"
#include "platform/Files.h"
#include "tests/storage/BTreeTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/MemTempTestSupport.h"

namespace {

using namespace memtemptest;
using btreetest::TBytes;
using disktest::CodeOf;

constexpr std::int32_t Sid = 0;                     // every session of MEMORY and TEMP works as session 0
constexpr std::int32_t errRefused = 99002;          // the write failures a TRefusingStore plants
constexpr std::int64_t NoRAMPages = 4096 * 10 - 1;  // a free-memory figure that leaves a TEMP table no RAM page

// Writes At .. At + Count - 1 of the platform file layer (spill files included) fail while it lives.
struct TFileWriteFaults {
    TFileWriteFaults(std::int64_t At, std::int64_t Count) {
        platform::TFaultPlan Plan;
        Plan.FailWriteAt = At;
        Plan.FailCount = Count;
        platform::SetFaultPlan(Plan);
    }
    disktest::FaultPlanGuard Guard;
};

// The memory store, whose writes fail on request: writes At .. At + Count - 1 from the call on raise errRefused
// before they do anything.
class TRefusingStore : public TKVRMemoryPageManager {
public:
    void RefuseWrites(std::int64_t At, std::int64_t Count = 1) {
        FAt = At;
        FCount = Count;
        FWrites = 0;
    }

protected:
    void InternalWritePage(TKVRPage* Page) override {
        ++FWrites;
        if (FAt > 0 && FWrites >= FAt && FWrites < FAt + FCount) throw EKVRException(errRefused, "write refused");
        TKVRMemoryPageManager::InternalWritePage(Page);
    }

private:
    std::int64_t FAt = 0, FCount = 1, FWrites = 0;
};

// ---- a table and its model -------------------------------------------------------------------------------

struct TRow {
    std::int64_t ID = 0;
    std::string Name;
    std::string Data;  // the BLOB's bytes; empty for NULL
    bool operator==(const TRow&) const = default;
};
void PrintTo(const TRow& R, std::ostream* Os) { *Os << "{" << R.ID << ", " << R.Name << ", " << R.Data << "}"; }

enum class TEngine { Memory, Temp };

// The pages of a store as another session (the engine's own) reads them, which is what the store holds.
std::map<std::int32_t, TBytes> StoredPages(TKVRPageManager& Store) {
    std::int32_t Bound = 0;
    if (const auto* M = dynamic_cast<const TKVRMemoryPageManager*>(&Store)) Bound = M->HighestPageNo() + 1;
    if (const auto* T = dynamic_cast<const TKVRTemporaryPageManager*>(&Store)) Bound = T->NextPageNo();
    std::map<std::int32_t, TBytes> Images;
    for (std::int32_t No = 0; No < Bound; ++No) {
        TKVRPage Copy(&Store);  // a page of its own for each: a memory store lends its buffers to a read
        if (Store.ReadPageCopy(KVRSystemSessionID, No, Copy))
            Images[No].assign(Copy.GetBuffer(), Copy.GetBuffer() + Store.PageSize());
    }
    return Images;
}

// What a table reads as: rows in storage order, every index walked both ways through the table and its tree as
// the store's pages hold it (leaf record numbers), the counts beside.
struct TState {
    std::int64_t Count = 0;
    std::vector<std::int64_t> Numbers;  // record IDs in storage order, as numbers
    std::vector<TRow> Rows;
    std::vector<std::string> Indexes;
    std::vector<std::vector<std::int64_t>> Forward, Backward, Trees;
    std::string Problems;      // of the trees, and the codes walks raised
    std::int64_t Counter = 0;  // the autoincrement counter of A
    std::int32_t Values = -1;  // MEMORY: the BLOB values the table holds
};

void ExpectSameState(const TState& Want, const TState& Got, bool WithTrees = true) {
    EXPECT_EQ(Got.Count, Want.Count);
    EXPECT_EQ(Got.Numbers, Want.Numbers);
    EXPECT_EQ(Got.Rows, Want.Rows);
    EXPECT_EQ(Got.Indexes, Want.Indexes);
    EXPECT_EQ(Got.Forward, Want.Forward);
    EXPECT_EQ(Got.Backward, Want.Backward);
    if (WithTrees) {
        EXPECT_EQ(Got.Trees, Want.Trees);
        EXPECT_EQ(Got.Problems, Want.Problems);
    }
    EXPECT_EQ(Got.Counter, Want.Counter);
    EXPECT_EQ(Got.Values, Want.Values);
}

// Table T of either engine: A AUTOINC, ID INTEGER, NAME STRING(60), DATA BLOB, with BYNAME on NAME (the whole
// text) and, with ByID, BYID on ID. A store given becomes the table's page store before the table is made (it
// must outlive the world). Rows keeps the model in storage order, which is the order of insertion.
struct TNamedTable {
    TNamedTable(TWorld& AWorld, TEngine AEngine, bool ByID = false, TKVRPageManager* Store = nullptr)
        : W(AWorld), Engine(AEngine) {
        TKVRFieldDefs F;
        AddField(F, "A", dtAutoInc);
        AddField(F, "ID", dtInteger);
        AddField(F, "NAME", dtString, 60);
        AddField(F, "DATA", dtBlob);
        TKVRIndexDefs I;
        AddIndex(I, "BYNAME", {"NAME"}, false, false, 60);
        if (ByID) AddIndex(I, "BYID", {"ID"});
        TKVRDatabaseData& Db = Engine == TEngine::Memory ? static_cast<TKVRDatabaseData&>(W.Memory) : W.Temp;
        TKVRBaseSession* Session =
            Engine == TEngine::Memory ? static_cast<TKVRBaseSession*>(&W.MemorySession) : &W.TempSession;
        TTableCursor Creator("T", Session);
        T = &Db.GetTableData(Creator);
        if (Store) T->PageManager = Store;
        T->CreateTable(Creator, F, I, TKVRConstraintDefs());
        C = &W.Open(*T, Session);
    }

    static std::string NameOf(std::int64_t ID) { return "name" + std::to_string((ID * 7919) % 1000); }

    // Inserts the row through the cursor; the model takes it when the table does. The native code raised.
    std::int32_t TryInsert(const TRow& Row) {
        C->Clear();
        const std::int64_t A = T->FieldManager->GetNextAutoincValue(0);
        C->SetInt("A", A);
        C->SetInt("ID", Row.ID);
        C->SetText("NAME", Row.Name);
        if (!Row.Data.empty()) C->WriteBlob("DATA", Row.Data);
        bool Done = false;
        const std::int32_t Code = CodeOf([&] { Done = C->InsertRow(); });
        if (Code == 0 && Done) Rows.push_back(Row);
        if (Code == 0 && !Done) ADD_FAILURE() << "row " << Row.ID << " refused";
        return Code;
    }
    void Insert(std::int64_t ID, const std::string& Data = "") {
        ASSERT_EQ(TryInsert({ID, NameOf(ID), Data}), 0) << "row " << ID;
    }
    void InsertMany(std::int64_t From, std::int64_t Count, bool WithData = false) {
        for (std::int64_t ID = From; ID < From + Count && !testing::Test::HasFatalFailure(); ++ID)
            Insert(ID, WithData ? "value " + std::to_string(ID) : "");
    }

    std::int32_t IndexID(const std::string& Name) const {
        const TKVRIndexDef* Def = T->IndexManager->IndexDefs.FindIndexDef(Name);
        return Def ? Def->ObjectID : -1;
    }
    std::int64_t Number(const TKVRRecordID& ID) const { return T->RecordIDToNumber(ID); }

    // Asks for an index over ID as a query of the cursor does (a temporary one, made unless there is one); the
    // code raised.
    std::int32_t AskForIndexOnID(bool& Created, std::string& Name) {
        return CodeOf([&] { T->FindOrCreateIndexForFields(C, {"ID"}, {""}, {""}, Created, Name); });
    }

    // The cursor's walk in its order; what it raises goes into Problems.
    std::vector<TKVRRecordID> Walk(const std::string& Order, bool Forward, std::string& Problems) {
        std::vector<TKVRRecordID> IDs;
        std::string Message;
        if (CodeOf([&] { IDs = C->Walk(Forward); }, &Message) != 0)
            Problems += Order + (Forward ? " forward: " : " backward: ") + Message + "\n";
        return IDs;
    }

    TState Capture() {
        TState S;
        S.Count = T->RecordManager->RecordCount;
        C->IndexID = -1;
        for (const TKVRRecordID& ID : Walk("storage order", true, S.Problems)) {
            S.Numbers.push_back(Number(ID));
            EXPECT_TRUE(C->ReadRow(ID));
            std::string Data, Message;
            if (const std::int32_t Code = CodeOf([&] { Data = C->ReadBlob("DATA"); }, &Message))
                Data = "(reading it raised " + std::to_string(Code) + ")";
            S.Rows.push_back({C->Get("ID").GetAsLargeInt(), C->Get("NAME").GetAsString(), Data});
        }
        std::map<TKVRPageManager*, std::map<std::int32_t, TBytes>> Pages;
        const TKVRIndexDefs& Defs = T->IndexManager->IndexDefs;
        for (std::int32_t I = 0; I < Defs.GetCount(); ++I) {
            const TKVRIndexDef& Def = Defs.GetIndexDef(I);
            S.Indexes.push_back(Def.GetName());
            std::vector<std::int64_t> Forward, Backward, Tree;
            C->IndexID = Def.ObjectID;
            for (const TKVRRecordID& ID : Walk(Def.GetName(), true, S.Problems)) Forward.push_back(Number(ID));
            for (const TKVRRecordID& ID : Walk(Def.GetName(), false, S.Problems)) Backward.push_back(Number(ID));
            C->IndexID = -1;
            TKVRPageManager& Store = T->IndexManager->GetPageManagerForIndex(Def);
            if (!Pages.count(&Store)) Pages[&Store] = StoredPages(Store);
            TFakePageStore Images(TKVRMemoryPageManager::StorePageSize, 0);
            Images.Images = Pages[&Store];
            auto& Index = static_cast<TKVRBTreeRecordIndex&>(T->IndexManager->GetIndexByID(Def.ObjectID));
            const btreetest::TTreeWalk Walk =
                btreetest::WalkTree(Images, Def.RootPageNo, Index.KeyRef().KeySize, TKVRRecordID::StoredSize,
                                    [](const std::uint8_t*, const std::uint8_t*) { return 0; });
            if (!Walk.Problems.empty()) S.Problems += Def.GetName() + ": " + Walk.Report();
            if (!(Walk.Forward == Walk.Backward)) S.Problems += Def.GetName() + ": the leaf links disagree\n";
            for (const btreetest::TLeafEntry& E : Walk.Forward)
                Tree.push_back(Number(TKVRRecordID::Load(E.Value.data())));
            S.Forward.push_back(Forward);
            S.Backward.push_back(Backward);
            S.Trees.push_back(Tree);
        }
        S.Counter = T->FieldManager->AutoincCounters[0];
        if (Engine == TEngine::Memory) S.Values = static_cast<TKVRMemoryTableData*>(T)->Blobs().Count();
        return S;
    }

    // The table against the model: its rows in storage order, and every index (one column, ID or NAME, ties in
    // storage order) through the table both ways and as its tree in the store.
    void ExpectAsModel() {
        const TState S = Capture();
        EXPECT_EQ(S.Count, std::int64_t(Rows.size()));
        EXPECT_EQ(S.Rows, Rows);
        EXPECT_EQ(S.Problems, "");
        if (S.Numbers.size() != Rows.size()) return;
        const TKVRIndexDefs& Defs = T->IndexManager->IndexDefs;
        for (std::int32_t I = 0; I < Defs.GetCount(); ++I) {
            const bool ByName = Defs.GetIndexDef(I).GetColumn(0).GetFieldName() == "NAME";
            std::vector<std::size_t> Order(Rows.size());
            std::iota(Order.begin(), Order.end(), std::size_t(0));
            std::stable_sort(Order.begin(), Order.end(), [&](std::size_t X, std::size_t Y) {
                return ByName ? Rows[X].Name < Rows[Y].Name : Rows[X].ID < Rows[Y].ID;
            });
            std::vector<std::int64_t> Want;
            for (const std::size_t P : Order) Want.push_back(S.Numbers[P]);
            SCOPED_TRACE(S.Indexes[std::size_t(I)]);
            EXPECT_EQ(S.Forward[std::size_t(I)], Want);
            EXPECT_EQ(S.Backward[std::size_t(I)], Want);
            EXPECT_EQ(S.Trees[std::size_t(I)], Want);
        }
    }

    TWorld& W;
    TEngine Engine;
    TKVRTableData* T = nullptr;
    TTableCursor* C = nullptr;
    std::vector<TRow> Rows;
};

// A world whose TEMP tables get no RAM page (every index page goes to the page file), with table T in it.
struct TTempWorld {
    explicit TTempWorld(bool ByID = false) : X(W, TEngine::Temp, ByID) {}
    TWorld W;
    const TFreeMemoryScope Free{NoRAMPages};
    TNamedTable X;
};

bool SetEmpty(const TKVRPageManager& Store, std::int32_t SessionID) {
    const TKVRSessionPageSet* Set = Store.FindSession(SessionID);
    return Set == nullptr || (Set->Empty() && Set->FailCode == 0);
}

// ---- temporary indexes and the engine's work without a cursor ---------------------------------------------

// A temporary index a cursor asks for is made as one write of its session: its pages are in the store at once,
// so that the engine's work without a cursor (session -2) on the same store, dropping that index or emptying
// the table, meets the tree it names, and the cursor's session has nothing left that names pages gone since.
TEST(MemTempTemporaryIndex, MadeAsOneWriteAndThenChangedWithoutACursor) {
    enum TThen { Drop, Empty, DropThenDelete };
    struct TCase {
        const char* Name;
        TEngine Engine;
        TThen Then;
    };
    const TCase Cases[] = {
        {"MEMORY, the index dropped without a cursor", TEngine::Memory, Drop},
        {"MEMORY, the table emptied without a cursor", TEngine::Memory, Empty},
        {"MEMORY, the index dropped without a cursor, then a row deleted", TEngine::Memory, DropThenDelete},
        {"TEMP without RAM pages, the index dropped without a cursor", TEngine::Temp, Drop},
        {"TEMP without RAM pages, the table emptied without a cursor", TEngine::Temp, Empty},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TWorld W;
        const TFreeMemoryScope Free(NoRAMPages);
        TNamedTable X(W, Case.Engine);
        X.InsertMany(0, 3000);
        bool Created = false;
        std::string Name;
        ASSERT_EQ(X.AskForIndexOnID(Created, Name), 0);
        ASSERT_TRUE(Created);
        EXPECT_TRUE(SetEmpty(*X.T->IndexManager->TemporaryPageManager, Sid))
            << "pages of the new index left uncommitted";
        X.ExpectAsModel();  // the temporary index too, its tree read from the store

        std::string Message;
        if (Case.Then == Empty) {
            EXPECT_EQ(CodeOf([&] { X.T->EmptyTable(nullptr); }, &Message), 0) << Message;
            X.Rows.clear();
        } else {
            EXPECT_EQ(CodeOf([&] { X.T->DeleteIndex(X.IndexID(Name), nullptr); }, &Message), 0) << Message;
            EXPECT_EQ(X.IndexID(Name), -1);
        }
        if (Case.Then == DropThenDelete) {
            bool Deleted = false;
            EXPECT_EQ(CodeOf([&] { Deleted = X.C->DeleteRow({7, 0}); }, &Message), 0) << Message;
            EXPECT_TRUE(Deleted);
            X.Rows.erase(X.Rows.begin() + 7);
        }
        for (const std::int64_t ID : {5000, 5001}) EXPECT_EQ(X.TryInsert({ID, X.NameOf(ID), ""}), 0) << "row " << ID;
        X.ExpectAsModel();
    }
}

// ---- spill writes that fail ---------------------------------------------------------------------------------

// An insert whose commit fails on the spill file and whose undo fails to write the pages back too (a disk full
// for two writes): the insert raises 38510, the table reads as before it (rows, and both indexes through the
// table), and nothing marks it; once the file takes writes the next inserts go through, and the trees in the
// store are those of the rows.
TEST(TempSpillFaults, TwoFailedWritesInARowLeaveTheTableAsItWasAndWritable) {
    struct TCase {
        const char* Name;
        std::int64_t At;
    };
    // Every insert changes a leaf of each index: the commit writes two pages.
    const TCase Cases[] = {
        {"the commit's first write and the undo's first", 1},
        {"the commit's second write and the undo's first", 2},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTempWorld World(true);
        TNamedTable& X = World.X;
        auto& Pages = *static_cast<TKVRTemporaryTableData*>(X.T)->Pages();
        ASSERT_EQ(Pages.RAMPageLimit(), 0);
        X.InsertMany(0, 50);
        const TState Before = X.Capture();
        {
            const TFileWriteFaults Faults(Case.At, 2);
            EXPECT_EQ(X.TryInsert({1000, "x", ""}), errTempSpillPageWrite);
        }
        const TKVRSessionPageSet* Set = Pages.FindSession(Sid);
        EXPECT_TRUE(Set == nullptr || Set->FailCode == 0) << "the table is marked";
        // As the cursor's session reads it.
        TState After = X.Capture();
        After.Counter = Before.Counter;  // the failed insert took a value
        ExpectSameState(Before, After, false);
        X.Insert(1001);
        X.Insert(1002);
        X.ExpectAsModel();
    }
}

// An emptying whose write of the emptied trees fails keeps the rows, and so the counters their values came from:
// the next value does not repeat one the rows hold.
TEST(TempSpillFaults, AnEmptyingWhoseWriteFailsKeepsTheRowsAndTheirCounter) {
    TTempWorld World;
    TNamedTable& X = World.X;
    X.InsertMany(0, 40);
    const TState Before = X.Capture();
    ASSERT_EQ(Before.Counter, 40);
    {
        const TFileWriteFaults Faults(1, 1);
        EXPECT_EQ(CodeOf([&] { X.T->EmptyTable(X.C); }), errTempSpillPageWrite);
    }
    ExpectSameState(Before, X.Capture());
    EXPECT_EQ(X.T->FieldManager->GetNextAutoincValue(0), 41);
    X.T->EmptyTable(X.C);
    X.Rows.clear();
    EXPECT_EQ(X.T->FieldManager->AutoincCounters[0], 0) << "an emptying that is written restarts the counter";
    X.Insert(7);
    X.ExpectAsModel();
}

// ---- MEMORY operations whose write fails ----------------------------------------------------------------------

// A MEMORY operation whose write fails after its index pages changed (the store refuses the first write of its
// commit) raises the store's code and leaves the table as it was: rows, BLOB values, index definitions and trees,
// the autoincrement counter. The same operation then goes through.
TEST(MemoryFailedWrites, AnOperationWhoseWriteFailsLeavesTheTableAsItWas) {
    enum TOp { DeleteRow, EmptyTable, AddIndex, PostRow };
    struct TCase {
        const char* Name;
        TOp Op;
    };
    const TCase Cases[] = {
        {"a delete", DeleteRow},
        {"an emptying", EmptyTable},
        {"a new index", AddIndex},
        {"an update of the key and the BLOB value", PostRow},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRefusingStore Store;
        TWorld W;
        TNamedTable X(W, TEngine::Memory, false, &Store);
        auto& T = static_cast<TKVRMemoryTableData&>(*X.T);
        X.InsertMany(0, 20, true);
        TKVRIndexDefs NewIndex;
        memtemptest::AddIndex(NewIndex, "BYID", {"ID"});
        const std::int32_t Data = X.C->FieldNo("DATA");
        const auto Run = [&] {
            switch (Case.Op) {
                case DeleteRow: return X.C->DeleteRow({5, 0});
                case EmptyTable: T.EmptyTable(X.C); return true;
                case AddIndex: T.AddIndex(NewIndex.GetIndexDef(0), X.C); return true;
                case PostRow:
                    EXPECT_TRUE(X.C->ReadRow({5, 0}));
                    X.C->SetText("NAME", "zzz");
                    X.C->WriteBlob("DATA", "an edited value");
                    return X.C->PostRow();
            }
            return false;
        };
        const TState Before = X.Capture();
        Store.RefuseWrites(1);
        EXPECT_EQ(CodeOf(Run), errRefused);
        Store.RefuseWrites(0);
        if (Case.Op == PostRow) {
            // The edit's value is the cursor's; the stored record keeps its own.
            EXPECT_EQ(T.Blobs().Count(), 21);
            T.FreeBlob(X.C->CurrentRecord, Data);
        }
        EXPECT_TRUE(SetEmpty(Store, Sid));
        ExpectSameState(Before, X.Capture());

        bool Done = false;
        EXPECT_EQ(CodeOf([&] { Done = Run(); }), 0);
        EXPECT_TRUE(Done);
        std::int32_t Values = 20;
        switch (Case.Op) {
            case DeleteRow:
                X.Rows.erase(X.Rows.begin() + 5);
                Values = 19;
                break;
            case EmptyTable:
                X.Rows.clear();
                Values = 0;
                break;
            case AddIndex: break;
            case PostRow: X.Rows[5] = {5, "zzz", "an edited value"}; break;
        }
        EXPECT_EQ(T.Blobs().Count(), Values) << "the values the rows hold, no other";
        if (Case.Op == EmptyTable) {
            EXPECT_EQ(T.FieldManager->AutoincCounters[0], 0);
        }
        X.ExpectAsModel();
    }
}

// The BLOB value an edit writes replaces the stored record's only when the update is stored: an edit given up,
// or whose update fails, leaves the stored record's value readable, and the value it wrote is its cursor's (freed
// here as a cursor frees its buffer's values). The edit writes through a stream or as stored bytes, a value or
// none.
TEST(MemoryBlobEdits, TheStoredValueGoesOnlyWithAStoredUpdate) {
    enum TWrite { Stream, StreamOfNothing, StoredBytes, NullHeader };
    enum TEnd { GivenUp, UpdateFails, Posted };
    struct TCase {
        const char* Name;
        TWrite Write;
        std::string Want;  // the edited value; "" for NULL
    };
    const TCase Cases[] = {
        {"a value through a stream", Stream, "the edited value"},
        {"no bytes through a stream", StreamOfNothing, ""},
        {"stored bytes copied from another record", StoredBytes, "the other record's value"},
        {"a NULL header", NullHeader, ""},
    };
    for (const TCase& Case : Cases) {
        for (const TEnd End : {GivenUp, UpdateFails, Posted}) {
            SCOPED_TRACE(std::string(Case.Name) + (End == GivenUp       ? ", given up"
                                                   : End == UpdateFails ? ", not stored"
                                                                        : ", posted"));
            TRefusingStore Store;
            TWorld W;
            TNamedTable X(W, TEngine::Memory, false, &Store);
            auto& T = static_cast<TKVRMemoryTableData&>(*X.T);
            TTableCursor& C = *X.C;
            const std::int32_t Data = C.FieldNo("DATA");
            X.Insert(1, "the stored value");
            X.Insert(2, "the other record's value");
            TKVRBlobDataHeader Header;
            std::uint8_t* Bytes = nullptr;
            ASSERT_TRUE(C.ReadRow({1, 0}));
            T.ReadBlobData(C, Data, C.CurrentRecord, Header, Bytes);

            ASSERT_TRUE(C.ReadRow({0, 0}));
            C.SetText("NAME", "edited");
            switch (Case.Write) {
                case Stream: C.WriteBlob("DATA", Case.Want); break;
                case StreamOfNothing: C.WriteBlob("DATA", ""); break;
                case StoredBytes: T.WriteBlobData(C, Data, C.CurrentRecord, Header, Bytes); break;
                case NullHeader: T.WriteBlobData(C, Data, C.CurrentRecord, TKVRBlobDataHeader(), nullptr); break;
            }
            T.FreeBlobData(C, Data, C.CurrentRecord, Header, Bytes);
            if (End == UpdateFails) {
                Store.RefuseWrites(1);
                EXPECT_EQ(CodeOf([&] { C.PostRow(); }), errRefused);
                Store.RefuseWrites(0);
            }
            if (End == Posted) {
                ASSERT_TRUE(C.PostRow());
                X.Rows[0] = {1, "edited", Case.Want};
            } else {
                T.FreeBlob(C.CurrentRecord, Data);
            }
            EXPECT_EQ(T.Blobs().Count(), End == Posted && Case.Want.empty() ? 1 : 2) << "the values the rows hold";
            X.ExpectAsModel();
        }
    }
}

// ---- BLOB handles -----------------------------------------------------------------------------------------------

// A handle names its value only while the value lives: an entry reused over and over never hands out generation
// 0 (a NULL field's), and a handle freed stays refused until the entry's generation comes round again, 65,535
// reuses later.
TEST(MemoryBlobHandles, GenerationsSkipZeroAndAFreedHandleStaysStale) {
    TKVRMemoryBlobList List;
    const TKVRMemoryBlobList::THandle First = List.Add(1, 1, 1);
    ASSERT_NE(First.Generation, 0);
    TKVRMemoryBlobList::THandle Current = First;
    std::int32_t Zeros = 0, Named = 0;
    for (std::int32_t Reuse = 1; Reuse <= 65536 + 10; ++Reuse) {
        ASSERT_TRUE(List.Free(Current));
        ASSERT_EQ(List.Block(Current), nullptr);
        Current = List.Add(1, 1, 1);
        ASSERT_EQ(Current.Index, First.Index);
        Zeros += Current.Generation == 0;
        if (Reuse < 65535) Named += List.Block(First) != nullptr;
    }
    EXPECT_EQ(Zeros, 0);
    EXPECT_EQ(Named, 0) << "a freed handle named a later value of its entry";
    EXPECT_EQ(List.Count(), 1);
}

// The lists of different tables start their generations apart: a record copied from one MEMORY table into
// another's buffer names no value there, and every operation that would follow its handle refuses it.
TEST(MemoryBlobHandles, ListsOfDifferentTablesStartApart) {
    std::set<std::uint16_t> Firsts;
    for (int I = 0; I < 1000; ++I) {
        TKVRMemoryBlobList List;
        const std::uint16_t G = List.Add(1, 1, 1).Generation;
        EXPECT_NE(G, 0);
        Firsts.insert(G);
    }
    EXPECT_EQ(Firsts.size(), 1000u) << "lists made one after another start at distinct generations";

    TWorld W;
    TKVRFieldDefs F;
    AddField(F, "ID", dtInteger);
    AddField(F, "DATA", dtBlob);
    TTableCursor& A = W.Create(W.Memory, "A", F);
    TTableCursor& B = W.Create(W.Memory, "B", F);
    for (TTableCursor* C : {&A, &B}) {
        C->Clear();
        C->SetInt("ID", 1);
        C->WriteBlob("DATA", C == &A ? "a value of A" : "a value of B");
        ASSERT_TRUE(C->InsertRow());
    }
    auto& TB = static_cast<TKVRMemoryTableData&>(B.Table());
    const std::int32_t Data = B.FieldNo("DATA");
    ASSERT_TRUE(A.ReadRow({0, 0}));
    const TBytes Copied(A.CurrentRecord, A.CurrentRecord + A.RecordSize);
    const std::uint8_t* Slot = Copied.data() + B.FieldDefs.GetFieldDef(Data).MemoryOffset;
    ASSERT_TRUE(B.ReadRow({0, 0}));
    EXPECT_EQ(LoadLE32(Slot), LoadLE32(B.CurrentRecord + B.FieldDefs.GetFieldDef(Data).MemoryOffset))
        << "the same entry";
    struct TCase {
        const char* Name;
        std::function<void()> Op;
        std::int32_t Code;
    };
    const TCase Cases[] = {
        {"reading the stored bytes",
         [&] {
             TKVRBlobDataHeader H;
             std::uint8_t* Bytes = nullptr;
             TB.ReadBlobData(B, Data, B.CurrentRecord, H, Bytes);
             TB.FreeBlobData(B, Data, B.CurrentRecord, H, Bytes);
         },
         errMemReadBlobNoValue},
        {"opening a stream to read", [&] { TB.OpenBlobStream(B, false, Data, bomRead); }, errMemOpenBlobNoValue},
        {"writing over it", [&] { B.WriteBlob("DATA", "new"); }, errMemFreeBlobNoValue},
        {"freeing it", [&] { TB.FreeBlob(B.CurrentRecord, Data); }, errMemFreeBlobNoValue},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::memcpy(B.CurrentRecord, Copied.data(), Copied.size());
        EXPECT_EQ(CodeOf(Case.Op), Case.Code);
        EXPECT_EQ(TB.Blobs().Count(), 1);
    }
    ASSERT_TRUE(B.ReadRow({0, 0}));
    EXPECT_EQ(B.ReadBlob("DATA"), "a value of B");
}

// ---- a temporary stream whose move into its file fails ------------------------------------------------------

// A write that would take a temporary stream past its spill limit first moves the stream into a file. When that
// move fails (its first or its second block) the write reports nothing written and the stream stays in memory as
// it was, its position included: the same write, once the file takes writes, lands where it was aimed.
TEST(TemporaryStreamSpill, AFailedMoveKeepsThePositionAndTheBytes) {
    constexpr std::int32_t Size = 200000;
    const std::string Write(100, 'b');
    for (const std::int64_t FailAt : {1, 2}) {
        for (const std::int64_t Position :
             {std::int64_t(0), std::int64_t(1000), std::int64_t(Size), std::int64_t(Size) + 5000}) {
            SCOPED_TRACE("write " + std::to_string(FailAt) + " fails, position " + std::to_string(Position));
            TKVRTemporaryStream S;
            S.SpillLimit = Size + 50;
            std::string Model(Size, 'a');
            WriteBufferToStream(Model.data(), Size, S, 1);
            S.Seek(Position, soFromBeginning);
            ASSERT_TRUE(S.InMemory());
            {
                const TFileWriteFaults Faults(FailAt, 1);
                EXPECT_EQ(S.Write(Write.data(), std::int32_t(Write.size())), 0);
            }
            EXPECT_TRUE(S.InMemory());
            EXPECT_EQ(S.GetPosition(), Position);
            EXPECT_EQ(S.GetSize(), Size);
            WriteBufferToStream(Write.data(), std::int32_t(Write.size()), S, 1);
            EXPECT_FALSE(S.InMemory());
            if (std::size_t(Position) + Write.size() > Model.size())
                Model.resize(std::size_t(Position) + Write.size(), '\0');
            Model.replace(std::size_t(Position), Write.size(), Write);
            ASSERT_EQ(S.GetSize(), std::int64_t(Model.size()));
            std::string Got(Model.size(), '\0');
            S.Seek(0, soFromBeginning);
            ReadBufferFromStream(Got.data(), std::int32_t(Got.size()), S, 1);
            EXPECT_TRUE(Got == Model) << "the stream's bytes differ from byte "
                                      << std::mismatch(Got.begin(), Got.end(), Model.begin()).first - Got.begin();
        }
    }
}

// ---- record numbers over blocks of slots ---------------------------------------------------------------------

// Record numbers of a record manager against its live slots: the live slots up to every slot (RecNoOfSlot), and
// the slot of every record number (SlotOfRecNo), one past each end included.
void ExpectNumbersAsModel(const TKVRMemoryRecordManager& M, const std::vector<bool>& Live) {
    std::vector<std::int32_t> SlotOf;  // the live slots in order
    for (std::size_t S = 0; S < Live.size(); ++S)
        if (Live[S]) SlotOf.push_back(std::int32_t(S));
    const auto Count = std::int64_t(SlotOf.size());
    ASSERT_EQ(M.RecordCount, Count);
    ASSERT_GE(M.Capacity(), std::int32_t(Live.size()));
    std::int64_t Wrong = 0;
    std::string First;
    const auto Check = [&](const char* What, std::int64_t At, std::int64_t Got, std::int64_t Want) {
        if (Got == Want) return;
        if (Wrong++ == 0)
            First = std::string(What) + " " + std::to_string(At) + ": " + std::to_string(Got) + ", want " +
                    std::to_string(Want);
    };
    std::int64_t Upto = 0;
    for (std::int32_t S = -1; S <= M.Capacity(); ++S) {
        if (S >= 0 && std::size_t(S) < Live.size()) Upto += Live[std::size_t(S)];
        Check("record number of slot", S, M.RecNoOfSlot(S), S < 0 || S >= M.Capacity() ? -1 : Upto);
    }
    for (std::int64_t N = -1; N <= Count + 1; ++N) {
        const std::int64_t Want = N < 0 || N > Count ? -1
                                  : N < Count        ? SlotOf[std::size_t(N)]
                                  : Count == 0       ? 0
                                                     : SlotOf.back() + 1;
        Check("slot of record", N, M.SlotOfRecNo(N), Want);
    }
    EXPECT_EQ(Wrong, 0) << First;
}

// 20,000 slots (five blocks of 4096, the last one short) with deletion patterns: seeded shares, whole blocks,
// the slots on every block and word boundary, one live slot a block, the top ones deleted and some taken again
// (deleted slots then lie above the highest record), every slot deleted and some taken again, an insert taken
// back; and a room grown by 4097 slots, so that the map does not end on a word.
TEST(MemoryRecordNumbers, BlocksOfSlotsAgainstAModel) {
    constexpr std::int32_t Slots = 20000;
    constexpr std::int32_t BlockSlots = 4096;
    struct TCase {
        const char* Name;
        std::function<bool(std::int32_t, std::mt19937&)> Deleted;
        std::int32_t GrowDelta = TKVRMemoryRecordManager::DefaultGrowDelta;
        std::int32_t InsertedAfter = 0;
        bool UndoLast = false;
    };
    const std::set<std::int32_t> Boundaries = {0,    63,   64,    4095,  4096,  4159,  4160,
                                               8191, 8192, 12287, 12288, 16383, 16384, 19999};
    const TCase Cases[] = {
        {"none deleted", [](std::int32_t, std::mt19937&) { return false; }},
        {"a tenth, seeded", [](std::int32_t, std::mt19937& R) { return R() % 10 == 0; }},
        {"half, seeded", [](std::int32_t, std::mt19937& R) { return R() % 2 == 0; }},
        {"all but 3 in 100, seeded", [](std::int32_t, std::mt19937& R) { return R() % 100 >= 3; }},
        {"block 1 whole", [](std::int32_t S, std::mt19937&) { return S / BlockSlots == 1; }},
        {"blocks 0, 2 and 3 whole",
         [](std::int32_t S, std::mt19937&) { return S / BlockSlots != 1 && S / BlockSlots != 4; }},
        {"the slots on block and word boundaries",
         [&](std::int32_t S, std::mt19937&) { return Boundaries.count(S) > 0; }},
        {"all but the last slot of each block",
         [](std::int32_t S, std::mt19937&) { return S % BlockSlots != BlockSlots - 1 && S != Slots - 1; }},
        {"the top 5000 deleted, 1000 taken again", [](std::int32_t S, std::mt19937&) { return S >= 15000; },
         TKVRMemoryRecordManager::DefaultGrowDelta, 1000},
        {"every slot deleted, 5 taken again", [](std::int32_t, std::mt19937&) { return true; },
         TKVRMemoryRecordManager::DefaultGrowDelta, 5},
        {"half, seeded, an insert taken back", [](std::int32_t, std::mt19937& R) { return R() % 2 == 0; },
         TKVRMemoryRecordManager::DefaultGrowDelta, 1, true},
        {"a tenth, seeded, room grown by 4097", [](std::int32_t, std::mt19937& R) { return R() % 10 == 0; }, 4097},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TKVRMemoryRecordManager M(4, Case.GrowDelta);
        std::vector<bool> Live;
        std::mt19937 Rng(20000);
        const auto Insert = [&] {
            std::uint8_t Record[4] = {1, 2, 3, 4};
            TKVRRecordID ID;
            EXPECT_TRUE(M.InsertRecord(Sid, Record, ID));
            if (std::size_t(ID.PageNo) >= Live.size()) Live.resize(std::size_t(ID.PageNo) + 1, false);
            Live[std::size_t(ID.PageNo)] = true;
            return ID;
        };
        for (std::int32_t I = 0; I < Slots; ++I) Insert();
        for (std::int32_t S = 0; S < Slots; ++S) {
            if (!Case.Deleted(S, Rng)) continue;
            ASSERT_TRUE(M.DeleteRecord(Sid, {S, 0})) << "slot " << S;
            Live[std::size_t(S)] = false;
        }
        const bool AnyDeleted = std::find(Live.begin(), Live.end(), false) != Live.end();
        TKVRRecordID Last{-1, 0};
        for (std::int32_t I = 0; I < Case.InsertedAfter; ++I) Last = Insert();
        if (Case.UndoLast) {
            M.UndoInsert(Last);
            Live[std::size_t(Last.PageNo)] = false;
        }
        EXPECT_EQ(M.NoDeletions(), !AnyDeleted);
        ExpectNumbersAsModel(M, Live);
    }
}

// Every record number of a table of 200,000 rows, asked both ways after one delete: each is counted a block and a
// word at a time, so the whole walk takes well under a second (the bound is coarse, for loaded machines).
TEST(MemoryRecordNumbers, EveryNumberOfALargeTableAfterADeleteIsQuick) {
    constexpr std::int64_t Rows = 200000;
    constexpr std::int32_t Deleted = 7;
    TWorld W;
    TKVRFieldDefs F;
    AddField(F, "N", dtInteger);
    TTableCursor& C = W.Create(W.Memory, "T", F);
    auto& T = static_cast<TKVRMemoryTableData&>(C.Table());
    for (std::int64_t N = 0; N < Rows; ++N) {
        C.Clear();
        C.SetInt("N", N);
        ASSERT_TRUE(C.InsertRow());
    }
    ASSERT_TRUE(C.DeleteRow({Deleted, 0}));
    ASSERT_EQ(T.GetRecordCount(C), Rows - 1);
    std::int64_t Wrong = 0;
    const auto Start = std::chrono::steady_clock::now();
    for (std::int64_t RecNo = 1; RecNo < Rows; ++RecNo) {
        T.InternalSetRecNo(C, RecNo);
        Wrong += C.RecordID.PageNo != (RecNo <= Deleted ? RecNo - 1 : RecNo);
        Wrong += T.InternalGetRecNo(C) != RecNo;
    }
    const double Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    EXPECT_EQ(Wrong, 0);
    EXPECT_LT(Seconds, 3.0) << "record numbers counted slot by slot";
}

// ---- a commit that frees many numbers ----------------------------------------------------------------------

// The page manager tests' store made to change in place, with pages of 128 bytes: the removals a commit frees
// are the page manager's work, the same for every store that changes in place, and small pages keep 41,000 of
// them light.
class TSmallInPlaceStore : public TFakePageStore {
public:
    TSmallInPlaceStore() : TFakePageStore(128, 0) { SetChangesInPlace(true); }
};

// One operation removes 40,000 of the store's 41,000 pages, added by earlier operations, in a seeded order: once
// it is committed those numbers are free and the lowest is handed out first, and the pages kept (every 41st)
// keep their bytes.
TEST(InPlaceStoreRemovals, ACommitFreeingFortyThousandPages) {
    constexpr std::int32_t Pages = 41000, KeptEvery = 41;
    const auto Stamp = [](std::int32_t No) { return std::uint32_t(No) * 7u + 1u; };
    TSmallInPlaceStore Store;
    for (std::int32_t Done = 0; Done < Pages;) {
        TKVRPageOperation Op(Store, Sid);
        for (std::int32_t I = 0; I < 1000; ++I, ++Done) {
            TKVRLentPage Page(Store.AddPage(Sid, ptTableIndex));
            ASSERT_EQ(Page->PageNo(), Done);
            StoreLE32(Page->GetData(), Stamp(Done));
        }
        Op.Commit();
    }
    ASSERT_EQ(Store.Images.size(), std::size_t(Pages));
    std::vector<std::int32_t> Removed;
    for (std::int32_t No = 0; No < Pages; ++No)
        if (No % KeptEvery != 0) Removed.push_back(No);
    ASSERT_EQ(Removed.size(), 40000u);
    std::shuffle(Removed.begin(), Removed.end(), std::mt19937(9));
    {
        TKVRPageOperation Op(Store, Sid);
        for (const std::int32_t No : Removed) Store.RemovePage(Sid, No);
        Op.Commit();
    }
    EXPECT_TRUE(SetEmpty(Store, Sid));
    EXPECT_EQ(Store.Images.size(), std::size_t(Pages / KeptEvery));
    EXPECT_EQ(Store.Removes, 40000);
    std::int32_t Wrong = 0;
    for (std::int32_t No = 0; No < Pages; ++No) {
        const bool Kept = No % KeptEvery == 0;
        if (Store.Images.count(No) != std::size_t(Kept)) {
            ++Wrong;
        } else if (Kept) {
            TKVRLentPage Page(Store.GetPage(Sid, No, true, ptAny));
            Wrong += LoadLE32(Page->GetData()) != Stamp(No);
        }
    }
    EXPECT_EQ(Wrong, 0) << "pages whose number or bytes are wrong";
    TKVRPageOperation Op(Store, Sid);
    for (const std::int32_t Want : {1, 2}) {
        TKVRLentPage Page(Store.AddPage(Sid, ptTableIndex));
        EXPECT_EQ(Page->PageNo(), Want) << "the lowest free number";
    }
    Op.Commit();
}

// ---- failed writes of temporary indexes, and what a failed write-back leaves --------------------------------------

// A temporary index whose write fails (TEMP without RAM pages, the spill file refusing the first write) raises
// 38510, and its tree's pages go back with the failed write; its definition goes with them, and asking again
// builds the index anew.
TEST(TempSpillFaults, ATemporaryIndexWhoseWriteFailsLeavesNoDefinition) {
    TTempWorld World;
    TNamedTable& X = World.X;
    X.InsertMany(0, 300);
    const std::int32_t Defs = X.T->IndexManager->IndexDefs.GetCount();
    bool Created = false;
    std::string Name;
    {
        const TFileWriteFaults Faults(1, 1);
        EXPECT_EQ(X.AskForIndexOnID(Created, Name), errTempSpillPageWrite);
    }
    EXPECT_EQ(X.T->IndexManager->IndexDefs.GetCount(), Defs) << "the definition names pages given back";
    EXPECT_EQ(X.AskForIndexOnID(Created, Name), 0);
    EXPECT_TRUE(Created);
    X.ExpectAsModel();
}

// A temporary index that fell behind (an insert failed on the spill file after the table counted it) is rebuilt
// by the session's rollback; when the rebuild's write fails too, the rollback raises 38510 and the new tree's
// pages go back with the write, and the index names its old tree again: the table stays writable, and the next
// rollback rebuilds the index.
TEST(TempSpillFaults, ARebuildWhoseWriteFailsLeavesTheIndexUsable) {
    TTempWorld World;
    TNamedTable& X = World.X;
    X.InsertMany(0, 300);
    bool Created = false;
    std::string Name;
    ASSERT_EQ(X.AskForIndexOnID(Created, Name), 0);
    ASSERT_TRUE(Created);
    {
        const TFileWriteFaults Faults(1, 1);
        EXPECT_EQ(X.TryInsert({1000, "x", ""}), errTempSpillPageWrite);
    }
    {
        const TFileWriteFaults Faults(1, 1);
        EXPECT_EQ(CodeOf([&] { World.W.Temp.RollbackSession(Sid); }), errTempSpillPageWrite);
    }
    EXPECT_EQ(X.TryInsert({1001, X.NameOf(1001), ""}), 0);
    std::string Message;
    EXPECT_EQ(CodeOf([&] { World.W.Temp.RollbackSession(Sid); }, &Message), 0) << Message;
    X.ExpectAsModel();
}

// Two failed writes in a row, the commit's second and the undo's first: the first page the commit wrote (a leaf
// with the undone row's key) is back as it was in the store by the time the insert raises, so that another
// session reading the store meets the table as it was, every tree holding exactly the rows' keys.
TEST(TempSpillFaults, TheStoreHoldsAnUndoneInsertUntilTheSessionWritesAgain) {
    TTempWorld World(true);
    TNamedTable& X = World.X;
    X.InsertMany(0, 50);
    const TState Before = X.Capture();
    {
        const TFileWriteFaults Faults(2, 2);
        EXPECT_EQ(X.TryInsert({1000, "x", ""}), errTempSpillPageWrite);
    }
    TState After = X.Capture();
    After.Counter = Before.Counter;
    ExpectSameState(Before, After);
    for (std::size_t I = 0; I < After.Trees.size(); ++I)
        EXPECT_EQ(After.Trees[I].size(), std::size_t(Before.Count))
            << "entries in the stored tree of " << After.Indexes[I];
}

// After two failed writes in a row the store holds the table as it was, with nothing left over in the cursor's
// session's changes: the engine's work without a cursor (session -2) that follows, emptying the table or
// dropping an index, works on the whole table, and the session's later writes and its CancelChanges keep the
// table as the model says.
TEST(TempSpillFaults, WorkWithoutACursorAfterTwoFailedWrites) {
    enum TThen { EmptyTable, DropIndex };
    for (const TThen Then : {EmptyTable, DropIndex}) {
        SCOPED_TRACE(Then == EmptyTable ? "emptied without a cursor" : "BYNAME dropped without a cursor");
        TTempWorld World(true);
        TNamedTable& X = World.X;
        X.InsertMany(0, 50);
        {
            const TFileWriteFaults Faults(1, 2);
            EXPECT_EQ(X.TryInsert({1000, "x", ""}), errTempSpillPageWrite);
        }
        std::string Message;
        if (Then == EmptyTable) {
            EXPECT_EQ(CodeOf([&] { X.T->EmptyTable(nullptr); }, &Message), 0) << Message;
            X.Rows.clear();
        } else {
            EXPECT_EQ(CodeOf([&] { X.T->DeleteIndex(X.IndexID("BYNAME"), nullptr); }, &Message), 0) << Message;
        }
        for (const std::int64_t ID : {2000, 2001, 2002})
            EXPECT_EQ(X.TryInsert({ID, X.NameOf(ID), ""}), 0) << "row " << ID;
        EXPECT_EQ(CodeOf([&] { X.T->CancelChanges(Sid, false); }, &Message), 0) << Message;
        X.ExpectAsModel();
    }
}

// Operations whose commit fails on the spill file and whose undo's write-back is refused too (two refused writes
// from the one given, or every write from then on): each raises 38510 and is undone whole at once. The cursor's
// session is left with no change to apply, the store holds the table as it was (its trees read by another
// session), and once the file takes writes the same operation goes through. An insert and an emptying change
// pages the undo must write back; a new index has only new pages, which the undo gives back.
TEST(TempSpillFaults, AnOperationWhoseUndoIsRefusedTooIsUndoneWholeAtOnce) {
    enum TOp { Insert, Empty, NewIndex, TemporaryIndex };
    struct TCase {
        const char* Name;
        TOp Op;
        std::int64_t At;  // the first refused write
        std::int64_t Count = 2;
    };
    const TCase Cases[] = {
        {"an insert, the commit's first write and the undo's first", Insert, 1},
        {"an insert, the commit's second write and the undo's first", Insert, 2},
        {"an insert, every write from the commit's first", Insert, 1, 1000},
        {"an emptying, the commit's first write and the undo's first", Empty, 1},
        {"an emptying, the commit's second write and the undo's first", Empty, 2},
        {"an emptying, every write from the commit's second", Empty, 2, 1000},
        {"a new index, the commit's first write", NewIndex, 1},
        {"a new index, the commit's second write", NewIndex, 2},
        {"a temporary index, the commit's first write", TemporaryIndex, 1},
        {"a temporary index, the commit's third write", TemporaryIndex, 3},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TTempWorld World(true);
        TNamedTable& X = World.X;
        auto& Pages = *static_cast<TKVRTemporaryTableData*>(X.T)->Pages();
        X.InsertMany(0, 300);
        TKVRIndexDefs Defs;
        memtemptest::AddIndex(Defs, "BYNAMETOO", {"NAME"}, false, false, 60);
        const auto Run = [&] {
            bool Created = false;
            std::string Name;
            switch (Case.Op) {
                case Insert: return X.TryInsert({1000, X.NameOf(1000), ""});
                case Empty: return CodeOf([&] { X.T->EmptyTable(X.C); });
                case NewIndex: return CodeOf([&] { X.T->AddIndex(Defs.GetIndexDef(0), X.C); });
                case TemporaryIndex: {
                    const std::int32_t Code = CodeOf([&] {
                        X.T->FindOrCreateIndexForFields(X.C, {"NAME", "ID"}, {"", ""}, {"", ""}, Created, Name);
                    });
                    if (Code == 0 && !Created) ADD_FAILURE() << "no index made";
                    return Code;
                }
            }
            return -1;
        };
        const TState Before = X.Capture();
        {
            const TFileWriteFaults Faults(Case.At, Case.Count);
            ASSERT_EQ(Run(), errTempSpillPageWrite);
        }
        EXPECT_TRUE(SetEmpty(Pages, Sid)) << "changes left for the session's next write";
        TState After = X.Capture();
        if (Case.Op == Insert) After.Counter = Before.Counter;  // the failed insert took a value
        ExpectSameState(Before, After);

        ASSERT_EQ(Run(), 0);
        if (Case.Op == Empty) X.Rows.clear();
        X.Insert(2000);
        X.ExpectAsModel();
    }
}

// The rebuild of stale temporary indexes at a rollback, whose write fails: in MEMORY (a store refusing the
// write) and in TEMP (the spill file refusing it), with one or two temporary indexes. The rollback raises the
// store's code, every index names a tree that is in the store, the table takes writes, and the next rollback
// rebuilds the indexes.
TEST(MemTempTemporaryIndex, ARebuildWhoseWriteFailsLeavesEveryIndexUsable) {
    struct TCase {
        const char* Name;
        TEngine Engine;
        bool TwoIndexes;
    };
    const TCase Cases[] = {
        {"MEMORY, one temporary index", TEngine::Memory, false},
        {"MEMORY, two temporary indexes", TEngine::Memory, true},
        {"TEMP, two temporary indexes", TEngine::Temp, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TRefusingStore Store;
        TWorld W;
        const TFreeMemoryScope Free(NoRAMPages);
        TNamedTable X(W, Case.Engine, false, Case.Engine == TEngine::Memory ? &Store : nullptr);
        // A MEMORY table's temporary indexes live in its own store unless told otherwise: here in the one that
        // refuses writes.
        if (Case.Engine == TEngine::Memory) X.T->IndexManager->TemporaryPageManager = &Store;
        TKVRDatabaseData& Db = Case.Engine == TEngine::Memory ? static_cast<TKVRDatabaseData&>(W.Memory) : W.Temp;
        const std::int32_t Refused = Case.Engine == TEngine::Memory ? errRefused : errTempSpillPageWrite;
        // The write that fails: the store's first from now on, or the spill file's.
        const auto Refuse = [&](const std::function<std::int32_t()>& Op) {
            if (Case.Engine == TEngine::Memory) {
                Store.RefuseWrites(1);
                const std::int32_t Code = Op();
                Store.RefuseWrites(0);
                return Code;
            }
            const TFileWriteFaults Faults(1, 1);
            return Op();
        };
        X.InsertMany(0, 300);
        bool Created = false;
        std::string Name;
        ASSERT_EQ(X.AskForIndexOnID(Created, Name), 0);
        ASSERT_TRUE(Created);
        if (Case.TwoIndexes) {
            // An index on A, whose values rise with the IDs inserted: the model's order by ID is its order.
            ASSERT_EQ(CodeOf([&] { X.T->FindOrCreateIndexForFields(X.C, {"A"}, {""}, {""}, Created, Name); }), 0);
            ASSERT_TRUE(Created);
        }
        EXPECT_EQ(Refuse([&] { return X.TryInsert({1000, "x", ""}); }), Refused);
        std::string Message;
        EXPECT_EQ(Refuse([&] { return CodeOf([&] { Db.RollbackSession(Sid); }, &Message); }), Refused) << Message;
        X.ExpectAsModel();
        EXPECT_EQ(X.TryInsert({1001, X.NameOf(1001), ""}), 0);
        EXPECT_EQ(CodeOf([&] { Db.RollbackSession(Sid); }, &Message), 0) << Message;
        const TKVRIndexDefs& Defs = X.T->IndexManager->IndexDefs;
        for (std::int32_t I = 0; I < Defs.GetCount(); ++I) {
            const TKVRIndexDef& Def = Defs.GetIndexDef(I);
            if (!Def.Temporary) continue;
            EXPECT_EQ(Def.ChangeCounter, X.T->RecordManager->ChangeCounter)
                << Def.GetName() << " left stale by a rollback that went through";
        }
        X.Insert(1002);
        X.ExpectAsModel();
    }
}

}  // namespace
