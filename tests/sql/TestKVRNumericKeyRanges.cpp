// Index ranges of number comparisons against a table without indexes: a comparison of a LARGEINT, INTEGER,
// FLOAT or CURRENCY field with a constant of each of these types, at and around 2^31, 2^53 and 2^63, selects
// the same rows whatever index the cursor runs on and whether the planner may use an index or not. A range
// keys the constant in the field's own type while the row test compares in the two types' common type, so
// an index may answer only where that common type holds every value of the field exactly.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/sql/KVRExpressionEngine.h"
#include "engine/sql/KVRExpressions.h"
#include "tests/storage/RecordTableTestSupport.h"

namespace {

using namespace recordtabletest;
using TIds = std::vector<std::int64_t>;

constexpr std::int64_t P31 = std::int64_t{1} << 31;
constexpr std::int64_t P53 = std::int64_t{1} << 53;
constexpr std::int64_t Int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t Int64Min = std::numeric_limits<std::int64_t>::min();
constexpr double D31 = 2147483648.0;
constexpr double D53 = 9007199254740992.0;
constexpr double D63 = 9223372036854775808.0;

TKVRVariant LargeOf(std::int64_t V) {
    TKVRVariant X(stLargeInt);
    X.SetAsLargeInt(V);
    return X;
}
TKVRVariant IntegerOf(std::int32_t V) {
    TKVRVariant X(stInteger);
    X.SetAsInteger(V);
    return X;
}
TKVRVariant DoubleOf(double V) {
    TKVRVariant X(stDouble);
    X.SetAsDouble(V);
    return X;
}
TKVRVariant CurrencyOf(double V) {
    TKVRVariant X(stCurrency);
    X.SetAsCurrency(V);
    return X;
}

// One row: each field's value (NULL as none of them given).
struct TRow {
    TKVRVariant L, I, F, C;
};

// Rows that lie on both sides of 2^31, 2^53 and 2^63 and of the doubles next to them, a few ordinary values and
// a row of NULLs. 2^53 and 2^53 + 1 are one double apart from none: as doubles they are equal.
std::vector<TRow> Rows() {
    const std::vector<std::int64_t> L = {0,       1,       -1,      1000,        P31 - 1,     P31,        P31 + 1,
                                         -P31,    -P31 - 1, P53 - 1, P53,         P53 + 1,     P53 + 2,    -P53 - 1,
                                         Int64Max, Int64Min, Int64Max - 1024};
    const std::vector<std::int32_t> I = {0, 1, -1, 1000, 2147483647, 2147483646, -2147483647 - 1, -2147483647, 16777217};
    const std::vector<double> F = {0.0, 0.5,  -0.5, 1000.0, D31 - 1, D31, D31 + 0.5, -D31, D53 - 1, D53, D53 + 2,
                                   -D53, D63, -D63, 1e19,   16777217.0};
    const std::vector<double> C = {0.0, 0.5, 1.0, 1000.0, D31 - 1, D31, D31 + 1, -D31, D53, D53 + 2, 922337203685477.0};
    std::vector<TRow> Out;
    const std::size_t N = std::max({L.size(), I.size(), F.size(), C.size()});
    for (std::size_t K = 0; K < N; ++K)
        Out.push_back(TRow{LargeOf(L[K % L.size()]), IntegerOf(I[K % I.size()]), DoubleOf(F[K % F.size()]),
                           CurrencyOf(C[K % C.size()])});
    Out.push_back(TRow{TKVRVariant(stLargeInt), TKVRVariant(stInteger), TKVRVariant(stDouble), TKVRVariant(stCurrency)});
    return Out;
}

// T(ID INTEGER, L LARGEINT, I INTEGER, F FLOAT, C CURRENCY) holding Rows(); Indexed adds an index on each
// number field, ascending, and a descending one on L and F.
class TNumberTable {
public:
    explicit TNumberTable(bool Indexed) {
        RegisterExpressionEngine();
        TKVRFieldDefs Fields;
        AddField(Fields, "ID", dtInteger);
        AddField(Fields, "L", dtLargeInt);
        AddField(Fields, "I", dtInteger);
        AddField(Fields, "F", dtDouble);
        AddField(Fields, "C", dtCurrency);
        TKVRIndexDefs Indexes;
        if (Indexed) {
            AddIndex(Indexes, "IX_L", {"L"});
            AddIndex(Indexes, "IX_I", {"I"});
            AddIndex(Indexes, "IX_F", {"F"});
            AddIndex(Indexes, "IX_C", {"C"});
            AddIndex(Indexes, "IX_LD", {"L DESC"});
            AddIndex(Indexes, "IX_FD", {"F DESC"});
        }
        Table = &World.MakeTable("T", Fields, Indexes);
        TRecordCursor& Writer = World.Open(*Table);
        std::int64_t ID = 0;
        for (const TRow& R : Rows()) {
            ++RowCount;
            Writer.Clear();
            Writer.SetInt("ID", ++ID);
            Writer.Set("L", R.L);
            Writer.Set("I", R.I);
            Writer.Set("F", R.F);
            Writer.Set("C", R.C);
            Writer.InsertRow();
        }
    }

    // The IDs, in ascending order, of the rows a cursor on IndexName ("" for storage order) shows under the
    // filter Text whose constant operand then takes the value Constant.
    TIds Select(std::string_view IndexName, const std::string& Text, const TKVRVariant& Constant) {
        TRecordCursor C("T", &World.Session);
        C.Open(*Table);
        C.SetIndexName(IndexName);
        C.Filter = GetCursorExpressionFactory().ParseFilter(C, Text, false, false);
        auto& E = static_cast<TKVRExpression&>(*C.Filter);
        bool Set = false;
        for (auto& Operand : E.Root->Children)
            if (auto* K = dynamic_cast<TKVRExprNodeConst*>(Operand.get())) {
                K->Value.Assign(Constant, true);
                Set = true;
            }
        EXPECT_TRUE(Set) << Text << ": no constant operand";
        C.BOF = 1;
        TIds Ids;
        while (Ids.size() <= RowCount && Table->GetRecord(C, grmNext) == grrOK)
            Ids.push_back(C.Get("ID").GetAsLargeInt());
        C.Filter.reset();
        std::sort(Ids.begin(), Ids.end());
        return Ids;
    }

    std::string Text(const TIds& Ids) const {
        std::string S;
        for (const std::int64_t Id : Ids) S += std::to_string(Id) + " ";
        return S;
    }

    TRecordWorld World;
    TRecordTable* Table = nullptr;
    std::size_t RowCount = 0;
};

struct TConstant {
    const char* Label;
    TKVRVariant Value;
};

std::vector<TConstant> Constants() {
    std::vector<TConstant> Out;
    auto Add = [&Out](const char* Label, TKVRVariant Value) { Out.push_back({Label, std::move(Value)}); };
    Add("INTEGER 0", IntegerOf(0));
    Add("INTEGER 1000", IntegerOf(1000));
    Add("INTEGER 2^31-1", IntegerOf(2147483647));
    Add("INTEGER -2^31", IntegerOf(-2147483647 - 1));
    Add("INTEGER 16777217", IntegerOf(16777217));
    Add("LARGEINT 2^31", LargeOf(P31));
    Add("LARGEINT 2^31+1", LargeOf(P31 + 1));
    Add("LARGEINT -2^31-1", LargeOf(-P31 - 1));
    Add("LARGEINT 2^53", LargeOf(P53));
    Add("LARGEINT 2^53+1", LargeOf(P53 + 1));
    Add("LARGEINT -2^53-1", LargeOf(-P53 - 1));
    Add("LARGEINT 2^63-1", LargeOf(Int64Max));
    Add("LARGEINT -2^63", LargeOf(Int64Min));
    Add("LARGEINT 1", LargeOf(1));
    Add("FLOAT 2^31", DoubleOf(D31));
    Add("FLOAT 2^31+0.5", DoubleOf(D31 + 0.5));
    Add("FLOAT 2^53", DoubleOf(D53));
    Add("FLOAT 2^53+2", DoubleOf(D53 + 2));
    Add("FLOAT 2^63", DoubleOf(D63));
    Add("FLOAT -2^63", DoubleOf(-D63));
    Add("FLOAT 0.5", DoubleOf(0.5));
    Add("FLOAT 1000", DoubleOf(1000.0));
    Add("FLOAT 1e19", DoubleOf(1e19));
    Add("CURRENCY 2^31", CurrencyOf(D31));
    Add("CURRENCY 2^53", CurrencyOf(D53));
    Add("CURRENCY 0.5", CurrencyOf(0.5));
    Add("CURRENCY 1000", CurrencyOf(1000.0));
    Add("CURRENCY -2^31", CurrencyOf(-D31));
    return Out;
}

// Every comparison of each number field with each constant, in both operand orders, selects with every index
// and with the planner kept off them the rows the table without indexes selects.
TEST(KVRNumericKeyRanges, EveryIndexSelectsTheRowsOfTheTableWithoutIndexes) {
    TNumberTable Plain(false), Indexed(true);
    const std::vector<std::string> Orders = {"", "IX_L", "IX_I", "IX_F", "IX_C", "IX_LD", "IX_FD"};
    std::size_t NonEmpty = 0;
    for (const char* Field : {"L", "I", "F", "C"})
        for (const char* Op : {"=", "<", "<=", ">", ">="})
            for (const bool FieldFirst : {true, false})
                for (const TConstant& K : Constants()) {
                    const std::string Text =
                        FieldFirst ? std::string(Field) + " " + Op + " 0" : std::string("0 ") + Op + " " + Field;
                    SCOPED_TRACE(Text + " with the constant " + K.Label);
                    const TIds Want = Plain.Select("", Text, K.Value);
                    NonEmpty += Want.empty() ? 0 : 1;
                    for (const std::uint8_t Full : {0, 1}) {
                        Indexed.Table->ForceFullScan = Full;
                        for (const std::string& Order : Orders)
                            EXPECT_EQ(Indexed.Text(Indexed.Select(Order, Text, K.Value)), Plain.Text(Want))
                                << "order " << (Order.empty() ? "storage" : Order) << (Full ? ", full scan" : "");
                    }
                    Indexed.Table->ForceFullScan = 0;
                }
    EXPECT_GT(NonEmpty, 300u) << "the filters select rows";
}

// The case that tells a float comparison from a LARGEINT key: 2^53 and 2^53 + 1 both equal the double 2^53.
TEST(KVRNumericKeyRanges, LargeIntFieldAgainstAFloatComparesAsFloats) {
    TNumberTable Indexed(true);
    const TIds All = Indexed.Select("", "L <= 0", DoubleOf(D53));
    const TIds ByL = Indexed.Select("IX_L", "L <= 0", DoubleOf(D53));
    EXPECT_EQ(Indexed.Text(ByL), Indexed.Text(All));
    // Rows 11 and 12 hold 2^53 and 2^53 + 1.
    EXPECT_TRUE(std::binary_search(ByL.begin(), ByL.end(), 11));
    EXPECT_TRUE(std::binary_search(ByL.begin(), ByL.end(), 12));
    const TIds Equal = Indexed.Select("IX_L", "L = 0", DoubleOf(D53));
    EXPECT_EQ(Indexed.Text(Equal), "11 12 ");
}

// An index still answers where the comparison's type holds the field: an INTEGER field against a LARGEINT or
// a FLOAT constant, a FLOAT field against a LARGEINT, a CURRENCY field against a FLOAT, a LARGEINT field
// against a LARGEINT. An equality then reads only the records it selects (and one more at most).
TEST(KVRNumericKeyRanges, ExactComparisonsStillUseTheirIndex) {
    TNumberTable Indexed(true);
    auto& Records = static_cast<TMemRecordManager&>(*Indexed.Table->RecordManager);
    std::vector<std::pair<std::string, TKVRVariant>> Cases;
    Cases.emplace_back("I = 0", LargeOf(16777217));
    Cases.emplace_back("I = 0", DoubleOf(16777217.0));
    Cases.emplace_back("L = 0", LargeOf(P53 + 1));
    Cases.emplace_back("F = 0", LargeOf(1000));
    Cases.emplace_back("C = 0", DoubleOf(D31 + 1));
    for (const auto& [Text, Constant] : Cases) {
        SCOPED_TRACE(Text);
        const std::int64_t ReadsBefore = Records.Reads;
        const TIds Ids = Indexed.Select("", Text, Constant);
        ASSERT_EQ(Ids.size(), 1u);
        EXPECT_LE(Records.Reads - ReadsBefore, 2);
    }
}

}  // namespace
