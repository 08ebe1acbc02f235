#include "updater/apply/Staging.h"

#include "platform/File.h"
#include "platform/Text.h"
#include "source/PackFormat.h"
#include "updater/apply/MergeJournal.h"

#include <cstring>

namespace {

struct SuffixOf {
    Staging kind;
    const char* suffix;
};

const SuffixOf kSuffixes[] = {
    {Staging::source, ".source"},
    {Staging::temp, ".temp"},
    {Staging::backup, ".backup"},
    {Staging::arrange, ".arrange"},
    // Written by the platform's atomic files of the game's tree too.
    {Staging::copying, nym::CAtomicFile::kSwept},
};

} // namespace

const char* StagingSuffix(Staging kind) {
    for (const SuffixOf& s : kSuffixes)
        if (s.kind == kind)
            return s.suffix;
    return "";
}

std::string StagingPath(const std::string& target, Staging kind) {
    return target + StagingSuffix(kind);
}

std::string RebuildPath(const std::string& packPath) {
    return packPath.substr(0, packPath.size() - std::strlen(nymfile::kPackArchiveExtension)) +
           StagingSuffix(Staging::temp);
}

bool HasSuffix(const std::string& name, const std::string& suffix) {
    // The plain name is never empty: a file named ".backup" alone is no copy.
    return !suffix.empty() && name.size() > suffix.size() && nym::EndsWithNoCase(name, suffix);
}

bool HasSuffix(const std::string& name, Staging kind) {
    return HasSuffix(name, StagingSuffix(kind));
}

bool IsStagingName(const std::string& name) {
    for (const SuffixOf& s : kSuffixes)
        if (HasSuffix(name, s.suffix))
            return true;
    // A journal, and one set aside: the launcher's own too.
    return HasSuffix(name, kJournalSuffix) ||
           HasSuffix(name, std::string(kJournalSuffix) + kJournalAsideSuffix);
}

std::string ReplaceSuffix(const std::string& name, const std::string& from, const std::string& to) {
    if (!HasSuffix(name, from))
        return name;
    return name.substr(0, name.size() - from.size()) + to;
}
