#include "engine/storage/disk/KVRDatabasePrefix.h"

#include <cmath>
#include <cstring>

#include "engine/foundation/KVRCompression.h"
#include "engine/foundation/KVRDecUtil.h"
#include "engine/foundation/KVRExcept.h"

namespace {

constexpr const char* NotOpenedText = "Error - database file is not opened.";
constexpr const char* DatabaseLockedText = "Database is locked";

// The lock area's Size must at least cover its two lock bytes.
constexpr std::int16_t MinLockAreaSize = KVRDatabaseLockByte + 1;

void CheckOpen(const TKVRDatabaseFile& File, std::int32_t ErrorCode) {
    if (!File.Opened()) throw EKVRException(ErrorCode, NotOpenedText);
}

[[noreturn]] void RaiseInvalidFormat() { throw EKVRException(errInvalidDatabaseFormat, "Invalid database format"); }

}  // namespace

void TKVRDatabasePrefix::CreatePrefix(std::uint16_t PageSize, std::uint16_t PagesPerExtent,
                                      const TKVRPassword& Password) {
    if (PageSize < KVRMinPageSize || PagesPerExtent < 1) RaiseInvalidFormat();
    Header = TKVRDatabaseFileHeader{};
    Header.PageSize = PageSize;
    Header.PagesPerExtent = PagesPerExtent;
    PasswordBlock = TKVRPasswordCheckBlock{};
    if (!Password.Password.empty()) {
        Header.Encrypted = KVREncryptedMark;
        PasswordBlock.CipherAlgorithm = Password.CipherID;
        for (std::uint8_t& B : PasswordBlock.Check) B = static_cast<std::uint8_t>(platform::RandomRange(0, 255));
        PasswordBlock.CheckCrc = CalcCrc32(0, PasswordBlock.Check.data(), KVRPasswordCheckSize);
        // A block that could not be enciphered must never be stored as if it were.
        if (!EncryptData(Password.CipherID, PasswordBlock.Check.data(), KVRPasswordCheckSize, Password.Password))
            throw EKVRException::Fmt(errEncipherCheckBlock, "Cannot encipher the password check block with cipher %d",
                                     {Password.CipherID});
    }
    LockArea = TKVRLockArea{};
    FixValues();
    FHeaderOffset = 0;
    FPasswordBlockOffset = KVRDefaultPasswordBlockOffset;
    FLockAreaOffset = KVRDefaultLockAreaOffset;
    FNextObjectIDOffset = KVRDefaultNextObjectIDOffset;
    FPagesOffset = KVRDefaultPagesOffset;
    WriteHeader();
    WritePasswordBlock();
    WriteLockArea();
    InitNextObjectID();
}

void TKVRDatabasePrefix::CheckHeaderValues(const TKVRDatabaseFileHeader& H) {
    // The last used page is one of the file's pages: every page allocation and release keeps it below
    // the page count, and the free-space maps count on that.
    if (H.HeaderSize != KVRDatabaseHeaderSize || H.PageSize < KVRMinPageSize || H.PagesPerExtent < 1 ||
        H.TotalPageCount < 0 || H.LastUsedPage < -1 || H.LastUsedPage >= H.TotalPageCount ||
        !std::isfinite(H.FormatVersion))
        RaiseInvalidFormat();
}

TKVRDatabasePrefix::TFixedValues TKVRDatabasePrefix::FixedValuesOf(const TKVRDatabaseFileHeader& H) {
    return {H.HeaderSize, H.PageSize, H.PagesPerExtent, std::uint8_t(H.Encrypted != 0 ? 1 : 0)};
}

void TKVRDatabasePrefix::FixValues() {
    FFixed = FixedValuesOf(Header);
    FFixedKnown = true;
}

void TKVRDatabasePrefix::CheckPassword(TKVRPassword& Password) const {
    if (Header.Encrypted == 0) return;
    // A stored cipher id outside the known ones is a damaged block, not a wrong password.
    if (!IsValidCipherAlgorithm(PasswordBlock.CipherAlgorithm)) RaiseInvalidFormat();
    Password.CipherID = PasswordBlock.CipherAlgorithm;
    std::array<std::uint8_t, KVRPasswordCheckSize> Check = PasswordBlock.Check;
    const bool Matches = DecryptData(Password.CipherID, Check.data(), Check.size(), Password.Password) &&
                         CalcCrc32(0, Check.data(), KVRPasswordCheckSize) == PasswordBlock.CheckCrc;
    KVRDec::SecureZero(Check.data(), Check.size());  // the deciphered check bytes are not left on the stack
    if (!Matches) throw EKVRException(errIncorrectPassword, "Cannot open database - incorrect password");
}

bool TKVRDatabasePrefix::ReadPrefix(TKVRPassword& Password) {
    // The header's place does not change while the file exists, so it is searched for without the lock;
    // the lock is then taken at the byte of the database found, the one its committers take.
    std::int64_t H = 0;
    if (!FFile.FindHeader(H)) H = 0;
    FFixedKnown = false;
    FHeaderOffset = H;
    FPasswordBlockOffset = H + KVRDatabaseHeaderSize;
    FLockAreaOffset = FPasswordBlockOffset + KVRPasswordCheckBlockSize;
    bool NeedsRepair = false;
    WaitDatabase(errOpenDatabaseLocked);
    {
        TKVRPrefixUnlock Unlock(*this, &TKVRDatabasePrefix::UnlockDatabase);
        ReadHeader();
        NeedsRepair = Header.State != KVRStateConsistent || Header.FormatVersion < KVROldFormatVersion;
    }
    if (!Header.HasSignature())
        throw EKVRException::Fmt(errInvalidSignature, "Invalid file format. Found signature: '%s', expected: '%s'",
                                 {Header.SignatureText(), KVRDatabaseSignature});
    CheckHeaderValues(Header);
    FPasswordBlockOffset = H + Header.HeaderSize;
    FLockAreaOffset = FPasswordBlockOffset + KVRPasswordCheckBlockSize;
    ReadPasswordBlock();
    // The block must end where the lock area starts; checked before the password check uses the block.
    if (FPasswordBlockOffset + PasswordBlock.BlockSize != FLockAreaOffset) RaiseInvalidFormat();
    CheckPassword(Password);
    ReadLockArea();
    if (LockArea.AreaSize < MinLockAreaSize) RaiseInvalidFormat();
    FNextObjectIDOffset = FLockAreaOffset + LockArea.AreaSize;
    FPagesOffset = FNextObjectIDOffset + 4;
    // Growth sets the file's length before the header counts the new pages, and a cut writes the header
    // before it shortens the file, so a file shorter than its counted pages is damaged.
    if (FPagesOffset + std::int64_t{Header.TotalPageCount} * Header.PageSize > FFile.GetSize()) RaiseInvalidFormat();
    FixValues();
    return NeedsRepair;
}

void TKVRDatabasePrefix::ReadHeader() {
    CheckOpen(FFile, errReadHeaderNotOpen);
    // The copy changes only once the read succeeded: a failed read leaves the last good header, never a
    // zeroed one that a later WriteHeader would store without its signature.
    std::uint8_t B[TKVRDatabaseFileHeader::Size];
    FFile.ReadBufferChecked(B, errReadHeader, FHeaderOffset, sizeof B);
    if (!FFixedKnown) {
        Header.Load(B);
        return;
    }
    TKVRDatabaseFileHeader Read;
    Read.Load(B);
    if (!Read.HasSignature() || FixedValuesOf(Read) != FFixed) RaiseInvalidFormat();
    CheckHeaderValues(Read);
    Header = Read;
    std::memcpy(FSynced.data(), B, sizeof B);
    FSyncedGeneration = FFile.OpenGeneration();
    FSyncedKnown = true;
}

void TKVRDatabasePrefix::WriteHeader() {
    CheckOpen(FFile, errWriteHeaderNotOpen);
    std::uint8_t B[TKVRDatabaseFileHeader::Size];
    Header.Store(B);
    FSyncedKnown = false;  // a failed write may have left any part of it
    FFile.WriteBuffer(B, errWriteHeader, FHeaderOffset, sizeof B);
    if (!FFixedKnown) return;
    std::memcpy(FSynced.data(), B, sizeof B);
    FSyncedGeneration = FFile.OpenGeneration();
    FSyncedKnown = true;
}

void TKVRDatabasePrefix::RefreshHeader() {
    if (FFile.HeldAlone() && FSyncedKnown && FSyncedGeneration == FFile.OpenGeneration()) {
        std::uint8_t B[TKVRDatabaseFileHeader::Size];
        Header.Store(B);
        if (std::memcmp(FSynced.data(), B, sizeof B) == 0) return;
    }
    ReadHeader();
}

void TKVRDatabasePrefix::ReadPasswordBlock() {
    CheckOpen(FFile, errReadPasswordBlockNotOpen);
    std::uint8_t B[TKVRPasswordCheckBlock::Size];
    FFile.ReadBufferChecked(B, errReadPasswordBlock, FPasswordBlockOffset, sizeof B);
    PasswordBlock.Load(B);
}

void TKVRDatabasePrefix::WritePasswordBlock() {
    CheckOpen(FFile, errWritePasswordBlockNotOpen);
    std::uint8_t B[TKVRPasswordCheckBlock::Size];
    PasswordBlock.Store(B);
    FFile.WriteBuffer(B, errWritePasswordBlock, FPasswordBlockOffset, sizeof B);
}

void TKVRDatabasePrefix::ReadLockArea() {
    CheckOpen(FFile, errReadLockAreaNotOpen);
    std::uint8_t B[2];
    FFile.ReadBufferChecked(B, errReadLockArea, FLockAreaOffset, sizeof B);
    LockArea.AreaSize = static_cast<std::int16_t>(LoadLE16(B));
}

void TKVRDatabasePrefix::WriteLockArea() {
    CheckOpen(FFile, errWriteLockAreaNotOpen);
    std::uint8_t B[TKVRLockArea::Size];
    LockArea.Store(B);
    FFile.WriteBuffer(B, errWriteLockArea, FLockAreaOffset, sizeof B);
}

std::int64_t TKVRDatabasePrefix::GetPageOffset(std::int32_t PageNo) const {
    // Any negative number would address the prefix itself.
    if (PageNo < 0) throw EKVRException::Fmt(errInvalidPageNo, "Invalid PageNo = %d", {PageNo});
    return FPagesOffset + static_cast<std::int64_t>(PageNo) * PageSize();
}

bool TKVRDatabasePrefix::LockDatabaseTables() {
    return FFile.LockByte(1, FLockAreaOffset + KVRDatabaseTablesLockByte);
}

bool TKVRDatabasePrefix::UnlockDatabaseTables() {
    return FFile.UnlockByte(1, FLockAreaOffset + KVRDatabaseTablesLockByte);
}

bool TKVRDatabasePrefix::LockDatabase() {
    if (FDatabaseLockCount == 0) {
        if (!FFile.LockByte(1, FLockAreaOffset + KVRDatabaseLockByte)) return false;
        ++FDatabaseLockEpoch;
    }
    ++FDatabaseLockCount;
    return true;
}

bool TKVRDatabasePrefix::UnlockDatabase() {
    if (FDatabaseLockCount <= 0) return false;
    if (--FDatabaseLockCount > 0) return true;
    return FFile.UnlockByte(1, FLockAreaOffset + KVRDatabaseLockByte);
}

bool TKVRDatabasePrefix::LockNextObjectID() { return FFile.LockByte(1, FNextObjectIDOffset); }

bool TKVRDatabasePrefix::UnlockNextObjectID() { return FFile.UnlockByte(1, FNextObjectIDOffset); }

void TKVRDatabasePrefix::WaitDatabaseTables() {
    if (!RetryCall(platform::SystemPolicy().DatabaseTablesLock, [this] { return LockDatabaseTables(); }))
        throw EKVRException(errDatabaseTablesLocked, "Database tables are locked");
}

void TKVRDatabasePrefix::WaitDatabase(std::int32_t ErrorCode) {
    if (!RetryCall(platform::SystemPolicy().DatabaseLock, [this] { return LockDatabase(); }))
        throw EKVRException(ErrorCode, DatabaseLockedText);
    if (FDatabaseLockCount != 1 || !OnDatabaseLocked) return;
    try {
        OnDatabaseLocked();
    } catch (...) {
        UnlockDatabase();
        throw;
    }
}

std::int32_t TKVRDatabasePrefix::GetNextObjectID() {
    CheckOpen(FFile, errNextObjectIDNotOpen);
    if (!RetryCall(platform::SystemPolicy().NextObjectIDLock, [this] { return LockNextObjectID(); }))
        throw EKVRException(errNextObjectIDLocked, "Cannot get NextObjectID. File area is Locked.");
    TKVRPrefixUnlock Unlock(*this, &TKVRDatabasePrefix::UnlockNextObjectID);
    std::uint8_t B[4];
    FFile.ReadBufferChecked(B, errReadNextObjectID, FNextObjectIDOffset, sizeof B);
    const std::int32_t Next = static_cast<std::int32_t>(LoadLE32(B) + 1u);
    if (FFile.AccessMode() == 1) {
        StoreLE32(B, static_cast<std::uint32_t>(Next));
        FFile.WriteBuffer(B, errWriteNextObjectID, FNextObjectIDOffset, sizeof B);
        return Next;
    }
    // Nothing is written: a random distance keeps clear of IDs other read-only processes draw, and the
    // last ID drawn here keeps this object from handing out one twice.
    std::int64_t Id = static_cast<std::int64_t>(Next) + platform::Random(10000);
    if (Id <= FLastReadOnlyID) Id = FLastReadOnlyID + 1;
    FLastReadOnlyID = Id;
    return static_cast<std::int32_t>(Id);
}

void TKVRDatabasePrefix::InitNextObjectID() {
    if (!RetryCall(platform::SystemPolicy().NextObjectIDLock, [this] { return LockNextObjectID(); })) return;
    TKVRPrefixUnlock Unlock(*this, &TKVRDatabasePrefix::UnlockNextObjectID);
    if (FFile.AccessMode() != 1) return;
    const std::uint8_t Zero[4] = {};
    FFile.WriteBuffer(Zero, errInitNextObjectID, FNextObjectIDOffset, sizeof Zero);
}
