/*
 * Fetches the updater's lists, manifest and patch files from a main address and its mirrors, each
 * transfer run by a CDownloader. Open creates the HTTP session and the first source, and
 * AddMirrorsAndKey appends mirrors and loads the release keys. FetchRelease then takes a signed
 * manifest from the first address that serves one acceptably; that manifest gives FetchList and
 * FetchFile the size and SHA-256 each file must match in FetchFromSources. Without keys and with
 * one address, both go straight to ListFrom or FileFrom. m_servingSource is set by each success
 * and read by SourceToTry, so the address that last served is asked first, Request included.
 */
#include "updater/fetch/Sources.h"

#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "updater/formats/FileNames.h"
#include "updater/formats/Lines.h"

#include <algorithm>

// Used only to tag the error records written through LogRecord.
static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

// Lists and manifests are small (a line per revision): a server that
// offers more is not believed, and nothing of it stays on disk. Release
// tables name every file of a game and get more room.
constexpr uint64_t kListLimit = 1 << 20;
// 1 << 20 is 1 MiB for lists, manifests and signatures; 64ull << 20 is 64 MiB for release tables.
constexpr uint64_t kTableLimit = 64ull << 20;

// rfind with position 0 is a starts-with test: only names beginning with kTableFolder get the
// larger cap.
uint64_t ListLimit(const std::string& remoteName) {
    return remoteName.rfind(kTableFolder, 0) == 0 ? kTableLimit : kListLimit;
}

// Caches may answer for a rewritten name from an old copy unless told not
// to (Pragma for HTTP/1.0 caches); every other name stays the same file for
// good and may come from any cache.
std::string FreshnessHeaders(const std::string& remoteName) {
    // Each line ends in "\r\n", as Connect expects of further headers; other names add no header
    // at all.
    return IsRewrittenName(remoteName) ? "Cache-Control: no-cache\r\nPragma: no-cache\r\n" : "";
}

// Fetches once more, with a query no cache holds an answer for, what came
// stale from the usual name (a cache that ignores no-cache keeps it).
template <typename Fetch>
auto AgainPastCaches(const std::string& name, const char* why, Fetch fetch) {
    // Eight random bytes give sixteen hex digits, so each call makes a query no earlier request
    // used.
    uint8_t token[8];
    nym::RandomBytes(token, sizeof token);
    // The query goes after the object path; a cache keyed by the whole address has no stored
    // answer for it.
    const std::string query = "?kx=" + nym::HexEncode(token, sizeof token);
    nymLog::LogNotice(LOG_RECORD, "patch", "%s %s: asking once more past caches as %s%s",
                      name.c_str(), why, name.c_str(), query.c_str());
    // Called exactly once: whatever this second try returns is the caller's result, with no
    // further retry.
    return fetch(query);
}

// A read error becomes empty text instead of an exception, so callers go on with that empty text.
std::string ReadText(const std::string& path) {
    try {
        return nym::ReadWholeText(path);
    } catch (const nym::CFileException&) {
        return {};
    }
}

// Every hop of a redirect in the log: where from, where to, and why one
// was not taken.
class CRedirectLog : public nym::IRedirectObserver {
public:
    // Credentials are stripped and control characters escaped before an address reaches the log.
    void Hop(const nym::CRedirectHop& hop) override {
        const std::string from = nym::EscapeControls(nym::WithoutCredentials(hop.from));
        const std::string to = nym::EscapeControls(nym::WithoutCredentials(hop.to));
        // An empty refusal means the hop was followed; otherwise the refusal is logged with or
        // without its target.
        if (hop.refusal.empty())
            nymLog::LogNotice(LOG_RECORD, "patch", "redirect %u from %s to %s", hop.status,
                              from.c_str(), to.c_str());
        else if (hop.to.empty()) // no Location, or an empty one
            nymLog::LogWarning(LOG_RECORD, "patch", "redirect %u from %s refused: %s", hop.status,
                               from.c_str(), hop.refusal.c_str());
        else
            nymLog::LogWarning(LOG_RECORD, "patch", "redirect %u from %s to %s refused: %s",
                               hop.status, from.c_str(), to.c_str(), hop.refusal.c_str());
    }
};

} // namespace

// Addresses.

bool CSources::Open(const std::string& address, const std::string& localFolder,
                    uint32_t listBlockSize, nym::CLowSpeed lowSpeed, uint64_t maxBytesPerSecond) {
    // Drops any earlier sources and session first, so Open may be called again on the same object.
    Close();
    m_localFolder = localFolder;
    // A list block is never smaller than a patch block.
    m_listBlockSize = std::max(listBlockSize, kDownloadBlockSize);
    m_releaseKeys.clear();
    m_manifest.reset();
    m_signers.clear();
    // Index 0, the main address, serves first until another one succeeds.
    m_servingSource = 0;
    m_distrusted.clear();
    // The session is given m_progress, whose Stopped flag FileDownloadProcess checks before each
    // block.
    m_session = std::make_unique<nym::CHttpSession>(lowSpeed, &m_progress, maxBytesPerSecond);
    // Static, so the observer outlives every session that points to it.
    static CRedirectLog redirectLog;
    m_session->SetRedirectObserver(&redirectLog);
    nym::CUrl url;
    // An unparsable address returns false with no source added, leaving m_sources empty.
    if (!nym::CUrl::Parse(address, &url))
        return false;
    // Each source keeps its connection, the address's path as the prefix of every name, and the
    // address without credentials for the log.
    m_sources.push_back({std::make_unique<nym::CHttpConnection>(*m_session, url), url.path,
                         nym::WithoutCredentials(address)});
    return true;
}

void CSources::Close() {
    m_sources.clear();
    m_session.reset();
}

// An empty string when Open added no source.
const std::string& CSources::Prefix() const {
    static const std::string none;
    return m_sources.empty() ? none : m_sources.front().prefix;
}

ReleaseCheck CSources::AddMirrorsAndKey(const std::string& mirrors,
                                        const std::optional<std::string>& releaseKeys) {
    // Only the main address is kept, so calling this again replaces the mirror list instead of
    // growing it.
    if (m_sources.size() > 1)
        m_sources.resize(1);
    // An entry that does not parse is skipped with a warning; the rest are still added.
    for (const std::string& address : SplitListValue(mirrors)) {
        nym::CUrl url;
        if (!nym::CUrl::Parse(address, &url)) {
            nymLog::LogWarning(LOG_RECORD, "patch", "mirror %s ignored: not an address",
                               nym::WithoutCredentials(address).c_str());
            continue;
        }
        m_sources.push_back({std::make_unique<nym::CHttpConnection>(*m_session, url), url.path,
                             nym::WithoutCredentials(address)});
    }
    // Cleared before parsing: a configuration whose keys fail to parse leaves no key loaded.
    m_releaseKeys.clear();
    // No key configured at all gives unsigned mode and ok.
    if (!releaseKeys) {
        nymLog::LogWarning(LOG_RECORD, "patch",
                           "updates are not signed: no ReleaseKey in updater.config.xml");
        return ReleaseCheck::ok;
    }
    // A key given empty or blank is a broken configuration, never unsigned mode.
    auto keys = nymSign::ParseReleaseKeys(*releaseKeys);
    // Keys that are present but unparsable give keyInvalid.
    if (!keys)
        return ReleaseCheck::keyInvalid;
    m_releaseKeys = std::move(*keys);
    for (const nymSign::CPublicKey& key : m_releaseKeys)
        nymLog::LogNotice(LOG_RECORD, "patch", "signed mode: release key %s",
                          nymSign::KeyIdText(key.id).c_str());
    return ReleaseCheck::ok;
}

// The address that served the last file comes first, then the others in
// their order: a dead or stalling address costs its time-outs once per run,
// not once per file.
size_t CSources::SourceToTry(size_t attempt) const {
    // Example with four sources and m_servingSource 2: attempts 0, 1, 2, 3 give indexes 2, 0, 1,
    // 3. Attempts past the last source stay on the last index.
    attempt = std::min(attempt, m_sources.size() - 1);
    if (attempt == 0)
        return m_servingSource;
    return attempt <= m_servingSource ? attempt - 1 : attempt;
}

// One address.

FetchResult CSources::FileDownloadProcess(CDownloader& downloader, bool* received,
                                          bool pauseAfterFile) {
    // Reads block after block until a step other than more ends the file.
    for (;;) {
        nym::Sleep(0);
        // Checked before each block, so a stop set between blocks ends the transfer without
        // another read.
        if (m_progress.Stopped()) {
            nymLog::LogNotice(LOG_RECORD, "patch", "file download process cancelled");
            downloader.Reset();
            return FetchResult::cancelled;
        }
        const CDownloader::Step step = downloader.ReadBlock();
        const uint64_t position = downloader.GetPosition();
        const uint64_t total = downloader.GetTotal();
        // Progress is reported after every block, a failed or final one too.
        m_progress.Current(position, total);
        m_progress.Counted(position, total, nym::IProgress::Unit::bytes);
        const std::string name = downloader.GetFileName();
        const auto p = static_cast<unsigned long long>(position);
        const auto t = static_cast<unsigned long long>(total);
        switch (step) {
        // Only a full block sets received; a file that ends within its first block never sets it.
        case CDownloader::Step::more:
            *received = true;
            continue;
        case CDownloader::Step::cancelled:
            nymLog::LogNotice(LOG_RECORD, "patch", "file download process cancelled");
            downloader.Reset();
            return FetchResult::cancelled;
        case CDownloader::Step::done:
            nymLog::LogNotice(LOG_RECORD, "patch", "%s download complete : %lld byte (%lld Kb)",
                              name.c_str(), static_cast<long long>(total),
                              static_cast<long long>(total / 1023));
            // Reset writes what is still gathered and closes the file.
            downloader.Reset();
            // A finished file restores the whole time-out allowance for later reads.
            m_readRetry = 0;
            if (pauseAfterFile)
                nym::Sleep(100);
            return FetchResult::received;
        case CDownloader::Step::timeout:
            // Within the allowance a time-out becomes retry: the caller reconnects and, resuming,
            // continues from the bytes already on disk.
            if (m_readRetry < kRetryAllowance) {
                nymLog::LogNotice(LOG_RECORD, "patch", "%s retry connect... (%llu B/%llu B)",
                                  name.c_str(), p, t);
                downloader.Reset();
                ++m_readRetry;
                return FetchResult::retry;
            }
            nymLog::LogNotice(LOG_RECORD, "patch", "%s connection time out (%llu B/%llu B)",
                              name.c_str(), p, t);
            downloader.Reset();
            return FetchResult::failed;
        // Covers failed and tooLong; only tooLong becomes mismatch.
        default:
            nymLog::LogError(nymLog::LogRecord(kLogSource, 1490), "patch",
                             "%s download failed (%llu B/%llu B)", name.c_str(), p, t);
            // Copied before Reset, so a failed write (a full disk, say) can still be reported
            // afterwards.
            if (!downloader.WriteError().empty())
                m_writeError = downloader.WriteError();
            downloader.Reset();
            return step == CDownloader::Step::tooLong ? FetchResult::mismatch : FetchResult::failed;
        }
    }
}

FetchResult CSources::ListFrom(const Source& source, const std::string& remoteName,
                               const std::string& localName, DownloadExpectation* expectation,
                               bool pauseAfterFile, const std::string& query) {
    // Clears the progress shown for the previous file.
    m_progress.Current(0, 0);
    // Unsigned, the cap is all that bounds a list; a body beyond it fails as
    // a missing list does (mismatch is for what a signature refutes).
    DownloadExpectation cap;
    // The cap applies only when the caller passes no expectation of its own.
    cap.maxSize = ListLimit(remoteName);
    CDownloader downloader;
    downloader.Expect(expectation ? expectation : &cap);
    const CDownloader::Step step = downloader.Connect(
        *source.connection, source.prefix + remoteName + query, LocalPath(localName), false,
        m_listBlockSize, FreshnessHeaders(remoteName));
    FetchResult result = FetchResult::failed;
    if (step == CDownloader::Step::done) {
        bool received = false;
        result = FileDownloadProcess(downloader, &received, pauseAfterFile);
    } else {
        downloader.Reset();
        result = step == CDownloader::Step::tooLong     ? FetchResult::mismatch
                 : step == CDownloader::Step::cancelled ? FetchResult::cancelled
                                                        : FetchResult::failed;
    }
    // Without an expectation nothing signed was refuted, so an oversized list counts as plain
    // failure.
    if (result == FetchResult::mismatch && !expectation)
        result = FetchResult::failed;
    // A list is there or not: a cancel, a time-out or a refusal leaves it missing.
    if (result == FetchResult::retry)
        result = FetchResult::failed;
    // Anything short of received removes the local list, so neither a partial nor an oversized
    // list remains.
    if (result != FetchResult::received)
        nym::DeleteFile(LocalPath(localName));
    return result;
}

FetchResult CSources::FileFrom(const Source& source, const std::string& objectPath,
                               const std::string& localPath, bool resume,
                               DownloadExpectation* expectation, const std::string& headers) {
    CDownloader downloader;
    downloader.Expect(expectation);
    const CDownloader::Step step = downloader.Connect(*source.connection, objectPath, localPath,
                                                      resume, kDownloadBlockSize, headers);
    // Kept even when the connect fails, so callers can tell how the attempt began.
    m_lastStart = downloader.Start();
    FetchResult outcome = FetchResult::received;
    if (step == CDownloader::Step::done) {
        m_connectRetry = 0;
    } else if (step == CDownloader::Step::timeout && m_connectRetry < kRetryAllowance) {
        ++m_connectRetry;
        outcome = FetchResult::retry;
    } else {
        downloader.Reset();
        outcome = step == CDownloader::Step::tooLong     ? FetchResult::mismatch
                  : step == CDownloader::Step::cancelled ? FetchResult::cancelled
                                                         : FetchResult::failed;
    }
    if (outcome != FetchResult::received) {
        nymLog::LogNotice(LOG_RECORD, "patch", "DownloadConnectProcess isn't success");
        return outcome;
    }
    m_progress.Current(0, 0);
    // Waits 100 ms between connecting and the first read.
    nym::Sleep(100);
    bool received = false;
    const FetchResult result = FileDownloadProcess(downloader, &received);
    if (result != FetchResult::received) {
        nymLog::LogNotice(LOG_RECORD, "patch", "FileDownloadProcess isn't success");
        return result;
    }
    // nothingNew when no full block arrived: a file under 8192 bytes, or one the server reports
    // already whole (416 at its length), where the first ReadBlock returns done at once.
    return received ? FetchResult::received : FetchResult::nothingNew;
}

// Main address only, no expectation beyond the list cap, a pause after the file.
bool CSources::DownloadList(const std::string& remoteName, const std::string& localName) {
    return ListFrom(m_sources.front(), remoteName, localName, nullptr, true) ==
           FetchResult::received;
}

// Main address only, resuming, with no expectation.
FetchResult CSources::DownloadFile(const std::string& objectPath, const std::string& localPath,
                                   bool resume) {
    return FileFrom(m_sources.front(), objectPath, localPath, resume, nullptr);
}

// Every address.

std::vector<nymSign::KeyId> CSources::SignersFrom(const Source& source, const std::string& text,
                                                  bool* anySignature, const std::string& query) {
    // The first key's signature lies where launchers that know one key look;
    // every further key's under its own name, asked for only when the first
    // one is by another key.
    std::vector<std::string> files = {kManifestSignatureName};
    // files grows while the loop runs: key-named signature files queued here are fetched by later
    // iterations.
    std::vector<nymSign::KeyId> signers;
    *anySignature = false;
    // The signature files are fetched with the same query as the manifest.
    for (size_t f = 0; f < files.size(); ++f) {
        DownloadExpectation cap;
        cap.maxSize = kListLimit;
        if (ListFrom(source, files[f], files[f], &cap, false, query) != FetchResult::received) {
            // With no signature in the usual place, every configured key's own file is tried.
            if (f == 0)
                for (const nymSign::CPublicKey& key : m_releaseKeys)
                    files.push_back(KeySignatureName(kManifestName, nymSign::KeyIdText(key.id)));
            continue;
        }
        *anySignature = true;
        // Read back from disk as text for verification.
        const std::string signature = ReadText(LocalPath(files[f]));
        bool bad = false;
        // Every configured key checks every signature file; ok adds that key as a signer.
        for (const nymSign::CPublicKey& key : m_releaseKeys) {
            const nymSign::Verdict verdict = nymSign::Verify(key, signature, text);
            // otherKey in the first file queues that key's own file; any other verdict marks the
            // file bad.
            if (verdict == nymSign::Verdict::ok)
                signers.push_back(key.id);
            else if (verdict != nymSign::Verdict::otherKey)
                bad = true;
            else if (f == 0)
                files.push_back(KeySignatureName(kManifestName, nymSign::KeyIdText(key.id)));
        }
        // A bad signature is only logged: a key-named file may still supply a signer.
        if (bad)
            nymLog::LogWarning(LOG_RECORD, "patch", "%s%s: bad release signature",
                               source.url.c_str(), files[f].c_str());
    }
    // The same key may stand in both files.
    std::sort(signers.begin(), signers.end());
    // Sorted first, because unique removes only neighbouring duplicates.
    signers.erase(std::unique(signers.begin(), signers.end()), signers.end());
    return signers;
}

ReleaseCheck CSources::ReleaseFrom(size_t index, const AcceptedSerials& accepted,
                                   const std::string& query) {
    // Each source is checked on its own; nothing is kept from it unless it passes every step.
    const Source& source = m_sources[index];
    const char* address = source.url.c_str();
    DownloadExpectation manifestCap;
    manifestCap.maxSize = kListLimit;
    bool anySignature = false;
    std::vector<nymSign::KeyId> signers;
    std::string text;
    // The manifest gets the list cap and the same cache-busting query as its signatures.
    if (ListFrom(source, kManifestName, kManifestName, &manifestCap, false, query) ==
        FetchResult::received) {
        text = ReadText(LocalPath(kManifestName));
        signers = SignersFrom(source, text, &anySignature, query);
    }
    // No signature file at all gives notSigned, told apart from a signature that fails.
    if (!anySignature) {
        nymLog::LogWarning(LOG_RECORD, "patch", "%s: no signed release", address);
        return ReleaseCheck::notSigned;
    }
    auto manifest = CReleaseManifest::Parse(text);
    // Signatures none of the configured keys accept, or a manifest that will not parse, both give
    // badSignature.
    if (signers.empty() || !manifest) {
        nymLog::LogWarning(LOG_RECORD, "patch", "%s: %s", address,
                           signers.empty() ? "release not signed by a configured key"
                                           : "release manifest unreadable");
        return ReleaseCheck::badSignature;
    }
    // The product is compared only when m_product is set.
    if (!m_product.empty() && manifest->product != m_product) {
        nymLog::LogWarning(LOG_RECORD, "patch", "%s: release of product \"%s\", not \"%s\"",
                           address, manifest->product.c_str(), m_product.c_str());
        return ReleaseCheck::badSignature;
    }
    // A release expiring exactly now is already refused.
    if (manifest->expires <= nym::UnixTime()) {
        nymLog::LogWarning(LOG_RECORD, "patch", "%s: release %llu expired at %s", address,
                           static_cast<unsigned long long>(manifest->serial),
                           FormatUtc(manifest->expires).c_str());
        return ReleaseCheck::expired;
    }
    // Every key that signed it holds it to its own highest serial: an old
    // release that a second key signed too is no newer for that.
    for (const nymSign::KeyId& signer : signers) {
        // A key that never signed an accepted release holds it to serial 0.
        const auto before = accepted.find(signer);
        const uint64_t acceptedSerial = before == accepted.end() ? 0 : before->second;
        // An equal serial passes: the release already accepted may be served again.
        if (manifest->serial < acceptedSerial) {
            nymLog::LogWarning(LOG_RECORD, "patch",
                               "%s: release %llu is older than release %llu, accepted before "
                               "with key %s",
                               address, static_cast<unsigned long long>(manifest->serial),
                               static_cast<unsigned long long>(acceptedSerial),
                               nymSign::KeyIdText(signer).c_str());
            return ReleaseCheck::older;
        }
    }
    nymLog::LogNotice(LOG_RECORD, "patch", "release %llu (expires %s) served by %s",
                      static_cast<unsigned long long>(manifest->serial),
                      FormatUtc(manifest->expires).c_str(), address);
    // Manifest, signers and serving address change only on ok.
    m_manifest = std::move(manifest);
    m_signers = std::move(signers);
    m_servingSource = index;
    return ReleaseCheck::ok;
}

// Unsigned mode has no release to fetch.
ReleaseCheck CSources::FetchRelease(const AcceptedSerials& accepted) {
    if (!Signed())
        return ReleaseCheck::ok;
    // notSigned is returned when there is no source to ask.
    ReleaseCheck failure = ReleaseCheck::notSigned;
    // Sources in configured order, not SourceToTry's: no address has served yet.
    for (size_t s = 0; s < m_sources.size(); ++s) {
        // The first try at a source uses no query.
        failure = ReleaseFrom(s, accepted, "");
        // An older or expired manifest, or one beside a signature of another,
        // is what a cache that kept an old copy serves.
        if (failure == ReleaseCheck::older || failure == ReleaseCheck::expired ||
            failure == ReleaseCheck::badSignature)
            failure = AgainPastCaches(kManifestName, "refused", [&](const std::string& q) {
                return ReleaseFrom(s, accepted, q);
            });
        // The first acceptable release ends the search; otherwise the last source's verdict is
        // returned.
        if (failure == ReleaseCheck::ok)
            break;
    }
    return failure;
}

FetchResult CSources::FetchList(const std::string& remoteName, const std::string& localName) {
    // One address and no key: exactly the unsigned run.
    if (!Signed() && m_sources.size() <= 1)
        return ListFrom(m_sources.front(), remoteName, localName, nullptr, true);
    // The same bytes under their content name: no cache holds another copy
    // of that. A server that lacks it still has the rewritten name.
    if (const auto content = m_manifest ? m_manifest->ContentName(remoteName) : std::nullopt) {
        // Fetched as a list, from every address, under the content name.
        const FetchResult result = FetchFromSources(*content, localName, true);
        // A cancel is final; any other failure falls back to the rewritten name.
        if (result == FetchResult::received || result == FetchResult::cancelled)
            return result;
        nymLog::LogNotice(LOG_RECORD, "patch", "%s not served as %s: asking for %s",
                          remoteName.c_str(), content->c_str(), remoteName.c_str());
    }
    // A name without a content name starts here.
    FetchResult result = FetchFromSources(remoteName, localName, true);
    // Only a rewritten name the manifest lists is asked for again past caches after a mismatch.
    if (result == FetchResult::mismatch && m_manifest && m_manifest->Find(remoteName) &&
        IsRewrittenName(remoteName))
        result = AgainPastCaches(remoteName, "does not match the signed release",
                                 [&](const std::string& query) {
                                     return FetchFromSources(remoteName, localName, true, query);
                                 });
    return result;
}

FetchResult CSources::FetchFile(const std::string& name) {
    // Cleared per file, so a write error reported belongs to this fetch.
    m_writeError.clear();
    // Unsigned with one address: the main address, resuming, with the freshness headers a
    // rewritten name needs.
    if (!Signed() && m_sources.size() <= 1)
        return FileFrom(m_sources.front(), Prefix() + name, LocalPath(name), true, nullptr,
                        FreshnessHeaders(name));
    // A patch is stored locally under its remote name.
    return FetchFromSources(name, name, false);
}

FetchResult CSources::FetchFromSources(const std::string& remoteName, const std::string& localName,
                                       bool list, const std::string& query) {
    // Stays null in unsigned mode, so no size or hash is checked.
    const ReleaseFile* expected = nullptr;
    if (Signed()) {
        expected = m_manifest ? m_manifest->Find(remoteName) : nullptr;
        // In signed mode a name the manifest lacks is refused without any request.
        if (!expected) {
            nymLog::LogWarning(LOG_RECORD, "patch", "%s is not in the signed release",
                               remoteName.c_str());
            return FetchResult::mismatch;
        }
    }
    // A file that fails its check is fetched from the next address; with a
    // single address, once more from it (a query past caches is that once more).
    const size_t count = m_sources.size();
    // Example: a single address, signed, without a query gets 2 tries; three addresses get 3
    // tries, whether signed or not.
    const size_t tries = expected && count == 1 && query.empty() ? 2 : count;
    bool checkFailed = false;
    FetchResult result = FetchResult::failed;
    // t advances only at the loop's end: a retry, or a restart from byte 0, asks the same address
    // again.
    for (size_t t = 0; t < tries;) {
        const size_t s = SourceToTry(t);
        const Source& source = m_sources[s];
        DownloadExpectation expectation;
        if (expected)
            expectation.maxSize = expected->size;
        DownloadExpectation* armed = expected ? &expectation : nullptr;
        result = list ? ListFrom(source, remoteName, localName, armed, true, query)
                      : FileFrom(source, source.prefix + remoteName + query, LocalPath(localName),
                                 true, armed, FreshnessHeaders(remoteName));
        // ListFrom turns retry into failed, so only FileFrom returns it, within its connect
        // allowance.
        if (result == FetchResult::retry)
            continue; // a time-out within the allowance: the same address again
        if (result == FetchResult::cancelled)
            return result;
        // nothingNew counts as served: the file on disk is whole.
        bool good = result == FetchResult::received || result == FetchResult::nothingNew;
        // An oversized body (mismatch) is hashed and logged too, so the bytes received show in the
        // warning.
        if (expected && (good || result == FetchResult::mismatch)) {
            const auto digest = expectation.hash.Final();
            // Both the byte count and the digest must match the manifest exactly.
            if (!good || expectation.hashed != expected->size ||
                !nym::SameBytes(digest.data(), expected->sha256.data(), digest.size())) {
                nymLog::LogWarning(LOG_RECORD, "patch",
                                   "%s from %s does not match the signed release (%llu bytes)",
                                   remoteName.c_str(), source.url.c_str(),
                                   static_cast<unsigned long long>(expectation.hashed));
                // Removed, so the next try starts from byte 0 instead of resuming bad bytes.
                nym::DeleteFile(LocalPath(localName));
                checkFailed = true;
                good = false;
                // The bad bytes may be those of the file's start, left by
                // another address or an earlier run: the same address once
                // more, from the first byte (a single address has its
                // second try for that).
                if (count > 1 && expectation.resumedAt > 0 &&
                    !nym::FileExists(LocalPath(localName)))
                    continue;
            }
        }
        if (good) {
            nymLog::LogNotice(LOG_RECORD, "patch", "%s served by %s", remoteName.c_str(),
                              source.url.c_str());
            // Makes this address the first asked for the next file.
            m_servingSource = s;
            return result;
        }
        // Unsigned with one address, the first result stands; no second try.
        if (!expected && count == 1)
            return result;
        ++t;
    }
    // mismatch when any address served bytes that failed the check, failed otherwise.
    return checkFailed ? FetchResult::mismatch : FetchResult::failed;
}

std::unique_ptr<nym::CHttpRequest>
CSources::Request(const std::string& name, const std::string& headers, std::string* failure) {
    std::unique_ptr<nym::CHttpRequest> last;
    *failure = name + ": no address to ask";
    // Grows with the source list; new entries start trusted.
    m_distrusted.resize(m_sources.size(), false);
    for (size_t t = 0; t < m_sources.size(); ++t) {
        const size_t s = SourceToTry(t);
        // A distrusted address is skipped, not asked again.
        if (m_distrusted[s])
            continue;
        const Source& source = m_sources[s];
        auto request =
            std::make_unique<nym::CHttpRequest>(*source.connection, source.prefix + name);
        try {
            request->Send(headers + FreshnessHeaders(name));
        } catch (const nym::CHttpException& e) {
            nymLog::LogWarning(LOG_RECORD, "patch", "%s from %s: %s", name.c_str(),
                               source.url.c_str(), e.m_text.c_str());
            *failure = e.m_text;
            continue;
        }
        // Any status below 300 is accepted and makes this the serving address.
        if (request->StatusCode() < 300) {
            m_servingSource = s;
            return request;
        }
        nymLog::LogWarning(LOG_RECORD, "patch", "%s from %s: HTTP %u", name.c_str(),
                           source.url.c_str(), request->StatusCode());
        // The last answer with an error status is kept and returned when none succeeds; a null
        // pointer when every address threw or was skipped.
        last = std::move(request);
    }
    return last;
}

// Marks the current serving address distrusted for later Requests.
bool CSources::DistrustServing() {
    m_distrusted.resize(m_sources.size(), false);
    // No source: nothing to mark, and false.
    if (m_sources.empty())
        return false;
    m_distrusted[m_servingSource] = true;
    // True while some address remains untried.
    return std::find(m_distrusted.begin(), m_distrusted.end(), false) != m_distrusted.end();
}
