#pragma once
// The three internal files that describe a database file as a whole.
//
// System directory: a transacted internal file of page type 4 whose first page is always page 2. Its
// content is an array of 5-byte entries (integers little-endian):
//   off size field
//     0    1  FileID       TKVRSystemFileID: 1 the table list, 2 the sessions file
//     1    4  StartPageNo  i32, the file's first page
// A new database holds [sessions file, table list] in that order.
//
// Sessions file: a direct internal file of page type 5 whose content has one byte per connection slot
// (MaxConnections bytes). Only the byte locks count, never the values: in multi-user mode a session holds
// the lock of its slot byte, whose number is its SessionID, and a single-user process holds them all. The
// file's own lock byte serialises the processes that scan the slots. With 4096-byte pages and the file at
// page 3, slot n is file byte 12718 + n.
//
// Table list: a transacted internal file of page type 6, stored uncompressed, whose content is an array
// of 272-byte entries in the order the tables were added (removal closes the gap):
//   off size field
//     0  256  TableName            length byte, then up to 255 Windows-1252 characters, zeros after them
//   256    4  TableID              i32, from the database's object-ID counter
//   260    4  MetadataStartPage    i32, the table's metadata file (page type 8)
//   264    4  HeaderDataStartPage  i32, the table-state file (page type 9)
//   268    4  LocksStartPage       i32, the table locks file (page type 7)
// Names compare with only a to z folded to upper case; a name is stored and compared as its first 255
// characters.
//
// All transacted work runs in session -2; it becomes durable with that session's commit, which the caller
// performs. Not thread-safe: callers hold the lock of the database object.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/storage/disk/KVRInternalFiles.h"

constexpr std::int32_t KVRSystemDirectoryPageNo = 2;

enum TKVRSystemFileID : std::uint8_t {
    sfTableList = 1,
    sfActiveSessions = 2,
};

// ---- TKVRSystemDirectory ------------------------------------------------------------------------------

struct TKVRSystemDirectoryEntry {
    static constexpr std::int32_t Size = 5;

    std::uint8_t FileID = 0;        // TKVRSystemFileID
    std::int32_t StartPageNo = -1;  // first page of that file
};

class TKVRSystemDirectory {
public:
    explicit TKVRSystemDirectory(TKVRPageManager& PageManager);
    TKVRSystemDirectory(const TKVRSystemDirectory&) = delete;
    TKVRSystemDirectory& operator=(const TKVRSystemDirectory&) = delete;

    // Creates the file in session -2; its first page must be page 2 (30392 otherwise).
    void CreateDirectory();
    // Opens the file at page 2 and reads its entries, comparing cached pages with the file.
    void LoadDirectory();
    // Writes the entries in session -2.
    void SaveDirectory();
    void AddEntry(std::uint8_t FileID, std::int32_t StartPageNo);
    // The start page of the first entry of FileID; -1 when there is none.
    std::int32_t FindEntry(std::uint8_t FileID) const;
    const std::vector<TKVRSystemDirectoryEntry>& Entries() const { return FEntries; }

private:
    TKVRInternalDBTransactedAccessFile FFile;
    std::vector<TKVRSystemDirectoryEntry> FEntries;
};

// ---- TKVRActiveSessionsFile ---------------------------------------------------------------------------

class TKVRActiveSessionsFile {
public:
    explicit TKVRActiveSessionsFile(TKVRDiskPageManager& PageManager);
    TKVRActiveSessionsFile(const TKVRActiveSessionsFile&) = delete;
    TKVRActiveSessionsFile& operator=(const TKVRActiveSessionsFile&) = delete;
    ~TKVRActiveSessionsFile();

    // Creates a file of MaxConnections slots in session -2 (the caller commits it) and answers its start
    // page. 39901 when MaxConnections < 1.
    std::int32_t CreateFile(std::int32_t MaxConnections);
    // Opens the file at StartPageNo; MaxConnections becomes its stored size (39901 when below 1).
    void OpenFile(std::int32_t StartPageNo);
    void CloseFile();
    bool Opened() const { return FFile != nullptr; }
    std::int32_t MaxConnections() const { return FMaxConnections; }

    // Multi-user: locks the first free slot and answers its number, the SessionID; the slot stays locked
    // until DisconnectSession or the end of the process. Single-user: 0, nothing locked. Raises 20094
    // when every slot is taken, 39900 when the file's lock cannot be had (no slot is scanned then), and
    // 20093 when the file's lock cannot be released (the slot is given back first).
    std::int32_t ConnectSession();
    // Multi-user: gives the slot back (20095 when it was not held; 20096 when the file's lock cannot be
    // released). Single-user: nothing.
    void DisconnectSession(std::int32_t SessionID);
    // Locks every slot when none is locked by anyone and answers True; otherwise, or when the file's lock
    // cannot be had, answers False with nothing locked (the caller then opens read-only). Raises 20240
    // when the file's lock cannot be released (the slots are given back first).
    bool LockAllSessions();
    // Gives every slot back. 20241 when the file's lock cannot be released.
    void UnlockAllSessions();

private:
    TKVRInternalDBDirectAccessFile& File(const char* Operation) const;
    // Takes the file's lock byte within the policy's budget; False when it cannot be had.
    bool WaitFileLock();
    // Releases the slots 0 .. Count - 1 that UnlockByte accepts.
    void UnlockSlots(std::int32_t Count);

    TKVRDiskPageManager& FPageManager;
    std::unique_ptr<TKVRInternalDBDirectAccessFile> FFile;
    std::int32_t FMaxConnections = 0;
};

// ---- TKVRTableListFile --------------------------------------------------------------------------------

struct TKVRTableListEntry {
    static constexpr std::int32_t Size = 272;
    static constexpr std::size_t MaxNameLength = 255;

    std::string TableName;                 // at most 255 characters
    std::int32_t TableID = 0;              // object ID of the table
    std::int32_t MetadataStartPage = -1;   // metadata file
    std::int32_t HeaderDataStartPage = -1; // table-state file
    std::int32_t LocksStartPage = -1;      // table locks file

    void Store(std::uint8_t* P) const;  // writes Size bytes
    void Load(const std::uint8_t* P);   // reads Size bytes
};

// The table catalogue. AddTable, DeleteTable, RenameTable and GetTableFiles first reload the entries from
// the file (session -2 sees its own saved changes), so that they work on what other processes committed.
// The caller saves right after each change (a change not saved is gone at the next reload) and holds the
// database-tables lock around the change, its SaveTableList and the commit of session -2, which makes
// the three atomic between processes. Operations on a closed list raise 30389.
class TKVRTableListFile {
public:
    explicit TKVRTableListFile(TKVRPageManager& PageManager);
    TKVRTableListFile(const TKVRTableListFile&) = delete;
    TKVRTableListFile& operator=(const TKVRTableListFile&) = delete;
    ~TKVRTableListFile();

    // Creates an empty list in session -2 and answers its start page.
    std::int32_t CreateFile();
    // 30393 when already open.
    void OpenFile(std::int32_t StartPageNo);
    void CloseFile();
    bool Opened() const { return FFile != nullptr; }

    // Reads the entries from the file (session -2, comparing cached pages with the file).
    void LoadTableList();
    // Writes the entries in session -2.
    void SaveTableList();

    // On the entries in memory: the first entry whose name equals TableName (both cut to 255 characters,
    // a to z folded); -1 when absent.
    std::int32_t IndexOfTable(std::string_view TableName) const;
    bool TableExists(std::string_view TableName) const { return IndexOfTable(TableName) >= 0; }

    // 30395 when the name exists; the name is stored as its first 255 characters.
    void AddTable(std::int32_t TableID, std::string_view TableName, std::int32_t LocksStartPage,
                  std::int32_t HeaderDataStartPage, std::int32_t MetadataStartPage);
    // 30396 when absent.
    void GetTableFiles(std::string_view TableName, std::int32_t& TableID, std::int32_t& MetadataStartPage,
                       std::int32_t& HeaderDataStartPage, std::int32_t& LocksStartPage);
    // 30405 when absent; the later entries move up.
    void DeleteTable(std::string_view TableName);
    // 30397 when OldName is absent, 30451 when NewName names another table.
    void RenameTable(std::string_view OldName, std::string_view NewName);
    // Reloads the list and answers every name in entry order.
    void GetTableNames(std::vector<std::string>& List);

    const std::vector<TKVRTableListEntry>& Entries() const { return FEntries; }

private:
    TKVRInternalDBTransactedAccessFile& File(const char* Operation) const;

    TKVRPageManager& FPageManager;
    std::unique_ptr<TKVRInternalDBTransactedAccessFile> FFile;
    std::vector<TKVRTableListEntry> FEntries;
};
