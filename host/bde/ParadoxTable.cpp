/*
 * Reads a Paradox table into memory and serves it as a read-only dataset. LoadTable reads the
 * whole data file once and checks its header and block chain. It then opens the code page
 * converter and the memo file, and lets pxlib read the field names and each record from an
 * in-memory stream. Only once all of that has succeeded does it replace the table's state. The
 * cursor FCursor indexes FRecords, and each record buffer holds the record bytes, then the i32
 * record number used as bookmark, then the bookmark flag. Field values are decoded from that
 * buffer when asked for: BCD through a pxlib document made on first use, BLOBs through the memo
 * file.
 */
#include "host/bde/ParadoxTable.h"

// pxlib's header declares C functions without saying so.
extern "C" {
#include <paradox.h>
}

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "host/HostErrors.h"
#include "host/HostFormat.h"
#include "host/HostNativeErrors.h"
#include "platform/Files.h"

namespace host {
namespace {

// The bookmark is the record's zero-based index as a native i32, stored right after the record
// bytes in every buffer.
constexpr std::int32_t BookmarkBytes = 4;

// The first error pxlib reports on a document (its warnings are left out).
void CollectPxError(pxdoc_t*, int Type, const char* Message, void* Data) {
    // Data is the TPxDoc's Error string, given as the handler's user pointer in PX_new3.
    auto* Into = static_cast<std::string*>(Data);
    if (Type != PX_Warning && Into->empty() && Message) Into->assign(Message);
}

// A pxlib type not listed gives ftUnknown instead of failing.
TFieldType HostKind(std::uint8_t Type) {
    switch (Type) {
        case pxfAlpha: return ftString;
        case pxfDate: return ftDate;
        case pxfShort: return ftSmallint;
        case pxfLong: return ftInteger;
        case pxfCurrency: return ftCurrency;
        case pxfNumber: return ftFloat;
        case pxfLogical: return ftBoolean;
        case pxfMemo: return ftMemo;
        case pxfBlob: return ftBlob;
        case pxfFmtMemo: return ftFmtMemo;
        case pxfOle: return ftParadoxOle;
        case pxfGraphic: return ftGraphic;
        case pxfTime: return ftTime;
        case pxfTimestamp: return ftDateTime;
        case pxfAutoInc: return ftAutoInc;
        case pxfBCD: return ftBCD;
        case pxfBytes: return ftBytes;
        default: return ftUnknown;
    }
}

// Whether Text is a decimal number: an optional minus, digits, and an optional point with digits.
bool IsDecimalText(std::string_view Text) {
    // Example: "-1.5" skips the minus and counts two digits and one point, giving true; "-" and
    // "." have no digit and give false; "1.2.3" fails at its second point; an empty string gives
    // false.
    std::size_t I = Text.size() > 0 && Text[0] == '-' ? 1 : 0;
    std::size_t Digits = 0;
    bool Point = false;
    for (; I < Text.size(); ++I) {
        if (Text[I] >= '0' && Text[I] <= '9') ++Digits;
        else if (Text[I] == '.' && !Point) Point = true;
        else return false;
    }
    return Digits > 0;
}

// A read-only stream over bytes it owns.
class TBytesStream : public TStream {
public:
    explicit TBytesStream(std::string Bytes) : FBytes(std::move(Bytes)) {}
    // Copies at most Count bytes from the current position; a position outside the bytes
    // (negative, or at or past the end after a Seek) reads nothing instead of failing.
    std::int32_t Read(void* Buffer, std::int32_t Count) override {
        const auto Size = static_cast<std::int64_t>(FBytes.size());
        if (Count <= 0 || FPosition < 0 || FPosition >= Size) return 0;
        const std::int64_t N = std::min<std::int64_t>(Count, Size - FPosition);
        std::memcpy(Buffer, FBytes.data() + FPosition, static_cast<std::size_t>(N));
        FPosition += N;
        return static_cast<std::int32_t>(N);
    }
    // Writes are ignored, as is SetSize: the stream's bytes never change.
    std::int32_t Write(const void*, std::int32_t) override { return 0; }
    // Any origin other than from-beginning or from-current counts as from-end; the position is not
    // clamped here, so Read is what copes with a position out of range.
    std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override {
        if (Origin == soFromBeginning) FPosition = Offset;
        else if (Origin == soFromCurrent) FPosition += Offset;
        else FPosition = static_cast<std::int64_t>(FBytes.size()) + Offset;
        return FPosition;
    }
    void SetSize(std::int64_t) override {}
    std::int64_t GetSize() override { return static_cast<std::int64_t>(FBytes.size()); }

private:
    std::string FBytes;
    std::int64_t FPosition = 0;
};

// Reads the record number stored after the record bytes; memcpy avoids an unaligned i32 load,
// since the offset RecordSize can be any value.
std::int32_t RecNoOf(const std::uint8_t* Buffer, std::int32_t RecordSize) {
    std::int32_t N;
    std::memcpy(&N, Buffer + RecordSize, sizeof N);
    return N;
}

}  // namespace

// A pxlib document with its error text; closed and deleted on destruction.
struct TPxDoc {
    // Written by CollectPxError through the pointer handed to PX_new3; the struct can be neither
    // copied nor moved, so that pointer stays valid for the document's life.
    std::string Error;
    pxdoc_t* Doc = nullptr;
    // Set only after PX_open_fp succeeds, so PX_close runs only on a document that opened a file.
    bool FileOpen = false;

    // Doc stays null when PX_new3 fails; LoadTable and the BCD read check it before use.
    TPxDoc() { Doc = PX_new3(CollectPxError, nullptr, nullptr, nullptr, &Error); }
    ~TPxDoc() {
        if (!Doc) return;
        if (FileOpen) PX_close(Doc);
        PX_delete(Doc);
    }
    TPxDoc(const TPxDoc&) = delete;
    TPxDoc& operator=(const TPxDoc&) = delete;
};

// BookmarkSize tells the framework how many bytes GetBookmarkData and SetBookmarkData copy; the
// index definitions are filled by UpdateIndexDefs when they are updated.
TParadoxTable::TParadoxTable(TComponent* AOwner) : TDataSet(AOwner), FIndexDefs(this) {
    BookmarkSize = BookmarkBytes;
    FIndexDefs.OnUpdate = [this] { UpdateIndexDefs(); };
}

TParadoxTable::~TParadoxTable() { CloseQuietly(); }

void TParadoxTable::SetDatabaseName(const std::string& Value) {
    // The folder may change only while the table is closed; marking both definition lists not
    // updated makes them be read again from the new table.
    CheckInactive();
    FDatabaseName = Value;
    FieldDefs().SetUpdated(false);
    FIndexDefs.SetUpdated(false);
}

void TParadoxTable::SetTableName(const std::string& Value) {
    CheckInactive();
    FTableName = Value;
    FieldDefs().SetUpdated(false);
    FIndexDefs.SetUpdated(false);
}

std::string TParadoxTable::DisplayFileName() const {
    // Uses the data file's name as found in the folder once a load has found it, otherwise the
    // name as given.
    return FilePath(FFamily.Data.empty() ? FTableName : FFamily.Data);
}

// ---- loading ---------------------------------------------------------------------------------------------------

namespace {

// Raises errParadoxOpen or errParadoxDamaged for the data file Path.
[[noreturn]] void RaisePxFile(std::int32_t Code, const std::string& Path, const std::string& Why) {
    // Any code other than errParadoxOpen gets the damaged-table message.
    if (Code == errParadoxOpen)
        throw ENativeError(Code, Format("Cannot open the Paradox table '%s': %s", {Path, Why}));
    throw ENativeError(Code, Format("The Paradox table '%s' is damaged: %s", {Path, Why}));
}

// Headers agree when the record size, the field count and each field's type and size byte match;
// names are not compared, so a refresh after a field was renamed still succeeds.
bool SameStructure(const TPxHeader& A, const TPxHeader& B) {
    if (A.RecordSize != B.RecordSize || A.Fields.size() != B.Fields.size()) return false;
    for (std::size_t I = 0; I < A.Fields.size(); ++I)
        if (A.Fields[I].Type != B.Fields[I].Type || A.Fields[I].SizeByte != B.Fields[I].SizeByte) return false;
    return true;
}

}  // namespace

TPxFamily FindPxTable(const std::string& Folder, const std::string& TableName) {
    TPxFamily Family = FindPxFamily(Folder, TableName);
    if (Family.Data.empty())
        throw ENativeError(errParadoxTableMissing,
                           Format("The Paradox table '%s' does not exist in folder '%s'", {TableName, Folder}));
    return Family;
}

void ReadPxTableHeader(const std::string& Folder, const std::string& TableName, TPxFamily& Family,
                       TPxHeader& Header) {
    Family = FindPxTable(Folder, TableName);
    const std::string DataPath = JoinPath(Folder, Family.Data);
    // RaisePxFile never returns, so each failing check below ends the read there.
    const auto Fail = [&DataPath](std::int32_t Code, const std::string& Why) { RaisePxFile(Code, DataPath, Why); };
    platform::TFile File;
    std::int64_t FileSize = 0;
    if (!File.OpenPlain(DataPath, platform::TFile::TPlainOpen::Read) || !File.GetSize(FileSize))
        Fail(errParadoxOpen, platform::SysErrorMessage(platform::GetLastError()));
    // A header is at most 64 KB (its size is a 16-bit number).
    std::string HeaderBytes(static_cast<std::size_t>(std::min<std::int64_t>(FileSize, 0x10000)), '\0');
    std::int64_t Done = 0;
    if (!File.Read(HeaderBytes.data(), 0, static_cast<std::int64_t>(HeaderBytes.size()), Done))
        Fail(errParadoxOpen, platform::SysErrorMessage(platform::GetLastError()));
    // A short read keeps only the bytes read, so a file under 64 KB is checked with its true
    // length, while CheckPxHeader also gets the whole file's size.
    HeaderBytes.resize(static_cast<std::size_t>(Done));
    std::string Why;
    if (!CheckPxHeader(HeaderBytes, FileSize, Header, Why)) Fail(errParadoxDamaged, Why);
}

int PxTextCodePage(const TPxHeader& Header) {
    // Tables of versions 3.x name no code page: they come from DOS, whose page in the United States was 437.
    return Header.FileVersion < 0x05 ? 437 : Header.CodePage;
}

void TParadoxTable::LoadTable(TLoad What) {
    // Everything is read aside and taken over only once the whole table has read: a refresh that fails
    // leaves the records read before.
    TPxFamily Family = FindPxTable(FDatabaseName, FTableName);
    const std::string DataPath = FilePath(Family.Data);
    const auto Refuse = [&DataPath](std::int32_t Code, const std::string& Why) { RaisePxFile(Code, DataPath, Why); };
    // The file is read once, and its header and its chain of data blocks are checked before pxlib reads it.
    // pxlib reads it held in memory: from a file it seeks and reads again for every record.
    std::string FileBytes;
    if (!platform::ReadWholeFile(DataPath, FileBytes))
        Refuse(errParadoxOpen, platform::SysErrorMessage(platform::GetLastError()));
    TPxHeader Header;
    std::string Why;
    if (!CheckPxHeader(FileBytes, static_cast<std::int64_t>(FileBytes.size()), Header, Why))
        Refuse(errParadoxDamaged, Why);
    // An encrypted table's blocks are encrypted: pxlib decrypts them as it reads.
    if (!Header.Encrypted() && !CheckPxBlocks(FileBytes, Header, Why)) Refuse(errParadoxDamaged, Why);
    // The record buffers, field definitions and fields of an open table were made for its structure.
    if (What == TLoad::Refresh && !SameStructure(Header, FHeader))
        throw ENativeError(errParadoxChanged,
                           Format("The Paradox table '%s' was restructured since it was opened", {DataPath}));

    // The converter must open for the table's page, or the table is refused rather than its text
    // passed through unconverted.
    const int Page = PxTextCodePage(Header);
    auto CodePage = std::make_unique<platform::TCodePageToAnsi>();
    if (!CodePage->Open(Page))
        throw ENativeError(errParadoxCodePage,
                           Format("The Paradox table '%s' is in code page %d, which cannot be read here",
                                  {DataPath, Page}));
    // The memo reader is made even for a table without BLOB fields, so FMemo is non-null after
    // every load; it is opened only when the header has BLOB fields.
    auto Memo = std::make_unique<TPxMemoFile>();
    if (Header.HasBlobs()) {
        if (Header.Encrypted())
            throw ENativeError(errParadoxEncryptedBlobs,
                               Format("The Paradox table '%s' is encrypted and holds BLOB fields, whose memo blocks "
                                      "cannot be read",
                                      {DataPath}));
        if (Family.Memo.empty())
            throw ENativeError(errParadoxNoMemoFile,
                               Format("The Paradox table '%s' has BLOB fields but no memo file", {DataPath}));
        if (!Memo->Open(FilePath(Family.Memo), Why))
            Refuse(errParadoxOpen, "its memo file '" + FilePath(Family.Memo) + "': " + Why);
    }

    // pxlib reads the header's names and hands over each record, decrypted. It never sees the memo file.
    std::unique_ptr<FILE, int (*)(FILE*)> Stream(fmemopen(FileBytes.data(), FileBytes.size(), "rb"), fclose);
    if (!Stream) Refuse(errParadoxOpen, platform::SysErrorMessage(errno));
    // Px is declared after Stream, so it is destroyed first and PX_close runs while the stream is
    // still open; FileBytes, which fmemopen reads in place, outlives both.
    TPxDoc Px;
    if (!Px.Doc) Refuse(errParadoxOpen, "out of memory");
    if (PX_open_fp(Px.Doc, Stream.get()) != 0) {
        // pxlib frees its list of data blocks when it cannot read one, but keeps the pointer, which its
        // PX_delete would free again.
        Px.Doc->px_indexdata = nullptr;
        Px.Doc->px_indexdatalen = 0;
        // An empty Error means pxlib failed without reporting a message.
        Refuse(errParadoxOpen, Px.Error.empty() ? std::string("the file cannot be read") : Px.Error);
    }
    Px.FileOpen = true;
    const pxhead_t* Head = Px.Doc->px_head;
    // pxlib's reading of the header must agree with CheckPxHeader's, since records are copied by
    // Header.RecordSize and fields found through Header.Fields.
    if (!Head || Head->px_numfields != static_cast<int>(Header.Fields.size()) ||
        Head->px_recordsize != Header.RecordSize || !Head->px_fields)
        Refuse(errParadoxDamaged, "its header reads otherwise than its layout says");
    std::vector<std::string> FieldNames;
    for (int I = 0; I < Head->px_numfields; ++I) {
        const char* Name = Head->px_fields[I].px_fname;
        // A null name becomes an empty one; names are converted from the table's code page like
        // Alpha text.
        FieldNames.push_back(CodePage->Convert(Name ? std::string_view(Name) : std::string_view()));
    }
    // A structure-only load reads no records: Records and BadRecords stay empty.
    const std::int64_t RecordCount = What == TLoad::Structure ? 0 : Header.RecordCount;
    const auto Size = static_cast<std::size_t>(Header.RecordSize);
    // Example: 1,000 records of 40 bytes make one 40,000-byte string, record R starting at R * 40.
    std::string Records(static_cast<std::size_t>(RecordCount) * Size, '\0');
    std::vector<std::uint8_t> BadRecords(static_cast<std::size_t>(RecordCount), 0);
    for (std::int64_t R = 0; R < RecordCount; ++R) {
        // Clearing before each call makes a non-empty Error belong to this record alone.
        Px.Error.clear();
        // pxlib returns 0 on failure and, on success, some pointer cut to an int; a failure is also reported
        // through the error handler, which tells the two apart.
        if (PX_get_record(Px.Doc, static_cast<int>(R), Records.data() + R * Size) == 0 && !Px.Error.empty())
            BadRecords[static_cast<std::size_t>(R)] = 1;
    }

    // The cursor is left as it was; InternalRefresh brings it back into range.
    FFamily = std::move(Family);
    FHeader = std::move(Header);
    FCodePage = std::move(CodePage);
    FMemo = std::move(Memo);
    FFieldNames = std::move(FieldNames);
    FRecordCount = RecordCount;
    FRecords = std::move(Records);
    FBadRecords = std::move(BadRecords);
}

// FHeader, FFieldNames and FCodePage are kept, so GetRecordSize and ToAnsi still answer after a
// close; shrink_to_fit gives back the record memory.
void TParadoxTable::UnloadTable() noexcept {
    FMemo.reset();
    FRecords.clear();
    FRecords.shrink_to_fit();
    FBadRecords.clear();
    FRecordCount = 0;
    FCursor = -1;
}

void TParadoxTable::InternalOpen() {
    try {
        LoadTable(TLoad::Everything);
    } catch (...) {
        // A failed open drops any records and memo file left from an earlier load before the error
        // goes on.
        UnloadTable();
        throw;
    }
    // FOpen is set before InternalInitFieldDefs so that it uses the header just loaded instead of
    // loading the structure again; fields are created only when none were defined.
    FOpen = true;
    FCursor = -1;
    InternalInitFieldDefs();
    FieldDefs().SetUpdated(true);
    if (FieldCount() == 0) CreateFields();
    BindFields(true);
}

void TParadoxTable::InternalClose() {
    BindFields(false);
    // Only default fields are destroyed; fields defined by the user stay.
    if (DefaultFields()) DestroyFields();
    UnloadTable();
    FOpen = false;
}

void TParadoxTable::InternalInitFieldDefs() {
    // A closed table loads its structure alone and unloads it afterwards; FHeader and FFieldNames
    // survive the unload for the loop.
    if (!FOpen) LoadTable(TLoad::Structure);
    FieldDefs().Clear();
    for (std::size_t I = 0; I < FHeader.Fields.size(); ++I) {
        const TPxFieldInfo& F = FHeader.Fields[I];
        std::int32_t Size = 0;
        // Alpha and Bytes fields take their byte width, BCD its size byte (its decimals), BLOBs
        // their leader width; every other kind has size 0. No field is added as required.
        if (F.Type == pxfAlpha || F.Type == pxfBytes) Size = F.Bytes;
        else if (F.Type == pxfBCD) Size = F.SizeByte;
        else if (IsPxBlobType(F.Type)) Size = F.LeaderBytes();
        FieldDefs().Add(FFieldNames[I], HostKind(F.Type), Size, false);
    }
    if (!FOpen) UnloadTable();
}

void TParadoxTable::UpdateIndexDefs() {
    const bool Load = !FOpen;
    if (Load) LoadTable(TLoad::Structure);
    FIndexDefs.Clear();
    // Example: a key of two fields named Id and Line gives one unnamed primary, unique index on
    // "Id;Line"; a table without key fields gets no index.
    if (FHeader.KeyFields > 0) {
        std::string Fields;
        for (int I = 0; I < FHeader.KeyFields; ++I) {
            if (I > 0) Fields += ';';
            Fields += FFieldNames[static_cast<std::size_t>(I)];
        }
        FIndexDefs.Add("", Fields, ixPrimary | ixUnique);
    }
    if (Load) UnloadTable();
}

void TParadoxTable::InternalRefresh() {
    // The file is read again, so records another program added since the open appear.
    const std::int32_t Cursor = FCursor;
    LoadTable(TLoad::Refresh);
    // Example: a cursor at 9 after a reload that finds 5 records becomes 5, just past the last
    // record.
    FCursor = std::min<std::int32_t>(Cursor, static_cast<std::int32_t>(FRecordCount));
}

// ---- records ---------------------------------------------------------------------------------------------------

std::uint8_t* TParadoxTable::AllocRecordBuffer() {
    // Record bytes, four bookmark bytes and one flag byte, zeroed by the trailing ().
    return new std::uint8_t[static_cast<std::size_t>(FHeader.RecordSize + BookmarkBytes + 1)]();
}

void TParadoxTable::FreeRecordBuffer(std::uint8_t*& Buffer) {
    delete[] Buffer;
    Buffer = nullptr;
}

// A bad record leaves Buffer untouched; callers keep Index within 0..FRecordCount - 1.
bool TParadoxTable::ReadRecord(std::int32_t Index, std::uint8_t* Buffer) const {
    if (FBadRecords[static_cast<std::size_t>(Index)]) return false;
    const auto Size = static_cast<std::size_t>(FHeader.RecordSize);
    std::memcpy(Buffer, FRecords.data() + static_cast<std::size_t>(Index) * Size, Size);
    std::memcpy(Buffer + Size, &Index, sizeof Index);
    Buffer[Size + BookmarkBytes] = bfCurrent;
    return true;
}

// FCursor runs from -1 (before the first record) to Count (after the last). Example with 3
// records: cursor 2 and gmNext gives grEOF with cursor 3; cursor 0 and gmPrior gives grBOF with
// cursor -1; gmCurrent only reads.
TGetResult TParadoxTable::GetRecord(std::uint8_t* Buffer, TGetMode GetMode, bool DoCheck) {
    const auto Count = static_cast<std::int32_t>(FRecordCount);
    if (GetMode == gmNext) {
        if (FCursor >= Count - 1) {
            FCursor = Count;
            return grEOF;
        }
        ++FCursor;
    } else if (GetMode == gmPrior) {
        if (FCursor <= 0) {
            FCursor = -1;
            return grBOF;
        }
        --FCursor;
    } else if (FCursor < 0 || FCursor >= Count) {
        return FCursor < 0 ? grBOF : grEOF;
    }
    if (ReadRecord(FCursor, Buffer)) return grOK;
    // The cursor has already moved onto the bad record, so the next move in the same direction
    // goes past it.
    if (DoCheck)
        throw ENativeError(errParadoxRecordRead, Format("Cannot read record %d of the Paradox table '%s': %s",
                                                        {FCursor + 1, DisplayFileName(),
                                                         std::string("the table's data blocks do not hold it")}));
    return grError;
}

void TParadoxTable::InternalInitRecord(std::uint8_t* Buffer) {
    // Clears the bookmark and the flag too, not only the record bytes.
    std::memset(Buffer, 0, static_cast<std::size_t>(FHeader.RecordSize + BookmarkBytes + 1));
}

// Every write path raises: the dataset never changes the file.
void TParadoxTable::InternalDelete() { DatabaseError("Cannot modify a read-only dataset", this); }

void TParadoxTable::InternalAddRecord(const std::uint8_t*, bool) {
    DatabaseError("Cannot modify a read-only dataset", this);
}

// The bookmark holds the zero-based record index written by ReadRecord.
void TParadoxTable::InternalGotoBookmark(const std::uint8_t* Bookmark) {
    std::int32_t N;
    std::memcpy(&N, Bookmark, sizeof N);
    FCursor = N;
}

// Moves the cursor to the record whose number the buffer carries.
void TParadoxTable::InternalSetToRecord(std::uint8_t* Buffer) { FCursor = RecNoOf(Buffer, FHeader.RecordSize); }

TBookmarkFlag TParadoxTable::GetBookmarkFlag(const std::uint8_t* Buffer) {
    return static_cast<TBookmarkFlag>(Buffer[FHeader.RecordSize + BookmarkBytes]);
}

void TParadoxTable::SetBookmarkFlag(std::uint8_t* Buffer, TBookmarkFlag Value) {
    Buffer[FHeader.RecordSize + BookmarkBytes] = Value;
}

void TParadoxTable::GetBookmarkData(const std::uint8_t* Buffer, std::uint8_t* Data) {
    std::memcpy(Data, Buffer + FHeader.RecordSize, BookmarkBytes);
}

void TParadoxTable::SetBookmarkData(std::uint8_t* Buffer, const std::uint8_t* Data) {
    std::memcpy(Buffer + FHeader.RecordSize, Data, BookmarkBytes);
}

// A bookmark is valid only on an open table, exactly four bytes long, in range, and not on a
// record pxlib could not read.
bool TParadoxTable::BookmarkValid(const TBookmark& Bookmark) {
    if (!FOpen || Bookmark.size() != static_cast<std::size_t>(BookmarkBytes)) return false;
    std::int32_t N;
    std::memcpy(&N, Bookmark.data(), sizeof N);
    return N >= 0 && N < FRecordCount && !FBadRecords[static_cast<std::size_t>(N)];
}

// Empty bookmarks go to the framework's comparison; otherwise the record numbers decide, a
// bookmark shorter than four bytes filling only its own bytes of a zeroed number.
std::int32_t TParadoxTable::CompareBookmarks(const TBookmark& A, const TBookmark& B) {
    if (A.empty() || B.empty()) return TDataSet::CompareBookmarks(A, B);
    std::int32_t NA = 0, NB = 0;
    std::memcpy(&NA, A.data(), std::min(A.size(), sizeof NA));
    std::memcpy(&NB, B.data(), std::min(B.size(), sizeof NB));
    return NA < NB ? -1 : NA > NB ? 1 : 0;
}

std::int32_t TParadoxTable::GetRecordCount() {
    CheckActive();
    return static_cast<std::int32_t>(FRecordCount);
}

// The number given is one-based; a buffer whose flag is not bfCurrent gives -1.
std::int32_t TParadoxTable::GetRecNo() {
    if (!FOpen || IsEmpty()) return -1;
    const std::uint8_t* Rec = CurrentRecord();
    if (!Rec || GetBookmarkFlag(Rec) != bfCurrent) return -1;
    return RecNoOf(Rec, FHeader.RecordSize) + 1;
}

void TParadoxTable::SetRecNo(std::int32_t Value) {
    CheckBrowseMode();
    // Out-of-range values are ignored; a bad record raises before GotoBookmark, so the cursor does
    // not move. Example: Value 3 becomes the bookmark of index 2.
    if (Value < 1 || Value > FRecordCount) return;
    if (FBadRecords[static_cast<std::size_t>(Value - 1)])
        throw ENativeError(errParadoxRecordRead, Format("Cannot read record %d of the Paradox table '%s': %s",
                                                        {Value, DisplayFileName(),
                                                         std::string("the table's data blocks do not hold it")}));
    TBookmark B(BookmarkBytes, 0);
    const std::int32_t Index = Value - 1;
    std::memcpy(B.data(), &Index, sizeof Index);
    GotoBookmark(B);
}

// ---- fields ----------------------------------------------------------------------------------------------------

const std::uint8_t* TParadoxTable::CurrentRecord() const {
    // While calculated fields are computed, fields read the calculation buffer; an empty dataset
    // has no record.
    if (State() == dsCalcFields) return CalcBuffer();
    if (IsEmpty()) return nullptr;
    return ActiveBuffer();
}

bool TParadoxTable::GetFieldData(TField& Field, void* Buffer) {
    const std::uint8_t* Rec = CurrentRecord();
    const std::int32_t No = Field.FieldNo();
    if (!Rec || No <= 0 || No > static_cast<std::int32_t>(FHeader.Fields.size())) return false;
    const TPxFieldInfo& F = FHeader.Fields[static_cast<std::size_t>(No - 1)];
    const std::uint8_t* P = Rec + F.Offset;
    // An all-zero field is NULL whatever its kind; a null Buffer only asks whether the field has a
    // value.
    if (IsPxBlank(P, F.Bytes)) return false;
    if (!Buffer) return true;
    switch (F.Type) {
        case pxfAlpha: {
            std::string Text = ToAnsi(DecodePxAlpha(P, F.Bytes));
            // DataSize counts the terminating zero, so longer text is cut to fit. Example:
            // DataSize 11 keeps 10 characters and the zero.
            const auto Max = static_cast<std::size_t>(std::max(Field.DataSize() - 1, 0));
            if (Text.size() > Max) Text.resize(Max);
            std::memcpy(Buffer, Text.c_str(), Text.size() + 1);
            return true;
        }
        case pxfBCD: {
            // pxlib's text of a BCD value is taken only when it is a decimal number.
            if (!FBcdDoc) FBcdDoc = std::make_unique<TPxDoc>();
            pxdoc_t* Doc = FBcdDoc->Doc;
            char* Text = nullptr;
            std::string Value;
            // The first byte holds the sign (0xC0 positive, 0x40 negative) and the field's decimals; pxlib
            // refuses another sign or scale but keeps the memory it took for the text.
            const bool SignRead = ((P[0] & 0xC0) == 0xC0 || (P[0] & 0xC0) == 0x40) && (P[0] & 0x3F) == F.SizeByte;
            if (Doc && SignRead && PX_get_data_bcd(Doc, const_cast<unsigned char*>(P), F.SizeByte, &Text) > 0 &&
                Text) {
                Value = Text;
                Doc->free(Doc, Text);
            }
            double V = 0;
            // When pxlib gave no text, Value stays empty, which both from_chars and IsDecimalText
            // reject, so an unreadable BCD raises instead of reading as zero.
            const auto [End, Error] = std::from_chars(Value.data(), Value.data() + Value.size(), V);
            if (!IsDecimalText(Value) || Error != std::errc() || End != Value.data() + Value.size())
                throw ENativeError(errParadoxFieldRead,
                                   Format("Cannot read field '%s' of record %d of the Paradox table '%s': %s",
                                          {Field.FieldName(), RecNoOf(Rec, FHeader.RecordSize) + 1, DisplayFileName(),
                                           "its BCD value does not read as a decimal number"}));
            // The value goes out as a double.
            std::memcpy(Buffer, &V, sizeof V);
            return true;
        }
        default:
            // The numbers, dates, times and bytes; a BLOB is read through CreateBlobStream.
            DecodePxScalar(F, P, Buffer);
            return true;
    }
}

void TParadoxTable::SetFieldData(TField&, const void*) { DatabaseError("Cannot modify a read-only dataset", this); }

std::unique_ptr<TStream> TParadoxTable::CreateBlobStream(TField& Field, TBlobStreamMode Mode) {
    // Only reading is allowed; a blank field or no current record gives an empty stream rather
    // than an error.
    if (Mode != bmRead) DatabaseError("Cannot modify a read-only dataset", this);
    const std::int32_t No = Field.FieldNo();
    if (No <= 0 || No > static_cast<std::int32_t>(FHeader.Fields.size()) ||
        !IsPxBlobType(FHeader.Fields[static_cast<std::size_t>(No - 1)].Type))
        DatabaseErrorFmt("Field '%s' is not a BLOB", {Field.DisplayName()}, this);
    const TPxFieldInfo& F = FHeader.Fields[static_cast<std::size_t>(No - 1)];
    const std::uint8_t* Rec = CurrentRecord();
    if (!Rec || IsPxBlank(Rec + F.Offset, F.Bytes)) return std::make_unique<TBytesStream>(std::string());
    std::string Data, Why;
    // A Memo also has its leader compared with the data; a missing reader or a value that cannot
    // be read whole raises with the reader's reason.
    if (!FMemo || !FMemo->Read(Rec + F.Offset, F.LeaderBytes(), F.Type == pxfMemo, Data, Why))
        throw ENativeError(errParadoxFieldRead,
                           Format("Cannot read field '%s' of record %d of the Paradox table '%s': %s",
                                  {Field.FieldName(), RecNoOf(Rec, FHeader.RecordSize) + 1, DisplayFileName(), Why}));
    // Only Memo text is converted to Windows-1252; other BLOBs keep their bytes.
    if (F.Type == pxfMemo) Data = ToAnsi(Data);
    return std::make_unique<TBytesStream>(std::move(Data));
}

}  // namespace host
