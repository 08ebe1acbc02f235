// Applying patches: the revision loop and extraction into the installation
// tree (pack archives through a staging copy that Merge.cpp merges).
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/GameLaunch.h"
#include "updater/app/Install.h"
#include "updater/app/Option.h"
#include "updater/run/Sweeps.h"
#include "updater/run/UpdateRun.h"
#include "updater/run/VerifyRun.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Ini.h"
#include "platform/Process.h"
#include "source/PackFormat.h"
#include "zip/ZipArchive.h"
#include "zip/ZipPath.h"

#include <strings.h>

static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

// The entry's own name without the folder named after the patch: the last
// whole component equal to the title goes, never part of another name and
// never a component of the installation folder.
std::string RemovePatchFolder(const std::string& name, const std::string& title) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t stop = name.find_first_of("/\\", start);
        if (stop == std::string::npos)
            stop = name.size();
        if (stop > start)
            parts.push_back(name.substr(start, stop - start));
        start = stop + 1;
    }
    for (size_t i = parts.size(); i-- > 0;) {
        if (strcasecmp(parts[i].c_str(), title.c_str()) == 0) {
            parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    }
    std::string out;
    for (const std::string& p : parts)
        out += (out.empty() ? "" : "/") + p;
    return out;
}

bool IsFirstPackArchive(const std::string& name) {
    return strcasecmp(name.c_str(), "kx\\dictionary.qar") == 0 ||
           strcasecmp(name.c_str(), "kx\\xml.qar") == 0;
}

} // namespace

void CUpdateRun::DeletePatchFiles(const std::vector<RevisionEntry>& list, PatchFiles selection,
                                  uint32_t revision) {
    for (const RevisionEntry& e : list) {
        const bool take = selection == PatchFiles::all ||
                          (selection == PatchFiles::revisionEquals && e.revision == revision) ||
                          (selection == PatchFiles::revisionAtOrBelow && e.revision <= revision);
        if (take)
            nym::DeleteFile(InstallPath(e.FileName()));
    }
}

void CUpdateRun::UpdateRevisions() {
    const int n = static_cast<int>(m_history.size());
    for (int i = 0; i < n;) {
        const int r = DownloadStep(m_history, i);
        if (r == kFailed || r == kCancelled)
            DownloadFailure(m_history[static_cast<size_t>(i)],
                            ConfigText(r == kFailed ? "FailedDownLoadFile" : "CancelledDownload"),
                            1124);
        if (r == kRetry)
            continue;
        FileUpdateProcess(i);
        // The files of a revision that is recorded go, even when a cancel
        // came too late to stop its apply; a cancelled apply records nothing,
        // and the installed revision's files are gone already.
        uint32_t installed = static_cast<uint32_t>(ReadRevision());
        DeletePatchFiles(m_history, PatchFiles::revisionEquals, installed);
        // A cancel never ends as a success: the next entry's download reports
        // it, and after the last entry it is reported here, the files not
        // applied kept for the next run. The flag is only read here, not
        // waited on: a question still open when the last revision is in lets
        // the run complete, and a late "Yes" then changes nothing.
        if (m_stop != 0) {
            if (i == n - 1)
                DownloadFailure(m_history[static_cast<size_t>(i)], ConfigText("CancelledDownload"),
                                1124);
            ++i;
            continue;
        }
        if (nym::GetPrivateProfileInt("SelfPatch", "Run", InstallPath("release/patch/patch.ini")) !=
            0) {
            installed = static_cast<uint32_t>(ReadRevision());
            DeletePatchFiles(m_history, PatchFiles::revisionAtOrBelow, installed);
            RunGame();
            nym::ExitProcess(0);
        }
        ++i;
    }
}

void CUpdateRun::FileUpdateProcess(int index) {
    if (TestStop()) {
        nymLog::LogNotice(LOG_RECORD, "patch", "file update process cancelled");
        return;
    }
    const RevisionEntry& entry = m_history[static_cast<size_t>(index)];
    UpdateResult result;
    nymLog::LogNotice(LOG_RECORD, "patch", "update %d:history %u", index, entry.revision);
    if (UpdatePatchArchive(entry, result)) {
        CRenamer().Init();
        if (HasFileWith(".arrange"))
            CommitArrangedFiles();
        if (entry.isZip) {
            // Everything of the revision reaches the disk before the revision
            // is recorded: one flush for all the files and folders it touched.
            nym::SyncFileSystem(InstallFolder());
            WriteRevision(static_cast<int>(entry.revision));
            // Each post gets a text of its own that never changes: the
            // window may still be reading the one posted before.
            m_revisionTexts.push_back("rev " + std::to_string(entry.revision));
            m_window.PostMessage(kMsgRevision, reinterpret_cast<uintptr_t>(&m_revisionTexts.back()),
                                 0);
        }
        ++m_handledEntries;
        ++m_doneSteps;
        PostTotalPercent(m_totalSteps ? m_doneSteps * 100 / m_totalSteps : 0);
        nym::Sleep(100);
        return;
    }
    m_merging = 0;
    SetStatus(ConfigText("Updating"), ConfigText("Fail"));
    std::string message;
    switch (result.kind) {
    case 0:
        message = result.message;
        break;
    case 1:
    case 2:
        message = ConfigText(result.kind == 1 ? "BadZipFileReDownLoad" : "Bad_QAR_File") + "\n\n" +
                  result.message;
        if (result.kind == 2)
            RecordDamagedPack(result.message); // the next start repairs it first
        DeletePatchFiles(m_history, PatchFiles::revisionAtOrBelow, entry.revision);
        break;
    case 3:
        message = ConfigText("CancelledUpdate");
        break;
    default:
        message = ConfigText("FailedUpdateFile");
    }
    FatalErrorBox(kLogSource, 1352, message);
}

bool CUpdateRun::UpdatePatchArchive(const RevisionEntry& entry, UpdateResult& result) {
    if (!entry.isZip)
        return true;
    const std::string revision = std::to_string(entry.revision);
    SetStatus(ConfigText("Updating"), revision);
    SetCurrentProgress(0, 0);
    nym::Sleep(100);
    return ApplyPatchArchive(InstallPath(revision + ".zip"), revision + ".zip ", result);
}

bool CUpdateRun::ApplyPatchArchive(const std::string& patchPath, const std::string& label,
                                   UpdateResult& result) {
    CZipArchive zip;
    try {
        zip.Open(patchPath, CZipArchive::zipOpen, 0);
        const std::string title = zip.GetArchiveTitle();
        std::vector<uint16_t> first, rest;
        CZipFileHeader header;
        for (int i = 0; i < zip.GetCount(); ++i) {
            if (!zip.GetEntryInfo(header, static_cast<uint16_t>(i))) {
                nymLog::LogError(nymLog::LogRecord(kLogSource, 582), "patch",
                                 "failed to get file info");
                zip.Close();
                return false;
            }
            (IsFirstPackArchive(header.GetName()) ? first : rest)
                .push_back(static_cast<uint16_t>(i));
        }
        first.insert(first.end(), rest.begin(), rest.end());
        for (uint16_t index : first) {
            if (TestStop()) {
                nymLog::LogNotice(LOG_RECORD, "patch", "update cancelled");
                result.kind = 3;
                zip.Close();
                return false;
            }
            if (!zip.GetEntryInfo(header, index)) {
                nymLog::LogError(nymLog::LogRecord(kLogSource, 619), "patch",
                                 "failed to get file info");
                zip.Close();
                return false;
            }
            const std::string name = RemovePatchFolder(header.GetName(), title);
            if (name.empty() && header.IsDirectory())
                continue; // the folder named after the patch itself
            // A name that would leave the installation folder makes a bad patch;
            // nothing is written for it.
            if (!ZipPath::IsSafeRelativeName(name))
                throw CZipException(CZipException::badZipFile, zip.GetArchivePath());
            bool exists = false;
            const std::string target = nym::ResolveCaseBlind(InstallFolder(), name, &exists);
            const bool pack = nymfile::IsPackArchiveName(target) && !header.IsDirectory();
            if (header.IsDirectory()) {
                if (!zip.ExtractEntry(nullptr, 0, 0, index, InstallFolder(), true, target.c_str(),
                                      65535))
                    return false;
                continue;
            }
            if (exists && pack) {
                const std::string staging = target + ".source";
                nymLog::LogNotice(LOG_RECORD, "common", "extract <%s> into <%s>", staging.c_str(),
                                  InstallFolder().c_str());
                SetStatus(label + ConfigText("Extracting"), staging);
                if (!zip.ExtractEntry(&m_progress, kMsgCurrentPercent, kMsgBytes, index,
                                      InstallFolder(), true, staging.c_str(), 65535))
                    return false;
                const std::string targetPath = InstallPath(target);
                nymLog::LogNotice(LOG_RECORD, "common", "merging <%s> in <%s>", targetPath.c_str(),
                                  label.c_str());
                if (!MergePackArchive(targetPath, label, result))
                    return false;
                m_merging = 0;
                continue;
            }
            // Files are written beside their target and renamed over it, so
            // that an interruption never leaves a half-written file under the
            // real name (the start-up sweep drops the unfinished copy).
            const std::string copying = target + ".copying";
            if (exists) {
                SetStatus(label + ConfigText("Extracting"), target);
                if (!zip.ExtractEntry(&m_progress, kMsgCurrentPercent, kMsgBytes, index,
                                      InstallFolder(), true, copying.c_str(), 65535))
                    return false;
            } else if (!zip.ExtractEntry(nullptr, 0, 0, index, InstallFolder(), true,
                                         copying.c_str(), 65535)) {
                nymLog::LogError(nymLog::LogRecord(kLogSource, 665), "patch",
                                 "failed to extract file");
                return false;
            }
            const std::string from = InstallPath(copying), to = InstallPath(target);
            if (exists && header.UnixMode() < 0)
                nym::CopyPermissions(to, from); // a replaced executable stays executable
            nym::MakeWritable(to);
            if (!nym::MoveFile(from, to))
                throw nym::CFileException(nym::CFileException::CauseFromErrno(errno), errno, to);
        }
        zip.Close();
        return true;
    } catch (const CZipException& e) {
        result.kind = 1;
        result.message = e.m_fileName;
    } catch (const nym::CFileException& e) {
        result.kind = 0;
        result.message = e.GetErrorMessage().substr(0, 512);
    }
    try {
        zip.Close();
    } catch (...) {
    }
    return false;
}
