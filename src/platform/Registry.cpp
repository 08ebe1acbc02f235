/*
 * Keeps string values in a small INI-style file in the user's configuration folder. Every call
 * rereads and reparses the whole file, so nothing is cached between calls. SetString edits the
 * parsed sections in memory, serialises them and rewrites the file in one atomic step. CRegMgr
 * only remembers a key path and forwards its values to SetString.
 */
#include "Registry.h"

#include "File.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace nym {

namespace {

// Sections and their values stay in file order, so a rewrite keeps the order in which they were
// read.
struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
};

// Names and values are kept on one line each: a line break would break the format.
bool IsStorable(const std::string& text) {
    return text.find_first_of("\r\n") == std::string::npos;
}

// Lines before the first section and lines without '=' are dropped. A value keeps any later '=':
// "a=b=c" is name "a", value "b=c". CRLF endings are accepted, and repeated section headers stay
// separate entries.
std::vector<Section> Parse(const std::string& text) {
    std::vector<Section> sections;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections.push_back({line.substr(1, line.size() - 2), {}});
        } else if (!sections.empty()) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                sections.back().values.emplace_back(line.substr(0, eq), line.substr(eq + 1));
        }
    }
    return sections;
}

// Writes LF line ends only; lines dropped by Parse are gone after the next SetString.
std::string Serialise(const std::vector<Section>& sections) {
    std::string out;
    for (const Section& s : sections) {
        out += "[" + s.name + "]\n";
        for (const auto& [name, value] : s.values)
            out += name + "=" + value + "\n";
    }
    return out;
}

// A missing or unreadable file counts as an empty store, so the first SetString creates it.
std::string ReadStore(const std::string& path) {
    try {
        std::vector<char> data = ReadWholeFile(path);
        return std::string(data.begin(), data.end());
    } catch (const CFileException&) {
        return {};
    }
}

} // namespace

std::string CRegistryStore::StorePath() {
    std::string base;
    // XDG_CONFIG_HOME is used only when it is an absolute path; otherwise HOME/.config is used,
    // and the result is empty when neither is set.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
        base = config;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.config";
    else
        return {};
    return base + "/kestrane/registry.ini";
}

bool CRegistryStore::SetString(const std::string& keyPath, const std::string& name,
                               const std::string& value) {
    const std::string path = StorePath();
    // A name holding '=' would be split at its first '=' on the next read: name "a=b" with value
    // "c" would come back as name "a" with value "b=c".
    if (path.empty() || !IsStorable(keyPath) || keyPath.find(']') != std::string::npos ||
        !IsStorable(name) || name.find('=') != std::string::npos || !IsStorable(value))
        return false;
    if (!CreateDirectories(FolderOf(path)))
        return false;
    std::vector<Section> sections = Parse(ReadStore(path));
    Section* section = nullptr;
    // When several sections share the path, the last one is the one updated.
    for (Section& s : sections)
        if (s.name == keyPath)
            section = &s;
    if (!section) {
        sections.push_back({keyPath, {}});
        // The pointer stays valid because nothing more is pushed into sections after it is taken.
        section = &sections.back();
    }
    bool set = false;
    // Every entry with this name is updated, so duplicates keep agreeing.
    for (auto& entry : section->values)
        if (entry.first == name) {
            entry.second = value;
            set = true;
        }
    if (!set)
        section->values.emplace_back(name, value);
    try {
        // A write failure is turned into false instead of an exception.
        WriteFileAtomic(path, Serialise(sections), CAtomicFile::kOwn);
    } catch (const CFileException&) {
        return false;
    }
    return true;
}

bool CRegistryStore::GetString(const std::string& keyPath, const std::string& name,
                               std::string* value) {
    const std::string path = StorePath();
    if (path.empty())
        return false;
    // The first matching section and entry win; *value is untouched when false is returned.
    for (const Section& s : Parse(ReadStore(path)))
        if (s.name == keyPath)
            for (const auto& entry : s.values)
                if (entry.first == name) {
                    *value = entry.second;
                    return true;
                }
    return false;
}

} // namespace nym

namespace nym {

bool CRegMgr::CreateKey(const std::string& keyPath) {
    m_key = keyPath;
    // Writes nothing; true only when a store path can be worked out.
    return !CRegistryStore::StorePath().empty();
}

bool CRegMgr::OpenKey(const std::string& keyPath) {
    return CreateKey(keyPath);
}

bool CRegMgr::SetStringValue(const std::string& name, const std::string& value) {
    // False when no key is held, whether it was never created or was closed.
    return !m_key.empty() && CRegistryStore::SetString(m_key, name, value);
}

} // namespace nym
