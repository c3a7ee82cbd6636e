// A dataset's filters and searches against SQLite on the same rows (tests/data/datasetfilters, see its
// README): the records a filtered dataset visits forward and backward, the record Filtered := True shows,
// FindFirst / FindNext / FindLast / FindPrior with the filter text on an unfiltered dataset, and the record
// Locate and Lookup find (several fields, case-insensitive, partial keys, NULL keys), without and with a
// filter in force. Besides: an OnFilterRecord that raises is reported and the scan goes on, a Lookup of a
// missing key leaves the record shown, and a Locate the cursor refuses leaves the dataset browsing.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "host/HostHeadless.h"
#include "tests/sql/DataSetTestSupport.h"

namespace {

using namespace localtest;
using datasettest::IntegerOf;
using datasettest::NewMemoryDataSet;
using datasettest::TTestDataSet;
using TIds = std::vector<std::int64_t>;

// ---- the fixture ---------------------------------------------------------------------------------------------

struct TRow {
    std::int64_t ID = 0;
    std::optional<std::int64_t> N;
    std::optional<double> F;
    std::optional<std::string> S;
};

struct TFilterCase {
    std::string Line;  // the fixture's line, for traces
    host::TFilterOptions Options = 0;
    std::string Text;
    TIds Ids;
};

struct TLocateCase {
    std::string Line;
    host::TLocateOptions Options = 0;
    std::string Fields;      // ";"-separated, as the dataset takes them
    host::TVariant Keys;     // one value, or a variant array for several fields
    std::int64_t Found = -1;        // over all rows; -1 for none
    std::int64_t FoundWithin = -1;  // over the rows the within filter passes
};

struct TFixture {
    std::vector<TRow> Rows;
    std::vector<TFilterCase> Filters;
    std::string Within;
    std::vector<TLocateCase> Locates;

    TIds AllIds() const {
        TIds Ids;
        for (const TRow& R : Rows) Ids.push_back(R.ID);
        return Ids;
    }
};

std::string Unquoted(const std::string& Word) {
    if (Word.size() < 2 || Word.front() != '\'' || Word.back() != '\'')
        throw std::logic_error("not a quoted text: " + Word);
    return Word.substr(1, Word.size() - 2);
}

// "NULL", 'text', a number with '.' (double) or an integer (32 bits).
host::TVariant KeyValue(const std::string& Word) {
    if (Word == "NULL") return host::TVariant(host::TVarNull{});
    if (Word.front() == '\'') return host::TVariant(Unquoted(Word));
    if (Word.find('.') != std::string::npos) return host::TVariant(std::stod(Word));
    return host::TVariant(static_cast<std::int32_t>(std::stol(Word)));
}

// Reads the options word and the rest of the line.
std::pair<std::string, std::string> OptionsAndRest(std::istringstream& Words) {
    std::string Options, Rest;
    Words >> Options;
    std::getline(Words >> std::ws, Rest);
    return {Options, Rest};
}

bool Has(const std::string& Options, std::string_view Word) {
    std::stringstream List(Options);
    for (std::string Item; std::getline(List, Item, ',');)
        if (Item == Word) return true;
    return false;
}

std::int64_t FoundId(const std::string& Word) { return Word == "none" ? -1 : std::stoll(Word); }

const TFixture& Fixture() {
    static const TFixture F = [] {
        std::ifstream In(std::string(KVR_TEST_DATA_DIR) + "/datasetfilters/reference.txt");
        if (!In) throw std::runtime_error("cannot read tests/data/datasetfilters/reference.txt");
        TFixture F;
        for (std::string Line; std::getline(In, Line);) {
            if (Line.empty() || Line[0] == '#') continue;
            std::istringstream Words(Line);
            std::string Kind;
            Words >> Kind;
            if (Kind == "row") {
                std::string ID, N, Fl, S;
                Words >> ID >> N >> Fl >> S;
                TRow R;
                R.ID = std::stoll(ID);
                if (N != "NULL") R.N = std::stoll(N);
                if (Fl != "NULL") R.F = std::stod(Fl);
                if (S != "NULL") R.S = Unquoted(S);
                F.Rows.push_back(R);
            } else if (Kind == "filter") {
                const auto [Options, Text] = OptionsAndRest(Words);
                TFilterCase C;
                C.Line = Line;
                C.Text = Text;
                if (Has(Options, "nocase")) C.Options |= host::foCaseInsensitive;
                if (Has(Options, "nopartial")) C.Options |= host::foNoPartialCompare;
                F.Filters.push_back(C);
            } else if (Kind == "ids") {
                for (std::string Id; Words >> Id;) F.Filters.back().Ids.push_back(std::stoll(Id));
            } else if (Kind == "within") {
                std::getline(Words >> std::ws, F.Within);
            } else if (Kind == "locate") {
                TLocateCase C;
                C.Line = Line;
                std::string Options;
                Words >> Options;
                if (Has(Options, "nocase")) C.Options |= host::loCaseInsensitive;
                if (Has(Options, "partial")) C.Options |= host::loPartialKey;
                std::vector<host::TVariant> Keys;
                for (std::string Pair; Words >> Pair;) {
                    const std::size_t At = Pair.find('=');
                    C.Fields += (C.Fields.empty() ? "" : ";") + Pair.substr(0, At);
                    Keys.push_back(KeyValue(Pair.substr(At + 1)));
                }
                C.Keys = Keys.size() == 1 ? Keys[0] : host::VarArrayOf(Keys);
                F.Locates.push_back(C);
            } else if (Kind == "found") {
                std::string All, Within;
                Words >> All >> Within;
                F.Locates.back().Found = FoundId(All);
                F.Locates.back().FoundWithin = FoundId(Within);
            } else if (Kind != "where") {
                throw std::logic_error("unknown line in reference.txt: " + Line);
            }
        }
        return F;
    }();
    return F;
}

// ---- the engine's table --------------------------------------------------------------------------------------

// The fixture's rows in a table of "MEMORY" named Name, inserted in file order so that storage order is ID
// order; the table goes when the object does.
class TRowsTable {
public:
    explicit TRowsTable(std::string Name) : FName(std::move(Name)), FSession(Connect("MEMORY")) {
        TTableDefs D;
        AddField(D.Fields, "ID", dtInteger);
        AddField(D.Fields, "N", dtInteger);
        AddField(D.Fields, "F", dtDouble);
        AddField(D.Fields, "S", dtString, 8);
        CreateTable(*FSession, FName, D);
        TTestCursor C(*FSession, FName);
        C.Open();
        for (const TRow& R : Fixture().Rows) {
            const std::int32_t Status = C.InsertRow([&](TTestCursor& X) {
                X.SetInt("ID", R.ID);
                if (R.N) X.SetInt("N", *R.N); else X.SetNull("N");
                if (R.F) X.SetFloat("F", *R.F); else X.SetNull("F");
                if (R.S) X.SetText("S", *R.S); else X.SetNull("S");
            });
            if (Status != 0) throw std::runtime_error("insert of row " + std::to_string(R.ID) + ": " + C.LastErrorText);
        }
    }
    ~TRowsTable() {
        try {
            TTestCursor C(*FSession, FName);
            C.DeleteTable();
        } catch (const std::exception& E) {
            ADD_FAILURE() << "dropping " << FName << " raised: " << E.what();
        }
    }
    TRowsTable(const TRowsTable&) = delete;
    TRowsTable& operator=(const TRowsTable&) = delete;

    const std::string& Name() const { return FName; }

private:
    std::string FName;
    std::unique_ptr<TKVRLocalSession> FSession;
};

// ---- walking the dataset ---------------------------------------------------------------------------------------

std::int64_t Id(const TTestDataSet& D) { return D.FieldByName("ID").GetAsInteger(); }

// The IDs the dataset shows from First on with Next (from Last on with Prior when backward). A walk longer
// than the table stops: the dataset would go round.
TIds Walk(TTestDataSet& D, bool Forward = true) {
    const std::size_t Limit = Fixture().Rows.size() + 1;
    TIds Ids;
    if (Forward) D.First(); else D.Last();
    while (!(Forward ? D.Eof() : D.Bof()) && Ids.size() < Limit) {
        Ids.push_back(Id(D));
        if (Forward) D.Next(); else D.Prior();
    }
    return Ids;
}

TIds Reversed(TIds Ids) { return TIds(Ids.rbegin(), Ids.rend()); }

// The IDs FindFirst and FindNext give (FindLast and FindPrior when backward), until one finds nothing.
TIds Finds(TTestDataSet& D, bool Forward) {
    const std::size_t Limit = Fixture().Rows.size() + 1;
    TIds Ids;
    bool Found = Forward ? D.FindFirst() : D.FindLast();
    while (Found && Ids.size() < Limit) {
        Ids.push_back(Id(D));
        Found = Forward ? D.FindNext() : D.FindPrior();
    }
    return Ids;
}

// The row after (before when backward) ID in storage order; -1 for none.
std::int64_t Neighbour(std::int64_t ID, bool Forward) {
    const TIds All = Fixture().AllIds();
    for (std::size_t i = 0; i < All.size(); ++i)
        if (All[i] == ID) {
            if (Forward) return i + 1 < All.size() ? All[i + 1] : -1;
            return i > 0 ? All[i - 1] : -1;
        }
    return -1;
}

// ---- filters ------------------------------------------------------------------------------------------------

// Each filter switched on after its text is set, and each text set while the dataset is filtered: the
// dataset shows the first row SQLite selects, walks exactly SQLite's rows in both directions, and counts them.
TEST(KVRDataSetFilters, FilteredDatasetVisitsTheRowsSQLiteSelects) {
    datasettest::TDefaultSessionQuietAtEnd Quiet;
    TRowsTable Table("DSF_FILTERS");
    auto D = NewMemoryDataSet(Table.Name());
    D->Open();
    ASSERT_EQ(Walk(*D), Fixture().AllIds());
    const std::int64_t LastId = Fixture().Rows.back().ID;
    for (const TFilterCase& K : Fixture().Filters) {
        SCOPED_TRACE(K.Line);
        // Off: the text and options are only stored; the record shown stays.
        D->SetFiltered(false);
        D->Last();
        D->SetFilterOptions(K.Options);
        D->SetFilter(K.Text);
        EXPECT_EQ(Id(*D), LastId);
        EXPECT_EQ(Walk(*D), Fixture().AllIds());
        // Switched on, the dataset moves to the first visible record.
        D->Last();
        D->SetFiltered(true);
        EXPECT_EQ(D->State(), host::dsBrowse);
        if (K.Ids.empty()) {
            EXPECT_TRUE(D->IsEmpty());
            EXPECT_TRUE(D->Eof());
        } else {
            ASSERT_FALSE(D->IsEmpty());
            EXPECT_EQ(Id(*D), K.Ids.front());
            EXPECT_TRUE(D->Bof());
        }
        EXPECT_EQ(Walk(*D), K.Ids);
        EXPECT_EQ(Walk(*D, false), Reversed(K.Ids));
        EXPECT_EQ(D->RecordCount(), std::int32_t(K.Ids.size()));
    }
    // A new text (then new options) while filtered applies at once and shows the first record it passes.
    D->SetFilter("");
    D->SetFilterOptions(0);
    for (const TFilterCase& K : Fixture().Filters) {
        SCOPED_TRACE(K.Line + " (set while filtered)");
        D->Last();
        D->SetFilter(K.Text);
        D->SetFilterOptions(K.Options);
        if (K.Ids.empty()) {
            EXPECT_TRUE(D->IsEmpty());
        } else {
            ASSERT_FALSE(D->IsEmpty());
            EXPECT_EQ(Id(*D), K.Ids.front());
        }
        EXPECT_EQ(Walk(*D), K.Ids);
        EXPECT_EQ(Walk(*D, false), Reversed(K.Ids));
        D->SetFilterOptions(0);
    }
    // Off again: every row.
    D->SetFiltered(false);
    EXPECT_EQ(Walk(*D), Fixture().AllIds());
}

// FindFirst / FindNext (FindLast / FindPrior) on an unfiltered dataset use the filter text for the search
// alone: they find SQLite's rows in order, a search that finds nothing leaves the record shown, and Next and
// Prior afterwards walk every row.
TEST(KVRDataSetFilters, FindNextAppliesTheFilterTextForTheSearchOnly) {
    datasettest::TDefaultSessionQuietAtEnd Quiet;
    TRowsTable Table("DSF_FIND");
    auto D = NewMemoryDataSet(Table.Name());
    D->Open();
    for (const TFilterCase& K : Fixture().Filters) {
        SCOPED_TRACE(K.Line);
        D->SetFilterOptions(K.Options);
        D->SetFilter(K.Text);
        ASSERT_FALSE(D->Filtered());
        D->First();
        EXPECT_EQ(Finds(*D, true), K.Ids);
        if (!K.Ids.empty()) {
            EXPECT_EQ(Id(*D), K.Ids.back()) << "a FindNext that finds nothing moved the record shown";
        } else {
            EXPECT_EQ(Id(*D), Fixture().Rows.front().ID) << "a FindFirst that finds nothing moved the record shown";
        }
        EXPECT_EQ(Finds(*D, false), Reversed(K.Ids));
        EXPECT_FALSE(D->Filtered());
        if (K.Ids.empty()) continue;
        // After a search the dataset walks unfiltered from the record found.
        ASSERT_TRUE(D->FindFirst());
        const std::int64_t After = Neighbour(K.Ids.front(), true);
        D->Next();
        if (After < 0) {
            EXPECT_TRUE(D->Eof());
        } else {
            EXPECT_EQ(Id(*D), After);
        }
        ASSERT_TRUE(D->FindLast());
        const std::int64_t Before = Neighbour(K.Ids.back(), false);
        D->Prior();
        if (Before < 0) {
            EXPECT_TRUE(D->Bof());
        } else {
            EXPECT_EQ(Id(*D), Before);
        }
        EXPECT_EQ(Walk(*D), Fixture().AllIds());
        EXPECT_EQ(D->RecordCount(), std::int32_t(Fixture().Rows.size()));
    }
}

// OnFilterRecord keeps even IDs. On ID 13 it raises before it decides (Accept stays True: shown); on ID 28
// it refuses, then raises (hidden). Each exception reaches the application's exception handler, which the
// headless backend shows as an error box; the scan goes on past both, together with the filter text.
TEST(KVRDataSetFilters, OnFilterRecordThatRaisesIsReportedAndTheScanGoesOn) {
    datasettest::TDefaultSessionQuietAtEnd Quiet;
    host::TScopedHeadless Headless;
    for (int i = 0; i < 1000; ++i) Headless->Answer(host::mrOk);
    TRowsTable Table("DSF_EVENT");
    auto D = NewMemoryDataSet(Table.Name());
    D->Open();
    D->SetFilter("N IS NOT NULL");
    D->SetFiltered(true);
    D->Last();
    std::int32_t Calls = 0;
    D->SetOnFilterRecord([&](host::TDataSet& DS, bool& Accept) {
        ++Calls;
        EXPECT_EQ(DS.State(), host::dsFilter);
        EXPECT_TRUE(Accept) << "Accept is preset True";
        const std::int64_t ID = DS.FieldByName("ID").GetAsInteger();
        if (ID == 13) throw std::runtime_error("bad record 13");
        if (ID == 28) {
            Accept = false;
            throw std::runtime_error("bad record 28");
        }
        Accept = ID % 2 == 0;
    });
    EXPECT_GT(Calls, 0);
    EXPECT_TRUE(D->IsFilterRecordActive());
    TIds Expected;
    for (const TRow& R : Fixture().Rows)
        if (R.N && (R.ID == 13 || (R.ID % 2 == 0 && R.ID != 28))) Expected.push_back(R.ID);
    ASSERT_FALSE(Expected.empty());
    // Assigned on a filtered dataset, the event applies at once: the first record it passes is shown.
    EXPECT_EQ(D->State(), host::dsBrowse);
    EXPECT_EQ(Id(*D), Expected.front());
    EXPECT_EQ(Walk(*D), Expected);
    EXPECT_EQ(Walk(*D, false), Reversed(Expected));
    EXPECT_EQ(D->State(), host::dsBrowse);
    bool Saw13 = false, Saw28 = false;
    for (const auto& Box : Headless->Boxes()) {
        EXPECT_EQ(Box.Type, host::mtError);
        EXPECT_TRUE(Box.Text == "bad record 13" || Box.Text == "bad record 28") << Box.Text;
        Saw13 = Saw13 || Box.Text == "bad record 13";
        Saw28 = Saw28 || Box.Text == "bad record 28";
    }
    EXPECT_TRUE(Saw13);
    EXPECT_TRUE(Saw28);
    // Without the event the filter text alone decides.
    D->SetOnFilterRecord(nullptr);
    EXPECT_FALSE(D->IsFilterRecordActive());
    TIds WithN;
    for (const TRow& R : Fixture().Rows)
        if (R.N) WithN.push_back(R.ID);
    EXPECT_EQ(Walk(*D), WithN);
}

// ---- Locate and Lookup ----------------------------------------------------------------------------------------

// Every Locate key of the fixture, from the last record shown: the first row (ID order) SQLite finds is shown,
// or, when none, the record shown stays; the dataset browses either way. The same keys under the within filter.
// Lookup of the keys without options gives the ID found, or Null, and never moves.
TEST(KVRDataSetFilters, LocateAndLookupFindTheFirstRowSQLiteFinds) {
    datasettest::TDefaultSessionQuietAtEnd Quiet;
    TRowsTable Table("DSF_LOCATE");
    auto D = NewMemoryDataSet(Table.Name());
    D->Open();
    const std::int64_t LastId = Fixture().Rows.back().ID;
    for (const TLocateCase& K : Fixture().Locates) {
        SCOPED_TRACE(K.Line);
        D->Last();
        if (K.Options == 0) {
            const host::TVariant Found = D->Lookup(K.Fields, K.Keys, "ID");
            if (K.Found < 0) {
                EXPECT_TRUE(Found.IsNull()) << "variant type " << Found.VarType();
            } else {
                EXPECT_EQ(IntegerOf(Found), K.Found) << "variant type " << Found.VarType();
            }
            EXPECT_EQ(Id(*D), LastId) << "Lookup moved";
            EXPECT_EQ(D->State(), host::dsBrowse);
        }
        const bool Found = D->Locate(K.Fields, K.Keys, K.Options);
        EXPECT_EQ(D->State(), host::dsBrowse);
        EXPECT_EQ(Found, K.Found >= 0);
        EXPECT_EQ(Id(*D), K.Found >= 0 ? K.Found : LastId);
        // The walk goes on from the record found.
        if (Found) {
            const std::int64_t After = Neighbour(K.Found, true);
            D->Next();
            if (After >= 0) {
                EXPECT_EQ(Id(*D), After);
            } else {
                EXPECT_TRUE(D->Eof());
            }
        }
    }
    D->SetFilter(Fixture().Within);
    D->SetFiltered(true);
    D->Last();
    ASSERT_FALSE(D->IsEmpty());
    const std::int64_t LastVisible = Id(*D);
    for (const TLocateCase& K : Fixture().Locates) {
        SCOPED_TRACE(K.Line + " within " + Fixture().Within);
        D->Last();
        const bool Found = D->Locate(K.Fields, K.Keys, K.Options);
        EXPECT_EQ(D->State(), host::dsBrowse);
        EXPECT_EQ(Found, K.FoundWithin >= 0);
        EXPECT_EQ(Id(*D), K.FoundWithin >= 0 ? K.FoundWithin : LastVisible);
        if (K.Options == 0) {
            D->Last();
            const host::TVariant V = D->Lookup(K.Fields, K.Keys, "ID");
            if (K.FoundWithin < 0) {
                EXPECT_TRUE(V.IsNull()) << "variant type " << V.VarType();
            } else {
                EXPECT_EQ(IntegerOf(V), K.FoundWithin) << "variant type " << V.VarType();
            }
            EXPECT_EQ(Id(*D), LastVisible) << "Lookup moved";
        }
    }
}

// Lookup of a missing key is Null and leaves the record shown and the state; several result fields give
// their values as an array.
TEST(KVRDataSetFilters, LookupOfAMissingKeyIsNullAndLeavesThePosition) {
    datasettest::TDefaultSessionQuietAtEnd Quiet;
    TRowsTable Table("DSF_LOOKUP");
    auto D = NewMemoryDataSet(Table.Name());
    D->Open();
    ASSERT_TRUE(D->Locate("ID", host::TVariant(std::int32_t(40)), 0));
    const struct {
        const char* Fields;
        host::TVariant Keys;
    } Missing[] = {
        {"N", host::TVariant(std::int32_t(99))},
        {"S", host::TVariant(std::string("zz"))},
        {"S", host::TVariant(std::string("AB"))},  // Lookup takes no options: case counts
        {"S", host::TVariant(std::string("ca"))},  // nor partial keys
        {"N;S", host::VarArrayOf({host::TVariant(std::int32_t(3)), host::TVariant(std::string("b"))})},
    };
    for (const auto& K : Missing) {
        const host::TVariant V = D->Lookup(K.Fields, K.Keys, "ID;S");
        EXPECT_TRUE(V.IsNull()) << K.Fields << ": variant type " << V.VarType();
        EXPECT_EQ(Id(*D), 40) << K.Fields;
        EXPECT_EQ(D->State(), host::dsBrowse) << K.Fields;
    }
    // Row 46 holds N 6, F -0.75, S 'ab'.
    const host::TVariant V = D->Lookup("S", host::TVariant(std::string("ab")), "ID;N;S");
    ASSERT_TRUE(host::VarIsArray(V)) << "variant type " << V.VarType();
    const auto& Items = V.Get<host::TVarArray>().Items;
    ASSERT_EQ(Items.size(), 3u);
    EXPECT_EQ(IntegerOf(Items[0]), 46);
    EXPECT_EQ(IntegerOf(Items[1]), 6);
    ASSERT_TRUE(Items[2].Is<std::string>()) << "variant type " << Items[2].VarType();
    EXPECT_EQ(Items[2].Get<std::string>(), "ab");
    EXPECT_EQ(Id(*D), 40);
    // The record found is the one the dataset shows after a Locate of the same key.
    EXPECT_EQ(D->FieldByName("S").IsNull(), true);
    ASSERT_TRUE(D->Locate("S", host::TVariant(std::string("ab")), 0));
    EXPECT_EQ(Id(*D), 46);
    EXPECT_EQ(D->FieldByName("S").GetAsString(), "ab");
}

// A Locate the cursor refuses (a field the table does not have, names and keys that do not pair) raises
// and leaves the dataset browsing on the record it showed; the dataset goes on. A closed dataset refuses
// Locate with its own code.
TEST(KVRDataSetFilters, RefusedLocateRaisesAndLeavesTheDatasetBrowsing) {
    datasettest::TDefaultSessionQuietAtEnd Quiet;
    TRowsTable Table("DSF_REFUSED");
    auto D = NewMemoryDataSet(Table.Name());
    const TRaised Closed = RaisedBy([&] { D->Locate("ID", host::TVariant(std::int32_t(40)), 0); });
    EXPECT_EQ(Closed.Kind, "EKVRException") << Describe(Closed);
    EXPECT_EQ(Closed.Code, 10271) << Describe(Closed);
    EXPECT_EQ(Closed.Text.rfind("Cannot perform LOCATE on a closed dataset", 0), 0u) << Describe(Closed);
    D->Open();
    const struct {
        const char* Fields;
        host::TVariant Keys;
        host::TLocateOptions Options;
    } Refused[] = {
        {"NOPE", host::TVariant(std::int32_t(5)), 0},
        {"NOPE", host::TVariant(std::string("a")), host::loCaseInsensitive | host::loPartialKey},
        {"N;NOPE", host::VarArrayOf({host::TVariant(std::int32_t(5)), host::TVariant(std::int32_t(5))}), 0},
        {"N;S", host::TVariant(std::int32_t(5)), 0},
    };
    for (const auto& K : Refused) {
        SCOPED_TRACE(K.Fields);
        ASSERT_TRUE(D->Locate("ID", host::TVariant(std::int32_t(40)), 0));
        const TRaised R = RaisedBy([&] { D->Locate(K.Fields, K.Keys, K.Options); });
        EXPECT_NE(R.Kind, "none");
        EXPECT_EQ(D->State(), host::dsBrowse);
        EXPECT_EQ(Id(*D), 40);
        const TRaised L = RaisedBy([&] { D->Lookup(K.Fields, K.Keys, "ID"); });
        EXPECT_NE(L.Kind, "none");
        EXPECT_EQ(D->State(), host::dsBrowse);
        EXPECT_EQ(Id(*D), 40);
        // The dataset goes on: it moves, finds and edits.
        D->Next();
        EXPECT_EQ(Id(*D), 43);
        ASSERT_TRUE(D->Locate("N", host::TVariant(std::int32_t(5)), 0));
        EXPECT_EQ(Id(*D), 40);
    }
    D->Edit();
    D->FieldByName("S").SetAsString("x");
    D->Post();
    EXPECT_EQ(D->State(), host::dsBrowse);
    ASSERT_TRUE(D->Locate("S", host::TVariant(std::string("x")), 0));
    EXPECT_EQ(Id(*D), 40);
}

}  // namespace
