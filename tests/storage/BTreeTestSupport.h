#pragma once
// Helpers of the B-tree tests: a table's records for a record key reference to read, B-tree page images
// read and written byte by byte by the page format (without TKVRBTreePage, so that a fault of the page view
// cannot hide itself), and a walker that checks a committed tree from its images.
//
// The images are the committed pages of a TFakePageStore: walk a tree only after ApplyChanges.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/KVRBTreeKeys.h"
#include "engine/storage/KVRBase.h"
#include "engine/storage/KVRPage.h"
#include "tests/storage/FakePageStore.h"

namespace btreetest {

using TBytes = std::vector<std::uint8_t>;

inline std::uint32_t GetLE(const std::uint8_t* P, int Size) {
    std::uint32_t V = 0;
    for (int I = Size - 1; I >= 0; --I) V = (V << 8) | P[I];
    return V;
}
inline void PutLE(std::uint8_t* P, std::uint64_t V, int Size) {
    for (int I = 0; I < Size; ++I, V >>= 8) P[I] = std::uint8_t(V);
}

// The B-tree page header as the format draws it: offsets in the data area.
constexpr int OffIsRoot = 0, OffIsLeaf = 1, OffPrev = 2, OffNext = 6, OffRootFlag = 10, OffExtended = 11,
              OffKeySize = 12, OffCount = 14, OffExtraHeader = 16, BTreeHeaderSize = 18;
constexpr int NodeValueSize = 4;

// One B-tree page as its bytes say.
struct TImagePage {
    std::int32_t PageNo = -1;
    bool IsRoot = false, IsLeaf = false;
    std::int32_t Prev = -1, Next = -1;
    std::uint8_t RootFlag = 0, Extended = 0;
    std::uint16_t KeySize = 0, Count = 0, ExtraHeader = 0;
    std::vector<TBytes> Keys, Values;  // Count of each (fewer when the entries run past the page)

    std::int32_t Child(std::size_t I) const { return std::int32_t(GetLE(Values[I].data(), 4)); }
};

inline std::uint8_t* ImageData(TFakePageStore& Store, std::int32_t PageNo) {
    return Store.Images.at(PageNo).data() + Store.HeaderSize();
}

// Reads committed page PageNo; leaf values are LeafValueSize bytes.
inline TImagePage ReadImage(const TFakePageStore& Store, std::int32_t PageNo, std::int32_t LeafValueSize) {
    const TBytes& Image = Store.Images.at(PageNo);
    const std::uint8_t* D = Image.data() + Store.HeaderSize();
    const std::int32_t DataSize = Store.PageSize() - Store.HeaderSize();
    TImagePage P;
    P.PageNo = PageNo;
    P.IsRoot = D[OffIsRoot] != 0;
    P.IsLeaf = D[OffIsLeaf] != 0;
    P.Prev = std::int32_t(GetLE(D + OffPrev, 4));
    P.Next = std::int32_t(GetLE(D + OffNext, 4));
    P.RootFlag = D[OffRootFlag];
    P.Extended = D[OffExtended];
    P.KeySize = std::uint16_t(GetLE(D + OffKeySize, 2));
    P.Count = std::uint16_t(GetLE(D + OffCount, 2));
    P.ExtraHeader = std::uint16_t(GetLE(D + OffExtraHeader, 2));
    const std::int32_t ValueSize = P.IsLeaf ? LeafValueSize : NodeValueSize;
    const std::int32_t Entry = P.KeySize + ValueSize + (P.Extended ? 6 : 0);
    for (std::int32_t I = 0; I < P.Count; ++I) {
        const std::int32_t At = BTreeHeaderSize + P.ExtraHeader + I * Entry;
        if (At + Entry > DataSize) break;
        P.Keys.emplace_back(D + At, D + At + P.KeySize);
        P.Values.emplace_back(D + At + P.KeySize, D + At + P.KeySize + ValueSize);
    }
    return P;
}

// A page image to write: entries are key bytes followed by value bytes.
struct TCraftPage {
    bool IsRoot = false, IsLeaf = true;
    std::int32_t Prev = -1, Next = -1;
    std::uint16_t KeySize = 0;
    std::vector<TBytes> Entries;
};

// Stores Page as committed page PageNo: a page header of type ptTableIndex, then the B-tree page. New page
// numbers of the store start after it.
inline void WriteImage(TFakePageStore& Store, std::int32_t PageNo, const TCraftPage& Page) {
    TBytes Image(Store.PageSize(), 0);
    if (Store.HeaderSize() > 0) {
        TKVRPageHeader::Init(Image.data());
        TKVRPageHeader::SetPageType(Image.data(), ptTableIndex);
    }
    std::uint8_t* D = Image.data() + Store.HeaderSize();
    D[OffIsRoot] = Page.IsRoot;
    D[OffIsLeaf] = Page.IsLeaf;
    PutLE(D + OffPrev, std::uint32_t(Page.Prev), 4);
    PutLE(D + OffNext, std::uint32_t(Page.Next), 4);
    D[OffRootFlag] = Page.IsRoot;
    PutLE(D + OffKeySize, Page.KeySize, 2);
    PutLE(D + OffCount, Page.Entries.size(), 2);
    std::size_t At = BTreeHeaderSize;
    for (const TBytes& E : Page.Entries) {
        std::memcpy(D + At, E.data(), E.size());
        At += E.size();
    }
    Store.Images[PageNo] = std::move(Image);
    if (Store.NextNumber <= PageNo) Store.NextNumber = PageNo + 1;
}

// Orders two stored keys as the tree must (a tie the stored bytes cannot settle counts as equal).
using TStoredCompare = std::function<int(const std::uint8_t*, const std::uint8_t*)>;

struct TLeafEntry {
    TBytes Key, Value;
    bool operator==(const TLeafEntry&) const = default;
};

// What a walk of a committed tree found.
struct TTreeWalk {
    std::vector<std::string> Problems;            // empty when the tree is sound
    std::vector<std::vector<std::int32_t>> Levels;  // page numbers of each level, the root's first
    std::map<std::int32_t, TImagePage> Pages;
    std::vector<TLeafEntry> Forward;              // the leaves' entries along the next links
    std::vector<TLeafEntry> Backward;             // along the previous links, put back in forward order
    std::map<std::int32_t, std::int32_t> LeafStart;  // leaf page -> position of its entry 0

    std::string Report() const {
        std::string S;
        for (std::size_t I = 0; I < Problems.size() && I < 8; ++I) S += Problems[I] + "\n";
        return S;
    }
    // The leaf position Path leads to, -1 when Path is not a descent through this tree (each level's page,
    // entry and entry count as the pages hold them, each entry leading to the next level's page).
    std::int32_t PositionOf(const TKVRKeyPath& Path) const {
        if (Path.Count != std::int32_t(Levels.size()) || Levels.empty()) return -1;
        std::int32_t PageNo = Levels[0][0];
        for (std::int32_t L = 0; L < Path.Count; ++L) {
            const TKVRKeyPathLevel& V = Path.Levels[L];
            const auto It = Pages.find(PageNo);
            if (It == Pages.end() || V.PageNo != PageNo || V.EntryCount != It->second.Count || V.EntryNo < 0 ||
                V.EntryNo >= It->second.Count)
                return -1;
            if (It->second.IsLeaf) return L + 1 == Path.Count ? LeafStart.at(PageNo) + V.EntryNo : -1;
            PageNo = It->second.Child(std::size_t(V.EntryNo));
        }
        return -1;
    }
};

// Walks the tree at RootNo level by level and checks: every page is read once; the root says it is the
// root and has no neighbours, no other page says so; key size, header size and entry size as the format
// has them; no page overfull and no page but the root empty; a level holds only leaves or only nodes and
// leaves are all on the last; each level is linked both ways across parents with -1 at both ends; node
// entry i >= 1 is not above the first key of its subtree and not below the last key of subtree i - 1.
// The leaves are then read along the links both ways.
inline TTreeWalk WalkTree(const TFakePageStore& Store, std::int32_t RootNo, std::int32_t KeySize,
                          std::int32_t LeafValueSize, const TStoredCompare& Compare) {
    TTreeWalk W;
    auto Problem = [&](std::int32_t PageNo, const std::string& What) {
        W.Problems.push_back("page " + std::to_string(PageNo) + ": " + What);
    };
    const std::int32_t DataSize = Store.PageSize() - Store.HeaderSize();
    std::set<std::int32_t> Seen;
    std::vector<std::int32_t> Level = {RootNo};
    while (!Level.empty()) {
        std::vector<std::int32_t> Below;
        int Leaves = 0;
        for (std::size_t I = 0; I < Level.size(); ++I) {
            const std::int32_t No = Level[I];
            if (!Seen.insert(No).second) {
                Problem(No, "reached twice");
                return W;
            }
            if (!Store.Images.count(No)) {
                Problem(No, "not in the store");
                return W;
            }
            const TImagePage P = ReadImage(Store, No, LeafValueSize);
            const bool Root = No == RootNo;
            if (P.IsRoot != Root) Problem(No, "IsRoot " + std::to_string(P.IsRoot));
            if (P.KeySize != KeySize) Problem(No, "KeySize " + std::to_string(P.KeySize));
            if (P.Extended != 0 || P.ExtraHeader != 0) Problem(No, "extended entries or extra header");
            const std::int32_t Entry = KeySize + (P.IsLeaf ? LeafValueSize : NodeValueSize);
            if (P.Count * Entry + BTreeHeaderSize > DataSize) {
                Problem(No, "overfull: " + std::to_string(P.Count) + " entries");
                return W;
            }
            if (P.Count == 0 && !Root) Problem(No, "empty");
            if (P.Count == 0 && !P.IsLeaf) {
                Problem(No, "empty node");
                return W;
            }
            const std::int32_t WantPrev = I > 0 ? Level[I - 1] : -1;
            const std::int32_t WantNext = I + 1 < Level.size() ? Level[I + 1] : -1;
            if (P.Prev != WantPrev) Problem(No, "prev " + std::to_string(P.Prev) + ", want " + std::to_string(WantPrev));
            if (P.Next != WantNext) Problem(No, "next " + std::to_string(P.Next) + ", want " + std::to_string(WantNext));
            Leaves += P.IsLeaf;
            if (!P.IsLeaf)
                for (std::size_t E = 0; E < P.Count; ++E) Below.push_back(P.Child(E));
            W.Pages.emplace(No, P);
        }
        if (Leaves != 0 && Leaves != std::int32_t(Level.size())) Problem(Level[0], "leaves and nodes on one level");
        W.Levels.push_back(Level);
        Level = std::move(Below);
    }
    // The first and last key of every subtree, from the leaves up (none for a subtree of empty leaves).
    std::map<std::int32_t, TBytes> FirstKey, LastKey;
    for (auto L = W.Levels.rbegin(); L != W.Levels.rend(); ++L) {
        for (const std::int32_t No : *L) {
            const TImagePage& P = W.Pages.at(No);
            if (P.IsLeaf) {
                if (P.Count == 0) continue;
                FirstKey[No] = P.Keys.front();
                LastKey[No] = P.Keys.back();
                continue;
            }
            const TBytes* Last = nullptr;  // of the subtrees before entry E
            for (std::size_t E = 0; E < P.Count; ++E) {
                const auto First = FirstKey.find(P.Child(E));
                if (E > 0 && First != FirstKey.end() && Compare(P.Keys[E].data(), First->second.data()) > 0)
                    Problem(No, "entry " + std::to_string(E) + " above its subtree's first key");
                if (E > 0 && Last && Compare(P.Keys[E].data(), Last->data()) < 0)
                    Problem(No, "entry " + std::to_string(E) + " below the previous subtree's last key");
                if (First == FirstKey.end()) continue;
                if (!FirstKey.count(No)) FirstKey[No] = First->second;
                Last = &LastKey.at(P.Child(E));
                LastKey[No] = *Last;
            }
        }
    }
    const std::vector<std::int32_t>& LeafLevel = W.Levels.back();
    std::int32_t Position = 0;
    for (const std::int32_t No : LeafLevel) {
        W.LeafStart[No] = Position;
        Position += W.Pages.at(No).Count;
    }
    // Both link walks are bounded by the leaf count, so a wrong link cannot loop.
    std::int32_t No = LeafLevel.front();
    for (std::size_t Steps = 0; No != -1 && Steps < LeafLevel.size() && W.Pages.count(No); ++Steps) {
        const TImagePage& P = W.Pages.at(No);
        for (std::size_t E = 0; E < P.Count; ++E) W.Forward.push_back({P.Keys[E], P.Values[E]});
        No = P.Next;
    }
    No = LeafLevel.back();
    for (std::size_t Steps = 0; No != -1 && Steps < LeafLevel.size() && W.Pages.count(No); ++Steps) {
        const TImagePage& P = W.Pages.at(No);
        for (std::size_t E = P.Count; E-- > 0;) W.Backward.push_back({P.Keys[E], P.Values[E]});
        No = P.Prev;
    }
    std::reverse(W.Backward.begin(), W.Backward.end());
    return W;
}

// The records of a table, for a record key reference to read when it settles a prefix tie. Records stay
// readable after their entries leave a tree (a deleted key is still searched for).
class TFakeKeySource : public IKVRIndexKeySource {
public:
    TKVRFieldDefs Fields;
    std::map<TKVRRecordID, TBytes> Records;
    std::set<TKVRRecordID> Unreadable;
    std::int64_t Reads = 0;

    const TKVRFieldDefs* GetIndexFieldDefs() const override { return &Fields; }
    bool ReadIndexRecord(std::int32_t, const TKVRRecordID& RecordID, std::uint8_t* Record) override {
        ++Reads;
        const auto It = Records.find(RecordID);
        if (It == Records.end() || Unreadable.count(RecordID)) return false;
        std::memcpy(Record, It->second.data(), It->second.size());
        return true;
    }

    void AddField(const std::string& Name, TKVRDataType Type, std::int32_t Size) {
        TKVRFieldDef& F = Fields.AddFieldDef();
        F.SetName(Name);
        F.SetFieldType(Type, Size);
        Fields.RecalculateOffsets();
    }
    const TKVRFieldDef& Field(std::int32_t I) const { return Fields.GetFieldDef(I); }
};

inline TBytes StoredRecordID(const TKVRRecordID& ID) {
    TBytes B(TKVRRecordID::StoredSize);
    ID.Store(B.data());
    return B;
}

}  // namespace btreetest
