#pragma once
// Helpers of the dataset tests: a dataset over a local cursor on one named table (the table component's
// part, reduced to what the tests need), with the dataset's protected operations reachable and hooks that
// make opening, the cursor or its BLOB streams fail on demand.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/components/KVRDataSet.h"
#include "engine/components/KVRLocalCursor.h"
#include "engine/foundation/KVRExcept.h"
#include "tests/components/DatabaseTestSupport.h"

namespace datasettest {

using namespace databasetest;

// A local cursor whose OpenBlob yields no stream while NullBlobs is above 0 (counting it down).
class TTestLocalCursor : public TKVRLocalCursor {
public:
    std::int32_t NullBlobs = 0;
    std::int32_t OpenBlobCalls = 0;

    TKVRLocalBLOBStream* OpenBlob(bool IsInsert, bool IsEdit, std::int32_t FieldNo, std::uint16_t OpenMode,
                                  bool IsBrowse) override {
        ++OpenBlobCalls;
        if (NullBlobs > 0) {
            --NullBlobs;
            return nullptr;
        }
        return TKVRLocalCursor::OpenBlob(IsInsert, IsEdit, FieldNo, OpenMode, IsBrowse);
    }
};

// The code AfterCursorOpen raises with while FailAfterOpen is above 0.
inline constexpr std::int32_t TestOpenFailure = 1;

class TTestDataSet : public TKVRDataSet {
public:
    explicit TTestDataSet(host::TComponent* AOwner) : TKVRDataSet(AOwner) {}
    ~TTestDataSet() override {
        try {
            Close();
        } catch (...) {
        }
    }

    // The table the cursor opens.
    std::string TableName;
    // OpenEngineCursor gives no cursor.
    bool NoCursor = false;
    // AfterCursorOpen raises EKVRException TestOpenFailure this many times.
    std::int32_t FailAfterOpen = 0;
    std::int32_t CursorsMade = 0;
    std::int32_t InternalCancels = 0;
    // Runs after InternalPost returned (the posted record not yet read again).
    std::function<void()> AfterInternalPost;

    TTestLocalCursor* LocalCursor() const { return dynamic_cast<TTestLocalCursor*>(Cursor()); }
    // Whether the dataset keeps an old-record copy (from an edit until its post succeeds or it is
    // cancelled).
    bool HasOldRecord() const { return OldRecord() != nullptr; }

    // Set-key state on the key-search buffer, as the table component enters it; and back to browse.
    void EnterSetKey() {
        SetKeyEditBuffer(KeyBuffer(kbSearch));
        SetState(host::dsSetKey);
    }
    void LeaveSetKey() {
        SetState(host::dsBrowse);
        SetKeyEditBuffer(nullptr);
    }

    // ---- the protected operations, reachable ----
    using TKVRDataSet::ActiveBuffer;
    using TKVRDataSet::AllocRecordBuffer;
    using TKVRDataSet::ClearCalcFields;
    using TKVRDataSet::FreeRecordBuffer;
    using TKVRDataSet::GetBookmarkData;
    using TKVRDataSet::GetBookmarkFlag;
    using TKVRDataSet::GetRecNo;
    using TKVRDataSet::GetRecord;
    using TKVRDataSet::GetRecordCount;
    using TKVRDataSet::GetRecordSize;
    using TKVRDataSet::InternalAddRecord;
    void CallInternalCancel() { TKVRDataSet::InternalCancel(); }
    using TKVRDataSet::InternalDelete;
    using TKVRDataSet::InternalEdit;
    using TKVRDataSet::InternalFirst;
    using TKVRDataSet::InternalGotoBookmark;
    using TKVRDataSet::InternalInitRecord;
    using TKVRDataSet::InternalLast;
    void CallInternalPost() { TKVRDataSet::InternalPost(); }
    using TKVRDataSet::InternalSetToRecord;
    using TKVRDataSet::OldRecord;
    using TKVRDataSet::SetBookmarkData;
    using TKVRDataSet::SetBookmarkFlag;
    using TKVRDataSet::FindRecord;

protected:
    std::unique_ptr<TKVRCursor> OpenEngineCursor() override {
        if (NoCursor) return nullptr;
        auto C = std::make_unique<TTestLocalCursor>();
        C->Session = Database()->Handle();
        C->TableName = TableName;
        C->OpenTable({}, {}, {});
        C->InitFieldDefs();
        ++CursorsMade;
        return C;
    }
    void InternalPost() override {
        TKVRDataSet::InternalPost();
        if (AfterInternalPost) AfterInternalPost();
    }
    void InternalCancel() override {
        ++InternalCancels;
        TKVRDataSet::InternalCancel();
    }
    void AfterCursorOpen() override {
        if (FailAfterOpen > 0) {
            --FailAfterOpen;
            throw EKVRException(TestOpenFailure, "test: opening refused");
        }
    }
};

// The values of integer field Field in every record, from the first record on (the dataset is left at its end).
inline std::vector<int> ColumnOf(host::TDataSet& D, const std::string& Field) {
    std::vector<int> Out;
    D.First();
    while (!D.Eof()) {
        Out.push_back(D.FieldByName(Field).GetAsInteger());
        D.Next();
    }
    return Out;
}

// A dataset without owner on Table of the database DatabaseName, closed.
inline host::TComponentPtr<TTestDataSet> NewDataSet(const std::string& DatabaseName, const std::string& Table) {
    host::TComponentPtr<TTestDataSet> D = host::CreateOwnerless<TTestDataSet>(nullptr);
    D->SetDatabaseName(DatabaseName);
    D->TableName = Table;
    return D;
}

// A closed dataset on Table of the database "MEMORY".
inline host::TComponentPtr<TTestDataSet> NewMemoryDataSet(const std::string& Table) {
    return NewDataSet("MEMORY", Table);
}

// A disk database component named "DataSetDB" under DatabaseName on a new file in Dir, open, so that tables
// can be made through its engine session.
inline host::TComponentPtr<TKVRDatabase> NewDiskDatabase(const TScratchDir& Dir, const std::string& DatabaseName) {
    host::TComponentPtr<TKVRDatabase> D = NewDatabase("DataSetDB", DatabaseName, Dir.File(DatabaseName + ".kvr"));
    D->CreateDatabase();
    D->Open();
    return D;
}

// Drops Table from "MEMORY" when the test ends, however it ends.
struct TMemoryTableAtEnd {
    std::string Table;
    ~TMemoryTableAtEnd() {
        try {
            std::unique_ptr<TKVRLocalSession> S = Connect("MEMORY");
            if (S->TableExists(Table)) {
                TTestCursor C(*S, Table);
                C.DeleteTable();
            }
        } catch (...) {
        }
    }
};

}  // namespace datasettest
