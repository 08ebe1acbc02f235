#include "updater/formats/FileNames.h"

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
