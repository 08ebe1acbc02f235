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

#include <utility>

static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

// The pause before the first sweep; tests shorten it through the environment.
unsigned StartPauseMs() {
    return nym::MillisecondsFromEnvironment("KESTRANE_START_PAUSE_MS", 3000, 60000);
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
    // The label is the archive's name: a space keeps it apart from the step.
    m_run.m_poster.SetStatus(label.empty() ? ConfigText(key) : label + " " + ConfigText(key), item);
}

void CUpdateRun::CRunProgress::Counted(uint64_t done, uint64_t total, Unit unit) {
    Download& download = m_run.m_downloading;
    // Bytes arrive (or the file starts over): what was a check of a file on
    // the disk is a download, timed from here.
    if (unit == Unit::bytes && download.checking && done != download.onDisk) {
        download.checking = false;
        m_run.SetStatus(ConfigText("Downloading"), download.name);
        m_run.m_poster.BeginTransfer();
    }
    m_run.m_poster.PostCount(done, total, unit);
    if (unit != Unit::bytes || download.name.empty())
        return;
    m_run.PostTotalSteps(done, total);
}

void CUpdateRun::CRunProgress::Repairing(const std::string& item) {
    m_run.m_poster.SetStatus(ConfigText("Repairing"), item);
}

// Sources.

namespace {

// LowSpeedLimit (bytes per second) and LowSpeedTime (seconds) of the
// configuration, each the default when absent; 0 in either turns the check off.
nym::CLowSpeed ConfiguredLowSpeed() {
    nym::CLowSpeed speed = kDefaultLowSpeed;
    if (const std::string& limit = ConfigText("LowSpeedLimit"); !limit.empty())
        speed.bytesPerSecond = ReadDecimal(limit);
    if (const std::string& time = ConfigText("LowSpeedTime"); !time.empty())
        speed.seconds = ReadDecimal(time);
    return speed;
}

} // namespace

bool CUpdateRun::OpenConnection(const std::string& revisionsUrl) {
    const uint64_t rateLimit = DownloadRateLimit();
    if (rateLimit != 0)
        nymLog::LogInfo(LOG_RECORD, "patch", "downloads limited to %llu bytes per second",
                        static_cast<unsigned long long>(rateLimit));
    m_poster.SetRateLimit(rateLimit);
    // Else the publisher's mistake lifts the cap for every player unseen:
    // a result line says it once a run (a status would be replaced at once
    // by the next one, unseen).
    if (ConfiguredRateUnreadable())
        FrontEnd().PrintLine(ConfigTextOrDefault("RateLimitNotARate"));
    return m_sources.Open(revisionsUrl, InstallFolder(),
                          ReadDecimal(ConfigText("DownloadBlockSize")), ConfiguredLowSpeed(),
                          rateLimit);
}

void CUpdateRun::OpenConfiguredConnection() {
    // A blank, a scheme other than HTTP(S), a port out of range or
    // credentials: the publisher's configuration is wrong, not the system.
    if (!OpenConnection(ConfigText("Revisions"))) {
        CloseConnection();
        FatalErrorBox(kRevisionsCheck, ConfigTextOrDefault("RevisionsNotAnAddress"));
    }
}

void CUpdateRun::SetUpSources() {
    const std::optional<std::string> keys =
        Config().Has("ReleaseKey") ? std::optional(ConfigText("ReleaseKey")) : std::nullopt;
    const ReleaseCheck key = m_sources.AddMirrorsAndKey(ConfigText("Mirrors"), keys);
    if (key != ReleaseCheck::ok)
        ReleaseFailure(key, kConfigFileName);
    m_applier.AcceptConfiguration(m_sources.Signed());
    m_sources.SetProduct(ConfigText("Product"));
}

void CUpdateRun::FetchRelease() {
    if (!m_sources.Signed())
        return;
    CSources::AcceptedSerials accepted;
    for (const nymSign::CPublicKey& key : m_sources.ReleaseKeys()) {
        std::string where;
        const std::optional<uint64_t> serial = AcceptedSerial(key.id, &where);
        if (!serial) {
            // Taken as 0 it would let every older release in; taken as read
            // ("-1") it would refuse every release for ever.
            nymLog::LogError(LOG_RECORD, "patch", "accepted release serial unreadable: %s",
                             where.c_str());
            CloseAsFailed();
            FatalErrorBox(979, ConfigTextOrDefault("ReleaseSerialUnreadable") + "\n\n" + where);
        }
        accepted[key.id] = *serial;
    }
    const ReleaseCheck check = m_sources.FetchRelease(accepted);
    if (check != ReleaseCheck::ok)
        ReleaseFailure(check, kManifestName);
    // Each key that signed it remembers the serial, so that none of them
    // takes an older release later; stored at every start, so that a lost
    // copy comes back.
    const uint64_t serial = m_sources.Manifest()->serial;
    for (const nymSign::KeyId& signer : m_sources.Signers()) {
        if (StoreAcceptedSerial(signer, serial) || serial <= accepted[signer])
            continue;
        // Nothing refuses this release later if it was not kept: the player
        // is told, not only the log.
        const std::string warning = ConfigTextOrDefault("ReleaseSerialNotStored");
        nymLog::LogWarning(LOG_RECORD, "patch", "release serial %llu could not be stored: %s",
                           static_cast<unsigned long long>(serial), warning.c_str());
        SetStatus(warning, "");
    }
}

// Failures.

void CUpdateRun::CloseAsFailed() {
    CloseConnection();
    // The failure text alone: it names no file, and the box that follows says what failed.
    SetStatus(ConfigText("Fail"), "");
}

void CUpdateRun::EndIfCancelled(int number) {
    // A Yes to the cancel question makes the step under way fail (a list,
    // the release, a download): the player hears of the cancel, not of the
    // failure it caused.
    if (m_stop == 0)
        return;
    CloseAsFailed();
    FatalErrorBox(number, ConfigText("CancelledUpdate"));
}

bool CUpdateRun::ServerAnswers() {
    std::string failure;
    const auto answer = m_sources.Request(kHistoryList, "", &failure);
    return answer && answer->StatusCode() < 300;
}

void CUpdateRun::ListFailure(const std::string& message, const char* file, int number) {
    EndIfCancelled(number);
    CloseAsFailed();
    FatalErrorBox(number, message + "\n\n" + file);
}

void CUpdateRun::DownloadFailure(const RevisionEntry& entry, const std::string& text, int number) {
    // A disk that refused the bytes (full, say) is named: the player frees
    // space rather than checking the connection.
    const std::string writeError = m_sources.WriteError();
    CloseAsFailed();
    FatalErrorBox(number,
                  entry.FileName() + " " + text + (writeError.empty() ? "" : "\n\n" + writeError));
}

void CUpdateRun::ReleaseFailure(ReleaseCheck check, const std::string& file) {
    EndIfCancelled(static_cast<int>(check));
    // No manifest from any address may only mean that no address answers at
    // all (the server stopped, refusing, or not at this address): that is
    // what the player can act on.
    const bool unreachable = check == ReleaseCheck::notSigned && !ServerAnswers();
    CloseAsFailed();
    if (unreachable)
        FatalErrorBox(kConnectServerCheck, ConfigText("FailedConnectServer"));
    FatalErrorBox(static_cast<int>(check), ReleaseFailureText(check) + "\n\n" + file);
}

bool CUpdateRun::FetchList(const std::string& remoteName, const std::string& localName) {
    // A list is a few bytes: its bar would flash full and empty again.
    m_progress.HoldCurrent(true);
    const FetchResult result = m_sources.FetchList(remoteName, localName);
    m_progress.HoldCurrent(false);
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

    OpenConfiguredConnection();
    SetUpSources();
    SetStatus(ConfigText("Prepairing"), "");
    m_poster.BeginTransfer(); // the lists, from a server that may not answer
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

    m_updateComplete = true;
    if (Options().DirectlyRun) {
        // A rebuild or repair asked for during the update is carried out
        // first: the game would read what it writes.
        for (unsigned work = TakeIdleRequests(); work; work = TakeIdleRequests())
            DoIdleWork(work);
        RunGame();
        nym::ExitProcess(0);
    }
    IdleLoop();
}

unsigned CUpdateRun::TakeIdleRequests() {
    std::lock_guard lock(m_idleLock);
    m_idleWorking = m_idleRequests != 0; // no gap between asked for and begun
    return std::exchange(m_idleRequests, 0u);
}

bool CUpdateRun::IdleWorkUnfinished() {
    std::lock_guard lock(m_idleLock);
    return m_idleRequests != 0 || m_idleWorking;
}

void CUpdateRun::DoIdleWork(unsigned work) {
    if (work & kIdleOptimize)
        OptimizePackArchives();
    if (work & kIdleRepair)
        RepairAndTell(*this);
    // Whatever the work staged is settled now, kept or deleted.
    m_record.Clear();
    m_idleWorking = false;
}

void CUpdateRun::IdleLoop() {
    for (;;) {
        std::unique_lock lock(m_idleLock);
        m_idleWake.wait(lock, [this] { return m_idleRequests != 0; });
        lock.unlock();
        DoIdleWork(TakeIdleRequests());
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
    } else if (m_stop != 0) {
        notice(ConfigTextOrDefault("Optimizecancelled"));
    } else {
        // The cause (no space left, an unreadable entry) tells the player what to do.
        notice(ConfigText("Optimizefailed") + "\n\n" + m_applier.RebuildFailure());
    }
    m_lastOptimizationOk = ok;
    ++m_optimizationsEnded;
}
