/*
 * Implements the table dataset: it opens an engine cursor from the table's definitions, chooses
 * indexes, edits keys, applies key ranges and master-detail ranges, and runs table operations
 * (create, delete, empty, rename, index changes, repair). Definitions pass between three forms:
 * the host FieldDefs/IndexDefs, the "Adv" definitions, and the engine definitions handed to the
 * cursor. Operations that need no open dataset make a short-lived local cursor through
 * MakeLocalCursor while a TDatabaseUse holds a database-use reason. Copy, import and restructure
 * each make a destination table, open it and move the records with the free function CopyRecords;
 * the progress hooks show a wait form when no event is assigned.
 */
#include "engine/components/KVRTable.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <utility>

#include "engine/components/KVRDlgWait.h"
#include "engine/components/KVRLocalCursor.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRScopeExit.h"
#include "engine/foundation/KVRTypes.h"
#include "engine/foundation/KVRTypesRoutines.h"
#include "host/HostFormat.h"
#include "host/HostForms.h"
#include "host/HostStrings.h"
#include "platform/CodePage.h"
#include "platform/Collation.h"
#include "platform/SystemPolicy.h"

namespace {

// Used for every index column whose given size is missing, not a positive number, or on a column
// type without an indexed size of its own.
constexpr std::int32_t DefaultIndexedSize = 20;

// Holds one database-use reason of a dataset for a scope.
class TDatabaseUse {
public:
    // The use reason is set on construction and cleared on scope exit, paired even when the
    // operation throws.
    TDatabaseUse(TKVRDataSet& DataSet, TKVRDatabaseUse Reason) : FDataSet(DataSet), FReason(Reason) {
        FDataSet.SetDatabaseUse(FReason, true);
    }
    ~TDatabaseUse() {
        try {
            // Swallowed, so the destructor can run while an exception unwinds.
            FDataSet.SetDatabaseUse(FReason, false);
        } catch (...) {
        }
    }
    TDatabaseUse(const TDatabaseUse&) = delete;
    TDatabaseUse& operator=(const TDatabaseUse&) = delete;

private:
    TKVRDataSet& FDataSet;
    TKVRDatabaseUse FReason;
};

// A table lock a cursor holds for a scope: given back by Release (whose failure passes on), or quietly when
// the scope is left by an exception.
class TTableLockHeld {
public:
    // Held false makes the object inert: UnderRangeReadLock passes the result of LockTable, which
    // is false when the lock was refused.
    TTableLockHeld(TKVRCursor& Cursor, TKVRTableLockType LockType, bool Held)
        : FCursor(Cursor), FLockType(LockType), FHeld(Held) {}
    ~TTableLockHeld() {
        if (!FHeld) return;
        try {
            FCursor.UnlockTable(FLockType, false);
        } catch (...) {
        }
    }
    TTableLockHeld(const TTableLockHeld&) = delete;
    TTableLockHeld& operator=(const TTableLockHeld&) = delete;
    // FHeld is cleared before the unlock, so a failing unlock is not tried again quietly by the
    // destructor.
    void Release() {
        if (!FHeld) return;
        FHeld = false;
        FCursor.UnlockTable(FLockType, false);
    }

private:
    TKVRCursor& FCursor;
    TKVRTableLockType FLockType;
    bool FHeld;
};

// Whether a column of this storage type keeps an indexed size of its own.
bool HasIndexedSize(TKVRStorageType T) { return IsStringStorageType(T) || T == stBytes || T == stVarBytes; }

// A list of ";"-separated entries, empty entries kept (positions matter).
std::vector<std::string> SplitEntries(const std::string& Text) {
    // Example: "10;;5" gives {"10", "", "5"}, and "" gives {""}.
    std::vector<std::string> Out;
    std::size_t Start = 0;
    for (;;) {
        const std::size_t End = Text.find(';', Start);
        Out.push_back(Text.substr(Start, End == std::string::npos ? std::string::npos : End - Start));
        if (End == std::string::npos) break;
        Start = End + 1;
    }
    return Out;
}

// A size entry: a positive decimal number, else 0.
std::int32_t SizeEntry(const std::string& Entry) {
    const std::string T(host::Trim(Entry));
    // At most 9 digits, so the value always fits in 32 bits: " 12 " gives 12, "1a" and "-3" give
    // 0.
    if (T.empty() || T.size() > 9) return 0;
    for (const char C : T)
        if (C < '0' || C > '9') return 0;
    return static_cast<std::int32_t>(std::strtol(T.c_str(), nullptr, 10));
}

// Whether Value is an expression default (the current date and its kind) rather than a literal.
bool IsExpressionDefault(const TKVRVariant& Value) {
    // A throwaway field definition parses the value, so the rule for what counts as an expression
    // lives in the definition's own code.
    TKVRFieldDef Probe;
    Probe.DefaultValue.Assign(Value, true);
    Probe.UpdateDefaultExpression();
    return Probe.DefaultExpression != nullptr;
}

// A default or bound made ready for storage: an empty text becomes NULL of the storage type, any other
// value is cast to it (a cast error passes on). Expression defaults and texts for BLOB and memo fields stay
// as their text.
void PrepareValue(TKVRVariant& Value, TKVRStorageType StorageType, bool MayBeExpression) {
    if (Value.IsNull()) return;
    // An empty text becomes NULL typed as the column, so no cast of "" is attempted.
    if (Value.GetAsString().empty()) {
        Value.Clear(StorageType);
        return;
    }
    // Only defaults may be expressions; bounds are always cast.
    if (MayBeExpression && IsExpressionDefault(Value)) return;
    // A BLOB or memo field takes its default as text when a record is made (ApplyBlobDefaults); no cast
    // reaches the memo types, and a BLOB cast would keep the text's terminator.
    if (Value.IsStringType() && IsBlobStorageType(StorageType)) return;
    // A value that cannot be cast raises, and the table is not created.
    Value.CastTo(StorageType);
}

}  // namespace

// ---- life and properties ---------------------------------------------------------------------------------------

TKVRTable::TKVRTable(host::TComponent* AOwner) : TKVRDataSet(AOwner), FMasterLink(this) {
    // Index definitions refresh lazily through UpdateIndexDefs; master changes drive the key
    // range.
    IndexDefs().OnUpdate = [this] { UpdateIndexDefs(); };
    FMasterLink.OnMasterChange = [this] { MasterChanged(); };
    FMasterLink.OnMasterDisable = [this] { MasterDisabled(); };
}

TKVRTable::~TKVRTable() {
    // Errors from closing are swallowed, since a destructor must not throw.
    Destroying();
    try {
        Close();
    } catch (...) {
    }
}

void TKVRTable::SetTableName(const std::string& Value) {
    // While loading, the name is taken without the inactive check or a change event.
    if (IsLoading()) {
        FTableName = Value;
        return;
    }
    if (Value == FTableName) return;
    // Only an inactive table changes its name; the property-change event marks the index
    // definitions stale.
    CheckInactive();
    FTableName = Value;
    DataEvent(host::dePropertyChange, nullptr);
}

void TKVRTable::SetExclusive(bool Value) {
    CheckInactive();
    FExclusive = Value;
}

void TKVRTable::SetTemporary(bool Value) {
    CheckInactive();
    FTemporary = Value;
    // Turning Temporary on moves the table to the database "TEMP"; turning it off leaves the
    // database name as it is.
    if (Value) SetDatabaseName("TEMP");
}

bool TKVRTable::Exists() {
    // Without a database name there is nothing to look in.
    if (DatabaseName().empty()) return false;
    try {
        // A bound database answers directly; otherwise one is taken through the session and given
        // back.
        if (TKVRDatabase* Db = Database()) return Db->TableExists(FTableName);
        RebindDatabase();
        TKVRSessionList* List = Sessions();
        if (!List) return false;
        TKVRSession* Session = List->GetSession(SessionName());
        // AcquireDatabase opens the database and raises its user count; the lambda gives it back
        // under the session's lock on both paths below.
        TKVRDatabase* Db = Session->AcquireDatabase(DatabaseName(), Owner());
        const auto Release = [Session, Db] {
            TKVRSessionLock G(*Session);
            Session->ReleaseDatabase(Db);
        };
        bool Result = false;
        try {
            Result = Db->TableExists(FTableName);
        } catch (...) {
            Release();
            throw;
        }
        Release();
        return Result;
    } catch (...) {
        // Any error, such as an unknown session name or a failed open, gives false rather than
        // passing on.
        return false;
    }
}

void TKVRTable::SetMasterSource(host::TDataSource* Value) {
    host::CheckNoCircularLink(Value, this);
    FMasterLink.SetDataSource(Value);
}

void TKVRTable::CheckTableName() const {
    // A name of blanks alone counts as missing.
    if (host::Trim(FTableName).empty()) host::DatabaseError("Missing TableName property", this);
}

void TKVRTable::DataEvent(host::TDataEvent Event, const void* Info) {
    // Any property change marks the index definitions stale, so they are read again on next use.
    if (Event == host::dePropertyChange) IndexDefs().SetUpdated(false);
    TKVRDataSet::DataEvent(Event, Info);
}

void TKVRTable::CheckNoTransaction(std::int32_t Code, const char* Operation) const {
    TKVRDatabase* Db = Database();
    // Only a database in a transaction refuses; a table with no database passes.
    if (Db && Db->InTransaction())
        throw EKVRException::Fmt(Code, "Cannot perform '%s' operation on a database in transaction",
                                 {std::string(Operation)});
}

// ---- cursors and definitions -----------------------------------------------------------------------------------

std::unique_ptr<TKVRLocalCursor> TKVRTable::MakeLocalCursor(bool ForceExclusive, bool ForceWritable) {
    TKVRDatabase* Db = Database();
    if (!Db) throw EKVRException(errDSCreateTableHandle, "Error creating table handle");
    auto C = std::make_unique<TKVRLocalCursor>();
    C->Session = Db->Handle();
    C->TableName = FTableName;
    // Table operations force exclusive access whatever FExclusive says.
    C->Exclusive = (ForceExclusive || FExclusive) ? 1 : 0;
    // ForceWritable opens writable even for a read-only table or database.
    C->ReadOnly = (!ForceWritable && (ReadOnly() || Db->ReadOnly())) ? 1 : 0;
    C->InMemory = InMemory() ? 1 : 0;
    C->Temporary = FTemporary ? 1 : 0;
    // An in-memory table, a database without temporary files, or the table's own setting turns
    // them off.
    C->NoTempFiles = (InMemory() || Db->DisableTempFiles() || FNoTempFiles) ? 1 : 0;
    C->DesignMode = DesignMode() ? 1 : 0;
    C->RepairMode = FRepairMode ? 1 : 0;
    return C;
}

void TKVRTable::AddMissingFieldDefs() {
    for (std::int32_t I = 0; I < Fields().Count(); ++I) {
        const host::TField& F = Fields()[I];
        // Only data fields without a definition of the same name are added, so persistent fields
        // reach the engine even when FieldDefs was never filled.
        if (F.FieldKind() != host::fkData || FieldDefs().IndexOf(F.FieldName()) >= 0) continue;
        FieldDefs().Add(F.FieldName(), F.DataType(), F.Size(), F.Required);
    }
}

std::unique_ptr<TKVRLocalCursor> TKVRTable::CreateLocalCursor() {
    std::unique_ptr<TKVRLocalCursor> C = MakeLocalCursor(false, false);
    AddMissingFieldDefs();
    // The definitions matter when the table is made on open ("MEMORY" and "TEMP" while designing).
    if ((InMemory() || FTemporary) && FieldDefs().Count() == 0)
        AdvFieldDefsToFieldDefs(AdvFieldDefs(), FieldDefs());
    else
        FieldDefsToEngineFieldDefs(FieldDefs(), EngineFieldDefs());
    // Index definitions go to the engine only when some are given; otherwise none are handed over.
    if (IndexDefs().Count() > 0) {
        IndexDefsToAdvIndexDefs(IndexDefs(), AdvIndexDefs());
        AdvIndexDefsToEngineIndexDefs(AdvIndexDefs(), EngineIndexDefs(), FieldDefs());
    }
    C->OpenTable(EngineFieldDefs(), EngineIndexDefs(), EngineConstraintDefs());
    // The dataset follows what the cursor opened as, such as read only when the engine refused
    // write access.
    SetReadOnly(C->ReadOnly != 0);
    return C;
}

std::unique_ptr<TKVRCursor> TKVRTable::OpenEngineCursor() {
    CheckTableName();
    // Marked stale before reading, so anything asking during the open reads the definitions again.
    IndexDefs().SetUpdated(false);
    std::unique_ptr<TKVRCursor> Own;
    // An external cursor is used as it is; only a cursor made here is returned for the caller to
    // own.
    TKVRCursor* C = ExternalCursor();
    if (!C) {
        Own = CreateLocalCursor();
        C = Own.get();
    }
    // The table's index definitions always come from the engine's, whatever was set before the
    // open.
    ReadIndexDefs(*C);
    IndexDefs().SetUpdated(true);
    const std::string Index = ResolveIndexName(FIndexName, FIndexByFields);
    // An empty result opens the table in its default order.
    if (!Index.empty()) C->SetIndexName(Index);
    // Nil when the external cursor was used.
    return Own;
}

// A table opened under an active master starts inside the master's range.
void TKVRTable::AfterCursorOpen() { CheckMasterRange(); }

void TKVRTable::ReadIndexDefs(TKVRCursor& Cursor) {
    EngineIndexDefsToAdvIndexDefs(Cursor.GetIndexDefs(), AdvIndexDefs());
    AdvIndexDefsToIndexDefs(AdvIndexDefs(), IndexDefs());
    // The engine's definitions as read become the restructure definitions, from which copies and
    // restructures are later made.
    RestructureIndexDefs().Assign(AdvIndexDefs());
}

void TKVRTable::InitFieldDefs() {
    // An open table reads its definitions from its own cursor.
    if (IsCursorOpen()) {
        InternalInitFieldDefs();
        return;
    }
    // A closed table opens a temporary cursor just to read the field definitions, closing it
    // again.
    TDatabaseUse Use(*this, TKVRDatabaseUse::FieldList);
    CheckTableName();
    std::unique_ptr<TKVRLocalCursor> C = CreateLocalCursor();
    ReadFieldDefs(*C);
    C->CloseTable();
}

void TKVRTable::UpdateIndexDefs() {
    // Reads again only when marked stale.
    if (IndexDefs().Updated()) return;
    TDatabaseUse Use(*this, TKVRDatabaseUse::IndexList);
    // Field definitions come first, since index definitions refer to them.
    FieldDefs().Update();
    if (TKVRCursor* C = Cursor()) {
        ReadIndexDefs(*C);
    } else {
        CheckTableName();
        std::unique_ptr<TKVRLocalCursor> Temp = CreateLocalCursor();
        ReadIndexDefs(*Temp);
        Temp->CloseTable();
    }
    IndexDefs().SetUpdated(true);
}

// ---- index choice ----------------------------------------------------------------------------------------------

void TKVRTable::SetIndex(const std::string& Value, bool ByFieldNames) {
    // An active table must be in browse mode before its index changes.
    if (Active()) CheckBrowseMode();
    // The same index chosen the same way does nothing.
    if (Value == FIndexName && ByFieldNames == FIndexByFields) return;
    if (Active()) {
        const std::string Index = ResolveIndexName(Value, ByFieldNames);
        // An unknown name is refused before the table leaves the index and the range it has.
        if (!Index.empty() && !Cursor()->GetIndexDefs().FindIndexDef(Index))
            throw EKVRException::Fmt(errDSIndexNotFound, "Cannot find index %s", {Index});
        // The index the cursor has now, for rolling back.
        const std::string Previous = Cursor()->IndexName;
        SwitchToIndex(Index);
        try {
            CheckMasterRange();
        } catch (...) {
            // An index the master fields do not fit: the table goes back to the index and range it had.
            try {
                // Errors from the rollback are swallowed, and the error of the new index passes
                // on.
                SwitchToIndex(Previous);
                CheckMasterRange();
            } catch (...) {
            }
            throw;
        }
    }
    // Stored only after a successful switch, so a refused index leaves the properties as they
    // were.
    FIndexName = Value;
    FIndexByFields = ByFieldNames;
    // The current record is shown again in the new order.
    if (Active()) Resync(0);
}

std::string TKVRTable::ResolveIndexName(const std::string& Value, bool ByFieldNames) {
    // An empty value means no index: the default order.
    if (Value.empty()) return std::string();
    IndexDefs().Update();
    if (!ByFieldNames) return Value;
    // By field names, "Name;City" resolves to the name of the index built on those fields.
    return IndexDefs().FindIndexForFields(Value).Name;
}

host::TField& TKVRTable::GetIndexField(std::int32_t Index) {
    // Index is 0-based against the current index's field count.
    if (Index < 0 || Index >= IndexFieldCount()) host::DatabaseError("Field index out of range", this);
    // The map holds 1-based field numbers, hence No - 1 into FieldDefs below.
    const std::int32_t No = IndexFieldMap()[static_cast<std::size_t>(Index)];
    if (host::TField* F = Fields().FieldByNumber(No)) return *F;
    std::string Name;
    // A number outside the definitions leaves the name in the message empty.
    if (No >= 1 && No <= FieldDefs().Count()) Name = FieldDefs()[No - 1].Name;
    host::DatabaseErrorFmt("Cannot access index field '%s'", {Name}, this);
}

void TKVRTable::SetIndexField(std::int32_t Index, const host::TField& Value) { GetIndexField(Index).Assign(Value); }

void TKVRTable::AssignIndexFields(const std::vector<host::TField*>& Values) {
    for (std::size_t I = 0; I < Values.size(); ++I) SetIndexField(static_cast<std::int32_t>(I), *Values[I]);
}

// ---- creating a table ------------------------------------------------------------------------------------------

void TKVRTable::PrepareAdvFieldDefs() {
    for (std::int32_t I = 0; I < AdvFieldDefs().Count(); ++I) {
        TKVRAdvFieldDef& D = AdvFieldDefs()[I];
        const TKVRStorageType ST = DataTypeToStorageType(D.DataType);
        // Only the default may be an expression; the bounds are always cast.
        PrepareValue(D.DefaultValue, ST, true);
        PrepareValue(D.MinValue, ST, false);
        PrepareValue(D.MaxValue, ST, false);
        // A size only stays on column types with an indexed size of their own.
        if (D.Size != 0 && !HasIndexedSize(ST)) D.Size = 0;
        if (D.DataType == dtGuid) D.Size = 38;
    }
}

void TKVRTable::ValidateAdvFieldDefs() {
    for (std::int32_t I = 0; I < AdvFieldDefs().Count(); ++I) {
        const TKVRAdvFieldDef& D = AdvFieldDefs()[I];
        // FieldNo in the message is 1-based.
        if (D.Name.empty())
            throw EKVRException::Fmt(errTblFieldNameMissing, "Missing field name. FieldNo=%d, table '%s'",
                                     {I + 1, FTableName});
        const TKVRStorageType ST = DataTypeToStorageType(D.DataType);
        // String columns, GUIDs and byte columns need a positive size; all other types may have 0.
        const bool Sized = IsStringStorageType(ST) || D.DataType == dtGuid || D.DataType == dtBytes ||
                           D.DataType == dtVarBytes;
        if (Sized && D.Size <= 0)
            throw EKVRException::Fmt(errTblFieldSizeInvalid, "Cannot create table '%s' with field: %s %s(%d)",
                                     {FTableName, D.Name, std::string(StorageTypeName(ST)), D.Size});
        // The mode is only checked when a compression algorithm is chosen for a BLOB column.
        if (IsBlobStorageType(ST) && D.BlobCompressionAlgorithm != cmpNone &&
            (D.BlobCompressionMode < 1 || D.BlobCompressionMode > 9))
            throw EKVRException::Fmt(
                errTblBlobCompressionMode,
                "Invalid BlobCompressionMode (must be in 1..9 range) for blob field '%s'. Cannot create table '%s'",
                {D.Name, FTableName});
    }
}

void TKVRTable::NormalizeIndexedSizes() {
    for (std::int32_t I = 0; I < AdvIndexDefs().Count(); ++I) {
        TKVRAdvIndexDef& D = AdvIndexDefs()[I];
        // Example: Fields "Name;Age" with sizes "40;5", Age being an integer, gives "40;20";
        // Fields "Name" with sizes "" gives "20". A column missing from the definitions keeps its
        // given size.
        const std::vector<std::string> Columns = SplitFieldList(D.Fields);
        const std::vector<std::string> Sizes = SplitEntries(D.MaxIndexedSizes);
        std::string Out;
        for (std::size_t C = 0; C < Columns.size(); ++C) {
            const std::int32_t Given = C < Sizes.size() ? SizeEntry(Sizes[C]) : 0;
            const TKVRAdvFieldDef* F = AdvFieldDefs().Find(Columns[C]);
            const bool Keep = Given > 0 && (!F || HasIndexedSize(DataTypeToStorageType(F->DataType)));
            if (C > 0) Out += ';';
            Out += std::to_string(Keep ? Given : DefaultIndexedSize);
        }
        // Written only when changed.
        if (Out != D.MaxIndexedSizes) D.MaxIndexedSizes = std::move(Out);
    }
}

void TKVRTable::CreateTable(bool ReplaceExisting) {
    CheckInactive();
    CheckTableName();
    TDatabaseUse Use(*this, TKVRDatabaseUse::TableOperation);
    // Exclusive and writable, whatever the table's own settings.
    std::unique_ptr<TKVRLocalCursor> C = MakeLocalCursor(true, true);
    AddMissingFieldDefs();
    // When no Adv definitions are given, the host definitions are the source; otherwise the Adv
    // definitions win and overwrite the host ones.
    if (AdvFieldDefs().Count() == 0) {
        for (std::int32_t I = 0; I < FieldDefs().Count(); ++I)
            if (FieldDefs()[I].DataType == host::ftGuid) FieldDefs()[I].Size = 38;
        FieldDefsToAdvFieldDefs(FieldDefs(), AdvFieldDefs());
        ValidateAdvFieldDefs();
    } else {
        PrepareAdvFieldDefs();
        ValidateAdvFieldDefs();
        AdvFieldDefsToFieldDefs(AdvFieldDefs(), FieldDefs());
    }
    // The same rule for the index definitions.
    if (AdvIndexDefs().Count() == 0)
        IndexDefsToAdvIndexDefs(IndexDefs(), AdvIndexDefs());
    else
        AdvIndexDefsToIndexDefs(AdvIndexDefs(), IndexDefs());
    // Runs after both definition sets exist, so every column can be looked up by type.
    NormalizeIndexedSizes();
    AdvIndexDefsToEngineIndexDefs(AdvIndexDefs(), EngineIndexDefs(), FieldDefs());
    AdvFieldDefsToEngineDefs(AdvFieldDefs(), EngineFieldDefs(), EngineIndexDefs(), EngineConstraintDefs(), FTemporary);
    // Checked after the definitions are built and before the engine is touched, so a refusal
    // leaves no table made.
    CheckNoTransaction(errTblCreateTableInTransaction, "CreateTable");
    // ReplaceExisting chooses the engine's CreateTable over CreateNewTable.
    if (ReplaceExisting)
        C->CreateTable(EngineFieldDefs(), EngineIndexDefs(), EngineConstraintDefs());
    else
        C->CreateNewTable(EngineFieldDefs(), EngineIndexDefs(), EngineConstraintDefs());
}

// ---- other table operations ------------------------------------------------------------------------------------

void TKVRTable::DeleteTable() {
    // Unlike the other operations here, an active table is closed rather than refused.
    if (Active()) Close();
    CheckTableName();
    TDatabaseUse Use(*this, TKVRDatabaseUse::TableOperation);
    std::unique_ptr<TKVRLocalCursor> C = MakeLocalCursor(true, true);
    CheckNoTransaction(errTblDeleteTableInTransaction, "DeleteTable");
    C->DeleteTable();
}

void TKVRTable::EmptyTable() {
    CheckInactive();
    CheckTableName();
    TDatabaseUse Use(*this, TKVRDatabaseUse::TableOperation);
    std::unique_ptr<TKVRLocalCursor> C = MakeLocalCursor(true, true);
    // No transaction check here, unlike delete and rename.
    C->EmptyTable();
}

void TKVRTable::RenameTable(const std::string& NewName) {
    CheckInactive();
    CheckTableName();
    TDatabaseUse Use(*this, TKVRDatabaseUse::TableOperation);
    std::unique_ptr<TKVRLocalCursor> C = MakeLocalCursor(true, true);
    CheckNoTransaction(errTblRenameTableInTransaction, "RenameTable");
    C->RenameTable(NewName);
    // The engine renames first; the property follows only when that succeeds, and CheckInactive
    // passes because the table is closed.
    SetTableName(NewName);
}

void TKVRTable::RenameField(const std::string& OldName, const std::string& NewName) {
    CheckInactive();
    TDatabaseUse Use(*this, TKVRDatabaseUse::TableOperation);
    const bool SavedExclusive = FExclusive;
    // The scope exit restores the setting on every path, including a failed Open.
    TKVRScopeExit Restore([this, SavedExclusive] { FExclusive = SavedExclusive; });
    FExclusive = true;
    // The field is renamed through the dataset's own cursor, opened exclusively.
    Open();
    try {
        CheckNoTransaction(errTblRenameFieldInTransaction, "RenameField");
        Cursor()->RenameField(OldName, NewName);
    } catch (...) {
        try {
            // A failing close after a failed rename is swallowed, so the rename's error passes.
            Close();
        } catch (...) {
        }
        throw;
    }
    Close();
}

void TKVRTable::AddIndex(const std::string& Name, const std::string& Fields, host::TIndexOptions Options,
                         const std::string& DescFields, const std::string& CaseInsFields) {
    FieldDefs().Update();
    TDatabaseUse Use(*this, TKVRDatabaseUse::IndexList);
    std::unique_ptr<TKVRLocalCursor> Temp;
    TKVRCursor* C = Cursor();
    // An open table uses its cursor and must be in browse mode; a closed one opens a temporary
    // cursor.
    if (C) {
        CheckBrowseMode();
    } else {
        CheckTableName();
        Temp = CreateLocalCursor();
        C = Temp.get();
    }
    // Both checks come after the cursor is made, so a temporary cursor is freed by its owner when
    // they raise.
    if (Name.empty()) throw EKVRException::Fmt(errTblIndexNameInvalid, "Invalid index name '%s'", {Name});
    if (Fields.empty()) throw EKVRException::Fmt(errTblIndexFieldsMissing, "Cannot find index field '%s'", {Fields});
    CheckNoTransaction(errTblAddIndexInTransaction, "AddIndex");
    TKVRIndexDef Def;
    BuildEngineIndexDef(Def, Name, Fields, Options, false, DescFields, CaseInsFields, std::string(), FieldDefs());
    C->InitFieldDefs();
    // Tries and delay for the exclusive lock come from the system policy.
    const platform::TRetryBudget& Budget = platform::SystemPolicy().AddIndexLock;
    if (!C->LockTable(ltExclusive, Budget.Tries, Budget.DelayMs, true))
        throw EKVRException::Fmt(errTblExclusiveRefused,
                                 "Cannot access table '%s' in exclusive mode. Table is open by another user",
                                 {FTableName});
    // Once held, the exclusive lock is given back quietly if AddIndex throws.
    TTableLockHeld Lock(*C, ltExclusive, true);
    C->AddIndex(Def);
    // Given back before the definitions are marked stale; a failing unlock passes on.
    Lock.Release();
    IndexDefs().SetUpdated(false);
    // A temporary cursor is closed only on success; on a throw its owner frees it.
    if (Temp) Temp->CloseTable();
}

void TKVRTable::DeleteIndex(const std::string& Name) {
    TDatabaseUse Use(*this, TKVRDatabaseUse::IndexList);
    std::unique_ptr<TKVRLocalCursor> Temp;
    TKVRCursor* C = Cursor();
    if (!C) {
        CheckTableName();
        Temp = CreateLocalCursor();
        C = Temp.get();
    }
    CheckNoTransaction(errTblDeleteIndexInTransaction, "DeleteIndex");
    C->InitFieldDefs();
    // Removed without a browse-mode check or an exclusive lock.
    C->DeleteIndex(Name);
    IndexDefs().SetUpdated(false);
    if (Temp) Temp->CloseTable();
}

void TKVRTable::OpenForRepair() {
    TDatabaseUse Use(*this, TKVRDatabaseUse::RepairOpen);
    FRepairMode = true;
    // MakeLocalCursor reads the flag; the scope exit turns it off on every path.
    TKVRScopeExit Off([this] { FRepairMode = false; });
    std::unique_ptr<TKVRLocalCursor> C = CreateLocalCursor();
    // The repair happens in opening; the cursor is closed straight away.
    C->CloseTable();
}

std::int64_t TKVRTable::GetLastAutoincValue(const std::string& FieldName) {
    TKVRCursor& C = CheckCursor(errTblLastAutoincNoCursor);
    // A name not among the cursor's field definitions raises rather than passing -1 on.
    const std::int32_t No = C.FieldDefs.IndexOfName(FieldName);
    if (No < 0) throw EKVRException::Fmt(errLastAutoincField, "Field '%s' not found", {FieldName});
    return C.GetLastAutoincValue(No);
}

// ---- key ranges ------------------------------------------------------------------------------------------------

void TKVRTable::BeginKeyEdit(TKVRKeyBufferIndex Index, bool Clear) {
    // The key being edited is saved to kbSaved, so Cancel can restore it.
    TKVRCursor& C = CheckCursor(errTblBeginKeyEditNoCursor);
    CheckBrowseMode();
    std::uint8_t* Key = KeyBuffer(Index);
    FKeyEditIndex = Index;
    SetKeyEditBuffer(Key);
    std::memcpy(KeyBuffer(kbSaved), Key, static_cast<std::size_t>(C.KeyBufferSize));
    // With Clear, the key starts empty; otherwise the edit starts from the current key.
    if (Clear) InitKeyBuffer(Key);
    SetState(host::dsSetKey);
    // The modified mark starts as whether this key was already set.
    SetModified(KeySet(Index));
    DataEvent(host::deDataSetChange, nullptr);
}

void TKVRTable::EndKeyEdit(bool Commit) {
    TKVRCursor& C = CheckCursor(errTblEndKeyEditNoCursor);
    DataEvent(host::deCheckBrowseMode, nullptr);
    // Commit marks the key set exactly when the edit changed it.
    if (Commit)
        SetKeySet(FKeyEditIndex, Modified());
    else
        std::memcpy(KeyBuffer(FKeyEditIndex), KeyBuffer(kbSaved), static_cast<std::size_t>(C.KeyBufferSize));
    SetState(host::dsBrowse);
    DataEvent(host::deDataSetChange, nullptr);
}

void TKVRTable::Post() {
    // In set-key state, Post and Cancel end the key edit instead of writing a record.
    if (State() == host::dsSetKey) {
        EndKeyEdit(true);
        return;
    }
    TKVRDataSet::Post();
}

void TKVRTable::Cancel() {
    if (State() == host::dsSetKey) {
        EndKeyEdit(false);
        return;
    }
    TKVRDataSet::Cancel();
}

bool TKVRTable::ApplyKeyRangeToCursor() {
    TKVRCursor& C = CheckCursor(errTblApplyRangeNoCursor);
    std::uint8_t* Start = KeyBuffer(kbRangeStart);
    std::uint8_t* End = KeyBuffer(kbRangeEnd);
    std::uint8_t* CurStart = KeyBuffer(kbCurRangeStart);
    std::uint8_t* CurEnd = KeyBuffer(kbCurRangeEnd);
    // Bytes behind a text's terminator would make equal keys differ.
    for (std::uint8_t* Key : {Start, CurStart, End, CurEnd}) C.PadStringFields(Key);
    const auto Size = static_cast<std::size_t>(C.KeyBufferSize);
    // Nothing changed, so callers skip the repositioning.
    if (std::memcmp(Start, CurStart, Size) == 0 && std::memcmp(End, CurEnd, Size) == 0) return false;
    // The cursor reads the range from the current keys, which stay as they are while the next range is
    // edited.
    std::memcpy(CurStart, Start, Size);
    std::memcpy(CurEnd, End, Size);
    const auto Count = [this](TKVRKeyBufferIndex Key) {
        const std::int32_t N = KeyFieldCount(Key);
        // A key field count of 0 means all the index's fields.
        return N == 0 ? IndexFieldCount() : N;
    };
    // A bound never set leaves its end of the range open.
    C.SetRange(KeySet(kbCurRangeStart) ? CurStart : nullptr, KeySet(kbCurRangeEnd) ? CurEnd : nullptr,
                Count(kbCurRangeStart), Count(kbCurRangeEnd), KeyExclusive(kbCurRangeStart),
                KeyExclusive(kbCurRangeEnd));
    // True tells callers the cursor's range changed.
    return true;
}

namespace {

// Runs Move under the table's read lock; without the lock when it is refused.
template <class F>
void UnderRangeReadLock(TKVRCursor& C, F&& Move) {
    const platform::TRetryBudget& Budget = platform::SystemPolicy().RangeReadLock;
    // A refused read lock still runs Move, without the lock.
    TTableLockHeld Lock(C, ltRead, C.LockTable(ltRead, Budget.Tries, Budget.DelayMs, true));
    Move();
    // Given back on success; on a throw the guard gives it back quietly.
    Lock.Release();
}

}  // namespace

void TKVRTable::ApplyKeyRange() {
    CheckBrowseMode();
    // An unchanged range leaves the position alone.
    if (!ApplyKeyRangeToCursor()) return;
    UnderRangeReadLock(*Cursor(), [this] { First(); });
}

void TKVRTable::CancelKeyRange() {
    CheckBrowseMode();
    // The position is saved first, so Resync can show the same record without the range.
    UpdateCursorPos();
    if (!ResetCursorRange()) return;
    UnderRangeReadLock(*Cursor(), [this] { Resync(0); });
}

void TKVRTable::SetMasterKeyRange(const std::vector<host::TField*>& MasterFields) {
    TKVRCursor& C = CheckCursor(errTblMasterRangeNoCursor);
    std::uint8_t* Start = KeyBuffer(kbRangeStart);
    // The temporary set-key state lets AssignIndexFields write master values into the start key.
    const host::TDataSetState Saved = SetTempState(host::dsSetKey);
    const bool SavedModified = Modified();
    SetKeyEditBuffer(Start);
    // A key the user is editing stays the one set-key state edits afterwards, and the record or key shown
    // keeps its modified mark.
    const auto Restore = [this, Saved, SavedModified] {
        RestoreState(Saved);
        SetModified(SavedModified);
        SetKeyEditBuffer(Saved == host::dsSetKey ? KeyBuffer(FKeyEditIndex) : nullptr);
    };
    try {
        InitKeyBuffer(Start);
        SetKeySet(kbRangeStart, true);
        // The master fields fill the leading index fields, one for one.
        AssignIndexFields(MasterFields);
        SetKeyFieldCount(kbRangeStart, static_cast<std::int32_t>(MasterFields.size()));
    } catch (...) {
        Restore();
        throw;
    }
    Restore();
    // End equals start, so the range holds exactly the master's key: master value 7 gives the
    // range 7..7.
    std::memcpy(KeyBuffer(kbRangeEnd), Start, static_cast<std::size_t>(C.KeyBufferSize));
}

void TKVRTable::CheckMasterRange() {
    // Nothing when suspended, or the link is inactive or has no fields.
    if (FMasterSuspended || !FMasterLink.Active() || FMasterLink.Fields().empty()) return;
    SetMasterKeyRange(FMasterLink.Fields());
    // Only the cursor's range is set; the caller positions the table, unlike MasterChanged, which
    // goes to the first record in range.
    ApplyKeyRangeToCursor();
}

void TKVRTable::MasterChanged() {
    if (FMasterSuspended) return;
    CheckBrowseMode();
    SetMasterKeyRange(FMasterLink.Fields());
    ApplyKeyRange();
}

void TKVRTable::MasterDisabled() {
    if (FMasterSuspended) return;
    CheckBrowseMode();
    CancelKeyRange();
}

// ---- new records -----------------------------------------------------------------------------------------------

void TKVRTable::DoOnNewRecord() {
    // A new detail record takes the master's key values before OnNewRecord runs.
    if (FMasterLink.Active()) AssignIndexFields(FMasterLink.Fields());
    TKVRDataSet::DoOnNewRecord();
    // BLOB defaults come last, so a value OnNewRecord set is kept.
    ApplyBlobDefaults();
}

void TKVRTable::ApplyBlobDefaults() {
    TKVRCursor* C = Cursor();
    if (!C) return;
    for (std::int32_t I = 0; I < C->ProjectedFieldDefs.GetCount(); ++I) {
        // A projected field is mapped to its physical column, whose definition holds the default.
        const TKVRFieldDef& Column = C->FieldDefs.GetFieldDef(C->ProjectedFieldDefs.GetFieldDef(I).PhysicalFieldNo);
        if (!IsBlobStorageType(Column.StorageType) || Column.DefaultValue.IsNull()) continue;
        // A value OnNewRecord gave the field is the user's and stays.
        host::TField* Field = Fields().FieldByNumber(I + 1);
        if (!Field || !Field->IsNull()) continue;
        std::string Text;
        if (Column.DefaultExpression) {
            try {
                TKVRVariant Value;
                Column.DefaultExpression->Evaluate(Value);
                Text = Value.IsNull() ? std::string() : Value.GetAsString();
            } catch (...) {
                // An expression that fails to evaluate falls back to its text.
                Text = Column.DefaultValue.GetAsString();
            }
        } else {
            Text = Column.DefaultValue.GetAsString();
        }
        std::unique_ptr<host::TStream> Stream = CreateBlobStream(*Field, host::bmWrite);
        if (Column.StorageType == stWideMemo) {
            // A wide memo is written as UTF-16: two bytes per code unit.
            const std::u16string Wide = platform::AnsiToWide(Text);
            Stream->Write(Wide.data(), static_cast<std::int32_t>(Wide.size() * 2));
        } else {
            Stream->Write(Text.data(), static_cast<std::int32_t>(Text.size()));
        }
    }
}

// ---- for the SQL engine ----------------------------------------------------------------------------------------

bool TKVRTable::IndexExistsForFields(const std::vector<std::string>& FieldNames,
                                     const std::vector<std::string>& Directions,
                                     const std::vector<std::string>& CaseOptions) {
    TKVRCursor& C = CheckCursor(errTblIndexExistsNoCursor);
    return C.IndexExistsForFields(FieldNames, Directions, CaseOptions);
}

void TKVRTable::SetDistinctIndex(const std::vector<std::string>& FieldNames, const std::vector<std::string>& Directions,
                                 const std::vector<std::string>& CaseOptions) {
    TKVRCursor& C = CheckCursor(errTblDistinctIndexNoCursor);
    C.SetDistinctIndex(FieldNames, Directions, CaseOptions);
    // The property follows the index the cursor chose.
    SetIndexName(C.IndexName);
}

void TKVRTable::UseIndexOf(TKVRTable& Other) {
    TKVRCursor& C = CheckCursor(errTblDistinctIndexNoCursor);
    const TKVRCursor& O = Other.CheckCursor(errTblDistinctIndexNoCursor);
    // The other table's index and distinct key count are taken; the filter bitmap is reset so it
    // is built again.
    SetIndexName(O.IndexName);
    C.DistinctKeyFieldCount = O.DistinctKeyFieldCount;
    C.ResetFilterBitmap();
}

// ---- the record copy -------------------------------------------------------------------------------------------

namespace {

// The name a table's log lines and messages give it: its TableName, or "unknown" for another component.
std::string LogNameOf(const host::TComponent* Component) {
    if (const auto* T = dynamic_cast<const TKVRTable*>(Component)) return T->TableName();
    return "unknown";
}

std::string MessageOf(const std::exception& E) { return E.what(); }

// The text of 10499: the source field has no field object, so its type could not be read.
std::string FieldTypeNotSupportedText(const std::string& Table, const std::string& Field) {
    return host::Format("Field '%s' of table '%s' has a field type that is not supported. Please change the "
                        "field's data type",
                        {Field, Table});
}

// One source field and the destination field it goes to (nil: not copied).
struct TFieldPair {
    host::TField* Source = nullptr;
    host::TField* Dest = nullptr;
    std::string Name;  // the source definition's name
};

// The destination field of Source in Dest: by field id when asked and both are tables, else by name.
host::TField* DestFieldOf(host::TDataSet& SourceSet, host::TDataSet& Dest, const host::TField& Source,
                          bool MatchByFieldId) {
    auto* SourceTable = dynamic_cast<TKVRTable*>(&SourceSet);
    if (MatchByFieldId && SourceTable && dynamic_cast<TKVRTable*>(&Dest)) {
        const TKVRAdvFieldDef* Current = SourceTable->AdvFieldDefs().Find(Source.FieldName());
        // A FieldId of -1 means no identity, and the match falls back to the name.
        if (Current && Current->FieldId != -1) {
            const TKVRAdvFieldDefs& Defs = SourceTable->RestructureFieldDefs();
            for (std::int32_t J = 0; J < Defs.Count(); ++J) {
                if (Defs[J].FieldId != Current->FieldId) continue;
                // Dest was made from these definitions: its field J is the one.
                if (J < Dest.Fields().Count()) return &Dest.Fields()[J];
                break;
            }
        }
    }
    return Dest.FindField(Source.FieldName());
}

// Round half to even, as the host's Round.
std::int32_t RoundHalfEven(double Value) { return static_cast<std::int32_t>(std::nearbyint(Value)); }

}  // namespace

bool CopyRecords(host::TComponent* Owner, host::TDataSet& Source, host::TDataSet& Dest, std::string& Log,
                 bool& Continue, bool IgnoreErrors, bool MatchByFieldId, const TKVRProgressEvent& Progress,
                 std::int32_t ProgressStart, std::int32_t ProgressEnd) {
    bool Result = true;
    const std::string LogName = LogNameOf(Owner);
    const std::string SourceName = LogNameOf(&Source);
    Source.CheckBrowseMode();
    // The 1-based number of the source record being copied.
    std::int64_t N = 1;
    const std::int32_t Range = ProgressEnd - ProgressStart;
    // A count that is not positive (unknown, or stale) still reports at least every record.
    // The count is read once: counting a filtered source can mean reading it, and the percents only need
    // the size of the whole.
    const std::int32_t RecordCount = Source.RecordCount();
    // Example: 1000 records over a range of 100 give a step of 11; a count of -1 gives 1.
    const std::int64_t Step = Range == 0 ? 1 : std::int64_t(RecordCount) / Range + 1;
    // The step is held between 1 and 30 records.
    const std::int64_t M = std::max<std::int64_t>(1, std::min<std::int64_t>(Step, 30));
    try {
        Source.Refresh();
    } catch (...) {
        // A source that cannot refresh is copied as it stands.
    }

    // The field pairs do not change while the records pass.
    const std::int32_t DefCount = Source.FieldDefs().Count();
    // With a field for every definition, fields are paired by position; otherwise by name.
    const bool ByPosition = Source.Fields().Count() == DefCount;
    std::vector<TFieldPair> Pairs(static_cast<std::size_t>(DefCount));
    for (std::int32_t I = 0; I < DefCount; ++I) {
        TFieldPair& P = Pairs[static_cast<std::size_t>(I)];
        P.Name = Source.FieldDefs()[I].Name;
        P.Source = ByPosition ? &Source.Fields()[I] : Source.FindField(P.Name);
        if (P.Source) P.Dest = DestFieldOf(Source, Dest, *P.Source, MatchByFieldId);
    }

    // The source's position, restored after the copy on every path.
    const host::TBookmark Position = Source.GetBookmark();
    const auto GoBack = [&Source, &Position] {
        if (!Position.empty() && Source.BookmarkValid(Position)) Source.GotoBookmark(Position);
    };
    try {
        Source.First();
        while (!Source.Eof()) {
            // Each source record becomes one inserted destination record.
            Dest.Insert();
            for (const TFieldPair& P : Pairs) {
                if (!P.Source) {
                    const std::string Text = FieldTypeNotSupportedText(SourceName, P.Name);
                    Log += Text + "\r\n";
                    if (!IgnoreErrors) throw EKVRException(errCopyFieldTypeNotSupported, Text);
                    Result = false;
                    continue;
                }
                // A source field without a destination field is not copied.
                if (!P.Dest) continue;
                try {
                    CopyFieldValue(*P.Source, *P.Dest);
                } catch (const std::exception& E) {
                    Log += host::Format("Error copying table \"%s\". Record #%d, field '%s' was copied with Null "
                                        "value due to error: %s\r\n",
                                        {LogName, N, P.Source->FieldName(), MessageOf(E)});
                    try {
                        // The destination field is left NULL, as the log line says.
                        P.Dest->Clear();
                    } catch (...) {
                    }
                    if (!IgnoreErrors) throw;
                    Result = false;
                }
            }
            try {
                Dest.Post();
            } catch (const std::exception& E) {
                Log += host::Format("Error copying table \"%s\". Record #%d was not imported due to error: %s\r\n",
                                    {LogName, N, MessageOf(E)});
                Log += "\r\n";
                try {
                    // The failed record is dropped and the copy goes on with the next.
                    Dest.Cancel();
                } catch (...) {
                }
                if (!IgnoreErrors) throw;
                Result = false;
            }
            // N now numbers the next record.
            ++N;
            bool Moved = true;
            try {
                Source.Next();
            } catch (...) {
                // A damaged record: the records after it are reached by number. Record N is the next one to
                // try, up to the last; a source that cannot count its records cannot be walked.
                // A record left behind is a copy that is not whole: the result says so.
                Moved = false;
                const std::int64_t Count = Source.RecordCount();
                const auto Skipped = [&Log, &Result](std::int64_t No) {
                    Log += "Record #" + std::to_string(No) + " corrupted and skipped." + "\r\n";
                    Result = false;
                };
                if (Count <= 0) Skipped(N);
                while (!Moved && Count >= N) {
                    try {
                        // A dataset that does not number its records stays where it is: not reached.
                        Source.SetRecNo(static_cast<std::int32_t>(N));
                        // Moved only when the dataset really landed on record N.
                        Moved = !Source.Eof() && Source.RecNo() == N;
                    } catch (...) {
                    }
                    if (!Moved) Skipped(N++);
                }
                // No record after the damaged one could be reached: the copy ends.
                if (!Moved) break;
            }
            // Reports when N - 2 is a multiple of M: with M = 11, after records 1, 12, 23 and so
            // on.
            if ((N - 2) % M == 0) {
                std::int32_t Percent = ProgressStart;
                if (RecordCount > 0) {
                    // Example: range 0..100, 1000 records, after record 250 (N = 251) the percent
                    // is round(250 * 100 / 1000) = 25.
                    Percent = ProgressStart + RoundHalfEven(double(N - 1) * Range / RecordCount);
                    // Held inside the range, whichever way it runs.
                    Percent = std::clamp(Percent, std::min(ProgressStart, ProgressEnd),
                                         std::max(ProgressStart, ProgressEnd));
                }
                if (Progress) Progress(Source, Percent, Continue);
                // Continue is the caller's flag, set false by the handler to stop.
                if (!Continue) {
                    Log += "Terminated by User.\r\n";
                    Result = false;
                    break;
                }
            }
        }
    } catch (...) {
        try {
            GoBack();
        } catch (...) {
        }
        throw;
    }
    GoBack();
    return Result;
}

// ---- progress hooks --------------------------------------------------------------------------------------------

bool TKVRTable::WaitFormAllowed() const {
    const TKVRDatabase* Db = Database();
    // Silent databases and temporary tables never show the wait form.
    return !(Db && Db->SilentMode()) && !FTemporary;
}

void TKVRTable::BeginOperation(const TKVRDataSetNotifyEvent& Event, const char* WaitText) {
    // An assigned event replaces the wait form.
    if (Event) {
        Event(*this);
        return;
    }
    if (!WaitFormAllowed()) return;
    FWaitForm = std::make_unique<TfrmWait>();
    FWaitForm->SetPosition(0);
    FWaitForm->StartWait(WaitText);
}

void TKVRTable::ReportOperation(const TKVRProgressEvent& Event, host::TComponent& Sender, std::int32_t Percent,
                                bool& Continue) {
    if (Event) {
        Event(Sender, Percent, Continue);
        return;
    }
    // A form exists only when the Before hook made it: an operation whose Before event was assigned has none.
    if (WaitFormAllowed() && FWaitForm) Continue = FWaitForm->Report(Percent);
}

void TKVRTable::EndOperation(const TKVRDataSetNotifyEvent& Event) {
    if (Event) Event(*this);
    // A form the Before hook made goes, whoever listens now.
    if (!FWaitForm) return;
    // A form is only ever made by BeginOperation.
    FWaitForm->StopWait();
    FWaitForm.reset();
}

void TKVRTable::DoBeforeCopy(host::TComponent&) {
    BeginOperation(BeforeCopy, "Copy Table...");
    // Lets the form show before the copy begins.
    if (FWaitForm) host::Application().ProcessMessages();
}

void TKVRTable::DoCopyProgress(host::TComponent& Sender, std::int32_t Percent, bool& Continue) {
    ReportOperation(OnCopyProgress, Sender, Percent, Continue);
}

void TKVRTable::DoAfterCopy(host::TComponent&) { EndOperation(AfterCopy); }

void TKVRTable::DoBeforeImport(host::TComponent&) { BeginOperation(BeforeImport, "Import Table..."); }

void TKVRTable::DoImportProgress(host::TComponent& Sender, std::int32_t Percent, bool& Continue) {
    ReportOperation(OnImportProgress, Sender, Percent, Continue);
}

void TKVRTable::DoAfterImport(host::TComponent&) { EndOperation(AfterImport); }

void TKVRTable::DoBeforeRestructure(host::TComponent&) { BeginOperation(BeforeRestructure, "Restructure Table..."); }

void TKVRTable::DoRestructureProgress(host::TComponent& Sender, std::int32_t Percent, bool& Continue) {
    ReportOperation(OnRestructureProgress, Sender, Percent, Continue);
}

void TKVRTable::DoAfterRestructure(host::TComponent&) { EndOperation(AfterRestructure); }

// ---- import ----------------------------------------------------------------------------------------------------

bool TKVRTable::ImportTable(host::TDataSet& Source, std::string& Log, const host::TIndexDefs* SourceIndexDefs) {
    SetFiltered(false);
    // The result is true only when the import adds nothing to Log.
    const std::string LogBefore = Log;
    CheckInactive();
    // A closed source would leave a table made from no definitions, in place of the one of this name.
    Source.CheckBrowseMode();
    // All four definition sets are cleared, so nothing of the previous table is carried into the
    // new one.
    IndexDefs().Clear();
    AdvIndexDefs().Clear();
    FieldDefs().Clear();
    AdvFieldDefs().Clear();
    // A dataset of this engine gives its Adv definitions; any other gives host definitions.
    if (auto* KVRSource = dynamic_cast<TKVRDataSet*>(&Source)) {
        AdvFieldDefs().Assign(KVRSource->AdvFieldDefs());
        AdvIndexDefs().Assign(KVRSource->AdvIndexDefs(), true);
    } else {
        FieldDefs().Assign(Source.FieldDefs());
        if (SourceIndexDefs) {
            for (std::int32_t I = 0; I < SourceIndexDefs->Count(); ++I) {
                const host::TIndexDef& D = (*SourceIndexDefs)[I];
                // Index definitions without fields cannot be imported and are logged and skipped.
                if (D.Fields.empty()) {
                    Log += host::Format("Cannot import index '%s'. Index type is not supported, index skipped",
                                        {D.Name});
                    continue;
                }
                IndexDefs().Add(D.Name, D.Fields, D.Options).Assign(D);
            }
        }
        // Only the first unnamed index is named "idxPrimaryKey".
        for (std::int32_t I = 0; I < IndexDefs().Count(); ++I) {
            if (!IndexDefs()[I].Name.empty()) continue;
            IndexDefs()[I].Name = "idxPrimaryKey";
            break;
        }
    }
    try {
        // A failed create is logged and ends the import with false.
        CreateTable();
    } catch (const std::exception& E) {
        Log += host::Format("Error importing table. Cannot create table due to error: %s\r\n", {MessageOf(E)});
        return false;
    }
    Open();
    // The table is closed on every path, with its error swallowed.
    TKVRScopeExit CloseAtEnd([this] {
        try {
            Close();
        } catch (...) {
        }
    });
    TKVRCursor* C = Cursor();
    if (!C) throw EKVRException(errImportNoCursor, "Nil pointer occured");
    // The whole copy holds the database's lock: other sessions of the process wait, each record still commits.
    C->BeginTableAccess();
    std::string CopyLog;
    try {
        DoBeforeImport(*this);
        bool Continue = true;
        // Errors are ignored and logged, fields matched by name, progress 0 to 100.
        CopyRecords(this, Source, *this, CopyLog, Continue, true, false,
                    [this](host::TComponent& Sender, std::int32_t Percent, bool& Go) {
                        DoImportProgress(Sender, Percent, Go);
                    },
                    0, 100);
        // Copy errors are added to Log as one entry, which makes the result false.
        if (!CopyLog.empty())
            Log += host::Format("Error importing table. Cannot copy data due to error: %s\r\n", {CopyLog});
    } catch (...) {
        try {
            DoAfterImport(*this);
        } catch (...) {
        }
        // Table access ends on every path before the table closes.
        C->EndTableAccess();
        throw;
    }
    const bool Result = Log == LogBefore;
    try {
        DoAfterImport(*this);
    } catch (...) {
        C->EndTableAccess();
        throw;
    }
    C->EndTableAccess();
    Close();
    return Result;
}

// ---- copy ------------------------------------------------------------------------------------------------------

std::string TKVRTable::OwnDatabaseText() const {
    const TKVRDatabase* Db = Database();
    // The file name when the database has one, else the database name.
    if (Db && !Db->DatabaseFileName().empty()) return Db->DatabaseFileName();
    return DatabaseName();
}

bool TKVRTable::CopyTable(const std::string& NewName, std::string& Log, bool& Continue, const std::string& DestFileName,
                          const std::string& DestPassword, bool IgnoreErrors, bool Overwrite, bool CopyIndexes,
                          std::int32_t ProgressStart, std::int32_t ProgressEnd) {
    const bool WasActive = Active();
    host::TBookmark Position;
    // An active table must be in browse mode; its position is kept for reopening.
    if (WasActive) {
        CheckBrowseMode();
        Position = GetBookmark();
        Close();
    }
    // Opened afresh, so that the restructure definitions the copy is made from are the table's own, and
    // without the master's range: the copy takes every record.
    FMasterSuspended = true;
    TKVRScopeExit Resume([this] { FMasterSuspended = false; });
    Open();
    host::TComponentPtr<TKVRDatabase> WorkDb;
    // Shared by every path: the After hook, close, resumed master, and the previous state and
    // position restored.
    const auto Finish = [&] {
        DoAfterCopy(*this);
        Close();
        FMasterSuspended = false;
        if (!WasActive) return;
        Open();
        if (!Position.empty() && BookmarkValid(Position)) GotoBookmark(Position);
    };
    bool Result = false;
    try {
        const bool ToMemory = DestFileName == "MEMORY";
        bool Opened = true;
        if (!DestFileName.empty() && !ToMemory) {
            // Made without an owner; the pointer frees it when CopyTable returns.
            WorkDb = host::CreateOwnerless<TKVRDatabase>(nullptr);
            if (!SessionName().empty()) WorkDb->SetSessionName(SessionName());
            // A unique name keeps it apart from the databases of the session.
            WorkDb->SetDatabaseName(MakeUniqueName("TempDb"));
            WorkDb->SetDatabaseFileName(DestFileName);
            WorkDb->SetPassword(DestPassword);
            try {
                WorkDb->Open();
            } catch (const std::exception& E) {
                // A failed open of the destination is logged only when errors are ignored; the
                // copy then is skipped and the result is false.
                if (!IgnoreErrors) throw;
                Log += host::Format("Open database '%s' error: '%s'\r\n", {DestFileName, MessageOf(E)});
                Opened = false;
            }
        }
        if (Opened)
            Result = CopyInto(NewName, Log, Continue, WorkDb.get(), DestFileName, IgnoreErrors, Overwrite,
                              CopyIndexes, ProgressStart, ProgressEnd);
    } catch (...) {
        try {
            Finish();
        } catch (...) {
        }
        throw;
    }
    Finish();
    return Result;
}

bool TKVRTable::CopyInto(const std::string& NewName, std::string& Log, bool& Continue, TKVRDatabase* WorkDb,
                         const std::string& DestFileName, bool IgnoreErrors, bool Overwrite, bool CopyIndexes,
                         std::int32_t ProgressStart, std::int32_t ProgressEnd) {
    const bool ToMemory = DestFileName == "MEMORY";
    // The text messages use for the destination.
    const std::string DestText = DestFileName.empty() ? OwnDatabaseText() : DestFileName;
    // A table copied onto itself would be dropped or filled from itself. The destination is the table itself
    // when it is the same database (by file identity, whatever the spelling) and the same name.
    if (platform::CompareTextA(NewName, FTableName, true) == 0) {
        // Same name alone is not enough: same default database, both in memory, or the same file.
        bool Same = DestFileName.empty();
        if (ToMemory) Same = InMemory();
        if (WorkDb) {
            const TKVRDatabase* Own = Database();
            Same = Own && !InMemory() && !FTemporary && !Own->DatabaseFileName().empty() &&
                   TKVRFileKey::Of(DestFileName) == TKVRFileKey::Of(Own->DatabaseFileName());
        }
        if (Same) {
            const std::string Text = host::Format("Cannot copy table '%s.%s' into it self", {DestText, NewName});
            if (!IgnoreErrors) throw EKVRException(errCopyTableIntoItself, Text);
            Log += Text + "\r\n";
            return false;
        }
    }
    // Every definition needs a field object, since CopyRecords pairs by field.
    for (std::int32_t I = 0; I < FieldDefs().Count(); ++I) {
        if (!FindField(FieldDefs()[I].Name))
            throw EKVRException::Fmt(errCopyFieldObjectMissing,
                                     "Cannot copy table \"%s\". Field object for field \"%s\" is not created.",
                                     {FTableName, FieldDefs()[I].Name});
    }
    // The After hook runs in CopyTable's Finish, on every path.
    DoBeforeCopy(*this);

    host::TComponentPtr<TKVRTable> Dest = host::CreateOwnerless<TKVRTable>(nullptr);
    if (!SessionName().empty()) Dest->SetSessionName(SessionName());
    if (WorkDb) {
        Dest->SetDatabaseName(WorkDb->DatabaseName());
    } else if (ToMemory) {
        Dest->SetDatabaseName("MEMORY");
    } else {
        Dest->SetDatabaseName(DatabaseName());
        if (InMemory()) Dest->SetInMemory(true);
        if (FTemporary) Dest->SetTemporary(true);
    }
    Dest->SetTableName(NewName);
    // The restructure definitions are the table's own, read when CopyTable reopened it.
    Dest->AdvFieldDefs().Assign(RestructureFieldDefs());
    if (CopyIndexes) Dest->AdvIndexDefs().Assign(RestructureIndexDefs(), true);

    const std::string Target = ToMemory ? std::string("MEMORY") : DestText;
    if (Dest->Exists()) {
        if (Overwrite) {
            // With Overwrite, an existing table is deleted before being made again.
            Dest->DeleteTable();
        } else {
            const std::string Text = host::Format("Table '%s.%s' already exists", {Target, NewName});
            if (!IgnoreErrors) throw EKVRException(ToMemory ? errCopyTableExistsInMemory : errCopyTableExists, Text);
            Log += Text + "\r\n";
            return false;
        }
    }
    try {
        Dest->CreateTable();
    } catch (const std::exception& E) {
        const std::string Text = host::Format("Create table '%s.%s' error: '%s'", {Target, NewName, MessageOf(E)});
        if (!IgnoreErrors) throw EKVRException(errCopyCreateTable, Text);
        Log += Text + "\r\n";
        return false;
    }
    Dest->Open();
    try {
        // Fields are matched by name; progress goes to the copy hooks.
        CopyRecords(this, *this, *Dest, Log, Continue, IgnoreErrors, false,
                    [this](host::TComponent& Sender, std::int32_t Percent, bool& Go) {
                        DoCopyProgress(Sender, Percent, Go);
                    },
                    ProgressStart, ProgressEnd);
    } catch (...) {
        try {
            // Errors closing after a failed copy are swallowed.
            Dest->Close();
        } catch (...) {
        }
        throw;
    }
    Dest->Close();
    return true;
}

// ---- restructure -----------------------------------------------------------------------------------------------

bool TKVRTable::RestructureTable(std::string& Log) {
    CheckInactive();
    const std::string OldName = FTableName;
    // The old table moves to a unique "OLD_" name; the new one is made under the original name.
    RenameTable(MakeUniqueName("OLD_" + FTableName + "_"));
    // The moved name, read back after the rename.
    const std::string MovedName = FTableName;
    // Whatever cannot be put back is named in the log: the old records then stay under the moved name.
    const auto Stays = [&Log, &MovedName](const std::string& Why) {
        Log += host::Format("Error restructuring table. The old table stays as '%s' due to error: %s\r\n",
                            {MovedName, Why});
    };
    host::TComponentPtr<TKVRTable> NewTable;
    bool Result = false;
    try {
        Result = RestructureInto(OldName, Log, NewTable);
    } catch (...) {
        try {
            // Undoing errors are logged and the original error passes.
            RollBackRestructure(OldName, NewTable.get());
        } catch (const std::exception& E) {
            Stays(MessageOf(E));
        } catch (...) {
        }
        throw;
    }
    if (!Result) {
        try {
            // A failed undo passes its error instead of returning false.
            RollBackRestructure(OldName, NewTable.get());
        } catch (const std::exception& E) {
            Stays(MessageOf(E));
            throw;
        }
        return false;
    }
    try {
        // FTableName is still the moved name here, so the old table is what is deleted.
        DeleteTable();
    } catch (const std::exception& E) {
        Log += host::Format("Error restructuring table. Cannot delete table due to error: %s\r\n", {MessageOf(E)});
        Stays(MessageOf(E));
        Result = false;
    }
    // Set directly: the table is inactive and the name only returns to what it was.
    FTableName = OldName;
    return Result;
}

bool TKVRTable::RestructureInto(const std::string& OldName, std::string& Log, host::TComponentPtr<TKVRTable>& NewTable) {
    bool Continue = true;
    host::TComponentPtr<TKVRTable> Made = host::CreateOwnerless<TKVRTable>(nullptr);
    if (!SessionName().empty()) Made->SetSessionName(SessionName());
    Made->SetDatabaseName(DatabaseName());
    if (InMemory()) Made->SetInMemory(true);
    if (FTemporary) Made->SetTemporary(true);
    Made->SetTableName(OldName);
    Made->AdvFieldDefs().Assign(RestructureFieldDefs());
    // The new table takes the edited definitions.
    Made->AdvIndexDefs().Assign(RestructureIndexDefs());
    try {
        Made->CreateTable();
    } catch (const std::exception& E) {
        Log += host::Format("Error restructuring table. Cannot create table due to error: %s\r\n", {MessageOf(E)});
        return false;
    }
    // Handed to the caller before the open, so a rollback can still delete it.
    NewTable = std::move(Made);
    NewTable->Open();
    // Every record is copied, whatever master this table follows.
    FMasterSuspended = true;
    TKVRScopeExit Resume([this] { FMasterSuspended = false; });
    // Opening reads the definitions from the engine: the edited ones are the ones the copy matches by.
    TKVRAdvFieldDefs SavedFields;
    SavedFields.Assign(RestructureFieldDefs());
    TKVRAdvIndexDefs SavedIndexes;
    SavedIndexes.Assign(RestructureIndexDefs());
    Open();
    RestructureFieldDefs().Assign(SavedFields);
    RestructureIndexDefs().Assign(SavedIndexes);

    DoBeforeRestructure(*this);
    const bool WasFiltered = Filtered();
    bool Result = false;
    // The copy is one batch of the new table's cursor: its records reach the file in one commit instead of
    // one each. A failure takes the batch back and drops the new table anyway.
    TKVRCursor* const Target = NewTable->Cursor();
    bool InBatch = false;
    try {
        // Filtering is off during the copy, so every record goes; it is restored on every path.
        SetFiltered(false);
        if (Target) {
            Target->BeginBatch();
            InBatch = true;
        }
        // Errors are not ignored, fields are matched by field id, progress 0 to 99.
        Result = CopyRecords(this, *this, *NewTable, Log, Continue, false, true,
                             [this](host::TComponent& Sender, std::int32_t Percent, bool& Go) {
                                 DoRestructureProgress(Sender, Percent, Go);
                             },
                             0, 99);
        if (InBatch) {
            // Cleared before EndBatch, so a failing EndBatch is not followed by AbortBatch.
            InBatch = false;
            Target->EndBatch();
        }
    } catch (...) {
        if (InBatch) {
            try {
                // Errors from the abort are swallowed, so the copy's error passes.
                Target->AbortBatch();
            } catch (...) {
            }
        }
        try {
            DoAfterRestructure(*this);
        } catch (...) {
        }
        try {
            // Errors from the cleanup are swallowed, so the copy's error passes.
            Close();
            NewTable->Close();
            SetFiltered(WasFiltered);
        } catch (...) {
        }
        throw;
    }
    DoAfterRestructure(*this);
    Close();
    NewTable->Close();
    SetFiltered(WasFiltered);
    return Result;
}

void TKVRTable::RollBackRestructure(const std::string& OldName, TKVRTable* NewTable) {
    // Nothing was renamed, so there is nothing to undo.
    if (FTableName == OldName) return;
    if (Active()) Close();
    // Only the table this restructure made carries the old name now.
    if (NewTable) NewTable->DeleteTable();
    RenameTable(OldName);
}
