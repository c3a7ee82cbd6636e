// Field, index and constraint managers over the record-table engine of RecordTableTestSupport.h.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/RecordTableTestSupport.h"

namespace {

using disktest::CodeOf;
using namespace recordtabletest;

// ---- autoincrement counters ------------------------------------------------------------------------------------

struct TAutoincCase {
    const char* Name;
    TKVRDataType Type;
    std::int64_t Increment, Initial, Min, Max;
    bool Cycled;
    // Each step inserts a record with the value given (NULL for none) and expects the stored value, or the
    // code raised.
    struct TStep {
        bool Explicit;
        std::int64_t Value;
        std::int64_t Expected;  // the stored value; unused when Code is set
        std::int32_t Code;
    };
    std::vector<TStep> Steps;
    std::int64_t CounterAfter;
};

TEST(FieldManager, AutoincrementValues) {
    const TAutoincCase Cases[] = {
        {"defaults count 1, 2, 3", dtAutoInc, 1, 0, 0, INT64_MAX, false,
         {{false, 0, 1, 0}, {false, 0, 2, 0}, {false, 0, 3, 0}}, 3},
        {"increment 0 counts as 1", dtAutoInc, 0, 0, 0, INT64_MAX, false, {{false, 0, 1, 0}, {false, 0, 2, 0}}, 2},
        {"max 3, not cycled: the fourth raises", dtAutoInc, 1, 0, 0, 3, false,
         {{false, 0, 1, 0}, {false, 0, 2, 0}, {false, 0, 3, 0}, {false, 0, 0, errAutoincMaxExceeded}}, 4},
        {"max 3, cycled at 2", dtAutoInc, 1, 0, 2, 3, true,
         {{false, 0, 1, 0}, {false, 0, 2, 0}, {false, 0, 3, 0}, {false, 0, 2, 0}, {false, 0, 3, 0}, {false, 0, 2, 0}},
         2},
        {"an explicit 100 raises the counter; 5 leaves it", dtAutoInc, 1, 0, 0, INT64_MAX, false,
         {{true, 100, 100, 0}, {false, 0, 101, 0}, {true, 5, 5, 0}, {false, 0, 102, 0}}, 102},
        {"an explicit -1 in a 32-bit field does not move the counter", dtAutoInc, 1, 0, 0, INT64_MAX, false,
         {{false, 0, 1, 0}, {true, -1, -1, 0}, {false, 0, 2, 0}}, 2},
        {"an explicit -1 in a SMALLINT field", dtAutoIncSmallInt, 1, 0, 0, INT64_MAX, false,
         {{true, -1, -1, 0}, {false, 0, 1, 0}}, 1},
        {"a BYTE field stops at 255 instead of wrapping", dtAutoIncByte, 1, 253, 0, INT64_MAX, false,
         {{false, 0, 254, 0}, {false, 0, 255, 0}, {false, 0, 0, errAutoincMaxExceeded}}, 256},
        {"a cycled BYTE field restarts at its minimum", dtAutoIncByte, 1, 254, 7, INT64_MAX, true,
         {{false, 0, 255, 0}, {false, 0, 7, 0}}, 7},
        {"a SHORTINT field stops at 127", dtAutoIncShortInt, 100, 0, 0, INT64_MAX, false,
         {{false, 0, 100, 0}, {false, 0, 0, errAutoincMaxExceeded}}, 200},
        {"an INTEGER field stops at 2^31 - 1", dtAutoInc, 1, INT32_MAX - 1, 0, INT64_MAX, false,
         {{false, 0, INT32_MAX, 0}, {false, 0, 0, errAutoincMaxExceeded}}, std::int64_t(INT32_MAX) + 1},
        {"a LARGEINT field stops at 2^63 - 1 without overflow", dtAutoIncLargeInt, 1, INT64_MAX - 1, 0, INT64_MAX,
         false, {{false, 0, INT64_MAX, 0}, {false, 0, 0, errAutoincMaxExceeded}}, INT64_MAX},
    };
    for (const TAutoincCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TRecordWorld W;
        TKVRFieldDefs Fields;
        AddField(Fields, "ID", C.Type);
        TKVRFieldDef& F = Fields.GetFieldDef(0);
        F.AutoincIncrement = C.Increment;
        F.AutoincInitialValue = C.Initial;
        F.AutoincMinValue = C.Min;
        F.AutoincMaxValue = C.Max;
        F.AutoincCycled = C.Cycled ? 1 : 0;
        AddField(Fields, "NAME", dtString, 10);
        TRecordTable& T = W.MakeTable("T", Fields, TKVRIndexDefs());
        TRecordCursor& Cur = W.Open(T);
        for (const auto& Step : C.Steps) {
            Cur.Clear();
            if (Step.Explicit) Cur.SetInt("ID", Step.Value);
            const std::int32_t Code = CodeOf([&] { Cur.InsertRow(); });
            EXPECT_EQ(Code, Step.Code);
            if (Code == 0) {
                EXPECT_EQ(Cur.Get("ID").GetAsLargeInt(), Step.Expected);
            }
        }
        EXPECT_EQ(T.FieldManager->AutoincCounters[0], C.CounterAfter);
    }
}

}  // namespace
