// The main road through local cursors only, written once and run on a disk database (single-user, and
// shared by a multi-user session, whose changes take the table and record locks), "MEMORY" and "TEMP": a
// table with an integer primary index, a descending case-insensitive index on a text, a memo and a BLOB
// (both stored in 4096-byte blocks) is filled with values of every size around a block boundary, edited,
// deleted from, given a cancelled insert and a cancelled edit; then walked both ways in both index orders,
// filtered, searched with Locate and field conditions, its bookmarks compared, and read back after a
// reconnect. Every step is checked against a model of the rows kept beside the table. "TEMP" holds work
// tables: inserts only, its edits and deletes are refused with their statuses (-9, -10).

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sql/KVRExpressions.h"
#include "engine/storage/memory/KVRMemEngine.h"
#include "tests/components/LocalCursorTestSupport.h"

namespace {

using namespace localtest;

enum class TDatabaseKind { Disk, SharedDisk, Memory, Temp };

constexpr std::string_view RoadTable = "ROADPEOPLE";
constexpr std::int32_t BlockSize = 4096;

// Names by ID - 1: letters and digits only, so that the collation orders them as their upper-case bytes
// do; alpha/Alpha, beta/Beta and Gamma/gamma are equal keys of the case-insensitive index. The count has
// no factor 7: row i goes in with ID i * 7 mod count + 1, every ID once.
const char* const Names[] = {"alpha", "Alpha", "ALMOND", "anchor", "Apple",  "azure", "b1",    "B2",
                             "beta",  "Beta",  "BETAMAX", "cedar", "Cherry", "delta", "Dune",  "echo",
                             "Aspen", "fig",   "Gamma",  "gamma",  "kiwi",   "aloe",  "a1",    "zed",
                             // Keys past the index's 20-character prefix: equal in it but for case.
                             "longnameprefixsharedZx", "LONGNAMEPREFIXSHAREDab"};
constexpr std::int64_t RowCount = std::int64_t(std::size(Names));
// Sizes around the 4096-byte block: none, one byte, a block less one, a block, a block and one, five blocks.
const std::size_t BlobSizes[] = {0, 1, 4095, 4096, 4097, 20000};

struct TRow {
    std::string Name, Notes, Photo;
};
using TModel = std::map<std::int64_t, TRow>;
using TIds = std::vector<std::int64_t>;

std::string Upper(std::string S) {
    for (char& Ch : S) Ch = char(std::toupper(static_cast<unsigned char>(Ch)));
    return S;
}

bool StartsWith(std::string_view S, std::string_view Prefix) { return S.substr(0, Prefix.size()) == Prefix; }

// N bytes of every value 0..255, different from Seed to Seed (the BLOB is binary, the memo text).
std::string Binary(std::size_t N, std::uint32_t Seed) {
    std::string S(N, '\0');
    std::uint32_t X = Seed * 2654435761u + 7;
    for (char& Ch : S) {
        X = X * 1664525u + 1013904223u;
        Ch = char(X >> 24);
    }
    return S;
}

// A key value of a search, kept as plain data (values are not copied) and made a value when used.
struct TKey {
    bool IsText = false;
    std::int32_t Int = 0;
    std::string Text;

    TKVRVariant Value() const {
        TKVRVariant V;
        if (IsText)
            V.SetAsString(Text);
        else
            V.SetAsInteger(Int);
        return V;
    }
};

TKey IntKey(std::int32_t V) { return {false, V, {}}; }
TKey TextKey(std::string V) { return {true, 0, std::move(V)}; }

bool LocateKeys(TTestCursor& X, const std::vector<std::string>& Fields, const std::vector<TKey>& Keys, bool NoCase,
                bool Partial) {
    std::vector<TKVRVariant> Values;
    for (const TKey& K : Keys) Values.push_back(K.Value());
    return X.Locate(Fields, Values, NoCase, Partial);
}

// The field's plain bytes as an editing dataset reads them: the record being edited is not read again.
std::string ReadBlobInEdit(TTestCursor& X, std::string_view Name) {
    const std::int32_t No = X.FieldNo(Name);
    TKVRLocalBLOBStream* S = X.OpenBlob(false, true, No, bomRead, false);
    if (!S) throw std::logic_error("OpenBlob refused");
    std::string Bytes(std::size_t(S->GetSize()), '\0');
    if (!Bytes.empty()) ReadBufferFromStream(Bytes.data(), std::int32_t(Bytes.size()), *S, 1);
    X.CloseBlob(No);
    return Bytes;
}

void RoadDefs(TTableDefs& D) {
    AddField(D.Fields, "ID", dtInteger);
    AddField(D.Fields, "NAME", dtString, 30);
    AddField(D.Fields, "NOTES", dtMemo).BlobBlockSize = BlockSize;
    TKVRFieldDef& Photo = AddField(D.Fields, "PHOTO", dtBlob);
    Photo.BlobBlockSize = BlockSize;
    Photo.BlobCompressionAlgorithm = cmpZLIB;
    Photo.BlobCompressionMode = 6;
    AddIndex(D.Indexes, "PK", {"ID"}, true, true);
    AddIndex(D.Indexes, "BYNAME", {"NAME DESC NOCASE"});
}

// The model's keys of the case-insensitive descending index, in its order.
std::vector<std::string> KeysByNameDesc(const TModel& Model) {
    std::vector<std::string> Keys;
    for (const auto& [Id, R] : Model) Keys.push_back(Upper(R.Name));
    std::sort(Keys.begin(), Keys.end(), std::greater<>());
    return Keys;
}

TIds Reversed(const TIds& Ids) { return TIds(Ids.rbegin(), Ids.rend()); }

class TLocalCursorRoad : public ::testing::TestWithParam<TDatabaseKind> {
protected:
    void SetUp() override {
        if (Kind() == TDatabaseKind::Disk || Kind() == TDatabaseKind::SharedDisk) {
            File = Dir.File("road.kvr");
            CreateDatabaseFile(File);
        }
        Session = ConnectSession();
        TTableDefs D;
        RoadDefs(D);
        // Not in DesignMode: on "MEMORY" and "TEMP" the table outlives the cursors and sessions that use it.
        CreateTable(*Session, RoadTable, D);
        C = OpenCursor(*Session);
        ASSERT_NO_FATAL_FAILURE(InsertRows());
        ASSERT_NO_FATAL_FAILURE(ApplyChanges());
    }

    void TearDown() override {
        C.reset();
        if (!File.empty() || !Session) return;
        // "MEMORY" and "TEMP" live as long as the engine: the table goes with the test.
        TTestCursor Dropper(*Session, RoadTable);
        try {
            Dropper.DeleteTable();
        } catch (...) {
        }
    }

    TDatabaseKind Kind() const { return GetParam(); }
    bool IsWork() const { return Kind() == TDatabaseKind::Temp; }

    std::unique_ptr<TKVRLocalSession> ConnectSession() {
        switch (Kind()) {
            case TDatabaseKind::Disk: return Connect("DB", File);
            case TDatabaseKind::SharedDisk: {
                TConnectOptions Shared;
                Shared.MultiUser = true;
                Shared.SessionName = "ROAD";
                return Connect("DB", File, Shared);
            }
            case TDatabaseKind::Memory: return Connect("MEMORY");
            case TDatabaseKind::Temp: break;
        }
        return Connect("TEMP");
    }

    std::unique_ptr<TTestCursor> OpenCursor(TKVRLocalSession& S) {
        auto Cursor = std::make_unique<TTestCursor>(S, RoadTable);
        Cursor->Temporary = IsWork() ? 1 : 0;
        Cursor->Open();
        return Cursor;
    }

    // ---- the first leg: rows in, changed, changes given up ----

    // The rows in an order unlike their IDs', so that the primary index and the storage order differ.
    void InsertRows() {
        for (std::int64_t i = 0; i < RowCount; ++i) {
            const std::int64_t Id = (i * 7) % RowCount + 1;
            TRow R{Names[Id - 1], Pattern(BlobSizes[std::size_t(i) % 6], std::uint32_t(Id)),
                   Binary(BlobSizes[std::size_t(i + 3) % 6], std::uint32_t(100 + Id))};
            ASSERT_EQ(C->InsertRow([&](TTestCursor& X) {
                X.SetInt("ID", Id);
                X.SetText("NAME", R.Name);
                X.WriteBlob("NOTES", R.Notes, true);
                X.WriteBlob("PHOTO", R.Photo, true);
            }), 0) << Id << " " << C->LastErrorText;
            Model[Id] = R;
            // The posted record's bookmark names it, as the dataset finds its new record again.
            ASSERT_TRUE(C->Reread()) << Id;
            ASSERT_NO_FATAL_FAILURE(ExpectCurrentIs(Id));
        }
        EXPECT_EQ(C->GetRecordCount(), RowCount);
    }

    void ApplyChanges() {
        // Edits posted: a new name (another place in the name index) and a memo of another size beside a
        // BLOB value only read; a BLOB value replaced and a memo cleared.
        ASSERT_TRUE(Seek(8));
        if (IsWork()) {
            EXPECT_EQ(C->BeginEdit(), -9);
        } else {
            TRow& R = Model[8];
            R.Name = "bravo";
            R.Notes = Pattern(4097, 808);
            EXPECT_EQ(C->EditRow([&](TTestCursor& X) {
                X.SetText("NAME", R.Name);
                EXPECT_EQ(ReadBlobInEdit(X, "PHOTO"), R.Photo);
                X.WriteBlob("NOTES", R.Notes, false);
            }), 0) << C->LastErrorText;
            ASSERT_TRUE(C->Reread());
            ExpectCurrentIs(8);
            ASSERT_TRUE(Seek(3));
            TRow& S = Model[3];
            S.Notes.clear();
            S.Photo = Binary(4096, 303);
            EXPECT_EQ(C->EditRow([&](TTestCursor& X) {
                X.SetNull("NOTES");
                X.WriteBlob("PHOTO", S.Photo, false);
            }), 0) << C->LastErrorText;
        }
        // A delete.
        ASSERT_TRUE(Seek(13));
        if (IsWork()) {
            EXPECT_EQ(C->DeleteRow(), -10);
        } else {
            EXPECT_EQ(C->DeleteRow(), 0);
            Model.erase(13);
        }
        ExpectBlobValuesHeld();
        // An insert given up after its BLOB values were written: nothing of it is stored (a disk file is
        // not written at all).
        const std::string FileBefore = File.empty() ? std::string() : disktest::ReadAll(File);
        C->BeginInsert();
        C->SetInt("ID", 99);
        C->SetText("NAME", "aardvark");
        C->WriteBlob("NOTES", Pattern(20000, 990), true);
        C->WriteBlob("PHOTO", Binary(4097, 991), true);
        C->Cancel(true);
        EXPECT_EQ(C->LastErrorCode, 0);
        if (!File.empty()) {
            EXPECT_TRUE(disktest::ReadAll(File) == FileBefore);
        }
        EXPECT_EQ(C->GetRecordCount(), std::int64_t(Model.size()));
        EXPECT_FALSE(Seek(99));
        ExpectBlobValuesHeld();
        // An edit given up after new values were written: the record is as it was.
        if (!IsWork()) {
            ASSERT_TRUE(Seek(5));
            ASSERT_EQ(C->BeginEdit(), 0);
            C->SetText("NAME", "Zzz");
            EXPECT_EQ(ReadBlobInEdit(*C, "NOTES"), Model[5].Notes);
            C->WriteBlob("PHOTO", Binary(20000, 551), false);
            C->Cancel(false);
            EXPECT_EQ(C->LastErrorCode, 0);
            ASSERT_TRUE(C->Reread());
            ExpectCurrentIs(5);
            ExpectBlobValuesHeld();
        }
        ExpectTableIsModel(*C);
    }

    // ---- reading ----

    // The record of Id made current by a walk in primary key order (the index stays PK).
    bool Seek(std::int64_t Id) {
        C->SetIndexName("PK");
        C->First();
        while (C->Next())
            if (C->Int("ID") == Id) return true;
        return false;
    }

    TIds WalkIds(TTestCursor& X, std::string_view Index, bool Forward = true) {
        X.SetIndexName(Index);
        return X.Walk<std::int64_t>([](TTestCursor& Y) { return Y.Int("ID"); }, Forward);
    }

    // The current record of *C against the model's row Id, BLOB values included.
    void ExpectCurrentIs(std::int64_t Id) { ExpectRecordIs(*C, Id); }
    void ExpectRecordIs(TTestCursor& X, std::int64_t Id) {
        ASSERT_EQ(X.Int("ID"), Id);
        const TRow& R = Model.at(Id);
        EXPECT_EQ(X.Text("NAME"), R.Name) << Id;
        EXPECT_EQ(X.ReadBlob("NOTES"), R.Notes) << Id;
        EXPECT_EQ(X.ReadBlob("PHOTO"), R.Photo) << Id;
    }

    // Every record and every BLOB value of the table, in primary key order, against the model.
    void ExpectTableIsModel(TTestCursor& X) {
        X.SetIndexName("PK");
        const TIds Ids = X.Walk<std::int64_t>([&](TTestCursor& Y) {
            const std::int64_t Id = Y.Int("ID");
            if (Model.count(Id)) ExpectRecordIs(Y, Id);
            return Id;
        });
        TIds Expected;
        for (const auto& [Id, R] : Model) Expected.push_back(Id);
        EXPECT_EQ(Ids, Expected);
        EXPECT_EQ(X.GetRecordCount(), std::int64_t(Model.size()));
    }

    // "MEMORY" keeps each BLOB value in an entry of its table's list: a value a change gave up or replaced
    // must leave the list, so the list holds exactly the values the stored records name.
    void ExpectBlobValuesHeld() {
        auto* Memory = dynamic_cast<TKVRMemoryTableData*>(C->GetTableData());
        if (!Memory) return;
        std::int32_t Named = 0;
        C->SetIndexName("");
        C->Walk<int>([&](TTestCursor& Y) {
            Named += !Y.IsNull("NOTES");
            Named += !Y.IsNull("PHOTO");
            return 0;
        });
        EXPECT_EQ(Memory->Blobs().Count(), Named);
    }

    // The walk in Index's order, checked against the model: the records, both ways, and a step back and
    // forth at every record.
    void ExpectOrder(TTestCursor& X, std::string_view Index) {
        SCOPED_TRACE("index '" + std::string(Index) + "'");
        const TIds Forward = WalkIds(X, Index);
        EXPECT_EQ(WalkIds(X, Index, false), Reversed(Forward));
        TIds Sorted = Forward;
        std::sort(Sorted.begin(), Sorted.end());
        TIds All;
        for (const auto& [Id, R] : Model) All.push_back(Id);
        EXPECT_EQ(Sorted, All);
        if (Index == "PK") {
            EXPECT_EQ(Forward, All);
        } else if (Index == "BYNAME") {
            std::vector<std::string> Keys;
            for (std::int64_t Id : Forward) Keys.push_back(Upper(Model.at(Id).Name));
            EXPECT_EQ(Keys, KeysByNameDesc(Model));
        }
        // Zigzag: at every record one step back and one forward again.
        X.First();
        EXPECT_FALSE(X.Prior());
        for (std::size_t k = 0; k < Forward.size(); ++k) {
            ASSERT_TRUE(X.Next()) << k;
            ASSERT_EQ(X.Int("ID"), Forward[k]);
            if (k == 0) continue;
            ASSERT_TRUE(X.Prior()) << k;
            EXPECT_EQ(X.Int("ID"), Forward[k - 1]);
            ASSERT_TRUE(X.Next()) << k;
            EXPECT_EQ(X.Int("ID"), Forward[k]);
        }
        EXPECT_FALSE(X.Next());
        ASSERT_TRUE(X.Prior());
        EXPECT_EQ(X.Int("ID"), Forward.back());
    }

    TempDir Dir;
    std::string File;
    std::unique_ptr<TKVRLocalSession> Session;
    std::unique_ptr<TTestCursor> C;
    TModel Model;
};

TEST_P(TLocalCursorRoad, ChangesLeaveTheModel) {
    // The first leg ran in SetUp; here what it left, through a second cursor of another session too.
    ExpectTableIsModel(*C);
    auto Other = ConnectSession();
    auto D = OpenCursor(*Other);
    ExpectTableIsModel(*D);
}

TEST_P(TLocalCursorRoad, NavigationBothWaysInEveryOrder) {
    for (const char* Index : {"PK", "BYNAME", ""}) ExpectOrder(*C, Index);
}

struct TFilterCase {
    const char* Text;
    bool CaseInsensitive, Partial;
    std::function<bool(std::int64_t, const TRow&)> Keep;
};

TEST_P(TLocalCursorRoad, FiltersCountWalkAndClear) {
    const TFilterCase Cases[] = {
        {"ID > 10 AND NAME LIKE 'a%'", false, false,
         [](std::int64_t Id, const TRow& R) { return Id > 10 && StartsWith(R.Name, "a"); }},
        {"ID > 10 AND NAME LIKE 'a%'", true, false,
         [](std::int64_t Id, const TRow& R) { return Id > 10 && StartsWith(Upper(R.Name), "A"); }},
        {"NAME = 'al*'", true, true, [](std::int64_t, const TRow& R) { return StartsWith(Upper(R.Name), "AL"); }},
        {"NAME = 'al*'", false, true, [](std::int64_t, const TRow& R) { return StartsWith(R.Name, "al"); }},
        // Without partial compare the star is a character like any other.
        {"NAME = 'al*'", true, false, [](std::int64_t, const TRow&) { return false; }},
        {"NAME = 'beta'", false, false, [](std::int64_t, const TRow& R) { return R.Name == "beta"; }},
        {"NAME = 'beta'", true, false, [](std::int64_t, const TRow& R) { return Upper(R.Name) == "BETA"; }},
        {"NAME >= 'b' AND NAME < 'd'", true, false,
         [](std::int64_t, const TRow& R) { return Upper(R.Name) >= "B" && Upper(R.Name) < "D"; }},
        {"ID <= 4 OR NAME LIKE '%a'", false, false,
         [](std::int64_t Id, const TRow& R) { return Id <= 4 || (!R.Name.empty() && R.Name.back() == 'a'); }},
        {"ID IN (1, 8, 13, 24)", false, false,
         [](std::int64_t Id, const TRow&) { return Id == 1 || Id == 8 || Id == 13 || Id == 24; }},
        {"NAME LIKE 'long%'", true, false,
         [](std::int64_t, const TRow& R) { return StartsWith(Upper(R.Name), "LONG"); }},
        // A memo and a BLOB without a value are NULL.
        {"NOTES IS NULL", false, false, [](std::int64_t, const TRow& R) { return R.Notes.empty(); }},
        {"PHOTO IS NOT NULL AND ID < 20", false, false,
         [](std::int64_t Id, const TRow& R) { return !R.Photo.empty() && Id < 20; }},
    };
    for (const TFilterCase& F : Cases) {
        SCOPED_TRACE(std::string(F.Text) + (F.CaseInsensitive ? " nocase" : "") + (F.Partial ? " partial" : ""));
        TIds Expected;
        std::vector<std::string> Keys;
        for (const auto& [Id, R] : Model)
            if (F.Keep(Id, R)) {
                Expected.push_back(Id);
                Keys.push_back(Upper(R.Name));
            }
        std::sort(Keys.begin(), Keys.end(), std::greater<>());
        C->SetFilter(F.Text, F.CaseInsensitive, F.Partial);
        EXPECT_EQ(C->GetRecordCount(), std::int64_t(Expected.size()));
        EXPECT_EQ(WalkIds(*C, "PK"), Expected);
        EXPECT_EQ(WalkIds(*C, "PK", false), Reversed(Expected));
        const TIds ByName = WalkIds(*C, "BYNAME");
        std::vector<std::string> NameKeys;
        for (std::int64_t Id : ByName) NameKeys.push_back(Upper(Model.at(Id).Name));
        EXPECT_EQ(NameKeys, Keys);
        EXPECT_EQ(WalkIds(*C, "BYNAME", false), Reversed(ByName));
        EXPECT_EQ(C->GetRecordCount(), std::int64_t(Expected.size()));
        C->ClearFilter();
        EXPECT_EQ(C->GetRecordCount(), std::int64_t(Model.size()));
        EXPECT_EQ(WalkIds(*C, "PK").size(), Model.size());
    }
}

// A search: Run makes a record current (or not); Keep says which records it accepts.
struct TSearchCase {
    std::string Label;
    std::function<bool(TTestCursor&)> Run;
    std::function<bool(std::int64_t, const std::string&)> Keep;
};

std::vector<TSearchCase> SearchCases() {
    auto Locate = [](std::vector<std::string> Fields, std::vector<TKey> Keys, bool NoCase, bool Partial) {
        return [=](TTestCursor& X) { return LocateKeys(X, Fields, Keys, NoCase, Partial); };
    };
    auto Condition = [](std::string Field, TKVRExprOperator Op, TKey Key) {
        return [=](TTestCursor& X) { return X.LocateByFieldCondition(Field, Op, Key.Value()); };
    };
    using N = const std::string&;
    return {
        {"Locate ID=7", Locate({"ID"}, {IntKey(7)}, false, false), [](std::int64_t Id, N) { return Id == 7; }},
        {"Locate NAME=alpha", Locate({"NAME"}, {TextKey("alpha")}, false, false),
         [](std::int64_t, N Name) { return Name == "alpha"; }},
        {"Locate NAME=ALPHA nocase", Locate({"NAME"}, {TextKey("ALPHA")}, true, false),
         [](std::int64_t, N Name) { return Upper(Name) == "ALPHA"; }},
        {"Locate NAME=be nocase partial", Locate({"NAME"}, {TextKey("be")}, true, true),
         [](std::int64_t, N Name) { return StartsWith(Upper(Name), "BE"); }},
        {"Locate NAME=Be partial", Locate({"NAME"}, {TextKey("Be")}, false, true),
         [](std::int64_t, N Name) { return StartsWith(Name, "Be"); }},
        {"Locate NAME=longnameprefixsharedAB nocase",
         Locate({"NAME"}, {TextKey("longnameprefixsharedAB")}, true, false),
         [](std::int64_t, N Name) { return Upper(Name) == "LONGNAMEPREFIXSHAREDAB"; }},
        {"Locate NAME=zzz nocase partial", Locate({"NAME"}, {TextKey("zzz")}, true, true),
         [](std::int64_t, N) { return false; }},
        {"Locate NAME;ID=GAMMA;20 nocase", Locate({"NAME", "ID"}, {TextKey("GAMMA"), IntKey(20)}, true, false),
         [](std::int64_t Id, N Name) { return Upper(Name) == "GAMMA" && Id == 20; }},
        {"Locate ID;NAME=19;gamma", Locate({"ID", "NAME"}, {IntKey(19), TextKey("gamma")}, false, false),
         [](std::int64_t Id, N Name) { return Id == 19 && Name == "gamma"; }},
        {"Locate ID;NAME=19;gam nocase partial",
         Locate({"ID", "NAME"}, {IntKey(19), TextKey("gam")}, true, true),
         [](std::int64_t Id, N Name) { return Id == 19 && StartsWith(Upper(Name), "GAM"); }},
        {"ID > 20", Condition("ID", eoGreater, IntKey(20)), [](std::int64_t Id, N) { return Id > 20; }},
        {"ID < 3", Condition("ID", eoLess, IntKey(3)), [](std::int64_t Id, N) { return Id < 3; }},
        {"ID >= 24", Condition("ID", eoGreaterOrEqual, IntKey(24)), [](std::int64_t Id, N) { return Id >= 24; }},
        {"ID <= 1", Condition("ID", eoLessOrEqual, IntKey(1)), [](std::int64_t Id, N) { return Id <= 1; }},
        {"ID <> 1", Condition("ID", eoNotEqual, IntKey(1)), [](std::int64_t Id, N) { return Id != 1; }},
        {"ID > 1000", Condition("ID", eoGreater, IntKey(1000)), [](std::int64_t Id, N) { return Id > 1000; }},
        {"NAME = Beta", Condition("NAME", eoEqual, TextKey("Beta")),
         [](std::int64_t, N Name) { return Name == "Beta"; }},
        // Field conditions compare case-sensitively.
        {"NAME = BETA", Condition("NAME", eoEqual, TextKey("BETA")),
         [](std::int64_t, N Name) { return Name == "BETA"; }},
        {"NAME <> zed", Condition("NAME", eoNotEqual, TextKey("zed")),
         [](std::int64_t, N Name) { return Name != "zed"; }},
    };
}

TEST_P(TLocalCursorRoad, LocateFindsTheFirstAcceptedRecordInTheCursorOrder) {
    const std::vector<TSearchCase> Cases = SearchCases();
    for (const char* Index : {"PK", "BYNAME"}) {
        const TIds Order = WalkIds(*C, Index);
        for (const TSearchCase& S : Cases) {
            SCOPED_TRACE(S.Label + " in index '" + Index + "'");
            std::size_t Expected = Order.size();
            for (std::size_t k = 0; k < Order.size() && Expected == Order.size(); ++k)
                if (S.Keep(Order[k], Model.at(Order[k]).Name)) Expected = k;
            // Start from the third record, so that a failed search shows where the cursor stays.
            C->SetIndexName(Index);
            C->First();
            for (int k = 0; k < 3; ++k) ASSERT_TRUE(C->Next());
            const TKVRRecordID Before = C->RecordID;
            const bool Found = S.Run(*C);
            ASSERT_EQ(Found, Expected < Order.size());
            if (!Found) {
                EXPECT_EQ(C->RecordID, Before);
                EXPECT_EQ(C->Int("ID"), Order[2]);
                ASSERT_TRUE(C->Next());
                EXPECT_EQ(C->Int("ID"), Order[3]);
                continue;
            }
            ExpectCurrentIs(Order[Expected]);
            // The record read carries its bookmark, and the cursor stands on it.
            EXPECT_EQ(TKVRRecordID::Load(C->CurrentRecord + C->BookmarkOffset), C->RecordID);
            ASSERT_TRUE(C->Reread());
            EXPECT_EQ(C->Int("ID"), Order[Expected]);
            if (Expected + 1 < Order.size()) {
                ASSERT_TRUE(C->Next());
                EXPECT_EQ(C->Int("ID"), Order[Expected + 1]);
            } else {
                EXPECT_FALSE(C->Next());
            }
        }
    }
}

TEST_P(TLocalCursorRoad, LocateUnderAFilterFindsOnlyRecordsTheFilterPasses) {
    C->SetFilter("NAME LIKE 'a%'", true, false);
    for (const char* Index : {"PK", "BYNAME"}) {
        SCOPED_TRACE(Index);
        const TIds Order = WalkIds(*C, Index);
        ASSERT_FALSE(Order.empty());
        // ID > 2 in this order: the first record of the filter's that has it.
        auto First = std::find_if(Order.begin(), Order.end(), [](std::int64_t Id) { return Id > 2; });
        ASSERT_NE(First, Order.end());
        C->SetIndexName(Index);
        ASSERT_TRUE(C->LocateByFieldCondition("ID", eoGreater, IntKey(2).Value()));
        EXPECT_EQ(C->Int("ID"), *First);
        // "zed" exists, but not under the filter.
        EXPECT_FALSE(LocateKeys(*C, {"NAME"}, {TextKey("zed")}, false, false));
        EXPECT_EQ(C->Int("ID"), *First);
    }
}

// A filtered cursor's count and walk follow the changes made through it and through another cursor.
TEST_P(TLocalCursorRoad, ChangesUnderAFilterMoveRecordsInAndOut) {
    auto Passing = [&] {
        TIds Ids;
        for (const auto& [Id, R] : Model)
            if (StartsWith(Upper(R.Name), "A")) Ids.push_back(Id);
        return Ids;
    };
    auto Other = ConnectSession();
    auto D = OpenCursor(*Other);
    C->SetFilter("NAME LIKE 'a%'", true, false);
    ASSERT_EQ(C->GetRecordCount(), std::int64_t(Passing().size()));
    auto Insert = [&](TTestCursor& X, std::int64_t Id, const std::string& Name) {
        Model[Id] = TRow{Name, Pattern(4097, std::uint32_t(Id)), Binary(4095, std::uint32_t(Id))};
        EXPECT_EQ(X.InsertRow([&](TTestCursor& Y) {
            Y.SetInt("ID", Id);
            Y.SetText("NAME", Name);
            Y.WriteBlob("NOTES", Model[Id].Notes, true);
            Y.WriteBlob("PHOTO", Model[Id].Photo, true);
        }), 0) << Id;
    };
    Insert(*C, 50, "avalon");
    Insert(*C, 51, "zulu");
    Insert(*D, 52, "Amber");
    Insert(*D, 53, "yew");
    EXPECT_EQ(C->GetRecordCount(), std::int64_t(Passing().size()));
    EXPECT_EQ(WalkIds(*C, "PK"), Passing());
    if (!IsWork()) {
        // Out through the filtered cursor itself, in through the other one, and a passing record deleted.
        ASSERT_TRUE(Seek(50));
        Model[50].Name = "zulu2";
        EXPECT_EQ(C->EditRow([](TTestCursor& X) { X.SetText("NAME", "zulu2"); }), 0);
        D->SetIndexName("PK");
        ASSERT_TRUE(LocateKeys(*D, {"ID"}, {IntKey(51)}, false, false));
        Model[51].Name = "ant";
        EXPECT_EQ(D->EditRow([](TTestCursor& X) { X.SetText("NAME", "ant"); }), 0);
        ASSERT_TRUE(Seek(1));
        EXPECT_EQ(C->DeleteRow(), 0);
        Model.erase(1);
        EXPECT_EQ(C->GetRecordCount(), std::int64_t(Passing().size()));
        EXPECT_EQ(WalkIds(*C, "PK"), Passing());
        EXPECT_EQ(WalkIds(*C, "BYNAME", false), Reversed(WalkIds(*C, "BYNAME")));
    }
    C->ClearFilter();
    ExpectTableIsModel(*C);
    ExpectTableIsModel(*D);
}

// Bookmarks order as the cursor walks: by the index's key, equal keys and no index by record ID.
TEST_P(TLocalCursorRoad, BookmarksCompareInTheCursorOrder) {
    for (const char* Index : {"PK", "BYNAME", ""}) {
        SCOPED_TRACE("index '" + std::string(Index) + "'");
        C->SetIndexName(Index);
        std::vector<std::vector<std::uint8_t>> Marks;
        std::map<std::int64_t, std::size_t> Place;
        C->Walk<int>([&](TTestCursor& X) {
            const std::uint8_t* B = X.CurrentRecord + X.BookmarkOffset;
            Place[X.Int("ID")] = Marks.size();
            Marks.emplace_back(B, B + TKVRRecordID::StoredSize);
            return 0;
        });
        ASSERT_EQ(Marks.size(), Model.size());
        // Located records carry the bookmarks the walk saw.
        for (std::int64_t Id : {1, 2, 9, 10, 19, 20, 24}) {
            if (!Model.count(Id)) continue;
            ASSERT_TRUE(LocateKeys(*C, {"ID"}, {IntKey(std::int32_t(Id))}, false, false)) << Id;
            const std::uint8_t* B = C->CurrentRecord + C->BookmarkOffset;
            EXPECT_EQ(std::vector<std::uint8_t>(B, B + TKVRRecordID::StoredSize), Marks[Place.at(Id)]) << Id;
        }
        // The cursor stands on a record while bookmarks are compared, and stays there.
        ASSERT_TRUE(LocateKeys(*C, {"ID"}, {IntKey(10)}, false, false));
        const TKVRRecordID At = C->RecordID;
        std::uint8_t* const Buffer = C->CurrentRecord;
        for (std::size_t i = 0; i < Marks.size(); ++i)
            for (std::size_t j = 0; j < Marks.size(); ++j) {
                const int Expected = i < j ? -1 : (i > j ? 1 : 0);
                ASSERT_EQ(C->CompareBookmarks(Marks[i].data(), Marks[j].data()), Expected) << i << " " << j;
            }
        EXPECT_EQ(C->RecordID, At);
        EXPECT_EQ(C->CurrentRecord, Buffer);
        EXPECT_EQ(C->Int("ID"), 10);
        ASSERT_TRUE(C->Reread());
        EXPECT_EQ(C->Int("ID"), 10);
    }
}

// A bookmark of a record deleted since orders first in an index order (it cannot be read), and by its record
// ID without an index.
TEST_P(TLocalCursorRoad, BookmarkOfADeletedRecord) {
    if (IsWork()) GTEST_SKIP() << "work tables delete nothing";
    ASSERT_TRUE(Seek(24));
    const TKVRRecordID Gone = C->RecordID;
    ASSERT_EQ(C->DeleteRow(), 0);
    Model.erase(24);
    std::uint8_t GoneMark[TKVRRecordID::StoredSize];
    Gone.Store(GoneMark);
    for (const char* Index : {"PK", "BYNAME", ""}) {
        SCOPED_TRACE("index '" + std::string(Index) + "'");
        C->SetIndexName(Index);
        C->Walk<int>([&](TTestCursor& X) {
            const std::uint8_t* B = X.CurrentRecord + X.BookmarkOffset;
            const TKVRRecordID Id = TKVRRecordID::Load(B);
            const int ByID = Gone < Id ? -1 : 1;
            const bool Indexed = *Index != '\0';
            EXPECT_EQ(X.CompareBookmarks(GoneMark, B), Indexed ? -1 : ByID);
            EXPECT_EQ(X.CompareBookmarks(B, GoneMark), Indexed ? 1 : -ByID);
            return 0;
        });
    }
}

// The rows outlive the cursor and the session: the disk file is read afresh, "MEMORY" and "TEMP" keep
// the table while the engine runs.
TEST_P(TLocalCursorRoad, ReopenAfterReconnectReadsTheModel) {
    C->Close();
    C.reset();
    Session->SetConnected(false);
    EXPECT_FALSE(Session->GetConnected());
    Session.reset();
    Session = ConnectSession();
    C = OpenCursor(*Session);
    ExpectTableIsModel(*C);
    for (const char* Index : {"PK", "BYNAME"}) ExpectOrder(*C, Index);
    ASSERT_TRUE(LocateKeys(*C, {"NAME"}, {TextKey("echo")}, true, true));
    ExpectCurrentIs(C->Int("ID"));
    EXPECT_TRUE(StartsWith(Upper(C->Text("NAME")), "ECHO"));
}

INSTANTIATE_TEST_SUITE_P(LocalCursorRoad, TLocalCursorRoad,
                         ::testing::Values(TDatabaseKind::Disk, TDatabaseKind::SharedDisk, TDatabaseKind::Memory,
                                           TDatabaseKind::Temp),
                         [](const ::testing::TestParamInfo<TDatabaseKind>& Info) {
                             switch (Info.param) {
                                 case TDatabaseKind::Disk: return std::string("Disk");
                                 case TDatabaseKind::SharedDisk: return std::string("SharedDisk");
                                 case TDatabaseKind::Memory: return std::string("Memory");
                                 case TDatabaseKind::Temp: break;
                             }
                             return std::string("Temp");
                         });

}  // namespace
