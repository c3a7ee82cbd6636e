// The in-memory database "MEMORY". The references are models: the live slots of a record manager as a list of
// flags (record numbers, navigation, approximate positions worked out from it), and the rows of a table as a
// map from record id to values, whose index orders are worked out by the values (NULL first, a descending
// column reversed, a text without regard to case by its lower-case form, the record id last). Index trees are
// read back from the table's page store byte by byte by the page format, without the engine; zlib-compressed
// BLOB values are inflated block by block by the system's zlib.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBTreeRecordIndex.h"
#include "tests/storage/BTreeTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/MemTempTestSupport.h"

namespace {

using disktest::CodeOf;
using namespace memtemptest;

constexpr std::int32_t Sid = 0;  // every session of "MEMORY" works as session 0

using TBytes = std::vector<std::uint8_t>;

// A MEMORY record id is {slot, 0}: lists of them compare (and print) as their slots, -1 for any other.
std::vector<std::int32_t> Slots(const std::vector<TKVRRecordID>& IDs) {
    std::vector<std::int32_t> Result;
    for (const TKVRRecordID& ID : IDs) Result.push_back(ID.SlotNo == 0 ? ID.PageNo : -1);
    return Result;
}

// ---- slots and record numbers ------------------------------------------------------------------------------

// The live slots of a record manager: slot i live or not.
struct TSlotModel {
    std::vector<bool> Live;

    std::int64_t Count() const { return std::count(Live.begin(), Live.end(), true); }
    std::int32_t Lowest() const { return std::int32_t(std::find(Live.begin(), Live.end(), true) - Live.begin()); }
    std::int32_t Highest() const {
        for (std::size_t S = Live.size(); S-- > 0;)
            if (Live[S]) return std::int32_t(S);
        return -1;
    }
    bool IsLive(std::int32_t Slot) const { return Slot >= 0 && std::size_t(Slot) < Live.size() && Live[std::size_t(Slot)]; }
    // Live slots from slot 0 up to and including Slot.
    std::int64_t Upto(std::int32_t Slot) const {
        const std::size_t End = std::min(Live.size(), std::size_t(Slot) + 1);
        return std::count(Live.begin(), Live.begin() + std::ptrdiff_t(End), true);
    }
    // The slot of 1-based record number RecNo (1 .. Count).
    std::int32_t SlotOf(std::int64_t RecNo) const {
        for (std::size_t S = 0; S < Live.size(); ++S)
            if (Live[S] && --RecNo == 0) return std::int32_t(S);
        return -1;
    }
    void Set(std::int32_t Slot, bool Value) {
        if (std::size_t(Slot) >= Live.size()) Live.resize(std::size_t(Slot) + 1, false);
        Live[std::size_t(Slot)] = Value;
    }
    // The place of a slot between the lowest and the highest live slot, scaled to 1 .. Count and rounded
    // half away from zero; -1 outside that range.
    std::int64_t ApproxRecNo(std::int32_t Slot) const {
        const std::int64_t N = Count();
        if (N == 0 || Slot < Lowest() || Slot > Highest()) return -1;
        if (N == 1 || Lowest() == Highest()) return 1;
        const double Share = double(Slot - Lowest()) / double(Highest() - Lowest());
        return std::int64_t(std::floor(Share * double(N - 1) + 0.5)) + 1;
    }
};

// Storage-order walk of a record manager from one end to the other: the slots, in slot order.
std::vector<std::int32_t> WalkSlots(TKVRMemoryRecordManager& M, bool Forward) {
    std::vector<std::uint8_t> Buffer(std::size_t(std::max(M.RecordSize, 1)));
    std::vector<std::int32_t> Found;
    TKVRNavigationRequest R;
    R.Mode = Forward ? grmNext : grmPrior;
    R.RecordBuffer = Buffer.data();
    R.BOF = Forward;
    R.EOF_ = !Forward;
    for (M.GetRecord(Sid, R); R.Result == grrOK && Found.size() <= std::size_t(M.Capacity()); M.GetRecord(Sid, R))
        Found.push_back(R.RecordID.PageNo);
    EXPECT_EQ(R.Result, Forward ? grrEOF : grrBOF);
    if (!Forward) std::reverse(Found.begin(), Found.end());
    return Found;
}

// Every count, range, record number and approximate position the manager answers, against the model.
void ExpectSlotsAsModel(TKVRMemoryRecordManager& M, const TSlotModel& Model) {
    const std::int64_t Count = Model.Count();
    ASSERT_EQ(M.RecordCount, Count);
    if (Count > 0) {
        EXPECT_EQ(M.LowestSlot(), Model.Lowest());
        EXPECT_EQ(M.HighestSlot(), Model.Highest());
    }
    std::vector<std::int32_t> LiveSlots;
    for (std::int32_t S = -1; S <= M.Capacity(); ++S) {
        const bool Live = Model.IsLive(S);
        if (Live) LiveSlots.push_back(S);
        ASSERT_EQ(M.IsLive(S), Live) << "slot " << S;
        const std::int64_t Upto = S < 0 || S >= M.Capacity() ? -1 : Model.Upto(S);
        ASSERT_EQ(M.RecNoOfSlot(S), Upto) << "record number of slot " << S;
        const std::int64_t Approx = M.GetApproxRecNo(Sid, {S, 0});
        ASSERT_EQ(Approx, Model.ApproxRecNo(S)) << "approximate record number of slot " << S;
        if (Approx != -1) {
            ASSERT_TRUE(Approx >= 1 && Approx <= Count) << "slot " << S;
        }
    }
    for (std::int64_t N = -1; N <= Count + 1; ++N) {
        std::int32_t Want = N < 0 || N > Count ? -1 : N == Count ? (Count == 0 ? 0 : Model.Highest() + 1) : Model.SlotOf(N + 1);
        ASSERT_EQ(M.SlotOfRecNo(N), Want) << "slot of record " << N + 1;
    }
    EXPECT_EQ(WalkSlots(M, true), LiveSlots);
    EXPECT_EQ(WalkSlots(M, false), LiveSlots);
}

// A record manager of 4-byte records, each holding the number of its insert, with the model beside it.
struct TSlotBench {
    TKVRMemoryRecordManager M{4, TKVRMemoryRecordManager::DefaultGrowDelta};
    TSlotModel Model;
    std::uint32_t Serial = 0;
    std::map<std::int32_t, std::uint32_t> Serials;  // of the live slots

    std::int32_t Insert() {
        std::uint8_t Record[4];
        StoreLE32(Record, ++Serial);
        TKVRRecordID ID;
        EXPECT_TRUE(M.InsertRecord(Sid, Record, ID));
        Model.Set(ID.PageNo, true);
        Serials[ID.PageNo] = Serial;
        return ID.PageNo;
    }
    void Undo(std::int32_t Slot) {
        M.UndoInsert({Slot, 0});
        Model.Set(Slot, false);
    }
    void Delete(std::int32_t Slot) {
        EXPECT_TRUE(M.DeleteRecord(Sid, {Slot, 0})) << "slot " << Slot;
        Model.Set(Slot, false);
    }
    void Empty() {
        M.Empty(Sid);
        Model.Live.clear();
    }
};

TEST(MemoryRecordSlots, InsertsDeletesAndNumbersAgainstTheModel) {
    enum TKind { Insert, Delete, Empty, UndoLast };
    struct TStep {
        TKind Kind;
        std::int32_t N;  // rows to insert, or the slot to delete
    };
    struct TCase {
        const char* Name;
        std::vector<TStep> Steps;
        std::int32_t Capacity;  // after the steps
        std::int32_t LastSlot;  // the slot the last insert took
        std::vector<std::pair<std::int64_t, std::int32_t>> RecNoSlots;  // 1-based record number -> slot
    };
    const TCase Cases[] = {
        {"1001 inserts grow the room once, by 1000", {{Insert, 1001}}, 2000, 1000, {{1, 0}, {1000, 999}, {1001, 1000}}},
        {"the highest slot deleted is taken again", {{Insert, 1000}, {Delete, 999}, {Insert, 1}}, 1000, 999, {{1000, 999}}},
        {"an inner hole stays while records remain and later numbers drop by one",
         {{Insert, 10}, {Delete, 4}, {Insert, 3}},
         1000,
         12,
         {{4, 3}, {5, 5}, {12, 12}}},
        {"slots 0..7 live, 8 deleted, 9 live", {{Insert, 10}, {Delete, 8}}, 1000, 9, {{8, 7}, {9, 9}}},
        {"the lowest slots deleted move the range up", {{Insert, 20}, {Delete, 0}, {Delete, 1}, {Insert, 1}}, 1000, 20,
         {{1, 2}, {19, 20}}},
        {"every record deleted: the next insert takes slot 0 again",
         {{Insert, 3}, {Delete, 2}, {Delete, 0}, {Delete, 1}, {Insert, 2}},
         1000,
         1,
         {{1, 0}, {2, 1}}},
        {"the last insert taken back: numbers are still slots", {{Insert, 10}, {UndoLast, 0}}, 1000, 9, {{9, 8}}},
        {"the last insert taken back, its slot taken again", {{Insert, 10}, {UndoLast, 0}, {Insert, 1}}, 1000, 9, {{10, 9}}},
        {"Empty gives the room back and restarts at slot 0",
         {{Insert, 1500}, {Delete, 7}, {Empty, 0}, {Insert, 2}},
         1000,
         1,
         {{1, 0}, {2, 1}}},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TSlotBench B;
        std::int32_t Last = -1;
        for (const TStep& Step : Case.Steps) {
            if (Step.Kind == Insert)
                for (std::int32_t I = 0; I < Step.N; ++I) Last = B.Insert();
            else if (Step.Kind == Delete)
                B.Delete(Step.N);
            else if (Step.Kind == UndoLast)
                B.Undo(Last);
            else
                B.Empty();
        }
        EXPECT_EQ(B.M.Capacity(), Case.Capacity);
        EXPECT_EQ(Last, Case.LastSlot);
        for (const auto& [RecNo, Slot] : Case.RecNoSlots) {
            EXPECT_EQ(B.M.SlotOfRecNo(RecNo - 1), Slot) << "record " << RecNo;
            EXPECT_EQ(B.M.RecNoOfSlot(Slot), RecNo) << "slot " << Slot;
        }
        ExpectSlotsAsModel(B.M, B.Model);
        // The record of each live slot is the one its insert wrote.
        std::uint8_t Buffer[4];
        for (const std::int32_t Slot : WalkSlots(B.M, true)) {
            TKVRNavigationRequest R;
            R.RecordID = {Slot, 0};
            R.RecordBuffer = Buffer;
            B.M.GetRecord(Sid, R);
            ASSERT_EQ(R.Result, grrOK);
            EXPECT_EQ(LoadLE32(Buffer), B.Serials.at(Slot)) << "slot " << Slot;
        }
    }
}

// A MEMORY table T of one integer field N, and a cursor on it.
TTableCursor& CreateNumberTable(TWorld& W) {
    TKVRFieldDefs F;
    AddField(F, "N", dtInteger);
    return W.Create(W.Memory, "T", F);
}

// Seeded patterns of live slots, made through the table (inserts, then deletes through a cursor): every
// record number and every slot, through the manager and through the table's storage-order numbering.
TEST(MemoryRecordSlots, RecordNumbersOfSeededPatterns) {
    constexpr std::int32_t Rows = 1300;  // two growths of the room
    struct TCase {
        const char* Name;
        std::uint32_t DeletePercent;  // of the rows, picked with the seed
        std::uint32_t Seed;
    };
    const TCase Cases[] = {
        {"no deletions: numbers are slots", 0, 1},
        {"a tenth deleted", 10, 2},
        {"half deleted", 50, 3},
        {"nearly all deleted", 97, 4},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TWorld W;
        TTableCursor& C = CreateNumberTable(W);
        auto& T = static_cast<TKVRMemoryTableData&>(C.Table());
        TSlotModel Model;
        std::mt19937 Rng(Case.Seed);
        for (std::int32_t I = 0; I < Rows; ++I) {
            C.Clear();
            C.SetInt("N", I);
            ASSERT_TRUE(C.InsertRow());
            Model.Set(C.RecordID.PageNo, true);
        }
        for (std::int32_t S = 0; S < Rows; ++S) {
            if (Rng() % 100 >= Case.DeletePercent) continue;
            ASSERT_TRUE(C.DeleteRow({S, 0}));
            Model.Set(S, false);
        }
        EXPECT_EQ(T.Records().NoDeletions(), Case.DeletePercent == 0);
        ExpectSlotsAsModel(T.Records(), Model);
        EXPECT_EQ(T.GetRecordCount(C), Model.Count());
        EXPECT_EQ(T.GetRecordNumberLimit(Sid), Model.Highest() + 1);

        const std::int64_t Count = Model.Count();
        const TKVRRecordID Away{-5, 0};
        for (std::int64_t RecNo = -1; RecNo <= Count + 2; ++RecNo) {
            C.RecordID = Away;
            T.InternalSetRecNo(C, RecNo);
            const std::int32_t Want = RecNo >= 1 && RecNo <= Count ? Model.SlotOf(RecNo)
                                      : RecNo == Count + 1            ? (Count == 0 ? 0 : Model.Highest() + 1)
                                                                      : Away.PageNo;
            ASSERT_EQ(C.RecordID.PageNo, Want) << "record number " << RecNo;
            if (RecNo >= 1 && RecNo <= Count) {
                ASSERT_EQ(T.InternalGetRecNo(C), RecNo);
            }
        }
        for (std::int32_t S = -1; S <= T.Records().Capacity(); ++S) {
            C.RecordID = {S, 0};
            ASSERT_EQ(T.InternalGetRecNo(C), S < 0 || S >= T.Records().Capacity() ? -1 : Model.Upto(S)) << "slot " << S;
        }
    }
}

// ---- storage-order navigation ------------------------------------------------------------------------------

TEST(MemoryRecordNavigation, AnEmptyTableAnswersEOFToEveryRequest) {
    struct TCase {
        const char* Name;
        std::int32_t Rows;
        bool DeleteAll, Empty;
    };
    const TCase Cases[] = {{"never filled", 0, false, false}, {"every record deleted", 5, true, false}, {"emptied", 5, false, true}};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TSlotBench B;
        for (std::int32_t I = 0; I < Case.Rows; ++I) B.Insert();
        for (std::int32_t I = 0; Case.DeleteAll && I < Case.Rows; ++I) B.Delete(I);
        if (Case.Empty) B.Empty();
        std::uint8_t Buffer[4];
        for (const TKVRGetRecordMode Mode : {grmCurrent, grmNext, grmPrior})
            for (const int Start : {0, 1, 2}) {  // BOF, EOF, a record id
                TKVRNavigationRequest R;
                R.Mode = Mode;
                R.RecordID = {2, 0};
                R.RecordBuffer = Buffer;
                R.BOF = Start == 0;
                R.EOF_ = Start == 1;
                B.M.GetRecord(Sid, R);
                EXPECT_EQ(R.Result, grrEOF) << "mode " << int(Mode) << " start " << Start;
                EXPECT_EQ(R.EOF_, 1);
                EXPECT_EQ(R.BOF, 0);
            }
    }
}

TEST(MemoryRecordNavigation, MovesOverHolesFromEveryStart) {
    // Slots 0..9 written; 0, 3, 4 and 9 deleted: live 1 2 5 6 7 8, the lowest 1, the highest 8.
    TSlotBench B;
    for (int I = 0; I < 10; ++I) B.Insert();
    for (const std::int32_t S : {0, 3, 4, 9}) B.Delete(S);
    enum TStart { FromBOF, FromEOF, FromSlot };
    struct TCase {
        TStart Start;
        std::int32_t From;
        TKVRGetRecordMode Mode;
        TKVRGetRecordResult Result;
        std::int32_t Slot;  // the record answered (grrOK)
    };
    const TCase Cases[] = {
        {FromBOF, 0, grmNext, grrOK, 1},      {FromBOF, 0, grmPrior, grrBOF, -1},   {FromBOF, 0, grmCurrent, grrFailed, -1},
        {FromEOF, 0, grmPrior, grrOK, 8},     {FromEOF, 0, grmNext, grrEOF, -1},    {FromEOF, 0, grmCurrent, grrFailed, -1},
        {FromSlot, 2, grmNext, grrOK, 5},     {FromSlot, 5, grmPrior, grrOK, 2},    {FromSlot, 8, grmNext, grrEOF, -1},
        {FromSlot, 1, grmPrior, grrBOF, -1},  {FromSlot, 7, grmNext, grrOK, 8},     {FromSlot, 6, grmPrior, grrOK, 5},
        // From a deleted slot the move still goes to its neighbours.
        {FromSlot, 3, grmNext, grrOK, 5},     {FromSlot, 4, grmPrior, grrOK, 2},    {FromSlot, 0, grmNext, grrOK, 1},
        {FromSlot, 9, grmPrior, grrOK, 8},    {FromSlot, 9, grmNext, grrEOF, -1},   {FromSlot, 0, grmPrior, grrBOF, -1},
        {FromSlot, 500, grmPrior, grrOK, 8},  {FromSlot, -3, grmNext, grrOK, 1},
        // A re-read needs a live record.
        {FromSlot, 5, grmCurrent, grrOK, 5},  {FromSlot, 3, grmCurrent, grrFailed, -1}, {FromSlot, 9, grmCurrent, grrFailed, -1},
        {FromSlot, 0, grmCurrent, grrFailed, -1}, {FromSlot, -1, grmCurrent, grrFailed, -1},
        {FromSlot, 1500, grmCurrent, grrFailed, -1}, {FromSlot, 5, TKVRGetRecordMode(7), grrFailed, -1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE("start " + std::to_string(Case.Start) + " from " + std::to_string(Case.From) + " mode " +
                     std::to_string(Case.Mode));
        std::uint8_t Buffer[4] = {0xEE, 0xEE, 0xEE, 0xEE};
        TKVRNavigationRequest R;
        R.Mode = Case.Mode;
        R.RecordID = {Case.From, 0};
        R.RecordBuffer = Buffer;
        R.BOF = Case.Start == FromBOF;
        R.EOF_ = Case.Start == FromEOF;
        B.M.GetRecord(Sid, R);
        ASSERT_EQ(R.Result, Case.Result);
        if (Case.Result == grrFailed) continue;
        EXPECT_EQ(R.BOF, Case.Result == grrBOF ? 1 : 0);
        EXPECT_EQ(R.EOF_, Case.Result == grrEOF ? 1 : 0);
        if (Case.Result != grrOK) continue;
        EXPECT_EQ(R.RecordID, (TKVRRecordID{Case.Slot, 0}));
        EXPECT_EQ(LoadLE32(Buffer), std::uint32_t(Case.Slot + 1)) << "the slot's own record";
    }

    // A deleted slot inside the range, and slots outside it, cannot be overwritten.
    const std::uint8_t Record[4] = {1, 2, 3, 4};
    for (const std::int32_t S : {3, 4, 0, 9, 10, -1}) EXPECT_FALSE(B.M.UpdateRecord(Sid, Record, {S, 0})) << "slot " << S;
    EXPECT_FALSE(B.M.DeleteRecord(Sid, {3, 0}));
    EXPECT_TRUE(B.M.UpdateRecord(Sid, Record, {5, 0}));
    EXPECT_EQ(std::memcmp(B.M.RecordAt(5), Record, 4), 0);
    ExpectSlotsAsModel(B.M, B.Model);

    // A record found with nowhere to copy it to.
    TKVRNavigationRequest R;
    R.RecordID = {5, 0};
    EXPECT_EQ(CodeOf([&] { B.M.GetRecord(Sid, R); }), errMemRecordRetrieve);
}

// ---- tables against a model --------------------------------------------------------------------------------
//
// Table T (ID INTEGER, CODE INTEGER, NAME STRING(40), DATA BLOB) with a unique index on ID, a descending one
// on CODE and one on NAME without regard to case keeping 6 characters (long names tie on their prefix and
// the records settle the order); some tests add the temporary index a cursor asks for over (CODE, ID).
// Names use the letters a, b, A and B only.

struct TRow {
    std::int64_t ID = 0;
    std::optional<std::int64_t> Code;
    std::optional<std::string> Name;
    std::optional<std::string> Data;  // the BLOB's plain bytes
    bool operator==(const TRow&) const = default;
};

struct TIndexModel {
    const char* Name;
    const char* Column;  // as AddIndex takes it
    bool Unique;
    std::int32_t Prefix;
    std::int32_t KeySize;  // by the stored key format: null byte and the whole field, or L + 2 for a prefix
};
const TIndexModel Indexes[] = {
    {"U_ID", "ID", true, 20, 1 + 4},
    {"D_CODE", "CODE DESC", false, 20, 1 + 4},
    {"N_NAME", "NAME NOCASE", false, 6, 1 + 6 + 2},
};
constexpr int IndexCount = 3;
// The temporary index a cursor asks for over (CODE, ID), both ascending: index number 3 below.
constexpr int TemporaryIndex = 3;
constexpr std::int32_t TemporaryKeySize = (1 + 4) + (1 + 4);

// Texts without regard to case: by their lower-case forms (the letters here are ASCII).
int CompareFolded(const std::string& X, const std::string& Y) {
    const auto Fold = [](char Ch) { return char(Ch >= 'A' && Ch <= 'Z' ? Ch + 32 : Ch); };
    for (std::size_t I = 0; I < X.size() && I < Y.size(); ++I)
        if (Fold(X[I]) != Fold(Y[I])) return Fold(X[I]) < Fold(Y[I]) ? -1 : 1;
    return X.size() < Y.size() ? -1 : X.size() > Y.size() ? 1 : 0;
}

// The order of two rows' keys in index I (the record id not counted): NULL first, a descending column
// reversed.
int CompareKeys(int I, const TRow& X, const TRow& Y) {
    const auto Nulls = [](bool XNull, bool YNull) { return int(!XNull) - int(!YNull); };
    const auto ByID = [&] { return X.ID < Y.ID ? -1 : X.ID > Y.ID ? 1 : 0; };
    if (I == 0) return ByID();
    if (I == 1 || I == TemporaryIndex) {
        const int Sign = I == 1 ? -1 : 1;
        if (const int N = Nulls(!X.Code, !Y.Code); N != 0) return Sign * N;
        if (X.Code && *X.Code != *Y.Code) return *X.Code < *Y.Code ? -Sign : Sign;
        return I == 1 ? 0 : ByID();
    }
    if (!X.Name || !Y.Name) return Nulls(!X.Name, !Y.Name);
    return CompareFolded(*X.Name, *Y.Name);
}

// A stored key of index I read by the key format into the row fields it stands for: per column a null flag
// byte, then the field's bytes (the characters a prefix column keeps, and two zero bytes).
TRow RowOfStoredKey(int I, const std::uint8_t* Key) {
    const auto Int = [](const std::uint8_t* Part) -> std::optional<std::int64_t> {
        if (Part[0] != 0) return std::nullopt;
        return std::int32_t(LoadLE32(Part + 1));
    };
    TRow Row;
    if (I == 0) Row.ID = Int(Key).value_or(0);
    if (I == 1 || I == TemporaryIndex) Row.Code = Int(Key);
    if (I == TemporaryIndex) Row.ID = Int(Key + 5).value_or(0);
    if (I == 2 && Key[0] == 0) {
        const char* Text = reinterpret_cast<const char*>(Key + 1);
        Row.Name = std::string(Text, strnlen(Text, std::size_t(Indexes[2].Prefix)));
    }
    return Row;
}

// A row with names that share long prefixes, codes that repeat, NULLs now and then and a BLOB value on a
// quarter of the rows.
TRow RandomRow(std::mt19937& Rng, std::int64_t ID) {
    TRow Row;
    Row.ID = ID;
    if (Rng() % 8 != 0) Row.Code = std::int64_t(Rng() % 60) - 30;
    if (Rng() % 10 != 0) {
        static const char Letters[] = {'a', 'b', 'A', 'B'};
        std::string Name = std::string("abABabAB").substr(0, Rng() % 9);
        for (std::uint32_t N = Rng() % 5; N > 0; --N) Name += Letters[Rng() % 4];
        if (!Name.empty()) Row.Name = Name;  // an empty text is stored as NULL
    }
    if (Rng() % 4 == 0) {
        std::string Data(1 + Rng() % 400, '\0');
        for (char& Ch : Data) Ch = char(Rng());
        Row.Data = Data;
    }
    return Row;
}

// What a table holds, read through the engine: compared before and after an operation that fails. The
// walks and rows are read only for a full state.
struct TTableState {
    std::int64_t Count = 0;
    std::int32_t LowestSlot = 0, HighestSlot = 0;
    TBytes Records;  // each live slot's number and stored bytes, in slot order
    std::vector<TKVRRecordID> StorageOrder;
    std::map<TKVRRecordID, TRow> Rows;
    std::vector<std::vector<TKVRRecordID>> Forward, Backward;  // per index
    std::int32_t PageCount = 0;
    std::map<std::int32_t, TBytes> Pages;  // every page in use, its bytes
    std::int32_t Blobs = 0;
};

void ExpectSameState(const TTableState& A, const TTableState& B) {
    EXPECT_EQ(A.Count, B.Count);
    EXPECT_EQ(A.LowestSlot, B.LowestSlot);
    EXPECT_EQ(A.HighestSlot, B.HighestSlot);
    EXPECT_TRUE(A.Records == B.Records) << "the stored records differ";
    EXPECT_EQ(Slots(A.StorageOrder), Slots(B.StorageOrder));
    EXPECT_TRUE(A.Rows == B.Rows) << "the rows differ";
    for (std::size_t I = 0; I < A.Forward.size() && I < B.Forward.size(); ++I) {
        EXPECT_EQ(Slots(A.Forward[I]), Slots(B.Forward[I])) << Indexes[I].Name;
        EXPECT_EQ(Slots(A.Backward[I]), Slots(B.Backward[I])) << Indexes[I].Name;
    }
    EXPECT_EQ(A.Forward.size(), B.Forward.size());
    EXPECT_EQ(A.PageCount, B.PageCount);
    EXPECT_TRUE(A.Pages == B.Pages) << "the page bytes differ";
    EXPECT_EQ(A.Blobs, B.Blobs);
}

class TModelTable {
public:
    explicit TModelTable(std::int32_t BlobBlockSize = TKVRFieldDef::DefaultBlobBlockSize) {
        TKVRFieldDefs F;
        AddField(F, "ID", dtInteger);
        AddField(F, "CODE", dtInteger);
        AddField(F, "NAME", dtString, 40);
        AddField(F, "DATA", dtBlob).BlobBlockSize = BlobBlockSize;
        TKVRIndexDefs I;
        for (const TIndexModel& M : Indexes) AddIndex(I, M.Name, {M.Column}, M.Unique, false, M.Prefix);
        C = &W.Create(W.Memory, "T", F, I);
        T = &static_cast<TKVRMemoryTableData&>(C->Table());
        Reader = &W.Open(*T, &W.MemorySession);
    }

    std::int32_t IndexID(int I) const { return T->IndexManager->IndexDefs.FindIndexDef(Indexes[I].Name)->ObjectID; }

    void Put(const TRow& Row) {
        C->SetInt("ID", Row.ID);
        if (Row.Code) C->SetInt("CODE", *Row.Code);
        else C->SetNull("CODE");
        if (Row.Name) C->SetText("NAME", *Row.Name);
        else C->SetNull("NAME");
        if (Row.Data || !IsBitSet(C->FieldNo("DATA"), C->CurrentRecord)) C->WriteBlob("DATA", Row.Data.value_or(""));
    }
    static TRow Got(TTableCursor& Cur) {
        TRow Row;
        Row.ID = Cur.Get("ID").GetAsLargeInt();
        if (TKVRVariant V = Cur.Get("CODE"); !V.IsNull()) Row.Code = V.GetAsLargeInt();
        if (TKVRVariant V = Cur.Get("NAME"); !V.IsNull()) Row.Name = V.GetAsString();
        if (!IsBitSet(Cur.FieldNo("DATA"), Cur.CurrentRecord)) Row.Data = Cur.ReadBlob("DATA");
        return Row;
    }

    // Each change answers the code it raised (0 for none) and keeps the model in step when it succeeded.
    std::int32_t Insert(const TRow& Row) {
        C->Clear();
        Put(Row);
        bool Done = false;
        const std::int32_t Code = CodeOf([&] { Done = C->InsertRow(); });
        if (Code == 0) {
            EXPECT_TRUE(Done);
            Rows[C->RecordID] = Row;
        }
        return Code;
    }
    std::int32_t Update(const TKVRRecordID& At, const TRow& Row) {
        EXPECT_TRUE(C->ReadRow(At));
        Put(Row);
        bool Done = false;
        const std::int32_t Code = CodeOf([&] { Done = C->PostRow(); });
        if (Code == 0) {
            EXPECT_TRUE(Done);
            Rows[At] = Row;
        }
        return Code;
    }
    std::int32_t Delete(const TKVRRecordID& At) {
        bool Done = false;
        const std::int32_t Code = CodeOf([&] { Done = C->DeleteRow(At); });
        if (Code == 0) {
            EXPECT_TRUE(Done);
            Rows.erase(At);
        }
        return Code;
    }
    TKVRRecordID Pick(std::mt19937& Rng) const { return std::next(Rows.begin(), std::ptrdiff_t(Rng() % Rows.size()))->first; }

    // The model's order of index I: the keys, then the record id.
    std::vector<TKVRRecordID> ExpectedOrder(int I) const {
        std::vector<std::pair<TKVRRecordID, const TRow*>> Order;
        for (const auto& [ID, Row] : Rows) Order.push_back({ID, &Row});
        std::stable_sort(Order.begin(), Order.end(), [I](const auto& X, const auto& Y) {
            const int R = CompareKeys(I, *X.second, *Y.second);
            return R != 0 ? R < 0 : X.first < Y.first;
        });
        std::vector<TKVRRecordID> IDs;
        for (const auto& Entry : Order) IDs.push_back(Entry.first);
        return IDs;
    }

    // The bytes of every page in use, as the store holds them (as engine work, without a cursor, reads them).
    std::map<std::int32_t, TBytes> PageImages() const {
        std::map<std::int32_t, TBytes> Images;
        TKVRMemoryPageManager& P = T->Pages();
        TKVRPage Copy(&P);
        for (std::int32_t N = 0; N <= P.HighestPageNo(); ++N) {
            if (!P.IsAllocated(N)) continue;
            EXPECT_TRUE(P.ReadPageCopy(KVRSystemSessionID, N, Copy)) << "page " << N;
            Images[N].assign(Copy.GetBuffer(), Copy.GetBuffer() + P.PageSize());
        }
        return Images;
    }

    // The tree of index I read from page images by the page format, its leaves' record ids in leaf order;
    // Pages, when given, counts the pages it reached.
    std::vector<TKVRRecordID> TreeOrder(int I, const std::map<std::int32_t, TBytes>& Images,
                                        std::size_t* Pages = nullptr) const {
        TFakePageStore Store(TKVRMemoryPageManager::StorePageSize, 0);
        Store.Images = Images;
        const btreetest::TStoredCompare Compare = [I](const std::uint8_t* A, const std::uint8_t* B) {
            return CompareKeys(I, RowOfStoredKey(I, A), RowOfStoredKey(I, B));
        };
        const std::string Name = I == TemporaryIndex ? Temporary : Indexes[I].Name;
        const btreetest::TTreeWalk Walk =
            btreetest::WalkTree(Store, T->IndexManager->IndexDefs.FindIndexDef(Name)->RootPageNo,
                                I == TemporaryIndex ? TemporaryKeySize : Indexes[I].KeySize, TKVRRecordID::StoredSize, Compare);
        EXPECT_EQ(Walk.Report(), "") << Name;
        EXPECT_TRUE(Walk.Forward == Walk.Backward) << Name << ": the leaf links disagree";
        if (Pages) *Pages += Walk.Pages.size();
        std::vector<TKVRRecordID> IDs;
        for (const btreetest::TLeafEntry& E : Walk.Forward) IDs.push_back(TKVRRecordID::Load(E.Value.data()));
        return IDs;
    }

    TTableState State(bool Full = true) {
        TTableState S;
        S.Count = T->GetRecordCount(*Reader);
        S.LowestSlot = T->Records().LowestSlot();
        S.HighestSlot = T->Records().HighestSlot();
        const std::size_t Size = std::size_t(T->Records().RecordSize);
        S.Records.resize(std::size_t(S.Count) * (4 + Size));
        std::uint8_t* To = S.Records.data();
        for (std::int32_t Slot = S.LowestSlot; S.Count > 0 && Slot <= S.HighestSlot; ++Slot) {
            const std::uint8_t* Stored = T->Records().RecordAt(Slot);
            if (!Stored) continue;
            StoreLE32(To, std::uint32_t(Slot));
            std::memcpy(To + 4, Stored, Size);
            To += 4 + Size;
        }
        S.PageCount = T->Pages().GetPageCount();
        S.Pages = PageImages();
        S.Blobs = T->Blobs().Count();
        if (!Full) return S;
        Reader->IndexID = -1;
        S.StorageOrder = Reader->Walk();
        for (const TKVRRecordID& ID : S.StorageOrder) {
            EXPECT_TRUE(Reader->ReadRow(ID));
            S.Rows[ID] = Got(*Reader);
        }
        for (int I = 0; I < IndexCount; ++I) {
            Reader->IndexID = IndexID(I);
            S.Forward.push_back(Reader->Walk(true));
            S.Backward.push_back(Reader->Walk(false));
        }
        Reader->IndexID = -1;
        return S;
    }

    // The table against the model: the count, the rows in storage order, every index both ways and its tree
    // as the pages hold it, every page in use in one of the trees, the BLOB values held.
    void Check() {
        const TTableState S = State();
        std::vector<TKVRRecordID> Stored;
        std::int32_t Values = 0;
        for (const auto& [ID, Row] : Rows) {
            Stored.push_back(ID);
            Values += Row.Data.has_value();
        }
        EXPECT_EQ(S.Count, std::int64_t(Rows.size()));
        EXPECT_EQ(Slots(S.StorageOrder), Slots(Stored));
        EXPECT_TRUE(S.Rows == Rows) << "a row reads back otherwise than written";
        std::size_t Reached = 0;
        if (!Temporary.empty()) TreeOrder(TemporaryIndex, S.Pages, &Reached);
        for (int I = 0; I < IndexCount; ++I) {
            SCOPED_TRACE(Indexes[I].Name);
            const std::vector<TKVRRecordID> Expected = ExpectedOrder(I);
            EXPECT_EQ(Slots(S.Forward[std::size_t(I)]), Slots(Expected));
            EXPECT_EQ(Slots(S.Backward[std::size_t(I)]), Slots(Expected));
            EXPECT_EQ(Slots(TreeOrder(I, S.Pages, &Reached)), Slots(Expected));
            EXPECT_EQ(static_cast<TKVRBTreeRecordIndex&>(T->IndexManager->GetIndexByID(IndexID(I))).KeyRef().KeySize,
                      Indexes[I].KeySize);
        }
        EXPECT_EQ(S.PageCount, std::int32_t(S.Pages.size()));
        EXPECT_EQ(Reached, S.Pages.size()) << "pages in use outside every tree";
        EXPECT_EQ(S.Blobs, Values);
    }

    TWorld W;
    TTableCursor* C = nullptr;       // the writer
    TTableCursor* Reader = nullptr;  // reads the state
    TKVRMemoryTableData* T = nullptr;
    std::map<TKVRRecordID, TRow> Rows;
    std::int64_t NextID = 1;
    std::string Temporary;  // the name of the temporary index over (CODE, ID), once made
};

// Inserts, updates (a new ID now and then) and deletes in seeded random order.
void RunWorkload(TModelTable& X, std::mt19937& Rng, int Steps) {
    for (int Step = 0; Step < Steps; ++Step) {
        const std::uint32_t Kind = X.Rows.empty() ? 0 : Rng() % 8;
        std::int32_t Code;
        if (Kind < 4) {
            Code = X.Insert(RandomRow(Rng, X.NextID++));
        } else if (Kind < 6) {
            const TKVRRecordID At = X.Pick(Rng);
            TRow Row = RandomRow(Rng, Rng() % 3 == 0 ? X.NextID++ : X.Rows.at(At).ID);
            Code = X.Update(At, Row);
        } else {
            Code = X.Delete(X.Pick(Rng));
        }
        ASSERT_EQ(Code, 0) << "step " << Step;
    }
}

TEST(MemoryTable, SeededWorkloadAgainstTheModel) {
    TModelTable X;
    std::mt19937 Rng(28);
    for (int Round = 0; Round < 4; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        RunWorkload(X, Rng, 1000);
        X.Check();
        if (HasFailure()) return;
    }
    EXPECT_GT(X.Rows.size(), 800u);
    EXPECT_GT(X.T->Pages().GetPageCount(), 6) << "trees of more than one page";
    EXPECT_GT(static_cast<TKVRBTreeRecordIndex&>(X.T->IndexManager->GetIndexByID(X.IndexID(2))).KeyRef().ResolvedTies(), 0)
        << "names tied on their prefix";
    EXPECT_FALSE(X.T->Records().NoDeletions());

    // Emptied: no row, no value, every tree a lone root; filled again from slot 0.
    X.T->EmptyTable(X.C);
    X.Rows.clear();
    X.Check();
    EXPECT_EQ(X.T->Pages().GetPageCount(), IndexCount);
    ASSERT_EQ(X.Insert(RandomRow(Rng, X.NextID++)), 0);
    EXPECT_EQ(X.C->RecordID, (TKVRRecordID{0, 0}));
    RunWorkload(X, Rng, 600);
    X.Check();
}

TEST(MemoryTable, ARecordThatIsGoneIsNeitherUpdatedNorDeleted) {
    TModelTable X;
    std::mt19937 Rng(9);
    for (int I = 0; I < 12; ++I) {
        TRow Row = RandomRow(Rng, X.NextID++);
        Row.Data = "v" + std::to_string(I);
        ASSERT_EQ(X.Insert(Row), 0);
    }
    ASSERT_EQ(X.Delete({4, 0}), 0);
    ASSERT_EQ(X.Delete({11, 0}), 0);
    const TTableState Before = X.State();
    // Inside the range, past the highest slot, and slots no record ever had.
    for (const std::int32_t Gone : {4, 11, 12, -1, 5000}) {
        SCOPED_TRACE("slot " + std::to_string(Gone));
        ASSERT_TRUE(X.C->ReadRow({3, 0}));  // a record as an edit found it, pointed at the slot
        X.C->RecordID = {Gone, 0};
        X.C->SetInt("CODE", 999);
        EXPECT_FALSE(X.T->UpdateRecord(*X.C));
        ASSERT_TRUE(X.C->ReadRow({3, 0}));
        X.C->RecordID = {Gone, 0};
        EXPECT_FALSE(X.T->DeleteRecord(*X.C));
        ExpectSameState(X.State(), Before);
    }
    X.Check();
}

// ---- changes apply at once -----------------------------------------------------------------------------------

// Raises from one index's key upkeep once that index made its own change, so that the operation fails
// part-way: the indexes before it changed too.
enum class TUpkeep { Insert, Delete, OldKey, NewKey };

struct TInjectedFault {
    std::int32_t IndexID = -1;  // the index that raises; -1: none
    TUpkeep When = TUpkeep::Insert;
    std::int32_t Raised = 0;
    std::int32_t PageCountAtRaise = -1;
    TKVRPageManager* Store = nullptr;
};
TInjectedFault Fault;
constexpr std::int32_t InjectedFault = 4711;

class TFaultyIndex final : public TKVRBTreeRecordIndex {
public:
    using TKVRBTreeRecordIndex::TKVRBTreeRecordIndex;

    void InsertRecordKey(TKVRCursor& Cursor) override {
        TKVRBTreeRecordIndex::InsertRecordKey(Cursor);
        RaiseAt(TUpkeep::Insert);
    }
    void DeleteRecordKey(TKVRCursor& Cursor) override {
        TKVRBTreeRecordIndex::DeleteRecordKey(Cursor);
        RaiseAt(TUpkeep::Delete);
    }
    void UpdateRecordKey(TKVRCursor& Cursor, bool BeforeWrite) override {
        TKVRBTreeRecordIndex::UpdateRecordKey(Cursor, BeforeWrite);
        RaiseAt(BeforeWrite ? TUpkeep::OldKey : TUpkeep::NewKey);
    }

private:
    void RaiseAt(TUpkeep When) {
        if (GetIndexID() != Fault.IndexID || When != Fault.When) return;
        ++Fault.Raised;
        Fault.PageCountAtRaise = Fault.Store->GetPageCount();
        throw EKVRException(InjectedFault, "injected key upkeep fault");
    }
};

// The table's indexes made anew as faulty ones, none armed until the scope sets Fault.
struct TFaultScope {
    explicit TFaultScope(TKVRTableData& Table) {
        Fault = TInjectedFault();
        Fault.Store = Table.PageManager;
        Table.IndexManager->IndexFactory = [](TKVRBaseIndexManager& M) -> std::unique_ptr<TKVRIndex> {
            return std::make_unique<TFaultyIndex>(M);
        };
        Table.IndexManager->Indexes.clear();
    }
    ~TFaultScope() { Fault = TInjectedFault(); }
};

TEST(MemoryTable, ARollbackLeavesTheTableAsItIs) {
    TModelTable X;
    std::mt19937 Rng(5);
    X.W.MemorySession.InTransaction = 1;
    RunWorkload(X, Rng, 2500);
    const std::int32_t Pages = X.T->Pages().GetPageCount();
    ASSERT_GT(Pages, 6) << "leaves split inside the transaction";
    const TKVRSessionPageSet* Set = X.T->Pages().FindSession(Sid);
    EXPECT_TRUE(Set == nullptr || Set->Empty()) << "nothing kept for the transaction";
    X.W.Memory.RollbackSession(Sid);
    X.W.MemorySession.InTransaction = 0;
    EXPECT_EQ(X.T->Pages().GetPageCount(), Pages);
    X.Check();
}

// The temporary index over (CODE, ID) a cursor asks for; the model's order of it through the table and as the
// store holds its tree.
void MakeTemporaryIndex(TModelTable& X) {
    bool Created = false;
    X.T->FindOrCreateIndexForFields(X.C, {"CODE", "ID"}, {"", ""}, {"", ""}, Created, X.Temporary);
    ASSERT_TRUE(Created);
}
void CheckTemporaryIndex(TModelTable& X) {
    SCOPED_TRACE("the temporary index");
    const std::vector<TKVRRecordID> Expected = X.ExpectedOrder(TemporaryIndex);
    X.Reader->IndexID = X.T->IndexManager->IndexDefs.FindIndexDef(X.Temporary)->ObjectID;
    EXPECT_EQ(Slots(X.Reader->Walk(true)), Slots(Expected));
    EXPECT_EQ(Slots(X.Reader->Walk(false)), Slots(Expected));
    X.Reader->IndexID = -1;
    EXPECT_EQ(Slots(X.TreeOrder(TemporaryIndex, X.PageImages())), Slots(Expected));
}

// A temporary index that fell behind the table (a change failed after the table counted it) is made anew by
// the rollback, and that change, too, is in the store at once: nothing is left for a later commit.
TEST(MemoryTable, ARollbackRebuildsATemporaryIndexAtOnce) {
    TModelTable X;
    TFaultScope Scope(*X.T);
    std::mt19937 Rng(8);
    RunWorkload(X, Rng, 300);
    MakeTemporaryIndex(X);
    X.W.MemorySession.InTransaction = 1;
    RunWorkload(X, Rng, 2000);
    CheckTemporaryIndex(X);
    TRow Row = RandomRow(Rng, X.NextID++);
    Row.Data.reset();
    Fault.IndexID = X.IndexID(1);
    ASSERT_EQ(X.Insert(Row), InjectedFault);
    Fault.IndexID = -1;
    const std::int32_t Root = X.T->IndexManager->IndexDefs.FindIndexDef(X.Temporary)->RootPageNo;
    X.W.Memory.RollbackSession(Sid);
    X.W.MemorySession.InTransaction = 0;
    EXPECT_NE(X.T->IndexManager->IndexDefs.FindIndexDef(X.Temporary)->RootPageNo, Root) << "a new tree";
    const TKVRSessionPageSet* Set = X.T->Pages().FindSession(Sid);
    EXPECT_TRUE(Set == nullptr || Set->Empty()) << "the rebuilt tree left uncommitted";
    X.Check();
    CheckTemporaryIndex(X);
}

// A new temporary index is built as one write of the session in the table's store: the tree is in the store
// when it is made, and nothing of it waits in the session's change set.
TEST(MemoryTable, ATemporaryIndexIsInTheStoreWhenItIsMade) {
    TModelTable X;
    std::mt19937 Rng(5);
    RunWorkload(X, Rng, 1500);
    MakeTemporaryIndex(X);
    const TKVRSessionPageSet* Set = X.T->Pages().FindSession(Sid);
    EXPECT_TRUE(Set == nullptr || Set->Empty()) << "pages of the new index left uncommitted";
    CheckTemporaryIndex(X);
}

TEST(MemoryTable, AnOperationThatFailsPartWayIsUndoneWhole) {
    struct TCase {
        const char* Name;
        TUpkeep When;
        int Index;  // the index that raises
        bool InTransaction;
        bool Grows;  // some of the failed changes split pages
    };
    const TCase Cases[] = {
        {"insert, the second index raises", TUpkeep::Insert, 1, false, true},
        {"insert, the last index raises, inside a transaction", TUpkeep::Insert, 2, true, true},
        {"update, the new key of the last index raises after the row was written", TUpkeep::NewKey, 2, false, true},
        {"update, the old key of the second index raises", TUpkeep::OldKey, 1, true, false},
        {"delete, the last index raises after its key went", TUpkeep::Delete, 2, false, false},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TModelTable X;
        TFaultScope Scope(*X.T);
        X.W.MemorySession.InTransaction = Case.InTransaction;
        std::mt19937 Rng(11);
        int Splits = 0;
        // A row inserted, then a change that fails, at every step: the stored records and pages, the counts
        // and slots as before it; the rows, walks and trees against the model every 200 steps.
        for (int Step = 0; Step < 1200 && !HasFailure(); ++Step) {
            // Rows without BLOB values: an edit's new BLOB value replaces the stored one before the post.
            TRow Row = RandomRow(Rng, X.NextID++);
            Row.Data.reset();
            ASSERT_EQ(X.Insert(Row), 0);
            SCOPED_TRACE("step " + std::to_string(Step));
            const TTableState Before = X.State(false);
            Fault.IndexID = X.IndexID(Case.Index);
            Fault.When = Case.When;
            Fault.PageCountAtRaise = -1;
            std::int32_t Code;
            if (Case.When == TUpkeep::Insert) {
                TRow New = RandomRow(Rng, X.NextID++);
                New.Data.reset();
                Code = X.Insert(New);
            } else if (Case.When == TUpkeep::Delete) {
                Code = X.Delete(X.Pick(Rng));
            } else {
                const TKVRRecordID At = X.Pick(Rng);
                TRow New = X.Rows.at(At);
                New.ID = X.NextID++;
                New.Code = New.Code.value_or(0) + 1;
                New.Name = New.Name.value_or("") + "ab";
                Code = X.Update(At, New);
            }
            Fault.IndexID = -1;
            ASSERT_EQ(Code, InjectedFault);
            ExpectSameState(X.State(false), Before);
            const bool Split = Fault.PageCountAtRaise > Before.PageCount;
            Splits += Split;
            if (Step % 200 == 0) X.Check();
        }
        X.W.MemorySession.InTransaction = 0;
        X.Check();
        EXPECT_EQ(Fault.Raised, 1200);
        if (Case.Grows) {
            EXPECT_GT(Splits, 2) << "failed changes that had split a page";
        }
    }
}

// ---- BLOB values -------------------------------------------------------------------------------------------

// Table B (ID INTEGER, PLAIN BLOB, Z BLOB zlib-compressed in blocks of 1000 bytes, S STRING(10)).
struct TBlobTable {
    explicit TBlobTable(const char* Name = "B") {
        TKVRFieldDefs F;
        AddField(F, "ID", dtInteger);
        AddField(F, "PLAIN", dtBlob);
        TKVRFieldDef& Z = AddField(F, "Z", dtBlob);
        Z.BlobCompressionAlgorithm = cmpZLIB;
        Z.BlobCompressionMode = 6;
        Z.BlobBlockSize = 1000;
        AddField(F, "S", dtString, 10);
        TKVRIndexDefs I;
        AddIndex(I, "BYID", {"ID"});
        C = &W.Create(W.Memory, Name, F, I);
        T = &static_cast<TKVRMemoryTableData&>(C->Table());
    }
    TWorld W;
    TTableCursor* C;
    TKVRMemoryTableData* T;
};

// Plain bytes that zlib shrinks: words of a small vocabulary in seeded order.
std::string Prose(std::size_t Size, std::uint32_t Seed) {
    static const char* const Words[] = {"page ", "record ", "slot ", "index ", "value ", "block "};
    std::mt19937 Rng(Seed);
    std::string S;
    while (S.size() < Size) S += Words[Rng() % 6];
    S.resize(Size);
    return S;
}

// The stored bytes and header of a BLOB field of the cursor's record, through ReadBlobData.
struct TStoredBlob {
    TKVRBlobDataHeader Header;
    TBytes Bytes;
};
TStoredBlob ReadStored(TTableCursor& Cur, std::string_view Field, std::uint8_t* Record = nullptr) {
    TStoredBlob S;
    std::uint8_t* Data = nullptr;
    Cur.Table().ReadBlobData(Cur, Cur.FieldNo(Field), Record ? Record : Cur.CurrentRecord, S.Header, Data);
    if (Data) S.Bytes.assign(Data, Data + S.Header.StoredDataSize);
    Cur.Table().FreeBlobData(Cur, Cur.FieldNo(Field), Cur.CurrentRecord, S.Header, Data);
    EXPECT_EQ(Data, nullptr);
    return S;
}

// The plain bytes of a zlib block chain, each block inflated by zlib after its 20-byte header, the header's
// sizes, CRC and next offset checked against the block.
std::string InflateBlocks(const TStoredBlob& S, std::int32_t BlockSize) {
    std::string Plain;
    std::size_t At = 0;
    std::int32_t Blocks = 0;
    while (At + 20 <= S.Bytes.size()) {
        const std::uint8_t* H = S.Bytes.data() + At;
        const auto Packed = std::int32_t(LoadLE32(H)), Unpacked = std::int32_t(LoadLE32(H + 4));
        EXPECT_EQ(std::int64_t(LoadLE64(H + 12)), std::int64_t(Packed) + 20);
        EXPECT_TRUE(Unpacked >= 1 && Unpacked <= BlockSize);
        if (At + 20 + std::size_t(Packed) > S.Bytes.size()) break;
        std::string Block(std::size_t(Unpacked), '\0');
        uLongf Length = uLongf(Unpacked);
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(Block.data()), &Length, H + 20, uLong(Packed)), Z_OK);
        EXPECT_EQ(Length, uLongf(Unpacked));
        // The stored CRC is zlib's CRC-32 without its inversions.
        EXPECT_EQ(LoadLE32(H + 8), std::uint32_t(~crc32(0xFFFFFFFFu, reinterpret_cast<const Bytef*>(Block.data()), uInt(Length))));
        Plain += Block;
        At += 20 + std::size_t(Packed);
        ++Blocks;
    }
    EXPECT_EQ(At, S.Bytes.size()) << "the chain fills the stored bytes";
    EXPECT_EQ(Blocks, S.Header.BlockCount);
    EXPECT_EQ(std::int64_t(Plain.size()), S.Header.UncompressedSize);
    return Plain;
}

TEST(MemoryBlobs, WriteReadOverwriteAndEmpty) {
    const std::string Values[] = {"x", Prose(999, 1), Prose(1000, 2), Prose(1001, 3), Prose(4321, 4)};
    TBlobTable B;
    TTableCursor& C = *B.C;
    std::vector<TKVRRecordID> IDs;
    for (std::size_t I = 0; I < std::size(Values); ++I) {
        C.Clear();
        C.SetInt("ID", std::int64_t(I));
        C.WriteBlob("PLAIN", Values[I]);
        C.WriteBlob("Z", Values[I]);
        ASSERT_TRUE(C.InsertRow());
        IDs.push_back(C.RecordID);
    }
    EXPECT_EQ(B.T->Blobs().Count(), 2 * std::int32_t(std::size(Values)));
    for (std::size_t I = 0; I < IDs.size(); ++I) {
        SCOPED_TRACE("value " + std::to_string(I));
        ASSERT_TRUE(C.ReadRow(IDs[I]));
        EXPECT_EQ(C.ReadBlob("PLAIN"), Values[I]);
        EXPECT_EQ(C.ReadBlob("Z"), Values[I]);
        const TStoredBlob Plain = ReadStored(C, "PLAIN");
        EXPECT_EQ(Plain.Header.BlockCount, 0);
        EXPECT_EQ(Plain.Header.UncompressedSize, std::int64_t(Values[I].size()));
        EXPECT_EQ(std::string(Plain.Bytes.begin(), Plain.Bytes.end()), Values[I]) << "stored as written";
        const TStoredBlob Z = ReadStored(C, "Z");
        EXPECT_EQ(Z.Header.BlockCount, std::int32_t((Values[I].size() + 999) / 1000));
        EXPECT_EQ(InflateBlocks(Z, 1000), Values[I]);
        if (Values[I].size() > 900) {
            EXPECT_LT(Z.Bytes.size(), Values[I].size() / 2) << "compressed";
        }
    }
    // Overwritten: the new value reads back, the old one is gone; an empty stream makes the field NULL.
    for (std::size_t I = 0; I < IDs.size(); ++I) {
        ASSERT_TRUE(C.ReadRow(IDs[I]));
        const std::string New = Prose(50 + 700 * I, 100 + std::uint32_t(I));
        C.WriteBlob("Z", New);
        C.WriteBlob("PLAIN", "");
        ASSERT_TRUE(C.PostRow());
        ASSERT_TRUE(C.ReadRow(IDs[I]));
        EXPECT_EQ(C.ReadBlob("Z"), New);
        EXPECT_EQ(InflateBlocks(ReadStored(C, "Z"), 1000), New);
        EXPECT_TRUE(IsBitSet(C.FieldNo("PLAIN"), C.CurrentRecord)) << "NULL";
        EXPECT_EQ(C.ReadBlob("PLAIN"), "");
        EXPECT_TRUE(ReadStored(C, "PLAIN").Header.IsNull());
    }
    EXPECT_EQ(B.T->Blobs().Count(), std::int32_t(IDs.size())) << "every replaced value freed";

    // Opened to read and write, the value goes on from its end.
    for (std::size_t I = 0; I < IDs.size(); ++I) {
        ASSERT_TRUE(C.ReadRow(IDs[I]));
        const std::string Old = C.ReadBlob("Z"), More = Prose(1200, 200 + std::uint32_t(I));
        std::unique_ptr<TKVRLocalBLOBStream> S = B.T->OpenBlobStream(C, false, C.FieldNo("Z"), bomReadWrite);
        S->Seek(0, soFromEnd);
        WriteBufferToStream(More.data(), std::int32_t(More.size()), *S, 1);
        S->Modified = true;
        B.T->WriteBlob(C, C.FieldNo("Z"), *S);
        ASSERT_TRUE(C.PostRow());
        ASSERT_TRUE(C.ReadRow(IDs[I]));
        EXPECT_EQ(C.ReadBlob("Z"), Old + More);
        EXPECT_EQ(InflateBlocks(ReadStored(C, "Z"), 1000), Old + More);
    }
    EXPECT_EQ(B.T->Blobs().Count(), std::int32_t(IDs.size()));
}

TEST(MemoryBlobs, StoredBytesCopiedToAnotherTableAsTheyAre) {
    TBlobTable From("FROM"), To("TO");
    std::vector<std::string> Values;
    for (int I = 0; I < 6; ++I) {
        Values.push_back(Prose(std::size_t(1 + 900 * I), std::uint32_t(7 + I)));
        From.C->Clear();
        From.C->SetInt("ID", I);
        From.C->WriteBlob("Z", Values.back());
        if (I % 2 == 0) From.C->WriteBlob("PLAIN", Values.back());
        ASSERT_TRUE(From.C->InsertRow());
    }
    From.C->IndexID = -1;
    for (const TKVRRecordID& ID : From.C->Walk()) {
        ASSERT_TRUE(From.C->ReadRow(ID));
        To.C->Clear();
        To.C->SetInt("ID", From.C->Get("ID").GetAsLargeInt());
        for (const char* Field : {"PLAIN", "Z"}) {
            const TStoredBlob S = ReadStored(*From.C, Field);
            To.T->WriteBlobData(*To.C, To.C->FieldNo(Field), To.C->CurrentRecord, S.Header, S.Bytes.data());
        }
        ASSERT_TRUE(To.C->InsertRow());
        for (const char* Field : {"PLAIN", "Z"}) {
            SCOPED_TRACE(Field);
            const TStoredBlob A = ReadStored(*From.C, Field), B = ReadStored(*To.C, Field);
            EXPECT_EQ(A.Header.BlockCount, B.Header.BlockCount);
            EXPECT_EQ(A.Header.UncompressedSize, B.Header.UncompressedSize);
            EXPECT_EQ(A.Header.StoredDataSize, B.Header.StoredDataSize);
            EXPECT_EQ(A.Bytes, B.Bytes) << "the stored bytes, not recompressed";
            EXPECT_EQ(To.C->ReadBlob(Field), From.C->ReadBlob(Field));
        }
    }
    EXPECT_EQ(To.T->Blobs().Count(), From.T->Blobs().Count());
    EXPECT_EQ(To.T->Blobs().Count(), 9);
}

TEST(MemoryBlobs, ADeleteFreesTheValuesAndAFailedOneKeepsThem) {
    TBlobTable B;
    TTableCursor& C = *B.C;
    for (int I = 0; I < 4; ++I) {
        C.Clear();
        C.SetInt("ID", I);
        C.WriteBlob("Z", Prose(2500, std::uint32_t(I)));
        if (I != 2) C.WriteBlob("PLAIN", "p" + std::to_string(I));
        ASSERT_TRUE(C.InsertRow());
    }
    ASSERT_EQ(B.T->Blobs().Count(), 7);
    {
        TFaultScope Scope(*B.T);
        Fault.IndexID = B.T->IndexManager->IndexDefs.FindIndexDef("BYID")->ObjectID;
        Fault.When = TUpkeep::Delete;
        EXPECT_EQ(CodeOf([&] { C.DeleteRow({1, 0}); }), InjectedFault);
        EXPECT_EQ(Fault.Raised, 1);
    }
    EXPECT_EQ(B.T->Blobs().Count(), 7) << "a failed delete keeps its record's values";
    ASSERT_TRUE(C.ReadRow({1, 0}));
    EXPECT_EQ(C.ReadBlob("Z"), Prose(2500, 1));
    EXPECT_EQ(C.ReadBlob("PLAIN"), "p1");
    struct TCase {
        std::int32_t Slot;
        std::int32_t Left;  // values after the delete
    };
    for (const TCase& Case : {TCase{1, 5}, TCase{2, 4}, TCase{0, 2}, TCase{3, 0}}) {
        ASSERT_TRUE(C.DeleteRow({Case.Slot, 0}));
        EXPECT_EQ(B.T->Blobs().Count(), Case.Left) << "slot " << Case.Slot;
    }
}

// A copy of a record buffer keeps its handles after the values went with the record: every operation that
// would follow such a handle refuses it with its own code, also when the value's entry holds a new value.
TEST(MemoryBlobs, AStaleHandleIsRefusedNeverFollowed) {
    TBlobTable B;
    TTableCursor& C = *B.C;
    C.Clear();
    C.SetInt("ID", 1);
    C.WriteBlob("Z", Prose(1500, 9));
    ASSERT_TRUE(C.InsertRow());
    const TKVRRecordID Gone = C.RecordID;
    ASSERT_TRUE(C.ReadRow(Gone));
    const TBytes Copy(C.CurrentRecord, C.CurrentRecord + C.RecordSize);
    ASSERT_TRUE(C.DeleteRow(Gone));
    ASSERT_EQ(B.T->Blobs().Count(), 0);
    // A new value takes the freed entry.
    C.Clear();
    C.SetInt("ID", 2);
    C.WriteBlob("Z", "the value that now holds the entry");
    ASSERT_TRUE(C.InsertRow());
    const TBytes Live(C.CurrentRecord, C.CurrentRecord + C.RecordSize);
    ASSERT_EQ(std::memcmp(Copy.data() + C.FieldDefs.GetFieldDef(C.FieldNo("Z")).MemoryOffset,
                          Live.data() + C.FieldDefs.GetFieldDef(C.FieldNo("Z")).MemoryOffset, 4),
              0)
        << "the same entry";

    const std::int32_t Z = C.FieldNo("Z");
    const TKVRBlobDataHeader Header{1, 3, 3};
    const std::uint8_t Data[3] = {1, 2, 3};
    struct TCase {
        const char* Name;
        std::function<void()> Op;
        std::int32_t Code;
    };
    const TCase Cases[] = {
        {"FreeBlob", [&] { B.T->FreeBlob(C.CurrentRecord, Z); }, errMemFreeBlobNoValue},
        {"OpenBlobStream to read", [&] { B.T->OpenBlobStream(C, false, Z, bomRead); }, errMemOpenBlobNoValue},
        {"OpenBlobStream to read and write", [&] { B.T->OpenBlobStream(C, false, Z, bomReadWrite); }, errMemOpenBlobNoValue},
        {"ReadBlobData", [&] { ReadStored(C, "Z"); }, errMemReadBlobNoValue},
        {"WriteBlob over it", [&] { C.WriteBlob("Z", "new"); }, errMemFreeBlobNoValue},
        {"WriteBlob of nothing over it", [&] { C.WriteBlob("Z", ""); }, errMemFreeBlobNoValue},
        {"WriteBlobData over it", [&] { B.T->WriteBlobData(C, Z, C.CurrentRecord, Header, Data); }, errMemFreeBlobNoValue},
        {"WriteBlobData of NULL over it", [&] { B.T->WriteBlobData(C, Z, C.CurrentRecord, TKVRBlobDataHeader(), nullptr); },
         errMemFreeBlobNoValue},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        std::memcpy(C.CurrentRecord, Copy.data(), Copy.size());
        EXPECT_EQ(CodeOf(Case.Op), Case.Code);
        EXPECT_EQ(B.T->Blobs().Count(), 1);
        EXPECT_EQ(std::memcmp(C.CurrentRecord, Copy.data(), Copy.size()), 0) << "the buffer as it was";
    }
    std::memcpy(C.CurrentRecord, Live.data(), Live.size());
    EXPECT_EQ(C.ReadBlob("Z"), "the value that now holds the entry");
}

TEST(MemoryBlobs, ABlobWrittenIntoAnotherFieldIsRefused) {
    struct TCase {
        const char* Name;
        bool TableHasBlobs;
        std::string Value;
        bool Raw;  // through WriteBlobData
    };
    const TCase Cases[] = {
        {"a value", true, "abc", false},
        {"no value", true, "", false},
        {"stored bytes", true, "abc", true},
        {"a NULL header", true, "", true},
        {"a value, in a table without BLOB fields", false, "abc", false},
        {"no value, in a table without BLOB fields", false, "", false},
        {"a NULL header, in a table without BLOB fields", false, "", true},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TWorld W;
        TKVRFieldDefs F;
        AddField(F, "ID", dtInteger);
        AddField(F, "S", dtString, 10);
        if (Case.TableHasBlobs) AddField(F, "DATA", dtBlob);
        TTableCursor& C = W.Create(W.Memory, "T", F);
        C.Clear();
        C.SetInt("ID", 1);
        C.SetText("S", "keep");
        const TBytes Before(C.CurrentRecord, C.CurrentRecord + C.RecordSize);
        const std::int32_t Code = CodeOf([&] {
            if (!Case.Raw) return C.WriteBlob("S", Case.Value);
            TKVRBlobDataHeader H;
            H.UncompressedSize = H.StoredDataSize = std::int64_t(Case.Value.size());
            C.Table().WriteBlobData(C, C.FieldNo("S"), C.CurrentRecord, H,
                                    reinterpret_cast<const std::uint8_t*>(Case.Value.data()));
        });
        EXPECT_EQ(Code, errMemNotBlobField);
        EXPECT_EQ(TBytes(C.CurrentRecord, C.CurrentRecord + C.RecordSize), Before) << "the field untouched";
        EXPECT_EQ(static_cast<TKVRMemoryTableData&>(C.Table()).Blobs().Count(), 0);
    }
}

TEST(MemoryBlobs, StoredBytesOfNoSizeAreRefused) {
    struct TCase {
        const char* Name;
        std::int64_t StoredSize;
        bool WithData;
    };
    const TCase Cases[] = {{"a negative size", -1, true}, {"bytes without data", 5, false}};
    TBlobTable B;
    TTableCursor& C = *B.C;
    C.Clear();
    C.WriteBlob("Z", "kept");
    const std::uint8_t Data[5] = {1, 2, 3, 4, 5};
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TBytes Before(C.CurrentRecord, C.CurrentRecord + C.RecordSize);
        TKVRBlobDataHeader H;
        H.UncompressedSize = 5;
        H.StoredDataSize = Case.StoredSize;
        EXPECT_EQ(CodeOf([&] { B.T->WriteBlobData(C, C.FieldNo("Z"), C.CurrentRecord, H, Case.WithData ? Data : nullptr); }),
                  errMemBlobSizeInvalid);
        EXPECT_EQ(TBytes(C.CurrentRecord, C.CurrentRecord + C.RecordSize), Before);
        EXPECT_EQ(B.T->Blobs().Count(), 1);
        EXPECT_EQ(C.ReadBlob("Z"), "kept");
    }
}

// The value an edit writes replaces the stored record's value only when the edit is posted: an edit given up
// leaves the stored record whole.
TEST(MemoryBlobs, AnEditsValueReplacesTheStoredOneOnlyWhenPosted) {
    TBlobTable B;
    TTableCursor& C = *B.C;
    C.Clear();
    C.SetInt("ID", 1);
    C.WriteBlob("Z", "stored");
    ASSERT_TRUE(C.InsertRow());
    const TKVRRecordID At = C.RecordID;
    ASSERT_TRUE(C.ReadRow(At));
    C.WriteBlob("Z", "edited, never posted");
    ASSERT_TRUE(C.ReadRow(At));
    std::string Value;
    EXPECT_EQ(CodeOf([&] { Value = C.ReadBlob("Z"); }), 0);
    EXPECT_EQ(Value, "stored");
}

// ---- the cursor after a delete -------------------------------------------------------------------------------

TEST(MemoryTable, ADeleteLeavesTheCursorOnTheNextRecordElseThePriorElseBOF) {
    // Rows by slot: K = 30 10 50 20 40 60. By K: slots 1 3 0 4 2 5; by K descending: 5 2 4 0 3 1.
    const std::int64_t Keys[] = {30, 10, 50, 20, 40, 60};
    struct TCase {
        const char* Name;
        const char* Index;  // nullptr: storage order
        std::vector<std::int32_t> Deleted;  // in turn; the last one is checked
        std::int32_t Lands;                 // the slot the cursor stands on, -1 for BOF
    };
    const TCase Cases[] = {
        {"storage order, an inner record", nullptr, {2}, 3},
        {"storage order, the last record", nullptr, {5}, 4},
        {"storage order, the first record", nullptr, {0}, 1},
        {"storage order, the next record deleted before", nullptr, {3, 2}, 4},
        {"by K, an inner record", "BYK", {0}, 4},
        {"by K, the last record", "BYK", {5}, 2},
        {"by K descending, an inner record", "BYKDESC", {0}, 3},
        {"by K descending, the last record", "BYKDESC", {1}, 3},
        {"the only record left", "BYK", {0, 1, 2, 3, 4, 5}, -1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TWorld W;
        TKVRFieldDefs F;
        AddField(F, "K", dtInteger);
        TKVRIndexDefs I;
        AddIndex(I, "BYK", {"K"});
        AddIndex(I, "BYKDESC", {"K DESC"});
        TTableCursor& C = W.Create(W.Memory, "T", F, I);
        for (const std::int64_t K : Keys) {
            C.Clear();
            C.SetInt("K", K);
            ASSERT_TRUE(C.InsertRow());
        }
        if (Case.Index) C.SetIndexName(Case.Index);
        for (const std::int32_t Slot : Case.Deleted) ASSERT_TRUE(C.DeleteRow({Slot, 0}));
        if (Case.Lands < 0) {
            EXPECT_EQ(C.BOF, 1);
            EXPECT_EQ(C.EOF_, 0);
            EXPECT_EQ(C.Table().RecordManager->RecordCount, 0);
            continue;
        }
        EXPECT_EQ(C.BOF, 0);
        EXPECT_EQ(C.EOF_, 0);
        EXPECT_EQ(C.RecordID, (TKVRRecordID{Case.Lands, 0}));
        EXPECT_EQ(C.Get("K").GetAsLargeInt(), Keys[Case.Lands]) << "the record read into the cursor";
        // The cursor goes on from there in its order.
        std::vector<TKVRRecordID> Rest;
        while (C.Table().GetRecord(C, grmNext) == grrOK) Rest.push_back(C.RecordID);
        std::vector<TKVRRecordID> All = C.Walk();
        const auto At = std::find(All.begin(), All.end(), TKVRRecordID{Case.Lands, 0});
        ASSERT_NE(At, All.end());
        EXPECT_EQ(Slots(Rest), Slots(std::vector<TKVRRecordID>(At + 1, All.end())));
    }
}

// An empty table answers a move from BOF or EOF with its end in index order as in storage order.
TEST(MemoryTable, AnEmptyTableInIndexOrderAnswersAsInStorageOrder) {
    TModelTable X;
    for (const bool Forward : {true, false}) {
        const auto Move = [&](std::int32_t IndexID) {
            X.Reader->IndexID = IndexID;
            X.Reader->BOF = Forward;
            X.Reader->EOF_ = !Forward;
            return int(X.T->GetRecord(*X.Reader, Forward ? grmNext : grmPrior));
        };
        const int Storage = Move(-1);
        EXPECT_EQ(Storage, int(grrEOF));
        for (int I = 0; I < IndexCount; ++I) EXPECT_EQ(Move(X.IndexID(I)), Storage) << Indexes[I].Name << (Forward ? " next" : " prior");
    }
}

bool EvenKeys(void*, TKVRCursor& Cursor) {
    TKVRVariant V;
    Cursor.GetFieldValue(V, 0, true);
    return V.GetAsLargeInt() % 2 == 0;
}

TEST(MemoryTable, ADeleteTakesTheRecordOutOfTheFilterBitmap) {
    TWorld W;
    TKVRFieldDefs F;
    AddField(F, "K", dtInteger);
    TTableCursor& C = W.Create(W.Memory, "T", F);
    for (int K = 0; K < 40; ++K) {
        C.Clear();
        C.SetInt("K", K);
        ASSERT_TRUE(C.InsertRow());
    }
    C.FilterRecordCallback = EvenKeys;
    std::vector<TKVRRecordID> Even;
    for (std::int32_t S = 0; S < 40; S += 2) Even.push_back({S, 0});
    ASSERT_EQ(Slots(C.Walk()), Slots(Even));
    C.Table().RefreshFilterBitmap(C);
    ASSERT_TRUE(C.RecordBitmap && C.RecordBitmap->Active && !C.RecordBitmap->IsStale());
    struct TCase {
        std::int32_t Slot;
        std::int32_t Lands;  // the next even record, else the prior one
    };
    for (const TCase& Case : {TCase{10, 12}, TCase{38, 36}, TCase{0, 2}}) {
        SCOPED_TRACE("slot " + std::to_string(Case.Slot));
        TKVRRecordBitmap& Bitmap = *C.RecordBitmap;
        ASSERT_TRUE(Bitmap.Bits.GetBit(Case.Slot));
        ASSERT_TRUE(C.DeleteRow({Case.Slot, 0}));
        std::erase(Even, TKVRRecordID{Case.Slot, 0});
        EXPECT_TRUE(Bitmap.Active);
        EXPECT_FALSE(Bitmap.IsStale()) << "the bitmap stays current";
        EXPECT_FALSE(Case.Slot < Bitmap.Bits.BitCount() && Bitmap.Bits.GetBit(Case.Slot));
        EXPECT_EQ(Bitmap.GetSetBitCount(), std::int64_t(Even.size()));
        EXPECT_EQ(C.RecordID, (TKVRRecordID{Case.Lands, 0}));
        EXPECT_EQ(C.Table().GetFilteredRecordCount(C), std::int64_t(Even.size()));
        EXPECT_EQ(Slots(C.Walk()), Slots(Even));
    }
}

// ---- codes and the table's life -------------------------------------------------------------------------------

TEST(MemoryCodes, DefinitionsThatCannotMakeATable) {
    EXPECT_EQ(CodeOf([] { TKVRMemoryRecordManager M(0, 1000); }), errMemRecordSizeZero);
    EXPECT_EQ(CodeOf([] { TKVRMemoryRecordManager M(-1, 1000, true); }), errMemRecordSizeZero);
    EXPECT_EQ(CodeOf([] { TKVRMemoryRecordManager M(0, 1000, true); }), 0) << "design mode";

    for (const bool DesignMode : {false, true}) {
        SCOPED_TRACE(DesignMode ? "design mode" : "not in design mode");
        TWorld W;
        TTableCursor Creator("E", &W.MemorySession);
        Creator.DesignMode = DesignMode;
        TKVRTableData& T = W.Memory.GetTableData(Creator);
        EXPECT_EQ(CodeOf([&] { T.CreateTable(Creator, TKVRFieldDefs(), TKVRIndexDefs(), TKVRConstraintDefs()); }),
                  DesignMode ? 0 : errMemNoFields);
        if (DesignMode) {
            EXPECT_EQ(T.RecordManager->RecordSize, 0);
            EXPECT_EQ(T.GetRecordCount(Creator), 0);
        }
    }

    // A BLOB field whose block size is 0 gives no stream.
    TWorld W;
    TKVRFieldDefs F;
    AddField(F, "ID", dtInteger);
    AddField(F, "DATA", dtBlob).BlobBlockSize = 0;
    TTableCursor& C = W.Create(W.Memory, "T", F);
    C.Clear();
    for (const std::uint16_t Mode : {bomWrite, bomRead, bomReadWrite})
        EXPECT_EQ(CodeOf([&] { C.Table().OpenBlobStream(C, true, 1, Mode); }), errMemBlobBlockSizeZero) << Mode;
}

// Rows of a table with a BLOB field of block size 0 (which gives no stream) are still deleted and emptied
// like any others: the operation either happens whole or raises with nothing changed.
TEST(MemoryCodes, ATableWhoseBlobFieldGivesNoStreamStillLosesItsRows) {
    TModelTable X(0);
    for (int I = 0; I < 5; ++I) {
        TRow Row;
        Row.ID = I;
        Row.Code = I;
        X.C->Clear();
        X.C->SetInt("ID", Row.ID);
        X.C->SetInt("CODE", *Row.Code);
        ASSERT_TRUE(X.C->InsertRow());
        X.Rows[X.C->RecordID] = Row;
    }
    EXPECT_EQ(X.Delete({2, 0}), 0);
    X.Check();
    EXPECT_EQ(CodeOf([&] { X.T->EmptyTable(X.C); }), 0);
    X.Rows.clear();
    X.Check();
}

TEST(MemoryCodes, DroppingTables) {
    const std::int64_t Before = MemoryManager.TotalAllocated();
    {
        TModelTable X;
        std::mt19937 Rng(3);
        RunWorkload(X, Rng, 400);
        ASSERT_GT(X.T->Blobs().Count(), 10);
        TKVRMemoryTableData& T = *X.T;
        EXPECT_EQ(CodeOf([&] { T.DeleteTable(X.C, false); }), errDeleteTableOpen) << "two cursors have it open";
        X.Reader->Close();
        EXPECT_EQ(CodeOf([&] { T.DeleteTable(X.C, false); }), errDeleteTableOpen) << "the writer has it open";
        EXPECT_EQ(CodeOf([&] { T.DeleteTable(X.C, true); }), 0) << "on close, while a cursor has it";
        ASSERT_EQ(X.W.Memory.GetTables().size(), 1u) << "kept while a cursor has it";
        EXPECT_EQ(X.C->Walk().size(), X.Rows.size());
        X.C->Close();
        const std::int64_t Held = MemoryManager.TotalAllocated();
        T.DeleteTable(nullptr, false);  // frees T
        EXPECT_TRUE(X.W.Memory.GetTables().empty());
        EXPECT_EQ(X.W.Memory.FindTableData(*X.C), nullptr);
        EXPECT_LT(MemoryManager.TotalAllocated(), Held);
    }
    EXPECT_EQ(MemoryManager.TotalAllocated(), Before) << "the table's rows, pages and values released";

    // The last cursor's close drops a table asked to go on close.
    {
        TWorld W;
        TTableCursor& C = CreateNumberTable(W);
        C.Clear();
        C.SetInt("N", 1);
        ASSERT_TRUE(C.InsertRow());
        TKVRTableData& T = C.Table();
        C.Close();
        T.DeleteTable(nullptr, true);
        EXPECT_TRUE(W.Memory.GetTables().empty());
    }

    // A database that goes with tables left frees them quietly.
    {
        cursortest::TStubSession Session;
        auto Db = std::make_unique<TKVRMemoryDatabaseData>();
        Db->ConnectSession(Session);
        EXPECT_EQ(Session.SessionID, 0);
        EXPECT_EQ(Db->FileName, "MEMORY");
        for (const char* Name : {"A", "B"}) {
            TTableCursor C(Name, &Session);
            TBlobTable Shape;  // for its definitions
            TKVRTableData& T = Db->GetTableData(C);
            T.CreateTable(C, Shape.T->GetFieldDefs(), Shape.T->IndexManager->IndexDefs, TKVRConstraintDefs());
            C.Open(T);
            for (int I = 0; I < 700; ++I) {
                C.Clear();
                C.SetInt("ID", I);
                C.WriteBlob("Z", Prose(300, std::uint32_t(I)));
                ASSERT_TRUE(C.InsertRow());
            }
        }
        EXPECT_EQ(Db->GetTables().size(), 2u);
        EXPECT_NO_THROW(Db.reset());
    }
    EXPECT_EQ(MemoryManager.TotalAllocated(), Before);
}

}  // namespace
