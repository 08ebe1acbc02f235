/*
 * Derives the launcher folder from an executable path and computes the sibling folder from it on
 * every set.
 */
#include "DirMgr.h"

#include "platform/File.h"

namespace nym {

void CDirMgr::SetFromExecutable(const std::string& exePath) {
    // With no slash, rfind gives npos, npos + 1 wraps to 0, and "." is resolved instead.
    // "/opt/app/bin/run" gives "/opt/app/bin/".
    const std::string folder = exePath.substr(0, exePath.rfind('/') + 1);
    SetLauncherFolder(RealPath(folder.empty() ? "." : folder).value_or(folder));
}

void CDirMgr::SetLauncherFolder(const std::string& folder) {
    std::string& launcher = m_dirs[kLauncherFolder];
    launcher = folder;
    if (!launcher.empty() && launcher.back() != '/')
        launcher += '/';
    // "/opt/app/bin/" gives the parent "/opt/app/" and folder 1 "/opt/app/kx/". An empty folder 0
    // gives just "kx/".
    std::string parent = launcher.substr(0, launcher.size() - 1);
    parent = parent.substr(0, parent.rfind('/') + 1);
    m_dirs[kSiblingKxFolder] = parent + "kx/";
}

CDirMgr& DirMgr() {
    static CDirMgr instance;
    return instance;
}

} // namespace nym
