/*
 * Gives the engine-neutral tests a minimal session, cursor and table object whose unused
 * operations all end in NotInTest, which throws std::logic_error naming the operation.
 * TStubSession records connection through SessionID alone and transaction state through
 * InTransaction. A test fills FieldDefs and calls UseFields before any field access, since that
 * call sets the offsets, the projection and the record buffer size. TFieldCursor then reads and
 * writes fields by name on CurrentRecord, and sends BLOB reads and writes to the table object that
 * GetTableData returns. TStubTableData raises on every BLOB operation, so TFieldCursor's BLOB
 * helpers need a table object of another kind.
 */
#pragma once
// A concrete cursor and session for tests of the engine-neutral layer: every engine operation the tests do
// not drive raises, so a test that reaches one by mistake fails loudly. Tests derive from them and
// override what they need.

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRTypesRoutines.h"
#include "engine/foundation/KVRVariant.h"
#include "engine/foundation/KVRStream.h"
#include "engine/storage/KVRBaseEngine.h"
#include "engine/storage/KVRCursor.h"

namespace cursortest {

// Being [[noreturn]], it lets overrides that must return a value, such as TableExists or
// LockTable, end on this call with no return statement.
[[noreturn]] inline void NotInTest(const char* What) { throw std::logic_error(std::string("not in test: ") + What); }

class TStubSession : public TKVRBaseSession {
public:
    // Connection follows SessionID alone, and SetConnected raises, so connecting through the
    // session interface is not possible here.
    bool GetConnected() override { return SessionID != KVRNotConnectedSessionID; }
    void SetConnected(bool) override { NotInTest("SetConnected"); }
    // The page check is always reported off, and the setter below drops whatever it is given.
    bool GetSkipRecordPageCheck() override { return false; }
    void SetSkipRecordPageCheck(bool) override {}
    void CreateDatabase() override { NotInTest("CreateDatabase"); }
    // These reserved operations do nothing instead of raising, so a test may reach them freely.
    void ReservedOperation() override {}
    void ReservedTextOperation(std::string_view) override {}
    void GetTableNames(std::vector<std::string>&) override { NotInTest("GetTableNames"); }
    bool TableExists(std::string_view) override { NotInTest("TableExists"); }
    // Transactions only move the InTransaction flag between 1 and 0; no data is kept or undone,
    // and Commit ignores its argument.
    void StartTransaction() override { InTransaction = 1; }
    void Commit(bool) override { InTransaction = 0; }
    void Rollback() override { InTransaction = 0; }
    // A no-op, so code that flushes on its way out does not trip the stub.
    void FlushBuffers() override {}
};

class TStubCursor : public TKVRCursor {
public:
    void CreateTable(const TKVRFieldDefs&, const TKVRIndexDefs&, const TKVRConstraintDefs&) override {
        NotInTest("CreateTable");
    }
    void DeleteTable() override { NotInTest("DeleteTable"); }
    void EmptyTable() override { NotInTest("EmptyTable"); }
    void RenameTable(std::string_view) override { NotInTest("RenameTable"); }
    void InitFieldDefs() override { NotInTest("InitFieldDefs"); }
    void OpenTable(const TKVRFieldDefs&, const TKVRIndexDefs&, const TKVRConstraintDefs&) override {
        NotInTest("OpenTable");
    }
    void CloseTable() override { NotInTest("CloseTable"); }
    void BeginTableAccess() override { NotInTest("BeginTableAccess"); }
    void EndTableAccess() override { NotInTest("EndTableAccess"); }
    bool LockTable(TKVRTableLockType, std::int32_t, std::int32_t, bool) override { NotInTest("LockTable"); }
    bool UnlockTable(TKVRTableLockType, bool) override { NotInTest("UnlockTable"); }
    void AddIndex(const TKVRIndexDef&) override { NotInTest("AddIndex"); }
    void DeleteIndex(std::string_view) override { NotInTest("DeleteIndex"); }
    void DeleteAllIndexes() override { NotInTest("DeleteAllIndexes"); }
    void FindOrCreateIndexForFields(const std::vector<std::string>&, const std::vector<std::string>&,
                                    const std::vector<std::string>&, bool&, std::string&) override {
        NotInTest("FindOrCreateIndexForFields");
    }
    bool IndexExistsForFields(const std::vector<std::string>&, const std::vector<std::string>&,
                              const std::vector<std::string>&) override {
        NotInTest("IndexExistsForFields");
    }
    void CopyFieldValue(std::int32_t, bool, std::int32_t, TKVRCursor&) override { NotInTest("CopyFieldValue"); }
    // A fresh record: every field NULL, the slots as they were.
    void InitRecord(std::uint8_t* Buffer, bool) override {
        // Only the null bit of each field index is set: with three fields, bits 0, 1 and 2; the
        // second argument is ignored.
        for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) SetBitInBuffer(true, i, Buffer);
    }
    std::int64_t GetRecordCount() override { NotInTest("GetRecordCount"); }
    TKVRGetRecordResult GetRecord(TKVRGetRecordMode) override { NotInTest("GetRecord"); }
    void SetRecNo(std::int64_t) override { NotInTest("SetRecNo"); }
    std::int64_t GetRecNo() override { NotInTest("GetRecNo"); }
    int CompareBookmarks(const std::uint8_t*, const std::uint8_t*) override { NotInTest("CompareBookmarks"); }
    void First() override { NotInTest("First"); }
    void Last() override { NotInTest("Last"); }
    void Insert() override { NotInTest("Insert"); }
    void Edit() override { NotInTest("Edit"); }
    void Cancel(bool) override { NotInTest("Cancel"); }
    void Post(bool) override { NotInTest("Post"); }
    void Delete() override { NotInTest("Delete"); }
    // Reports every record as unlocked instead of raising, so lock checks in the code under test
    // pass through.
    bool IsRecordLocked() override { return false; }
    void SetDistinctIndex(const std::vector<std::string>&, const std::vector<std::string>&,
                          const std::vector<std::string>&) override {
        NotInTest("SetDistinctIndex");
    }
    void SetFilter(std::string_view, bool, bool) override { NotInTest("SetFilter"); }
    void ClearFilter() override { NotInTest("ClearFilter"); }
    bool Locate(const std::vector<std::string>&, const std::vector<TKVRVariant>&, bool, bool) override {
        NotInTest("Locate");
    }
    bool FindKey(TKVRScanOperator) override { NotInTest("FindKey"); }
    bool LocateByFieldCondition(std::string_view, TKVRExprOperator, const TKVRVariant&) override {
        NotInTest("LocateByFieldCondition");
    }
    TKVRLocalBLOBStream* OpenBlob(bool, bool, std::int32_t, std::uint16_t, bool) override { NotInTest("OpenBlob"); }
    void CloseBlob(std::int32_t) override { NotInTest("CloseBlob"); }
    // A no-op, so cleanup code that frees BLOB streams can run on the stub.
    void FreeBlobStreams(bool) override {}
    std::int64_t GetLastAutoincValue(std::int32_t) override { NotInTest("GetLastAutoincValue"); }
    void BeginBatch() override { NotInTest("BeginBatch"); }
    void EndBatch() override { NotInTest("EndBatch"); }
    void AbortBatch() override { NotInTest("AbortBatch"); }
    bool ValidateRecord(bool) override { NotInTest("ValidateRecord"); }

    // Lays out FieldDefs, projects every column as itself and sizes the buffers.
    void UseFields() {
        // Runs first so that GetMemoryRecordSize, read at the end, reflects the current fields.
        FieldDefs.RecalculateOffsets();
        // Emptied first so that a second call does not add the columns to the projection again.
        ProjectedFieldDefs.Clear();
        for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) {
            auto Copy = std::make_unique<TKVRFieldDef>();
            Copy->Assign(FieldDefs.GetFieldDef(i));
            // An identity projection: projected column i reads physical field i.
            Copy->PhysicalFieldNo = i;
            ProjectedFieldDefs.Add(std::move(Copy));
        }
        SetRecordDataSize(FieldDefs.GetMemoryRecordSize());
    }
};

// A stub cursor with field access by name, on CurrentRecord, for tests that move rows through a table.
class TFieldCursor : public TStubCursor {
public:
    // A new record: every field NULL, every slot zero.
    void Clear() {
        // The zeroing must come before the null bits are set, or it would wipe them; unlike
        // InitRecord, this also clears every slot.
        std::memset(CurrentRecord, 0, std::size_t(RecordSize));
        for (std::int32_t i = 0; i < FieldDefs.GetCount(); ++i) SetBitInBuffer(true, i, CurrentRecord);
    }
    // Goes through FieldNo, so an unknown name raises logic_error before any value is stored.
    void Set(std::string_view Name, const TKVRVariant& Value) { SetFieldValue(Value, FieldNo(Name), true); }
    void SetInt(std::string_view Name, std::int64_t Value) {
        TKVRVariant V;
        V.SetAsLargeInt(Value);
        Set(Name, V);
    }
    void SetText(std::string_view Name, std::string_view Value) {
        TKVRVariant V;
        V.SetAsString(Value);
        Set(Name, V);
    }
    void SetNull(std::string_view Name) { Set(Name, TKVRVariant()); }
    TKVRVariant Get(std::string_view Name) const {
        TKVRVariant V;
        GetFieldValue(V, FieldNo(Name), true);
        return V;
    }
    std::int32_t FieldNo(std::string_view Name) const {
        const std::int32_t No = FieldDefs.IndexOfName(Name);
        // IndexOfName answers a negative number for a name it does not find; the error carries
        // that name.
        if (No < 0) throw std::logic_error("no field " + std::string(Name));
        return No;
    }

    // A BLOB field written through a stream of the cursor's table, as the dataset's stream does on close.
    void WriteBlob(std::string_view Name, std::string_view Bytes) {
        const std::int32_t No = FieldNo(Name);
        TKVRTableData& Table = OpenTableData();
        // The stream is opened for writing on field No of the cursor's current record.
        std::unique_ptr<TKVRLocalBLOBStream> S = Table.OpenBlobStream(*this, true, No, bomWrite);
        // Empty Bytes write nothing to the stream, but the stream is still marked and handed to
        // the table below.
        if (!Bytes.empty()) WriteBufferToStream(Bytes.data(), std::int32_t(Bytes.size()), *S, 1);
        S->Modified = true;
        // The table stores the stream's contents into field No of this cursor's record.
        Table.WriteBlob(*this, No, *S);
    }
    // The BLOB field's plain bytes in CurrentRecord; "" for NULL.
    std::string ReadBlob(std::string_view Name) {
        const std::int32_t No = FieldNo(Name);
        std::unique_ptr<TKVRLocalBLOBStream> S = OpenTableData().OpenBlobStream(*this, false, No, bomRead);
        // The string is sized from the stream before reading; a size of 0 skips the read and
        // answers an empty string.
        std::string Bytes(std::size_t(S->GetSize()), '\0');
        if (!Bytes.empty()) ReadBufferFromStream(Bytes.data(), std::int32_t(Bytes.size()), *S, 1);
        return Bytes;
    }

private:
    TKVRTableData& OpenTableData() const {
        // A missing table raises logic_error here, so WriteBlob and ReadBlob never go on with a
        // null table.
        TKVRTableData* Table = GetTableData();
        if (!Table) throw std::logic_error("the cursor has no table open");
        return *Table;
    }
};

// A table object of a test engine that stores no BLOBs and numbers no records in storage order: those
// operations raise.
class TStubTableData : public TKVRTableData {
public:
    using TKVRTableData::TKVRTableData;

    // Every BLOB operation raises, so TFieldCursor's WriteBlob and ReadBlob fail on a table object
    // of this kind.
    void WriteBlob(TKVRCursor&, std::int32_t, TKVRLocalBLOBStream&) override { NotInTest("WriteBlob"); }
    std::unique_ptr<TKVRLocalBLOBStream> OpenBlobStream(TKVRCursor&, bool, std::int32_t, std::uint16_t) override {
        NotInTest("OpenBlobStream");
    }
    void ReadBlobData(TKVRCursor&, std::int32_t, std::uint8_t*, TKVRBlobDataHeader&, std::uint8_t*&) override {
        NotInTest("ReadBlobData");
    }
    void WriteBlobData(TKVRCursor&, std::int32_t, std::uint8_t*, const TKVRBlobDataHeader&, const std::uint8_t*) override {
        NotInTest("WriteBlobData");
    }
    void FreeBlobData(TKVRCursor&, std::int32_t, std::uint8_t*, const TKVRBlobDataHeader&, std::uint8_t*&) override {
        NotInTest("FreeBlobData");
    }
    // Record numbering in storage order raises as well.
    void InternalSetRecNo(TKVRCursor&, std::int64_t) override { NotInTest("InternalSetRecNo"); }
    std::int64_t InternalGetRecNo(TKVRCursor&) override { NotInTest("InternalGetRecNo"); }
};

}  // namespace cursortest
