// The errors of joins, set operations and grouping: for each, the native code and the whole message with its
// arguments, raised by an operator tree built by hand over two small tables (a and c, tests/data/sql/
// mergeedges/t.sql). Beside them, the neighbouring cases that must not raise.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRMergeOperators.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "tests/sql/OperatorTestSupport.h"

namespace {

using localtest::RaisedBy;
using localtest::TRaised;
using optest::BaseTable;
using sqltest::TDiskDatabase;
using sqltest::TTestQuery;

// Fixture for the table-driven test below: a fresh on-disk database per test, with tables a and c
// loaded before any case runs.
class MergeErrors : public ::testing::Test {
protected:
    // GoogleTest calls SetUp after the fixture is constructed, so Q already exists when the tables
    // are loaded, and every case runs against the same loaded data.
    void SetUp() override { sqltest::LoadTables(Db.Database(), "sql/mergeedges/t.sql"); }
    // Db must stay declared before Q: members are built in declaration order, and Q's initializer
    // reads Db.Database(), which would touch an unbuilt member if the order were swapped.
    TDiskDatabase Db;
    // The query object handed to every case; all operators in the helpers are built and opened
    // through it.
    TTestQuery Q{Db.Database()};
};

// The text an error of Code with Message reads as.
std::string Native(const std::string& Message, std::int32_t Code) {
    // Builds the exact text the test expects from an error. For example, a message "Invalid union
    // type = 7" with a code of 5 reads "Invalid union type = 7 - Native error: 5". Some expected
    // messages already carry an inner native error of their own; this adds only the outer one.
    return Message + " - Native error: " + std::to_string(Code);
}

// (table qualifier, field name) pairs of a join key list.
using TKeys = std::vector<std::pair<std::string, std::string>>;

// An inner join of a and c on the key lists (nil for an empty one), showing a.id and c.id, opened.
void RunJoin(IKVRQuery& Q, const TKeys& LeftKeys, const TKeys& RightKeys, TKVRJoinKind Kind = jkInner) {
    // Each key list becomes a field list of (qualifier, name) pairs in the given order, so
    // position i in one list pairs with position i in the other.
    TKVRFields L, R;
    for (const auto& [Table, Field] : LeftKeys) L.AddField(Table, Field);
    for (const auto& [Table, Field] : RightKeys) R.AddField(Table, Field);
    // S must outlive the join, since the join binds its select list. Locals are destroyed in
    // reverse order, so J, declared later, is always destroyed first, even when Open throws.
    optest::TParsed S(Q, "select a.id, c.id from a, c");
    // An empty key list is passed as nullptr rather than an empty field list; the "no left key
    // list" case relies on this and expects L1 = 0. Kind selects the join, so jkCross and jkLeft
    // cases reuse the same builder.
    auto J = std::make_unique<TKVRAOJoin>(BaseTable(Q, "a"), BaseTable(Q, "c"), Kind, false,
                                          LeftKeys.empty() ? nullptr : &L, RightKeys.empty() ? nullptr : &R, nullptr);
    // The select list is bound before Open; the errors under test are raised by Open, so the
    // checks only run once the operator is fully set up.
    J->BindSelectList(S.SelectList(), false);
    // Opening is the step that validates keys and reads rows. The operator is discarded
    // afterwards; only whether and what it raises matters.
    J->Open(true, nullptr, nullptr);
}

// A set operation of LeftText's select list over a and RightText's over c, opened.
void RunSet(IKVRQuery& Q, const char* LeftText, const char* RightText, TKVRSetOperation Op, bool Distinct,
            bool Corresponding = false, const std::vector<std::string>* By = nullptr) {
    // Each side gets its own parsed select, so the two sides can differ in column count, names and
    // types.
    optest::TParsed P1(Q, LeftText), P2(Q, RightText);
    auto L = BaseTable(Q, "a");
    // Each select list is bound to its own base table before the union takes ownership, so column
    // names and types are known per side when the union pairs them.
    L->BindSelectList(P1.SelectList(), false);
    auto R = BaseTable(Q, "c");
    R->BindSelectList(P2.SelectList(), false);
    // The constructor takes Corresponding before Distinct, the reverse of this helper's parameter
    // order. By stays nullptr for a plain CORRESPONDING and points at a list for CORRESPONDING BY.
    auto U = std::make_unique<TKVRAOUnion>(std::move(L), std::move(R), Op, nullptr, nullptr, Corresponding, Distinct, By);
    // Pairing, type matching and comparability checks surface here, as do compare failures such as
    // a text that cannot be cast to a date.
    U->Open(true, nullptr, nullptr);
}

// The grouping of Text (its select list and GROUP BY) over a, opened.
void RunGroup(IKVRQuery& Q, const char* Text) {
    // P holds both the select list and the GROUP BY list that G is given; it is declared first, so
    // it outlives G.
    optest::TParsed P(Q, Text);
    // The grouping receives the GROUP BY items and the select list. Every select-list column or
    // expression must then be covered by the group columns or an aggregate, or Open raises.
    auto G = std::make_unique<TKVRAOGroupBy>(BaseTable(Q, "a"), &P.Block().GroupBy, P.SelectList());
    G->BindSelectList(P.SelectList(), false);
    // Checking of group fields, GROUP BY names and expressions happens on this call.
    G->Open(true, nullptr, nullptr);
}

// BY lists live at namespace scope so the pointers stored in the case lambdas stay valid for the
// whole test. NoNames is an empty list, not a null pointer; it triggers the empty-BY-list error,
// while nullptr means no BY list at all.
const std::vector<std::string> NoNames;
// A name that neither side's select list has.
const std::vector<std::string> ByZZ{"zz"};
// "m" is in the left select list of its case but not the right; "zz" is on neither side.
const std::vector<std::string> ByOneSide{"m", "zz"};
// "k" appears on both sides of its case, so the pairing succeeds.
const std::vector<std::string> ByK{"k"};

// One test walks every case in order on the same fixture, so a failing case does not stop the ones
// after it.
TEST_F(MergeErrors, EveryCodeWithItsMessage) {
    const std::string BlobText = "cannot be compared: only UNION ALL takes BLOB, memo, bytes and GUID columns";
    struct TCase {
        // Shown by SCOPED_TRACE, so a failure report names the case it came from.
        const char* Name;
        // Builds and opens the operator tree through the given query; whatever Open throws escapes
        // to RaisedBy.
        std::function<void(IKVRQuery&)> Run;
        std::int32_t Code;  // 0: no error
        // The expected text without the " - Native error" suffix, which Native appends from Code.
        std::string Message;
    };
    // Each group of raising cases sits beside a near miss with Code 0 that must open cleanly.
    // Examples are memo keys, a cross join, CORRESPONDING by name, UNION ALL over BLOBs and
    // grouping by a plain-column alias.
    const TCase Cases[] = {
        // ---- joins ----
        {"a BLOB key pair is compared per row and its values cannot be",
         [](IKVRQuery& Q) { RunJoin(Q, {{"a", "bl"}}, {{"c", "bl"}}); }, errJoinCompare,
         "Cannot compare values for fields: bl, bl_1. Error: Unknown DataType: 'BLOB' - Native error: 30047"},
        {"a text key against a date key: a text that is no date",
         [](IKVRQuery& Q) { RunJoin(Q, {{"a", "s"}}, {{"c", "d"}}); }, errJoinCompare,
         "Cannot compare values for fields: s, d_1. Error: Cannot cast from 'STRING' to 'DATE' - Native error: 30051"},
        {"the same pair listed the other way round names the left column first",
         [](IKVRQuery& Q) { RunJoin(Q, {{"c", "d"}}, {{"a", "s"}}); }, errJoinCompare,
         "Cannot compare values for fields: s, d_1. Error: Cannot cast from 'STRING' to 'DATE' - Native error: 30051"},
        {"a LEFT join meets the bad pair after padded rows",
         [](IKVRQuery& Q) { RunJoin(Q, {{"a", "k"}, {"a", "bl"}}, {{"c", "k"}, {"c", "bl"}}, jkLeft); },
         errJoinCompare,
         "Cannot compare values for fields: bl, bl_1. Error: Unknown DataType: 'BLOB' - Native error: 30047"},
        {"memo keys compare as texts", [](IKVRQuery& Q) { RunJoin(Q, {{"a", "m"}}, {{"c", "s"}}); }, 0, ""},
        {"two left keys, one right", [](IKVRQuery& Q) { RunJoin(Q, {{"a", "k"}, {"a", "s"}}, {{"c", "k"}}); },
         errJoinListLengths, "Error - different list lengths. L1 = 2, L2 = 1"},
        {"no left key list, one right key", [](IKVRQuery& Q) { RunJoin(Q, {}, {{"c", "k"}}); }, errJoinListLengths,
         "Error - different list lengths. L1 = 0, L2 = 1"},
        {"a cross join ignores the lists", [](IKVRQuery& Q) { RunJoin(Q, {{"a", "k"}}, {}, jkCross); }, 0, ""},
        {"a left key naming no column", [](IKVRQuery& Q) { RunJoin(Q, {{"a", "zz"}}, {{"c", "k"}}); },
         errJoinLeftField, "Invalid field for join operation. Table name = 'a', FieldName = 'zz', i = 0, FieldExists = 0"},
        {"a left key of a table the join does not have",
         [](IKVRQuery& Q) { RunJoin(Q, {{"a", "k"}, {"x", "k"}}, {{"c", "k"}, {"c", "s"}}); }, errJoinLeftField,
         "Invalid field for join operation. Table name = 'x', FieldName = 'k', i = 1, FieldExists = 0"},
        {"an unqualified left key both inputs have", [](IKVRQuery& Q) { RunJoin(Q, {{"", "k"}}, {{"c", "k"}}); },
         errJoinLeftField, "Invalid field for join operation. Table name = '', FieldName = 'k', i = 0, FieldExists = 2"},
        {"a right key naming no column",
         [](IKVRQuery& Q) { RunJoin(Q, {{"a", "k"}, {"a", "s"}}, {{"c", "k"}, {"c", "zz"}}); }, errJoinRightField,
         "Invalid field for join operation. Table name = 'c', FieldName = 'zz', i = 1, FieldExists = 0"},
        {"an unqualified right key both inputs have", [](IKVRQuery& Q) { RunJoin(Q, {{"a", "k"}}, {{"", "id"}}); },
         errJoinRightField,
         "Invalid field for join operation. Table name = '', FieldName = 'id', i = 0, FieldExists = 2"},
        {"an unqualified key only one input has", [](IKVRQuery& Q) { RunJoin(Q, {{"", "m"}}, {{"c", "s"}}); }, 0, ""},
        {"both keys from the left input", [](IKVRQuery& Q) { RunJoin(Q, {{"a", "k"}}, {{"a", "s"}}); },
         errJoinSameTable, "Both join fields are from the same table. Field1 = 'k', Field2 = 's', No1 = 1, No2 = 2."},
        {"both keys of the second pair from the right input",
         [](IKVRQuery& Q) { RunJoin(Q, {{"a", "k"}, {"c", "k"}}, {{"c", "k"}, {"c", "s"}}); }, errJoinSameTable,
         "Both join fields are from the same table. Field1 = 'k', Field2 = 's', No1 = 11, No2 = 12."},
        // ---- set operations ----
        {"INTERSECT of a text and a date column: a text that is no date",
         [](IKVRQuery& Q) { RunSet(Q, "select s from a", "select d from c", sopIntersect, true); }, errUnionCompare,
         "Cannot compare values for fields: s, d. Error: Cannot cast from 'STRING' to 'DATE' - Native error: 30051"},
        {"EXCEPT ALL of the same pair",
         [](IKVRQuery& Q) { RunSet(Q, "select s from a", "select d from c", sopExcept, false); }, errUnionCompare,
         "Cannot compare values for fields: s, d. Error: Cannot cast from 'STRING' to 'DATE' - Native error: 30051"},
        {"an invalid set operation",
         [](IKVRQuery& Q) { RunSet(Q, "select k from a", "select k from c", static_cast<TKVRSetOperation>(7), true); },
         errUnionType, "Invalid union type = 7"},
        {"an empty CORRESPONDING BY list",
         [](IKVRQuery& Q) { RunSet(Q, "select k from a", "select k from c", sopUnion, true, true, &NoNames); },
         errUnionEmptyByList, "Empty field list, item count = 0"},
        {"positional pairing of two columns with one",
         [](IKVRQuery& Q) { RunSet(Q, "select k, s from a", "select k from c", sopUnion, false); },
         errUnionListLengths, "Error - different list lengths. L1 = 2, L2 = 1"},
        {"positional EXCEPT of one column with three",
         [](IKVRQuery& Q) { RunSet(Q, "select k from a", "select k, s, d from c", sopExcept, true); },
         errUnionListLengths, "Error - different list lengths. L1 = 1, L2 = 3"},
        {"CORRESPONDING pairs by name instead",
         [](IKVRQuery& Q) { RunSet(Q, "select k, s from a", "select k from c", sopUnion, false, true); }, 0, ""},
        {"CORRESPONDING BY a name neither side has",
         [](IKVRQuery& Q) { RunSet(Q, "select k from a", "select k from c", sopUnion, true, true, &ByZZ); },
         errUnionNoColumn, "Empty field list, item count = 0"},
        {"CORRESPONDING BY names only one side has",
         [](IKVRQuery& Q) { RunSet(Q, "select k, m from a", "select k from c", sopUnion, false, true, &ByOneSide); },
         errUnionNoColumn, "Empty field list, item count = 0"},
        {"CORRESPONDING without a shared name",
         [](IKVRQuery& Q) { RunSet(Q, "select k as p from a", "select s as q from c", sopIntersect, true, true); },
         errUnionNoColumn, "Empty field list, item count = 0"},
        {"CORRESPONDING BY a shared name",
         [](IKVRQuery& Q) { RunSet(Q, "select k, m from a", "select s, k from c", sopExcept, true, true, &ByK); }, 0,
         ""},
        {"UNION over a BLOB column",
         [](IKVRQuery& Q) { RunSet(Q, "select bl from a", "select bl from c", sopUnion, true); },
         errSetColumnNotComparable, "Column 'bl' (BLOB) " + BlobText},
        {"INTERSECT ALL over a memo column",
         [](IKVRQuery& Q) { RunSet(Q, "select k, m from a", "select k, s from c", sopIntersect, false); },
         errSetColumnNotComparable, "Column 'm' (MEMO) " + BlobText},
        {"EXCEPT over a bytes column on the right",
         [](IKVRQuery& Q) { RunSet(Q, "select s from a", "select y from c", sopExcept, true); },
         errSetColumnNotComparable, "Column 'y' (BYTES) " + BlobText},
        {"UNION over a GUID column",
         [](IKVRQuery& Q) { RunSet(Q, "select g from a", "select s from c", sopUnion, true); },
         errSetColumnNotComparable, "Column 'g' (GUID) " + BlobText},
        {"a BLOB paired with a number is named before the types are matched",
         [](IKVRQuery& Q) { RunSet(Q, "select k from a", "select bl from c", sopUnion, true); },
         errSetColumnNotComparable, "Column 'bl' (BLOB) " + BlobText},
        {"UNION ALL takes them all",
         [](IKVRQuery& Q) { RunSet(Q, "select bl, m, y, g from a", "select bl, s, y, s from c", sopUnion, false); }, 0, ""},
        {"a date and a logical column",
         [](IKVRQuery& Q) { RunSet(Q, "select d from a", "select l from c", sopUnion, true); }, errSetColumnTypes,
         "Columns 'd' (DATE) and 'l' (LOGICAL) of a set operation have no common type"},
        {"a logical and a currency column under UNION ALL",
         [](IKVRQuery& Q) { RunSet(Q, "select k, l from a", "select k, cu from c", sopUnion, false); },
         errSetColumnTypes, "Columns 'l' (LOGICAL) and 'cu' (CURRENCY) of a set operation have no common type"},
        {"a currency and a date column paired by name",
         [](IKVRQuery& Q) { RunSet(Q, "select cu as d from a", "select d from c", sopExcept, true, true); },
         errSetColumnTypes, "Columns 'd' (CURRENCY) and 'd' (DATE) of a set operation have no common type"},
        // ---- grouping ----
        {"a select-list column not grouped",
         [](IKVRQuery& Q) { RunGroup(Q, "select s, count(*) from a group by k"); }, errGroupFieldNotGrouped,
         "Field is not included in GROUP BY list. Table name = '', Field name = 's', FieldNo = 2, "
         "Found field name = 's'"},
        {"a qualified select-list column not grouped",
         [](IKVRQuery& Q) { RunGroup(Q, "select k, a.d from a group by k, s"); }, errGroupFieldNotGrouped,
         "Field is not included in GROUP BY list. Table name = 'a', Field name = 'd', FieldNo = 3, "
         "Found field name = 'd'"},
        {"a GROUP BY name no column has", [](IKVRQuery& Q) { RunGroup(Q, "select k from a group by zz"); },
         errGroupByField, "Invalid field for 'GROUP BY.' Table name = '', FieldName = 'zz', i = 0, FieldExists = 0"},
        {"a GROUP BY item of another table",
         [](IKVRQuery& Q) { RunGroup(Q, "select k, count(*) from a group by k, c.s"); }, errGroupByField,
         "Invalid field for 'GROUP BY.' Table name = 'c', FieldName = 's', i = 1, FieldExists = 0"},
        {"a GROUP BY alias of a computed column",
         [](IKVRQuery& Q) { RunGroup(Q, "select k * 2 as x, count(*) from a group by x"); }, errGroupByField,
         "Invalid field for 'GROUP BY.' Table name = '', FieldName = 'x', i = 0, FieldExists = 0"},
        {"a GROUP BY alias of an aggregate",
         [](IKVRQuery& Q) { RunGroup(Q, "select k, count(*) as n from a group by n"); }, errGroupByField,
         "Invalid field for 'GROUP BY.' Table name = '', FieldName = 'n', i = 0, FieldExists = 0"},
        {"a GROUP BY alias of a plain column",
         [](IKVRQuery& Q) { RunGroup(Q, "select k as kk, count(*) from a group by kk"); }, 0, ""},
        {"an expression over a column not grouped",
         [](IKVRQuery& Q) { RunGroup(Q, "select k + id as x, count(*) from a group by k"); }, errGroupByExpression,
         "Expression (Name=\"x\", DisplayName=\"x\") cannot be used with GROUP BY. Possibly expression is not "
         "aggregate, but it uses fields not included into group fields"},
        {"an expression over the group columns and an aggregate",
         [](IKVRQuery& Q) { RunGroup(Q, "select k * 2 + 1 as x, sum(id) + k as y from a group by k"); }, 0, ""},
    };
    // Cases run in array order against one database, so a case must not depend on state left by an
    // earlier one.
    for (const TCase& C : Cases) {
        // Tags every expectation failure inside this iteration with the case name.
        SCOPED_TRACE(C.Name);
        // RaisedBy runs the case and reports what escaped: its kind, native code and full text,
        // with Kind "none" when nothing was thrown.
        const TRaised R = RaisedBy([&] { C.Run(Q); });
        if (C.Code == 0) {
            // If a case meant to pass does raise, the streamed text shows which error it was.
            EXPECT_EQ(R.Kind, "none") << R.Text;
            continue;
        }
        // EXPECT rather than ASSERT, so a wrong kind still reports the code and text checks and
        // the loop goes on to the remaining cases.
        EXPECT_EQ(R.Kind, "EKVRException");
        EXPECT_EQ(R.Code, C.Code);
        // The whole text is compared, not a substring, so any change to the message wording, its
        // argument values or the appended code fails the case.
        EXPECT_EQ(R.Text, Native(C.Message, C.Code));
    }
}

}  // namespace
