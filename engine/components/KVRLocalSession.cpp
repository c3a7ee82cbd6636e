#include "engine/components/KVRLocalSession.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "engine/storage/memory/KVRMemEngine.h"
#include "engine/storage/memory/KVRTempEngine.h"

namespace {

constexpr std::string_view MemoryName = "MEMORY";
constexpr std::string_view TempName = "TEMP";

// The registry lives from StartLocalEngine to ShutdownLocalEngine; a plain pointer, so that nothing of it
// runs after main returns.
TKVRDatabaseDataList* GRegistry = nullptr;
std::mutex GRegistryStart;

// The normalised absolute form of a file name, resolved against the working folder of now.
std::string AbsoluteName(const std::string& Name) {
    if (Name.empty()) return Name;
    std::error_code E;
    const std::filesystem::path P = std::filesystem::absolute(Name, E);
    return E ? Name : P.lexically_normal().string();
}

bool StatFile(const std::string& Name, struct stat& St) { return !Name.empty() && ::stat(Name.c_str(), &St) == 0; }

bool IsDisk(const TKVRDatabaseData& Database) { return dynamic_cast<const TKVRDiskDatabaseData*>(&Database); }

// A single-user disk object: every session of it works as SessionID 0 with one change set.
bool SharesChangeSet(const TKVRDatabaseData& Database) {
    const auto* Disk = dynamic_cast<const TKVRDiskDatabaseData*>(&Database);
    return Disk && !Disk->MultiUser && !Disk->SharedReadOnly();
}

}  // namespace

// ---- registry -----------------------------------------------------------------------------------------------

TKVRDatabaseDataList::TKVRDatabaseDataList() {
    FItems.push_back(std::make_unique<TKVRMemoryDatabaseData>());
    FItems.push_back(std::make_unique<TKVRTemporaryDatabaseData>());
}

TKVRDatabaseDataList::~TKVRDatabaseDataList() {
    // Disk objects close their files quietly; MEMORY and TEMP free their tables.
    while (!FItems.empty()) FItems.pop_back();
}

TKVRDatabaseData& TKVRDatabaseDataList::Add(std::unique_ptr<TKVRDatabaseData> Database) {
    std::lock_guard<std::recursive_mutex> G(FLock);
    FItems.push_back(std::move(Database));
    return *FItems.back();
}

TKVRFileKey TKVRFileKey::Of(const std::string& FileName) {
    TKVRFileKey Key;
    struct stat St {};
    if (StatFile(FileName, St)) {
        Key.Exists = true;
        Key.Device = std::uint64_t(St.st_dev);
        Key.Inode = std::uint64_t(St.st_ino);
        return Key;
    }
    const std::string Absolute = AbsoluteName(FileName);
    std::error_code E;
    const std::filesystem::path Canonical = std::filesystem::weakly_canonical(Absolute, E);
    Key.Path = E ? Absolute : Canonical.lexically_normal().string();
    return Key;
}

bool TKVRDatabaseDataList::NamesFileOf(const TKVRDatabaseData& Database, const TKVRFileKey& Key) const {
    const auto It = FOpenFiles.find(&Database);
    // An object whose file is open keeps the file it opened, whatever its name leads to now.
    return It != FOpenFiles.end() ? It->second == Key : TKVRFileKey::Of(Database.FileName) == Key;
}

bool TKVRDatabaseDataList::IsFileOpen(const TKVRFileKey& Key) {
    std::lock_guard<std::recursive_mutex> G(FLock);
    for (const auto& D : FItems)
        if (IsDisk(*D) && NamesFileOf(*D, Key)) return true;
    return false;
}

void TKVRDatabaseDataList::FileOpened(const TKVRDatabaseData& Database) {
    std::lock_guard<std::recursive_mutex> G(FLock);
    if (FOpenFiles.count(&Database)) return;
    TKVRFileKey Key = TKVRFileKey::Of(Database.FileName);
    if (Key.Exists) FOpenFiles.emplace(&Database, std::move(Key));
}

void TKVRDatabaseDataList::Free(TKVRDatabaseData& Database) noexcept {
    std::unique_ptr<TKVRDatabaseData> Gone;
    {
        std::lock_guard<std::recursive_mutex> G(FLock);
        FOpenFiles.erase(&Database);
        const auto It = std::find_if(FItems.begin(), FItems.end(),
                                     [&](const std::unique_ptr<TKVRDatabaseData>& D) { return D.get() == &Database; });
        if (It == FItems.end()) return;
        Gone = std::move(*It);
        FItems.erase(It);
    }
    // The object, and the file it closes, go outside the registry's lock.
}

void StartLocalEngine() {
    std::lock_guard<std::mutex> G(GRegistryStart);
    if (!GRegistry) GRegistry = new TKVRDatabaseDataList;
}

void ShutdownLocalEngine() noexcept {
    std::lock_guard<std::mutex> G(GRegistryStart);
    delete GRegistry;
    GRegistry = nullptr;
}

TKVRDatabaseDataList& DatabaseDataList() {
    if (!GRegistry) throw EKVRException(errLocalEngineNotStarted, "The local engine is not started");
    return *GRegistry;
}

// ---- session ------------------------------------------------------------------------------------------------

TKVRLocalSession::~TKVRLocalSession() {
    if (!FDatabaseData) return;
    try {
        SetConnected(false);
    } catch (...) {
    }
    Leave();
}

bool IsProcessDatabaseName(std::string_view Name) noexcept { return Name == MemoryName || Name == TempName; }

std::optional<TKVRFileKey> TKVRLocalSession::FileKey() const {
    if (IsProcessDatabaseName(DatabaseName)) return std::nullopt;
    return TKVRFileKey::Of(DatabaseFileName);
}

bool TKVRLocalSession::MatchesDatabaseData(const TKVRDatabaseData& Candidate) const {
    const std::optional<TKVRFileKey> Key = FileKey();
    return Matches(Candidate, Key ? &*Key : nullptr);
}

bool TKVRLocalSession::Matches(const TKVRDatabaseData& Candidate, const TKVRFileKey* Key) const {
    if (DatabaseName == MemoryName) return dynamic_cast<const TKVRMemoryDatabaseData*>(&Candidate) != nullptr;
    if (DatabaseName == TempName) return dynamic_cast<const TKVRTemporaryDatabaseData*>(&Candidate) != nullptr;
    // "memory" or "Temp" written in another case name disk files.
    if (!Key || !IsDisk(Candidate)) return false;
    // Single-user objects are one per file, whatever session name a component left set.
    if (MultiUser && !SameObjectName(Candidate.SessionName, SessionName)) return false;
    if (!MultiUser && !Candidate.SessionName.empty()) return false;
    return DatabaseDataList().NamesFileOf(Candidate, *Key);
}

TKVRDatabaseData* TKVRLocalSession::FindDatabaseData() const {
    TKVRDatabaseDataList& List = DatabaseDataList();
    // The session's file name is looked up once, not once per object.
    const std::optional<TKVRFileKey> Key = FileKey();
    std::lock_guard<std::recursive_mutex> G(List.GetLock());
    for (const auto& D : List.Items())
        if (Matches(*D, Key ? &*Key : nullptr)) return D.get();
    return nullptr;
}

void TKVRLocalSession::CheckPageSettings() const {
    if (DatabaseName == MemoryName || DatabaseName == TempName) return;
    if (PageSize <= 0 || PageSize > UINT16_MAX)
        throw EKVRException::Fmt(errSessionSettingRange, "Invalid %s %d", {std::string("page size"), PageSize});
    if (PagesPerExtent <= 0 || PagesPerExtent > UINT16_MAX)
        throw EKVRException::Fmt(errSessionSettingRange, "Invalid %s %d",
                                 {std::string("number of pages per extent"), PagesPerExtent});
}

TKVRDatabaseData& TKVRLocalSession::NewDatabaseData() {
    CheckPageSettings();
    // The absolute name: a later change of the working folder must not move the object to another file.
    auto D = std::make_unique<TKVRDiskDatabaseData>(AbsoluteName(DatabaseFileName));
    D->ReadOnly = ReadOnly;
    // 0: not set by the component; the engine's default stands.
    if (MaxConnections > 0) D->MaxConnections = MaxConnections;
    D->SetPassword(FPassword);
    D->PageSize = static_cast<std::uint16_t>(PageSize);
    D->PagesPerExtent = static_cast<std::uint16_t>(PagesPerExtent);
    D->SessionName = MultiUser ? SessionName : std::string();
    TKVRDatabaseDataList& List = DatabaseDataList();
    std::lock_guard<std::recursive_mutex> G(List.GetLock());
    return List.Add(std::move(D));
}

TKVRDatabaseData& TKVRLocalSession::GetDatabaseData() {
    TKVRDatabaseDataList& List = DatabaseDataList();
    std::lock_guard<std::recursive_mutex> G(List.GetLock());
    if (TKVRDatabaseData* D = FindDatabaseData()) return *D;
    return NewDatabaseData();
}

TKVRDiskDatabaseData* TKVRLocalSession::DiskData() const { return dynamic_cast<TKVRDiskDatabaseData*>(FDatabaseData); }

TKVRDatabaseData& TKVRLocalSession::Connected() const {
    if (!FDatabaseData) throw EKVRException(errSessionNotConnected, "Session is not connected");
    return *FDatabaseData;
}

void TKVRLocalSession::TruncateFreeTail() {
    TKVRDiskDatabaseData* Disk = DiskData();
    if (!Disk) return;
    if (ReadOnly) throw EKVRException::Fmt(errDatabaseReadOnly, "Cannot %s. Database is read-only", {std::string("truncate")});
    Disk->TruncateFreeTail();
}

void TKVRLocalSession::Leave() noexcept {
    TKVRDatabaseData* D = FDatabaseData;
    FDatabaseData = nullptr;
    if (!D || !GRegistry || !IsDisk(*D)) return;
    try {
        TKVRDatabaseDataList& List = DatabaseDataList();
        std::lock_guard<std::recursive_mutex> G(List.GetLock());
        if (D->FreeIfNoSessions()) List.Free(*D);
    } catch (...) {
    }
}

void TKVRLocalSession::SetConnected(bool Value) {
    if (Value == GetConnected()) return;
    TKVRDatabaseDataList& List = DatabaseDataList();
    std::lock_guard<std::recursive_mutex> G(List.GetLock());
    if (Value) {
        CheckPageSettings();
        TKVRDatabaseData& D = GetDatabaseData();
        FDatabaseData = &D;
        const std::uint8_t AskedReadOnly = ReadOnly;
        const std::uint8_t AskedMultiUser = MultiUser;
        try {
            // A transaction of a session sharing the object's one change set would be published by this
            // session's per-record commits.
            if (SharesChangeSet(D)) {
                for (const TKVRBaseSession* Other : D.GetSessions())
                    if (Other->InTransaction)
                        throw EKVRException::Fmt(errSessionJoinInTransaction,
                                                 "Cannot connect to database '%s'. A session sharing its changes is "
                                                 "within a transaction",
                                                 {D.FileName});
            }
            D.ConnectSession(*this);
            ReadOnly = AskedReadOnly || D.ReadOnly;
            if (TKVRDiskDatabaseData* Disk = DiskData()) {
                List.FileOpened(*Disk);
                const TKVRPassword& Own = Disk->GetPassword();
                if (Disk->IsEncrypted() && !Own.Password.empty() && FPassword.Password != Own.Password)
                    throw EKVRException(errPasswordInvalid, "Database password is invalid.");
                FPassword = Own;
                PageSize = Disk->PageSize;
                PagesPerExtent = Disk->PagesPerExtent;
                MaxConnections = Disk->MaxConnections;
            }
        } catch (...) {
            // Nothing stays joined: the slot goes back, and an object without sessions leaves the registry, so
            // that a retry opens the file afresh.
            try {
                D.DisconnectSession(*this);
            } catch (...) {
            }
            SessionID = KVRNotConnectedSessionID;
            ReadOnly = AskedReadOnly;
            MultiUser = AskedMultiUser;
            Leave();
            throw;
        }
        return;
    }
    // Disconnecting: the session's cursors close first (the object may free its tables below); the object
    // rolls back what the session left open (a single-user object's shared change set with its last
    // session); a session's own transaction is rolled back here first so that it never reaches the other
    // sessions of a shared change set.
    std::exception_ptr Failure;
    CloseCursors(Failure);
    if (InTransaction) {
        try {
            Rollback();
        } catch (...) {
            Failure = std::current_exception();
        }
        InTransaction = 0;
    }
    try {
        FDatabaseData->DisconnectSession(*this);
    } catch (...) {
        if (!Failure) Failure = std::current_exception();
    }
    SessionID = KVRNotConnectedSessionID;
    Leave();
    if (Failure) std::rethrow_exception(Failure);
}

bool TKVRLocalSession::GetSkipRecordPageCheck() {
    const TKVRDiskDatabaseData* Disk = DiskData();
    return Disk && Disk->GetSkipRecordPageCheck();
}

void TKVRLocalSession::SetSkipRecordPageCheck(bool Value) {
    if (TKVRDiskDatabaseData* Disk = DiskData()) Disk->SetSkipRecordPageCheck(Value);
}

void TKVRLocalSession::CreateDatabase() {
    TKVRDatabaseDataList& List = DatabaseDataList();
    std::lock_guard<std::recursive_mutex> G(List.GetLock());
    // A file open here under any session name: making it again would cut it under its open object.
    const std::optional<TKVRFileKey> Key = FileKey();
    // "MEMORY" and "TEMP" are always open.
    if (!Key || List.IsFileOpen(*Key)) throw EKVRException(errSessionDatabaseOpen, "Cannot create database. Database is already open");
    TKVRDatabaseData& D = NewDatabaseData();
    try {
        D.CreateDatabase();
    } catch (...) {
        List.Free(D);
        throw;
    }
    List.Free(D);
}

void TKVRLocalSession::GetTableNames(std::vector<std::string>& List) { Connected().GetTableNames(List); }

bool TKVRLocalSession::TableExists(std::string_view TableName) { return Connected().TableExists(TableName); }

void TKVRLocalSession::CloseCursors(std::exception_ptr& Failure) noexcept {
    std::vector<TKVRCursor*> Open;
    try {
        TKVRDatabaseLockGuard G(FDatabaseData->GetLock());
        for (const auto& T : FDatabaseData->GetTables())
            for (TKVRCursor* C : T->GetCursors())
                if (C->Session == this && std::find(Open.begin(), Open.end(), C) == Open.end()) Open.push_back(C);
        for (TKVRCursor* C : Open) {
            try {
                C->CloseTable();
            } catch (...) {
                if (!Failure) Failure = std::current_exception();
            }
        }
    } catch (...) {
        if (!Failure) Failure = std::current_exception();
    }
}

void TKVRLocalSession::StartTransaction() {
    Connected();
    // Under the registry's lock: a connect decides on the sessions' transactions under it.
    TKVRDatabaseDataList& List = DatabaseDataList();
    std::lock_guard<std::recursive_mutex> G(List.GetLock());
    if (FDatabaseData && SharesChangeSet(*FDatabaseData) && FDatabaseData->GetSessions().size() > 1)
        throw EKVRException::Fmt(errSessionSharedTransaction,
                                 "Cannot start a transaction. Other sessions share the changes of database '%s'",
                                 {FDatabaseData->FileName});
    InTransaction = 1;
}

void TKVRLocalSession::Commit(bool Flush) {
    if (!InTransaction)
        throw EKVRException(errNotInTransaction, "Database is not within a transaction. Cannot perform operation");
    Connected().CommitSession(SessionID, Flush);
    InTransaction = 0;
}

void TKVRLocalSession::Rollback() {
    if (!InTransaction)
        throw EKVRException(errNotInTransaction, "Database is not within a transaction. Cannot perform operation");
    Connected().RollbackSession(SessionID);
    InTransaction = 0;
}

void TKVRLocalSession::FlushBuffers() { Connected().FlushBuffers(); }
