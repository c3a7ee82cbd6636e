#pragma once
// Cursors and a world for the tests of the "MEMORY" and "TEMP" engines: a connected session on each
// database, a cursor that creates and opens their tables and moves rows in and out as the local cursor
// does (through the table object's operations), and definition helpers.

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRMemory.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/memory/KVRMemEngine.h"
#include "engine/storage/memory/KVRTempEngine.h"
#include "tests/storage/CursorTestSupport.h"
#include "tests/storage/RecordTableTestSupport.h"

namespace memtemptest {

using recordtabletest::AddField;
using recordtabletest::AddIndex;

// A cursor on one table of either engine.
class TTableCursor : public cursortest::TFieldCursor {
public:
    TTableCursor(std::string_view Table, TKVRBaseSession* ASession) {
        TableName = std::string(Table);
        Session = ASession;
    }
    ~TTableCursor() override { Close(); }

    TKVRTableData& Table() const { return *FTable; }
    TKVRTableData* GetTableData() const override { return FTable; }

    void Open(TKVRTableData& Table) {
        Close();
        FieldDefs.Assign(Table.GetFieldDefs());
        IndexDefs.Assign(Table.IndexManager->IndexDefs);
        UseFields();
        Table.InitCursorRecordSizes(*this);
        CurrentRecord = AllocRecordBuffer();
        OldRecord = AllocRecordBuffer();
        Table.OpenTable(*this);
        FTable = &Table;
    }
    void Close() {
        if (FTable) FTable->CloseTable(*this);
        FTable = nullptr;
        BlobStreams.clear();
        FreeRecordBuffer(CurrentRecord);
        FreeRecordBuffer(OldRecord);
    }
    // Forgets the table without telling it (it was dropped).
    void Forget() { FTable = nullptr; }

    // Inserts the record in CurrentRecord; False when the table refuses it.
    bool InsertRow() { return FTable->InsertRecord(*this); }
    // Reads record At into CurrentRecord and OldRecord, as an edit begins; False when it is not there.
    bool ReadRow(const TKVRRecordID& At) {
        TKVRNavigationRequest R;
        R.Mode = grmCurrent;
        R.RecordID = At;
        R.RecordBuffer = CurrentRecord;
        FTable->RecordManager->GetRecord(TKVRTableData::SessionIDOf(this), R);
        if (R.Result != grrOK) return false;
        RecordID = At;
        BOF = 0;
        EOF_ = 0;
        std::memcpy(OldRecord, CurrentRecord, std::size_t(RecordSize));
        return true;
    }
    bool PostRow() { return FTable->UpdateRecord(*this); }
    bool DeleteRow(const TKVRRecordID& At) {
        if (!ReadRow(At)) return false;
        return FTable->DeleteRecord(*this);
    }

    // Every record from BOF forward in the cursor's order (its index when IndexID is set): their IDs.
    std::vector<TKVRRecordID> Walk(bool Forward = true) {
        std::vector<TKVRRecordID> IDs;
        BOF = Forward;
        EOF_ = !Forward;
        while (FTable->GetRecord(*this, Forward ? grmNext : grmPrior) == grrOK) IDs.push_back(RecordID);
        if (!Forward) std::reverse(IDs.begin(), IDs.end());
        return IDs;
    }

private:
    TKVRTableData* FTable = nullptr;
};

// "MEMORY" and "TEMP" with a connected session each. Cursors close before the databases go.
struct TWorld {
    cursortest::TStubSession MemorySession;
    cursortest::TStubSession TempSession;
    TKVRMemoryDatabaseData Memory;
    TKVRTemporaryDatabaseData Temp;
    std::vector<std::unique_ptr<TTableCursor>> Cursors;

    TWorld() {
        Memory.ConnectSession(MemorySession);
        Temp.ConnectSession(TempSession);
    }
    ~TWorld() { Cursors.clear(); }

    // Creates the table through a cursor of the database's session (NoTempFiles and DesignMode as given)
    // and opens a cursor on it.
    TTableCursor& Create(TKVRDatabaseData& Db, std::string_view Name, const TKVRFieldDefs& Fields,
                         const TKVRIndexDefs& Indexes = TKVRIndexDefs(),
                         const TKVRConstraintDefs& Constraints = TKVRConstraintDefs(), bool NoTempFiles = false) {
        TKVRBaseSession* S = &Db == &Memory ? static_cast<TKVRBaseSession*>(&MemorySession) : &TempSession;
        TTableCursor Creator(Name, S);
        Creator.NoTempFiles = NoTempFiles;
        TKVRTableData& Table = Db.GetTableData(Creator);
        Table.CreateTable(Creator, Fields, Indexes, Constraints);
        return Open(Table, S);
    }
    TTableCursor& Open(TKVRTableData& Table, TKVRBaseSession* On) {
        Cursors.push_back(std::make_unique<TTableCursor>(Table.TableName, On));
        Cursors.back()->Open(Table);
        return *Cursors.back();
    }
};

// Sets the free-memory figure for a scope (the RAM limits of temporary tables are taken from it).
class TFreeMemoryScope {
public:
    explicit TFreeMemoryScope(std::int64_t Bytes) {
        TKVRMemoryManager::SetFreeMemorySource([Bytes] { return Bytes; });
    }
    ~TFreeMemoryScope() { TKVRMemoryManager::SetFreeMemorySource({}); }
    TFreeMemoryScope(const TFreeMemoryScope&) = delete;
    TFreeMemoryScope& operator=(const TFreeMemoryScope&) = delete;
};

}  // namespace memtemptest
