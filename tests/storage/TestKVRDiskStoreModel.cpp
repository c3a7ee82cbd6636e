// Model tests of a disk table's records and BLOB values, driven as the table object drives the record and
// BLOB managers: seeded inserts, updates and deletes, committed one by one and in groups, checked against a
// std::map model before each commit that closes the file and after it is opened again (storage order both
// ways, record numbers, counts, every value read back through its compressed stream, steps and changes
// through stale record IDs, the map a repair rebuilds), under each compression algorithm of the BLOB
// fields; the file grows only when no page below its end is free, and an emptied table holds no page but
// its maps' roots; the same work on an encrypted file gives the same table and leaves none of its bytes
// readable in the file; a commit or an insert that fails is rolled back to the committed table.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "platform/Files.h"
#include "tests/storage/DiskStoreTestSupport.h"
#include "tests/storage/DiskTestSupport.h"

// Readable failure messages: gtest finds these beside the types by argument-dependent lookup.
static void PrintTo(TKVRGetRecordResult Result, std::ostream* Out) {
    static const char* const Names[] = {"grrOK", "grrBOF", "grrEOF", "grrFailed"};
    *Out << (Result <= grrFailed ? Names[Result] : "?");
}
static void PrintTo(const TKVRRecordID& ID, std::ostream* Out) { *Out << ID.PageNo << ":" << ID.SlotNo; }

namespace {

using namespace diskstoretest;
using disktest::CodeOf;

// ---- the table -------------------------------------------------------------------------------------------

// KEY INTEGER, NAME STRING(200), DATA BLOB in blocks of 16 KB, NOTES MEMO in blocks of 100 KB.
constexpr std::int32_t KeyField = 0;
constexpr std::int32_t NameField = 1;
constexpr std::int32_t BlobFields[2] = {2, 3};
constexpr std::int32_t NameSize = 200;
constexpr std::int32_t MarkerSize = 16;

void MakeFields(TKVRFieldDefs& Defs, TKVRCompressionAlgorithm Algorithm, std::uint8_t Level) {
    const auto Add = [&](const char* Name, TKVRDataType Type, std::int32_t Size) -> TKVRFieldDef& {
        TKVRFieldDef& F = Defs.AddFieldDef();
        F.SetName(Name);
        F.SetFieldType(Type, Size);
        return F;
    };
    Add("KEY", dtInteger, 0);
    Add("NAME", dtString, NameSize);
    TKVRFieldDef* Blobs[2] = {&Add("DATA", dtBlob, 0), &Add("NOTES", dtMemo, 0)};
    Blobs[0]->BlobBlockSize = 16384;
    Blobs[1]->BlobBlockSize = TKVRFieldDef::DefaultBlobBlockSize;
    for (TKVRFieldDef* F : Blobs) {
        F->BlobCompressionAlgorithm = Algorithm;
        F->BlobCompressionMode = Level;
    }
    Defs.RecalculateOffsets();
}

// A row as the model holds it; an empty BLOB value is a NULL field.
struct TRow {
    std::int32_t Key = 0;
    std::string Name;
    std::string Marker;  // the distinctive part of Name
    std::string Blob[2];
};
// Ordered as the table's storage order: by page, then slot.
using TModel = std::map<TKVRRecordID, TRow>;

void PutScalars(const TKVRFieldDefs& Defs, std::uint8_t* Record, const TRow& Row) {
    const TKVRFieldDef& Key = Defs.GetFieldDef(KeyField);
    const TKVRFieldDef& Name = Defs.GetFieldDef(NameField);
    SetBitInBuffer(false, KeyField, Record);
    SetBitInBuffer(false, NameField, Record);
    StoreLE32(Record + Key.MemoryOffset, static_cast<std::uint32_t>(Row.Key));
    std::memset(Record + Name.MemoryOffset, 0, static_cast<std::size_t>(Name.MemoryDataSize));
    std::memcpy(Record + Name.MemoryOffset, Row.Name.data(), Row.Name.size());
}

// ---- seeded values -----------------------------------------------------------------------------------------

// Names, markers, sizes and values from one seed. Half the values are random bytes, which no algorithm
// shrinks (so sizes near a page stay near it when compressed), half are words, which every algorithm
// does. A value of 16 bytes or more starts with a marker.
class TValues {
public:
    explicit TValues(std::uint32_t Seed) : FRng(Seed) {
        for (int I = 0; I < 48; ++I) {
            std::string W;
            for (std::int64_t L = Between(2, 9); L > 0; --L) W += static_cast<char>('a' + Between(0, 25));
            FWords.push_back(W);
        }
    }

    std::int64_t Between(std::int64_t Low, std::int64_t High) {
        return std::uniform_int_distribution<std::int64_t>(Low, High)(FRng);
    }
    bool Percent(std::int64_t P) { return Between(0, 99) < P; }

    std::string Marker() {
        static constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string M;
        for (int I = 0; I < MarkerSize; ++I) M += Alphabet[Between(0, 61)];
        Markers.insert(M);
        return M;
    }

    TRow Row(std::int32_t Key) {
        TRow R;
        R.Key = Key;
        R.Marker = Marker();
        R.Name = "row " + std::to_string(Key) + " " + R.Marker + " ";
        for (std::int64_t L = Between(0, NameSize - std::int64_t(R.Name.size())); L > 0; --L)
            R.Name += static_cast<char>('a' + Between(0, 25));
        for (std::string& B : R.Blob) B = Value(Size());
        return R;
    }

    // Mostly small; around the largest value a shared page takes (4032 stored bytes on 4096-byte pages),
    // the sizes where a large value's page list starts a page of its own or just fits behind it, and up to
    // a few pages.
    std::int64_t Size() {
        constexpr std::int64_t D = TDiskTable::PageSize - 40;
        constexpr std::int64_t First = D - TKVRDiskBlobManager::FirstPageDataOffset;
        static constexpr std::int64_t Edges[] = {D - 25,    D - 24,    D - 23,    First - 4, First - 3, First,
                                                 First + 1, First + D, First + D - 1, First + D - 8, First + D - 7};
        const std::int64_t R = Between(0, 99);
        if (R < 8) return 0;
        if (R < 52) return Between(1, 600);
        if (R < 66) return Between(601, 3999);
        if (R < 82) return Between(4000, 4100);
        if (R < 91) return Edges[Between(0, std::int64_t(std::size(Edges)) - 1)];
        return Between(4101, 40000);
    }

    enum TKind { Either, Noise, Words };
    // Random bytes or words (words for megabytes: the codecs take long over noise).
    std::string Value(std::int64_t Size, TKind Kind = Either) {
        std::string V;
        V.reserve(static_cast<std::size_t>(Size) + 16);
        if (Kind == Noise || (Kind == Either && Percent(50))) {
            while (std::int64_t(V.size()) < Size) {
                const std::uint32_t X = static_cast<std::uint32_t>(FRng());
                V.append(reinterpret_cast<const char*>(&X), 4);
            }
        } else {
            while (std::int64_t(V.size()) < Size) V += FWords[static_cast<std::size_t>(Between(0, 47))] + ' ';
        }
        V.resize(static_cast<std::size_t>(Size));
        if (Size >= MarkerSize) V.replace(0, MarkerSize, Marker());
        return V;
    }

    std::set<std::string> Markers;  // every marker handed out

private:
    std::mt19937 FRng;
    std::vector<std::string> FWords;
};

// The markers a row shows: its name's, and the start of each value long enough to carry one.
std::set<std::string> LiveMarkers(const TModel& Rows) {
    std::set<std::string> M;
    for (const auto& [ID, Row] : Rows) {
        M.insert(Row.Marker);
        for (const std::string& B : Row.Blob)
            if (B.size() >= MarkerSize) M.insert(B.substr(0, MarkerSize));
    }
    return M;
}

// The markers found anywhere in Bytes, in one pass keyed by their first 8 bytes.
std::set<std::string> FoundMarkers(const std::string& Bytes, const std::set<std::string>& Markers) {
    std::unordered_multimap<std::uint64_t, const std::string*> ByPrefix;
    for (const std::string& M : Markers) ByPrefix.emplace(LoadLE64(reinterpret_cast<const std::uint8_t*>(M.data())), &M);
    std::set<std::string> Found;
    const auto* B = reinterpret_cast<const std::uint8_t*>(Bytes.data());
    for (std::size_t I = 0; I + MarkerSize <= Bytes.size(); ++I) {
        const auto [From, To] = ByPrefix.equal_range(LoadLE64(B + I));
        for (auto It = From; It != To; ++It)
            if (std::memcmp(B + I, It->second->data(), MarkerSize) == 0) Found.insert(*It->second);
    }
    return Found;
}

// ---- operations, as the table object performs them ------------------------------------------------------------

std::vector<std::uint8_t> NewRecord(TDiskTable& T) { return std::vector<std::uint8_t>(std::size_t(T.Records().RecordSize), 0); }

void ReadCurrent(TDiskTable& T, const TKVRRecordID& ID, std::uint8_t* Record) {
    TKVRNavigationRequest R;
    R.Mode = grmCurrent;
    R.RecordID = ID;
    R.RecordBuffer = Record;
    T.Records().GetRecord(Session, R);
    ASSERT_EQ(R.Result, grrOK) << ID.PageNo << ":" << ID.SlotNo;
}

// Stores Row's values and record. An empty value is left NULL, or written as an empty stream with
// TruncateEmpty. Answers InsertRecord's answer.
bool InsertRow(TDiskTable& T, const TRow& Row, bool TruncateEmpty, TKVRRecordID& ID) {
    std::vector<std::uint8_t> Record = NewRecord(T);
    PutScalars(T.Defs(), Record.data(), Row);
    for (int B = 0; B < 2; ++B) {
        if (Row.Blob[B].empty() && !TruncateEmpty)
            SetBitInBuffer(true, BlobFields[B], Record.data());
        else
            WriteBlobValue(T.Blobs(), T.Defs(), BlobFields[B], Record.data(), Row.Blob[B]);
        EXPECT_EQ(IsBitSet(BlobFields[B], Record.data()), Row.Blob[B].empty()) << "NULL exactly when empty";
    }
    T.Blobs().SaveRecordBlobs(Session, Record.data());
    EXPECT_EQ(T.Blobs().CachedBlobCount(), 0u) << "stored values leave the cache";
    return T.Records().InsertRecord(Session, Record.data(), ID);
}

// Rewrites the record with Row's name and, where Changed, Row's values.
void UpdateRow(TDiskTable& T, const TKVRRecordID& ID, const TRow& Row, const bool Changed[2]) {
    std::vector<std::uint8_t> Record = NewRecord(T);
    ReadCurrent(T, ID, Record.data());
    PutScalars(T.Defs(), Record.data(), Row);
    for (int B = 0; B < 2; ++B)
        if (Changed[B]) WriteBlobValue(T.Blobs(), T.Defs(), BlobFields[B], Record.data(), Row.Blob[B]);
    T.Blobs().SaveRecordBlobs(Session, Record.data());
    EXPECT_TRUE(T.Records().UpdateRecord(Session, Record.data(), ID));
}

void DeleteRow(TDiskTable& T, const TKVRRecordID& ID) {
    std::vector<std::uint8_t> Record = NewRecord(T);
    ReadCurrent(T, ID, Record.data());
    T.Blobs().DeleteRecordBlobs(Session, Record.data());
    EXPECT_TRUE(T.Records().DeleteRecord(Session, ID));
}

// ---- the model check ---------------------------------------------------------------------------------------

// The record in Record (as GetRecord filled it) is Row, with its values read back whole when Values.
void ExpectRow(TDiskTable& T, std::uint8_t* Record, const TRow& Row, bool Values) {
    const TKVRFieldDefs& Defs = T.Defs();
    EXPECT_FALSE(IsBitSet(KeyField, Record));
    EXPECT_EQ(static_cast<std::int32_t>(LoadLE32(Record + Defs.GetFieldDef(KeyField).MemoryOffset)), Row.Key);
    const TKVRFieldDef& Name = Defs.GetFieldDef(NameField);
    std::string Padded = Row.Name;
    Padded.resize(static_cast<std::size_t>(Name.MemoryDataSize), '\0');
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Record + Name.MemoryOffset), Padded.size()), Padded);
    for (int B = 0; B < 2; ++B) {
        EXPECT_EQ(IsBitSet(BlobFields[B], Record), Row.Blob[B].empty()) << "key " << Row.Key << " field " << BlobFields[B];
        if (!Values) continue;
        const std::string Value = ReadBlobValue(T.Blobs(), Defs, BlobFields[B], Record);
        EXPECT_TRUE(Value == Row.Blob[B]) << "key " << Row.Key << " field " << BlobFields[B] << ": " << Value.size()
                                          << " bytes read, " << Row.Blob[B].size() << " stored";
    }
    FreeRecordBlobs(T.Blobs(), Defs, Record);
}

// A walk through the whole table in storage order (grmNext from BOF, grmPrior from EOF) meets the rows
// From .. To in turn (their values read back when Values), and then ends with End.
template <typename TIt>
void ExpectWalk(TDiskTable& T, TKVRGetRecordMode Mode, TIt From, TIt To, bool Values, TKVRGetRecordResult End) {
    SCOPED_TRACE(Mode == grmNext ? "forward" : "backward");
    std::vector<std::uint8_t> Record = NewRecord(T);
    TKVRNavigationRequest R;
    R.RecordBuffer = Record.data();
    R.Mode = Mode;
    (Mode == grmNext ? R.BOF : R.EOF_) = 1;
    for (T.Records().GetRecord(Session, R); R.Result == grrOK; T.Records().GetRecord(Session, R)) {
        if (From == To) {
            ADD_FAILURE() << "a record the model does not hold: " << R.RecordID.PageNo << ":" << R.RecordID.SlotNo;
            return;
        }
        EXPECT_EQ(R.RecordID, From->first);
        ExpectRow(T, Record.data(), From->second, Values);
        ++From;
    }
    EXPECT_TRUE(From == To) << "the walk stopped early";
    EXPECT_EQ(R.Result, End);
}

// The table holds exactly Rows, in their order (their values read back when Values), and its change
// counter is Changes.
void ExpectTableHolds(TDiskTable& T, const TModel& Rows, std::int32_t Changes, bool Values = true) {
    TKVRDiskRecordManager& Records = T.Records();
    EXPECT_EQ(Records.RecordCount, std::int64_t(Rows.size()));
    EXPECT_EQ(Records.ChangeCounter, Changes);
    EXPECT_EQ(CodeOf([&] { Records.CheckRecordCount(Session); }), 0);

    ExpectWalk(T, grmNext, Rows.begin(), Rows.end(), Values, grrEOF);
    // A table without records answers a walk back with its end (see the emptied-table case below).
    ExpectWalk(T, grmPrior, Rows.rbegin(), Rows.rend(), false, Rows.empty() ? grrEOF : grrBOF);

    std::int64_t RecNo = 1;
    for (const auto& [ID, Row] : Rows) {
        TKVRRecordID Found;
        Records.RecordIDByRecNo(Session, RecNo, Found);
        EXPECT_EQ(Found, ID) << "record number " << RecNo;
        EXPECT_EQ(Records.RecNoOfRecordID(Session, ID), RecNo);
        ++RecNo;
    }
    EXPECT_EQ(CodeOf([&] { T.Blobs().CheckCacheReleased(); }), 0);
}

// Record IDs that name no record of Rows: IDs of deleted records and IDs outside the table. Right after an
// open, when every change is committed, a step from one goes on in storage order when its page still
// holds records of the table, else it ends (next), goes to the table's last record (prior) or fails
// (current); an update or delete through one answers False and changes nothing.
void ExpectStaleIDs(TDiskTable& T, const TModel& Rows, const std::vector<TKVRRecordID>& Stale) {
    TKVRDiskRecordManager& Records = T.Records();
    const std::int64_t Count = Records.RecordCount;
    const std::int32_t Counter = Records.ChangeCounter;
    std::set<std::int32_t> RecordPages;
    for (const auto& [ID, Row] : Rows) RecordPages.insert(ID.PageNo);
    std::vector<std::uint8_t> Record = NewRecord(T);
    const auto Step = [&](const TKVRRecordID& From, TKVRGetRecordMode Mode) {
        TKVRNavigationRequest R;
        R.Mode = Mode;
        R.RecordID = From;
        R.RecordBuffer = Record.data();
        Records.GetRecord(Session, R);
        return R;
    };
    const auto Expect = [&](const TKVRNavigationRequest& R, TModel::const_iterator At, TKVRGetRecordResult Otherwise) {
        if (At == Rows.end()) {
            EXPECT_EQ(R.Result, Otherwise);
            return;
        }
        EXPECT_EQ(R.Result, grrOK);
        EXPECT_EQ(R.RecordID, At->first);
        EXPECT_EQ(static_cast<std::int32_t>(LoadLE32(Record.data() + T.Defs().GetFieldDef(KeyField).MemoryOffset)),
                  At->second.Key);
    };
    for (const TKVRRecordID& ID : Stale) {
        if (Rows.count(ID) != 0) continue;
        SCOPED_TRACE("stale " + std::to_string(ID.PageNo) + ":" + std::to_string(ID.SlotNo));
        const bool PageHoldsRows = RecordPages.count(ID.PageNo) != 0;
        Expect(Step(ID, grmNext), PageHoldsRows ? Rows.upper_bound(ID) : Rows.end(), grrEOF);
        // A table without records answers a re-read and a step back with its end (see the emptied-table
        // case below).
        if (Rows.empty()) {
            EXPECT_EQ(Step(ID, grmCurrent).Result, grrEOF);
            EXPECT_EQ(Step(ID, grmPrior).Result, grrEOF);
        } else {
            EXPECT_EQ(Step(ID, grmCurrent).Result, grrFailed);
            TModel::const_iterator Before = Rows.end();
            if (!PageHoldsRows)
                Before = std::prev(Rows.end());
            else if (Rows.lower_bound(ID) != Rows.begin())
                Before = std::prev(Rows.lower_bound(ID));
            Expect(Step(ID, grmPrior), Before, grrBOF);
        }
        std::fill(Record.begin(), Record.end(), std::uint8_t{0xA5});
        EXPECT_FALSE(Records.UpdateRecord(Session, Record.data(), ID));
        EXPECT_FALSE(Records.DeleteRecord(Session, ID));
    }
    EXPECT_EQ(Records.RecordCount, Count);
    EXPECT_EQ(Records.ChangeCounter, Counter);
    const TKVRSessionPageSet* Set = T.Pages().FindSession(Session);
    EXPECT_TRUE(Set == nullptr || Set->Empty()) << "a refused change wrote a page";
}

// A repair's scan of the file finds exactly the pages holding Rows, however many pages were freed and
// taken again: the map it builds walks and numbers the same records. The rebuilt map is rolled back.
void ExpectRebuiltMapAgrees(TDiskTable& T, const TModel& Rows, std::int32_t Changes) {
    const TTableState Before = T.State();
    T.Records().RebuildRecordPageIndex(Session);
    ExpectTableHolds(T, Rows, Changes, false);
    T.Pages().CancelChanges(Session);
    T.Restore(Before);
}

// ---- the seeded work -------------------------------------------------------------------------------------------

struct TWork {
    std::uint32_t Seed = 1;
    std::int32_t Ops = 200;           // changes per round
    std::int32_t ReopenEvery = 70;    // the file is closed, opened and checked after this many changes
    std::vector<std::int64_t> Big;    // values of this many bytes, spread over the round
    std::int32_t Rounds = 2;
    TKVRPassword Password;
    bool SmallCache = false;  // a few pages cached and changed pages kept in memory
    bool Shared = false;      // opened to be shared with other handles
};

struct TWorkResult {
    std::vector<std::string> Trace;  // the record IDs handed out and the file's page count at each commit
    std::vector<std::int32_t> PeakPages;  // the file's largest page count in each round
    std::vector<std::int32_t> Growths;    // changes that made the file grow, in each round
    std::set<std::string> Markers;
};

// A table and its model, changed together.
class TModelTable {
public:
    TModelTable(TDiskTable& Table, TValues& Values, TWorkResult& Result) : T(Table), V(Values), FResult(Result) {}

    void Insert(const TRow& Row) {
        TKVRRecordID ID;
        ASSERT_TRUE(InsertRow(T, Row, V.Percent(50), ID)) << T.Records().LastError;
        ASSERT_EQ(Rows.count(ID), 0u) << "a record ID handed out twice";
        Rows[ID] = Row;
        ++Changes;
        FResult.Trace.push_back("insert " + std::to_string(ID.PageNo) + ":" + std::to_string(ID.SlotNo));
    }

    void Update(const TKVRRecordID& ID) {
        TRow& Row = Rows.at(ID);
        const TRow Fresh = V.Row(Row.Key);
        bool Changed[2];
        Row.Name = Fresh.Name;
        Row.Marker = Fresh.Marker;
        for (int B = 0; B < 2; ++B)
            if ((Changed[B] = V.Percent(50))) Row.Blob[B] = Fresh.Blob[B];
        UpdateRow(T, ID, Row, Changed);
        ++Changes;
    }

    void Delete(const TKVRRecordID& ID) {
        DeleteRow(T, ID);
        Rows.erase(ID);
        ++Changes;
        Deleted.push_back(ID);
    }

    // IDs of deleted records, and IDs outside the table: before its first page, past the file's end, and
    // past the slots of a page.
    std::vector<TKVRRecordID> StaleIDs() const {
        std::vector<TKVRRecordID> IDs(Deleted.end() - std::min<std::ptrdiff_t>(std::ptrdiff_t(Deleted.size()), 40), Deleted.end());
        IDs.push_back({-3, 0});
        IDs.push_back({T.Pages().GetHeader().TotalPageCount + 2, 0});
        const std::uint16_t PastSlots = static_cast<std::uint16_t>(T.Records().RecordsPerPage() + 1);
        if (!Rows.empty()) IDs.push_back({Rows.begin()->first.PageNo, PastSlots});
        if (!Rows.empty()) IDs.push_back({Rows.rbegin()->first.PageNo, PastSlots});
        return IDs;
    }

    TKVRRecordID Any() {
        auto It = Rows.begin();
        std::advance(It, V.Between(0, std::int64_t(Rows.size()) - 1));
        return It->first;
    }

    // One random change; Big, when not 0, is the size of a new row's value.
    void Step(std::int64_t Big) {
        if (Big > 0) {
            TRow Row = V.Row(NextKey++);
            Row.Blob[BigValues++ % 2] = V.Value(Big, TValues::Words);
            Insert(Row);
        } else if (Rows.empty() || V.Percent(45)) {
            Insert(V.Row(NextKey++));
        } else if (V.Percent(55)) {
            Update(Any());
        } else {
            Delete(Any());
        }
    }

    void Commit() {
        T.Pages().ApplyChanges(Session);
        Peak = std::max(Peak, T.Pages().GetHeader().TotalPageCount);
        FResult.Trace.push_back("commit " + std::to_string(T.Pages().GetHeader().TotalPageCount));
    }

    TDiskTable& T;
    TValues& V;
    TModel Rows;
    std::int32_t Changes = 0;
    std::int32_t NextKey = 1;
    std::int32_t Peak = 0;
    std::int32_t BigValues = 0;
    std::vector<TKVRRecordID> Deleted;

private:
    TWorkResult& FResult;
};

// Called with the file's name and the model each time the file is closed with rows in it.
using TClosedCheck = std::function<void(const std::string& FileName, const TModel& Rows)>;

// Runs Work's rounds on a new file: each round makes its changes (commits after one to six of them),
// closing, opening and checking the file every ReopenEvery changes, then deletes every row; the emptied
// table must hold no page beyond the empty maps.
TWorkResult RunWork(const std::string& FileName, const TKVRFieldDefs& Defs, const TWork& Work,
                    const TClosedCheck& OnClosed = nullptr) {
    TWorkResult Result;
    TDiskTable T(Defs);
    if (Work.SmallCache) {
        T.MaxCachedPages = 8;
        T.MaxResidentChanges = 16;
    }
    T.Create(FileName, Work.Password);
    const std::int64_t EmptyPages = ContentPages(T.Pages());
    std::int32_t Changes = 0;
    TTableState State = T.Close();
    for (std::int32_t Round = 0; Round < Work.Rounds; ++Round) {
        SCOPED_TRACE("round " + std::to_string(Round));
        TValues V(Work.Seed);  // every round makes the same changes
        TModelTable M(T, V, Result);
        M.Changes = Changes;
        EXPECT_FALSE(T.Open(FileName, Work.Password, State, Work.Shared));
        M.Peak = T.Pages().GetHeader().TotalPageCount;
        const auto Reopen = [&] {
            ExpectTableHolds(T, M.Rows, M.Changes);  // as the session sees its changes before they are committed
            M.Commit();
            State = T.Close();
            if (OnClosed && !M.Rows.empty()) OnClosed(FileName, M.Rows);
            EXPECT_FALSE(T.Open(FileName, Work.Password, State, Work.Shared)) << "a clean close needs no repair";
            ExpectTableHolds(T, M.Rows, M.Changes);
            ExpectStaleIDs(T, M.Rows, M.StaleIDs());
            ExpectRebuiltMapAgrees(T, M.Rows, M.Changes);
        };
        std::int32_t Growths = 0;
        // A change makes the file grow only once every page below its end is in use: no page is freed
        // before a commit, so any page still free afterwards was passed over.
        const auto Change = [&](const auto& Make) {
            const std::int32_t End = T.Pages().GetHeader().TotalPageCount;
            Make();
            if (T.Pages().GetHeader().TotalPageCount > End) {
                ++Growths;
                EXPECT_EQ(CountPages(T.Pages(), End, false), 0) << "the file grew past " << End << " pages while some were free";
            }
        };
        std::int32_t Pending = 0;
        const auto MaybeCommit = [&] {
            if (++Pending >= 6 || V.Percent(40)) {
                M.Commit();
                Pending = 0;
            }
        };
        const std::int32_t BigEvery = Work.Ops / std::int32_t(Work.Big.size() + 1);
        for (std::int32_t Op = 1; Op <= Work.Ops; ++Op) {
            const std::size_t BigNo = std::size_t(Op / BigEvery);
            Change([&] { M.Step(Op % BigEvery == 0 && BigNo >= 1 && BigNo <= Work.Big.size() ? Work.Big[BigNo - 1] : 0); });
            if (testing::Test::HasFatalFailure()) return Result;
            MaybeCommit();
            if (Op % Work.ReopenEvery == 0) Reopen();
        }
        Reopen();
        if (Round == 0) {
            while (!M.Rows.empty()) {
                Change([&] { M.Delete(M.Any()); });
                MaybeCommit();
            }
        } else {
            // Emptied at once, as the table object empties a table: the values, then the records.
            T.Blobs().FreeAllBlobs(Session);
            T.Records().Empty(Session);
            M.Rows.clear();
            ++M.Changes;
        }
        M.Commit();
        EXPECT_EQ(ContentPages(T.Pages()), EmptyPages) << "every page of the rows and their values is free again";
        Reopen();
        Changes = M.Changes;
        State = T.Close();
        Result.PeakPages.push_back(M.Peak);
        Result.Growths.push_back(Growths);
        Result.Markers.insert(V.Markers.begin(), V.Markers.end());
    }
    return Result;
}

// ---- tests -----------------------------------------------------------------------------------------------------

struct TAlgorithmCase {
    TKVRCompressionAlgorithm Algorithm;
    std::uint8_t Level;
    bool SmallCache;
    bool Shared;
};

void PrintTo(const TAlgorithmCase& C, std::ostream* Out) {
    *Out << CompressionAlgorithmNames[C.Algorithm] << " level " << int(C.Level) << (C.SmallCache ? ", small cache" : "")
         << (C.Shared ? ", shared" : "");
}

class KVRDiskStoreModel : public testing::TestWithParam<TAlgorithmCase> {};

// The work under each algorithm, in two rounds on one file: the rows read back the same before every
// commit that closes the file and after it is opened again; the file grows only when no page below its
// end is free, so the second round is made on the pages the first one freed; and its largest size stays
// within one growth step (a tenth of the file) of the first round's, the packing of small values into
// shared pages depending on which page numbers come free.
TEST_P(KVRDiskStoreModel, RowsAndValuesSurviveReopeningAndFreedPagesServeAgain) {
    TKVRFieldDefs Defs;
    MakeFields(Defs, GetParam().Algorithm, GetParam().Level);
    disktest::TempDir Dir;
    TWork Work;
    Work.Seed = 2600 + GetParam().Algorithm;
    Work.Big = {512 * 1024, 3 * 1024 * 1024, 1536 * 1024};
    Work.SmallCache = GetParam().SmallCache;
    Work.Shared = GetParam().Shared;
    const TWorkResult R = RunWork(Dir.File("model.kvr"), Defs, Work);
    ASSERT_EQ(R.PeakPages.size(), 2u);
    EXPECT_GT(R.Growths[0] + R.Growths[1], 0) << "the file never grew: the growth check saw nothing";
    EXPECT_LE(R.PeakPages[1], R.PeakPages[0] + std::max(R.PeakPages[0] / 10, 8));
}

INSTANTIATE_TEST_SUITE_P(Algorithms, KVRDiskStoreModel,
                         testing::Values(TAlgorithmCase{cmpNone, 0, true, false}, TAlgorithmCase{cmpZLIB, 6, false, true},
                                         TAlgorithmCase{cmpBZIP, 1, true, true}, TAlgorithmCase{cmpPPM, 2, false, false}),
                         [](const testing::TestParamInfo<TAlgorithmCase>& Info) {
                             return std::string(CompressionAlgorithmNames[Info.param.Algorithm]);
                         });

// The same work on a plain and an encrypted file hands out the same record IDs and pages; every marker
// of the rows is found in the plain file's bytes, none of any row ever written in the encrypted file's.
TEST(KVRDiskStoreModelEncrypted, SameTableAndNoPlainRecordOrValueByteInTheFile) {
    TKVRFieldDefs Defs;
    MakeFields(Defs, cmpNone, 0);
    disktest::TempDir Dir;
    TWork Work;
    Work.Seed = 2611;
    Work.Ops = 150;
    Work.Rounds = 1;
    Work.Big = {700 * 1024};
    Work.SmallCache = true;  // changed pages also reach the file before their commit
    std::int32_t PlainChecks = 0;
    const TWorkResult Plain = RunWork(Dir.File("plain.kvr"), Defs, Work, [&](const std::string& File, const TModel& Rows) {
        const std::set<std::string> Live = LiveMarkers(Rows);
        EXPECT_GT(Live.size(), Rows.size()) << "names and values carry markers";
        EXPECT_EQ(FoundMarkers(disktest::ReadAll(File), Live), Live) << "the search finds every row in a plain file";
        ++PlainChecks;
    });
    EXPECT_GT(PlainChecks, 0);

    Work.Password = TKVRPassword("model pass", 1);
    const std::string Secret = Dir.File("secret.kvr");
    const TWorkResult Enciphered = RunWork(Secret, Defs, Work, [&](const std::string& File, const TModel& Rows) {
        EXPECT_EQ(FoundMarkers(disktest::ReadAll(File), LiveMarkers(Rows)), std::set<std::string>());
    });
    EXPECT_EQ(Enciphered.Trace, Plain.Trace);
    EXPECT_EQ(Enciphered.PeakPages, Plain.PeakPages);
    EXPECT_EQ(Enciphered.Markers, Plain.Markers);
    EXPECT_EQ(FoundMarkers(disktest::ReadAll(Secret), Enciphered.Markers), std::set<std::string>())
        << "not even the freed pages of deleted rows show one";
}

// The BLOB map's entries: each shared page and the bytes its entries use.
std::vector<std::pair<std::int32_t, std::uint16_t>> SharedPages(TDiskTable& T) {
    std::vector<std::pair<std::int32_t, std::uint16_t>> Pages;
    for (std::int32_t P = 0; P < T.Pages().GetHeader().TotalPageCount; ++P) {
        if (T.Pages().FreeSpaceManager()->IsMapPage(P)) continue;
        const std::int32_t Used = T.Blobs().BlobPageIndex().GetUsedSpace(Session, P);
        if (Used >= 0) Pages.emplace_back(P, static_cast<std::uint16_t>(Used));
    }
    return Pages;
}

// A commit whose first page write fails, a value that cannot get its pages and an insert that cannot
// get a record page are each rolled back: the table reads as last committed, and the work goes on.
TEST(KVRDiskStoreModelFailures, FailedChangesRollBackToTheCommittedTable) {
    TKVRFieldDefs Defs;
    MakeFields(Defs, cmpZLIB, 6);
    disktest::TempDir Dir;
    const std::string File = Dir.File("fail.kvr");
    disktest::FaultPlanGuard Guard;
    TWorkResult Result;
    TValues V(2622);
    TDiskTable T(Defs);
    T.Create(File, {});
    TModelTable M(T, V, Result);
    for (int Op = 0; Op < 60; ++Op) M.Step(0);
    M.Commit();
    TTableState Committed = T.Close();
    // Shared, so that no page numbers wait in a pool between transactions: an addition has to reach
    // the maps in the file.
    ASSERT_FALSE(T.Open(File, {}, Committed, true));
    TModel CommittedRows = M.Rows;
    std::int32_t CommittedChanges = M.Changes;
    const auto RollBack = [&] {
        platform::ClearFaultPlan();
        T.Pages().CancelChanges(Session);
        T.Restore(Committed);
        M.Rows = CommittedRows;
        M.Changes = CommittedChanges;
        ExpectTableHolds(T, M.Rows, M.Changes);
    };
    const auto Fail = [](std::int64_t WriteAt, std::int64_t Count) {
        platform::TFaultPlan Plan;
        Plan.FailWriteAt = WriteAt;
        Plan.FailCount = Count;
        Plan.Error = ENOSPC;
        platform::SetFaultPlan(Plan);
    };
    {
        SCOPED_TRACE("a write inside the commit fails");
        TRow Big = V.Row(M.NextKey++);
        Big.Blob[1] = V.Value(100000);
        M.Insert(Big);
        for (int Op = 0; Op < 8; ++Op) M.Step(0);
        Fail(4, 2);  // the journal, the owner record and State 1 are written, then a page (or a removed page's
                     // stamp) and its retry fail
        const std::int32_t Code = CodeOf([&] { T.Pages().ApplyChanges(Session); });
        EXPECT_TRUE(Code == errWritePage || Code == errWritePageStamp) << Code;
        RollBack();
    }
    {
        SCOPED_TRACE("a large value cannot get its pages");
        ASSERT_EQ(T.Pages().ReservedPageCount(), 0u);
        TRow Row = V.Row(M.NextKey++);
        Row.Blob[0] = V.Value(20000, TValues::Noise);
        std::vector<std::uint8_t> Record = NewRecord(T);
        PutScalars(Defs, Record.data(), Row);
        WriteBlobValue(T.Blobs(), Defs, BlobFields[0], Record.data(), Row.Blob[0]);
        SetBitInBuffer(true, BlobFields[1], Record.data());
        Fail(1, 1000);
        EXPECT_EQ(CodeOf([&] { T.Blobs().SaveRecordBlobs(Session, Record.data()); }), 10469);
        FreeRecordBlobs(T.Blobs(), Defs, Record.data());
        RollBack();
    }
    {
        SCOPED_TRACE("an insert finds every record page full and cannot add one");
        std::int32_t PageNo = 0;
        // Room in a shared page for the small value below, then every record page full.
        while (!T.Blobs().BlobPageIndex().FindPageWithFreeSpace(Session, 200, PageNo)) {
            TRow Row = V.Row(M.NextKey++);
            Row.Blob[0] = V.Value(100, TValues::Noise);
            Row.Blob[1].clear();
            M.Insert(Row);
        }
        while (T.Records().RecordPageIndex().FindPageWithFreeSlot(Session, PageNo)) {
            TRow Row = V.Row(M.NextKey++);
            Row.Blob[0].clear();
            Row.Blob[1].clear();
            M.Insert(Row);
        }
        M.Commit();
        Committed = T.State();
        CommittedRows = M.Rows;
        CommittedChanges = M.Changes;
        ASSERT_EQ(T.Pages().ReservedPageCount(), 0u);
        // The small value goes into a shared page: its change is undone with the insert.
        TRow Row = V.Row(M.NextKey++);
        Row.Blob[0] = V.Value(40);
        Row.Blob[1].clear();
        const std::vector<std::pair<std::int32_t, std::uint16_t>> Used = SharedPages(T);
        const std::int64_t Count = T.Records().RecordCount;
        const std::int32_t Counter = T.Records().ChangeCounter;
        Fail(1, 1000);
        TKVRRecordID ID;
        EXPECT_FALSE(InsertRow(T, Row, false, ID));
        EXPECT_EQ(T.Records().LastErrorCode, 10469) << "the write of the maps that would take a page";
        EXPECT_FALSE(T.Records().LastError.empty());
        EXPECT_EQ(T.Records().RecordCount, Count);
        EXPECT_EQ(T.Records().ChangeCounter, Counter);
        EXPECT_NE(SharedPages(T), Used) << "the value went in first";
        RollBack();
        EXPECT_EQ(SharedPages(T), Used);
    }
    for (int Op = 0; Op < 30; ++Op) M.Step(0);
    M.Commit();
    Committed = T.Close();
    EXPECT_FALSE(T.Open(File, {}, Committed)) << "the failed commit was rolled back, not left for a repair";
    ExpectTableHolds(T, M.Rows, M.Changes);
    T.Close();
}

// A re-read of a record that is gone fails while the table holds records, and the cursor stays where it
// was. A table without records answers every request with EOF, the re-read of a gone record and a step
// back from the end included: a cursor on an empty table stands at its end.
TEST(KVRDiskStoreModelNavigation, AnEmptiedTableAnswersEveryRequestWithItsEnd) {
    TKVRFieldDefs Defs;
    MakeFields(Defs, cmpNone, 0);
    disktest::TempDir Dir;
    TWorkResult Result;
    TValues V(2633);
    TDiskTable T(Defs);
    T.Create(Dir.File("empty.kvr"), {});
    TModelTable M(T, V, Result);
    M.Insert(V.Row(1));
    M.Insert(V.Row(2));
    M.Commit();
    const TKVRRecordID First = M.Rows.begin()->first;
    const TKVRRecordID Second = std::next(M.Rows.begin())->first;
    const auto ReRead = [&](const TKVRRecordID& ID) {
        TKVRNavigationRequest R;
        R.Mode = grmCurrent;
        R.RecordID = ID;
        T.Records().GetRecord(Session, R);
        return R.Result;
    };
    const auto BackFromEnd = [&] {
        TKVRNavigationRequest R;
        R.Mode = grmPrior;
        R.EOF_ = 1;
        T.Records().GetRecord(Session, R);
        return R.Result;
    };
    M.Delete(First);
    M.Commit();
    EXPECT_EQ(ReRead(First), grrFailed) << "one record left";
    M.Delete(Second);
    M.Commit();
    EXPECT_EQ(ReRead(Second), grrEOF) << "no record left";
    EXPECT_EQ(ReRead(First), grrEOF) << "no record left";
    EXPECT_EQ(BackFromEnd(), grrEOF) << "no record left";
    T.Close();
}

}  // namespace
