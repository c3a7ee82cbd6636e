/*
 * Implements the non-virtual parts of sessions and cursors: a session's list of named objects, and
 * a cursor's buffer sizes, definitions and the conversions that move one field between an engine
 * record and a dataset buffer or variant. Field access maps a projected field number to its table
 * column through ProjectedColumn. It then tests or sets that column's NULL bit in the record and
 * converts between the slot's stored width and the dataset's width. SetRecordDataSize must run
 * before AllocRecordBuffer or AllocKeyBuffer, which read the sizes it derives. Changing the index,
 * range or prepared filter resets the record bitmap, and one process-wide registered factory
 * supplies the cursor expressions.
 */
#include "engine/storage/KVRCursor.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRMemory.h"
#include "platform/CodePage.h"

namespace {

// Shared by every out-of-range field-number error; its two %d take the rejected number and the
// count it was checked against.
constexpr const char* InvalidFieldNo = "Invalid field number - FieldNo = %d, FieldCount = %d";

// A string data type that is not UTF-16; SetFieldData uses it to test and store texts one byte per
// character.
bool IsNarrowTextType(TKVRDataType T) { return IsStringDataType(T) && !IsWideStringDataType(T); }

// Takes the offending value already rendered as text, so integer, float and text callers share one
// message; [[noreturn]] means a caller's store after it runs only on success.
[[noreturn]] void RaiseOutOfRange(const TKVRFieldDef& F, const std::string& Value) {
    throw EKVRException::Fmt(errFieldValueOutOfRange, "Value %s is out of range for field '%s'", {Value, F.GetName()});
}

// Value must lie in Lo .. Hi for the field's column.
void CheckRange(const TKVRFieldDef& F, std::int64_t Value, std::int64_t Lo, std::int64_t Hi) {
    // Both bounds are inclusive: for an int8 slot Lo = -128 and Hi = 127, so 127 passes and 128
    // raises.
    if (Value < Lo || Value > Hi) RaiseOutOfRange(F, std::to_string(Value));
}

// A dataset integer of type TIn stored into a column slot of type TSlot; 37700 when it does not fit.
template <typename TIn, typename TSlot>
void StoreInteger(const TKVRFieldDef& F, const void* Data, std::uint8_t* Slot) {
    // Widening to int64 first lets signed and unsigned limits compare without wrapping; a uint16
    // value of 300 bound for a uint8 slot loads as 300 and fails Hi = 255.
    const std::int64_t V = LoadRaw<TIn>(Data);
    CheckRange(F, V, std::numeric_limits<TSlot>::min(), std::numeric_limits<TSlot>::max());
    // The narrowing cast runs only after CheckRange passed, so it never drops bits.
    StoreRaw<TSlot>(Slot, static_cast<TSlot>(V));
}

// Only NaN is refused here; infinities are left to each type's own check.
void CheckNotNaN(const TKVRFieldDef& F, double Value) {
    if (std::isnan(Value))
        throw EKVRException::Fmt(errValueIsNaN, "Invalid floating point value NaN for %s", {F.GetName()});
}

// Characters of a zero-terminated 8-bit text, at most Max.
std::size_t NarrowLength(const std::uint8_t* Text, std::size_t Max) {
    // Returns the offset of the first zero byte within Max. "AB\0" with Max 10 gives 2, while ten
    // non-zero bytes give 10, which callers treat as a full or too-long text.
    const void* Zero = std::memchr(Text, 0, Max);
    return Zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(Zero) - Text) : Max;
}

// Writes Count characters of a text (Unit bytes each) into a slot of SlotSize bytes, then zeroes the rest,
// terminator included. Count never exceeds the field's Size, so the terminator always fits.
void StoreText(std::uint8_t* Slot, std::int32_t SlotSize, const void* Text, std::size_t Count, std::size_t Unit) {
    // For Count 3, Unit 2 and SlotSize 10, six bytes are copied and four zeroed; Bytes must not
    // exceed SlotSize.
    const std::size_t Bytes = Count * Unit;
    std::memcpy(Slot, Text, Bytes);
    std::memset(Slot + Bytes, 0, static_cast<std::size_t>(SlotSize) - Bytes);
}

}  // namespace

// ---- TKVRBaseSession ----------------------------------------------------------------------------------------

void TKVRBaseSession::AddNamedObject(std::unique_ptr<TKVRSessionNamedObject> Obj) {
    // A new object without an ID (-1) matches by name, any other by ID; only the first match is
    // found, so at most one older entry is replaced.
    const auto It = std::find_if(FNamedObjects.begin(), FNamedObjects.end(), [&Obj](const auto& Existing) {
        return Obj->ObjectID == -1 ? SameObjectName(Existing->Name, Obj->Name) : Existing->ObjectID == Obj->ObjectID;
    });
    // Erasing destroys the old object, so pointers that FindNamedObjectByName or
    // FindNamedObjectByID returned for it are no longer valid.
    if (It != FNamedObjects.end()) FNamedObjects.erase(It);
    // The object is always appended, so a replacement moves to the end of the list.
    FNamedObjects.push_back(std::move(Obj));
}

// Linear scan in list order; the first match wins.
TKVRSessionNamedObject* TKVRBaseSession::FindNamedObjectByName(std::string_view Name) {
    for (const auto& Obj : FNamedObjects)
        if (SameObjectName(Obj->Name, Name)) return Obj.get();
    return nullptr;
}

// Objects added without an ID keep -1, so a search for -1 returns the first of them.
TKVRSessionNamedObject* TKVRBaseSession::FindNamedObjectByID(std::int32_t ObjectID) {
    for (const auto& Obj : FNamedObjects)
        if (Obj->ObjectID == ObjectID) return Obj.get();
    return nullptr;
}

// Removes only the first object with that ID; an unknown ID does nothing.
void TKVRBaseSession::RemoveNamedObject(std::int32_t ObjectID) {
    const auto It = std::find_if(FNamedObjects.begin(), FNamedObjects.end(),
                                 [ObjectID](const auto& Obj) { return Obj->ObjectID == ObjectID; });
    if (It != FNamedObjects.end()) FNamedObjects.erase(It);
}

// ---- TKVRCursor: definitions and buffers ---------------------------------------------------------------------

TKVRCursor::TKVRCursor() = default;
TKVRCursor::~TKVRCursor() = default;

// ProjectedFieldDefs hold copies made by SetProjection, so a rename here does not change their
// names.
void TKVRCursor::RenameField(std::string_view OldName, std::string_view NewName) {
    TKVRFieldDef* Field = FieldDefs.FindFieldDef(OldName);
    if (!Field)
        throw EKVRException::Fmt(errCursorRenameFieldNotFound, "Field '%s' not found", {std::string(OldName)});
    // Renaming a field to its own name finds the field itself here and raises the already-exists
    // error.
    if (FieldDefs.FindFieldDef(NewName))
        throw EKVRException::Fmt(errCursorRenameFieldExists, "Cannot rename field '%s'. Field '%s' already exists",
                                 {std::string(OldName), std::string(NewName)});
    Field->SetName(NewName);
}

TKVRIndexDefs& TKVRCursor::GetIndexDefs() { return IndexDefs; }

// FreeAndNillMem clears the caller's pointer through the reference.
void TKVRCursor::FreeRecordBuffer(std::uint8_t*& Buffer) { MemoryManager.FreeAndNillMem(Buffer); }

// The name is kept even when no index has it; IndexID then stays -1 and HasCurrentIndex is false.
void TKVRCursor::SetIndexName(std::string_view Name) {
    IndexName = std::string(Name);
    const TKVRIndexDef* Def = IndexDefs.FindIndexDef(Name);
    IndexID = Def ? Def->ObjectID : -1;
    // A bitmap in the order of another index numbers other positions.
    ResetFilterBitmap();
}

// With D = 100 and CalcFieldsSize 16: BookmarkOffset 100, KeyBufferSize 106, RecordSize 107,
// RecordBufferSize 123 and CalcFieldsOffset 107. CalcFieldsSize must therefore be set before this
// call.
void TKVRCursor::SetRecordDataSize(std::int32_t D) {
    BookmarkOffset = D;
    KeyBufferSize = D + TKVRRecordID::StoredSize;
    RecordSize = D + RecordTrailerSize;
    RecordBufferSize = RecordSize + CalcFieldsSize;
    CalcFieldsOffset = RecordSize;
}

std::uint8_t* TKVRCursor::AllocRecordBuffer() const {
    return static_cast<std::uint8_t*>(MemoryManager.AllocMem(RecordBufferSize));
}

std::uint8_t* TKVRCursor::AllocKeyBuffer() const {
    return static_cast<std::uint8_t*>(MemoryManager.AllocMem(KeyBufferSize));
}

// Zeroing first gives the trailer and every slot byte a known value before the virtual InitRecord
// fills the record part.
void TKVRCursor::InitKeyBuffer(std::uint8_t* KeyBuffer) {
    std::memset(KeyBuffer, 0, static_cast<std::size_t>(KeyBufferSize));
    InitRecord(KeyBuffer, false);
}

void TKVRCursor::PadStringFields(std::uint8_t* KeyBuffer) const {
    for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
        const TKVRFieldDef& F = FieldDefs.GetFieldDef(i);
        // Relies on stChar .. stWideString forming one contiguous run of storage types; every
        // other field is skipped.
        if (F.StorageType < stChar || F.StorageType > stWideString) continue;
        std::uint8_t* Slot = KeyBuffer + F.MemoryOffset;
        const auto SlotSize = static_cast<std::size_t>(F.MemoryDataSize);
        std::size_t Keep = 0;
        // A NULL field keeps 0 bytes, so its whole slot is zeroed.
        if (!IsBitSet(i, KeyBuffer)) {
            // Wide lengths count UTF-16 units and are doubled into bytes: "AB" in a 20-byte slot
            // keeps 4 bytes and zeroes 16.
            Keep = IsWideStringStorageType(F.StorageType) ? platform::WideTextLength(Slot, SlotSize / 2) * 2
                                                           : NarrowLength(Slot, SlotSize);
        }
        if (Keep < SlotSize) std::memset(Slot + Keep, 0, SlotSize - Keep);
    }
}

// ---- TKVRCursor: field access --------------------------------------------------------------------------------

const TKVRFieldDef& TKVRCursor::ProjectedColumn(std::int32_t FieldNo, std::int32_t Code) const {
    // Checks against the projected list, not the table; Code lets each caller raise its own error
    // number.
    if (FieldNo < 0 || FieldNo >= ProjectedFieldDefs.GetCount())
        throw EKVRException::Fmt(Code, InvalidFieldNo, {FieldNo, ProjectedFieldDefs.GetCount()});
    return ProjectedFieldDefs.GetFieldDef(FieldNo);
}

bool TKVRCursor::GetFieldData(std::int32_t FieldNo, void* Data, const std::uint8_t* RecordBuffer) const {
    // The PhysicalFieldNo a projected copy carries is checked again against FieldDefs, since it
    // was taken when SetProjection ran.
    const std::int32_t P = ProjectedColumn(FieldNo, errGetFieldDataNo).PhysicalFieldNo;
    if (P < 0 || P >= FieldDefs.GetCount())
        throw EKVRException::Fmt(errGetFieldDataColumn, InvalidFieldNo, {P, FieldDefs.GetCount()});
    const TKVRFieldDef& F = FieldDefs.GetFieldDef(P);
    const bool NotNull = !IsBitSet(P, RecordBuffer);
    // Without Data only the NULL test is made. A NULL column leaves Data untouched, and a non-NULL
    // BLOB answers true with nothing copied.
    if (!Data || !NotNull || IsBlobDataType(F.DataType)) return NotNull;
    const std::uint8_t* Slot = RecordBuffer + F.MemoryOffset;
    // The slot must have the size its storage type gives; anything else is a damaged definition.
    const auto Expect = [&](std::int32_t Size) {
        // Guards every widening read; the default branch copies MemoryDataSize bytes with no such
        // check.
        if (F.MemoryDataSize != Size)
            throw EKVRException::Fmt(errGetFieldDataCopy,
                                     "Error getting field data - FieldNo = %d, MemoryOffset = %d, MemoryDataSize = %d",
                                     {FieldNo, F.MemoryOffset, F.MemoryDataSize});
    };
    switch (F.DataType) {
        // Each case widens per the header's table: a dtShortInt byte 0xFF is read as int8 -1 and
        // stored as int16 -1, while dtByte 0xFF becomes 255.
        case dtShortInt: Expect(1); StoreRaw<std::int16_t>(Data, LoadRaw<std::int8_t>(Slot)); break;
        case dtByte: Expect(1); StoreRaw<std::uint16_t>(Data, Slot[0]); break;
        case dtAutoIncShortInt: Expect(1); StoreRaw<std::int32_t>(Data, LoadRaw<std::int8_t>(Slot)); break;
        case dtAutoIncSmallInt: Expect(2); StoreRaw<std::int32_t>(Data, LoadRaw<std::int16_t>(Slot)); break;
        case dtAutoIncByte: Expect(1); StoreRaw<std::int32_t>(Data, Slot[0]); break;
        case dtAutoIncWord: Expect(2); StoreRaw<std::int32_t>(Data, LoadRaw<std::uint16_t>(Slot)); break;
        case dtCardinal: Expect(4); StoreRaw<std::uint64_t>(Data, LoadRaw<std::uint32_t>(Slot)); break;
        case dtSingle: Expect(4); StoreRaw<double>(Data, LoadRaw<float>(Slot)); break;
        case dtExtended: {
            Expect(10);
            long double X = 0;
            // Only the ten stored bytes are copied; X was zeroed, so any further bytes of a wider
            // long double stay zero.
            std::memcpy(&X, Slot, 10);
            // Beyond a double's range the dataset sees an infinity of the value's sign.
            constexpr double Inf = std::numeric_limits<double>::infinity();
            // A finite 1e400L exceeds DBL_MAX and becomes +infinity; NaN and infinities take the
            // plain cast.
            const double D = std::isfinite(X) && std::fabs(X) > DBL_MAX ? (std::signbit(X) ? -Inf : Inf)
                                                                         : static_cast<double>(X);
            StoreRaw<double>(Data, D);
            break;
        }
        // The dataset buffer must hold MemoryDataSize bytes for any type not listed.
        default: std::memcpy(Data, Slot, static_cast<std::size_t>(F.MemoryDataSize)); break;
    }
    return true;
}

void TKVRCursor::SetFieldData(std::int32_t FieldNo, const void* Data, std::uint8_t* RecordBuffer) {
    const std::int32_t P = ProjectedColumn(FieldNo, errSetFieldDataNo).PhysicalFieldNo;
    if (P < 0 || P >= FieldDefs.GetCount())
        throw EKVRException::Fmt(errSetFieldDataColumn, InvalidFieldNo, {P, FieldDefs.GetCount()});
    const TKVRFieldDef& F = FieldDefs.GetFieldDef(P);
    std::uint8_t* Slot = RecordBuffer + F.MemoryOffset;
    const auto SlotSize = static_cast<std::size_t>(F.MemoryDataSize);
    const bool Wide = IsWideStringDataType(F.DataType);
    // An empty text, whose first 8-bit or UTF-16 unit is zero, counts as NULL just like a missing
    // Data pointer.
    const bool Null = !Data || (IsNarrowTextType(F.DataType) && *static_cast<const std::uint8_t*>(Data) == 0) ||
                      (Wide && LoadRaw<char16_t>(Data) == 0);
    if (Null) {
        // A BLOB field keeps its stored reference: its owner frees the value.
        if (!IsBlobDataType(F.DataType)) std::memset(Slot, 0, SlotSize);
        // The slot is zeroed before the NULL bit is set, so all NULLs of a column are byte-equal.
        SetBitInBuffer(true, P, RecordBuffer);
        return;
    }
    // This test comes after the NULL branch, so a BLOB can still be cleared through field data.
    if (IsBlobDataType(F.DataType))
        throw EKVRException::Fmt(errFieldDataUnsupported, "Field '%s' of type %s cannot be set through field data",
                                 {F.GetName(), std::string(DataTypeName(F.DataType))});
    // Everything is checked before the slot changes.
    switch (F.DataType) {
        // Template arguments are the dataset width, then the slot width; dtCardinal reads eight
        // bytes and accepts 0 .. 4294967295.
        case dtShortInt: StoreInteger<std::int16_t, std::int8_t>(F, Data, Slot); break;
        case dtByte: StoreInteger<std::uint16_t, std::uint8_t>(F, Data, Slot); break;
        case dtAutoIncShortInt: StoreInteger<std::int32_t, std::int8_t>(F, Data, Slot); break;
        case dtAutoIncSmallInt: StoreInteger<std::int32_t, std::int16_t>(F, Data, Slot); break;
        case dtAutoIncByte: StoreInteger<std::int32_t, std::uint8_t>(F, Data, Slot); break;
        case dtAutoIncWord: StoreInteger<std::int32_t, std::uint16_t>(F, Data, Slot); break;
        case dtCardinal: StoreInteger<std::int64_t, std::uint32_t>(F, Data, Slot); break;
        case dtSingle: {
            const auto V = LoadRaw<double>(Data);
            CheckNotNaN(F, V);
            // Refused only when it rounds to no float at all (FLT_MAX written as a double's text rounds back).
            const auto X = static_cast<float>(V);
            // 1e39 rounds to infinity and is refused; an infinite input is not refused and is
            // stored as infinity.
            if (std::isinf(X) && std::isfinite(V)) RaiseOutOfRange(F, std::to_string(V));
            StoreRaw<float>(Slot, X);
            break;
        }
        case dtExtended: {
            const auto V = LoadRaw<double>(Data);
            CheckNotNaN(F, V);
            // Widening a double to long double is exact, so no range check is needed.
            const long double X = V;
            // Writes the same ten bytes that GetFieldData reads back.
            std::memcpy(Slot, &X, 10);
            break;
        }
        case dtDouble:
        case dtCurrency: {
            // The bytes are copied unchanged, slot-size wide, once NaN is ruled out.
            CheckNotNaN(F, LoadRaw<double>(Data));
            std::memcpy(Slot, Data, SlotSize);
            break;
        }
        default:
            if (IsNarrowTextType(F.DataType)) {
                // A dataset's text buffer holds Size + 1 characters: a text without its terminator within
                // them is longer than the field.
                const auto* Text = static_cast<const std::uint8_t*>(Data);
                // For Size 5, "HELLO\0" counts 5 and passes. Six non-zero bytes count 6 and raise,
                // with those six characters in the message.
                const std::size_t Count = NarrowLength(Text, static_cast<std::size_t>(F.Size) + 1);
                if (Count > static_cast<std::size_t>(F.Size))
                    RaiseOutOfRange(F, std::string(reinterpret_cast<const char*>(Text), Count));
                // StoreText zeroes from the terminator to the slot's end, keeping equal texts
                // byte-equal.
                StoreText(Slot, F.MemoryDataSize, Text, Count, 1);
            } else if (Wide) {
                // Counts UTF-16 units up to Size + 1. The error path converts the text to 8-bit
                // only to show it in the message.
                const std::size_t Count = platform::WideTextLength(Data, static_cast<std::size_t>(F.Size) + 1);
                if (Count > static_cast<std::size_t>(F.Size))
                    RaiseOutOfRange(F, platform::WideToAnsi(std::u16string_view(static_cast<const char16_t*>(Data), Count)));
                StoreText(Slot, F.MemoryDataSize, Data, Count, 2);
            } else {
                std::memcpy(Slot, Data, SlotSize);
            }
            break;
    }
    // The NULL bit is cleared last, so a raised error leaves it as it was.
    SetBitInBuffer(false, P, RecordBuffer);
}

void TKVRCursor::GetFieldValue(TKVRVariant& Value, std::int32_t FieldNo, bool Physical) const {
    // Physical true takes FieldNo as a table column; both paths then check it against FieldDefs.
    std::int32_t P = FieldNo;
    if (!Physical) P = ProjectedColumn(FieldNo, errGetFieldValueProjected).PhysicalFieldNo;
    if (P < 0 || P >= FieldDefs.GetCount())
        throw EKVRException::Fmt(errGetFieldValuePhysical, InvalidFieldNo, {P, FieldDefs.GetCount()});
    const TKVRFieldDef& F = FieldDefs.GetFieldDef(P);
    // Reads only CurrentRecord; a NULL column yields a variant cleared to stUnknown.
    if (IsBitSet(P, CurrentRecord)) {
        Value.Clear(stUnknown);
        return;
    }
    Value.SetData(CurrentRecord + F.MemoryOffset, F.MemoryDataSize, F.StorageType, true);
}

void TKVRCursor::SetFieldValue(const TKVRVariant& Value, std::int32_t FieldNo, bool Physical, std::uint8_t* Buffer) {
    std::int32_t P = FieldNo;
    if (!Physical) P = ProjectedColumn(FieldNo, errSetFieldValueProjected).PhysicalFieldNo;
    if (P < 0 || P >= FieldDefs.GetCount())
        throw EKVRException::Fmt(errSetFieldValuePhysical, InvalidFieldNo, {P, FieldDefs.GetCount()});
    const TKVRFieldDef& F = FieldDefs.GetFieldDef(P);
    // A text longer than the field is refused, never cut.
    if (IsStringStorageType(F.StorageType) && !Value.IsNull()) {
        std::int32_t Length;
        // A value of another storage type is measured on a cast copy, leaving Value unchanged; an
        // integer 12345 cast to text has length 5 and fits a Size of 10.
        if (Value.GetStorageType() == F.StorageType) {
            Length = Value.GetStringLength();
        } else {
            TKVRVariant Cast;
            Cast.Assign(Value, false);
            Cast.CastTo(F.StorageType);
            // A cast that gives NULL counts as length 0 and so always passes.
            Length = Cast.IsNull() ? 0 : Cast.GetStringLength();
        }
        // The message shows the caller's value as text, not the cast copy.
        if (Length > F.Size) RaiseOutOfRange(F, Value.GetAsString());
    }
    StoreFieldValue(F, P, Value, Buffer ? Buffer : CurrentRecord);
}

// ---- TKVRCursor: projection and restrictions ----------------------------------------------------------------

void TKVRCursor::SetProjection(const std::vector<std::string>& FieldNames, const std::vector<std::string>& Aliases) {
    // Aliases[i] pairs with FieldNames[i], so the lengths must match; an empty alias keeps the
    // column's own name.
    if (FieldNames.size() != Aliases.size())
        throw EKVRException::Fmt(errProjectionLengths, "Error - different list lengths. L1 = %d, L2 = %d",
                                 {static_cast<std::int32_t>(FieldNames.size()), static_cast<std::int32_t>(Aliases.size())});
    if (FieldNames.empty())
        throw EKVRException(errProjectionEmpty, "No fields were specified while setting projection");
    // The new list is built aside, so that a refused projection leaves the old one.
    std::vector<std::unique_ptr<TKVRFieldDef>> Projected;
    // Compares only against the names already placed in the new list, without regard to case.
    const auto Taken = [&Projected](std::string_view Name) {
        return std::any_of(Projected.begin(), Projected.end(),
                           [Name](const auto& F) { return SameObjectName(F->GetName(), Name); });
    };
    for (std::size_t i = 0; i < FieldNames.size(); ++i) {
        // A column may be named more than once; each occurrence gets its own copy.
        const std::int32_t Column = FieldDefs.IndexOfName(FieldNames[i]);
        if (Column < 0) throw EKVRException::Fmt(errProjectionNoField, "Cannot find field %s", {FieldNames[i]});
        auto Copy = std::make_unique<TKVRFieldDef>();
        Copy->Assign(FieldDefs.GetFieldDef(Column));
        Copy->PhysicalFieldNo = Column;
        const std::string& Alias = Aliases[i];
        if (!Alias.empty()) {
            // Among the alias and its suffixes 1 .. n one is always free: fewer than n names are taken.
            std::string Name = Alias;
            // With aliases "A", "A", "A": the first stays "A", the second becomes "A_1", and the
            // third tries "A" and "A_1" and gets "A_2".
            for (std::size_t Suffix = 1; Suffix <= FieldNames.size() && Taken(Name); ++Suffix)
                Name = Alias + "_" + std::to_string(Suffix);
            Copy->SetName(Name);
        }
        Projected.push_back(std::move(Copy));
    }
    // The old list is cleared only after every entry was built, and ownership of each copy moves
    // into it.
    ProjectedFieldDefs.Clear();
    for (auto& F : Projected) ProjectedFieldDefs.Add(std::move(F));
}

void TKVRCursor::ResetFilterBitmap() {
    // Without a bitmap there is nothing to reset.
    if (RecordBitmap) RecordBitmap->Reset();
}

void TKVRCursor::SetRange(const std::uint8_t* StartKey, const std::uint8_t* EndKey, std::int32_t StartKeyFieldCount,
                          std::int32_t EndKeyFieldCount, bool StartExclusive, bool EndExclusive) {
    // Only pointers are kept; the key buffers must stay alive until ClearRange or the next
    // SetRange.
    RangeStartKey = StartKey;
    RangeEndKey = EndKey;
    RangeStartKeyFieldCount = StartKeyFieldCount;
    RangeEndKeyFieldCount = EndKeyFieldCount;
    RangeStartExclusive = StartExclusive;
    RangeEndExclusive = EndExclusive;
    ResetFilterBitmap();
}

void TKVRCursor::ClearRange() {
    // Clearing both pointers is what makes HasRange false.
    RangeStartKey = nullptr;
    RangeEndKey = nullptr;
    RangeStartKeyFieldCount = 0;
    RangeEndKeyFieldCount = 0;
    RangeStartExclusive = 0;
    RangeEndExclusive = 0;
    ResetFilterBitmap();
}

void TKVRCursor::SetPreparedFilter(IKVRCursorExpression* Expression, TKVRAO* AO, TKVRCursor* OuterCursor) {
    // nullptr clears the prepared filter without any binding.
    PreparedFilter = Expression;
    if (Expression) Expression->BindToCursor(this, AO, OuterCursor);
    ResetFilterBitmap();
}

// ---- the cursor expression factory ---------------------------------------------------------------------------

namespace {

// Atomic, so a factory registered on one thread is seen whole by lookups on another.
std::atomic<IKVRCursorExpressionFactory*> CursorExpressionFactory{nullptr};

}  // namespace

void RegisterCursorExpressionFactory(IKVRCursorExpressionFactory* Factory) noexcept {
    // A later registration replaces the earlier one; storing nullptr makes lookups raise again.
    CursorExpressionFactory.store(Factory);
}

// Raises rather than returning null, so callers use the reference directly.
IKVRCursorExpressionFactory& GetCursorExpressionFactory() {
    IKVRCursorExpressionFactory* Factory = CursorExpressionFactory.load();
    if (!Factory)
        throw EKVRException(errNoCursorExpressionFactory,
                            "Filters need the SQL expression engine, which is not registered");
    return *Factory;
}
