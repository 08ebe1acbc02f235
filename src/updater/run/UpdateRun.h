// The update run: one pass from checking what the server offers to being
// ready to start the game, on its own thread, reporting to the front end by
// posted messages only.
#pragma once

#include "updater/fetch/Downloader.h"
#include "updater/formats/Minisign.h"
#include "updater/formats/ReleaseManifest.h"
#include "updater/formats/RevisionLists.h"
#include "updater/run/Thread.h"
#include "platform/Http.h"
#include "platform/MessageQueue.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Messages posted to the front end.
enum RunMessage : unsigned {
    kMsgCurrentPercent = 2025,
    kMsgBytes = 2026,
    kMsgEntries = 2027,
    kMsgTotalPercent = 2028,
    kMsgStatus = 2029,
    kMsgCaption = 2030,
    kMsgVersion = 2031,
    kMsgRevision = 2032,
};

class CUpdateRun : public CThread {
public:
    // Results of DownloadStep and FileDownloadProcess.
    enum { kFailed = 0, kReceived = 1, kNothingNew = 2, kRetry = 3, kCancelled = 4 };

    explicit CUpdateRun(nym::IMessageTarget& window) : m_window(window) {}

    void Run() override;

    // Posting operations (de-duplicated as the front end expects).
    void SetStatus(const std::string& first, const std::string& second);
    void SetCurrentProgress(uint64_t done, uint64_t total);
    void PostTotalPercent(int percent);
    void PostCount(uint64_t first, uint64_t second, int kind);
    void PostCaption(const std::string& caption);
    // The status line as last published.
    std::string StatusText();

    // The stages, public for the tools and the tests.
    bool OpenConnection(const std::string& revisionsUrl);
    void CloseConnection();
    bool DownloadList(const std::string& remoteName, const std::string& localName);
    bool AnalyseHistory(const std::string& listName, std::vector<RevisionEntry>& list);
    bool AnalyseQarList(const std::string& listName, std::map<std::string, RevisionEntry>& map);
    int FileDownloadProcess(CDownloader& downloader, bool* received);
    int DownloadStep(const std::vector<RevisionEntry>& list, int index);
    // One file: connect (with the connect-retry allowance) and the block loop.
    // The results of DownloadStep, without the step counting.
    int DownloadFile(const std::string& objectPath, const std::string& localPath, bool resume);
    void DownloadPrepared();

    // Sweeps of staging files.
    void CleanUpStagingFiles();
    void CommitArrangedFiles();
    void RepairBackupFiles();
    bool HasFileWith(const std::string& text);

    // The apply side.
    void UpdateRevisions();
    enum class PatchFiles { all, revisionEquals, revisionAtOrBelow };
    void DeletePatchFiles(const std::vector<RevisionEntry>& list, PatchFiles selection,
                          uint32_t revision);
    void DeleteInstalledPatchFiles();
    void FileUpdateProcess(int index);
    struct UpdateResult {
        std::string message;
        int kind = 4; // 0 file error, 1 bad patch, 2 bad pack archive, 3 cancelled, 4 failed
    };
    bool UpdatePatchArchive(const RevisionEntry& entry, UpdateResult& result);
    // Extracts (and merges) every entry of one patch archive; the part of
    // UpdatePatchArchive after its status and pause.
    bool ApplyPatchArchive(const std::string& patchPath, const std::string& label,
                           UpdateResult& result);
    bool MergePackArchive(const std::string& targetPath, const std::string& patchLabel,
                          UpdateResult& result);
    // The same merge from any staging copy (kestrane-tool qar merge).
    bool MergePackArchiveFrom(const std::string& targetPath, const std::string& sourcePath,
                              const std::string& patchLabel, UpdateResult& result);

    // Pack archive optimisation.
    void OptimizePackArchives();
    bool OptimizeFolder(const std::string& folder);
    int CountPackArchives(const std::string& folder);
    bool OptimizeZip(const std::string& folder, const std::string& name);
    bool ReplaceWithOptimized(const std::string& folder, const std::string& name);
    // How many optimisations have ended, and whether the last one succeeded.
    int OptimizationsEnded() const { return m_optimizationsEnded; }
    bool LastOptimizationSucceeded() const { return m_lastOptimizationOk; }
    // Puts back every pack archive whose merge was interrupted.
    void RestoreInterruptedMerges();

    // Asks the idle loop to rebuild the pack archives, or to verify and
    // repair the installation. A request made while an update runs, or
    // while the other work runs, waits for the run to be idle.
    void RequestOptimization() { RequestIdleWork(kIdleOptimize); }
    void RequestRepair() { RequestIdleWork(kIdleRepair); }
    bool UpdateRunning() const { return m_updateRunning; }

    // Signed releases and mirrors (SignedRun.cpp).
    // Numbers of the fatal messages of signed mode.
    enum ReleaseFailureKind {
        kReleaseNotSigned = 971,
        kReleaseBadSignature = 972,
        kReleaseExpired = 973,
        kReleaseOlder = 974,
        kReleaseBadFile = 975,
        kReleaseKeyInvalid = 976,
    };
    // After OpenConnection: the mirrors and the release key of the configuration.
    void SetUpSources();
    // With a release key: the manifest and its signature, checked, from the
    // first address that offers a valid one. Ends the process when none does.
    void FetchRelease();
    // A list from the first address that serves it (and, with a release
    // key, serves it as signed).
    bool FetchList(const std::string& remoteName, const std::string& localName);
    // A patch file, the same way; the results of DownloadFile.
    int DownloadFromSources(const std::string& name);
    bool Signed() const { return m_releaseKey.has_value(); }
    const std::optional<CReleaseManifest>& Manifest() const { return m_manifest; }

    nym::CHttpConnection* Connection() { return m_connection.get(); }
    const std::string& Prefix() const { return m_prefix; }

    std::vector<RevisionEntry> m_history;
    std::vector<RevisionEntry> m_prepared;
    std::map<std::string, RevisionEntry> m_qarMap;
    int m_doneSteps = 0;
    int m_totalSteps = 1;
    int m_readRetry = 0;
    int m_connectRetry = 0;
    std::atomic<int> m_merging{0};
    std::atomic<bool> m_replacing{false};
    std::atomic<bool> m_optimizing{false};
    std::atomic<bool> m_repairing{false}; // a repair is fetching and writing

protected:
    // The frame of a list analysis: every line parsed, the stop flag tested before each.
    bool AnalyseLines(const std::string& listName, const char* cancelled,
                      const std::function<bool(const std::string&)>& parse);
    [[noreturn]] void ListFailure(const std::string& message, const char* file, int number);
    [[noreturn]] void DownloadFailure(const RevisionEntry& entry, const std::string& text,
                                      int number);

    nym::IMessageTarget& m_window;
    std::unique_ptr<nym::CHttpSession> m_session;
    std::unique_ptr<nym::CHttpConnection> m_connection;
    std::string m_prefix;
    std::atomic<bool> m_updateRunning{true};

private:
    struct Source {
        std::unique_ptr<nym::CHttpConnection> connection;
        std::string prefix;
        std::string url;
    };
    template <typename Fetch> auto WithSource(size_t index, Fetch fetch);
    size_t SourceToTry(size_t attempt) const;
    int FetchFromSources(const std::string& remoteName, const std::string& localName, bool list);
    [[noreturn]] void ReleaseFailure(int number, const std::string& file,
                                     const char* step = "Prepairing");
    void ArmDownloader(CDownloader& downloader) {
        if (m_expectation)
            downloader.Expect(m_expectation);
    }
    std::vector<Source> m_sources; // every address; the one in use lives in m_connection
    size_t m_servingSource = 0;    // the address that served the last file
    std::optional<nymSign::CPublicKey> m_releaseKey;
    std::optional<CReleaseManifest> m_manifest;
    DownloadExpectation* m_expectation = nullptr; // for the next download
    bool m_pauseAfterFile = true; // the pacing pause after a file; not for the manifest

    bool MergeOnce(const std::string& targetPath, const std::string& sourcePath,
                   const std::string& patchLabel, UpdateResult& result, bool* retry);
    // Drops the shadowed copies of a pack archive whose directory is full.
    bool RebuildFullArchive(const std::string& targetPath, UpdateResult& result);
    void PostCurrentPercent(uint64_t percent);
    // Extraction posts its progress through the run, so that the
    // de-duplication of the percentages sees every one.
    class CProgressPoster : public nym::IMessageTarget {
    public:
        explicit CProgressPoster(CUpdateRun& run) : m_run(run) {}
        void PostMessage(unsigned id, uintptr_t wParam, intptr_t lParam) override;

    private:
        CUpdateRun& m_run;
    };
    CProgressPoster m_progress{*this};
    std::vector<char> m_copyBuffer;     // 1 MiB, for merges
    std::vector<char> m_optimizeBuffer; // 1 MiB, for optimisation
    std::atomic<int> m_optimizationsEnded{0};
    std::atomic<bool> m_lastOptimizationOk{false};
    int m_handledEntries = 0;
    std::list<std::string> m_revisionTexts; // one per posted revision, never changed

    std::mutex m_postLock;
    uint64_t m_lastCurrent = ~0ull;
    uint64_t m_lastTotal = ~0ull;
    uint64_t m_lastPairFirst = ~0ull;
    std::string m_status;
    std::mutex m_idleLock;
    std::condition_variable m_idleWake;
    enum IdleWork : unsigned { kIdleOptimize = 1, kIdleRepair = 2 };
    void RequestIdleWork(unsigned work);
    unsigned m_idleRequests = 0; // IdleWork bits
};
