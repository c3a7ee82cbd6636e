// Tests of the fixed-width key order: keys whose columns are all numbers, dates, times, logicals or whole
// byte strings compare through a direct loop chosen when the layout is built. Its order is checked against
// the typed comparison of every column (CompareTypedKeys) over every fixed-width storage type, ascending and
// descending, single and multi-column keys, NULLs, the edges of each type (minimum, maximum, zero, -0.0,
// NaN, infinities, denormals, the first and last days) and many random values; a few cases pin the order
// itself; and the layouts that take the loop are exactly the fixed-width ones.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/foundation/KVRTypes.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/KVRBTreeKeys.h"
#include "engine/storage/KVRBase.h"
#include "tests/foundation/KVRTestSupport.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The field definitions an index key reference is built over; no records are ever read.
class TFieldsSource : public IKVRIndexKeySource {
public:
    const TKVRFieldDefs* GetIndexFieldDefs() const override { return &Fields; }
    bool ReadIndexRecord(std::int32_t, const TKVRRecordID&, std::uint8_t*) override {
        ++Reads;
        return false;
    }
    TKVRFieldDefs Fields;
    int Reads = 0;
};

struct TTypeSpec {
    const char* Name;
    TKVRDataType DataType;
    std::int32_t Size;  // of the field definition (byte strings)
};

// One field of every fixed-width storage type (TIMESTAMP and DATETIME share theirs, as AUTOINC and INTEGER).
const std::vector<TTypeSpec>& FixedTypes() {
    static const std::vector<TTypeSpec> Types = {
        {"SHORTINT", dtShortInt, 0}, {"SMALLINT", dtSmallInt, 0}, {"INTEGER", dtInteger, 0},
        {"AUTOINC", dtAutoInc, 0},   {"LARGEINT", dtLargeInt, 0}, {"BYTE", dtByte, 0},
        {"WORD", dtWord, 0},         {"CARDINAL", dtCardinal, 0}, {"SINGLE", dtSingle, 0},
        {"DOUBLE", dtDouble, 0},     {"EXTENDED", dtExtended, 0}, {"CURRENCY", dtCurrency, 0},
        {"DATE", dtDate, 0},         {"TIME", dtTime, 0},         {"DATETIME", dtDateTime, 0},
        {"TIMESTAMP", dtTimeStamp, 0}, {"LOGICAL", dtLogical, 0}, {"BYTES", dtBytes, 6},
    };
    return Types;
}

// An EXTENDED value: the ten bytes of the x87 format.
Bytes Extended(long double V) { return Raw(V, 10); }

template <typename T>
std::vector<Bytes> IntegerEdges() {
    using L = std::numeric_limits<T>;
    std::vector<Bytes> E = {Raw<T>(L::min()), Raw<T>(L::max()), Raw<T>(0), Raw<T>(1), Raw<T>(T(L::max() - 1)),
                            Raw<T>(T(L::min() + 1))};
    if (L::is_signed) E.push_back(Raw<T>(T(-1)));
    return E;
}

template <typename T>
std::vector<Bytes> FloatEdges() {
    using L = std::numeric_limits<T>;
    return {Raw<T>(T(0)),         Raw<T>(T(-0.0)),       Raw<T>(L::quiet_NaN()), Raw<T>(-L::quiet_NaN()),
            Raw<T>(L::signaling_NaN()), Raw<T>(L::infinity()), Raw<T>(-L::infinity()), Raw<T>(L::max()),
            Raw<T>(L::lowest()),  Raw<T>(L::min()),      Raw<T>(-L::min()),      Raw<T>(L::denorm_min()),
            Raw<T>(-L::denorm_min()), Raw<T>(T(1)),      Raw<T>(T(-1)),          Raw<T>(T(1234.5678))};
}

const std::int32_t Days[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, 693594, 738945, 3652059, INT32_MAX};
const std::int32_t Times[] = {0, 1, 43200000, 86399999, 86400000, -1, -43200000, -86399999, -86400000,
                              INT32_MIN, INT32_MAX};

// The edges of a storage type's value bytes (Size bytes: a byte string's width).
std::vector<Bytes> EdgesOf(TKVRStorageType T, std::int32_t Size) {
    switch (T) {
        case stShortInt: return IntegerEdges<std::int8_t>();
        case stSmallInt: return IntegerEdges<std::int16_t>();
        case stInteger: return IntegerEdges<std::int32_t>();
        case stLargeInt: return IntegerEdges<std::int64_t>();
        case stByte: return IntegerEdges<std::uint8_t>();
        case stWord: return IntegerEdges<std::uint16_t>();
        case stCardinal: return IntegerEdges<std::uint32_t>();
        case stSingle: return FloatEdges<float>();
        case stDouble: case stCurrency: return FloatEdges<double>();
        case stExtended: {
            using L = std::numeric_limits<long double>;
            return {Extended(0), Extended(-0.0L), Extended(L::quiet_NaN()), Extended(L::infinity()),
                    Extended(-L::infinity()), Extended(L::max()), Extended(L::lowest()),
                    Extended(L::min()), Extended(L::denorm_min()), Extended(-L::denorm_min()),
                    Extended(1), Extended(-1)};
        }
        case stDate: {
            std::vector<Bytes> E;
            for (std::int32_t D : Days) E.push_back(Raw(D));
            return E;
        }
        case stTime: {
            std::vector<Bytes> E;
            for (std::int32_t Ms : Times) E.push_back(Raw(Ms));
            return E;
        }
        case stDateTime: {
            std::vector<Bytes> E;
            for (std::int32_t D : {INT32_MIN, 0, 1, 3652059, INT32_MAX})
                for (std::int32_t Ms : Times) E.push_back(Stamp(D, Ms));
            return E;
        }
        case stLogical: return {Raw<std::int16_t>(0), Raw<std::int16_t>(1), Raw<std::int16_t>(-1), Raw<std::int16_t>(2)};
        case stBytes: {
            std::vector<Bytes> E;
            for (std::uint8_t B : {0x00, 0x01, 0x7F, 0x80, 0xFF}) E.push_back(Bytes(std::size_t(Size), B));
            Bytes Mixed(std::size_t(Size), 0);
            Mixed.back() = 0xFF;
            E.push_back(Mixed);
            return E;
        }
        default: ADD_FAILURE() << "no edges for storage type " << int(T); return {};
    }
}

// A value of the column: NULL (empty), an edge, or random bytes (every bit pattern: NaNs, denormals,
// unnormal extended values, out-of-day times).
struct TValue {
    bool Null = false;
    Bytes Data;
};

// An index over the given fields of a source, and its key reference.
class TKeyed {
public:
    TKeyed(const std::vector<TTypeSpec>& Types, const std::vector<bool>& Descending) {
        for (std::size_t I = 0; I < Types.size(); ++I) {
            TKVRFieldDef& F = Source.Fields.AddFieldDef();
            F.SetName("F" + std::to_string(I));
            F.SetFieldType(Types[I].DataType, Types[I].Size);
        }
        Source.Fields.RecalculateOffsets();
        Index.SetColumnCount(std::int32_t(Types.size()));
        for (std::size_t I = 0; I < Types.size(); ++I) {
            TKVRIndexColumn& C = Index.GetColumn(std::int32_t(I));
            C.SetFieldName("F" + std::to_string(I));
            C.Descending = Descending[I] ? 0xFF : 0;
            C.MaxIndexedSize = 20;
        }
        Ref.SetIndexDef(Index, &Source);
    }

    // A stored key of the values, written as MakeKey writes it; a NULL part's data holds Filler, which no
    // comparison may read.
    Bytes Key(const std::vector<TValue>& Values, std::uint8_t Filler = 0) const {
        Bytes K(std::size_t(Ref.KeySize), 0);
        for (std::size_t I = 0; I < Values.size(); ++I) {
            const TKVRKeyColumn& C = Ref.Columns[I];
            std::uint8_t* Part = K.data() + C.KeyOffset;
            Part[0] = Values[I].Null ? 1 : 0;
            if (Values[I].Null) {
                std::memset(Part + 1, Filler, std::size_t(C.PartSize - 1));
            } else {
                EXPECT_EQ(Values[I].Data.size(), std::size_t(C.PartSize - 1));
                std::memcpy(Part + 1, Values[I].Data.data(), Values[I].Data.size());
            }
        }
        return K;
    }

    TFieldsSource Source;
    TKVRIndexDef Index;
    TKVRRecordKeyRef Ref;
};

int Sign(int R) { return R < 0 ? -1 : (R > 0 ? 1 : 0); }

std::string Show(const Bytes& K) {
    std::string S;
    static const char* Hex = "0123456789abcdef";
    for (std::uint8_t B : K) {
        S += Hex[B >> 4];
        S += Hex[B & 15];
    }
    return S;
}

// Checks both comparisons of the key reference (stored and full keys, both orders of the operands) against
// the typed comparison; returns the sign.
int ExpectSameOrder(TKVRRecordKeyRef& Ref, const Bytes& A, const Bytes& B, const std::string& What) {
    const int Typed = Sign(Ref.CompareTypedKeys(A.data(), B.data(), true, 1, nullptr, nullptr));
    EXPECT_EQ(Sign(Ref.CompareKeys(A.data(), B.data(), false, 1, nullptr, nullptr)), Typed)
        << What << " " << Show(A) << " vs " << Show(B);
    EXPECT_EQ(Sign(Ref.CompareKeys(A.data(), B.data(), true, 1, nullptr, nullptr)), Typed) << What;
    EXPECT_EQ(Sign(Ref.CompareKeys(B.data(), A.data(), true, 1, nullptr, nullptr)),
              Sign(Ref.CompareTypedKeys(B.data(), A.data(), true, 1, nullptr, nullptr)))
        << What << " " << Show(B) << " vs " << Show(A);
    EXPECT_EQ(Sign(Ref.CompareFullKeys(A.data(), B.data())), Sign(Ref.CompareTypedFullKeys(A.data(), B.data())))
        << What;
    return Typed;
}

class FixedWidthKeys : public ::testing::Test {
protected:
    std::mt19937_64 Rng{20261214};

    Bytes RandomBytes(std::size_t N) {
        Bytes B(N);
        for (auto& X : B) X = std::uint8_t(Rng());
        return B;
    }

    // NULL now and then, an edge half the time, else random bytes.
    TValue RandomValue(TKVRStorageType T, std::int32_t Size, const std::vector<Bytes>& Edges) {
        TValue V;
        const auto Pick = Rng() % 16;
        if (Pick == 0) {
            V.Null = true;
        } else if (Pick < 9) {
            V.Data = Edges[Rng() % Edges.size()];
        } else {
            V.Data = RandomBytes(std::size_t(Size));
            // Small values of the wide types, so that nearby values meet as well as far ones.
            if (Pick == 15 && Size >= 4) std::memset(V.Data.data() + 1, V.Data[0] & 0x80 ? 0xFF : 0, std::size_t(Size - 1));
        }
        (void)T;
        return V;
    }
};

TEST_F(FixedWidthKeys, SingleColumnsOrderAsTheTypedComparisonOnEdgesAndRandomValues) {
    for (const TTypeSpec& Type : FixedTypes()) {
        for (const bool Descending : {false, true}) {
            TKeyed K({Type}, {Descending});
            const TKVRKeyColumn& C = K.Ref.Columns[0];
            ASSERT_TRUE(K.Ref.ComparesFixedWidth()) << Type.Name;
            const std::string What = std::string(Type.Name) + (Descending ? " DESC" : " ASC");
            std::vector<TValue> Values = {TValue{true, {}}};
            for (const Bytes& E : EdgesOf(C.StorageType, C.PartSize - 1)) Values.push_back({false, E});
            // Every pair of edges (NULL among them), with different fillers in NULL parts.
            for (std::size_t I = 0; I < Values.size(); ++I)
                for (std::size_t J = 0; J < Values.size(); ++J)
                    ExpectSameOrder(K.Ref, K.Key({Values[I]}, 0x00), K.Key({Values[J]}, 0xA5), What);
            // Many random pairs.
            const std::vector<Bytes> Edges = EdgesOf(C.StorageType, C.PartSize - 1);
            int Seen[3] = {0, 0, 0};
            for (int N = 0; N < 20000; ++N) {
                const TValue A = RandomValue(C.StorageType, C.PartSize - 1, Edges);
                const TValue B = RandomValue(C.StorageType, C.PartSize - 1, Edges);
                ++Seen[ExpectSameOrder(K.Ref, K.Key({A}), K.Key({B}), What) + 1];
            }
            EXPECT_GT(Seen[0], 0) << What;
            EXPECT_GT(Seen[1], 0) << What;
            EXPECT_GT(Seen[2], 0) << What;
            EXPECT_EQ(K.Source.Reads, 0) << What;
            if (HasFailure()) return;
        }
    }
}

TEST_F(FixedWidthKeys, MultiColumnKeysOrderAsTheTypedComparisonOverEveryLeadingColumnCount) {
    const std::vector<TTypeSpec>& All = FixedTypes();
    for (int Layout = 0; Layout < 300; ++Layout) {
        const std::size_t Count = 2 + Rng() % 4;
        std::vector<TTypeSpec> Types;
        std::vector<bool> Descending;
        std::string What = "layout";
        for (std::size_t I = 0; I < Count; ++I) {
            Types.push_back(All[Rng() % All.size()]);
            Descending.push_back(Rng() % 2 == 0);
            What += std::string(" ") + Types.back().Name + (Descending.back() ? " DESC" : "");
        }
        TKeyed K(Types, Descending);
        ASSERT_TRUE(K.Ref.ComparesFixedWidth()) << What;
        std::vector<std::vector<Bytes>> Edges;
        for (const TKVRKeyColumn& C : K.Ref.Columns) Edges.push_back(EdgesOf(C.StorageType, C.PartSize - 1));
        for (int N = 0; N < 400; ++N) {
            std::vector<TValue> A, B;
            for (std::size_t I = 0; I < Count; ++I) {
                const TKVRKeyColumn& C = K.Ref.Columns[I];
                A.push_back(RandomValue(C.StorageType, C.PartSize - 1, Edges[I]));
                // Equal leading values often, so that later columns decide.
                B.push_back(Rng() % 2 == 0 ? A.back() : RandomValue(C.StorageType, C.PartSize - 1, Edges[I]));
            }
            const Bytes KeyA = K.Key(A), KeyB = K.Key(B, 0x5A);
            // Comparisons over the first 0 .. Count columns, as a range search over leading columns sets them.
            for (std::int32_t Columns = 0; Columns <= std::int32_t(Count); ++Columns) {
                K.Ref.ColumnCount = Columns;
                ExpectSameOrder(K.Ref, KeyA, KeyB, What + " over " + std::to_string(Columns));
            }
            K.Ref.ColumnCount = K.Ref.GetColumnCount();
            if (HasFailure()) return;
        }
    }
}

// The order itself, on a few values: NULL before every value (after every one descending), -0.0 equal to
// 0.0, and NaN equal to every number, as the typed comparison has always ordered them.
TEST_F(FixedWidthKeys, PinnedCases) {
    struct TCase {
        TTypeSpec Type;
        bool Descending;
        TValue A, B;
        int Expected;
    };
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    const TCase Cases[] = {
        {{"I", dtInteger, 0}, false, {true, {}}, {false, Raw<std::int32_t>(INT32_MIN)}, -1},
        {{"I", dtInteger, 0}, true, {true, {}}, {false, Raw<std::int32_t>(INT32_MIN)}, 1},
        {{"I", dtInteger, 0}, false, {true, {}}, {true, {}}, 0},
        {{"I", dtInteger, 0}, false, {false, Raw<std::int32_t>(-5)}, {false, Raw<std::int32_t>(3)}, -1},
        {{"I", dtInteger, 0}, true, {false, Raw<std::int32_t>(-5)}, {false, Raw<std::int32_t>(3)}, 1},
        {{"L", dtLargeInt, 0}, false, {false, Raw<std::int64_t>(INT64_MAX)}, {false, Raw<std::int64_t>(-1)}, 1},
        {{"C", dtCardinal, 0}, false, {false, Raw<std::uint32_t>(0xFFFFFFFFu)}, {false, Raw<std::uint32_t>(1)}, 1},
        {{"W", dtWord, 0}, false, {false, Raw<std::uint16_t>(0x8000)}, {false, Raw<std::uint16_t>(0x7FFF)}, 1},
        {{"D", dtDouble, 0}, false, {false, Raw(-0.0)}, {false, Raw(0.0)}, 0},
        {{"D", dtDouble, 0}, false, {false, Raw(NaN)}, {false, Raw(1.0)}, 0},
        {{"D", dtDouble, 0}, false, {false, Raw(-std::numeric_limits<double>::infinity())}, {false, Raw(-1e308)}, -1},
        {{"S", dtSingle, 0}, false, {false, Raw(1e-45f)}, {false, Raw(0.0f)}, 1},
        {{"T", dtTime, 0}, false, {false, Raw<std::int32_t>(-1000)}, {false, Raw<std::int32_t>(999)}, 1},
        {{"B", dtLogical, 0}, false, {false, Raw<std::int16_t>(-1)}, {false, Raw<std::int16_t>(1)}, 0},
        {{"B", dtLogical, 0}, false, {false, Raw<std::int16_t>(0)}, {false, Raw<std::int16_t>(1)}, -1},
        {{"Y", dtBytes, 2}, false, {false, Bytes{0x80, 0x00, 0x00}}, {false, Bytes{0x7F, 0xFF, 0xFF}}, 1},
    };
    for (const TCase& C : Cases) {
        TKeyed K({C.Type}, {C.Descending});
        ASSERT_TRUE(K.Ref.ComparesFixedWidth()) << C.Type.Name;
        const Bytes A = K.Key({C.A}), B = K.Key({C.B});
        EXPECT_EQ(Sign(K.Ref.CompareKeys(A.data(), B.data(), false, 1, nullptr, nullptr)), C.Expected)
            << C.Type.Name << " " << Show(A) << " vs " << Show(B);
        EXPECT_EQ(ExpectSameOrder(K.Ref, A, B, C.Type.Name), C.Expected) << C.Type.Name;
    }
}

TEST_F(FixedWidthKeys, OnlyFixedWidthLayoutsTakeTheDirectComparison) {
    struct TCase {
        std::vector<TTypeSpec> Types;
        std::int32_t TextMaxIndexedSize;
        bool Fixed;
    };
    const TCase Cases[] = {
        {{{"I", dtInteger, 0}}, 20, true},
        {{{"I", dtInteger, 0}, {"D", dtDouble, 0}, {"T", dtTimeStamp, 0}}, 20, true},
        {{{"Y", dtBytes, 6}}, 20, true},                 // a whole byte string
        {{{"Y", dtBytes, 6}}, 4, false},                 // a byte string cut to a prefix
        {{{"S", dtString, 10}}, 20, false},
        {{{"I", dtInteger, 0}, {"S", dtString, 10}}, 20, false},
        {{{"S", dtString, 30}, {"I", dtInteger, 0}}, 20, false},
        {{{"W", dtWideString, 5}}, 20, false},
        {{{"G", dtGuid, 0}}, 40, false},
        {{{"C", dtChar, 1}, {"I", dtInteger, 0}}, 20, false},
    };
    for (const TCase& C : Cases) {
        std::vector<bool> Descending(C.Types.size(), false);
        TKeyed K(C.Types, Descending);
        for (std::int32_t I = 0; I < K.Index.GetColumnCount(); ++I) K.Index.GetColumn(I).MaxIndexedSize = C.TextMaxIndexedSize;
        K.Ref.SetIndexDef(K.Index, &K.Source);
        EXPECT_EQ(K.Ref.ComparesFixedWidth(), C.Fixed) << C.Types[0].Name << " x" << C.Types.size();
    }

    // The choice follows the layout: rebuilt for another index, kept while the columns stay, dropped when
    // the columns are resized away from the layout.
    TKeyed K({{"I", dtInteger, 0}, {"S", dtString, 10}}, {false, false});
    EXPECT_FALSE(K.Ref.ComparesFixedWidth());
    TKVRIndexDef IntegerOnly;
    IntegerOnly.SetColumns({"F0"}, {"DESC"}, {"NO_CASE"});
    K.Ref.SetIndexDef(IntegerOnly, &K.Source);
    EXPECT_TRUE(K.Ref.ComparesFixedWidth());
    K.Ref.SetColumnCount(K.Ref.GetColumnCount());
    EXPECT_TRUE(K.Ref.ComparesFixedWidth());
    K.Ref.SetColumnCount(2);
    EXPECT_FALSE(K.Ref.ComparesFixedWidth());
    K.Ref.SetIndexDef(K.Index, &K.Source);
    EXPECT_FALSE(K.Ref.ComparesFixedWidth());
}

}  // namespace
