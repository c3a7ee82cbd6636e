/*
 * Implements the small shared containers: a growable int array and a block directory that both
 * size their storage through TKVRGrowthRule, a bit map that keeps a running set-bit count and its
 * stream form, the scan-condition list a filtered scan is planned with, B-tree key paths and their
 * numeric forms, and unique names. Scan planning runs in order: AddExpression placeholders,
 * BuildIndexConditions, KeepConditions on the chosen pair, then a TKVRDetachedConditionNodes guard
 * that lends their expression nodes for its lifetime. The bit routines rely on every byte past
 * BitCount being clear, which each mutator restores before returning.
 */
#include "engine/foundation/KVRTypesRoutines.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRStream.h"
#include "platform/Guid.h"


// ---- TKVRGrowthRule -----------------------------------------------------------------------------------

std::int64_t TKVRGrowthRule::CapacityFor(std::int64_t Count, std::int64_t N) {
    // A zero count always drops the capacity to 0, whatever the deltas are.
    if (N == 0) {
        Capacity = 0;
    } else if (N > Capacity) {
        // Growth example: Delta 10, MaxDelta 1000, Capacity 0, N 1 gives GrowDelta 20 and Capacity
        // 20; a later N 21 gives GrowDelta 40 and Capacity 60. A jump past Capacity + GrowDelta
        // takes N itself.
        GrowDelta = std::min(2 * GrowDelta, MaxDelta);
        Capacity = Capacity + GrowDelta > N ? Capacity + GrowDelta : N;
    } else if (N < Count && Capacity - N > ShrinkDelta) {
        ShrinkDelta = std::min(2 * ShrinkDelta, MaxDelta);
        Capacity = N;
    }
    return Capacity;
}

// ---- TKVRIntegerArray -----------------------------------------------------------------------------------

TKVRIntegerArray::TKVRIntegerArray(std::int32_t Count, std::int32_t Delta, std::int32_t MaxDelta)
    : FRule{Delta, Delta, MaxDelta} {
    // FCount is still 0 here, so the rule sees a pure growth from empty.
    SetCount(Count);
}

// The vector is kept at the rule's capacity, not at the count; slots between Count and the vector
// size keep whatever they held, and slots added by resize are zero.
void TKVRIntegerArray::SetCount(std::int32_t N) {
    if (N < 0) throw EKVRException::Fmt(errIntegerArrayCountInvalid, "Invalid item count = %d", {N});
    const std::int64_t NewCapacity = FRule.CapacityFor(FCount, N);
    if (NewCapacity == 0) {
        // Swapping with an empty vector releases the memory, which clear() alone would keep.
        std::vector<std::int32_t>().swap(FItems);
    } else if (static_cast<std::size_t>(NewCapacity) != FItems.size()) {
        FItems.resize(static_cast<std::size_t>(NewCapacity));
        // Returns the reserved memory once the vector uses less than half of it, e.g. after a
        // shrink from 1000 to 29.
        if (NewCapacity < static_cast<std::int64_t>(FItems.capacity()) / 2) FItems.shrink_to_fit();
    }
    FCount = N;
}

void TKVRIntegerArray::Append(std::int32_t Value) {
    SetCount(FCount + 1);
    // FCount is already one larger after SetCount, so FCount - 1 is the new slot.
    FItems[static_cast<std::size_t>(FCount - 1)] = Value;
}

void TKVRIntegerArray::Delete(std::int32_t Index) {
    if (Index < 0 || Index >= FCount)
        throw EKVRException::Fmt(errIntegerArrayDeleteRange, "Invalid item number - ItemNo = %d, ItemCount = %d",
                                 {Index, FCount});
    // Moves items Index + 1 .. Count - 1 down by one before the count drops, so the last live item
    // is not lost.
    std::copy(FItems.begin() + Index + 1, FItems.begin() + FCount, FItems.begin() + Index);
    SetCount(FCount - 1);
}

bool TKVRIntegerArray::Contains(std::int32_t Value) const {
    // Searches only the live items; stale values beyond Count never match.
    return std::find(FItems.begin(), FItems.begin() + FCount, Value) != FItems.begin() + FCount;
}

// ---- TKVRBitsArray --------------------------------------------------------------------------------------

std::int32_t TKVRBitsArray::CountSetBits() const {
    // Counts 8 bytes at a time; memcpy reads the word without any alignment requirement on the
    // block.
    const std::uint8_t* B = FBits.Data();
    const std::int32_t Bytes = ByteCount();
    std::int32_t Total = 0;
    std::int32_t i = 0;
    for (; i + 8 <= Bytes; i += 8) {
        std::uint64_t W;
        std::memcpy(&W, B + i, 8);
        Total += std::popcount(W);
    }
    // The tail bytes, fewer than 8. Padding bits are clear, so the last byte needs no mask.
    for (; i < Bytes; ++i) Total += std::popcount(B[i]);
    return Total;
}

void TKVRBitsArray::ClearPadding() {
    // Keeps only the live bits of the last byte: with 10 bits the mask on byte 1 is (1 << 2) - 1 =
    // 3, bits 8 and 9.
    if (FBitCount & 7) FBits.Data()[FBitCount >> 3] &= static_cast<std::uint8_t>((1u << (FBitCount & 7)) - 1);
}

void TKVRBitsArray::SetSize(std::int32_t N) {
    if (N < 0) throw EKVRException::Fmt(errBitsSizeInvalid, "Invalid number of bits = %d", {N});
    // Releases the block entirely, so a later growth starts from a fresh allocation.
    if (N == 0) {
        FBits.Free();
        FBitCount = 0;
        FSetBitCount = 0;
        FCapacity = 0;
        return;
    }
    const std::int64_t NewBytes = (std::int64_t(N) + 7) / 8, OldBytes = ByteCount();
    // Growing bit by bit (a bitmap filled in key order) must not copy the block each time: the room
    // doubles, and bytes past the bits are always clear.
    if (!FBits || NewBytes > FCapacity) {
        // Room is at least double the old capacity, capped at the bytes needed for INT32_MAX bits,
        // so appending one bit at a time reallocates only a logarithmic number of times.
        const std::int64_t Room = std::min<std::int64_t>(std::max(NewBytes, FCapacity * 2), (std::int64_t(INT32_MAX) + 7) / 8);
        FBits.Realloc(Room, true);
        FCapacity = Room;
    }
    // Growing leaves the set-bit count alone because the added bits were clear; only a shrink must
    // clear and recount.
    if (N < FBitCount) {
        FBitCount = N;
        ClearPadding();
        // Clears the whole bytes that fell off the end, e.g. shrinking 20 bits to 5 clears bytes 1
        // and 2 after byte 0 is masked to 0x1F.
        if (OldBytes > NewBytes) std::memset(FBits.Data() + NewBytes, 0, std::size_t(OldBytes - NewBytes));
        FSetBitCount = CountSetBits();
    }
    FBitCount = N;
}

bool TKVRBitsArray::GetBit(std::int32_t N) const {
    if (N < 0 || N >= FBitCount)
        throw EKVRException::Fmt(errGetBitInvalid, "Invalid bit no = %d, number of bits = %d", {N, FBitCount});
    return IsBitSet(N, FBits.Data());
}

void TKVRBitsArray::SetBit(std::int32_t N, bool Value) {
    if (N < 0 || N >= FBitCount)
        throw EKVRException::Fmt(errSetBitInvalid, "Invalid bit no = %d, number of bits = %d", {N, FBitCount});
    // An unchanged bit returns early so FSetBitCount is adjusted only on a real flip.
    if (IsBitSet(N, FBits.Data()) == Value) return;
    SetBitInBuffer(Value, N, FBits.Data());
    FSetBitCount += Value ? 1 : -1;
}

std::int32_t TKVRBitsArray::GetNthSetBit(std::int32_t N) const {
    if (N < 0 || N >= FSetBitCount)
        throw EKVRException::Fmt(errNthSetBitInvalid, "Invalid set bit no = %d, number of set bits = %d",
                                 {N, FSetBitCount});
    // When every bit is set the N-th set bit is bit N, which skips the scan.
    if (FSetBitCount == FBitCount) return N;
    const std::uint8_t* B = FBits.Data();
    const std::int32_t Bytes = ByteCount();
    std::int32_t Seen = 0;
    for (std::int32_t i = 0; i < Bytes; ++i) {
        std::uint32_t V = B[i];
        const std::int32_t C = std::popcount(V);
        if (Seen + C > N) {
            // Drop the set bits below the wanted one, then the lowest remaining set bit is it.
            for (std::int32_t k = N - Seen; k > 0; --k) V &= V - 1;
            return i * 8 + std::countr_zero(V);
        }
        Seen += C;
    }
    // Unreachable while SetBitCount matches the bits (checked on every load).
    throw EKVRException::Fmt(errNthSetBitInvalid, "Invalid set bit no = %d, number of set bits = %d",
                             {N, FSetBitCount});
}

std::int32_t TKVRBitsArray::GetSetBitRank(std::int32_t N) const {
    if (N < 0 || N >= FBitCount)
        throw EKVRException::Fmt(errSetBitRankInvalid, "Invalid bit no = %d, number of bits = %d", {N, FBitCount});
    if (FSetBitCount == FBitCount) return N;
    const std::uint8_t* B = FBits.Data();
    // Starting at -1 makes the result the zero-based rank of bit N among set bits when bit N is
    // set; the all-set shortcut above returns N, which agrees.
    std::int32_t Rank = -1;
    for (std::int32_t i = 0; i < (N >> 3); ++i) Rank += std::popcount(B[i]);
    // Mask keeps bits 0 .. N mod 8 of the last byte inclusive: for N 10 it is (2 << 2) - 1 = 7,
    // bits 8, 9 and 10.
    const std::uint32_t Mask = (2u << (N & 7)) - 1;
    return Rank + std::popcount(static_cast<std::uint32_t>(B[N >> 3] & Mask));
}

void TKVRBitsArray::SetAll() {
    if (FBitCount == 0) return;
    // memset fills padding bits too, so ClearPadding must follow before the invariant holds again.
    std::memset(FBits.Data(), 0xFF, static_cast<std::size_t>(ByteCount()));
    ClearPadding();
    FSetBitCount = FBitCount;
}

bool TKVRBitsArray::FindFirst(bool Value, std::int32_t& BitNo) const {
    const std::uint8_t* B = FBits.Data();
    const std::int32_t Bytes = ByteCount();
    // Bytes equal to Skip hold no bit of the wanted value and are passed over whole.
    const std::uint8_t Skip = Value ? 0x00 : 0xFF;
    for (std::int32_t i = 0; i < Bytes; ++i) {
        if (B[i] == Skip) continue;
        // Searching for a clear bit inverts the byte so the wanted bit becomes the lowest set one.
        const std::uint32_t V = Value ? B[i] : static_cast<std::uint8_t>(~B[i]);
        const std::int32_t Bit = i * 8 + std::countr_zero(V);
        // When searching for clear bits, the inverted padding of the last byte looks like clear
        // bits; a hit at or past BitCount means there is no real one.
        if (Bit >= FBitCount) return false;
        BitNo = Bit;
        return true;
    }
    return false;
}

bool TKVRBitsArray::FindNextSetBit(bool Restart, bool Forward, std::int32_t From, std::int32_t& BitNo) const {
    if (FBitCount == 0 || FSetBitCount == 0) return false;
    const std::uint8_t* B = FBits.Data();
    if (Forward) {
        // From + 1 is formed in 64 bits so From = INT32_MAX cannot overflow; it then fails the
        // range check below.
        std::int64_t Start = Restart ? 0 : std::int64_t(From) + 1;
        if (Start < 0) Start = 0;
        if (Start >= FBitCount) return false;
        // Bits >= BitCount are zero, so the last byte needs no mask.
        std::int64_t i = Start >> 3;
        // Masks off the bits of the first byte below Start.
        std::uint32_t V = B[i] & (0xFFu << (Start & 7));
        const std::int64_t Bytes = ByteCount();
        while (V == 0) {
            if (++i >= Bytes) return false;
            V = B[i];
        }
        BitNo = static_cast<std::int32_t>(i * 8 + std::countr_zero(V));
        return true;
    }
    // Backward search starts at From - 1, clamped to the last bit; a start below 0 means nothing
    // lies before From.
    std::int64_t Start = Restart ? std::int64_t(FBitCount) - 1 : std::int64_t(From) - 1;
    if (Start >= FBitCount) Start = FBitCount - 1;
    if (Start < 0) return false;
    std::int64_t i = Start >> 3;
    // Keeps bits 0 .. Start mod 8 of the first byte, the bits at or before Start.
    std::uint32_t V = B[i] & ((2u << (Start & 7)) - 1);
    while (V == 0) {
        if (--i < 0) return false;
        V = B[i];
    }
    // The highest set bit of a 32-bit value is 31 - countl_zero: V = 0b100 has 29 leading zeros,
    // giving bit 2.
    BitNo = static_cast<std::int32_t>(i * 8 + 31 - std::countl_zero(V));
    return true;
}

void TKVRBitsArray::SaveToStream(TKVRStream& Stream) const {
    std::uint8_t Head[4];
    StoreLE32(Head, static_cast<std::uint32_t>(FBitCount));
    WriteBufferToStream(Head, 4, Stream, errBitsWriteCount);
    StoreLE32(Head, static_cast<std::uint32_t>(FSetBitCount));
    WriteBufferToStream(Head, 4, Stream, errBitsWriteSetCount);
    // An empty map writes only the two counts, matching the load side that reads no bit bytes for
    // a zero count.
    if (FBitCount < 1) return;
    if (!FBits) throw EKVRException(errBitsNilBuffer, "Nil pointer occured");
    WriteBufferToStream(FBits.Data(), ByteCount(), Stream, errBitsWriteBits);
}

void TKVRBitsArray::LoadFromStream(TKVRStream& Stream) {
    std::uint8_t Head[4];
    ReadBufferFromStream(Head, 4, Stream, errBitsReadCount);
    // Both counts are read before either is checked, so the stream is positioned past the header
    // in every case.
    const auto NewBitCount = static_cast<std::int32_t>(LoadLE32(Head));
    ReadBufferFromStream(Head, 4, Stream, errBitsReadSetCount);
    const auto StoredSetBitCount = static_cast<std::int32_t>(LoadLE32(Head));
    if (NewBitCount < 0) throw EKVRException::Fmt(errBitsLoadCountInvalid, "Invalid number of bits = %d", {NewBitCount});
    // Any previous contents are dropped first, so every failure below leaves an empty map.
    SetSize(0);
    if (NewBitCount > 0) {
        const auto Bytes = static_cast<std::int32_t>((std::int64_t(NewBitCount) + 7) / 8);
        // A stored count larger than what the stream holds fails before anything is allocated for it.
        const std::int64_t At = Stream.GetPosition(), Size = Stream.GetSize();
        // A count larger than the remaining stream is rejected before allocating, so a damaged
        // count cannot force a huge allocation.
        if (Size - At < Bytes)
            throw EKVRException::Fmt(errBitsReadBits, StreamReadMessage, {At, Size, Bytes, std::max<std::int64_t>(Size - At, 0)});
        TKVRMemBlock NewBits(Bytes, false);
        ReadBufferFromStream(NewBits.Data(), Bytes, Stream, errBitsReadBits);
        // The bits are read into a separate block and moved in only after a full read.
        FBits = std::move(NewBits);
        FCapacity = Bytes;
        FBitCount = NewBitCount;
        // Padding bits of a stored map are not part of it.
        ClearPadding();
        // The set-bit count is recomputed from the bytes, never taken from the stream.
        FSetBitCount = CountSetBits();
    }
    // A stored count that disagrees, including a nonzero count with zero bits, empties the map
    // before raising, so no half-trusted map remains.
    if (StoredSetBitCount != FSetBitCount) {
        const std::int32_t Counted = FSetBitCount;
        SetSize(0);
        throw EKVRException::Fmt(errBitsReadSetCount, "Invalid set bit count = %d, counted = %d",
                                 {StoredSetBitCount, Counted});
    }
}

// ---- TKVRCompressedStreamBlockHeader and its array ---------------------------------------------------------

TKVRCompressedStreamBlockHeader TKVRCompressedStreamBlockHeader::LoadFrom(const std::uint8_t* P) {
    // Fixed little-endian offsets 0, 4, 8 and 12 make the 20-byte form independent of host byte
    // order and struct padding.
    TKVRCompressedStreamBlockHeader H;
    H.CompressedSize = static_cast<std::int32_t>(LoadLE32(P));
    H.UncompressedSize = static_cast<std::int32_t>(LoadLE32(P + 4));
    H.Crc32 = LoadLE32(P + 8);
    H.NextOffset = static_cast<std::int64_t>(LoadLE64(P + 12));
    return H;
}

void TKVRCompressedStreamBlockHeader::StoreTo(std::uint8_t* P) const {
    StoreLE32(P, static_cast<std::uint32_t>(CompressedSize));
    StoreLE32(P + 4, static_cast<std::uint32_t>(UncompressedSize));
    StoreLE32(P + 8, Crc32);
    StoreLE64(P + 12, static_cast<std::uint64_t>(NextOffset));
}

// Both vectors are resized together, so a header and its position always share an index.
void TKVRCompressedStreamBlockHeadersArray::SetCount(std::int64_t N) {
    if (N < 0) throw EKVRException::Fmt(errIntegerArrayCountInvalid, "Invalid item count = %d", {N});
    const std::int64_t NewCapacity = FRule.CapacityFor(FCount, N);
    if (NewCapacity == 0) {
        std::vector<TKVRCompressedStreamBlockHeader>().swap(FHeaders);
        std::vector<std::int64_t>().swap(FPositions);
    } else if (static_cast<std::size_t>(NewCapacity) != FHeaders.size()) {
        FHeaders.resize(static_cast<std::size_t>(NewCapacity));
        FPositions.resize(static_cast<std::size_t>(NewCapacity));
    }
    FCount = N;
}

void TKVRCompressedStreamBlockHeadersArray::Append(const TKVRCompressedStreamBlockHeader& Header,
                                                   std::int64_t StartPosition) {
    SetCount(FCount + 1);
    FHeaders[static_cast<std::size_t>(FCount - 1)] = Header;
    FPositions[static_cast<std::size_t>(FCount - 1)] = StartPosition;
}

// upper_bound requires the positions in ascending order. Example: positions 0, 100, 250 give block
// 1 for Position 120, block 2 for 300, and block 0 for -5.
std::int64_t TKVRCompressedStreamBlockHeadersArray::FindBlock(std::int64_t Position) const {
    if (FCount == 0) return 0;
    const auto End = FPositions.begin() + FCount;
    const auto It = std::upper_bound(FPositions.begin(), End, Position);
    return It == FPositions.begin() ? 0 : (It - FPositions.begin()) - 1;
}

// ---- scan conditions ---------------------------------------------------------------------------------

void TKVRScanSearchCondition::AllocKeyBuffer(std::int32_t Size) {
    // A negative Size is treated as 0, and an empty key is held as nullptr rather than a pointer
    // into an empty vector.
    FOwnedKey.assign(static_cast<std::size_t>(std::max(Size, 0)), 0);
    FKey = FOwnedKey.empty() ? nullptr : FOwnedKey.data();
    FKeySize = Size > 0 ? Size : 0;
    KeyBufferNotOwned = false;
}

void TKVRScanSearchCondition::SetKeyBufferView(std::uint8_t* Key, std::int32_t Size) {
    // Drops any owned key so the view does not leave a stale owned buffer behind.
    std::vector<std::uint8_t>().swap(FOwnedKey);
    FKey = Key;
    FKeySize = Size;
    KeyBufferNotOwned = true;
}

void TKVRScanSearchCondition::Assign(const TKVRScanSearchCondition& Source) {
    // Self-assignment is skipped because AllocKeyBuffer would zero the source key before the copy.
    if (&Source == this) return;
    Operator = Source.Operator;
    if (Source.FKey && Source.FKeySize > 0) {
        AllocKeyBuffer(Source.FKeySize);
        std::memcpy(FKey, Source.FKey, static_cast<std::size_t>(Source.FKeySize));
    } else {
        std::vector<std::uint8_t>().swap(FOwnedKey);
        FKey = nullptr;
        FKeySize = Source.FKeySize;
    }
    // The copy always owns its key, even when the source only viewed one.
    KeyBufferNotOwned = false;
    KeyFieldCount = Source.KeyFieldCount;
    IndexID = Source.IndexID;
    OwnerExpression = Source.OwnerExpression;
    IsIndexCondition = Source.IsIndexCondition;
    PartialKey = Source.PartialKey;
    AdmitsRejectedNulls = Source.AdmitsRejectedNulls;
    SourceNodes = Source.SourceNodes;
}

void TKVRScanSearchConditionArray::AddExpression(IKVRScanExpression* Expression) {
    auto C = std::make_unique<TKVRScanSearchCondition>();
    C->OwnerExpression = Expression;
    FItems.push_back(std::move(C));
}

void TKVRScanSearchConditionArray::AddCondition(const TKVRScanSearchCondition& Condition) {
    // A condition must name at least an expression or an index; one with neither could never be
    // used.
    if (!Condition.OwnerExpression && Condition.IndexID == -1)
        throw EKVRException::Fmt(errScanConditionInvalid, "Invalid scan condition - indexID = %d, count = %d",
                                 {Condition.IndexID, Count()});
    auto C = std::make_unique<TKVRScanSearchCondition>();
    C->Assign(Condition);
    FItems.push_back(std::move(C));
}

void TKVRScanSearchConditionArray::Delete(std::int32_t Index) {
    if (Index < 0 || Index >= Count())
        throw EKVRException::Fmt(errScanConditionDeleteRange, "Invalid item number - ItemNo = %d, ItemCount = %d",
                                 {Index, Count()});
    // A null slot raises instead of being erased quietly.
    if (!FItems[static_cast<std::size_t>(Index)]) throw EKVRException(errScanConditionDeleteNil, "Nil pointer occured");
    FItems.erase(FItems.begin() + Index);
}

void TKVRScanSearchConditionArray::BuildIndexConditions(const IKVRScanIndexDefs& IndexDefs, std::int32_t OwnerId) {
    // Placeholders stand at the front; the conditions they derive are appended behind them.
    std::vector<IKVRScanExpression*> Expressions;
    // The expressions are collected first because AddScanConditions appends to FItems, and
    // push_back could reallocate under a range loop over it.
    for (const auto& C : FItems)
        if (!C->IsIndexCondition && C->OwnerExpression) Expressions.push_back(C->OwnerExpression);
    for (IKVRScanExpression* E : Expressions) E->AddScanConditions(IndexDefs, *this, OwnerId);
    if (Expressions.empty()) return;
    // Count() is read on every pass, so conditions appended above are visited; single-column
    // indexes and placeholders have nothing to extend.
    for (std::int32_t i = 0; i < Count(); ++i) {
        TKVRScanSearchCondition& C = *FItems[static_cast<std::size_t>(i)];
        if (!C.IsIndexCondition || IndexDefs.GetIndexColumnCount(C.IndexID) < 2) continue;
        bool Added = true;
        // After each successful extension the scan restarts from the first expression, and it
        // stops only after a full pass adds no column.
        while (Added) {
            Added = false;
            for (IKVRScanExpression* E : Expressions)
                if (E->ExtendScanCondition(C, IndexDefs)) {
                    Added = true;
                    break;
                }
        }
    }
}

void TKVRScanSearchConditionArray::KeepConditions(std::int32_t& First, std::int32_t& Second) {
    std::int32_t i = 0;
    while (i < Count()) {
        // Placeholders and the two chosen conditions are kept; every other index condition is
        // deleted.
        if (i == First || i == Second || !FItems[static_cast<std::size_t>(i)]->IsIndexCondition) {
            ++i;
            continue;
        }
        Delete(i);
        if (First > i) --First;
        if (Second > i) --Second;
        // Restarting from 0 after a deletion keeps i valid over the shifted list. Example:
        // placeholder P then c1 .. c4, First 2, Second 4 ends as P, c2, c4 with First 1, Second 2.
        i = 0;
    }
}

void TKVRScanSearchConditionArray::DetachConditionNodes(std::int32_t First, std::int32_t Second,
                                                        TKVRConditionNodes& Removed) {
    for (std::int32_t i = 0; i < Count(); ++i) {
        TKVRScanSearchCondition& C = *FItems[static_cast<std::size_t>(i)];
        // Only placeholders carry an expression tree to take nodes from.
        if (!C.IsIndexCondition && C.OwnerExpression)
            C.OwnerExpression->RemoveConditionNodes(*this, First, Second, Removed);
    }
}

TKVRDetachedConditionNodes::TKVRDetachedConditionNodes(TKVRScanSearchConditionArray& Conditions, std::int32_t First,
                                                       std::int32_t Second) {
    // A throwing constructor means the destructor never runs, so nodes already taken out must go
    // back here before the error passes on.
    try {
        Conditions.DetachConditionNodes(First, Second, FRemoved);
    } catch (...) {
        GiveBack();
        throw;
    }
}

TKVRDetachedConditionNodes::~TKVRDetachedConditionNodes() { GiveBack(); }

void TKVRDetachedConditionNodes::GiveBack() noexcept {
    // Last out, first back: each node returns to the tree as it stood when it left.
    for (auto It = FRemoved.rbegin(); It != FRemoved.rend(); ++It) {
        // Each entry pairs a node with the expression that gave it, so every node returns to its
        // own tree.
        const auto& [Expression, Node] = *It;
        try {
            Expression->AddConditionNode(Node);
        } catch (...) {
            // A node that cannot go back keeps none of the others from going back.
        }
    }
    // Clearing ensures a node is never handed back twice.
    FRemoved.clear();
}

// ---- TKVRKeyPath ----------------------------------------------------------------------------------------

void TKVRKeyPath::Assign(const TKVRKeyPath& Source) noexcept {
    // Only the levels in use are copied; levels beyond Count stay as they were.
    std::copy(Source.Levels, Source.Levels + Source.Count, Levels);
    Count = Source.Count;
    CurrentLevel = Source.CurrentLevel;
}

void TKVRKeyPath::Push(std::int32_t PageNo, std::int32_t EntryNo, std::int32_t EntryCount) {
    if (CurrentLevel >= MaxLevels)
        throw EKVRException::Fmt(errKeyPathTooDeep, "Index key path too deep: more than %d levels", {MaxLevels});
    // Writes at CurrentLevel, not at Count, so pushing after Up overwrites that level and drops
    // the deeper ones.
    Levels[CurrentLevel] = {PageNo, EntryNo, EntryCount};
    ++CurrentLevel;
    Count = CurrentLevel;
}

void TKVRKeyPath::Pop() noexcept {
    if (Count == 0) return;
    --Count;
    // CurrentLevel is clamped so it never points past the remaining levels.
    if (CurrentLevel > Count) CurrentLevel = Count;
}

bool TKVRKeyPath::ContainsPage(std::int32_t PageNo) const noexcept {
    for (std::int32_t I = 0; I < Count; ++I)
        if (Levels[I].PageNo == PageNo) return true;
    return false;
}

double TKVRKeyPath::GetPositionFraction() const noexcept {
    // Nested from the deepest level up, (EntryNo(i) + f) / EntryCount(i), so no product of counts is
    // formed: deep trees of wide pages would overflow any integer.
    double F = 0;
    for (std::int32_t I = Count - 1; I >= 0; --I) {
        // A level with no entries has no defined position, so the whole path gives 0.
        if (Levels[I].EntryCount <= 0) return 0;
        // Example: root EntryNo 1 of 4 over a child EntryNo 2 of 10 gives 0.2, then (1 + 0.2) / 4
        // = 0.3, equal to 1/4 + 2/40.
        F = (Levels[I].EntryNo + F) / Levels[I].EntryCount;
    }
    // Rounding could reach 1.0, so the result is held in [0, 1) using the largest double below 1.
    return F < 0 ? 0 : (F < 1 ? F : std::nextafter(1.0, 0.0));
}

std::int64_t TKVRKeyPath::GetPositionNumber(std::int32_t Base) const noexcept {
    std::int64_t Result = 0;
    const std::int64_t Radix = std::int64_t(Base) + 1;
    for (std::int32_t I = 0; I < Count; ++I) {
        // Digits are EntryNo + 1. Example: Base 9 (radix 10) with entries 2 and 0 gives digits 3
        // and 1, number 31.
        const std::int64_t Digit = std::int64_t(Levels[I].EntryNo) + 1;
        if (__builtin_mul_overflow(Result, Radix, &Result) || __builtin_add_overflow(Result, Digit, &Result))
            return INT64_MAX;
    }
    return Result;
}

void TKVRKeyPath::SetPositionNumber(std::int32_t Number, std::int32_t Base) {
    if (Base < 1 || Number < 0)
        throw EKVRException::Fmt(errPositionNumberInvalid, "Invalid index position number %d for base %d",
                                 {Number, Base});
    const std::int64_t Radix = std::int64_t(Base) + 1;
    std::int32_t Digits[MaxLevels];
    std::int32_t N = 0;
    // A 32-bit number has at most 31 digits in radix 2, so the levels always suffice.
    for (std::int64_t Rest = Number; Rest > 0; Rest /= Radix) Digits[N++] = std::int32_t(Rest % Radix);
    Clear();
    // Digits are reversed so the most significant becomes level 0; pages are unknown, hence PageNo
    // -1 and EntryCount 0.
    for (std::int32_t I = N - 1; I >= 0; --I) Levels[Count++] = {-1, Digits[I] - 1, 0};
    CurrentLevel = Count;
}

int CompareKeyPaths(const TKVRKeyPath& Path1, const TKVRKeyPath& Path2) {
    if (Path1.Count != Path2.Count) throw EKVRException(errKeyPathDepthsDiffer, "Invalid index key path");
    // Compares from the root down; the first differing EntryNo decides, and deeper levels are not
    // looked at.
    for (std::int32_t I = 0; I < Path1.Count; ++I) {
        const TKVRKeyPathLevel& A = Path1.Levels[I];
        const TKVRKeyPathLevel& B = Path2.Levels[I];
        // Page numbers are checked only on levels reached before the entries differ.
        if (A.PageNo != B.PageNo) throw EKVRException(errKeyPathPagesDiffer, "Invalid index key path");
        if (A.EntryNo != B.EntryNo) return A.EntryNo < B.EntryNo ? -1 : 1;
    }
    return 0;
}

// ---- free routines --------------------------------------------------------------------------------------

std::string MakeUniqueName(const std::string& Prefix) { return Prefix + platform::GuidToString(platform::CoCreateGuid()); }
