#pragma once
// The faces through which the dataset components and the SQL engine reach storage:
//   - TKVRBaseSession: one connection of one component to one database;
//   - TKVRCursor: one open view of one table through a session.
// Both hold state, buffers and definitions and implement the field access below; every table and record
// operation is virtual and implemented by the local engine.
//
// Cursor buffers. With D the memory record size (the end of the last field's slot):
//   record buffer  D + 7 bytes: the memory record, the record's 6-byte TKVRRecordID at D (the bookmark),
//                  one flag byte at D + 6 (a dataset may ask for more room after it, for calculated
//                  fields: RecordBufferSize >= RecordSize);
//   key buffer     D + 6 bytes: a memory record and a TKVRRecordID.
// Every copy between engine records uses RecordSize, never RecordBufferSize.
//
// Field access for the dataset (GetFieldData / SetFieldData) moves values between a record and a field
// buffer of the dataset, whose width is the host field kind's (KVRTypes.h, SQLFieldTypes):
//   data type                                   dataset buffer
//   dtShortInt, dtByte                          2 bytes, sign- / zero-extended
//   dtAutoIncShortInt, dtAutoIncSmallInt         4 bytes, sign-extended
//   dtAutoIncByte, dtAutoIncWord                 4 bytes, zero-extended
//   dtCardinal                                  8 bytes, zero-extended
//   dtSingle, dtExtended                        8-byte double
//   8-bit texts (and GUID)                      zero-terminated text in Size + 1 bytes
//   UTF-16 texts                                zero-terminated UTF-16 text in (Size + 1) * 2 bytes
//   BLOB family                                 nothing (BLOBs move through streams)
//   every other type                            the field's MemoryDataSize bytes
// Setting refuses (37700) a value the column cannot hold rather than cutting it (a text of more than Size
// characters, through field data and through values alike); an empty text is stored
// as NULL. A slot written from a text is zeroed after its terminator, and a NULL slot is zeroed whole, so
// that records compare and key equal by their bytes.
//
// Session identifiers: -1 not connected; 0 for every session on "MEMORY" and "TEMP" and for single-user
// disk connections (which so share one change set); KVRSystemSessionID (-2) for the engine's own work
// without a cursor; otherwise, in multi-user mode, the connection's slot in the database's sessions file.
//
// A cursor is used by one thread at a time; BeginTableAccess / EndTableAccess bracket multi-step work with
// the database lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRStream.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/storage/KVRBase.h"
#include "engine/storage/KVRBaseEngine.h"

class TKVRCursor;
class TKVRAO;                                 // a relational operator of the SQL engine
enum TKVRExprOperator : std::uint8_t;         // an operator of the expression engine

// A parsed condition the storage layer evaluates against a cursor's records (a filter, a locate
// condition); the expression engine implements it.
class IKVRCursorExpression {
public:
    virtual ~IKVRCursorExpression() = default;
    // Binds the expression's field operands to Cursor (and to OuterCursor for correlated references);
    // AO is the relational operator the expression belongs to, or nil.
    virtual void BindToCursor(TKVRCursor* Cursor, TKVRAO* AO, TKVRCursor* OuterCursor) = 0;
    // Nothing left to test: no condition, or an AND whose conditions an index range answers.
    virtual bool IsEmpty() const = 0;
    // Tests the record in Buffer (IsOuter false: the own row): SetRecordBuffer, then GetBooleanValue, which
    // reads NULL as false.
    virtual void SetRecordBuffer(const std::uint8_t* Buffer, bool IsOuter) = 0;
    virtual bool GetBooleanValue() = 0;
    // The side of the expression that turns its comparisons into index ranges.
    virtual IKVRScanExpression& GetScanExpression() = 0;
    // Whether its answer for a record depends on that record alone (no other row, no clock, no random
    // number, no sub-query): only then may a cursor keep the set of records it passes until the table
    // changes.
    virtual bool DependsOnRecordOnly() const = 0;
};

// Builds the cursor expressions the storage engine and the local cursor use without SQL statements; the
// expression engine registers one at start-up. Until then each raises 38050.
class IKVRCursorExpressionFactory {
public:
    virtual ~IKVRCursorExpressionFactory() = default;
    // A dataset filter on Cursor (parse errors as raised by the parser).
    virtual std::unique_ptr<IKVRCursorExpression> ParseFilter(TKVRCursor& Cursor, std::string_view FilterText,
                                                              bool CaseInsensitive, bool PartialCompare) = 0;
    // The AND of "field = key value" of a Locate call: ";"-separated names, one value or a variant array.
    virtual std::unique_ptr<IKVRCursorExpression> PrepareLocate(TKVRCursor& Cursor, std::string_view KeyFieldNames,
                                                                const host::TVariant& KeyValues, bool CaseInsensitive,
                                                                bool PartialKey) = 0;
    // "field Operator value".
    virtual std::unique_ptr<IKVRCursorExpression> PrepareFieldCondition(TKVRCursor& Cursor, std::string_view FieldName,
                                                                        const TKVRVariant& Value,
                                                                        TKVRExprOperator Operator) = 0;
};
void RegisterCursorExpressionFactory(IKVRCursorExpressionFactory* Factory) noexcept;
// The registered factory; 38050 when none is.
IKVRCursorExpressionFactory& GetCursorExpressionFactory();

// A filter-record callback of the dataset: True keeps the record in the cursor's view.
using TKVRFilterRecordCallback = bool (*)(void* Data, TKVRCursor& Cursor);

// A cursor's position, to come back to: 8 bytes {BOF u8, EOF u8, RecordID 6}.
struct TKVRSavedPosition {
    static constexpr std::int32_t StoredSize = 8;

    std::uint8_t BOF = 0;
    std::uint8_t EOF_ = 0;  // EOF is a C macro
    TKVRRecordID RecordID;

    void Store(std::uint8_t* P) const {
        P[0] = BOF;
        P[1] = EOF_;
        RecordID.Store(P + 2);
    }
    static TKVRSavedPosition Load(const std::uint8_t* P) { return {P[0], P[1], TKVRRecordID::Load(P + 2)}; }
};

// ---- sessions ----------------------------------------------------------------------------------------------

constexpr std::int32_t KVRNotConnectedSessionID = -1;

// An object a session keeps by name and ID.
class TKVRSessionNamedObject {
public:
    TKVRSessionNamedObject() = default;
    virtual ~TKVRSessionNamedObject() = default;

    std::int32_t ObjectID = -1;
    std::string Name;  // at most 255 characters
};

// The last autoincrement value the session obtained or stored for the field whose ObjectID it carries.
class TKVRSessionNamedObjectSequenceValue : public TKVRSessionNamedObject {
public:
    std::int64_t LastValue = 0;
};

class TKVRBaseSession {
public:
    TKVRBaseSession() = default;
    virtual ~TKVRBaseSession() = default;
    TKVRBaseSession(const TKVRBaseSession&) = delete;
    TKVRBaseSession& operator=(const TKVRBaseSession&) = delete;

    virtual bool GetConnected() = 0;
    virtual void SetConnected(bool Value) = 0;
    virtual bool GetSkipRecordPageCheck() = 0;
    virtual void SetSkipRecordPageCheck(bool Value) = 0;
    virtual void CreateDatabase() = 0;
    virtual void ReservedOperation() = 0;
    virtual void ReservedTextOperation(std::string_view Text) = 0;
    virtual void GetTableNames(std::vector<std::string>& List) = 0;
    virtual bool TableExists(std::string_view TableName) = 0;
    // Replaces an object with Obj's ObjectID (or, when that is -1, with its name), then keeps Obj.
    virtual void AddNamedObject(std::unique_ptr<TKVRSessionNamedObject> Obj);
    // The first object whose name equals Name without regard to case; nullptr when none.
    virtual TKVRSessionNamedObject* FindNamedObjectByName(std::string_view Name);
    virtual TKVRSessionNamedObject* FindNamedObjectByID(std::int32_t ObjectID);
    virtual void RemoveNamedObject(std::int32_t ObjectID);
    virtual void StartTransaction() = 0;
    virtual void Commit(bool Flush) = 0;
    virtual void Rollback() = 0;
    virtual void FlushBuffers() = 0;

    const std::vector<std::unique_ptr<TKVRSessionNamedObject>>& GetNamedObjects() const { return FNamedObjects; }

    std::string DatabaseName;
    std::string DatabaseFileName;
    std::int32_t SessionID = KVRNotConnectedSessionID;
    std::uint8_t InTransaction = 0;
    std::uint8_t ReadOnly = 0;
    std::uint8_t Exclusive = 0;
    std::uint8_t MultiUser = 0;
    std::int32_t MaxConnections = 0;
    std::string SessionName;  // multi-user connections only
    std::uint8_t NeedsRepair = 0;  // the first open of the file found it in need of repair
    double FormatVersion = 0;      // the file's format version, read by that same open (disk files only)

private:
    std::vector<std::unique_ptr<TKVRSessionNamedObject>> FNamedObjects;
};

// ---- cursors -----------------------------------------------------------------------------------------------

class TKVRCursor {
public:
    static constexpr std::int32_t RecordTrailerSize = TKVRRecordID::StoredSize + 1;  // bookmark and flag byte

    TKVRCursor();
    virtual ~TKVRCursor();
    TKVRCursor(const TKVRCursor&) = delete;
    TKVRCursor& operator=(const TKVRCursor&) = delete;

    // ---- table and definition operations ----
    virtual void CreateTable(const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                             const TKVRConstraintDefs& ConstraintDefs) = 0;
    virtual void DeleteTable() = 0;
    virtual void EmptyTable() = 0;
    virtual void RenameTable(std::string_view NewName) = 0;
    virtual void InitFieldDefs() = 0;
    virtual void OpenTable(const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                           const TKVRConstraintDefs& ConstraintDefs) = 0;
    virtual void CloseTable() = 0;
    virtual void BeginTableAccess() = 0;
    virtual void EndTableAccess() = 0;
    virtual bool LockTable(TKVRTableLockType LockType, std::int32_t Tries, std::int32_t DelayMs,
                           bool IgnoreHeldType2) = 0;
    virtual bool UnlockTable(TKVRTableLockType LockType, bool IgnoreMissing) = 0;
    // Renames inside FieldDefs: 30345 when OldName is no field, 30346 when NewName is one.
    virtual void RenameField(std::string_view OldName, std::string_view NewName);
    virtual TKVRIndexDefs& GetIndexDefs();
    virtual void AddIndex(const TKVRIndexDef& IndexDef) = 0;
    virtual void DeleteIndex(std::string_view IndexName) = 0;
    virtual void DeleteAllIndexes() = 0;
    virtual void FindOrCreateIndexForFields(const std::vector<std::string>& FieldNames,
                                            const std::vector<std::string>& DescList,
                                            const std::vector<std::string>& CaseList, bool& Created,
                                            std::string& IndexName) = 0;
    virtual bool IndexExistsForFields(const std::vector<std::string>& FieldNames,
                                      const std::vector<std::string>& DescList,
                                      const std::vector<std::string>& CaseList) = 0;
    // Copies field FieldNo of CurrentRecord into field DestFieldNo of Dest's CurrentRecord.
    virtual void CopyFieldValue(std::int32_t FieldNo, bool Physical, std::int32_t DestFieldNo, TKVRCursor& Dest) = 0;
    virtual void InitRecord(std::uint8_t* Buffer, bool ApplyDefaults) = 0;
    // Releases an AllocRecordBuffer / AllocKeyBuffer block and clears the pointer.
    virtual void FreeRecordBuffer(std::uint8_t*& Buffer);

    // ---- navigation and record operations ----
    virtual std::int64_t GetRecordCount() = 0;
    virtual TKVRGetRecordResult GetRecord(TKVRGetRecordMode Mode) = 0;
    virtual void SetRecNo(std::int64_t RecNo) = 0;
    virtual std::int64_t GetRecNo() = 0;
    virtual int CompareBookmarks(const std::uint8_t* Bookmark1, const std::uint8_t* Bookmark2) = 0;
    virtual void First() = 0;
    virtual void Last() = 0;
    // The record operations report through LastErrorCode / LastErrorText instead of raising.
    virtual void Insert() = 0;
    virtual void Edit() = 0;
    virtual void Cancel(bool IsInsert) = 0;
    virtual void Post(bool IsInsert) = 0;
    virtual void Delete() = 0;
    virtual bool IsRecordLocked() = 0;
    virtual void SetDistinctIndex(const std::vector<std::string>& FieldNames, const std::vector<std::string>& DescList,
                                  const std::vector<std::string>& CaseList) = 0;
    virtual void SetFilter(std::string_view FilterText, bool CaseInsensitive, bool PartialCompare) = 0;
    virtual void ClearFilter() = 0;
    virtual bool Locate(const std::vector<std::string>& KeyFields, const std::vector<TKVRVariant>& KeyValues,
                        bool CaseInsensitive, bool PartialKey) = 0;
    virtual bool FindKey(TKVRScanOperator ScanOperator) = 0;
    virtual bool LocateByFieldCondition(std::string_view FieldName, TKVRExprOperator Operator,
                                        const TKVRVariant& Value) = 0;
    virtual TKVRLocalBLOBStream* OpenBlob(bool IsInsert, bool IsEdit, std::int32_t FieldNo, std::uint16_t OpenMode,
                                          bool IsBrowse) = 0;
    virtual void CloseBlob(std::int32_t FieldNo) = 0;
    virtual void FreeBlobStreams(bool OnlyWritable) = 0;
    virtual std::int64_t GetLastAutoincValue(std::int32_t FieldNo) = 0;
    virtual void BeginBatch() = 0;
    virtual void EndBatch() = 0;
    virtual void AbortBatch() = 0;
    virtual bool ValidateRecord(bool IsInsert) = 0;
    // The open table object the cursor reads through; nullptr while detached (and for cursors that have
    // none). Expressions read memo fields through it.
    virtual TKVRTableData* GetTableData() const { return nullptr; }

    // ---- definitions and positions ----
    // IndexName := Name; IndexID := the ObjectID of the index of that name (any case), -1 when none.
    void SetIndexName(std::string_view Name);
    bool HasCurrentIndex() const { return IndexID != -1; }
    bool HasDistinctKeyFields() const { return DistinctKeyFieldCount > 0; }
    bool HasFilter() const { return Filter || PreparedFilter || FilterRecordCallback; }
    bool HasRange() const { return RangeStartKey || RangeEndKey; }
    bool IsRestricted() const { return HasFilter() || HasRange() || HasDistinctKeyFields(); }

    TKVRSavedPosition SavePosition() const { return {BOF, EOF_, RecordID}; }
    void RestorePosition(const TKVRSavedPosition& Position) {
        BOF = Position.BOF;
        EOF_ = Position.EOF_;
        RecordID = Position.RecordID;
    }

    // Sets the sizes from the memory record size D (see Cursor buffers above).
    void SetRecordDataSize(std::int32_t D);

    // ---- buffers ----
    // A zero-filled block of RecordBufferSize bytes from the engine allocator.
    std::uint8_t* AllocRecordBuffer() const;
    // A block of KeyBufferSize bytes.
    std::uint8_t* AllocKeyBuffer() const;
    // Zero-fills KeyBufferSize bytes, then InitRecord(KeyBuffer, False).
    void InitKeyBuffer(std::uint8_t* KeyBuffer);
    // For every field: a NULL text slot is zeroed whole; a text slot is zeroed after its terminator.
    void PadStringFields(std::uint8_t* KeyBuffer) const;

    // ---- field access ----
    // By projected field number, for the dataset (see the table above). Get answers whether the column is
    // not NULL; with no Data only that is tested. FieldNo at or beyond the projected count raises 10005 /
    // 10006; a column beyond the table's 10000 / 10004.
    bool GetFieldData(std::int32_t FieldNo, void* Data, const std::uint8_t* RecordBuffer) const;
    void SetFieldData(std::int32_t FieldNo, const void* Data, std::uint8_t* RecordBuffer);
    // Through values: Get reads CurrentRecord, Set writes Buffer (CurrentRecord when nil). Physical False
    // takes FieldNo as a projected number. Out-of-range numbers raise 20191 / 10317 (get, physical /
    // projected) and 20192 / 20193 (set).
    void GetFieldValue(TKVRVariant& Value, std::int32_t FieldNo, bool Physical) const;
    void SetFieldValue(const TKVRVariant& Value, std::int32_t FieldNo, bool Physical, std::uint8_t* Buffer = nullptr);

    // ---- restrictions ----
    void ResetFilterBitmap();
    // The projected list: one copy of each named column, renamed to its alias when that is not empty; an
    // alias already taken gets the first free of "_1", "_2", ... 10321 for lists of different lengths, 10322
    // for none, 10323 for an unknown column; a refused projection keeps the old list.
    void SetProjection(const std::vector<std::string>& FieldNames, const std::vector<std::string>& Aliases);
    void SetRange(const std::uint8_t* StartKey, const std::uint8_t* EndKey, std::int32_t StartKeyFieldCount,
                  std::int32_t EndKeyFieldCount, bool StartExclusive, bool EndExclusive);
    void ClearRange();
    // PreparedFilter := Expression (not owned), bound to this cursor when there is one.
    void SetPreparedFilter(IKVRCursorExpression* Expression, TKVRAO* AO, TKVRCursor* OuterCursor);

    // ---- settings, filled before OpenTable ----
    std::string TableName;
    TKVRBaseSession* Session = nullptr;
    std::uint8_t ReadOnly = 0;
    std::uint8_t Exclusive = 0;
    std::uint8_t InMemory = 0;
    std::uint8_t Temporary = 0;    // a work table in "TEMP"
    std::uint8_t NoTempFiles = 0;
    std::uint8_t DesignMode = 0;
    std::uint8_t RepairMode = 0;
    std::uint8_t ProjectionSet = 0;  // the caller set the projection; InitFieldDefs keeps it

    // ---- definitions: owned copies, refreshed after DDL ----
    TKVRFieldDefs FieldDefs;
    TKVRFieldDefs ProjectedFieldDefs;  // what the caller sees, in its order; each carries PhysicalFieldNo
    TKVRIndexDefs IndexDefs;
    TKVRConstraintDefs ConstraintDefs;

    // ---- position and buffers ----
    std::string IndexName;
    std::int32_t IndexID = -1;
    TKVRRecordID RecordID;
    std::uint8_t BOF = 0;
    std::uint8_t EOF_ = 0;  // EOF is a C macro
    std::uint8_t* CurrentRecord = nullptr;  // the record the cursor reads into and writes from
    std::uint8_t* OldRecord = nullptr;      // the record as an edit found it (the dataset's buffer)
    std::uint8_t* DistinctBuffer = nullptr; // scratch record of distinct navigation
    std::int32_t RecordSize = 0;         // D + 7
    std::int32_t RecordBufferSize = 0;   // D + 7 + CalcFieldsSize
    std::int32_t CalcFieldsOffset = 0;   // D + 7
    std::int32_t CalcFieldsSize = 0;     // the room a dataset keeps after the record for calculated fields
    std::int32_t KeyBufferSize = 0;      // D + 6
    std::int32_t BookmarkOffset = 0;     // D
    std::int32_t FirstFieldOffset = 0;   // MemoryOffset of field 0
    std::vector<std::unique_ptr<TKVRLocalBLOBStream>> BlobStreams;  // the open BLOB streams
    std::unique_ptr<TKVRRecordBitmap> RecordBitmap;
    TKVRIndexPositionCache PositionCache;

    // ---- restrictions ----
    std::unique_ptr<IKVRCursorExpression> Filter;
    IKVRCursorExpression* PreparedFilter = nullptr;  // owned by the statement that prepared it
    TKVRFilterRecordCallback FilterRecordCallback = nullptr;
    void* FilterRecordData = nullptr;
    const std::uint8_t* RangeStartKey = nullptr;  // key buffers, owned by the caller
    const std::uint8_t* RangeEndKey = nullptr;
    std::int32_t RangeStartKeyFieldCount = 0;
    std::int32_t RangeEndKeyFieldCount = 0;
    std::uint8_t RangeStartExclusive = 0;
    std::uint8_t RangeEndExclusive = 0;
    std::int32_t DistinctKeyFieldCount = 0;  // 0 = off
    std::uint8_t* FindKeyBuffer = nullptr;
    std::int32_t FindKeyFieldCount = 0;

    // ---- state ----
    std::uint8_t TableOpen = 0;
    std::uint8_t TableLocked = 0;  // the disk engine holds the cursor's shared or exclusive table lock
    std::uint8_t InBatch = 0;
    std::int32_t LastErrorCode = 0;  // status of the last record operation: 0 or -1 .. -13
    std::string LastErrorText;

protected:
    // The table column behind FieldNo (a projected number unless Physical); raises Code out of range.
    const TKVRFieldDef& ProjectedColumn(std::int32_t FieldNo, std::int32_t Code) const;
};
