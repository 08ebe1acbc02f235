// Signed releases and mirrors. With a release key in the configuration the
// run installs nothing that the key did not sign: the manifest and its
// signature come first, then every list and patch file is held to the size
// and SHA-256 the manifest gives it. Mirrors are further addresses tried in
// order when one cannot serve a file or serves a file that fails its check.
#include "updater/app/Config.h"
#include "updater/app/FrontEnd.h"
#include "updater/app/Install.h"
#include "updater/run/UpdateRun.h"
#include "updater/app/UpdaterApp.h"
#include "log/Log.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Registry.h"

#include <algorithm>
#include <sstream>

static const char kLogSource[] = "UpdaterDlg_Update";

namespace {

// Manifests are small: a server that offers more is not believed.
constexpr uint64_t kManifestLimit = 1 << 20;

struct FailureText {
    int number;
    const char* key;
    const char* english;
};

const FailureText kFailureTexts[] = {
    {CUpdateRun::kReleaseNotSigned, "ReleaseNotSigned",
     "The patch server offers no signed release. Nothing was installed."},
    {CUpdateRun::kReleaseBadSignature, "ReleaseBadSignature",
     "The release on the patch server is not signed by the publisher. Nothing was installed."},
    {CUpdateRun::kReleaseExpired, "ReleaseExpired",
     "The release on the patch server has expired. Nothing was installed."},
    {CUpdateRun::kReleaseOlder, "ReleaseOlder",
     "The patch server offers an older release than the one installed. Nothing was "
     "installed."},
    {CUpdateRun::kReleaseBadFile, "ReleaseBadFile",
     "A file from the patch server does not match the signed release. Nothing of its "
     "revision was installed."},
    {CUpdateRun::kReleaseKeyInvalid, "ReleaseKeyInvalid",
     "The release key in updater.config.xml is not valid. Reinstall Kestrane!"},
};

std::string FailureMessage(int number) {
    for (const FailureText& t : kFailureTexts)
        if (t.number == number)
            return ConfigTextOr(t.key, t.english);
    return ConfigText("Fail");
}

std::string ReadText(const std::string& path) {
    try {
        return nym::ReadWholeText(path);
    } catch (const nym::CFileException&) {
        return {};
    }
}

// Where this installation keeps the highest serial it has accepted: one
// value per installation folder and release key under the product's key, so
// that a new key after a leak starts afresh.
std::string SerialKey() {
    return CUpdaterApp::RegistryKey(ConfigText("IsTestServer"), false) + "\\Releases";
}

std::string SerialName(const nymSign::KeyId& key) {
    const std::string& folder = InstallFolder();
    nym::CSha256 hash;
    hash.Update(folder.data(), folder.size());
    const auto digest = hash.Final();
    return "serial-" + nym::HexEncode(digest.data(), 8) + "-" + nymSign::KeyIdText(key);
}

uint64_t AcceptedSerial(const nymSign::KeyId& key) {
    std::string text;
    if (!nym::CRegistryStore::GetString(SerialKey(), SerialName(key), &text))
        return 0;
    return std::strtoull(text.c_str(), nullptr, 10);
}

} // namespace

void CUpdateRun::SetUpSources() {
    m_sources.clear();
    m_sources.push_back({nullptr, m_prefix, ConfigText("Revisions")});
    // Spaces separate the addresses; commas and semicolons, which a
    // publisher may write between them too, are read as spaces.
    std::string list = ConfigText("Mirrors");
    std::replace_if(
        list.begin(), list.end(), [](char c) { return c == ',' || c == ';'; }, ' ');
    std::istringstream mirrors(list);
    for (std::string address; mirrors >> address;) {
        nym::CUrl url;
        if (!nym::CUrl::Parse(address, &url)) {
            nymLog::LogWarning(LOG_RECORD, "patch", "mirror %s ignored: not an address",
                               address.c_str());
            continue;
        }
        m_sources.push_back(
            {std::make_unique<nym::CHttpConnection>(*m_session, url), url.path, address});
    }
    const std::string& key = ConfigText("ReleaseKey");
    if (key.empty()) {
        nymLog::LogWarning(LOG_RECORD, "patch",
                           "updates are not signed: no ReleaseKey in updater.config.xml");
        return;
    }
    m_releaseKey = nymSign::CPublicKey::FromBase64(key);
    if (!m_releaseKey)
        ReleaseFailure(kReleaseKeyInvalid, "updater.config.xml");
    nymLog::LogNotice(LOG_RECORD, "patch", "signed mode: release key %s",
                      nymSign::KeyIdText(m_releaseKey->id).c_str());
}

// Runs a fetch with address index in place of the first one.
template <typename Fetch> auto CUpdateRun::WithSource(size_t index, Fetch fetch) {
    if (index == 0)
        return fetch();
    Source& source = m_sources[index];
    std::swap(m_connection, source.connection);
    std::swap(m_prefix, source.prefix);
    auto result = fetch();
    std::swap(m_connection, source.connection);
    std::swap(m_prefix, source.prefix);
    return result;
}

void CUpdateRun::ReleaseFailure(int number, const std::string& file, const char* step) {
    CloseConnection();
    SetStatus(ConfigText(step), ConfigText("Fail"));
    FatalErrorBox(kLogSource, number, FailureMessage(number) + "\n\n" + file);
}

void CUpdateRun::FetchRelease() {
    if (!m_releaseKey)
        return;
    int failure = kReleaseNotSigned;
    const uint64_t accepted = AcceptedSerial(m_releaseKey->id);
    for (size_t s = 0; s < m_sources.size(); ++s) {
        const char* address = m_sources[s].url.c_str();
        DownloadExpectation manifestCap, signatureCap;
        manifestCap.maxSize = signatureCap.maxSize = kManifestLimit;
        const bool fetched = WithSource(s, [&] {
            m_pauseAfterFile = false;
            m_expectation = &manifestCap;
            bool ok = DownloadList(kManifestName, kManifestName);
            m_expectation = &signatureCap;
            ok = ok && DownloadList(kManifestSignatureName, kManifestSignatureName);
            m_expectation = nullptr;
            m_pauseAfterFile = true;
            return ok;
        });
        if (!fetched) {
            nymLog::LogWarning(LOG_RECORD, "patch", "%s: no signed release", address);
            failure = kReleaseNotSigned;
            continue;
        }
        const std::string text = ReadText(InstallPath(kManifestName));
        const nymSign::Verdict verdict =
            nymSign::Verify(*m_releaseKey, ReadText(InstallPath(kManifestSignatureName)), text);
        auto manifest = CReleaseManifest::Parse(text);
        if (verdict != nymSign::Verdict::ok || !manifest) {
            nymLog::LogWarning(LOG_RECORD, "patch", "%s: %s", address,
                               verdict == nymSign::Verdict::otherKey
                                   ? "release signed by another key"
                               : verdict == nymSign::Verdict::ok ? "release manifest unreadable"
                                                                 : "bad release signature");
            failure = kReleaseBadSignature;
            continue;
        }
        if (manifest->expires <= nym::UnixTime()) {
            nymLog::LogWarning(LOG_RECORD, "patch", "%s: release %llu expired at %s", address,
                               static_cast<unsigned long long>(manifest->serial),
                               FormatUtc(manifest->expires).c_str());
            failure = kReleaseExpired;
            continue;
        }
        if (manifest->serial < accepted) {
            nymLog::LogWarning(LOG_RECORD, "patch",
                               "%s: release %llu is older than release %llu, accepted before",
                               address, static_cast<unsigned long long>(manifest->serial),
                               static_cast<unsigned long long>(accepted));
            failure = kReleaseOlder;
            continue;
        }
        if (manifest->serial > accepted &&
            !nym::CRegistryStore::SetString(SerialKey(), SerialName(m_releaseKey->id),
                                            std::to_string(manifest->serial)))
            nymLog::LogWarning(LOG_RECORD, "patch", "release serial could not be stored");
        nymLog::LogNotice(LOG_RECORD, "patch", "release %llu (expires %s) served by %s",
                          static_cast<unsigned long long>(manifest->serial),
                          FormatUtc(manifest->expires).c_str(), address);
        m_manifest = std::move(manifest);
        m_servingSource = s;
        return;
    }
    ReleaseFailure(failure, kManifestName);
}

bool CUpdateRun::FetchList(const std::string& remoteName, const std::string& localName) {
    // One address and no key: exactly the unsigned run.
    if (!m_releaseKey && m_sources.size() <= 1)
        return DownloadList(remoteName, localName);
    return FetchFromSources(remoteName, localName, true) == kReceived;
}

int CUpdateRun::DownloadFromSources(const std::string& name) {
    if (!m_releaseKey && m_sources.size() <= 1)
        return DownloadFile(m_prefix + name, InstallPath(name), true);
    return FetchFromSources(name, name, false);
}

// The address that served the last file comes first, then the others in
// their order: a dead or stalling address costs its time-outs once per run,
// not once per file.
size_t CUpdateRun::SourceToTry(size_t attempt) const {
    attempt = std::min(attempt, m_sources.size() - 1);
    if (attempt == 0)
        return m_servingSource;
    return attempt <= m_servingSource ? attempt - 1 : attempt;
}

int CUpdateRun::FetchFromSources(const std::string& remoteName, const std::string& localName,
                                 bool list) {
    const ReleaseFile* expected = nullptr;
    if (m_releaseKey) {
        expected = m_manifest ? m_manifest->Find(remoteName) : nullptr;
        if (!expected) {
            nymLog::LogWarning(LOG_RECORD, "patch", "%s is not in the signed release",
                               remoteName.c_str());
            ReleaseFailure(kReleaseBadFile, localName, list ? "Prepairing" : "Downloading");
        }
    }
    // A file that fails its check is fetched from the next address; with a
    // single address, once more from it.
    const size_t count = m_sources.size();
    const size_t tries = expected && count == 1 ? 2 : count;
    bool checkFailed = false;
    int result = kFailed;
    for (size_t t = 0; t < tries;) {
        const size_t s = SourceToTry(t);
        DownloadExpectation expectation;
        if (expected)
            expectation.maxSize = expected->size;
        m_expectation = expected ? &expectation : nullptr;
        result = WithSource(s, [&] {
            if (list)
                return DownloadList(remoteName, localName) ? static_cast<int>(kReceived)
                                                           : static_cast<int>(kFailed);
            return DownloadFile(m_prefix + remoteName, InstallPath(localName), true);
        });
        m_expectation = nullptr;
        if (result == kRetry)
            continue; // a time-out within the allowance: the same address again
        if (result == kCancelled)
            return result;
        bool good = result == kReceived || result == kNothingNew;
        if (expected && (good || expectation.overlong)) {
            const auto digest = expectation.hash.Final();
            if (!good || expectation.hashed != expected->size ||
                !nym::SameBytes(digest.data(), expected->sha256.data(), digest.size())) {
                nymLog::LogWarning(LOG_RECORD, "patch",
                                   "%s from %s does not match the signed release (%llu bytes)",
                                   remoteName.c_str(), m_sources[s].url.c_str(),
                                   static_cast<unsigned long long>(expectation.hashed));
                nym::DeleteFile(InstallPath(localName));
                checkFailed = true;
                good = false;
                // The bad bytes may be those of the file's start, left by
                // another address or an earlier run: the same address once
                // more, from the first byte (a single address has its
                // second try for that).
                if (count > 1 && expectation.resumedAt > 0 &&
                    !nym::FileExists(InstallPath(localName)))
                    continue;
            }
        }
        if (good) {
            nymLog::LogNotice(LOG_RECORD, "patch", "%s served by %s", remoteName.c_str(),
                              m_sources[s].url.c_str());
            m_servingSource = s;
            return result;
        }
        if (!expected && count == 1)
            return result;
        ++t;
    }
    if (checkFailed)
        ReleaseFailure(kReleaseBadFile, localName, list ? "Prepairing" : "Downloading");
    return kFailed;
}
