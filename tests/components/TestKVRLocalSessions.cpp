// The local session and the registry of open databases: which object a session finds for the names it is
// given, what a refused connect leaves behind (nothing), passwords of open encrypted files, creating files,
// transactions and the one change set that single-user sessions of a file share, read-only sessions, and the
// maintenance calls only a disk database answers.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "engine/foundation/KVRNativeErrors.h"
#include "tests/components/LocalCursorTestSupport.h"

namespace {

using namespace localtest;
using disktest::ReadAll;

using TIds = std::vector<std::int64_t>;
using TRegistry = std::vector<const TKVRDatabaseData*>;

// ---- helpers ----------------------------------------------------------------------------------------------------

// A database file Name in Dir with the default settings; its path.
std::string NewDatabase(const TScratchDir& Dir, std::string_view Name) {
    // Dir.File gives the path inside the scratch folder, and CreateDatabaseFile writes the file
    // there. The file therefore exists before any session connects, so tests that only connect
    // never have to call CreateDatabase themselves.
    const std::string File = Dir.File(Name);
    CreateDatabaseFile(File);
    return File;
}

// The process's working folder while it lives; the one before is restored at its end.
class TWorkingDir {
public:
    // FBefore is filled in the member initializer before Change runs, so it holds the folder from
    // before the move. If Change throws, construction never finishes and the destructor never
    // runs, so nothing is restored.
    explicit TWorkingDir(const std::string& Dir) : FBefore(std::filesystem::current_path()) { Change(Dir); }
    ~TWorkingDir() {
        // The error_code overload keeps the destructor from throwing. If the earlier folder is
        // gone by then, the restore fails quietly and the process stays in the folder it was in.
        std::error_code E;
        std::filesystem::current_path(FBefore, E);
    }
    // Copies are refused so that only one object restores FBefore. Two copies would each restore
    // it when they are destroyed.
    TWorkingDir(const TWorkingDir&) = delete;
    TWorkingDir& operator=(const TWorkingDir&) = delete;
    // The throwing overload is used here, so a folder that cannot be entered stops the test at
    // once. A test may call this again later to move elsewhere, while FBefore still holds the
    // folder from before the first change.
    void Change(const std::string& Dir) { std::filesystem::current_path(Dir); }

private:
    std::filesystem::path FBefore;
};

// The registry's objects, in order.
TRegistry Registry() {
    // The list is read under its own recursive lock so that the snapshot is taken in one piece.
    // Only raw addresses are kept, so two snapshots compare by object identity and the objects are
    // never copied.
    TKVRDatabaseDataList& List = DatabaseDataList();
    std::lock_guard<std::recursive_mutex> G(List.GetLock());
    TRegistry Objects;
    // Items holds owning pointers, so get() yields the address only. The list order is kept, so
    // comparing two snapshots with == checks both which objects are present and their order.
    for (const auto& D : List.Items()) Objects.push_back(D.get());
    return Objects;
}

// Each call takes a fresh snapshot and searches it by address. Tests use it after a disconnect to
// see whether an object has left the registry.
bool InRegistry(const TKVRDatabaseData* Database) {
    const TRegistry Objects = Registry();
    return std::find(Objects.begin(), Objects.end(), Database) != Objects.end();
}

// A row of a table of sessions in different states.
struct TSessionCase {
    const char* Name;
    // Make builds a new session for each row, so no row inherits state from an earlier one. Name
    // is only used for SCOPED_TRACE.
    std::function<std::unique_ptr<TKVRLocalSession>()> Make;
};

std::int32_t ConnectCode(TKVRLocalSession& S) {
    // CodeOf runs the lambda and yields the code it raised. The tests treat 0 as a connect that
    // succeeded.
    return CodeOf([&] { S.SetConnected(true); });
}

TConnectOptions MultiUser(std::string_view SessionName) {
    // The remaining options keep their defaults. An empty SessionName is a name in its own right:
    // the cases below set it against "Alpha".
    TConnectOptions O;
    O.MultiUser = true;
    O.SessionName = std::string(SessionName);
    return O;
}

TConnectOptions WithPassword(std::string_view Password, TKVRCipherAlgorithm CipherID) {
    // The tests pass CipherID 0 when they want the file's own cipher; once connected, the
    // session's record then shows the cipher stored in the file.
    TConnectOptions O;
    O.Password = TKVRPassword(Password, CipherID);
    return O;
}

// A session whose connect was refused: joined to nothing, in no object's session list, the registry as it was.
void ExpectNothingJoined(TKVRLocalSession& S, const TRegistry& Before) {
    // The session is checked in three places: its own fields, a registry snapshot that must equal
    // Before (so no object was added or dropped), and the session list of every registered object,
    // searched by address.
    EXPECT_FALSE(S.GetConnected());
    EXPECT_EQ(S.DatabaseData(), nullptr);
    EXPECT_EQ(S.SessionID, KVRNotConnectedSessionID);
    // One snapshot serves both the comparison and the loop, so every object searched is one the
    // comparison already saw.
    const TRegistry Now = Registry();
    EXPECT_EQ(Now, Before);
    for (const TKVRDatabaseData* D : Now) {
        const auto& Sessions = D->GetSessions();
        EXPECT_EQ(std::find(Sessions.begin(), Sessions.end(), &S), Sessions.end()) << D->FileName;
    }
    std::vector<std::string> Names;
    // The last check shows that the session also behaves as not connected, beyond what its fields
    // report.
    EXPECT_EQ(CodeOf([&] { S.GetTableNames(Names); }), errSessionNotConnected);
}

// The names are sorted so that comparisons do not depend on the order GetTableNames returns. For
// example, {"Beta", "ALPHA"} becomes {"ALPHA", "Beta"}, since 'A' sorts before 'B'.
std::vector<std::string> TableNames(TKVRBaseSession& S) {
    std::vector<std::string> Names;
    S.GetTableNames(Names);
    std::sort(Names.begin(), Names.end());
    return Names;
}

// F_OK checks only that the name exists. access follows symbolic links, so a link whose target is
// missing counts as absent.
bool Exists(const std::string& Name) { return ::access(Name.c_str(), F_OK) == 0; }

// ---- engine start-up --------------------------------------------------------------------------------------------

TEST(KVRLocalSessionEngine, RegistryHoldsMemoryAndTempFromStartUp) {
    TKVRDatabaseDataList& List = DatabaseDataList();
    // The two built-in objects carry fixed names rather than paths. They sit at positions 0 and 1,
    // ahead of any disk object.
    EXPECT_EQ(List.Memory().FileName, "MEMORY");
    EXPECT_EQ(List.Temp().FileName, "TEMP");
    const TRegistry Before = Registry();
    ASSERT_GE(Before.size(), 2u);
    EXPECT_EQ(Before[0], &List.Memory());
    EXPECT_EQ(Before[1], &List.Temp());
    // A second start keeps the registry and its objects.
    StartLocalEngine();
    // A second start must neither rebuild the list nor replace its objects: the list address and
    // the whole snapshot stay the same.
    EXPECT_EQ(&DatabaseDataList(), &List);
    EXPECT_EQ(Registry(), Before);
}

// Each result is collected into a boolean and reported through the exit code, because expectations
// raised in the child would not reach the parent. S is reset before _exit because _exit runs no
// destructors. Fresh requires exactly two objects after the restart, and that the session refused
// earlier now joins the new Memory object.
TEST(KVRLocalSessionEngineDeathTest, NotStartedRaises38700AndRestartsFresh) {
    // In a child process: the parent's engine stays as it is.
    EXPECT_EXIT(
        {
            ShutdownLocalEngine();
            const std::int32_t List = CodeOf([] { DatabaseDataList(); });
            auto S = NewSession("MEMORY", "");
            const std::int32_t Join = ConnectCode(*S);
            StartLocalEngine();
            const bool Fresh = Registry().size() == 2 && ConnectCode(*S) == 0 &&
                               S->DatabaseData() == &DatabaseDataList().Memory();
            S.reset();
            ::_exit(List == errLocalEngineNotStarted && Join == errLocalEngineNotStarted && Fresh ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- which object a session finds -------------------------------------------------------------------------------

TEST(KVRLocalSessionRegistry, MemoryAndTempOnlyByTheirExactNames) {
    // Only the exact spellings MEMORY and TEMP pick a built-in object, whatever FileName holds.
    // Any other casing is an ordinary name, so the file is opened as a disk object.
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "named.kvr");
    TKVRDatabaseDataList& List = DatabaseDataList();
    struct TCase {
        const char* DatabaseName;
        std::string FileName;
        TKVRDatabaseData* Expected;  // nil: a disk object of FileName
    } Cases[] = {
        {"MEMORY", "", &List.Memory()}, {"MEMORY", File, &List.Memory()}, {"TEMP", "", &List.Temp()},
        {"TEMP", File, &List.Temp()},   {"memory", File, nullptr},        {"Memory", File, nullptr},
        {"temp", File, nullptr},        {"Temp", File, nullptr},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.DatabaseName) + " / " + C.FileName);
        const TRegistry Before = Registry();
        auto S = Connect(C.DatabaseName, C.FileName);
        if (C.Expected) {
            // A built-in object is found and not created, so the registry must not grow.
            EXPECT_EQ(S->DatabaseData(), C.Expected);
            EXPECT_EQ(Registry(), Before);
        } else {
            // The cast tells a disk object apart from the built-in ones. The ASSERT leaves the
            // whole test, not just this row, so any rows still to come are skipped on failure.
            const auto* Disk = dynamic_cast<const TKVRDiskDatabaseData*>(S->DatabaseData());
            ASSERT_NE(Disk, nullptr);
            EXPECT_EQ(Disk->FileName, File);
            // Exactly one object is added for the file.
            EXPECT_EQ(Registry().size(), Before.size() + 1);
        }
        S.reset();
        // MEMORY and TEMP stay without sessions; a disk object leaves with its last one.
        EXPECT_EQ(Registry(), Before);
    }
}

TEST(KVRLocalSessionRegistry, MemoryKeepsItsTablesWithoutSessions) {
    // The table name is unique because MEMORY outlives this test and is shared with the other
    // tests in the process. The DeleteTable at the end removes the table again for the same
    // reason.
    const std::string Table = "KVRLS_MEMORY_KEPT";
    {
        // The session lives inside a block, so it is gone before the next connect. The rows can
        // then survive only in the MEMORY object itself.
        auto S = Connect("MEMORY");
        MakeKeyedRows(*S, Table, {1, 2});
    }
    auto S = Connect("MEMORY");
    EXPECT_TRUE(S->TableExists(Table));
    EXPECT_EQ(KeyedRowIds(*S, Table), (TIds{1, 2}));
    TTestCursor C(*S, Table);
    C.DeleteTable();
}

TEST(KVRLocalSessionRegistry, SingleUserSessionsOfOneFileShareOneObject) {
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "shared.kvr");
    const TRegistry Before = Registry();
    // Both sessions are single-user, so both find one disk object for the one file.
    auto A = Connect("DB", File);
    auto B = Connect("OTHER", File);  // the database name does not matter for a disk file
    ASSERT_NE(A->DatabaseData(), nullptr);
    EXPECT_EQ(A->DatabaseData(), B->DatabaseData());
    EXPECT_EQ(Registry().size(), Before.size() + 1);
    // A single-user session holds no slot, so both report 0. Multi-user sessions, tested below,
    // get distinct ids.
    EXPECT_EQ(A->SessionID, 0);
    EXPECT_EQ(B->SessionID, 0);
    EXPECT_EQ(A->DatabaseData()->GetSessions().size(), 2u);
    // One open file: a table made through one session is the other's at once.
    MakeKeyedRows(*A, "ITEMS", {1, 2, 3});
    EXPECT_TRUE(B->TableExists("ITEMS"));
    EXPECT_EQ(KeyedRowIds(*B, "ITEMS"), (TIds{1, 2, 3}));

    // The address is taken while A is still joined, so that the object can still be looked up
    // after both sessions leave.
    const TKVRDatabaseData* Object = A->DatabaseData();
    A->SetConnected(false);
    // B still holds the object, so A leaving removes nothing and B keeps reading the same rows.
    EXPECT_TRUE(InRegistry(Object));
    EXPECT_EQ(KeyedRowIds(*B, "ITEMS"), (TIds{1, 2, 3}));
    B->SetConnected(false);
    // The object leaves the registry along with its last session.
    EXPECT_FALSE(InRegistry(Object));
    EXPECT_EQ(Registry(), Before);
}

TEST(KVRLocalSessionRegistry, SpellingsOfOneFileFindOneObject) {
    // Each spelling below reaches x.kvr by a different route: relative and absolute names, "." and
    // "..", a doubled slash, a detour through sub, relative and absolute file links, a link to the
    // folder itself, and a hard link.
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "x.kvr");
    std::filesystem::create_directory(Dir.File("sub"));
    // The target "x.kvr" is stored relative, so it resolves against the link's own folder, not the
    // working folder.
    std::filesystem::create_symlink("x.kvr", Dir.File("link.kvr"));
    std::filesystem::create_symlink(File, Dir.File("abslink.kvr"));
    // "self" points at Dir itself, so "self/x.kvr" reaches the file through a link to a folder.
    std::filesystem::create_symlink(Dir.Path(), Dir.File("self"));
    // A hard link is a second directory entry for the same file. No resolving of names turns
    // "hard.kvr" into "x.kvr", yet the test expects one object.
    std::filesystem::create_hard_link(File, Dir.File("hard.kvr"));
    TWorkingDir Here(Dir.Path());
    // Base is the scratch folder's own name, so "../Base/x.kvr" leaves the folder and enters it
    // again.
    const std::string Base = std::filesystem::path(Dir.Path()).filename();
    const std::string Spellings[] = {
        "x.kvr",           "./x.kvr",           "../" + Base + "/x.kvr", Dir.File("./x.kvr"), Dir.Path() + "//x.kvr",
        Dir.File("sub/../x.kvr"), "sub/../x.kvr", Dir.File("link.kvr"),  "link.kvr",         Dir.File("abslink.kvr"),
        Dir.File("self/x.kvr"),   "self/./x.kvr", Dir.File("hard.kvr"),
    };
    for (const std::string& Spelling : Spellings) {
        // Both orders are tried, so the object found must not depend on which spelling opened the
        // file first.
        for (const bool SpellingFirst : {true, false}) {
            SCOPED_TRACE(Spelling + (SpellingFirst ? " first" : " second"));
            const TRegistry Before = Registry();
            auto A = Connect("DB", SpellingFirst ? Spelling : File);
            auto B = Connect("DB", SpellingFirst ? File : Spelling);
            EXPECT_EQ(A->DatabaseData(), B->DatabaseData());
            EXPECT_EQ(Registry().size(), Before.size() + 1);
            A.reset();
            B.reset();
            EXPECT_EQ(Registry(), Before);
        }
    }
}

TEST(KVRLocalSessionRegistry, NamesDifferingInCaseAreTwoFiles) {
    TScratchDir Dir;
    // The two names differ only in the case of one letter, and both files are created.
    const std::string Upper = Dir.File("X.kvr"), Lower = Dir.File("x.kvr");
    CreateDatabaseFile(Upper);
    CreateDatabaseFile(Lower);
    const TRegistry Before = Registry();
    auto U = Connect("DB", Upper);
    auto L = Connect("DB", Lower);
    EXPECT_NE(U->DatabaseData(), L->DatabaseData());
    // Each name gets an object of its own, and each object sees only the table made through it.
    EXPECT_EQ(Registry().size(), Before.size() + 2);
    MakeKeyedRows(*U, "UPPER", {1});
    MakeKeyedRows(*L, "LOWER", {2});
    EXPECT_EQ(TableNames(*U), std::vector<std::string>{"UPPER"});
    EXPECT_EQ(TableNames(*L), std::vector<std::string>{"LOWER"});
}

TEST(KVRLocalSessionRegistry, MultiUserObjectsBySessionNameIgnoringCase) {
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "multi.kvr");
    // Rows pair two session names. OneObject says whether the two multi-user sessions must land in
    // one object.
    struct TCase {
        const char* First;
        const char* Second;
        bool OneObject;
    } Cases[] = {
        {"Alpha", "Beta", false},
        {"Alpha", "ALPHA", true},
        {"Alpha", "alpha", true},
        {"Alpha", "Alpha", true},
        {"Alpha", "", false},
    };
    // Session names are compared ignoring case: "Alpha" matches "ALPHA", "alpha" and itself, but
    // not "Beta" or the empty name.
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.First) + " / " + C.Second);
        const TRegistry Before = Registry();
        auto A = Connect("DB", File, MultiUser(C.First));
        auto B = Connect("DB", File, MultiUser(C.Second));
        EXPECT_EQ(A->DatabaseData() == B->DatabaseData(), C.OneObject);
        // Both objects, when there are two, open the same file, so the registry grows by one or by
        // two.
        EXPECT_EQ(Registry().size(), Before.size() + (C.OneObject ? 1 : 2));
        // Multi-user sessions hold a slot each, whichever object they use.
        EXPECT_NE(A->SessionID, B->SessionID);
        A.reset();
        B.reset();
        EXPECT_EQ(Registry(), Before);
    }
}

// An object keeps the file it opened by a relative name when the working folder changes later.
TEST(KVRLocalSessionRegistry, ObjectKeepsItsFileWhenTheWorkingFolderChanges) {
    TScratchDir One, Two;
    CreateDatabaseFile(One.File("x.kvr"));
    CreateDatabaseFile(Two.File("x.kvr"));
    {
        // Two's file gets the table TWO and is closed at the end of the block, so no object holds
        // it open afterwards.
        auto S = Connect("DB", Two.File("x.kvr"));
        MakeKeyedRows(*S, "TWO", {2});
    }
    TWorkingDir Here(One.Path());
    // With One as the working folder, "x.kvr" names One's file.
    auto A = Connect("DB", "x.kvr");
    MakeKeyedRows(*A, "ONE", {1});
    Here.Change(Two.Path());
    // Another file: an object of its own, with its own tables.
    auto B = NewSession("DB", Two.File("x.kvr"));
    ASSERT_EQ(ConnectCode(*B), 0);
    EXPECT_NE(B->DatabaseData(), A->DatabaseData());
    EXPECT_EQ(TableNames(*B), std::vector<std::string>{"TWO"});
    // The file A has open, by its absolute name.
    auto Creator = NewSession("DB", One.File("x.kvr"));
    // Creating One's file by its absolute name is refused, because A's object counts that file as
    // open.
    EXPECT_EQ(CodeOf([&] { Creator->CreateDatabase(); }), errSessionDatabaseOpen);
    auto C = NewSession("DB", One.File("x.kvr"));
    ASSERT_EQ(ConnectCode(*C), 0);
    // Connecting by the absolute name joins A's object.
    EXPECT_EQ(C->DatabaseData(), A->DatabaseData());
}

// A file made anew under the name of an open file that was deleted is a new object with its own tables.
TEST(KVRLocalSessionRegistry, FileMadeAnewUnderAnOpenNameIsANewObject) {
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "x.kvr");
    // A's object stays registered with its table OLD while the file under its name is removed.
    auto A = Connect("DB", File);
    MakeKeyedRows(*A, "OLD", {1});
    ASSERT_EQ(::unlink(File.c_str()), 0);
    // Made beside the registry, which holds the name as open.
    disktest::CreateDatabase(File);
    auto B = NewSession("DB", File);
    ASSERT_EQ(ConnectCode(*B), 0);
    // The name matches the name A's object opened, yet B gets its own object. The new file has no
    // tables, so nothing of OLD is seen.
    EXPECT_NE(B->DatabaseData(), A->DatabaseData());
    EXPECT_TRUE(TableNames(*B).empty());
}

// ---- passwords --------------------------------------------------------------------------------------------------

TEST(KVRLocalSessionPassword, OpenEncryptedFileAdmitsOnlyItsPassword) {
    // Three files differ in cipher, page size and pages per extent, so each value read back after
    // connecting is shown to come from the file.
    struct TFile {
        TKVRCipherAlgorithm CipherID;
        std::int32_t PageSize, PagesPerExtent;
    } Files[] = {{1, 8192, 16}, {4, 1024, 4}, {6, 2048, 2}};
    for (const TFile& F : Files) {
        SCOPED_TRACE("cipher " + std::to_string(F.CipherID));
        TScratchDir Dir;
        const std::string File = Dir.File("secret.kvr");
        CreateDatabaseFile(File, TKVRPassword("Secret", F.CipherID), F.PageSize, F.PagesPerExtent);
        // The cipher id asked for is the file's own once it is open.
        auto First = Connect("DB", File, WithPassword("Secret", 0));
        EXPECT_EQ(First->PasswordRecord().CipherID, F.CipherID);
        EXPECT_EQ(First->PageSize, F.PageSize);
        EXPECT_EQ(First->PagesPerExtent, F.PagesPerExtent);
        MakeKeyedRows(*First, "ITEMS", {1, 2, 3});
        // Before is taken after First has connected, so it includes First's object. A refused
        // session must neither add nor drop anything.
        const TRegistry Before = Registry();
        // The wrong passwords are the empty one, case variants, one with a trailing space, and a
        // different word. Each is paired with the right cipher id, so only the password differs.
        for (const char* Wrong : {"", "secret", "SECRET", "Secret ", "Other"}) {
            SCOPED_TRACE(std::string("password '") + Wrong + "'");
            auto S = NewSession("DB", File, WithPassword(Wrong, F.CipherID));
            EXPECT_EQ(ConnectCode(*S), errPasswordInvalid);
            ExpectNothingJoined(*S, Before);
            // After each refusal, First must still be connected, alone in its object and able to
            // read its rows.
            EXPECT_TRUE(First->GetConnected());
            EXPECT_EQ(First->DatabaseData()->GetSessions().size(), 1u);
            EXPECT_EQ(KeyedRowIds(*First, "ITEMS"), (TIds{1, 2, 3}));
        }
        // With the right password and cipher 0, the second session joins First's object and takes
        // the password record, cipher and page geometry from it.
        auto Second = Connect("DB", File, WithPassword("Secret", 0));
        EXPECT_EQ(Second->DatabaseData(), First->DatabaseData());
        EXPECT_EQ(Second->PasswordRecord().Password, "Secret");
        EXPECT_EQ(Second->PasswordRecord().CipherID, F.CipherID);
        EXPECT_EQ(Second->PageSize, F.PageSize);
        EXPECT_EQ(Second->PagesPerExtent, F.PagesPerExtent);
        EXPECT_EQ(KeyedRowIds(*Second, "ITEMS"), (TIds{1, 2, 3}));
    }
}

TEST(KVRLocalSessionPassword, WrongPasswordOnClosedFileLeavesNothingAndRetryOpensAfresh) {
    TScratchDir Dir;
    const std::string File = Dir.File("closed.kvr");
    // The file is closed again before the test starts, so the wrong password meets a file that no
    // object holds open.
    CreateDatabaseFile(File, TKVRPassword("pw", 5), 2048, 4);
    {
        auto S = Connect("DB", File, WithPassword("pw", 5));
        MakeKeyedRows(*S, "ITEMS", {7, 8});
    }
    const TRegistry Before = Registry();
    auto S = NewSession("DB", File, WithPassword("PW", 5));
    // With the file closed, the refusal raises errIncorrectPassword. The open-file case above
    // raises errPasswordInvalid instead.
    EXPECT_EQ(ConnectCode(*S), errIncorrectPassword);
    ExpectNothingJoined(*S, Before);
    // The same session object is reused, with cipher 0, to show that the failed attempt left it in
    // a state that can connect again.
    S->PasswordRecord() = TKVRPassword("pw", 0);
    ASSERT_EQ(ConnectCode(*S), 0);
    // The cipher and page size come back from the file, not from the record that was set.
    EXPECT_EQ(S->PasswordRecord().CipherID, 5);
    EXPECT_EQ(S->PageSize, 2048);
    EXPECT_EQ(KeyedRowIds(*S, "ITEMS"), (TIds{7, 8}));
    S->SetConnected(false);
    EXPECT_EQ(Registry(), Before);
}

TEST(KVRLocalSessionPassword, RefusedMultiUserSessionGivesItsSlotBack) {
    TScratchDir Dir;
    const std::string File = Dir.File("slots.kvr");
    const TKVRPassword Password("pw", 1);
    // The test's own comment below calls this a file with two slots. A takes the first one.
    disktest::CreateDatabase(File, 2, 4096, Password);
    TConnectOptions Right = MultiUser("N"), Wrong = MultiUser("N");
    Right.Password = Password;
    Wrong.Password = TKVRPassword("nope", 1);
    auto A = Connect("DB", File, Right);
    // Before is taken after A has connected, so the refused sessions are compared against a
    // registry that already holds A's object.
    const TRegistry Before = Registry();
    auto B = NewSession("DB", File, Wrong);
    EXPECT_EQ(ConnectCode(*B), errPasswordInvalid);
    ExpectNothingJoined(*B, Before);
    // Two slots: the second is free again for a session with the password.
    auto C = NewSession("DB", File, Right);
    ASSERT_EQ(ConnectCode(*C), 0);
    EXPECT_NE(C->SessionID, A->SessionID);
    auto D = NewSession("DB", File, Right);
    // A and C hold both slots, so D is refused for lack of a slot, and the refusal leaves nothing
    // behind.
    EXPECT_EQ(ConnectCode(*D), errNoSessionSlot);
    ExpectNothingJoined(*D, Before);
    C->SetConnected(false);
    // Once C gives its slot back, the same D session connects.
    EXPECT_EQ(ConnectCode(*D), 0);
}

// ---- creating a file --------------------------------------------------------------------------------------------

TEST(KVRLocalSessionCreate, MemoryAndTempRefused) {
    // Each built-in name is tried with and without a file name, and each attempt to create is
    // refused.
    TScratchDir Dir;
    struct TCase {
        const char* DatabaseName;
        std::string FileName;
    } Cases[] = {{"MEMORY", ""}, {"MEMORY", Dir.File("m.kvr")}, {"TEMP", ""}, {"TEMP", Dir.File("t.kvr")}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.DatabaseName) + " / " + C.FileName);
        const TRegistry Before = Registry();
        auto S = NewSession(C.DatabaseName, C.FileName);
        EXPECT_EQ(CodeOf([&] { S->CreateDatabase(); }), errSessionDatabaseOpen);
        EXPECT_EQ(Registry(), Before);
        if (!C.FileName.empty()) {
            // A refused create must not write the file it was given.
            EXPECT_FALSE(Exists(C.FileName));
        }
    }
}

TEST(KVRLocalSessionCreate, FileOpenInThisProcessRefusedUnderAnyNameAndSpelling) {
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "open.kvr");
    std::filesystem::create_symlink("open.kvr", Dir.File("link.kvr"));
    TWorkingDir Here(Dir.Path());
    // Each row sets the opening session's mode against the creating session's names and mode. The
    // rows cover an absolute path, a relative path, a "./" path, a link, the lowercase name
    // "memory" (which is not the built-in object), and multi-user names that differ or differ only
    // in case.
    struct TCase {
        TConnectOptions Opener;  // the session that has the file open
        std::string DatabaseName, FileName;
        TConnectOptions Creator;
    } Cases[] = {
        {{}, "DB", File, {}},
        {{}, "DB", "open.kvr", {}},
        {{}, "DB", "./open.kvr", {}},
        {{}, "memory", Dir.File("link.kvr"), {}},
        {{}, "DB", File, MultiUser("Other")},
        {MultiUser("Alpha"), "DB", File, {}},
        {MultiUser("Alpha"), "DB", "link.kvr", MultiUser("Beta")},
        {MultiUser("Alpha"), "DB", File, MultiUser("ALPHA")},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.FileName + " opened by '" + C.Opener.SessionName + "' created by '" + C.Creator.SessionName +
                     "'");
        // The opener is made anew in each row and destroyed at the end of it, so every row starts
        // with the file closed.
        auto Opener = Connect("DB", File, C.Opener);
        MakeKeyedRows(*Opener, "ITEMS", {1, 2});
        // The size is recorded to show that a refused create wrote nothing to the file.
        const auto Size = std::filesystem::file_size(File);
        const TRegistry Before = Registry();
        auto S = NewSession(C.DatabaseName, C.FileName, C.Creator);
        EXPECT_EQ(CodeOf([&] { S->CreateDatabase(); }), errSessionDatabaseOpen);
        EXPECT_EQ(Registry(), Before);
        EXPECT_EQ(std::filesystem::file_size(File), Size);
        EXPECT_EQ(KeyedRowIds(*Opener, "ITEMS"), (TIds{1, 2}));
        // The table must be dropped because the file keeps ITEMS after the opener closes, and the
        // next row creates ITEMS again. Drop is declared last, so it is destroyed before the
        // opener.
        TTestCursor Drop(*Opener, "ITEMS");
        Drop.DeleteTable();
    }
}

TEST(KVRLocalSessionCreate, NewFileWithTheSessionSettingsLeavesNoObject) {
    TScratchDir Dir;
    // Rows pair a database name with page settings. "memory" and "Temp" are not the exact built-in
    // names, so they create disk files.
    struct TCase {
        const char* DatabaseName;
        const char* FileName;
        std::int32_t PageSize, PagesPerExtent;
    } Cases[] = {{"DB", "new.kvr", 4096, 8}, {"memory", "memory.kvr", 2048, 4}, {"Temp", "temp.kvr", 8192, 2}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.DatabaseName);
        const std::string File = Dir.File(C.FileName);
        const TRegistry Before = Registry();
        auto S = NewSession(C.DatabaseName, File);
        S->PageSize = C.PageSize;
        S->PagesPerExtent = C.PagesPerExtent;
        // The session creates the file with its own page size and pages per extent, but it does
        // not connect and leaves no object behind.
        ASSERT_EQ(CodeOf([&] { S->CreateDatabase(); }), 0);
        EXPECT_EQ(Registry(), Before);
        EXPECT_FALSE(S->GetConnected());
        EXPECT_TRUE(Exists(File));
        // A fresh session takes the file's settings, not its own defaults.
        auto Reader = NewSession(C.DatabaseName, File);
        ASSERT_EQ(ConnectCode(*Reader), 0);
        // The reader is a disk session even under the names "memory" and "Temp".
        EXPECT_TRUE(dynamic_cast<const TKVRDiskDatabaseData*>(Reader->DatabaseData()));
        EXPECT_EQ(Reader->PageSize, C.PageSize);
        EXPECT_EQ(Reader->PagesPerExtent, C.PagesPerExtent);
        EXPECT_TRUE(TableNames(*Reader).empty());
    }
}

TEST(KVRLocalSessionCreate, FailedCreationLeavesNothing) {
    TScratchDir Dir;
    // "plain" is an ordinary file, so "plain/x.kvr" has a parent that is not a folder.
    disktest::WriteAll(Dir.File("plain"), "not a folder");
    struct TCase {
        std::string FileName;
        const char* MakeFolder;  // made afterwards, so that the same name can be created
    } Cases[] = {
        {"", nullptr},
        {Dir.File("missing/x.kvr"), "missing"},
        {Dir.File("plain/x.kvr"), nullptr},
    };
    // The three failures are an empty name, a missing folder, and a parent that is a file. Each
    // must fail without growing the registry or leaving a file.
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.FileName);
        const TRegistry Before = Registry();
        auto S = NewSession("DB", C.FileName);
        EXPECT_NE(CodeOf([&] { S->CreateDatabase(); }), 0);
        EXPECT_EQ(Registry(), Before);
        if (!C.FileName.empty()) {
            EXPECT_FALSE(Exists(C.FileName));
        }
        // Only the missing-folder row goes on to retry.
        if (!C.MakeFolder) continue;
        // No object stayed behind to claim the file open.
        std::filesystem::create_directory(Dir.File(C.MakeFolder));
        // The same session now creates the file under the same name. If an object had been left
        // claiming that name, this create would be refused as open.
        EXPECT_EQ(CodeOf([&] { S->CreateDatabase(); }), 0);
        EXPECT_EQ(Registry(), Before);
        EXPECT_EQ(ConnectCode(*S), 0);
    }
}

// ---- connecting in the file's mode ------------------------------------------------------------------------------

TEST(KVRLocalSessionModes, SessionOfTheOtherModeRefusedAndLeavesNothing) {
    struct TCase {
        const char* Name;
        TConnectOptions First, Second;
    } Cases[] = {
        {"single-user, then multi-user", {}, MultiUser("")},
        {"multi-user, then single-user", MultiUser(""), {}},
    };
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        TScratchDir Dir;
        const std::string File = NewDatabase(Dir, "modes.kvr");
        // Empty is taken before First connects. After First goes, the registry must be back to
        // exactly this snapshot.
        const TRegistry Empty = Registry();
        auto First = Connect("DB", File, C.First);
        MakeKeyedRows(*First, "ITEMS", {4, 5});
        // FirstID is kept to show that the refusal did not touch First's slot.
        const std::int32_t FirstID = First->SessionID;
        const TRegistry Before = Registry();
        auto Second = NewSession("DB", File, C.Second);
        // While the file is open, the first session's mode decides the mode: a session of the
        // other mode is refused and nothing joins.
        EXPECT_EQ(ConnectCode(*Second), errDiskMixedModes);
        ExpectNothingJoined(*Second, Before);
        EXPECT_EQ(First->DatabaseData()->GetSessions().size(), 1u);
        EXPECT_EQ(First->SessionID, FirstID);
        EXPECT_EQ(KeyedRowIds(*First, "ITEMS"), (TIds{4, 5}));
        // Once the file is closed, the other mode opens it afresh.
        First.reset();
        EXPECT_EQ(Registry(), Empty);
        // The same refused session now opens the file in its own mode and sees the rows First
        // wrote.
        ASSERT_EQ(ConnectCode(*Second), 0);
        EXPECT_EQ(Second->MultiUser, C.Second.MultiUser);
        EXPECT_EQ(KeyedRowIds(*Second, "ITEMS"), (TIds{4, 5}));
    }
}

TEST(KVRLocalSessionModes, MissingFileOrNameLeavesNothing) {
    TScratchDir Dir;
    // Both a missing file and an empty name fail with some nonzero code. The exact code is not
    // checked.
    for (const std::string& FileName : {Dir.File("none.kvr"), std::string()}) {
        SCOPED_TRACE(FileName);
        const TRegistry Before = Registry();
        auto S = NewSession("DB", FileName);
        EXPECT_NE(ConnectCode(*S), 0);
        ExpectNothingJoined(*S, Before);
        if (!FileName.empty()) {
            // A failed connect must not create the file it named.
            EXPECT_FALSE(Exists(FileName));
        }
    }
}

// ---- transactions -----------------------------------------------------------------------------------------------

TEST(KVRLocalSessionTransaction, CommitAndRollbackOutsideATransactionRaise20229) {
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "tx.kvr");
    // The rows cover every kind of session, including one that never connected.
    const TSessionCase Cases[] = {
        {"single-user", [&] { return Connect("DB", File); }},
        {"multi-user", [&] { return Connect("DB", File, MultiUser("S")); }},
        {"MEMORY", [] { return Connect("MEMORY"); }},
        {"TEMP", [] { return Connect("TEMP"); }},
        {"not connected", [&] { return NewSession("DB", File); }},
    };
    for (const TSessionCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        auto S = C.Make();
        const bool Connected = S->GetConnected();
        // Even the unconnected row gets errNotInTransaction here, and each call leaves the
        // connected state as it was.
        EXPECT_EQ(CodeOf([&] { S->Commit(false); }), errNotInTransaction);
        EXPECT_EQ(CodeOf([&] { S->Commit(true); }), errNotInTransaction);
        EXPECT_EQ(CodeOf([&] { S->Rollback(); }), errNotInTransaction);
        EXPECT_FALSE(S->InTransaction);
        EXPECT_EQ(S->GetConnected(), Connected);
    }
}

TEST(KVRLocalSessionTransaction, CommitKeepsAndRollbackDiscardsAcrossReconnect) {
    struct TCase {
        bool MultiUser;
        bool Commit;
        TIds Expected;
    } Cases[] = {
        {false, true, {1, 2, 3, 4}},
        {false, false, {1, 2}},
        {true, true, {1, 2, 3, 4}},
        {true, false, {1, 2}},
    };
    // The rows are the two modes, each with a commit and with a rollback. Expected is {1,2,3,4}
    // after a commit and {1,2} after a rollback.
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.MultiUser ? "multi-user " : "single-user ") + (C.Commit ? "commit" : "rollback"));
        TScratchDir Dir;
        const std::string File = NewDatabase(Dir, "tx.kvr");
        const TConnectOptions Options = C.MultiUser ? MultiUser("S") : TConnectOptions();
        const TRegistry Before = Registry();
        {
            auto S = Connect("DB", File, Options);
            MakeKeyedRows(*S, "ITEMS", {1, 2});
            S->StartTransaction();
            EXPECT_TRUE(S->InTransaction);
            AddKeyedRows(*S, "ITEMS", {3, 4});
            EXPECT_EQ(KeyedRowIds(*S, "ITEMS"), (TIds{1, 2, 3, 4}));
            if (C.Commit)
                S->Commit(true);
            else
                S->Rollback();
            EXPECT_FALSE(S->InTransaction);
            EXPECT_EQ(KeyedRowIds(*S, "ITEMS"), C.Expected);
        }
        EXPECT_EQ(Registry(), Before);
        auto S = Connect("DB", File, Options);
        EXPECT_EQ(KeyedRowIds(*S, "ITEMS"), C.Expected);
    }
}

TEST(KVRLocalSessionTransaction, SingleUserSessionsSharingAChangeSetRefuseTransactions) {
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "shared.kvr");
    // A and B share one single-user object, and with it one change set.
    auto A = Connect("DB", File);
    MakeKeyedRows(*A, "ITEMS", {1});
    auto B = Connect("DB", File);
    // Either one's transaction would be published by the other's per-record commits.
    EXPECT_EQ(CodeOf([&] { A->StartTransaction(); }), errSessionSharedTransaction);
    EXPECT_EQ(CodeOf([&] { B->StartTransaction(); }), errSessionSharedTransaction);
    EXPECT_FALSE(A->InTransaction);
    EXPECT_FALSE(B->InTransaction);
    // With B gone, A is alone in its object and may begin a transaction.
    B.reset();
    ASSERT_EQ(CodeOf([&] { A->StartTransaction(); }), 0);
    AddKeyedRows(*A, "ITEMS", {2});
    // While A is in its transaction no session joins its change set.
    const TRegistry Before = Registry();
    auto C = NewSession("DB", File);
    // C would join A's change set while A is in a transaction, so it is refused and nothing joins.
    EXPECT_EQ(ConnectCode(*C), errSessionJoinInTransaction);
    ExpectNothingJoined(*C, Before);
    EXPECT_EQ(A->DatabaseData()->GetSessions().size(), 1u);
    EXPECT_TRUE(A->InTransaction);
    EXPECT_EQ(KeyedRowIds(*A, "ITEMS"), (TIds{1, 2}));
    A->Commit(false);
    // After the commit, the same C session joins A's object and sees both rows.
    ASSERT_EQ(ConnectCode(*C), 0);
    EXPECT_EQ(C->DatabaseData(), A->DatabaseData());
    EXPECT_EQ(KeyedRowIds(*C, "ITEMS"), (TIds{1, 2}));
}

// A transaction never shares a change set with another session: StartTransaction of a session not connected
// is refused (38701), or its connect to a file another session has open is (38702).
TEST(KVRLocalSessionTransaction, TransactionBegunBeforeConnectingNeverSharesAChangeSet) {
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "shared.kvr");
    auto A = Connect("DB", File);
    auto S = NewSession("DB", File);
    const std::int32_t Start = CodeOf([&] { S->StartTransaction(); });
    const std::int32_t Join = ConnectCode(*S);
    // Either refusal is accepted, whichever comes first. In every outcome S must not end up both
    // connected and in a transaction.
    EXPECT_TRUE(Start == errSessionNotConnected || Join == errSessionJoinInTransaction) << Start << " " << Join;
    EXPECT_FALSE(S->GetConnected() && S->InTransaction);
    // A's object counts S only when S did connect.
    EXPECT_EQ(A->DatabaseData()->GetSessions().size(), S->GetConnected() ? 2u : 1u);
}

TEST(KVRLocalSessionTransaction, DisconnectInsideATransactionRollsBackFirst) {
    struct TCase {
        bool MultiUser;
        bool Destroy;  // the session is destroyed instead of disconnected
    } Cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (const TCase& C : Cases) {
        SCOPED_TRACE(std::string(C.MultiUser ? "multi-user" : "single-user") + (C.Destroy ? " destroyed" : ""));
        TScratchDir Dir;
        const std::string File = NewDatabase(Dir, "tx.kvr");
        const TConnectOptions Options = C.MultiUser ? MultiUser("S") : TConnectOptions();
        auto S = Connect("DB", File, Options);
        MakeKeyedRows(*S, "ITEMS", {1, 2});
        S->StartTransaction();
        AddKeyedRows(*S, "ITEMS", {3, 4, 5});
        if (C.Destroy) {
            S.reset();
        } else {
            // Disconnecting returns 0 and leaves the session outside any transaction.
            EXPECT_EQ(CodeOf([&] { S->SetConnected(false); }), 0);
            EXPECT_FALSE(S->InTransaction);
            EXPECT_FALSE(S->GetConnected());
        }
        auto Next = Connect("DB", File, Options);
        // A new connect sees only {1,2}, so the rows {3,4,5} added inside the transaction were
        // discarded on the way out.
        EXPECT_EQ(KeyedRowIds(*Next, "ITEMS"), (TIds{1, 2}));
    }
}

// ---- table names ------------------------------------------------------------------------------------------------

TEST(KVRLocalSessionTables, NotConnectedRaises38701) {
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "names.kvr");
    // Four ways for a session to be unconnected: never connected, the MEMORY name never connected,
    // disconnected, and a connect that was refused.
    const TSessionCase Cases[] = {
        {"never connected", [&] { return NewSession("DB", File); }},
        {"MEMORY never connected", [] { return NewSession("MEMORY", ""); }},
        {"disconnected",
         [&] {
             auto S = Connect("DB", File);
             S->SetConnected(false);
             return S;
         }},
        {"connect refused",
         [&] {
             auto S = NewSession("DB", Dir.File("none.kvr"));
             // The refusal is checked while the row is built, before the calls under test run.
             EXPECT_NE(ConnectCode(*S), 0);
             return S;
         }},
    };
    for (const TSessionCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        auto S = C.Make();
        std::vector<std::string> Names;
        EXPECT_EQ(CodeOf([&] { S->GetTableNames(Names); }), errSessionNotConnected);
        EXPECT_EQ(CodeOf([&] { S->TableExists("ITEMS"); }), errSessionNotConnected);
        EXPECT_EQ(CodeOf([&] { S->FlushBuffers(); }), errSessionNotConnected);
        // A refused call leaves Names empty.
        EXPECT_TRUE(Names.empty());
    }
}

TEST(KVRLocalSessionTables, NamesOfTheConnectedObject) {
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "names.kvr");
    auto Disk = Connect("DB", File);
    MakeKeyedRows(*Disk, "ALPHA", {1});
    MakeKeyedRows(*Disk, "Beta", {2});
    auto Memory = Connect("MEMORY");
    const std::string MemoryTable = "KVRLS_NAMES_MEMORY";
    MakeKeyedRows(*Memory, MemoryTable, {3});

    // The names keep the casing they were created with, so "Beta" stays as written.
    EXPECT_EQ(TableNames(*Disk), (std::vector<std::string>{"ALPHA", "Beta"}));
    // TableExists ignores case but does not match a prefix such as "ALPH". It also does not see
    // the MEMORY table through the disk session.
    for (const char* Name : {"ALPHA", "alpha", "Alpha", "beta", "BETA"}) EXPECT_TRUE(Disk->TableExists(Name)) << Name;
    for (const char* Name : {"Gamma", "ALPH", "KVRLS_NAMES_MEMORY"}) EXPECT_FALSE(Disk->TableExists(Name)) << Name;
    // MEMORY is shared with other tests, so only the presence of its own table and the absence of
    // ALPHA are checked, not the whole list.
    const std::vector<std::string> MemoryNames = TableNames(*Memory);
    EXPECT_NE(std::find(MemoryNames.begin(), MemoryNames.end(), MemoryTable), MemoryNames.end());
    EXPECT_EQ(std::find(MemoryNames.begin(), MemoryNames.end(), "ALPHA"), MemoryNames.end());
    EXPECT_TRUE(Memory->TableExists("kvrls_names_memory"));
    TTestCursor Drop(*Memory, MemoryTable);
    Drop.DeleteTable();
    EXPECT_FALSE(Memory->TableExists(MemoryTable));
}

// ---- read-only sessions -----------------------------------------------------------------------------------------

TEST(KVRLocalSessionReadOnly, ChangesRefusedBeforeStorageReadingWorks) {
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "ro.kvr");
    {
        auto W = Connect("DB", File);
        MakeKeyedRows(*W, "ITEMS", {1, 2, 3, 4, 5});
    }
    // The file's bytes are captured before the read-only session opens. They must match exactly
    // after it closes.
    const std::string Bytes = ReadAll(File);
    TConnectOptions Options;
    Options.ReadOnly = true;
    auto S = Connect("DB", File, Options);
    ASSERT_TRUE(S->ReadOnly);
    using TOp = std::function<void(TTestCursor&)>;
    TTableDefs Items;
    KeyedRowDefs(Items);
    TKVRIndexDefs Stored;
    // The definition is built in Stored only so that the "add stored index" row has something to
    // add.
    const TKVRIndexDef& ByName = AddIndex(Stored, "BYNAME", {"NAME"});
    struct TCase {
        const char* Name;
        bool Open;
        TOp Op;
    } Cases[] = {
        {"create table", false, [&](TTestCursor& C) {
             C.TableName = "NEWT";
             C.CreateTable(Items.Fields, Items.Indexes, Items.Constraints);
         }},
        {"create table over one", false,
         [&](TTestCursor& C) { C.CreateTable(Items.Fields, Items.Indexes, Items.Constraints); }},
        {"delete table", false, [](TTestCursor& C) { C.DeleteTable(); }},
        {"empty table", false, [](TTestCursor& C) { C.EmptyTable(); }},
        {"rename table", false, [](TTestCursor& C) { C.RenameTable("OTHER"); }},
        {"insert", true, [](TTestCursor& C) { C.InsertRow([](TTestCursor& X) { X.SetInt("ID", 9); }); }},
        {"edit",
         true,
         [](TTestCursor& C) {
             C.First();
             // An ASSERT failing here returns from the lambda only. CodeOf would then see no code,
             // and the EXPECT below fails.
             ASSERT_TRUE(C.Next());
             C.EditRow([](TTestCursor& X) { X.SetText("NAME", "changed"); });
         }},
        {"delete",
         true,
         [](TTestCursor& C) {
             C.First();
             ASSERT_TRUE(C.Next());
             C.DeleteRow();
         }},
        {"add stored index", true, [&](TTestCursor& C) { C.AddIndex(ByName); }},
        {"delete stored index", true, [](TTestCursor& C) { C.DeleteIndex("PK"); }},
        {"delete all indexes", true, [](TTestCursor& C) { C.DeleteAllIndexes(); }},
        {"rename field", true, [](TTestCursor& C) { C.RenameField("NAME", "TITLE"); }},
    };
    // After every refused op, the table list and all five rows must be unchanged.
    for (const TCase& C : Cases) {
        SCOPED_TRACE(C.Name);
        {
            TTestCursor Cursor(*S, "ITEMS");
            if (C.Open) Cursor.Open();
            EXPECT_EQ(CodeOf([&] { C.Op(Cursor); }), errDatabaseReadOnly);
        }
        EXPECT_EQ(TableNames(*S), std::vector<std::string>{"ITEMS"});
        EXPECT_EQ(KeyedRowIds(*S, "ITEMS"), (TIds{1, 2, 3, 4, 5}));
    }
    // Reading through a temporary index works.
    {
        TTestCursor C(*S, "ITEMS");
        C.Open();
        bool Created = false;
        std::string IndexName;
        // A temporary index on NAME can be made despite read-only mode. The expected walk from N5
        // down to N1 shows it reads in descending order.
        C.FindOrCreateIndexForFields({"NAME"}, {"DESC"}, {""}, Created, IndexName);
        EXPECT_TRUE(Created);
        C.SetIndexName(IndexName);
        EXPECT_EQ(C.Walk<std::string>([](TTestCursor& X) { return X.Text("NAME"); }),
                  (std::vector<std::string>{"N5", "N4", "N3", "N2", "N1"}));
    }
    // The session is destroyed first, so that even closing is shown to write nothing to the file.
    S.reset();
    EXPECT_EQ(ReadAll(File), Bytes);
}

TEST(KVRLocalSessionReadOnly, SessionJoiningAReadOnlyObjectIsReadOnly) {
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "ro.kvr");
    TConnectOptions Options;
    Options.ReadOnly = true;
    auto First = Connect("DB", File, Options);
    // The second session asked for nothing read-only, but it joins the read-only object and
    // becomes read-only itself.
    auto Second = Connect("DB", File);
    EXPECT_EQ(Second->DatabaseData(), First->DatabaseData());
    EXPECT_TRUE(Second->ReadOnly);
    // Creating even an empty table is refused, and no table appears.
    EXPECT_EQ(CodeOf([&] { MakeKeyedRows(*Second, "ITEMS", {}); }), errDatabaseReadOnly);
    EXPECT_TRUE(TableNames(*Second).empty());
}

// ---- maintenance ------------------------------------------------------------------------------------------------

TEST(KVRLocalSessionMaintenance, SkipRecordPageCheckIsTheDiskObjectsFlag) {
    TScratchDir Dir;
    const std::string File = NewDatabase(Dir, "skip.kvr");
    {
        // Both sessions share one object, so a flag set through either one is seen through the
        // other.
        auto A = Connect("DB", File);
        auto B = Connect("DB", File);
        EXPECT_FALSE(A->GetSkipRecordPageCheck());
        A->SetSkipRecordPageCheck(true);
        EXPECT_TRUE(A->GetSkipRecordPageCheck());
        EXPECT_TRUE(B->GetSkipRecordPageCheck());
        B->SetSkipRecordPageCheck(false);
        EXPECT_FALSE(A->GetSkipRecordPageCheck());
        // The flag is left set when both sessions leave, to show that it does not outlive the
        // object.
        A->SetSkipRecordPageCheck(true);
    }
    // The flag lived with the object, not the file.
    EXPECT_FALSE(Connect("DB", File)->GetSkipRecordPageCheck());
    // The MEMORY session, the TEMP session and an unconnected session all accept the call with
    // code 0, but the flag still reads false.
    std::unique_ptr<TKVRLocalSession> Others[] = {Connect("MEMORY"), Connect("TEMP"), NewSession("DB", File)};
    for (const auto& S : Others) {
        SCOPED_TRACE(S->DatabaseName + (S->GetConnected() ? "" : " not connected"));
        EXPECT_EQ(CodeOf([&] { S->SetSkipRecordPageCheck(true); }), 0);
        EXPECT_FALSE(S->GetSkipRecordPageCheck());
    }
}

TEST(KVRLocalSessionMaintenance, TruncateFreeTailCutsOnlyADiskFile) {
    TScratchDir Dir;
    const std::string File = Dir.File("tail.kvr");
    // The file is made with 4096-byte pages and 32 pages per extent. The test expects the new file
    // to hold free space at its end that can be cut.
    CreateDatabaseFile(File, TKVRPassword(), 4096, 32);
    {
        auto S = Connect("DB", File);
        const auto Before = std::filesystem::file_size(File);
        S->TruncateFreeTail();
        // The file must shrink, and tables made afterwards must still work and persist across a
        // reconnect.
        EXPECT_LT(std::filesystem::file_size(File), Before);
        MakeKeyedRows(*S, "ITEMS", {1, 2, 3});
    }
    auto S = Connect("DB", File);
    EXPECT_EQ(KeyedRowIds(*S, "ITEMS"), (TIds{1, 2, 3}));
    // The call returns 0 on MEMORY, on TEMP, and on a session that is not connected, while S keeps
    // the file open.
    std::unique_ptr<TKVRLocalSession> Others[] = {Connect("MEMORY"), Connect("TEMP"), NewSession("DB", File)};
    for (const auto& Other : Others) {
        SCOPED_TRACE(Other->DatabaseName);
        EXPECT_EQ(CodeOf([&] { Other->TruncateFreeTail(); }), 0);
    }
}

}  // namespace
