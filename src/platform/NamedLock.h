// Per-user named locks: the stand-in for the system's named mutexes.
// A name "exists" while a live process holds its lock file with flock; the
// kernel releases it when that process dies.
#pragma once

#include <string>
#include <vector>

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

    // Folder holding the lock files: $XDG_RUNTIME_DIR/kestrane, else
    // /run/user/UID/kestrane, else /tmp/kestrane-UID, else the user's cache
    // folder (kestrane-locks); the first that is, or can be made, a folder
    // of the user's with mode 0700 (a link, another owner or rights for
    // others refuse it). Empty when none can; *refused names the first
    // folder that was there but refused, for a message.
    static std::string LockFolder(std::string* refused = nullptr);
    // The same choice among given folders.
    static std::string FirstPrivateFolder(const std::vector<std::string>& candidates,
                                          std::string* refused);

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
