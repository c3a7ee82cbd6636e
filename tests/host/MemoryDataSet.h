/*
 * TMemoryDataSet answers the dataset framework's record-buffer calls from FRows. ReadRow copies a
 * row's image into a framework buffer, and InternalPost or InsertRow copies it back, while FCursor
 * records the row the last GetRecord reached. BLOB bytes live outside the image: CreateBlobStream
 * gives a writing TMemoryBlobStream a shared copy kept in FPendingBlobs, and only a post copies it
 * into the row. InternalEdit, InternalInsert, InternalCancel and InternalClose discard those
 * copies. StoreValue and DecodeValue convert between variants and the native image for AddRow,
 * RowValue, Lookup and FindRow without going through fields. GetRecord and FindRow both pass rows
 * through Accepts, so an OnFilterRecord handler hides the same rows from navigation and from
 * searches.
 */
#pragma once
// An in-memory dataset for tests of the dataset framework and of code that works on any dataset: a vector of
// rows behind the record-buffer protocol, with a log of the protocol calls it receives and a way to make its
// reads fail.
//
// Rows. Each row keeps its record image (the bytes a record buffer holds, see below), its BLOBs and a stable
// id, the row's bookmark. A deleted row stays as a tombstone, so a cursor left on it still moves to its
// neighbours; a tombstone is never read.
//
// Record buffer:
//   record      for each field definition, in order: 1 has-value byte, then the native form (DataSize bytes,
//               see host/HostField.h; none for a BLOB)
//   bookmark    BookmarkSize (8) bytes: the row id as a little-endian u32, then zeros
//   flag        1 byte, the TBookmarkFlag
//   calculated  CalcFieldsSize bytes: at each calculated field's Offset, a has-value byte and the value
//
// The cursor is a row index: -1 before the first row, the row count after the last.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "host/HostComponent.h"
#include "host/HostDataSet.h"
#include "host/HostDefs.h"
#include "host/HostErrors.h"
#include "host/HostField.h"
#include "host/HostStream.h"
#include "host/HostVariant.h"

namespace hosttest {

// One column of a TMemoryDataSet.
struct TMemoryFieldDef {
    // Looked up through host::SameName in DefIndex, so RowValue, Locate and Lookup find a column
    // by this name.
    std::string Name;
    // Picks the native width (NativeSize) and the variant kind DecodeValue returns; a BLOB kind
    // takes only its has-value byte in the image and keeps its bytes in TRow::Blobs.
    host::TFieldType Kind = host::ftInteger;
    // Ignored by fixed-width kinds and handed to FieldDefs only for kinds IsSized accepts; the
    // dataset's constructor overwrites it with 38 for ftGuid.
    std::int32_t Size = 0;   // characters of a text, bytes of a byte field
    // Only passed on to FieldDefs().Add; nothing in this dataset checks it.
    bool Required = false;
};

// A stream over a BLOB's bytes. A writing stream shares its bytes with the dataset's pending copy of the
// BLOB and reports its first change (OnChange).
class TMemoryBlobStream : public host::TStream {
public:
    // A null OnChange makes a stream that reports nothing, as CreateBlobStream gives for bmRead;
    // Bytes may be shared with another owner that sees every write.
    explicit TMemoryBlobStream(std::shared_ptr<std::vector<std::uint8_t>> Bytes,
                               std::function<void()> OnChange = nullptr)
        : FBytes(std::move(Bytes)), FOnChange(std::move(OnChange)) {}

    // Copies at most what lies between the position and the end; e.g. size 10, position 7, Count 5
    // copies 3 bytes and leaves the position at 10. A position outside [0, size) reads nothing.
    std::int32_t Read(void* Buffer, std::int32_t Count) override {
        if (Count <= 0 || FPosition < 0 || FPosition >= Size()) return 0;
        const std::int64_t N = std::min<std::int64_t>(Count, Size() - FPosition);
        std::memcpy(Buffer, FBytes->data() + FPosition, static_cast<std::size_t>(N));
        FPosition += N;
        return static_cast<std::int32_t>(N);
    }
    // Grows the vector to reach FPosition + Count, so writing past the end leaves a zero-filled
    // gap: size 4, position 6, Count 2 gives size 8 with bytes 4 and 5 zero. The change is
    // reported before the bytes change.
    std::int32_t Write(const void* Buffer, std::int32_t Count) override {
        if (Count <= 0 || FPosition < 0) return 0;
        Changed();
        if (FPosition + Count > Size()) FBytes->resize(static_cast<std::size_t>(FPosition + Count));
        std::memcpy(FBytes->data() + FPosition, Buffer, static_cast<std::size_t>(Count));
        FPosition += Count;
        return Count;
    }
    // Any origin besides the two named ones counts from the end. The position is not clamped, so a
    // negative result makes Read and Write return 0.
    std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override {
        switch (Origin) {
            case host::soFromBeginning: FPosition = Offset; break;
            case host::soFromCurrent: FPosition += Offset; break;
            default: FPosition = Size() + Offset; break;
        }
        return FPosition;
    }
    // Counts as a change even when the size stays the same; a negative size is ignored and reports
    // nothing.
    void SetSize(std::int64_t NewSize) override {
        if (NewSize < 0) return;
        Changed();
        FBytes->resize(static_cast<std::size_t>(NewSize));
    }
    std::int64_t GetSize() override { return Size(); }

private:
    // Recomputed from the shared vector each time, because another stream or the dataset may
    // resize it.
    std::int64_t Size() const { return static_cast<std::int64_t>(FBytes->size()); }
    // Moves the callback out and clears it before calling it, so it runs at most once, and a write
    // made from inside the callback cannot call it again.
    void Changed() {
        if (!FOnChange) return;
        auto F = std::move(FOnChange);
        FOnChange = nullptr;
        F();
    }

    // Shared with FPendingBlobs for a writing stream; a reading stream owns a private copy.
    std::shared_ptr<std::vector<std::uint8_t>> FBytes;
    std::function<void()> FOnChange;
    // May go negative or past the end through Seek; Read and Write check it themselves.
    std::int64_t FPosition = 0;
};

class TMemoryDataSet : public host::TDataSet {
public:
    using TBytes = std::vector<std::uint8_t>;
    // Only the first BookmarkData bytes carry the id; the rest are zeros, so two bookmarks of the
    // same row are equal byte for byte.
    static constexpr std::int32_t BookmarkBytes = 8;   // BookmarkSize
    static constexpr std::int32_t BookmarkData = 4;    // bytes GetBookmarkData writes

    // Rows given here are stored before the dataset is opened, which needs FOffsets and
    // FRecordSize already computed, hence the loop order. E.g. Integer then String(10): offsets 0
    // and 5, FRecordSize 5 + 12 = 17.
    TMemoryDataSet(host::TComponent* AOwner, std::vector<TMemoryFieldDef> Defs,
                   const std::vector<std::vector<host::TVariant>>& Rows = {})
        : host::TDataSet(AOwner), FDefs(std::move(Defs)) {
        // Set before any open so the framework sizes its bookmarks to 8 bytes.
        BookmarkSize = BookmarkBytes;
        // Done before the offsets are computed so NativeSize gives ftGuid 39 bytes.
        for (TMemoryFieldDef& D : FDefs)
            if (D.Kind == host::ftGuid) D.Size = 38;
        for (const TMemoryFieldDef& D : FDefs) {
            FOffsets.push_back(FRecordSize);
            FRecordSize += 1 + NativeSize(D);
        }
        for (const auto& R : Rows) AddRow(R);
    }
    // Close can raise (InternalClose's injected failure), and the exception must not leave the
    // destructor.
    ~TMemoryDataSet() override {
        try {
            Close();
        } catch (...) {
        }
    }

    // ---- the test's view ----
    // Appends a row (values in field order; missing ones NULL); returns its id.
    std::uint32_t AddRow(const std::vector<host::TVariant>& Values) {
        // Values past the last field definition are ignored. Fields left out keep a zero has-value
        // byte and read as NULL. Ids come from FNextId, starting at 1, so id 0 is free to mean "no
        // row" in InternalSetToRecord.
        TRow R;
        R.Id = FNextId++;
        R.Data.assign(static_cast<std::size_t>(FRecordSize), 0);
        R.Blobs.resize(FDefs.size());
        for (std::size_t I = 0; I < Values.size() && I < FDefs.size(); ++I) StoreValue(R, I, Values[I]);
        FRows.push_back(std::move(R));
        return FRows.back().Id;
    }
    // Rows, tombstones included.
    std::int32_t RowCount() const { return static_cast<std::int32_t>(FRows.size()); }
    // at() throws for a row outside [0, RowCount()), tombstones counted.
    std::uint32_t RowId(std::int32_t Row) const { return FRows.at(static_cast<std::size_t>(Row)).Id; }
    bool RowDeleted(std::int32_t Row) const { return FRows.at(static_cast<std::size_t>(Row)).Deleted; }
    // A row's value of field Name as a variant of the field's variant kind; Null when NULL.
    host::TVariant RowValue(std::int32_t Row, std::string_view Name) const {
        // A tombstone still decodes; an unknown Name raises from DefIndex.
        const TRow& R = FRows.at(static_cast<std::size_t>(Row));
        const std::size_t F = DefIndex(Name);
        return DecodeValue(F, R.Data.data(), R.Blobs[F]);
    }
    // The bookmark of row Row, as GetBookmark gives it.
    host::TBookmark RowBookmark(std::int32_t Row) const { return MakeBookmark(RowId(Row)); }
    // Little-endian, the inverse of IdOf; e.g. id 0x0102 gives 02 01 00 00 00 00 00 00.
    static host::TBookmark MakeBookmark(std::uint32_t Id) {
        host::TBookmark B(BookmarkBytes, 0);
        for (int I = 0; I < BookmarkData; ++I) B[static_cast<std::size_t>(I)] = std::uint8_t(Id >> (8 * I));
        return B;
    }

    // The protocol calls received, by name ("InternalPost", "GetRecord(next)", ...).
    std::vector<std::string> Log;
    // GetRecord(gmNext) fails (grError; raises with DoCheck) when it would read one of these rows.
    void FailNextAtRow(std::int32_t Row) { FFailRows.insert(Row); }
    // Leaves a reported record count in place; ClearReportedRecordCount resets that.
    void ClearFailures() {
        FFailRows.clear();
        FFailCalls.clear();
    }
    // The protocol call named Call (after logging it) raises FailureText.
    void FailCall(const std::string& Call) { FFailCalls.insert(Call); }
    // Also the message GetRecord formats with the row number.
    static constexpr const char* FailureText = "Injected read failure";
    // RecordCount reports N (any value, -1 and 0 included) instead of the live rows.
    void SetReportedRecordCount(std::int32_t N) { FReportedCount = N; }
    // After this GetRecordCount counts live rows again.
    void ClearReportedRecordCount() { FReportedCount.reset(); }
    // Moves the cursor to row Row (-1 before the first) without showing it, as a dataset that moves its cursor
    // for its own purposes does; the dataset learns that the cursor left the record shown.
    void MoveCursorTo(std::int32_t Row) {
        // No range check: GetRecord clamps a cursor outside [-1, RowCount()] before stepping from
        // it.
        FCursor = Row;
        CursorPosChanged();
    }
    // Exposes the protocol's buffer layout to tests.
    std::int32_t RecordSize() const { return FRecordSize; }
    using host::TDataSet::ActiveBuffer;

    // ---- overrides of the dataset ----
    void SetRecNo(std::int32_t Value) override {
        // Counts live rows from 1, skipping tombstones; e.g. rows [A, deleted B, C] with Value 2
        // reaches C. A Value matching no row leaves the position where it was, with no error.
        CheckBrowseMode();
        std::int32_t N = 0;
        for (std::size_t I = 0; I < FRows.size(); ++I) {
            if (FRows[I].Deleted) continue;
            if (++N == Value) {
                GotoBookmark(MakeBookmark(FRows[I].Id));
                return;
            }
        }
    }
    // False while closed, for a bookmark of the wrong length, for an unknown id and for a
    // tombstone.
    bool BookmarkValid(const host::TBookmark& Bookmark) override {
        if (!IsCursorOpen() || static_cast<std::int32_t>(Bookmark.size()) != BookmarkBytes) return false;
        const std::int32_t Row = RowOfId(IdOf(Bookmark.data()));
        return Row >= 0 && !FRows[static_cast<std::size_t>(Row)].Deleted;
    }
    // An empty bookmark sorts before a non-empty one. Otherwise the order is the rows' current
    // positions, not their ids, so a row inserted earlier in the vector sorts first. Unknown ids
    // map to -1 and compare equal to each other.
    std::int32_t CompareBookmarks(const host::TBookmark& A, const host::TBookmark& B) override {
        if (A.empty() || B.empty()) return A.empty() && B.empty() ? 0 : A.empty() ? -1 : 1;
        const std::int32_t RA = RowOfId(IdOf(A.data())), RB = RowOfId(IdOf(B.data()));
        return RA < RB ? -1 : RA > RB ? 1 : 0;
    }
    // Moves by bookmark rather than by setting FCursor, so the dataset refreshes its buffers
    // around the found row.
    bool Locate(const std::string& KeyFields, const host::TVariant& KeyValues,
                host::TLocateOptions Options) override {
        CheckBrowseMode();
        const std::int32_t Row = FindRow(KeyFields, KeyValues, Options);
        if (Row < 0) return false;
        GotoBookmark(RowBookmark(Row));
        return true;
    }
    // Leaves the cursor alone and matches exactly (no options). One result name gives a plain
    // value; several give a variant array in the order named.
    host::TVariant Lookup(const std::string& KeyFields, const host::TVariant& KeyValues,
                          const std::string& ResultFields) override {
        const std::int32_t Row = FindRow(KeyFields, KeyValues, 0);
        if (Row < 0) return host::TVariant(host::TVarNull{});
        const std::vector<std::string> Names = host::SplitFieldNames(ResultFields);
        if (Names.size() == 1) return RowValue(Row, Names[0]);
        std::vector<host::TVariant> Values;
        for (const std::string& N : Names) Values.push_back(RowValue(Row, N));
        return host::VarArrayOf(std::move(Values));
    }
    // FieldNo is 1-based, and calculated fields have none, so they raise here. The short-circuit
    // keeps FDefs from being indexed with F when FieldNo <= 0. A read stream works on a private
    // copy, so writes to it never reach the dataset.
    std::unique_ptr<host::TStream> CreateBlobStream(host::TField& Field, host::TBlobStreamMode Mode) override {
        const std::size_t F = static_cast<std::size_t>(Field.FieldNo() - 1);
        if (Field.FieldNo() <= 0 || !IsBlobKind(FDefs[F].Kind))
            host::DatabaseErrorFmt("Field '%s' is not a BLOB", {Field.DisplayName()}, this);
        if (Mode == host::bmRead) return std::make_unique<TMemoryBlobStream>(std::make_shared<TBytes>(CurrentBlob(F)));
        if (State() != host::dsEdit && State() != host::dsInsert)
            host::DatabaseError("Dataset not in edit or insert mode", this);
        // bmWrite starts empty; other writing modes start from the current bytes. A second writing
        // stream for the same field replaces the pending copy, and the first stream's writes no
        // longer reach the row.
        auto Bytes = std::make_shared<TBytes>(Mode == host::bmWrite ? TBytes{} : CurrentBlob(F));
        FPendingBlobs[F] = Bytes;
        host::TField* Target = &Field;
        // Runs on the stream's first change only, marking the BLOB field modified and telling the
        // framework the field changed.
        return std::make_unique<TMemoryBlobStream>(Bytes, [this, Target] {
            if (auto* B = dynamic_cast<host::TBlobField*>(Target)) B->SetModified(true);
            DataEvent(host::deFieldChange, Target);
        });
    }
    // A null Buffer only asks whether the field has a value. For a BLOB the answer is whether its
    // bytes are non-empty, and nothing is copied.
    bool GetFieldData(host::TField& Field, void* Buffer) override {
        const std::uint8_t* Rec = CurrentRecord();
        if (!Rec) return false;
        if (Field.Calculated() || Field.Lookup()) {
            // Calculated and lookup fields live in the calc area, each with its own has-value byte
            // at the field's Offset.
            const std::uint8_t* At = Rec + CalcAreaOffset() + Field.Offset();
            if (!At[0]) return false;
            if (Buffer) std::memcpy(Buffer, At + 1, static_cast<std::size_t>(Field.DataSize()));
            return true;
        }
        const std::size_t F = static_cast<std::size_t>(Field.FieldNo() - 1);
        if (Field.FieldNo() <= 0 || F >= FDefs.size()) return false;
        if (IsBlobKind(FDefs[F].Kind)) return !CurrentBlob(F).empty();
        const std::uint8_t* At = Rec + FOffsets[F];
        if (!At[0]) return false;
        if (Buffer) std::memcpy(Buffer, At + 1, static_cast<std::size_t>(NativeSize(FDefs[F])));
        return true;
    }
    using host::TDataSet::GetFieldData;
    // Calculated and lookup fields may be set in more states than data fields need, which is why
    // so many states are allowed. A null Buffer stores NULL and zeroes the value.
    void SetFieldData(host::TField& Field, const void* Buffer) override {
        using namespace host;
        const TDataSetState S = State();
        if (S != dsEdit && S != dsInsert && S != dsSetKey && S != dsCalcFields && S != dsFilter &&
            S != dsNewValue && S != dsInternalCalc)
            DatabaseError("Dataset not in edit or insert mode", this);
        std::uint8_t* Rec = CurrentRecord();
        if (!Rec) DatabaseError("Dataset not in edit or insert mode", this);
        if (Field.Calculated() || Field.Lookup()) {
            std::uint8_t* At = Rec + CalcAreaOffset() + Field.Offset();
            At[0] = Buffer ? 1 : 0;
            if (Buffer) std::memcpy(At + 1, Buffer, static_cast<std::size_t>(Field.DataSize()));
            else std::memset(At + 1, 0, static_cast<std::size_t>(Field.DataSize()));
        } else {
            const std::size_t F = static_cast<std::size_t>(Field.FieldNo() - 1);
            // Validate runs before anything is stored, so a value it rejects leaves the record
            // unchanged.
            Field.Validate(Buffer);
            std::uint8_t* At = Rec + FOffsets[F];
            const std::size_t N = static_cast<std::size_t>(NativeSize(FDefs[F]));
            At[0] = Buffer ? 1 : 0;
            if (Buffer) std::memcpy(At + 1, Buffer, N);
            else std::memset(At + 1, 0, N);
        }
        // No change event while calculating, filtering or setting a new value, because those
        // states run inside the framework's own record processing.
        if (S != dsCalcFields && S != dsFilter && S != dsNewValue) DataEvent(deFieldChange, &Field);
    }
    using host::TDataSet::SetFieldData;

protected:
    // Zero-initialized, covering the record image, the bookmark, the flag byte and the calc area
    // (BufferSize).
    std::uint8_t* AllocRecordBuffer() override {
        return new std::uint8_t[static_cast<std::size_t>(BufferSize())]();
    }
    void FreeRecordBuffer(std::uint8_t*& Buffer) override {
        delete[] Buffer;
        Buffer = nullptr;
    }
    // Logs before anything can fail. gmCurrent rereads the row at the cursor: a tombstone, a
    // position past the end or a filter rejection gives grEOF, and a position before the first row
    // gives grBOF.
    host::TGetResult GetRecord(std::uint8_t* Buffer, host::TGetMode GetMode, bool DoCheck) override {
        using namespace host;
        Log.push_back(GetMode == gmNext ? "GetRecord(next)" : GetMode == gmPrior ? "GetRecord(prior)"
                                                                                 : "GetRecord(current)");
        const std::int32_t Count = RowCount();
        if (GetMode == gmCurrent) {
            if (FCursor < 0 || FCursor >= Count || FRows[static_cast<std::size_t>(FCursor)].Deleted)
                return FCursor < 0 ? grBOF : grEOF;
            ReadRow(FCursor, Buffer);
            return Accepts(Buffer) ? grOK : grEOF;
        }
        const std::int32_t Step = GetMode == gmNext ? 1 : -1;
        // Steps from the clamped cursor, so a cursor moved out of range still works. E.g. Count 3,
        // cursor -1, row 0 deleted, row 1 in FFailRows: next skips row 0 and returns grError with
        // the cursor still at -1.
        for (std::int32_t Row = std::clamp(FCursor, -1, Count) + Step; Row >= 0 && Row < Count; Row += Step) {
            if (FRows[static_cast<std::size_t>(Row)].Deleted) continue;
            // Injected failures apply only when moving forward.
            if (GetMode == gmNext && FFailRows.count(Row)) {
                if (DoCheck) DatabaseErrorFmt("%s at row %d", {FailureText, Row}, this);
                return grError;
            }
            // The cursor follows every row read, including ones the filter rejects, so the next
            // step continues past them.
            FCursor = Row;
            ReadRow(Row, Buffer);
            if (Accepts(Buffer)) return grOK;
        }
        // When no row is accepted the cursor ends at the boundary, Count or -1, matching the
        // result.
        FCursor = GetMode == gmNext ? Count : -1;
        return GetMode == gmNext ? grEOF : grBOF;
    }
    std::int32_t GetRecordSize() override { return FRecordSize; }
    // Field definitions come before fields, and default fields are made only when none exist yet.
    // A cursor of -1 makes the first GetRecord(next) read row 0.
    void InternalOpen() override {
        Log.push_back("InternalOpen");
        FOpen = true;
        FCursor = -1;
        InternalInitFieldDefs();
        FieldDefs().SetUpdated(true);
        if (FieldCount() == 0) CreateFields();
        BindFields(true);
    }
    // The injected failure is raised only after the dataset has released its fields and closed, so
    // IsCursorOpen is already false when it propagates.
    void InternalClose() override {
        Log.push_back("InternalClose");
        BindFields(false);
        if (DefaultFields()) DestroyFields();
        FPendingBlobs.clear();
        FOpen = false;
        if (FFailCalls.count("InternalClose")) host::DatabaseError(FailureText, this);
    }
    // A size goes to FieldDefs only for kinds IsSized accepts; other kinds pass 0.
    void InternalInitFieldDefs() override {
        FieldDefs().Clear();
        for (const TMemoryFieldDef& D : FDefs)
            FieldDefs().Add(D.Name, D.Kind, IsSized(D.Kind) ? D.Size : 0, D.Required);
    }
    bool IsCursorOpen() const override { return FOpen; }
    // Only moves to the sentinel; a following GetRecord(next) then reads the first live row.
    void InternalFirst() override {
        Log.push_back("InternalFirst");
        FCursor = -1;
    }
    // Only moves to the sentinel; a following GetRecord(prior) then reads the last live row.
    void InternalLast() override {
        Log.push_back("InternalLast");
        FCursor = RowCount();
    }
    // Zeroes the image and the bookmark but not the flag or the calc area; a zero bookmark carries
    // id 0, which no row has.
    void InternalInitRecord(std::uint8_t* Buffer) override {
        Log.push_back("InternalInitRecord");
        std::memset(Buffer, 0, static_cast<std::size_t>(FRecordSize + BookmarkBytes));
    }
    // The injected failure is raised before anything changes, including the pending BLOBs.
    void InternalInsert() override {
        Log.push_back("InternalInsert");
        if (FFailCalls.count("InternalInsert")) host::DatabaseError(FailureText, this);
        FPendingBlobs.clear();
        // An insert goes before the row at the cursor.
        FInsertAt = std::clamp(FCursor, 0, RowCount());
    }
    // Starts each edit with no pending BLOBs, so only streams opened during this edit reach the
    // row.
    void InternalEdit() override {
        Log.push_back("InternalEdit");
        FPendingBlobs.clear();
    }
    // The bfEOF flag marks an append; otherwise the row goes where InternalInsert computed, e.g.
    // cursor -1 gives position 0.
    void InternalPost() override {
        // The framework's checks come first: a record they refuse never reaches the rows (nor the log).
        host::TDataSet::InternalPost();
        Log.push_back("InternalPost");
        std::uint8_t* Rec = ActiveBuffer();
        if (State() == host::dsInsert) {
            const bool Append = GetBookmarkFlag(Rec) == host::bfEOF;
            FCursor = InsertRow(Rec, Append ? RowCount() : FInsertAt);
            // As a database cursor's post does, the new row's bookmark goes into the record posted.
            SetBookmarkData(Rec, MakeBookmark(RowId(FCursor)).data());
        } else {
            // The cursor must still be on a live row, or the post raises.
            if (FCursor < 0 || FCursor >= RowCount() || FRows[static_cast<std::size_t>(FCursor)].Deleted)
                host::DatabaseError("Record not found or changed by another user", this);
            TRow& R = FRows[static_cast<std::size_t>(FCursor)];
            // Copies only the image; the row keeps its id. BLOBs that got no writing stream keep
            // their old bytes.
            std::memcpy(R.Data.data(), Rec, static_cast<std::size_t>(FRecordSize));
            for (auto& [F, Bytes] : FPendingBlobs) R.Blobs[F] = *Bytes;
        }
        FPendingBlobs.clear();
    }
    // Drops BLOB writes made since edit or insert began; the row was never touched.
    void InternalCancel() override {
        Log.push_back("InternalCancel");
        FPendingBlobs.clear();
    }
    // A tombstone keeps its place and id, so the cursor stays on it and next or prior moves to its
    // neighbours.
    void InternalDelete() override {
        Log.push_back("InternalDelete");
        if (FCursor < 0 || FCursor >= RowCount() || FRows[static_cast<std::size_t>(FCursor)].Deleted)
            host::DatabaseError("Record not found or changed by another user", this);
        FRows[static_cast<std::size_t>(FCursor)].Deleted = true;
    }
    // Takes the same position rule as an insert and whatever BLOB copies are pending, then leaves
    // the cursor on the new row.
    void InternalAddRecord(const std::uint8_t* Buffer, bool Append) override {
        Log.push_back("InternalAddRecord");
        FCursor = InsertRow(Buffer, Append ? RowCount() : std::clamp(FCursor, 0, RowCount()));
    }
    // Only logged: the rows are already in memory, so there is nothing to reload.
    void InternalRefresh() override { Log.push_back("InternalRefresh"); }
    // An unknown id puts the cursor after the last row (see MoveToId).
    void InternalGotoBookmark(const std::uint8_t* Bookmark) override {
        Log.push_back("InternalGotoBookmark");
        MoveToId(IdOf(Bookmark));
    }
    void InternalSetToRecord(std::uint8_t* Buffer) override {
        Log.push_back("InternalSetToRecord");
        // A record being inserted has no row yet (id 0) until it is posted.
        if (const std::uint32_t Id = IdOf(Buffer + FRecordSize)) MoveToId(Id);
    }
    // The flag byte sits right after the 8-byte bookmark area.
    host::TBookmarkFlag GetBookmarkFlag(const std::uint8_t* Buffer) override {
        return static_cast<host::TBookmarkFlag>(Buffer[FRecordSize + BookmarkBytes]);
    }
    void SetBookmarkFlag(std::uint8_t* Buffer, host::TBookmarkFlag Value) override {
        Buffer[FRecordSize + BookmarkBytes] = Value;
    }
    // Copies only the 4 id bytes; the rest of Data keeps whatever it held.
    void GetBookmarkData(const std::uint8_t* Buffer, std::uint8_t* Data) override {
        std::memcpy(Data, Buffer + FRecordSize, BookmarkData);
    }
    // Zeroes the padding so the buffer's bookmark area matches MakeBookmark byte for byte.
    void SetBookmarkData(std::uint8_t* Buffer, const std::uint8_t* Data) override {
        std::memcpy(Buffer + FRecordSize, Data, BookmarkData);
        std::memset(Buffer + FRecordSize + BookmarkData, 0, BookmarkBytes - BookmarkData);
    }
    // A 1-based position among live rows, found by counting live rows up to this row's index. E.g.
    // rows [A, deleted, C] on C gives 2. Returns -1 while inserting, when empty, off a current
    // record, or when the id is unknown.
    std::int32_t GetRecNo() override {
        if (State() == host::dsInsert || IsEmpty()) return -1;
        const std::uint8_t* Rec = State() == host::dsCalcFields ? CalcBuffer() : ActiveBuffer();
        if (!Rec || GetBookmarkFlag(Rec) != host::bfCurrent) return -1;
        const std::int32_t Row = RowOfId(IdOf(Rec + FRecordSize));
        if (Row < 0) return -1;
        std::int32_t N = 0;
        for (std::int32_t I = 0; I <= Row; ++I) N += FRows[static_cast<std::size_t>(I)].Deleted ? 0 : 1;
        return N;
    }
    // Counts tombstones out but takes no account of a filter.
    std::int32_t GetRecordCount() override {
        if (FReportedCount) return *FReportedCount;
        return static_cast<std::int32_t>(
            std::count_if(FRows.begin(), FRows.end(), [](const TRow& R) { return !R.Deleted; }));
    }
    // Zeroes every has-value byte in the calc area, so each calculated field reads NULL until it
    // is calculated.
    void ClearCalcFields(std::uint8_t* Buffer) override {
        std::memset(Buffer + CalcAreaOffset(), 0, static_cast<std::size_t>(CalcFieldsSize()));
    }

private:
    struct TRow {
        // Assigned from FNextId and not reused by this object, even after deletion.
        std::uint32_t Id = 0;
        bool Deleted = false;
        TBytes Data;                 // the record image
        std::vector<TBytes> Blobs;   // per field definition; empty for no BLOB (or NULL)
    };

    // These kinds keep their bytes in TRow::Blobs and take only a has-value byte in the image.
    static bool IsBlobKind(host::TFieldType K) {
        using namespace host;
        return K == ftBlob || K == ftMemo || K == ftGraphic || K == ftFmtMemo || K == ftParadoxOle ||
               K == ftDBaseOle || K == ftTypedBinary || K == ftOraBlob || K == ftOraClob;
    }
    // Kinds whose definition carries a Size for FieldDefs.
    static bool IsSized(host::TFieldType K) {
        using namespace host;
        return K == ftString || K == ftFixedChar || K == ftWideString || K == ftGuid || K == ftBytes ||
               K == ftVarBytes;
    }
    // Text gets one extra byte for a terminator and wide text two bytes per character, so
    // String(10) is 11 and WideString(10) is 22. VarBytes(10) is 12 with its 2-byte length prefix.
    // Booleans take 2 bytes, and kinds not listed take none.
    static std::int32_t NativeSize(const TMemoryFieldDef& D) {
        using namespace host;
        switch (D.Kind) {
            case ftString: case ftFixedChar: case ftGuid: return D.Size + 1;
            case ftWideString: return (D.Size + 1) * 2;
            case ftSmallint: case ftWord: case ftBoolean: return 2;
            case ftInteger: case ftAutoInc: case ftDate: case ftTime: return 4;
            case ftLargeint: case ftFloat: case ftCurrency: case ftBCD: case ftDateTime: case ftTimeStamp: return 8;
            case ftBytes: return D.Size;
            case ftVarBytes: return D.Size + 2;
            default: return 0;
        }
    }
    // E.g. FRecordSize 17 with 6 bytes of calculated fields gives 26 + 6 = 32.
    std::int32_t BufferSize() const { return CalcAreaOffset() + CalcFieldsSize(); }
    // Record, then 8 bookmark bytes, then the flag byte; FRecordSize 17 puts the calc area at 26.
    std::int32_t CalcAreaOffset() const { return FRecordSize + BookmarkBytes + 1; }

    // An unknown name raises rather than returning an index.
    std::size_t DefIndex(std::string_view Name) const {
        for (std::size_t I = 0; I < FDefs.size(); ++I)
            if (host::SameName(FDefs[I].Name, Name)) return I;
        host::DatabaseErrorFmt("Field '%s' not found", {std::string(Name)}, this);
    }
    // Reads only the 4 id bytes, ignoring the padding.
    static std::uint32_t IdOf(const std::uint8_t* Bookmark) {
        std::uint32_t Id = 0;
        for (int I = 0; I < BookmarkData; ++I) Id |= std::uint32_t(Bookmark[I]) << (8 * I);
        return Id;
    }
    // Linear search over all rows, tombstones included; -1 when no row has the id.
    std::int32_t RowOfId(std::uint32_t Id) const {
        for (std::size_t I = 0; I < FRows.size(); ++I)
            if (FRows[I].Id == Id) return static_cast<std::int32_t>(I);
        return -1;
    }
    // An unknown id leaves the cursor after the last row.
    void MoveToId(std::uint32_t Id) {
        const std::int32_t Row = RowOfId(Id);
        FCursor = Row >= 0 ? Row : RowCount();
    }
    // Overwrites the buffer's bookmark and flag, then calculates calc fields once the image is in
    // place, so the calculation sees this row's values.
    void ReadRow(std::int32_t Row, std::uint8_t* Buffer) {
        const TRow& R = FRows[static_cast<std::size_t>(Row)];
        std::memcpy(Buffer, R.Data.data(), static_cast<std::size_t>(FRecordSize));
        SetBookmarkData(Buffer, MakeBookmark(R.Id).data());
        SetBookmarkFlag(Buffer, host::bfCurrent);
        if (CalcFieldsSize() > 0) GetCalcFields(Buffer);
    }
    // The new row takes a fresh id and every pending BLOB copy; At must lie in [0, RowCount()],
    // which the callers' clamps ensure.
    std::int32_t InsertRow(const std::uint8_t* Record, std::int32_t At) {
        TRow R;
        R.Id = FNextId++;
        R.Data.assign(Record, Record + FRecordSize);
        R.Blobs.resize(FDefs.size());
        for (auto& [F, Bytes] : FPendingBlobs) R.Blobs[F] = *Bytes;
        FRows.insert(FRows.begin() + At, std::move(R));
        return At;
    }
    // OnFilterRecord's verdict on Buffer; a handler that raises goes to the exception handler and rejects.
    bool Accepts(std::uint8_t* Buffer) {
        if (!Filtered() || !OnFilterRecord()) return true;
        std::uint8_t* SavedFilter = FFilterBuffer;
        FFilterBuffer = Buffer;
        const host::TDataSetState Saved = SetTempState(host::dsFilter);
        bool Accept = true;
        try {
            OnFilterRecord()(*this, Accept);
        } catch (...) {
            Accept = false;
            try {
                InternalHandleException();
            } catch (...) {
            }
        }
        FFilterBuffer = SavedFilter;
        RestoreState(Saved);
        return Accept;
    }
    // The record the fields read and write now.
    std::uint8_t* CurrentRecord() const {
        switch (State()) {
            case host::dsInactive: return nullptr;
            case host::dsCalcFields: return CalcBuffer();
            case host::dsFilter: return FFilterBuffer;
            default: return IsEmpty() ? nullptr : ActiveBuffer();
        }
    }
    // The bytes of BLOB F in the current record: the pending copy while editing, else the row's.
    TBytes CurrentBlob(std::size_t F) const {
        if (State() == host::dsEdit || State() == host::dsInsert) {
            auto P = FPendingBlobs.find(F);
            if (P != FPendingBlobs.end()) return *P->second;
            if (State() == host::dsInsert) return {};
        }
        const std::uint8_t* Rec = CurrentRecord();
        if (!Rec) return {};
        const std::int32_t Row = RowOfId(IdOf(Rec + FRecordSize));
        return Row < 0 ? TBytes{} : FRows[static_cast<std::size_t>(Row)].Blobs[F];
    }

    // A single name with a non-array key uses the key directly; several names take array elements
    // from the array's low bound on. Every named field must match, and when a filter handler is
    // set the row must also pass it, read through TempBuffer.
    std::int32_t FindRow(const std::string& KeyFields, const host::TVariant& KeyValues,
                         host::TLocateOptions Options) {
        const std::vector<std::string> Names = host::SplitFieldNames(KeyFields);
        std::vector<std::size_t> Fields;
        for (const std::string& N : Names) Fields.push_back(DefIndex(N));
        std::vector<host::TVariant> Keys;
        if (Names.size() == 1 && !host::VarIsArray(KeyValues)) Keys.push_back(KeyValues);
        else
            for (std::size_t I = 0; I < Names.size(); ++I)
                Keys.push_back(host::VarArrayGet(KeyValues, host::VarArrayLowBound(KeyValues) +
                                                                static_cast<std::int32_t>(I)));
        for (std::int32_t Row = 0; Row < RowCount(); ++Row) {
            const TRow& R = FRows[static_cast<std::size_t>(Row)];
            if (R.Deleted) continue;
            bool Match = true;
            for (std::size_t I = 0; I < Fields.size() && Match; ++I)
                Match = Matches(DecodeValue(Fields[I], R.Data.data(), R.Blobs[Fields[I]]), Keys[I], Options);
            if (!Match) continue;
            if (Filtered() && OnFilterRecord()) {
                ReadRow(Row, TempBuffer());
                if (!Accepts(TempBuffer())) continue;
            }
            return Row;
        }
        return -1;
    }
    // UTF-16 text is narrowed character by character: values below 0x100 are kept and the rest
    // become '?'.
    static std::optional<std::string> TextOf(const host::TVariant& V) {
        if (V.Is<std::string>()) return V.Get<std::string>();
        if (V.Is<std::u16string>()) {
            std::string S;
            for (char16_t C : V.Get<std::u16string>()) S.push_back(C < 0x100 ? char(C) : '?');
            return S;
        }
        return std::nullopt;
    }
    // Booleans count as 1 or 0, currencies and dates as their stored double; any other kind gives
    // nothing.
    static std::optional<double> NumberOf(const host::TVariant& V) {
        return std::visit(
            [](const auto& X) -> std::optional<double> {
                using T = std::decay_t<decltype(X)>;
                if constexpr (std::is_same_v<T, bool>) return X ? 1.0 : 0.0;
                else if constexpr (std::is_arithmetic_v<T>) return static_cast<double>(X);
                else if constexpr (std::is_same_v<T, host::TVarCurrency> || std::is_same_v<T, host::TVarDate>)
                    return X.Value;
                else return std::nullopt;
            },
            V.Value());
    }
    // A NULL or empty key matches only a NULL value, and a NULL value matches only such a key.
    // With loPartialKey the value is cut to the key's length, so "Smithson" matches key "Smith".
    // Numbers compare as doubles, so Integer 3 matches Float 3.0.
    static bool Matches(const host::TVariant& Value, const host::TVariant& Key, host::TLocateOptions Options) {
        if (Value.IsNull() || Key.IsNull() || Key.IsEmpty()) return Value.IsNull() && (Key.IsNull() || Key.IsEmpty());
        const auto VT = TextOf(Value), KT = TextOf(Key);
        if (VT && KT) {
            std::string_view V = *VT;
            if ((Options & host::loPartialKey) && V.size() > KT->size()) V = V.substr(0, KT->size());
            return (Options & host::loCaseInsensitive) ? host::SameName(V, *KT) : V == *KT;
        }
        const auto VN = NumberOf(Value), KN = NumberOf(Key);
        if (VN && KN) return *VN == *KN;
        return Value == Key;
    }

    // Stores V into field F of R in the native form (the variant kinds a field of that kind gives).
    void StoreValue(TRow& R, std::size_t F, const host::TVariant& V) {
        using namespace host;
        const TMemoryFieldDef& D = FDefs[F];
        // Leaves the has-value byte at zero, so the field stays NULL.
        if (V.IsNull() || V.IsEmpty()) return;
        if (IsBlobKind(D.Kind)) {
            if (V.Is<std::string>()) R.Blobs[F].assign(V.Get<std::string>().begin(), V.Get<std::string>().end());
            else R.Blobs[F] = V.Get<TBytes>();
            return;
        }
        std::uint8_t* At = R.Data.data() + FOffsets[F];
        At[0] = 1;
        std::uint8_t* P = At + 1;
        // Copies X's raw bytes, so the width written is the type the caller picks.
        auto Put = [P](auto X) { std::memcpy(P, &X, sizeof X); };
        switch (D.Kind) {
            case ftString: case ftFixedChar: case ftGuid: {
                const std::string& S = V.Get<std::string>();
                // Truncated to Size; the terminator byte stays zero from the row's initial fill.
                std::memcpy(P, S.data(), std::min<std::size_t>(S.size(), static_cast<std::size_t>(D.Size)));
                break;
            }
            case ftWideString: {
                const std::u16string& S = V.Get<std::u16string>();
                std::memcpy(P, S.data(), std::min<std::size_t>(S.size(), static_cast<std::size_t>(D.Size)) * 2);
                break;
            }
            // A Boolean is stored as a 16-bit 1 or 0, matching NativeSize.
            case ftSmallint: case ftBoolean: Put(std::int16_t(*NumberOf(V))); break;
            case ftWord: Put(std::uint16_t(*NumberOf(V))); break;
            case ftInteger: case ftAutoInc: Put(std::int32_t(*NumberOf(V))); break;
            // A 64-bit integer is copied directly instead of passing through double, which would
            // lose precision above 2^53.
            case ftLargeint: Put(V.Is<std::int64_t>() ? V.Get<std::int64_t>() : std::int64_t(*NumberOf(V))); break;
            case ftFloat: case ftCurrency: case ftBCD: Put(*NumberOf(V)); break;
            case ftDate: Put(DateTimeToNativeDate(*NumberOf(V))); break;
            case ftTime: Put(DateTimeToNativeTime(*NumberOf(V))); break;
            case ftDateTime: case ftTimeStamp: Put(DateTimeToNativeDateTime(*NumberOf(V))); break;
            case ftBytes: case ftVarBytes: {
                TBytes B = V.Is<std::string>() ? TBytes(V.Get<std::string>().begin(), V.Get<std::string>().end())
                                               : V.Get<TBytes>();
                // Bytes beyond Size are dropped; VarBytes then writes the kept length as a 2-byte
                // prefix.
                B.resize(std::min<std::size_t>(B.size(), static_cast<std::size_t>(D.Size)));
                if (D.Kind == ftVarBytes) {
                    Put(std::uint16_t(B.size()));
                    std::memcpy(P + 2, B.data(), B.size());
                } else {
                    std::memcpy(P, B.data(), B.size());
                }
                break;
            }
            default: break;
        }
    }
    // An empty BLOB reads as NULL, the same as one never written. Text stops at Size characters or
    // the first zero; 16-bit kinds widen to int32.
    host::TVariant DecodeValue(std::size_t F, const std::uint8_t* Record, const TBytes& Blob) const {
        using namespace host;
        const TMemoryFieldDef& D = FDefs[F];
        if (IsBlobKind(D.Kind)) {
            if (Blob.empty()) return TVariant(TVarNull{});
            return TVariant(std::string(Blob.begin(), Blob.end()));
        }
        const std::uint8_t* At = Record + FOffsets[F];
        if (!At[0]) return TVariant(TVarNull{});
        const std::uint8_t* P = At + 1;
        // The unused argument only selects T.
        auto Get = [P]<typename T>(T) {
            T X;
            std::memcpy(&X, P, sizeof X);
            return X;
        };
        switch (D.Kind) {
            case ftString: case ftFixedChar: case ftGuid: {
                const char* Text = reinterpret_cast<const char*>(P);
                return TVariant(std::string(Text, strnlen(Text, static_cast<std::size_t>(D.Size))));
            }
            case ftWideString: {
                std::u16string S;
                for (std::int32_t I = 0; I < D.Size; ++I) {
                    char16_t C;
                    std::memcpy(&C, P + 2 * I, 2);
                    if (!C) break;
                    S.push_back(C);
                }
                return TVariant(std::move(S));
            }
            case ftSmallint: return TVariant(std::int32_t(Get(std::int16_t())));
            case ftWord: return TVariant(std::int32_t(Get(std::uint16_t())));
            case ftBoolean: return TVariant(Get(std::int16_t()) != 0);
            case ftInteger: case ftAutoInc: return TVariant(Get(std::int32_t()));
            case ftLargeint: return TVariant(Get(std::int64_t()));
            case ftFloat: return TVariant(Get(double()));
            case ftCurrency: case ftBCD: return TVariant(TVarCurrency{Get(double())});
            case ftDate: return TVariant(TVarDate{NativeDateToDateTime(Get(std::int32_t()))});
            case ftTime: return TVariant(TVarDate{NativeTimeToDateTime(Get(std::int32_t()))});
            case ftDateTime: case ftTimeStamp: return TVariant(TVarDate{NativeDateTimeToDateTime(Get(double()))});
            case ftBytes: return TVariant(TBytes(P, P + D.Size));
            case ftVarBytes: {
                const std::uint16_t N = Get(std::uint16_t());
                // The stored length is capped at Size, so a prefix larger than the field cannot
                // read past it.
                return TVariant(TBytes(P + 2, P + 2 + std::min<std::int32_t>(N, D.Size)));
            }
            default: return TVariant(TVarNull{});
        }
    }

    std::vector<TMemoryFieldDef> FDefs;
    std::vector<std::int32_t> FOffsets;   // of each field's has-value byte in the record
    // Sum of 1 + NativeSize over the definitions, set once in the constructor.
    std::int32_t FRecordSize = 0;
    std::vector<TRow> FRows;
    // Starts at 1 so that id 0, as in a freshly zeroed buffer, belongs to no row.
    std::uint32_t FNextId = 1;
    // Normally -1 through RowCount(); MoveCursorTo can put it outside that range.
    std::int32_t FCursor = -1;
    // Set by InternalInsert, read by InternalPost for a non-append insert.
    std::int32_t FInsertAt = 0;
    bool FOpen = false;
    std::set<std::int32_t> FFailRows;
    std::set<std::string> FFailCalls;
    std::optional<std::int32_t> FReportedCount;
    // Non-null only while Accepts runs a filter handler.
    std::uint8_t* FFilterBuffer = nullptr;
    std::map<std::size_t, std::shared_ptr<TBytes>> FPendingBlobs;   // by field definition, while editing
};

}  // namespace hosttest
