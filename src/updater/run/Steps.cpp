// The steps of the run: the lists analysed, patch files downloaded and
// applied revision by revision, files of coming revisions fetched ahead.
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Ini.h"
#include "platform/Process.h"
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/GameLaunch.h"
#include "updater/app/Revision.h"
#include "updater/apply/Staging.h"
#include "updater/formats/FileNames.h"
#include "updater/formats/Lines.h"
#include "updater/repair/DamagedPacks.h"
#include "updater/run/Sweeps.h"
#include "updater/run/UpdateRun.h"

#include <algorithm>

static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

// Lines of a text file, line ends removed; false when it cannot be read.
bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
    try {
        *lines = SplitLines(nym::ReadWholeText(path));
    } catch (const nym::CFileException&) {
        return false;
    }
    return true;
}

} // namespace

bool CUpdateRun::AnalyseLines(const std::string& listName, const char* cancelled,
                              const std::function<bool(const std::string&)>& parse) {
    std::vector<std::string> lines;
    if (!ReadLines(InstallPath(listName), &lines))
        return false;
    if (lines.size() > kListLineLimit) {
        nymLog::LogWarning(LOG_RECORD, "patch", "%s: %zu lines, more than a list may have",
                           listName.c_str(), lines.size());
        return false;
    }
    nym::Sleep(0);
    for (const std::string& line : lines) {
        if (TestStop()) {
            nymLog::LogNotice(LOG_RECORD, "patch", "%s", cancelled);
            return false;
        }
        if (!parse(line))
            return false;
        nym::Sleep(0);
    }
    return true;
}

bool CUpdateRun::AnalyseHistory(const std::string& listName, std::vector<RevisionEntry>& list) {
    const uint32_t installed = ReadRevision();
    if (!AnalyseLines(listName, "analysis history cancelled", [&](const std::string& line) {
            return ParseHistoryLine(line, installed, &list);
        }))
        return false;
    std::stable_sort(list.begin(), list.end(), RevisionLess);
    return true;
}

void CUpdateRun::DeleteInstalledPatchFiles() {
    // A run that ended between recording a revision and deleting its files
    // leaves them behind, and the history no longer names them: the files of
    // every installed revision the server lists go here.
    const uint32_t installed = ReadRevision();
    std::vector<std::string> lines;
    if (!ReadLines(InstallPath(kHistoryList), &lines))
        return;
    std::vector<RevisionEntry> listed;
    for (const std::string& line : lines)
        ParseHistoryLine(line, 0, &listed);
    DeletePatchFiles(listed, PatchFiles::revisionAtOrBelow, installed);
}

bool CUpdateRun::AnalyseQarList(const std::string& listName,
                                std::map<std::string, RevisionEntry>& map) {
    return AnalyseLines(listName, "analysis qar cancelled",
                        [&](const std::string& line) { return ParseQarLine(line, &map); });
}

// Downloads.

FetchResult CUpdateRun::DownloadStep(const std::vector<RevisionEntry>& list, int index) {
    if (index < 0 || index >= static_cast<int>(list.size())) {
        nymLog::LogError(nymLog::LogRecord(kLogSource, 1414), "patch", "wrong step (%d)", index);
        return FetchResult::failed;
    }
    if (TestStop()) {
        nymLog::LogNotice(LOG_RECORD, "patch", "download revisions cancelled");
        return FetchResult::cancelled;
    }
    const std::string name = list[static_cast<size_t>(index)].FileName();
    nymLog::LogNotice(LOG_RECORD, "patch", "trying download %d:%s", index, name.c_str());
    // A file on the disk already may be complete (the server then answers
    // 416): it is only checked until a byte arrives. A retry of the step
    // goes on downloading, and says so.
    const bool retry = name == m_lastDownload;
    m_lastDownload = name;
    const uint64_t onDisk = nym::FileLength(InstallPath(name));
    m_downloading = {name, onDisk, onDisk > 0 && !retry};
    SetStatus(ConfigTextOrDefault(m_downloading.checking ? "CheckingFile" : "Downloading"), name);
    m_poster.BeginTransfer();
    const FetchResult result = m_sources.FetchFile(name);
    m_downloading = {};
    if (result == FetchResult::mismatch)
        ReleaseFailure(ReleaseCheck::badFile, name);
    if (result != FetchResult::received && result != FetchResult::nothingNew)
        return result;
    ++m_steps.done;
    PostTotalSteps();
    return result;
}

void CUpdateRun::PostTotalSteps(uint64_t stepDone, uint64_t stepSize) {
    // The step under way counts by its bytes where its size is known.
    const uint64_t step =
        stepSize > 0 ? std::min<uint64_t>(stepDone, stepSize) * 100 / stepSize : 0;
    const uint64_t percent = m_steps.total > 0
                                 ? (static_cast<uint64_t>(m_steps.done) * 100 + step) /
                                       static_cast<uint64_t>(m_steps.total)
                                 : 0;
    m_poster.PostTotalPercent(static_cast<int>(std::min<uint64_t>(percent, 100)));
}

void CUpdateRun::DownloadPrepared() {
    const int n = static_cast<int>(m_prepared.size());
    if (n == 0)
        return;
    const uint32_t installed = ReadRevision();
    if (installed >= m_prepared.front().revision) {
        m_steps.done = m_steps.total;
        return;
    }
    for (int i = 0; i < n;) {
        const FetchResult r = DownloadStep(m_prepared, i);
        switch (r) {
        case FetchResult::failed:
            DownloadFailure(m_prepared[static_cast<size_t>(i)], ConfigText("FailedDownLoadFile"),
                            1203);
        case FetchResult::received:
            return;
        case FetchResult::nothingNew:
            ++i;
            break;
        case FetchResult::retry:
            break;
        case FetchResult::cancelled:
            DownloadFailure(m_prepared[static_cast<size_t>(i)], ConfigText("CancelledDownload"),
                            1226);
        default:
            nymLog::LogError(nymLog::LogRecord(kLogSource, 1231), "patch",
                             "undefined download result type:%d", static_cast<int>(r));
            ++i;
        }
    }
}

// Applying.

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
    int deltasTried = -1; // a retried download does not try the deltas again
    for (int i = 0; i < n;) {
        const bool byDeltas = deltasTried != i && UpdateByDeltas(i);
        deltasTried = i;
        if (!byDeltas) {
            const FetchResult r = DownloadStep(m_history, i);
            if (r == FetchResult::failed || r == FetchResult::cancelled)
                DownloadFailure(m_history[static_cast<size_t>(i)],
                                ConfigText(r == FetchResult::failed ? "FailedDownLoadFile"
                                                                    : "CancelledDownload"),
                                1124);
            if (r == FetchResult::retry)
                continue;
            FileUpdateProcess(i);
        }
        // The files of a revision that is recorded go, even when a cancel
        // came too late to stop its apply; a cancelled apply records nothing,
        // and the installed revision's files are gone already.
        uint32_t installed = ReadRevision();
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
        // Only the revision just applied asks for the hand-over: a marker
        // left from before would keep the installation on this revision
        // for ever. The marker is consumed before the game starts.
        const RevisionEntry& entry = m_history[static_cast<size_t>(i)];
        if (entry.isZip && m_applier.LastPatchWrote(kSelfPatchMarker) &&
            nym::GetPrivateProfileInt("SelfPatch", "Run", InstallPath(kSelfPatchMarker)) != 0) {
            installed = ReadRevision();
            DeletePatchFiles(m_history, PatchFiles::revisionAtOrBelow, installed);
            if (!nym::DeleteFile(InstallPath(kSelfPatchMarker)))
                nymLog::LogError(LOG_RECORD, "patch", "%s cannot be removed", kSelfPatchMarker);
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
    if (!UpdatePatchArchive(entry, result))
        UpdateFailure(entry, result);
    CompleteUpdate(entry);
}

void CUpdateRun::CompleteUpdate(const RevisionEntry& entry) {
    CRenamer(m_record).Init();
    if (HasFileWith(StagingSuffix(Staging::arrange)))
        CommitArrangedFiles();
    if (entry.isZip) {
        // Everything of the revision reaches the disk before the revision
        // is recorded: one flush for all the files and folders it touched.
        nym::SyncFileSystem(InstallFolder());
        WriteRevision(entry.revision);
        // The revision is recorded: nothing it staged is left to settle.
        m_record.Clear();
        m_poster.PostText(kMsgRevision, "rev " + std::to_string(entry.revision));
    }
    ++m_steps.done;
    PostTotalSteps();
    nym::Sleep(100);
}

void CUpdateRun::UpdateFailure(const RevisionEntry& entry, const UpdateResult& result) {
    CloseAsFailed();
    std::string message;
    switch (result.kind) {
    case UpdateResult::Kind::fileError:
        // What to do (free space, start again) before what the system said.
        message = ConfigText("FailedUpdateFile") + "\n\n" + result.message;
        break;
    case UpdateResult::Kind::badPatch:
        message = ConfigText("BadZipFileReDownLoad") + "\n\n" + result.message;
        DeletePatchFiles(m_history, PatchFiles::revisionAtOrBelow, entry.revision);
        break;
    case UpdateResult::Kind::badPackArchive:
        // The next start repairs the damaged pack archive first, which the
        // player is told instead of being sent to reinstall.
        RecordDamagedPack(InstallPath(kHealListName), InstallFolder(), result.message);
        message = (nym::FileExists(InstallPath(kHealListName))
                       ? ConfigTextOrDefault("Bad_QAR_FileRepairNext")
                       : ConfigText("Bad_QAR_File")) +
                  "\n\n" + result.message;
        DeletePatchFiles(m_history, PatchFiles::revisionAtOrBelow, entry.revision);
        break;
    case UpdateResult::Kind::cancelled:
        message = ConfigText("CancelledUpdate");
        break;
    case UpdateResult::Kind::failed:
        message = ConfigText("FailedUpdateFile");
    }
    FatalErrorBox(1352, message);
}

bool CUpdateRun::UpdatePatchArchive(const RevisionEntry& entry, UpdateResult& result,
                                    const std::string& patchPath,
                                    const std::set<std::string>* inPlace) {
    if (!entry.isZip)
        return true;
    SetStatus(ConfigText("Updating"), std::to_string(entry.revision));
    SetCurrentProgress(0, 0);
    nym::Sleep(100);
    const std::string name = entry.FileName();
    return m_applier.ApplyPatchArchive(patchPath.empty() ? InstallPath(name) : patchPath,
                                       name + " ", result, inPlace);
}
