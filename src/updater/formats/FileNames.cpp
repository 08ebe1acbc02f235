#include "updater/formats/FileNames.h"

#include <cctype>

std::string ReleaseTableName(uint32_t revision) {
    return kTableFolder + std::to_string(revision) + ".txt";
}

std::string KeySignatureName(const std::string& signedFile, const std::string& keyIdText) {
    return signedFile + "." + keyIdText + ".minisig";
}

bool IsLauncherFile(const std::string& name) {
    // Every file the launcher keeps there starts with one of these (its
    // state, the programs, the signed release), and so do the copies a
    // player or a publisher leaves of them, which the launcher counts as its
    // own too; the lists have names of their own.
    for (const char* prefix : {kLauncherPrefix, kProgramPrefix, kManifestName})
        if (name.rfind(prefix, 0) == 0)
            return true;
    for (const char* list : {kHistoryList, kPreparedList, kPackListLocal})
        if (name == list)
            return true;
    return false;
}

bool IsPatchFileName(const std::string& name) {
    const size_t dot = name.find('.');
    if (dot == 0 || dot == std::string::npos || name.find_first_not_of("0123456789") != dot)
        return false;
    const std::string ending = name.substr(dot + 1);
    if (ending == "zip")
        return true;
    return ending.size() >= 3 && ending[0] == 'z' &&
           ending.find_first_not_of("0123456789", 1) == std::string::npos;
}

bool IsLauncherPath(const std::string& path) {
    const size_t start = path.find_first_not_of("/\\");
    if (start == std::string::npos)
        return false;
    std::string first = path.substr(start, path.find_first_of("/\\", start) - start);
    for (char& c : first)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return IsLauncherFile(first);
}
