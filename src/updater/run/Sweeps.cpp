#include "updater/run/Sweeps.h"

#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/Install.h"
#include "updater/run/UpdateRun.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Text.h"

#include <cerrno>
#include <vector>

static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

bool IsSvn(const std::string& name) {
    return nym::EqualNoCase(name, ".svn");
}

[[noreturn]] void WalkFailure(const char* name) {
    SystemErrorExit(name);
}

} // namespace

bool HasSuffix(const std::string& name, const std::string& suffix) {
    // The plain name is never empty: a file named ".backup" alone is no copy.
    return !suffix.empty() && name.size() > suffix.size() && nym::EndsWithNoCase(name, suffix);
}

std::string ReplaceSuffix(const std::string& name, const std::string& from, const std::string& to) {
    if (!HasSuffix(name, from))
        return name;
    return name.substr(0, name.size() - from.size()) + to;
}

bool CFileFinder::Find(const std::string& folder) {
    std::vector<nym::DirEntry> entries;
    bool opened = false;
    if (!nym::ListDirectory(folder, &entries, &opened)) {
        if (!opened && (errno == ENOENT || errno == ENOTDIR))
            return false;
        // A folder that cannot be entered, or a search that breaks off.
        WalkFailure(opened ? "CFindFile::FindNextFile()" : "CFileFinder::Find()");
    }
    const std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    std::vector<std::string> folders;
    for (const nym::DirEntry& e : entries) {
        if (IsSvn(e.name))
            continue;
        if (e.isFolder) {
            folders.push_back(e.name);
            continue;
        }
        if (!OnFindFile(base + e.name, e.name))
            return false;
    }
    for (const std::string& name : folders) {
        Find(base + name);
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
    if (HasSuffix(name, ".backup")) {
        // The suffix is replaced in whatever case it was written, so a
        // ".BACKUP" copy is never moved onto itself.
        const std::string target = nym::FolderOf(path) + ReplaceSuffix(name, ".backup", ".arrange");
        if (!nym::MakeWritable(path) || !nym::MoveFile(path, target))
            WalkFailure("CRenamer::OnFindFile()");
    }
    return true;
}

void CRepairer::Init(CUpdateRun& run) {
    CCounter counter;
    m_total = counter.Init(".backup");
    m_run = &run;
    m_done = 0;
    Find(InstallFolder());
}

bool CRepairer::OnFindFile(const std::string& path, const std::string& name) {
    if (!HasSuffix(name, ".backup"))
        return true;
    const std::string plain = nym::FolderOf(path) + ReplaceSuffix(name, ".backup", "");
    if (nym::FileExists(plain) && (!nym::MakeWritable(plain) || !nym::DeleteFile(plain)) &&
        errno != ENOENT)
        WalkFailure("CRepairer::OnFindFile()");
    if (!nym::MakeWritable(path) || !nym::MoveFile(path, plain))
        WalkFailure("CRepairer::OnFindFile()");
    ++m_done;
    m_run->SetCurrentProgress(static_cast<uint64_t>(m_done), static_cast<uint64_t>(m_total));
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
    CFinder finder;
    return finder.Init(text);
}

namespace {
[[noreturn]] void PrefixFatal(int number) {
    FatalErrorBox(kLogSource, number, ConfigText("PrefixError"));
}
} // namespace

void CUpdateRun::CleanUpStagingFiles() {
    // Before anything else touches them: pack archives whose merge was cut
    // short get their directory back.
    RestoreInterruptedMerges();
    bool commit = false;
    if (HasFileWith(".copying")) {
        if (HasFileWith(".arrange"))
            PrefixFatal(721);
        CDeleter().Init(".copying");
        if (HasFileWith(".copying"))
            PrefixFatal(727);
    } else if (HasFileWith(".arrange")) {
        CommitArrangedFiles();
        commit = true;
    }
    if (!commit && HasFileWith(".backup"))
        RepairBackupFiles();
    CDeleter().Init(".source");
    CDeleter().Init(".temp");
    const std::pair<const char*, int> checks[] = {
        {".copying", 750}, {".backup", 751}, {".arrange", 752}, {".source", 753}};
    for (const auto& [suffix, number] : checks)
        if (HasFileWith(suffix))
            PrefixFatal(number);
    SetCurrentProgress(100, 100);
    nym::Sleep(100);
}

void CUpdateRun::CommitArrangedFiles() {
    if (!HasFileWith(".arrange"))
        PrefixFatal(292);
    CRenamer().Init();
    if (HasFileWith(".backup"))
        PrefixFatal(300);
    CDeleter().Init(".arrange");
    if (HasFileWith(".arrange"))
        PrefixFatal(308);
    CDeleter().Init(".source");
}

void CUpdateRun::RepairBackupFiles() {
    SetStatus(ConfigText("Repairing"), "");
    SetCurrentProgress(0, 0);
    nym::Sleep(100);
    if (!HasFileWith(".backup"))
        PrefixFatal(272);
    if (HasFileWith(".arrange"))
        PrefixFatal(275);
    CRepairer().Init(*this);
    if (HasFileWith(".backup"))
        PrefixFatal(283);
    SetCurrentProgress(100, 100);
    nym::Sleep(100);
}
