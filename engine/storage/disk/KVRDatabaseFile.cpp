#include "engine/storage/disk/KVRDatabaseFile.h"

#include <bit>
#include <cstring>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRMemory.h"

namespace {

template <std::size_t N>
void StoreBytes(std::uint8_t* P, const std::array<std::uint8_t, N>& A) {
    std::memcpy(P, A.data(), N);
}

template <std::size_t N>
void LoadBytes(const std::uint8_t* P, std::array<std::uint8_t, N>& A) {
    std::memcpy(A.data(), P, N);
}

// ---- FindHeader -------------------------------------------------------------------------------------

constexpr std::int64_t QuickTestSize = KVRSignatureSize + KVRDatabaseHeaderSize;  // 92
constexpr std::int64_t WindowSize = 10000;
constexpr std::int64_t WindowStep = WindowSize - KVRSignatureSize;  // windows overlap by a signature

bool IsSignature(const std::uint8_t* P) { return std::memcmp(P, KVRDatabaseSignature, KVRSignatureSize) == 0; }

bool IsHeaderSize(const std::uint8_t* P) {
    return static_cast<std::int16_t>(LoadLE16(P)) == KVRDatabaseHeaderSize;
}

// ---- messages ---------------------------------------------------------------------------------------

constexpr const char* ReadErrorText =
    "Cannot Read from file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, ErrorCode:%d. "
    "ErrorMessage: %s";
constexpr const char* WriteErrorText =
    "Cannot Write to file: '%s' Position = %d, Count = %d, FilePosition = %d, FileSize = %d, ErrorCode:%d. "
    "ErrorMessage: %s";

void TranslateModes(std::uint8_t AccessMode, std::uint8_t ShareMode, platform::TFileAccess& Access,
                    platform::TFileShare& Share) {
    switch (AccessMode) {
        case 0: Access = platform::TFileAccess::Read; break;
        case 1: Access = platform::TFileAccess::ReadWrite; break;
        default: throw EKVRException::Fmt(errUnknownAccessMode, "Unknown Access mode: '%d'", {AccessMode});
    }
    switch (ShareMode) {
        case 0: Share = platform::TFileShare::None; break;
        case 1: Share = platform::TFileShare::ReadWrite; break;
        case 2: Share = platform::TFileShare::Read; break;
        default: throw EKVRException::Fmt(errUnknownShareMode, "Unknown Share mode: '%d'", {ShareMode});
    }
}

}  // namespace

// ---- prefix structures ------------------------------------------------------------------------------

void TKVRDatabaseFileHeader::Store(std::uint8_t* P) const {
    std::memcpy(P, Signature.data(), 16);
    StoreLE16(P + 16, static_cast<std::uint16_t>(HeaderSize));
    StoreLE64(P + 18, std::bit_cast<std::uint64_t>(FormatVersion));
    StoreLE16(P + 26, PageSize);
    StoreLE16(P + 28, PagesPerExtent);
    StoreLE32(P + 30, static_cast<std::uint32_t>(TotalPageCount));
    StoreLE32(P + 34, static_cast<std::uint32_t>(LastUsedPage));
    StoreLE32(P + 38, static_cast<std::uint32_t>(CommitCounter));
    P[42] = State;
    P[43] = Encrypted;
    StoreBytes(P + 44, Reserved);
}

void TKVRDatabaseFileHeader::Load(const std::uint8_t* P) {
    std::memcpy(Signature.data(), P, 16);
    HeaderSize = static_cast<std::int16_t>(LoadLE16(P + 16));
    FormatVersion = std::bit_cast<double>(LoadLE64(P + 18));
    PageSize = LoadLE16(P + 26);
    PagesPerExtent = LoadLE16(P + 28);
    TotalPageCount = static_cast<std::int32_t>(LoadLE32(P + 30));
    LastUsedPage = static_cast<std::int32_t>(LoadLE32(P + 34));
    CommitCounter = static_cast<std::int32_t>(LoadLE32(P + 38));
    State = P[42];
    Encrypted = P[43];
    LoadBytes(P + 44, Reserved);
}

bool TKVRDatabaseFileHeader::HasSignature() const {
    return IsSignature(reinterpret_cast<const std::uint8_t*>(Signature.data()));
}

std::string TKVRDatabaseFileHeader::SignatureText() const {
    const char* End = static_cast<const char*>(std::memchr(Signature.data(), 0, Signature.size()));
    return std::string(Signature.data(), End ? End : Signature.data() + Signature.size());
}

void TKVRPasswordCheckBlock::Store(std::uint8_t* P) const {
    StoreLE16(P, static_cast<std::uint16_t>(BlockSize));
    P[2] = CipherAlgorithm;
    P[3] = Reserved1;
    StoreBytes(P + 4, Check);
    StoreLE32(P + 260, CheckCrc);
    StoreBytes(P + 264, Reserved2);
}

void TKVRPasswordCheckBlock::Load(const std::uint8_t* P) {
    BlockSize = static_cast<std::int16_t>(LoadLE16(P));
    CipherAlgorithm = P[2];
    Reserved1 = P[3];
    LoadBytes(P + 4, Check);
    CheckCrc = LoadLE32(P + 260);
    LoadBytes(P + 264, Reserved2);
}

void TKVRLockArea::Store(std::uint8_t* P) const {
    StoreLE16(P, static_cast<std::uint16_t>(AreaSize));
    StoreBytes(P + 2, Reserved);
}

void TKVRLockArea::Load(const std::uint8_t* P) {
    AreaSize = static_cast<std::int16_t>(LoadLE16(P));
    LoadBytes(P + 2, Reserved);
}

// ---- TKVRDatabaseFile -------------------------------------------------------------------------------

TKVRDatabaseFile::~TKVRDatabaseFile() { FFile.Close(); }

void TKVRDatabaseFile::CheckOpened(const char* Operation) const {
    if (!FOpened)
        throw EKVRException::Fmt(errClosedFileOperation, "Cannot perform this operation (%s) on a closed file",
                                 {Operation});
}

void TKVRDatabaseFile::CheckClosed(const char* Operation) const {
    if (FOpened)
        throw EKVRException::Fmt(errOpenedFileOperation, "Cannot perform this operation (%s) on a opened file",
                                 {Operation});
}

bool TKVRDatabaseFile::OpenHandle() {
    platform::TFileAccess Access;
    platform::TFileShare Share;
    TranslateModes(FAccessMode, FShareMode, Access, Share);
    if (!FFile.Open(FFileName, Access, Share)) return false;
    ++FOpenGeneration;
    return true;
}

void TKVRDatabaseFile::CreateFile(const std::string& FileName) {
    CheckClosed("CreateFile");
    if (FileName.find_first_not_of(' ') == std::string::npos)
        throw EKVRException(errBlankFileName, "Cannot create file with blank FileName");
    FFileName = FileName;
    FAccessMode = 1;
    FShareMode = 0;
    if (!FFile.Create(FileName)) {
        const int E = platform::GetLastError();
        throw EKVRException::Fmt(errCreateFile, "Cannot create file: '%s' Error code: %d. ErrorMessage: %s",
                                 {FileName, E, platform::SysErrorMessage(E)});
    }
    ++FOpenGeneration;
    FOpened = true;
    FPosition = 0;
}

void TKVRDatabaseFile::OpenFile(const std::string& FileName, std::uint8_t AccessMode, std::uint8_t ShareMode) {
    CheckClosed("OpenFile");
    FFileName = FileName;
    FAccessMode = AccessMode;
    FShareMode = ShareMode;
    if (!OpenHandle()) {
        const int E = platform::GetLastError();
        throw EKVRException::Fmt(errOpenFile, "Cannot open file:'%s' Error code: %d. ErrorMessage: %s",
                                 {FileName, E, platform::SysErrorMessage(E)});
    }
    FOpened = true;
    FPosition = 0;
}

void TKVRDatabaseFile::CloseFile() {
    CheckOpened("CloseFile");
    const bool Closed = FFile.Close();
    const int E = platform::GetLastError();
    FOpened = false;
    FPosition = 0;
    if (!Closed)
        throw EKVRException::Fmt(errCloseFile, "Cannot close file:'%s' Error code: %d. ErrorMessage: %s",
                                 {FFileName, E, platform::SysErrorMessage(E)});
}

bool TKVRDatabaseFile::Reconnect() {
    std::int64_t Size = 0;
    if (FFile.IsOpen() && FFile.GetSize(Size)) return true;
    // Reopening means closing this handle, and with it every byte lock it holds: refuse instead of
    // letting the callers believe they still hold them.
    if (FFile.HoldsLocks())
        throw EKVRException::Fmt(errReconnectWithLocks, "Cannot reopen file '%s' while it holds byte locks",
                                 {FFileName});
    const platform::TRetryBudget& Budget = platform::SystemPolicy().Reconnect;
    for (std::int32_t I = 0; I < Budget.Tries; ++I) {
        if (I > 0) platform::Sleep(Budget.DelayMs);
        FFile.Close();
        if (OpenHandle()) return true;
    }
    return false;
}

template <typename F>
bool TKVRDatabaseFile::WithReconnect(F&& Op) {
    if (Op()) return true;
    const int E = platform::GetLastError();
    if (Reconnect()) return Op();
    platform::SetLastError(E);
    return false;
}

std::int64_t TKVRDatabaseFile::SizeForMessage() {
    std::int64_t Size = 0;
    return FFile.GetSize(Size) ? Size : -1;
}

void TKVRDatabaseFile::RaiseTransfer(std::int32_t ErrorCode, const char* Text, std::int64_t Position,
                                     std::int64_t Count, int Error) {
    throw EKVRException::Fmt(ErrorCode, Text,
                             {FFileName, Position, Count, FPosition, SizeForMessage(), Error,
                              platform::SysErrorMessage(Error)});
}

bool TKVRDatabaseFile::Seek(std::int64_t Position) {
    CheckOpened("Seek");
    return WithReconnect([&] {
        if (!FFile.IsOpen()) return platform::SetLastError(EBADF);
        if (Position < 0) return platform::SetLastError(EINVAL);
        FPosition = Position;
        return true;
    });
}

void TKVRDatabaseFile::SetPositionChecked(std::int32_t ErrorCode, std::int64_t Position) {
    if (!Seek(Position))
        throw EKVRException::Fmt(ErrorCode != 0 ? ErrorCode : errSetFilePosition,
                                 "Cannot Set File Position to %d. FileName='%s'. FilePosition = %d, FileSize = %d",
                                 {Position, FFileName, FPosition, SizeForMessage()});
}

void TKVRDatabaseFile::SetPosition(std::int64_t Position) {
    CheckOpened("SetPosition");
    SetPositionChecked(errSetFilePosition, Position);
}

std::int64_t TKVRDatabaseFile::GetPosition() {
    CheckOpened("GetPosition");
    if (!WithReconnect([&] { return FFile.IsOpen() || platform::SetLastError(EBADF); })) {
        const int E = platform::GetLastError();
        throw EKVRException::Fmt(errGetFilePosition,
                                 "Cannot Get File Position. FileName='%s' ErrorCode:%d. ErrorMessage: %s",
                                 {FFileName, E, platform::SysErrorMessage(E)});
    }
    return FPosition;
}

std::int64_t TKVRDatabaseFile::GetSize() {
    CheckOpened("GetSize");
    std::int64_t Size = 0;
    if (!WithReconnect([&] { return FFile.GetSize(Size); })) {
        const int E = platform::GetLastError();
        throw EKVRException::Fmt(errGetFileSize,
                                 "Cannot Get File Size for file: '%s'. ErrorCode:%d. ErrorMessage: %s",
                                 {FFileName, E, platform::SysErrorMessage(E)});
    }
    return Size;
}

void TKVRDatabaseFile::SetSize(std::int64_t Size) {
    CheckOpened("SetSize");
    SetPositionChecked(0, Size);
    if (!WithReconnect([&] { return FFile.SetSize(Size); })) {
        const int E = platform::GetLastError();
        throw EKVRException::Fmt(errTruncateFile,
                                 "Cannot Truncate File '%s' to %d bytes. ErrorCode:%d. ErrorMessage: %s",
                                 {FFileName, Size, E, platform::SysErrorMessage(E)});
    }
}

bool TKVRDatabaseFile::ReadAt(void* Buffer, std::int64_t Position, std::int64_t Count, std::int64_t* BytesRead) {
    std::int64_t Done = 0;
    if (BytesRead) *BytesRead = 0;
    if (!FFile.Read(Buffer, Position, Count, Done)) return false;
    if (Done < Count) std::memset(static_cast<std::uint8_t*>(Buffer) + Done, 0, static_cast<std::size_t>(Count - Done));
    FPosition = Position + Done;
    if (BytesRead) *BytesRead = Done;
    return true;
}

bool TKVRDatabaseFile::ReadBuffer(void* Buffer, std::int64_t Position, std::int64_t Count, std::int64_t* BytesRead) {
    CheckOpened("ReadBuffer");
    return WithReconnect([&] { return ReadAt(Buffer, Position, Count, BytesRead); });
}

void TKVRDatabaseFile::ReadBufferChecked(void* Buffer, std::int32_t ErrorCode, std::int64_t Position,
                                         std::int64_t Count) {
    // Byte locks never block reads here, so a failed read is simply tried again, then once more after
    // a reconnect.
    if (ReadBuffer(Buffer, Position, Count) || ReadBuffer(Buffer, Position, Count)) return;
    int E = platform::GetLastError();
    if (Reconnect()) {
        if (ReadBuffer(Buffer, Position, Count)) return;
        E = platform::GetLastError();
    }
    RaiseTransfer(ErrorCode, ReadErrorText, Position, Count, E);
}

void TKVRDatabaseFile::WriteBuffer(const void* Buffer, std::int32_t ErrorCode, std::int64_t Position,
                                   std::int64_t Count) {
    CheckOpened("WriteBuffer");
    SetPositionChecked(ErrorCode, Position);
    const bool Written = WithReconnect([&] {
        if (!FFile.Write(Buffer, Position, Count)) return false;
        FPosition = Position + Count;
        return true;
    });
    if (!Written) RaiseTransfer(ErrorCode, WriteErrorText, Position, Count, platform::GetLastError());
}

void TKVRDatabaseFile::FlushFileBuffers() {
    CheckOpened("FlushFileBuffers");
    if (!WithReconnect([&] { return FFile.Flush(); })) {
        const int E = platform::GetLastError();
        throw EKVRException::Fmt(errFlushFile,
                                 "Cannot flush file buffers for file: '%s'. ErrorCode:%d. ErrorMessage: %s",
                                 {FFileName, E, platform::SysErrorMessage(E)});
    }
}

bool TKVRDatabaseFile::LockByte(std::int64_t Count, std::int64_t Offset) {
    CheckOpened("LockByte");
    if (FFile.LockFile(Offset, Count)) return true;
    // A conflict is an answer, not a fault of the handle. Any other failure gets one more try on a
    // reconnected handle, and stays a failure otherwise.
    if (platform::IsLockConflict(platform::GetLastError())) return false;
    return Reconnect() && FFile.LockFile(Offset, Count);
}

bool TKVRDatabaseFile::UnlockByte(std::int64_t Count, std::int64_t Offset) {
    CheckOpened("UnlockByte");
    return WithReconnect([&] { return FFile.UnlockFile(Offset, Count); });
}

bool TKVRDatabaseFile::TestRange(std::int64_t Count, std::int64_t Offset) {
    platform::TLockState State = platform::TLockState::Free;
    // A range that cannot be tested counts as locked.
    if (!WithReconnect([&] { return FFile.TestLock(Offset, Count, State); })) return true;
    return State != platform::TLockState::Free;
}

bool TKVRDatabaseFile::IsByteLocked(std::int64_t Offset) {
    CheckOpened("IsByteLocked");
    return TestRange(1, Offset);
}

bool TKVRDatabaseFile::IsRegionLocked(std::int64_t Count, std::int64_t Offset) {
    CheckOpened("IsRegionLocked");
    return TestRange(Count, Offset);
}

bool TKVRDatabaseFile::FindHeader(std::int64_t& HeaderOffset) {
    struct RestorePosition {
        std::int64_t& Position;
        std::int64_t Saved;
        ~RestorePosition() { Position = Saved; }
    } Restore{FPosition, FPosition};

    HeaderOffset = 0;
    std::uint8_t Quick[QuickTestSize];
    std::int64_t Got = 0;
    if (ReadAt(Quick, 0, QuickTestSize, &Got) && Got >= KVRSignatureSize && IsSignature(Quick)) {
        // A file that starts with the signature holds its database at 0. When the size field there is
        // damaged, the header is reported as not found (and the opener refuses it) rather than searched
        // for further on, where a copy of another database stored inside this one would be taken for it
        // and written to.
        return Got >= KVRSignatureSize + 2 && IsHeaderSize(Quick + KVRSignatureSize);
    }

    std::int64_t FileSize = 0;
    if (!FFile.GetSize(FileSize)) return false;
    TKVRMemBlock Window(WindowSize);
    std::uint8_t* W = Window.Data();
    for (std::int64_t Offset = 0; Offset < FileSize; Offset += WindowStep) {
        if (!ReadAt(W, Offset, WindowSize, &Got) || Got < KVRSignatureSize) return false;
        std::int64_t P = 0;
        while (P + KVRSignatureSize <= Got) {
            const void* Hit = ::memmem(W + P, static_cast<std::size_t>(Got - P), KVRDatabaseSignature, KVRSignatureSize);
            if (!Hit) break;
            P = static_cast<const std::uint8_t*>(Hit) - W;
            // The size field may lie beyond the window; it is the file's own bytes that count.
            std::uint8_t SizeBytes[2];
            std::int64_t SizeGot = 2;
            if (P + KVRSignatureSize + 2 <= Got)
                std::memcpy(SizeBytes, W + P + KVRSignatureSize, 2);
            else if (!ReadAt(SizeBytes, Offset + P + KVRSignatureSize, 2, &SizeGot))
                SizeGot = 0;
            if (SizeGot == 2 && IsHeaderSize(SizeBytes)) {
                HeaderOffset = Offset + P;
                return true;
            }
            ++P;
        }
    }
    return false;
}
