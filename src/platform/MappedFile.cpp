/*
 * Wraps POSIX mmap for two uses. CMappedFile opens a path itself, maps a private read-only view of
 * a regular file and closes the descriptor at once, since the mapping stays valid without it.
 * CWritableMapping works on a CFile that is already open: it sets the length with ftruncate,
 * reserves the blocks with posix_fallocate, then maps them shared. Each Open or Map begins with
 * Close, so one object can be reused.
 */
#include "MappedFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nym {

bool CMappedFile::Open(const std::string& path) {
    Close();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Only regular files are taken; for a directory, device or pipe, st_size is not a length that
    // can be mapped.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    m_size = static_cast<size_t>(st.st_size);
    // mmap refuses a zero length, so an empty file counts as open with null data and size 0.
    if (m_size > 0) {
        void* p = mmap(nullptr, m_size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            close(fd);
            m_size = 0;
            return false;
        }
        m_data = static_cast<const char*>(p);
    }
    close(fd);
    m_open = true;
    return true;
}

void CMappedFile::Close() {
    if (m_data)
        munmap(const_cast<char*>(m_data), m_size);
    m_data = nullptr;
    m_size = 0;
    m_open = false;
}

bool CWritableMapping::Map(CFile& file, uint64_t size, std::string* error, int* osError) {
    Close();
    const int fd = file.Handle();
    const auto fail = [&](const char* step, int err) {
        if (error)
            *error = std::string(step) + " " + file.GetFilePath() + ": " + std::strerror(err);
        if (osError)
            *osError = err;
        return false;
    };
    // The size must fit both the size_t length of mmap and the signed off_t of ftruncate.
    if (size > static_cast<uint64_t>(SIZE_MAX) || size > static_cast<uint64_t>(INT64_MAX))
        return fail("mapping", EFBIG);
    // Shortened first: a longer file would keep stale bytes past the new end.
    if (ftruncate(fd, static_cast<off_t>(size)) != 0)
        return fail("setting the length of", errno);
    // The file is now empty and nothing is mapped; m_data stays null.
    if (size == 0)
        return true;
    // posix_fallocate returns the error rather than setting errno.
    const int reserved = posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (reserved != 0)
        return fail("reserving space for", reserved);
    // MAP_SHARED makes writes through the mapping reach the file itself.
    void* p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED)
        return fail("mapping", errno);
    m_data = static_cast<char*>(p);
    m_size = static_cast<size_t>(size);
    return true;
}

void CWritableMapping::Close() {
    if (m_data)
        munmap(m_data, m_size);
    m_data = nullptr;
    m_size = 0;
}

} // namespace nym
