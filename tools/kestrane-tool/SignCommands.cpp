// kestrane-tool keygen PUBLIC SECRET [--no-password]
// kestrane-tool sign FILE --key SECRET [--key SECRET]... [--expires DAYS]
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
    const std::vector<std::string> keyPaths = TakeOptions(args, "--key");
    std::string expiresText;
    const bool expiryGiven = TakeOption(args, "--expires", &expiresText);
    double days = 0;
    if (!ReadExpiryDays(expiresText, expiryGiven, &days))
        return kExitFailed;
    if (args.size() != 1 || keyPaths.empty())
        return kUsage;
    const std::string path = args[0];
    return Guarded([&] {
        // A release manifest is made anew from its folder, with a new serial
        // and expiry: re-signing the old lines would publish sizes and hashes
        // that no longer match the files.
        const bool manifest = CReleaseManifest::Parse(nym::ReadWholeText(path)).has_value();
        if (!manifest && (expiryGiven || nym::BaseName(path) == kManifestName)) {
            // Signed as a plain file, it would keep its old expiry, and
            // launchers could not read it.
            std::fprintf(stderr, "%s is not a release manifest that launchers can read\n",
                         path.c_str());
            return kExitFailed;
        }
        if (manifest && !CanWriteReleaseManifest(path))
            return kExitFailed;
        SecretKeys keys;
        if (!LoadSecretKeys(keyPaths, &keys))
            return kExitFailed;
        if (manifest)
            return WriteReleaseManifest(path, keys, days) ? kExitOk : kExitFailed;
        const std::vector<std::string> written = SignFile(path, keys);
        for (size_t k = 0; k < keys.size(); ++k)
            std::printf("signed %s with key %s: %s\n", path.c_str(),
                        nymSign::KeyIdText(keys[k]->Id()).c_str(), written[k].c_str());
        return kExitOk;
    });
}
