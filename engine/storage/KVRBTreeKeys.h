#pragma once
// The B-tree page format and the key references that lay out and order index keys.
//
// B-tree page, in the data area of a ptTableIndex page (after the 40-byte page header in a database file, at
// byte 0 in the memory and temporary stores); integers little-endian, read and written only through
// TKVRBTreePageHeader:
//   offset size  field
//      0    1    IsRoot           1 on the root page, else 0
//      1    1    IsLeaf           1 on leaves, 0 on inner pages (nodes)
//      2    4    PrevPageNo       i32, left neighbour on the same level, -1 for none
//      6    4    NextPageNo       i32, right neighbour on the same level, -1 for none
//     10    1    RootFlag         1 written when a page is made a root, else 0; copied with the header, never read
//     11    1    ExtendedEntries  written 0; nonzero makes every entry 6 bytes longer
//     12    2    KeySize          u16, bytes of each entry's key
//     14    2    EntryCount       u16
//     16    2    ExtraHeaderSize  u16, written 0; the entries start at 18 + ExtraHeaderSize
//     18+X  n*E  entries          key, then value: 4 bytes (child page, i32) on a node; on a leaf the key
//                                 reference's ValueSize: a 6-byte TKVRRecordID in a table index, a u16 in a
//                                 page-number map
// E = KeySize + value size (+ 6 with ExtendedEntries). Entries are ordered by key, then by value. Node entry i
// leads to the subtree whose entries are not below entry i's (key, value) and below entry i + 1's; entry 0's
// key is never compared (a root split leaves it zero). Siblings on every level are linked both ways.
//
// Stored key of a table index (TKVRIndexKey), one part per index column, in column order:
//   byte 0       null flag: 1 when the field is NULL (the data bytes are then zero), else 0
//   then         whole column: the field's memory-record bytes (PartSize = memory size + 1);
//                prefix column: the first L bytes of them and 2 zero bytes (PartSize = L + 3)
// A column is a prefix column when its field is a text or byte string whose memory size exceeds the
// column's MaxIndexedSize L (bytes; for UTF-16 texts rounded down to whole characters). Fixed-size values
// are always whole: a cut number would be read past its part. KeySize is the sum of the PartSizes. A full
// key has the same form with every column whole; it is never stored and serves to compare whole values.
//
// Key of a page-number map: the page number, i32, ordered signed; the value is a u16.

#include <cstdint>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRTypes.h"
#include "engine/storage/KVRBase.h"

// Field access to the B-tree page header drawn above, on a page's data area.
struct TKVRBTreePageHeader {
    static constexpr std::int32_t Size = 18;  // without the extra header
    static constexpr std::int32_t ExtendedEntryBytes = 6;
    static constexpr std::int32_t NodeValueSize = 4;

    static bool IsRoot(const std::uint8_t* D) { return D[0] != 0; }
    static void SetIsRoot(std::uint8_t* D, bool V) { D[0] = V ? 1 : 0; }
    static bool IsLeaf(const std::uint8_t* D) { return D[1] != 0; }
    static void SetIsLeaf(std::uint8_t* D, bool V) { D[1] = V ? 1 : 0; }
    static std::int32_t PrevPageNo(const std::uint8_t* D) { return std::int32_t(LoadLE32(D + 2)); }
    static void SetPrevPageNo(std::uint8_t* D, std::int32_t V) { StoreLE32(D + 2, std::uint32_t(V)); }
    static std::int32_t NextPageNo(const std::uint8_t* D) { return std::int32_t(LoadLE32(D + 6)); }
    static void SetNextPageNo(std::uint8_t* D, std::int32_t V) { StoreLE32(D + 6, std::uint32_t(V)); }
    static std::uint8_t RootFlag(const std::uint8_t* D) { return D[10]; }
    static void SetRootFlag(std::uint8_t* D, std::uint8_t V) { D[10] = V; }
    static bool ExtendedEntries(const std::uint8_t* D) { return D[11] != 0; }
    static void SetExtendedEntries(std::uint8_t* D, bool V) { D[11] = V ? 1 : 0; }
    static std::uint16_t KeySize(const std::uint8_t* D) { return LoadLE16(D + 12); }
    static void SetKeySize(std::uint8_t* D, std::uint16_t V) { StoreLE16(D + 12, V); }
    static std::uint16_t EntryCount(const std::uint8_t* D) { return LoadLE16(D + 14); }
    static void SetEntryCount(std::uint8_t* D, std::uint16_t V) { StoreLE16(D + 14, V); }
    static std::uint16_t ExtraHeaderSize(const std::uint8_t* D) { return LoadLE16(D + 16); }
    static void SetExtraHeaderSize(std::uint8_t* D, std::uint16_t V) { StoreLE16(D + 16, V); }
};

// Compares two entry values: Size 6 as TKVRRecordIDs (the i32 part signed, then the u16 part unsigned), any
// other size byte by byte, unsigned, from the first byte. -1, 0 or 1.
int CompareKeyReferences(const std::uint8_t* Ref1, const std::uint8_t* Ref2, std::int32_t Size) noexcept;

// One column of a key layout.
struct TKVRKeyColumn {
    static constexpr std::uint8_t WholePart = 0;
    static constexpr std::uint8_t PrefixPart = 2;

    std::int32_t KeyOffset = 0;      // of the part in a stored key
    std::int32_t FullKeyOffset = 0;  // of the part in a full key
    std::int32_t FieldOffset = 0;    // of the field in a memory record
    std::int32_t FieldNo = 0;        // the field's position in the table's field definitions (its NULL bit)
    std::int32_t PartSize = 0;       // null byte and data in a stored key
    std::int32_t FullSize = 0;       // null byte and data in a full key: memory size + 1
    std::uint8_t PartKind = WholePart;
    TKVRStorageType StorageType = stUnknown;
    bool Descending = false;
    bool CaseInsensitive = false;

    // Bytes of field data a stored key keeps: the memory size, or L for a prefix column.
    std::int32_t KeptSize() const { return PartSize - PartKind - 1; }
};

// The key layout and order of one tree. Not thread-safe: the tree's callers hold its database's lock.
class TKVRBTreeKeyRef {
public:
    // The fewest entries a page must hold: fewer would let a split leave a page as full as before.
    static constexpr std::int32_t MinEntriesPerPage = 4;

    TKVRBTreeKeyRef() = default;
    virtual ~TKVRBTreeKeyRef() = default;
    TKVRBTreeKeyRef(const TKVRBTreeKeyRef&) = delete;
    TKVRBTreeKeyRef& operator=(const TKVRBTreeKeyRef&) = delete;

    std::int32_t KeySize = 0;
    std::int32_t FullKeySize = 0;
    std::uint16_t ValueSize = 0;
    // How many leading columns comparisons look at; normally all.
    std::int32_t ColumnCount = 0;
    std::vector<TKVRKeyColumn> Columns;

    virtual void SetColumnCount(std::int32_t Count);
    std::int32_t GetColumnCount() const { return static_cast<std::int32_t>(Columns.size()); }
    // Whether a column keeps only a prefix: stored keys then cannot tell every pair of values apart. (The
    // sizes cannot tell: a text one byte longer than its prefix has a part as long as its whole one.)
    bool HasPrefixColumns() const;

    // Zero-filled key buffers of KeySize and FullKeySize bytes; releasing the block frees the key.
    TKVRMemBlock AllocKey() const { return TKVRMemBlock(KeySize > 0 ? KeySize : 1, true); }
    TKVRMemBlock AllocFullKey() const { return TKVRMemBlock(FullKeySize > 0 ? FullKeySize : 1, true); }

    // Whether a page whose data area has PageDataSize bytes holds MinEntriesPerPage entries of this key on
    // leaves and nodes alike. CheckFitsPage raises 37500 when it does not: a tree of such keys could not
    // split a full page into two that have room.
    bool FitsPage(std::int32_t PageDataSize) const;
    void CheckFitsPage(std::int32_t PageDataSize) const;

    // Orders two stored keys over the first ColumnCount columns: -1, 0 or 1. Two values that both fill a
    // prefix column's prefix and agree on it cannot be ordered by the keys: without Resolve the result is
    // then 0 (whatever later columns hold); Resolve lets the records' whole values settle it: record 2 is
    // read by RecordID2, record 1 by RecordID1 or, when that is nil, is the record last given to MakeKey.
    // Values are entry values (ValueSize bytes).
    virtual int CompareKeys(const std::uint8_t* Key1, const std::uint8_t* Key2, bool Resolve, std::int32_t SessionID,
                            const std::uint8_t* RecordID1, const std::uint8_t* RecordID2) = 0;
    virtual int CompareFullKeys(const std::uint8_t* FullKey1, const std::uint8_t* FullKey2) = 0;
};

// What a table index's key reference needs of its table, implemented by the table's data object: the
// field definitions its layout is built from, and stored records, read to settle ties on prefix columns.
class IKVRIndexKeySource {
public:
    virtual ~IKVRIndexKeySource() = default;
    // The table's field definitions; nil when the table has none.
    virtual const TKVRFieldDefs* GetIndexFieldDefs() const = 0;
    // Reads the current version of record RecordID, as SessionID sees it, into Record (a memory record of
    // the field definitions' GetMemoryRecordSize bytes); False when it cannot be read.
    virtual bool ReadIndexRecord(std::int32_t SessionID, const TKVRRecordID& RecordID, std::uint8_t* Record) = 0;
};

// The key of a table index (TKVRIndexKey): ValueSize 6, a TKVRRecordID.
class TKVRRecordKeyRef : public TKVRBTreeKeyRef {
public:
    TKVRRecordKeyRef();

    // Sizes PartialLengths too, every entry -1 (whole values).
    void SetColumnCount(std::int32_t Count) override;

    // Builds the layout of IndexDef over Source's fields (Source stays in use by the key reference). Raises
    // 20044 without a source, 20045 when it has no field definitions, 20043 "Cannot find index field '%s'"
    // for a column whose field is missing and 20295 for a BLOB field. Sizes are not checked against pages
    // here, so that a stored index keeps the layout it was made with (see CheckFitsPage).
    void SetIndexDef(const TKVRIndexDef& IndexDef, IKVRIndexKeySource* Source);
    IKVRIndexKeySource* Source() const { return FSource; }

    // Writes Record's key into Key (KeySize bytes, every byte written) and remembers Record, which must stay
    // valid while comparisons with this key may settle a tie (see CompareKeys).
    void MakeKey(const std::uint8_t* Record, std::uint8_t* Key);
    // Record's full key (FullKeySize bytes, every byte written). Does not change CurrentRecord.
    void MakeFullKey(const std::uint8_t* Record, std::uint8_t* FullKey) const;
    // Reads record RecordID through the source and makes its full key; 20170 "Cannot retrieve record for
    // index" when it cannot be read.
    void FetchRecordFullKey(const std::uint8_t* RecordID, std::uint8_t* FullKey, std::int32_t SessionID);
    // With Partial, texts of Record's non-NULL string columns compare over their length in Record only (a
    // search for values that begin with them); without it every column compares whole. Callers that set
    // partial lengths reset them with Partial False when done.
    void SetPartialLengths(const std::uint8_t* Record, bool Partial);
    const std::vector<std::int32_t>& PartialLengths() const { return FPartialLengths; }

    const std::uint8_t* CurrentRecord() const { return FCurrentRecord; }
    // Forgets the remembered record (its buffer is about to go away).
    void ClearCurrentRecord() { FCurrentRecord = nullptr; }

    // Keys whose columns are all fixed-width (numbers, dates, times, logicals, whole byte strings) compare
    // through a direct loop over kinds chosen when the layout is built; every other key through the typed
    // comparison of each column (CompareTypedKeys). Both give the same order.
    int CompareKeys(const std::uint8_t* Key1, const std::uint8_t* Key2, bool Resolve, std::int32_t SessionID,
                    const std::uint8_t* RecordID1, const std::uint8_t* RecordID2) override;
    int CompareFullKeys(const std::uint8_t* FullKey1, const std::uint8_t* FullKey2) override;
    // The order of every layout through the typed comparison of each column, whatever path CompareKeys and
    // CompareFullKeys take.
    int CompareTypedKeys(const std::uint8_t* Key1, const std::uint8_t* Key2, bool Resolve, std::int32_t SessionID,
                         const std::uint8_t* RecordID1, const std::uint8_t* RecordID2);
    int CompareTypedFullKeys(const std::uint8_t* FullKey1, const std::uint8_t* FullKey2);
    // Whether this layout compares through the fixed-width loop.
    bool ComparesFixedWidth() const { return FFixedWidth; }

    // How a fixed-width column's value bytes are ordered; each kind orders exactly as the typed comparison
    // of its storage types does.
    enum class TFixedKind : std::uint8_t {
        Int8, Int16, Int32, Int64,  // signed integers (dates as Int32)
        UInt8, UInt16, UInt32,      // unsigned integers
        Single, Double, Extended,   // floats by <: NaN is neither below nor above any value (CURRENCY: Double)
        Time,                       // i32 ms by the time of day it stands for
        DateTime,                   // i32 day, then i32 ms as Time
        Logical,                    // i16, zero below nonzero
        Bytes,                      // whole byte string, unsigned bytes from the first
    };

    // How many prefix ties were settled by reading records (for tests and tuning).
    std::int64_t ResolvedTies() const { return FResolvedTies; }

private:
    // Whether the part's kept bytes hold no terminator: the value may go on past the prefix.
    static bool FillsPrefix(const TKVRKeyColumn& Column, const std::uint8_t* Part);
    // Whether two full prefixes of a text column differ at most in accents and case (see CompareKeys).
    static bool SamePrimaryPrefix(const TKVRKeyColumn& Column, const std::uint8_t* Data1, const std::uint8_t* Data2);
    // The whole-value order of the two keys' records (a prefix tie with both values filling the prefix).
    int CompareRecords(std::int32_t SessionID, const std::uint8_t* RecordID1, const std::uint8_t* RecordID2);

    // A column of a fixed-width layout: where its part lies (in stored and full keys alike: every part is
    // whole) and how its value bytes compare.
    struct TFixedColumn {
        std::int32_t Offset;
        std::int32_t DataSize;
        TFixedKind Kind;
        bool Descending;
    };
    // The kind of a column when it can take the fixed-width loop.
    static bool FixedKindOf(const TKVRKeyColumn& Column, TFixedKind& Kind);
    int CompareFixedKeys(const std::uint8_t* Key1, const std::uint8_t* Key2) const;
    // The key of one signed integer column (INTEGER, DATE, LARGEINT), the most common key of all.
    template <typename T>
    int CompareSingleInteger(const std::uint8_t* Key1, const std::uint8_t* Key2) const;
    // Chooses the comparison path of the layout just built.
    void ChooseComparison();

    IKVRIndexKeySource* FSource = nullptr;
    const std::uint8_t* FCurrentRecord = nullptr;
    // Set while the layout's columns are all fixed-width; FFixedColumns then mirrors Columns.
    bool FFixedWidth = false;
    // The single column's kind when the layout is one Int32 or Int64 column, else Bytes (no such layout).
    TFixedKind FSingleInteger = TFixedKind::Bytes;
    std::vector<TFixedColumn> FFixedColumns;
    std::vector<std::int32_t> FPartialLengths;
    std::int32_t FRecordSize = 0;
    // Scratch buffers for settling ties: a record and the two full keys.
    TKVRMemBlock FRecord, FFullKey1, FFullKey2;
    std::int64_t FResolvedTies = 0;
};

// The key of a page-number map: one ascending INTEGER column (the page number), KeySize 4, ValueSize 2.
class TKVRPageKeyRef : public TKVRBTreeKeyRef {
public:
    TKVRPageKeyRef();

    static std::int32_t PageNoOf(const std::uint8_t* Key) { return std::int32_t(LoadLE32(Key)); }
    static void MakeKey(std::int32_t PageNo, std::uint8_t* Key) { StoreLE32(Key, std::uint32_t(PageNo)); }

    // Compares the two page numbers; the rest is ignored.
    int CompareKeys(const std::uint8_t* Key1, const std::uint8_t* Key2, bool Resolve, std::int32_t SessionID,
                    const std::uint8_t* RecordID1, const std::uint8_t* RecordID2) override;
    int CompareFullKeys(const std::uint8_t* FullKey1, const std::uint8_t* FullKey2) override;
};
