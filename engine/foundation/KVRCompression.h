#pragma once
// Compressed BLOB data: the codec dispatch (zlib, bzip2, PPM), the engine's CRC-32, and
// TKVRCompressedBLOBStream, a stream of plain bytes over a chain of compressed blocks in a base stream.
//
// Base stream layout for the algorithms ZLIB, BZIP and PPM (from StartPosition, BlockCount times):
//   offset  size            field
//      0     20             TKVRCompressedStreamBlockHeader (KVRTypesRoutines.h), little-endian:
//                             +0  i32 CompressedSize    > 0
//                             +4  i32 UncompressedSize  = BlockSize, except the last block: 1 .. BlockSize
//                             +8  u32 Crc32             CalcCrc32(0, plain bytes)
//                            +12  i64 NextOffset        = CompressedSize + 20
//     20     CompressedSize the block's plain bytes compressed on their own by the algorithm
// The next header follows right after the compressed bytes; the chain ends with the base stream's content
// at the end of the last block. For algorithm NONE the base stream holds the plain bytes from
// StartPosition, without headers. The chain records neither algorithm nor block size: the owner's
// descriptor supplies them.
//
// Codec formats: ZLIB is the zlib wrapper (RFC 1950: deflate with an adler-32 trailer, window 15) at the
// level; BZIP is a bzip2 stream with blockSize100k = level; PPM is the engine's PPM codec.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/foundation/KVRStream.h"
#include "engine/foundation/KVRTypesRoutines.h"

enum TKVRCompressionAlgorithm : std::uint8_t {
    cmpNone = 0,
    cmpZLIB = 1,
    cmpBZIP = 2,
    cmpPPM = 3,
};

// "NONE", "ZLIB", "BZIP", "PPM", indexed by TKVRCompressionAlgorithm.
extern const char* const CompressionAlgorithmNames[4];

// The algorithm whose name equals Name in upper case; cmpNone for an unknown name.
TKVRCompressionAlgorithm StrToCompressionAlgorithm(std::string_view Name);

// Uncompressed bytes per block for a compression level: 0 -> 102400, 1..3 -> 524288, 4..6 -> 1048576,
// 7 and above -> 1572864.
std::int32_t GetBlockSizeForLevel(std::uint8_t Level);

// CRC-32 with the reflected polynomial 0xEDB88320, starting from Start, without inversion before or after
// (so CalcCrc32(S, B) == ~crc32_zlib(~S, B)). Len 0 returns Start. CalcCrc32(0, "abc", 3) = 0xCA6598D0.
std::uint32_t CalcCrc32(std::uint32_t Start, const void* Buf, std::uint32_t Len);

// Codec output buffers come from the general heap (malloc); release them with FreeCodecBuffer.
inline void FreeCodecBuffer(void* P) { std::free(P); }
struct TKVRCodecBufferFree {
    void operator()(void* P) const { std::free(P); }
};
using TKVRCodecBuffer = std::unique_ptr<std::uint8_t, TKVRCodecBufferFree>;

// Compresses InSize bytes with Algorithm at Level into a new heap buffer. Never raises: False for
// cmpNone, InSize <= 0, any codec failure (its text then in GetLastCompressionError) or empty output.
bool CompressBuffer(std::uint8_t Algorithm, std::uint8_t Level, const void* InBuf, std::int32_t InSize, void*& OutBuf,
                    std::int32_t& OutSize);
// Decompresses into a new heap buffer. OutSize carries the expected plain size in (0 = unknown, not
// allowed for PPM) and the real size out; with an expected size the codec never produces more than that
// (more data is a failure). Never raises: False for cmpNone, InSize <= 0, any codec failure or empty output.
bool DecompressBuffer(std::uint8_t Algorithm, const void* InBuf, std::int32_t InSize, void*& OutBuf,
                      std::int32_t& OutSize);
// The text of the last failed codec call of this thread; empty when the last call succeeded.
std::string GetLastCompressionError();

// The stored description of a compressed BLOB, kept current by the stream for its owner.
struct TKVRCompressedBLOBDescriptor {
    std::int32_t BlockSize = 0;         // plain bytes per block; 0 in a new BLOB: the size for the level
    std::int64_t BlockCount = 0;        // blocks in the chain (0 for algorithm NONE)
    std::int64_t UncompressedSize = 0;  // plain size of the BLOB
    std::int64_t StartPosition = 0;     // offset of the chain (or the plain bytes) in the base stream
    std::uint8_t CompressionAlgorithm = cmpNone;  // TKVRCompressionAlgorithm
    std::uint8_t CompressionMode = 0;             // level 0 .. 9
};

// A stream of plain bytes over a compressed block chain held in a base stream (not owned, must outlive
// this stream). Writes append (a write inside the content writes nothing and returns 0); reads and seeks
// are random. Every failure raises EKVRException; the checks of the chain raise before anything is
// allocated from a stored size.
class TKVRCompressedBLOBStream : public TKVRStream {
public:
    // Opens the BLOB described by Descriptor (a new one with NewBlob). With IgnoreTruncated a chain cut
    // short in the base stream is read up to its last complete block.
    TKVRCompressedBLOBStream(TKVRStream& BaseStream, bool IgnoreTruncated, bool NewBlob,
                             const TKVRCompressedBLOBDescriptor& Descriptor);
    ~TKVRCompressedBLOBStream() override;

    void SetSize(std::int64_t NewSize) override;
    std::int32_t Read(void* Buffer, std::int32_t Count) override;
    std::int32_t Write(const void* Buffer, std::int32_t Count) override;
    // No clamping past the end; a position below 0 becomes 0 (compressed algorithms).
    std::int64_t Seek(std::int64_t Offset, std::uint16_t Origin) override;
    std::int64_t GetSize() override { return FUncompressedSize; }

    std::int64_t GetBaseStreamSize() { return FBase.GetSize(); }
    // The descriptor with the current BlockCount and UncompressedSize (and the block size chosen for a new
    // BLOB), to be stored with the base stream's bytes from StartPosition.
    const TKVRCompressedBLOBDescriptor& Descriptor() const { return FDescriptor; }

private:
    bool Compressed() const { return FAlgorithm != cmpNone; }
    void LoadBlockHeaders();
    // Makes FPlain hold at least Size bytes (its content kept).
    void ReservePlain(std::int32_t Size);
    // Makes block I's plain bytes current in FPlain (the one-block cache).
    void LoadPlainBlock(std::int64_t I);
    // Reads, decompresses and checks block I into Plain (room for its UncompressedSize bytes).
    void DecodeBlock(std::int64_t I, std::uint8_t* Plain);
    // A block compressed and ready to be stored: its header and its compressed bytes.
    struct TPackedBlock {
        TKVRCompressedStreamBlockHeader Header;
        TKVRCodecBuffer Data;
    };
    // Compresses Plain[0 .. L) into a block (10085 when the codec fails); touches no stream.
    TPackedBlock PackBlock(const std::uint8_t* Plain, std::int32_t L);
    // Writes the header and the compressed bytes at base position At.
    void StoreBlock(const TPackedBlock& B, std::int64_t At);
    // Compresses Plain[0 .. L) and stores it as a block at base position At; returns its header.
    TKVRCompressedStreamBlockHeader WriteBlock(const std::uint8_t* Plain, std::int32_t L, std::int64_t At);
    // After a failure that may have damaged block K or later ones: the BLOB becomes its first K blocks.
    void KeepFirstBlocks(std::int64_t K);
    // Appends Count plain bytes at the end of the content, whatever the position.
    void Append(const std::uint8_t* Data, std::int64_t Count);
    void AppendBlocks(const std::uint8_t* Data, std::int64_t Count);
    void AppendZeros(std::int64_t Count);
    // Base position right after the last block (StartPosition without blocks).
    std::int64_t ChainEnd() const;
    // Cuts the base stream at the end of the chain, so removed blocks do not stay stored.
    void CutBaseAtChainEnd();
    void SyncDescriptor();
    void DropPlainCache() { FPlainBlock = -1; }

    TKVRStream& FBase;
    // Its BlockSize (> 0 for the compressed algorithms) cuts the chain into blocks. The inherited BlockSize
    // starts equal to it but is the owner's to change: it only sets the chunks of whole-stream copies.
    TKVRCompressedBLOBDescriptor FDescriptor;
    std::uint8_t FAlgorithm;
    std::uint8_t FLevel;
    bool FIgnoreTruncated;
    TKVRCompressedStreamBlockHeadersArray FHeaders;
    std::int64_t FUncompressedSize = 0;
    std::int64_t FPosition = 0;
    std::int64_t FStartPosition;
    // The plain bytes of block FPlainBlock (-1: none), kept between reads and for appends.
    TKVRCodecBuffer FPlain;
    std::int32_t FPlainSize = 0;
    std::int32_t FPlainCapacity = 0;
    std::int64_t FPlainBlock = -1;
    std::vector<std::uint8_t> FCompressedScratch;
};
