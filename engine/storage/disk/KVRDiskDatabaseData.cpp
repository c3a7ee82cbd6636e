/*
 * Manages one database file for the disk engine. It creates the file, opens it for the first
 * connecting session and closes it after the last, and serves the table list, table locks, commits
 * and rollbacks to sessions and table objects. OpenDatabase builds the page manager first, then
 * the system directory, whose entries locate the active-sessions file and the table list, then the
 * lock manager sized by the file's connection count. CloseDatabase frees the tables and then drops
 * these objects again. Most operations hold the object's reentrant lock, so nested calls such as
 * ConnectSession into OpenDatabase are fine.
 */
#include <unistd.h>

#include <algorithm>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "platform/SystemPolicy.h"

TKVRDiskDatabaseData::TKVRDiskDatabaseData(std::string_view FileName) : TKVRDatabaseData(FileName) {}

// Destruction goes through the noexcept CloseDatabase, so an open file is closed with its object.
TKVRDiskDatabaseData::~TKVRDiskDatabaseData() { CloseDatabase(); }

// Checked route to the page manager: while the file is closed it raises instead of dereferencing
// null, so every caller below that needs an open file fails with an exception.
TKVRDiskPageManager& TKVRDiskDatabaseData::Pages() const {
    if (!PageManager) throw EKVRException(errTableNoPageManager, "Nil pointer occured");
    return *DiskPageManager();
}

// Answers False while closed rather than raising as Pages() would.
bool TKVRDiskDatabaseData::IsEncrypted() const { return PageManager && DiskPageManager()->IsEncrypted(); }

// ---- opening and closing -------------------------------------------------------------------------------------

void TKVRDiskDatabaseData::OpenDatabase(TKVRBaseSession& Session, bool Exclusive, bool& NeedsRepair) {
    TKVRDatabaseLockGuard G(GetLock());
    // Any file this object already has open, and its tables, are dropped first, so the open always
    // starts from a closed state.
    CloseDatabase();
    try {
        PageManager = std::make_unique<TKVRDiskPageManager>();
        bool Multi = Session.MultiUser != 0;
        bool RO = Session.ReadOnly != 0;
        // The page manager works on its own copy; an encrypted file's stored cipher id comes back.
        TKVRPassword Password = FPassword;
        // The mode flags are copied back after OpenFile. The object's MultiUser and ReadOnly
        // therefore hold whatever OpenFile leaves in the locals, not simply the session's request.
        Pages().OpenFile(FileName, Password, Multi, Exclusive, NeedsRepair, RO);
        // Only the cipher id is taken back; the rest of FPassword stays as the caller set it.
        FPassword.CipherID = Password.CipherID;
        MultiUser = Multi;
        ReadOnly = RO;
        // Page geometry now comes from the file header, replacing the creation settings.
        PageSize = Pages().GetHeader().PageSize;
        PagesPerExtent = Pages().GetHeader().PagesPerExtent;
        FSystemDirectory = std::make_unique<TKVRSystemDirectory>(Pages());
        // The directory must be loaded before the system files are opened, since their first pages
        // are found through its entries.
        FSystemDirectory->LoadDirectory();
        FSessionsFile = std::make_unique<TKVRActiveSessionsFile>(Pages());
        FSessionsFile->OpenFile(FSystemDirectory->FindEntry(sfActiveSessions));
        // The file's own connection count replaces the setting and sizes the lock manager below.
        MaxConnections = FSessionsFile->MaxConnections();
        FTableList = std::make_unique<TKVRTableListFile>(Pages());
        FTableList->OpenFile(FSystemDirectory->FindEntry(sfTableList));
        FTableList->LoadTableList();
        FLockManager = std::make_unique<TKVRDatabaseTableLockManager>(MaxConnections, Pages(), &GetLock());
    } catch (...) {
        // A partial open is undone so the object is left closed, and the original exception
        // continues.
        CloseDatabase();
        throw;
    }
}

void TKVRDiskDatabaseData::CloseDatabase() noexcept {
    TKVRDatabaseLockGuard G(GetLock());
    // The tables use the page manager and the lock manager: they go first.
    FreeAllTables();
    FSystemDirectory.reset();
    FTableList.reset();
    FSessionsFile.reset();
    FLockManager.reset();
    // The file is closed only when a page manager exists, so calling this twice is harmless.
    if (PageManager) DiskPageManager()->CloseFile();
    PageManager.reset();
    // Mode flags return to their closed defaults; MultiUser is left as is and is reassigned by the
    // next open.
    AllSessionsLocked = false;
    FSharedReadOnly = false;
    ReadOnly = 0;
}

// ---- sessions ------------------------------------------------------------------------------------------------

void TKVRDiskDatabaseData::ConnectSession(TKVRBaseSession& Session) {
    TKVRDatabaseLockGuard G(GetLock());
    // Records whether this call opened the file, so a later failure closes only a file this call
    // opened.
    const bool Opening = !PageManager;
    if (Opening) {
        bool NeedsRepair = false;
        // The first session sets the object's mode. It receives the repair flag, the format
        // version and the mode the open settled on, so the mode check below always passes for it.
        OpenDatabase(Session, Session.Exclusive != 0, NeedsRepair);
        Session.NeedsRepair = NeedsRepair;
        Session.FormatVersion = Pages().GetHeader().FormatVersion;
        Session.MultiUser = MultiUser;
    }
    std::int32_t SessionID = 0;
    try {
        // Later sessions must match the mode the first one fixed.
        if ((Session.MultiUser != 0) != (MultiUser != 0))
            throw EKVRException(errDiskMixedModes,
                                "Cannot open database in multi-user and signle-user mode at the same time");
        // Multi-user and shared read-only objects give each session a slot of its own; otherwise
        // SessionID stays 0.
        if (MultiUser || FSharedReadOnly) {
            SessionID = FSessionsFile->ConnectSession();
        } else if (!AllSessionsLocked) {
            AllSessionsLocked = FSessionsFile->LockAllSessions();
            if (!AllSessionsLocked) {
                // Another process has the file open: this one may read it, but only as a shared file is read
                // (each session on a slot of its own, every read under a read lock), or it could meet pages
                // in the middle of another process's commit. A process holding every slot refuses it (20094).
                ReadOnly = 1;
                FSharedReadOnly = true;
                // The page manager switches to multi-user behaviour, so reads go through the
                // shared-file path.
                Pages().SetMultiUser(true);
                try {
                    SessionID = FSessionsFile->ConnectSession();
                } catch (...) {
                    // A refused slot undoes the switch to shared mode before the error leaves.
                    FSharedReadOnly = false;
                    Pages().SetMultiUser(false);
                    throw;
                }
            }
        }
    } catch (...) {
        if (Opening) CloseDatabase();
        throw;
    }
    // The base class registers the session only after the slot is settled, so a failed connect
    // never leaves it registered.
    TKVRDatabaseData::ConnectSession(Session);
    Session.SessionID = SessionID;
    // Every session of a read-only object is marked read-only, even one that asked to write.
    if (ReadOnly) Session.ReadOnly = 1;
}

void TKVRDiskDatabaseData::ReleaseSessionLocks(std::int32_t SessionID) noexcept {
    if (!FLockManager || SessionID < 0) return;
    try {
        if (!FLockManager->HoldsLocks(SessionID)) return;
        // The entries are copied out first, so the loop does not walk the manager's list while the
        // unlocks run.
        std::vector<TKVRTableLockList::TEntry> Entries = FLockManager->List(SessionID).Entries();
        for (const TKVRTableLockList::TEntry& E : Entries) {
            try {
                // Each entry gets a fresh locks-file object opened at its table key. A failing
                // entry is skipped so that the rest are still released.
                TKVRTableLocksFile File(Pages());
                File.OpenFile(E.TableKey);
                if (E.LockType == ltRecord)
                    FLockManager->UnlockRecord(SessionID, File, E.RecordID);
                else
                    FLockManager->UnlockTable(SessionID, E.LockType, true, true, File);
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

void TKVRDiskDatabaseData::DisconnectSession(TKVRBaseSession& Session) {
    TKVRDatabaseLockGuard G(GetLock());
    const auto& Sessions = GetSessions();
    // A session this object does not hold is ignored, so a repeated disconnect does nothing.
    if (std::find(Sessions.begin(), Sessions.end(), &Session) == Sessions.end()) return;
    const std::int32_t SessionID = Session.SessionID;
    const bool OwnSlot = MultiUser || FSharedReadOnly;
    // Worked out before the base class removes the session from the list.
    const bool Last = Sessions.size() == 1;
    // The first failure is kept and rethrown only after the session is fully detached and the file
    // possibly closed.
    std::exception_ptr Failure;
    if (PageManager) {
        // Nothing of a session that leaves mid-transaction may reach the next holder of its slot. The sessions
        // of a single-user object share one change set: it is rolled back only with the last of them, never
        // under another session's open transaction.
        const TKVRSessionPageSet* Set = PageManager->FindSession(SessionID);
        const bool Pending = Set && !Set->Empty();
        // Example: two single-user sessions share slot 0. When the first leaves mid-transaction,
        // OwnSlot and Last are both false and nothing is rolled back; when the second leaves, Last
        // is true and the shared change set is rolled back.
        if ((Session.InTransaction || Pending) && (OwnSlot || Last)) {
            try {
                RollbackSession(SessionID);
            } catch (...) {
                Failure = std::current_exception();
                try {
                    // If the rollback itself fails, the session's pending pages are still
                    // discarded as a fallback.
                    PageManager->CancelChanges(SessionID);
                } catch (...) {
                }
            }
            Session.InTransaction = 0;
        }
        try {
            if (OwnSlot) {
                ReleaseSessionLocks(SessionID);
                // Released without the tables' lock objects, the slot's read and write locks leave their
                // periods counted: the next session on the slot would trust cached pages under a change
                // counter it never read.
                DiskPageManager()->PagesCacheManager().ForgetSession(SessionID);
                FSessionsFile->DisconnectSession(SessionID);
            } else if (AllSessionsLocked && Last) {
                AllSessionsLocked = false;
                FSessionsFile->UnlockAllSessions();
            }
        } catch (...) {
            if (!Failure) Failure = std::current_exception();
        }
    }
    TKVRDatabaseData::DisconnectSession(Session);
    Session.SessionID = KVRNotConnectedSessionID;
    // The last session closes the file.
    if (GetSessions().empty()) CloseDatabase();
    if (Failure) std::rethrow_exception(Failure);
}

void TKVRDiskDatabaseData::GetTableNames(std::vector<std::string>& List) {
    TKVRDatabaseLockGuard G(GetLock());
    // Raises while the file is closed, as the other table-list calls do.
    if (!FTableList) throw EKVRException(errDiskTableListNil, "Pointer is nil");
    FTableList->GetTableNames(List);
}

// ---- creating a file ----------------------------------------------------------------------------------------------

void TKVRDiskDatabaseData::CreateDatabase() {
    TKVRDatabaseLockGuard G(GetLock());
    // Creating is refused while this object has the file open.
    if (PageManager)
        throw EKVRException::Fmt(errDatabaseFileOpen, "Cannot create database '%s'. Database is open", {FileName});
    // A local page manager builds the file, so the object itself stays closed throughout.
    TKVRDiskPageManager Manager;
    try {
        Manager.CreateFile(FileName, FPassword, PagesPerExtent, PageSize);
    } catch (const EKVRException& E) {
        // A file that could not be made may be another handle's, and is never touched. Once made, the file
        // is this call's own (its settings were refused or its prefix could not be written): it goes.
        if (E.NativeError() != errCreateFile && E.NativeError() != errBlankFileName) ::unlink(FileName.c_str());
        throw;
    }
    try {
        TKVRSystemDirectory Directory(Manager);
        TKVRActiveSessionsFile Sessions(Manager);
        TKVRTableListFile TableList(Manager);
        Directory.CreateDirectory();
        // Each system file is created and its first page recorded in the directory. All of this is
        // changes of the system session, applied together.
        Directory.AddEntry(sfActiveSessions, Sessions.CreateFile(MaxConnections));
        Directory.AddEntry(sfTableList, TableList.CreateFile());
        Directory.SaveDirectory();
        Manager.ApplyChanges(KVRSystemSessionID);
    } catch (...) {
        // A file that never held a database is not left behind.
        try {
            // Pending changes are discarded before the file is closed and removed; a failure of
            // the discard does not stop the removal.
            Manager.CancelChanges(KVRSystemSessionID);
        } catch (...) {
        }
        Manager.CloseFile();
        ::unlink(FileName.c_str());
        throw;
    }
    Manager.CloseFile();
}

// ---- tables -----------------------------------------------------------------------------------------------------

TKVRTableData& TKVRDiskDatabaseData::CreateTableData(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetLock());
    // The new table object is handed to AddTableData, which takes ownership and returns the stored
    // object.
    return AddTableData(std::make_unique<TKVRDiskTableData>(*this, Cursor.TableName));
}

std::int32_t TKVRDiskDatabaseData::GetNextObjectID() {
    TKVRDatabaseLockGuard G(GetLock());
    return Pages().GetNextObjectID();
}

void TKVRDiskDatabaseData::AddTableToList(std::int32_t TableID, std::string_view TableName, std::int32_t LocksStartPage,
                                          std::int32_t HeaderDataStartPage, std::int32_t MetadataStartPage) {
    TKVRDatabaseLockGuard G(GetLock());
    if (!FTableList) throw EKVRException(errDiskTableListNil, "Pointer is nil");
    FTableList->AddTable(TableID, TableName, LocksStartPage, HeaderDataStartPage, MetadataStartPage);
    // The list is saved right after each change; the commit is left to the caller.
    FTableList->SaveTableList();
}

void TKVRDiskDatabaseData::GetTableFiles(std::string_view TableName, std::int32_t& TableID,
                                         std::int32_t& MetadataStartPage, std::int32_t& HeaderDataStartPage,
                                         std::int32_t& LocksStartPage) {
    TKVRDatabaseLockGuard G(GetLock());
    if (!FTableList) throw EKVRException(errDiskTableListNil, "Pointer is nil");
    FTableList->GetTableFiles(TableName, TableID, MetadataStartPage, HeaderDataStartPage, LocksStartPage);
}

void TKVRDiskDatabaseData::DeleteTableFromList(std::string_view TableName) {
    TKVRDatabaseLockGuard G(GetLock());
    if (!FTableList) throw EKVRException(errDiskDeleteFromListNil, "Pointer is nil");
    FTableList->DeleteTable(TableName);
    FTableList->SaveTableList();
}

void TKVRDiskDatabaseData::RenameTableInList(std::string_view OldName, std::string_view NewName) {
    TKVRDatabaseLockGuard G(GetLock());
    if (!FTableList) throw EKVRException(errDiskRenameInListNil, "Pointer is nil");
    FTableList->RenameTable(OldName, NewName);
    FTableList->SaveTableList();
}

void TKVRDiskDatabaseData::LockDatabaseTables() {
    // Not under the object's lock. RetryCall repeats the byte-lock attempt within the policy's
    // DatabaseTablesLock budget and reports False when it is spent.
    TKVRDiskPageManager& P = Pages();
    if (!RetryCall(platform::SystemPolicy().DatabaseTablesLock, [&P] { return P.LockDatabaseTables(); }))
        throw EKVRException(errDatabaseTablesLocked, "Database tables are locked");
}

void TKVRDiskDatabaseData::UnlockDatabaseTables() {
    // Also not under the object's lock; a refused release raises rather than being ignored.
    if (!Pages().UnlockDatabaseTables())
        throw EKVRException(errDiskUnlockDatabaseTables, "Cannot unlock database tables");
}

void TKVRDiskDatabaseData::TruncateFreeTail() {
    TKVRDatabaseLockGuard G(GetLock());
    Pages().TruncateFreeTail();
}

bool TKVRDiskDatabaseData::GetSkipRecordPageCheck() const {
    // False while closed or without a free-space manager.
    return PageManager && DiskPageManager()->FreeSpaceManager() &&
           DiskPageManager()->FreeSpaceManager()->SkipRecordPageCheck;
}

void TKVRDiskDatabaseData::SetSkipRecordPageCheck(bool Value) {
    TKVRDatabaseLockGuard G(GetLock());
    // Ignored without a free-space manager, but raises while the file is closed.
    if (Pages().FreeSpaceManager()) Pages().FreeSpaceManager()->SkipRecordPageCheck = Value;
}

// ---- commit and rollback --------------------------------------------------------------------------------------------

void TKVRDiskDatabaseData::CommitSession(std::int32_t SessionID, bool Flush) {
    TKVRDatabaseLockGuard G(GetLock());
    TKVRDiskPageManager& P = Pages();
    // Table write locks are taken only when the page manager runs multi-user and a lock manager
    // exists.
    if (P.MultiUser() && FLockManager) {
        if (!FLockManager->LockModifiedTablesForCommit(SessionID))
            throw EKVRException(errDiskCommitLocksFailed, "Cannot commit changes. Locks of modified tables failed");
        // A failed write keeps the write locks with the changes, for the rollback that must follow.
        P.ApplyChanges(SessionID, Flush);
        FLockManager->ReleaseTransactionLocks(SessionID);
        return;
    }
    // Without multi-user mode the changes are applied with no table locking.
    P.ApplyChanges(SessionID, Flush);
}

void TKVRDiskDatabaseData::RollbackSession(std::int32_t SessionID) {
    TKVRDatabaseLockGuard G(GetLock());
    // In multi-user mode the transaction's table locks are released before the base class rolls
    // the session's changes back.
    if (PageManager && PageManager->MultiUser() && FLockManager) FLockManager->ReleaseTransactionLocks(SessionID);
    TKVRDatabaseData::RollbackSession(SessionID);
}

void TKVRDiskDatabaseData::FlushBuffers() {
    TKVRDatabaseLockGuard G(GetLock());
    // Flushes the file's buffers under the object's lock; raises while the file is closed.
    Pages().File().FlushFileBuffers();
}
