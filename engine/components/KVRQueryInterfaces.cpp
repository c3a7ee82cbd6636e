/*
 * Keeps the SQL processor factory in one atomic pointer: registering stores it,
 * GetSQLProcessorFactory returns it or nil, and SQLProcessorFactory raises
 * errNoSQLProcessorFactory when none is stored.
 */
#include "engine/components/KVRQueryInterfaces.h"

#include <atomic>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRNativeErrors.h"

namespace {

std::atomic<IKVRSQLProcessorFactory*> GProcessorFactory{nullptr};

}  // namespace

// A later registration replaces the earlier one; storing nil makes later lookups raise again.
void RegisterSQLProcessorFactory(IKVRSQLProcessorFactory* Factory) noexcept { GProcessorFactory.store(Factory); }

IKVRSQLProcessorFactory* GetSQLProcessorFactory() noexcept { return GProcessorFactory.load(); }

IKVRSQLProcessorFactory& SQLProcessorFactory() {
    IKVRSQLProcessorFactory* Factory = GProcessorFactory.load();
    if (!Factory)
        throw EKVRException(errNoSQLProcessorFactory, "SQL statements need the SQL engine, which is not registered");
    return *Factory;
}
