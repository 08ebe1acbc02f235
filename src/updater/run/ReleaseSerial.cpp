/*
 * Keeps the highest release serial accepted for each release key in two places: a registry value
 * whose name mixes a hash of the installation folder with the key id, and a text file in the
 * installation with one line per key. AcceptedSerial reads both, stops with nullopt and the
 * value's location when either holds something that is not a serial, and otherwise returns the
 * larger. StoreAcceptedSerial rewrites this key's line in the file, then sets the registry value,
 * and counts as stored when either write succeeds.
 */
#include "updater/run/ReleaseSerial.h"

#include "log/Log.h"
#include "platform/Crypto.h"
#include "platform/File.h"
#include "platform/Registry.h"
#include "updater/app/Config.h"
#include "updater/app/Install.h"
#include "updater/app/UpdaterApp.h"
#include "updater/formats/FileNames.h"
#include "updater/formats/Lines.h"
#include "updater/formats/ReleaseManifest.h"

#include <algorithm>
#include <string>
#include <vector>

static const char kLogSource[] = "ReleaseSerial";

namespace {

std::string SerialKey() {
    return CUpdaterApp::RegistryKey(ConfigText("IsTestServer"), false) + "\\Releases";
}

// Only the first 8 bytes of the folder's SHA-256 go into the name, so two installations under one
// account keep separate serials for the same key.
std::string SerialName(const nymSign::KeyId& key) {
    const std::string& folder = InstallFolder();
    nym::CSha256 hash;
    hash.Update(folder.data(), folder.size());
    const auto digest = hash.Final();
    return "serial-" + nym::HexEncode(digest.data(), 8) + "-" + nymSign::KeyIdText(key);
}

// The installation's copy: one "KEYID=SERIAL" line per key.
std::vector<std::string> CopyLines() {
    // A missing or unreadable copy reads as no lines, so AcceptedSerial then relies on the
    // registry alone.
    try {
        if (nym::FileExists(InstallPath(kSerialCopyName)))
            return SplitLines(nym::ReadWholeText(InstallPath(kSerialCopyName)));
    } catch (const nym::CFileException&) {
    }
    return {};
}

// A kept value as a serial: the digits a manifest's serial may have.
std::optional<uint64_t> ParseSerial(const std::string& text) {
    uint64_t value = 0;
    return ReadUnsignedDecimal(text, &value) ? std::optional<uint64_t>(value) : std::nullopt;
}

} // namespace

std::optional<uint64_t> AcceptedSerial(const nymSign::KeyId& key, std::string* where) {
    const std::string name = SerialName(key);
    std::string text;
    std::optional<uint64_t> stored;
    // An absent value leaves stored empty, which counts as 0 below; a value that exists but does
    // not parse ends the check.
    if (nym::CRegistryStore::GetString(SerialKey(), name, &text)) {
        stored = ParseSerial(text);
        if (!stored) {
            *where =
                nym::CRegistryStore::StorePath() + ": [" + SerialKey() + "] " + name + "=" + text;
            return std::nullopt;
        }
    }
    const std::string prefix = nymSign::KeyIdText(key) + "=";
    std::optional<uint64_t> copied;
    // rfind(prefix, 0) matches only lines that start with the prefix. When several lines match,
    // the last one wins, unless one of them fails to parse: for "K=5" then "K=7", copied is 7.
    for (const std::string& line : CopyLines()) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        copied = ParseSerial(line.substr(prefix.size()));
        if (!copied) {
            *where = InstallPath(kSerialCopyName) + ": " + line;
            return std::nullopt;
        }
    }
    if (copied && !stored)
        nymLog::LogWarning(
            LOG_RECORD, "patch",
            "accepted release %llu is missing from %s: the installation's copy counts",
            static_cast<unsigned long long>(*copied), nym::CRegistryStore::StorePath().c_str());
    // For example, a registry value of 12 and a copy of 15 give 15; with neither kept, the result
    // is 0.
    return std::max(stored.value_or(0), copied.value_or(0));
}

bool StoreAcceptedSerial(const nymSign::KeyId& key, uint64_t serial) {
    const std::string prefix = nymSign::KeyIdText(key) + "=";
    std::string copy;
    // Lines of other keys are kept and every line of this key is dropped, so duplicates collapse
    // into the single line appended below.
    for (const std::string& line : CopyLines())
        if (line.rfind(prefix, 0) != 0)
            copy += line + "\n";
    copy += prefix + std::to_string(serial) + "\n";
    bool copied = true;
    try {
        nym::WriteFileAtomic(InstallPath(kSerialCopyName), copy, nym::CAtomicFile::kOwn);
    } catch (const nym::CFileException&) {
        copied = false;
    }
    // The registry is written even when the file write failed, and the reverse, so one working
    // place is enough.
    const bool stored =
        nym::CRegistryStore::SetString(SerialKey(), SerialName(key), std::to_string(serial));
    // Either one refuses older releases at the next start.
    return stored || copied;
}
