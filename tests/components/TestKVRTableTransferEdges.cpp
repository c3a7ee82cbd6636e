// The long operations at their edges: a detail table that follows a master, a closed source, an After event
// without a Before event, a database that does not keep its connection, a repair called directly.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/components/KVRTable.h"
#include "host/HostDataSource.h"
#include "host/HostHeadless.h"
#include "tests/components/DataSetTestSupport.h"
#include "tests/components/TableTestSupport.h"

namespace {

using namespace datasettest;

// The rows of a table read through a plain table component of its own.
int RowsOf(const std::string& Database, const std::string& Table) {
    host::TComponentPtr<TKVRTable> T = NewTable(Database, Table);
    T->Open();
    const int N = T->RecordCount();
    T->Close();
    return N;
}

TEST(KVRTableTransferEdges, ADetailTableIsCopiedAndRestructuredWhole) {
    TMasterDetail MD;
    TMemoryTableAtEnd DropCopy{"MD_LINES_COPY"};
    MD.Link();
    ASSERT_EQ(Lines(*MD.Detail), (TLines{{1, 1}, {1, 2}})) << "the detail shows master 1's lines";
    MD.Detail->Next();
    const int Shown = MD.Detail->FieldByName("LINE").GetAsInteger();

    std::string Log;
    bool Continue = true;
    EXPECT_TRUE(MD.Detail->CopyTable("MD_LINES_COPY", Log, Continue, "MEMORY")) << Log;
    EXPECT_EQ(RowsOf("MEMORY", "MD_LINES_COPY"), 6) << "every record, not the master's range";
    ASSERT_TRUE(MD.Detail->Active());
    EXPECT_EQ(MD.Detail->FieldByName("LINE").GetAsInteger(), Shown);
    EXPECT_EQ(Lines(*MD.Detail), (TLines{{1, 1}, {1, 2}})) << "the range is back";
    MD.Detail->Close();

    TKVRAdvFieldDef& Extra = AddAdv(MD.Detail->RestructureFieldDefs(), "NOTE", dtString, 10);
    Extra.DefaultValue.SetAsString("n");
    EXPECT_TRUE(MD.Detail->RestructureTable(Log)) << Log;
    EXPECT_EQ(Log, "");
    EXPECT_EQ(RowsOf("MEMORY", "MD_LINES"), 6) << "a restructure keeps every record";
}

TEST(KVRTableTransferEdges, AClosedSourceIsRefusedBeforeTheTableIsTouched) {
    TMasterDetail MD;
    host::TComponentPtr<TKVRTable> Target = NewTable("MEMORY", "MD_MASTERS");
    std::string Log;
    const TRaised R = RaisedBy([&] { Target->ImportTable(*MD.Detail, Log); });
    EXPECT_EQ(R.Kind, "EDatabaseError") << Describe(R);
    EXPECT_EQ(Log, "");
    EXPECT_EQ(RowsOf("MEMORY", "MD_MASTERS"), 3) << "the table of that name is still there, whole";
}

TEST(KVRTableTransferEdges, AnAfterEventAloneStillEndsTheWaitForm) {
    TMasterDetail MD;
    MD.Master->Open();
    TScratchDir Dir;
    // A declared database that is not silent: the one "MEMORY" gets on demand is.
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "FORMS");
    host::TScopedHeadless Headless;
    host::TComponentPtr<TKVRTable> Target = NewTable("FORMS", "COPIED");
    int After = 0;
    bool FormDuring = false;
    Target->AfterImport = [&](TKVRDataSet&) {
        ++After;
        FormDuring = Headless->WaitWindow() != nullptr;
    };
    std::string Log;
    EXPECT_TRUE(Target->ImportTable(*MD.Master, Log)) << Log;
    EXPECT_EQ(After, 1);
    EXPECT_TRUE(FormDuring) << "the Before hook made the form";
    EXPECT_EQ(Headless->WaitWindow(), nullptr) << "no wait form is left up";
    EXPECT_FALSE(Headless->TaskWindowsDisabled());
}

// A file whose header says a commit was cut, with tables A (3 rows) and B (2 rows).
std::string MarkedFile(const TScratchDir& Dir, const std::string& Name) {
    const std::string File = Dir.File(Name + ".kvr");
    {
        host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, Name);
        for (const auto& [Table, Rows] : std::vector<std::pair<std::string, int>>{{"A", 3}, {"B", 2}}) {
            host::TComponentPtr<TKVRTable> T = NewTable(Name, Table);
            T->FieldDefs().Add("ID", host::ftInteger, 0, true);
            T->CreateTable();
            T->Open();
            for (int I = 1; I <= Rows; ++I) {
                T->Append();
                T->FieldByName("ID").SetAsInteger(I);
                T->Post();
            }
            T->Close();
        }
    }
    std::string Bytes = disktest::ReadAll(File);
    Bytes.at(42) = 1;  // the header's State: a commit was running
    disktest::WriteAll(File, Bytes);
    return File;
}

TEST(KVRTableTransferEdges, ARepairOfADatabaseThatDoesNotKeepItsConnection) {
    TScratchDir Dir;
    const std::string File = MarkedFile(Dir, "NOKEEP");
    host::TScopedHeadless Headless;
    Headless->Answer(host::mrYes);
    host::TComponentPtr<TKVRDatabase> Db = NewDatabase("NoKeep", "NOKEEP", File);
    Db->SetKeepConnection(false);
    const TRaised R = RaisedBy([&] { Db->Open(); });
    ASSERT_EQ(R.Kind, "none") << Describe(R);
    ASSERT_EQ(Headless->Boxes().size(), 1u) << "the repair question only";
    EXPECT_EQ(RowsOf("NOKEEP", "A"), 3);
    EXPECT_EQ(RowsOf("NOKEEP", "B"), 2);
    Db->Close();
    EXPECT_EQ(disktest::ReadAll(File).at(42), 2);
}

TEST(KVRTableTransferEdges, ARepairCalledDirectlyAsksNothing) {
    TScratchDir Dir;
    const std::string File = MarkedFile(Dir, "DIRECT");
    host::TScopedHeadless Headless;
    host::TComponentPtr<TKVRDatabase> Db = NewDatabase("Direct", "DIRECT", File);
    std::string Log;
    const TRaised R = RaisedBy([&] { Db->RepairDatabase(Log); });
    ASSERT_EQ(R.Kind, "none") << Describe(R);
    EXPECT_EQ(Log, "");
    EXPECT_TRUE(Headless->Boxes().empty()) << "no repair question from the repair's own opens";
    EXPECT_EQ(disktest::ReadAll(File).at(42), 2);
    Db->SetSilentMode(true);
    Db->Open();
    EXPECT_EQ(RowsOf("DIRECT", "A"), 3);
    Db->Close();
}

}  // namespace
