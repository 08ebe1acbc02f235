// The installation folder: the launcher's own folder with "/" separators and
// a trailing "/"; every file the launcher names relatively lies below it.
// The file library's folder manager holds it (CDirMgr, folder 0).
#pragma once

#include <string>

const std::string& InstallFolder();
void SetInstallFolder(const std::string& folder);
// The installation folder followed by a relative name.
std::string InstallPath(const std::string& relativeName);
