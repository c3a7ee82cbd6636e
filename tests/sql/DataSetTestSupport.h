#pragma once
// Helpers of the dataset tests of the SQL test program: a dataset over one table, whose cursor is a local
// cursor on the engine session of the database the dataset holds, and the value of an integer field or
// variant as a plain number.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/components/KVRDataSet.h"
#include "engine/components/KVRLocalCursor.h"
#include "engine/components/KVRSessions.h"
#include "host/HostComponent.h"
#include "tests/components/LocalCursorTestSupport.h"

namespace datasettest {

// A dataset on table TableName of its database: the cursor opens the table as it stands.
class TTestDataSet : public TKVRDataSet {
public:
    explicit TTestDataSet(host::TComponent* AOwner) : TKVRDataSet(AOwner) {}
    ~TTestDataSet() override {
        try {
            Close();
        } catch (const std::exception& E) {
            ADD_FAILURE() << "closing the dataset raised: " << E.what();
        }
    }

    std::string TableName;

protected:
    std::unique_ptr<TKVRCursor> OpenEngineCursor() override {
        auto C = std::make_unique<TKVRLocalCursor>();
        C->Session = Database()->Handle();
        C->TableName = TableName;
        C->OpenTable({}, {}, {});
        C->InitFieldDefs();
        return C;
    }
};

// A closed dataset on Table of the database "MEMORY".
inline host::TComponentPtr<TTestDataSet> NewMemoryDataSet(const std::string& Table) {
    host::TComponentPtr<TTestDataSet> D = host::CreateOwnerless<TTestDataSet>(nullptr);
    D->SetDatabaseName("MEMORY");
    D->TableName = Table;
    return D;
}

// Leaves the session "Default" inactive when the test ends, however it ends.
struct TDefaultSessionQuietAtEnd {
    ~TDefaultSessionQuietAtEnd() {
        if (TKVRSession* D = DefaultSession()) D->SetActive(false);
    }
};

// An integral variant as a number; nothing for NULL, empty or any other kind.
inline std::optional<std::int64_t> IntegerOf(const host::TVariant& V) {
    return std::visit(
        [](const auto& X) -> std::optional<std::int64_t> {
            using T = std::decay_t<decltype(X)>;
            if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
                return static_cast<std::int64_t>(X);
            else
                return std::nullopt;
        },
        V.Value());
}

}  // namespace datasettest
