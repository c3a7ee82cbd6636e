// The dataset over a local cursor on "MEMORY": open, append, navigate, edit, delete, calculated wide
// strings, close.
#include <gtest/gtest.h>

#include "engine/components/KVRDataSet.h"
#include "engine/components/KVRLocalCursor.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRMain.h"
#include "platform/CodePage.h"
#include "tests/components/DataSetTestSupport.h"
#include "tests/components/LocalCursorTestSupport.h"

namespace {

using namespace localtest;

using datasettest::TTestDataSet;

TEST(KVRDataSetSmoke, AppendNavigateEditDeleteOnMemory) {
    auto S = Connect("MEMORY");
    TTableDefs D;
    AddField(D.Fields, "ID", dtInteger);
    AddField(D.Fields, "NAME", dtString, 10);
    AddField(D.Fields, "WNAME", dtWideString, 10);
    AddIndex(D.Indexes, "PK", {"ID"}, true, true);
    CreateTable(*S, "SMOKE", D);
    {
        auto DS = host::CreateOwnerless<TTestDataSet>(nullptr);
        DS->TableName = "SMOKE";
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

// The cursor moved away from the record shown (a Lookup reads another record through it): Edit and Delete
// still lock, change and remove the record shown.
TEST(KVRDataSetSmoke, EditAndDeleteWorkOnTheRecordShownAfterTheCursorMoved) {
    auto S = Connect("MEMORY");
    MakeKeyedRows(*S, "SHOWN", {1, 2, 3, 4});
    {
        auto DS = host::CreateOwnerless<TTestDataSet>(nullptr);
        DS->TableName = "SHOWN";
        DS->SetDatabaseName("MEMORY");
        DS->Open();
        ASSERT_TRUE(DS->Locate("ID", host::TVariant(std::int32_t(2)), 0));
        // An integer key on the primary index: found through the index, without the expression engine.
        EXPECT_EQ(DS->Lookup("ID", host::TVariant(std::int32_t(4)), "NAME"), host::TVariant(std::string("N4")));
        EXPECT_EQ(DS->FieldByName("ID").GetAsInteger(), 2);
        DS->Edit();
        DS->FieldByName("NAME").SetAsString("EDITED");
        DS->Post();
        EXPECT_EQ(DS->FieldByName("ID").GetAsInteger(), 2);
        EXPECT_TRUE(DS->Lookup("ID", host::TVariant(std::int32_t(9)), "NAME").IsNull());
        EXPECT_EQ(DS->Lookup("ID", host::TVariant(std::int32_t(3)), "NAME"), host::TVariant(std::string("N3")));
        DS->Delete();
        std::vector<std::string> Rows;
        for (DS->First(); !DS->Eof(); DS->Next())
            Rows.push_back(DS->FieldByName("ID").GetAsString() + "=" + DS->FieldByName("NAME").GetAsString());
        EXPECT_EQ(Rows, (std::vector<std::string>{"1=N1", "3=N3", "4=N4"}));
    }
    TTestCursor C(*S, "SHOWN");
    C.DeleteTable();
}

// A calculated wide-string field keeps its value in a block of the calc-value list, one block per record
// buffer and field however often the records are read.
TEST(KVRDataSetSmoke, CalculatedWideStringsKeepOneBlockPerBuffer) {
    auto S = Connect("MEMORY");
    MakeKeyedRows(*S, "CALC", {1, 2, 3, 4, 5});
    {
        auto DS = host::CreateOwnerless<TTestDataSet>(nullptr);
        DS->TableName = "CALC";
        DS->SetDatabaseName("MEMORY");
        DS->Fields().Add(host::NewField(host::ftInteger, "ID"));
        DS->Fields().Add(host::NewField(host::ftString, "NAME", 20));
        DS->Fields().Add(host::NewField(host::ftWideString, "LABEL", 12)).SetFieldKind(host::fkCalculated);
        DS->OnCalcFields = [](host::TDataSet& D) {
            host::TField& Label = D.FieldByName("LABEL");
            // Record 2's value is too long: refused, the field stays NULL (the block keeps an older text).
            if (D.FieldByName("ID").GetAsInteger() == 2) {
                EXPECT_THROW(Label.SetAsWideString(u"far too long a label"), std::exception);
                return;
            }
            Label.SetAsWideString(u"\u00e9" + platform::AnsiToWide(D.FieldByName("NAME").GetAsString()));
        };
        const std::size_t Before = CalcValueList()->Count();
        DS->Open();
        const std::vector<std::u16string> Expected{u"\u00e9N1", u"(null)", u"\u00e9N3", u"\u00e9N4", u"\u00e9N5"};
        const auto Label = [&] {
            host::TField& F = DS->FieldByName("LABEL");
            return F.IsNull() ? std::u16string(u"(null)") : F.GetAsWideString();
        };
        for (int Round = 0; Round < 3; ++Round) {
            std::vector<std::u16string> Labels;
            for (DS->First(); !DS->Eof(); DS->Next()) Labels.push_back(Label());
            EXPECT_EQ(Labels, Expected);
            // Searches read each record into the temporary buffer, never a new one.
            Labels.clear();
            for (bool Found = DS->FindFirst(); Found; Found = DS->FindNext()) Labels.push_back(Label());
            EXPECT_EQ(Labels, Expected);
        }
        // The active, spare and temporary buffers at most.
        EXPECT_LE(CalcValueList()->Count() - Before, 3u);
        // The definitions read again on the open dataset: the cursor's buffers keep their calculated area
        // (the record the filter event reads is one of the cursor's own).
        DS->InitFieldDefs();
        std::vector<std::u16string> Seen;
        DS->SetOnFilterRecord([&](host::TDataSet&, bool& Accept) {
            Seen.push_back(Label());
            Accept = true;
        });
        DS->SetFiltered(true);
        for (DS->First(); !DS->Eof(); DS->Next()) {
        }
        EXPECT_FALSE(Seen.empty());
        DS->SetFiltered(false);
        DS->Edit();
        EXPECT_THROW(DS->FieldByName("LABEL").SetAsWideString(u"thirteen char"), std::exception);
        DS->Cancel();
    }
    TTestCursor C(*S, "CALC");
    C.DeleteTable();
}

// A GUID column declared wider than a GUID: its text reaches the host's 39-byte GUID buffer cut, never
// past it.
TEST(KVRDataSetSmoke, AWideGuidColumnNeverOverrunsTheHostBuffer) {
    auto S = Connect("MEMORY");
    TTableDefs D;
    AddField(D.Fields, "ID", dtInteger);
    AddField(D.Fields, "G", dtGuid, 60);
    CreateTable(*S, "WIDEGUID", D);
    {
        TTestCursor C(*S, "WIDEGUID");
        C.Open();
        ASSERT_EQ(C.InsertRow([](TTestCursor& X) {
            X.SetInt("ID", 1);
            X.SetText("G", "{6F9619FF-8B86-D011-B42D-00C04FC964FF}-and-twenty-more");
        }), 0);
    }
    {
        auto DS = host::CreateOwnerless<TTestDataSet>(nullptr);
        DS->TableName = "WIDEGUID";
        DS->SetDatabaseName("MEMORY");
        DS->Open();
        EXPECT_EQ(DS->FieldByName("G").GetAsString(), "{6F9619FF-8B86-D011-B42D-00C04FC964FF}");
    }
    TTestCursor C(*S, "WIDEGUID");
    C.DeleteTable();
}

}  // namespace
