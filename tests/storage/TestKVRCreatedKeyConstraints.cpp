// A table made with a primary or unique index carries the constraint that index implies, as a table that
// gained the index later (AddIndex) does: in "MEMORY", in "TEMP" and on disk, where it outlives a reopen. The
// constraint is named "C_PK" (or "C_Unique") and "$" and each column, targets its index, and refuses a
// duplicate key with its own code through the validation every insert passes first. One the caller already
// listed (same kind over the same fields, in any order) is not doubled, and a work table in "TEMP" gets none.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "tests/storage/DiskTableTestSupport.h"
#include "tests/storage/DiskTestSupport.h"
#include "tests/storage/MemTempTestSupport.h"

namespace {

using disktest::CodeOf;

struct TKeyCase {
    const char* What;
    bool Primary;  // else unique
    std::vector<std::string> Columns;
    TKVRConstraintType Type;
    const char* Name;    // of the implied constraint
    std::int32_t Code;   // a duplicate key's
};

const TKeyCase KeyCases[] = {
    {"a primary index over ID", true, {"ID"}, ctPrimaryKey, "C_PK$ID", errPrimaryKeyDuplicate},
    {"a unique index over NAME and ID", false, {"NAME", "ID"}, ctUnique, "C_Unique$NAME$ID", errUniqueDuplicate},
};

// ID and NAME, an index that implies nothing and the case's index "KEY".
struct TDefs {
    TKVRFieldDefs Fields;
    TKVRIndexDefs Indexes;
    explicit TDefs(const TKeyCase& C) {
        recordtabletest::AddField(Fields, "ID", dtInteger);
        recordtabletest::AddField(Fields, "NAME", dtString, 20);
        recordtabletest::AddIndex(Indexes, "BYNAME", {"NAME"});
        recordtabletest::AddIndex(Indexes, "KEY", C.Columns, !C.Primary, C.Primary);
    }
};

// The constraints of Table of Type.
std::vector<TKVRConstraintDef*> OfType(const TKVRTableData& Table, TKVRConstraintType Type) {
    std::vector<TKVRConstraintDef*> Out;
    const TKVRConstraintDefs& Defs = Table.ConstraintManager->ConstraintDefs;
    for (std::int32_t i = 0; i < Defs.GetCount(); ++i)
        if (Defs.GetConstraintDef(i).GetConstraintType() == Type) Out.push_back(&Defs.GetConstraintDef(i));
    return Out;
}

// The table holds exactly the implied constraint, resolved against the index "KEY", and no other.
void ExpectImplied(const TKVRTableData& Table, const TKeyCase& C) {
    EXPECT_EQ(Table.ConstraintManager->ConstraintDefs.GetCount(), 1);
    const std::vector<TKVRConstraintDef*> Found = OfType(Table, C.Type);
    ASSERT_EQ(Found.size(), 1u);
    EXPECT_EQ(Found[0]->GetName(), C.Name);
    EXPECT_EQ(Found[0]->GetTargetName(), "KEY");
    const TKVRIndexDef* Key = Table.IndexManager->IndexDefs.FindIndexDef("KEY");
    ASSERT_NE(Key, nullptr);
    EXPECT_EQ(Found[0]->TargetID(), Key->ObjectID);
    const auto& Columns = static_cast<const TKVRConstraintDefUnique*>(Found[0])->GetColumns();
    ASSERT_EQ(Columns.size(), C.Columns.size());
    for (std::size_t i = 0; i < Columns.size(); ++i) {
        EXPECT_EQ(Columns[i].FieldName, C.Columns[i]);
        EXPECT_EQ(Columns[i].FieldID, Table.GetFieldDefs().FindFieldDef(C.Columns[i])->ObjectID);
    }
}

// Inserts the row (ID 1, "same") Times times, each validated first as every insert is: the answer of each.
template <class TCursor>
std::vector<std::int32_t> InsertSameKey(TCursor& Cursor, TKVRTableData& Table, int Times) {
    std::vector<std::int32_t> Codes;
    for (int i = 0; i < Times; ++i) {
        Cursor.Clear();
        Cursor.SetInt("ID", 1);
        Cursor.SetText("NAME", "same");
        Codes.push_back(CodeOf([&] {
            Table.ConstraintManager->ValidateRecord(TKVRTableData::SessionIDOf(&Cursor), Cursor.CurrentRecord, nullptr,
                                                    true, TKVRRecordID(), true, true);
            EXPECT_TRUE(Cursor.InsertRow());
        }));
    }
    return Codes;
}

TEST(CreatedKeyConstraints, MemoryAndTempTablesRefuseADuplicateKeyFromTheirCreation) {
    for (const TKeyCase& C : KeyCases) {
        for (const bool Temp : {false, true}) {
            SCOPED_TRACE(std::string(C.What) + (Temp ? " in TEMP" : " in MEMORY"));
            memtemptest::TWorld W;
            TKVRDatabaseData& Db = Temp ? static_cast<TKVRDatabaseData&>(W.Temp) : W.Memory;
            const TDefs Defs(C);
            memtemptest::TTableCursor& Cursor = W.Create(Db, "T", Defs.Fields, Defs.Indexes);
            TKVRTableData& Table = Cursor.Table();
            ExpectImplied(Table, C);
            EXPECT_EQ(InsertSameKey(Cursor, Table, 3), (std::vector<std::int32_t>{0, C.Code, C.Code}));
            EXPECT_EQ(Table.RecordManager->RecordCount, 1);
        }
    }
}

TEST(CreatedKeyConstraints, ADiskTableRefusesADuplicateKeyFromItsCreationAndAfterAReopen) {
    for (const TKeyCase& C : KeyCases) {
        SCOPED_TRACE(C.What);
        disktest::TempDir Dir;
        const std::string File = Dir.File("keys.kvr");
        const TDefs Defs(C);
        {
            disktabletest::TDiskWorld W(File);
            disktabletest::TDiskCursor& Cursor = W.Create("T", Defs.Fields, Defs.Indexes);
            ExpectImplied(Cursor.Table(), C);
            EXPECT_EQ(InsertSameKey(Cursor, Cursor.Table(), 3), (std::vector<std::int32_t>{0, C.Code, C.Code}));
            EXPECT_EQ(Cursor.Table().RecordManager->RecordCount, 1);
        }
        disktabletest::TDiskWorld W(File, false);
        disktabletest::TDiskCursor& Cursor = W.Open("T");
        ExpectImplied(Cursor.Table(), C);
        EXPECT_EQ(InsertSameKey(Cursor, Cursor.Table(), 1), std::vector<std::int32_t>{C.Code});
        EXPECT_EQ(Cursor.Table().RecordManager->RecordCount, 1);
    }
}

// A key constraint the caller lists over the index's fields (in another order, under its own name) is the
// one the table keeps; one of the other kind is kept beside the implied one.
TEST(CreatedKeyConstraints, AConstraintTheCallerListedIsNotDoubled) {
    const TKeyCase& Unique = KeyCases[1];
    const struct {
        const char* What;
        bool ListPrimary;
        std::vector<std::string> Listed;
        std::vector<std::string> Expected;  // the names of the table's constraints, in order
    } Cases[] = {
        {"a unique constraint over ID and NAME", false, {"ID", "NAME"}, {"MINE"}},
        {"a unique constraint over ID only", false, {"ID"}, {"MINE", "C_Unique$NAME$ID"}},
        {"a primary key over the same fields", true, {"NAME", "ID"}, {"MINE", "C_Unique$NAME$ID"}},
    };
    for (const auto& L : Cases) {
        SCOPED_TRACE(L.What);
        TKVRConstraintDefs Listed;
        TKVRConstraintDefUnique& K =
            L.ListPrimary ? static_cast<TKVRConstraintDefUnique&>(Listed.AddPrimary()) : Listed.AddUnique();
        K.SetName("MINE");
        K.SetTargetName("KEY");
        for (const std::string& Column : L.Listed) K.AddColumn(Column, 0);
        const TDefs Defs(Unique);
        memtemptest::TWorld W;
        W.Create(W.Memory, "T", Defs.Fields, Defs.Indexes, Listed);
        disktest::TempDir Dir;
        disktabletest::TDiskWorld D(Dir.File("listed.kvr"));
        D.Create("T", Defs.Fields, Defs.Indexes, Listed);
        for (const TKVRTableData* Table : {&W.Cursors.back()->Table(), static_cast<TKVRTableData*>(&D.Cursors.back()->Table())}) {
            std::vector<std::string> Got;
            const TKVRConstraintDefs& Defs = Table->ConstraintManager->ConstraintDefs;
            for (std::int32_t i = 0; i < Defs.GetCount(); ++i) Got.push_back(Defs.GetConstraintDef(i).GetName());
            EXPECT_EQ(Got, L.Expected);
        }
    }
}

// A work table in "TEMP" carries no constraints, as its indexes added later get none.
TEST(CreatedKeyConstraints, AWorkTableInTempGetsNone) {
    for (const TKeyCase& C : KeyCases) {
        SCOPED_TRACE(C.What);
        memtemptest::TWorld W;
        memtemptest::TTableCursor Creator("WORK", &W.TempSession);
        Creator.Temporary = 1;
        TKVRTableData& Table = W.Temp.GetTableData(Creator);
        const TDefs Defs(C);
        Table.CreateTable(Creator, Defs.Fields, Defs.Indexes, TKVRConstraintDefs());
        EXPECT_EQ(Table.ConstraintManager->ConstraintDefs.GetCount(), 0);
    }
}

}  // namespace
