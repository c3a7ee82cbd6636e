// Expressions without statements and the index ranges they give: dataset filters (parse errors, what may
// follow a condition, partial texts), Locate keys (variant arrays, NULL keys, numbers for dates), field
// conditions, the default-value test, the registered factories, the conditions a filter derives for given
// indexes, and the property every range must keep: the rows inside a condition's range that pass what is
// left of the filter after the planner took the condition's nodes out are exactly the rows the whole filter
// accepts, with the tree whole again afterwards.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressionEngine.h"
#include "engine/storage/KVRBTreeKeys.h"
#include "engine/storage/KVRScanPlanner.h"
#include "tests/foundation/KVRTestSupport.h"
#include "tests/sql/ExpressionTestSupport.h"

namespace {

using namespace exprtest;

// ---- a table with indexes ----------------------------------------------------------------------------------

// Adds index ID whose columns are written "FIELD [DESC] [NOCASE]" separated by ","; "@n" at the end makes
// it a temporary index of session n.
void AddIndex(TKVRIndexDefs& Defs, std::int32_t ID, const std::string& Spec) {
    TKVRIndexDef& D = Defs.AddIndexDef();
    D.SetName("IX" + std::to_string(ID));
    D.ObjectID = ID;
    std::string Columns = Spec;
    if (const auto At = Spec.find('@'); At != std::string::npos) {
        D.Temporary = 255;
        D.OwnerSessionID = std::stoi(Spec.substr(At + 1));
        Columns = Spec.substr(0, At);
    }
    std::vector<std::string> Names, Desc, Case;
    std::stringstream List(Columns);
    for (std::string Column; std::getline(List, Column, ',');) {
        std::stringstream Words(Column);
        std::string Word;
        Words >> Word;
        Names.push_back(Word);
        Desc.push_back("ASC");
        Case.push_back("CASE");
        while (Words >> Word) {
            if (Word == "DESC") Desc.back() = "DESC";
            else Case.back() = "NO_CASE";
        }
    }
    D.SetColumns(Names, Desc, Case);
}

// Every node of E's tree, sorted; a node twice in the tree shows twice.
std::vector<const TKVRExprNode*> TreeNodes(const TKVRExpression& E) {
    std::vector<const TKVRExprNode*> Out, Stack;
    if (E.Root) Stack.push_back(E.Root.get());
    while (!Stack.empty()) {
        const TKVRExprNode* N = Stack.back();
        Stack.pop_back();
        Out.push_back(N);
        for (const auto& C : N->Children) Stack.push_back(C.get());
    }
    std::sort(Out.begin(), Out.end());
    return Out;
}

// E's test of Row; an expression with nothing left to test accepts every row.
bool Accepts(TKVRExpression& E, const std::uint8_t* Row) {
    if (E.IsEmpty()) return true;
    E.SetRecordBuffer(Row, false);
    return E.GetBooleanValue();
}

const char* ScanOperatorText(TKVRScanOperator Op) {
    switch (Op) {
    case soEqual: return "=";
    case soBefore: return "<";
    case soAfter: return ">";
    case soBeforeOrEqual: return "<=";
    case soAfterOrEqual: return ">=";
    default: return "none";
    }
}

// "ID op key|key": the index, the scan operator and the key columns (NULL or the value's text); " kept"
// when a key column's node stays in the tree as a test (unless the scanned range shuts NULL keys out).
std::string ConditionText(const TKVRCursor& Cursor, const TKVRScanSearchCondition& C) {
    const TKVRIndexDef& Index = *static_cast<const TKVRIndexDef*>(Cursor.IndexDefs.FindByID(C.IndexID));
    std::string S = std::to_string(C.IndexID) + " " + ScanOperatorText(C.Operator) + " ";
    for (std::int32_t K = 0; K < C.KeyFieldCount; ++K) {
        const std::int32_t No = Cursor.FieldDefs.IndexOfName(Index.GetColumn(K).GetFieldName());
        const TKVRFieldDef& F = Cursor.FieldDefs.GetFieldDef(No);
        TKVRVariant V;
        if (!IsBitSet(No, C.KeyBuffer())) V.SetData(C.KeyBuffer() + F.MemoryOffset, F.MemoryDataSize, F.StorageType, false);
        S += (K ? "|" : "") + (V.IsNull() ? std::string("NULL") : V.GetAsString());
    }
    if (static_cast<std::int32_t>(C.SourceNodes.size()) != C.KeyFieldCount || C.AdmitsRejectedNulls) S += " kept";
    return S;
}

const std::vector<TColumn> DerivationColumns = {
    {"A", dtInteger}, {"B", dtInteger}, {"SM", dtSmallInt}, {"D", dtDate}, {"NAME", dtString, 10}, {"M", dtMemo},
};

// A table of DerivationColumns with the indexes Specs (IDs 1, 2, ... in that order), as the planner sees them.
struct TIndexedTable {
    explicit TIndexedTable(const std::vector<std::string>& Specs) : Cursor(DerivationColumns), View(Cursor.IndexDefs) {
        std::int32_t ID = 0;
        for (const std::string& Spec : Specs) AddIndex(Cursor.IndexDefs, ++ID, Spec);
    }

    TRowCursor Cursor;
    TKVRScanIndexDefsView View;
};

// The index conditions BuildIndexConditions derives from one filter for session OwnerId, as texts.
std::vector<std::string> Derive(TIndexedTable& T, const std::string& Filter, bool CaseInsensitive,
                                std::int32_t OwnerId) {
    TKVRExpression E;
    E.ParseFilter(&T.Cursor, Filter, CaseInsensitive, true);
    TKVRScanSearchConditionArray A;
    A.AddExpression(&E);
    A.BuildIndexConditions(T.View, OwnerId);
    std::vector<std::string> Out;
    for (std::int32_t I = 0; I < A.Count(); ++I)
        if (A[I]->IsIndexCondition) Out.push_back(ConditionText(T.Cursor, *A[I]));
    return Out;
}


// ---- derivation ------------------------------------------------------------------------------------------------

// Which conditions a filter gives for which indexes (IDs 1, 2, ... in the order listed). The key columns
// show what the key buffer holds; dates print in the host's short date form.
TEST(KVRExpressionFilters, ConditionsDerivedFromFilters) {
    struct TCase {
        const char* Filter;
        std::vector<std::string> Indexes;
        std::vector<std::string> Expected;
        bool CaseInsensitive = false;
    };
    const TCase Cases[] = {
        // an equality on the first columns extends column by column; a range stops the extension
        {"A = 1 AND B = 2", {"A", "A,B"}, {"1 = 1", "2 = 1|2"}},
        {"B = 2 AND A = 1", {"A,B"}, {"1 = 1|2"}},
        {"A > 1 AND B = 2", {"A", "A,B"}, {"1 > 1", "2 > 1"}},
        {"A = 1 AND B > 2", {"A,B"}, {"1 = 1"}},
        {"A = 1 AND B IS NULL", {"A,B"}, {"1 = 1|NULL"}},
        {"A = 1 AND B IS NOT NULL", {"A,B"}, {"1 = 1"}},
        {"A = 1 OR B = 2", {"A", "B", "A,B"}, {}},
        {"NOT A = 1", {"A"}, {}},
        {"A = 1 AND (B = 2 OR B = 3)", {"A,B"}, {"1 = 1"}},
        // the constant on the left reads as the field on the left; a descending column turns the range
        {"5 < A", {"A", "A DESC"}, {"1 > 5", "2 < 5"}},
        {"5 > A", {"A", "A DESC"}, {"1 < 5 kept", "2 > 5 kept"}},
        {"A >= 5", {"A", "A DESC"}, {"1 >= 5", "2 <= 5"}},
        {"A > 1 AND A < 5", {"A"}, {"1 > 1", "1 < 5 kept"}},
        // with NULL semantics A <= 5 rejects NULL rows the range holds: the node stays a test. A text
        // constant turns NULL semantics off (NULL is the lowest text), and the range then agrees
        {"A <= 5", {"A"}, {"1 <= 5 kept"}},
        {"5 >= A", {"A DESC"}, {"1 >= 5 kept"}},
        {"NAME < 'b'", {"NAME"}, {"1 < b"}},
        {"NAME <= 'b'", {"NAME DESC"}, {"1 >= b"}},
        // UPPER / LOWER over a field use a case-insensitive index when the constant is its own case form
        {"UPPER(NAME) = 'SMITH'", {"NAME NOCASE", "NAME"}, {"1 = SMITH"}},
        {"UPPER(NAME) = 'Smith'", {"NAME NOCASE", "NAME"}, {}},
        {"LOWER(NAME) > 'smith'", {"NAME NOCASE"}, {"1 > smith"}},
        {"'SMITH' = UPPER(NAME)", {"NAME NOCASE"}, {"1 = SMITH"}},
        {"NAME = 'Smith'", {"NAME NOCASE", "NAME"}, {"2 = Smith"}},
        {"NAME = 'Smith'", {"NAME NOCASE", "NAME"}, {"1 = Smith"}, true},
        // nodes no index answers
        {"A <> 1", {"A"}, {}},
        {"NAME LIKE 'x%'", {"NAME"}, {}},
        {"NAME LIKE '%x'", {"NAME"}, {}},
        {"NAME = 'x*'", {"NAME"}, {}},
        {"M = 'x'", {"M"}, {}},
        {"A = B", {"A", "B"}, {}},
        {"A + 0 = 1", {"A"}, {}},
        {"A BETWEEN 1 AND 2", {"A"}, {}},
        {"A IN (1, 2)", {"A"}, {}},
        // a text constant as long as the field still fits its key slot, one character more does not
        {"NAME = 'abcdefghij'", {"NAME"}, {"1 = abcdefghij"}},
        {"NAME = 'abcdefghijk'", {"NAME"}, {}},
        // NULL sorts first: IS NOT NULL scans after a NULL key, on a descending column before it
        {"A IS NOT NULL", {"A", "A DESC"}, {"1 > NULL", "2 < NULL"}},
        {"A IS NULL", {"A DESC"}, {"1 = NULL"}},
        {"UPPER(NAME) IS NULL", {"NAME"}, {"1 = NULL"}},
        // a temporary index serves only the session that made it (the filters run as session 1)
        {"NAME = 'a'", {"NAME@5"}, {}},
        {"NAME = 'a'", {"NAME@1"}, {"1 = a"}},
        // only a constant that converts exactly into the key's type, met in that type, gives a key
        {"A = 1.5", {"A"}, {}},
        {"A >= 2.5", {"A"}, {}},
        {"SM = 70000", {"SM"}, {}},
        // a wider number or a date-time that converts exactly does: it orders as the field's own value
        {"SM = 5", {"SM"}, {"1 = 5"}},
        {"SM <= 32767", {"SM"}, {"1 <= 32767 kept"}},
        {"SM < 32768", {"SM"}, {}},
        {"A = 2.0", {"A"}, {"1 = 2"}},
        {"A < '10'", {"A"}, {}},
        {"D = TIMESTAMP '2004-01-01 10:00:00'", {"D"}, {}},
        {"D <= TIMESTAMP '2004-01-01 00:00:00'", {"D"}, {"1 <= 1/1/2004"}},
        {"D = DATE '2004-01-01'", {"D"}, {"1 = 1/1/2004"}},
        {"D >= '2004-01-01'", {"D"}, {"1 >= 1/1/2004"}},
        {"NAME = 5", {"NAME"}, {"1 = 5"}},
        // an index naming one field twice: the second column would share the first one's key slot
        {"A = 1", {"A,A"}, {"1 = 1"}},
        {"A = 1 AND A = 2", {"A,A"}, {"1 = 1", "1 = 2"}},
        {"A = 1 AND A = 1 AND B = 2", {"A,A,B"}, {"1 = 1", "1 = 1"}},
    };
    for (const TCase& K : Cases) {
        TIndexedTable T(K.Indexes);
        EXPECT_EQ(Derive(T, K.Filter, K.CaseInsensitive, 1), K.Expected)
            << K.Filter << (K.CaseInsensitive ? " (case-insensitive)" : "");
    }
}

// CanUseIndexColumn only answers: a refused UPPER comparison keeps its case rule, an accepted one becomes
// case-insensitive when it gives its condition.
TEST(KVRExpressionFilters, OnlyAddingAConditionMakesUpperCaseInsensitive) {
    TIndexedTable T({"NAME NOCASE"});
    const TKVRScanIndexDefsView& View = T.View;
    TKVRExpression E;
    E.ParseFilter(&T.Cursor, "UPPER(NAME) = 'SMITH'", false, false);
    ASSERT_TRUE(E.Root->CanUseIndexColumn(0, soNone, 1, View, 1));
    EXPECT_EQ(E.Root->CaseInsensitive, 0);
    TKVRScanSearchConditionArray A;
    E.Root->AddScanCondition(A, View, 1, &E);
    EXPECT_EQ(E.Root->CaseInsensitive, 1);
    ASSERT_EQ(A.Count(), 1);
    EXPECT_EQ(ConditionText(T.Cursor, *A[0]), "1 = SMITH");
    EXPECT_EQ(A[0]->KeyBufferSize(), T.Cursor.RecordBufferSize);
    EXPECT_EQ(A[0]->OwnerExpression, nullptr);
    EXPECT_FALSE(A[0]->PartialKey);
}

// The scan-condition operations raise only where CanUseIndexColumn would have said no.
TEST(KVRExpressionFilters, AddingConditionsThatCannotBeRaises) {
    TIndexedTable T({"A"});
    TRowCursor& Cursor = T.Cursor;
    Cursor.IndexDefs.AddIndexDef().ObjectID = 2;  // no columns
    const TKVRScanIndexDefsView& View = T.View;
    EXPECT_EQ(View.GetIndexColumnCount(2), 0);
    EXPECT_EQ(View.GetIndexColumnCount(99), 0) << "an ID no index has";
    EXPECT_EQ(View.GetIndexOwnerSessionID(99), -1);
    auto Parse = [&](const char* Text, bool Bound) {
        auto E = std::make_unique<TKVRExpression>();
        E->ParseFilter(Bound ? &Cursor : nullptr, Text, false, false);
        return E;
    };
    TKVRScanSearchCondition Open;
    struct TCase {
        const char* Filter;
        bool Bound;
        std::int32_t IndexID;
        bool Column;  // AddScanConditionColumn instead of AddScanCondition
        std::int32_t Code;
    } Cases[] = {
        {"A = B", true, 1, false, errScanOperandMissing},  {"A = B", true, 1, true, errScanOperandMissing},
        {"A = 1", false, 1, false, errScanFieldUnbound},   {"A = 1", false, 1, true, errScanFieldUnbound},
        {"A = 1", true, 2, false, errScanIndexNoColumns},  {"A IS NULL", false, 1, false, errScanNullFieldUnbound},
        {"A IS NULL", false, 1, true, errScanNullFieldUnbound}, {"A IS NULL", true, 2, false, errScanNullIndexNoColumns},
        {"A = 1 OR A = 2", true, 1, false, errNotAnIndexCondition}, {"A = 1 OR A = 2", true, 1, true, errNotAnIndexCondition},
    };
    for (const TCase& K : Cases) {
        std::unique_ptr<TKVRExpression> E = Parse(K.Filter, K.Bound);
        EXPECT_FALSE(E->Root->CanUseIndexColumn(0, soNone, 1, View, K.IndexID)) << K.Filter;
        TKVRScanSearchConditionArray A;
        const std::int32_t Code = CodeOf([&] {
            if (K.Column) E->Root->AddScanConditionColumn(Open, View, E.get());
            else E->Root->AddScanCondition(A, View, K.IndexID, E.get());
        });
        EXPECT_EQ(Code, K.Code) << K.Filter << " on " << K.IndexID << (K.Column ? " (column)" : "");
        EXPECT_EQ(A.Count(), 0) << K.Filter;
    }
}

// ---- the property of every range ------------------------------------------------------------------------

// The rows whose index key lies in a condition's range, in the order the index keeps its keys (the B-tree's
// own comparison of full keys over the condition's key columns).
class TRangeTest : private IKVRIndexKeySource {
public:
    explicit TRangeTest(const TKVRCursor& Cursor) : FCursor(Cursor) {}

    bool InRange(const TKVRScanSearchCondition& C, const std::uint8_t* Row) {
        TKVRRecordKeyRef& Ref = KeyRef(C.IndexID);
        TKVRMemBlock RowKey = Ref.AllocFullKey(), Key = Ref.AllocFullKey();
        Ref.MakeFullKey(Row, RowKey.Data());
        Ref.MakeFullKey(C.KeyBuffer(), Key.Data());
        Ref.ColumnCount = C.KeyFieldCount;
        const int R = Ref.CompareFullKeys(RowKey.Data(), Key.Data());
        Ref.ColumnCount = Ref.GetColumnCount();
        switch (C.Operator) {
        case soEqual: return R == 0;
        case soBefore: return R < 0;
        case soAfter: return R > 0;
        case soBeforeOrEqual: return R <= 0;
        case soAfterOrEqual: return R >= 0;
        default: return false;
        }
    }

private:
    const TKVRFieldDefs* GetIndexFieldDefs() const override { return &FCursor.FieldDefs; }
    bool ReadIndexRecord(std::int32_t, const TKVRRecordID&, std::uint8_t*) override { return false; }

    TKVRRecordKeyRef& KeyRef(std::int32_t IndexID) {
        std::unique_ptr<TKVRRecordKeyRef>& Ref = FRefs[IndexID];
        if (!Ref) {
            Ref = std::make_unique<TKVRRecordKeyRef>();
            Ref->SetIndexDef(*static_cast<const TKVRIndexDef*>(FCursor.IndexDefs.FindByID(IndexID)), this);
        }
        return *Ref;
    }

    const TKVRCursor& FCursor;
    std::map<std::int32_t, std::unique_ptr<TKVRRecordKeyRef>> FRefs;
};

// Seeded random filters over a table with NULLs in every column.
class TFilterGenerator {
public:
    explicit TFilterGenerator(std::uint32_t Seed) : FRandom(Seed) {}

    // A filter: one test, an AND of up to three, an OR, a NOT, or an AND around an OR.
    std::string Filter() {
        switch (Pick(8)) {
        case 0: return Test();
        case 1: return Test() + " OR " + Test();
        case 2: return "NOT " + Test() + " AND " + Test();
        case 3: return "(" + Test() + " OR " + Test() + ") AND " + Test();
        case 4: return Equality() + " AND " + Equality() + " AND " + Test();
        default: {
            std::string S = Test();
            for (int N = Pick(3); N > 0; --N) S += " AND " + Test();
            return S;
        }
        }
    }
    bool Chance(int Percent) { return Pick(100) < Percent; }

private:
    int Pick(int N) { return std::uniform_int_distribution<int>(0, N - 1)(FRandom); }
    template <typename T>
    const T& OneOf(const std::vector<T>& V) { return V[static_cast<std::size_t>(Pick(static_cast<int>(V.size())))]; }

    std::string Test() {
        static const std::vector<std::string> Ops = {"=", "<>", "<", ">", "<=", ">="};
        const std::vector<std::string>& Fields = TFilterGenerator::Fields();
        const std::vector<std::vector<std::string>>& Constants = TFilterGenerator::Constants();
        static const std::vector<std::string> CaseConstants = {"'SMITH'", "'Smith'", "'smith'", "'B_'", "'b_'",
                                                                "'ABC'", "'abc'", "'_'"};
        switch (Pick(13)) {
        case 0: return OneOf(Fields) + (Chance(50) ? " IS NULL" : " IS NOT NULL");
        case 1: return std::string(Chance(50) ? "UPPER" : "LOWER") + "(N) IS NULL";
        case 2:
        case 3: {
            const std::string Field = std::string(Chance(50) ? "UPPER" : "LOWER") + "(N)";
            return Comparison(Field, OneOf(Ops), OneOf(CaseConstants));
        }
        case 4: return std::string("N LIKE ") + (Chance(50) ? "'a%'" : "'%b'");
        case 5:
        case 6:
        case 7: return Equality();
        default: {
            const int F = Pick(4);
            return Comparison(Fields[static_cast<std::size_t>(F)], OneOf(Ops),
                              OneOf(Constants[static_cast<std::size_t>(F)]));
        }
        }
    }
    // An equality, which may extend a condition on several columns.
    std::string Equality() {
        const int F = Pick(4);
        return Comparison(Fields()[static_cast<std::size_t>(F)], "=", OneOf(Constants()[static_cast<std::size_t>(F)]));
    }
    // Either operand order.
    std::string Comparison(const std::string& Field, const std::string& Op, const std::string& Constant) {
        if (Chance(50)) return Field + " " + Op + " " + Constant;
        static const std::vector<std::pair<std::string, std::string>> Reversed = {
            {"=", "="}, {"<>", "<>"}, {"<", ">"}, {">", "<"}, {"<=", ">="}, {">=", "<="}};
        for (const auto& [From, To] : Reversed)
            if (From == Op) return Constant + " " + To + " " + Field;
        return Field + " " + Op + " " + Constant;
    }

    static const std::vector<std::string>& Fields() {
        static const std::vector<std::string> F = {"I", "S", "D", "N"};
        return F;
    }
    // For each field, constants of its own type and of others, some that convert inexactly or not at all.
    static const std::vector<std::vector<std::string>>& Constants() {
        static const std::vector<std::vector<std::string>> C = {
            {"-5", "-1", "0", "1", "2", "3", "5", "1.5", "2.0", "-2.5", "'3'", "'10'", "NULL", "70000"},
            {"-4", "-1", "0", "1", "3", "2.5", "70000", "'1'", "NULL"},
            {"DATE '2004-01-03'", "'2004-01-02'", "TIMESTAMP '2004-01-03 10:00:00'", "TIMESTAMP '2004-01-03 00:00:00'",
             "DATE '2003-12-31'", "NULL"},
            {"'a'", "'abc'", "'Abc'", "'b'", "'B_'", "'smith'", "'SMITH'", "'abcdefghij'", "'abcdefghijk'", "10", "9",
             "NULL", "''", "'_'", "'z'"},
        };
        return C;
    }

    std::mt19937 FRandom;
};

// The table of the property test: INTEGER, SMALLINT, DATE and VARCHAR(10) columns, each NULL now and then,
// texts that differ only in case, and the indexes a planner may choose from. Index 10 is a temporary
// index of another session: no condition may use it.
class TPropertyTable {
public:
    static constexpr std::int32_t ForeignIndexID = 10;

    TPropertyTable() : Cursor({{"I", dtInteger}, {"S", dtSmallInt}, {"D", dtDate}, {"N", dtString, 10}}) {
        const char* Indexes[] = {"I",   "I DESC", "N",          "N NOCASE", "N DESC NOCASE", "D DESC", "S,I",
                                 "D,N", "I,I",    "N@5",        "I,N",      "N NOCASE,D,I",  "I DESC,D DESC"};
        for (std::int32_t ID = 1; ID <= static_cast<std::int32_t>(std::size(Indexes)); ++ID)
            AddIndex(Cursor.IndexDefs, ID, Indexes[ID - 1]);
        Cursor.IndexDefs.GetIndexDef(7).Unique = 0xFF;
        static const char* Texts[] = {"a",     "A",     "abc", "Abc",   "ABC", "b",          "B",
                                      "b_",    "B_",    "_",   "smith", "Smith", "SMITH",    "z",
                                      "9",     "10",    "abcdefghij", "ABCDEFGHIJ"};
        std::mt19937 R(7);
        auto Pick = [&](int N) { return std::uniform_int_distribution<int>(0, N - 1)(R); };
        for (int Row = 0; Row < 48; ++Row) {
            std::uint8_t* Rec = Cursor.NewRow();
            if (Pick(6)) Cursor.Set("I", Int(Pick(9) - 4), Rec);
            if (Pick(6)) Cursor.Set("S", Small(static_cast<std::int16_t>(Pick(7) - 3)), Rec);
            if (Pick(6)) Cursor.Set("D", Date(DayOf2004January(1 + Pick(5))), Rec);
            if (Pick(6)) Cursor.Set("N", Str(Texts[Pick(static_cast<int>(std::size(Texts)))]), Rec);
            Rows.push_back(Rec);
        }
    }
    // The engine's day number of 2004-01-Day.
    static std::int32_t DayOf2004January(int Day) {
        TKVRVariant V(stDate);
        V.SetAsDate(37986.0 + Day);
        return V.GetAsDateNumber();
    }

    TRowCursor Cursor;
    std::vector<std::uint8_t*> Rows;
};

// Checks one planned scan: the conditions at First and Second lend their nodes for the scan, as the planner
// lends them (a node whose range admits NULL keys it rejects only when the range shuts NULL keys out); a row
// is found when its key lies in both ranges and what is left of the filter accepts it. That must be exactly
// the rows the whole filter accepts, and the tree must afterwards hold the nodes it held, each once.
void CheckScan(TPropertyTable& T, TRangeTest& Ranges, TKVRExpression& E, TKVRScanSearchConditionArray& A,
               std::int32_t First, std::int32_t Second, const std::vector<bool>& Expected, const std::string& Filter) {
    const std::vector<const TKVRExprNode*> Before = TreeNodes(E);
    {
        const auto Shuts = [&](std::int32_t At) {
            const auto& Index = *static_cast<const TKVRIndexDef*>(T.Cursor.IndexDefs.FindByID(A[At]->IndexID));
            return ScanConditionShutsOutNulls(*A[At], Index, T.Cursor.FieldDefs);
        };
        TKVRRangeNodesDetached Lent(A, First, Second, Shuts(First) || Shuts(Second));
        for (std::size_t R = 0; R < T.Rows.size(); ++R) {
            const bool Found =
                Ranges.InRange(*A[First], T.Rows[R]) && Ranges.InRange(*A[Second], T.Rows[R]) && Accepts(E, T.Rows[R]);
            EXPECT_EQ(Found, Expected[R]) << Filter << "\n  scan " << ConditionText(T.Cursor, *A[First]) << " and "
                                          << ConditionText(T.Cursor, *A[Second]) << ", row " << R << ", left "
                                          << E.DumpTree();
        }
    }
    const std::vector<const TKVRExprNode*> After = TreeNodes(E);
    EXPECT_EQ(After, Before) << Filter << ": the tree after the scan";
    EXPECT_EQ(std::adjacent_find(After.begin(), After.end()), After.end()) << Filter << ": a node twice";
}

TEST(KVRExpressionFilters, IndexRangesAndWhatIsLeftFindExactlyTheFilteredRows) {
    TPropertyTable T;
    TRangeTest Ranges(T.Cursor);
    const TKVRScanIndexDefsView View(T.Cursor.IndexDefs);
    // First the filters whose ranges are easiest to get wrong, then seeded random ones.
    const std::vector<std::string> Hard = {
        "I = 1.5", "I >= 2.5", "I = 2.0", "S = 70000", "I < '10'", "'10' > I", "D = TIMESTAMP '2004-01-03 10:00:00'",
        "D < TIMESTAMP '2004-01-03 00:00:00'", "D >= '2004-01-02'", "5 < I", "2 >= I", "I <= 2", "N < 'b'",
        "'b' >= N", "N > 'abcdefghij'", "N = 'abcdefghijk'", "UPPER(N) = 'SMITH'", "UPPER(N) = 'Smith'",
        "LOWER(N) >= 'smith'", "UPPER(N) < 'B_'", "I = 1 AND I = 2", "I = 1 AND N = 'a'", "N IS NULL AND I = 1",
        "I IS NOT NULL", "D IS NULL", "I = NULL", "I > NULL"};
    TFilterGenerator G(20261213);
    int Conditions = 0, Kept = 0, Extended = 0, Pairs = 0;
    for (std::size_t Case = 0; Case < Hard.size() * 2 + 500; ++Case) {
        const bool FromList = Case < Hard.size() * 2;
        const std::string Filter = FromList ? Hard[Case / 2] : G.Filter();
        const bool NoCase = FromList ? Case % 2 == 1 : G.Chance(30);
        TKVRExpression E;
        E.ParseFilter(&T.Cursor, Filter, NoCase, !FromList && G.Chance(50));
        std::vector<bool> Expected;
        for (std::uint8_t* Row : T.Rows) Expected.push_back(Accepts(E, Row));

        TKVRScanSearchConditionArray A;
        A.AddExpression(&E);
        A.BuildIndexConditions(View, 1);
        // Building conditions changes no answer (UPPER and LOWER comparisons became case-insensitive).
        for (std::size_t R = 0; R < T.Rows.size(); ++R)
            EXPECT_EQ(Accepts(E, T.Rows[R]), Expected[R]) << Filter << ", no condition chosen, row " << R;
        for (std::int32_t I = 1; I < A.Count(); ++I) {
            const TKVRScanSearchCondition& C = *A[I];
            ASSERT_TRUE(C.IsIndexCondition) << Filter;
            EXPECT_NE(C.IndexID, TPropertyTable::ForeignIndexID) << Filter;
            std::vector<TKVRExprNode*> Lent;
            for (const auto& [Owner, Node] : C.SourceNodes) {
                EXPECT_EQ(Owner, static_cast<IKVRScanExpression*>(&E)) << Filter;
                Lent.push_back(Node);
            }
            std::sort(Lent.begin(), Lent.end());
            EXPECT_EQ(std::adjacent_find(Lent.begin(), Lent.end()), Lent.end()) << Filter << ": a node lent twice";
            ++Conditions;
            Kept += C.AdmitsRejectedNulls;
            Extended += C.KeyFieldCount > 1;
            for (std::int32_t J = I; J < A.Count(); ++J) {
                if (A[J]->IndexID != C.IndexID) continue;
                Pairs += J != I;
                CheckScan(T, Ranges, E, A, I, J, Expected, Filter + (NoCase ? " (case-insensitive)" : ""));
            }
        }
    }
    // The filters reach every kind of condition.
    EXPECT_GT(Conditions, 400);
    EXPECT_GT(Kept, 20);
    EXPECT_GT(Extended, 20);
    EXPECT_GT(Pairs, 50);
}

// ---- lending nodes ----------------------------------------------------------------------------------------------

// A node lent to two chosen conditions (index A and index (A, A)) leaves the tree once and comes back
// once, also when the scan raises; ASan sees a node freed twice or lost.
TEST(KVRExpressionFilters, LentNodesComeBackOnceWhenTheScanRaises) {
    TIndexedTable T({"A", "A,A"});
    for (const char* Filter : {"A = 1", "A = 1 AND A = 1 AND B = 2", "B = 2 AND A = 1"}) {
        TKVRExpression E;
        E.ParseFilter(&T.Cursor, Filter, false, false);
        TKVRScanSearchConditionArray A;
        A.AddExpression(&E);
        A.BuildIndexConditions(T.View, 1);
        ASSERT_GE(A.Count(), 3) << Filter;
        ASSERT_EQ(A[1]->IndexID, 1) << Filter;
        ASSERT_EQ(A[2]->IndexID, 2) << Filter;
        ASSERT_EQ(A[2]->SourceNodes.size(), 1u) << Filter << ": the repeated column lends nothing more";
        ASSERT_EQ(A[1]->SourceNodes[0].second, A[2]->SourceNodes[0].second) << Filter;
        const std::vector<const TKVRExprNode*> Before = TreeNodes(E);
        const std::string Dump = E.DumpTree();
        try {
            TKVRDetachedConditionNodes Lent(A, 1, 2);
            EXPECT_EQ(TreeNodes(E).size(), Before.size() - 3) << Filter << ": the comparison, its field and constant";
            throw std::runtime_error("scan failed");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(TreeNodes(E), Before) << Filter;
        if (std::string(Filter) == "A = 1") {
            EXPECT_EQ(E.DumpTree(), Dump) << "a lone condition comes back as the root";
        }
    }
}

// RemoveConditionNodes takes the positions as they are: -1 names none, and a position past 255 is a position.
TEST(KVRExpressionFilters, ConditionPositionsArePlainNumbers) {
    TIndexedTable T({"A"});
    TKVRExpression Other, E;
    Other.ParseFilter(&T.Cursor, "A = 5", false, false);
    E.ParseFilter(&T.Cursor, "A = 1 AND B = 2", false, false);
    TKVRScanSearchConditionArray A;
    for (int I = 0; I < 300; ++I) Other.AddScanConditions(T.View, A, 1);
    E.AddScanConditions(T.View, A, 1);
    ASSERT_EQ(A.Count(), 301);
    TKVRConditionNodes Removed;
    E.RemoveConditionNodes(A, -1, -1, Removed);
    E.RemoveConditionNodes(A, 0, 299, Removed);  // conditions of the other expression
    EXPECT_TRUE(Removed.empty());
    EXPECT_EQ(E.Root->Children.size(), 2u);
    E.RemoveConditionNodes(A, -1, 300, Removed);
    ASSERT_EQ(Removed.size(), 1u);
    EXPECT_EQ(E.DumpTree(), "(AND (= B 2))");
    for (const auto& [Owner, Node] : Removed) Owner->AddConditionNode(Node);
    EXPECT_EQ(E.DumpTree(), "(AND (= A 1) (= B 2))") << "a lent node comes back to its place";
    // A node handed to a root that is no AND joins it under one.
    TKVRExpression Single;
    Single.ParseFilter(&T.Cursor, "A = 1", false, false);
    Single.AddConditionNode(E.Root->Children[1].release());
    E.Root->Children.erase(E.Root->Children.begin() + 1);
    EXPECT_EQ(Single.DumpTree(), "(AND (= A 1) (= B 2))");
}

// Nodes built directly, as the planner meets them from other sources than a filter text: a NULL constant
// gives a NULL key only where NULL is the lowest value, and an outer row's field is a constant for the scan.
TEST(KVRExpressionFilters, NullConstantsAndOuterRowValuesAsKeys) {
    TRowCursor Inner({{"A", dtInteger}});
    TRowCursor Outer({{"X", dtInteger}});
    AddIndex(Inner.IndexDefs, 1, "A");
    const TKVRScanIndexDefsView View(Inner.IndexDefs);
    auto Field = [&](const char* Name) {
        auto F = std::make_unique<TKVRExprNodeField>("", Name);
        F->BindToCursor(&Inner, nullptr, &Outer);
        return F;
    };
    struct TCase {
        TKVRExprOperator Op;
        bool OuterValue;  // the constant is the outer row's X, else a NULL INTEGER constant
        TVal X;           // the outer row's X
        bool NullSemantics;
        const char* Expected;  // the condition, or "" for none
    } Cases[] = {
        {eoEqual, false, Null(), true, ""},
        {eoGreater, false, Null(), true, ""},
        {eoEqual, false, Null(), false, "1 = NULL"},
        {eoGreater, false, Null(), false, "1 > NULL"},
        {eoLess, true, Int(3), true, "1 < 3 kept"},
        {eoGreaterOrEqual, true, Int(3), true, "1 >= 3"},
        {eoEqual, true, Null(), true, ""},
        {eoEqual, true, Null(), false, "1 = NULL"},
    };
    for (const TCase& K : Cases) {
        Outer.Set("X", K.X);
        std::unique_ptr<TKVRExprNode> Value;
        if (K.OuterValue) {
            Value = Field("X");
            ASSERT_TRUE(static_cast<TKVRExprNodeField&>(*Value).OuterReference);
        } else {
            Value = std::make_unique<TKVRExprNodeConst>();
            Value->Value.Clear(stInteger);
        }
        auto C = std::make_unique<TKVRExprNodeComparison>(K.Op, false, false, Field("A"), std::move(Value));
        C->NullSemantics = K.NullSemantics;
        std::unique_ptr<TKVRExpression> E = TKVRExpression::CreateFromNode(std::move(C));
        TKVRScanSearchConditionArray A;
        E->AddScanConditions(View, A, 1);
        const std::string Got = A.Count() ? ConditionText(Inner, *A[0]) : "";
        EXPECT_EQ(Got, K.Expected) << ExprOperatorToText(K.Op) << (K.OuterValue ? " outer X " : " NULL ")
                                   << (K.NullSemantics ? "with" : "without") << " NULL semantics";
    }
}

// A condition never lends one node twice, whatever its index's columns: extending a condition on (B, A)
// that holds "A = 1" already for its first column skips that node.
TEST(KVRExpressionFilters, ExtendingSkipsNodesTheConditionHolds) {
    TIndexedTable T({"B,A"});
    TKVRExpression E;
    E.ParseFilter(&T.Cursor, "A = 1 AND B = 2", false, false);
    TKVRExprNode* AIsOne = E.Root->Children[0].get();
    TKVRScanSearchCondition C;
    C.AllocKeyBuffer(T.Cursor.RecordBufferSize);
    C.IndexID = 1;
    C.IsIndexCondition = true;
    C.Operator = soEqual;
    C.KeyFieldCount = 1;
    C.AddSourceNode(&E, AIsOne);
    ASSERT_TRUE(AIsOne->CanUseIndexColumn(1, soEqual, -1, T.View, 1));
    EXPECT_FALSE(E.ExtendScanCondition(C, T.View));
    EXPECT_EQ(C.KeyFieldCount, 1);
    EXPECT_EQ(C.SourceNodes.size(), 1u);
}

// ---- Locate keys and field conditions -----------------------------------------------------------------------

// Rows: Anna/Paris/2004-01-01/1, Albert/NULL/2004-01-02/2, bob/Rome/NULL/NULL, Bob/Paris/2004-01-01/4.
struct TLocateTable {
    TLocateTable() : Cursor({{"NAME", dtString, 10}, {"CITY", dtString, 10}, {"D", dtDate}, {"A", dtInteger}}) {
        const std::int32_t Day1 = TPropertyTable::DayOf2004January(1), Day2 = TPropertyTable::DayOf2004January(2);
        Rows = {Cursor.Row({{"NAME", Str("Anna")}, {"CITY", Str("Paris")}, {"D", Date(Day1)}, {"A", Int(1)}}),
                Cursor.Row({{"NAME", Str("Albert")}, {"D", Date(Day2)}, {"A", Int(2)}}),
                Cursor.Row({{"NAME", Str("bob")}, {"CITY", Str("Rome")}}),
                Cursor.Row({{"NAME", Str("Bob")}, {"CITY", Str("Paris")}, {"D", Date(Day1)}, {"A", Int(4)}})};
    }
    // '1' for each row E accepts, '0' for the others.
    std::string Found(TKVRExpression& E) {
        std::string S;
        for (std::uint8_t* Row : Rows) S += Accepts(E, Row) ? '1' : '0';
        return S;
    }

    TRowCursor Cursor;
    std::vector<std::uint8_t*> Rows;
};

TEST(KVRExpressionFilters, LocateFindsTheRowsOfItsKeys) {
    using host::TVariant;
    TLocateTable T;
    struct TCase {
        const char* Names;
        TVariant Keys;
        bool CaseInsensitive, Partial;
        const char* Found;
    } Cases[] = {
        {"NAME", std::string("Anna"), false, false, "1000"},
        {" name ; city ", host::VarArrayOf({std::string("Bob"), std::string("Paris")}), false, false, "0001"},
        {"NAME;CITY", host::VarArrayOf({std::string("bob"), std::string("paris")}, 1), true, false, "0001"},
        {"NAME", std::string("bob"), true, false, "0011"},
        {"NAME", std::string("bob"), false, false, "0010"},
        {"NAME", std::string("A"), false, true, "1100"},
        {"NAME", std::string("A"), false, false, "0000"},
        {"NAME", std::u16string(u"b"), true, true, "0011"},
        // a NULL key finds the rows whose field is NULL
        {"CITY", host::TVarNull{}, false, false, "0100"},
        {"A", host::TVarNull{}, false, false, "0010"},
        {"CITY;A", host::VarArrayOf({host::TVarNull{}, std::int32_t(2)}), false, false, "0100"},
        // a whole number or a double for a date is a host date-time number: days since 1899-12-30
        {"D", std::int32_t(37987), false, false, "1001"},
        {"D", 37988.0, false, false, "0100"},
        {"D", 37988.5, false, false, "0000"},
        {"D", host::TVarDate{37987}, false, false, "1001"},
        {"D;A", host::VarArrayOf({std::int32_t(37987), std::int32_t(4)}, 1), false, false, "0001"},
        {"D", std::string("2004-01-02"), false, false, "0100"},
        {"A", std::int32_t(37987), false, false, "0000"},
    };
    for (const TCase& K : Cases) {
        TKVRExpression E;
        E.PrepareLocate(&T.Cursor, K.Names, K.Keys, K.CaseInsensitive, K.Partial);
        EXPECT_EQ(E.NullSemantics, 0);
        EXPECT_EQ(T.Found(E), K.Found) << K.Names << " " << K.Keys.VarType() << (K.CaseInsensitive ? " nocase" : "")
                                       << (K.Partial ? " partial" : "");
    }
    // One comparison a key, under an AND for an array; none with NULL semantics.
    TKVRExpression E;
    E.PrepareLocate(&T.Cursor, "NAME;A", host::VarArrayOf({std::string("Bob"), std::int32_t(4)}), true, true);
    EXPECT_EQ(E.DumpTree(), "(AND (= NAME 'Bob' partial nullslow nocase) (= A 4 partial nullslow nocase))");
    E.PrepareLocate(&T.Cursor, "A", std::int32_t(4), false, false);
    EXPECT_EQ(E.DumpTree(), "(= A 4 nullslow)");
}

TEST(KVRExpressionFilters, LocateRefusesNamesAndKeysThatDoNotPair) {
    TLocateTable T;
    struct TCase {
        const char* Names;
        host::TVariant Keys;
        const char* Message;
    } Cases[] = {
        {"NAME;CITY", std::string("Anna"), "Count of FieldNames (2) not equal counts of KeyValues (1)"},
        {"NAME", host::VarArrayOf({std::string("a"), std::string("b")}), "Count of FieldNames (1) not equal counts of KeyValues (2)"},
        {"NAME;CITY;A", host::VarArrayOf({std::string("a"), std::string("b")}, 5), "Count of FieldNames (3) not equal counts of KeyValues (2)"},
    };
    for (const TCase& K : Cases) {
        TKVRExpression E;
        std::string Text;
        EXPECT_EQ(CodeOf([&] { E.PrepareLocate(&T.Cursor, K.Names, K.Keys, false, false); }, &Text), errLocateKeyCount)
            << K.Names;
        EXPECT_EQ(Text, std::string(K.Message) + " - Native error: 30112");
    }
}

// A Locate key is an index condition like a filter's: "NAME = 'bob'" without regard to case uses the
// case-insensitive index.
TEST(KVRExpressionFilters, LocateKeysGiveIndexConditions) {
    TLocateTable T;
    AddIndex(T.Cursor.IndexDefs, 1, "NAME NOCASE,CITY NOCASE");
    AddIndex(T.Cursor.IndexDefs, 2, "NAME");
    const TKVRScanIndexDefsView View(T.Cursor.IndexDefs);
    TKVRExpression E;
    E.PrepareLocate(&T.Cursor, "NAME;CITY", host::VarArrayOf({std::string("bob"), std::string("PARIS")}), true, false);
    TKVRScanSearchConditionArray A;
    A.AddExpression(&E);
    A.BuildIndexConditions(View, 1);
    ASSERT_EQ(A.Count(), 2);
    EXPECT_EQ(ConditionText(T.Cursor, *A[1]), "1 = bob|PARIS");
}

// "field Operator value" with NULL the lowest value, case-sensitive, over A = 1, 2, NULL, 4.
TEST(KVRExpressionFilters, FieldConditionsWithEachOperator) {
    TLocateTable T;
    struct TCase {
        const char* Field;
        TKVRExprOperator Op;
        TVal Value;
        const char* Found;
    } Cases[] = {
        {"A", eoEqual, Int(2), "0100"},        {"A", eoNotEqual, Int(2), "1011"},
        {"A", eoLess, Int(2), "1010"},         {"A", eoGreater, Int(2), "0001"},
        {"A", eoLessOrEqual, Int(2), "1110"},  {"A", eoGreaterOrEqual, Int(2), "0101"},
        {"A", eoEqual, Null(), "0010"},        {"A", eoNotEqual, Null(), "1101"},
        {"A", eoLess, Null(), "0000"},         {"A", eoGreaterOrEqual, Null(), "1111"},
        {"NAME", eoEqual, Str("anna"), "0000"}, {"NAME", eoEqual, Str("Anna"), "1000"},
        {"NAME", eoGreater, Str("B"), "0011"},  {"A", eoLess, Dbl(1.5), "1010"},  // letters sort without case first
    };
    for (const TCase& K : Cases) {
        TKVRVariant V;
        Put(V, K.Value);
        TKVRExpression E;
        E.PrepareFieldCondition(&T.Cursor, K.Field, V, K.Op);
        EXPECT_EQ(E.NullSemantics, 0);
        EXPECT_EQ(T.Found(E), K.Found) << K.Field << " " << ExprOperatorToText(K.Op) << " " << Show(&V);
        const auto& C = static_cast<const TKVRExprNodeComparison&>(*E.Root);
        EXPECT_EQ(C.NullSemantics + C.CaseInsensitive + C.PartialCompare, 0) << K.Field;
    }
}

// ---- filters ----------------------------------------------------------------------------------------------------

// Errors of filter texts; after one the expression holds no tree and no lexer.
TEST(KVRExpressionFilters, FilterTextErrors) {
    TLocateTable T;
    struct TCase {
        const char* Filter;
        std::int32_t Code;
        const char* Message;  // without the code's suffix; nullptr: not checked
    } Cases[] = {
        {":p = 1", errParamValueNotFound, "Value for parameter 'p' not found"},
        {"", errBlankFilter, "Blank SQL command"},
        {"  \n ", errBlankFilter, "Blank SQL command"},
        {"-- nothing but a comment", errBlankFilter, "Blank SQL command"},
        {"A = 1 B = 2", errFilterTrailingText, "End of filter expected, but 'B' found at line 1, column 7"},
        {"A = 1; B = 2", errFilterTrailingText, "End of filter expected, but 'B' found at line 1, column 8"},
        {"A = 1\n;\n  'x'", errFilterTrailingText, "End of filter expected, but 'x' found at line 3, column 3"},
        {"A = 1 )", 0, nullptr},
        {"A = (SELECT A FROM T)", errStandaloneSubquery, nullptr},
        {"A = LASTAUTOINC(T, A)", errStandaloneSubquery, nullptr},
        {"EXISTS (SELECT A FROM T)", errStandaloneSubquery, nullptr},
        {"A = 1;", 0, nullptr},
        {"A = 1;;", 0, nullptr},
    };
    for (const TCase& K : Cases) {
        TKVRExpression E;
        std::string Text;
        const std::int32_t Code = CodeOf([&] { E.ParseFilter(&T.Cursor, K.Filter, false, true); }, &Text);
        if (std::string(K.Filter) == "A = 1 )") {
            EXPECT_NE(Code, 0) << "an unbalanced parenthesis";
            continue;
        }
        EXPECT_EQ(Code, K.Code) << K.Filter << ": " << Text;
        if (K.Message) {
            EXPECT_EQ(Text.substr(0, Text.find(" - Native error")), K.Message) << K.Filter;
        }
        EXPECT_EQ(E.Lexer, nullptr) << K.Filter;
        EXPECT_EQ(E.Root == nullptr, Code != 0) << K.Filter;
        if (Code == 0) {
            EXPECT_EQ(T.Found(E), "1000") << K.Filter;
        }
    }
}

// 'A*' is a prefix when the filter compares partially, else the text itself.
TEST(KVRExpressionFilters, FilterPartialTexts) {
    TRowCursor Cursor({{"NAME", dtString, 10}});
    std::vector<std::uint8_t*> Rows;
    for (const char* Name : {"Anna", "Albert", "Bob", "A*", "anna"}) Rows.push_back(Cursor.Row({{"NAME", Str(Name)}}));
    struct TCase {
        bool Partial, CaseInsensitive;
        const char* Found;
    } Cases[] = {{true, false, "11010"}, {false, false, "00010"}, {true, true, "11011"}};
    for (const TCase& K : Cases) {
        TKVRExpression E;
        E.ParseFilter(&Cursor, "NAME = 'A*'", K.CaseInsensitive, K.Partial);
        std::string Found;
        for (std::uint8_t* Row : Rows) Found += Accepts(E, Row) ? '1' : '0';
        EXPECT_EQ(Found, K.Found) << (K.Partial ? "partial" : "whole") << (K.CaseInsensitive ? ", no case" : "");
    }
}

// ---- value texts and defaults ---------------------------------------------------------------------------------

TEST(KVRExpressionFilters, OneValueExpressionsAndExpressionDefaults) {
    struct TCase {
        const char* Text;
        bool Parses;      // TryParse
        bool Expression;  // IsExpressionDefault of the text as a STRING default
    } Cases[] = {
        {"NOW", true, true},
        {"1+1", true, true},
        {"UPPER('a')", true, true},
        {"'abc'", true, true},  // the quotes make it an expression that gives abc
        {"CAST(NULL AS VARCHAR(5))", true, true},
        {"5", true, false},
        {"Smith", true, false},  // a field
        {"UPPER(Name)", true, false},
        {"1 + Name", true, false},
        {"UPPER(TRIM(Name))", true, false},  // its field is not bound: evaluating raises
        {"1/0", true, false},                // evaluating raises
        {"Hello World", false, false},
        {"", false, false},
        {"  ", false, false},
        {"1 x", false, false},
        {"a; b", false, false},
        {"1 +", false, false},
        {"'open", false, false},
        {"(SELECT A FROM T)", false, false},
        {"LASTAUTOINC(T, A)", false, false},
    };
    for (const TCase& K : Cases) {
        TKVRExpression E;
        bool Parses = false;
        EXPECT_EQ(CodeOf([&] { Parses = E.TryParse(K.Text); }), 0) << K.Text;
        EXPECT_EQ(Parses, K.Parses) << K.Text;
        EXPECT_EQ(E.Lexer, nullptr) << K.Text;
        for (TKVRStorageType Type : {stString, stWideString}) {
            TKVRVariant Default(Type);
            Default.SetAsString(K.Text);
            bool Expression = true;
            EXPECT_EQ(CodeOf([&] { Expression = TKVRExpression::IsExpressionDefault(Default); }), 0) << K.Text;
            EXPECT_EQ(Expression, K.Expression) << K.Text << " as " << StorageTypeName(Type);
        }
    }
    // The tree of a text that is more than one value stays.
    TKVRExpression E;
    EXPECT_FALSE(E.TryParse("1 x"));
    EXPECT_EQ(E.DumpTree(), "1");
    // Defaults that are no texts, or NULL, are literals.
    TKVRVariant Number(stInteger), Null(stString);
    Number.SetAsInteger(5);
    EXPECT_FALSE(TKVRExpression::IsExpressionDefault(Number));
    EXPECT_FALSE(TKVRExpression::IsExpressionDefault(Null));
}

// ---- the registered factories ---------------------------------------------------------------------------------

TEST(KVRExpressionFilters, TheEngineRegistersItsFactories) {
    RegisterExpressionEngine();
    IKVRCursorExpressionFactory& Factory = GetCursorExpressionFactory();
    RegisterExpressionEngine();
    EXPECT_EQ(&GetCursorExpressionFactory(), &Factory) << "registering again changes nothing";

    TLocateTable T;
    auto Found = [&](IKVRCursorExpression& E) {
        std::string S;
        for (std::uint8_t* Row : T.Rows) {
            E.SetRecordBuffer(Row, false);
            S += E.GetBooleanValue() ? '1' : '0';
        }
        return S;
    };
    std::unique_ptr<IKVRCursorExpression> F = Factory.ParseFilter(T.Cursor, "NAME = 'b*'", true, true);
    EXPECT_EQ(Found(*F), "0011");
    EXPECT_EQ(&F->GetScanExpression(), static_cast<IKVRScanExpression*>(dynamic_cast<TKVRExpression*>(F.get())));
    F = Factory.PrepareLocate(T.Cursor, "CITY", host::TVarNull{}, false, false);
    EXPECT_EQ(Found(*F), "0100");
    TKVRVariant Two(stInteger);
    Two.SetAsInteger(2);
    F = Factory.PrepareFieldCondition(T.Cursor, "A", Two, eoGreaterOrEqual);
    EXPECT_EQ(Found(*F), "0101");

    // Field defaults: an expression is evaluated anew each time, as a copy; a literal keeps no expression.
    struct TCase {
        const char* Default;
        const char* Value;  // nullptr: a literal
    } Cases[] = {{"1+1", "INTEGER 2"}, {"UPPER('ab')", "STRING AB"}, {"CAST(NULL AS VARCHAR(5))", "NULL"},
                 {"5", nullptr}, {"Smith", nullptr}};
    for (const TCase& K : Cases) {
        TKVRFieldDef Field;
        Field.SetFieldType(dtString, 20);
        Field.DefaultValue.Clear(stString);
        Field.DefaultValue.SetAsString(K.Default);
        Field.UpdateDefaultExpression();
        ASSERT_EQ(Field.DefaultExpression != nullptr, K.Value != nullptr) << K.Default;
        if (!K.Value) continue;
        TKVRVariant V(stLargeInt);
        V.SetAsLargeInt(7);
        Field.DefaultExpression->Evaluate(V);
        EXPECT_EQ(Show(&V), K.Value) << K.Default;
    }
    TKVRFieldDef Now;
    Now.SetFieldType(dtDateTime, 0);
    Now.DefaultValue.Clear(stString);
    Now.DefaultValue.SetAsString("NOW");
    Now.UpdateDefaultExpression();
    ASSERT_NE(Now.DefaultExpression, nullptr);
    TKVRVariant First, Second;
    Now.DefaultExpression->Evaluate(First);
    Now.DefaultExpression->Evaluate(Second);
    EXPECT_EQ(First.GetStorageType(), stDateTime);
    EXPECT_FALSE(First.IsNull());
    EXPECT_NE(First.GetData(), Second.GetData()) << "each value is a copy of its own";
}

}  // namespace
