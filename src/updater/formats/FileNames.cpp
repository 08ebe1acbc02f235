#include "updater/formats/FileNames.h"

std::string ReleaseTableName(uint32_t revision) {
    return kTableFolder + std::to_string(revision) + ".txt";
}

bool IsLauncherFile(const std::string& name) {
    // The programs are kestrane-updater and its siblings, whatever their build.
    if (name.rfind("kestrane-", 0) == 0)
        return true;
    for (const char* own :
         {kConfigFileName, kOptionFileName, kRevisionFileName, kHealListName, kLocalTableName,
          kManifestName, kManifestSignatureName, kHistoryList, kPreparedList, kPackListLocal})
        if (name == own)
            return true;
    return false;
}
