// The file library's two base folders: 0 is the launcher's own folder, which
// is the installation folder, 1 the folder "kx/" beside it in its parent.
#pragma once

#include <string>

namespace nym {

class CDirMgr {
public:
    // Folder 1 is not the game data folder "kx/" inside the installation
    // folder, whose pack archives the update engine rebuilds.
    enum { kLauncherFolder = 0, kSiblingKxFolder = 1 };

    // Sets folder 0 from an executable's path, resolved to its canonical form.
    void SetFromExecutable(const std::string& exePath);
    // Sets folder 0 as given, with a trailing "/" unless it is empty; both
    // setters derive folder 1 from it.
    void SetLauncherFolder(const std::string& folder);
    const std::string& GetDir(int index) const { return m_dirs[index == kSiblingKxFolder]; }

private:
    std::string m_dirs[2];
};

// The process-wide instance.
CDirMgr& DirMgr();

} // namespace nym
