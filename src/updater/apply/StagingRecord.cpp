#include "updater/apply/StagingRecord.h"

#include "platform/File.h"
#include "updater/apply/Staging.h"
#include "updater/formats/Lines.h"

#include <algorithm>

namespace {

// No name with a control character is recorded: a line end would record
// another name, and a merge's line starts with a tab.
bool Recordable(const std::string& name) {
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20;
    });
}

constexpr char kMergedTag[] = "\tmerged\t";

} // namespace

void CStagingRecord::Add(const std::vector<std::string>& paths) {
    bool added = false;
    for (const std::string& path : paths) {
        const std::string name = Relative(path);
        // Such a file is simply not recorded, and so never swept.
        if (!Recordable(name))
            continue;
        added = m_names.insert(name).second || added;
        // A saved copy is committed under another suffix: that name is the
        // same copy's.
        const char* backup = StagingSuffix(Staging::backup);
        if (HasSuffix(name, backup))
            m_names.insert(ReplaceSuffix(name, backup, StagingSuffix(Staging::arrange)));
    }
    if (added)
        Save();
}

void CStagingRecord::AddMerged(const std::string& archivePath, const std::string& what) {
    const std::string name = Relative(archivePath);
    if (!Recordable(name) || !Recordable(what) || what.find('\t') != std::string::npos)
        return;
    m_merged[name] = what + "\t" + std::to_string(nym::FileLength(archivePath));
    Save();
}

bool CStagingRecord::Merged(const std::string& archivePath, const std::string& what) const {
    const auto found = m_merged.find(Relative(archivePath));
    // The archive as that merge left it, not changed since.
    return found != m_merged.end() &&
           found->second == what + "\t" + std::to_string(nym::FileLength(archivePath));
}

void CStagingRecord::Load() {
    m_names.clear();
    m_merged.clear();
    if (!nym::FileExists(FilePath()))
        return;
    try {
        for (const std::string& line : SplitLines(nym::ReadWholeText(FilePath()))) {
            if (line.rfind(kMergedTag, 0) == 0) {
                // tag, what, length, name
                const size_t what = sizeof kMergedTag - 1, length = line.find('\t', what);
                const size_t name =
                    length == std::string::npos ? length : line.find('\t', length + 1);
                if (name != std::string::npos)
                    m_merged[line.substr(name + 1)] = line.substr(what, name - what);
            } else if (!line.empty()) {
                m_names.insert(line);
            }
        }
    } catch (const nym::CFileException&) {
        // Unreadable: nothing is recorded, so nothing is touched.
    }
}

bool CStagingRecord::Holds(const std::string& path) const {
    return m_names.count(Relative(path)) != 0;
}

void CStagingRecord::Clear() {
    m_names.clear();
    m_merged.clear();
    if (nym::DeleteFile(FilePath()))
        nym::SyncFolder(m_root);
}

void CStagingRecord::ClearStaged() {
    if (m_merged.empty())
        return Clear();
    m_names.clear();
    try {
        Save();
    } catch (const nym::CFileException&) {
        // The names it still lists are gone: the next sweep finds nothing.
    }
}

void CStagingRecord::Save() {
    std::string text;
    for (const std::string& name : m_names)
        text += name + "\n";
    for (const auto& [name, what] : m_merged)
        text += kMergedTag + what + "\t" + name + "\n";
    nym::WriteFileAtomic(FilePath(), text, nym::CAtomicFile::kOwn);
}

std::string CStagingRecord::Relative(const std::string& path) const {
    if (path.compare(0, m_root.size(), m_root) == 0)
        return path.substr(m_root.size());
    return path;
}
