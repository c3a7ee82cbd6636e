// The disk table object in one process: a new table as one commit holding its three internal files (read
// back from the file's bytes by their stored layout: the table list entry, the zlib-compressed metadata
// inflated by the system zlib and compared with fields packed in Python, the table-state bytes, the locks
// file), and a creation that fails (refused definitions, a name taken, a write of the file) leaving
// nothing; rows with NULLs and BLOB values of every size class kept across a reopen and checked against a
// model, through storage order and every index; emptying; where the cursor stands after a delete; batches
// and their commits and locks; rollbacks, and the cursor stamps they make stale; record changes that fail
// part-way (an index that raises after others changed, a write of the file before the commit); inserts
// against counters another handle moved; a seeded script beside SQLite; and the native codes.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "platform/Files.h"
#include "platform/SystemPolicy.h"
#include "tests/storage/DiskTableTestSupport.h"
#include "tests/storage/DiskTestSupport.h"

namespace {

using disktabletest::AddField;
using disktabletest::AddIndex;
using disktabletest::TDiskCursor;
using disktabletest::TDiskWorld;
using disktest::CodeOf;

// ---- the file as stored, read without the engine ----------------------------------------------------------------

std::uint16_t U16(const std::uint8_t* P) { return std::uint16_t(P[0] | P[1] << 8); }
std::int32_t I32(const std::uint8_t* P) {
    return std::int32_t(std::uint32_t(P[0]) | std::uint32_t(P[1]) << 8 | std::uint32_t(P[2]) << 16 |
                        std::uint32_t(P[3]) << 24);
}
std::int64_t I64(const std::uint8_t* P) {
    return std::int64_t(std::uint64_t(std::uint32_t(I32(P))) | std::uint64_t(std::uint32_t(I32(P + 4))) << 32);
}

constexpr std::int64_t PagesOffset = 380;    // page 0 of a file this engine writes
constexpr std::int32_t PageHeaderSize = 40;  // every page starts with it
constexpr std::int32_t ChainPrefixSize = 10; // an internal file's chain starts with it

// An internal file's chain as the file holds it: its prefix, the stored bytes and the pages passed.
struct TStoredChain {
    std::int32_t PrefixSize = 0;
    std::int32_t StoredSize = 0;
    std::int32_t UncompressedSize = 0;
    std::int32_t Compression = -1;
    std::string Stored;
    std::vector<std::int32_t> Pages;
    std::vector<std::uint16_t> Types;
};

// One 272-byte entry of the table list.
struct TStoredEntry {
    std::string Name;
    std::int32_t TableID = 0;
    std::int32_t Metadata = -1;
    std::int32_t State = -1;
    std::int32_t Locks = -1;
};

// The table-state file: n, n autoincrement values, ChangeCounter, RecordCount.
struct TStoredState {
    std::int32_t Size = 0;
    std::int32_t FieldCount = -1;
    std::vector<std::int64_t> Autoinc;
    std::int32_t ChangeCounter = -1;
    std::int32_t RecordCount = -1;
};

// A database file's bytes read by the file layout: the 76-byte header at 0, pages from 380.
class TRawFile {
public:
    explicit TRawFile(const std::string& FileName) : Bytes(disktest::ReadAll(FileName)) {}

    std::int32_t PageSize() const { return U16(At(26)); }
    std::int32_t TotalPageCount() const { return I32(At(30)); }
    std::int32_t CommitCounter() const { return I32(At(38)); }
    std::int32_t State() const { return *At(42); }
    const std::uint8_t* Page(std::int32_t No) const { return At(PagesOffset + std::int64_t(No) * PageSize()); }
    std::uint16_t PageType(std::int32_t No) const { return U16(Page(No) + 8); }

    // The chain from Start: the prefix on its first page, then StoredSize bytes across the linked pages.
    TStoredChain Chain(std::int32_t Start) const {
        TStoredChain C;
        const std::int32_t D = PageSize() - PageHeaderSize;
        std::int32_t Position = 0;  // chain position, the prefix included
        std::string Bytes;
        for (std::int32_t No = Start; No != -1 && No < TotalPageCount(); No = I32(Page(No) + 10)) {
            if (std::find(C.Pages.begin(), C.Pages.end(), No) != C.Pages.end()) break;
            C.Pages.push_back(No);
            C.Types.push_back(PageType(No));
            Bytes.append(reinterpret_cast<const char*>(Page(No) + PageHeaderSize), std::size_t(D));
            Position += D;
        }
        if (Bytes.size() < std::size_t(ChainPrefixSize)) return C;
        const auto* P = reinterpret_cast<const std::uint8_t*>(Bytes.data());
        C.PrefixSize = P[0];
        C.StoredSize = I32(P + 1);
        C.UncompressedSize = I32(P + 5);
        C.Compression = P[9];
        if (C.StoredSize >= 0 && std::size_t(C.StoredSize) + ChainPrefixSize <= Bytes.size())
            C.Stored = Bytes.substr(std::size_t(ChainPrefixSize), std::size_t(C.StoredSize));
        return C;
    }

    // The system directory (page 2, 5-byte entries) names the table list (file 1): its 272-byte entries.
    std::vector<TStoredEntry> TableList() const {
        const TStoredChain Directory = Chain(2);
        std::int32_t ListStart = -1;
        for (std::size_t I = 0; I + 5 <= Directory.Stored.size(); I += 5)
            if (Directory.Stored[I] == 1) ListStart = I32(Raw(Directory.Stored) + I + 1);
        std::vector<TStoredEntry> Entries;
        if (ListStart < 0) return Entries;
        const TStoredChain List = Chain(ListStart);
        EXPECT_EQ(List.Compression, 0) << "the table list is stored plain";
        for (std::size_t I = 0; I + 272 <= List.Stored.size(); I += 272) {
            const std::uint8_t* E = Raw(List.Stored) + I;
            Entries.push_back({std::string(reinterpret_cast<const char*>(E + 1), E[0]), I32(E + 256), I32(E + 260),
                               I32(E + 264), I32(E + 268)});
        }
        return Entries;
    }
    std::optional<TStoredEntry> Entry(const std::string& Name) const {
        for (const TStoredEntry& E : TableList())
            if (E.Name == Name) return E;
        return std::nullopt;
    }

    // The table-state file's bytes.
    std::string StateBytes(const std::string& Name) const {
        const std::optional<TStoredEntry> E = Entry(Name);
        if (!E) return std::string();
        const TStoredChain C = Chain(E->State);
        EXPECT_EQ(C.Compression, 0) << "the table state is stored plain";
        return C.Stored;
    }
    TStoredState TableState(const std::string& Name) const {
        TStoredState S;
        const std::string Bytes = StateBytes(Name);
        S.Size = std::int32_t(Bytes.size());
        if (S.Size < 12) return S;
        const std::uint8_t* P = Raw(Bytes);
        S.FieldCount = I32(P);
        if (S.FieldCount < 0 || S.Size != 12 + 8 * S.FieldCount) return S;
        for (std::int32_t I = 0; I < S.FieldCount; ++I) S.Autoinc.push_back(I64(P + 4 + 8 * I));
        S.ChangeCounter = I32(P + 4 + 8 * S.FieldCount);
        S.RecordCount = I32(P + 8 + 8 * S.FieldCount);
        return S;
    }

    // Pages the first bit map page (page 0, one bit a page from data byte 0) shows in use, the two map
    // pages (0 and 1) left out. The files of these tests stay far below the next map page.
    std::int64_t PagesMarkedUsed() const {
        std::int64_t Used = 0;
        for (std::int32_t No = 2; No < TotalPageCount(); ++No)
            Used += (Page(0)[PageHeaderSize + No / 8] >> (No % 8)) & 1;
        return Used;
    }

    std::string Bytes;

private:
    const std::uint8_t* At(std::int64_t Offset) const {
        static const std::uint8_t Zero[8] = {};
        if (Offset < 0 || std::size_t(Offset) + 8 > Bytes.size()) return Zero;
        return reinterpret_cast<const std::uint8_t*>(Bytes.data()) + Offset;
    }
    static const std::uint8_t* Raw(const std::string& S) { return reinterpret_cast<const std::uint8_t*>(S.data()); }
};

// A fixture packed outside the engine (tests/data/disktables, see its README).
std::string Fixture(const std::string& Name) {
    return disktest::ReadAll(std::string(KVR_TEST_DATA_DIR) + "/disktables/" + Name);
}

// Pages in use by the file's content: marked in the map, less the numbers the page manager holds in its
// pool for later additions (marked in use before they are handed out).
std::int64_t PagesInUse(TDiskWorld& W) {
    return TRawFile(W.FileName).PagesMarkedUsed() - std::int64_t(W.Database->DiskPageManager()->ReservedPageCount());
}

// ---- metadata, inflated by the system zlib and read by the definition stream layout -----------------------------

std::string Inflate(const TStoredChain& C) {
    std::string Plain(std::size_t(std::max(C.UncompressedSize, 0)), '\0');
    uLongf Size = uLongf(Plain.size());
    const int R = ::uncompress(reinterpret_cast<Bytef*>(Plain.data()), &Size,
                               reinterpret_cast<const Bytef*>(C.Stored.data()), uLong(C.Stored.size()));
    EXPECT_EQ(R, Z_OK) << "zlib refuses the stored metadata";
    EXPECT_EQ(Size, uLongf(Plain.size()));
    Plain.resize(Size);
    return Plain;
}

class TStreamReader {
public:
    explicit TStreamReader(const std::string& S) : FS(S) {}
    std::uint8_t U8() { return Take(1) ? std::uint8_t(FS[FAt - 1]) : 0; }
    std::int32_t Int32() { return Take(4) ? I32(Here(4)) : 0; }
    void Skip(std::size_t N) { Take(N); }
    std::string Name() {
        const std::size_t L = U8();
        return Take(L) ? FS.substr(FAt - L, L) : std::string();
    }
    std::size_t Left() const { return FS.size() - FAt; }
    bool Overrun() const { return FOverrun; }

private:
    bool Take(std::size_t N) {
        if (FOverrun || N > Left()) return !(FOverrun = true);
        FAt += N;
        return true;
    }
    const std::uint8_t* Here(std::size_t Back) const {
        return reinterpret_cast<const std::uint8_t*>(FS.data()) + FAt - Back;
    }

    const std::string& FS;
    std::size_t FAt = 0;
    bool FOverrun = false;
};

struct TStoredIndex {
    std::string Name;
    bool Unique = false;
    bool Primary = false;
    std::int32_t Root = -1;
    std::vector<std::string> Columns;
};

// A unique or primary-key constraint.
struct TStoredConstraint {
    std::uint8_t Type = 0xFF;
    std::string Name;
    std::string TargetName;
    std::int32_t TargetID = 0;
    std::vector<std::string> Columns;
};

struct TStoredMetadata {
    std::vector<std::string> Fields;
    std::vector<std::int32_t> StorageTypes;
    std::vector<TStoredIndex> Indexes;
    std::int32_t ConstraintCount = -1;
    std::vector<TStoredConstraint> Constraints;
    std::int32_t RecordMapRoot = 0;
    std::int32_t BlobMapRoot = 0;
    std::size_t Left = 0;  // bytes after the two roots
};

// Field list, index list, constraint list (only unique and primary-key constraints are read here), the two
// map roots.
TStoredMetadata ReadMetadata(const std::string& Plain) {
    TStoredMetadata M;
    TStreamReader R(Plain);
    for (std::int32_t N = R.Int32(); N > 0 && !R.Overrun(); --N) {
        M.Fields.push_back(R.Name());
        R.Skip(4);  // ObjectID
        const std::uint8_t StorageType = R.U8();
        M.StorageTypes.push_back(StorageType);
        R.Skip(1 + 4);                                        // DataType, Size
        if (StorageType >= 18 && StorageType <= 20) R.Skip(6);  // BLOB algorithm, mode, block size
        R.Skip(4 * 8 + 1);                                    // autoincrement settings
        R.Skip(1);                                            // the default's storage type
        if (R.U8() == 0) R.Skip(std::size_t(R.Int32()));      // a default value follows its null flag
    }
    for (std::int32_t N = R.Int32(); N > 0 && !R.Overrun(); --N) {
        TStoredIndex X;
        X.Name = R.Name();
        R.Skip(4 + 1);  // ObjectID, kind
        X.Unique = R.U8() == 0xFF;
        X.Primary = R.U8() == 0xFF;
        std::int32_t Columns = R.Int32();
        X.Root = R.Int32();
        for (; Columns > 0 && !R.Overrun(); --Columns) {
            X.Columns.push_back(R.Name());
            R.Skip(1 + 1 + 4);
        }
        M.Indexes.push_back(X);
    }
    M.ConstraintCount = R.Int32();
    // A name of a unique constraint: i32 n = length + 1, then the length byte and the characters.
    const auto LongName = [&R] {
        const std::int32_t N = R.Int32();
        std::string Name = R.Name();
        EXPECT_EQ(N, std::int32_t(Name.size()) + 1);
        return Name;
    };
    for (std::int32_t N = M.ConstraintCount; N > 0 && !R.Overrun(); --N) {
        TStoredConstraint C;
        C.Type = R.U8();
        EXPECT_TRUE(C.Type == 0 || C.Type == 2) << "a unique or primary-key constraint";
        C.Name = R.Name();
        R.Skip(4 + 4 + 4);  // ObjectID, ReservedID, TableID
        C.TargetID = R.Int32();
        LongName();  // reserved
        LongName();  // the table's name
        C.TargetName = LongName();
        for (std::int32_t Columns = R.Int32(); Columns > 0 && !R.Overrun(); --Columns) {
            R.Skip(4);  // the field's ObjectID
            C.Columns.push_back(LongName());
        }
        M.Constraints.push_back(C);
    }
    M.RecordMapRoot = R.Int32();
    M.BlobMapRoot = R.Int32();
    EXPECT_FALSE(R.Overrun()) << "the metadata ends early";
    M.Left = R.Left();
    return M;
}

// ---- tables, rows and a model of them ---------------------------------------------------------------------------

// PEOPLE: an autoincrement field, a text, a nullable number and two BLOB fields of both kinds, with a
// primary index and two more (the last descending) whose keys change separately.
struct TPeople {
    TKVRFieldDefs Fields;
    TKVRIndexDefs Indexes;
    explicit TPeople(bool Blobs = true) {
        AddField(Fields, "ID", dtInteger);
        AddField(Fields, "SEQ", dtAutoInc);
        AddField(Fields, "NAME", dtString, 24);
        AddField(Fields, "SCORE", dtInteger);
        if (Blobs) {
            AddField(Fields, "NOTE", dtMemo);
            AddField(Fields, "PIC", dtBlob).BlobCompressionAlgorithm = cmpZLIB;
        }
        AddIndex(Indexes, "PK", {"ID"}, true, true);
        AddIndex(Indexes, "BYNAME", {"NAME"});
        AddIndex(Indexes, "BYSCORE", {"SCORE DESC"});
    }
};

// BLOB values of every size class for 4096-byte pages: none, within a shared page (stored size + 24 below
// 4056), just either side of that edge, and spread over several pages.
std::string Bytes(std::size_t Size, std::uint32_t Seed) {
    std::string S(Size, '\0');
    std::uint32_t X = Seed * 2654435761u + 1;
    for (char& C : S) {
        X ^= X << 13, X ^= X >> 17, X ^= X << 5;
        C = char('a' + X % 23);
    }
    return S;
}

struct TRow {
    std::int64_t ID = 0;
    std::optional<std::string> Name;
    std::optional<std::int64_t> Score;
    std::string Note;  // "" is NULL
    std::string Pic;
    std::int64_t Seq = 0;
    TKVRRecordID At;
};

class TModel {
public:
    std::map<std::int64_t, TRow> Rows;
    std::int32_t Changes = 0;  // inserts, updates, deletes and emptyings that were stored
    std::int64_t LastSeq = 0;

    // The IDs in the order of index Index ("" for storage order): key order, equal keys by record ID.
    std::vector<std::int64_t> Order(const std::string& Index) const {
        std::vector<const TRow*> R;
        for (const auto& [ID, Row] : Rows) R.push_back(&Row);
        std::sort(R.begin(), R.end(), [&Index](const TRow* A, const TRow* B) {
            if (Index == "PK") return A->ID < B->ID;
            if (Index == "BYNAME" && A->Name != B->Name) return A->Name < B->Name;  // NULL first
            if (Index == "BYSCORE" && A->Score != B->Score) return A->Score > B->Score;  // NULL last
            return A->At < B->At;
        });
        std::vector<std::int64_t> IDs;
        for (const TRow* Row : R) IDs.push_back(Row->ID);
        return IDs;
    }
};

// Writes Row into the cursor's record as the dataset does before a post; the autoincrement value as the
// local cursor gives it.
void Fill(TDiskCursor& C, const TRow& Row, bool Insert) {
    C.Table().ReleaseRecordBuffer(C.CurrentRecord);
    if (Insert) C.Clear();
    C.SetInt("ID", Row.ID);
    if (Row.Name) C.SetText("NAME", *Row.Name); else C.SetNull("NAME");
    if (Row.Score) C.SetInt("SCORE", *Row.Score); else C.SetNull("SCORE");
    if (C.FieldDefs.IndexOfName("NOTE") >= 0) {
        C.WriteBlob("NOTE", Row.Note);
        C.WriteBlob("PIC", Row.Pic);
    }
    if (Insert) C.Table().FieldManager->ApplyAutoincValues(C.Session, C.CurrentRecord);
}

void Insert(TDiskCursor& C, TModel& M, TRow Row) {
    Fill(C, Row, true);
    ASSERT_TRUE(C.InsertRow()) << Row.ID;
    Row.At = C.RecordID;
    Row.Seq = C.Int("SEQ");
    M.LastSeq = std::max(M.LastSeq, Row.Seq);
    M.Rows[Row.ID] = Row;
    ++M.Changes;
}

void Update(TDiskCursor& C, TModel& M, TRow Row) {
    TRow& Old = M.Rows.at(Row.ID);
    ASSERT_TRUE(C.ReadRow(Old.At));
    Fill(C, Row, false);
    ASSERT_TRUE(C.PostRow()) << Row.ID;
    Row.At = Old.At;
    Row.Seq = Old.Seq;
    Old = Row;
    ++M.Changes;
}

void Delete(TDiskCursor& C, TModel& M, std::int64_t ID) {
    ASSERT_TRUE(C.DeleteRow(M.Rows.at(ID).At)) << ID;
    M.Rows.erase(ID);
    ++M.Changes;
}

// The IDs the cursor meets through index Index ("" for storage order).
std::vector<std::int64_t> WalkIDs(TDiskCursor& C, const std::string& Index) {
    C.SetIndexName(Index);
    std::vector<std::int64_t> IDs;
    C.Rewind();
    while (C.Step()) IDs.push_back(C.Int("ID"));
    C.Table().ReleaseRecordBuffer(C.CurrentRecord);
    C.SetIndexName("");
    return IDs;
}

// Every row, field by field and BLOB by BLOB, every order and the counts agree with the model.
void ExpectRows(TDiskCursor& C, const TModel& M) {
    for (const auto& [ID, Row] : M.Rows) {
        SCOPED_TRACE("row " + std::to_string(ID));
        ASSERT_TRUE(C.ReadRow(Row.At));
        EXPECT_EQ(C.Int("ID"), ID);
        EXPECT_EQ(C.Get("NAME").IsNull(), !Row.Name);
        if (Row.Name) { EXPECT_EQ(C.Text("NAME"), *Row.Name); }
        EXPECT_EQ(C.Get("SCORE").IsNull(), !Row.Score);
        if (Row.Score) { EXPECT_EQ(C.Int("SCORE"), *Row.Score); }
        EXPECT_EQ(C.Int("SEQ"), Row.Seq);
        if (C.FieldDefs.IndexOfName("NOTE") >= 0) {
            EXPECT_EQ(C.ReadBlob("NOTE"), Row.Note);
            EXPECT_EQ(C.ReadBlob("PIC"), Row.Pic);
            EXPECT_EQ(C.Get("NOTE").IsNull(), Row.Note.empty());
        }
        C.Table().ReleaseRecordBuffer(C.CurrentRecord);
    }
    std::vector<std::int64_t> Stored = WalkIDs(C, "");
    std::sort(Stored.begin(), Stored.end());
    EXPECT_EQ(Stored, M.Order("PK"));
    for (const char* Index : {"PK", "BYNAME", "BYSCORE"}) EXPECT_EQ(WalkIDs(C, Index), M.Order(Index)) << Index;
    EXPECT_EQ(C.Table().GetRecordCount(C), std::int64_t(M.Rows.size()));
    EXPECT_EQ(CodeOf([&] { C.Table().DiskRecords()->CheckRecordCount(C.Session->SessionID); }), 0);
}

// The stored state of the table: as many changes and records as the model counts.
void ExpectStoredState(const TDiskWorld& W, const std::string& Table, const TModel& M, std::int32_t FieldCount) {
    const TStoredState S = TRawFile(W.FileName).TableState(Table);
    EXPECT_EQ(S.Size, 12 + 8 * FieldCount);
    EXPECT_EQ(S.FieldCount, FieldCount);
    EXPECT_EQ(S.ChangeCounter, M.Changes);
    EXPECT_EQ(S.RecordCount, std::int32_t(M.Rows.size()));
    ASSERT_EQ(S.Autoinc.size(), std::size_t(FieldCount));
    EXPECT_EQ(S.Autoinc[1], M.LastSeq) << "SEQ's last value";
}

TRow Person(std::int64_t ID, std::optional<std::string> Name, std::optional<std::int64_t> Score, std::size_t Note = 0,
            std::size_t Pic = 0) {
    TRow R;
    R.ID = ID;
    R.Name = std::move(Name);
    R.Score = Score;
    R.Note = Bytes(Note, std::uint32_t(ID * 3 + 1));
    R.Pic = Bytes(Pic, std::uint32_t(ID * 7 + 2));
    return R;
}

std::vector<std::string> TableNames(TDiskWorld& W) {
    std::vector<std::string> Names;
    W.Database->GetTableNames(Names);
    return Names;
}

// A cursor of the world's session on Name that is not open: the handle of the table operations that need
// the table closed (emptying, dropping, renaming).
struct TClosedCursor {
    TDiskCursor Cursor;
    TKVRDiskTableData& Table;
    TClosedCursor(TDiskWorld& W, const std::string& Name)
        : Cursor(Name, &W.Session), Table(static_cast<TKVRDiskTableData&>(W.Database->GetTableData(Cursor))) {}
};

class KVRDiskTables : public testing::Test {
protected:
    platform::TScopedSystemPolicy Policy{disktest::FastPolicy()};
    disktest::TempDir Dir;
    std::string File = Dir.File("tables.kvr");
    disktest::FaultPlanGuard Faults;
};

// ---- creating a table -------------------------------------------------------------------------------------------

TEST_F(KVRDiskTables, CreateTableIsOneCommitHoldingEveryFile) {
    struct TCase {
        std::int32_t MaxConnections;
        bool Blobs;
        std::int32_t LockPages;  // ceil((12 * MaxConnections + 10) / 4056)
    };
    for (const TCase& Case : {TCase{10, true, 1}, TCase{337, false, 1}, TCase{338, true, 2}, TCase{500, false, 2}}) {
        SCOPED_TRACE("MaxConnections " + std::to_string(Case.MaxConnections));
        disktest::CreateDatabase(File, Case.MaxConnections);
        const TPeople P(Case.Blobs);
        {
            TDiskWorld W(File, false);
            const TRawFile Before(File);
            EXPECT_TRUE(Before.TableList().empty());
            W.Create("PEOPLE", P.Fields, P.Indexes);
            const TRawFile After(File);
            EXPECT_EQ(After.CommitCounter(), Before.CommitCounter() + 1);
            EXPECT_EQ(After.State(), 2);
            const std::vector<TStoredEntry> List = After.TableList();
            ASSERT_EQ(List.size(), 1u);
            const TStoredEntry& E = List[0];
            EXPECT_EQ(E.Name, "PEOPLE");
            EXPECT_EQ(E.TableID, W.Cursors[0]->Table().TableID());

            const TStoredChain Meta = After.Chain(E.Metadata);
            EXPECT_EQ(Meta.PrefixSize, ChainPrefixSize);
            EXPECT_EQ(Meta.Compression, 1) << "zlib";
            for (const std::uint16_t T : Meta.Types) EXPECT_EQ(T, ptTableMetaData);
            const std::string Plain = Inflate(Meta);
            const std::string Fields0 = Fixture(Case.Blobs ? "people_fields.bin" : "people_fields_noblobs.bin");
            EXPECT_EQ(Plain.substr(0, Fields0.size()), Fields0) << "the field definitions open the metadata";
            const TStoredMetadata M = ReadMetadata(Plain);
            std::vector<std::string> Fields = {"ID", "SEQ", "NAME", "SCORE"};
            if (Case.Blobs) Fields.insert(Fields.end(), {"NOTE", "PIC"});
            EXPECT_EQ(M.Fields, Fields);
            ASSERT_EQ(M.Indexes.size(), 3u);
            EXPECT_EQ(M.Indexes[0].Name, "PK");
            EXPECT_TRUE(M.Indexes[0].Primary && M.Indexes[0].Unique);
            EXPECT_EQ(M.Indexes[2].Columns, std::vector<std::string>{"SCORE"});
            for (const TStoredIndex& X : M.Indexes) EXPECT_EQ(After.PageType(X.Root), ptTableIndex) << X.Name;
            // The primary index brings its constraint with it.
            ASSERT_EQ(M.ConstraintCount, 1);
            ASSERT_EQ(M.Constraints.size(), 1u);
            EXPECT_EQ(M.Constraints[0].Type, 0) << "a primary key";
            EXPECT_EQ(M.Constraints[0].Name, "C_PK$ID");
            EXPECT_EQ(M.Constraints[0].TargetName, "PK");
            EXPECT_EQ(M.Constraints[0].TargetID, W.Cursors[0]->Table().IndexManager->IndexDefs.GetIndexDef(0).ObjectID);
            EXPECT_EQ(M.Constraints[0].Columns, std::vector<std::string>{"ID"});
            EXPECT_EQ(M.Left, 0u) << "the two map roots end the metadata";
            ASSERT_GT(M.RecordMapRoot, 1);
            EXPECT_EQ(After.PageType(M.RecordMapRoot), ptTableIndex) << "the record map is a tree";
            if (Case.Blobs) {
                ASSERT_GT(M.BlobMapRoot, 1);
                EXPECT_EQ(After.PageType(M.BlobMapRoot), ptTableIndex);
            } else {
                EXPECT_EQ(M.BlobMapRoot, -1);
            }

            const TStoredChain State = After.Chain(E.State);
            EXPECT_EQ(State.Types, std::vector<std::uint16_t>{ptTableMostUpdated});
            EXPECT_EQ(State.StoredSize, 12 + 8 * std::int32_t(Fields.size()));
            const TStoredState S = After.TableState("PEOPLE");
            EXPECT_EQ(S.FieldCount, std::int32_t(Fields.size()));
            EXPECT_EQ(S.Autoinc, std::vector<std::int64_t>(Fields.size(), 0));
            EXPECT_EQ(S.ChangeCounter, 0);
            EXPECT_EQ(S.RecordCount, 0);

            const TStoredChain Locks = After.Chain(E.Locks);
            EXPECT_EQ(Locks.StoredSize, 12 * Case.MaxConnections);
            EXPECT_EQ(Locks.Compression, 0);
            EXPECT_EQ(Locks.Types, std::vector<std::uint16_t>(std::size_t(Case.LockPages), ptTableLocks));
        }
        TDiskWorld W(File, false);
        EXPECT_EQ(TableNames(W), std::vector<std::string>{"PEOPLE"});
        TDiskCursor& C = W.Open("PEOPLE");
        TModel Model;
        Insert(C, Model, Person(1, "ann", 5, 100, 5000));
        ExpectRows(C, Model);
    }
}

// A constraint whose type no engine implements (1).
class TTypeOneConstraint : public TKVRConstraintDefUnique {
public:
    TTypeOneConstraint() : TKVRConstraintDefUnique(static_cast<TKVRConstraintType>(1)) {}
};

TEST_F(KVRDiskTables, AFailedCreateTableLeavesNothing) {
    disktest::CreateDatabase(File);
    TDiskWorld W(File, false);
    const TPeople P;
    W.Create("FIRST", P.Fields, P.Indexes);
    W.CloseAll();
    struct TCase {
        const char* Name;
        std::int32_t Code;  // 0: any code
        std::function<void(TKVRFieldDefs&, TKVRIndexDefs&, TKVRConstraintDefs&)> Make;
    };
    const std::vector<TCase> Cases = {
        {"a name the list has", errTableListExists, [](auto&, auto&, auto&) {}},
        {"an index on no field", 0, [](auto&, TKVRIndexDefs& X, auto&) { AddIndex(X, "BYNONE", {"NONE"}); }},
        {"a constraint of type 1", errDiskConstraintType,
         [](auto&, auto&, TKVRConstraintDefs& K) { K.Add(std::make_unique<TTypeOneConstraint>()); }},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TRawFile Before(File);
        const std::int64_t Pages = PagesInUse(W);
        TKVRFieldDefs F;
        F.Assign(P.Fields);
        TKVRIndexDefs X;
        X.Assign(P.Indexes);
        TKVRConstraintDefs K;
        Case.Make(F, X, K);
        const std::string Name = Case.Code == errTableListExists ? "FIRST" : "SECOND";
        const std::int32_t Code = CodeOf([&] { W.Create(Name, F, X, K); });
        if (Case.Code) {
            EXPECT_EQ(Code, Case.Code);
        } else {
            EXPECT_NE(Code, 0);
        }
        const TRawFile After(File);
        EXPECT_EQ(After.CommitCounter(), Before.CommitCounter());
        EXPECT_EQ(After.TableList().size(), 1u);
        EXPECT_EQ(TableNames(W), std::vector<std::string>{"FIRST"});
        EXPECT_EQ(PagesInUse(W), Pages);
        EXPECT_TRUE(W.Database->GetTables().empty()) << "the failed table's object is gone";
    }
    W.Create("SECOND", P.Fields, P.Indexes);
    EXPECT_EQ(TableNames(W), (std::vector<std::string>{"FIRST", "SECOND"}));
}

// Every write of a creation that can fail before its commit has begun (the allocations of the new files'
// and trees, the header a growth writes, the commit's State 1): the list and the commit counter stay as
// they were and the next creation works. When the commit's State 1 is the write that fails, every page the
// creation took is free again; a failed allocation may leave its pass's pages in use until a repair (the
// free-space maps' rule).
TEST_F(KVRDiskTables, ACreateTableWhoseWriteFailsBeforeItsCommitLeavesNoTable) {
    disktest::CreateDatabase(File);
    const TPeople P;
    {
        TDiskWorld W(File, false);
        W.Create("FIRST", P.Fields, P.Indexes);
    }
    const std::string Image = disktest::ReadAll(File);
    std::int32_t Failed = 0;
    std::int64_t Left = -1;
    for (std::int64_t K = 1;; ++K) {
        SCOPED_TRACE("write " + std::to_string(K));
        disktest::WriteAll(File, Image);
        TDiskWorld W(File, false);
        const std::int64_t Used = PagesInUse(W);
        const std::int32_t Commits = TRawFile(File).CommitCounter();
        platform::TFaultPlan Plan;
        Plan.FailWriteAt = K;
        Plan.FailCount = 2;
        platform::SetFaultPlan(Plan);
        const std::int32_t Code = CodeOf([&] { W.Create("SECOND", P.Fields, P.Indexes); });
        platform::ClearFaultPlan();
        const TRawFile Raw(File);
        if (Code == 0 || Raw.State() != 2) break;
        ++Failed;
        EXPECT_EQ(Raw.CommitCounter(), Commits);
        EXPECT_EQ(Raw.TableList().size(), 1u);
        EXPECT_EQ(TableNames(W), std::vector<std::string>{"FIRST"});
        EXPECT_TRUE(W.Database->GetTables().empty());
        Left = PagesInUse(W) - Used;
        W.Create("SECOND", P.Fields, P.Indexes);
        EXPECT_EQ(TableNames(W), (std::vector<std::string>{"FIRST", "SECOND"}));
    }
    EXPECT_GT(Failed, 2);
    // The last write to fail with the header still in State 2 is the commit's State 1.
    EXPECT_EQ(Left, 0) << "pages the failed creation left in use";
}

// ---- rows across a reopen, and emptying -------------------------------------------------------------------------

// Inserts with NULLs and BLOB values of every size class, updates that move values between the classes
// (small to large, large to small, to NULL and back), deletes, and an insert into a freed slot.
void PeopleScript(TDiskCursor& C, TModel& M) {
    const std::size_t Sizes[] = {0, 1, 300, 4031, 4032, 4033, 9000, 70000};
    for (std::int64_t I = 0; I < 16; ++I) {
        std::optional<std::string> Name;
        if (I % 5 != 3) Name = std::string(std::size_t(1 + I % 4), char('a' + (I * 7) % 26));
        std::optional<std::int64_t> Score;
        if (I % 4 != 1) Score = (I * 37) % 11 - 5;
        Insert(C, M, Person(100 + I, Name, Score, Sizes[I % 8], Sizes[(I * 3 + 1) % 8]));
    }
    Update(C, M, Person(101, "zed", std::nullopt, 70000, 0));
    Update(C, M, Person(106, std::nullopt, 9, 1, 4032));
    Update(C, M, Person(107, "b", 3, 0, 300));
    Update(C, M, Person(103, "bb", std::nullopt, 4031, 9000));
    Delete(C, M, 100);
    Delete(C, M, 109);
    Delete(C, M, 115);
    Insert(C, M, Person(200, std::nullopt, std::nullopt, 4033, 1));
}

// Empties the table through a cursor that does not have it open, as the local cursor does.
void EmptyTable(TDiskWorld& W, const std::string& Name) {
    TClosedCursor E(W, Name);
    E.Table.EmptyTable(&E.Cursor);
    EXPECT_TRUE(E.Table.FreeIfNoCursors());
}

TEST_F(KVRDiskTables, RowsIndexesAndCountersOutliveAReopen) {
    disktest::CreateDatabase(File);
    const TPeople P;
    TModel M;
    std::int64_t EmptyPages = 0;
    {
        TDiskWorld W(File, false);
        TDiskCursor& C = W.Create("PEOPLE", P.Fields, P.Indexes);
        EmptyPages = PagesInUse(W);
        PeopleScript(C, M);
        ExpectRows(C, M);
        ExpectStoredState(W, "PEOPLE", M, 6);
        EXPECT_EQ(TRawFile(File).StateBytes("PEOPLE"), Fixture("people_state_after_script.bin"));
        EXPECT_GT(PagesInUse(W), EmptyPages + 30) << "the large values take pages";
    }
    TDiskWorld W(File, false);
    {
        TDiskCursor& C = W.Open("PEOPLE");
        ExpectRows(C, M);
        EXPECT_EQ(C.Table().RecordManager->ChangeCounter, M.Changes);
        EXPECT_EQ(C.Table().GetLastAutoincValue(1, nullptr), M.LastSeq);
    }
    // Emptying counts as one more change, every time; the autoincrement counters start again.
    W.CloseAll();
    for (int Round = 0; Round < 2; ++Round) {
        SCOPED_TRACE("emptying " + std::to_string(Round));
        EmptyTable(W, "PEOPLE");
        M.Rows.clear();
        ++M.Changes;
        M.LastSeq = 0;
        ExpectStoredState(W, "PEOPLE", M, 6);
        EXPECT_EQ(PagesInUse(W), EmptyPages) << "every record and BLOB page is free again";
        TDiskCursor& C = W.Open("PEOPLE");
        ExpectRows(C, M);
        Insert(C, M, Person(7, "after", 1, 9000, 5000));
        ExpectRows(C, M);
        W.CloseAll();
    }
    W.Disconnect();
    TDiskWorld Again(File, false);
    ExpectRows(Again.Open("PEOPLE"), M);
    ExpectStoredState(Again, "PEOPLE", M, 6);
    EXPECT_EQ(TRawFile(File).StateBytes("PEOPLE"), Fixture("people_state_after_emptying.bin"));
}

// ---- the cursor after a delete ----------------------------------------------------------------------------------

TEST_F(KVRDiskTables, DeleteLeavesTheCursorOnTheNextRecordElseThePriorElseBOF) {
    struct TCase {
        const char* Order;      // "" storage order, else the index
        std::int32_t Rows;      // rows 1 "f", 2 "b", 3 "h", 4 "d", in that storage order
        std::int64_t Deleted;
        std::int64_t Then;      // the record the cursor stands on; 0: BOF
        std::int64_t NextStep;  // the record a step forward finds then; 0: none
    };
    const std::vector<TCase> Cases = {
        {"", 4, 2, 3, 4},       {"", 4, 4, 3, 0},       {"", 4, 1, 2, 3},      {"BYNAME", 4, 4, 1, 3},
        {"BYNAME", 4, 3, 1, 0}, {"BYNAME", 4, 2, 4, 1}, {"", 1, 1, 0, 0},      {"BYNAME", 1, 1, 0, 0},
    };
    disktest::CreateDatabase(File);
    TDiskWorld W(File, false);
    const TPeople P;
    const char* Names[] = {"f", "b", "h", "d"};
    for (std::size_t I = 0; I < Cases.size(); ++I) {
        const TCase& Case = Cases[I];
        SCOPED_TRACE("case " + std::to_string(I));
        TDiskCursor& C = W.Create("T" + std::to_string(I), P.Fields, P.Indexes);
        TModel M;
        for (std::int64_t ID = 1; ID <= Case.Rows; ++ID)
            Insert(C, M, Person(ID, Names[ID - 1], ID, std::size_t(40 * ID)));
        C.SetIndexName(Case.Order);
        ASSERT_TRUE(C.ReadRow(M.Rows.at(Case.Deleted).At));
        ASSERT_TRUE(C.Table().DeleteRecord(C));
        M.Rows.erase(Case.Deleted);
        if (Case.Then == 0) {
            EXPECT_EQ(C.BOF, 1);
            EXPECT_EQ(C.EOF_, 0);
            EXPECT_FALSE(C.Step());
        } else {
            EXPECT_EQ(C.BOF, 0);
            EXPECT_EQ(C.EOF_, 0);
            EXPECT_EQ(C.RecordID, M.Rows.at(Case.Then).At);
            EXPECT_EQ(C.Int("ID"), Case.Then) << "the record buffer holds the record stood on";
            EXPECT_EQ(C.ReadBlob("NOTE"), M.Rows.at(Case.Then).Note);
            EXPECT_EQ(C.Step(), Case.NextStep != 0);
            if (Case.NextStep) { EXPECT_EQ(C.Int("ID"), Case.NextStep); }
        }
        ExpectRows(C, M);
        W.CloseAll();
    }
}

// ---- batches ----------------------------------------------------------------------------------------------------

TEST_F(KVRDiskTables, ABatchCommitsOnceAndHoldsTheDatabaseLockOnlyWhenNobodyElseWrites) {
    for (const bool MultiUser : {false, true}) {
        SCOPED_TRACE(MultiUser ? "multi-user" : "single-user");
        disktest::CreateDatabase(File);
        TDiskWorld W(File, false, MultiUser);
        const TPeople P;
        TDiskCursor& C = W.Create("PEOPLE", P.Fields, P.Indexes);
        TKVRDiskPageManager& Pages = *W.Database->DiskPageManager();
        TModel M;
        std::int32_t Commits = TRawFile(File).CommitCounter();
        for (std::int64_t ID = 1; ID <= 3; ++ID) {
            Insert(C, M, Person(ID, "one by one", ID, 5000));
            EXPECT_EQ(TRawFile(File).CommitCounter(), ++Commits) << "a commit per record outside a batch";
        }
        const auto LockHeld = [&] { return disktest::Contains(disktest::KernelLocks(File), "360-360"); };
        EXPECT_FALSE(LockHeld());

        C.Table().BeginBatch(C);
        EXPECT_EQ(C.InBatch, 1);
        EXPECT_EQ(LockHeld(), !MultiUser);
        EXPECT_EQ(Pages.DatabaseLockCount() > 0, !MultiUser);
        for (std::int64_t ID = 10; ID < 15; ++ID) Insert(C, M, Person(ID, "batched", ID, std::size_t(ID * 900)));
        Update(C, M, Person(2, "changed in the batch", 0, 300));
        Delete(C, M, 3);
        EXPECT_EQ(TRawFile(File).CommitCounter(), Commits) << "nothing committed during the batch";
        ExpectRows(C, M);
        C.Table().EndBatch(C);
        EXPECT_EQ(C.InBatch, 0);
        EXPECT_EQ(TRawFile(File).CommitCounter(), ++Commits) << "the batch is one commit";
        EXPECT_FALSE(LockHeld());
        EXPECT_EQ(Pages.DatabaseLockCount(), 0);
        ExpectStoredState(W, "PEOPLE", M, 6);

        const std::int64_t Used = PagesInUse(W);
        C.Table().BeginBatch(C);
        for (std::int64_t ID = 20; ID < 25; ++ID) {
            TModel Discarded = M;
            Insert(C, Discarded, Person(ID, "aborted", ID, 70000, 9000));
        }
        ASSERT_TRUE(C.ReadRow(M.Rows.at(1).At));
        Fill(C, Person(1, "aborted too", 1, 4033), false);
        ASSERT_TRUE(C.PostRow());
        ASSERT_TRUE(C.DeleteRow(M.Rows.at(10).At));
        C.Table().AbortBatch(C);
        EXPECT_EQ(C.InBatch, 0);
        EXPECT_FALSE(LockHeld());
        EXPECT_EQ(TRawFile(File).CommitCounter(), Commits);
        EXPECT_EQ(PagesInUse(W), Used) << "the batch's pages are free again";
        ExpectRows(C, M);
        EXPECT_EQ(C.Table().RecordManager->ChangeCounter, M.Changes);
        Insert(C, M, Person(30, "after the abort", 30, 9000));

        // A batch whose commit cannot start ends all the same, its changes left for the rollback.
        const std::int64_t BeforeFailed = PagesInUse(W);
        ++Commits;
        C.Table().BeginBatch(C);
        TModel Discarded = M;
        Insert(C, Discarded, Person(40, "never committed", 40, 70000));
        Delete(C, Discarded, 1);
        platform::TFaultPlan Plan;
        Plan.FailWriteAt = 1;
        Plan.FailCount = 2;
        platform::SetFaultPlan(Plan);
        EXPECT_EQ(CodeOf([&] { C.Table().EndBatch(C); }), errJournalWrite);
        platform::ClearFaultPlan();
        EXPECT_EQ(C.InBatch, 0);
        EXPECT_FALSE(LockHeld());
        EXPECT_EQ(Pages.DatabaseLockCount(), 0);
        EXPECT_EQ(TRawFile(File).CommitCounter(), Commits);
        W.Session.Rollback();
        ExpectRows(C, M);
        EXPECT_EQ(PagesInUse(W), BeforeFailed);
        EXPECT_EQ(C.Table().RecordManager->ChangeCounter, M.Changes);
        W.Disconnect();
        TDiskWorld Again(File, false, MultiUser);
        ExpectRows(Again.Open("PEOPLE"), M);
        ExpectStoredState(Again, "PEOPLE", M, 6);
    }
}

// ---- transactions -----------------------------------------------------------------------------------------------

TEST_F(KVRDiskTables, RollbackBringsRowsCountsAndPagesBackAndCommitKeepsThem) {
    struct TCase {
        const char* Name;
        std::function<void(TDiskWorld&, TDiskCursor&, TModel&)> Change;
    };
    const std::vector<TCase> Cases = {
        {"inserts, updates and deletes",
         [](TDiskWorld&, TDiskCursor& C, TModel& M) {
             for (std::int64_t ID = 50; ID < 56; ++ID)
                 Insert(C, M, Person(ID, "tx", ID, std::size_t(ID * 1000), 300));
             Update(C, M, Person(1, std::nullopt, 7, 70000));
             Update(C, M, Person(2, "x", std::nullopt, 0, 1));
             Delete(C, M, 3);
             Delete(C, M, 53);
         }},
        {"an emptying, then new rows",
         [](TDiskWorld& W, TDiskCursor&, TModel& M) {
             W.CloseAll();
             EmptyTable(W, "PEOPLE");
             M.Rows.clear();
             ++M.Changes;
             M.LastSeq = 0;
             TDiskCursor& C = W.Open("PEOPLE");
             Insert(C, M, Person(60, "new", 1, 9000));
         }},
    };
    for (const bool MultiUser : {false, true}) {
        for (const TCase& Case : Cases) {
            SCOPED_TRACE(std::string(MultiUser ? "multi-user: " : "single-user: ") + Case.Name);
            disktest::CreateDatabase(File);
            const TPeople P;
            TModel M;
            TDiskWorld W(File, false, MultiUser);
            {
                TDiskCursor& C = W.Create("PEOPLE", P.Fields, P.Indexes);
                for (std::int64_t ID = 1; ID <= 6; ++ID)
                    Insert(C, M, Person(ID, "base", ID, std::size_t(ID * 2000), 40));
            }
            const std::int64_t Used = PagesInUse(W);
            const std::int32_t Commits = TRawFile(File).CommitCounter();
            for (const bool Commit : {false, true}) {
                TModel Changed = M;
                W.Session.StartTransaction();
                Case.Change(W, *W.Cursors.back(), Changed);
                ExpectRows(*W.Cursors.back(), Changed);
                EXPECT_EQ(TRawFile(File).CommitCounter(), Commits) << "nothing reaches the file before the commit";
                if (!Commit) {
                    W.Session.Rollback();
                    TDiskCursor& C = *W.Cursors.back();
                    ExpectRows(C, M);
                    EXPECT_EQ(C.Table().RecordManager->RecordCount, std::int64_t(M.Rows.size()));
                    EXPECT_EQ(C.Table().RecordManager->ChangeCounter, M.Changes);
                    EXPECT_EQ(PagesInUse(W), Used);
                    ExpectStoredState(W, "PEOPLE", M, 6);
                    continue;
                }
                W.Session.Commit(true);
                EXPECT_EQ(TRawFile(File).CommitCounter(), Commits + 1) << "the transaction is one commit";
                M = Changed;
                ExpectStoredState(W, "PEOPLE", M, 6);
            }
            W.Disconnect();
            TDiskWorld Again(File, false, MultiUser);
            ExpectRows(Again.Open("PEOPLE"), M);
        }
    }
}

// A transaction many times larger than the bound on resident changed pages: the pages every row needs (the
// key indexes' roots and edges, the record page with room, the maps) stay resident, so the rows cost few
// reads of spilled pages; every row is there after the commit, and a rollback leaves the table as it was.
TEST_F(KVRDiskTables, ATransactionPastTheResidentBoundKeepsItsHotPagesAndHoldsEveryRow) {
    constexpr std::int32_t Bound = 16;
    constexpr std::int64_t Rows = 3000;
    const auto Row = [](std::int64_t ID) {
        char Name[16];
        std::snprintf(Name, sizeof Name, "n%08lld", static_cast<long long>(ID));
        return Person(ID, std::string(Name), ID);
    };
    for (const bool Commit : {false, true}) {
        SCOPED_TRACE(Commit ? "committed" : "rolled back");
        disktest::CreateDatabase(File);
        const TPeople P(false);
        TModel M;
        TDiskWorld W(File);
        TKVRDiskPageManager& Pages = *W.Database->DiskPageManager();
        Pages.SetMaxResidentChanges(Bound);
        TDiskCursor& C = W.Create("PEOPLE", P.Fields, P.Indexes);
        Insert(C, M, Row(0));
        const std::int64_t Used = PagesInUse(W);
        const TModel Before = M;
        W.Session.StartTransaction();
        const std::int64_t ReadBacks = Pages.ReadBackCount();
        for (std::int64_t ID = 1; ID <= Rows; ++ID) Insert(C, M, Row(ID));
        const TKVRSessionPageSet* Set = Pages.FindSession(W.Session.SessionID);
        ASSERT_NE(Set, nullptr);
        EXPECT_GT(Set->DirtyPages.Count(), 4 * Bound) << "the transaction passes the bound several times";
        EXPECT_LE(Set->DirtyPages.Count() - Set->SpilledPages, Bound + 8) << "its resident pages stay bounded";
        const double PerRow = double(Pages.ReadBackCount() - ReadBacks) / double(Rows);
        EXPECT_LT(PerRow, 0.25) << "spilled pages read back per row";
        ExpectRows(C, M);
        if (!Commit) {
            W.Session.Rollback();
            ExpectRows(*W.Cursors.back(), Before);
            EXPECT_EQ(PagesInUse(W), Used);
            continue;
        }
        W.Session.Commit(true);
        W.Disconnect();
        TDiskWorld Again(File, false);
        ExpectRows(Again.Open("PEOPLE"), M);
    }
}

// In a shared file every read reloads the table state. An autoincrement value a record was given before
// such a reload still counts as handed out when the record is stored; a record stored without one gets one.
TEST_F(KVRDiskTables, AnAutoincrementValueGivenBeforeTheStateIsReloadedIsNotHandedOutAgain) {
    for (const bool MultiUser : {false, true}) {
        SCOPED_TRACE(MultiUser ? "multi-user" : "single-user");
        disktest::CreateDatabase(File);
        TDiskWorld W(File, false, MultiUser);
        const TPeople P(false);
        TDiskCursor& C = W.Create("PEOPLE", P.Fields, P.Indexes);
        TDiskCursor& Reader = W.Open("PEOPLE");
        TModel M;
        Insert(C, M, Person(1, "a", 1));
        TRow Row = Person(2, "b", 2);
        Fill(C, Row, true);
        EXPECT_EQ(C.Int("SEQ"), 2);
        Reader.Rewind();
        ASSERT_TRUE(Reader.Step());
        ASSERT_TRUE(C.InsertRow());
        Row.At = C.RecordID;
        Row.Seq = M.LastSeq = 2;
        M.Rows[2] = Row;
        ++M.Changes;
        Insert(C, M, Person(3, "c", 3));
        EXPECT_EQ(M.Rows.at(3).Seq, 3);
        C.Table().ReleaseRecordBuffer(C.CurrentRecord);
        C.Clear();
        C.SetInt("ID", 4);
        ASSERT_TRUE(C.InsertRow());
        EXPECT_EQ(C.Int("SEQ"), 4) << "given when the record is stored";
        M.Rows[4] = Person(4, std::nullopt, std::nullopt);
        M.Rows[4].At = C.RecordID;
        M.Rows[4].Seq = M.LastSeq = 4;
        ++M.Changes;
        ExpectRows(Reader, M);
        ExpectStoredState(W, "PEOPLE", M, 4);
    }
}

// Two handles of one process on a shared file: an insert through the one that read the table state
// before the other's commits counts the rows and changes those commits made.
TEST_F(KVRDiskTables, AnInsertCountsWhatAnotherHandleCommittedSinceTheStateWasRead) {
    disktest::CreateDatabase(File);
    const TPeople P(false);
    TDiskWorld First(File, false, true);
    TDiskCursor& A = First.Create("PEOPLE", P.Fields, P.Indexes);
    TDiskWorld Second(File, false, true);
    TDiskCursor& B = Second.Open("PEOPLE");
    TModel M;
    for (std::int64_t ID = 1; ID <= 3; ++ID) Insert(A, M, Person(ID, "first", ID));
    Insert(B, M, Person(10, "second", 10));
    Update(B, M, Person(2, "second", 20));
    Insert(A, M, Person(11, "first again", 11));
    ExpectStoredState(First, "PEOPLE", M, 4);
    ExpectRows(A, M);
    ExpectRows(B, M);
}

// Keeps the rows with an even ID.
bool EvenID(void*, TKVRCursor& Cursor) { return static_cast<TDiskCursor&>(Cursor).Int("ID") % 2 == 0; }

TEST_F(KVRDiskTables, WhatACursorStampedInARolledBackTransactionIsNotTrustedAfterIt) {
    disktest::CreateDatabase(File);
    TDiskWorld W(File, false);
    const TPeople P(false);
    TDiskCursor& C = W.Create("PEOPLE", P.Fields, P.Indexes);
    TDiskCursor& Writer = W.Open("PEOPLE");
    TModel M;
    Insert(Writer, M, Person(2, "b", 2));
    Insert(Writer, M, Person(4, "d", 4));

    // A filter bitmap made inside the transaction, at a change counter the table reaches again after it.
    C.FilterRecordCallback = EvenID;
    EXPECT_EQ(C.Table().GetFilteredRecordCount(C), 2);
    W.Session.StartTransaction();
    TModel InTransaction = M;
    Insert(Writer, InTransaction, Person(6, "a", 6));
    EXPECT_EQ(C.Table().GetFilteredRecordCount(C), 3);
    // The index position of the cursor on "b", after "a" of the transaction.
    C.FilterRecordCallback = nullptr;
    C.SetIndexName("BYNAME");
    C.Rewind();
    ASSERT_TRUE(C.Step());
    ASSERT_TRUE(C.Step());
    ASSERT_EQ(C.Int("ID"), 2);
    const std::int32_t Stamped = C.Table().RecordManager->ChangeCounter;
    W.Session.Rollback();
    EXPECT_EQ(C.PositionCache.FirstPosition, -1);
    EXPECT_EQ(C.PositionCache.SecondPosition, -1);
    Insert(Writer, M, Person(7, "z", 7));
    ASSERT_EQ(C.Table().RecordManager->ChangeCounter, Stamped) << "the counter of the stamps is met again";
    ASSERT_TRUE(C.Step());
    EXPECT_EQ(C.Int("ID"), 4) << "the step goes from where the record stands now";
    C.SetIndexName("");
    C.FilterRecordCallback = EvenID;
    EXPECT_EQ(C.Table().GetFilteredRecordCount(C), 2) << "rows 2 and 4; 6 was rolled back, 7 is odd";
    C.FilterRecordCallback = nullptr;
    ExpectRows(C, M);
}

// ---- record changes that fail part-way --------------------------------------------------------------------------

// Points one index of the open table at no tree, so that its next key change raises after the indexes
// before it changed (and, for an insert, after the BLOB values and the record were written). The tree is
// given back at the end of the scope.
class TIndexWithoutTree {
public:
    TIndexWithoutTree(TKVRDiskTableData& Table, const std::string& Name) {
        FDef = Table.IndexManager->IndexDefs.FindIndexDef(Name);
        FIndex = &Table.IndexManager->GetIndexByID(FDef->ObjectID);
        FKept.Assign(FIndex->GetIndexDef());
        TKVRIndexDef None;
        None.Assign(FKept);
        None.RootPageNo = -1;
        FIndex->OpenIndex(None);
    }
    ~TIndexWithoutTree() {
        FIndex->OpenIndex(FKept);
        FDef->RootPageNo = FKept.RootPageNo;
    }
    TIndexWithoutTree(const TIndexWithoutTree&) = delete;
    TIndexWithoutTree& operator=(const TIndexWithoutTree&) = delete;

private:
    TKVRIndexDef* FDef = nullptr;
    TKVRIndex* FIndex = nullptr;
    TKVRIndexDef FKept;
};

TEST_F(KVRDiskTables, ARecordChangeThatFailsPartWayLeavesNothingAndCanBePostedAgain) {
    enum TOp { opInsert, opUpdate, opDelete };
    struct TCase {
        TOp Op;
        const char* Broken;  // the index whose key change raises
    };
    const std::vector<TCase> Cases = {{opInsert, "BYSCORE"}, {opInsert, "BYNAME"}, {opUpdate, "BYSCORE"},
                                      {opUpdate, "BYNAME"},  {opDelete, "BYSCORE"}, {opDelete, "BYNAME"}};
    for (const bool InTransaction : {false, true}) {
        SCOPED_TRACE(InTransaction ? "in a transaction" : "outside a transaction");
        disktest::CreateDatabase(File);
        const TPeople P;
        TModel M;
        {
            TDiskWorld W(File, false);
            TDiskCursor& C = W.Create("PEOPLE", P.Fields, P.Indexes);
            TDiskCursor& Check = W.Open("PEOPLE");
            // Enough rows that the new keys split index pages.
            for (std::int64_t ID = 1; ID <= 120; ++ID)
                Insert(C, M, Person(ID, std::string(std::size_t(1 + ID % 9), char('a' + ID % 26)), ID % 13,
                                    ID % 10 == 0 ? 9000 : 20));
            if (InTransaction) W.Session.StartTransaction();
            std::int64_t Next = 1000;
            for (std::size_t CaseNo = 0; CaseNo < Cases.size(); ++CaseNo) {
                const TCase& Case = Cases[CaseNo];
                SCOPED_TRACE(std::to_string(Case.Op) + " with " + Case.Broken);
                const std::int64_t Used = PagesInUse(W);
                const std::int32_t Commits = TRawFile(File).CommitCounter();
                const std::int32_t Changes = C.Table().RecordManager->ChangeCounter;
                const auto Place = std::ptrdiff_t(CaseNo * 17 % M.Rows.size());
                const std::int64_t Existing = std::next(M.Rows.begin(), Place)->first;
                const TRow Row = Person(Case.Op == opInsert ? Next++ : Existing, "moved", 99, 70000, 4031);
                if (Case.Op != opInsert) { ASSERT_TRUE(C.ReadRow(M.Rows.at(Row.ID).At)); }
                if (Case.Op != opDelete) Fill(C, Row, Case.Op == opInsert);
                const auto Run = [&] {
                    if (Case.Op == opInsert) return C.InsertRow();
                    if (Case.Op == opUpdate) return C.PostRow();
                    return C.Table().DeleteRecord(C);
                };
                {
                    TIndexWithoutTree Broken(C.Table(), Case.Broken);
                    EXPECT_NE(CodeOf([&] { Run(); }), 0);
                }
                EXPECT_EQ(PagesInUse(W), Used) << "no page of the change is left in use";
                EXPECT_EQ(TRawFile(File).CommitCounter(), Commits);
                EXPECT_EQ(C.Table().RecordManager->ChangeCounter, Changes);
                ExpectRows(Check, M);
                if (Case.Op != opDelete) {
                    EXPECT_EQ(C.ReadBlob("NOTE"), Row.Note) << "the new value is still the record's";
                    EXPECT_EQ(C.ReadBlob("PIC"), Row.Pic);
                }
                // Posted again, the same record buffer stores the change whole.
                ASSERT_TRUE(Run());
                if (Case.Op == opDelete) {
                    M.Rows.erase(Row.ID);
                } else {
                    TRow& Stored = M.Rows[Row.ID];
                    const TKVRRecordID At = Case.Op == opInsert ? C.RecordID : Stored.At;
                    const std::int64_t Seq = Case.Op == opInsert ? C.Int("SEQ") : Stored.Seq;
                    Stored = Row;
                    Stored.At = At;
                    Stored.Seq = Seq;
                    M.LastSeq = std::max(M.LastSeq, Seq);
                }
                ++M.Changes;
                ExpectRows(Check, M);
            }
            if (InTransaction) W.Session.Commit(true);
        }
        TDiskWorld W(File, false);
        ExpectRows(W.Open("PEOPLE"), M);
        ExpectStoredState(W, "PEOPLE", M, 6);
    }
}

// ---- record changes whose writes fail ---------------------------------------------------------------------------

// A table of eight rows (small and large BLOB values) saved as a file image, to start every attempt from.
struct TFaultImage {
    std::string Bytes;
    TModel Rows;

    TFaultImage(const std::string& File, const TPeople& P) {
        disktest::CreateDatabase(File);
        TDiskWorld W(File, false);
        TDiskCursor& C = W.Create("PEOPLE", P.Fields, P.Indexes);
        for (std::int64_t ID = 1; ID <= 8; ++ID) Insert(C, Rows, Person(ID, "base", ID, std::size_t(ID * 1500), 30));
        W.Disconnect();
        Bytes = disktest::ReadAll(File);
    }
};

enum TChange { chInsert, chUpdate, chDelete };

const char* ChangeName(TChange Change) {
    return Change == chInsert ? "insert" : Change == chUpdate ? "update" : "delete";
}

// One attempt at a change of row 3 (or a new row 50) with the K-th write of the file and its retry failing.
struct TFaultedChange {
    TDiskWorld W;
    TDiskCursor& C;
    TDiskCursor& Check;
    TModel M;
    TRow Row;
    std::int64_t Used = 0;
    std::int32_t Commits = 0;
    std::int32_t Code = 0;

    // Large: the change writes BLOB values that take new pages; else it fits the pages the table has.
    TFaultedChange(const std::string& File, const TFaultImage& Image, bool MultiUser, TChange Change, bool Large,
                   std::int64_t K)
        : W((disktest::WriteAll(File, Image.Bytes), File), false, MultiUser), C(W.Open("PEOPLE")),
          Check(W.Open("PEOPLE")), M(Image.Rows) {
        Used = PagesInUse(W);
        Commits = TRawFile(File).CommitCounter();
        Row = Large ? Person(Change == chInsert ? 50 : 3, "faulty", 77, 70000, 4031)
                    : Person(Change == chInsert ? 50 : 3, "faulty", 77);
        if (Change != chInsert) {
            EXPECT_TRUE(C.ReadRow(M.Rows.at(3).At));
        }
        if (Change == chUpdate && !Large) {
            C.SetText("NAME", "faulty");
            C.SetInt("SCORE", 77);
            Row.Note = M.Rows.at(3).Note;
            Row.Pic = M.Rows.at(3).Pic;
        } else if (Change != chDelete) {
            Fill(C, Row, Change == chInsert);
        }
        platform::TFaultPlan Plan;
        Plan.FailWriteAt = K;
        Plan.FailCount = 2;  // the write and the one retry the file object makes after reconnecting
        platform::SetFaultPlan(Plan);
        Code = CodeOf([&] { Run(Change); });
        platform::ClearFaultPlan();
    }

    bool Run(TChange Change) {
        if (Change == chInsert) return C.InsertRow();
        if (Change == chUpdate) return C.PostRow();
        return C.Table().DeleteRecord(C);
    }

    // The change stored after all: the model follows.
    void Done(TChange Change) {
        if (Change == chDelete) {
            M.Rows.erase(Row.ID);
        } else {
            const TKVRRecordID At = Change == chInsert ? C.RecordID : M.Rows.at(Row.ID).At;
            const std::int64_t Seq = Change == chInsert ? C.Int("SEQ") : M.Rows.at(Row.ID).Seq;
            Row.At = At;
            Row.Seq = Seq;
            M.LastSeq = std::max(M.LastSeq, Seq);
            M.Rows[Row.ID] = Row;
        }
        ++M.Changes;
    }
};

// The commit's first write is its journal: when it fails, nothing of the change reached the file.
TEST_F(KVRDiskTables, ARecordChangeWhoseCommitCannotStartLeavesTheTableAndItsPagesAsTheyWere) {
    const TPeople P;
    const TFaultImage Image(File, P);
    for (const bool MultiUser : {false, true}) {
        for (const TChange Change : {chInsert, chUpdate, chDelete}) {
            SCOPED_TRACE(std::string(MultiUser ? "multi-user " : "single-user ") + ChangeName(Change));
            TFaultedChange F(File, Image, MultiUser, Change, false, 1);
            EXPECT_EQ(F.Code, errJournalWrite) << "the journal write failed";
            const TRawFile Raw(File);
            EXPECT_EQ(Raw.State(), 2);
            EXPECT_EQ(Raw.CommitCounter(), F.Commits);
            EXPECT_EQ(PagesInUse(F.W), F.Used);
            EXPECT_EQ(F.C.Table().RecordManager->ChangeCounter, F.M.Changes);
            ExpectRows(F.Check, F.M);
            ExpectStoredState(F.W, "PEOPLE", F.M, 6);
            ASSERT_TRUE(F.Run(Change));
            F.Done(Change);
            EXPECT_EQ(TRawFile(File).CommitCounter(), F.Commits + 1);
            ExpectRows(F.Check, F.M);
            F.W.Disconnect();
            TDiskWorld Again(File, false, MultiUser);
            EXPECT_EQ(Again.Session.NeedsRepair, 0);
            ExpectRows(Again.Open("PEOPLE"), F.M);
        }
    }
}

// Every write of a change that can fail (the page allocations of new BLOB, record and index pages, the header
// the growth of the file writes, and every write of its commit, whose failure rolls the commit back): the
// table stays as it was, and the same record buffer stores the change when the file writes again. A failed
// allocation may leave the pages of its pass marked in use until a repair (the free-space maps' rule), so
// pages are not counted here.
TEST_F(KVRDiskTables, ARecordChangeWhoseWriteFailsBeforeItsCommitLeavesTheTableAsItWas) {
    const TPeople P;
    const TFaultImage Image(File, P);
    for (const bool MultiUser : {false, true}) {
        for (const TChange Change : {chInsert, chUpdate, chDelete}) {
            std::int32_t Failed = 0;
            for (std::int64_t K = 1;; ++K) {
                SCOPED_TRACE(std::string(MultiUser ? "multi-user " : "single-user ") + ChangeName(Change) +
                             ", write " + std::to_string(K));
                TFaultedChange F(File, Image, MultiUser, Change, true, K);
                if (F.Code == 0) break;
                ++Failed;
                EXPECT_EQ(TRawFile(File).State(), 2);
                EXPECT_EQ(TRawFile(File).CommitCounter(), F.Commits);
                EXPECT_EQ(F.C.Table().RecordManager->ChangeCounter, F.M.Changes);
                ExpectRows(F.Check, F.M);
                if (Change != chDelete) {
                    EXPECT_EQ(F.C.ReadBlob("NOTE"), F.Row.Note);
                }
                ASSERT_TRUE(F.Run(Change));
                F.Done(Change);
                ExpectRows(F.Check, F.M);
                ExpectStoredState(F.W, "PEOPLE", F.M, 6);
            }
            EXPECT_GE(Failed, 3) << "the journal, State 1 and a page at least";
        }
    }
}

// A commit that fails after it wrote some of the change's pages is rolled back whole: the file is as before
// (not flagged, same commit counter), and the process sees nothing of the change.
TEST_F(KVRDiskTables, ARecordChangeWhoseCommitFailsPartWayIsNotSeenHalfDone) {
    const TPeople P;
    const TFaultImage Image(File, P);
    for (const TChange Change : {chInsert, chUpdate, chDelete}) {
        std::int32_t Inside = 0;
        for (std::int64_t K = 1;; ++K) {
            SCOPED_TRACE(std::string(ChangeName(Change)) + ", write " + std::to_string(K));
            TFaultedChange F(File, Image, false, Change, true, K);
            if (F.Code == 0) break;
            const TRawFile Raw(File);
            EXPECT_EQ(Raw.State(), 2);
            EXPECT_EQ(Raw.CommitCounter(), F.Commits);
            ExpectRows(F.Check, F.M);
            ExpectStoredState(F.W, "PEOPLE", F.M, 6);
            Inside += F.Code == errWritePage;
        }
        EXPECT_GE(Inside, 1) << "some page write of the commit failed";
    }
}

// ---- beside SQLite ----------------------------------------------------------------------------------------------

// SQLite through its C API, loaded when the test runs (the storage tests link the engine only), on a
// database in memory. Run answers the first column of every row a statement yields, "NULL" for NULL.
class TSqliteReference {
public:
    TSqliteReference() {
        FLib = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
        if (FLib == nullptr) return;
        Resolve(FOpen, "sqlite3_open");
        Resolve(FClose, "sqlite3_close");
        Resolve(FPrepare, "sqlite3_prepare_v2");
        Resolve(FStep, "sqlite3_step");
        Resolve(FColumnText, "sqlite3_column_text");
        Resolve(FFinalize, "sqlite3_finalize");
        Resolve(FErrorText, "sqlite3_errmsg");
        if (FResolved && FOpen(":memory:", &FDb) != SQLITE_OK) Close();
    }
    ~TSqliteReference() {
        Close();
        if (FLib != nullptr) ::dlclose(FLib);
    }
    TSqliteReference(const TSqliteReference&) = delete;
    TSqliteReference& operator=(const TSqliteReference&) = delete;

    bool Ready() const { return FDb != nullptr; }
    std::vector<std::string> Run(const std::string& Sql) {
        std::vector<std::string> Column;
        sqlite3_stmt* Statement = nullptr;
        if (FPrepare(FDb, Sql.c_str(), -1, &Statement, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << FErrorText(FDb) << " in " << Sql;
            return Column;
        }
        int Step;
        while ((Step = FStep(Statement)) == SQLITE_ROW) {
            const unsigned char* Text = FColumnText(Statement, 0);
            Column.emplace_back(Text != nullptr ? reinterpret_cast<const char*>(Text) : "NULL");
        }
        if (Step != SQLITE_DONE) ADD_FAILURE() << FErrorText(FDb) << " in " << Sql;
        FFinalize(Statement);
        return Column;
    }

private:
    template <typename T>
    void Resolve(T& Function, const char* Name) {
        Function = reinterpret_cast<T>(::dlsym(FLib, Name));
        FResolved = FResolved && Function != nullptr;
    }
    void Close() {
        if (FDb != nullptr) FClose(FDb);
        FDb = nullptr;
    }

    void* FLib = nullptr;
    bool FResolved = true;
    sqlite3* FDb = nullptr;
    decltype(&sqlite3_open) FOpen = nullptr;
    decltype(&sqlite3_close) FClose = nullptr;
    decltype(&sqlite3_prepare_v2) FPrepare = nullptr;
    decltype(&sqlite3_step) FStep = nullptr;
    decltype(&sqlite3_column_text) FColumnText = nullptr;
    decltype(&sqlite3_finalize) FFinalize = nullptr;
    decltype(&sqlite3_errmsg) FErrorText = nullptr;
};

std::string SqlText(const std::optional<std::string>& S) { return S ? "'" + *S + "'" : "NULL"; }
std::string SqlNumber(const std::optional<std::int64_t>& N) { return N ? std::to_string(*N) : "NULL"; }

// What the disk table holds, in the form the SQLite queries below answer: every row by ID, then the
// keys of each secondary index in its order.
std::vector<std::string> DiskRows(TDiskCursor& C, const std::string& Index) {
    C.SetIndexName(Index);
    std::vector<std::string> Out;
    C.Rewind();
    while (C.Step()) {
        const std::string Name = C.Get("NAME").IsNull() ? "NULL" : C.Text("NAME");
        const std::string Score = C.Get("SCORE").IsNull() ? "NULL" : std::to_string(C.Int("SCORE"));
        if (Index == "PK")
            Out.push_back(std::to_string(C.Int("ID")) + "|" + Name + "|" + Score + "|" + C.ReadBlob("NOTE"));
        else
            Out.push_back(Index == "BYNAME" ? Name : Score);
        C.Table().ReleaseRecordBuffer(C.CurrentRecord);
    }
    C.SetIndexName("");
    return Out;
}

TEST_F(KVRDiskTables, ASeededScriptEndsWithTheRowsAndOrdersSqliteHas) {
    for (const bool MultiUser : {false, true}) {
        SCOPED_TRACE(MultiUser ? "multi-user" : "single-user");
        TSqliteReference Sql;
        if (!Sql.Ready()) GTEST_SKIP() << "libsqlite3 could not be loaded";
        Sql.Run("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score INTEGER, note TEXT)");
        disktest::CreateDatabase(File);
        const TPeople P;
        TModel M;
        std::mt19937 Random(MultiUser ? 20240612 : 20240611);
        const auto Pick = [&Random](std::uint32_t N) { return std::uint32_t(Random() % N); };
        {
            TDiskWorld W(File, false, MultiUser);
            TDiskCursor& C = W.Create("PEOPLE", P.Fields, P.Indexes);
            std::int64_t NextID = 1;
            for (int Op = 0; Op < 400; ++Op) {
                // Per record, then one transaction, then one batch.
                if (Op == 150) W.Session.StartTransaction();
                if (Op == 300) {
                    W.Session.Commit(true);
                    C.Table().BeginBatch(C);
                }
                const std::uint32_t Kind = M.Rows.empty() ? 0 : Pick(100);
                TRow Row;
                if (Kind < 50) {
                    NextID += 1 + Pick(3);
                    Row.ID = NextID;
                } else {
                    Row.ID = std::next(M.Rows.begin(), std::ptrdiff_t(Pick(std::uint32_t(M.Rows.size()))))->first;
                }
                if (Kind >= 80) {
                    Delete(C, M, Row.ID);
                    Sql.Run("DELETE FROM t WHERE id = " + std::to_string(Row.ID));
                    continue;
                }
                if (Pick(100) >= 15) Row.Name = std::string(1 + Pick(5), char('a' + Pick(5))) + char('a' + Pick(26));
                if (Pick(100) >= 15) Row.Score = std::int64_t(Pick(21)) - 10;
                const std::uint32_t NoteKind = Pick(10);
                Row.Note = NoteKind < 3 ? "" : Bytes(NoteKind < 9 ? 1 + Pick(400) : 4100 + Pick(8000), Random());
                const std::string Values = SqlText(Row.Name) + ", " + SqlNumber(Row.Score) + ", " +
                                           SqlText(Row.Note.empty() ? std::nullopt
                                                                    : std::optional<std::string>(Row.Note));
                if (Kind < 50) {
                    Insert(C, M, Row);
                    Sql.Run("INSERT INTO t VALUES (" + std::to_string(Row.ID) + ", " + Values + ")");
                } else {
                    Update(C, M, Row);
                    Sql.Run("UPDATE t SET (name, score, note) = (" + Values + ") WHERE id = " +
                            std::to_string(Row.ID));
                }
            }
            C.Table().EndBatch(C);
        }
        TDiskWorld W(File, false, MultiUser);
        TDiskCursor& C = W.Open("PEOPLE");
        ExpectRows(C, M);
        EXPECT_GT(M.Rows.size(), 40u);
        EXPECT_EQ(DiskRows(C, "PK"),
                  Sql.Run("SELECT id || '|' || ifnull(name, 'NULL') || '|' || ifnull(score, 'NULL') || '|' || "
                          "ifnull(note, '') FROM t ORDER BY id"));
        // SQLite puts NULL first going up and last going down, as the indexes do.
        EXPECT_EQ(DiskRows(C, "BYNAME"), Sql.Run("SELECT ifnull(name, 'NULL') FROM t ORDER BY name"));
        EXPECT_EQ(DiskRows(C, "BYSCORE"), Sql.Run("SELECT ifnull(score, 'NULL') FROM t ORDER BY score DESC"));
        EXPECT_EQ(std::to_string(C.Table().GetRecordCount(C)), Sql.Run("SELECT count(*) FROM t").at(0));
    }
}

// ---- the codes --------------------------------------------------------------------------------------------------

TEST_F(KVRDiskTables, CodesOfTheTableOperations) {
    for (const bool MultiUser : {false, true}) {
        SCOPED_TRACE(MultiUser ? "multi-user" : "single-user");
        disktest::CreateDatabase(File);
        TDiskWorld W(File, false, MultiUser);
        const std::int64_t NoTable = PagesInUse(W);
        const TPeople P;
        TModel M;
        EXPECT_EQ(CodeOf([&] { W.Create("NOFIELDS", TKVRFieldDefs()); }), errDiskCreateNoFields);
        TDiskCursor& C = W.Create("PEOPLE", P.Fields, P.Indexes);
        Insert(C, M, Person(1, "kept", 1, 9000, 100));
        EXPECT_EQ(TableNames(W), std::vector<std::string>{"PEOPLE"});

        // An exclusive cursor beside a cursor of the process that did not ask for it; it is not left with the table.
        auto Exclusive = std::make_unique<TDiskCursor>("PEOPLE", &W.Session);
        Exclusive->Exclusive = 1;
        EXPECT_EQ(CodeOf([&] { Exclusive->Open(*W.Database); }), errDiskOpenExclusiveCursors);
        EXPECT_EQ(C.Table().GetCursors().size(), 1u);
        EXPECT_FALSE(Exclusive->IsOpen());

        {
            // Dropping, renaming and emptying need the table to themselves.
            TClosedCursor Other(W, "PEOPLE");
            EXPECT_EQ(CodeOf([&] { Other.Table.DeleteTable(&Other.Cursor, false); }), errDeleteTableOpen);
            EXPECT_EQ(CodeOf([&] { Other.Table.RenameTable("STAFF", &Other.Cursor); }), errRenameTableOpen);
            EXPECT_EQ(CodeOf([&] { Other.Table.EmptyTable(&Other.Cursor); }), errDiskOpenExclusiveCursors);
            EXPECT_EQ(Other.Table.GetCursors().size(), 1u);
        }
        ExpectRows(C, M);
        W.CloseAll();

        // Dropping and renaming give pages up that a rollback would need back.
        W.Session.StartTransaction();
        {
            TClosedCursor D(W, "PEOPLE");
            EXPECT_EQ(CodeOf([&] { D.Table.DeleteTable(&D.Cursor, false); }), errDiskTableInTransaction);
            EXPECT_EQ(CodeOf([&] { D.Table.RenameTable("STAFF", &D.Cursor); }), errDiskTableInTransaction);
            D.Table.FreeIfNoCursors();
        }
        W.Session.Rollback();
        EXPECT_EQ(TableNames(W), std::vector<std::string>{"PEOPLE"});
        ExpectRows(W.Open("PEOPLE"), M);
        W.CloseAll();

        {
            TClosedCursor R(W, "PEOPLE");
            R.Table.RenameTable("STAFF", &R.Cursor);
        }
        EXPECT_TRUE(W.Database->GetTables().empty()) << "the renamed table's object is gone";
        EXPECT_EQ(TableNames(W), std::vector<std::string>{"STAFF"});
        EXPECT_EQ(TRawFile(File).TableList().at(0).Name, "STAFF");
        EXPECT_EQ(CodeOf([&] { W.Open("PEOPLE"); }), errTableListNoTableFiles);
        ExpectRows(W.Open("STAFF"), M);
        W.CloseAll();

        {
            // In a shared file the drop's own exclusive lock is given back before the locks file goes.
            TClosedCursor D(W, "STAFF");
            std::string Message;
            EXPECT_EQ(CodeOf([&] { D.Table.DeleteTable(&D.Cursor, false); }, &Message), 0) << Message;
        }
        EXPECT_TRUE(W.Database->GetTables().empty());
        EXPECT_TRUE(TableNames(W).empty());
        EXPECT_TRUE(TRawFile(File).TableList().empty());
        EXPECT_EQ(PagesInUse(W), NoTable) << "every page of the table is free again";
        EXPECT_EQ(CodeOf([&] { W.Open("STAFF"); }), errTableListNoTableFiles);
        W.Create("STAFF", P.Fields, P.Indexes);
    }
}

}  // namespace
