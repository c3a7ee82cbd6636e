#pragma once
// TKVRDatabase: the component through which an application reaches one database, a file on disk or the
// process-wide "MEMORY" and "TEMP". While connected it holds an engine session (a TKVRLocalSession); it makes
// and deletes database files, asks for the password when the file refuses the one it has, asks whether a
// file that was not closed cleanly is to be repaired, runs transactions, and closes the datasets that use it
// when it disconnects.
//
// A database is bound to one session (TKVRSession) and found there by DatabaseName. Databases of one name
// with HandleShared set share one engine session: the first to connect makes it, the others borrow it. The
// engine session is use-counted: whichever of them lets it go last disconnects and frees it, so closing the
// database that made it leaves the borrowers working.
//
// Open, in order:
//   1. HandleShared: the engine session of a connected HandleShared database of the same name in the
//      session, when there is one, is borrowed, and the open is done.
//   2. Under the global component lock: a file that does not exist is refused (not for a database the
//      session made on demand); a new engine session takes the settings and connects. A file that needs
//      repair asks (unless SilentMode): the repair box, or the notice of a file of the old format. A file
//      that refuses the password (30445) asks for another (OnPassword, else the password dialog unless
//      SilentMode) and tries again; 20298, a password that differs from the one this process opened the file
//      with, is never retried.
//   3. ReadOnly, the cipher id, the page size, pages per extent and MaxConnections take the file's values.
// A failed open leaves the database disconnected and nothing of the file joined, so a retry starts afresh.
//
// Errors: the state and setting checks raise host database errors (EDatabaseError) with the component's
// name as context; the engine's errors pass as EKVRException with their native code.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/KVRPasswordDialog.h"
#include "engine/components/KVRSessions.h"
#include "host/HostComponent.h"
#include "host/HostStrings.h"

class TKVRLocalSession;
class TfrmWait;
class TKVRDatabase;

// What a dataset offers the database it uses: the database closes it through ReleaseConnection, which
// takes the dataset out of the database's list. Queries are released before the other datasets. A database
// that goes while a dataset refuses to close (an event of its that raises) closes it through
// ReleaseConnectionQuietly, so that no dataset keeps the database.
class IKVRDatabaseUser {
public:
    virtual void ReleaseConnection() = 0;
    // Closes without events and lets the database go, whatever fails on the way. Never raises.
    virtual void ReleaseConnectionQuietly() noexcept = 0;
    virtual bool IsQuery() const = 0;

protected:
    ~IKVRDatabaseUser() = default;
};

// The reasons for which a dataset holds its database; the first reason acquires the database, clearing
// the last releases it.
enum class TKVRDatabaseUse : std::uint8_t {
    CursorOpen = 0,
    PreparedQuery = 1,
    ExecutingStatement = 2,
    TableOperation = 3,  // a table created, deleted, emptied or renamed
    FieldList = 4,
    IndexList = 5,
    ProviderTransaction = 10,
    RepairOpen = 11,
};

// Progress of a long operation (import, copy, restructure, repair): the percentage done; clearing Continue
// stops the operation after the current record.
using TKVRProgressEvent = std::function<void(host::TComponent& Sender, std::int32_t PercentDone, bool& Continue)>;
// Before and after a database's repair or copy.
using TKVRDatabaseNotifyEvent = std::function<void(TKVRDatabase& Sender)>;

// The components' CurrentVersion: the engine's format version with two decimals and a point, whatever the
// locale or the host's decimal separator, then a blank ("7.30 ").
std::string KVRCurrentVersionText();

class TKVRDatabase : public host::TComponent, public IKVRSessionMember, public IKVRPasswordTarget {
public:
    static constexpr std::int32_t DefaultPageSize = 4096;
    static constexpr std::int32_t DefaultPagesPerExtent = 8;
    static constexpr std::int32_t DefaultMaxConnections = 500;

    // Binds the database to AOwner when it is a session, else to the session "Default", and joins that
    // session's list.
    explicit TKVRDatabase(host::TComponent* AOwner);
    // Closes quietly, lets the datasets go and leaves the session.
    ~TKVRDatabase() override;

    // ---- properties ----
    bool Connected() const { return FHandle != nullptr; }
    // While loading, only records Value for Loaded; otherwise opens or closes.
    void SetConnected(bool Value);
    // Always "7.30 ", whatever the decimal separator; a written value is ignored.
    std::string CurrentVersion() const { return KVRCurrentVersionText(); }
    void SetCurrentVersion(const std::string&) {}
    const std::string& DatabaseFileName() const { return FDatabaseFileName; }
    // A change closes the database.
    void SetDatabaseFileName(const std::string& Value);
    const std::string& DatabaseName() const { return FDatabaseName; }
    // Refused while open ("Cannot perform this operation on an open database") and for a name another
    // database of the session has ("Duplicate database name '%s'"; two HandleShared databases may share one).
    void SetDatabaseName(const std::string& Value);
    bool Exclusive() const { return FExclusive; }
    void SetExclusive(bool Value) { FExclusive = Value; }
    const std::string& Password() const { return FPassword; }
    void SetPassword(const std::string& Value) override { FPassword = Value; }
    // After an open: whether the engine opened the file read-only.
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool Value) { FReadOnly = Value; }
    bool HandleShared() const { return FHandleShared; }
    void SetHandleShared(bool Value) { FHandleShared = Value; }
    bool KeepConnection() const { return FKeepConnection; }
    // False with no dataset using the database closes it.
    void SetKeepConnection(bool Value);
    // Session slots of a new file; after an open, the file's value.
    std::int32_t MaxConnections() const { return FMaxConnections; }
    void SetMaxConnections(std::int32_t Value) { FMaxConnections = Value; }
    bool MultiUser() const { return FMultiUser; }
    void SetMultiUser(bool Value) { FMultiUser = Value; }
    const std::string& SessionName() const { return FSessionName; }
    // Refused while open; binds the database to the session of that name when it exists.
    void SetSessionName(const std::string& Value) override;
    bool SilentMode() const { return FSilentMode; }
    void SetSilentMode(bool Value) { FSilentMode = Value; }
    bool DisableTempFiles() const { return FDisableTempFiles; }
    void SetDisableTempFiles(bool Value) { FDisableTempFiles = Value; }

    // The settings of new files; after an open, the file's.
    std::int32_t PageSize() const { return FPageSize; }
    void SetPageSize(std::int32_t Value) { FPageSize = Value; }
    std::int32_t PagesPerExtent() const { return FPagesPerExtent; }
    void SetPagesPerExtent(std::int32_t Value) { FPagesPerExtent = Value; }
    std::uint8_t CipherID() const { return FCipherID; }
    void SetCipherID(std::uint8_t Value) { FCipherID = Value; }

    // (Sender, var Continue): the file refused the password; set Password and Continue to try again.
    std::function<void(TKVRDatabase&, bool&)> OnPassword;
    // (Sender, var DoRepair): the file was not closed cleanly; replaces the repair box.
    std::function<void(TKVRDatabase&, bool&)> OnNeedRepair;
    TKVRDatabaseNotifyEvent BeforeRepair;
    TKVRDatabaseNotifyEvent AfterRepair;
    // (Sender, PercentDone, var Continue) during a repair.
    TKVRProgressEvent OnRepairProgress;

    // ---- operations ----
    void Open();
    // Releases every dataset (queries first), lets the engine session go; nothing when not connected.
    void Close();
    // Writes a new database file with the page size, pages per extent, cipher id, password and
    // MaxConnections set here; the database must be closed.
    void CreateDatabase();
    // Deletes DatabaseFileName (and the journal beside it); the database must be closed. A file open in this
    // process or another is left in place: EKVRException 36001. A missing file is no error.
    void DeleteDatabase();
    bool DatabaseFileExists() const;
    // Connects when needed, and stays connected.
    bool TableExists(std::string_view TableName);
    // The tables of the database in List, connecting for the call when needed; every error is swallowed
    // (List then holds what was read, often nothing).
    void GetTableNames(host::TStringList& List);
    // "Database is already within a transaction" while in one.
    void StartTransaction();
    // 20229 outside a transaction.
    void Commit(bool Flush);
    void Rollback();
    bool InTransaction() const;
    // Opens the file exclusively, cuts the free pages off its end, and closes it again.
    void TruncateFreeTail();
    // Copies every table (each opened for repair first, which mends it in place) into "<file>.tmp", which
    // then takes the file's place in one step: at every moment the file's name holds the original, the
    // original mended in place, or the finished copy. The original's bytes are copied to "<file>.bak" (or the
    // first free ".bakN") first. Log receives what could not be copied; when it is not empty that copy of the
    // original stays, named by the log's last line, else it is deleted. A repair that fails raises, one the
    // user stopped returns its Log ("Unknown error" when empty); both put the original's bytes back. The
    // database must be closed.
    void RepairDatabase(std::string& Log);
    // Opens and closes the file once, then copies it into NewFileName in repair mode with this database's
    // settings and the repair hooks. Whether the copy ran to its end.
    bool RepairToFile(const std::string& NewFileName, std::string& Log);
    // Copies every table, index and record into the new file NewFileName made with the given password,
    // cipher, page size, pages per extent and session slots, then cuts its free tail. The database must be
    // closed; it is opened exclusively for the copy and closed again. 36305 for this very file (by identity,
    // whatever the spelling); 20303 when the destination's file system has fewer free bytes than the file's
    // size; 30449 when the new file cannot be made, 20199 when a table cannot be copied, unless RepairMode,
    // where each is logged and the copy goes on (a table opened for repair first). True in repair mode once
    // every table was tried, else when Log stayed empty; False when ProgressEvent cleared Continue. A copy that
    // raises or is stopped removes its file.
    bool CopyDatabase(const std::string& NewFileName, std::string& Log, bool RepairMode, const std::string& Password,
                      std::uint8_t CipherID, std::int32_t PageSize, std::int32_t ExtentPageCount,
                      std::int32_t MaxConnections, const TKVRDatabaseNotifyEvent& BeforeEvent = nullptr,
                      const TKVRProgressEvent& ProgressEvent = nullptr,
                      const TKVRDatabaseNotifyEvent& AfterEvent = nullptr);

    // The datasets that use the database.
    IKVRDatabaseUser* GetDataSet(std::size_t Index) const { return FDataSets.at(Index); }
    std::size_t GetDataSetCount() const { return FDataSets.size(); }
    // A dataset joins the list when it takes its first reason to use the database, and leaves it with its
    // last.
    void AddDataSet(IKVRDatabaseUser* DataSet);
    void RemoveDataSet(IKVRDatabaseUser* DataSet) noexcept;

    // The engine session while connected; nil otherwise.
    TKVRLocalSession* Handle() const { return FHandle.get(); }
    // Whether the engine session was borrowed from another HandleShared database.
    bool HandleBorrowed() const { return FBorrowed; }
    // The session the database is bound to; nil once it is gone.
    TKVRSession* Session() const { return FSession; }
    // Set by the session for a database it made for a dataset that named no declared one.
    bool Temporary() const { return FTemporary; }
    // Datasets holding the database through the session (AcquireDatabase / ReleaseDatabase).
    int UserCount() const { return FUserCount; }

    // ---- checks ----
    // Binds the database to the session named SessionName (Required: the session must exist, and is
    // activated).
    void BindSession(bool Required);
    // "Duplicate database name '%s'" when another database of the session has Name, unless both are
    // HandleShared; an unused database the session made on demand under that name is freed instead.
    void CheckDuplicateName(const std::string& Name);
    // "Cannot perform this operation on an open database" while open.
    void CloseForChange();
    // "Database name missing" for an empty DatabaseName (not for a database made on demand).
    void CheckDatabaseName() const;
    void CheckActive() const;
    void CheckInactive() const;

    // ---- host::TComponent ----
    void Loaded() override;
    void Notification(host::TComponent* AComponent, host::TOperation Operation) override;

    // ---- IKVRSessionMember ----
    const std::string& GetSessionName() const override { return FSessionName; }
    void AutoSessionJoined(TKVRSession& Session) override;

private:
    friend class TKVRSession;

    // The engine session of another connected HandleShared database of this name, borrowed; False when none.
    bool ShareSessionHandle();
    std::shared_ptr<TKVRLocalSession> CreateSessionHandle() const;
    // Steps 2 and 3 of the open, under the global component lock.
    void OpenOwnHandle();
    // The file needs repair: asks, and repairs or converts on yes.
    void HandleNeedsRepair(std::shared_ptr<TKVRLocalSession>& Handle);
    // The repair's hooks: the events when assigned, else (unless SilentMode) the wait form, shown at once.
    void DoBeforeRepair(TKVRDatabase& Sender);
    void DoRepairProgress(host::TComponent& Sender, std::int32_t Percent, bool& Continue);
    void DoAfterRepair(TKVRDatabase& Sender);
    // CopyDatabase's steps from the free-space check on: WorkDb (set up) makes and opens the new file (Made),
    // every table is copied into it. Stopped when ProgressEvent cleared Continue.
    bool CopyTables(const std::string& NewFileName, std::string& Log, bool RepairMode, TKVRDatabase& WorkDb,
                    const TKVRProgressEvent& ProgressEvent, bool& Made, bool& Stopped);
    // RepairDatabase's last step: the finished copy takes the file's name; the original's copy is kept when
    // Log is not empty, else deleted.
    void ReplaceByRepairedCopy(const std::string& Copy, std::string& Log);
    // The original's bytes into FRepairBackup before any table is mended in place; 20303 without room for
    // both copies.
    void TakeOriginalCopy();
    // A repair that failed or was stopped: the original's bytes go back under the file's name.
    void RestoreOriginal() noexcept;
    bool AskPassword();
    bool AskRepair();
    bool AnnounceConversion();
    void CloseDataSets();
    // Leaves FSession's list (and its free notification) and joins Session's.
    void MoveToSession(TKVRSession* Session);

    TKVRSession* FSession = nullptr;
    std::shared_ptr<TKVRLocalSession> FHandle;
    std::vector<IKVRDatabaseUser*> FDataSets;
    std::string FDatabaseFileName;
    std::string FDatabaseName;
    std::string FPassword;
    std::string FSessionName;
    std::int32_t FMaxConnections = DefaultMaxConnections;
    std::int32_t FPageSize = DefaultPageSize;
    std::int32_t FPagesPerExtent = DefaultPagesPerExtent;
    int FUserCount = 0;
    std::uint8_t FCipherID = 0;
    bool FExclusive = false;
    bool FReadOnly = false;
    bool FHandleShared = false;
    bool FKeepConnection = true;
    bool FMultiUser = false;
    bool FSilentMode = false;
    bool FDisableTempFiles = false;
    bool FBorrowed = false;
    bool FTemporary = false;
    bool FStreamedConnected = false;
    bool FConverting = false;
    std::unique_ptr<TfrmWait> FWaitForm;  // a running repair's, while no event listens
    std::string FRepairBackup;            // a running repair's copy of the original: "<file>.bak[N]"
    bool FRepairBackupMade = false;       // FRepairBackup holds the original's bytes
};

// Keeps a database component's SilentMode on for a scope (no wait window, no prompt) and puts back what
// it was, on every path. Nothing for no database.
class TKVRSilentDatabase {
public:
    explicit TKVRSilentDatabase(TKVRDatabase* Db) : FDb(Db), FWas(Db && Db->SilentMode()) {
        if (FDb) FDb->SetSilentMode(true);
    }
    ~TKVRSilentDatabase() {
        if (FDb) FDb->SetSilentMode(FWas);
    }
    TKVRSilentDatabase(const TKVRSilentDatabase&) = delete;
    TKVRSilentDatabase& operator=(const TKVRSilentDatabase&) = delete;

private:
    TKVRDatabase* FDb;
    bool FWas;
};
