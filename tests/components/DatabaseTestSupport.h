#pragma once
// Helpers of the database component tests: scratch folders, what a call raised, components on files, and
// the table ITEMS (ID with the primary index PK, NAME "N" + ID) written and read through a component's
// engine session.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/KVRDatabase.h"
#include "engine/components/KVRSessions.h"
#include "tests/components/LocalCursorTestSupport.h"

namespace databasetest {

using namespace localtest;
using host::TComponentPtr;

using TIds = std::vector<std::int64_t>;
using TNames = std::vector<std::string>;

inline constexpr const char* Items = "ITEMS";

inline bool Exists(const std::string& Name) { return ::access(Name.c_str(), F_OK) == 0; }


// Leaves the session "Default" inactive when the test ends, however it ends.
struct TDefaultQuietAtEnd {
    ~TDefaultQuietAtEnd() {
        if (TKVRSession* D = DefaultSession()) D->SetActive(false);
    }
};

// A database component without owner (bound to "Default"), named Name, on File under DatabaseName.
inline TComponentPtr<TKVRDatabase> NewDatabase(const std::string& Name, const std::string& DatabaseName,
                                        const std::string& File) {
    TComponentPtr<TKVRDatabase> D = host::CreateOwnerless<TKVRDatabase>(nullptr);
    D->SetName(Name);
    D->SetDatabaseName(DatabaseName);
    D->SetDatabaseFileName(File);
    return D;
}

inline void AddItems(TKVRBaseSession& S, const TIds& Ids) { AddKeyedRows(S, Items, Ids); }

inline void CreateItems(TKVRBaseSession& S) { MakeKeyedRows(S, Items, {}); }

// The IDs of ITEMS in key order, with each NAME checked against its ID.
inline TIds ItemIds(TKVRBaseSession& S) { return KeyedRowIds(S, Items); }

// The component's rows, read through its engine session.
inline TIds ItemIds(const TKVRDatabase& D) {
    if (D.Handle() == nullptr) {
        ADD_FAILURE() << D.Name() << " has no engine session";
        return {};
    }
    return ItemIds(*D.Handle());
}

// Through the open component: ITEMS made, Ids inserted in a transaction committed with flush.
inline void MakeItems(TKVRDatabase& D, const TIds& Ids) {
    ASSERT_NE(D.Handle(), nullptr);
    CreateItems(*D.Handle());
    D.StartTransaction();
    AddItems(*D.Handle(), Ids);
    D.Commit(true);
}

inline TNames TableNames(TKVRDatabase& D) {
    host::TStringList List;
    D.GetTableNames(List);
    TNames Names(List.begin(), List.end());
    std::sort(Names.begin(), Names.end());
    return Names;
}

// A component whose open failed: disconnected, no engine session.
inline void ExpectDisconnected(const TKVRDatabase& D, const std::string& Context) {
    EXPECT_FALSE(D.Connected()) << Context;
    EXPECT_EQ(D.Handle(), nullptr) << Context;
    EXPECT_FALSE(D.HandleBorrowed()) << Context;
    EXPECT_FALSE(D.InTransaction()) << Context;
}

// A database file File made by a component of its own (named "Maker") with the given settings, holding
// ITEMS with Ids; closed again.
inline void MakeFile(const std::string& File, const TIds& Ids, const std::string& Password = "",
                     std::uint8_t CipherID = 0) {
    TComponentPtr<TKVRDatabase> D = NewDatabase("Maker", "MakerDB", File);
    D->SetPassword(Password);
    D->SetCipherID(CipherID);
    D->CreateDatabase();
    D->Open();
    MakeItems(*D, Ids);
    D->Close();
}

}  // namespace databasetest
