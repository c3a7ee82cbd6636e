// Expression nodes and their evaluation: the NULL rules as truth tables (comparisons with and without
// NullSemantics, the connectives, IN, BETWEEN, LIKE, IS NULL and the truth tests), fields read from record
// buffers and from relational operators, arithmetic and concatenation, result types, aggregates, sub-queries
// through a fake statement engine, the tree surgery the planner does (AND flattening, push-down, join keys)
// and the operator routines.

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "tests/foundation/KVRTestSupport.h"
#include "tests/sql/ExpressionTestSupport.h"

namespace {

using namespace exprtest;
using TRowValues = std::vector<std::pair<std::string, TVal>>;

// The columns every condition case reads; a column a case does not name is NULL.
const std::vector<TColumn> ConditionColumns = {
    {"I", dtInteger}, {"J", dtInteger}, {"L", dtLargeInt}, {"D", dtDouble},
    {"S", dtString, 10}, {"T", dtString, 10}, {"B", dtLogical}, {"C", dtLogical},
};

// :p is a NULL truth value, :w the wide text 'abc'.
void FillParams(TKVRSQLParams& P) {
    TKVRSQLParam* X = P.AddParam();
    X->Name = "p";
    X->Clear(stLogical);
    X = P.AddParam();
    X->Name = "w";
    Put(*X, Wide(u"abc"));
}

// Parses Text over one row holding Row, binds it to the cursor and reads the root with NULL kept.
struct TRowExpression {
    TRowExpression(const std::string& Text, const TRowValues& Row, TParsed::TKind Kind = TParsed::Condition,
                   bool CaseInsensitive = false)
        : Cursor(ConditionColumns) {
        FillParams(Params);
        Record = Cursor.Row(Row);
        Cursor.CurrentRecord = Record;
        P = std::make_unique<TParsed>(Text, Kind, &Cursor, &Params, CaseInsensitive);
        P->E.BindToCursor(&Cursor, nullptr, nullptr);
        P->E.SetRecordBuffer(Record, false);
    }
    TKVRVariant* Read() { return P->E.GetValue(true); }

    TKVRSQLParams Params;
    TRowCursor Cursor;
    std::uint8_t* Record;
    std::unique_ptr<TParsed> P;
};

char TruthOfText(const std::string& Text, const TRowValues& Row, bool CaseInsensitive = false) {
    TRowExpression X(Text, Row, TParsed::Condition, CaseInsensitive);
    EXPECT_TRUE(X.P->AtEnd()) << Text << " was not parsed to its end";
    return TruthOf(X.Read());
}

// ---- the NULL rules ---------------------------------------------------------------------------------------

// Every comparison operator over every NULL placement, the node built directly so that the flag is the
// only difference. With NullSemantics a NULL operand makes every comparison false (<> too); without it NULL
// is the lowest value and equals NULL. Columns of the expected strings: = <> > < >= <=.
TEST(KVRExprNulls, ComparisonsWithAndWithoutNullSemantics) {
    struct TCase {
        TVal Left, Right;
        const char* NullsFalse;
        const char* NullsLow;
    };
    const TCase Cases[] = {
        {Null(), Int(5), "FFFFFF", "FTFTFT"},
        {Int(5), Null(), "FFFFFF", "FTTFTF"},
        {Null(), Null(), "FFFFFF", "TFFFTT"},
        {Int(3), Int(5), "FTFTFT", "FTFTFT"},
        {Int(5), Int(5), "TFFFTT", "TFFFTT"},
        {Int(5), Int(3), "FTTFTF", "FTTFTF"},
    };
    const TKVRExprOperator Ops[] = {eoEqual, eoNotEqual, eoGreater, eoLess, eoGreaterOrEqual, eoLessOrEqual};
    TRowCursor Cursor(ConditionColumns);
    for (const TCase& K : Cases) {
        std::uint8_t* Row = Cursor.Row({{"I", K.Left}, {"J", K.Right}});
        for (const bool NullSemantics : {true, false}) {
            std::string Got;
            for (const TKVRExprOperator Op : Ops) {
                auto N = std::make_unique<TKVRExprNodeComparison>(Op, false, false,
                                                                  std::make_unique<TKVRExprNodeField>("", "I"),
                                                                  std::make_unique<TKVRExprNodeField>("", "J"));
                N->NullSemantics = NullSemantics;
                auto E = TKVRExpression::CreateFromNode(std::move(N));
                E->BindToCursor(&Cursor, nullptr, nullptr);
                E->SetRecordBuffer(Row, false);
                Got += TruthOf(E->GetValue(true));
            }
            EXPECT_EQ(Got, NullSemantics ? K.NullsFalse : K.NullsLow)
                << "I=" << (K.Left.Null ? "NULL" : std::to_string(K.Left.Int))
                << " J=" << (K.Right.Null ? "NULL" : std::to_string(K.Right.Int)) << " NullSemantics " << NullSemantics;
        }
    }
}

// AND, OR and NOT over TRUE, FALSE and NULL: three-valued logic, where a false AND operand and a true OR
// operand decide whatever the others are. B and C are logical columns; a 9-letter expectation is row-major
// over B = T, F, N and C = T, F, N, a 3-letter one over B alone.
TEST(KVRExprNulls, ConnectivesAndTruthTestsFollowThreeValuedLogic) {
    struct TCase {
        const char* Text;
        const char* Expected;
    };
    const TCase Cases[] = {
        {"B AND C", "TFN" "FFF" "NFN"},
        {"C AND B", "TFN" "FFF" "NFN"},
        {"B OR C", "TTT" "TFN" "TNN"},
        {"C OR B", "TTT" "TFN" "TNN"},
        {"NOT (B AND C)", "FTN" "TTT" "NTN"},
        {"NOT B", "FTN"},
        {"NOT (NOT B)", "TFN"},
        {"B IS TRUE", "TFF"},
        {"B IS NOT TRUE", "FTT"},
        {"B IS FALSE", "FTF"},
        {"B IS NOT FALSE", "TFT"},
        {"NOT (B IS TRUE)", "FTT"},
        {"NOT (B IS NOT FALSE)", "FTF"},
        {"B IS UNKNOWN", "FFT"},
        {"B IS NOT UNKNOWN", "TTF"},
        {"(B AND C) IS UNKNOWN", "FFT" "FFF" "TFT"},
        {"(B OR C) IS NOT TRUE", "FFF" "FTT" "FTT"},
    };
    const TVal Truth[] = {Bool(true), Bool(false), Null(stLogical)};
    for (const TCase& K : Cases) {
        const std::string Expected = K.Expected;
        const int Cs = Expected.size() == 9 ? 3 : 1;
        std::string Got;
        for (int B = 0; B < 3; ++B)
            for (int C = 0; C < Cs; ++C) Got += TruthOfText(K.Text, {{"B", Truth[B]}, {"C", Truth[C]}});
        EXPECT_EQ(Got, Expected) << K.Text;
    }
}

struct TConditionCase {
    const char* Text;
    TRowValues Row;
    char Expected;  // T, F or N (NULL)
    bool CaseInsensitive = false;
};

void ExpectConditions(const std::vector<TConditionCase>& Cases) {
    for (const TConditionCase& K : Cases)
        EXPECT_EQ(TruthOfText(K.Text, K.Row, K.CaseInsensitive), K.Expected)
            << K.Text << (K.CaseInsensitive ? " (case-insensitive)" : "");
}

// The same rules reached from text, where the parser chooses NullSemantics by the operands' kinds: a field
// against a text (or NULL) constant compares with NULL as the lowest value, a field against a number with
// NULL making it false.
TEST(KVRExprNulls, ParsedComparisonsChooseTheirNullHandlingByOperand) {
    ExpectConditions({
        {"I < 5", {}, 'F'},
        {"I <> 5", {}, 'F'},
        {"I >= 5", {{"I", Int(5)}}, 'T'},
        {"I = NULL", {}, 'T'},
        {"I = NULL", {{"I", Int(0)}}, 'F'},
        {"I + 0 = NULL", {}, 'F'},
        {"I + 0 = NULL", {{"I", Int(0)}}, 'F'},
        {"S < 'abc'", {}, 'T'},
        {"S <> 'abc'", {}, 'T'},
        {"S = 'abc'", {}, 'F'},
        {"S > 'abc'", {}, 'F'},
        {"S = ''", {}, 'T'},
        {"S = ''", {{"S", Str("x")}}, 'F'},
        {"S <> ''", {{"S", Str("x")}}, 'T'},
        {"S = :w", {}, 'F'},
        {"S < :w", {}, 'T'},
        {"S = T", {}, 'F'},
        {"'abc' = 'ABC'", {}, 'F'},
        {"'abc' = 'ABC'", {}, 'T', true},
        {"S = 'ABC'", {{"S", Str("abc")}}, 'F'},
        {"S = 'ABC'", {{"S", Str("abc")}}, 'T', true},
        {"S <> 'ABC'", {{"S", Str("abc")}}, 'T'},
        {"S <> 'ABC'", {{"S", Str("abc")}}, 'F', true},
    });
}

// IN and BETWEEN: a NULL value (or bound) gives NULL, a NULL list item never matches, and texts compare
// without regard to case even in a case-sensitive expression.
TEST(KVRExprNulls, InAndBetween) {
    ExpectConditions({
        {"2 IN (1, NULL)", {}, 'F'},
        {"2 NOT IN (1, NULL)", {}, 'T'},
        {"1 IN (NULL, 1)", {}, 'T'},
        {"I IN (1, 2)", {}, 'N'},
        {"I NOT IN (1, 2)", {}, 'N'},
        {"I IN (1, NULL)", {}, 'N'},
        {"I IN (1, 2)", {{"I", Int(2)}}, 'T'},
        {"I IN (J, 3)", {{"I", Int(3)}}, 'T'},
        {"I NOT IN (J, 3)", {{"I", Int(4)}}, 'T'},
        {"'abc' IN ('ABC')", {}, 'T'},
        {"S IN ('x', 'ABC')", {{"S", Str("abc")}}, 'T'},
        {"S NOT IN ('ABC')", {{"S", Str("abc")}}, 'F'},
        {"5 BETWEEN NULL AND 9", {}, 'N'},
        {"5 BETWEEN 1 AND J", {}, 'N'},
        {"I BETWEEN 1 AND 9", {}, 'N'},
        {"I NOT BETWEEN 1 AND 9", {}, 'N'},
        {"5 NOT BETWEEN J AND 1", {}, 'N'},
        {"I BETWEEN 5 AND 9", {{"I", Int(5)}}, 'T'},
        {"I BETWEEN 1 AND 5", {{"I", Int(5)}}, 'T'},
        {"I BETWEEN 6 AND 9", {{"I", Int(5)}}, 'F'},
        {"I NOT BETWEEN 1 AND 4", {{"I", Int(5)}}, 'T'},
        {"'abc' BETWEEN 'ABC' AND 'ABC'", {}, 'T'},
        {"S NOT BETWEEN 'ABC' AND 'ABC'", {{"S", Str("abc")}}, 'F'},
    });
}

// LIKE: a NULL value is matched as the empty text, a NULL pattern gives NULL; the escape character makes
// "%" literal; letter case follows the expression. IS [NOT] NULL is never NULL.
TEST(KVRExprNulls, LikeAndIsNull) {
    ExpectConditions({
        {"S LIKE '%'", {}, 'T'},
        {"S NOT LIKE '%'", {}, 'F'},
        {"S LIKE '_'", {}, 'F'},
        {"S LIKE 'a%'", {}, 'F'},
        {"S NOT LIKE 'a%'", {}, 'T'},
        {"S LIKE NULL", {{"S", Str("x")}}, 'N'},
        {"S NOT LIKE NULL", {{"S", Str("x")}}, 'N'},
        {"S LIKE NULL", {}, 'N'},
        {"S LIKE T", {{"S", Str("x")}}, 'N'},
        {"S LIKE T", {{"T", Str("%")}}, 'T'},
        {"S LIKE 'a!%%' ESCAPE '!'", {{"S", Str("a%bc")}}, 'T'},
        {"S LIKE 'a!%%' ESCAPE '!'", {{"S", Str("abc")}}, 'F'},
        {"S LIKE 'a!_c' ESCAPE '!'", {{"S", Str("abc")}}, 'F'},
        {"S LIKE 'a!_c' ESCAPE '!'", {{"S", Str("a_c")}}, 'T'},
        {"S LIKE 'A_C'", {{"S", Str("abc")}}, 'F'},
        {"S LIKE 'A_C'", {{"S", Str("abc")}}, 'T', true},
        {"S LIKE 'AB%'", {{"S", Str("abc")}}, 'F'},
        {"S LIKE 'AB%'", {{"S", Str("abc")}}, 'T', true},
        {"S NOT LIKE 'ab%'", {{"S", Str("abc")}}, 'F'},
        {"S LIKE '%c'", {{"S", Str("abc")}}, 'T'},
        {"I IS NULL", {}, 'T'},
        {"I IS NOT NULL", {}, 'F'},
        {"I IS NULL", {{"I", Int(0)}}, 'F'},
        {"I + 1 IS NULL", {}, 'T'},
        {"S IS NOT NULL", {{"S", Str("x")}}, 'T'},
        {"NOT (I IS NULL)", {}, 'F'},
    });
}

// A NULL truth value that comes from a parameter behaves as a NULL column does.
TEST(KVRExprNulls, NullParameterAsTruthValue) {
    ExpectConditions({
        {":p AND TRUE", {}, 'N'},
        {":p AND FALSE", {}, 'F'},
        {"FALSE AND :p", {}, 'F'},
        {":p OR TRUE", {}, 'T'},
        {":p OR FALSE", {}, 'N'},
        {"NOT :p", {}, 'N'},
        {":p IS TRUE", {}, 'F'},
        {":p IS NOT TRUE", {}, 'T'},
        {":p IS FALSE", {}, 'F'},
        {":p IS NOT FALSE", {}, 'T'},
        {"NOT (:p IS TRUE)", {}, 'T'},
        {":p IS UNKNOWN", {}, 'T'},
    });
}

// An OR chain parses left-deep; its operands are read in text order and the first true one decides.
TEST(KVRExprNulls, OrChainsDecideByTheirFirstTrueOperand) {
    ExpectConditions({
        {"B OR C OR I = 1", {{"I", Int(1)}}, 'T'},
        {"B OR C OR I = 1", {{"C", Bool(false)}, {"I", Int(2)}}, 'N'},
        {"B OR C OR I = 1", {{"B", Bool(false)}, {"C", Bool(false)}, {"I", Int(2)}}, 'F'},
        {"B AND C AND I = 1", {{"B", Bool(true)}, {"I", Int(2)}}, 'F'},
        {"B AND C AND I = 1", {{"B", Bool(true)}, {"I", Int(1)}}, 'N'},
    });
}

// ---- evaluation -------------------------------------------------------------------------------------------

// A field bound to a cursor reads its value from whichever record buffer it was given last: borrowed from
// the buffer's bytes, NULL (of its own type) when the buffer's NULL bit is set.
TEST(KVRExprEvaluation, FieldsReadTheirRecordBytesAndNullBits) {
    struct TCase {
        TColumn Column;
        TVal First, Second;
    };
    const TCase Cases[] = {
        {{"I", dtInteger}, Int(-7), Int(123456)},
        {{"SM", dtSmallInt}, Small(-2), Small(300)},
        {{"L", dtLargeInt}, Large(std::numeric_limits<std::int64_t>::min()), Large(1)},
        {{"S", dtString, 6}, Str("abcdef"), Str("x")},
        {{"W", dtWideString, 3}, Wide(u"\u00e9t\u00e9"), Wide(u"z")},
        {{"D", dtDouble}, Dbl(-0.25), Dbl(1e300)},
        {{"DT", dtDate}, Date(738000), Date(1)},
        {{"B", dtLogical}, Bool(true), Bool(false)},
    };
    std::vector<TColumn> Columns;
    for (const TCase& K : Cases) Columns.push_back(K.Column);
    TRowCursor Cursor(Columns);
    std::uint8_t* Rows[3] = {Cursor.NewRow(), Cursor.NewRow(), Cursor.NewRow()};
    for (const TCase& K : Cases) {
        Cursor.Set(K.Column.Name, K.First, Rows[0]);
        Cursor.Set(K.Column.Name, K.Second, Rows[2]);
    }
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Column.Name);
        TParsed P(K.Column.Name, TParsed::Value, &Cursor);
        P.E.BindToCursor(&Cursor, nullptr, nullptr);
        const std::int32_t Offset = Cursor.FieldDefs.GetFieldDef(Cursor.No(K.Column.Name)).MemoryOffset;
        for (int R : {0, 1, 2, 0}) {
            P.E.SetRecordBuffer(Rows[R], false);
            TKVRVariant Expected;
            Put(Expected, R == 0 ? K.First : R == 2 ? K.Second : Null(K.First.Type));
            const TKVRVariant* V = P.E.GetValue(true);
            ASSERT_NE(V, nullptr);
            EXPECT_EQ(Show(V), Show(&Expected)) << "row " << R;
            EXPECT_EQ(V->GetStorageType(), K.First.Type) << "row " << R;
            if (R == 1) continue;
            EXPECT_TRUE(V->IsBorrowed()) << "row " << R;
            EXPECT_EQ(V->GetData(), Rows[R] + Offset) << "row " << R;
        }
    }
}

// An outer reference reads the outer row's buffer; SetRecordBuffer hands a buffer only to the fields of
// its side.
TEST(KVRExprEvaluation, OuterReferencesTakeOnlyTheOuterBuffer) {
    TRowCursor Inner({{"I", dtInteger}});
    TRowCursor Outer({{"X", dtString, 4}, {"J", dtInteger}});
    std::uint8_t* InnerRows[2] = {Inner.Row({{"I", Int(1)}}), Inner.Row({{"I", Int(2)}})};
    std::uint8_t* OuterRows[2] = {Outer.Row({{"J", Int(1)}}), Outer.Row({{"J", Int(2)}})};
    TParsed P("I = J", TParsed::Condition);
    auto& J = static_cast<TKVRExprNodeField&>(*P.E.Root->Children[1]);
    J.OuterReference = 1;
    P.E.BindToCursor(&Inner, nullptr, &Outer);
    EXPECT_EQ(J.Cursor, &Outer);
    auto Read = [&](int In, int Out) {
        P.E.SetRecordBuffer(InnerRows[In], false);
        P.E.SetRecordBuffer(OuterRows[Out], true);
        return TruthOf(P.E.GetValue(true));
    };
    EXPECT_EQ(Read(0, 0), 'T');
    EXPECT_EQ(Read(0, 1), 'F');
    EXPECT_EQ(Read(1, 1), 'T');
    // An inner buffer never reaches the outer field, nor an outer one the inner field.
    P.E.SetRecordBuffer(InnerRows[0], false);
    EXPECT_EQ(Show(&J.Evaluate()), "INTEGER 2");
    P.E.SetRecordBuffer(OuterRows[0], true);
    EXPECT_EQ(Show(&P.E.Root->Children[0]->Evaluate()), "INTEGER 1");
    EXPECT_EQ(TruthOf(P.E.GetValue(true)), 'T');
}

// A narrow text column compared with a wide text constant: preparing the comparison makes the constant
// narrow once, whether the fields were bound while parsing or afterwards. Other pairs keep their types.
TEST(KVRExprEvaluation, PrepareNarrowsAWideConstantAgainstANarrowField) {
    struct TCase {
        const char* Text;
        TKVRStorageType ConstantType;
    };
    const TCase Cases[] = {
        {"S = :w", stString},
        {":w = S", stString},
        {"W = :w", stWideString},
        {"S = 'abc'", stString},
        {"I + 0 = :w", stWideString},
    };
    TRowCursor Cursor({{"I", dtInteger}, {"S", dtString, 5}, {"W", dtWideString, 5}});
    std::uint8_t* Row = Cursor.Row({{"S", Str("abc")}, {"W", Wide(u"abc")}, {"I", Int(1)}});
    Cursor.CurrentRecord = Row;
    TKVRSQLParams Params;
    FillParams(Params);
    for (const TCase& K : Cases) {
        for (const bool BindWhileParsing : {true, false}) {
            SCOPED_TRACE(std::string(K.Text) + (BindWhileParsing ? " bound while parsing" : " bound afterwards"));
            TParsed P(K.Text, TParsed::Condition, BindWhileParsing ? &Cursor : nullptr, &Params);
            P.E.BindToCursor(&Cursor, nullptr, nullptr);
            const bool ConstantFirst = K.Text[0] == ':';
            const TKVRExprNode& Constant = *P.E.Root->Children[ConstantFirst ? 0 : 1];
            EXPECT_EQ(Constant.Value.GetStorageType(), K.ConstantType);
            if (K.Text[0] != 'I') {
                EXPECT_EQ(TruthOf(P.E.GetValue(true)), 'T');
            }
        }
    }
}

// Errors of binding and evaluation, each with its native code.
TEST(KVRExprEvaluation, BindingAndEvaluationErrors) {
    TRowCursor Cursor({{"I", dtInteger}, {"S", dtString, 4}});
    Cursor.Set("I", Int(1));
    struct TCase {
        const char* Name;
        std::function<void()> Op;
        std::int32_t Code;
    };
    const TCase Cases[] = {
        {"bind to no cursor", [] { TParsed("I = 1", TParsed::Condition).E.BindToCursor(nullptr, nullptr, nullptr); },
         errBindWithoutCursor},
        {"unknown field when bound",
         [&] { TParsed("Z = 1", TParsed::Condition).E.BindToCursor(&Cursor, nullptr, nullptr); },
         errExprCursorFieldNotFound},
        {"unknown field while parsing", [&] { TParsed("Z = 1", TParsed::Condition, &Cursor); },
         errExprCursorFieldNotFound},
        {"field without buffer or operator", [] { TParsed("I = 1", TParsed::Condition).E.GetValue(true); },
         errFieldWithoutSource},
        {"type of an unbound field", [] { TParsed("I", TParsed::Value).E.GetDataType(); }, errFieldTypeUnknown},
        {"truth value without a tree", [] { TKVRExpression().GetBooleanValue(); }, errExprNoTree},
        {"field name of no field", [] {
             std::string T, F;
             TParsed("I + 1", TParsed::Value).E.GetFieldName(T, F);
         }, errExprNotAField},
        {"LIKE over numbers", [&] {
             TParsed P("I LIKE 1", TParsed::Condition, &Cursor);
             P.E.BindToCursor(&Cursor, nullptr, nullptr);
             P.E.GetValue(true);
         }, errLikeNotString},
        {"division by zero", [] { TParsed("1 / 0", TParsed::Value).E.GetValue(true); }, errDivisionError},
    };
    for (const TCase& K : Cases) EXPECT_EQ(CodeOf(K.Op), K.Code) << K.Name;
    EXPECT_EQ(TKVRExpression().GetValue(true), nullptr);
    std::string T, F;
    TParsed P("x.I", TParsed::Value);
    P.E.GetFieldName(T, F);
    EXPECT_EQ(T + "|" + F, "x|I");
}

struct TValueCase {
    const char* Text;
    TRowValues Row;
    std::string Expected;  // Show() of the result; empty when Code is raised
    std::int32_t Code = 0;
};

void ExpectValues(const std::vector<TValueCase>& Cases) {
    for (const TValueCase& K : Cases) {
        std::string Got;
        const std::int32_t Code = CodeOf([&] {
            TRowExpression X(K.Text, K.Row, TParsed::Value);
            EXPECT_TRUE(X.P->AtEnd()) << K.Text << " was not parsed to its end";
            Got = Show(X.Read());
        });
        EXPECT_EQ(Code, K.Code) << K.Text;
        if (K.Code == 0) {
            EXPECT_EQ(Got, K.Expected) << K.Text;
        }
    }
}

// Arithmetic: integers wrap, a NULL number makes the result NULL while a NULL text added to a text acts as
// the empty text; concatenation takes NULL as the empty text and begins with its first operand as text.
TEST(KVRExprEvaluation, ArithmeticAndConcatenation) {
    const std::int64_t LargeMax = std::numeric_limits<std::int64_t>::max();
    ExpectValues({
        {"2147483646 + 1 + 1", {}, "INTEGER -2147483648"},
        {"I * 2", {{"I", Int(1073741824)}}, "INTEGER -2147483648"},
        {"I + 1", {{"I", Int(2147483647)}}, "INTEGER -2147483648"},
        {"L + 1", {{"L", Large(LargeMax)}}, "LARGEINT -9223372036854775808"},
        {"7 / 2", {}, "INTEGER 3"},
        {"-7 / 2", {}, "INTEGER -3"},
        {"I - J", {{"I", Int(5)}, {"J", Int(7)}}, "INTEGER -2"},
        {"I - J - 1", {{"I", Int(5)}, {"J", Int(7)}}, "INTEGER -3"},
        {"I + J", {{"I", Int(5)}}, "NULL"},
        {"J + I", {{"I", Int(5)}}, "NULL"},
        {"I * J", {{"I", Int(5)}}, "NULL"},
        {"I / J", {{"I", Int(5)}}, "NULL"},
        {"-J", {}, "NULL"},
        {"I / J", {{"I", Int(5)}, {"J", Int(0)}}, "", errDivisionError},
        {"D * 2", {{"D", Dbl(1.25)}}, "FLOAT 2.5"},
        {"I + D", {{"I", Int(1)}, {"D", Dbl(0.5)}}, "FLOAT 1.5"},
        {"S + T", {{"S", Str("ab")}, {"T", Str("cd")}}, "STRING abcd"},
        {"S + T", {{"S", Str("ab")}}, "STRING ab"},
        {"T + S", {{"S", Str("ab")}}, "STRING ab"},
        {"S || T", {{"S", Str("ab")}, {"T", Str("cd")}}, "STRING abcd"},
        {"S || T", {{"S", Str("ab")}}, "STRING ab"},
        {"S || T", {{"T", Str("cd")}}, "STRING cd"},
        {"S || T", {}, "NULL"},
        {"'x' || S || 'y'", {}, "STRING xy"},
        {"I || S", {{"I", Int(5)}, {"S", Str("ab")}}, "STRING 5ab"},
        {"S || :w", {{"S", Str("ab")}}, "WIDESTRING ababc"},
    });
}

// A concatenation is text whatever its operands: NULL operands before a number or a truth value are empty
// texts, not a reason to give the number itself.
TEST(KVRExprEvaluation, ConcatenationAfterNullOperandsIsText) {
    ExpectValues({
        {"S || I", {{"I", Int(5)}}, "STRING 5"},
        {"S || T || I", {{"I", Int(5)}}, "STRING 5"},
        {"S || D", {{"D", Dbl(1.5)}}, "STRING 1.5"},
        {"S || I || T", {{"I", Int(5)}, {"T", Str("x")}}, "STRING 5x"},
    });
}

// The value rules of +: a text plus a number is the concatenated text, while a NULL text plus a number takes
// the number as it is (its type and value); stored into the text column the expression reports, both read
// as the same text.
TEST(KVRExprEvaluation, NullTextPlusNumberTakesTheNumber) {
    ExpectValues({
        {"T + I", {{"T", Str("x")}, {"I", Int(5)}}, "STRING x5"},
        {"S + I", {{"I", Int(5)}}, "INTEGER 5"},
    });
    TRowExpression X("S + I", {{"I", Int(5)}}, TParsed::Value);
    EXPECT_EQ(X.P->E.GetDataType(), dtString);
    EXPECT_EQ(X.Read()->GetAsString(), "5");
}

// The type and memory size an expression reports: operands meet in their common type, a text + or || adds
// its operands' sizes, a comparison is a truth value; operands without a common type raise 30283.
TEST(KVRExprEvaluation, TypesAndSizes) {
    struct TCase {
        const char* Text;
        TKVRDataType Type;
        std::int32_t Size;
        std::int32_t Code = 0;
    };
    const TCase Cases[] = {
        {"I + 1", dtInteger, 0},
        {"I + D", dtDouble, 0},
        {"I + L", dtLargeInt, 0},
        {"S || T", dtString, 22},
        {"S + T", dtString, 22},
        {"S || 'abc'", dtString, 14},
        {"'ab'", dtString, 2},
        {":w", dtWideString, 6},
        {"S", dtString, 11},
        {"MIN(S)", dtString, 11},
        {"MAX(I)", dtInteger, 4},
        {"COUNT(S)", dtInteger, 0},
        {"DT + B", dtUnknown, 0, errExprTypeUnknown},
    };
    TRowCursor Cursor({{"I", dtInteger}, {"L", dtLargeInt}, {"D", dtDouble}, {"S", dtString, 10},
                       {"T", dtString, 10}, {"B", dtLogical}, {"DT", dtDate}});
    TKVRSQLParams Params;
    FillParams(Params);
    for (const TCase& K : Cases) {
        TParsed P(K.Text, TParsed::Value, &Cursor, &Params);
        ASSERT_TRUE(P.AtEnd()) << K.Text;
        TKVRDataType Type = dtUnknown;
        EXPECT_EQ(CodeOf([&] { Type = P.E.GetDataType(); }), K.Code) << K.Text;
        if (K.Code != 0) continue;
        EXPECT_EQ(static_cast<int>(Type), static_cast<int>(K.Type)) << K.Text;
        EXPECT_EQ(P.E.GetDataSize(), K.Size) << K.Text;
    }
    TParsed Condition("I = 1 AND S = 'a'", TParsed::Condition, &Cursor);
    EXPECT_EQ(static_cast<int>(Condition.E.GetDataType()), static_cast<int>(dtLogical));
    EXPECT_EQ(Condition.E.GetDataSize(), 0);
}

// ---- reading a result -------------------------------------------------------------------------------------

// Reading a NULL root as a truth value answers with a false of the expression's own and leaves the tree as it
// was: a later read with NULL kept still sees the root's typed NULL.
TEST(KVRExprResults, ReadingWithoutNullChangesNothing) {
    auto N = std::make_unique<TKVRExprNodeConst>();
    N->Value.Clear(stString);
    auto E = TKVRExpression::CreateFromNode(std::move(N));
    const TKVRVariant& RootValue = E->Root->Value;
    for (int Round = 0; Round < 2; ++Round) {
        TKVRVariant* AsTruth = E->GetValue(false);
        ASSERT_NE(AsTruth, nullptr);
        EXPECT_NE(AsTruth, &RootValue);
        EXPECT_EQ(TruthOf(AsTruth), 'F');
        EXPECT_FALSE(E->GetBooleanValue());
        TKVRVariant* Kept = E->GetValue(true);
        EXPECT_EQ(Kept, &RootValue);
        EXPECT_TRUE(Kept->IsNull());
        EXPECT_EQ(Kept->GetStorageType(), stString);
        EXPECT_EQ(Show(Kept), "NULL");
    }
    // A value that is not NULL is the root's own in both reads.
    TParsed P("'x'", TParsed::Value);
    EXPECT_EQ(P.E.GetValue(false), &P.E.Root->Value);
    EXPECT_EQ(Show(P.E.GetValue(false)), "STRING x");
}

// ---- aggregates -------------------------------------------------------------------------------------------

const std::vector<TColumn> AggregateColumns = {
    {"I", dtInteger}, {"SM", dtSmallInt}, {"L", dtLargeInt}, {"D", dtDouble}, {"S", dtString, 8},
};

// An aggregate expression bound to a cursor, fed one value of Column per row.
struct TAggregate {
    TAggregate(const std::string& Text, std::string AColumn) : Cursor(AggregateColumns), Column(std::move(AColumn)) {
        P = std::make_unique<TParsed>(Text, TParsed::Value, &Cursor);
        P->E.BindToCursor(&Cursor, nullptr, nullptr);
        P->E.ResetAggregates();
    }
    void Add(const TVal& X) {
        P->E.SetRecordBuffer(Cursor.Row({{Column, X}}), false);
        P->E.Accumulate();
    }
    std::string Result() { return Show(P->E.GetValue(true)); }

    TRowCursor Cursor;
    std::string Column;
    std::unique_ptr<TParsed> P;
};

TEST(KVRExprAggregates, ResultsAndTypes) {
    const std::int64_t LargeMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t LargeMin = std::numeric_limits<std::int64_t>::min();
    const std::int32_t IntMax = std::numeric_limits<std::int32_t>::max();
    const std::int32_t IntMin = std::numeric_limits<std::int32_t>::min();
    struct TCase {
        const char* Text;
        const char* Column;
        std::vector<TVal> Values;
        std::string Expected;  // empty when Code is raised
        TKVRDataType Type;
        std::int32_t Code = 0;
    };
    const TCase Cases[] = {
        {"MIN(I)", "I", {Null(), Int(5), Int(3)}, "INTEGER 3", dtInteger},
        {"MIN(I)", "I", {Int(5), Null(), Int(3), Null()}, "INTEGER 3", dtInteger},
        {"MIN(I)", "I", {Null(), Null()}, "NULL", dtInteger},
        {"MAX(I)", "I", {Int(3), Null(), Int(7), Int(5)}, "INTEGER 7", dtInteger},
        {"MAX(I)", "I", {}, "NULL", dtInteger},
        {"MIN(S)", "S", {Str("b"), Str("a"), Str("c")}, "STRING a", dtString},
        {"MAX(S)", "S", {Str("b"), Str("c"), Str("a")}, "STRING c", dtString},
        // Texts equal but for case are equal to MIN and MAX: the first one met stays, in either order.
        {"MIN(S)", "S", {Str("abc"), Str("ABC")}, "STRING abc", dtString},
        {"MIN(S)", "S", {Str("ABC"), Str("abc")}, "STRING ABC", dtString},
        {"MAX(S)", "S", {Str("abc"), Str("ABC")}, "STRING abc", dtString},
        {"MAX(S)", "S", {Str("ABC"), Str("abc")}, "STRING ABC", dtString},
        {"MAX(D)", "D", {Dbl(-1), Dbl(2.5)}, "FLOAT 2.5", dtDouble},
        {"COUNT(I)", "I", {Null(), Int(1)}, "INTEGER 1", dtInteger},
        {"COUNT(*)", "I", {Null(), Int(1)}, "INTEGER 2", dtInteger},
        {"COUNT(I)", "I", {}, "INTEGER 0", dtInteger},
        {"SUM(I)", "I", {}, "NULL", dtLargeInt},
        {"SUM(I)", "I", {Null(), Int(2), Int(3)}, "LARGEINT 5", dtLargeInt},
        {"SUM(SM)", "SM", {Small(30000), Null(stSmallInt), Small(30000)}, "LARGEINT 60000", dtLargeInt},
        {"SUM(I)", "I", {Int(IntMax), Int(IntMax), Int(2)}, "LARGEINT 4294967296", dtLargeInt},
        {"SUM(I)", "I", {Int(IntMin), Int(-1)}, "LARGEINT -2147483649", dtLargeInt},
        {"SUM(L)", "L", {Large(LargeMax), Large(-1), Large(1)}, "LARGEINT 9223372036854775807", dtLargeInt},
        {"SUM(L)", "L", {Large(LargeMax), Large(1)}, "", dtLargeInt, errAggregateOverflow},
        {"SUM(L)", "L", {Large(LargeMin), Large(-1)}, "", dtLargeInt, errAggregateOverflow},
        {"SUM(D)", "D", {Dbl(1.5), Dbl(2.25)}, "FLOAT 3.75", dtDouble},
        {"AVG(I)", "I", {Int(1), Int(2)}, "FLOAT 1.5", dtDouble},
        {"AVG(I)", "I", {Int(1), Null(), Int(2)}, "FLOAT 1.5", dtDouble},
        {"AVG(I)", "I", {Null()}, "NULL", dtDouble},
        {"AVG(L)", "L", {Large(LargeMax), Large(LargeMax)}, "FLOAT 9.22337203685478E18", dtDouble},
        {"SUM(S)", "S", {Null(stString)}, "NULL", dtLargeInt},
        {"SUM(S)", "S", {Str("a")}, "", dtLargeInt, errSumNotNumeric},
        {"AVG(S)", "S", {Str("a")}, "", dtDouble, errAvgNotNumeric},
        {"COUNT(DISTINCT I)", "I", {Int(1), Int(1), Int(2), Null()}, "INTEGER 2", dtInteger},
        {"COUNT(I)", "I", {Int(1), Int(1), Int(2), Null()}, "INTEGER 3", dtInteger},
        {"SUM(DISTINCT I)", "I", {Int(1), Int(1), Int(2)}, "LARGEINT 3", dtLargeInt},
        {"AVG(DISTINCT I)", "I", {Int(1), Int(1), Int(4)}, "FLOAT 2.5", dtDouble},
        {"SUM(DISTINCT D)", "D", {Dbl(0.5), Dbl(0.5), Dbl(1)}, "FLOAT 1.5", dtDouble},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Text);
        TAggregate A(K.Text, K.Column);
        EXPECT_EQ(static_cast<int>(A.P->E.GetDataType()), static_cast<int>(K.Type));
        EXPECT_TRUE(A.P->E.IsAggregated());
        std::int32_t Code = 0;
        for (const TVal& X : K.Values)
            if (Code == 0) Code = CodeOf([&] { A.Add(X); });
        EXPECT_EQ(Code, K.Code);
        if (K.Code != 0) continue;
        // Reading the result twice gives it twice (AVG divides afresh each time).
        EXPECT_EQ(A.Result(), K.Expected);
        EXPECT_EQ(A.Result(), K.Expected);
    }
}

// ResetAggregates starts a new group: counters, results and the values a DISTINCT aggregate has seen. A
// failed row leaves the group's total as it was.
TEST(KVRExprAggregates, ResetStartsANewGroup) {
    for (const char* Text : {"COUNT(DISTINCT I)", "SUM(DISTINCT I)", "AVG(DISTINCT I)", "MIN(I)", "COUNT(*)"}) {
        SCOPED_TRACE(Text);
        TAggregate A(Text, "I");
        for (int K : {4, 4, 2}) A.Add(Int(K));
        A.P->E.ResetAggregates();
        EXPECT_EQ(A.Result(), std::string(Text) == "COUNT(DISTINCT I)" || std::string(Text) == "COUNT(*)"
                                  ? "INTEGER 0"
                                  : "NULL");
        A.Add(Int(4));
        const std::string Expected = std::string(Text) == "AVG(DISTINCT I)"   ? "FLOAT 4"
                                     : std::string(Text) == "SUM(DISTINCT I)" ? "LARGEINT 4"
                                     : std::string(Text) == "MIN(I)"          ? "INTEGER 4"
                                                                               : "INTEGER 1";
        EXPECT_EQ(A.Result(), Expected);
    }
    TAggregate Sum("SUM(L)", "L");
    Sum.Add(Large(std::numeric_limits<std::int64_t>::max()));
    EXPECT_EQ(CodeOf([&] { Sum.Add(Large(1)); }), errAggregateOverflow);
    Sum.Add(Large(-7));
    EXPECT_EQ(Sum.Result(), "LARGEINT 9223372036854775800");
}

TEST(KVRExprAggregates, CountAllTakesAGivenCount) {
    TAggregate A("COUNT(*)", "I");
    EXPECT_TRUE(A.P->E.IsCountAll());
    A.Add(Int(1));
    A.P->E.SetAggregateCount(7);
    EXPECT_EQ(A.Result(), "INTEGER 7");
    TAggregate Sum("COUNT(*) + 1", "I");
    EXPECT_TRUE(Sum.P->E.IsAggregated());
    EXPECT_FALSE(Sum.P->E.IsCountAll());
    TParsed Plain("I + 1", TParsed::Value);
    EXPECT_FALSE(Plain.E.IsAggregated());
}

// ---- sub-queries ------------------------------------------------------------------------------------------

class KVRExprSubqueries : public ::testing::Test {
protected:
    void SetUp() override {
        Engine.Define("SELECT a FROM empty");
        Engine.Define("SELECT a FROM one").Rows = {{Int(1)}};
        Engine.Define("SELECT a FROM two").Rows = {{Int(1)}, {Int(3)}};
        Engine.Define("SELECT a FROM two WHERE ( a > 0 )").Rows = {{Int(1)}, {Int(3)}};
        Engine.Define("SELECT a FROM nulls").Rows = {{Int(1)}, {Null()}};
        TFakeTable& Pair = Engine.Define("SELECT a , b FROM pair");
        Pair.Columns = 2;
        Pair.Rows = {{Int(1), Str("x")}, {Int(2), Str("y")}};
        TFakeTable& Upper = Engine.Define("SELECT s FROM upper");
        Upper.Rows = {{Str("ABC")}};
        Upper.FirstType = dtString;
        Upper.FirstSize = 4;
        // Correlated: one row holding the outer row's J.
        Engine.Define("SELECT a FROM corr").RowsFor = [](TKVRCursor* Outer, TKVRAO*) {
            TKVRVariant J;
            Outer->GetFieldValue(J, Outer->FieldDefs.IndexOfName("J"), true);
            return TRows{{J.IsNull() ? Null() : Int(J.GetAsInteger())}};
        };
        FPrevious = GetStatementEngine();
        RegisterStatementEngine(&Engine);
    }
    void TearDown() override { RegisterStatementEngine(FPrevious); }
    IKVRStatementEngine* FPrevious = nullptr;

    TFakeTable& Table(const std::string& Text) { return Engine.Tables.at(Text); }

    TFakeStatementEngine Engine;
};

// A sub-query compared as a single value must give exactly one row of one column; used as a value primary it
// gives its first row's value, NULL without rows.
TEST_F(KVRExprSubqueries, ScalarSubqueries) {
    struct TCase {
        const char* Text;
        char Expected;
        std::int32_t Code = 0;
    };
    const TCase Cases[] = {
        {"(SELECT a FROM two) = 1", '-', errSubqueryManyRows},
        {"(SELECT a FROM empty) = 1", '-', errSubqueryNoRows},
        {"(SELECT a , b FROM pair) = 1", '-', errSubqueryFieldCount},
        {"(SELECT a FROM one) = 1", 'T'},
        {"1 = (SELECT a FROM one)", 'T'},
        {"(SELECT a FROM one) > 1", 'F'},
        {"0 + (SELECT a FROM two) = 1", 'T'},
        {"0 + (SELECT a FROM empty) IS NULL", 'T'},
        {"0 + (SELECT a , b FROM pair) = 1", '-', errSubqueryFieldCount},
    };
    for (const TCase& K : Cases) {
        char Got = '-';
        EXPECT_EQ(CodeOf([&] { Got = TruthOfText(K.Text, {}); }), K.Code) << K.Text;
        EXPECT_EQ(Got, K.Expected) << K.Text;
    }
    TRowExpression First("(SELECT a FROM two)", {}, TParsed::Value);
    EXPECT_EQ(Show(First.Read()), "INTEGER 1");
    TRowExpression None("(SELECT a FROM empty)", {}, TParsed::Value);
    EXPECT_EQ(Show(None.Read()), "NULL");
    TRowExpression Text("(SELECT s FROM upper)", {}, TParsed::Value);
    EXPECT_EQ(Text.P->E.GetDataType(), dtString);
    EXPECT_EQ(Text.P->E.GetDataSize(), 4);
}

// Used as a value in a comparison, a parenthesised sub-query followed by an operator takes part in the
// arithmetic and gives its first row, as it does when it comes second.
TEST_F(KVRExprSubqueries, SubqueryOpeningAnArithmeticOperand) {
    TRowExpression X("(SELECT a FROM two) + 0 = 1", {});
    EXPECT_TRUE(X.P->AtEnd());
    EXPECT_EQ(TruthOf(X.Read()), 'T');
    TRowExpression Empty("(SELECT a FROM empty) + 0 IS NULL", {});
    EXPECT_TRUE(Empty.P->AtEnd());
    EXPECT_EQ(TruthOf(Empty.Read()), 'T');
}

// ALL and ANY: an empty sub-query makes ALL true and ANY false; otherwise the comparison must hold for
// every row (ALL) or some row (ANY, SOME). EXISTS asks for a row.
TEST_F(KVRExprSubqueries, QuantifiedComparisonsAndExists) {
    ExpectConditions({
        {"I > ALL (SELECT a FROM empty)", {{"I", Int(2)}}, 'T'},
        {"I > ANY (SELECT a FROM empty)", {{"I", Int(2)}}, 'F'},
        {"I > ALL (SELECT a FROM two)", {{"I", Int(2)}}, 'F'},
        {"I > ALL (SELECT a FROM two)", {{"I", Int(5)}}, 'T'},
        {"I > ANY (SELECT a FROM two)", {{"I", Int(2)}}, 'T'},
        {"I > ANY (SELECT a FROM two)", {{"I", Int(1)}}, 'F'},
        {"I >= ALL (SELECT a FROM two)", {{"I", Int(3)}}, 'T'},
        {"I >= ALL (SELECT a FROM two)", {{"I", Int(2)}}, 'F'},
        {"I <= ALL (SELECT a FROM two)", {{"I", Int(1)}}, 'T'},
        {"I <= ALL (SELECT a FROM two)", {{"I", Int(2)}}, 'F'},
        {"I < ANY (SELECT a FROM two)", {{"I", Int(2)}}, 'T'},
        {"I < ANY (SELECT a FROM two)", {{"I", Int(3)}}, 'F'},
        {"I = SOME (SELECT a FROM two)", {{"I", Int(3)}}, 'T'},
        {"I = ANY (SELECT a FROM two)", {{"I", Int(2)}}, 'F'},
        {"I <> ALL (SELECT a FROM two)", {{"I", Int(2)}}, 'T'},
        {"I <> ALL (SELECT a FROM two)", {{"I", Int(3)}}, 'F'},
        {"I = ALL (SELECT a FROM one)", {{"I", Int(1)}}, 'T'},
        {"EXISTS (SELECT a FROM empty)", {}, 'F'},
        {"EXISTS (SELECT a FROM two)", {}, 'T'},
        {"NOT EXISTS (SELECT a FROM empty)", {}, 'T'},
        {"EXISTS ((SELECT a FROM one)) AND I = 1", {{"I", Int(1)}}, 'T'},
    });
}

// IN over a sub-query follows the list's rules: a NULL probe gives NULL (whatever the rows), a NULL row never
// matches, and texts compare without regard to case.
TEST_F(KVRExprSubqueries, InFollowsTheListRules) {
    ExpectConditions({
        {"I IN (SELECT a FROM nulls)", {}, 'N'},
        {"I NOT IN (SELECT a FROM nulls)", {}, 'N'},
        {"I IN (SELECT a FROM empty)", {}, 'N'},
        {"I IN (SELECT a FROM nulls)", {{"I", Int(1)}}, 'T'},
        {"I IN (SELECT a FROM nulls)", {{"I", Int(2)}}, 'F'},
        {"I NOT IN (SELECT a FROM nulls)", {{"I", Int(2)}}, 'T'},
        {"I IN (SELECT a FROM two) AND I = 3", {{"I", Int(3)}}, 'T'},
        {"I IN (SELECT a FROM two WHERE (a > 0)) AND I = 3", {{"I", Int(3)}}, 'T'},
        {"I IN (SELECT a FROM two) AND EXISTS (SELECT a FROM empty)", {{"I", Int(3)}}, 'F'},
        {"S IN (SELECT s FROM upper)", {{"S", Str("abc")}}, 'T'},
        {"S IN ('ABC')", {{"S", Str("abc")}}, 'T'},
        {"S = 'ABC'", {{"S", Str("abc")}}, 'F'},
    });
    EXPECT_EQ(Table("SELECT s FROM upper").LastIgnoreCase, 1);
}

// An uncorrelated sub-query runs once and answers every later probe, changing or repeated, from its open
// result; a correlated one is parsed and run again for every row and freed after each.
TEST_F(KVRExprSubqueries, UncorrelatedRunsOnceCorrelatedEveryRow) {
    TRowCursor Cursor(ConditionColumns);
    TParsed Plain("I IN (SELECT a FROM two)", TParsed::Condition, &Cursor);
    Plain.E.BindToCursor(&Cursor, nullptr, nullptr);
    EXPECT_EQ(Plain.E.DumpTree(), "(IN I (SELECT@3))");
    struct TProbe {
        TVal I;
        char Expected;
    };
    const TProbe Probes[] = {{Int(1), 'T'}, {Int(2), 'F'}, {Int(1), 'T'}, {Int(3), 'T'},
                             {Int(3), 'T'}, {Int(2), 'F'}, {Null(), 'N'}, {Int(1), 'T'}};
    int ParsesAfterFirst = -1;
    for (const TProbe& K : Probes) {
        Plain.E.SetRecordBuffer(Cursor.Row({{"I", K.I}}), false);
        EXPECT_EQ(TruthOf(Plain.E.GetValue(true)), K.Expected);
        if (ParsesAfterFirst < 0) ParsesAfterFirst = Table("SELECT a FROM two").Parses;
    }
    EXPECT_EQ(Table("SELECT a FROM two").Executes, 1);
    EXPECT_EQ(Table("SELECT a FROM two").Parses, ParsesAfterFirst);
    // A probe equal to the one before is answered without searching the rows again.
    EXPECT_LE(Table("SELECT a FROM two").Locates, 6);

    TParsed Corr("I IN (SELECT a FROM corr)", TParsed::Condition, &Cursor);
    Corr.E.BindToCursor(&Cursor, nullptr, nullptr);
    EXPECT_EQ(Corr.E.DumpTree(), "(IN I (SELECT@3 correlated))");
    const int ParsesBefore = Table("SELECT a FROM corr").Parses;
    const std::pair<TRowValues, char> Rows[] = {
        {{{"I", Int(1)}, {"J", Int(1)}}, 'T'},
        {{{"I", Int(1)}, {"J", Int(2)}}, 'F'},
        {{{"I", Int(2)}, {"J", Int(2)}}, 'T'},
        {{{"I", Int(2)}}, 'F'},
        {{{"I", Int(2)}, {"J", Int(2)}}, 'T'},
    };
    for (const auto& [Row, Expected] : Rows) {
        Corr.E.SetRecordBuffer(Cursor.Row(Row), false);
        EXPECT_EQ(TruthOf(Corr.E.GetValue(true)), Expected);
        EXPECT_EQ(Engine.LiveStatements, 1) << "only the uncorrelated statement stays open";
    }
    EXPECT_EQ(Table("SELECT a FROM corr").Executes, 5);
    EXPECT_EQ(Table("SELECT a FROM corr").Parses, ParsesBefore + 5);
    // Parsing a sub-select again puts the lexer back where the statement's parser left it.
    EXPECT_TRUE(Plain.AtEnd());
    EXPECT_TRUE(Corr.AtEnd());
}

// A row sub-query gives its first row, column by column; NULLs without rows; nothing beyond the columns.
TEST_F(KVRExprSubqueries, RowSubqueries) {
    TParsed P("(SELECT a , b FROM pair)", TParsed::Subquery);
    ASSERT_TRUE(P.AtEnd());
    P.E.FetchRow();
    EXPECT_EQ(Show(P.E.GetRowValue(0)), "INTEGER 1");
    EXPECT_EQ(Show(P.E.GetRowValue(1)), "STRING x");
    EXPECT_EQ(P.E.GetRowValue(2), nullptr);
    EXPECT_EQ(P.E.GetRowValue(-1), nullptr);
    TParsed Empty("(SELECT a FROM empty)", TParsed::Subquery);
    Empty.E.FetchRow();
    EXPECT_EQ(Show(Empty.E.GetRowValue(0)), "NULL");
    EXPECT_EQ(Empty.E.GetRowValue(1), nullptr);
}

// Without a statement engine a sub-query can be neither parsed nor run.
TEST_F(KVRExprSubqueries, WithoutAStatementEngine) {
    TRowExpression Parsed("EXISTS (SELECT a FROM two)", {});
    RegisterStatementEngine(nullptr);
    EXPECT_EQ(CodeOf([&] { Parsed.Read(); }), errNoStatementEngine);
    EXPECT_EQ(CodeOf([] { TParsed("EXISTS (SELECT a FROM two)", TParsed::Condition); }), errNoStatementEngine);
    EXPECT_EQ(CodeOf([] { TParsed("1 IN (SELECT a FROM two)", TParsed::Condition); }), errNoStatementEngine);
}

// ---- tree surgery -----------------------------------------------------------------------------------------

std::unique_ptr<TKVRExprNode> FieldNode(const char* Name) { return std::make_unique<TKVRExprNodeField>("", Name); }

std::unique_ptr<TKVRExprNode> AndNode(std::unique_ptr<TKVRExprNode> A, std::unique_ptr<TKVRExprNode> B) {
    return std::make_unique<TKVRExprNodeBoolean>(eoAnd, true, false, std::move(A), std::move(B));
}

TEST(KVRExprTrees, FlattenAndAndAndWith) {
    auto E = TKVRExpression::CreateFromNode(
        AndNode(FieldNode("a"), AndNode(FieldNode("b"), AndNode(FieldNode("c"), FieldNode("d")))));
    E->FlattenAnd();
    EXPECT_EQ(E->DumpTree(), "(AND a b c d)");

    struct TCase {
        const char* Left;   // "" for an empty expression
        const char* Right;
        const char* Joined;
    };
    const TCase Cases[] = {
        {"", "", ""},
        {"", "a", "a"},
        {"a", "", "a"},
        {"a", "b", "(AND a b)"},
        {"a AND b", "c", "(AND a b c)"},
        {"a", "b AND c", "(AND a b c)"},
        {"a OR b", "c AND d", "(AND (OR a b) c d)"},
    };
    for (const TCase& K : Cases) {
        std::unique_ptr<TParsed> L, R;
        TKVRExpression EmptyL, EmptyR;
        if (*K.Left) L = std::make_unique<TParsed>(K.Left, TParsed::Condition);
        if (*K.Right) R = std::make_unique<TParsed>(K.Right, TParsed::Condition);
        TKVRExpression& Into = L ? L->E : EmptyL;
        TKVRExpression& From = R ? R->E : EmptyR;
        Into.AndWith(From);
        EXPECT_EQ(Into.DumpTree(), K.Joined) << K.Left << " + " << K.Right;
        EXPECT_EQ(From.Root, nullptr);
    }
}

// Push-down over an inner join of t1 (a, x) and t2 (b, y): each AND part sinks to the lowest operator that
// has all its fields; below an outer join nothing sinks; what no operator has stays behind.
TEST(KVRExprTrees, PushDownConditions) {
    struct TCase {
        const char* Text;
        bool OuterJoin;
        const char* Left;
        const char* Right;
        const char* Join;
        const char* Remaining;
        bool Recurse = true;
    };
    const TCase Cases[] = {
        {"a = 1 AND b = 2 AND a = b", false, "(= a 1)", "(= b 2)", "(= a b)", ""},
        {"a = 1 AND b = 2 AND a = b", false, "", "", "(AND (= a 1) (= b 2) (= a b))", "", false},
        {"b = 2", false, "", "(= b 2)", "", ""},
        {"a = 1", false, "(= a 1)", "", "", ""},
        {"a = 1 AND x = 2", false, "(AND (= a 1) (= x 2))", "", "", ""},
        {"y = 1 AND a = 2 AND b = 3", false, "(= a 2)", "(AND (= y 1) (= b 3))", "", ""},
        {"t1.a = 1 AND t2.a = 1", false, "(= t1.a 1)", "", "", "(AND (= t2.a 1))"},
        {"a = 1 OR b = 2", false, "", "", "(OR (= a 1) (= b 2))", ""},
        {"a = 1 AND z = 2", false, "(= a 1)", "", "", "(AND (= z 2))"},
        {"z = 2", false, "", "", "", "(= z 2)"},
        {"a = 1 AND b = 2", true, "", "", "(AND (= a 1) (= b 2))", ""},
        {"b = 2", true, "", "", "(= b 2)", ""},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Text);
        auto J = TFakeAO::Join(std::make_unique<TFakeAO>("t1", std::vector<std::string>{"a", "x"}),
                               std::make_unique<TFakeAO>("t2", std::vector<std::string>{"b", "y"}), K.OuterJoin);
        TParsed P(K.Text, TParsed::Condition);
        P.E.PushDownConditions(J.get(), nullptr, false, K.Recurse, nullptr);
        EXPECT_EQ(J->In(0).WhereDump(), K.Left);
        EXPECT_EQ(J->In(1).WhereDump(), K.Right);
        EXPECT_EQ(J->WhereDump(), K.Join);
        EXPECT_EQ(P.E.DumpTree(), K.Remaining);
    }
}

// In a correlated sub-query over l (id, name) joined with r (price), a column the sub-query's own operators
// have is its own even when the outer operator has one of the same name: price > 10 belongs in r, not in l
// as an outer reference.
TEST(KVRExprTrees, PushDownPrefersTheOwnColumnOverAShadowedOuterOne) {
    struct TCase {
        const char* Text;
        const char* Left;
        const char* Right;
    };
    const TCase Cases[] = {
        {"price > 10", "", "(> price 10)"},
        {"price > 10 AND id = 1", "(= id 1)", "(> price 10)"},
        {"name = 'x' AND price > 10", "(= name 'x' nullslow)", "(> price 10)"},
        // Qualified with the outer table, the column is the outer row's: a constant of the sub-query, taken
        // by the first input visited.
        {"o.price > 10 AND price < 20", "(> o.price 10)", "(< price 20)"},
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Text);
        TFakeAO Outer("o", {"price", "oid"});
        auto J = TFakeAO::Join(std::make_unique<TFakeAO>("l", std::vector<std::string>{"id", "name"}),
                               std::make_unique<TFakeAO>("r", std::vector<std::string>{"price"}), false);
        TParsed P(K.Text, TParsed::Condition);
        P.E.PushDownConditions(J.get(), &Outer, false, true, nullptr);
        EXPECT_EQ(J->In(0).WhereDump(), K.Left);
        EXPECT_EQ(J->In(1).WhereDump(), K.Right);
        EXPECT_EQ(J->WhereDump(), "");
        EXPECT_EQ(P.E.DumpTree(), "");
        // Bound where it landed, the condition on r reads r's price, not the outer one.
        TFakeAO& R = J->In(1);
        ASSERT_NE(R.Where, nullptr);
        R.Where->BindToAO(&R, &Outer, nullptr);
        R.Row = {Int(15)};
        Outer.Row = {Int(5), Int(0)};
        EXPECT_TRUE(R.Where->GetBooleanValue());
    }
}

// Equi-join comparisons between t1 (a, x, k) and t2 (b, y, k) leave the tree as pairs of fields, first
// operand into the first list; a field both inputs have is ambiguous.
TEST(KVRExprTrees, ExtractJoinFields) {
    struct TCase {
        const char* Text;
        std::int32_t Pairs;
        const char* First;   // the lists as "table.field" items joined with blanks
        const char* Second;
        const char* Remaining;
        std::int32_t Code = 0;
    };
    const TCase Cases[] = {
        {"a = b", 1, ".a", ".b", ""},
        {"a = b AND x = 1 AND y = x", 2, ".a .y", ".b .x", "(AND (= x 1))"},
        {"t1.a = t2.b AND t2.y = t1.x", 2, "t1.a t2.y", "t2.b t1.x", ""},
        {"a = x AND b = 1", 0, "", "", "(AND (= a x) (= b 1))"},
        {"a <> b", 0, "", "", "(<> a b)"},
        {"a = b + 0", 0, "", "", "(= a (+ b 0))"},
        {"a = z", 0, "", "", "(= a z)"},
        {"k = b", 0, "", "", "", errAmbiguousFirstField},
        {"a = k", 0, "", "", "", errAmbiguousSecondField},
        {"t1.k = t2.k", 1, "t1.k", "t2.k", ""},
    };
    auto List = [](const TKVRFields& F) {
        std::string S;
        for (std::int32_t I = 0; I < F.Count(); ++I) S += (I ? " " : "") + F[I].TableName + "." + F[I].FieldName;
        return S;
    };
    for (const TCase& K : Cases) {
        SCOPED_TRACE(K.Text);
        TFakeAO Left("t1", {"a", "x", "k"});
        TFakeAO Right("t2", {"b", "y", "k"});
        TParsed P(K.Text, TParsed::Condition);
        TKVRFields First, Second;
        std::int32_t Pairs = -1;
        EXPECT_EQ(CodeOf([&] { Pairs = P.E.ExtractJoinFields(&Left, &Right, First, Second); }), K.Code);
        if (K.Code != 0) continue;
        EXPECT_EQ(Pairs, K.Pairs);
        EXPECT_EQ(List(First), K.First);
        EXPECT_EQ(List(Second), K.Second);
        EXPECT_EQ(P.E.DumpTree(), K.Remaining);
    }
}

// Fields bound to operators read the operators' current rows; the outer operator serves what the own one
// lacks.
TEST(KVRExprTrees, BindToAOReadsTheOperatorsRows) {
    TFakeAO AO("t", {"a", "b"});
    TFakeAO Outer("o", {"c", "a"});
    TParsed P("a + b * c", TParsed::Value);
    P.E.BindToAO(&AO, &Outer, nullptr);
    AO.Row = {Int(2), Int(3)};
    Outer.Row = {Int(10), Int(100)};
    EXPECT_EQ(Show(P.E.GetValue(true)), "INTEGER 32");
    AO.Row = {Int(1), Null()};
    EXPECT_EQ(Show(P.E.GetValue(true)), "NULL");
    AO.Row[1] = Int(1);
    Outer.Row[0] = Int(-1);
    EXPECT_EQ(Show(P.E.GetValue(true)), "INTEGER 0");
    EXPECT_EQ(P.E.GetDataType(), dtInteger);

    TParsed Unknown("z = 1", TParsed::Condition);
    EXPECT_EQ(CodeOf([&] { Unknown.E.BindToAO(&AO, &Outer, nullptr); }), errExprAOFieldNotFound);
    TParsed Qualified("o.b = 1", TParsed::Condition);
    EXPECT_EQ(CodeOf([&] { Qualified.E.BindToAO(&AO, &Outer, nullptr); }), errExprAOFieldNotFound);
}

// Where a condition can be evaluated: aggregates only in a grouping operator that has their argument.
TEST(KVRExprTrees, CanBeResolvedIn) {
    struct TCase {
        const char* Text;
        bool Plain, Grouping;
    };
    const TCase Cases[] = {
        {"SUM(a) > 1", false, true},
        {"COUNT(*) > 1", false, true},
        {"SUM(z) > 1", false, false},
        {"a > 1", true, true},
        {"z > 1", false, false},
        {"1 = 1", true, true},
    };
    for (const TCase& K : Cases) {
        TFakeAO Plain("t", {"a"});
        TFakeAO Grouping("t", {"a"});
        Grouping.GroupBy = true;
        TParsed P(K.Text, TParsed::Condition);
        EXPECT_EQ(P.E.Root->CanBeResolvedIn(&Plain, nullptr, false, nullptr), K.Plain) << K.Text;
        EXPECT_EQ(P.E.Root->CanBeResolvedIn(&Grouping, nullptr, false, nullptr), K.Grouping) << K.Text;
    }
}

TEST(KVRExprTrees, ReferencesOnlyFields) {
    struct TCase {
        const char* Text;
        const char* Names;
        bool Expected;
    };
    const TCase Cases[] = {
        {"a + b > 1", "A;B", true},
        {"a + b > 1", " a ; c ", false},
        {"A = 1", "a", true},
        {"SUM(c) > 1 AND a = 1", "a", true},
        {"COUNT(*) > 1", "", true},
        {"x = 1", "", false},
        {"t.x = 1", "X;", true},
    };
    for (const TCase& K : Cases)
        EXPECT_EQ(TParsed(K.Text, TParsed::Condition).E.ReferencesOnlyFields(K.Names), K.Expected) << K.Text;
    EXPECT_TRUE(TKVRExpression().ReferencesOnlyFields(""));
}

// A field named as a plain column's alias takes that column's table and name; expression items and other
// tables' aliases are left alone.
TEST(KVRExprTrees, ResolveSelectListAliases) {
    TKVRFields Items;
    TKVRSelectListItem Item;
    Item.TableName = "t1";
    Item.FieldName = "price";
    Item.Alias = "P";
    Items.Add(Item);
    Item = {};
    Item.IsExpression = true;
    Item.Alias = "q";
    Items.Add(Item);
    TParsed E("p > 1 AND q = 2 AND T1.p = 3 AND t2.p = 4 AND price = 5", TParsed::Condition);
    E.E.ResolveSelectListAliases(Items);
    EXPECT_EQ(E.E.DumpTree(), "(AND (> t1.price 1) (= q 2) (= t1.price 3) (= t2.p 4) (= price 5))");
}

// ---- routines ---------------------------------------------------------------------------------------------

TEST(KVRExprRoutines, OperatorTexts) {
    const std::pair<TKVRExprOperator, const char*> Texts[] = {
        {eoEqual, "="},        {eoNotEqual, "<>"},         {eoGreater, ">"},     {eoLess, "<"},
        {eoGreaterOrEqual, ">="}, {eoLessOrEqual, "<="},   {eoNot, "NOT"},       {eoAnd, "AND"},
        {eoOr, "OR"},          {eoLike, "LIKE"},           {eoNotLike, "NOT LIKE"}, {eoIsNull, "IS NULL"},
        {eoIsNotNull, "IS NOT NULL"}, {eoAdd, "+"},        {eoNegate, "-"},      {eoMultiply, "*"},
        {eoDivide, "/"},       {eoConcat, "||"},           {eoUpper, "UPPER"},   {eoLower, "LOWER"},
        {eoTrim, "TRIM"},      {eoLTrim, "LTRIM"},         {eoRTrim, "RTRIM"},   {eoSum, "SUM"},
        {eoAvg, "AVG"},        {eoMin, "MIN"},             {eoMax, "MAX"},       {eoCount, "COUNT"},
        {eoCountAll, "COUNT(*)"},
    };
    for (int Code = 0; Code < 256; ++Code) {
        const auto Op = static_cast<TKVRExprOperator>(Code);
        std::string Expected = "unknown";
        for (const auto& [KnownOp, Text] : Texts)
            if (KnownOp == Op) Expected = Text;
        EXPECT_EQ(ExprOperatorToText(Op), Expected) << "code " << Code;
    }
}

TEST(KVRExprRoutines, SplitFieldNames) {
    struct TCase {
        const char* Text;
        std::vector<std::string> Expected;
    };
    const TCase Cases[] = {
        {" a ; b;;c;", {"A", "B", "", "C"}},
        {"", {}},
        {"x", {"X"}},
        {";", {""}},
        {"a;;", {"A", ""}},
        {"\tname\r\n;Id_2", {"NAME", "ID_2"}},
        {"\xe9t\xe9 ; m\xfc", {"\xe9T\xe9", "M\xfc"}},
        {"a b", {"A B"}},
    };
    for (const TCase& K : Cases) {
        std::vector<std::string> List = {"left over"};
        SplitFieldNames(List, K.Text);
        EXPECT_EQ(List, K.Expected) << K.Text;
    }
}

// Reversing swaps the operands (a > b is b < a); negating gives the opposite (NOT a > b is a <= b). Both
// answer eoNone for every other code.
TEST(KVRExprRoutines, ReverseAndNegateComparisons) {
    struct TCase {
        TKVRExprOperator Op, Reversed, Negated;
    };
    const TCase Cases[] = {
        {eoEqual, eoEqual, eoNotEqual},
        {eoNotEqual, eoNotEqual, eoEqual},
        {eoGreater, eoLess, eoLessOrEqual},
        {eoLess, eoGreater, eoGreaterOrEqual},
        {eoGreaterOrEqual, eoLessOrEqual, eoLess},
        {eoLessOrEqual, eoGreaterOrEqual, eoGreater},
    };
    for (int Code = 0; Code < 256; ++Code) {
        const auto Op = static_cast<TKVRExprOperator>(Code);
        TKVRExprOperator Reversed = eoNone, Negated = eoNone;
        for (const TCase& K : Cases)
            if (K.Op == Op) Reversed = K.Reversed, Negated = K.Negated;
        EXPECT_EQ(ReverseComparison(Op), Reversed) << "code " << Code;
        EXPECT_EQ(NegateComparison(Op), Negated) << "code " << Code;
    }
}

}  // namespace

// ---- memo fields ---------------------------------------------------------------------------------------------

#include "tests/storage/BaseEngineTestSupport.h"

namespace {

// A read-only BLOB stream over stored bytes (no compression) held in memory.
std::unique_ptr<TKVRLocalBLOBStream> BytesBlobStream(const std::string& Bytes, TKVRCursor& Cursor, std::int32_t FieldNo,
                                                     std::uint16_t OpenMode) {
    auto Base = std::make_unique<TKVRMemoryStream>();
    Base->Write(Bytes.data(), static_cast<std::int32_t>(Bytes.size()));
    TKVRCompressedBLOBDescriptor Descriptor;
    Descriptor.BlockSize = 4096;
    Descriptor.UncompressedSize = static_cast<std::int64_t>(Bytes.size());
    auto Compressed = std::make_unique<TKVRCompressedBLOBStream>(*Base, false, false, Descriptor);
    return std::make_unique<TKVRLocalBLOBStream>(std::move(Base), std::move(Compressed), &Cursor, OpenMode, FieldNo);
}

// A table whose memo fields hold fixed bytes; it notes the record each stream was opened on.
class TMemoTable : public baseenginetest::TTestTableData {
public:
    using TTestTableData::TTestTableData;
    std::unique_ptr<TKVRLocalBLOBStream> OpenBlobStream(TKVRCursor& Cursor, bool, std::int32_t FieldNo,
                                                        std::uint16_t OpenMode) override {
        OpenedOn = Cursor.CurrentRecord;
        OpenedWith = OpenMode;
        return BytesBlobStream(Bytes.at(FieldNo), Cursor, FieldNo, OpenMode);
    }
    void ReleaseRecordBuffer(std::uint8_t* RecordBuffer) override { Released = RecordBuffer; }

    std::map<std::int32_t, std::string> Bytes;
    const std::uint8_t* OpenedOn = nullptr;
    const std::uint8_t* Released = nullptr;
    std::uint16_t OpenedWith = 0xFFFF;
};

class TMemoCursor : public TRowCursor {
public:
    using TRowCursor::TRowCursor;
    TKVRTableData* GetTableData() const override { return Table; }
    TKVRTableData* Table = nullptr;
};

// A memo is read whole through the cursor's table, on the record under test: 8-bit text as Windows-1252,
// a wide memo as UTF-16 (little-endian) text. The bytes below are typed by hand from the code charts.
TEST(KVRExprEvaluation, MemoFieldsAreReadWholeThroughTheTable) {
    baseenginetest::TTestDatabaseData Db;
    TMemoTable Table(Db, "NOTES");
    Table.Bytes[0] = std::string("\x47\x72\xF6\xDF\x65", 5);  // "Größe" in Windows-1252
    Table.Bytes[1] = std::string("\x47\x00\x72\x00\xF6\x00\xDF\x00\x65\x00\x20\x00\xAC\x20", 14);  // "Größe €"
    TMemoCursor Cursor({{"M", dtMemo}, {"W", dtWideMemo}});
    Cursor.Table = &Table;
    std::uint8_t* Current = Cursor.Row({});
    std::uint8_t* Row = Cursor.Row({});
    for (std::int32_t I = 0; I < 2; ++I) SetBitInBuffer(false, I, Row);
    Cursor.CurrentRecord = Current;

    TParsed M("M", TParsed::Value, &Cursor, nullptr, false);
    M.E.BindToCursor(&Cursor, nullptr, nullptr);
    M.E.SetRecordBuffer(Row, false);
    TKVRVariant* V = M.E.GetValue(true);
    EXPECT_EQ(V->GetStorageType(), stString);
    EXPECT_EQ(V->GetAsString(), std::string("\x47\x72\xF6\xDF\x65", 5));
    EXPECT_EQ(Table.OpenedOn, Row);
    EXPECT_EQ(Table.OpenedWith, bomRead);  // a read never replaces the stored value
    EXPECT_EQ(Table.Released, Row);
    EXPECT_EQ(Cursor.CurrentRecord, Current);  // the cursor's own record is back

    // The pattern's text is Windows-1252 too: "%ße €".
    TParsed W("W LIKE '%\xDF" "e \x80'", TParsed::Condition, &Cursor, nullptr, false);
    W.E.BindToCursor(&Cursor, nullptr, nullptr);
    W.E.SetRecordBuffer(Row, false);
    EXPECT_TRUE(W.E.GetBooleanValue());
    TParsed WValue("W", TParsed::Value, &Cursor, nullptr, false);
    WValue.E.BindToCursor(&Cursor, nullptr, nullptr);
    WValue.E.SetRecordBuffer(Row, false);
    EXPECT_EQ(WValue.E.GetValue(true)->GetAsWideString(), u"Größe €");

    // A NULL memo is a NULL text without a read; a memo without a table to read from is 30196.
    SetBitInBuffer(true, 0, Row);
    Table.OpenedOn = nullptr;
    EXPECT_TRUE(M.E.GetValue(true)->IsNull());
    EXPECT_EQ(M.E.GetValue(true)->GetStorageType(), stString);
    EXPECT_EQ(Table.OpenedOn, nullptr);
    SetBitInBuffer(false, 0, Row);
    Cursor.Table = nullptr;
    EXPECT_EQ(CodeOf([&] { M.E.GetValue(true); }), errFieldWithoutSource);
}

}  // namespace
