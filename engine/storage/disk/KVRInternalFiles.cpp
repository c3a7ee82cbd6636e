/*
 * Stores a growable byte content, an internal file, in a chain of database pages linked by their
 * next-page numbers, headed by a prefix at the start of the first page's data. The prefix holds
 * the stored size, the size before compression and the codec. The transacted variant goes through
 * a session page manager: every page it touches is lent, changed in place, marked dirty and
 * released. Content may be compressed as a whole on write and decompressed on read. The direct
 * variant reads and writes page parts straight through the disk page manager under the system
 * session, caches the chain's page numbers on open, and locks single bytes or regions.
 */
#include "engine/storage/disk/KVRInternalFiles.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRExcept.h"

// ---- TKVRInternalFilePrefix -----------------------------------------------------------------------------

void TKVRInternalFilePrefix::Store(std::uint8_t* P) const {
    // Layout: byte 0 the prefix size, bytes 1 to 4 the stored size, bytes 5 to 8 the uncompressed
    // size, both little-endian, and byte 9 the codec. Load reads back the same offsets.
    P[0] = PrefixSize;
    StoreLE32(P + 1, std::uint32_t(StoredSize));
    StoreLE32(P + 5, std::uint32_t(UncompressedSize));
    P[9] = Compression;
}

void TKVRInternalFilePrefix::Load(const std::uint8_t* P) {
    PrefixSize = P[0];
    StoredSize = std::int32_t(LoadLE32(P + 1));
    UncompressedSize = std::int32_t(LoadLE32(P + 5));
    Compression = P[9];
}

// Shared by both variants; each passes its own error code.
void RaiseInternalFileClosed(std::int32_t ErrorCode, const char* Operation) {
    throw EKVRException::Fmt(ErrorCode, "Cannot perform this operation (%s) on closed internal file", {Operation});
}

std::int32_t InternalFilePageCount(std::int32_t Size, std::int32_t DataSize) {
    // Pages needed for Size content bytes plus the prefix, rounded up; the sum is taken in 64 bits
    // so a size near the 32-bit limit cannot overflow. With a data size D, a size of D minus the
    // prefix fits one page and one byte more takes two. A negative size still yields one page,
    // because the first page always holds the prefix.
    const std::int64_t Bytes = std::int64_t(Size) + TKVRInternalFilePrefix::Size;
    return std::int32_t(std::max<std::int64_t>(1, (Bytes + DataSize - 1) / DataSize));
}

// ---- TKVRInternalDBTransactedAccessFile -----------------------------------------------------------------

namespace {

// Steps is the chain index that could not be reached.
[[noreturn]] void RaiseChainEnded(std::int32_t Steps) {
    throw EKVRException::Fmt(errInternalChainPage,
                             "Error getting %d-th table file page. Probably database is corrupted and needs repair.",
                             {Steps});
}

}  // namespace

TKVRInternalDBTransactedAccessFile::TKVRInternalDBTransactedAccessFile(TKVRPageManager& PageManager,
                                                                       std::uint16_t PageType)
    : FPageManager(PageManager), FPageType(PageType) {}

// A -1 leaves the file already opened in place, so DeleteFile(-1) deletes the current file.
void TKVRInternalDBTransactedAccessFile::SetStartPageNo(std::int32_t PageNo) {
    if (PageNo != -1) FStartPageNo = PageNo;
}

void TKVRInternalDBTransactedAccessFile::CheckOpened(const char* Operation) const {
    if (FStartPageNo == -1) RaiseInternalFileClosed(errInternalFileClosed, Operation);
}

std::int32_t TKVRInternalDBTransactedAccessFile::GetPageCount(std::int32_t Size) const {
    return InternalFilePageCount(Size, FPageManager.PageDataSize());
}

// CheckActual and the file's page type are passed through to the page manager on each lend.
TKVRLentPage TKVRInternalDBTransactedAccessFile::LendPage(std::int32_t SessionID, std::int32_t PageNo,
                                                          bool CheckActual) {
    return TKVRLentPage(FPageManager.GetPage(SessionID, PageNo, CheckActual, FPageType));
}

void TKVRInternalDBTransactedAccessFile::CreateFile(std::int32_t SessionID) {
    if (FStartPageNo != -1)
        throw EKVRException::Fmt(errInternalFileExists, "Cannot create Internal file. File already exists. StartPageNo=%d",
                                 {FStartPageNo});
    // The new first page holds a default prefix; its next-page number is left as AddPage set it.
    TKVRLentPage First(FPageManager.AddPage(SessionID, FPageType));
    TKVRInternalFilePrefix().Store(First->GetData());
    FStartPageNo = First->PageNo();
    First.Release();
}

void TKVRInternalDBTransactedAccessFile::RemoveChain(std::int32_t SessionID, std::int32_t PageNo,
                                                     std::int32_t Count, std::unordered_set<std::int32_t> Seen) {
    // Count < 0 removes to the chain's end. Seen is taken by value, so pages the caller passes in
    // act as stops, and a chain that loops back on itself stops at the first repeat.
    for (std::int32_t Removed = 0; PageNo != -1 && (Count < 0 || Removed < Count) && Seen.insert(PageNo).second;
         ++Removed) {
        TKVRLentPage Page = LendPage(SessionID, PageNo, true);
        const std::int32_t Next = Page->GetNextPageNo();
        // The next-page number is read and the page released before RemovePage, so the removed
        // page is not still lent.
        Page.Release();
        FPageManager.RemovePage(SessionID, PageNo);
        PageNo = Next;
    }
}

void TKVRInternalDBTransactedAccessFile::DeleteFile(std::int32_t SessionID, std::int32_t StartPageNo) {
    // StartPageNo may be -1 to delete the file already open; CheckOpened then raises when neither
    // is set.
    SetStartPageNo(StartPageNo);
    CheckOpened("DeleteFile");
    RemoveChain(SessionID, FStartPageNo, -1, {});
    FStartPageNo = -1;
}

void TKVRInternalDBTransactedAccessFile::ResetFile(std::int32_t SessionID) {
    if (FStartPageNo == -1) throw EKVRException(errInternalResetNoPage, "Invalid page number");
    TKVRLentPage First;
    {
        // The guard turns the type check back on when the block ends, including when LendPage
        // throws, so the skip never outlives this one read.
        struct TSkipTypeCheck {
            TKVRPageManager& Manager;
            ~TSkipTypeCheck() { Manager.SetSkipPageTypeCheck(false); }
        } Skip{FPageManager};
        FPageManager.SetSkipPageTypeCheck(true);
        First = LendPage(SessionID, FStartPageNo, true);
    }
    // The page keeps the stamp it was read with, so that the cross-process check does not take the reset
    // for a stale copy; it joins the session's changes, so that other sessions never see it uncommitted.
    const std::int32_t Stamp = First->GetVersionStamp();
    // Only the first page is reinitialized here, with a default prefix that gives the file an
    // empty content.
    First->InitHeader();
    First->SetVersionStamp(Stamp);
    First->SetPageType(FPageType);
    TKVRInternalFilePrefix().Store(First->GetData());
    First->SetDirty(true);
    First.Release();
}

std::int32_t TKVRInternalDBTransactedAccessFile::GetChainPageNo(std::int32_t SessionID, std::int32_t Index) {
    return WalkChain(SessionID, Index, nullptr);
}

// Follows next-page numbers Index times and returns the page found; Index 0 returns the start page
// without reading it. Passed, when given, gets every page number on the way, the start included.
std::int32_t TKVRInternalDBTransactedAccessFile::WalkChain(std::int32_t SessionID, std::int32_t Index,
                                                           std::unordered_set<std::int32_t>* Passed) {
    std::int32_t PageNo = FStartPageNo;
    if (Passed) Passed->insert(PageNo);
    for (std::int32_t Step = 0; Step < Index; ++Step) {
        TKVRLentPage Page = LendPage(SessionID, PageNo, true);
        PageNo = Page->GetNextPageNo();
        Page.Release();
        // Raises when the chain ends before Index, naming the step that failed, so a caller never
        // gets -1 as a page number.
        if (PageNo == -1)
            RaiseChainEnded(Step + 1);
        if (Passed) Passed->insert(PageNo);
    }
    return PageNo;
}

// Reads the prefix from the first page only; nothing past it is touched.
void TKVRInternalDBTransactedAccessFile::GetSize(std::int32_t SessionID, std::int32_t& StoredSize, bool CheckActual,
                                                 bool& JustRead, std::uint8_t& Compression,
                                                 std::int32_t& UncompressedSize) {
    CheckOpened("GetSize");
    TKVRLentPage First = LendPage(SessionID, FStartPageNo, CheckActual);
    TKVRInternalFilePrefix Prefix;
    Prefix.Load(First->GetData());
    JustRead = First->JustRead();  // before the return clears it
    First.Release();
    StoredSize = Prefix.StoredSize;
    Compression = Prefix.Compression;
    UncompressedSize = Prefix.UncompressedSize;
}

std::int32_t TKVRInternalDBTransactedAccessFile::GetUncompressedSize(std::int32_t SessionID) {
    std::int32_t StoredSize, UncompressedSize;
    bool JustRead;
    std::uint8_t Compression;
    GetSize(SessionID, StoredSize, true, JustRead, Compression, UncompressedSize);
    return UncompressedSize;
}

void TKVRInternalDBTransactedAccessFile::SetSize(std::int32_t SessionID, std::int32_t StoredSize,
                                                 std::uint8_t Compression, std::int32_t UncompressedSize) {
    CheckOpened("SetSize");
    TKVRLentPage First = LendPage(SessionID, FStartPageNo, true);
    TKVRInternalFilePrefix Prefix;
    Prefix.Load(First->GetData());
    // A negative stored size in the prefix is taken as equal to the new one, so the chain is
    // neither grown nor cut and only the prefix is rewritten.
    const std::int32_t Old = Prefix.StoredSize < 0 ? StoredSize : Prefix.StoredSize;
    const std::int32_t OldPages = GetPageCount(Old);
    const std::int32_t NewPages = GetPageCount(StoredSize);
    // For example, 2 pages now and 4 wanted: the last page, index 1, is lent and two new pages are
    // linked after it one by one, each marking its predecessor dirty.
    if (NewPages > OldPages) {
        TKVRLentPage Previous = LendPage(SessionID, GetChainPageNo(SessionID, OldPages - 1), true);
        for (std::int32_t I = OldPages; I < NewPages; ++I) {
            TKVRLentPage Added(FPageManager.AddPage(SessionID, FPageType));
            Previous->SetNextPageNo(Added->PageNo());
            Previous->SetDirty(true);
            Previous = std::move(Added);  // returns the previous page
        }
        Previous.Release();
    } else if (NewPages < OldPages) {
        // A damaged chain may run back into the pages kept: the removal stops there rather than take
        // a page the file still uses.
        std::unordered_set<std::int32_t> Kept;
        // From 5 pages down to 2: the walk to index 1 records the two kept pages, the link after
        // the second is cut, and at most 3 pages are removed from the cut-off on.
        TKVRLentPage Last = LendPage(SessionID, WalkChain(SessionID, NewPages - 1, &Kept), true);
        const std::int32_t CutOff = Last->GetNextPageNo();
        Last->SetNextPageNo(-1);
        Last->SetDirty(true);
        Last.Release();
        // The cut-off may be -1 when the chain was already shorter; RemoveChain then removes
        // nothing.
        RemoveChain(SessionID, CutOff, OldPages - NewPages, std::move(Kept));
    }
    // The prefix is rewritten last, on the first page lent at the start, so it is stored whichever
    // branch ran.
    Prefix.PrefixSize = TKVRInternalFilePrefix::Size;
    Prefix.StoredSize = StoredSize;
    Prefix.UncompressedSize = UncompressedSize;
    Prefix.Compression = Compression;
    Prefix.Store(First->GetData());
    First->SetDirty(true);
    First.Release();
}

// Hands Count content bytes to OnChunk as (source, offset into the content, length) and returns
// how many were handed; less than Count means the chain ended or looped first. Count 0 reads no
// page.
template <typename F>
std::int32_t TKVRInternalDBTransactedAccessFile::ReadChain(std::int32_t SessionID, bool CheckActual, std::int32_t Count,
                                                           F&& OnChunk) {
    const std::int32_t DataSize = FPageManager.PageDataSize();
    std::unordered_set<std::int32_t> Seen;  // a chain running in a circle ends where it meets itself
    std::int32_t Done = 0;
    // The content starts after the prefix on the first page and at offset 0 on every later page.
    std::int32_t Offset = TKVRInternalFilePrefix::Size;
    std::int32_t PageNo = FStartPageNo;
    while (Done < Count && PageNo != -1 && Seen.insert(PageNo).second) {
        TKVRLentPage Page = LendPage(SessionID, PageNo, CheckActual);
        // With a data size D and a prefix of P bytes, the first chunk is at most D - P, every
        // later one at most D.
        const std::int32_t Chunk = std::min(DataSize - Offset, Count - Done);
        OnChunk(Page->GetData() + Offset, Done, Chunk);
        Done += Chunk;
        PageNo = Page->GetNextPageNo();
        Page.Release();
        Offset = 0;
    }
    return Done;
}

namespace {

// Raises when the chain handed over fewer bytes than wanted; Wanted is repeated as the count in
// the message.
void CheckChainRead(std::int32_t Wanted, std::int32_t Read) {
    if (Read < Wanted)
        throw EKVRException::Fmt(errInternalReadShort, "Cannot Read %d bytes from internal file. Read=%d, Count=%d",
                                 {Wanted, Read, Wanted});
}

[[noreturn]] void RaiseDecompress(const std::string& Reason) {
    throw EKVRException::Fmt(errInternalDecompression, "Table file decompression error. Possible table corruption (%s)",
                             {Reason});
}

}  // namespace

// Reads the StoredSize compressed bytes of the chain into one block; a non-positive size raises as
// a decompression error before any page is read.
TKVRMemBlock TKVRInternalDBTransactedAccessFile::ReadStored(std::int32_t SessionID, bool CheckActual,
                                                            std::int32_t StoredSize) {
    if (StoredSize <= 0) RaiseDecompress(host::Format("stored size %d", {StoredSize}));
    // The size comes from the file: the block grows only as far as the chain really reaches.
    std::int32_t Capacity = std::min(StoredSize, FPageManager.PageDataSize() * 16);
    TKVRMemBlock Stored(Capacity);
    const auto Append = [&](const std::uint8_t* From, std::int32_t At, std::int32_t Chunk) {
        // The block never grows past StoredSize, and ReadChain never asks for more, so At + Chunk
        // <= StoredSize. As At <= Capacity, the new capacity 2 * Capacity + Chunk, capped at
        // StoredSize, always covers the chunk in one step. With a data size of 4056 the start is
        // 64896 bytes; a chunk of 4056 past that grows it to 133848.
        if (At + Chunk > Capacity) {
            Capacity = std::int32_t(std::min<std::int64_t>(StoredSize, std::int64_t(Capacity) * 2 + Chunk));
            Stored.Realloc(Capacity);
        }
        std::memcpy(Stored.Data() + At, From, std::size_t(Chunk));
    };
    CheckChainRead(StoredSize, ReadChain(SessionID, CheckActual, StoredSize, Append));
    return Stored;
}

TKVRCodecBuffer TKVRInternalDBTransactedAccessFile::Decompress(std::uint8_t Compression, const TKVRMemBlock& Stored,
                                                               std::int32_t StoredSize, std::int32_t UncompressedSize,
                                                               std::int32_t MinSize, std::int32_t& OutSize) {
    // DecompressBuffer allocates Out and returns the decompressed length in OutSize; once it
    // succeeds, the buffer is owned by the TKVRCodecBuffer returned.
    void* Out = nullptr;
    OutSize = UncompressedSize;
    if (!DecompressBuffer(Compression, Stored.Data(), StoredSize, Out, OutSize))
        RaiseDecompress(GetLastCompressionError());
    TKVRCodecBuffer Plain(static_cast<std::uint8_t*>(Out));
    // A negative length is counted as zero, so a codec reporting one fails the MinSize check
    // rather than passing a negative count on.
    OutSize = std::max(OutSize, 0);
    if (OutSize < MinSize)
        RaiseDecompress(host::Format("%d bytes decompressed, %d expected", {OutSize, UncompressedSize}));
    return Plain;
}

// Copies the first Size bytes of the content into Buffer; Size 0 is allowed and copies nothing.
void TKVRInternalDBTransactedAccessFile::ReadFile(std::int32_t SessionID, void* Buffer, bool CheckActual,
                                                  std::int32_t Size) {
    CheckOpened("ReadFile");
    std::int32_t StoredSize, UncompressedSize;
    bool JustRead;
    std::uint8_t Compression;
    GetSize(SessionID, StoredSize, CheckActual, JustRead, Compression, UncompressedSize);
    // Uncompressed content is the stored bytes themselves: neither size may promise more than the other.
    const std::int32_t Available = Compression == 0 ? std::min(StoredSize, UncompressedSize) : UncompressedSize;
    if (Available < Size || Size < 0)
        throw EKVRException::Fmt(errInternalReadTooLong, "Cannot Read internal file. FileSize=%d. ReadSize=%d",
                                 {Available, Size});
    // Uncompressed content is copied page by page straight from the chain into Buffer, with no
    // block in between.
    if (Compression == 0) {
        auto* Dest = static_cast<std::uint8_t*>(Buffer);
        const auto Copy = [Dest](const std::uint8_t* From, std::int32_t At, std::int32_t Chunk) {
            std::memcpy(Dest + At, From, std::size_t(Chunk));
        };
        CheckChainRead(Size, ReadChain(SessionID, CheckActual, Size, Copy));
        return;
    }
    // Compressed content is read and decompressed whole even when fewer bytes are wanted, as the
    // codec works on the full stored block; at least Size bytes must come out.
    const TKVRMemBlock Stored = ReadStored(SessionID, CheckActual, StoredSize);
    std::int32_t PlainSize;
    const TKVRCodecBuffer Plain = Decompress(Compression, Stored, StoredSize, UncompressedSize, Size, PlainSize);
    if (Size > 0) std::memcpy(Buffer, Plain.get(), std::size_t(Size));
}

// Replaces Content with the whole content; errors raised name the operation ReadFile.
void TKVRInternalDBTransactedAccessFile::ReadContent(std::int32_t SessionID, bool CheckActual,
                                                     std::vector<std::uint8_t>& Content) {
    CheckOpened("ReadFile");
    std::int32_t StoredSize, UncompressedSize;
    bool JustRead;
    std::uint8_t Compression;
    GetSize(SessionID, StoredSize, CheckActual, JustRead, Compression, UncompressedSize);
    Content.clear();
    if (Compression == 0) {
        // The lesser of the two sizes bounds the copy, as in ReadFile.
        const std::int32_t Size = std::min(StoredSize, UncompressedSize);
        if (Size < 0)
            throw EKVRException::Fmt(errInternalReadTooLong, "Cannot Read internal file. FileSize=%d. ReadSize=%d",
                                     {Size, Size});
        const auto Append = [&Content](const std::uint8_t* From, std::int32_t, std::int32_t Chunk) {
            Content.insert(Content.end(), From, From + Chunk);
        };
        CheckChainRead(Size, ReadChain(SessionID, CheckActual, Size, Append));
        return;
    }
    const TKVRMemBlock Stored = ReadStored(SessionID, CheckActual, StoredSize);
    std::int32_t PlainSize;
    const TKVRCodecBuffer Plain =
        Decompress(Compression, Stored, StoredSize, UncompressedSize, UncompressedSize, PlainSize);
    // PlainSize is what the codec reported and may exceed the uncompressed size from the prefix;
    // all of it is kept.
    Content.assign(Plain.get(), Plain.get() + PlainSize);
}

// Replaces the content with Size bytes from Buffer, compressed first when Compression is not zero.
// SetSize resizes the chain and rewrites the prefix before any data is written.
void TKVRInternalDBTransactedAccessFile::WriteFile(std::int32_t SessionID, const void* Buffer, std::uint8_t Level,
                                                   std::uint8_t Compression, std::int32_t Size) {
    CheckOpened("WriteFile");
    const std::uint8_t* Data = static_cast<const std::uint8_t*>(Buffer);
    std::int32_t StoredSize = Size;
    TKVRCodecBuffer Compressed;
    if (Size <= 0) Compression = 0;  // nothing to compress: an empty content is stored as it is
    if (Compression != 0) {
        void* Out = nullptr;
        if (!CompressBuffer(Compression, Level, Buffer, Size, Out, StoredSize))
            throw EKVRException(errInternalCompression, "Table file compression error");
        Compressed.reset(static_cast<std::uint8_t*>(Out));
        Data = Compressed.get();
    }
    // The uncompressed size is recorded as Size even when nothing is compressed, so ReadFile's
    // minimum of the two sizes holds.
    SetSize(SessionID, StoredSize, Compression, Size);

    const std::int32_t DataSize = FPageManager.PageDataSize();
    const std::int32_t Pages = GetPageCount(StoredSize);
    std::int32_t Done = 0;
    std::int32_t Offset = TKVRInternalFilePrefix::Size;
    std::int32_t PageNo = FStartPageNo;
    // The loop runs over every page the new stored size needs, so each of them is marked dirty. A
    // chain shorter than SetSize left it raises at the first missing page.
    for (std::int32_t I = 0; I < Pages; ++I) {
        if (PageNo == -1)
            RaiseChainEnded(I);
        TKVRLentPage Page = LendPage(SessionID, PageNo, true);
        const std::int32_t Chunk = std::min(DataSize - Offset, StoredSize - Done);
        // Chunk is zero for an empty content; the first page is still marked dirty, its prefix
        // having just been written.
        if (Chunk > 0) std::memcpy(Page->GetData() + Offset, Data + Done, std::size_t(Chunk));
        Done += Chunk;
        Page->SetDirty(true);
        PageNo = Page->GetNextPageNo();
        Page.Release();
        Offset = 0;
    }
}

// ---- TKVRInternalDBDirectAccessFile ---------------------------------------------------------------------

TKVRInternalDBDirectAccessFile::TKVRInternalDBDirectAccessFile(TKVRDiskPageManager& PageManager,
                                                               std::uint16_t PageType)
    : FPageManager(PageManager), FPageType(PageType) {}

// As in the transacted file, a -1 keeps the file already opened.
void TKVRInternalDBDirectAccessFile::SetStartPageNo(std::int32_t PageNo) {
    if (PageNo != -1) FStartPageNo = PageNo;
}

void TKVRInternalDBDirectAccessFile::CheckOpened(const char* Operation) const {
    if (FStartPageNo == -1) RaiseInternalFileClosed(errDirectFileClosed, Operation);
}

std::int32_t TKVRInternalDBDirectAccessFile::GetPageCount(std::int32_t Size) const {
    return InternalFilePageCount(Size, FPageManager.PageDataSize());
}

// Allocates every page for Size bytes at once under the system session, so later direct writes
// never need to add pages. Only the stored size is set in the prefix; the other fields keep their
// defaults.
void TKVRInternalDBDirectAccessFile::CreateFile(std::int32_t Size) {
    if (FStartPageNo != -1)
        throw EKVRException::Fmt(errDirectFileExists, "Cannot create Internal file. File already exists. StartPageNo=%d",
                                 {FStartPageNo});
    if (Size < 0) throw EKVRException::Fmt(errInternalFileSize, "Invalid internal file size: %d", {Size});
    TKVRLentPage Previous(FPageManager.AddPage(KVRSystemSessionID, FPageType));
    // Each page is marked not encryptable, so its bytes on disk are the ones ReadPagePart and
    // WritePagePart move.
    Previous->SetEncryptable(false);
    TKVRInternalFilePrefix Prefix;
    Prefix.StoredSize = Size;
    Prefix.Store(Previous->GetData());
    const std::int32_t First = Previous->PageNo();
    for (std::int32_t I = 1; I < GetPageCount(Size); ++I) {
        TKVRLentPage Added(FPageManager.AddPage(KVRSystemSessionID, FPageType));
        Added->SetEncryptable(false);
        Previous->SetNextPageNo(Added->PageNo());
        Previous->SetDirty(true);
        Previous = std::move(Added);
    }
    Previous.Release();
    FStartPageNo = First;
    FSize = Size;
}

// Reads the page header from the file without lending the page. With SkipFirstByte, header byte 0
// is left as the caller holds it and the read starts at offset 1. A page of another type raises,
// so a wrong page number is never followed or removed.
void TKVRInternalDBDirectAccessFile::ReadPageHeader(std::int32_t PageNo, std::uint8_t* Header, bool SkipFirstByte) {
    const std::uint16_t From = SkipFirstByte ? 1 : 0;
    FPageManager.ReadPagePart(Header + From, PageNo, std::uint16_t(TKVRPageHeader::Size - From), From);
    const std::uint16_t Found = TKVRPageHeader::GetPageType(Header);
    if (Found != FPageType)
        throw EKVRException::Fmt(errDirectInvalidPageType, "Invalid PageType found: %d but expecting: %d",
                                 {std::int32_t(Found), std::int32_t(FPageType)});
}

// Each header is read before its page is removed, as the next-page number comes from it. The
// cached page list and size are cleared at the end.
void TKVRInternalDBDirectAccessFile::DeleteFile(std::int32_t StartPageNo) {
    SetStartPageNo(StartPageNo);
    CheckOpened("DeleteFile");
    std::unordered_set<std::int32_t> Seen;  // a damaged chain never removes a page twice
    std::uint8_t Header[TKVRPageHeader::Size];
    for (std::int32_t PageNo = FStartPageNo; PageNo != -1 && Seen.insert(PageNo).second;) {
        ReadPageHeader(PageNo, Header, false);
        FPageManager.RemovePage(KVRSystemSessionID, PageNo);
        PageNo = TKVRPageHeader::GetNextPageNo(Header);
    }
    FStartPageNo = -1;
    FSize = 0;
    FPageList.SetCount(0);
}

// Opens the file at StartPageNo, or reopens the current one for -1, and caches its page list.
void TKVRInternalDBDirectAccessFile::OpenFile(std::int32_t StartPageNo) {
    SetStartPageNo(StartPageNo);
    ReadPageList();
}

// The stored size is read from disk on every call, so it reflects direct writes of other handles.
std::int32_t TKVRInternalDBDirectAccessFile::GetSize() {
    CheckOpened("GetSize");
    std::uint8_t Bytes[TKVRInternalFilePrefix::Size];
    FPageManager.ReadPagePart(Bytes, FStartPageNo, TKVRInternalFilePrefix::Size, TKVRPageHeader::Size);
    TKVRInternalFilePrefix Prefix;
    Prefix.Load(Bytes);
    return Prefix.StoredSize;
}

// Collects the chain's page numbers, as many as the stored size needs, into FPageList, which
// LocatePosition and Transfer index by page. A chain that ends early or repeats a page raises.
void TKVRInternalDBDirectAccessFile::ReadPageList() {
    const std::int32_t Stored = GetSize();
    if (Stored < 0) throw EKVRException::Fmt(errInternalFileSize, "Invalid internal file size: %d", {Stored});
    const std::int32_t Pages = GetPageCount(Stored);
    FPageList.SetCount(0);
    // Zeroed once so byte 0, skipped by each ReadPageHeader, holds a known value.
    std::uint8_t Header[TKVRPageHeader::Size] = {};
    std::int32_t PageNo = FStartPageNo;
    for (std::int32_t I = 0; I < Pages; ++I) {
        if (PageNo == -1 || FPageList.Contains(PageNo)) RaiseChainEnded(I);
        ReadPageHeader(PageNo, Header, true);
        FPageList.Append(PageNo);
        PageNo = TKVRPageHeader::GetNextPageNo(Header);
    }
    // A one-page file addresses every data byte of its page, whatever size it was created with.
    FSize = Pages == 1 && PageNo == -1 ? FPageManager.PageDataSize() - TKVRInternalFilePrefix::Size : Stored;
}

// Maps a content position to a page and a byte offset within that page, the page header included.
// Were the data size 100 and the prefix 10 bytes, position 95 gives Q = 105: list index 1, offset
// header size + 5. Positions outside 0 .. FSize - 1 or past the page list raise.
void TKVRInternalDBDirectAccessFile::LocatePosition(std::int32_t Position, std::int32_t& PageNo,
                                                    std::int32_t& PageOffset) const {
    const std::int32_t DataSize = FPageManager.PageDataSize();
    if (Position < 0 || Position >= FSize || (Position + TKVRInternalFilePrefix::Size) / DataSize >= FPageList.Count())
        throw EKVRException::Fmt(errDirectSeekBeyondEnd, "Seek position bigger then file size. FileSize=%d. Position=%d",
                                 {FSize, Position});
    const std::int32_t Q = Position + TKVRInternalFilePrefix::Size;
    PageNo = FPageList[Q / DataSize];
    PageOffset = TKVRPageHeader::Size + Q % DataSize;
}

// Moves Count bytes from Position on, page by page, calling PagePart with the page number, chunk
// length, page offset and bytes done so far. Count <= 0 does nothing, not even the position check.
template <typename F>
void TKVRInternalDBDirectAccessFile::Transfer(std::int32_t Count, std::int32_t Position, F&& PagePart) {
    if (Count <= 0) return;
    std::int32_t PageNo, Offset;
    LocatePosition(Position, PageNo, Offset);
    const std::int32_t DataSize = FPageManager.PageDataSize();
    std::int32_t Index = (Position + TKVRInternalFilePrefix::Size) / DataSize;
    std::int32_t Done = 0;
    while (Done < Count) {
        if (Index >= FPageList.Count())
            throw EKVRException::Fmt(errDirectReadAfterEnd,
                                     "Cannot read after end of file. FileSize=%d. Position=%d, Count=%d",
                                     {FSize, Position, Count});
        // PageSize - Offset is what is left of the page after Offset; every page after the first
        // starts right after the header.
        const std::int32_t Chunk = std::min(FPageManager.PageSize() - Offset, Count - Done);
        PagePart(FPageList[Index], std::uint16_t(Chunk), std::uint16_t(Offset), Done);
        Done += Chunk;
        ++Index;
        Offset = TKVRPageHeader::Size;
    }
}

void TKVRInternalDBDirectAccessFile::DirectReadBuffer(void* Buffer, std::int32_t Count, std::int32_t Position) {
    CheckOpened("DirectReadBuffer");
    auto* Dest = static_cast<std::uint8_t*>(Buffer);
    Transfer(Count, Position, [&](std::int32_t PageNo, std::uint16_t Chunk, std::uint16_t Offset, std::int32_t Done) {
        FPageManager.ReadPagePart(Dest + Done, PageNo, Chunk, Offset);
    });
}

// The bound is the stored size read from disk, not FSize, and the end is summed in 64 bits so
// Position + Count cannot overflow.
void TKVRInternalDBDirectAccessFile::DirectWriteBuffer(const void* Buffer, std::int32_t Count, std::int32_t Position) {
    CheckOpened("DirectWriteBuffer");
    const std::int32_t Stored = GetSize();
    if (std::int64_t(Position) + Count > Stored || Position < 0 || Count < 0)
        throw EKVRException::Fmt(errDirectWriteAfterEnd,
                                 "Cannot write after end of file. FileSize=%d. Position=%d, Count=%d",
                                 {Stored, Position, Count});
    const auto* From = static_cast<const std::uint8_t*>(Buffer);
    Transfer(Count, Position, [&](std::int32_t PageNo, std::uint16_t Chunk, std::uint16_t Offset, std::int32_t Done) {
        FPageManager.WritePagePart(From + Done, PageNo, Chunk, Offset);
    });
}

// Locks byte 0 of the start page as a lock on the whole file; UnlockFile releases that same byte.
bool TKVRInternalDBDirectAccessFile::LockFile() {
    CheckOpened("LockFile");
    return FPageManager.LockPageByte(FStartPageNo, 0);
}

bool TKVRInternalDBDirectAccessFile::UnlockFile() {
    CheckOpened("UnlockFile");
    return FPageManager.UnlockPageByte(FStartPageNo, 0);
}

// Locks the page byte that holds content position Position; out-of-range positions raise through
// LocatePosition.
bool TKVRInternalDBDirectAccessFile::LockByte(std::int32_t Position) {
    CheckOpened("LockByte");
    std::int32_t PageNo, Offset;
    LocatePosition(Position, PageNo, Offset);
    return FPageManager.LockPageByte(PageNo, Offset);
}

bool TKVRInternalDBDirectAccessFile::UnlockByte(std::int32_t Position) {
    CheckOpened("UnlockByte");
    std::int32_t PageNo, Offset;
    LocatePosition(Position, PageNo, Offset);
    return FPageManager.UnlockPageByte(PageNo, Offset);
}

bool TKVRInternalDBDirectAccessFile::IsByteLocked(std::int32_t Position) {
    CheckOpened("IsByteLocked");
    std::int32_t PageNo, Offset;
    LocatePosition(Position, PageNo, Offset);
    return FPageManager.IsPageByteLocked(PageNo, Offset);
}

// True when any byte of Position .. Position + Count - 1 is locked; Count <= 0 gives false. Both
// ends are located first, so a region reaching past the file raises.
bool TKVRInternalDBDirectAccessFile::IsRegionLocked(std::int32_t Position, std::int32_t Count) {
    CheckOpened("IsRegionLocked");
    if (Count <= 0) return false;
    std::int32_t FirstPage, FirstOffset, LastPage, LastOffset;
    LocatePosition(Position, FirstPage, FirstOffset);
    LocatePosition(std::int32_t(std::min<std::int64_t>(std::int64_t(Position) + Count - 1, INT32_MAX)), LastPage,
                   LastOffset);
    const std::int32_t DataSize = FPageManager.PageDataSize();
    const std::int32_t FirstIndex = (Position + TKVRInternalFilePrefix::Size) / DataSize;
    const std::int32_t LastIndex = (Position + Count - 1 + TKVRInternalFilePrefix::Size) / DataSize;
    // Each page is checked over the part of the region it holds: the first from FirstOffset, the
    // last up to LastOffset inclusive, and pages between from the header's end to the page's last
    // byte.
    for (std::int32_t Index = FirstIndex; Index <= LastIndex; ++Index) {
        const std::int32_t From = Index == FirstIndex ? FirstOffset : TKVRPageHeader::Size;
        const std::int32_t To = Index == LastIndex ? LastOffset : FPageManager.PageSize() - 1;
        if (FPageManager.IsPageRegionLocked(FPageList[Index], From, To - From + 1)) return true;
    }
    return false;
}
