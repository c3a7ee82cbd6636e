#pragma once
// Small containers shared by the storage and SQL engines: a growable integer array, a bit map with a
// running count of set bits (and its stream form), the block directory of a compressed BLOB stream, the
// scan conditions with which a filtered scan is narrowed to an index range, the per-cursor index position
// cache, the bit routines of the record NULL bitmap and unique run-time names.
//
// Bit numbering everywhere: bit n is bit (n mod 8) of byte n div 8, least significant bit first.
//
// Bit map stream form, little-endian:
//   offset  size               field
//      0     4                 BitCount     i32, >= 0
//      4     4                 SetBitCount  i32, number of set bits
//      8     ceil(BitCount/8)  the bit bytes (absent when BitCount is 0); bits >= BitCount are zero

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/foundation/KVRMemory.h"

class TKVRStream;

// ---- growth rule --------------------------------------------------------------------------------------

// The capacity rule of the growable arrays: growing doubles GrowDelta (up to MaxDelta) before using it;
// shrinking happens only when the slack exceeds ShrinkDelta, which then doubles (up to MaxDelta).
struct TKVRGrowthRule {
    std::int64_t GrowDelta;
    std::int64_t ShrinkDelta;
    std::int64_t MaxDelta;
    std::int64_t Capacity = 0;

    // The capacity for a new count N given the current Count; updates the deltas and Capacity.
    std::int64_t CapacityFor(std::int64_t Count, std::int64_t N);
};

// ---- TKVRIntegerArray -----------------------------------------------------------------------------------

// A growable array of signed 32-bit integers.
class TKVRIntegerArray {
public:
    // Count items (not cleared beyond what the storage already held), deltas Delta and MaxDelta.
    TKVRIntegerArray(std::int32_t Count, std::int32_t Delta, std::int32_t MaxDelta);

    std::int32_t Count() const { return FCount; }
    std::int32_t Capacity() const { return static_cast<std::int32_t>(FRule.Capacity); }
    std::int32_t* Items() { return FItems.data(); }
    const std::int32_t* Items() const { return FItems.data(); }
    // Unchecked access to item I (0 <= I < Count).
    std::int32_t& operator[](std::int32_t I) { return FItems[static_cast<std::size_t>(I)]; }
    std::int32_t operator[](std::int32_t I) const { return FItems[static_cast<std::size_t>(I)]; }

    // Sets the count; N = 0 releases the storage. A negative N raises 39152.
    void SetCount(std::int32_t N);
    void Append(std::int32_t Value);
    // Removes item Index, moving the following items down. An index outside 0 .. Count - 1 raises 39150.
    void Delete(std::int32_t Index);
    bool Contains(std::int32_t Value) const;

private:
    std::vector<std::int32_t> FItems;  // size = Capacity
    std::int32_t FCount = 0;
    TKVRGrowthRule FRule;
};

// ---- TKVRBitsArray --------------------------------------------------------------------------------------

// A bit map with a maintained count of set bits. Invariant: SetBitCount equals the number of set bits
// and every bit at or beyond BitCount in the last byte is zero, so a later growth never brings back bits
// that a shrink cut off.
class TKVRBitsArray {
public:
    TKVRBitsArray() = default;
    TKVRBitsArray(const TKVRBitsArray&) = delete;
    TKVRBitsArray& operator=(const TKVRBitsArray&) = delete;

    std::int32_t BitCount() const { return FBitCount; }
    std::int32_t SetBitCount() const { return FSetBitCount; }
    const std::uint8_t* Bits() const { return FBits.Data(); }

    // Resizes to N bits; added bits are clear, bits cut off are gone. N < 0 raises 39151.
    void SetSize(std::int32_t N);
    // Raise 10394 (get) / 10395 (set) "Invalid bit no = %d, number of bits = %d" outside 0 .. BitCount - 1.
    bool GetBit(std::int32_t N) const;
    void SetBit(std::int32_t N, bool Value);
    // The bit number of the N-th set bit, counted from 0; N outside 0 .. SetBitCount - 1 raises 10428.
    std::int32_t GetNthSetBit(std::int32_t N) const;
    // The number of set bits among bits 0 .. N, minus one; N outside 0 .. BitCount - 1 raises 10429.
    std::int32_t GetSetBitRank(std::int32_t N) const;
    void SetAll();
    // The first bit equal to Value; False when there is none.
    bool FindFirst(bool Value, std::int32_t& BitNo) const;
    // The next set bit from bit 0 (Restart, Forward), from BitCount - 1 (Restart, backward), else from
    // From + 1 or From - 1; False when there is none in that direction.
    bool FindNextSetBit(bool Restart, bool Forward, std::int32_t From, std::int32_t& BitNo) const;

    // The stream form above, through the checked stream routines: save raises 10398, 10427, 10400 (and
    // 10399 for a missing buffer); load raises 10401, 10426, 10402, and 39153 for a negative bit count
    // or 10426 when the stored set-bit count differs from the bits.
    void SaveToStream(TKVRStream& Stream) const;
    void LoadFromStream(TKVRStream& Stream);

private:
    std::int32_t ByteCount() const { return static_cast<std::int32_t>((std::int64_t(FBitCount) + 7) / 8); }
    std::int32_t CountSetBits() const;
    void ClearPadding();

    TKVRMemBlock FBits;              // FCapacity bytes; those past ByteCount() are clear
    std::int64_t FCapacity = 0;
    std::int32_t FBitCount = 0;
    std::int32_t FSetBitCount = 0;
};

// ---- compressed stream block headers ---------------------------------------------------------------------

// The 20-byte header in front of every block of a compressed BLOB chain (little-endian):
//   offset size  field
//      0    4    CompressedSize    i32, bytes of compressed data after the header
//      4    4    UncompressedSize  i32, plain bytes of the block
//      8    4    Crc32             u32, CalcCrc32 of the plain bytes, start 0
//     12    8    NextOffset        i64, from this header to the next one: CompressedSize + 20
struct TKVRCompressedStreamBlockHeader {
    static constexpr std::int32_t Size = 20;

    std::int32_t CompressedSize = 0;
    std::int32_t UncompressedSize = 0;
    std::uint32_t Crc32 = 0;
    std::int64_t NextOffset = 0;

    static TKVRCompressedStreamBlockHeader LoadFrom(const std::uint8_t* P);
    void StoreTo(std::uint8_t* P) const;
};

// The block directory of a compressed BLOB stream: one header and one position per block.
class TKVRCompressedStreamBlockHeadersArray {
public:
    TKVRCompressedStreamBlockHeadersArray() = default;

    std::int64_t Count() const { return FCount; }
    std::int64_t Capacity() const { return FRule.Capacity; }
    // Unchecked access to block I (0 <= I < Count).
    TKVRCompressedStreamBlockHeader& Header(std::int64_t I) { return FHeaders[static_cast<std::size_t>(I)]; }
    const TKVRCompressedStreamBlockHeader& Header(std::int64_t I) const { return FHeaders[static_cast<std::size_t>(I)]; }
    std::int64_t Position(std::int64_t I) const { return FPositions[static_cast<std::size_t>(I)]; }

    // Sets the count of both arrays; N = 0 releases them. A negative N raises 39152.
    void SetCount(std::int64_t N);
    void Append(const TKVRCompressedStreamBlockHeader& Header, std::int64_t StartPosition);
    // The largest index whose position is <= Position, clamped to 0 .. Count - 1; 0 when empty.
    std::int64_t FindBlock(std::int64_t Position) const;

private:
    std::vector<TKVRCompressedStreamBlockHeader> FHeaders;  // size = Capacity
    std::vector<std::int64_t> FPositions;                   // size = Capacity
    std::int64_t FCount = 0;
    TKVRGrowthRule FRule{10, 10, 10000};
};

// ---- scan conditions ---------------------------------------------------------------------------------

class TKVRExprNode;  // a node of a filter expression tree; owned by its expression
class TKVRScanSearchCondition;
class TKVRScanSearchConditionArray;

// TKVRScanOperator: how a record's key compares with a condition's key, in index order.
enum TKVRScanOperator : std::uint8_t {
    soNone = 0,  // never satisfied
    soEqual = 1,
    soBefore = 2,
    soAfter = 3,
    soBeforeOrEqual = 4,
    soAfterOrEqual = 5,
};

// One column of an index as the planner sees it. FieldName stays valid as long as the definitions do.
struct TKVRScanIndexColumn {
    std::string_view FieldName;
    bool Descending = false;       // keys of this column run from the largest value down (NULL last)
    bool CaseInsensitive = false;  // text keys of this column compare without regard to case
};

// What the planner needs to know of the index definitions it plans over; implemented by the table layer.
// Indexes are named by their IDs (unique among the definitions); positions give the order in which
// conditions are derived.
class IKVRScanIndexDefs {
public:
    virtual ~IKVRScanIndexDefs() = default;
    // Number of indexes, and the ID of the index at Position (0 <= Position < GetIndexCount()).
    virtual std::int32_t GetIndexCount() const = 0;
    virtual std::int32_t GetIndexID(std::int32_t Position) const = 0;
    // Number of columns of index IndexID; 0 when there is no such index.
    virtual std::int32_t GetIndexColumnCount(std::int32_t IndexID) const = 0;
    // Column ColumnNo of index IndexID (0 <= ColumnNo < GetIndexColumnCount(IndexID)).
    virtual TKVRScanIndexColumn GetIndexColumn(std::int32_t IndexID, std::int32_t ColumnNo) const = 0;
    // The session a temporary index belongs to (only that session may scan it); -1 for a shared index.
    virtual std::int32_t GetIndexOwnerSessionID(std::int32_t IndexID) const = 0;
};

class IKVRScanExpression;

// Expression nodes, each with the expression whose tree it belongs to (neither owned).
using TKVRConditionNodes = std::vector<std::pair<IKVRScanExpression*, TKVRExprNode*>>;

// The scan-condition side of a filter expression; implemented by the expression engine.
class IKVRScanExpression {
public:
    virtual ~IKVRScanExpression() = default;
    // Appends (through Conditions.AddCondition) the index conditions this expression yields for every
    // index of IndexDefs.
    virtual void AddScanConditions(const IKVRScanIndexDefs& IndexDefs, TKVRScanSearchConditionArray& Conditions,
                                   std::int32_t OwnerId) = 0;
    // Adds one more key column to Condition (for its index in IndexDefs) when this expression can; answers
    // whether it did.
    virtual bool ExtendScanCondition(TKVRScanSearchCondition& Condition, const IKVRScanIndexDefs& IndexDefs) = 0;
    // Takes out of the tree the nodes this expression lent to the conditions at First and Second, appending
    // each to Removed as soon as it is out: when this raises, Removed names exactly the nodes taken out.
    virtual void RemoveConditionNodes(TKVRScanSearchConditionArray& Conditions, std::int32_t First,
                                      std::int32_t Second, TKVRConditionNodes& Removed) = 0;
    // Hands a lent node back to the tree.
    virtual void AddConditionNode(TKVRExprNode* Node) = 0;
};

// One condition of a filtered scan: a filter placeholder (OwnerExpression set, not an index condition) or
// an index range condition with a key in the index key layout.
class TKVRScanSearchCondition {
public:
    explicit TKVRScanSearchCondition(bool KeyBufferNotOwned = false) : KeyBufferNotOwned(KeyBufferNotOwned) {}
    TKVRScanSearchCondition(const TKVRScanSearchCondition&) = delete;
    TKVRScanSearchCondition& operator=(const TKVRScanSearchCondition&) = delete;

    // Copies Source; the key becomes an owned copy (zero-filled to Source's size).
    void Assign(const TKVRScanSearchCondition& Source);

    // An owned zero-filled key of Size bytes (replacing the current key).
    void AllocKeyBuffer(std::int32_t Size);
    // A key that belongs to someone else and must outlive this condition.
    void SetKeyBufferView(std::uint8_t* Key, std::int32_t Size);
    std::uint8_t* KeyBuffer() const { return FKey; }
    std::int32_t KeyBufferSize() const { return FKeySize; }

    // Records that a node of Expression was consumed by this condition.
    void AddSourceNode(IKVRScanExpression* Expression, TKVRExprNode* Node) { SourceNodes.emplace_back(Expression, Node); }

    IKVRScanExpression* OwnerExpression = nullptr;  // not owned; nullptr for an index condition
    TKVRScanOperator Operator = soNone;
    std::int32_t KeyFieldCount = 0;  // leading index columns held by the key
    std::int32_t IndexID = -1;       // -1 for none
    bool IsIndexCondition = false;
    bool KeyBufferNotOwned;
    bool PartialKey = false;
    // The range admits NULL keys its expression nodes reject (a < or <= comparison that is false for
    // NULL): the nodes may leave their tree only while the scanned range shuts NULL keys out.
    bool AdmitsRejectedNulls = false;
    // For each consumed expression node: the expression it came from and the node.
    TKVRConditionNodes SourceNodes;

private:
    std::vector<std::uint8_t> FOwnedKey;
    std::uint8_t* FKey = nullptr;
    std::int32_t FKeySize = 0;
};

// The conditions of one planning call: the filter placeholders first, then the derived index conditions.
class TKVRScanSearchConditionArray {
public:
    std::int32_t Count() const { return static_cast<std::int32_t>(FItems.size()); }
    TKVRScanSearchCondition* operator[](std::int32_t I) const { return FItems[static_cast<std::size_t>(I)].get(); }

    // Appends a placeholder for a filter expression.
    void AddExpression(IKVRScanExpression* Expression);
    // Appends a copy of Condition (the caller keeps its own). A condition with neither an owner
    // expression nor an index raises 10388.
    void AddCondition(const TKVRScanSearchCondition& Condition);
    // Frees condition Index and moves the following ones down; 10413 outside 0 .. Count - 1.
    void Delete(std::int32_t Index);

    // Lets every placeholder's expression derive its index conditions, then extends each condition on a
    // multi-column index with further columns until no expression adds one.
    void BuildIndexConditions(const IKVRScanIndexDefs& IndexDefs, std::int32_t OwnerId);
    // Deletes every index condition other than those at First and Second, adjusting both positions.
    void KeepConditions(std::int32_t& First, std::int32_t& Second);
    // Every placeholder's expression gives up the nodes the conditions at First and Second consumed; each
    // node taken out is appended to Removed, also when a later one fails (TKVRDetachedConditionNodes hands
    // them back).
    void DetachConditionNodes(std::int32_t First, std::int32_t Second, TKVRConditionNodes& Removed);

private:
    std::vector<std::unique_ptr<TKVRScanSearchCondition>> FItems;
};

// Detaches the nodes of two chosen conditions for the lifetime of the guard, so the shared filter tree is
// restored also when the scan raises. Exactly the nodes taken out go back, each to its expression, in the
// reverse order they left (so each finds the tree as it left it): when the detach itself fails part-way,
// those taken out so far go back before the failure passes on, and no tree ever receives a node it still
// holds.
class TKVRDetachedConditionNodes {
public:
    TKVRDetachedConditionNodes(TKVRScanSearchConditionArray& Conditions, std::int32_t First, std::int32_t Second);
    ~TKVRDetachedConditionNodes();
    TKVRDetachedConditionNodes(const TKVRDetachedConditionNodes&) = delete;
    TKVRDetachedConditionNodes& operator=(const TKVRDetachedConditionNodes&) = delete;

private:
    // Hands every node of FRemoved back to its expression, quietly.
    void GiveBack() noexcept;

    TKVRConditionNodes FRemoved;
};

// ---- index positions ------------------------------------------------------------------------------------

// A position in one B-tree: the page and entry on each level from the root (level 0) down.
struct TKVRKeyPathLevel {
    std::int32_t PageNo = 0;
    std::int32_t EntryNo = 0;
    std::int32_t EntryCount = 0;
};

// Invariant: 0 <= CurrentLevel <= Count <= MaxLevels. A descent pushes one level per page, so after it
// CurrentLevel equals Count; Up and Down move CurrentLevel to a parent and back while a change climbs the
// tree.
struct TKVRKeyPath {
    static constexpr std::int32_t MaxLevels = 32;
    TKVRKeyPathLevel Levels[MaxLevels];
    std::int32_t Count = 0;         // levels in use
    std::int32_t CurrentLevel = 0;  // the level an operation works on; Count after a descent

    void Clear() noexcept { Count = 0; CurrentLevel = 0; }
    // Copies the levels in use, Count and CurrentLevel.
    void Assign(const TKVRKeyPath& Source) noexcept;
    // Stores the level at CurrentLevel, which becomes the deepest: CurrentLevel and Count are one past it
    // (levels below a CurrentLevel moved up are dropped). Raises 39154 when all 32 levels are in use.
    void Push(std::int32_t PageNo, std::int32_t EntryNo, std::int32_t EntryCount);
    // Drops the deepest level (nothing on an empty path).
    void Pop() noexcept;
    // Moves CurrentLevel to the parent level and back; Count stays.
    void Up() noexcept { if (CurrentLevel > 0) --CurrentLevel; }
    void Down() noexcept { if (CurrentLevel < Count) ++CurrentLevel; }
    // The level an operation works on (CurrentLevel, which must be below Count).
    TKVRKeyPathLevel& Current() { return Levels[CurrentLevel]; }
    std::int32_t GetCurrentPageNo() const { return Levels[CurrentLevel].PageNo; }
    bool ContainsPage(std::int32_t PageNo) const noexcept;

    // Where the path lies in its tree, in [0, 1): the sum over the levels i of EntryNo(i) divided by the
    // product of EntryCount(0) .. EntryCount(i). 0 for an empty path or one with an empty level.
    double GetPositionFraction() const noexcept;
    // The path as a number whose digits in radix Base + 1 are EntryNo + 1 of each level, the root's most
    // significant: distinct paths of one tree shape get distinct numbers, in tree order. Base is the most
    // entries a page can hold. Saturates at INT64_MAX for paths too deep to number.
    std::int64_t GetPositionNumber(std::int32_t Base) const noexcept;
    // The inverse: one level {PageNo -1, EntryNo digit - 1, EntryCount 0} per digit. Raises 39155 for a
    // Base below 1 and for a negative Number.
    void SetPositionNumber(std::int32_t Number, std::int32_t Base);
};

// Compares two positions of one tree: -1, 0 or 1 as Path1 lies before, at or after Path2. Paths of
// different depths raise 20051, paths through different pages on one level 20052 (neither can happen
// between positions taken in one state of a tree).
int CompareKeyPaths(const TKVRKeyPath& Path1, const TKVRKeyPath& Path2);

// A cursor's last index position, reused by the index operations that can start from it.
class TKVRIndexPositionCache {
public:
    TKVRIndexPositionCache() : KeyPath(std::make_unique<TKVRKeyPath>()) {}

    std::unique_ptr<TKVRKeyPath> KeyPath;
    std::int32_t FirstPosition = -1;   // -1 = none
    std::uint8_t Value[8] = {};        // layout owned by the B-tree record index
    std::int32_t SecondPosition = -1;  // -1 = none
};

// ---- free routines --------------------------------------------------------------------------------------

// Bit BitNo (>= 0) of Buffer.
inline bool IsBitSet(std::int32_t BitNo, const void* Buffer) {
    return (static_cast<const std::uint8_t*>(Buffer)[BitNo >> 3] >> (BitNo & 7)) & 1;
}
inline void SetBitInBuffer(bool Value, std::int32_t BitNo, void* Buffer) {
    std::uint8_t& B = static_cast<std::uint8_t*>(Buffer)[BitNo >> 3];
    const std::uint8_t Mask = static_cast<std::uint8_t>(1u << (BitNo & 7));
    B = Value ? static_cast<std::uint8_t>(B | Mask) : static_cast<std::uint8_t>(B & ~Mask);
}

// Prefix followed by a new GUID in registry form ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}").
std::string MakeUniqueName(const std::string& Prefix);
