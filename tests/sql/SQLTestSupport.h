#pragma once
// Helpers of the SQL statement tests: a plain query over a database component (a disk file in a scratch
// folder, or "MEMORY"), and a routine that runs a script through the SQL processor and dumps the result
// cursor's rows canonically.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRQueryInterfaces.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/sql/KVRSQLProcessor.h"
#include "engine/storage/KVRCursor.h"
#include "tests/components/LocalCursorTestSupport.h"

namespace sqltest {

using localtest::RaisedBy;
using localtest::TRaised;
using localtest::TScratchDir;

// The query interface over one database component: a disk file, or "MEMORY" (then bound to no component).
class TTestQuery : public IKVRQuery {
public:
    // A query of "MEMORY": no database component.
    TTestQuery() : FDatabaseName("MEMORY"), FInMemory(true) {}
    // A query of the database component Database (not owned), found by its name.
    explicit TTestQuery(TKVRDatabase& Database)
        : FDatabaseName(Database.DatabaseName()), FSessionName(Database.SessionName()), FDatabase(&Database) {}

    std::string QueryDatabaseName() const override { return FDatabaseName; }
    std::string QuerySessionName() const override { return FSessionName; }
    bool QueryInMemory() const override { return FInMemory; }
    TKVRDatabase* QueryDatabase() const override { return FDatabase; }
    host::TComponent* QueryOwner() const override { return nullptr; }

private:
    std::string FDatabaseName;
    std::string FSessionName;
    bool FInMemory = false;
    TKVRDatabase* FDatabase = nullptr;
};

// A disk database component on "<scratch>/<File>", named Name, connected (the file made when missing).
class TDiskDatabase {
public:
    explicit TDiskDatabase(const std::string& Name = "SQLDB", const std::string& File = "sql.kvr")
        : FDatabase(host::CreateOwnerless<TKVRDatabase>(nullptr)) {
        FDatabase->SetDatabaseName(Name);
        FDatabase->SetDatabaseFileName(FDir.File(File));
        if (!FDatabase->DatabaseFileExists()) FDatabase->CreateDatabase();
        FDatabase->Open();
    }
    TKVRDatabase& Database() { return *FDatabase; }
    const TScratchDir& Dir() const { return FDir; }
    std::string File(const std::string& Name) const { return FDir.File(Name); }

private:
    TScratchDir FDir;
    host::TComponentPtr<TKVRDatabase> FDatabase;
};

// One value of a result row in canonical text: NULL as "NULL" (distinct from the empty text ''), integers
// as int64, doubles as the shortest text that reads back the same, texts in single quotes.
inline std::string CanonicalValue(const TKVRVariant& V) {
    if (V.IsNull()) return "NULL";
    const TKVRStorageType T = V.GetStorageType();
    if (V.IsNumericType() && T != stSingle && T != stDouble && T != stExtended && T != stCurrency)
        return std::to_string(V.GetAsLargeInt());
    if (V.IsNumericType()) {
        const double D = V.GetAsDouble();
        char Buffer[40];
        for (int Digits = 1; Digits <= 17; ++Digits) {
            std::snprintf(Buffer, sizeof Buffer, "%.*g", Digits, D);
            if (std::strtod(Buffer, nullptr) == D) break;
        }
        return Buffer;
    }
    if (T == stLogical) return V.GetAsBoolean() ? "TRUE" : "FALSE";
    return "'" + V.GetAsString() + "'";
}

// The rows of Cursor from its first on, read into its current record buffer, each as its values (by
// position) joined with " | ".
inline std::vector<std::string> DumpRows(TKVRCursor& Cursor) {
    std::vector<std::string> Rows;
    const std::int32_t Count = Cursor.ProjectedFieldDefs.GetCount();
    Cursor.First();
    while (Cursor.GetRecord(grmNext) == grrOK) {
        std::string Row;
        for (std::int32_t I = 0; I < Count; ++I) {
            TKVRVariant V;
            Cursor.GetFieldValue(V, I, false);
            if (I) Row += " | ";
            Row += CanonicalValue(V);
        }
        Rows.push_back(std::move(Row));
    }
    return Rows;
}

// What a script gave: whether its last statement left a cursor, the cursor's rows, the rows affected.
struct TScriptResult {
    bool HasCursor = false;
    std::vector<std::string> Rows;
    std::int64_t RowsAffected = 0;
    bool ReadOnly = false;
};

// Runs Script through a new processor of Query.
inline TScriptResult RunScript(IKVRQuery& Query, const std::string& Script) {
    std::unique_ptr<IKVRSQLProcessor> P = SQLProcessorFactory().CreateProcessor(Query);
    P->SetSQLText(Script);
    TScriptResult R;
    TKVRCursor* C = P->Execute();
    R.HasCursor = C != nullptr;
    if (C) R.Rows = DumpRows(*C);
    R.RowsAffected = P->RowsAffected();
    R.ReadOnly = P->ReadOnly();
    return R;
}

// The native code Script raised (0 for none).
inline std::int32_t ScriptCode(IKVRQuery& Query, const std::string& Script) {
    return RaisedBy([&] { RunScript(Query, Script); }).Code;
}

}  // namespace sqltest
