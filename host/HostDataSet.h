#pragma once
// The host dataset framework's dataset: a navigable set of records with fields, edited one record at a time.
//
// TDataSet drives the record-buffer protocol: a derived dataset (the engine's datasets, the Paradox tables,
// test datasets) supplies record buffers and fills them record by record (GetRecord), positions its cursor
// (InternalFirst, InternalLast, InternalGotoBookmark, InternalSetToRecord), moves field values between a
// buffer and a field (GetFieldData, SetFieldData) and carries out the changes (InternalInsert, InternalEdit,
// InternalPost, InternalCancel, InternalDelete). TDataSet keeps the state, the events and the buffers.
//
// Buffers. No data-aware controls exist, so there is no ring of buffers: the active buffer holds the record
// shown, a spare buffer takes each record a move reads (the two swap when the read succeeds, so a failed
// move leaves the active record as it was), and the temporary buffer is the derived dataset's scratch record
// (Locate, Lookup, BookmarkValid). CalcBuffer is the buffer whose calculated fields are being computed.
// A buffer's bookmark flag tells what it holds: bfCurrent a record of the set, bfInserted a record being
// inserted, bfBOF / bfEOF nothing.
//
// The contract derived datasets rely on:
//   - Post checks Required fields before InternalPost (TDataSet::InternalPost raises "Field '%s' must
//     have a value"; an override calls it first);
//   - Insert and Append initialise the record (InitRecord), call InternalInsert, enter insert state, then
//     run OnNewRecord;
//   - Edit, Delete and the Post of an edit first call UpdateCursorPos (InternalSetToRecord of the active
//     buffer), so the record the derived dataset edits, deletes or writes is the one shown;
//   - after a posted insert the record is read again at the cursor (GetRecord current), so the new record's
//     bookmark is active; after a posted edit, likewise;
//   - CheckBrowseMode posts a modified record and cancels an unmodified one;
//   - a bookmark is BookmarkSize bytes; the bytes beyond what GetBookmarkData writes are zero;
//   - an exception of OnFilterRecord or of InternalHandleException's caller goes to the forms layer's
//     exception handler (HandleException), never further.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/HostComponent.h"
#include "host/HostDefs.h"
#include "host/HostField.h"
#include "host/HostStream.h"
#include "host/HostVariant.h"

namespace host {

enum TDataSetState : std::uint8_t {
    dsInactive,
    dsBrowse,
    dsEdit,
    dsInsert,
    dsSetKey,
    dsCalcFields,
    dsFilter,
    dsNewValue,
    dsOldValue,
    dsInternalCalc,
};

enum TGetMode : std::uint8_t { gmCurrent, gmNext, gmPrior };
enum TGetResult : std::uint8_t { grOK, grBOF, grEOF, grError };
enum TBookmarkFlag : std::uint8_t { bfCurrent, bfBOF, bfEOF, bfInserted };

// What changed, for DataEvent.
enum TDataEvent : std::uint8_t {
    deFieldChange,       // Info: the TField*
    deRecordChange,
    deDataSetChange,
    deDataSetScroll,
    deUpdateState,
    deCheckBrowseMode,
    dePropertyChange,
    deFieldListChange,
};

enum TFilterOption : std::uint8_t { foCaseInsensitive = 1, foNoPartialCompare = 2 };
using TFilterOptions = std::uint8_t;
enum TLocateOption : std::uint8_t { loCaseInsensitive = 1, loPartialKey = 2 };
using TLocateOptions = std::uint8_t;
enum TResyncOption : std::uint8_t { rmExact = 1, rmCenter = 2 };
using TResyncMode = std::uint8_t;
enum TBlobStreamMode : std::uint8_t { bmRead, bmWrite, bmReadWrite };

// A bookmark: BookmarkSize bytes; empty for none.
using TBookmark = std::vector<std::uint8_t>;

using TDataSetNotifyEvent = std::function<void(TDataSet&)>;
using TFilterRecordEvent = std::function<void(TDataSet&, bool& Accept)>;

// A derived dataset closes itself in its destructor (Close): the buffers and its cursor are released
// through its own operations, which the base destructor can no longer reach.
class TDataSource;

class TDataSet : public TComponent {
public:
    explicit TDataSet(TComponent* AOwner);
    // The data sources on the dataset lose it.
    ~TDataSet() override;

    // ---- opening and state ----
    bool Active() const { return FState != dsInactive; }
    // Opens or closes; closing in edit or insert state cancels first.
    virtual void SetActive(bool Value);
    void Open() { SetActive(true); }
    void Close() { SetActive(false); }
    TDataSetState State() const { return FState; }
    // Whether the record shown was changed since editing began.
    bool Modified() const { return FModified; }

    // ---- navigation ----
    void First();
    void Last();
    void Next() { MoveBy(1); }
    void Prior() { MoveBy(-1); }
    // Moves Distance records forward (backward when negative); returns how many it moved.
    std::int32_t MoveBy(std::int32_t Distance);
    // At the end or the start: the last move found no record, or the set is empty.
    bool Eof() const { return FEOF; }
    bool Bof() const { return FBOF; }
    bool IsEmpty() const { return !FHasRecord; }
    // The number of records; -1 when the dataset cannot tell.
    std::int32_t RecordCount() { return GetRecordCount(); }
    // The 1-based number of the record shown; -1 when the dataset cannot tell.
    std::int32_t RecNo() { return GetRecNo(); }
    // Shows record Value (1-based); the base cannot.
    virtual void SetRecNo(std::int32_t) {}

    // ---- bookmarks ----
    // The bookmark of the record shown; empty when none is shown.
    TBookmark GetBookmark();
    // Shows the record of Bookmark; EDatabaseError "Record not found or changed by another user" when it
    // is gone.
    void GotoBookmark(const TBookmark& Bookmark);
    virtual bool BookmarkValid(const TBookmark& Bookmark);
    // <0, 0, >0 as A lies before, at or after B; two empty bookmarks are equal, an empty one comes first.
    virtual std::int32_t CompareBookmarks(const TBookmark& A, const TBookmark& B);

    // ---- editing ----
    void Insert();
    void Append();
    void Edit();
    virtual void Post();
    virtual void Cancel();
    void Delete();
    // Reads the records again.
    void Refresh();
    // Posts a modified record, cancels an unmodified one; raises "Dataset not in edit or insert mode" kinds
    // of errors only through Post.
    void CheckBrowseMode();
    // Reads the record at the cursor into the active buffer again; with rmExact a record that is gone
    // raises "Record not found or changed by another user".
    virtual void Resync(TResyncMode Mode);
    // Puts the derived dataset's cursor on the record shown (InternalSetToRecord of the active buffer).
    void UpdateCursorPos();
    // Marks the cursor as moved away from the record shown (a derived dataset that moves it itself).
    void CursorPosChanged() { FCursorOnActive = false; }
    bool CanModify() { return GetCanModify(); }

    // ---- fields ----
    TFields& Fields() { return FFields; }
    TFieldDefs& FieldDefs() { return FFieldDefs; }
    std::int32_t FieldCount() const { return FFields.Count(); }
    TField& FieldByName(std::string_view Name) const { return FFields.FieldByName(Name); }
    TField* FindField(std::string_view Name) const { return FFields.FindField(Name); }
    // Whether the field objects were made from the field definitions on open (and go on close).
    bool DefaultFields() const { return FDefaultFields; }
    // Fills FieldDefs from the open cursor (or one opened for the purpose).
    virtual void InitFieldDefs();
    bool AutoCalcFields = true;
    // Bytes of the calculated area (for each calculated or lookup field a has-value byte and its value).
    std::int32_t CalcFieldsSize() const { return FCalcFieldsSize; }

    // ---- filters and searching ----
    const std::string& Filter() const { return FFilterText; }
    void SetFilter(const std::string& Value) { SetFilterText(Value); }
    bool Filtered() const { return FFiltered; }
    virtual void SetFiltered(bool Value);
    TFilterOptions FilterOptions() const { return FFilterOptions; }
    virtual void SetFilterOptions(TFilterOptions Value);
    const TFilterRecordEvent& OnFilterRecord() const { return FOnFilterRecord; }
    virtual void SetOnFilterRecord(TFilterRecordEvent Value);
    // Shows the first record whose KeyFields (";" list) hold KeyValues (a variant array for several
    // fields); False, with the record shown unchanged, when none does. The base finds nothing.
    virtual bool Locate(const std::string& KeyFields, const TVariant& KeyValues, TLocateOptions Options);
    // The values of ResultFields in the record Locate would find, without moving; Null when none.
    virtual TVariant Lookup(const std::string& KeyFields, const TVariant& KeyValues,
                            const std::string& ResultFields);
    bool FindFirst() { return FindRecord(true, true); }
    bool FindNext() { return FindRecord(false, true); }
    bool FindPrior() { return FindRecord(false, false); }
    bool FindLast() { return FindRecord(true, false); }

    // A stream over the BLOB of Field in the current record; the base has none (EDatabaseError).
    virtual std::unique_ptr<TStream> CreateBlobStream(TField& Field, TBlobStreamMode Mode);

    // ---- field access (the fields call these) ----
    // Reads field Field of the current record into Buffer in its native form; False when NULL (or when
    // there is no current record). A null Buffer only asks whether there is a value.
    virtual bool GetFieldData(TField& Field, void* Buffer) = 0;
    // GetFieldData, then, unless NativeFormat, DataConvert to the field's own form.
    bool GetFieldData(TField& Field, void* Buffer, bool NativeFormat);
    // Writes Buffer (native form; null for NULL) into field Field of the current record. The derived
    // dataset checks the state, runs Field.Validate(Buffer) before it writes a data field, and calls
    // DataEvent(deFieldChange, &Field) when done.
    virtual void SetFieldData(TField& Field, const void* Buffer) = 0;
    void SetFieldData(TField& Field, const void* Buffer, bool NativeFormat);

    // ---- events ----
    TDataSetNotifyEvent BeforeOpen, AfterOpen, BeforeClose, AfterClose;
    TDataSetNotifyEvent BeforeInsert, AfterInsert, BeforeEdit, AfterEdit;
    TDataSetNotifyEvent BeforePost, AfterPost, BeforeCancel, AfterCancel;
    TDataSetNotifyEvent BeforeDelete, AfterDelete, BeforeScroll, AfterScroll;
    TDataSetNotifyEvent BeforeRefresh, AfterRefresh;
    TDataSetNotifyEvent OnNewRecord, OnCalcFields;

    // Tells what changed: a field change marks the record modified and computes calculated fields; every
    // data source on the dataset passes the event to its links.
    virtual void DataEvent(TDataEvent Event, const void* Info);
    // Whether Source is one of the data sources on the dataset.
    bool HasDataSource(const TDataSource* Source) const;
    // The source of the dataset this one follows (a detail table's master, a query's parameter master);
    // nil for none.
    virtual TDataSource* GetDataSource() const { return nullptr; }

protected:
    // ---- the record-buffer protocol ----
    virtual std::uint8_t* AllocRecordBuffer() = 0;
    virtual void FreeRecordBuffer(std::uint8_t*& Buffer) = 0;
    // Reads the record at the cursor (gmCurrent) or moves the cursor and reads (gmNext, gmPrior). grBOF /
    // grEOF when there is none; grError when the read failed (with DoCheck the dataset raises instead).
    virtual TGetResult GetRecord(std::uint8_t* Buffer, TGetMode GetMode, bool DoCheck) = 0;
    // Bytes of a record (without bookmark or calculated area).
    virtual std::int32_t GetRecordSize() { return 0; }
    // InfoQuery: InternalInitFieldDefs only; else InternalOpen.
    virtual void OpenCursor(bool InfoQuery);
    // Frees the buffers, then InternalClose.
    virtual void CloseCursor();
    virtual void InternalOpen() = 0;
    virtual void InternalClose() = 0;
    virtual void InternalInitFieldDefs() = 0;
    virtual bool IsCursorOpen() const = 0;
    // Hands the exception being handled (call it inside a catch block) to the forms layer's handler.
    virtual void InternalHandleException();
    virtual void InternalFirst() = 0;
    virtual void InternalLast() = 0;
    virtual void InternalInitRecord(std::uint8_t* Buffer) = 0;
    // InternalInitRecord, ClearCalcFields, flag bfInserted.
    virtual void InitRecord(std::uint8_t* Buffer);
    virtual void InternalInsert() {}
    virtual void InternalEdit() {}
    // Checks the Required fields; overrides call it first.
    virtual void InternalPost();
    virtual void InternalCancel() {}
    virtual void InternalDelete() = 0;
    virtual void InternalAddRecord(const std::uint8_t* Buffer, bool Append) = 0;
    virtual void InternalRefresh() {}
    virtual void InternalGotoBookmark(const std::uint8_t* Bookmark) = 0;
    virtual void InternalSetToRecord(std::uint8_t* Buffer) = 0;
    virtual TBookmarkFlag GetBookmarkFlag(const std::uint8_t* Buffer) = 0;
    virtual void SetBookmarkFlag(std::uint8_t* Buffer, TBookmarkFlag Value) = 0;
    virtual void GetBookmarkData(const std::uint8_t* Buffer, std::uint8_t* Data) = 0;
    virtual void SetBookmarkData(std::uint8_t* Buffer, const std::uint8_t* Data) = 0;
    // Reads the record at the cursor into Buffer without moving the dataset; False when there is none.
    virtual bool GetCurrentRecord(std::uint8_t* Buffer);
    // Converts a value between the dataset's form (Source) and the field's (Dest); the base copies
    // DataSize bytes.
    virtual void DataConvert(TField& Field, const void* Source, void* Dest, bool ToNative);
    virtual bool GetCanModify() { return true; }
    virtual std::int32_t GetRecNo() { return -1; }
    virtual std::int32_t GetRecordCount() { return -1; }
    virtual bool FindRecord(bool Restart, bool GoForward);
    virtual void SetFilterText(const std::string& Value);
    // Zeroes the calculated area of Buffer; the base does nothing (it knows no layout).
    virtual void ClearCalcFields(std::uint8_t* Buffer);
    // Computes Buffer's calculated fields: calc-fields state, CalcBuffer := Buffer, ClearCalcFields,
    // OnCalcFields, state restored.
    virtual void GetCalcFields(std::uint8_t* Buffer);
    virtual void DoOnNewRecord();
    virtual void DoBeforeScroll();
    virtual void DoAfterScroll();
    // Field objects: one per field definition (default fields), bound to the definitions, freed.
    virtual void CreateFields();
    virtual void BindFields(bool Binding);
    virtual void DestroyFields();
    // Fills the index definitions (TIndexDefs::OnUpdate of a derived dataset); the base has none.
    virtual void UpdateIndexDefs() {}

    // Changes the state and tells (deUpdateState); any change clears Modified.
    void SetState(TDataSetState Value);
    // Enters a passing state (calc-fields, filter, ...) without touching Modified; returns the state to
    // give RestoreState.
    TDataSetState SetTempState(TDataSetState Value);
    void RestoreState(TDataSetState Value) { FState = Value; }
    void CheckActive() const;
    void CheckInactive() const;
    // Closes without BeforeClose and AfterClose: an open edit or insert is cancelled, and whatever fails on
    // the way (the cancel, the cursor's release) is passed over. For an owner that must let go of the
    // dataset's resources when a close raised.
    void CloseQuietly() noexcept;
    // Raises "Cannot modify a read-only dataset" unless CanModify.
    void CheckCanModify();

    std::uint8_t* ActiveBuffer() const { return FActiveBuffer; }
    std::uint8_t* TempBuffer() const { return FTempBuffer; }
    std::uint8_t* CalcBuffer() const { return FCalcBuffer; }
    std::int32_t BookmarkSize = 0;
    void SetModified(bool Value) { FModified = Value; }
    // The filter settings, which the virtual setters above store; a derived dataset that takes over a
    // setter stores them itself.
    std::string FFilterText;
    bool FFiltered = false;
    TFilterOptions FFilterOptions = 0;
    TFilterRecordEvent FOnFilterRecord;
    // Lays out a calculated or lookup field in the calculated area (a derived BindFields that keeps its
    // own layout); CalcFieldsSize follows.
    static void SetFieldOffset(TField& Field, std::int32_t Offset) { Field.FOffset = Offset; }
    void SetCalcFieldsSize(std::int32_t Value) { FCalcFieldsSize = Value; }

private:
    friend class TDataSource;
    void AddDataSource(TDataSource* Source);
    void RemoveDataSource(TDataSource* Source) noexcept;
    // A field's value changed: the record is modified, OnChange runs, calculated fields follow.
    void FieldChanged(const void* Info);
    void DoOpen();
    // Closes whatever it can; returns what the derived dataset raised while closing its cursor.
    std::exception_ptr DoClose() noexcept;
    void AllocateBuffers();
    void FreeBuffers() noexcept;
    // Reads into the spare buffer and makes it active when the read succeeds.
    bool ReadIntoActive(TGetMode Mode);
    // Shows no record.
    void ClearActive();
    // Reads the record at the cursor, else the next, else the prior; none: the set is empty.
    void ReadAround();
    void Run(const TDataSetNotifyEvent& Event);
    void CheckRequiredFields();
    // Insert (at the cursor) or Append (after the last record).
    void InsertOrAppend(bool AtEnd);
    // Shows again the record shown before an insert (or the nearest one, or none).
    void RestoreInsertOrigin();

    TDataSetState FState = dsInactive;
    TFields FFields;
    TFieldDefs FFieldDefs;
    std::uint8_t* FActiveBuffer = nullptr;
    std::uint8_t* FSpareBuffer = nullptr;
    std::uint8_t* FTempBuffer = nullptr;
    std::uint8_t* FCalcBuffer = nullptr;
    std::int32_t FCalcFieldsSize = 0;
    bool FHasRecord = false;        // the active buffer holds a record of the set (or one being inserted)
    bool FEOF = true;
    bool FBOF = true;
    bool FModified = false;
    bool FCursorOnActive = false;   // the derived dataset's cursor is on the active record
    bool FDefaultFields = false;
    // The record shown before an insert, shown again when the insert is cancelled.
    TBookmark FInsertOrigin;
    std::vector<TDataSource*> FDataSources;  // not owned
};

}  // namespace host
