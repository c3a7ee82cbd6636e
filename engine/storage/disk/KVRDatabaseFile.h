#pragma once
// The database file of the disk engine: the layout of its fixed prefix, the file object through which
// every byte of a database is read and written and its byte locks are taken, and the retry routine that
// every lock taker of the disk engine uses.
//
// A database is one file. H, the header offset, is 0 in every file this engine writes; a database that
// follows other bytes in a file is found by FindHeader. Integers are little-endian.
//
//   file offset            size      content
//   H                      76        TKVRDatabaseFileHeader
//   H + 76                 280       TKVRPasswordCheckBlock
//   H + 356                20        TKVRLockArea
//   H + 376                4         NextObjectID, i32: the last object ID handed out (0 in a new file)
//   H + 380 + N*PageSize   PageSize  page N (offsets in 64 bits)
//
// On opening, the offsets after the header are computed from the file: the block at H + HeaderSize, the
// lock area 280 bytes after the block (the block's Size must say 280), the counter at the lock area plus
// its Size, and page 0 four bytes after the counter.
//
// Three single bytes of the prefix are byte locks between processes (no data moves through them):
//   H + 359  lock area byte 3   database-tables lock   held while a table is created, dropped, opened or renamed
//   H + 360  lock area byte 4   database lock          held by a commit, a page allocation or release, an open
//   H + 376  counter byte 0     object-ID lock         held while NextObjectID is read and advanced

#include <array>
#include <cstdint>
#include <string>

#include "engine/foundation/KVRByteOrder.h"
#include "platform/Files.h"
#include "platform/SystemPolicy.h"

// ---- the prefix -----------------------------------------------------------------------------------------

constexpr char KVRDatabaseSignature[] = "KELVAR0NDATABASE";  // 16 characters, stored without a terminator
constexpr std::int32_t KVRSignatureSize = 16;
constexpr std::int16_t KVRDatabaseHeaderSize = 76;
constexpr std::int16_t KVRPasswordCheckBlockSize = 280;
constexpr std::int16_t KVRLockAreaSize = 20;
constexpr std::int32_t KVRPasswordCheckSize = 256;
constexpr double KVRFormatVersion = 7.3;       // written into new files
constexpr double KVROldFormatVersion = 2.99;   // files below it need repair
constexpr std::uint8_t KVRStateCommitting = 1;
constexpr std::uint8_t KVRStateConsistent = 2;
constexpr std::uint8_t KVREncryptedMark = 0xFF;  // written into new encrypted files; any non-zero means encrypted
constexpr std::int32_t KVRMinPageSize = 512;   // smaller page sizes are refused as a damaged header
constexpr std::int32_t KVRMaxPageCount = 0x7FFFFFFF;  // pages a file can hold: page numbers are i32

// Default offsets, those of every file this engine writes (H = 0).
constexpr std::int64_t KVRDefaultPasswordBlockOffset = 76;
constexpr std::int64_t KVRDefaultLockAreaOffset = 356;
constexpr std::int64_t KVRDefaultNextObjectIDOffset = 376;
constexpr std::int64_t KVRDefaultPagesOffset = 380;
constexpr std::int64_t KVRDatabaseTablesLockByte = 3;  // within the lock area
constexpr std::int64_t KVRDatabaseLockByte = 4;        // within the lock area

// File header, 76 bytes at H:
//   off size field
//     0   16  Signature       "KELVAR0NDATABASE"
//    16    2  HeaderSize      i16, 76
//    18    8  FormatVersion   f64 (unaligned)
//    26    2  PageSize        u16
//    28    2  PagesPerExtent  u16
//    30    4  TotalPageCount  i32
//    34    4  LastUsedPage    i32, -1 when none
//    38    4  CommitCounter   i32
//    42    1  State           2 consistent, 1 while a commit writes
//    43    1  Encrypted       0 plain, else encrypted
//    44   32  reserved        zero in new files, kept as read
struct TKVRDatabaseFileHeader {
    static constexpr std::int32_t Size = 76;

    std::array<char, 16> Signature{'K', 'E', 'L', 'V', 'A', 'R', '0', 'N', 'D', 'A', 'T', 'A', 'B', 'A', 'S', 'E'};
    std::int16_t HeaderSize = KVRDatabaseHeaderSize;
    double FormatVersion = KVRFormatVersion;
    std::uint16_t PageSize = 0;        // bytes per page
    std::uint16_t PagesPerExtent = 0;  // pages per extent of the free-space maps
    std::int32_t TotalPageCount = 0;   // pages the file holds
    std::int32_t LastUsedPage = -1;    // highest page in use that is not a free-space map page
    std::int32_t CommitCounter = 0;    // raised by one on every commit
    std::uint8_t State = KVRStateConsistent;
    std::uint8_t Encrypted = 0;
    std::array<std::uint8_t, 32> Reserved{};

    void Store(std::uint8_t* P) const;  // writes Size bytes
    void Load(const std::uint8_t* P);   // reads Size bytes
    bool HasSignature() const;
    std::string SignatureText() const;  // the stored signature up to its first zero byte
};

// Password check block, 280 bytes: the proof that a password is right.
//   off size field
//     0    2  Size             i16, 280
//     2    1  CipherAlgorithm  the database's cipher id; 0 in a plain file
//     3    1  reserved         0
//     4  256  Check            256 random bytes 0..254, stored enciphered with the password
//   260    4  CheckCrc         u32, CRC-32 (start 0) of the plain Check bytes
//   264   16  reserved         zero
// In a plain file everything after Size is zero.
struct TKVRPasswordCheckBlock {
    static constexpr std::int32_t Size = 280;

    std::int16_t BlockSize = KVRPasswordCheckBlockSize;
    std::uint8_t CipherAlgorithm = 0;
    std::uint8_t Reserved1 = 0;
    std::array<std::uint8_t, 256> Check{};
    std::uint32_t CheckCrc = 0;
    std::array<std::uint8_t, 16> Reserved2{};

    void Store(std::uint8_t* P) const;
    void Load(const std::uint8_t* P);
};

// Lock area, 20 bytes: Size i16 20, then 18 zero bytes; written once when the file is created. Its bytes
// 3 and 4 are the database-tables and database lock bytes.
struct TKVRLockArea {
    static constexpr std::int32_t Size = 20;

    std::int16_t AreaSize = KVRLockAreaSize;
    std::array<std::uint8_t, 18> Reserved{};

    void Store(std::uint8_t* P) const;
    void Load(const std::uint8_t* P);
};

// ---- RetryCall --------------------------------------------------------------------------------------

// Calls Func up to Tries times and answers True at the first call that answers True; after every failed
// call, the last one included, sleeps DelayMs through the system policy. False when every call failed.
template <typename F>
bool RetryCall(std::int32_t Tries, std::int32_t DelayMs, F&& Func) {
    for (std::int32_t I = 0; I < Tries; ++I) {
        if (Func()) return true;
        platform::Sleep(DelayMs);
    }
    return false;
}

template <typename F>
bool RetryCall(const platform::TRetryBudget& Budget, F&& Func) {
    return RetryCall(Budget.Tries, Budget.DelayMs, static_cast<F&&>(Func));
}

// ---- TKVRDatabaseFile -------------------------------------------------------------------------------

// The operating-system file of one database. Every operation but the constructor checks the open state
// first: on a closed file it raises 30376, and CreateFile and OpenFile on an open file raise 30377.
// Operations that fail are tried once more after Reconnect. The object keeps a file pointer of its own
// for Seek, GetPosition and the error messages; reads and writes are positioned.
//
// Byte locks belong to this object's handle: they conflict with every other handle on the file, in this
// process or another, and vanish when the file is closed or the process dies. A lock that was not obtained
// is never reported as held, whatever the error.
//
// Not thread-safe, except that byte locks may be taken, tested and released from several threads at
// once: other callers hold the lock of the owning database object.
class TKVRDatabaseFile {
public:
    TKVRDatabaseFile() = default;
    ~TKVRDatabaseFile();  // closes quietly
    TKVRDatabaseFile(const TKVRDatabaseFile&) = delete;
    TKVRDatabaseFile& operator=(const TKVRDatabaseFile&) = delete;

    // Creates FileName for reading and writing, shared with nobody. An existing file of that name is
    // replaced, unless another handle has it open (30361). A blank name raises 30374.
    void CreateFile(const std::string& FileName);
    // Opens an existing file. AccessMode: 0 read, 1 read and write (else 30366). ShareMode: 0 none,
    // 1 reading and writing, 2 reading (else 30367). Failure, a sharing conflict included: 30364.
    void OpenFile(const std::string& FileName, std::uint8_t AccessMode, std::uint8_t ShareMode);
    // Closes the file and releases its locks; 30365 when the system reports a failure (the file is
    // closed all the same).
    void CloseFile();

    // Sets the file pointer; False when Position is negative or the file is unusable.
    bool Seek(std::int64_t Position);
    // Seek, raising ErrorCode (30372 for 0) when it fails.
    void SetPositionChecked(std::int32_t ErrorCode, std::int64_t Position);
    void SetPosition(std::int64_t Position);
    std::int64_t GetPosition();  // 30373
    std::int64_t GetSize();      // 30371
    // Makes the file Size bytes long (grows with zeros or cuts); the file pointer moves to Size. 30370.
    void SetSize(std::int64_t Size);

    // Reads Count bytes at Position. True when the read succeeded; a short read at the end of the file
    // counts as success, and the bytes beyond the end are set to zero. BytesRead, when given, receives
    // the number of bytes the file held.
    bool ReadBuffer(void* Buffer, std::int64_t Position, std::int64_t Count, std::int64_t* BytesRead = nullptr);
    // ReadBuffer, retested after a failure; raises ErrorCode when it still fails.
    void ReadBufferChecked(void* Buffer, std::int32_t ErrorCode, std::int64_t Position, std::int64_t Count);
    // Writes Count bytes at Position, all or raise ErrorCode.
    void WriteBuffer(const void* Buffer, std::int32_t ErrorCode, std::int64_t Position, std::int64_t Count);
    // Makes the written bytes durable; 30379.
    void FlushFileBuffers();

    // Locks Count bytes at Offset; False at once when any of them is held by another handle or by this
    // one. Never waits; callers retry through RetryCall.
    bool LockByte(std::int64_t Count, std::int64_t Offset);
    // Unlocks a range that exactly one earlier LockByte locked; False otherwise.
    bool UnlockByte(std::int64_t Count, std::int64_t Offset);
    // Whether LockByte(1, Offset) would fail now (the byte is held by this handle or another). The test
    // takes no lock, so it never disturbs a lock this handle holds.
    bool IsByteLocked(std::int64_t Offset);
    bool IsRegionLocked(std::int64_t Count, std::int64_t Offset);

    // Design-time bracketing; this engine has no design-time mode, so they do nothing.
    void BeginUse() {}
    void EndUse() {}

    // Searches the file for the prefix: first at offset 0, then window by window. True with HeaderOffset
    // set when found. A file that starts with the signature is never searched further: with a damaged
    // size field at 0 the answer is False. The file pointer is left where it was.
    bool FindHeader(std::int64_t& HeaderOffset);

    const std::string& FileName() const { return FFileName; }
    std::uint8_t AccessMode() const { return FAccessMode; }
    std::uint8_t ShareMode() const { return FShareMode; }
    bool Opened() const { return FOpened; }
    int Handle() const { return FFile.Descriptor(); }  // -1 while closed
    // Whether the file system offers no byte locks and this exclusive handle keeps its locks to itself.
    bool LocksEmulated() const { return FFile.LocksEmulated(); }
    // Whether this handle holds the file alone: open to share nothing, on a file system whose locks keep
    // every other open out. No other handle can change the file while it is so.
    bool HeldAlone() const { return FOpened && FShareMode == 0 && !LocksEmulated(); }
    // Whether this handle holds any byte lock.
    bool HoldsLocks() const { return FFile.HoldsLocks(); }
    // Whether another handle has the file open; False when that cannot be told.
    bool OpenedElsewhere(bool& Others) { return FFile.OpenedElsewhere(Others); }
    // Counts the descriptors this object has had (create, open, reopen): a new one may have let another
    // handle in between, whatever the share mode.
    std::uint64_t OpenGeneration() const { return FOpenGeneration; }

private:
    void CheckClosed(const char* Operation) const;
    void CheckOpened(const char* Operation) const;
    bool OpenHandle();
    // When the handle is unusable, reopens the file (the policy's Reconnect budget). Raises 39700 rather
    // than reopen while locks are held, since closing the handle would silently release them. Answers
    // whether the handle is usable.
    bool Reconnect();
    // Runs Op, and once more after a successful Reconnect when it failed.
    template <typename F>
    bool WithReconnect(F&& Op);
    std::int64_t SizeForMessage();
    [[noreturn]] void RaiseTransfer(std::int32_t ErrorCode, const char* Verb, std::int64_t Position,
                                    std::int64_t Count, int Error);
    bool ReadAt(void* Buffer, std::int64_t Position, std::int64_t Count, std::int64_t* BytesRead);
    bool TestRange(std::int64_t Count, std::int64_t Offset);

    std::string FFileName;
    std::uint8_t FAccessMode = 1;
    std::uint8_t FShareMode = 0;
    std::uint64_t FOpenGeneration = 0;
    bool FOpened = false;
    std::int64_t FPosition = 0;
    platform::TFile FFile;
};
