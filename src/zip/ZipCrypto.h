// The traditional PKWARE encryption.
#pragma once

#include <cstddef>
#include <cstdint>

class CZipCrypto {
public:
    void Init(const char* password, size_t length);
    uint8_t DecryptByte() const {
        const uint32_t temp = (m_keys[2] & 0xffff) | 2;
        return static_cast<uint8_t>((temp * (temp ^ 1)) >> 8);
    }
    void UpdateKeys(uint8_t plain);
    void Decode(char* buffer, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            const uint8_t plain = static_cast<uint8_t>(buffer[i]) ^ DecryptByte();
            UpdateKeys(plain);
            buffer[i] = static_cast<char>(plain);
        }
    }
    void Encode(char* buffer, size_t size) {
        for (size_t i = 0; i < size; ++i) {
            const uint8_t plain = static_cast<uint8_t>(buffer[i]);
            const uint8_t k = DecryptByte();
            UpdateKeys(plain);
            buffer[i] = static_cast<char>(plain ^ k);
        }
    }

private:
    uint32_t m_keys[3] = {0, 0, 0};
};
