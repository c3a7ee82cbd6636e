/*
 * Tests the B-tree page maps: a record map keeping a record count for each table page, and a BLOB
 * map keeping the bytes used on each page, both held in a fake page store. Each change goes
 * through a map's methods and is committed with ApplyChanges or dropped with CancelChanges. The
 * result is then read straight from the committed page images by WalkTree and compared with what
 * is expected. The checks cover a table of edge cases run on fresh maps, a seeded random model
 * that commits or cancels after each step, the rule for finding a page with room, trees loaded
 * from fixture files or built by hand, emptying and dropping, and failed page reads. Every check
 * also requires that no page is left lent out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/KVRBTree.h"
#include "engine/storage/KVRBTreePageIndex.h"
#include "engine/storage/KVRPage.h"
#include "tests/storage/BTreeTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/FakePageStore.h"

namespace {

using namespace btreetest;
using disktest::CodeOf;

constexpr std::int32_t S = 1;  // the session every test works in
// The bytes of page header that each page reserves; entry data starts after them. So a 128-byte
// page has 88 data bytes, and the fixture comparison skips this many bytes.
constexpr std::int32_t PageHeader = 40;

using TCounts = std::map<std::int32_t, std::uint16_t>;

// Orders map keys as 4-byte little-endian page numbers read as signed 32-bit values, returning -1,
// 0 or 1 the way the tree walk expects.
int ComparePageNumbers(const std::uint8_t* A, const std::uint8_t* B) {
    const std::int32_t X = std::int32_t(GetLE(A, 4)), Y = std::int32_t(GetLE(B, 4));
    return X < Y ? -1 : (Y < X ? 1 : 0);
}

// The committed tree at RootNo, read from the store's page images by the page format (not through the
// map); Problems receives what the walk found wrong with the tree.
TTreeWalk WalkMap(const TFakePageStore& Store, std::int32_t RootNo) {
    // Keys are 4-byte page numbers and values 2-byte counts, the entry layout both map kinds use.
    return WalkTree(Store, RootNo, 4, 2, ComparePageNumbers);
}

// Turns a walk's leaf entries into page number to count. Assignment through operator[] means a key
// that appears twice keeps only its later count.
TCounts CountsOf(const TTreeWalk& W) {
    TCounts C;
    for (const TLeafEntry& E : W.Forward) C[std::int32_t(GetLE(E.Key.data(), 4))] = std::uint16_t(GetLE(E.Value.data(), 2));
    return C;
}

// Renders counts as "PageNo:Count " pairs with a trailing space; an empty map gives "". Comparing
// these strings lets gtest print readable contents on failure.
std::string Show(const TCounts& C) {
    std::string Text;
    for (const auto& [PageNo, Count] : C) Text += std::to_string(PageNo) + ":" + std::to_string(Count) + " ";
    return Text;
}

// PageNo is ignored when Answer is false, so a failed search always compares as "none".
std::string Found(bool Answer, std::int32_t PageNo) { return Answer ? "page " + std::to_string(PageNo) : "none"; }

// The page FindPageWithRoom must answer by its rule, worked out from the leaves of a committed walk: the
// last leaf from its end, then the first leaf from its start; -1 for none.
std::int32_t ExpectedRoom(const TTreeWalk& W, const std::function<bool(std::uint16_t)>& HasRoom) {
    // Levels.back() is the leaf level, left to right. With a single root leaf the first and last
    // leaf are the same page, and the search from the end wins. For {10: 1, 20: 4, 30: 0} with
    // room meaning below 4, page 30 is found first.
    const std::vector<std::int32_t>& Leaves = W.Levels.back();
    const TImagePage& Last = W.Pages.at(Leaves.back());
    for (std::size_t I = Last.Count; I-- > 0;)
        if (HasRoom(std::uint16_t(GetLE(Last.Values[I].data(), 2)))) return std::int32_t(GetLE(Last.Keys[I].data(), 4));
    const TImagePage& First = W.Pages.at(Leaves.front());
    for (std::size_t I = 0; I < First.Count; ++I)
        if (HasRoom(std::uint16_t(GetLE(First.Values[I].data(), 2)))) return std::int32_t(GetLE(First.Keys[I].data(), 4));
    return -1;
}

// Every entry of Map read along Next from First and along Prior from Last (put back in order), through
// GetKey and GetValue.
std::pair<TCounts, TCounts> ReadBothWays(TKVRBTreePageIndex& Map) {
    // Forward uses assignment and Backward uses emplace, so a key read twice keeps its last
    // forward value in one and its first backward value in the other. Both results are sorted by
    // key, so only contents are compared, not the order of the walk.
    TCounts Forward, Backward;
    TKVRKeyPath Path;
    for (bool More = Map.First(S, Path); More; More = Map.Next(S, Path))
        Forward[Map.GetKey(S, Path)] = Map.GetValue(S, Path);
    for (bool More = Map.Last(S, Path); More; More = Map.Prior(S, Path))
        Backward.emplace(Map.GetKey(S, Path), Map.GetValue(S, Path));
    return {Forward, Backward};
}

// The engine's own check of the tree under Map's root.
std::int32_t IntegrityCode(TFakePageStore& Store, TKVRBTreePageIndex& Map) {
    // CodeOf runs the lambda and answers the code it raised, 0 when nothing was raised. The root
    // is lent for the check and given back with PutPage.
    return CodeOf([&] {
        TKVRBTreePage Root = TKVRBTreePage::GetPage(Store, Map.KeyRef(), S, Map.RootPageNo());
        TKVRKeyPath Path;
        Root.CheckIntegrity(S, Path);
        Root.PutPage();
    });
}

// A record map and a BLOB map on one store, each with a committed tree, and two maps of the same kinds
// that have none.
struct TMaps {
    // Store is declared first, so it is built before the four maps that take it. Only Records and
    // Blobs get roots, and committing them leaves exactly two page images. The edge-case test
    // relies on that count of two.
    explicit TMaps(std::uint16_t PageSize = 128, std::int32_t RecordsPerPage = 4, std::int32_t MaxCached = 1000)
        : Store(PageSize, PageHeader, MaxCached), Records(Store), Blobs(Store), NoTreeRecords(Store), NoTreeBlobs(Store) {
        Records.RecordsPerPage = RecordsPerPage;
        NoTreeRecords.RecordsPerPage = RecordsPerPage;
        Records.CreateRoot(S);
        Blobs.CreateRoot(S);
        Store.ApplyChanges(S);
    }

    TFakePageStore Store;
    TKVRBTreeRecordPageIndex Records;
    TKVRBTreeBlobPageIndex Blobs;
    TKVRBTreeRecordPageIndex NoTreeRecords;
    TKVRBTreeBlobPageIndex NoTreeBlobs;

    // Reads the committed tree from the images at the map's current root number, so uncommitted
    // changes do not show.
    TCounts Committed(const TKVRBTreePageIndex& Map) const { return CountsOf(WalkMap(Store, Map.RootPageNo())); }
};

// ---- the edge cases ---------------------------------------------------------------------------------------

// Records starts as {10: 1, 20: 4 (full), 30: 0} with RecordsPerPage 4, Blobs as {10: 50} on 128-byte pages
// (88 data bytes: a page may hold fewer than 86 bytes).
const TCounts R0 = {{10, 1}, {20, 4}, {30, 0}};
const TCounts B0 = {{10, 50}};

// One row of the edge-case table. Code is 0 for success. An empty Text matches any message,
// because find("") is 0. Records and Blobs default to the starting contents, so a refused
// operation must leave both committed trees as they were.
struct TEdgeCase {
    const char* Name;
    std::function<std::string(TMaps&)> Op;  // what the operation answers, "" when it answers nothing
    std::string Answer;
    std::int32_t Code;
    std::string Text;  // a part of the message
    TCounts Records = R0, Blobs = B0;  // committed afterwards
};

// RecNo stays -1 only if the call returns without setting it. If the call raises, nothing is
// returned and the case's Answer stays "".
std::string RecNoOf(TMaps& M, std::int32_t PageNo, std::int32_t Position) {
    std::int64_t RecNo = -1;
    M.Records.GetRecNo(S, PageNo, RecNo, Position);
    return std::to_string(RecNo);
}

// Answers the page and position of record RecNo as one string so the table can compare it with a
// literal.
std::string PageOfRecNo(TMaps& M, std::int64_t RecNo) {
    std::int32_t PageNo = -1, Position = -1;
    M.Records.FindPageByRecNo(S, PageNo, Position, RecNo);
    return "page " + std::to_string(PageNo) + " position " + std::to_string(Position);
}

// Wraps a search taking (maps, page number out) and returning found/not found into a table
// operation whose answer is Found's text.
template <typename F>
std::function<std::string(TMaps&)> PageAnswer(F Op) {
    return [Op](TMaps& M) {
        std::int32_t PageNo = -1;
        const bool Answer = Op(M, PageNo);
        return Found(Answer, PageNo);
    };
}

// These messages are shared by several rows; rows check only that the raised message contains
// them.
const std::vector<TEdgeCase>& EdgeCases() {
    const std::string PageFull = "Cannot add data item to page. Page is full";
    const std::string IndexPageNo = "Index error: invalid page number";
    const std::string Position = "Index error: invalid position";
    // Built once on first call. Worked numbers behind the rows: page 10 holds record 0 and page 20
    // holds records 1 to 4, so the total is 5. Record 4 is position 4 - 1 = 3 on page 20, and
    // record 2 of page 20 is number 1 + 2 = 3. Counts overflow past 65535 (1 + 65535 = 65536), and
    // 1 + (-2) underflows to -1. A DecRecordCount argument of -1 lowers by one, any other value
    // sets the count. BLOB room: 50 + 36 = 86 is refused, 50 + 35 = 85 is kept. Note that
    // AddUsedSpace and FreeUsedSpace take the size before the page number.
    static const std::vector<TEdgeCase> Cases = {
        // counts of the record map
        {"a new page enters with a full count", [](TMaps& M) { M.Records.IncRecordCount(S, 40, 4); return ""; }, "", 0, "",
         {{10, 1}, {20, 4}, {30, 0}, {40, 4}}},
        {"a full page takes no more", [](TMaps& M) { M.Records.IncRecordCount(S, 20, 1); return ""; }, "", 20106, PageFull},
        {"a page with room takes any count", [](TMaps& M) { M.Records.IncRecordCount(S, 10, 5); return ""; }, "", 0, "",
         {{10, 6}, {20, 4}, {30, 0}}},
        {"lowering a count of 1 removes the page", [](TMaps& M) { M.Records.DecRecordCount(S, 10, -1); return ""; }, "", 0,
         "", {{20, 4}, {30, 0}}},
        {"lowering a stored 0 is refused", [](TMaps& M) { M.Records.DecRecordCount(S, 30, -1); return ""; }, "", 20112,
         "Index error: page is empty"},
        {"a count set to 2", [](TMaps& M) { M.Records.DecRecordCount(S, 20, 2); return ""; }, "", 0, "",
         {{10, 1}, {20, 2}, {30, 0}}},
        {"a count set to 0 removes the page", [](TMaps& M) { M.Records.DecRecordCount(S, 30, 0); return ""; }, "", 0, "",
         {{10, 1}, {20, 4}}},
        {"lowering a page not in the map", [](TMaps& M) { M.Records.DecRecordCount(S, 15, -1); return ""; }, "", 20111,
         "Invalid page number"},
        {"a count past 65535 is refused",
         [](TMaps& M) { M.Records.RecordsPerPage = 70000; M.Records.IncRecordCount(S, 10, 65535); return ""; }, "", 37601,
         "page count overflow. PageNo=10, Count=65536"},
        {"a count of 65535 is kept",
         [](TMaps& M) { M.Records.RecordsPerPage = 70000; M.Records.IncRecordCount(S, 10, 65534); return ""; }, "", 0, "",
         {{10, 65535}, {20, 4}, {30, 0}}},
        {"a new page's count past 65535 is refused", [](TMaps& M) { M.Records.IncRecordCount(S, 40, 65536); return ""; },
         "", 37601, "Count=65536"},
        {"a count set past 65535 is refused", [](TMaps& M) { M.Records.DecRecordCount(S, 20, 65536); return ""; }, "",
         37601, "PageNo=20, Count=65536"},
        {"an addition below 0 is refused", [](TMaps& M) { M.Records.IncRecordCount(S, 10, -2); return ""; }, "", 37600,
         "page count underflow. PageNo=10, Count=-1"},
        // record numbers: 10 holds records 0, 20 records 1 to 4, 30 none
        {"record 0 is the first page's first", [](TMaps& M) { return PageOfRecNo(M, 0); }, "page 10 position 0", 0, ""},
        {"record 1 opens the second page", [](TMaps& M) { return PageOfRecNo(M, 1); }, "page 20 position 0", 0, ""},
        {"the last record", [](TMaps& M) { return PageOfRecNo(M, 4); }, "page 20 position 3", 0, ""},
        {"record number of the total", [](TMaps& M) { return PageOfRecNo(M, 5); }, "", 20113,
         "Cannot set RecNo greater than RecordCount"},
        {"a negative record number", [](TMaps& M) { return PageOfRecNo(M, -1); }, "", 20113, ""},
        {"the number of a record", [](TMaps& M) { return RecNoOf(M, 20, 2); }, "3", 0, ""},
        {"the number after a page of 0", [](TMaps& M) { return RecNoOf(M, 30, 0); }, "5", 0, ""},
        {"the number in a page not in the map", [](TMaps& M) { return RecNoOf(M, 25, 0); }, "", 20114,
         "Invalid page number"},
        {"the number past the last page", [](TMaps& M) { return RecNoOf(M, 99, 0); }, "", 20114, ""},
        {"the right record count", [](TMaps& M) { M.Records.CheckRecordCount(S, 5); return ""; }, "", 0, ""},
        {"a wrong record count names both", [](TMaps& M) { M.Records.CheckRecordCount(S, 7); return ""; }, "", 20292,
         "Invalid table RecordPageIndex or MostUpdated. RecordPageIndex.RecordCount=5, MostUpdated.RecordCount=7"},
        // pages in order
        {"the first page", PageAnswer([](TMaps& M, std::int32_t& P) { return M.Records.FirstPage(S, P); }), "page 10", 0, ""},
        {"the last page", PageAnswer([](TMaps& M, std::int32_t& P) { return M.Records.LastPage(S, P); }), "page 30", 0, ""},
        {"the next page", PageAnswer([](TMaps& M, std::int32_t& P) { return M.Records.NextPage(S, 10, P); }), "page 20", 0,
         ""},
        {"no page after the last", PageAnswer([](TMaps& M, std::int32_t& P) { return M.Records.NextPage(S, 30, P); }),
         "none", 0, ""},
        {"the page before", PageAnswer([](TMaps& M, std::int32_t& P) { return M.Records.PriorPage(S, 30, P); }), "page 20",
         0, ""},
        {"no page before the first", PageAnswer([](TMaps& M, std::int32_t& P) { return M.Records.PriorPage(S, 10, P); }),
         "none", 0, ""},
        {"the page after one not in the map",
         PageAnswer([](TMaps& M, std::int32_t& P) { return M.Records.NextPage(S, 15, P); }), "", 20104,
         "Invalid page number"},
        {"the page before one not in the map",
         PageAnswer([](TMaps& M, std::int32_t& P) { return M.Records.PriorPage(S, 15, P); }), "", 20105, ""},
        {"a free slot, from the end", PageAnswer([](TMaps& M, std::int32_t& P) { return M.Records.FindPageWithFreeSlot(S, P); }),
         "page 30", 0, ""},
        // the BLOB map: room is below PageDataSize - 2 = 86 bytes
        {"bytes reaching PageDataSize - 2 are refused", [](TMaps& M) { M.Blobs.AddUsedSpace(S, 36, 10); return ""; }, "",
         20106, PageFull},
        {"one byte less is taken", [](TMaps& M) { M.Blobs.AddUsedSpace(S, 35, 10); return ""; }, "", 0, "", R0,
         {{10, 85}}},
        {"no page has room for 36 bytes",
         PageAnswer([](TMaps& M, std::int32_t& P) { return M.Blobs.FindPageWithFreeSpace(S, 36, P); }), "none", 0, ""},
        {"a page has room for 35 bytes",
         PageAnswer([](TMaps& M, std::int32_t& P) { return M.Blobs.FindPageWithFreeSpace(S, 35, P); }), "page 10", 0, ""},
        {"a new page enters with any size", [](TMaps& M) { M.Blobs.AddUsedSpace(S, 200, 11); return ""; }, "", 0, "", R0,
         {{10, 50}, {11, 200}}},
        {"freeing every byte removes the page", [](TMaps& M) { M.Blobs.FreeUsedSpace(S, 50, 10); return ""; }, "", 0, "",
         R0, {}},
        {"freeing some bytes", [](TMaps& M) { M.Blobs.FreeUsedSpace(S, 20, 10); return ""; }, "", 0, "", R0, {{10, 30}}},
        {"freeing more bytes than are used", [](TMaps& M) { M.Blobs.FreeUsedSpace(S, 51, 10); return ""; }, "", 37600,
         "Index error: page count underflow. PageNo=10, Count=-1"},
        {"bytes used", [](TMaps& M) { return std::to_string(M.Blobs.GetUsedSpace(S, 10)); }, "50", 0, ""},
        {"bytes used in a page not in the map", [](TMaps& M) { return std::to_string(M.Blobs.GetUsedSpace(S, 11)); }, "-1",
         0, ""},
        // maps without a tree
        {"First without a tree", [](TMaps& M) { TKVRKeyPath P; M.NoTreeRecords.First(S, P); return ""; }, "", 20115,
         IndexPageNo},
        {"Last without a tree", [](TMaps& M) { TKVRKeyPath P; M.NoTreeRecords.Last(S, P); return ""; }, "", 20116,
         IndexPageNo},
        {"FindExact without a tree", [](TMaps& M) { TKVRKeyPath P; M.NoTreeRecords.FindExact(S, 10, P); return ""; }, "",
         20117, IndexPageNo},
        {"IncRecordCount without a tree", [](TMaps& M) { M.NoTreeRecords.IncRecordCount(S, 10, 1); return ""; }, "", 20118,
         IndexPageNo},
        {"DecRecordCount without a tree", [](TMaps& M) { M.NoTreeRecords.DecRecordCount(S, 10, -1); return ""; }, "", 20110,
         "Invalid page number"},
        {"FirstPage without a tree",
         PageAnswer([](TMaps& M, std::int32_t& P) { return M.NoTreeRecords.FirstPage(S, P); }), "", 20115, ""},
        {"LastPage without a tree", PageAnswer([](TMaps& M, std::int32_t& P) { return M.NoTreeRecords.LastPage(S, P); }),
         "", 20116, ""},
        {"NextPage without a tree",
         PageAnswer([](TMaps& M, std::int32_t& P) { return M.NoTreeRecords.NextPage(S, 10, P); }), "", 20117, ""},
        {"PriorPage without a tree",
         PageAnswer([](TMaps& M, std::int32_t& P) { return M.NoTreeRecords.PriorPage(S, 10, P); }), "", 20117, ""},
        {"a free slot without a tree",
         PageAnswer([](TMaps& M, std::int32_t& P) { return M.NoTreeRecords.FindPageWithFreeSlot(S, P); }), "", 20116, ""},
        {"a record number without a tree",
         [](TMaps& M) { std::int32_t P, Q; M.NoTreeRecords.FindPageByRecNo(S, P, Q, 0); return ""; }, "", 20115, ""},
        {"the number of a record without a tree",
         [](TMaps& M) { std::int64_t R; M.NoTreeRecords.GetRecNo(S, 10, R, 0); return ""; }, "", 20115, ""},
        {"the record count without a tree", [](TMaps& M) { M.NoTreeRecords.CheckRecordCount(S, 0); return ""; }, "", 20115,
         ""},
        {"AddUsedSpace without a tree", [](TMaps& M) { M.NoTreeBlobs.AddUsedSpace(S, 10, 1); return ""; }, "", 20118, ""},
        {"FreeUsedSpace without a tree", [](TMaps& M) { M.NoTreeBlobs.FreeUsedSpace(S, 10, 1); return ""; }, "", 20110, ""},
        {"GetUsedSpace without a tree", [](TMaps& M) { M.NoTreeBlobs.GetUsedSpace(S, 10); return ""; }, "", 20117, ""},
        {"free space without a tree",
         PageAnswer([](TMaps& M, std::int32_t& P) { return M.NoTreeBlobs.FindPageWithFreeSpace(S, 1, P); }), "", 20116, ""},
        {"emptying without a tree", [](TMaps& M) { M.NoTreeBlobs.Empty(S); return ""; }, "", 37602, ""},
        {"dropping without a tree does nothing", [](TMaps& M) { M.NoTreeBlobs.Drop(S); return ""; }, "", 0, ""},
        {"a second root would lose the tree", [](TMaps& M) { M.Records.CreateRoot(S); return ""; }, "", 37603,
         "RootPageNo=0"},
        // paths
        {"Next from no position", [](TMaps& M) { TKVRKeyPath P; M.Records.Next(S, P); return ""; }, "", 20099, Position},
        {"Prior from no position", [](TMaps& M) { TKVRKeyPath P; M.Records.Prior(S, P); return ""; }, "", 20101, Position},
        {"GetKey at no position", [](TMaps& M) { TKVRKeyPath P; M.Records.GetKey(S, P); return ""; }, "", 20103, Position},
        {"GetValue at no position", [](TMaps& M) { TKVRKeyPath P; M.Records.GetValue(S, P); return ""; }, "", 20107,
         Position},
        {"SetValue at no position", [](TMaps& M) { TKVRKeyPath P; M.Records.SetValue(S, P, 1); return ""; }, "", 20108,
         Position},
        {"GetKey past the page's entries",
         [](TMaps& M) {
             // Entry 3 of a level claiming 4 entries, while the root leaf holds only the three
             // starting entries, so GetKey must refuse the position.
             TKVRKeyPath P;
             P.Push(M.Records.RootPageNo(), 3, 4);
             return std::to_string(M.Records.GetKey(S, P));
         },
         "", 20103, Position},
        {"SetValue at a position",
         [](TMaps& M) {
             TKVRKeyPath P;
             // FindExact leaves the path on key 20. SetValue then replaces that page's count with
             // 3 outright, which the committed tree must show afterwards.
             M.Records.FindExact(S, 20, P);
             M.Records.SetValue(S, P, 3);
             return std::to_string(M.Records.GetKey(S, P)) + ":" + std::to_string(M.Records.GetValue(S, P));
         },
         "20:3", 0, "", {{10, 1}, {20, 3}, {30, 0}}},
    };
    return Cases;
}

// Each case gets fresh maps filled with R0 and B0 through the maps' own operations and committed.
// The case's operation is run, then its code, message, answer and lent pages are checked. A second
// commit makes any partial change by a refused operation visible in the committed trees. The final
// count of two images shows each tree still fits in its root page.
TEST(PageMapEdges, EachOperationAnswersOrRefusesAndRefusalsChangeNothing) {
    for (const TEdgeCase& C : EdgeCases()) {
        SCOPED_TRACE(C.Name);
        TMaps M;
        for (const auto& [PageNo, Count] : R0) M.Records.IncRecordCount(S, PageNo, Count);
        // AddUsedSpace takes the byte count before the page number, the reverse of IncRecordCount.
        for (const auto& [PageNo, Count] : B0) M.Blobs.AddUsedSpace(S, Count, PageNo);
        M.Store.ApplyChanges(S);
        std::string Answer, Message;
        // Message receives the raised text, so a wrong code prints what was raised.
        EXPECT_EQ(CodeOf([&] { Answer = C.Op(M); }, &Message), C.Code) << Message;
        EXPECT_NE(Message.find(C.Text), std::string::npos) << Message;
        EXPECT_EQ(Answer, C.Answer);
        EXPECT_EQ(M.Store.LentPageCount(), 0);
        M.Store.ApplyChanges(S);
        EXPECT_EQ(Show(M.Committed(M.Records)), Show(C.Records));
        EXPECT_EQ(Show(M.Committed(M.Blobs)), Show(C.Blobs));
        EXPECT_EQ(M.Store.Images.size(), 2u) << "every map here fits its root";
    }
}

// ---- the model ----------------------------------------------------------------------------------------------

// The code an operation must raise by the model (0: it succeeds and the model takes its effect).
std::int32_t ModelAdd(TCounts& Model, std::int32_t PageNo, std::int32_t Delta,
                      const std::function<bool(std::int32_t, std::int32_t)>& CanAdd) {
    // The model never changes on a refusal, matching a refused map operation. The sum is taken in
    // 64 bits so it cannot wrap. The page-full rule applies only to a page already present, so a
    // new page takes any count, including 0. Full is checked before overflow, so a full page
    // reports full first. For example, page 20 holding 4 with room below 4 gives page full.
    const auto It = Model.find(PageNo);
    const std::int64_t Sum = It == Model.end() ? Delta : std::int64_t(It->second) + Delta;
    if (It != Model.end() && !CanAdd(It->second, Delta)) return errPageMapPageFull;
    if (Sum > 65535) return errPageMapCountOverflow;
    Model[PageNo] = std::uint16_t(Sum);
    return 0;
}

// Checks run in this order: missing page, then (for a decrement only) a stored 0, then a decrement
// larger than the count. An explicit NewValue skips the last two checks. A result of 0 removes the
// page, so a count of 1 lowered by one, or 51 bytes freed from 50, follow different paths.
std::int32_t ModelSubtract(TCounts& Model, std::int32_t PageNo, std::int32_t Delta, std::int32_t NewValue) {
    const auto It = Model.find(PageNo);
    if (It == Model.end()) return errPageMapSubtractMissing;
    if (NewValue < 0 && It->second == 0) return errPageMapSubtractEmpty;
    if (NewValue < 0 && Delta > It->second) return errPageMapCountUnderflow;
    const std::int32_t Value = NewValue < 0 ? It->second - Delta : NewValue;
    if (Value == 0) {
        Model.erase(It);
    } else {
        It->second = std::uint16_t(Value);
    }
    return 0;
}

// Both maps on SmallPages-byte pages under seeded random count changes; after every step the session's
// changes are committed or (one step in six) cancelled, and the model follows. After each step: the
// committed trees, read from the page images, are sound and hold the models; Next and Prior walks,
// record numbers both ways and the page with room agree with the models. Answers the deepest the record
// map grew.
std::size_t RunMapModel(std::uint32_t Seed, std::uint16_t PageSize, int Steps) {
    // Pages fill at 6 records. Room is the BLOB limit from the store: with 40 header bytes, a
    // 90-byte page leaves 50 data bytes, so Room is 48.
    constexpr std::int32_t RecordsPerPage = 6;
    std::mt19937 G(Seed);
    TMaps M(PageSize, RecordsPerPage);
    const std::int32_t Room = M.Store.PageDataSize() - 2;
    // A record page with any free slot takes any addition, so the model ignores the delta here, as
    // the map does.
    auto RecordRoom = [](std::int32_t Value, std::int32_t) { return Value < RecordsPerPage; };
    auto BlobRoom = [Room](std::int32_t Value, std::int32_t Delta) { return Value + Delta < Room; };
    TCounts Records, Blobs, CommittedRecords, CommittedBlobs;
    std::size_t Depth = 0;
    // When the model is empty, or on one pick in four, a random page 0..399 is chosen. That page
    // is often not in the map, which exercises the new-page and missing-page paths.
    auto Pick = [&](const TCounts& Model) {  // mostly a page in the map
        if (Model.empty() || G() % 4 == 0) return std::int32_t(G() % 400);
        auto It = Model.begin();
        std::advance(It, G() % Model.size());
        return It->first;
    };
    for (int Step = 0; Step < Steps; ++Step) {
        const std::string Where = "seed " + std::to_string(Seed) + ", step " + std::to_string(Step);
        // growth first, then a balance of growth and shrinking
        const std::uint32_t Kind = G() % (Step < Steps / 3 ? 5 : 8);
        std::int32_t Want = 0, Got = 0;
        if (Kind < 3) {
            const std::int32_t PageNo = Pick(Records), Count = std::int32_t(G() % 4);
            Want = ModelAdd(Records, PageNo, Count, RecordRoom);
            Got = CodeOf([&] { M.Records.IncRecordCount(S, PageNo, Count); });
        } else if (Kind < 4) {
            // Sizes up to Room + 3 let some additions reach or pass the limit and be refused.
            const std::int32_t PageNo = Pick(Blobs), Size = std::int32_t(G() % (Room + 4));
            Want = ModelAdd(Blobs, PageNo, Size, BlobRoom);
            Got = CodeOf([&] { M.Blobs.AddUsedSpace(S, Size, PageNo); });
        } else if (Kind < 7) {
            // One change in three sets the count to 0, 1 or 2 (0 removes the page). The rest lower
            // it by one.
            const std::int32_t PageNo = Pick(Records), NewCount = G() % 3 == 0 ? std::int32_t(G() % 3) : -1;
            Want = ModelSubtract(Records, PageNo, 1, NewCount);
            Got = CodeOf([&] { M.Records.DecRecordCount(S, PageNo, NewCount); });
        } else {
            const std::int32_t PageNo = Pick(Blobs);
            // Up to one byte more than is used is freed, so underflow is reached. A page not in
            // the map frees 1 byte to reach the missing-page error.
            const std::int32_t Size = Blobs.count(PageNo) ? std::int32_t(G() % (Blobs.at(PageNo) + 2)) : 1;
            Want = ModelSubtract(Blobs, PageNo, Size, -1);
            Got = CodeOf([&] { M.Blobs.FreeUsedSpace(S, Size, PageNo); });
        }
        // The model's code is worked out before the call and compared with what the map raised.
        // Equal non-zero codes leave both sides unchanged.
        EXPECT_EQ(Got, Want) << Where << ", kind " << Kind;
        EXPECT_EQ(M.Store.LentPageCount(), 0) << Where;
        // A cancel puts both models back to the last committed state, so after each step the
        // models equal what the committed trees must hold.
        if (G() % 6 == 0) {
            M.Store.CancelChanges(S);
            Records = CommittedRecords;
            Blobs = CommittedBlobs;
        } else {
            M.Store.ApplyChanges(S);
            CommittedRecords = Records;
            CommittedBlobs = Blobs;
        }

        const TTreeWalk RecordWalk = WalkMap(M.Store, M.Records.RootPageNo());
        const TTreeWalk BlobWalk = WalkMap(M.Store, M.Blobs.RootPageNo());
        EXPECT_TRUE(RecordWalk.Problems.empty() && BlobWalk.Problems.empty())
            << Where << "\n" << RecordWalk.Report() << BlobWalk.Report();
        // Every image must belong to one of the two trees, so pages freed by shrinking must leave
        // the store.
        EXPECT_EQ(RecordWalk.Pages.size() + BlobWalk.Pages.size(), M.Store.Images.size()) << Where << ": stray pages";
        EXPECT_EQ(Show(CountsOf(RecordWalk)), Show(Records)) << Where;
        EXPECT_EQ(Show(CountsOf(BlobWalk)), Show(Blobs)) << Where;
        EXPECT_EQ(IntegrityCode(M.Store, M.Records), 0) << Where;
        EXPECT_EQ(IntegrityCode(M.Store, M.Blobs), 0) << Where;
        // Levels.size() is the tree's height, answered so the caller can require that deep trees
        // were reached.
        Depth = std::max(Depth, RecordWalk.Levels.size());

        // the page with room, by the rule from the images
        std::int32_t PageNo = -1;
        const bool HasSlot = M.Records.FindPageWithFreeSlot(S, PageNo);
        const std::int32_t WantSlot = ExpectedRoom(RecordWalk, [](std::uint16_t V) { return V < RecordsPerPage; });
        EXPECT_EQ(Found(HasSlot, PageNo), Found(WantSlot >= 0, WantSlot)) << Where;
        // A size from 0 to Room - 1 for the free-space search.
        const std::int32_t Size = std::int32_t(G() % Room);
        const std::int32_t WantBlob = ExpectedRoom(BlobWalk, [&](std::uint16_t V) { return V + Size < Room; });
        const bool HasSpace = M.Blobs.FindPageWithFreeSpace(S, Size, PageNo);
        EXPECT_EQ(Found(HasSpace, PageNo), Found(WantBlob >= 0, WantBlob)) << Where << ", size " << Size;

        // record numbers both ways
        std::int64_t Total = 0;
        for (const auto& [P, Count] : Records) Total += Count;
        EXPECT_EQ(CodeOf([&] { M.Records.CheckRecordCount(S, Total); }), 0) << Where;
        // RecNo runs from 0 to Total. When Total is 0, G() % 1 is 0, so an empty map always tests
        // the past-end refusal.
        const std::int64_t RecNo = std::int64_t(G() % std::uint32_t(Total + 1));
        std::int32_t Position = -1;
        const std::int32_t Code = CodeOf([&] { M.Records.FindPageByRecNo(S, PageNo, Position, RecNo); });
        if (RecNo == Total) {
            EXPECT_EQ(Code, errPageMapRecNoPastEnd) << Where;
        } else {
            // Before sums the counts of the pages ahead of RecNo's page. A page with count 0 is
            // passed because Before + 0 <= RecNo. For {10: 1, 20: 4, 30: 0} and RecNo 3, page 10
            // gives Before 1, then 1 + 4 > 3 stops on page 20 at position 2.
            std::int64_t Before = 0;
            auto It = Records.begin();
            while (Before + It->second <= RecNo) Before += (It++)->second;
            EXPECT_EQ(Code, 0) << Where;
            EXPECT_EQ(PageNo, It->first) << Where << ", record " << RecNo;
            EXPECT_EQ(Position, RecNo - Before) << Where << ", record " << RecNo;
            std::int64_t Back = -1;
            // The round trip: the record number of the found page and position must be RecNo
            // again.
            M.Records.GetRecNo(S, PageNo, Back, Position);
            EXPECT_EQ(Back, RecNo) << Where;
        }

        // Full Next and Prior walks of both maps run only every tenth step.
        if (Step % 10 == 0) {
            for (TKVRBTreePageIndex* Map : {static_cast<TKVRBTreePageIndex*>(&M.Records), static_cast<TKVRBTreePageIndex*>(&M.Blobs)}) {
                const auto [Forward, Backward] = ReadBothWays(*Map);
                const TCounts& Model = Map == &M.Records ? Records : Blobs;
                EXPECT_EQ(Show(Forward), Show(Model)) << Where << ", Next";
                EXPECT_EQ(Show(Backward), Show(Model)) << Where << ", Prior";
            }
        }
        // HasFailure covers every failure so far in the running test, so one bad step ends the run
        // instead of flooding the output.
        if (::testing::Test::HasFailure()) break;
    }
    return Depth;
}

// 90-byte pages hold 5 entries a leaf and 4 a node: a few dozen pages make a tree of several levels.
TEST(PageMapModel, CountChangesCommittedOrCancelledOnSmallPages) {
    std::size_t Deepest = 0;
    // Three seeds of 500 steps each, stopping at the first failing seed. Requiring three levels
    // makes sure the paths reached through inner nodes were exercised.
    for (std::uint32_t Seed = 1; Seed <= 3 && !HasFailure(); ++Seed) Deepest = std::max(Deepest, RunMapModel(Seed, 90, 500));
    EXPECT_GE(Deepest, 3u);
}

// ---- the page with room --------------------------------------------------------------------------------------

// 40 full record pages on 128-byte pages (11 entries a leaf): the search finds room in the last leaf
// first, then in the first, and never in a middle leaf, whatever the pages hold.
TEST(PageMapRoom, OnlyTheLastAndFirstLeavesAreSearched) {
    // Full is also RecordsPerPage, so every one of the 40 pages starts with no free slot.
    constexpr std::int32_t Full = 3;
    TMaps M(128, Full);
    for (std::int32_t PageNo = 1; PageNo <= 40; ++PageNo) M.Records.IncRecordCount(S, PageNo, Full);
    M.Store.ApplyChanges(S);
    const TTreeWalk W = WalkMap(M.Store, M.Records.RootPageNo());
    // A third leaf is needed so that a middle leaf exists, one the search must never answer.
    ASSERT_GE(W.Levels.back().size(), 3u) << "the map must span more than two leaves";
    auto KeyOf = [&](std::size_t Leaf, std::size_t Entry) {
        return std::int32_t(GetLE(W.Pages.at(W.Levels.back()[Leaf]).Keys[Entry].data(), 4));
    };
    const std::size_t LastLeaf = W.Levels.back().size() - 1;
    // The first leaf must hold at least five entries, since its entries 2 and 4 are used.
    const std::int32_t Middle = KeyOf(1, 1), InFirst1 = KeyOf(0, 2), InFirst2 = KeyOf(0, 4), InLast1 = KeyOf(LastLeaf, 0),
                       InLast2 = KeyOf(LastLeaf, 1);
    struct TStep {
        const char* Name;
        std::int32_t Freed;  // a page that now has room
        std::int32_t Want;   // -1: none
    };
    const TStep Steps[] = {
        {"every page full", -1, -1},
        {"room in a middle leaf only", Middle, -1},
        {"room in the first leaf too: its first page with room", InFirst2, InFirst2},
        {"an earlier page of the first leaf", InFirst1, InFirst1},
        {"room in the last leaf wins, from its end", InLast1, InLast1},
        {"a later page of the last leaf", InLast2, InLast2},
    };
    for (const TStep& Step : Steps) {
        SCOPED_TRACE(Step.Name);
        // Setting a count to Full - 1 gives that page a slot. The steps accumulate on the same
        // map, so each later answer must win over the pages freed before it. Entry 2 of the first
        // leaf beats entry 4 because that leaf is searched from its start. Entry 1 of the last
        // leaf beats entry 0 because the last leaf is searched from its end.
        if (Step.Freed >= 0) M.Records.DecRecordCount(S, Step.Freed, Full - 1);
        std::int32_t PageNo = -1;
        const bool Answer = M.Records.FindPageWithFreeSlot(S, PageNo);
        EXPECT_EQ(Found(Answer, PageNo), Found(Step.Want >= 0, Step.Want));
    }
}

// The same rule on seeded random counts over maps of several leaves, worked out from the images.
TEST(PageMapRoom, RandomCountsAnswerByTheRule) {
    for (std::uint32_t Seed = 1; Seed <= 20; ++Seed) {
        SCOPED_TRACE("seed " + std::to_string(Seed));
        std::mt19937 G(Seed);
        constexpr std::int32_t Full = 5;
        TMaps M(128, Full);
        // Between 12 and 61 distinct page numbers for each map; the sets remove repeats so each
        // page is added once.
        const std::int32_t Pages = 12 + std::int32_t(G() % 50);
        std::set<std::int32_t> RecordPages, BlobPages;  // each page enters its map once
        while (std::int32_t(RecordPages.size()) < Pages) RecordPages.insert(std::int32_t(G() % 1000));
        while (std::int32_t(BlobPages.size()) < Pages) BlobPages.insert(std::int32_t(G() % 1000));
        for (const std::int32_t PageNo : RecordPages)
            M.Records.IncRecordCount(S, PageNo, G() % 8 == 0 ? std::int32_t(G() % Full) : Full);
        for (const std::int32_t PageNo : BlobPages) M.Blobs.AddUsedSpace(S, 1 + std::int32_t(G() % 85), PageNo);
        M.Store.ApplyChanges(S);
        const TTreeWalk RecordWalk = WalkMap(M.Store, M.Records.RootPageNo());
        const TTreeWalk BlobWalk = WalkMap(M.Store, M.Blobs.RootPageNo());
        std::int32_t PageNo = -1;
        const std::int32_t WantSlot = ExpectedRoom(RecordWalk, [](std::uint16_t V) { return V < Full; });
        const bool Slot = M.Records.FindPageWithFreeSlot(S, PageNo);
        EXPECT_EQ(Found(Slot, PageNo), Found(WantSlot >= 0, WantSlot));
        // Every BLOB page holds 1 to 85 bytes, and room means V + Size < 86 (128 - 40 - 2). Sizes
        // 85 and 86 therefore never fit, and the map must answer none for them.
        for (const std::int32_t Size : {1, 10, 40, 85, 86}) {
            const std::int32_t Want = ExpectedRoom(BlobWalk, [Size](std::uint16_t V) { return V + Size < 86; });
            const bool Space = M.Blobs.FindPageWithFreeSpace(S, Size, PageNo);
            EXPECT_EQ(Found(Space, PageNo), Found(Want >= 0, Want)) << "size " << Size;
        }
    }
}

// ---- trees made outside the engine ----------------------------------------------------------------------------

std::string Fixture(const std::string& Name) {
    // Fixture files are read whole from the pagemaps folder under the test data directory.
    return disktest::ReadAll(std::string(KVR_TEST_DATA_DIR) + "/pagemaps/" + Name);
}

// Stores Count pages of Bytes as committed pages First, First + 1, ...
void LoadPages(TFakePageStore& Store, const std::string& Bytes, std::int32_t First) {
    // The fixture must be a whole number of pages. ASSERT in a void function returns early,
    // loading nothing more. NextNumber is raised past the highest loaded page, so the store does
    // not hand out a loaded number again.
    const std::size_t Size = Store.PageSize();
    ASSERT_EQ(Bytes.size() % Size, 0u);
    for (std::size_t I = 0; I * Size < Bytes.size(); ++I) {
        const std::int32_t No = First + std::int32_t(I);
        Store.Images[No].assign(Bytes.begin() + std::ptrdiff_t(I * Size), Bytes.begin() + std::ptrdiff_t((I + 1) * Size));
        Store.NextNumber = std::max(Store.NextNumber, No + 1);
    }
}

// The entries the fixture script packs into its root leaf, in page-number order.
const TCounts RootLeafEntries = {{0, 65535}, {3, 22}, {40, 1}, {70000, 0x1234}, {0x01020304, 0x0201}};

TEST(PageMapFixture, ARootLeafBuiltByCountsIsTheScriptsPage) {
    // The fixture is one 256-byte page.
    const std::string File = Fixture("pagemap_root_leaf.bin");
    ASSERT_EQ(File.size(), 256u);
    TFakePageStore Store(256, PageHeader);
    TKVRBTreeRecordPageIndex Records(Store);
    // 100 records per page leaves page 3 room for its second addition after 17. Each other page
    // enters in a single addition, which a new page takes at any size.
    Records.RecordsPerPage = 100;
    Records.CreateRoot(S);
    for (const auto& [PageNo, Count] : std::vector<std::pair<std::int32_t, std::int32_t>>{
             {40, 1}, {70000, 0x1234}, {3, 17}, {0x01020304, 0x0201}, {0, 65535}, {3, 5}})
        Records.IncRecordCount(S, PageNo, Count);
    Store.ApplyChanges(S);
    const TBytes& Page = Store.Images.at(Records.RootPageNo());
    EXPECT_EQ(TKVRPageHeader::GetPageType(Page.data()), ptTableIndex);
    // Of the header, only the page type is compared; the data bytes after the header must match
    // the fixture exactly, whatever order the entries were added in.
    EXPECT_EQ(std::string(Page.begin() + PageHeader, Page.end()), File.substr(PageHeader));
}

TEST(PageMapFixture, TheScriptsRootLeafReadsBack) {
    TFakePageStore Store(256, PageHeader);
    // Both maps share root page 7. They only read it here, and the same 2-byte values serve as
    // record counts and as used bytes.
    LoadPages(Store, Fixture("pagemap_root_leaf.bin"), 7);
    TKVRBTreeRecordPageIndex Records(Store);
    TKVRBTreeBlobPageIndex Blobs(Store);
    Records.SetRootPageNo(7);
    Blobs.SetRootPageNo(7);
    const auto [Forward, Backward] = ReadBothWays(Records);
    EXPECT_EQ(Show(Forward), Show(RootLeafEntries));
    EXPECT_EQ(Show(Backward), Show(RootLeafEntries));
    std::int64_t Total = 0;
    for (const auto& [PageNo, Count] : RootLeafEntries) {
        std::int64_t RecNo = -1;
        // Position 0 of a page numbers its first record, which is the running total of the counts
        // on the pages before it.
        Records.GetRecNo(S, PageNo, RecNo, 0);
        EXPECT_EQ(RecNo, Total) << PageNo;
        EXPECT_EQ(Blobs.GetUsedSpace(S, PageNo), Count);
        Total += Count;
    }
    EXPECT_EQ(CodeOf([&] { Records.CheckRecordCount(S, Total); }), 0);
    std::int32_t PageNo = -1, Position = -1;
    // 65535 + 22 + 1 = 65558 records come before page 70000, so this is position 0x1233 there, its
    // last record.
    Records.FindPageByRecNo(S, PageNo, Position, 65535 + 22 + 1 + 0x1233);
    EXPECT_EQ(PageNo, 70000);
    EXPECT_EQ(Position, 0x1233);
    EXPECT_EQ(CodeOf([&] { Records.FindPageByRecNo(S, PageNo, Position, Total); }), errPageMapRecNoPastEnd);
}

// Pages 0..3 of the script: root node 0 over leaves 1 {5: 3, 20: 7, 41: 1}, 2 (no entries, as an older
// tree may hold) and 3 {60: 2, 75: 9}.
struct TThreeLeaves {
    // The members are built first, Store then Records; the body then loads pages 0..3 and points
    // the map at root 0.
    TThreeLeaves() {
        LoadPages(Store, Fixture("pagemap_three_leaves.bin"), 0);
        Records.SetRootPageNo(0);
    }
    TFakePageStore Store{256, PageHeader};
    TKVRBTreeRecordPageIndex Records{Store};
};

TEST(PageMapFixture, WalksPassOverAnEmptyLeaf) {
    TThreeLeaves T;
    // The counts total 3 + 7 + 1 + 2 + 9 = 22, which CheckRecordCount confirms below.
    const TCounts Want = {{5, 3}, {20, 7}, {41, 1}, {60, 2}, {75, 9}};
    EXPECT_EQ(IntegrityCode(T.Store, T.Records), 0);
    const auto [Forward, Backward] = ReadBothWays(T.Records);
    EXPECT_EQ(Show(Forward), Show(Want));
    EXPECT_EQ(Show(Backward), Show(Want));
    std::int32_t PageNo = -1, Position = -1;
    EXPECT_TRUE(T.Records.NextPage(S, 41, PageNo));
    EXPECT_EQ(PageNo, 60);
    EXPECT_TRUE(T.Records.PriorPage(S, 60, PageNo));
    EXPECT_EQ(PageNo, 41);
    // 3 + 7 + 1 = 11 records come before page 60, so record 11 is its position 0 across the empty
    // leaf.
    T.Records.FindPageByRecNo(S, PageNo, Position, 11);
    EXPECT_EQ(PageNo, 60);
    EXPECT_EQ(Position, 0);
    std::int64_t RecNo = -1;
    // 22 - 9 = 13 records come before page 75, so its position 1 is record 14.
    T.Records.GetRecNo(S, 75, RecNo, 1);
    EXPECT_EQ(RecNo, 14);
    EXPECT_EQ(CodeOf([&] { T.Records.CheckRecordCount(S, 22); }), 0);
    // From the last leaf's end, 75 holds 9 (no room) and 60 holds 2, which is below 3.
    T.Records.RecordsPerPage = 3;  // room in 60, searched from the last leaf's end
    EXPECT_TRUE(T.Records.FindPageWithFreeSlot(S, PageNo));
    EXPECT_EQ(PageNo, 60);
    // Neither 9 nor 2 is below 2, so the first leaf is searched from its start: 5 holds 3, 20
    // holds 7, then 41 holds 1.
    T.Records.RecordsPerPage = 2;  // none in the last leaf; 41 in the first
    EXPECT_TRUE(T.Records.FindPageWithFreeSlot(S, PageNo));
    EXPECT_EQ(PageNo, 41);
    EXPECT_EQ(T.Store.LentPageCount(), 0);
}

// Paths that do not fit the tree: a level that must move to a missing neighbour, a position on the empty
// leaf. A refused move leaves the path as it was.
TEST(PageMapFixture, PathsThatDoNotFitTheTreeAreRefused) {
    TThreeLeaves T;
    // Builds a path top level first from (page, entry, entry count) triples, without checking them
    // against the tree.
    auto PathOf = [](std::initializer_list<TKVRKeyPathLevel> Levels) {
        TKVRKeyPath P;
        for (const TKVRKeyPathLevel& L : Levels) P.Push(L.PageNo, L.EntryNo, L.EntryCount);
        return P;
    };
    struct TCase {
        const char* Name;
        TKVRKeyPath Path;
        std::function<void(TKVRKeyPath&)> Op;
        std::int32_t Code;
    };
    // Each path names pages or entries that do not match the loaded tree. Each operation must
    // raise its own code.
    const TCase Cases[] = {
        {"Next from the last leaf under an entry that is not the last",
         PathOf({{0, 0, 3}, {3, 0, 1}}), [&](TKVRKeyPath& P) { T.Records.Next(S, P); }, errPageMapNextNoLink},
        {"Prior from the first leaf under an entry that is not the first",
         PathOf({{0, 2, 3}, {1, 0, 1}}), [&](TKVRKeyPath& P) { T.Records.Prior(S, P); }, errPageMapPriorNoLink},
        {"GetKey on the empty leaf", PathOf({{0, 1, 3}, {2, 0, 1}}), [&](TKVRKeyPath& P) { T.Records.GetKey(S, P); },
         errPageMapKeyNoPosition},
        {"GetValue on a node", PathOf({{0, 1, 3}}), [&](TKVRKeyPath& P) { T.Records.GetValue(S, P); },
         errPageMapValueNoPosition},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TKVRKeyPath Path = C.Path;
        EXPECT_EQ(CodeOf([&] { C.Op(Path); }), C.Code);
        // A refused operation must leave the path exactly as it was given.
        EXPECT_EQ(CompareKeyPaths(Path, C.Path), 0);
        EXPECT_EQ(T.Store.LentPageCount(), 0);
    }
    TKVRKeyPath End;
    ASSERT_TRUE(T.Records.Last(S, End));
    const TKVRKeyPath Before = End;
    // At the last entry, Next answers false instead of raising.
    EXPECT_FALSE(T.Records.Next(S, End));
    EXPECT_EQ(CompareKeyPaths(End, Before), 0) << "the end leaves the path as it was";
}

// A map whose counts add up past 2^32: 70000 pages of 65535 records each, written as committed images of
// 4096-byte pages (a root node over full leaves), as a table of that many pages would hold.
TEST(PageMapFixture, RecordNumbersPastFourBillionAreSummedWhole) {
    // 70000 pages at 600 per leaf needs (70000 + 599) / 600 = 117 leaves, the last holding 400
    // entries.
    constexpr std::int32_t Pages = 70000, PerLeaf = 600;
    TFakePageStore Store(4096, PageHeader);
    const std::int32_t Leaves = (Pages + PerLeaf - 1) / PerLeaf;
    TCraftPage Root;
    Root.IsRoot = true;
    Root.IsLeaf = false;
    Root.KeySize = 4;
    for (std::int32_t L = 0; L < Leaves; ++L) {
        TCraftPage Leaf;
        Leaf.KeySize = 4;
        // Leaf L is page L + 1, so its previous leaf L - 1 is page L and its next is page L + 2;
        // -1 marks the ends.
        Leaf.Prev = L > 0 ? L : -1;  // leaf L is page L + 1
        Leaf.Next = L + 1 < Leaves ? L + 2 : -1;
        for (std::int32_t PageNo = L * PerLeaf; PageNo < std::min(Pages, (L + 1) * PerLeaf); ++PageNo) {
            // A leaf entry is a 4-byte page number and a 2-byte count of 65535.
            TBytes Entry(6);
            PutLE(Entry.data(), std::uint32_t(PageNo), 4);
            PutLE(Entry.data() + 4, 65535, 2);
            Leaf.Entries.push_back(Entry);
        }
        WriteImage(Store, L + 1, Leaf);
        // A root entry is the first key of its leaf followed by the leaf's 4-byte page number.
        TBytes Entry(8);
        PutLE(Entry.data(), std::uint32_t(L * PerLeaf), 4);
        PutLE(Entry.data() + 4, std::uint32_t(L + 1), 4);
        Root.Entries.push_back(Entry);
    }
    WriteImage(Store, 0, Root);
    TKVRBTreeRecordPageIndex Records(Store);
    Records.SetRootPageNo(0);
    // 70000 * 65535 = 4,587,450,000, more than 2^32 = 4,294,967,296, so a 32-bit sum would wrap.
    const std::int64_t Total = std::int64_t(Pages) * 65535;
    ASSERT_GT(Total, std::int64_t(1) << 32);
    EXPECT_EQ(CodeOf([&] { Records.CheckRecordCount(S, Total); }), 0);
    std::string Message;
    // The mismatch message must show the whole 64-bit total, not a truncated one.
    EXPECT_EQ(CodeOf([&] { Records.CheckRecordCount(S, 0); }, &Message), errPageMapRecordCount);
    EXPECT_NE(Message.find("RecordPageIndex.RecordCount=" + std::to_string(Total) + ","), std::string::npos) << Message;
    std::int32_t PageNo = -1, Position = -1;
    // Total - 2 is two records before the end, so it falls on the last page, 69999, at position
    // 65535 - 2 = 65533.
    Records.FindPageByRecNo(S, PageNo, Position, Total - 2);
    EXPECT_EQ(PageNo, Pages - 1);
    EXPECT_EQ(Position, 65533);
    std::int64_t RecNo = -1;
    Records.GetRecNo(S, Pages - 1, RecNo, 65533);
    EXPECT_EQ(RecNo, Total - 2);
    EXPECT_EQ(CodeOf([&] { Records.FindPageByRecNo(S, PageNo, Position, Total); }), errPageMapRecNoPastEnd);
}

// ---- the whole tree ------------------------------------------------------------------------------------------

TEST(PageMapTree, EmptyKeepsOnlyTheRootAndDropRemovesEveryPage) {
    TMaps M(90);
    // Sixty pages of one record each on 90-byte pages make a tree of at least three levels.
    for (std::int32_t PageNo = 0; PageNo < 60; ++PageNo) M.Records.IncRecordCount(S, PageNo, 1);
    M.Store.ApplyChanges(S);
    const std::int32_t RootNo = M.Records.RootPageNo();
    ASSERT_GE(WalkMap(M.Store, RootNo).Levels.size(), 3u);

    // Empty keeps the root's page number and leaves it as a leaf with no entries. Every other page
    // of the tree must leave the store, so only the two roots remain, and the map is still usable
    // afterwards.
    M.Records.Empty(S);
    M.Store.ApplyChanges(S);
    EXPECT_EQ(M.Records.RootPageNo(), RootNo);
    EXPECT_EQ(M.Store.Images.size(), 2u) << "the two roots";
    const TImagePage Root = ReadImage(M.Store, RootNo, 2);
    EXPECT_TRUE(Root.IsRoot && Root.IsLeaf);
    EXPECT_EQ(Root.Count, 0);
    std::int32_t PageNo = -1;
    EXPECT_FALSE(M.Records.FirstPage(S, PageNo));
    M.Records.IncRecordCount(S, 5, 2);
    M.Store.ApplyChanges(S);
    EXPECT_EQ(Show(M.Committed(M.Records)), Show({{5, 2}}));

    // Drop removes the root too and sets the root number to -1. A second Drop raises nothing, and
    // CreateRoot then gives an empty tree again.
    M.Records.Drop(S);
    M.Store.ApplyChanges(S);
    EXPECT_EQ(M.Records.RootPageNo(), -1);
    EXPECT_EQ(M.Store.Images.count(RootNo), 0u);
    EXPECT_EQ(M.Store.Images.size(), 1u) << "the BLOB map's root";
    EXPECT_EQ(CodeOf([&] { M.Records.Drop(S); }), 0);
    M.Records.CreateRoot(S);
    M.Store.ApplyChanges(S);
    EXPECT_EQ(Show(M.Committed(M.Records)), "");
}

// Every operation, with each page of a three-level map failing to read in turn: the operation raises the
// read's code or succeeds without that page, every lent page is back, and a rollback restores the map.
TEST(PageMapFailures, AFailedPageReadGivesEveryPageBack) {
    // MaxCached 0 makes every lend a store read, so each FailReads entry is hit whenever the
    // operation needs that page.
    TMaps M(90, 4, 0);  // no idle pages cached: every lend reads the store
    // Pages 0, 2, ..., 38 with counts 1 or 3 (PageNo % 4 is 0 or 2), totalling 40 records. Page 10
    // therefore has room for one more, and record 30 exists.
    for (std::int32_t PageNo = 0; PageNo < 40; PageNo += 2) M.Records.IncRecordCount(S, PageNo, 1 + PageNo % 4);
    M.Store.ApplyChanges(S);
    const auto Before = M.Store.Images;
    const std::int32_t RootNo = M.Records.RootPageNo();
    const TCounts Counts = M.Committed(M.Records);
    const std::vector<std::pair<const char*, std::function<void()>>> Ops = {
        {"a count added", [&] { M.Records.IncRecordCount(S, 10, 1); }},
        {"a page added", [&] { M.Records.IncRecordCount(S, 11, 1); }},
        {"a page removed", [&] { M.Records.DecRecordCount(S, 8, 0); }},
        {"a free slot", [&] { std::int32_t P; M.Records.FindPageWithFreeSlot(S, P); }},
        {"a record number", [&] { std::int32_t P, Q; M.Records.FindPageByRecNo(S, P, Q, 30); }},
        {"the number of a record", [&] { std::int64_t R; M.Records.GetRecNo(S, 30, R, 0); }},
        {"the next page", [&] { std::int32_t P; M.Records.NextPage(S, 18, P); }},
        {"the page before", [&] { std::int32_t P; M.Records.PriorPage(S, 20, P); }},
        {"the record count", [&] { M.Records.CheckRecordCount(S, 0); }},
        {"emptied", [&] { M.Records.Empty(S); }},
        {"dropped", [&] { M.Records.Drop(S); }},
    };
    // Each operation is run with each committed page unreadable in turn. Afterwards the session is
    // cancelled and the root number reset, because Drop and Empty may have changed it. The images
    // and counts must then equal the committed state exactly.
    for (const auto& [Name, Op] : Ops)
        for (const auto& [FailingNo, Image] : Before) {
            SCOPED_TRACE(std::string(Name) + ", page " + std::to_string(FailingNo) + " unreadable");
            M.Store.FailReads = {FailingNo};
            const std::int32_t Code = CodeOf(Op);
            // An operation that does not need the failing page succeeds, or raises its own
            // mismatch code; otherwise it must raise the read's code.
            EXPECT_TRUE(Code == 0 || Code == errPageMapRecordCount || Code == errPageReadFailed) << Code;
            EXPECT_EQ(M.Store.LentPageCount(), 0);
            M.Store.FailReads.clear();
            M.Store.CancelChanges(S);
            M.Records.SetRootPageNo(RootNo);
            ASSERT_EQ(M.Store.Images, Before);
            ASSERT_EQ(Show(M.Committed(M.Records)), Show(Counts));
        }
}

}  // namespace
