/*
 * Reads and writes the three internal files that describe a database as a whole: the system
 * directory, the table list and the sessions file. The directory and the table list keep their
 * entries in memory, turn them into fixed-size little-endian entries and write the whole array
 * back in the system session. The table list's change methods reload from the file first and leave
 * saving and committing to the caller. The sessions file works only through byte locks on its slot
 * bytes, taken and released while the file's own lock byte is held, so that only one process scans
 * the slots at a time.
 */
#include "engine/storage/disk/KVRSystemFiles.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/KVRExcept.h"

namespace {

// Table names compare with only the letters a to z folded, and as their first 255 characters.
std::string_view StoredName(std::string_view Name) { return Name.substr(0, TKVRTableListEntry::MaxNameLength); }

// Only a to z change; every other byte, accented letters included, must match exactly.
char UpperAscii(char C) { return C >= 'a' && C <= 'z' ? char(C - 'a' + 'A') : C; }

// Both names are cut to 255 characters first, so two names that differ only after that point name
// the same table: a 300-character name matches any name with the same first 255.
bool SameTableName(std::string_view A, std::string_view B) {
    A = StoredName(A);
    B = StoredName(B);
    return A.size() == B.size() && std::equal(A.begin(), A.end(), B.begin(), [](char X, char Y) {
               return UpperAscii(X) == UpperAscii(Y);
           });
}

}  // namespace

// ---- TKVRSystemDirectory ------------------------------------------------------------------------------

TKVRSystemDirectory::TKVRSystemDirectory(TKVRPageManager& PageManager) : FFile(PageManager, ptFileSystemDirectory) {}

// LoadDirectory opens the directory at page 2 and nothing else points to it, so a directory
// created on any other page could never be found again; the check turns that into an error at
// creation.
void TKVRSystemDirectory::CreateDirectory() {
    FFile.CreateFile(KVRSystemSessionID);
    if (FFile.StartPageNo() != KVRSystemDirectoryPageNo)
        throw EKVRException::Fmt(errSystemDirectoryPage,
                                 "Error Creating SystemDirectory. SystemDirectoryPageNo=%d. Real PageNo=%d.",
                                 {FFile.StartPageNo(), KVRSystemDirectoryPageNo});
}

void TKVRSystemDirectory::LoadDirectory() {
    FFile.OpenFile(KVRSystemDirectoryPageNo);
    std::vector<std::uint8_t> Content;
    FFile.ReadContent(KVRSystemSessionID, true, Content);
    // Bytes past the last whole 5-byte entry are ignored: a 12-byte content yields two entries.
    FEntries.resize(Content.size() / TKVRSystemDirectoryEntry::Size);
    const std::uint8_t* P = Content.data();
    for (TKVRSystemDirectoryEntry& Entry : FEntries) {
        Entry.FileID = P[0];
        Entry.StartPageNo = std::int32_t(LoadLE32(P + 1));
        P += TKVRSystemDirectoryEntry::Size;
    }
}

void TKVRSystemDirectory::SaveDirectory() {
    // The whole array is rewritten from offset 0 each time; with no entries the write has a count
    // of zero.
    std::vector<std::uint8_t> Content(FEntries.size() * TKVRSystemDirectoryEntry::Size);
    std::uint8_t* P = Content.data();
    for (const TKVRSystemDirectoryEntry& Entry : FEntries) {
        P[0] = Entry.FileID;
        StoreLE32(P + 1, std::uint32_t(Entry.StartPageNo));
        P += TKVRSystemDirectoryEntry::Size;
    }
    FFile.WriteFile(KVRSystemSessionID, Content.data(), 0, cmpNone, std::int32_t(Content.size()));
}

// A FileID already present is not checked for, so FindEntry keeps answering the first one added.
void TKVRSystemDirectory::AddEntry(std::uint8_t FileID, std::int32_t StartPageNo) {
    FEntries.push_back({FileID, StartPageNo});
}

std::int32_t TKVRSystemDirectory::FindEntry(std::uint8_t FileID) const {
    for (const TKVRSystemDirectoryEntry& Entry : FEntries)
        if (Entry.FileID == FileID) return Entry.StartPageNo;
    return -1;
}

// ---- TKVRTableListFile --------------------------------------------------------------------------------

void TKVRTableListEntry::Store(std::uint8_t* P) const {
    // Both the length byte and the copied text use the cut name, so the byte never passes 255 and
    // the text fits bytes 1 to 255 of the 256-byte field.
    const std::string_view Name = StoredName(TableName);
    // Only the name field is cleared; bytes 256 to 271 are all written below, so every one of the
    // 272 bytes is set.
    std::memset(P, 0, 256);
    P[0] = std::uint8_t(Name.size());
    std::memcpy(P + 1, Name.data(), Name.size());
    StoreLE32(P + 256, std::uint32_t(TableID));
    StoreLE32(P + 260, std::uint32_t(MetadataStartPage));
    StoreLE32(P + 264, std::uint32_t(HeaderDataStartPage));
    StoreLE32(P + 268, std::uint32_t(LocksStartPage));
}

void TKVRTableListEntry::Load(const std::uint8_t* P) {
    TableName.assign(reinterpret_cast<const char*>(P + 1), P[0]);  // the length byte cannot pass 255
    TableID = std::int32_t(LoadLE32(P + 256));
    MetadataStartPage = std::int32_t(LoadLE32(P + 260));
    HeaderDataStartPage = std::int32_t(LoadLE32(P + 264));
    LocksStartPage = std::int32_t(LoadLE32(P + 268));
}

TKVRTableListFile::TKVRTableListFile(TKVRPageManager& PageManager) : FPageManager(PageManager) {}

TKVRTableListFile::~TKVRTableListFile() = default;

TKVRInternalDBTransactedAccessFile& TKVRTableListFile::File(const char* Operation) const {
    if (FFile == nullptr) RaiseInternalFileClosed(errInternalFileClosed, Operation);
    return *FFile;
}

// The file object is local, so the new list is created but left closed: the caller passes the
// answered page to OpenFile before using it.
std::int32_t TKVRTableListFile::CreateFile() {
    TKVRInternalDBTransactedAccessFile File(FPageManager, ptTableList);
    File.CreateFile(KVRSystemSessionID);
    return File.StartPageNo();
}

void TKVRTableListFile::OpenFile(std::int32_t StartPageNo) {
    if (FFile != nullptr) throw EKVRException(errTableListOpened, "Table list file already opened.");
    // FFile is set only after OpenFile succeeds, so a failed open leaves the list closed and the
    // check above passes on a retry.
    auto NewFile = std::make_unique<TKVRInternalDBTransactedAccessFile>(FPageManager, ptTableList);
    NewFile->OpenFile(StartPageNo);
    FFile = std::move(NewFile);
}

void TKVRTableListFile::CloseFile() {
    FFile.reset();
    // The entries go with the file, so a list opened later never starts with another list's cached
    // entries.
    FEntries.clear();
}

void TKVRTableListFile::LoadTableList() {
    std::vector<std::uint8_t> Content;
    File("LoadTableList").ReadContent(KVRSystemSessionID, true, Content);
    // The entries are built apart and moved in at the end, so FEntries keeps what it held if
    // reading raises. A content whose size is not a multiple of 272 loses its last partial entry.
    std::vector<TKVRTableListEntry> Entries(Content.size() / TKVRTableListEntry::Size);
    for (std::size_t I = 0; I < Entries.size(); ++I) Entries[I].Load(Content.data() + I * TKVRTableListEntry::Size);
    FEntries = std::move(Entries);
}

void TKVRTableListFile::SaveTableList() {
    TKVRInternalDBTransactedAccessFile& TheFile = File("SaveTableList");
    std::vector<std::uint8_t> Content(FEntries.size() * TKVRTableListEntry::Size);
    for (std::size_t I = 0; I < FEntries.size(); ++I) FEntries[I].Store(Content.data() + I * TKVRTableListEntry::Size);
    TheFile.WriteFile(KVRSystemSessionID, Content.data(), 0, cmpNone, std::int32_t(Content.size()));
}

// A linear scan of the entries in memory with no reload; callers that need the file's state call
// LoadTableList first, as the change methods do.
std::int32_t TKVRTableListFile::IndexOfTable(std::string_view TableName) const {
    for (std::size_t I = 0; I < FEntries.size(); ++I)
        if (SameTableName(FEntries[I].TableName, TableName)) return std::int32_t(I);
    return -1;
}

void TKVRTableListFile::AddTable(std::int32_t TableID, std::string_view TableName, std::int32_t LocksStartPage,
                                 std::int32_t HeaderDataStartPage, std::int32_t MetadataStartPage) {
    // Reloading first lets the duplicate check see the tables other processes committed; the new
    // entry exists in memory only until SaveTableList.
    LoadTableList();
    if (TableExists(TableName))
        throw EKVRException::Fmt(errTableListExists, "Cannot create table. Table '%s' already exists", {TableName});
    FEntries.push_back({std::string(StoredName(TableName)), TableID, MetadataStartPage, HeaderDataStartPage,
                        LocksStartPage});
}

void TKVRTableListFile::GetTableFiles(std::string_view TableName, std::int32_t& TableID,
                                      std::int32_t& MetadataStartPage, std::int32_t& HeaderDataStartPage,
                                      std::int32_t& LocksStartPage) {
    LoadTableList();
    const std::int32_t Index = IndexOfTable(TableName);
    if (Index < 0) throw EKVRException::Fmt(errTableListNoTableFiles, "Table '%s' not exists.", {TableName});
    const TKVRTableListEntry& Entry = FEntries[std::size_t(Index)];
    TableID = Entry.TableID;
    MetadataStartPage = Entry.MetadataStartPage;
    HeaderDataStartPage = Entry.HeaderDataStartPage;
    LocksStartPage = Entry.LocksStartPage;
}

void TKVRTableListFile::DeleteTable(std::string_view TableName) {
    LoadTableList();
    const std::int32_t Index = IndexOfTable(TableName);
    if (Index < 0) throw EKVRException::Fmt(errTableListNoTableDelete, "Table '%s' not exists.", {TableName});
    // erase keeps the order: with entries A, B and C, deleting B leaves A and C, and C's index
    // drops to 1.
    FEntries.erase(FEntries.begin() + Index);
}

void TKVRTableListFile::RenameTable(std::string_view OldName, std::string_view NewName) {
    LoadTableList();
    const std::int32_t Index = IndexOfTable(OldName);
    if (Index < 0) throw EKVRException::Fmt(errTableListNoTableRename, "Table '%s' not exists.", {OldName});
    const std::int32_t Other = IndexOfTable(NewName);
    // Other == Index lets a table take another case of its own name: renaming orders to ORDERS
    // finds the same entry and goes through.
    if (Other >= 0 && Other != Index)
        throw EKVRException::Fmt(errTableListRenameExists, "Table %s already exists", {NewName});
    FEntries[std::size_t(Index)].TableName = std::string(StoredName(NewName));
}

void TKVRTableListFile::GetTableNames(std::vector<std::string>& List) {
    LoadTableList();
    List.clear();
    List.reserve(FEntries.size());
    for (const TKVRTableListEntry& Entry : FEntries) List.push_back(Entry.TableName);
}

// ---- TKVRActiveSessionsFile ---------------------------------------------------------------------------

TKVRActiveSessionsFile::TKVRActiveSessionsFile(TKVRDiskPageManager& PageManager) : FPageManager(PageManager) {}

TKVRActiveSessionsFile::~TKVRActiveSessionsFile() = default;

TKVRInternalDBDirectAccessFile& TKVRActiveSessionsFile::File(const char* Operation) const {
    if (FFile == nullptr) RaiseInternalFileClosed(errDirectFileClosed, Operation);
    return *FFile;
}

std::int32_t TKVRActiveSessionsFile::CreateFile(std::int32_t MaxConnections) {
    if (MaxConnections < 1)
        throw EKVRException::Fmt(errInvalidMaxConnections, "Invalid number of connections: %d", {MaxConnections});
    TKVRInternalDBDirectAccessFile NewFile(FPageManager, ptActiveSessionList);
    NewFile.CreateFile(MaxConnections);
    // The local file object is not kept, so FFile stays as it was while FMaxConnections already
    // takes the new count; OpenFile must follow before any slot is used.
    FMaxConnections = MaxConnections;
    return NewFile.StartPageNo();
}

void TKVRActiveSessionsFile::OpenFile(std::int32_t StartPageNo) {
    auto NewFile = std::make_unique<TKVRInternalDBDirectAccessFile>(FPageManager, ptActiveSessionList);
    NewFile->OpenFile(StartPageNo);
    // The slot count is the smaller of the two sizes the file reports. The new file replaces FFile
    // only after this check, so a bad file leaves the old one in place.
    const std::int32_t Slots = std::min(NewFile->GetSize(), NewFile->Size());
    if (Slots < 1) throw EKVRException::Fmt(errInvalidMaxConnections, "Invalid number of connections: %d", {Slots});
    FFile = std::move(NewFile);
    FMaxConnections = Slots;
}

void TKVRActiveSessionsFile::CloseFile() { FFile.reset(); }

bool TKVRActiveSessionsFile::WaitFileLock() {
    TKVRInternalDBDirectAccessFile& TheFile = File("LockFile");
    return RetryCall(platform::SystemPolicy().SessionsFileLock, [&TheFile] { return TheFile.LockFile(); });
}

void TKVRActiveSessionsFile::UnlockSlots(std::int32_t Count) {
    // The answer of each UnlockByte is ignored, so slots this process never held are passed over;
    // FFile is used without a check, so the file must be open.
    for (std::int32_t Slot = 0; Slot < Count; ++Slot) FFile->UnlockByte(Slot);
}

std::int32_t TKVRActiveSessionsFile::ConnectSession() {
    // Single-user mode locks nothing here: that process holds every slot already, and 0 is its
    // session number.
    if (!FPageManager.MultiUser()) return 0;
    // Without the file's lock another process may be scanning: no slot is taken then.
    if (!WaitFileLock()) throw EKVRException(errSessionsFileLocked, "Cannot connect session. Sessions file is locked");
    std::int32_t SessionID = -1;
    // Slots are tried from 0 up and the first byte this process can lock wins: with 4 slots and
    // slots 0 and 1 held by others, SessionID becomes 2.
    for (std::int32_t Slot = 0; Slot < FMaxConnections && SessionID < 0; ++Slot)
        if (FFile->LockByte(Slot)) SessionID = Slot;
    // The file's lock is released whatever the scan found; when that fails, the slot just taken is
    // given back first, so the raised error leaves nothing held.
    if (!FFile->UnlockFile()) {
        if (SessionID >= 0) FFile->UnlockByte(SessionID);
        throw EKVRException(errSessionsUnlockOnConnect, "Cannot unlock sessions file");
    }
    if (SessionID < 0)
        throw EKVRException(errNoSessionSlot,
                            "Cannot connect session. Maximum connections quantity exceeded or database is open in "
                            "single-user mode");
    return SessionID;
}

void TKVRActiveSessionsFile::DisconnectSession(std::int32_t SessionID) {
    if (!FPageManager.MultiUser()) return;
    // Giving a slot back is safe without the file's lock; the lock only keeps the order with scanners.
    const bool FileLocked = WaitFileLock();
    // The range is checked before UnlockByte, so a bad SessionID never reaches a byte outside the
    // slots. The file's lock is released before the error is raised, so a failed disconnect does
    // not leave it held.
    const bool Released = SessionID >= 0 && SessionID < FMaxConnections && FFile->UnlockByte(SessionID);
    if (FileLocked && !FFile->UnlockFile())
        throw EKVRException(errSessionsUnlockOnDisconnect, "Cannot unlock sessions file");
    if (!Released) throw EKVRException(errDisconnectSession, "Cannot disconnect session");
}

bool TKVRActiveSessionsFile::LockAllSessions() {
    if (!WaitFileLock()) return false;  // another process is connecting: nothing is taken
    std::int32_t Locked = 0;
    // One call tests every slot; the slots are taken one by one only when none is locked, and
    // another process may still take one between the test and the locks.
    if (!FFile->IsRegionLocked(0, FMaxConnections))
        while (Locked < FMaxConnections && FFile->LockByte(Locked)) ++Locked;
    // With 3 slots and slot 2 taken by another process after the test, Locked stops at 2, All is
    // false, and slots 0 and 1 are given back.
    const bool All = Locked == FMaxConnections;
    if (!All) UnlockSlots(Locked);  // a slot was taken after all: this process keeps none
    if (!FFile->UnlockFile()) {
        // On a failed file unlock the slots are released only when all of them were taken;
        // otherwise they went back already.
        if (All) UnlockSlots(FMaxConnections);
        throw EKVRException(errSessionsUnlockOnLockAll, "Cannot unlock sessions file");
    }
    return All;
}

void TKVRActiveSessionsFile::UnlockAllSessions() {
    // The slots are released even when the file's lock could not be had; the file's lock is
    // released only when it was taken.
    const bool FileLocked = WaitFileLock();
    UnlockSlots(FMaxConnections);
    if (FileLocked && !FFile->UnlockFile())
        throw EKVRException(errSessionsUnlockOnUnlockAll, "Cannot unlock sessions file");
}
