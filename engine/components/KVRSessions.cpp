/*
 * Keeps the process-wide session state (the session list, the session "Default", the engine's
 * global manager and the current-manager pointer) and implements the session list and session
 * components over it. CreateSessions makes the list and the default session; FreeSessions frees
 * every session, last first, then stops the engine. Activating the default session starts the
 * engine and borrows its global manager, while any other session first activates the default one
 * and then makes a private manager. Deactivation closes or frees the bound databases and hands the
 * current-manager variable on. The recursive global component lock guards manager switches,
 * automatic numbers and database binding, and session methods may re-enter it.
 */
#include "engine/components/KVRSessions.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <type_traits>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "platform/Collation.h"

namespace {

// Process-wide state. Plain pointers and trivially destructible values: nothing of it runs after main
// returns, and a component freed after shut-down finds nil rather than freed memory.
TKVRSessionList* GSessionList = nullptr;
// Not owned here: the session list frees it. The session's destructor and FreeSessions both clear
// it, so it never outlives that session.
TKVRSession* GDefaultSession = nullptr;
// Guarded by the global component lock.
TKVRSessionComponentManager* GEngineManager = nullptr;   // made by StartEngine, freed by StopEngine
// StopEngine clears it when it holds the global manager; a non-default session's deactivation
// moves it to the default session's manager.
TKVRSessionComponentManager* GCurrentManager = nullptr;  // borrowed: the engine's or a session's
// Makes StartEngine and StopEngine idempotent: a second call of either finds the flag and returns.
bool GEngineStarted = false;
// Relaxed ordering: only the flag itself is read, and nothing else is published through it.
std::atomic<bool> GDesignMode{false};

static_assert(std::is_trivially_destructible_v<std::recursive_mutex>,
              "the global component lock must outlive every component, so it is never destroyed");

// Every name match in this file goes through here: session names, database names and members'
// session names, without regard to case.
bool SameText(const std::string& A, const std::string& B) { return platform::CompareTextA(A, B, true) == 0; }

}  // namespace

// ---- process-wide state -------------------------------------------------------------------------------------

std::recursive_mutex& GlobalComponentLock() noexcept {
    // A function-local static, made on first use, so a component built during static
    // initialisation still finds the lock.
    static std::recursive_mutex Lock;
    return Lock;
}

void StartEngine() {
    std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
    // A second start keeps the existing manager, so sessions that borrowed it keep a valid
    // pointer.
    if (GEngineStarted) return;
    GEngineManager = new TKVRSessionComponentManager;
    // Starting makes the global manager current, whatever manager was current before.
    GCurrentManager = GEngineManager;
    GEngineStarted = true;
}

void StopEngine() noexcept {
    std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
    if (!GEngineStarted) return;
    GEngineStarted = false;
    // Cleared before the delete so the variable never points at freed memory; a non-default
    // session's manager that is current stays current.
    if (GCurrentManager == GEngineManager) GCurrentManager = nullptr;
    delete GEngineManager;
    GEngineManager = nullptr;
}

TKVRSessionComponentManager* GetGlobalSessionManager() {
    std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
    // The default session's activation calls StartEngine just before this, so it always finds the
    // manager.
    if (!GEngineStarted) throw EKVRException(errEngineNotInitialized, "Database Engine is not initialized");
    return GEngineManager;
}

TKVRSessionComponentManager* CurrentSessionManager() noexcept {
    std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
    return GCurrentManager;
}

// Read without the lock; nil before CreateSessions and after FreeSessions.
TKVRSessionList* Sessions() noexcept { return GSessionList; }
TKVRSession* DefaultSession() noexcept { return GDefaultSession; }

bool DesignMode() noexcept { return GDesignMode.load(std::memory_order_relaxed); }
void SetDesignMode(bool Value) noexcept { GDesignMode.store(Value, std::memory_order_relaxed); }

void CreateSessions() {
    // GSessionList is set before the default session is made, so its constructor joins the list
    // and, the list being empty, becomes the default one.
    if (GSessionList) return;
    GSessionList = new TKVRSessionList;
    try {
        GDefaultSession = host::Create<TKVRSession>(nullptr);  // the list frees it
        GDefaultSession->SetSessionName("Default");
    } catch (...) {
        // FreeSessions frees whatever was made and resets GSessionList, so a later CreateSessions
        // can try again.
        FreeSessions();
        throw;
    }
}

void FreeSessions() noexcept {
    TKVRSessionList* List = GSessionList;
    if (!List) return;
    // The sessions close while the list is still reachable: each destructor gives back its number
    // and leaves the list through GSessionList.
    List->CloseAll();
    // Cleared before the delete so a session made afterwards joins no list; the list's destructor
    // runs CloseAll again on an empty list.
    GSessionList = nullptr;
    GDefaultSession = nullptr;
    delete List;
    // The engine may have been started without the default session.
    StopEngine();
}

// ---- TKVRSessionList ----------------------------------------------------------------------------------------

TKVRSessionList::~TKVRSessionList() { CloseAll(); }

void TKVRSessionList::AddSession(TKVRSession* Session) {
    auto L = FSessions.LockList();
    // Only a session added to an empty list is marked default; nothing here clears the mark.
    if (L->empty()) Session->FDefault = true;
    L->push_back(Session);
}

void TKVRSessionList::RemoveSession(TKVRSession* Session) noexcept {
    auto L = FSessions.LockList();
    // Only the first occurrence is removed.
    for (auto It = L->begin(); It != L->end(); ++It) {
        if (*It != Session) continue;
        L->erase(It);
        return;
    }
}

void TKVRSessionList::CloseAll() noexcept {
    // Each round takes the last session under the list's lock and frees it outside that lock, so
    // its deactivation can take the global component lock without inverting the lock order.
    for (;;) {
        TKVRSession* Last;
        {
            auto L = FSessions.LockList();
            if (L->empty()) return;
            Last = L->back();
        }
        // The session's destructor deactivates it and calls RemoveSession.
        host::Free(Last);  // leaves the list in its destructor
        // A session already on its way out further up the stack is only dropped.
        auto L = FSessions.LockList();
        // Without this pop, a session whose Free left it in the list would be taken again on every
        // round and the loop would never end.
        if (!L->empty() && L->back() == Last) L->pop_back();
    }
}

TKVRSession* TKVRSessionList::FindSession(const std::string& Name) {
    // FindSession("") gives the default session, which may be nil after it was freed.
    if (Name.empty()) return DefaultSession();
    auto L = FSessions.LockList();
    for (TKVRSession* S : *L)
        if (SameText(S->FSessionName, Name)) return S;
    return nullptr;
}

TKVRSession* TKVRSessionList::GetSession(const std::string& Name) {
    TKVRSession* S = FindSession(Name);
    if (!S) throw EKVRException::Fmt(errInvalidSessionName, "Invalid session name '%s'", {Name});
    return S;
}

std::size_t TKVRSessionList::Count() { return FSessions.LockList()->size(); }

// Taking and setting the bit under one lock keeps two sessions from getting the same number.
int TKVRSessionList::TakeSessionNumber() {
    std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
    // OpenBit gives the lowest clear bit: with bits 0 and 2 set, the number is 1.
    const std::size_t Number = FSessionNumbers.OpenBit();
    FSessionNumbers.Set(Number, true);
    return int(Number);
}

void TKVRSessionList::ReleaseSessionNumber(int Number) noexcept {
    // -1 means no number held, so callers release without checking first.
    if (Number < 0) return;
    std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
    FSessionNumbers.Set(std::size_t(Number), false);
}

// ---- TKVRSession --------------------------------------------------------------------------------------------

TKVRSession::TKVRSession(host::TComponent* AOwner)
    : host::TComponent((CheckAutoSessionOwner(AOwner, false), AOwner)) {
    // A session made after FreeSessions joins no list.
    if (GSessionList) GSessionList->AddSession(this);
}

TKVRSession::~TKVRSession() {
    try {
        // Errors from the quiet deactivation are swallowed, since a destructor must not throw.
        if (Active()) StartSession(false);
    } catch (...) {
    }
    if (GSessionList) {
        // The number goes back before FSessionNumber is reset, so the bit is cleared for the
        // number actually held.
        GSessionList->ReleaseSessionNumber(FSessionNumber);
        GSessionList->RemoveSession(this);
    }
    FSessionNumber = -1;
    if (GDefaultSession == this) GDefaultSession = nullptr;
    // The databases still bound here (closed by the deactivation) forget the session; those bound to a
    // session other than "Default" forget its name too.
    {
        std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
        // Runs after the deactivation, so these are the databases still bound; each loses its back
        // pointer so none reaches into the freed session.
        for (TKVRDatabase* D : FDatabases) {
            D->FSession = nullptr;
            if (!FDefault) D->FSessionName.clear();
        }
        FDatabases.clear();
    }
    // The databases the session made on demand call back into it while they go.
    DestroyComponents();
}

void TKVRSession::SetActive(bool Value) {
    // While loading, Value is only recorded; Loaded applies it once the other properties are
    // streamed in.
    if (IsLoading()) {
        FStreamedActive = Value;
        return;
    }
    // StartSession checks again under the lock, since another thread may change the state between
    // here and there.
    if (Value != Active()) StartSession(Value);
}

void TKVRSession::StartSession(bool Value) {
    std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
    // The check under the lock makes the activation and deactivation below run at most once per
    // change of state.
    if (Value == Active()) return;
    if (Value)
        Activate();
    else
        Deactivate();
}

void TKVRSession::Activate() {
    // The handler runs first, so it can set the session name or activate the session itself.
    if (OnStartup) OnStartup(*this);
    if (FSessionName.empty()) host::DatabaseError("Session name missing", this);
    TKVRSession* Default = DefaultSession();
    // Activating any other session first activates the default one, which starts the engine; the
    // recursive lock lets that nested activation take the lock again.
    if (Default && Default != this) Default->SetActive(true);
    if (Active()) return;  // OnStartup made it so
    if (FDefault) {
        // StartEngine is idempotent, so GetGlobalSessionManager finds the engine started.
        StartEngine();
        FManager = GetGlobalSessionManager();
    } else {
        // The session owns its private manager through FOwnManager; FManager being non-nil is what
        // Active() reports.
        FOwnManager = std::make_unique<TKVRSessionComponentManager>();
        FManager = FOwnManager.get();
    }
}

void TKVRSession::Deactivate() {
    // The session's own manager is made current while its databases close.
    GCurrentManager = FManager;
    // The bound databases, last first: one made on demand is freed, any other closed. A database that fails
    // to close does not keep the others open; the first error passes once the session is inactive.
    std::exception_ptr Failure;
    // Walks from last to first; freeing a database made on demand removes it from FDatabases
    // through RemoveDatabase.
    for (std::size_t I = FDatabases.size(); I-- > 0;) {
        // Guards against the vector shrinking by more than one entry: with three entries, freeing
        // the one at index 2 and one other leaves one entry, and index 1 is then skipped.
        if (I >= FDatabases.size()) continue;
        TKVRDatabase* D = FDatabases[I];
        if (D->Temporary()) {
            // A database already being destroyed is left to that destruction rather than freed
            // twice.
            if (!D->IsDestroying()) host::Free(D);
            continue;
        }
        try {
            D->Close();
        } catch (...) {
            // Only the first failure is kept; later ones are dropped.
            if (!Failure) Failure = std::current_exception();
        }
    }
    if (FDefault) {
        StopEngine();
        // FManager pointed at the global manager StopEngine has just freed, so the variable must
        // not keep it.
        if (GCurrentManager == FManager) GCurrentManager = nullptr;
    } else {
        FOwnManager.reset();
        const TKVRSession* Default = DefaultSession();
        // The current manager falls back to the default session's manager; nil when that session
        // is gone or inactive.
        GCurrentManager = Default ? Default->FManager : nullptr;
    }
    // From here Active() is false, before any error passes on.
    FManager = nullptr;
    if (Failure) std::rethrow_exception(Failure);
}

void TKVRSession::Lock() {
    // On success the lock stays held until Unlock; TKVRSessionLock pairs the two calls for a
    // scope, and the lock's reentrancy allows nesting.
    GlobalComponentLock().lock();
    try {
        MakeCurrent();
    } catch (...) {
        GlobalComponentLock().unlock();
        throw;
    }
}

void TKVRSession::Unlock() { GlobalComponentLock().unlock(); }

void TKVRSession::MakeCurrent() {
    std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
    // An active session's manager becomes current; an inactive one activates instead.
    if (FManager)
        GCurrentManager = FManager;
    else
        SetActive(true);
}

void TKVRSession::CheckInactive() const {
    if (Active()) host::DatabaseError("Cannot perform this operation on an active session", this);
}

void TKVRSession::SetAutoSessionName(bool Value) {
    // Setting the same value again does nothing.
    if (Value == FAutoSessionName) return;
    if (!Value) {
        FAutoSessionName = false;
        // Turning it off keeps the name the session had and only gives the number back.
        if (GSessionList) GSessionList->ReleaseSessionNumber(FSessionNumber);
        FSessionNumber = -1;
        return;
    }
    // Both checks run before a number is taken, so a refusal leaves no number held.
    CheckInactive();
    CheckAutoSessionOwner(Owner(), true, this);
    if (!GSessionList) throw EKVRException(errSessionListMissing, "The session list does not exist");
    // The number is taken before the name is made, since the name is built from it.
    FSessionNumber = GSessionList->TakeSessionNumber();
    FAutoSessionName = true;
    try {
        MakeAutoSessionName();
    } catch (...) {
        // A name that cannot be had leaves the session as it was, its number free for others.
        FAutoSessionName = false;
        GSessionList->ReleaseSessionNumber(FSessionNumber);
        FSessionNumber = -1;
        throw;
    }
}

void TKVRSession::SetSessionName(const std::string& Value) {
    // FRenaming lets MakeAutoSessionName through while AutoSessionName blocks every other writer.
    if (FAutoSessionName && !FRenaming)
        host::DatabaseError("Cannot modify SessionName while AutoSessionName is enabled", this);
    CheckInactive();
    // Empty names skip the duplicate check, since FindSession("") would give the default session.
    if (!Value.empty() && GSessionList) {
        const TKVRSession* Other = GSessionList->FindSession(Value);
        // The session itself is excluded, so setting its own name again passes.
        if (Other && Other != this) host::DatabaseErrorFmt("Duplicate session name '%s'", {Value}, this);
    }
    FSessionName = Value;
}

void TKVRSession::CheckAutoSessionOwner(host::TComponent* Owner, bool Enabling, const TKVRSession* Self) {
    // An ownerless session has no siblings to check.
    if (!Owner) return;
    for (std::size_t I = 0; I < Owner->ComponentCount(); ++I) {
        host::TComponent* C = Owner->Components(I);
        // The asking session and components already being destroyed are not counted.
        if (C == Self || C->IsDestroying()) continue;
        const auto* Other = dynamic_cast<const TKVRSession*>(C);
        if (!Other) continue;
        // While enabling, any other session of the owner refuses.
        if (Enabling)
            host::DatabaseError("Cannot enable AutoSessionName property with more than one session on a form or "
                                "data-module",
                                Self);
        // While joining, only a sibling that names itself automatically refuses.
        if (Other->FAutoSessionName)
            host::DatabaseErrorFmt("Cannot add a session to the form or data-module while session '%s' has "
                                   "AutoSessionName enabled",
                                   {Other->Name()}, Self);
    }
}

void TKVRSession::MakeAutoSessionName() {
    // The guard clears FRenaming on a throw from SetSessionName too.
    struct TRenaming {
        bool& Flag;
        explicit TRenaming(bool& F) : Flag(F) { Flag = true; }
        ~TRenaming() { Flag = false; }
    };
    {
        TRenaming R(FRenaming);
        // Example: a component named "Session1" holding number 0 gets SessionName "Session1_1".
        SetSessionName(host::Format("%s_%d", {Name(), FSessionNumber + 1}));
    }
    // Runs after the guard is gone, so members see the final name.
    PropagateSessionName();
}

void TKVRSession::PropagateSessionName() {
    host::TComponent* O = Owner();
    if (!O) return;
    for (std::size_t I = 0; I < O->ComponentCount(); ++I) {
        host::TComponent* C = O->Components(I);
        if (C->IsDestroying()) continue;
        auto* Member = dynamic_cast<IKVRSessionMember*>(C);
        // Members already carrying the name are skipped; the others go through their own writer,
        // whose checks may raise.
        if (Member && !SameText(Member->GetSessionName(), FSessionName)) Member->SetSessionName(FSessionName);
    }
}

void TKVRSession::Loaded() {
    // The base class finishes loading first, so the owner's components exist before the name is
    // propagated.
    host::TComponent::Loaded();
    if (FAutoSessionName) PropagateSessionName();
    // Activation comes after the propagation, so the members already carry the session's name.
    if (FStreamedActive) SetActive(true);
}

void TKVRSession::Notification(host::TComponent* AComponent, host::TOperation Operation) {
    host::TComponent::Notification(AComponent, Operation);
    // Only an insert is looked at closer: a component being removed may be half destroyed.
    if (!FAutoSessionName || Operation != host::opInsert || !AComponent || AComponent == this) return;
    // Only components of this session's own owner join it.
    if (!Owner() || AComponent->Owner() != Owner()) return;
    if (auto* Member = dynamic_cast<IKVRSessionMember*>(AComponent)) Member->AutoSessionJoined(*this);
}

void TKVRSession::SetName(const std::string& Value) {
    host::TComponent::SetName(Value);
    // A new component name gives a new session name; SetSessionName's CheckInactive raises for an
    // active session after the component name has changed.
    if (FAutoSessionName) MakeAutoSessionName();
}

// ---- databases ----------------------------------------------------------------------------------------------

void TKVRSession::AddDatabase(TKVRDatabase* Database) {
    std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
    // No duplicate check: binding the same database twice lists it twice.
    FDatabases.push_back(Database);
}

void TKVRSession::RemoveDatabase(TKVRDatabase* Database) noexcept {
    std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
    // Only the first occurrence is removed.
    const auto It = std::find(FDatabases.begin(), FDatabases.end(), Database);
    if (It != FDatabases.end()) FDatabases.erase(It);
}

TKVRDatabase* TKVRSession::FindDatabase(const std::string& Name) {
    // TKVRSessionLock also makes the session current, activating it when inactive.
    TKVRSessionLock G(*this);
    for (TKVRDatabase* D : FDatabases) {
        // Databases being destroyed, and unnamed ones not made on demand, are skipped.
        if (D->IsDestroying() || (D->DatabaseName().empty() && !D->Temporary())) continue;
        if (SameText(D->DatabaseName(), Name)) return D;
    }
    return nullptr;
}

TKVRDatabase* TKVRSession::FindDatabaseForOwner(const std::string& Name, host::TComponent* Owner) {
    TKVRSessionLock G(*this);
    if (Owner) {
        // A database of the caller's own owner that shares its handle is preferred over any other
        // of that name.
        for (TKVRDatabase* D : FDatabases)
            if (!D->IsDestroying() && D->Owner() == Owner && D->HandleShared() && SameText(D->DatabaseName(), Name))
                return D;
    }
    return FindDatabase(Name);
}

TKVRDatabase* TKVRSession::AcquireDatabase(const std::string& Name, host::TComponent* Owner) {
    TKVRSessionLock G(*this);
    // The whole find-or-make-and-open runs under the session's lock, so two datasets do not make
    // two databases of one name.
    TKVRDatabase* Database = FindDatabaseForOwner(Name, Owner);
    TKVRDatabase* Made = nullptr;
    try {
        if (!Database) {
            // Owned by the session as a component, so the session's component destruction frees
            // any that are left.
            Made = Database = host::Create<TKVRDatabase>(this);
            // The temporary mark is what makes ReleaseDatabase and Deactivate free it rather than
            // close it.
            Database->FTemporary = true;
            Database->SetDatabaseName(Name);
            Database->SetKeepConnection(FKeepConnections);
            Database->SetSilentMode(true);
        }
        Database->Open();
        // The count rises only after Open succeeds, so a failed open leaves a found database's
        // count as it was.
        ++Database->FUserCount;
    } catch (...) {
        // Only a database made by this call is freed; a found one stays bound.
        if (Made) host::Free(Made);
        throw;
    }
    return Database;
}

void TKVRSession::ReleaseDatabase(TKVRDatabase* Database) {
    std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
    // The count never goes below 0.
    if (Database->FUserCount > 0) --Database->FUserCount;
    // A database still in use, or one that keeps its connection, stays open.
    if (Database->FUserCount != 0 || Database->KeepConnection()) return;
    if (!Database->Temporary())
        Database->Close();
    else if (!Database->IsDestroying())
        host::Free(Database);
}

std::shared_ptr<TKVRLocalSession> TKVRSession::FindSharedHandle(const std::string& Name) {
    TKVRSessionLock G(*this);
    for (TKVRDatabase* D : FDatabases)
        if (D->Connected() && D->HandleShared() && !D->IsDestroying() && SameText(D->DatabaseName(), Name))
            return D->FHandle;
    return nullptr;
}
