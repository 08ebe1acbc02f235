// The patch server's addresses and every fetch from them. The first address
// is the configured one, the mirrors follow; with a release key nothing is
// kept that the key did not sign: the manifest and its signature come first,
// then every list and patch file is held to the size and SHA-256 the
// manifest gives it, and a file that fails its check is fetched from the
// next address.
//
// Errors: every operation returns a FetchResult, a ReleaseCheck or a truth
// value; HTTP errors are caught here. Nothing here shows a box or ends the
// process: the caller decides what a failure means to the player.
#pragma once

#include "platform/Http.h"
#include "platform/Progress.h"
#include "updater/fetch/Downloader.h"
#include "updater/formats/Minisign.h"
#include "updater/formats/ReleaseManifest.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The outcome of fetching one file (the download result codes 0 to 4).
enum class FetchResult {
    failed = 0,
    received = 1,   // new bytes arrived
    nothingNew = 2, // the file was complete already
    retry = 3,      // a time-out within the allowance: ask again
    cancelled = 4,
    mismatch = 5, // does not match the signed release (more bytes than it allows, or other ones)
};

// The checks of a signed release; the numbers are those of their messages.
enum class ReleaseCheck {
    ok = 0,
    notSigned = 971,
    badSignature = 972,
    expired = 973,
    older = 974,
    badFile = 975,
    keyInvalid = 976,
};

// The slowest transfer kept unless the configuration says otherwise: a
// dial-up line still passes, a server that drips bytes does not.
constexpr nym::CLowSpeed kDefaultLowSpeed{1000, 30};

class CSources {
public:
    // Time-outs within these allowances are asked again; a file that arrives
    // whole restores them.
    static constexpr int kRetryAllowance = 5;

    explicit CSources(nym::IProgress& progress) : m_progress(progress) {}
    CSources(const CSources&) = delete;
    CSources& operator=(const CSources&) = delete;

    // One session and the first address; local names are files of
    // localFolder. Lists are read in blocks of listBlockSize (at least the
    // download block); a transfer slower than lowSpeed fails as a time-out.
    // All downloads together receive at most maxBytesPerSecond (0: no cap).
    // The progress's stop test is asked inside every transfer. False when
    // the address is not one.
    bool Open(const std::string& address, const std::string& localFolder,
              uint32_t listBlockSize = kDownloadBlockSize,
              nym::CLowSpeed lowSpeed = kDefaultLowSpeed, uint64_t maxBytesPerSecond = 0);
    void Close();
    // The mirrors (spaces, commas or semicolons between the addresses) and
    // the release keys (nullopt: the configuration has none, an unsigned
    // run); keyInvalid when the value holds no key or one that is not one.
    ReleaseCheck AddMirrorsAndKey(const std::string& mirrors,
                                  const std::optional<std::string>& releaseKeys);

    // The product whose releases are taken: when not empty, a manifest must
    // carry this product line (a release of another product signed by the
    // same key is refused as not the publisher's).
    void SetProduct(const std::string& product) { m_product = product; }

    bool Signed() const { return !m_releaseKeys.empty(); }
    const std::vector<nymSign::CPublicKey>& ReleaseKeys() const { return m_releaseKeys; }
    // The highest serial accepted before, by key id.
    using AcceptedSerials = std::map<nymSign::KeyId, uint64_t>;
    // With release keys: the manifest and its signatures, checked, from the
    // first address that offers one validly signed by a configured key and
    // no older than what each of its signing keys accepted before. One that
    // is refused as older, expired or not validly signed is asked for once
    // more past caches before the next address.
    ReleaseCheck FetchRelease(const AcceptedSerials& accepted);
    // The accepted manifest, once FetchRelease returned ok, and the
    // configured keys whose valid signatures it carries.
    const CReleaseManifest* Manifest() const { return m_manifest ? &*m_manifest : nullptr; }
    const std::vector<nymSign::KeyId>& Signers() const { return m_signers; }

    // A list from the first address that serves it (and, with a release key,
    // serves it as signed): received, failed, cancelled or mismatch. With a
    // release key it is asked for by the content name the manifest gives it,
    // if any, else by its own; a rewritten name's copy that does not match is
    // asked for once more past caches. A list
    // larger than its cap (1 MiB; a release table more) fails; a list that
    // failed is not left on disk.
    FetchResult FetchList(const std::string& remoteName, const std::string& localName);
    // A patch file, the same way, resumed.
    FetchResult FetchFile(const std::string& name);
    // Why the last FetchFile that failed could not write the file (a full
    // disk); empty when the failure was not the disk's.
    const std::string& WriteError() const { return m_writeError; }

    // The first address alone, without checks: a list into localName...
    bool DownloadList(const std::string& remoteName, const std::string& localName);
    // ... and one file: connect (with the connect-retry allowance) and the block loop.
    FetchResult DownloadFile(const std::string& objectPath, const std::string& localPath,
                             bool resume);
    // How the last DownloadFile began (resumed, range ignored...).
    const DownloadStart& LastStart() const { return m_lastStart; }
    // The block loop of a connected download; *received tells whether any block came.
    FetchResult FileDownloadProcess(CDownloader& downloader, bool* received,
                                    bool pauseAfterFile = true);

    // A GET of a file of the server with extra headers (and, for a name every
    // release rewrites, the directives that keep caches from answering with
    // an old copy), from the addresses in turn (the one that served last
    // first) until one answers with a status below 300; the last answer when
    // none does. Null when no address answers at all, with the last error's
    // text in *failure.
    std::unique_ptr<nym::CHttpRequest> Request(const std::string& name, const std::string& headers,
                                               std::string* failure);

    // A wrong answer from the address that served the last request: Request
    // passes it over until TrustAll. False when no address is left.
    bool DistrustServing();
    void TrustAll() { m_distrusted.assign(m_sources.size(), false); }

    nym::CHttpConnection* Connection() {
        return m_sources.empty() ? nullptr : m_sources.front().connection.get();
    }
    const std::string& Prefix() const;
    int ReadRetries() const { return m_readRetry; }
    int ConnectRetries() const { return m_connectRetry; }

private:
    struct Source {
        std::unique_ptr<nym::CHttpConnection> connection;
        std::string prefix;
        std::string url; // as logged: without credentials
    };
    size_t SourceToTry(size_t attempt) const;
    std::string LocalPath(const std::string& name) const { return m_localFolder + name; }
    // query: appended to the request's path (past caches), never to the local name.
    FetchResult ListFrom(const Source& source, const std::string& remoteName,
                         const std::string& localName, DownloadExpectation* expectation,
                         bool pauseAfterFile, const std::string& query = {});
    FetchResult FileFrom(const Source& source, const std::string& objectPath,
                         const std::string& localPath, bool resume,
                         DownloadExpectation* expectation, const std::string& headers = {});
    FetchResult FetchFromSources(const std::string& remoteName, const std::string& localName,
                                 bool list, const std::string& query = {});
    // The manifest and its signatures of one address, checked.
    ReleaseCheck ReleaseFrom(size_t index, const AcceptedSerials& accepted,
                             const std::string& query);
    // The configured keys that validly signed the manifest text, from the
    // signature files of one address; *anySignature tells whether one came.
    std::vector<nymSign::KeyId> SignersFrom(const Source& source, const std::string& text,
                                            bool* anySignature, const std::string& query);

    nym::IProgress& m_progress;
    std::unique_ptr<nym::CHttpSession> m_session;
    std::vector<Source> m_sources;  // every address, the configured one first
    size_t m_servingSource = 0;     // the address that served the last file
    std::vector<bool> m_distrusted; // by address: passed over by Request
    std::string m_localFolder;
    uint32_t m_listBlockSize = kDownloadBlockSize;
    std::vector<nymSign::CPublicKey> m_releaseKeys;
    std::optional<CReleaseManifest> m_manifest;
    std::vector<nymSign::KeyId> m_signers;
    std::string m_product;
    int m_readRetry = 0;
    int m_connectRetry = 0;
    DownloadStart m_lastStart;
    std::string m_writeError;
};
