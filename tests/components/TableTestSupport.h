#pragma once
// Helpers of the table component's tests: tables made without owner, advanced field definitions, and the
// full text of an engine error.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/components/KVRTable.h"
#include "tests/components/DataSetTestSupport.h"

namespace datasettest {

// The full text of an EKVRException: its message and its native code in five digits.
inline std::string NativeText(const std::string& Message, std::int32_t Code) {
    char Digits[8];
    std::snprintf(Digits, sizeof Digits, "%05d", Code);
    return Message + " - Native error: " + Digits;
}

inline void ExpectNative(const TRaised& R, std::int32_t Code, const std::string& Message, const std::string& Context) {
    EXPECT_EQ(R.Kind, "EKVRException") << Context << ": " << Describe(R);
    EXPECT_EQ(R.Code, Code) << Context << ": " << Describe(R);
    EXPECT_EQ(R.Text, NativeText(Message, Code)) << Context;
}

// A table without owner, closed.
inline host::TComponentPtr<TKVRTable> NewTable(const std::string& DatabaseName, const std::string& TableName) {
    host::TComponentPtr<TKVRTable> T = host::CreateOwnerless<TKVRTable>(nullptr);
    T->SetDatabaseName(DatabaseName);
    T->SetTableName(TableName);
    return T;
}

// A new advanced field definition appended to Defs.
inline TKVRAdvFieldDef& AddAdv(TKVRAdvFieldDefs& Defs, const std::string& Name, TKVRDataType Type,
                               std::int32_t Size = 0) {
    TKVRAdvFieldDef& D = Defs.Add();
    D.Name = Name;
    D.DataType = Type;
    D.Size = Size;
    return D;
}

inline TKVRAdvFieldDef& AddAdv(TKVRTable& T, const std::string& Name, TKVRDataType Type, std::int32_t Size = 0) {
    return AddAdv(T.AdvFieldDefs(), Name, Type, Size);
}

}  // namespace datasettest
