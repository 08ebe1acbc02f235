// The server folder's lists as mkpatch, release and sign change them: the
// order of revisions, the pack archive list, and changes undone when a
// command cannot finish. A folder whose lists, patches and manifest disagree
// fails every player who fetches it.
#pragma once

#include "updater/formats/RevisionLists.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The revisions a list of the folder names, in its order; none when the
// list is missing. Lines that name no patch are passed over.
std::vector<uint32_t> ListedRevisions(const std::string& server, const char* list);

// Whether revision may come next: players past a later revision already in
// the lists would never get it. mkpatch asks with releasing false (every
// listed revision must lie below); release with true (the history must lie
// below, and no prepared revision below it may stay behind). Says why when
// it may not: a refusal, or with force a warning and true.
bool AcceptRevisionOrder(const std::string& server, uint32_t revision, bool releasing, bool force);

// Appends lines to a list of the folder (made when missing).
void AppendLines(const std::string& path, const std::vector<std::string>& lines);

// Writes QAR_FOLDER/qar_file_list.txt for a released revision: the revision,
// then per pack archive of the release the revision that last changed it.
void WritePackList(const std::string& server, const std::string& revisionText,
                   const std::vector<std::string>& packs,
                   const std::vector<std::string>& changedPacks);

// The files of the server folder a command changes: each is put back as it
// was (or removed, when it was not there) unless the command commits.
class CFolderChanges {
public:
    CFolderChanges() = default;
    CFolderChanges(const CFolderChanges&) = delete;
    CFolderChanges& operator=(const CFolderChanges&) = delete;
    ~CFolderChanges();
    // Call before the first change of the file...
    void Keep(const std::string& path);
    // ... or right after the command made it where there was none.
    void Created(const std::string& path);
    void Commit() { m_committed = true; }

private:
    struct Kept {
        std::string path;
        std::optional<std::string> bytes; // nullopt: the file was not there
    };
    std::vector<Kept> m_kept;
    bool m_committed = false;
};
