// Little-endian fields, as the zip records, the merge journal and the
// signature key files store their numbers, read and written byte by byte so
// that neither the host's byte order nor alignment matters.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nym {

template <typename T> T ReadLe(const void* at) {
    const auto* p = static_cast<const unsigned char*>(at);
    T value = 0;
    for (size_t i = sizeof(T); i-- > 0;)
        value = static_cast<T>(value << 8 | p[i]);
    return value;
}

template <typename T> void WriteLe(void* at, T value) {
    auto* p = static_cast<unsigned char*>(at);
    for (size_t i = 0; i < sizeof(T); ++i)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

inline uint16_t ReadLe16(const void* at) {
    return ReadLe<uint16_t>(at);
}
inline uint32_t ReadLe32(const void* at) {
    return ReadLe<uint32_t>(at);
}
inline uint64_t ReadLe64(const void* at) {
    return ReadLe<uint64_t>(at);
}
inline void WriteLe16(void* at, uint16_t value) {
    WriteLe(at, value);
}
inline void WriteLe32(void* at, uint32_t value) {
    WriteLe(at, value);
}
inline void WriteLe64(void* at, uint64_t value) {
    WriteLe(at, value);
}

} // namespace nym
