/*
 * Loads minisign-style secret keys, signs files with them, and builds a server folder's release
 * manifest. CanWriteReleaseManifest and WriteReleaseManifest both gather the same names
 * (ManifestNames) and the same next serial (NextManifest), so a command can run the checks first
 * and hit the same refusals before it changes anything or asks for a password.
 * WriteReleaseManifest then hashes every named file, writes the manifest, and hands it to
 * SignFile. SignFile writes one signature per key and deletes per-key signatures that no longer
 * match. ReadExpiryDays turns --expires into the days the manifest's expiry is set from.
 */
#include "ReleaseSigning.h"

#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Password.h"
#include "updater/formats/FileNames.h"
#include "updater/formats/Lines.h"
#include "updater/formats/ReleaseManifest.h"
#include "updater/formats/RevisionLists.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>

namespace {

// Asks for a password only when the key text is encrypted, taking KESTRANE_KEY_PASSWORD before a
// terminal prompt. An unencrypted key is parsed with a null password.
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
    // Both the password and the key text are wiped whatever Parse returned, before the result is
    // even looked at.
    nym::Wipe(password.data(), password.size());
    nym::Wipe(text.data(), text.size());
    switch (result) {
    case nymSign::CSecretKey::Load::ok:
        return true;
    case nymSign::CSecretKey::Load::wrongPassword:
        std::fprintf(stderr, "wrong password for %s\n", path.c_str());
        return false;
    // Every other Load result is reported as a file that is not a secret key.
    default:
        std::fprintf(stderr, "%s is not a secret key file\n", path.c_str());
        return false;
    }
}

// The files a manifest names: the three lists, every patch file the
// history and prepared lists name, and the release tables, which name the
// hash of every installed file, and the binary deltas with their indexes.
// Nullopt, said why, for a line no launcher can read.
std::optional<std::vector<std::string>> ManifestNames(const std::string& server) {
    // The three lists come first; the loop below reads only indices 0 and 1, the history and
    // prepared lists, the ones made of revision lines.
    std::vector<std::string> names = {kHistoryList, kPreparedList, kPackList};
    for (size_t list = 0; list < 2; ++list) {
        // A missing list's name stays in names, so Missing refuses it later instead of it being
        // dropped silently.
        if (!nym::FileExists(server + names[list]))
            continue; // refused below as a missing file
        std::vector<RevisionEntry> entries;
        for (const std::string& line : SplitLines(nym::ReadWholeText(server + names[list]))) {
            // One unreadable line rejects the whole manifest, since a launcher reading that list
            // would fail on it.
            if (!ParseHistoryLine(line, 0, &entries)) {
                std::fprintf(stderr, "%s: cannot read the line %s\n", names[list].c_str(),
                             line.c_str());
                return std::nullopt;
            }
        }
        for (const RevisionEntry& e : entries)
            names.push_back(e.FileName());
    }
    // The tables, and the deltas with their indexes: each revision's are
    // files of their own, never rewritten.
    const auto addFolder = [&](const char* folder, std::initializer_list<const char*> kinds) {
        // With an error code, is_directory returns false rather than throwing, so an absent folder
        // just adds nothing.
        std::error_code error;
        if (!std::filesystem::is_directory(server + folder, error))
            return;
        for (const auto& e : std::filesystem::directory_iterator(server + folder)) {
            const std::string file = e.path().filename().string();
            // Hidden files (leading '.') are skipped, and only the given extensions count. Names
            // are kept relative to the server folder, as folder + file.
            if (e.is_regular_file() && file[0] != '.' &&
                std::any_of(kinds.begin(), kinds.end(),
                            [&](const char* kind) { return e.path().extension() == kind; }))
                names.push_back(folder + file);
        }
    };
    addFolder(kTableFolder, {".txt"});
    addFolder(kDeltaFolder, {".zip", ".txt"});
    return names;
}

// The next manifest's start: the old one's serial advanced and its product
// line kept; nullopt, said why, when the old manifest cannot be read or its
// serial cannot grow.
std::optional<CReleaseManifest> NextManifest(const std::string& manifestPath) {
    // With no old manifest, the default manifest's serial is advanced and no product is carried
    // over.
    CReleaseManifest manifest;
    if (nym::FileExists(manifestPath)) {
        const auto old = CReleaseManifest::Parse(nym::ReadWholeText(manifestPath));
        if (!old) {
            std::fprintf(stderr, "%s is not a release manifest; move it away first\n",
                         manifestPath.c_str());
            return std::nullopt;
        }
        // Only the serial and product carry over; the file table and expiry are filled anew by the
        // caller.
        manifest.serial = old->serial;
        manifest.product = old->product;
    }
    if (!manifest.NextSerial()) {
        std::fprintf(stderr, "%s: the serial cannot grow any further; sign with a new key\n",
                     manifestPath.c_str());
        return std::nullopt;
    }
    return manifest;
}

// The server folder a manifest lies in, with a trailing "/".
std::string FolderOf(const std::string& manifestPath) {
    // absolute() keeps a bare name from giving an empty parent. For example, "manifest" run from
    // /srv/p becomes /srv/p/manifest, which gives "/srv/p/".
    return std::filesystem::absolute(manifestPath).parent_path().string() + "/";
}

// A missing file would make every player fail on it after taking the new
// serial, with no way back to the last good manifest.
bool Missing(const std::string& server, const std::string& name) {
    if (nym::FileExists(server + name))
        return false;
    std::fprintf(stderr, "%s is named by the lists but missing from %s: nothing was signed\n",
                 name.c_str(), server.c_str());
    return true;
}

// "FILE.0123456789ABCDEF.minisig": a further key's signature of FILE.
bool IsKeySignatureOf(const std::string& name, const std::string& file) {
    // For file "m.txt", a match must be exactly 5+1+16+8 = 30 characters: "m.txt.", sixteen
    // uppercase hex digits, ".minisig". The first key's plain "m.txt.minisig" never matches, so it
    // is overwritten rather than deleted.
    const std::string suffix = ".minisig";
    if (name.size() != file.size() + 1 + 16 + suffix.size() || name.rfind(file + ".", 0) != 0 ||
        !name.ends_with(suffix))
        return false;
    const std::string id = name.substr(file.size() + 1, 16);
    return id.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

} // namespace

// Stops at the first key that fails, leaving the keys already loaded in the vector. Duplicates are
// found by key id, not by path.
bool LoadSecretKeys(const std::vector<std::string>& paths, SecretKeys* keys) {
    for (const std::string& path : paths) {
        auto key = std::make_unique<nymSign::CSecretKey>();
        if (!LoadSecretKey(path, key.get()))
            return false;
        // The same key named twice signs once.
        const bool known = std::any_of(keys->begin(), keys->end(),
                                       [&](const auto& k) { return k->Id() == key->Id(); });
        if (!known)
            keys->push_back(std::move(key));
    }
    return true;
}

std::vector<std::string> SignFile(const std::string& path, const SecretKeys& keys) {
    const std::string message = nym::ReadWholeText(path);
    // The trusted comment carries the signing time and the file's base name, so a signature moved
    // to another file name can be told apart.
    const std::string trusted = "timestamp:" + std::to_string(nym::UnixTime()) +
                                "\tfile:" + nym::BaseName(path) + "\thashed";
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t k = 0; k < keys.size(); ++k) {
        const auto signature =
            nymSign::Sign(*keys[k], message, trusted, "signature from kestrane-tool secret key");
        // Only the first key's signature takes the plain FILE.minisig name; every further key's
        // goes under its own id.
        files.emplace_back(k == 0 ? path + ".minisig"
                                  : KeySignatureName(path, nymSign::KeyIdText(keys[k]->Id())),
                           signature.FileText());
    }
    const std::filesystem::path folder = std::filesystem::absolute(path).parent_path();
    std::error_code error;
    // Stale per-key signatures are deleted before the new ones are written. If the folder cannot
    // be listed, the error code ends the loop with nothing deleted.
    for (const auto& e : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = e.path().filename().string();
        const bool kept = std::any_of(files.begin(), files.end(), [&](const auto& f) {
            return nym::BaseName(f.first) == name;
        });
        // A removal is reported only when DeleteFile succeeded.
        if (!kept && IsKeySignatureOf(name, nym::BaseName(path)) &&
            nym::DeleteFile(e.path().string()))
            // Players who know only that key refuse what it no longer signs.
            std::printf("removed %s: key %s no longer signs %s (give it with the others to keep "
                        "it)\n",
                        name.c_str(), name.substr(nym::BaseName(path).size() + 1, 16).c_str(),
                        nym::BaseName(path).c_str());
    }
    std::vector<std::string> written;
    // Written in key order, so the result lines up with the keys.
    for (const auto& [name, text] : files) {
        nym::WriteFileAtomic(name, text);
        written.push_back(name);
    }
    return written;
}

bool CanWriteReleaseManifest(const std::string& manifestPath,
                             const std::vector<std::string>& coming) {
    const std::string server = FolderOf(manifestPath);
    const auto names = ManifestNames(server);
    // NextManifest runs only for its refusals: an unreadable old manifest or a serial that cannot
    // grow.
    if (!names || !NextManifest(manifestPath))
        return false;
    // Files the command is about to write are excused from the existence check. none_of stops at
    // the first missing file, so only that one is reported.
    return std::none_of(names->begin(), names->end(), [&](const std::string& name) {
        return std::find(coming.begin(), coming.end(), name) == coming.end() &&
               Missing(server, name);
    });
}

bool WriteReleaseManifest(const std::string& manifestPath, const SecretKeys& keys,
                          double expiresDays, const std::string& product) {
    const std::string server = FolderOf(manifestPath);
    const auto names = ManifestNames(server);
    auto next = NextManifest(manifestPath);
    if (!names || !next)
        return false;
    CReleaseManifest& manifest = *next;
    if (!product.empty())
        manifest.product = product;
    // Days become whole seconds from now. For example, 30 gives 2,592,000 seconds and 1.5 gives
    // 129,600.
    manifest.expires = nym::UnixTime() + static_cast<int64_t>(expiresDays * 86400);
    for (const std::string& name : *names) {
        // Checked file by file before anything is written, so a refusal leaves the old manifest
        // and its signatures untouched.
        if (Missing(server, name))
            return false;
        ReleaseFile file;
        const auto digest = nym::Sha256File(server + name, &file.size);
        if (!digest) {
            std::fprintf(stderr, "%s is listed but cannot be read: nothing was signed\n",
                         name.c_str());
            return false;
        }
        file.sha256 = *digest;
        // Files are keyed by name, so a name listed twice is hashed twice but appears once.
        manifest.files[name] = file;
    }
    // Written before SignFile because SignFile reads the manifest back from disk.
    nym::WriteFileAtomic(manifestPath, manifest.Text());
    SignFile(manifestPath, keys);
    std::string ids;
    for (const auto& key : keys)
        ids += (ids.empty() ? "" : ", ") + nymSign::KeyIdText(key->Id());
    std::printf("release manifest: serial %llu, %zu files, expires %s, signed by %s\n",
                static_cast<unsigned long long>(manifest.serial), manifest.files.size(),
                FormatUtc(manifest.expires).c_str(), ids.c_str());
    return true;
}

bool ReadExpiryDays(const std::string& text, bool given, double* days) {
    if (!given) {
        *days = 30;
        return true;
    }
    // Plain decimal days only: strtod alone would take " 5", "0x10" or "inf".
    const bool plain = !text.empty() && text.find_first_not_of("-0123456789.") == std::string::npos;
    char* end = nullptr;
    *days = plain ? std::strtod(text.c_str(), &end) : 0;
    const char* why = nullptr;
    // strtod must take the whole text. "1-2" stops at '-' and "." takes nothing, so both are
    // refused; "-3" parses but fails the range below, as does "0".
    if (!plain || !end || *end != '\0')
        why = "not a number of days";
    else if (!(*days > 0 && *days <= 3650))
        why = "out of range: above 0 and at most 3650 days";
    if (why)
        std::fprintf(stderr, "--expires \"%s\": %s\n", text.c_str(), why);
    return !why;
}
