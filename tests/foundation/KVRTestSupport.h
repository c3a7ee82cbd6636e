#pragma once
// Helpers shared by the foundation tests.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundation/KVRExcept.h"

// Runs Fn and returns the native code of the EKVRException it raises (0 if none), keeping its text.
template <typename F>
std::int32_t CodeOf(F&& Fn, std::string* Text = nullptr) {
    try {
        Fn();
    } catch (const EKVRException& E) {
        if (Text) *Text = E.what();
        return E.NativeError();
    }
    return 0;
}

// The bytes of tests/data/<Path>; empty (with a test failure) when the file cannot be read.
inline std::vector<std::uint8_t> ReadTestData(const std::string& Path) {
    std::vector<std::uint8_t> V;
    std::FILE* F = std::fopen((std::string(KVR_TEST_DATA_DIR) + "/" + Path).c_str(), "rb");
    if (!F) {
        ADD_FAILURE() << "cannot read test data " << Path;
        return V;
    }
    std::uint8_t Buf[4096];
    for (std::size_t N; (N = std::fread(Buf, 1, sizeof Buf, F)) > 0;) V.insert(V.end(), Buf, Buf + N);
    std::fclose(F);
    return V;
}

// The first N bytes of V as memory holds it (all of them by default).
template <typename T>
std::vector<std::uint8_t> Raw(T V, std::size_t N = sizeof(T)) {
    std::vector<std::uint8_t> B(N);
    std::memcpy(B.data(), &V, N);
    return B;
}

// A stored date-time: its day number, then its milliseconds, four bytes each.
inline std::vector<std::uint8_t> Stamp(std::int32_t Day, std::int32_t Ms) {
    std::vector<std::uint8_t> B = Raw(Day);
    const std::vector<std::uint8_t> T = Raw(Ms);
    B.insert(B.end(), T.begin(), T.end());
    return B;
}
