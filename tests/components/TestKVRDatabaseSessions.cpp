// The database component and its session: databases a session makes on demand or finds declared, acquired
// and released by datasets; duplicate names; HandleShared databases sharing one engine session that
// outlives whichever of them closes first; transactions.
//
// Every test leaves the session "Default" inactive, as the session tests do.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/foundation/KVRNativeErrors.h"
#include "tests/components/DatabaseTestSupport.h"

namespace {

using namespace databasetest;

// ---- sessions and databases -------------------------------------------------------------------------------------

TEST(KVRDatabase, OnDemandDatabasesAreSilentAndFreedOrKeptAtTheLastRelease) {
    TDefaultQuietAtEnd Quiet;
    // The same checks run with KeepConnections off and then on; the two runs differ only in what
    // the last release and the deactivation do.
    for (const bool Keep : {false, true}) {
        const std::string Context = Keep ? "KeepConnections" : "no KeepConnections";
        // The session is made with no owner, so the TComponentPtr frees it at the end of each
        // pass, after the pass has deactivated it where needed.
        TComponentPtr<TKVRSession> S = host::CreateOwnerless<TKVRSession>(nullptr);
        S->SetSessionName("Work");
        S->SetKeepConnections(Keep);
        // No database named MEMORY is declared in this session, so the acquire makes one on demand
        // and counts its first user.
        TKVRDatabase* D = S->AcquireDatabase("MEMORY", nullptr);
        ASSERT_NE(D, nullptr) << Context;
        EXPECT_TRUE(S->Active()) << Context;
        EXPECT_TRUE(D->Temporary()) << Context;
        EXPECT_TRUE(D->SilentMode()) << Context;
        EXPECT_EQ(D->KeepConnection(), Keep) << Context;
        EXPECT_EQ(D->Owner(), S.get()) << Context;
        EXPECT_EQ(D->Session(), S.get()) << Context;
        EXPECT_EQ(D->DatabaseName(), "MEMORY") << Context;
        EXPECT_TRUE(D->Connected()) << Context;
        EXPECT_EQ(D->UserCount(), 1) << Context;
        // Lookups ignore case: "memory" and "Memory" both reach the database made for "MEMORY".
        // The second acquire reuses it, so UserCount goes to 2 and DatabaseCount stays 1.
        EXPECT_EQ(S->FindDatabase("memory"), D) << Context;
        EXPECT_EQ(S->AcquireDatabase("Memory", nullptr), D) << Context << ": found again";
        EXPECT_EQ(D->UserCount(), 2) << Context;
        EXPECT_EQ(S->DatabaseCount(), 1u) << Context;

        // The releases run between Lock and Unlock. With KeepConnections off, the second release
        // takes UserCount from 1 to 0 and frees the database, so that branch no longer touches D.
        S->Lock();
        S->ReleaseDatabase(D);
        EXPECT_EQ(D->UserCount(), 1) << Context;
        EXPECT_TRUE(D->Connected()) << Context;
        S->ReleaseDatabase(D);
        if (Keep) {
            EXPECT_EQ(S->FindDatabase("MEMORY"), D) << Context;
            EXPECT_EQ(D->UserCount(), 0) << Context;
            EXPECT_TRUE(D->Connected()) << Context;
        } else {
            EXPECT_EQ(S->FindDatabase("MEMORY"), nullptr) << Context << ": freed";
            EXPECT_EQ(S->DatabaseCount(), 0u) << Context;
            EXPECT_EQ(S->ComponentCount(), 0u) << Context;
        }
        S->Unlock();
        // A kept database outlives its last user only while the session stays active.
        if (Keep) {
            S->SetActive(false);
            EXPECT_EQ(S->FindDatabase("MEMORY"), nullptr) << "deactivation frees a database made on demand";
            EXPECT_EQ(S->DatabaseCount(), 0u);
            EXPECT_EQ(S->ComponentCount(), 0u);
        }
    }
}

TEST(KVRDatabase, AFailedAcquireFreesTheDatabaseMadeForIt) {
    TDefaultQuietAtEnd Quiet;
    TComponentPtr<TKVRSession> S = host::CreateOwnerless<TKVRSession>(nullptr);
    S->SetSessionName("Work");
    // The count is taken before the acquire, so the check at the end can show that the failed open
    // left no database data object behind.
    const std::size_t Objects = DatabaseDataList().Items().size();
    // "Nowhere" is not declared, so a database is made on demand and its open fails. The engine's
    // exception reaches the caller unchanged, and the database made for it is freed.
    const TRaised R = RaisedBy([&] { S->AcquireDatabase("Nowhere", nullptr); });
    EXPECT_EQ(R.Kind, "EKVRException");
    EXPECT_EQ(R.Code, errOpenFile);
    EXPECT_EQ(R.Text, "Cannot open file:'' Error code: 2. ErrorMessage: No such file or directory - Native error: 30364");
    EXPECT_EQ(S->FindDatabase("Nowhere"), nullptr);
    EXPECT_EQ(S->DatabaseCount(), 0u);
    EXPECT_EQ(S->ComponentCount(), 0u);
    EXPECT_EQ(DatabaseDataList().Items().size(), Objects);
    S->SetActive(false);
}

TEST(KVRDatabase, DeclaredDatabasesAreAcquiredAndOnlyClosed) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("declared.kvr");
    // The file holds the single item 7, which reads back below and proves that the declared
    // database opened its own file.
    MakeFile(File, {7});
    TComponentPtr<TKVRSession> S = host::CreateOwnerless<TKVRSession>(nullptr);
    S->SetSessionName("Work");
    // Made with the session as owner, the database is declared in "Work" and found there by its
    // DatabaseName, "Stock", whatever the case.
    TKVRDatabase* D = host::Create<TKVRDatabase>(S.get());
    D->SetName("Declared");
    EXPECT_EQ(D->Session(), S.get());
    EXPECT_EQ(D->SessionName(), "Work");
    D->SetDatabaseName("Stock");
    D->SetDatabaseFileName(File);
    // With KeepConnection off, the database closes as soon as its last user releases it.
    D->SetKeepConnection(false);

    // The acquire returns the declared database instead of making one. Temporary and SilentMode
    // both false tell it apart from a database made on demand.
    EXPECT_EQ(S->AcquireDatabase("STOCK", nullptr), D);
    EXPECT_FALSE(D->Temporary());
    EXPECT_FALSE(D->SilentMode());
    EXPECT_TRUE(D->Connected());
    EXPECT_EQ(D->UserCount(), 1);
    EXPECT_EQ(ItemIds(*D), TIds{7});
    // This database is kept acquired, so the deactivation below frees it even though it still has
    // a user.
    TKVRDatabase* Memory = S->AcquireDatabase("MEMORY", nullptr);
    EXPECT_EQ(S->DatabaseCount(), 2u);

    S->Lock();
    S->ReleaseDatabase(D);
    S->Unlock();
    EXPECT_FALSE(D->Connected()) << "no user and no KeepConnection: closed";
    EXPECT_EQ(S->FindDatabase("Stock"), D) << "a declared database is only closed";

    // Acquiring the closed declared database opens it again.
    EXPECT_EQ(S->AcquireDatabase("Stock", nullptr), D);
    ASSERT_TRUE(Memory->Connected());
    S->SetActive(false);
    EXPECT_FALSE(D->Connected());
    EXPECT_EQ(S->FindDatabase("Stock"), D) << "deactivation closes a declared database";
    EXPECT_EQ(S->FindDatabase("MEMORY"), nullptr) << "and frees one made on demand";
    EXPECT_EQ(S->DatabaseCount(), 1u);
    // A failed acquire of a declared database leaves it as it was.
    D->SetDatabaseFileName(Dir.File("gone.kvr"));
    const TRaised R = RaisedBy([&] { S->AcquireDatabase("Stock", nullptr); });
    EXPECT_EQ(R.Kind, "EDatabaseError");
    EXPECT_EQ(R.Text, "Declared: Database file '" + Dir.File("gone.kvr") + "' does not exist");
    EXPECT_EQ(S->FindDatabase("Stock"), D);
    // The failed acquire did not count a user.
    EXPECT_EQ(D->UserCount(), 0);
    ExpectDisconnected(*D, "failed acquire");
    S->SetActive(false);
}

TEST(KVRDatabase, ADatabaseOutlivesItsSession) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("outlived.kvr");
    MakeFile(File, {4});
    TComponentPtr<TKVRSession> S = host::CreateOwnerless<TKVRSession>(nullptr);
    S->SetSessionName("Work");
    // This database has no owner and joins "Work" only by its session name, which Session()
    // resolves to S.
    TComponentPtr<TKVRDatabase> D = host::CreateOwnerless<TKVRDatabase>(nullptr);
    D->SetSessionName("Work");
    EXPECT_EQ(D->Session(), S.get());
    D->SetDatabaseName("Outlived");
    D->SetDatabaseFileName(File);
    // Opening it registers it with the session, so FindDatabase sees it although the session does
    // not own it.
    D->Open();
    EXPECT_EQ(S->FindDatabase("Outlived"), D.get());
    // Freeing the session closes the database and clears both its Session and its SessionName.
    S.reset();  // closes the database and lets it go
    ExpectDisconnected(*D, "session freed");
    EXPECT_EQ(D->Session(), nullptr);
    EXPECT_EQ(D->SessionName(), "");
    // It opens again in the session "Default".
    D->Open();
    EXPECT_EQ(D->Session(), DefaultSession());
    EXPECT_EQ(ItemIds(*D), TIds{4});
    D->Close();
}

TEST(KVRDatabase, DuplicateNames) {
    TDefaultQuietAtEnd Quiet;
    struct TCase {
        const char* Name;
        bool FirstShared, SecondShared;
        bool Refused;
    };
    // A second database may take a name already in use only when both databases are HandleShared.
    const TCase Cases[] = {
        {"two declared databases", false, false, true},
        {"only the first HandleShared", true, false, true},
        {"only the second HandleShared", false, true, true},
        {"both HandleShared", true, true, false},
    };
    for (const TCase& C : Cases) {
        // Neither database gets a session name, so both meet in the same session, and their names
        // clash.
        TComponentPtr<TKVRDatabase> A = host::CreateOwnerless<TKVRDatabase>(nullptr);
        A->SetName("First");
        A->SetHandleShared(C.FirstShared);
        A->SetDatabaseName("Orders");
        TComponentPtr<TKVRDatabase> B = host::CreateOwnerless<TKVRDatabase>(nullptr);
        B->SetName("Second");
        B->SetHandleShared(C.SecondShared);
        // "ORDERS" clashes with "Orders" because names are compared without regard to case.
        const TRaised R = RaisedBy([&] { B->SetDatabaseName("ORDERS"); });
        if (C.Refused) {
            EXPECT_EQ(R.Kind, "EDatabaseError") << C.Name;
            EXPECT_EQ(R.Text, "Second: Duplicate database name 'ORDERS'") << C.Name;
            // A refused name is not stored, and the first database keeps its own.
            EXPECT_EQ(B->DatabaseName(), "") << C.Name;
        } else {
            EXPECT_EQ(R.Kind, "none") << C.Name << ": " << Describe(R);
            EXPECT_EQ(B->DatabaseName(), "ORDERS") << C.Name;
        }
        EXPECT_EQ(A->DatabaseName(), "Orders") << C.Name;
    }

    // An unused database made on demand gives its name up to a declared one; one in use does not.
    TComponentPtr<TKVRSession> S = host::CreateOwnerless<TKVRSession>(nullptr);
    S->SetSessionName("Work");
    // This acquire leaves the database made on demand with one user, so it is in use when the
    // declared database asks for its name.
    TKVRDatabase* OnDemand = S->AcquireDatabase("MEMORY", nullptr);
    TKVRDatabase* Declared = host::Create<TKVRDatabase>(S.get());
    Declared->SetName("Declared");
    const TRaised InUse = RaisedBy([&] { Declared->SetDatabaseName("memory"); });
    EXPECT_EQ(InUse.Kind, "EDatabaseError");
    EXPECT_EQ(InUse.Text, "Declared: Duplicate database name 'memory'");
    S->Lock();
    S->ReleaseDatabase(OnDemand);  // KeepConnections: it stays, unused
    S->Unlock();
    ASSERT_EQ(S->FindDatabase("MEMORY"), OnDemand);
    // Once it is unused, the database made on demand is freed in favour of the declared one.
    // FindDatabase now returns Declared and only one database is left, so OnDemand is not touched
    // again.
    EXPECT_EQ(RaisedBy([&] { Declared->SetDatabaseName("memory"); }).Kind, "none");
    EXPECT_EQ(S->FindDatabase("MEMORY"), Declared);
    EXPECT_EQ(S->DatabaseCount(), 1u);
    S->SetActive(false);
}

TEST(KVRDatabase, SharedEngineSessionOutlivesWhicheverDatabaseClosesFirst) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    // Each pass lets a different one close first. Each uses its own file, so the item 4 added in
    // the first pass does not show up in the second.
    for (const bool LenderFirst : {true, false}) {
        const std::string Context = LenderFirst ? "the lender closes first" : "the borrower closes first";
        // The two databases share a name and a file, and both are HandleShared, so only the first
        // to open makes an engine session.
        const std::string File = Dir.File(LenderFirst ? "shared1.kvr" : "shared2.kvr");
        MakeFile(File, {1, 2, 3});
        TComponentPtr<TKVRDatabase> Lender = host::CreateOwnerless<TKVRDatabase>(nullptr);
        Lender->SetName("Lender");
        Lender->SetHandleShared(true);
        Lender->SetDatabaseName("Shared");
        Lender->SetDatabaseFileName(File);
        TComponentPtr<TKVRDatabase> Borrower = host::CreateOwnerless<TKVRDatabase>(nullptr);
        Borrower->SetName("Borrower");
        Borrower->SetHandleShared(true);
        Borrower->SetDatabaseName("Shared");
        Borrower->SetDatabaseFileName(File);

        // The first to open makes the engine session and registers it in "Default" under its name,
        // which is found again as "SHARED".
        Lender->Open();
        EXPECT_FALSE(Lender->HandleBorrowed()) << Context;
        ASSERT_EQ(DefaultSession()->FindSharedHandle("SHARED").get(), Lender->Handle()) << Context;
        // The second finds the registered engine session and borrows it instead of opening the
        // file itself.
        Borrower->Open();
        EXPECT_TRUE(Borrower->HandleBorrowed()) << Context;
        ASSERT_EQ(Borrower->Handle(), Lender->Handle()) << Context << ": one engine session";

        TKVRDatabase& First = LenderFirst ? *Lender : *Borrower;
        TKVRDatabase& Other = LenderFirst ? *Borrower : *Lender;
        {
            // A cursor of the other database is open on the shared session while the first closes.
            TTestCursor Open(*Other.Handle(), Items);
            Open.Open();
            // Closing the first database leaves the shared engine session and the open cursor on
            // it working for the other database.
            First.Close();
            ExpectDisconnected(First, Context);
            ASSERT_TRUE(Other.Connected()) << Context;
            ASSERT_NE(Other.Handle(), nullptr) << Context;
            Open.First();
            EXPECT_TRUE(Open.Next()) << Context << ": the open cursor still reads";
        }
        EXPECT_EQ(ItemIds(Other), (TIds{1, 2, 3})) << Context;
        AddItems(*Other.Handle(), {4});
        EXPECT_EQ(ItemIds(Other), (TIds{1, 2, 3, 4})) << Context;
        // The registry still holds the same engine session, now reached through the database still
        // open, even when the lender was the one that closed.
        EXPECT_EQ(DefaultSession()->FindSharedHandle("Shared").get(), Other.Handle()) << Context;

        // The first opens again and borrows from the other.
        First.Open();
        EXPECT_TRUE(First.HandleBorrowed()) << Context;
        EXPECT_EQ(First.Handle(), Other.Handle()) << Context;
        Other.Close();
        EXPECT_EQ(ItemIds(First), (TIds{1, 2, 3, 4})) << Context;
        First.Close();
        // The registry entry goes away only when the last database using the engine session
        // closes.
        EXPECT_EQ(DefaultSession()->FindSharedHandle("Shared"), nullptr) << Context;
        ExpectDisconnected(*Lender, Context);
        ExpectDisconnected(*Borrower, Context);

    }
}

TEST(KVRDatabase, SharedEngineSessionOutlivesTheLenderFreed) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("freed.kvr");
    MakeFile(File, {1, 2});
    TComponentPtr<TKVRDatabase> Lender = host::CreateOwnerless<TKVRDatabase>(nullptr);
    Lender->SetHandleShared(true);
    Lender->SetDatabaseName("Shared");
    Lender->SetDatabaseFileName(File);
    TComponentPtr<TKVRDatabase> Borrower = host::CreateOwnerless<TKVRDatabase>(nullptr);
    Borrower->SetHandleShared(true);
    // The borrower gets no file name: it opens by borrowing the engine session registered under
    // "Shared".
    Borrower->SetDatabaseName("Shared");
    Lender->Open();
    Borrower->Open();
    ASSERT_TRUE(Borrower->HandleBorrowed());
    // The transaction starts on the borrowed engine session, so freeing the lender must not end
    // it.
    Borrower->StartTransaction();
    AddItems(*Borrower->Handle(), {3});
    Lender.reset();
    ASSERT_TRUE(Borrower->Connected());
    EXPECT_TRUE(Borrower->InTransaction()) << "the transaction goes on";
    Borrower->Commit(true);
    EXPECT_EQ(ItemIds(*Borrower), (TIds{1, 2, 3}));
    Borrower->Close();
    // The file was let go: a fresh open finds the commit.
    TComponentPtr<TKVRDatabase> Check = NewDatabase("Check", "Check", File);
    Check->Open();
    EXPECT_EQ(ItemIds(*Check), (TIds{1, 2, 3}));
    Check->Close();
    // DeleteDatabase removes the file from disk, which the Exists check confirms.
    Check->DeleteDatabase();
    EXPECT_FALSE(Exists(File));
}

// ---- properties and datasets ------------------------------------------------------------------------------------

TEST(KVRDatabase, SettingsThatCloseTheDatabase) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("settings.kvr"), Other = Dir.File("other.kvr");
    MakeFile(File, {1});
    MakeFile(Other, {2});
    TComponentPtr<TKVRDatabase> D = NewDatabase("Database1", "Settings", File);

    // A streamed Connected opens once loading ends.
    D->Loading();
    D->SetConnected(true);
    EXPECT_FALSE(D->Connected());
    D->Loaded();
    ASSERT_TRUE(D->Connected());

    // Another file name closes it.
    D->SetDatabaseFileName(Other);
    ExpectDisconnected(*D, "file name changed");
    // Connecting again opens the new file, which holds 2 instead of 1.
    D->SetConnected(true);
    EXPECT_EQ(ItemIds(*D), TIds{2});

    // KeepConnection False with no dataset using the database closes it.
    D->SetKeepConnection(false);
    ExpectDisconnected(*D, "KeepConnection off");
    // KeepConnection false closes an unused database only when the setting is changed, not after
    // an explicit Open.
    D->Open();
    EXPECT_TRUE(D->Connected()) << "an explicit open stays";
    D->SetConnected(false);
    ExpectDisconnected(*D, "Connected := False");
}

// A dataset as the database sees it: its release is recorded, and it leaves the database's list as a
// dataset does (or, when Leaves is False, stays for the database to take out).
class TFakeDataSet : public IKVRDatabaseUser {
public:
    // The database and the log are held by reference, so both must outlive the fake. Leaves
    // decides whether ReleaseConnection takes the fake out of the database's list.
    TFakeDataSet(TKVRDatabase& Database, std::string Name, bool Query, std::vector<std::string>& Log, bool Leaves)
        : FDatabase(Database), FName(std::move(Name)), FQuery(Query), FLog(Log), FLeaves(Leaves) {}
    // The log records the order in which the database releases its datasets.
    void ReleaseConnection() override {
        FLog.push_back(FName);
        if (FLeaves) FDatabase.RemoveDataSet(this);
    }
    // A quiet release always leaves the list and is not logged.
    void ReleaseConnectionQuietly() noexcept override { FDatabase.RemoveDataSet(this); }
    // The database uses this to release queries before the other datasets.
    bool IsQuery() const override { return FQuery; }

private:
    TKVRDatabase& FDatabase;
    std::string FName;
    bool FQuery;
    std::vector<std::string>& FLog;
    bool FLeaves;
};

TEST(KVRDatabase, CloseReleasesQueriesFirstThenTheOthersLastFirst) {
    TDefaultQuietAtEnd Quiet;
    for (const bool Leaves : {true, false}) {
        std::vector<std::string> Log;
        TComponentPtr<TKVRDatabase> D = host::CreateOwnerless<TKVRDatabase>(nullptr);
        D->SetDatabaseName("MEMORY");
        D->Open();
        // The fakes are declared after D, so they are destroyed before it.
        TFakeDataSet T1(*D, "table 1", false, Log, Leaves), Q1(*D, "query 1", true, Log, Leaves),
            T2(*D, "table 2", false, Log, Leaves), Q2(*D, "query 2", true, Log, Leaves),
            T3(*D, "table 3", false, Log, Leaves);
        for (IKVRDatabaseUser* U : std::vector<IKVRDatabaseUser*>{&T1, &Q1, &T2, &Q2, &T3}) D->AddDataSet(U);
        // Adding a dataset that is already listed does nothing, so the count stays 5.
        // GetDataSet(1) being Q1 shows that the list keeps the order in which datasets were added.
        D->AddDataSet(&T2);  // once only
        ASSERT_EQ(D->GetDataSetCount(), 5u);
        EXPECT_EQ(D->GetDataSet(1), &Q1);
        // Close releases the queries first, in the order they were added, and then the other
        // datasets, last added first. When Leaves is false the database takes each one out itself,
        // so the list ends empty either way.
        D->Close();
        EXPECT_EQ(Log, (std::vector<std::string>{"query 1", "query 2", "table 3", "table 2", "table 1"})) << Leaves;
        EXPECT_EQ(D->GetDataSetCount(), 0u) << Leaves;
        ExpectDisconnected(*D, "closed");
    }
}

TEST(KVRDatabase, AnotherSessionsDuplicateNameClearsTheName) {
    TDefaultQuietAtEnd Quiet;
    TComponentPtr<TKVRSession> S = host::CreateOwnerless<TKVRSession>(nullptr);
    S->SetSessionName("Work");
    TKVRDatabase* There = host::Create<TKVRDatabase>(S.get());
    There->SetDatabaseName("Orders");
    TComponentPtr<TKVRDatabase> D = host::CreateOwnerless<TKVRDatabase>(nullptr);
    D->SetName("Mover");
    // D has no session name and sits in "Default", where no database is named Orders.
    D->SetDatabaseName("ORDERS");  // no clash in "Default"
    // Moving D into "Work" goes through, as the Session check shows, but D's clashing database
    // name is cleared and an error is raised. The database already in "Work" keeps the name.
    const TRaised R = RaisedBy([&] { D->SetSessionName("Work"); });
    EXPECT_EQ(R.Kind, "EDatabaseError");
    EXPECT_EQ(R.Text, "Mover: Duplicate database name 'ORDERS'");
    EXPECT_EQ(D->DatabaseName(), "") << "the name that clashes is cleared";
    EXPECT_EQ(D->Session(), S.get());
    EXPECT_EQ(S->FindDatabase("Orders"), There);
    S->SetActive(false);
}

// ---- transactions -----------------------------------------------------------------------------------------------

TEST(KVRDatabase, Transactions) {
    TDefaultQuietAtEnd Quiet;
    TScratchDir Dir;
    const std::string File = Dir.File("tx.kvr");
    MakeFile(File, {1, 2});
    TComponentPtr<TKVRDatabase> D = NewDatabase("Database1", "Tx", File);
    D->Open();
    EXPECT_FALSE(D->InTransaction());
    D->StartTransaction();
    EXPECT_TRUE(D->InTransaction());
    // A second StartTransaction is refused and leaves the running transaction as it was.
    const TRaised Again = RaisedBy([&] { D->StartTransaction(); });
    EXPECT_EQ(Again.Kind, "EDatabaseError");
    EXPECT_EQ(Again.Text, "Database1: Database is already within a transaction");
    EXPECT_TRUE(D->InTransaction());
    AddItems(*D->Handle(), {3, 4});
    // Items added inside the transaction are visible before it ends, and the rollback drops them.
    EXPECT_EQ(ItemIds(*D), (TIds{1, 2, 3, 4}));
    D->Rollback();
    EXPECT_FALSE(D->InTransaction());
    EXPECT_EQ(ItemIds(*D), (TIds{1, 2}));

    // A commit with no transaction running fails in the engine, so the engine's exception and
    // error code come through rather than an EDatabaseError.
    const TRaised Outside = RaisedBy([&] { D->Commit(true); });
    EXPECT_EQ(Outside.Kind, "EKVRException");
    EXPECT_EQ(Outside.Code, errNotInTransaction);
    EXPECT_EQ(Outside.Text, "Database is not within a transaction. Cannot perform operation - Native error: 20229");

    D->StartTransaction();
    AddItems(*D->Handle(), {5});
    // Closing and reopening show that item 5 reached the file.
    D->Commit(false);
    EXPECT_FALSE(D->InTransaction());
    D->Close();
    D->Open();
    EXPECT_EQ(ItemIds(*D), (TIds{1, 2, 5}));
    // Closing inside a transaction rolls it back.
    D->StartTransaction();
    AddItems(*D->Handle(), {6});
    D->Close();
    EXPECT_FALSE(D->InTransaction());
    D->Open();
    // Item 6 is gone after the reopen.
    EXPECT_EQ(ItemIds(*D), (TIds{1, 2, 5}));
    D->Close();
}

}  // namespace
