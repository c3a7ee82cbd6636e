// The B-tree record index over the record-table engine of RecordTableTestSupport.h (records in memory, index
// pages in a fake store of 256-byte pages, so a few hundred keys make trees of many leaves). The reference is
// a model: the (key, record id) pairs sorted as the index must keep them (NULL first, descending columns
// reversed, record id breaking ties); committed trees are also read back from their page images without the
// engine. DISTINCT answers come from SQLite through a generator script (tests/data/recordindex).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "tests/storage/BTreeTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/RecordTableTestSupport.h"

namespace {

using disktest::CodeOf;
using namespace recordtabletest;

constexpr std::int32_t Sid = 0;  // the session of TRecordWorld

using TKey = std::optional<std::int32_t>;

// Index order of two keys: NULL first.
int CompareModelKeys(const TKey& A, const TKey& B) {
    // A NULL sorts before any value and two NULLs compare equal: (A ? 1 : 0) - (B ? 1 : 0) gives
    // -1 when only A is NULL, 1 when only B is, and 0 when both are.
    if (!A || !B) return (A ? 1 : 0) - (B ? 1 : 0);
    return *A < *B ? -1 : (*A > *B ? 1 : 0);
}

// One index entry of the model: its key (nullopt for NULL) and the record it points at.
struct TEntry {
    TKey K;
    TKVRRecordID ID;
};

// The order the index keeps: the key (reversed on a descending column, NULL then last), then the record id.
void SortModel(std::vector<TEntry>& Model, bool Desc = false) {
    // stable_sort with the record id as the last tie-break gives one total order, so two distinct
    // entries never compare equal; with Desc only the key comparison is negated, which moves NULL
    // to the end while ids still ascend within a run of equal keys.
    std::stable_sort(Model.begin(), Model.end(), [Desc](const TEntry& A, const TEntry& B) {
        int C = CompareModelKeys(A.K, B.K);
        if (Desc) C = -C;
        return C != 0 ? C < 0 : A.ID < B.ID;
    });
}

// The record ids of the model in its current order, the form that WalkIndex and Scan answer in.
std::vector<TKVRRecordID> IDsOf(const std::vector<TEntry>& Model) {
    std::vector<TKVRRecordID> IDs;
    for (const TEntry& E : Model) IDs.push_back(E.ID);
    return IDs;
}

// The text an EKVRException with Code and Text carries (every code here has five digits).
std::string Raised(const std::string& Text, std::int32_t Code) { return Text + " - Native error: " + std::to_string(Code); }

// Formats a record id as {PageNo,SlotNo} for trace messages.
std::string Text(const TKVRRecordID& ID) { return "{" + std::to_string(ID.PageNo) + "," + std::to_string(ID.SlotNo) + "}"; }

// Table T (ID INTEGER, K INTEGER, S STRING(40), R DOUBLE, L STRING(100)) with an index IX over Columns
// (none for no columns).
class TKeyTable {
public:
    // Columns go to AddIndex as written, so a column may carry a suffix such as DESC; an empty
    // list makes a table with no index and leaves IndexID at -1 until AddIndexNow sets it.
    explicit TKeyTable(const std::vector<std::string>& Columns = {"K"}, bool Unique = false, std::int32_t Prefix = 20)
        : W(256) {
        TKVRFieldDefs Fields;
        AddField(Fields, "ID", dtInteger);
        AddField(Fields, "K", dtInteger);
        AddField(Fields, "S", dtString, 40);
        AddField(Fields, "R", dtDouble);
        AddField(Fields, "L", dtString, 100);
        TKVRIndexDefs Indexes;
        if (!Columns.empty()) AddIndex(Indexes, "IX", Columns, Unique, false, Prefix);
        T = &W.MakeTable("T", Fields, Indexes);
        C = &W.Open(*T);
        // The constructor adds at most this one index, so the first definition is IX and its
        // ObjectID is what Index() looks up.
        if (!Columns.empty()) IndexID = T->IndexManager->IndexDefs.GetIndexDef(0).ObjectID;
    }

    TKVRBTreeRecordIndex& Index() const {
        // Looks the index up by IndexID on every call, so it follows an index that AddIndexNow
        // installed after construction.
        return static_cast<TKVRBTreeRecordIndex&>(T->IndexManager->GetIndexByID(IndexID));
    }
    TFakePageStore& Store() const { return W.Db.Store(); }
    std::int32_t RecordSize() const { return T->GetRecordBufferSize(); }

    // Fills the cursor's record with a row (the ID field numbers the rows).
    void Fill(const TKey& K, const std::optional<std::string>& S = std::nullopt, const std::optional<double>& R = {}) {
        // Clearing first keeps a field not given here NULL instead of the previous row's value;
        // every Fill, including the ones from KeyRecord, takes the next ID.
        C->Clear();
        C->SetInt("ID", NextID++);
        if (K) C->SetInt("K", *K);
        if (S) C->SetText("S", *S);
        if (R) {
            TKVRVariant V;
            V.SetAsDouble(*R);
            C->Set("R", V);
        }
    }
    TKVRRecordID Insert(const TKey& K, const std::optional<std::string>& S = std::nullopt,
                        const std::optional<double>& R = {}) {
        Fill(K, S, R);
        // Inserts the filled row through the cursor and returns the new record id.
        return C->InsertRow();
    }
    // A copy of the stored record.
    std::vector<std::uint8_t> Record(const TKVRRecordID& ID) const { return T->Records().Slots.at(std::size_t(ID.PageNo)).Bytes; }
    // A memory record with K set (NULL for none), as a condition's key record.
    std::vector<std::uint8_t> KeyRecord(const TKey& K) {
        Fill(K);
        // Copies RecordSize bytes of the cursor's buffer, so a condition gets a whole record with
        // only K (and ID) set.
        return std::vector<std::uint8_t>(C->CurrentRecord, C->CurrentRecord + RecordSize());
    }

    // mutable so that the const accessors can reach the store through W.
    mutable TRecordWorld W;
    TRecordTable* T = nullptr;
    TRecordCursor* C = nullptr;
    std::int32_t IndexID = -1;
    std::int32_t NextID = 0;
};

// Inserts N rows with keys from -20 .. 20 (about one in ten NULL), then re-keys and deletes some of them
// through the cursor; Model follows, sorted.
void Populate(TKeyTable& X, std::vector<TEntry>& Model, int N, std::uint32_t Seed, bool Desc = false) {
    // A fixed seed makes each call reproducible, so a failing case rebuilds the same tree when
    // rerun.
    std::mt19937 Rng(Seed);
    auto RandomKey = [&]() -> TKey {
        // Rng() % 10 == 0 makes about one key in ten NULL; otherwise Rng() % 41 - 20 lands in -20
        // .. 20, so a few hundred rows repeat every key several times.
        if (Rng() % 10 == 0) return std::nullopt;
        return std::int32_t(Rng() % 41) - 20;
    };
    for (int I = 0; I < N; ++I) {
        const TKey K = RandomKey();
        Model.push_back({K, X.Insert(K)});
    }
    // N / 4 rounds alternate a delete (even I) and a re-key (odd I); with N = 300 that is 38
    // deletes and 37 edits, leaving 262 entries. The emptiness check keeps Rng() % Model.size()
    // from dividing by zero.
    for (int I = 0; I < N / 4 && !Model.empty(); ++I) {
        const std::size_t At = Rng() % Model.size();
        if (I % 2 == 0) {
            X.C->DeleteRow(Model[At].ID);
            Model.erase(Model.begin() + std::ptrdiff_t(At));
        } else {
            const TKey K = RandomKey();
            // The edit goes through EditRow and PostRow; the index must then hold the entry under
            // its new key, as the model does next.
            X.C->EditRow(Model[At].ID);
            if (K) {
                X.C->SetInt("K", *K);
            } else {
                X.C->SetNull("K");
            }
            X.C->PostRow();
            Model[At].K = K;
        }
    }
    // Sorting once at the end is enough, since the model's order is only read after Populate
    // returns.
    SortModel(Model, Desc);
}

// Where a navigation starts: before the first entry, after the last one, or at a given record.
enum TStart { FromBOF, FromEOF, FromRecord };

// One GetRecord of the index from Start (the record At for FromRecord, its bytes in the buffer).
TKVRNavigationRequest Navigate(TKeyTable& X, TKVRGetRecordMode Mode, TStart Start, const TKVRRecordID& At,
                               std::vector<std::uint8_t>& Buffer, TKVRIndexPositionCache* Cache = nullptr,
                               std::int32_t ChangeCounter = 0) {
    // BOF and EOF are set only for their own start; for FromRecord both stay 0 and the index has
    // At and the key bytes in Buffer, into which the answer is also read.
    TKVRNavigationRequest R;
    R.Mode = Mode;
    R.IndexID = X.IndexID;
    R.RecordID = At;
    R.RecordBuffer = Buffer.data();
    R.BOF = Start == FromBOF;
    R.EOF_ = Start == FromEOF;
    // GetRecord fills Result, RecordID, BOF and EOF_ of the request in place; the whole request is
    // returned so callers can check all of them.
    X.Index().GetRecord(Sid, R, Cache, ChangeCounter);
    return R;
}

// Every record in index order, walked with GetRecord from one end to the other.
std::vector<TKVRRecordID> WalkIndex(TKeyTable& X, bool Forward) {
    // Each step starts from the previous answer, whose bytes GetRecord has just read into Buffer,
    // so the next step searches by that answer's key.
    std::vector<std::uint8_t> Buffer(std::size_t(X.RecordSize()));
    std::vector<TKVRRecordID> IDs;
    TKVRNavigationRequest R = Navigate(X, Forward ? grmNext : grmPrior, Forward ? FromBOF : FromEOF, {}, Buffer);
    // The size cap ends a walk that would otherwise never reach an end.
    while (R.Result == grrOK && IDs.size() < 100000) {
        IDs.push_back(R.RecordID);
        R = Navigate(X, Forward ? grmNext : grmPrior, FromRecord, R.RecordID, Buffer);
    }
    // A backward walk is reversed so both directions compare against the model's forward order.
    if (!Forward) std::reverse(IDs.begin(), IDs.end());
    return IDs;
}

// The tree of an index on K as its committed page images say, read without the engine: every leaf entry's key
// (null byte, then a little-endian i32) and record id (i32, u16), in leaf order.
struct TImageTree {
    std::vector<TEntry> Entries;
    std::size_t Pages = 0;
    std::string Problems;
};

TImageTree ReadImageTree(TKeyTable& X, bool Desc = false) {
    // Pending changes are applied first so the images read below include every page the engine has
    // written.
    X.Store().ApplyChanges(Sid);
    auto KeyOf = [](const std::uint8_t* P) -> TKey {
        // A nonzero first byte marks a NULL key; otherwise the next four bytes hold the value.
        if (P[0] != 0) return std::nullopt;
        return std::int32_t(btreetest::GetLE(P + 1, 4));
    };
    // The walk checks the leaves' order with the model's comparison, negated for a descending
    // index just as SortModel does.
    const btreetest::TStoredCompare Compare = [&](const std::uint8_t* A, const std::uint8_t* B) {
        const int C = CompareModelKeys(KeyOf(A), KeyOf(B));
        return Desc ? -C : C;
    };
    const btreetest::TTreeWalk Walk =
        btreetest::WalkTree(X.Store(), X.Index().GetIndexDef().RootPageNo, 5, TKVRRecordID::StoredSize, Compare);
    TImageTree Tree;
    // Report() gives the walk's findings as text; every test expects it to be empty.
    Tree.Problems = Walk.Report();
    Tree.Pages = Walk.Pages.size();
    // Each value decodes as the record id: a 4-byte PageNo, then a 2-byte SlotNo.
    for (const btreetest::TLeafEntry& E : Walk.Forward)
        Tree.Entries.push_back({KeyOf(E.Key.data()), {std::int32_t(btreetest::GetLE(E.Value.data(), 4)),
                                                      std::uint16_t(btreetest::GetLE(E.Value.data() + 4, 2))}});
    return Tree;
}

void ExpectSameEntries(const std::vector<TEntry>& Actual, const std::vector<TEntry>& Model) {
    // ASSERT_EQ returns from this function on a size mismatch, so the loop never reads past either
    // vector.
    ASSERT_EQ(Actual.size(), Model.size());
    for (std::size_t I = 0; I < Model.size(); ++I) {
        // Keys are compared through CompareModelKeys so that two NULL keys count as equal.
        EXPECT_EQ(CompareModelKeys(Actual[I].K, Model[I].K), 0) << "entry " << I;
        EXPECT_EQ(Actual[I].ID, Model[I].ID) << "entry " << I;
    }
}

// ---- navigation --------------------------------------------------------------------------------------------

TEST(RecordIndexNavigation, MovesFromEveryPlace) {
    struct TCase {
        const char* Name;
        int Rows;
        bool Desc;
    };
    // The empty and one-record cases cover the ends meeting; 300 rows (262 after Populate) spread
    // over many leaves; the descending case checks that the index reverses its key order.
    const TCase Cases[] = {{"empty", 0, false}, {"one record", 1, false}, {"many leaves with duplicates", 300, false},
                           {"descending, many leaves", 300, true}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TKeyTable X({Case.Desc ? "K DESC" : "K"});
        std::vector<TEntry> Model;
        // Seed 7 for every case, so the two 300-row cases hold the same records in opposite
        // orders.
        Populate(X, Model, Case.Rows, 7, Case.Desc);
        const std::vector<TKVRRecordID> Order = IDsOf(Model);
        EXPECT_EQ(WalkIndex(X, true), Order);
        EXPECT_EQ(WalkIndex(X, false), Order);
        const TImageTree Tree = ReadImageTree(X, Case.Desc);
        EXPECT_EQ(Tree.Problems, "");
        ExpectSameEntries(Tree.Entries, Model);
        // CheckIntegrity is expected to raise nothing on a tree that the model has just confirmed.
        EXPECT_NO_THROW(X.Index().CheckIntegrity(Sid));

        // Result, BOF, EOF and record of one move: Expected < 0 for no record.
        std::vector<std::uint8_t> Buffer(std::size_t(X.RecordSize()));
        // From < 0 means no start record; Expected is a model position whose record must be both
        // the answer and the bytes read into Buffer, and a negative Expected checks no record.
        auto Check = [&](TKVRGetRecordMode Mode, TStart Start, std::ptrdiff_t From, TKVRGetRecordResult Result,
                         std::ptrdiff_t Expected) {
            SCOPED_TRACE("mode " + std::to_string(Mode) + " start " + std::to_string(Start) + " from " + std::to_string(From));
            // Where the start is BOF or EOF the request carries {-7,0}, an id no record has, so
            // the expected results show that the id plays no part for those starts.
            const TKVRRecordID At = From >= 0 ? Model[std::size_t(From)].ID : TKVRRecordID{-7, 0};
            // The start record's own bytes go into Buffer, since the index finds its position by
            // key.
            if (From >= 0) Buffer = X.Record(At);
            const TKVRNavigationRequest R = Navigate(X, Mode, Start, At, Buffer);
            EXPECT_EQ(R.Result, Result);
            // A failed move is not checked for its BOF and EOF flags.
            if (Result != grrFailed) {
                EXPECT_EQ(R.BOF, Result == grrBOF ? 1 : 0);
                EXPECT_EQ(R.EOF_, Result == grrEOF ? 1 : 0);
            }
            if (Expected >= 0) {
                EXPECT_EQ(R.RecordID, Model[std::size_t(Expected)].ID);
                EXPECT_EQ(Buffer, X.Record(Model[std::size_t(Expected)].ID)) << "the record is read into the buffer";
            }
        };
        const auto N = std::ptrdiff_t(Model.size());
        // On an empty index a move from BOF fails rather than answering EOF; otherwise it gives
        // entry 0.
        Check(grmNext, FromBOF, -1, N ? grrOK : grrFailed, N ? 0 : -1);
        // N - 1 is -1 on an empty index, so no record is checked there.
        Check(grmPrior, FromEOF, -1, N ? grrOK : grrFailed, N - 1);
        // Moving back from BOF, or on from EOF, answers that same end with its flag set, even on
        // an empty index.
        Check(grmPrior, FromBOF, -1, grrBOF, -1);
        Check(grmNext, FromEOF, -1, grrEOF, -1);
        for (std::ptrdiff_t I = 0; I < N; ++I) {
            // From the last entry grmNext answers EOF; from the first, grmPrior answers BOF, where
            // Expected is I - 1 = -1 and no record is checked.
            Check(grmNext, FromRecord, I, I + 1 < N ? grrOK : grrEOF, I + 1 < N ? I + 1 : -1);
            Check(grmPrior, FromRecord, I, I > 0 ? grrOK : grrBOF, I - 1);
        }
        // grmCurrent is refused by the index with errRecIdxGetCurrent.
        EXPECT_EQ(CodeOf([&] { Navigate(X, grmCurrent, FromBOF, {}, Buffer); }), errRecIdxGetCurrent);
    }
}

TEST(RecordIndexNavigation, NearestRecordAfterTheRecordIsGone) {
    TKeyTable X;
    std::vector<TEntry> Model;
    Populate(X, Model, 200, 11);
    // Every fifth record goes, first and last among them; the nearest records of each are its model
    // neighbours once it is gone (equal keys ordered by record id, so a duplicate's run is not skipped).
    std::vector<std::size_t> Picks = {0, Model.size() - 1};
    // Adds positions 3, 8, 13, ... up to the second to last, besides 0 and the last position.
    for (std::size_t I = 3; I + 1 < Model.size(); I += 5) Picks.push_back(I);
    std::vector<TEntry> Gone;
    // The entries are copied before any delete, since the model positions shift as records go.
    for (std::size_t P : Picks) Gone.push_back(Model[P]);
    std::vector<std::uint8_t> Buffer(std::size_t(X.RecordSize()));
    for (const TEntry& G : Gone) {
        // The bytes are saved before the delete so that the request can still carry the gone
        // record's key.
        const std::vector<std::uint8_t> Bytes = X.Record(G.ID);
        X.C->DeleteRow(G.ID);
        const auto It = std::find_if(Model.begin(), Model.end(), [&](const TEntry& E) { return E.ID == G.ID; });
        // At is where the record stood; after the erase Model[At] is its successor and Model[At -
        // 1] its predecessor.
        const std::size_t At = std::size_t(It - Model.begin());
        Model.erase(It);
        for (const TKVRGetRecordMode Mode : {grmNext, grmPrior}) {
            SCOPED_TRACE(Text(G.ID) + (Mode == grmNext ? " next" : " prior"));
            Buffer = Bytes;
            TKVRNavigationRequest R;
            R.Mode = Mode;
            R.RecordID = G.ID;
            R.RecordBuffer = Buffer.data();
            X.Index().GetNearestRecord(Sid, R, nullptr, 0);
            // Next has a successor only while At is still inside the model, and Prior has a
            // predecessor only when At > 0; deleting position 0, for example, leaves Prior to
            // answer BOF.
            const bool Exists = Mode == grmNext ? At < Model.size() : At > 0;
            if (!Exists) {
                EXPECT_EQ(R.Result, Mode == grmNext ? grrEOF : grrBOF);
                // Only the flag of the end that was reached is set.
                EXPECT_EQ(R.EOF_, Mode == grmNext ? 1 : 0);
                EXPECT_EQ(R.BOF, Mode == grmNext ? 0 : 1);
                continue;
            }
            ASSERT_EQ(R.Result, grrOK);
            EXPECT_EQ(R.RecordID, Model[Mode == grmNext ? At : At - 1].ID);
            EXPECT_EQ(Buffer, X.Record(R.RecordID));
        }
    }
    // The table's fetch finds the record gone and asks for the nearest one.
    const TEntry Last = Model.back(), BeforeLast = Model[Model.size() - 2];
    const std::vector<std::uint8_t> Bytes = X.Record(Last.ID);
    X.C->DeleteRow(Last.ID);
    // The cursor is made to look positioned on the deleted record: its bytes, its id and the
    // index, with neither end flag set.
    std::memcpy(X.C->CurrentRecord, Bytes.data(), Bytes.size());
    X.C->RecordID = Last.ID;
    X.C->IndexID = X.IndexID;
    X.C->BOF = 0;
    X.C->EOF_ = 0;
    // The table's GetRecord must then move back to the record before it.
    EXPECT_EQ(X.T->GetRecord(*X.C, grmPrior), grrOK);
    EXPECT_EQ(X.C->RecordID, BeforeLast.ID);
}

TEST(RecordIndexNavigation, PositionCache) {
    TKeyTable X;
    std::vector<TEntry> Model;
    Populate(X, Model, 120, 5);
    // The counter is read once and passed to each navigation, which compares it with the one held
    // in the cache.
    const std::int32_t Counter = X.T->RecordManager->ChangeCounter;
    std::vector<std::uint8_t> Buffer(std::size_t(X.RecordSize()));
    const std::size_t At = 40;
    Buffer = X.Record(Model[At].ID);
    TKVRIndexPositionCache Cache;
    // A move from Model[At] fills the empty cache with the answer Model[At + 1].
    TKVRNavigationRequest R = Navigate(X, grmNext, FromRecord, Model[At].ID, Buffer, &Cache, Counter);
    ASSERT_EQ(R.Result, grrOK);
    // The cache: the index, the record id in bytes 0-5 and zeros, the counter given, the record's path.
    const TKVRRecordID Answer = Model[At + 1].ID;
    EXPECT_EQ(Cache.FirstPosition, X.IndexID);
    EXPECT_EQ(Cache.SecondPosition, Counter);
    EXPECT_EQ(TKVRRecordID::Load(Cache.Value), Answer);
    EXPECT_EQ(Cache.Value[6] | Cache.Value[7], 0);
    TKVRKeyPath Path;
    // The path found by key for the answer must equal the cached one, level count included.
    ASSERT_TRUE(X.Index().FindRecordPosition(Sid, Answer, X.Record(Answer).data(), Path));
    EXPECT_EQ(X.Index().ComparePositions(Cache.KeyPath.get(), &Path), 0);
    EXPECT_EQ(Cache.KeyPath->Count, Path.Count);

    // A record buffer whose key is in no entry cannot be found by key: only a cache that matches in all
    // three values lets the move start.
    struct TCase {
        const char* Name;
        std::int32_t IndexID, Counter;
        TKVRRecordID ID;
        TKVRGetRecordResult Result;
    };
    const TCase Cases[] = {
        {"all three match", X.IndexID, Counter, Answer, grrOK},
        {"the change counter moved", X.IndexID, Counter + 1, Answer, grrFailed},
        {"another index", X.IndexID + 1000, Counter, Answer, grrFailed},
        {"another record", X.IndexID, Counter, Model[At].ID, grrFailed},
    };
    // A copy of the filled cache; each case plants its own copy, since a successful move rewrites
    // the cache it is given.
    const TKVRIndexPositionCache Saved = [&] {
        TKVRIndexPositionCache S;
        S.FirstPosition = Cache.FirstPosition;
        S.SecondPosition = Cache.SecondPosition;
        std::memcpy(S.Value, Cache.Value, 8);
        S.KeyPath->Assign(*Cache.KeyPath);
        return S;
    }();
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TKVRIndexPositionCache Planted;
        Planted.FirstPosition = Case.IndexID;
        // The planted counter is always the saved one; a case varies only the counter passed in,
        // the index id held in the cache, or the id in the request.
        Planted.SecondPosition = Saved.SecondPosition;
        std::memcpy(Planted.Value, Saved.Value, 8);
        Planted.KeyPath->Assign(*Saved.KeyPath);
        // The buffer then carries key 9999, so the start cannot be found by key and only the cache
        // can supply the position.
        X.Fill(9999);  // a key no record has
        std::memcpy(Buffer.data(), X.C->CurrentRecord, Buffer.size());
        R = Navigate(X, grmNext, FromRecord, Case.ID, Buffer, &Planted, Case.Counter);
        EXPECT_EQ(R.Result, Case.Result);
        if (Case.Result == grrOK) {
            // The cache holds Model[At + 1], so a move from there answers Model[At + 2], and the
            // cache advances to it.
            EXPECT_EQ(R.RecordID, Model[At + 2].ID);
            EXPECT_EQ(TKVRRecordID::Load(Planted.Value), Model[At + 2].ID);
        }
    }

    // Through the table: a cursor on the index moves with its own cache.
    X.C->IndexID = X.IndexID;
    // BOF = 1 makes the first GetRecord start before the first entry; the moves use the cursor's
    // own PositionCache.
    X.C->BOF = 1;
    X.C->EOF_ = 0;
    EXPECT_EQ(X.T->GetRecord(*X.C, grmNext), grrOK);
    EXPECT_EQ(X.C->RecordID, Model[0].ID);
    // After the first move the cursor's cache names this index.
    EXPECT_EQ(X.C->PositionCache.FirstPosition, X.IndexID);
    EXPECT_EQ(X.T->GetRecord(*X.C, grmNext), grrOK);
    // The second move goes on from the first answer.
    EXPECT_EQ(X.C->RecordID, Model[1].ID);
}

TEST(RecordIndexNavigation, AnEntryWhoseRecordCannotBeReadIsNoAnswer) {
    TKeyTable X;
    std::vector<TEntry> Model;
    Populate(X, Model, 30, 3);
    // Moving on from Model[4] fills the cache with Model[5].
    std::vector<std::uint8_t> Buffer = X.Record(Model[4].ID);
    TKVRIndexPositionCache Cache;
    ASSERT_EQ(Navigate(X, grmNext, FromRecord, Model[4].ID, Buffer, &Cache, 1).Result, grrOK);
    const std::vector<std::uint8_t> Before = Buffer;
    // The record of the next entry vanishes behind the index's back.
    X.T->Records().Slots.at(std::size_t(Model[6].ID.PageNo)).Live = false;
    // The entry after Model[5] is Model[6], whose record cannot be read, so the move fails.
    const TKVRNavigationRequest R = Navigate(X, grmNext, FromRecord, Model[5].ID, Buffer, &Cache, 1);
    EXPECT_EQ(R.Result, grrFailed);
    EXPECT_EQ(R.RecordID, Model[5].ID) << "the request keeps its position";
    EXPECT_EQ(TKVRRecordID::Load(Cache.Value), Model[5].ID) << "the cache keeps the last answer";
}

// ---- record numbers and key paths --------------------------------------------------------------------------

TEST(RecordIndexNumbers, RecordNumbersAcrossLeaves) {
    TKeyTable X;
    std::vector<TEntry> Model;
    // 400 rows leave 350 entries after the 50 deletes that Populate makes.
    Populate(X, Model, 400, 21);
    // With many leaves, record numbers must be counted across page boundaries.
    ASSERT_GT(ReadImageTree(X).Pages, 20u) << "many leaves";
    TKVRBTreeRecordIndex& Index = X.Index();
    for (std::size_t I = 0; I < Model.size(); ++I) {
        TKVRRecordID ID;
        // Record numbers are 1-based: number I + 1 is model entry I, and GetRecNo maps that
        // entry's id and bytes back to the same number.
        Index.GetRecordIDByRecNo(Sid, ID, std::int64_t(I) + 1);
        ASSERT_EQ(ID, Model[I].ID) << "record number " << I + 1;
        EXPECT_EQ(Index.GetRecNo(Sid, ID, X.Record(ID).data()), std::int64_t(I) + 1);
    }
    // A record whose key is not where its buffer says is not in the index.
    std::vector<std::uint8_t> Wrong = X.KeyRecord(9999);
    // GetRecNo answers -1 rather than raising when the key in the buffer does not lead to the
    // record.
    EXPECT_EQ(Index.GetRecNo(Sid, Model[0].ID, Wrong.data()), -1);

    struct TCase {
        std::int64_t RecNo;
        std::int32_t Code;
    };
    // Numbers below 1, and one past the entry count, raise errRecIdxRecNoRange; number 1 raises
    // nothing (code 0).
    const TCase Cases[] = {{0, errRecIdxRecNoRange}, {-3, errRecIdxRecNoRange},
                           {std::int64_t(Model.size()) + 1, errRecIdxRecNoRange}, {1, 0}};
    for (const TCase& Case : Cases) {
        TKVRRecordID ID;
        EXPECT_EQ(CodeOf([&] { Index.GetRecordIDByRecNo(Sid, ID, Case.RecNo); }), Case.Code) << Case.RecNo;
    }
    // A fresh table with an index but no rows refuses any number with errRecIdxRecNoEmpty instead
    // of a range error.
    TKeyTable Empty;
    TKVRRecordID ID;
    std::string Message;
    EXPECT_EQ(CodeOf([&] { Empty.Index().GetRecordIDByRecNo(Sid, ID, 1); }, &Message), errRecIdxRecNoEmpty);
    EXPECT_EQ(Message, Raised("Cannot retrieve record from empty index", errRecIdxRecNoEmpty));
}

TEST(RecordIndexNumbers, RecordsAtPositionNumbers) {
    TKeyTable X;
    std::vector<TEntry> Model;
    Populate(X, Model, 300, 8);
    TKVRBTreeRecordIndex& Index = X.Index();
    // The leaf capacity used to fold a path into one number; the expectation works out to 216 / 9
    // = 24.
    const std::int32_t Base = Index.GetMaxEntriesPerPage();
    EXPECT_EQ(Base, (256 - 40) / (5 + 4));
    std::int64_t Previous = -1;
    for (const TEntry& E : Model) {
        TKVRKeyPath Path;
        // FindRecordPosition locates an entry by its record's key bytes and its id.
        ASSERT_TRUE(Index.FindRecordPosition(Sid, E.ID, X.Record(E.ID).data(), Path));
        // A position number names the path by its entry numbers only (page numbers -1).
        const std::int64_t Number = Path.GetPositionNumber(Base);
        EXPECT_GT(Number, Previous) << "numbers grow in key order";
        Previous = Number;
        TKVRKeyPath ByNumber;
        // A path rebuilt from its number must lead back to the same record; the number is narrowed
        // to int32 for SetPositionNumber.
        ByNumber.SetPositionNumber(std::int32_t(Number), Base);
        TKVRRecordID ID;
        Index.GetRecordIDAtPath(Sid, ByNumber, ID);
        EXPECT_EQ(ID, E.ID);
    }
    TKVRKeyPath Path;
    // Each malformed path below starts as the valid path of the first entry.
    ASSERT_TRUE(Index.FindRecordPosition(Sid, Model[0].ID, X.Record(Model[0].ID).data(), Path));
    TKVRRecordID ID;
    TKVRKeyPath Past = Path;
    // An entry number equal to the leaf's entry count is one past its last entry.
    Past.Levels[Past.Count - 1].EntryNo = Past.Levels[Past.Count - 1].EntryCount;
    TKVRKeyPath Deeper = Path;
    // Deeper has one level too many; Shallower has one too few, and Negative has a negative entry
    // number at the top level.
    Deeper.Push(-1, 0, 0);
    TKVRKeyPath Shallower = Path;
    Shallower.Pop();
    TKVRKeyPath Negative = Path;
    Negative.Levels[0].EntryNo = -1;
    for (const TKVRKeyPath* Bad : {&Past, &Deeper, &Shallower, &Negative})
        EXPECT_EQ(CodeOf([&] { Index.GetRecordIDAtPath(Sid, *Bad, ID); }), errRecIdxValueNoPath);
    // An empty path is refused with the same code.
    EXPECT_EQ(CodeOf([&] { Index.GetRecordIDAtPath(Sid, TKVRKeyPath(), ID); }), errRecIdxValueNoPath);
}

// ---- range scans -------------------------------------------------------------------------------------------

// An index condition whose key record is Record, over the index's first Columns columns.
std::unique_ptr<TKVRScanSearchCondition> MakeCondition(TKVRScanOperator Op, const std::vector<std::uint8_t>& Record,
                                                       bool Partial = false, std::int32_t Columns = 1) {
    // The key buffer is as large as a whole record and holds a copy of it; KeyFieldCount says how
    // many leading index columns of it the condition uses.
    auto C = std::make_unique<TKVRScanSearchCondition>();
    C->AllocKeyBuffer(std::int32_t(Record.size()));
    std::memcpy(C->KeyBuffer(), Record.data(), Record.size());
    C->Operator = Op;
    C->KeyFieldCount = Columns;
    C->IsIndexCondition = true;
    C->PartialKey = Partial;
    return C;
}

// Whether an entry that compares C (-1, 0, 1) with a condition's key satisfies its operator.
bool Admits(TKVRScanOperator Op, int C) {
    // C is the entry's comparison with the key, so soBefore admits entries below the key; soNone
    // and any other operator admit nothing.
    switch (Op) {
        case soEqual: return C == 0;
        case soBefore: return C < 0;
        case soAfter: return C > 0;
        case soBeforeOrEqual: return C <= 0;
        case soAfterOrEqual: return C >= 0;
        default: return false;
    }
}

// The records of a whole scan: a first call with Restart (or, with From, without it from that record), then
// steps until ScanNext answers False.
std::vector<TKVRRecordID> Scan(TKeyTable& X, bool Forward, const TKVRScanSearchCondition* Start,
                               const TKVRScanSearchCondition* End, const TKVRRecordID* From = nullptr) {
    TKVRBTreeRecordIndex& Index = X.Index();
    // Each scan has its own position, freed at the end.
    std::unique_ptr<TKVRScanPosition> Position = Index.CreateScanPosition();
    std::vector<std::uint8_t> Buffer;
    TKVRRecordID ID;
    if (From) {
        ID = *From;
        Buffer = X.Record(ID);
    }
    std::vector<TKVRRecordID> IDs;
    // Without From the first call restarts at the conditions; with From it passes that record's
    // bytes and id, and the scan goes on after that record.
    bool Restart = From == nullptr;
    // Buffer is empty without From, so no record bytes are passed then; each true answer leaves
    // the found id in ID.
    while (Index.ScanNext(Sid, Restart, Forward, Start, End, Buffer.empty() ? nullptr : Buffer.data(), ID,
                          Position.get())) {
        IDs.push_back(ID);
        Restart = false;
        // The cap ends a scan that never answers False.
        if (IDs.size() > 100000) break;
    }
    Index.FreeScanPosition(Position);
    return IDs;
}

// The model's records that Keep admits, in scan order.
std::vector<TKVRRecordID> Expected(const std::vector<TEntry>& Model, bool Forward,
                                   const std::function<bool(std::size_t)>& Keep) {
    std::vector<TKVRRecordID> IDs;
    for (std::size_t I = 0; I < Model.size(); ++I)
        if (Keep(I)) IDs.push_back(Model[I].ID);
    // The model is kept forward, so a backward scan expects the same records reversed.
    if (!Forward) std::reverse(IDs.begin(), IDs.end());
    return IDs;
}

std::string KeyText(const TKey& K) { return K ? std::to_string(*K) : "NULL"; }

TEST(RecordIndexScan, RangesMatchTheModel) {
    TKeyTable X;
    std::vector<TEntry> Model;
    Populate(X, Model, 300, 13);
    // NULL, keys inside the stored range -20 .. 20, and -25 and 25 outside it, so conditions below
    // and above every entry are tried.
    const TKey Keys[] = {std::nullopt, -25, -3, 0, 7, 25};
    const TKVRScanOperator Ops[] = {soEqual, soBefore, soAfter, soBeforeOrEqual, soAfterOrEqual};
    auto Cmp = [&](std::size_t I, const TKey& K) { return CompareModelKeys(Model[I].K, K); };
    for (const bool Forward : {true, false}) {
        // Without conditions: the whole index.
        EXPECT_EQ(Scan(X, Forward, nullptr, nullptr), Expected(Model, Forward, [](std::size_t) { return true; }));
        // A start condition alone: every entry it admits (an equality: its run of equal keys).
        for (const TKVRScanOperator Op : Ops)
            for (const TKey& K : Keys) {
                SCOPED_TRACE("op " + std::to_string(Op) + " key " + KeyText(K) + (Forward ? " forward" : " backward"));
                // The key record carries K in its K field; a one-column condition compares only
                // that.
                const auto Start = MakeCondition(Op, X.KeyRecord(K));
                // With no end condition the scan must return exactly the entries the start
                // operator admits, in either direction; soBefore with key 0, for example, yields
                // every NULL and negative key.
                EXPECT_EQ(Scan(X, Forward, Start.get(), nullptr),
                          Expected(Model, Forward, [&](std::size_t I) { return Admits(Op, Cmp(I, K)); }));
            }
        // A lower and an upper bound; a backward scan starts from the upper one.
        for (const TKVRScanOperator LowOp : {soAfter, soAfterOrEqual})
            for (const TKVRScanOperator HighOp : {soBefore, soBeforeOrEqual})
                for (const TKey& Low : Keys)
                    for (const TKey& High : Keys) {
                        SCOPED_TRACE(KeyText(Low) + " op " + std::to_string(LowOp) + " .. " + KeyText(High) + " op " +
                                     std::to_string(HighOp) + (Forward ? " forward" : " backward"));
                        const auto L = MakeCondition(LowOp, X.KeyRecord(Low));
                        const auto H = MakeCondition(HighOp, X.KeyRecord(High));
                        // Forward, the lower bound starts the scan and the upper one ends it;
                        // backward they swap, and both directions must return the entries inside
                        // both bounds, none when Low lies above High.
                        EXPECT_EQ(Scan(X, Forward, Forward ? L.get() : H.get(), Forward ? H.get() : L.get()),
                                  Expected(Model, Forward, [&](std::size_t I) {
                                      return Admits(LowOp, Cmp(I, Low)) && Admits(HighOp, Cmp(I, High));
                                  }));
                    }
    }
}

TEST(RecordIndexScan, ResumesAfterTheCallersRecord) {
    TKeyTable X;
    std::vector<TEntry> Model;
    Populate(X, Model, 200, 17);
    auto Cmp = [&](std::size_t I, const TKey& K) { return CompareModelKeys(Model[I].K, K); };
    // A closed range -3 .. 7 and an equality on 0, shared by the cases.
    const auto Low = MakeCondition(soAfterOrEqual, X.KeyRecord(-3));
    const auto High = MakeCondition(soBeforeOrEqual, X.KeyRecord(7));
    const auto Equal = MakeCondition(soEqual, X.KeyRecord(0));
    struct TCase {
        const char* Name;
        const TKVRScanSearchCondition *Start, *End;  // for a forward scan; a backward one swaps them
        std::function<bool(std::size_t)> InRange;
    };
    const TCase Cases[] = {
        {"no condition", nullptr, nullptr, [](std::size_t) { return true; }},
        {"equal keys", Equal.get(), nullptr, [&](std::size_t I) { return Cmp(I, 0) == 0; }},
        {"a closed range", Low.get(), High.get(), [&](std::size_t I) { return Cmp(I, -3) >= 0 && Cmp(I, 7) <= 0; }},
    };
    for (const TCase& Case : Cases)
        for (const bool Forward : {true, false})
            for (std::size_t From = 0; From < Model.size(); From += 9) {
                SCOPED_TRACE(std::string(Case.Name) + (Forward ? " forward" : " backward") + " from " + std::to_string(From));
                // From the caller's record when it lies in the range or beyond its start; a record before
                // the range starts the scan at the range's start.
                const bool Swap = !Forward && Case.End;
                EXPECT_EQ(Scan(X, Forward, Swap ? Case.End : Case.Start, Swap ? Case.Start : Case.End, &Model[From].ID),
                          Expected(Model, Forward, [&](std::size_t I) {
                              // The caller's record itself is not returned again: only entries in
                              // the range that lie strictly after From (before it, backward).
                              return Case.InRange(I) && (Forward ? I > From : I < From);
                          }));
            }

    TKVRBTreeRecordIndex& Index = X.Index();
    std::unique_ptr<TKVRScanPosition> Position = Index.CreateScanPosition();
    TKVRRecordID ID;
    // A first call with Restart on a fresh position answers a record.
    ASSERT_TRUE(Index.ScanNext(Sid, true, true, Low.get(), High.get(), nullptr, ID, Position.get()));
    std::string Message;
    // Restarting again on the same position, now in use, raises errScanNextParams.
    EXPECT_EQ(CodeOf([&] { Index.ScanNext(Sid, true, true, Low.get(), High.get(), nullptr, ID, Position.get()); }, &Message),
              errScanNextParams);
    EXPECT_EQ(Message, Raised("Index error: invalid params", errScanNextParams));
    // A scan without a position raises errScanNextNil.
    EXPECT_EQ(CodeOf([&] { Index.ScanNext(Sid, true, true, Low.get(), High.get(), nullptr, ID, nullptr); }),
              errScanNextNil);
}

TEST(RecordIndexScan, PartialTextMatch) {
    // S keeps 5 characters in its key, so most texts below fill the prefix and ties are settled by the records.
    TKeyTable X({"S"}, false, 5);
    // Texts use only 'a' and 'b', so many rows share prefixes and whole values.
    std::mt19937 Rng(29);
    struct TTextEntry {
        std::optional<std::string> S;
        TKVRRecordID ID;
    };
    std::vector<TTextEntry> Rows;
    for (int I = 0; I < 250; ++I) {
        std::optional<std::string> S;
        // An empty text would be stored as NULL: the texts have 1 to 8 characters.
        if (Rng() % 12 != 0) {
            S = std::string();
            for (std::uint32_t N = 1 + Rng() % 8; N > 0; --N) S->push_back(Rng() % 2 ? 'a' : 'b');
        }
        // K is set to I, but the index covers S alone.
        X.Fill(I, S);
        Rows.push_back({S, X.C->InsertRow()});
    }
    std::stable_sort(Rows.begin(), Rows.end(), [](const TTextEntry& A, const TTextEntry& B) {
        // NULL comes before any text, texts go in byte order, and equal texts (two NULLs included)
        // go by record id.
        if (A.S != B.S) return !A.S || (B.S && *A.S < *B.S);
        return A.ID < B.ID;
    });
    std::vector<TEntry> Model;
    // Only the ids of this model are read, through Expected; the texts are taken from Rows at the
    // same position.
    for (const TTextEntry& R : Rows) Model.push_back({std::nullopt, R.ID});
    struct TCase {
        TKVRScanOperator Op;
        std::string Key;
        bool Partial;
    };
    // Keys shorter than, equal to and longer than the 5 kept characters, each partial or whole;
    // 'bbbbbbbb' is the longest text a row can have.
    const TCase Cases[] = {{soEqual, "ab", true},        {soEqual, "ab", false},    {soEqual, "ababa", true},
                           {soEqual, "ababab", true},    {soEqual, "b", true},      {soAfterOrEqual, "ba", true},
                           {soBefore, "abb", true},      {soAfter, "abab", true},   {soBeforeOrEqual, "aab", true},
                           {soEqual, "bbbbbbbb", false}, {soAfter, "abab", false}};
    for (const TCase& Case : Cases)
        for (const bool Forward : {true, false}) {
            SCOPED_TRACE("op " + std::to_string(Case.Op) + " '" + Case.Key + "'" + (Case.Partial ? " partial" : "") +
                         (Forward ? " forward" : " backward"));
            // The key record is a filled row with S set to the case's key; this Fill also takes
            // the next ID.
            X.Fill(0, Case.Key);
            const auto Start = MakeCondition(Case.Op, std::vector<std::uint8_t>(X.C->CurrentRecord,
                                                                                X.C->CurrentRecord + X.RecordSize()),
                                             Case.Partial);
            EXPECT_EQ(Scan(X, Forward, Start.get(), nullptr), Expected(Model, Forward, [&](std::size_t I) {
                          const std::optional<std::string>& S = Rows[I].S;
                          // A NULL text sorts before every key, so it counts as C = -1.
                          if (!S) return Admits(Case.Op, -1);
                          // A partial key compares only as many characters of the text as the key
                          // has: for 'ab', the text 'abba' is seen as 'ab' and equals it, while as
                          // a whole value it comes after 'ab'.
                          const std::string Seen = Case.Partial ? S->substr(0, Case.Key.size()) : *S;
                          const int C = Seen.compare(Case.Key);
                          return Admits(Case.Op, C < 0 ? -1 : (C > 0 ? 1 : 0));
                      }));
        }
    EXPECT_EQ(X.Index().KeyRef().PartialLengths(), std::vector<std::int32_t>{-1}) << "whole values again";
}

// ---- uniqueness --------------------------------------------------------------------------------------------

TEST(RecordIndexUnique, KeysAgainstStoredRecords) {
    TRecordWorld W;
    TKVRFieldDefs Fields;
    AddField(Fields, "K", dtInteger);
    AddField(Fields, "S", dtString, 40);
    AddField(Fields, "CI", dtString, 10);
    // Four indexes: UK unique on K, US unique on S with 20 kept characters, UC a primary index on
    // CI compared without case, and NK an ordinary index on K.
    TKVRIndexDefs Indexes;
    AddIndex(Indexes, "UK", {"K"}, true);
    AddIndex(Indexes, "US", {"S"}, true, false, 20);
    AddIndex(Indexes, "UC", {"CI NOCASE"}, false, true);  // a primary index is unique as well
    AddIndex(Indexes, "NK", {"K"});
    TRecordTable& T = W.MakeTable("T", Fields, Indexes);
    TRecordCursor& Cur = W.Open(T);
    struct TRow {
        TKey K;
        std::optional<std::string> S, CI;
    };
    auto Fill = [&](const TRow& Row) {
        Cur.Clear();
        if (Row.K) Cur.SetInt("K", *Row.K);
        if (Row.S) Cur.SetText("S", *Row.S);
        if (Row.CI) Cur.SetText("CI", *Row.CI);
    };
    // Two texts longer than the 20 characters the key keeps, equal in them.
    const std::string Long1 = "abcdefghijklmnopqrstuvwxyz-1", Long2 = "abcdefghijklmnopqrstuvwxyz-2";
    // Row 0 has a NULL K and row 1 has K = 5; CI holds 'Hello' and 'World'.
    const TRow Stored[] = {{std::nullopt, Long1, "Hello"}, {5, Long2, "World"}};
    std::vector<TKVRRecordID> IDs;
    for (const TRow& Row : Stored) {
        Fill(Row);
        IDs.push_back(Cur.InsertRow());
    }
    std::vector<TKVRBTreeRecordIndex*> Index;
    // Index[I] follows the definition order: UK, US, UC, NK.
    for (std::int32_t I = 0; I < 4; ++I)
        Index.push_back(&static_cast<TKVRBTreeRecordIndex&>(T.IndexManager->GetIndexByID(T.IndexManager->IndexDefs.GetIndexDef(I).ObjectID)));

    struct TCase {
        const char* Name;
        TRow Row;
        bool UK, US, UC;  // NK admits every key
    };
    // Each case fills the cursor's record without inserting it. Two NULL keys collide in UK. Long1
    // collides in US, yet the 20-character prefix alone collides with neither stored text although
    // both share it, so ties on the kept prefix are settled by the stored records.
    const TCase Cases[] = {
        {"a second NULL key", {std::nullopt, "x", "x"}, false, true, true},
        {"a stored number", {5, "x", "x"}, false, true, true},
        {"a new number", {6, "x", "x"}, true, true, true},
        {"a stored long text", {6, Long1, "x"}, true, false, true},
        {"a long text that differs past the kept prefix", {6, "abcdefghijklmnopqrstuvwxyz-3", "x"}, true, true, true},
        {"the kept prefix alone", {6, "abcdefghijklmnopqrst", "x"}, true, true, true},
        {"a stored text in other case", {6, "x", "hELLO"}, true, true, false},
        {"a new text", {6, "x", "Hellp"}, true, true, true},
        {"NULL where none is stored", {6, std::nullopt, std::nullopt}, true, true, true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Fill(Case.Row);
        // IsKeyUnique gets the new key from the record buffer alone.
        EXPECT_EQ(Index[0]->IsKeyUnique(Sid, Cur.CurrentRecord), Case.UK);
        EXPECT_EQ(Index[1]->IsKeyUnique(Sid, Cur.CurrentRecord), Case.US);
        EXPECT_EQ(Index[2]->IsKeyUnique(Sid, Cur.CurrentRecord), Case.UC);
        EXPECT_TRUE(Index[3]->IsKeyUnique(Sid, Cur.CurrentRecord));
    }
    EXPECT_GT(Index[1]->KeyRef().ResolvedTies(), 0) << "the long texts were told apart by their records";

    // An update is checked only when its key changes.
    std::vector<std::uint8_t> Old(std::size_t(T.GetRecordBufferSize()));
    // Old holds the stored bytes of the first row (NULL, Long1, 'Hello'), the record as it was
    // before each update.
    std::memcpy(Old.data(), T.Records().Slots[0].Bytes.data(), Old.size());
    struct TUpdate {
        const char* Name;
        TRow Row;
        bool UK, UC;
    };
    // 'HELLO' keeps UC's key because UC compares without case, so it passes; 'world' takes row 1's
    // key there.
    const TUpdate Updates[] = {
        {"unchanged", Stored[0], true, true},
        {"the text in other case keeps its key", {std::nullopt, Long1, "HELLO"}, true, true},
        {"to another record's number", {5, Long1, "Hello"}, false, true},
        {"to another record's text", {std::nullopt, Long1, "world"}, true, false},
        {"to a new number", {9, Long1, "Hello"}, true, true},
    };
    for (const TUpdate& U : Updates) {
        SCOPED_TRACE(U.Name);
        Fill(U.Row);
        // An update whose key equals the old one passes although that key is stored, since the
        // stored key is the updated record's own.
        EXPECT_EQ(Index[0]->CheckUniqueOnUpdate(Sid, Old.data(), Cur.CurrentRecord), U.UK);
        EXPECT_EQ(Index[2]->CheckUniqueOnUpdate(Sid, Old.data(), Cur.CurrentRecord), U.UC);
    }
}

TEST(RecordIndexUnique, AnUpdateThatKeepsTheKeyWritesNoPage) {
    TKeyTable X;
    std::vector<TEntry> Model;
    Populate(X, Model, 100, 31);
    // Applying first sets a baseline, so Writes counts only the pages written by the edits below.
    X.Store().ApplyChanges(Sid);
    const int Writes = X.Store().Writes;
    X.C->EditRow(Model[10].ID);
    // S is not in the index, so this edit leaves K and its index entry as they were.
    X.C->SetText("S", "another text");
    X.C->PostRow();
    EXPECT_EQ(X.Store().Writes, Writes);
    // The record itself was still rewritten in memory.
    EXPECT_EQ(X.Record(Model[10].ID), std::vector<std::uint8_t>(X.C->CurrentRecord, X.C->CurrentRecord + X.RecordSize()));
    X.C->EditRow(Model[10].ID);
    X.C->SetInt("K", 1000);
    X.C->PostRow();
    EXPECT_GT(X.Store().Writes, Writes) << "a new key does";
    // 1000 is above every key, so the record moves to the end of the model.
    Model[10].K = 1000;
    SortModel(Model);
    EXPECT_EQ(WalkIndex(X, true), IDsOf(Model));
}

// ---- estimates ---------------------------------------------------------------------------------------------

TEST(RecordIndexEstimate, WithinZeroAndTotal) {
    const TKVRScanOperator LowOps[] = {soAfter, soAfterOrEqual}, HighOps[] = {soBefore, soBeforeOrEqual};
    // 0 rows, 12 rows (10 after Populate) on one leaf, and 400 rows (350) over many leaves.
    for (const int Rows : {0, 12, 400}) {
        SCOPED_TRACE(std::to_string(Rows) + " rows");
        TKeyTable X;
        std::vector<TEntry> Model;
        Populate(X, Model, Rows, 41);
        const auto Total = std::int64_t(Model.size());
        TKVRBTreeRecordIndex& Index = X.Index();
        // With 11 bytes per entry plus 18, the limit of 216 allows at most 18 entries: 10 entries
        // give 128, while 350 give 3868.
        const bool OneLeaf = Model.size() * (5 + 6) + 18 <= 216;
        std::mt19937 Rng(43);
        auto RandomKey = [&]() -> TKey {
            // Keys from -25 .. 25 and NULL, wider than the stored -20 .. 20.
            if (Rng() % 8 == 0) return std::nullopt;
            return std::int32_t(Rng() % 51) - 25;
        };
        for (int Round = 0; Round < 200; ++Round) {
            const TKVRScanOperator LowOp = LowOps[Rng() % 2], HighOp = HighOps[Rng() % 2];
            const TKey LowKey = RandomKey(), HighKey = RandomKey();
            const auto Low = MakeCondition(LowOp, X.KeyRecord(LowKey));
            const auto High = MakeCondition(HighOp, X.KeyRecord(HighKey));
            // Total is the count the estimate is bounded by.
            const std::int64_t N = Index.EstimateRangeCount(Sid, *Low, *High, Total);
            SCOPED_TRACE(KeyText(LowKey) + " .. " + KeyText(HighKey));
            EXPECT_GE(N, 0);
            EXPECT_LE(N, Total);
            // Swapping the two bounds must not change the estimate.
            EXPECT_EQ(Index.EstimateRangeCount(Sid, *High, *Low, Total), N) << "the bounds in either order";
            if (OneLeaf) {
                // On one leaf the positions are exact.
                const auto Count = std::count_if(Model.begin(), Model.end(), [&](const TEntry& E) {
                    return Admits(LowOp, CompareModelKeys(E.K, LowKey)) && Admits(HighOp, CompareModelKeys(E.K, HighKey));
                });
                EXPECT_EQ(N, Count);
            }
        }
        // From NULL upward to 1000 covers every key, NULL included, so the estimate must equal
        // Total; with 0 rows both are 0.
        const auto All = MakeCondition(soAfterOrEqual, X.KeyRecord(std::nullopt));
        const auto Top = MakeCondition(soBeforeOrEqual, X.KeyRecord(1000));
        EXPECT_EQ(Index.EstimateRangeCount(Sid, *All, *Top, Total), Total) << "the whole range";
    }
    TKeyTable X;
    // A and B are reused with their operators rewritten; their keys 1 and 2 play no part in the
    // kinds.
    const auto A = MakeCondition(soAfter, X.KeyRecord(1)), B = MakeCondition(soBefore, X.KeyRecord(2));
    const struct {
        TKVRScanOperator Op;
        int Kind;
    } Kinds[] = {{soAfter, -1}, {soAfterOrEqual, -1}, {soBefore, 1}, {soBeforeOrEqual, 1}, {soEqual, -1}, {soNone, 0}};
    for (const auto& K : Kinds) {
        A->Operator = K.Op;
        EXPECT_EQ(X.Index().CompareConditionKinds(*A, *B), K.Kind) << int(K.Op);
    }
    // An equality is the lower end against an upper bound and the upper end against a lower one, whichever
    // comes first; two bounds on one side bound no range.
    const struct {
        TKVRScanOperator First, Second;
        int Kind;
    } Pairs[] = {{soEqual, soBeforeOrEqual, -1}, {soEqual, soAfter, 1}, {soBefore, soEqual, 1},
                 {soAfterOrEqual, soEqual, -1}, {soAfter, soAfterOrEqual, -1}, {soBefore, soBeforeOrEqual, 1}};
    for (const auto& P : Pairs) {
        A->Operator = P.First;
        B->Operator = P.Second;
        EXPECT_EQ(X.Index().CompareConditionKinds(*A, *B), P.Kind) << int(P.First) << " " << int(P.Second);
    }
}

// ---- storage -----------------------------------------------------------------------------------------------

// Adds index Name over Columns to X's table, built over the records it holds; returns its ObjectID.
std::int32_t AddIndexNow(TKeyTable& X, std::string_view Name, const std::vector<std::string>& Columns, bool Unique = false,
                         bool Primary = false, std::int32_t Prefix = 20) {
    TKVRIndexDefs Defs;
    X.T->AddIndex(AddIndex(Defs, Name, Columns, Unique, Primary, Prefix), X.C);
    return X.T->IndexManager->IndexDefs.FindIndexDef(Name)->ObjectID;
}

TEST(RecordIndexStorage, CreateOverStoredRecords) {
    // No index at first, so Populate writes no page and the store stays empty.
    TKeyTable X(std::vector<std::string>{});
    std::vector<TEntry> Model;
    Populate(X, Model, 300, 47);
    ASSERT_EQ(X.Store().Images.size(), 0u);
    // Building over the stored records must give exactly the model's entries; IndexID is set so
    // that the helpers reach the new index.
    X.IndexID = AddIndexNow(X, "IK", {"K"});
    const TImageTree Tree = ReadImageTree(X);
    EXPECT_EQ(Tree.Problems, "");
    ExpectSameEntries(Tree.Entries, Model);
    EXPECT_EQ(X.Store().Images.size(), Tree.Pages) << "every stored page is a page of the tree";
    EXPECT_GT(Tree.Pages, 20u);
    // Walked backward through the engine, the new index also gives the model's order.
    EXPECT_EQ(WalkIndex(X, false), IDsOf(Model));
    // The definition the manager keeps names the root.
    EXPECT_EQ(X.T->IndexManager->IndexDefs.FindIndexDef("IK")->RootPageNo, X.Index().GetIndexDef().RootPageNo);
}

TEST(RecordIndexStorage, AFailedBuildLeavesNoPage) {
    struct TCase {
        const char* Name;
        std::vector<TKey> Keys;
        std::vector<std::string> Columns;
        bool Unique, Primary;
        std::int32_t Prefix, Code;
        const char* Message;
    };
    const char* const Duplicate = "Cannot create unique index 'UX'. Duplicate key found";
    // The primary case repeats (K, S) because the case rows all carry S 'same'; the L case asks
    // for 100 kept characters on 256-byte pages.
    const TCase Cases[] = {
        {"unique over a repeated key", {1, 2, 3, 2}, {"K"}, true, false, 20, errUniqueIndexDuplicates, Duplicate},
        {"unique over two NULL keys", {std::nullopt, 1, std::nullopt}, {"K"}, true, false, 20, errUniqueIndexDuplicates,
         Duplicate},
        {"primary over a repeated pair", {4, 4}, {"K", "S"}, false, true, 20, errUniqueIndexDuplicates, Duplicate},
        {"a key too large for the pages", {1}, {"L"}, false, false, 100, errIndexKeyTooLarge, nullptr},
        {"a field the table lacks", {1}, {"NOPE"}, false, false, 20, errIndexFieldNotFound, nullptr},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TKeyTable X;
        std::vector<TEntry> Model;
        // Each case gets a fresh table whose index IX exists beside the one the build tries to
        // add.
        Populate(X, Model, 150, 53);
        for (const TKey& K : Case.Keys) {
            // Case keys carry S 'same' so that a primary index on K and S sees repeated pairs.
            Model.push_back({K, X.Insert(K, "same")});
        }
        // Enough records after the duplicate that the build has grown a tree of several pages by then.
        for (int I = 0; I < 60; ++I) Model.push_back({100 + I, X.Insert(100 + I, "row " + std::to_string(I))});
        SortModel(Model);
        // Pages are counted after applying, so the count includes IX's tree.
        X.Store().ApplyChanges(Sid);
        const std::size_t Pages = X.Store().Images.size();
        std::string Message;
        // AddIndexNow raises inside T->AddIndex, so it never reaches its lookup of the definition.
        EXPECT_EQ(CodeOf([&] { AddIndexNow(X, "UX", Case.Columns, Case.Unique, Case.Primary, Case.Prefix); }, &Message), Case.Code);
        if (Case.Message) {
            EXPECT_EQ(Message, Raised(Case.Message, Case.Code));
        }
        X.Store().ApplyChanges(Sid);
        EXPECT_EQ(X.Store().Images.size(), Pages) << "the pages built are freed";
        // Only IX remains in the manager.
        EXPECT_EQ(X.T->IndexManager->IndexDefs.GetCount(), 1) << "and the definition is gone";
        EXPECT_EQ(WalkIndex(X, true), IDsOf(Model)) << "the other index is whole";
    }
}

TEST(RecordIndexStorage, EmptyRebuildAndDrop) {
    TKeyTable X;
    std::vector<TEntry> Model;
    Populate(X, Model, 250, 59);
    // Kept to check that EmptyIndex keeps the root and RebuildIndex replaces it.
    const std::int32_t OldRoot = X.Index().GetIndexDef().RootPageNo;

    // EmptyIndex removes every entry and keeps the root page as an empty tree.
    X.T->IndexManager->EmptyIndex(Sid, X.IndexID);
    EXPECT_TRUE(WalkIndex(X, true).empty());
    EXPECT_EQ(ReadImageTree(X).Pages, 1u);
    EXPECT_EQ(X.Store().Images.size(), 1u) << "only the root is left";
    EXPECT_EQ(X.Index().GetIndexDef().RootPageNo, OldRoot);

    // RebuildIndex builds a new tree from the records through the cursor.
    X.Index().RebuildIndex(X.C);
    const std::int32_t NewRoot = X.Index().GetIndexDef().RootPageNo;
    EXPECT_NE(NewRoot, OldRoot) << "a new tree";
    const TImageTree Tree = ReadImageTree(X);
    EXPECT_EQ(Tree.Problems, "");
    ExpectSameEntries(Tree.Entries, Model);
    EXPECT_EQ(X.Store().Images.size(), Tree.Pages) << "the old tree's pages are gone";

    // The manager's definition is given the rebuilt root before the drop; after the drop no page
    // image remains and the manager has no definition.
    X.T->IndexManager->IndexDefs.GetIndexDef(0).RootPageNo = NewRoot;
    X.T->IndexManager->DropIndex(Sid, X.IndexID);
    X.Store().ApplyChanges(Sid);
    EXPECT_EQ(X.Store().Images.size(), 0u);
    EXPECT_EQ(X.T->IndexManager->IndexDefs.GetCount(), 0);
}

TEST(RecordIndexStorage, RefusalsWithTheirCodes) {
    TKeyTable X({"K", "S"});
    std::vector<TEntry> Model;
    Populate(X, Model, 40, 61);
    TKVRBTreeRecordIndex& Index = X.Index();
    // A copy of the definition with RootPageNo -1 opens Bare as an index with no tree.
    TKVRIndexDef Def;
    Def.Assign(Index.GetIndexDef());
    Def.RootPageNo = -1;
    TKVRBTreeRecordIndex Bare(*X.T->IndexManager);
    Bare.OpenIndex(Def);

    std::vector<std::uint8_t> Buffer = X.Record(Model[0].ID);
    // A partial condition, so each refusal below can also be checked to leave the key whole again.
    const auto Start = MakeCondition(soEqual, X.KeyRecord(3), true);
    TKVRRecordBitmap Bitmap(X.T);
    TKVRKeyPath Path;
    TKVRRecordID ID = Model[0].ID;
    std::unique_ptr<TKVRScanPosition> Position = Bare.CreateScanPosition();
    // Builds a request that starts at BOF and carries Model[0]'s id and bytes.
    auto Request = [&](TKVRGetRecordMode Mode) {
        TKVRNavigationRequest R;
        R.Mode = Mode;
        R.BOF = 1;
        R.RecordID = ID;
        R.RecordBuffer = Buffer.data();
        return R;
    };
    // The cursor holds Model[0]'s record for InsertRecordKey and DeleteRecordKey.
    std::memcpy(X.C->CurrentRecord, Buffer.data(), Buffer.size());
    X.C->RecordID = ID;
    struct TCase {
        const char* Name;
        std::function<void()> Op;
        std::int32_t Code;
    };
    // Each operation on Bare raises its own code with the text 'Invalid page number'.
    const TCase NoTree[] = {
        {"DropIndex", [&] { Bare.DropIndex(Sid); }, errRecIdxDropNoRoot},
        {"EmptyIndex", [&] { Bare.EmptyIndex(Sid); }, errRecIdxEmptyNoRoot},
        {"the first record", [&] { Bare.GetRecordIDByRecNo(Sid, ID, 1); }, errRecIdxFirstNoRoot},
        {"a backward scan from the end", [&] { Bare.ScanNext(Sid, true, false, nullptr, nullptr, nullptr, ID, Position.get()); },
         errRecIdxLastNoRoot},
        {"GetRecord", [&] { auto R = Request(grmNext); Bare.GetRecord(Sid, R, nullptr, 0); }, errRecIdxGetRecordNoRoot},
        {"FindRecordPosition", [&] { Bare.FindRecordPosition(Sid, ID, Buffer.data(), Path); }, errRecIdxFindNoRoot},
        {"GetRecNo", [&] { Bare.GetRecNo(Sid, ID, Buffer.data()); }, errRecIdxFindNoRoot},
        {"a scan with a condition", [&] { Bare.ScanNext(Sid, true, true, Start.get(), nullptr, nullptr, ID, Position.get()); },
         errRecIdxFindNoRoot},
        {"EstimateRangeCount", [&] { Bare.EstimateRangeCount(Sid, *Start, *Start, 10); }, errRecIdxEstimateNoRoot},
        {"IsKeyUnique", [&] { Bare.IsKeyUnique(Sid, Buffer.data()); }, errRecIdxUniqueNoRoot},
        {"InsertRecordKey", [&] { Bare.InsertRecordKey(*X.C); }, errRecIdxInsertNoRoot},
        {"GetNearestRecord", [&] { auto R = Request(grmNext); Bare.GetNearestRecord(Sid, R, nullptr, 0); },
         errRecIdxNearestNoRoot},
    };
    for (const TCase& Case : NoTree) {
        std::string Message;
        EXPECT_EQ(CodeOf(Case.Op, &Message), Case.Code) << Case.Name;
        EXPECT_EQ(Message, Raised("Invalid page number", Case.Code)) << Case.Name;
        // After any refusal the key description is back to both columns with no partial lengths.
        EXPECT_EQ(Bare.KeyRef().ColumnCount, 2) << Case.Name << ": the whole key again";
        EXPECT_EQ(Bare.KeyRef().PartialLengths(), (std::vector<std::int32_t>{-1, -1})) << Case.Name;
    }

    TKVRKeyPath First;
    // A valid path in the real index, used wherever a path is needed.
    ASSERT_TRUE(Index.FindRecordPosition(Sid, ID, Buffer.data(), First));
    // A record with key 777, which no entry has.
    std::vector<std::uint8_t> Unindexed = X.KeyRecord(777);
    // Refusals with other codes: on Bare a delete reports the key as missing and a path lookup
    // reports the path, while the remaining cases go to the real index.
    const TCase Other[] = {
        {"DeleteRecordKey without a tree", [&] { Bare.DeleteRecordKey(*X.C); }, errRecIdxDeleteMissing},
        {"RemoveDuplicates without a tree", [&] { Bare.RemoveDuplicates(Sid, &Bitmap, 1); }, errRecIdxFirstNoRoot},
        {"GetRecordIDAtPath without a tree", [&] { Bare.GetRecordIDAtPath(Sid, First, ID); }, errRecIdxValueNoPath},
        {"GetRecord grmCurrent", [&] { auto R = Request(grmCurrent); Index.GetRecord(Sid, R, nullptr, 0); },
         errRecIdxGetCurrent},
        {"a nil first position", [&] { Index.ComparePositions(nullptr, &First); }, errComparePositionsNil1},
        {"a nil second position", [&] { Index.ComparePositions(&First, nullptr); }, errComparePositionsNil2},
        {"RemoveDuplicates without a bitmap", [&] { Index.RemoveDuplicates(Sid, nullptr, 1); }, errRemoveDuplicatesNil},
        {"DeleteRecordKey of a key the index lacks",
         [&] {
             std::memcpy(X.C->CurrentRecord, Unindexed.data(), Unindexed.size());
             // The cursor's record now has key 777, so its key cannot be deleted.
             Index.DeleteRecordKey(*X.C);
         },
         errRecIdxDeleteMissing},
        {"UpdateRecordKey before a write, the old key missing",
         [&] {
             // The old record names key 777; UpdateRecordKey fails looking for it before writing.
             std::memcpy(X.C->OldRecord, Unindexed.data(), Unindexed.size());
             std::memcpy(X.C->CurrentRecord, Buffer.data(), Buffer.size());
             Index.UpdateRecordKey(*X.C, true);
         },
         errRecIdxUpdateDeleteMissing},
    };
    for (const TCase& Case : Other) EXPECT_EQ(CodeOf(Case.Op), Case.Code) << Case.Name;
    EXPECT_EQ(WalkIndex(X, true), IDsOf(Model)) << "no refusal changed the index";
}

TEST(RecordIndexStorage, RecordKeysCompareOverLeadingColumns) {
    // K ascending, S descending.
    TKeyTable X({"K", "S DESC"});
    auto Row = [&](std::int32_t K, const char* S) {
        X.Fill(K, std::string(S));
        return std::vector<std::uint8_t>(X.C->CurrentRecord, X.C->CurrentRecord + X.RecordSize());
    };
    // A and B share K = 1; C has K = 2.
    const std::vector<std::uint8_t> A = Row(1, "b"), B = Row(1, "c"), C = Row(2, "a");
    TKVRBTreeRecordIndex& Index = X.Index();
    EXPECT_EQ(Index.CompareRecordKeys(A.data(), B.data(), 1), 0);
    EXPECT_GT(Index.CompareRecordKeys(A.data(), B.data(), 2), 0) << "S runs descending";
    EXPECT_LT(Index.CompareRecordKeys(B.data(), C.data(), 1), 0);
    // Comparing over a given column count leaves the key over both columns afterwards.
    EXPECT_EQ(Index.KeyRef().ColumnCount, 2);
}

// ---- DISTINCT ----------------------------------------------------------------------------------------------

std::string DataFile(const char* Name) { return std::string(KVR_TEST_DATA_DIR) + "/recordindex/" + Name; }

TEST(RecordIndexDistinct, KeepsTheFirstOfEveryRunAsSQLiteDoes) {
    TRecordWorld W;
    TKVRFieldDefs Fields;
    AddField(Fields, "ID", dtInteger);
    AddField(Fields, "I", dtInteger);
    AddField(Fields, "R", dtDouble);
    TKVRIndexDefs Indexes;
    AddIndex(Indexes, "IR", {"I", "R"});
    AddIndex(Indexes, "R", {"R"});
    TRecordTable& T = W.MakeTable("T", Fields, Indexes);
    TRecordCursor& Cur = W.Open(T);

    std::ifstream Rows(DataFile("distinct_rows.txt"));
    ASSERT_TRUE(Rows) << DataFile("distinct_rows.txt");
    std::string Id, I, R;
    std::int32_t Count = 0;
    while (Rows >> Id >> I >> R) {
        Cur.Clear();
        Cur.SetInt("ID", std::atoi(Id.c_str()));
        if (I != "NULL") Cur.SetInt("I", std::strtoll(I.c_str(), nullptr, 10));
        if (R != "NULL") {
            TKVRVariant V;
            V.SetAsDouble(std::strtod(R.c_str(), nullptr));
            Cur.Set("R", V);
        }
        // Rows get record ids in order, so row number N is IDOf(N) in the expected lists.
        ASSERT_EQ(Cur.InsertRow(), TMemRecordManager::IDOf(std::size_t(Count))) << "record ids follow the row ids";
        ++Count;
    }
    ASSERT_EQ(Count, 400);

    std::ifstream Expected(DataFile("distinct_expected.txt"));
    ASSERT_TRUE(Expected);
    std::string Line;
    int Cases = 0;
    while (std::getline(Expected, Line)) {
        std::istringstream In(Line);
        std::string Name, Filter, Colon;
        std::int32_t Columns;
        // Each line gives the index name, the leading column count for DISTINCT, a filter word and
        // a separator, then the row numbers expected to stay.
        In >> Name >> Columns >> Filter >> Colon;
        std::vector<TKVRRecordID> Want;
        for (std::int32_t N; In >> N;) Want.push_back(TMemRecordManager::IDOf(std::size_t(N)));
        SCOPED_TRACE(Line.substr(0, 12));
        const std::int32_t IndexID = T.IndexManager->IndexDefs.FindIndexDef(Name)->ObjectID;
        auto& Index = static_cast<TKVRBTreeRecordIndex&>(T.IndexManager->GetIndexByID(IndexID));
        // A fresh bitmap for each line, ordered by index position.
        TKVRRecordBitmap Bitmap(&T);
        Bitmap.IndexOrdered = 1;
        for (std::int32_t N = 0; N < Count; ++N) {
            // With mod3, rows whose number is divisible by 3 are left out of the bitmap.
            if (Filter == "mod3" && N % 3 == 0) continue;
            const TKVRRecordID ID = TMemRecordManager::IDOf(std::size_t(N));
            TKVRKeyPath Path;
            ASSERT_TRUE(Index.FindRecordPosition(Sid, ID, T.Records().Slots[std::size_t(N)].Bytes.data(), Path));
            // The bitmap holds the rows by their key paths in this index.
            Bitmap.IncludeKeyPath(IndexID, Path);
        }
        // Only the first row of each run that is equal over the leading Columns columns must stay
        // set in the bitmap.
        Index.RemoveDuplicates(Sid, &Bitmap, Columns);
        // Afterwards the key covers all of its columns again.
        EXPECT_EQ(Index.KeyRef().ColumnCount, Index.KeyRef().GetColumnCount());
        std::vector<TKVRRecordID> Kept;
        // The set bits are read back in record-number order, which is index order, and turned into
        // record ids.
        for (std::int64_t RecNo = 1; RecNo <= Bitmap.GetSetBitCount(); ++RecNo) {
            TKVRKeyPath Path;
            Bitmap.GetKeyPathOfRecNo(IndexID, Path, RecNo);
            TKVRRecordID ID;
            Index.GetRecordIDAtPath(Sid, Path, ID);
            Kept.push_back(ID);
        }
        EXPECT_EQ(Kept, Want);
        ++Cases;
    }
    // The expected file holds six lines.
    EXPECT_EQ(Cases, 6);
}

}  // namespace
