#pragma once
// Helpers of the dataset tests of the SQL test program: the components tests' dataset over one table, and
// the value of an integer variant as a plain number.

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/components/KVRAdvancedDefs.h"
#include "engine/components/KVRTable.h"
#include "host/HostVariant.h"
#include "platform/SystemPolicy.h"
#include "tests/components/DataSetTestSupport.h"

namespace datasettest {

// Leaves the session "Default" inactive when the test ends, however it ends.
using TDefaultSessionQuietAtEnd = databasetest::TDefaultQuietAtEnd;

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

// The policy in force with its wall clock stopped at Now (days since 1899-12-30, the time as the fraction).
inline platform::TSystemPolicy FixedClockPolicy(double Now) {
    platform::TSystemPolicy P = platform::SystemPolicy();
    P.LocalNow = [Now] { return Now; };
    return P;
}

// A closed table component for TableName in the database DatabaseName.
inline host::TComponentPtr<TKVRTable> NewTable(const std::string& DatabaseName, const std::string& TableName) {
    host::TComponentPtr<TKVRTable> T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetDatabaseName(DatabaseName);
    T->SetTableName(TableName);
    return T;
}

// Appends an advanced field definition Name of Type (and Size) to T's, for CreateTable.
inline TKVRAdvFieldDef& AddField(TKVRTable& T, const std::string& Name, TKVRDataType Type, std::int32_t Size = 0) {
    TKVRAdvFieldDef& D = T.AdvFieldDefs().Add();
    D.Name = Name;
    D.DataType = Type;
    D.Size = Size;
    return D;
}

}  // namespace datasettest
