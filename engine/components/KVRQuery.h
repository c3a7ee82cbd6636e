#pragma once
// TKVRQuery: SQL text run against a database. Opening the query runs its text and shows the result cursor
// of the last statement as a dataset; ExecStatement runs a text that gives no rows. The text may hold
// several statements, each ended by ";".
//
// The SQL processor (made by the factory engine/sql registers, see KVRQueryInterfaces.h) lives only while
// the query is prepared: it is made from the whole text when a run begins and freed when the query stops
// holding its database (at the end of each ExecStatement, when an open query closes). The result cursor
// belongs to the processor; the query shows it as its external cursor.
//
// Parameters come from Params, re-read from the text whenever SQL changes (ParamCheck): their names are
// the ones the processor binds, found by the SQL lexer's own rules (":name"; the n-th "?" is "Param<n>";
// nothing inside quotes, brackets or comments). Before each run, a parameter left unbound takes the value
// of the field of its name in the master dataset of DataSource, and the processor gets every parameter
// with the storage type of its kind:
//   kind                      value given to the processor
//   unknown                   the value as it is (a parameter without value stays untyped)
//   ftTime                    the time of the host date-time value
//   ftBlob, ftGraphic         stBlob: the bytes of the value's text
//   ftMemo, ftFmtMemo         stString: the value's text
//   any other kind            its variant value, in the storage type of the kind; NULL stays a NULL of it
//
// Rows affected: while prepared, the processor's count; after ExecStatement (the processor freed) the count
// it had; -1 after a query that gave a result set, and before any run.
//
// A result that is a work table lives in another database component ("TEMP"): the query joins that
// database's dataset list while it shows the result, so closing or freeing that database closes the query
// first.
//
// Errors: a statement's EKVRException passes with its code and position. After a failed run the query is
// closed and unprepared, and its database's SilentMode is as it was.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/KVRDataSet.h"
#include "engine/components/KVRQueryInterfaces.h"
#include "host/HostDataSource.h"
#include "host/HostParams.h"
#include "host/HostStrings.h"

class TKVRQuery;

// The link from a query to the master dataset whose fields fill its unbound parameters: an open query runs
// again when the master opens or shows another record.
class TKVRQueryDataLink : public host::TDetailDataLink {
public:
    explicit TKVRQueryDataLink(TKVRQuery& Query) : FQuery(Query) {}
    host::TDataSet* GetDetailDataSet() const override;

protected:
    void ActiveChanged() override;
    void RecordChanged(host::TField* Field) override;
    void CheckBrowseMode() override;

private:
    TKVRQuery& FQuery;
};

class TKVRQuery : public TKVRDataSet, public IKVRQuery {
public:
    explicit TKVRQuery(host::TComponent* AOwner);
    // Closes and unprepares quietly.
    ~TKVRQuery() override;

    // ---- properties ----
    // The statement text, one line per entry. Changing the list closes and unprepares the query and, with
    // ParamCheck, reads Params again from the text (values of parameters whose names stay are kept).
    host::TStringList& SQL() { return FSQL; }
    const host::TStringList& SQL() const { return FSQL; }
    // Assigns Value's lines when its text differs (one change); the same text leaves an open query open.
    void SetSQL(const host::TStringList& Value);
    // The statement text the processor gets: the lines joined by CR LF.
    std::string SQLText() const;
    host::TParams& Params() { return FParams; }
    const host::TParams& Params() const { return FParams; }
    // Params.AssignValues(Value).
    void SetParams(const host::TParams& Value) { FParams.AssignValues(Value); }
    bool ParamCheck() const { return FParamCheck; }
    void SetParamCheck(bool Value) { FParamCheck = Value; }
    // Ask the processor for a result that can be edited.
    bool RequestLive() const { return FRequestLive; }
    void SetRequestLive(bool Value) { FRequestLive = Value; }
    // The master whose fields fill unbound parameters; "Circular datalinks are not allowed" for a source
    // whose dataset is this query or follows it.
    host::TDataSource* DataSource() const { return FDataLink.DataSource(); }
    void SetDataSource(host::TDataSource* Value);
    host::TDataSource* GetDataSource() const override { return DataSource(); }
    TKVRQueryDataLink& DataLink() { return FDataLink; }

    // ---- running ----
    // Params.ParamByName: EDatabaseError "Parameter '%s' not found" for a name the list lacks.
    host::TParam& ParamByName(std::string_view Name) { return FParams.ParamByName(Name); }
    bool Prepared() const { return FPrepared; }
    // Prepare (True): 30141 while a cursor is set, 30142 for a text under 2 characters, then a processor of
    // the text. Unprepare (False): the processor's count is kept when the last run gave no cursor, and the
    // processor freed; an open query closes first (its result cursor goes with the processor).
    void SetPreparedState(bool Value);
    // SetPreparedState(False), then the prepared-query reason off.
    void Unprepare();
    // Runs a text that gives no rows: the host's "Cannot perform this operation on an open dataset" when
    // open; 20034 when SQL has no lines. Unprepared again afterwards, on failure too.
    void ExecStatement();
    // See the top of this file.
    std::int64_t GetRowsAffected() const;

    // ---- the master ----
    // For every parameter named like a field of the master dataset: that field into Master, and this
    // query's field of the name (when it has one) into Detail. Both lists are cleared first.
    void GetDetailLinkFields(std::vector<host::TField*>& Master, std::vector<host::TField*>& Detail);
    // When the master exists, is open and is not in set-key state, the query closes and opens again.
    void ReopenForMaster();

    // ---- TKVRDataSet ----
    // Closes, then unprepares.
    void ReleaseConnection() override;
    void ReleaseConnectionQuietly() noexcept override;
    bool IsQuery() const override { return true; }
    // Clearing the last reason unprepares the query first.
    void SetDatabaseUse(TKVRDatabaseUse Reason, bool On) override;

    // ---- IKVRQuery ----
    std::string QueryDatabaseName() const override { return DatabaseName(); }
    std::string QuerySessionName() const override { return SessionName(); }
    bool QueryInMemory() const override { return InMemory(); }
    TKVRDatabase* QueryDatabase() const override { return Database(); }
    host::TComponent* QueryOwner() const override { return Owner(); }

    // ---- host::TComponent ----
    // A text set while loading had its parameters left unread; they are read now.
    void Loaded() override;

protected:
    // Runs the text with the database silent (no wait form, no prompts) and shows the result cursor.
    std::unique_ptr<TKVRCursor> OpenEngineCursor() override;
    // An open read-only query runs its text again; any other refreshes as a dataset does.
    void InternalRefresh() override;

private:
    // The SQL list changed.
    void SQLTextChanged();
    // Params read afresh from the text, values of the names that stay carried over.
    void ReadParams();
    void CreateSQLProcessor(const std::string& Text);
    // Frees the processor and with it the result cursor, after leaving the dataset list of the result's
    // database.
    void FreeSQLProcessor() noexcept;
    // Prepares, binds the master's values and runs; the result cursor, or nil.
    TKVRCursor* RunStatement(bool WantCursor);
    void BindParamsFromMaster();
    TKVRCursor* ExecuteWithParams(bool WantCursor);

    host::TStringList FSQL;
    host::TParams FParams;
    bool FParamCheck = true;
    bool FRequestLive = false;
    std::unique_ptr<IKVRSQLProcessor> FProcessor;  // while prepared
    // The database of the result's table when it is not the query's own ("TEMP" for a work table): the query
    // is in its dataset list while it shows the result, so that database closes the query before the table.
    TKVRDatabase* FResultDatabase = nullptr;
    bool FPrepared = false;
    std::int64_t FRowsAffected = -1;  // the count kept when the processor goes
    bool FNoCursor = false;           // the last run gave no cursor
    TKVRQueryDataLink FDataLink;
};
