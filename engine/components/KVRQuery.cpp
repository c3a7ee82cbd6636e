/*
 * Runs a query's SQL text through the registered processor and shows the result cursor as the
 * dataset's external cursor. A change of SQL releases the connection and re-reads the parameters.
 * Opening or ExecStatement prepares (makes the processor), fills unbound parameters from the
 * master dataset's fields, converts each parameter through BindParam and runs. Unpreparing keeps
 * the rows-affected count, leaves the result database's dataset list and frees the processor. The
 * data link reopens an open query when its master opens or moves to another record.
 */
#include "engine/components/KVRQuery.h"

#include <limits>
#include <string>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"
#include "engine/foundation/KVRTypes.h"

namespace {

// Param as the processor's parameter Value (NULL and untyped when it comes): see the table at the top of
// KVRQuery.h.
void BindParam(const host::TParam& Param, TKVRVariant& Value) {
    const host::TFieldType Kind = Param.DataType();
    // An untyped parameter passes its variant as it is; without a value it stays NULL and untyped,
    // as AddParam gave it.
    if (Kind == host::ftUnknown) {
        if (!Param.IsNull()) Value.SetAsVariant(Param.Value());
        return;
    }
    // The value is typed first as a NULL of the kind's storage type, so a NULL parameter still
    // reaches the processor typed.
    Value.Clear(DataTypeToStorageType(FieldTypeToDataType(Kind)));
    if (Param.IsNull()) return;
    switch (Kind) {
    case host::ftTime:
        Value.SetAsDateTime(Param.AsDateTime());
        break;
    case host::ftBlob:
    case host::ftGraphic: {
        const std::string Bytes = Param.AsBlob();
        // SetData takes an int32 length, so anything over 2147483647 bytes is refused before the
        // cast.
        if (Bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
            throw EKVRException::Fmt(errQueryParamTooLarge, "Value of parameter '%s' is too large: %s bytes",
                                     {Param.Name(), std::to_string(Bytes.size())});
        Value.Clear(stBlob);
        // An empty blob stays a cleared value of stBlob.
        if (!Bytes.empty()) Value.SetData(Bytes.data(), static_cast<std::int32_t>(Bytes.size()), stBlob, true);
        break;
    }
    case host::ftMemo:
    case host::ftFmtMemo:
        Value.Clear(stString);
        Value.SetAsString(Param.AsString());
        break;
    default:
        Value.SetAsVariant(Param.Value());
        break;
    }
}

}  // namespace

// ---- TKVRQueryDataLink -----------------------------------------------------------------------------------------

host::TDataSet* TKVRQueryDataLink::GetDetailDataSet() const { return &FQuery; }

void TKVRQueryDataLink::ActiveChanged() {
    // ReopenForMaster itself skips a master that is closed or in set-key state.
    if (FQuery.Active()) FQuery.ReopenForMaster();
}

void TKVRQueryDataLink::RecordChanged(host::TField* Field) {
    // A nil Field means the master moved to another record rather than one field being edited;
    // only then does the query run again.
    if (!Field && FQuery.Active()) FQuery.ReopenForMaster();
}

void TKVRQueryDataLink::CheckBrowseMode() {
    if (FQuery.Active()) FQuery.CheckBrowseMode();
}

// ---- TKVRQuery -------------------------------------------------------------------------------------------------

TKVRQuery::TKVRQuery(host::TComponent* AOwner) : TKVRDataSet(AOwner), FDataLink(*this) {
    // Each change of the list goes through SQLTextChanged.
    FSQL.OnChange = [this](host::TStringList&) { SQLTextChanged(); };
}

TKVRQuery::~TKVRQuery() {
    // Unhooked so that no change of the list calls back into a query that is being destroyed.
    FSQL.OnChange = nullptr;
    try {
        Close();
    } catch (...) {
        // The result cursor goes with the processor below: nothing may keep showing it.
        CloseQuietly();
    }
    // A failure while unpreparing is dropped, so FreeSQLProcessor still runs and leaves the result
    // database's list.
    try {
        Unprepare();
    } catch (...) {
    }
    FreeSQLProcessor();
}

void TKVRQuery::SetSQL(const host::TStringList& Value) {
    if (FSQL.Text() == Value.Text()) return;
    // Released before the lines change, so the processor of the old text goes first.
    ReleaseConnection();
    FSQL = Value;
}

std::string TKVRQuery::SQLText() const {
    std::string Text;
    for (std::size_t I = 0; I < FSQL.Count(); ++I) {
        // Example: the lines "SELECT *" and "FROM T" become "SELECT *\r\nFROM T", with no trailing
        // break.
        if (I) Text += "\r\n";
        Text += FSQL[I];
    }
    return Text;
}

void TKVRQuery::SetDataSource(host::TDataSource* Value) {
    host::CheckNoCircularLink(Value, this);
    FDataLink.SetDataSource(Value);
}

void TKVRQuery::Loaded() {
    TKVRDataSet::Loaded();
    // Only when nothing was streamed into Params, so loaded values are not replaced.
    if (FParamCheck && FParams.Empty() && !FSQL.Empty()) ReadParams();
}

void TKVRQuery::SQLTextChanged() {
    // Loaded reads the parameters once the whole component is in.
    if (IsLoading()) return;
    ReleaseConnection();
    // At design time the parameters are re-read even with ParamCheck off.
    if (FParamCheck || IsDesigning()) ReadParams();
    DataEvent(host::dePropertyChange, nullptr);
}

void TKVRQuery::ReadParams() {
    host::TParams Fresh;
    // Without an SQL engine there are no parameters to read; running the text reports the missing engine.
    if (IKVRSQLProcessorFactory* Factory = GetSQLProcessorFactory())
        for (const std::string& Name : Factory->ParamNames(SQLText())) Fresh.CreateParam(host::ftUnknown, Name);
    // Values move over by name, so a parameter renamed in the text loses its value.
    Fresh.AssignValues(FParams);
    FParams = Fresh;
}

// ---- preparing -------------------------------------------------------------------------------------------------

void TKVRQuery::SetPreparedState(bool Value) {
    // A set cursor means a result is shown: preparing is refused, and unpreparing closes and drops
    // that cursor before the processor that owns it goes.
    if (Cursor()) {
        if (Value)
            throw EKVRException(errQueryPrepareOpen, "Cannot perform this operation on an open dataset");
        // The result cursor goes with the processor: an open query closes before it does.
        if (Active()) Close();
        DropExternalCursor();
    }
    if (FPrepared == Value) return;
    if (Value) {
        // Until a run, the count is -1 and the query counts as having given no cursor.
        FRowsAffected = -1;
        FNoCursor = true;
        const std::string Text = SQLText();
        // Example: "" or "X" raises errQueryNoSQLText; the check uses the CR LF-joined text.
        if (Text.size() < 2) throw EKVRException(errQueryNoSQLText, "No SQL statement available");
        CreateSQLProcessor(Text);
    } else {
        // Only a run that gave no cursor keeps its count; after a result set the kept count stays
        // at -1.
        if (FNoCursor && FProcessor) FRowsAffected = FProcessor->RowsAffected();
        FreeSQLProcessor();
    }
    // Set only after a processor was made, so a failed CreateSQLProcessor leaves the query
    // unprepared.
    FPrepared = Value;
}

void TKVRQuery::Unprepare() {
    SetPreparedState(false);
    SetDatabaseUse(TKVRDatabaseUse::PreparedQuery, false);
}

void TKVRQuery::CreateSQLProcessor(const std::string& Text) {
    std::unique_ptr<IKVRSQLProcessor> Processor = SQLProcessorFactory().CreateProcessor(*this);
    Processor->SetRequestLive(FRequestLive);
    Processor->SetInMemory(InMemory());
    Processor->SetSQLText(Text);
    // The processor becomes FProcessor only after its options and text are set, so a throw frees
    // it and leaves FProcessor untouched.
    FProcessor = std::move(Processor);
}

void TKVRQuery::FreeSQLProcessor() noexcept {
    // The result database's list is left before the cursor goes, so that database no longer closes
    // a query whose result is gone.
    if (FResultDatabase) FResultDatabase->RemoveDataSet(this);
    FResultDatabase = nullptr;
    FProcessor.reset();
}

// ---- running ---------------------------------------------------------------------------------------------------

TKVRCursor* TKVRQuery::RunStatement(bool WantCursor) {
    // This checks for lines; SetPreparedState then checks the length of the joined text.
    if (FSQL.Empty()) throw EKVRException(errQueryNoSQLLines, "No SQL statement available");
    SetPreparedState(true);
    // Master values are bound on every run, so a new master record gives new values.
    if (DataSource()) BindParamsFromMaster();
    TKVRCursor* Result = ExecuteWithParams(WantCursor);
    // FNoCursor decides whether unpreparing keeps the processor's row count.
    FNoCursor = Result == nullptr;
    return Result;
}

void TKVRQuery::BindParamsFromMaster() {
    host::TDataSet* Master = DataSource()->DataSet();
    if (!Master) return;
    Master->FieldDefs().Update();
    for (std::int32_t I = 0; I < FParams.Count(); ++I) {
        host::TParam& P = FParams[I];
        // A parameter the user bound keeps its value.
        if (P.Bound()) continue;
        host::TField* Field = Master->FindField(P.Name());
        if (!Field) continue;
        const std::string Name = P.Name();
        // AssignField can take the field's name and mark the parameter bound; the name and the
        // unbound state are restored so the next run fetches the master's value again.
        P.AssignField(*Field);
        P.SetName(Name);
        P.SetBound(false);
        // A NULL master value still reaches the processor typed, as a NULL of ftInteger's storage
        // type.
        if (P.IsNull()) P.SetDataType(host::ftInteger);
    }
}

TKVRCursor* TKVRQuery::ExecuteWithParams(bool WantCursor) {
    if (!FParams.Empty()) {
        // The parameters are bound afresh on each run in Params order; with an empty Params the
        // processor's list is left as it is.
        FProcessor->ClearParams();
        for (std::int32_t I = 0; I < FParams.Count(); ++I) {
            const host::TParam& P = FParams[I];
            BindParam(P, FProcessor->AddParam(P.Name()));
        }
    }
    if (!WantCursor) {
        FProcessor->ExecSQL();
        return nullptr;
    }
    TKVRCursor* Result = FProcessor->Execute();
    TKVRDatabase* Db = Database();
    if (Result) {
        // The projection the statement made survives the dataset's reading of the definitions.
        Result->ProjectionSet = 1;
        SetExternalCursor(Result);
        TKVRDatabase* ResultDb = FProcessor->ResultDatabase();
        // FResultDatabase stays nil when the result lives in the query's own database.
        if (ResultDb && ResultDb != Db) {
            ResultDb->AddDataSet(this);
            FResultDatabase = ResultDb;
        }
    }
    // A query with no database follows the processor's read-only flag alone.
    SetReadOnly(FProcessor->ReadOnly() || (Db && Db->ReadOnly()));
    return Result;
}

void TKVRQuery::ExecStatement() {
    CheckInactive();
    // The reason holds the database only for this run; turning it off afterwards is what
    // unprepares the query, through SetDatabaseUse.
    SetDatabaseUse(TKVRDatabaseUse::ExecutingStatement, true);
    try {
        RunStatement(false);
    } catch (...) {
        try {
            // A failure while releasing is dropped, so the statement's own error passes on.
            SetDatabaseUse(TKVRDatabaseUse::ExecutingStatement, false);
        } catch (...) {
        }
        throw;
    }
    SetDatabaseUse(TKVRDatabaseUse::ExecutingStatement, false);
}

std::int64_t TKVRQuery::GetRowsAffected() const {
    // Example: while prepared, the processor's live count; after ExecStatement, the count kept at
    // unprepare; after an open that gave rows, -1.
    return FPrepared && FProcessor ? FProcessor->RowsAffected() : FRowsAffected;
}

std::unique_ptr<TKVRCursor> TKVRQuery::OpenEngineCursor() {
    const TKVRSilentDatabase Silence(Database());
    // A cursor already set is shown without a new run; the result reaches the dataset through
    // SetExternalCursor, so nil is returned.
    if (!ExternalCursor()) RunStatement(true);
    return nullptr;
}

void TKVRQuery::ReleaseConnection() {
    Close();
    Unprepare();
}

void TKVRQuery::ReleaseConnectionQuietly() noexcept {
    TKVRDataSet::ReleaseConnectionQuietly();
    FreeSQLProcessor();
    FPrepared = false;
}

void TKVRQuery::SetDatabaseUse(TKVRDatabaseUse Reason, bool On) {
    // Checked before the base clears the reason, while it is still the last one set.
    if (!On && IsLastDatabaseUse(Reason)) Unprepare();
    TKVRDataSet::SetDatabaseUse(Reason, On);
}

void TKVRQuery::InternalRefresh() {
    if (Active() && ReadOnly()) {
        Close();
        Open();
        return;
    }
    TKVRDataSet::InternalRefresh();
}

// ---- the master ------------------------------------------------------------------------------------------------

void TKVRQuery::GetDetailLinkFields(std::vector<host::TField*>& Master, std::vector<host::TField*>& Detail) {
    Master.clear();
    Detail.clear();
    host::TDataSet* MasterSet = DataSource() ? DataSource()->DataSet() : nullptr;
    if (!MasterSet) return;
    // Each parameter named like a master field adds that field, while Detail gets the query's own
    // field only when one exists, so the lists can differ in length.
    for (std::int32_t I = 0; I < FParams.Count(); ++I) {
        const std::string& Name = FParams[I].Name();
        host::TField* Field = MasterSet->FindField(Name);
        if (!Field) continue;
        Master.push_back(Field);
        if (host::TField* Own = FindField(Name)) Detail.push_back(Own);
    }
}

void TKVRQuery::ReopenForMaster() {
    // There are no data-aware controls to hold still: the query's own links hear the close and the open.
    host::TDataSet* Master = DataSource() ? DataSource()->DataSet() : nullptr;
    // In dsSetKey the master is editing search keys, not showing a record, so nothing runs again.
    if (!Master || !Master->Active() || Master->State() == host::dsSetKey) return;
    Close();
    Open();
}
