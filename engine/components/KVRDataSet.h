#pragma once
// TKVRDataSet: the host dataset over an engine cursor, the base of the table and query components. The host
// framework (host::TDataSet) keeps the state, the events and the record buffers; this class fills the
// buffers from the cursor, moves field values between the host's native forms and the engine's, forwards
// every change to the cursor and turns the cursor's record-level statuses into EKVREngineError. How the
// cursor is made is left to the subclass (OpenEngineCursor).
//
// Record buffer (RecordBufferSize bytes, from the cursor's allocator; D = the memory record size):
//   offset          size  content
//   0               D     the engine record: NULL bitmap and field slots
//   D               6     bookmark: the record's TKVRRecordID; an inserted record carries (-1, -1)
//   D + 6           1     bookmark flag: 0 current, 1 before first, 2 after last, 3 inserted
//   D + 7           C     calculated area (CalcFieldsOffset): per calculated or lookup field, at its Offset,
//                         a has-value byte and the value in the field's native form; a wide-string value
//                         is a 32-bit handle (little-endian) of a block in the process-wide calc-value
//                         list, taken once per buffer and field and kept across ClearCalcFields
// The host's bookmark is 7 bytes: the record id and a zero byte. The record size reported to the host is
// the engine record alone (RecordSize - 7).
//
// Key buffer (KeyBufferSize = D + 6 bytes), six per open dataset, in KeyBuffer order:
//   0      D   the key fields as a record image (NULL bitmap included)
//   D      1   set: the key was edited
//   D + 1  1   exclusive: the range bound excludes the key
//   D + 2  4   key field count (i32; 0: every field of the index)
//
// Dates and times in the host's native form (host/HostField.h) and the engine's:
//   date       native i32 day (0001-01-01 = 1)          engine i32 day number, the same count
//   time       native i32 ms of the day                 engine i32 ms of the day
//   date-time  native double ms since 0001-01-01 - 1 d  engine TKVRTimeStamp {Date, Time}
//
// Errors: a missing cursor raises EKVRException "Nil pointer occured" with a code of its own per
// operation; state errors raise EKVRException with their codes; a cursor's EKVRException passes with its
// code; a record operation's non-zero status becomes EKVREngineError. Texts longer than their field are
// refused on every path (37700), never cut.
//
// A dataset is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/KVRAdvancedDefs.h"
#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRSessions.h"
#include "engine/foundation/KVRStream.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/storage/KVRBase.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/KVRLocalBLOBStream.h"
#include "host/HostDataSet.h"

class TKVRDataSet;
class TKVRAO;

// The key buffers of a dataset, in their order.
enum TKVRKeyBufferIndex : std::uint8_t {
    kbSearch = 0,         // the key a key search looks for
    kbRangeStart = 1,     // the range being edited
    kbRangeEnd = 2,
    kbCurRangeStart = 3,  // the range in force
    kbCurRangeEnd = 4,
    kbSaved = 5,          // the key saved while another is edited
};
constexpr int KVRKeyBufferCount = 6;

// A BLOB field of a dataset's current record as a stream of plain bytes, over the cursor's local BLOB
// stream. A stream made when the cursor yields none reads and writes nothing. Destroying it closes the field
// through the cursor (which stores what a writing stream changed) and, when it was written or resized,
// marks the field modified and raises the field-change event.
class TKVRBLOBStream : public TKVRStream, public IKVRBlobStreamOwner {
public:
    // 10106 for a write mode on a read-only dataset; 10111 for a write mode outside edit and insert state.
    // A write mode empties the value at once.
    TKVRBLOBStream(host::TField& Field, host::TBlobStreamMode Mode);
    ~TKVRBLOBStream() override;
    TKVRBLOBStream(const TKVRBLOBStream&) = delete;
    TKVRBLOBStream& operator=(const TKVRBLOBStream&) = delete;

    std::int32_t Read(void* Buffer, std::int32_t Count) override;
    std::int32_t Write(const void* Buffer, std::int32_t Count) override;
    std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override;
    void SetSize(std::int64_t NewSize) override;
    std::int64_t GetSize() override;
    // Size := position.
    void Truncate();

    // Whether the cursor gave a local stream (and it still lives).
    bool HasLocalStream() const { return FLocal != nullptr; }
    host::TField& Field() const { return FField; }

    void LocalStreamFreed(TKVRLocalBLOBStream& Stream) noexcept override;

private:
    TKVRLocalBLOBStream* FLocal = nullptr;  // owned by the cursor
    host::TField& FField;
    TKVRDataSet& FDataSet;
};

class TKVRDataSet : public host::TDataSet, public IKVRDatabaseUser, public IKVRSessionMember {
public:
    static constexpr std::int32_t KVRBookmarkSize = 7;

    explicit TKVRDataSet(host::TComponent* AOwner);
    // Frees the old-record copy, closes quietly, frees the definitions.
    ~TKVRDataSet() override;

    // ---- properties ----
    // Always "7.30 "; a written value is ignored.
    std::string CurrentVersion() const;
    void SetCurrentVersion(const std::string&) {}
    const std::string& DatabaseName() const { return FDatabaseName; }
    // Inactive only; "Cannot perform this operation on an open database" while a database is bound. A name
    // equal to "MEMORY" in any case is stored as "MEMORY" and sets InMemory.
    void SetDatabaseName(const std::string& Value);
    const std::string& SessionName() const { return FSessionName; }
    void SetSessionName(const std::string& Value) override;
    bool InMemory() const { return FInMemory; }
    // Inactive only; True also sets DatabaseName "MEMORY".
    void SetInMemory(bool Value);
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool Value) { FReadOnly = Value; }

    // The database the dataset holds while any use reason is set; nil otherwise.
    TKVRDatabase* Database() const { return FDatabase; }
    // The cursor while open (the own one or an external one); nil otherwise.
    TKVRCursor* Cursor() const { return FCursor; }

    // ---- the database-use set ----
    // Reason On: the first reason acquires the database (after RebindDatabase) and joins its dataset list;
    // Off: the last reason leaves the list and releases the database. A reason already in (or not in) the
    // set changes nothing.
    virtual void SetDatabaseUse(TKVRDatabaseUse Reason, bool On);
    bool HasDatabaseUse(TKVRDatabaseUse Reason) const;
    // Whether Reason is the one reason in the set.
    bool IsLastDatabaseUse(TKVRDatabaseUse Reason) const;
    // A database of DatabaseName that only "Default" has, for this owner, is bound to SessionName's session.
    void RebindDatabase();

    // ---- IKVRDatabaseUser ----
    // Closes the dataset.
    void ReleaseConnection() override;
    // Closes without events (an open edit cancelled, failures passed over) and leaves the database, whatever
    // reasons held it.
    void ReleaseConnectionQuietly() noexcept override;
    bool IsQuery() const override { return false; }

    // ---- IKVRSessionMember ----
    const std::string& GetSessionName() const override { return FSessionName; }
    void AutoSessionJoined(TKVRSession& Session) override;

    // ---- definitions ----
    TKVRFieldDefs& EngineFieldDefs() { return FEngineFieldDefs; }
    TKVRIndexDefs& EngineIndexDefs() { return FEngineIndexDefs; }
    TKVRConstraintDefs& EngineConstraintDefs() { return FEngineConstraintDefs; }
    TKVRAdvFieldDefs& AdvFieldDefs() { return FAdvFieldDefs; }
    TKVRAdvIndexDefs& AdvIndexDefs() { return FAdvIndexDefs; }
    // The definitions a closed table is restructured from; they outlive Close.
    TKVRAdvFieldDefs& RestructureFieldDefs() { return FRestructureFieldDefs; }
    TKVRAdvIndexDefs& RestructureIndexDefs() { return FRestructureIndexDefs; }
    host::TIndexDefs& IndexDefs() { return FIndexDefs; }

    // ---- host::TDataSet ----
    void SetRecNo(std::int32_t Value) override;
    bool BookmarkValid(const host::TBookmark& Bookmark) override;
    // Two empty bookmarks are equal, an empty one comes first; else the cursor's order. 10063 without cursor.
    std::int32_t CompareBookmarks(const host::TBookmark& A, const host::TBookmark& B) override;
    bool GetFieldData(host::TField& Field, void* Buffer) override;
    void SetFieldData(host::TField& Field, const void* Buffer) override;
    using host::TDataSet::GetFieldData;
    using host::TDataSet::SetFieldData;
    void DataConvert(host::TField& Field, const void* Source, void* Dest, bool ToNative) override;

    // ---- filters and searching ----
    void SetFiltered(bool Value) override;
    void SetFilterOptions(host::TFilterOptions Value) override;
    void SetOnFilterRecord(host::TFilterRecordEvent Value) override;
    // Stores the filter text and options; an active, filtered dataset applies them and shows the first record.
    void SetFilterData(const std::string& Text, host::TFilterOptions Options);
    // Filtered set and OnFilterRecord assigned.
    bool IsFilterRecordActive() const;
    // OnFilterRecord's verdict on Buffer (True when the event is not active); an exception of the event goes
    // to the application's exception handler and Accept keeps the value it had.
    bool RecordFilter(std::uint8_t* Buffer);
    // The filter text and OnFilterRecord go to the cursor.
    void ActivateFilters();
    void DeactivateFilters();
    // 10271 "Cannot perform LOCATE on a closed dataset" without cursor; the state is browse afterwards.
    bool Locate(const std::string& KeyFields, const host::TVariant& KeyValues, host::TLocateOptions Options) override;
    // Null when no record has the key (the record shown stays); one result field gives its value, several
    // a variant array of their values.
    host::TVariant Lookup(const std::string& KeyFields, const host::TVariant& KeyValues,
                          const std::string& ResultFields) override;

    // ---- the current index and the key buffers ----
    // The field map of the cursor's current index; 10325 "Cannot find index %s" when it is gone.
    void GetIndexInfo();
    // The 1-based field numbers of the current index's columns; empty when no index is current.
    const std::vector<std::uint16_t>& IndexFieldMap() const { return FIndexFieldMap; }
    std::int32_t IndexFieldCount() const { return static_cast<std::int32_t>(FIndexFieldMap.size()); }
    // The sum of the current index's field sizes.
    std::int32_t IndexFieldsSize() const { return FIndexFieldsSize; }
    bool IsIndexField(const host::TField& Field) const;
    void SwitchToIndex(const std::string& IndexName);
    // Clears the cursor's range; True when a range was in force (the current range keys are emptied).
    bool ResetCursorRange();
    void InitKeyBuffer(std::uint8_t* Buffer);
    // Nil while closed.
    std::uint8_t* KeyBuffer(TKVRKeyBufferIndex Index) const { return FKeyBuffers[Index]; }
    // The key buffer whose fields set-key state edits; nil for none (a table component sets it).
    void SetKeyEditBuffer(std::uint8_t* Buffer) { FKeyEditBuffer = Buffer; }
    // Key buffer fields: whether the key was edited, the range bound excludes it, how many fields count.
    bool KeySet(TKVRKeyBufferIndex Index) const;
    void SetKeySet(TKVRKeyBufferIndex Index, bool Value);
    bool KeyExclusive(TKVRKeyBufferIndex Index) const;
    void SetKeyExclusive(TKVRKeyBufferIndex Index, bool Value);
    std::int32_t KeyFieldCount(TKVRKeyBufferIndex Index) const;
    void SetKeyFieldCount(TKVRKeyBufferIndex Index, std::int32_t Value);

    // ---- engine access for the SQL engine ----
    // The buffer field access works on in the current state (see TKVRDataSet.cpp); nil when none.
    std::uint8_t* CurrentRecordBuffer() const;
    // Expression becomes the cursor's second filter (not owned); nil detaches it.
    void SetFilterExpression(IKVRCursorExpression* Expression, TKVRAO* AO = nullptr, TKVRCursor* OuterCursor = nullptr);
    // Projects the cursor onto FieldNames (renamed to Aliases where given) and reopens the dataset on it; a
    // reopen that fails restores the unprojected dataset and the error passes.
    void SetProjection(const std::vector<std::string>& FieldNames, const std::vector<std::string>& Aliases);
    // The value of field FieldNo (physical or projected) of the current record; a BLOB field read whole.
    void GetFieldValue(TKVRVariant& Value, std::int32_t FieldNo, bool Physical);
    // Writes Value into field FieldNo of the current record; a BLOB value through a writing stream.
    void SetFieldValue(const TKVRVariant& Value, std::int32_t FieldNo, bool Physical);
    // Field FieldNo of this dataset's active record into field DestFieldNo of Dest's active record.
    void CopyFieldTo(std::int32_t FieldNo, bool Physical, std::int32_t DestFieldNo, TKVRDataSet* Dest);
    void FindOrCreateIndexForFields(const std::vector<std::string>& FieldNames,
                                    const std::vector<std::string>& DescList, const std::vector<std::string>& CaseList,
                                    bool& Created, std::string& IndexName);
    bool HasDistinctKeyFields();

    // ---- BLOB fields ----
    // 10107 for a write mode on a read-only dataset. When the cursor yields no stream, the dataset is
    // refreshed once and the empty stream returned.
    std::unique_ptr<host::TStream> CreateBlobStream(host::TField& Field, host::TBlobStreamMode Mode) override;
    // The cursor's stream on Field of the current record (nil when the cursor gives none); 10111 for a
    // write mode outside edit and insert state, 10108 without cursor.
    TKVRLocalBLOBStream* OpenBlob(host::TField& Field, host::TBlobStreamMode Mode);
    // Closes Field's streams through the cursor, which stores what they changed; 10108 without cursor.
    void CloseBlob(host::TField& Field);

protected:
    // ---- the dataset's own virtuals, in slot order ----
    // (ReleaseConnection and SetDatabaseUse are public above.)
    // The cursor the dataset opens; the base has none.
    virtual std::unique_ptr<TKVRCursor> OpenEngineCursor() { return nullptr; }
    // Frees the own cursor (its ProjectionSet cleared first) unless it is the external one; clears both.
    virtual void CloseEngineCursor();
    virtual void AfterCursorOpen() {}

    // The cursor an opening dataset uses without owning it (a query's result cursor); nil for none.
    void SetExternalCursor(TKVRCursor* Cursor) { FExternalCursor = Cursor; }
    TKVRCursor* ExternalCursor() const { return FExternalCursor; }
    // Forgets an external cursor that is about to go (its owner frees it); the dataset shows no cursor.
    void DropExternalCursor() noexcept {
        if (FCursor == FExternalCursor) FCursor = nullptr;
        FExternalCursor = nullptr;
    }

    // ---- host::TDataSet ----
    void OpenCursor(bool InfoQuery) override;
    void CloseCursor() override;
    void InternalOpen() override;
    void InternalClose() override;
    void InternalInitFieldDefs() override;
    bool IsCursorOpen() const override { return FCursor != nullptr; }
    std::uint8_t* AllocRecordBuffer() override;
    void FreeRecordBuffer(std::uint8_t*& Buffer) override;
    void InternalInitRecord(std::uint8_t* Buffer) override;
    void InitRecord(std::uint8_t* Buffer) override;
    std::int32_t GetRecordSize() override;
    host::TGetResult GetRecord(std::uint8_t* Buffer, host::TGetMode GetMode, bool DoCheck) override;
    bool GetCurrentRecord(std::uint8_t* Buffer) override;
    host::TBookmarkFlag GetBookmarkFlag(const std::uint8_t* Buffer) override;
    void SetBookmarkFlag(std::uint8_t* Buffer, host::TBookmarkFlag Value) override;
    void GetBookmarkData(const std::uint8_t* Buffer, std::uint8_t* Data) override;
    void SetBookmarkData(std::uint8_t* Buffer, const std::uint8_t* Data) override;
    void InternalGotoBookmark(const std::uint8_t* Bookmark) override;
    void InternalSetToRecord(std::uint8_t* Buffer) override;
    void InternalFirst() override;
    void InternalLast() override;
    std::int32_t GetRecordCount() override;
    std::int32_t GetRecNo() override;
    bool GetCanModify() override;
    void InternalInsert() override;
    void InternalEdit() override;
    void InternalPost() override;
    void InternalCancel() override;
    void InternalDelete() override;
    void InternalAddRecord(const std::uint8_t* Buffer, bool Append) override;
    void InternalRefresh() override;
    void ClearCalcFields(std::uint8_t* Buffer) override;
    bool FindRecord(bool Restart, bool GoForward) override;
    void SetFilterText(const std::string& Value) override;
    // Lays the calculated area out again: a calculated wide-string field takes a has-value byte and a
    // 4-byte handle, every other field a has-value byte and its native form.
    void BindFields(bool Binding) override;

    // The old-record copy an edit keeps until its post succeeds or it is cancelled; nil otherwise.
    std::uint8_t* OldRecord() const { return FOldRecord; }
    // "Nil pointer occured" with Code when there is no cursor; the cursor otherwise.
    TKVRCursor& CheckCursor(std::int32_t Code) const;
    // Whether the owner was being designed when the dataset was made (never: there is no designer).
    bool DesignMode() const { return FDesignMode; }
    // The definitions Cursor has (after its InitFieldDefs): engine field and constraint definitions, the
    // host FieldDefs, the advanced field definitions and their copy as restructure definitions.
    void ReadFieldDefs(TKVRCursor& Cursor);

private:
    friend class TKVRBLOBStream;

    void FreeOldRecord() noexcept;
    void AllocKeyBuffers();
    void FreeKeyBuffers() noexcept;
    // Locate with the filter state and the temporary buffer; browse state afterwards.
    bool LocateRecord(const std::string& KeyFields, const host::TVariant& KeyValues, host::TLocateOptions Options);
    // Filter state with Buffer as the record field access reads; returns the filter buffer to give back.
    std::uint8_t* EnterFilterState(std::uint8_t* Buffer);
    // Back to browse state with the filter buffer as it was.
    void LeaveFilterState(std::uint8_t* SavedBuffer) noexcept;
    // The block of a calculated wide-string field in Buffer's calculated area, taken on first use.
    char16_t* CalcWideBlock(std::uint8_t* Slot, const host::TField& Field);
    const char16_t* CalcWideBlockOf(const std::uint8_t* Slot) const;
    // Whether a field of this kind keeps its calculated value as a calc-value handle.
    static bool IsCalcWide(const host::TField& Field);
    // Leaves the database's dataset list and gives the database back to its session.
    void ReleaseDatabase();
    // The cursor's BLOB stream on projected field No of the current record, and its closing.
    TKVRLocalBLOBStream* OpenBlobNo(std::int32_t No, host::TBlobStreamMode Mode);
    void CloseBlobNo(std::int32_t No);
    // The cursor's field definition of FieldNo (physical or projected); the cursor's codes out of range.
    const TKVRFieldDef& EngineFieldDef(const TKVRCursor& Cursor, std::int32_t FieldNo, bool Physical,
                                       std::int32_t Code) const;

    std::unique_ptr<TKVRCursor> FOwnCursor;
    TKVRCursor* FCursor = nullptr;          // FOwnCursor, or the external cursor
    TKVRCursor* FExternalCursor = nullptr;  // used without owning it
    TKVRDatabase* FDatabase = nullptr;
    std::uint16_t FDatabaseUse = 0;         // bit n: reason n
    std::string FDatabaseName;
    std::string FSessionName;
    bool FInMemory = false;
    bool FReadOnly = false;
    bool FRefreshingBlob = false;           // set while CreateBlobStream refreshes
    bool FDesignMode = false;               // made by an owner in design state (never: there is no designer)
    std::vector<std::int32_t> FCalcWideOffsets;  // calculated-area offsets of the wide-string handles
    std::uint8_t* FOldRecord = nullptr;     // the record as it was when the edit began
    std::uint8_t* FFilterBuffer = nullptr;  // the record OnFilterRecord or Locate works on
    std::uint8_t* FKeyEditBuffer = nullptr; // the key buffer set-key state edits
    std::uint8_t* FKeyBuffers[KVRKeyBufferCount] = {};
    std::vector<std::uint16_t> FIndexFieldMap;
    std::int32_t FIndexFieldsSize = 0;
    host::TIndexDefs FIndexDefs;
    TKVRFieldDefs FEngineFieldDefs;
    TKVRIndexDefs FEngineIndexDefs;
    TKVRConstraintDefs FEngineConstraintDefs;
    TKVRAdvFieldDefs FAdvFieldDefs;
    TKVRAdvIndexDefs FAdvIndexDefs;
    TKVRAdvFieldDefs FRestructureFieldDefs;
    TKVRAdvIndexDefs FRestructureIndexDefs;
};

// The cursor's filter-record callback of a dataset: Data is the TKVRDataSet; its RecordFilter on the
// cursor's current record.
bool FilterRecordCallback(void* Data, TKVRCursor& Cursor);
