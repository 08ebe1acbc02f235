/*
 * Gives the folder manager's launcher folder as the installation folder, lets it be set, and
 * appends relative names to it.
 */
#include "updater/app/Install.h"

#include "source/DirMgr.h"

const std::string& InstallFolder() {
    return nym::DirMgr().GetDir(nym::CDirMgr::kLauncherFolder);
}

void SetInstallFolder(const std::string& folder) {
    nym::DirMgr().SetLauncherFolder(folder);
}

std::string InstallPath(const std::string& relativeName) {
    return InstallFolder() + relativeName;
}
