#pragma once
// Sessions and the global component lock.
//
//   TKVRSessionList   every TKVRSession of the process, in order of creation; the first session it takes
//                     (the session "Default", made at start-up) is the default one
//   TKVRSession       a component by whose SessionName datasets and databases find their session; active
//                     exactly while it holds a TKVRSessionComponentManager: the default session holds the
//                     engine's global manager (StartEngine), every other session a private one
//
// The current-manager variable holds the global manager that StartEngine makes, or the manager of the
// session that made itself current last. The global component lock serialises session activation and
// deactivation, automatic session numbers and, for the database and dataset components, database open and
// release.
//
// Lock order, outermost first: the global component lock, the registry of open databases, a database
// object. The session list's own lock guards only its list; nothing takes the global component lock inside
// it.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/HostComponent.h"

class TKVRDatabase;
class TKVRLocalSession;
class TKVRSession;

// A session's hold on the engine. It carries no data: holding one is what makes a session active.
class TKVRSessionComponentManager {};

// What a database or dataset component offers to the session that names itself automatically after the
// owner they share: found by dynamic_cast among the owner's components.
class IKVRSessionMember {
public:
    virtual const std::string& GetSessionName() const = 0;
    // The SessionName property's writer, with its checks.
    virtual void SetSessionName(const std::string& Value) = 0;
    // This component was inserted into the owner of Session, which names itself automatically: a dataset
    // takes Session's name, a database is bound to Session.
    virtual void AutoSessionJoined(TKVRSession& Session) = 0;

protected:
    ~IKVRSessionMember() = default;
};

class TKVRSessionList {
public:
    TKVRSessionList() = default;
    // CloseAll.
    ~TKVRSessionList();
    TKVRSessionList(const TKVRSessionList&) = delete;
    TKVRSessionList& operator=(const TKVRSessionList&) = delete;

    // Appends Session; when the list is empty, Session becomes the default one.
    void AddSession(TKVRSession* Session);
    // Session leaves the list; nothing when it is not in it.
    void RemoveSession(TKVRSession* Session) noexcept;
    // Frees every session, last first; each deactivates as it goes. Sessions are freed outside the list's
    // lock, so that their deactivation takes the global component lock in the order above.
    void CloseAll() noexcept;
    // An empty Name gives DefaultSession(); else the first session whose SessionName equals Name without
    // regard to case; nil when none.
    TKVRSession* FindSession(const std::string& Name);
    // FindSession, else EKVRException 20002 "Invalid session name '%s'".
    TKVRSession* GetSession(const std::string& Name);
    std::size_t Count();

    // The lowest automatic number no session holds, now held; under the global component lock.
    int TakeSessionNumber();
    // Number is free again; nothing for -1.
    void ReleaseSessionNumber(int Number) noexcept;

private:
    host::TThreadList<TKVRSession*> FSessions;
    host::TBits FSessionNumbers;  // bit n set while a session with AutoSessionName holds number n
};

class TKVRSession : public host::TComponent {
public:
    // Refuses to join an owner whose session names itself automatically (CheckAutoSessionOwner), then joins
    // the session list (when the component unit runs: a session made after shut-down joins none).
    explicit TKVRSession(host::TComponent* AOwner);
    // Deactivates quietly, gives back its automatic number and leaves the session list.
    ~TKVRSession() override;

    // ---- properties ----
    bool Active() const { return FManager != nullptr; }
    // While the component is loading, only records Value for Loaded; otherwise activates or deactivates
    // (see the top of this file). Activation raises "Session name missing" for an empty SessionName.
    void SetActive(bool Value);
    bool AutoSessionName() const { return FAutoSessionName; }
    // True: the session must be inactive and alone among its owner's sessions; it takes the lowest free
    // number and names itself Name + "_" + (number + 1). False gives the number back.
    void SetAutoSessionName(bool Value);
    bool KeepConnections() const { return FKeepConnections; }
    void SetKeepConnections(bool Value) { FKeepConnections = Value; }
    const std::string& SessionName() const { return FSessionName; }
    // Refused while AutoSessionName is on, while the session is active, and for a name another session has.
    void SetSessionName(const std::string& Value);
    // Called at the start of every activation.
    std::function<void(TKVRSession&)> OnStartup;

    // Whether this is the first session its list ever took.
    bool IsDefault() const { return FDefault; }
    // The manager the session holds; nil while inactive.
    TKVRSessionComponentManager* Manager() const { return FManager; }

    // Enters the global component lock and makes the session current (activating it when inactive); when
    // that raises, the lock is left again. Unlock leaves it.
    void Lock();
    void Unlock();
    // Puts the session's manager into the current-manager variable; an inactive session activates.
    void MakeCurrent();
    // "Cannot perform this operation on an active session" when active.
    void CheckInactive() const;

    // Raises when a session cannot join Owner (Enabling False) or cannot name itself automatically there
    // (Enabling True); Self, the session asking, is not counted among Owner's sessions.
    static void CheckAutoSessionOwner(host::TComponent* Owner, bool Enabling, const TKVRSession* Self = nullptr);
    // SessionName := Name + "_" + (number + 1), then PropagateSessionName.
    void MakeAutoSessionName();
    // Every member component of the owner whose SessionName differs (without regard to case) gets this
    // session's name through its writer.
    void PropagateSessionName();

    // ---- databases ----
    // The database components bound to the session, in order of binding. The session owns only those it
    // made on demand.
    std::size_t DatabaseCount() const { return FDatabases.size(); }
    TKVRDatabase* Databases(std::size_t Index) const { return FDatabases.at(Index); }
    void AddDatabase(TKVRDatabase* Database);
    // Under the global component lock; nothing when Database is not bound here.
    void RemoveDatabase(TKVRDatabase* Database) noexcept;
    // The first bound database whose DatabaseName (set, or made on demand) equals Name without regard to
    // case; nil when none.
    TKVRDatabase* FindDatabase(const std::string& Name);
    // With Owner: the first bound HandleShared database of that name owned by Owner; when there is none (or
    // no Owner), FindDatabase.
    TKVRDatabase* FindDatabaseForOwner(const std::string& Name, host::TComponent* Owner);
    // A dataset takes its database: the one FindDatabaseForOwner finds, else a new one owned by the session,
    // made on demand (silent, KeepConnection as KeepConnections), is opened and its user count raised. When
    // that fails, a database made here is freed again and the error passes.
    TKVRDatabase* AcquireDatabase(const std::string& Name, host::TComponent* Owner);
    // A dataset gives its database back: the user count falls; at 0, a database that does not keep its
    // connection is freed when the session made it on demand, else closed. The caller holds Lock.
    void ReleaseDatabase(TKVRDatabase* Database);
    // The engine session of the first connected HandleShared database of that name; nil when none.
    std::shared_ptr<TKVRLocalSession> FindSharedHandle(const std::string& Name);

    // ---- host::TComponent ----
    void Loaded() override;
    void Notification(host::TComponent* AComponent, host::TOperation Operation) override;
    void SetName(const std::string& Value) override;

private:
    friend class TKVRSessionList;
    // Activation or deactivation, under the global component lock.
    void StartSession(bool Value);
    void Activate();
    void Deactivate();

    TKVRSessionComponentManager* FManager = nullptr;             // the held manager; nil while inactive
    std::unique_ptr<TKVRSessionComponentManager> FOwnManager;    // a non-default session's private manager
    std::string FSessionName;
    bool FAutoSessionName = false;
    bool FKeepConnections = true;
    bool FStreamedActive = false;  // Active as set while loading
    bool FDefault = false;
    bool FRenaming = false;        // set while MakeAutoSessionName assigns SessionName
    int FSessionNumber = -1;       // the automatic number held; -1 when none
    std::vector<TKVRDatabase*> FDatabases;  // bound databases; owned only when made on demand (as components)
};

// Holds a session's Lock for a scope.
class TKVRSessionLock {
public:
    explicit TKVRSessionLock(TKVRSession& Session) : FSession(Session) { Session.Lock(); }
    ~TKVRSessionLock() { FSession.Unlock(); }
    TKVRSessionLock(const TKVRSessionLock&) = delete;
    TKVRSessionLock& operator=(const TKVRSessionLock&) = delete;

private:
    TKVRSession& FSession;
};

// The global component lock: reentrant, outermost of the engine's locks. It lives for the whole process.
std::recursive_mutex& GlobalComponentLock() noexcept;

// Makes the engine's global manager the current one and marks the engine started; nothing when started.
void StartEngine();
// When started: frees the global manager (clearing the current-manager variable when it holds it) and
// marks the engine stopped. The default session's deactivation calls it; while the default session is
// active, deactivate that session instead, or it keeps holding a manager that no longer exists.
void StopEngine() noexcept;
// The global manager StartEngine made; EKVRException 20007 "Database Engine is not initialized" while the
// engine is stopped.
TKVRSessionComponentManager* GetGlobalSessionManager();
// The current-manager variable; nil when none.
TKVRSessionComponentManager* CurrentSessionManager() noexcept;

// The process's session list and its session "Default"; nil before start-up and after shut-down.
TKVRSessionList* Sessions() noexcept;
TKVRSession* DefaultSession() noexcept;

// Set while components are made by an owner in design state; there is no designer, so it stays False.
bool DesignMode() noexcept;
void SetDesignMode(bool Value) noexcept;

// Start-up step of the component unit: makes the session list and the session "Default" (no owner, not
// active). Nothing when the list exists.
void CreateSessions();
// Shut-down step: frees every session (each deactivating) and the session list; nothing when there is none.
void FreeSessions() noexcept;
