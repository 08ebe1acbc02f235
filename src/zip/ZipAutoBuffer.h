// An owned byte buffer with a 32-bit size.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>

class CZipAutoBuffer {
public:
    CZipAutoBuffer() = default;
    explicit CZipAutoBuffer(uint32_t size) { Allocate(size); }
    CZipAutoBuffer(const CZipAutoBuffer& other) { *this = other; }
    // Copying reuses this buffer's storage when both sizes match (two 3-byte buffers keep one
    // array) and overwrites every byte either way, so no old contents survive.
    CZipAutoBuffer& operator=(const CZipAutoBuffer& other) {
        if (this != &other) {
            Allocate(other.m_size);
            if (m_size)
                std::memcpy(m_data.get(), other.m_data.get(), m_size);
        }
        return *this;
    }
    CZipAutoBuffer(CZipAutoBuffer&&) noexcept = default;
    CZipAutoBuffer& operator=(CZipAutoBuffer&&) noexcept = default;

    // Allocating the same size keeps the data; another size gives zeroed bytes.
    void Allocate(uint32_t size) {
        if (size == m_size)
            return;
        // A size of zero holds no array, so IsAllocated is false; make_unique value-initialises
        // the new bytes to zero.
        m_data = size ? std::make_unique<char[]>(size) : nullptr;
        m_size = size;
    }
    void Assign(const void* bytes, uint32_t size) {
        Allocate(size);
        // With a size of zero nothing is copied, so bytes may then be null.
        if (size)
            std::memcpy(m_data.get(), bytes, size);
    }
    void Release() {
        // Resetting m_size to zero makes a later Allocate of the old size allocate afresh.
        m_data.reset();
        m_size = 0;
    }

    char* Data() { return m_data.get(); }
    const char* Data() const { return m_data.get(); }
    uint32_t GetSize() const { return m_size; }
    bool IsAllocated() const { return m_data != nullptr; }

private:
    std::unique_ptr<char[]> m_data;
    uint32_t m_size = 0;
};
