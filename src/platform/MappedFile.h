// A whole file mapped read-only into memory.
#pragma once

#include "platform/File.h"

#include <cstddef>
#include <cstdint>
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

// The first size bytes of a file open for reading and writing, mapped
// writable and shared: what is written lands in the file's page cache, not in
// the process's own memory. The space is reserved before mapping, so that a
// full disk fails here and never as a fault on a later write to the mapping.
class CWritableMapping {
public:
    CWritableMapping() = default;
    ~CWritableMapping() { Close(); }
    CWritableMapping(const CWritableMapping&) = delete;
    CWritableMapping& operator=(const CWritableMapping&) = delete;

    // Sets the file's length to size, reserves its blocks and maps them; false
    // with the system's reason in *error (and its number in *osError). Size 0
    // maps nothing and succeeds.
    bool Map(CFile& file, uint64_t size, std::string* error, int* osError = nullptr);
    void Close();
    char* Data() const { return m_data; }
    size_t Size() const { return m_size; }

private:
    char* m_data = nullptr;
    size_t m_size = 0;
};

} // namespace nym
