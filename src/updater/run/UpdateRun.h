// The update run: one pass from checking what the server offers to being
// ready to start the game, on its own thread, reporting to the front end by
// posted messages only; then an idle loop that rebuilds or repairs when the
// player asks.
//
// Errors: the run is the place where failures become what the player sees:
// the rooms it drives return their results, and the run shows the box and
// ends the process (with the sweeps, the only code of the engine that does).
#pragma once

#include "updater/app/Install.h"
#include "updater/apply/Applier.h"
#include "updater/fetch/Sources.h"
#include "updater/formats/FileNames.h"
#include "updater/formats/RevisionLists.h"
#include "updater/repair/Repair.h"
#include "updater/run/RunPoster.h"
#include "updater/run/Thread.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class CUpdateRun : public CThread {
public:
    using UpdateResult = ::UpdateResult;

    explicit CUpdateRun(nym::IMessageTarget& window);
    void Run() override;

    // --- Any thread ---
    // Asks the idle loop to rebuild the pack archives, or to verify and
    // repair the installation. A request made while the update runs, or
    // while the other work runs, waits for the update to complete.
    void RequestOptimization() { RequestIdleWork(kIdleOptimize); }
    void RequestRepair() { RequestIdleWork(kIdleRepair); }
    // A rebuild or repair asked for and not yet ended.
    bool IdleWorkUnfinished();
    // The update has completed: the run waits in its idle loop.
    bool UpdateComplete() const { return m_updateComplete; }
    // How many rebuilds asked for have ended, and whether the last succeeded.
    int OptimizationsEnded() const { return m_optimizationsEnded; }
    bool LastOptimizationSucceeded() const { return m_lastOptimizationOk; }
    // What is being written now (Close and Start wait for it).
    const CWriteMarks& WriteMarks() const { return m_applier.Marks(); }
    // The posting, shared with the front end (status line, posted texts).
    CRunPoster& Poster() { return m_poster; }

    // --- The run thread (and the tests and tools that drive one step) ---
    void SetStatus(const std::string& first, const std::string& second) {
        m_poster.SetStatus(first, second);
    }
    void SetCurrentProgress(uint64_t done, uint64_t total) {
        m_poster.SetCurrentProgress(done, total);
    }
    CSources& Sources() { return m_sources; }
    CApplier& Applier() { return m_applier; }
    // The run's progress as the rooms it drives see it.
    IRepairProgress& Progress() { return m_progress; }

    // One session on the configured address with the configuration's list
    // block size; false when the address is not one.
    bool OpenConnection(const std::string& revisionsUrl);
    // Whether the patch server serves its history list: false when it
    // cannot be reached at all (stopped, refusing, or a wrong address).
    bool ServerAnswers();
    // The session on the configured Revisions address, or the end of the
    // process with the configuration error when it is not an address.
    void OpenConfiguredConnection();
    void CloseConnection() { m_sources.Close(); }
    // The mirrors and the release key of the configuration (a key that is
    // not valid ends the process), then with a key the signed release.
    void SetUpSources();
    void FetchRelease();

    // Lists. FetchList: from the sources, held to the signed release (a list
    // that does not match it ends the process).
    bool FetchList(const std::string& remoteName, const std::string& localName);
    bool DownloadList(const std::string& remoteName, const std::string& localName) {
        return m_sources.DownloadList(remoteName, localName);
    }
    bool AnalyseHistory(const std::string& listName, std::vector<RevisionEntry>& list);
    bool AnalyseQarList(const std::string& listName, std::map<std::string, RevisionEntry>& map);

    // Downloads.
    FetchResult FileDownloadProcess(CDownloader& downloader, bool* received) {
        return m_sources.FileDownloadProcess(downloader, received);
    }
    FetchResult DownloadStep(const std::vector<RevisionEntry>& list, int index);
    // The total bar from the steps done, and the bytes of the step under way.
    void PostTotalSteps(uint64_t stepDone = 0, uint64_t stepSize = 0);
    void DownloadPrepared();

    // Applying.
    void UpdateRevisions();
    enum class PatchFiles { all, revisionEquals, revisionAtOrBelow };
    void DeletePatchFiles(const std::vector<RevisionEntry>& list, PatchFiles selection,
                          uint32_t revision);
    void DeleteInstalledPatchFiles();
    void FileUpdateProcess(int index);
    // The revision of a history step by binary deltas, when the server has
    // them for it and they pay; false: nothing was recorded, and the whole
    // patch is fetched as always.
    bool UpdateByDeltas(int index);
    // Applies the patch at patchPath (the downloaded one when empty),
    // leaving the files inPlace as they are.
    bool UpdatePatchArchive(const RevisionEntry& entry, UpdateResult& result,
                            const std::string& patchPath = "",
                            const std::set<std::string>* inPlace = nullptr);
    bool MergePackArchive(const std::string& targetPath, const std::string& patchLabel,
                          UpdateResult& result) {
        return m_applier.MergePackArchive(targetPath, patchLabel, result);
    }

    // Rebuilds (the idle loop's, with its notices).
    void OptimizePackArchives();
    bool OptimizeFolder(const std::string& folder) { return m_applier.OptimizeFolder(folder); }
    int CountPackArchives(const std::string& folder) { return m_applier.CountPackArchives(folder); }
    bool OptimizeZip(const std::string& folder, const std::string& name) {
        return m_applier.OptimizeZip(folder, name);
    }
    bool ReplaceWithOptimized(const std::string& folder, const std::string& name) {
        return m_applier.ReplaceWithOptimized(folder, name);
    }

    // Sweeps of staging files.
    void CleanUpStagingFiles();
    void CommitArrangedFiles();
    void RepairBackupFiles();
    bool HasFileWith(const std::string& text);
    // Puts back every pack archive whose merge was interrupted.
    void RestoreInterruptedMerges();
    // What the applier stages, named before it is made; the sweeps act on it only.
    CStagingRecord& StagingRecord() { return m_record; }

    // The run's lists and step counts, set by Run; the tests set them to
    // drive one step.
    std::vector<RevisionEntry>& History() { return m_history; }
    std::vector<RevisionEntry>& Prepared() { return m_prepared; }
    struct Steps {
        int done = 0;
        int total = 1;
    };
    Steps& StepCount() { return m_steps; }

protected:
    // Written by the run thread, read by the front end.
    std::atomic<bool> m_updateComplete{false};

private:
    // The rooms' progress: the poster, the stop flag and the configured texts.
    class CRunProgress : public IRepairProgress {
    public:
        CRunProgress(CUpdateRun& run) : m_run(run) {}
        bool Stopped() override { return m_run.TestStop(); }
        void Total(int percent) override { m_run.m_poster.PostTotalPercent(percent); }
        void Current(uint64_t done, uint64_t total) override {
            if (!m_currentHeld)
                m_run.m_poster.SetCurrentProgress(done, total);
        }
        void Counted(uint64_t done, uint64_t total, Unit unit) override;
        // While held, the current bar keeps what it shows.
        void HoldCurrent(bool held) { m_currentHeld = held; }
        void Status(Stage stage, const std::string& label, const std::string& item) override;
        void Repairing(const std::string& item) override;

    private:
        CUpdateRun& m_run;
        bool m_currentHeld = false; // run thread only
    };

    [[noreturn]] void ListFailure(const std::string& message, const char* file, int number);
    [[noreturn]] void DownloadFailure(const RevisionEntry& entry, const std::string& text,
                                      int number);
    [[noreturn]] void ReleaseFailure(ReleaseCheck check, const std::string& file);
    // A patch applied: the saved copies committed and the revision recorded.
    void CompleteUpdate(const RevisionEntry& entry);
    // A patch that failed to apply: its message, and the end of the process.
    [[noreturn]] void UpdateFailure(const RevisionEntry& entry, const UpdateResult& result);
    // Closes the connection and shows the status line of a run that failed.
    void CloseAsFailed();
    // Ends the process with the cancel message (and the number of the step
    // it stopped) when the player asked to cancel.
    void EndIfCancelled(int number);
    // A list the run needs, or the end of the process with its message.
    void FetchNeededList(const char* remoteName, const char* localName, const char* message,
                         int number);
    // The frame of a list analysis: every line parsed, the stop flag tested before each.
    bool AnalyseLines(const std::string& listName, const char* cancelled,
                      const std::function<bool(const std::string&)>& parse);
    void IdleLoop();

    // Set up at construction; used by the run thread, or by one caller at a
    // time before Start (the tests, the terminal's verify).
    CRunPoster m_poster;
    CRunProgress m_progress{*this};
    CSources m_sources{m_progress};
    CStagingRecord m_record{InstallFolder(), kStagingRecordName};
    CApplier m_applier{m_progress, InstallFolder()};

    // Run thread only.
    std::vector<RevisionEntry> m_history;
    std::vector<RevisionEntry> m_prepared;
    Steps m_steps;
    // The patch file DownloadStep fetches, and its size on the disk before.
    struct Download {
        std::string name;
        uint64_t onDisk = 0;
        bool checking = false; // "Checking" shown until a byte arrives
    } m_downloading;
    std::string m_lastDownload; // the step's file, to tell a retry from a first try

    // Written by the run thread, read by the front end.
    std::atomic<bool> m_rebuilding{false};
    std::atomic<int> m_optimizationsEnded{0};
    std::atomic<bool> m_lastOptimizationOk{false};

    // Requests for the idle loop, from any thread.
    enum IdleWork : unsigned { kIdleOptimize = 1, kIdleRepair = 2 };
    void RequestIdleWork(unsigned work);
    unsigned TakeIdleRequests();
    void DoIdleWork(unsigned work);
    std::mutex m_idleLock;
    std::condition_variable m_idleWake;
    unsigned m_idleRequests = 0; // IdleWork bits
    std::atomic<bool> m_idleWorking{false};
};
