// Join trees built by hand over the tables of tests/data/sql/joins, each compared with what the sqlite3
// command line answers to the equivalent SELECT over the same rows (see the folder's README). Each case holds
// the SELECT given to sqlite3 beside the tree; the test checks that the text agrees with the one recorded in
// expected.txt, so tree and expectation cannot drift apart.
//
// The small tables put every kind of join (inner, left, right, full, cross, NATURAL, USING) against every kind
// of key (unique, repeated on both sides, NULL on one side, NULL on both, two key pairs), with and without a
// residue the pairs must also meet, and joins whose input is another join. The big tables (1000 and 800 rows,
// low keys repeated up to two dozen times) are joined with the RAM of "TEMP" tables shrunk, so the join's
// result table spills to a temporary file; their rows are checked as counts and sums of ids per key bucket.
//
// Rows are compared as sorted multisets, by column position, through explicit column lists: the engine shows
// both copies of a NATURAL or USING column under "*", sqlite3 one.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/sql/KVRMergeOperators.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "platform/TempFiles.h"
#include "tests/sql/LeftoverProbes.h"
#include "tests/sql/OperatorTestSupport.h"
#include "tests/storage/MemTempTestSupport.h"

namespace {

using namespace sqltest;
using TRows = std::vector<std::string>;

const char* const kSmall = "sql/joins/small.sql";
const char* const kBig = "sql/joins/big.sql";
const char* const kExpected = "sql/joins/expected.txt";

// expected.txt's cases, all "sorted": their rows sorted as byte strings.
std::map<std::string, optest::TExpectedCase> ReadExpected() {
    std::map<std::string, optest::TExpectedCase> Cases = optest::ReadExpectedCases(kExpected);
    for (const auto& [Name, Case] : Cases) EXPECT_EQ(Case.Mode, "sorted") << Name;
    return Cases;
}

// What a join builder adds: the key lists, which must outlive the operators that took them.
class TBuild : public optest::TTreeBuilder {
public:
    using TTreeBuilder::TTreeBuilder;

    // The live base table Name, answering to Alias when given.
    std::unique_ptr<TKVRAO> T(const std::string& Name, const std::string& Alias = std::string()) {
        return Base(Name, Alias);
    }

    // A join of L and R on the key lists ("a.kd;a.kn" against "b.kd;b.kn", pairwise; empty: none) and the
    // residue (a condition over both inputs' columns; empty: none).
    std::unique_ptr<TKVRAO> Join(std::unique_ptr<TKVRAO> L, std::unique_ptr<TKVRAO> R, TKVRJoinKind Kind,
                                 const std::string& LeftKeys, const std::string& RightKeys,
                                 const std::string& Residue = std::string()) {
        std::unique_ptr<TKVRExpression> Where;
        if (!Residue.empty()) Where = Parse("select * from t where " + Residue).TakeWhere();
        return std::make_unique<TKVRAOJoin>(std::move(L), std::move(R), Kind, false, Keys(LeftKeys), Keys(RightKeys),
                                            std::move(Where));
    }

    // A NATURAL join of L and R.
    static std::unique_ptr<TKVRAO> Natural(std::unique_ptr<TKVRAO> L, std::unique_ptr<TKVRAO> R, TKVRJoinKind Kind) {
        return std::make_unique<TKVRAOJoin>(std::move(L), std::move(R), Kind, true, nullptr, nullptr, nullptr);
    }

    // A cross join: an inner join without keys and without residue.
    static std::unique_ptr<TKVRAO> Cross(std::unique_ptr<TKVRAO> L, std::unique_ptr<TKVRAO> R) {
        return std::make_unique<TKVRAOJoin>(std::move(L), std::move(R), jkInner, false, nullptr, nullptr, nullptr);
    }

    // AO showing Columns (a select list of qualified columns).
    std::unique_ptr<TKVRAO> Show(std::unique_ptr<TKVRAO> AO, const std::string& Columns) {
        AO->BindSelectList(Parse("select " + Columns + " from t").SelectList(), false);
        return AO;
    }

private:
    // The key list of "table.field;..." items, or nil for an empty text.
    const TKVRFields* Keys(const std::string& List) {
        if (List.empty()) return nullptr;
        auto Fields = std::make_unique<TKVRFields>();
        std::size_t Start = 0;
        while (Start <= List.size()) {
            const std::size_t End = std::min(List.find(';', Start), List.size());
            const std::string Item = List.substr(Start, End - Start);
            const std::size_t Dot = Item.find('.');
            Fields->AddField(Item.substr(0, Dot), Item.substr(Dot + 1));
            Start = End + 1;
        }
        FKeys.push_back(std::move(Fields));
        return FKeys.back().get();
    }

    std::vector<std::unique_ptr<TKVRFields>> FKeys;
};

struct TCase {
    const char* Name;
    const char* SQLite;  // the SELECT given to sqlite3, as recorded in expected.txt
    std::function<std::unique_ptr<TKVRAO>(TBuild&)> Build;
};

// A join of a and b of Kind on one key column of each (the same name) and the residue, showing a's id and
// key, then b's: the shape of the key-kind matrix.
TCase Matrix(const char* Name, const char* SQLite, TKVRJoinKind Kind, std::string Key, std::string Residue = "") {
    return {Name, SQLite, [Kind, Key, Residue](TBuild& B) {
                return B.Show(B.Join(B.T("a"), B.T("b"), Kind, "a." + Key, "b." + Key, Residue),
                              "a.id, a." + Key + ", b.id, b." + Key);
            }};
}

const char* const kRes = "a.v < b.w";

const std::vector<TCase>& SmallCases() {
    static const std::vector<TCase> Cases = {
        // The matrix over a (6 rows) and b (5 rows): ku unique, kd repeated on both sides (two by two gives
        // four rows, twice), kn NULL in a only, kb NULL on both sides, ks a repeated text key; without and
        // with the residue a.v < b.w (NULL on either side makes it fail). An inner or full join puts b, the
        // smaller input, on the left.
        Matrix("inner_unique", "select a.id, a.ku, b.id, b.ku from a join b on a.ku = b.ku", jkInner, "ku"),
        Matrix("inner_dup", "select a.id, a.kd, b.id, b.kd from a join b on a.kd = b.kd", jkInner, "kd"),
        Matrix("inner_null_one_side", "select a.id, a.kn, b.id, b.kn from a join b on a.kn = b.kn", jkInner, "kn"),
        Matrix("inner_null_both", "select a.id, a.kb, b.id, b.kb from a join b on a.kb = b.kb", jkInner, "kb"),
        Matrix("inner_text_dup", "select a.id, a.ks, b.id, b.ks from a join b on a.ks = b.ks", jkInner, "ks"),
        Matrix("inner_dup_residue", "select a.id, a.kd, b.id, b.kd from a join b on a.kd = b.kd and a.v < b.w",
               jkInner, "kd", kRes),
        Matrix("left_unique", "select a.id, a.ku, b.id, b.ku from a left join b on a.ku = b.ku", jkLeft, "ku"),
        Matrix("left_dup", "select a.id, a.kd, b.id, b.kd from a left join b on a.kd = b.kd", jkLeft, "kd"),
        Matrix("left_null_one_side", "select a.id, a.kn, b.id, b.kn from a left join b on a.kn = b.kn", jkLeft,
               "kn"),
        Matrix("left_null_both", "select a.id, a.kb, b.id, b.kb from a left join b on a.kb = b.kb", jkLeft, "kb"),
        Matrix("left_text_dup", "select a.id, a.ks, b.id, b.ks from a left join b on a.ks = b.ks", jkLeft, "ks"),
        Matrix("left_unique_residue",
               "select a.id, a.ku, b.id, b.ku from a left join b on a.ku = b.ku and a.v < b.w", jkLeft, "ku", kRes),
        Matrix("left_dup_residue", "select a.id, a.kd, b.id, b.kd from a left join b on a.kd = b.kd and a.v < b.w",
               jkLeft, "kd", kRes),
        Matrix("left_null_one_side_residue",
               "select a.id, a.kn, b.id, b.kn from a left join b on a.kn = b.kn and a.v < b.w", jkLeft, "kn", kRes),
        Matrix("left_null_both_residue",
               "select a.id, a.kb, b.id, b.kb from a left join b on a.kb = b.kb and a.v < b.w", jkLeft, "kb", kRes),
        Matrix("right_unique", "select a.id, a.ku, b.id, b.ku from a right join b on a.ku = b.ku", jkRight, "ku"),
        Matrix("right_dup", "select a.id, a.kd, b.id, b.kd from a right join b on a.kd = b.kd", jkRight, "kd"),
        Matrix("right_null_one_side", "select a.id, a.kn, b.id, b.kn from a right join b on a.kn = b.kn", jkRight,
               "kn"),
        Matrix("right_null_both", "select a.id, a.kb, b.id, b.kb from a right join b on a.kb = b.kb", jkRight,
               "kb"),
        Matrix("right_unique_residue",
               "select a.id, a.ku, b.id, b.ku from a right join b on a.ku = b.ku and a.v < b.w", jkRight, "ku",
               kRes),
        Matrix("right_dup_residue",
               "select a.id, a.kd, b.id, b.kd from a right join b on a.kd = b.kd and a.v < b.w", jkRight, "kd",
               kRes),
        Matrix("right_null_one_side_residue",
               "select a.id, a.kn, b.id, b.kn from a right join b on a.kn = b.kn and a.v < b.w", jkRight, "kn",
               kRes),
        Matrix("right_null_both_residue",
               "select a.id, a.kb, b.id, b.kb from a right join b on a.kb = b.kb and a.v < b.w", jkRight, "kb",
               kRes),
        Matrix("full_unique", "select a.id, a.ku, b.id, b.ku from a full join b on a.ku = b.ku", jkFull, "ku"),
        Matrix("full_dup", "select a.id, a.kd, b.id, b.kd from a full join b on a.kd = b.kd", jkFull, "kd"),
        Matrix("full_null_one_side", "select a.id, a.kn, b.id, b.kn from a full join b on a.kn = b.kn", jkFull,
               "kn"),
        Matrix("full_null_both", "select a.id, a.kb, b.id, b.kb from a full join b on a.kb = b.kb", jkFull, "kb"),
        Matrix("full_text_dup", "select a.id, a.ks, b.id, b.ks from a full join b on a.ks = b.ks", jkFull, "ks"),
        Matrix("full_unique_residue",
               "select a.id, a.ku, b.id, b.ku from a full join b on a.ku = b.ku and a.v < b.w", jkFull, "ku", kRes),
        // A key group where some rows of each side meet and others meet none: each row once.
        Matrix("full_dup_residue", "select a.id, a.kd, b.id, b.kd from a full join b on a.kd = b.kd and a.v < b.w",
               jkFull, "kd", kRes),
        Matrix("full_null_one_side_residue",
               "select a.id, a.kn, b.id, b.kn from a full join b on a.kn = b.kn and a.v < b.w", jkFull, "kn", kRes),
        Matrix("full_null_both_residue",
               "select a.id, a.kb, b.id, b.kb from a full join b on a.kb = b.kb and a.v < b.w", jkFull, "kb", kRes),
        Matrix("full_text_dup_residue",
               "select a.id, a.ks, b.id, b.ks from a full join b on a.ks = b.ks and a.v < b.w", jkFull, "ks", kRes),

        // b, the smaller input, written on the left: the inputs are not swapped.
        {"inner_dup_smaller_left", "select b.id, b.kd, a.id, a.kd from b join a on b.kd = a.kd",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("b"), B.T("a"), jkInner, "b.kd", "a.kd"), "b.id, b.kd, a.id, a.kd");
         }},
        {"full_dup_smaller_left", "select b.id, b.kd, a.id, a.kd from b full join a on b.kd = a.kd",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("b"), B.T("a"), jkFull, "b.kd", "a.kd"), "b.id, b.kd, a.id, a.kd");
         }},
        {"full_dup_residue_smaller_left",
         "select b.id, b.kd, a.id, a.kd from b full join a on b.kd = a.kd and a.v < b.w",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("b"), B.T("a"), jkFull, "b.kd", "a.kd", kRes), "b.id, b.kd, a.id, a.kd");
         }},
        {"left_dup_residue_smaller_left",
         "select b.id, b.kd, a.id, a.kd from b left join a on b.kd = a.kd and a.v < b.w",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("b"), B.T("a"), jkLeft, "b.kd", "a.kd", kRes), "b.id, b.kd, a.id, a.kd");
         }},
        // A key pair whose first column is the right input's.
        {"left_pair_written_backwards", "select a.id, b.id from a left join b on b.kd = a.kd",
         [](TBuild& B) { return B.Show(B.Join(B.T("a"), B.T("b"), jkLeft, "b.kd", "a.kd"), "a.id, b.id"); }},
        // An INTEGER key against a DOUBLE one: both numbers, merged on (3 meets 3.0 twice; 2.5 meets nothing).
        {"inner_int_double", "select a.id, a.kd, b.id, b.kf from a join b on a.kd = b.kf",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("a"), B.T("b"), jkInner, "a.kd", "b.kf"), "a.id, a.kd, b.id, b.kf");
         }},
        {"full_int_double", "select a.id, a.kd, b.id, b.kf from a full join b on a.kd = b.kf",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("a"), B.T("b"), jkFull, "a.kd", "b.kf"), "a.id, a.kd, b.id, b.kf");
         }},
        // A residue and no keys: every pair of rows is tried.
        {"inner_residue_only", "select a.id, a.v, b.id, b.w from a join b on a.v < b.w",
         [](TBuild& B) { return B.Show(B.Join(B.T("a"), B.T("b"), jkInner, "", "", kRes), "a.id, a.v, b.id, b.w"); }},
        {"left_residue_only", "select a.id, a.v, b.id, b.w from a left join b on a.v < b.w",
         [](TBuild& B) { return B.Show(B.Join(B.T("a"), B.T("b"), jkLeft, "", "", kRes), "a.id, a.v, b.id, b.w"); }},
        {"right_residue_only", "select a.id, a.v, b.id, b.w from a right join b on a.v < b.w",
         [](TBuild& B) { return B.Show(B.Join(B.T("a"), B.T("b"), jkRight, "", "", kRes), "a.id, a.v, b.id, b.w"); }},
        {"full_residue_only", "select a.id, a.v, b.id, b.w from a full join b on a.v < b.w",
         [](TBuild& B) { return B.Show(B.Join(B.T("a"), B.T("b"), jkFull, "", "", kRes), "a.id, a.v, b.id, b.w"); }},

        // Two key pairs: a row whose second key is NULL meets nothing.
        {"inner_two_keys", "select a.id, b.id from a join b on a.kd = b.kd and a.kn = b.kn",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("a"), B.T("b"), jkInner, "a.kd;a.kn", "b.kd;b.kn"), "a.id, b.id");
         }},
        {"left_two_keys", "select a.id, b.id from a left join b on a.kd = b.kd and a.kn = b.kn",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("a"), B.T("b"), jkLeft, "a.kd;a.kn", "b.kd;b.kn"), "a.id, b.id");
         }},
        {"right_two_keys", "select a.id, b.id from a right join b on a.kd = b.kd and a.kn = b.kn",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("a"), B.T("b"), jkRight, "a.kd;a.kn", "b.kd;b.kn"), "a.id, b.id");
         }},
        {"full_two_keys", "select a.id, b.id from a full join b on a.kd = b.kd and a.kn = b.kn",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("a"), B.T("b"), jkFull, "a.kd;a.kn", "b.kd;b.kn"), "a.id, b.id");
         }},
        {"full_two_keys_text", "select a.id, b.id from a full join b on a.ks = b.ks and a.kd = b.kd",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("a"), B.T("b"), jkFull, "a.ks;a.kd", "b.ks;b.kd"), "a.id, b.id");
         }},
        {"full_two_keys_residue", "select a.id, b.id from a full join b on a.kd = b.kd and a.ks = b.ks and a.v < b.w",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("a"), B.T("b"), jkFull, "a.kd;a.ks", "b.kd;b.ks", kRes), "a.id, b.id");
         }},

        // Cross joins, an empty input too.
        {"cross", "select a.id, b.id from a cross join b",
         [](TBuild& B) { return B.Show(TBuild::Cross(B.T("a"), B.T("b")), "a.id, b.id"); }},
        {"cross_other", "select a.id, e.p, e.q from a cross join e",
         [](TBuild& B) { return B.Show(TBuild::Cross(B.T("a"), B.T("e")), "a.id, e.p, e.q"); }},
        {"cross_empty", "select a.id, f.p from a cross join f",
         [](TBuild& B) { return B.Show(TBuild::Cross(B.T("a"), B.T("f")), "a.id, f.p"); }},
        // An empty input under each kind of key join.
        {"inner_empty", "select a.id, f.p from a join f on a.kd = f.p",
         [](TBuild& B) { return B.Show(B.Join(B.T("a"), B.T("f"), jkInner, "a.kd", "f.p"), "a.id, f.p"); }},
        {"left_empty", "select a.id, f.p from a left join f on a.kd = f.p",
         [](TBuild& B) { return B.Show(B.Join(B.T("a"), B.T("f"), jkLeft, "a.kd", "f.p"), "a.id, f.p"); }},
        {"right_empty", "select f.p, a.id from f right join a on f.p = a.kd",
         [](TBuild& B) { return B.Show(B.Join(B.T("f"), B.T("a"), jkRight, "f.p", "a.kd"), "f.p, a.id"); }},
        {"full_empty", "select a.id, f.p from a full join f on a.kd = f.p",
         [](TBuild& B) { return B.Show(B.Join(B.T("a"), B.T("f"), jkFull, "a.kd", "f.p"), "a.id, f.p"); }},
        {"full_empty_left", "select f.p, a.id from f full join a on f.p = a.kd",
         [](TBuild& B) { return B.Show(B.Join(B.T("f"), B.T("a"), jkFull, "f.p", "a.kd"), "f.p, a.id"); }},

        // NATURAL: on every column the inputs share (a and c share kd and kn, a and d ku); with none shared,
        // a cross join.
        {"natural_two_columns", "select a.id, a.kd, a.kn, c.kd, c.kn, c.z from a natural join c",
         [](TBuild& B) {
             return B.Show(TBuild::Natural(B.T("a"), B.T("c"), jkInner), "a.id, a.kd, a.kn, c.kd, c.kn, c.z");
         }},
        {"natural_left_two_columns", "select a.id, c.kd, c.kn, c.z from a natural left join c",
         [](TBuild& B) { return B.Show(TBuild::Natural(B.T("a"), B.T("c"), jkLeft), "a.id, c.kd, c.kn, c.z"); }},
        {"natural_right_two_columns", "select a.id, c.kd, c.kn, c.z from a natural right join c",
         [](TBuild& B) { return B.Show(TBuild::Natural(B.T("a"), B.T("c"), jkRight), "a.id, c.kd, c.kn, c.z"); }},
        {"natural_full_two_columns", "select a.id, a.kd, a.kn, c.z from a natural full join c",
         [](TBuild& B) { return B.Show(TBuild::Natural(B.T("a"), B.T("c"), jkFull), "a.id, a.kd, a.kn, c.z"); }},
        {"natural_one_column", "select a.id, d.di, d.y from a natural join d",
         [](TBuild& B) { return B.Show(TBuild::Natural(B.T("a"), B.T("d"), jkInner), "a.id, d.di, d.y"); }},
        {"natural_no_common_column", "select a.id, e.p, e.q from a natural join e",
         [](TBuild& B) { return B.Show(TBuild::Natural(B.T("a"), B.T("e"), jkInner), "a.id, e.p, e.q"); }},
        {"natural_left_no_common_column", "select a.id, e.q from a natural left join e",
         [](TBuild& B) { return B.Show(TBuild::Natural(B.T("a"), B.T("e"), jkLeft), "a.id, e.q"); }},
        {"natural_empty", "select a.id, f.q from a natural join f",
         [](TBuild& B) { return B.Show(TBuild::Natural(B.T("a"), B.T("f"), jkInner), "a.id, f.q"); }},

        // USING: key lists naming the same column on both sides.
        {"using_inner", "select a.id, a.kd, b.id, b.kd from a join b using (kd)",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("a"), B.T("b"), jkInner, "a.kd", "b.kd"), "a.id, a.kd, b.id, b.kd");
         }},
        {"using_left", "select a.id, b.id from a left join b using (kn)",
         [](TBuild& B) { return B.Show(B.Join(B.T("a"), B.T("b"), jkLeft, "a.kn", "b.kn"), "a.id, b.id"); }},
        {"using_right", "select a.id, b.id from a right join b using (kb)",
         [](TBuild& B) { return B.Show(B.Join(B.T("a"), B.T("b"), jkRight, "a.kb", "b.kb"), "a.id, b.id"); }},
        {"using_full_two_columns", "select a.id, b.id from a full join b using (kd, ks)",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("a"), B.T("b"), jkFull, "a.kd;a.ks", "b.kd;b.ks"), "a.id, b.id");
         }},

        // A table joined with itself under two aliases.
        {"self_dup", "select x.id, y.id from a x join a y on x.kd = y.kd",
         [](TBuild& B) { return B.Show(B.Join(B.T("a", "x"), B.T("a", "y"), jkInner, "x.kd", "y.kd"), "x.id, y.id"); }},

        // A join whose input is a join: the inner one is materialised and sorted on the outer key; it shows
        // the columns the outer join needs, or every column.
        {"three_inner_inner", "select a.id, b.id, d.y from a join b on a.kd = b.kd join d on b.ku = d.ku",
         [](TBuild& B) {
             auto AB = B.Show(B.Join(B.T("a"), B.T("b"), jkInner, "a.kd", "b.kd"), "a.id, b.id, b.ku");
             return B.Show(B.Join(std::move(AB), B.T("d"), jkInner, "b.ku", "d.ku"), "a.id, b.id, d.y");
         }},
        {"three_inner_inner_all_columns",
         "select a.id, b.id, d.y from a join b on a.kd = b.kd join d on b.ku = d.ku",
         [](TBuild& B) {
             auto AB = B.Join(B.T("a"), B.T("b"), jkInner, "a.kd", "b.kd");
             return B.Show(B.Join(std::move(AB), B.T("d"), jkInner, "b.ku", "d.ku"), "a.id, b.id, d.y");
         }},
        // b's key is NULL where the left join padded b: such rows meet no row of d.
        {"three_left_full", "select a.id, b.id, d.y from a left join b on a.ku = b.ku full join d on b.ku = d.ku",
         [](TBuild& B) {
             auto AB = B.Show(B.Join(B.T("a"), B.T("b"), jkLeft, "a.ku", "b.ku"), "a.id, b.id, b.ku");
             return B.Show(B.Join(std::move(AB), B.T("d"), jkFull, "b.ku", "d.ku"), "a.id, b.id, d.y");
         }},
        // A residue on a column of the inner join's input.
        {"three_full_left_residue",
         "select a.id, b.id, d.di from a full join b on a.kd = b.kd left join d on b.ku = d.ku and a.v < 6",
         [](TBuild& B) {
             auto AB = B.Show(B.Join(B.T("a"), B.T("b"), jkFull, "a.kd", "b.kd"), "a.id, a.v, b.id, b.ku");
             return B.Show(B.Join(std::move(AB), B.T("d"), jkLeft, "b.ku", "d.ku", "a.v < 6"), "a.id, b.id, d.di");
         }},
        // The join as the right input.
        {"three_right_input_join",
         "select a.id, b.id, d.y from a left join (b join d on b.ku = d.ku) on a.ku = b.ku",
         [](TBuild& B) {
             auto BD = B.Show(B.Join(B.T("b"), B.T("d"), jkInner, "b.ku", "d.ku"), "b.id, b.ku, d.y");
             return B.Show(B.Join(B.T("a"), std::move(BD), jkLeft, "a.ku", "b.ku"), "a.id, b.id, d.y");
         }},
        {"three_right_input_join_right",
         "select a.id, b.id, d.y from a right join (b join d on b.ku = d.ku) on a.kd = b.kd",
         [](TBuild& B) {
             auto BD = B.Join(B.T("b"), B.T("d"), jkInner, "b.ku", "d.ku");
             return B.Show(B.Join(B.T("a"), std::move(BD), jkRight, "a.kd", "b.kd"), "a.id, b.id, d.y");
         }},
        // NATURAL over a NATURAL join: a and c on kd and kn, then d on ku.
        {"three_natural", "select a.id, c.z, d.y from a natural join c natural join d",
         [](TBuild& B) {
             auto AC = TBuild::Natural(B.T("a"), B.T("c"), jkInner);
             return B.Show(TBuild::Natural(std::move(AC), B.T("d"), jkInner), "a.id, c.z, d.y");
         }},
    };
    return Cases;
}

// ---- the big tables ----------------------------------------------------------------------------------------

// The rows of a join of g and h showing g.k, h.k, g.id, h.id, aggregated as sqlite3's
//   select g.k / 10, h.k / 10, count(*), sum(g.id), sum(h.id), sum(g.id * h.id) ... group by g.k / 10, h.k / 10
// does (a sum of no value is NULL), in canonical row form, sorted.
TRows BucketSums(const TRows& JoinRows) {
    struct TSums {
        std::int64_t Count = 0;
        std::optional<std::int64_t> G, H, GH;
    };
    const auto Add = [](std::optional<std::int64_t>& S, std::int64_t V) { S = S.value_or(0) + V; };
    const auto Text = [](const std::optional<std::int64_t>& V) { return V ? std::to_string(*V) : "NULL"; };
    std::map<std::pair<std::string, std::string>, TSums> Buckets;
    for (const std::string& Row : JoinRows) {
        std::vector<std::string> V;
        for (std::size_t Start = 0;;) {
            const std::size_t End = Row.find(" | ", Start);
            V.push_back(Row.substr(Start, End == std::string::npos ? End : End - Start));
            if (End == std::string::npos) break;
            Start = End + 3;
        }
        if (V.size() != 4) {
            ADD_FAILURE() << "row " << Row;
            continue;
        }
        // keys are not negative: integer division as sqlite3's
        const auto Bucket = [](const std::string& K) { return K == "NULL" ? K : std::to_string(std::stoll(K) / 10); };
        TSums& S = Buckets[{Bucket(V[0]), Bucket(V[1])}];
        ++S.Count;
        const bool HasG = V[2] != "NULL", HasH = V[3] != "NULL";
        if (HasG) Add(S.G, std::stoll(V[2]));
        if (HasH) Add(S.H, std::stoll(V[3]));
        if (HasG && HasH) Add(S.GH, std::stoll(V[2]) * std::stoll(V[3]));
    }
    TRows Out;
    for (const auto& [Key, S] : Buckets)
        Out.push_back(Key.first + " | " + Key.second + " | " + std::to_string(S.Count) + " | " + Text(S.G) + " | " +
                      Text(S.H) + " | " + Text(S.GH));
    std::sort(Out.begin(), Out.end());
    return Out;
}

std::int64_t RowCount(const TRows& Buckets) {
    std::int64_t N = 0;
    for (const std::string& B : Buckets) {
        const std::size_t First = B.find(" | ");
        const std::size_t Second = B.find(" | ", First + 3);
        N += std::stoll(B.substr(Second + 3));
    }
    return N;
}

const std::vector<TCase>& BigCases() {
    static const std::vector<TCase> Cases = {
        {"big_inner",
         "select g.k / 10, h.k / 10, count(*), sum(g.id), sum(h.id), sum(g.id * h.id) from g join h on g.k = h.k "
         "group by g.k / 10, h.k / 10",
         [](TBuild& B) { return B.Show(B.Join(B.T("g"), B.T("h"), jkInner, "g.k", "h.k"), "g.k, h.k, g.id, h.id"); }},
        {"big_full_two_keys",
         "select g.k / 10, h.k / 10, count(*), sum(g.id), sum(h.id), sum(g.id * h.id) from g full join h "
         "on g.k = h.k and g.s = h.s group by g.k / 10, h.k / 10",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("g"), B.T("h"), jkFull, "g.k;g.s", "h.k;h.s"), "g.k, h.k, g.id, h.id");
         }},
        {"big_full_residue",
         "select g.k / 10, h.k / 10, count(*), sum(g.id), sum(h.id), sum(g.id * h.id) from g full join h "
         "on g.k = h.k and g.v < h.w group by g.k / 10, h.k / 10",
         [](TBuild& B) {
             return B.Show(B.Join(B.T("g"), B.T("h"), jkFull, "g.k", "h.k", "g.v < h.w"), "g.k, h.k, g.id, h.id");
         }},
    };
    return Cases;
}

// ---- the tests ---------------------------------------------------------------------------------------------

class KVRJoinsSQLite : public ::testing::Test {
protected:
    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
};

// Each small tree, opened as the root of a statement, gives the rows sqlite3 gives to its SELECT.
TEST_F(KVRJoinsSQLite, JoinsGiveTheRowsSQLiteGives) {
    LoadTables(Db.Database(), kSmall);
    const std::map<std::string, optest::TExpectedCase> Expected = ReadExpected();
    for (const TCase& C : SmallCases()) {
        SCOPED_TRACE(C.Name);
        const optest::TExpectedCase* Case = optest::FindCase(Expected, C.Name, C.SQLite);
        ASSERT_NE(Case, nullptr);
        TBuild B(Query);
        TRows Rows = optest::OpenedRows(*C.Build(B));
        std::sort(Rows.begin(), Rows.end());
        EXPECT_EQ(Rows, Case->Rows);
    }
}

// Joins of two tables of several pages each (1000 and 800 rows), low keys repeated up to two dozen times on
// each side, with the RAM of "TEMP" tables shrunk: the result table spills to a temporary file and reads back
// every row (counts and sums of ids per key bucket against sqlite3's; the sum of the id products pins the
// pairing).
TEST_F(KVRJoinsSQLite, LargeJoinsThatSpillGiveTheRowsSQLiteGives) {
    LoadTables(Db.Database(), kBig);
    const std::map<std::string, optest::TExpectedCase> Expected = ReadExpected();
    for (const TCase& C : BigCases()) {
        SCOPED_TRACE(C.Name);
        const optest::TExpectedCase* Case = optest::FindCase(Expected, C.Name, C.SQLite);
        ASSERT_NE(Case, nullptr);
        const std::set<std::string> FilesBefore = leftovers::OpenTempFiles(platform::GetTempPath());
        {
            // a tenth of the free memory: 10 KB of rows in RAM, a few hundred of the thousands of result rows
            memtemptest::TFreeMemoryScope Free(102400);
            TBuild B(Query);
            std::unique_ptr<TKVRAO> Root = C.Build(B);
            Root->Open(true, nullptr, nullptr);
            EXPECT_GT(leftovers::OpenTempFiles(platform::GetTempPath()).size(), FilesBefore.size())
                << "the result table spills";
            const TRows Sums = BucketSums(optest::ResultRows(*Root));
            EXPECT_EQ(Root->RecordCount(), RowCount(Case->Rows));
            EXPECT_EQ(Sums, Case->Rows);
        }
        EXPECT_EQ(leftovers::OpenTempFiles(platform::GetTempPath()), FilesBefore);
    }
}

// Every case sqlite3 answered has a tree, and names are not repeated.
TEST(KVRJoinsSQLiteFixture, EveryExpectedCaseHasATree) {
    optest::ExpectOneTreePerCase(ReadExpected(), SmallCases(), BigCases());
}

}  // namespace
