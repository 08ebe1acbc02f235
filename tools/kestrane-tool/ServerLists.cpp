/*
 * Keeps a server folder's revision lists in order and rewrites them. ListedRevisions reads the
 * first revision of each line in the history or prepared list. AcceptRevisionOrder uses it to
 * judge whether a revision may be prepared or released. AppendLines and WritePackList rewrite
 * lists, and CFolderChanges snapshots files so its destructor restores them unless the changes
 * were committed.
 */
#include "ServerLists.h"

#include "platform/File.h"
#include "updater/formats/FileNames.h"
#include "updater/formats/Lines.h"

#include <cstdio>
#include <map>

std::vector<uint32_t> ListedRevisions(const std::string& server, const char* list) {
    std::vector<uint32_t> revisions;
    // A missing list reads as no revisions. Unreadable lines are skipped without a message.
    if (!nym::FileExists(server + list))
        return revisions;
    for (const std::string& line : SplitLines(nym::ReadWholeText(server + list))) {
        std::vector<RevisionEntry> entries;
        if (ParseHistoryLine(line, 0, &entries) && !entries.empty())
            revisions.push_back(entries.front().revision);
    }
    return revisions;
}

namespace {

std::string RevisionOrderProblem(const std::string& server, uint32_t revision, bool releasing) {
    const std::string number = std::to_string(revision);
    // The history is checked first, and the first problem found is the one reported.
    for (const char* list : {kHistoryList, kPreparedList}) {
        const bool prepared = std::string(list) == kPreparedList;
        for (uint32_t listed : ListedRevisions(server, list)) {
            // Releasing needs every earlier prepared revision out first. For example, with 5 and 6
            // prepared, releasing 6 is refused for 5, while releasing 5 passes.
            if (releasing && prepared && listed < revision)
                return "revision " + std::to_string(listed) + " is prepared before " + number +
                       ": release it first";
            // Prepared revisions at or above N are ignored when releasing, since N itself sits
            // there. Otherwise any history or prepared revision at or above N is refused.
            if (listed >= revision && !(releasing && prepared))
                return "revision " + number + " is not above revision " + std::to_string(listed) +
                       " in " + list + ": players past " + std::to_string(listed) +
                       " would never get it";
        }
    }
    return {};
}

} // namespace

bool AcceptRevisionOrder(const std::string& server, uint32_t revision, bool releasing, bool force) {
    const std::string problem = RevisionOrderProblem(server, revision, releasing);
    if (problem.empty())
        return true;
    if (force)
        std::fprintf(stderr, "warning: %s\n", problem.c_str());
    else
        std::fprintf(stderr, "%s (--force to go on anyway)\n", problem.c_str());
    // With force, the problem is printed as a warning and the revision accepted.
    return force;
}

void AppendLines(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    if (nym::FileExists(path)) {
        text = nym::ReadWholeText(path);
        // A missing final newline is added, so the first new line does not join the last old one.
        if (!text.empty() && text.back() != '\n')
            text += '\n';
    }
    for (const std::string& line : lines)
        text += line + "\n";
    nym::WriteFileAtomic(path, text);
}

void WritePackList(const std::string& server, const std::string& revisionText,
                   const std::vector<std::string>& packs,
                   const std::vector<std::string>& changedPacks) {
    // Maps each pack path to the revision text before the first ".zip/" on its old line; the
    // header line has no ".zip/" and is skipped.
    std::map<std::string, std::string> last;
    const std::string listPath = server + kPackList;
    if (nym::FileExists(listPath)) {
        for (const std::string& line : SplitLines(nym::ReadWholeText(listPath)))
            if (const size_t slash = line.find(".zip/"); slash != std::string::npos)
                last[line.substr(slash + 5)] = line.substr(0, slash);
    }
    for (const std::string& rel : changedPacks)
        last[rel] = revisionText;
    std::string list = revisionText + "\n";
    for (const std::string& rel : packs)
        list += (last.count(rel) ? last[rel] : revisionText) + ".zip/" + rel + "\n";
    nym::WriteFileAtomic(listPath, list);
}

void CFolderChanges::Keep(const std::string& path) {
    // Only the first snapshot of a path counts, so a later Keep after a write still restores the
    // original.
    for (const Kept& k : m_kept)
        if (k.path == path)
            return;
    Kept kept{path, std::nullopt};
    // A file that did not exist keeps no bytes and is deleted on rollback.
    if (nym::FileExists(path))
        kept.bytes = nym::ReadWholeText(path);
    m_kept.push_back(std::move(kept));
}

void CFolderChanges::Created(const std::string& path) {
    // Nothing to put back, so a rollback deletes the file; repeat calls are not merged.
    m_kept.push_back({path, std::nullopt});
}

CFolderChanges::~CFolderChanges() {
    if (m_committed)
        return;
    // Restores in reverse order of recording. A file that cannot be put back is reported and the
    // rest are still tried, so no file exception leaves the destructor.
    for (auto it = m_kept.rbegin(); it != m_kept.rend(); ++it) {
        try {
            if (it->bytes)
                nym::WriteFileAtomic(it->path, *it->bytes);
            else
                nym::DeleteFile(it->path);
        } catch (const nym::CFileException& e) {
            std::fprintf(stderr, "could not put back %s: %s\n", it->path.c_str(),
                         e.GetErrorMessage().c_str());
        }
    }
}
