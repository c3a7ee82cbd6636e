/*
 * Reads, writes, copies and checks the definitions of a table's fields, indexes and constraints,
 * and lays out and converts its records. Every stored value goes through a small reader or writer
 * that carries its own error code, and each count or length read from a stream is bounded before
 * it is used. Loading reads into a fresh object from NewEmpty, and TakeStreamed then swaps it in,
 * so a failed read leaves the target as it was. Assign and the collections' loads build their
 * copies first and replace members only when nothing more can throw. TKVRFieldDefs places the null
 * bitmap and the field slots, and converts memory and disk records by copying runs that are
 * contiguous in both.
 */
#include "engine/storage/KVRBase.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <typeinfo>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRStream.h"
#include "host/HostDefs.h"
#include "platform/CodePage.h"
#include "platform/Collation.h"

namespace {

// Holds the function that RegisterDefaultExpressionFactory stores. It starts as null, and while it
// is null MakeDefaultExpression gives no expression. It is written and read only through atomic
// store and load, so a registration that runs during definition loading never gives a half-written
// pointer.
std::atomic<TKVRDefaultExpressionFactory> DefaultExpressionFactory{nullptr};

// Smallest stored forms, which bound the counts a stream of a given length can hold.
constexpr std::int64_t MinIndexColumnBytes = 1 + 1 + 1 + 4;
// MinIndexColumnBytes is an empty short name's length byte, the descending and case bytes and the
// i32 MaxIndexedSize. This one is a unique column's i32 field ID, its wide name's i32 count and
// the name's length byte. For example, 70 bytes left admit at most 70 / 9 = 7 unique columns.
constexpr std::int64_t MinUniqueColumnBytes = 4 + 4 + 1;

// ---- checked field transfers ----

std::uint8_t ReadU8(TKVRStream& Stream, std::int32_t Code) {
    // Each reader fills a local buffer through ReadBufferFromStream and passes Code on, so each
    // stored field reports its own code.
    std::uint8_t V;
    ReadBufferFromStream(&V, 1, Stream, Code);
    return V;
}

std::int32_t ReadI32(TKVRStream& Stream, std::int32_t Code) {
    std::uint8_t B[4];
    ReadBufferFromStream(B, 4, Stream, Code);
    // Stored integers are little-endian whatever the host: bytes 01 00 00 00 read as 1. The cast
    // back to int32 keeps the sign, so FF FF FF FF reads as -1, the value of a RootPageNo with no
    // tree.
    return static_cast<std::int32_t>(LoadLE32(B));
}

std::int64_t ReadI64(TKVRStream& Stream, std::int32_t Code) {
    std::uint8_t B[8];
    ReadBufferFromStream(B, 8, Stream, Code);
    return static_cast<std::int64_t>(LoadLE64(B));
}

void WriteU8(TKVRStream& Stream, std::uint8_t V, std::int32_t Code) { WriteBufferToStream(&V, 1, Stream, Code); }

// The writers mirror the readers byte for byte, so every value read back equals the one that was
// written.
void WriteI32(TKVRStream& Stream, std::int32_t V, std::int32_t Code) {
    std::uint8_t B[4];
    StoreLE32(B, static_cast<std::uint32_t>(V));
    WriteBufferToStream(B, 4, Stream, Code);
}

void WriteI64(TKVRStream& Stream, std::int64_t V, std::int32_t Code) {
    std::uint8_t B[8];
    StoreLE64(B, static_cast<std::uint64_t>(V));
    WriteBufferToStream(B, 8, Stream, Code);
}

[[noreturn]] void RaiseDamaged(std::int32_t Code, const char* What, std::int64_t Value) {
    // Used for a damaged stream on read, and on write for a definition whose stored form the
    // reader would refuse. The message carries What and the offending value.
    throw EKVRException::Fmt(Code, "Invalid %s in a stored definition: %d", {What, Value});
}

[[noreturn]] void RaiseNameTooLong(std::int32_t Code, std::string_view Name, std::int32_t Limit) {
    // The message gives the name, its size() and the limit.
    throw EKVRException::Fmt(Code, "Name '%s' is too long: %d characters, at most %d",
                             {std::string(Name), static_cast<std::int64_t>(Name.size()), Limit});
}

void CheckNameLength(std::string_view Name, std::int32_t Limit) {
    // Setters use errNameTooLong. The stream writers raise their own length code instead.
    if (Name.size() > static_cast<std::size_t>(Limit)) RaiseNameTooLong(errNameTooLong, Name, Limit);
}

// The codes of a field's StorageType, DataType and Size, read or written.
struct TFieldTypeCodes {
    // The three codes used to report a bad storage type, data type or size.
    std::int32_t Storage, Data, Size;
};
constexpr TFieldTypeCodes FieldTypeRead = {errFieldStorageTypeR, errFieldDataTypeR, errFieldSizeR};
constexpr TFieldTypeCodes FieldTypeWritten = {errFieldStorageTypeW, errFieldDataTypeW, errFieldSizeW};

// A field's type and size as stored: a storage type, the data type's own, and a size in range. The reader
// and the writer both check, so that no schema saved without error fails to load.
void CheckStoredFieldType(std::uint8_t Storage, std::uint8_t Data, std::int32_t Size, TFieldTypeCodes Codes) {
    // Refuses the unknown storage type and any value at or past StorageTypeCount before it is cast
    // to the enumeration.
    if (Storage == stUnknown || Storage >= StorageTypeCount) RaiseDamaged(Codes.Storage, "storage type", Storage);
    // The data type must be known and must map to the stored storage type, so a data type paired
    // with another type's storage is refused.
    if (Data >= DataTypeCount || DataTypeToStorageType(static_cast<TKVRDataType>(Data)) != Storage)
        RaiseDamaged(Codes.Data, "data type", Data);
    // Size must lie in 0..MaxFieldSize. This is the same range that SetFieldType enforces.
    if (Size < 0 || Size > TKVRFieldDef::MaxFieldSize) RaiseDamaged(Codes.Size, "field size", Size);
}

constexpr const char* ListLengthsMessage = "Error - different list lengths. L1 = %d, L2 = %d";

// The three lists of an index column request have one length; else DescCode or CaseCode.
void CheckListLengths(const std::vector<std::string>& FieldNames, const std::vector<std::string>& DescList,
                      const std::vector<std::string>& CaseList, std::int32_t DescCode, std::int32_t CaseCode) {
    // DescList is checked first, so when both lists are wrong, DescCode is the one raised.
    const auto N = static_cast<std::int64_t>(FieldNames.size());
    if (static_cast<std::int64_t>(DescList.size()) != N)
        throw EKVRException::Fmt(DescCode, ListLengthsMessage, {N, static_cast<std::int64_t>(DescList.size())});
    if (static_cast<std::int64_t>(CaseList.size()) != N)
        throw EKVRException::Fmt(CaseCode, ListLengthsMessage, {N, static_cast<std::int64_t>(CaseList.size())});
}

// Items reserved ahead of a loop over a count read from a stream: the list grows past this as items load.
constexpr std::size_t MaxReservedAhead = 64;

// Bytes left between the stream's position and its end.
std::int64_t BytesLeft(TKVRStream& Stream) { return Stream.GetSize() - Stream.GetPosition(); }

// A count that a stream with the bytes left can hold, each item taking at least MinItemBytes.
std::int32_t ReadCount(TKVRStream& Stream, std::int32_t Code, std::int64_t MinItemBytes, const char* What) {
    // ReadCount bounds a count against what the stream can still hold.
    const std::int32_t Count = ReadI32(Stream, Code);
    // A negative count is refused, and so is one that needs more bytes than remain. With 20 bytes
    // left and items of at least 7 bytes, the limit is 20 / 7 = 2, so a damaged count of a billion
    // is refused before any reserve or loop uses it.
    if (Count < 0 || Count > BytesLeft(Stream) / MinItemBytes) RaiseDamaged(Code, What, Count);
    return Count;
}

// ---- names ----

// A name in the length-byte form: L, then L characters.
void WriteShortName(TKVRStream& Stream, const std::string& Name, std::int32_t LengthCode, std::int32_t NameCode) {
    // The limit is checked before the length byte is written, so a name that is too long writes
    // nothing to the stream.
    if (Name.size() > static_cast<std::size_t>(KVRMaxNameLength)) RaiseNameTooLong(LengthCode, Name, KVRMaxNameLength);
    WriteU8(Stream, static_cast<std::uint8_t>(Name.size()), LengthCode);
    if (!Name.empty()) WriteBufferToStream(Name.data(), static_cast<std::int32_t>(Name.size()), Stream, NameCode);
}

std::string ReadShortName(TKVRStream& Stream, std::int32_t LengthCode, std::int32_t NameCode) {
    const std::uint8_t L = ReadU8(Stream, LengthCode);
    // L can be at most 255. An empty name takes only its length byte, and no characters are read
    // for it.
    std::string Name(L, '\0');
    if (L) ReadBufferFromStream(Name.data(), L, Stream, NameCode);
    return Name;
}

// A name as n = length + 1 (a byte, or an i32 when Wide), then n bytes: the length byte and the characters.
void WriteCountedName(TKVRStream& Stream, const std::string& Name, bool Wide, std::int32_t CountCode,
                      std::int32_t BytesCode) {
    // Wide names are the unique constraint's names and columns, which use KVRMaxNameLength.
    // Byte-counted names are the pair names of the not-null and check constraints, which use
    // KVRMaxPairNameLength.
    const std::int32_t Limit = Wide ? KVRMaxNameLength : KVRMaxPairNameLength;
    if (Name.size() > static_cast<std::size_t>(Limit)) RaiseNameTooLong(CountCode, Name, Limit);
    // The count includes the length byte itself. For example, "abc" writes a count of 4, followed
    // by the bytes 3, 'a', 'b', 'c'.
    const auto N = static_cast<std::int32_t>(Name.size() + 1);
    if (Wide)
        WriteI32(Stream, N, CountCode);
    else
        WriteU8(Stream, static_cast<std::uint8_t>(N), CountCode);
    // The buffer holds the length byte followed by the characters, so a single write stores both.
    std::uint8_t Bytes[KVRMaxNameLength + 1];
    Bytes[0] = static_cast<std::uint8_t>(Name.size());
    std::memcpy(Bytes + 1, Name.data(), Name.size());
    WriteBufferToStream(Bytes, N, Stream, BytesCode);
}

std::string ReadCountedName(TKVRStream& Stream, bool Wide, std::int32_t CountCode, std::int32_t BytesCode) {
    const std::int32_t N = Wide ? ReadI32(Stream, CountCode) : ReadU8(Stream, CountCode);
    // The count is bounded to 1..KVRMaxNameLength + 1 before anything is read into Bytes, so a
    // damaged count cannot run past the buffer. This holds for byte counts as well as i32 counts.
    if (N < 1 || N > KVRMaxNameLength + 1) RaiseDamaged(CountCode, "name length", N);
    std::uint8_t Bytes[KVRMaxNameLength + 1];
    ReadBufferFromStream(Bytes, N, Stream, BytesCode);
    // The length byte must agree with the count. A count of 4 with length byte 3 gives a name of 3
    // characters. A count of 4 with length byte 5 raises BytesCode.
    if (Bytes[0] != N - 1) RaiseDamaged(BytesCode, "name length", Bytes[0]);
    return std::string(reinterpret_cast<const char*>(Bytes + 1), static_cast<std::size_t>(N - 1));
}

// Every Assign below copies default, minimum and maximum values through this function, which calls
// the variant's Assign with its second argument true.
void CopyValue(TKVRVariant& Dest, const TKVRVariant& Source) { Dest.Assign(Source, true); }

// The three pairs' stream codes of a not-null or check constraint: IDs, then (n, bytes) per name.
struct TPairCodes {
    // IDs is the first of three consecutive codes, one per pair. Names is the first of six, two
    // per pair: the count code and then the bytes code.
    std::int32_t IDs;
    std::int32_t Names;
};

void WriteBytePairs(TKVRStream& Stream, const std::int32_t (&IDs)[3], const std::string (&Names)[3],
                    TPairCodes Codes) {
    // Pair i's ID uses code IDs + i. Its name uses Names + 2i for the count and Names + 2i + 1 for
    // the bytes, so pair 2 uses Names + 4 and Names + 5. All three IDs come first, then all three
    // names.
    for (int i = 0; i < 3; ++i) WriteI32(Stream, IDs[i], Codes.IDs + i);
    for (int i = 0; i < 3; ++i) WriteCountedName(Stream, Names[i], false, Codes.Names + 2 * i, Codes.Names + 2 * i + 1);
}

void ReadBytePairs(TKVRStream& Stream, std::int32_t (&IDs)[3], std::string (&Names)[3], TPairCodes Codes) {
    // Reads in the order that WriteBytePairs writes: the three IDs, then the three byte-counted
    // names.
    for (int i = 0; i < 3; ++i) IDs[i] = ReadI32(Stream, Codes.IDs + i);
    for (int i = 0; i < 3; ++i) Names[i] = ReadCountedName(Stream, false, Codes.Names + 2 * i, Codes.Names + 2 * i + 1);
}

}  // namespace

void RegisterDefaultExpressionFactory(TKVRDefaultExpressionFactory Factory) noexcept {
    DefaultExpressionFactory.store(Factory);
}

// ---- TKVRMetaObjectDef ----------------------------------------------------------------------------------

void TKVRMetaObjectDef::SetName(std::string_view Name) {
    // NameLimit() is the class's own limit. A name that is too long leaves FName unchanged.
    CheckNameLength(Name, NameLimit());
    FName.assign(Name);
}

void TKVRMetaObjectDef::CheckSameClass(const TKVRMetaObjectDef& Source) const {
    // typeid compares exact dynamic types, so a source of a derived or a base class is refused
    // even when it shares this class's members.
    if (typeid(Source) != typeid(*this))
        throw EKVRException::Fmt(errDefAssignClass, "Invalid definition class: %s expected", {ClassName()});
}

void TKVRMetaObjectDef::CopyBase(const TKVRMetaObjectDef& Source) {
    // CopyBase copies only the name and ObjectID. Each subclass's Assign calls it after making the
    // copies that can throw.
    FName = Source.FName;
    ObjectID = Source.ObjectID;
}

void TKVRMetaObjectDef::Assign(const TKVRMetaObjectDef& Source) {
    CheckSameClass(Source);
    CopyBase(Source);
}

void TKVRMetaObjectDef::LoadFromStream(TKVRStream& Stream) {
    // Reading into a separate object from NewEmpty means that a read that throws halfway leaves
    // this definition unchanged. TakeStreamed then moves the parts across.
    const std::unique_ptr<TKVRMetaObjectDef> Loaded = NewEmpty();
    Loaded->ReadFrom(Stream);
    TakeStreamed(*Loaded);
}

// TakeStreamed only swaps, moves and copies scalars, and it is noexcept, so the commit step after
// a successful read cannot fail partway.
void TKVRMetaObjectDef::TakeStreamed(TKVRMetaObjectDef& Loaded) noexcept {
    FName.swap(Loaded.FName);
    ObjectID = Loaded.ObjectID;
}

void TKVRMetaObjectDef::ReadFrom(TKVRStream& Stream) {
    // The order is the short name, then ObjectID, which is the order SaveToStream writes.
    FName = ReadShortName(Stream, errDefNameLengthR, errDefNameR);
    ObjectID = ReadI32(Stream, errDefObjectIDR);
}

void TKVRMetaObjectDef::SaveToStream(TKVRStream& Stream) const {
    WriteShortName(Stream, FName, errDefNameLengthW, errDefNameW);
    WriteI32(Stream, ObjectID, errDefObjectIDW);
}

// ---- TKVRFieldDef ---------------------------------------------------------------------------------------

TKVRFieldDef::~TKVRFieldDef() = default;

void TKVRFieldDef::SetFieldType(TKVRDataType NewDataType, std::int32_t NewSize) {
    // Everything is validated before any member changes, so a refused type or size leaves the
    // field as it was.
    const TKVRStorageType NewStorageType = DataTypeToStorageType(NewDataType);
    if (NewStorageType == stUnknown)
        throw EKVRException::Fmt(errUnsupportedDataType, "Unsupported data type '%s'",
                                 {std::string(DataTypeName(NewDataType))});
    if (NewSize < 0 || NewSize > MaxFieldSize)
        throw EKVRException::Fmt(errFieldSizeInvalid, "Invalid size %d for %s",
                                 {NewSize, std::string(DataTypeName(NewDataType))});
    DataType = NewDataType;
    StorageType = NewStorageType;
    Size = NewSize;
    UpdateDataSizes();
}

void TKVRFieldDef::UpdateDataSizes() {
    // Both sizes are derived from StorageType and Size and are never stored. In BLOB-family fields
    // the disk slot is always 6 bytes, whatever the memory slot's size.
    MemoryDataSize = GetStorageTypeSize(StorageType, Size);
    DiskDataSize = IsBlobStorageType(StorageType) ? 6 : MemoryDataSize;
}

namespace {

std::unique_ptr<IKVRDefaultExpression> MakeDefaultExpression(const TKVRVariant& DefaultValue) {
    const TKVRDefaultExpressionFactory Factory = DefaultExpressionFactory.load();
    // Gives null when no factory is registered or when the default is null. Otherwise the
    // registered factory builds the expression.
    return Factory && !DefaultValue.IsNull() ? Factory(DefaultValue) : nullptr;
}

}  // namespace

void TKVRFieldDef::UpdateDefaultExpression() { DefaultExpression = MakeDefaultExpression(DefaultValue); }

// Copies everything except the name, the offsets and the default. Assign and TakeStreamed share
// it, and it is noexcept because it copies only scalars.
void TKVRFieldDef::CopyTypeAndSettings(const TKVRFieldDef& S) noexcept {
    StorageType = S.StorageType;
    DataType = S.DataType;
    Size = S.Size;
    DiskDataSize = S.DiskDataSize;
    MemoryDataSize = S.MemoryDataSize;
    BlobCompressionAlgorithm = S.BlobCompressionAlgorithm;
    BlobCompressionMode = S.BlobCompressionMode;
    BlobBlockSize = S.BlobBlockSize;
    AutoincIncrement = S.AutoincIncrement;
    AutoincInitialValue = S.AutoincInitialValue;
    AutoincMinValue = S.AutoincMinValue;
    AutoincMaxValue = S.AutoincMaxValue;
    AutoincCycled = S.AutoincCycled;
}

void TKVRFieldDef::Assign(const TKVRMetaObjectDef& Source) {
    CheckSameClass(Source);
    const auto& S = static_cast<const TKVRFieldDef&>(Source);
    // The default's copy and its expression are built first, because these are the steps that can
    // throw. Only then are members overwritten, so a failure leaves this field whole.
    TKVRVariant Default;
    CopyValue(Default, S.DefaultValue);
    std::unique_ptr<IKVRDefaultExpression> Expression = MakeDefaultExpression(Default);
    CopyBase(Source);
    CopyTypeAndSettings(S);
    // Assign copies the offsets. TakeStreamed does not, because the stream holds none; the offsets
    // come from TKVRFieldDefs::RecalculateOffsets.
    DiskOffset = S.DiskOffset;
    MemoryOffset = S.MemoryOffset;
    DefaultValue = std::move(Default);
    DefaultExpression = std::move(Expression);
}

void TKVRFieldDef::TakeStreamed(TKVRMetaObjectDef& Loaded) noexcept {
    TKVRMetaObjectDef::TakeStreamed(Loaded);
    auto& L = static_cast<TKVRFieldDef&>(Loaded);
    CopyTypeAndSettings(L);
    DefaultValue = std::move(L.DefaultValue);
    DefaultExpression = std::move(L.DefaultExpression);
}

void TKVRFieldDef::ReadFrom(TKVRStream& Stream) {
    TKVRMetaObjectDef::ReadFrom(Stream);
    // The storage and data types are read as raw bytes and checked together with Size before they
    // are cast to their enumerations. A value outside those enumerations therefore never reaches
    // StorageType or DataType.
    const std::uint8_t ST = ReadU8(Stream, errFieldStorageTypeR);
    const std::uint8_t DT = ReadU8(Stream, errFieldDataTypeR);
    Size = ReadI32(Stream, errFieldSizeR);
    CheckStoredFieldType(ST, DT, Size, FieldTypeRead);
    StorageType = static_cast<TKVRStorageType>(ST);
    DataType = static_cast<TKVRDataType>(DT);
    // Only BLOB-family fields store compression and block settings. Other fields keep the values
    // they had.
    if (IsBlobStorageType(StorageType)) {
        BlobCompressionAlgorithm = static_cast<TKVRCompressionAlgorithm>(ReadU8(Stream, errFieldBlobAlgorithmR));
        BlobCompressionMode = ReadU8(Stream, errFieldBlobModeR);
        BlobBlockSize = ReadI32(Stream, errFieldBlobBlockSizeR);
    }
    AutoincIncrement = ReadI64(Stream, errFieldAutoincIncrementR);
    AutoincInitialValue = ReadI64(Stream, errFieldAutoincInitialR);
    AutoincMinValue = ReadI64(Stream, errFieldAutoincMinR);
    AutoincMaxValue = ReadI64(Stream, errFieldAutoincMaxR);
    AutoincCycled = ReadU8(Stream, errFieldAutoincCycledR);
    // DefaultValue takes the field's storage type before its stored form is read.
    DefaultValue.Clear(StorageType);
    DefaultValue.LoadFromStream(Stream);
    // Both sizes and the default expression are derived after loading, and none of them are
    // stored.
    UpdateDataSizes();
    UpdateDefaultExpression();
}

void TKVRFieldDef::SaveToStream(TKVRStream& Stream) const {
    // The writer repeats the reader's checks before writing anything, so a field that would fail
    // to load is never written.
    CheckStoredFieldType(StorageType, DataType, Size, FieldTypeWritten);
    TKVRMetaObjectDef::SaveToStream(Stream);
    WriteU8(Stream, StorageType, errFieldStorageTypeW);
    WriteU8(Stream, DataType, errFieldDataTypeW);
    WriteI32(Stream, Size, errFieldSizeW);
    if (IsBlobStorageType(StorageType)) {
        WriteU8(Stream, BlobCompressionAlgorithm, errFieldBlobAlgorithmW);
        WriteU8(Stream, BlobCompressionMode, errFieldBlobModeW);
        WriteI32(Stream, BlobBlockSize, errFieldBlobBlockSizeW);
    }
    WriteI64(Stream, AutoincIncrement, errFieldAutoincIncrementW);
    WriteI64(Stream, AutoincInitialValue, errFieldAutoincInitialW);
    WriteI64(Stream, AutoincMinValue, errFieldAutoincMinW);
    WriteI64(Stream, AutoincMaxValue, errFieldAutoincMaxW);
    WriteU8(Stream, AutoincCycled, errFieldAutoincCycledW);
    DefaultValue.SaveToStream(Stream);
}

// ---- TKVRIndexColumn ------------------------------------------------------------------------------------

void TKVRIndexColumn::SetFieldName(std::string_view FieldName) {
    CheckNameLength(FieldName, KVRMaxNameLength);
    FFieldName.assign(FieldName);
}

void TKVRIndexColumn::Assign(const TKVRIndexColumn& Source) {
    FFieldName = Source.FFieldName;
    Descending = Source.Descending;
    CaseInsensitive = Source.CaseInsensitive;
    MaxIndexedSize = Source.MaxIndexedSize;
}

// All four values are read into locals and only then assigned, so a damaged column leaves this one
// unchanged.
void TKVRIndexColumn::LoadFromStream(TKVRStream& Stream) {
    std::string Name = ReadShortName(Stream, errIndexColumnNameLengthR, errIndexColumnNameR);
    const std::uint8_t Desc = ReadU8(Stream, errIndexColumnDescendingR);
    const std::uint8_t Case = ReadU8(Stream, errIndexColumnCaseR);
    const std::int32_t MaxSize = ReadI32(Stream, errIndexColumnMaxSizeR);
    if (MaxSize < 0) RaiseDamaged(errIndexColumnMaxSizeR, "indexed size", MaxSize);
    FFieldName = std::move(Name);
    Descending = Desc;
    CaseInsensitive = Case;
    MaxIndexedSize = MaxSize;
}

void TKVRIndexColumn::SaveToStream(TKVRStream& Stream) const {
    // A negative MaxIndexedSize is refused before anything is written, because the reader would
    // refuse it.
    if (MaxIndexedSize < 0) RaiseDamaged(errIndexColumnMaxSizeW, "indexed size", MaxIndexedSize);
    WriteShortName(Stream, FFieldName, errIndexColumnNameLengthW, errIndexColumnNameW);
    WriteU8(Stream, Descending, errIndexColumnDescendingW);
    WriteU8(Stream, CaseInsensitive, errIndexColumnCaseW);
    WriteI32(Stream, MaxIndexedSize, errIndexColumnMaxSizeW);
}

// ---- TKVRIndexDef ---------------------------------------------------------------------------------------

TKVRIndexDef::~TKVRIndexDef() = default;

TKVRIndexColumn& TKVRIndexDef::GetColumn(std::int32_t Index) const {
    if (Index < 0 || Index >= GetColumnCount())
        throw EKVRException::Fmt(errDefsIndexInvalid, "Invalid item number - ItemNo = %d, ItemCount = %d",
                                 {Index, GetColumnCount()});
    return *FColumns[static_cast<std::size_t>(Index)];
}

void TKVRIndexDef::SetColumnCount(std::int32_t Count) {
    // A negative count raises. A smaller count drops the trailing columns, and a larger one
    // appends empty columns, with the existing columns kept in both cases.
    if (Count < 0) throw EKVRException::Fmt(errColumnCountInvalid, "Invalid column count: %d", {Count});
    const auto N = static_cast<std::size_t>(Count);
    if (N < FColumns.size()) {
        FColumns.resize(N);
        return;
    }
    FColumns.reserve(N);
    while (FColumns.size() < N) FColumns.push_back(std::make_unique<TKVRIndexColumn>());
}

void TKVRIndexDef::SetColumns(const std::vector<std::string>& FieldNames, const std::vector<std::string>& DescList,
                              const std::vector<std::string>& CaseList) {
    // The change is all or nothing. The lengths are checked and a new list is built, so a bad list
    // or a name that is too long leaves the old columns in place.
    CheckListLengths(FieldNames, DescList, CaseList, errSetColumnsDescLength, errSetColumnsCaseLength);
    std::vector<std::unique_ptr<TKVRIndexColumn>> Columns;
    Columns.reserve(FieldNames.size());
    for (std::size_t i = 0; i < FieldNames.size(); ++i) {
        auto C = std::make_unique<TKVRIndexColumn>();
        C->SetFieldName(FieldNames[i]);
        // Only the exact word "DESC" gives a descending column (0xFF), and only "NO_CASE" gives a
        // case-insensitive one. Any other word gives 0.
        C->Descending = DescList[i] == "DESC" ? 0xFF : 0;
        C->CaseInsensitive = CaseList[i] == "NO_CASE" ? 0xFF : 0;
        C->MaxIndexedSize = TKVRIndexColumn::ListMaxIndexedSize;
        Columns.push_back(std::move(C));
    }
    FColumns = std::move(Columns);
}

void TKVRIndexDef::Assign(const TKVRMetaObjectDef& Source) {
    CheckSameClass(Source);
    const auto& S = static_cast<const TKVRIndexDef&>(Source);
    std::vector<std::unique_ptr<TKVRIndexColumn>> Columns;
    Columns.reserve(S.FColumns.size());
    // Columns are copied before anything is assigned, so a failing copy leaves this definition
    // unchanged.
    for (const auto& C : S.FColumns) {
        Columns.push_back(std::make_unique<TKVRIndexColumn>());
        Columns.back()->Assign(*C);
    }
    CopyBase(Source);
    IndexKind = S.IndexKind;
    Unique = S.Unique;
    Primary = S.Primary;
    // Assign also copies the runtime members that the stream does not hold: the root page,
    // Temporary, OwnerSessionID and ChangeCounter.
    RootPageNo = S.RootPageNo;
    Temporary = S.Temporary;
    OwnerSessionID = S.OwnerSessionID;
    ChangeCounter = S.ChangeCounter;
    FColumns = std::move(Columns);
}

void TKVRIndexDef::ReadFrom(TKVRStream& Stream) {
    TKVRMetaObjectDef::ReadFrom(Stream);
    IndexKind = ReadU8(Stream, errIndexKindR);
    Unique = ReadU8(Stream, errIndexUniqueR);
    Primary = ReadU8(Stream, errIndexPrimaryR);
    // The column count is read before the root page but bounded after it, against the bytes left
    // once the root has been read. For example, 21 bytes left admit at most 21 / 7 = 3 columns.
    const std::int32_t N = ReadI32(Stream, errIndexColumnCountR);
    RootPageNo = ReadI32(Stream, errIndexRootPageR);
    if (N < 0 || N > BytesLeft(Stream) / MinIndexColumnBytes) RaiseDamaged(errIndexColumnCountR, "column count", N);
    // At most MaxReservedAhead slots are reserved up front, so a large count that passes the bound
    // cannot force one large allocation.
    FColumns.reserve(std::min(static_cast<std::size_t>(N), MaxReservedAhead));
    for (std::int32_t i = 0; i < N; ++i) {
        FColumns.push_back(std::make_unique<TKVRIndexColumn>());
        FColumns.back()->LoadFromStream(Stream);
    }
}

void TKVRIndexDef::TakeStreamed(TKVRMetaObjectDef& Loaded) noexcept {
    TKVRMetaObjectDef::TakeStreamed(Loaded);
    auto& L = static_cast<TKVRIndexDef&>(Loaded);
    IndexKind = L.IndexKind;
    Unique = L.Unique;
    Primary = L.Primary;
    RootPageNo = L.RootPageNo;
    // A loaded index is always a stored one, so Temporary is 0. OwnerSessionID and ChangeCounter
    // keep this definition's values.
    Temporary = 0;
    FColumns.swap(L.FColumns);
}

void TKVRIndexDef::SaveToStream(TKVRStream& Stream) const {
    TKVRMetaObjectDef::SaveToStream(Stream);
    WriteU8(Stream, IndexKind, errIndexKindW);
    WriteU8(Stream, Unique, errIndexUniqueW);
    WriteU8(Stream, Primary, errIndexPrimaryW);
    // The order here is the one ReadFrom expects: kind, unique, primary, column count, root page,
    // then the columns.
    WriteI32(Stream, GetColumnCount(), errIndexColumnCountW);
    WriteI32(Stream, RootPageNo, errIndexRootPageW);
    for (const auto& C : FColumns) C->SaveToStream(Stream);
}

// ---- constraints ----------------------------------------------------------------------------------------

void TKVRConstraintDef::SetPairName(TPair Pair, std::string_view Name) {
    CheckNameLength(Name, PairNameLimit());
    FPairNames[Pair].assign(Name);
}

void TKVRConstraintDef::CopyConstraint(const TKVRConstraintDef& Source) {
    // The names are copied first, because copying strings can throw. The swaps and ID copies that
    // follow cannot.
    std::string Names[3] = {Source.FPairNames[0], Source.FPairNames[1], Source.FPairNames[2]};
    CopyBase(Source);
    for (int i = 0; i < 3; ++i) {
        FPairNames[i].swap(Names[i]);
        PairIDs[i] = Source.PairIDs[i];
    }
}

void TKVRConstraintDef::Assign(const TKVRMetaObjectDef& Source) {
    CheckSameClass(Source);
    CopyConstraint(static_cast<const TKVRConstraintDef&>(Source));
}

void TKVRConstraintDef::TakeStreamed(TKVRMetaObjectDef& Loaded) noexcept {
    TKVRMetaObjectDef::TakeStreamed(Loaded);
    auto& L = static_cast<TKVRConstraintDef&>(Loaded);
    for (int i = 0; i < 3; ++i) {
        FPairNames[i].swap(L.FPairNames[i]);
        PairIDs[i] = L.PairIDs[i];
    }
}

void TKVRConstraintDefNotNull::ReadFrom(TKVRStream& Stream) {
    TKVRMetaObjectDef::ReadFrom(Stream);
    // A not-null constraint stores the base fields followed by its three pairs, with byte-counted
    // names.
    ReadBytePairs(Stream, PairIDs, FPairNames, {errNotNullIDsR, errNotNullNamesR});
}

void TKVRConstraintDefNotNull::SaveToStream(TKVRStream& Stream) const {
    TKVRMetaObjectDef::SaveToStream(Stream);
    WriteBytePairs(Stream, PairIDs, FPairNames, {errNotNullIDsW, errNotNullNamesW});
}

void TKVRConstraintDefCheck::Assign(const TKVRMetaObjectDef& Source) {
    CheckSameClass(Source);
    const auto& S = static_cast<const TKVRConstraintDefCheck&>(Source);
    // The bounds are copied before CopyConstraint changes anything, so a failed copy leaves this
    // constraint whole.
    TKVRVariant Min, Max;
    CopyValue(Min, S.MinValue);
    CopyValue(Max, S.MaxValue);
    CopyConstraint(S);
    MinValue = std::move(Min);
    MaxValue = std::move(Max);
}

void TKVRConstraintDefCheck::TakeStreamed(TKVRMetaObjectDef& Loaded) noexcept {
    TKVRConstraintDef::TakeStreamed(Loaded);
    auto& L = static_cast<TKVRConstraintDefCheck&>(Loaded);
    MinValue = std::move(L.MinValue);
    MaxValue = std::move(L.MaxValue);
}

void TKVRConstraintDefCheck::ReadFrom(TKVRStream& Stream) {
    TKVRMetaObjectDef::ReadFrom(Stream);
    ReadBytePairs(Stream, PairIDs, FPairNames, {errCheckIDsR, errCheckNamesR});
    // Minimum and maximum follow the pairs in the stream, in that order.
    MinValue.LoadFromStream(Stream);
    MaxValue.LoadFromStream(Stream);
}

void TKVRConstraintDefCheck::SaveToStream(TKVRStream& Stream) const {
    TKVRMetaObjectDef::SaveToStream(Stream);
    WriteBytePairs(Stream, PairIDs, FPairNames, {errCheckIDsW, errCheckNamesW});
    MinValue.SaveToStream(Stream);
    MaxValue.SaveToStream(Stream);
}

namespace {

// Stream codes of a unique constraint's three pairs, in pair order.
constexpr std::int32_t UniqueIDR[3] = {errUniqueReservedIDR, errUniqueTableIDR, errUniqueTargetIDR};
constexpr std::int32_t UniqueIDW[3] = {errUniqueReservedIDW, errUniqueTableIDW, errUniqueTargetIDW};
// Row i holds pair i's count code and bytes code, in the order that ReadCountedName and
// WriteCountedName take them.
constexpr std::int32_t UniqueNameR[3][2] = {{errUniqueReservedNameLengthR, errUniqueReservedNameR},
                                            {errUniqueTableNameLengthR, errUniqueTableNameR},
                                            {errUniqueTargetNameLengthR, errUniqueTargetNameR}};
constexpr std::int32_t UniqueNameW[3][2] = {{errUniqueReservedNameLengthW, errUniqueReservedNameW},
                                            {errUniqueTableNameLengthW, errUniqueTableNameW},
                                            {errUniqueTargetNameLengthW, errUniqueTargetNameW}};

}  // namespace

void TKVRConstraintDefUnique::AddColumn(std::string_view FieldName, std::int32_t FieldID) {
    // A name that is too long raises before the column is appended.
    CheckNameLength(FieldName, KVRMaxNameLength);
    FColumns.push_back({std::string(FieldName), FieldID});
}

void TKVRConstraintDefUnique::Assign(const TKVRMetaObjectDef& Source) {
    CheckSameClass(Source);
    const auto& S = static_cast<const TKVRConstraintDefUnique&>(Source);
    // The column list is copied before the base copy, so a failing copy leaves this constraint
    // unchanged.
    std::vector<TKVRConstraintColumn> Columns = S.FColumns;
    CopyConstraint(S);
    FColumns.swap(Columns);
}

void TKVRConstraintDefUnique::TakeStreamed(TKVRMetaObjectDef& Loaded) noexcept {
    TKVRConstraintDef::TakeStreamed(Loaded);
    FColumns.swap(static_cast<TKVRConstraintDefUnique&>(Loaded).FColumns);
}

void TKVRConstraintDefUnique::ReadFrom(TKVRStream& Stream) {
    TKVRMetaObjectDef::ReadFrom(Stream);
    // Unlike the not-null and check forms, a unique constraint writes its pair names and column
    // names with i32 counts, so longer names fit.
    for (int i = 0; i < 3; ++i) PairIDs[i] = ReadI32(Stream, UniqueIDR[i]);
    for (int i = 0; i < 3; ++i) FPairNames[i] = ReadCountedName(Stream, true, UniqueNameR[i][0], UniqueNameR[i][1]);
    const std::int32_t M = ReadCount(Stream, errUniqueColumnCountR, MinUniqueColumnBytes, "column count");
    FColumns.reserve(std::min(static_cast<std::size_t>(M), MaxReservedAhead));
    for (std::int32_t i = 0; i < M; ++i) {
        // The field ID precedes the name, which matches SaveToStream.
        const std::int32_t FieldID = ReadI32(Stream, errUniqueColumnIDR);
        FColumns.push_back({ReadCountedName(Stream, true, errUniqueColumnNameLengthR, errUniqueColumnNameR), FieldID});
    }
}

void TKVRConstraintDefUnique::SaveToStream(TKVRStream& Stream) const {
    TKVRMetaObjectDef::SaveToStream(Stream);
    for (int i = 0; i < 3; ++i) WriteI32(Stream, PairIDs[i], UniqueIDW[i]);
    for (int i = 0; i < 3; ++i) WriteCountedName(Stream, FPairNames[i], true, UniqueNameW[i][0], UniqueNameW[i][1]);
    WriteI32(Stream, static_cast<std::int32_t>(FColumns.size()), errUniqueColumnCountW);
    for (const TKVRConstraintColumn& C : FColumns) {
        WriteI32(Stream, C.FieldID, errUniqueColumnIDW);
        WriteCountedName(Stream, C.FieldName, true, errUniqueColumnNameLengthW, errUniqueColumnNameW);
    }
}

// Maps a stored constraint type to a new empty definition of that class. A type outside the four
// raises errUnknownConstraintType.
std::unique_ptr<TKVRConstraintDef> CreateConstraintDef(std::int32_t Type) {
    switch (Type) {
        case ctPrimaryKey: return std::make_unique<TKVRConstraintDefPrimary>();
        case ctUnique: return std::make_unique<TKVRConstraintDefUnique>();
        case ctNotNull: return std::make_unique<TKVRConstraintDefNotNull>();
        case ctCheck: return std::make_unique<TKVRConstraintDefCheck>();
        default: throw EKVRException::Fmt(errUnknownConstraintType, "Unknown Constraint Type: '%d'", {Type});
    }
}

// ---- TKVRMetaObjectDefs ---------------------------------------------------------------------------------

TKVRMetaObjectDefs::~TKVRMetaObjectDefs() = default;

void TKVRMetaObjectDefs::CheckIndex(std::int32_t Index, std::int32_t Limit) const {
    // Limit is GetCount() for access and GetCount() + 1 for Insert, so Insert at the end appends.
    if (Index < 0 || Index >= Limit)
        throw EKVRException::Fmt(errDefsIndexInvalid, "Invalid item number - ItemNo = %d, ItemCount = %d",
                                 {Index, GetCount()});
}

void TKVRMetaObjectDefs::CheckItem(const TKVRMetaObjectDef* Def) const {
    // A null definition is refused, and so is one whose class HoldsClassOf rejects.
    if (!Def || !HoldsClassOf(*Def))
        throw EKVRException::Fmt(errDefAssignClass, "Invalid definition class: %s expected", {ClassName()});
}

std::int32_t TKVRMetaObjectDefs::Add(std::unique_ptr<TKVRMetaObjectDef> Def) {
    CheckItem(Def.get());
    FItems.push_back(std::move(Def));
    // Returns the new item's index, which is one less than the count.
    return static_cast<std::int32_t>(FItems.size()) - 1;
}

std::unique_ptr<TKVRMetaObjectDef> TKVRMetaObjectDefs::CreateItemChecked() const {
    std::unique_ptr<TKVRMetaObjectDef> Def = CreateItem();
    // A collection whose CreateItem gives null cannot create, read or copy items, and raises
    // errMethodNotOverridden.
    if (!Def)
        throw EKVRException::Fmt(errMethodNotOverridden, "The method '%s' not overrided in class '%s'",
                                 {"InternalAddCreated", ClassName()});
    return Def;
}

TKVRMetaObjectDef& TKVRMetaObjectDefs::InternalAddCreated() {
    FItems.push_back(CreateItemChecked());
    return *FItems.back();
}

std::unique_ptr<TKVRMetaObjectDef> TKVRMetaObjectDefs::ReadItem(TKVRStream& Stream) const {
    std::unique_ptr<TKVRMetaObjectDef> Def = CreateItemChecked();
    Def->ReadFrom(Stream);
    return Def;
}

void TKVRMetaObjectDefs::WriteItem(const TKVRMetaObjectDef& Def, TKVRStream& Stream) const { Def.SaveToStream(Stream); }

void TKVRMetaObjectDefs::LoadFromStream(TKVRStream& Stream) {
    // Each item takes at least one byte, which bounds the count by the bytes left.
    const std::int32_t Count = ReadCount(Stream, errDefsCountR, 1, "item count");
    std::vector<std::unique_ptr<TKVRMetaObjectDef>> Items;
    Items.reserve(std::min(static_cast<std::size_t>(Count), MaxReservedAhead));
    for (std::int32_t i = 0; i < Count; ++i) Items.push_back(ReadItem(Stream));
    // The whole list is read and checked before FItems is replaced, so a failure anywhere leaves
    // the collection as it was.
    CheckStorable(Items, false);
    FItems = std::move(Items);
}

void TKVRMetaObjectDefs::SaveToStream(TKVRStream& Stream) const {
    // The check runs before the count is written, so a list the reader would refuse writes
    // nothing.
    CheckStorable(FItems, true);
    WriteI32(Stream, GetCount(), errDefsCountW);
    for (const auto& Def : FItems) WriteItem(*Def, Stream);
}

void TKVRMetaObjectDefs::Assign(const TKVRMetaObjectDefs& Source) {
    std::vector<std::unique_ptr<TKVRMetaObjectDef>> Items;
    Items.reserve(Source.FItems.size());
    for (const auto& S : Source.FItems) {
        // Each source name is compared, by SameObjectName, with the names already copied. A repeat
        // raises errDuplicateFieldName before FItems changes.
        for (const auto& Done : Items)
            if (SameObjectName(Done->GetName(), S->GetName()))
                throw EKVRException::Fmt(errDuplicateFieldName, "Duplicate field name %s", {S->GetName()});
        std::unique_ptr<TKVRMetaObjectDef> Def = CreateItemChecked();
        Def->Assign(*S);
        Items.push_back(std::move(Def));
    }
    FItems = std::move(Items);
}

void TKVRMetaObjectDefs::Delete(std::int32_t Index) {
    CheckIndex(Index, GetCount());
    FItems.erase(FItems.begin() + Index);
}

void TKVRMetaObjectDefs::Insert(std::int32_t Index, std::unique_ptr<TKVRMetaObjectDef> Def) {
    // An index equal to the count is accepted here, which inserts at the end.
    CheckIndex(Index, GetCount() + 1);
    CheckItem(Def.get());
    FItems.insert(FItems.begin() + Index, std::move(Def));
}

void TKVRMetaObjectDefs::Move(std::int32_t CurIndex, std::int32_t NewIndex) {
    CheckIndex(CurIndex, GetCount());
    CheckIndex(NewIndex, GetCount());
    // The item is taken out and then reinserted at NewIndex of the shortened list. For example,
    // moving 0 to 2 in [A, B, C] gives [B, C, A].
    std::unique_ptr<TKVRMetaObjectDef> Def = std::move(FItems[static_cast<std::size_t>(CurIndex)]);
    FItems.erase(FItems.begin() + CurIndex);
    FItems.insert(FItems.begin() + NewIndex, std::move(Def));
}

void TKVRMetaObjectDefs::Clear() { FItems.clear(); }

TKVRMetaObjectDef& TKVRMetaObjectDefs::GetItem(std::int32_t Index) const {
    CheckIndex(Index, GetCount());
    return *FItems[static_cast<std::size_t>(Index)];
}

void TKVRMetaObjectDefs::SetItem(std::int32_t Index, std::unique_ptr<TKVRMetaObjectDef> Def) {
    CheckIndex(Index, GetCount());
    CheckItem(Def.get());
    // The replaced definition is destroyed here.
    FItems[static_cast<std::size_t>(Index)] = std::move(Def);
}

std::int32_t TKVRMetaObjectDefs::IndexOfName(std::string_view Name) const {
    // A linear search that returns the first match by SameObjectName, or -1 when nothing matches.
    for (std::size_t i = 0; i < FItems.size(); ++i)
        if (SameObjectName(FItems[i]->GetName(), Name)) return static_cast<std::int32_t>(i);
    return -1;
}

TKVRMetaObjectDef* TKVRMetaObjectDefs::FindByName(std::string_view Name) const {
    const std::int32_t I = IndexOfName(Name);
    return I < 0 ? nullptr : FItems[static_cast<std::size_t>(I)].get();
}

std::int32_t TKVRMetaObjectDefs::IndexOfID(std::int32_t ObjectID) const {
    // A linear search by ObjectID that returns the first match, or -1.
    for (std::size_t i = 0; i < FItems.size(); ++i)
        if (FItems[i]->ObjectID == ObjectID) return static_cast<std::int32_t>(i);
    return -1;
}

TKVRMetaObjectDef* TKVRMetaObjectDefs::FindByID(std::int32_t ObjectID) const {
    const std::int32_t I = IndexOfID(ObjectID);
    return I < 0 ? nullptr : FItems[static_cast<std::size_t>(I)].get();
}

// ---- TKVRFieldDefs --------------------------------------------------------------------------------------

bool TKVRFieldDefs::HoldsClassOf(const TKVRMetaObjectDef& Def) const {
    return dynamic_cast<const TKVRFieldDef*>(&Def) != nullptr;
}

namespace {

// The memory record size of Items (B + the sum of the memory data sizes), in 64 bits.
std::int64_t MemoryRecordSize(const std::vector<std::unique_ptr<TKVRMetaObjectDef>>& Items) {
    // The null bitmap has one bit per field, rounded up to bytes, so 9 fields take 2 bytes. The
    // sum is kept in 64 bits so that many large fields cannot wrap before the compare with
    // MaxRecordSize.
    std::int64_t Size = (static_cast<std::int64_t>(Items.size()) + 7) / 8;
    for (const auto& Item : Items) Size += static_cast<const TKVRFieldDef&>(*Item).MemoryDataSize;
    return Size;
}

[[noreturn]] void RaiseRecordTooLarge(std::int64_t Size) {
    throw EKVRException::Fmt(errRecordTooLarge, "Record of %d bytes is too large: at most %d",
                             {Size, TKVRFieldDefs::MaxRecordSize});
}

}  // namespace

void TKVRFieldDefs::CheckStorable(const std::vector<std::unique_ptr<TKVRMetaObjectDef>>& Items, bool Writing) const {
    const std::int64_t Size = MemoryRecordSize(Items);
    // On load and save, a record too large for the layout is reported with the field size codes.
    if (Size > MaxRecordSize) RaiseDamaged(Writing ? errFieldSizeW : errFieldSizeR, "record size", Size);
}

void TKVRFieldDefs::RecalculateOffsets() {
    // The size check comes first, so the int32 running offsets below stay in range.
    const std::int64_t Size = MemoryRecordSize(FItems);
    if (Size > MaxRecordSize) RaiseRecordTooLarge(Size);
    // The disk record is never larger than the memory record, so neither running offset overflows.
    std::int32_t Memory = GetNullBitmapSize();
    std::int32_t Disk = Memory;
    for (const auto& Item : FItems) {
        auto& F = static_cast<TKVRFieldDef&>(*Item);
        F.MemoryOffset = Memory;
        F.DiskOffset = Disk;
        Memory += F.MemoryDataSize;
        Disk += F.DiskDataSize;
    }
}

std::int32_t TKVRFieldDefs::GetMemoryRecordSize() const {
    const std::int64_t Size = MemoryRecordSize(FItems);
    if (Size > MaxRecordSize) RaiseRecordTooLarge(Size);
    return static_cast<std::int32_t>(Size);
}

std::int32_t TKVRFieldDefs::GetDiskRecordSize() const {
    // The disk size is summed from the DiskDataSize values, so each BLOB-family field counts 6
    // bytes.
    std::int64_t Size = GetNullBitmapSize();
    for (const auto& Item : FItems) Size += static_cast<const TKVRFieldDef&>(*Item).DiskDataSize;
    if (Size > MaxRecordSize) RaiseRecordTooLarge(Size);
    return static_cast<std::int32_t>(Size);
}

// Calls Run(MemoryOffset, DiskOffset, Length) for each stretch that is contiguous in both layouts: the
// bitmap and the fields' DiskDataSize bytes, merged wherever the next field follows on in both records.
// Fields laid out by RecalculateOffsets give one stretch per BLOB-family field plus one.
template <typename TRun>
static void ForEachStoredRun(const std::vector<std::unique_ptr<TKVRMetaObjectDef>>& Items, std::int32_t Bitmap,
                             TRun&& Run) {
    // The first run starts at 0 in both records, with the bitmap as its length.
    std::int32_t M0 = 0, D0 = 0, Length = Bitmap;
    for (const auto& Item : Items) {
        const auto& F = static_cast<const TKVRFieldDef&>(*Item);
        // A field extends the current run only if it starts where the run ends in both records.
        // With the layout above, the bitmap, the first field and the BLOB slot form the run (0, 0,
        // 11). The last field sits at 5 + m in memory but at 11 on disk, so it starts a new run (5
        // + m, 11, 4) unless m is 6.
        if (F.MemoryOffset == M0 + Length && F.DiskOffset == D0 + Length) {
            Length += F.DiskDataSize;
            continue;
        }
        // Empty runs are skipped, so Run always gets a positive length.
        if (Length) Run(M0, D0, Length);
        M0 = F.MemoryOffset;
        D0 = F.DiskOffset;
        Length = F.DiskDataSize;
    }
    if (Length) Run(M0, D0, Length);
}

void TKVRFieldDefs::DiskRecordToMemoryRecord(const std::uint8_t* Disk, std::uint8_t* Memory) const {
    // The memory record is zeroed first, so any bytes that no run covers read as zero, such as the
    // part of a BLOB slot past its 6 copied bytes.
    std::memset(Memory, 0, static_cast<std::size_t>(GetMemoryRecordSize()));
    ForEachStoredRun(FItems, GetNullBitmapSize(), [&](std::int32_t M, std::int32_t D, std::int32_t Length) {
        std::memcpy(Memory + M, Disk + D, static_cast<std::size_t>(Length));
    });
}

void TKVRFieldDefs::MemoryRecordToDiskRecord(const std::uint8_t* Memory, std::uint8_t* Disk) const {
    // The disk record is zeroed first, so any disk bytes that no run covers are zero.
    std::memset(Disk, 0, static_cast<std::size_t>(GetDiskRecordSize()));
    ForEachStoredRun(FItems, GetNullBitmapSize(), [&](std::int32_t M, std::int32_t D, std::int32_t Length) {
        std::memcpy(Disk + D, Memory + M, static_cast<std::size_t>(Length));
    });
}

bool TKVRFieldDefs::RecordsEqual(const std::uint8_t* First, const std::uint8_t* Second) const {
    bool Equal = true;
    // Only the stored runs of the memory layout are compared, so memory bytes that are never
    // written to disk do not count. Once one run differs, the remaining runs skip their memcmp.
    ForEachStoredRun(FItems, GetNullBitmapSize(), [&](std::int32_t M, std::int32_t, std::int32_t Length) {
        Equal = Equal && std::memcmp(First + M, Second + M, static_cast<std::size_t>(Length)) == 0;
    });
    return Equal;
}

// ---- TKVRIndexDefs --------------------------------------------------------------------------------------

bool TKVRIndexDefs::HoldsClassOf(const TKVRMetaObjectDef& Def) const {
    return dynamic_cast<const TKVRIndexDef*>(&Def) != nullptr;
}

void TKVRIndexDefs::SaveToStream(TKVRStream& Stream) const {
    // Temporary indexes are neither counted nor written, so the count written always equals the
    // number of definitions that follow it.
    const auto Stored = std::count_if(FItems.begin(), FItems.end(), [](const auto& Def) {
        return static_cast<const TKVRIndexDef&>(*Def).Temporary == 0;
    });
    WriteI32(Stream, static_cast<std::int32_t>(Stored), errIndexDefsCountW);
    for (const auto& Def : FItems)
        if (static_cast<const TKVRIndexDef&>(*Def).Temporary == 0) Def->SaveToStream(Stream);
}

std::int32_t TKVRIndexDefs::IndexOfFields(const std::vector<std::string>& FieldNames,
                                          const std::vector<std::string>& DescList,
                                          const std::vector<std::string>& CaseList, std::int32_t SessionID,
                                          const TKVRFieldDefs& FieldDefs) const {
    CheckListLengths(FieldNames, DescList, CaseList, errIndexOfFieldsDescLength, errIndexOfFieldsCaseLength);
    const auto N = static_cast<std::int32_t>(FieldNames.size());
    // Whether each name is a string field, found once for all indexes.
    std::vector<char> IsString(FieldNames.size());
    for (std::size_t i = 0; i < FieldNames.size(); ++i) {
        const TKVRFieldDef* F = FieldDefs.FindFieldDef(FieldNames[i]);
        IsString[i] = F && IsStringStorageType(F->StorageType);
    }
    for (const auto& Item : FItems) {
        const auto& Index = static_cast<const TKVRIndexDef&>(*Item);
        // An index needs at least as many columns as requested. The requested fields then have to
        // match its leading columns.
        if (Index.GetColumnCount() < N) continue;
        // A temporary index is visible only to the session that owns it.
        if (Index.Temporary && Index.OwnerSessionID != SessionID) continue;
        bool Matches = true;
        for (std::size_t i = 0; Matches && i < FieldNames.size(); ++i) {
            const TKVRIndexColumn& C = Index.GetColumn(static_cast<std::int32_t>(i));
            const bool Desc = C.Descending != 0, NoCase = C.CaseInsensitive != 0;
            // Field names compare ignoring ASCII case. "ASC" requires an ascending column and
            // "DESC" a descending one, and any other word accepts either. "CASE" rules out a
            // case-insensitive column, but only for a string field; "NO_CASE" requires a
            // case-insensitive column for any field.
            Matches = platform::EqualIgnoringAsciiCase(C.GetFieldName(), FieldNames[i]) &&
                      !(DescList[i] == "ASC" && Desc) && !(DescList[i] == "DESC" && !Desc) &&
                      !(IsString[i] && CaseList[i] == "CASE" && NoCase) && !(CaseList[i] == "NO_CASE" && !NoCase);
        }
        // The first matching index in list order wins, and -1 means none matched.
        if (Matches) return Index.ObjectID;
    }
    return -1;
}

// ---- TKVRScanIndexDefsView ------------------------------------------------------------------------------

std::int32_t TKVRScanIndexDefsView::GetIndexColumnCount(std::int32_t IndexID) const {
    const TKVRIndexDef* Def = Find(IndexID);
    // An unknown index ID reads as having no columns.
    return Def ? Def->GetColumnCount() : 0;
}

TKVRScanIndexColumn TKVRScanIndexDefsView::GetIndexColumn(std::int32_t IndexID, std::int32_t ColumnNo) const {
    const TKVRIndexDef* Def = Find(IndexID);
    if (!Def)
        throw EKVRException::Fmt(errDefsIndexInvalid, "Invalid item number - ItemNo = %d, ItemCount = %d",
                                 {ColumnNo, 0});
    const TKVRIndexColumn& C = Def->GetColumn(ColumnNo);
    return {C.GetFieldName(), C.Descending != 0, C.CaseInsensitive != 0};
}

std::int32_t TKVRScanIndexDefsView::GetIndexOwnerSessionID(std::int32_t IndexID) const {
    const TKVRIndexDef* Def = Find(IndexID);
    // Gives -1 for an unknown index and for a stored one. Only a temporary index reports its
    // owner.
    return Def && Def->Temporary ? Def->OwnerSessionID : -1;
}

// ---- TKVRConstraintDefs ---------------------------------------------------------------------------------

template <typename T>
T& TKVRConstraintDefs::Append() {
    FItems.push_back(std::make_unique<T>());
    // Appends a new empty constraint of class T and returns it, typed, so the caller can fill it
    // in.
    return static_cast<T&>(*FItems.back());
}

TKVRConstraintDefPrimary& TKVRConstraintDefs::AddPrimary() { return Append<TKVRConstraintDefPrimary>(); }
TKVRConstraintDefUnique& TKVRConstraintDefs::AddUnique() { return Append<TKVRConstraintDefUnique>(); }
TKVRConstraintDefNotNull& TKVRConstraintDefs::AddNotNull() { return Append<TKVRConstraintDefNotNull>(); }
TKVRConstraintDefCheck& TKVRConstraintDefs::AddCheck() { return Append<TKVRConstraintDefCheck>(); }

bool TKVRConstraintDefs::HoldsClassOf(const TKVRMetaObjectDef& Def) const {
    return dynamic_cast<const TKVRConstraintDef*>(&Def) != nullptr;
}

std::unique_ptr<TKVRMetaObjectDef> TKVRConstraintDefs::ReadItem(TKVRStream& Stream) const {
    // Each constraint is stored with its type byte in front, so the reader can create the right
    // class before reading its fields.
    std::unique_ptr<TKVRConstraintDef> Def = CreateConstraintDef(ReadU8(Stream, errConstraintTypeR));
    Def->ReadFrom(Stream);
    return Def;
}

void TKVRConstraintDefs::WriteItem(const TKVRMetaObjectDef& Def, TKVRStream& Stream) const {
    WriteU8(Stream, static_cast<const TKVRConstraintDef&>(Def).GetConstraintType(), errConstraintTypeW);
    Def.SaveToStream(Stream);
}

void TKVRConstraintDefs::Assign(const TKVRMetaObjectDefs& Source) {
    std::vector<std::unique_ptr<TKVRMetaObjectDef>> Items;
    for (std::int32_t i = 0; i < Source.GetCount(); ++i) {
        // Each source item must be a constraint, and each copy is made of its own class through
        // NewEmpty. Unlike the base Assign, names are not checked for duplicates.
        const auto* S = dynamic_cast<const TKVRConstraintDef*>(&Source.GetItem(i));
        if (!S) throw EKVRException(errConstraintNotImplemented, "Not implemented yet");
        std::unique_ptr<TKVRMetaObjectDef> Def = S->NewEmpty();
        Def->Assign(*S);
        Items.push_back(std::move(Def));
    }
    // FItems is replaced only after every copy has succeeded.
    FItems = std::move(Items);
}

bool SameObjectName(std::string_view A, std::string_view B) noexcept { return host::SameName(A, B); }

bool SameObjectNameLowerCased(std::string_view A, std::string_view B) noexcept {
    // Names of different byte lengths never match. Otherwise each byte pair must be equal, or
    // equal after LowerCharA.
    if (A.size() != B.size()) return false;
    for (std::size_t i = 0; i < A.size(); ++i)
        if (A[i] != B[i] && platform::LowerCharA(A[i]) != platform::LowerCharA(B[i])) return false;
    return true;
}

// ---- field values in memory records ------------------------------------------------------------------------

void StoreFieldValue(const TKVRFieldDef& Field, std::int32_t FieldNo, const TKVRVariant& Value, std::uint8_t* Record) {
    std::uint8_t* Slot = Record + Field.MemoryOffset;
    const auto SlotSize = static_cast<std::size_t>(Field.MemoryDataSize);
    // For a null value, a non-BLOB slot is zeroed and a BLOB-family slot keeps its bytes. The
    // record's null bit for FieldNo is set either way.
    if (Value.IsNull()) {
        if (!IsBlobStorageType(Field.StorageType)) std::memset(Slot, 0, SlotSize);
        SetBitInBuffer(true, FieldNo, Record);
        return;
    }
    // The caller's value stays as it is: a borrowed view is cast (which gives it bytes of its own only
    // when the type changes).
    TKVRVariant Cast;
    Cast.Assign(Value, false);
    // The value is cast only when its storage type differs from the field's.
    if (Cast.GetStorageType() != Field.StorageType) Cast.CastTo(Field.StorageType);
    if (IsStringStorageType(Field.StorageType)) {
        // Size characters and the terminator always fit the slot.
        const std::size_t Unit = IsWideStringStorageType(Field.StorageType) ? 2 : 1;
        // Up to Size characters are copied, with a negative length treated as 0, and the rest of
        // the slot is zeroed. For example, a wide field with Size 10 given 14 characters gets 20
        // bytes copied.
        const std::size_t Count = std::min<std::size_t>(static_cast<std::size_t>(std::max(Cast.GetStringLength(), 0)),
                                                        static_cast<std::size_t>(Field.Size));
        std::memcpy(Slot, Cast.GetData(), Count * Unit);
        std::memset(Slot + Count * Unit, 0, SlotSize - Count * Unit);
    } else {
        // Other types copy at most the slot's size, and zero-fill the rest when the value is
        // shorter.
        const std::size_t Bytes = std::min(SlotSize, static_cast<std::size_t>(std::max(Cast.GetDataSize(), 0)));
        std::memcpy(Slot, Cast.GetData(), Bytes);
        std::memset(Slot + Bytes, 0, SlotSize - Bytes);
    }
    // The null bit is cleared only after the slot holds the value.
    SetBitInBuffer(false, FieldNo, Record);
}

void LoadFieldValue(const TKVRFieldDef& Field, std::int32_t FieldNo, const std::uint8_t* Record, TKVRVariant& Value) {
    // A field whose null bit is set comes back as a cleared variant of stUnknown.
    if (IsBitSet(FieldNo, Record)) {
        Value.Clear(stUnknown);
        return;
    }
    // Otherwise Value takes the slot's whole MemoryDataSize bytes, typed with the field's storage
    // type.
    Value.SetData(Record + Field.MemoryOffset, Field.MemoryDataSize, Field.StorageType, false);
}
