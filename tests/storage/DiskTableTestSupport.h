#pragma once
// Cursors, sessions and databases for the tests of disk tables: a session connected to a database object of
// its own, a cursor that opens, fills and reads a disk table through the table object's operations as the
// local cursor does, and definition helpers.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRStream.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/disk/KVRDiskEngine.h"
#include "tests/storage/CursorTestSupport.h"
#include "tests/storage/RecordTableTestSupport.h"

namespace disktabletest {

using recordtabletest::AddField;
using recordtabletest::AddIndex;

// A session whose transactions go to its database object, as the local session's do.
class TDiskSession : public cursortest::TStubSession {
public:
    TKVRDatabaseData* Database = nullptr;

    void StartTransaction() override { InTransaction = 1; }
    void Commit(bool Flush) override {
        Database->CommitSession(SessionID, Flush);
        InTransaction = 0;
    }
    void Rollback() override {
        InTransaction = 0;
        Database->RollbackSession(SessionID);
    }
};

// A cursor on one disk table.
class TDiskCursor : public cursortest::TFieldCursor {
public:
    TDiskCursor(std::string_view Table, TKVRBaseSession* ASession) {
        TableName = std::string(Table);
        Session = ASession;
    }
    ~TDiskCursor() override {
        try {
            Close();
        } catch (...) {
        }
    }

    TKVRDiskTableData& Table() const { return *FTable; }
    TKVRTableData* GetTableData() const override { return FTable; }
    bool IsOpen() const { return FTable != nullptr; }

    // Opens the cursor's table of Database.
    void Open(TKVRDatabaseData& Database) {
        Close();
        auto& T = static_cast<TKVRDiskTableData&>(Database.GetTableData(*this));
        try {
            T.OpenTable(*this);
        } catch (...) {
            T.FreeIfNoCursors();
            throw;
        }
        FTable = &T;
        FieldDefs.Assign(T.GetFieldDefs());
        IndexDefs.Assign(T.IndexManager->IndexDefs);
        T.InitCursorRecordSizes(*this);
        CurrentRecord = AllocRecordBuffer();
        OldRecord = AllocRecordBuffer();
        BOF = 1;
        EOF_ = 0;
    }
    void Close() {
        if (!FTable) return;
        BlobStreams.clear();
        if (CurrentRecord) FTable->ReleaseRecordBuffer(CurrentRecord);
        if (OldRecord) FTable->ReleaseRecordBuffer(OldRecord);
        FreeRecordBuffer(CurrentRecord);
        FreeRecordBuffer(OldRecord);
        RecordBitmap.reset();
        TKVRDiskTableData* T = FTable;
        FTable = nullptr;
        T->CloseTable(*this);
        T->FreeIfNoCursors();
    }

    bool InsertRow() { return FTable->InsertRecord(*this); }
    // Reads record At into CurrentRecord and OldRecord, as an edit begins; False when it is not there.
    bool ReadRow(const TKVRRecordID& At) {
        FTable->ReleaseRecordBuffer(CurrentRecord);
        RecordID = At;
        BOF = 0;
        EOF_ = 0;
        if (FTable->GetRecord(*this, grmCurrent) != grrOK) return false;
        std::memcpy(OldRecord, CurrentRecord, std::size_t(RecordSize));
        return true;
    }
    bool PostRow() { return FTable->UpdateRecord(*this); }
    bool DeleteRow(const TKVRRecordID& At) {
        if (!ReadRow(At)) return false;
        return FTable->DeleteRecord(*this);
    }
    // Every record in the cursor's order (its index when IndexID is set): their IDs.
    std::vector<TKVRRecordID> Walk(bool Forward = true) {
        std::vector<TKVRRecordID> IDs;
        BOF = Forward;
        EOF_ = !Forward;
        while (FTable->GetRecord(*this, Forward ? grmNext : grmPrior) == grrOK) {
            IDs.push_back(RecordID);
            FTable->ReleaseRecordBuffer(CurrentRecord);
        }
        if (!Forward) std::reverse(IDs.begin(), IDs.end());
        return IDs;
    }
    // Moves one step; False at the end.
    bool Step(TKVRGetRecordMode Mode = grmNext) {
        FTable->ReleaseRecordBuffer(CurrentRecord);
        return FTable->GetRecord(*this, Mode) == grrOK;
    }
    void Rewind() {
        BOF = 1;
        EOF_ = 0;
    }

    std::int64_t Int(std::string_view Name) const { return Get(Name).GetAsLargeInt(); }
    std::string Text(std::string_view Name) const { return Get(Name).GetAsString(); }

private:
    TKVRDiskTableData* FTable = nullptr;
};

// One database object with its file and a connected session. Cursors close before the session leaves.
struct TDiskWorld {
    std::string FileName;
    std::unique_ptr<TKVRDiskDatabaseData> Database;
    TDiskSession Session;
    std::vector<std::unique_ptr<TDiskCursor>> Cursors;

    // Creates the file with a database object's CreateDatabase (unless Create is False) and connects.
    explicit TDiskWorld(std::string AFileName, bool Create = true, bool MultiUser = false,
                        const TKVRPassword& Password = TKVRPassword(), bool Exclusive = false)
        : FileName(std::move(AFileName)) {
        Database = std::make_unique<TKVRDiskDatabaseData>(FileName);
        Database->SetPassword(Password);
        if (Create) Database->CreateDatabase();
        Session.Database = Database.get();
        Session.MultiUser = MultiUser;
        Session.Exclusive = Exclusive;
        Database->ConnectSession(Session);
    }
    ~TDiskWorld() { Disconnect(); }

    void Disconnect() {
        Cursors.clear();
        if (Database && Session.SessionID != KVRNotConnectedSessionID) {
            try {
                Database->DisconnectSession(Session);
            } catch (...) {
            }
        }
        Database.reset();
    }

    // Creates the table through a cursor of the session and opens a cursor on it.
    TDiskCursor& Create(std::string_view Name, const TKVRFieldDefs& Fields, const TKVRIndexDefs& Indexes = TKVRIndexDefs(),
                        const TKVRConstraintDefs& Constraints = TKVRConstraintDefs()) {
        TDiskCursor Creator(Name, &Session);
        TKVRTableData& Table = Database->GetTableData(Creator);
        try {
            Table.CreateTable(Creator, Fields, Indexes, Constraints);
        } catch (...) {
            static_cast<TKVRDiskTableData&>(Table).FreeIfNoCursors();
            throw;
        }
        static_cast<TKVRDiskTableData&>(Table).FreeIfNoCursors();
        return Open(Name);
    }
    TDiskCursor& Open(std::string_view Name) {
        Cursors.push_back(std::make_unique<TDiskCursor>(Name, &Session));
        try {
            Cursors.back()->Open(*Database);
        } catch (...) {
            Cursors.pop_back();
            throw;
        }
        return *Cursors.back();
    }
    void CloseAll() { Cursors.clear(); }
};

}  // namespace disktabletest
