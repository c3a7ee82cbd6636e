#pragma once
// Schema definitions: the objects that describe a table's columns, indexes and constraints, the owning
// collections that hold them, the streams they are stored in, and the record layout built from the
// columns.
//
// Definition streams. Integers little-endian; items follow each other with nothing between. Each field is
// written and read with its own native code (write / read), which a short transfer raises. A name in the
// "length byte" form is one byte L and L characters (Windows-1252); a value is a TKVRVariant in its stream
// form.
//
//   Base part of every definition
//     1    name length L                         10164 / 10166
//     L    name                                  10165 / 10167
//     4    ObjectID (i32)                        10168 / 10169
//
//   Field definition: base part, then
//     1    StorageType                           10170 / 10187
//     1    DataType                              10171 / 10188
//     4    Size (i32)                            10172 / 10189
//     1    BlobCompressionAlgorithm  } only for  10175 / 10192
//     1    BlobCompressionMode       } storage   10176 / 10193
//     4    BlobBlockSize (i32)       } 18..20    10177 / 10194
//     8    AutoincIncrement (i64)                30412 / 30407
//     8    AutoincInitialValue (i64)             30413 / 30408
//     8    AutoincMinValue (i64)                 30414 / 30409
//     8    AutoincMaxValue (i64)                 30415 / 30410
//     1    AutoincCycled                         30416 / 30411
//     var  DefaultValue (value stream)
//   Offsets, data sizes and PhysicalFieldNo are not stored.
//
//   Index column
//     1+L  FieldName, length byte form           10354, 10355 / 10358, 10359
//     1    Descending (0xFF / 0)                 10356 / 10360
//     1    CaseInsensitive (0xFF / 0)            10357 / 10361
//     4    MaxIndexedSize (i32)                  20169 / 20168
//
//   Index definition: base part, then
//     1    IndexKind (0)                         10344 / 10349
//     1    Unique (0xFF / 0)                     10345 / 10350
//     1    Primary (0xFF / 0)                    10346 / 10351
//     4    column count N (i32)                  10347 / 10352
//     4    RootPageNo (i32)                      10348 / 10353
//     N    index columns
//   Temporary, OwnerSessionID and ChangeCounter are not stored; a loaded index is not temporary.
//
//   Not-null and check constraints: base part, then
//     12   ReservedID, TableID, TargetID (i32 each)
//     3x   ReservedName, TableName, TargetName, each as a byte n = length + 1 and n bytes: the length
//          byte, then the characters (so at most 254 characters)
//     var  check only: MinValue, MaxValue (value streams)
//   codes, write / read: not null IDs 10240-10242 / 10249-10251, names (n, bytes) 10243-10248 /
//   10252-10257; check IDs 10227-10229 / 10230-10232, names 10221-10226 / 10233-10238.
//
//   Unique and primary-key constraints: base part, then
//     12   ReservedID, TableID, TargetID          30313, 30314, 30318 / 30303, 30304, 30317
//     3x   the three names, each as an i32 n = length + 1 and n bytes (the length byte, then the
//          characters)                             30315-30316, 30317-30318, 30323-30324 /
//                                                  30305-30306, 30307-30308, 30321-30322
//     4    column count M (i32)                   30319 / 30309
//     M    columns: i32 field ObjectID, i32 n, n bytes of the field name in the same form
//                                                  30320-30322 / 30310-30312
//
//   Collections: i32 count (10158, index lists 10343 / 10159), then the items. An index list stores only
//   its non-temporary indexes. A constraint list writes a byte ConstraintType before each item
//   (10219 / 10220): 0 primary key, 2 unique, 3 not null, 4 check.
//
// Loading checks every length and count before use and raises the field's read code for one out of
// range: a count above what the bytes left can hold (at least 1 byte per list item, 7 per index column,
// 9 per unique-constraint column) raises the count's code. A definition or collection whose load fails
// keeps what it held before. Writers refuse what the readers would (a name too long for its form, a
// field's storage type not its data type's, a size outside 0 .. MaxFieldSize, a negative MaxIndexedSize,
// a field list whose memory record passes TKVRFieldDefs::MaxRecordSize) with the field's write code: a
// stream written without error always loads.
//
// Record layout. With n fields and B = ceil(n / 8):
//   memory record  B bytes of NULL bitmap (bit i mod 8 of byte i div 8 set = field i is NULL), then each
//                  field's MemoryDataSize bytes at its MemoryOffset, in definition order, back to back;
//   disk record    the same bitmap, then each field's DiskDataSize bytes at its DiskOffset.
// DiskDataSize equals MemoryDataSize but for the BLOB storage types: 6 bytes on disk (the stored BLOB
// reference) against 10 in memory (the reference and a 4-byte in-memory part). A text is zero-terminated
// inside its slot. A cursor's record buffer is a memory record, the record's 6-byte TKVRRecordID and a
// flag byte; a key buffer is a memory record and a TKVRRecordID.
//
// Not thread-safe: callers hold the database lock while they change definitions that others read.

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRTypes.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/foundation/KVRVariant.h"

class TKVRStream;

// ---- record identifiers -----------------------------------------------------------------------------------

// A record's place, stored as 6 bytes {i32, u16}: disk (page number, slot), memory (slot, 0), temporary
// (a 48-bit insertion number). Ordered by the i32 part signed, then by the u16 part unsigned.
struct TKVRRecordID {
    static constexpr std::int32_t StoredSize = 6;

    std::int32_t PageNo = 0;
    std::uint16_t SlotNo = 0;

    friend constexpr auto operator<=>(const TKVRRecordID&, const TKVRRecordID&) = default;

    static TKVRRecordID Load(const std::uint8_t* P) noexcept {
        return {static_cast<std::int32_t>(LoadLE32(P)), LoadLE16(P + 4)};
    }
    void Store(std::uint8_t* P) const noexcept {
        StoreLE32(P, static_cast<std::uint32_t>(PageNo));
        StoreLE16(P + 4, SlotNo);
    }
};

// ---- default expressions ----------------------------------------------------------------------------------

// A parsed default (a function call such as the current date), implemented by the expression engine.
class IKVRDefaultExpression {
public:
    virtual ~IKVRDefaultExpression() = default;
    // The default's value now, in Result.
    virtual void Evaluate(TKVRVariant& Result) = 0;
};

// Parses DefaultValue when it is an expression default (a non-NULL text that parses as a value expression
// without field operands and does not evaluate to its own text); nullptr when the default is a literal,
// including a text that does not parse. Raises only when it cannot build the expression (no memory).
using TKVRDefaultExpressionFactory = std::unique_ptr<IKVRDefaultExpression> (*)(const TKVRVariant& DefaultValue);

// The expression engine registers its factory at start-up; until then every default is a literal.
void RegisterDefaultExpressionFactory(TKVRDefaultExpressionFactory Factory) noexcept;

// ---- definitions ------------------------------------------------------------------------------------------

constexpr std::int32_t KVRMaxNameLength = 255;         // a name in the length-byte form
constexpr std::int32_t KVRMaxPairNameLength = 254;     // a name in the n = length + 1 byte form

// Names of tables, fields, indexes and constraints are equal without regard to case: their upper-case
// forms (the collation's map, one byte to one byte) are identical. A few callers compare the lower-case
// forms instead, which differ only for the characters whose case partner the code page lacks.
bool SameObjectName(std::string_view A, std::string_view B) noexcept;
bool SameObjectNameLowerCased(std::string_view A, std::string_view B) noexcept;

// A named schema object with an ID unique in its database. Name: Windows-1252, at most NameLimit()
// characters, compared without regard to case by the lookups.
class TKVRMetaObjectDef {
public:
    TKVRMetaObjectDef() = default;
    virtual ~TKVRMetaObjectDef() = default;
    TKVRMetaObjectDef(const TKVRMetaObjectDef&) = delete;
    TKVRMetaObjectDef& operator=(const TKVRMetaObjectDef&) = delete;

    // Copies Source, which must be of the same class (else 37402); a failed copy changes nothing.
    virtual void Assign(const TKVRMetaObjectDef& Source);
    // Replaces what the stream form holds by the stream's definition; a failed load changes nothing.
    // What the stream does not hold stays (offsets, PhysicalFieldNo, OwnerSessionID, ChangeCounter), but
    // a loaded index is not temporary.
    void LoadFromStream(TKVRStream& Stream);
    virtual void SaveToStream(TKVRStream& Stream) const;

    const std::string& GetName() const { return FName; }
    // Raises 37400 for a name longer than NameLimit().
    void SetName(std::string_view Name);
    // The longest name this definition can store.
    virtual std::int32_t NameLimit() const { return KVRMaxNameLength; }

    std::int32_t ObjectID = -1;  // -1 until the definition joins a table; kept for life

protected:
    friend class TKVRMetaObjectDefs;
    friend class TKVRConstraintDefs;

    // A new definition of the same class.
    virtual std::unique_ptr<TKVRMetaObjectDef> NewEmpty() const { return std::make_unique<TKVRMetaObjectDef>(); }
    // Reads the stream form into this definition, which is new: a failure leaves it half read.
    virtual void ReadFrom(TKVRStream& Stream);
    // Takes what the stream form holds from Loaded, a definition of the same class that ReadFrom filled.
    virtual void TakeStreamed(TKVRMetaObjectDef& Loaded) noexcept;
    // Raises 37402 unless Source is of this definition's class.
    void CheckSameClass(const TKVRMetaObjectDef& Source) const;
    // Copies Source's name and ObjectID; the class is checked already.
    void CopyBase(const TKVRMetaObjectDef& Source);
    // The class name the 37402 message names.
    virtual const char* ClassName() const { return "TKVRMetaObjectDef"; }

    std::string FName;  // as set or as stored: a loaded name is kept whatever its length
};

// One column of a table.
class TKVRFieldDef : public TKVRMetaObjectDef {
public:
    static constexpr std::int32_t DefaultBlobBlockSize = 102400;
    // The largest declared size: a wide text's slot, (Size + 1) * 2 bytes, stays within an i32.
    static constexpr std::int32_t MaxFieldSize = INT32_MAX / 2 - 1;

    TKVRFieldDef() = default;
    ~TKVRFieldDef() override;

    void Assign(const TKVRMetaObjectDef& Source) override;
    void SaveToStream(TKVRStream& Stream) const override;
    // A field name is also a not-null or check constraint's target name.
    std::int32_t NameLimit() const override { return KVRMaxPairNameLength; }

    // Sets DataType, its StorageType and Size, and the data sizes; 30007 "Unsupported data type '%s'" for
    // a data type without a storage type, 37404 for a Size outside 0 .. MaxFieldSize (the field stays as
    // it was).
    void SetFieldType(TKVRDataType DataType, std::int32_t Size);
    // MemoryDataSize := GetStorageTypeSize(StorageType, Size); DiskDataSize := 6 for the BLOB storage
    // types, else MemoryDataSize.
    void UpdateDataSizes();
    // Rebuilds DefaultExpression from DefaultValue through the registered factory.
    void UpdateDefaultExpression();

    TKVRStorageType StorageType = stUnknown;
    TKVRDataType DataType = dtUnknown;
    std::int32_t Size = 0;              // characters of a text, bytes of a bytes type; 0 for fixed types
    std::int32_t DiskDataSize = 0;      // bytes in a disk record
    std::int32_t MemoryDataSize = 0;    // bytes in a memory record
    std::int32_t DiskOffset = 0;        // offset in a disk record
    std::int32_t MemoryOffset = 0;      // offset in a memory record
    std::int32_t PhysicalFieldNo = 0;   // in a cursor's projected list: the table column shown
    TKVRVariant DefaultValue;           // NULL = no default
    std::unique_ptr<IKVRDefaultExpression> DefaultExpression;  // set when the default is an expression
    TKVRCompressionAlgorithm BlobCompressionAlgorithm = cmpNone;  // BLOB-family fields only
    std::uint8_t BlobCompressionMode = 0;                      // level 0..9, BLOB-family fields only
    std::int32_t BlobBlockSize = DefaultBlobBlockSize;         // block size of the compressed BLOB stream
    std::int64_t AutoincIncrement = 1;      // step; 0 counts as 1
    std::int64_t AutoincInitialValue = 0;   // value the counter is reset to
    std::int64_t AutoincMinValue = 0;       // value a cycled counter restarts at
    std::int64_t AutoincMaxValue = INT64_MAX;  // upper limit; 0 = none
    std::uint8_t AutoincCycled = 0;         // restart instead of failing at the limit

protected:
    std::unique_ptr<TKVRMetaObjectDef> NewEmpty() const override { return std::make_unique<TKVRFieldDef>(); }
    const char* ClassName() const override { return "TKVRFieldDef"; }
    void ReadFrom(TKVRStream& Stream) override;
    void TakeStreamed(TKVRMetaObjectDef& Loaded) noexcept override;

private:
    // Copies the type, the sizes, the BLOB settings and the autoincrement settings of S.
    void CopyTypeAndSettings(const TKVRFieldDef& S) noexcept;
};

// One column of an index.
class TKVRIndexColumn {
public:
    static constexpr std::int32_t ListMaxIndexedSize = 20;  // columns built from lists

    void Assign(const TKVRIndexColumn& Source);
    void LoadFromStream(TKVRStream& Stream);
    void SaveToStream(TKVRStream& Stream) const;

    const std::string& GetFieldName() const { return FFieldName; }
    // Raises 37400 for a name longer than 255 characters.
    void SetFieldName(std::string_view FieldName);

    std::uint8_t Descending = 0;       // 0xFF = descending
    std::uint8_t CaseInsensitive = 0;  // 0xFF = string keys compare without regard to case
    std::int32_t MaxIndexedSize = 0;   // characters of a string column the key keeps

private:
    std::string FFieldName;
};

class TKVRFieldDefs;

class TKVRIndexDef : public TKVRMetaObjectDef {
public:
    TKVRIndexDef() = default;
    ~TKVRIndexDef() override;

    void Assign(const TKVRMetaObjectDef& Source) override;
    void SaveToStream(TKVRStream& Stream) const override;

    // 37401 for a position out of range.
    TKVRIndexColumn& GetColumn(std::int32_t Index) const;
    std::int32_t GetColumnCount() const { return static_cast<std::int32_t>(FColumns.size()); }
    // Grows with bare columns or drops the surplus from the end; 37405 for a negative count.
    void SetColumnCount(std::int32_t Count);
    // One column per name: Descending exactly when DescList[i] is "DESC", CaseInsensitive exactly when
    // CaseList[i] is "NO_CASE" (both case-sensitive), MaxIndexedSize 20. Lists of different lengths raise
    // 10278 (names against DescList) or 10279 (against CaseList), with nothing changed.
    void SetColumns(const std::vector<std::string>& FieldNames, const std::vector<std::string>& DescList,
                    const std::vector<std::string>& CaseList);

    std::uint8_t IndexKind = 0;          // always 0
    std::uint8_t Unique = 0;             // 0xFF = unique
    std::uint8_t Primary = 0;            // 0xFF = the primary key
    std::int32_t RootPageNo = -1;        // -1 until the index storage exists
    std::uint8_t Temporary = 0;          // 255 = temporary: memory only, never stored
    std::int32_t OwnerSessionID = -1;    // the session that created a temporary index
    std::int32_t ChangeCounter = 0;

protected:
    std::unique_ptr<TKVRMetaObjectDef> NewEmpty() const override { return std::make_unique<TKVRIndexDef>(); }
    const char* ClassName() const override { return "TKVRIndexDef"; }
    void ReadFrom(TKVRStream& Stream) override;
    void TakeStreamed(TKVRMetaObjectDef& Loaded) noexcept override;

private:
    std::vector<std::unique_ptr<TKVRIndexColumn>> FColumns;
};

enum TKVRConstraintType : std::uint8_t {
    ctPrimaryKey = 0,
    ctUnique = 2,
    ctNotNull = 3,
    ctCheck = 4,
};

// A constraint. Each carries three (name, ID) pairs: a reserved pair (stored, never filled), the table
// (its name stamped when the constraint joins a table) and the target (the field of a not-null or check
// constraint, the index of a unique or primary-key constraint).
class TKVRConstraintDef : public TKVRMetaObjectDef {
public:
    enum TPair : int { cpReserved = 0, cpTable = 1, cpTarget = 2 };

    void Assign(const TKVRMetaObjectDef& Source) override;

    TKVRConstraintType GetConstraintType() const { return FConstraintType; }
    const std::string& GetPairName(TPair Pair) const { return FPairNames[Pair]; }
    // Raises 37400 for a name longer than PairNameLimit().
    void SetPairName(TPair Pair, std::string_view Name);
    std::int32_t PairIDs[3] = {0, 0, 0};

    const std::string& GetReservedName() const { return FPairNames[cpReserved]; }
    const std::string& GetTableName() const { return FPairNames[cpTable]; }
    const std::string& GetTargetName() const { return FPairNames[cpTarget]; }
    void SetTableName(std::string_view Name) { SetPairName(cpTable, Name); }
    void SetTargetName(std::string_view Name) { SetPairName(cpTarget, Name); }
    std::int32_t& TableID() { return PairIDs[cpTable]; }
    std::int32_t& TargetID() { return PairIDs[cpTarget]; }

    virtual std::int32_t PairNameLimit() const = 0;

protected:
    explicit TKVRConstraintDef(TKVRConstraintType Type) : FConstraintType(Type) {}
    void TakeStreamed(TKVRMetaObjectDef& Loaded) noexcept override;
    // Copies the base part and the three pairs of Source, whose class is checked already; a failed copy
    // changes nothing.
    void CopyConstraint(const TKVRConstraintDef& Source);
    std::string FPairNames[3];

private:
    TKVRConstraintType FConstraintType;
};

// Not-null and check constraints store their pair names in the n = length + 1 byte form.
class TKVRConstraintDefNotNull : public TKVRConstraintDef {
public:
    TKVRConstraintDefNotNull() : TKVRConstraintDef(ctNotNull) {}
    void SaveToStream(TKVRStream& Stream) const override;
    std::int32_t PairNameLimit() const override { return KVRMaxPairNameLength; }

protected:
    std::unique_ptr<TKVRMetaObjectDef> NewEmpty() const override { return std::make_unique<TKVRConstraintDefNotNull>(); }
    const char* ClassName() const override { return "TKVRConstraintDefNotNull"; }
    void ReadFrom(TKVRStream& Stream) override;
};

class TKVRConstraintDefCheck : public TKVRConstraintDef {
public:
    TKVRConstraintDefCheck() : TKVRConstraintDef(ctCheck) {}
    void Assign(const TKVRMetaObjectDef& Source) override;
    void SaveToStream(TKVRStream& Stream) const override;
    std::int32_t PairNameLimit() const override { return KVRMaxPairNameLength; }

    TKVRVariant MinValue;  // NULL = no lower bound
    TKVRVariant MaxValue;  // NULL = no upper bound

protected:
    std::unique_ptr<TKVRMetaObjectDef> NewEmpty() const override { return std::make_unique<TKVRConstraintDefCheck>(); }
    const char* ClassName() const override { return "TKVRConstraintDefCheck"; }
    void ReadFrom(TKVRStream& Stream) override;
    void TakeStreamed(TKVRMetaObjectDef& Loaded) noexcept override;
};

// One column of a unique or primary-key constraint.
struct TKVRConstraintColumn {
    std::string FieldName;  // at most 255 characters
    std::int32_t FieldID = 0;
};

class TKVRConstraintDefUnique : public TKVRConstraintDef {
public:
    TKVRConstraintDefUnique() : TKVRConstraintDef(ctUnique) {}
    void Assign(const TKVRMetaObjectDef& Source) override;
    void SaveToStream(TKVRStream& Stream) const override;
    std::int32_t PairNameLimit() const override { return KVRMaxNameLength; }

    const std::vector<TKVRConstraintColumn>& GetColumns() const { return FColumns; }
    // Raises 37400 for a field name longer than 255 characters.
    void AddColumn(std::string_view FieldName, std::int32_t FieldID);
    void ClearColumns() { FColumns.clear(); }

protected:
    explicit TKVRConstraintDefUnique(TKVRConstraintType Type) : TKVRConstraintDef(Type) {}
    std::unique_ptr<TKVRMetaObjectDef> NewEmpty() const override { return std::make_unique<TKVRConstraintDefUnique>(); }
    const char* ClassName() const override { return "TKVRConstraintDefUnique"; }
    void ReadFrom(TKVRStream& Stream) override;
    void TakeStreamed(TKVRMetaObjectDef& Loaded) noexcept override;

private:
    std::vector<TKVRConstraintColumn> FColumns;
};

class TKVRConstraintDefPrimary : public TKVRConstraintDefUnique {
public:
    TKVRConstraintDefPrimary() : TKVRConstraintDefUnique(ctPrimaryKey) {}

protected:
    std::unique_ptr<TKVRMetaObjectDef> NewEmpty() const override { return std::make_unique<TKVRConstraintDefPrimary>(); }
    const char* ClassName() const override { return "TKVRConstraintDefPrimary"; }
};

// ---- collections ------------------------------------------------------------------------------------------

// An owned list of definitions in insertion order. Positions are 0-based; a position out of range raises
// 37401, and a missing definition or one of another class than the list holds 37402. Delete, Clear,
// SetItem and the destructor free the definitions they drop.
class TKVRMetaObjectDefs {
public:
    TKVRMetaObjectDefs() = default;
    virtual ~TKVRMetaObjectDefs();
    TKVRMetaObjectDefs(const TKVRMetaObjectDefs&) = delete;
    TKVRMetaObjectDefs& operator=(const TKVRMetaObjectDefs&) = delete;

    virtual std::int32_t GetCount() const { return static_cast<std::int32_t>(FItems.size()); }
    // Appends Def, which the list now owns; returns its position.
    virtual std::int32_t Add(std::unique_ptr<TKVRMetaObjectDef> Def);
    // A new definition of the list's item class, appended; 30339 where the list has no item class.
    virtual TKVRMetaObjectDef& InternalAddCreated();
    // Replaces the content by the stream's items; a failed load leaves the list as it was.
    virtual void LoadFromStream(TKVRStream& Stream);
    virtual void SaveToStream(TKVRStream& Stream) const;
    // Replaces the content by copies of Source's definitions; a name met twice raises 10424
    // "Duplicate field name %s" and leaves the list as it was.
    virtual void Assign(const TKVRMetaObjectDefs& Source);
    virtual void Delete(std::int32_t Index);
    virtual void Insert(std::int32_t Index, std::unique_ptr<TKVRMetaObjectDef> Def);
    virtual void Move(std::int32_t CurIndex, std::int32_t NewIndex);
    virtual void Clear();

    TKVRMetaObjectDef& GetItem(std::int32_t Index) const;
    void SetItem(std::int32_t Index, std::unique_ptr<TKVRMetaObjectDef> Def);
    // The first position whose name equals Name without regard to case; -1 when none.
    std::int32_t IndexOfName(std::string_view Name) const;
    TKVRMetaObjectDef* FindByName(std::string_view Name) const;
    std::int32_t IndexOfID(std::int32_t ObjectID) const;
    TKVRMetaObjectDef* FindByID(std::int32_t ObjectID) const;

protected:
    // A definition of the list's item class, not yet in the list; nullptr where there is none.
    virtual std::unique_ptr<TKVRMetaObjectDef> CreateItem() const { return nullptr; }
    // The class name the 30339 message names.
    virtual const char* ClassName() const { return "TKVRMetaObjectDefs"; }
    // CreateItem, or 30339 where the list has no item class.
    std::unique_ptr<TKVRMetaObjectDef> CreateItemChecked() const;
    // Whether Def is of the class the list holds.
    virtual bool HoldsClassOf(const TKVRMetaObjectDef& Def) const { (void)Def; return true; }
    // 37402 unless Def is present and HoldsClassOf it.
    void CheckItem(const TKVRMetaObjectDef* Def) const;
    // One item of the stream form, and its writing; LoadFromStream and SaveToStream call them per item.
    virtual std::unique_ptr<TKVRMetaObjectDef> ReadItem(TKVRStream& Stream) const;
    virtual void WriteItem(const TKVRMetaObjectDef& Def, TKVRStream& Stream) const;
    // Raises when Items, each storable, cannot be stored or loaded together (Writing: before a save, with a
    // write code; else after a load, with a read code).
    virtual void CheckStorable(const std::vector<std::unique_ptr<TKVRMetaObjectDef>>& Items, bool Writing) const {
        (void)Items;
        (void)Writing;
    }
    // 37401 unless 0 <= Index < Limit.
    void CheckIndex(std::int32_t Index, std::int32_t Limit) const;

    std::vector<std::unique_ptr<TKVRMetaObjectDef>> FItems;
};

class TKVRFieldDefs : public TKVRMetaObjectDefs {
public:
    TKVRFieldDef& GetFieldDef(std::int32_t Index) const { return static_cast<TKVRFieldDef&>(GetItem(Index)); }
    TKVRFieldDef& AddFieldDef() { return static_cast<TKVRFieldDef&>(InternalAddCreated()); }
    TKVRFieldDef* FindFieldDef(std::string_view Name) const { return static_cast<TKVRFieldDef*>(FindByName(Name)); }

    // The largest memory record: with its TKVRRecordID and flag byte it stays within an i32.
    static constexpr std::int32_t MaxRecordSize = INT32_MAX - TKVRRecordID::StoredSize - 1;

    // Lays the fields out back to back after the NULL bitmap, in list order; 37403, with nothing changed,
    // when the memory record would pass MaxRecordSize.
    void RecalculateOffsets();
    // ceil(n / 8)
    std::int32_t GetNullBitmapSize() const { return (GetCount() + 7) / 8; }
    // 37403 past MaxRecordSize.
    std::int32_t GetMemoryRecordSize() const;
    std::int32_t GetDiskRecordSize() const;

    // Record conversions by the offsets RecalculateOffsets laid out; the buffers hold at least the record
    // sizes.
    // Memory: zero-filled, then the bitmap and each field's DiskDataSize bytes (a BLOB reference's
    // in-memory part starts as zero).
    void DiskRecordToMemoryRecord(const std::uint8_t* Disk, std::uint8_t* Memory) const;
    // Disk: zero-filled, then the bitmap and each field's DiskDataSize bytes.
    void MemoryRecordToDiskRecord(const std::uint8_t* Memory, std::uint8_t* Disk) const;
    // Two memory records with the same bitmap and the same DiskDataSize bytes of every field (a BLOB
    // field compares its stored reference only).
    bool RecordsEqual(const std::uint8_t* First, const std::uint8_t* Second) const;

protected:
    std::unique_ptr<TKVRMetaObjectDef> CreateItem() const override { return std::make_unique<TKVRFieldDef>(); }
    const char* ClassName() const override { return "TKVRFieldDefs"; }
    bool HoldsClassOf(const TKVRMetaObjectDef& Def) const override;
    // A field list whose memory record would pass MaxRecordSize: 10189 on load, 10172 on save.
    void CheckStorable(const std::vector<std::unique_ptr<TKVRMetaObjectDef>>& Items, bool Writing) const override;
};

// Writes Value into field FieldNo (described by Field) of a memory record. NULL sets the field's NULL bit
// and zeroes its slot (a BLOB slot stays as it is); any other value is converted to the field's storage
// type, a text cut to the field's Size and zeroed after its terminator, other bytes copied at most the
// slot's size; the NULL bit is cleared. Conversion errors are those of TKVRVariant::CastTo.
void StoreFieldValue(const TKVRFieldDef& Field, std::int32_t FieldNo, const TKVRVariant& Value, std::uint8_t* Record);
// Reads field FieldNo of a memory record into Value: a borrowed view of the slot, or NULL.
void LoadFieldValue(const TKVRFieldDef& Field, std::int32_t FieldNo, const std::uint8_t* Record, TKVRVariant& Value);

class TKVRIndexDefs : public TKVRMetaObjectDefs {
public:
    TKVRIndexDef& GetIndexDef(std::int32_t Index) const { return static_cast<TKVRIndexDef&>(GetItem(Index)); }
    void SetIndexDef(std::int32_t Index, std::unique_ptr<TKVRIndexDef> Def) { SetItem(Index, std::move(Def)); }
    TKVRIndexDef& AddIndexDef() { return static_cast<TKVRIndexDef&>(InternalAddCreated()); }
    TKVRIndexDef* FindIndexDef(std::string_view Name) const { return static_cast<TKVRIndexDef*>(FindByName(Name)); }

    // Stores only the non-temporary indexes.
    void SaveToStream(TKVRStream& Stream) const override;

    // The ObjectID of the first index usable for FieldNames, or -1. An index qualifies when it has at least
    // as many columns as names, is stored or a temporary index of SessionID, and for each name i: column
    // i's field name equals it without regard to ASCII case; DescList[i] "ASC" rejects a descending
    // column and "DESC" an ascending one; CaseList[i] "CASE" rejects a case-insensitive column of a string
    // field of FieldDefs (a name FieldDefs lacks counts as not a string), and "NO_CASE" rejects a
    // case-sensitive column. Lists of different lengths raise 10276 (against DescList) or 10277 (against
    // CaseList).
    std::int32_t IndexOfFields(const std::vector<std::string>& FieldNames, const std::vector<std::string>& DescList,
                               const std::vector<std::string>& CaseList, std::int32_t SessionID,
                               const TKVRFieldDefs& FieldDefs) const;
    bool HasIndexForFields(const std::vector<std::string>& FieldNames, const std::vector<std::string>& DescList,
                           const std::vector<std::string>& CaseList, std::int32_t SessionID,
                           const TKVRFieldDefs& FieldDefs) const {
        return IndexOfFields(FieldNames, DescList, CaseList, SessionID, FieldDefs) != -1;
    }

protected:
    std::unique_ptr<TKVRMetaObjectDef> CreateItem() const override { return std::make_unique<TKVRIndexDef>(); }
    const char* ClassName() const override { return "TKVRIndexDefs"; }
    bool HoldsClassOf(const TKVRMetaObjectDef& Def) const override;
};

// A table's index definitions as the scan planner reads them, in list order, each named by its ObjectID. A
// view: Defs must outlive it and must not change while it is used. An ID no index has reads as an index
// without columns, and a temporary index belongs to its OwnerSessionID.
class TKVRScanIndexDefsView : public IKVRScanIndexDefs {
public:
    explicit TKVRScanIndexDefsView(const TKVRIndexDefs& Defs) : FDefs(Defs) {}

    std::int32_t GetIndexCount() const override { return FDefs.GetCount(); }
    std::int32_t GetIndexID(std::int32_t Position) const override { return FDefs.GetIndexDef(Position).ObjectID; }
    std::int32_t GetIndexColumnCount(std::int32_t IndexID) const override;
    // 37401 for a column out of range, as TKVRIndexDef::GetColumn (an ID no index has has no columns).
    TKVRScanIndexColumn GetIndexColumn(std::int32_t IndexID, std::int32_t ColumnNo) const override;
    std::int32_t GetIndexOwnerSessionID(std::int32_t IndexID) const override;

private:
    const TKVRIndexDef* Find(std::int32_t IndexID) const {
        return static_cast<const TKVRIndexDef*>(FDefs.FindByID(IndexID));
    }

    const TKVRIndexDefs& FDefs;
};

// Constraints of all four kinds; the stream tags each with its type.
class TKVRConstraintDefs : public TKVRMetaObjectDefs {
public:
    TKVRConstraintDef& GetConstraintDef(std::int32_t Index) const {
        return static_cast<TKVRConstraintDef&>(GetItem(Index));
    }
    TKVRConstraintDefPrimary& AddPrimary();
    TKVRConstraintDefUnique& AddUnique();
    TKVRConstraintDefNotNull& AddNotNull();
    TKVRConstraintDefCheck& AddCheck();

    // Copies of Source's constraints, with no duplicate test; a failure leaves the list as it was.
    void Assign(const TKVRMetaObjectDefs& Source) override;

protected:
    const char* ClassName() const override { return "TKVRConstraintDefs"; }
    bool HoldsClassOf(const TKVRMetaObjectDef& Def) const override;
    // Each item follows its ConstraintType byte.
    std::unique_ptr<TKVRMetaObjectDef> ReadItem(TKVRStream& Stream) const override;
    void WriteItem(const TKVRMetaObjectDef& Def, TKVRStream& Stream) const override;

private:
    // A new constraint of class T, appended.
    template <typename T>
    T& Append();
};

// A new constraint of Type; 30316 "Unknown Constraint Type: '%d'" for another type.
std::unique_ptr<TKVRConstraintDef> CreateConstraintDef(std::int32_t Type);
