/*
 * Settles the staging files that an apply leaves in the installation tree, whether the apply was
 * cut short or finished. CFileFinder walks a folder's files first and then its subfolders, and
 * hands each file the staging record holds to a subclass callback. The subclasses delete, rename,
 * restore, find or count files by suffix. CleanUpStagingFiles chains these walks: it restores
 * interrupted merges, then either commits the arranged files or puts the saved backups back,
 * deletes the leftovers, and treats any staging file that survives as fatal. Each check between
 * the steps is a fresh walk, so it sees the disk as the previous walk left it.
 */
#include "updater/run/Sweeps.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/Install.h"
#include "updater/apply/MergeJournal.h"
#include "updater/run/UpdateRun.h"

#include <cerrno>
#include <cstring>
#include <vector>

static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

bool IsSvn(const std::string& name) {
    return nym::EqualNoCase(name, ".svn");
}

const char* Suffix(Staging kind) {
    return StagingSuffix(kind);
}

[[noreturn]] void WalkFailure(const char* name) {
    SystemErrorExit(name);
}

} // namespace

bool CFileFinder::Find(const std::string& folder) {
    std::vector<nym::DirEntry> entries;
    bool opened = false;
    if (!nym::ListDirectory(folder, &entries, &opened)) {
        // A folder that is simply absent ends the walk quietly; any other listing failure does not
        // return.
        if (!opened && (errno == ENOENT || errno == ENOTDIR))
            return false;
        // A folder that cannot be entered, or a search that breaks off.
        WalkFailure(opened ? "CFindFile::FindNextFile()" : "CFileFinder::Find()");
    }
    // Appends a slash only when there is none: "pack" gives "pack/a.dat", "pack/" stays as it is,
    // and an empty folder leaves the names bare.
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::vector<std::string> folders;
    for (const nym::DirEntry& e : entries) {
        if (IsSvn(e.name))
            continue;
        if (e.isFolder) {
            folders.push_back(e.name);
            continue;
        }
        const std::string path = base + e.name;
        // Files outside the record are skipped before any callback, so a stray file with a staging
        // name is never deleted or renamed.
        if (!m_record.Holds(path)) {
            if (IsStagingName(e.name) && m_record.FirstMention(path))
                nymLog::LogNotice(LOG_RECORD, "patch",
                                  "%s left alone: the launcher did not stage it", path.c_str());
            continue;
        }
        if (!OnFindFile(path, e.name))
            return false;
    }
    for (const std::string& name : folders) {
        Find(base + name);
        // Runs after the subfolder's own contents have been walked; false from it stops the rest
        // of this folder.
        if (!OnFindFolder(base + name))
            return false;
    }
    return true;
}

void CDeleter::Init(const std::string& suffix) {
    m_suffix = suffix;
    Find(InstallFolder());
}

bool CDeleter::OnFindFile(const std::string& path, const std::string& name) {
    // A failure to make the file writable or to delete it goes to WalkFailure, which never
    // returns, so the sweep does not go on past it.
    if (HasSuffix(name, m_suffix)) {
        if (!nym::MakeWritable(path) || !nym::DeleteFile(path))
            WalkFailure("CDeleter::OnFindFile()");
    }
    return true;
}

void CRenamer::Init() {
    Find(InstallFolder());
}

bool CRenamer::OnFindFile(const std::string& path, const std::string& name) {
    if (HasSuffix(name, Suffix(Staging::backup))) {
        // The suffix is replaced in whatever case it was written, so a
        // ".BACKUP" copy is never moved onto itself.
        const std::string target =
            nym::FolderOf(path) +
            ReplaceSuffix(name, Suffix(Staging::backup), Suffix(Staging::arrange));
        if (!nym::MakeWritable(path) || !nym::MoveFile(path, target))
            WalkFailure("CRenamer::OnFindFile()");
    }
    return true;
}

void CRepairer::Init(CRunPoster& poster) {
    // The backups are counted first, by a walk over the same record, so the progress has a total:
    // with 4 backups it posts 1/4 up to 4/4.
    CCounter counter(m_record);
    m_total = counter.Init(Suffix(Staging::backup));
    m_poster = &poster;
    m_done = 0;
    Find(InstallFolder());
}

bool CRepairer::OnFindFile(const std::string& path, const std::string& name) {
    if (!HasSuffix(name, Suffix(Staging::backup)))
        return true;
    const std::string plain =
        nym::FolderOf(path) + ReplaceSuffix(name, Suffix(Staging::backup), "");
    // An existing plain file is removed first so that the move has a free target; if it vanished
    // between the check and the delete (ENOENT), the move still goes ahead.
    if (nym::FileExists(plain) && (!nym::MakeWritable(plain) || !nym::DeleteFile(plain)) &&
        errno != ENOENT)
        WalkFailure("CRepairer::OnFindFile()");
    if (!nym::MakeWritable(path) || !nym::MoveFile(path, plain))
        WalkFailure("CRepairer::OnFindFile()");
    ++m_done;
    m_poster->SetCurrentProgress(static_cast<uint64_t>(m_done), static_cast<uint64_t>(m_total));
    return true;
}

bool CFinder::Init(const std::string& suffix) {
    m_suffix = suffix;
    m_found = false;
    Find(InstallFolder());
    return m_found;
}

bool CFinder::OnFindFile(const std::string&, const std::string& name) {
    if (HasSuffix(name, m_suffix)) {
        m_found = true;
        // Stops at the first match; the caller reads m_found, not the result of Find.
        return false;
    }
    return true;
}

int CCounter::Init(const std::string& suffix) {
    m_suffix = suffix;
    m_count = 0;
    Find(InstallFolder());
    return m_count;
}

bool CCounter::OnFindFile(const std::string&, const std::string& name) {
    if (HasSuffix(name, m_suffix))
        ++m_count;
    return true;
}

// The sweeps of the run.

bool CUpdateRun::HasFileWith(const std::string& text) {
    CFinder finder(m_record);
    return finder.Init(text);
}

namespace {
[[noreturn]] void PrefixFatal(int number) {
    FatalErrorBox(number, ConfigText("PrefixError"));
}
} // namespace

void CUpdateRun::CleanUpStagingFiles() {
    // Before anything else touches them: pack archives whose merge was cut
    // short get their directory back.
    RestoreInterruptedMerges();
    bool commit = false;
    // Copying files together with arranged files are fatal; copying files alone are deleted, and
    // the saved backups are then put back below.
    if (HasFileWith(Suffix(Staging::copying))) {
        if (HasFileWith(Suffix(Staging::arrange)))
            PrefixFatal(721);
        CDeleter(m_record).Init(Suffix(Staging::copying));
        if (HasFileWith(Suffix(Staging::copying)))
            PrefixFatal(727);
    } else if (HasFileWith(Suffix(Staging::arrange))) {
        // A commit turns the backups into arranged files and deletes them, so the backup repair
        // below is skipped.
        CommitArrangedFiles();
        commit = true;
    }
    if (!commit && HasFileWith(Suffix(Staging::backup)))
        RepairBackupFiles();
    CDeleter(m_record).Init(Suffix(Staging::source));
    CDeleter(m_record).Init(Suffix(Staging::temp));
    // Temp files are deleted but not checked afterwards; any file of the four checked kinds that
    // is left is fatal, with its own number.
    const std::pair<Staging, int> checks[] = {{Staging::copying, 750},
                                              {Staging::backup, 751},
                                              {Staging::arrange, 752},
                                              {Staging::source, 753}};
    for (const auto& [kind, number] : checks)
        if (HasFileWith(Suffix(kind)))
            PrefixFatal(number);
    // Every staging file it named is settled; the merges of a revision not
    // recorded yet stay known until it is.
    m_record.ClearStaged();
    SetCurrentProgress(100, 100);
    nym::Sleep(100);
}

void CUpdateRun::CommitArrangedFiles() {
    if (!HasFileWith(Suffix(Staging::arrange)))
        PrefixFatal(292);
    // Backups take the arranged suffix so that the single delete after this removes them together
    // with the arranged files.
    CRenamer(m_record).Init();
    if (HasFileWith(Suffix(Staging::backup)))
        PrefixFatal(300);
    CDeleter(m_record).Init(Suffix(Staging::arrange));
    if (HasFileWith(Suffix(Staging::arrange)))
        PrefixFatal(308);
    CDeleter(m_record).Init(Suffix(Staging::source));
}

void CUpdateRun::RepairBackupFiles() {
    SetStatus(ConfigText("Repairing"), "");
    SetCurrentProgress(0, 0);
    nym::Sleep(100);
    // A repair needs backups and no arranged files; with arranged files present, the commit path
    // applies instead.
    if (!HasFileWith(Suffix(Staging::backup)))
        PrefixFatal(272);
    if (HasFileWith(Suffix(Staging::arrange)))
        PrefixFatal(275);
    CRepairer(m_record).Init(m_poster);
    if (HasFileWith(Suffix(Staging::backup)))
        PrefixFatal(283);
    SetCurrentProgress(100, 100);
    nym::Sleep(100);
}

namespace {

// Puts back the pack archives of merges a killed process left behind.
class CJournalRestorer : public CFileFinder {
public:
    using CFileFinder::CFileFinder;

protected:
    bool OnFindFile(const std::string& path, const std::string& name) override {
        if (!HasSuffix(name, kJournalSuffix))
            return true;
        bool busy = false;
        if (RestoreMergeJournal(path, &busy))
            return true;
        // Another launcher or the tool is merging: its journal is alive.
        if (busy)
            nymLog::LogNotice(LOG_RECORD, "patch", "%s belongs to a merge in progress",
                              path.c_str());
        else
            // Never a reason to stop every start: the archive is checked as
            // it stands, and a damaged one is healed.
            SetJournalAside(path, "the archive cannot be put back");
        return true;
    }
};

} // namespace

void CUpdateRun::RestoreInterruptedMerges() {
    // The walk passes on only the files the record holds, so the record is read before it.
    m_record.Load();
    CJournalRestorer(m_record).Find(InstallFolder());
}
