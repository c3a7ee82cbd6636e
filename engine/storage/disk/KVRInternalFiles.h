#pragma once
// Internal files: small files kept inside the database file as chains of pages of one page type.
//
// A chain is linked through the page header's NextPageNo (-1 ends it); its pages are consecutive in chain
// order, not in page-number order. With D = PageDataSize (PageSize - 40), chain position q lies on the
// (q div D)-th page of the chain at data offset q mod D. The chain begins with a 10-byte prefix (integers
// little-endian):
//   chain pos  size  field
//       0       1    PrefixSize        10
//       1       4    StoredSize        i32, content bytes as stored (compressed when Compression <> 0)
//       5       4    UncompressedSize  i32, content size before compression; 0 in direct files
//       9       1    Compression       TKVRCompressionAlgorithm (0 none, 1 zlib, 2 bzip2, 3 PPM); 0 in direct files
// Content byte p lies at chain position p + 10, so S stored bytes need Ceil((S + 10) / D) pages, at least
// one. With 4096-byte pages 4046 content bytes fit one page.
//
// Two kinds of file share the layout:
//   - a transacted file is read and written whole through one session's page cache, so its changes
//     become visible at that session's commit and vanish at its rollback;
//   - a direct file is created through the cache (session -2, committed by the caller) and afterwards read,
//     written and byte-locked straight in the database file, outside any session, visible to every process
//     at once. Its pages are never enciphered. Content byte p of a direct file is page byte
//     40 + (p + 10) mod D of chain page (p + 10) div D, and byte 0 of its first page is the file's lock byte.

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/storage/disk/KVRDiskPageManager.h"
#include "engine/storage/KVRPage.h"

// The 10-byte prefix at the start of every internal file's chain.
struct TKVRInternalFilePrefix {
    static constexpr std::int32_t Size = 10;

    std::uint8_t PrefixSize = Size;
    std::int32_t StoredSize = 0;
    std::int32_t UncompressedSize = 0;
    std::uint8_t Compression = 0;

    void Store(std::uint8_t* P) const;  // writes Size bytes
    void Load(const std::uint8_t* P);   // reads Size bytes
};

// Raises ErrorCode with "Cannot perform this operation (%s) on closed internal file".
[[noreturn]] void RaiseInternalFileClosed(std::int32_t ErrorCode, const char* Operation);

// Pages a chain needs for Size content bytes with DataSize data bytes per page: Ceil((Size + 10) / DataSize).
std::int32_t InternalFilePageCount(std::int32_t Size, std::int32_t DataSize);

// ---- TKVRInternalDBTransactedAccessFile -----------------------------------------------------------------

// An internal file read and written whole through the page cache of the session given to each call. The
// operations on a closed file (StartPageNo -1) raise 30389 naming the operation. The object does not own
// its pages: destroying it leaves them alone. The caller holds the lock of the database object, and the
// byte locks that keep other processes from changing the file at the same time.
class TKVRInternalDBTransactedAccessFile {
public:
    TKVRInternalDBTransactedAccessFile(TKVRPageManager& PageManager, std::uint16_t PageType);
    TKVRInternalDBTransactedAccessFile(const TKVRInternalDBTransactedAccessFile&) = delete;
    TKVRInternalDBTransactedAccessFile& operator=(const TKVRInternalDBTransactedAccessFile&) = delete;

    std::int32_t StartPageNo() const { return FStartPageNo; }
    std::uint16_t PageType() const { return FPageType; }
    // StartPageNo := PageNo unless PageNo is -1.
    void SetStartPageNo(std::int32_t PageNo);
    void OpenFile(std::int32_t StartPageNo) { SetStartPageNo(StartPageNo); }

    // Adds the first page in the session's change set and writes an empty prefix. 30383 when open.
    void CreateFile(std::int32_t SessionID);
    // Removes every page of the chain from StartPageNo in the session; the file is closed afterwards. A
    // page met twice ends the walk (a damaged chain is never removed twice).
    void DeleteFile(std::int32_t SessionID, std::int32_t StartPageNo);
    // Repair: makes the first page, whatever it holds, an empty file of this type with no further pages
    // (their pages are left allocated: the rest of a damaged chain cannot be trusted). The page joins the
    // session's changes with the version stamp it had. 20301 when closed.
    void ResetFile(std::int32_t SessionID);

    std::int32_t GetPageCount(std::int32_t Size) const;
    // The page number at chain position Index (0 = the first page). 20300 when the chain ends before.
    std::int32_t GetChainPageNo(std::int32_t SessionID, std::int32_t Index);

    // The prefix, from the first page taken with CheckActual, and whether that page came fresh from the file.
    void GetSize(std::int32_t SessionID, std::int32_t& StoredSize, bool CheckActual, bool& JustRead,
                 std::uint8_t& Compression, std::int32_t& UncompressedSize);
    std::int32_t GetUncompressedSize(std::int32_t SessionID);
    // Makes the chain long enough for StoredSize bytes and writes the prefix. Pages cut off the chain are
    // removed in the session. A negative stored size counts as the new one (the chain is kept as it is).
    void SetSize(std::int32_t SessionID, std::int32_t StoredSize, std::uint8_t Compression,
                 std::int32_t UncompressedSize);

    // Reads the first Size bytes of the content into Buffer (decompressed when stored compressed).
    // Raises 30387 when the file holds fewer than Size bytes, 30388 when the chain ends before the stored
    // bytes, 20189 when they do not decompress to at least Size bytes. The pages are taken with CheckActual.
    void ReadFile(std::int32_t SessionID, void* Buffer, bool CheckActual, std::int32_t Size);
    // Reads the whole content (UncompressedSize bytes) into Content, with the checks of ReadFile.
    void ReadContent(std::int32_t SessionID, bool CheckActual, std::vector<std::uint8_t>& Content);
    // Replaces the content with Size bytes of Buffer, compressed with Compression at Level unless
    // Compression is 0 (20187 when compression fails; nothing changes then). An empty content is stored
    // uncompressed.
    void WriteFile(std::int32_t SessionID, const void* Buffer, std::uint8_t Level, std::uint8_t Compression,
                   std::int32_t Size);

private:
    void CheckOpened(const char* Operation) const;
    TKVRLentPage LendPage(std::int32_t SessionID, std::int32_t PageNo, bool CheckActual);
    // Walks the first Count stored bytes of the chain, handing each page's part to
    // OnChunk(Bytes, ContentOffset, ChunkSize); answers the bytes the chain held.
    template <typename F>
    std::int32_t ReadChain(std::int32_t SessionID, bool CheckActual, std::int32_t Count, F&& OnChunk);
    // The first StoredSize bytes of the chain; 20189 for a size below 1, 30388 when the chain ends before.
    TKVRMemBlock ReadStored(std::int32_t SessionID, bool CheckActual, std::int32_t StoredSize);
    // The plain content of Stored, OutSize bytes (at most UncompressedSize); 20189 when the codec fails
    // or gives fewer than MinSize bytes.
    static TKVRCodecBuffer Decompress(std::uint8_t Compression, const TKVRMemBlock& Stored, std::int32_t StoredSize,
                                      std::int32_t UncompressedSize, std::int32_t MinSize, std::int32_t& OutSize);
    // Removes Count chain pages starting with PageNo (all of them for a negative Count), fewer when the
    // chain ends, repeats itself or meets a page of Seen.
    void RemoveChain(std::int32_t SessionID, std::int32_t PageNo, std::int32_t Count,
                     std::unordered_set<std::int32_t> Seen);
    // GetChainPageNo, adding every page passed, the first and the one answered included, to Passed.
    std::int32_t WalkChain(std::int32_t SessionID, std::int32_t Index, std::unordered_set<std::int32_t>* Passed);

    TKVRPageManager& FPageManager;
    std::int32_t FStartPageNo = -1;
    std::uint16_t FPageType;
};

// ---- TKVRInternalDBDirectAccessFile ---------------------------------------------------------------------

// An internal file whose bytes are read, written and locked straight in the database file. Positions are
// content byte numbers. Operations on a closed file raise 20156 naming the operation. Size is what the
// byte operations may address: the size given to CreateFile, and after opening the stored size, except
// that a one-page file may address every data byte of its page (D - 10). Reads and locks may go up to
// Size; writes only up to the stored size (20158).
//
// The object does not own its pages. Not thread-safe: callers hold the lock of the database object.
class TKVRInternalDBDirectAccessFile {
public:
    TKVRInternalDBDirectAccessFile(TKVRDiskPageManager& PageManager, std::uint16_t PageType);
    TKVRInternalDBDirectAccessFile(const TKVRInternalDBDirectAccessFile&) = delete;
    TKVRInternalDBDirectAccessFile& operator=(const TKVRInternalDBDirectAccessFile&) = delete;

    std::int32_t StartPageNo() const { return FStartPageNo; }
    std::int32_t Size() const { return FSize; }
    // The chain's page numbers in chain order, read when the file is opened.
    const TKVRIntegerArray& PageList() const { return FPageList; }
    void SetStartPageNo(std::int32_t PageNo);
    std::int32_t GetPageCount(std::int32_t Size) const;

    // Adds the chain for Size content bytes in session -2 (plain pages, the prefix holding Size); the
    // caller commits that session. 20157 when open, 39903 for a negative size.
    void CreateFile(std::int32_t Size);
    // Removes the chain in session -2 (the caller commits it) and closes the file.
    void DeleteFile(std::int32_t StartPageNo);
    // Opens the file at StartPageNo and reads its page list.
    void OpenFile(std::int32_t StartPageNo);

    // Reads the 40-byte header of PageNo from the file into Header; with SkipFirstByte byte 0 (the lock
    // byte of a first page) is not read and Header[0] is left as it was. 20155 when the page is not of
    // the file's type.
    void ReadPageHeader(std::int32_t PageNo, std::uint8_t* Header, bool SkipFirstByte);
    void ReadPageList();
    // The stored size, read from the file.
    std::int32_t GetSize();
    // The page and in-page offset (header included) of content byte Position; 20159 when Position >= Size.
    void LocatePosition(std::int32_t Position, std::int32_t& PageNo, std::int32_t& PageOffset) const;

    // Reads Count bytes at Position straight from the file, across pages. 39902 when the chain ends
    // before Position + Count.
    void DirectReadBuffer(void* Buffer, std::int32_t Count, std::int32_t Position);
    // Writes Count bytes at Position straight to the file. 20158 beyond the stored size.
    void DirectWriteBuffer(const void* Buffer, std::int32_t Count, std::int32_t Position);

    // The file's lock byte (byte 0 of the first page). Single attempts; False when held elsewhere.
    bool LockFile();
    bool UnlockFile();
    bool LockByte(std::int32_t Position);
    bool UnlockByte(std::int32_t Position);
    bool IsByteLocked(std::int32_t Position);
    // Whether any byte of Position .. Position + Count - 1 is locked by anyone; False for Count <= 0.
    bool IsRegionLocked(std::int32_t Position, std::int32_t Count);

private:
    void CheckOpened(const char* Operation) const;
    // Reads or writes Count bytes at Position through the page list.
    template <typename F>
    void Transfer(std::int32_t Count, std::int32_t Position, F&& PagePart);

    TKVRDiskPageManager& FPageManager;
    std::int32_t FStartPageNo = -1;
    std::uint16_t FPageType;
    std::int32_t FSize = 0;
    TKVRIntegerArray FPageList{0, 100, 10};
};
