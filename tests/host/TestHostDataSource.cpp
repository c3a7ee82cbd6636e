// Data sources and data links over the in-memory test dataset: which notifications a link hears for the
// dataset's opening, closing, scrolling and field changes; the master link's choice of fields and its
// calls into the detail; and the lifetimes of sources, links and datasets freed in either order.
#include "host/HostDataSource.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/HostErrors.h"
#include "tests/host/MemoryDataSet.h"

using namespace host;
using hosttest::TMemoryDataSet;

namespace {

using TLog = std::vector<std::string>;

// Rows (1, "one"), (2, "two"), (3, "three"); closed.
TComponentPtr<TMemoryDataSet> NewDataSet() {
    return CreateOwnerless<TMemoryDataSet>(
        nullptr, std::vector<hosttest::TMemoryFieldDef>{{"ID", ftInteger}, {"NAME", ftString, 10}},
        std::vector<std::vector<TVariant>>{{std::int32_t(1), std::string("one")},
                                           {std::int32_t(2), std::string("two")},
                                           {std::int32_t(3), std::string("three")}});
}

// A link that writes down what it hears.
class TRecordingLink : public TDataLink {
public:
    TLog Log;

protected:
    void ActiveChanged() override { Log.push_back(Active() ? "Active" : "Inactive"); }
    void RecordChanged(TField* Field) override { Log.push_back("Record:" + (Field ? Field->FieldName() : "-")); }
    void CheckBrowseMode() override { Log.push_back("Check"); }
};

// Takes the log and leaves it empty.
TLog Take(TLog& Log) {
    TLog Out;
    Out.swap(Log);
    return Out;
}

TEST(HostDataSource, LinksHearOpeningClosingAndTheSourceSettings) {
    TComponentPtr<TMemoryDataSet> A = NewDataSet(), B = NewDataSet();
    TComponentPtr<TDataSource> S = CreateOwnerless<TDataSource>(nullptr);
    TRecordingLink L;
    L.SetDataSource(S.get());
    EXPECT_EQ(L.DataSource(), S.get());
    EXPECT_EQ(L.DataSet(), nullptr);
    EXPECT_FALSE(L.Active());
    EXPECT_EQ(S->State(), dsInactive);

    S->SetDataSet(A.get());  // closed: nothing changes for the link
    EXPECT_EQ(Take(L.Log), TLog{});
    EXPECT_EQ(L.DataSet(), A.get());
    A->Open();
    EXPECT_TRUE(L.Active());
    EXPECT_EQ(S->State(), dsBrowse);
    EXPECT_EQ(Take(L.Log), TLog{"Active"});
    A->Close();
    EXPECT_FALSE(L.Active());
    EXPECT_EQ(Take(L.Log), TLog{"Inactive"});
    A->Open();
    EXPECT_EQ(Take(L.Log), TLog{"Active"});

    // Moving the source to a closed dataset, to an open one, to none.
    S->SetDataSet(B.get());
    EXPECT_EQ(Take(L.Log), TLog{"Inactive"});
    EXPECT_FALSE(A->HasDataSource(S.get()));
    EXPECT_TRUE(B->HasDataSource(S.get()));
    B->Open();
    EXPECT_EQ(Take(L.Log), TLog{"Active"});
    S->SetDataSet(A.get());  // both open: still active, nothing to tell
    EXPECT_EQ(Take(L.Log), TLog{});
    B->Next();               // the old dataset's events reach no one
    EXPECT_EQ(Take(L.Log), TLog{});
    A->Next();
    EXPECT_EQ(Take(L.Log), (TLog{"Check", "Record:-"}));
    S->SetDataSet(nullptr);
    EXPECT_EQ(Take(L.Log), TLog{"Inactive"});
    S->SetDataSet(A.get());
    EXPECT_EQ(Take(L.Log), TLog{"Active"});

    // A disabled source passes nothing and shows its links inactive.
    S->SetEnabled(false);
    EXPECT_FALSE(S->Enabled());
    EXPECT_EQ(S->State(), dsInactive);
    EXPECT_EQ(Take(L.Log), TLog{"Inactive"});
    A->Next();
    A->Close();
    A->Open();
    EXPECT_EQ(Take(L.Log), TLog{});
    S->SetEnabled(true);
    EXPECT_EQ(Take(L.Log), TLog{"Active"});

    // A link leaving its source, and joining it while the dataset is open.
    L.SetDataSource(nullptr);
    EXPECT_EQ(Take(L.Log), TLog{"Inactive"});
    A->Next();
    EXPECT_EQ(Take(L.Log), TLog{});
    L.SetDataSource(S.get());
    EXPECT_EQ(Take(L.Log), TLog{"Active"});
}

TEST(HostDataSource, LinksHearScrollsFieldChangesAndCheckBrowseMode) {
    TComponentPtr<TMemoryDataSet> A = NewDataSet();
    TComponentPtr<TDataSource> S = CreateOwnerless<TDataSource>(nullptr);
    S->SetDataSet(A.get());
    TRecordingLink L;
    L.SetDataSource(S.get());
    A->Open();
    Take(L.Log);

    A->Next();
    EXPECT_EQ(Take(L.Log), (TLog{"Check", "Record:-"}));
    A->Last();
    EXPECT_EQ(Take(L.Log), (TLog{"Check", "Record:-"}));
    A->Edit();
    Take(L.Log);
    A->FieldByName("NAME").SetAsString("drei");
    EXPECT_EQ(Take(L.Log), TLog{"Record:NAME"});
    A->FieldByName("ID").SetAsInteger(30);
    EXPECT_EQ(Take(L.Log), TLog{"Record:ID"});
    A->Post();
    TLog Posted = Take(L.Log);
    ASSERT_FALSE(Posted.empty());
    EXPECT_EQ(Posted.front(), "Check");
    EXPECT_EQ(A->FieldByName("NAME").GetAsString(), "drei");
}

// A detail dataset of its own following a master through a master link.
struct TLinked {
    TComponentPtr<TMemoryDataSet> Master = NewDataSet();
    TComponentPtr<TMemoryDataSet> Detail = NewDataSet();
    TComponentPtr<TDataSource> Source = CreateOwnerless<TDataSource>(nullptr);
    std::unique_ptr<TMasterDataLink> Link = std::make_unique<TMasterDataLink>(Detail.get());
    TLog Log;

    TLinked() {
        Link->OnMasterChange = [this] {
            // Reads the master values as a detail does.
            std::string Entry = "Change";
            for (TField* F : Link->Fields()) Entry += ":" + F->GetAsString();
            Log.push_back(Entry);
        };
        Link->OnMasterDisable = [this] { Log.push_back("Disable"); };
        Source->SetDataSet(Master.get());
        Link->SetDataSource(Source.get());
        Detail->Open();
        Master->Open();
    }
};

TEST(HostMasterDataLink, ItFollowsTheListedMasterFieldsOnly) {
    TLinked T;
    EXPECT_EQ(T.Link->Detail(), T.Detail.get());
    // No fields listed: the master's opening disables.
    EXPECT_EQ(Take(T.Log), TLog{"Disable"});
    T.Link->SetFieldNames("ID");
    EXPECT_EQ(T.Link->FieldNames(), "ID");
    ASSERT_EQ(T.Link->Fields().size(), 1u);
    EXPECT_EQ(T.Link->Fields()[0], &T.Master->FieldByName("ID"));
    EXPECT_EQ(Take(T.Log), TLog{"Change:1"});

    T.Master->Next();
    EXPECT_EQ(Take(T.Log), TLog{"Change:2"});
    T.Master->Edit();
    Take(T.Log);
    T.Master->FieldByName("NAME").SetAsString("zwei");
    EXPECT_EQ(Take(T.Log), TLog{});
    T.Master->FieldByName("ID").SetAsInteger(20);
    EXPECT_EQ(Take(T.Log), TLog{"Change:20"});
    T.Master->Cancel();
    Take(T.Log);

    T.Link->SetFieldNames("NAME;ID");
    ASSERT_EQ(T.Link->Fields().size(), 2u);
    EXPECT_EQ(Take(T.Log), TLog{"Change:two:2"});
    T.Link->SetFieldNames("");
    EXPECT_TRUE(T.Link->Fields().empty());
    EXPECT_EQ(Take(T.Log), TLog{"Disable"});
    // A name the master lacks is the master's error.
    try {
        T.Link->SetFieldNames("NOPE");
        ADD_FAILURE() << "no error";
    } catch (const EDatabaseError& E) {
        EXPECT_EQ(std::string(E.what()), "Field 'NOPE' not found");
    }

    // Nothing reaches a closed detail.
    T.Link->SetFieldNames("ID");
    Take(T.Log);
    T.Detail->Close();
    T.Master->Next();
    T.Master->Close();
    EXPECT_EQ(Take(T.Log), TLog{});
}

TEST(HostMasterDataLink, TheMasterClosingDisablesAndReopeningFollowsItsNewFields) {
    TLinked T;
    T.Link->SetFieldNames("ID");
    Take(T.Log);
    T.Master->Close();
    EXPECT_FALSE(T.Link->Active());
    EXPECT_TRUE(T.Link->Fields().empty());
    EXPECT_EQ(Take(T.Log), TLog{"Disable"});
    // The fields of the first opening went with it; the link reads those of the second.
    T.Master->Open();
    ASSERT_EQ(T.Link->Fields().size(), 1u);
    EXPECT_EQ(T.Link->Fields()[0], &T.Master->FieldByName("ID"));
    EXPECT_EQ(Take(T.Log), TLog{"Change:1"});
    T.Master->Next();
    EXPECT_EQ(Take(T.Log), TLog{"Change:2"});
}

TEST(HostMasterDataLink, AnEditOfTheDetailIsPostedBeforeTheMasterMoves) {
    TLinked T;
    T.Link->SetFieldNames("ID");
    T.Detail->Edit();
    T.Detail->FieldByName("NAME").SetAsString("changed");
    ASSERT_EQ(T.Detail->State(), dsEdit);
    T.Master->Next();
    EXPECT_EQ(T.Detail->State(), dsBrowse);
    T.Detail->First();
    EXPECT_EQ(T.Detail->FieldByName("NAME").GetAsString(), "changed");
    // An unmodified edit is cancelled.
    T.Detail->Edit();
    T.Master->Next();
    EXPECT_EQ(T.Detail->State(), dsBrowse);
}

TEST(HostDataSourceLifetime, ASourceFreedBeforeItsLinksLeavesThemWithoutASource) {
    TComponentPtr<TMemoryDataSet> A = NewDataSet();
    A->Open();
    auto L1 = std::make_unique<TRecordingLink>();
    TMasterDataLink L2(A.get());
    {
        TComponentPtr<TDataSource> S = CreateOwnerless<TDataSource>(nullptr);
        S->SetDataSet(A.get());
        L1->SetDataSource(S.get());
        L2.SetDataSource(S.get());
        L2.SetFieldNames("ID");
        ASSERT_EQ(L2.Fields().size(), 1u);
        EXPECT_TRUE(L1->Active());
        EXPECT_TRUE(A->HasDataSource(S.get()));
    }
    EXPECT_EQ(L1->DataSource(), nullptr);
    EXPECT_EQ(L2.DataSource(), nullptr);
    EXPECT_FALSE(L1->Active());
    EXPECT_EQ(L1->DataSet(), nullptr);
    // Each link heard that it is no longer active; the master link holds no master field.
    EXPECT_EQ(L1->Log, (TLog{"Active", "Inactive"}));
    EXPECT_FALSE(L2.Active());
    EXPECT_TRUE(L2.Fields().empty());
    // The dataset no longer reaches the source, and the links may join another or go.
    A->Next();
    A->Close();
    TComponentPtr<TDataSource> Other = CreateOwnerless<TDataSource>(nullptr);
    L1->SetDataSource(Other.get());
    L1.reset();
    Other->SetDataSet(A.get());
    A->Open();
}

TEST(HostDataSourceLifetime, ADataSetFreedBeforeItsSourceLeavesTheSourceEmpty) {
    TComponentPtr<TDataSource> S = CreateOwnerless<TDataSource>(nullptr);
    TRecordingLink L;
    L.SetDataSource(S.get());
    TLinked Detail;  // a master link on S as well, with a detail of its own
    Detail.Link->SetDataSource(S.get());
    Detail.Link->SetFieldNames("ID");
    {
        TComponentPtr<TMemoryDataSet> A = NewDataSet();
        S->SetDataSet(A.get());
        A->Open();
        Take(L.Log);
        Take(Detail.Log);
    }
    EXPECT_EQ(S->DataSet(), nullptr);
    EXPECT_EQ(S->State(), dsInactive);
    EXPECT_FALSE(L.Active());
    EXPECT_EQ(Take(L.Log), TLog{"Inactive"});
    EXPECT_TRUE(Detail.Link->Fields().empty());
    EXPECT_EQ(Take(Detail.Log), TLog{"Disable"});
    // The source takes another dataset.
    TComponentPtr<TMemoryDataSet> B = NewDataSet();
    S->SetDataSet(B.get());
    B->Open();
    EXPECT_EQ(Take(L.Log), TLog{"Active"});
    EXPECT_EQ(Take(Detail.Log), TLog{"Change:1"});
}

TEST(HostDataSourceLifetime, ALinkFreedBeforeItsSourceLeavesIt) {
    TComponentPtr<TMemoryDataSet> A = NewDataSet();
    TComponentPtr<TDataSource> S = CreateOwnerless<TDataSource>(nullptr);
    S->SetDataSet(A.get());
    A->Open();
    TRecordingLink Kept;
    Kept.SetDataSource(S.get());
    {
        TRecordingLink Gone;
        Gone.SetDataSource(S.get());
    }
    A->Next();
    EXPECT_EQ(Take(Kept.Log), (TLog{"Active", "Check", "Record:-"}));
}

// A link that leaves its source while it hears an event: the others still hear it, the leaver no more.
class TLeavingLink : public TRecordingLink {
protected:
    void RecordChanged(TField* Field) override {
        TRecordingLink::RecordChanged(Field);
        SetDataSource(nullptr);
    }
};

TEST(HostDataSourceLifetime, ALinkMayLeaveItsSourceWhileHearingAnEvent) {
    TComponentPtr<TMemoryDataSet> A = NewDataSet();
    TComponentPtr<TDataSource> S = CreateOwnerless<TDataSource>(nullptr);
    S->SetDataSet(A.get());
    A->Open();
    TLeavingLink Leaver;
    TRecordingLink Stayer;
    Leaver.SetDataSource(S.get());
    Stayer.SetDataSource(S.get());
    Take(Leaver.Log);
    Take(Stayer.Log);
    A->Next();
    EXPECT_EQ(Take(Leaver.Log), (TLog{"Check", "Record:-", "Inactive"}));
    EXPECT_EQ(Take(Stayer.Log), (TLog{"Check", "Record:-"}));
    A->Next();
    EXPECT_EQ(Take(Leaver.Log), TLog{});
}

// A link that frees another link of its source when it becomes active: the source's dataset and enabled
// state change without telling the freed link.
class TFreeingLink : public TRecordingLink {
public:
    std::unique_ptr<TRecordingLink> Victim;

protected:
    void ActiveChanged() override {
        TRecordingLink::ActiveChanged();
        Victim.reset();
    }
};

TEST(HostDataSourceLifetime, ALinkFreedWhileAnotherHearsTheSourceChangeIsNotTold) {
    TComponentPtr<TMemoryDataSet> A = NewDataSet();
    A->Open();
    for (const bool ByDataSet : {true, false}) {
        TComponentPtr<TDataSource> S = CreateOwnerless<TDataSource>(nullptr);
        if (!ByDataSet) {
            S->SetDataSet(A.get());
            S->SetEnabled(false);
        }
        TFreeingLink Freer;
        Freer.Victim = std::make_unique<TRecordingLink>();
        Freer.SetDataSource(S.get());
        Freer.Victim->SetDataSource(S.get());
        if (ByDataSet)
            S->SetDataSet(A.get());
        else
            S->SetEnabled(true);
        EXPECT_EQ(Freer.Victim, nullptr) << ByDataSet;
        EXPECT_EQ(Take(Freer.Log), TLog{"Active"}) << ByDataSet;
    }
}

}  // namespace
