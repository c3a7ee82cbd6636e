/*
 * Keeps a rollback journal file beside a database: page images are gathered as records in a memory
 * buffer, written after a header that carries a random salt, and later replayed or invalidated.
 * Begin must come before AddRecord; AddRecord hands out room that the caller fills; WriteBuffer
 * stamps each pending record's salted CRC and writes it out. Invalidate, Restore and ForEachRecord
 * work on the header and records that were written. Fixed-size owner records from offset 0 list
 * page runs per slot, each slot guarded by a one-byte file lock at OwnerLockBase + Slot.
 */
#include "engine/storage/disk/KVRRollbackJournal.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRExcept.h"
#include "platform/SystemPolicy.h"

namespace {

// Load rejects any header whose first 8 bytes differ from these, and Invalidate zeroes exactly
// these bytes, so a cleared journal reads as no journal.
constexpr std::uint8_t Magic[8] = {'K', 'V', 'R', 'J', 'R', 'N', 'L', 1};
// Records gathered in memory past this many bytes are written out before more are added, so a commit of
// many pages holds a bounded part of its journal in memory.
constexpr std::size_t BufferBound = std::size_t{1} << 20;

std::uint32_t Crc(std::uint32_t Start, const std::uint8_t* Bytes, std::size_t Count) {
    return static_cast<std::uint32_t>(::crc32(Start, Bytes, static_cast<uInt>(Count)));
}

// The CRC covers the salt as 4 little-endian bytes, the first 16 header bytes (target, count,
// offset) and the image; it is stored at header byte 16, outside what it covers. Tying it to the
// salt makes a record written under another header fail the check.
std::uint32_t RecordCrc(std::uint32_t Salt, const std::uint8_t* Head, const std::uint8_t* Image, std::int32_t Count) {
    std::uint8_t S[4];
    StoreLE32(S, Salt);
    std::uint32_t C = Crc(0, S, 4);
    C = Crc(C, Head, 16);
    return Crc(C, Image, static_cast<std::size_t>(Count));
}

}  // namespace

// ---- TKVRJournalHeader --------------------------------------------------------------------------------

void TKVRJournalHeader::Store(std::uint8_t* P) const {
    // Zeroing first keeps unused gaps at zero, so the CRC over bytes 0..123 stored at 124 depends
    // only on the fields.
    std::memset(P, 0, Size);
    std::memcpy(P, Magic, sizeof Magic);
    StoreLE32(P + 8, Salt);
    StoreLE32(P + 12, PageSize);
    StoreLE64(P + 16, static_cast<std::uint64_t>(HeaderOffset));
    StoreLE64(P + 24, static_cast<std::uint64_t>(OldSize));
    std::memcpy(P + 32, Header.data(), Header.size());
    StoreLE32(P + 108, CheckCrc);
    StoreLE64(P + 112, FileID);
    StoreLE32(P + 124, Crc(0, P, 124));
}

bool TKVRJournalHeader::Load(const std::uint8_t* P) {
    // Magic and CRC are checked before any field is decoded; the offset and size checks come after
    // the fields are filled, so on False the object may be partly overwritten.
    if (std::memcmp(P, Magic, sizeof Magic) != 0 || Crc(0, P, 124) != LoadLE32(P + 124)) return false;
    Salt = LoadLE32(P + 8);
    PageSize = LoadLE32(P + 12);
    HeaderOffset = static_cast<std::int64_t>(LoadLE64(P + 16));
    OldSize = static_cast<std::int64_t>(LoadLE64(P + 24));
    std::memcpy(Header.data(), P + 32, Header.size());
    CheckCrc = LoadLE32(P + 108);
    FileID = LoadLE64(P + 112);
    return HeaderOffset >= 0 && OldSize >= 0;
}

// ---- TKVRRollbackJournal ------------------------------------------------------------------------------

std::uint64_t TKVRRollbackJournal::FileIDOf(int Descriptor) {
    struct stat St;
    if (Descriptor < 0 || ::fstat(Descriptor, &St) != 0) return 0;
    // Device bits shifted up by 40 and XORed with the inode; 0 for a negative descriptor or a
    // failing fstat.
    return (static_cast<std::uint64_t>(St.st_dev) << 40) ^ static_cast<std::uint64_t>(St.st_ino);
}

void TKVRRollbackJournal::Raise(std::int32_t Code, const char* What) {
    // The system error is taken before formatting so the message names the failing call's error.
    const int E = platform::GetLastError();
    throw EKVRException::Fmt(Code, "Cannot %s the rollback journal %s: %s",
                             {What, FFileName, platform::SysErrorMessage(E)});
}

bool TKVRRollbackJournal::Open(const std::string& DatabaseName, bool Writable) {
    Close();
    FFileName = NameOf(DatabaseName);
    if (!Writable) {
        // A journal some writer is still to create is no journal yet; one this user may not write is read.
        if (FFile.OpenPlain(FFileName, platform::TFile::TPlainOpen::Read)) return true;
        // Only a missing file answers False; any other failure to open for reading raises.
        if (platform::GetLastError() == ENOENT) return false;
        Raise(errJournalOpen, "open");
    }
    // Tested before opening, so that a journal this call creates gets its folder synced.
    const bool Existed = ::access(FFileName.c_str(), F_OK) == 0;
    if (!FFile.OpenPlain(FFileName, platform::TFile::TPlainOpen::OpenOrCreate)) Raise(errJournalOpen, "open");
    // A journal that a power loss could take away with its folder entry would protect nothing.
    if (!Existed && !platform::SyncFolderOf(FFileName)) {
        FFile.Close();
        Raise(errJournalOpen, "create");
    }
    return true;
}

void TKVRRollbackJournal::Close() {
    FFile.Close();
    Abandon();
    FHeaderWritten = false;
    // Write state goes back to that of a fresh journal; the file name stays for Remove.
    FEnd = RecordsOffset;
}

void TKVRRollbackJournal::Remove() {
    Close();
    // The unlink result is ignored; nothing is unlinked when no name was ever set.
    if (!FFileName.empty()) ::unlink(FFileName.c_str());
}

bool TKVRRollbackJournal::ReadHeader(TKVRJournalHeader& Header) {
    std::uint8_t B[TKVRJournalHeader::Size];
    std::int64_t Done = 0;
    if (!FFile.Read(B, HeaderOffset, sizeof B, Done)) Raise(errJournalRead, "read");
    // A file shorter than a header answers False rather than raising.
    return Done == sizeof B && Header.Load(B);
}

void TKVRRollbackJournal::Begin(const TKVRJournalHeader& Header) {
    FHeader = Header;
    // Never the salt of the journal before, whatever the random source gives: records a longer journal
    // left behind must fail their CRC under this one.
    const std::uint32_t Random = static_cast<std::uint32_t>(platform::Random(0x7FFFFFFF)) ^
                                 (static_cast<std::uint32_t>(platform::Random(0x7FFF)) << 17);
    // The sequence times an odd constant varies the salt between journals; if it still equals the
    // last salt, its complement cannot.
    FHeader.Salt = Random ^ (++FSequence * 0x9E3779B1u);
    if (FHeader.Salt == FLastSalt) FHeader.Salt = ~FHeader.Salt;
    FLastSalt = FHeader.Salt;
    FBegun = true;
    FHeaderWritten = false;
    FEnd = RecordsOffset;
    FBuffer.assign(TKVRJournalHeader::Size, 0);  // the header's room
    // No offset from an earlier journal may point into the fresh buffer.
    FPending.clear();
}

std::uint8_t* TKVRRollbackJournal::AddRecord(std::uint8_t Target, std::int64_t Offset, std::int32_t Count) {
    // The flush happens before the resize, so a pointer from an earlier AddRecord is only good
    // until the next call, as resize may also move the buffer.
    if (FBuffer.size() >= BufferBound) WriteBuffer();
    const std::size_t At = FBuffer.size();
    FBuffer.resize(At + RecordHeaderSize + static_cast<std::size_t>(Count));
    std::uint8_t* Head = FBuffer.data() + At;
    // Bytes 16..19 stay zero until WriteBuffer computes the CRC, after the caller has filled the
    // image.
    std::memset(Head, 0, RecordHeaderSize);
    Head[0] = Target;
    StoreLE32(Head + 4, static_cast<std::uint32_t>(Count));
    StoreLE64(Head + 8, static_cast<std::uint64_t>(Offset));
    FPending.push_back(At);
    return Head + RecordHeaderSize;
}

void TKVRRollbackJournal::WriteBuffer() {
    // CRCs are computed at write time, so image bytes filled after AddRecord are covered.
    for (const std::size_t At : FPending) {
        std::uint8_t* Head = FBuffer.data() + At;
        const auto Count = static_cast<std::int32_t>(LoadLE32(Head + 4));
        StoreLE32(Head + 16, RecordCrc(FHeader.Salt, Head, Head + RecordHeaderSize, Count));
    }
    if (!FHeaderWritten) {
        // The header goes with the first records in one write: Begin left its room at the buffer's front,
        // right before them.
        FHeader.Store(FBuffer.data());
        if (!FFile.Write(FBuffer.data(), HeaderOffset, static_cast<std::int64_t>(FBuffer.size())))
            Raise(errJournalWrite, "write");
        FHeaderWritten = true;
        // Records follow the header directly; FEnd is where the next buffer goes.
        FEnd = HeaderOffset + static_cast<std::int64_t>(FBuffer.size());
    } else if (!FBuffer.empty()) {
        if (!FFile.Write(FBuffer.data(), FEnd, static_cast<std::int64_t>(FBuffer.size()))) Raise(errJournalWrite, "write");
        FEnd += static_cast<std::int64_t>(FBuffer.size());
    }
    FBuffer.clear();
    FPending.clear();
}

void TKVRRollbackJournal::Write(bool SyncIt) {
    WriteBuffer();
    if (SyncIt) Sync();
}

void TKVRRollbackJournal::Sync() {
    if (!FFile.Flush()) Raise(errJournalSync, "sync");
}

void TKVRRollbackJournal::Invalidate(bool SyncIt) {
    // Only the magic is zeroed; the rest of the header and the records stay, so Restore can make
    // the same records valid again under the same salt.
    const std::uint8_t Zero[sizeof Magic] = {};
    if (!FFile.Write(Zero, HeaderOffset, sizeof Zero)) Raise(errJournalWrite, "write");
    FBegun = false;
    FHeaderWritten = false;
    FEnd = RecordsOffset;
    if (SyncIt) Sync();
}

// Rewrites the header from FHeader, undoing Invalidate while FHeader still holds the begun
// journal.
void TKVRRollbackJournal::Restore() {
    std::uint8_t B[TKVRJournalHeader::Size];
    FHeader.Store(B);
    if (!FFile.Write(B, HeaderOffset, sizeof B)) Raise(errJournalWrite, "write");
}

// Walks records from RecordsOffset and stops silently at the first that is cut short, has a field
// out of range, or fails the salted CRC; only read errors raise. With three records and the third
// half written, two are applied and the walk ends.
void TKVRRollbackJournal::ForEachRecord(const TKVRJournalHeader& Header, const TRecordVisitor& Apply) {
    std::int64_t Size = 0;
    if (!FFile.GetSize(Size)) Raise(errJournalRead, "read");
    std::vector<std::uint8_t> Image;
    for (std::int64_t At = RecordsOffset;;) {
        std::uint8_t Head[RecordHeaderSize];
        if (At + RecordHeaderSize > Size) return;
        std::int64_t Done = 0;
        if (!FFile.Read(Head, At, RecordHeaderSize, Done)) Raise(errJournalRead, "read");
        if (Done != RecordHeaderSize) return;
        const std::uint8_t Target = Head[0];
        const auto Count = static_cast<std::int32_t>(LoadLE32(Head + 4));
        const auto Offset = static_cast<std::int64_t>(LoadLE64(Head + 8));
        // A count above MaxImageSize ends the walk before any buffer of that size is allocated.
        if (Target > TargetJournal || Count < 1 || Count > MaxImageSize || Offset < 0) return;
        if (At + RecordHeaderSize + Count > Size) return;
        Image.resize(static_cast<std::size_t>(Count));
        if (!FFile.Read(Image.data(), At + RecordHeaderSize, Count, Done)) Raise(errJournalRead, "read");
        if (Done != Count || RecordCrc(Header.Salt, Head, Image.data(), Count) != LoadLE32(Head + 16)) return;
        Apply(Target, Offset, Image.data(), Count);
        At += RecordHeaderSize + Count;
    }
}

// ---- owner records ----

bool TKVRRollbackJournal::LockOwner(std::int32_t Slot) { return FFile.LockFile(OwnerLockBase + Slot, 1); }

void TKVRRollbackJournal::UnlockOwner(std::int32_t Slot) { FFile.UnlockFile(OwnerLockBase + Slot, 1); }

bool TKVRRollbackJournal::OwnerAlive(std::int32_t Slot) {
    platform::TLockState State = platform::TLockState::Free;
    // A lock test that fails counts as a live owner; a lock this process holds, or none, counts as
    // not alive.
    if (!FFile.TestLock(OwnerLockBase + Slot, 1, State)) return true;
    return State == platform::TLockState::OwnedByOther;
}

void TKVRRollbackJournal::ReadOwnerBytes(std::int32_t Slot, std::uint8_t* Out) {
    std::int64_t Done = 0;
    if (!FFile.Read(Out, std::int64_t{Slot} * OwnerRecordSize, OwnerRecordSize, Done)) Raise(errJournalRead, "read");
    // Bytes past the end of the file were never written: an empty record.
    std::memset(Out + Done, 0, static_cast<std::size_t>(OwnerRecordSize - Done));
}

std::vector<TKVRPageRun> TKVRRollbackJournal::ReadOwner(std::int32_t Slot) {
    std::vector<std::uint8_t> B(OwnerRecordSize);
    ReadOwnerBytes(Slot, B.data());
    std::vector<TKVRPageRun> Runs;
    const std::uint32_t Count = LoadLE32(B.data());
    // Layout: count at 0, CRC at 4, then per run First at 8 + 8i and Count at 12 + 8i; a bad count
    // or CRC gives no runs.
    if (Count == 0 || Count > static_cast<std::uint32_t>(MaxRuns)) return Runs;
    if (Crc(0, B.data() + 8, std::size_t{Count} * 8) != LoadLE32(B.data() + 4)) return Runs;
    Runs.resize(Count);
    for (std::uint32_t I = 0; I < Count; ++I) {
        Runs[I].First = static_cast<std::int32_t>(LoadLE32(B.data() + 8 + 8 * I));
        Runs[I].Count = static_cast<std::int32_t>(LoadLE32(B.data() + 12 + 8 * I));
    }
    return Runs;
}

void TKVRRollbackJournal::StoreOwner(const std::vector<TKVRPageRun>& Runs, std::uint8_t* Out) {
    std::memset(Out, 0, OwnerRecordSize);
    // Runs past MaxRuns are dropped; with none, the CRC is stored as 0, which ReadOwner never
    // checks since count 0 returns early.
    const std::size_t Count = std::min(Runs.size(), static_cast<std::size_t>(MaxRuns));
    StoreLE32(Out, static_cast<std::uint32_t>(Count));
    for (std::size_t I = 0; I < Count; ++I) {
        StoreLE32(Out + 8 + 8 * I, static_cast<std::uint32_t>(Runs[I].First));
        StoreLE32(Out + 12 + 8 * I, static_cast<std::uint32_t>(Runs[I].Count));
    }
    StoreLE32(Out + 4, Count == 0 ? 0 : Crc(0, Out + 8, Count * 8));
}

void TKVRRollbackJournal::WriteOwner(std::int32_t Slot, const std::vector<TKVRPageRun>& Runs) {
    std::vector<std::uint8_t> B(OwnerRecordSize);
    StoreOwner(Runs, B.data());
    WriteAt(B.data(), std::int64_t{Slot} * OwnerRecordSize, OwnerRecordSize);
}

void TKVRRollbackJournal::WriteAt(const void* Bytes, std::int64_t Offset, std::int32_t Count) {
    // Any write failure raises with the system error message.
    if (!FFile.Write(Bytes, Offset, Count)) Raise(errJournalWrite, "write");
}
