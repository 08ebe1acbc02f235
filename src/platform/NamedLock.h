// Per-user named locks: the stand-in for the system's named mutexes.
// A name "exists" while a live process holds its lock file with flock; the
// kernel releases it when that process dies.
#pragma once

#include <string>

namespace nym {

class CNamedLock {
public:
    enum Result {
        ok,            // created, or opened an existing one
        alreadyExists, // create: a live process holds the name
        notFound,      // open: no live process holds the name
        accessDenied,  // the lock file cannot be opened for lack of rights
        tooManyOpenFiles,
        otherError,
    };

    // Folder holding the lock files; created 0700 and checked to be ours.
    // Empty when no safe folder can be had.
    static std::string LockFolder();

    CNamedLock() = default;
    ~CNamedLock() { Close(); }
    CNamedLock(const CNamedLock&) = delete;
    CNamedLock& operator=(const CNamedLock&) = delete;

    // Creates the name and holds it (owned or not, the holder keeps the name
    // alive); fails with alreadyExists when another holder is alive.
    Result Create(const std::string& name);
    // Opens an existing name without holding it.
    Result Open(const std::string& name);
    // Releases ownership; false when this handle does not own the name
    // (as releasing a mutex one only opened fails).
    bool Release();
    void Close();

    bool IsOpen() const { return m_fd >= 0; }
    int LastError() const { return m_errno; }

    static std::string EscapeName(const std::string& name);

private:
    int m_fd = -1;
    bool m_owner = false;
    int m_errno = 0;
};

} // namespace nym
