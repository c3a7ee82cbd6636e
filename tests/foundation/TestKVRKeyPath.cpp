// Tests of index key paths: the level stack (Push, Pop, Up, Down, Assign, ContainsPage, Clear), position
// numbers and fractions against values worked out by hand and against exact arithmetic over random paths
// of random tree shapes, the number's saturation and inverse, and CompareKeyPaths with its refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "tests/foundation/KVRTestSupport.h"

namespace {

// A path's levels in use as (page, entry, count).
using TLevels = std::vector<std::array<std::int32_t, 3>>;

TLevels LevelsOf(const TKVRKeyPath& Path) {
    TLevels L;
    for (std::int32_t I = 0; I < Path.Count; ++I)
        L.push_back({Path.Levels[I].PageNo, Path.Levels[I].EntryNo, Path.Levels[I].EntryCount});
    return L;
}

TKVRKeyPath PathOf(const TLevels& Levels) {
    TKVRKeyPath P;
    for (const auto& L : Levels) P.Push(L[0], L[1], L[2]);
    return P;
}

// A path of the given entry numbers on pages 100, 101, ... with EntryCount Count on every level.
TKVRKeyPath EntryPath(const std::vector<std::int32_t>& EntryNos, std::int32_t Count = 1000) {
    TKVRKeyPath P;
    for (std::size_t I = 0; I < EntryNos.size(); ++I) P.Push(100 + std::int32_t(I), EntryNos[I], Count);
    return P;
}

std::vector<std::int32_t> EntryNosOf(const TKVRKeyPath& Path) {
    std::vector<std::int32_t> E;
    for (std::int32_t I = 0; I < Path.Count; ++I) E.push_back(Path.Levels[I].EntryNo);
    return E;
}

// ---- the level stack ------------------------------------------------------------------------------------------

TEST(KVRKeyPath, PushUpDownPopAndAssign) {
    TKVRKeyPath P;
    EXPECT_EQ(P.Count, 0);
    EXPECT_EQ(P.CurrentLevel, 0);
    P.Pop();  // nothing on an empty path
    EXPECT_EQ(P.Count, 0);
    P.Push(10, 1, 3);
    P.Push(20, 0, 5);
    P.Push(30, 4, 6);
    EXPECT_EQ(LevelsOf(P), (TLevels{{10, 1, 3}, {20, 0, 5}, {30, 4, 6}}));
    EXPECT_EQ(P.CurrentLevel, 3);

    // Up and Down move the working level only, within 0 .. Count.
    P.Up();
    EXPECT_EQ(P.CurrentLevel, 2);
    EXPECT_EQ(P.GetCurrentPageNo(), 30);
    EXPECT_EQ(P.Current().EntryNo, 4);
    P.Up();
    P.Up();
    P.Up();
    EXPECT_EQ(P.CurrentLevel, 0);
    EXPECT_EQ(P.GetCurrentPageNo(), 10);
    for (int I = 0; I < 5; ++I) P.Down();
    EXPECT_EQ(P.CurrentLevel, 3);
    EXPECT_EQ(P.Count, 3);

    // Assign copies the levels and both counters; the copy is independent.
    P.Up();
    TKVRKeyPath Copy;
    Copy.Push(99, 9, 9);
    Copy.Assign(P);
    EXPECT_EQ(LevelsOf(Copy), LevelsOf(P));
    EXPECT_EQ(Copy.CurrentLevel, 2);
    Copy.Current().EntryNo = 5;
    EXPECT_EQ(P.Levels[2].EntryNo, 4);

    // Pop drops the deepest level; a working level below it stays.
    P.Pop();
    EXPECT_EQ(P.Count, 2);
    EXPECT_EQ(P.CurrentLevel, 2);
    P.Up();
    P.Pop();
    EXPECT_EQ(P.Count, 1);
    EXPECT_EQ(P.CurrentLevel, 1);

    // A Push below the deepest level replaces the working level and drops those under it.
    TKVRKeyPath Q = PathOf({{10, 1, 3}, {20, 0, 5}, {30, 4, 6}});
    Q.Up();
    Q.Up();
    Q.Push(77, 2, 4);
    EXPECT_EQ(LevelsOf(Q), (TLevels{{10, 1, 3}, {77, 2, 4}}));
    EXPECT_EQ(Q.CurrentLevel, 2);
    EXPECT_TRUE(Q.ContainsPage(77));
    EXPECT_TRUE(Q.ContainsPage(10));
    EXPECT_FALSE(Q.ContainsPage(20));
    EXPECT_FALSE(Q.ContainsPage(30)) << "a dropped level still in the array is not part of the path";

    Q.Clear();
    EXPECT_EQ(Q.Count, 0);
    EXPECT_EQ(Q.CurrentLevel, 0);
    EXPECT_FALSE(Q.ContainsPage(10));
}

TEST(KVRKeyPath, PushBeyond32LevelsRaises39154) {
    TKVRKeyPath P;
    for (std::int32_t I = 0; I < TKVRKeyPath::MaxLevels; ++I) P.Push(I, I, 100);
    ASSERT_EQ(P.Count, 32);
    std::string Message;
    EXPECT_EQ(CodeOf([&] { P.Push(500, 1, 2); }, &Message), errKeyPathTooDeep);
    EXPECT_EQ(Message.find("Index key path too deep: more than 32 levels"), 0u) << Message;
    EXPECT_EQ(P.Count, 32);
    EXPECT_EQ(P.CurrentLevel, 32);
    EXPECT_FALSE(P.ContainsPage(500));
    EXPECT_EQ(P.Levels[31].PageNo, 31);
    // From a level moved up the deepest level can be replaced.
    P.Up();
    P.Push(500, 1, 2);
    EXPECT_EQ(P.Count, 32);
    EXPECT_EQ(P.Levels[31].PageNo, 500);
}

// ---- position numbers and fractions ---------------------------------------------------------------------------

TEST(KVRKeyPath, PositionNumbersWorkedOut) {
    // Digits EntryNo + 1 in radix Base + 1, the root's first.
    const struct {
        std::vector<std::int32_t> EntryNos;
        std::int32_t Base;
        std::int64_t Number;
    } Cases[] = {
        {{}, 9, 0},
        {{0, 2}, 9, 13},
        {{4}, 9, 5},
        {{8, 8}, 9, 99},
        {{0}, 1, 1},
        {{0, 0, 0}, 1, 7},  // 111 in radix 2
        {{1, 0}, 255, 2 * 256 + 1},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, INT32_MAX},
        {{INT32_MAX - 1}, INT32_MAX, INT32_MAX},
    };
    for (const auto& C : Cases) {
        const TKVRKeyPath P = EntryPath(C.EntryNos);
        EXPECT_EQ(P.GetPositionNumber(C.Base), C.Number) << C.Number;
        // The inverse: one level a digit, page -1 and count 0.
        TKVRKeyPath Back;
        Back.Push(5, 5, 5);
        Back.SetPositionNumber(std::int32_t(C.Number), C.Base);
        EXPECT_EQ(EntryNosOf(Back), C.EntryNos) << C.Number;
        EXPECT_EQ(Back.CurrentLevel, Back.Count) << C.Number;
        for (std::int32_t I = 0; I < Back.Count; ++I) {
            EXPECT_EQ(Back.Levels[I].PageNo, -1) << C.Number;
            EXPECT_EQ(Back.Levels[I].EntryCount, 0) << C.Number;
        }
    }
}

TEST(KVRKeyPath, PositionNumberSaturatesAtInt64Max) {
    // With Base INT32_MAX the radix is 2^31: three levels reach 2^63 exactly at digits 1, 2^31 - 1, 2^31.
    constexpr std::int32_t Top = INT32_MAX - 1;  // EntryNo of digit 2^31 - 1
    const struct {
        const char* What;
        std::vector<std::int32_t> EntryNos;
        std::int32_t Base;
        std::int64_t Number;
    } Cases[] = {
        {"2^63 - 2", {0, Top, Top - 1}, INT32_MAX, INT64_MAX - 1},
        {"2^63 - 1 exactly", {0, Top, Top}, INT32_MAX, INT64_MAX},
        {"one past in the last digit", {0, Top, Top + 1}, INT32_MAX, INT64_MAX},
        {"past in the first digit", {1, 0, 0}, INT32_MAX, INT64_MAX},
        {"18 nines fit", std::vector<std::int32_t>(18, 8), 9, 999999999999999999},
        {"19 nines do not", std::vector<std::int32_t>(19, 8), 9, INT64_MAX},
        {"32 levels of a wide page", std::vector<std::int32_t>(32, 0), 1000, INT64_MAX},
    };
    for (const auto& C : Cases) EXPECT_EQ(EntryPath(C.EntryNos).GetPositionNumber(C.Base), C.Number) << C.What;
}

TEST(KVRKeyPath, SetPositionNumberRefusals) {
    const struct {
        std::int32_t Number, Base;
    } Cases[] = {{-1, 9}, {INT32_MIN, 9}, {0, 0}, {13, 0}, {5, -3}, {-1, -1}};
    for (const auto& C : Cases) {
        TKVRKeyPath P;
        std::string Message;
        EXPECT_EQ(CodeOf([&] { P.SetPositionNumber(C.Number, C.Base); }, &Message), errPositionNumberInvalid)
            << C.Number << " " << C.Base;
        const std::string Want =
            "Invalid index position number " + std::to_string(C.Number) + " for base " + std::to_string(C.Base);
        EXPECT_EQ(Message.find(Want), 0u) << Message;
    }
    TKVRKeyPath P = EntryPath({1, 2});
    P.SetPositionNumber(0, 1);
    EXPECT_EQ(P.Count, 0);
    EXPECT_EQ(P.CurrentLevel, 0);
}

TEST(KVRKeyPath, PositionFractionsWorkedOut) {
    const struct {
        const char* What;
        TLevels Levels;
        double Fraction;
    } Cases[] = {
        {"empty path", {}, 0},
        {"first of one", {{1, 0, 1}}, 0},
        {"second of two", {{1, 1, 2}}, 0.5},
        {"second of two, then second of four", {{1, 1, 2}, {2, 1, 4}}, 0.625},
        {"last of three, then last of three", {{1, 2, 3}, {2, 2, 3}}, 8.0 / 9.0},
        {"an empty level gives 0", {{1, 1, 2}, {2, 0, 0}}, 0},
        {"an empty root level gives 0", {{1, 0, 0}, {2, 1, 2}}, 0},
        {"a negative entry clamps to 0", {{1, -1, 2}}, 0},
    };
    for (const auto& C : Cases) EXPECT_DOUBLE_EQ(PathOf(C.Levels).GetPositionFraction(), C.Fraction) << C.What;

    // Always below 1, also where the exact value rounds to 1 in double or the entry is past its count.
    const double Deep = PathOf(TLevels(32, {1, 999, 1000})).GetPositionFraction();
    EXPECT_LT(Deep, 1.0);
    EXPECT_GT(Deep, 0.999);
    EXPECT_LT(PathOf({{1, 5, 2}}).GetPositionFraction(), 1.0);
}

// ---- random paths of random tree shapes --------------------------------------------------------------------------

// A tree of fixed depth in which every page, named by the entry numbers that lead to it, has a number and
// an entry count of 1 .. Base derived from that route: paths that share a route share its pages.
class TTreeShape {
public:
    TTreeShape(std::int32_t Depth, std::int32_t Base, std::uint32_t Salt) : FDepth(Depth), FBase(Base), FSalt(Salt) {}

    TKVRKeyPath RandomPath(std::mt19937& Rng) const {
        TKVRKeyPath P;
        std::uint64_t Route = FSalt;
        for (std::int32_t L = 0; L < FDepth; ++L) {
            const std::int32_t Count = 1 + std::int32_t(Mix(Route) % std::uint64_t(FBase));
            const std::int32_t Entry = std::int32_t(Rng() % std::uint32_t(Count));
            P.Push(std::int32_t(Mix(Route ^ 0xABCDEF) % 1000000), Entry, Count);
            Route = Mix(Route * 131 + std::uint64_t(Entry) + 1);
        }
        return P;
    }
    std::int32_t Base() const { return FBase; }

private:
    static std::uint64_t Mix(std::uint64_t X) {
        X ^= X >> 33;
        X *= 0xFF51AFD7ED558CCDull;
        X ^= X >> 33;
        return X;
    }
    std::int32_t FDepth, FBase;
    std::uint32_t FSalt;
};

// The number and the fraction computed exactly: 128-bit digits, long double sums.
std::int64_t ExactNumber(const TKVRKeyPath& P, std::int32_t Base) {
    __int128 N = 0;
    for (std::int32_t I = 0; I < P.Count; ++I) {
        N = N * (__int128(Base) + 1) + P.Levels[I].EntryNo + 1;
        if (N > INT64_MAX) return INT64_MAX;
    }
    return std::int64_t(N);
}

long double ExactFraction(const TKVRKeyPath& P) {
    long double Sum = 0, Product = 1;
    for (std::int32_t I = 0; I < P.Count; ++I) {
        Product *= P.Levels[I].EntryCount;
        Sum += P.Levels[I].EntryNo / Product;
    }
    return Sum;
}

TEST(KVRKeyPath, NumbersAndFractionsFollowTheTreeOrder) {
    std::mt19937 Rng(20240229);
    for (int Shape = 0; Shape < 60; ++Shape) {
        const TTreeShape Tree(1 + std::int32_t(Rng() % 9), 1 + std::int32_t(Rng() % 40), Rng());
        std::vector<TKVRKeyPath> Paths;
        for (int I = 0; I < 50; ++I) Paths.push_back(Tree.RandomPath(Rng));
        std::sort(Paths.begin(), Paths.end(),
                  [](const TKVRKeyPath& A, const TKVRKeyPath& B) { return CompareKeyPaths(A, B) < 0; });
        for (std::size_t I = 0; I < Paths.size(); ++I) {
            const TKVRKeyPath& P = Paths[I];
            const std::int64_t Number = P.GetPositionNumber(Tree.Base());
            const double Fraction = P.GetPositionFraction();
            ASSERT_EQ(Number, ExactNumber(P, Tree.Base())) << "shape " << Shape;
            ASSERT_NEAR(Fraction, double(ExactFraction(P)), 1e-12) << "shape " << Shape;
            ASSERT_GE(Fraction, 0.0);
            ASSERT_LT(Fraction, 1.0);
            if (Number <= INT32_MAX) {
                TKVRKeyPath Back;
                Back.SetPositionNumber(std::int32_t(Number), Tree.Base());
                ASSERT_EQ(EntryNosOf(Back), EntryNosOf(P)) << "shape " << Shape << " number " << Number;
            }
            if (I == 0) continue;
            const TKVRKeyPath& Before = Paths[I - 1];
            const int Order = CompareKeyPaths(Before, P);
            ASSERT_LE(Order, 0);
            ASSERT_EQ(CompareKeyPaths(P, Before), -Order);
            const std::int64_t NumberBefore = Before.GetPositionNumber(Tree.Base());
            ASSERT_LE(NumberBefore, Number) << "shape " << Shape;
            if (Order < 0 && Number < INT64_MAX) {
                ASSERT_LT(NumberBefore, Number) << "shape " << Shape;
            }
            if (Order == 0) {
                ASSERT_EQ(NumberBefore, Number) << "shape " << Shape;
            }
            ASSERT_LE(Before.GetPositionFraction(), Fraction) << "shape " << Shape;
        }
    }
}

// ---- CompareKeyPaths --------------------------------------------------------------------------------------------

TEST(KVRKeyPath, CompareKeyPathsTable) {
    const struct {
        const char* What;
        TLevels A, B;
        int Expected;  // or the code raised
    } Cases[] = {
        {"equal", {{1, 2, 5}, {7, 0, 3}}, {{1, 2, 5}, {7, 0, 3}}, 0},
        {"empty paths", {}, {}, 0},
        {"the deeper level decides", {{1, 2, 5}, {7, 0, 3}}, {{1, 2, 5}, {7, 1, 3}}, -1},
        {"the root level decides first", {{1, 3, 5}, {8, 0, 3}}, {{1, 2, 5}, {7, 2, 3}}, 1},
        {"counts are not compared", {{1, 2, 5}}, {{1, 2, 9}}, 0},
        {"different depths", {{1, 2, 5}}, {{1, 2, 5}, {7, 0, 3}}, errKeyPathDepthsDiffer},
        {"an empty path against one level", {}, {{1, 0, 1}}, errKeyPathDepthsDiffer},
        {"different root pages", {{1, 2, 5}}, {{2, 2, 5}}, errKeyPathPagesDiffer},
        {"different pages under the same entry", {{1, 2, 5}, {7, 0, 3}}, {{1, 2, 5}, {8, 0, 3}}, errKeyPathPagesDiffer},
    };
    for (const auto& C : Cases) {
        const TKVRKeyPath A = PathOf(C.A), B = PathOf(C.B);
        if (C.Expected >= -1 && C.Expected <= 1) {
            EXPECT_EQ(CompareKeyPaths(A, B), C.Expected) << C.What;
            EXPECT_EQ(CompareKeyPaths(B, A), -C.Expected) << C.What;
        } else {
            std::string Message;
            EXPECT_EQ(CodeOf([&] { CompareKeyPaths(A, B); }, &Message), C.Expected) << C.What;
            EXPECT_EQ(Message.find("Invalid index key path"), 0u) << Message;
        }
    }
}

}  // namespace
