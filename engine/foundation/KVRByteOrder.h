#pragma once
// Byte order of every stored format: files, pages, streams, keys and cipher blocks are little-endian
// (the ciphers' big-endian words excepted). Each load and store works at any alignment and compiles to a
// single move on a little-endian machine.

#include <bit>
#include <cstdint>
#include <cstring>

namespace KVRByteOrderDetail {
inline std::uint16_t Swap(std::uint16_t V) noexcept { return __builtin_bswap16(V); }
inline std::uint32_t Swap(std::uint32_t V) noexcept { return __builtin_bswap32(V); }
inline std::uint64_t Swap(std::uint64_t V) noexcept { return __builtin_bswap64(V); }
template <typename T>
inline T FromLE(T V) noexcept {
    if constexpr (std::endian::native == std::endian::big) return Swap(V);
    return V;
}
template <typename T>
inline T FromBE(T V) noexcept {
    if constexpr (std::endian::native == std::endian::little) return Swap(V);
    return V;
}
template <typename T>
inline T Load(const std::uint8_t* P) noexcept {
    T V;
    std::memcpy(&V, P, sizeof V);
    return V;
}
template <typename T>
inline void Store(std::uint8_t* P, T V) noexcept {
    std::memcpy(P, &V, sizeof V);
}
}  // namespace KVRByteOrderDetail

inline std::uint16_t LoadLE16(const std::uint8_t* P) noexcept {
    return KVRByteOrderDetail::FromLE(KVRByteOrderDetail::Load<std::uint16_t>(P));
}
inline std::uint32_t LoadLE32(const std::uint8_t* P) noexcept {
    return KVRByteOrderDetail::FromLE(KVRByteOrderDetail::Load<std::uint32_t>(P));
}
inline std::uint64_t LoadLE64(const std::uint8_t* P) noexcept {
    return KVRByteOrderDetail::FromLE(KVRByteOrderDetail::Load<std::uint64_t>(P));
}
inline void StoreLE16(std::uint8_t* P, std::uint16_t V) noexcept {
    KVRByteOrderDetail::Store(P, KVRByteOrderDetail::FromLE(V));
}
inline void StoreLE32(std::uint8_t* P, std::uint32_t V) noexcept {
    KVRByteOrderDetail::Store(P, KVRByteOrderDetail::FromLE(V));
}
inline void StoreLE64(std::uint8_t* P, std::uint64_t V) noexcept {
    KVRByteOrderDetail::Store(P, KVRByteOrderDetail::FromLE(V));
}
inline std::uint32_t LoadBE32(const std::uint8_t* P) noexcept {
    return KVRByteOrderDetail::FromBE(KVRByteOrderDetail::Load<std::uint32_t>(P));
}
inline void StoreBE32(std::uint8_t* P, std::uint32_t V) noexcept {
    KVRByteOrderDetail::Store(P, KVRByteOrderDetail::FromBE(V));
}

// Values in the machine's own order at any alignment: for buffers that live only in memory (a dataset's
// field buffer, a record slot of the in-memory form), never for a stored format.
template <typename T>
inline T LoadRaw(const void* P) noexcept {
    T V;
    std::memcpy(&V, P, sizeof V);
    return V;
}
template <typename T>
inline void StoreRaw(void* P, T V) noexcept {
    std::memcpy(P, &V, sizeof V);
}
