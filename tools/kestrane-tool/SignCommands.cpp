// kestrane-tool keygen PUBLIC SECRET [--no-password]
// kestrane-tool sign FILE --key SECRET [--expires DAYS]
#include "Commands.h"
#include "GuardedImpl.h"
#include "ReleaseSigning.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Password.h"
#include "updater/formats/ReleaseManifest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

bool TakeFlag(Args& args, const std::string& name) {
    auto it = std::find(args.begin(), args.end(), name);
    if (it == args.end())
        return false;
    args.erase(it);
    return true;
}

// The new key's password: KESTRANE_KEY_PASSWORD, else asked twice on the terminal.
bool NewPassword(std::string* password) {
    if (const char* env = std::getenv("KESTRANE_KEY_PASSWORD")) {
        *password = env;
        if (password->empty())
            std::fprintf(stderr, "KESTRANE_KEY_PASSWORD is empty: give a password, or use "
                                 "--no-password\n");
        return !password->empty();
    }
    std::string again;
    if (!nym::ReadPassword("Password for the new key: ", password) ||
        !nym::ReadPassword("Password again: ", &again)) {
        std::fprintf(stderr, "no terminal: give the password in KESTRANE_KEY_PASSWORD, or "
                             "use --no-password\n");
        return false;
    }
    const bool same = *password == again && !password->empty();
    nym::Wipe(again.data(), again.size());
    if (!same)
        std::fprintf(stderr, "the passwords are empty or differ\n");
    return same;
}

} // namespace

int KeygenCommand(const Args& given) {
    Args args = given;
    const bool noPassword = TakeFlag(args, "--no-password");
    if (args.size() != 2)
        return kUsage;
    const std::string publicPath = args[0], secretPath = args[1];
    if (nym::FileExists(publicPath) || nym::FileExists(secretPath)) {
        std::fprintf(stderr, "%s or %s exists already; keygen never overwrites a key\n",
                     publicPath.c_str(), secretPath.c_str());
        return kExitFailed;
    }
    std::string password;
    if (!noPassword && !NewPassword(&password))
        return kExitFailed;
    nymSign::CSecretKey key;
    key.Generate();
    std::string text = key.FileText(noPassword ? nullptr : &password);
    nym::Wipe(password.data(), password.size());
    // Both files are created, never replaced: the same path given twice, or a
    // file that appeared meanwhile, must not cost the secret key.
    const nymSign::CPublicKey publicKey = key.PublicKey();
    bool written = !text.empty() && nym::WriteNewFile(publicPath, publicKey.FileText());
    if (written && !nym::WritePrivateFile(secretPath, text)) {
        nym::DeleteFile(publicPath);
        written = false;
    }
    nym::Wipe(text.data(), text.size());
    if (!written) {
        std::fprintf(stderr, "cannot write %s and %s as new files\n", publicPath.c_str(),
                     secretPath.c_str());
        return kExitFile;
    }
    std::printf("key id %s\nsecret key: %s (keep it offline, with a backup)\npublic key: "
                "%s\nfor updater.config.xml:\n  <String Key=\"ReleaseKey\" Value=\"%s\"/>\n",
                nymSign::KeyIdText(publicKey.id).c_str(), secretPath.c_str(), publicPath.c_str(),
                publicKey.Base64().c_str());
    return kExitOk;
}

int SignCommand(const Args& given) {
    Args args = given;
    std::string keyPath, expiresText;
    TakeOption(args, "--key", &keyPath);
    const bool expiryGiven = TakeOption(args, "--expires", &expiresText);
    double days = 0;
    if (!ReadExpiryDays(expiresText, expiryGiven, &days))
        return kExitFailed;
    if (args.size() != 1 || keyPath.empty())
        return kUsage;
    const std::string path = args[0];
    return Guarded([&] {
        nymSign::CSecretKey key;
        if (!LoadSecretKey(keyPath, &key))
            return kExitFailed;
        const auto data = nym::ReadWholeFile(path);
        // A release manifest is re-signed with a new serial and expiry, so that
        // launchers take it in place of the one it replaces.
        if (auto manifest = CReleaseManifest::Parse(std::string(data.begin(), data.end()))) {
            if (!manifest->NextSerial()) {
                std::fprintf(stderr,
                             "%s: the serial cannot grow any further; sign with a new key\n",
                             path.c_str());
                return kExitFailed;
            }
            manifest->expires = nym::UnixTime() + static_cast<int64_t>(days * 86400);
            nym::WriteFileAtomic(path, manifest->Text());
            std::printf("release manifest: serial %llu, expires %s\n",
                        static_cast<unsigned long long>(manifest->serial),
                        FormatUtc(manifest->expires).c_str());
        } else if (expiryGiven || nym::BaseName(path) == kManifestName) {
            // Signed as a plain file, it would keep its old expiry, and
            // launchers could not read it.
            std::fprintf(stderr, "%s is not a release manifest that launchers can read\n",
                         path.c_str());
            return kExitFailed;
        }
        SignFile(path, key);
        std::printf("signed %s with key %s: %s.minisig\n", path.c_str(),
                    nymSign::KeyIdText(key.Id()).c_str(), path.c_str());
        return kExitOk;
    });
}
