#pragma once
// A small table engine over the real managers and the B-tree record index, for the tests of indexes, key
// upkeep, constraints and autoincrement counters.
//
// Records live in memory (TMemRecordManager): record N (0-based slot) has the ID {N, 0}; storage order is slot
// order; a deleted slot is never reused. Indexes live in a TFakePageStore (the database's store; temporary
// indexes in a second one), so their pages can be counted, read back as images and made to fail.
//
// TRecordTable writes as an engine does: validation and autoincrement values first, then one page operation
// per change in which the record manager and every index change; a failure undoes the index pages (the page
// operation) and the record change (by hand, as the records are not in pages).
//
// Temporary indexes are shared by the sessions of the process and their store applies changes at once, as
// the engines' temporary stores do: this engine applies the acting session's changes to the temporary store
// after each operation that may change a temporary index (and discards them when the operation fails).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/storage/KVRBTreeRecordIndex.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"
#include "engine/storage/KVRManagers.h"
#include "tests/storage/CursorTestSupport.h"
#include "tests/storage/FakePageStore.h"

namespace recordtabletest {

using cursortest::NotInTest;

// ---- records -------------------------------------------------------------------------------------------------

class TMemRecordManager : public TKVRBaseRecordManager {
public:
    explicit TMemRecordManager(std::int32_t ARecordSize) { RecordSize = ARecordSize; }

    struct TSlot {
        std::vector<std::uint8_t> Bytes;
        bool Live = false;
    };
    std::vector<TSlot> Slots;
    std::int64_t Reads = 0;  // records copied out by GetRecord
    // The FailAtRead-th record copy from now raises InjectedReadFault instead (one shot); 0 = none.
    static constexpr std::int32_t InjectedReadFault = 4343;
    std::int64_t FailAtRead = 0;

    static TKVRRecordID IDOf(std::size_t Slot) { return {static_cast<std::int32_t>(Slot), 0}; }
    TSlot* Find(const TKVRRecordID& RecordID) {
        if (RecordID.PageNo < 0 || RecordID.SlotNo != 0 || std::size_t(RecordID.PageNo) >= Slots.size()) return nullptr;
        TSlot& S = Slots[std::size_t(RecordID.PageNo)];
        return S.Live ? &S : nullptr;
    }

    void Empty(std::int32_t) override {
        for (TSlot& S : Slots) S.Live = false;
        RecordCount = 0;
        CountChange();
    }
    bool InsertRecord(std::int32_t, const std::uint8_t* RecordBuffer, TKVRRecordID& RecordID) override {
        Slots.push_back({std::vector<std::uint8_t>(RecordBuffer, RecordBuffer + RecordSize), true});
        RecordID = IDOf(Slots.size() - 1);
        ++RecordCount;
        CountChange();
        return true;
    }
    bool UpdateRecord(std::int32_t, const std::uint8_t* RecordBuffer, const TKVRRecordID& RecordID) override {
        TSlot* S = Find(RecordID);
        if (!S) return false;
        S->Bytes.assign(RecordBuffer, RecordBuffer + RecordSize);
        CountChange();
        return true;
    }
    bool DeleteRecord(std::int32_t, const TKVRRecordID& RecordID) override {
        TSlot* S = Find(RecordID);
        if (!S) return false;
        S->Live = false;
        --RecordCount;
        CountChange();
        return true;
    }
    // Storage order = slot order; a move from a record that is gone fails.
    void GetRecord(std::int32_t, TKVRNavigationRequest& Request) override {
        const auto Count = static_cast<std::int64_t>(Slots.size());
        std::int64_t At;
        if (Request.Mode == grmCurrent) {
            if (!Find(Request.RecordID)) return Fail(Request);
            return Answer(Request, Request.RecordID.PageNo);
        }
        if (Request.Mode == grmNext) {
            if (Request.EOF_) return SetEnd(Request, grrEOF);
            if (Request.BOF) At = 0;
            else if (!Find(Request.RecordID)) return Fail(Request);
            else At = Request.RecordID.PageNo + 1;
            while (At < Count && !Slots[std::size_t(At)].Live) ++At;
            return At < Count ? Answer(Request, At) : SetEnd(Request, grrEOF);
        }
        if (Request.Mode == grmPrior) {
            if (Request.BOF) return SetEnd(Request, grrBOF);
            if (Request.EOF_) At = Count - 1;
            else if (!Find(Request.RecordID)) return Fail(Request);
            else At = Request.RecordID.PageNo - 1;
            while (At >= 0 && !Slots[std::size_t(At)].Live) --At;
            return At >= 0 ? Answer(Request, At) : SetEnd(Request, grrBOF);
        }
        Fail(Request);
    }
    int CompareRecordIDs(const TKVRRecordID& A, const TKVRRecordID& B) override { return A < B ? -1 : A > B ? 1 : 0; }
    std::int64_t GetApproxRecNo(std::int32_t, const TKVRRecordID& RecordID) override {
        std::int64_t N = 1;
        for (std::int32_t i = 0; i < RecordID.PageNo && std::size_t(i) < Slots.size(); ++i) N += Slots[std::size_t(i)].Live;
        return N;
    }

    static void SetEnd(TKVRNavigationRequest& Request, TKVRGetRecordResult Result) {
        Request.BOF = Result == grrBOF;
        Request.EOF_ = Result == grrEOF;
        Request.Result = Result;
    }

private:
    static void Fail(TKVRNavigationRequest& Request) { Request.Result = grrFailed; }
    void Answer(TKVRNavigationRequest& Request, std::int64_t At) {
        if (FailAtRead > 0 && --FailAtRead == 0) throw EKVRException(InjectedReadFault, "injected record read fault");
        ++Reads;
        std::memcpy(Request.RecordBuffer, Slots[std::size_t(At)].Bytes.data(), std::size_t(RecordSize));
        Request.RecordID = IDOf(std::size_t(At));
        Request.BOF = 0;
        Request.EOF_ = 0;
        Request.Result = grrOK;
    }
};

// ---- table ------------------------------------------------------------------------------------------------------

class TRecordTable : public cursortest::TStubTableData {
public:
    TRecordTable(TKVRDatabaseData& Database, std::string_view Name, TKVRPageManager* TemporaryStore)
        : TStubTableData(Database, Name), FTemporaryStore(TemporaryStore) {}

    TMemRecordManager& Records() const { return static_cast<TMemRecordManager&>(*RecordManager); }

    void CreateRecordManager() override { RecordManager = std::make_unique<TMemRecordManager>(GetRecordBufferSize()); }

    void CreateTable(TKVRCursor& Cursor, const TKVRFieldDefs& FieldDefs, const TKVRIndexDefs& IndexDefs,
                     const TKVRConstraintDefs& ConstraintDefs) override {
        CreateFieldManager(FieldDefs);
        CreateIndexManager(IndexDefs);
        IndexManager->TemporaryPageManager = FTemporaryStore;
        CreateConstraintManager(ConstraintDefs);
        CreateRecordManager();
        TKVRPageOperation Op = BeginWrite(&Cursor);
        IndexManager->CreateAllIndexes(&Cursor);
        Op.Commit();
    }

    // Applies (or, after a failure, discards) what the session changed in the temporary store.
    void ApplyTemporary(std::int32_t SessionID, bool Failed = false) {
        if (!FTemporaryStore) return;
        if (Failed) FTemporaryStore->CancelChanges(SessionID);
        else FTemporaryStore->ApplyChanges(SessionID);
    }
    // FindOrCreateIndexForFields, its temporary index applied.
    void FindOrCreateTemporaryIndex(TKVRCursor* Cursor, const std::vector<std::string>& FieldNames,
                                    const std::vector<std::string>& DescList, const std::vector<std::string>& CaseList,
                                    bool& Created, std::string& IndexName) {
        TTemporaryScope Scope(*this, SessionIDOf(Cursor));
        FindOrCreateIndexForFields(Cursor, FieldNames, DescList, CaseList, Created, IndexName);
        Scope.Done();
    }
    // RefreshTemporaryIndexes, the rebuilt indexes applied.
    void RefreshTemporaryIndexes(TKVRCursor* Cursor, bool& Rebuilt) {
        TTemporaryScope Scope(*this, SessionIDOf(Cursor));
        IndexManager->RefreshTemporaryIndexes(Cursor, Rebuilt);
        Scope.Done();
    }
    void AfterSessionRollback(std::int32_t SessionID) override {
        TTemporaryScope Scope(*this, SessionID);
        TKVRTableData::AfterSessionRollback(SessionID);
        Scope.Done();
    }

    // Autoincrement values, validation, then the record and its keys in one page operation.
    bool InsertRecord(TKVRCursor& Cursor) override {
        TTemporaryScope Scope(*this, SessionIDOf(&Cursor));
        const bool Done = DoInsertRecord(Cursor);
        Scope.Done();
        return Done;
    }
    bool UpdateRecord(TKVRCursor& Cursor) override {
        TTemporaryScope Scope(*this, SessionIDOf(&Cursor));
        const bool Done = DoUpdateRecord(Cursor);
        Scope.Done();
        return Done;
    }
    bool DeleteRecord(TKVRCursor& Cursor) override {
        TTemporaryScope Scope(*this, SessionIDOf(&Cursor));
        const bool Done = DoDeleteRecord(Cursor);
        Scope.Done();
        return Done;
    }

private:
    // Applies the session's temporary-store changes when Done is called, discards them otherwise.
    class TTemporaryScope {
    public:
        TTemporaryScope(TRecordTable& Table, std::int32_t SessionID) : FTable(Table), FSessionID(SessionID) {}
        ~TTemporaryScope() {
            if (FDone) return;
            try {
                FTable.ApplyTemporary(FSessionID, true);
            } catch (...) {
            }
        }
        void Done() {
            FDone = true;
            FTable.ApplyTemporary(FSessionID);
        }

    private:
        TRecordTable& FTable;
        std::int32_t FSessionID;
        bool FDone = false;
    };

    bool DoInsertRecord(TKVRCursor& Cursor) {
        const std::int32_t SessionID = SessionIDOf(&Cursor);
        FieldManager->ApplyAutoincValues(Cursor.Session, Cursor.CurrentRecord);
        ConstraintManager->ValidateRecord(SessionID, Cursor.CurrentRecord, nullptr, true, TKVRRecordID(), true, true);
        TKVRPageOperation Op = BeginWrite(&Cursor);
        TKVRRecordID RecordID;
        if (!RecordManager->InsertRecord(SessionID, Cursor.CurrentRecord, RecordID)) return false;
        Cursor.RecordID = RecordID;
        try {
            IndexManager->InsertRecordKeys(Cursor);
        } catch (...) {
            RecordManager->DeleteRecord(SessionID, RecordID);
            throw;
        }
        Op.Commit();
        return true;
    }

    // Validation against the record as it was (the cursor's OldRecord), then old keys out, the record, new
    // keys in.
    bool DoUpdateRecord(TKVRCursor& Cursor) {
        const std::int32_t SessionID = SessionIDOf(&Cursor);
        TMemRecordManager::TSlot* Slot = Records().Find(Cursor.RecordID);
        if (!Slot) return false;
        ConstraintManager->ValidateRecord(SessionID, Cursor.CurrentRecord, Cursor.OldRecord, false, Cursor.RecordID,
                                          true, true);
        const std::vector<std::uint8_t> Before = Slot->Bytes;
        TKVRPageOperation Op = BeginWrite(&Cursor);
        IndexManager->UpdateRecordKeys(Cursor, true);
        RecordManager->UpdateRecord(SessionID, Cursor.CurrentRecord, Cursor.RecordID);
        try {
            IndexManager->UpdateRecordKeys(Cursor, false);
        } catch (...) {
            Slot->Bytes = Before;
            throw;
        }
        Op.Commit();
        return true;
    }

    // The keys of the stored record go first; then the record.
    bool DoDeleteRecord(TKVRCursor& Cursor) {
        const std::int32_t SessionID = SessionIDOf(&Cursor);
        if (!Records().Find(Cursor.RecordID)) return false;
        TKVRPageOperation Op = BeginWrite(&Cursor);
        IndexManager->DeleteRecordKeys(Cursor);
        RecordManager->DeleteRecord(SessionID, Cursor.RecordID);
        Op.Commit();
        return true;
    }

public:
    void EmptyTable(TKVRCursor* Cursor) override {
        TTemporaryScope Scope(*this, SessionIDOf(Cursor));
        TKVRPageOperation Op = BeginWrite(Cursor);
        TKVRTableData::EmptyTable(Cursor);
        RecordManager->Empty(SessionIDOf(Cursor));
        Op.Commit();
        Scope.Done();
    }

    std::int64_t GetRecordCount(TKVRCursor&) override { return RecordManager->RecordCount; }
    std::int64_t GetRecordNumberLimit(std::int32_t) override { return std::int64_t(Records().Slots.size()); }
    std::int64_t RecordIDToNumber(const TKVRRecordID& RecordID) override { return RecordID.PageNo; }
    void NumberToRecordID(TKVRRecordID& RecordID, std::int64_t Number) override {
        RecordID = TMemRecordManager::IDOf(std::size_t(Number));
    }


private:
    TKVRPageManager* FTemporaryStore;
};

// ---- database ----------------------------------------------------------------------------------------------------

class TRecordDatabase : public TKVRDatabaseData {
public:
    // Index pages of PageSize bytes (after a 40-byte page header): small pages give deep trees from few keys.
    explicit TRecordDatabase(std::uint16_t PageSize = 256) : TKVRDatabaseData("MEMORY"), TemporaryStore(PageSize, 40) {
        PageManager = std::make_unique<TFakePageStore>(PageSize, 40);
    }

    TFakePageStore& Store() const { return static_cast<TFakePageStore&>(*PageManager); }

    TKVRTableData& CreateTableData(TKVRCursor& Cursor) override {
        auto Table = std::make_unique<TRecordTable>(*this, Cursor.TableName, &TemporaryStore);
        Table->PageManager = PageManager.get();
        return AddTableData(std::move(Table));
    }
    std::int32_t GetNextObjectID() override { return ++LastObjectID; }

    TFakePageStore TemporaryStore;
    std::int32_t LastObjectID = 0;
};

// ---- cursor ---------------------------------------------------------------------------------------------------------

// A cursor on a TRecordTable: its definitions, a record buffer and the record as an edit found it.
class TRecordCursor : public cursortest::TFieldCursor {
public:
    TRecordCursor(std::string_view Table, TKVRBaseSession* ASession) {
        TableName = std::string(Table);
        Session = ASession;
    }
    ~TRecordCursor() override {
        if (FTable) FTable->CloseTable(*this);
        FreeRecordBuffer(CurrentRecord);
        FreeRecordBuffer(OldRecord);
    }

    TRecordTable& Table() const { return *FTable; }

    void Open(TRecordTable& Table) {
        FieldDefs.Assign(Table.GetFieldDefs());
        IndexDefs.Assign(Table.IndexManager->IndexDefs);
        UseFields();
        Table.InitCursorRecordSizes(*this);
        FreeRecordBuffer(CurrentRecord);
        FreeRecordBuffer(OldRecord);
        CurrentRecord = AllocRecordBuffer();
        OldRecord = AllocRecordBuffer();
        Table.OpenTable(*this);
        FTable = &Table;
    }


    // Inserts the record in CurrentRecord.
    TKVRRecordID InsertRow() {
        FTable->InsertRecord(*this);
        return RecordID;
    }
    // Reads record RecordID into CurrentRecord and OldRecord, as an edit begins.
    void EditRow(const TKVRRecordID& At) {
        RecordID = At;
        TKVRNavigationRequest R;
        R.Mode = grmCurrent;
        R.RecordID = At;
        R.RecordBuffer = CurrentRecord;
        FTable->RecordManager->GetRecord(TKVRTableData::SessionIDOf(this), R);
        if (R.Result != grrOK) throw std::logic_error("no record to edit");
        std::memcpy(OldRecord, CurrentRecord, std::size_t(RecordSize));
    }
    void PostRow() { FTable->UpdateRecord(*this); }
    void DeleteRow(const TKVRRecordID& At) {
        RecordID = At;
        FTable->DeleteRecord(*this);
    }

private:
    TRecordTable* FTable = nullptr;
};

// A database with one connected session; the cursors it opens close before the tables go.
struct TRecordWorld {
    cursortest::TStubSession Session;
    TRecordDatabase Db;
    std::vector<std::unique_ptr<TRecordCursor>> Cursors;

    explicit TRecordWorld(std::uint16_t PageSize = 256) : Db(PageSize) { Db.ConnectSession(Session); }

    TRecordTable& MakeTable(std::string_view Name, const TKVRFieldDefs& Fields, const TKVRIndexDefs& Indexes,
                            const TKVRConstraintDefs& Constraints = TKVRConstraintDefs()) {
        TRecordCursor Creator(Name, &Session);
        auto& Table = static_cast<TRecordTable&>(Db.GetTableData(Creator));
        Table.CreateTable(Creator, Fields, Indexes, Constraints);
        return Table;
    }
    TRecordCursor& Open(TRecordTable& Table, TKVRBaseSession* On = nullptr) {
        Cursors.push_back(std::make_unique<TRecordCursor>(Table.TableName, On ? On : &Session));
        Cursors.back()->Open(Table);
        return *Cursors.back();
    }
};

// Definition helpers.
inline TKVRFieldDef& AddField(TKVRFieldDefs& Defs, std::string_view Name, TKVRDataType Type, std::int32_t Size = 0) {
    TKVRFieldDef& F = Defs.AddFieldDef();
    F.SetName(Name);
    F.SetFieldType(Type, Size);
    return F;
}

// Columns as "NAME", "NAME DESC", "NAME NOCASE" or "NAME DESC NOCASE"; MaxIndexedSize is Prefix for every
// column (characters a text key keeps).
inline TKVRIndexDef& AddIndex(TKVRIndexDefs& Defs, std::string_view Name, const std::vector<std::string>& Columns,
                              bool Unique = false, bool Primary = false, std::int32_t Prefix = 20) {
    TKVRIndexDef& I = Defs.AddIndexDef();
    I.SetName(Name);
    I.Unique = Unique ? 0xFF : 0;
    I.Primary = Primary ? 0xFF : 0;
    I.SetColumnCount(std::int32_t(Columns.size()));
    for (std::size_t c = 0; c < Columns.size(); ++c) {
        const std::string& Spec = Columns[c];
        TKVRIndexColumn& Column = I.GetColumn(std::int32_t(c));
        Column.SetFieldName(Spec.substr(0, Spec.find(' ')));
        Column.Descending = Spec.find(" DESC") != std::string::npos ? 0xFF : 0;
        Column.CaseInsensitive = Spec.find(" NOCASE") != std::string::npos ? 0xFF : 0;
        Column.MaxIndexedSize = Prefix;
    }
    return I;
}

}  // namespace recordtabletest
