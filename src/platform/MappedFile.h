// A whole file mapped read-only into memory.
#pragma once

#include <cstddef>
#include <string>

namespace nym {

class CMappedFile {
public:
    CMappedFile() = default;
    ~CMappedFile() { Close(); }
    CMappedFile(const CMappedFile&) = delete;
    CMappedFile& operator=(const CMappedFile&) = delete;

    // False when the file cannot be opened or mapped (an empty file maps to nothing).
    bool Open(const std::string& path);
    void Close();
    const char* Data() const { return m_data; }
    size_t Size() const { return m_size; }
    bool IsOpen() const { return m_open; }

private:
    const char* m_data = nullptr;
    size_t m_size = 0;
    bool m_open = false;
};

} // namespace nym
