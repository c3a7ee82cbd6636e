#pragma once
// Disk BLOBs: the values of a disk table's BLOB-family fields (BLOB, MEMO, WIDEMEMO) in pages of type
// ptTableBlob. A value is kept as the stored bytes of its compressed BLOB stream (KVRCompression.h: its
// blocks with their headers, or the plain bytes for algorithm NONE) and handed back unchanged; this unit
// never compresses or decompresses.
//
// The field in a record (integers little-endian):
//   disk record, 6 bytes      memory record, 10 bytes
//   offset size  field        offset size  field
//      0    4    PageNo  i32     0    6    the disk slot
//      4    2    BlobID  i16     6    4    Handle u32: the field's cached value in this manager, 0 = none
// PageNo 0 or -1: no stored value. BlobID -1: a large value whose first page is PageNo; any other BlobID
// names an entry of the shared page PageNo. The field's NULL bit is set exactly when the value is empty.
// A handle is a number, never an address: a record buffer copied, kept too long or read from a file can
// only name a cached value this manager still holds, or none.
//
// TKVRDiskBlobHeader, 22 bytes:
//   offset size  field
//      0    2    BlobID            i16; the entry's ID in a shared page; 0 (unused) on a large value's first page
//      2    4    BlockCount        i32, blocks of the compressed stream
//      6    8    StoredSize        i64, stored bytes that follow
//     14    8    UncompressedSize  i64, the value's size once decompressed
//
// Shared page (small values): EntryCount u16 at data offset 0, then EntryCount entries packed from offset
// 2, each a header and its StoredSize bytes. A value is small when StoredSize + 24 < D (D = the page data
// size), else large. The entries of a page have distinct IDs; a new entry takes the first ID, counting up
// from EntryCount and wrapping at 65535 to 0, that no entry uses, never 65535 (it reads as -1) nor 255.
// The BLOB map (TKVRBTreeBlobPageIndex) gives each shared page the bytes its entries use (22 + StoredSize
// each).
//
// Large value:
//   first page     data 0..21 the header; 22..31 the page-list locator {ListPageNo i32, ListOffset u16,
//                  PageCount i32}; value bytes from data offset 32
//   data pages     value bytes from data offset 0, each as full as the rest allows; not linked
//   page list      PageCount i32 numbers of the data pages in value order (entry 0 the first page), from
//                  ListOffset of ListPageNo, continuing at offset 0 of the pages that follow through the
//                  page header's NextPageNo. It starts right behind the value on the last data page, or at
//                  offset 0 of a new page when the value fills that page.
// Example, D 4056: 10,000 bytes take 4024 + 4056 + 1920 bytes of three pages; the list of 3 entries starts
// on the third page at offset 1920.
//
// BlobID 255 in a slot from an older file may name a shared entry or a large value. It is read as the
// shared entry when the page is a sound shared page holding an entry 255, else as a large value only when
// that value's pages and list check out in full, else it is refused (20171): a guess never frees or reads
// another value's pages.
//
// Not thread-safe and without a lock of its own: the table object calls it under the database lock.
// Stored values change in the session's change set and last with its commit.
//
// Buffers: a written BLOB stream's memory block becomes the cached value's (SetBlobFromStream) rather
// than a copy of it. The block of a value let go is kept as the one spare (up to
// MaxSpareSize bytes; never in a file whose released memory is wiped) and serves the next value read or
// the next stream written, so a run of large values does not take fresh memory for each.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/foundation/KVRMemory.h"
#include "engine/storage/KVRBTreePageIndex.h"
#include "engine/storage/KVRBase.h"
#include "engine/storage/KVRBaseEngine.h"

class TKVRDiskPageManager;
class TKVRDiskRecordManager;
class TKVRLocalBLOBStream;
class TKVRStream;

struct TKVRDiskBlobHeader {
    static constexpr std::int32_t Size = 22;

    std::int16_t BlobID = 0;
    std::int32_t BlockCount = 0;
    std::int64_t StoredSize = 0;
    std::int64_t UncompressedSize = 0;

    static TKVRDiskBlobHeader Load(const std::uint8_t* P);
    void Store(std::uint8_t* P) const;
};

struct TKVRBlobPageListLocator {
    static constexpr std::int32_t Size = 10;

    std::int32_t ListPageNo = -1;
    std::uint16_t ListOffset = 0;
    std::int32_t PageCount = 0;

    static TKVRBlobPageListLocator Load(const std::uint8_t* P);
    void Store(std::uint8_t* P) const;
};

// A field's stored reference.
struct TKVRDiskBlobSlot {
    static constexpr std::int32_t DiskSize = 6;
    static constexpr std::int32_t MemorySize = 10;
    static constexpr std::int16_t LargeID = -1;

    std::int32_t PageNo = -1;
    std::int16_t BlobID = -1;

    bool HasValue() const { return PageNo != 0 && PageNo != -1; }
};

// A field's value held in memory while a record is read or edited.
struct TKVRCachedBlob {
    std::int32_t BlockCount = 0;
    std::int64_t UncompressedSize = 0;
    std::int64_t StoredSize = 0;  // bytes in Data
    bool Modified = false;        // written since it was loaded: SaveFieldBlob stores it
    TKVRMemBlock Data;            // the stored bytes; nil when there are none
};

class TKVRDiskBlobManager {
public:
    // The layout offsets of a large value's first page.
    static constexpr std::int32_t LocatorOffset = TKVRDiskBlobHeader::Size;
    static constexpr std::int32_t FirstPageDataOffset = LocatorOffset + TKVRBlobPageListLocator::Size;
    // Bytes a shared page spends besides its entries' (the count and the room kept free).
    static constexpr std::int32_t SmallPageOverhead = 24;

    // Over the table's pages, records and fields; all three outlive the manager.
    TKVRDiskBlobManager(TKVRDiskPageManager& PageManager, TKVRDiskRecordManager& RecordManager,
                        const TKVRFieldDefs& FieldDefs);
    // Frees what is still cached quietly; the table reports leftovers at close (CheckCacheReleased).
    ~TKVRDiskBlobManager();
    TKVRDiskBlobManager(const TKVRDiskBlobManager&) = delete;
    TKVRDiskBlobManager& operator=(const TKVRDiskBlobManager&) = delete;

    TKVRBTreeBlobPageIndex& BlobPageIndex() { return FBlobPageIndex; }
    // Cached values held now.
    std::size_t CachedBlobCount() const { return FCache.size(); }
    // 20150 "Blob cache not released" while a cached value is held.
    void CheckCacheReleased() const;
    // Whether a stored value of StoredSize bytes goes into a shared page.
    bool IsSmall(std::int64_t StoredSize) const;

    // ---- storage ----
    // The BLOB map's tree, created for the engine's session.
    void CreateStorage();
    // The map's root page number as an i32, in the table's metadata.
    void LoadFromStream(TKVRStream& Stream);
    void SaveToStream(TKVRStream& Stream) const;
    // With BLOB fields: every record's stored values deleted (storage order), then the map emptied.
    void FreeAllBlobs(std::int32_t SessionID);
    // With BLOB fields: FreeAllBlobs, then the map dropped.
    void DropStorage(std::int32_t SessionID);

    // ---- stored values ----
    // Stores Cached's bytes and counts; Slot receives the new reference.
    void WriteBlob(std::int32_t SessionID, const TKVRCachedBlob& Cached, TKVRDiskBlobSlot& Slot);
    // Cached receives the stored value (Modified False). 20171 for a shared entry that is not there or a
    // 255 slot that is neither; 38310 / 38311 for pages whose layout does not hold.
    void ReadBlob(std::int32_t SessionID, TKVRCachedBlob& Cached, const TKVRDiskBlobSlot& Slot);
    // Removes the stored value; Slot becomes (-1, -1). 20171 as ReadBlob.
    void DeleteBlob(std::int32_t SessionID, TKVRDiskBlobSlot& Slot);

    // ---- field values of a memory record ----
    // 38313 for a field number that is no BLOB-family field of the table.
    void GetBlobRef(const std::uint8_t* RecordBuffer, std::int32_t FieldNo, TKVRCachedBlob*& Cached,
                    TKVRDiskBlobSlot& Slot) const;
    void SetBlobSlot(std::uint8_t* RecordBuffer, std::int32_t FieldNo, const TKVRDiskBlobSlot& Slot) const;
    // A new cached value (empty, not Modified) referenced from the field; a value the field referenced is
    // left to its other holders.
    TKVRCachedBlob& NewCachedBlob(std::uint8_t* RecordBuffer, std::int32_t FieldNo);
    // Frees the field's cached value unless it is Modified and not IncludeModified; the reference
    // becomes none.
    void FreeCachedBlob(std::uint8_t* RecordBuffer, std::int32_t FieldNo, bool IncludeModified);
    // Loads the stored value into a new cached value when the field has none and a stored value.
    void LoadCachedBlob(std::int32_t SessionID, std::uint8_t* RecordBuffer, std::int32_t FieldNo);
    // Stores a Modified cached value: the old stored value goes, the new one is written unless empty, the
    // slot is updated ((-1, -1) for an empty value) and the cached value is freed.
    void SaveFieldBlob(std::int32_t SessionID, std::uint8_t* RecordBuffer, std::int32_t FieldNo);
    void SaveRecordBlobs(std::int32_t SessionID, std::uint8_t* RecordBuffer);
    // Deletes the field's stored value (also when the field was set NULL without storing); a cached
    // value is no longer Modified.
    void DeleteFieldBlob(std::int32_t SessionID, std::uint8_t* RecordBuffer, std::int32_t FieldNo);
    void DeleteRecordBlobs(std::int32_t SessionID, std::uint8_t* RecordBuffer);
    // Writes the field's stored bytes to Stream at its position; BlockCount and UncompressedSize
    // receive their counts (all zero for a NULL field). 20162 when a non-NULL field has no value. An empty
    // stream that may keep the bytes in memory takes a copy of them as its own block instead, its position
    // then at their end as after a write.
    void ReadBlobToStream(std::int32_t SessionID, std::uint8_t* RecordBuffer, TKVRStream& Stream,
                          std::int64_t& BlockCount, std::int64_t& UncompressedSize, std::int32_t FieldNo);
    // When Stream was written: the field's value becomes its stored bytes (its base stream from the
    // descriptor's StartPosition) and counts, Modified; NULL (and no bytes) when the stream is empty.
    // A base stream held in memory from position 0 gives its block to the value: Stream is then empty and
    // is only closed after this.
    void SetBlobFromStream(std::uint8_t* RecordBuffer, std::int32_t FieldNo, TKVRLocalBLOBStream& Stream);
    // The spare block (nil when none is kept), handed over for a new value's bytes.
    TKVRMemBlock TakeSpareBuffer() { return std::move(FSpare); }
    static constexpr std::int64_t MaxSpareSize = std::int64_t{4} << 20;
    // The field's stored bytes (the cached value's own block, nil for none) and its 20-byte header (zero
    // for a NULL field). 20291 when a non-NULL field has no value.
    void GetBlobData(std::int32_t SessionID, std::uint8_t* RecordBuffer, const std::uint8_t*& Data,
                     TKVRBlobDataHeader& Info, std::int32_t FieldNo);
    // The field's value becomes a copy of Info.StoredDataSize bytes of Data with Info's counts, Modified;
    // NULL (and no bytes) when there are no stored or no plain bytes.
    void SetBlobData(std::uint8_t* RecordBuffer, const std::uint8_t* Data, const TKVRBlobDataHeader& Info,
                     std::int32_t FieldNo);

private:
    const TKVRFieldDef& BlobField(std::int32_t FieldNo) const;
    bool HasBlobFields() const;
    // The field's value, loaded when needed; nil for a NULL field. ErrorCode when a non-NULL field has none.
    const TKVRCachedBlob* FieldValue(std::int32_t SessionID, std::uint8_t* RecordBuffer, std::int32_t FieldNo,
                                     std::int32_t ErrorCode);
    std::uint32_t HandleAt(const std::uint8_t* RecordBuffer, std::int32_t FieldNo) const;
    void SetHandle(std::uint8_t* RecordBuffer, std::int32_t FieldNo, std::uint32_t Handle) const;
    TKVRCachedBlob* Find(std::uint32_t Handle) const;
    void Release(std::uint32_t Handle) noexcept;
    // Drops a value's bytes (wiped first in an encrypted file); their block may become the spare.
    void DropData(TKVRCachedBlob& Cached) noexcept;
    // Block becomes the spare when it may (see Buffers above) and is larger than the spare kept; else it is
    // freed.
    void KeepSpare(TKVRMemBlock&& Block) noexcept;
    // A block of at least Size bytes (> 0): the spare when it is large enough, else a new one.
    TKVRMemBlock BufferFor(std::int64_t Size);

    void WriteSmallBlob(std::int32_t SessionID, const TKVRCachedBlob& Cached, TKVRDiskBlobSlot& Slot);
    void WriteLargeBlob(std::int32_t SessionID, const TKVRCachedBlob& Cached, TKVRDiskBlobSlot& Slot);
    // Calls Visit (when given) with each entry of a shared page and its data offset; returns where the
    // entries end. 38311 for entries that run past the page.
    std::int32_t WalkEntries(const std::uint8_t* Data, std::int32_t PageNo,
                             const std::function<void(std::int32_t, const TKVRDiskBlobHeader&)>& Visit) const;
    // The entry BlobID of a shared page: its data offset, or -1 when absent; End (when given) receives
    // where the entries end. 38311 as WalkEntries.
    std::int32_t FindEntry(const std::uint8_t* Data, std::int16_t BlobID, std::int32_t PageNo,
                           std::int32_t* End = nullptr) const;
    // Lends the shared page of Slot into Page and answers its entry's data offset; -1 (with Probe) when the
    // page is no sound shared page holding the entry, else 20171 / 38311 / the page manager's codes.
    std::int32_t LendEntry(std::int32_t SessionID, const TKVRDiskBlobSlot& Slot, bool Probe, TKVRLentPage& Page,
                           std::int32_t* End = nullptr);
    // The shared page's entry, or False when PageNo is no sound shared page holding it (255 slots).
    bool ReadSmall(std::int32_t SessionID, TKVRCachedBlob& Cached, const TKVRDiskBlobSlot& Slot, bool Probe);
    bool DeleteSmall(std::int32_t SessionID, const TKVRDiskBlobSlot& Slot, bool Probe);
    // A large value's header, data pages and list pages: False (with Probe) or 38310 when anything does
    // not hold.
    struct TLargeLayout {
        TKVRDiskBlobHeader Header;
        std::vector<std::int32_t> DataPages;
        std::vector<std::int32_t> ListPages;
    };
    // CheckDataPages: each data page too (the first page and the list pages always), before a delete
    // frees any or a probe trusts them.
    bool ReadLargeLayout(std::int32_t SessionID, std::int32_t FirstPageNo, TLargeLayout& Layout, bool Probe,
                         bool CheckDataPages);
    // A shared or large-value page that is not freed.
    static bool IsLiveBlobPage(const TKVRPage& Page);
    // Schedules the removal of every data and list page of a checked large value, each once.
    void RemoveLargePages(std::int32_t SessionID, const TLargeLayout& Layout);
    void ReadLargeData(std::int32_t SessionID, const TLargeLayout& Layout, TKVRCachedBlob& Cached);

    TKVRDiskPageManager& FPageManager;
    TKVRDiskRecordManager& FRecordManager;
    const TKVRFieldDefs& FFieldDefs;
    TKVRBTreeBlobPageIndex FBlobPageIndex;
    std::unordered_map<std::uint32_t, std::unique_ptr<TKVRCachedBlob>> FCache;
    std::uint32_t FNextHandle = 1;
    TKVRMemBlock FSpare;
};
