/*
 * Keeps tables wholly in memory. A page manager hands out fixed-size page buffers by number,
 * tracked in a bitmap of allocated numbers. A record manager stores fixed-size records in one
 * growing block, addressed by slot, with a deleted-bit map and per-block deleted counts that
 * convert between slots and record numbers. A blob list keeps each BLOB value in its own block,
 * named by an index-and-generation handle written into the record's field slot. The table classes
 * join these under the database lock: index changes run inside a page operation that must commit
 * before a record change is final, and the row change is undone if the commit fails.
 */
#include "engine/storage/memory/KVRMemEngine.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/KVRManagers.h"

// ---- TKVRMemoryPageManager --------------------------------------------------------------------------------------

TKVRMemoryPageManager::TKVRMemoryPageManager() {
    // Pages all have the store's fixed size. Changes are declared in place, which matches the
    // buffers lent out below: a page works directly on the store's own buffer.
    SetPageSizes(StorePageSize, 0);
    SetChangesInPlace(true);
}

// Pages still cached show buffers of this store; they only forget them.
TKVRMemoryPageManager::~TKVRMemoryPageManager() = default;

// The bounds are tested first, so GetBit never sees a negative number or one past the map.
bool TKVRMemoryPageManager::IsAllocated(std::int32_t PageNo) const {
    return PageNo >= 0 && PageNo < FAllocated.BitCount() && FAllocated.GetBit(PageNo);
}

// The lowest free number is reused first; only when none is free does the page take the number one
// past the highest. Example: pages 0..3 are in use and no bit is clear, so the page gets 4 and the
// map grows to max(5, 4 + GrowStep) bits.
void TKVRMemoryPageManager::InternalAddPage(TKVRPage* Page) {
    std::int32_t PageNo;
    if (!FAllocated.FindFirst(false, PageNo)) PageNo = FHighestPageNo + 1;
    // Every number below the lowest free one is in use: a set bit here means the map is wrong.
    if (PageNo < FAllocated.BitCount() && FAllocated.GetBit(PageNo))
        throw EKVRException(errMemPageInUse, "Page allocation not released");
    // Both the map and the buffer list grow by at least GrowStep at a time, not one page per call.
    if (PageNo >= FAllocated.BitCount()) FAllocated.SetSize(std::max(PageNo + 1, FAllocated.BitCount() + GrowStep));
    if (static_cast<std::size_t>(PageNo) >= FBuffers.size()) {
        const std::size_t Length = std::max<std::size_t>(std::size_t(PageNo) + 1, FBuffers.size() + GrowStep);
        FBuffers.reserve(Length);
        while (FBuffers.size() < Length) FBuffers.emplace_back(StorePageSize, true);
    }
    FAllocated.SetBit(PageNo, true);
    ++FPageCount;
    FHighestPageNo = std::max(FHighestPageNo, PageNo);
    Page->SetPageNo(PageNo);
    // The page borrows the stored buffer rather than a copy, so its writes land in the store
    // directly.
    Page->SetBorrowedBuffer(FBuffers[std::size_t(PageNo)].Data());
}

// Only the bit and the count change. The buffer stays in FBuffers for the next page that gets this
// number, and FHighestPageNo is not lowered.
void TKVRMemoryPageManager::InternalRemovePage(std::int32_t PageNo) {
    if (!IsAllocated(PageNo)) return;
    FAllocated.SetBit(PageNo, false);
    --FPageCount;
}

// A read only points the page back at the stored buffer, so it always succeeds for an allocated
// number.
bool TKVRMemoryPageManager::InternalReadPage(TKVRPage* Page) {
    if (!IsAllocated(Page->PageNo())) throw EKVRException(errMemPageNotInUseRead, "Page allocation not released");
    Page->SetBorrowedBuffer(FBuffers[std::size_t(Page->PageNo())].Data());
    return true;
}

// A page that still holds the stored buffer already carries its changes. Bytes are copied only
// from some other, non-null buffer.
void TKVRMemoryPageManager::InternalWritePage(TKVRPage* Page) {
    if (!IsAllocated(Page->PageNo())) throw EKVRException(errMemPageNotInUseWrite, "Page allocation not released");
    std::uint8_t* Stored = FBuffers[std::size_t(Page->PageNo())].Data();
    if (Page->GetBuffer() != Stored && Page->GetBuffer() != nullptr)
        std::memcpy(Stored, Page->GetBuffer(), StorePageSize);
}

// ---- TKVRMemoryRecordManager -----------------------------------------------------------------------------------

const std::uint8_t KVRZeroBitCounts[256] = {
#define KVR_Z1(n) std::uint8_t(8 - std::popcount(std::uint8_t(n)))
#define KVR_Z4(n) KVR_Z1(n), KVR_Z1(n + 1), KVR_Z1(n + 2), KVR_Z1(n + 3)
#define KVR_Z16(n) KVR_Z4(n), KVR_Z4(n + 4), KVR_Z4(n + 8), KVR_Z4(n + 12)
#define KVR_Z64(n) KVR_Z16(n), KVR_Z16(n + 16), KVR_Z16(n + 32), KVR_Z16(n + 48)
    KVR_Z64(0), KVR_Z64(64), KVR_Z64(128), KVR_Z64(192)
#undef KVR_Z64
#undef KVR_Z16
#undef KVR_Z4
#undef KVR_Z1
};

// A GrowDelta below 1 is raised to 1, so that Grow always adds slots. A record size of 0 is
// accepted only in design mode.
TKVRMemoryRecordManager::TKVRMemoryRecordManager(std::int32_t ARecordSize, std::int32_t GrowDelta, bool DesignMode)
    : FGrowDelta(std::max(GrowDelta, 1)) {
    if (ARecordSize < 0 || (ARecordSize == 0 && !DesignMode))
        throw EKVRException::Fmt(errMemRecordSizeZero, "Invalid record size = %d", {ARecordSize});
    RecordSize = ARecordSize;
}

TKVRMemoryRecordManager::~TKVRMemoryRecordManager() = default;

// Every block and bound is dropped, so the next insert starts again at slot 0. The session
// argument is not used.
void TKVRMemoryRecordManager::Empty(std::int32_t) {
    RecordCount = 0;
    FRecords = TKVRMemBlock();
    FDeletedMap = TKVRMemBlock();
    FDeletedInBlock.clear();
    FCapacity = 0;
    FLowestSlot = 0;
    FHighestSlot = 0;
    CountChange();
}

// Slot 13 maps to byte 1 with mask 0x20. Returning early when the bit already has the wanted value
// keeps the per-block counts exact.
void TKVRMemoryRecordManager::SetDeleted(std::int32_t Slot, bool Value) {
    std::uint8_t& Byte = FDeletedMap.Data()[Slot >> 3];
    const auto Bit = std::uint8_t(1u << (Slot & 7));
    if (bool(Byte & Bit) == Value) return;
    Byte = Value ? std::uint8_t(Byte | Bit) : std::uint8_t(Byte & ~Bit);
    FDeletedInBlock[std::size_t(Slot / CountBlockSlots)] += Value ? 1 : -1;
}

// Example: with capacity 100, delta 50 and record size 16, growth gives 150 slots, a 2400-byte
// record block and a 19-byte map. Capacity beyond INT32_MAX is refused with an exception.
void TKVRMemoryRecordManager::Grow() {
    if (FCapacity > INT32_MAX - FGrowDelta) throw EKVRException(errMemRecordRetrieve, "Error retrieving record");
    const std::int32_t NewCapacity = FCapacity + FGrowDelta;
    // A record size 0 (design mode) still keeps a block, so that the slots have an address.
    const std::int64_t Bytes = std::max<std::int64_t>(std::int64_t(NewCapacity) * RecordSize, 1);
    const std::int64_t MapBytes = (std::int64_t(NewCapacity) + 7) / 8;
    // The reserve comes before either block is reallocated, so the resize further down needs no
    // allocation and cannot fail once the blocks have grown.
    FDeletedInBlock.reserve(std::size_t((NewCapacity + CountBlockSlots - 1) / CountBlockSlots));
    FRecords.Realloc(Bytes);
    // New map bytes are clear: slots past HighestSlot are never read, but their bits are counted.
    FDeletedMap.Realloc(MapBytes, true);
    // New blocks start with a count of 0, which matches their clear map bits.
    FDeletedInBlock.resize(std::size_t((NewCapacity + CountBlockSlots - 1) / CountBlockSlots), 0);
    // Capacity is raised only after all three arrays have grown, so a failure part way leaves the
    // old capacity in force.
    FCapacity = NewCapacity;
}

// Records are always appended after the highest slot and holes are never reused, so slot order is
// insert order. Example: slots 0..4 with slot 2 deleted puts the next record at slot 5. An empty
// manager starts again at slot 0.
bool TKVRMemoryRecordManager::InsertRecord(std::int32_t, const std::uint8_t* RecordBuffer, TKVRRecordID& RecordID) {
    const std::int32_t Slot = RecordCount > 0 ? FHighestSlot + 1 : 0;
    if (RecordCount > 0 && FHighestSlot == INT32_MAX) return false;
    // If growth fails, the insert reports false and does not throw; nothing has changed at that
    // point.
    if (Slot >= FCapacity) {
        try {
            Grow();
        } catch (...) {
            return false;
        }
    }
    if (RecordSize > 0) std::memcpy(SlotPtr(Slot), RecordBuffer, std::size_t(RecordSize));
    // The slot may still carry a deleted bit from before, for example when every record was
    // deleted and slots restarted at 0.
    SetDeleted(Slot, false);
    if (RecordCount == 0) {
        FLowestSlot = FHighestSlot = Slot;
    } else {
        FLowestSlot = std::min(FLowestSlot, Slot);
        FHighestSlot = std::max(FHighestSlot, Slot);
    }
    ++RecordCount;
    CountChange();
    RecordID = {Slot, 0};
    return true;
}

// The RecordCount test is needed because an empty manager has bounds of 0..0, which would
// otherwise make slot 0 look live.
bool TKVRMemoryRecordManager::IsLive(std::int32_t Slot) const {
    return RecordCount > 0 && Slot >= FLowestSlot && Slot <= FHighestSlot && !IsDeleted(Slot);
}

const std::uint8_t* TKVRMemoryRecordManager::RecordAt(std::int32_t Slot) const {
    return IsLive(Slot) ? SlotPtr(Slot) : nullptr;
}

bool TKVRMemoryRecordManager::UpdateRecord(std::int32_t, const std::uint8_t* RecordBuffer, const TKVRRecordID& RecordID) {
    // A deleted slot inside the range is no record either: overwriting it would bring nothing back.
    if (!IsLive(RecordID.PageNo)) return false;
    // The record is overwritten in place, so its slot and RecordID stay the same.
    if (RecordSize > 0) std::memcpy(SlotPtr(RecordID.PageNo), RecordBuffer, std::size_t(RecordSize));
    CountChange();
    return true;
}

// The bound walks stop because RecordCount > 0 leaves a live slot inside the range. Example: live
// slots 2, 3 and 5 with slot 4 deleted; deleting 5 moves the highest slot past 5 and 4 down to 3.
bool TKVRMemoryRecordManager::DeleteRecord(std::int32_t, const TKVRRecordID& RecordID) {
    const std::int32_t Slot = RecordID.PageNo;
    if (!IsLive(Slot)) return false;
    SetDeleted(Slot, true);
    --RecordCount;
    if (RecordCount == 0) {
        FLowestSlot = FHighestSlot = 0;
    } else {
        if (Slot == FLowestSlot)
            while (IsDeleted(FLowestSlot)) ++FLowestSlot;
        if (Slot == FHighestSlot)
            while (IsDeleted(FHighestSlot)) --FHighestSlot;
    }
    // From now on, SlotOfRecNo and RecNoOfSlot no longer treat slot N as record N + 1 and must
    // consult the map.
    FNoDeletions = false;
    CountChange();
    return true;
}

// Only the highest live slot, the record just appended, can be taken back; any other ID is
// ignored. Removing the top slot leaves no hole below the highest record, so FNoDeletions is left
// as it is.
void TKVRMemoryRecordManager::UndoInsert(const TKVRRecordID& RecordID) {
    const std::int32_t Slot = RecordID.PageNo;
    if (!IsLive(Slot) || Slot != FHighestSlot) return;
    SetDeleted(Slot, true);
    --RecordCount;
    if (RecordCount == 0) {
        FLowestSlot = FHighestSlot = 0;
    } else {
        while (IsDeleted(FHighestSlot)) --FHighestSlot;
    }
    CountChange();
}

// The caller must pass a live slot. The record is copied out and the request is set to a position
// inside the table.
void TKVRMemoryRecordManager::Answer(TKVRNavigationRequest& Request, std::int32_t Slot) const {
    if (Request.RecordBuffer == nullptr) throw EKVRException(errMemRecordRetrieve, "Error retrieving record");
    if (RecordSize > 0) std::memcpy(Request.RecordBuffer, SlotPtr(Slot), std::size_t(RecordSize));
    Request.RecordID = {Slot, 0};
    Request.BOF = 0;
    Request.EOF_ = 0;
    Request.Result = grrOK;
}

namespace {

// RecordID is left as it was; only the end flags and the result are set.
void AnswerEnd(TKVRNavigationRequest& Request, TKVRGetRecordResult Result) {
    Request.BOF = Result == grrBOF;
    Request.EOF_ = Result == grrEOF;
    Request.Result = Result;
}

}  // namespace

// From BOF, Next gives the lowest live slot; from EOF, Prior gives the highest. Any other mode at
// an end fails. Elsewhere the request's slot is the starting point, even if that slot has since
// been deleted.
void TKVRMemoryRecordManager::GetRecord(std::int32_t, TKVRNavigationRequest& Request) {
    if (RecordCount == 0) return AnswerEnd(Request, grrEOF);
    if (Request.BOF) {
        if (Request.Mode == grmNext) return Answer(Request, FLowestSlot);
        if (Request.Mode == grmPrior) return AnswerEnd(Request, grrBOF);
        Request.Result = grrFailed;
        return;
    }
    if (Request.EOF_) {
        if (Request.Mode == grmPrior) return Answer(Request, FHighestSlot);
        if (Request.Mode == grmNext) return AnswerEnd(Request, grrEOF);
        Request.Result = grrFailed;
        return;
    }
    const std::int32_t Slot = Request.RecordID.PageNo;
    switch (Request.Mode) {
        case grmCurrent:
            if (!IsLive(Slot)) {
                Request.Result = grrFailed;
                return;
            }
            return Answer(Request, Slot);
        case grmNext: {
            if (Slot >= FHighestSlot) return AnswerEnd(Request, grrEOF);
            // Clamping to the lowest slot covers a start below the range. Example: live slots 3, 4
            // and 7; Next from 4 scans 5 and 6, both deleted, and answers 7.
            std::int32_t S = std::max(Slot + 1, FLowestSlot);
            while (S <= FHighestSlot && IsDeleted(S)) ++S;
            if (S > FHighestSlot) return AnswerEnd(Request, grrEOF);
            return Answer(Request, S);
        }
        case grmPrior: {
            if (Slot <= FLowestSlot) return AnswerEnd(Request, grrBOF);
            // This mirrors Next: clamping to the highest slot covers a start above the range, and
            // deleted slots are skipped downward.
            std::int32_t S = std::min(Slot - 1, FHighestSlot);
            while (S >= FLowestSlot && IsDeleted(S)) --S;
            if (S < FLowestSlot) return AnswerEnd(Request, grrBOF);
            return Answer(Request, S);
        }
        default: Request.Result = grrFailed; return;
    }
}

int TKVRMemoryRecordManager::CompareRecordIDs(const TKVRRecordID& RecordID1, const TKVRRecordID& RecordID2) {
    // Only slots are compared, because the second part of every ID made here is 0.
    return RecordID1.PageNo < RecordID2.PageNo ? -1 : RecordID1.PageNo > RecordID2.PageNo ? 1 : 0;
}

// Returns -1 outside the occupied range and 1 when there is a single record. Example: bounds
// 10..30, 5 records, slot 20: the share is 0.5, llround(0.5 * 4) = 2, so the result is 3.
std::int64_t TKVRMemoryRecordManager::GetApproxRecNo(std::int32_t, const TKVRRecordID& RecordID) {
    const std::int32_t Slot = RecordID.PageNo;
    if (RecordCount == 0 || Slot < FLowestSlot || Slot > FHighestSlot) return -1;
    if (RecordCount == 1 || FHighestSlot == FLowestSlot) return 1;
    // The slot's place in the occupied range, scaled to the records: never beyond RecordCount however
    // many holes there are.
    const double Share = double(Slot - FLowestSlot) / double(FHighestSlot - FLowestSlot);
    const auto N = std::int64_t(std::llround(Share * double(RecordCount - 1))) + 1;
    return std::clamp<std::int64_t>(N, 1, RecordCount);
}

namespace {

// Set bits among Count bytes: whole 64-bit words, then the bytes left.
std::int64_t CountSetBits(const std::uint8_t* P, std::int64_t Count) {
    std::int64_t N = 0;
    for (; Count >= 8; P += 8, Count -= 8) {
        std::uint64_t Word;
        // The memcpy reads the eight bytes without requiring an aligned address.
        std::memcpy(&Word, P, 8);
        N += std::popcount(Word);
    }
    for (; Count > 0; ++P, --Count) N += std::popcount(*P);
    return N;
}

}  // namespace

// Counts deleted bits in slots 0..Slot inclusive: whole-block counts, then the bytes from the
// start of the slot's block, then the low bits of the slot's own byte. Dividing CountBlockSlots by
// 8 to get a byte offset requires blocks of a whole number of bytes.
std::int64_t TKVRMemoryRecordManager::DeletedUpTo(std::int32_t Slot) const {
    const std::int32_t Block = Slot / CountBlockSlots;
    std::int64_t N = 0;
    for (std::int32_t B = 0; B < Block; ++B) N += FDeletedInBlock[std::size_t(B)];
    const std::uint8_t* Map = FDeletedMap.Data();
    const std::int32_t From = Block * (CountBlockSlots / 8), To = Slot >> 3;
    N += CountSetBits(Map + From, To - From);
    // (2u << b) - 1 keeps bits 0..b. For slot 13, b is 5 and the mask is 0x3F.
    return N + std::popcount(std::uint8_t(Map[To] & ((2u << (Slot & 7)) - 1u)));
}

// N is zero-based; the result is the slot of the (N + 1)-th live record. N == RecordCount gives
// the slot just past the highest. Example: byte 0 = 0b00000100 (slot 2 deleted) and N = 2: slots 0
// and 1 raise the count to 2, slot 2 is skipped, and slot 3 is returned.
std::int32_t TKVRMemoryRecordManager::SlotOfRecNo(std::int64_t N) const {
    if (N < 0 || N > RecordCount) return -1;
    if (FNoDeletions) return static_cast<std::int32_t>(N);
    if (N == RecordCount) return RecordCount == 0 ? 0 : FHighestSlot + 1;
    // The block by its count, then whole words, bytes and bits. Never-used slots past HighestSlot count as
    // live, but the (N + 1)-th live record lies at or before HighestSlot, so the walk never gets that far.
    std::int64_t Live = 0;
    std::int32_t Block = 0;
    for (;; ++Block) {
        // A block counts CountBlockSlots minus its deleted slots as live.
        const std::int64_t InBlock = std::int64_t(CountBlockSlots) - FDeletedInBlock[std::size_t(Block)];
        if (Live + InBlock > N) break;
        Live += InBlock;
    }
    const std::uint8_t* Map = FDeletedMap.Data();
    const std::int32_t MapBytes = (FCapacity + 7) / 8;
    std::int32_t B = Block * (CountBlockSlots / 8);
    // The word scan may run into later blocks. It stops at the last whole 8-byte word inside the
    // map, and the byte loop handles the rest.
    for (; B + 8 <= MapBytes; B += 8) {
        std::uint64_t Word;
        std::memcpy(&Word, Map + B, 8);
        const std::int64_t InWord = 64 - std::popcount(Word);
        if (Live + InWord > N) break;
        Live += InWord;
    }
    for (; B < MapBytes; ++B) {
        const std::int64_t InByte = KVRZeroBitCounts[Map[B]];
        if (Live + InByte <= N) {
            Live += InByte;
            continue;
        }
        for (std::int32_t Bit = 0; Bit < 8; ++Bit) {
            if ((Map[B] >> Bit) & 1) continue;
            if (Live == N) return B * 8 + Bit;
            ++Live;
        }
    }
    // This is reached only if the map runs out before the count does; it answers the append
    // position.
    return FHighestSlot + 1;
}

// Record numbers are 1-based. Example: slots 0..5 with slot 2 deleted; slot 4 gives 5 - 1 = 4. A
// deleted slot counts itself, so it gets the number of the live record before it.
std::int64_t TKVRMemoryRecordManager::RecNoOfSlot(std::int32_t Slot) const {
    if (Slot < 0 || Slot >= FCapacity) return -1;
    // From the highest record on every record lies at or before the slot; the map says nothing of the slots
    // past it (never used, or freed by the last delete).
    if (RecordCount == 0) return 0;
    if (Slot >= FHighestSlot) return RecordCount;
    if (FNoDeletions) return std::int64_t(Slot) + 1;
    return std::int64_t(Slot) + 1 - DeletedUpTo(Slot);
}

// ---- TKVRMemoryBlobList ----------------------------------------------------------------------------------------

std::uint16_t TKVRMemoryBlobList::NextFirstGeneration() noexcept {
    // Successive lists start 40503 apart (a number prime to 65535), among 1 .. 65535.
    static std::atomic<std::uint32_t> Lists{0};
    // Example: the first three lists start at 1, 40504 and 1 + 81006 % 65535 = 15472. The result
    // is never 0 and always fits 16 bits. A relaxed increment is enough, since only the distinct
    // counter values matter.
    return static_cast<std::uint16_t>(1 + (Lists.fetch_add(1, std::memory_order_relaxed) * 40503u) % 65535u);
}

// A handle takes 10 bytes in the field slot: the index as LE32, the generation as LE16, then four
// zero bytes.
void TKVRMemoryBlobList::Store(std::uint8_t* Slot, THandle Handle) {
    StoreLE32(Slot, Handle.Index);
    StoreLE16(Slot + 4, Handle.Generation);
    std::memset(Slot + 6, 0, 4);
}

// The block holds the BlockCount as LE32 at offset 0 and the uncompressed size as LE64 at offset
// 4, followed by StoredSize bytes for the caller to fill. The block is allocated before any list
// state changes, so a failed allocation leaves the list as it was.
TKVRMemoryBlobList::THandle TKVRMemoryBlobList::Add(std::int32_t BlockCount, std::int64_t UncompressedSize,
                                                    std::int64_t StoredSize) {
    if (StoredSize < 0 || StoredSize > INT64_MAX - HeaderSize)
        throw EKVRException::Fmt(errMemBlobSizeInvalid, "Invalid BLOB value size %d", {StoredSize});
    TKVRMemBlock Block(HeaderSize + StoredSize, false);
    StoreLE32(Block.Data(), static_cast<std::uint32_t>(BlockCount));
    StoreLE64(Block.Data() + 4, static_cast<std::uint64_t>(UncompressedSize));
    std::uint32_t Index;
    // Freed indices are reused last-in first-out. They keep the generation bumped by Free, so
    // older handles to that index no longer match.
    if (!FFree.empty()) {
        Index = FFree.back();
        FFree.pop_back();
    } else {
        FEntries.emplace_back();
        FEntries.back().Generation = FFirstGeneration;
        // Indices are 1-based, so index 0 never names an entry.
        Index = static_cast<std::uint32_t>(FEntries.size());
    }
    TEntry& Entry = FEntries[Index - 1];
    Entry.Block = std::move(Block);
    ++FLive;
    return {Index, Entry.Generation};
}

// Gives null for index 0, an index past the end, or a generation mismatch, which means the value
// was freed or its index reused.
std::uint8_t* TKVRMemoryBlobList::Block(THandle Handle) const {
    if (Handle.Index == 0 || Handle.Index > FEntries.size()) return nullptr;
    const TEntry& Entry = FEntries[Handle.Index - 1];
    return Entry.Generation == Handle.Generation ? Entry.Block.Data() : nullptr;
}

std::int64_t TKVRMemoryBlobList::StoredSize(THandle Handle) const {
    const std::uint8_t* P = Block(Handle);
    // The size comes from the block's size as reported by the memory manager, minus the header. A
    // handle that names nothing gives 0.
    return P ? MemoryManager.GetMemSize(P) - HeaderSize : 0;
}

// A handle that no longer names a value returns false, so freeing the same handle twice releases
// nothing the second time.
bool TKVRMemoryBlobList::Free(THandle Handle) {
    if (Block(Handle) == nullptr) return false;
    TEntry& Entry = FEntries[Handle.Index - 1];
    // Room for the entry on the free list first, so that freeing never fails half-way.
    FFree.reserve(FEntries.size());
    Entry.Block = TKVRMemBlock();
    const auto Next = static_cast<std::uint16_t>(Entry.Generation + 1);
    Entry.Generation = Next == 0 ? std::uint16_t(1) : Next;  // 0 never names a value
    FFree.push_back(Handle.Index);
    --FLive;
    return true;
}

void TKVRMemoryBlobList::Clear() {
    // Every entry and free index goes. Later adds create entries again starting from the list's
    // first generation.
    FEntries.clear();
    FFree.clear();
    FLive = 0;
}

// ---- shared helpers --------------------------------------------------------------------------------------------

void KVRNoteInsertedRecord(TKVRTableData& Table, TKVRCursor& Cursor) {
    // Only an active bitmap is kept in step. The record is included or excluded by whether the
    // table accepts it for this cursor. Both insert and update call this.
    if (Cursor.RecordBitmap && Cursor.RecordBitmap->Active) {
        if (Table.IsRecordAccepted(Cursor))
            Cursor.RecordBitmap->IncludeRecord(Cursor.RecordID);
        else
            Cursor.RecordBitmap->ExcludeRecord(Cursor.RecordID);
    }
}

namespace {

// Copies Size bytes of a stream, from its position, into Dest; Code for a short read.
void ReadStreamBytes(TKVRStream& Stream, std::uint8_t* Dest, std::int64_t Size, std::int32_t Code) {
    // ReadBufferFromStream takes a 32-bit count, so large sizes are read in 1 GiB pieces.
    constexpr std::int64_t Chunk = 1 << 30;
    for (std::int64_t Done = 0; Done < Size;) {
        const auto N = static_cast<std::int32_t>(std::min(Chunk, Size - Done));
        ReadBufferFromStream(Dest + Done, N, Stream, Code);
        Done += N;
    }
}

}  // namespace

// ---- TKVRInPlaceTableData ---------------------------------------------------------------------------------------

void TKVRInPlaceTableData::ReleaseManagers() noexcept {
    RecordManager.reset();
    ConstraintManager.reset();
    IndexManager.reset();
    FieldManager.reset();
    // The page manager is only pointed to here and not owned, so it is just forgotten.
    PageManager = nullptr;
}

void TKVRInPlaceTableData::DeleteTable(TKVRCursor* Cursor, bool OnClose) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    TKVRTableData::DeleteTable(Cursor, OnClose);
    // On close, the shared data stays while other cursors still have the table open.
    if (OnClose && !GetCursors().empty()) return;
    GetDatabase().FreeTableData(*this);  // this object is gone from here on
}

void TKVRInPlaceTableData::OpenTable(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    // The name is taken from the cursor before the base open runs.
    TableName = Cursor.TableName;
    TKVRTableData::OpenTable(Cursor);
}

void TKVRInPlaceTableData::AddIndex(const TKVRIndexDef& IndexDef, TKVRCursor* Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    TKVRPageOperation Op = BeginWrite(Cursor);
    // The index count before the add is the position the new index takes, and the one
    // ForgetNewIndex drops if the commit fails.
    const std::int32_t Position = IndexManager ? IndexManager->IndexDefs.GetCount() : 0;
    TKVRTableData::AddIndex(IndexDef, Cursor);
    try {
        Op.Commit();
    } catch (...) {
        // The new tree's pages go back with the operation (a spill write failed).
        ForgetNewIndex(Position);
        throw;
    }
}

void TKVRInPlaceTableData::DeleteIndex(std::int32_t IndexID, TKVRCursor* Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    TKVRPageOperation Op = BeginWrite(Cursor);
    TKVRTableData::DeleteIndex(IndexID, Cursor);
    Op.Commit();
}

std::int64_t TKVRInPlaceTableData::GetLastAutoincValue(std::int32_t FieldNo, TKVRBaseSession* Session) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    // A table without a field manager reports 0.
    return FieldManager ? FieldManager->GetLastAutoincValue(Session, FieldNo) : 0;
}

void TKVRInPlaceTableData::FreeBlobData(TKVRCursor&, std::int32_t, std::uint8_t*, const TKVRBlobDataHeader&,
                                        std::uint8_t*& Data) {
    // Releases a buffer that ReadBlobData allocated from MemoryManager, and always leaves Data
    // null.
    if (Data) MemoryManager.FreeAndNillMem(Data);
    Data = nullptr;
}

// The row is stored first to obtain its RecordID; then the bitmap and index keys follow inside the
// page operation. If the store has no room, false returns before anything else changes and the
// operation is never committed.
bool TKVRInPlaceTableData::InsertRow(TKVRCursor& Cursor, std::int32_t NoManagerCode, std::int32_t NoBufferCode) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(NoManagerCode, "Nil pointer occured");
    if (!Cursor.CurrentRecord) throw EKVRException(NoBufferCode, "Nil pointer occured");
    TKVRPageOperation Op = BeginWrite(&Cursor);
    TKVRRecordID RecordID;
    if (!RecordManager->InsertRecord(SessionIDOf(&Cursor), Cursor.CurrentRecord, RecordID)) return false;
    const TKVRRecordID Before = Cursor.RecordID;
    try {
        Cursor.RecordID = RecordID;
        KVRNoteInsertedRecord(*this, Cursor);
        IndexManager->InsertRecordKeys(Cursor);
        Op.Commit();
    } catch (...) {
        // The index pages go back with the page operation (a failed spill write among them); the row here.
        TakeBackInsert(RecordID);
        Cursor.RecordID = Before;
        throw;
    }
    // On success the cursor stands on the new record, at neither end.
    Cursor.BOF = 0;
    Cursor.EOF_ = 0;
    return true;
}

// ---- TKVRInPlaceDatabaseData ------------------------------------------------------------------------------------

TKVRInPlaceDatabaseData::~TKVRInPlaceDatabaseData() { FreeAllTables(); }

std::int32_t TKVRInPlaceDatabaseData::GetNextObjectID() {
    TKVRDatabaseLockGuard G(GetLock());
    // Each call returns one more than the previous call, under the database lock.
    return ++FTableCounter;
}

// ---- TKVRMemoryTableData ---------------------------------------------------------------------------------------

TKVRMemoryTableData::TKVRMemoryTableData(TKVRDatabaseData& Database, std::string_view TableName, std::int32_t GrowDelta)
    : TKVRInPlaceTableData(Database, TableName), FPages(std::make_unique<TKVRMemoryPageManager>()), FGrowDelta(GrowDelta) {
    // The base class's page pointer borrows the manager that FPages owns.
    PageManager = FPages.get();
}

// Nothing here raises: the store's uncommitted changes of any session go with it.
TKVRMemoryTableData::~TKVRMemoryTableData() {
    // The managers go first, while the page manager they may refer to still exists.
    ReleaseManagers();
    FPages.reset();
}

TKVRMemoryRecordManager& TKVRMemoryTableData::Records() const {
    // RecordManager is only ever made by CreateRecordManager as a memory record manager.
    return static_cast<TKVRMemoryRecordManager&>(*RecordManager);
}

void TKVRMemoryTableData::CreateRecordManager() {
    // FDesignMode is true only inside CreateTable, so design mode applies only to a manager made
    // there.
    RecordManager = std::make_unique<TKVRMemoryRecordManager>(GetRecordBufferSize(FDesignMode), FGrowDelta, FDesignMode);
}

void TKVRMemoryTableData::CreateIndexManager(const TKVRIndexDefs& IndexDefs) {
    TKVRTableData::CreateIndexManager(IndexDefs);
    // Index trees take their temporary pages from the same in-memory page store.
    IndexManager->TemporaryPageManager = FPages.get();
}

void TKVRMemoryTableData::CreateConstraintManager(const TKVRConstraintDefs& ConstraintDefs) {
    // Every definition is checked before any is created, so an unsupported type leaves no partial
    // manager.
    for (std::int32_t i = 0; i < ConstraintDefs.GetCount(); ++i) {
        const TKVRConstraintType Type = ConstraintDefs.GetConstraintDef(i).GetConstraintType();
        if (Type != ctPrimaryKey && Type != ctUnique && Type != ctNotNull && Type != ctCheck)
            throw EKVRException(errMemConstraintType, "Not implemented yet");
    }
    TKVRTableData::CreateConstraintManager(ConstraintDefs);
}

void TKVRMemoryTableData::CreateTable(TKVRCursor& Cursor, const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                                      const TKVRConstraintDefs& ConstraintDefs) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (FieldDefs.GetCount() == 0 && !Cursor.DesignMode)
        throw EKVRException(errMemNoFields, "Error creating table - no fields were specified");
    TableName = Cursor.TableName;
    FDesignMode = Cursor.DesignMode;
    struct TResetDesignMode {
        bool& Flag;
        ~TResetDesignMode() { Flag = false; }
    } Reset{FDesignMode};
    CreateFieldManager(FieldDefs);
    CreateIndexManager(IndexDefs);
    CreateConstraintManager(ConstraintDefs);
    // Index constraints come after the indexes and constraints they draw on. The record manager
    // comes after the fields that fix the record size.
    AddIndexConstraints(&Cursor);
    CreateRecordManager();
    InitCursorRecordSizes(Cursor);
    TKVRPageOperation Op = BeginWrite(&Cursor);
    IndexManager->CreateAllIndexes(&Cursor);
    Op.Commit();
}

void TKVRMemoryTableData::EmptyTable(TKVRCursor* Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errMemRecordCountNoManager, "Nil pointer occured");
    TKVRPageOperation Op = BeginWrite(Cursor);
    EmptyAllIndexes(SessionIDOf(Cursor));
    Op.Commit();
    // The rows, their values and the counters go once the emptied trees are in the store. A value written
    // for a record not yet posted stays with its cursor.
    if (FieldManager) FieldManager->ResetAutoincCounters();
    TKVRMemoryRecordManager& R = Records();
    // The RecordCount test skips an empty table, whose bounds of 0..0 would name a slot with no
    // record. Passing nullptr frees values without clearing any buffer.
    for (std::int32_t Slot = R.LowestSlot(); R.RecordCount > 0 && Slot <= R.HighestSlot(); ++Slot)
        if (const std::uint8_t* Stored = R.RecordAt(Slot)) FreeRecordValues(Stored, nullptr);
    RecordManager->Empty(SessionIDOf(Cursor));
}

std::int64_t TKVRMemoryTableData::GetRecordNumberLimit(std::int32_t) {
    // Record numbers are slots: a bitmap over them reaches the highest one, holes included.
    if (!RecordManager || RecordManager->RecordCount == 0) return 0;
    // Example: records at slots 0 and 7 give a limit of 8.
    return std::int64_t(Records().HighestSlot()) + 1;
}

void TKVRMemoryTableData::NumberToRecordID(TKVRRecordID& RecordID, std::int64_t Number) {
    // A record number is used directly as the slot.
    RecordID = {static_cast<std::int32_t>(Number), 0};
}

void TKVRMemoryTableData::InternalSetRecNo(TKVRCursor& Cursor, std::int64_t RecNo) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errMemSetRecNoNoManager, "Nil pointer occured");
    // Converts from 1-based to zero-based: RecNo 1 gives N 0, the lowest live slot. A number past
    // RecordCount + 1 or below 1 leaves the cursor where it was.
    const std::int32_t Slot = Records().SlotOfRecNo(RecNo - 1);
    if (Slot != -1) Cursor.RecordID = {Slot, 0};
}

std::int64_t TKVRMemoryTableData::InternalGetRecNo(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errMemGetRecNoNoManager, "Nil pointer occured");
    // The 1-based number comes from the cursor's slot, as RecNoOfSlot computes it.
    return Records().RecNoOfSlot(Cursor.RecordID.PageNo);
}

std::int64_t TKVRMemoryTableData::GetRecordCount(TKVRCursor&) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errMemRecordCountNoManager, "Nil pointer occured");
    return RecordManager->RecordCount;
}

bool TKVRMemoryTableData::InsertRecord(TKVRCursor& Cursor) {
    return InsertRow(Cursor, errMemInsertNoManager, errMemInsertNoBuffer);
}

// Called only from InsertRow's failure path, where the row is still the highest slot.
void TKVRMemoryTableData::TakeBackInsert(const TKVRRecordID& RecordID) { Records().UndoInsert(RecordID); }

bool TKVRMemoryTableData::UpdateRecord(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errMemUpdateNoManager, "Nil pointer occured");
    if (!Cursor.CurrentRecord) throw EKVRException(errMemUpdateNoBuffer, "Nil pointer occured");
    const std::int32_t SessionID = SessionIDOf(&Cursor);
    const std::uint8_t* Stored = Records().RecordAt(Cursor.RecordID.PageNo);
    if (Stored == nullptr) return false;
    // The old bytes are kept both to restore the record if the commit fails and to find which BLOB
    // values the update replaced.
    const std::vector<std::uint8_t> Old(Stored, Stored + RecordManager->RecordSize);
    TKVRPageOperation Op = BeginWrite(&Cursor);
    // Key upkeep runs once before the stored record is overwritten and once after.
    IndexManager->UpdateRecordKeys(Cursor, true);
    // A record that cannot be overwritten keeps its keys: the operation's pages go back.
    if (!RecordManager->UpdateRecord(SessionID, Cursor.CurrentRecord, Cursor.RecordID)) return false;
    try {
        IndexManager->UpdateRecordKeys(Cursor, false);
        KVRNoteInsertedRecord(*this, Cursor);
        Op.Commit();
    } catch (...) {
        // The old bytes go back into the slot. The page operation is destroyed uncommitted as the
        // exception unwinds.
        RecordManager->UpdateRecord(SessionID, Old.data(), Cursor.RecordID);
        throw;
    }
    // The values the record held and no longer holds go now that the new record is stored.
    FreeReplacedValues(Old.data(), Cursor.CurrentRecord);
    return true;
}

bool TKVRMemoryTableData::DeleteRecord(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    if (!RecordManager) throw EKVRException(errMemDeleteNoManager, "Nil pointer occured");
    if (!Cursor.CurrentRecord) throw EKVRException(errKeyUpkeepNoRecord, "Nil pointer occured");
    const std::int32_t SessionID = SessionIDOf(&Cursor);
    const TKVRRecordID RecordID = Cursor.RecordID;
    if (!Records().IsLive(RecordID.PageNo)) return false;

    // Where the cursor goes: the record after this one in its order, else the one before. Found with a
    // scratch buffer; the cursor's position and buffer are put back afterwards.
    const std::int32_t BufferSize = Cursor.RecordBufferSize > 0 ? Cursor.RecordBufferSize : RecordManager->RecordSize;
    // Example: RecordBufferSize 0 and RecordSize 40 give BufferSize 40 and scratch of max(40, 40 +
    // trailer).
    const std::int32_t ScratchSize = std::max(BufferSize, RecordManager->RecordSize + TKVRCursor::RecordTrailerSize);
    TKVRMemBlock Scratch(ScratchSize, true);
    TKVRMemBlock Found(ScratchSize, true);
    TKVRGetRecordResult Where = grrBOF;
    TKVRSavedPosition Next;
    {
        std::uint8_t* Own = Cursor.CurrentRecord;
        const TKVRSavedPosition Saved = Cursor.SavePosition();
        struct TPutBack {
            TKVRCursor& C;
            std::uint8_t* Buffer;
            TKVRSavedPosition Position;
            ~TPutBack() {
                C.CurrentRecord = Buffer;
                C.RestorePosition(Position);
            }
        } PutBack{Cursor, Own, Saved};
        // Next is tried first and Prior only if it fails. Deleting the last record in order
        // therefore moves the cursor to the one before it.
        for (const TKVRGetRecordMode Mode : {grmNext, grmPrior}) {
            std::memcpy(Scratch.Data(), Own, std::size_t(BufferSize));
            Cursor.CurrentRecord = Scratch.Data();
            Cursor.RestorePosition(Saved);
            // A navigation that lands back on the record being deleted does not count as a
            // neighbour.
            if (GetRecord(Cursor, Mode) == grrOK && Cursor.RecordID != RecordID) {
                Where = grrOK;
                Next = Cursor.SavePosition();
                std::memcpy(Found.Data(), Scratch.Data(), std::size_t(BufferSize));
                break;
            }
        }
    }

    TKVRRecordBitmap* Bitmap = Cursor.RecordBitmap.get();
    // Whether the bitmap was current is read before the write, because the delete changes the
    // record manager's change counter.
    const bool BitmapCurrent = Bitmap && Bitmap->Active && !Bitmap->IsStale();
    TKVRPageOperation Op = BeginWrite(&Cursor);
    IndexManager->DeleteRecordKeys(Cursor);  // reads the stored record into the cursor's buffer
    Op.Commit();
    // The keys are out for good: the record goes now (it was found live above, under the same lock).
    RecordManager->DeleteRecord(SessionID, RecordID);

    // The record is gone: its values go now, never before (a failed delete keeps them for the record).
    FreeRecordValues(Cursor.CurrentRecord, Cursor.CurrentRecord);
    if (Bitmap && Bitmap->Active) {
        Bitmap->ExcludeRecord(RecordID);
        // The bitmap takes the new counter only if it was in step before the delete.
        if (BitmapCurrent && !Cursor.HasDistinctKeyFields()) Bitmap->ChangeCounter = RecordManager->ChangeCounter;
    }
    if (Where == grrOK) {
        // The position is restored first; then the neighbour's bytes replace the deleted record's
        // in the cursor's buffer.
        Cursor.RestorePosition(Next);
        std::memcpy(Cursor.CurrentRecord, Found.Data(), std::size_t(BufferSize));
    } else {
        // No other record was found, so the cursor is placed before the first.
        Cursor.BOF = 1;
        Cursor.EOF_ = 0;
    }
    return true;
}

std::uint8_t* TKVRMemoryTableData::BlobSlot(std::uint8_t* RecordBuffer, std::int32_t FieldNo) const {
    const TKVRFieldDef& Field = GetFieldDefs().GetFieldDef(FieldNo);
    // A handle written into another field's slot would overrun it.
    if (!IsBlobDataType(Field.DataType))
        throw EKVRException::Fmt(errMemNotBlobField, "Field %d is not a BLOB field", {FieldNo});
    // The field's slot lies at its MemoryOffset within the record buffer.
    return RecordBuffer + Field.MemoryOffset;
}

// A set bit marks a field NULL, so only non-NULL BLOB fields are freed. When Clear is given, each
// freed field is set to NULL there and its slot zeroed.
void TKVRMemoryTableData::FreeRecordValues(const std::uint8_t* Record, std::uint8_t* Clear) {
    if (!FieldManager) return;
    const TKVRFieldDefs& Defs = GetFieldDefs();
    for (std::int32_t i = 0; i < Defs.GetCount(); ++i) {
        const TKVRFieldDef& F = Defs.GetFieldDef(i);
        if (!IsBlobDataType(F.DataType) || IsBitSet(i, Record)) continue;
        FBlobs.Free(TKVRMemoryBlobList::Load(Record + F.MemoryOffset));
        if (!Clear) continue;
        SetBitInBuffer(true, i, Clear);
        std::memset(Clear + F.MemoryOffset, 0, std::size_t(F.MemoryDataSize));
    }
}

// Example: a value changed from A to NULL frees A; A kept unchanged is kept; A replaced by B frees
// A.
void TKVRMemoryTableData::FreeReplacedValues(const std::uint8_t* Old, const std::uint8_t* New) {
    const TKVRFieldDefs& Defs = GetFieldDefs();
    for (std::int32_t i = 0; i < Defs.GetCount(); ++i) {
        const TKVRFieldDef& F = Defs.GetFieldDef(i);
        if (!IsBlobDataType(F.DataType) || IsBitSet(i, Old)) continue;
        const TKVRMemoryBlobList::THandle Was = TKVRMemoryBlobList::Load(Old + F.MemoryOffset);
        if (IsBitSet(i, New) || !TKVRMemoryBlobList::Same(Was, TKVRMemoryBlobList::Load(New + F.MemoryOffset)))
            FBlobs.Free(Was);
    }
}

// The buffer's value is freed unless the stored record still holds the same handle in a non-NULL
// field.
void TKVRMemoryTableData::DropBufferValue(const TKVRCursor& Cursor, const std::uint8_t* Record, std::int32_t FieldNo) {
    const TKVRMemoryBlobList::THandle Held = TKVRMemoryBlobList::Load(BlobSlot(const_cast<std::uint8_t*>(Record), FieldNo));
    const std::uint8_t* Stored = RecordManager ? Records().RecordAt(Cursor.RecordID.PageNo) : nullptr;
    if (Stored && !IsBitSet(FieldNo, Stored) &&
        TKVRMemoryBlobList::Same(Held, TKVRMemoryBlobList::Load(Stored + GetFieldDefs().GetFieldDef(FieldNo).MemoryOffset)))
        return;  // the stored record's value: it goes when the record's update is stored
    FBlobs.Free(Held);
}

// Any old non-NULL value is dropped first. Then the new handle, or an empty one, is written, and
// the field is marked NULL exactly when New is null.
void TKVRMemoryTableData::ReplaceBufferValue(const TKVRCursor& Cursor, std::uint8_t* Record, std::int32_t FieldNo,
                                             const TKVRMemoryBlobList::THandle* New) {
    std::uint8_t* Slot = BlobSlot(Record, FieldNo);
    if (!IsBitSet(FieldNo, Record)) DropBufferValue(Cursor, Record, FieldNo);
    TKVRMemoryBlobList::Store(Slot, New ? *New : TKVRMemoryBlobList::THandle());
    SetBitInBuffer(New == nullptr, FieldNo, Record);
}

void TKVRMemoryTableData::CheckBufferValue(std::uint8_t* Record, std::int32_t FieldNo) {
    // A value to be replaced must be there: a handle that names none is refused, never followed.
    if (!IsBitSet(FieldNo, Record) && FBlobs.Block(TKVRMemoryBlobList::Load(BlobSlot(Record, FieldNo))) == nullptr)
        throw EKVRException(errMemFreeBlobNoValue, "Nil pointer occured");
}

// A NULL field is left alone. A handle that names no value raises Code; otherwise the slot is
// emptied and the field set to NULL.
void TKVRMemoryTableData::ReleaseBlobValue(std::uint8_t* RecordBuffer, std::int32_t FieldNo, std::int32_t Code) {
    std::uint8_t* Slot = BlobSlot(RecordBuffer, FieldNo);
    if (IsBitSet(FieldNo, RecordBuffer)) return;
    if (!FBlobs.Free(TKVRMemoryBlobList::Load(Slot))) throw EKVRException(Code, "Nil pointer occured");
    TKVRMemoryBlobList::Store(Slot, {});
    SetBitInBuffer(true, FieldNo, RecordBuffer);
}

void TKVRMemoryTableData::WriteBlob(TKVRCursor& Cursor, std::int32_t FieldNo, TKVRLocalBLOBStream& Stream) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    // An unmodified stream leaves the field as it is.
    if (!Stream.Modified) return;
    std::uint8_t* Record = Cursor.CurrentRecord;
    if (!Record) throw EKVRException(errMemUpdateNoBuffer, "Nil pointer occured");
    // The old value goes only once the new one is complete, and never while the stored record holds it.
    CheckBufferValue(Record, FieldNo);
    // No bytes make the field NULL.
    if (Stream.GetSize() == 0) {
        ReplaceBufferValue(Cursor, Record, FieldNo, nullptr);
        return;
    }
    TKVRStream& Base = Stream.BaseStream();
    const TKVRCompressedBLOBDescriptor& D = Stream.CompressedStream().Descriptor();
    const std::int64_t StoredSize = Base.GetSize();
    const TKVRMemoryBlobList::THandle New =
        FBlobs.Add(static_cast<std::int32_t>(D.BlockCount), D.UncompressedSize, StoredSize);
    const std::int64_t Position = Base.GetPosition();
    try {
        Base.SetPosition(0);
        // The whole base stream is copied from its start, whatever its current position.
        ReadStreamBytes(Base, FBlobs.Block(New) + TKVRMemoryBlobList::HeaderSize, StoredSize, errMemWriteBlobRead);
        Base.SetPosition(Position);
    } catch (...) {
        FBlobs.Free(New);
        Base.SetPosition(Position);
        throw;
    }
    ReplaceBufferValue(Cursor, Record, FieldNo, &New);
}

void TKVRMemoryTableData::FreeBlob(std::uint8_t* RecordBuffer, std::int32_t FieldNo) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    // A table with no BLOB fields has nothing to release.
    if (!FieldManager || !FieldManager->HasBlobFields()) return;
    ReleaseBlobValue(RecordBuffer, FieldNo, errMemFreeBlobNoValue);
}

std::unique_ptr<TKVRLocalBLOBStream> TKVRMemoryTableData::OpenBlobStream(TKVRCursor& Cursor, bool, std::int32_t FieldNo,
                                                                         std::uint16_t OpenMode) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    const TKVRFieldDef& Field = GetFieldDefs().GetFieldDef(FieldNo);
    if (Field.BlobBlockSize == 0) throw EKVRException(errMemBlobBlockSizeZero, "Stream block size = 0 is not allowed");
    auto Base = std::make_unique<TKVRTemporaryStream>(true);
    TKVRCompressedBLOBDescriptor D;
    D.BlockSize = Field.BlobBlockSize;
    D.CompressionAlgorithm = Field.BlobCompressionAlgorithm;
    D.CompressionMode = Field.BlobCompressionMode;
    // A new, empty stream is used for write mode, for a missing buffer or for a NULL field.
    // Otherwise the stream works on a copy of the stored bytes, and the stored block is unchanged
    // until a write replaces it.
    const bool New = OpenMode == bomWrite || !Cursor.CurrentRecord || IsBitSet(FieldNo, Cursor.CurrentRecord);
    if (!New) {
        const TKVRMemoryBlobList::THandle Handle = TKVRMemoryBlobList::Load(BlobSlot(Cursor.CurrentRecord, FieldNo));
        const std::uint8_t* Block = FBlobs.Block(Handle);
        if (!Block) throw EKVRException(errMemOpenBlobNoValue, "Nil pointer occured");
        const std::int64_t StoredSize = FBlobs.StoredSize(Handle);
        constexpr std::int64_t Chunk = 1 << 30;
        // WriteBufferToStream takes a 32-bit count, so the copy runs in 1 GiB pieces.
        for (std::int64_t Done = 0; Done < StoredSize;) {
            const auto N = static_cast<std::int32_t>(std::min(Chunk, StoredSize - Done));
            WriteBufferToStream(Block + TKVRMemoryBlobList::HeaderSize + Done, N, *Base, errMemWriteBlobRead);
            Done += N;
        }
        Base->SetPosition(0);
        // The header is read back in the layout that Add wrote.
        D.BlockCount = static_cast<std::int32_t>(LoadLE32(Block));
        D.UncompressedSize = static_cast<std::int64_t>(LoadLE64(Block + 4));
    }
    auto Compressed = std::make_unique<TKVRCompressedBLOBStream>(*Base, false, New, D);
    return std::make_unique<TKVRLocalBLOBStream>(std::move(Base), std::move(Compressed), &Cursor, OpenMode, FieldNo);
}

void TKVRMemoryTableData::ReadBlobData(TKVRCursor&, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                                       TKVRBlobDataHeader& Header, std::uint8_t*& Data) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    Header = TKVRBlobDataHeader();
    Data = nullptr;
    // A NULL field yields an empty header and null Data.
    if (IsBitSet(FieldNo, RecordBuffer)) return;
    const TKVRMemoryBlobList::THandle Handle = TKVRMemoryBlobList::Load(BlobSlot(RecordBuffer, FieldNo));
    const std::uint8_t* Block = FBlobs.Block(Handle);
    if (!Block) throw EKVRException(errMemReadBlobNoValue, "Nil pointer occured");
    const std::int64_t StoredSize = FBlobs.StoredSize(Handle);
    if (StoredSize > 0) {
        // The caller owns this buffer and releases it through FreeBlobData. A stored size of 0
        // leaves Data null.
        Data = static_cast<std::uint8_t*>(MemoryManager.GetMem(StoredSize));
        std::memcpy(Data, Block + TKVRMemoryBlobList::HeaderSize, std::size_t(StoredSize));
    }
    Header.BlockCount = static_cast<std::int32_t>(LoadLE32(Block));
    Header.UncompressedSize = static_cast<std::int64_t>(LoadLE64(Block + 4));
    Header.StoredDataSize = StoredSize;
}

void TKVRMemoryTableData::WriteBlobData(TKVRCursor& Cursor, std::int32_t FieldNo, std::uint8_t* RecordBuffer,
                                        const TKVRBlobDataHeader& Header, const std::uint8_t* Data) {
    TKVRDatabaseLockGuard G(GetDatabase().GetLock());
    CheckBufferValue(RecordBuffer, FieldNo);
    // No bytes make the field NULL, as in WriteBlob.
    if (Header.StoredDataSize == 0) {
        ReplaceBufferValue(Cursor, RecordBuffer, FieldNo, nullptr);
        return;
    }
    if (Header.StoredDataSize < 0 || !Data)
        throw EKVRException::Fmt(errMemBlobSizeInvalid, "Invalid BLOB value size %d", {Header.StoredDataSize});
    // The new value is fully stored before ReplaceBufferValue drops the old one.
    const TKVRMemoryBlobList::THandle New = FBlobs.Add(Header.BlockCount, Header.UncompressedSize, Header.StoredDataSize);
    std::memcpy(FBlobs.Block(New) + TKVRMemoryBlobList::HeaderSize, Data, std::size_t(Header.StoredDataSize));
    ReplaceBufferValue(Cursor, RecordBuffer, FieldNo, &New);
}

// ---- TKVRMemoryDatabaseData ------------------------------------------------------------------------------------

TKVRTableData& TKVRMemoryDatabaseData::CreateTableData(TKVRCursor& Cursor) {
    TKVRDatabaseLockGuard G(GetLock());
    // The new memory table is registered with this database and returned by reference. The
    // database keeps ownership.
    return AddTableData(std::make_unique<TKVRMemoryTableData>(*this, Cursor.TableName));
}

