/*
 * Tests the conversions between three forms of table definitions: the host's field and index
 * definitions, the advanced definitions, and the engine's field, index and constraint definitions.
 * Each test builds definitions in one form, runs one conversion or a chain of them, and compares
 * the result item by item, mostly over a table of named cases. Expected errors are caught with
 * RaisedBy, turned into text by Describe, and compared whole against Expected, which rebuilds that
 * text from a native code and a message. The two round-trip tests chain the conversions, and the
 * first also sends the engine lists through a memory stream, so every setting must survive each
 * step unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "engine/components/KVRAdvancedDefs.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRBase.h"
#include "engine/storage/KVRManagers.h"
#include "tests/components/LocalCursorTestSupport.h"

namespace {

using localtest::Describe;
using localtest::RaisedBy;

// Rebuilds the text Describe makes for an EKVRException: kind, code, then the quoted message with
// the code appended. The code is right-aligned in five columns with spaces. For 20048 there are
// already five digits, so no padding is added, giving EKVRException 20048 "Invalid index name '' -
// Native error: 20048".
std::string Expected(std::int32_t Code, const std::string& Message) {
    std::string C = std::to_string(Code);
    return "EKVRException " + C + " \"" + Message + " - Native error: " + std::string(5 - C.size(), ' ') + C + "\"";
}

// Two values are the same when both are NULL, or both hold the same bytes of the same storage type.
::testing::AssertionResult SameValue(const TKVRVariant& A, const TKVRVariant& B) {
    // Two NULLs match whatever storage type or data each one carries, so a copied NULL never fails
    // on leftover bytes.
    if (A.IsNull() && B.IsNull()) return ::testing::AssertionSuccess();
    if (A.IsNull() != B.IsNull()) return ::testing::AssertionFailure() << "one value is NULL";
    // The storage type and the size are compared before memcmp, so memcmp only reads a length both
    // values have.
    if (A.GetStorageType() != B.GetStorageType() || A.GetDataSize() != B.GetDataSize() ||
        std::memcmp(A.GetData(), B.GetData(), std::size_t(A.GetDataSize())) != 0)
        return ::testing::AssertionFailure() << "types " << int(A.GetStorageType()) << "/" << int(B.GetStorageType())
                                             << ", sizes " << A.GetDataSize() << "/" << B.GetDataSize();
    return ::testing::AssertionSuccess();
}

// A value of the storage type, told apart by K; NULL for the BLOB types.
void SampleValue(TKVRVariant& V, TKVRStorageType T, int K) {
    // Clear(T) sets the storage type first, so the cases that set nothing (the BLOB kinds and
    // stUnknown) leave a NULL of that type.
    V.Clear(T);
    switch (T) {
    case stChar:
    // K picks one of two different values, so a minimum built with K = 1 and a maximum built with
    // K = 2 are distinct for every type.
    case stString: V.SetAsString(K == 1 ? "abc" : "xyz"); break;
    case stWideChar:
    case stWideString: V.SetAsWideString(K == 1 ? u"abc" : u"xyz"); break;
    case stLogical: V.SetAsBoolean(K == 1); break;
    case stDate: V.SetAsDateNumber(738000 + K); break;
    case stTime: V.SetAsTimeNumber(3600000 * K); break;
    case stDateTime: V.SetAsTimeStamp({738000 + K, 1000 * K}); break;
    case stBytes:
    case stVarBytes: {
        const std::uint8_t Bytes[3] = {1, 2, std::uint8_t(K)};
        V.SetData(Bytes, 3, T, true);
        break;
    }
    case stBlob:
    case stMemo:
    case stWideMemo:
    case stUnknown: break;
    // Every storage type not listed gets an integer, 7 * K. The round-trip test relies on this to
    // give each non-BLOB type a non-NULL default.
    default: V.SetAsInteger(7 * K); break;
    }
}

// The engine keeps these flags as bytes, 0xFF for set and 0 for clear, and the tests compare
// against the same convention. Columns are named only; every other column setting keeps the
// default of a new column.
TKVRIndexDef& NewIndex(TKVRIndexDefs& Defs, const std::string& Name, const std::vector<std::string>& Columns,
                       bool Unique, bool Primary) {
    TKVRIndexDef& I = Defs.AddIndexDef();
    I.SetName(Name);
    I.Unique = Unique ? 0xFF : 0;
    I.Primary = Primary ? 0xFF : 0;
    I.SetColumnCount(std::int32_t(Columns.size()));
    for (std::size_t c = 0; c < Columns.size(); ++c) I.GetColumn(std::int32_t(c)).SetFieldName(Columns[c]);
    return I;
}

// ---- key constraints ---------------------------------------------------------------------------------------

TEST(KVRAdvancedDefs, KeyConstraintNames) {
    // Thirty column names, Column_10 to Column_39. Each adds "$Column_NN" (10 characters) to the
    // name, so the full name is 8 + 300 = 308 characters and has to be cut.
    std::vector<std::string> Long;
    std::string LongName = "C_Unique";
    for (int i = 0; i < 30; ++i) {
        Long.push_back("Column_" + std::to_string(10 + i));
        LongName += "$" + Long.back();
    }
    ASSERT_GT(LongName.size(), 255u);
    // The expected name is the generated one cut to 255 characters, which the last case checks.
    LongName.resize(255);
    struct Case {
        const char* Name;
        std::vector<std::string> Columns;
        bool Unique, Primary;
        TKVRConstraintType Type;
        std::string ConstraintName;
    };
    // The cases show the naming rule: C_Unique or C_PK followed by each column with a "$" in
    // front. An index that is both primary and unique gets a primary-key constraint.
    const Case Cases[] = {
        {"unique on Code", {"Code"}, true, false, ctUnique, "C_Unique$Code"},
        {"primary on A,B", {"A", "B"}, false, true, ctPrimaryKey, "C_PK$A$B"},
        {"primary and unique", {"A"}, true, true, ctPrimaryKey, "C_PK$A"},
        {"long list cut", Long, true, false, ctUnique, LongName},
    };
    for (const Case& C : Cases) {
        TKVRIndexDefs Indexes;
        TKVRIndexDef& I = NewIndex(Indexes, "IX", C.Columns, C.Unique, C.Primary);
        // The constraint's target is the index: TargetID must come back as this ObjectID and the
        // target name as the index name.
        I.ObjectID = 42;
        TKVRConstraintDefs Constraints;
        TKVRConstraintDef* Made = BuildKeyConstraint(I, Constraints);
        ASSERT_NE(Made, nullptr) << C.Name;
        ASSERT_EQ(Constraints.GetCount(), 1) << C.Name;
        EXPECT_EQ(&Constraints.GetConstraintDef(0), Made) << C.Name;
        EXPECT_EQ(Made->GetConstraintType(), C.Type) << C.Name;
        EXPECT_EQ(Made->GetName(), C.ConstraintName) << C.Name;
        EXPECT_EQ(Made->GetTargetName(), "IX") << C.Name;
        EXPECT_EQ(Made->TargetID(), 42) << C.Name;
        // The cast to the unique form is valid for both case types, because the primary-key
        // constraint is read through the same column list.
        const auto& Columns = static_cast<const TKVRConstraintDefUnique&>(*Made).GetColumns();
        ASSERT_EQ(Columns.size(), C.Columns.size()) << C.Name;
        for (std::size_t c = 0; c < Columns.size(); ++c) EXPECT_EQ(Columns[c].FieldName, C.Columns[c]) << C.Name;
    }
    TKVRIndexDefs Indexes;
    TKVRConstraintDefs Constraints;
    // An index that is neither unique nor primary yields no constraint, and the list is left empty
    // rather than given a placeholder.
    EXPECT_EQ(BuildKeyConstraint(NewIndex(Indexes, "Plain", {"A"}, false, false), Constraints), nullptr);
    EXPECT_EQ(Constraints.GetCount(), 0);
}

// ---- BuildEngineIndexDef -----------------------------------------------------------------------------------

struct TColumnWant {
    std::string Name;
    bool Descending;
    bool CaseInsensitive;
    std::int32_t Size;
};

TEST(KVRAdvancedDefs, BuildEngineIndexDefColumns) {
    host::TFieldDefs Host;
    for (const char* N : {"A", "B", "C"}) Host.Add(N, host::ftString, 30);
    struct Case {
        const char* Name;
        const char* Fields;
        host::TIndexOptions Options;
        bool Temporary;
        const char* Desc;
        const char* CaseIns;
        const char* Sizes;
        std::vector<TColumnWant> Columns;
    };
    // The cases show the parsing rules. Commas and semicolons both separate names. A column
    // without a size gets 20, whether the size entry is empty, missing or past the end of the
    // list, and " 7 " is read with its blanks trimmed. A descending or case list that names any
    // column overrides the matching option, and names in it are matched without regard to case.
    // Without a list, the option applies to every column. Column names keep the spelling given,
    // trimmed, even when the host field differs in case.
    const Case Cases[] = {
        {"comma list, no sizes", "A,B", 0, false, "", "", "", {{"A", false, false, 20}, {"B", false, false, 20}}},
        {"sizes with an empty entry", "A;B;C", 0, false, "", "", "10;;30",
         {{"A", false, false, 10}, {"B", false, false, 20}, {"C", false, false, 30}}},
        {"fewer sizes than columns", "A;B", 0, false, "", "", " 7 ", {{"A", false, false, 7}, {"B", false, false, 20}}},
        {"descending option, no list", "A;B", host::ixDescending, false, "", "", "",
         {{"A", true, false, 20}, {"B", true, false, 20}}},
        {"descending option, with list", "A;B", host::ixDescending, false, "b", "", "",
         {{"A", false, false, 20}, {"B", true, false, 20}}},
        {"descending list without option", "A;B;C", 0, false, "A,C", "", "",
         {{"A", true, false, 20}, {"B", false, false, 20}, {"C", true, false, 20}}},
        {"case option, no list", "A;B", host::ixCaseInsensitive, false, "", "", "",
         {{"A", false, true, 20}, {"B", false, true, 20}}},
        {"case option, with list", "A;B", host::ixCaseInsensitive, false, "", "A", "",
         {{"A", false, true, 20}, {"B", false, false, 20}}},
        {"names in another case, blanks", " a ; b ", host::ixUnique | host::ixPrimary, true, "", "", "",
         {{"a", false, false, 20}, {"b", false, false, 20}}},
    };
    for (const Case& C : Cases) {
        TKVRIndexDef I;
        BuildEngineIndexDef(I, "IX", C.Fields, C.Options, C.Temporary, C.Desc, C.CaseIns, C.Sizes, Host);
        EXPECT_EQ(I.GetName(), "IX") << C.Name;
        // Every case expects IndexKind 0, whatever the options, and the flags become 0xFF or 0
        // bytes exactly as the options and the Temporary argument give.
        EXPECT_EQ(I.IndexKind, 0) << C.Name;
        EXPECT_EQ(I.Unique, (C.Options & host::ixUnique) ? 0xFF : 0) << C.Name;
        EXPECT_EQ(I.Primary, (C.Options & host::ixPrimary) ? 0xFF : 0) << C.Name;
        EXPECT_EQ(I.Temporary, C.Temporary ? 0xFF : 0) << C.Name;
        ASSERT_EQ(I.GetColumnCount(), std::int32_t(C.Columns.size())) << C.Name;
        for (std::int32_t c = 0; c < I.GetColumnCount(); ++c) {
            const TKVRIndexColumn& Col = I.GetColumn(c);
            const TColumnWant& W = C.Columns[std::size_t(c)];
            EXPECT_EQ(Col.GetFieldName(), W.Name) << C.Name << " column " << c;
            EXPECT_EQ(Col.Descending, W.Descending ? 0xFF : 0) << C.Name << " column " << c;
            EXPECT_EQ(Col.CaseInsensitive, W.CaseInsensitive ? 0xFF : 0) << C.Name << " column " << c;
            EXPECT_EQ(Col.MaxIndexedSize, W.Size) << C.Name << " column " << c;
        }
    }
}

TEST(KVRAdvancedDefs, BuildEngineIndexDefErrors) {
    host::TFieldDefs Host;
    Host.Add("A", host::ftInteger);
    struct Case {
        const char* Name;
        const char* IndexName;
        const char* Fields;
        std::string Want;
    };
    // Input with only separators fails like an empty list, with 20049 and an empty name, while a
    // name the host list lacks fails with 20050 and that name.
    const Case Cases[] = {
        {"empty name", "", "A", Expected(20048, "Invalid index name ''")},
        {"empty fields", "IX", "", Expected(20049, "Cannot find index field ''")},
        {"separators only", "IX", " ; , ", Expected(20049, "Cannot find index field ''")},
        {"unknown field", "IX", "A;Missing", Expected(20050, "Cannot find index field 'Missing'")},
    };
    for (const Case& C : Cases) {
        TKVRIndexDef I;
        // A recognisable name set in advance, so the checks below can show that a failed build
        // leaves the definition as it was.
        I.SetName("Before");
        EXPECT_EQ(Describe(RaisedBy([&] { BuildEngineIndexDef(I, C.IndexName, C.Fields, 0, false, "", "", "", Host); })),
                  C.Want)
            << C.Name;
        EXPECT_EQ(I.GetName(), "Before") << C.Name;
        EXPECT_EQ(I.GetColumnCount(), 0) << C.Name;
    }
}

// ---- advanced index definitions --------------------------------------------------------------------------

TEST(KVRAdvancedDefs, AssignSkipTemporaryDropsOnlyTemporaryIndexes) {
    const std::string Guid = "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}";
    struct Case {
        std::string Name;
        bool Flag;
        bool Dropped;
    };
    // The first case is dropped by its Temporary flag alone. The others carry no flag and are
    // dropped or kept by name only. A name counts as temporary only when the prefix is followed by
    // a whole GUID in exactly the form of Guid, though the prefix may be in any case. Lower-case
    // hex digits, a changed separator, a trailing character or a missing GUID keep the index.
    const Case Cases[] = {
        {"ByCode", true, true},
        {std::string(TKVRBaseIndexManager::TemporaryIndexPrefix) + Guid, false, true},
        {"temporary_index_" + Guid, false, true},
        {"idx_temporary_rates", false, false},
        {"Temporary", false, false},
        {"TEMPORARY", false, false},
        {"TEMPORARY_INDEX_", false, false},
        {"TEMPORARY_INDEX_{0a1b2c3d-4e5f-6789-abcd-ef0123456789}", false, false},
        {"TEMPORARY_INDEX_" + Guid + "X", false, false},
        {"TEMPORARY_INDEX_{0A1B2C3D+4E5F-6789-ABCD-EF0123456789}", false, false},
    };
    TKVRAdvIndexDefs Source;
    for (const Case& C : Cases) {
        TKVRAdvIndexDef& D = Source.Add();
        D.Name = C.Name;
        D.Fields = "A";
        D.Options = host::ixUnique;
        D.Temporary = C.Flag;
    }
    TKVRAdvIndexDefs Kept, All;
    // Assign with true skips the temporary indexes and with false copies them all, so All must
    // keep the full count.
    Kept.Assign(Source, true);
    All.Assign(Source, false);
    ASSERT_EQ(All.Count(), Source.Count());
    std::vector<std::string> Want;
    for (const Case& C : Cases)
        if (!C.Dropped) Want.push_back(C.Name);
    std::vector<std::string> Got;
    for (std::int32_t i = 0; i < Kept.Count(); ++i) Got.push_back(Kept[i].Name);
    EXPECT_EQ(Got, Want);

    // A kept user index keeps its key constraint on the way to the engine.
    host::TFieldDefs Host;
    Host.Add("A", host::ftInteger);
    TKVRIndexDefs Engine;
    // Every kept index has ixUnique, so each should yield one key constraint when the field
    // definitions are converted with these engine indexes. The constraint count and order must
    // therefore match Want.
    AdvIndexDefsToEngineIndexDefs(Kept, Engine, Host);
    TKVRAdvFieldDefs Fields;
    FieldDefsToAdvFieldDefs(Host, Fields);
    TKVRFieldDefs EngineFields;
    TKVRConstraintDefs Constraints;
    AdvFieldDefsToEngineDefs(Fields, EngineFields, Engine, Constraints, false);
    ASSERT_EQ(Constraints.GetCount(), std::int32_t(Want.size()));
    for (std::size_t i = 0; i < Want.size(); ++i)
        EXPECT_EQ(Constraints.GetConstraintDef(std::int32_t(i)).GetTargetName(), Want[i]);
}

TEST(KVRAdvancedDefs, TemporaryIndexNameOfTheEngine) {
    // Ties the name check to the engine's own naming: a name MakeUniqueName builds from the
    // engine's prefix must be recognised as temporary.
    EXPECT_TRUE(IsTemporaryIndexName(MakeUniqueName(std::string(TKVRBaseIndexManager::TemporaryIndexPrefix))));
}

TEST(KVRAdvancedDefs, AdvIndexDefAssignAndDefaults) {
    TKVRAdvIndexDefs Defs;
    EXPECT_EQ(Defs.DataSet(), nullptr);
    TKVRAdvIndexDef& D = Defs.Add();
    EXPECT_TRUE(D.Name.empty() && D.Fields.empty() && D.DescFields.empty() && D.CaseInsFields.empty());
    EXPECT_EQ(D.Options, 0);
    EXPECT_TRUE(D.MaxIndexedSizes.empty());
    EXPECT_FALSE(D.Temporary);
    // The brace list fills the members in declaration order: Name, Fields, DescFields,
    // CaseInsFields, Options, MaxIndexedSizes, Temporary. The round-trip test's brace lists use
    // the same order.
    D = {"IX", "A;B", "B", "A", host::ixUnique, "5;6", true};
    TKVRAdvIndexDef Copy;
    Copy.Assign(D);
    EXPECT_EQ(Copy.Name, "IX");
    EXPECT_EQ(Copy.Fields, "A;B");
    EXPECT_EQ(Copy.DescFields, "B");
    EXPECT_EQ(Copy.CaseInsFields, "A");
    EXPECT_EQ(Copy.Options, host::ixUnique);
    EXPECT_EQ(Copy.MaxIndexedSizes, "5;6");
    EXPECT_TRUE(Copy.Temporary);
    Defs.Clear();
    EXPECT_EQ(Defs.Count(), 0);
}

TEST(KVRAdvancedDefs, IndexOptionsFromWholeLists) {
    struct Case {
        const char* Name;
        const char* Fields;
        const char* Desc;
        const char* CaseIns;
        host::TIndexOptions Options;
        host::TIndexOptions Want;
    };
    // The descending or case-insensitive option is added only when its list names every field,
    // matched without regard to case or surrounding blanks. A list naming some fields leaves the
    // options as given, and the lists themselves pass through unchanged.
    const Case Cases[] = {
        {"nothing listed", "A;B", "", "", host::ixUnique, host::ixUnique},
        {"whole list descending", "A;B", "a;b", "", 0, host::ixDescending},
        {"whole list with blanks", " A;B ", "A;B  ", "", 0, host::ixDescending},
        {"part descending", "A;B", "B", "", 0, 0},
        {"whole list case-insensitive", "A;B", "", "A;B", host::ixPrimary, host::ixPrimary | host::ixCaseInsensitive},
        {"both", "Code", "CODE", "code", 0, host::ixDescending | host::ixCaseInsensitive},
    };
    TKVRAdvIndexDefs Adv;
    for (const Case& C : Cases) {
        TKVRAdvIndexDef& D = Adv.Add();
        D.Name = C.Name;
        D.Fields = C.Fields;
        D.DescFields = C.Desc;
        D.CaseInsFields = C.CaseIns;
        D.Options = C.Options;
    }
    host::TIndexDefs Host;
    // An entry left over in the target; the count check below shows the conversion replaces the
    // list rather than appending to it.
    Host.Add("stale", "X", 0);
    AdvIndexDefsToIndexDefs(Adv, Host);
    ASSERT_EQ(Host.Count(), Adv.Count());
    for (std::int32_t i = 0; i < Host.Count(); ++i) {
        const Case& C = Cases[i];
        EXPECT_EQ(Host[i].Name, C.Name);
        EXPECT_EQ(Host[i].Fields, C.Fields) << C.Name;
        EXPECT_EQ(Host[i].DescFields, C.Desc) << C.Name;
        EXPECT_EQ(Host[i].CaseInsFields, C.CaseIns) << C.Name;
        EXPECT_EQ(Host[i].Options, C.Want) << C.Name;
    }
    // And back: host -> advanced keeps the lists and options.
    TKVRAdvIndexDefs Back;
    IndexDefsToAdvIndexDefs(Host, Back);
    ASSERT_EQ(Back.Count(), Host.Count());
    for (std::int32_t i = 0; i < Back.Count(); ++i) {
        EXPECT_EQ(Back[i].Name, Host[i].Name);
        EXPECT_EQ(Back[i].Fields, Host[i].Fields);
        EXPECT_EQ(Back[i].DescFields, Host[i].DescFields);
        EXPECT_EQ(Back[i].CaseInsFields, Host[i].CaseInsFields);
        EXPECT_EQ(Back[i].Options, Host[i].Options);
        // The host form has no indexed sizes and no temporary flag, so these always come back
        // empty and false.
        EXPECT_TRUE(Back[i].MaxIndexedSizes.empty());
        EXPECT_FALSE(Back[i].Temporary);
    }
}

TEST(KVRAdvancedDefs, EngineIndexDefToAdvIndexDef) {
    TKVRIndexDefs Engine;
    TKVRIndexDef& I = NewIndex(Engine, "IX", {"A", "B", "C"}, true, true);
    // Columns 0 and 2 descending, column 1 case-insensitive. The expected lists name the flagged
    // columns in column order, joined with ";".
    I.GetColumn(0).Descending = 0xFF;
    I.GetColumn(2).Descending = 0xFF;
    I.GetColumn(1).CaseInsensitive = 0xFF;
    I.GetColumn(0).MaxIndexedSize = 20;
    I.GetColumn(1).MaxIndexedSize = 5;
    I.Temporary = 0xFF;
    NewIndex(Engine, "Plain", {"B"}, false, false);
    TKVRAdvIndexDefs Adv;
    Adv.Add().Name = "stale";
    EngineIndexDefsToAdvIndexDefs(Engine, Adv);
    ASSERT_EQ(Adv.Count(), 2);
    EXPECT_EQ(Adv[0].Name, "IX");
    EXPECT_EQ(Adv[0].Fields, "A;B;C");
    EXPECT_EQ(Adv[0].DescFields, "A;C");
    EXPECT_EQ(Adv[0].CaseInsFields, "B");
    // Every column is listed in MaxIndexedSizes, including column 2, whose size was never set and
    // shows as 0.
    EXPECT_EQ(Adv[0].MaxIndexedSizes, "20;5;0");
    EXPECT_EQ(Adv[0].Options, host::ixUnique | host::ixPrimary);
    EXPECT_TRUE(Adv[0].Temporary);
    EXPECT_EQ(Adv[1].Name, "Plain");
    EXPECT_EQ(Adv[1].Fields, "B");
    EXPECT_EQ(Adv[1].DescFields, "");
    EXPECT_EQ(Adv[1].Options, 0);
    EXPECT_FALSE(Adv[1].Temporary);
}

// ---- advanced field definitions --------------------------------------------------------------------------

TEST(KVRAdvancedDefs, AdvFieldDefDefaults) {
    // Pins the defaults of a new advanced field definition, which the later tests build on.
    // Notably, FieldId -1 stands for a field without an ID, the autoincrement maximum is the
    // largest 64-bit value, and the BLOB block size is 102400.
    TKVRAdvFieldDefs Defs;
    const TKVRAdvFieldDef& D = Defs.Add();
    EXPECT_TRUE(D.Name.empty());
    EXPECT_EQ(D.FieldId, -1);
    EXPECT_EQ(D.DataType, dtUnknown);
    EXPECT_FALSE(D.Required);
    EXPECT_EQ(D.Size, 0);
    EXPECT_TRUE(D.DefaultValue.IsNull() && D.MinValue.IsNull() && D.MaxValue.IsNull());
    EXPECT_EQ(D.AutoincIncrement, 1);
    EXPECT_EQ(D.AutoincInitialValue, 0);
    EXPECT_EQ(D.AutoincMinValue, 0);
    EXPECT_EQ(D.AutoincMaxValue, 9223372036854775807LL);
    EXPECT_FALSE(D.AutoincCycled);
    EXPECT_EQ(D.BlobCompressionAlgorithm, cmpNone);
    EXPECT_EQ(D.BlobCompressionMode, 0);
    EXPECT_EQ(D.BlobBlockSize, 102400);
}

TEST(KVRAdvancedDefs, AdvFieldDefsFindDeleteAssign) {
    TKVRAdvFieldDefs Defs;
    // "Code" is added twice on purpose, to show what Find and Delete do with a repeated name.
    for (const char* N : {"Code", "Name", "\xE9t\xE9", "Code"}) Defs.Add().Name = N;
    Defs[3].Size = 9;
    // Find matches names without regard to case and returns the first of two equal names.
    EXPECT_EQ(Defs.Find("CODE"), &Defs[0]);
    EXPECT_EQ(Defs.Find("name"), &Defs[1]);
    EXPECT_EQ(Defs.Find("\xC9T\xC9"), &Defs[2]);
    EXPECT_EQ(Defs.Find("Nope"), nullptr);

    // Deleting an unknown name raises 30349 and leaves the list at four entries.
    EXPECT_EQ(Describe(RaisedBy([&] { Defs.Delete("Nope"); })), Expected(30349, "Field 'Nope' not found"));
    EXPECT_EQ(Defs.Count(), 4);
    Defs.Delete("code");  // the first of that name
    ASSERT_EQ(Defs.Count(), 3);
    // After the first "Code" is removed, the second one (size 9) has moved down from index 3 to
    // index 2.
    EXPECT_EQ(Defs[2].Size, 9);

    // Assign duplicates the values.
    Defs[0].DefaultValue.SetAsString("dflt");
    Defs[0].MinValue.SetAsInteger(1);
    Defs[0].MaxValue.SetAsInteger(9);
    TKVRAdvFieldDefs Copy;
    Copy.Add().Name = "stale";
    // Assign replaces the "stale" entry, leaving exactly the three source entries.
    Copy.Assign(Defs);
    ASSERT_EQ(Copy.Count(), 3);
    for (std::int32_t i = 0; i < 3; ++i) EXPECT_EQ(Copy[i].Name, Defs[i].Name);
    EXPECT_TRUE(SameValue(Copy[0].DefaultValue, Defs[0].DefaultValue));
    EXPECT_TRUE(SameValue(Copy[0].MinValue, Defs[0].MinValue));
    EXPECT_TRUE(SameValue(Copy[0].MaxValue, Defs[0].MaxValue));
    // Distinct data pointers, no borrowed flag, and values readable after the source is cleared
    // together show that Assign gives the copy its own storage.
    EXPECT_NE(Copy[0].DefaultValue.GetData(), Defs[0].DefaultValue.GetData());
    EXPECT_FALSE(Copy[0].MinValue.IsBorrowed());
    Defs.Clear();
    EXPECT_EQ(Copy[0].DefaultValue.GetAsString(), "dflt");
    EXPECT_EQ(Copy[0].MaxValue.GetAsInteger(), 9);
}

TEST(KVRAdvancedDefs, SmallRoutines) {
    // Both separators are accepted, blanks are trimmed, and empty entries are dropped, so ";;,"
    // yields nothing; an empty string gives an empty list.
    EXPECT_EQ(SplitFieldList("A,B; C ;;,D"), (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_TRUE(SplitFieldList("").empty());
    // Codes 1 to 3 map to the three algorithms; 0 and anything above 3 fall back to cmpNone.
    const std::pair<int, TKVRCompressionAlgorithm> Algorithms[] = {
        {0, cmpNone}, {1, cmpZLIB}, {2, cmpBZIP}, {3, cmpPPM}, {4, cmpNone}, {255, cmpNone}};
    for (const auto& [In, Out] : Algorithms) EXPECT_EQ(NormalizeCompressionAlgorithm(std::uint8_t(In)), Out) << In;
    host::TFieldDefs Host;
    Host.Add("Code", host::ftInteger);
    // The lookup ignores case but matches whole names only, so "Cod" is not found in a list
    // holding "Code".
    EXPECT_TRUE(FieldDefsContain(Host, "CODE"));
    EXPECT_FALSE(FieldDefsContain(Host, "Cod"));
}

// ---- engine -> advanced ----------------------------------------------------------------------------------

// An odd constraint kind, as a newer file might hold.
class TOddConstraint : public TKVRConstraintDef {
public:
    // Hands the base a raw type value the conversion has no branch for, so it reaches the "Not
    // implemented yet" error (30039) expected below.
    TOddConstraint() : TKVRConstraintDef(TKVRConstraintType(1)) {}
    std::int32_t PairNameLimit() const override { return KVRMaxPairNameLength; }
};

TEST(KVRAdvancedDefs, EngineDefsToAdvFieldDefsConstraints) {
    TKVRFieldDefs Physical;
    const char* Names[] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
        TKVRFieldDef& F = Physical.AddFieldDef();
        F.SetName(Names[i]);
        F.SetFieldType(dtInteger, 0);
        // ObjectIDs 10, 11 and 12 for A, B and C. Constraints refer to fields by these IDs, and
        // they come back as the FieldId of the advanced definitions.
        F.ObjectID = 10 + i;
    }
    // The cursor shows C and A, in that order.
    TKVRFieldDefs Projected;
    for (int p : {2, 0}) {
        TKVRFieldDef& F = Projected.AddFieldDef();
        F.Assign(Physical.GetFieldDef(p));
        // Each projected field keeps its position in the physical list, which is how the
        // conversion finds its ID and its constraints.
        F.PhysicalFieldNo = p;
    }
    TKVRConstraintDefs Constraints;
    Constraints.AddNotNull().TargetID() = 10;   // A
    Constraints.AddNotNull().TargetID() = 11;   // B: not shown, ignored
    TKVRConstraintDefCheck& Check = Constraints.AddCheck();
    Check.TargetID() = 12;                      // C
    Check.MinValue.SetAsInteger(1);
    Check.MaxValue.SetAsInteger(50);
    Constraints.AddCheck().TargetID() = 11;     // B: ignored
    Constraints.AddPrimary().TargetID() = 999;  // key constraints target indexes: skipped
    Constraints.AddUnique().TargetID() = 998;

    TKVRAdvFieldDefs Adv;
    // The result follows the projection: two entries, C then A. B's constraints are dropped
    // because B is not shown, and the key constraints because they target indexes.
    EngineDefsToAdvFieldDefs(Projected, Physical, Constraints, Adv);
    ASSERT_EQ(Adv.Count(), 2);
    EXPECT_EQ(Adv[0].Name, "C");
    EXPECT_EQ(Adv[0].FieldId, 12);
    EXPECT_FALSE(Adv[0].Required);
    EXPECT_EQ(Adv[0].MinValue.GetAsInteger(), 1);
    EXPECT_EQ(Adv[0].MaxValue.GetAsInteger(), 50);
    // The minimum is copied into storage of its own, not shared with the constraint it came from.
    EXPECT_NE(Adv[0].MinValue.GetData(), Check.MinValue.GetData());
    EXPECT_EQ(Adv[1].Name, "A");
    EXPECT_EQ(Adv[1].FieldId, 10);
    EXPECT_TRUE(Adv[1].Required);
    EXPECT_TRUE(Adv[1].MinValue.IsNull() && Adv[1].MaxValue.IsNull());

    // The physical list read as its own projection.
    EngineDefsToAdvFieldDefs(Physical, Physical, Constraints, Adv);
    ASSERT_EQ(Adv.Count(), 3);
    EXPECT_TRUE(Adv[0].Required);
    EXPECT_TRUE(Adv[1].Required);
    EXPECT_FALSE(Adv[2].Required);
    EXPECT_EQ(Adv[2].MaxValue.GetAsInteger(), 50);

    struct Case {
        const char* Name;
        std::function<void(TKVRConstraintDefs&)> Add;
        std::string Want;
    };
    // A CHECK or NOT NULL whose ID matches no physical field is an error (30031 and 30032). A
    // field that merely isn't projected, like B above, is skipped silently.
    const Case Cases[] = {
        {"CHECK on a missing field", [](TKVRConstraintDefs& C) { C.AddCheck().TargetID() = 77; },
         Expected(30031, "Field #77 not found")},
        {"NOT NULL on a missing field", [](TKVRConstraintDefs& C) { C.AddNotNull().TargetID() = 78; },
         Expected(30032, "Field #78 not found")},
        {"another constraint kind", [](TKVRConstraintDefs& C) { C.Add(std::make_unique<TOddConstraint>()); },
         Expected(30039, "Not implemented yet")},
    };
    for (const Case& C : Cases) {
        TKVRConstraintDefs Bad;
        C.Add(Bad);
        EXPECT_EQ(Describe(RaisedBy([&] { EngineDefsToAdvFieldDefs(Projected, Physical, Bad, Adv); })), C.Want)
            << C.Name;
    }
}

TEST(KVRAdvancedDefs, GuidSize) {
    // Read back from the engine a GUID field has size 0 in its advanced definition ...
    TKVRFieldDefs Engine;
    TKVRFieldDef& G = Engine.AddFieldDef();
    G.SetName("G");
    G.SetFieldType(dtGuid, 38);
    TKVRConstraintDefs None;
    TKVRAdvFieldDefs Adv;
    EngineDefsToAdvFieldDefs(Engine, Engine, None, Adv);
    ASSERT_EQ(Adv.Count(), 1);
    EXPECT_EQ(Adv[0].Size, 0);
    // ... and turned into an engine field again it gets what SetFieldType gives size 0: the field keeps
    // size 0 and a one-byte slot. The size of a created table's GUID column is the table creation's to set.
    TKVRIndexDefs NoIndexes;
    AdvFieldDefsToEngineDefs(Adv, Engine, NoIndexes, None, false);
    TKVRFieldDef Direct;
    Direct.SetFieldType(dtGuid, 0);
    const TKVRFieldDef& F = Engine.GetFieldDef(0);
    EXPECT_EQ(F.Size, Direct.Size);
    EXPECT_EQ(F.Size, 0);
    EXPECT_EQ(F.StorageType, Direct.StorageType);
    EXPECT_EQ(F.StorageType, stChar);
    EXPECT_EQ(F.MemoryDataSize, Direct.MemoryDataSize);
    // The host sees a GUID without size.
    host::TFieldDefs Host;
    // The size is set back to 38 before the host conversion, so the host's size 0 shows that the
    // conversion drops the GUID size rather than passing on the 0 above.
    Engine.GetFieldDef(0).SetFieldType(dtGuid, 38);
    EngineDefsToFieldDefs(Engine, None, Host);
    EXPECT_EQ(Host[0].DataType, host::ftGuid);
    EXPECT_EQ(Host[0].Size, 0);
}

TEST(KVRAdvancedDefs, EngineDefsToFieldDefs) {
    TKVRFieldDefs Engine;
    struct Field {
        const char* Name;
        TKVRDataType Type;
        std::int32_t Size;
        host::TFieldType Kind;
        std::int32_t HostSize;
        bool Required;
    };
    // The wide character type shows as the host's wide string, and a GUID of size 38 shows with
    // host size 0; other sizes pass through.
    const Field Fields[] = {
        {"S", dtString, 12, host::ftString, 12, true},      {"W", dtWideChar, 5, host::ftWideString, 5, false},
        {"B", dtVarBytes, 7, host::ftVarBytes, 7, false},   {"I", dtInteger, 0, host::ftInteger, 0, true},
        {"Id", dtAutoInc, 0, host::ftAutoInc, 0, false},    {"G", dtGuid, 38, host::ftGuid, 0, false},
        {"M", dtMemo, 0, host::ftMemo, 0, false},
    };
    TKVRConstraintDefs Constraints;
    for (std::size_t i = 0; i < std::size(Fields); ++i) {
        TKVRFieldDef& F = Engine.AddFieldDef();
        F.SetName(Fields[i].Name);
        F.SetFieldType(Fields[i].Type, Fields[i].Size);
        // IDs 100 to 106 in field order, so 100 is S and 104 is the autoincrement field Id.
        F.ObjectID = 100 + std::int32_t(i);
    }
    Constraints.AddNotNull().TargetID() = 100;    // S, resolved
    Constraints.AddNotNull().SetTargetName("i");  // I, by name only
    // Even with a NOT NULL constraint, the autoincrement field comes out not required, as its row
    // in Fields expects.
    Constraints.AddNotNull().TargetID() = 104;    // the autoincrement field stays optional
    host::TFieldDefs Host;
    // A stale entry in the target; the count check shows the conversion replaces it.
    Host.Add("stale", host::ftInteger);
    EngineDefsToFieldDefs(Engine, Constraints, Host);
    ASSERT_EQ(Host.Count(), std::int32_t(std::size(Fields)));
    for (std::int32_t i = 0; i < Host.Count(); ++i) {
        const Field& W = Fields[i];
        EXPECT_EQ(Host[i].Name, W.Name);
        EXPECT_EQ(Host[i].DataType, W.Kind) << W.Name;
        EXPECT_EQ(Host[i].Size, W.HostSize) << W.Name;
        EXPECT_EQ(Host[i].Required, W.Required) << W.Name;
    }
}

// ---- advanced -> engine ----------------------------------------------------------------------------------

TEST(KVRAdvancedDefs, AdvFieldDefsToEngineDefsConstraints) {
    TKVRAdvFieldDefs Adv;
    TKVRAdvFieldDef& Req = Adv.Add();
    Req.Name = "Req";
    Req.DataType = dtInteger;
    Req.Required = true;
    TKVRAdvFieldDef& Bounded = Adv.Add();
    Bounded.Name = "Bounded";
    Bounded.DataType = dtInteger;
    Bounded.MinValue.SetAsInteger(3);
    TKVRAdvFieldDef& Both = Adv.Add();
    Both.Name = "Both";
    Both.DataType = dtString;
    Both.Size = 4;
    Both.Required = true;
    Both.MaxValue.SetAsString("zz");
    TKVRAdvFieldDef& Blob = Adv.Add();
    Blob.Name = "Blob";
    Blob.DataType = dtBlob;
    // A block size of 0 here and a negative one below; both are replaced by the 102400 default.
    // AutoincCycled is set on a BLOB to show that it is carried whatever the type.
    Blob.BlobBlockSize = 0;
    Blob.AutoincCycled = true;
    TKVRAdvFieldDef& Blob2 = Adv.Add();
    // A 300-character name, which the conversion cuts to 254 characters.
    Blob2.Name = std::string(300, 'n');
    Blob2.DataType = dtMemo;
    Blob2.BlobBlockSize = -5;

    TKVRIndexDefs Indexes;
    NewIndex(Indexes, "PK", {"Req"}, false, true).ObjectID = 7;
    NewIndex(Indexes, "Plain", {"Bounded"}, false, false);

    for (bool Temporary : {false, true}) {
        TKVRFieldDefs Engine;
        TKVRConstraintDefs Constraints;
        // A stale constraint the conversion must remove, since the expected list holds no entry
        // for it.
        Constraints.AddNotNull().SetTargetName("stale");
        AdvFieldDefsToEngineDefs(Adv, Engine, Indexes, Constraints, Temporary);
        ASSERT_EQ(Engine.GetCount(), 5);
        EXPECT_EQ(Engine.GetFieldDef(3).BlobBlockSize, 102400);
        EXPECT_EQ(Engine.GetFieldDef(4).BlobBlockSize, 102400);
        EXPECT_EQ(Engine.GetFieldDef(3).AutoincCycled, 0xFF);
        // Cycled comes out as 0xFF on the BLOB field and 0 where it was left unset, the same byte
        // convention as the index flags.
        EXPECT_EQ(Engine.GetFieldDef(2).AutoincCycled, 0);
        EXPECT_EQ(Engine.GetFieldDef(4).GetName(), std::string(254, 'n'));
        EXPECT_EQ(Engine.GetFieldDef(2).StorageType, stString);
        EXPECT_EQ(Engine.GetFieldDef(2).Size, 4);
        std::vector<std::string> Got;
        for (std::int32_t i = 0; i < Constraints.GetCount(); ++i) {
            const TKVRConstraintDef& C = Constraints.GetConstraintDef(i);
            Got.push_back(std::to_string(C.GetConstraintType()) + " " + C.GetTargetName());
            if (C.GetConstraintType() == ctCheck) {
                const auto& K = static_cast<const TKVRConstraintDefCheck&>(C);
                const TKVRAdvFieldDef& From = *Adv.Find(C.GetTargetName());
                EXPECT_TRUE(SameValue(K.MinValue, From.MinValue)) << C.GetTargetName();
                EXPECT_TRUE(SameValue(K.MaxValue, From.MaxValue)) << C.GetTargetName();
                // The CHECK bounds are copied into storage of their own; neither is borrowed from
                // the advanced definition.
                EXPECT_FALSE(K.MinValue.IsBorrowed() || K.MaxValue.IsBorrowed());
            }
            if (C.GetConstraintType() == ctPrimaryKey) {
                // The key constraint points at the index through its ObjectID, here 7.
                EXPECT_EQ(C.PairIDs[TKVRConstraintDef::cpTarget], 7);
            }
        }
        // Each entry is a constraint type value and its target. Field constraints come in field
        // order, with Both giving two (required and bounded), and PK's key constraint comes last.
        // The index Plain gives none. With Temporary set, only the key constraint is made.
        const std::vector<std::string> Want =
            Temporary ? std::vector<std::string>{"0 PK"}
                      : std::vector<std::string>{"3 Req", "4 Bounded", "3 Both", "4 Both", "0 PK"};
        EXPECT_EQ(Got, Want) << "temporary " << Temporary;
    }
}

// ---- round trips -----------------------------------------------------------------------------------------

// Every data type of the type table, with every setting the advanced definition carries, to the engine's
// definitions, through their streams and back.
TEST(KVRAdvancedDefs, RoundTripEveryDataTypeThroughTheStreams) {
    std::vector<TKVRDataType> Types;
    // The type table can list a data type more than once, so types are collected once each. The
    // count check ties the test to every data type but one.
    for (const TSQLFieldType& Row : SQLFieldTypes)
        if (std::find(Types.begin(), Types.end(), Row.DataType) == Types.end()) Types.push_back(Row.DataType);
    ASSERT_EQ(Types.size(), std::size_t(DataTypeCount - 1));

    TKVRAdvFieldDefs Start;
    for (std::size_t i = 0; i < Types.size(); ++i) {
        const TKVRDataType T = Types[i];
        const TKVRStorageType S = DataTypeToStorageType(T);
        TKVRAdvFieldDef& D = Start.Add();
        // The field is named after the number of its data type, which is how the indexes below
        // refer to fields such as F1 and F21.
        D.Name = "F" + std::to_string(T);
        D.FieldId = 100 + std::int32_t(i);
        D.DataType = T;
        D.Size = IsStringOrBytesDataType(T) ? 12 : 0;
        // The varying settings spread the combinations over the types. Required alternates with i;
        // the minimum is skipped when i % 3 == 0 and the maximum when i % 3 == 1, so some fields
        // have both, one or neither.
        D.Required = i % 2 == 0;
        if (!IsBlobStorageType(S)) {
            SampleValue(D.DefaultValue, S, 1);
            ASSERT_FALSE(D.DefaultValue.IsNull()) << DataTypeName(T);
            if (i % 3 != 0) SampleValue(D.MinValue, S, 1);
            if (i % 3 != 1) SampleValue(D.MaxValue, S, 2);
        } else {
            // BLOB kinds get compression and block settings instead of values. For i = 4:
            // algorithm 1 + 1 = 2, mode 1 + 4 = 5, block 4096 * (1 + 0) = 4096.
            D.BlobCompressionAlgorithm = TKVRCompressionAlgorithm(1 + i % 3);
            D.BlobCompressionMode = std::uint8_t(1 + i % 9);
            D.BlobBlockSize = 4096 * std::int32_t(1 + i % 4);
        }
        D.AutoincIncrement = 3 + std::int64_t(i);
        D.AutoincInitialValue = 10;
        D.AutoincMinValue = 5;
        D.AutoincMaxValue = 1000 + std::int64_t(i);
        D.AutoincCycled = i % 2 == 1;
    }
    TKVRAdvIndexDefs StartIndexes;
    // PK and ByTexts are key indexes and should give key constraints; ByNumbers has only the
    // descending option and should give none.
    StartIndexes.Add() = {"PK", "F1", "", "", host::ixPrimary, "", false};
    StartIndexes.Add() = {"ByTexts", "F2,F3", "F3", "f2", host::ixUnique, "8;9", false};
    StartIndexes.Add() = {"ByNumbers", "F7;F21", "", "", host::ixDescending, "", false};

    host::TFieldDefs Host;
    AdvFieldDefsToFieldDefs(Start, Host);
    TKVRIndexDefs EngineIndexes;
    AdvIndexDefsToEngineIndexDefs(StartIndexes, EngineIndexes, Host);
    TKVRFieldDefs EngineFields;
    TKVRConstraintDefs Constraints;
    AdvFieldDefsToEngineDefs(Start, EngineFields, EngineIndexes, Constraints, false);
    // What joining a table does: object IDs, and constraints resolved to their fields.
    for (std::int32_t i = 0; i < EngineFields.GetCount(); ++i) EngineFields.GetFieldDef(i).ObjectID = Start[i].FieldId;
    for (std::int32_t i = 0; i < Constraints.GetCount(); ++i) {
        TKVRConstraintDef& C = Constraints.GetConstraintDef(i);
        if (C.GetConstraintType() == ctNotNull || C.GetConstraintType() == ctCheck)
            C.TargetID() = EngineFields.FindFieldDef(C.GetTargetName())->ObjectID;
    }

    // The three lists share one stream and must be loaded in the order they were saved.
    TKVRMemoryStream Stream;
    EngineFields.SaveToStream(Stream);
    EngineIndexes.SaveToStream(Stream);
    Constraints.SaveToStream(Stream);
    Stream.SetPosition(0);
    TKVRFieldDefs LoadedFields;
    TKVRIndexDefs LoadedIndexes;
    TKVRConstraintDefs LoadedConstraints;
    LoadedFields.LoadFromStream(Stream);
    LoadedIndexes.LoadFromStream(Stream);
    LoadedConstraints.LoadFromStream(Stream);

    std::vector<std::string> KeyNames;
    // Key constraint kinds are taken to be those with a type value no greater than ctUnique. Their
    // names show the naming rule again, with the columns as the index lists them.
    for (std::int32_t i = 0; i < LoadedConstraints.GetCount(); ++i)
        if (LoadedConstraints.GetConstraintDef(i).GetConstraintType() <= ctUnique)
            KeyNames.push_back(LoadedConstraints.GetConstraintDef(i).GetName());
    EXPECT_EQ(KeyNames, (std::vector<std::string>{"C_PK$F1", "C_Unique$F2$F3"}));

    TKVRAdvFieldDefs Back;
    EngineDefsToAdvFieldDefs(LoadedFields, LoadedFields, LoadedConstraints, Back);
    ASSERT_EQ(Back.Count(), Start.Count());
    for (std::int32_t i = 0; i < Back.Count(); ++i) {
        const TKVRAdvFieldDef& A = Start[i];
        const TKVRAdvFieldDef& B = Back[i];
        const std::string T = std::string(DataTypeName(A.DataType));
        EXPECT_EQ(B.Name, A.Name) << T;
        EXPECT_EQ(B.FieldId, A.FieldId) << T;
        EXPECT_EQ(B.DataType, A.DataType) << T;
        EXPECT_EQ(B.Required, A.Required) << T;
        EXPECT_EQ(B.Size, A.Size) << T;
        EXPECT_TRUE(SameValue(B.DefaultValue, A.DefaultValue)) << T << " default";
        EXPECT_TRUE(SameValue(B.MinValue, A.MinValue)) << T << " min";
        EXPECT_TRUE(SameValue(B.MaxValue, A.MaxValue)) << T << " max";
        EXPECT_EQ(B.AutoincIncrement, A.AutoincIncrement) << T;
        EXPECT_EQ(B.AutoincInitialValue, A.AutoincInitialValue) << T;
        EXPECT_EQ(B.AutoincMinValue, A.AutoincMinValue) << T;
        EXPECT_EQ(B.AutoincMaxValue, A.AutoincMaxValue) << T;
        EXPECT_EQ(B.AutoincCycled, A.AutoincCycled) << T;
        EXPECT_EQ(B.BlobCompressionAlgorithm, A.BlobCompressionAlgorithm) << T;
        EXPECT_EQ(B.BlobCompressionMode, A.BlobCompressionMode) << T;
        EXPECT_EQ(B.BlobBlockSize, A.BlobBlockSize) << T;
    }

    TKVRAdvIndexDefs BackIndexes;
    EngineIndexDefsToAdvIndexDefs(LoadedIndexes, BackIndexes);
    // The expected indexes show what the trip changes. Field lists are re-joined with ";", list
    // names take the field's case ("f2" becomes "F2"), unset sizes show as 20, and the descending
    // option comes back as a full DescFields list with the option cleared.
    const TKVRAdvIndexDef Want[] = {
        {"PK", "F1", "", "", host::ixPrimary, "20", false},
        {"ByTexts", "F2;F3", "F3", "F2", host::ixUnique, "8;9", false},
        {"ByNumbers", "F7;F21", "F7;F21", "", 0, "20;20", false},
    };
    ASSERT_EQ(BackIndexes.Count(), 3);
    for (std::int32_t i = 0; i < 3; ++i) {
        const TKVRAdvIndexDef& B = BackIndexes[i];
        const TKVRAdvIndexDef& W = Want[i];
        EXPECT_EQ(B.Name, W.Name);
        EXPECT_EQ(B.Fields, W.Fields) << W.Name;
        EXPECT_EQ(B.DescFields, W.DescFields) << W.Name;
        EXPECT_EQ(B.CaseInsFields, W.CaseInsFields) << W.Name;
        EXPECT_EQ(B.Options, W.Options) << W.Name;
        EXPECT_EQ(B.MaxIndexedSizes, W.MaxIndexedSizes) << W.Name;
        EXPECT_EQ(B.Temporary, W.Temporary) << W.Name;
    }
    // To the host, the whole-list descending index shows the descending option again.
    host::TIndexDefs HostIndexes;
    // Because the descending list names every field, the host form sets ixDescending again, as
    // IndexOptionsFromWholeLists showed.
    AdvIndexDefsToIndexDefs(BackIndexes, HostIndexes);
    EXPECT_EQ(HostIndexes[2].Options, host::ixDescending);
}

// Host definitions of every host kind the type table gives a data type, to advanced definitions and back.
TEST(KVRAdvancedDefs, RoundTripHostFieldDefs) {
    host::TFieldDefs Host;
    // One host field per data type from 1 up, each with the host kind the type maps to. String and
    // byte kinds are sized 10 + T, and every even T is required.
    for (int T = 1; T < DataTypeCount; ++T) {
        const host::TFieldType Kind = DataTypeToFieldType(TKVRDataType(T));
        ASSERT_NE(Kind, host::ftUnknown) << T;
        const std::string Name = "F" + std::to_string(T);
        Host.Add(Name, Kind, IsStringOrBytesDataType(TKVRDataType(T)) ? 10 + T : 0, T % 2 == 0);
    }
    TKVRAdvFieldDefs Adv;
    FieldDefsToAdvFieldDefs(Host, Adv);
    ASSERT_EQ(Adv.Count(), Host.Count());
    for (std::int32_t i = 0; i < Adv.Count(); ++i) {
        EXPECT_EQ(Adv[i].Name, Host[i].Name);
        EXPECT_EQ(Adv[i].DataType, FieldTypeToDataType(Host[i].DataType)) << Host[i].Name;
        EXPECT_EQ(Adv[i].Size, Host[i].Size) << Host[i].Name;
        EXPECT_EQ(Adv[i].Required, Host[i].Required) << Host[i].Name;
        // The host form has no field IDs, so every advanced definition keeps the -1 default.
        EXPECT_EQ(Adv[i].FieldId, -1);
    }
    host::TFieldDefs Back;
    AdvFieldDefsToFieldDefs(Adv, Back);
    ASSERT_EQ(Back.Count(), Host.Count());
    for (std::int32_t i = 0; i < Back.Count(); ++i) {
        EXPECT_EQ(Back[i].Name, Host[i].Name);
        EXPECT_EQ(Back[i].DataType, Host[i].DataType) << Host[i].Name;
        EXPECT_EQ(Back[i].Size, Host[i].Size) << Host[i].Name;
        EXPECT_EQ(Back[i].Required, Host[i].Required) << Host[i].Name;
    }

    // Host -> engine field definitions: the data type of the host kind and the host size.
    TKVRFieldDefs Engine;
    FieldDefsToEngineFieldDefs(Host, Engine);
    ASSERT_EQ(Engine.GetCount(), Host.Count());
    for (std::int32_t i = 0; i < Engine.GetCount(); ++i) {
        EXPECT_EQ(Engine.GetFieldDef(i).GetName(), Host[i].Name);
        EXPECT_EQ(Engine.GetFieldDef(i).DataType, FieldTypeToDataType(Host[i].DataType)) << Host[i].Name;
        EXPECT_EQ(Engine.GetFieldDef(i).Size, Host[i].Size) << Host[i].Name;
    }
    host::TFieldDefs Bcd;
    Bcd.Add("Amount", host::ftBCD);
    // A BCD host field becomes dtDouble, while an FMT BCD field has no mapping and raises 30289.
    FieldDefsToEngineFieldDefs(Bcd, Engine);
    EXPECT_EQ(Engine.GetFieldDef(0).DataType, dtDouble);
    host::TFieldDefs Odd;
    Odd.Add("X", host::ftFMTBcd);
    EXPECT_EQ(RaisedBy([&] { FieldDefsToEngineFieldDefs(Odd, Engine); }).Code, 30289);
}

}  // namespace
