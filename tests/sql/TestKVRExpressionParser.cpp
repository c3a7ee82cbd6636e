// The expression parser: trees for a table of texts (precedence, associativity and every rewrite, shown as
// compact dumps), literal typing, the errors with their positions, the cost of deep nesting, and the values
// of integer expressions against results the sqlite3 command line computed for the same texts.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRExpressions.h"
#include "tests/foundation/KVRTestSupport.h"
#include "tests/storage/CursorTestSupport.h"

namespace {

struct TParseOptions {
    bool CaseInsensitive = false;
    bool PartialCompare = false;
    const TKVRSQLParams* Params = nullptr;
};

// The dump of the search condition Text, followed by " | <text of the first token left>" when the
// condition does not reach the end of the command.
std::string Dump(const std::string& Text, const TParseOptions& O = {}) {
    TKVRLexer L(Text, O.Params == nullptr, O.Params);
    L.GetNextCommand();
    TKVRExpression E;
    E.CaseInsensitive = O.CaseInsensitive;
    E.PartialCompare = O.PartialCompare;
    E.ParseSearchCondition(nullptr, L);
    std::string S = E.DumpTree();
    TToken T;
    if (L.GetCurrentToken(T)) S += " | " + T.Text;
    return S;
}

struct TGolden {
    const char* Text;
    const char* Tree;
};

void CheckGolden(const std::vector<TGolden>& Cases, const TParseOptions& O = {}) {
    for (const TGolden& C : Cases) {
        SCOPED_TRACE(C.Text);
        std::string Got;
        try {
            Got = Dump(C.Text, O);
        } catch (const std::exception& E) {
            Got = std::string("raised ") + E.what();
        }
        EXPECT_EQ(Got, C.Tree);
    }
}

TEST(KVRExpressionParser, PrecedenceAndAssociativity) {
    CheckGolden({
        {"a - b - d = 1", "(= (+ a (- b) (- d)) 1)"},
        {"a * b / d = 1", "(= (/ (* a b) d) 1)"},
        {"-a * b = 1", "(= (* (- a) b) 1)"},
        {"+a = 1", "(= a 1)"},
        {"a + b * d - e / f = 1", "(= (+ a (* b d) (- (/ e f))) 1)"},
        {"(a + b) * d = 1", "(= (* (+ a b) d) 1)"},
        {"NOT a = 1 OR b = 2", "(OR (NOT (= a 1)) (= b 2))"},
        {"a = 1 AND b = 2 AND d = 3", "(AND (= a 1) (= b 2) (= d 3))"},
        {"a = 1 OR b = 2 OR d = 3", "(OR (OR (= a 1) (= b 2)) (= d 3))"},
        {"a = 1 OR b = 2 AND d = 3", "(OR (= a 1) (AND (= b 2) (= d 3)))"},
        {"(a = 1 OR b = 2) AND d = 3", "(AND (OR (= a 1) (= b 2)) (= d 3))"},
        {"a = 1 AND (b = 2 AND d = 3)", "(AND (= a 1) (= b 2) (= d 3))"},  // flattened
        {"((((a = 1))))", "(= a 1)"},
        {"NOT (1 + 2) * 3 = 9", "(NOT (= (* (+ 1 2) 3) 9))"},
        {"'abc' + 'def' = x", "(= (|| 'abc' 'def') x)"},
        {"'abc' || 'def' = x", "(= (|| 'abc' 'def') x)"},
        {"1 + 2 = 3", "(= (+ 1 2) 3)"},
        {"1 + 2 || 'x' = y", "(= (|| 1 2 'x') y)"},  // "+" concatenates once "||" follows
        {"x IN (1, 2, 3)", "(IN x 1 2 3)"},
        {"x NOT IN (1, 'a')", "(NOT IN x 1 'a')"},
        {"x IN (1 2 3)", "(IN x 1 2 3)"},  // items need no commas
        {"x BETWEEN 1 AND 5", "(BETWEEN x 1 5)"},
        {"x NOT BETWEEN a + 1 AND 5 AND y = 2", "(AND (NOT BETWEEN x (+ a 1) 5) (= y 2))"},
        {"x IS NULL", "(IS NULL x)"},
        {"x IS NOT NULL", "(IS NOT NULL x)"},
        {"t.x = [u].[y y]", "(= t.x u.y y)"},
        {"[select] = 1", "(= select 1)"},
        {"COUNT(*) > 1", "(> (COUNT(*)) 1)"},
        {"SUM(DISTINCT x) = 1 AND MIN(y) < MAX(y)", "(AND (= (SUM DISTINCT x) 1) (< (MIN y) (MAX y)))"},
        {"COUNT DISTINCT (x) > AVG(x + 1)", "(> (COUNT DISTINCT x) (AVG (+ x 1)))"},
        {"flag", "flag"},
        {"NOT flag AND TRUE", "(AND (NOT flag) TRUE)"},
        {"TRUE = flag", "(= TRUE flag)"},
        {"FALSE", "FALSE"},
    });
}

TEST(KVRExpressionParser, Rewrites) {
    CheckGolden({
        // A field against the empty text (a NULL text) is an IS NULL test.
        {"x = ''", "(IS NULL x)"},
        {"x <> ''", "(IS NOT NULL x)"},
        {"'' = x", "(IS NULL x)"},
        {"x > ''", "(> x NULL:STRING nullslow)"},
        // NULL literal: NULL is the lowest value, and NULL = NULL holds.
        {"x = NULL", "(= x NULL nullslow)"},
        {"x + 0 = NULL", "(= (+ x 0) NULL)"},
        // LIKE with one final "%" and no "_" becomes a partial comparison.
        {"x LIKE 'ab%'", "(= x 'ab' partial nullslow)"},
        {"x NOT LIKE 'ab%'", "(<> x 'ab' partial nullslow)"},
        {"x LIKE 'a_%'", "(LIKE x 'a_%')"},
        {"x LIKE '%b'", "(LIKE x '%b')"},
        {"x LIKE 'a%b%'", "(LIKE x 'a%b%')"},
        {"x LIKE '%'", "(LIKE x '%')"},
        {"x LIKE 'ab'", "(LIKE x 'ab')"},
        {"x LIKE 'a%' ESCAPE '!'", "(LIKE x 'a%' ESCAPE '!')"},
        {"x NOT LIKE y", "(NOT LIKE x y)"},
        // The truth tests never give NULL.
        {"x IS TRUE", "(IS TRUE x)"},
        {"x IS NOT TRUE", "(IS NOT TRUE x)"},
        {"x IS FALSE", "(IS FALSE x)"},
        {"x IS NOT FALSE", "(IS NOT FALSE x)"},
        {"x IS UNKNOWN", "(IS NULL x)"},
        {"x IS NOT UNKNOWN", "(IS NOT NULL x)"},
        {"(a = 1) IS NOT TRUE", "(IS NOT TRUE (= a 1))"},
        // Date and time literals take part in date arithmetic; each signed term is added in turn.
        {"DATE '2004-01-01' + 1 = x", "(= (+ DATE'2004-01-01' 1) x)"},
        {"DATE '2004-01-01' - 1 + 2 = x", "(= (+ DATE'2004-01-01' (- 1) 2) x)"},
        {"DATE '2020-01-10' + 1 - DATE '2020-01-01' = 10", "(= (+ DATE'2020-01-10' 1 (- DATE'2020-01-01')) 10)"},
        {"TIMESTAMP '2004-01-01 10:20:30' > TIME '10:00:00'",
         "(> TIMESTAMP'2004-01-01 10:20:30' TIME'10:00:00')"},
    });
    // The expression's case flag reaches comparisons and LIKE, not IN or BETWEEN (which ignore case always).
    CheckGolden({{"x = 'a' AND x LIKE '%a'", "(AND (= x 'a' nullslow nocase) (LIKE x '%a'))"}},
                {.CaseInsensitive = true});
}

TEST(KVRExpressionParser, NullHandlingFollowsTheOperandKinds) {
    // NullSemantics is off (NULL lowest) where a field meets a text, date or NULL constant, and where a text
    // constant meets a non-constant or a NULL constant; on everywhere else.
    CheckGolden({
        {"x = 'a'", "(= x 'a' nullslow)"},
        {"'a' = x", "(= 'a' x nullslow)"},
        {"x = DATE '2000-01-01'", "(= x DATE'2000-01-01' nullslow)"},
        {"x = 5", "(= x 5)"},
        {"x = 5.5", "(= x 5.5D)"},
        {"x = y", "(= x y)"},
        {"x + 1 = 'a'", "(= (+ x 1) 'a' nullslow)"},
        {"'a' = NULL", "(= 'a' NULL nullslow)"},
        {"'a' = 'b'", "(= 'a' 'b')"},
        {"5 = NULL", "(= 5 NULL)"},
        {"x + 1 = DATE '2000-01-01'", "(= (+ x 1) DATE'2000-01-01')"},
    });
}

TEST(KVRExpressionParser, PartialTextsInFilters) {
    // With partial comparison (dataset filters) a text ending in "*" matches every text it begins.
    CheckGolden({{"Name = 'Jo*'", "(= Name 'Jo' partial nullslow)"}, {"Name = 'Jo'", "(= Name 'Jo' nullslow)"}},
                {.PartialCompare = true});
    CheckGolden({{"Name = 'Jo*'", "(= Name 'Jo*' nullslow)"}});
    for (const auto& [Text, Partial, Expected] : std::vector<std::tuple<const char*, bool, bool>>{
             {"'John' = 'Jo*'", true, true},
             {"'John' = 'Jo*'", false, false},
             {"'Jo*' = 'Jo*'", false, true},
             {"'Jim' = 'Jo*'", true, false},
         }) {
        SCOPED_TRACE(Text);
        TKVRLexer L(Text, true, nullptr);
        L.GetNextCommand();
        TKVRExpression E;
        E.PartialCompare = Partial;
        E.ParseSearchCondition(nullptr, L);
        EXPECT_EQ(E.GetBooleanValue(), Expected);
    }
}

TEST(KVRExpressionParser, FunctionCallsTakeTheirPlaceInTheGrammar) {
    CheckGolden({
        {"UPPER(a) = 'X'", "(= (UPPER a) 'X' nullslow)"},
        {"a + ABS(b) * 2 = 1", "(= (+ a (* (ABS b) 2)) 1)"},
        {"-SQRT(a) < 0", "(< (- (SQRT a)) 0)"},
        {"ROUND(a, 2, HALFUP) > 1.5", "(> (ROUND a 2 287) 1.5D)"},
        {"POWER(a, b + 1) = 8", "(= (POWER a (+ b 1)) 8)"},
        {"LENGTH(a || 'x') = 2", "(= (LENGTH (|| a 'x')) 2)"},
        {"POSITION('c' IN a) > 0", "(> (POSITION 'c' a) 0)"},
        {"SUBSTRING(a FROM 2 FOR 3) || 'x' = y", "(= (|| (SUBSTRING a 2 3) 'x') y)"},
        {"EXTRACT(YEAR FROM d) = 2004", "(= (EXTRACT YEAR d) 2004)"},
        {"d > NOW - 1", "(> d (+ (SYSDATE) (- 1)))"},
        {"CURRENT_DATE = d", "(= (CURRENT_DATE) d)"},
        {"TODATE(a, 'DD.MM.YYYY') = d", "(= (TODATE 'DD.MM.YYYY' a) d)"},
        {"TOSTRING(d FROM 'YYYY') = '2004'", "(= (TOSTRING 'YYYY' d) '2004' nullslow)"},
        {"CAST(a AS INTEGER) + 1 = 2", "(= (+ (CAST INTEGER a) 1) 2)"},
        {"CAST(a, VARCHAR(3)) = 'abc'", "(= (CAST STRING a 3) 'abc' nullslow)"},
        {"CASE a WHEN 1 THEN 'x' ELSE 'y' END = 'x'", "(= (CASE simple else a 1 'x' 'y') 'x' nullslow)"},
        {"CASE WHEN a > 1 THEN 2 END = 2", "(= (CASE (> a 1) 2) 2)"},
        {"COALESCE(a, b, 0) > 5", "(> (COALESCE a b 0) 5)"},
        {"x = MIMETOBIN('AQID')", "(= x (MIMETOBIN 'AQID'))"},
        {"ROWNUM <= 10", "(<= (ROWNUM) 10)"},
        {"UPPER(NULL) IS NULL", "(IS NULL (UPPER NULL))"},
    });
}

TEST(KVRExpressionParser, LiteralTypes) {
    struct TCase {
        const char* Text;
        TKVRStorageType Type;
        const char* Value;
    };
    for (const TCase& C : std::vector<TCase>{
             {"2147483646", stInteger, "2147483646"},
             {"2147483647", stLargeInt, "2147483647"},
             {"9223372036854775807", stLargeInt, "9223372036854775807"},
             {"0", stInteger, "0"},
             {"1.5", stDouble, "1.5"},
             {"1E3", stDouble, "1000"},
             {".5", stDouble, "0.5"},
             {"'abc'", stString, "abc"},
             {"\"abc\"", stString, "abc"},  // double quotes make a text, not a name
             {"DATE '2004-02-29'", stDate, ""},
             {"TIME '23:59:58'", stTime, ""},
             {"TIMESTAMP '2004-02-29 23:59:58'", stDateTime, ""},
             {"TRUE", stLogical, "True"},
             {"NULL", stInteger, nullptr},
             {"''", stString, nullptr},
         }) {
        SCOPED_TRACE(C.Text);
        TKVRLexer L(C.Text, true, nullptr);
        L.GetNextCommand();
        TKVRExpression E;
        E.ParseValueExpression(nullptr, L);
        ASSERT_TRUE(E.Root);
        TKVRVariant* V = E.GetValue(true);
        EXPECT_EQ(V->GetStorageType(), C.Type);
        if (!C.Value) {
            EXPECT_TRUE(V->IsNull());
        } else if (*C.Value) {
            EXPECT_EQ(V->GetAsString(), C.Value);
        }
    }
    // The date literals hold the day they name.
    TKVRLexer L("DATE '2004-02-29' = TIMESTAMP '2004-02-29 00:00:00'", true, nullptr);
    L.GetNextCommand();
    TKVRExpression E;
    E.ParseSearchCondition(nullptr, L);
    EXPECT_TRUE(E.GetBooleanValue());
}

TEST(KVRExpressionParser, ParametersStandForLiteralsOfTheirKind) {
    TKVRSQLParams P;
    auto Add = [&](const char* Name) {
        TKVRSQLParam* X = P.AddParam();
        X->Name = Name;
        return X;
    };
    Add("i")->SetAsInteger(7);
    Add("s")->SetAsString("ab%");
    Add("b")->SetAsBoolean(true);
    TKVRSQLParam* D = Add("d");
    D->SetStorageType(stDate);
    D->SetAsDate(38000);
    TKVRSQLParam* N = Add("n");
    N->SetStorageType(stString);  // a NULL text: = :n is IS NULL
    Add("ni");                    // NULL without a type
    CheckGolden(
        {
            {"x = :i + 1", "(= x (+ 7 1))"},
            {"x LIKE :s", "(= x 'ab' partial nullslow)"},
            {":b", "TRUE"},
            {":b = flag", "(= TRUE flag)"},
            {"x = :n", "(IS NULL x)"},
            {"x = :ni", "(= x NULL nullslow)"},
            {"x < :d + 1", "(< x (+ DATE'2004-01-14' 1))"},
            {"x LIKE 'a!%' ESCAPE :s", "raised Invalid escape character length (should be a single character) at line 1, "
                                       "column 21 - Native error: 20294"},
        },
        {.Params = &P});
}

TEST(KVRExpressionParser, ConditionStopsAtItsEnd) {
    // WHERE and HAVING go on after their condition: the lexer is left on the first token after it.
    struct TCase {
        const char* Text;
        const char* Tree;
    };
    CheckGolden({
        {"a = 1 ORDER BY a", "(= a 1) | ORDER"},
        {"a = 1 AND b = 2 GROUP BY a", "(AND (= a 1) (= b 2)) | GROUP"},
        {"x = ", "x | ="},  // no right operand: x alone is the condition
    });
}

struct TBadText {
    const char* Text;
    std::int32_t Code;
    const char* Where;  // "line L, column C" as the message gives it; nullptr: not checked
};

TEST(KVRExpressionParser, ErrorsCarryTheirCodeAndPosition) {
    for (const TBadText& C : std::vector<TBadText>{
             {"", errConditionEnd, "line 1, column 1"},
             {"a AND", errConditionAfterAnd, "line 1, column 3"},
             {"a = 1 OR\n", errConditionAfterOr, "line 1, column 7"},
             {"a = 1 OR ,", errConditionAfterOr, "line 1, column 10"},
             {",", errConditionExpected, "line 1, column 1"},
             {"x IS MAYBE", errTruthValueExpected, "line 1, column 6"},
             {"x IS NOT 5", errTruthValueExpected, "line 1, column 10"},
             {"(A = 1 B = 2)", errUnexpectedToken, "line 1, column 8"},
             {"(a = 1 AND\n  (b = 2 c)) OR d = 1", errUnexpectedToken, "line 2, column 10"},
             {"x LIKE 'ab%' ESCAPE 'xy'", errEscapeLength, "line 1, column 21"},
             {"x LIKE 'ab%' ESCAPE ''", errEscapeLength, "line 1, column 21"},
             {"COUNT(* x) > 1", errCountAllParen, "line 1, column 9"},
             {"SUM x > 1", errSetFunctionOpenParen, "line 1, column 5"},
             {"SUM() > 1", errSetFunctionArgument, "line 1, column 5"},
             {"AVG(x y) > 1", errSetFunctionCloseParen, "line 1, column 7"},
             {"x = DATE 5", errDateLiteralExpected, "line 1, column 10"},
             {"x = DATE '2004/1/1'", errDateLiteralForm, "line 1, column 10"},
             {"x = TIME 5", errTimeLiteralExpected, "line 1, column 10"},
             {"x = TIME '1:2:3'", errTimeLiteralForm, "line 1, column 10"},
             {"x = TIMESTAMP x", errTimeStampLiteralExpected, "line 1, column 15"},
             {"x = TIMESTAMP '2004-01-01'", errTimeStampLiteralForm, "line 1, column 15"},
             {"x = 'a' || -5", errUnexpectedToken, "line 1, column 12"},
             {"x = 'a' ||", errExpectEnd, "line 1, column 9"},
             {"(DATE '2004-01-01' + 1 x) = y", errDateArithmeticParen, "line 1, column 24"},
             {"x = 1e999", 30051, nullptr},
         }) {
        SCOPED_TRACE(C.Text);
        std::string Message;
        EXPECT_EQ(CodeOf([&] { Dump(C.Text); }, &Message), C.Code) << Message;
        if (C.Where) {
            EXPECT_NE(Message.find(C.Where), std::string::npos) << Message;
        }
    }
}

TEST(KVRExpressionParser, ValueExpressionEntries) {
    TKVRLexer L("1 + 2 , 3", true, nullptr);
    L.GetNextCommand();
    TKVRExpression E;
    E.ParseValueExpression(nullptr, L);
    ASSERT_TRUE(E.Root);  // the caller reports what follows
    EXPECT_EQ(E.DumpTree(), "(+ 1 2)");
    TToken T;
    ASSERT_TRUE(L.GetCurrentToken(T));
    EXPECT_EQ(T.TokenType, tktComma);
    // A dangling operator is an error, not an operand left out.
    TKVRLexer Dangling("1 +", true, nullptr);
    Dangling.GetNextCommand();
    EXPECT_EQ(CodeOf([&] { E.ParseValueExpression(nullptr, Dangling); }), errExpectEnd);

    TKVRLexer Empty("", true, nullptr);
    Empty.GetNextCommand();
    EXPECT_EQ(CodeOf([&] { E.ParseValueExpression(nullptr, Empty); }), errValueExpressionEnd);
    EXPECT_EQ(CodeOf([&] { E.ParseSubquery(nullptr, Empty); }), errSubqueryEnd);
    TKVRLexer NoValue(", 1", true, nullptr);
    NoValue.GetNextCommand();
    E.ParseValueExpression(nullptr, NoValue);
    EXPECT_FALSE(E.Root);
}

TEST(KVRExpressionParser, ColumnNamesAreNeitherKeywordsNorOperatorSigns) {
    // A reserved word is a name only in brackets; an operator sign is never a name.
    EXPECT_EQ(CodeOf([] { Dump("order = 1"); }), errConditionExpected);
    EXPECT_EQ(Dump("[order] = 1"), "(= order 1)");
    EXPECT_EQ(Dump("a = = 1"), "a | =");
    EXPECT_EQ(Dump("`a b` = 1"), "(= a b 1)");
}

TEST(KVRExpressionParser, DeepNestingStaysCheapAndBounded) {
    auto Nested = [](int Depth, const std::string& Inner, const std::string& Around) {
        std::string S;
        for (int I = 0; I < Depth; ++I) S += "(";
        S += Inner;
        for (int I = 0; I < Depth; ++I) S += ")" + Around;
        return S;
    };
    const auto Start = std::chrono::steady_clock::now();
    // Conditions and values in parentheses, where every level tries each alternative again.
    EXPECT_EQ(Dump(Nested(30, "a = 1", "")), "(= a 1)");
    EXPECT_EQ(Dump(Nested(30, "a + 1", "") + " = 2"), "(= (+ a 1) 2)");
    EXPECT_EQ(Dump("NOT " + Nested(30, "a = 1 OR b = 2", "")), "(NOT (OR (= a 1) (= b 2)))");
    // Each level both a numeric and a text alternative: without memoised productions 3^depth.
    std::string Chain = "a";
    for (int I = 0; I < 40; ++I) Chain = "(" + Chain + " || b)";
    const std::string Tree = Dump(Chain + " = 'x'");
    EXPECT_EQ(Tree.substr(0, 12), "(= (|| (|| (");
    EXPECT_LT(std::chrono::steady_clock::now() - Start, std::chrono::seconds(2));

    // 150 levels are within the limit, whether around a value or a condition.
    EXPECT_EQ(Dump(Nested(150, "a", "") + " = 1"), "(= a 1)");
    EXPECT_EQ(Dump(Nested(150, "a = 1", "")), "(= a 1)");

    // Too deep: a clean error with the limit and the place, never a crashed stack.
    std::string Product = "x = 1";
    for (int I = 0; I < 5000; ++I) Product += " * 1";
    for (const std::string& Text : {Nested(5000, "a = 1", ""), Nested(5000, "a", "") + " = 1",
                                    "NOT " + Nested(5000, "a", " + 1") + " = 1", Product}) {
        std::string Message;
        EXPECT_EQ(CodeOf([&] { Dump(Text); }, &Message), errExprNestingTooDeep) << Message;
        EXPECT_NE(Message.find("more than "), std::string::npos) << Message;
        EXPECT_EQ(Message.find("%d"), std::string::npos) << Message;
    }
    std::string Message;
    CodeOf([&] { Dump("\n  " + Nested(300, "a", "")); }, &Message);
    EXPECT_NE(Message.find("more than 200 levels at line 2, column "), std::string::npos) << Message;
}

TEST(KVRExpressionParser, LongChainsEvaluateAndFreeWithoutRecursion) {
    // 20000 ORs parse into a left-deep chain; evaluating and freeing it must not exhaust the stack.
    std::string Text = "1 = 2";
    for (int I = 0; I < 20000; ++I) Text += " OR 1 = 2";
    Text += " OR 3 = 3";
    TKVRLexer L(Text, true, nullptr);
    L.GetNextCommand();
    auto E = std::make_unique<TKVRExpression>();
    E->ParseSearchCondition(nullptr, L);
    EXPECT_TRUE(E->GetBooleanValue());
    EXPECT_EQ(E->DumpTree().substr(0, 12), "(OR (OR (OR ");
    EXPECT_EQ(E->Root->Clone()->Dump().size(), E->DumpTree().size());
    E.reset();

    // An OR built by hand with three operands is read as one n-ary OR.
    auto Three = std::make_unique<TKVRExprNodeBoolean>(eoOr, true, false);
    for (const bool B : {false, false, true}) {
        auto C = std::make_unique<TKVRExprNodeConst>();
        C->Value.Clear(stLogical);
        C->Value.SetAsBoolean(B);
        Three->Children.push_back(std::move(C));
    }
    EXPECT_TRUE(TKVRExpression::CreateFromNode(std::move(Three))->GetBooleanValue());

    // The same length of chain over a field, bound to a cursor and fed records.
    cursortest::TStubCursor C;
    TKVRFieldDef& F = C.FieldDefs.AddFieldDef();
    F.SetName("x");
    F.SetFieldType(dtInteger, 0);
    C.UseFields();
    C.CurrentRecord = C.AllocRecordBuffer();
    std::string Ids = "x = 0";
    for (int I = 1; I <= 20000; ++I) Ids += " OR x = " + std::to_string(I * 2);
    TKVRLexer M(Ids, true, nullptr);
    M.GetNextCommand();
    E = std::make_unique<TKVRExpression>();
    E->Cursor = &C;
    E->ParseSearchCondition(nullptr, M);
    E->BindToCursor(&C, nullptr, nullptr);
    for (const std::int32_t X : {0, 39998, 40000, 7}) {
        TKVRVariant V(stInteger);
        V.SetAsInteger(X);
        C.SetFieldValue(V, 0, true);
        E->SetRecordBuffer(C.CurrentRecord, false);
        EXPECT_EQ(E->GetBooleanValue(), X % 2 == 0 && X <= 40000) << X;
    }
    E.reset();
    C.FreeRecordBuffer(C.CurrentRecord);
}

// ---- values of integer expressions, checked against SQLite ------------------------------------------------

TEST(KVRExpressionParser, IntegerArithmeticAndComparisonsAgreeWithSQLite) {
    std::ifstream In(std::string(KVR_TEST_DATA_DIR) + "/sql/arith/cases.txt");
    ASSERT_TRUE(In) << "tests/data/sql/arith/cases.txt";
    int Values = 0, Conditions = 0;
    for (std::string Line; std::getline(In, Line);) {
        if (Line.empty() || Line[0] == '#') continue;
        const std::size_t T1 = Line.find('\t'), T2 = Line.rfind('\t');
        ASSERT_TRUE(T1 != std::string::npos && T2 > T1) << Line;
        const std::string Kind = Line.substr(0, T1), Text = Line.substr(T1 + 1, T2 - T1 - 1);
        const std::int64_t Expected = std::stoll(Line.substr(T2 + 1));
        SCOPED_TRACE(Text);
        try {
            TKVRLexer L(Text, true, nullptr);
            L.GetNextCommand();
            TKVRExpression E;
            if (Kind == "V") {
                E.ParseValueExpression(nullptr, L);
                ASSERT_TRUE(E.Root);
                EXPECT_EQ(E.GetValue(true)->GetAsLargeInt(), Expected);
                ++Values;
            } else {
                E.ParseSearchCondition(nullptr, L);
                EXPECT_EQ(E.GetBooleanValue(), Expected != 0);
                ++Conditions;
            }
            TToken Rest;
            EXPECT_FALSE(L.GetCurrentToken(Rest)) << "left: " << Rest.Text;
        } catch (const std::exception& X) {
            ADD_FAILURE() << X.what();
        }
    }
    EXPECT_GT(Values, 300);
    EXPECT_GT(Conditions, 300);
}

}  // namespace

namespace {

// A field that only the outer cursor has reads the outer record, whichever buffer the own side is handed.
TEST(KVRExpressionParser, FieldOnlyInTheOuterCursorReadsTheOuterRecord) {
    auto MakeCursor = [](cursortest::TStubCursor& C, std::vector<std::tuple<const char*, TKVRDataType, int>> Cols) {
        for (const auto& [Name, Type, Size] : Cols) {
            TKVRFieldDef& F = C.FieldDefs.AddFieldDef();
            F.SetName(Name);
            F.SetFieldType(Type, Size);
        }
        C.UseFields();
        C.CurrentRecord = C.AllocRecordBuffer();
    };
    cursortest::TStubCursor Inner, Outer;
    MakeCursor(Inner, {{"I", dtInteger, 0}});
    MakeCursor(Outer, {{"X", dtString, 200}, {"J", dtInteger, 0}});
    TKVRVariant V(stInteger);
    V.SetAsInteger(7);
    Inner.SetFieldValue(V, 0, true);
    Outer.SetFieldValue(V, 1, true);
    TKVRLexer L("I = J", true, nullptr);
    L.GetNextCommand();
    TKVRExpression E;
    E.ParseSearchCondition(nullptr, L);
    E.BindToCursor(&Inner, nullptr, &Outer);
    E.SetRecordBuffer(Inner.CurrentRecord, false);
    E.SetRecordBuffer(Outer.CurrentRecord, true);
    EXPECT_TRUE(E.GetBooleanValue());
    V.SetAsInteger(8);
    Outer.SetFieldValue(V, 1, true);
    EXPECT_FALSE(E.GetBooleanValue());
    Inner.FreeRecordBuffer(Inner.CurrentRecord);
    Outer.FreeRecordBuffer(Outer.CurrentRecord);
}

}  // namespace

#include "tests/sql/ExpressionTestSupport.h"

namespace {

// A sub-select is parsed once where the text has it, however often the alternatives around it are tried.
TEST(KVRExpressionParser, EachSubselectIsParsedOnce) {
    exprtest::TFakeStatementEngine Engine;
    const exprtest::TStatementEngineScope Scope(&Engine);
    for (const char* Name : {"SELECT a FROM t1", "SELECT a FROM t2", "SELECT a FROM t3", "SELECT a FROM t4",
                             "SELECT a FROM t5"})
        Engine.Define(Name).Rows = {{exprtest::Int(1)}};
    const std::string Text =
        "x IN (SELECT a FROM t1) OR ((((SELECT a FROM t2)) + 1)) * 2 = 4 OR EXISTS ((SELECT a FROM t3)) "
        "OR (((((SELECT a FROM t4))))) = 1 OR x > ALL (SELECT a FROM t5)";
    EXPECT_EQ(Dump(Text),
              "(OR (OR (OR (OR (IN x (SELECT@3)) (= (* (+ (SELECT@13) 1) 2) 4)) (EXISTS (SELECT@31))) "
              "(= (SELECT@43) 1)) (> ALL x (SELECT@59)))");
    for (const auto& [Name, Table] : Engine.Tables) EXPECT_EQ(Table.Parses, 1) << Name;
    EXPECT_EQ(Engine.LiveStatements, 0);
}

}  // namespace
