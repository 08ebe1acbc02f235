#include "updater/app/Install.h"

namespace {
std::string g_installFolder;
}

const std::string& InstallFolder() {
    return g_installFolder;
}

void SetInstallFolder(const std::string& folder) {
    g_installFolder = folder;
    if (!g_installFolder.empty() && g_installFolder.back() != '/')
        g_installFolder += '/';
}

std::string InstallPath(const std::string& relativeName) {
    return g_installFolder + relativeName;
}
