#include "updater/run/UpdateRun.h"

#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/GameLaunch.h"
#include "updater/app/Install.h"
#include "updater/app/Option.h"
#include "updater/run/VerifyRun.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Process.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <utility>

static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

// The pause before the first sweep; tests shorten it through the environment.
unsigned StartPauseMs() {
    if (const char* text = std::getenv("KESTRANE_START_PAUSE_MS"))
        return static_cast<unsigned>(std::atoi(text));
    return 3000;
}

uintptr_t TextParam(const std::string& text) {
    return reinterpret_cast<uintptr_t>(&text);
}

} // namespace

// Posting.

void CUpdateRun::SetStatus(const std::string& first, const std::string& second) {
    const std::string line = second.empty() ? first : first + " '" + second + "'";
    {
        std::lock_guard lock(m_postLock);
        if (line == m_status)
            return;
        m_status = line;
    }
    m_window.PostMessage(kMsgStatus, 0, 0);
}

std::string CUpdateRun::StatusText() {
    std::lock_guard lock(m_postLock);
    return m_status;
}

void CUpdateRun::SetCurrentProgress(uint64_t done, uint64_t total) {
    PostCurrentPercent((done == 0 || total == 0) ? 0 : done * 100 / total);
}

void CUpdateRun::CProgressPoster::PostMessage(unsigned id, uintptr_t wParam, intptr_t lParam) {
    if (id == kMsgCurrentPercent)
        m_run.PostCurrentPercent(wParam);
    else
        m_run.m_window.PostMessage(id, wParam, lParam);
}

void CUpdateRun::PostCurrentPercent(uint64_t percent) {
    {
        std::lock_guard lock(m_postLock);
        if (percent == m_lastCurrent)
            return;
        m_lastCurrent = percent;
    }
    m_window.PostMessage(kMsgCurrentPercent, static_cast<uintptr_t>(percent), 0);
}

void CUpdateRun::PostTotalPercent(int percent) {
    {
        std::lock_guard lock(m_postLock);
        if (static_cast<uint64_t>(percent) == m_lastTotal)
            return;
        m_lastTotal = static_cast<uint64_t>(percent);
    }
    m_window.PostMessage(kMsgTotalPercent, static_cast<uintptr_t>(percent), 0);
}

void CUpdateRun::PostCount(uint64_t first, uint64_t second, int kind) {
    {
        std::lock_guard lock(m_postLock);
        if (first == m_lastPairFirst)
            return;
        m_lastPairFirst = first;
    }
    if (kind == 0 || kind == 1)
        m_window.PostMessage(kind == 0 ? kMsgBytes : kMsgEntries, static_cast<uintptr_t>(first),
                             static_cast<intptr_t>(second));
}

void CUpdateRun::PostCaption(const std::string& caption) {
    m_window.PostMessage(kMsgCaption, TextParam(caption), 0);
}

// Connection.

bool CUpdateRun::OpenConnection(const std::string& revisionsUrl) {
    m_session = std::make_unique<nym::CHttpSession>();
    nym::CUrl url;
    if (!nym::CUrl::Parse(revisionsUrl, &url)) {
        errno = EINVAL;
        return false;
    }
    m_prefix = url.path;
    m_connection = std::make_unique<nym::CHttpConnection>(*m_session, url);
    return true;
}

void CUpdateRun::CloseConnection() {
    m_connection.reset();
    m_session.reset();
}

// The run.

void CUpdateRun::ListFailure(const std::string& message, const char* file, int number) {
    CloseConnection();
    SetStatus(ConfigText("Prepairing"), ConfigText("Fail"));
    FatalErrorBox(kLogSource, number, message + "\n\n" + file);
}

void CUpdateRun::Run() {
    SetStatus(ConfigText("Checking"), "");
    PostTotalPercent(0);
    SetCurrentProgress(0, 0);
    m_doneSteps = 0;
    m_totalSteps = 0;
    nym::Sleep(StartPauseMs());
    CleanUpStagingFiles();

    if (!OpenConnection(ConfigText("Revisions"))) {
        CloseConnection();
        SystemErrorExit("CUpdaterDlg::Run()");
    }
    SetUpSources();
    SetStatus(ConfigText("Prepairing"), "");
    FetchRelease();

    if (!FetchList("revisions_v2.txt", "revisions_v2.txt"))
        ListFailure(ConfigText("FailedDownLoadList"), "revisions_v2.txt", 820);
    if (!FetchList("prepare_revision_v2.txt", "prepare_revision_v2.txt"))
        ListFailure(ConfigText("FailedDownLoadPrepareList"), "prepare_revision_v2.txt", 844);
    if (!FetchList("QAR_FOLDER/qar_file_list.txt", "qar_file_list.txt"))
        ListFailure(ConfigText("FailedDownLoadQarFileList"), "qar_file_list.txt", 870);
    if (!AnalyseHistory("revisions_v2.txt", m_history))
        ListFailure(ConfigText("FailedAnalysisDownLoadList"), "revisions_v2.txt", 894);
    if (!AnalyseHistory("prepare_revision_v2.txt", m_prepared))
        ListFailure(ConfigText("FailedAnalyDnLoadPrepareList"), "prepare_revision_v2.txt", 918);
    if (!AnalyseQarList("qar_file_list.txt", m_qarMap))
        ListFailure(ConfigText("FailedAnalyQarFileList"), "qar_file_list.txt", 942);

    // A pack archive that made the last update fail is mended before anything is applied.
    HealDamagedPacks(*this);
    m_totalSteps = static_cast<int>(2 * m_history.size() + m_prepared.size());

    UpdateRevisions();
    DownloadPrepared();
    DeletePatchFiles(m_history, PatchFiles::all, 0);
    DeleteInstalledPatchFiles();
    CloseConnection();

    CleanUpStagingFiles();
    PostTotalPercent(100);
    SetCurrentProgress(100, 100);
    nym::Sleep(100);
    SetStatus(ConfigText("Complete"), "");
    PostCaption(ConfigText("Start"));

    if (Options().DirectlyRun) {
        RunGame();
        nym::ExitProcess(0);
    }

    m_updateRunning = false;
    for (;;) {
        std::unique_lock lock(m_idleLock);
        m_idleWake.wait(lock, [this] { return m_idleRequests != 0; });
        const unsigned work = std::exchange(m_idleRequests, 0u);
        lock.unlock();
        if (work & kIdleOptimize)
            OptimizePackArchives();
        if (work & kIdleRepair)
            RepairAndTell(*this);
    }
}

void CUpdateRun::RequestIdleWork(unsigned work) {
    // A stop asked for the update by a Yes to its cancel question that came
    // after the update had completed does not carry over to this request;
    // while the update runs, its stop stands.
    if (!m_updateRunning)
        m_stop = 0;
    {
        std::lock_guard lock(m_idleLock);
        m_idleRequests |= work;
    }
    m_idleWake.notify_all();
}

// Lists.

bool CUpdateRun::DownloadList(const std::string& remoteName, const std::string& localName) {
    SetCurrentProgress(0, 0);
    uint32_t blockSize = ReadDecimal(ConfigText("DownloadBlockSize"));
    if (blockSize < 8192)
        blockSize = 8192;
    CDownloader downloader;
    ArmDownloader(downloader);
    if (downloader.Connect(*m_connection, m_prefix + remoteName, InstallPath(localName), false,
                           blockSize) != CDownloader::kDone) {
        downloader.Reset();
        return false;
    }
    bool received = false;
    return FileDownloadProcess(downloader, &received) == kReceived;
}

namespace {

// Lines of a text file, line ends removed; false when it cannot be read.
bool ReadLines(const std::string& path, std::vector<std::string>* lines) {
    std::vector<char> data;
    try {
        data = nym::ReadWholeFile(path);
    } catch (const nym::CFileException&) {
        return false;
    }
    std::string line;
    for (char c : data) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines->push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty())
        lines->push_back(line);
    return true;
}

} // namespace

bool CUpdateRun::AnalyseLines(const std::string& listName, const char* cancelled,
                              const std::function<bool(const std::string&)>& parse) {
    std::vector<std::string> lines;
    if (!ReadLines(InstallPath(listName), &lines))
        return false;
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
    const uint32_t installed = static_cast<uint32_t>(ReadRevision());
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
    const uint32_t installed = static_cast<uint32_t>(ReadRevision());
    std::vector<std::string> lines;
    if (!ReadLines(InstallPath("revisions_v2.txt"), &lines))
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

int CUpdateRun::FileDownloadProcess(CDownloader& downloader, bool* received) {
    for (;;) {
        nym::Sleep(0);
        if (TestStop()) {
            nymLog::LogNotice(LOG_RECORD, "patch", "file download process cancelled");
            downloader.Reset();
            return kCancelled;
        }
        const int r = downloader.ReadBlock();
        const uint64_t position = downloader.GetPosition();
        const uint64_t total = downloader.GetTotal();
        SetCurrentProgress(position, total);
        PostCount(static_cast<uint32_t>(position), static_cast<uint32_t>(total), 0);
        const std::string name = downloader.GetFileName();
        const auto p = static_cast<unsigned long long>(position);
        const auto t = static_cast<unsigned long long>(total);
        switch (r) {
        case CDownloader::kMore:
            *received = true;
            continue;
        case CDownloader::kDone:
            nymLog::LogNotice(LOG_RECORD, "patch", "%s download complete : %lld byte (%lld Kb)",
                              name.c_str(), static_cast<long long>(total),
                              static_cast<long long>(total / 1023));
            downloader.Reset();
            m_readRetry = 0;
            if (m_pauseAfterFile)
                nym::Sleep(100);
            return kReceived;
        case CDownloader::kTimeout:
            if (m_readRetry < 5) {
                nymLog::LogNotice(LOG_RECORD, "patch", "%s retry connect... (%llu B/%llu B)",
                                  name.c_str(), p, t);
                downloader.Reset();
                ++m_readRetry;
                return kRetry;
            }
            nymLog::LogNotice(LOG_RECORD, "patch", "%s connection time out (%llu B/%llu B)",
                              name.c_str(), p, t);
            downloader.Reset();
            return kFailed;
        default:
            nymLog::LogError(nymLog::LogRecord(kLogSource, 1490), "patch",
                             "%s download failed (%llu B/%llu B)", name.c_str(), p, t);
            downloader.Reset();
            return kFailed;
        }
    }
}

int CUpdateRun::DownloadStep(const std::vector<RevisionEntry>& list, int index) {
    if (index < 0 || index >= static_cast<int>(list.size())) {
        nymLog::LogError(nymLog::LogRecord(kLogSource, 1414), "patch", "wrong step (%d)", index);
        return kFailed;
    }
    if (TestStop()) {
        nymLog::LogNotice(LOG_RECORD, "patch", "download revisions cancelled");
        return kCancelled;
    }
    const std::string name = list[static_cast<size_t>(index)].FileName();
    nymLog::LogNotice(LOG_RECORD, "patch", "trying download %d:%s", index, name.c_str());
    SetStatus(ConfigText("Downloading"), name);
    const int result = DownloadFromSources(name);
    if (result != kReceived && result != kNothingNew)
        return result;
    ++m_doneSteps;
    PostTotalPercent(m_totalSteps ? m_doneSteps * 100 / m_totalSteps : 0);
    return result;
}

int CUpdateRun::DownloadFile(const std::string& objectPath, const std::string& localPath,
                             bool resume) {
    CDownloader downloader;
    ArmDownloader(downloader);
    const int r = downloader.Connect(*m_connection, objectPath, localPath, resume, 8192);
    int outcome = r;
    if (r == CDownloader::kDone) {
        m_connectRetry = 0;
    } else if (r == CDownloader::kTimeout && m_connectRetry < 5) {
        ++m_connectRetry;
        outcome = kRetry;
    } else {
        downloader.Reset();
        outcome = kFailed;
    }
    if (outcome != kReceived) {
        nymLog::LogNotice(LOG_RECORD, "patch", "DownloadConnectProcess isn't success");
        return outcome;
    }
    SetCurrentProgress(0, 0);
    nym::Sleep(100);
    bool received = false;
    const int result = FileDownloadProcess(downloader, &received);
    if (result != kReceived) {
        nymLog::LogNotice(LOG_RECORD, "patch", "FileDownloadProcess isn't success");
        return result;
    }
    return received ? kReceived : kNothingNew;
}

void CUpdateRun::DownloadFailure(const RevisionEntry& entry, const std::string& text, int number) {
    CloseConnection();
    SetStatus(ConfigText("Downloading"), ConfigText("Fail"));
    FatalErrorBox(kLogSource, number, entry.FileName() + " " + text);
}

void CUpdateRun::DownloadPrepared() {
    const int n = static_cast<int>(m_prepared.size());
    if (n == 0)
        return;
    const uint32_t installed = static_cast<uint32_t>(ReadRevision());
    if (installed >= m_prepared.front().revision) {
        m_doneSteps = m_totalSteps;
        return;
    }
    for (int i = 0; i < n;) {
        const int r = DownloadStep(m_prepared, i);
        switch (r) {
        case kFailed:
            DownloadFailure(m_prepared[static_cast<size_t>(i)], ConfigText("FailedDownLoadFile"),
                            1203);
        case kReceived:
            return;
        case kNothingNew:
            ++i;
            break;
        case kRetry:
            break;
        case kCancelled:
            DownloadFailure(m_prepared[static_cast<size_t>(i)], ConfigText("CancelledDownload"),
                            1226);
        default:
            nymLog::LogError(nymLog::LogRecord(kLogSource, 1231), "patch",
                             "undefined download result type:%d", r);
            ++i;
        }
    }
}
