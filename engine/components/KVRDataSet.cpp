/*
 * Serves a host-framework dataset from an engine cursor. The host asks for record buffers, field
 * values, bookmarks, moves, edits, filters and BLOB streams, and the dataset passes each request
 * to the cursor after pointing the cursor's CurrentRecord at the buffer concerned, usually
 * restoring it afterwards. The cursor is either owned (from OpenEngineCursor) or external, and a
 * bit set of database uses keeps the session's database acquired while any use is on. Each record
 * buffer carries the record ID and a flag byte at the cursor's BookmarkOffset, and a
 * calculated-field area at CalcFieldsOffset. Date-time, GUID, byte and wide-string values are
 * translated between engine and host layouts on the way.
 */
#include "engine/components/KVRDataSet.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/components/KVREngineErrors.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/components/KVRMain.h"
#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRScopeExit.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "host/HostForms.h"
#include "platform/CodePage.h"

namespace {

// The single message of every RaiseNil error; the code passed in tells the cases apart.
constexpr const char* NilPointer = "Nil pointer occured";
constexpr std::int64_t MsPerDay = 86400000;
constexpr std::int32_t FlagOffset = TKVRRecordID::StoredSize;  // the flag byte after the bookmark
const TKVRRecordID InsertedRecordID{-1, 0xFFFF};

[[noreturn]] void RaiseNil(std::int32_t Code) { throw EKVRException(Code, NilPointer); }

// The cursor counts in 64 bits and the host in 32, so values outside saturate. Example:
// 3,000,000,000 becomes 2147483647.
std::int32_t ClampToInt32(std::int64_t V) {
    if (V > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (V < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(V);
}

bool IsDateTimeKind(host::TFieldType T) {
    return T == host::ftDate || T == host::ftTime || T == host::ftDateTime || T == host::ftTimeStamp;
}

// Engine form (day number, milliseconds, TKVRTimeStamp) -> the host's native form.
void DateTimeToNative(host::TFieldType Kind, const void* Engine, void* Native) {
    switch (Kind) {
    // A date is the same 32-bit day number on both sides; only times and timestamps need
    // converting.
    case host::ftDate: StoreRaw<std::int32_t>(Native, LoadRaw<std::int32_t>(Engine)); break;
    // A time goes through StoredTimeOfDay, the same step a timestamp's time part takes below.
    case host::ftTime: StoreRaw<std::int32_t>(Native, StoredTimeOfDay(LoadRaw<std::int32_t>(Engine))); break;
    default: {
        const auto Stamp = LoadRaw<TKVRTimeStamp>(Engine);
        // A timestamp becomes milliseconds: the day number times MsPerDay plus the time of day.
        // Example: Date 2 contributes 2 × 86,400,000 = 172,800,000 ms.
        StoreRaw<double>(Native, static_cast<double>(Stamp.Date) * MsPerDay + StoredTimeOfDay(Stamp.Time));
        break;
    }
    }
}

// The host's native form -> the engine form. A native date-time outside 0001-01-01 .. 9999-12-31 (NaN
// included) is no date.
void NativeToDateTime(host::TFieldType Kind, const void* Native, void* Engine) {
    switch (Kind) {
    case host::ftDate: StoreRaw<std::int32_t>(Engine, LoadRaw<std::int32_t>(Native)); break;
    case host::ftTime: StoreRaw<std::int32_t>(Engine, TimeOfDay(LoadRaw<std::int32_t>(Native))); break;
    default: {
        const double Ms = LoadRaw<double>(Native);
        // The test is written negated so that NaN, which fails every comparison, is refused along
        // with values out of range.
        if (!(Ms >= double(MsPerDay) && Ms < 3652060.0 * MsPerDay))
            throw host::EConvertError("Invalid argument to date encode");
        // Rounded to whole milliseconds, then capped one millisecond below the upper limit, since
        // a value just under the limit can round up onto it.
        const auto Whole = std::min(static_cast<std::int64_t>(std::llround(Ms)), std::int64_t(3652060) * MsPerDay - 1);
        // Whole is positive here, so / and % give the plain day number and the milliseconds within
        // that day. Example: 172,801,000 gives day 2 and 1,000 ms.
        StoreRaw<TKVRTimeStamp>(Engine, {static_cast<std::int32_t>(Whole / MsPerDay),
                                         static_cast<std::int32_t>(Whole % MsPerDay)});
        break;
    }
    }
}

// Characters of a zero-terminated UTF-16 text without bound (a caller's own form).
std::size_t WideLength(const void* Text) {
    // Reads through LoadRaw, so the text need not be aligned for char16_t. There is no maximum, so
    // the caller's text must end in a zero character.
    std::size_t N = 0;
    while (LoadRaw<char16_t>(static_cast<const std::uint8_t*>(Text) + 2 * N) != 0) ++N;
    return N;
}

[[noreturn]] void RaiseTextTooLong(const host::TField& Field, const std::string& Text) {
    throw EKVRException::Fmt(errFieldValueOutOfRange, "Value %s is out of range for field '%s'",
                             {Text, Field.FieldName()});
}

}  // namespace

// ---- TKVRBLOBStream --------------------------------------------------------------------------------------------

namespace {

TKVRDataSet& DataSetOf(host::TField& Field) {
    // Only a field of a TKVRDataSet gets a stream here; a field with no dataset, or one of another
    // class, goes to host::DatabaseErrorFmt.
    auto* DataSet = dynamic_cast<TKVRDataSet*>(Field.DataSet());
    if (!DataSet) host::DatabaseErrorFmt("Field '%s' has no dataset", {Field.DisplayName()});
    return *DataSet;
}

}  // namespace

TKVRBLOBStream::TKVRBLOBStream(host::TField& Field, host::TBlobStreamMode Mode)
    : FField(Field), FDataSet(DataSetOf(Field)) {
    // Checked before the cursor is asked for a stream, so a read-only dataset never opens one for
    // writing.
    if (Mode != host::bmRead && FDataSet.ReadOnly())
        throw EKVRException(errDSBlobStreamReadOnly, "Dataset is in read only mode");
    FLocal = FDataSet.OpenBlob(Field, Mode);
    // A missing local stream is allowed: every call then reads 0 bytes and reports size 0, and
    // CreateBlobStream checks HasLocalStream for this case.
    if (!FLocal) return;
    BlockSize = FLocal->BlockSize;
    // Owner links the local stream back to this object; it is cleared wherever FLocal is dropped.
    FLocal->Owner = this;
    // Write mode replaces the value: Truncate cuts the size to the current position before
    // anything is written.
    if (Mode != host::bmWrite) return;
    try {
        Truncate();
    } catch (...) {
        // No destructor runs for a stream whose construction failed: the field is closed here.
        FLocal->Owner = nullptr;
        FLocal = nullptr;
        try {
            FDataSet.CloseBlob(FField);
        } catch (...) {
        }
        throw;
    }
}

TKVRBLOBStream::~TKVRBLOBStream() {
    if (!FLocal) return;
    // Read before FLocal is dropped, because the flag lives on the local stream.
    const bool WasModified = FLocal->Modified;
    FLocal->Owner = nullptr;
    FLocal = nullptr;
    // A destructor must not throw, so a failure in closing or in the event is handed to the
    // application's exception handler.
    try {
        FDataSet.CloseBlob(FField);
        // Only a stream that was written to or resized marks the field modified and sends the
        // field-change event, so reading a BLOB never counts as an edit.
        if (WasModified) {
            if (auto* Blob = dynamic_cast<host::TBlobField*>(&FField)) Blob->SetModified(true);
            FDataSet.DataEvent(host::deFieldChange, &FField);
        }
    } catch (const std::exception& E) {
        host::Application().HandleException(E);
    } catch (...) {
        host::Application().HandleException(host::Exception("Unknown exception"));
    }
}

std::int32_t TKVRBLOBStream::Read(void* Buffer, std::int32_t Count) { return FLocal ? FLocal->Read(Buffer, Count) : 0; }

std::int32_t TKVRBLOBStream::Write(const void* Buffer, std::int32_t Count) {
    if (!FLocal) return 0;
    const std::int32_t Written = FLocal->Write(Buffer, Count);
    // Set for any positive request, even when fewer bytes were written.
    if (Count > 0) FLocal->Modified = true;
    return Written;
}

std::int64_t TKVRBLOBStream::Seek(std::int64_t Offset, std::uint16_t Origin) {
    return FLocal ? FLocal->Seek(Offset, Origin) : 0;
}

void TKVRBLOBStream::SetSize(std::int64_t NewSize) {
    if (!FLocal) return;
    FLocal->SetSize(NewSize);
    // Marked modified only when the size read back shows the resize took effect.
    if (FLocal->GetSize() == NewSize) FLocal->Modified = true;
}

std::int64_t TKVRBLOBStream::GetSize() { return FLocal ? FLocal->GetSize() : 0; }

// Seek(0, soFromCurrent) only reports the position; everything after it is cut.
void TKVRBLOBStream::Truncate() { SetSize(Seek(0, soFromCurrent)); }

// Forgets the local stream only when it is the one held; later calls then behave as with no
// stream.
void TKVRBLOBStream::LocalStreamFreed(TKVRLocalBLOBStream& Stream) noexcept {
    if (&Stream == FLocal) FLocal = nullptr;
}

// ---- TKVRDataSet: life and properties ----------------------------------------------------------------------

TKVRDataSet::TKVRDataSet(host::TComponent* AOwner)
    : host::TDataSet(AOwner),
      FDesignMode(AOwner && AOwner->IsDesigning()),
      FAdvIndexDefs(this),
      FRestructureIndexDefs(this) {}

TKVRDataSet::~TKVRDataSet() {
    // The component is marked as being destroyed before it closes.
    Destroying();
    try {
        Close();
    } catch (...) {
        // Destruction goes on: the cursor and the buffers a failed close left are released here.
        try {
            CloseCursor();
        } catch (...) {
        }
    }
    // Runs on both paths, so buffers a failed close kept are freed too.
    FreeOldRecord();
    FreeKeyBuffers();
    // The owned cursor is destroyed before the database is released.
    FOwnCursor.reset();
    FCursor = nullptr;
    // The use bits are zeroed directly rather than through SetDatabaseUse; ReleaseDatabase below
    // gives the database back once.
    FDatabaseUse = 0;
    try {
        ReleaseDatabase();
    } catch (...) {
    }
}

std::string TKVRDataSet::CurrentVersion() const { return KVRCurrentVersionText(); }

void TKVRDataSet::SetDatabaseName(const std::string& Value) {
    // Any spelling SameName accepts as "MEMORY" is stored in the upper-case form.
    const bool Memory = host::SameName(Value, "MEMORY");
    // The registry of open databases knows the memory database by its upper-case name only.
    const std::string Name = Memory ? std::string("MEMORY") : Value;
    // During loading the name is taken without the checks below and without a property-change
    // event.
    if (IsLoading()) {
        FDatabaseName = Name;
        FInMemory = Memory;
        return;
    }
    // Setting the same name again does nothing, even on an open dataset.
    if (Name == FDatabaseName) return;
    CheckInactive();
    // The name cannot change while a database is held.
    if (FDatabase) host::DatabaseError("Cannot perform this operation on an open database", this);
    FDatabaseName = Name;
    FInMemory = Memory;
    DataEvent(host::dePropertyChange, nullptr);
}

void TKVRDataSet::SetSessionName(const std::string& Value) {
    CheckInactive();
    FSessionName = Value;
    DataEvent(host::dePropertyChange, nullptr);
}

void TKVRDataSet::SetInMemory(bool Value) {
    CheckInactive();
    FInMemory = Value;
    // Turning InMemory off leaves the database name as it was.
    if (Value) FDatabaseName = "MEMORY";
}

void TKVRDataSet::AutoSessionJoined(TKVRSession& Session) { SetSessionName(Session.SessionName()); }

void TKVRDataSet::ReleaseConnection() { Close(); }

void TKVRDataSet::ReleaseConnectionQuietly() noexcept {
    // Unlike ReleaseConnection, nothing here may throw. The use bits are zeroed directly and the
    // database is only unlinked from this dataset, not given back to its session.
    CloseQuietly();
    FDatabaseUse = 0;
    TKVRDatabase* Database = FDatabase;
    FDatabase = nullptr;
    if (Database) Database->RemoveDataSet(this);
}

// ---- the database-use set ----------------------------------------------------------------------------------

bool TKVRDataSet::HasDatabaseUse(TKVRDatabaseUse Reason) const {
    // Each TKVRDatabaseUse reason is one bit of FDatabaseUse.
    return (FDatabaseUse & (1u << static_cast<unsigned>(Reason))) != 0;
}

bool TKVRDataSet::IsLastDatabaseUse(TKVRDatabaseUse Reason) const {
    // True only when Reason is the one use left, so turning it off would release the database.
    return FDatabaseUse == (1u << static_cast<unsigned>(Reason));
}

void TKVRDataSet::SetDatabaseUse(TKVRDatabaseUse Reason, bool On) {
    // The reason is masked to the 16 bits FDatabaseUse holds.
    const auto Bit = static_cast<std::uint16_t>(1u << (static_cast<unsigned>(Reason) & 15u));
    if (On) {
        if (FDatabaseUse & Bit) return;
        // The first use acquires the database: RebindDatabase may move it to this dataset's
        // session first, then that session hands it out for this owner.
        if (FDatabaseUse == 0) {
            RebindDatabase();
            TKVRSessionList* List = Sessions();
            // A missing session list raises before any state changes, so FDatabaseUse stays 0.
            if (!List) throw EKVRException(errSessionListMissing, "The session list does not exist");
            TKVRDatabase* Database = List->GetSession(FSessionName)->AcquireDatabase(FDatabaseName, Owner());
            FDatabase = Database;
            Database->AddDataSet(this);
        }
        // The bit is set only after acquisition succeeded, so a failure leaves the set empty.
        FDatabaseUse |= Bit;
        return;
    }
    if (!(FDatabaseUse & Bit)) return;
    FDatabaseUse &= static_cast<std::uint16_t>(~Bit);
    // Clearing the last bit gives the database back. Example: with CursorOpen and FieldList both
    // on, both must be turned off before the release.
    if (FDatabaseUse == 0) ReleaseDatabase();
}

void TKVRDataSet::ReleaseDatabase() {
    TKVRDatabase* Database = FDatabase;
    if (!Database) return;
    // Cleared first, so a second call does nothing even if the release below throws.
    FDatabase = nullptr;
    TKVRSession* Session = Database->Session();
    if (!Session) {
        Database->RemoveDataSet(this);
        return;
    }
    // Both steps below run while G holds the session's lock.
    TKVRSessionLock G(*Session);
    Database->RemoveDataSet(this);
    Session->ReleaseDatabase(Database);
}

void TKVRDataSet::RebindDatabase() {
    if (FSessionName.empty() || FDatabaseName.empty()) return;
    TKVRSessionList* List = Sessions();
    TKVRSession* Default = DefaultSession();
    if (!List || !Default) return;
    TKVRSession* Named = List->FindSession(FSessionName);
    // Nothing moves when the named session does not exist, is the default one, or already has this
    // database for the owner.
    if (!Named || Named == Default || Named->FindDatabaseForOwner(FDatabaseName, Owner())) return;
    // Otherwise a database the default session holds for this owner is moved to the named session.
    TKVRDatabase* Database = Default->FindDatabaseForOwner(FDatabaseName, Owner());
    // A connected database cannot change its session; it stays where it is.
    if (Database && !Database->Connected()) Database->SetSessionName(FSessionName);
}

// ---- opening and closing -----------------------------------------------------------------------------------

TKVRCursor& TKVRDataSet::CheckCursor(std::int32_t Code) const {
    // Code tells which caller found no cursor.
    if (!FCursor) RaiseNil(Code);
    return *FCursor;
}

void TKVRDataSet::OpenCursor(bool InfoQuery) {
    // A blank name raises before any use bit is set.
    if (FDatabaseName.empty()) host::DatabaseError("DatabaseName property is blank", this);
    // The use is taken before the cursor opens; CloseCursor turns it off again.
    SetDatabaseUse(TKVRDatabaseUse::CursorOpen, true);
    if (!FCursor) {
        // An external cursor is used as it is and never becomes owned.
        if (FExternalCursor) {
            FCursor = FExternalCursor;
        } else {
            FOwnCursor = OpenEngineCursor();
            FCursor = FOwnCursor.get();
            // A subclass that uses a cursor it does not own (a query's result) sets it as the external one.
            if (!FCursor && FExternalCursor) FCursor = FExternalCursor;
        }
    }
    // Still no cursor after both routes raises before the host's open runs.
    if (!FCursor) throw EKVRException(errDSCreateTableHandle, "Error creating table handle");
    host::TDataSet::OpenCursor(InfoQuery);
}

void TKVRDataSet::CloseCursor() {
    // Every step runs; the first failure passes on at the end.
    std::exception_ptr Failure;
    const auto Step = [&Failure](auto&& Fn) {
        try {
            Fn();
        } catch (...) {
            if (!Failure) Failure = std::current_exception();
        }
    };
    // The host's close runs first, while the cursor still exists.
    Step([this] { host::TDataSet::CloseCursor(); });
    // Skipped when no cursor is held, as after a failed open.
    if (FCursor || FOwnCursor) Step([this] { CloseEngineCursor(); });
    // The use goes last, after the cursor is gone; when it was the last use, the database is
    // released.
    Step([this] { SetDatabaseUse(TKVRDatabaseUse::CursorOpen, false); });
    if (Failure) std::rethrow_exception(Failure);
}

void TKVRDataSet::CloseEngineCursor() {
    std::unique_ptr<TKVRCursor> Own;
    // An owned cursor that is also the external one stays in FOwnCursor and is not closed here.
    if (FOwnCursor && FOwnCursor.get() != FExternalCursor) Own = std::move(FOwnCursor);
    FCursor = nullptr;
    FExternalCursor = nullptr;
    if (!Own) return;
    // The projection is dropped before the table closes; Own destroys the cursor at the end of
    // this scope.
    Own->ProjectionSet = 0;
    Own->CloseTable();
}

void TKVRDataSet::InternalOpen() {
    if (!FCursor) return;
    // Bookmarks have a fixed size, whatever the table.
    BookmarkSize = KVRBookmarkSize;
    // The definitions are marked stale and read again, so they match the cursor just opened.
    FieldDefs().SetUpdated(false);
    FieldDefs().Update();
    // Reads the current index's field map before the fields are bound; SetFieldData's set-key
    // check uses it.
    GetIndexInfo();
    FreeOldRecord();
    for (std::int32_t I = 0; I < FieldDefs().Count(); ++I)
        if (FieldDefs()[I].DataType == host::ftGuid) FieldDefs()[I].Size = 38;
    if (DefaultFields()) CreateFields();
    BindFields(true);
    // The cursor keeps the room when it reads its definitions again (an index added on the open table).
    FCursor->CalcFieldsSize = CalcFieldsSize();
    // The record buffer is the engine record plus the calculated-field area BindFields sized.
    FCursor->RecordBufferSize = FCursor->RecordSize + CalcFieldsSize();
    if (Filtered())
        ActivateFilters();
    else
        DeactivateFilters();
    // Key buffers need the cursor, so they come after it opens; InternalClose frees them.
    AllocKeyBuffers();
    // A newly opened dataset starts with no range.
    ResetCursorRange();
    AfterCursorOpen();
}

void TKVRDataSet::InternalClose() {
    if (FCursor) {
        // A cursor the dataset does not own outlives the close: it keeps no link to what goes with it.
        TKVRCursor& C = *FCursor;
        // A range set through this dataset would otherwise stay on a cursor that outlives it.
        if (C.HasRange()) C.ClearRange();
        // A find-key buffer is unlinked only when it is one of this dataset's own.
        for (std::uint8_t* Key : FKeyBuffers)
            if (Key && C.FindKeyBuffer == Key) C.FindKeyBuffer = nullptr;
        // The filter callback is cleared only when it points at this dataset.
        if (C.FilterRecordData == this) {
            C.FilterRecordCallback = nullptr;
            C.FilterRecordData = nullptr;
        }
        FreeOldRecord();
        FreeKeyBuffers();
    }
    // Fields are unbound even when there is no cursor.
    BindFields(false);
    if (DefaultFields()) DestroyFields();
    // Every cached definition list is dropped, so the next open reads them again.
    FAdvFieldDefs.Clear();
    FAdvIndexDefs.Clear();
    FEngineFieldDefs.Clear();
    FEngineIndexDefs.Clear();
    FIndexFieldMap.clear();
    FIndexFieldsSize = 0;
}

void TKVRDataSet::InternalInitFieldDefs() {
    FieldDefs().Clear();
    if (FCursor) ReadFieldDefs(*FCursor);
}

void TKVRDataSet::ReadFieldDefs(TKVRCursor& Cursor) {
    FieldDefs().Clear();
    // The cursor is told whether the component is at design time before it builds its definitions.
    Cursor.DesignMode = FDesignMode ? 1 : 0;
    Cursor.InitFieldDefs();
    // Copies of the projected fields and constraints are kept, and the host definitions are built
    // from the copies.
    FEngineFieldDefs.Assign(Cursor.ProjectedFieldDefs);
    FEngineConstraintDefs.Assign(Cursor.ConstraintDefs);
    EngineDefsToFieldDefs(FEngineFieldDefs, FEngineConstraintDefs, FieldDefs());
    // The cursor's own projected list: a copy does not keep the physical field each projected one shows.
    EngineDefsToAdvFieldDefs(Cursor.ProjectedFieldDefs, Cursor.FieldDefs, FEngineConstraintDefs, FAdvFieldDefs);
    // The restructure list is a separate copy; a change to one list does not reach the other.
    FRestructureFieldDefs.Assign(FAdvFieldDefs);
}

void TKVRDataSet::BindFields(bool Binding) {
    host::TDataSet::BindFields(Binding);
    // The wide-string handle offsets are rebuilt on every bind and stay empty after unbinding.
    FCalcWideOffsets.clear();
    if (!Binding) return;
    std::int32_t Offset = 0;
    for (std::int32_t I = 0; I < Fields().Count(); ++I) {
        host::TField& Field = Fields()[I];
        // Data fields live in the engine record; only fields of other kinds get a slot in the
        // calculated area.
        if (Field.FieldKind() == host::fkData) continue;
        SetFieldOffset(Field, Offset);
        // Each slot is a 1-byte assigned flag followed by the value; a wide string keeps only a
        // 4-byte handle to its block. Example: an integer field of DataSize 4 then a wide string
        // take offsets 0 and 5, the handle lies at 6, and the area is 10 bytes.
        if (IsCalcWide(Field)) {
            FCalcWideOffsets.push_back(Offset + 1);
            Offset += 1 + 4;
        } else {
            Offset += 1 + Field.DataSize();
        }
    }
    SetCalcFieldsSize(Offset);
}

// Wide strings on the calculated side live outside the buffer, in blocks of the calc-value list.
bool TKVRDataSet::IsCalcWide(const host::TField& Field) {
    return Field.FieldKind() != host::fkData && Field.DataType() == host::ftWideString;
}

// ---- record buffers --------------------------------------------------------------------------------------------

std::uint8_t* TKVRDataSet::AllocRecordBuffer() { return CheckCursor(errDSAllocBufferNoCursor).AllocRecordBuffer(); }

void TKVRDataSet::FreeRecordBuffer(std::uint8_t*& Buffer) {
    TKVRCursor& C = CheckCursor(errDSFreeBufferNoCursor);
    // The cursor never keeps a buffer that is gone (closing its table still reads its record buffer).
    if (C.CurrentRecord == Buffer) C.CurrentRecord = nullptr;
    if (C.OldRecord == Buffer) C.OldRecord = nullptr;
    C.FreeRecordBuffer(Buffer);
}

void TKVRDataSet::InternalInitRecord(std::uint8_t* Buffer) { CheckCursor(errDSInitRecordNoCursor).InitRecord(Buffer, true); }

void TKVRDataSet::InitRecord(std::uint8_t* Buffer) {
    host::TDataSet::InitRecord(Buffer);
    // A fresh buffer carries InsertedRecordID and bfInserted until the cursor reads a stored
    // record into it.
    SetBookmarkData(Buffer, nullptr);
    SetBookmarkFlag(Buffer, host::bfInserted);
}

std::int32_t TKVRDataSet::GetRecordSize() {
    // The cursor's record size includes a trailer that the host is not shown.
    return CheckCursor(errDSRecordSizeNoCursor).RecordSize - TKVRCursor::RecordTrailerSize;
}

void TKVRDataSet::ClearCalcFields(std::uint8_t* Buffer) {
    if (!Buffer) RaiseNil(errDSClearCalcNoBuffer);
    const TKVRCursor& C = CheckCursor(errDSClearCalcNoCursor);
    if (CalcFieldsSize() <= 0) return;
    std::uint8_t* Area = Buffer + C.CalcFieldsOffset;
    // A buffer keeps its wide-string blocks for its whole life: everything but their handles is cleared
    // (the handles lie in ascending order).
    std::size_t From = 0;
    // Example: handles at 6 and 20 in a 30-byte area zero bytes 0 to 5, 10 to 19 and 24 to 29.
    for (const std::int32_t Handle : FCalcWideOffsets) {
        std::memset(Area + From, 0, static_cast<std::size_t>(Handle) - From);
        From = static_cast<std::size_t>(Handle) + 4;
    }
    std::memset(Area + From, 0, static_cast<std::size_t>(CalcFieldsSize()) - From);
}

host::TGetResult TKVRDataSet::GetRecord(std::uint8_t* Buffer, host::TGetMode GetMode, bool DoCheck) {
    TKVRCursor& C = CheckCursor(errDSGetRecordNoCursor);
    // The cursor reads straight into the buffer the host supplied.
    C.CurrentRecord = Buffer;
    // Any host mode other than next and prior rereads the record the cursor is on.
    const TKVRGetRecordMode Mode = GetMode == host::gmNext ? grmNext : GetMode == host::gmPrior ? grmPrior : grmCurrent;
    switch (C.GetRecord(Mode)) {
    case grrOK:
        // On success the buffer gets the record ID as its bookmark and the current flag, and its
        // calculated fields are computed.
        C.RecordID.Store(Buffer + C.BookmarkOffset);
        Buffer[C.BookmarkOffset + FlagOffset] = host::bfCurrent;
        GetCalcFields(Buffer);
        return host::grOK;
    case grrBOF: return host::grBOF;
    case grrEOF: return host::grEOF;
    // Errors other than BOF and EOF raise only with DoCheck; otherwise grError goes back to the
    // caller.
    default:
        if (DoCheck) throw EKVRException(errDSCannotRetrieveRecord, "Cannot retrieve record");
        return host::grError;
    }
}

bool TKVRDataSet::GetCurrentRecord(std::uint8_t* Buffer) {
    // Fails without a cursor, on an empty dataset, or when the active buffer is not a stored
    // record, such as an inserted one.
    if (!FCursor || IsEmpty() || !ActiveBuffer() || GetBookmarkFlag(ActiveBuffer()) != host::bfCurrent) return false;
    // The cursor is brought to the active record before it is read.
    UpdateCursorPos();
    TKVRCursor& C = *FCursor;
    // The cursor's own buffer is saved and put back on both paths, so reading into Buffer leaves
    // the cursor's state as it was.
    std::uint8_t* const Own = C.CurrentRecord;
    C.CurrentRecord = Buffer;
    TKVRGetRecordResult Result;
    try {
        Result = C.GetRecord(grmCurrent);
    } catch (...) {
        C.CurrentRecord = Own;
        throw;
    }
    C.CurrentRecord = Own;
    if (Result != grrOK) return false;
    C.RecordID.Store(Buffer + C.BookmarkOffset);
    Buffer[C.BookmarkOffset + FlagOffset] = host::bfCurrent;
    return true;
}

// ---- bookmarks -------------------------------------------------------------------------------------------------

host::TBookmarkFlag TKVRDataSet::GetBookmarkFlag(const std::uint8_t* Buffer) {
    if (!Buffer) RaiseNil(errDSGetFlagNoBuffer);
    const TKVRCursor& C = CheckCursor(errDSGetFlagNoCursor);
    return static_cast<host::TBookmarkFlag>(Buffer[C.BookmarkOffset + FlagOffset]);
}

void TKVRDataSet::SetBookmarkFlag(std::uint8_t* Buffer, host::TBookmarkFlag Value) {
    const TKVRCursor& C = CheckCursor(errDSSetFlagNoCursor);
    if (!Buffer) RaiseNil(errDSSetFlagNoCursor);
    Buffer[C.BookmarkOffset + FlagOffset] = Value;
}

void TKVRDataSet::GetBookmarkData(const std::uint8_t* Buffer, std::uint8_t* Data) {
    if (!Buffer) RaiseNil(errDSBookmarkDataNoBuffer);
    if (!Data) RaiseNil(errDSBookmarkDataNoTarget);
    const TKVRCursor& C = CheckCursor(errDSBookmarkDataNoCursor);
    // A bookmark is just the stored record ID, TKVRRecordID::StoredSize bytes.
    std::memcpy(Data, Buffer + C.BookmarkOffset, TKVRRecordID::StoredSize);
}

// Data nil stores the inserted record's bookmark (-1, -1).
void TKVRDataSet::SetBookmarkData(std::uint8_t* Buffer, const std::uint8_t* Data) {
    const TKVRCursor& C = CheckCursor(errDSSetBookmarkNoCursor);
    if (!Buffer) RaiseNil(errDSSetBookmarkNoBuffer);
    if (Data)
        std::memcpy(Buffer + C.BookmarkOffset, Data, TKVRRecordID::StoredSize);
    else
        InsertedRecordID.Store(Buffer + C.BookmarkOffset);
}

void TKVRDataSet::InternalGotoBookmark(const std::uint8_t* Bookmark) {
    if (!Bookmark) RaiseNil(errDSGotoBookmarkNoBookmark);
    TKVRCursor& C = CheckCursor(errDSGotoBookmarkNoCursor);
    // Only the cursor's position is set; the next GetRecord in grmCurrent mode reads that record.
    C.RecordID = TKVRRecordID::Load(Bookmark);
    // BOF and EOF are cleared, so the cursor counts as being on a record.
    C.BOF = 0;
    C.EOF_ = 0;
}

void TKVRDataSet::InternalSetToRecord(std::uint8_t* Buffer) {
    const TKVRCursor& C = CheckCursor(errDSSetToRecordNoCursor);
    if (!Buffer) RaiseNil(errDSSetToRecordNoBuffer);
    InternalGotoBookmark(Buffer + C.BookmarkOffset);
}

std::int32_t TKVRDataSet::CompareBookmarks(const host::TBookmark& A, const host::TBookmark& B) {
    // An empty bookmark is left to the host's comparison.
    if (A.empty() || B.empty()) return host::TDataSet::CompareBookmarks(A, B);
    TKVRCursor& C = CheckCursor(errDSCompareBookmarksNoCursor);
    // A bookmark shorter than a record ID is refused before the cursor reads it.
    if (A.size() < TKVRRecordID::StoredSize || B.size() < TKVRRecordID::StoredSize)
        host::DatabaseError("Invalid bookmark", this);
    return C.CompareBookmarks(A.data(), B.data());
}

bool TKVRDataSet::BookmarkValid(const host::TBookmark& Bookmark) {
    if (!FCursor || Bookmark.size() < TKVRRecordID::StoredSize) return false;
    TKVRCursor& C = *FCursor;
    // The check reads the record into a scratch buffer; the cursor's position and buffer are put
    // back on every path and the scratch buffer freed.
    const TKVRSavedPosition Position = C.SavePosition();
    std::uint8_t* const Own = C.CurrentRecord;
    std::uint8_t* Scratch = C.AllocRecordBuffer();
    bool Valid = false;
    try {
        C.CurrentRecord = Scratch;
        C.RecordID = TKVRRecordID::Load(Bookmark.data());
        C.BOF = 0;
        C.EOF_ = 0;
        Valid = C.GetRecord(grmCurrent) == grrOK;
    } catch (const EKVRException&) {
        Valid = false;
    } catch (...) {
        C.CurrentRecord = Own;
        C.RestorePosition(Position);
        C.FreeRecordBuffer(Scratch);
        throw;
    }
    C.CurrentRecord = Own;
    C.RestorePosition(Position);
    C.FreeRecordBuffer(Scratch);
    return Valid;
}

// ---- navigation ------------------------------------------------------------------------------------------------

void TKVRDataSet::InternalFirst() { CheckCursor(errDSFirstNoCursor).First(); }

void TKVRDataSet::InternalLast() { CheckCursor(errDSLastNoCursor).Last(); }

std::int32_t TKVRDataSet::GetRecordCount() {
    if (!Active()) return 0;
    return ClampToInt32(CheckCursor(errDSRecordCountNoCursor).GetRecordCount());
}

std::int32_t TKVRDataSet::GetRecNo() {
    // A record being inserted reports -1.
    if (State() == host::dsInsert) return -1;
    TKVRCursor& C = CheckCursor(errDSGetRecNoNoCursor);
    // In calc-fields state the record concerned is the one being calculated, not the active one.
    std::uint8_t* const Buffer = State() == host::dsCalcFields ? CalcBuffer() : ActiveBuffer();
    if (!Buffer) return -1;
    std::uint8_t* const Own = C.CurrentRecord;
    const TKVRSavedPosition Position = C.SavePosition();
    C.CurrentRecord = Buffer;
    // The number is found from the buffer's bookmark; position and buffer are restored afterwards
    // on both paths.
    C.RecordID = TKVRRecordID::Load(Buffer + C.BookmarkOffset);
    C.BOF = 0;
    C.EOF_ = 0;
    std::int64_t RecNo;
    try {
        RecNo = C.GetRecNo();
    } catch (...) {
        C.RestorePosition(Position);
        C.CurrentRecord = Own;
        throw;
    }
    C.RestorePosition(Position);
    C.CurrentRecord = Own;
    return ClampToInt32(RecNo);
}

void TKVRDataSet::SetRecNo(std::int32_t Value) {
    TKVRCursor& C = CheckCursor(errDSSetRecNoNoCursor);
    CheckBrowseMode();
    DoBeforeScroll();
    C.SetRecNo(Value);
    Resync(host::rmCenter);
    DoAfterScroll();
}

// ---- editing ---------------------------------------------------------------------------------------------------

bool TKVRDataSet::GetCanModify() { return host::TDataSet::GetCanModify() && !FReadOnly; }

void TKVRDataSet::FreeOldRecord() noexcept {
    if (!FOldRecord) return;
    // The cursor's pointers to the copy are cleared before it is freed, so the cursor never holds
    // a freed buffer.
    if (FCursor && FCursor->OldRecord == FOldRecord) FCursor->OldRecord = nullptr;
    if (FCursor && FCursor->CurrentRecord == FOldRecord) FCursor->CurrentRecord = nullptr;
    try {
        // Freed through the cursor while there is one, else through the memory manager; a failure
        // is swallowed, since this runs in the destructor and in clean-up paths.
        if (FCursor)
            FCursor->FreeRecordBuffer(FOldRecord);
        else
            MemoryManager.FreeAndNillMem(FOldRecord);
    } catch (...) {
    }
    FOldRecord = nullptr;
}

void TKVRDataSet::InternalInsert() {
    // On a read-only dataset, or without a cursor, the insert never reaches the engine.
    if (FReadOnly || !FCursor) return;
    FCursor->Insert();
}

void TKVRDataSet::InternalEdit() {
    if (FReadOnly) return;
    TKVRCursor& C = CheckCursor(errDSEditNoCursor);
    std::uint8_t* const Active = ActiveBuffer();
    if (!Active) RaiseNil(errDSEditNoBuffer);
    // A copy of the active record is kept before editing; InternalPost hands it to the cursor as
    // the old record.
    FreeOldRecord();
    FOldRecord = C.AllocRecordBuffer();
    std::memcpy(FOldRecord, Active, static_cast<std::size_t>(C.RecordSize));
    try {
        C.CurrentRecord = Active;
        C.Edit();
        // Edit reports through LastErrorCode; on an error the copy is dropped and the error
        // raised.
        CheckEngineResult(C.LastErrorCode, C.LastErrorText);
    } catch (...) {
        FreeOldRecord();
        throw;
    }
}

void TKVRDataSet::InternalPost() {
    TKVRCursor& C = CheckCursor(errDSPostNoCursor);
    host::TDataSet::InternalPost();
    if (!Active()) throw EKVRException(errDSPostNotOpened, "Dataset is not opened");
    const bool IsEdit = State() == host::dsEdit;
    const bool IsInsert = State() == host::dsInsert;
    if (!IsEdit && !IsInsert) throw EKVRException(errDSPostNotEditing, "Dataset is not in insert or edit mode");
    if (FReadOnly) throw EKVRException(errDSPostReadOnly, "Dataset is in read only mode");
    // Posted from the buffer of the current state; an edit also passes the old copy.
    C.CurrentRecord = CurrentRecordBuffer();
    if (IsEdit) C.OldRecord = FOldRecord;
    C.Post(IsInsert);
    // A failed post keeps the old-record copy for a retry.
    if (IsEdit && C.LastErrorCode == 0) FreeOldRecord();
    CheckEngineResult(C.LastErrorCode, C.LastErrorText);
}

void TKVRDataSet::InternalCancel() {
    TKVRCursor& C = CheckCursor(errDSCancelNoCursor);
    // The old copy is freed whether or not the cancel succeeds.
    FreeOldRecord();
    C.CurrentRecord = CurrentRecordBuffer();
    // The cursor is told whether an insert or an edit is cancelled.
    C.Cancel(State() == host::dsInsert);
    CheckEngineResult(C.LastErrorCode, C.LastErrorText);
}

void TKVRDataSet::InternalDelete() {
    TKVRCursor& C = CheckCursor(errDSDeleteNoCursor);
    if (!Active()) throw EKVRException(errDSDeleteNotOpened, "Dataset is not opened");
    if (FReadOnly) throw EKVRException(errDSDeleteReadOnly, "Dataset is in read only mode");
    if (!ActiveBuffer()) RaiseNil(errDSDeleteNoBuffer);
    C.CurrentRecord = ActiveBuffer();
    C.Delete();
    CheckEngineResult(C.LastErrorCode, C.LastErrorText);
}

void TKVRDataSet::InternalAddRecord(const std::uint8_t* Buffer, bool) {
    TKVRCursor& C = CheckCursor(errDSAddNoCursor);
    if (!Active()) throw EKVRException(errDSAddNotOpened, "Dataset is not opened");
    if (State() != host::dsInsert) throw EKVRException(errDSAddNotInserting, "Dataset is not in insert or edit mode");
    if (FReadOnly) throw EKVRException(errDSAddReadOnly, "Dataset is in read only mode");
    // The cursor writes the new record's bookmark into the buffer it posts.
    C.CurrentRecord = const_cast<std::uint8_t*>(Buffer);
    C.Post(true);
    CheckEngineResult(C.LastErrorCode, C.LastErrorText);
}

void TKVRDataSet::InternalRefresh() {
    if (Active() && FCursor && IsFilterRecordActive()) FCursor->ResetFilterBitmap();
}

// ---- field values ----------------------------------------------------------------------------------------------

std::uint8_t* TKVRDataSet::CurrentRecordBuffer() const {
    // Which buffer a field access means depends on the state: the key being edited, the record
    // being calculated or filtered, or the old copy for old values. Browse on an empty dataset
    // gives nullptr, which callers read as no data.
    switch (State()) {
    case host::dsBrowse: return IsEmpty() ? nullptr : ActiveBuffer();
    case host::dsEdit:
    case host::dsInsert: return ActiveBuffer();
    case host::dsSetKey: return FKeyEditBuffer;
    case host::dsCalcFields: return CalcBuffer();
    case host::dsFilter: return FFilterBuffer;
    case host::dsOldValue: return FOldRecord;
    default: return nullptr;
    }
}

// nullptr when the list is missing or the handle has no block yet.
const char16_t* TKVRDataSet::CalcWideBlockOf(const std::uint8_t* Slot) const {
    TKVRCalcValueList* List = CalcValueList();
    return List ? static_cast<const char16_t*>(List->Block(LoadLE32(Slot))) : nullptr;
}

char16_t* TKVRDataSet::CalcWideBlock(std::uint8_t* Slot, const host::TField& Field) {
    TKVRCalcValueList* List = CalcValueList();
    if (!List) throw EKVRException(errDSCalcValueListMissing, "The calc-value list does not exist");
    // A block is made on first use and its handle written into the slot, sized for Size characters
    // plus a terminator. Example: Size 10 gives 22 bytes.
    if (void* Block = List->Block(LoadLE32(Slot))) return static_cast<char16_t*>(Block);
    const auto Bytes = static_cast<std::int32_t>((std::max(Field.Size(), 0) + 1) * 2);
    void* Block = MemoryManager.AllocMem(Bytes);
    StoreLE32(Slot, List->Add(Block));
    return static_cast<char16_t*>(Block);
}

bool TKVRDataSet::GetFieldData(host::TField& Field, void* Buffer) {
    std::uint8_t* const Record = CurrentRecordBuffer();
    // No data without an open dataset or a buffer for the current state.
    if (!Active() || !Record) return false;
    const TKVRCursor& C = CheckCursor(errDSGetFieldDataNoCursor);
    if (Field.FieldKind() != host::fkData) {
        const std::uint8_t* Slot = Record + C.CalcFieldsOffset + Field.Offset();
        // The slot's first byte says whether the calculated value is set.
        if (Slot[0] == 0) return false;
        // A null Buffer only asks whether the field has a value.
        if (!Buffer) return true;
        if (IsCalcWide(Field)) {
            const char16_t* Block = CalcWideBlockOf(Slot + 1);
            if (!Block) return false;
            // At most Size characters are copied, then a terminator, so Buffer must hold Size + 1
            // characters.
            const std::size_t N = platform::WideTextLength(Block, static_cast<std::size_t>(std::max(Field.Size(), 0)));
            std::memcpy(Buffer, Block, N * 2);
            StoreRaw<char16_t>(static_cast<std::uint8_t*>(Buffer) + N * 2, u'\0');
        } else {
            // Other calculated values are kept in native form and copied byte for byte.
            std::memcpy(Buffer, Slot + 1, static_cast<std::size_t>(Field.DataSize()));
        }
        return true;
    }
    // Host field numbers start at 1, the cursor's projected fields at 0.
    const std::int32_t No = Field.FieldNo() - 1;
    if (!Buffer) return C.GetFieldData(No, nullptr, Record);
    const host::TFieldType Kind = Field.DataType();
    if (IsDateTimeKind(Kind)) {
        // The engine form is at most 8 bytes: a day number, a time, or a TKVRTimeStamp of two
        // 32-bit parts.
        alignas(8) std::uint8_t Engine[8] = {};
        if (!C.GetFieldData(No, Engine, Record)) return false;
        DateTimeToNative(Kind, Engine, Buffer);
        return true;
    }
    if (Kind == host::ftGuid) {
        // The host's GUID buffer is 39 bytes whatever the column's declared size.
        const TKVRFieldDef& F = C.FieldDefs.GetFieldDef(C.ProjectedFieldDefs.GetFieldDef(No).PhysicalFieldNo);
        // A larger engine slot is read into a temporary and cut to DataSize - 1 bytes plus a zero.
        // Example: a 40-byte slot into DataSize 39 keeps 38 bytes and a zero.
        if (F.MemoryDataSize > Field.DataSize()) {
            std::vector<std::uint8_t> Slot(static_cast<std::size_t>(F.MemoryDataSize));
            if (!C.GetFieldData(No, Slot.data(), Record)) return false;
            const std::size_t Keep = static_cast<std::size_t>(Field.DataSize() - 1);
            std::memcpy(Buffer, Slot.data(), Keep);
            static_cast<std::uint8_t*>(Buffer)[Keep] = 0;
            return true;
        }
        return C.GetFieldData(No, Buffer, Record);
    }
    if (Kind == host::ftBytes || Kind == host::ftVarBytes) {
        // The engine slot holds Size + 1 bytes: the value's bytes, zero-padded.
        const TKVRFieldDef& F = C.FieldDefs.GetFieldDef(C.ProjectedFieldDefs.GetFieldDef(No).PhysicalFieldNo);
        std::vector<std::uint8_t> Slot(static_cast<std::size_t>(F.MemoryDataSize));
        if (!C.GetFieldData(No, Slot.data(), Record)) return false;
        const auto Size = static_cast<std::size_t>(std::max(Field.Size(), 0));
        // Never more than the host's Size or the engine slot holds.
        const std::size_t Have = std::min(Size, Slot.size());
        // Fixed bytes are zero-padded up to Size.
        if (Kind == host::ftBytes) {
            std::memset(Buffer, 0, Size);
            std::memcpy(Buffer, Slot.data(), Have);
        } else {
            // A variable-size value is its bytes up to the last one that is not zero.
            std::size_t Length = Have;
            while (Length > 0 && Slot[Length - 1] == 0) --Length;
            auto* Out = static_cast<std::uint8_t*>(Buffer);
            // The host's variable-bytes form is a 2-byte length followed by the bytes. Example:
            // slot AB 01 00 00 with Size 4 gives length 2 and the bytes AB 01.
            StoreLE16(Out, static_cast<std::uint16_t>(Length));
            std::memset(Out + 2, 0, Size);
            std::memcpy(Out + 2, Slot.data(), Length);
        }
        return true;
    }
    return C.GetFieldData(No, Buffer, Record);
}

void TKVRDataSet::SetFieldData(host::TField& Field, const void* Buffer) {
    const host::TDataSetState S = State();
    // Writing needs a state with a writable buffer; browse is refused.
    if (S != host::dsEdit && S != host::dsInsert && S != host::dsSetKey && S != host::dsCalcFields &&
        S != host::dsFilter && S != host::dsNewValue && S != host::dsInternalCalc)
        throw EKVRException(errDSNotEditing, "Dataset not in edit or insert mode");
    TKVRCursor& C = CheckCursor(errDSSetFieldDataNoCursor);
    std::uint8_t* const Record = CurrentRecordBuffer();
    if (!Record) RaiseNil(errDSSetFieldDataNoCursor);
    // In set-key state only fields of the current index may be set; with no index map any data
    // field passes.
    if (S == host::dsSetKey) {
        bool InIndex = Field.FieldNo() > 0;
        if (InIndex && !FIndexFieldMap.empty()) InIndex = IsIndexField(Field);
        if (!InIndex)
            throw EKVRException::Fmt(errDSFieldNotInIndex, "Field %s is not in the current index", {Field.DisplayName()});
    }
    if (Field.FieldKind() != host::fkData) {
        std::uint8_t* Slot = Record + C.CalcFieldsOffset + Field.Offset();
        // A refused value leaves the field as it was: everything is checked before the slot changes.
        if (Buffer) {
            if (IsCalcWide(Field)) {
                const std::size_t N = WideLength(Buffer);
                if (N > static_cast<std::size_t>(std::max(Field.Size(), 0)))
                    RaiseTextTooLong(Field, platform::WideToAnsi(std::u16string_view(
                                                static_cast<const char16_t*>(Buffer), N)));
                char16_t* Block = CalcWideBlock(Slot + 1, Field);
                std::memcpy(Block, Buffer, N * 2);
                Block[N] = u'\0';
            } else {
                std::memcpy(Slot + 1, Buffer, static_cast<std::size_t>(Field.DataSize()));
            }
        }
        // The flag byte says set or cleared; a null Buffer clears the value but keeps any
        // wide-string block for later use.
        Slot[0] = Buffer ? 1 : 0;
    } else {
        // The host field checks the value, and may refuse it, before the engine sees it.
        Field.Validate(Buffer);
        const std::int32_t No = Field.FieldNo() - 1;
        const host::TFieldType Kind = Field.DataType();
        if (Buffer && IsDateTimeKind(Kind)) {
            alignas(8) std::uint8_t Engine[8] = {};
            NativeToDateTime(Kind, Buffer, Engine);
            C.SetFieldData(No, Engine, Record);
        } else if (Buffer && (Kind == host::ftBytes || Kind == host::ftVarBytes)) {
            const TKVRFieldDef& F = C.FieldDefs.GetFieldDef(C.ProjectedFieldDefs.GetFieldDef(No).PhysicalFieldNo);
            // The engine slot is zero-filled, so bytes past the value read back as padding.
            std::vector<std::uint8_t> Slot(static_cast<std::size_t>(F.MemoryDataSize), 0);
            const auto Size = static_cast<std::size_t>(std::max(Field.Size(), 0));
            const auto* In = static_cast<const std::uint8_t*>(Buffer);
            std::size_t Length = Size;
            if (Kind == host::ftVarBytes) {
                Length = LoadLE16(In);
                In += 2;
                // Example: a declared length of 5 with Size 4 raises "5 bytes".
                if (Length > Size) RaiseTextTooLong(Field, std::to_string(Length) + " bytes");
            }
            // Copies no more than the engine slot holds.
            std::memcpy(Slot.data(), In, std::min(Length, Slot.size()));
            C.SetFieldData(No, Slot.data(), Record);
        } else {
            C.SetFieldData(No, Buffer, Record);
        }
    }
    if (S != host::dsCalcFields && S != host::dsFilter && S != host::dsNewValue)
        DataEvent(host::deFieldChange, &Field);
    // A key edited in set-key state is marked: ending the key edit keeps it as the key's set byte.
    if (S == host::dsSetKey) SetModified(true);
}

void TKVRDataSet::DataConvert(host::TField& Field, const void* Source, void* Dest, bool ToNative) {
    const host::TFieldType Kind = Field.DataType();
    if (IsDateTimeKind(Kind)) {
        if (ToNative)
            DateTimeToNative(Kind, Source, Dest);
        else
            NativeToDateTime(Kind, Source, Dest);
        return;
    }
    if (Kind == host::ftWideString) {
        const std::size_t Size = static_cast<std::size_t>(std::max(Field.Size(), 0));
        // To native the source is the caller's zero-terminated text and must fit Size; from native
        // the length is bounded by Size.
        const std::size_t N = ToNative ? WideLength(Source) : platform::WideTextLength(Source, Size);
        if (ToNative && N > Size)
            RaiseTextTooLong(Field, platform::WideToAnsi(std::u16string_view(static_cast<const char16_t*>(Source), N)));
        std::memcpy(Dest, Source, N * 2);
        StoreRaw<char16_t>(static_cast<std::uint8_t*>(Dest) + N * 2, u'\0');
        return;
    }
    host::TDataSet::DataConvert(Field, Source, Dest, ToNative);
}

// ---- filters ---------------------------------------------------------------------------------------------------

bool FilterRecordCallback(void* Data, TKVRCursor& Cursor) {
    // Bridges the cursor's plain callback to the dataset: Data is the dataset ActivateFilters
    // registered.
    return static_cast<TKVRDataSet*>(Data)->RecordFilter(Cursor.CurrentRecord);
}

bool TKVRDataSet::IsFilterRecordActive() const { return Filtered() && static_cast<bool>(FOnFilterRecord); }

bool TKVRDataSet::RecordFilter(std::uint8_t* Buffer) {
    if (!IsFilterRecordActive()) return true;
    // The handler reads fields of the candidate record: in dsFilter state CurrentRecordBuffer
    // returns FFilterBuffer.
    const host::TDataSetState Saved = SetTempState(host::dsFilter);
    std::uint8_t* const SavedBuffer = FFilterBuffer;
    FFilterBuffer = Buffer;
    bool Accept = true;
    try {
        FOnFilterRecord(*this, Accept);
    } catch (...) {
        // An exception in the handler goes to the host's handling, and the verdict is whatever
        // Accept holds at that point.
        InternalHandleException();
    }
    // The previous buffer and state come back, so a nested filter call keeps its own.
    FFilterBuffer = SavedBuffer;
    RestoreState(Saved);
    return Accept;
}

void TKVRDataSet::ActivateFilters() {
    TKVRCursor& C = CheckCursor(errDSActivateFiltersNoCursor);
    // The filter text goes to the cursor; foNoPartialCompare being off allows partial comparison.
    if (!Filter().empty())
        C.SetFilter(Filter(), (FilterOptions() & host::foCaseInsensitive) != 0,
                    (FilterOptions() & host::foNoPartialCompare) == 0);
    else
        C.ClearFilter();
    // The record callback is set only when a handler exists.
    C.FilterRecordCallback = FOnFilterRecord ? &FilterRecordCallback : nullptr;
    C.FilterRecordData = FOnFilterRecord ? this : nullptr;
}

void TKVRDataSet::DeactivateFilters() {
    TKVRCursor& C = CheckCursor(errDSDeactivateFiltersNoCursor);
    C.FilterRecordCallback = nullptr;
    C.FilterRecordData = nullptr;
    C.ClearFilter();
}

void TKVRDataSet::SetFiltered(bool Value) {
    // On a closed dataset only the property changes.
    if (!Active()) {
        host::TDataSet::SetFiltered(Value);
        return;
    }
    CheckCursor(errDSSetFilteredNoCursor);
    CheckBrowseMode();
    if (Value != Filtered()) {
        // The flag is set first and rolled back when the cursor refuses the filter.
        FFiltered = Value;
        try {
            if (Value)
                ActivateFilters();
            else
                DeactivateFilters();
        } catch (...) {
            FFiltered = !Value;
            throw;
        }
    }
    // Turning filtering on moves to the first record that passes; turning it off reads the records
    // again.
    if (Value)
        First();
    else
        Refresh();
}

void TKVRDataSet::SetFilterText(const std::string& Value) { SetFilterData(Value, FilterOptions()); }

void TKVRDataSet::SetFilterOptions(host::TFilterOptions Value) { SetFilterData(Filter(), Value); }

void TKVRDataSet::SetFilterData(const std::string& Text, host::TFilterOptions Options) {
    if (Active()) {
        CheckCursor(errDSSetFilterDataNoCursor);
        CheckBrowseMode();
    }
    // Text may be the stored text itself (SetFilterOptions passes Filter()).
    std::string OldText = FFilterText;
    const host::TFilterOptions OldOptions = FFilterOptions;
    FFilterText = Text;
    FFilterOptions = Options;
    // A closed or unfiltered dataset only stores the new text and options; they take effect once
    // filtering starts.
    if (!Active() || !Filtered()) return;
    try {
        ActivateFilters();
    } catch (...) {
        // A text the parser refuses leaves the filter in force as it was.
        FFilterText = std::move(OldText);
        FFilterOptions = OldOptions;
        throw;
    }
    First();
}

void TKVRDataSet::SetOnFilterRecord(host::TFilterRecordEvent Value) {
    if (!Active()) {
        host::TDataSet::SetOnFilterRecord(std::move(Value));
        return;
    }
    CheckCursor(errDSSetOnFilterRecordNoCursor);
    CheckBrowseMode();
    const bool Had = static_cast<bool>(FOnFilterRecord);
    const bool Has = static_cast<bool>(Value);
    host::TDataSet::SetOnFilterRecord(std::move(Value));
    // The cursor's filter setup changes only when a handler appears or disappears.
    if (Had != Has) {
        if (Filtered())
            ActivateFilters();
        else
            DeactivateFilters();
    }
    if (Filtered()) First();
}

bool TKVRDataSet::FindRecord(bool Restart, bool GoForward) {
    TKVRCursor& C = CheckCursor(errDSFindRecordNoCursor);
    (void)C;
    CheckBrowseMode();
    DoBeforeScroll();
    UpdateCursorPos();
    CursorPosChanged();
    // Without Filtered the filter counts for this search only.
    const bool Temporary = !Filtered();
    if (Temporary) ActivateFilters();
    // The temporary buffer is the scratch record: it keeps its calculated-value blocks from search to search.
    std::uint8_t* const Scratch = TempBuffer();
    host::TGetResult Result = host::grError;
    try {
        if (GoForward) {
            if (Restart) InternalFirst();
            // Read into the scratch buffer without DoCheck, so an engine error gives false rather
            // than raising.
            Result = GetRecord(Scratch, host::gmNext, false);
        } else {
            if (Restart) InternalLast();
            Result = GetRecord(Scratch, host::gmPrior, false);
        }
    } catch (...) {
        if (Temporary) DeactivateFilters();
        throw;
    }
    if (Temporary) DeactivateFilters();
    if (Result != host::grOK) return false;
    // The dataset's buffers are rebuilt around the record found.
    Resync(host::rmExact | host::rmCenter);
    DoAfterScroll();
    return true;
}

namespace {

// The key values of a Locate: one per key field, from a single value or a variant array.
std::vector<TKVRVariant> LocateValues(const host::TVariant& KeyValues, std::size_t FieldCount) {
    std::vector<TKVRVariant> Values;
    // Example: fields A;B with the array [1, 2] give two values, while a single field with an
    // empty array takes the array itself as its one value.
    if (host::VarIsArray(KeyValues) && (FieldCount != 1 || host::VarArrayHighBound(KeyValues) >= host::VarArrayLowBound(KeyValues))) {
        for (std::int32_t I = host::VarArrayLowBound(KeyValues); I <= host::VarArrayHighBound(KeyValues); ++I)
            Values.emplace_back().SetAsVariant(host::VarArrayGet(KeyValues, I));
    } else {
        Values.emplace_back().SetAsVariant(KeyValues);
    }
    return Values;
}

}  // namespace

bool TKVRDataSet::LocateRecord(const std::string& KeyFields, const host::TVariant& KeyValues,
                               host::TLocateOptions Options) {
    if (!FCursor) throw EKVRException(errDSLocateClosed, "Cannot perform LOCATE on a closed dataset");
    TKVRCursor& C = *FCursor;
    CheckBrowseMode();
    CursorPosChanged();
    const std::vector<std::string> Fields = host::SplitFieldNames(KeyFields);
    const std::vector<TKVRVariant> Values = LocateValues(KeyValues, Fields.size());
    // The search runs in filter state on the temporary buffer, so field reads see the candidate
    // record; the guard restores the buffer and browse state on every exit.
    std::uint8_t* const SavedBuffer = EnterFilterState(TempBuffer());
    const TKVRScopeExit Leave([&]() noexcept { LeaveFilterState(SavedBuffer); });
    C.CurrentRecord = TempBuffer();
    return C.Locate(Fields, Values, (Options & host::loCaseInsensitive) != 0, (Options & host::loPartialKey) != 0);
}

std::uint8_t* TKVRDataSet::EnterFilterState(std::uint8_t* Buffer) {
    SetTempState(host::dsFilter);
    std::uint8_t* const Saved = FFilterBuffer;
    FFilterBuffer = Buffer;
    return Saved;
}

// Always returns to browse state, not to the state before EnterFilterState.
void TKVRDataSet::LeaveFilterState(std::uint8_t* SavedBuffer) noexcept {
    FFilterBuffer = SavedBuffer;
    RestoreState(host::dsBrowse);
}

bool TKVRDataSet::Locate(const std::string& KeyFields, const host::TVariant& KeyValues, host::TLocateOptions Options) {
    DoBeforeScroll();
    // DoBeforeScroll runs even when nothing is found; the rest only after a match.
    if (!LocateRecord(KeyFields, KeyValues, Options)) return false;
    Resync(host::rmExact | host::rmCenter);
    DoAfterScroll();
    return true;
}

host::TVariant TKVRDataSet::Lookup(const std::string& KeyFields, const host::TVariant& KeyValues,
                                   const std::string& ResultFields) {
    host::TVariant Result{host::TVarNull{}};
    // Options 0 means an exact, case-sensitive match.
    if (!LocateRecord(KeyFields, KeyValues, 0)) return Result;
    // The record found is in the temporary buffer: its calculated fields are computed there and the
    // results read from it, without moving the record shown.
    GetCalcFields(TempBuffer());
    std::uint8_t* const SavedBuffer = EnterFilterState(TempBuffer());
    const TKVRScopeExit Leave([&]() noexcept { LeaveFilterState(SavedBuffer); });
    const std::vector<std::string> Names = host::SplitFieldNames(ResultFields);
    // One name gives its value; several give a variant array in the same order.
    if (Names.size() == 1) return FieldByName(Names[0]).GetAsVariant();
    std::vector<host::TVariant> Items;
    for (const std::string& Name : Names) Items.push_back(FieldByName(Name).GetAsVariant());
    return host::VarArrayOf(std::move(Items));
}

// ---- the current index and the key buffers -----------------------------------------------------------------

void TKVRDataSet::GetIndexInfo() {
    // The map and key size are rebuilt from nothing; without a cursor or an index name they stay
    // empty.
    FIndexFieldMap.clear();
    FIndexFieldsSize = 0;
    if (!FCursor || FCursor->IndexName.empty()) return;
    TKVRCursor& C = *FCursor;
    const TKVRIndexDef* Index = C.GetIndexDefs().FindIndexDef(C.IndexName);
    if (!Index) throw EKVRException::Fmt(errDSIndexNotFound, "Cannot find index %s", {C.IndexName});
    for (std::int32_t I = 0; I < Index->GetColumnCount(); ++I) {
        // Index columns are matched to physical fields by name; a name the field list lacks is
        // skipped.
        const std::int32_t Column = C.FieldDefs.IndexOfName(Index->GetColumn(I).GetFieldName());
        if (Column < 0) continue;
        // Stored 1-based, as host field numbers are.
        FIndexFieldMap.push_back(static_cast<std::uint16_t>(Column + 1));
        // The key size is the sum of the physical fields' sizes.
        FIndexFieldsSize += C.FieldDefs.GetFieldDef(Column).Size;
    }
}

bool TKVRDataSet::IsIndexField(const host::TField& Field) const {
    if (Field.FieldNo() <= 0) return false;
    for (const std::uint16_t No : FIndexFieldMap)
        if (No == Field.FieldNo()) return true;
    return false;
}

void TKVRDataSet::SwitchToIndex(const std::string& IndexName) {
    // The range is reset before the index changes.
    ResetCursorRange();
    UpdateCursorPos();
    FCursor->SetIndexName(IndexName);
    // The field map is rebuilt for the new index.
    GetIndexInfo();
}

bool TKVRDataSet::ResetCursorRange() {
    TKVRCursor& C = CheckCursor(errDSResetRangeNoCursor);
    // Returns whether a range was set; either way the cursor's range ends up cleared.
    if (!KeySet(kbCurRangeStart) && !KeySet(kbCurRangeEnd)) {
        C.ClearRange();
        return false;
    }
    // Both range key buffers are emptied when either one was set.
    InitKeyBuffer(FKeyBuffers[kbCurRangeStart]);
    InitKeyBuffer(FKeyBuffers[kbCurRangeEnd]);
    C.ClearRange();
    return true;
}

void TKVRDataSet::InitKeyBuffer(std::uint8_t* Buffer) { CheckCursor(errDSInitKeyBufferNoCursor).InitKeyBuffer(Buffer); }

void TKVRDataSet::AllocKeyBuffers() {
    TKVRCursor& C = CheckCursor(errDSAllocKeyBuffersNoCursor);
    try {
        for (std::uint8_t*& Key : FKeyBuffers) {
            Key = C.AllocKeyBuffer();
            C.InitKeyBuffer(Key);
        }
    } catch (...) {
        // A failure part-way frees the buffers already made.
        FreeKeyBuffers();
        throw;
    }
}

void TKVRDataSet::FreeKeyBuffers() noexcept {
    for (std::uint8_t*& Key : FKeyBuffers) {
        if (!Key) continue;
        try {
            MemoryManager.FreeAndNillMem(Key);
        } catch (...) {
        }
        Key = nullptr;
    }
    FKeyEditBuffer = nullptr;
}

// A key buffer's header lies at the cursor's BookmarkOffset: byte 0 says the key is set, byte 1
// that it is exclusive, and a 4-byte little-endian field count starts at offset 2.
bool TKVRDataSet::KeySet(TKVRKeyBufferIndex Index) const {
    const std::uint8_t* Key = FKeyBuffers[Index];
    return Key && FCursor && Key[FCursor->BookmarkOffset] != 0;
}

void TKVRDataSet::SetKeySet(TKVRKeyBufferIndex Index, bool Value) {
    if (std::uint8_t* Key = FKeyBuffers[Index]; Key && FCursor) Key[FCursor->BookmarkOffset] = Value ? 1 : 0;
}

bool TKVRDataSet::KeyExclusive(TKVRKeyBufferIndex Index) const {
    const std::uint8_t* Key = FKeyBuffers[Index];
    return Key && FCursor && Key[FCursor->BookmarkOffset + 1] != 0;
}

void TKVRDataSet::SetKeyExclusive(TKVRKeyBufferIndex Index, bool Value) {
    if (std::uint8_t* Key = FKeyBuffers[Index]; Key && FCursor) Key[FCursor->BookmarkOffset + 1] = Value ? 1 : 0;
}

std::int32_t TKVRDataSet::KeyFieldCount(TKVRKeyBufferIndex Index) const {
    const std::uint8_t* Key = FKeyBuffers[Index];
    return Key && FCursor ? static_cast<std::int32_t>(LoadLE32(Key + FCursor->BookmarkOffset + 2)) : 0;
}

void TKVRDataSet::SetKeyFieldCount(TKVRKeyBufferIndex Index, std::int32_t Value) {
    if (std::uint8_t* Key = FKeyBuffers[Index]; Key && FCursor)
        StoreLE32(Key + FCursor->BookmarkOffset + 2, static_cast<std::uint32_t>(Value));
}

// ---- engine access ---------------------------------------------------------------------------------------------

void TKVRDataSet::SetFilterExpression(IKVRCursorExpression* Expression, TKVRAO* AO, TKVRCursor* OuterCursor) {
    CheckCursor(errDSFilterExpressionNoCursor).SetPreparedFilter(Expression, AO, OuterCursor);
}

void TKVRDataSet::SetProjection(const std::vector<std::string>& FieldNames, const std::vector<std::string>& Aliases) {
    CheckCursor(errDSProjectionNoCursor);
    // The dataset closes, the cursor takes the projection, and the dataset reopens on the same cursor, so
    // that its fields follow the projected list. The cursor is external meanwhile (the close does not free
    // it), and the database stays held, so the cursor's session stays connected.
    TKVRCursor* const Projected = FCursor;
    // Ownership is held here during the reopen, so the Close below cannot free the cursor.
    std::unique_ptr<TKVRCursor> Owned = FOwnCursor.get() == Projected ? std::move(FOwnCursor) : nullptr;
    SetDatabaseUse(TKVRDatabaseUse::FieldList, true);
    // Runs on every exit: ownership goes back to FOwnCursor and the FieldList use is dropped.
    const auto GiveBack = [&]() noexcept {
        Projected->ProjectionSet = 0;
        FExternalCursor = nullptr;
        if (Owned) FOwnCursor = std::move(Owned);
        try {
            SetDatabaseUse(TKVRDatabaseUse::FieldList, false);
        } catch (...) {
        }
    };
    try {
        FExternalCursor = Projected;
        Close();
        try {
            Projected->SetProjection(FieldNames, Aliases);
            Projected->ProjectionSet = 1;
            // BOF is set, so the reopened dataset starts before the first record.
            Projected->BOF = 1;
            FExternalCursor = Projected;
            Open();
        } catch (...) {
            // The dataset comes back on the cursor's own columns; the error passes.
            try {
                Close();
            } catch (...) {
            }
            Projected->ProjectionSet = 0;
            FExternalCursor = Projected;
            try {
                Open();
            } catch (...) {
            }
            throw;
        }
        // The cursor's session handle is taken again from the database this dataset holds.
        if (FDatabase) Projected->Session = FDatabase->Handle();
    } catch (...) {
        GiveBack();
        throw;
    }
    GiveBack();
}

namespace {

// The projected field that shows physical column Column; Code when none does.
std::int32_t ProjectedNoOf(const TKVRCursor& C, std::int32_t Column, std::int32_t Code) {
    for (std::int32_t I = 0; I < C.ProjectedFieldDefs.GetCount(); ++I)
        if (C.ProjectedFieldDefs.GetFieldDef(I).PhysicalFieldNo == Column) return I;
    throw EKVRException::Fmt(Code, "Invalid field number - FieldNo = %d, FieldCount = %d",
                             {Column, C.ProjectedFieldDefs.GetCount()});
}

}  // namespace

const TKVRFieldDef& TKVRDataSet::EngineFieldDef(const TKVRCursor& C, std::int32_t FieldNo, bool Physical,
                                                std::int32_t Code) const {
    const TKVRFieldDefs& List = Physical ? C.FieldDefs : C.ProjectedFieldDefs;
    // A number out of range raises with the caller's code, quoting the list's count.
    if (FieldNo < 0 || FieldNo >= List.GetCount())
        throw EKVRException::Fmt(Code, "Invalid field number - FieldNo = %d, FieldCount = %d", {FieldNo, List.GetCount()});
    return List.GetFieldDef(FieldNo);
}

void TKVRDataSet::GetFieldValue(TKVRVariant& Value, std::int32_t FieldNo, bool Physical) {
    TKVRCursor& C = CheckCursor(errDSGetFieldValueNoCursor);
    C.CurrentRecord = CurrentRecordBuffer();
    if (!C.CurrentRecord) throw EKVRException(errCursorNoRecordBuffer, "The cursor has no record buffer");
    const TKVRFieldDef& F =
        EngineFieldDef(C, FieldNo, Physical, Physical ? errGetFieldValuePhysical : errGetFieldValueProjected);
    // Values that are not BLOBs come straight from the cursor.
    if (!IsBlobStorageType(F.StorageType)) {
        C.GetFieldValue(Value, FieldNo, Physical);
        return;
    }
    // BLOB access goes by projected number; a physical number is mapped to the projected field
    // showing it, or raises when none does.
    const std::int32_t No = Physical ? ProjectedNoOf(C, FieldNo, errGetFieldValueProjected) : FieldNo;
    const TKVRStorageType Type = F.StorageType;
    Value.Clear(Type);
    TKVRLocalBLOBStream* S = OpenBlobNo(No, host::bmRead);
    // Without a stream, Value stays a cleared value of the field's storage type.
    if (!S) return;
    std::uint8_t* Block = nullptr;
    // Block and the BLOB stream are released on every exit, and errors during the release are
    // swallowed.
    const TKVRScopeExit Release([&]() noexcept {
        try {
            if (Block) MemoryManager.FreeAndNillMem(Block);
            CloseBlobNo(No);
        } catch (...) {
        }
    });
    const std::int64_t Size = S->GetSize();
    // An empty BLOB leaves the cleared value.
    if (Size <= 0) return;
    // Sizes beyond the 32-bit range are refused before any memory is taken.
    if (Size > std::numeric_limits<std::int32_t>::max())
        throw EKVRException::Fmt(errFieldValueOutOfRange, "Value %s is out of range for field '%s'",
                                 {std::to_string(Size) + " bytes", F.GetName()});
    Block = static_cast<std::uint8_t*>(MemoryManager.AllocMem(static_cast<std::int32_t>(Size)));
    S->Seek(0, soFromBeginning);
    ReadBufferFromStream(Block, static_cast<std::int32_t>(Size), *S, errDSBlobValueRead);
    Value.SetData(Block, static_cast<std::int32_t>(Size), Type, true);
}

void TKVRDataSet::SetFieldValue(const TKVRVariant& Value, std::int32_t FieldNo, bool Physical) {
    TKVRCursor& C = CheckCursor(errDSSetFieldValueNoCursor);
    C.CurrentRecord = CurrentRecordBuffer();
    if (!C.CurrentRecord) throw EKVRException(errCursorNoRecordBuffer, "The cursor has no record buffer");
    const TKVRFieldDef& F =
        EngineFieldDef(C, FieldNo, Physical, Physical ? errSetFieldValuePhysical : errSetFieldValueProjected);
    // A NULL BLOB value goes to the cursor like any other value; only a non-NULL one is written
    // through a stream.
    if (!IsBlobStorageType(F.StorageType) || Value.IsNull()) {
        C.SetFieldValue(Value, FieldNo, Physical);
        return;
    }
    const std::int32_t No = Physical ? ProjectedNoOf(C, FieldNo, errSetFieldValueProjected) : FieldNo;
    TKVRLocalBLOBStream* S = OpenBlobNo(No, host::bmWrite);
    // Getting no write stream is reported as a locked table.
    if (!S) throw EKVRException(errDSBlobValueLocked, "Table is locked");
    try {
        // The old content is cut first, so a shorter value leaves nothing behind.
        S->SetSize(0);
        if (Value.GetDataSize() > 0) WriteBufferToStream(Value.GetData(), Value.GetDataSize(), *S, errDSBlobValueWrite);
        // Set even when nothing was written, so an empty value also counts as a change.
        S->Modified = true;
    } catch (...) {
        try {
            CloseBlobNo(No);
        } catch (...) {
        }
        throw;
    }
    CloseBlobNo(No);
}

void TKVRDataSet::CopyFieldTo(std::int32_t FieldNo, bool Physical, std::int32_t DestFieldNo, TKVRDataSet* Dest) {
    TKVRCursor& C = CheckCursor(errDSCopyFieldNoCursor);
    if (!Dest) RaiseNil(errDSCopyFieldNoDest);
    if (!Dest->FCursor) RaiseNil(errDSCopyFieldDestNoCursor);
    // Both cursors are pointed at their datasets' buffers for the current states before the copy.
    C.CurrentRecord = CurrentRecordBuffer();
    Dest->FCursor->CurrentRecord = Dest->CurrentRecordBuffer();
    C.CopyFieldValue(FieldNo, Physical, DestFieldNo, *Dest->FCursor);
}

void TKVRDataSet::FindOrCreateIndexForFields(const std::vector<std::string>& FieldNames,
                                             const std::vector<std::string>& DescList,
                                             const std::vector<std::string>& CaseList, bool& Created,
                                             std::string& IndexName) {
    CheckCursor(errDSIndexForFieldsNoCursor).FindOrCreateIndexForFields(FieldNames, DescList, CaseList, Created, IndexName);
}

bool TKVRDataSet::HasDistinctKeyFields() { return CheckCursor(errDSDistinctNoCursor).HasDistinctKeyFields(); }

// ---- BLOB fields -----------------------------------------------------------------------------------------------

std::unique_ptr<host::TStream> TKVRDataSet::CreateBlobStream(host::TField& Field, host::TBlobStreamMode Mode) {
    if (Mode != host::bmRead && FReadOnly) throw EKVRException(errDSCreateBlobReadOnly, "Dataset is in read only mode");
    auto Stream = std::make_unique<TKVRBLOBStream>(Field, Mode);
    // A cursor that gives no stream (a shared table whose read lock was refused) is given one more chance
    // with the records read again; only in browse state, where reading again drops no change.
    if (!Stream->HasLocalStream() && !FRefreshingBlob && State() == host::dsBrowse) {
        // The flag stops a nested call from refreshing again while this Refresh runs.
        FRefreshingBlob = true;
        const TKVRScopeExit Done([this]() noexcept { FRefreshingBlob = false; });
        Refresh();
    }
    return Stream;
}

TKVRLocalBLOBStream* TKVRDataSet::OpenBlob(host::TField& Field, host::TBlobStreamMode Mode) {
    return OpenBlobNo(Field.FieldNo() - 1, Mode);
}

TKVRLocalBLOBStream* TKVRDataSet::OpenBlobNo(std::int32_t No, host::TBlobStreamMode Mode) {
    TKVRCursor& C = CheckCursor(errDSBlobNoCursor);
    const host::TDataSetState S = State();
    // Write modes need edit or insert state; reading works in any state.
    if (Mode != host::bmRead && S != host::dsEdit && S != host::dsInsert)
        throw EKVRException(errDSBlobNotEditing, "Dataset not in edit or insert mode");
    const std::uint16_t OpenMode = Mode == host::bmWrite ? bomWrite : Mode == host::bmReadWrite ? bomReadWrite : bomRead;
    std::uint8_t* const Own = C.CurrentRecord;
    std::uint8_t* const Buffer = CurrentRecordBuffer();
    C.CurrentRecord = Buffer;
    // The scope guard restores position and buffer on every exit.
    const TKVRSavedPosition Position = C.SavePosition();
    const TKVRScopeExit Restore([&]() noexcept {
        C.RestorePosition(Position);
        C.CurrentRecord = Own;
    });
    // With no buffer for the state, the cursor opens the BLOB as for a record being inserted.
    if (!Buffer) return C.OpenBlob(true, false, No, OpenMode, false);
    C.RecordID = TKVRRecordID::Load(Buffer + C.BookmarkOffset);
    // The cursor is told whether the record is inserted or edited, and whether the dataset is
    // browsing.
    return C.OpenBlob(S == host::dsInsert, S == host::dsEdit, No, OpenMode, S == host::dsBrowse);
}

void TKVRDataSet::CloseBlob(host::TField& Field) { CloseBlobNo(Field.FieldNo() - 1); }

void TKVRDataSet::CloseBlobNo(std::int32_t No) {
    TKVRCursor& C = CheckCursor(errDSBlobNoCursor);
    std::uint8_t* const Own = C.CurrentRecord;
    C.CurrentRecord = CurrentRecordBuffer();
    // The cursor's own buffer comes back even when CloseBlob throws.
    const TKVRScopeExit Restore([&]() noexcept { C.CurrentRecord = Own; });
    C.CloseBlob(No);
}
