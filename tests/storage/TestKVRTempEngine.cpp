// The temporary database "TEMP": rows past their RAM limit in the row spill file and index pages past theirs in
// the page file (both checked against the files' bytes read through their descriptors, apart from the engine's
// reader), the index trees walked page by page from the store, BLOB values in the side stream, a table that
// keeps everything in RAM when its creating cursor forbids temporary files, and spill writes that fail leaving
// the table exactly as it was. The reference for rows and index order is a model of the inserted rows.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBTreeRecordIndex.h"
#include "platform/Files.h"
#include "platform/TempFiles.h"
#include "tests/storage/BTreeTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/MemTempTestSupport.h"

namespace {

using namespace memtemptest;
using disktest::CodeOf;
using TBytes = std::vector<std::uint8_t>;
using TRows = TKVRTemporaryRecordManager;

constexpr std::int32_t Sid = 0;  // every session of TEMP works as session 0
constexpr std::int32_t Block = TRows::DefaultBlockRecords;
constexpr std::int32_t PageSize = TKVRTemporaryPageManager::StorePageSize;

TKVRTemporaryTableData& TempOf(TTableCursor& C) { return static_cast<TKVRTemporaryTableData&>(C.Table()); }

// The memory record size a table of these fields has.
std::int32_t RecordSizeOf(TKVRFieldDefs& F) {
    F.RecalculateOffsets();
    return F.GetMemoryRecordSize();
}

// The free-memory figure that makes the RAM limit of a table of RecordSize bytes exactly Rows rows (its page
// limit is then Rows x RecordSize div 4096 pages).
std::int64_t FreeFor(std::int32_t RecordSize, std::int64_t Rows) { return Rows * RecordSize * 10; }

std::uint64_t LE(const std::uint8_t* P, int Size) {
    std::uint64_t V = 0;
    for (int I = Size - 1; I >= 0; --I) V = (V << 8) | P[I];
    return V;
}

// ---- spill files read through their descriptors -------------------------------------------------------------

std::int64_t FileSize(const TKVRFileStream& File) {
    struct stat St;
    EXPECT_EQ(::fstat(File.Handle(), &St), 0);
    return St.st_size;
}

// Count bytes at Offset, fewer at the end of the file.
TBytes FileBytes(const TKVRFileStream& File, std::int64_t Offset, std::size_t Count) {
    TBytes B(Count);
    const ssize_t N = ::pread(File.Handle(), B.data(), Count, Offset);
    B.resize(N > 0 ? std::size_t(N) : 0);
    return B;
}

// Every row of Stored (by insertion number) that has gone to the row spill file: the file holds exactly the
// written rows, row k at (k - RAMLimit) x RecordSize; the rows still waiting in the write buffer are not in it.
void ExpectSpilledRows(const TRows& R, const std::vector<TBytes>& Stored, bool InMemoryOnly = false) {
    const auto Count = std::int64_t(Stored.size());
    if (Count <= R.RAMLimit() || InMemoryOnly) {
        EXPECT_FALSE(R.HasSpillFile());
        return;
    }
    ASSERT_NE(R.SpillFile(), nullptr);
    const std::int64_t Written = Count - R.RAMLimit() - R.PendingRecords();
    EXPECT_EQ(FileSize(*R.SpillFile()), Written * R.RecordSize);
    for (std::int64_t K = R.RAMLimit(); K < R.RAMLimit() + Written; ++K)
        EXPECT_EQ(FileBytes(*R.SpillFile(), (K - R.RAMLimit()) * R.RecordSize, std::size_t(R.RecordSize)),
                  Stored[std::size_t(K)])
            << "row " << K << " in the spill file";
}

// Row Number's bytes as the table reads them back (through its cursor's record manager).
TBytes RowBytes(TTableCursor& C, std::int64_t Number) {
    if (!C.ReadRow(TRows::IDOf(Number))) return {};
    return TBytes(C.CurrentRecord, C.CurrentRecord + TempOf(C).Records().RecordSize);
}

// A fault of the k-th write of the platform file layer while it lives.
struct TWriteFault {
    explicit TWriteFault(std::int64_t At) {
        platform::TFaultPlan Plan;
        Plan.FailWriteAt = At;
        Plan.FailCount = 1;
        platform::SetFaultPlan(Plan);
    }
    disktest::FaultPlanGuard Guard;
};

// ---- a folder for temporary files, watched ----------------------------------------------------------------

// While it lives, temporary files are made in a folder of its own, which is watched for files created in it
// (spill files lose their names at once, so only their creation shows).
class TWatchedTempFolder {
public:
    TWatchedTempFolder() {
        char Dir[] = "/tmp/kvrtempXXXXXX";
        FDir = ::mkdtemp(Dir);
        FWatch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(FWatch, 0);
        EXPECT_GE(::inotify_add_watch(FWatch, FDir.c_str(), IN_CREATE), 0);
        platform::SetTempPathSource([Dir = FDir] { return Dir; });
    }
    ~TWatchedTempFolder() {
        platform::SetTempPathSource({});
        ::close(FWatch);
        ::rmdir(FDir.c_str());
    }
    TWatchedTempFolder(const TWatchedTempFolder&) = delete;
    TWatchedTempFolder& operator=(const TWatchedTempFolder&) = delete;

    // Files created in the folder since the last call.
    int Created() {
        alignas(inotify_event) char Buffer[4096];
        int Count = 0;
        for (;;) {
            const ssize_t N = ::read(FWatch, Buffer, sizeof Buffer);
            if (N <= 0) return Count;
            for (ssize_t At = 0; At < N;) {
                const auto* E = reinterpret_cast<const inotify_event*>(Buffer + At);
                Count += (E->mask & IN_CREATE) != 0;
                At += ssize_t(sizeof(inotify_event) + E->len);
            }
        }
    }

private:
    std::string FDir;
    int FWatch = -1;
};

// ---- the workload table and its model ----------------------------------------------------------------------

// Table W (ID INTEGER, K INTEGER, S STRING(60)[, B BLOB]) with indexes BYK (K), BYKD (K DESC) and BYS (S, whole
// values): ID numbers the rows, K is NULL about one row in ten, S a word of one to three letters of "abcd" (many
// equal keys, and 62-byte text keys, so that few rows make many pages).
struct TRow {
    std::int32_t ID = 0;
    std::optional<std::int32_t> K;
    std::string S;
    std::string Blob;  // empty: NULL
};

struct TIndexModel {
    const char* Name;
    bool Text;  // on S, else on K
    bool Desc;
};
const TIndexModel WorkIndexes[] = {{"BYK", false, false}, {"BYKD", false, true}, {"BYS", true, false}};

void WorkFields(TKVRFieldDefs& F, bool Blob) {
    AddField(F, "ID", dtInteger);
    AddField(F, "K", dtInteger);
    AddField(F, "S", dtString, 60);
    if (Blob) AddField(F, "B", dtBlob);
}

void WorkIndexDefs(TKVRIndexDefs& I) {
    AddIndex(I, "BYK", {"K"});
    AddIndex(I, "BYKD", {"K DESC"});
    AddIndex(I, "BYS", {"S"}, false, false, 64);
}

// A model key: NULL first, then by value; text by its bytes (the words are lower-case letters only).
struct TKey {
    bool Null = true;
    std::int64_t Int = 0;
    std::string Text;
};
int CompareKeys(const TKey& A, const TKey& B) {
    if (A.Null || B.Null) return int(B.Null) - int(A.Null);
    if (A.Int != B.Int) return A.Int < B.Int ? -1 : 1;
    const int C = A.Text.compare(B.Text);
    return C < 0 ? -1 : C > 0 ? 1 : 0;
}
TKey KeyOf(const TRow& Row, const TIndexModel& M) {
    if (M.Text) return {false, 0, Row.S};
    return Row.K ? TKey{false, *Row.K, {}} : TKey{};
}
// A stored key (see KVRBTreeKeys.h): the null byte, then the field's memory bytes (a little-endian i32, or the
// text up to its terminating zero).
TKey StoredKey(const std::uint8_t* P, const TIndexModel& M) {
    if (P[0] != 0) return {};
    if (!M.Text) return {false, std::int32_t(LE(P + 1, 4)), {}};
    return {false, 0, std::string(reinterpret_cast<const char*>(P + 1))};
}

// Insertion numbers in the order index M must keep: its key (reversed when descending), then the number.
std::vector<std::int64_t> ModelOrder(const std::vector<TRow>& Rows, const TIndexModel& M) {
    std::vector<std::int64_t> Order(Rows.size());
    std::iota(Order.begin(), Order.end(), 0);
    std::stable_sort(Order.begin(), Order.end(), [&](std::int64_t A, std::int64_t B) {
        const int C = CompareKeys(KeyOf(Rows[std::size_t(A)], M), KeyOf(Rows[std::size_t(B)], M));
        return (M.Desc ? -C : C) < 0;
    });
    return Order;
}

class TWorkload {
public:
    TWorkload(TWorld& W, bool Blob, bool NoTempFiles = false, std::uint32_t Seed = 1234) : FRng(Seed) {
        TKVRFieldDefs F;
        WorkFields(F, Blob);
        TKVRIndexDefs I;
        WorkIndexDefs(I);
        C = &W.Create(W.Temp, "W", F, I, TKVRConstraintDefs(), NoTempFiles);
        FBlob = Blob;
    }
    static std::int32_t RecordSize(bool Blob) {
        TKVRFieldDefs F;
        WorkFields(F, Blob);
        return RecordSizeOf(F);
    }

    TKVRTemporaryTableData& Table() const { return TempOf(*C); }
    TRows& Records() const { return Table().Records(); }

    TRow NextRow() {
        TRow Row;
        Row.ID = std::int32_t(Rows.size()) * 3 + 1;
        if (FRng() % 10 != 0) Row.K = std::int32_t(FRng() % 2001) - 1000;
        const std::size_t Letters = 1 + FRng() % 3;
        for (std::size_t L = 0; L < Letters; ++L) Row.S += char('a' + FRng() % 4);
        if (FBlob && FRng() % 3 == 0) {
            Row.Blob.resize(1 + FRng() % 300);
            for (char& Ch : Row.Blob) Ch = char(FRng());
        }
        return Row;
    }
    void Fill(const TRow& Row) {
        C->Clear();
        C->SetInt("ID", Row.ID);
        if (Row.K) C->SetInt("K", *Row.K);
        C->SetText("S", Row.S);
        if (!Row.Blob.empty()) C->WriteBlob("B", Row.Blob);
    }
    // Inserts Row; the model follows only when the table took it.
    bool Insert(const TRow& Row) {
        Fill(Row);
        Stored.emplace_back(C->CurrentRecord, C->CurrentRecord + Records().RecordSize);
        bool Done = false;
        try {
            Done = C->InsertRow();
        } catch (...) {
            Stored.pop_back();
            throw;
        }
        if (!Done) {
            Stored.pop_back();
            return false;
        }
        Rows.push_back(Row);
        return true;
    }
    void InsertMany(int Count) {
        for (int N = 0; N < Count; ++N) ASSERT_TRUE(Insert(NextRow()));
    }

    std::int32_t IndexID(const TIndexModel& M) const { return Table().IndexManager->IndexDefs.FindIndexDef(M.Name)->ObjectID; }

    // Every row by number against the model, and the spilled ones against the file's bytes.
    void ExpectRows() {
        EXPECT_EQ(Table().GetRecordCount(*C), std::int64_t(Rows.size()));
        for (std::size_t N = 0; N < Rows.size(); ++N) {
            const TRow& Row = Rows[N];
            ASSERT_TRUE(C->ReadRow(TRows::IDOf(std::int64_t(N)))) << "row " << N;
            EXPECT_EQ(C->Get("ID").GetAsLargeInt(), Row.ID) << "row " << N;
            EXPECT_EQ(C->Get("K").IsNull(), !Row.K) << "row " << N;
            if (Row.K) {
                EXPECT_EQ(C->Get("K").GetAsLargeInt(), *Row.K) << "row " << N;
            }
            EXPECT_EQ(C->Get("S").GetAsString(), Row.S) << "row " << N;
            if (FBlob) {
                EXPECT_EQ(C->ReadBlob("B"), Row.Blob) << "row " << N;
            }
        }
        ExpectSpilledRows(Records(), Stored, Table().InMemoryOnly());
    }
    // Every index walked both ways through the table, in the model's order.
    void ExpectIndexWalks() {
        for (const TIndexModel& M : WorkIndexes) {
            SCOPED_TRACE(M.Name);
            const std::vector<std::int64_t> Order = ModelOrder(Rows, M);
            C->IndexID = IndexID(M);
            for (const bool Forward : {true, false}) {
                std::vector<std::int64_t> Walked;
                for (const TKVRRecordID& ID : C->Walk(Forward)) Walked.push_back(TRows::NumberOf(ID));
                EXPECT_EQ(Walked, Order) << (Forward ? "forward" : "backward");
            }
        }
        C->IndexID = -1;
    }

    TTableCursor* C = nullptr;
    std::vector<TRow> Rows;      // by insertion number
    std::vector<TBytes> Stored;  // the record bytes inserted, by insertion number

private:
    std::mt19937 FRng;
    bool FBlob = false;
};

// ---- index trees read page by page ------------------------------------------------------------------------

// The tree of one index as its pages say: the leaf entries (key, insertion number) along the next links, the
// pages reached and how many of them live in the page file.
struct TTree {
    std::vector<std::pair<TKey, std::int64_t>> Entries;
    std::string Problems;
    std::size_t Pages = 0;
    std::size_t FilePages = 0;
};

// Reads the tree of index M from the root down through the table's store (GetPage: a page of the page file is
// read from the file unless cached), copying every page into a fake store that btreetest::WalkTree then checks;
// each page of the page file is also compared with the file's bytes at (n - FirstFilePageNo) x 4096.
TTree ReadTree(TKVRTemporaryTableData& T, const TIndexModel& M) {
    TTree Tree;
    TKVRTemporaryPageManager& Store = *T.Pages();
    const auto& Index = static_cast<TKVRBTreeRecordIndex&>(
        T.IndexManager->GetIndexByID(T.IndexManager->IndexDefs.FindIndexDef(M.Name)->ObjectID));
    const std::int32_t Root = Index.GetIndexDef().RootPageNo;
    const TKVRFieldDef& Field = T.GetFieldDefs().GetFieldDef(T.GetFieldDefs().IndexOfName(M.Text ? "S" : "K"));
    const std::int32_t KeySize = Field.MemoryDataSize + 1;
    TFakePageStore Image(PageSize, 0);
    std::deque<std::int32_t> Queue = {Root};
    while (!Queue.empty() && Tree.Problems.empty()) {
        const std::int32_t No = Queue.front();
        Queue.pop_front();
        if (Image.Images.count(No)) {
            Tree.Problems += "page " + std::to_string(No) + " reached twice\n";
            break;
        }
        try {
            TKVRPage* Page = Store.GetPage(Sid, No, false, ptAny);
            Image.Images[No].assign(Page->GetBuffer(), Page->GetBuffer() + PageSize);
            Store.PutPage(Page);
        } catch (const EKVRException& E) {
            Tree.Problems += "page " + std::to_string(No) + ": " + E.what() + "\n";
            break;
        }
        if (Store.FirstFilePageNo() >= 0 && No >= Store.FirstFilePageNo()) {
            ++Tree.FilePages;
            if (!Store.SpillFile() ||
                FileBytes(*Store.SpillFile(), std::int64_t(No - Store.FirstFilePageNo()) * PageSize, PageSize) !=
                    Image.Images[No])
                Tree.Problems += "page " + std::to_string(No) + " differs from the page file's bytes\n";
        }
        const btreetest::TImagePage P = btreetest::ReadImage(Image, No, TKVRRecordID::StoredSize);
        if (!P.IsLeaf)
            for (std::size_t E = 0; E < P.Values.size(); ++E) Queue.push_back(P.Child(E));
    }
    if (!Tree.Problems.empty()) return Tree;
    const btreetest::TStoredCompare Compare = [&M](const std::uint8_t* A, const std::uint8_t* B) {
        const int C = CompareKeys(StoredKey(A, M), StoredKey(B, M));
        return M.Desc ? -C : C;
    };
    const btreetest::TTreeWalk Walk = btreetest::WalkTree(Image, Root, KeySize, TKVRRecordID::StoredSize, Compare);
    Tree.Problems = Walk.Report();
    if (Walk.Forward != Walk.Backward) Tree.Problems += "the leaves read differently along the previous links\n";
    Tree.Pages = Walk.Pages.size();
    for (const btreetest::TLeafEntry& E : Walk.Forward)
        Tree.Entries.emplace_back(StoredKey(E.Key.data(), M),
                                  std::int64_t(LE(E.Value.data(), 4)) | std::int64_t(LE(E.Value.data() + 4, 2)) << 32);
    return Tree;
}

// Every index tree sound and holding exactly the model's entries; the pages of the page file among them.
std::size_t ExpectTrees(TWorkload& X) {
    std::size_t FilePages = 0;
    for (const TIndexModel& M : WorkIndexes) {
        SCOPED_TRACE(M.Name);
        const TTree Tree = ReadTree(X.Table(), M);
        EXPECT_EQ(Tree.Problems, "");
        const std::vector<std::int64_t> Order = ModelOrder(X.Rows, M);
        EXPECT_EQ(Tree.Entries.size(), Order.size());
        for (std::size_t N = 0; N < Order.size() && N < Tree.Entries.size(); ++N) {
            const TKey Want = KeyOf(X.Rows[std::size_t(Order[N])], M);
            const bool Same = CompareKeys(Tree.Entries[N].first, Want) == 0 && Tree.Entries[N].second == Order[N];
            EXPECT_TRUE(Same) << "entry " << N << ": row " << Tree.Entries[N].second << ", want row " << Order[N];
            if (!Same) break;
        }
        auto& Index = static_cast<TKVRBTreeRecordIndex&>(X.Table().IndexManager->GetIndexByID(X.IndexID(M)));
        EXPECT_NO_THROW(Index.CheckIntegrity(Sid));
        FilePages += Tree.FilePages;
    }
    return FilePages;
}

// What a reader can see of a workload table: its rows by number, its index walks both ways and its trees.
struct TTableState {
    std::int64_t Count = 0;
    std::vector<TBytes> Rows;
    std::vector<std::vector<TKVRRecordID>> Walks;
    std::vector<std::vector<std::tuple<bool, std::int64_t, std::string, std::int64_t>>> Trees;  // leaf entries
    std::string Problems;
    bool operator==(const TTableState&) const = default;
};

TTableState Capture(TWorkload& X) {
    TTableState S;
    TTableCursor& C = *X.C;
    S.Count = X.Table().GetRecordCount(C);
    for (std::int64_t N = 0; N < S.Count; ++N) S.Rows.push_back(RowBytes(C, N));
    for (const TIndexModel& M : WorkIndexes) {
        C.IndexID = X.IndexID(M);
        S.Walks.push_back(C.Walk(true));
        S.Walks.push_back(C.Walk(false));
        const TTree Tree = ReadTree(X.Table(), M);
        S.Problems += Tree.Problems;
        S.Trees.emplace_back();
        for (const auto& [Key, Number] : Tree.Entries) S.Trees.back().emplace_back(Key.Null, Key.Int, Key.Text, Number);
    }
    C.IndexID = -1;
    return S;
}

// ---- 1. rows and their spill file ------------------------------------------------------------------------------

// Table R (ID INTEGER, TXT STRING(13)): every row's bytes tell it apart.
void RowFields(TKVRFieldDefs& F) {
    AddField(F, "ID", dtInteger);
    AddField(F, "TXT", dtString, 13);
}

// With the RAM limit forced to n, row n is the first in the spill file, at offset 0. After every insert every
// row so far reads back (the new one first, while it waits in the write buffer), the RAM count and the rows
// waiting follow the limit and the 10-row buffer, and the file holds exactly the written rows at
// (k - n) x RecordSize. Scans in storage order give insertion order both ways.
TEST(TempRows, SpillBoundaryAndWriteBuffer) {
    for (const std::int32_t Limit : {0, 1, 9, 10, 11, 37}) {
        SCOPED_TRACE("RAMLimit " + std::to_string(Limit));
        TWorld W;
        TKVRFieldDefs F;
        RowFields(F);
        const TFreeMemoryScope Free(FreeFor(RecordSizeOf(F), Limit));
        TTableCursor& C = W.Create(W.Temp, "R", F);
        TKVRTemporaryTableData& T = TempOf(C);
        TRows& R = T.Records();
        ASSERT_EQ(R.RAMLimit(), Limit);
        const std::int64_t Total = Limit + 2 * Block + 3;
        std::vector<TBytes> Stored;
        for (std::int64_t K = 0; K < Total; ++K) {
            SCOPED_TRACE("after row " + std::to_string(K));
            C.Clear();
            C.SetInt("ID", K * 7 + 3);
            C.SetText("TXT", "row" + std::to_string(K));
            Stored.emplace_back(C.CurrentRecord, C.CurrentRecord + R.RecordSize);
            ASSERT_TRUE(C.InsertRow());
            EXPECT_EQ(C.RecordID, (TKVRRecordID{std::int32_t(K), 0}));
            ASSERT_EQ(RowBytes(C, K), Stored.back()) << "the new row at once";
            EXPECT_EQ(R.RAMCount(), std::min<std::int64_t>(K + 1, Limit));
            EXPECT_EQ(R.PendingRecords(), K < Limit ? 0 : (K - Limit) % Block + 1);
            EXPECT_EQ(R.HasSpillFile(), K >= Limit);
            for (std::int64_t J = 0; J <= K; ++J) ASSERT_EQ(RowBytes(C, J), Stored[std::size_t(J)]) << "row " << J;
            ExpectSpilledRows(R, Stored);
        }
        EXPECT_EQ(T.GetRecordCount(C), Total);
        std::vector<TKVRRecordID> Insertion;
        for (std::int64_t K = 0; K < Total; ++K) Insertion.push_back(TRows::IDOf(K));
        EXPECT_EQ(C.Walk(true), Insertion);
        EXPECT_EQ(C.Walk(false), Insertion);
    }
}

// Record numbers are insertion numbers + 1, both ways, and the approximate number is exact.
TEST(TempRows, RecordNumbersAreInsertionNumbers) {
    TWorld W;
    TKVRFieldDefs F;
    RowFields(F);
    const TFreeMemoryScope Free(FreeFor(RecordSizeOf(F), 4));
    TTableCursor& C = W.Create(W.Temp, "R", F);
    TKVRTemporaryTableData& T = TempOf(C);
    constexpr std::int64_t Total = 30;
    for (std::int64_t K = 0; K < Total; ++K) {
        C.Clear();
        C.SetInt("ID", K);
        ASSERT_TRUE(C.InsertRow());
    }
    for (std::int64_t K = 0; K < Total; ++K) {
        ASSERT_TRUE(C.ReadRow(TRows::IDOf(K)));
        EXPECT_EQ(T.InternalGetRecNo(C), K + 1);
        EXPECT_EQ(T.Records().GetApproxRecNo(Sid, TRows::IDOf(K)), K + 1);
        C.RecordID = {-5, 9};
        T.InternalSetRecNo(C, K + 1);
        EXPECT_EQ(C.RecordID, TRows::IDOf(K)) << "record number " << K + 1;
        EXPECT_EQ(T.RecordIDToNumber(TRows::IDOf(K)), K);
    }
    EXPECT_EQ(T.Records().GetApproxRecNo(Sid, TRows::IDOf(Total)), -1);
}

// A record ID is the 48-bit insertion number: the i32 part its low 32 bits, the u16 part the next 16; IDs
// compare as unsigned 48-bit numbers, where a signed or part-by-part order would go wrong at 2^31 and 2^32.
TEST(TempRows, RecordIDsAre48BitNumbers) {
    struct TCase {
        std::int64_t Number;
        std::int32_t PageNo;
        std::uint16_t SlotNo;
    };
    const TCase Layouts[] = {{0, 0, 0},
                             {1, 1, 0},
                             {0x7FFFFFFF, 0x7FFFFFFF, 0},
                             {0x80000000, INT32_MIN, 0},
                             {0xFFFFFFFF, -1, 0},
                             {0x100000000, 0, 1},
                             {0x123456789AB, 0x456789AB, 0x123},
                             {0xFFFFFFFFFFFF, -1, 0xFFFF}};
    for (const TCase& Case : Layouts) {
        const TKVRRecordID ID = TRows::IDOf(Case.Number);
        EXPECT_EQ(ID.PageNo, Case.PageNo) << Case.Number;
        EXPECT_EQ(ID.SlotNo, Case.SlotNo) << Case.Number;
        EXPECT_EQ(TRows::NumberOf(ID), Case.Number);
    }
    TWorld W;
    TKVRFieldDefs F;
    RowFields(F);
    TTableCursor& C = W.Create(W.Temp, "R", F);
    TRows& R = TempOf(C).Records();
    struct TOrder {
        std::int64_t A, B;
        int Expected;
    };
    const TOrder Orders[] = {{0, 1, -1},
                             {7, 7, 0},
                             {0x7FFFFFFF, 0x80000000, -1},
                             {0xFFFFFFFF, 0x100000000, -1},
                             {0x100000000 + 5, 6, 1},
                             {0x800000000000, 0x7FFFFFFFFFFF, 1},
                             {0xFFFFFFFFFFFF, 0, 1},
                             {0xFFFFFFFFFFFF, 0xFFFFFFFFFFFF, 0}};
    for (const TOrder& O : Orders) {
        EXPECT_EQ(R.CompareRecordIDs(TRows::IDOf(O.A), TRows::IDOf(O.B)), O.Expected) << O.A << " vs " << O.B;
        EXPECT_EQ(R.CompareRecordIDs(TRows::IDOf(O.B), TRows::IDOf(O.A)), -O.Expected) << O.B << " vs " << O.A;
    }
}

// ---- 2. the insert-only workload with both spills --------------------------------------------------------------

// A few thousand seeded rows under a limit of 150 rows and two pages, with a page cache of two pages (so the
// trees are read back from the page file) and no changed page kept in memory once idle (it waits in the
// session's spill stream): every row by number, every index both ways, every tree sound and equal to the model,
// and the page file's bytes those of the pages.
TEST(TempWorkload, RowsAndIndexPagesSpill) {
    TWorld W;
    const std::int32_t Size = TWorkload::RecordSize(false);
    const TFreeMemoryScope Free(FreeFor(Size, 150));
    TWorkload X(W, false);
    TKVRTemporaryPageManager& Pages = *X.Table().Pages();
    ASSERT_EQ(X.Records().RAMLimit(), 150);
    ASSERT_EQ(Pages.RAMPageLimit(), 150 * Size / PageSize);
    Pages.SetMaxCachedPages(2);
    Pages.SetMaxResidentChanges(0);
    X.InsertMany(3000);
    EXPECT_TRUE(X.Records().HasSpillFile());
    EXPECT_TRUE(Pages.HasSpillFile());
    EXPECT_EQ(Pages.FirstFilePageNo(), Pages.RAMPageLimit()) << "the first page past the RAM pages";
    X.ExpectRows();
    X.ExpectIndexWalks();
    EXPECT_GT(ExpectTrees(X), 30u) << "most pages in the page file";
}

// ---- 3. NoTempFiles -------------------------------------------------------------------------------------------

// With the same tiny limits, a table whose creating cursor forbids temporary files keeps its rows, index pages
// and BLOB values in RAM and creates no file in the temporary folder; without the flag all three spill there.
TEST(TempNoTempFiles, EverythingStaysInRAM) {
    for (const bool NoTempFiles : {true, false}) {
        SCOPED_TRACE(NoTempFiles ? "NoTempFiles" : "temporary files allowed");
        TWatchedTempFolder Folder;
        TWorld W;
        const TFreeMemoryScope Free(FreeFor(TWorkload::RecordSize(true), 100));
        TWorkload X(W, true, NoTempFiles);
        auto& Side = dynamic_cast<TKVRTemporaryStream&>(*X.Table().BlobStream());
        Side.SpillLimit = 4096;
        X.Table().Pages()->SetMaxResidentChanges(0);
        X.InsertMany(1500);
        // A value past the default limit of a temporary stream (the BLOB's own streams stay in RAM too).
        TRow Big = X.NextRow();
        Big.Blob = std::string(TKVRTemporaryStream::DefaultSpillLimit + 1000, 'b');
        ASSERT_TRUE(X.Insert(Big));
        ASSERT_GT(X.Records().RecordCount, X.Records().RAMLimit());
        ASSERT_GT(X.Table().Pages()->NextPageNo(), X.Table().Pages()->RAMPageLimit() + 10);
        ASSERT_GT(Side.GetSize(), Side.SpillLimit);
        X.ExpectRows();
        X.ExpectIndexWalks();
        ExpectTrees(X);
        EXPECT_EQ(X.Records().HasSpillFile(), !NoTempFiles);
        EXPECT_EQ(X.Table().Pages()->HasSpillFile(), !NoTempFiles);
        EXPECT_EQ(Side.InMemory(), NoTempFiles);
        if (NoTempFiles) {
            EXPECT_EQ(X.Records().RAMCount(), X.Records().RecordCount);
            EXPECT_EQ(X.Table().Pages()->FirstFilePageNo(), -1);
            EXPECT_EQ(Folder.Created(), 0);
        } else {
            EXPECT_GE(Folder.Created(), 3) << "the row file, the page file and the side stream's file";
        }
    }
}

// ---- 4. BLOB values and the side stream ----------------------------------------------------------------------

// Table B (ID INTEGER, A BLOB, M MEMO, Z BLOB): A and M stored plain, Z compressed by zlib in 4096-byte blocks.
constexpr std::int32_t ZBlockSize = 4096;
void BlobFields(TKVRFieldDefs& F) {
    AddField(F, "ID", dtInteger);
    AddField(F, "A", dtBlob);
    AddField(F, "M", dtMemo);
    TKVRFieldDef& Z = AddField(F, "Z", dtBlob);
    Z.BlobCompressionAlgorithm = cmpZLIB;
    Z.BlobCompressionMode = 6;
    Z.BlobBlockSize = ZBlockSize;
}

// A TEMP table of BlobFields with its cursor.
struct TBlobTable {
    TWorld W;
    TTableCursor& C = Create(W.Temp);
    TKVRTemporaryTableData& T = TempOf(C);

    TTableCursor& Create(TKVRDatabaseData& Db) {
        TKVRFieldDefs F;
        BlobFields(F);
        return W.Create(Db, "B", F);
    }
};

// The plain value of the side stream's entry at Offset, decoded by the format alone: its header, then for a
// plain field the bytes themselves, for a compressed one a chain of block headers (CompressedSize i32,
// UncompressedSize i32, CRC-32 u32, NextOffset i64) each followed by a zlib stream, inflated by zlib. Problems
// go to Problem; End receives the offset after the entry.
std::string DecodeSideEntry(const TBytes& Side, std::uint64_t Offset, bool Compressed, std::uint64_t& End,
                            std::string& Problem) {
    if (Offset + 20 > Side.size()) {
        Problem = "header past the stream";
        return {};
    }
    const std::uint8_t* H = Side.data() + Offset;
    const auto BlockCount = std::int32_t(LE(H, 4));
    const std::uint64_t Plain = LE(H + 4, 8), Stored = LE(H + 12, 8);
    End = Offset + 20 + Stored;
    if (End > Side.size()) {
        Problem = "stored bytes past the stream";
        return {};
    }
    const std::uint8_t* P = H + 20;
    if (!Compressed) {
        if (BlockCount != 0 || Stored != Plain) Problem = "a plain value with blocks or a stored size of its own";
        return std::string(reinterpret_cast<const char*>(P), Stored);
    }
    std::string Value;
    for (std::int32_t B = 0; B < BlockCount && Problem.empty(); ++B) {
        const auto Packed = std::uint32_t(LE(P, 4)), Size = std::uint32_t(LE(P + 4, 4));
        if (LE(P + 12, 8) != Packed + 20u || P + 20 + Packed > Side.data() + End || Size > std::uint32_t(ZBlockSize)) {
            Problem = "block " + std::to_string(B) + " header";
            break;
        }
        std::string Block(Size, '\0');
        uLongf Out = Size;
        if (::uncompress(reinterpret_cast<Bytef*>(Block.data()), &Out, P + 20, Packed) != Z_OK || Out != Size)
            Problem = "block " + std::to_string(B) + " does not inflate";
        if (~std::uint32_t(::crc32(0xFFFFFFFFul, reinterpret_cast<const Bytef*>(Block.data()), Size)) != LE(P + 8, 4))
            Problem = "block " + std::to_string(B) + " CRC";
        Value += Block;
        P += 20 + Packed;
    }
    if (P != Side.data() + End) Problem += " the blocks do not end where the entry does";
    if (Value.size() != Plain) Problem += " UncompressedSize";
    return Value;
}

// A value of Size bytes: random (incompressible) or a repeated pattern.
std::string BlobValue(std::mt19937& Rng, std::size_t Size) {
    std::string V(Size, '\0');
    const bool Random = Rng() % 2 == 0;
    for (std::size_t I = 0; I < Size; ++I) V[I] = Random ? char(Rng()) : char('a' + I % 7);
    return V;
}

// The side stream's bytes, read through the stream at its start and put back where it stood.
TBytes SideBytes(TKVRStream& Side) {
    const std::int64_t Was = Side.GetPosition();
    TBytes B(std::size_t(Side.GetSize()));
    Side.SetPosition(0);
    if (!B.empty()) ReadBufferFromStream(B.data(), std::int32_t(B.size()), Side, 1);
    Side.SetPosition(Was);
    return B;
}

// Several BLOB fields per row, values of sizes from 1 byte to many blocks, read back in reverse order. Each
// field's slot holds the offset of its value in the side stream, whose bytes are the values back to back from
// offset 0, each decoding by the format alone (zlib inflating the compressed blocks) to the value written.
TEST(TempBlobs, SeveralPerRowReadBack) {
    TBlobTable X;
    TTableCursor& C = X.C;
    TKVRTemporaryTableData& T = X.T;
    std::mt19937 Rng(77);
    const std::size_t Sizes[] = {0, 1, 17, 4095, 4096, 4097, 70000};
    const char* const Names[] = {"A", "M", "Z"};
    std::vector<std::vector<std::string>> Values;
    for (int N = 0; N < 24; ++N) {
        C.Clear();
        C.SetInt("ID", N);
        Values.emplace_back();
        for (const char* Name : Names) {
            Values.back().push_back(BlobValue(Rng, Sizes[Rng() % std::size(Sizes)]));
            if (!Values.back().back().empty()) C.WriteBlob(Name, Values.back().back());
        }
        ASSERT_TRUE(C.InsertRow());
    }
    const TBytes Side = SideBytes(*T.BlobStream());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> Entries;  // (offset, end)
    for (int N = int(Values.size()) - 1; N >= 0; --N) {
        ASSERT_TRUE(C.ReadRow(TRows::IDOf(N)));
        for (std::size_t Field = 0; Field < std::size(Names); ++Field) {
            SCOPED_TRACE("row " + std::to_string(N) + " field " + Names[Field]);
            const std::string& Want = Values[std::size_t(N)][Field];
            EXPECT_EQ(C.ReadBlob(Names[Field]), Want);
            const std::int32_t No = C.FieldNo(Names[Field]);
            EXPECT_EQ(IsBitSet(No, C.CurrentRecord), Want.empty());
            if (Want.empty()) continue;
            const std::uint64_t Offset = LE(C.CurrentRecord + C.FieldDefs.GetFieldDef(No).MemoryOffset, 8);
            std::uint64_t End = 0;
            std::string Problem;
            EXPECT_TRUE(DecodeSideEntry(Side, Offset, Field == 2, End, Problem) == Want) << Problem;
            EXPECT_EQ(Problem, "");
            Entries.emplace_back(Offset, End);
        }
    }
    std::sort(Entries.begin(), Entries.end());
    std::uint64_t At = 0;
    for (const auto& [Offset, End] : Entries) {
        EXPECT_EQ(Offset, At) << "values back to back from offset 0";
        At = End;
    }
    EXPECT_EQ(At, Side.size());
}

// EmptyTable drops the rows and gives a fresh side stream; the next value goes to its offset 0 and reads back.
TEST(TempBlobs, EmptyTableGivesAFreshSideStream) {
    TBlobTable X;
    TTableCursor& C = X.C;
    TKVRTemporaryTableData& T = X.T;
    for (int N = 0; N < 5; ++N) {
        C.Clear();
        C.WriteBlob("A", std::string(100 + N, 'q'));
        ASSERT_TRUE(C.InsertRow());
    }
    ASSERT_GT(T.BlobStream()->GetSize(), 500);
    T.EmptyTable(&C);
    EXPECT_EQ(T.GetRecordCount(C), 0);
    ASSERT_NE(T.BlobStream(), nullptr);
    EXPECT_EQ(T.BlobStream()->GetSize(), 0);
    C.Clear();
    C.SetInt("ID", 9);
    C.WriteBlob("M", "after emptying");
    C.WriteBlob("Z", std::string(5000, 'z'));
    ASSERT_TRUE(C.InsertRow());
    EXPECT_EQ(C.RecordID, TRows::IDOf(0));
    ASSERT_TRUE(C.ReadRow(TRows::IDOf(0)));
    EXPECT_EQ(LE(C.CurrentRecord + C.FieldDefs.GetFieldDef(C.FieldNo("M")).MemoryOffset, 8), 0u);
    EXPECT_EQ(C.ReadBlob("M"), "after emptying");
    EXPECT_EQ(C.ReadBlob("Z"), std::string(5000, 'z'));
    EXPECT_EQ(C.ReadBlob("A"), "");
}

// ReadBlobData hands out the stored bytes and puts the side stream back where it stood; WriteBlobData appends
// a value and writes its offset into the record buffer it is given (not the cursor's), or NULL for no bytes.
TEST(TempBlobs, RawReadAndWrite) {
    TBlobTable X;
    TTableCursor& C = X.C;
    TKVRTemporaryTableData& T = X.T;
    TKVRStream& Side = *T.BlobStream();
    const std::string Value(3000, 'v');
    C.Clear();
    C.WriteBlob("A", "first");
    C.WriteBlob("Z", Value);
    ASSERT_TRUE(C.InsertRow());
    ASSERT_TRUE(C.ReadRow(TRows::IDOf(0)));
    const std::int32_t Z = C.FieldNo("Z");
    const std::int32_t Size = T.Records().RecordSize;

    Side.SetPosition(7);
    TKVRBlobDataHeader Header;
    std::uint8_t* Data = nullptr;
    T.ReadBlobData(C, Z, C.CurrentRecord, Header, Data);
    EXPECT_EQ(Side.GetPosition(), 7) << "the side stream back where it stood";
    ASSERT_NE(Data, nullptr);
    EXPECT_EQ(Header.UncompressedSize, std::int64_t(Value.size()));
    const std::uint64_t Offset = LE(C.CurrentRecord + C.FieldDefs.GetFieldDef(Z).MemoryOffset, 8);
    const TBytes Bytes = SideBytes(Side);
    EXPECT_EQ(std::uint64_t(Header.StoredDataSize), LE(Bytes.data() + Offset + 12, 8));
    EXPECT_TRUE(std::equal(Data, Data + Header.StoredDataSize, Bytes.begin() + std::ptrdiff_t(Offset + 20)));

    const TBytes Cursor(C.CurrentRecord, C.CurrentRecord + Size);
    TBytes Other(std::size_t(Size), 0);
    SetBitInBuffer(true, Z, Other.data());
    const std::int64_t End = Side.GetSize();
    T.WriteBlobData(C, Z, Other.data(), Header, Data);
    EXPECT_EQ(TBytes(C.CurrentRecord, C.CurrentRecord + Size), Cursor) << "the cursor's record untouched";
    EXPECT_EQ(LE(Other.data() + C.FieldDefs.GetFieldDef(Z).MemoryOffset, 8), std::uint64_t(End));
    EXPECT_FALSE(IsBitSet(Z, Other.data()));
    T.FreeBlobData(C, Z, C.CurrentRecord, Header, Data);
    EXPECT_EQ(Data, nullptr);
    std::memcpy(C.CurrentRecord, Other.data(), std::size_t(Size));
    ASSERT_TRUE(C.InsertRow());
    ASSERT_TRUE(C.ReadRow(TRows::IDOf(1)));
    EXPECT_EQ(C.ReadBlob("Z"), Value);

    // No stored bytes is NULL; a field that is not a BLOB is refused before anything is written.
    T.WriteBlobData(C, Z, Other.data(), TKVRBlobDataHeader(), nullptr);
    EXPECT_TRUE(IsBitSet(Z, Other.data()));
    EXPECT_EQ(LE(Other.data() + C.FieldDefs.GetFieldDef(Z).MemoryOffset, 8), 0u);
    const std::int64_t Before = Side.GetSize();
    TKVRBlobDataHeader One{1, 1, 1};
    const std::uint8_t Byte = 1;
    EXPECT_EQ(CodeOf([&] { T.WriteBlobData(C, C.FieldNo("ID"), Other.data(), One, &Byte); }), errTempNotBlobField);
    EXPECT_EQ(CodeOf([&] { T.ReadBlobData(C, C.FieldNo("ID"), Other.data(), Header, Data); }), errTempNotBlobField);
    EXPECT_EQ(Side.GetSize(), Before);
}

// A value copied raw (ReadBlobData, WriteBlobData) from a TEMP table into a MEMORY table, and back, reads back
// equal.
TEST(TempBlobs, RawCopyBetweenTempAndMemory) {
    TBlobTable X;
    TTableCursor& Temp = X.C;
    TTableCursor& Memory = X.Create(X.W.Memory);
    struct TCase {
        TTableCursor* From;
        TTableCursor* To;
        const char* Name;
    };
    const TCase Cases[] = {{&Temp, &Memory, "TEMP to MEMORY"}, {&Memory, &Temp, "MEMORY to TEMP"}};
    std::mt19937 Rng(5);
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        for (const std::size_t Size : {std::size_t(1), std::size_t(900), std::size_t(70000)}) {
            const std::string Value = BlobValue(Rng, Size);
            Case.From->Clear();
            Case.From->WriteBlob("M", Value);
            ASSERT_TRUE(Case.From->InsertRow());
            const TKVRRecordID FromID = Case.From->RecordID;
            ASSERT_TRUE(Case.From->ReadRow(FromID));
            const std::int32_t No = Case.From->FieldNo("M");
            TKVRBlobDataHeader Header;
            std::uint8_t* Data = nullptr;
            Case.From->Table().ReadBlobData(*Case.From, No, Case.From->CurrentRecord, Header, Data);
            Case.To->Clear();
            Case.To->Table().WriteBlobData(*Case.To, No, Case.To->CurrentRecord, Header, Data);
            Case.From->Table().FreeBlobData(*Case.From, No, Case.From->CurrentRecord, Header, Data);
            ASSERT_TRUE(Case.To->InsertRow());
            const TKVRRecordID ToID = Case.To->RecordID;
            ASSERT_TRUE(Case.To->ReadRow(ToID));
            EXPECT_EQ(Case.To->ReadBlob("M"), Value) << Size << " bytes";
        }
    }
}

// The side stream moves into a file once it passes its SpillLimit; values from before and after read back. A
// write to that file that fails raises the writer's code (10145 for a stream's value, 10508 for raw bytes),
// leaves the stream as long as it was and the record as it was, and the next value goes where it would have.
TEST(TempBlobs, SideStreamSpillsPastItsLimit) {
    TBlobTable X;
    TTableCursor& C = X.C;
    TKVRTemporaryTableData& T = X.T;
    auto& Side = dynamic_cast<TKVRTemporaryStream&>(*T.BlobStream());
    Side.SpillLimit = 2000;
    std::mt19937 Rng(3);
    std::vector<std::string> Values;
    for (int N = 0; N < 12; ++N) {
        Values.push_back(std::string(1, char('0' + N)) + BlobValue(Rng, 400));
        C.Clear();
        C.WriteBlob("A", Values.back());
        ASSERT_TRUE(C.InsertRow());
        if (N == 0) {
            EXPECT_TRUE(Side.InMemory());
        }
    }
    EXPECT_FALSE(Side.InMemory());
    ASSERT_NE(Side.FileStream(), nullptr);
    EXPECT_EQ(FileSize(*Side.FileStream()), Side.GetSize());

    const std::int32_t A = C.FieldNo("A");
    const std::int64_t End = Side.GetSize();
    C.Clear();
    const TBytes Cleared(C.CurrentRecord, C.CurrentRecord + T.Records().RecordSize);
    const TKVRBlobDataHeader Raw{0, 3, 3};
    {
        const TWriteFault Fault(1);
        EXPECT_EQ(CodeOf([&] { C.WriteBlob("A", "lost"); }), errTempWriteBlobWrite);
    }
    {
        const TWriteFault Fault(1);
        EXPECT_EQ(CodeOf([&] { T.WriteBlobData(C, A, C.CurrentRecord, Raw, reinterpret_cast<const std::uint8_t*>("raw")); }),
                  errTempWriteBlobDataWrite);
    }
    EXPECT_EQ(Side.GetSize(), End);
    EXPECT_EQ(FileSize(*Side.FileStream()), End);
    EXPECT_EQ(TBytes(C.CurrentRecord, C.CurrentRecord + T.Records().RecordSize), Cleared);
    Values.push_back("after the failures");
    C.WriteBlob("A", Values.back());
    EXPECT_EQ(LE(C.CurrentRecord + C.FieldDefs.GetFieldDef(A).MemoryOffset, 8), std::uint64_t(End));
    ASSERT_TRUE(C.InsertRow());
    for (std::size_t N = 0; N < Values.size(); ++N) {
        ASSERT_TRUE(C.ReadRow(TRows::IDOf(std::int64_t(N))));
        EXPECT_EQ(C.ReadBlob("A"), Values[N]) << "row " << N;
    }
}

// A slot whose offset does not lead to a whole value within the side stream is refused with the reader's
// code (10142 opening a stream, 10510 reading raw), never sized from; the side stream stays where it stood. The
// same in memory and in the side stream's file.
TEST(TempBlobs, CraftedOffsetsAreRefused) {
    for (const bool Spilled : {false, true}) {
        SCOPED_TRACE(Spilled ? "side stream in its file" : "side stream in memory");
        TBlobTable X;
        TTableCursor& C = X.C;
        TKVRTemporaryTableData& T = X.T;
        auto& Side = dynamic_cast<TKVRTemporaryStream&>(*T.BlobStream());
        if (Spilled) Side.SpillLimit = 100;
        C.Clear();
        C.WriteBlob("A", std::string(300, 'a'));
        ASSERT_TRUE(C.InsertRow());
        ASSERT_EQ(Side.InMemory(), !Spilled);
        // Headers at the end of the stream whose stored size runs far past it, is negative, or one byte past it.
        const auto Append = [&Side](std::int64_t Stored) {
            const std::int64_t At = Side.GetSize();
            std::uint8_t H[24] = {};
            TKVRBlobDataHeader{1, 4, Stored}.Store(H);
            Side.SetPosition(At);
            WriteBufferToStream(H, 24, Side, 1);
            return At;
        };
        const std::int64_t Huge = Append(std::int64_t(1) << 40);
        const std::int64_t Negative = Append(-5);
        const std::int64_t OnePast = Append(5);
        const struct {
            const char* Name;
            std::int64_t Offset;
        } Cases[] = {{"at the end", Side.GetSize()},
                     {"header past the end", Side.GetSize() - 10},
                     {"far past the end", std::int64_t(1) << 40},
                     {"negative", -1},
                     {"lowest", INT64_MIN},
                     {"stored size 2^40", Huge},
                     {"stored size -5", Negative},
                     {"stored size one byte past the end", OnePast}};
        const std::int32_t A = C.FieldNo("A");
        for (const auto& Case : Cases) {
            SCOPED_TRACE(Case.Name);
            ASSERT_TRUE(C.ReadRow(TRows::IDOf(0)));
            StoreLE64(C.CurrentRecord + C.FieldDefs.GetFieldDef(A).MemoryOffset, std::uint64_t(Case.Offset));
            EXPECT_EQ(CodeOf([&] { C.ReadBlob("A"); }), errTempOpenBlobRead);
            Side.SetPosition(3);
            TKVRBlobDataHeader Header;
            std::uint8_t* Data = nullptr;
            EXPECT_EQ(CodeOf([&] { T.ReadBlobData(C, A, C.CurrentRecord, Header, Data); }), errTempReadBlobDataRead);
            EXPECT_EQ(Data, nullptr);
            EXPECT_EQ(Side.GetPosition(), 3);
        }
        ASSERT_TRUE(C.ReadRow(TRows::IDOf(0)));
        EXPECT_EQ(C.ReadBlob("A"), std::string(300, 'a')) << "the stored value is still there";
    }
}

// ---- 5. what TEMP tables refuse or leave alone ------------------------------------------------------------------

// Update and Delete answer False and change nothing, also for a spilled row.
TEST(TempTable, UpdateAndDeleteAnswerFalse) {
    TWorld W;
    const TFreeMemoryScope Free(FreeFor(TWorkload::RecordSize(false), 20));
    TWorkload X(W, false);
    X.InsertMany(60);
    const TTableState Before = Capture(X);
    for (const std::int64_t N : {0, 19, 20, 45, 59}) {
        ASSERT_TRUE(X.C->ReadRow(TRows::IDOf(N)));
        X.C->SetInt("K", 5555);
        X.C->SetText("S", "dddd");
        EXPECT_FALSE(X.C->PostRow()) << N;
        EXPECT_FALSE(X.Records().UpdateRecord(Sid, X.C->CurrentRecord, TRows::IDOf(N))) << N;
        EXPECT_FALSE(X.C->DeleteRow(TRows::IDOf(N))) << N;
        EXPECT_FALSE(X.Records().DeleteRecord(Sid, TRows::IDOf(N))) << N;
    }
    EXPECT_TRUE(Capture(X) == Before);
    X.ExpectRows();
}

// CreateTable without fields raises 10132, in DesignMode too.
TEST(TempTable, CreateTableWithoutFields) {
    for (const bool DesignMode : {false, true}) {
        TWorld W;
        TTableCursor Creator("E", &W.TempSession);
        Creator.DesignMode = DesignMode;
        TKVRTableData& Table = W.Temp.GetTableData(Creator);
        EXPECT_EQ(CodeOf([&] { Table.CreateTable(Creator, TKVRFieldDefs(), TKVRIndexDefs(), TKVRConstraintDefs()); }),
                  errTempNoFields)
            << "DesignMode " << DesignMode;
    }
}

// On an empty table (new, or emptied after its rows spilled) every move answers EOF, from everywhere, through
// the record manager and through the table in storage order.
TEST(TempTable, EmptyTableAnswersEOF) {
    for (const bool Emptied : {false, true}) {
        SCOPED_TRACE(Emptied ? "emptied" : "new");
        TWorld W;
        const TFreeMemoryScope Free(FreeFor(TWorkload::RecordSize(false), 5));
        TWorkload X(W, false);
        if (Emptied) {
            X.InsertMany(40);
            ASSERT_TRUE(X.Records().HasSpillFile());
            X.Table().EmptyTable(X.C);
            EXPECT_FALSE(X.Records().HasSpillFile());
        }
        enum TStart { AtBOF, AtEOF, OnFirst, OnTenth };
        for (const TKVRGetRecordMode Mode : {grmCurrent, grmNext, grmPrior}) {
            for (const TStart Start : {AtBOF, AtEOF, OnFirst, OnTenth}) {
                SCOPED_TRACE("mode " + std::to_string(Mode) + " start " + std::to_string(Start));
                TKVRNavigationRequest R;
                R.Mode = Mode;
                R.BOF = Start == AtBOF;
                R.EOF_ = Start == AtEOF;
                R.RecordID = TRows::IDOf(Start == OnTenth ? 9 : 0);
                R.RecordBuffer = X.C->CurrentRecord;
                X.Records().GetRecord(Sid, R);
                EXPECT_EQ(R.Result, grrEOF);
                EXPECT_EQ(R.EOF_, 1);
                EXPECT_EQ(R.BOF, 0);
                X.C->IndexID = -1;
                X.C->BOF = Start == AtBOF;
                X.C->EOF_ = Start == AtEOF;
                X.C->RecordID = TRows::IDOf(Start == OnTenth ? 9 : 0);
                EXPECT_EQ(X.Table().GetRecord(*X.C, Mode), grrEOF);
                EXPECT_EQ(X.C->EOF_, 1);
            }
        }
        EXPECT_TRUE(X.C->Walk(true).empty());
        EXPECT_TRUE(X.C->Walk(false).empty());
        // Filled again, the rows spill to a new file from its offset 0.
        X.Rows.clear();
        X.Stored.clear();
        X.InsertMany(30);
        X.ExpectRows();
        X.ExpectIndexWalks();
    }
}

// Rows inserted inside the session's transaction stay when the database rolls the session back, and so do the
// indexes; nothing waits in the page store for a commit.
TEST(TempTable, RollbackSessionLeavesRowsAndIndexes) {
    TWorld W;
    const TFreeMemoryScope Free(FreeFor(TWorkload::RecordSize(false), 50));
    TWorkload X(W, false);
    X.InsertMany(80);
    W.TempSession.StartTransaction();
    X.InsertMany(150);
    const TTableState Before = Capture(X);
    const TKVRSessionPageSet* Set = X.Table().Pages()->FindSession(Sid);
    EXPECT_TRUE(Set == nullptr || Set->Empty());
    W.Temp.RollbackSession(Sid);
    W.TempSession.Rollback();
    EXPECT_TRUE(Capture(X) == Before);
    X.InsertMany(20);
    X.ExpectRows();
    X.ExpectIndexWalks();
    ExpectTrees(X);
}

// ---- 6. spill writes that fail ------------------------------------------------------------------------------

// Runs Op with the k-th write of the platform file layer failing, for k = 1, 2, ... until Op goes through. Each
// failed run must raise FirstCode for k = 1 and 38510 (a page write) after it, and leave the table reading
// exactly as before it (and Unchanged true). Returns the failed runs, -1 when one broke the rule.
int FailEachWriteInTurn(TWorkload& X, const std::function<void()>& Op, std::int32_t FirstCode = errTempSpillPageWrite,
                        const std::function<bool()>& Unchanged = [] { return true; }) {
    const TTableState Before = Capture(X);
    EXPECT_EQ(Before.Problems, "");
    for (std::int64_t At = 1; At < 200; ++At) {
        std::int32_t Code;
        {
            const TWriteFault Fault(At);
            Code = CodeOf(Op);
        }
        if (Code == 0) return int(At - 1);
        EXPECT_EQ(Code, At == 1 ? FirstCode : errTempSpillPageWrite) << "write " << At;
        const bool Same = Capture(X) == Before && Unchanged();
        EXPECT_TRUE(Same) << "the table after the failed write " << At;
        if (!Same) return -1;
    }
    ADD_FAILURE() << "the operation never went through";
    return -1;
}

// An insert that finds the row buffer full writes it (the second block, at 10 x RecordSize), then its index
// pages (every page in the page file). Each write failing in turn: the buffer's write raises 10125 and its rows
// keep waiting, a page write raises 38510 after the buffer went to the file; either way the table reads as
// before. Then the buffer and the new row are where they belong.
TEST(TempFaults, RowBufferWriteFails) {
    TWorld W;
    const TFreeMemoryScope Free(FreeFor(TWorkload::RecordSize(false), 30));
    TWorkload X(W, false);
    ASSERT_EQ(X.Table().Pages()->RAMPageLimit(), 0);
    X.InsertMany(30 + 2 * Block);
    ASSERT_EQ(X.Records().PendingRecords(), Block);
    const std::int64_t FileBefore = FileSize(*X.Records().SpillFile());
    ASSERT_EQ(FileBefore, Block * X.Records().RecordSize);
    {
        const TWriteFault Fault(1);
        EXPECT_EQ(CodeOf([&] { X.Insert(X.NextRow()); }), errTempSpillWrite);
    }
    EXPECT_EQ(X.Records().PendingRecords(), Block) << "the rows keep waiting";
    EXPECT_EQ(FileSize(*X.Records().SpillFile()), FileBefore);
    const TRow Row = X.NextRow();
    EXPECT_GT(FailEachWriteInTurn(X, [&] { X.Insert(Row); }, errTempSpillWrite), 1);
    EXPECT_EQ(X.Records().PendingRecords(), 1);
    EXPECT_EQ(FileSize(*X.Records().SpillFile()), 2 * FileBefore);
    X.InsertMany(25);
    X.ExpectRows();
    X.ExpectIndexWalks();
    ExpectTrees(X);
}

// Each write of an insert's commit to the page file fails in turn (rows in RAM, so these are the only writes):
// the insert raises 38510 and the table reads exactly as before it, written pages included; with no write
// left to fail the insert goes through. The inserts share one text key, so that they fill one leaf until it
// splits, adding a page.
TEST(TempFaults, PageWriteAtCommitFails) {
    TWorld W;
    const TFreeMemoryScope Free(FreeFor(TWorkload::RecordSize(false), 300));
    TWorkload X(W, false);
    X.InsertMany(250);
    ASSERT_TRUE(X.Table().Pages()->HasSpillFile());
    ASSERT_FALSE(X.Records().HasSpillFile());
    int Inserts = 0;
    bool Split = false;
    for (; Inserts < 45 && !Split; ++Inserts) {
        SCOPED_TRACE("insert " + std::to_string(Inserts));
        TRow Row = X.NextRow();
        Row.S = "bcd";
        const std::int32_t PagesBefore = X.Table().Pages()->NextPageNo();
        ASSERT_GT(FailEachWriteInTurn(X, [&] { X.Insert(Row); }), 0) << "the commit writes to the page file";
        Split = X.Table().Pages()->NextPageNo() > PagesBefore;
    }
    EXPECT_TRUE(Split) << "an insert that added a page";
    ASSERT_FALSE(X.Records().HasSpillFile());
    X.InsertMany(30);
    X.ExpectRows();
    X.ExpectIndexWalks();
    ExpectTrees(X);
}

// Table operations whose commit writes index pages to the page file (every page there: the page limit is 0),
// each write failing in turn: the operation raises 38510 and the table reads exactly as before it, with the
// same index definitions; once no write is left to fail, the operation takes effect.
TEST(TempFaults, IndexOperationWriteFails) {
    enum TOp { AddIndexOp, EmptyTableOp };
    const TIndexModel Added = {"BYSD", true, true};
    for (const TOp Op : {AddIndexOp, EmptyTableOp}) {
        SCOPED_TRACE(Op == AddIndexOp ? "AddIndex" : "EmptyTable");
        TWorld W;
        const TFreeMemoryScope Free(FreeFor(TWorkload::RecordSize(false), 50));
        TWorkload X(W, false);
        ASSERT_EQ(X.Table().Pages()->RAMPageLimit(), 0);
        X.InsertMany(300);
        TKVRIndexDefs NewDefs;
        AddIndex(NewDefs, Added.Name, {"S DESC"}, false, false, 64);
        const auto Run = [&] {
            if (Op == AddIndexOp) X.Table().AddIndex(NewDefs.GetIndexDef(0), X.C);
            if (Op == EmptyTableOp) X.Table().EmptyTable(X.C);
        };
        const std::int32_t Indexes = X.Table().IndexManager->IndexDefs.GetCount();
        const int Failed = FailEachWriteInTurn(X, Run, errTempSpillPageWrite,
                                               [&] { return X.Table().IndexManager->IndexDefs.GetCount() == Indexes; });
        ASSERT_GT(Failed, 0) << "the operation writes to the page file";
        if (Op == AddIndexOp) {
            ASSERT_NE(X.Table().IndexManager->IndexDefs.FindIndexDef(Added.Name), nullptr);
            X.C->IndexID = X.Table().IndexManager->IndexDefs.FindIndexDef(Added.Name)->ObjectID;
            std::vector<std::int64_t> Walked;
            for (const TKVRRecordID& ID : X.C->Walk()) Walked.push_back(TRows::NumberOf(ID));
            EXPECT_EQ(Walked, ModelOrder(X.Rows, Added));
            X.C->IndexID = -1;
        }
        if (Op == EmptyTableOp) {
            EXPECT_EQ(X.Table().GetRecordCount(*X.C), 0);
            X.Rows.clear();
            X.Stored.clear();
        }
        X.InsertMany(40);
        X.ExpectRows();
        X.ExpectIndexWalks();
        ExpectTrees(X);
    }
}

// The file size limit of the process for a scope, with SIGXFSZ ignored so that passing it is an error (EFBIG).
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(std::int64_t Bytes) {
        ::getrlimit(RLIMIT_FSIZE, &FWas);
        FHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit L = FWas;
        L.rlim_cur = rlim_t(Bytes);
        FSet = ::setrlimit(RLIMIT_FSIZE, &L) == 0;
    }
    ~TFileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &FWas);
        std::signal(SIGXFSZ, FHandler);
    }
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;
    bool Set() const { return FSet; }

private:
    rlimit FWas{};
    void (*FHandler)(int) = SIG_DFL;
    bool FSet = false;
};

// The page file cannot grow (the process may not make files longer than it is): rows go in until the next page
// no longer fits the file, then rows sharing one text key until a leaf splits. That insert raises 38510 and
// leaves the table and the file as they were; once the file may grow, inserts work.
TEST(TempFaults, PageFileCannotGrow) {
    TWorld W;
    const TFreeMemoryScope Free(FreeFor(TWorkload::RecordSize(false), 600));
    TWorkload X(W, false);
    TKVRTemporaryPageManager& Pages = *X.Table().Pages();
    const auto Full = [&] {
        return Pages.HasSpillFile() &&
               std::int64_t(Pages.NextPageNo() - Pages.FirstFilePageNo() + 1) * PageSize > FileSize(*Pages.SpillFile());
    };
    while (!Full() && X.Rows.size() < 500) ASSERT_TRUE(X.Insert(X.NextRow()));
    ASSERT_TRUE(Full());
    const TKVRFileStream& File = *Pages.SpillFile();
    const std::int64_t Size = FileSize(File);
    const std::int32_t NextPage = Pages.NextPageNo();
    std::int32_t Code = 0;
    {
        const TFileSizeLimit Limit(Size);
        ASSERT_TRUE(Limit.Set());
        while (Code == 0 && X.Rows.size() < 590) {
            const TTableState Before = Capture(X);
            TRow Row = X.NextRow();
            Row.S = "bcd";
            Code = CodeOf([&] { X.Insert(Row); });
            if (Code != 0) {
                EXPECT_TRUE(Capture(X) == Before);
            }
        }
    }
    EXPECT_EQ(Code, errTempSpillPageWrite);
    EXPECT_EQ(FileSize(File), Size);
    EXPECT_EQ(Pages.NextPageNo(), NextPage) << "no page was added";
    ASSERT_FALSE(X.Records().HasSpillFile());
    X.InsertMany(60);
    EXPECT_GT(FileSize(File), Size);
    X.ExpectRows();
    X.ExpectIndexWalks();
    ExpectTrees(X);
}

// ---- faults of other units ----------------------------------------------------------------------------------

// An index keeps equal keys in the order of their record IDs as the B-tree compares stored IDs (the i32 part
// signed, then the u16 part: KVRBTreeKeys.h), while a TEMP record ID is a 48-bit insertion number that compares
// unsigned: from row 2^31 on the two orders part, and the scan planner (KVRScanPlanner.cpp, the storage-order
// shortcut of an equality on a one-column index) takes the index's order for record order. Entries for rows 1,
// 2^31 and 2^32 under one key, put in the index directly.
TEST(TempOtherUnits, DISABLED_EqualKeysOfAnIndexInRecordOrderPastRow2To31) {
    TWorld W;
    TWorkload X(W, false);
    TRow Row = X.NextRow();
    Row.K = 7;
    X.Fill(Row);
    auto& Index = static_cast<TKVRBTreeRecordIndex&>(X.Table().IndexManager->GetIndexByID(X.IndexID(WorkIndexes[0])));
    const std::int64_t Numbers[] = {1, std::int64_t(1) << 31, std::int64_t(1) << 32};
    {
        TKVRPageOperation Op(*X.Table().Pages(), Sid);
        for (const std::int64_t N : Numbers) Index.InsertKey(Sid, X.C->CurrentRecord, TRows::IDOf(N));
        Op.Commit();
    }
    const TTree Tree = ReadTree(X.Table(), WorkIndexes[0]);
    ASSERT_EQ(Tree.Problems, "");
    std::vector<std::int64_t> Order;
    for (const auto& Entry : Tree.Entries) Order.push_back(Entry.second);
    EXPECT_EQ(Order, std::vector<std::int64_t>(std::begin(Numbers), std::end(Numbers)));
    for (std::size_t I = 1; I < Order.size(); ++I)
        EXPECT_LT(X.Records().CompareRecordIDs(TRows::IDOf(Order[I - 1]), TRows::IDOf(Order[I])), 0);
}

}  // namespace
