// TStringList: the text it joins and splits, the changes it reports and the indexes it refuses.
#include "host/HostStrings.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using host::TStringList;

namespace {

using TLines = std::vector<std::string>;

// Copies the lines through the list's begin/end iteration, so the tests compare plain vectors and
// gtest can print both sides when a check fails.
TLines LinesOf(const TStringList& L) { return TLines(L.begin(), L.end()); }

// A list whose OnChange counts its calls and records the lines each call found.
struct TWatched {
    TStringList List;
    int Calls = 0;
    std::vector<TLines> Seen;
    TWatched() {
        // The lambda captures this, so Calls and Seen belong to this object. Seen takes a snapshot
        // of the lines at each call, which shows whether the handler ran before or after the
        // change.
        List.OnChange = [this](TStringList& Sender) {
            EXPECT_EQ(&Sender, &List);
            ++Calls;
            Seen.push_back(LinesOf(Sender));
        };
    }
};

// An empty list joins to an empty string, not to a lone CR LF. Each line gets its own CR LF, the
// empty line included, so three lines give three breaks.
TEST(HostStrings, TextEndsEveryLineWithCrLf) {
    TStringList L;
    EXPECT_EQ(L.Text(), "");
    L.Add("first");
    EXPECT_EQ(L.Text(), "first\r\n");
    L.Add("");
    L.Add("third line");
    EXPECT_EQ(L.Text(), "first\r\n\r\nthird line\r\n");
}

TEST(HostStrings, SetTextSplitsOnEveryKindOfBreak) {
    struct TCase {
        const char* Name;
        std::string Text;
        TLines Lines;
    };
    // A break is a CR LF pair, a lone CR or a lone LF, and a CR directly followed by LF counts
    // once, so "\r\r\n" is two lines, not three. A final break ends the last line rather than
    // opening a new empty one, so "abc\r\n" is one line. Lines holding only spaces or tabs are
    // kept.
    const TCase Cases[] = {
        {"empty text", "", {}},
        {"one line without a break", "abc", {"abc"}},
        {"one line with its break", "abc\r\n", {"abc"}},
        {"CR LF", "a\r\nb", {"a", "b"}},
        {"lone CR", "a\rb", {"a", "b"}},
        {"lone LF", "a\nb", {"a", "b"}},
        {"the three kinds mixed", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
        {"trailing lone CR", "a\r", {"a"}},
        {"trailing lone LF", "a\n", {"a"}},
        {"only CR LF", "\r\n", {""}},
        {"two CRs", "\r\r", {"", ""}},
        {"LF then CR", "\n\r", {"", ""}},
        {"two CR LFs", "\r\n\r\n", {"", ""}},
        {"CR, CR LF", "\r\r\n", {"", ""}},
        {"empty line between", "a\n\nb", {"a", "", "b"}},
        {"blank lines kept", "  \r\n\t", {"  ", "\t"}},
    };
    for (const TCase& C : Cases) {
        TStringList L;
        L.Add("old");  // replaced, not added to
        L.SetText(C.Text);
        EXPECT_EQ(LinesOf(L), C.Lines) << C.Name;
        EXPECT_EQ(L.Count(), C.Lines.size()) << C.Name;
        EXPECT_EQ(L.Empty(), C.Lines.empty()) << C.Name;
    }
}

TEST(HostStrings, TextAndSetTextRoundTrip) {
    // The {""} case shows why the trailing-break rule matters: Text gives "\r\n", and SetText
    // reads that back as one empty line rather than none, so the round trip is exact.
    for (const TLines& Lines : {TLines{}, TLines{""}, TLines{"a", "", "b c"}, TLines{"", ""}}) {
        TStringList A;
        A.Assign(Lines);
        TStringList B;
        B.SetText(A.Text());
        EXPECT_EQ(LinesOf(B), Lines) << A.Text();
    }
}

TEST(HostStrings, OnChangeIsCalledOncePerChange) {
    TWatched W;
    W.List.Add("a");
    EXPECT_EQ(W.Calls, 1);
    EXPECT_EQ(W.Seen.back(), TLines{"a"}) << "called after the change";
    // Add returns the index of the new line, here 1 for the second line.
    EXPECT_EQ(W.List.Add("b"), 1u);
    EXPECT_EQ(W.Calls, 2);

    W.List.SetStrings(0, "A");
    EXPECT_EQ(W.Calls, 3);
    EXPECT_EQ(W.Seen.back(), (TLines{"A", "b"}));

    W.List.Delete(0);
    EXPECT_EQ(W.Calls, 4);
    EXPECT_EQ(W.Seen.back(), TLines{"b"});

    W.List.Assign({"x", "y", "z"});
    EXPECT_EQ(W.Calls, 5) << "an assignment of several lines is one change";
    EXPECT_EQ(W.Seen.back(), (TLines{"x", "y", "z"}));

    W.List.SetText("1\r\n2\n3\r4");
    EXPECT_EQ(W.Calls, 6) << "SetText is one change";
    EXPECT_EQ(W.Seen.back(), (TLines{"1", "2", "3", "4"}));

    W.List.Clear();
    EXPECT_EQ(W.Calls, 7);
    EXPECT_EQ(W.Seen.back(), TLines{});

    // Source gets its handler only after it is filled, so its own Assign is not counted;
    // SourceCalls then shows that copying from it fires nothing on the source.
    TStringList Source;
    Source.Assign({"p", "q"});
    int SourceCalls = 0;
    Source.OnChange = [&](TStringList&) { ++SourceCalls; };
    W.List = Source;
    EXPECT_EQ(W.Calls, 8) << "operator= is one change of the list assigned to";
    EXPECT_EQ(W.Seen.back(), (TLines{"p", "q"}));
    EXPECT_EQ(SourceCalls, 0);

    // Reads change nothing.
    (void)W.List.Text();
    (void)W.List.IndexOf("q");
    (void)W.List.Strings(1);
    EXPECT_EQ(W.Calls, 8);
}

TEST(HostStrings, AssignmentKeepsTheTargetsOwnHandler) {
    TStringList Source;
    int SourceCalls = 0;
    Source.OnChange = [&](TStringList&) { ++SourceCalls; };
    Source.Add("one");
    ASSERT_EQ(SourceCalls, 1);

    TWatched W;
    W.List = Source;
    W.List.Add("two");
    // Two calls went through W's own handler: one for the assignment from Source and one for the
    // Add.
    EXPECT_EQ(W.Calls, 2);
    EXPECT_EQ(SourceCalls, 1) << "the source's handler does not travel with its lines";
    EXPECT_EQ(LinesOf(Source), TLines{"one"});

    const TStringList Copy(Source);
    EXPECT_EQ(LinesOf(Copy), TLines{"one"});
    EXPECT_FALSE(Copy.OnChange) << "a copy starts without a handler";

    // If operator= cleared the target before copying, a self-assignment would lose every line;
    // this checks that both lines are still there.
    W.List = W.List;  // self-assignment keeps the lines
    EXPECT_EQ(LinesOf(W.List), (TLines{"one", "two"}));
}

TEST(HostStrings, IndexOf) {
    TStringList L;
    L.Assign({"a", "b", "a", ""});
    EXPECT_EQ(L.IndexOf("a"), 0);
    EXPECT_EQ(L.IndexOf("b"), 1);
    EXPECT_EQ(L.IndexOf(""), 3);
    EXPECT_EQ(L.IndexOf("A"), -1) << "case counts";
    EXPECT_EQ(L.IndexOf("c"), -1);
}

TEST(HostStrings, IndexesPastTheEndAreRefusedAndChangeNothing) {
    TWatched W;
    W.List.Assign({"a", "b"});
    ASSERT_EQ(W.Calls, 1);
    EXPECT_THROW((void)W.List.Strings(2), std::out_of_range);
    EXPECT_THROW((void)W.List[2], std::out_of_range);
    EXPECT_THROW(W.List.SetStrings(2, "c"), std::out_of_range);
    EXPECT_THROW(W.List.Delete(2), std::out_of_range);
    // std::size_t(-1) is the largest index, so a negative index that reaches the list through an
    // unsigned type is refused like any other index past the end.
    EXPECT_THROW(W.List.Delete(std::size_t(-1)), std::out_of_range);
    EXPECT_EQ(W.Calls, 1) << "a refused call is no change";
    EXPECT_EQ(LinesOf(W.List), (TLines{"a", "b"}));
    // The list still answers reads after the refusals, so a throw leaves it usable.
    EXPECT_EQ(W.List[1], "b");

    // On an empty list, index 0 is already past the end, for reads and for deletions alike.
    TStringList Empty;
    EXPECT_THROW((void)Empty.Strings(0), std::out_of_range);
    EXPECT_THROW(Empty.Delete(0), std::out_of_range);
}

}  // namespace
