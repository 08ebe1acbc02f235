#include "updater/run/ReleaseSerial.h"

#include "platform/Crypto.h"
#include "platform/Registry.h"
#include "updater/app/Config.h"
#include "updater/app/Install.h"
#include "updater/app/UpdaterApp.h"

#include <cstdlib>
#include <string>

namespace {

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

} // namespace

uint64_t AcceptedSerial(const nymSign::KeyId& key) {
    std::string text;
    if (!nym::CRegistryStore::GetString(SerialKey(), SerialName(key), &text))
        return 0;
    return std::strtoull(text.c_str(), nullptr, 10);
}

bool StoreAcceptedSerial(const nymSign::KeyId& key, uint64_t serial) {
    return nym::CRegistryStore::SetString(SerialKey(), SerialName(key), std::to_string(serial));
}
