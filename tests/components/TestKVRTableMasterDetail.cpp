// The table component as a detail: a master source and master fields restrict the detail through its
// current index, the range follows the master as it moves, new detail records take the master values,
// and a closed master lifts the range. Circular links are refused.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/components/KVRTable.h"
#include "host/HostDataSource.h"
#include "tests/components/DataSetTestSupport.h"
#include "tests/components/TableTestSupport.h"

namespace {

using namespace datasettest;

const TLines All = {{1, 1}, {1, 2}, {2, 1}, {2, 2}, {2, 3}, {4, 1}};

TEST(KVRTableMasterDetail, OneMasterFieldRestrictsATwoFieldIndexOnItsFirstFieldAndFollowsTheMaster) {
    TMasterDetail MD;
    MD.Link();
    EXPECT_EQ(MD.Detail->MasterSource(), MD.Source.get());
    EXPECT_EQ(MD.Detail->MasterFields(), "ID");
    EXPECT_EQ(Lines(*MD.Detail), (TLines{{1, 1}, {1, 2}}));
    MD.Master->Next();
    EXPECT_EQ(Lines(*MD.Detail), (TLines{{2, 1}, {2, 2}, {2, 3}}));
    MD.Master->Last();
    EXPECT_EQ(MD.Master->FieldByName("ID").GetAsInteger(), 3);
    EXPECT_EQ(Lines(*MD.Detail), TLines{});
    EXPECT_TRUE(MD.Detail->Eof());
    MD.Master->First();
    EXPECT_EQ(Lines(*MD.Detail), (TLines{{1, 1}, {1, 2}}));
    EXPECT_EQ(MD.Detail->RecordCount(), 2);

    // A change of the master's linked field moves the range; one of another field does not.
    MD.Master->Edit();
    MD.Master->FieldByName("NAME").SetAsString("renamed");
    EXPECT_EQ(Lines(*MD.Detail), (TLines{{1, 1}, {1, 2}}));
    MD.Master->FieldByName("ID").SetAsInteger(4);
    EXPECT_EQ(Lines(*MD.Detail), (TLines{{4, 1}}));
    MD.Master->Cancel();
    EXPECT_EQ(Lines(*MD.Detail), (TLines{{1, 1}, {1, 2}}));
}

TEST(KVRTableMasterDetail, ANewDetailRecordTakesTheMasterValues) {
    TMasterDetail MD;
    MD.Link();
    MD.Master->Next();
    MD.Detail->Append();
    EXPECT_EQ(MD.Detail->FieldByName("MASTERID").GetAsInteger(), 2);
    EXPECT_TRUE(MD.Detail->FieldByName("LINE").IsNull());
    MD.Detail->FieldByName("LINE").SetAsInteger(9);
    MD.Detail->Post();
    EXPECT_EQ(Lines(*MD.Detail), (TLines{{2, 1}, {2, 2}, {2, 3}, {2, 9}}));
    // On a master without lines.
    MD.Master->Last();
    MD.Detail->Insert();
    EXPECT_EQ(MD.Detail->FieldByName("MASTERID").GetAsInteger(), 3);
    MD.Detail->FieldByName("LINE").SetAsInteger(1);
    MD.Detail->Post();
    EXPECT_EQ(Lines(*MD.Detail), (TLines{{3, 1}}));
}

TEST(KVRTableMasterDetail, AnEditOfTheDetailIsPostedBeforeTheMasterMoves) {
    TMasterDetail MD;
    MD.Link();
    MD.Detail->Edit();
    MD.Detail->FieldByName("TXT").SetAsString("kept");
    MD.Master->Next();
    EXPECT_EQ(MD.Detail->State(), host::dsBrowse);
    MD.Master->First();
    ASSERT_EQ(Lines(*MD.Detail), (TLines{{1, 1}, {1, 2}}));
    MD.Detail->First();
    EXPECT_EQ(MD.Detail->FieldByName("TXT").GetAsString(), "kept");
}

TEST(KVRTableMasterDetail, ClosingTheMasterLiftsTheRangeAndOpeningItRestoresIt) {
    TMasterDetail MD;
    MD.Link();
    MD.Master->Next();
    ASSERT_EQ(Lines(*MD.Detail), (TLines{{2, 1}, {2, 2}, {2, 3}}));
    MD.Master->Close();
    EXPECT_FALSE(MD.Detail->MasterLink().Active());
    EXPECT_TRUE(MD.Detail->MasterLink().Fields().empty());
    EXPECT_EQ(Lines(*MD.Detail), All);
    MD.Master->Open();
    EXPECT_EQ(Lines(*MD.Detail), (TLines{{1, 1}, {1, 2}}));
    // A disabled source lifts it too.
    MD.Source->SetEnabled(false);
    EXPECT_EQ(Lines(*MD.Detail), All);
    MD.Source->SetEnabled(true);
    EXPECT_EQ(Lines(*MD.Detail), (TLines{{1, 1}, {1, 2}}));
    // As does a source taken away.
    MD.Detail->SetMasterSource(nullptr);
    EXPECT_EQ(Lines(*MD.Detail), All);
}

TEST(KVRTableMasterDetail, AMasterSourceFreedLiftsTheRange) {
    TMasterDetail MD;
    MD.Link();
    MD.Master->Next();
    ASSERT_EQ(Lines(*MD.Detail), (TLines{{2, 1}, {2, 2}, {2, 3}}));
    MD.Source.reset();
    EXPECT_EQ(MD.Detail->MasterSource(), nullptr);
    EXPECT_TRUE(MD.Detail->MasterLink().Fields().empty());
    EXPECT_EQ(Lines(*MD.Detail), All);
    // The master's fields go with its closing; the detail no longer reads them.
    MD.Master->Close();
    MD.Detail->Append();
    EXPECT_TRUE(MD.Detail->FieldByName("MASTERID").IsNull());
    MD.Detail->Cancel();
}

TEST(KVRTableMasterDetail, AMasterFreedWhileOpenLiftsTheRange) {
    TMasterDetail MD;
    MD.Link();
    MD.Master->Last();
    ASSERT_EQ(Lines(*MD.Detail), TLines{});
    MD.Master.reset();
    EXPECT_EQ(MD.Source->DataSet(), nullptr);
    EXPECT_FALSE(MD.Detail->MasterLink().Active());
    EXPECT_EQ(Lines(*MD.Detail), All);
    MD.Detail->Append();
    EXPECT_TRUE(MD.Detail->FieldByName("MASTERID").IsNull());
    MD.Detail->Cancel();
}

TEST(KVRTableMasterDetail, ADetailOpenedAfterItsMasterOrWithoutAnIndexChoiceAfterwards) {
    TMasterDetail MD;
    MD.Link();
    MD.Master->Last();
    MD.Detail->Close();
    MD.Master->Prior();
    MD.Detail->Open();
    EXPECT_EQ(Lines(*MD.Detail), (TLines{{2, 1}, {2, 2}, {2, 3}}));
    // The index choice cleared: no index field to restrict.
    MD.Detail->SetMasterSource(nullptr);
    MD.Detail->SetIndexFieldNames("");
    EXPECT_EQ(MD.Detail->IndexFieldNames(), "");
    EXPECT_EQ(MD.Detail->IndexName(), "");
    EXPECT_EQ(MD.Detail->RecordCount(), 6);
}

TEST(KVRTableMasterDetail, CircularLinksAreRefused) {
    TMasterDetail MD;
    MD.Detail->SetName("Lines");
    host::TComponentPtr<host::TDataSource> OnDetail = host::CreateOwnerless<host::TDataSource>(nullptr);
    OnDetail->SetDataSet(MD.Detail.get());
    const TRaised Self = RaisedBy([&] { MD.Detail->SetMasterSource(OnDetail.get()); });
    EXPECT_EQ(Self.Kind, "EDatabaseError");
    EXPECT_EQ(Self.Text, "Lines: Circular datalinks are not allowed");
    EXPECT_EQ(MD.Detail->MasterSource(), nullptr);

    // Lines follows Masters; Masters following Lines would close the circle.
    MD.Detail->SetMasterSource(MD.Source.get());
    MD.Master->SetName("Masters");
    const TRaised Chain = RaisedBy([&] { MD.Master->SetMasterSource(OnDetail.get()); });
    EXPECT_EQ(Chain.Kind, "EDatabaseError");
    EXPECT_EQ(Chain.Text, "Masters: Circular datalinks are not allowed");
    EXPECT_EQ(MD.Master->MasterSource(), nullptr);

    // A longer chain: a third table following Lines may not become Masters' master.
    TMemoryTableAtEnd DropThird{"MD_THIRD"};
    host::TComponentPtr<TKVRTable> Third = NewTable("MEMORY", "MD_THIRD");
    Third->SetMasterSource(OnDetail.get());
    host::TComponentPtr<host::TDataSource> OnThird = host::CreateOwnerless<host::TDataSource>(nullptr);
    OnThird->SetDataSet(Third.get());
    EXPECT_EQ(RaisedBy([&] { MD.Master->SetMasterSource(OnThird.get()); }).Text,
              "Masters: Circular datalinks are not allowed");
    EXPECT_EQ(MD.Master->MasterSource(), nullptr);
}

}  // namespace
