#pragma once
// Helpers of the dataset tests on shared files: a dataset that opens a plain table cursor through the
// engine session of its database component, a multi-user world of one database component and datasets on
// one table, what a dataset operation raised, and lock budgets of a few milliseconds.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/KVRDataSet.h"
#include "engine/components/KVRDatabase.h"
#include "engine/components/KVREngineErrors.h"
#include "engine/components/KVRLocalCursor.h"
#include "engine/components/KVRLocalSession.h"
#include "engine/foundation/KVRExcept.h"
#include "host/HostDataSet.h"
#include "host/HostErrors.h"
#include "platform/SystemPolicy.h"
#include "tests/components/DataSetTestSupport.h"
#include "tests/components/DatabaseTestSupport.h"
#include "tests/storage/DiskTestSupport.h"

namespace datasetproctest {

// A dataset on table TableName of its database: a local cursor of the database component's engine session,
// opened on the stored table.
using TProcDataSet = datasettest::TTestDataSet;

// What a dataset operation raised. An engine error gives its status as Code and Kind "engine"; an
// EKVRException its native code and Kind "native"; any other host database error Kind "database".
struct TOutcome {
    std::string Kind = "none";
    std::int32_t Code = 0;
    std::string Message;
};

inline TOutcome OutcomeOf(const std::function<void()>& Fn) {
    try {
        Fn();
    } catch (const EKVREngineError& E) {
        return {"engine", E.ErrorCode(), E.what()};
    } catch (const EKVRException& E) {
        return {"native", E.NativeError(), E.what()};
    } catch (const host::EDatabaseError& E) {
        return {"database", 0, E.what()};
    } catch (const std::exception& E) {
        return {"other", 0, E.what()};
    } catch (...) {
        return {"other", 0, "unknown exception"};
    }
    return {};
}

inline std::string Describe(const TOutcome& O) {
    return O.Kind + " " + std::to_string(O.Code) + " \"" + O.Message + "\"";
}

// The message of the engine error of a status.
inline std::string EngineMessage(std::int32_t Code, const std::string& Text) {
    return "Kelvaron Engine Error # " + std::to_string(Code) + " " + Text;
}

// A multi-user database component on File (named Name, DatabaseName DatabaseName) in the session "Default",
// and datasets on one of its tables made on demand. The datasets go before the component.
class TDataSetWorld {
public:
    TDataSetWorld(const std::string& Name, const std::string& DatabaseName, const std::string& File)
        : FDatabaseName(DatabaseName) {
        FDatabase = databasetest::NewDatabase(Name, DatabaseName, File);
        FDatabase->SetMultiUser(true);
    }
    ~TDataSetWorld() {
        FDataSets.clear();
        FDatabase.reset();
    }
    TDataSetWorld(const TDataSetWorld&) = delete;
    TDataSetWorld& operator=(const TDataSetWorld&) = delete;

    // A new dataset on Table, opened.
    TProcDataSet& Open(const std::string& Table) {
        host::TComponentPtr<TProcDataSet> D = host::CreateOwnerless<TProcDataSet>(nullptr);
        D->SetDatabaseName(FDatabaseName);
        D->TableName = Table;
        D->Open();
        FDataSets.push_back(std::move(D));
        return *FDataSets.back();
    }

    TKVRDatabase& Database() { return *FDatabase; }

private:
    std::string FDatabaseName;
    host::TComponentPtr<TKVRDatabase> FDatabase;
    std::vector<host::TComponentPtr<TProcDataSet>> FDataSets;
};

// Lock budgets of three tries 2 ms apart for every wait of record editing and the table reads around it,
// slept for real. Put in force before a fork, it is the child's too.
inline platform::TSystemPolicy FastLocks() {
    platform::TSystemPolicy P = disktest::FastPolicy();
    for (platform::TRetryBudget* B : {&P.EditTableLock, &P.RecordLock, &P.PostTableLock, &P.DeleteTableLock,
                                      &P.TableReadLock, &P.TableOpenLock, &P.OpenBlobReadLock, &P.KeepEditLock,
                                      &P.CommitWriteLock})
        *B = {3, 2};
    return P;
}

}  // namespace datasetproctest
