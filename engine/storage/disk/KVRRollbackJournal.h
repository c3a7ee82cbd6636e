#pragma once
// The rollback journal of a database file: "<file>-journal", in the same folder. Before a commit changes
// the database file it saves here what it is about to overwrite: every page already in the file that it
// rewrites, the header, and the file's length. A commit that never finished leaves the journal valid (a hot
// journal); the next process that opens the file or takes its database lock writes the saved bytes back,
// and the file is exactly as it was before that commit.
//
// The journal file also holds one owner record per open handle that writes the database: the pages the
// handle marked in use in the free-space maps that no commit has made part of the database yet (its pool,
// and the pages its unfinished transactions added). A handle holds the byte lock of its record while it
// lives; a record whose lock nobody holds belongs to a handle that ended without giving its pages back, and
// the next writable open frees them. A record may name fewer pages than its handle holds (it is full, or a
// write failed): those stay in use, never freed twice.
//
// Layout (integers little-endian; every CRC is zlib's CRC-32):
//   offset                  size     content
//   k * 4096                4096     owner record k, k = 0 .. 63
//   262144                  128      rollback header
//   262272                  ...      rollback records, one after another
// Lock bytes (no data): 2^40 + k is the lock of owner record k.
//
// Rollback header:
//    0   8  Magic         "KVRJRNL" and the version byte 1
//    8   4  Salt          random, new for every commit; the first bytes of every record's CRC
//   12   4  PageSize      the database's page size
//   16   8  HeaderOffset  where the database header lies in its file
//   24   8  OldSize       the database file's length before the commit
//   32  76  Header        the database header as it was before the commit
//  108   4  CheckCrc      CRC of the database's password check block (zero bytes in a plain file)
//  112   8  FileID        the database file's device and inode numbers, folded
//  120   4  zero
//  124   4  Crc           of bytes 0 .. 123
// A header without the magic or with a wrong CRC holds no commit: the journal is invalid. Its magic is
// zeroed once the commit it saved is durable.
//
// Rollback record, 24 bytes and the image:
//    0   1  Target   0 the database file, 1 this journal file (an owner record)
//    1   3  zero
//    4   4  Count    bytes of the image, 1 .. 1 MiB
//    8   8  Offset   where the image goes in its target
//   16   4  Crc      of the salt (4 bytes), bytes 0 .. 15 and the image
//   20   4  zero
// The records end at the first one that fails its CRC or runs past the end of the file. A record reaches
// the journal before the bytes it saves are changed, so every byte a cut commit changed has its record
// among those before the end; a record of a cut journal write saves bytes that were never changed.
//
// Owner record:
//    0   4  Count    runs, 0 .. 511
//    4   4  Crc      of bytes 8 .. 8 + 8 * Count
//    8  8n  runs     FirstPage i32, PageCount i32
// A record that fails its CRC is taken as empty: its pages stay in use.
//
// Not thread-safe: callers hold the lock of the owning database object, and the database lock for every
// rollback part and every other handle's owner record.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/storage/disk/KVRDatabaseFile.h"
#include "platform/Files.h"

// A run of consecutive page numbers.
struct TKVRPageRun {
    std::int32_t First = 0;
    std::int32_t Count = 0;
    bool operator==(const TKVRPageRun&) const = default;
};

// The rollback header's fields.
struct TKVRJournalHeader {
    static constexpr std::int32_t Size = 128;

    std::uint32_t Salt = 0;
    std::uint32_t PageSize = 0;
    std::int64_t HeaderOffset = 0;
    std::int64_t OldSize = 0;
    std::array<std::uint8_t, TKVRDatabaseFileHeader::Size> Header{};
    std::uint32_t CheckCrc = 0;
    std::uint64_t FileID = 0;

    void Store(std::uint8_t* P) const;  // writes Size bytes, magic and CRC included
    // Reads Size bytes; False when they hold no commit (magic or CRC wrong).
    bool Load(const std::uint8_t* P);
};

class TKVRRollbackJournal {
public:
    static constexpr std::int32_t MaxOwners = 64;
    static constexpr std::int32_t OwnerRecordSize = 4096;
    static constexpr std::int32_t MaxRuns = (OwnerRecordSize - 8) / 8;
    static constexpr std::int64_t HeaderOffset = std::int64_t{MaxOwners} * OwnerRecordSize;
    static constexpr std::int64_t RecordsOffset = HeaderOffset + TKVRJournalHeader::Size;
    static constexpr std::int32_t RecordHeaderSize = 24;
    static constexpr std::int32_t MaxImageSize = 1 << 20;
    static constexpr std::int64_t OwnerLockBase = std::int64_t{1} << 40;
    static constexpr std::uint8_t TargetDatabase = 0;
    static constexpr std::uint8_t TargetJournal = 1;

    TKVRRollbackJournal() = default;
    TKVRRollbackJournal(const TKVRRollbackJournal&) = delete;
    TKVRRollbackJournal& operator=(const TKVRRollbackJournal&) = delete;

    static std::string NameOf(const std::string& DatabaseName) { return DatabaseName + "-journal"; }
    // The identity a journal records of its database file (device and inode), 0 when it cannot be had.
    static std::uint64_t FileIDOf(int Descriptor);

    // Opens the journal of DatabaseName. Writable creates it when it is missing (a new file's folder entry
    // is made durable) and raises 37201 when it cannot; otherwise answers False when there is none.
    bool Open(const std::string& DatabaseName, bool Writable);
    void Close();
    // Closes the file and removes it.
    void Remove();
    bool IsOpen() const { return FFile.IsOpen(); }
    bool Writable() const { return FFile.IsOpen() && FFile.CanWrite(); }
    const std::string& FileName() const { return FFileName; }

    // ---- the rollback part ----

    // Reads the rollback header; True when it holds a commit. 37203 when it cannot be read.
    bool ReadHeader(TKVRJournalHeader& Header);
    // Starts the journal of a commit in memory with a new salt: nothing is written yet.
    void Begin(const TKVRJournalHeader& Header);
    bool Begun() const { return FBegun; }
    const TKVRJournalHeader& Header() const { return FHeader; }
    // Room for a record of Count bytes (1 .. MaxImageSize) going to Offset of Target: the caller fills it
    // before the next call. Records gathered past a bound are written out on the way (37202).
    std::uint8_t* AddRecord(std::uint8_t Target, std::int64_t Offset, std::int32_t Count);
    // Writes the header (the first time) and the records gathered since, then syncs when asked; the records
    // are in the journal when it returns. 37202 / 37204.
    void Write(bool Sync);
    // Zeroes the header's magic (synced when asked): the journal holds no commit any more. 37202 / 37204.
    void Invalidate(bool Sync);
    // Writes the header of the last journal begun back (after an Invalidate whose sync failed, so that the
    // commit can still be rolled back). 37202.
    void Restore();
    // Forgets a begun journal that was not written (nothing of the commit reached the database file).
    void Abandon() { FBegun = false; FBuffer.clear(); FPending.clear(); }
    // Calls Apply(Target, Offset, Image, Count) for each record of the journal whose header is Header, in
    // order, until the first that fails its CRC or is cut short. Raises 37203 when the file cannot be read.
    using TRecordVisitor = std::function<void(std::uint8_t Target, std::int64_t Offset, const std::uint8_t* Image,
                                              std::int32_t Count)>;
    void ForEachRecord(const TKVRJournalHeader& Header, const TRecordVisitor& Apply);

    // ---- owner records ----

    // Takes the lock of record Slot; False when another handle holds it (or the lock call fails).
    bool LockOwner(std::int32_t Slot);
    void UnlockOwner(std::int32_t Slot);
    // Whether another handle holds the lock of record Slot; True when the test fails (taken as alive).
    bool OwnerAlive(std::int32_t Slot);
    // The runs of record Slot; empty for a record never written or one that fails its CRC. 37203.
    std::vector<TKVRPageRun> ReadOwner(std::int32_t Slot);
    // The stored bytes of record Slot (OwnerRecordSize of them), for a rollback image. 37203.
    void ReadOwnerBytes(std::int32_t Slot, std::uint8_t* Out);
    // Writes record Slot with the first MaxRuns runs of Runs. 37202.
    void WriteOwner(std::int32_t Slot, const std::vector<TKVRPageRun>& Runs);
    // The bytes WriteOwner writes for Runs.
    static void StoreOwner(const std::vector<TKVRPageRun>& Runs, std::uint8_t* Out);
    // Writes Count bytes at Offset of the journal file (a rollback of an owner record). 37202.
    void WriteAt(const void* Bytes, std::int64_t Offset, std::int32_t Count);
    void Sync();

private:
    void WriteBuffer();
    [[noreturn]] void Raise(std::int32_t Code, const char* What);

    platform::TFile FFile;
    std::string FFileName;
    TKVRJournalHeader FHeader;
    bool FBegun = false;
    bool FHeaderWritten = false;
    std::int64_t FEnd = RecordsOffset;         // where the next record goes in the file
    std::vector<std::uint8_t> FBuffer;          // records not yet written
    std::vector<std::size_t> FPending;          // where each of them starts in FBuffer
    std::uint32_t FSequence = 0;
    std::uint32_t FLastSalt = 0;
};
