// The traditional PKWARE encryption.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nym::zipcrypto {
constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
inline constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();
} // namespace nym::zipcrypto

class CZipCrypto {
public:
    void Init(const char* password, size_t length);
    uint8_t DecryptByte() const {
        const uint32_t temp = (m_keys[2] & 0xffff) | 2;
        return static_cast<uint8_t>((temp * (temp ^ 1)) >> 8);
    }
    // Inline: it runs once per byte of every enciphered entry.
    void UpdateKeys(uint8_t plain) {
        m_keys[0] = Crc32Byte(m_keys[0], plain);
        m_keys[1] = (m_keys[1] + (m_keys[0] & 0xff)) * 134775813u + 1;
        m_keys[2] = Crc32Byte(m_keys[2], static_cast<uint8_t>(m_keys[1] >> 24));
    }
    void Decode(char* buffer, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            const uint8_t plain = static_cast<uint8_t>(buffer[i]) ^ DecryptByte();
            UpdateKeys(plain);
            buffer[i] = static_cast<char>(plain);
        }
    }
    // Deciphers count independent streams, sizes[i] bytes of stream i. One
    // stream's key updates are a chain of dependent steps that leaves the
    // processor mostly waiting; several streams interleaved (or side by side
    // in vector registers, where the processor has AVX-512) run several times
    // as fast. Streams of different lengths advance together as far as the
    // shortest, then the rest go on.
    static void DecodeTogether(CZipCrypto* const* cryptos, char* const* buffers,
                               const size_t* sizes, size_t count);
    // How many streams DecodeTogether gains from at most on this processor.
    static size_t StreamsAtOnce();
    void Encode(char* buffer, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            const uint8_t plain = static_cast<uint8_t>(buffer[i]);
            const uint8_t k = DecryptByte();
            UpdateKeys(plain);
            buffer[i] = static_cast<char>(plain ^ k);
        }
    }

private:
    template <size_t N>
    static void DecodeInterleaved(CZipCrypto* const* cryptos, char* const* buffers, size_t size);
    // The same length of every stream.
    static void DecodeAlike(CZipCrypto* const* cryptos, char* const* buffers, size_t size,
                            size_t count);
    template <size_t R>
    static void DecodeWide(CZipCrypto* const* cryptos, char* const* buffers, size_t size);

    static constexpr const std::array<uint32_t, 256>& kCrcTable = nym::zipcrypto::kCrcTable;
    static uint32_t Crc32Byte(uint32_t crc, uint8_t b) {
        return kCrcTable[(crc ^ b) & 0xff] ^ (crc >> 8);
    }

    uint32_t m_keys[3] = {0, 0, 0};
};
