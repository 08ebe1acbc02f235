#include "updater/formats/FileNames.h"

#include <algorithm>

#include <cctype>

std::string ReleaseTableName(uint32_t revision) {
    return kTableFolder + std::to_string(revision) + ".txt";
}

std::string DeltaArchiveName(uint32_t revision) {
    return kDeltaFolder + std::to_string(revision) + ".zip";
}

std::string DeltaIndexName(uint32_t revision) {
    return kDeltaFolder + std::to_string(revision) + ".txt";
}

std::string ContentListName(const std::string& sha256Hex) {
    return kContentListFolder + sha256Hex + ".txt";
}

bool IsRewrittenName(const std::string& name) {
    // The manifest's prefix covers its signatures too, whichever key made them.
    return name.rfind(kManifestName, 0) == 0 || name == kHistoryList || name == kPreparedList ||
           name == kPackList;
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

std::vector<std::string> NamedComponents(const std::string& path) {
    // "." and empty components name nothing: "./updater.config.xml" and
    // "/updater.config.xml" lie at the top as well.
    std::vector<std::string> components;
    for (size_t start = 0; start < path.size();) {
        const size_t end = std::min(path.find_first_of("/\\", start), path.size());
        std::string component = path.substr(start, end - start);
        if (!component.empty() && component != ".")
            components.push_back(std::move(component));
        start = end + 1;
    }
    return components;
}

bool IsLauncherPath(const std::string& path) {
    const std::vector<std::string> components = NamedComponents(path);
    if (components.empty())
        return false;
    std::string first = components.front();
    for (char& c : first)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A file at the top named like a patch would be taken for a download.
    return (components.size() == 1 && IsPatchFileName(first)) || IsLauncherFile(first);
}
