// Writing into the installation: a patch archive extracted into the tree,
// pack archives merged from their staging copies with the journal, pack
// archives rebuilt with one copy of each entry and swapped in. Used by the
// update run, the repair and kestrane-tool alike.
//
// Errors: operations return false and fill an UpdateResult (or, for the
// rebuild, return false and log why); the zip layer's and the platform's
// exceptions are caught at the edge of one patch, merge or rebuild. Nothing
// here shows a box or ends the process.
#pragma once

#include "platform/Crypto.h"
#include "platform/Progress.h"
#include "updater/apply/StagingRecord.h"
#include "updater/apply/WriteMarks.h"

#include <set>
#include <string>
#include <vector>

class CZipFileHeader;

// The outcome of applying one patch, filled by extraction and merge.
struct UpdateResult {
    enum class Kind {
        fileError = 0,      // the message is the platform's text of a file error
        badPatch = 1,       // the patch archive is damaged: the message names it
        badPackArchive = 2, // an installed pack archive is damaged: the message names it
        cancelled = 3,
        failed = 4,
    };
    std::string message;
    Kind kind = Kind::failed;
    // A damaged archive, of the patch or of the installation.
    bool Damaged() const { return kind == Kind::badPatch || kind == Kind::badPackArchive; }
};

// Progress of the apply side: the shared counts and bars, and the status line.
class IApplyProgress : public nym::IProgress {
public:
    enum class Stage { extracting, merging, rebuilding };
    // The status line: label (a patch or an archive) followed by the stage's
    // text, then the item being handled.
    virtual void Status(Stage, const std::string& label, const std::string& item) {
        (void)label, (void)item;
    }
};

class CApplier {
public:
    // root: the installation folder (with its trailing "/"), read at each
    // use; the applier never outlives it.
    CApplier(IApplyProgress& progress, const std::string& root)
        : m_progress(progress), m_root(root) {}
    CApplier(const CApplier&) = delete;
    CApplier& operator=(const CApplier&) = delete;

    // Extracts (and merges) every entry of one patch archive into the
    // installation; label ("N.zip ") starts its status lines. inPlace: the
    // plain files (lower case, "/" separators) that already have the
    // patch's content, whose entries are not read.
    bool ApplyPatchArchive(const std::string& patchPath, const std::string& label,
                           UpdateResult& result, const std::set<std::string>* inPlace = nullptr);
    // The size and SHA-256 a file rebuilt from a delta must have.
    struct DeltaTarget {
        uint64_t size = 0;
        nym::Sha256Digest sha256{};
    };
    // A file rebuilt from a delta, waiting beside its target to be put in place.
    struct RebuiltFile {
        std::string target, staging; // full paths
    };
    // Rebuilds an installed file (relative name) from a delta file into its
    // staging copy, kept (in *rebuilt) only when it is want; false (and why
    // in *error) leaves nothing but the installed file as it was. Throws
    // CFileException when the disk refuses the copy (full, say): that is no
    // fault of the delta.
    bool RebuildFromDelta(const std::string& relativeName, const std::string& deltaPath,
                          const DeltaTarget& want, RebuiltFile* rebuilt, std::string* error);
    // Renames a rebuilt copy over its target; entry: the patch's entry of the
    // file, whose mode it gets. Throws CFileException.
    void PutRebuiltInPlace(const RebuiltFile& rebuilt, const CZipFileHeader& entry);
    // Merges targetPath's staging copy into it.
    bool MergePackArchive(const std::string& targetPath, const std::string& patchLabel,
                          UpdateResult& result);
    // The same merge from any pack archive (the repair, kestrane-tool qar merge).
    bool MergePackArchiveFrom(const std::string& targetPath, const std::string& sourcePath,
                              const std::string& patchLabel, UpdateResult& result);

    // The rebuild: every pack archive directly in folder, or one of them.
    bool OptimizeFolder(const std::string& folder);
    int CountPackArchives(const std::string& folder);
    bool OptimizeZip(const std::string& folder, const std::string& name);
    bool ReplaceWithOptimized(const std::string& folder, const std::string& name);
    // Why the last rebuild that failed did: the archive and the cause.
    const std::string& RebuildFailure() const { return m_rebuildFailure; }

    // Where the staging files this applier makes are recorded before each is
    // made (the launcher's run); without one nothing is recorded (the tool).
    void SetRecord(CStagingRecord* record) { m_record = record; }
    // Whether patches may carry the launcher's configuration: only releases
    // whose every byte a release key vouches for, as the way a key change
    // reaches the players.
    void AcceptConfiguration(bool accept) { m_acceptConfiguration = accept; }
    // Records staging files (full paths) before they are made, in the
    // record if there is one. Throws CFileException.
    void Stage(const std::vector<std::string>& paths) {
        if (m_record)
            m_record->Add(paths);
    }
    // Whether the last patch applied wrote this name (relative to the root,
    // "/" separators, any letter case).
    bool LastPatchWrote(const std::string& relativeName) const;

    CWriteMarks& Marks() { return m_marks; }
    const CWriteMarks& Marks() const { return m_marks; }

private:
    bool MergeOnce(const std::string& targetPath, const std::string& sourcePath,
                   const std::string& patchLabel, UpdateResult& result, bool* retry);
    // Drops the shadowed copies of a pack archive whose directory is full.
    bool RebuildFullArchive(const std::string& targetPath, UpdateResult& result);
    // A cancellation point of a merge or rebuild, logged as such.
    bool Stopped(const char* what);

    IApplyProgress& m_progress;
    const std::string& m_root;
    CWriteMarks m_marks;
    CStagingRecord* m_record = nullptr;
    std::set<std::string> m_written; // by the last patch, lower case
    bool m_acceptConfiguration = false;
    std::vector<char> m_copyBuffer;     // 1 MiB, for merges
    std::vector<char> m_optimizeBuffer; // 1 MiB, for rebuilds
    std::string m_rebuildFailure;
};

// A name (relative to the installation folder) that no patch may write: the
// launcher's own files and folders, and files named as the launcher stages;
// but for the configuration, when a signed release carries it.
bool IsLauncherOwned(const std::string& relativeName, bool signedRelease = false);

// A patch entry's name in the installation: without the folder named after
// the patch (title), whose last whole component equal to the title goes,
// never part of another name.
std::string PatchEntryName(const std::string& entryName, const std::string& title);

// The pack archives directly in a folder.
std::vector<std::string> PackArchivesIn(const std::string& folder);
