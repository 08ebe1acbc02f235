#include "DirMgr.h"

#include <climits>
#include <cstdlib>

namespace nym {

void CDirMgr::SetFromExecutable(const std::string& exePath) {
    std::string folder = exePath.substr(0, exePath.rfind('/') + 1);
    if (char* real = realpath(folder.empty() ? "." : folder.c_str(), nullptr)) {
        folder = real;
        std::free(real);
        if (folder.empty() || folder.back() != '/')
            folder += '/';
    }
    m_dirs[kLauncherFolder] = folder;
    std::string parent = folder.substr(0, folder.size() - 1);
    parent = parent.substr(0, parent.rfind('/') + 1);
    m_dirs[kDataFolder] = parent + "kx/";
}

CDirMgr& DirMgr() {
    static CDirMgr instance;
    return instance;
}

} // namespace nym
