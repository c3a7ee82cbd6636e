// The table component on "MEMORY" and on a disk file: create from host definitions, fill, choose an index
// by name and by fields, a key range, table operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/components/KVRTable.h"
#include "tests/components/DataSetTestSupport.h"

namespace {

using namespace datasettest;

std::vector<int> Ids(TKVRTable& T) { return ColumnOf(T, "ID"); }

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

namespace {

using datasettest::TMemoryTableAtEnd;

// A "MEMORY" table Name (ID integer, LINE integer, MEMO memo) with the index IX on Index, filled with Rows
// of (ID, LINE).
host::TComponentPtr<TKVRTable> MemoryTable(const std::string& Name, const std::string& Index,
                                           const std::vector<std::pair<int, int>>& Rows) {
    auto T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetDatabaseName("MEMORY");
    T->SetTableName(Name);
    T->FieldDefs().Add("ID", host::ftInteger);
    T->FieldDefs().Add("LINE", host::ftInteger);
    T->FieldDefs().Add("MEMO", host::ftMemo);
    T->IndexDefs().Add("IX", Index, 0);
    T->CreateTable();
    T->Open();
    for (const auto& [Id, Line] : Rows) {
        T->Append();
        T->FieldByName("ID").SetAsInteger(Id);
        T->FieldByName("LINE").SetAsInteger(Line);
        T->Post();
    }
    return T;
}

std::vector<int> Lines(TKVRTable& T) { return ColumnOf(T, "LINE"); }

// Closing the master tells the detail: the range goes, and a new detail record takes no value from the
// master's fields, which went with the master's close.
TEST(KVRTableLinks, ClosingTheMasterDropsTheDetailRange) {
    TMemoryTableAtEnd DropM{"LNK_M"}, DropD{"LNK_D"};
    auto M = MemoryTable("LNK_M", "ID", {{1, 0}, {2, 0}});
    auto D = MemoryTable("LNK_D", "ID;LINE", {{1, 10}, {1, 11}, {2, 20}});
    auto Source = host::CreateOwnerless<host::TDataSource>(nullptr);
    Source->SetDataSet(M.get());
    M->First();
    D->SetIndexFieldNames("ID;LINE");
    D->SetMasterSource(Source.get());
    D->SetMasterFields("ID");
    EXPECT_EQ(Lines(*D), (std::vector<int>{10, 11}));
    EXPECT_FALSE(D->Modified());
    M->Next();
    EXPECT_EQ(Lines(*D), (std::vector<int>{20}));
    // An index the master field does not fit is refused; the detail keeps its index and range.
    EXPECT_THROW(D->SetIndexFieldNames(""), host::EDatabaseError);
    EXPECT_EQ(D->IndexFieldNames(), "ID;LINE");
    EXPECT_EQ(Lines(*D), (std::vector<int>{20}));
    M->Close();
    EXPECT_TRUE(D->MasterLink().Fields().empty());
    EXPECT_EQ(Lines(*D), (std::vector<int>{10, 11, 20}));
    D->Append();
    EXPECT_TRUE(D->FieldByName("ID").IsNull());
    D->Cancel();
    M->Open();
    EXPECT_EQ(Lines(*D), (std::vector<int>{10, 11}));
    // A source freed before its links: the detail shows every row again.
    Source.reset();
    EXPECT_EQ(D->MasterSource(), nullptr);
    EXPECT_EQ(Lines(*D), (std::vector<int>{10, 11, 20}));
}

// A master freed while its detail holds an edit that cannot be posted: the destruction goes on.
TEST(KVRTableLinks, AMasterFreedWhileTheDetailCannotPostIsFreed) {
    TMemoryTableAtEnd DropM{"LNK_M2"}, DropD{"LNK_D2"};
    auto D = MemoryTable("LNK_D2", "ID;LINE", {{1, 10}});
    auto M = MemoryTable("LNK_M2", "ID", {{1, 0}});
    auto Source = host::CreateOwnerless<host::TDataSource>(nullptr);
    Source->SetDataSet(M.get());
    D->SetIndexFieldNames("ID;LINE");
    D->SetMasterSource(Source.get());
    D->SetMasterFields("ID");
    D->BeforePost = [](host::TDataSet&) { throw std::runtime_error("refused"); };
    D->Edit();
    D->FieldByName("LINE").SetAsInteger(12);
    M.reset();
    EXPECT_EQ(Source->DataSet(), nullptr);
    D->BeforePost = nullptr;
    D->Cancel();
}

// A chain of sources moved into a cycle after the links were set: the circular check still ends.
TEST(KVRTableLinks, TheCircularCheckEndsOnACycleMadeAfterwards) {
    TMemoryTableAtEnd DropA{"LNK_A"}, DropB{"LNK_B"}, DropC{"LNK_C"};
    auto A = MemoryTable("LNK_A", "ID", {});
    auto B = MemoryTable("LNK_B", "ID", {});
    auto C = MemoryTable("LNK_C", "ID", {});
    auto S1 = host::CreateOwnerless<host::TDataSource>(nullptr);
    auto S2 = host::CreateOwnerless<host::TDataSource>(nullptr);
    S1->SetDataSet(C.get());
    S2->SetDataSet(B.get());
    A->SetMasterSource(S2.get());  // A follows B
    B->SetMasterSource(S1.get());  // B follows C ...
    S1->SetDataSet(A.get());       // ... until its source moves to A: A and B follow each other
    C->SetMasterSource(S2.get());
    EXPECT_EQ(C->MasterSource(), S2.get());
    EXPECT_THROW(B->SetMasterSource(S2.get()), host::EDatabaseError);
    A->SetMasterSource(nullptr);
    B->SetMasterSource(nullptr);
    C->SetMasterSource(nullptr);
}

// An unknown index name is refused before the open table leaves its index and range.
TEST(KVRTableLinks, AnUnknownIndexNameLeavesTheTableAsItWas) {
    TMemoryTableAtEnd Drop{"LNK_IX"};
    auto T = MemoryTable("LNK_IX", "LINE", {{1, 30}, {2, 10}, {3, 20}});
    T->SetIndexName("IX");
    T->SetKeyRangeStart();
    T->FieldByName("LINE").SetAsInteger(15);
    T->Post();
    T->SetKeyRangeEnd();
    T->FieldByName("LINE").SetAsInteger(40);
    T->Post();
    T->ApplyKeyRange();
    EXPECT_EQ(Lines(*T), (std::vector<int>{20, 30}));
    try {
        T->SetIndexName("NOSUCH");
        FAIL() << "an unknown index was taken";
    } catch (const EKVRException& E) {
        EXPECT_EQ(E.NativeError(), 10325);
    }
    EXPECT_EQ(T->IndexName(), "IX");
    EXPECT_EQ(Lines(*T), (std::vector<int>{20, 30}));
    T->SetIndexName("");
    EXPECT_EQ(Lines(*T), (std::vector<int>{30, 10, 20}));
}

// A memo value OnNewRecord gives stays; a memo still NULL takes the column's default.
TEST(KVRTableLinks, OnNewRecordValuesStayOverBlobDefaults) {
    TMemoryTableAtEnd Drop{"LNK_BD"};
    auto T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetDatabaseName("MEMORY");
    T->SetTableName("LNK_BD");
    TKVRAdvFieldDef& Id = T->AdvFieldDefs().Add();
    Id.Name = "ID";
    Id.DataType = dtInteger;
    TKVRAdvFieldDef& Memo = T->AdvFieldDefs().Add();
    Memo.Name = "MEMO";
    Memo.DataType = dtMemo;
    // The default given as a memo value (a text is taken as well).
    const std::string Default = "default text";
    Memo.DefaultValue.SetData(Default.data(), static_cast<std::int32_t>(Default.size()), stMemo, true);
    T->CreateTable();
    T->Open();
    T->Append();
    EXPECT_EQ(T->FieldByName("MEMO").GetAsString(), "default text");
    T->FieldByName("ID").SetAsInteger(1);
    T->Post();
    T->OnNewRecord = [](host::TDataSet& D) { D.FieldByName("MEMO").SetAsString("mine"); };
    T->Append();
    EXPECT_EQ(T->FieldByName("MEMO").GetAsString(), "mine");
    T->Cancel();
}

}  // namespace
