/*
 * Implements per-user named locks as files in a private folder, held with flock. LockFolder lists
 * candidate folders built from the environment and the user id. FirstPrivateFolder takes the first
 * one that is, or can be made, a directory of the user's with no rights for others. Create takes
 * an exclusive non-blocking lock on the file of the escaped name, and Open probes it with a shared
 * lock to learn whether a holder is alive. The descriptor, the ownership flag and the last errno
 * are the object's whole state.
 */
#include "NamedLock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace nym {

namespace {

// lstat does not follow links, so a symbolic link is never taken for a directory; mode & 077 must
// be zero, meaning no group or other bits.
bool IsOurPrivateFolder(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

// A failure to make the parent is ignored, because only the last folder's own check decides. The
// trailing slash lets callers append a file name directly.
std::string EnsurePrivateFolder(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        mkdir(path.substr(0, slash).c_str(), 0700); // ~/.cache on a fresh account
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return {};
    return IsOurPrivateFolder(path) ? path + "/" : std::string();
}

CNamedLock::Result ResultFromErrno(int err) {
    switch (err) {
    case EACCES:
    case EPERM:
        return CNamedLock::accessDenied;
    case EMFILE:
    case ENFILE:
        return CNamedLock::tooManyOpenFiles;
    default:
        return CNamedLock::otherError;
    }
}

} // namespace

std::string CNamedLock::LockFolder(std::string* refused) {
    std::vector<std::string> candidates;
    // Only an absolute value is used; the candidate is still checked again in EnsurePrivateFolder.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        if (IsOurPrivateFolder(runtime) || access(runtime, W_OK) == 0)
            candidates.push_back(std::string(runtime) + "/kestrane");
    }
    // The user's runtime folder (what XDG_RUNTIME_DIR names in a desktop
    // session), so that a launcher started without it finds the same locks.
    const std::string uid = std::to_string(getuid());
    if (IsOurPrivateFolder("/run/user/" + uid))
        candidates.push_back("/run/user/" + uid + "/kestrane");
    candidates.push_back("/tmp/kestrane-" + uid);
    // /tmp is everyone's: another user may have made the folder first. The
    // user's cache folder is theirs alone.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        candidates.push_back(std::string(cache) + "/kestrane-locks");
    else if (const char* home = std::getenv("HOME"); home && *home == '/')
        candidates.push_back(std::string(home) + "/.cache/kestrane-locks");
    return FirstPrivateFolder(candidates, refused);
}

std::string CNamedLock::FirstPrivateFolder(const std::vector<std::string>& candidates,
                                           std::string* refused) {
    if (refused)
        refused->clear();
    // *refused keeps the first candidate that exists but is unusable; one that could not be made
    // at all is not recorded.
    for (const std::string& folder : candidates) {
        const std::string usable = EnsurePrivateFolder(folder);
        if (!usable.empty())
            return usable;
        struct stat st;
        if (refused && refused->empty() && lstat(folder.c_str(), &st) == 0)
            *refused = folder;
    }
    return {};
}

// Escaping makes distinct names give distinct files, since "%" is itself escaped as %25; for
// example "a b" becomes "a%20b.lock" and "" becomes "%.lock".
std::string CNamedLock::EscapeName(const std::string& name) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    // "." and ".." would name folders.
    if (out.empty() || out == "." || out == "..")
        out = "%" + out;
    return out + ".lock";
}

CNamedLock::Result CNamedLock::Create(const std::string& name) {
    Close();
    const std::string folder = LockFolder();
    // Having no usable folder is reported as a lack of rights.
    if (folder.empty()) {
        m_errno = EACCES;
        return accessDenied;
    }
    // O_NOFOLLOW refuses a link at the lock path. An existing file is reused, because the flock,
    // not the file, decides who holds the name.
    int fd =
        open((folder + EscapeName(name)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_errno = errno;
        return ResultFromErrno(m_errno);
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        m_errno = errno;
        close(fd);
        // EWOULDBLOCK means another open descriptor holds the lock, even one in this same process.
        return m_errno == EWOULDBLOCK ? alreadyExists : ResultFromErrno(m_errno);
    }
    m_fd = fd;
    m_owner = true;
    m_errno = 0;
    return ok;
}

CNamedLock::Result CNamedLock::Open(const std::string& name) {
    Close();
    const std::string folder = LockFolder();
    if (folder.empty()) {
        m_errno = EACCES;
        return accessDenied;
    }
    int fd = open((folder + EscapeName(name)).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        m_errno = errno;
        return m_errno == ENOENT ? notFound : ResultFromErrno(m_errno);
    }
    // A shared probe fails only while a holder keeps its exclusive lock.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
        // Nobody holds the name: the probe lock is dropped and the file left in place, reporting
        // notFound.
        flock(fd, LOCK_UN);
        close(fd);
        m_errno = ENOENT;
        return notFound;
    }
    if (errno != EWOULDBLOCK) {
        m_errno = errno;
        close(fd);
        return ResultFromErrno(m_errno);
    }
    // The descriptor is kept without a lock; m_owner stays false, so Release refuses.
    m_fd = fd;
    m_owner = false;
    m_errno = 0;
    return ok;
}

// Unlocks but keeps the descriptor, so IsOpen stays true until Close.
bool CNamedLock::Release() {
    if (m_fd < 0 || !m_owner) {
        m_errno = EPERM;
        return false;
    }
    flock(m_fd, LOCK_UN);
    m_owner = false;
    return true;
}

void CNamedLock::Close() {
    if (m_fd >= 0) {
        // Closing the descriptor also drops any flock held through it.
        close(m_fd);
        m_fd = -1;
    }
    m_owner = false;
}

} // namespace nym
