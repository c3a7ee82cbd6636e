#include "host/HostDataSet.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "host/HostDataSource.h"
#include "host/HostForms.h"

namespace host {

TDataSet::TDataSet(TComponent* AOwner) : TComponent(AOwner), FFields(this), FFieldDefs(this) {
    FFieldDefs.OnUpdate = [this] { InitFieldDefs(); };
}

TDataSet::~TDataSet() {
    for (TDataSource* Source : std::vector<TDataSource*>(FDataSources)) {
        if (!HasDataSource(Source)) continue;
        // A detail that cannot follow (its edit refused when it posts) must not stop the destruction.
        try {
            Source->SetDataSet(nullptr);
        } catch (...) {
            RemoveDataSource(Source);
        }
    }
}

void TDataSet::AddDataSource(TDataSource* Source) { FDataSources.push_back(Source); }

void TDataSet::RemoveDataSource(TDataSource* Source) noexcept {
    FDataSources.erase(std::remove(FDataSources.begin(), FDataSources.end(), Source), FDataSources.end());
}

bool TDataSet::HasDataSource(const TDataSource* Source) const {
    return std::find(FDataSources.begin(), FDataSources.end(), Source) != FDataSources.end();
}

// ---- opening and closing -------------------------------------------------------------------------------

void TDataSet::SetActive(bool Value) {
    if (Value == Active()) return;
    if (Value) {
        Run(BeforeOpen);
        DoOpen();
        Run(AfterOpen);
    } else {
        if (!IsDestroying()) Run(BeforeClose);
        // An edit or insert still open is dropped first, so the derived dataset releases what it holds for
        // it (a record lock) before its cursor closes.
        if (FState == dsEdit || FState == dsInsert) InternalCancel();
        std::exception_ptr Failure = DoClose();
        if (Failure) std::rethrow_exception(Failure);
        if (!IsDestroying()) Run(AfterClose);
    }
}

void TDataSet::DoOpen() {
    FDefaultFields = FFields.Count() == 0;
    try {
        OpenCursor(false);
        AllocateBuffers();
    } catch (...) {
        DoClose();
        throw;
    }
    FState = dsBrowse;
    FModified = false;
    ClearActive();
    try {
        InternalFirst();
        FEOF = !ReadIntoActive(gmNext);
    } catch (...) {
        DoClose();
        throw;
    }
    FBOF = true;
    DataEvent(deUpdateState, nullptr);
}

void TDataSet::CloseQuietly() noexcept {
    if (FState == dsInactive && !IsCursorOpen()) return;
    if (FState == dsEdit || FState == dsInsert) {
        try {
            InternalCancel();
        } catch (...) {
        }
    }
    DoClose();
}

std::exception_ptr TDataSet::DoClose() noexcept {
    FState = dsInactive;
    // The links hear of the close while the fields they hold still exist; a detail's failure to follow
    // does not stop the close.
    try {
        DataEvent(deUpdateState, nullptr);
    } catch (...) {
    }
    std::exception_ptr Failure;
    try {
        CloseCursor();
    } catch (...) {
        Failure = std::current_exception();
        FreeBuffers();
    }
    ClearActive();
    FModified = false;
    // The default fields went with the cursor; fields added while closed are the caller's own.
    FDefaultFields = false;
    FInsertOrigin.clear();
    return Failure;
}

void TDataSet::OpenCursor(bool InfoQuery) {
    if (InfoQuery)
        InternalInitFieldDefs();
    else
        InternalOpen();
}

void TDataSet::CloseCursor() {
    FreeBuffers();
    InternalClose();
}

void TDataSet::AllocateBuffers() {
    FActiveBuffer = AllocRecordBuffer();
    FSpareBuffer = AllocRecordBuffer();
    FTempBuffer = AllocRecordBuffer();
}

void TDataSet::FreeBuffers() noexcept {
    for (std::uint8_t** Buffer : {&FActiveBuffer, &FSpareBuffer, &FTempBuffer}) {
        if (!*Buffer) continue;
        try {
            FreeRecordBuffer(*Buffer);
        } catch (...) {
        }
        *Buffer = nullptr;
    }
    FCalcBuffer = nullptr;
}

void TDataSet::InitFieldDefs() {
    if (IsCursorOpen()) {
        InternalInitFieldDefs();
        return;
    }
    // The cursor opened for the purpose is closed again, also when reading the definitions fails.
    try {
        OpenCursor(true);
    } catch (...) {
        try {
            CloseCursor();
        } catch (...) {
        }
        throw;
    }
    CloseCursor();
}

// ---- fields --------------------------------------------------------------------------------------------

void TDataSet::CreateFields() {
    for (std::int32_t I = 0; I < FFieldDefs.Count(); ++I) {
        const TFieldDef& Def = FFieldDefs[I];
        std::unique_ptr<TField> Field = NewField(Def.DataType, Def.Name, Def.Size);
        Field->Required = Def.Required;
        FFields.Add(std::move(Field));
    }
}

void TDataSet::BindFields(bool Binding) {
    FCalcFieldsSize = 0;
    for (const auto& Field : FFields) {
        if (!Binding) {
            Field->FFieldNo = 0;
            Field->FOffset = 0;
            continue;
        }
        if (Field->FieldKind() == fkData) {
            const std::int32_t I = FFieldDefs.IndexOf(Field->FieldName());
            if (I < 0) DatabaseErrorFmt("Field '%s' not found", {Field->FieldName()}, this);
            const TFieldDef& Def = FFieldDefs[I];
            if (Def.DataType != Field->DataType())
                DatabaseErrorFmt("Type mismatch for field '%s'", {Field->DisplayName()}, this);
            Field->FFieldNo = Def.FieldNo;
            if (Def.DataType != ftGuid) Field->FSize = Def.Size;
        } else {
            if (Field->IsBlob())
                DatabaseErrorFmt("Field '%s': a BLOB cannot be calculated", {Field->DisplayName()}, this);
            Field->FFieldNo = 0;
            Field->FOffset = FCalcFieldsSize;
            FCalcFieldsSize += Field->DataSize() + 1;
        }
    }
}

void TDataSet::DestroyFields() { FFields.Clear(); }

bool TDataSet::GetFieldData(TField& Field, void* Buffer, bool NativeFormat) {
    if (NativeFormat || !Buffer) return GetFieldData(Field, Buffer);
    std::vector<std::uint8_t> Native(static_cast<std::size_t>(Field.DataSize()));
    if (!GetFieldData(Field, Native.data())) return false;
    DataConvert(Field, Native.data(), Buffer, false);
    return true;
}

void TDataSet::SetFieldData(TField& Field, const void* Buffer, bool NativeFormat) {
    if (NativeFormat || !Buffer) return SetFieldData(Field, Buffer);
    std::vector<std::uint8_t> Native(static_cast<std::size_t>(Field.DataSize()));
    DataConvert(Field, Buffer, Native.data(), true);
    SetFieldData(Field, Native.data());
}

void TDataSet::DataConvert(TField& Field, const void* Source, void* Dest, bool) {
    std::memcpy(Dest, Source, static_cast<std::size_t>(Field.DataSize()));
}

// ---- navigation ----------------------------------------------------------------------------------------

bool TDataSet::ReadIntoActive(TGetMode Mode) {
    FCursorOnActive = false;
    if (GetRecord(FSpareBuffer, Mode, true) != grOK) return false;
    std::swap(FActiveBuffer, FSpareBuffer);
    FHasRecord = true;
    FCursorOnActive = true;
    return true;
}

void TDataSet::ClearActive() {
    FHasRecord = false;
    FEOF = true;
    FBOF = true;
    FCursorOnActive = false;
}

void TDataSet::ReadAround() {
    // The record at the cursor may be gone (deleted, filtered out): that read is not checked. A failing
    // read of a neighbour raises rather than passing for an empty set.
    for (TGetMode Mode : {gmCurrent, gmNext, gmPrior}) {
        FCursorOnActive = false;
        if (GetRecord(FSpareBuffer, Mode, Mode != gmCurrent) == grOK) {
            std::swap(FActiveBuffer, FSpareBuffer);
            FHasRecord = true;
            FCursorOnActive = true;
            FBOF = false;
            FEOF = false;
            return;
        }
    }
    ClearActive();
}

void TDataSet::First() {
    CheckBrowseMode();
    DoBeforeScroll();
    // The record shown stays until the read succeeds: a failing read leaves it shown.
    FCursorOnActive = false;
    InternalFirst();
    if (ReadIntoActive(gmNext)) {
        FBOF = true;
        FEOF = false;
    } else {
        ClearActive();
    }
    DataEvent(deDataSetChange, nullptr);
    DoAfterScroll();
}

void TDataSet::Last() {
    CheckBrowseMode();
    DoBeforeScroll();
    FCursorOnActive = false;
    InternalLast();
    if (ReadIntoActive(gmPrior)) {
        FEOF = true;
        FBOF = false;
    } else {
        ClearActive();
    }
    DataEvent(deDataSetChange, nullptr);
    DoAfterScroll();
}

std::int32_t TDataSet::MoveBy(std::int32_t Distance) {
    CheckBrowseMode();
    DoBeforeScroll();
    std::int32_t Moved = 0;
    if ((Distance > 0 && !FEOF) || (Distance < 0 && !FBOF)) {
        // A read that raises leaves the ends as they were for the record still shown.
        const bool WasBOF = FBOF, WasEOF = FEOF;
        FBOF = false;
        FEOF = false;
        const TGetMode Mode = Distance > 0 ? gmNext : gmPrior;
        const std::int32_t Step = Distance > 0 ? 1 : -1;
        try {
            while (Moved != Distance) {
                if (!FCursorOnActive) UpdateCursorPos();
                if (!ReadIntoActive(Mode)) {
                    (Distance > 0 ? FEOF : FBOF) = true;
                    break;
                }
                Moved += Step;
            }
        } catch (...) {
            if (Moved == 0) {
                FBOF = WasBOF;
                FEOF = WasEOF;
            }
            throw;
        }
        DataEvent(deDataSetScroll, nullptr);
    }
    DoAfterScroll();
    return Moved;
}

void TDataSet::UpdateCursorPos() {
    if (FHasRecord) InternalSetToRecord(FActiveBuffer);
    FCursorOnActive = true;
}

void TDataSet::Resync(TResyncMode Mode) {
    CheckActive();
    if (Mode & rmExact) {
        FCursorOnActive = false;
        if (GetRecord(FSpareBuffer, gmCurrent, false) != grOK)
            DatabaseError("Record not found or changed by another user", this);
        std::swap(FActiveBuffer, FSpareBuffer);
        FHasRecord = true;
        FCursorOnActive = true;
        FBOF = false;
        FEOF = false;
    } else {
        ReadAround();
    }
    DataEvent(deDataSetChange, nullptr);
}

// ---- bookmarks -----------------------------------------------------------------------------------------

TBookmark TDataSet::GetBookmark() {
    if (!Active() || !FHasRecord || GetBookmarkFlag(FActiveBuffer) != bfCurrent) return {};
    TBookmark Bookmark(static_cast<std::size_t>(BookmarkSize), 0);
    GetBookmarkData(FActiveBuffer, Bookmark.data());
    return Bookmark;
}

void TDataSet::GotoBookmark(const TBookmark& Bookmark) {
    if (Bookmark.empty()) return;
    CheckBrowseMode();
    if (Bookmark.size() != static_cast<std::size_t>(BookmarkSize)) DatabaseError("Invalid bookmark", this);
    DoBeforeScroll();
    FCursorOnActive = false;
    InternalGotoBookmark(Bookmark.data());
    Resync(rmExact | rmCenter);
    DoAfterScroll();
}

bool TDataSet::BookmarkValid(const TBookmark&) { return false; }

std::int32_t TDataSet::CompareBookmarks(const TBookmark& A, const TBookmark& B) {
    if (A.empty() || B.empty()) return A.empty() ? (B.empty() ? 0 : -1) : 1;
    return 0;
}

// ---- editing -------------------------------------------------------------------------------------------

void TDataSet::Insert() { InsertOrAppend(false); }

void TDataSet::Append() { InsertOrAppend(true); }

void TDataSet::InsertOrAppend(bool AtEnd) {
    CheckBrowseMode();
    CheckCanModify();
    Run(BeforeInsert);
    DoBeforeScroll();
    FInsertOrigin = GetBookmark();
    try {
        InitRecord(FActiveBuffer);
        FHasRecord = true;
        FCursorOnActive = false;
        if (AtEnd) {
            SetBookmarkFlag(FActiveBuffer, bfEOF);
            InternalLast();
        }
        InternalInsert();
    } catch (...) {
        // The active buffer no longer holds the record shown: it is read again.
        RestoreInsertOrigin();
        throw;
    }
    if (AtEnd) FEOF = true;
    SetState(dsInsert);
    try {
        DoOnNewRecord();
    } catch (...) {
        InternalCancel();
        SetState(dsBrowse);
        RestoreInsertOrigin();
        throw;
    }
    FModified = false;
    DataEvent(deDataSetChange, nullptr);
    Run(AfterInsert);
    DoAfterScroll();
}

void TDataSet::RestoreInsertOrigin() {
    TBookmark Origin = std::move(FInsertOrigin);
    FInsertOrigin.clear();
    if (Origin.empty()) {
        ClearActive();
        return;
    }
    FCursorOnActive = false;
    InternalGotoBookmark(Origin.data());
    ReadAround();
}

void TDataSet::Edit() {
    if (FState == dsEdit || FState == dsInsert) return;
    CheckActive();
    if (!FHasRecord) return Insert();
    CheckBrowseMode();
    CheckCanModify();
    Run(BeforeEdit);
    UpdateCursorPos();
    InternalEdit();
    try {
        GetCalcFields(FActiveBuffer);
    } catch (...) {
        // The derived dataset releases what it took for the edit (a record lock).
        InternalCancel();
        throw;
    }
    SetState(dsEdit);
    DataEvent(deRecordChange, nullptr);
    Run(AfterEdit);
}

void TDataSet::Post() {
    CheckActive();
    if (FState == dsSetKey) {
        SetState(dsBrowse);
        return;
    }
    if (FState != dsEdit && FState != dsInsert) return;
    DataEvent(deCheckBrowseMode, nullptr);
    Run(BeforePost);
    // The record posted is the one shown, wherever the cursor went during the edit (a Lookup moves it).
    if (FState == dsEdit) UpdateCursorPos();
    InternalPost();
    SetState(dsBrowse);
    FInsertOrigin.clear();
    UpdateCursorPos();
    Resync(0);
    Run(AfterPost);
}

void TDataSet::Cancel() {
    if (FState == dsSetKey) {
        SetState(dsBrowse);
        return;
    }
    if (FState != dsEdit && FState != dsInsert) return;
    DataEvent(deCheckBrowseMode, nullptr);
    Run(BeforeCancel);
    const bool WasInsert = FState == dsInsert;
    InternalCancel();
    SetState(dsBrowse);
    if (WasInsert) {
        RestoreInsertOrigin();
        DataEvent(deDataSetChange, nullptr);
    } else {
        UpdateCursorPos();
        Resync(0);
    }
    Run(AfterCancel);
}

void TDataSet::Delete() {
    CheckActive();
    if (FState == dsInsert || FState == dsSetKey) return Cancel();
    if (!FHasRecord) DatabaseError("Cannot perform this operation on an empty dataset", this);
    DataEvent(deCheckBrowseMode, nullptr);
    Run(BeforeDelete);
    DoBeforeScroll();
    UpdateCursorPos();
    InternalDelete();
    SetState(dsBrowse);
    Resync(0);
    Run(AfterDelete);
    DoAfterScroll();
}

void TDataSet::Refresh() {
    CheckBrowseMode();
    Run(BeforeRefresh);
    UpdateCursorPos();
    InternalRefresh();
    Resync(0);
    Run(AfterRefresh);
}

void TDataSet::CheckBrowseMode() {
    CheckActive();
    DataEvent(deCheckBrowseMode, nullptr);
    switch (FState) {
        case dsEdit:
        case dsInsert:
            if (FModified)
                Post();
            else
                Cancel();
            break;
        case dsSetKey:
            Post();
            break;
        default:
            break;
    }
}

void TDataSet::InitRecord(std::uint8_t* Buffer) {
    InternalInitRecord(Buffer);
    ClearCalcFields(Buffer);
    SetBookmarkFlag(Buffer, bfInserted);
}

void TDataSet::InternalPost() { CheckRequiredFields(); }

void TDataSet::CheckRequiredFields() {
    for (const auto& Field : FFields)
        if (Field->Required && !Field->ReadOnly && Field->FieldKind() == fkData && Field->IsNull())
            DatabaseErrorFmt("Field '%s' must have a value", {Field->DisplayName()}, this);
}

// ---- state and events ----------------------------------------------------------------------------------

void TDataSet::SetState(TDataSetState Value) {
    if (FState == Value) return;
    FState = Value;
    FModified = false;
    DataEvent(deUpdateState, nullptr);
}

TDataSetState TDataSet::SetTempState(TDataSetState Value) {
    const TDataSetState Old = FState;
    FState = Value;
    return Old;
}

void TDataSet::DataEvent(TDataEvent Event, const void* Info) {
    if (Event == deFieldChange && Info) FieldChanged(Info);
    if (FDataSources.empty()) return;
    if (FDataSources.size() == 1) {
        FDataSources.front()->DataEvent(Event, Info);
        return;
    }
    // A source may leave the dataset while it passes the event on.
    for (TDataSource* Source : std::vector<TDataSource*>(FDataSources))
        if (HasDataSource(Source)) Source->DataEvent(Event, Info);
}

void TDataSet::FieldChanged(const void* Info) {
    auto* Field = const_cast<TField*>(static_cast<const TField*>(Info));
    if ((FState == dsEdit || FState == dsInsert) && Field->FieldKind() == fkData) FModified = true;
    if (Field->OnChange) Field->OnChange(*Field);
    if (FState != dsSetKey && Field->FieldKind() == fkData && AutoCalcFields && FCalcFieldsSize > 0 &&
        (FState == dsEdit || FState == dsInsert))
        GetCalcFields(FActiveBuffer);
}

void TDataSet::ClearCalcFields(std::uint8_t*) {}

void TDataSet::GetCalcFields(std::uint8_t* Buffer) {
    if (FCalcFieldsSize <= 0) return;
    const TDataSetState Saved = SetTempState(dsCalcFields);
    std::uint8_t* SavedBuffer = FCalcBuffer;
    FCalcBuffer = Buffer;
    try {
        ClearCalcFields(Buffer);
        Run(OnCalcFields);
    } catch (...) {
        FCalcBuffer = SavedBuffer;
        RestoreState(Saved);
        throw;
    }
    FCalcBuffer = SavedBuffer;
    RestoreState(Saved);
}

void TDataSet::DoOnNewRecord() { Run(OnNewRecord); }
void TDataSet::DoBeforeScroll() { Run(BeforeScroll); }
void TDataSet::DoAfterScroll() { Run(AfterScroll); }

void TDataSet::Run(const TDataSetNotifyEvent& Event) {
    if (Event) Event(*this);
}

void TDataSet::InternalHandleException() {
    const std::exception_ptr Current = std::current_exception();
    if (!Current) return;
    try {
        std::rethrow_exception(Current);
    } catch (const std::exception& E) {
        Application().HandleException(E);
    } catch (...) {
        Application().HandleException(Exception("Unknown exception"));
    }
}

void TDataSet::CheckActive() const {
    if (!Active()) DatabaseError("Cannot perform this operation on a closed dataset", this);
}

void TDataSet::CheckInactive() const {
    if (Active()) DatabaseError("Cannot perform this operation on an open dataset", this);
}

void TDataSet::CheckCanModify() {
    if (!GetCanModify()) DatabaseError("Cannot modify a read-only dataset", this);
}

// ---- filters, searching, BLOBs -------------------------------------------------------------------------

void TDataSet::SetFiltered(bool Value) {
    if (Active()) CheckBrowseMode();
    if (FFiltered == Value) return;
    FFiltered = Value;
    if (Active()) First();
}

void TDataSet::SetFilterText(const std::string& Value) {
    if (Active()) CheckBrowseMode();
    FFilterText = Value;
}

void TDataSet::SetFilterOptions(TFilterOptions Value) {
    if (Active()) CheckBrowseMode();
    FFilterOptions = Value;
}

void TDataSet::SetOnFilterRecord(TFilterRecordEvent Value) {
    if (Active()) CheckBrowseMode();
    FOnFilterRecord = std::move(Value);
}

bool TDataSet::Locate(const std::string&, const TVariant&, TLocateOptions) { return false; }

TVariant TDataSet::Lookup(const std::string&, const TVariant&, const std::string&) { return TVarNull{}; }

bool TDataSet::FindRecord(bool, bool) { return false; }

bool TDataSet::GetCurrentRecord(std::uint8_t*) { return false; }

std::unique_ptr<TStream> TDataSet::CreateBlobStream(TField& Field, TBlobStreamMode) {
    DatabaseErrorFmt("Field '%s': this dataset has no BLOB streams", {Field.DisplayName()}, this);
}

}  // namespace host
