/*
 * Tests the host's variant arrays and how fields take them. VarArrayOf builds an array of TVariant
 * elements that starts at a given low bound, or at 0 when none is given. VarIsArray,
 * VarArrayLowBound, VarArrayHighBound and VarArrayGet read such an array back, and they raise
 * EVariantError on values that are not arrays and on indexes outside the bounds. Two arrays
 * compare equal only when their low bound, the kinds of their elements and any nested arrays
 * match. A field's SetAsVariant refuses an array with a conversion Exception and keeps the value
 * it had.
 */
#include "host/HostVariant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/HostField.h"

using namespace host;

// Variant arrays as a multi-field Locate passes its keys: type code 0x200C, elements indexed from the low bound.
TEST(HostVariant, ArraysKeepTheirBoundsAndElements) {
    struct Case {
        std::int32_t LowBound;
        std::vector<TVariant> Items;
        std::int32_t HighBound;
    } Cases[] = {
        {0, {std::int32_t(1), std::string("a")}, 1},
        {1, {std::int32_t(1), std::string("a"), TVarNull{}}, 3},
        {-2, {2.5}, -2},
        {5, {}, 4},  // empty: the high bound lies below the low bound
    };
    for (const Case& C : Cases) {
        const TVariant A = VarArrayOf(C.Items, C.LowBound);
        // 0x200C, which the field error below prints as 8204, is the array flag combined with the
        // variant element type, as the next line checks.
        EXPECT_EQ(A.VarType(), 0x200C);
        EXPECT_EQ(A.VarType(), varArray | varVariant);
        EXPECT_TRUE(VarIsArray(A));
        EXPECT_EQ(VarArrayLowBound(A), C.LowBound);
        EXPECT_EQ(VarArrayHighBound(A), C.HighBound);
        // The element count follows from the bounds as high minus low plus one; in the empty case
        // that is 4 - 5 + 1 = 0.
        EXPECT_EQ(VarArrayHighBound(A) - VarArrayLowBound(A) + 1, static_cast<std::int32_t>(C.Items.size()));
        for (std::size_t I = 0; I < C.Items.size(); ++I)
            EXPECT_EQ(VarArrayGet(A, C.LowBound + static_cast<std::int32_t>(I)), C.Items[I]) << C.LowBound << " " << I;
        // One step past either bound raises; in the empty case these are indexes 4 and 5, both
        // outside an array that holds nothing.
        EXPECT_THROW(VarArrayGet(A, C.LowBound - 1), EVariantError);
        EXPECT_THROW(VarArrayGet(A, C.HighBound + 1), EVariantError);
    }
}

TEST(HostVariant, ArraysCompareByBoundAndElementsAndCopyWhole) {
    const TVariant A = VarArrayOf({std::int32_t(1), VarArrayOf({std::string("x")})});
    TVariant Copy = A;
    EXPECT_EQ(Copy, A);
    EXPECT_NE(VarArrayOf({std::int32_t(1)}, 0), VarArrayOf({std::int32_t(1)}, 1)) << "the low bound counts";
    EXPECT_NE(VarArrayOf({std::int32_t(1)}), VarArrayOf({std::int64_t(1)})) << "the element kinds count";
    EXPECT_NE(A, VarArrayOf({std::int32_t(1), VarArrayOf({std::string("y")})})) << "nested elements count";
    Copy = TVariant(std::int32_t(7));
    EXPECT_EQ(VarArrayGet(A, 0), TVariant(std::int32_t(1))) << "a copy shares nothing";
    EXPECT_EQ(VarArrayGet(VarArrayGet(A, 1), 0), TVariant(std::string("x")));
}

TEST(HostVariant, ArrayOperationsOnOtherValuesRaise) {
    // The cases are an empty variant, null, a scalar and a byte vector. None of them is an array,
    // including the bytes, so every array accessor raises.
    for (const TVariant& V : {TVariant(), TVariant(TVarNull{}), TVariant(std::int32_t(1)),
                              TVariant(std::vector<std::uint8_t>{1, 2})}) {
        EXPECT_FALSE(VarIsArray(V)) << V.VarType();
        EXPECT_THROW(VarArrayLowBound(V), EVariantError) << V.VarType();
        EXPECT_THROW(VarArrayHighBound(V), EVariantError) << V.VarType();
        EXPECT_THROW(VarArrayGet(V, 0), EVariantError) << V.VarType();
    }
}

// A field takes one value: an array is refused with the field's conversion error, the field unchanged.
TEST(HostVariant, FieldsRefuseArrays) {
    TIntegerField I("I");
    TStringField S("S");
    I.SetAsVariant(std::int32_t(4));
    S.SetAsVariant(std::string("s"));
    const TVariant A = VarArrayOf({std::int32_t(1)});
    for (TField* F : {static_cast<TField*>(&I), static_cast<TField*>(&S)}) {
        try {
            F->SetAsVariant(A);
            // This is reached only if SetAsVariant returned normally. ADD_FAILURE lets the loop go
            // on, so both fields are checked.
            ADD_FAILURE() << F->FieldName() << " took an array";
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), "Field '" + F->FieldName() + "' cannot convert a variant of type 8204");
        }
    }
    EXPECT_EQ(I.GetAsVariant(), TVariant(std::int32_t(4)));
    EXPECT_EQ(S.GetAsVariant(), TVariant(std::string("s")));
}
