/*
 * Implements the three file classes. CFileDsk reads through a buffered disk file, CMMF through a
 * memory map, and CFileMem over a block it owns. Sizes are 32-bit, so disk and mapped files over 4
 * GiB are refused on open. The map and memory classes share CopyOut, which clamps reads at the end
 * and advances a cursor. Positions may reach the size itself but never go past it.
 */
#include "nymFile.h"

#include "log/Log.h"

#include <algorithm>
#include <cstring>

static const char kLogSource[] = "nymFileDsk";

namespace nymfile {

// m_size is 32-bit, so longer files are refused. The file is closed on every failure path, leaving
// the object reusable.
bool CFileDsk::OpenDisk(const std::string& path) {
    if (!m_file.TryOpen(path, nym::CFile::modeRead))
        return false;
    try {
        const uint64_t length = m_file.GetLength();
        if (length > UINT32_MAX) {
            m_file.Abort();
            return false;
        }
        m_size = static_cast<uint32_t>(length);
    } catch (const nym::CFileException&) {
        m_file.Abort();
        return false;
    }
    SetName(path);
    return true;
}

bool CFileDsk::CloseDisk() {
    // False when nothing is open.
    if (!m_file.IsOpen())
        return false;
    m_file.Abort();
    return true;
}

bool CFileDsk::Read(void* destination, uint32_t count) {
    try {
        // A short read still returns true; LastRead tells how much arrived. Asking for 100 bytes
        // with 40 left gives true and 40.
        m_lastRead = static_cast<uint32_t>(m_file.Read(destination, count));
        return true;
    } catch (const nym::CFileException& e) {
        m_lastRead = 0;
        nymLog::LogWarning(LOG_RECORD, "system", "failed to read file from disk. %d", e.m_osError);
        return false;
    }
}

bool CFileDsk::Seek(int64_t offset, int origin) {
    try {
        m_file.Seek(offset, static_cast<nym::CFile::SeekPosition>(origin));
        return true;
    } catch (const nym::CFileException&) {
        return false;
    }
}

uint32_t CFileDsk::Tell() {
    try {
        return static_cast<uint32_t>(m_file.GetPosition());
    } catch (const nym::CFileException&) {
        // When the position cannot be read, the file is sought back to its start and 0 is
        // reported.
        Seek(0, 0);
        return 0;
    }
}

bool CMMF::OpenDisk(const std::string& path) {
    // Closed here as well, because the map may have opened but proved too large.
    if (!m_map.Open(path) || m_map.Size() > UINT32_MAX) {
        m_map.Close();
        return false;
    }
    m_size = static_cast<uint32_t>(m_map.Size());
    m_position = 0;
    SetName(path);
    return true;
}

bool CMMF::CloseDisk() {
    if (!m_map.IsOpen())
        return false;
    m_map.Close();
    return true;
}

namespace {

// Copies what is left of a block from a cursor; false when it was less than asked.
bool CopyOut(const char* data, uint32_t size, uint32_t* cursor, void* destination, uint32_t count) {
    // The min keeps left from wrapping when the cursor already lies past size. With size 10,
    // cursor 8 and count 5: 2 bytes are copied, the cursor reaches 10, and the result is false.
    const uint32_t left = size - std::min(*cursor, size);
    const uint32_t n = std::min(count, left);
    if (n)
        std::memcpy(destination, data + *cursor, n);
    *cursor += n;
    return n == count;
}

} // namespace

bool CMMF::Read(void* destination, uint32_t count) {
    return CopyOut(m_map.Data(), m_size, &m_position, destination, count);
}

bool CMMF::Seek(int64_t offset, int origin) {
    int64_t target;
    // The origins 0, 1 and 2 count from the start, the current position and the end.
    switch (origin) {
    case 0:
        target = offset;
        break;
    case 1:
        target = static_cast<int64_t>(m_position) + offset;
        break;
    case 2:
        target = static_cast<int64_t>(m_size) + offset;
        break;
    default:
        return false;
    }
    // The end itself is a valid position; a failed seek leaves the position unchanged.
    if (target < 0 || target > static_cast<int64_t>(m_size))
        return false;
    m_position = static_cast<uint32_t>(target);
    return true;
}

// Takes ownership of the block; the cursor starts at 0.
CFileMem::CFileMem(std::unique_ptr<char[]> data, uint32_t size, const std::string& name)
    : m_data(std::move(data)) {
    m_size = size;
    SetName(name);
}

bool CFileMem::Read(void* destination, uint32_t count) {
    return CopyOut(m_data.get(), m_size, &m_cursor, destination, count);
}

bool CFileMem::Seek(int64_t offset, int origin) {
    if (origin == 0) {
        // The cursor stays within 0..size, and a refused seek leaves it where it was.
        if (offset < 0 || offset > static_cast<int64_t>(m_size))
            return false;
        m_cursor = static_cast<uint32_t>(offset);
    } else if (origin == 1) {
        const int64_t target = static_cast<int64_t>(m_cursor) + offset;
        if (target < 0 || target > static_cast<int64_t>(m_size))
            return false;
        m_cursor = static_cast<uint32_t>(target);
    }
    return true;
}

} // namespace nymfile
