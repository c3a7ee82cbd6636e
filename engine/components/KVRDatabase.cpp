#include "engine/components/KVRDatabase.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "engine/components/KVRDlgWait.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRTable.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRScopeExit.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/disk/KVRDatabaseFile.h"
#include "engine/storage/disk/KVRRollbackJournal.h"
#include "host/HostFormat.h"
#include "host/HostForms.h"
#include "platform/Collation.h"
#include "platform/Files.h"

namespace {

bool SameText(const std::string& A, const std::string& B) { return platform::CompareTextA(A, B, true) == 0; }

// Sets a flag for a scope and puts its old value back, whatever happens.
class TFlagScope {
public:
    TFlagScope(bool& Flag, bool Value) : FFlag(Flag), FOld(Flag) { Flag = Value; }
    ~TFlagScope() { FFlag = FOld; }
    TFlagScope(const TFlagScope&) = delete;
    TFlagScope& operator=(const TFlagScope&) = delete;

private:
    bool& FFlag;
    bool FOld;
};

}  // namespace

TKVRDatabase::TKVRDatabase(host::TComponent* AOwner) : host::TComponent(AOwner) {
    TKVRSession* Session = dynamic_cast<TKVRSession*>(AOwner);
    if (!Session) Session = DefaultSession();
    if (Session) {
        FSessionName = Session->SessionName();
        Session->AddDatabase(this);
        FSession = Session;
    }
    if (AOwner && AOwner->IsDesigning()) SetDesignMode(true);
}

TKVRDatabase::~TKVRDatabase() {
    try {
        Close();
    } catch (...) {
        // A dataset that refused to close goes without its events: none may keep a database that is gone.
        while (!FDataSets.empty()) {
            IKVRDatabaseUser* DataSet = FDataSets.back();
            DataSet->ReleaseConnectionQuietly();
            RemoveDataSet(DataSet);
        }
        // The engine session goes all the same; a last user disconnects it quietly.
        std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
        FHandle.reset();
    }
    FDataSets.clear();
    // A session that went first has let go of its databases already.
    if (FSession && Sessions()) FSession->RemoveDatabase(this);
    FSession = nullptr;
    DestroyComponents();
}

// ---- properties ---------------------------------------------------------------------------------------------

void TKVRDatabase::SetConnected(bool Value) {
    if (IsLoading()) {
        FStreamedConnected = Value;
        return;
    }
    if (Value)
        Open();
    else
        Close();
}

std::string KVRCurrentVersionText() {
    char Buf[16];
    const auto R = std::to_chars(Buf, Buf + sizeof Buf, KVRFormatVersion, std::chars_format::fixed, 2);
    return std::string(Buf, R.ptr) + " ";
}

void TKVRDatabase::SetDatabaseFileName(const std::string& Value) {
    if (IsLoading()) {
        FDatabaseFileName = Value;
        return;
    }
    if (Value == FDatabaseFileName) return;
    Close();
    FDatabaseFileName = Value;
}

void TKVRDatabase::SetDatabaseName(const std::string& Value) {
    if (IsLoading()) {
        FDatabaseName = Value;
        return;
    }
    if (Value == FDatabaseName) return;
    CloseForChange();
    CheckDuplicateName(Value);
    FDatabaseName = Value;
}

void TKVRDatabase::SetKeepConnection(bool Value) {
    if (Value == FKeepConnection) return;
    FKeepConnection = Value;
    if (!Value && FUserCount == 0) Close();
}

void TKVRDatabase::SetSessionName(const std::string& Value) {
    if (IsLoading()) {
        FSessionName = Value;
        return;
    }
    CloseForChange();
    if (Value == FSessionName) return;
    FSessionName = Value;
    if (!IsDestroying()) BindSession(false);
}

void TKVRDatabase::AutoSessionJoined(TKVRSession& Session) { SetSessionName(Session.SessionName()); }

// ---- checks -------------------------------------------------------------------------------------------------

void TKVRDatabase::BindSession(bool Required) {
    TKVRSessionList* List = Sessions();
    if (!List) {
        if (!Required) return;
        throw EKVRException(errSessionListMissing, "The session list does not exist");
    }
    TKVRSession* Session = Required ? List->GetSession(FSessionName) : List->FindSession(FSessionName);
    if (Session && Session != FSession) {
        MoveToSession(Session);
        try {
            CheckDuplicateName(FDatabaseName);
        } catch (...) {
            FDatabaseName.clear();
            throw;
        }
    }
    if (Required && Session) Session->SetActive(true);
}

void TKVRDatabase::MoveToSession(TKVRSession* Session) {
    if (FSession) FSession->RemoveDatabase(this);
    FSession = nullptr;
    Session->AddDatabase(this);
    FSession = Session;
}

void TKVRDatabase::CheckDuplicateName(const std::string& Name) {
    if (Name.empty() || !FSession) return;
    TKVRSessionLock G(*FSession);
    std::vector<TKVRDatabase*> Unused;
    for (std::size_t I = 0; I < FSession->DatabaseCount(); ++I) {
        TKVRDatabase* Other = FSession->Databases(I);
        if (Other == this || Other->IsDestroying()) continue;
        if (Other->FDatabaseName.empty() && !Other->FTemporary) continue;
        if (!SameText(Other->FDatabaseName, Name)) continue;
        if (FHandleShared && Other->FHandleShared) continue;
        if (Other->FTemporary && Other->FUserCount == 0) {
            Unused.push_back(Other);
            continue;
        }
        host::DatabaseErrorFmt("Duplicate database name '%s'", {Name}, this);
    }
    // A database the session made for datasets that have all gone gives way to a declared one.
    for (TKVRDatabase* D : Unused) host::Free(D);
}

void TKVRDatabase::CloseForChange() {
    if (!Connected()) return;
    if (IsDesigning())
        Close();
    else
        host::DatabaseError("Cannot perform this operation on an open database", this);
}

void TKVRDatabase::CheckDatabaseName() const {
    if (FDatabaseName.empty() && !FTemporary) host::DatabaseError("Database name missing", this);
}

void TKVRDatabase::CheckActive() const {
    if (!FHandle) host::DatabaseError("Cannot perform this operation on a closed database", this);
}

void TKVRDatabase::CheckInactive() const {
    if (FHandle) host::DatabaseError("Cannot perform this operation on an open database", this);
}

// ---- open and close -----------------------------------------------------------------------------------------

void TKVRDatabase::Open() {
    if (Connected()) return;
    CheckDatabaseName();
    BindSession(true);
    if (FHandleShared && ShareSessionHandle()) return;
    TKVRSessionLock G(*FSession);
    OpenOwnHandle();
}

bool TKVRDatabase::ShareSessionHandle() {
    std::shared_ptr<TKVRLocalSession> Shared = FSession->FindSharedHandle(FDatabaseName);
    if (!Shared) return false;
    FHandle = std::move(Shared);
    FBorrowed = true;
    return true;
}

std::shared_ptr<TKVRLocalSession> TKVRDatabase::CreateSessionHandle() const {
    auto Handle = std::make_shared<TKVRLocalSession>();
    Handle->DatabaseName = FDatabaseName;
    Handle->DatabaseFileName = FDatabaseFileName;
    Handle->PasswordRecord() = TKVRPassword(FPassword, FCipherID);
    Handle->PageSize = FPageSize;
    Handle->PagesPerExtent = FPagesPerExtent;
    Handle->MaxConnections = FMaxConnections;
    Handle->ReadOnly = FReadOnly;
    Handle->Exclusive = FExclusive;
    Handle->MultiUser = FMultiUser;
    // Single-user components of one process share one database object per file.
    if (FMultiUser) Handle->SessionName = FSessionName;
    return Handle;
}

void TKVRDatabase::OpenOwnHandle() {
    // "MEMORY" and "TEMP" name no file.
    if (!FTemporary && !IsProcessDatabaseName(FDatabaseName) && !platform::FileExists(FDatabaseFileName))
        host::DatabaseErrorFmt("Database file '%s' does not exist", {FDatabaseFileName}, this);
    std::shared_ptr<TKVRLocalSession> Handle;
    for (;;) {
        try {
            // A handle that fails goes with the error: nothing of the file stays joined.
            Handle = CreateSessionHandle();
            Handle->SetConnected(true);
            if (Handle->NeedsRepair && !FSilentMode && !DesignMode()) HandleNeedsRepair(Handle);
            break;
        } catch (const EKVRException& E) {
            Handle.reset();
            if (E.NativeError() == errIncorrectPassword && AskPassword()) continue;
            throw;
        }
    }
    FHandle = std::move(Handle);
    FBorrowed = false;
    if (IsDesigning()) return;
    FReadOnly = FHandle->ReadOnly != 0;
    FCipherID = FHandle->PasswordRecord().CipherID;
    FPageSize = FHandle->PageSize;
    FPagesPerExtent = FHandle->PagesPerExtent;
    FMaxConnections = FHandle->MaxConnections;
}

void TKVRDatabase::HandleNeedsRepair(std::shared_ptr<TKVRLocalSession>& Handle) {
    const bool OldFormat = Handle->FormatVersion < KVROldFormatVersion;
    if (!(OldFormat ? AnnounceConversion() : AskRepair())) return;
    Handle->SetConnected(false);
    Handle.reset();
    {
        TFlagScope Converting(FConverting, true);
        std::string Log;
        try {
            RepairDatabase(Log);
        } catch (...) {
            throw EKVRException(errCannotConvertDatabase, "Cannot convert database to the new format.");
        }
        if (!Log.empty())
            host::Application().MessageBox(Log, "", host::mtWarning, host::TMsgDlgButtons::OK);
    }
    Handle = CreateSessionHandle();
    Handle->SetConnected(true);
}

bool TKVRDatabase::AskPassword() {
    if (OnPassword) {
        bool Continue = false;
        OnPassword(*this, Continue);
        return Continue;
    }
    if (FSilentMode) return false;
    return ShowDatabasePasswordDialog(*this, "");
}

bool TKVRDatabase::AskRepair() {
    if (FConverting) return false;
    if (OnNeedRepair) {
        bool DoRepair = false;
        OnNeedRepair(*this, DoRepair);
        return DoRepair;
    }
    return host::Application().MessageBox(
               "Database file was not correctly closed last time. Do you want to repair it?", "",
               host::mtConfirmation, host::TMsgDlgButtons::YesNo) == host::mrYes;
}

bool TKVRDatabase::AnnounceConversion() {
    if (FConverting) return false;
    host::Application().MessageBox(
        "Database file you are opening is of old format. It will be converted to the current Kelvaron Database "
        "format now. It is recommended to make a backup of the database before continuing.",
        "", host::mtInformation, host::TMsgDlgButtons::OK);
    return true;
}

void TKVRDatabase::Close() {
    if (!Connected()) return;
    CloseDataSets();
    std::lock_guard<std::recursive_mutex> G(GlobalComponentLock());
    std::shared_ptr<TKVRLocalSession> Handle = std::move(FHandle);
    FBorrowed = false;
    FUserCount = 0;
    // The engine session is shared by the HandleShared databases that borrowed it: the last one to let it
    // go disconnects it.
    if (Handle.use_count() == 1) Handle->SetConnected(false);
}

void TKVRDatabase::CloseDataSets() {
    // Each release takes the dataset out of the list; one that stays is taken out here, so this ends.
    const auto Release = [this](IKVRDatabaseUser* DataSet) {
        DataSet->ReleaseConnection();
        RemoveDataSet(DataSet);
    };
    for (;;) {
        const auto It = std::find_if(FDataSets.begin(), FDataSets.end(),
                                     [](const IKVRDatabaseUser* D) { return D->IsQuery(); });
        if (It == FDataSets.end()) break;
        Release(*It);
    }
    while (!FDataSets.empty()) Release(FDataSets.back());
}

void TKVRDatabase::AddDataSet(IKVRDatabaseUser* DataSet) {
    if (std::find(FDataSets.begin(), FDataSets.end(), DataSet) == FDataSets.end()) FDataSets.push_back(DataSet);
}

void TKVRDatabase::RemoveDataSet(IKVRDatabaseUser* DataSet) noexcept {
    const auto It = std::find(FDataSets.begin(), FDataSets.end(), DataSet);
    if (It != FDataSets.end()) FDataSets.erase(It);
}

// ---- files --------------------------------------------------------------------------------------------------

void TKVRDatabase::CreateDatabase() {
    CheckDatabaseName();
    BindSession(true);
    CheckInactive();
    TKVRSessionLock G(*FSession);
    CreateSessionHandle()->CreateDatabase();
}

namespace {

[[noreturn]] void RaiseFileInUse(const std::string& Name) {
    throw EKVRException::Fmt(errDatabaseFileInUse, "Cannot delete database file '%s'. The file is in use", {Name});
}

// Deletes Name unless it is in use; False when there was no such file.
bool DeleteDatabaseFile(const std::string& Name) {
    if (platform::DeleteUnusedFile(Name)) return true;
    const int Code = platform::GetLastError();
    if (Code == ENOENT) return false;
    if (Code == EBUSY) RaiseFileInUse(Name);
    throw EKVRException::Fmt(errDatabaseFileDelete, "Cannot delete database file '%s': %s",
                             {Name, platform::SysErrorMessage(Code)});
}

}  // namespace

void TKVRDatabase::DeleteDatabase() {
    CheckDatabaseName();
    BindSession(true);
    CheckInactive();
    TKVRSessionLock G(*FSession);
    // A file open in this process: on Linux its name would go while its users go on writing to a file no
    // name reaches.
    const TKVRFileKey Key = TKVRFileKey::Of(FDatabaseFileName);
    if (Key.Exists && DatabaseDataList().IsFileOpen(Key)) RaiseFileInUse(FDatabaseFileName);
    // Another process's open is refused by the exclusive open the deletion makes.
    if (!DeleteDatabaseFile(FDatabaseFileName)) return;
    // A journal left beside the file belongs to it: it must never be played back onto a new file of the name.
    DeleteDatabaseFile(TKVRRollbackJournal::NameOf(FDatabaseFileName));
}

bool TKVRDatabase::DatabaseFileExists() const { return platform::FileExists(FDatabaseFileName); }

bool TKVRDatabase::TableExists(std::string_view TableName) {
    if (!Connected()) Open();
    return FHandle ? FHandle->TableExists(TableName) : false;
}

void TKVRDatabase::GetTableNames(host::TStringList& List) {
    try {
        const bool WasConnected = Connected();
        if (!WasConnected) Open();
        std::vector<std::string> Names;
        try {
            if (FHandle) FHandle->GetTableNames(Names);
        } catch (...) {
        }
        List.Assign(std::move(Names));
        if (!WasConnected) Close();
    } catch (...) {
    }
}

void TKVRDatabase::TruncateFreeTail() {
    CheckDatabaseName();
    BindSession(true);
    CheckInactive();
    TFlagScope Exclusive(FExclusive, true);
    Open();
    try {
        FHandle->TruncateFreeTail();
    } catch (...) {
        try {
            Close();
        } catch (...) {
        }
        throw;
    }
    Close();
}

// ---- repair and copy ----------------------------------------------------------------------------------------

namespace {

// Deletes a file this component made (a copy, its journal) when it is there; quietly.
void RemoveMadeFile(const std::string& Name) noexcept {
    platform::DeleteUnusedFile(Name);
    platform::DeleteUnusedFile(TKVRRollbackJournal::NameOf(Name));
}

// "<File>.bak", or the first of "<File>.bak1", "<File>.bak2", ... that is free.
std::string FreeBackupName(const std::string& File) {
    std::string Name = File + ".bak";
    for (int I = 1; ::access(Name.c_str(), F_OK) == 0; ++I) Name = File + ".bak" + std::to_string(I);
    return Name;
}

std::string LastErrorText() { return platform::SysErrorMessage(platform::GetLastError()); }

// Makes the bytes of file Name durable; False with the error.
bool SyncFileBytes(const std::string& Name) {
    platform::TFile File;
    if (!File.OpenPlain(Name, platform::TFile::TPlainOpen::Write)) return false;
    if (File.Flush()) return File.Close();
    const int Code = platform::GetLastError();
    File.Close();
    return platform::SetLastError(Code);
}

// The size of database file Name, opened for reading beside other users; 36303 when it cannot be read.
std::int64_t DatabaseFileSize(const std::string& Name) {
    platform::TFile File;
    std::int64_t Size = 0;
    if (!File.OpenPlain(Name, platform::TFile::TPlainOpen::Read) || !File.GetSize(Size))
        throw EKVRException::Fmt(errCopySourceSize, "Cannot read the size of database file '%s': %s",
                                 {Name, LastErrorText()});
    File.Close();
    return Size;
}

}  // namespace

void TKVRDatabase::RepairDatabase(std::string& Log) {
    CheckDatabaseName();
    BindSession(true);
    CheckInactive();
    // The repair's own opens never ask for another repair.
    TFlagScope Converting(FConverting, true);
    Log.clear();
    const std::string Copy = FDatabaseFileName + ".tmp";
    // A copy left by a repair that was cut off is made again.
    RemoveMadeFile(Copy);
    FRepairBackup = FreeBackupName(FDatabaseFileName);
    FRepairBackupMade = false;
    TKVRScopeExit Forget([this] {
        FRepairBackup.clear();
        FRepairBackupMade = false;
    });
    bool Done = false;
    try {
        Done = RepairToFile(Copy, Log);
        if (Done) ReplaceByRepairedCopy(Copy, Log);
    } catch (...) {
        RemoveMadeFile(Copy);
        RestoreOriginal();
        throw;
    }
    if (Done) return;
    RemoveMadeFile(Copy);
    RestoreOriginal();
    if (Log.empty()) Log = "Unknown error";
}

void TKVRDatabase::TakeOriginalCopy() {
    // The original and the repaired copy both need room beside the file.
    const std::int64_t Size = DatabaseFileSize(FDatabaseFileName);
    std::int64_t Free = 0;
    if (!platform::DiskFreeBytes(FRepairBackup, Free))
        throw EKVRException::Fmt(errCopyFreeSpaceUnknown, "Cannot read the free space of the file system of '%s': %s",
                                 {FRepairBackup, LastErrorText()});
    if (Free / 2 < Size)
        throw EKVRException(errNotEnoughDiskSpace, "There is not enough free space on drive to perform required "
                                                   "operation with the database file.");
    if (!platform::CopyFileTo(FDatabaseFileName, FRepairBackup))
        throw EKVRException::Fmt(errRepairKeepBackup, "Cannot copy database file '%s' to '%s': %s",
                                 {FDatabaseFileName, FRepairBackup, LastErrorText()});
    FRepairBackupMade = true;
}

void TKVRDatabase::RestoreOriginal() noexcept {
    if (!FRepairBackupMade) return;
    // The tables a repair opened were mended in place: the original's bytes go back under its name. A journal
    // beside it belongs to the mended file.
    try {
        DeleteDatabaseFile(TKVRRollbackJournal::NameOf(FDatabaseFileName));
        if (platform::ReplaceFile(FRepairBackup, FDatabaseFileName)) FRepairBackupMade = false;
    } catch (...) {
        // The original stays under the backup's name.
    }
}

void TKVRDatabase::ReplaceByRepairedCopy(const std::string& Copy, std::string& Log) {
    // Another component of this process with the file open would go on writing to a file no name reaches.
    const TKVRFileKey Key = TKVRFileKey::Of(FDatabaseFileName);
    if (Key.Exists && DatabaseDataList().IsFileOpen(Key))
        throw EKVRException::Fmt(errRepairFileInUse, "Cannot repair database file '%s'. The file is in use",
                                 {FDatabaseFileName});
    // The copy's pages were written without a sync: they must be durable before its name replaces the
    // original's, or a power loss could leave the name on a file whose pages never reached the disk.
    if (!SyncFileBytes(Copy))
        throw EKVRException::Fmt(errRepairReplaceFile, "Cannot replace database file '%s' by its repaired copy: %s",
                                 {FDatabaseFileName, LastErrorText()});
    // A journal beside the file belongs to the original and must never be played back onto the copy; the
    // repair's writable opens have rolled back any commit it held.
    DeleteDatabaseFile(TKVRRollbackJournal::NameOf(FDatabaseFileName));
    if (!platform::ReplaceFile(Copy, FDatabaseFileName))
        throw EKVRException::Fmt(errRepairReplaceFile, "Cannot replace database file '%s' by its repaired copy: %s",
                                 {FDatabaseFileName, LastErrorText()});
    if (!FRepairBackupMade) return;
    if (Log.empty()) {
        // Everything was copied: the original's bytes are not needed any more.
        platform::DeleteUnusedFile(FRepairBackup);
    } else {
        // Something was left behind: the original stays, for whatever the copy could not take.
        Log += host::Format("The original database file was kept as '%s'\r\n", {FRepairBackup});
    }
    FRepairBackupMade = false;
}

bool TKVRDatabase::RepairToFile(const std::string& NewFileName, std::string& Log) {
    CheckDatabaseName();
    BindSession(true);
    CheckInactive();
    Open();
    Close();
    // The first open has rolled back any commit a journal held; the bytes now are the original a failed
    // repair puts back and a partial one keeps.
    if (!FRepairBackup.empty()) TakeOriginalCopy();
    return CopyDatabase(
        NewFileName, Log, true, FPassword, FCipherID, FPageSize, FPagesPerExtent, FMaxConnections,
        [this](TKVRDatabase& Sender) { DoBeforeRepair(Sender); },
        [this](host::TComponent& Sender, std::int32_t Percent, bool& Continue) {
            DoRepairProgress(Sender, Percent, Continue);
        },
        [this](TKVRDatabase& Sender) { DoAfterRepair(Sender); });
}

void TKVRDatabase::DoBeforeRepair(TKVRDatabase&) {
    if (BeforeRepair) {
        BeforeRepair(*this);
        return;
    }
    if (FSilentMode) return;
    FWaitForm = std::make_unique<TfrmWait>();
    FWaitForm->SetPosition(0);
    FWaitForm->StartWait("Repairing Database...");
    FWaitForm->Show();
    host::Application().ProcessMessages();
}

void TKVRDatabase::DoRepairProgress(host::TComponent& Sender, std::int32_t Percent, bool& Continue) {
    if (OnRepairProgress) {
        OnRepairProgress(Sender, Percent, Continue);
        return;
    }
    if (FSilentMode || !FWaitForm) return;
    FWaitForm->Show();
    Continue = FWaitForm->Report(Percent);
}

void TKVRDatabase::DoAfterRepair(TKVRDatabase&) {
    if (AfterRepair) AfterRepair(*this);
    // A form the Before hook made goes, whoever listens now.
    if (!FWaitForm) return;
    FWaitForm->StopWait();
    FWaitForm.reset();
}

bool TKVRDatabase::CopyDatabase(const std::string& NewFileName, std::string& Log, bool RepairMode,
                                const std::string& Password, std::uint8_t CipherID, std::int32_t PageSize,
                                std::int32_t ExtentPageCount, std::int32_t MaxConnections,
                                const TKVRDatabaseNotifyEvent& BeforeEvent, const TKVRProgressEvent& ProgressEvent,
                                const TKVRDatabaseNotifyEvent& AfterEvent) {
    CheckDatabaseName();
    BindSession(true);
    CheckInactive();
    // Making the new file would cut the one being copied.
    const TKVRFileKey Target = TKVRFileKey::Of(NewFileName);
    if (Target.Exists && Target == TKVRFileKey::Of(FDatabaseFileName))
        throw EKVRException::Fmt(errCopyDatabaseIntoItself, "Cannot copy database file '%s' into itself",
                                 {NewFileName});
    const bool SavedExclusive = FExclusive;
    const bool SavedSilentMode = FSilentMode;
    Log.clear();
    host::TComponentPtr<TKVRDatabase> WorkDb;
    bool Made = false;
    bool Stopped = false;
    // Whatever happened: this database closed, the new file's closed and freed (and removed when the copy
    // raised or was stopped), the settings back, AfterEvent told.
    const auto Finish = [&](bool Failed) {
        if (FHandle) {
            try {
                FHandle->SetSkipRecordPageCheck(false);
            } catch (...) {
            }
            try {
                Close();
            } catch (...) {
            }
        }
        if (WorkDb) {
            try {
                WorkDb->Close();
            } catch (...) {
            }
            WorkDb.reset();
        }
        if (Made && (Failed || Stopped)) RemoveMadeFile(NewFileName);
        FExclusive = SavedExclusive;
        FSilentMode = SavedSilentMode;
    };
    bool Result = false;
    try {
        if (BeforeEvent) BeforeEvent(*this);
        WorkDb = host::CreateOwnerless<TKVRDatabase>(nullptr);
        WorkDb->SetSessionName(FSessionName);
        WorkDb->SetDatabaseName(MakeUniqueName("TempDatabase"));
        WorkDb->SetDatabaseFileName(NewFileName);
        WorkDb->SetPassword(Password);
        WorkDb->SetCipherID(CipherID);
        WorkDb->SetPageSize(PageSize);
        WorkDb->SetPagesPerExtent(ExtentPageCount);
        WorkDb->SetMaxConnections(MaxConnections);
        Result = CopyTables(NewFileName, Log, RepairMode, *WorkDb, ProgressEvent, Made, Stopped);
    } catch (...) {
        Finish(true);
        try {
            if (AfterEvent) AfterEvent(*this);
        } catch (...) {
        }
        throw;
    }
    Finish(false);
    if (AfterEvent) AfterEvent(*this);
    return Result;
}

bool TKVRDatabase::CopyTables(const std::string& NewFileName, std::string& Log, bool RepairMode,
                              TKVRDatabase& WorkDb, const TKVRProgressEvent& ProgressEvent, bool& Made,
                              bool& Stopped) {
    std::int64_t Free = 0;
    if (platform::DiskFreeBytes(NewFileName, Free)) {
        if (Free < DatabaseFileSize(FDatabaseFileName))
            throw EKVRException(errNotEnoughDiskSpace, "There is not enough free space on drive to perform required "
                                                       "operation with the database file.");
    } else if (const int Error = platform::GetLastError(); Error != ENOENT && Error != ENOTDIR) {
        // A folder that does not exist has no free space to measure: the create below says the file cannot be
        // made there.
        throw EKVRException::Fmt(errCopyFreeSpaceUnknown, "Cannot read the free space of the file system of '%s': %s",
                                 {NewFileName, platform::SysErrorMessage(Error)});
    }

    // The file is read alone and without the repair question: its tables are being copied, damaged or not.
    // It is open before the new file is made, so that a NewFileName naming this very file is refused by the
    // create as a file in use, whatever got past the identity check. A borrowed engine session would be
    // neither exclusive nor this copy's own. The connection stays for the whole copy, however the tables'
    // uses come and go.
    FExclusive = true;
    TFlagScope Keep(FKeepConnection, true);
    {
        TFlagScope Silent(FSilentMode, true);
        TFlagScope Own(FHandleShared, false);
        Open();
    }
    // Every page passes as a record page: a damaged map must not hide the records a repair can still read.
    FHandle->SetSkipRecordPageCheck(true);
    try {
        WorkDb.CreateDatabase();
        Made = true;
        WorkDb.Open();
    } catch (const std::exception& E) {
        const std::string Text = host::Format("Create database error: '%s'", {std::string(E.what())});
        Log += Text + "\r\n";
        if (!RepairMode) throw EKVRException(errCopyDatabaseCreate, Text);
        if (Made) {
            RemoveMadeFile(NewFileName);
            Made = false;
        }
        return false;
    }
    // The list is read from the engine session itself: a list that cannot be read must fail the copy, not
    // make an empty database that a repair would put in the file's place.
    std::vector<std::string> Names;
    FHandle->GetTableNames(Names);
    const auto Count = static_cast<std::int32_t>(Names.size());
    bool Continue = true;
    for (std::int32_t I = 0; I < Count; ++I) {
        const std::string Name = Names[static_cast<std::size_t>(I)];
        try {
            host::TComponentPtr<TKVRTable> Table = host::CreateOwnerless<TKVRTable>(nullptr);
            Table->SetSessionName(FSessionName);
            Table->SetDatabaseName(FDatabaseName);
            Table->SetTableName(Name);
            if (RepairMode) Table->OpenForRepair();
            Table->Open();
            Table->Close();
            // The database's progress only: no wait form of the table's own.
            Table->OnCopyProgress = ProgressEvent;
            Table->BeforeCopy = [](TKVRDataSet&) {};
            Table->AfterCopy = [](TKVRDataSet&) {};
            Table->CopyTable(Name, Log, Continue, NewFileName, WorkDb.Password(), RepairMode, false, true,
                             I * 100 / Count, (I + 1) * 100 / Count);
        } catch (const std::exception& E) {
            const std::string Text =
                host::Format("Problem occured while copying table '%s': '%s'", {Name, std::string(E.what())});
            Log += Text + "\r\n";
            if (!RepairMode) throw EKVRException(errDatabaseTableCopy, Text);
        }
        if (!Continue) {
            Stopped = true;
            return false;
        }
    }
    FHandle->SetSkipRecordPageCheck(false);
    Close();
    if (ProgressEvent) ProgressEvent(*this, 100, Continue);
    WorkDb.Close();
    WorkDb.TruncateFreeTail();
    return RepairMode || Log.empty();
}

// ---- transactions -------------------------------------------------------------------------------------------

void TKVRDatabase::StartTransaction() {
    CheckActive();
    if (FHandle->InTransaction) host::DatabaseError("Database is already within a transaction", this);
    FHandle->StartTransaction();
}

void TKVRDatabase::Commit(bool Flush) {
    CheckActive();
    FHandle->Commit(Flush);
}

void TKVRDatabase::Rollback() {
    CheckActive();
    FHandle->Rollback();
}

bool TKVRDatabase::InTransaction() const { return FHandle && FHandle->InTransaction; }

// ---- host::TComponent ---------------------------------------------------------------------------------------

void TKVRDatabase::Loaded() {
    host::TComponent::Loaded();
    if (FStreamedConnected)
        Open();
    else
        BindSession(false);
}

void TKVRDatabase::Notification(host::TComponent* AComponent, host::TOperation Operation) {
    host::TComponent::Notification(AComponent, Operation);
    // Sessions let go of their databases before they go (closing them); this only forgets the pointer.
    if (Operation == host::opRemove && AComponent == FSession) FSession = nullptr;
}
