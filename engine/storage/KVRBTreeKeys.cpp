/*
 * Builds and orders the byte keys of B-tree indexes. SetIndexDef lays out one part per index
 * column (a NULL flag, then the whole value or a cut prefix) and calls ChooseComparison, which
 * picks either a direct loop over fixed-width kinds or the typed comparison of each column.
 * MakeKey writes a stored key from a memory record and remembers that record, so that CompareKeys
 * can later settle prefix ties by building full keys from records read through the source.
 * SetPartialLengths sets per-column lengths that both typed comparisons pass on. TKVRPageKeyRef
 * orders page-number keys by their signed i32 alone.
 */
#include "engine/storage/KVRBTreeKeys.h"

#include <algorithm>
#include <cstring>

#include "engine/foundation/KVRConverts.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "platform/CodePage.h"
#include "platform/Collation.h"

// A Size equal to TKVRRecordID::StoredSize is decoded and ordered through TKVRRecordID's
// operator<, so it is not a plain byte order. Any other size is compared with memcmp, and the
// result is folded to -1, 0 or 1.
int CompareKeyReferences(const std::uint8_t* Ref1, const std::uint8_t* Ref2, std::int32_t Size) noexcept {
    if (Size == TKVRRecordID::StoredSize) {
        const TKVRRecordID A = TKVRRecordID::Load(Ref1), B = TKVRRecordID::Load(Ref2);
        return A < B ? -1 : (B < A ? 1 : 0);
    }
    // A zero or negative Size compares nothing, and the references count as equal.
    const int R = Size > 0 ? std::memcmp(Ref1, Ref2, static_cast<std::size_t>(Size)) : 0;
    return R < 0 ? -1 : (R > 0 ? 1 : 0);
}

// ---- TKVRBTreeKeyRef -------------------------------------------------------------------------------------

void TKVRBTreeKeyRef::SetColumnCount(std::int32_t Count) { Columns.resize(static_cast<std::size_t>(std::max(Count, 0))); }

// An empty layout has no prefix column and gives false.
bool TKVRBTreeKeyRef::HasPrefixColumns() const {
    return std::any_of(Columns.begin(), Columns.end(),
                       [](const TKVRKeyColumn& C) { return C.PartKind == TKVRKeyColumn::PrefixPart; });
}

bool TKVRBTreeKeyRef::FitsPage(std::int32_t PageDataSize) const {
    // One entry size is used for both levels: the key plus the larger of the leaf value and the
    // 4-byte child page number. With KeySize 100, ValueSize 6 and PageDataSize 4096, Entry is 106
    // and (4096 - 18) / 106 = 38, which is at least 4. The int64 arithmetic keeps a large KeySize
    // from overflowing.
    const std::int64_t Entry = std::int64_t(KeySize) + std::max<std::int32_t>(ValueSize, TKVRBTreePageHeader::NodeValueSize);
    // KeySize must also fit the u16 KeySize field of the page header.
    return KeySize <= 0xFFFF && (std::int64_t(PageDataSize) - TKVRBTreePageHeader::Size) / Entry >= MinEntriesPerPage;
}

void TKVRBTreeKeyRef::CheckFitsPage(std::int32_t PageDataSize) const {
    // The reported limit is (PageDataSize - 18) / 4 minus the value size, and it is never below 0.
    // For 4096-byte pages and ValueSize 6 this is 4078 / 4 - 6 = 1013 bytes.
    if (!FitsPage(PageDataSize))
        throw EKVRException::Fmt(errIndexKeyTooLarge,
                                 "Index key of %d bytes is too large for index pages of %d bytes: at most %d bytes",
                                 {KeySize, PageDataSize,
                                  std::max<std::int32_t>(0, (PageDataSize - TKVRBTreePageHeader::Size) / MinEntriesPerPage -
                                                                std::max<std::int32_t>(ValueSize, 4))});
}

// ---- TKVRRecordKeyRef ------------------------------------------------------------------------------------

TKVRRecordKeyRef::TKVRRecordKeyRef() { ValueSize = TKVRRecordID::StoredSize; }

// The base call resizes Columns. FPartialLengths is reset to all -1 even when the count is
// unchanged.
void TKVRRecordKeyRef::SetColumnCount(std::int32_t Count) {
    // Sizing to the same count keeps the columns, and with them the comparison chosen for them.
    if (static_cast<std::size_t>(std::max(Count, 0)) != Columns.size()) {
        FFixedWidth = false;
        FSingleInteger = TFixedKind::Bytes;
        FFixedColumns.clear();
    }
    TKVRBTreeKeyRef::SetColumnCount(Count);
    // After this, FPartialLengths holds one entry per column.
    FPartialLengths.assign(Columns.size(), -1);
}

// Every cached choice and the remembered record are cleared before the new layout is built, so
// nothing from the previous layout reaches a comparison.
void TKVRRecordKeyRef::SetIndexDef(const TKVRIndexDef& IndexDef, IKVRIndexKeySource* Source) {
    FSource = Source;
    FCurrentRecord = nullptr;
    FFixedWidth = false;
    FSingleInteger = TFixedKind::Bytes;
    FFixedColumns.clear();
    // The scratch buffers are sized for the layout they served.
    FRecord = TKVRMemBlock();
    FFullKey1 = TKVRMemBlock();
    FFullKey2 = TKVRMemBlock();
    SetColumnCount(IndexDef.GetColumnCount());
    // Comparisons look at every column unless a caller narrows ColumnCount later.
    ColumnCount = IndexDef.GetColumnCount();
    KeySize = 0;
    FullKeySize = 0;
    if (!Source) throw EKVRException(errIndexKeyNoSource, "Pointer is nil");
    const TKVRFieldDefs* Fields = Source->GetIndexFieldDefs();
    if (!Fields) throw EKVRException(errIndexKeyNoFieldDefs, "Pointer is nil");
    // The offsets are running sums, so parts lie back to back in column order in both stored and
    // full keys.
    for (std::int32_t I = 0; I < ColumnCount; ++I) {
        const TKVRIndexColumn& IndexColumn = IndexDef.GetColumn(I);
        TKVRKeyColumn& C = Columns[static_cast<std::size_t>(I)];
        C.KeyOffset = KeySize;
        C.FullKeyOffset = FullKeySize;
        const std::int32_t FieldNo = Fields->IndexOfName(IndexColumn.GetFieldName());
        if (FieldNo < 0)
            throw EKVRException::Fmt(errIndexFieldNotFound, "Cannot find index field '%s'", {IndexColumn.GetFieldName()});
        const TKVRFieldDef& Field = Fields->GetFieldDef(FieldNo);
        if (IsBlobStorageType(Field.StorageType))
            throw EKVRException::Fmt(errIndexBlobField,
                                     "Cannot index BLOB field '%s'. Direct indexing of BLOB fields is not supported "
                                     "yet, please use CAST(blob_field, string) function to convert BLOB field to a "
                                     "string expression before indexing.",
                                     {Field.GetName()});
        C.FieldOffset = Field.MemoryOffset;
        C.FieldNo = FieldNo;
        C.StorageType = Field.StorageType;
        C.Descending = IndexColumn.Descending != 0;
        C.CaseInsensitive = IndexColumn.CaseInsensitive != 0;
        const std::int32_t MemorySize = Field.MemoryDataSize;
        // Only values that end where they end (texts, byte strings) can be cut; a UTF-16 text keeps whole
        // characters, so its 2-byte terminator stays aligned.
        std::int32_t Kept = std::max<std::int32_t>(IndexColumn.MaxIndexedSize, 0);
        // For example, a MaxIndexedSize of 41 on a UTF-16 text keeps 40 bytes, which is 20
        // characters.
        if (IsWideStringStorageType(C.StorageType)) Kept &= ~1;
        // Only variable-size types whose kept bytes fall short of the memory size are cut.
        // Example: a 256-byte text with MaxIndexedSize 40 gets PartSize 43 (flag, 40 bytes, 2 zero
        // bytes) and FullSize 257.
        if (GetFixedValueSize(C.StorageType) == 0 && Kept < MemorySize) {
            C.PartKind = TKVRKeyColumn::PrefixPart;
            // With PrefixPart equal to 2, KeptSize() = PartSize - 2 - 1 gives back Kept.
            C.PartSize = Kept + 3;
        } else {
            C.PartKind = TKVRKeyColumn::WholePart;
            C.PartSize = MemorySize + 1;
        }
        C.FullSize = MemorySize + 1;
        KeySize += C.PartSize;
        FullKeySize += C.FullSize;
    }
    // This is the size of the scratch record that FetchRecordFullKey reads into.
    FRecordSize = Fields->GetMemoryRecordSize();
    ChooseComparison();
}

// Prefix parts never qualify. Whole byte strings qualify at any size because they compare with
// memcmp over DataSize. Every other listed type qualifies only when its part holds its full fixed
// size. Any unlisted type, such as a text, returns false.
bool TKVRRecordKeyRef::FixedKindOf(const TKVRKeyColumn& Column, TFixedKind& Kind) {
    if (Column.PartKind != TKVRKeyColumn::WholePart) return false;
    switch (Column.StorageType) {
        case stShortInt: Kind = TFixedKind::Int8; break;
        case stSmallInt: Kind = TFixedKind::Int16; break;
        case stInteger: case stDate: Kind = TFixedKind::Int32; break;
        case stLargeInt: Kind = TFixedKind::Int64; break;
        case stByte: Kind = TFixedKind::UInt8; break;
        case stWord: Kind = TFixedKind::UInt16; break;
        case stCardinal: Kind = TFixedKind::UInt32; break;
        case stSingle: Kind = TFixedKind::Single; break;
        case stDouble: case stCurrency: Kind = TFixedKind::Double; break;
        case stExtended: Kind = TFixedKind::Extended; break;
        case stTime: Kind = TFixedKind::Time; break;
        case stDateTime: Kind = TFixedKind::DateTime; break;
        case stLogical: Kind = TFixedKind::Logical; break;
        case stBytes: Kind = TFixedKind::Bytes; return true;
        default: return false;
    }
    // A part narrower than its type is refused by the typed comparison; it stays on that path.
    return Column.PartSize - 1 >= GetFixedValueSize(Column.StorageType);
}

// The fixed-width path is chosen only when every column qualifies, and then stored and full keys
// share one layout. On the first column that does not qualify, the function returns early and
// leaves the typed path in force. An empty layout also stays typed.
void TKVRRecordKeyRef::ChooseComparison() {
    FFixedWidth = false;
    FSingleInteger = TFixedKind::Bytes;
    FFixedColumns.clear();
    if (Columns.empty()) return;
    std::vector<TFixedColumn> Fixed;
    Fixed.reserve(Columns.size());
    for (const TKVRKeyColumn& C : Columns) {
        TFixedKind Kind;
        // The offset test makes CompareFullKeys safe to route through the same loop.
        if (!FixedKindOf(C, Kind) || C.KeyOffset != C.FullKeyOffset) return;
        // DataSize leaves out the NULL flag byte.
        Fixed.push_back({C.KeyOffset, C.PartSize - 1, Kind, C.Descending});
    }
    FFixedColumns = std::move(Fixed);
    FFixedWidth = true;
    // The single-integer shortcut needs exactly one Int32 or Int64 column at offset 0, so its
    // value always starts at byte 1.
    if (FFixedColumns.size() == 1 && FFixedColumns[0].Offset == 0 &&
        (FFixedColumns[0].Kind == TFixedKind::Int32 || FFixedColumns[0].Kind == TFixedKind::Int64))
        FSingleInteger = FFixedColumns[0].Kind;
}

namespace {

// memcpy reads the value at any alignment, in the host byte order in which MakeKey copied it from
// the record.
template <typename T>
inline T LoadValue(const std::uint8_t* P) {
    T V;
    std::memcpy(&V, P, sizeof V);
    return V;
}

// -1, 0 or 1 by < both ways, as the typed comparison orders: values neither below nor above each other
// (-0.0 and 0.0; NaN and anything) are equal.
template <typename T>
inline int OrderOf(T A, T B) {
    return A < B ? -1 : (B < A ? 1 : 0);
}

// The order of two non-NULL values of a fixed-width kind.
[[gnu::always_inline]] inline int CompareFixedValues(TKVRRecordKeyRef::TFixedKind Kind, const std::uint8_t* Data1,
                                                     const std::uint8_t* Data2, std::int32_t DataSize) {
    using TFixedKind = TKVRRecordKeyRef::TFixedKind;
    // Each case decodes both values as the same type and orders them by OrderOf, so the result is
    // always -1, 0 or 1.
    switch (Kind) {
        case TFixedKind::Int8: return OrderOf(LoadValue<std::int8_t>(Data1), LoadValue<std::int8_t>(Data2));
        case TFixedKind::Int16: return OrderOf(LoadValue<std::int16_t>(Data1), LoadValue<std::int16_t>(Data2));
        case TFixedKind::Int32: return OrderOf(LoadValue<std::int32_t>(Data1), LoadValue<std::int32_t>(Data2));
        case TFixedKind::Int64: return OrderOf(LoadValue<std::int64_t>(Data1), LoadValue<std::int64_t>(Data2));
        case TFixedKind::UInt8: return OrderOf(Data1[0], Data2[0]);
        case TFixedKind::UInt16: return OrderOf(LoadValue<std::uint16_t>(Data1), LoadValue<std::uint16_t>(Data2));
        case TFixedKind::UInt32: return OrderOf(LoadValue<std::uint32_t>(Data1), LoadValue<std::uint32_t>(Data2));
        case TFixedKind::Single: return OrderOf(LoadValue<float>(Data1), LoadValue<float>(Data2));
        case TFixedKind::Double: return OrderOf(LoadValue<double>(Data1), LoadValue<double>(Data2));
        case TFixedKind::Extended: {
            // The 10 bytes of an x87 extended value, read as the typed comparison reads them.
            long double A = 0, B = 0;
            std::memcpy(&A, Data1, 10);
            std::memcpy(&B, Data2, 10);
            return OrderOf(A, B);
        }
        case TFixedKind::Time:
            // Times are ordered by StoredTimeOfDay of the stored i32, not by the raw integers.
            return OrderOf(StoredTimeOfDay(LoadValue<std::int32_t>(Data1)), StoredTimeOfDay(LoadValue<std::int32_t>(Data2)));
        case TFixedKind::DateTime: {
            // The day (first 4 bytes) decides first. Only on equal days is the time at offset 4
            // compared.
            const int R = OrderOf(LoadValue<std::int32_t>(Data1), LoadValue<std::int32_t>(Data2));
            return R != 0 ? R
                          : OrderOf(StoredTimeOfDay(LoadValue<std::int32_t>(Data1 + 4)),
                                    StoredTimeOfDay(LoadValue<std::int32_t>(Data2 + 4)));
        }
        case TFixedKind::Logical:
            // Any nonzero i16 is true, so 1 and -1 are equal, and false sorts below true.
            return OrderOf(LoadValue<std::int16_t>(Data1) != 0, LoadValue<std::int16_t>(Data2) != 0);
        case TFixedKind::Bytes: {
            const int R = std::memcmp(Data1, Data2, static_cast<std::size_t>(DataSize));
            return R < 0 ? -1 : (R > 0 ? 1 : 0);
        }
    }
    // No listed kind reaches this line; it returns "equal".
    return 0;
}

}  // namespace

// The key has the NULL flag at byte 0 and the value at byte 1.
template <typename T>
int TKVRRecordKeyRef::CompareSingleInteger(const std::uint8_t* Key1, const std::uint8_t* Key2) const {
    // A ColumnCount below 1 compares no columns, so all keys are equal.
    if (ColumnCount < 1) return 0;
    int R;
    // Two NULLs are equal, and a NULL sorts before any value. Example: Key1 NULL and Key2 = 5
    // gives -1, or 1 on a descending column.
    if ((Key1[0] | Key2[0]) != 0) {
        if (Key1[0] != 0 && Key2[0] != 0) return 0;
        R = Key1[0] != 0 ? -1 : 1;
    } else {
        R = OrderOf(LoadValue<T>(Key1 + 1), LoadValue<T>(Key2 + 1));
    }
    return FFixedColumns[0].Descending ? -R : R;
}

int TKVRRecordKeyRef::CompareFixedKeys(const std::uint8_t* Key1, const std::uint8_t* Key2) const {
    if (FSingleInteger == TFixedKind::Int32) return CompareSingleInteger<std::int32_t>(Key1, Key2);
    if (FSingleInteger == TFixedKind::Int64) return CompareSingleInteger<std::int64_t>(Key1, Key2);
    // ColumnCount may be smaller than the layout, and then only the leading columns decide.
    // Example: ColumnCount 1 over 3 columns compares only the first.
    const std::size_t Count = std::min(static_cast<std::size_t>(std::max(ColumnCount, 0)), FFixedColumns.size());
    for (std::size_t I = 0; I < Count; ++I) {
        const TFixedColumn& C = FFixedColumns[I];
        const std::uint8_t* P1 = Key1 + C.Offset;
        const std::uint8_t* P2 = Key2 + C.Offset;
        int R;
        if ((P1[0] | P2[0]) != 0) {
            // NULL before every value, equal to NULL; the data bytes of a NULL part are never read.
            if (P1[0] != 0 && P2[0] != 0) continue;
            R = P1[0] != 0 ? -1 : 1;
        } else {
            R = CompareFixedValues(C.Kind, P1 + 1, P2 + 1, C.DataSize);
            if (R == 0) continue;
        }
        // Descending flips only the column that decided, as each column carries its own direction.
        return C.Descending ? -R : R;
    }
    return 0;
}

// Record is remembered before any byte is written, so CompareRecords can use it when RecordID1 is
// nil.
void TKVRRecordKeyRef::MakeKey(const std::uint8_t* Record, std::uint8_t* Key) {
    FCurrentRecord = Record;
    for (const TKVRKeyColumn& C : Columns) {
        std::uint8_t* Part = Key + C.KeyOffset;
        const std::int32_t Kept = C.KeptSize();
        // IsBitSet with FieldNo tests the field's NULL bit in the record.
        if (IsBitSet(C.FieldNo, Record)) {
            Part[0] = 1;
            // Zeroing the data of a NULL part fixes every byte of the key, whatever the record
            // held there.
            std::memset(Part + 1, 0, static_cast<std::size_t>(C.PartSize - 1));
        } else {
            Part[0] = 0;
            // For a whole part, Kept is the field's memory size, so the part is filled exactly.
            std::memcpy(Part + 1, Record + C.FieldOffset, static_cast<std::size_t>(Kept));
            if (C.PartKind == TKVRKeyColumn::PrefixPart) {
                // The two zero bytes end a cut value: Kept is even for UTF-16 texts, so they form
                // one aligned 2-byte terminator, and one zero byte ends a narrow text.
                Part[1 + Kept] = 0;
                Part[2 + Kept] = 0;
            }
        }
    }
}

// This mirrors MakeKey with every column whole (FullSize - 1 data bytes) and leaves FCurrentRecord
// alone.
void TKVRRecordKeyRef::MakeFullKey(const std::uint8_t* Record, std::uint8_t* FullKey) const {
    for (const TKVRKeyColumn& C : Columns) {
        std::uint8_t* Part = FullKey + C.FullKeyOffset;
        if (IsBitSet(C.FieldNo, Record)) {
            Part[0] = 1;
            std::memset(Part + 1, 0, static_cast<std::size_t>(C.FullSize - 1));
        } else {
            Part[0] = 0;
            std::memcpy(Part + 1, Record + C.FieldOffset, static_cast<std::size_t>(C.FullSize - 1));
        }
    }
}

void TKVRRecordKeyRef::FetchRecordFullKey(const std::uint8_t* RecordID, std::uint8_t* FullKey, std::int32_t SessionID) {
    // The record buffer is allocated zero-filled on first use and has at least 1 byte.
    if (!FRecord) FRecord = TKVRMemBlock(std::max(FRecordSize, 1), true);
    if (!FSource || !FSource->ReadIndexRecord(SessionID, TKVRRecordID::Load(RecordID), FRecord.Data()))
        throw EKVRException(errIndexRecordUnreadable, "Cannot retrieve record for index");
    MakeFullKey(FRecord.Data(), FullKey);
}

// A length of -1 means the column compares whole. NULL fields, non-string columns and every column
// when Partial is false get -1.
void TKVRRecordKeyRef::SetPartialLengths(const std::uint8_t* Record, bool Partial) {
    for (std::size_t I = 0; I < Columns.size(); ++I) {
        const TKVRKeyColumn& C = Columns[I];
        std::int32_t Length = -1;
        if (Partial && IsStringStorageType(C.StorageType) && !IsBitSet(C.FieldNo, Record)) {
            const std::uint8_t* Text = Record + C.FieldOffset;
            const std::int32_t Slot = C.FullSize - 1;
            if (IsWideStringStorageType(C.StorageType)) {
                // For UTF-16 the length counts characters, bounded by the slot's Slot / 2
                // characters.
                Length = std::int32_t(platform::WideTextLength(Text, std::size_t(Slot / 2)));
            } else {
                const void* Zero = std::memchr(Text, 0, static_cast<std::size_t>(Slot));
                // For narrow text the length is the number of bytes before the first zero, or the
                // whole slot when none is found. Example: "abc" in a 20-byte slot gives 3.
                Length = Zero ? std::int32_t(static_cast<const std::uint8_t*>(Zero) - Text) : Slot;
            }
        }
        FPartialLengths[I] = Length;
    }
}

// Example with Kept 4: "abcdef" fills the prefix and may differ later, while "ab" ends inside it
// and is held whole.
bool TKVRRecordKeyRef::FillsPrefix(const TKVRKeyColumn& Column, const std::uint8_t* Data) {
    const std::int32_t Kept = Column.KeptSize();
    if (IsWideStringStorageType(Column.StorageType))
        return platform::WideTextLength(Data, std::size_t(Kept / 2)) == std::size_t(Kept / 2);
    if (IsStringStorageType(Column.StorageType)) return std::memchr(Data, 0, static_cast<std::size_t>(Kept)) == nullptr;
    return true;  // byte strings have no terminator: any cut may hide a difference
}

bool TKVRRecordKeyRef::SamePrimaryPrefix(const TKVRKeyColumn& Column, const std::uint8_t* Data1,
                                         const std::uint8_t* Data2) {
    const auto Kept = static_cast<std::size_t>(Column.KeptSize());
    if (IsWideStringStorageType(Column.StorageType)) {
        // The little-endian code units are decoded into strings so that the platform collation can
        // weigh them.
        std::u16string A(Kept / 2, u'\0'), B(Kept / 2, u'\0');
        for (std::size_t i = 0; i < Kept / 2; ++i) {
            A[i] = char16_t(LoadLE16(Data1 + 2 * i));
            B[i] = char16_t(LoadLE16(Data2 + 2 * i));
        }
        return platform::SamePrimaryW(A, B);
    }
    if (IsStringStorageType(Column.StorageType))
        return platform::SamePrimaryA({reinterpret_cast<const char*>(Data1), Kept},
                                      {reinterpret_cast<const char*>(Data2), Kept});
    // Only strings reach here otherwise, so this line covers byte strings.
    return false;  // byte strings: different bytes are different values, whatever follows
}

// Both full-key buffers are allocated together and released together in SetIndexDef, so checking
// only FFullKey1 is enough.
int TKVRRecordKeyRef::CompareRecords(std::int32_t SessionID, const std::uint8_t* RecordID1, const std::uint8_t* RecordID2) {
    if (!FFullKey1) {
        FFullKey1 = AllocFullKey();
        FFullKey2 = AllocFullKey();
    }
    // The counter goes up before the reads, so a tie whose read throws is counted too.
    ++FResolvedTies;
    // Both fetches share FRecord. Each full key is built before the next read overwrites the
    // buffer.
    FetchRecordFullKey(RecordID2, FFullKey2.Data(), SessionID);
    if (RecordID1) {
        FetchRecordFullKey(RecordID1, FFullKey1.Data(), SessionID);
    } else {
        // With no RecordID1, side 1 is the record last passed to MakeKey.
        MakeFullKey(FCurrentRecord, FFullKey1.Data());
    }
    // The full-key comparison applies each column's Descending itself, which is why callers must
    // not flip its result.
    return CompareFullKeys(FFullKey1.Data(), FFullKey2.Data());
}

int TKVRRecordKeyRef::CompareKeys(const std::uint8_t* Key1, const std::uint8_t* Key2, bool Resolve, std::int32_t SessionID,
                                  const std::uint8_t* RecordID1, const std::uint8_t* RecordID2) {
    // Whole fixed-width parts hold their values whole: no tie is left for the records to settle.
    if (FFixedWidth) return CompareFixedKeys(Key1, Key2);
    return CompareTypedKeys(Key1, Key2, Resolve, SessionID, RecordID1, RecordID2);
}

int TKVRRecordKeyRef::CompareFullKeys(const std::uint8_t* FullKey1, const std::uint8_t* FullKey2) {
    if (FFixedWidth) return CompareFixedKeys(FullKey1, FullKey2);
    return CompareTypedFullKeys(FullKey1, FullKey2);
}

int TKVRRecordKeyRef::CompareTypedKeys(const std::uint8_t* Key1, const std::uint8_t* Key2, bool Resolve,
                                       std::int32_t SessionID, const std::uint8_t* RecordID1,
                                       const std::uint8_t* RecordID2) {
    // The count is limited by both ColumnCount and the columns actually laid out.
    const std::int32_t Count = std::min<std::int32_t>(ColumnCount, GetColumnCount());
    for (std::int32_t I = 0; I < Count; ++I) {
        const TKVRKeyColumn& C = Columns[static_cast<std::size_t>(I)];
        const std::uint8_t* P1 = Key1 + C.KeyOffset;
        const std::uint8_t* P2 = Key2 + C.KeyOffset;
        const bool Null1 = P1[0] != 0, Null2 = P2[0] != 0;
        const std::int32_t Partial = FPartialLengths[static_cast<std::size_t>(I)];
        // This caps a partial length at the part's data: PartSize for a whole part, Kept + 1 for a
        // prefix. Example: Partial 10 on a prefix with Kept 4 (PartSize 7) gives 5. A Partial of
        // -1 stays -1.
        const std::int32_t Length = std::min(Partial, C.PartSize - C.PartKind);
        // The compared data includes a prefix part's two trailing zero bytes.
        int R = CompareTypedValues(P1 + 1, C.PartSize - 1, P2 + 1, C.PartSize - 1, C.StorageType, C.StorageType,
                                   Null1, Null2, Length, C.CaseInsensitive);
        // Prefixes hide a difference only when both values run on past them: the stored keys cannot order
        // them when the prefixes are equal, nor when they differ only in accents or case, which a letter
        // after the prefix outweighs. Resolve lets the records decide over every column (already in index
        // direction). Values the prefix holds whole are equal, and the next column decides.
        if (C.PartKind == TKVRKeyColumn::PrefixPart && !Null1 && !Null2 && FillsPrefix(C, P1 + 1) &&
            FillsPrefix(C, P2 + 1) && (R == 0 || SamePrimaryPrefix(C, P1 + 1, P2 + 1))) {
            if (!Resolve) return 0;
            // A record on each side is needed to settle the tie. Without them, the prefix counts
            // as equal and the next column decides.
            if (RecordID2 && (RecordID1 || FCurrentRecord)) return CompareRecords(SessionID, RecordID1, RecordID2);
            continue;
        }
        // Direction is applied after the tie test, so the sign of R plays no part in detecting a
        // prefix tie.
        if (C.Descending) R = -R;
        if (R != 0) return R;
    }
    return 0;
}

int TKVRRecordKeyRef::CompareTypedFullKeys(const std::uint8_t* FullKey1, const std::uint8_t* FullKey2) {
    const std::int32_t Count = std::min<std::int32_t>(ColumnCount, GetColumnCount());
    for (std::int32_t I = 0; I < Count; ++I) {
        const TKVRKeyColumn& C = Columns[static_cast<std::size_t>(I)];
        const std::uint8_t* P1 = FullKey1 + C.FullKeyOffset;
        const std::uint8_t* P2 = FullKey2 + C.FullKeyOffset;
        // Full parts hold the whole slot, so partial lengths are passed without being capped.
        int R = CompareTypedValues(P1 + 1, C.FullSize - 1, P2 + 1, C.FullSize - 1, C.StorageType, C.StorageType,
                                   P1[0] != 0, P2[0] != 0, FPartialLengths[static_cast<std::size_t>(I)],
                                   C.CaseInsensitive);
        if (C.Descending) R = -R;
        if (R != 0) return R;
    }
    return 0;
}

// ---- TKVRPageKeyRef --------------------------------------------------------------------------------------

TKVRPageKeyRef::TKVRPageKeyRef() {
    // A single INTEGER column at offset 0 gives the base fields a consistent layout. The part has
    // no NULL flag, and the comparisons here never read Columns.
    SetColumnCount(1);
    ColumnCount = 1;
    TKVRKeyColumn& C = Columns[0];
    C.PartSize = 4;
    C.FullSize = 4;
    C.StorageType = stInteger;
    KeySize = 4;
    FullKeySize = 4;
    // For FitsPage, an entry is 4 + max(2, 4) = 8 bytes.
    ValueSize = 2;
}

int TKVRPageKeyRef::CompareKeys(const std::uint8_t* Key1, const std::uint8_t* Key2, bool, std::int32_t,
                                const std::uint8_t*, const std::uint8_t*) {
    // The page numbers are read as little-endian signed i32, so -1 sorts below 0.
    const std::int32_t A = PageNoOf(Key1), B = PageNoOf(Key2);
    return A < B ? -1 : (B < A ? 1 : 0);
}

int TKVRPageKeyRef::CompareFullKeys(const std::uint8_t* FullKey1, const std::uint8_t* FullKey2) {
    // Full keys have the same 4-byte form, so they reuse the stored-key order.
    return CompareKeys(FullKey1, FullKey2, false, -1, nullptr, nullptr);
}
