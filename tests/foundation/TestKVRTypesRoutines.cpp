#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "tests/foundation/KVRTestSupport.h"
#include "engine/foundation/KVRStream.h"
#include "engine/foundation/KVRTypesRoutines.h"

namespace {

// ---- TKVRIntegerArray -----------------------------------------------------------------------------------

TEST(KVRIntegerArray, CapacityFollowsTheDoublingDeltas) {
    TKVRIntegerArray A(0, 10, 100);
    std::vector<std::int32_t> Seen;
    for (std::int32_t i = 0; i < 300; ++i) {
        A.Append(i);
        if (Seen.empty() || Seen.back() != A.Capacity()) Seen.push_back(A.Capacity());
    }
    EXPECT_EQ(Seen, (std::vector<std::int32_t>{20, 60, 140, 240, 340}));
    for (std::int32_t i = 0; i < 300; ++i) ASSERT_EQ(A[i], i);
}

TEST(KVRIntegerArray, Cases) {
    TKVRIntegerArray A(0, 10, 100);
    for (std::int32_t V : {5, 7, 9, 11}) A.Append(V);
    A.Delete(1);
    EXPECT_EQ(A.Count(), 3);
    EXPECT_EQ(std::vector<std::int32_t>(A.Items(), A.Items() + A.Count()), (std::vector<std::int32_t>{5, 9, 11}));
    EXPECT_TRUE(A.Contains(11));
    EXPECT_FALSE(A.Contains(7));
    A.Delete(2);
    EXPECT_FALSE(A.Contains(11)) << "an item past Count is not found";
    std::string Text;
    EXPECT_EQ(CodeOf([&] { A.Delete(2); }, &Text), errIntegerArrayDeleteRange);
    EXPECT_EQ(Text, "Invalid item number - ItemNo = 2, ItemCount = 2 - Native error: 39150");
    EXPECT_EQ(CodeOf([&] { A.Delete(-1); }), errIntegerArrayDeleteRange);
    EXPECT_EQ(CodeOf([&] { A.SetCount(-1); }), errIntegerArrayCountInvalid);
    A.SetCount(0);
    EXPECT_EQ(A.Capacity(), 0);
    TKVRIntegerArray Sized(5, 1, 8);
    EXPECT_EQ(Sized.Count(), 5);
    EXPECT_GE(Sized.Capacity(), 5);
}

// ---- TKVRBitsArray --------------------------------------------------------------------------------------

TEST(KVRBitsArray, SpecimenQueries) {
    TKVRBitsArray B;
    B.SetSize(10);
    for (int N : {1, 3, 9}) B.SetBit(N, true);
    B.SetBit(3, true);  // already set: the count must not move
    EXPECT_EQ(B.SetBitCount(), 3);
    EXPECT_EQ(B.GetNthSetBit(2), 9);
    EXPECT_EQ(B.GetSetBitRank(3), 1);
    EXPECT_EQ(B.GetSetBitRank(2), 0);
    std::int32_t Bit = -1;
    ASSERT_TRUE(B.FindNextSetBit(false, true, 3, Bit));
    EXPECT_EQ(Bit, 9);
    ASSERT_TRUE(B.FindNextSetBit(false, false, 3, Bit));
    EXPECT_EQ(Bit, 1);
    EXPECT_FALSE(B.FindNextSetBit(false, true, 9, Bit)) << "from the last bit forward";
    EXPECT_FALSE(B.FindNextSetBit(false, false, 0, Bit)) << "from bit 0 backward";
    ASSERT_TRUE(B.FindFirst(false, Bit));
    EXPECT_EQ(Bit, 0);

    struct ErrorCase {
        const char* Name;
        std::function<void()> Fn;
        std::int32_t Code;
        const char* Text;
    };
    const ErrorCase Errors[] = {
        {"get at BitCount", [&] { B.GetBit(10); }, 10394, "Invalid bit no = 10, number of bits = 10 - Native error: 10394"},
        {"get negative", [&] { B.GetBit(-1); }, 10394, "Invalid bit no = -1, number of bits = 10 - Native error: 10394"},
        {"set at BitCount", [&] { B.SetBit(10, true); }, 10395, "Invalid bit no = 10, number of bits = 10 - Native error: 10395"},
        {"select past count", [&] { B.GetNthSetBit(3); }, 10428,
         "Invalid set bit no = 3, number of set bits = 3 - Native error: 10428"},
        {"rank past end", [&] { B.GetSetBitRank(10); }, 10429, "Invalid bit no = 10, number of bits = 10 - Native error: 10429"},
        {"negative size", [&] { B.SetSize(-1); }, 39151, "Invalid number of bits = -1 - Native error: 39151"},
    };
    for (const ErrorCase& C : Errors) {
        std::string Text;
        EXPECT_EQ(CodeOf(C.Fn, &Text), C.Code) << C.Name;
        EXPECT_EQ(Text, C.Text) << C.Name;
    }
}

// Bits cut off by a shrink, or set by SetAll past the end, never return when the map grows again.
TEST(KVRBitsArray, GrowShrinkRegrow) {
    struct Case {
        const char* Name;
        std::function<void(TKVRBitsArray&)> Prepare;
        std::int32_t ShrinkTo;
        std::int32_t RegrowTo;
        std::int32_t ExpectedSet;
    };
    const Case Cases[] = {
        {"all set, cut mid-byte", [](TKVRBitsArray& B) { B.SetSize(16); B.SetAll(); }, 5, 16, 5},
        {"all set, cut to a byte edge", [](TKVRBitsArray& B) { B.SetSize(16); B.SetAll(); }, 8, 16, 8},
        {"SetAll on 5 bits, regrow", [](TKVRBitsArray& B) { B.SetSize(5); B.SetAll(); }, 5, 8, 5},
        {"high bits set, cut below", [](TKVRBitsArray& B) { B.SetSize(20); B.SetBit(6, true); B.SetBit(19, true); }, 4, 20, 0},
        {"cut to 0, regrow", [](TKVRBitsArray& B) { B.SetSize(9); B.SetAll(); }, 0, 9, 0},
        {"grow only", [](TKVRBitsArray& B) { B.SetSize(3); B.SetBit(2, true); }, 3, 100, 1},
    };
    for (const Case& C : Cases) {
        TKVRBitsArray B;
        C.Prepare(B);
        B.SetSize(C.ShrinkTo);
        B.SetSize(C.RegrowTo);
        EXPECT_EQ(B.SetBitCount(), C.ExpectedSet) << C.Name;
        int Counted = 0;
        for (int i = 0; i < B.BitCount(); ++i) Counted += B.GetBit(i);
        EXPECT_EQ(Counted, C.ExpectedSet) << C.Name;
        for (int i = C.ShrinkTo; i < C.RegrowTo; ++i) EXPECT_FALSE(B.GetBit(i)) << C.Name << " bit " << i;
    }
}

// Random operations checked against std::vector<bool>.
TEST(KVRBitsArray, MatchesAModel) {
    std::mt19937 Rng(20261212);
    TKVRBitsArray B;
    std::vector<bool> M;
    auto Rand = [&](int N) { return static_cast<std::int32_t>(Rng() % static_cast<unsigned>(N)); };
    for (int Step = 0; Step < 20000; ++Step) {
        const int Op = Rand(100);
        if (Op < 3) {
            const std::int32_t N = Rand(200);
            B.SetSize(N);
            M.resize(static_cast<std::size_t>(N), false);
        } else if (Op < 4) {
            B.SetAll();
            std::fill(M.begin(), M.end(), true);
        } else if (Op < 6) {
            TKVRMemoryStream S;
            B.SaveToStream(S);
            ASSERT_EQ(S.GetSize(), 8 + (std::int64_t(B.BitCount()) + 7) / 8);
            S.SetPosition(0);
            TKVRBitsArray L;
            L.LoadFromStream(S);
            ASSERT_EQ(L.BitCount(), B.BitCount());
            ASSERT_EQ(L.SetBitCount(), B.SetBitCount());
        } else if (!M.empty() && Op < 60) {
            const std::int32_t N = Rand(static_cast<int>(M.size()));
            const bool V = Rand(2);
            B.SetBit(N, V);
            M[static_cast<std::size_t>(N)] = V;
        } else if (!M.empty()) {
            const std::int32_t N = Rand(static_cast<int>(M.size()));
            const bool Fw = Rand(2);
            std::int32_t Want = -1;
            if (Fw) {
                for (std::size_t i = static_cast<std::size_t>(N) + 1; i < M.size() && Want < 0; ++i) {
                    if (M[i]) Want = static_cast<std::int32_t>(i);
                }
            } else {
                for (std::int32_t i = N - 1; i >= 0 && Want < 0; --i) {
                    if (M[static_cast<std::size_t>(i)]) Want = i;
                }
            }
            std::int32_t Got = -1;
            const bool Found = B.FindNextSetBit(false, Fw, N, Got);
            ASSERT_EQ(Found, Want >= 0) << "step " << Step;
            if (Found) {
                ASSERT_EQ(Got, Want) << "step " << Step;
            }
            // Rank and select agree with the model.
            std::int32_t Rank = -1;
            for (std::int32_t i = 0; i <= N; ++i) Rank += M[static_cast<std::size_t>(i)];
            ASSERT_EQ(B.GetSetBitRank(N), Rank) << "step " << Step;
            if (M[static_cast<std::size_t>(N)]) {
                ASSERT_EQ(B.GetNthSetBit(Rank), N) << "step " << Step;
            }
        }
        const auto Count = static_cast<std::int32_t>(std::count(M.begin(), M.end(), true));
        ASSERT_EQ(B.SetBitCount(), Count) << "step " << Step;
        ASSERT_EQ(B.BitCount(), static_cast<std::int32_t>(M.size()));
        std::int32_t First = -1;
        const auto It = std::find(M.begin(), M.end(), true);
        ASSERT_EQ(B.FindFirst(true, First), It != M.end());
        if (It != M.end()) {
            ASSERT_EQ(First, It - M.begin());
        }
    }
}

TEST(KVRBitsArray, StreamForm) {
    struct Case {
        std::int32_t Bits;
        std::int64_t Bytes;
    };
    for (const Case& C : {Case{0, 8}, Case{9, 10}, Case{16, 10}, Case{17, 11}}) {
        TKVRBitsArray B;
        B.SetSize(C.Bits);
        if (C.Bits) B.SetBit(C.Bits - 1, true);
        TKVRMemoryStream S;
        B.SaveToStream(S);
        EXPECT_EQ(S.GetSize(), C.Bytes) << C.Bits;
    }
    // 9 bits, bits 0 and 8 set: 09 00 00 00 | 02 00 00 00 | 01 01
    const std::uint8_t Good[] = {9, 0, 0, 0, 2, 0, 0, 0, 0x01, 0x01};
    struct LoadCase {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
        std::int32_t Code;
        const char* Text;
    };
    const LoadCase Loads[] = {
        {"good", {std::begin(Good), std::end(Good)}, 0, ""},
        {"no count", {9, 0}, 10401,
         "Cannot read from stream. Position = 0, Stream size = 2, Block size = 4, Bytes Read = 2 - Native error: 10401"},
        {"no set count", {9, 0, 0, 0}, 10426,
         "Cannot read from stream. Position = 4, Stream size = 4, Block size = 4, Bytes Read = 0 - Native error: 10426"},
        {"short bits", {9, 0, 0, 0, 2, 0, 0, 0, 1}, 10402,
         "Cannot read from stream. Position = 8, Stream size = 9, Block size = 2, Bytes Read = 1 - Native error: 10402"},
        {"set count too large", {9, 0, 0, 0, 3, 0, 0, 0, 1, 1}, 10426,
         "Invalid set bit count = 3, counted = 2 - Native error: 10426"},
        {"huge bit count, nothing behind it", {0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0}, 10402,
         "Cannot read from stream. Position = 8, Stream size = 8, Block size = 268435456, Bytes Read = 0 - Native error: 10402"},
        {"negative bit count", {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 39153,
         "Invalid number of bits = -1 - Native error: 39153"},
        {"padding bits ignored, count disagrees", {9, 0, 0, 0, 3, 0, 0, 0, 1, 3}, 10426,
         "Invalid set bit count = 3, counted = 2 - Native error: 10426"},
    };
    for (const LoadCase& C : Loads) {
        TKVRMemoryStream S;
        S.Write(C.Bytes.data(), static_cast<std::int32_t>(C.Bytes.size()));
        S.SetPosition(0);
        TKVRBitsArray B;
        std::string Text;
        EXPECT_EQ(CodeOf([&] { B.LoadFromStream(S); }, &Text), C.Code) << C.Name;
        if (C.Code) {
            EXPECT_EQ(Text, C.Text) << C.Name;
            EXPECT_EQ(B.SetBitCount(), 0) << C.Name;
        } else {
            EXPECT_EQ(B.BitCount(), 9);
            EXPECT_EQ(B.GetNthSetBit(1), 8);
        }
    }
}

TEST(KVRBitsArray, BufferRoutines) {
    std::uint8_t Buf[3] = {};
    SetBitInBuffer(true, 0, Buf);
    SetBitInBuffer(true, 9, Buf);
    SetBitInBuffer(true, 23, Buf);
    EXPECT_EQ(Buf[0], 0x01);
    EXPECT_EQ(Buf[1], 0x02);
    EXPECT_EQ(Buf[2], 0x80);
    SetBitInBuffer(false, 9, Buf);
    EXPECT_EQ(Buf[1], 0x00);
    EXPECT_TRUE(IsBitSet(23, Buf));
    EXPECT_FALSE(IsBitSet(22, Buf));
}

// ---- block headers ----------------------------------------------------------------------------------------

TEST(KVRCompressedStreamBlockHeadersArray, HeaderLayoutAndFindBlock) {
    TKVRCompressedStreamBlockHeader H{0x11223344, 0x55667788, 0x99AABBCCu, 0x0102030405060708LL};
    std::uint8_t P[20];
    H.StoreTo(P);
    const std::uint8_t Want[20] = {0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0xCC, 0xBB,
                                   0xAA, 0x99, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, std::memcmp(P, Want, 20));
    const auto L = TKVRCompressedStreamBlockHeader::LoadFrom(P);
    EXPECT_EQ(L.CompressedSize, H.CompressedSize);
    EXPECT_EQ(L.NextOffset, H.NextOffset);

    TKVRCompressedStreamBlockHeadersArray A;
    EXPECT_EQ(A.FindBlock(5), 0) << "empty";
    for (int i = 0; i < 25; ++i) A.Append(TKVRCompressedStreamBlockHeader{i, 0, 0, 0}, 100 + 10 * i);
    struct Case {
        std::int64_t Position, Block;
    };
    for (const Case& C : {Case{0, 0}, Case{99, 0}, Case{100, 0}, Case{109, 0}, Case{110, 1}, Case{345, 24},
                          Case{340, 24}, Case{339, 23}, Case{1 << 30, 24}})
        EXPECT_EQ(A.FindBlock(C.Position), C.Block) << C.Position;
    EXPECT_EQ(A.Header(24).CompressedSize, 24);
    A.SetCount(3);
    EXPECT_EQ(A.Count(), 3);
    EXPECT_EQ(A.Position(2), 120);
    A.SetCount(0);
    EXPECT_EQ(A.Capacity(), 0);
}

// ---- scan conditions ---------------------------------------------------------------------------------

// A fake filter expression: a list of nodes, each able to yield a condition on one index column.
struct FakeNode {
    std::int32_t IndexID;
    std::int32_t Column;
};

class FakeExpression : public IKVRScanExpression {
public:
    explicit FakeExpression(std::vector<FakeNode> Nodes) : Nodes(std::move(Nodes)) {
        for (auto& N : this->Nodes) Tree.push_back(reinterpret_cast<TKVRExprNode*>(&N));
    }
    void AddScanConditions(const IKVRScanIndexDefs&, TKVRScanSearchConditionArray& Conditions, std::int32_t) override {
        for (auto& N : Nodes)
            if (N.Column == 0) {
                TKVRScanSearchCondition C;
                C.OwnerExpression = this;
                C.IndexID = N.IndexID;
                C.IsIndexCondition = true;
                C.Operator = soEqual;
                C.KeyFieldCount = 1;
                C.AddSourceNode(this, Node(N));
                Conditions.AddCondition(C);
            }
    }
    bool ExtendScanCondition(TKVRScanSearchCondition& C, const IKVRScanIndexDefs& Defs) override {
        if (C.KeyFieldCount >= Defs.GetIndexColumnCount(C.IndexID)) return false;
        for (auto& N : Nodes)
            if (N.IndexID == C.IndexID && N.Column == C.KeyFieldCount) {
                ++C.KeyFieldCount;
                C.AddSourceNode(this, Node(N));
                return true;
            }
        return false;
    }
    // Takes the lent nodes out one by one; a node no longer in the tree stops the walk with an error.
    void RemoveConditionNodes(TKVRScanSearchConditionArray& Conditions, std::int32_t First, std::int32_t Second,
                              TKVRConditionNodes& Removed) override {
        for (std::int32_t At : {First, Second == First ? -1 : Second}) {
            if (At < 0 || At >= Conditions.Count()) continue;
            for (auto& [E, N] : Conditions[At]->SourceNodes) {
                if (E != this) continue;
                const auto It = std::find(Tree.begin(), Tree.end(), N);
                if (It == Tree.end()) throw std::runtime_error("node not in the tree");
                Tree.erase(It);
                Removed.emplace_back(this, N);
            }
        }
    }
    void AddConditionNode(TKVRExprNode* N) override { Tree.push_back(N); }
    TKVRExprNode* Node(FakeNode& N) { return reinterpret_cast<TKVRExprNode*>(&N); }

    std::vector<FakeNode> Nodes;
    std::vector<TKVRExprNode*> Tree;
};

// Index 7 has three columns, index 2 one; the fake expressions name their columns themselves.
struct FakeIndexDefs : IKVRScanIndexDefs {
    std::int32_t GetIndexCount() const override { return 2; }
    std::int32_t GetIndexID(std::int32_t Position) const override { return Position == 0 ? 7 : 2; }
    std::int32_t GetIndexColumnCount(std::int32_t IndexID) const override { return IndexID == 7 ? 3 : 1; }
    TKVRScanIndexColumn GetIndexColumn(std::int32_t, std::int32_t) const override { return {}; }
    std::int32_t GetIndexOwnerSessionID(std::int32_t) const override { return -1; }
};

std::vector<TKVRExprNode*> Sorted(std::vector<TKVRExprNode*> V) {
    std::sort(V.begin(), V.end());
    return V;
}

// The plan both detach tests start from. Index 7 has three columns; the filters give column 0 and 1 of it
// and column 0 of index 2. A holds the placeholders of E1 and E2, in that order, and the conditions built
// from them.
struct PlannedFilters {
    FakeExpression E1{{{7, 1}, {2, 0}}};
    FakeExpression E2{{{7, 0}, {7, 2}}};
    TKVRScanSearchConditionArray A;

    PlannedFilters() {
        A.AddExpression(&E1);
        A.AddExpression(&E2);
        A.BuildIndexConditions(FakeIndexDefs(), 0);
    }
};

TEST(KVRScanSearchCondition, BuildKeepDetachRestore) {
    PlannedFilters Plan;
    auto& [E1, E2, A] = Plan;
    ASSERT_EQ(A.Count(), 4);
    EXPECT_EQ(A[2]->IndexID, 2);
    EXPECT_EQ(A[2]->KeyFieldCount, 1);
    EXPECT_EQ(A[3]->IndexID, 7);
    EXPECT_EQ(A[3]->KeyFieldCount, 3) << "extension restarts with the first expression until nothing is added";
    ASSERT_EQ(A[3]->SourceNodes.size(), 3u);

    std::int32_t First = 3, Second = 3;
    A.KeepConditions(First, Second);
    ASSERT_EQ(A.Count(), 3);
    EXPECT_EQ(First, 2);
    EXPECT_EQ(Second, 2);
    EXPECT_EQ(A[2]->IndexID, 7);

    const auto Before1 = E1.Tree, Before2 = E2.Tree;
    try {
        TKVRDetachedConditionNodes Guard(A, First, Second);
        EXPECT_EQ(E1.Tree.size(), 1u);
        EXPECT_TRUE(E2.Tree.empty());
        throw std::runtime_error("scan failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(Sorted(E1.Tree), Sorted(Before1)) << "restored after the scan raised";
    EXPECT_EQ(Sorted(E2.Tree), Sorted(Before2));
}

// A detach that fails part-way (a lent node is no longer in its tree) gives back exactly the nodes it took
// out: afterwards every tree holds what it held before, no node twice and none it did not hold.
TEST(KVRScanSearchCondition, AFailedDetachGivesBackOnlyWhatItTookOut) {
    // The condition on index 7 borrows E2's column 0, E1's column 1 and E2's column 2; E1 gives up its node
    // first. Whichever node is missing, some nodes were taken out before the failure and some were not.
    for (std::size_t Missing = 0; Missing < 3; ++Missing) {
        PlannedFilters Plan;
        auto& [E1, E2, A] = Plan;
        ASSERT_EQ(A.Count(), 4);
        ASSERT_EQ(A[3]->IndexID, 7);
        ASSERT_EQ(A[3]->SourceNodes.size(), 3u);
        std::int32_t First = 3, Second = 3;
        A.KeepConditions(First, Second);

        const auto [Owner, Node] = A[First]->SourceNodes[Missing];
        auto& Tree = static_cast<FakeExpression*>(Owner)->Tree;
        Tree.erase(std::find(Tree.begin(), Tree.end(), Node));
        const auto Before1 = E1.Tree, Before2 = E2.Tree;
        EXPECT_THROW(TKVRDetachedConditionNodes Guard(A, First, Second), std::runtime_error) << Missing;
        EXPECT_EQ(Sorted(E1.Tree), Sorted(Before1)) << "missing node " << Missing;
        EXPECT_EQ(Sorted(E2.Tree), Sorted(Before2)) << "missing node " << Missing;
    }
}

TEST(KVRScanSearchCondition, ArrayErrorsAndAssign) {
    TKVRScanSearchConditionArray A;
    TKVRScanSearchCondition Bare;
    std::string Text;
    EXPECT_EQ(CodeOf([&] { A.AddCondition(Bare); }, &Text), 10388);
    EXPECT_EQ(Text, "Invalid scan condition - indexID = -1, count = 0 - Native error: 10388");
    EXPECT_EQ(CodeOf([&] { A.Delete(0); }, &Text), 10413);
    EXPECT_EQ(Text, "Invalid item number - ItemNo = 0, ItemCount = 0 - Native error: 10413");

    std::uint8_t Key[4] = {1, 2, 3, 4};
    TKVRScanSearchCondition View(true);
    View.SetKeyBufferView(Key, 4);
    View.IndexID = 5;
    View.PartialKey = true;
    A.AddCondition(View);
    ASSERT_EQ(A.Count(), 1);
    EXPECT_NE(A[0]->KeyBuffer(), Key) << "the copy owns its key";
    EXPECT_FALSE(A[0]->KeyBufferNotOwned);
    EXPECT_EQ(0, std::memcmp(A[0]->KeyBuffer(), Key, 4));
    EXPECT_TRUE(A[0]->PartialKey);
    A.Delete(0);
    EXPECT_EQ(A.Count(), 0);
}

TEST(KVRIndexPositionCache, StartsEmpty) {
    TKVRIndexPositionCache C;
    ASSERT_TRUE(C.KeyPath);
    EXPECT_EQ(C.KeyPath->Count, 0);
    EXPECT_EQ(C.FirstPosition, -1);
    EXPECT_EQ(C.SecondPosition, -1);
}

// ---- MakeUniqueName ---------------------------------------------------------------------------------------

TEST(KVRTypesRoutines, MakeUniqueName) {
    // Pattern: 'h' an upper-case hexadecimal digit, anything else itself.
    const std::string Form = "TEMPORARY_TABLE_{hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh}";
    const std::string One = MakeUniqueName("TEMPORARY_TABLE_");
    ASSERT_EQ(One.size(), 54u);
    for (std::size_t i = 0; i < Form.size(); ++i) {
        if (Form[i] == 'h')
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(One[i])) || (One[i] >= 'A' && One[i] <= 'F')) << One;
        else
            EXPECT_EQ(One[i], Form[i]) << One;
    }
    std::unordered_set<std::string> Names;
    for (int i = 0; i < 100000; ++i) Names.insert(MakeUniqueName("T"));
    EXPECT_EQ(Names.size(), 100000u);
}

}  // namespace
