#pragma once
// The seam between the query component and the SQL engine above it. The query component lives here, below
// engine/sql, and the SQL statements need to read it; the query needs an SQL processor, which engine/sql
// makes. So this layer declares both sides as small interfaces:
//   - IKVRQuery, the query as a statement reads it (its names, its database component, the owner of the
//     tables a statement makes), which the query component implements;
//   - IKVRSQLProcessor, the processor as the query drives it, made by the factory that engine/sql registers
//     at start-up (RegisterSQLEngine). Until one is registered, making a processor or asking for a text's
//     parameter names raises 36400.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRVariant.h"

namespace host {
class TComponent;
}
class TKVRCursor;
class TKVRDatabase;

// The query component as the statements of its SQL text see it.
class IKVRQuery {
public:
    virtual ~IKVRQuery() = default;
    // The database the query's tables are found in ("MEMORY" for an in-memory query).
    virtual std::string QueryDatabaseName() const = 0;
    virtual std::string QuerySessionName() const = 0;
    // The query names in-memory tables: every table of its statements lives in "MEMORY".
    virtual bool QueryInMemory() const = 0;
    // The database component the query is bound to while it runs; nil when it is bound to none (a query
    // of "MEMORY", or one whose database the session would make on demand).
    virtual TKVRDatabase* QueryDatabase() const = 0;
    // The owner of the table components a statement makes and keeps beyond its own run; nil for none.
    virtual host::TComponent* QueryOwner() const = 0;
};

// The SQL processor as the query component drives it. One processor runs the statements of one text, any
// number of times; each run splits the text and binds the parameters afresh.
class IKVRSQLProcessor {
public:
    virtual ~IKVRSQLProcessor() = default;
    virtual void SetSQLText(std::string_view Text) = 0;
    // Empties the parameter list.
    virtual void ClearParams() = 0;
    // Appends a parameter named Name and returns its value, NULL and untyped (stUnknown): the caller sets
    // it, or types it as a NULL of a storage type. Valid until ClearParams.
    virtual TKVRVariant& AddParam(const std::string& Name) = 0;
    virtual void SetRequestLive(bool Value) = 0;
    virtual void SetInMemory(bool Value) = 0;
    // Runs the whole text; the result cursor of its last statement, on its first row and owned by the
    // processor (valid until the next run or the processor's end), or nil when that statement gives none.
    virtual TKVRCursor* Execute() = 0;
    // Runs the whole text for its effects.
    virtual void ExecSQL() = 0;
    // After a run: whether the result may not be edited.
    virtual bool ReadOnly() const = 0;
    // After a run: the rows the statements of the text changed, summed.
    virtual std::int64_t RowsAffected() const = 0;
    // After Execute: the database component of the table that holds the result cursor (a work table's
    // "TEMP", or the query's own database for a live result); nil without a result.
    virtual TKVRDatabase* ResultDatabase() const = 0;
};

// What engine/sql registers: the processor factory and the parameter names of a text.
class IKVRSQLProcessorFactory {
public:
    virtual ~IKVRSQLProcessorFactory() = default;
    virtual std::unique_ptr<IKVRSQLProcessor> CreateProcessor(IKVRQuery& Query) = 0;
    // The names of the parameters of Text as a run binds them, each once, in the order of first use: ":name"
    // gives its name, the n-th "?" gives "Param<n>"; names in quotes, comments and quoted texts are none.
    virtual std::vector<std::string> ParamNames(std::string_view Text) = 0;
};

void RegisterSQLProcessorFactory(IKVRSQLProcessorFactory* Factory) noexcept;
IKVRSQLProcessorFactory* GetSQLProcessorFactory() noexcept;
// The registered factory; 36400 when none is.
IKVRSQLProcessorFactory& SQLProcessorFactory();
