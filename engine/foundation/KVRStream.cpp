#include "engine/foundation/KVRStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRMemory.h"
#include "platform/TempFiles.h"

namespace {


// Offset from Base, saturating instead of overflowing.
std::int64_t Displace(std::int64_t Base, std::int64_t Offset) {
    std::int64_t R;
    if (__builtin_add_overflow(Base, Offset, &R)) return Offset > 0 ? INT64_MAX : INT64_MIN;
    return R;
}

}  // namespace

std::int64_t StreamSeekTarget(std::int64_t Offset, std::uint16_t Origin, std::int64_t Position, std::int64_t Size) {
    switch (Origin) {
        case soFromBeginning: return Offset;
        case soFromCurrent: return Displace(Position, Offset);
        case soFromEnd: return Displace(Size, Offset);
        default: return Position;
    }
}

const char* const StreamWriteMessage =
    "Cannot write to stream. Position = %d, Stream size = %d, Block size = %d, Bytes Write = %d";
const char* const StreamReadMessage =
    "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d";
const char* const StreamPositionMessage = "Cannot set stream position to %d. Position = %d, Size = %d";

// ---- TKVRStream -------------------------------------------------------------------------------------------

void TKVRStream::CopyBlocks(TKVRStream& From, TKVRStream& To, std::int64_t Offset, std::int64_t Count,
                            std::int32_t BlockSize, std::int32_t ReadError, std::int32_t WriteError) {
    From.Seek(Offset, soFromBeginning);
    std::vector<std::uint8_t> Buffer(static_cast<std::size_t>(std::min<std::int64_t>(BlockSize, std::max<std::int64_t>(Count, 1))));
    for (std::int64_t Done = 0; Done < Count;) {
        const auto Chunk = static_cast<std::int32_t>(std::min<std::int64_t>(BlockSize, Count - Done));
        const std::int64_t ReadAt = From.GetPosition();
        const std::int32_t Got = From.Read(Buffer.data(), Chunk);
        if (Got != Chunk) throw EKVRException::Fmt(ReadError, StreamReadMessage, {ReadAt, From.GetSize(), Chunk, Got});
        const std::int64_t WriteAt = To.GetPosition();
        const std::int32_t Put = To.Write(Buffer.data(), Chunk);
        if (Put != Chunk) throw EKVRException::Fmt(WriteError, StreamWriteMessage, {WriteAt, To.GetSize(), Chunk, Put});
        Done += Chunk;
    }
}

void TKVRStream::SaveToStream(TKVRStream& Dest) {
    if (BlockSize <= 0) throw EKVRException(errSaveBlockSizeZero, "Stream block size = 0 is not allowed");
    const std::int64_t OwnPosition = GetPosition();
    const std::int64_t DestPosition = Dest.GetPosition();
    CopyBlocks(*this, Dest, 0, GetSize(), BlockSize, errSaveReadShort, errSaveWriteShort);
    Seek(OwnPosition, soFromBeginning);
    Dest.Seek(DestPosition, soFromBeginning);
}

void TKVRStream::LoadFromStreamRange(TKVRStream& Source, std::int64_t Offset, std::int64_t Count) {
    if (BlockSize <= 0) throw EKVRException(errLoadBlockSizeZero, "Stream block size = 0 is not allowed");
    if (Offset < 0 || Count < 0)
        throw EKVRException::Fmt(errStreamRangeInvalid, "Invalid stream range. Offset = %d, Count = %d", {Offset, Count});
    const std::int64_t OwnPosition = GetPosition();
    const std::int64_t SourcePosition = Source.GetPosition();
    SetSize(0);
    Seek(0, soFromBeginning);
    CopyBlocks(Source, *this, Offset, Count, BlockSize, errLoadReadShort, errLoadWriteShort);
    Seek(OwnPosition, soFromBeginning);
    Source.Seek(SourcePosition, soFromBeginning);
}

// ---- TKVRMemoryStream ---------------------------------------------------------------------------------------

TKVRMemoryStream::TKVRMemoryStream(void* Buffer, std::int32_t Capacity) {
    if (Buffer) {
        FMemory = static_cast<std::uint8_t*>(Buffer);
        FSize = FCapacity = static_cast<std::int32_t>(std::min<std::int64_t>(MemoryManager.GetMemSize(Buffer), INT32_MAX));
    } else if (Capacity > 0) {
        FMemory = static_cast<std::uint8_t*>(MemoryManager.GetMem(Capacity));
        FCapacity = Capacity;
    }
}

TKVRMemoryStream::~TKVRMemoryStream() {
    try {
        MemoryManager.FreeAndNillMem(FMemory);
    } catch (...) {
        // A destructor must not raise; an overrun of this block has nowhere to be reported.
    }
}

void TKVRMemoryStream::SetSize(std::int64_t NewSize) {
    const std::int32_t OldSize = FSize;
    Resize(NewSize);
    // Grown bytes read as zeros, never as stale heap content.
    if (FSize > OldSize) std::memset(FMemory + OldSize, 0, static_cast<std::size_t>(FSize - OldSize));
}

void TKVRMemoryStream::Resize(std::int64_t NewSize) {
    if (NewSize < 0 || NewSize > INT32_MAX)
        throw EKVRException::Fmt(errMemoryStreamSizeInvalid, "Invalid memory stream size = %d", {NewSize});
    if (NewSize == 0) {
        FSize = FCapacity = 0;
        MemoryManager.FreeAndNillMem(FMemory);
    } else if (FCapacity == 0) {
        FMemory = static_cast<std::uint8_t*>(MemoryManager.GetMem(NewSize));
        FSize = FCapacity = static_cast<std::int32_t>(NewSize);
    } else {
        if (NewSize > FCapacity) {
            // Doubled in 64-bit and capped, so a stream near the limit still grows.
            // Reallocated (failures raise ReallocMem's 30014): the allocator resizes in place where it
            // can, so a large block is remapped rather than copied.
            const std::int64_t NewCapacity = std::min<std::int64_t>(2 * NewSize, INT32_MAX);
            try {
                MemoryManager.ReallocMem(FMemory, false, NewCapacity);
            } catch (...) {
                // An overrun found on release leaves no block: the stream is then empty, never a size
                // over a missing block.
                if (!FMemory) {
                    FSize = FCapacity = 0;
                    FPosition = 0;
                }
                throw;
            }
            FCapacity = static_cast<std::int32_t>(NewCapacity);
        }
        FSize = static_cast<std::int32_t>(NewSize);
    }
    if (FPosition > FSize) FPosition = FSize;
}

void TKVRMemoryStream::Adopt(void* Block, std::int32_t Size) {
    const std::int64_t BlockSize = Block ? MemoryManager.GetMemSize(Block) : 0;
    if (Size < 0 || Size > BlockSize)
        throw EKVRException::Fmt(errMemoryStreamSizeInvalid, "Invalid memory stream size = %d", {Size});
    MemoryManager.FreeAndNillMem(FMemory);
    FMemory = static_cast<std::uint8_t*>(Block);
    FCapacity = static_cast<std::int32_t>(std::min<std::int64_t>(BlockSize, INT32_MAX));
    FSize = Size;
    FPosition = 0;
}

void* TKVRMemoryStream::Detach() {
    void* Block = FMemory;
    FMemory = nullptr;
    FSize = FCapacity = 0;
    FPosition = 0;
    return Block;
}

std::int32_t TKVRMemoryStream::Read(void* Buffer, std::int32_t Count) {
    if (FPosition < 0 || FPosition >= FSize || Count < 1) return 0;
    const auto N = static_cast<std::int32_t>(std::min<std::int64_t>(Count, FSize - FPosition));
    std::memcpy(Buffer, FMemory + FPosition, static_cast<std::size_t>(N));
    FPosition += N;
    return N;
}

std::int32_t TKVRMemoryStream::Write(const void* Buffer, std::int32_t Count) {
    // Checked before the sum: a position sought far past the end must not overflow it.
    if (FPosition < 0 || Count < 1 || FPosition > INT32_MAX - Count) return 0;
    const std::int64_t End = FPosition + Count;
    if (End > FSize) {
        const std::int32_t OldSize = FSize;
        Resize(End);
        // Stale heap bytes between the old end and the write must not become content.
        if (FPosition > OldSize) std::memset(FMemory + OldSize, 0, static_cast<std::size_t>(FPosition - OldSize));
    }
    std::memcpy(FMemory + FPosition, Buffer, static_cast<std::size_t>(Count));
    FPosition = End;
    return Count;
}

std::int64_t TKVRMemoryStream::Seek(std::int64_t Offset, std::uint16_t Origin) {
    FPosition = StreamSeekTarget(Offset, Origin, FPosition, FSize);
    return FPosition;
}

// ---- TKVRFileStream -----------------------------------------------------------------------------------------

TKVRFileStream::TKVRFileStream(const std::string& FileName, bool Temporary, std::uint16_t Mode)
    : FFileName(FileName), FMode(Mode), FTemporary(Temporary) {
    BlockSize = DefaultBlockSize;
    using platform::TFile;
    if (Mode == fmCreate) {
        if (!FFile.OpenPlain(FileName, Temporary ? TFile::TPlainOpen::Temporary : TFile::TPlainOpen::Create))
            throw EKVRException::Fmt(errFileCreate, "Cannot create file. FileName = %s", {FileName});
    } else {
        static constexpr TFile::TPlainOpen Access[4] = {TFile::TPlainOpen::Read, TFile::TPlainOpen::Write,
                                                        TFile::TPlainOpen::ReadWrite, TFile::TPlainOpen::ReadWrite};
        if (!FFile.OpenPlain(FileName, Access[Mode & 3]))
            throw EKVRException::Fmt(errFileOpen, "Cannot open file. FileName = %s, Mode = %d", {FileName, int(Mode)});
    }
}

TKVRFileStream::~TKVRFileStream() = default;

std::int32_t TKVRFileStream::Read(void* Buffer, std::int32_t Count) {
    if (FPosition < 0 || Count < 1) return 0;
    std::int64_t Done = 0;
    FFile.Read(Buffer, FPosition, Count, Done);  // a failure reads as a short transfer
    FPosition += Done;
    return static_cast<std::int32_t>(Done);
}

std::int32_t TKVRFileStream::Write(const void* Buffer, std::int32_t Count) {
    if (FPosition < 0 || Count < 1) return 0;
    if (!FFile.Write(Buffer, FPosition, Count)) return 0;  // the layer writes all or reports a failure
    FPosition += Count;
    return Count;
}

std::int64_t TKVRFileStream::GetSize() {
    std::int64_t Size = 0;
    FFile.GetSize(Size);
    return Size;
}

std::int64_t TKVRFileStream::Seek(std::int64_t Offset, std::uint16_t Origin) {
    FPosition = StreamSeekTarget(Offset, Origin, FPosition, Origin == soFromEnd ? GetSize() : 0);
    return FPosition;
}

void TKVRFileStream::SetSize(std::int64_t NewSize) {
    if (NewSize < 0) throw EKVRException::Fmt(errFileStreamSizeInvalid, "Invalid file stream size = %d", {NewSize});
    if (!FFile.SetSize(NewSize))
        throw std::system_error(platform::GetLastError(), std::generic_category(), "ftruncate " + FFileName);
    FPosition = std::min(FPosition, NewSize);
}

// ---- TKVRTemporaryStream ------------------------------------------------------------------------------------

TKVRTemporaryStream::TKVRTemporaryStream(bool InMemoryOnly)
    : FMemoryStream(std::make_unique<TKVRMemoryStream>()), FInMemoryOnly(InMemoryOnly) {}

TKVRTemporaryStream::~TKVRTemporaryStream() = default;

std::int32_t TKVRTemporaryStream::Write(const void* Buffer, std::int32_t Count) {
    // The end after this write counts, so a write past the end after a seek spills as well. Compared
    // without forming the end, which overflows for a position sought near 2^63.
    if (FMemoryStream && !FInMemoryOnly && Count > 0 &&
        std::max(FMemoryStream->GetSize(), FMemoryStream->GetPosition()) > std::int64_t(SpillLimit) - Count) {
        // A move that fails leaves the stream in memory as it was, and the write is a short one.
        const std::int64_t Position = FMemoryStream->GetPosition();
        try {
            Spill();
        } catch (...) {
            FMemoryStream->SetPosition(Position);
            return 0;
        }
    }
    return Current().Write(Buffer, Count);
}

void TKVRTemporaryStream::Spill() {
    std::string Name = GetTemporaryFileName();
    auto File = std::make_unique<TKVRFileStream>(Name, true, TKVRFileStream::fmCreate);
    File->LoadFromStream(*FMemoryStream);
    File->Seek(FMemoryStream->GetPosition(), soFromBeginning);
    FFileStream = std::move(File);
    FFileName = std::move(Name);
    FMemoryStream.reset();
}

// ---- free routines --------------------------------------------------------------------------------------

std::string GetTemporaryFileName() { return platform::MakeTempFileName("KVR"); }

void WriteBufferToStream(const void* Buffer, std::int32_t Count, TKVRStream& Stream, std::int32_t ErrorCode) {
    const std::int64_t Position = Stream.GetPosition();
    const std::int32_t Written = Stream.Write(Buffer, Count);
    if (Written != Count) throw EKVRException::Fmt(ErrorCode, StreamWriteMessage, {Position, Stream.GetSize(), Count, Written});
}

void ReadBufferFromStream(void* Buffer, std::int32_t Count, TKVRStream& Stream, std::int32_t ErrorCode) {
    const std::int64_t Position = Stream.GetPosition();
    const std::int32_t Got = Stream.Read(Buffer, Count);
    if (Got != Count) throw EKVRException::Fmt(ErrorCode, StreamReadMessage, {Position, Stream.GetSize(), Count, Got});
}

void SetStreamPositionChecked(TKVRStream& Stream, std::int32_t ErrorCode, std::int64_t Position) {
    const std::int64_t Before = Stream.GetPosition();
    Stream.Seek(Position, soFromBeginning);
    if (Stream.GetPosition() != Position)
        throw EKVRException::Fmt(ErrorCode, StreamPositionMessage,
                                 {Position, Before, Stream.GetSize()});
}
