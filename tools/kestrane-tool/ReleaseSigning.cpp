#include "ReleaseSigning.h"

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Password.h"
#include "updater/formats/FileNames.h"
#include "updater/formats/Lines.h"
#include "updater/formats/ReleaseManifest.h"
#include "updater/formats/RevisionLists.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

bool LoadSecretKey(const std::string& path, nymSign::CSecretKey* key) {
    std::string text;
    try {
        text = nym::ReadWholeText(path);
    } catch (const nym::CFileException& e) {
        std::fprintf(stderr, "%s\n", e.GetErrorMessage().c_str());
        return false;
    }
    std::string password;
    const std::string* given = nullptr;
    if (nymSign::CSecretKey::IsEncrypted(text)) {
        if (const char* env = std::getenv("KESTRANE_KEY_PASSWORD")) {
            password = env;
        } else if (!nym::ReadPassword("Password: ", &password)) {
            std::fprintf(stderr,
                         "%s is encrypted: give its password on a terminal or in "
                         "KESTRANE_KEY_PASSWORD\n",
                         path.c_str());
            return false;
        }
        given = &password;
    }
    const auto result = key->Parse(text, given);
    nym::Wipe(password.data(), password.size());
    nym::Wipe(text.data(), text.size());
    switch (result) {
    case nymSign::CSecretKey::Load::ok:
        return true;
    case nymSign::CSecretKey::Load::wrongPassword:
        std::fprintf(stderr, "wrong password for %s\n", path.c_str());
        return false;
    default:
        std::fprintf(stderr, "%s is not a secret key file\n", path.c_str());
        return false;
    }
}

bool SignFile(const std::string& path, const nymSign::CSecretKey& key) {
    const std::string message = nym::ReadWholeText(path);
    const std::string trusted = "timestamp:" + std::to_string(nym::UnixTime()) +
                                "\tfile:" + nym::BaseName(path) + "\thashed";
    const auto signature =
        nymSign::Sign(key, message, trusted, "signature from kestrane-tool secret key");
    nym::WriteFileAtomic(path + ".minisig", signature.FileText());
    return true;
}

bool WriteReleaseManifest(const std::string& server, const nymSign::CSecretKey& key,
                          double expiresDays, const std::string& product) {
    CReleaseManifest manifest;
    const std::string manifestPath = server + kManifestName;
    if (nym::FileExists(manifestPath)) {
        const auto old = CReleaseManifest::Parse(nym::ReadWholeText(manifestPath));
        if (!old) {
            std::fprintf(stderr, "%s is not a release manifest; move it away first\n",
                         manifestPath.c_str());
            return false;
        }
        manifest.serial = old->serial;
        manifest.product = old->product;
    }
    if (!product.empty())
        manifest.product = product;
    if (!manifest.NextSerial()) {
        std::fprintf(stderr, "%s: the serial cannot grow any further; sign with a new key\n",
                     manifestPath.c_str());
        return false;
    }
    manifest.expires = nym::UnixTime() + static_cast<int64_t>(expiresDays * 86400);
    std::vector<std::string> names = {kHistoryList, kPreparedList, kPackList};
    for (size_t list = 0; list < 2; ++list) {
        std::vector<RevisionEntry> entries;
        for (const std::string& line : SplitLines(nym::ReadWholeText(server + names[list]))) {
            if (!ParseHistoryLine(line, 0, &entries)) {
                std::fprintf(stderr, "%s: cannot read the line %s\n", names[list].c_str(),
                             line.c_str());
                return false;
            }
        }
        for (const RevisionEntry& e : entries)
            names.push_back(e.FileName());
    }
    // The release tables, which name the hash of every installed file.
    std::error_code error;
    if (std::filesystem::is_directory(server + kTableFolder, error))
        for (const auto& e : std::filesystem::directory_iterator(server + kTableFolder))
            if (e.is_regular_file() && e.path().extension() == ".txt")
                names.push_back(kTableFolder + e.path().filename().string());
    for (const std::string& name : names) {
        ReleaseFile file;
        const auto digest = nym::Sha256File(server + name, &file.size);
        if (!digest) {
            std::fprintf(stderr, "%s is listed but cannot be read\n", name.c_str());
            return false;
        }
        file.sha256 = *digest;
        manifest.files[name] = file;
    }
    nym::WriteFileAtomic(manifestPath, manifest.Text());
    SignFile(manifestPath, key);
    std::printf("release manifest: serial %llu, %zu files, expires %s\n",
                static_cast<unsigned long long>(manifest.serial), manifest.files.size(),
                FormatUtc(manifest.expires).c_str());
    return true;
}

bool ReadExpiryDays(const std::string& text, double* days) {
    if (text.empty()) {
        *days = 30;
        return true;
    }
    char* end = nullptr;
    *days = std::strtod(text.c_str(), &end);
    return end && *end == '\0' && *days > 0 && *days <= 3650;
}
