// The table component on "MEMORY" and on a disk file: create from host definitions, fill, choose an index
// by name and by fields, a key range, table operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/components/KVRTable.h"
#include "tests/components/DataSetTestSupport.h"

namespace {

using namespace datasettest;

std::vector<int> Ids(TKVRTable& T) {
    std::vector<int> Out;
    T.First();
    while (!T.Eof()) {
        Out.push_back(T.FieldByName("ID").GetAsInteger());
        T.Next();
    }
    return Out;
}

TEST(KVRTableSmoke, CreateFillIndexRangeRenameEmptyDelete) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "TBLSMOKE");
    auto T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetDatabaseName("TBLSMOKE");
    T->SetTableName("PEOPLE");
    T->FieldDefs().Add("ID", host::ftInteger, 0, true);
    T->FieldDefs().Add("NAME", host::ftString, 20);
    T->IndexDefs().Add("PK", "ID", host::ixPrimary | host::ixUnique);
    T->IndexDefs().Add("BYNAME", "NAME", host::ixDescending);
    T->CreateTable();
    EXPECT_TRUE(T->Exists());

    T->Open();
    const char* Names[] = {"d", "b", "e", "a", "c"};
    for (int I = 0; I < 5; ++I) {
        T->Append();
        T->FieldByName("ID").SetAsInteger(I + 1);
        T->FieldByName("NAME").SetAsString(Names[I]);
        T->Post();
    }
    EXPECT_EQ(Ids(*T), (std::vector<int>{1, 2, 3, 4, 5}));
    T->SetIndexName("BYNAME");
    EXPECT_EQ(T->IndexName(), "BYNAME");
    EXPECT_EQ(Ids(*T), (std::vector<int>{3, 1, 5, 2, 4}));
    T->SetIndexFieldNames("ID");
    EXPECT_EQ(T->IndexName(), "");
    EXPECT_EQ(T->IndexFieldNames(), "ID");
    T->SetKeyRangeStart();
    T->FieldByName("ID").SetAsInteger(2);
    T->Post();
    T->SetKeyRangeEnd();
    T->FieldByName("ID").SetAsInteger(4);
    T->Post();
    T->ApplyKeyRange();
    EXPECT_EQ(Ids(*T), (std::vector<int>{2, 3, 4}));
    T->CancelKeyRange();
    EXPECT_EQ(Ids(*T), (std::vector<int>{1, 2, 3, 4, 5}));
    T->SetIndexFieldNames("");
    EXPECT_EQ(T->IndexFieldNames(), "");
    T->Close();

    T->AddIndex("BYNAME2", "NAME", 0);
    T->IndexDefs().Update();
    EXPECT_GE(T->IndexDefs().IndexOf("BYNAME2"), 0);
    T->DeleteIndex("BYNAME2");
    T->IndexDefs().Update();
    EXPECT_LT(T->IndexDefs().IndexOf("BYNAME2"), 0);

    T->RenameField("NAME", "FULLNAME");
    T->RenameTable("FOLKS");
    EXPECT_EQ(T->TableName(), "FOLKS");
    T->Open();
    EXPECT_EQ(T->RecordCount(), 5);
    EXPECT_NE(T->FindField("FULLNAME"), nullptr);
    T->Close();
    T->EmptyTable();
    T->Open();
    EXPECT_EQ(T->RecordCount(), 0);
    T->DeleteTable();
    EXPECT_FALSE(T->Exists());
    EXPECT_EQ(T->Database(), nullptr);
}

}  // namespace
