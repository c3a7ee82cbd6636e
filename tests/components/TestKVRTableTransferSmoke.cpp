// The long table operations and the whole-file repair, end to end: import from a dataset of another kind,
// copy into "MEMORY", a restructure that renames a field, and the repair of a file a cut commit left marked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/components/KVRTable.h"
#include "host/HostHeadless.h"
#include "tests/components/DataSetTestSupport.h"
#include "tests/host/MemoryDataSet.h"

namespace {

using namespace datasettest;

TEST(KVRTableTransferSmoke, ImportCopyRestructure) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "XFER");
    hosttest::TMemoryDataSet Source(nullptr,
                                    {{"ID", host::ftInteger}, {"NAME", host::ftString, 30}},
                                    {{host::TVariant(1), host::TVariant(std::string("one"))},
                                     {host::TVariant(2), host::TVariant(std::string("two"))},
                                     {host::TVariant(3), host::TVariant(std::string("three"))}});
    Source.Open();
    host::TIndexDefs Indexes;
    Indexes.Add("", "ID", host::ixPrimary | host::ixUnique);
    auto T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetDatabaseName("XFER");
    T->SetTableName("PEOPLE");
    std::string Log;
    std::vector<int> Percents;
    T->OnImportProgress = [&](host::TComponent&, std::int32_t P, bool&) { Percents.push_back(P); };
    EXPECT_TRUE(T->ImportTable(Source, Log, &Indexes)) << Log;
    EXPECT_EQ(Log, "");
    EXPECT_EQ(Percents, (std::vector<int>{33, 67, 100}));
    T->Open();
    EXPECT_EQ(ColumnOf(*T, "ID"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(T->IndexDefs().Count(), 1);
    EXPECT_EQ(T->IndexDefs()[0].Name, "idxPrimaryKey");
    T->Close();

    bool Continue = true;
    TMemoryTableAtEnd Drop{"PEOPLE_COPY"};
    EXPECT_TRUE(T->CopyTable("PEOPLE_COPY", Log, Continue, "MEMORY"));
    EXPECT_EQ(Log, "");
    auto M = host::CreateOwnerless<TKVRTable>(nullptr);
    M->SetDatabaseName("MEMORY");
    M->SetTableName("PEOPLE_COPY");
    M->Open();
    EXPECT_EQ(ColumnOf(*M, "ID"), (std::vector<int>{1, 2, 3}));
    M->Close();

    T->Open();
    T->Close();
    T->RestructureFieldDefs().Find("NAME")->Name = "FULLNAME";
    TKVRAdvFieldDef& Extra = T->RestructureFieldDefs().Add();
    Extra.Name = "AGE";
    Extra.DataType = dtInteger;
    Extra.DefaultValue.SetAsInteger(7);
    EXPECT_TRUE(T->RestructureTable(Log)) << Log;
    EXPECT_EQ(T->TableName(), "PEOPLE");
    T->Open();
    ASSERT_NE(T->FindField("FULLNAME"), nullptr);
    EXPECT_EQ(T->FieldByName("FULLNAME").GetAsString(), "one");
    EXPECT_EQ(ColumnOf(*T, "AGE"), (std::vector<int>{7, 7, 7}));
    T->Close();
    host::TStringList Names;
    Db->GetTableNames(Names);
    EXPECT_EQ(Names.Count(), 1u);
}

}  // namespace

namespace {

TEST(KVRTableTransferSmoke, RepairOnOpen) {
    TScratchDir Dir;
    const std::string File = Dir.File("REPAIR.kvr");
    {
        host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "REPAIR");
        auto T = host::CreateOwnerless<TKVRTable>(nullptr);
        T->SetDatabaseName("REPAIR");
        T->SetTableName("ITEMS");
        T->FieldDefs().Add("ID", host::ftInteger, 0, true);
        T->IndexDefs().Add("PK", "ID", host::ixPrimary | host::ixUnique);
        T->CreateTable();
        T->Open();
        for (int I = 1; I <= 50; ++I) {
            T->Append();
            T->FieldByName("ID").SetAsInteger(I);
            T->Post();
        }
        T->Close();
    }
    // The header's state byte as a commit cut in the middle leaves it.
    std::string Bytes = disktest::ReadAll(File);
    ASSERT_GT(Bytes.size(), 42u);
    Bytes[42] = 1;
    disktest::WriteAll(File, Bytes);

    host::TScopedHeadless Headless;
    Headless->Answer(host::mrYes);
    host::TComponentPtr<TKVRDatabase> Db = NewDatabase("RepairDB", "REPAIR", File);
    std::vector<int> Percents;
    Db->OnRepairProgress = [&](host::TComponent&, std::int32_t P, bool&) { Percents.push_back(P); };
    Db->Open();
    ASSERT_TRUE(Db->Connected());
    EXPECT_FALSE(Percents.empty());
    if (!Percents.empty()) {
        EXPECT_EQ(Percents.back(), 100);
    }
    auto T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetDatabaseName("REPAIR");
    T->SetTableName("ITEMS");
    T->Open();
    EXPECT_EQ(T->RecordCount(), 50);
    T->Close();
    Db->Close();
    EXPECT_EQ(disktest::ReadAll(File).at(42), 2);
    EXPECT_FALSE(Exists(File + ".tmp"));
    EXPECT_FALSE(Exists(File + ".bak"));
}

}  // namespace

namespace {

TEST(KVRTableTransferSmoke, LongTextKeysSharingAPrefix) {
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "KEYS");
    const std::string Prefix(25, 'k');
    hosttest::TMemoryDataSet Source(nullptr, {{"CODE", host::ftString, 40}},
                                    {{host::TVariant(Prefix + "1")}, {host::TVariant(Prefix + "2")}});
    Source.Open();
    host::TIndexDefs Indexes;
    Indexes.Add("", "CODE", host::ixPrimary | host::ixUnique);
    auto T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetDatabaseName("KEYS");
    T->SetTableName("CODES");
    std::string Log;
    EXPECT_TRUE(T->ImportTable(Source, Log, &Indexes)) << Log;
    T->Open();
    EXPECT_EQ(T->RecordCount(), 2);
    T->Close();
}

}  // namespace
