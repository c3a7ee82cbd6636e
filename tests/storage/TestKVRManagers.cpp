// Field, index and constraint managers over the record-table engine of RecordTableTestSupport.h.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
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

namespace {

using disktest::CodeOf;
using namespace recordtabletest;

// The message of an exception raised with Code (five digits).
std::string Raised(std::string_view Text, std::int32_t Code) {
    // Tests the field, index and constraint managers of the record-table engine: autoincrement
    // counters and their saved form, default values, BLOB block sizes, constraint resolution,
    // validation and naming, the record bitmap, and B-tree indexes that must follow inserts,
    // updates and deletes. Most tests build a TRecordWorld, define a table, open cursors on it and
    // compare what the engine reports with a model the test keeps, such as the row map of
    // TIndexedWorld. Faults and chance are steered through index factories, a global fault
    // description, a system policy whose Random32 answers a fixed sequence, and a record store
    // told to fail a read. Raised rebuilds the full message an engine exception carries.
    return std::string(Text) + " - Native error: " + std::to_string(Code);
}

// ---- autoincrement counters ------------------------------------------------------------------------------------

struct TAutoincCase {
    const char* Name;
    TKVRDataType Type;
    // These are copied into the field definition before the table is made.
    std::int64_t Increment, Initial, Min, Max;
    bool Cycled;
    // Each step inserts a record with the value given (NULL for none) and expects the stored value, or the
    // code raised.
    struct TStep {
        bool Explicit;
        std::int64_t Value;
        std::int64_t Expected;  // the stored value; unused when Code is set
        // This is 0 when the insert must succeed and otherwise the code that CodeOf must report.
        std::int32_t Code;
    };
    std::vector<TStep> Steps;
    // This is the table counter of field 0 after all steps, which can differ from the last stored
    // value: in the "fourth raises" case the raise still leaves the counter at 4, one past the
    // maximum of 3.
    std::int64_t CounterAfter;
};

TEST(FieldManager, AutoincrementValues) {
    // Each row gives name, type, increment, initial, min, max, cycled, steps and the counter
    // after. In "max 3, cycled at 2" the value after 3 restarts at the minimum 2. In the explicit
    // case, 100 lifts the counter so the next automatic value is 101, while 5 lies below it and
    // leaves it alone.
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
            // Clear empties the row, so an explicit ID from one step does not carry over into the
            // next.
            Cur.Clear();
            if (Step.Explicit) Cur.SetInt("ID", Step.Value);
            const std::int32_t Code = CodeOf([&] { Cur.InsertRow(); });
            EXPECT_EQ(Code, Step.Code);
            if (Code == 0) {
                // Reading as a 64-bit value works for every field width in the cases.
                EXPECT_EQ(Cur.Get("ID").GetAsLargeInt(), Step.Expected);
            }
        }
        // AutoincCounters is indexed by field number, and ID is field 0.
        EXPECT_EQ(T.FieldManager->AutoincCounters[0], C.CounterAfter);
    }
}


// Table T of ID (autoincrement from 10), NAME (STRING 10) and BIG (LARGEINT autoincrement).
TRecordTable& MakeCounterTable(TRecordWorld& W) {
    TKVRFieldDefs Fields;
    // AddField returns the new field definition, so its initial value can be set on the same line.
    AddField(Fields, "ID", dtAutoInc).AutoincInitialValue = 10;
    AddField(Fields, "NAME", dtString, 10);
    AddField(Fields, "BIG", dtAutoIncLargeInt);
    return W.MakeTable("T", Fields, TKVRIndexDefs());
}

TEST(FieldManager, LastAutoincValueBySession) {
    TRecordWorld W;
    TRecordTable& T = MakeCounterTable(W);
    TKVRBaseFieldManager& FM = *T.FieldManager;
    // A stub multi-user session with ID 1, set against the world's own session that OnSingle uses.
    cursortest::TStubSession Multi;
    Multi.MultiUser = 1;
    Multi.SessionID = 1;
    TRecordCursor& OnMulti = W.Open(T, &Multi);
    TRecordCursor& OnSingle = W.Open(T);

    std::string Message;
    // A multi-user session that has not inserted yet has no last value of its own, and asking for
    // one raises with the field's name in the message.
    EXPECT_EQ(CodeOf([&] { FM.GetLastAutoincValue(&Multi, 0); }, &Message), errNoSequenceLastValue);
    EXPECT_EQ(Message, Raised("No SequenceLastValue in session for sequence 'ID'. Call GetNextVal first", 30012));
    // The single-user session and a null session fall back to the table counter instead, which
    // holds the initial 10 before any insert.
    EXPECT_EQ(FM.GetLastAutoincValue(&W.Session, 0), 10) << "single-user, nothing inserted: the table counter";
    EXPECT_EQ(FM.GetLastAutoincValue(nullptr, 0), 10);

    OnMulti.Clear();
    OnMulti.InsertRow();
    OnMulti.Clear();
    OnMulti.InsertRow();
    // From 10 the two inserts give 11 and 12, and the session remembers the later one.
    EXPECT_EQ(FM.GetLastAutoincValue(&Multi, 0), 12);
    EXPECT_EQ(FM.GetLastAutoincValue(&W.Session, 0), 12) << "still nothing of its own: the table counter";
    EXPECT_EQ(Multi.GetNamedObjects().size(), 2u) << "one remembered value per field, the older one replaced";

    OnSingle.Clear();
    OnSingle.InsertRow();
    // OnSingle's insert takes the counter from 12 to 13.
    EXPECT_EQ(FM.GetLastAutoincValue(&W.Session, 0), 13);
    EXPECT_EQ(FM.GetLastAutoincValue(&Multi, 0), 12) << "another session's insert leaves this one's value";
    EXPECT_EQ(FM.GetLastAutoincValue(&W.Session, 2), 3) << "BIG counted 1 and 2 for the other session";

    // An explicit value above the counter is remembered; one below is not.
    OnSingle.Clear();
    OnSingle.SetInt("ID", 100);
    OnSingle.InsertRow();
    // An explicit 100 is above the counter of 13, so it becomes the session's last value; the 50
    // that follows is below 100 and is not remembered.
    EXPECT_EQ(FM.GetLastAutoincValue(&W.Session, 0), 100);
    OnSingle.Clear();
    OnSingle.SetInt("ID", 50);
    OnSingle.InsertRow();
    EXPECT_EQ(FM.GetLastAutoincValue(&W.Session, 0), 100);

    // A field that is not autoincrement answers 0, while field numbers outside the table, 3 and
    // -1, raise.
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
    // The manager's reported size must equal the fixture's length; the offset checks below depend
    // on it being 28 bytes.
    ASSERT_EQ(FM.AutoincValuesSize(), std::int32_t(Expected.size()));

    // Save at offset 3 of a buffer with a byte to spare: the bytes around stay.
    FM.AutoincCounters = {7, 0, 0x1122334455667788};
    // Filling with 0xCC on both sides shows that the save writes exactly its bytes: 3 before, 28
    // of counters and 1 after.
    std::vector<std::uint8_t> Buffer(3 + Expected.size() + 1, 0xCC);
    std::int32_t Offset = 3;
    FM.SaveAutoincValues(Buffer.data(), std::int32_t(Buffer.size()), Offset);
    // The offset moves past the bytes written: 3 + 28 = 31.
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
    // The counters hold the last value used, so a loaded 7 gives 8 on the next insert, and BIG
    // likewise gets its loaded value plus one.
    EXPECT_EQ(Cur.Get("ID").GetAsLargeInt(), 8);
    EXPECT_EQ(Cur.Get("BIG").GetAsLargeInt(), 0x1122334455667789);

    // Damaged buffers raise 38101 and change neither the counters nor the offset.
    struct TCase {
        const char* Name;
        std::string Bytes;  // hex, from offset 0
        std::int32_t Offset, Size;
    };
    // Each variant swaps the first eight hex digits of the fixture, its first four bytes, for
    // another count and keeps the rest unchanged.
    const std::string Two = "02000000" + std::string(CountersHex + 8);
    const std::string Four = "04000000" + std::string(CountersHex + 8);
    const std::string Minus = "ffffffff" + std::string(CountersHex + 8);
    // In "one byte short" the size is 27 for 28 bytes of data; in "no room for the count" the
    // offset is 25, and 25 + 4 is already past the size of 28.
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
        // Presetting the counters to 1, 2, 3 lets any partial load show up.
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
    // The value is moved in and the evaluation counter is held by reference, so the counter must
    // outlive the default.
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
    // Each field gets its default as a variant of text or integer, and the two expression fields
    // get theirs from the objects set after the table is made.
    AddField(Fields, "ZERO", dtInteger).DefaultValue = Text("0");
    AddField(Fields, "NEG", dtInteger).DefaultValue = Text("-17");
    AddField(Fields, "SMALL", dtSmallInt).DefaultValue = Int(300);
    // An 8-character text exceeds the 5-character field, so it is cut.
    AddField(Fields, "CUT", dtString, 5).DefaultValue = Text("abcdefgh");
    AddField(Fields, "SHORT", dtString, 5).DefaultValue = Text("ab");
    AddField(Fields, "NUMTEXT", dtString, 5).DefaultValue = Int(42);
    AddField(Fields, "REAL", dtDouble).DefaultValue = Int(3);
    AddField(Fields, "MEMO", dtMemo).DefaultValue = Text("no default for BLOBs");
    AddField(Fields, "KEEP", dtInteger);
    AddField(Fields, "NULLKEEP", dtInteger);
    // The text defaults of EXPR and EXPRTEXT are not what they receive, since the expression
    // objects set below supply 123 and 98765 instead.
    AddField(Fields, "EXPR", dtInteger).DefaultValue = Text("SOME_FUNCTION()");
    AddField(Fields, "EXPRTEXT", dtString, 3).DefaultValue = Text("OTHER_FUNCTION()");
    TRecordTable& T = W.MakeTable("T", Fields, TKVRIndexDefs());
    int Evaluations = 0;
    // Field numbers 10 and 11 are EXPR and EXPRTEXT, counting the fields in the order they were
    // added.
    T.FieldManager->FieldDefs.GetFieldDef(10).DefaultExpression = std::make_unique<TFixedDefault>(Text("123"), Evaluations);
    T.FieldManager->FieldDefs.GetFieldDef(11).DefaultExpression = std::make_unique<TFixedDefault>(Int(98765), Evaluations);
    TRecordCursor& Cur = W.Open(T);

    Cur.Clear();
    const TKVRFieldDef& Cut = Cur.FieldDefs.GetFieldDef(Cur.FieldNo("CUT"));
    const TKVRFieldDef& Short = Cur.FieldDefs.GetFieldDef(Cur.FieldNo("SHORT"));
    const TKVRFieldDef& Memo = Cur.FieldDefs.GetFieldDef(Cur.FieldNo("MEMO"));
    // The slots are filled with 0xAA first, so the checks show what the defaults write, including
    // the zero padding after a short text and the untouched memo slot.
    std::memset(Cur.CurrentRecord + Cut.MemoryOffset, 0xAA, std::size_t(Cut.MemoryDataSize));
    std::memset(Cur.CurrentRecord + Short.MemoryOffset, 0xAA, std::size_t(Short.MemoryDataSize));
    std::memset(Cur.CurrentRecord + Memo.MemoryOffset, 0xAA, std::size_t(Memo.MemoryDataSize));
    Cur.SetInt("KEEP", 99);
    // Defaults are applied straight to the cursor's current record buffer, after KEEP was set.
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
    // The evaluated 98765 is turned into text and cut to the 3-character field, which gives "987".
    EXPECT_EQ(Cur.Get("EXPRTEXT").GetAsString(), "987");
    EXPECT_EQ(Evaluations, 2);
    Cur.Clear();
    T.FieldManager->ApplyDefaultValues(&W.Session, Cur.CurrentRecord);
    // Clearing and applying again evaluates both expressions once more, so 2 becomes 4.
    EXPECT_EQ(Evaluations, 4) << "evaluated anew for every record";
}

TEST(FieldManager, BlobFieldsNeedABlockSize) {
    struct TCase {
        const char* Name;
        std::vector<std::pair<TKVRDataType, std::int32_t>> Fields;  // type, BlobBlockSize
        std::int32_t Code;
        // This is the answer HasBlobFields is expected to give when it does not raise.
        bool Has;
    };
    // The dtGraphic case answers true, so that type counts as a BLOB field. The memo with block
    // size 0 is the only raising case, and its field is named F1 because field names come from
    // their positions.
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
        // Constraints go to MakeTable, but the indexes are added to IndexDefs only afterwards,
        // each with a fresh object ID, so no index storage is ever built.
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
    // Targets and columns come in mixed case ("idx_ab", "qty", "b"), and resolution still finds
    // them, so names match without regard to case.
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
        // The target ID is preset to 77 and every column's field ID to 5, so a failed resolution
        // can be shown to leave both unchanged.
        Def->TargetID() = 77;
        // This is null for not-null and check definitions; only cases with columns use U in the
        // loop, and those are all of the unique kind.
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
        // A primary key or unique constraint targets an index, with each column bound to its
        // field's object ID, while not null and check target the field itself.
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
    // Only a maximum is set here; MinValue stays empty, so Price has no lower bound.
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
    // When several constraints fail, the first one in definition order raises: not null on Qty,
    // then Price's check, then Stock's. Generated names include the table name Items.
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
        // The sixth argument decides between raising and returning false, and both calls must
        // agree on whether the record is valid.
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
    // Field IDs start at 0 and are filled in by ResolveConstraint below.
    PK.AddColumn("A", 0);
    PK.AddColumn("B", 0);
    CW.CM().ResolveConstraint(PK);
    struct TCase {
        const char* Name;
        std::vector<std::int64_t> Values;  // Qty, Price, Stock, A, B
        bool CheckUnique;
        std::int32_t Code;
    };
    // The primary key raises only when every one of its columns is NULL, and one NULL column
    // passes. With the last argument false, even the all-NULL record passes.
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
            // The message lists the key's columns joined by commas.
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
        // 999 matches no field's object ID in a fresh world. For the primary key the target is a
        // real index, and only its column points at 999.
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
        // The message names the missing field by its ID.
        EXPECT_EQ(Message, Raised("Field #999 not found", G.Code));
    }
}

// Random32 answers the values of Draws in turn (the last one for ever after).
platform::TSystemPolicy DrawsInTurn(std::vector<std::uint32_t> Draws) {
    platform::TSystemPolicy P = platform::SystemPolicy();
    // The position lives in a shared counter, so copies of the policy still advance one and the
    // same sequence.
    auto Next = std::make_shared<std::size_t>(0);
    // Past the end the index stays on the last element. Callers pass at least one value, since the
    // last index is size() - 1.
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
    // A constraint given a name keeps that name.
    TKVRConstraintDefNotNull& Named = Defs.AddNotNull();
    Named.SetName("Mine");
    Named.SetTargetName("Price");
    TConstraintWorld CW(Defs);
    std::vector<std::string> Names;
    for (std::int32_t i = 0; i < CW.CM().ConstraintDefs.GetCount(); ++i)
        Names.push_back(CW.CM().ConstraintDefs.GetConstraintDef(i).GetName());
    // The fourth name, on Qty, clashes with the first and draws 65534. The fifth, on qty, clashes
    // with Qty ignoring case, draws 65534, finds that taken as Qty65534 ignoring case, and then
    // draws 0.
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
    // A 250-character table name pushes every generated name beyond its limit.
    const std::string Table(250, 'T');
    TKVRConstraintDefs Defs;
    Defs.AddNotNull().SetTargetName("Qty");
    Defs.AddNotNull().SetTargetName("Qty");
    Defs.AddCheck().SetTargetName("Price");
    TConstraintWorld CW(Defs, Table);
    const std::vector<std::string> Names = ConstraintNames(CW.CM().ConstraintDefs);
    // Plain generated names are cut to 254 characters, while a suffixed one cuts its base to 249
    // so that the five-digit suffix 65534 ends at 254.
    EXPECT_EQ(Names[0], ("$C_NotNull$" + Table + "$Qty").substr(0, 254));
    EXPECT_EQ(Names[1], ("$C_NotNull$" + Table).substr(0, 249) + "65534");
    EXPECT_EQ(Names[2], ("$C_Check$" + Table + "$Price").substr(0, 254));
    for (const std::string& N : Names) EXPECT_LE(N.size(), std::size_t(KVRMaxGeneratedConstraintName));

    TKVRMemoryStream Stream;
    // The names and the full 250-character table name survive a round trip through a stream.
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
    // All 200 draws lie below 2000 * 65536, the range the comment above says lands among the taken
    // suffixes.
    for (int i = 0; i < 200; ++i) Draws.push_back(Rng() % (2000u * 65536u));
    const platform::TScopedSystemPolicy Policy(DrawsInTurn(Draws));
    TConstraintWorld CW;
    TKVRConstraintDefs& Defs = CW.CM().ConstraintDefs;
    const std::string Base = "$C_NotNull$Items$Qty";
    // i = -1 adds the bare base name, and i = 0..1999 add the suffixes.
    for (int i = -1; i < 2000; ++i) {
        TKVRConstraintDefNotNull& C = Defs.AddNotNull();
        C.SetName(i < 0 ? Base : Base + std::to_string(i));
    }
    TKVRConstraintDefNotNull& Unnamed = Defs.AddNotNull();
    // This constraint is added after the world is built, so its table and target are set by hand
    // and names are generated by an explicit call.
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
        // Unnamed primary and unique constraints raise errNameTypeNotImplemented and stay unnamed.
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
    // Names are "C_PK$" or "C_Unique$" followed by the columns joined by "$". Primary wins when
    // both flags are set, and a plain index yields no constraint. Two 200-character columns make 9
    // + 200 + 1 + 200 = 410 characters, cut to 255.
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
        // Every constraint made here is of the unique kind, so this cast holds for primary keys
        // too.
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
    // Record N is {N, 0}, and the checks below read the bit number back from PageNo.
    const auto Id = [](std::int64_t N) { return TKVRRecordID{std::int32_t(N), 0}; };
    const auto SetCount = [&] { return std::int64_t(std::count(Model.begin(), Model.end(), true)); };
    for (int Step = 0; Step < 3000; ++Step) {
        SCOPED_TRACE(Step);
        const std::int64_t N = Rng() % 300;
        // Four in ten steps include a record, two exclude one, one in ten may resize the bitmap,
        // and the rest change nothing.
        switch (Rng() % 10) {
            case 0: case 1: case 2: case 3:
                Bitmap.IncludeRecord(Id(N));
                // Including or excluding a record past the end grows the bitmap, and the model
                // grows to match.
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
                    // Shrinking cuts bits off, and growing adds false bits, in both the bitmap and
                    // the model.
                    Model.resize(std::size_t(N));
                }
                break;
            default: break;
        }
        ASSERT_EQ(Bitmap.Bits.BitCount(), std::int32_t(Model.size()));
        ASSERT_EQ(Bitmap.GetSetBitCount(), SetCount());
        // Record numbers among the set bits, both ways.
        const std::int64_t Probe = Rng() % 320;
        // The record number counts the set bits up to and including Probe, or is -1 beyond the
        // bits. For bits 1, 0, 1 a probe of 2 gives 2, and a probe of 1, an unset bit, gives 1.
        const std::int64_t Expected = std::size_t(Probe) < Model.size()
                                          ? std::int64_t(std::count(Model.begin(), Model.begin() + Probe + 1, true))
                                          : -1;
        ASSERT_EQ(Bitmap.GetRecNoOfRecord(Id(Probe)), Expected);
        if (SetCount() > 0) {
            // A random record number from 1 to the count of set bits.
            const std::int64_t RecNo = 1 + std::int64_t(Rng() % std::uint64_t(SetCount()));
            TKVRRecordID Got;
            Bitmap.GetRecordIDOfRecNo(Got, RecNo);
            ASSERT_TRUE(Model.at(std::size_t(Got.PageNo)));
            ASSERT_EQ(std::count(Model.begin(), Model.begin() + Got.PageNo + 1, true), RecNo);
        }
        TKVRRecordID Dummy;
        // Record number 0 and one past the count of set bits both raise.
        ASSERT_EQ(CodeOf([&] { Bitmap.GetRecordIDOfRecNo(Dummy, SetCount() + 1); }), errNthSetBitInvalid);
        ASSERT_EQ(CodeOf([&] { Bitmap.GetRecordIDOfRecNo(Dummy, 0); }), errNthSetBitInvalid);
        // The next set bit in both directions, from a record and restarting.
        const bool Restart = Rng() % 4 == 0;
        const bool Forward = Rng() % 2 == 0;
        std::int64_t Want = -1;
        if (Forward) {
            // Forward search starts just after Probe, or at bit 0 when restarting.
            for (std::int64_t i = Restart ? 0 : Probe + 1; i < std::int64_t(Model.size()) && Want < 0; ++i)
                if (Model[std::size_t(i)]) Want = i;
        } else {
            // Backward search starts just before Probe, or at the last bit when restarting,
            // because 1 << 30 is capped at Model.size() - 1.
            for (std::int64_t i = std::min<std::int64_t>(Restart ? 1 << 30 : Probe - 1, std::int64_t(Model.size()) - 1);
                 i >= 0 && Want < 0; --i)
                if (Model[std::size_t(i)]) Want = i;
        }
        // Found starts with other values, so a hit must overwrite both of its fields.
        TKVRRecordID Found{-5, 9};
        const bool Hit = Bitmap.FindNextRecord(Restart, Forward, Id(Probe), Found);
        ASSERT_EQ(Hit, Want >= 0) << "from " << Probe << (Forward ? " forward" : " backward") << (Restart ? " restart" : "");
        if (Hit) {
            ASSERT_EQ(Found.PageNo, Want);
            ASSERT_EQ(Found.SlotNo, 0);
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
    // A bitmap without a table is never stale.
    EXPECT_FALSE(TKVRRecordBitmap(nullptr).IsStale());

    Bitmap.IncludeRecord({7, 0});
    Bitmap.Active = 1;
    // Reset clears both Active and the bits, so record numbers afterwards are -1.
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
    // -1 lies below the range and INT32_MAX beyond it; lookups answer -1 rather than raising.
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
    // Indexed like FieldNames 0..3, and an empty optional stands for NULL.
    std::optional<std::int64_t> V[4];  // ID, CODE, A, B
    std::optional<std::string> Name;
    bool IsNull(int Field) const { return Field == NameField ? !Name : !V[Field]; }
    bool operator==(const TRow&) const = default;
};

// The record-table engine's record ids are {slot, 0}: lists of them compare (and print) as their slots.
std::vector<std::int32_t> Slots(const std::vector<TKVRRecordID>& IDs) {
    std::vector<std::int32_t> Result;
    // A nonzero slot number shows as -1, so such an ID cannot pass for a plain slot.
    for (const TKVRRecordID& ID : IDs) Result.push_back(ID.SlotNo == 0 ? ID.PageNo : -1);
    return Result;
}

struct TModelIndex {
    std::string Name;
    std::vector<std::string> Columns;  // as AddIndex takes them
    bool Unique = false, Primary = false;
    // The prefix length passed to AddIndex, 20 unless a case sets it.
    std::int32_t Prefix = 20;
};

std::string Lower(std::string S) {
    // Only ASCII letters are lowered, which covers the a, b, A and B the texts use.
    for (char& C : S) C = char(C >= 'A' && C <= 'Z' ? C + 32 : C);
    return S;
}

int Sign(std::int64_t D) { return D < 0 ? -1 : D > 0 ? 1 : 0; }

// Lower-case forms are compared first. Only on a tie, and with case counting, the first place
// where one text has upper case and the other lower decides, with upper after lower. A tie means
// equal lengths, so Y can be indexed by X's positions. For "ab" and "aB" the forms tie, and at
// place 1 "B" is upper, so "ab" sorts first.
int CompareTexts(const std::string& X, const std::string& Y, bool NoCase) {
    const int Primary = Sign(Lower(X).compare(Lower(Y)));
    if (Primary != 0 || NoCase) return Primary;
    for (std::size_t i = 0; i < X.size(); ++i) {
        const bool UpperX = X[i] >= 'A' && X[i] <= 'Z', UpperY = Y[i] >= 'A' && Y[i] <= 'Z';
        if (UpperX != UpperY) return UpperX ? 1 : -1;
    }
    return 0;
}

// The model's order of two rows over one column as AddIndex takes it ("NAME DESC NOCASE").
int CompareColumn(const TRow& X, const TRow& Y, const std::string& Column) {
    // The field name is the text before the first space, and the flags follow it. It must be one
    // of FieldNames.
    const std::string Field = Column.substr(0, Column.find(' '));
    const int F = int(std::find_if(std::begin(FieldNames), std::end(FieldNames),
                                   [&](const char* N) { return Field == N; }) -
                      std::begin(FieldNames));
    int R;
    // NULL sorts before every value, and two NULLs are equal.
    if (X.IsNull(F) || Y.IsNull(F)) R = X.IsNull(F) == Y.IsNull(F) ? 0 : X.IsNull(F) ? -1 : 1;
    else if (F == NameField) R = CompareTexts(*X.Name, *Y.Name, Column.find(" NOCASE") != std::string::npos);
    else R = *X.V[F] < *Y.V[F] ? -1 : *X.V[F] > *Y.V[F] ? 1 : 0;
    // DESC negates the result after the NULL rule, so NULLs come last in a descending column.
    return Column.find(" DESC") != std::string::npos ? -R : R;
}

// Whether two rows have equal keys in the index (two NULLs are equal).
bool SameKey(const TRow& X, const TRow& Y, const TModelIndex& Index) {
    for (const std::string& Column : Index.Columns)
        if (CompareColumn(X, Y, Column) != 0) return false;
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
    std::vector<TModelIndex> Indexes;
    std::map<TKVRRecordID, TRow> Rows;
    std::map<std::string, TRecordCursor*> Readers;

    explicit TIndexedWorld(std::vector<TModelIndex> Models, std::uint16_t PageSize = 256)
        : W(PageSize), Indexes(std::move(Models)) {
        TKVRIndexDefs Defs;
        TKVRConstraintDefs Constraints;
        for (const TModelIndex& I : Indexes) {
            TKVRIndexDef& Def = AddIndex(Defs, I.Name, I.Columns, I.Unique, I.Primary, I.Prefix);
            // Only unique and primary indexes yield a constraint, which goes to the table along
            // with the index.
            if (std::unique_ptr<TKVRConstraintDef> C = MakeConstraintFromIndex(Def)) Constraints.Add(std::move(C));
        }
        TKVRFieldDefs Fields;
        AddIndexedTableFields(Fields);
        T = &W.MakeTable("T", Fields, Defs, Constraints);
        Writer = &W.Open(*T);
        // A separate reader lets walks move without disturbing the writer's position.
        Reader = &W.Open(*T);
    }

    std::int32_t IndexID(std::string_view Name) const { return T->IndexManager->IndexDefs.FindIndexDef(Name)->ObjectID; }
    TKVRBTreeRecordIndex& Index(std::string_view Name) const {
        return static_cast<TKVRBTreeRecordIndex&>(T->IndexManager->GetIndexByID(IndexID(Name)));
    }

    void Put(TRecordCursor& Cur, const TRow& Row) const {
        Cur.Clear();
        // Only the fields that are set are written; the rest stay NULL after Clear.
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
        // After the insert, the writer's RecordID is the new record's ID, which keys the model.
        if (Code == 0) Rows[Writer->RecordID] = Row;
        return Code;
    }
    std::int32_t Update(const TKVRRecordID& At, const TRow& Row) {
        Writer->EditRow(At);
        // Put clears the record after EditRow and writes every field, so Row must carry all
        // values, not only the changed ones.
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
        for (const TModelIndex& I : Indexes) {
            if (!I.Unique && !I.Primary) continue;
            // SameKey treats two NULLs as equal, so a second row with a NULL CODE is refused by
            // the unique index with errUniqueDuplicate.
            for (const auto& [ID, Other] : Rows)
                if (ID != Self && SameKey(Row, Other, I)) return I.Primary ? errPrimaryKeyDuplicate : errUniqueDuplicate;
        }
        return 0;
    }

    std::vector<TKVRRecordID> ExpectedOrder(const TModelIndex& I) const {
        std::vector<TKVRRecordID> IDs;
        for (const auto& Entry : Rows) IDs.push_back(Entry.first);
        // The sort is stable and the record ID settles any tie left after all columns.
        std::stable_sort(IDs.begin(), IDs.end(), [&](const TKVRRecordID& X, const TKVRRecordID& Y) {
            for (const std::string& Column : I.Columns)
                if (const int R = CompareColumn(Rows.at(X), Rows.at(Y), Column)) return R < 0;
            return X < Y;
        });
        return IDs;
    }

    // The records of index Name in key order, through the table's index fetch from one end to the other, read
    // by the cursor of the index's session (Readers; else Reader); forward, each record's GetRecNo is checked
    // against its place and its fields against the model.
    std::vector<TKVRRecordID> Walk(const std::string& Name, bool Forward) const {
        std::vector<TKVRRecordID> IDs;
        TKVRIndex& Idx = Index(Name);
        TRecordCursor& By = Readers.contains(Name) ? *Readers.at(Name) : *Reader;
        By.IndexID = IndexID(Name);
        // Setting BOF or EOF places the cursor at one end, so grmNext or grmPrior starts from
        // there.
        By.BOF = Forward ? 1 : 0;
        By.EOF_ = Forward ? 0 : 1;
        while (T->GetRecord(By, Forward ? grmNext : grmPrior) == grrOK) {
            IDs.push_back(By.RecordID);
            if (!Forward) continue;
            // A record's number in the index must be its 1-based place in the walk.
            EXPECT_EQ(Idx.GetRecNo(TKVRTableData::SessionIDOf(&By), By.RecordID, By.CurrentRecord), std::int64_t(IDs.size()))
                << Name << " at " << By.RecordID.PageNo;
            const auto Model = Rows.find(By.RecordID);
            EXPECT_TRUE(Model != Rows.end() && Model->second == Got(By)) << Name << " reads a record not as stored";
            // Stops once the walk has seen more entries than there are rows.
            if (IDs.size() > Rows.size() + 1) break;  // a loop in the index
        }
        // A backward walk is reversed so that it can be compared with the forward order.
        if (!Forward) std::reverse(IDs.begin(), IDs.end());
        return IDs;
    }

    // Every index against the model, both ways, and its tree's integrity.
    void CheckEveryIndex() const { CheckIndexes(Indexes); }
    void CheckIndexes(const std::vector<TModelIndex>& Which) const {
        for (const TModelIndex& I : Which) {
            SCOPED_TRACE(I.Name);
            const std::vector<TKVRRecordID> Expected = ExpectedOrder(I);
            EXPECT_EQ(Slots(Walk(I.Name, true)), Slots(Expected));
            EXPECT_EQ(Slots(Walk(I.Name, false)), Slots(Expected));
            const TRecordCursor& By = Readers.contains(I.Name) ? *Readers.at(I.Name) : *Reader;
            // The tree check runs for the session of the cursor that reads this index.
            EXPECT_EQ(CodeOf([&] { Index(I.Name).CheckIntegrity(TKVRTableData::SessionIDOf(&By)); }), 0);
        }
    }
};

// A random row: IDs collide now and then, every column but ID may be NULL, names share long prefixes.
TRow RandomRow(std::mt19937& Rng) {
    // NULL with NullPercent chance, otherwise a value uniform from Lo to Hi.
    const auto Maybe = [&](int NullPercent, std::int64_t Lo, std::int64_t Hi) -> std::optional<std::int64_t> {
        if (int(Rng() % 100) < NullPercent) return std::nullopt;
        return Lo + std::int64_t(Rng() % std::uint64_t(Hi - Lo + 1));
    };
    TRow Row;
    // ID is never NULL, and values in 1..400 collide often over hundreds of inserts.
    Row.V[0] = Maybe(0, 1, 400);
    Row.V[1] = Maybe(10, 1, 300);
    Row.V[2] = Maybe(15, 0, 4);
    Row.V[3] = Maybe(15, -3, 3);
    if (Rng() % 10 != 0) {
        static const char Letters[] = {'a', 'b', 'A', 'B'};
        // Up to 12 characters of the repeating "ab" come first, then 0 to 5 random letters, so
        // many names share more than the 6-character prefix.
        std::string Name = std::string("abababababab").substr(0, Rng() % 13);
        for (std::uint32_t n = Rng() % 6; n > 0; --n) Name += Letters[Rng() % 4];
        if (!Name.empty()) Row.Name = Name;  // an empty text is stored as NULL
    }
    return Row;
}

// A primary key on ID, a unique index on CODE, A with B descending, and two name indexes whose
// 6-character prefix makes longer names tie.
const std::vector<TModelIndex> ConsistencyIndexes = {
    {"PK_ID", {"ID"}, false, true},
    {"U_CODE", {"CODE"}, true},
    {"I_A_B", {"A", "B DESC"}},
    {"I_NAME", {"NAME"}, false, false, 6},
    {"I_NAME_A", {"NAME DESC NOCASE", "A"}, false, false, 6},
};

TEST(IndexManager, EveryIndexFollowsEveryChange) {
    TIndexedWorld X(ConsistencyIndexes);
    std::mt19937 Rng(7);
    std::map<std::int32_t, int> Refused;  // by code
    int NullCodesRefused = 0, Changes = 0;
    for (int Step = 0; Step < 300; ++Step) {
        SCOPED_TRACE("step " + std::to_string(Step));
        // An empty table always gets an insert, and otherwise half the steps insert, three in ten
        // update and two in ten delete.
        const std::uint32_t Kind = X.Rows.empty() ? 0 : Rng() % 10;
        const auto Pick = [&] { return std::next(X.Rows.begin(), std::ptrdiff_t(Rng() % X.Rows.size()))->first; };
        // Page images and rows are copied before each step, so a refused change can be shown to
        // leave both as they were.
        const std::map<std::int32_t, std::vector<std::uint8_t>> Images = X.W.Db.Store().Images;
        const std::map<TKVRRecordID, TRow> Before = X.Rows;
        std::int32_t Expected, Code;
        bool NullCode = false;
        if (Kind < 5) {
            const TRow Row = RandomRow(Rng);
            NullCode = !Row.V[1];
            Expected = X.ExpectedViolation(Row, std::nullopt);
            Code = X.Insert(Row);
        } else if (Kind < 8) {
            const TKVRRecordID At = Pick();
            TRow Row = X.Rows.at(At);
            const TRow Fresh = RandomRow(Rng);
            // Each field is taken from the fresh row with one chance in three and otherwise keeps
            // its value.
            for (int F = 0; F < 5; ++F) {
                if (Rng() % 3 != 0) continue;
                if (F == NameField) Row.Name = Fresh.Name;
                else Row.V[F] = Fresh.V[F];
            }
            Expected = X.ExpectedViolation(Row, At);
            NullCode = !Row.V[1];
            Code = X.Update(At, Row);
        } else {
            Expected = 0;
            Code = X.Delete(Pick());
        }
        ASSERT_EQ(Code, Expected);
        if (Code != 0) {
            ++Refused[Code];
            // Counts the refusals that are due to a second NULL CODE.
            NullCodesRefused += NullCode && Code == errUniqueDuplicate;
            EXPECT_EQ(X.Rows, Before);
            EXPECT_EQ(X.W.Db.Store().Images, Images) << "a refused change writes no page";
            EXPECT_EQ(X.T->RecordManager->RecordCount, std::int64_t(X.Rows.size()));
        } else {
            ++Changes;
        }
        X.CheckEveryIndex();
        // The test stops after the first failing step, since the model no longer matches.
        if (HasFailure()) return;
    }
    EXPECT_GT(Refused[errPrimaryKeyDuplicate], 5);
    EXPECT_GT(Refused[errUniqueDuplicate], 5);
    EXPECT_GT(NullCodesRefused, 0) << "a second NULL key of the unique index";
    EXPECT_GT(Changes, 200);
    // ResolvedTies counts keys that had to be settled beyond the prefix, and the long shared names
    // must have caused some.
    EXPECT_GT(X.Index("I_NAME").KeyRef().ResolvedTies(), 0) << "long names tied on their prefix";
    EXPECT_GT(X.Index("I_NAME_A").KeyRef().ResolvedTies(), 0);
}

// A prefix column keeps 6 characters here. Two texts that fill it and differ there only in case (or in
// accents) are still ordered by the first level over the whole texts, where a difference in letters after
// the prefix comes first: such prefixes tie, and the records settle the order.
TEST(IndexManager, PrefixTiesSettledBelowTheFirstLevel) {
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
        // The platform collation must agree with the order expected (reversed for DESC), so the
        // test rests on the real comparison.
        ASSERT_EQ(platform::CompareTextA(C.First, C.Second, NoCase), Desc ? 1 : -1);
        TIndexedWorld X({{"I", {C.Column}, false, false, 6}});
        TRow Second, First;
        Second.Name = C.Second;
        First.Name = C.First;
        // Second goes in first and gets slot 0, First gets slot 1, and the walk must list slot 1
        // before slot 0.
        ASSERT_EQ(X.Insert(Second), 0);
        ASSERT_EQ(X.Insert(First), 0);
        EXPECT_EQ(Slots(X.Walk("I", true)), (std::vector<std::int32_t>{1, 0}));
    }
}

// ---- a change that fails part-way ----------------------------------------------------------------------------

// Key upkeep that raises 4242 at the index named Where: before the index changed its own keys or after.
struct TInjectedFault {
    std::string Where;
    bool AfterOwnChange = false;
    bool AtBeforeWrite = true;  // updates: the call before the record is rewritten, or the one after
};
// The one fault description that every TFailingIndex reads; the default value injects nothing.
TInjectedFault Fault;

class TFailingIndex : public TKVRBTreeRecordIndex {
public:
    using TKVRBTreeRecordIndex::TKVRBTreeRecordIndex;
    void InsertRecordKey(TKVRCursor& Cursor) override {
        Around([&] { TKVRBTreeRecordIndex::InsertRecordKey(Cursor); }, true);
    }
    void DeleteRecordKey(TKVRCursor& Cursor) override {
        Around([&] { TKVRBTreeRecordIndex::DeleteRecordKey(Cursor); }, true);
    }
    void UpdateRecordKey(TKVRCursor& Cursor, bool BeforeWrite) override {
        // For updates, only the call whose BeforeWrite matches AtBeforeWrite is allowed to fail.
        Around([&] { TKVRBTreeRecordIndex::UpdateRecordKey(Cursor, BeforeWrite); }, BeforeWrite == Fault.AtBeforeWrite);
    }

private:
    template <typename F>
    void Around(F&& Change, bool ThisCall) {
        // Only the index named in Fault fails, either before or after making its own change.
        const bool Fails = ThisCall && GetIndexDef().GetName() == Fault.Where;
        if (Fails && !Fault.AfterOwnChange) throw EKVRException(4242, "injected before");
        Change();
        if (Fails) throw EKVRException(4242, "injected after");
    }
};

std::unique_ptr<TKVRIndex> CreateFailingIndex(TKVRBaseIndexManager& Manager) {
    return std::make_unique<TFailingIndex>(Manager);
}

TEST(IndexManager, AChangeFailingAtTheSecondIndexLeavesTheFirstAsItWas) {
    enum TOp { Insert, Update, Delete };
    struct TCase {
        const char* Name;
        TOp Op;
        bool AfterOwnChange, AtBeforeWrite;
    };
    const TCase Cases[] = {
        {"insert, before the second index changed", Insert, false, true},
        {"insert, after the second index changed", Insert, true, true},
        {"delete, before", Delete, false, true},
        {"delete, after", Delete, true, true},
        {"update: removing the old keys, before", Update, false, true},
        {"update: removing the old keys, after", Update, true, true},
        {"update: adding the new keys, before", Update, false, false},
        {"update: adding the new keys, after", Update, true, false},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TIndexedWorld X({{"FIRST", {"A", "NAME"}}, {"SECOND", {"NAME DESC", "B"}}});
        std::mt19937 Rng(99);
        for (int i = 0; i < 60; ++i) ASSERT_EQ(X.Insert(RandomRow(Rng)), 0);
        // With the new factory and the open indexes cleared, the next use reopens both indexes as
        // TFailingIndex over the same trees.
        X.T->IndexManager->IndexFactory = CreateFailingIndex;
        X.T->IndexManager->Indexes.clear();  // reopened through the factory

        const TKVRRecordID At = std::next(X.Rows.begin(), 17)->first;
        TRow Changed = X.Rows.at(At);
        // A, B and NAME all change, so the row's keys move in both indexes.
        Changed.V[2] = Changed.V[2] ? *Changed.V[2] + 10 : 7;
        Changed.V[3] = Changed.V[3] ? -*Changed.V[3] - 100 : 50;
        Changed.Name = "B" + Changed.Name.value_or("");
        const auto Run = [&] {
            switch (C.Op) {
                case Insert: return X.Insert(Changed);
                case Update: return X.Update(At, Changed);
                case Delete: return X.Delete(At);
            }
            return -1;
        };
        const std::map<TKVRRecordID, TRow> Before = X.Rows;
        const std::map<std::int32_t, std::vector<std::uint8_t>> Images = X.W.Db.Store().Images;
        Fault = {"SECOND", C.AfterOwnChange, C.AtBeforeWrite};
        const std::int32_t Code = Run();
        // The fault is cleared before the checks, so that the walks and the retry run without it.
        Fault = {};
        EXPECT_EQ(Code, 4242);
        // The rows and pages match the snapshots, so whatever FIRST had changed was undone.
        EXPECT_EQ(X.Rows, Before);
        EXPECT_EQ(X.W.Db.Store().Images, Images);
        X.CheckEveryIndex();
        // The trees are whole: the change goes through once nothing fails.
        EXPECT_EQ(Run(), 0);
        X.CheckEveryIndex();
    }
}

// ---- adding and dropping indexes ---------------------------------------------------------------------------

// The page numbers a store holds once the session's changes are written.
std::vector<std::int32_t> LivePages(TIndexedWorld& X) {
    // The session's changes are written first, so the store holds every page in use.
    X.T->ApplyChanges(0, false);
    std::vector<std::int32_t> Pages;
    for (const auto& Entry : X.W.Db.Store().Images) Pages.push_back(Entry.first);
    return Pages;
}

// An index whose storage cannot be dropped (a page that cannot be read, say).
class TUndroppableIndex : public TKVRBTreeRecordIndex {
public:
    using TKVRBTreeRecordIndex::TKVRBTreeRecordIndex;
    void DropIndex(std::int32_t) override { throw EKVRException(4242, "injected drop fault"); }
};

std::unique_ptr<TKVRIndex> CreateUndroppableIndex(TKVRBaseIndexManager& Manager) {
    return std::make_unique<TUndroppableIndex>(Manager);
}

TEST(IndexManager, AddIndexOverExistingRows) {
    struct TCase {
        TModelIndex Index;
        bool TemporaryCursor;
        std::int32_t Code;
        const char* Constraint;  // the constraint the index brings; "" for none
        TKVRConstraintType Type;
        std::int32_t DuplicateCode;  // what an insert of an existing key then raises
    };
    // Unique and primary indexes over columns with repeated values fail; over a temporary cursor
    // the unique index is made without a constraint, as the last case expects.
    const TCase Cases[] = {
        {{"I_A_B", {"A", "B DESC"}}, false, 0, "", ctUnique, 0},
        {{"U_ID_A", {"ID", "A"}, true}, false, 0, "C_Unique$ID$A", ctUnique, errUniqueDuplicate},
        {{"P_ID", {"ID"}, false, true}, false, 0, "C_PK$ID", ctPrimaryKey, errPrimaryKeyDuplicate},
        {{"U_A", {"A"}, true}, false, errUniqueIndexDuplicates, "", ctUnique, 0},
        {{"P_B", {"B"}, false, true}, false, errUniqueIndexDuplicates, "", ctPrimaryKey, 0},
        {{"U_ID", {"ID"}, true}, true, 0, "", ctUnique, 0},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Index.Name);
        TIndexedWorld X({});
        std::mt19937 Rng(5);
        // IDs 1..60 are distinct, while A = Id % 5 and B = Id % 7 repeat, so indexes over A alone
        // or B alone find duplicates and (ID, A) does not.
        for (std::int64_t Id = 1; Id <= 60; ++Id) {
            TRow Row = RandomRow(Rng);
            Row.V[0] = Id;
            Row.V[2] = Id % 5;
            Row.V[3] = Id % 7;
            ASSERT_EQ(X.Insert(Row), 0);
        }
        const std::vector<std::int32_t> Pages = LivePages(X);
        TKVRIndexDefs Defs;
        const TKVRIndexDef& Def = AddIndex(Defs, C.Index.Name, C.Index.Columns, C.Index.Unique, C.Index.Primary);
        X.Writer->Temporary = C.TemporaryCursor ? 1 : 0;
        // Slot 12 is set here so the check after AddIndex can show the cursor's position survives.
        X.Writer->RecordID = {12, 0};
        std::string Message;
        EXPECT_EQ(CodeOf([&] { X.T->AddIndex(Def, X.Writer); }, &Message), C.Code);
        EXPECT_EQ(X.Writer->RecordID.PageNo, 12) << "the cursor keeps its position";
        TKVRConstraintDefs& Constraints = X.T->ConstraintManager->ConstraintDefs;
        if (C.Code != 0) {
            EXPECT_EQ(Message, Raised("Cannot create unique index '" + C.Index.Name + "'. Duplicate key found", C.Code));
            EXPECT_EQ(X.T->IndexManager->IndexDefs.GetCount(), 0);
            EXPECT_EQ(Constraints.GetCount(), 0);
            EXPECT_EQ(LivePages(X), Pages) << "the pages built before the duplicate are freed";
            continue;
        }
        X.Indexes = {C.Index};
        X.CheckEveryIndex();
        const std::int32_t IndexID = X.IndexID(C.Index.Name);
        ASSERT_EQ(Constraints.GetCount(), *C.Constraint ? 1 : 0);
        if (*C.Constraint) {
            auto& U = static_cast<TKVRConstraintDefUnique&>(Constraints.GetConstraintDef(0));
            EXPECT_EQ(U.GetName(), C.Constraint);
            EXPECT_EQ(U.GetConstraintType(), C.Type);
            EXPECT_EQ(U.TargetID(), IndexID);
            // ID is the first column of both indexes that bring a constraint.
            EXPECT_EQ(U.GetColumns().at(0).FieldID, X.T->GetFieldDefs().FindFieldDef("ID")->ObjectID);
            // A copy of an existing row breaks the new index's key.
            EXPECT_EQ(X.Insert(X.Rows.begin()->second), C.DuplicateCode);
        }
        // A drop that fails keeps the index and its constraint together.
        TKVRBaseIndexManager& IM = *X.T->IndexManager;
        // Closing the index makes the next open go through the undroppable factory.
        IM.CloseIndex(IndexID);
        IM.IndexFactory = CreateUndroppableIndex;
        EXPECT_EQ(CodeOf([&] { X.T->DeleteIndex(IndexID, X.Writer); }), 4242);
        EXPECT_EQ(IM.IndexDefs.GetCount(), 1);
        EXPECT_EQ(Constraints.GetCount(), *C.Constraint ? 1 : 0);
        if (*C.Constraint) {
            EXPECT_EQ(X.Insert(X.Rows.begin()->second), C.DuplicateCode);
        }
        IM.CloseIndex(IndexID);
        // The normal factory comes back for the final drop.
        IM.IndexFactory = CreateBTreeRecordIndex;
        // Dropping it takes the constraint and every page along.
        X.T->DeleteIndex(IndexID, X.Writer);
        EXPECT_EQ(X.T->IndexManager->IndexDefs.GetCount(), 0);
        EXPECT_EQ(Constraints.GetCount(), 0);
        EXPECT_EQ(X.T->IndexManager->FindIndexByID(IndexID), nullptr);
        EXPECT_EQ(LivePages(X), Pages);
    }
}

// ---- temporary indexes -----------------------------------------------------------------------------------------

// The storage calls a store has served.
std::vector<int> StoreCalls(const TFakePageStore& Store) { return {Store.Adds, Store.Removes, Store.Reads, Store.Writes}; }

// Session 0's writer and reader, and a cursor of each further session.
struct TSessions {
    cursortest::TStubSession Other, Third;
    TRecordCursor* OnOther;
    TRecordCursor* OnThird;
    explicit TSessions(TIndexedWorld& X) {
        Other.SessionID = 1;
        Third.SessionID = 2;
        OnOther = &X.W.Open(*X.T, &Other);
        OnThird = &X.W.Open(*X.T, &Third);
    }
};

const std::vector<std::string> TempFields{"A", "name"}, TempDesc{"ASC", "DESC"}, TempCase{"CASE", "NO_CASE"};

// The temporary index a cursor's session gets for TempFields, as the engine makes it; Created tells whether
// it was made now.
std::string TemporaryIndexFor(TIndexedWorld& X, TRecordCursor& By, bool& Created) {
    std::string Name;
    X.T->FindOrCreateTemporaryIndex(&By, TempFields, TempDesc, TempCase, Created, Name);
    return Name;
}

TEST(IndexManager, TemporaryIndexesBelongToTheirSession) {
    TIndexedWorld X({});
    std::mt19937 Rng(3);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(X.Insert(RandomRow(Rng)), 0);
    TSessions S(X);
    const std::vector<std::int32_t> StoredPages = LivePages(X);

    bool Created = false;
    // The writer is on session 0 and the reader shares that session, so the reader gets the same
    // index back without creating one.
    const std::string Mine = TemporaryIndexFor(X, *X.Writer, Created);
    EXPECT_TRUE(Created);
    const std::string Theirs = TemporaryIndexFor(X, *S.OnOther, Created);
    EXPECT_TRUE(Created) << "another session's temporary index is not used";
    EXPECT_EQ(TemporaryIndexFor(X, *X.Reader, Created), Mine);
    EXPECT_FALSE(Created);
    EXPECT_NE(Mine, Theirs);
    // The prefix and a GUID in registry form: # stands for an upper-case hexadecimal digit.
    const std::string Form = "TEMPORARY_INDEX_{########-####-####-####-############}";
    for (const std::string& Name : {Mine, Theirs}) {
        ASSERT_EQ(Name.size(), Form.size());
        for (std::size_t i = 0; i < Form.size(); ++i)
            EXPECT_TRUE(Form[i] == '#' ? std::isxdigit(Name[i]) && !std::islower(Name[i]) : Name[i] == Form[i]) << Name;
    }

    // Each is found only by its owner; the stored list holds neither, and the table's store no page of them.
    EXPECT_TRUE(X.T->IndexExistsForFields(X.Writer, TempFields, TempDesc, TempCase));
    EXPECT_TRUE(X.T->IndexExistsForFields(S.OnOther, TempFields, TempDesc, TempCase));
    EXPECT_FALSE(X.T->IndexExistsForFields(S.OnThird, TempFields, TempDesc, TempCase));
    TKVRBaseIndexManager& IM = *X.T->IndexManager;
    // The last argument picks the session: 0 and 1 find their own index, and 2 finds none.
    EXPECT_EQ(IM.IndexOfFields(TempFields, TempDesc, TempCase, 0), X.IndexID(Mine));
    EXPECT_EQ(IM.IndexOfFields(TempFields, TempDesc, TempCase, 1), X.IndexID(Theirs));
    EXPECT_EQ(IM.IndexOfFields(TempFields, TempDesc, TempCase, 2), -1);
    TKVRMemoryStream Stream;
    IM.SaveToStream(Stream);
    Stream.SetPosition(0);
    TKVRIndexDefs Stored;
    Stored.LoadFromStream(Stream);
    // The saved list of indexes leaves out temporary ones.
    EXPECT_EQ(Stored.GetCount(), 0);
    EXPECT_EQ(LivePages(X), StoredPages);
    // The temporary index's pages went to the temporary store.
    EXPECT_GT(X.W.Db.TemporaryStore.Adds, 0);

    // Both are modelled as A, then NAME DESC NOCASE, the order that TempFields, TempDesc and
    // TempCase describe.
    X.Indexes = {{Mine, {"A", "NAME DESC NOCASE"}}, {Theirs, {"A", "NAME DESC NOCASE"}}};
    // Session 1's index is walked through a cursor of that session.
    X.Readers[Theirs] = S.OnOther;
    X.CheckEveryIndex();
}

// A record changed by another process: the table's counter moves behind the indexes' back.
void ChangeBehindTheirBack(TIndexedWorld& X, std::int64_t A) {
    const TKVRRecordID At = std::next(X.Rows.begin(), 5)->first;
    X.Rows[At].V[2] = A;
    X.Writer->EditRow(At);
    X.Writer->SetInt("A", A);
    // The bytes are written straight into the record store, so no index upkeep runs, and
    // CountChange then moves the table's counter.
    X.T->Records().Find(At)->Bytes.assign(X.Writer->CurrentRecord, X.Writer->CurrentRecord + X.Writer->RecordSize);
    X.T->RecordManager->CountChange();
}

TEST(IndexManager, TemporaryIndexKeptCurrentAndRebuiltWhenStale) {
    TIndexedWorld X({});
    std::mt19937 Rng(4);
    for (int i = 0; i < 40; ++i) ASSERT_EQ(X.Insert(RandomRow(Rng)), 0);
    bool Created = false;
    const std::string Name = TemporaryIndexFor(X, *X.Writer, Created);
    X.Indexes = {{Name, {"A", "NAME DESC NOCASE"}}};
    TKVRBaseIndexManager& IM = *X.T->IndexManager;
    TKVRIndexDef& Def = *IM.IndexDefs.FindIndexDef(Name);
    const auto Counter = [&] { return X.T->RecordManager->ChangeCounter; };

    // Changes through the table keep it current.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(X.Insert(RandomRow(Rng)), 0);
    ASSERT_EQ(X.Delete(X.Rows.begin()->first), 0);
    TRow Row = std::next(X.Rows.begin(), 3)->second;
    Row.V[2] = 99;
    ASSERT_EQ(X.Update(std::next(X.Rows.begin(), 3)->first, Row), 0);
    X.CheckEveryIndex();
    // Changes made through the table keep the definition's counter equal to the table's.
    EXPECT_EQ(Def.ChangeCounter, Counter());

    // A current index is left alone: not a page is read or written.
    const std::vector<int> Calls = StoreCalls(X.W.Db.TemporaryStore);
    const std::int32_t Root = Def.RootPageNo;
    bool Rebuilt = true;
    // Rebuilt starts out true, so false must be written by the call.
    X.T->RefreshTemporaryIndexes(X.Writer, Rebuilt);
    EXPECT_FALSE(Rebuilt);
    EXPECT_EQ(StoreCalls(X.W.Db.TemporaryStore), Calls);
    EXPECT_EQ(Def.RootPageNo, Root);

    ChangeBehindTheirBack(X, -50);
    X.T->RefreshTemporaryIndexes(X.Writer, Rebuilt);
    EXPECT_TRUE(Rebuilt);
    EXPECT_EQ(Def.ChangeCounter, Counter());
    X.CheckEveryIndex();

    // A rebuild that fails still lets the next one run.
    ChangeBehindTheirBack(X, -60);
    // Without a temporary page manager the rebuild raises.
    IM.TemporaryPageManager = nullptr;
    EXPECT_EQ(CodeOf([&] { X.T->RefreshTemporaryIndexes(X.Writer, Rebuilt); }), errNoTemporaryPageManager);
    // The Rebuilding flag is cleared after the failure, so the next refresh can run.
    EXPECT_FALSE(IM.Rebuilding);
    IM.TemporaryPageManager = &X.W.Db.TemporaryStore;
    X.T->RefreshTemporaryIndexes(X.Writer, Rebuilt);
    EXPECT_TRUE(Rebuilt);
    X.CheckEveryIndex();

    // A rebuild whose reading of the records fails leaves the index on its old tree: the table's writes
    // keep it up, and the next refresh rebuilds it.
    ChangeBehindTheirBack(X, -65);
    const std::int32_t Kept = Def.RootPageNo;
    // The record store is set to raise InjectedReadFault on a read during the rebuild.
    X.T->Records().FailAtRead = 5;
    EXPECT_EQ(CodeOf([&] { X.T->RefreshTemporaryIndexes(X.Writer, Rebuilt); }), TMemRecordManager::InjectedReadFault);
    EXPECT_EQ(Def.RootPageNo, Kept);
    EXPECT_EQ(IM.GetIndexByID(Def.ObjectID).GetIndexDef().RootPageNo, Kept);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(X.Insert(RandomRow(Rng)), 0);
    ASSERT_EQ(X.Delete(X.Rows.begin()->first), 0);
    X.T->RefreshTemporaryIndexes(X.Writer, Rebuilt);
    EXPECT_TRUE(Rebuilt);
    // The successful rebuild moves the index to a new root.
    EXPECT_NE(Def.RootPageNo, Kept);
    X.CheckEveryIndex();

    // After a rollback the session's cursors refresh it; a session without cursors on the table does not.
    ChangeBehindTheirBack(X, -70);
    const std::int32_t Stale = Def.ChangeCounter;
    // Session 9 has no cursors on the table, so the index stays stale.
    X.T->AfterSessionRollback(9);
    EXPECT_EQ(Def.ChangeCounter, Stale);
    X.T->AfterSessionRollback(0);
    EXPECT_EQ(Def.ChangeCounter, Counter());
    X.CheckEveryIndex();
}

// Key upkeep and refreshes reach every temporary index of the table, whichever session owns it: another
// session's insert keeps it current, and another session's rollback refreshes it.
TEST(IndexManager, AnotherSessionsTemporaryIndex) {
    for (const bool ByInsert : {true, false}) {
        SCOPED_TRACE(ByInsert ? "session 0 inserts while session 1 has a temporary index"
                              : "session 1's rollback meets session 0's temporary index");
        TIndexedWorld X({});
        std::mt19937 Rng(4);
        for (int i = 0; i < 10; ++i) ASSERT_EQ(X.Insert(RandomRow(Rng)), 0);
        TSessions S(X);
        bool Created = false;
        // With ByInsert, session 1 owns the index and session 0 inserts; otherwise session 0 owns
        // it and session 1 rolls back.
        const std::string Name = TemporaryIndexFor(X, ByInsert ? *S.OnOther : *X.Writer, Created);
        X.Indexes = {{Name, {"A", "NAME DESC NOCASE"}}};
        if (ByInsert) {
            X.Readers[Name] = S.OnOther;
            EXPECT_EQ(X.Insert(RandomRow(Rng)), 0);
        } else {
            ChangeBehindTheirBack(X, -50);
            EXPECT_EQ(CodeOf([&] { X.T->AfterSessionRollback(1); }), 0);
            bool Rebuilt = false;
            EXPECT_EQ(CodeOf([&] { X.T->RefreshTemporaryIndexes(X.Writer, Rebuilt); }), 0);
        }
        EXPECT_EQ(CodeOf([&] { X.CheckEveryIndex(); }), 0);
    }
}

// ---- emptying and dropping every index ---------------------------------------------------------------------

TEST(IndexManager, EmptyTableEmptiesEveryIndex) {
    TIndexedWorld X(ConsistencyIndexes);
    std::mt19937 Rng(11);
    // Some inserts may be refused, and Insert keeps the model only for the ones that succeed.
    for (int i = 0; i < 80; ++i) X.Insert(RandomRow(Rng));
    ASSERT_GT(X.Rows.size(), 40u);
    // Five counters set to 9 show that EmptyTable zeroes every one of them.
    X.T->FieldManager->AutoincCounters.assign(5, 9);
    const std::int32_t Counter = X.T->RecordManager->ChangeCounter;
    X.T->EmptyTable(X.Writer);
    X.Rows.clear();
    EXPECT_EQ(X.T->RecordManager->RecordCount, 0);
    EXPECT_EQ(X.T->FieldManager->AutoincCounters, std::vector<std::int64_t>(5, 0));
    // Emptying the table moves its change counter.
    EXPECT_NE(X.T->RecordManager->ChangeCounter, Counter);
    X.CheckEveryIndex();
    for (int i = 0; i < 40; ++i) X.Insert(RandomRow(Rng));
    X.CheckEveryIndex();

    X.T->DeleteAllIndexes(X.Writer);
    EXPECT_EQ(X.T->IndexManager->IndexDefs.GetCount(), 0);
    EXPECT_TRUE(X.T->IndexManager->Indexes.empty());
    EXPECT_EQ(X.T->ConstraintManager->ConstraintDefs.GetCount(), 0) << "the primary key and unique constraints went along";
    // Since the records do not live in pages, no page should remain once every index is dropped.
    EXPECT_EQ(LivePages(X), std::vector<std::int32_t>{}) << "the records are not in pages: no index page is left";
}
}  // namespace
