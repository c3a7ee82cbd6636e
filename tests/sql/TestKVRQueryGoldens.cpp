// SELECT statements run whole through the SQL processor over the hand-written rows of
// tests/data/sql/querygold/gold.sql, against rows worked out by hand from the engine's own rules: the TOP
// window, the empty text that is NULL, comparisons that are never NULL (NULL the lowest value against a
// text constant), INTEGER columns compared with texts as texts, 32-bit INTEGER arithmetic, LIKE with
// letter case, IN / BETWEEN / MIN / MAX / simple CASE without it, ROUND, LENGTH and ABS of NULL, NOT BETWEEN
// over a NULL, and a scalar sub-query of several rows.
//
// g:  id | a          | n    | s    | d
//      1 | 1          | 0    | 'ab' | 2.5
//      2 | 10         | 1    | NULL | 3.5      (s written as '')
//      3 | 2          | NULL | NULL | -2.5
//      4 | NULL       | 2    | 'b'  | 0.125
//      5 | 2147483647 | 3    | 'ba' | NULL
//      6 | 5          | 4    | 'a'  | 1.5
// c:  (1, 'a'), (2, 'B'), (3, 'Ab'), (4, NULL)

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "tests/sql/SQLTableLoader.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

class QueryGoldens : public ::testing::Test {
protected:
    void SetUp() override { LoadTables(Db.Database(), "sql/querygold/gold.sql"); }
    TRows Rows(const std::string& Sql) { return RunScript(Q, Sql).Rows; }

    TDiskDatabase Db;
    TTestQuery Q{Db.Database()};
};

struct TGoldCase {
    const char* Sql;
    TRows Rows;
};

void CheckCases(IKVRQuery& Q, const std::vector<TGoldCase>& Cases) {
    for (const TGoldCase& C : Cases) {
        SCOPED_TRACE(C.Sql);
        try {
            const TScriptResult R = RunScript(Q, C.Sql);
            EXPECT_TRUE(R.HasCursor);
            EXPECT_EQ(R.Rows, C.Rows);
        } catch (const std::exception& E) {
            ADD_FAILURE() << "raised: " << E.what();
        }
    }
}

// TOP n, f shows n rows from the f-th on: the rows LIMIT n OFFSET f - 1 gives, taken here as a slice of the
// whole ordered result, in both directions of a unique key.
TEST_F(QueryGoldens, TopWindowIsTheSliceFromTheFirstRowGiven) {
    const TRows Ascending = Rows("select id from g order by id");
    ASSERT_EQ(Ascending, (TRows{"1", "2", "3", "4", "5", "6"}));
    const TRows Descending(Ascending.rbegin(), Ascending.rend());
    for (const bool Desc : {false, true}) {
        const TRows& All = Desc ? Descending : Ascending;
        for (std::size_t N = 1; N <= 3; ++N)
            for (std::size_t F = 1; F <= 7; ++F) {
                const std::string Sql = "select top " + std::to_string(N) + ", " + std::to_string(F) +
                                        " id from g order by id" + (Desc ? " desc" : "");
                SCOPED_TRACE(Sql);
                const std::size_t From = std::min(F - 1, All.size());
                const std::size_t To = std::min(From + N, All.size());
                EXPECT_EQ(Rows(Sql), TRows(All.begin() + static_cast<std::ptrdiff_t>(From),
                                           All.begin() + static_cast<std::ptrdiff_t>(To)));
            }
    }
    // Without a first row the window starts at the first.
    EXPECT_EQ(Rows("select top 2 id from g order by id desc"), (TRows{"6", "5"}));
}

// The empty text is stored as NULL, and comparing a column with '' asks whether it is NULL.
TEST_F(QueryGoldens, EmptyTextIsNull) {
    CheckCases(Q, {
                      {"select s from g where id = 2", {"NULL"}},
                      {"select id from g where s = '' order by id", {"2", "3"}},
                      {"select id from g where s is null order by id", {"2", "3"}},
                      {"select id from g where s <> '' order by id", {"1", "4", "5", "6"}},
                      {"select count(s), count(*) from g", {"4 | 6"}},
                  });
}

// A comparison is true or false, never NULL. With a NULL operand it is false when the other side is a number
// or a computed value; against a text constant (or a NULL literal) NULL is the lowest value and equal to NULL.
// NOT of such a false comparison is true, so the NULL rows come back under NOT.
TEST_F(QueryGoldens, ComparisonsAreNeverNull) {
    CheckCases(Q, {
                      {"select id from g where a > 1 order by id", {"2", "3", "5", "6"}},
                      {"select id from g where not (a > 1) order by id", {"1", "4"}},
                      {"select id from g where a <> 5 order by id", {"1", "2", "3", "5"}},
                      {"select id from g where not (a <> 5) order by id", {"4", "6"}},
                      {"select id from g where a + 0 = null", {}},
                      {"select id from g where s < 'b' order by id", {"1", "2", "3", "6"}},
                      {"select id from g where s <= 'a' order by id", {"2", "3", "6"}},
                      {"select id from g where s > 'a' order by id", {"1", "4", "5"}},
                      {"select id from g where s <> 'ab' order by id", {"2", "3", "4", "5", "6"}},
                      {"select id from g where s = 'ab'", {"1"}},
                      {"select id from g where s = null order by id", {"2", "3"}},
                      {"select id from g where a = null", {"4"}},
                      // Each item of the list is compared on its own: 2 is not equal to NULL.
                      {"select id from g where 2 not in (1, null) order by id", {"1", "2", "3", "4", "5", "6"}},
                      {"select id from g where 2 in (1, null)", {}},
                      // A NULL operand of IN gives NULL: neither IN nor NOT IN passes the row.
                      {"select id from g where a in (1, 2) order by id", {"1", "3"}},
                      {"select id from g where a not in (1, 2) order by id", {"2", "5", "6"}},
                  });
}

// An INTEGER column against a text constant compares as text ('10' < '2'), NULL the lowest; a text plus a
// number concatenates.
TEST_F(QueryGoldens, IntegerAgainstTextComparesAsText) {
    CheckCases(Q, {
                      {"select id from g where a < '2' order by id", {"1", "2", "4"}},
                      {"select id from g where a < 2 order by id", {"1"}},
                      {"select id from g where a = '10'", {"2"}},
                      {"select id from g where a > '3' order by id", {"6"}},
                      {"select '1' + 2 from g where id = 1", {"'12'"}},
                      {"select s + a from g where id = 1", {"'ab1'"}},
                  });
}

// INTEGER arithmetic stays in 32 bits and wraps; a literal beyond INTEGER is LARGEINT and does not.
TEST_F(QueryGoldens, IntegerArithmeticWrapsAt32Bits) {
    CheckCases(Q, {
                      {"select a + 1 from g where id = 5", {"-2147483648"}},
                      {"select a * 2 from g where id = 5", {"-2"}},
                      {"select -a - 2 from g where id = 5", {"2147483647"}},
                      {"select 2147483646 + 2 from g where id = 1", {"-2147483648"}},
                      {"select 2147483647 + 1 from g where id = 1", {"2147483648"}},
                      {"select a + n from g order by id", {"1", "11", "NULL", "NULL", "-2147483646", "9"}},
                  });
}

// LIKE tells letter case apart and matches a NULL value as the empty text; a pattern that is a prefix
// and '%' is the same prefix comparison.
TEST_F(QueryGoldens, LikeIsCaseSensitiveAndNullMatchesAsEmpty) {
    CheckCases(Q, {
                      {"select id from g where s like 'a%' order by id", {"1", "6"}},
                      {"select id from g where s like 'A%'", {}},
                      {"select id from g where s like '%a' order by id", {"5", "6"}},
                      {"select id from g where s like '%A'", {}},
                      {"select id from g where s like '%' order by id", {"1", "2", "3", "4", "5", "6"}},
                      {"select id from g where s like '_' order by id", {"4", "6"}},
                      {"select id from g where s not like 'a%' order by id", {"2", "3", "4", "5"}},
                      {"select id from g where s not like '%b' order by id", {"2", "3", "5", "6"}},
                      {"select id from c where s like 'a%'", {"1"}},
                      {"select id from c where s like 'A%'", {"3"}},
                  });
}

// IN, BETWEEN, MIN, MAX and simple CASE compare without regard to letter case, while = does not.
TEST_F(QueryGoldens, InBetweenMinMaxAndCaseIgnoreLetterCase) {
    CheckCases(Q, {
                      {"select id from c where s = 'A'", {}},
                      {"select id from c where s in ('A', 'b') order by id", {"1", "2"}},
                      {"select id from c where s not in ('A', 'b') order by id", {"3"}},
                      {"select id from c where s between 'A' and 'AZ' order by id", {"1", "3"}},
                      {"select id from c where s between 'aa' and 'b' order by id", {"2", "3"}},
                      {"select min(s), max(s) from c", {"'a' | 'B'"}},
                      {"select id, case s when 'A' then 'one' when 'b' then 'two' else 'other' end from c order by id",
                       {"1 | 'one'", "2 | 'two'", "3 | 'other'", "4 | 'other'"}},
                  });
}

// ROUND rounds half to even; with one argument the result is an INTEGER, with two a DOUBLE. LENGTH of NULL
// is 0, ABS of NULL is NULL.
TEST_F(QueryGoldens, RoundLengthAndAbsOfNull) {
    CheckCases(Q, {
                      {"select round(d) from g where d is not null order by id", {"2", "4", "-2", "0", "2"}},
                      {"select round(d, 2) from g where id = 4", {"0.12"}},
                      {"select round(d, 1) from g where id = 3", {"-2.5"}},
                      {"select length(s) from g order by id", {"2", "0", "0", "1", "2", "1"}},
                      {"select length(s), abs(a), abs(n - 3) from g where id = 3", {"0 | 2 | NULL"}},
                      {"select abs(a) from g order by id", {"1", "10", "2", "NULL", "2147483647", "5"}},
                      {"select abs(n - 3) from g order by id", {"3", "2", "NULL", "1", "0", "1"}},
                  });
    std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Q);
    P->SetSQLText("select round(d), round(d, 0) from g where id = 1");
    TKVRCursor* C = P->Execute();
    ASSERT_NE(C, nullptr);
    C->First();
    ASSERT_EQ(C->GetRecord(grmNext), grrOK);
    TKVRVariant One, Two;
    C->GetFieldValue(One, 0, false);
    C->GetFieldValue(Two, 1, false);
    EXPECT_EQ(One.GetStorageType(), stInteger);
    EXPECT_EQ(One.GetAsLargeInt(), 2);
    EXPECT_EQ(Two.GetStorageType(), stDouble);
    EXPECT_EQ(Two.GetAsDouble(), 2.0);
}

// BETWEEN with a NULL anywhere is NULL, and so is its negation: the row passes neither BETWEEN nor NOT
// BETWEEN, nor NOT (... BETWEEN ...).
TEST_F(QueryGoldens, NotBetweenOverNullPassesNeither) {
    CheckCases(Q, {
                      {"select id from g where a between 1 and 5 order by id", {"1", "3", "6"}},
                      {"select id from g where a not between 1 and 5 order by id", {"2", "5"}},
                      {"select id from g where not (a between 1 and 5) order by id", {"2", "5"}},
                      // n NULL in row 3, the upper bound a NULL in row 4.
                      {"select id from g where n between 1 and a order by id", {"2", "5", "6"}},
                      {"select id from g where n not between 1 and a order by id", {"1"}},
                  });
}

// A sub-query used as one value: in a select list it gives its first row (NULL for none); in a
// comparison it must give exactly one.
TEST_F(QueryGoldens, ScalarSubqueryOfSeveralRows) {
    CheckCases(Q, {
                      {"select id, (select s from g where id > 4) from g where id < 3 order by id",
                       {"1 | 'ba'", "2 | 'ba'"}},
                      {"select id, (select s from g where id > 9) from g where id = 1", {"1 | NULL"}},
                      {"select id from g where a = (select a from g where id = 6)", {"6"}},
                  });
}

// The errors of evaluation, raised out of the statement.
TEST_F(QueryGoldens, EvaluationErrors) {
    struct TCase {
        const char* Sql;
        std::int32_t Code;
    };
    const TCase Cases[] = {
        {"select a / n from g where id = 1", 30128},
        {"select a / 0 from g", 30128},
        {"select id from g where a / n > 0", 30128},
        {"select id from g where a = (select a from g where id > 4)", 20247},
        {"select id from g where a = (select a from g where id > 9)", 20249},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Sql);
        EXPECT_EQ(ScriptCode(Q, C.Sql), C.Code);
    }
}

}  // namespace
