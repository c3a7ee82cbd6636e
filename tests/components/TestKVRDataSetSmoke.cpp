// The dataset over a local cursor on "MEMORY": open, append, navigate, edit, delete, calculated wide
// strings, close.
#include <gtest/gtest.h>

#include "engine/components/KVRDataSet.h"
#include "engine/components/KVRLocalCursor.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRMain.h"
#include "tests/components/LocalCursorTestSupport.h"

namespace {

using namespace localtest;

class TSmokeDataSet : public TKVRDataSet {
public:
    explicit TSmokeDataSet(host::TComponent* AOwner) : TKVRDataSet(AOwner) {}
    ~TSmokeDataSet() override { Close(); }
    std::string Table;

protected:
    std::unique_ptr<TKVRCursor> OpenEngineCursor() override {
        auto C = std::make_unique<TKVRLocalCursor>();
        C->Session = Database()->Handle();
        C->TableName = Table;
        C->OpenTable({}, {}, {});
        C->InitFieldDefs();
        return C;
    }
};

TEST(KVRDataSetSmoke, AppendNavigateEditDeleteOnMemory) {
    auto S = Connect("MEMORY");
    TTableDefs D;
    AddField(D.Fields, "ID", dtInteger);
    AddField(D.Fields, "NAME", dtString, 10);
    AddField(D.Fields, "WNAME", dtWideString, 10);
    AddIndex(D.Indexes, "PK", {"ID"}, true, true);
    CreateTable(*S, "SMOKE", D);
    {
        auto DS = host::CreateOwnerless<TSmokeDataSet>(nullptr);
        DS->Table = "SMOKE";
        DS->SetDatabaseName("memory");
        EXPECT_TRUE(DS->InMemory());
        EXPECT_EQ(DS->DatabaseName(), "MEMORY");
        DS->Open();
        EXPECT_TRUE(DS->IsEmpty());
        for (int I = 1; I <= 3; ++I) {
            DS->Append();
            DS->FieldByName("ID").SetAsInteger(I);
            DS->FieldByName("NAME").SetAsString("N" + std::to_string(I));
            DS->FieldByName("WNAME").SetAsWideString(u"W" + std::u16string(1, char16_t(u'0' + I)));
            DS->Post();
        }
        EXPECT_EQ(DS->RecordCount(), 3);
        DS->First();
        std::vector<int> Seen;
        while (!DS->Eof()) {
            Seen.push_back(DS->FieldByName("ID").GetAsInteger());
            DS->Next();
        }
        EXPECT_EQ(Seen, (std::vector<int>{1, 2, 3}));
        DS->Last();
        EXPECT_EQ(DS->FieldByName("ID").GetAsInteger(), 3);
        EXPECT_EQ(DS->RecNo(), 3);
        DS->Prior();
        DS->Edit();
        DS->FieldByName("NAME").SetAsString("CHANGED");
        DS->Post();
        EXPECT_EQ(DS->FieldByName("NAME").GetAsString(), "CHANGED");
        DS->First();
        DS->Delete();
        EXPECT_EQ(DS->RecordCount(), 2);
        DS->Close();
        DS->Open();
        EXPECT_EQ(DS->FieldByName("ID").GetAsInteger(), 2);
        EXPECT_EQ(DS->FieldByName("NAME").GetAsString(), "CHANGED");
        EXPECT_EQ(DS->FieldByName("WNAME").GetAsWideString(), u"W2");
        DS->Edit();
        EXPECT_THROW(DS->FieldByName("NAME").SetAsString("ELEVENCHARS"), std::exception);
        DS->Cancel();
        EXPECT_EQ(DS->FieldByName("NAME").GetAsString(), "CHANGED");
    }
    TTestCursor C(*S, "SMOKE");
    C.DeleteTable();
}

}  // namespace
