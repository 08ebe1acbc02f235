// The file library's two base folders: 0 is the launcher's own folder, 1 the
// game data folder "kx/" beside it.
#pragma once

#include <string>

namespace nym {

class CDirMgr {
public:
    enum { kLauncherFolder = 0, kDataFolder = 1 };

    // Sets folder 0 from an executable's path and derives folder 1.
    void SetFromExecutable(const std::string& exePath);
    const std::string& GetDir(int index) const { return m_dirs[index == kDataFolder]; }

private:
    std::string m_dirs[2];
};

// The process-wide instance.
CDirMgr& DirMgr();

} // namespace nym
