#pragma once
// The fixed prefix of one open database file (layout in KVRDatabaseFile.h): where its parts lie in this
// file, the in-memory copies of the header, the password check block and the lock area, the three prefix
// byte locks, and the object-ID counter. The disk page manager owns one for its file.
//
// Offsets start as those of a file this engine writes (H = 0) and are recomputed from the file when an
// existing file is read. Nothing read from the file is used before it is checked.
//
// The header values that never change after the file is created (header size, page size, pages per
// extent, encryption) are fixed when the file is created or opened, and every page offset and cipher
// decision uses them from there: a header read later that disagrees with them, lacks its signature or
// holds counters no file can have is damage, and leaves the copy as it was.
//
// Not thread-safe: callers hold the lock of the owning database object.

#include <array>
#include <cstdint>
#include <functional>

#include "engine/foundation/KVRSecurity.h"
#include "engine/storage/disk/KVRDatabaseFile.h"

class TKVRDatabasePrefix {
public:
    explicit TKVRDatabasePrefix(TKVRDatabaseFile& File) : FFile(File) {}
    TKVRDatabasePrefix(const TKVRDatabasePrefix&) = delete;
    TKVRDatabasePrefix& operator=(const TKVRDatabasePrefix&) = delete;

    // The copies; Header holds the defaults of a new file until a file is read.
    TKVRDatabaseFileHeader Header;
    TKVRPasswordCheckBlock PasswordBlock;
    TKVRLockArea LockArea;

    std::int64_t HeaderOffset() const { return FHeaderOffset; }
    std::int64_t PasswordBlockOffset() const { return FPasswordBlockOffset; }
    std::int64_t LockAreaOffset() const { return FLockAreaOffset; }
    std::int64_t NextObjectIDOffset() const { return FNextObjectIDOffset; }
    std::int64_t PagesOffset() const { return FPagesOffset; }

    // Writes the prefix of a new file through a file just created: a header with PageSize and
    // PagesPerExtent, the password check block, the lock area and the counter 0 (380 bytes). With a
    // password the file is marked encrypted and the block holds 256 random check bytes enciphered with
    // the password under its cipher id, and the CRC of the plain bytes; without one the block is empty.
    // Raises 20237 for a page size below KVRMinPageSize or no pages per extent, 39701 when the check
    // bytes cannot be enciphered (an unknown cipher id).
    void CreatePrefix(std::uint16_t PageSize, std::uint16_t PagesPerExtent, const TKVRPassword& Password = {});

    // Finds and reads the prefix of an opened file and recomputes the offsets; the header is read under
    // the database lock. Answers whether the file needs repair (an interrupted commit, or an old format).
    // Raises 20230 when the database lock cannot be had, 10470 without the signature, and 20237 when a
    // header value, the block's Size, its cipher id or the lock area's Size cannot be right, or when the
    // file is too short for the pages its header counts. In an
    // encrypted file Password's cipher id becomes the stored one, and a password that does not decipher
    // the check bytes to their CRC raises 30445.
    bool ReadPrefix(TKVRPassword& Password);

    // 10459 / 10460 when the file is not open; file errors 10464 / 10462. Once the file is created or
    // opened, a header whose fixed values differ, without its signature, or with impossible counters
    // raises 20237 and leaves the copy as it was.
    void ReadHeader();
    void WriteHeader();
    // ReadHeader, unless this handle holds the file alone (an open that shares nothing, on a file system
    // with byte locks) and the copy is exactly what it last read or wrote through the same descriptor: no
    // other handle can have written the header since.
    void RefreshHeader();
    // 30436 / 30437 when the file is not open; file errors 30439 / 30438.
    void ReadPasswordBlock();
    void WritePasswordBlock();
    // ReadLockArea reads the Size only. 30441 / 30443 when the file is not open; file errors 30442 / 30444.
    void ReadLockArea();
    void WriteLockArea();

    // The file offset of page PageNo; 10471 for a negative page number.
    std::int64_t GetPageOffset(std::int32_t PageNo) const;
    // The fixed values (see above); those of the header copy until a file is created or opened.
    std::uint16_t PageSize() const { return FFixedKnown ? FFixed.PageSize : Header.PageSize; }
    bool IsEncrypted() const { return (FFixedKnown ? FFixed.Encrypted : Header.Encrypted) != 0; }

    // Single attempts at the prefix locks.
    bool LockDatabaseTables();
    bool UnlockDatabaseTables();
    // Re-entrant: the byte is locked when the count goes from 0 to 1 and unlocked when it returns to 0.
    // UnlockDatabase without a held lock answers False and changes nothing.
    bool LockDatabase();
    bool UnlockDatabase();
    std::int32_t DatabaseLockCount() const { return FDatabaseLockCount; }
    // Counts the times the database lock was taken from none held; it never goes back. While it stays the
    // same, this handle has held the lock without a break, so no other handle has changed what the lock
    // guards.
    std::uint64_t DatabaseLockEpoch() const { return FDatabaseLockEpoch; }
    // The file was closed, and its locks and fixed values went with it.
    void FileClosed() {
        FDatabaseLockCount = 0;
        FFixedKnown = false;
        FSyncedKnown = false;
    }
    bool LockNextObjectID();
    bool UnlockNextObjectID();

    // The same locks within the policy's retry budgets. WaitDatabaseTables raises 20210 "Database tables
    // are locked"; WaitDatabase raises ErrorCode with "Database is locked".
    void WaitDatabaseTables();
    void WaitDatabase(std::int32_t ErrorCode);
    // Called by WaitDatabase each time it takes the database lock from none held, before anything is read
    // under it (the page manager rolls back a commit another process left cut short). When it raises, the
    // lock is let go and the error passes on.
    std::function<void()> OnDatabaseLocked;
    // Forgets the header copy's match with the file: the next RefreshHeader reads it (the file was
    // changed around this object).
    void ForgetSyncedHeader() { FSyncedKnown = false; }
    bool FixedValuesKnown() const { return FFixedKnown; }

    // Advances the counter under its lock and answers the new ID. On a file open for reading only, the
    // counter is not written; the ID is the stored value plus 1 to 10000, and never one this object has
    // already handed out. Raises 30399 when the file is not open, 30401 when the lock cannot be had.
    std::int32_t GetNextObjectID();
    // Sets the counter to 0 when its lock can be had and the file is open for writing.
    void InitNextObjectID();

private:
    // The values of a header that never change once the file exists.
    struct TFixedValues {
        std::int16_t HeaderSize = 0;
        std::uint16_t PageSize = 0;
        std::uint16_t PagesPerExtent = 0;
        std::uint8_t Encrypted = 0;
        bool operator==(const TFixedValues&) const = default;
    };
    static TFixedValues FixedValuesOf(const TKVRDatabaseFileHeader& H);
    void FixValues();
    static void CheckHeaderValues(const TKVRDatabaseFileHeader& H);
    void CheckPassword(TKVRPassword& Password) const;

    TKVRDatabaseFile& FFile;
    std::int64_t FHeaderOffset = 0;
    std::int64_t FPasswordBlockOffset = KVRDefaultPasswordBlockOffset;
    std::int64_t FLockAreaOffset = KVRDefaultLockAreaOffset;
    std::int64_t FNextObjectIDOffset = KVRDefaultNextObjectIDOffset;
    std::int64_t FPagesOffset = KVRDefaultPagesOffset;
    std::int32_t FDatabaseLockCount = 0;
    std::uint64_t FDatabaseLockEpoch = 0;
    std::int64_t FLastReadOnlyID = INT64_MIN;  // the last ID handed out while read-only
    TFixedValues FFixed;
    bool FFixedKnown = false;
    // The header as this handle last read or wrote it, and through which descriptor; cleared when the file
    // is closed, or a write of the header fails.
    std::array<std::uint8_t, TKVRDatabaseFileHeader::Size> FSynced{};
    std::uint64_t FSyncedGeneration = 0;
    bool FSyncedKnown = false;
};

// Releases one of the prefix's locks, taken by its owner, when the scope ends. A failed release is
// swallowed: the lock goes with the file's handle in any case.
class TKVRPrefixUnlock {
public:
    TKVRPrefixUnlock(TKVRDatabasePrefix& Prefix, bool (TKVRDatabasePrefix::*Unlock)()) : FPrefix(Prefix), FUnlock(Unlock) {}
    ~TKVRPrefixUnlock() {
        try {
            (FPrefix.*FUnlock)();
        } catch (...) {
        }
    }
    TKVRPrefixUnlock(const TKVRPrefixUnlock&) = delete;
    TKVRPrefixUnlock& operator=(const TKVRPrefixUnlock&) = delete;

private:
    TKVRDatabasePrefix& FPrefix;
    bool (TKVRDatabasePrefix::*FUnlock)();
};
