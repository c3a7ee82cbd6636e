// CopyTable and RestructureTable of the table component. A copy carries rows, field definitions (defaults and
// bounds) and indexes into the same file, another file with settings of its own, or "MEMORY"; every refusal
// has its text, raised or logged; the table is left open or closed, on the record it showed. A restructure
// matches fields by field id, gives new fields their defaults and converts changed types; whenever it fails
// or is stopped, the old table keeps its name and every row and nothing else is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "host/HostHeadless.h"
#include "tests/components/DataSetTestSupport.h"
#include "tests/components/TableTestSupport.h"

namespace {

using namespace datasettest;

// PEOPLE's shape: ID integer NOT NULL (primary index PK), NAME text(20) defaulting to "anon" (index BYNAME),
// SCORE integer within 0..1000 defaulting to 5, CODE integer; rows (Id, "n" + Id, 10 * Id, 100 * Id).
void CreatePeople(TKVRTable& T, int Rows) {
    AddAdv(T.AdvFieldDefs(), "ID", dtInteger).Required = true;
    AddAdv(T.AdvFieldDefs(), "NAME", dtString, 20).DefaultValue.SetAsString("anon");
    TKVRAdvFieldDef& Score = AddAdv(T.AdvFieldDefs(), "SCORE", dtInteger);
    Score.DefaultValue.SetAsInteger(5);
    Score.MinValue.SetAsInteger(0);
    Score.MaxValue.SetAsInteger(1000);
    AddAdv(T.AdvFieldDefs(), "CODE", dtInteger);
    TKVRAdvIndexDef& Pk = T.AdvIndexDefs().Add();
    Pk.Name = "PK";
    Pk.Fields = "ID";
    Pk.Options = host::ixPrimary | host::ixUnique;
    TKVRAdvIndexDef& ByName = T.AdvIndexDefs().Add();
    ByName.Name = "BYNAME";
    ByName.Fields = "NAME";
    T.CreateTable();
    T.Open();
    for (int Id = 1; Id <= Rows; ++Id) {
        T.Append();
        T.FieldByName("ID").SetAsInteger(Id);
        T.FieldByName("NAME").SetAsString("n" + std::to_string(Id));
        T.FieldByName("SCORE").SetAsInteger(10 * Id);
        T.FieldByName("CODE").SetAsInteger(100 * Id);
        T.Post();
    }
    T.Close();
}

// A table of another shape: X integer; one row.
void CreateOther(TKVRTable& T) {
    T.FieldDefs().Add("X", host::ftInteger);
    T.CreateTable();
    T.Open();
    T.Append();
    T.FieldByName("X").SetAsInteger(99);
    T.Post();
    T.Close();
}

std::string TextOf(const TKVRVariant& V) { return V.IsNull() ? std::string("-") : V.GetAsString(); }

// Runs Read on the table opened for it, unless it is open already; a table opened here is closed again.
template <typename TRead>
auto WhileOpen(TKVRTable& T, TRead Read) {
    const bool WasActive = T.Active();
    if (!WasActive) T.Open();
    auto Out = Read();
    if (!WasActive) T.Close();
    return Out;
}

// Every record as "FIELD=value|..." ("-" for NULL), in the table's order.
std::vector<std::string> RowsOf(TKVRTable& T) {
    return WhileOpen(T, [&] {
        std::vector<std::string> Out;
        T.First();
        while (!T.Eof()) {
            std::string Row;
            for (std::int32_t I = 0; I < T.Fields().Count(); ++I) {
                host::TField& F = T.Fields()[I];
                Row += F.FieldName() + "=" + (F.IsNull() ? std::string("-") : F.GetAsString()) + "|";
            }
            Out.push_back(Row);
            T.Next();
        }
        return Out;
    });
}

// Each stored field definition: name, type, size, NOT NULL, default and bounds.
std::vector<std::string> FieldDefsOf(TKVRTable& T) {
    return WhileOpen(T, [&] {
        std::vector<std::string> Out;
        for (std::int32_t I = 0; I < T.AdvFieldDefs().Count(); ++I) {
            const TKVRAdvFieldDef& D = T.AdvFieldDefs()[I];
            Out.push_back(D.Name + " " + std::to_string(int(D.DataType)) + "(" + std::to_string(D.Size) + ")" +
                          (D.Required ? " not null" : "") + " default " + TextOf(D.DefaultValue) + " within " +
                          TextOf(D.MinValue) + ".." + TextOf(D.MaxValue));
        }
        return Out;
    });
}

// Each stored index but the temporary ones: name, fields, descending and case-insensitive fields, options.
std::vector<std::string> IndexDefsOf(TKVRTable& T) {
    return WhileOpen(T, [&] {
        std::vector<std::string> Out;
        for (std::int32_t I = 0; I < T.AdvIndexDefs().Count(); ++I) {
            const TKVRAdvIndexDef& D = T.AdvIndexDefs()[I];
            if (D.Temporary || IsTemporaryIndexName(D.Name)) continue;
            Out.push_back(D.Name + " on " + D.Fields + " desc " + D.DescFields + " ci " + D.CaseInsFields +
                          " options " + std::to_string(int(D.Options)));
        }
        return Out;
    });
}

std::vector<std::string> ColumnTexts(TKVRTable& T, const std::string& Field) {
    return WhileOpen(T, [&] {
        std::vector<std::string> Out;
        T.First();
        while (!T.Eof()) {
            Out.push_back(T.FieldByName(Field).IsNull() ? std::string("-") : T.FieldByName(Field).GetAsString());
            T.Next();
        }
        return Out;
    });
}

// A disk database SRC holding PEOPLE (5 rows) and TAKEN (another shape), and its component PEOPLE, closed.
class TableCopy : public ::testing::Test {
protected:
    TableCopy() {
        CreatePeople(*People, 5);
        auto Taken = NewTable("SRC", "TAKEN");
        CreateOther(*Taken);
        InitialRows = RowsOf(*People);
        InitialFields = FieldDefsOf(*People);
        InitialIndexes = IndexDefsOf(*People);
        InitialNames = TableNames(*Db);
    }

    std::string SrcFile() const { return Dir.File("SRC.kvr"); }

    // A new database file made with its own settings; closed.
    std::string MakeFile(const std::string& Name, const std::string& Password, std::uint8_t CipherID,
                         std::int32_t PageSize) {
        const std::string File = Dir.File(Name);
        host::TComponentPtr<TKVRDatabase> D = NewDatabase("FileMaker", "FILEMAKER", File);
        D->SetPassword(Password);
        D->SetCipherID(CipherID);
        D->SetPageSize(PageSize);
        D->CreateDatabase();
        return File;
    }

    // A component on File under DatabaseName with Password, silent (a refused password is not asked again).
    host::TComponentPtr<TKVRDatabase> OnFile(const std::string& DatabaseName, const std::string& File,
                                             const std::string& Password = std::string()) {
        host::TComponentPtr<TKVRDatabase> D = NewDatabase(DatabaseName + "Component", DatabaseName, File);
        D->SetPassword(Password);
        D->SetSilentMode(true);
        return D;
    }

    // PEOPLE is as it was made: same rows, definitions and indexes, and SRC holds the same tables.
    void ExpectSourceIntact(const std::string& Context) {
        EXPECT_EQ(People->TableName(), "PEOPLE") << Context;
        EXPECT_EQ(RowsOf(*People), InitialRows) << Context;
        EXPECT_EQ(FieldDefsOf(*People), InitialFields) << Context;
        EXPECT_EQ(IndexDefsOf(*People), InitialIndexes) << Context;
        EXPECT_EQ(TableNames(*Db), InitialNames) << Context;
    }

    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    host::TComponentPtr<TKVRDatabase> Db = NewDiskDatabase(Dir, "SRC");
    host::TComponentPtr<TKVRTable> People = NewTable("SRC", "PEOPLE");
    std::vector<std::string> InitialRows, InitialFields, InitialIndexes;
    TNames InitialNames;
};

// ---- copies that succeed ---------------------------------------------------------------------------------------

TEST_F(TableCopy, IntoItsOwnFileUnderANewNameWithOrWithoutIndexes) {
    struct TCase {
        const char* Label;
        std::string NewName;
        std::string DestFileName;
        bool CopyIndexes;
    };
    const TCase Cases[] = {
        {"the table's database", "COPY1", "", true},
        {"the table's database, no indexes", "COPY2", "", false},
        {"its file by name", "COPY3", SrcFile(), true},
        {"its file by name, no indexes", "COPY4", SrcFile(), false},
    };
    // What every copy is compared with: the stored definitions, defaults and bounds included.
    const std::string Int = std::to_string(int(dtInteger));
    EXPECT_EQ(InitialFields, (std::vector<std::string>{
                                 "ID " + Int + "(0) not null default - within -..-",
                                 "NAME " + std::to_string(int(dtString)) + "(20) default anon within -..-",
                                 "SCORE " + Int + "(0) default 5 within 0..1000",
                                 "CODE " + Int + "(0) default - within -..-",
                             }));
    EXPECT_EQ(InitialIndexes,
              (std::vector<std::string>{"PK on ID desc  ci  options 3", "BYNAME on NAME desc  ci  options 0"}));
    TNames Names = InitialNames;
    for (const TCase& C : Cases) {
        std::string Log;
        bool Continue = true;
        EXPECT_TRUE(People->CopyTable(C.NewName, Log, Continue, C.DestFileName, "", false, false, C.CopyIndexes))
            << C.Label;
        EXPECT_EQ(Log, "") << C.Label;
        EXPECT_TRUE(Continue) << C.Label;
        EXPECT_FALSE(People->Active()) << C.Label << ": an inactive table stays closed";
        auto Copy = NewTable("SRC", C.NewName);
        EXPECT_EQ(RowsOf(*Copy), InitialRows) << C.Label;
        EXPECT_EQ(FieldDefsOf(*Copy), InitialFields) << C.Label;
        EXPECT_EQ(IndexDefsOf(*Copy), C.CopyIndexes ? InitialIndexes : std::vector<std::string>{}) << C.Label;
        Names.push_back(C.NewName);
    }
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(TableNames(*Db), Names);
    InitialNames = Names;
    ExpectSourceIntact("after the copies");
}

TEST_F(TableCopy, IntoAnotherFileWithItsOwnPageSizeCipherAndPassword) {
    const std::string Password = "dest secret";
    const std::string File = MakeFile("DEST.kvr", Password, 3, 8192);
    std::string Log;
    bool Continue = true;
    ASSERT_TRUE(People->CopyTable("PEOPLE", Log, Continue, File, Password)) << Log;
    EXPECT_EQ(Log, "");

    auto Dest = OnFile("DEST", File, Password);
    Dest->Open();
    EXPECT_EQ(Dest->PageSize(), 8192);
    EXPECT_EQ(Dest->CipherID(), 3);
    EXPECT_EQ(TableNames(*Dest), TNames{"PEOPLE"});
    auto Copy = NewTable("DEST", "PEOPLE");
    EXPECT_EQ(RowsOf(*Copy), InitialRows);
    EXPECT_EQ(FieldDefsOf(*Copy), InitialFields);
    EXPECT_EQ(IndexDefsOf(*Copy), InitialIndexes);
    Dest->Close();

    // The copy is readable with the destination's password only.
    for (const std::string Wrong : {"", "wrong"}) {
        auto Other = OnFile("DESTWRONG", File, Wrong);
        ExpectNative(RaisedBy([&] { Other->Open(); }), errIncorrectPassword,
                     "Cannot open database - incorrect password", "password '" + Wrong + "'");
        EXPECT_FALSE(Other->Connected());
    }
    ExpectSourceIntact("after the copy");
}

TEST_F(TableCopy, IntoMemory) {
    TMemoryTableAtEnd AtEnd{"PEOPLE_MEM"};
    std::string Log;
    bool Continue = true;
    ASSERT_TRUE(People->CopyTable("PEOPLE_MEM", Log, Continue, "MEMORY")) << Log;
    EXPECT_EQ(Log, "");
    auto Copy = NewTable("MEMORY", "PEOPLE_MEM");
    EXPECT_EQ(RowsOf(*Copy), InitialRows);
    EXPECT_EQ(FieldDefsOf(*Copy), InitialFields);
    EXPECT_EQ(IndexDefsOf(*Copy), InitialIndexes);
    ExpectSourceIntact("after the copy");
}

TEST_F(TableCopy, OverwriteReplacesTheDestinationTable) {
    TMemoryTableAtEnd AtEnd{"TAKEN"};
    const std::string File = MakeFile("OTHER.kvr", "", 0, 4096);
    auto OtherDb = OnFile("OTHER", File);
    OtherDb->Open();
    CreateOther(*NewTable("OTHER", "TAKEN"));
    OtherDb->Close();
    CreateOther(*NewTable("MEMORY", "TAKEN"));

    struct TCase {
        const char* Label;
        std::string DestFileName;
        std::string DatabaseName;  // where the copy is read back
        TKVRDatabase* Database;    // its component, opened for the reading; nil for "MEMORY"
    };
    const TCase Cases[] = {
        {"the table's database", "", "SRC", nullptr},
        {"another file", File, "OTHER", OtherDb.get()},
        {"MEMORY", "MEMORY", "MEMORY", nullptr},
    };
    for (const TCase& C : Cases) {
        std::string Log;
        bool Continue = true;
        EXPECT_TRUE(People->CopyTable("TAKEN", Log, Continue, C.DestFileName, "", false, true)) << C.Label;
        EXPECT_EQ(Log, "") << C.Label;
        if (C.Database) C.Database->Open();
        auto Copy = NewTable(C.DatabaseName, "TAKEN");
        EXPECT_EQ(RowsOf(*Copy), InitialRows) << C.Label;
        EXPECT_EQ(FieldDefsOf(*Copy), InitialFields) << C.Label;
        EXPECT_EQ(IndexDefsOf(*Copy), InitialIndexes) << C.Label;
        if (C.Database) {
            EXPECT_EQ(TableNames(*C.Database), TNames{"TAKEN"}) << C.Label;
            C.Database->Close();
        }
    }
    EXPECT_EQ(TableNames(*Db), InitialNames);
}

// ---- refusals --------------------------------------------------------------------------------------------------

TEST_F(TableCopy, RefusalsRaiseTheirTextOrLogItWithIgnoreErrors) {
    TMemoryTableAtEnd MemoryPeople{"MPEOPLE"};
    TMemoryTableAtEnd MemoryTaken{"MTAKEN"};
    CreatePeople(*NewTable("MEMORY", "MPEOPLE"), 3);
    CreateOther(*NewTable("MEMORY", "MTAKEN"));
    const std::string Other = MakeFile("OTHER.kvr", "other secret", 2, 4096);
    {
        auto OtherDb = OnFile("OTHER", Other, "other secret");
        OtherDb->Open();
        CreateOther(*NewTable("OTHER", "PEOPLE"));
        OtherDb->Close();
    }
    const std::string Missing = Dir.File("missing.kvr");
    std::filesystem::create_directory(Dir.File("sub"));
    std::filesystem::create_symlink(SrcFile(), Dir.File("LINK.kvr"));
    const std::string Relative =
        "./" + std::filesystem::relative(Dir.Path(), std::filesystem::current_path()).string() + "/SRC.kvr";
    ASSERT_EQ(Relative.rfind("./", 0), 0u);
    const std::string OtherBytes = disktest::ReadAll(Other);

    // The texts the destination's open gives (its engine's own errors, passed on as they are).
    const std::string WrongPassword = NativeText("Cannot open database - incorrect password", errIncorrectPassword);
    const std::string NoFile = "Database file '" + Missing + "' does not exist";

    const auto Self = [](const std::string& Db, const std::string& Name) {
        return "Cannot copy table '" + Db + "." + Name + "' into it self";
    };
    const auto AlreadyExists = [](const std::string& Db, const std::string& Name) {
        return "Table '" + Db + "." + Name + "' already exists";
    };
    const auto OpenError = [](const std::string& File, const std::string& Text) {
        return "Open database '" + File + "' error: '" + Text + "'";
    };
    struct TCase {
        const char* Label;
        std::string Source;  // the database of the table copied: "SRC" (PEOPLE) or "MEMORY" (MPEOPLE)
        std::string NewName;
        std::string DestFileName;
        std::string DestPassword;
        std::function<void(TKVRTable&)> Prepare;  // on the table component before the copy
        std::string Kind;                         // what is raised without IgnoreErrors
        std::int32_t Code;
        std::string Raised;  // the whole text raised
        std::string Logged;  // the log line with IgnoreErrors; empty: raised all the same
        bool Prompted = false;  // the destination asks for its password once (the answer: cancel)
    };
    const auto NoPrep = [](TKVRTable&) {};
    const std::vector<TCase> Cases = {
        {"onto itself, same spelling", "SRC", "PEOPLE", SrcFile(), "", NoPrep, "EKVRException", errCopyTableIntoItself,
         NativeText(Self(SrcFile(), "PEOPLE"), errCopyTableIntoItself), Self(SrcFile(), "PEOPLE")},
        {"onto itself, name in other case", "SRC", "People", SrcFile(), "", NoPrep, "EKVRException",
         errCopyTableIntoItself, NativeText(Self(SrcFile(), "People"), errCopyTableIntoItself),
         Self(SrcFile(), "People")},
        {"onto itself, relative path", "SRC", "PEOPLE", Relative, "", NoPrep, "EKVRException", errCopyTableIntoItself,
         NativeText(Self(Relative, "PEOPLE"), errCopyTableIntoItself), Self(Relative, "PEOPLE")},
        {"onto itself, dir/..", "SRC", "PEOPLE", Dir.File("sub/../SRC.kvr"), "", NoPrep, "EKVRException",
         errCopyTableIntoItself, NativeText(Self(Dir.File("sub/../SRC.kvr"), "PEOPLE"), errCopyTableIntoItself),
         Self(Dir.File("sub/../SRC.kvr"), "PEOPLE")},
        {"onto itself, symlink", "SRC", "PEOPLE", Dir.File("LINK.kvr"), "", NoPrep, "EKVRException",
         errCopyTableIntoItself, NativeText(Self(Dir.File("LINK.kvr"), "PEOPLE"), errCopyTableIntoItself),
         Self(Dir.File("LINK.kvr"), "PEOPLE")},
        {"onto itself, empty file name", "SRC", "PEOPLE", "", "", NoPrep, "EKVRException", errCopyTableIntoItself,
         NativeText(Self(SrcFile(), "PEOPLE"), errCopyTableIntoItself), Self(SrcFile(), "PEOPLE")},
        {"onto itself, empty file name, name in other case", "SRC", "people", "", "", NoPrep, "EKVRException",
         errCopyTableIntoItself, NativeText(Self(SrcFile(), "people"), errCopyTableIntoItself),
         Self(SrcFile(), "people")},
        {"onto itself, MEMORY", "MEMORY", "MPEOPLE", "MEMORY", "", NoPrep, "EKVRException", errCopyTableIntoItself,
         NativeText(Self("MEMORY", "MPEOPLE"), errCopyTableIntoItself), Self("MEMORY", "MPEOPLE")},
        {"onto itself, MEMORY, empty file name", "MEMORY", "mpeople", "", "", NoPrep, "EKVRException",
         errCopyTableIntoItself, NativeText(Self("MEMORY", "mpeople"), errCopyTableIntoItself),
         Self("MEMORY", "mpeople")},
        {"exists in its database", "SRC", "TAKEN", "", "", NoPrep, "EKVRException", errCopyTableExists,
         NativeText(AlreadyExists(SrcFile(), "TAKEN"), errCopyTableExists), AlreadyExists(SrcFile(), "TAKEN")},
        {"exists in another file", "SRC", "PEOPLE", Other, "other secret", NoPrep, "EKVRException",
         errCopyTableExists, NativeText(AlreadyExists(Other, "PEOPLE"), errCopyTableExists),
         AlreadyExists(Other, "PEOPLE")},
        {"exists in MEMORY", "SRC", "MTAKEN", "MEMORY", "", NoPrep, "EKVRException", errCopyTableExistsInMemory,
         NativeText(AlreadyExists("MEMORY", "MTAKEN"), errCopyTableExistsInMemory), AlreadyExists("MEMORY", "MTAKEN")},
        {"field objects for some definitions only", "SRC", "PARTIAL", "", "",
         [](TKVRTable& T) {
             T.Fields().Add(host::NewField(host::ftInteger, "ID"));
             T.Fields().Add(host::NewField(host::ftString, "NAME", 20));
         },
         "EKVRException", errCopyFieldObjectMissing,
         NativeText("Cannot copy table \"PEOPLE\". Field object for field \"SCORE\" is not created.",
                errCopyFieldObjectMissing),
         ""},
        {"destination file missing", "SRC", "PEOPLE", Missing, "", NoPrep, "EDatabaseError", 0, NoFile,
         OpenError(Missing, NoFile)},
        {"destination password wrong", "SRC", "PEOPLE2", Other, "wrong", NoPrep, "EKVRException",
         errIncorrectPassword, WrongPassword, OpenError(Other, WrongPassword), true},
    };
    host::TScopedHeadless Headless;
    for (const TCase& C : Cases) {
        // Overwrite changes nothing but for a destination that exists: not even onto the table itself.
        const bool OverwriteMatters = C.Code == errCopyTableExists || C.Code == errCopyTableExistsInMemory;
        for (const int Attempt : {0, 1, 2, 3}) {
            const bool IgnoreErrors = (Attempt & 1) != 0;
            const bool Overwrite = (Attempt & 2) != 0;
            if (Overwrite && OverwriteMatters) continue;
            const std::string Context = std::string(C.Label) + (IgnoreErrors ? " (IgnoreErrors)" : "") +
                                        (Overwrite ? " (Overwrite)" : "");
            const std::string SourceName = C.Source == "SRC" ? "PEOPLE" : "MPEOPLE";
            auto T = NewTable(C.Source, SourceName);
            C.Prepare(*T);
            const std::vector<std::string> Before = RowsOf(*T);
            std::string Log = "earlier\r\n";
            bool Continue = true;
            bool Result = true;
            const std::size_t Prompts = Headless->PasswordTitles().size();
            if (C.Prompted) Headless->AnswerPassword(std::nullopt);
            const TRaised R = RaisedBy([&] {
                Result = T->CopyTable(C.NewName, Log, Continue, C.DestFileName, C.DestPassword, IgnoreErrors,
                                      Overwrite);
            });
            if (!IgnoreErrors || C.Logged.empty()) {
                EXPECT_EQ(R.Kind, C.Kind) << Context << ": " << Describe(R);
                EXPECT_EQ(R.Code, C.Code) << Context;
                EXPECT_EQ(R.Text, C.Raised) << Context;
                EXPECT_EQ(Log, "earlier\r\n") << Context;
            } else {
                EXPECT_EQ(R.Kind, "none") << Context << ": " << Describe(R);
                EXPECT_FALSE(Result) << Context;
                EXPECT_EQ(Log, "earlier\r\n" + C.Logged + "\r\n") << Context;
            }
            EXPECT_EQ(Headless->PasswordTitles().size(), Prompts + (C.Prompted ? 1 : 0)) << Context;
            EXPECT_TRUE(Continue) << Context;
            EXPECT_FALSE(T->Active()) << Context;
            EXPECT_EQ(RowsOf(*T), Before) << Context;
        }
    }
    ExpectSourceIntact("after the refusals");
    EXPECT_FALSE(Exists(Missing)) << "an unopenable destination is not made";
    EXPECT_EQ(disktest::ReadAll(Other), OtherBytes) << "nothing is written into a file that refused the copy";
    auto MemoryPeopleTable = NewTable("MEMORY", "MPEOPLE");
    EXPECT_EQ(ColumnTexts(*MemoryPeopleTable, "ID"), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(TableCopy, ADestinationTableThatCannotBeCreated) {
    // The database is in a transaction: the destination table cannot be made in it.
    const std::string Message = "Create table '" + SrcFile() + ".NEWPEOPLE' error: '" +
                                NativeText("Cannot perform 'CreateTable' operation on a database in transaction",
                                           errTblCreateTableInTransaction) +
                                "'";
    for (const bool IgnoreErrors : {false, true}) {
        Db->StartTransaction();
        std::string Log;
        bool Continue = true;
        bool Result = true;
        const TRaised R = RaisedBy([&] {
            Result = People->CopyTable("NEWPEOPLE", Log, Continue, "", "", IgnoreErrors);
        });
        Db->Rollback();
        if (IgnoreErrors) {
            EXPECT_EQ(R.Kind, "none") << Describe(R);
            EXPECT_FALSE(Result);
            EXPECT_EQ(Log, Message + "\r\n");
        } else {
            ExpectNative(R, errCopyCreateTable, Message, "raised");
            EXPECT_EQ(Log, "");
        }
        EXPECT_FALSE(People->Active());
    }
    ExpectSourceIntact("after the failed copies");
}

// ---- the table's state and progress ----------------------------------------------------------------------------

TEST_F(TableCopy, AnActiveTableKeepsItsRecordAnInactiveOneStaysClosed) {
    TMemoryTableAtEnd AtEnd{"POS"};
    People->SetIndexName("BYNAME");
    People->Open();
    People->First();
    People->Next();
    People->Next();
    const std::string Shown = People->FieldByName("NAME").GetAsString();
    ASSERT_EQ(Shown, "n3");
    std::string Log;
    bool Continue = true;
    // A copy that succeeds and one that is refused.
    EXPECT_TRUE(People->CopyTable("POS", Log, Continue, "MEMORY"));
    EXPECT_TRUE(People->Active());
    EXPECT_EQ(People->FieldByName("NAME").GetAsString(), Shown);
    EXPECT_EQ(People->IndexName(), "BYNAME");
    EXPECT_FALSE(People->CopyTable("PEOPLE", Log, Continue, "", "", true));
    EXPECT_TRUE(People->Active());
    EXPECT_EQ(People->FieldByName("NAME").GetAsString(), Shown);
    ExpectNative(RaisedBy([&] { People->CopyTable("TAKEN", Log, Continue); }), errCopyTableExists,
                 "Table '" + SrcFile() + ".TAKEN' already exists", "raised");
    EXPECT_TRUE(People->Active());
    EXPECT_EQ(People->FieldByName("NAME").GetAsString(), Shown);
    People->Close();
    EXPECT_EQ(ColumnTexts(*NewTable("MEMORY", "POS"), "ID"), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
}

TEST_F(TableCopy, ProgressIsReportedWithinTheRangeAndMayStopTheCopy) {
    std::vector<std::string> Events;
    std::vector<int> Percents;
    People->BeforeCopy = [&](TKVRDataSet&) { Events.push_back("before"); };
    People->AfterCopy = [&](TKVRDataSet&) { Events.push_back("after"); };
    People->OnCopyProgress = [&](host::TComponent&, std::int32_t Percent, bool&) { Percents.push_back(Percent); };
    std::string Log;
    bool Continue = true;
    EXPECT_TRUE(People->CopyTable("RANGED", Log, Continue, "", "", false, false, true, 10, 60));
    EXPECT_EQ(Log, "");
    // Five records over 10..60: one report per record, 10 + (records done) * 50 / 5.
    EXPECT_EQ(Percents, (std::vector<int>{20, 30, 40, 50, 60}));
    EXPECT_EQ(Events, (std::vector<std::string>{"before", "after"}));

    // A stop after the first report: that record is copied, the copy ends, the log says so.
    Percents.clear();
    Events.clear();
    People->OnCopyProgress = [&](host::TComponent&, std::int32_t Percent, bool& Go) {
        Percents.push_back(Percent);
        Go = false;
    };
    EXPECT_TRUE(People->CopyTable("STOPPED", Log, Continue));
    EXPECT_FALSE(Continue);
    EXPECT_EQ(Log, "Terminated by User.\r\n");
    EXPECT_EQ(Percents, (std::vector<int>{20}));
    EXPECT_EQ(Events, (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(ColumnTexts(*NewTable("SRC", "STOPPED"), "ID"), (std::vector<std::string>{"1"}));
    EXPECT_FALSE(People->Active());
}

// ---- restructure -----------------------------------------------------------------------------------------------

TEST_F(TableCopy, RestructureRenamesAddsDropsConvertsAndIndexes) {
    People->Open();
    People->Close();
    TKVRAdvFieldDefs& Defs = People->RestructureFieldDefs();
    Defs.Find("NAME")->Name = "FULLNAME";
    Defs.Delete("SCORE");
    TKVRAdvFieldDef& Code = *Defs.Find("CODE");
    Code.DataType = dtString;
    Code.Size = 10;
    AddAdv(Defs, "AGE", dtInteger).DefaultValue.SetAsInteger(7);
    TKVRAdvIndexDefs& Indexes = People->RestructureIndexDefs();
    for (std::int32_t I = 0; I < Indexes.Count(); ++I)
        if (Indexes[I].Name == "BYNAME") Indexes[I].Fields = "FULLNAME";
    TKVRAdvIndexDef& ByAge = Indexes.Add();
    ByAge.Name = "BYAGE";
    ByAge.Fields = "AGE";
    std::vector<int> Percents;
    People->OnRestructureProgress = [&](host::TComponent&, std::int32_t Percent, bool&) {
        Percents.push_back(Percent);
    };

    std::string Log;
    ASSERT_TRUE(People->RestructureTable(Log)) << Log;
    EXPECT_EQ(Log, "");
    EXPECT_EQ(People->TableName(), "PEOPLE");
    EXPECT_FALSE(People->Active());
    // Five records over 0..99: round(done * 99 / 5).
    EXPECT_EQ(Percents, (std::vector<int>{20, 40, 59, 79, 99}));
    EXPECT_EQ(TableNames(*Db), InitialNames);
    EXPECT_EQ(RowsOf(*People), (std::vector<std::string>{
                                   "ID=1|FULLNAME=n1|CODE=100|AGE=7|",
                                   "ID=2|FULLNAME=n2|CODE=200|AGE=7|",
                                   "ID=3|FULLNAME=n3|CODE=300|AGE=7|",
                                   "ID=4|FULLNAME=n4|CODE=400|AGE=7|",
                                   "ID=5|FULLNAME=n5|CODE=500|AGE=7|",
                               }));
    const std::vector<std::string> Fields = FieldDefsOf(*People);
    ASSERT_EQ(Fields.size(), 4u);
    EXPECT_EQ(Fields[0], InitialFields[0]);
    EXPECT_EQ(Fields[1], "FULLNAME" + InitialFields[1].substr(4)) << "the renamed field keeps its default";
    EXPECT_EQ(Fields[2], "CODE " + std::to_string(int(dtString)) + "(10) default - within -..-");
    EXPECT_EQ(Fields[3], "AGE " + std::to_string(int(dtInteger)) + "(0) default 7 within -..-");
    const std::vector<std::string> Index = IndexDefsOf(*People);
    ASSERT_EQ(Index.size(), 3u);
    EXPECT_EQ(Index[0], InitialIndexes[0]);
    EXPECT_EQ(Index[1].rfind("BYNAME on FULLNAME ", 0), 0u) << Index[1];
    EXPECT_EQ(Index[2].rfind("BYAGE on AGE ", 0), 0u) << Index[2];
    People->SetIndexName("BYAGE");
    EXPECT_EQ(ColumnTexts(*People, "AGE").size(), 5u);
}

TEST_F(TableCopy, AFailedOrStoppedRestructureLeavesTheOldTableWhole) {
    struct TCase {
        const char* Label;
        std::function<void(TKVRTable&)> Edit;  // the restructure definitions and events
        std::function<void()> Before;          // just before the restructure
        std::function<void()> After;           // just after it
        std::string Kind;                      // what is raised; "none": False is returned
        std::int32_t Code;                     // 0: any code
        std::string Raised;                    // the whole text raised; empty: any
        std::string Logged;
        int Reports;                           // progress reports seen
    };
    int Reports = 0;
    const auto Count = [&Reports](TKVRTable& T, bool Stop) {
        T.OnRestructureProgress = [&Reports, Stop](host::TComponent&, std::int32_t, bool& Go) {
            ++Reports;
            if (Stop) Go = false;
        };
    };
    const auto Nothing = [] {};
    const std::vector<TCase> Cases = {
        {"a bound the fourth record breaks",
         [&](TKVRTable& T) {
             T.RestructureFieldDefs().Find("SCORE")->MaxValue.SetAsInteger(30);
             Count(T, false);
         },
         Nothing, Nothing, "EDatabaseError", 0,
         "Kelvaron Engine Error # -8 Constraint '$C_Check$PEOPLE$SCORE' violated. Value in field 'SCORE' cannot be "
         "greater than '30' - Native error: 30030",
         "Error copying table \"OLD_PEOPLE_{GUID}\". Record #4 was not imported due to error: {RAISED}\r\n\r\n", 3},
        {"stopped at the first report",
         [&](TKVRTable& T) {
             AddAdv(T.RestructureFieldDefs(), "AGE", dtInteger);
             Count(T, true);
         },
         Nothing, Nothing, "none", 0, "", "Terminated by User.\r\n", 1},
        {"in a transaction",
         [&](TKVRTable& T) {
             AddAdv(T.RestructureFieldDefs(), "AGE", dtInteger);
             Count(T, false);
         },
         [this] { Db->StartTransaction(); }, [this] { Db->Rollback(); }, "EKVRException",
         errTblRenameTableInTransaction,
         NativeText("Cannot perform 'RenameTable' operation on a database in transaction",
                    errTblRenameTableInTransaction),
         "", 0},
        {"a new field without a name",
         [&](TKVRTable& T) {
             AddAdv(T.RestructureFieldDefs(), "", dtInteger);
             Count(T, false);
         },
         Nothing, Nothing, "none", 0, "",
         "Error restructuring table. Cannot create table due to error: " +
             NativeText("Missing field name. FieldNo=5, table 'PEOPLE'", errTblFieldNameMissing) + "\r\n",
         0},
    };
    for (const TCase& C : Cases) {
        Reports = 0;
        auto T = NewTable("SRC", "PEOPLE");
        T->Open();
        T->Close();
        C.Edit(*T);
        std::string Log = "earlier\r\n";
        bool Result = true;
        C.Before();
        const TRaised R = RaisedBy([&] { Result = T->RestructureTable(Log); });
        C.After();
        EXPECT_EQ(R.Kind, C.Kind) << C.Label << ": " << Describe(R);
        if (C.Code != 0) {
            EXPECT_EQ(R.Code, C.Code) << C.Label;
        }
        if (!C.Raised.empty()) {
            EXPECT_EQ(R.Text, C.Raised) << C.Label;
        }
        if (R.Kind == "none") {
            EXPECT_FALSE(Result) << C.Label;
        }
        // The log names the table by the name it had during the copy (its temporary one, shown as {GUID}).
        std::string Expected = C.Logged;
        if (const auto At = Expected.find("{RAISED}"); At != std::string::npos) Expected.replace(At, 8, R.Text);
        EXPECT_EQ(std::regex_replace(Log, std::regex("\\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\\}"), "{GUID}"),
                  "earlier\r\n" + Expected)
            << C.Label;
        EXPECT_EQ(Reports, C.Reports) << C.Label;
        EXPECT_EQ(T->TableName(), "PEOPLE") << C.Label;
        EXPECT_FALSE(T->Active()) << C.Label;
        ExpectSourceIntact(C.Label);
    }
}

}  // namespace
