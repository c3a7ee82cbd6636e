#pragma once
// The engine's stream abstraction and its plain streams: over an engine memory block, over a file, and a
// temporary stream that lives in memory up to 1 MB and then moves into a temporary file.
//
// Streams report short reads and writes through their counts and never raise for them; the checked
// routines at the end turn a short transfer or a refused seek into an EKVRException carrying the caller's
// own code, which names the field being read or written.
//
// Positions and sizes are 64-bit. A negative position never reads or writes anything, and a negative size
// is refused.

#include <cstdint>
#include <memory>
#include <string>

#include "host/HostStream.h"
#include "platform/Files.h"

// Seek origins.
using host::soFromBeginning;
using host::soFromCurrent;
using host::soFromEnd;

// The position that Seek(Offset, Origin) aims at from Position in a stream of Size bytes; saturates
// instead of overflowing. An unknown origin keeps Position.
std::int64_t StreamSeekTarget(std::int64_t Offset, std::uint16_t Origin, std::int64_t Position, std::int64_t Size);

// The engine's streams are host streams (Read, Write, Seek, SetSize, GetSize; see host/HostStream.h), so
// a BLOB field can be read and written through them.
class TKVRStream : public host::TStream {
public:
    static constexpr std::int32_t DefaultBlockSize = 102400;

    TKVRStream() = default;

    // Copies the whole content, from position 0, into Dest at Dest's position, in chunks of BlockSize;
    // afterwards both streams are back where they were. Raises 10418 (BlockSize <= 0), 10146 (short read),
    // 10147 (short write).
    void SaveToStream(TKVRStream& Dest);
    // Replaces the content by the Count bytes of Source from Offset; afterwards both streams are back where
    // they were. Raises 10419 (BlockSize <= 0), 10148 (short read, also when Source ends before
    // Offset + Count), 10149 (short write), 39101 (negative Offset or Count).
    void LoadFromStreamRange(TKVRStream& Source, std::int64_t Offset, std::int64_t Count);
    void LoadFromStream(TKVRStream& Source) { LoadFromStreamRange(Source, 0, Source.GetSize()); }

    std::int32_t BlockSize = DefaultBlockSize;  // chunk size of the block-wise copies
    bool Modified = false;                      // set by streams that track changes

private:
    // The block-wise copy of Count bytes from From's position Offset to To at To's position.
    static void CopyBlocks(TKVRStream& From, TKVRStream& To, std::int64_t Offset, std::int64_t Count,
                           std::int32_t BlockSize, std::int32_t ReadError, std::int32_t WriteError);
};

// A stream over one engine memory block. Size and capacity stay within 2^31 - 1 bytes.
class TKVRMemoryStream : public TKVRStream {
public:
    // With Buffer (an engine block) the stream adopts it, Size and Capacity being the block's size;
    // otherwise Capacity > 0 takes a new block of that many bytes (not cleared) with Size 0.
    explicit TKVRMemoryStream(void* Buffer = nullptr, std::int32_t Capacity = 0);
    ~TKVRMemoryStream() override;

    // NewSize 0 releases the block; growth past the capacity reallocates to twice NewSize; grown bytes are
    // zero. Raises 39102 for a negative size or one past 2^31 - 1.
    void SetSize(std::int64_t NewSize) override;
    std::int32_t Read(void* Buffer, std::int32_t Count) override;
    // Writes past the end first grow the stream; a gap between the old end and Position reads as zeros.
    std::int32_t Write(const void* Buffer, std::int32_t Count) override;
    // No clamping: a position past the end is allowed.
    std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override;
    std::int64_t GetSize() override { return FSize; }

    std::uint8_t* Memory() const { return FMemory; }
    std::int32_t Capacity() const { return FCapacity; }
    // The stream's block is released and Block (an engine block, nil for none) becomes the stream's, its
    // first Size bytes the content (Size at most the block's size), the position 0. Writes then fill the
    // block's room before it grows. 39102 for a Size outside the block; the caller then keeps Block.
    void Adopt(void* Block, std::int32_t Size);
    // Gives up the block (nil when there is none) to the caller, who frees it with FreeAndNillMem; the
    // stream is then empty.
    void* Detach();

private:
    // SetSize without clearing the grown bytes (the caller overwrites them).
    void Resize(std::int64_t NewSize);

    std::uint8_t* FMemory = nullptr;
    std::int32_t FSize = 0;
    std::int32_t FCapacity = 0;
    std::int64_t FPosition = 0;
};

// A stream over a file of the platform file layer (so its fault plan reaches it). Reads and writes are
// positioned and complete, or short at the end of the file or on a failure.
class TKVRFileStream : public TKVRStream {
public:
    static constexpr std::uint16_t fmCreate = 0xFFFF;

    // Mode fmCreate creates or truncates the file for reading and writing (10104 "Cannot create file.
    // FileName = %s" on failure); a Temporary file is created exclusively and unlinked at once, so it
    // disappears when the stream closes or the process dies. Other modes open an existing file, the low
    // two bits choosing read, write or both (10105 "Cannot open file. FileName = %s, Mode = %d").
    TKVRFileStream(const std::string& FileName, bool Temporary, std::uint16_t Mode);
    ~TKVRFileStream() override;

    // Truncates or extends the file; the position becomes Min(old position, NewSize). A system refusal
    // raises std::system_error; a negative size raises 39103.
    void SetSize(std::int64_t NewSize) override;
    std::int32_t Read(void* Buffer, std::int32_t Count) override;
    std::int32_t Write(const void* Buffer, std::int32_t Count) override;
    std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override;
    std::int64_t GetSize() override;

    int Handle() const { return FFile.Descriptor(); }
    const std::string& FileName() const { return FFileName; }
    std::uint16_t Mode() const { return FMode; }
    bool Temporary() const { return FTemporary; }

private:
    platform::TFile FFile;
    std::string FFileName;
    std::uint16_t FMode;
    bool FTemporary;
    std::int64_t FPosition = 0;
};

// A stream that keeps up to SpillLimit bytes in memory and moves itself, once and for good, into a
// temporary file when a write would take it past that (unless InMemoryOnly).
class TKVRTemporaryStream : public TKVRStream {
public:
    static constexpr std::int32_t DefaultSpillLimit = 1048576;

    explicit TKVRTemporaryStream(bool InMemoryOnly = false);
    ~TKVRTemporaryStream() override;

    void SetSize(std::int64_t NewSize) override { Current().SetSize(NewSize); }
    std::int32_t Read(void* Buffer, std::int32_t Count) override { return Current().Read(Buffer, Count); }
    std::int32_t Write(const void* Buffer, std::int32_t Count) override;
    std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override { return Current().Seek(Offset, Origin); }
    std::int64_t GetSize() override { return Current().GetSize(); }

    bool InMemory() const { return FMemoryStream != nullptr; }
    bool InMemoryOnly() const { return FInMemoryOnly; }
    // The temporary file's name (for messages; the file itself has no name left); empty while in memory.
    const std::string& FileName() const { return FFileName; }
    // The inner file stream once spilled, else nullptr.
    const TKVRFileStream* FileStream() const { return FFileStream.get(); }
    // The inner memory stream until the stream spills, else nullptr.
    TKVRMemoryStream* MemoryStream() const { return FMemoryStream.get(); }

    std::int32_t SpillLimit = DefaultSpillLimit;

private:
    TKVRStream& Current() {
        return FMemoryStream ? static_cast<TKVRStream&>(*FMemoryStream) : static_cast<TKVRStream&>(*FFileStream);
    }
    void Spill();

    std::unique_ptr<TKVRMemoryStream> FMemoryStream;
    std::unique_ptr<TKVRFileStream> FFileStream;
    std::string FFileName;
    bool FInMemoryOnly;
};

// A new unique file name in the temporary folder with the prefix "KVR" (the file is not created).
std::string GetTemporaryFileName();

// The texts of the checked routines below.
extern const char* const StreamWriteMessage;
extern const char* const StreamReadMessage;
extern const char* const StreamPositionMessage;

// Write or read exactly Count bytes, else raise ErrorCode with
//   "Cannot write to stream. Position = %d, Stream size = %d, Block size = %d, Bytes Write = %d"
//   "Cannot read from stream. Position = %d, Stream size = %d, Block size = %d, Bytes Read = %d"
// (the position before the transfer, the size after it, Count, the bytes transferred).
void WriteBufferToStream(const void* Buffer, std::int32_t Count, TKVRStream& Stream, std::int32_t ErrorCode);
void ReadBufferFromStream(void* Buffer, std::int32_t Count, TKVRStream& Stream, std::int32_t ErrorCode);
// Moves Stream to Position, else raises ErrorCode with "Cannot set stream position to %d. Position = %d,
// Size = %d" (the requested position, the position before, the size).
void SetStreamPositionChecked(TKVRStream& Stream, std::int32_t ErrorCode, std::int64_t Position);
