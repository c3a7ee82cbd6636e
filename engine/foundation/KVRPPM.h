#pragma once
// The PPM codec (compression algorithm 3): a context-modelling compressor of one whole buffer at a time,
// PPM with information inheritance, secondary escape estimation and a carry-less range coder. The model is
// PPMd variant G with 12-byte memory units, bit for bit: its streams and the published coder's are the same.
//
// Compressed stream (integers little-endian):
//   offset size  field
//      0    4    Header   bits 0-3 maximum model order - 1, bits 4-11 model memory in MB - 1,
//                         bits 12 and up the variant letter minus 'A' (6, the letter G)
//      4    ..   the range coder's output of every input byte, then the end symbol (an escape carried
//                past the order-0 context), then the coder's 4 flush bytes
//
// Levels 1 to 9 choose the model (a level below 1 acts as 1, above 9 as 9):
//   level          1  2  3  4  5  6  7   8   9
//   maximum order  2  3  4  5  7  8  10  13  16
//   memory (MB)    2  3  7  16 22 25 40  100 100
//
// Every buffer routine runs under one process-wide lock, so at most one model pool (the memory the
// stream's header names, up to 256 MB) exists at a time. PPMCompress and PPMDecompress keep their model
// in the call and may run unlocked.

#include <cstdint>

// Compresses InSize bytes at InBuf at Level. OutBuf := a buffer of the general heap (release it with
// std::free) holding the OutSize produced bytes. Output that would not fit in InSize + InSize div 20 + 50
// bytes, or a model pool that cannot be had, raises host::Exception "PPM Compression error".
void PPMCompressBuf(const void* InBuf, std::int32_t InSize, void*& OutBuf, int Level, std::int32_t& OutSize);

// Decompresses InSize bytes at InBuf. OutSize carries the expected plain size in (<= 0 raises
// host::Exception "PPM DecpmpressBuf: OutSize must be set") and the decoded size out; OutBuf := a
// buffer of the general heap (release it with std::free) of the expected size. A damaged stream, a
// stream of another variant, or one that decodes to more than the expected size raises host::Exception
// "PPM Decompression error".
void PPMDecompressBuf(const void* InBuf, std::int32_t InSize, void*& OutBuf, std::int32_t& OutSize);

// Writes the stream of InSize bytes at In into Out (OutCapacity bytes) with the model MaxOrder (2..16)
// and MemoryMB (1..256). Returns the stream size, header included; 0 when the output would not fit, the
// model pool cannot be had or the arguments are out of range. Never writes past Out + OutCapacity.
std::int32_t PPMCompress(const std::uint8_t* In, std::int32_t InSize, std::uint8_t* Out, std::int32_t OutCapacity,
                         int MemoryMB, int MaxOrder);

// Decodes the stream of InSize bytes at In into Out (OutCapacity bytes). Returns the number of bytes
// decoded; 0 for a stream of another variant, an order or size field out of range, a damaged stream, a
// model pool that cannot be had, or a stream that holds more than OutCapacity bytes. Never writes past
// Out + OutCapacity and never reads past In + InSize.
std::int32_t PPMDecompress(const std::uint8_t* In, std::int32_t InSize, std::uint8_t* Out, std::int32_t OutCapacity);

// The header word of a level, and the number of model restarts (pool exhausted) since the process
// started; both for diagnostics and tests.
std::uint32_t PPMHeaderForLevel(int Level);
std::uint64_t PPMRestartCount();
