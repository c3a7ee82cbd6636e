// Sessions, the global component lock and the component unit's start-up and shut-down. The test program's
// environment runs the component unit; tests that need it fresh finalize it and start it again before they
// end, and every test leaves the session "Default" inactive.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRMain.h"
#include "engine/components/KVRSessions.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRMemory.h"
#include "host/HostComponent.h"
#include "tests/components/LocalCursorTestSupport.h"

namespace {

using namespace localtest;
using host::TComponent;
using host::TComponentPtr;

// A form or data module: an owner with a name.
TComponentPtr<TComponent> NewForm(const std::string& Name) {
    // Created without an owner, so the returned smart pointer alone decides its lifetime.
    // Resetting it frees the form along with every component it owns, such as sessions made by
    // NewSession.
    TComponentPtr<TComponent> F = host::CreateOwnerless<TComponent>(nullptr);
    F->SetName(Name);
    return F;
}

// A session on Owner with component name Name (none when empty).
TKVRSession* NewSession(TComponent* Owner, const std::string& Name, const std::string& SessionName = "") {
    // The session belongs to Owner and is freed with it, so the raw pointer must not be used after
    // the owner goes. An empty Name or SessionName leaves whatever the constructor set.
    TKVRSession* S = host::Create<TKVRSession>(Owner);
    if (!Name.empty()) S->SetName(Name);
    if (!SessionName.empty()) S->SetSessionName(SessionName);
    return S;
}

// Ownerless counterpart of NewSession. The session lives until the returned pointer is reset or
// leaves scope, which lets tests watch the session list's Count drop.
TComponentPtr<TKVRSession> NewOwnerless(const std::string& Name, const std::string& SessionName = "") {
    TComponentPtr<TKVRSession> S = host::CreateOwnerless<TKVRSession>(nullptr);
    if (!Name.empty()) S->SetName(Name);
    if (!SessionName.empty()) S->SetSessionName(SessionName);
    return S;
}

// Stands in for the database and dataset components: what a session tells its owner's members.
class TFakeMember : public TComponent, public IKVRSessionMember {
public:
    explicit TFakeMember(TComponent* AOwner, std::string Initial = "") : TComponent(AOwner), Name(std::move(Initial)) {}
    const std::string& GetSessionName() const override { return Name; }
    // Counting each write lets a test tell a name pushed through this setter from one taken on
    // joining.
    void SetSessionName(const std::string& Value) override {
        Name = Value;
        ++Writes;
    }
    // Copies the session's name into Name directly rather than through SetSessionName, so Writes
    // stays unchanged for a member that joined.
    void AutoSessionJoined(TKVRSession& Session) override {
        Joined = &Session;
        Name = Session.SessionName();
    }

    // Name is the session name as this member sees it. Writes counts SetSessionName calls. Joined
    // is the last session that took this member in, and stays null until then.
    std::string Name;
    int Writes = 0;
    TKVRSession* Joined = nullptr;
};

// Starts the component unit again when the test ends, however it ends.
struct TRestartAtEnd {
    // Running in the destructor means a failed assertion that returns early still leaves the unit
    // running for later tests.
    ~TRestartAtEnd() { InitializeKVRMain(); }
};

// Leaves the session "Default" inactive and without a start-up handler.
struct TDefaultQuietAtEnd {
    // DefaultSession() is null while the unit is shut down, hence the check. Clearing OnStartup
    // keeps a handler that captures a test's locals from staying on the process-wide default
    // session.
    ~TDefaultQuietAtEnd() {
        if (TKVRSession* D = DefaultSession()) {
            D->OnStartup = nullptr;
            D->SetActive(false);
        }
    }
};

// ---- finding sessions ---------------------------------------------------------------------------------------

TEST(KVRSessions, EmptyNameFindsTheDefaultSession) {
    ASSERT_NE(Sessions(), nullptr);
    TKVRSession* Default = DefaultSession();
    ASSERT_NE(Default, nullptr);
    // A second session made before the lookups shows that the empty name maps to the default
    // session, not to whichever session was created first.
    TComponentPtr<TKVRSession> First = NewOwnerless("First", "Made first");
    // FindSession and GetSession both map "" to the default session. They differ on unknown names:
    // GetSession raises (see FailureTexts), while FindSession gives null.
    EXPECT_EQ(Sessions()->FindSession(""), Default);
    EXPECT_EQ(Sessions()->GetSession(""), Default);
    EXPECT_EQ(Default->SessionName(), "Default");
    // Lookups ignore case, so "made FIRST" finds the session named "Made first".
    EXPECT_EQ(Sessions()->FindSession("made FIRST"), First.get());
    EXPECT_EQ(Sessions()->FindSession("dEfAuLt"), Default);
    EXPECT_EQ(Sessions()->FindSession("Nowhere"), nullptr);
}

TEST(KVRSessions, OnlyTheFirstSessionAddedIsTheDefaultOne) {
    // Declared before the shut-down so the unit is started again even when an assertion below
    // returns early.
    TRestartAtEnd Restart;
    // Shutting down and starting again leaves a session list that holds only the new default
    // session, so the counts below start from 1.
    FinalizeKVRMain();
    // The form is made while the unit is down and survives the restart, so the session put on it
    // later joins the new list.
    TComponentPtr<TComponent> Form = NewForm("Form1");
    InitializeKVRMain();
    TKVRSession* Default = DefaultSession();
    ASSERT_NE(Default, nullptr);
    EXPECT_TRUE(Default->IsDefault());
    EXPECT_EQ(Default->Owner(), nullptr);
    EXPECT_EQ(Default->SessionName(), "Default");
    EXPECT_FALSE(Default->Active());  // it activates on first use
    EXPECT_EQ(Sessions()->Count(), 1u);
    TKVRSession* OnForm = NewSession(Form.get(), "Session1", "OnForm");
    TComponentPtr<TKVRSession> Loose = NewOwnerless("", "Loose");
    EXPECT_FALSE(OnForm->IsDefault());
    EXPECT_FALSE(Loose->IsDefault());
    // Count goes from 1 to 3: the default session, the one on the form, and the ownerless one.
    // Resetting Loose takes it back to 2.
    EXPECT_EQ(Sessions()->Count(), 3u);
    Loose.reset();
    EXPECT_EQ(Sessions()->Count(), 2u);
    FinalizeKVRMain();  // frees the session on the form too
    // A count of zero shows the session has also left its owner's component list, so the form's
    // own destruction at the end has nothing left to free.
    EXPECT_EQ(Form->ComponentCount(), 0u);
}

// ---- automatic session names --------------------------------------------------------------------------------

TEST(KVRSessions, AutomaticNamesTakeTheLowestFreeNumber) {
    // A form for each session, because automatic names are refused when two sessions share an
    // owner.
    TComponentPtr<TComponent> Form1 = NewForm("Form1"), Form2 = NewForm("Form2"), Form3 = NewForm("Form3");
    TKVRSession* A = NewSession(Form1.get(), "Session");
    A->SetAutoSessionName(true);
    TKVRSession* B = NewSession(Form2.get(), "Session2");
    B->SetAutoSessionName(true);
    // An automatic name is the component name, an underscore and a number. A takes 1, the lowest
    // free number, and B the next one, 2.
    EXPECT_EQ(A->SessionName(), "Session_1");
    EXPECT_EQ(B->SessionName(), "Session2_2");
    // The automatic name follows the component name and keeps its number: "Session2_2" becomes
    // "Renamed_2".
    B->SetName("Renamed");
    EXPECT_EQ(B->SessionName(), "Renamed_2");

    Form1.reset();  // A goes, and number 0 with it
    // With A freed, number 1 is free again, so C takes it while B still holds 2.
    TKVRSession* C = NewSession(Form3.get(), "Again");
    C->SetAutoSessionName(true);
    EXPECT_EQ(C->SessionName(), "Again_1");

    B->SetAutoSessionName(false);  // number 1 is free again; the name stays
    EXPECT_EQ(B->SessionName(), "Renamed_2");
    B->SetSessionName("Manual");
    TComponentPtr<TComponent> Form4 = NewForm("Form4");
    // Once B's name is set by hand it no longer holds number 2. C still holds 1, so D gets 2.
    TKVRSession* D = NewSession(Form4.get(), "Fourth");
    D->SetAutoSessionName(true);
    EXPECT_EQ(D->SessionName(), "Fourth_2");
}

TEST(KVRSessions, RenamingFlagIsClearedWhenTheNewNameIsRefused) {
    TComponentPtr<TComponent> Form = NewForm("Form1");
    // Holder already uses "Taken_1", the automatic name S would get once renamed to "Taken".
    TComponentPtr<TKVRSession> Holder = NewOwnerless("", "Taken_1");
    TKVRSession* S = NewSession(Form.get(), "Auto");
    S->SetAutoSessionName(true);
    ASSERT_EQ(S->SessionName(), "Auto_1");
    // The rename raises because the new automatic name is taken. Both messages begin with "Taken",
    // so the component name itself does change; only the session name keeps "Auto_1".
    const TRaised Rename = RaisedBy([&] { S->SetName("Taken"); });
    EXPECT_EQ(Rename.Kind, "EDatabaseError");
    EXPECT_EQ(Rename.Text, "Taken: Duplicate session name 'Taken_1'");
    EXPECT_EQ(S->SessionName(), "Auto_1");
    // Still automatic, so a name from outside is refused as before.
    const TRaised Manual = RaisedBy([&] { S->SetSessionName("Manual"); });
    EXPECT_EQ(Manual.Text, "Taken: Cannot modify SessionName while AutoSessionName is enabled");
    EXPECT_EQ(S->SessionName(), "Auto_1");
}

TEST(KVRSessions, RefusedAutomaticNameGivesItsNumberBack) {
    TComponentPtr<TComponent> Form1 = NewForm("Form1"), Form2 = NewForm("Form2");
    // Holder takes "X_1", the first automatic name S would try.
    TComponentPtr<TKVRSession> Holder = NewOwnerless("", "X_1");
    TKVRSession* S = NewSession(Form1.get(), "X");
    // The refusal leaves AutoSessionName off, so S accepts a hand-set name next.
    const TRaised R = RaisedBy([&] { S->SetAutoSessionName(true); });
    EXPECT_EQ(R.Text, "X: Duplicate session name 'X_1'");
    EXPECT_FALSE(S->AutoSessionName());
    S->SetSessionName("Free to name");
    TKVRSession* T = NewSession(Form2.get(), "Y");
    T->SetAutoSessionName(true);
    // S's failed attempt did not keep number 1, so T, on another form, gets it.
    EXPECT_EQ(T->SessionName(), "Y_1");
}

TEST(KVRSessions, AutomaticNameReachesTheOwnersMembers) {
    TComponentPtr<TComponent> Form = NewForm("Form1"), Other = NewForm("Form2");
    // Before exists before the session turns automatic. Elsewhere sits on another form and must
    // not be touched.
    auto* Before = host::Create<TFakeMember>(Form.get(), "Old");
    auto* Elsewhere = host::Create<TFakeMember>(Other.get(), "Old");
    TKVRSession* S = NewSession(Form.get(), "Sess");
    // Turning automatic names on pushes the new name to each member of the session's owner through
    // its SetSessionName.
    S->SetAutoSessionName(true);
    EXPECT_EQ(Before->Name, "Sess_1");
    EXPECT_EQ(Before->Writes, 1);  // through its writer

    // A member created on the owner after automatic naming is on is told through AutoSessionJoined
    // instead, so its Writes stays 0.
    auto* After = host::Create<TFakeMember>(Form.get(), "Other");
    EXPECT_EQ(After->Joined, S);
    EXPECT_EQ(After->Name, "Sess_1");
    EXPECT_EQ(After->Writes, 0);  // joined, not written
    // Members of other owners are never joined, so Late's Joined stays null.
    auto* Late = host::Create<TFakeMember>(Other.get(), "Old");
    EXPECT_EQ(Late->Joined, nullptr);
    EXPECT_EQ(Elsewhere->Name, "Old");

    After->Name = "SESS_1";  // differs only in case: left alone
    // The comparison ignores case: "SESS_1" counts as equal to "Sess_1", so no write is made.
    S->PropagateSessionName();
    EXPECT_EQ(After->Writes, 0);
    EXPECT_EQ(After->Name, "SESS_1");

    // Renaming the component renames the session and propagates again. Before is written a second
    // time, and After, which held "SESS_1", now holds "Renamed_1".
    S->SetName("Renamed");
    EXPECT_EQ(Before->Name, "Renamed_1");
    EXPECT_EQ(After->Name, "Renamed_1");
    EXPECT_EQ(Before->Writes, 2);

    // Without AutoSessionName nothing joins.
    S->SetAutoSessionName(false);
    auto* NotJoined = host::Create<TFakeMember>(Form.get(), "Mine");
    EXPECT_EQ(NotJoined->Joined, nullptr);
    EXPECT_EQ(NotJoined->Name, "Mine");
}

TEST(KVRSessions, LoadedPropagatesAndActivatesWhatWasStreamed) {
    // Needed because activating S also activates the default session, which must be inactive again
    // when the test ends.
    TDefaultQuietAtEnd Quiet;
    TComponentPtr<TComponent> Form = NewForm("Form1");
    auto* Member = host::Create<TFakeMember>(Form.get(), "");
    TKVRSession* S = host::Create<TKVRSession>(Form.get());
    // Between Loading and Loaded, SetActive(true) is only stored, so the session stays inactive
    // until Loaded applies it.
    S->Loading();
    S->SetName("Streamed");
    S->SetAutoSessionName(true);
    S->SetActive(true);
    EXPECT_FALSE(S->Active());
    // Loaded activates the session and passes the automatic name "Streamed_1" to the member that
    // was already on the form.
    S->Loaded();
    EXPECT_TRUE(S->Active());
    EXPECT_EQ(Member->Name, "Streamed_1");
    S->SetActive(false);
}

// ---- failures -------------------------------------------------------------------------------------------------

TEST(KVRSessions, FailureTexts) {
    TDefaultQuietAtEnd Quiet;
    // Each case builds its sessions and forms inside its own lambda, so they are freed when the
    // lambda raises. The loop then checks that the session list count is back where it was.
    struct TCase {
        const char* Name;
        std::function<void()> Run;
        const char* Kind;
        const char* Text;
    };
    const TCase Cases[] = {
        {"session name not found", [] { Sessions()->GetSession("Nowhere"); }, "EKVRException",
         "Invalid session name 'Nowhere' - Native error: 20002"},
        {"activation without a name",
         [] {
             auto S = NewOwnerless("Session1");
             S->SetActive(true);
         },
         "EDatabaseError", "Session1: Session name missing"},
        {"activation without a name, no component name",
         [] {
             auto S = NewOwnerless("");
             S->SetActive(true);
         },
         "EDatabaseError", "Session name missing"},
        {"renaming an active session",
         [] {
             // "Busy" gives the session a name so activation succeeds; the rename is refused only
             // because the session is active.
             auto S = NewOwnerless("Session2", "Busy");
             S->SetActive(true);
             S->SetSessionName("Other");
         },
         "EDatabaseError", "Session2: Cannot perform this operation on an active session"},
        {"automatic names on an active session",
         [] {
             auto S = NewOwnerless("Session2", "Busy");
             S->SetActive(true);
             S->SetAutoSessionName(true);
         },
         "EDatabaseError", "Session2: Cannot perform this operation on an active session"},
        {"SessionName while automatic",
         [] {
             auto S = NewOwnerless("Session3");
             S->SetAutoSessionName(true);
             S->SetSessionName("Mine");
         },
         "EDatabaseError", "Session3: Cannot modify SessionName while AutoSessionName is enabled"},
        {"duplicate name",
         [] {
             // "dEFAULT" clashes with the default session's name because session names are
             // compared without case.
             auto S = NewOwnerless("Session4");
             S->SetSessionName("dEFAULT");
         },
         "EDatabaseError", "Session4: Duplicate session name 'dEFAULT'"},
        {"automatic names with two sessions on one owner",
         [] {
             auto Form = NewForm("Form1");
             // One plain session on the same form is enough to refuse automatic names on a second
             // one.
             NewSession(Form.get(), "Session5");
             NewSession(Form.get(), "Session6")->SetAutoSessionName(true);
         },
         "EDatabaseError",
         "Session6: Cannot enable AutoSessionName property with more than one session on a form or data-module"},
        {"a session joining an automatic one's owner",
         [] {
             auto Form = NewForm("Form1");
             NewSession(Form.get(), "Auto")->SetAutoSessionName(true);
             // The catch checks the form while it still exists, then rethrows so RaisedBy records
             // the error.
             try {
                 NewSession(Form.get(), "");
             } catch (...) {
                 EXPECT_EQ(Form->ComponentCount(), 1u);  // nothing half made stays behind
                 throw;
             }
         },
         "EDatabaseError",
         "Cannot add a session to the form or data-module while session 'Auto' has AutoSessionName enabled"},
    };
    // Taken once before the cases. Each case's sessions and forms die with its lambda, so the
    // count must return to this value after every case.
    const std::size_t Before = Sessions()->Count();
    for (const TCase& C : Cases) {
        const TRaised R = RaisedBy(C.Run);
        EXPECT_EQ(R.Kind, C.Kind) << C.Name;
        EXPECT_EQ(R.Text, C.Text) << C.Name;
        EXPECT_EQ(Sessions()->Count(), Before) << C.Name;
    }
}

// ---- activation and the engine's managers ---------------------------------------------------------------------

TEST(KVRSessions, ActivatingAnotherSessionActivatesDefaultFirst) {
    TDefaultQuietAtEnd Quiet;
    TKVRSession* Default = DefaultSession();
    // Starts from an inactive default session so that its OnStartup runs during this test.
    Default->SetActive(false);
    std::vector<std::string> Started;
    Default->OnStartup = [&](TKVRSession& S) { Started.push_back(S.SessionName()); };
    TComponentPtr<TKVRSession> S = NewOwnerless("Session1", "Second");
    S->OnStartup = [&](TKVRSession& X) { Started.push_back(X.SessionName()); };

    S->SetActive(true);
    // Activating S also starts the default session. The recorded order puts S's handler before the
    // default session's.
    EXPECT_EQ(Started, (std::vector<std::string>{"Second", "Default"}));
    ASSERT_TRUE(Default->Active());
    ASSERT_TRUE(S->Active());
    // Only the default session uses the engine's global manager; S gets a private one.
    EXPECT_EQ(Default->Manager(), GetGlobalSessionManager());
    EXPECT_NE(S->Manager(), Default->Manager());
    EXPECT_EQ(CurrentSessionManager(), Default->Manager());  // a private manager leaves the variable alone

    // Lock makes S's manager current, and it stays current after Unlock until MakeCurrent switches
    // back.
    S->Lock();
    EXPECT_EQ(CurrentSessionManager(), S->Manager());
    S->Unlock();
    Default->MakeCurrent();
    EXPECT_EQ(CurrentSessionManager(), Default->Manager());

    // Deactivating S leaves the current manager alone, since the default session's manager is
    // current already.
    S->SetActive(false);
    EXPECT_FALSE(S->Active());
    EXPECT_EQ(CurrentSessionManager(), Default->Manager());
    // MakeCurrent on an inactive session activates it, calling OnStartup again.
    S->MakeCurrent();
    EXPECT_TRUE(S->Active());
    // Three start-ups: "Second", "Default", then "Second" again.
    EXPECT_EQ(Started.size(), 3u);
}

TEST(KVRSessions, DefaultSessionHoldsTheEnginesManagerNotTheLastLocked) {
    TDefaultQuietAtEnd Quiet;
    TKVRSession* Default = DefaultSession();
    TComponentPtr<TKVRSession> S = NewOwnerless("Session1", "Private");
    S->SetActive(true);
    Default->SetActive(false);
    // Stopping the default session stops the engine, and this starts it again while the default
    // session stays inactive.
    StartEngine();  // started again while the default session is inactive
    TKVRSessionComponentManager* Engine = GetGlobalSessionManager();
    S->Lock();  // its private manager becomes the current one
    S->Unlock();
    ASSERT_EQ(CurrentSessionManager(), S->Manager());
    // Locking S changed the current manager but not the engine's global one, which the default
    // session then takes when activated.
    EXPECT_EQ(GetGlobalSessionManager(), Engine);
    Default->SetActive(true);
    EXPECT_EQ(Default->Manager(), Engine);
    EXPECT_NE(Default->Manager(), S->Manager());
    Default->SetActive(false);  // frees the engine's manager, not the session's
    // S keeps its private manager and stays active.
    EXPECT_TRUE(S->Active());
    S->SetActive(false);
}

TEST(KVRSessions, StoppedEngineRefusesItsManager) {
    TDefaultQuietAtEnd Quiet;
    TKVRSession* Default = DefaultSession();
    Default->SetActive(true);
    EXPECT_NE(GetGlobalSessionManager(), nullptr);
    Default->SetActive(false);  // stops the engine
    // Two rounds show the engine can be stopped and started repeatedly, with the same error each
    // time it is stopped.
    for (int Round = 0; Round < 2; ++Round) {
        const TRaised R = RaisedBy([] { GetGlobalSessionManager(); });
        EXPECT_EQ(R.Kind, "EKVRException");
        EXPECT_EQ(R.Code, errEngineNotInitialized);
        EXPECT_EQ(R.Text, "Database Engine is not initialized - Native error: 20007");
        // While the engine is stopped there is no current manager. StartEngine makes the global
        // manager current again.
        EXPECT_EQ(CurrentSessionManager(), nullptr);
        StartEngine();
        EXPECT_NE(GetGlobalSessionManager(), nullptr);
        EXPECT_EQ(CurrentSessionManager(), GetGlobalSessionManager());
        StopEngine();
    }
}

// ---- the global component lock ---------------------------------------------------------------------------------

namespace {

// Whether a thread other than the caller's can take the global component lock now.
bool AnotherThreadCanLock() {
    // The probe runs on a separate thread because the lock is reentrant: try_lock from the holding
    // thread would succeed. The join makes GotIn safe to read afterwards.
    bool GotIn = false;
    std::thread([&] {
        GotIn = GlobalComponentLock().try_lock();
        if (GotIn) GlobalComponentLock().unlock();
    }).join();
    return GotIn;
}

}  // namespace

TEST(KVRSessions, GlobalLockIsReentrantAndExcludesOtherThreads) {
    TDefaultQuietAtEnd Quiet;
    TComponentPtr<TKVRSession> S = NewOwnerless("Session1", "Locking");
    // Two Locks and one Unlock leave the lock held once, so another thread is still kept out.
    S->Lock();
    S->Lock();  // the same thread again
    S->Unlock();
    EXPECT_FALSE(AnotherThreadCanLock());

    // A second thread's Lock waits until the last Unlock; it then finds what was done before it.
    std::atomic<bool> Released{false};
    std::atomic<bool> SeenReleased{false};
    // The waiter blocks in Lock until the main thread's final Unlock. Released is set before that
    // Unlock, so the waiter must see true once it gets in. The short sleep only gives the waiter
    // time to reach Lock first.
    std::thread Waiter([&] {
        S->Lock();
        SeenReleased = Released.load();
        S->Unlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    Released = true;
    S->Unlock();
    Waiter.join();
    EXPECT_TRUE(SeenReleased);
    // Lock activated S, which has a session name, so it is deactivated here. Quiet deals with the
    // default session that came up with it.
    S->SetActive(false);
}

TEST(KVRSessions, LockLeavesTheLockWhenActivationFails) {
    TComponentPtr<TKVRSession> S = NewOwnerless("Session1");  // no SessionName: activation refuses
    // Lock activates the session first. When that raises, the global lock is not left held, as the
    // probe from another thread shows.
    EXPECT_EQ(RaisedBy([&] { S->Lock(); }).Text, "Session1: Session name missing");
    EXPECT_TRUE(AnotherThreadCanLock());
}

// ---- start-up and shut-down ------------------------------------------------------------------------------------

TEST(KVRMain, ShutDownWithActiveSessionsLeavesNothingBehind) {
    TRestartAtEnd Restart;
    // The unit is shut down first so the memory baseline is taken with nothing of the unit
    // allocated.
    FinalizeKVRMain();
    const std::int64_t Allocated = MemoryManager.TotalAllocated();
    // Three cycles show that start-up and shut-down can repeat without memory growing.
    for (int Cycle = 0; Cycle < 3; ++Cycle) {
        InitializeKVRMain();
        ASSERT_NE(Sessions(), nullptr);
        ASSERT_NE(CalcValueList(), nullptr);
        EXPECT_FALSE(DesignMode());
        // A freshly started unit's database data list holds two items.
        EXPECT_EQ(DatabaseDataList().Items().size(), 2u);
        TComponentPtr<TComponent> Form1 = NewForm("Form1"), Form2 = NewForm("Form2");
        TKVRSession* Auto = NewSession(Form1.get(), "Session");
        Auto->SetAutoSessionName(true);
        Auto->SetActive(true);
        NewSession(Form2.get(), "Manual", "Manual")->SetActive(true);
        // With a null owner and no smart pointer holding it, nothing but the session list can free
        // this session.
        host::Create<TKVRSession>(nullptr)->SetSessionName("Loose");  // the session list frees it
        Sessions()->GetSession("Loose")->SetActive(true);
        ASSERT_TRUE(DefaultSession()->Active());
        // Blocks of 16, 32, 48 and 64 bytes go into the calc value list. Shut-down has to free
        // them for the total to return to the baseline.
        for (int I = 0; I < 4; ++I) CalcValueList()->Add(MemoryManager.GetMem(16 * (I + 1)));
        EXPECT_EQ(CalcValueList()->Count(), 4u);

        FinalizeKVRMain();
        // After shut-down each global accessor gives null or raises its own code, and the sessions
        // are gone from both forms.
        EXPECT_EQ(Sessions(), nullptr);
        EXPECT_EQ(DefaultSession(), nullptr);
        EXPECT_EQ(CalcValueList(), nullptr);
        EXPECT_EQ(Form1->ComponentCount(), 0u);
        EXPECT_EQ(Form2->ComponentCount(), 0u);
        EXPECT_EQ(RaisedBy([] { GetGlobalSessionManager(); }).Code, errEngineNotInitialized);
        EXPECT_EQ(RaisedBy([] { DatabaseDataList(); }).Code, errLocalEngineNotStarted);
        EXPECT_EQ(CurrentSessionManager(), nullptr);
        EXPECT_EQ(MemoryManager.TotalAllocated(), Allocated) << "cycle " << Cycle;
        FinalizeKVRMain();  // a second shut-down does nothing
    }
}

TEST(KVRMain, SessionOutlivingShutDownTouchesNothingFreed) {
    TRestartAtEnd Restart;
    FinalizeKVRMain();
    // Made while the unit is down, so there is no session list for it to join and no default
    // session.
    TComponentPtr<TKVRSession> Late = NewOwnerless("Late", "Late");
    EXPECT_FALSE(Late->IsDefault());
    Late->SetActive(true);  // a private manager; there is no default session to start
    EXPECT_TRUE(Late->Active());
    Late->SetActive(false);
    // Automatic names need the session list. Without it the call raises errSessionListMissing and
    // leaves AutoSessionName off.
    const TRaised Auto = RaisedBy([&] { Late->SetAutoSessionName(true); });
    EXPECT_EQ(Auto.Code, errSessionListMissing);
    EXPECT_EQ(Auto.Text, "The session list does not exist - Native error: 36000");
    EXPECT_FALSE(Late->AutoSessionName());
    // Left active across a start-up and shut-down to show that an active session outside any list
    // can be freed later.
    Late->SetActive(true);
    InitializeKVRMain();
    EXPECT_EQ(Sessions()->FindSession("Late"), nullptr);  // it joined no list
    FinalizeKVRMain();
    Late.reset();  // freed active, after shut-down
    // The test passes by getting here without a crash.
    SUCCEED();
}

TEST(KVRMain, RuntimeStartsAndStopsTheUnit) {
    TRestartAtEnd Restart;
    FinalizeKVRMain();
    {
        // The runtime object starts the unit when made and shuts it down when it leaves this
        // block.
        const TKVRMainRuntime Runtime;
        EXPECT_NE(Sessions(), nullptr);
        EXPECT_EQ(DefaultSession()->SessionName(), "Default");
        // Memory() is the first item of the database data list.
        EXPECT_EQ(&DatabaseDataList().Memory(), DatabaseDataList().Items()[0].get());
        InitializeKVRMain();  // running already: nothing
        // Still only the default session, so the extra start-up made no second one.
        EXPECT_EQ(Sessions()->Count(), 1u);
    }
    // After the block the unit is down; Restart brings it back for later tests.
    EXPECT_EQ(Sessions(), nullptr);
    EXPECT_EQ(CalcValueList(), nullptr);
}

}  // namespace
