/*
 * Checks the dataset's state machine against TMemoryDataSet, an in-memory dataset that logs each
 * protocol call it receives. TFixture opens a small dataset with every notify event recording its
 * name. One parameterised test runs each TSequence entry: it runs Setup, clears both logs, runs
 * Ops and turns any exception into "Class: message" through Raised. It then compares the state,
 * events, calls and error before running the entry's own Check. The plain tests that follow cover
 * closing, field definitions, calculated fields, bookmark order, record count, filters and blob
 * streams.
 */
#include "host/HostDataSet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "host/HostErrors.h"
#include "host/HostForms.h"
#include "tests/host/MemoryDataSet.h"

using namespace host;
using hosttest::TMemoryDataSet;

namespace {

// A dataset of rows (1, "one"), (2, "two"), (3, "three") (the first Rows of them), ID required, open and
// showing the first row, with every event recorded by name in Events.
struct TFixture {
    // Rows must be 0 to 3, since it cuts the first Rows entries of All; ID's definition carries a
    // true flag, matched by Required on its persistent field below.
    explicit TFixture(int Rows = 3, bool WithCalc = false) {
        const std::vector<std::vector<TVariant>> All = {{std::int32_t(1), std::string("one")},
                                                        {std::int32_t(2), std::string("two")},
                                                        {std::int32_t(3), std::string("three")}};
        DS = CreateOwnerless<TMemoryDataSet>(
            nullptr, std::vector<hosttest::TMemoryFieldDef>{{"ID", ftInteger, 0, true}, {"NAME", ftString, 10}},
            std::vector<std::vector<TVariant>>(All.begin(), All.begin() + Rows));
        // With WithCalc, persistent fields are added before Open, including DOUBLED as a
        // calculated field for the calculation tests.
        if (WithCalc) {
            // Persistent fields: the two data fields and a calculated one.
            DS->Fields().Add(NewField(ftInteger, "ID")).Required = true;
            DS->Fields().Add(NewField(ftString, "NAME", 10));
            DS->Fields().Add(NewField(ftInteger, "DOUBLED")).SetFieldKind(fkCalculated);
        }
        // One table of pointers to members lets a single loop hook all thirteen events; the
        // handlers capture this, so a TFixture must stay where it was built.
        const std::pair<TDataSetNotifyEvent TDataSet::*, const char*> Named[] = {
            {&TDataSet::BeforeInsert, "BeforeInsert"}, {&TDataSet::AfterInsert, "AfterInsert"},
            {&TDataSet::BeforeEdit, "BeforeEdit"},     {&TDataSet::AfterEdit, "AfterEdit"},
            {&TDataSet::BeforePost, "BeforePost"},     {&TDataSet::AfterPost, "AfterPost"},
            {&TDataSet::BeforeCancel, "BeforeCancel"}, {&TDataSet::AfterCancel, "AfterCancel"},
            {&TDataSet::BeforeDelete, "BeforeDelete"}, {&TDataSet::AfterDelete, "AfterDelete"},
            {&TDataSet::BeforeScroll, "BeforeScroll"}, {&TDataSet::AfterScroll, "AfterScroll"},
            {&TDataSet::OnNewRecord, "OnNewRecord"},
        };
        for (const auto& [Member, Name] : Named) {
            std::string N = Name;
            (*DS).*Member = [this, N](TDataSet&) { Events.push_back(N); };
        }
        // Open comes last so the fields and handlers are in place first; the runner clears
        // whatever Open recorded once Setup is done.
        DS->Open();
    }
    TMemoryDataSet& operator*() { return *DS; }
    // The two operators let tests write F->Edit() and hand *F to a TOp.
    TMemoryDataSet* operator->() { return DS.get(); }

    TComponentPtr<TMemoryDataSet> DS;
    std::vector<std::string> Events;
};

// Reads NAME, which shows the row the dataset currently displays, for example "two" after one
// Next.
std::string Shown(TMemoryDataSet& DS) { return DS.FieldByName("NAME").GetAsString(); }

// "Class: message" of the exception in flight.
std::string Raised() {
    // Rethrows the exception being handled, so Raised may be called only inside a catch block. The
    // specific classes come before std::exception, whose branch prints the implementation's type
    // name.
    try {
        throw;
    } catch (const EDatabaseError& E) {
        return std::string("EDatabaseError: ") + E.what();
    } catch (const EConvertError& E) {
        return std::string("EConvertError: ") + E.what();
    } catch (const ERangeError& E) {
        return std::string("ERangeError: ") + E.what();
    } catch (const std::exception& E) {
        return std::string(typeid(E).name()) + ": " + E.what();
    }
}

using TOp = std::function<void(TMemoryDataSet&)>;

// One sequence of operations on a fresh dataset and what it must leave behind.
struct TSequence {
    // Also becomes the test's name through the instantiation below and through PrintTo, so each
    // must be unique and fit a test name.
    const char* Name;
    int Rows;                          // rows of the fresh dataset
    TOp Setup;                         // before recording starts
    TOp Ops;                           // the operations recorded
    TDataSetState State;               // the state afterwards
    std::vector<std::string> Events;   // in order
    std::vector<std::string> Calls;    // protocol calls, in order
    std::string Error;                 // "Class: message" raised by the last operation; empty for none
    TOp Check;                         // what else must hold afterwards
};

// An insert scrolls too: BeforeInsert and BeforeScroll come first, OnNewRecord runs once the
// record exists, then AfterInsert and AfterScroll.
const std::vector<std::string> InsertEvents = {"BeforeInsert", "BeforeScroll", "OnNewRecord", "AfterInsert",
                                               "AfterScroll"};

// A is taken by value, so adding to InsertEvents builds a new vector and leaves the shared one
// unchanged.
std::vector<std::string> operator+(std::vector<std::string> A, const std::vector<std::string>& B) {
    A.insert(A.end(), B.begin(), B.end());
    return A;
}

// The runner skips a null Setup or Check; an empty Error means Ops must not raise.
const TSequence Sequences[] = {
    {"PostRefusesAnEmptyRequiredFieldBeforeInternalPost", 3, nullptr,
     [](TMemoryDataSet& D) {
         D.Insert();
         D.FieldByName("NAME").SetAsString("new");
         // ID was never set, so Post stops after BeforePost: no InternalPost is called and no
         // AfterPost is fired.
         D.Post();
     },
     dsInsert, InsertEvents + std::vector<std::string>{"BeforePost"}, {"InternalInitRecord", "InternalInsert"},
     "EDatabaseError: Field 'ID' must have a value",
     [](TMemoryDataSet& D) {
         EXPECT_EQ(D.RowCount(), 3);
         EXPECT_EQ(Shown(D), "new");
     }},
    {"EditPutsTheCursorOnTheRecordShownFirst", 3,
     [](TMemoryDataSet& D) {
         // Next shows row 1; MoveCursorTo then moves only the cursor to row 2, so Edit must first
         // set the cursor back with InternalSetToRecord.
         D.Next();
         D.MoveCursorTo(2);
     },
     [](TMemoryDataSet& D) {
         D.Edit();
         D.FieldByName("NAME").SetAsString("zwei");
         // The calls show InternalSetToRecord before InternalPost and again after it, then
         // GetRecord(current) to show the posted row.
         D.Post();
     },
     dsBrowse, {"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost"},
     {"InternalSetToRecord", "InternalEdit", "InternalSetToRecord", "InternalPost", "InternalSetToRecord",
      "GetRecord(current)"},
     "",
     [](TMemoryDataSet& D) {
         EXPECT_EQ(D.RowValue(1, "NAME"), TVariant(std::string("zwei")));
         EXPECT_EQ(D.RowValue(2, "NAME"), TVariant(std::string("three")));
         EXPECT_EQ(D.GetBookmark(), D.RowBookmark(1));
     }},
    {"DeletePutsTheCursorOnTheRecordShownFirstAndShowsItsNeighbour", 3,
     [](TMemoryDataSet& D) {
         D.Next();
         // The cursor sits on row 0 while row 1 is shown; Delete removes row 1, then
         // GetRecord(next) brings up row 2 as the neighbour.
         D.MoveCursorTo(0);
     },
     [](TMemoryDataSet& D) { D.Delete(); }, dsBrowse,
     {"BeforeDelete", "BeforeScroll", "AfterDelete", "AfterScroll"},
     {"InternalSetToRecord", "InternalDelete", "GetRecord(current)", "GetRecord(next)"}, "",
     [](TMemoryDataSet& D) {
         EXPECT_TRUE(D.RowDeleted(1));
         EXPECT_FALSE(D.RowDeleted(0));
         EXPECT_FALSE(D.RowDeleted(2));
         EXPECT_EQ(Shown(D), "three");
         // RecordCount leaves out the deleted row: 3 rows minus 1 is 2.
         EXPECT_EQ(D.RecordCount(), 2);
     }},
    {"CancelOfAnInsertShowsTheRecordShownBefore", 3, [](TMemoryDataSet& D) { D.Next(); },
     [](TMemoryDataSet& D) {
         D.Insert();
         D.FieldByName("NAME").SetAsString("x");
         // Cancel goes back with InternalGotoBookmark to the bookmark of the record shown before
         // the insert, row 1.
         D.Cancel();
     },
     dsBrowse, InsertEvents + std::vector<std::string>{"BeforeCancel", "AfterCancel"},
     {"InternalInitRecord", "InternalInsert", "InternalCancel", "InternalGotoBookmark", "GetRecord(current)"}, "",
     [](TMemoryDataSet& D) {
         EXPECT_EQ(Shown(D), "two");
         EXPECT_EQ(D.GetBookmark(), D.RowBookmark(1));
         EXPECT_EQ(D.RowCount(), 3);
     }},
    {"CancelOfAnEditBringsTheOldValuesBack", 3, nullptr,
     [](TMemoryDataSet& D) {
         D.Edit();
         D.FieldByName("NAME").SetAsString("changed");
         EXPECT_TRUE(D.Modified());
         // Modified goes back to false and the row keeps "one", since the edit never reached
         // InternalPost.
         D.Cancel();
     },
     dsBrowse, {"BeforeEdit", "AfterEdit", "BeforeCancel", "AfterCancel"},
     {"InternalSetToRecord", "InternalEdit", "InternalCancel", "InternalSetToRecord", "GetRecord(current)"}, "",
     [](TMemoryDataSet& D) {
         EXPECT_EQ(Shown(D), "one");
         EXPECT_FALSE(D.Modified());
         EXPECT_EQ(D.RowValue(0, "NAME"), TVariant(std::string("one")));
     }},
    {"APostedInsertShowsTheNewRecordWithItsBookmark", 3, [](TMemoryDataSet& D) { D.Next(); },
     [](TMemoryDataSet& D) {
         D.Insert();
         D.FieldByName("ID").SetAsInteger(9);
         D.FieldByName("NAME").SetAsString("nine");
         // Row 1 was shown when inserting, so the new row takes index 1 and "two" moves down to
         // index 2.
         D.Post();
     },
     dsBrowse, InsertEvents + std::vector<std::string>{"BeforePost", "AfterPost"},
     {"InternalInitRecord", "InternalInsert", "InternalPost", "InternalSetToRecord", "GetRecord(current)"}, "",
     [](TMemoryDataSet& D) {
         // The insert went before the record shown; its new bookmark is the active one.
         ASSERT_EQ(D.RowCount(), 4);
         EXPECT_EQ(D.RowValue(1, "NAME"), TVariant(std::string("nine")));
         EXPECT_EQ(D.GetBookmark(), D.RowBookmark(1));
         EXPECT_EQ(Shown(D), "nine");
         EXPECT_EQ(D.FieldByName("ID").GetAsInteger(), 9);
         // Next from the new row reaches "two", now one place further down.
         D.Next();
         EXPECT_EQ(Shown(D), "two");
     }},
    {"APostedAppendGoesAfterTheLastRecord", 3, nullptr,
     [](TMemoryDataSet& D) {
         D.Append();
         // Append calls InternalLast before InternalInsert, so Eof is already true while the new
         // record is filled.
         EXPECT_TRUE(D.Eof());
         D.FieldByName("ID").SetAsInteger(4);
         D.FieldByName("NAME").SetAsString("four");
         D.Post();
     },
     dsBrowse, InsertEvents + std::vector<std::string>{"BeforePost", "AfterPost"},
     {"InternalInitRecord", "InternalLast", "InternalInsert", "InternalPost", "InternalSetToRecord",
      "GetRecord(current)"},
     "",
     [](TMemoryDataSet& D) {
         ASSERT_EQ(D.RowCount(), 4);
         EXPECT_EQ(D.RowValue(3, "NAME"), TVariant(std::string("four")));
         EXPECT_EQ(D.GetBookmark(), D.RowBookmark(3));
         D.Prior();
         EXPECT_EQ(Shown(D), "three");
     }},
    {"APostWritesTheRecordShownWhereverTheCursorWentDuringTheEdit", 3, nullptr,
     [](TMemoryDataSet& D) {
         D.Edit();
         D.FieldByName("NAME").SetAsString("uno");
         // The cursor leaves row 0 during the edit, yet Post writes row 0 because
         // InternalSetToRecord comes before InternalPost.
         D.MoveCursorTo(2);
         D.Post();
     },
     dsBrowse, {"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost"},
     {"InternalSetToRecord", "InternalEdit", "InternalSetToRecord", "InternalPost", "InternalSetToRecord",
      "GetRecord(current)"},
     "",
     [](TMemoryDataSet& D) {
         EXPECT_EQ(D.RowValue(0, "NAME"), TVariant(std::string("uno")));
         EXPECT_EQ(D.RowValue(2, "NAME"), TVariant(std::string("three")));
         EXPECT_EQ(D.GetBookmark(), D.RowBookmark(0));
     }},
    {"CheckBrowseModePostsAModifiedRecord", 3, nullptr,
     [](TMemoryDataSet& D) {
         D.Edit();
         D.FieldByName("NAME").SetAsString("uno");
         // Modified is true after SetAsString, so CheckBrowseMode posts, with the same calls as a
         // plain Post.
         D.CheckBrowseMode();
     },
     dsBrowse, {"BeforeEdit", "AfterEdit", "BeforePost", "AfterPost"},
     {"InternalSetToRecord", "InternalEdit", "InternalSetToRecord", "InternalPost", "InternalSetToRecord",
      "GetRecord(current)"},
     "",
     [](TMemoryDataSet& D) { EXPECT_EQ(D.RowValue(0, "NAME"), TVariant(std::string("uno"))); }},
    {"CheckBrowseModeCancelsAnUnmodifiedRecord", 3, nullptr,
     [](TMemoryDataSet& D) {
         D.Edit();
         // With no field changed, CheckBrowseMode cancels instead; the events show Cancel, not
         // Post.
         D.CheckBrowseMode();
     },
     dsBrowse, {"BeforeEdit", "AfterEdit", "BeforeCancel", "AfterCancel"},
     {"InternalSetToRecord", "InternalEdit", "InternalCancel", "InternalSetToRecord", "GetRecord(current)"}, "",
     [](TMemoryDataSet& D) { EXPECT_EQ(Shown(D), "one"); }},
    {"GotoBookmarkShowsItsRecord", 3, nullptr, [](TMemoryDataSet& D) { D.GotoBookmark(D.RowBookmark(2)); },
     dsBrowse, {"BeforeScroll", "AfterScroll"}, {"InternalGotoBookmark", "GetRecord(current)"}, "",
     [](TMemoryDataSet& D) {
         EXPECT_EQ(Shown(D), "three");
         // The bookmark's bytes beyond the row id are zero.
         const TBookmark B = D.GetBookmark();
         // Bookmarks are 8 bytes long, the same as MakeBookmark builds from the row id.
         ASSERT_EQ(B.size(), 8u);
         EXPECT_EQ(B, TMemoryDataSet::MakeBookmark(D.RowId(2)));
     }},
    {"ADeletedRecordsBookmarkIsNoLongerValid", 3,
     [](TMemoryDataSet& D) {
         D.Next();
         D.Delete();
     },
     [](TMemoryDataSet& D) {
         EXPECT_FALSE(D.BookmarkValid(D.RowBookmark(1)));
         EXPECT_TRUE(D.BookmarkValid(D.RowBookmark(0)));
         // The bookmark of row 1 is invalid after its delete, so the move raises after
         // BeforeScroll and AfterScroll never fires.
         D.GotoBookmark(D.RowBookmark(1));
     },
     dsBrowse, {"BeforeScroll"}, {"InternalGotoBookmark", "GetRecord(current)"},
     "EDatabaseError: Record not found or changed by another user",
     [](TMemoryDataSet& D) {
         // The record shown stays, and moves go on from it, not from where the failed move left the cursor.
         EXPECT_EQ(Shown(D), "three");
         EXPECT_EQ(D.GetBookmark(), D.RowBookmark(2));
         D.Next();
         EXPECT_TRUE(D.Eof());
         EXPECT_EQ(Shown(D), "three");
     }},
    {"RecNoIsReadAndSet", 3, [](TMemoryDataSet& D) { D.Last(); },
     [](TMemoryDataSet& D) {
         // RecNo counts from 1, so after Last on three rows it is 3; SetRecNo(2) moves through
         // InternalGotoBookmark.
         EXPECT_EQ(D.RecNo(), 3);
         D.SetRecNo(2);
     },
     dsBrowse, {"BeforeScroll", "AfterScroll"}, {"InternalGotoBookmark", "GetRecord(current)"}, "",
     [](TMemoryDataSet& D) {
         EXPECT_EQ(Shown(D), "two");
         EXPECT_EQ(D.RecNo(), 2);
         // Deleted rows are not counted; moving back by number works as forward.
         D.Delete();
         EXPECT_EQ(Shown(D), "three");
         // With row 1 deleted, "three" is now the second live row, so RecNo stays 2.
         EXPECT_EQ(D.RecNo(), 2);
         D.SetRecNo(1);
         EXPECT_EQ(Shown(D), "one");
         EXPECT_EQ(D.RecNo(), 1);
     }},
    {"NextAtTheEndKeepsTheRecord", 3,
     [](TMemoryDataSet& D) {
         D.Next();
         D.Next();
     },
     [](TMemoryDataSet& D) { EXPECT_EQ(D.MoveBy(1), 0); }, dsBrowse, {"BeforeScroll", "AfterScroll"},
     {"GetRecord(next)"}, "",
     [](TMemoryDataSet& D) {
         // MoveBy returned 0 at the last row, yet both scroll events fired and row 2 is still
         // shown.
         EXPECT_TRUE(D.Eof());
         EXPECT_FALSE(D.Bof());
         EXPECT_EQ(Shown(D), "three");
         EXPECT_EQ(D.GetBookmark(), D.RowBookmark(2));
     }},
    {"ANextThatFailsRaisesAndKeepsTheRecord", 3, [](TMemoryDataSet& D) { D.FailNextAtRow(1); },
     [](TMemoryDataSet& D) { D.Next(); }, dsBrowse, {"BeforeScroll"}, {"GetRecord(next)"},
     "EDatabaseError: Injected read failure at row 1",
     [](TMemoryDataSet& D) {
         // FailNextAtRow(1) made the read of row 1 raise, so only BeforeScroll fired and row 0 is
         // still shown at Bof.
         EXPECT_EQ(Shown(D), "one");
         EXPECT_EQ(D.GetBookmark(), D.RowBookmark(0));
         EXPECT_FALSE(D.Eof());
         EXPECT_TRUE(D.Bof());
         // Once the row reads again, the move goes on from the record shown.
         D.ClearFailures();
         D.Next();
         EXPECT_EQ(Shown(D), "two");
     }},
    {"ADeleteWhoseNeighbourFailsToReadRaisesRatherThanShowingNothing", 3,
     [](TMemoryDataSet& D) {
         D.Next();
         // Row 2 is the neighbour that Delete must read after removing row 1; its read is set to
         // fail.
         D.FailNextAtRow(2);
     },
     [](TMemoryDataSet& D) { D.Delete(); }, dsBrowse, {"BeforeDelete", "BeforeScroll"},
     {"InternalSetToRecord", "InternalDelete", "GetRecord(current)", "GetRecord(next)"},
     "EDatabaseError: Injected read failure at row 2",
     [](TMemoryDataSet& D) {
         EXPECT_TRUE(D.RowDeleted(1));
         // The row stays deleted even though the dataset could not show its neighbour.
         EXPECT_FALSE(D.IsEmpty());
     }},
    {"AFirstWhoseReadFailsRaisesAndKeepsTheRecord", 3,
     [](TMemoryDataSet& D) {
         D.Next();
         // First calls InternalFirst and then reads forward with GetRecord(next), so failing row 0
         // stops the move before any record is shown.
         D.FailNextAtRow(0);
     },
     [](TMemoryDataSet& D) { D.First(); }, dsBrowse, {"BeforeScroll"}, {"InternalFirst", "GetRecord(next)"},
     "EDatabaseError: Injected read failure at row 0",
     [](TMemoryDataSet& D) {
         EXPECT_FALSE(D.IsEmpty());
         EXPECT_FALSE(D.Eof());
         EXPECT_EQ(Shown(D), "two");
         EXPECT_EQ(D.GetBookmark(), D.RowBookmark(1));
         // The cursor is put back on the record shown before the next move.
         D.ClearFailures();
         D.Next();
         EXPECT_EQ(Shown(D), "three");
     }},
    {"AnInsertRefusedByTheDataSetShowsTheRecordAgain", 3,
     [](TMemoryDataSet& D) {
         D.Next();
         // FailCall makes the named protocol call raise; here it stops Insert right after
         // InternalInitRecord.
         D.FailCall("InternalInsert");
     },
     [](TMemoryDataSet& D) { D.Insert(); }, dsBrowse, {"BeforeInsert", "BeforeScroll"},
     {"InternalInitRecord", "InternalInsert", "InternalGotoBookmark", "GetRecord(current)"},
     "EDatabaseError: Injected read failure",
     [](TMemoryDataSet& D) {
         // After the refusal, InternalGotoBookmark and GetRecord(current) bring back row 1, the
         // state returns to browse, and AfterInsert never fires.
         EXPECT_EQ(Shown(D), "two");
         EXPECT_EQ(D.GetBookmark(), D.RowBookmark(1));
         EXPECT_FALSE(D.Modified());
         D.ClearFailures();
         D.Next();
         EXPECT_EQ(Shown(D), "three");
     }},
    {"FirstOnAnEmptyDataSetIsAtBothEnds", 0, nullptr, [](TMemoryDataSet& D) { D.First(); }, dsBrowse,
     {"BeforeScroll", "AfterScroll"}, {"InternalFirst", "GetRecord(next)"}, "",
     [](TMemoryDataSet& D) {
         // With no rows, First reaches the end at once: Eof and Bof are both true, the bookmark is
         // empty and ID reads null.
         EXPECT_TRUE(D.Eof());
         EXPECT_TRUE(D.Bof());
         EXPECT_TRUE(D.IsEmpty());
         EXPECT_TRUE(D.GetBookmark().empty());
         EXPECT_TRUE(D.FieldByName("ID").IsNull());
         EXPECT_EQ(D.RecordCount(), 0);
     }},
    {"LastOnAnEmptyDataSetIsAtBothEnds", 0, nullptr, [](TMemoryDataSet& D) { D.Last(); }, dsBrowse,
     {"BeforeScroll", "AfterScroll"}, {"InternalLast", "GetRecord(prior)"}, "",
     [](TMemoryDataSet& D) {
         // Last reads backward with GetRecord(prior), and with no rows it lands at both ends just
         // as First does.
         EXPECT_TRUE(D.Eof());
         EXPECT_TRUE(D.Bof());
         EXPECT_TRUE(D.IsEmpty());
     }},
    {"OnNewRecordRunsAfterTheRecordIsInitialisedAndMaySetFields", 3,
     [](TMemoryDataSet& D) {
         // Setting OnNewRecord here replaces the fixture's recorder, so "OnNewRecord" is missing
         // from Events; the handler sees both Internal calls already made.
         D.OnNewRecord = [](TDataSet& Set) {
             auto& M = static_cast<TMemoryDataSet&>(Set);
             EXPECT_EQ(M.State(), dsInsert);
             EXPECT_EQ(M.Log, (std::vector<std::string>{"InternalInitRecord", "InternalInsert"}));
             M.FieldByName("ID").SetAsInteger(7);
             M.FieldByName("NAME").SetAsString("fresh");
         };
     },
     [](TMemoryDataSet& D) {
         D.Insert();
         EXPECT_EQ(Shown(D), "fresh");
         // Row 0 was shown, so the new record goes in at index 0.
         D.Post();
     },
     dsBrowse, {"BeforeInsert", "BeforeScroll", "AfterInsert", "AfterScroll", "BeforePost", "AfterPost"},
     {"InternalInitRecord", "InternalInsert", "InternalPost", "InternalSetToRecord", "GetRecord(current)"}, "",
     [](TMemoryDataSet& D) {
         EXPECT_EQ(D.RowValue(0, "ID"), TVariant(std::int32_t(7)));
         EXPECT_EQ(D.RowValue(0, "NAME"), TVariant(std::string("fresh")));
     }},
    {"LocateShowsTheFirstMatch", 3, nullptr,
     [](TMemoryDataSet& D) { EXPECT_TRUE(D.Locate("NAME", std::string("TH"), loCaseInsensitive | loPartialKey)); },
     dsBrowse, {"BeforeScroll", "AfterScroll"}, {"InternalGotoBookmark", "GetRecord(current)"}, "",
     [](TMemoryDataSet& D) {
         // "TH" with both options matches only "three"; without loCaseInsensitive it matches
         // nothing and Locate returns false.
         EXPECT_EQ(Shown(D), "three");
         EXPECT_FALSE(D.Locate("NAME", std::string("TH"), loPartialKey));
         // Several fields are named with ';' and matched against one array of values in the same
         // order.
         EXPECT_TRUE(D.Locate("ID;NAME", VarArrayOf({std::int32_t(2), std::string("two")}), 0));
         EXPECT_EQ(Shown(D), "two");
     }},
    {"LocateFindingNothingKeepsTheRecord", 3, [](TMemoryDataSet& D) { D.Next(); },
     [](TMemoryDataSet& D) { EXPECT_FALSE(D.Locate("NAME", std::string("four"), 0)); }, dsBrowse, {}, {}, "",
     [](TMemoryDataSet& D) {
         // A Locate that finds nothing fires no event and makes no protocol call, and row 1 stays
         // shown.
         EXPECT_EQ(Shown(D), "two");
         EXPECT_EQ(D.GetBookmark(), D.RowBookmark(1));
         // Lookup reads another record without moving.
         EXPECT_EQ(D.Lookup("ID", std::int32_t(3), "NAME"), TVariant(std::string("three")));
         EXPECT_TRUE(D.Lookup("ID", std::int32_t(4), "NAME").IsNull());
         EXPECT_EQ(Shown(D), "two");
         // The empty Log shows that both Lookups, found or not, made no protocol calls.
         EXPECT_TRUE(D.Log.empty());
     }},
};

// Lets the test framework print a TSequence as its name instead of raw bytes.
void PrintTo(const TSequence& S, std::ostream* Out) { *Out << S.Name; }

class HostDataSetSequence : public testing::TestWithParam<TSequence> {};

TEST_P(HostDataSetSequence, LeavesStateEventsCallsAndError) {
    const TSequence& S = GetParam();
    TFixture F(S.Rows);
    if (S.Setup) S.Setup(*F);
    // Cleared after Setup so only the events and calls of Ops are compared.
    F.Events.clear();
    F->Log.clear();
    std::string Error;
    try {
        S.Ops(*F);
    } catch (...) {
        // Raised rethrows the exception caught here to find its class.
        Error = Raised();
    }
    EXPECT_EQ(Error, S.Error);
    EXPECT_EQ(F->State(), S.State);
    EXPECT_EQ(F.Events, S.Events);
    EXPECT_EQ(F->Log, S.Calls);
    if (S.Check) S.Check(*F);
}

// The name generator turns each entry's Name into its test name.
INSTANTIATE_TEST_SUITE_P(Contract, HostDataSetSequence, testing::ValuesIn(Sequences),
                         [](const testing::TestParamInfo<TSequence>& I) { return std::string(I.param.Name); });

TEST(HostDataSet, ClosingInEditStateCancelsTheEditFirst) {
    TFixture F;
    F->Edit();
    F->FieldByName("NAME").SetAsString("lost");
    F->Log.clear();
    F->Close();
    EXPECT_EQ(F->State(), dsInactive);
    const auto& L = F->Log;
    // Each position is found by search; a missing call gives the log's size as its position.
    const auto Cancel = std::find(L.begin(), L.end(), "InternalCancel") - L.begin();
    const auto Closed = std::find(L.begin(), L.end(), "InternalClose") - L.begin();
    EXPECT_LT(Cancel, Closed) << "protocol calls: " << testing::PrintToString(L);
    // The cancel dropped "lost" before closing, so the row keeps "one".
    EXPECT_EQ(F->RowValue(0, "NAME"), TVariant(std::string("one")));
    F->Open();
    EXPECT_EQ(Shown(*F), "one");
}

TEST(HostDataSet, AFailingCloseIsReportedAndLeavesTheDataSetClosed) {
    TFixture F;
    bool AfterClose = false;
    F->AfterClose = [&](TDataSet&) { AfterClose = true; };
    F->FailCall("InternalClose");
    try {
        // The failing InternalClose must be reported, yet the state still ends at dsInactive and
        // AfterClose is not fired.
        F->Close();
        ADD_FAILURE() << "a failing close reported as done";
    } catch (const EDatabaseError& E) {
        EXPECT_NE(std::string(E.what()).find(TMemoryDataSet::FailureText), std::string::npos) << E.what();
    }
    EXPECT_EQ(F->State(), dsInactive);
    EXPECT_FALSE(AfterClose);
    F->ClearFailures();
    F->Open();
    EXPECT_EQ(Shown(*F), "one");
}

TEST(HostDataSet, FieldsAddedAfterClosingADefaultFieldsDataSetSurviveReadingTheDefinitions) {
    TFixture F;
    EXPECT_TRUE(F->DefaultFields());
    F->Close();
    TField& Id = F->Fields().Add(NewField(ftInteger, "ID"));
    // Reading the definitions keeps the field added by hand, and no default fields are made beside
    // it.
    F->InitFieldDefs();
    ASSERT_EQ(F->FieldCount(), 1);
    EXPECT_EQ(&F->Fields()[0], &Id);
    F->Open();
    EXPECT_FALSE(F->DefaultFields());
    EXPECT_EQ(F->FieldCount(), 1);
    // After Open the field reads row 0's ID, which is 1.
    EXPECT_EQ(Id.GetAsInteger(), 1);
}

TEST(HostDataSet, ACursorOpenedToReadTheDefinitionsClosesAlsoWhenTheyFail) {
    // Two columns of the same name: reading the definitions fails.
    auto DS = CreateOwnerless<TMemoryDataSet>(
        nullptr, std::vector<hosttest::TMemoryFieldDef>{{"A", ftInteger}, {"a", ftInteger}});
    // "A" and "a" count as one name, so reading the definitions fails; the log then holds only
    // InternalClose of the cursor opened for it.
    EXPECT_THROW(DS->InitFieldDefs(), EDatabaseError);
    EXPECT_EQ(DS->Log, (std::vector<std::string>{"InternalClose"}));
}

TEST(HostDataSet, AnEditWhoseCalculatedFieldsFailIsCancelled) {
    TFixture F(3, true);
    bool Refuse = false;
    F->OnCalcFields = [&Refuse](TDataSet& D) {
        if (Refuse) throw EDatabaseError("no calculation");
        D.FieldByName("DOUBLED").SetAsInteger(D.FieldByName("ID").GetAsInteger() * 2);
    };
    // BeforeEdit turns on the refusal, so the calculation inside Edit raises after InternalEdit;
    // Edit then calls InternalCancel and returns to browse.
    F->BeforeEdit = [&Refuse](TDataSet&) { Refuse = true; };
    F->Log.clear();
    EXPECT_THROW(F->Edit(), EDatabaseError);
    EXPECT_EQ(F->State(), dsBrowse);
    EXPECT_EQ(F->Log, (std::vector<std::string>{"InternalSetToRecord", "InternalEdit", "InternalCancel"}));
}

TEST(HostDataSet, CompareBookmarksOrdersByPositionWithNoneFirst) {
    TFixture F;
    const TBookmark None, A = F->RowBookmark(0), C = F->RowBookmark(2);
    struct Case {
        const TBookmark& L;
        const TBookmark& R;
        int Sign;
    } Cases[] = {{None, None, 0}, {None, A, -1}, {A, None, 1}, {A, C, -1}, {C, A, 1}, {C, C, 0}};
    for (const Case& K : Cases) {
        const std::int32_t R = F->CompareBookmarks(K.L, K.R);
        // Only the sign is compared: (R > 0) - (R < 0) maps any result to -1, 0 or 1, and an empty
        // bookmark sorts before any row.
        EXPECT_EQ((R > 0) - (R < 0), K.Sign) << K.L.size() << " vs " << K.R.size();
    }
}

TEST(HostDataSet, RecordCountIsWhatTheDataSetReports) {
    TFixture F;
    EXPECT_EQ(F->RecordCount(), 3);
    for (const std::int32_t N : {-1, 0, 7}) {
        // RecordCount passes on whatever the dataset reports, including -1 and a count above the
        // rows held.
        F->SetReportedRecordCount(N);
        EXPECT_EQ(F->RecordCount(), N);
    }
}

TEST(HostDataSet, OnCalcFieldsComputesACalculatedFieldOnReadAndOnChange) {
    TFixture F(3, true);
    F->OnCalcFields = [](TDataSet& D) {
        D.FieldByName("DOUBLED").SetAsInteger(D.FieldByName("ID").GetAsInteger() * 2);
    };
    F->First();
    TField& Doubled = F->FieldByName("DOUBLED");
    EXPECT_TRUE(Doubled.Calculated());
    // DOUBLED is calculated rather than read from a row, and its FieldNo is 0.
    EXPECT_EQ(Doubled.FieldNo(), 0);
    EXPECT_GT(F->CalcFieldsSize(), Doubled.DataSize());
    EXPECT_EQ(Doubled.GetAsInteger(), 2);
    F->Next();
    EXPECT_EQ(Doubled.GetAsInteger(), 4);
    F->Edit();
    F->FieldByName("ID").SetAsInteger(21);
    // Setting ID during the edit reruns OnCalcFields at once: 21 * 2 is 42.
    EXPECT_EQ(Doubled.GetAsInteger(), 42);
    F->Cancel();
    // Cancel brings back row 1's ID of 2, so DOUBLED is 4 again.
    EXPECT_EQ(Doubled.GetAsInteger(), 4);
}

TEST(HostDataSet, AFilterHandlerThatRaisesGoesToTheExceptionHandlerAndRejects) {
    TFixture F;
    std::vector<std::string> Handled;
    // The handler captures Handled, so it is reset below before Handled goes out of scope.
    Application().OnException = [&](const std::exception& E) { Handled.push_back(E.what()); };
    F->SetOnFilterRecord([](TDataSet& D, bool& Accept) {
        const std::string Name = D.FieldByName("NAME").GetAsString();
        // For "two" the filter raises; the exception goes to OnException and the record is
        // rejected, so only "one" and "three" are seen.
        if (Name == "two") throw EConvertError("no " + Name);
        Accept = Name != "four";
    });
    F->SetFiltered(true);
    F->First();
    std::vector<std::string> Seen;
    while (!F->Eof()) {
        Seen.push_back(Shown(*F));
        F->Next();
    }
    Application().OnException = nullptr;
    EXPECT_EQ(Seen, (std::vector<std::string>{"one", "three"}));
    ASSERT_FALSE(Handled.empty());
    EXPECT_EQ(Handled.front(), "no two");
    EXPECT_EQ(F->State(), dsBrowse);
}

TEST(HostDataSet, ABlobStreamReadsTheRowAndAWriteReplacesItOnPost) {
    auto D = CreateOwnerless<TMemoryDataSet>(
        nullptr, std::vector<hosttest::TMemoryFieldDef>{{"ID", ftInteger}, {"M", ftMemo}},
        std::vector<std::vector<TVariant>>{{std::int32_t(1), std::string("hello")}, {std::int32_t(2)}});
    D->Open();
    TField& M = D->FieldByName("M");
    EXPECT_EQ(M.GetAsString(), "hello");
    {
        auto S = D->CreateBlobStream(M, bmRead);
        char Buf[8] = {};
        // Read returns the 5 bytes present though 8 were asked for; Buf was zero-filled, so the
        // text ends after them.
        EXPECT_EQ(S->Read(Buf, 8), 5);
        EXPECT_EQ(std::string(Buf), "hello");
    }
    D->Edit();
    {
        auto S = D->CreateBlobStream(M, bmWrite);
        // A write stream starts empty, with size 0, rather than holding "hello".
        EXPECT_EQ(S->GetSize(), 0);
        EXPECT_EQ(S->Write("bye", 3), 3);
    }
    EXPECT_TRUE(D->Modified());
    EXPECT_EQ(M.GetAsString(), "bye");
    // The write changes only the record being edited; the stored row changes at Post.
    EXPECT_EQ(D->RowValue(0, "M"), TVariant(std::string("hello")));
    D->Post();
    EXPECT_EQ(D->RowValue(0, "M"), TVariant(std::string("bye")));
    D->Next();
    // Row 1 was built with only an ID, so its memo is null.
    EXPECT_TRUE(M.IsNull());
    // Out of edit state, a request for a write stream is refused with EDatabaseError.
    EXPECT_THROW(D->CreateBlobStream(M, bmWrite), EDatabaseError);
}

}  // namespace
