#include "host/HostDefs.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/HostErrors.h"

using namespace host;

namespace {

std::string RaisedText(const std::function<void()>& Action) {
    try {
        Action();
    } catch (const EDatabaseError& E) {
        return E.what();
    }
    return "(nothing raised)";
}

}  // namespace

TEST(HostDefs, FieldListsSplitAtSemicolonsTrimmedWithoutEmptyEntries) {
    struct Case {
        std::string Text;
        std::vector<std::string> Names;
    } Cases[] = {
        {"", {}},
        {" ; ;", {}},
        {"A", {"A"}},
        {"A;B", {"A", "B"}},
        {" A ;\tB ;; C;", {"A", "B", "C"}},
        {"First Name;Last", {"First Name", "Last"}},  // blanks inside a name stay
        {"A,B", {"A,B"}},                              // only ";" separates
    };
    for (const Case& C : Cases) EXPECT_EQ(SplitFieldNames(C.Text), C.Names) << '"' << C.Text << '"';
}

TEST(HostDefs, NamesCompareWithoutRegardToCaseByTheCodePage) {
    EXPECT_TRUE(SameName("Code", "CODE"));
    EXPECT_TRUE(SameName("caf\xe9", "CAF\xc9"));  // e-acute and E-acute in Windows-1252
    EXPECT_FALSE(SameName("Code", "Code "));
    EXPECT_FALSE(SameName("A", "B"));
}

TEST(HostDefs, FieldDefsNumberTheirItemsAndFindThemByName) {
    TFieldDefs Defs;
    Defs.Add("Id", ftInteger, 0, true);
    Defs.Add("Name", ftString, 30);
    Defs.Add("Notes", ftMemo);
    ASSERT_EQ(Defs.Count(), 3);
    EXPECT_EQ(Defs[1].FieldNo, 2);
    EXPECT_EQ(Defs.IndexOf("NAME"), 1);
    EXPECT_EQ(Defs.IndexOf("Nam"), -1);
    EXPECT_EQ(&Defs.Find("notes"), &Defs[2]);
    EXPECT_TRUE(Defs[0].Required);
    EXPECT_EQ(Defs[1].Size, 30);

    EXPECT_EQ(RaisedText([&] { Defs.Find("Missing"); }), "Field 'Missing' not found");
    EXPECT_EQ(RaisedText([&] { Defs.Add("ID", ftInteger); }), "Duplicate field name 'ID'");
    EXPECT_EQ(RaisedText([&] { Defs.Add("", ftInteger); }), "Field name missing");

    Defs.Delete(0);
    EXPECT_EQ(Defs[0].Name, "Name");
    EXPECT_EQ(Defs[0].FieldNo, 1);  // renumbered

    TFieldDefs Copy;
    Copy.Assign(Defs);
    ASSERT_EQ(Copy.Count(), 2);
    EXPECT_EQ(Copy[1].Name, "Notes");
    EXPECT_EQ(Copy[1].DataType, ftMemo);
    EXPECT_EQ(Copy[1].FieldNo, 2);
    Defs.Clear();
    EXPECT_EQ(Copy.Count(), 2);  // a copy, not shared
}

TEST(HostDefs, UpdateAsksOnlyWhileOutOfDate) {
    TFieldDefs Defs;
    int Asked = 0;
    Defs.OnUpdate = [&] {
        ++Asked;
        Defs.Clear();
        Defs.Add("A", ftInteger);
    };
    EXPECT_FALSE(Defs.Updated());
    Defs.Update();
    Defs.Update();
    EXPECT_EQ(Asked, 1);
    EXPECT_TRUE(Defs.Updated());
    Defs.SetUpdated(false);
    Defs.Update();
    EXPECT_EQ(Asked, 2);
    EXPECT_EQ(Defs.Count(), 1);
}

TEST(HostDefs, FindIndexForFieldsTakesTheFirstPlainIndexLedByThoseFields) {
    TIndexDefs Defs;
    Defs.Add("ByNameDesc", "Name", ixDescending);
    Defs.Add("ByExpr", "Name", ixExpression);
    Defs.Add("ByNameCity", "Name;City", 0);
    Defs.Add("ByNameCI", "Name", ixCaseInsensitive);
    Defs.Add("", "Id", ixPrimary | ixUnique);
    struct Case {
        std::string Fields;
        bool CaseInsensitive;
        const char* Index;  // nullptr: none
    } Cases[] = {
        {"Name", false, "ByNameCity"},    // descending and expression indexes never serve
        {"name ; city", false, "ByNameCity"},
        {"Name", true, "ByNameCI"},
        {"City", false, nullptr},         // a field that leads no index
        {"Name;City;Zip", false, nullptr},
        {"Na", false, nullptr},           // a name's beginning is no name
        {"ID", false, ""},
        {"", false, nullptr},
    };
    for (const Case& C : Cases) {
        const TIndexDef* Def = Defs.GetIndexForFields(C.Fields, C.CaseInsensitive);
        EXPECT_STREQ(Def ? Def->Name.c_str() : nullptr, C.Index) << C.Fields;
    }
    EXPECT_EQ(RaisedText([&] { Defs.FindIndexForFields("City"); }), "No index for fields 'City'");
    EXPECT_EQ(Defs.FindIndexForFields("Id").Name, "");
    EXPECT_EQ(RaisedText([&] { Defs.Find("ByCity"); }), "Index 'ByCity' not found");
    EXPECT_EQ(RaisedText([&] { Defs.Add("BYNAMECI", "City", 0); }), "Duplicate index name 'BYNAMECI'");
}

TEST(HostDefs, IndexDefsCopyEveryMember) {
    TIndexDefs Defs;
    TIndexDef& Def = Defs.Add("ByName", "Name;City", ixCaseInsensitive);
    Def.DescFields = "City";
    Def.CaseInsFields = "Name";
    TIndexDefs Copy;
    Copy.Assign(Defs);
    ASSERT_EQ(Copy.Count(), 1);
    EXPECT_EQ(Copy[0].Name, "ByName");
    EXPECT_EQ(Copy[0].Fields, "Name;City");
    EXPECT_EQ(Copy[0].DescFields, "City");
    EXPECT_EQ(Copy[0].CaseInsFields, "Name");
    EXPECT_EQ(Copy[0].Options, ixCaseInsensitive);
    EXPECT_NE(&Copy[0], &Defs[0]);
}
