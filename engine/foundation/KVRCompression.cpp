/*
 * Packs and unpacks buffers with zlib, bzip2 or PPM, chosen by one algorithm byte, and computes
 * CRC-32 either with slicing-by-16 tables or with carry-less multiplication folding. It also
 * implements a BLOB stream over a base stream. An uncompressed descriptor maps the BLOB position
 * straight onto the base at StartPosition. A compressed one makes the BLOB a chain of blocks, each
 * a header followed by its compressed bytes, where every block but the last holds exactly
 * BlockSize plain bytes. Reads decode whole blocks, keeping one decoded block cached in FPlain;
 * writes only append, rewriting a partial last block; SetSize shrinks by repacking the block at
 * the cut, and SyncDescriptor keeps the descriptor in step after each change.
 */
#include "engine/foundation/KVRCompression.h"

#include <algorithm>
#include <array>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <cstring>
#include <exception>
#include <new>

#include "engine/foundation/KVRBZip2.h"
#include "engine/foundation/KVRByteOrder.h"
#include "engine/foundation/KVRExcept.h"
#include "engine/foundation/KVRPPM.h"
#include "engine/foundation/KVRZlib.h"
#include "platform/CodePage.h"

namespace {

// Per-thread text of the last codec failure: cleared at the start of CompressBuffer,
// DecompressBuffer and DecompressInto, and returned as a copy by GetLastCompressionError.
thread_local std::string LastCompressionError;

// Where a BLOB position lies in the base stream; saturates, so a position sought far past the end
// cannot overflow the sum.
std::int64_t InBase(std::int64_t Start, std::int64_t Position) {
    return StreamSeekTarget(Position, soFromCurrent, Start, 0);
}

// Shared by every truncation error: the first argument is the base's size, the second the size the
// base would need.
constexpr const char* TooSmallMessage = "Stream size = %d too small. Should be at least = %d";

// ---- CRC-32 -------------------------------------------------------------------------------------------

// Slicing-by-16 tables of the reflected polynomial 0xEDB88320; row 0 is the classic byte table, row k
// advances a byte's contribution by k more zero bytes.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 16>;

// Runs at compile time. Row 0 pushes each byte value through eight shift-and-reduce steps of the
// reflected polynomial; byte value 0 gives 0 in every row.
constexpr CrcTables MakeCrcTables() {
    CrcTables T{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t C = i;
        for (int k = 0; k < 8; ++k) C = (C & 1) ? 0xEDB88320u ^ (C >> 1) : C >> 1;
        T[0][i] = C;
    }
    for (std::uint32_t i = 0; i < 256; ++i)
        for (std::size_t t = 1; t < 16; ++t) T[t][i] = T[0][T[t - 1][i] & 0xFF] ^ (T[t - 1][i] >> 8);
    return T;
}

// Built as a constant, so CalcCrc32 can already use the tables when it is called from another
// unit's static constructor.
constexpr CrcTables Crc = MakeCrcTables();

}  // namespace

// Indexed by algorithm value 0 to 3; StrToCompressionAlgorithm turns the matching index straight
// into the enum, so this order must follow the enum's values.
const char* const CompressionAlgorithmNames[4] = {"NONE", "ZLIB", "BZIP", "PPM"};

// Matches without regard to ASCII case, so "zlib" becomes "ZLIB" and gives index 1. An unknown or
// empty name also gives cmpNone, so it cannot be told apart from "NONE".
TKVRCompressionAlgorithm StrToCompressionAlgorithm(std::string_view Name) {
    std::string Upper(Name);
    for (char& C : Upper) C = platform::AsciiUpper(C);  // the process locale plays no part
    for (std::uint8_t i = 0; i < 4; ++i)
        if (Upper == CompressionAlgorithmNames[i]) return static_cast<TKVRCompressionAlgorithm>(i);
    return cmpNone;
}

// The block size a new compressed BLOB takes when its descriptor gives 0: level 0 gives 102400,
// levels 1 to 3 give 524288, levels 4 to 6 give 1048576, and any higher level, including values
// above 9, gives 1572864.
std::int32_t GetBlockSizeForLevel(std::uint8_t Level) {
    if (Level == 0) return 102400;
    if (Level <= 3) return 524288;
    if (Level <= 6) return 1048576;
    return 1572864;
}

#if defined(__x86_64__)
// Carry-less multiplication folding (the published method for CRCs of reflected polynomials): four 128-bit
// lanes fold 64 bytes per step, then fold to 128 and 64 bits and a Barrett reduction gives the 32-bit
// register. Takes Len >= 64 and consumes a multiple of 16 bytes; returns the register after them.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Load(const std::uint8_t* Q) {
    // An unaligned load, so the data needs no 16-byte alignment.
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(Q));
}

// X times the constant pair K (high and low halves), plus Next.
__attribute__((target("pclmul,sse4.1"))) inline __m128i Fold(__m128i X, __m128i K, __m128i Next) {
    // Multiplies the high 64-bit halves of X and K (selector 0x11) and the low halves (0x00)
    // separately and xors both products with Next, which carries the 128 bits of X forward over a
    // fixed distance of data.
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(X, K, 0x11), _mm_clmulepi64_si128(X, K, 0x00)), Next);
}

// P and Len are updated through the references, so CalcCrc32 finishes the remaining 0 to 15 bytes
// with its tables. Example: Len 100 loads 64 bytes, skips the 64-byte loop with 36 left, then
// folds two 16-byte chunks and returns with 4 bytes for the byte loop.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t FoldCrc32(std::uint32_t Crc, const std::uint8_t*& P,
                                                                  std::uint32_t& Len) {
    // These constants belong to the table polynomial. The result must equal the table path's
    // register exactly, because whether folding runs depends on the processor while the stored
    // checksums do not.
    const __m128i K1K2 = _mm_set_epi64x(0x01c6e41596, 0x0154442bd4);
    const __m128i K3K4 = _mm_set_epi64x(0x00ccaa009e, 0x01751997d0);
    const __m128i K5K0 = _mm_set_epi64x(0, 0x0163cd6124);
    const __m128i Poly = _mm_set_epi64x(0x01f7011641, 0x01db710641);
    // The register goes into the low 32 bits of the first lane, the same way the table loop xors
    // it into the first four bytes.
    __m128i X1 = _mm_xor_si128(Load(P), _mm_cvtsi32_si128(static_cast<int>(Crc)));
    __m128i X2 = Load(P + 16), X3 = Load(P + 32), X4 = Load(P + 48);
    P += 64;
    Len -= 64;
    // Four independent lanes, each folded 64 bytes forward per step.
    for (; Len >= 64; P += 64, Len -= 64) {
        X1 = Fold(X1, K1K2, Load(P));
        X2 = Fold(X2, K1K2, Load(P + 16));
        X3 = Fold(X3, K1K2, Load(P + 32));
        X4 = Fold(X4, K1K2, Load(P + 48));
    }
    // The lanes are merged in data order, each fold carrying the running value 16 bytes forward
    // onto the next lane.
    X1 = Fold(X1, K3K4, X2);
    X1 = Fold(X1, K3K4, X3);
    X1 = Fold(X1, K3K4, X4);
    // Whole 16-byte chunks that are left are folded in one at a time; fewer than 16 bytes remain
    // for the caller.
    for (; Len >= 16; P += 16, Len -= 16) X1 = Fold(X1, K3K4, Load(P));
    // 128 -> 64 bits.
    const __m128i Low32 = _mm_setr_epi32(~0, 0, ~0, 0);
    // Folds the high 64 bits onto the low ones, then the remaining excess 32 bits with K5, leaving
    // a value to be reduced.
    __m128i X2b = _mm_clmulepi64_si128(X1, K3K4, 0x10);
    X1 = _mm_xor_si128(_mm_srli_si128(X1, 8), X2b);
    X2b = _mm_srli_si128(X1, 4);
    X1 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(X1, Low32), K5K0, 0x00), X2b);
    // Barrett reduction to 32 bits.
    X2b = _mm_clmulepi64_si128(_mm_and_si128(X1, Low32), Poly, 0x10);
    X2b = _mm_clmulepi64_si128(_mm_and_si128(X2b, Low32), Poly, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(X1, X2b), 1));
}

// Before its initialisation (static constructors of other units) this reads False: the table path.
const bool HasFolding = [] {
    // Needed because this initialiser may run before main, when the processor model is not yet
    // known to the __builtin_cpu_supports checks.
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}();
#endif

// Start is the raw register: no inversion goes in or out, so a result can be passed back as Start
// to go on over the following bytes, and Len 0 returns Start unchanged. The block headers use
// Start 0.
std::uint32_t CalcCrc32(std::uint32_t Start, const void* Buf, std::uint32_t Len) {
    const auto* P = static_cast<const std::uint8_t*>(Buf);
    std::uint32_t C = Start;
#if defined(__x86_64__)
    // Folding runs only when at least 64 bytes are given, which is its precondition.
    if (Len >= 64 && HasFolding) C = FoldCrc32(C, P, Len);
#endif
    for (; Len >= 16; Len -= 16, P += 16) {
        // The register is xored into the first word. Little-endian loads keep the byte order of
        // the byte loop on any host.
        const std::uint32_t W0 = C ^ LoadLE32(P), W1 = LoadLE32(P + 4), W2 = LoadLE32(P + 8), W3 = LoadLE32(P + 12);
        // The first of the 16 bytes is furthest from the end, so it uses row 15; the last uses row
        // 0.
        C = Crc[15][W0 & 0xFF] ^ Crc[14][(W0 >> 8) & 0xFF] ^ Crc[13][(W0 >> 16) & 0xFF] ^ Crc[12][W0 >> 24] ^
            Crc[11][W1 & 0xFF] ^ Crc[10][(W1 >> 8) & 0xFF] ^ Crc[9][(W1 >> 16) & 0xFF] ^ Crc[8][W1 >> 24] ^
            Crc[7][W2 & 0xFF] ^ Crc[6][(W2 >> 8) & 0xFF] ^ Crc[5][(W2 >> 16) & 0xFF] ^ Crc[4][W2 >> 24] ^
            Crc[3][W3 & 0xFF] ^ Crc[2][(W3 >> 8) & 0xFF] ^ Crc[1][(W3 >> 16) & 0xFF] ^ Crc[0][W3 >> 24];
    }
    // The classic one-table step for the 0 to 15 bytes left.
    for (; Len > 0; --Len, ++P) C = Crc[0][(C ^ *P) & 0xFF] ^ (C >> 8);
    return C;
}

std::string GetLastCompressionError() { return LastCompressionError; }

namespace {

// Runs one codec call: Body answers False (its text already in LastCompressionError) or raises; either
// way, and for an empty output, the result is False with no buffer left behind.
template <typename F>
bool RunCodec(F&& Body, void*& OutBuf, std::int32_t& OutSize) {
    // RunCodec catches every exception, so a codec failure never leaves CompressBuffer or
    // DecompressBuffer as an exception.
    bool Ok = false;
    try {
        Ok = Body();
    } catch (const std::exception& E) {
        LastCompressionError = E.what();
    } catch (...) {
        LastCompressionError = "Unknown compression error";
    }
    // A call that reports success but yields no bytes also fails, and then LastCompressionError
    // may still be empty.
    if (Ok && OutSize > 0) return true;
    // Frees whatever the codec allocated before it failed, so the caller never owns a buffer after
    // a false result.
    FreeCodecBuffer(OutBuf);
    OutBuf = nullptr;
    OutSize = 0;
    return false;
}

// Fills in the error text and answers False, so the switch's default case counts as a failed codec
// call.
bool UnknownAlgorithm(std::uint8_t Algorithm) {
    LastCompressionError = "Unknown compression algorithm " + std::to_string(Algorithm);
    return false;
}

}  // namespace

// The outputs are reset first, so every false path leaves nullptr and 0. For cmpNone, a
// non-positive size or a null input it returns False with an empty error text. Algorithm bytes
// above 3 get the unknown-algorithm text, and Level goes to the codec unchanged. On success the
// caller owns OutBuf and frees it with FreeCodecBuffer.
bool CompressBuffer(std::uint8_t Algorithm, std::uint8_t Level, const void* InBuf, std::int32_t InSize, void*& OutBuf,
                    std::int32_t& OutSize) {
    OutBuf = nullptr;
    OutSize = 0;
    LastCompressionError.clear();
    if (Algorithm == cmpNone || InSize <= 0 || !InBuf) return false;
    return RunCodec(
        [&] {
            switch (Algorithm) {
                // These codecs report failure by raising, so reaching the return means success.
                case cmpZLIB: ZlibCompressBuf(InBuf, InSize, OutBuf, Level, OutSize); return true;
                case cmpBZIP: BZip2CompressBuf(InBuf, InSize, OutBuf, Level, OutSize); return true;
                case cmpPPM: PPMCompressBuf(InBuf, InSize, OutBuf, Level, OutSize); return true;
                default: return UnknownAlgorithm(Algorithm);
            }
        },
        OutBuf, OutSize);
}

bool DecompressBuffer(std::uint8_t Algorithm, const void* InBuf, std::int32_t InSize, void*& OutBuf,
                      std::int32_t& OutSize) {
    // On entry OutSize is the expected plain size; zero or a negative value becomes 0, which the
    // codecs receive as the expected size.
    const std::int32_t Expected = OutSize > 0 ? OutSize : 0;
    OutBuf = nullptr;
    OutSize = 0;
    LastCompressionError.clear();
    if (Algorithm == cmpNone || InSize <= 0 || !InBuf) return false;
    return RunCodec(
        [&] {
            switch (Algorithm) {
                // Zlib answers for itself and writes its own error text.
                case cmpZLIB: return ZlibDecompressBuf(InBuf, InSize, Expected, OutBuf, OutSize, LastCompressionError);
                case cmpBZIP: BZip2DecompressBuf(InBuf, InSize, Expected, OutBuf, OutSize); return true;
                case cmpPPM:
                    // PPM takes the expected size in OutSize, which was zeroed above, so it is put
                    // back before the call.
                    OutSize = Expected;
                    PPMDecompressBuf(InBuf, InSize, OutBuf, OutSize);
                    return true;
                default: return UnknownAlgorithm(Algorithm);
            }
        },
        OutBuf, OutSize);
}

namespace {

// DecompressBuffer into a buffer the caller owns and reuses (room for Capacity bytes, all of which the
// expected size may use), so a stream reading block after block allocates once.
bool DecompressInto(std::uint8_t Algorithm, const void* InBuf, std::int32_t InSize, std::uint8_t* Out,
                    std::int32_t Capacity, std::int32_t& OutSize) {
    // Zlib and bzip2 decode straight into Out. Other algorithm bytes go through DecompressBuffer
    // and a temporary buffer that is copied into Out; DecompressBuffer rejects bytes it does not
    // know. Only std::exception is caught on the bzip2 path.
    OutSize = 0;
    LastCompressionError.clear();
    bool Ok = false;
    switch (Algorithm) {
        case cmpZLIB: Ok = ZlibDecompressInto(InBuf, InSize, Out, Capacity, OutSize, LastCompressionError); break;
        case cmpBZIP:
            try {
                BZip2DecompressInto(InBuf, InSize, Out, Capacity, OutSize);
                Ok = true;
            } catch (const std::exception& E) {
                LastCompressionError = E.what();
            }
            break;
        default: {
            void* Buf = nullptr;
            // Capacity becomes the expected size, and an output longer than Capacity counts as
            // failure instead of being copied past the end of Out.
            OutSize = Capacity;
            Ok = DecompressBuffer(Algorithm, InBuf, InSize, Buf, OutSize) && OutSize <= Capacity;
            if (Ok) std::memcpy(Out, Buf, static_cast<std::size_t>(OutSize));
            FreeCodecBuffer(Buf);
        }
    }
    // As in RunCodec, an empty result is a failure, and OutSize is then always 0.
    if (Ok && OutSize > 0) return true;
    OutSize = 0;
    return false;
}

}  // namespace

// ---- TKVRCompressedBLOBStream --------------------------------------------------------------------------

TKVRCompressedBLOBStream::TKVRCompressedBLOBStream(TKVRStream& BaseStream, bool IgnoreTruncated, bool NewBlob,
                                                   const TKVRCompressedBLOBDescriptor& Descriptor)
    : FBase(BaseStream),
      FDescriptor(Descriptor),
      FAlgorithm(Descriptor.CompressionAlgorithm),
      FLevel(Descriptor.CompressionMode),
      FIgnoreTruncated(IgnoreTruncated),
      FStartPosition(Descriptor.StartPosition) {
    // A negative start is refused before any seek. The base is then placed at the start, because
    // LoadBlockHeaders requires it to be there.
    if (FStartPosition < 0)
        throw EKVRException::Fmt(errBlobCreatePosition, StreamPositionMessage, {FStartPosition, FBase.GetPosition(), FBase.GetSize()});
    SetStreamPositionChecked(FBase, errBlobCreatePosition, FStartPosition);
    // Copied before the new-BLOB branch below may choose a block size, which then copies it again.
    BlockSize = FDescriptor.BlockSize;
    // Uncompressed BLOB: there are no blocks. A new BLOB starts at size 0 whatever the base holds.
    // An existing one must have a size that is not negative and, unless IgnoreTruncated is set,
    // fits in the base: start 100, size 50 and a base of 120 give 20 < 50 and the error names 150
    // as the needed size.
    if (!Compressed()) {
        FDescriptor.BlockCount = 0;
        if (NewBlob) {
            FDescriptor.UncompressedSize = 0;
        } else {
            if (FDescriptor.UncompressedSize < 0)
                throw EKVRException::Fmt(errBlobSizeInvalid, "Invalid BLOB size = %d", {FDescriptor.UncompressedSize});
            const std::int64_t BaseSize = FBase.GetSize();
            if (!IgnoreTruncated && BaseSize - FStartPosition < FDescriptor.UncompressedSize)
                throw EKVRException::Fmt(errBlobPlainTooShort, TooSmallMessage,
                                         {BaseSize, InBase(FStartPosition, FDescriptor.UncompressedSize)});
        }
        FUncompressedSize = FDescriptor.UncompressedSize;
        return;
    }
    // A new compressed BLOB resets its count and size, so LoadBlockHeaders reads no headers.
    if (NewBlob) {
        if (FDescriptor.BlockSize == 0) FDescriptor.BlockSize = GetBlockSizeForLevel(FLevel);
        FDescriptor.BlockCount = 0;
        FDescriptor.UncompressedSize = 0;
        BlockSize = FDescriptor.BlockSize;
    }
    // Read, AppendBlocks and SetSize divide by the block size, so it must be positive.
    if (FDescriptor.BlockSize <= 0)
        throw EKVRException::Fmt(errBlobBlockSizeInvalid, "Invalid block size = %d", {FDescriptor.BlockSize});
    LoadBlockHeaders();
}

TKVRCompressedBLOBStream::~TKVRCompressedBLOBStream() = default;

void TKVRCompressedBLOBStream::LoadBlockHeaders() {
    const std::int64_t Count = FDescriptor.BlockCount;
    if (Count < 0) throw EKVRException::Fmt(errBlobBlockCountInvalid, "Invalid block count = %d", {Count});
    // Headers are read one after another from the base's current position, which must be the
    // start.
    if (FBase.GetPosition() != FStartPosition)
        throw EKVRException::Fmt(errBlobLoadPosition, StreamPositionMessage, {FStartPosition, FBase.GetPosition(), FBase.GetSize()});
    const std::int64_t BaseSize = FBase.GetSize();
    std::int64_t At = FStartPosition;
    std::int64_t Total = 0;
    std::uint8_t Raw[TKVRCompressedStreamBlockHeader::Size];
    // Each header must have positive sizes, a plain size of at most BlockSize, and a NextOffset of
    // exactly header size plus compressed size, so the blocks lie end to end; every earlier block
    // must be full. With IgnoreTruncated, loading stops at the first header or data that does not
    // lie wholly in the base, and the blocks before it stay.
    for (std::int64_t i = 0; i < Count; ++i) {
        if (BaseSize - At < TKVRCompressedStreamBlockHeader::Size) {
            if (FIgnoreTruncated) break;
            throw EKVRException::Fmt(errBlobHeadersTruncated, TooSmallMessage, {BaseSize, At + TKVRCompressedStreamBlockHeader::Size});
        }
        ReadBufferFromStream(Raw, TKVRCompressedStreamBlockHeader::Size, FBase, errBlobHeadersTruncated);
        const auto H = TKVRCompressedStreamBlockHeader::LoadFrom(Raw);
        if (H.CompressedSize <= 0 || H.UncompressedSize <= 0 || H.UncompressedSize > FDescriptor.BlockSize ||
            H.NextOffset != std::int64_t(H.CompressedSize) + TKVRCompressedStreamBlockHeader::Size ||
            (i > 0 && FHeaders.Header(i - 1).UncompressedSize != FDescriptor.BlockSize))
            throw EKVRException::Fmt(errBlobHeaderInvalid,
                                     "Invalid block header. Block = %d, CompressedSize = %d, UncompressedSize = %d, NextOffset = %d",
                                     {i, H.CompressedSize, H.UncompressedSize, H.NextOffset});
        if (BaseSize - At < H.NextOffset) {
            if (FIgnoreTruncated) break;
            throw EKVRException::Fmt(errBlobHeadersTruncated, TooSmallMessage, {BaseSize, At + H.NextOffset});
        }
        // The header's base offset is recorded for DecodeBlock's seeks and for rewriting the block
        // in place.
        FHeaders.Append(H, At);
        Total += H.UncompressedSize;
        At += H.NextOffset;
        SetStreamPositionChecked(FBase, errBlobNextHeaderPosition, At);
    }
    // Example: BlockSize 1000 and blocks of 1000, 1000 and 400 give 2400, which must equal the
    // descriptor's size. The check is skipped when truncation is ignored.
    if (!FIgnoreTruncated && Total != FDescriptor.UncompressedSize)
        throw EKVRException::Fmt(errBlobSizeMismatch, "Invalid BLOB size = %d. Should be = %d",
                                 {FDescriptor.UncompressedSize, Total});
    // The size and count then come from what was loaded, so after a truncated load the descriptor
    // shrinks to match.
    FUncompressedSize = Total;
    SyncDescriptor();
}

// The one place where the descriptor's block count and size are set from the stream's state.
void TKVRCompressedBLOBStream::SyncDescriptor() {
    FDescriptor.BlockCount = Compressed() ? FHeaders.Count() : 0;
    FDescriptor.UncompressedSize = FUncompressedSize;
}

// The base offset just past the last block, or the start for an empty chain; appends begin there.
std::int64_t TKVRCompressedBLOBStream::ChainEnd() const {
    const std::int64_t N = FHeaders.Count();
    return N == 0 ? FStartPosition : FHeaders.Position(N - 1) + FHeaders.Header(N - 1).NextOffset;
}

// Only shrinks: removes base bytes past the chain, such as those left by a longer earlier BLOB or
// by a failed write.
void TKVRCompressedBLOBStream::CutBaseAtChainEnd() {
    const std::int64_t End = ChainEnd();
    if (FBase.GetSize() > End) FBase.SetSize(End);
}

// Keeps the bytes already held. Example: capacity 0 and a request of 100 give 100; a later request
// of 150 gives max(150, min(BlockSize, 200)) = 200.
void TKVRCompressedBLOBStream::ReservePlain(std::int32_t Size) {
    if (FPlainCapacity >= Size) return;
    // Doubling (up to a block) keeps a run of small appends from reallocating on each one.
    Size = static_cast<std::int32_t>(std::max<std::int64_t>(Size, std::min<std::int64_t>(FDescriptor.BlockSize, 2 * std::int64_t(FPlainCapacity))));
    auto* Grown = static_cast<std::uint8_t*>(std::realloc(FPlain.get(), static_cast<std::size_t>(Size)));
    if (!Grown) throw std::bad_alloc();
    (void)FPlain.release();
    FPlain.reset(Grown);
    FPlainCapacity = Size;
}

// Reads block I's compressed bytes into a scratch buffer that grows but never shrinks, and decodes
// into Plain, which must hold the header's plain size. That size is also the capacity, so a block
// that decodes to more bytes fails. The size and the CRC (register from 0, as PackBlock makes it)
// must match exactly. The base's position moves.
void TKVRCompressedBLOBStream::DecodeBlock(std::int64_t I, std::uint8_t* Plain) {
    const TKVRCompressedStreamBlockHeader& H = FHeaders.Header(I);
    if (FCompressedScratch.size() < static_cast<std::size_t>(H.CompressedSize))
        FCompressedScratch.resize(static_cast<std::size_t>(H.CompressedSize));
    FBase.Seek(FHeaders.Position(I) + TKVRCompressedStreamBlockHeader::Size, soFromBeginning);
    ReadBufferFromStream(FCompressedScratch.data(), H.CompressedSize, FBase, errBlobReadCompressed);
    std::int32_t OutSize = 0;
    if (!DecompressInto(FAlgorithm, FCompressedScratch.data(), H.CompressedSize, Plain, H.UncompressedSize, OutSize))
        throw EKVRException::Fmt(errBlobDecompressFailed, "Decompress buffer failed. CompAlg = %d, InSize = %d, OutSize = %d",
                                 {int(FAlgorithm), H.CompressedSize, H.UncompressedSize});
    if (OutSize != H.UncompressedSize)
        throw EKVRException::Fmt(errBlobDecompressSize, "Decompress buffer failed. UncompSize = %d, Header.UncompSize = %d",
                                 {OutSize, H.UncompressedSize});
    const std::uint32_t Sum = CalcCrc32(0, Plain, static_cast<std::uint32_t>(OutSize));
    if (Sum != H.Crc32)
        throw EKVRException::Fmt(errBlobCrcMismatch, "Decompress buffer failed. CheckSum = %d, Header.Crc32 = %d", {Sum, H.Crc32});
}

void TKVRCompressedBLOBStream::LoadPlainBlock(std::int64_t I) {
    if (I == FPlainBlock) return;
    // The cache is dropped before decoding, so a failed decode never leaves FPlainBlock naming a
    // half-filled buffer.
    DropPlainCache();
    const std::int32_t Size = FHeaders.Header(I).UncompressedSize;
    ReservePlain(Size);
    DecodeBlock(I, FPlain.get());
    FPlainSize = Size;
    FPlainBlock = I;
}

std::int32_t TKVRCompressedBLOBStream::Read(void* Buffer, std::int32_t Count) {
    // Uncompressed: a plain read from the base at start plus position, and the position follows
    // where the base actually ended, so a short read moves it only that far.
    if (!Compressed()) {
        if (Count < 1 || FPosition < 0) return 0;
        FBase.Seek(InBase(FStartPosition, FPosition), soFromBeginning);
        const std::int32_t N = FBase.Read(Buffer, Count);
        FPosition = FBase.GetPosition() - FStartPosition;
        return N;
    }
    if (Count < 1 || FPosition < 0 || FPosition >= FUncompressedSize) return 0;
    auto* Out = static_cast<std::uint8_t*>(Buffer);
    std::int32_t Done = 0;
    while (FPosition < FUncompressedSize && Done < Count) {
        // Example: BlockSize 1000 and position 2500 give block 2, offset 500.
        const std::int64_t Block = FPosition / FDescriptor.BlockSize;
        const std::int64_t Offset = FPosition % FDescriptor.BlockSize;
        // A block that starts here, is not cached, and fits wholly in both what the caller still
        // wants and what the BLOB still holds is decoded straight into the caller's buffer, with
        // no copy; the cache is left as it was.
        if (Offset == 0 && Block != FPlainBlock) {
            // A whole block the caller takes goes straight into its buffer.
            const std::int32_t L = FHeaders.Header(Block).UncompressedSize;
            if (L <= Count - Done && L <= FUncompressedSize - FPosition) {
                DecodeBlock(Block, Out + Done);
                Done += L;
                FPosition += L;
                continue;
            }
        }
        LoadPlainBlock(Block);
        // Inside the loop the request and the BLOB both have bytes left, so N <= 0 happens only
        // when the cached block is shorter than Offset, that is when the headers disagree with the
        // size.
        const std::int64_t N = std::min({std::int64_t(FPlainSize) - Offset, std::int64_t(Count - Done),
                                         FUncompressedSize - FPosition});
        if (N <= 0) throw EKVRException::Fmt(errBlobReadSize, "Cannot read from stream. ReadSize = %d", {N});
        std::memcpy(Out + Done, FPlain.get() + Offset, static_cast<std::size_t>(N));
        Done += static_cast<std::int32_t>(N);
        FPosition += N;
    }
    return Done;
}

// Computes the CRC over the plain bytes and compresses them without touching the base, so a
// failure here changes nothing stored. An empty compressor output also fails. Example: L 1000
// packed to 300 bytes gives CompressedSize 300 and NextOffset 300 plus the header size. The
// compressed buffer's ownership moves to B.Data.
TKVRCompressedBLOBStream::TPackedBlock TKVRCompressedBLOBStream::PackBlock(const std::uint8_t* Plain, std::int32_t L) {
    TPackedBlock B;
    B.Header.UncompressedSize = L;
    B.Header.Crc32 = CalcCrc32(0, Plain, static_cast<std::uint32_t>(L));
    void* Out = nullptr;
    std::int32_t OutSize = 0;
    if (!CompressBuffer(FAlgorithm, FLevel, Plain, L, Out, OutSize))
        throw EKVRException::Fmt(errBlobCompressFailed, "Compress buffer failed. CompAlg = %d, CompMode = %d, InSize = %d, OutSize = %d",
                                 {int(FAlgorithm), int(FLevel), L, OutSize});
    B.Data.reset(static_cast<std::uint8_t*>(Out));
    B.Header.CompressedSize = OutSize;
    B.Header.NextOffset = std::int64_t(OutSize) + TKVRCompressedStreamBlockHeader::Size;
    return B;
}

// Header first, then the data; a failure between them can leave a header with no data after it.
void TKVRCompressedBLOBStream::StoreBlock(const TPackedBlock& B, std::int64_t At) {
    SetStreamPositionChecked(FBase, errBlobWritePosition, At);
    std::uint8_t Raw[TKVRCompressedStreamBlockHeader::Size];
    B.Header.StoreTo(Raw);
    WriteBufferToStream(Raw, TKVRCompressedStreamBlockHeader::Size, FBase, errBlobWriteHeader);
    WriteBufferToStream(B.Data.get(), B.Header.CompressedSize, FBase, errBlobWriteData);
}

TKVRCompressedStreamBlockHeader TKVRCompressedBLOBStream::WriteBlock(const std::uint8_t* Plain, std::int32_t L,
                                                                     std::int64_t At) {
    const TPackedBlock B = PackBlock(Plain, L);
    StoreBlock(B, At);
    return B.Header;
}

// All kept blocks are full, so the size becomes K times BlockSize (K 2 and BlockSize 1000 give
// 2000) and the position is clamped to it. The base is not cut here; the callers do that.
void TKVRCompressedBLOBStream::KeepFirstBlocks(std::int64_t K) {
    FHeaders.SetCount(K);
    FUncompressedSize = K * FDescriptor.BlockSize;
    if (FPlainBlock >= K) DropPlainCache();
    if (FPosition > FUncompressedSize) FPosition = FUncompressedSize;
    SyncDescriptor();
}

// On success, base bytes past the new chain end are cut off and the descriptor is updated. In the
// failure path a failed cut is swallowed so that the first exception is the one raised.
void TKVRCompressedBLOBStream::Append(const std::uint8_t* Data, std::int64_t Count) {
    try {
        AppendBlocks(Data, Count);
    } catch (...) {
        // The blocks stored so far stay, and the descriptor says so; nothing past them stays in the base.
        SyncDescriptor();
        try {
            CutBaseAtChainEnd();
        } catch (...) {
        }
        throw;
    }
    CutBaseAtChainEnd();
    SyncDescriptor();
}

void TKVRCompressedBLOBStream::AppendBlocks(const std::uint8_t* Data, std::int64_t Count) {
    std::int64_t Done = 0;
    // The plain bytes in the partial last block. Example: BlockSize 1000 and size 2400 give R 400,
    // so the first 600 bytes go into block 2; an append of 100 rewrites block 2 with 500 bytes and
    // writes no new block. A positive R means there is at least one header.
    const std::int32_t R = static_cast<std::int32_t>(FUncompressedSize % FDescriptor.BlockSize);
    if (R > 0) {
        // The last block is partial: it takes the first bytes and is rewritten in place.
        const std::int64_t Last = FHeaders.Count() - 1;
        // The cached plain bytes are needed because the whole block is compressed again.
        LoadPlainBlock(Last);
        const auto N = static_cast<std::int32_t>(std::min<std::int64_t>(FDescriptor.BlockSize - R, Count));
        ReservePlain(R + N);
        std::memcpy(FPlain.get() + R, Data, static_cast<std::size_t>(N));
        // Until the rewritten block is stored, the cache must not claim to hold block Last.
        DropPlainCache();
        try {
            FHeaders.Header(Last) = WriteBlock(FPlain.get(), R + N, FHeaders.Position(Last));
        } catch (...) {
            // The block may be half overwritten. Its old bytes are still the first R of FPlain and compress
            // to the same size again: store them back, or, if even that fails, end the chain before it.
            try {
                WriteBlock(FPlain.get(), R, FHeaders.Position(Last));
            } catch (...) {
                KeepFirstBlocks(Last);
            }
            throw;
        }
        // After a successful store the cache holds the rewritten block's R + N bytes again.
        FPlainBlock = Last;
        FPlainSize = R + N;
        Done = N;
        FUncompressedSize += N;
    }
    // The remaining bytes become new blocks at the chain end, each BlockSize long except perhaps
    // the last. Each header is appended as soon as its block is stored, so a failure keeps the
    // blocks already written and Append records them.
    if (Done < Count) {
        std::int64_t At = ChainEnd();
        // Fails with the append-position code before any block is packed.
        SetStreamPositionChecked(FBase, errBlobAppendPosition, At);
        while (Done < Count) {
            const auto L = static_cast<std::int32_t>(std::min<std::int64_t>(FDescriptor.BlockSize, Count - Done));
            const auto H = WriteBlock(Data + Done, L, At);
            FHeaders.Append(H, At);
            At += H.NextOffset;
            Done += L;
            FUncompressedSize += L;
        }
    }
}

// The zero buffer is at most one block long. Example: BlockSize 1000, size 2400 and Count 2000
// append 600 bytes to fill block 2, then 1000 for block 3, then 400 for a partial block 4.
void TKVRCompressedBLOBStream::AppendZeros(std::int64_t Count) {
    if (Count <= 0)
        throw EKVRException::Fmt(errBlobExtensionInvalid,
                                 "Invalid extension size. NewSize = %d, UncompressedSize = %d, ExtensionSize = %d",
                                 {FUncompressedSize + Count, FUncompressedSize, Count});
    const std::vector<std::uint8_t> Zeros(static_cast<std::size_t>(std::min<std::int64_t>(FDescriptor.BlockSize, Count)), 0);
    while (Count > 0) {
        // Chunks end on block boundaries, so each full block is compressed once.
        const std::int64_t Room = FDescriptor.BlockSize - FUncompressedSize % FDescriptor.BlockSize;
        const std::int64_t N = std::min<std::int64_t>({Room, Count, std::int64_t(Zeros.size())});
        Append(Zeros.data(), N);
        Count -= N;
    }
}

std::int32_t TKVRCompressedBLOBStream::Write(const void* Buffer, std::int32_t Count) {
    if (!Compressed()) {
        // Uncompressed: writes at the position, and the size becomes the base's size minus the
        // start, so it grows whenever the base does.
        if (Count < 1 || FPosition < 0) return 0;
        FBase.Seek(InBase(FStartPosition, FPosition), soFromBeginning);
        const std::int32_t N = FBase.Write(Buffer, Count);
        FPosition = FBase.GetPosition() - FStartPosition;
        FUncompressedSize = FBase.GetSize() - FStartPosition;
        SyncDescriptor();
        return N;
    }
    // Compressed BLOBs are append-only: a position before the end writes nothing and returns 0,
    // and a position past the end is first filled with zeros.
    if (Count < 1 || FPosition < FUncompressedSize) return 0;
    if (FPosition > FUncompressedSize) {
        AppendZeros(FPosition - FUncompressedSize);
        if (FPosition != FUncompressedSize)
            throw EKVRException::Fmt(errBlobExtendPosition, "Invalid stream position = %d. Should be = %d",
                                     {FPosition, FUncompressedSize});
    }
    Append(static_cast<const std::uint8_t*>(Buffer), Count);
    FPosition += Count;
    return Count;
}

void TKVRCompressedBLOBStream::SetSize(std::int64_t NewSize) {
    // Uncompressed: the base is set to start plus NewSize and the position is clamped.
    if (NewSize < 0) throw EKVRException::Fmt(errBlobSizeInvalid, "Invalid BLOB size = %d", {NewSize});
    if (!Compressed()) {
        FBase.SetSize(InBase(FStartPosition, NewSize));
        FUncompressedSize = NewSize;
        SyncDescriptor();
        if (FPosition > NewSize) FPosition = NewSize;
        return;
    }
    if (NewSize > FUncompressedSize) {
        AppendZeros(NewSize - FUncompressedSize);
        if (FUncompressedSize != NewSize)
            throw EKVRException::Fmt(errBlobExtendSize, "Invalid stream size = %d. Should be = %d", {FUncompressedSize, NewSize});
    } else if (NewSize < FUncompressedSize) {
        // Example: BlockSize 1000 and size 2400. NewSize 1500 gives K 1 and R 500, so block 1's
        // first 500 bytes are repacked and stored at its own offset and 2 blocks stay. NewSize
        // 2000 gives R 0, so blocks 0 and 1 stay untouched.
        const std::int64_t K = NewSize / FDescriptor.BlockSize;
        const auto R = static_cast<std::int32_t>(NewSize % FDescriptor.BlockSize);
        if (R > 0) {
            LoadPlainBlock(K);
            // Compressed before anything is cut, so a failure to compress leaves the BLOB as it was.
            const TPackedBlock Packed = PackBlock(FPlain.get(), R);
            const std::int64_t At = FHeaders.Position(K);
            try {
                // The base is cut to block K's start, and its size checked, before the new block
                // is stored, so nothing of the old blocks lies after it.
                FBase.SetSize(At);
                if (FBase.GetSize() != At)
                    throw EKVRException::Fmt(errBlobShrinkSize, "Invalid stream size = %d. Should be = %d", {FBase.GetSize(), At});
                try {
                    StoreBlock(Packed, At);
                } catch (const EKVRException& E) {
                    // Keep the shrink's own codes for a failed store of the new last block.
                    if (E.NativeError() == errBlobWriteHeader) throw EKVRException(errBlobShrinkWriteHeader, "Error writing to stream");
                    if (E.NativeError() == errBlobWriteData) throw EKVRException(errBlobShrinkWriteData, "Error writing to stream");
                    if (E.NativeError() == errBlobWritePosition)
                        throw EKVRException::Fmt(errBlobShrinkPosition, StreamPositionMessage, {At, FBase.GetPosition(), FBase.GetSize()});
                    throw;
                }
            } catch (...) {
                // Block K and the blocks after it may be gone from the base: the BLOB keeps the blocks
                // before K, and the descriptor says so.
                KeepFirstBlocks(K);
                try {
                    CutBaseAtChainEnd();
                } catch (...) {
                }
                throw;
            }
            // FPlain still holds block K's plain bytes, of which the first R are now the whole
            // block, so the cache stays valid.
            FHeaders.Header(K) = Packed.Header;
            FPlainBlock = K;
            FPlainSize = R;
            FHeaders.SetCount(K + 1);
        } else {
            // A cut on a block boundary needs no repacking; the cache is dropped only when it held
            // a removed block.
            FHeaders.SetCount(K);
            if (FPlainBlock >= K) DropPlainCache();
        }
        FUncompressedSize = NewSize;
        // Removes the base bytes past the new last block.
        CutBaseAtChainEnd();
    }
    FUncompressedSize = NewSize;
    SyncDescriptor();
    if (FPosition > NewSize) FPosition = NewSize;
}

std::int64_t TKVRCompressedBLOBStream::Seek(std::int64_t Offset, std::uint16_t Origin) {
    // The target is worked out against the BLOB's size, not the base's.
    const std::int64_t Target = StreamSeekTarget(Offset, Origin, FPosition, FUncompressedSize);
    // Uncompressed: the position follows where the base actually lands.
    if (!Compressed()) {
        FBase.Seek(InBase(FStartPosition, Target), soFromBeginning);
        FPosition = FBase.GetPosition() - FStartPosition;
        return FPosition;
    }
    // Negative targets clamp to 0. A position past the end is allowed: Read then returns 0, and
    // Write fills the gap with zeros first.
    FPosition = Target <= 0 ? 0 : Target;
    return FPosition;
}
