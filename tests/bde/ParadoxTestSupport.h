#pragma once
// What the Paradox reading tests share: the folder of Paradox's own sample files, whole-file helpers, scratch
// folders, and little-endian integers put into and read from file bytes (written here, apart from the
// layer's own readers, so that a test does not check the code with itself).

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/platform/ProcessTestSupport.h"

namespace pxtest {

inline const std::string Samples = KVR_TEST_DATA_DIR "/paradox-samples";

using proctest::TScratch;

inline std::string ReadBytes(const std::string& Path) { return proctest::Contents(Path); }
inline void WriteBytes(const std::string& Path, const std::string& Bytes) { proctest::Write(Path, Bytes); }

inline void PutU16(std::string& B, std::size_t At, std::uint16_t V) {
    B[At] = static_cast<char>(V);
    B[At + 1] = static_cast<char>(V >> 8);
}

inline void PutU32(std::string& B, std::size_t At, std::uint32_t V) {
    for (int I = 0; I < 4; ++I) B[At + I] = static_cast<char>(V >> (8 * I));
}

inline std::uint32_t GetU32(const std::string& B, std::size_t At) {
    std::uint32_t V = 0;
    for (int I = 3; I >= 0; --I) V = V << 8 | static_cast<unsigned char>(B[At + I]);
    return V;
}

}  // namespace pxtest
