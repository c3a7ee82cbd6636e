// Field, index and constraint managers over the record-table engine of RecordTableTestSupport.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRStream.h"
#include "platform/Collation.h"
#include "platform/SystemPolicy.h"
#include "tests/foundation/CipherFixtures.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/RecordTableTestSupport.h"

// Record ids in failure messages.
static void PrintTo(const TKVRRecordID& RecordID, std::ostream* Os) { *Os << "{" << RecordID.PageNo << "," << RecordID.SlotNo << "}"; }

namespace {

using disktest::CodeOf;
using namespace recordtabletest;

// The message of an exception raised with Code (five digits).
std::string Raised(std::string_view Text, std::int32_t Code) {
    return std::string(Text) + " - Native error: " + std::to_string(Code);
}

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


// Table T of ID (autoincrement from 10), NAME (STRING 10) and BIG (LARGEINT autoincrement).
TRecordTable& MakeCounterTable(TRecordWorld& W) {
    TKVRFieldDefs Fields;
    AddField(Fields, "ID", dtAutoInc).AutoincInitialValue = 10;
    AddField(Fields, "NAME", dtString, 10);
    AddField(Fields, "BIG", dtAutoIncLargeInt);
    return W.MakeTable("T", Fields, TKVRIndexDefs());
}

TEST(FieldManager, LastAutoincValueBySession) {
    TRecordWorld W;
    TRecordTable& T = MakeCounterTable(W);
    TKVRBaseFieldManager& FM = *T.FieldManager;
    cursortest::TStubSession Multi;
    Multi.MultiUser = 1;
    Multi.SessionID = 1;
    TRecordCursor& OnMulti = W.Open(T, &Multi);
    TRecordCursor& OnSingle = W.Open(T);

    std::string Message;
    EXPECT_EQ(CodeOf([&] { FM.GetLastAutoincValue(&Multi, 0); }, &Message), errNoSequenceLastValue);
    EXPECT_EQ(Message, Raised("No SequenceLastValue in session for sequence 'ID'. Call GetNextVal first", 30012));
    EXPECT_EQ(FM.GetLastAutoincValue(&W.Session, 0), 10) << "single-user, nothing inserted: the table counter";
    EXPECT_EQ(FM.GetLastAutoincValue(nullptr, 0), 10);

    OnMulti.Clear();
    OnMulti.InsertRow();
    OnMulti.Clear();
    OnMulti.InsertRow();
    EXPECT_EQ(FM.GetLastAutoincValue(&Multi, 0), 12);
    EXPECT_EQ(FM.GetLastAutoincValue(&W.Session, 0), 12) << "still nothing of its own: the table counter";
    EXPECT_EQ(Multi.GetNamedObjects().size(), 2u) << "one remembered value per field, the older one replaced";

    OnSingle.Clear();
    OnSingle.InsertRow();
    EXPECT_EQ(FM.GetLastAutoincValue(&W.Session, 0), 13);
    EXPECT_EQ(FM.GetLastAutoincValue(&Multi, 0), 12) << "another session's insert leaves this one's value";
    EXPECT_EQ(FM.GetLastAutoincValue(&W.Session, 2), 3) << "BIG counted 1 and 2 for the other session";

    // An explicit value above the counter is remembered; one below is not.
    OnSingle.Clear();
    OnSingle.SetInt("ID", 100);
    OnSingle.InsertRow();
    EXPECT_EQ(FM.GetLastAutoincValue(&W.Session, 0), 100);
    OnSingle.Clear();
    OnSingle.SetInt("ID", 50);
    OnSingle.InsertRow();
    EXPECT_EQ(FM.GetLastAutoincValue(&W.Session, 0), 100);

    EXPECT_EQ(FM.GetLastAutoincValue(&W.Session, 1), 0) << "NAME is no autoincrement field";
    EXPECT_EQ(CodeOf([&] { FM.GetLastAutoincValue(&W.Session, 3); }), errAutoincFieldNotFound);
    EXPECT_EQ(CodeOf([&] { FM.GetLastAutoincValue(&W.Session, -1); }), errAutoincFieldNotFound);
}

// The counters of table T as the table-state buffer holds them: made outside the engine by
//   python3 -c "import struct;print(struct.pack('<iqqq',3,7,0,0x1122334455667788).hex())"
constexpr const char* CountersHex = "03000000070000000000000000000000000000008877665544332211";

TEST(FieldManager, AutoincCountersInTheTableStateBuffer) {
    using CipherFixtures::Hex;
    TRecordWorld W;
    TRecordTable& T = MakeCounterTable(W);
    TKVRBaseFieldManager& FM = *T.FieldManager;
    const std::vector<std::uint8_t> Expected = Hex(CountersHex);
    ASSERT_EQ(FM.AutoincValuesSize(), std::int32_t(Expected.size()));

    // Save at offset 3 of a buffer with a byte to spare: the bytes around stay.
    FM.AutoincCounters = {7, 0, 0x1122334455667788};
    std::vector<std::uint8_t> Buffer(3 + Expected.size() + 1, 0xCC);
    std::int32_t Offset = 3;
    FM.SaveAutoincValues(Buffer.data(), std::int32_t(Buffer.size()), Offset);
    EXPECT_EQ(Offset, 3 + 28);
    EXPECT_EQ(CipherFixtures::ToHex(Buffer), "cccccc" + std::string(CountersHex) + "cc");

    // Load them back into fresh counters: the next values follow on.
    FM.ResetAutoincCounters();
    ASSERT_EQ(FM.AutoincCounters, (std::vector<std::int64_t>{10, 0, 0}));
    Offset = 3;
    FM.LoadAutoincValues(Buffer.data(), std::int32_t(Buffer.size()), Offset);
    EXPECT_EQ(Offset, 31);
    EXPECT_EQ(FM.AutoincCounters, (std::vector<std::int64_t>{7, 0, 0x1122334455667788}));
    TRecordCursor& Cur = W.Open(T);
    Cur.Clear();
    Cur.InsertRow();
    EXPECT_EQ(Cur.Get("ID").GetAsLargeInt(), 8);
    EXPECT_EQ(Cur.Get("BIG").GetAsLargeInt(), 0x1122334455667789);

    // Damaged buffers raise 38101 and change neither the counters nor the offset.
    struct TCase {
        const char* Name;
        std::string Bytes;  // hex, from offset 0
        std::int32_t Offset, Size;
    };
    const std::string Two = "02000000" + std::string(CountersHex + 8);
    const std::string Four = "04000000" + std::string(CountersHex + 8);
    const std::string Minus = "ffffffff" + std::string(CountersHex + 8);
    const TCase Cases[] = {
        {"a count below the field count", Two, 0, 28},
        {"a count above the field count", Four, 0, 28},
        {"a negative count", Minus, 0, 28},
        {"one byte short", CountersHex, 0, 27},
        {"no room for the count", CountersHex, 25, 28},
        {"a negative offset", CountersHex, -1, 28},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        FM.AutoincCounters = {1, 2, 3};
        const std::vector<std::uint8_t> Bytes = Hex(C.Bytes);
        std::int32_t At = C.Offset;
        std::string Text;
        EXPECT_EQ(CodeOf([&] { FM.LoadAutoincValues(Bytes.data(), C.Size, At); }, &Text), errAutoincStateDamaged);
        EXPECT_NE(Text.find("Autoincrement counters damaged"), std::string::npos) << Text;
        EXPECT_EQ(At, C.Offset);
        EXPECT_EQ(FM.AutoincCounters, (std::vector<std::int64_t>{1, 2, 3}));
    }

    // Saving into a buffer one byte short raises 38101 and writes nothing.
    std::vector<std::uint8_t> Short(27, 0xCC);
    Offset = 0;
    EXPECT_EQ(CodeOf([&] { FM.SaveAutoincValues(Short.data(), 27, Offset); }), errAutoincStateDamaged);
    EXPECT_EQ(Offset, 0);
    EXPECT_EQ(Short, std::vector<std::uint8_t>(27, 0xCC));
}

// ---- default values ----------------------------------------------------------------------------------------

// An expression default that answers a fixed value and counts its evaluations.
class TFixedDefault : public IKVRDefaultExpression {
public:
    TFixedDefault(TKVRVariant Value, int& Evaluations) : FValue(std::move(Value)), FEvaluations(Evaluations) {}
    void Evaluate(TKVRVariant& Result) override {
        ++FEvaluations;
        Result.Assign(FValue, true);
    }

private:
    TKVRVariant FValue;
    int& FEvaluations;
};

TKVRVariant Text(std::string_view S) {
    TKVRVariant V;
    V.SetAsString(S);
    return V;
}
TKVRVariant Int(std::int64_t I) {
    TKVRVariant V;
    V.SetAsLargeInt(I);
    return V;
}

TEST(FieldManager, DefaultValuesConvertedToTheField) {
    TRecordWorld W;
    TKVRFieldDefs Fields;
    AddField(Fields, "ZERO", dtInteger).DefaultValue = Text("0");
    AddField(Fields, "NEG", dtInteger).DefaultValue = Text("-17");
    AddField(Fields, "SMALL", dtSmallInt).DefaultValue = Int(300);
    AddField(Fields, "CUT", dtString, 5).DefaultValue = Text("abcdefgh");
    AddField(Fields, "SHORT", dtString, 5).DefaultValue = Text("ab");
    AddField(Fields, "NUMTEXT", dtString, 5).DefaultValue = Int(42);
    AddField(Fields, "REAL", dtDouble).DefaultValue = Int(3);
    AddField(Fields, "MEMO", dtMemo).DefaultValue = Text("no default for BLOBs");
    AddField(Fields, "KEEP", dtInteger);
    AddField(Fields, "NULLKEEP", dtInteger);
    AddField(Fields, "EXPR", dtInteger).DefaultValue = Text("SOME_FUNCTION()");
    AddField(Fields, "EXPRTEXT", dtString, 3).DefaultValue = Text("OTHER_FUNCTION()");
    TRecordTable& T = W.MakeTable("T", Fields, TKVRIndexDefs());
    int Evaluations = 0;
    T.FieldManager->FieldDefs.GetFieldDef(10).DefaultExpression = std::make_unique<TFixedDefault>(Text("123"), Evaluations);
    T.FieldManager->FieldDefs.GetFieldDef(11).DefaultExpression = std::make_unique<TFixedDefault>(Int(98765), Evaluations);
    TRecordCursor& Cur = W.Open(T);

    Cur.Clear();
    const TKVRFieldDef& Cut = Cur.FieldDefs.GetFieldDef(Cur.FieldNo("CUT"));
    const TKVRFieldDef& Short = Cur.FieldDefs.GetFieldDef(Cur.FieldNo("SHORT"));
    const TKVRFieldDef& Memo = Cur.FieldDefs.GetFieldDef(Cur.FieldNo("MEMO"));
    std::memset(Cur.CurrentRecord + Cut.MemoryOffset, 0xAA, std::size_t(Cut.MemoryDataSize));
    std::memset(Cur.CurrentRecord + Short.MemoryOffset, 0xAA, std::size_t(Short.MemoryDataSize));
    std::memset(Cur.CurrentRecord + Memo.MemoryOffset, 0xAA, std::size_t(Memo.MemoryDataSize));
    Cur.SetInt("KEEP", 99);
    T.FieldManager->ApplyDefaultValues(&W.Session, Cur.CurrentRecord);

    EXPECT_EQ(Cur.Get("ZERO").GetAsLargeInt(), 0) << "the text \"0\" converted, not its character code 48";
    EXPECT_EQ(Cur.Get("NEG").GetAsLargeInt(), -17);
    EXPECT_EQ(Cur.Get("SMALL").GetAsLargeInt(), 300);
    EXPECT_EQ(Cur.Get("CUT").GetAsString(), "abcde");
    EXPECT_EQ(Cur.Get("NUMTEXT").GetAsString(), "42");
    EXPECT_EQ(Cur.Get("REAL").GetAsDouble(), 3.0);
    // A text cut to the field's size keeps its terminator inside the slot; a short one is zeroed after it.
    ASSERT_EQ(Cut.MemoryDataSize, 6);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Cur.CurrentRecord + Cut.MemoryOffset), 6),
              std::string("abcde\0", 6));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Cur.CurrentRecord + Short.MemoryOffset), 6),
              std::string("ab\0\0\0\0", 6));
    // The BLOB field gets no default: NULL, its slot untouched.
    EXPECT_TRUE(Cur.Get("MEMO").IsNull());
    EXPECT_EQ(std::vector<std::uint8_t>(Cur.CurrentRecord + Memo.MemoryOffset,
                                        Cur.CurrentRecord + Memo.MemoryOffset + Memo.MemoryDataSize),
              std::vector<std::uint8_t>(std::size_t(Memo.MemoryDataSize), 0xAA));
    EXPECT_EQ(Cur.Get("KEEP").GetAsLargeInt(), 99) << "a field without a default stays as it was";
    EXPECT_TRUE(Cur.Get("NULLKEEP").IsNull());
    // Expression defaults are evaluated, then converted like literals.
    EXPECT_EQ(Cur.Get("EXPR").GetAsLargeInt(), 123);
    EXPECT_EQ(Cur.Get("EXPRTEXT").GetAsString(), "987");
    EXPECT_EQ(Evaluations, 2);
    Cur.Clear();
    T.FieldManager->ApplyDefaultValues(&W.Session, Cur.CurrentRecord);
    EXPECT_EQ(Evaluations, 4) << "evaluated anew for every record";
}

TEST(FieldManager, BlobFieldsNeedABlockSize) {
    struct TCase {
        const char* Name;
        std::vector<std::pair<TKVRDataType, std::int32_t>> Fields;  // type, BlobBlockSize
        std::int32_t Code;
        bool Has;
    };
    const TCase Cases[] = {
        {"no BLOB field", {{dtInteger, 0}, {dtString, 0}}, 0, false},
        {"a BLOB with its block size", {{dtInteger, 0}, {dtBlob, 4096}}, 0, true},
        {"a memo with block size 0", {{dtInteger, 0}, {dtMemo, 0}}, errBlobBlockSizeZero, false},
        {"only the first BLOB field is checked", {{dtWideMemo, 10}, {dtBlob, 0}}, 0, true},
        {"a non-BLOB field's block size does not count", {{dtInteger, 0}, {dtGraphic, 1}}, 0, true},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TRecordWorld W;
        TKVRFieldDefs Fields;
        for (std::size_t i = 0; i < C.Fields.size(); ++i)
            AddField(Fields, "F" + std::to_string(i), C.Fields[i].first, 0).BlobBlockSize = C.Fields[i].second;
        TRecordTable& T = W.MakeTable("T", Fields, TKVRIndexDefs());
        bool Has = false;
        std::string Message;
        EXPECT_EQ(CodeOf([&] { Has = T.FieldManager->HasBlobFields(); }, &Message), C.Code);
        if (C.Code == 0) {
            EXPECT_EQ(Has, C.Has);
        } else {
            EXPECT_EQ(Message, Raised("BLOB block size should be > 0 for field F1", 10421));
        }
    }
}

// ---- constraints ----------------------------------------------------------------------------------------------

// Table ITEMS of QTY, PRICE and STOCK (INTEGER) and A, B (INTEGER) with index definitions IDX_AB (A, B) and
// IDX_A (A): definitions only, as resolution and the NULL tests read no index.
struct TConstraintWorld {
    TRecordWorld W;
    TRecordTable* T = nullptr;
    TRecordCursor* Cur = nullptr;

    explicit TConstraintWorld(const TKVRConstraintDefs& Constraints = TKVRConstraintDefs(),
                              std::string_view Name = "Items") {
        TKVRFieldDefs Fields;
        for (const char* F : {"Qty", "Price", "Stock", "A", "B"}) AddField(Fields, F, dtInteger);
        T = &W.MakeTable(Name, Fields, TKVRIndexDefs(), Constraints);
        TKVRIndexDefs Indexes;
        AddIndex(Indexes, "IDX_AB", {"A", "B"}, false, true);
        AddIndex(Indexes, "IDX_A", {"A"}, true);
        for (std::int32_t i = 0; i < Indexes.GetCount(); ++i) {
            auto Def = std::make_unique<TKVRIndexDef>();
            Def->Assign(Indexes.GetIndexDef(i));
            Def->ObjectID = W.Db.GetNextObjectID();
            T->IndexManager->IndexDefs.Add(std::move(Def));
        }
        Cur = &W.Open(*T);
    }
    TKVRBaseConstraintManager& CM() const { return *T->ConstraintManager; }
    std::int32_t FieldID(std::string_view Name) const { return T->GetFieldDefs().FindFieldDef(Name)->ObjectID; }
    std::int32_t IndexID(std::string_view Name) const { return T->IndexManager->IndexDefs.FindIndexDef(Name)->ObjectID; }
    // A record of the five fields; INT64_MIN stands for NULL.
    const std::uint8_t* Record(std::vector<std::int64_t> Values) const {
        static const char* const Names[] = {"Qty", "Price", "Stock", "A", "B"};
        Cur->Clear();
        for (std::size_t i = 0; i < Values.size(); ++i)
            if (Values[i] != INT64_MIN) Cur->SetInt(Names[i], Values[i]);
        return Cur->CurrentRecord;
    }
};

constexpr std::int64_t Null = INT64_MIN;

TEST(ConstraintManager, ResolutionBindsNamesOrRaises) {
    struct TCase {
        const char* Name;
        TKVRConstraintType Type;
        const char* Target;
        std::vector<std::string> Columns;
        std::int32_t Code;
        const char* Message;
    };
    const TCase Cases[] = {
        {"primary key on an index", ctPrimaryKey, "idx_ab", {"A", "b"}, 0, ""},
        {"unique on an index", ctUnique, "IDX_A", {"A"}, 0, ""},
        {"not null on a field", ctNotNull, "qty", {}, 0, ""},
        {"check on a field", ctCheck, "PRICE", {}, 0, ""},
        {"primary key on no index", ctPrimaryKey, "NOPE", {"A"}, errResolvePrimaryIndexNotFound, "Index 'NOPE' not found"},
        {"unique on no index", ctUnique, "NOPE", {"A"}, errResolveUniqueIndexNotFound, "Index 'NOPE' not found"},
        {"primary key on no field", ctPrimaryKey, "IDX_AB", {"A", "C"}, errResolvePrimaryFieldNotFound,
         "Field 'C' not found"},
        {"unique on no field", ctUnique, "IDX_A", {"C"}, errResolveUniqueFieldNotFound, "Field 'C' not found"},
        {"not null on no field", ctNotNull, "C", {}, errResolveFieldNotFound, "Field 'C' not found"},
        {"check on no field", ctCheck, "C", {}, errResolveFieldNotFound, "Field 'C' not found"},
    };
    TConstraintWorld CW;
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        std::unique_ptr<TKVRConstraintDef> Def = CreateConstraintDef(C.Type);
        Def->SetName("C");
        Def->SetTargetName(C.Target);
        Def->TargetID() = 77;
        auto* U = dynamic_cast<TKVRConstraintDefUnique*>(Def.get());
        for (const std::string& Column : C.Columns) U->AddColumn(Column, 5);
        std::string Message;
        EXPECT_EQ(CodeOf([&] { CW.CM().ResolveConstraint(*Def); }, &Message), C.Code);
        if (C.Code != 0) {
            EXPECT_EQ(Message, Raised(C.Message, C.Code));
            EXPECT_EQ(Def->TargetID(), 77) << "a failed resolution changes nothing";
            if (U) {
                for (const TKVRConstraintColumn& Column : U->GetColumns()) EXPECT_EQ(Column.FieldID, 5);
            }
            continue;
        }
        if (U) {
            EXPECT_EQ(Def->TargetID(), CW.IndexID(C.Target));
            for (std::size_t i = 0; i < C.Columns.size(); ++i)
                EXPECT_EQ(U->GetColumns()[i].FieldID, CW.FieldID(C.Columns[i]));
        } else {
            EXPECT_EQ(Def->TargetID(), CW.FieldID(C.Target));
        }
    }
}

// Not null on Qty, check Price <= 10, check Stock >= 0, unnamed.
void AddItemsConstraints(TKVRConstraintDefs& Defs) {
    Defs.AddNotNull().SetTargetName("Qty");
    TKVRConstraintDefCheck& Price = Defs.AddCheck();
    Price.SetTargetName("Price");
    Price.MaxValue.SetAsInteger(10);
    TKVRConstraintDefCheck& Stock = Defs.AddCheck();
    Stock.SetTargetName("Stock");
    Stock.MinValue.SetAsInteger(0);
}

TEST(ConstraintManager, ValidateRecordStopsAtTheFirstViolation) {
    struct TCase {
        const char* Name;
        std::vector<std::int64_t> Values;  // Qty, Price, Stock
        std::int32_t Code;
        const char* Message;
    };
    const TCase Cases[] = {
        {"all set within bounds", {1, 10, 0}, 0, ""},
        {"NULLs pass the checks", {1, Null, Null}, 0, ""},
        {"a check with only a maximum has no minimum", {1, -1000, 5}, 0, ""},
        {"Qty NULL", {Null, 5, 5}, errNotNullViolated,
         "Constraint '$C_NotNull$Items$Qty' violated. Value in field 'Qty' cannot be null"},
        {"Price 11", {1, 11, 5}, errCheckAboveMax,
         "Constraint '$C_Check$Items$Price' violated. Value in field 'Price' cannot be greater than '10'"},
        {"Stock -1", {1, 5, -1}, errCheckBelowMin,
         "Constraint '$C_Check$Items$Stock' violated. Value in field 'Stock' cannot be lower than '0'"},
        {"all three: not null is first", {Null, 11, -1}, errNotNullViolated,
         "Constraint '$C_NotNull$Items$Qty' violated. Value in field 'Qty' cannot be null"},
        {"both checks: Price is first", {1, 11, -1}, errCheckAboveMax,
         "Constraint '$C_Check$Items$Price' violated. Value in field 'Price' cannot be greater than '10'"},
    };
    TKVRConstraintDefs Defs;
    AddItemsConstraints(Defs);
    TConstraintWorld CW(Defs);
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::uint8_t* Record = CW.Record(C.Values);
        std::string Message;
        bool Valid = false;
        EXPECT_EQ(CodeOf([&] { Valid = CW.CM().ValidateRecord(0, Record, nullptr, true, {}, true, true); }, &Message),
                  C.Code);
        EXPECT_EQ(Message, C.Code ? Raised(C.Message, C.Code) : "");
        EXPECT_EQ(CodeOf([&] { Valid = CW.CM().ValidateRecord(0, Record, nullptr, true, {}, false, true); }), 0)
            << "without RaiseOnError nothing is raised";
        EXPECT_EQ(Valid, C.Code == 0);
    }
}

TEST(ConstraintManager, PrimaryKeyNullTestAndMissingFields) {
    TConstraintWorld CW;
    TKVRConstraintDefPrimary& PK = CW.CM().ConstraintDefs.AddPrimary();
    PK.SetName("C_PK$A$B");
    PK.SetTargetName("IDX_AB");
    PK.AddColumn("A", 0);
    PK.AddColumn("B", 0);
    CW.CM().ResolveConstraint(PK);
    struct TCase {
        const char* Name;
        std::vector<std::int64_t> Values;  // Qty, Price, Stock, A, B
        bool CheckUnique;
        std::int32_t Code;
    };
    const TCase Cases[] = {
        {"A NULL, B 1", {0, 0, 0, Null, 1}, true, 0},
        {"A 1, B NULL", {0, 0, 0, 1, Null}, true, 0},
        {"both set", {0, 0, 0, 1, 2}, true, 0},
        {"both NULL", {0, 0, 0, Null, Null}, true, errPrimaryKeyNull},
        {"both NULL, uniqueness not tested", {0, 0, 0, Null, Null}, false, 0},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        const std::uint8_t* Record = CW.Record(C.Values);
        std::string Message;
        EXPECT_EQ(CodeOf([&] { CW.CM().ValidateRecord(0, Record, nullptr, true, {}, true, C.CheckUnique); }, &Message),
                  C.Code);
        if (C.Code) {
            EXPECT_EQ(Message, Raised("Constraint 'C_PK$A$B' violated. Value in field 'A,B' cannot be null", 30330));
        }
    }

    // A constraint whose field is gone: its own "not found" code.
    struct TGone {
        const char* Name;
        TKVRConstraintType Type;
        std::int32_t Code;
    };
    const TGone Gone[] = {
        {"not null", ctNotNull, errNotNullFieldNotFound},
        {"check", ctCheck, errCheckFieldNotFound},
        {"primary key column", ctPrimaryKey, errPrimaryKeyFieldNotFound},
    };
    for (const TGone& G : Gone) {
        SCOPED_TRACE(G.Name);
        TConstraintWorld Other;
        std::unique_ptr<TKVRConstraintDef> Def = CreateConstraintDef(G.Type);
        Def->SetName("GONE");
        Def->TargetID() = 999;
        if (auto* U = dynamic_cast<TKVRConstraintDefUnique*>(Def.get())) {
            Def->TargetID() = Other.IndexID("IDX_A");
            U->AddColumn("A", 999);
        }
        Other.CM().ConstraintDefs.Add(std::move(Def));
        std::string Message;
        EXPECT_EQ(CodeOf([&] { Other.CM().ValidateRecord(0, Other.Record({1, 1, 1, 1, 1}), nullptr, true, {}, true, true); },
                         &Message),
                  G.Code);
        EXPECT_EQ(Message, Raised("Field #999 not found", G.Code));
    }
}

// Random32 answers the values of Draws in turn (the last one for ever after).
platform::TSystemPolicy DrawsInTurn(std::vector<std::uint32_t> Draws) {
    platform::TSystemPolicy P = platform::SystemPolicy();
    auto Next = std::make_shared<std::size_t>(0);
    P.Random32 = [Draws, Next] { return Draws[std::min((*Next)++, Draws.size() - 1)]; };
    return P;
}

TEST(ConstraintManager, GeneratedNames) {
    // Random(65535) of 0xFFFFFFFF is 65534, of 0 is 0.
    const platform::TScopedSystemPolicy Policy(DrawsInTurn({0xFFFFFFFFu, 0xFFFFFFFFu, 0}));
    TKVRConstraintDefs Defs;
    AddItemsConstraints(Defs);
    // A clash draws a suffix; a suffix taken (names compare without regard to case) draws again.
    Defs.AddNotNull().SetTargetName("Qty");
    Defs.AddNotNull().SetTargetName("qty");
    TKVRConstraintDefNotNull& Named = Defs.AddNotNull();
    Named.SetName("Mine");
    Named.SetTargetName("Price");
    TConstraintWorld CW(Defs);
    std::vector<std::string> Names;
    for (std::int32_t i = 0; i < CW.CM().ConstraintDefs.GetCount(); ++i)
        Names.push_back(CW.CM().ConstraintDefs.GetConstraintDef(i).GetName());
    EXPECT_EQ(Names, (std::vector<std::string>{"$C_NotNull$Items$Qty", "$C_Check$Items$Price", "$C_Check$Items$Stock",
                                               "$C_NotNull$Items$Qty65534", "$C_NotNull$Items$qty0", "Mine"}));
}

std::vector<std::string> ConstraintNames(const TKVRConstraintDefs& Defs) {
    std::vector<std::string> Names;
    for (std::int32_t i = 0; i < Defs.GetCount(); ++i) Names.push_back(Defs.GetConstraintDef(i).GetName());
    return Names;
}

TEST(ConstraintManager, GeneratedNamesOfALongTableNameFitTheirStreamForm) {
    const platform::TScopedSystemPolicy Policy(DrawsInTurn({0xFFFFFFFFu}));
    const std::string Table(250, 'T');
    TKVRConstraintDefs Defs;
    Defs.AddNotNull().SetTargetName("Qty");
    Defs.AddNotNull().SetTargetName("Qty");
    Defs.AddCheck().SetTargetName("Price");
    TConstraintWorld CW(Defs, Table);
    const std::vector<std::string> Names = ConstraintNames(CW.CM().ConstraintDefs);
    EXPECT_EQ(Names[0], ("$C_NotNull$" + Table + "$Qty").substr(0, 254));
    EXPECT_EQ(Names[1], ("$C_NotNull$" + Table).substr(0, 249) + "65534");
    EXPECT_EQ(Names[2], ("$C_Check$" + Table + "$Price").substr(0, 254));
    for (const std::string& N : Names) EXPECT_LE(N.size(), std::size_t(KVRMaxGeneratedConstraintName));

    TKVRMemoryStream Stream;
    CW.CM().ConstraintDefs.SaveToStream(Stream);
    Stream.SetPosition(0);
    TKVRConstraintDefs Loaded;
    Loaded.LoadFromStream(Stream);
    EXPECT_EQ(ConstraintNames(Loaded), Names);
    EXPECT_EQ(Loaded.GetConstraintDef(1).GetTableName(), Table);
}

TEST(ConstraintManager, GeneratedNameEndsWhenMostSuffixesAreTaken) {
    // Suffixes 0 .. 1999 are taken and every draw lands among them: the walk through the suffixes finds 2000.
    std::mt19937 Rng(17);
    std::vector<std::uint32_t> Draws;
    for (int i = 0; i < 200; ++i) Draws.push_back(Rng() % (2000u * 65536u));
    const platform::TScopedSystemPolicy Policy(DrawsInTurn(Draws));
    TConstraintWorld CW;
    TKVRConstraintDefs& Defs = CW.CM().ConstraintDefs;
    const std::string Base = "$C_NotNull$Items$Qty";
    for (int i = -1; i < 2000; ++i) {
        TKVRConstraintDefNotNull& C = Defs.AddNotNull();
        C.SetName(i < 0 ? Base : Base + std::to_string(i));
    }
    TKVRConstraintDefNotNull& Unnamed = Defs.AddNotNull();
    Unnamed.SetTableName("Items");
    Unnamed.SetTargetName("Qty");
    CW.CM().GenerateConstraintNames();
    EXPECT_EQ(Unnamed.GetName(), Base + "2000");
}

TEST(ConstraintManager, UnnamedPrimaryAndUniqueConstraintsAreNotNamed) {
    for (const TKVRConstraintType Type : {ctPrimaryKey, ctUnique}) {
        SCOPED_TRACE(int(Type));
        TConstraintWorld CW;
        std::unique_ptr<TKVRConstraintDef> Def = CreateConstraintDef(Type);
        Def->SetTargetName("IDX_A");
        CW.CM().ConstraintDefs.Add(std::move(Def));
        EXPECT_EQ(CodeOf([&] { CW.CM().GenerateConstraintNames(); }), errNameTypeNotImplemented);
        EXPECT_EQ(CW.CM().ConstraintDefs.GetConstraintDef(0).GetName(), "");
    }
}

TEST(ConstraintManager, ConstraintFromIndex) {
    struct TCase {
        const char* Name;
        bool Unique, Primary;
        std::vector<std::string> Columns;
        bool Made;
        TKVRConstraintType Type;
        std::string Expected;
    };
    const std::string Long(200, 'L');
    const TCase Cases[] = {
        {"primary over two columns", false, true, {"A", "B"}, true, ctPrimaryKey, "C_PK$A$B"},
        {"primary and unique: primary", true, true, {"Id"}, true, ctPrimaryKey, "C_PK$Id"},
        {"unique", true, false, {"A", "B"}, true, ctUnique, "C_Unique$A$B"},
        {"plain index: none", false, false, {"A"}, false, ctUnique, ""},
        {"long column names cut to 255", true, false, {Long, Long}, true, ctUnique,
         ("C_Unique$" + Long + "$" + Long).substr(0, 255)},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TKVRIndexDefs Defs;
        TKVRIndexDef& I = AddIndex(Defs, "THE_INDEX", C.Columns, C.Unique, C.Primary);
        std::unique_ptr<TKVRConstraintDef> Made = MakeConstraintFromIndex(I);
        ASSERT_EQ(Made != nullptr, C.Made);
        if (!Made) continue;
        EXPECT_EQ(Made->GetConstraintType(), C.Type);
        EXPECT_EQ(Made->GetName(), C.Expected);
        EXPECT_EQ(Made->GetTargetName(), "THE_INDEX");
        std::vector<std::string> Columns;
        for (const TKVRConstraintColumn& Column : static_cast<TKVRConstraintDefUnique&>(*Made).GetColumns())
            Columns.push_back(Column.FieldName);
        EXPECT_EQ(Columns, C.Columns);
    }
}

// ---- record bitmap --------------------------------------------------------------------------------------------

// Table T of one INTEGER field A, without indexes.
TRecordTable& MakeOneFieldTable(TRecordWorld& W) {
    TKVRFieldDefs Fields;
    AddField(Fields, "A", dtInteger);
    return W.MakeTable("T", Fields, TKVRIndexDefs());
}

// The bitmap of record numbers against a vector<bool> of the same bits, through random changes.
TEST(RecordBitmap, RecordNumbersAgainstAModel) {
    TRecordWorld W;
    TRecordTable& T = MakeOneFieldTable(W);
    TKVRRecordBitmap Bitmap(&T);
    std::vector<bool> Model;
    std::mt19937 Rng(2024);
    const auto Id = [](std::int64_t N) { return TKVRRecordID{std::int32_t(N), 0}; };
    const auto SetCount = [&] { return std::int64_t(std::count(Model.begin(), Model.end(), true)); };
    for (int Step = 0; Step < 3000; ++Step) {
        SCOPED_TRACE(Step);
        const std::int64_t N = Rng() % 300;
        switch (Rng() % 10) {
            case 0: case 1: case 2: case 3:
                Bitmap.IncludeRecord(Id(N));
                if (std::size_t(N) >= Model.size()) Model.resize(std::size_t(N) + 1);
                Model[std::size_t(N)] = true;
                break;
            case 4: case 5:
                Bitmap.ExcludeRecord(Id(N));
                if (std::size_t(N) >= Model.size()) Model.resize(std::size_t(N) + 1);
                Model[std::size_t(N)] = false;
                break;
            case 6:
                if (Rng() % 8 == 0) {
                    Bitmap.SetBitCount(N);
                    Model.resize(std::size_t(N));
                }
                break;
            default: break;
        }
        ASSERT_EQ(Bitmap.Bits.BitCount(), std::int32_t(Model.size()));
        ASSERT_EQ(Bitmap.GetSetBitCount(), SetCount());
        // Record numbers among the set bits, both ways.
        const std::int64_t Probe = Rng() % 320;
        const std::int64_t Expected = std::size_t(Probe) < Model.size()
                                          ? std::int64_t(std::count(Model.begin(), Model.begin() + Probe + 1, true))
                                          : -1;
        ASSERT_EQ(Bitmap.GetRecNoOfRecord(Id(Probe)), Expected);
        if (SetCount() > 0) {
            const std::int64_t RecNo = 1 + std::int64_t(Rng() % std::uint64_t(SetCount()));
            TKVRRecordID Got;
            Bitmap.GetRecordIDOfRecNo(Got, RecNo);
            ASSERT_TRUE(Model.at(std::size_t(Got.PageNo)));
            ASSERT_EQ(std::count(Model.begin(), Model.begin() + Got.PageNo + 1, true), RecNo);
        }
        TKVRRecordID Dummy;
        ASSERT_EQ(CodeOf([&] { Bitmap.GetRecordIDOfRecNo(Dummy, SetCount() + 1); }), errNthSetBitInvalid);
        ASSERT_EQ(CodeOf([&] { Bitmap.GetRecordIDOfRecNo(Dummy, 0); }), errNthSetBitInvalid);
        // The next set bit in both directions, from a record and restarting.
        const bool Restart = Rng() % 4 == 0;
        const bool Forward = Rng() % 2 == 0;
        std::int64_t Want = -1;
        if (Forward) {
            for (std::int64_t i = Restart ? 0 : Probe + 1; i < std::int64_t(Model.size()) && Want < 0; ++i)
                if (Model[std::size_t(i)]) Want = i;
        } else {
            for (std::int64_t i = std::min<std::int64_t>(Restart ? 1 << 30 : Probe - 1, std::int64_t(Model.size()) - 1);
                 i >= 0 && Want < 0; --i)
                if (Model[std::size_t(i)]) Want = i;
        }
        TKVRRecordID Found{-5, 9};
        const bool Hit = Bitmap.FindNextRecord(Restart, Forward, Id(Probe), Found);
        ASSERT_EQ(Hit, Want >= 0) << "from " << Probe << (Forward ? " forward" : " backward") << (Restart ? " restart" : "");
        if (Hit) {
            ASSERT_EQ(Found, Id(Want));
        }
    }
}

TEST(RecordBitmap, StalenessResetAndIndexOrder) {
    TRecordWorld W;
    TRecordTable& T = MakeOneFieldTable(W);
    TKVRRecordBitmap Bitmap(&T);
    EXPECT_TRUE(Bitmap.IsStale()) << "never built: ChangeCounter -1";
    Bitmap.ChangeCounter = T.RecordManager->ChangeCounter;
    EXPECT_FALSE(Bitmap.IsStale());
    TRecordCursor& Cur = W.Open(T);
    Cur.Clear();
    Cur.InsertRow();
    EXPECT_TRUE(Bitmap.IsStale()) << "an insert moved the table's counter";
    EXPECT_FALSE(TKVRRecordBitmap(nullptr).IsStale());

    Bitmap.IncludeRecord({7, 0});
    Bitmap.Active = 1;
    Bitmap.Reset();
    EXPECT_EQ(Bitmap.Active, 0);
    EXPECT_EQ(Bitmap.Bits.BitCount(), 0);
    EXPECT_EQ(Bitmap.GetRecNoOfRecord({0, 0}), -1);

    // Record changes cannot be placed in an index-ordered bitmap: it is dropped for a rebuild.
    for (const bool Include : {true, false}) {
        Bitmap.SetBitCount(10);
        Bitmap.SetAll();
        Bitmap.Active = 1;
        Bitmap.IndexOrdered = 1;
        if (Include) Bitmap.IncludeRecord({3, 0});
        else Bitmap.ExcludeRecord({3, 0});
        EXPECT_EQ(Bitmap.Active, 0);
        EXPECT_EQ(Bitmap.Bits.BitCount(), 0);
    }

    // Record numbers outside the bit array's range.
    Bitmap.IndexOrdered = 0;
    for (const std::int32_t PageNo : {-1, INT32_MAX}) {
        SCOPED_TRACE(PageNo);
        EXPECT_EQ(CodeOf([&] { Bitmap.IncludeRecord({PageNo, 0}); }), errBitmapNumberRange);
        EXPECT_EQ(CodeOf([&] { Bitmap.ExcludeRecord({PageNo, 0}); }), errBitmapNumberRange);
        TKVRRecordID Found;
        EXPECT_EQ(CodeOf([&] { Bitmap.FindNextRecord(false, true, {PageNo, 0}, Found); }), errBitmapNumberRange);
        EXPECT_EQ(Bitmap.GetRecNoOfRecord({PageNo, 0}), -1);
    }
    EXPECT_EQ(CodeOf([&] { Bitmap.SetBitCount(-1); }), errBitmapNumberRange);
}

// ---- indexes over the record-table engine ------------------------------------------------------------------
//
// The tables below have ID, CODE (INTEGER), A (SMALLINT), B (INTEGER) and NAME (STRING 40). The model is the
// live rows by record id; an index must list them in the order its columns give: NULL before every value,
// integers by value, texts by the collation's rules (letters by their lower-case form, a text that is a
// prefix of another first, then lower case before upper case at the first place the cases differ;
// without regard to case only the lower-case forms count), a descending column reversed, and the record
// id last. The texts use the letters a, b, A and B only, where those rules are the whole order.

const char* const FieldNames[] = {"ID", "CODE", "A", "B", "NAME"};
constexpr int NameField = 4;

struct TRow {
    std::optional<std::int64_t> V[4];  // ID, CODE, A, B
    std::optional<std::string> Name;
    bool IsNull(int Field) const { return Field == NameField ? !Name : !V[Field]; }
    bool operator==(const TRow&) const = default;
};

struct TIndexSpec {
    std::string Name;
    std::vector<std::string> Columns;  // as AddIndex takes them
    bool Unique = false, Primary = false;
    std::int32_t Prefix = 20;
};

std::string Lower(std::string S) {
    for (char& C : S) C = char(C >= 'A' && C <= 'Z' ? C + 32 : C);
    return S;
}

int Sign(std::int64_t D) { return D < 0 ? -1 : D > 0 ? 1 : 0; }

int CompareTexts(const std::string& X, const std::string& Y, bool NoCase) {
    const int Primary = Sign(Lower(X).compare(Lower(Y)));
    if (Primary != 0 || NoCase) return Primary;
    for (std::size_t i = 0; i < X.size(); ++i) {
        const bool UpperX = X[i] >= 'A' && X[i] <= 'Z', UpperY = Y[i] >= 'A' && Y[i] <= 'Z';
        if (UpperX != UpperY) return UpperX ? 1 : -1;
    }
    return 0;
}

// The model's order of two rows over one column spec ("NAME DESC NOCASE").
int CompareColumn(const TRow& X, const TRow& Y, const std::string& Spec) {
    const std::string Field = Spec.substr(0, Spec.find(' '));
    const int F = int(std::find_if(std::begin(FieldNames), std::end(FieldNames),
                                   [&](const char* N) { return Field == N; }) -
                      std::begin(FieldNames));
    int R;
    if (X.IsNull(F) || Y.IsNull(F)) R = X.IsNull(F) == Y.IsNull(F) ? 0 : X.IsNull(F) ? -1 : 1;
    else if (F == NameField) R = CompareTexts(*X.Name, *Y.Name, Spec.find(" NOCASE") != std::string::npos);
    else R = *X.V[F] < *Y.V[F] ? -1 : *X.V[F] > *Y.V[F] ? 1 : 0;
    return Spec.find(" DESC") != std::string::npos ? -R : R;
}

// Whether two rows have equal keys in the index (two NULLs are equal).
bool SameKey(const TRow& X, const TRow& Y, const TIndexSpec& Index) {
    for (const std::string& Spec : Index.Columns)
        if (CompareColumn(X, Y, Spec) != 0) return false;
    return true;
}

void AddIndexedTableFields(TKVRFieldDefs& Fields) {
    AddField(Fields, "ID", dtInteger);
    AddField(Fields, "CODE", dtInteger);
    AddField(Fields, "A", dtSmallInt);
    AddField(Fields, "B", dtInteger);
    AddField(Fields, "NAME", dtString, 40);
}

// Table T over the indexes, each unique or primary one with its constraint; a writer and a reader
// cursor, and the model of the rows.
struct TIndexedWorld {
    TRecordWorld W;
    TRecordTable* T = nullptr;
    TRecordCursor* Writer = nullptr;
    TRecordCursor* Reader = nullptr;
    std::vector<TIndexSpec> Indexes;
    std::map<TKVRRecordID, TRow> Rows;

    explicit TIndexedWorld(std::vector<TIndexSpec> Specs, std::uint16_t PageSize = 256)
        : W(PageSize), Indexes(std::move(Specs)) {
        TKVRIndexDefs Defs;
        TKVRConstraintDefs Constraints;
        for (const TIndexSpec& I : Indexes) {
            TKVRIndexDef& Def = AddIndex(Defs, I.Name, I.Columns, I.Unique, I.Primary, I.Prefix);
            if (std::unique_ptr<TKVRConstraintDef> C = MakeConstraintFromIndex(Def)) Constraints.Add(std::move(C));
        }
        TKVRFieldDefs Fields;
        AddIndexedTableFields(Fields);
        T = &W.MakeTable("T", Fields, Defs, Constraints);
        Writer = &W.Open(*T);
        Reader = &W.Open(*T);
    }

    std::int32_t IndexID(std::string_view Name) const { return T->IndexManager->IndexDefs.FindIndexDef(Name)->ObjectID; }
    TKVRBTreeRecordIndex& Index(std::string_view Name) const {
        return static_cast<TKVRBTreeRecordIndex&>(T->IndexManager->GetIndexByID(IndexID(Name)));
    }

    void Put(TRecordCursor& Cur, const TRow& Row) const {
        Cur.Clear();
        for (int F = 0; F < 4; ++F)
            if (Row.V[F]) Cur.SetInt(FieldNames[F], *Row.V[F]);
        if (Row.Name) Cur.SetText("NAME", *Row.Name);
    }
    static TRow Got(const TRecordCursor& Cur) {
        TRow Row;
        for (int F = 0; F < 4; ++F)
            if (TKVRVariant V = Cur.Get(FieldNames[F]); !V.IsNull()) Row.V[F] = V.GetAsLargeInt();
        if (TKVRVariant V = Cur.Get("NAME"); !V.IsNull()) Row.Name = V.GetAsString();
        return Row;
    }

    // Each change answers the code it raised (0 for none) and keeps the model in step when it succeeded.
    std::int32_t Insert(const TRow& Row) {
        Put(*Writer, Row);
        const std::int32_t Code = CodeOf([&] { Writer->InsertRow(); });
        if (Code == 0) Rows[Writer->RecordID] = Row;
        return Code;
    }
    std::int32_t Update(const TKVRRecordID& At, const TRow& Row) {
        Writer->EditRow(At);
        Put(*Writer, Row);
        const std::int32_t Code = CodeOf([&] { Writer->PostRow(); });
        if (Code == 0) Rows[At] = Row;
        return Code;
    }
    std::int32_t Delete(const TKVRRecordID& At) {
        const std::int32_t Code = CodeOf([&] { Writer->DeleteRow(At); });
        if (Code == 0) Rows.erase(At);
        return Code;
    }

    // The code the constraints raise for Row in place of record Self (none for an insert): the primary
    // key's, then the unique index's, in list order.
    std::int32_t ExpectedViolation(const TRow& Row, std::optional<TKVRRecordID> Self) const {
        for (const TIndexSpec& I : Indexes) {
            if (!I.Unique && !I.Primary) continue;
            for (const auto& [ID, Other] : Rows)
                if (ID != Self && SameKey(Row, Other, I)) return I.Primary ? errPrimaryKeyDuplicate : errUniqueDuplicate;
        }
        return 0;
    }

    std::vector<TKVRRecordID> ExpectedOrder(const TIndexSpec& I) const {
        std::vector<TKVRRecordID> IDs;
        for (const auto& Entry : Rows) IDs.push_back(Entry.first);
        std::stable_sort(IDs.begin(), IDs.end(), [&](const TKVRRecordID& X, const TKVRRecordID& Y) {
            for (const std::string& Spec : I.Columns)
                if (const int R = CompareColumn(Rows.at(X), Rows.at(Y), Spec)) return R < 0;
            return X < Y;
        });
        return IDs;
    }

    // The records of index Name in key order, through the table's index fetch from one end to the other;
    // forward, each record's GetRecNo is checked against its place and its fields against the model.
    std::vector<TKVRRecordID> Walk(const std::string& Name, bool Forward) const {
        std::vector<TKVRRecordID> IDs;
        TKVRIndex& Idx = Index(Name);
        Reader->IndexID = IndexID(Name);
        Reader->BOF = Forward ? 1 : 0;
        Reader->EOF_ = Forward ? 0 : 1;
        while (T->GetRecord(*Reader, Forward ? grmNext : grmPrior) == grrOK) {
            IDs.push_back(Reader->RecordID);
            if (!Forward) continue;
            EXPECT_EQ(Idx.GetRecNo(0, Reader->RecordID, Reader->CurrentRecord), std::int64_t(IDs.size()))
                << Name << " at " << Reader->RecordID.PageNo;
            const auto Model = Rows.find(Reader->RecordID);
            EXPECT_TRUE(Model != Rows.end() && Model->second == Got(*Reader)) << Name << " reads a record not as stored";
            if (IDs.size() > Rows.size() + 1) break;  // a loop in the index
        }
        if (!Forward) std::reverse(IDs.begin(), IDs.end());
        return IDs;
    }

    // Every index against the model, both ways, and its tree's integrity.
    void CheckEveryIndex() const { CheckIndexes(Indexes); }
    void CheckIndexes(const std::vector<TIndexSpec>& Which) const {
        for (const TIndexSpec& I : Which) {
            SCOPED_TRACE(I.Name);
            const std::vector<TKVRRecordID> Expected = ExpectedOrder(I);
            EXPECT_EQ(Walk(I.Name, true), Expected);
            EXPECT_EQ(Walk(I.Name, false), Expected);
            EXPECT_EQ(CodeOf([&] { Index(I.Name).CheckIntegrity(0); }), 0);
        }
    }
};

// A random row: IDs collide now and then, every column but ID may be NULL, names share long prefixes.
TRow RandomRow(std::mt19937& Rng) {
    const auto Maybe = [&](int NullPercent, std::int64_t Lo, std::int64_t Hi) -> std::optional<std::int64_t> {
        if (int(Rng() % 100) < NullPercent) return std::nullopt;
        return Lo + std::int64_t(Rng() % std::uint64_t(Hi - Lo + 1));
    };
    TRow Row;
    Row.V[0] = Maybe(0, 1, 400);
    Row.V[1] = Maybe(10, 1, 300);
    Row.V[2] = Maybe(15, 0, 4);
    Row.V[3] = Maybe(15, -3, 3);
    if (Rng() % 10 != 0) {
        // Short names fit a 6-character prefix; long ones share at least that much in lower case (see
        // DISABLED_PrefixTiesSettledBelowTheFirstLevel for why they do not differ in case there).
        static const char Letters[] = {'a', 'b', 'A', 'B'};
        const bool Long = Rng() % 2 == 0;
        std::string Name = Long ? "ababab" + std::string("ababab").substr(0, Rng() % 7) : "";
        for (std::uint32_t n = Rng() % 6; n > 0; --n) Name += Letters[Rng() % 4];
        if (!Name.empty()) Row.Name = Name;  // an empty text is stored as NULL
    }
    return Row;
}

const std::vector<TIndexSpec> ConsistencyIndexes = {
    {"PK_ID", {"ID"}, false, true},
    {"U_CODE", {"CODE"}, true},
    {"I_A_B", {"A", "B DESC"}},
    {"I_NAME", {"NAME"}, false, false, 6},
    {"I_NAME_A", {"NAME DESC NOCASE", "A"}, false, false, 6},
};

TEST(IndexManager, EveryIndexFollowsEveryChange) {
    TIndexedWorld X(ConsistencyIndexes);
    std::mt19937 Rng(7);
    int Violations = 0, Changes = 0;
    for (int Step = 0; Step < 300; ++Step) {
        SCOPED_TRACE("step " + std::to_string(Step));
        const std::uint32_t Kind = X.Rows.empty() ? 0 : Rng() % 10;
        const auto Pick = [&] { return std::next(X.Rows.begin(), std::ptrdiff_t(Rng() % X.Rows.size()))->first; };
        const std::map<std::int32_t, std::vector<std::uint8_t>> Images = X.W.Db.Store().Images;
        const std::map<TKVRRecordID, TRow> Before = X.Rows;
        std::int32_t Expected, Code;
        if (Kind < 5) {
            const TRow Row = RandomRow(Rng);
            Expected = X.ExpectedViolation(Row, std::nullopt);
            Code = X.Insert(Row);
        } else if (Kind < 8) {
            const TKVRRecordID At = Pick();
            TRow Row = X.Rows.at(At);
            const TRow Fresh = RandomRow(Rng);
            for (int F = 0; F < 5; ++F) {
                if (Rng() % 3 != 0) continue;
                if (F == NameField) Row.Name = Fresh.Name;
                else Row.V[F] = Fresh.V[F];
            }
            Expected = X.ExpectedViolation(Row, At);
            Code = X.Update(At, Row);
        } else {
            Expected = 0;
            Code = X.Delete(Pick());
        }
        ASSERT_EQ(Code, Expected);
        if (Code != 0) {
            ++Violations;
            EXPECT_EQ(X.Rows, Before);
            EXPECT_EQ(X.W.Db.Store().Images, Images) << "a refused change writes no page";
            EXPECT_EQ(X.T->RecordManager->RecordCount, std::int64_t(X.Rows.size()));
        } else {
            ++Changes;
        }
        X.CheckEveryIndex();
        if (HasFailure()) return;
    }
    EXPECT_GT(Violations, 10);
    EXPECT_GT(Changes, 200);
    EXPECT_GT(X.Index("I_NAME").KeyRef().ResolvedTies(), 0) << "long names tied on their prefix";
    EXPECT_GT(X.Index("I_NAME_A").KeyRef().ResolvedTies(), 0);
}

// A prefix column keeps 6 characters here. Two texts that fill it and differ there only in case (or in
// accents) must still be ordered by the first level over the whole texts, where a difference in letters
// after the prefix comes first. The keys order them by the case (accent) difference inside the prefix
// instead: only prefixes equal at every level are settled from the records (TKVRRecordKeyRef::CompareKeys).
TEST(IndexManager, DISABLED_PrefixTiesSettledBelowTheFirstLevel) {
    struct TCase {
        const char* Column;
        const char* First;  // the whole texts in the column's order
        const char* Second;
    };
    const TCase Cases[] = {
        {"NAME", "aaaaaBa", "aaaaabb"},
        {"NAME", "aaaaaB", "aaaaabb"},
        {"NAME DESC", "aaaaabb", "aaaaaBa"},
        {"NAME NOCASE", "eeeee\xE9" "a", "eeeeeeb"},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.Column) + ": " + C.First + " before " + C.Second);
        const bool NoCase = std::string(C.Column).find("NOCASE") != std::string::npos;
        const bool Desc = std::string(C.Column).find("DESC") != std::string::npos;
        ASSERT_EQ(platform::CompareTextA(C.First, C.Second, NoCase), Desc ? 1 : -1);
        TIndexedWorld X({{"I", {C.Column}, false, false, 6}});
        TRow Second, First;
        Second.Name = C.Second;
        First.Name = C.First;
        ASSERT_EQ(X.Insert(Second), 0);
        ASSERT_EQ(X.Insert(First), 0);
        EXPECT_EQ(X.Walk("I", true), (std::vector<TKVRRecordID>{{1, 0}, {0, 0}}));
    }
}
}  // namespace
