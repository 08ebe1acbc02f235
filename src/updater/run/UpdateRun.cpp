#include "updater/run/UpdateRun.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/GameLaunch.h"
#include "updater/app/Option.h"
#include "updater/formats/FileNames.h"
#include "updater/run/ReleaseSerial.h"
#include "updater/run/VerifyRun.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

// The pause before the first sweep; tests shorten it through the environment.
unsigned StartPauseMs() {
    if (const char* text = std::getenv("KESTRANE_START_PAUSE_MS"))
        return static_cast<unsigned>(std::atoi(text));
    return 3000;
}

// The configuration's text of each release check.
std::string ReleaseFailureText(ReleaseCheck check) {
    switch (check) {
    case ReleaseCheck::notSigned:
        return ConfigTextOrDefault("ReleaseNotSigned");
    case ReleaseCheck::badSignature:
        return ConfigTextOrDefault("ReleaseBadSignature");
    case ReleaseCheck::expired:
        return ConfigTextOrDefault("ReleaseExpired");
    case ReleaseCheck::older:
        return ConfigTextOrDefault("ReleaseOlder");
    case ReleaseCheck::badFile:
        return ConfigTextOrDefault("ReleaseBadFile");
    case ReleaseCheck::keyInvalid:
        return ConfigTextOrDefault("ReleaseKeyInvalid");
    case ReleaseCheck::ok:
        break;
    }
    return ConfigText("Fail");
}

} // namespace

CUpdateRun::CUpdateRun(nym::IMessageTarget& window) : m_poster(window) {
    m_applier.SetRecord(&m_record);
}

void CUpdateRun::CRunProgress::Status(Stage stage, const std::string& label,
                                      const std::string& item) {
    const char* key = stage == Stage::extracting ? "Extracting"
                      : stage == Stage::merging  ? "Merging"
                                                 : "Arranging";
    m_run.m_poster.SetStatus(label + ConfigText(key), item);
}

void CUpdateRun::CRunProgress::Repairing(const std::string& item) {
    m_run.m_poster.SetStatus(ConfigText("Repairing"), item);
}

// Sources.

bool CUpdateRun::OpenConnection(const std::string& revisionsUrl) {
    return m_sources.Open(revisionsUrl, InstallFolder(),
                          ReadDecimal(ConfigText("DownloadBlockSize")));
}

void CUpdateRun::SetUpSources() {
    const ReleaseCheck key =
        m_sources.AddMirrorsAndKey(ConfigText("Mirrors"), ConfigText("ReleaseKey"));
    if (key != ReleaseCheck::ok)
        ReleaseFailure(key, kConfigFileName);
}

void CUpdateRun::FetchRelease() {
    if (!m_sources.Signed())
        return;
    const nymSign::KeyId& key = m_sources.ReleaseKey().id;
    const uint64_t accepted = AcceptedSerial(key);
    const ReleaseCheck check = m_sources.FetchRelease(accepted);
    if (check != ReleaseCheck::ok)
        ReleaseFailure(check, kManifestName);
    const uint64_t serial = m_sources.Manifest()->serial;
    if (serial > accepted && !StoreAcceptedSerial(key, serial))
        nymLog::LogWarning(LOG_RECORD, "patch", "release serial could not be stored");
}

// Failures.

void CUpdateRun::ListFailure(const std::string& message, const char* file, int number) {
    CloseConnection();
    SetStatus(ConfigText("Prepairing"), ConfigText("Fail"));
    FatalErrorBox(number, message + "\n\n" + file);
}

void CUpdateRun::DownloadFailure(const RevisionEntry& entry, const std::string& text, int number) {
    CloseConnection();
    SetStatus(ConfigText("Downloading"), ConfigText("Fail"));
    FatalErrorBox(number, entry.FileName() + " " + text);
}

void CUpdateRun::ReleaseFailure(ReleaseCheck check, const std::string& file, const char* step) {
    CloseConnection();
    SetStatus(ConfigText(step), ConfigText("Fail"));
    FatalErrorBox(static_cast<int>(check), ReleaseFailureText(check) + "\n\n" + file);
}

bool CUpdateRun::FetchList(const std::string& remoteName, const std::string& localName) {
    const FetchResult result = m_sources.FetchList(remoteName, localName);
    if (result == FetchResult::mismatch)
        ReleaseFailure(ReleaseCheck::badFile, localName);
    return result == FetchResult::received;
}

void CUpdateRun::FetchNeededList(const char* remoteName, const char* localName, const char* message,
                                 int number) {
    if (!FetchList(remoteName, localName))
        ListFailure(ConfigText(message), localName, number);
}

// The run.

void CUpdateRun::Run() {
    SetStatus(ConfigText("Checking"), "");
    m_poster.PostTotalPercent(0);
    SetCurrentProgress(0, 0);
    m_steps = {0, 0};
    nym::Sleep(StartPauseMs());
    CleanUpStagingFiles();

    if (!OpenConnection(ConfigText("Revisions"))) {
        CloseConnection();
        SystemErrorExit("CUpdaterDlg::Run()", EINVAL);
    }
    SetUpSources();
    SetStatus(ConfigText("Prepairing"), "");
    FetchRelease();

    FetchNeededList(kHistoryList, kHistoryList, "FailedDownLoadList", 820);
    FetchNeededList(kPreparedList, kPreparedList, "FailedDownLoadPrepareList", 844);
    FetchNeededList(kPackList, kPackListLocal, "FailedDownLoadQarFileList", 870);
    if (!AnalyseHistory(kHistoryList, m_history))
        ListFailure(ConfigText("FailedAnalysisDownLoadList"), kHistoryList, 894);
    if (!AnalyseHistory(kPreparedList, m_prepared))
        ListFailure(ConfigText("FailedAnalyDnLoadPrepareList"), kPreparedList, 918);
    // The pack archive list is read for its form only: nothing uses what it names.
    std::map<std::string, RevisionEntry> packs;
    if (!AnalyseQarList(kPackListLocal, packs))
        ListFailure(ConfigText("FailedAnalyQarFileList"), kPackListLocal, 942);

    // A pack archive that made the last update fail is mended before anything is applied.
    HealDamagedPacks(*this);
    m_steps.total = static_cast<int>(2 * m_history.size() + m_prepared.size());

    UpdateRevisions();
    DownloadPrepared();
    DeletePatchFiles(m_history, PatchFiles::all, 0);
    DeleteInstalledPatchFiles();
    CloseConnection();

    CleanUpStagingFiles();
    m_poster.PostTotalPercent(100);
    SetCurrentProgress(100, 100);
    nym::Sleep(100);
    SetStatus(ConfigText("Complete"), "");
    m_poster.PostText(kMsgCaption, ConfigText("Start"));

    if (Options().DirectlyRun) {
        RunGame();
        nym::ExitProcess(0);
    }

    m_updateComplete = true;
    IdleLoop();
}

void CUpdateRun::IdleLoop() {
    for (;;) {
        std::unique_lock lock(m_idleLock);
        m_idleWake.wait(lock, [this] { return m_idleRequests != 0; });
        const unsigned work = std::exchange(m_idleRequests, 0u);
        lock.unlock();
        if (work & kIdleOptimize)
            OptimizePackArchives();
        if (work & kIdleRepair)
            RepairAndTell(*this);
        // Whatever the work staged is settled now, kept or deleted.
        m_record.Clear();
    }
}

void CUpdateRun::RequestIdleWork(unsigned work) {
    // A stop asked for the update by a Yes to its cancel question that came
    // after the update had completed does not carry over to this request;
    // while the update runs, its stop stands.
    if (m_updateComplete)
        m_stop = 0;
    {
        std::lock_guard lock(m_idleLock);
        m_idleRequests |= work;
    }
    m_idleWake.notify_all();
}

// The rebuild the player asks for.

void CUpdateRun::OptimizePackArchives() {
    const auto notice = [](const std::string& text) {
        FrontEnd().MessageBox(text, AppTitle(), IFrontEnd::IconExclamation, IFrontEnd::ButtonsOk);
    };
    if (!m_updateComplete) {
        notice(ConfigText("UpdatingWarning"));
        ++m_optimizationsEnded;
        return;
    }
    if (m_rebuilding) {
        notice(ConfigText("OptimizingWarning"));
        ++m_optimizationsEnded;
        return;
    }
    m_rebuilding = true;
    SetStatus(ConfigText("Arranging"), "");
    m_poster.PostTotalPercent(0);
    SetCurrentProgress(0, 0);
    const bool ok = m_applier.OptimizeFolder(InstallPath(kPackFolder));
    m_rebuilding = false;
    if (ok) {
        SetStatus(ConfigText("Complete"), "");
        m_poster.PostTotalPercent(100);
        SetCurrentProgress(100, 100);
        notice(ConfigText("Optimizefinished"));
    } else {
        notice(ConfigText("Optimizefailed"));
    }
    m_lastOptimizationOk = ok;
    ++m_optimizationsEnded;
}
