#pragma once
// Helpers of the table component's tests: tables made without owner, advanced field definitions, the full
// text of an engine error, and a master table with a detail table that can follow it.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "engine/components/KVRTable.h"
#include "host/HostDataSource.h"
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

using TLines = std::vector<std::pair<int, int>>;

// The detail's rows as (MASTERID, LINE) in the order shown.
inline TLines Lines(TKVRTable& T) {
    TLines Out;
    T.First();
    while (!T.Eof()) {
        Out.emplace_back(T.FieldByName("MASTERID").GetAsInteger(), T.FieldByName("LINE").GetAsInteger());
        T.Next();
    }
    return Out;
}

// MASTERS: ID (primary), NAME; rows 1..3. LINES: MASTERID, LINE, TXT, with the two-field index IXML on
// MASTERID;LINE; the lines are stored out of order.
struct TMasterDetail {
    TMemoryTableAtEnd DropMasters{"MD_MASTERS"};
    TMemoryTableAtEnd DropLines{"MD_LINES"};
    host::TComponentPtr<TKVRTable> Master = NewTable("MEMORY", "MD_MASTERS");
    host::TComponentPtr<TKVRTable> Detail = NewTable("MEMORY", "MD_LINES");
    host::TComponentPtr<host::TDataSource> Source = host::CreateOwnerless<host::TDataSource>(nullptr);

    TMasterDetail() {
        Master->FieldDefs().Add("ID", host::ftInteger, 0, true);
        Master->FieldDefs().Add("NAME", host::ftString, 10);
        Master->IndexDefs().Add("PK", "ID", host::ixPrimary | host::ixUnique);
        Master->CreateTable();
        Master->Open();
        for (int Id = 1; Id <= 3; ++Id) {
            Master->Append();
            Master->FieldByName("ID").SetAsInteger(Id);
            Master->FieldByName("NAME").SetAsString("m" + std::to_string(Id));
            Master->Post();
        }
        Master->Close();
        Master->SetIndexName("PK");

        Detail->FieldDefs().Add("MASTERID", host::ftInteger);
        Detail->FieldDefs().Add("LINE", host::ftInteger);
        Detail->FieldDefs().Add("TXT", host::ftString, 10);
        Detail->IndexDefs().Add("IXML", "MASTERID;LINE", 0);
        Detail->CreateTable();
        Detail->Open();
        for (const auto& [M, L] : TLines{{2, 3}, {1, 2}, {2, 1}, {4, 1}, {1, 1}, {2, 2}}) {
            Detail->Append();
            Detail->FieldByName("MASTERID").SetAsInteger(M);
            Detail->FieldByName("LINE").SetAsInteger(L);
            Detail->Post();
        }
        Detail->Close();
        Source->SetDataSet(Master.get());
    }

    // The detail follows the master by MASTERID through IXML; both open.
    void Link() {
        Detail->SetIndexFieldNames("MASTERID;LINE");
        Detail->SetMasterSource(Source.get());
        Master->Open();
        Detail->SetMasterFields("ID");
        Detail->Open();
    }
};

}  // namespace datasettest
