#include "updater/apply/StagingRecord.h"

#include "platform/File.h"
#include "updater/apply/Staging.h"
#include "updater/formats/Lines.h"

void CStagingRecord::Add(const std::vector<std::string>& paths) {
    bool added = false;
    for (const std::string& path : paths) {
        const std::string name = Relative(path);
        // A line end in a name would record another name: such a file is
        // simply not recorded, and so never swept.
        if (name.empty() || name.find_first_of("\r\n") != std::string::npos)
            continue;
        added = m_names.insert(name).second || added;
        // A saved copy is committed under another suffix: that name is the
        // same copy's.
        const char* backup = StagingSuffix(Staging::backup);
        if (HasSuffix(name, backup))
            m_names.insert(ReplaceSuffix(name, backup, StagingSuffix(Staging::arrange)));
    }
    if (!added)
        return;
    std::string text;
    for (const std::string& name : m_names)
        text += name + "\n";
    nym::WriteFileAtomic(FilePath(), text, nym::CAtomicFile::kOwn);
}

void CStagingRecord::Load() {
    m_names.clear();
    if (!nym::FileExists(FilePath()))
        return;
    try {
        for (const std::string& line : SplitLines(nym::ReadWholeText(FilePath())))
            if (!line.empty())
                m_names.insert(line);
    } catch (const nym::CFileException&) {
        // Unreadable: nothing is recorded, so nothing is touched.
    }
}

bool CStagingRecord::Holds(const std::string& path) const {
    return m_names.count(Relative(path)) != 0;
}

void CStagingRecord::Clear() {
    m_names.clear();
    if (nym::DeleteFile(FilePath()))
        nym::SyncFolder(m_root);
}

std::string CStagingRecord::Relative(const std::string& path) const {
    if (path.compare(0, m_root.size(), m_root) == 0)
        return path.substr(m_root.size());
    return path;
}
