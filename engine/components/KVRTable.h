#pragma once
// TKVRTable: the dataset over one table of a database. It opens a local cursor on the table, chooses the
// current index by name or by field list, follows a master dataset through key ranges, sets key ranges of
// its own, and carries out the table-level operations: create from field and index definitions, delete,
// empty, rename, rename a field, add and drop indexes. The SQL engine uses it for every base, result and
// work table; the migrator to create and fill its tables.
//
// Definitions. FieldDefs and IndexDefs (the host's) describe the table as applications see it; the
// advanced definitions (AdvFieldDefs, AdvIndexDefs) add defaults, bounds, BLOB settings and indexed sizes.
// CreateTable takes the advanced ones when they are filled, else builds them from the host's.
//
// Key ranges. Set-key state edits one of the dataset's key buffers (KVRDataSet.h gives their layout):
// SetKeyRangeStart / SetKeyRangeEnd begin the edit of the range being built, the index fields take the
// bounds, Post keeps the key, Cancel puts back the key as it was; ApplyKeyRange hands the range to the
// cursor (both ends inclusive; a bound that was never set leaves that end open) and shows its first
// record. A master link sets the range from the master's fields on every master record, so a detail
// index restricted by fewer fields than it has matches on those fields only.
//
// Errors: component-state errors are host database errors ("Missing TableName property"); validation
// and transaction guards raise EKVRException with their code and full text; a missing cursor raises
// "Nil pointer occured" with the operation's code.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/components/KVRDataSet.h"
#include "host/HostDataSource.h"

class TKVRLocalCursor;
class TfrmWait;

// What a table's SQL export writes.
class TKVRExportToSqlOptions {
public:
    bool Structure = true;              // CREATE TABLE and CREATE INDEX statements
    bool AddDropTable = true;           // a DROP TABLE before the CREATE TABLE
    bool BlobSettings = false;          // the BLOB compression and block size of BLOB columns
    bool Data = false;                  // INSERT statements for the rows
    bool FieldNamesInInserts = false;   // the column list in every INSERT
    void Assign(const TKVRExportToSqlOptions& Source) { *this = Source; }
};

// Before and after a long operation of a table (import, copy, restructure).
using TKVRDataSetNotifyEvent = std::function<void(TKVRDataSet& Sender)>;

// The record copy of import, copy and restructure: every record of Source (from its first) is inserted into
// Dest and posted, each committing by itself outside a transaction. Source is left on the record it showed.
//
// Fields. Source field i is Source's field i when it has one field object per field definition, else the
// field object of definition i's name; a definition without one is logged (10499 unless IgnoreErrors).
// With MatchByFieldId and two tables, the destination field is the one at the position of the source's
// restructure definition that carries the field id of the source field's current definition (Dest was made
// from those definitions); else, or when none does, Dest's field of the same name; none: not copied.
//
// Errors. A value that cannot be copied leaves the destination field NULL, a record that cannot be posted is
// left out; each is logged and raised unless IgnoreErrors (the result is then False). A source that cannot
// move on (a damaged record) is positioned by record number past it (reached when RecNo then answers that
// number), each unreachable record logged as corrupted; one whose record count is unknown ends the copy
// there. A record left out for any of these makes the result False. Log lines end in "\r\n"; the log name is
// Owner's TableName when Owner is a table, else "unknown".
//
// Progress. Reported after the first record and then every M records, M = min(RecordCount div (ProgressEnd -
// ProgressStart) + 1, 30) (1 when the range is empty): Progress(Source, percent, Continue), the percent
// ProgressStart + round((records done) * (ProgressEnd - ProgressStart) / RecordCount), kept inside the range
// (the count is read once, at the start); ProgressStart while the count is not positive. Continue False stops
// after that record: "Terminated by User." is logged and the result is False.
bool CopyRecords(host::TComponent* Owner, host::TDataSet& Source, host::TDataSet& Dest, std::string& Log,
                 bool& Continue, bool IgnoreErrors, bool MatchByFieldId, const TKVRProgressEvent& Progress,
                 std::int32_t ProgressStart, std::int32_t ProgressEnd);

class TKVRTable : public TKVRDataSet {
public:
    explicit TKVRTable(host::TComponent* AOwner);
    // Closes quietly.
    ~TKVRTable() override;

    // ---- properties ----
    const std::string& TableName() const { return FTableName; }
    // Inactive only (host "Cannot perform this operation on an open dataset").
    void SetTableName(const std::string& Value);
    bool Exclusive() const { return FExclusive; }
    void SetExclusive(bool Value);
    // Whether the database has the table; False for an empty DatabaseName and on any error. Without a bound
    // database one is acquired for the call and given back.
    bool Exists();
    // A work table in the database "TEMP". Inactive only; True also sets DatabaseName "TEMP".
    bool Temporary() const { return FTemporary; }
    void SetTemporary(bool Value);
    // The table must not spill to temporary files (a work table that asks so), whatever its database says.
    bool NoTempFiles() const { return FNoTempFiles; }
    void SetNoTempFiles(bool Value) { FNoTempFiles = Value; }

    // The current index by name, or by its field list (names separated by ";"); each reads empty while the
    // other kind is chosen. Setting IndexFieldNames to "" chooses no index.
    std::string IndexName() const { return FIndexByFields ? std::string() : FIndexName; }
    void SetIndexName(const std::string& Value) { SetIndex(Value, false); }
    std::string IndexFieldNames() const { return FIndexByFields ? FIndexName : std::string(); }
    void SetIndexFieldNames(const std::string& Value) { SetIndex(Value, !Value.empty()); }
    // Set whenever the definitions change (DefChanged).
    bool StoreDefs() const { return FStoreDefs; }
    void SetStoreDefs(bool Value) { FStoreDefs = Value; }
    void DefChanged() { FStoreDefs = true; }

    // The master dataset's source and the master fields (";" list) that restrict this table through its
    // current index, field i of the list giving index field i. "Circular datalinks are not allowed" for
    // a source on this table.
    host::TDataSource* MasterSource() const { return FMasterLink.DataSource(); }
    void SetMasterSource(host::TDataSource* Value);
    const std::string& MasterFields() const { return FMasterLink.FieldNames(); }
    void SetMasterFields(const std::string& Value) { FMasterLink.SetFieldNames(Value); }
    host::TMasterDataLink& MasterLink() { return FMasterLink; }
    host::TDataSource* GetDataSource() const override { return MasterSource(); }

    TKVRExportToSqlOptions& ExportToSqlOptions() { return FExportToSqlOptions; }

    // Around the long operations.
    TKVRDataSetNotifyEvent BeforeCopy, AfterCopy, BeforeImport, AfterImport, BeforeRestructure, AfterRestructure;
    TKVRProgressEvent OnCopyProgress, OnImportProgress, OnRestructureProgress;

    // ---- definitions ----
    // With a cursor: from the cursor. Without: the structure read through a cursor opened for the purpose.
    void InitFieldDefs() override;
    // "Missing TableName property" when TableName is blank.
    void CheckTableName() const;

    // ---- index choice ----
    // Chooses the current index by name (ByFieldNames False) or by field list; an open table moves to it,
    // keeps its master range and shows the record it showed. The host's "No index for fields '%s'" when
    // no index starts with the fields.
    void SetIndex(const std::string& Value, bool ByFieldNames);
    // The index name Value stands for: Value itself, or the index whose fields start with Value.
    std::string ResolveIndexName(const std::string& Value, bool ByFieldNames);
    // The field shown in column Index of the current index; "Field index out of range", "Cannot access
    // index field '%s'" when the table shows no field for that column.
    host::TField& GetIndexField(std::int32_t Index);
    // The index field takes Value's value.
    void SetIndexField(std::int32_t Index, const host::TField& Value);

    // ---- table operations (each holds the database for its duration) ----
    // Creates (or, with ReplaceExisting, replaces) the table from the definitions. 30499 for a field without a
    // name, 30453 for a text, GUID or bytes field of size 0, 20257 for a compression mode outside 1..9, a cast
    // error for a default or bound of the wrong type, 20182 in a transaction; without ReplaceExisting 30247
    // for a table that exists.
    void CreateTable(bool ReplaceExisting = true);
    // Closes the table first; 20183 in a transaction.
    void DeleteTable();
    // Inactive only. Inside a transaction the rows go with the transaction (rolled back with it).
    void EmptyTable();
    // Inactive only; 20181 in a transaction. TableName follows.
    void RenameTable(const std::string& NewName);
    // Inactive only; opens the table exclusively for the rename and closes it; 20179 in a transaction.
    void RenameField(const std::string& OldName, const std::string& NewName);
    // Builds a new index (on the open cursor, or a cursor opened for it) under the table's exclusive lock.
    // 20046 for an empty name, 20047 for no fields, 20175 in a transaction, 20228 when another user has the
    // table open.
    void AddIndex(const std::string& Name, const std::string& Fields, host::TIndexOptions Options,
                  const std::string& DescFields = std::string(), const std::string& CaseInsFields = std::string());
    // 20177 in a transaction.
    void DeleteIndex(const std::string& Name);
    // Opens the table once in repair mode, so that the storage engine repairs it, and closes it.
    void OpenForRepair();
    // The last value the table's autoincrement field FieldName gave (30337 for no such field).
    std::int64_t GetLastAutoincValue(const std::string& FieldName);

    // ---- moving whole tables ----
    // The table is made anew from Source's definitions (a TKVRDataSet's advanced field and index definitions
    // without its temporary indexes; any other dataset's field definitions and the indexes of
    // SourceIndexDefs that have fields, the first one without a name becoming "idxPrimaryKey") and filled
    // with Source's records under the database's lock, every error logged instead of raised. True when Log
    // did not change. The table must be closed and is left closed.
    bool ImportTable(host::TDataSet& Source, std::string& Log, const host::TIndexDefs* SourceIndexDefs = nullptr);
    // Copies the table under NewName into this database (DestFileName empty), the database file
    // DestFileName (opened with DestPassword) or "MEMORY". Refused onto itself (30447), over an existing table
    // unless Overwrite (30448, 10515 for "MEMORY"); with IgnoreErrors those and the destination's failures
    // are logged and the result is False. True once the records were copied (their errors in Log, a stop in
    // Continue). The table is left open or closed as it was, on the record it showed.
    bool CopyTable(const std::string& NewName, std::string& Log, bool& Continue,
                   const std::string& DestFileName = std::string(), const std::string& DestPassword = std::string(),
                   bool IgnoreErrors = false, bool Overwrite = false, bool CopyIndexes = true,
                   std::int32_t ProgressStart = 0, std::int32_t ProgressEnd = 100);
    // Rebuilds the closed table from its restructure definitions: the table moves aside under "OLD_" + name +
    // "_" + a GUID, a new table takes the name and the records (fields matched by field id, so a renamed
    // field keeps its values), then the old one is dropped. Any failure or stop drops the new table and gives
    // the old one its name back. True on success.
    bool RestructureTable(std::string& Log);

    // ---- key ranges ----
    // Set-key state on key buffer Index (kbSearch, kbRangeStart, kbRangeEnd); Clear empties the key
    // first. 10286 without cursor.
    void BeginKeyEdit(TKVRKeyBufferIndex Index, bool Clear);
    // Back to browse state; Commit keeps the edited key, else the key is as it was. 10288 without cursor.
    void EndKeyEdit(bool Commit);
    void SetKeyRangeStart() { BeginKeyEdit(kbRangeStart, true); }
    void SetKeyRangeEnd() { BeginKeyEdit(kbRangeEnd, true); }
    // In set-key state: EndKeyEdit(True) / (False); otherwise the dataset's own.
    void Post() override;
    void Cancel() override;
    // Hands the range keys to the cursor unless they are the range in force; whether they were. 10296.
    bool ApplyKeyRangeToCursor();
    // Applies the range and shows its first record.
    void ApplyKeyRange();
    // Removes the range; the record shown stays when it is still there.
    void CancelKeyRange();
    // The range from the master's field values (each into the index field of its position). 10299.
    void SetMasterKeyRange(const std::vector<host::TField*>& MasterFields);
    // With an active master link with fields: SetMasterKeyRange and ApplyKeyRangeToCursor.
    void CheckMasterRange();

    // ---- for the SQL engine ----
    // 10514 without cursor.
    bool IndexExistsForFields(const std::vector<std::string>& FieldNames, const std::vector<std::string>& Directions,
                              const std::vector<std::string>& CaseOptions);
    // Distinct navigation over an index on FieldNames (made when none fits); IndexName follows. 10319.
    void SetDistinctIndex(const std::vector<std::string>& FieldNames, const std::vector<std::string>& Directions,
                          const std::vector<std::string>& CaseOptions);
    // The current index and distinct key count of Other's cursor. 10319.
    void UseIndexOf(TKVRTable& Other);

protected:
    std::unique_ptr<TKVRCursor> OpenEngineCursor() override;
    // A local cursor on the table with this table's settings, the definitions it may have to create the
    // table from ("MEMORY" and "TEMP"), open. The table's ReadOnly takes the cursor's.
    std::unique_ptr<TKVRLocalCursor> CreateLocalCursor();
    void AfterCursorOpen() override;
    void UpdateIndexDefs() override;
    void DataEvent(host::TDataEvent Event, const void* Info) override;
    // Master values into the index fields, OnNewRecord, then the BLOB defaults.
    void DoOnNewRecord() override;
    // Every BLOB or memo field with a default that is still NULL gets the default through a writing BLOB
    // stream: the default expression's value as text, or on an evaluation error the stored default's text.
    void ApplyBlobDefaults();

    // The progress hooks of the long operations: the event when assigned; otherwise, unless the database is
    // silent or the table temporary, the wait form (made by the Before hook, fed by the progress hook, stopped
    // by the After hook). With neither, a report leaves Continue as it is.
    void DoBeforeCopy(host::TComponent& Sender);
    void DoCopyProgress(host::TComponent& Sender, std::int32_t Percent, bool& Continue);
    void DoAfterCopy(host::TComponent& Sender);
    void DoBeforeImport(host::TComponent& Sender);
    void DoImportProgress(host::TComponent& Sender, std::int32_t Percent, bool& Continue);
    void DoAfterImport(host::TComponent& Sender);
    void DoBeforeRestructure(host::TComponent& Sender);
    void DoRestructureProgress(host::TComponent& Sender, std::int32_t Percent, bool& Continue);
    void DoAfterRestructure(host::TComponent& Sender);

private:
    // A local cursor object with this table's settings, not opened (table-level operations).
    std::unique_ptr<TKVRLocalCursor> MakeLocalCursor(bool ForceExclusive, bool ForceWritable);
    // Every data field of Fields without a field definition gets one.
    void AddMissingFieldDefs();
    // Index definitions read from Cursor: current advanced, host and restructure definitions.
    void ReadIndexDefs(TKVRCursor& Cursor);
    // Raises Code "Cannot perform '%s' operation on a database in transaction" with Operation.
    void CheckNoTransaction(std::int32_t Code, const char* Operation) const;
    // CreateTable's preparation of the advanced field definitions (types, defaults, bounds, sizes) and
    // their validation.
    void PrepareAdvFieldDefs();
    void ValidateAdvFieldDefs();
    // Every column of every advanced index definition gets the indexed size 20 unless it is a text or
    // bytes column given a size.
    void NormalizeIndexedSizes();
    // Index field i takes the value of Values[i].
    void AssignIndexFields(const std::vector<host::TField*>& Values);
    void MasterChanged();
    void MasterDisabled();
    // Whether the hooks may show the wait form: the database is not silent and the table not temporary.
    bool WaitFormAllowed() const;
    // The three steps every hook triple shares: the event when assigned, else the wait form.
    void BeginOperation(const TKVRDataSetNotifyEvent& Event, const char* WaitText);
    void ReportOperation(const TKVRProgressEvent& Event, host::TComponent& Sender, std::int32_t Percent,
                         bool& Continue);
    void EndOperation(const TKVRDataSetNotifyEvent& Event);
    // CopyTable's work once the table is open and the destination database chosen.
    bool CopyInto(const std::string& NewName, std::string& Log, bool& Continue, TKVRDatabase* WorkDb,
                  const std::string& DestFileName, bool IgnoreErrors, bool Overwrite, bool CopyIndexes,
                  std::int32_t ProgressStart, std::int32_t ProgressEnd);
    // RestructureTable's steps after the rename; False or an error leaves the rollback to the caller.
    bool RestructureInto(const std::string& OldName, std::string& Log, host::TComponentPtr<TKVRTable>& NewTable);
    // The old table gets OldName back; NewTable (the one made under that name, or nil) is dropped first.
    void RollBackRestructure(const std::string& OldName, TKVRTable* NewTable);
    // The text messages give this table's database: its file, or its name when it has none.
    std::string OwnDatabaseText() const;

    std::string FTableName;
    std::string FIndexName;           // the current index: a name or a field list
    bool FIndexByFields = false;      // FIndexName is a field list
    bool FExclusive = false;
    bool FTemporary = false;
    bool FNoTempFiles = false;
    bool FRepairMode = false;         // OpenForRepair's one cursor
    bool FMasterSuspended = false;    // a copy reads every record: the master link sets no range
    bool FStoreDefs = false;
    TKVRKeyBufferIndex FKeyEditIndex = kbSearch;  // the key set-key state edits
    host::TMasterDataLink FMasterLink;
    TKVRExportToSqlOptions FExportToSqlOptions;
    std::unique_ptr<TfrmWait> FWaitForm;  // a long operation's, while no event listens
};
