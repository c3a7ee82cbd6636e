#pragma once
// The local engine's sessions and the process-wide registry of open databases.
//
//   TKVRDatabaseDataList  every database object of the process: "MEMORY" and "TEMP" from start-up to
//                         shut-down, and one object per disk file (and session name, for shared files) while
//                         some session uses it
//   TKVRLocalSession      one connection of a database component: finds or makes its database object in the
//                         registry, joins it, and forwards transactions, table names and maintenance to it
//
// Which object a session uses:
//   DatabaseName exactly "MEMORY"   the memory database
//   DatabaseName exactly "TEMP"     the temporary database
//   anything else                   a disk database object naming the same file and the same session name
//                                   (ignoring case; single-user sessions have none, so every single-user
//                                   connection of the process to one file shares one object and one open
//                                   file). A disk object names its file by its absolute path, fixed when the
//                                   object is made, and, once the file is open, by the device and inode it
//                                   opened: a name denotes the object's file when it leads to that inode
//                                   (before the file is open: to the inode its path leads to, or, for a file
//                                   that does not exist, when the normalised absolute paths are equal).
//                                   "x.kvr", "./x.kvr", "/abs/x.kvr" and a symbolic link to it are one file,
//                                   "X.kvr" another; a file made anew under an open file's name is another.
//
// Lock order: the component lock, then the registry's lock (reentrant), then the database object's lock.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/foundation/KVRSecurity.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"

class TKVRDiskDatabaseData;

// ---- registry -----------------------------------------------------------------------------------------------

// The file a name denotes now: its device and inode when the file exists, else its normalised absolute path
// with symbolic links followed as far as they lead (a file not made yet).
struct TKVRFileKey {
    bool Exists = false;
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::string Path;  // only for a file that does not exist

    static TKVRFileKey Of(const std::string& FileName);
    bool operator==(const TKVRFileKey&) const = default;
};

class TKVRDatabaseDataList {
public:
    TKVRDatabaseDataList();
    // Frees every object left (their files closed quietly).
    ~TKVRDatabaseDataList();
    TKVRDatabaseDataList(const TKVRDatabaseDataList&) = delete;
    TKVRDatabaseDataList& operator=(const TKVRDatabaseDataList&) = delete;

    // The registry's lock; reentrant for the thread that holds it.
    std::recursive_mutex& GetLock() { return FLock; }
    // Takes Database into the registry; returns it.
    TKVRDatabaseData& Add(std::unique_ptr<TKVRDatabaseData> Database);
    // Frees Database, which leaves the registry; nothing for an object it does not hold.
    void Free(TKVRDatabaseData& Database) noexcept;
    // In registry order; hold the lock while walking it.
    const std::vector<std::unique_ptr<TKVRDatabaseData>>& Items() const { return FItems; }
    // Whether the file Key was made of is the file of disk object Database (see the top of this file).
    bool NamesFileOf(const TKVRDatabaseData& Database, const TKVRFileKey& Key) const;
    // Whether a disk object, under any session name, has the file Key was made of (see the top of this file).
    bool IsFileOpen(const TKVRFileKey& Key);
    // Database has opened its file: the file's device and inode are its identity from now on.
    void FileOpened(const TKVRDatabaseData& Database);
    TKVRDatabaseData& Memory() const { return *FItems[0]; }
    TKVRDatabaseData& Temp() const { return *FItems[1]; }

private:
    std::recursive_mutex FLock;
    std::vector<std::unique_ptr<TKVRDatabaseData>> FItems;
    std::unordered_map<const TKVRDatabaseData*, TKVRFileKey> FOpenFiles;  // disk objects whose file is open
};

// Whether Name, exactly, names one of the process-wide databases "MEMORY" and "TEMP", which have no file.
bool IsProcessDatabaseName(std::string_view Name) noexcept;

// Builds the registry with "MEMORY" and "TEMP"; nothing when it exists.
void StartLocalEngine();
// Frees the registry and every database object left in it; nothing when there is none. No session may be
// connected any more.
void ShutdownLocalEngine() noexcept;
// The registry; 38700 before StartLocalEngine.
TKVRDatabaseDataList& DatabaseDataList();

// ---- session ------------------------------------------------------------------------------------------------

class TKVRLocalSession : public TKVRBaseSession {
public:
    static constexpr std::int32_t DefaultPageSize = 4096;
    static constexpr std::int32_t DefaultPagesPerExtent = 8;

    TKVRLocalSession() = default;
    // Disconnects quietly.
    ~TKVRLocalSession() override;

    // The session's password and cipher id: the component writes them before connecting and reads them back
    // (an opened encrypted file's own cipher id).
    TKVRPassword& PasswordRecord() { return FPassword; }
    // The database object the session is connected to; nil while disconnected.
    TKVRDatabaseData* DatabaseData() const { return FDatabaseData; }

    // Whether Candidate is the object this session's settings name (see the top of this file).
    bool MatchesDatabaseData(const TKVRDatabaseData& Candidate) const;
    // Under the registry's lock: the first matching object, nil when none.
    TKVRDatabaseData* FindDatabaseData() const;
    // A new disk database object with the session's settings, joined to the registry; 38709 for a page size
    // or a number of pages per extent out of range.
    TKVRDatabaseData& NewDatabaseData();
    // FindDatabaseData, else NewDatabaseData.
    TKVRDatabaseData& GetDatabaseData();
    // Cuts the free pages off the end of a disk database's file (38704 for a read-only session); nothing for
    // the others.
    void TruncateFreeTail();

    // ---- TKVRBaseSession ----
    bool GetConnected() override { return FDatabaseData != nullptr; }
    // Connecting joins the object (the first session of a disk object opens its file) and takes the file's
    // settings: password, cipher id, page size, pages per extent, connections; the session is read-only
    // when it asked to be or the object is. A second session with another password for an open encrypted
    // file raises 20298. A connect that fails leaves nothing joined (a disk object left without sessions is
    // freed) and the session's settings as they were. On a single-user disk object, a session is refused
    // (38702) while another session of the object is in a transaction. Disconnecting in a transaction rolls
    // back first; the session's cursors are closed before it leaves. Errors of the engine pass (the session
    // is disconnected all the same).
    void SetConnected(bool Value) override;
    bool GetSkipRecordPageCheck() override;
    void SetSkipRecordPageCheck(bool Value) override;
    // Makes the disk file the session names with its settings; 20092 when the name is "MEMORY" or "TEMP" or
    // the file is open in this process.
    void CreateDatabase() override;
    void ReservedOperation() override {}
    void ReservedTextOperation(std::string_view) override {}
    // The connected object's; 38701 while not connected.
    void GetTableNames(std::vector<std::string>& List) override;
    bool TableExists(std::string_view TableName) override;
    // 38701 while not connected. On a single-user disk object shared with another connected session: 38703
    // (their changes share one change set, which a transaction of one would make the other's per-record
    // commits publish).
    void StartTransaction() override;
    // 20229 outside a transaction.
    void Commit(bool Flush) override;
    void Rollback() override;
    void FlushBuffers() override;

    std::int32_t PageSize = DefaultPageSize;            // for new files; the open file's after connecting
    std::int32_t PagesPerExtent = DefaultPagesPerExtent;

private:
    // MatchesDatabaseData with the key of the session's file name made already (nil for "MEMORY", "TEMP").
    bool Matches(const TKVRDatabaseData& Candidate, const TKVRFileKey* Key) const;
    // The key of DatabaseFileName; nil for "MEMORY" and "TEMP", which name no file.
    std::optional<TKVRFileKey> FileKey() const;
    // The connected disk object; nil when the session is not connected to one.
    TKVRDiskDatabaseData* DiskData() const;
    // 38709 for a disk session whose page size or number of pages per extent is out of range, whether or
    // not the file is open already.
    void CheckPageSettings() const;
    // Closes every cursor of this session on a table of its object; the first failure in Failure.
    void CloseCursors(std::exception_ptr& Failure) noexcept;
    // Leaves the object; when it is a disk object without sessions it leaves the registry and is freed.
    void Leave() noexcept;
    // 38701 while not connected.
    TKVRDatabaseData& Connected() const;

    TKVRPassword FPassword;
    TKVRDatabaseData* FDatabaseData = nullptr;
};
