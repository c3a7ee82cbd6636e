#pragma once
// TParadoxTable: a Paradox table as a read-only dataset of the host framework. DatabaseName is the folder,
// TableName the data file's name ("Orders.DB"), both found without regard to case.
//
// Opening checks the header against the layout and the file's size (host/bde/ParadoxFormat.h), lets pxlib
// read the header and hand over every record's bytes (decrypted when the table is encrypted: no password is
// needed), and opens the memo file. pxlib never touches the memo file: this layer reads it itself. A table
// does not open when its header is damaged, when its code page cannot be read, when it has BLOB fields and
// no memo file, or when it is encrypted and has BLOB fields (their memo blocks are encrypted, in a way no
// published description gives).
//
// Fields. The host kinds: Alpha ftString(size), Date ftDate, Short ftSmallint, Long ftInteger, Currency
// ftCurrency, Number ftFloat, Logical ftBoolean, Memo ftMemo, FmtMemo ftFmtMemo, Blob ftBlob, Graphic
// ftGraphic, OLE ftParadoxOle, Time ftTime, Timestamp ftDateTime, AutoInc ftAutoInc, BCD ftBCD (its size the
// decimals), Bytes ftBytes(size). No field is Required: a required validity check belongs to the checks,
// not to the structure. A blank field (all its bytes zero) is NULL, whatever its kind. Alpha and Memo text
// (and the field names) turn from the table's code page into Windows-1252; the other BLOBs stay as stored.
//
// Records. The cursor is a record number. A record pxlib cannot read makes the move onto it raise
// (errParadoxRecordRead) and leaves the cursor there, so that setting RecNo to a later record goes on past
// it. A BLOB that cannot be read whole makes its field's read raise (errParadoxBlobRead, naming the table,
// the record and the field); it is never handed over empty or shortened.
//
// The record buffer: the record's bytes as stored (decrypted), then the record number (i32, the bookmark),
// then the bookmark flag.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/HostDataSet.h"
#include "host/HostDefs.h"
#include "host/bde/ParadoxFiles.h"
#include "host/bde/ParadoxFormat.h"
#include "host/bde/ParadoxMemo.h"
#include "platform/CodePage.h"

namespace host {

struct TPxDoc;

// The family of the table TableName in Folder; raises host::ENativeError errParadoxTableMissing when its data
// file is not there.
TPxFamily FindPxTable(const std::string& Folder, const std::string& TableName);
// Finds the table TableName in Folder and checks its header (see above) without reading records; raises
// host::ENativeError errParadoxTableMissing, errParadoxOpen or errParadoxDamaged naming the file.
void ReadPxTableHeader(const std::string& Folder, const std::string& TableName, TPxFamily& Family,
                       TPxHeader& Header);
// The code page of a table's text: the header's, or 437 for the 3.x files, which name none.
int PxTextCodePage(const TPxHeader& Header);

class TParadoxTable : public TDataSet {
public:
    explicit TParadoxTable(TComponent* AOwner);
    ~TParadoxTable() override;

    const std::string& DatabaseName() const { return FDatabaseName; }
    void SetDatabaseName(const std::string& Value);
    const std::string& TableName() const { return FTableName; }
    void SetTableName(const std::string& Value);

    // The primary key as one unnamed primary, unique index on the first k fields; empty for a table
    // without a key. Update() fills it (opening the header when the table is closed).
    TIndexDefs& IndexDefs() { return FIndexDefs; }

    void SetRecNo(std::int32_t Value) override;
    bool BookmarkValid(const TBookmark& Bookmark) override;
    std::int32_t CompareBookmarks(const TBookmark& A, const TBookmark& B) override;
    std::unique_ptr<TStream> CreateBlobStream(TField& Field, TBlobStreamMode Mode) override;
    bool GetFieldData(TField& Field, void* Buffer) override;
    using TDataSet::GetFieldData;
    void SetFieldData(TField& Field, const void* Buffer) override;
    using TDataSet::SetFieldData;

    // ---- what the validity-check operations read (open table only) ----
    const TPxHeader& Header() const { return FHeader; }
    const TPxFamily& Family() const { return FFamily; }
    // The folder as given, with the family's file names joined to it.
    std::string FilePath(const std::string& Name) const { return JoinPath(FDatabaseName, Name); }
    // Text of the table's code page in Windows-1252.
    std::string ToAnsi(std::string_view Bytes) const { return FCodePage ? FCodePage->Convert(Bytes) : std::string(Bytes); }

protected:
    std::uint8_t* AllocRecordBuffer() override;
    void FreeRecordBuffer(std::uint8_t*& Buffer) override;
    TGetResult GetRecord(std::uint8_t* Buffer, TGetMode GetMode, bool DoCheck) override;
    std::int32_t GetRecordSize() override { return FHeader.RecordSize; }
    void InternalOpen() override;
    void InternalClose() override;
    void InternalInitFieldDefs() override;
    bool IsCursorOpen() const override { return FOpen; }
    void InternalFirst() override { FCursor = -1; }
    void InternalLast() override { FCursor = static_cast<std::int32_t>(FRecordCount); }
    void InternalInitRecord(std::uint8_t* Buffer) override;
    void InternalDelete() override;
    void InternalAddRecord(const std::uint8_t* Buffer, bool Append) override;
    void InternalRefresh() override;
    void InternalGotoBookmark(const std::uint8_t* Bookmark) override;
    void InternalSetToRecord(std::uint8_t* Buffer) override;
    TBookmarkFlag GetBookmarkFlag(const std::uint8_t* Buffer) override;
    void SetBookmarkFlag(std::uint8_t* Buffer, TBookmarkFlag Value) override;
    void GetBookmarkData(const std::uint8_t* Buffer, std::uint8_t* Data) override;
    void SetBookmarkData(std::uint8_t* Buffer, const std::uint8_t* Data) override;
    bool GetCanModify() override { return false; }
    std::int32_t GetRecNo() override;
    std::int32_t GetRecordCount() override;
    void UpdateIndexDefs() override;

private:
    // What LoadTable reads: the structure alone (a closed table's definitions: every check of an open is made
    // but no record read), or every record too; a refresh also refuses a structure other than the one loaded.
    enum class TLoad : std::uint8_t { Structure, Everything, Refresh };
    // Reads the table; raises ENativeError naming the file, leaving what was read before.
    void LoadTable(TLoad What);
    void UnloadTable() noexcept;
    // The record buffer shown (the calculated-fields buffer while fields are computed); nil for none.
    const std::uint8_t* CurrentRecord() const;
    // Reads record Index into Buffer; False when pxlib could not read it.
    bool ReadRecord(std::int32_t Index, std::uint8_t* Buffer) const;
    std::string DisplayFileName() const;

    std::string FDatabaseName;
    std::string FTableName;
    TIndexDefs FIndexDefs;
    bool FOpen = false;
    TPxHeader FHeader;
    TPxFamily FFamily;
    std::vector<std::string> FFieldNames;   // Windows-1252
    std::unique_ptr<platform::TCodePageToAnsi> FCodePage;
    std::unique_ptr<TPxMemoFile> FMemo;     // open for a table with BLOB fields
    std::int64_t FRecordCount = 0;
    std::string FRecords;                   // every record's bytes, FHeader.RecordSize each
    std::vector<std::uint8_t> FBadRecords;  // 1 for a record pxlib could not read
    std::int32_t FCursor = -1;              // -1 before the first record, FRecordCount after the last
    std::unique_ptr<TPxDoc> FBcdDoc;        // the pxlib document that turns BCD values into text
};

}  // namespace host
