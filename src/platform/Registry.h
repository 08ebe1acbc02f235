// Per-user registry store: the stand-in for values under HKEY_CURRENT_USER.
// $XDG_CONFIG_HOME/kestrane/registry.ini (default ~/.config), one [section]
// per key path and name=value lines, replaced atomically on every write.
#pragma once

#include <string>

namespace nym {

class CRegistryStore {
public:
    // The store's file path; empty when no home folder is known.
    static std::string StorePath();

    // Creates the key when missing and sets the value. False when the store
    // cannot be written (the store then stays as it was).
    static bool SetString(const std::string& keyPath, const std::string& name,
                          const std::string& value);
    // Reads a value; false when the key or the value does not exist.
    static bool GetString(const std::string& keyPath, const std::string& name, std::string* value);
};

} // namespace nym

namespace nym {

// Holds at most one open key of the store, as the launcher's registry helper does.
class CRegMgr {
public:
    // The store has no separate key objects: creating or opening a key only
    // remembers its path; the key appears in the file with its first value.
    bool CreateKey(const std::string& keyPath);
    bool OpenKey(const std::string& keyPath);
    bool SetStringValue(const std::string& name, const std::string& value);
    void CloseKey() { m_key.clear(); }

private:
    std::string m_key;
};

} // namespace nym
