// The tables a statement opens (TKVRSQLCommand::OpenTable): a table of another database file is reached
// through a private work database that takes the query database's settings, stays silent and goes with the
// table on every path, failed opens included; a table without a file uses the query's database or MEMORY.
// And the refusal to change a table of another file while the query's database is in a transaction.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "engine/components/KVRSessions.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/sql/KVRSQLCommand.h"
#include "host/HostHeadless.h"
#include "tests/components/DatabaseTestSupport.h"
#include "tests/sql/SQLTestSupport.h"

namespace {

using namespace sqltest;
using databasetest::MakeFile;

constexpr const char* OtherPassword = "other pw";

// The names of the work databases bound to the query's session.
std::vector<std::string> WorkDatabases(const IKVRQuery& Query) {
    std::vector<std::string> Names;
    TKVRSession* S = Sessions()->FindSession(Query.QuerySessionName());
    if (!S) {
        ADD_FAILURE() << "no session '" << Query.QuerySessionName() << "'";
        return Names;
    }
    for (std::size_t I = 0; I < S->DatabaseCount(); ++I)
        if (S->Databases(I)->DatabaseName().rfind("TEMP_DB", 0) == 0) Names.push_back(S->Databases(I)->DatabaseName());
    return Names;
}

bool IsWorkName(const std::string& Name) {
    static const std::regex Form(R"(TEMP_DB\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})");
    return std::regex_match(Name, Form);
}

std::vector<std::int64_t> Ids(TKVRTable& T) {
    std::vector<std::int64_t> Out;
    for (T.First(); !T.Eof(); T.Next()) Out.push_back(T.FieldByName("ID").GetAsLargeInt());
    return Out;
}

// The query's database SQLDB on sql.kvr, and other.kvr beside it holding ITEMS 1..3 under a password.
struct TTwoFiles {
    TDiskDatabase Db;
    TTestQuery Query{Db.Database()};
    std::string Other = Db.File("other.kvr");
    TTwoFiles() { MakeFile(Other, {1, 2, 3}, OtherPassword); }
};

TEST(KVRSQLWorkDatabase, TableOfAnotherFileComesWithAPrivateDatabase) {
    TTwoFiles F;
    TKVRDatabase& Own = F.Db.Database();
    struct TSettings {
        bool MultiUser, DisableTempFiles;
    };
    for (const TSettings& S : {TSettings{true, false}, TSettings{false, true}}) {
        SCOPED_TRACE(std::string("MultiUser ") + (S.MultiUser ? "on" : "off"));
        Own.SetMultiUser(S.MultiUser);
        Own.SetDisableTempFiles(S.DisableTempFiles);
        {
            TKVRStatementTable W = TKVRSQLCommand::OpenTable(&F.Query, F.Other, "ITEMS", OtherPassword, false);
            ASSERT_TRUE(W.Database);
            ASSERT_TRUE(W.Table);
            const TKVRDatabase& D = *W.Database;
            EXPECT_TRUE(IsWorkName(D.DatabaseName())) << D.DatabaseName();
            EXPECT_EQ(D.DatabaseName().size(), 7u + 38u);
            EXPECT_EQ(D.DatabaseFileName(), F.Other);
            EXPECT_EQ(D.Password(), OtherPassword);
            EXPECT_TRUE(D.SilentMode());
            EXPECT_EQ(D.MultiUser(), S.MultiUser);
            EXPECT_EQ(D.DisableTempFiles(), S.DisableTempFiles);
            EXPECT_FALSE(D.Connected());
            EXPECT_EQ(W.Table->DatabaseName(), D.DatabaseName());
            EXPECT_EQ(W.Table->TableName(), "ITEMS");
            EXPECT_FALSE(W.Table->InMemory());
            EXPECT_FALSE(W.Table->Active());
            EXPECT_EQ(WorkDatabases(F.Query), std::vector<std::string>{D.DatabaseName()});
            W.Table->Open();
            EXPECT_EQ(Ids(*W.Table), (std::vector<std::int64_t>{1, 2, 3}));
        }
        EXPECT_TRUE(WorkDatabases(F.Query).empty()) << "the work database outlived its table";
    }
    Own.SetMultiUser(false);
    Own.SetDisableTempFiles(false);

    // Two tables in a row, both alive: two databases of distinct names, both gone with their tables.
    {
        TKVRStatementTable A = TKVRSQLCommand::OpenTable(&F.Query, F.Other, "ITEMS", OtherPassword, false);
        TKVRStatementTable B = TKVRSQLCommand::OpenTable(&F.Query, F.Other, "ITEMS", OtherPassword, false);
        EXPECT_NE(A.Database->DatabaseName(), B.Database->DatabaseName());
        EXPECT_EQ(WorkDatabases(F.Query).size(), 2u);
        A.Table->Open();
        B.Table->Open();
        EXPECT_EQ(Ids(*B.Table), Ids(*A.Table));
        TKVRSQLCommand::FreeTable(A);
        EXPECT_EQ(WorkDatabases(F.Query), std::vector<std::string>{B.Database->DatabaseName()});
    }
    EXPECT_TRUE(WorkDatabases(F.Query).empty());
}

// An open that fails raises what the database component raises for that file and password by itself, asks
// nobody for a password, and leaves no work database behind.
TEST(KVRSQLWorkDatabase, FailedOpenRaisesTheComponentsErrorSilentlyAndLeavesNothing) {
    TTwoFiles F;
    struct TCase {
        const char* Name;
        std::string File;
        std::string Password;
        const char* Kind;
        std::int32_t Code;
    };
    const TCase Cases[] = {
        {"wrong password", F.Other, "wrong", "EKVRException", errIncorrectPassword},
        {"missing file", F.Db.File("missing.kvr"), "", "EDatabaseError", 0},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        // The component alone, silent, gives the reference; not silent, it would have asked.
        TRaised Reference;
        std::size_t Prompts = 0;
        for (const bool Silent : {true, false}) {
            host::TScopedHeadless Headless;
            Headless->AnswerPassword(std::nullopt);
            host::TComponentPtr<TKVRDatabase> D = host::CreateOwnerless<TKVRDatabase>(nullptr);
            D->SetDatabaseName("REFDB");
            D->SetDatabaseFileName(C.File);
            D->SetPassword(C.Password);
            D->SetSilentMode(Silent);
            const TRaised R = RaisedBy([&] { D->Open(); });
            if (Silent) Reference = R;
            else Prompts = Headless->PasswordTitles().size();
        }
        EXPECT_EQ(Reference.Kind, C.Kind) << Describe(Reference);
        EXPECT_EQ(Reference.Code, C.Code) << Describe(Reference);
        EXPECT_EQ(Prompts, C.Code == errIncorrectPassword ? 1u : 0u);

        host::TScopedHeadless Headless;
        Headless->AnswerPassword(std::nullopt);
        {
            TKVRStatementTable W = TKVRSQLCommand::OpenTable(&F.Query, C.File, "ITEMS", C.Password, false);
            const TRaised R = RaisedBy([&] { W.Table->Open(); });
            EXPECT_EQ(R.Kind, Reference.Kind) << Describe(R);
            EXPECT_EQ(R.Code, Reference.Code) << Describe(R);
            EXPECT_EQ(R.Text, Reference.Text);
            EXPECT_FALSE(W.Table->Active());
            EXPECT_FALSE(W.Database->Connected());
        }
        EXPECT_TRUE(Headless->PasswordTitles().empty()) << "a password was asked for";
        EXPECT_TRUE(Headless->Boxes().empty());
        EXPECT_TRUE(WorkDatabases(F.Query).empty()) << "the work database outlived its table";
    }
}

// Without a file name no work database is made: the table names the query's database, or MEMORY.
TEST(KVRSQLWorkDatabase, TableWithoutFileUsesTheQuerysDatabaseOrMemory) {
    TDiskDatabase Db;
    TTestQuery Disk(Db.Database());
    TTestQuery Memory;
    struct TCase {
        const char* Name;
        TTestQuery* Query;
        bool InMemory;
        const char* DatabaseName;
    };
    const TCase Cases[] = {
        {"the query's database", &Disk, false, "SQLDB"},
        {"MEMORY named", &Disk, true, "MEMORY"},
        {"a MEMORY query", &Memory, false, "MEMORY"},
    };
    for (const TCase& C : Cases) {
        TKVRStatementTable W = TKVRSQLCommand::OpenTable(C.Query, "", "T", "pw", C.InMemory);
        EXPECT_FALSE(W.Database) << C.Name;
        ASSERT_TRUE(W.Table) << C.Name;
        EXPECT_EQ(W.Table->DatabaseName(), C.DatabaseName) << C.Name;
        EXPECT_EQ(W.Table->InMemory(), std::string(C.DatabaseName) == "MEMORY") << C.Name;
        EXPECT_EQ(W.Table->TableName(), "T") << C.Name;
        EXPECT_FALSE(W.Table->Active()) << C.Name;
        EXPECT_TRUE(WorkDatabases(*C.Query).empty()) << C.Name;
    }
}

TEST(KVRSQLWorkDatabase, ChangeOfAnotherFileRefusedWhileTheQuerysDatabaseIsInATransaction) {
    TTwoFiles F;
    TKVRDatabase& Own = F.Db.Database();
    TKVRStatementTable Foreign = TKVRSQLCommand::OpenTable(&F.Query, F.Other, "ITEMS", OtherPassword, false);
    TKVRStatementTable Local = TKVRSQLCommand::OpenTable(&F.Query, "", "T", "", false);
    const auto Check = [&F](const TKVRStatementTable& T) {
        return RaisedBy([&] { TKVRSQLCommand::CheckChangeAllowed(&F.Query, T); });
    };
    EXPECT_EQ(Check(Foreign).Kind, "none");
    EXPECT_EQ(Check(Local).Kind, "none");

    Own.StartTransaction();
    const TRaised R = Check(Foreign);
    EXPECT_EQ(R.Code, errForeignChangeInTransaction) << Describe(R);
    EXPECT_EQ(R.Text, "Cannot change table 'ITEMS' of database file '" + F.Other +
                          "' while database 'SQLDB' is in a transaction - Native error: 38803");
    EXPECT_EQ(Check(Local).Kind, "none") << "a table of the query's own database";
    // Reading the other file stays allowed meanwhile.
    Foreign.Table->Open();
    EXPECT_EQ(Ids(*Foreign.Table), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_TRUE(Own.InTransaction());
    Own.Rollback();

    EXPECT_EQ(Check(Foreign).Kind, "none");
    Own.StartTransaction();
    Own.Commit(false);
    EXPECT_EQ(Check(Foreign).Kind, "none");
}

}  // namespace
