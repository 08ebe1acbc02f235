#include "updater/repair/DamagedPacks.h"

#include "platform/File.h"
#include "source/PackFormat.h"
#include "updater/formats/Lines.h"

void RecordDamagedPack(const std::string& listPath, const std::string& root,
                       const std::string& packPath) {
    std::string rel = packPath;
    if (rel.rfind(root, 0) == 0)
        rel = rel.substr(root.size());
    try {
        // Each archive once: every failed start records it again.
        if (ReadDamagedPacks(listPath).count(nymfile::ToLower(rel)))
            return;
        std::string list;
        if (nym::FileExists(listPath))
            list = nym::ReadWholeText(listPath);
        // The launcher's own file: its temporary is cleared at start-up, as
        // the options' are, never by a sweep of the game's tree.
        nym::WriteFileAtomic(listPath, list + rel + "\n", nym::CAtomicFile::kOwn);
    } catch (const nym::CFileException&) {
        // Without the record the next start fails the same way; nothing worse.
    }
}

std::set<std::string> ReadDamagedPacks(const std::string& listPath) {
    std::set<std::string> recorded;
    if (!nym::FileExists(listPath))
        return recorded;
    for (const std::string& line : SplitLines(nym::ReadWholeText(listPath)))
        if (!line.empty())
            recorded.insert(nymfile::ToLower(line));
    return recorded;
}
